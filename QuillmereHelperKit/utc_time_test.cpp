/*
 * Exercises the timestamp and UUID text forms at their edges. Timestamps come from a table where
 * nullopt marks text the parser must refuse, and accepted text must also format back to itself.
 * The UUID cases cover letter case, byte order and malformed text.
 */
#include "QuillmereHelperKit/utc_time.h"

#include <gtest/gtest.h>

#include "QuillmereHelperKit/uuid.h"

namespace qm::helperkit {
namespace {

TEST(UTCTimeTest, ParsesOnlyRealTimesInTheStrictForm) {
  const struct {
    const char* text;
    std::optional<int64_t> seconds;
  } cases[] = {
      {"1970-01-01T00:00:00Z", 0},
      {"2024-02-29T12:00:00Z", 1709208000},
      {"2025-03-01T09:30:00Z", 1740821400},
      {"2023-02-29T12:00:00Z", std::nullopt},
      {"2024-01-01T24:00:00Z", std::nullopt},
      {"2024-01-01T12:60:00Z", std::nullopt},
      {"2024-01-01T12:00:60Z", std::nullopt},
      {"2024-13-01T12:00:00Z", std::nullopt},
      {"2024-00-01T12:00:00Z", std::nullopt},
      {"2024-01-01T12:00:00+00:00", std::nullopt},
      {"2024-01-01T12:00:00.000Z", std::nullopt},
      {"2024-01-01 12:00:00Z", std::nullopt},
      {"2024-01-01T12:00:00z", std::nullopt},
      {"+024-01-01T12:00:00Z", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    std::optional<UTCSeconds> t = parseUTCTimestamp(c.text);
    // Has to be an ASSERT: a text wrongly accepted would otherwise go on to read *c.seconds, which
    // holds no value.
    ASSERT_EQ(t.has_value(), c.seconds.has_value()) << c.text;
    if (t) {
      EXPECT_EQ(t->time_since_epoch().count(), *c.seconds) << c.text;
      EXPECT_EQ(formatUTCTimestamp(*t), c.text);
    }
  }
  // One second before the epoch belongs to the previous day, which truncating division would miss.
  EXPECT_EQ(formatUTCTimestamp(UTCSeconds(std::chrono::seconds(-1))), "1969-12-31T23:59:59Z");
  // About 35 million years, so the upper clamp decides the result.
  EXPECT_EQ(formatUTCTimestamp(UTCSeconds(std::chrono::seconds(INT64_C(1) << 50))),
            "9999-12-31T23:59:59Z");
}

TEST(UUIDTest, ReadsEitherCaseAndWritesUpperCase) {
  std::optional<UUID> u = UUID::parse("0123abcd-EF01-4000-8000-00000000000a");
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(u->text(), "0123ABCD-EF01-4000-8000-00000000000A");
  EXPECT_EQ(u->bytes[0], 0x01);
  EXPECT_EQ(u->bytes[15], 0x0A);
  // The third has the full 36 characters but lacks its first dash, so length alone cannot refuse
  // it.
  for (const char* bad : {"", "0123abcd-ef01-4000-8000-00000000000", "0123abcd-ef01-4000-8000-00000000000g",
                          "0123abcdef01-4000-8000-00000000000a0", " 0123abcd-ef01-4000-8000-00000000000a",
                          "{0123abcd-ef01-4000-8000-00000000000a}"}) {
    EXPECT_EQ(UUID::parse(bad), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace qm::helperkit
