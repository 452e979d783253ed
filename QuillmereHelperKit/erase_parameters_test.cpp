/*
 * Checks the erase tables and the volume-name rule against literal expectations. Both tests keep
 * their cases in a local table and loop over it, so a new format or name rule usually means a new
 * row, not new code. The first test ties enum order, raw values, titles, personalities, length
 * limits and the APFS flag together row by row. The second feeds names straight to
 * EraseName::isValid and compares only the verdict.
 */
#include "QuillmereHelperKit/erase_parameters.h"

#include <gtest/gtest.h>

#include "QuillmereHelperKit/json_record.h"

namespace qm::helperkit {
namespace {

// Repeats a whole string, which std::string(n, c) can't do for a character of several UTF-8 bytes.
// A count of zero or less gives an empty string.
std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; i++) out += s;
  return out;
}

TEST(EraseParametersTest, FormatAndSchemeTables) {
  struct Row {
    EraseFormat f;
    std::string_view raw, title, personality;
    int maxName;
    bool apfs;
  };
  // Rows stand in the order of EnumTraits<EraseFormat>::kCases, because the loop compares row i
  // with case i.
  const Row rows[] = {
      {EraseFormat::ntfs, "ntfs", "NTFS", "QUILLMERE", 32, false},
      {EraseFormat::apfs, "apfs", "APFS", "APFS", 255, true},
      {EraseFormat::apfsCaseSensitive, "apfsCaseSensitive", "APFS (Case-sensitive)", "APFSX", 255,
       true},
      {EraseFormat::hfs, "hfs", "Mac OS Extended (Journaled)", "JHFS+", 255, false},
      {EraseFormat::exfat, "exfat", "ExFAT", "ExFAT", 11, false},
      {EraseFormat::fat, "fat", "MS-DOS (FAT)", "MS-DOS", 11, false},
  };
  // This must be an ASSERT: the loop indexes allCases by row number, so it may run only when both
  // sizes agree.
  ASSERT_EQ(allCases<EraseFormat>().size(), std::size(rows));
  for (size_t i = 0; i < std::size(rows); i++) {
    const Row& r = rows[i];
    SCOPED_TRACE(r.raw);
    EXPECT_EQ(allCases<EraseFormat>()[i], r.f);
    EXPECT_EQ(rawValue(r.f), r.raw);
    EXPECT_EQ(fromRawValue<EraseFormat>(r.raw), r.f);
    EXPECT_EQ(title(r.f), r.title);
    EXPECT_EQ(personality(r.f), r.personality);
    EXPECT_EQ(maxNameLength(r.f), r.maxName);
    EXPECT_EQ(isAPFS(r.f), r.apfs);
  }
  // Raw values match by exact case, so the title "NTFS" doesn't decode although "ntfs" does.
  EXPECT_EQ(fromRawValue<EraseFormat>("NTFS"), std::nullopt);
  EXPECT_EQ(fromRawValue<EraseFormat>("exFAT"), std::nullopt);
  EXPECT_EQ(eraseFormatInPlace(true), EraseFormat::apfsCaseSensitive);
  EXPECT_EQ(eraseFormatInPlace(false), EraseFormat::apfs);

  // The parentheses round the array keep its commas from being read as separators between macro
  // arguments.
  EXPECT_EQ((allCases<PartitionScheme>()),
            (std::array<PartitionScheme, 2>{PartitionScheme::gpt, PartitionScheme::mbr}));
  EXPECT_EQ(diskutilName(PartitionScheme::gpt), "GPT");
  EXPECT_EQ(title(PartitionScheme::gpt), "GUID Partition Map");
  EXPECT_EQ(diskutilName(PartitionScheme::mbr), "MBR");
  EXPECT_EQ(title(PartitionScheme::mbr), "Master Boot Record");
  EXPECT_EQ(fromRawValue<PartitionScheme>("GPT"), std::nullopt);
  // Decoding from JSON reports an unknown raw value by throwing, where fromRawValue returns
  // nullopt.
  EXPECT_THROW(JsonValue<PartitionScheme>::decode(Json("apm")), DecodeError);
}

TEST(EraseParametersTest, NameRule) {
  // Four bytes but one code point: 16 copies make 32 units and just fit NTFS, while 17 make 34 and
  // fail.
  const std::string astral = "\xF0\x9F\x98\x80";  // U+1F600, two UTF-16 units
  struct Case {
    std::string name;
    EraseFormat format;
    bool valid;
  };
  // Some literals are split after a hex escape because a following letter such as "b" or "D" would
  // be read as another hex digit. The name with an embedded NUL passes its length of 3, since
  // construction from a plain literal would stop at "a", which is a valid name.
  const Case cases[] = {
      // Length in UTF-16 code units.
      {"", EraseFormat::ntfs, false},
      {"", EraseFormat::apfs, false},
      {std::string(32, 'a'), EraseFormat::ntfs, true},
      {std::string(33, 'a'), EraseFormat::ntfs, false},
      {std::string(11, 'A'), EraseFormat::exfat, true},
      {std::string(12, 'A'), EraseFormat::exfat, false},
      {std::string(11, 'A'), EraseFormat::fat, true},
      {std::string(12, 'A'), EraseFormat::fat, false},
      {std::string(255, 'a'), EraseFormat::apfs, true},
      {std::string(256, 'a'), EraseFormat::apfs, false},
      {repeat(astral, 16), EraseFormat::ntfs, true},
      {repeat(astral, 17), EraseFormat::ntfs, false},
      {repeat("\xC3\xA9", 32), EraseFormat::ntfs, true},  // 64 bytes, 32 units
      // Leading and trailing whitespace: tab and Zs.
      {" Data", EraseFormat::ntfs, false},
      {"Data ", EraseFormat::ntfs, false},
      {"\tData", EraseFormat::ntfs, false},
      {"Data\xC2\xA0", EraseFormat::ntfs, false},      // no-break space
      {"\xE3\x80\x80" "Data", EraseFormat::apfs, false},  // ideographic space
      {"My Data", EraseFormat::ntfs, true},
      {"My Data", EraseFormat::fat, true},
      // Leading percent sign and hyphen-minus.
      {"%Data", EraseFormat::ntfs, false},
      {"-Data", EraseFormat::hfs, false},
      {"Da%ta-1", EraseFormat::ntfs, true},
      {"Da%ta-1", EraseFormat::fat, true},
      // Forbidden everywhere.
      {"a/b", EraseFormat::exfat, false},
      {"a:b", EraseFormat::apfs, false},
      {"a\nb", EraseFormat::ntfs, false},
      {"a\rb", EraseFormat::ntfs, false},
      {"a\xE2\x80\x8D" "b", EraseFormat::ntfs, false},  // zero-width joiner, Cf
      {"a\xC2\x85" "b", EraseFormat::ntfs, false},      // NEXT LINE, Cc
      {std::string("a\0b", 3), EraseFormat::ntfs, false},
      {".", EraseFormat::ntfs, false},
      {"..", EraseFormat::apfs, false},
      {"...", EraseFormat::ntfs, true},
      {".hidden", EraseFormat::ntfs, true},
      // FAT: ASCII without its reserved characters; exFAT allows them.
      {"A.B", EraseFormat::fat, false},
      {"A.B", EraseFormat::exfat, true},
      {"A+B", EraseFormat::fat, false},
      {"A+B", EraseFormat::exfat, true},
      {"Caf\xC3\xA9", EraseFormat::fat, false},
      {"Caf\xC3\xA9", EraseFormat::exfat, true},
      {"a\"b", EraseFormat::fat, false},
      {"a*b", EraseFormat::fat, false},
      {"a[b]", EraseFormat::fat, false},
      {"a\\b", EraseFormat::fat, false},
      {"a|b", EraseFormat::fat, false},
      {"a<b>", EraseFormat::fat, false},
      {"lower case", EraseFormat::fat, true},
      // Not UTF-8 at all.
      {"\xFF" "abc", EraseFormat::ntfs, false},
  };
  for (const Case& c : cases) {
    // PrintToString escapes control and non-ASCII bytes, so a failing name stays readable in the
    // log.
    EXPECT_EQ(EraseName::isValid(c.name, c.format), c.valid)
        << ::testing::PrintToString(c.name) << " for " << rawValue(c.format);
  }
}

}  // namespace
}  // namespace qm::helperkit
