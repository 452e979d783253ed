// Points in time as the shared model's files write them: ISO-8601 text in
// UTC with whole seconds and the letter Z ("2025-03-01T09:30:00Z").
//
// Reading is strict: exactly that form, 20 characters, and a real date and
// time (no 30 February, hour 24 or second 60), so that formatting the time
// read gives the text back.

#ifndef QM_QUILLMEREHELPERKIT_UTC_TIME_H_
#define QM_QUILLMEREHELPERKIT_UTC_TIME_H_

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "QuillmereHelperKit/json_record.h"

namespace qm::helperkit {

using UTCSeconds = std::chrono::sys_seconds;

// Years 0000 to 9999.
std::optional<UTCSeconds> parseUTCTimestamp(std::string_view text);
// Times outside years 0000 to 9999 are clamped to them.
std::string formatUTCTimestamp(UTCSeconds time);

// In JSON a point in time is its timestamp text.
template <>
struct JsonValue<UTCSeconds> {
  static UTCSeconds decode(const Json& v);
  static Json encode(UTCSeconds t) { return formatUTCTimestamp(t); }
};

}  // namespace qm::helperkit

#endif  // QM_QUILLMEREHELPERKIT_UTC_TIME_H_
