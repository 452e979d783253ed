/*
 * Packs three bytes into a 24-bit group and cuts it into four 6-bit digits, and does the reverse
 * when decoding. The URL variants hold no bit handling of their own: they swap two characters and
 * strip or restore the padding around the standard pair, so the strict checks live in base64Decode
 * alone. Calls share nothing but the constant alphabet.
 */
#include "QuillmereHelperKit/base64.h"

namespace qm::helperkit {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int valueOf(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::string base64Encode(const uint8_t* data, size_t size) {
  std::string out;
  // Rounds up to whole groups: 4 bytes need (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((size + 2) / 3 * 4);
  for (size_t i = 0; i < size; i += 3) {
    uint32_t n = static_cast<uint32_t>(data[i]) << 16;
    if (i + 1 < size) n |= static_cast<uint32_t>(data[i + 1]) << 8;
    if (i + 2 < size) n |= data[i + 2];
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += i + 1 < size ? kAlphabet[(n >> 6) & 63] : '=';
    out += i + 2 < size ? kAlphabet[n & 63] : '=';
  }
  return out;
}

std::optional<std::vector<uint8_t>> base64Decode(std::string_view text, size_t maxBytes) {
  if (text.size() % 4 != 0) return std::nullopt;
  size_t padding = 0;
  // A non-empty text has at least four characters here, so size() - 2 stays in range.
  if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
  size_t bytes = text.size() / 4 * 3 - padding;
  if (bytes > maxBytes) return std::nullopt;
  std::vector<uint8_t> out;
  out.reserve(bytes);
  for (size_t i = 0; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    size_t digits = last ? 4 - padding : 4;
    uint32_t n = 0;
    for (size_t k = 0; k < 4; k++) {
      // Padding places count as zero bits: "Zg==" gives n = 0x660000, of which only the byte 0x66
      // is kept.
      int v = k < digits ? valueOf(text[i + k]) : 0;
      if (v < 0) return std::nullopt;  // also "=" anywhere but the end
      n = (n << 6) | static_cast<uint32_t>(v);
    }
    out.push_back(static_cast<uint8_t>(n >> 16));
    if (digits > 2) out.push_back(static_cast<uint8_t>(n >> 8));
    if (digits > 3) out.push_back(static_cast<uint8_t>(n));
    // The bits past the last byte must be zero.
    if (digits == 2 && (n & 0xFFFF) != 0) return std::nullopt;
    // "Zm9=" gives n = 0x666F40; the leftover 0x40 makes it a second spelling of "Zm8=", so it is
    // refused.
    if (digits == 3 && (n & 0xFF) != 0) return std::nullopt;
  }
  return out;
}

std::string base64URLEncode(std::string_view bytes) {
  std::string out = base64Encode(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

std::optional<std::string> base64URLDecode(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::string standard(text);
  for (char& c : standard) {
    if (c == '-') {
      c = '+';
    } else if (c == '_') {
      c = '/';
    } else if (c == '+' || c == '/' || c == '=') {
      return std::nullopt;
    }
  }
  // The outer % 4 turns a full group's 4 into 0. One leftover character gets three "=", which
  // base64Decode refuses.
  standard.append((4 - standard.size() % 4) % 4, '=');
  // The strict decoder refuses other characters, a length of one more than
  // a multiple of four, and unused bits that are not zero.
  std::optional<std::vector<uint8_t>> bytes = base64Decode(standard);
  if (!bytes) return std::nullopt;
  return std::string(bytes->begin(), bytes->end());
}

}  // namespace qm::helperkit
