/*
 * Converts file names between stored UTF-16 units and UTF-8, and compares stored names. Towards
 * UTF-8, StoredCodePoint turns units into the code points a listing shows, which are encoded at
 * once or, for the decomposed form, first gathered in a Work area, decomposed and put in order.
 * Towards UTF-16, the text is decomposed, ordered and composed, in that order, before characters
 * Windows forbids are replaced by private-use units. Comparison works on single units, folded
 * through the reader's upcase table, the one part of the reader used here.
 */
#include "ntfs/reader/ntfs_rd_names.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "ntfs/reader/ntfs_reader.h"
#include "platform/errno/qerrno.h"
#include "platform/unicode/unicode_tables.h"
#include "platform/unicode/utf8.h"

namespace {

using qm::unicode::kCombiningClassCount;
using qm::unicode::kCombiningClasses;
using qm::unicode::kCompositionCount;
using qm::unicode::kCompositions;
using qm::unicode::kDecompositionCount;
using qm::unicode::kDecompositions;

// Hangul syllables are (de)composed by rule.
constexpr uint32_t kSBase = 0xAC00, kLBase = 0x1100, kVBase = 0x1161, kTBase = 0x11A7;
// Index 0 of the kTCount values means no trailing consonant, so kTBase itself is not one. kNCount
// is 588 and kSCount 11172.
constexpr uint32_t kLCount = 19, kVCount = 21, kTCount = 28;
constexpr uint32_t kNCount = kVCount * kTCount, kSCount = kLCount * kNCount;
constexpr int kMaxNesting = 9;

// Private-use units for the characters Windows forbids (after 1..31).
constexpr char kMapped[] = {'"', '*', ':', '<', '>', '?', '\\', '|'};
constexpr uint16_t kPuaControlBase = 0xF000;  // U+F001..U+F01F for 1..31
// The unit is this base plus the index in kMapped, so ':' (index 2) is U+F022. Reordering kMapped
// would change what stored names mean.
constexpr uint16_t kPuaMappedBase = 0xF020;   // U+F020..U+F027
constexpr uint16_t kPuaTrailingSpace = 0xF028;
constexpr uint16_t kPuaTrailingPeriod = 0xF029;

// A work area of code points.
struct Work {
  // Only the first n entries hold values; the rest are left uninitialized.
  uint32_t cp[NTFS_RD_NAME_MAX_CODE_POINTS];
  uint32_t n = 0;
};

// Reads unit i through memcpy, so p need not be aligned; the value is taken in the host's byte
// order.
uint16_t Unit(const uint16_t* p, uint32_t i) {
  uint16_t v;
  std::memcpy(&v, p + i, sizeof(v));
  return v;
}

// Binary search, which needs the table sorted by code point. A character not in it has class 0,
// which the callers treat as a starter.
uint8_t CombiningClass(uint32_t cp) {
  const auto* end = kCombiningClasses + kCombiningClassCount;
  const auto* it = std::lower_bound(kCombiningClasses, end, cp,
                                    [](const qm::unicode::CombiningClass& c, uint32_t v) { return c.code_point < v; });
  return it != end && it->code_point == cp ? it->combining_class : 0;
}

const qm::unicode::Decomposition* FindDecomposition(uint32_t cp) {
  const auto* end = kDecompositions + kDecompositionCount;
  const auto* it = std::lower_bound(kDecompositions, end, cp,
                                    [](const qm::unicode::Decomposition& d, uint32_t v) { return d.code_point < v; });
  return it != end && it->code_point == cp ? it : nullptr;
}

bool FindComposition(uint32_t first, uint32_t second, uint32_t* out) {
  const auto* end = kCompositions + kCompositionCount;
  // Needs the table sorted by first, then by second, the order the comparison below uses.
  const auto* it = std::lower_bound(kCompositions, end, std::make_pair(first, second),
                                    [](const qm::unicode::Composition& c, const std::pair<uint32_t, uint32_t>& v) {
                                      return c.first != v.first ? c.first < v.first : c.second < v.second;
                                    });
  if (it == end || it->first != first || it->second != second) return false;
  *out = it->composite;
  return true;
}

int Append(Work* w, uint32_t cp) {
  if (w->n >= NTFS_RD_NAME_MAX_CODE_POINTS) return Q_ENAMETOOLONG;
  w->cp[w->n++] = cp;
  return 0;
}

// Appends the canonical decomposition of cp.
int Decompose(Work* w, uint32_t cp, int level) {
  // Bounds the recursion: table entries that led back to each other would end in Q_EILSEQ rather
  // than exhaust the stack.
  if (level >= kMaxNesting) return Q_EILSEQ;
  if (cp >= kSBase && cp < kSBase + kSCount) {
    // U+AC01 has s = 1 and becomes U+1100, U+1161, U+11A8; U+AC00 has no trailing part and yields
    // only the first two.
    const uint32_t s = cp - kSBase;
    int err = Append(w, kLBase + s / kNCount);
    if (err == 0) err = Append(w, kVBase + (s % kNCount) / kTCount);
    if (err == 0 && s % kTCount != 0) err = Append(w, kTBase + s % kTCount);
    return err;
  }
  // Characters in these two ranges are kept whole even if the table has an entry for them, so
  // U+212B does not turn into U+00C5.
  const bool never = (cp >= 0x2000 && cp <= 0x2FFF) || (cp >= 0xF900 && cp <= 0xFAFF);
  const qm::unicode::Decomposition* d = never ? nullptr : FindDecomposition(cp);
  if (d == nullptr) return Append(w, cp);
  // Each half may decompose further: U+1EA4 gives U+00C2 and U+0301, and U+00C2 then gives A and
  // U+0302. A second of 0 marks a one-character decomposition.
  int err = Decompose(w, d->first, level + 1);
  if (err == 0 && d->second != 0) err = Decompose(w, d->second, level + 1);
  return err;
}

// Stable insertion sort of combining marks by class: a character of non-zero
// class moves left past characters of greater (non-zero) class.
void CanonicalOrder(Work* w) {
  for (uint32_t i = 1; i < w->n; i++) {
    const uint32_t c = w->cp[i];
    const uint8_t cc = CombiningClass(c);
    if (cc == 0) continue;
    uint32_t j = i;
    while (j > 0) {
      const uint8_t pc = CombiningClass(w->cp[j - 1]);
      // Stopping at an equal class keeps such marks in their given order, and stopping at class 0
      // keeps a mark with its own base. U+0301 (230) before U+0323 (220) is swapped.
      if (pc == 0 || pc <= cc) break;
      w->cp[j] = w->cp[j - 1];
      j--;
    }
    w->cp[j] = c;
  }
}

bool ComposePair(uint32_t a, uint32_t b, uint32_t* out) {
  // A leading consonant and a vowel make a syllable without a trailing consonant; Compose then
  // offers that syllable again as `a`, and the next test adds the trailing one: U+1100, U+1161,
  // U+11A8 become U+AC00, then U+AC01.
  if (a >= kLBase && a < kLBase + kLCount && b >= kVBase && b < kVBase + kVCount) {
    *out = kSBase + ((a - kLBase) * kVCount + (b - kVBase)) * kTCount;
    return true;
  }
  if (a >= kSBase && a < kSBase + kSCount && (a - kSBase) % kTCount == 0 && b > kTBase &&
      b < kTBase + kTCount) {
    *out = a + (b - kTBase);
    return true;
  }
  return FindComposition(a, b, out);
}

// Canonical composition in place: the first character is the starter; each
// following one combines with the last starter unless blocked (the kept
// character before it has a non-zero class not below its own), or is kept and
// becomes the starter when its class is 0.
void Compose(Work* w) {
  if (w->n == 0) return;
  uint32_t starter = 0;
  // Entries below `out` are the kept result. It never passes i, so no entry is overwritten before
  // it is read.
  uint32_t out = 1;
  for (uint32_t i = 1; i < w->n; i++) {
    const uint32_t c = w->cp[i];
    const uint8_t cc = CombiningClass(c);
    const uint8_t prev = out - 1 == starter ? 0 : CombiningClass(w->cp[out - 1]);
    // A character of class 0 can combine only when it directly follows the starter, since any kept
    // mark between them blocks it.
    const bool blocked = out - 1 != starter && (prev == 0 || prev >= cc);
    uint32_t composite;
    if (!blocked && ComposePair(w->cp[starter], c, &composite)) {
      w->cp[starter] = composite;
      // The absorbed character leaves no trace, so it cannot block the next one: a, U+0323, U+0302
      // become U+1EA1 and then U+1EAD.
      continue;
    }
    w->cp[out++] = c;
    if (cc == 0) starter = out - 1;
  }
  w->n = out;
}

// UTF-8 bytes of cp into b; returns the count.
int EncodeUtf8(uint32_t c, uint8_t* b) {
  if (c < 0x80) {
    b[0] = static_cast<uint8_t>(c);
    return 1;
  }
  if (c < 0x800) {
    b[0] = static_cast<uint8_t>(0xC0 | (c >> 6));
    b[1] = static_cast<uint8_t>(0x80 | (c & 0x3F));
    return 2;
  }
  if (c < 0x10000) {
    b[0] = static_cast<uint8_t>(0xE0 | (c >> 12));
    b[1] = static_cast<uint8_t>(0x80 | ((c >> 6) & 0x3F));
    b[2] = static_cast<uint8_t>(0x80 | (c & 0x3F));
    return 3;
  }
  b[0] = static_cast<uint8_t>(0xF0 | (c >> 18));
  b[1] = static_cast<uint8_t>(0x80 | ((c >> 12) & 0x3F));
  b[2] = static_cast<uint8_t>(0x80 | ((c >> 6) & 0x3F));
  b[3] = static_cast<uint8_t>(0x80 | (c & 0x3F));
  return 4;
}

// The code point of the stored name at unit *i (advanced past a surrogate
// pair) as a listing shows it: private-use units back to the characters they
// stand for, "/" as "_".  Q_EILSEQ for a unit 0 or an unpaired surrogate.
int StoredCodePoint(const uint16_t* units, uint32_t count, uint32_t* i, uint32_t* out) {
  uint32_t c = Unit(units, *i);
  if (c == 0) return Q_EILSEQ;
  if (c >= 0xD800 && c <= 0xDBFF) {
    if (*i + 1 >= count) return Q_EILSEQ;
    const uint32_t lo = Unit(units, *i + 1);
    if (lo < 0xDC00 || lo > 0xDFFF) return Q_EILSEQ;
    // D83D DE00 gives U+1F600. *i is left on the second unit, and the caller's loop increment then
    // steps past the pair.
    c = 0x10000 + ((c - 0xD800) << 10) + (lo - 0xDC00);
    ++*i;
  } else if (c >= 0xDC00 && c <= 0xDFFF) {
    return Q_EILSEQ;
  } else if (c > kPuaControlBase && c < kPuaMappedBase) {
    // U+F001..U+F01F give 1..31; U+F000 itself stands for nothing and passes unchanged.
    c -= kPuaControlBase;
  } else if (c >= kPuaMappedBase && c < kPuaTrailingSpace) {
    c = static_cast<uint8_t>(kMapped[c - kPuaMappedBase]);
  } else if (c == kPuaTrailingSpace) {
    c = ' ';
  } else if (c == kPuaTrailingPeriod) {
    c = '.';
  } else if (c == '/') {
    // A slash would read as a path separator in the UTF-8 name. This is one-way: ntfs_rd_utf16
    // leaves "_" as it is.
    c = '_';
  }
  *out = c;
  return 0;
}

}  // namespace

int ntfs_rd_utf8(ntfs_reader* reader, const uint16_t* units, uint32_t count, char* buf, uint64_t buf_len) {
  if (buf == nullptr || buf_len == 0 || (units == nullptr && count != 0)) return Q_EINVAL;
  // The fast path for units 1..127 gives the same bytes as the full conversion, as "/" is the only
  // one of them that changes. A unit 0 fails the test, so the full path reports it. count <
  // buf_len leaves room for the terminator.
  bool ascii = count <= NTFS_RD_NAME_MAX_CODE_POINTS && count < buf_len;
  for (uint32_t i = 0; ascii && i < count; i++) {
    const uint16_t u = Unit(units, i);
    ascii = u >= 1 && u <= 127;
  }
  if (!ascii) return ntfs_rd_utf8_full(reader, units, count, buf, buf_len);
  for (uint32_t i = 0; i < count; i++) {
    const uint16_t u = Unit(units, i);
    buf[i] = u == '/' ? '_' : static_cast<char>(u);
  }
  buf[count] = '\0';
  return 0;
}

int ntfs_rd_utf8_full(ntfs_reader* /*reader*/, const uint16_t* units, uint32_t count, char* buf,
                   uint64_t buf_len) {
  if (buf == nullptr || buf_len == 0 || (units == nullptr && count != 0)) return Q_EINVAL;
  uint64_t o = 0;
  for (uint32_t i = 0; i < count; i++) {
    uint32_t c;
    const int err = StoredCodePoint(units, count, &i, &c);
    if (err != 0) return err;
    uint8_t b[4];
    const int n = EncodeUtf8(c, b);
    // The + 1 reserves the terminator's byte at each step, so the write after the loop fits. On an
    // error buf may hold a partial name without a terminator.
    if (o + static_cast<uint64_t>(n) + 1 > buf_len) return Q_ENAMETOOLONG;
    std::memcpy(buf + o, b, static_cast<size_t>(n));
    o += static_cast<uint64_t>(n);
  }
  buf[o] = '\0';
  return 0;
}

int ntfs_rd_utf8_decomposed(ntfs_reader* /*reader*/, const uint16_t* units, uint32_t count, char* buf,
                             uint64_t buf_len) {
  if (buf == nullptr || buf_len == 0 || (units == nullptr && count != 0)) return Q_EINVAL;
  // Marks can be put in order only once the whole name is known, so buf is untouched until then. A
  // name that outgrows the work area when decomposed fails with Q_ENAMETOOLONG, whatever the size
  // of buf.
  Work w;
  for (uint32_t i = 0; i < count; i++) {
    uint32_t c;
    int err = StoredCodePoint(units, count, &i, &c);
    if (err == 0) err = Decompose(&w, c, 0);
    if (err != 0) return err;
  }
  CanonicalOrder(&w);
  uint64_t o = 0;
  for (uint32_t i = 0; i < w.n; i++) {
    uint8_t b[4];
    const int n = EncodeUtf8(w.cp[i], b);
    if (o + static_cast<uint64_t>(n) + 1 > buf_len) return Q_ENAMETOOLONG;
    std::memcpy(buf + o, b, static_cast<size_t>(n));
    o += static_cast<uint64_t>(n);
  }
  buf[o] = '\0';
  return 0;
}

int ntfs_rd_utf16(ntfs_reader* /*reader*/, const char* utf8, uint16_t* units, uint32_t* capacity) {
  if (utf8 == nullptr || units == nullptr || capacity == nullptr) return Q_EINVAL;
  Work w;
  const std::string_view text(utf8);
  for (size_t at = 0; at < text.size();) {
    uint32_t c;
    int err = qm::unicode::DecodeUTF8At(text, &at, &c) ? 0 : Q_EILSEQ;
    if (err == 0) err = Decompose(&w, c, 0);
    if (err != 0) return err;
  }
  CanonicalOrder(&w);
  // Needs full decomposition and ordered marks. Differently typed but equivalent names then store
  // the same units: e with U+0301 and U+00E9 both end as U+00E9.
  Compose(&w);
  // *capacity is the room in units on entry and the count written on success; on an error it keeps
  // its old value, though units may be partly filled. No terminator is added.
  const uint32_t room = *capacity;
  uint32_t n = 0;
  for (uint32_t i = 0; i < w.n; i++) {
    uint32_t c = w.cp[i];
    // Windows path handling strips spaces and periods at a name's end, so only there are they
    // replaced; "a.b" keeps its period.
    const bool last = i + 1 == w.n;
    if (c >= 1 && c <= 31) {
      c += kPuaControlBase;
    } else if (const char* m = c < 128 ? static_cast<const char*>(std::memchr(kMapped, static_cast<int>(c), sizeof(kMapped))) : nullptr) {
      // The c < 128 guard matters because memchr compares only the low byte: U+013A would
      // otherwise match ':' (0x3A).
      c = kPuaMappedBase + static_cast<uint32_t>(m - kMapped);
    } else if (last && c == ' ') {
      c = kPuaTrailingSpace;
    } else if (last && c == '.') {
      c = kPuaTrailingPeriod;
    }
    if (c > 0xFFFF) {
      if (room - n < 2 || n > room) return Q_ENAMETOOLONG;
      // Above U+FFFF a character takes two units, 10 bits in each: U+1F600 gives D83D DE00.
      c -= 0x10000;
      units[n++] = static_cast<uint16_t>(0xD800 + (c >> 10));
      units[n++] = static_cast<uint16_t>(0xDC00 + (c & 0x3FF));
    } else {
      if (n >= room) return Q_ENAMETOOLONG;
      units[n++] = static_cast<uint16_t>(c);
    }
  }
  *capacity = n;
  return 0;
}

int ntfs_rd_name_compare_upcase(const uint16_t* upcase, uint32_t upcase_len, const uint16_t* a,
                             uint32_t a_len, const uint16_t* b, uint32_t b_len, int exact) {
  const uint32_t n = std::min(a_len, b_len);
  for (uint32_t i = 0; i < n; i++) {
    uint16_t x = Unit(a, i), y = Unit(b, i);
    if (!exact && upcase != nullptr) {
      // Units past the table's end are compared unfolded.
      if (x < upcase_len) x = Unit(upcase, x);
      if (y < upcase_len) y = Unit(upcase, y);
    }
    // The order is by unit value, not code point, so a surrogate pair sorts before U+E000..U+FFFF.
    if (x != y) return x < y ? -1 : 1;
  }
  if (a_len == b_len) return 0;
  // When one name is a prefix of the other, the shorter sorts first.
  return a_len < b_len ? -1 : 1;
}

int ntfs_rd_name_compare(ntfs_reader* reader, const uint16_t* a, uint32_t a_len, const uint16_t* b,
                      uint32_t b_len, int exact) {
  // Without a reader there is no table, and the comparison is exact even when `exact` is 0.
  const uint16_t* up = reader ? reader->upcase : nullptr;
  const uint32_t up_len = reader ? reader->upcase_len : 0;
  return ntfs_rd_name_compare_upcase(up, up_len, a, a_len, b, b_len, exact);
}

bool ntfs_rd_name_equals_ascii(ntfs_reader* reader, const uint16_t* name, uint32_t len, const char* ascii) {
  if (name == nullptr || ascii == nullptr) return false;
  const size_t alen = std::strlen(ascii);
  // One ASCII byte matches one unit, so unequal lengths cannot match. The limit keeps len within
  // wide.
  if (alen != len || len >= 256) return false;
  uint16_t wide[256];
  // The cast stops a byte of 0x80 or above from being sign-extended into a 0xFFxx unit.
  for (uint32_t i = 0; i < len; i++) wide[i] = static_cast<uint8_t>(ascii[i]);
  return ntfs_rd_name_compare(reader, name, len, wide, len, 0) == 0;
}
