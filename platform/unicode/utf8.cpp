/*
 * Converts between UTF-8 and code points, with two separate readers of the same rules. The decoder
 * computes a value first and then rejects bad ones, while the repair path checks byte ranges and
 * copies valid sequences without computing values, because it must know where a broken sequence
 * ends. A change to what counts as well-formed has to be made in both.
 */
#include "platform/unicode/utf8.h"

namespace qm::unicode {

bool DecodeUTF8At(std::string_view text, size_t* pos, uint32_t* codePoint) {
  const size_t i = *pos;
  if (i >= text.size()) return false;
  const uint8_t b = static_cast<uint8_t>(text[i]);
  if (b < 0x80) {
    *codePoint = b;
    *pos = i + 1;
    return true;
  }
  size_t extra;
  uint32_t cp;
  uint32_t min;
  if ((b & 0xE0) == 0xC0) {
    // min is the smallest value that needs this length; a lower result is an overlong form.
    extra = 1, cp = b & 0x1F, min = 0x80;
  } else if ((b & 0xF0) == 0xE0) {
    extra = 2, cp = b & 0x0F, min = 0x800;
  } else if ((b & 0xF8) == 0xF0) {
    extra = 3, cp = b & 0x07, min = 0x10000;
  } else {
    return false;  // a continuation byte or 0xF8..0xFF as a lead
  }
  // i is below the size here, so the subtraction cannot wrap.
  if (text.size() - i <= extra) return false;
  for (size_t k = 1; k <= extra; k++) {
    const uint8_t c = static_cast<uint8_t>(text[i + k]);
    if ((c & 0xC0) != 0x80) return false;
    // Each continuation byte adds six bits: C3 A9 gives 0x03, then 0x03 << 6 | 0x29 = 0xE9.
    cp = (cp << 6) | (c & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
  *codePoint = cp;
  *pos = i + extra + 1;
  return true;
}

std::optional<std::vector<uint32_t>> DecodeUTF8(std::string_view text) {
  std::vector<uint32_t> out;
  // Each code point takes at least one byte, so the byte count is enough room.
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    uint32_t cp;
    if (!DecodeUTF8At(text, &i, &cp)) return std::nullopt;
    out.push_back(cp);
  }
  return out;
}

namespace {

// How many bytes from `i` form a valid sequence (1 to 4), or, negated, the
// length of the maximal valid prefix that breaks off (at least 1).
int validSequenceLength(std::string_view t, size_t i) {
  // Past the end this gives -1, below any continuation range, so a cut sequence is handled like a
  // wrong byte.
  auto at = [&](size_t k) -> int { return i + k < t.size() ? static_cast<uint8_t>(t[i + k]) : -1; };
  int b = at(0);
  if (b < 0x80) return 1;
  int extra;
  int lo = 0x80, hi = 0xBF;  // the range of the second byte
  // C0 and C1 are left out, as they could only start overlong forms.
  if (b >= 0xC2 && b <= 0xDF) {
    extra = 1;
  } else if (b >= 0xE0 && b <= 0xEF) {
    extra = 2;
    if (b == 0xE0) lo = 0xA0;        // no overlong forms
    if (b == 0xED) hi = 0x9F;        // no surrogates
  } else if (b >= 0xF0 && b <= 0xF4) {
    extra = 3;
    if (b == 0xF0) lo = 0x90;        // no overlong forms
    if (b == 0xF4) hi = 0x8F;        // nothing above U+10FFFF
  } else {
    return -1;
  }
  for (int k = 1; k <= extra; k++) {
    int c = at(k);
    int clo = k == 1 ? lo : 0x80, chi = k == 1 ? hi : 0xBF;
    // The k bytes before the failing one are the broken prefix; the failing byte is read again as
    // a possible lead. E2 82 78 gives -2, and the 'x' survives.
    if (c < clo || c > chi) return -k;
  }
  return extra + 1;
}

}  // namespace

std::string RepairUTF8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    int n = validSequenceLength(text, i);
    if (n > 0) {
      out.append(text.substr(i, n));
      i += n;
    } else {
      out.append("\xEF\xBF\xBD");
      // n is at most -1 here, so the loop moves on.
      i += -n;
    }
  }
  return out;
}

size_t UTF16Length(const std::vector<uint32_t>& codePoints) {
  size_t n = 0;
  for (uint32_t cp : codePoints) n += cp > 0xFFFF ? 2 : 1;
  return n;
}

void AppendUTF8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace qm::unicode
