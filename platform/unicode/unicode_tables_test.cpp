/*
 * Tests the normalisation tables, and the category tables beside them, as data: source files are
 * pinned by checksum, the order needed for binary search is verified, and single entries are
 * compared with known Unicode facts. The helpers here do their own searching in the tables, so the
 * spot checks depend on no converter. Two of them use binary search and give meaningful answers
 * only while the order test passes; the composition helper scans and does not need the order.
 */
#include "platform/unicode/unicode_tables.h"
#include "platform/unicode/unicode_categories.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>

namespace qm::unicode {
namespace {

std::string Sha256Hex(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // SHA-256 sets len to 32, so the result has 64 digits although md has room for longer digests.
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; i++) {
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 15];
  }
  return out;
}

// The generated file is pinned: a change must come from the generator (and
// then this checksum is updated with it), never from a hand edit.
TEST(UnicodeTablesTest, GeneratedFileChecksumIsPinned) {
  // Binary mode, because the checksum covers the exact bytes, line endings included.
  std::ifstream in(QM_UNICODE_TABLES_CPP, std::ios::binary);
  ASSERT_TRUE(in.good()) << QM_UNICODE_TABLES_CPP;
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(Sha256Hex(text), "3ba5b8f8a581d9db7437b9f17e671347f898c4b6d890bb06c44329858641e4ed");
  // Tables regenerated from another Unicode version need this string changed along with the
  // checksum.
  EXPECT_STREQ(kUnicodeVersion, "15.0.0");
}

TEST(UnicodeTablesTest, TablesAreSortedForBinarySearch) {
  EXPECT_TRUE(std::is_sorted(kDecompositions, kDecompositions + kDecompositionCount,
                             [](const Decomposition& a, const Decomposition& b) {
                               return a.code_point < b.code_point;
                             }));
  // is_sorted lets equal neighbours pass, so duplicates are looked for separately. In a sorted
  // table equal code points are adjacent, and reaching the end means there are none.
  EXPECT_TRUE(std::adjacent_find(kDecompositions, kDecompositions + kDecompositionCount,
                                 [](const Decomposition& a, const Decomposition& b) {
                                   return a.code_point == b.code_point;
                                 }) == kDecompositions + kDecompositionCount);
  EXPECT_TRUE(std::is_sorted(kCombiningClasses, kCombiningClasses + kCombiningClassCount,
                             [](const CombiningClass& a, const CombiningClass& b) {
                               return a.code_point < b.code_point;
                             }));
  EXPECT_TRUE(std::is_sorted(kCompositions, kCompositions + kCompositionCount,
                             [](const Composition& a, const Composition& b) {
                               // Comparing second only when first is equal keeps all pairs with
                               // the same first character together, as a search by pair needs.
                               return a.first != b.first ? a.first < b.first : a.second < b.second;
                             }));
}

// Returns the table's single mapping step, not the full decomposition, or null when cp has no
// entry.
const Decomposition* FindDecomposition(uint32_t cp) {
  auto it = std::lower_bound(kDecompositions, kDecompositions + kDecompositionCount, cp,
                             [](const Decomposition& d, uint32_t v) { return d.code_point < v; });
  // lower_bound stops at the first entry not below cp, which may belong to a later code point or
  // be the end; the end test must come before the dereference.
  return it != kDecompositions + kDecompositionCount && it->code_point == cp ? it : nullptr;
}

// A code point missing from the table gets class 0, the class of characters that are not
// reordered.
uint8_t ClassOf(uint32_t cp) {
  auto it = std::lower_bound(kCombiningClasses, kCombiningClasses + kCombiningClassCount, cp,
                             [](const CombiningClass& c, uint32_t v) { return c.code_point < v; });
  return it != kCombiningClasses + kCombiningClassCount && it->code_point == cp ? it->combining_class : 0;
}

// Looks for the exact ordered pair. When there is none, *out keeps its old value, so callers must
// look at the result first.
bool Composes(uint32_t a, uint32_t b, uint32_t* out) {
  for (size_t i = 0; i < kCompositionCount; i++) {
    if (kCompositions[i].first == a && kCompositions[i].second == b) {
      *out = kCompositions[i].composite;
      return true;
    }
  }
  return false;
}

TEST(UnicodeTablesTest, SpotEntries) {
  const Decomposition* e_acute = FindDecomposition(0x00E9);
  ASSERT_NE(e_acute, nullptr);
  EXPECT_EQ(e_acute->first, 0x0065u);
  EXPECT_EQ(e_acute->second, 0x0301u);
  // Not pre-expanded: U+1E09 (c cedilla acute) is U+00E7 + U+0301.
  const Decomposition* d = FindDecomposition(0x1E09);
  ASSERT_NE(d, nullptr);
  // A pre-expanded table would hold U+0063 here, since U+00E7 itself decomposes further into c and
  // a cedilla.
  EXPECT_EQ(d->first, 0x00E7u);
  // Singleton: U+212B ANGSTROM SIGN -> U+00C5.
  d = FindDecomposition(0x212B);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->first, 0x00C5u);
  // A second of 0 marks a mapping to one character; code applying the table must not emit it as
  // U+0000.
  EXPECT_EQ(d->second, 0u);
  // Compatibility mappings are not canonical: U+FB01 (fi ligature), U+00BD.
  EXPECT_EQ(FindDecomposition(0xFB01), nullptr);
  EXPECT_EQ(FindDecomposition(0x00BD), nullptr);
  // Hangul syllables are decomposed by rule, not by table.
  EXPECT_EQ(FindDecomposition(0xAC00), nullptr);
  // A supplementary-plane entry: U+1D15E (musical half note).
  EXPECT_NE(FindDecomposition(0x1D15E), nullptr);

  // The three marks have distinct nonzero classes, which is what canonical ordering sorts by:
  // U+0327 (202) goes before U+0323 (220), and that before U+0301 (230).
  EXPECT_EQ(ClassOf(0x0301), 230);
  EXPECT_EQ(ClassOf(0x0327), 202);
  EXPECT_EQ(ClassOf(0x0323), 220);
  EXPECT_EQ(ClassOf(0x0041), 0);

  uint32_t c = 0;
  // The reverse of the U+00E9 entry checked above.
  EXPECT_TRUE(Composes(0x0065, 0x0301, &c));
  EXPECT_EQ(c, 0x00E9u);
  // Exclusions: U+0958 (DEVANAGARI QA) and the non-starter U+0344 never compose.
  EXPECT_FALSE(Composes(0x0915, 0x093C, &c));
  EXPECT_FALSE(Composes(0x0308, 0x0301, &c));
  // Singletons never compose back (U+212B stays U+00C5).
  EXPECT_TRUE(Composes(0x0041, 0x030A, &c));
  // U+212B also decomposes to this pair by way of U+00C5, so the pair needs one fixed answer.
  EXPECT_EQ(c, 0x00C5u);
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
    // Keeps an empty table from passing with no range looked at.
    ASSERT_GT(t.count, 0u);
    for (size_t i = 0; i < t.count; i++) {
      EXPECT_LE(t.table[i].first, t.table[i].last);
      if (i > 0) {
        // A gap of at least one code point is required, so neighbouring ranges that could be
        // merged fail along with overlapping ones.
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
  // Each row gives the expected control, format and space answers in that order; at most one is
  // true, as a code point has a single general category.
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
    // Adds the code point to a failure message in decimal: U+00AD shows as 173.
    SCOPED_TRACE(c.cp);
    EXPECT_EQ(IsControl(c.cp), c.control);
    EXPECT_EQ(IsFormat(c.cp), c.format);
    EXPECT_EQ(IsSpaceSeparator(c.cp), c.space);
  }
}

}  // namespace
}  // namespace qm::unicode
