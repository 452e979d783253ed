#include "ntfs/reader/ntfs_rd_lznt1.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>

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

// The format read one byte at a time, as the decoder's first form did: the
// measure for its copies in wider steps.
int ByteByByteDecode(const uint8_t* in, size_t in_len, uint8_t* out, size_t out_len) {
  std::memset(out, 0, out_len);
  size_t i = 0, pos = 0;
  while (out_len - pos >= 4096 && in_len - i >= 2) {
    const uint16_t header = static_cast<uint16_t>(in[i] | (in[i + 1] << 8));
    if (header == 0) break;
    i += 2;
    const size_t n = (header & 0xFFFu) + 1u;
    if (n > in_len - i) return Q_EIO;
    if (header & 0x8000u) {
      const uint8_t* src = in + i;
      uint8_t* dst = out + pos;
      size_t k = 0, p = 0;
      while (k < n) {
        const uint8_t flags = src[k++];
        for (int bit = 0; bit < 8 && k < n; bit++) {
          if (!(flags & (1u << bit))) {
            if (p >= 4096) return Q_EIO;
            dst[p++] = src[k++];
            continue;
          }
          if (n - k < 2 || p == 0) return Q_EIO;
          const uint16_t token = static_cast<uint16_t>(src[k] | (src[k + 1] << 8));
          k += 2;
          const unsigned ob = Lznt1OffsetBits(p);
          const size_t offset = (token >> (16 - ob)) + 1u, length = (token & (0xFFFFu >> ob)) + 3u;
          if (offset > p || length > 4096 - p) return Q_EIO;
          for (size_t c = 0; c < length; c++, p++) dst[p] = dst[p - offset];
        }
      }
    } else {
      if (n != 4096) return Q_EIO;
      std::memcpy(out + pos, in + i, n);
    }
    i += n;
    pos += 4096;
  }
  return 0;
}

// Chunks of random items: literals in groups and alone, references of
// every distance the position allows (short ones, which overlap their own
// output, often) and of every length the chunk has room for; some with a
// byte changed, which may make them corrupt.  Each decodes, or fails, as
// the format read byte by byte does, to the same bytes.
TEST(Lznt1Test, EveryReferenceShapeDecodesAsReadByteByByte) {
  std::mt19937 rng(20261219);
  auto below = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  auto chunk = [&]() {
    Bytes body;
    size_t p = 0;
    const size_t target = 1 + below(4096);
    while (p < target) {
      Bytes group;
      uint8_t flags = 0;
      const bool literals = below(4) == 0;
      for (int k = 0; k < 8 && p < 4096; k++) {
        const unsigned ob = p ? Lznt1OffsetBits(p) : 4;
        const size_t room = std::min<size_t>((0xFFFFu >> ob) + 3u, 4096 - p);
        if (literals || p == 0 || room < 3 || below(2) == 0) {
          group.push_back(static_cast<uint8_t>('a' + below(4)));
          p++;
          continue;
        }
        const size_t far = std::min<size_t>(p, size_t{1} << ob);
        const size_t offset = below(2) ? 1 + below(std::min<size_t>(far, 9)) : 1 + below(far);
        const size_t length = below(2) ? 3 + below(std::min<size_t>(room - 2, 20)) : 3 + below(room - 2);
        flags |= static_cast<uint8_t>(1u << k);
        PutLe16(group, static_cast<uint16_t>(((offset - 1) << (16 - ob)) | (length - 3)));
        p += length;
      }
      if (body.size() + 1 + group.size() > 4096) break;
      body.push_back(flags);
      body.insert(body.end(), group.begin(), group.end());
    }
    Bytes in;
    PutLe16(in, static_cast<uint16_t>(0xB000 | (body.size() - 1)));
    in.insert(in.end(), body.begin(), body.end());
    return in;
  };
  int failed = 0;
  for (int round = 0; round < 400; round++) {
    SCOPED_TRACE(round);
    Bytes in;
    const size_t chunks = 1 + below(4);
    for (size_t c = 0; c < chunks; c++) {
      const Bytes one = chunk();
      in.insert(in.end(), one.begin(), one.end());
    }
    if (round % 3 == 2) in[2 + below(in.size() - 2)] ^= static_cast<uint8_t>(1u << below(8));
    Bytes want(16384, 0xEE), got(16384, 0x11);
    const int rc = ByteByByteDecode(in.data(), in.size(), want.data(), want.size());
    ASSERT_EQ(ntfs_rd_lznt1_decode(in.data(), in.size(), got.data(), got.size()), rc);
    failed += rc != 0;
    ASSERT_EQ(got, want);
  }
  EXPECT_GT(failed, 0);  // the changed bytes reached the checks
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
