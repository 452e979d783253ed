/*
 * Checks the generated category tables from three sides: the bytes of their source file, the order
 * of their ranges, and the answers of the lookup functions for chosen code points. The lookups
 * rest on sorted ranges, so when the order test fails, failures in the lookup test may simply
 * follow from it. The file to hash is found through the macro QM_UNICODE_CATEGORIES_CPP, which has
 * to be a path readable when the test runs.
 */
#include "platform/unicode/unicode_categories.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <fstream>
#include <iterator>
#include <string>

namespace qm::unicode {
namespace {

std::string Sha256Hex(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; i++) {
    // High nibble first, so the byte 0xA3 becomes "a3".
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 15];
  }
  return out;
}

// The generated file is pinned: a change must come from the generator (and
// then this checksum is updated with it), never from a hand edit.
TEST(UnicodeCategoriesTest, GeneratedFileChecksumIsPinned) {
  std::ifstream in(QM_UNICODE_CATEGORIES_CPP, std::ios::binary);
  ASSERT_TRUE(in.good()) << QM_UNICODE_CATEGORIES_CPP;
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(Sha256Hex(text), "a3167a16e86b29c8527c8c9e676bed133e815c5b49e73ffe764d5a37de9469d4");
}

TEST(UnicodeCategoriesTest, TablesAreSortedAndDisjoint) {
  const struct {
    const CodePointRange* table;
    size_t count;
  } tables[] = {{kControlRanges, kControlRangeCount},
                {kFormatRanges, kFormatRangeCount},
                {kSpaceSeparatorRanges, kSpaceSeparatorRangeCount}};
  for (const auto& t : tables) {
    // With a count of 0 the loop below would check nothing and pass.
    ASSERT_GT(t.count, 0u);
    for (size_t i = 0; i < t.count; i++) {
      EXPECT_LE(t.table[i].first, t.table[i].last);
      if (i > 0) {
        // The + 1 makes touching ranges fail as well: after a range ending at 0x1F the next may
        // start at 0x21, not at 0x20, where the two should be one range.
        EXPECT_LT(t.table[i - 1].last + 1, t.table[i].first);
      }
    }
  }
}

TEST(UnicodeCategoriesTest, Lookups) {
  struct Case {
    uint32_t cp;
    bool control, format, space;
  };
  // Several cases sit on both sides of an edge, such as 0x1F and 0x20, or 0x200A and 0x200B.
  const Case cases[] = {
      {0x0000, true, false, false},   {0x0009, true, false, false},
      {0x000A, true, false, false},   {0x001F, true, false, false},
      {0x0020, false, false, true},   {0x0041, false, false, false},
      {0x007F, true, false, false},   {0x009F, true, false, false},
      {0x00A0, false, false, true},   {0x00AD, false, true, false},
      {0x1680, false, false, true},   {0x2000, false, false, true},
      {0x200A, false, false, true},   {0x200B, false, true, false},
      {0x200D, false, true, false},   {0x2028, false, false, false},  // Zl
      {0x202F, false, false, true},   {0x3000, false, false, true},
      {0xFEFF, false, true, false},   {0xE0001, false, true, false},
      {0x10FFFF, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cp);
    EXPECT_EQ(IsControl(c.cp), c.control);
    EXPECT_EQ(IsFormat(c.cp), c.format);
    EXPECT_EQ(IsSpaceSeparator(c.cp), c.space);
  }
}

}  // namespace
}  // namespace qm::unicode
