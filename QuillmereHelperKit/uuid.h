// UUIDs: sixteen bytes, written as 8-4-4-4-12 hexadecimal digits.  Text is
// read in either case and written in upper case, as the platform does.

#ifndef QM_QUILLMEREHELPERKIT_UUID_H_
#define QM_QUILLMEREHELPERKIT_UUID_H_

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "QuillmereHelperKit/json_record.h"

namespace qm::helperkit {

struct UUID {
  std::array<uint8_t, 16> bytes{};

  // The UUID a text names: exactly 36 characters, groups of 8, 4, 4, 4 and
  // 12 hexadecimal digits (either case) joined by "-"; nothing trimmed.
  static std::optional<UUID> parse(std::string_view text);

  // The standard text in upper case.
  std::string text() const;

  friend bool operator==(const UUID&, const UUID&) = default;
};

// In JSON a UUID is its text; decoding fails on text that is not one.
template <>
struct JsonValue<UUID> {
  static UUID decode(const Json& v);
  static Json encode(const UUID& u) { return u.text(); }
};

}  // namespace qm::helperkit

#endif  // QM_QUILLMEREHELPERKIT_UUID_H_
