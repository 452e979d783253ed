#include "ntfs/reader/ntfs_rd_xpress.h"

#include <gtest/gtest.h>

#include "ntfs/reader/ntfs_rd_test_codec.h"
#include "platform/errno/qerrno.h"

namespace qm::ntfs_rd::test {
namespace {

TEST(XpressTest, RoundTrips) {
  Bytes long_run(16384, 'r');  // lengths past 15 + 255: the 16-bit escape
  Bytes mid_run(302, 'm');  // one extra length byte
  mid_run[300] = 'x';
  mid_run[301] = 'y';
  Bytes two_symbols;
  for (int i = 0; i < 4096; i++) two_symbols.push_back(i % 3 ? 'a' : 'b');
  struct {
    const char* name;
    Bytes data;
  } const cases[] = {
      {"4 KiB chunk", SampleData(4096, 11)},
      {"8 KiB chunk", SampleData(8192, 12)},
      {"16 KiB chunk", SampleData(16384, 13)},
      {"short last chunk", SampleData(1000, 14)},
      {"long run", long_run},
      {"run with one extra length byte", mid_run},
      {"two symbols", two_symbols},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes in = XpressCompress(c.data);
    Bytes out(c.data.size(), 0xEE);
    ASSERT_EQ(ntfs_rd_xpress_decode(in.data(), in.size(), out.data(), out.size()), 0);
    EXPECT_EQ(out, c.data);
  }
}

TEST(XpressTest, MalformedInputsAreRefused) {
  const Bytes data = SampleData(4096, 21);
  const Bytes good = XpressCompress(data);
  Bytes out(data.size());

  // Fewer than 256 + 4 bytes.
  EXPECT_EQ(ntfs_rd_xpress_decode(good.data(), 255, out.data(), out.size()), Q_EIO);
  EXPECT_EQ(ntfs_rd_xpress_decode(good.data(), 259, out.data(), out.size()), Q_EIO);
  // All code lengths 0 (an empty code), an over-full code, an incomplete one.
  Bytes zero(300, 0);
  EXPECT_EQ(ntfs_rd_xpress_decode(zero.data(), zero.size(), out.data(), out.size()), Q_EIO);
  Bytes full(300, 0);
  full[0] = 0x11;  // symbols 0 and 1 of length 1
  full[1] = 0x01;  // and symbol 2 of length 1: over-full
  EXPECT_EQ(ntfs_rd_xpress_decode(full.data(), full.size(), out.data(), out.size()), Q_EIO);
  Bytes incomplete(300, 0);
  incomplete[0] = 0x21;  // lengths 1 and 2: incomplete
  EXPECT_EQ(ntfs_rd_xpress_decode(incomplete.data(), incomplete.size(), out.data(), out.size()), Q_EIO);
  // Input that ends too early: the bits needed are not there.
  EXPECT_EQ(ntfs_rd_xpress_decode(good.data(), good.size() / 2, out.data(), out.size()), Q_EIO);
  // Asking for more output than the stream holds needs bits past the end.
  Bytes more(data.size() + 4096);
  EXPECT_EQ(ntfs_rd_xpress_decode(good.data(), good.size(), more.data(), more.size()), Q_EIO);
}

// A two-symbol code (symbols 0x41 and 256+ (b << 4)) lets hand-made streams
// place a match exactly.
Bytes TwoSymbolStream(unsigned match_symbol, const Bytes& bit_words, const Bytes& tail = {}) {
  Bytes in(256, 0);
  in[0x41 / 2] |= static_cast<uint8_t>(1u << ((0x41 & 1) * 4));
  in[match_symbol / 2] |= static_cast<uint8_t>(1u << ((match_symbol & 1) * 4));
  in.insert(in.end(), bit_words.begin(), bit_words.end());
  in.insert(in.end(), tail.begin(), tail.end());
  return in;
}

TEST(XpressTest, MatchesOutsideTheChunkAreRefused) {
  // Canonical code: 0x41 -> 0, the match symbol -> 1.  Bits (MSB first):
  // literal 'A' (0), then the match (1), then its distance bits.
  Bytes out(16);
  // Match symbol 256 + (1 << 4): length 3, distance 2 + 1 bit.  After one
  // byte, a distance of 2 or 3 reaches before the chunk.
  Bytes before = TwoSymbolStream(256 + 16, {0x00, 0x40, 0x00, 0x00});  // bits 0 1 0 ...
  EXPECT_EQ(ntfs_rd_xpress_decode(before.data(), before.size(), out.data(), out.size()), Q_EIO);
  // Match symbol 256 + 15 + (0 << 4): length header 15 with an extra byte
  // 255 and a 16-bit length of 20 -> 23 bytes, past a 16-byte chunk.
  Bytes past = TwoSymbolStream(256 + 15, {0x00, 0x40, 0x00, 0x00}, {0xFF, 20, 0});
  EXPECT_EQ(ntfs_rd_xpress_decode(past.data(), past.size(), out.data(), out.size()), Q_EIO);
  // The 16-bit escape must be at least 15.
  Bytes small = TwoSymbolStream(256 + 15, {0x00, 0x40, 0x00, 0x00}, {0xFF, 14, 0});
  Bytes out40(40);
  EXPECT_EQ(ntfs_rd_xpress_decode(small.data(), small.size(), out40.data(), out40.size()), Q_EIO);
  // The same stream with a length of 20 fits in 40 bytes... after one 'A',
  // 23 copies of distance 1 and then literals 'A'.
  Bytes fits = TwoSymbolStream(256 + 15, {0x00, 0x40, 0x00, 0x00}, {0xFF, 20, 0});
  ASSERT_EQ(ntfs_rd_xpress_decode(fits.data(), fits.size(), out40.data(), out40.size()), 0);
  EXPECT_EQ(out40, Bytes(40, 'A'));
}

}  // namespace
}  // namespace qm::ntfs_rd::test
