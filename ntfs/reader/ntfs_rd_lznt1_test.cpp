#include "ntfs/reader/ntfs_rd_lznt1.h"

#include <gtest/gtest.h>

#include "ntfs/reader/ntfs_rd_test_codec.h"
#include "platform/errno/qerrno.h"

namespace qm::ntfs_rd::test {
namespace {

Bytes Padded(const Bytes& data, size_t block) {
  Bytes b = data;
  b.resize(block, 0);
  return b;
}

TEST(Lznt1Test, RoundTrips) {
  struct {
    const char* name;
    Bytes data;
    size_t block;
    bool stored;
  } const cases[] = {
      {"one compressible chunk", SampleData(4096, 1), 4096, false},
      {"a 64 KiB block", SampleData(65536, 2), 65536, false},
      {"short last piece is zero-filled", SampleData(5000, 3), 8192, false},
      {"stored chunks", SampleData(8192, 4), 8192, true},
      {"runs that overlap their output", Bytes(4096, 'x'), 4096, false},
      {"empty stream", Bytes(), 4096, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes in = Lznt1Compress(c.data, c.stored);
    Bytes out(c.block, 0xEE);
    ASSERT_EQ(ntfs_rd_lznt1_decode(in.data(), in.size(), out.data(), out.size()), 0);
    EXPECT_EQ(out, Padded(c.data, c.block));
    // A terminating zero header changes nothing.
    Bytes terminated = in;
    terminated.insert(terminated.end(), {0, 0, 0x41, 0x41});
    ASSERT_EQ(ntfs_rd_lznt1_decode(terminated.data(), terminated.size(), out.data(), out.size()), 0);
    EXPECT_EQ(out, Padded(c.data, c.block));
  }
}

// Hand-made chunks for the token split: at p = 16 a token has 4 distance bits
// and 12 length bits; at p = 17, 5 and 11.
TEST(Lznt1Test, TokenSplitFollowsThePosition) {
  auto chunk = [](size_t literals, uint16_t token) {
    // literals, then the token, packed in groups of eight items.
    Bytes body;
    const size_t items = literals + 1;
    for (size_t i = 0; i < items; i += 8) {
      const size_t n = std::min<size_t>(8, items - i);
      uint8_t flags = 0;
      Bytes group;
      for (size_t k = 0; k < n; k++) {
        if (i + k < literals) {
          group.push_back(static_cast<uint8_t>('a' + (i + k) % 26));
        } else {
          flags |= static_cast<uint8_t>(1u << k);
          PutLe16(group, token);
        }
      }
      body.push_back(flags);
      body.insert(body.end(), group.begin(), group.end());
    }
    Bytes in;
    PutLe16(in, static_cast<uint16_t>(0xB000 | (body.size() + 2 - 3)));
    in.insert(in.end(), body.begin(), body.end());
    return in;
  };
  Bytes out(4096);
  // p = 16: distance field 4 bits: token 0xF005 -> distance 16, length 8.
  Bytes in = chunk(16, 0xF005);
  ASSERT_EQ(ntfs_rd_lznt1_decode(in.data(), in.size(), out.data(), out.size()), 0);
  EXPECT_EQ(out[16], 'a');
  EXPECT_EQ(out[23], 'h');
  EXPECT_EQ(out[24], 0);
  // p = 17: distance field 5 bits: token (16 << 11) | 5 -> distance 17, length 8.
  in = chunk(17, static_cast<uint16_t>((16u << 11) | 5u));
  ASSERT_EQ(ntfs_rd_lznt1_decode(in.data(), in.size(), out.data(), out.size()), 0);
  EXPECT_EQ(out[17], 'a');
  EXPECT_EQ(out[24], 'h');
  // The same token at p = 16 reads as distance 9 (4-bit field 8): it copies from 'h'.
  in = chunk(16, static_cast<uint16_t>((16u << 11) | 5u));
  ASSERT_EQ(ntfs_rd_lznt1_decode(in.data(), in.size(), out.data(), out.size()), 0);
  EXPECT_EQ(out[16], 'h');
  // At p = 17, a 5-bit distance field of 31 (distance 32) reaches before the chunk.
  in = chunk(17, static_cast<uint16_t>((31u << 11) | 5u));
  EXPECT_EQ(ntfs_rd_lznt1_decode(in.data(), in.size(), out.data(), out.size()), Q_EIO);
  // Header 0xB00A: a compressed chunk of 13 bytes in all.
  EXPECT_EQ((0xB00A & 0xFFF) + 3, 13);
}

TEST(Lznt1Test, MalformedInputsAreCorrupt) {
  const Bytes good = Lznt1Compress(SampleData(4096, 9));
  struct Case {
    const char* name;
    Bytes in;
    size_t block;
  };
  Bytes stored_short;
  PutLe16(stored_short, 0x3000 | 99);  // uncompressed header with 100 bytes
  stored_short.resize(2 + 100, 'z');
  Bytes token_first;
  PutLe16(token_first, 0xB000 | 2);  // 3 bytes: flags + token
  token_first.insert(token_first.end(), {0x01, 0x00, 0x00});
  Bytes too_long;  // distance 1, length past 4096
  PutLe16(too_long, 0xB000 | 3);
  too_long.insert(too_long.end(), {0x02, 'a', 0xFF});
  too_long.insert(too_long.end() - 1, 0xFF);  // token 0xFFFF at p = 1
  Bytes truncated_token;
  PutLe16(truncated_token, 0xB000 | 2);
  truncated_token.insert(truncated_token.end(), {0x02, 'a', 0x00});  // token needs 2 bytes, 1 left
  const Case cases[] = {
      {"chunk runs past the stored bytes", Bytes(good.begin(), good.end() - 5), 4096},
      {"uncompressed chunk not 4096 bytes", stored_short, 4096},
      {"reference at the start of a chunk", token_first, 4096},
      {"reference past 4096 bytes", too_long, 4096},
      {"token cut short", truncated_token, 4096},
  };
  for (const Case& c : cases) {
    Bytes out(c.block);
    EXPECT_EQ(ntfs_rd_lznt1_decode(c.in.data(), c.in.size(), out.data(), out.size()), Q_EIO) << c.name;
  }
  // A chunk whose output would pass the block is never started: the decoder
  // stops at the block's end.
  const Bytes data = SampleData(8192, 5);
  const Bytes two = Lznt1Compress(data);
  Bytes out(4096);
  EXPECT_EQ(ntfs_rd_lznt1_decode(two.data(), two.size(), out.data(), out.size()), 0);
  EXPECT_EQ(out, Bytes(data.begin(), data.begin() + 4096));
}

}  // namespace
}  // namespace qm::ntfs_rd::test
