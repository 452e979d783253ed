// NTFS names: equality, the default upcase table and UTF-8 conversion.

#include "ntfs/core/ntfs_unistr.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "kvfs/kpi/kern_misc.h"
#include "platform/errno/qerrno.h"
#include "platform/log/log.h"

namespace {

const ntfschar* U(const std::u16string& s) { return reinterpret_cast<const ntfschar*>(s.data()); }

std::vector<ntfschar> DefaultUpcase() {
  std::vector<ntfschar> table(NTFS_DEFAULT_UPCASE_LEN);
  ntfs_default_upcase_build(table.data(), NTFS_DEFAULT_UPCASE_SIZE);
  return table;
}

TEST(NtfsDefaultUpcase, SpotValues) {
  std::vector<ntfschar> up = DefaultUpcase();
  struct {
    uint16_t unit, upper;
  } cases[] = {
      {0x0061, 0x0041}, {0x0041, 0x0041}, {0x007A, 0x005A}, {0x00E9, 0x00C9}, {0x00F7, 0x00F7},
      {0x00FF, 0x0178}, {0x0100, 0x0100}, {0x0101, 0x0100}, {0x012F, 0x012E}, {0x0180, 0x0243},
      {0x01C6, 0x01C4}, {0x0256, 0x0189}, {0x03AC, 0x0386}, {0x03C2, 0x03A3}, {0x03C3, 0x03A3},
      {0x03CC, 0x038C}, {0x0430, 0x0410}, {0x0450, 0x0400}, {0x04CF, 0x04C0}, {0x0561, 0x0531},
      {0x1E95, 0x1E94}, {0x1F00, 0x1F08}, {0x1F70, 0x1FBA}, {0x1FE5, 0x1FEC}, {0x214E, 0x2132},
      {0x2170, 0x2160}, {0x24D0, 0x24B6}, {0x2C30, 0x2C00}, {0x2CE3, 0x2CE2}, {0x2D00, 0x10A0},
      {0xFF41, 0xFF21}, {0xFF5A, 0xFF3A}, {0xFFFF, 0xFFFF}, {0x0000, 0x0000},
  };
  for (auto& c : cases) {
    EXPECT_EQ(up[c.unit], c.upper) << std::hex << "U+" << c.unit;
  }
  // Upcasing is idempotent: an upper-case letter maps to itself.
  for (uint32_t i = 0; i < NTFS_DEFAULT_UPCASE_LEN; ++i) {
    ASSERT_EQ(up[up[i]], up[i]) << std::hex << "U+" << i;
  }
}

TEST(NtfsDefaultUpcase, ShorterTableGetsThePrefix) {
  std::vector<ntfschar> full = DefaultUpcase();
  // A 256-entry table: exactly the first 256 entries, nothing written beyond
  // (the vector is sized exactly, so ASan would see a write past its end).
  std::vector<ntfschar> small(256);
  ntfs_default_upcase_build(small.data(), small.size() * sizeof(ntfschar));
  for (size_t i = 0; i < small.size(); ++i) EXPECT_EQ(small[i], full[i]) << i;
  std::vector<ntfschar> odd(3, 0xFFFF);
  ntfs_default_upcase_build(odd.data(), 5);  // two whole entries and a byte
  EXPECT_EQ(odd[0], 0);
  EXPECT_EQ(odd[1], 1);
  EXPECT_EQ(odd[2], 0xFF00);  // only its first byte was cleared
}

TEST(NtfsNamesEqual, Table) {
  std::vector<ntfschar> up = DefaultUpcase();
  // A table that only covers ASCII: units beyond it compare as themselves.
  std::vector<ntfschar> ascii(up.begin(), up.begin() + 0x80);
  struct {
    const char* name;
    std::u16string a, b;
    bool case_sensitive;
    const std::vector<ntfschar>* table;
    bool equal;
  } cases[] = {
      {"same", u"abc", u"abc", true, &up, true},
      {"case differs, insensitive", u"abc", u"ABC", false, &up, true},
      {"case differs, sensitive", u"abc", u"ABC", true, &up, false},
      {"different lengths", u"AB", std::u16string(u"AB\0", 3), false, &up, false},
      {"shared NUL ends the comparison", std::u16string(u"A\0X", 3), std::u16string(u"A\0Y", 3),
       true, &up, true},
      {"shared NUL, insensitive", std::u16string(u"a\0X", 3), std::u16string(u"A\0Y", 3), false,
       &up, true},
      {"accented through the table", u"\u00E9t\u00E9", u"\u00C9T\u00C9", false, &up, true},
      {"beyond the table compares as itself", u"\u00E9", u"\u00C9", false, &ascii, false},
      {"final sigma", u"\u03C2", u"\u03A3", false, &up, true},
      {"empty names", u"", u"", false, &up, true},
  };
  for (auto& c : cases) {
    EXPECT_EQ(ntfs_names_equal(U(c.a), c.a.size(), U(c.b), c.b.size(), c.case_sensitive,
                               c.table->data(), static_cast<uint32_t>(c.table->size())),
              c.equal)
        << c.name;
  }
}

// The one-pass comparison answers what the three separate calls answer, for
// every pair of a set of names that covers the cases where they part: case,
// a shared NUL, different lengths, a common prefix, wildcards in either name
// or in a longer name's tail, letters the table does not cover, and no table.
TEST(NtfsNamesMatch, AnswersAsEqualityAndCollation) {
  std::vector<ntfschar> up = DefaultUpcase();
  std::vector<ntfschar> ascii(up.begin(), up.begin() + 0x80);
  const std::u16string names[] = {
      u"", u"a", u"A", u"ab", u"AB", u"aB", u"abc", u"abd", u"ABD", u"entry-00017.txt", u"entry-00018.txt",
      u"ENTRY-00017.TXT", u"entry-0001", u"a*c", u"A*C", u"ab?", u"a\u00E9", u"A\u00C9", u"\u03C3", u"\u03C2",
      u"\u03A3", u"\uFF41", u"\uFF21", std::u16string(u"a\0x", 3), std::u16string(u"a\0y", 3),
      std::u16string(u"A\0y", 3), std::u16string(u"a\0", 2), u"\u3042",
  };
  struct Table {
    const char* what;
    const ntfschar* data;
    uint32_t len;
  } tables[] = {
      {"default", up.data(), static_cast<uint32_t>(up.size())},
      {"ASCII only", ascii.data(), static_cast<uint32_t>(ascii.size())},
      {"none", nullptr, 0},
  };
  for (const Table& t : tables) {
    for (const std::u16string& a : names) {
      for (const std::u16string& b : names) {
        const auto la = static_cast<uint32_t>(a.size()), lb = static_cast<uint32_t>(b.size());
        const ntfs_name_match m = ntfs_names_match(U(a), la, U(b), lb, t.data, t.len);
        const int collated = ntfs_name_collate(U(a), la, U(b), lb, 1, false, t.data, t.len);
        EXPECT_EQ(ntfs_names_equal(U(a), la, U(b), lb, true, t.data, t.len), m.exact)
            << t.what << " " << la << "/" << lb << " " << std::string(a.begin(), a.end());
        EXPECT_EQ(ntfs_names_equal(U(a), la, U(b), lb, false, t.data, t.len), m.folded)
            << t.what << " " << la << "/" << lb << " " << std::string(a.begin(), a.end());
        EXPECT_EQ(collated, m.collated) << t.what << " " << la << "/" << lb << " "
                                        << std::string(a.begin(), a.end()) << " vs "
                                        << std::string(b.begin(), b.end());
      }
    }
  }
}

class NtfsNameConversionTest : public ::testing::Test {
 protected:
  void SetUp() override { qm::log::AddSink(capture_); }
  void TearDown() override { qm::log::RemoveSink(capture_); }
  std::shared_ptr<qm::log::CaptureSink> capture_ = std::make_shared<qm::log::CaptureSink>();
};

// A name is stored as given: a decomposed name stays decomposed (composed
// only for the lookup's second try), and the characters NTFS names cannot
// hold travel as private-use units either way.
TEST_F(NtfsNameConversionTest, Utf8ToNtfsAllocatesOrFillsTheCallersBuffer) {
  const char* in = "cafe\xCC\x81?.";
  ntfschar* name = nullptr;
  size_t size = 0;
  ssize_t n = utf8_to_ntfs(nullptr, reinterpret_cast<const uint8_t*>(in), strlen(in), &name, &size);
  ASSERT_EQ(n, 7);
  EXPECT_EQ(size, 510u);
  EXPECT_EQ(std::u16string(reinterpret_cast<char16_t*>(name), 7), u"cafe\u0301\uF025\uF029");
  kshim_free(name);
  name = nullptr;
  n = utf8_to_ntfs_composed(nullptr, reinterpret_cast<const uint8_t*>(in), strlen(in), &name, &size);
  ASSERT_EQ(n, 6);
  EXPECT_EQ(std::u16string(reinterpret_cast<char16_t*>(name), 6), u"caf\u00E9\uF025\uF029");
  kshim_free(name);
  const char* composed = "caf\xC3\xA9";
  name = nullptr;
  n = utf8_to_ntfs(nullptr, reinterpret_cast<const uint8_t*>(composed), strlen(composed), &name, &size);
  ASSERT_EQ(n, 4);
  EXPECT_EQ(std::u16string(reinterpret_cast<char16_t*>(name), 4), u"caf\u00E9");
  kshim_free(name);

  ntfschar mine[8];
  ntfschar* p = mine;
  size_t mine_size = sizeof mine;
  EXPECT_EQ(utf8_to_ntfs(nullptr, reinterpret_cast<const uint8_t*>("abc"), 3, &p, &mine_size), 3);
  EXPECT_EQ(p, mine);
  EXPECT_EQ(mine_size, sizeof mine);
  EXPECT_EQ(utf8_to_ntfs(nullptr, reinterpret_cast<const uint8_t*>("abcdefghi"), 9, &p, &mine_size),
            -Q_ENAMETOOLONG);
}

TEST_F(NtfsNameConversionTest, Utf8ToNtfsRefusals) {
  ntfschar* name = nullptr;
  size_t size = 0;
  std::string longest(255, 'n');
  EXPECT_EQ(utf8_to_ntfs(nullptr, reinterpret_cast<const uint8_t*>(longest.c_str()),
                         longest.size() + 1, &name, &size),
            255);
  kshim_free(name);
  name = nullptr;
  // 256 units: refused without a message.
  std::string too_long(256, 'n');
  EXPECT_EQ(utf8_to_ntfs(nullptr, reinterpret_cast<const uint8_t*>(too_long.c_str()),
                         too_long.size() + 1, &name, &size),
            -Q_ENAMETOOLONG);
  EXPECT_EQ(name, nullptr);
  EXPECT_TRUE(capture_->Messages("", "kext").empty());
  // Malformed UTF-8: refused with the error line.
  EXPECT_EQ(utf8_to_ntfs(nullptr, reinterpret_cast<const uint8_t*>("a\xC0\x80"), 4, &name, &size),
            -Q_EINVAL);
  EXPECT_EQ(name, nullptr);
  auto messages = capture_->Messages("", "kext");
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_NE(messages[0].find("NTFS-fs error (pid "), std::string::npos);
  EXPECT_NE(messages[0].find("): utf8_to_ntfs(): Failed to convert NUL terminated "
                             "UTF-8 input string 'a\xC0\x80' (size 4) to NTFS string (error 22, "
                             "res_size 0, ntfs_size 510)."),
            std::string::npos)
      << messages[0];
}

// Names come out as stored: composed stays composed, decomposed stays
// decomposed; only the private-use units go back to their characters.
TEST_F(NtfsNameConversionTest, NtfsToUtf8) {
  const std::u16string name = u"caf\u00E9\uF022";
  uint8_t* out = nullptr;
  size_t size = 0;
  ssize_t n = ntfs_to_utf8(nullptr, U(name), name.size() * 2, &out, &size);
  ASSERT_EQ(n, 6);
  EXPECT_EQ(size, 7u);
  EXPECT_STREQ(reinterpret_cast<char*>(out), "caf\xC3\xA9:");
  kshim_free(out);
  const std::u16string decomposed = u"cafe\u0301";
  out = nullptr;
  n = ntfs_to_utf8(nullptr, U(decomposed), decomposed.size() * 2, &out, &size);
  ASSERT_EQ(n, 6);
  EXPECT_STREQ(reinterpret_cast<char*>(out), "cafe\xCC\x81");
  kshim_free(out);

  uint8_t small[4];
  uint8_t* p = small;
  size_t small_size = sizeof small;
  EXPECT_EQ(ntfs_to_utf8(nullptr, U(name), name.size() * 2, &p, &small_size), -Q_ENAMETOOLONG);
  EXPECT_TRUE(capture_->Contains(
      "ntfs_to_utf8(): Failed to convert NTFS input string to NUL terminated UTF-8 string (error 63)."));

  // A lone surrogate stored on disk is refused, and nothing is handed out.
  const std::u16string bad = {u'a', 0xDC00};
  out = nullptr;
  EXPECT_EQ(ntfs_to_utf8(nullptr, U(bad), bad.size() * 2, &out, &size), -Q_EINVAL);
  EXPECT_EQ(out, nullptr);
}

}  // namespace
