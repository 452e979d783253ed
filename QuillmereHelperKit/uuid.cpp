/*
 * Converts UUIDs between their text and sixteen bytes, two digits to a byte in text order; JSON
 * decoding reports unparsable text as a DecodeError.
 */
#include "QuillmereHelperKit/uuid.h"
#include "QuillmereHelperKit/unicode_text.h"

namespace qm::helperkit {

namespace {

bool isDashPosition(size_t i) { return i == 8 || i == 13 || i == 18 || i == 23; }

}  // namespace

std::optional<UUID> UUID::parse(std::string_view text) {
  if (text.size() != 36) return std::nullopt;
  UUID u;
  size_t nibble = 0;
  for (size_t i = 0; i < text.size(); i++) {
    if (isDashPosition(i)) {
      if (text[i] != '-') return std::nullopt;
      continue;
    }
    int v = hexDigitValue(text[i]);
    if (v < 0) return std::nullopt;
    // The first digit of a pair fills the high half: '0' then 'A' gives 0x0A. The OR relies on
    // bytes starting at zero.
    u.bytes[nibble / 2] = static_cast<uint8_t>(u.bytes[nibble / 2] | (nibble % 2 ? v : v << 4));
    nibble++;
  }
  return u;
}

std::string UUID::text() const {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < bytes.size(); i++) {
    // These are byte indices: four bytes make eight digits, putting the first dash at text
    // position 8.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 0x0F];
  }
  return out;
}

UUID JsonValue<UUID>::decode(const Json& v) {
  std::string text = JsonValue<std::string>::decode(v);
  std::optional<UUID> u = UUID::parse(text);
  if (!u) throw DecodeError("", "is not a UUID");
  return *u;
}

}  // namespace qm::helperkit
