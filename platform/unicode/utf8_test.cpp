#include "platform/unicode/utf8.h"

#include <gtest/gtest.h>

namespace qm::unicode {
namespace {

TEST(UTF8Test, WellFormedTextDecodesAndEncodesBack) {
  struct Case {
    std::string_view text;
    std::vector<uint32_t> codePoints;
  };
  const Case cases[] = {
      {"", {}},
      {"a", {'a'}},
      {std::string_view("\0", 1), {0}},
      {"\xC2\x80", {0x80}},
      {"\xDF\xBF", {0x7FF}},
      {"\xE0\xA0\x80", {0x800}},
      {"\xED\x9F\xBF", {0xD7FF}},
      {"\xEE\x80\x80", {0xE000}},
      {"\xEF\xBF\xBF", {0xFFFF}},
      {"\xF0\x90\x80\x80", {0x10000}},
      {"\xF4\x8F\xBF\xBF", {0x10FFFF}},
      {"a\xC3\xA9z", {'a', 0xE9, 'z'}},
  };
  for (const Case& c : cases) {
    auto got = DecodeUTF8(c.text);
    ASSERT_TRUE(got.has_value()) << testing::PrintToString(c.text);
    EXPECT_EQ(*got, c.codePoints);
    // And the encoder writes each back byte for byte.
    std::string encoded;
    for (uint32_t cp : c.codePoints) AppendUTF8(encoded, cp);
    EXPECT_EQ(encoded, c.text);
  }
}

TEST(UTF8Test, MalformedTextIsRefused) {
  for (std::string_view text : {
           "\x80",              // lone continuation
           "\xC2",              // truncated
           "a\xE0\xA0",         // truncated three-byte form
           "\xC0\x80",          // overlong NUL
           "\xC1\xBF",          // overlong
           "\xE0\x9F\xBF",      // overlong three-byte form
           "\xF0\x8F\xBF\xBF",  // overlong four-byte form
           "\xED\xA0\x80",      // high surrogate
           "\xED\xBF\xBF",      // low surrogate
           "\xF4\x90\x80\x80",  // above U+10FFFF
           "\xF8\x88\x80\x80\x80",
           "\xFF",
           "\xC3\x28",  // second byte not a continuation
       }) {
    EXPECT_FALSE(DecodeUTF8(text).has_value()) << testing::PrintToString(text);
  }
}

TEST(UTF8Test, UTF16LengthCountsSurrogatePairs) {
  EXPECT_EQ(UTF16Length({}), 0u);
  EXPECT_EQ(UTF16Length({'a', 0xFFFF, 0x10000, 0x1F600}), 6u);
}

}  // namespace
}  // namespace qm::unicode

TEST(RepairUTF8Test, ReplacesEachMaximalBrokenPrefixOnce) {
  const std::string r = "\xEF\xBF\xBD";
  struct Case { std::string in, out; } cases[] = {
      {"plain text", "plain text"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"a\xFF" "b", "a" + r + "b"},
      {"\xC3", r},                              // cut at the end
      {"\xE2\x82", r},                          // maximal prefix of three bytes
      {"\xE2\x82x", r + "x"},
      {"\xC0\xAF", r + r},                      // overlong: two stray bytes
      {"\xED\xA0\x80", r + r + r},              // a surrogate
      {"\xF4\x90\x80\x80", r + r + r + r},      // above U+10FFFF
      {"\x80\x80", r + r},
  };
  for (const Case& c : cases) EXPECT_EQ(qm::unicode::RepairUTF8(c.in), c.out) << c.in;
}
