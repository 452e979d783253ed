/*
 * Tests WOF reparse parsing, chunk table geometry, chunk spans, and the LZNT1 header and offline
 * tag helpers. The first two tests run tables of cases, each compared with fixed results, followed
 * by single calls for the failure paths.
 */
#include "ntfs/layout/ntfs_compressed.h"

#include <gtest/gtest.h>

#include <functional>

#include "platform/errno/qerrno.h"

namespace {

TEST(WofTest, ReparseData) {
  struct Case {
    const char* name;
    std::function<void(ntfs_wof_reparse*)> edit;
    int err;
    uint32_t chunk;
  };
  const Case cases[] = {
      {"xpress 4k", [](ntfs_wof_reparse*) {}, 0, 4096},
      {"lzx", [](ntfs_wof_reparse* r) { r->algorithm = 1; }, 0, 32768},
      {"xpress 8k", [](ntfs_wof_reparse* r) { r->algorithm = 2; }, 0, 8192},
      {"xpress 16k", [](ntfs_wof_reparse* r) { r->algorithm = 3; }, 0, 16384},
      {"algorithm 4", [](ntfs_wof_reparse* r) { r->algorithm = 4; }, Q_ENOTSUP, 0},
      {"provider 1", [](ntfs_wof_reparse* r) { r->provider = 1; }, Q_ENOTSUP, 0},
      {"version 2", [](ntfs_wof_reparse* r) { r->wof_version = 2; }, Q_EIO, 0},
      {"file provider version 2", [](ntfs_wof_reparse* r) { r->file_provider_version = 2; }, Q_EIO, 0},
      {"data length 8", [](ntfs_wof_reparse* r) { r->reparse_data_length = 8; }, Q_EIO, 0},
      {"other tag", [](ntfs_wof_reparse* r) { r->reparse_tag = IO_REPARSE_TAG_SYMLINK; }, Q_EIO, 0},
  };
  for (const Case& c : cases) {
    // Starts from valid XPRESS 4K data, so the one field a case edits is the sole reason for its
    // result.
    ntfs_wof_reparse r{IO_REPARSE_TAG_WOF, 16, 0, 1, 2, 1, 0};
    c.edit(&r);
    uint32_t alg = 99, chunk = 0;
    EXPECT_EQ(ntfs_wof_reparse_parse(reinterpret_cast<const uint8_t*>(&r), sizeof(r), &alg, &chunk), c.err)
        << c.name;
    if (c.err == 0) {
      EXPECT_EQ(chunk, c.chunk) << c.name;
    }
  }
  ntfs_wof_reparse r{IO_REPARSE_TAG_WOF, 16, 0, 1, 2, 1, 0};
  // One byte short of the 24-byte struct, so the length check refuses it before a field is read.
  EXPECT_EQ(ntfs_wof_reparse_parse(reinterpret_cast<const uint8_t*>(&r), 23, nullptr, nullptr), Q_EIO);
}

TEST(WofTest, ChunkTableGeometry) {
  // The last two rows straddle the 32-bit limit. Both sizes need 131072 chunks, but the entries
  // grow from 4 to 8 bytes once the size no longer fits in 32 bits, which doubles the table.
  struct {
    uint64_t size;
    uint32_t chunk;
    uint64_t chunks;
    uint32_t entry;
    uint64_t table;
  } const cases[] = {
      {0, 4096, 0, 4, 0},
      {1, 4096, 1, 4, 0},
      {4096, 4096, 1, 4, 0},
      {8193, 4096, 3, 4, 8},
      {0xFFFFFFFFull, 32768, 131072, 4, 131071 * 4},
      {0x100000000ull, 32768, 131072, 8, 131071 * 8},
  };
  for (const auto& c : cases) {
    ntfs_wof_table t;
    ASSERT_EQ(ntfs_wof_table_geometry(c.size, c.chunk, &t), 0);
    EXPECT_EQ(t.chunks, c.chunks) << c.size;
    EXPECT_EQ(t.entry_size, c.entry) << c.size;
    EXPECT_EQ(t.table_size, c.table) << c.size;
  }
  ntfs_wof_table t;
  EXPECT_EQ(ntfs_wof_table_geometry(10, 0, &t), Q_EINVAL);
  uint64_t stored;
  EXPECT_EQ(ntfs_wof_chunk_span(0, 100, 200, 4096, &stored), 0);
  EXPECT_EQ(stored, 100u);
  // The next three calls break one bound each: end before start, end past the data area of 200,
  // and a span of 5000 that fits the area but exceeds the 4096 decoded bytes.
  EXPECT_EQ(ntfs_wof_chunk_span(100, 50, 200, 4096, &stored), Q_EINVAL);
  EXPECT_EQ(ntfs_wof_chunk_span(0, 201, 200, 4096, &stored), Q_EINVAL);
  EXPECT_EQ(ntfs_wof_chunk_span(0, 5000, 9000, 4096, &stored), Q_EINVAL);
}

TEST(CompressedTest, FormConstants) {
  // The low 12 bits of 0xB00A are 10, plus 3 makes 13; the top bit marks the chunk as compressed.
  EXPECT_EQ(ntfs_lznt1_chunk_bytes(0xB00A), 13u);
  EXPECT_TRUE(0xB00A & NTFS_LZNT1_CHUNK_COMPRESSED);
  EXPECT_TRUE(ntfs_reparse_tag_is_offline(0x80000013));
  // Masking bits 12..15 turns 0x9000F01A into 0x9000001A, the cloud tag.
  EXPECT_TRUE(ntfs_reparse_tag_is_offline(0x9000F01A));
  EXPECT_TRUE(ntfs_reparse_tag_is_offline(0x9000101A));
  // Bit 16 is outside the ignored range, so the masked value 0x9001001A does not match.
  EXPECT_FALSE(ntfs_reparse_tag_is_offline(0x9001101A));
  EXPECT_FALSE(ntfs_reparse_tag_is_offline(IO_REPARSE_TAG_WOF));
}

}  // namespace
