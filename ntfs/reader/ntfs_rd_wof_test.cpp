/*
 * Checks the chunk reader against streams built in memory. BuildStream cuts sample data into
 * chunks, encodes them and puts the offset table in front; ReadStream serves the result through
 * the reader's callback, with a Stream as its context. The tests compare decoded ranges with the
 * original bytes, count the bytes read, damage single table entries or chunks, and check which
 * errors come back.
 */
#include "ntfs/reader/ntfs_rd_wof.h"

#include <gtest/gtest.h>

#include <cstring>

#include "ntfs/layout/ntfs_compressed.h"
#include "ntfs/layout/ntfs_endian.h"
#include "ntfs/reader/ntfs_rd_test_codec.h"
#include "platform/errno/qerrno.h"

namespace qm::ntfs_rd::test {
namespace {

// The callback's context. A nonzero fail makes every read answer with that errno; reads grows only
// on success, which lets a test measure how much was fetched.
struct Stream {
  Bytes bytes;
  int fail = 0;          // errno to answer with
  uint64_t reads = 0;    // bytes read so far
};

int ReadStream(void* ctx, uint64_t offset, void* buf, size_t len) {
  auto* s = static_cast<Stream*>(ctx);
  if (s->fail) return s->fail;
  if (offset > s->bytes.size() || len > s->bytes.size() - offset) return Q_EIO;
  std::memcpy(buf, s->bytes.data() + offset, len);
  s->reads += len;
  return 0;
}

// Builds a WofCompressedData stream; chunks listed in `plain_chunks` are
// stored plainly, the others compressed.
Bytes BuildStream(const Bytes& file, uint32_t algorithm, const std::vector<size_t>& plain_chunks = {}) {
  // The chunk size per algorithm must agree with ntfs_wof_chunk_size, or the table would describe
  // other chunks than the reader expects.
  const uint32_t k = algorithm == 1 ? 32768 : algorithm == 0 ? 4096 : algorithm == 2 ? 8192 : 16384;
  std::vector<Bytes> chunks;
  for (size_t at = 0, n = 0; at < file.size(); at += k, n++) {
    Bytes c(file.begin() + static_cast<long>(at), file.begin() + static_cast<long>(std::min(file.size(), at + k)));
    bool plain = std::find(plain_chunks.begin(), plain_chunks.end(), n) != plain_chunks.end();
    if (!plain) {
      Bytes z;
      if (algorithm == 1) {
        // The E8 translation works on a copy, so c still holds the plain bytes if the encoded form
        // is not smaller.
        Bytes t = c;
        LzxDoE8(t);
        z = LzxEncoder().Encode(t, {{1, t.size()}});
      } else {
        z = XpressCompress(c);
      }
      // A chunk must be strictly smaller to be stored compressed, since the reader takes a stored
      // size equal to the decoded size as plain data.
      if (z.size() < c.size()) c = z;
    }
    chunks.push_back(c);
  }
  Bytes out;
  uint64_t end = 0;
  // Entries are running end offsets. The last chunk gets none, because the end of the stream
  // bounds it.
  for (size_t n = 0; n + 1 < chunks.size(); n++) {
    end += chunks[n].size();
    if (file.size() > 0xFFFFFFFFull) {
      PutLe32(out, static_cast<uint32_t>(end));
      PutLe32(out, static_cast<uint32_t>(end >> 32));
    } else {
      PutLe32(out, static_cast<uint32_t>(end));
    }
  }
  for (const Bytes& c : chunks) out.insert(out.end(), c.begin(), c.end());
  return out;
}

// Chunk 1 is stored plainly in each file, so one whole-file read passes through both the decode
// and the plain path.
TEST(WofReadTest, ReadsEveryAlgorithmAndRange) {
  Bytes work(NTFS_RD_WOF_WORK_SIZE);
  struct {
    uint32_t algorithm;
    size_t size;
  } const files[] = {{0, 8193}, {2, 20000}, {3, 40000}, {1, 70000}};
  for (const auto& f : files) {
    SCOPED_TRACE(f.algorithm);
    const Bytes file = SampleData(f.size, 60 + f.algorithm);
    Stream s{BuildStream(file, f.algorithm, {1})};
    ntfs_rd_wof_stream ws{&s, ReadStream, s.bytes.size()};
    // Whole file, a range across a chunk border, the last byte, nothing.
    const std::pair<uint64_t, uint64_t> ranges[] = {
        {0, f.size}, {ntfs_wof_chunk_size(f.algorithm) - 100, 200}, {f.size - 1, 1}, {f.size / 2, 0}};
    for (const auto& r : ranges) {
      SCOPED_TRACE(r.first);
      Bytes out(r.second, 0xEE);
      ASSERT_EQ(ntfs_rd_wof_read(&ws, f.algorithm, f.size, r.first, out.data(), r.second, work.data(), work.size()), 0);
      EXPECT_EQ(out, Bytes(file.begin() + static_cast<long>(r.first),
                           file.begin() + static_cast<long>(r.first + r.second)));
    }
  }
}

// Offset 5 * 4096 + 7 lies in chunk 5, bounded by entries 4 and 5 of 4 bytes each. The strict
// limit also requires that the chunk is stored compressed.
TEST(WofReadTest, OnlyTouchedChunksAreRead) {
  const Bytes file = SampleData(64 * 1024, 71);
  Stream s{BuildStream(file, 0)};
  ntfs_rd_wof_stream ws{&s, ReadStream, s.bytes.size()};
  Bytes work(NTFS_RD_WOF_WORK_SIZE), out(10);
  ASSERT_EQ(ntfs_rd_wof_read(&ws, 0, file.size(), 5 * 4096 + 7, out.data(), out.size(), work.data(), work.size()), 0);
  EXPECT_LT(s.reads, 4096u + 8u) << "one chunk and its two table entries";
}

TEST(WofReadTest, CorruptStreamsAreIo) {
  // Four chunks, the last of 100 bytes, give three table entries, so the data area starts at byte
  // 12.
  const Bytes file = SampleData(3 * 4096 + 100, 81);
  const Bytes good = BuildStream(file, 0);
  Bytes work(NTFS_RD_WOF_WORK_SIZE), out(file.size());
  struct Case {
    const char* name;
    std::function<void(Bytes&)> edit;
    int err;
  };
  // Reads of chunk 1 (bounded by table entries 0 and 1, at bytes 0 and 4).
  const Case cases[] = {
      {"table larger than the stream", [](Bytes& b) { b.resize(10); }, Q_EIO},
      {"entries out of order", [](Bytes& b) { ntfs_put_le32(b.data() + 4, ntfs_get_le32(b.data()) - 1); }, Q_EIO},
      {"entry past the data area", [](Bytes& b) { ntfs_put_le32(b.data() + 4, 0x7FFFFFFF); }, Q_EIO},
      {"chunk stored larger than it decodes",
       [](Bytes& b) { ntfs_put_le32(b.data() + 4, ntfs_get_le32(b.data()) + 4097); }, Q_EIO},
      {"chunk that does not decode", [](Bytes& b) { std::memset(b.data() + 12 + ntfs_get_le32(b.data()), 0, 256); }, Q_EIO},
  };
  for (const Case& c : cases) {
    Stream s{good};
    c.edit(s.bytes);
    // The size is taken after the edit, so the reader sees the shortened stream in the first case.
    ntfs_rd_wof_stream ws{&s, ReadStream, s.bytes.size()};
    EXPECT_EQ(ntfs_rd_wof_read(&ws, 0, file.size(), 4096, out.data(), 10, work.data(), work.size()), c.err)
        << c.name;
  }
  Stream s{good};
  ntfs_rd_wof_stream ws{&s, ReadStream, s.bytes.size()};
  // Algorithm 4 has no chunk size and is refused before the stream is read.
  EXPECT_EQ(ntfs_rd_wof_read(&ws, 4, file.size(), 0, out.data(), 1, work.data(), work.size()), Q_ENOTSUP);
  EXPECT_EQ(ntfs_rd_wof_read(&ws, 0, file.size(), file.size(), out.data(), 1, work.data(), work.size()), Q_EIO)
      << "range past the file";
  EXPECT_EQ(ntfs_rd_wof_read(&ws, 0, file.size(), 0, out.data(), 1, work.data(), 100), Q_EIO) << "small work area";
  // Q_ENOMEM must pass through unchanged, while Q_EACCES below is turned into Q_EIO.
  s.fail = Q_ENOMEM;
  EXPECT_EQ(ntfs_rd_wof_read(&ws, 0, file.size(), 0, out.data(), 1, work.data(), work.size()), Q_ENOMEM);
  s.fail = Q_EACCES;
  EXPECT_EQ(ntfs_rd_wof_read(&ws, 0, file.size(), 0, out.data(), 1, work.data(), work.size()), Q_EIO);
}

TEST(WofReadTest, LargeFilesUseEightByteEntries) {
  // A file above 4 GiB whose stream holds only the table and the chunks that
  // are read: chunk 131072 (bytes 4 GiB..4 GiB + 32 KiB) stored plainly.
  const uint64_t size = 0x100000000ull + 32768;
  const uint64_t chunks = size / 32768;  // 131073
  Bytes table;
  const Bytes plain = SampleData(32768, 91);
  // Earlier chunks are left empty (entries of 0): only the entries bounding
  // the chunk that is read matter here.
  for (uint64_t n = 0; n + 1 < chunks; n++) PutLe32(table, 0), PutLe32(table, 0);
  // The table has 131072 entries of 8 bytes, exactly 1 MiB, and the one stored chunk follows it.
  Stream s{table};
  s.bytes.insert(s.bytes.end(), plain.begin(), plain.end());
  ntfs_rd_wof_stream ws{&s, ReadStream, s.bytes.size()};
  Bytes work(NTFS_RD_WOF_WORK_SIZE), out(100);
  // The last chunk starts at entry 131071, which is 0, and ends with the data area. That makes
  // 32768 stored bytes, equal to the decoded size, so they are copied without LZX decoding.
  ASSERT_EQ(ntfs_rd_wof_read(&ws, 1, size, 0x100000000ull + 50, out.data(), out.size(), work.data(), work.size()), 0);
  EXPECT_EQ(out, Bytes(plain.begin() + 50, plain.begin() + 150));
}

}  // namespace
}  // namespace qm::ntfs_rd::test
