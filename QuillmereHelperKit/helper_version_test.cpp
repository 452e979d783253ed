/*
 * Checks which texts count as versions, how they are written back and how they compare. Most
 * comparisons go through parse(), which makes every list three parts long; the last two build
 * shorter lists by hand to reach the length rule.
 */
#include "QuillmereHelperKit/helper_version.h"

#include <gtest/gtest.h>

namespace qm::helperkit {
namespace {

TEST(HelperVersionTest, ParsesStrictDottedDecimals) {
  struct Case {
    std::string_view text;
    std::vector<int64_t> parts;
    std::string_view description;
  };
  const Case cases[] = {
      {"0.31.31", {0, 31, 31}, "0.31.31"},
      {"1", {1, 0, 0}, "1.0.0"},
      {"1.2", {1, 2, 0}, "1.2.0"},
      {"01.002.3", {1, 2, 3}, "1.2.3"},
      {"9223372036854775807", {9223372036854775807, 0, 0}, "9223372036854775807.0.0"},
  };
  for (const Case& c : cases) {
    auto v = HelperVersion::parse(c.text);
    ASSERT_TRUE(v.has_value()) << c.text;
    EXPECT_EQ(v->parts, c.parts) << c.text;
    EXPECT_EQ(v->description(), c.description);
  }
}

TEST(HelperVersionTest, RefusesAnythingElse) {
  // The two non-ASCII digits fail because their bytes lie outside '0' to '9'. 9223372036854775808
  // is one more than a part can hold.
  for (std::string_view text : {"", "1.2.3.4", "1..2", "1.", ".1", ".", "1.2a", "1.-2", "+1",
                                "-1", " 1.2", "1.2 ", "1.2\n", "1,2", "v1",
                                "\xD9\xA1.2",      // Arabic-Indic one
                                "\xEF\xBC\x91.2",  // full-width one
                                "9223372036854775808", "1.99999999999999999999"}) {
    // PrintToString escapes the text, so a trailing line feed shows up in the failure message.
    EXPECT_EQ(HelperVersion::parse(text), std::nullopt) << ::testing::PrintToString(text);
  }
}

TEST(HelperVersionTest, OrdersByMajorMinorPatch) {
  // Dereferences without a check, so pass only texts that parse.
  auto v = [](std::string_view t) { return *HelperVersion::parse(t); };
  // Parts compare as numbers, 9 before 10; compared as text, "0.10" would come first.
  EXPECT_LT(v("0.9"), v("0.10"));
  EXPECT_GT(v("1.10.0"), v("1.9.9"));
  EXPECT_GT(v("2"), v("1.99.99"));
  EXPECT_LT(v("0.31.31"), v("0.31.32"));
  EXPECT_EQ(v("1.2"), v("1.2.0"));
  EXPECT_LE(v("1.2"), v("1.2.0"));
  EXPECT_GE(v("1.2"), v("1.2.0"));
  EXPECT_NE(v("1.2"), v("1.2.1"));
  // Lists of other lengths: the shorter one is smaller when the rest is equal.
  EXPECT_LT((HelperVersion{{1, 2}}), (HelperVersion{{1, 2, 0}}));
  EXPECT_NE((HelperVersion{{1, 2}}), (HelperVersion{{1, 2, 0}}));
}

}  // namespace
}  // namespace qm::helperkit
