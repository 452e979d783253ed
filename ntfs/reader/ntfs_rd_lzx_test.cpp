#include "ntfs/reader/ntfs_rd_lzx.h"

#include <gtest/gtest.h>

#include "ntfs/reader/ntfs_rd_test_codec.h"
#include "platform/errno/qerrno.h"

namespace qm::ntfs_rd::test {
namespace {

Bytes Encode(const Bytes& plain, const std::vector<LzxBlockPlan>& blocks, bool zero_runs = true) {
  Bytes t = plain;
  LzxDoE8(t);
  LzxEncoder enc;
  return enc.Encode(t, blocks, zero_runs);
}

TEST(LzxTest, RoundTrips) {
  const Bytes a = SampleData(32768, 31);
  const Bytes b = SampleData(20000, 32);
  const Bytes odd = SampleData(777, 33);
  struct {
    const char* name;
    Bytes data;
    std::vector<LzxBlockPlan> blocks;
    bool zero_runs;
  } const cases[] = {
      {"one verbatim block of the default size", a, {{1, 32768}}, true},
      {"one aligned-offset block", a, {{2, 32768}}, true},
      {"uncompressed block", odd, {{3, 777}}, true},
      {"verbatim, uncompressed (odd size, padded), aligned", b, {{1, 5000}, {3, 4999}, {2, 10001}}, true},
      {"deltas only, no zero runs", b, {{1, 12000}, {1, 8000}}, false},
      {"short last chunk", odd, {{1, 777}}, true},
      {"ten bytes: no E8 translation", Bytes{0xE8, 1, 0, 0, 0, 0xE8, 2, 0, 0, 0}, {{1, 10}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes in = Encode(c.data, c.blocks, c.zero_runs);
    Bytes out(c.data.size(), 0xEE);
    ASSERT_EQ(ntfs_rd_lzx_decode(in.data(), in.size(), out.data(), out.size()), 0);
    EXPECT_EQ(out, c.data);
  }
}

// Every chunk starts from R0 = R1 = R2 = 1 and zero remembered lengths: the
// same chunk decodes the same whether or not another chunk came before.
TEST(LzxTest, ChunksAreIndependent) {
  const Bytes first = SampleData(32768, 41);
  const Bytes second = SampleData(32768, 42);
  const Bytes in1 = Encode(first, {{1, 32768}});
  const Bytes in2 = Encode(second, {{2, 32768}});
  Bytes out(32768);
  ASSERT_EQ(ntfs_rd_lzx_decode(in1.data(), in1.size(), out.data(), out.size()), 0);
  ASSERT_EQ(ntfs_rd_lzx_decode(in2.data(), in2.size(), out.data(), out.size()), 0);
  EXPECT_EQ(out, second);
  // A stream starting with a repeated-offset match of R0 = 1 after one byte.
  Bytes run(100, 'q');
  const Bytes in3 = Encode(run, {{1, 100}});
  Bytes out3(100);
  ASSERT_EQ(ntfs_rd_lzx_decode(in3.data(), in3.size(), out3.data(), out3.size()), 0);
  EXPECT_EQ(out3, run);
}

TEST(LzxTest, E8TranslationIsUndone) {
  struct {
    uint32_t pos;
    int32_t stored;
    int32_t want;
  } const cases[] = {
      {0, 100, 100},                  // v >= 0: v - i
      {20, 100, 80},
      {20, -20, 11999980},            // -i <= v < 0: v + 12000000
      {20, -21, -21},                 // below -i: unchanged
      {20, 12000000, 12000000},       // not below the translation size: unchanged
      {20, 11999999, 11999979},
  };
  for (const auto& c : cases) {
    Bytes b(64, 0);
    b[c.pos] = 0xE8;
    std::memcpy(&b[c.pos + 1], &c.stored, 4);
    ntfs_rd_lzx_undo_e8(b.data(), b.size());
    int32_t got;
    std::memcpy(&got, &b[c.pos + 1], 4);
    EXPECT_EQ(got, c.want) << c.pos << " " << c.stored;
  }
  // An E8 within the last 10 bytes is left alone; the four bytes after a
  // translated E8 are passed over (an E8 among them is data).
  Bytes b(32, 0);
  b[22] = 0xE8;
  b[1] = 0xE8;
  b[0] = 0xE8;
  const Bytes before = b;
  ntfs_rd_lzx_undo_e8(b.data(), b.size());
  EXPECT_EQ(b[22], 0xE8);
  EXPECT_EQ(Bytes(b.begin() + 6, b.end()), Bytes(before.begin() + 6, before.end()));
  EXPECT_EQ(b[1], 0xE8) << "inside the value after the first E8";
}

TEST(LzxTest, MalformedInputsAreRefused) {
  const Bytes data = SampleData(8000, 51);
  const Bytes good = Encode(data, {{1, 8000}});
  Bytes out(8000);
  auto header = [](unsigned type, uint32_t size) {
    BitWriter w;
    w.Bits(type, 3);
    w.Bits(0, 1);
    w.Bits(size, 16);
    return w;
  };
  struct Case {
    const char* name;
    Bytes in;
    size_t out_len;
  };
  BitWriter t0 = header(0, 100);
  BitWriter t4 = header(4, 100);
  BitWriter zero = header(1, 0);
  BitWriter big = header(1, 9000);
  BitWriter unc = header(3, 100);  // no room for R0..R2 and the data
  // A pretree whose run of zeros passes the end of the tree: all 20 pretree
  // lengths 5 except... simpler: pretree with only symbol 18 (length 1), then
  // 18 + 31 -> 51 zeros, six times, passing 256.
  BitWriter run = header(1, 100);
  for (unsigned k = 0; k < 20; k++) run.Bits(k == 18 ? 1 : 0, 4);
  for (int k = 0; k < 6; k++) {
    run.Bits(0, 1);
    run.Bits(31, 5);
  }
  // Over-subscribed pretree: three symbols of length 1.
  BitWriter over = header(1, 100);
  for (unsigned k = 0; k < 20; k++) over.Bits(k < 3 ? 1 : 0, 4);
  const Case cases[] = {
      {"block type 0", t0.Finish(), 8000},
      {"block type 4", t4.Finish(), 8000},
      {"block size 0", zero.Finish(), 8000},
      {"block past the chunk", big.Finish(), 8000},
      {"uncompressed block cut short", unc.Finish(), 8000},
      {"length run past the tree", run.Finish(), 8000},
      {"over-subscribed pretree", over.Finish(), 8000},
      {"input ends early", Bytes(good.begin(), good.begin() + static_cast<long>(good.size() / 2)), 8000},
      {"more output than the stream holds", good, 8192},
      {"chunk above 32 KiB", good, 40000},
  };
  for (const Case& c : cases) {
    Bytes o(c.out_len);
    EXPECT_EQ(ntfs_rd_lzx_decode(c.in.data(), c.in.size(), o.data(), o.size()), Q_EIO) << c.name;
  }
  // A match whose offset reaches before the chunk: slot 3 (offset 1) as the
  // very first symbol.  Main tree: symbols 0x41 and 256 + 3 * 8 + 1 of length 1.
  BitWriter w = header(1, 10);
  std::vector<uint8_t> main(496, 0);
  main[0x41] = 1;
  main[256 + 3 * 8 + 1] = 1;
  // Pretree: only deltas 0 (length 0 stays) and 16 (0 -> 1) are needed.
  auto write_lengths = [&](size_t a, size_t b) {
    for (unsigned k = 0; k < 20; k++) w.Bits(k == 0 || k == 16 ? 1 : 0, 4);
    for (size_t i = a; i < b; i++) w.Bits(main[i] ? 1 : 0, 1);  // code 0 = sym 0, 1 = sym 16
  };
  write_lengths(0, 256);
  write_lengths(256, 496);
  for (unsigned k = 0; k < 20; k++) w.Bits(k == 0 || k == 16 ? 1 : 0, 4);
  for (size_t i = 0; i < 249; i++) w.Bits(0, 1);
  BitWriter ok = w;
  w.Bits(1, 1);  // the match symbol first (canonical: 0x41 -> 0, match -> 1)
  const Bytes first_match = w.Finish();
  Bytes o(10);
  EXPECT_EQ(ntfs_rd_lzx_decode(first_match.data(), first_match.size(), o.data(), o.size()), Q_EIO);
  // The same trees with one literal first decode: 'A', a 3-byte copy, 6 more 'A'.
  ok.Bits(0b01, 2);
  ok.Bits(0, 6);
  const Bytes literal_first = ok.Finish();
  ASSERT_EQ(ntfs_rd_lzx_decode(literal_first.data(), literal_first.size(), o.data(), o.size()), 0);
  EXPECT_EQ(o, Bytes(10, 'A'));
}

}  // namespace
}  // namespace qm::ntfs_rd::test
