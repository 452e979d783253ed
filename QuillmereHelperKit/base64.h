// Standard Base64 (RFC 4648 section 4: "A-Za-z0-9+/", "=" padding), read
// strictly: only the alphabet, padding to a multiple of four, no line
// breaks or blanks, and the unused bits of the last character zero, so that
// each byte string has exactly one text.

#ifndef QM_QUILLMEREHELPERKIT_BASE64_H_
#define QM_QUILLMEREHELPERKIT_BASE64_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::helperkit {

std::string base64Encode(const uint8_t* data, size_t size);
inline std::string base64Encode(const std::vector<uint8_t>& bytes) {
  return base64Encode(bytes.data(), bytes.size());
}

// The bytes of a strict Base64 text, or none.  `maxBytes` bounds the
// decoded size: a longer text is refused before anything is decoded.
std::optional<std::vector<uint8_t>> base64Decode(std::string_view text,
                                                 size_t maxBytes = SIZE_MAX);

// Base64url (RFC 4648 section 5: "-" and "_" in place of "+" and "/")
// without padding, read as strictly: only the alphabet, no "=", and only
// the one canonical text of each byte string.  Empty text is refused.
std::string base64URLEncode(std::string_view bytes);
std::optional<std::string> base64URLDecode(std::string_view text);

}  // namespace qm::helperkit

#endif  // QM_QUILLMEREHELPERKIT_BASE64_H_
