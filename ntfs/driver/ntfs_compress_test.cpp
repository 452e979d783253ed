// The driver's decoders: round trips through independent test encoders, the
// format's edge cases, refusals of damaged input, and agreement with the
// read-only reader's own decoders on mutated streams.

#include "ntfs/driver/ntfs_compress.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>

#include "ntfs/layout/ntfs_compressed.h"
#include "ntfs/reader/ntfs_rd_lznt1.h"
#include "ntfs/reader/ntfs_rd_lzx.h"
#include "ntfs/reader/ntfs_rd_test_codec.h"
#include "ntfs/reader/ntfs_rd_xpress.h"
#include "platform/errno/qerrno.h"

namespace {

using qm::ntfs_rd::test::Bytes;
using qm::ntfs_rd::test::LzxBlockPlan;
using qm::ntfs_rd::test::LzxDoE8;
using qm::ntfs_rd::test::LzxEncoder;
using qm::ntfs_rd::test::Lznt1Compress;
using qm::ntfs_rd::test::PutLe16;
using qm::ntfs_rd::test::SampleData;
using qm::ntfs_rd::test::XpressCompress;

struct Tables {
  std::unique_ptr<uint8_t[]> mem{new uint8_t[NTFS_WOF_TABLES_SIZE]};
  void* get() { return mem.get(); }
};

Bytes Random(size_t n, uint32_t seed) {
  std::mt19937 g(seed);
  Bytes b(n);
  for (auto& c : b) c = static_cast<uint8_t>(g());
  return b;
}

// A compression block of `block` bytes holding the LZNT1 stream of `plain`,
// the rest zero (what the block's holes read as).
Bytes Lznt1Block(const Bytes& plain, size_t block = 65536, bool stored = false) {
  Bytes cb = Lznt1Compress(plain, stored);
  cb.resize(block, 0);
  return cb;
}

// ---- LZNT1 ----

TEST(Lznt1Test, BlocksDecodeWholeAndPieceByPiece) {
  Bytes mixed = SampleData(20000, 7);
  const Bytes rnd = Random(12000, 8);
  mixed.insert(mixed.end(), rnd.begin(), rnd.end());
  mixed.resize(40000, 0);
  struct {
    const char* name;
    Bytes plain;
    bool stored;
  } const cases[] = {
      {"compressible text", SampleData(65536, 1), false},
      {"incompressible: every chunk stored", Random(40000, 2), false},
      {"stored chunks forced", SampleData(45000, 3), true},
      {"text, random, zeros; stream ends early", mixed, false},
      {"one short piece", SampleData(100, 4), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes cb = Lznt1Block(c.plain, 65536, c.stored);
    Bytes want = c.plain;
    want.resize(65536, 0);
    Bytes out(65536, 0xEE);
    ASSERT_EQ(ntfs_lznt1_decompress_block(cb.data(), cb.size(), 0, 16, out.data(), 0), 0);
    EXPECT_EQ(out, want);
    // Pieces 5..9 only: earlier chunks are skipped by their headers.
    Bytes part(5 * 4096, 0xEE);
    ASSERT_EQ(ntfs_lznt1_decompress_block(cb.data(), cb.size(), 5, 5, part.data(), 0), 0);
    EXPECT_TRUE(std::equal(part.begin(), part.end(), want.begin() + 5 * 4096));
    // Pieces marked in the mask (pages already valid) are left untouched.
    Bytes masked(4 * 4096, 0xEE);
    ASSERT_EQ(ntfs_lznt1_decompress_block(cb.data(), cb.size(), 8, 4, masked.data(), 0b0110), 0);
    EXPECT_TRUE(std::equal(masked.begin(), masked.begin() + 4096, want.begin() + 8 * 4096));
    EXPECT_EQ(masked[4096], 0xEE);
    EXPECT_EQ(masked[3 * 4096 - 1], 0xEE);
    EXPECT_TRUE(std::equal(masked.begin() + 3 * 4096, masked.end(), want.begin() + 11 * 4096));
  }
}

// One compressed chunk from hand-made groups: 0xB000 | (bytes incl. header - 3).
Bytes Chunk(const Bytes& body) {
  Bytes out;
  PutLe16(out, static_cast<uint16_t>(0xB000 | (body.size() + 2 - 3)));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

TEST(Lznt1Test, BackReferenceFieldsFollowThePosition) {
  Bytes piece(4096, 0xEE);
  size_t used = 0;
  // Header 0xB00A: a compressed chunk of 13 bytes, header included.
  const Bytes c13 = Chunk({0x00, 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 0x00, 'i'});
  ASSERT_EQ(ntfs_get_le16(c13.data()), 0xB00A);
  ASSERT_EQ(ntfs_lznt1_decompress_chunk(c13.data(), c13.size() + 5, piece.data(), &used), 0);
  EXPECT_EQ(used, 13u);
  EXPECT_EQ(std::string(piece.begin(), piece.begin() + 10), std::string("abcdefghi\0", 10));

  // Five literals, then at p = 5 a reference of distance 4 and length 8
  // that overlaps its own output.
  const uint16_t t = static_cast<uint16_t>(((4 - 1) << 12) | (8 - 3));
  const Bytes c = Chunk({0x20, 'a', 'b', 'c', 'd', 'e', static_cast<uint8_t>(t),
                         static_cast<uint8_t>(t >> 8)});
  ASSERT_EQ(ntfs_lznt1_decompress_chunk(c.data(), c.size(), piece.data(), &used), 0);
  EXPECT_EQ(used, c.size());
  EXPECT_EQ(std::string(piece.begin(), piece.begin() + 13), "abcdebcdebcde");
  EXPECT_EQ(piece[13], 0);  // the rest of the piece is zero

  // At p = 16 a reference has 4 distance bits and 12 length bits; at p = 17
  // 5 and 11.  Distance 16 (field 15) and length 3 at p = 16; distance 17
  // (field 16) and length 3 at p = 17.
  struct {
    size_t p;
    uint16_t token;
    size_t distance;
    size_t length;
  } const splits[] = {
      {16, static_cast<uint16_t>((15u << 12) | 0), 16, 3},
      {16, static_cast<uint16_t>((0u << 12) | 0x0FD0), 1, 0x0FD0 + 3},
      {17, static_cast<uint16_t>((16u << 11) | 0), 17, 3},
      {17, static_cast<uint16_t>((0u << 11) | 0x07FF), 1, 0x07FF + 3},
  };
  for (const auto& s : splits) {
    SCOPED_TRACE(s.p);
    Bytes groups;
    Bytes lits;
    for (size_t i = 0; i < s.p; i++) lits.push_back(static_cast<uint8_t>('A' + i));
    size_t i = 0;
    while (i < lits.size()) {
      const size_t n = std::min<size_t>(8, lits.size() - i);
      if (n < 8) break;
      groups.push_back(0);
      groups.insert(groups.end(), lits.begin() + i, lits.begin() + i + 8);
      i += 8;
    }
    // The remaining literals and the reference share one group.
    const size_t rest = lits.size() - i;
    groups.push_back(static_cast<uint8_t>(1u << rest));
    groups.insert(groups.end(), lits.begin() + i, lits.end());
    PutLe16(groups, s.token);
    const Bytes c = Chunk(groups);
    Bytes out(4096, 0xEE);
    ASSERT_EQ(ntfs_lznt1_decompress_chunk(c.data(), c.size(), out.data(), &used), 0);
    for (size_t k = 0; k < s.length; k++) {
      ASSERT_EQ(out[s.p + k], out[s.p + k - s.distance]) << k;
    }
    EXPECT_EQ(out[s.p + s.length], s.p + s.length < 4096 ? 0 : out[s.p + s.length]);
  }
}

TEST(Lznt1Test, CorruptChunksAreRefused) {
  Bytes piece(4096);
  size_t used;
  const Bytes stored = Lznt1Compress(Random(4096, 9));
  ASSERT_EQ(stored.size(), 4098u);
  struct {
    const char* name;
    Bytes in;
  } const cases[] = {
      {"reference before the start of the piece", Chunk({0x02, 'a', 0x00, 0x10})},  // distance 2 at p 1
      {"reference at p = 0", Chunk({0x01, 0x00, 0x00})},
      {"reference past byte 4096",
       [] {
         Bytes g = {0x00, 'a', 'a', 'a', 'a', 'a', 'a', 'a', 'a'};
         Bytes b;
         for (int k = 0; k < 2; k++) b.insert(b.end(), g.begin(), g.end());
         // p = 16: distance 1, length 0xFFF + 3 = 4098 > 4096 - 16.
         b.push_back(0x01);
         PutLe16(b, 0x0FFF);
         return Chunk(b);
       }()},
      {"token cut short", Chunk({0x02, 'a', 0x00})},
      {"stored chunk of 4095 bytes", [] {
         Bytes b;
         PutLe16(b, static_cast<uint16_t>(0x3000 | (4095 + 2 - 3)));
         b.resize(b.size() + 4095, 'z');
         return b;
       }()},
      {"chunk running past the buffer", Bytes(stored.begin(), stored.end() - 1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ntfs_lznt1_decompress_chunk(c.in.data(), c.in.size(), piece.data(), &used),
              Q_EOVERFLOW);
  }
  // In a block: a non-zero header closer than 6 bytes to the block's end.
  Bytes cb(8192, 0);
  const Bytes c = Chunk({0x00, 'a'});
  std::memcpy(cb.data() + 8192 - 4, c.data(), 4);
  Bytes two(2 * 4096);
  EXPECT_EQ(ntfs_lznt1_decompress_block(cb.data(), cb.size(), 0, 2, two.data(), 0), 0)
      << "a zero header ends the stream before the forged chunk";
  Bytes tail = Lznt1Compress(SampleData(4096, 5));
  const size_t at = tail.size();
  tail.resize(at + 4, 0);
  std::memcpy(tail.data() + at, c.data(), 4);
  Bytes out(2 * 4096);
  EXPECT_EQ(ntfs_lznt1_decompress_block(tail.data(), tail.size(), 0, 2, out.data(), 0),
            Q_EOVERFLOW);
}

// ---- XPRESS Huffman ----

TEST(XpressTest, RoundTrips) {
  Tables tab;
  struct {
    const char* name;
    Bytes data;
  } const cases[] = {
      {"4 KiB chunk", SampleData(4096, 11)},
      {"8 KiB chunk", SampleData(8192, 12)},
      {"16 KiB chunk", SampleData(16384, 13)},
      {"short last chunk", SampleData(1234, 14)},
      {"long runs: extra length bytes and the 16-bit form", Bytes(16384, 'r')},
      {"incompressible", Random(4096, 15)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes in = XpressCompress(c.data);
    Bytes out(c.data.size(), 0xEE);
    ASSERT_EQ(ntfs_xpress_decompress(in.data(), in.size(), out.data(), out.size(), tab.get()), 0);
    EXPECT_EQ(out, c.data);
  }
}

TEST(XpressTest, DamagedInputIsRefused) {
  Tables tab;
  const Bytes good = XpressCompress(SampleData(4096, 21));
  Bytes out(8192);
  auto decode = [&](const Bytes& in, size_t n = 4096) {
    return ntfs_xpress_decompress(in.data(), in.size(), out.data(), n, tab.get());
  };
  ASSERT_EQ(decode(good), 0);
  EXPECT_EQ(decode(Bytes(good.begin(), good.begin() + 255)), Q_EINVAL) << "shorter than the table";
  Bytes zeros = good;
  std::fill(zeros.begin(), zeros.begin() + 256, 0);
  EXPECT_EQ(decode(zeros), Q_EINVAL) << "all code lengths 0";
  Bytes over = good;
  over[0] = 0x11;  // symbols 0 and 1 of length 1 on top of the others
  over[1] = 0x11;
  EXPECT_EQ(decode(over), Q_EINVAL) << "over-full code";
  Bytes incomplete(300, 0);
  incomplete[0] = 0x01;  // one code of length 1: half the patterns match nothing
  EXPECT_EQ(decode(incomplete), Q_EINVAL) << "incomplete code";
  EXPECT_EQ(decode(Bytes(good.begin(), good.end() - 40)), Q_EINVAL) << "truncated stream";
  EXPECT_EQ(decode(good, 5000), Q_EINVAL) << "input ends before the output does";

  // Two symbols of length 1: literal 'x' (code 0) and match symbol 0x100
  // (code 1: length header 0, no distance bits -> distance 1, length 3).
  Bytes hand(256, 0);
  hand['x' / 2] = ('x' & 1) ? 0x10 : 0x01;
  hand[0x100 / 2] |= 0x01;
  PutLe16(hand, 0x4000);  // bits: 0 ('x'), 1 (match)
  PutLe16(hand, 0);
  Bytes o(4, 0);
  ASSERT_EQ(ntfs_xpress_decompress(hand.data(), hand.size(), o.data(), 4, tab.get()), 0);
  EXPECT_EQ(std::string(o.begin(), o.end()), "xxxx");
  Bytes first_match = hand;
  first_match[256] = 0x00;
  first_match[257] = 0x80;  // the first symbol is the match: nothing to copy from
  EXPECT_EQ(ntfs_xpress_decompress(first_match.data(), first_match.size(), o.data(), 4, tab.get()),
            Q_EINVAL);
  EXPECT_EQ(ntfs_xpress_decompress(hand.data(), hand.size(), o.data(), 3, tab.get()), Q_EINVAL)
      << "a match past the end of the output";
  // Match symbol 0x10F: length header 15, then an extra byte of 255 and a
  // 16-bit length below 15.
  Bytes longer(256, 0);
  longer['x' / 2] = 0x01;
  longer[0x10F / 2] |= 0x10;
  PutLe16(longer, 0x4000);
  longer.push_back(255);
  PutLe16(longer, 14);
  PutLe16(longer, 0);
  Bytes o2(64);
  EXPECT_EQ(ntfs_xpress_decompress(longer.data(), longer.size(), o2.data(), 64, tab.get()), Q_EINVAL);
}

// ---- LZX ----

Bytes LzxEncode(const Bytes& plain, const std::vector<LzxBlockPlan>& blocks, bool zero_runs = true) {
  Bytes t = plain;
  LzxDoE8(t);
  LzxEncoder enc;
  return enc.Encode(t, blocks, zero_runs);
}

TEST(LzxTest, RoundTrips) {
  Tables tab;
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
      {"uncompressed block, odd size", odd, {{3, 777}}, true},
      {"verbatim, uncompressed, aligned", b, {{1, 5000}, {3, 4999}, {2, 10001}}, true},
      {"length deltas without zero runs", b, {{1, 12000}, {1, 8000}}, false},
      {"E8 bytes in the last 10 bytes stay", Bytes{0xE8, 1, 0, 0, 0, 0xE8, 2, 0, 0, 0, 0xE8, 3, 0, 0, 0},
       {{1, 15}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes in = LzxEncode(c.data, c.blocks, c.zero_runs);
    Bytes out(c.data.size(), 0xEE);
    ASSERT_EQ(ntfs_lzx_decompress(in.data(), in.size(), out.data(), out.size(), tab.get()), 0);
    EXPECT_EQ(out, c.data);
  }
}

TEST(LzxTest, EveryChunkStartsFresh) {
  Tables tab;
  // The second chunk is decoded after the first with the same tables: its
  // repeated offsets and remembered lengths must start again from 1 and 0.
  const Bytes first = SampleData(32768, 41);
  const Bytes second = SampleData(32768, 42);
  const Bytes in1 = LzxEncode(first, {{1, 32768}});
  const Bytes in2 = LzxEncode(second, {{1, 32768}});
  Bytes out(32768);
  ASSERT_EQ(ntfs_lzx_decompress(in1.data(), in1.size(), out.data(), out.size(), tab.get()), 0);
  ASSERT_EQ(ntfs_lzx_decompress(in2.data(), in2.size(), out.data(), out.size(), tab.get()), 0);
  EXPECT_EQ(out, second);
  // A match with R0 = 1 right after the first byte.
  const Bytes run(100, 'q');
  const Bytes in3 = LzxEncode(run, {{1, 100}});
  Bytes out3(100);
  ASSERT_EQ(ntfs_lzx_decompress(in3.data(), in3.size(), out3.data(), out3.size(), tab.get()), 0);
  EXPECT_EQ(out3, run);
}

TEST(LzxTest, DamagedInputIsRefused) {
  Tables tab;
  const Bytes a = SampleData(32768, 51);
  const Bytes good = LzxEncode(a, {{1, 32768}});
  Bytes out(32768);
  auto decode = [&](const Bytes& in, size_t n = 32768) {
    return ntfs_lzx_decompress(in.data(), in.size(), out.data(), n, tab.get());
  };
  ASSERT_EQ(decode(good), 0);
  EXPECT_EQ(decode(good, 30000), Q_EINVAL) << "a block larger than the output left";
  EXPECT_EQ(decode(Bytes(good.begin(), good.begin() + good.size() / 2)), Q_EINVAL) << "truncated";
  Bytes type0 = good;
  type0[1] &= 0x1F;  // the first 3 bits (MSB of the first word's high byte): type 0
  EXPECT_EQ(decode(type0), Q_EINVAL) << "block type 0";
  const Bytes unc = LzxEncode(SampleData(1000, 52), {{3, 1000}});
  Bytes out2(1000);
  EXPECT_EQ(ntfs_lzx_decompress(unc.data(), unc.size() - 10, out2.data(), 1000, tab.get()), Q_EINVAL)
      << "uncompressed block cut short";
}

// ---- agreement with the reader's decoders ----

// Mutated streams: byte flips, truncations and splices of valid input.  Both
// decoders bound everything by their buffers (ASan watches); where both
// accept, they produce the same bytes, and they accept and refuse alike.
TEST(DecoderAgreementTest, MutatedStreamsDecodeAsTheReaderDecodes) {
  Tables tab;
  std::mt19937 g(20240611);
  const Bytes xp = XpressCompress(SampleData(8192, 61));
  const Bytes lx = LzxEncode(SampleData(32768, 62), {{1, 9000}, {3, 1001}, {2, 22767}});
  Bytes ln = Lznt1Compress(SampleData(65536, 63));
  int accepted[3] = {0, 0, 0};
  for (int iter = 0; iter < 1000; iter++) {
    for (int which = 0; which < 3; which++) {
      Bytes in = which == 0 ? xp : which == 1 ? lx : ln;
      const int flips = 1 + static_cast<int>(g() % 4);
      for (int f = 0; f < flips; f++) in[g() % in.size()] ^= static_cast<uint8_t>(1u << (g() % 8));
      if (g() % 8 == 0) in.resize(g() % in.size());
      if (which == 0) {
        Bytes a(8192, 0xAA), b(8192, 0xBB);
        const int ea = ntfs_xpress_decompress(in.data(), in.size(), a.data(), a.size(), tab.get());
        const int eb = ntfs_rd_xpress_decode(in.data(), in.size(), b.data(), b.size());
        ASSERT_EQ(ea == 0, eb == 0) << "xpress iteration " << iter;
        if (ea == 0) {
          ASSERT_EQ(a, b);
        }
        accepted[0] += ea == 0;
      } else if (which == 1) {
        Bytes a(32768, 0xAA), b(32768, 0xBB);
        const int ea = ntfs_lzx_decompress(in.data(), in.size(), a.data(), a.size(), tab.get());
        const int eb = ntfs_rd_lzx_decode(in.data(), in.size(), b.data(), b.size());
        ASSERT_EQ(ea == 0, eb == 0) << "lzx iteration " << iter;
        if (ea == 0) {
          ASSERT_EQ(a, b);
        }
        accepted[1] += ea == 0;
      } else {
        in.resize(65536, 0);
        Bytes a(65536, 0xAA), b(65536, 0xBB);
        const int ea = ntfs_lznt1_decompress_block(in.data(), in.size() - 8, 0, 16, a.data(), 0);
        const int eb = ntfs_rd_lznt1_decode(in.data(), in.size() - 8, b.data(), b.size());
        ASSERT_EQ(ea == 0, eb == 0) << "lznt1 iteration " << iter;
        if (ea == 0) {
          ASSERT_EQ(a, b);
        }
        accepted[2] += ea == 0;
      }
    }
  }
  // The mutations reach both outcomes.
  for (int k = 0; k < 3; k++) EXPECT_GT(accepted[k], 0) << k;
}

}  // namespace
