// The kernel's UTF-8 name conversion: strict UTF-8 and UTF-16 parsing,
// canonical decomposition and composition from the Unicode Character
// Database tables, and the SFM mapping of characters NTFS names cannot hold.

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "kvfs/kpi/utfconv.h"
#include "kvfs/kshim_fatal.h"
#include "platform/errno/qerrno.h"
#include "platform/unicode/unicode_tables.h"
#include "platform/unicode/utf8.h"

namespace {

namespace ucd = qm::unicode;

// A growable vector of code points: 32 entries at first (kept inline, so
// that short names need no allocation), doubling.  It frees its memory when a
// fatal unwinds through it.
class CodePoints {
 public:
  CodePoints() = default;
  // Copying is disabled because data_ may point into the object's own inline_, and a heap block
  // copied by pointer would be freed twice.
  CodePoints(const CodePoints&) = delete;
  CodePoints& operator=(const CodePoints&) = delete;
  ~CodePoints() {
    if (data_ != inline_) free(data_);
  }

  void Push(uint32_t cp) {
    if (size_ == capacity_) Grow();
    data_[size_++] = cp;
  }
  size_t size() const { return size_; }
  uint32_t& operator[](size_t i) { return data_[i]; }
  // Meant for shrinking only: a larger n would expose entries that were never written, and
  // capacity is not checked.
  void Truncate(size_t n) { size_ = n; }

 private:
  void Grow() {
    size_t capacity = capacity_ * 2;
    if (capacity < capacity_ || capacity > SIZE_MAX / sizeof(uint32_t)) panic("utf8: size overflow");
    // The inline array did not come from malloc, so the first growth allocates and copies it by
    // hand; later ones can use realloc.
    void* p = data_ == inline_ ? malloc(capacity * sizeof(uint32_t))
                               : realloc(data_, capacity * sizeof(uint32_t));
    if (p == nullptr) panic("utf8: allocation failed");
    if (data_ == inline_) memcpy(p, inline_, sizeof inline_);
    // Stored only after the null check. If realloc fails, data_ still owns the old block and the
    // destructor can free it.
    data_ = static_cast<uint32_t*>(p);
    capacity_ = capacity;
  }

  uint32_t inline_[32];
  uint32_t* data_ = inline_;
  size_t size_ = 0;
  size_t capacity_ = 32;
};

// The characters of the SFM mapping at U+F020 onwards.
constexpr char kSfmChars[] = "\"*:<>?\\| .";
// A control character maps to kSfmBase plus its value; a character of kSfmChars maps to kSfmBase +
// 0x20 plus its index. So ':' at index 2 becomes U+F022.
constexpr uint32_t kSfmBase = 0xF000;

constexpr uint32_t kHangulBase = 0xAC00, kHangulLast = 0xD7A3;
// kJamoT is one below the first trailing jamo, U+11A8, so that index 0 can mean "no trailing
// consonant".
constexpr uint32_t kJamoL = 0x1100, kJamoV = 0x1161, kJamoT = 0x11A7;
constexpr uint32_t kJamoVCount = 21, kJamoTCount = 28;
constexpr uint32_t kJamoNCount = kJamoVCount * kJamoTCount;  // 588

constexpr int kMaxDecompositionDepth = 8;

// Binary search, so the table must be sorted by code point. Null means that cp has no entry.
const ucd::Decomposition* FindDecomposition(uint32_t cp) {
  const ucd::Decomposition* end = ucd::kDecompositions + ucd::kDecompositionCount;
  const ucd::Decomposition* d = std::lower_bound(
      ucd::kDecompositions, end, cp,
      [](const ucd::Decomposition& e, uint32_t v) { return e.code_point < v; });
  return d != end && d->code_point == cp ? d : nullptr;
}

int CombiningClass(uint32_t cp) {
  if (cp < 0x300) return 0;  // the first combining mark is U+0300
  const ucd::CombiningClass* end = ucd::kCombiningClasses + ucd::kCombiningClassCount;
  const ucd::CombiningClass* c = std::lower_bound(
      ucd::kCombiningClasses, end, cp,
      [](const ucd::CombiningClass& e, uint32_t v) { return e.code_point < v; });
  return c != end && c->code_point == cp ? c->combining_class : 0;
}

// The primary composite of first + second, or 0.
uint32_t Compose(uint32_t first, uint32_t second) {
  if (second < 0x300) return 0;  // nothing composes with a Latin-1 character
  // Hangul syllables are computed, not looked up. U+1112 + U+1161 gives 0xAC00 + (18 * 21 + 0) *
  // 28 = U+D558.
  if (first >= kJamoL && first <= 0x1112 && second >= kJamoV && second <= 0x1175) {
    return kHangulBase + ((first - kJamoL) * kJamoVCount + (second - kJamoV)) * kJamoTCount;
  }
  // Only a syllable without a trailing consonant, whose index is a multiple of 28, may take one:
  // U+D558 + U+11AB gives U+D55C.
  if (first >= kHangulBase && first <= kHangulLast && (first - kHangulBase) % kJamoTCount == 0 &&
      second >= 0x11A8 && second <= 0x11C2) {
    return first + (second - kJamoT);
  }
  // The table must be sorted by first, then second, to match this comparison.
  const ucd::Composition* end = ucd::kCompositions + ucd::kCompositionCount;
  const ucd::Composition* c = std::lower_bound(
      ucd::kCompositions, end, std::make_pair(first, second),
      [](const ucd::Composition& e, const std::pair<uint32_t, uint32_t>& v) {
        return e.first < v.first || (e.first == v.first && e.second < v.second);
      });
  return c != end && c->first == first && c->second == second ? c->composite : 0;
}

// Appends the full canonical decomposition of cp.  0 or 22.
int Decompose(uint32_t cp, int depth, CodePoints& out) {
  // Bounds the recursion over table entries. The outermost call has depth 0, so depths up to 8 are
  // accepted.
  if (depth > kMaxDecompositionDepth) return Q_EINVAL;
  if (cp >= kHangulBase && cp <= kHangulLast) {
    // Reverses the arithmetic in Compose. For U+D55C, s is 10588: 10588 / 588 = 18 gives U+1112,
    // the remainder 4 / 28 = 0 gives U+1161, and 10588 % 28 = 4 gives U+11AB.
    uint32_t s = cp - kHangulBase;
    out.Push(kJamoL + s / kJamoNCount);
    out.Push(kJamoV + (s % kJamoNCount) / kJamoTCount);
    if (s % kJamoTCount != 0) out.Push(kJamoT + s % kJamoTCount);
    return 0;
  }
  // Characters in the two upper ranges are kept whole even though some have canonical
  // decompositions; U+212B, for one, stays as it is.
  if (cp < 0xC0 || (cp >= 0x2000 && cp <= 0x2FFF) || (cp >= 0xF900 && cp <= 0xFAFF)) {
    out.Push(cp);
    return 0;
  }
  const ucd::Decomposition* d = FindDecomposition(cp);
  if (d == nullptr) {
    out.Push(cp);
    return 0;
  }
  // Parts can decompose further: U+1EA5 gives U+00E2 and U+0301, and U+00E2 then gives 'a' and
  // U+0302. A zero second marks a mapping to a single character.
  int rc = Decompose(d->first, depth + 1, out);
  if (rc == 0 && d->second != 0) rc = Decompose(d->second, depth + 1, out);
  return rc;
}

// Stable sort of each run of combining marks by combining class.
void Reorder(CodePoints& v) {
  for (size_t i = 1; i < v.size(); ++i) {
    int c = CombiningClass(v[i]);
    if (c == 0) continue;
    // Insertion sort. The strict comparison keeps marks of equal class in order, and since c is
    // above 0 here, the walk stops at a starter of class 0. U+0301 (230) followed by U+0323 (220)
    // is swapped.
    for (size_t j = i; j > 0 && CombiningClass(v[j - 1]) > c; --j) std::swap(v[j - 1], v[j]);
  }
}

// Canonical composition in place: each character that is not blocked from
// the last starter and composes with it replaces the starter and is dropped.
void ComposeAll(CodePoints& v) {
  size_t written = 0;
  bool have_starter = false;
  size_t starter = 0;
  int last_class = -1;  // class of the last character kept after the starter; -1: none
  for (size_t i = 0; i < v.size(); ++i) {
    uint32_t cp = v[i];
    int cc = CombiningClass(cp);
    if (have_starter && (last_class == -1 || last_class < cc)) {
      uint32_t composite = Compose(v[starter], cp);
      if (composite != 0) {
        // last_class is left alone because the absorbed character no longer stands between the
        // starter and what follows. The new composite can combine again with the next mark.
        v[starter] = composite;
        continue;
      }
    }
    if (cc == 0) {
      have_starter = true;
      starter = written;
      last_class = -1;
    } else {
      last_class = cc;
    }
    // written never passes i, so compacting in place cannot overwrite a character not yet read.
    v[written++] = cp;
  }
  v.Truncate(written);
}

uint16_t Unit(const uint16_t* p, size_t i, bool swap) {
  uint16_t u;
  memcpy(&u, p + i, sizeof u);
  return swap ? static_cast<uint16_t>((u >> 8) | (u << 8)) : u;
}

// UTF-16 to code points, with the SFM mapping, the slash replacement and,
// when asked, canonical decomposition.  On malformed input the valid prefix
// stays in `out` and 22 is answered.
int Utf16ToCodePoints(const uint16_t* ucsp, size_t ucslen, uint16_t altslash, int flags,
                      CodePoints& out) {
  // ucslen counts bytes, not units, so an odd value cannot be valid UTF-16.
  if (ucslen % 2 != 0 || (ucsp == nullptr && ucslen != 0)) return Q_EINVAL;
  bool swap = (flags & UTF_REVERSE_ENDIAN) != 0;
  size_t units = ucslen / 2;
  for (size_t i = 0; i < units; ++i) {
    uint32_t cp = Unit(ucsp, i, swap);
    if (cp >= 0xDC00 && cp <= 0xDFFF) return Q_EINVAL;
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (i + 1 >= units) return Q_EINVAL;
      uint32_t low = Unit(ucsp, i + 1, swap);
      if (low < 0xDC00 || low > 0xDFFF) return Q_EINVAL;
      // Each surrogate carries 10 bits: D83D DE00 gives 0x3D * 0x400 + 0x200 + 0x10000 = U+1F600.
      // The extra ++i steps over the low half.
      cp = (cp - 0xD800) * 0x400 + (low - 0xDC00) + 0x10000;
      ++i;
    }
    if ((flags & UTF_SFM_CONVERSIONS) != 0) {
      if (cp >= kSfmBase + 1 && cp <= kSfmBase + 0x1F) {
        cp -= kSfmBase;
      } else if (cp >= kSfmBase + 0x20 && cp <= kSfmBase + 0x29) {
        cp = static_cast<unsigned char>(kSfmChars[cp - kSfmBase - 0x20]);
      }
    }
    // Keeps a path separator from appearing inside a name: with altslash 0, "a/b" becomes "a_b".
    // It precedes decomposition, so the replacement is normalized too.
    if (cp == '/') cp = altslash != 0 ? altslash : '_';
    if ((flags & UTF_DECOMPOSED) != 0) {
      int rc = Decompose(cp, 0, out);
      if (rc != 0) return rc;
    } else {
      out.Push(cp);
    }
  }
  if ((flags & UTF_DECOMPOSED) != 0) Reorder(out);
  return 0;
}

size_t Utf8Length(uint32_t cp) { return cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4; }

// Writes exactly Utf8Length(cp) bytes, so callers must check the room first. U+00E9 becomes 0xC3
// 0xA9.
void PutUtf8(uint32_t cp, uint8_t* p) {
  switch (Utf8Length(cp)) {
    case 1:
      p[0] = static_cast<uint8_t>(cp);
      break;
    case 2:
      p[0] = static_cast<uint8_t>(0xC0 | (cp >> 6));
      p[1] = static_cast<uint8_t>(0x80 | (cp & 0x3F));
      break;
    case 3:
      p[0] = static_cast<uint8_t>(0xE0 | (cp >> 12));
      p[1] = static_cast<uint8_t>(0x80 | ((cp >> 6) & 0x3F));
      p[2] = static_cast<uint8_t>(0x80 | (cp & 0x3F));
      break;
    default:
      p[0] = static_cast<uint8_t>(0xF0 | (cp >> 18));
      p[1] = static_cast<uint8_t>(0x80 | ((cp >> 12) & 0x3F));
      p[2] = static_cast<uint8_t>(0x80 | ((cp >> 6) & 0x3F));
      p[3] = static_cast<uint8_t>(0x80 | (cp & 0x3F));
      break;
  }
}

}  // namespace

// The conversion's result code is dropped, so malformed input yields the length of its valid
// prefix. The terminator that utf8_encodestr may add is not counted.
size_t utf8_encodelen(const uint16_t* ucsp, size_t ucslen, uint16_t altslash, int flags) {
  CodePoints cps;
  Utf16ToCodePoints(ucsp, ucslen, altslash, flags, cps);
  size_t length = 0;
  for (size_t i = 0; i < cps.size(); ++i) length += Utf8Length(cps[i]);
  return length;
}

int utf8_encodestr(const uint16_t* ucsp, size_t ucslen, uint8_t* utf8p, size_t* utf8len,
                   size_t buflen, uint16_t altslash, int flags) {
  if (utf8len == nullptr || (utf8p == nullptr && buflen != 0)) return Q_EINVAL;
  *utf8len = 0;
  CodePoints cps;
  int error = Utf16ToCodePoints(ucsp, ucslen, altslash, flags, cps);
  bool nul = (flags & UTF_NO_NULL_TERM) == 0;
  if (buflen == 0 && nul) return Q_ENAMETOOLONG;
  // Reserves the terminator's byte up front, so it fits even after truncation.
  size_t room = nul ? buflen - 1 : buflen;
  size_t written = 0;
  int rc = error;
  for (size_t i = 0; i < cps.size(); ++i) {
    size_t len = Utf8Length(cps[i]);
    if (len > room - written) {
      // Replaces an earlier malformed-input error. Only whole characters are written, so the
      // output never ends inside a sequence.
      rc = Q_ENAMETOOLONG;
      break;
    }
    PutUtf8(cps[i], utf8p + written);
    written += len;
  }
  if (nul && buflen != 0) utf8p[written] = 0;
  *utf8len = written;
  return rc;
}

int utf8_decodestr(const uint8_t* utf8p, size_t utf8len, uint16_t* ucsp, size_t* ucslen,
                   size_t buflen, uint16_t altslash, int flags) {
  if (ucslen == nullptr || (utf8p == nullptr && utf8len != 0) ||
      (ucsp == nullptr && buflen != 0) ||
      ((flags & UTF_DECOMPOSED) != 0 && (flags & UTF_PRECOMPOSED) != 0)) {
    return Q_EINVAL;
  }
  *ucslen = 0;
  bool normalize = (flags & (UTF_DECOMPOSED | UTF_PRECOMPOSED)) != 0;
  CodePoints cps;
  const std::string_view text(reinterpret_cast<const char*>(utf8p), utf8len);
  // A NUL byte ends the input before utf8len. The loop has no step of its own; DecodeUTF8At must
  // advance at.
  for (size_t at = 0; at < utf8len && utf8p[at] != 0;) {
    uint32_t cp;
    // Returns before any output, so malformed input leaves *ucslen at 0, unlike utf8_encodestr,
    // which delivers the valid prefix.
    if (!qm::unicode::DecodeUTF8At(text, &at, &cp)) return Q_EINVAL;
    // The reverse of the slash replacement made when encoding, done only when altslash is given;
    // the default '_' is not turned back.
    if (altslash != 0 && cp == altslash) cp = '/';
    if (normalize) {
      int rc = Decompose(cp, 0, cps);
      if (rc != 0) return rc;
    } else {
      cps.Push(cp);
    }
  }
  // Precomposed output also goes through decomposition and sorting first, so differently spelled
  // equivalent input reaches ComposeAll in one form.
  if (normalize) Reorder(cps);
  if ((flags & UTF_PRECOMPOSED) != 0) ComposeAll(cps);

  bool swap = (flags & UTF_REVERSE_ENDIAN) != 0;
  bool sfm = (flags & UTF_SFM_CONVERSIONS) != 0;
  size_t written = 0;
  auto put = [&](uint32_t unit) {
    auto u = static_cast<uint16_t>(unit);
    if (swap) u = static_cast<uint16_t>((u >> 8) | (u << 8));
    memcpy(reinterpret_cast<uint8_t*>(ucsp) + written, &u, sizeof u);
    written += 2;
  };
  for (size_t i = 0; i < cps.size(); ++i) {
    uint32_t cp = cps[i];
    if (sfm) {
      // strchr converts its argument to char, so without the 0x80 limit U+0122 would match '"'
      // (0x22); a zero would match the string's terminator.
      const char* special = cp != 0 && cp < 0x80 ? strchr(kSfmChars, static_cast<int>(cp)) : nullptr;
      bool last = i + 1 == cps.size();
      if (cp >= 1 && cp <= 0x1F) {
        cp += kSfmBase;
      } else if (special != nullptr && (special - kSfmChars < 8 || last)) {
        cp = kSfmBase + 0x20 + static_cast<uint32_t>(special - kSfmChars);
      }
    }
    // Sizes are in bytes. With buflen 4, 'a' followed by U+1F600 stops after 'a' with *ucslen 2,
    // so a surrogate pair is never split.
    size_t need = cp > 0xFFFF ? 4 : 2;
    if (need > buflen - written) {
      *ucslen = written;
      return Q_ENAMETOOLONG;
    }
    if (cp > 0xFFFF) {
      put(0xD800 + ((cp - 0x10000) >> 10));
      put(0xDC00 + ((cp - 0x10000) & 0x3FF));
    } else {
      put(cp);
    }
  }
  *ucslen = written;
  return 0;
}
