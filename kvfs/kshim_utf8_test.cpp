// Name conversion: SFM mapping, slashes, decomposition and composition,
// strict UTF-8 and UTF-16, buffer limits; and the kernel printf.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kvfs/kpi/utfconv.h"
#include "kvfs/kshim_test_support.h"

namespace {

using kshim_test::KshimTest;

// UTF-8 -> UTF-16 units; rc out.
std::u16string Decode(const std::string& utf8, int flags, int* rc, uint16_t altslash = 0,
                      size_t buflen = 1024) {
  // buflen and len both count bytes while the vector holds 16-bit units, hence the halving: a
  // limit of 510 gives 255 units plus one spare. The spare unit keeps data() a usable pointer when
  // a small limit is asked for.
  std::vector<uint16_t> out(buflen / 2 + 1);
  size_t len = 0;
  *rc = utf8_decodestr(reinterpret_cast<const uint8_t*>(utf8.data()), utf8.size(), out.data(), &len,
                       buflen, altslash, flags);
  // len starts at 0, so a call that fails before writing a length yields an empty string rather
  // than stray units.
  return std::u16string(out.begin(), out.begin() + static_cast<ptrdiff_t>(len / 2));
}

// UTF-16 units -> UTF-8; rc out.
std::string Encode(const std::u16string& units, int flags, int* rc, uint16_t altslash = 0,
                   size_t buflen = 1024) {
  // The extra byte gives the vector storage even when buflen is 0, and the 0xAA fill differs from
  // the NUL terminator the encoder writes.
  std::vector<uint8_t> out(buflen + 1, 0xAA);
  // 99 matches no expected length in these tests. If the encoder returned without setting the
  // length, the result would be 99 bytes long and the comparison would fail, yet still stay inside
  // the default buffer.
  size_t len = 99;
  *rc = utf8_encodestr(reinterpret_cast<const uint16_t*>(units.data()), units.size() * 2, out.data(),
                       &len, buflen, altslash, flags);
  return std::string(out.begin(), out.begin() + static_cast<ptrdiff_t>(len));
}

// Both flags act in one decode: characters such as '?' or a final full stop turn into private-use
// units (U+F025, U+F029), and base letters are joined with the marks that follow them.
constexpr int kNtfsIn = UTF_PRECOMPOSED | UTF_SFM_CONVERSIONS;   // as the driver decodes
constexpr int kNtfsOut = UTF_DECOMPOSED | UTF_SFM_CONVERSIONS;   // as the driver encodes

// Hangul shows the arithmetic: U+D55C is 10588 past U+AC00, which is 18 * 588 + 0 * 28 + 4, so it
// splits into U+1112, U+1161 and U+11AB. For the reordered marks, U+0323 has a lower combining
// class than U+0302 and comes first; composing then goes through U+1EA1 to U+1EAD.
TEST(Utf8Decode, Table) {
  struct Case {
    const char* name;
    // A std::string and not a C string, because the last case carries a NUL inside its five bytes.
    // The full length reaches the decoder, so stopping after "ab" is the decoder's own doing.
    std::string in;
    int flags;
    // The character that stands for a slash on the UTF-8 side: with ':' the input "a:b" decodes to
    // "a/b". Zero means no alternate is in use.
    uint16_t altslash;
    std::u16string want;
  } cases[] = {
      {"plain", "abc", 0, 0, u"abc"},
      {"alternate slash", "a:b", 0, ':', u"a/b"},
      {"SFM trailing full stop", "x.", kNtfsIn, 0, u"x\uF029"},
      {"SFM leading full stop kept", ".x", kNtfsIn, 0, u".x"},
      {"SFM trailing space", "x ", kNtfsIn, 0, u"x\uF028"},
      {"SFM inner space kept", "a b", kNtfsIn, 0, u"a b"},
      {"SFM question mark", "a?b", kNtfsIn, 0, u"a\uF025b"},
      {"SFM all eight", "\"*:<>?\\|", kNtfsIn, 0,
       u"\uF020\uF021\uF022\uF023\uF024\uF025\uF026\uF027"},
      {"SFM controls", "\x01x\x1f", kNtfsIn, 0, u"\uF001x\uF01F"},
      {"no SFM without the flag", "a?.", UTF_PRECOMPOSED, 0, u"a?."},
      {"precompose e + acute", "e\xCC\x81", UTF_PRECOMPOSED, 0, u"\u00E9"},
      {"decompose e-acute", "\xC3\xA9", UTF_DECOMPOSED, 0, u"e\u0301"},
      {"unnormalized kept", "e\xCC\x81", 0, 0, u"e\u0301"},
      {"marks reordered", "a\xCC\x82\xCC\xA3", UTF_DECOMPOSED, 0, u"a\u0323\u0302"},
      {"two-step composition", "a\xCC\x82\xCC\xA3", UTF_PRECOMPOSED, 0, u"\u1EAD"},
      {"blocked by same class", "a\xCC\x81\xCC\x81", UTF_PRECOMPOSED, 0, u"\u00E1\u0301"},
      {"hangul decomposed", "\xED\x95\x9C", UTF_DECOMPOSED, 0, u"\u1112\u1161\u11AB"},
      {"hangul composed", "\xE1\x84\x92\xE1\x85\xA1\xE1\x86\xAB", UTF_PRECOMPOSED, 0, u"\uD55C"},
      {"hangul LV only", "\xE1\x84\x80\xE1\x85\xA1", UTF_PRECOMPOSED, 0, u"\uAC00"},
      {"ohm sign kept (U+2000-U+2FFF)", "\xE2\x84\xA6", UTF_DECOMPOSED, 0, u"\u2126"},
      {"compatibility ideograph kept", "\xEF\xA4\x80", UTF_PRECOMPOSED, 0, u"\uF900"},
      {"composition exclusion", "\xE0\xA5\x98", UTF_PRECOMPOSED, 0, u"\u0915\u093C"},
      {"supplementary plane", "\xF0\x9F\x98\x80", kNtfsIn, 0, u"\U0001F600"},
      {"stops at NUL", std::string("ab\0cd", 5), 0, 0, u"ab"},
  };
  for (const Case& c : cases) {
    int rc;
    EXPECT_EQ(Decode(c.in, c.flags, &rc, c.altslash), c.want) << c.name;
    EXPECT_EQ(rc, 0) << c.name;
  }
}

TEST(Utf8Decode, MalformedInputIsRefused) {
  // The values behind the refusals: C1 BF would be 0x7F, which fits one byte; ED A0 80 would be
  // U+D800, half of a surrogate pair; F4 90 80 80 would be U+110000, one past the last code point.
  const char* bad[] = {
      "\xC0\x80",          // overlong NUL
      "\xC1\xBF",          // overlong
      "\xE0\x80\x80",      // overlong three-byte
      "\xF0\x80\x80\x80",  // overlong four-byte
      "\xED\xA0\x80",      // surrogate
      "\xF4\x90\x80\x80",  // above U+10FFFF
      "\xF5\x80\x80\x80",  // bad lead
      "\xFF",              // bad lead
      "\x80",              // lone continuation
      "\xE2\x82",          // truncated
      "\xC3\x28",          // bad continuation
  };
  for (const char* b : bad) {
    int rc;
    // The valid "ok" in front makes the decoder meet the bad sequence after it has already
    // produced output. No entry contains a zero byte, so appending it as a C string keeps it
    // whole, and the exact length leaves the truncated case with nothing after it.
    Decode(std::string("ok") + b, kNtfsIn, &rc);
    EXPECT_EQ(rc, Q_EINVAL) << testing::PrintToString(std::string(b));
  }
}

TEST(Utf8Decode, ArgumentsAndLimits) {
  // Four units are 8 bytes, the limit passed to the calls below that should fail for one bad
  // argument alone.
  uint16_t out[4];
  size_t len;
  const uint8_t* in = reinterpret_cast<const uint8_t*>("ab");
  EXPECT_EQ(utf8_decodestr(in, 2, out, nullptr, 8, 0, 0), Q_EINVAL);
  EXPECT_EQ(utf8_decodestr(nullptr, 2, out, &len, 8, 0, 0), Q_EINVAL);
  EXPECT_EQ(utf8_decodestr(in, 2, nullptr, &len, 8, 0, 0), Q_EINVAL);
  // The two normalization flags ask for opposite forms, so giving both is an error and neither one
  // wins.
  EXPECT_EQ(utf8_decodestr(in, 2, out, &len, 8, 0, UTF_DECOMPOSED | UTF_PRECOMPOSED), Q_EINVAL);
  // With both lengths zero, null input and output pointers are accepted, and the length is still
  // written.
  EXPECT_EQ(utf8_decodestr(nullptr, 0, nullptr, &len, 0, 0, 0), 0);
  EXPECT_EQ(len, 0u);

  // 255 units fit an NTFS name buffer of 510 bytes; 256 do not.
  int rc;
  // 255 * 2 is exactly 510, so the decoder sets no room aside for a terminator.
  EXPECT_EQ(Decode(std::string(255, 'n'), kNtfsIn, &rc, 0, 510).size(), 255u);
  EXPECT_EQ(rc, 0);
  Decode(std::string(256, 'n'), kNtfsIn, &rc, 0, 510);
  EXPECT_EQ(rc, Q_ENAMETOOLONG);
  // A surrogate pair needs both units' room.
  Decode("a\xF0\x9F\x98\x80", 0, &rc, 0, 4);
  // The 'a' uses two of the four bytes, leaving two for a pair that needs four.
  EXPECT_EQ(rc, Q_ENAMETOOLONG);
}

TEST(Utf8Decode, ReverseEndian) {
  int rc;
  std::u16string out = Decode("A\xC3\xA9", UTF_REVERSE_ENDIAN | UTF_PRECOMPOSED, &rc);
  EXPECT_EQ(rc, 0);
  // Swapping applies to the finished units: U+0041 becomes 0x4100, and the composed U+00E9 becomes
  // 0xE900.
  EXPECT_EQ(out, (std::u16string{0x4100, 0xE900}));
}

// Encoding undoes the SFM mapping wherever the unit stands, while decoding maps a space or full
// stop only at the end of a name. The slash cases show that a '/' inside a name never reaches the
// UTF-8 side as a slash.
TEST(Utf8Encode, Table) {
  struct Case {
    const char* name;
    std::u16string in;
    int flags;
    uint16_t altslash;
    std::string want;
  } cases[] = {
      {"slash becomes underscore", u"a/b", 0, 0, "a_b"},
      {"slash becomes the alternate", u"a/b", 0, ':', "a:b"},
      {"SFM colon", u"\uF022", kNtfsOut, 0, ":"},
      {"no SFM without the flag", u"\uF022", UTF_DECOMPOSED, 0, "\xEF\x80\xA2"},
      {"SFM space and full stop anywhere", u"\uF028x\uF029", kNtfsOut, 0, " x."},
      {"SFM controls", u"\uF001\uF01F", kNtfsOut, 0, "\x01\x1f"},
      {"SFM backslash", u"\uF026", kNtfsOut, 0, "\\"},
      {"decomposed output", u"\u00E9t\u00E9", kNtfsOut, 0, "e\xCC\x81te\xCC\x81"},
      {"precomposed kept without the flag", u"\u00E9", 0, 0, "\xC3\xA9"},
      {"hangul", u"\uD55C", UTF_DECOMPOSED, 0, "\xE1\x84\x92\xE1\x85\xA1\xE1\x86\xAB"},
      {"surrogate pair", u"\U0001F600", 0, 0, "\xF0\x9F\x98\x80"},
      {"two-byte and three-byte", u"\u00DF\u20AC", 0, 0, "\xC3\x9F\xE2\x82\xAC"},
  };
  for (const Case& c : cases) {
    int rc;
    EXPECT_EQ(Encode(c.in, c.flags, &rc, c.altslash), c.want) << c.name;
    EXPECT_EQ(rc, 0) << c.name;
    // The length function has to apply the same mapping and decomposition as the encoder and leave
    // out the NUL. For three units U+00E9, 't', U+00E9 with decomposition, both must arrive at 3 +
    // 1 + 3 = 7 bytes.
    EXPECT_EQ(utf8_encodelen(reinterpret_cast<const uint16_t*>(c.in.data()), c.in.size() * 2,
                             c.altslash, c.flags),
              c.want.size())
        << c.name;
  }
}

TEST(Utf8Encode, MalformedUtf16IsRefused) {
  struct {
    const char* name;
    std::u16string in;
    // What the encoder had written before the bad unit; it reports that length even when it fails.
    std::string prefix;
  } cases[] = {
      {"lone low surrogate", u"a\xDC00", "a"},
      {"high surrogate at the end", u"ab\xD800", "ab"},
      {"high surrogate before a non-surrogate", u"\xD800x", ""},
  };
  for (auto& c : cases) {
    int rc;
    EXPECT_EQ(Encode(c.in, 0, &rc), c.prefix) << c.name;
    EXPECT_EQ(rc, Q_EINVAL) << c.name;
  }
  uint8_t out[8];
  size_t len;
  const uint16_t two[] = {'a', 'b'};
  // Three bytes cannot be a whole number of 16-bit units.
  EXPECT_EQ(utf8_encodestr(two, 3, out, &len, 8, 0, 0), Q_EINVAL);  // odd byte length
  EXPECT_EQ(utf8_encodestr(two, 4, out, nullptr, 8, 0, 0), Q_EINVAL);
  EXPECT_EQ(utf8_encodestr(two, 4, nullptr, &len, 8, 0, 0), Q_EINVAL);
  EXPECT_EQ(utf8_encodestr(nullptr, 2, out, &len, 8, 0, 0), Q_EINVAL);
}

TEST(Utf8Encode, BufferLimits) {
  std::vector<uint8_t> out(8, 0xAA);
  size_t len;
  const std::u16string abc = u"abc";
  auto in = reinterpret_cast<const uint16_t*>(abc.data());
  // Three bytes with a NUL wanted: two characters and the NUL, then 63.
  EXPECT_EQ(utf8_encodestr(in, 6, out.data(), &len, 3, 0, 0), Q_ENAMETOOLONG);
  // The reported length leaves out the NUL, although the NUL takes the third byte.
  EXPECT_EQ(len, 2u);
  EXPECT_EQ(std::string(out.begin(), out.begin() + 3), std::string("ab\0", 3));
  // The byte just past the limit still has its fill value, so nothing was written beyond buflen.
  EXPECT_EQ(out[3], 0xAA);
  // Without the NUL the same three bytes hold the name exactly.
  EXPECT_EQ(utf8_encodestr(in, 6, out.data(), &len, 3, 0, UTF_NO_NULL_TERM), 0);
  EXPECT_EQ(len, 3u);
  // A character never splits: a two-byte one that does not fit ends it.
  const std::u16string sharp = u"a\u00DF";
  EXPECT_EQ(utf8_encodestr(reinterpret_cast<const uint16_t*>(sharp.data()), 4, out.data(), &len, 3,
                           0, 0),
            Q_ENAMETOOLONG);
  // 'a' takes one byte, U+00DF two and the NUL one, four in all against a limit of three. The
  // encoder therefore stops after 'a'.
  EXPECT_EQ(len, 1u);
  // No room for the NUL at all.
  EXPECT_EQ(utf8_encodestr(in, 6, nullptr, &len, 0, 0, 0), Q_ENAMETOOLONG);
  // An empty name still needs one byte, for its NUL.
  EXPECT_EQ(utf8_encodestr(in, 0, out.data(), &len, 1, 0, 0), 0);
  EXPECT_EQ(out[0], 0);
}

TEST(Utf8Encode, ReverseEndianRoundTrip) {
  // U+1F600 is the pair D83D DE00, stored here as 3DD8 00DE. The encoder must swap each unit
  // before it looks for surrogates, or it would not recognise the pair.
  const std::u16string swapped = {0x4100, 0xE900, 0x3DD8, 0x00DE};  // "Aé" U+1F600
  int rc;
  std::string utf8 = Encode(swapped, UTF_REVERSE_ENDIAN, &rc);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(utf8, "A\xC3\xA9\xF0\x9F\x98\x80");
  EXPECT_EQ(Decode(utf8, UTF_REVERSE_ENDIAN, &rc), swapped);
}

// NTFS names survive the driver's two directions: out decomposed with SFM,
// back in precomposed with SFM.
TEST(Utf8RoundTrip, NtfsNamesComeBackUnchanged) {
  // These names are already composed, and U+F028 and U+F029 appear only at the end. Placed in the
  // middle, U+F028 would encode to a plain space and come back as one, since decoding leaves inner
  // spaces alone.
  const std::u16string names[] = {
      u"caf\u00E9.txt",    u"\uF022colon\uF025", u"trail\uF029", u"space\uF028",
      u"\uD55C\uAE00",     u"\u1EAD",            u"\U0001F600",  u"\uF001ctl",
  };
  for (const auto& name : names) {
    int rc;
    std::string utf8 = Encode(name, kNtfsOut, &rc);
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(Decode(utf8, kNtfsIn, &rc), name);
    EXPECT_EQ(rc, 0);
  }
}

class KernelPrintfTest : public KshimTest {};

TEST_F(KernelPrintfTest, GoesToTheKextCategory) {
  // The count of 24 includes the newline, which the captured message below no longer has.
  EXPECT_EQ(kshim_printf("kvfs: K12 -D: %s (rc %d)\n", "ok", 0), 24);
  auto messages = capture_->Messages("com.marrowbylabs.quillmere.ntfsmodule", "kext");
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0], "kvfs: K12 -D: ok (rc 0)");
  // Long text is cut to 1023 characters; the length is what formatting reported.
  std::string longer(2000, 'x');
  EXPECT_EQ(kshim_printf("%s", longer.c_str()), 2000);
  messages = capture_->Messages("", "kext");
  // The capture still holds the first message, so the long one is at index 1.
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[1], std::string(1023, 'x'));
}

}  // namespace
