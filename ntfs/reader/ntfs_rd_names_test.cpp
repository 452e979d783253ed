/*
 * Checks the name conversions in both directions and the name comparison, mostly through tables of
 * inputs with their expected results. Two helpers own the buffers, call the converter and hand
 * back its text with the error through a pointer; on an error the text is empty, so the tests look
 * at both. The conversions run with a null reader, while the comparison test builds a reader with
 * a small upcase table of its own. Separate tests cover the exact buffer and work-area limits,
 * null arguments and the way back from a shown name to its stored units.
 */
#include "ntfs/reader/ntfs_rd_names.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ntfs/reader/ntfs_reader.h"
#include "platform/errno/qerrno.h"

namespace {

using U16 = std::u16string;

// Selects the function that ToUtf8 calls: the one with the ASCII fast path, the full conversion or
// the decomposed form.
enum class Form { kListed, kFull, kDecomposed };

std::string ToUtf8(const U16& units, int* err, size_t buf_len = 4096, Form form = Form::kListed) {
  // Filled with 'Z' rather than zeros, so the NUL that ends the result has to come from the
  // converter. The vector has at least one element, while the converter is still given the buf_len
  // asked for.
  std::vector<char> buf(buf_len ? buf_len : 1, 'Z');
  const uint16_t* p = reinterpret_cast<const uint16_t*>(units.data());
  const auto n = static_cast<uint32_t>(units.size());
  switch (form) {
    case Form::kListed: *err = ntfs_rd_utf8(nullptr, p, n, buf.data(), buf_len); break;
    case Form::kFull: *err = ntfs_rd_utf8_full(nullptr, p, n, buf.data(), buf_len); break;
    case Form::kDecomposed: *err = ntfs_rd_utf8_decomposed(nullptr, p, n, buf.data(), buf_len); break;
  }
  return *err == 0 ? std::string(buf.data()) : std::string();
}

U16 ToUtf16(const std::string& s, int* err, uint32_t capacity = 255) {
  // One unit more than the converter is told about, so units[cap] below can be read even when the
  // name fills the whole capacity. The fill value there shows that the unit after the name was
  // left alone.
  std::vector<uint16_t> units(capacity + 1, 0xAAAA);
  uint32_t cap = capacity;
  *err = ntfs_rd_utf16(nullptr, s.c_str(), units.data(), &cap);
  if (*err != 0) return U16();
  EXPECT_EQ(units[cap], 0xAAAA) << "wrote past the units it reports";
  return U16(reinterpret_cast<const char16_t*>(units.data()), cap);
}

// Names are listed as stored (no normalisation); the decomposed form, for
// comparing names, decomposes and orders marks canonically.  "" in
// `decomposed`: the same as `out`.
TEST(NamesTest, NtfsToUtf8) {
  struct Case {
    const char* name;
    U16 in;
    int err;
    std::string out;
    std::string decomposed;
  };
  const Case cases[] = {
      {"ascii fast path", u"hello.txt", 0, "hello.txt", ""},
      {"slash shown as underscore", u"a/b", 0, "a_b", ""},
      {"slash in a non-ASCII name", u"\u00e9/x", 0, "\xc3\xa9_x", "e\xcc\x81_x"},
      {"private-use colon", u"a\uf022b", 0, "a:b", ""},
      {"plain colon unit", u"a:b", 0, "a:b", ""},
      {"all mapped characters", u"\uf020\uf021\uf022\uf023\uf024\uf025\uf026\uf027", 0, "\"*:<>?\\|", ""},
      {"control characters", u"\uf001x\uf01f", 0, "\x01x\x1f", ""},
      {"plain control units", u"ctl\u0001x\u001f", 0, "ctl\x01x\x1f", ""},
      {"trailing period", u"name\uf029", 0, "name.", ""},
      {"trailing space", u"name\uf028", 0, "name ", ""},
      {"space and period units anywhere", u"a\uf028b\uf029c", 0, "a b.c", ""},
      {"U+F000 and U+F02A are not mapped", u"\uf000\uf02a", 0, "\xef\x80\x80\xef\x80\xaa", ""},
      {"composed e acute kept composed", u"caf\u00e9", 0, "caf\xc3\xa9", "cafe\xcc\x81"},
      {"decomposed e acute kept decomposed", u"cafe\u0301", 0, "cafe\xcc\x81", ""},
      {"nested decomposition", u"\u1e09", 0, "\xe1\xb8\x89", "c\xcc\xa7\xcc\x81"},
      {"marks reordered by class", u"a\u0301\u0327", 0, "a\xcc\x81\xcc\xa7", "a\xcc\xa7\xcc\x81"},
      {"hangul with trailing consonant", u"\uac01", 0, "\xea\xb0\x81", "\xe1\x84\x80\xe1\x85\xa1\xe1\x86\xa8"},
      {"hangul without trailing consonant", u"\uac00", 0, "\xea\xb0\x80", "\xe1\x84\x80\xe1\x85\xa1"},
      {"compatibility ideograph kept", u"\uf900", 0, "\xef\xa4\x80", ""},
      {"U+2000..U+2FFF kept (ohm sign)", u"\u2126", 0, "\xe2\x84\xa6", ""},
      {"surrogate pair", u"\U0001F600", 0, "\xf0\x9f\x98\x80", ""},
      {"lone high surrogate at the end", U16(u"a") + char16_t(0xD83D), Q_EILSEQ, "", ""},
      {"high surrogate before a letter", U16(1, char16_t(0xD83D)) + u"a", Q_EILSEQ, "", ""},
      {"lone low surrogate", U16(1, char16_t(0xDE00)), Q_EILSEQ, "", ""},
      {"unit 0", U16(u"a") + char16_t(0) + u"b", Q_EILSEQ, "", ""},
      {"empty name", u"", 0, "", ""},
  };
  for (const Case& c : cases) {
    int err = -1;
    const std::string out = ToUtf8(c.in, &err);
    // The error is compared as well as the text, since an empty name and a refused one both give
    // "".
    EXPECT_EQ(err, c.err) << c.name;
    EXPECT_EQ(out, c.out) << c.name;
    // The full path agrees with the fast one.
    const std::string full = ToUtf8(c.in, &err, 4096, Form::kFull);
    EXPECT_EQ(err, c.err) << c.name;
    EXPECT_EQ(full, c.out) << c.name;
    const std::string decomposed = ToUtf8(c.in, &err, 4096, Form::kDecomposed);
    EXPECT_EQ(err, c.err) << c.name;
    EXPECT_EQ(decomposed, c.decomposed.empty() ? c.out : c.decomposed) << c.name;
  }
}

TEST(NamesTest, NtfsToUtf8Limits) {
  int err;
  // Exact buffer edges: the UTF-8 and its NUL must fit.
  EXPECT_EQ(ToUtf8(u"abc", &err, 4), "abc");
  EXPECT_EQ(err, 0);
  ToUtf8(u"abc", &err, 3);
  EXPECT_EQ(err, Q_ENAMETOOLONG) << "fast path refused, full path too long";
  // Two bytes and the NUL fill the 3 bytes exactly. The decomposed form below needs 4: "e", two
  // bytes for U+0301 and the NUL.
  EXPECT_EQ(ToUtf8(u"\u00e9", &err, 3), "\xc3\xa9");
  EXPECT_EQ(err, 0);
  ToUtf8(u"\u00e9", &err, 2);
  EXPECT_EQ(err, Q_ENAMETOOLONG);
  EXPECT_EQ(ToUtf8(u"\u00e9", &err, 4, Form::kDecomposed), "e\xcc\x81");
  EXPECT_EQ(err, 0);
  ToUtf8(u"\u00e9", &err, 3, Form::kDecomposed);
  EXPECT_EQ(err, Q_ENAMETOOLONG);
  // The longest NTFS name (255 units) of three-byte characters: 765 bytes.
  const U16 cjk255(255, u'\u4e2d');
  // 766 is 255 * 3 bytes and the NUL, the smallest buffer that holds this name.
  EXPECT_EQ(ToUtf8(cjk255, &err, 766).size(), 765u);
  EXPECT_EQ(err, 0);
  // Decomposed, 2048 code points fit the work area, 2049 do not.
  const U16 e1024(1024, u'\u00e9');
  // Each unit becomes "e" and U+0301, so 1024 units give exactly 2048 code points, of 1 + 2 bytes
  // per pair. The 8192-byte buffer has room to spare, so the refusal of one more "x" comes from
  // the work area and not from the buffer.
  EXPECT_EQ(ToUtf8(e1024, &err, 8192, Form::kDecomposed).size(), 3u * 1024);
  EXPECT_EQ(err, 0);
  ToUtf8(e1024 + u"x", &err, 8192, Form::kDecomposed);
  EXPECT_EQ(err, Q_ENAMETOOLONG);
  EXPECT_EQ(ToUtf8(e1024 + u"x", &err, 8192).size(), 2u * 1024 + 1) << "as stored, no work area";
  ToUtf8(U16(2049, u'a'), &err, 8192, Form::kDecomposed);
  EXPECT_EQ(err, Q_ENAMETOOLONG) << "2049 ASCII units leave the fast path";
  EXPECT_EQ(ToUtf8(U16(2048, u'a'), &err, 8192).size(), 2048u);
  // Bad arguments.
  char buf[8];
  const uint16_t u = 'a';
  EXPECT_EQ(ntfs_rd_utf8(nullptr, &u, 1, nullptr, 8), Q_EINVAL);
  EXPECT_EQ(ntfs_rd_utf8(nullptr, &u, 1, buf, 0), Q_EINVAL);
  EXPECT_EQ(ntfs_rd_utf8(nullptr, nullptr, 1, buf, 8), Q_EINVAL);
  // Null units are allowed when the count is 0; the result is then an empty string.
  EXPECT_EQ(ntfs_rd_utf8(nullptr, nullptr, 0, buf, 8), 0);
  EXPECT_STREQ(buf, "");
}

TEST(NamesTest, Utf8ToNtfs) {
  struct Case {
    const char* name;
    std::string in;
    int err;
    U16 out;
  };
  // "Composed twice" goes through c, cedilla and acute: c with the cedilla gives U+00E7, and that
  // with the acute gives U+1E09. In the blocked row both marks have class 230 and "e" has no
  // composite with U+030B, so the acute cannot pass it to reach the "e". U+0958 is one of
  // Unicode's composition exclusions: it decomposes to U+0915 U+093C and is not put together
  // again. U+0340 decomposes to the single U+0300, which then composes with "a".
  const Case cases[] = {
      {"plain", "file.txt", 0, u"file.txt"},
      {"colon to private use", "a:b", 0, u"a\uf022b"},
      {"every mapped character", "\"*:<>?\\|", 0, u"\uf020\uf021\uf022\uf023\uf024\uf025\uf026\uf027"},
      {"control character", "\x01x", 0, u"\uf001x"},
      {"trailing period", "name.", 0, u"name\uf029"},
      {"trailing space", "name ", 0, u"name\uf028"},
      {"inner period and space stay", "a. b", 0, u"a. b"},
      {"decomposed input composed", "e\xcc\x81", 0, u"\u00e9"},
      {"composed input stays composed", "\xc3\xa9", 0, u"\u00e9"},
      {"marks reordered, then composed twice", "c\xcc\x81\xcc\xa7", 0, u"\u1e09"},
      {"blocked composition", "e\xcc\x8b\xcc\x81", 0, u"e\u030b\u0301"},
      {"excluded composite stays decomposed", "\xe0\xa4\x95\xe0\xa4\xbc", 0, u"\u0915\u093c"},
      {"excluded composite input decomposed", "\xe0\xa5\x98", 0, u"\u0915\u093c"},
      {"singleton decomposed, then composed", "a\xcd\x80", 0, u"\u00e0"},
      {"U+2000..U+2FFF not decomposed (angstrom sign)", "\xe2\x84\xab", 0, u"\u212b"},
      {"hangul L V T", "\xe1\x84\x80\xe1\x85\xa1\xe1\x86\xa8", 0, u"\uac01"},
      {"hangul LV + T", "\xea\xb0\x80\xe1\x86\xa8", 0, u"\uac01"},
      {"hangul L V", "\xe1\x84\x80\xe1\x85\xa1", 0, u"\uac00"},
      {"supplementary plane", "\xf0\x9f\x98\x80", 0, u"\U0001F600"},
      {"empty", "", 0, u""},
      {"C0 lead byte", "a\xc0\x80", Q_EILSEQ, u""},
      {"C1 lead byte", "\xc1\xbf", Q_EILSEQ, u""},
      {"F5 lead byte", "\xf5\x80\x80\x80", Q_EILSEQ, u""},
      {"FF", "\xff", Q_EILSEQ, u""},
      {"lone continuation byte", "\x80", Q_EILSEQ, u""},
      {"overlong three-byte", "\xe0\x80\xaf", Q_EILSEQ, u""},
      {"overlong four-byte", "\xf0\x80\x80\xaf", Q_EILSEQ, u""},
      {"encoded surrogate", "\xed\xa0\x80", Q_EILSEQ, u""},
      {"above U+10FFFF", "\xf4\x90\x80\x80", Q_EILSEQ, u""},
      {"bad continuation", "\xe2\x28\xa1", Q_EILSEQ, u""},
      {"truncated sequence", "ab\xc3", Q_EILSEQ, u""},
  };
  for (const Case& c : cases) {
    int err = -1;
    const U16 out = ToUtf16(c.in, &err);
    EXPECT_EQ(err, c.err) << c.name;
    EXPECT_EQ(out, c.out) << c.name;
  }
}

TEST(NamesTest, Utf8ToNtfsLimits) {
  int err;
  EXPECT_EQ(ToUtf16("abc", &err, 3), u"abc");
  EXPECT_EQ(err, 0);
  ToUtf16("abc", &err, 2);
  EXPECT_EQ(err, Q_ENAMETOOLONG);
  ToUtf16("\xf0\x9f\x98\x80", &err, 1);
  EXPECT_EQ(err, Q_ENAMETOOLONG) << "a surrogate pair needs two units";
  // A capacity of 4000 would hold all 2049 units, so only the work area can refuse this name. The
  // next case is the reverse: 256 code points fit the work area but exceed the capacity of 255.
  ToUtf16(std::string(2049, 'a'), &err, 4000);
  EXPECT_EQ(err, Q_ENAMETOOLONG) << "work area of 2048 code points";
  ToUtf16(std::string(256, 'a'), &err, 255);
  EXPECT_EQ(err, Q_ENAMETOOLONG);
  uint16_t units[4];
  uint32_t cap = 4;
  // One pointer is null in each call and the others are valid, so each check is tested by itself.
  EXPECT_EQ(ntfs_rd_utf16(nullptr, nullptr, units, &cap), Q_EINVAL);
  EXPECT_EQ(ntfs_rd_utf16(nullptr, "a", nullptr, &cap), Q_EINVAL);
  EXPECT_EQ(ntfs_rd_utf16(nullptr, "a", units, nullptr), Q_EINVAL);
}

// What is shown can be looked up again: the shown name converts back to the
// stored units.
TEST(NamesTest, ShownNamesRoundTrip) {
  // These names are stored in the form a lookup produces: composed, with forbidden characters as
  // private-use units and U+F028 or U+F029 only at the end. A name stored as "e" and U+0301 would
  // come back as U+00E9, and a plain ":" unit as U+F022, so neither belongs in this list.
  const U16 stored[] = {u"a\uf022b", u"name\uf029", u"caf\u00e9", u"\uac01", u"\U0001F600.txt", u"x\uf028"};
  for (const U16& s : stored) {
    int err;
    const std::string shown = ToUtf8(s, &err);
    ASSERT_EQ(err, 0);
    EXPECT_EQ(ToUtf16(shown, &err), s);
    EXPECT_EQ(err, 0);
  }
}

TEST(NamesTest, Comparison) {
  // An upcase table of 128 entries: ASCII letters upcase, the rest as they are.
  std::vector<uint16_t> up(128);
  for (uint16_t i = 0; i < 128; i++) up[i] = (i >= 'a' && i <= 'z') ? static_cast<uint16_t>(i - 32) : i;
  // The reader only points at the table, so `up` has to live as long as the comparisons run.
  ntfs_reader r{};
  r.upcase = up.data();
  r.upcase_len = 128;
  // "B" against "a" shows the effect of `exact`: upcased it is 66 against 65, giving 1, and exact
  // it is 66 against 97, giving -1. U+FFFF must count as 65535; taken as a signed unit it would
  // sort before "a". U+00E9 and U+00C9 lie beyond the table's 128 entries, so they are compared as
  // they are even without `exact`.
  struct Case {
    U16 a, b;
    int exact, want;
  } const cases[] = {
      {u"abc", u"ABC", 0, 0},       {u"abc", u"ABC", 1, 1},     {u"ab", u"abc", 0, -1},
      {u"abd", u"abc", 0, 1},       {u"a", u"\uffff", 0, -1},   {u"\u00e9", u"\u00c9", 0, 1},
      {u"", u"", 0, 0},             {u"B", u"a", 0, 1},         {u"B", u"a", 1, -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ntfs_rd_name_compare(&r, reinterpret_cast<const uint16_t*>(c.a.data()), static_cast<uint32_t>(c.a.size()),
                                reinterpret_cast<const uint16_t*>(c.b.data()), static_cast<uint32_t>(c.b.size()),
                                c.exact),
              c.want);
  }
  const U16 quota = u"$QUOTA";
  EXPECT_TRUE(ntfs_rd_name_equals_ascii(&r, reinterpret_cast<const uint16_t*>(quota.data()), 6, "$Quota"));
  // Only "$QUOT" is passed here; its units all match, but 5 is not the length of the ASCII name.
  EXPECT_FALSE(ntfs_rd_name_equals_ascii(&r, reinterpret_cast<const uint16_t*>(quota.data()), 5, "$Quota"));
  // Both names are 256 times "a", so the length limit alone makes the result false.
  const U16 long_name(256, u'a');
  EXPECT_FALSE(ntfs_rd_name_equals_ascii(&r, reinterpret_cast<const uint16_t*>(long_name.data()), 256,
                                      std::string(256, 'a').c_str()));
}

}  // namespace
