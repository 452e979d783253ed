/*
 * Converts UTC timestamp text to whole-second time points and back. Parsing first matches the text
 * against a fixed pattern, then reads the fields by offset, then checks their ranges. Formatting
 * takes its limits from the same parser, and JSON decoding turns a refusal by it into a
 * DecodeError.
 */
#include "QuillmereHelperKit/utc_time.h"

#include <algorithm>
#include <cstdio>

namespace qm::helperkit {

namespace {

using std::chrono::days;
using std::chrono::sys_days;
using std::chrono::year_month_day;

constexpr std::string_view kPattern = "dddd-dd-ddTdd:dd:ddZ";

// Checks nothing itself: the text must already have matched kPattern, so that each position read
// holds a digit.
int number(std::string_view text, size_t at, size_t width) {
  int n = 0;
  for (size_t i = at; i < at + width; i++) n = n * 10 + (text[i] - '0');
  return n;
}

}  // namespace

std::optional<UTCSeconds> parseUTCTimestamp(std::string_view text) {
  if (text.size() != kPattern.size()) return std::nullopt;
  for (size_t i = 0; i < text.size(); i++) {
    bool digit = text[i] >= '0' && text[i] <= '9';
    if (kPattern[i] == 'd' ? !digit : text[i] != kPattern[i]) return std::nullopt;
  }
  year_month_day date{std::chrono::year(number(text, 0, 4)),
                      std::chrono::month(static_cast<unsigned>(number(text, 5, 2))),
                      std::chrono::day(static_cast<unsigned>(number(text, 8, 2)))};
  int hour = number(text, 11, 2), minute = number(text, 14, 2), second = number(text, 17, 2);
  // The pattern admits digits only, so no field is negative and upper bounds suffice; ok() refuses
  // month 00 or 13 and 2023-02-29.
  if (!date.ok() || hour > 23 || minute > 59 || second > 59) return std::nullopt;
  return UTCSeconds(sys_days(date)) + std::chrono::hours(hour) + std::chrono::minutes(minute) +
         std::chrono::seconds(second);
}

std::string formatUTCTimestamp(UTCSeconds time) {
  static const UTCSeconds kFirst = *parseUTCTimestamp("0000-01-01T00:00:00Z");
  static const UTCSeconds kLast = *parseUTCTimestamp("9999-12-31T23:59:59Z");
  time = std::clamp(time, kFirst, kLast);
  // Rounding down, not toward zero, keeps the time of day non-negative before 1970: -1 gives day
  // -1 and 86399 seconds, written 23:59:59.
  sys_days day = std::chrono::floor<days>(time);
  year_month_day date(day);
  // Both clamped above, so every field fits its width.
  unsigned secs = static_cast<unsigned>((time - day).count()) % 86400;
  unsigned year = static_cast<unsigned>(static_cast<int>(date.year())) % 10000;
  char out[64];
  snprintf(out, sizeof out, "%04u-%02u-%02uT%02u:%02u:%02uZ", year,
           static_cast<unsigned>(date.month()) % 100, static_cast<unsigned>(date.day()) % 100,
           secs / 3600 % 100, secs / 60 % 60, secs % 60);
  return out;
}

UTCSeconds JsonValue<UTCSeconds>::decode(const Json& v) {
  std::string text = JsonValue<std::string>::decode(v);
  std::optional<UTCSeconds> t = parseUTCTimestamp(text);
  if (!t) throw DecodeError("", "is not a UTC timestamp");
  return *t;
}

}  // namespace qm::helperkit
