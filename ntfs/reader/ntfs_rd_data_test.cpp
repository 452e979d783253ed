// File data: WOF files with compressed chunks (XPRESS Huffman and LZX, made
// by the test encoders), the WOF and LZNT1 refusals, offline files, the
// volume read's clamping, and device extents.

#include "ntfs/reader/ntfs_rd_data.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "ntfs/reader/ntfs_rd_dir.h"
#include "ntfs/reader/ntfs_rd_internal.h"
#include "ntfs/reader/ntfs_rd_lzx.h"
#include "ntfs/reader/ntfs_rd_stat.h"
#include "ntfs/reader/ntfs_rd_test_codec.h"
#include "ntfs/reader/testing/rd_test_util.h"

namespace {

using rdtest::EditRecord;
using rdtest::MemDevice;
using rdtest::Reader;
using rdtest::Resolve;
namespace codec = qm::ntfs_rd::test;

// Asks for one byte more than the expected size, so a read that fails to stop at the end of the
// file shows up as a result that is too long. The vector is then cut to the count the read
// reported, and the caller's comparison checks the length along with the bytes.
std::vector<uint8_t> ReadFile(ntfs_reader* r, uint64_t ref, uint64_t size, int* err) {
  std::vector<uint8_t> out(size + 1);
  uint64_t done = 0;
  *err = qntfs_file_read(r, ref, 0, out.data(), out.size(), &done);
  out.resize(done);
  return out;
}

// Replaces the content of a WOF file's "WofCompressedData" stream: the
// bytes go into the stream's clusters and its sizes are cut to them.
void RewriteWofStream(MemDevice& dev, const std::string& path, const std::vector<uint8_t>& stream) {
  {
    // The inner scope ends this reader before the record is edited below, so the run lookup works
    // on the sizes the fixture came with.
    Reader r;
    ASSERT_EQ(r.Open(dev), 0);
    ntfs_reader_inode ino{};
    ASSERT_EQ(ntfs_rd_inode_open(r.get(), Resolve(r.get(), path), &ino), 0);
    const uint16_t name[] = {'W', 'o', 'f', 'C', 'o', 'm', 'p', 'r', 'e', 's', 's', 'e', 'd', 'D', 'a', 't', 'a'};
    ntfs_reader_attr a{};
    // 17 is the number of UTF-16 units in the name, which has no terminator.
    ASSERT_EQ(ntfs_rd_attr_find(r.get(), &ino, 0x80, name, 17, &a), 0);
    ASSERT_FALSE(a.resident);
    // Nothing here allocates clusters: the new stream must fit into the space the old one has, and
    // its size can only shrink or stay.
    ASSERT_LE(stream.size(), a.data_size);
    const uint64_t cs = r->info.cluster_size;
    for (uint64_t pos = 0; pos < stream.size(); pos++) {
      const ntfs_reader_run* run = ntfs_rd::RunFind(&a, static_cast<int64_t>(pos / cs));
      ASSERT_NE(run, nullptr);
      ASSERT_FALSE(run->hole);
      // Turns a stream position into a device byte: the cluster's distance from the start of its
      // run is added to the run's LCN. With 4096-byte clusters and a run of VCN 2 at LCN 100,
      // position 12300 is in VCN 3, so the byte goes to (100 + 3 - 2) * 4096 + 12 = 413708.
      dev.Put8((static_cast<uint64_t>(run->lcn) + pos / cs - static_cast<uint64_t>(run->vcn)) * cs + pos % cs,
               stream[pos]);
    }
    ntfs_rd_attr_close(r.get(), &a);
    ntfs_rd_inode_close(r.get(), &ino);
  }
  EditRecord(dev, path, [&](uint8_t* rec) {
    uint8_t* a = rdtest::FindAttr(rec, 0x80, "WofCompressedData");
    ASSERT_NE(a, nullptr);
    // Bytes 48 and 56 of a non-resident attribute header hold the data size and the initialized
    // size, both little-endian. They must match the new stream exactly, because the table has no
    // entry for the last chunk and its end follows from the stream size.
    for (int i = 0; i < 8; i++) {
      a[48 + i] = static_cast<uint8_t>(stream.size() >> (8 * i));
      a[56 + i] = static_cast<uint8_t>(stream.size() >> (8 * i));
    }
  });
}

// A WOF stream: the chunk table, then the chunks.
std::vector<uint8_t> WofStream(const std::vector<std::vector<uint8_t>>& chunks) {
  std::vector<uint8_t> table, data;
  for (size_t i = 0; i < chunks.size(); i++) {
    data.insert(data.end(), chunks[i].begin(), chunks[i].end());
    // Each entry is the end of its chunk, counted from the end of the table, and the last chunk
    // gets none. Chunks of 10, 20 and 5 bytes give the entries 10 and 30 and a stream of 8 + 35 =
    // 43 bytes.
    if (i + 1 < chunks.size()) codec::PutLe32(table, static_cast<uint32_t>(data.size()));
  }
  table.insert(table.end(), data.begin(), data.end());
  return table;
}

TEST(ReaderWof, XpressChunksDecode) {
  MemDevice dev(rdtest::FixtureImage("rich"));
  const codec::Bytes plain = codec::SampleData(10000, 7);
  std::vector<std::vector<uint8_t>> chunks;
  // 10000 bytes make three chunks of 4096, 4096 and 1808 bytes, so a short last chunk is covered
  // too.
  for (size_t at = 0; at < plain.size(); at += 4096) {
    codec::Bytes piece(plain.begin() + at, plain.begin() + std::min(plain.size(), at + 4096));
    chunks.push_back(codec::XpressCompress(piece));
    // A chunk stored at its full decoded size is copied rather than decoded, so each one must
    // really shrink for the decoder to be tested.
    ASSERT_LT(chunks.back().size(), piece.size());
  }
  RewriteWofStream(dev, "reparse/wof-0.bin", WofStream(chunks));
  Reader r;
  ASSERT_EQ(r.Open(dev), 0);
  int err = 0;
  std::vector<uint8_t> got = ReadFile(r.get(), Resolve(r.get(), "reparse/wof-0.bin"), 10000, &err);
  ASSERT_EQ(err, 0);
  EXPECT_EQ(got, plain);
  // A read in the middle decodes only the chunks it touches.
  std::vector<uint8_t> part(100);
  uint64_t done = 0;
  // The range crosses a chunk boundary: 6 bytes come from the end of chunk 0 and 94 from the start
  // of chunk 1.
  ASSERT_EQ(qntfs_file_read(r.get(), Resolve(r.get(), "reparse/wof-0.bin"), 4090, part.data(), 100, &done), 0);
  EXPECT_EQ(done, 100u);
  EXPECT_TRUE(std::equal(part.begin(), part.end(), plain.begin() + 4090));
}

TEST(ReaderWof, LzxChunksDecodeIncludingAShortLastChunkAndAStoredOne) {
  struct Case {
    const char* what;
    // Block type and decoded size for the first chunk; the sizes of a plan add up to the full
    // 32768 bytes.
    std::vector<codec::LzxBlockPlan> first;
    bool store_last;
  } cases[] = {
      {"verbatim", {{1, 32768}}, false},
      {"aligned then uncompressed", {{2, 16384}, {3, 16384}}, false},
      {"last chunk stored", {{1, 32768}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    MemDevice dev(rdtest::FixtureImage("rich"));
    const codec::Bytes plain = codec::SampleData(60000, 11);
    std::vector<std::vector<uint8_t>> chunks;
    // 60000 bytes make one full chunk and a last one of 27232 bytes, so a nonzero position means
    // the last chunk.
    for (size_t at = 0; at < plain.size(); at += 32768) {
      codec::Bytes piece(plain.begin() + at, plain.begin() + std::min(plain.size(), at + 32768));
      if (at && c.store_last) {
        chunks.push_back(piece);  // stored size equals decoded size: copied
        continue;
      }
      // LZX streams carry x86 call targets in translated form. The encoder is given the translated
      // copy, and the file must still read back as the untranslated data, which shows that the
      // reader undoes it. Each chunk is translated and encoded on its own, with a fresh encoder.
      codec::Bytes translated = piece;
      codec::LzxDoE8(translated);
      std::vector<codec::LzxBlockPlan> blocks = at == 0 ? c.first : std::vector<codec::LzxBlockPlan>{{1, piece.size()}};
      chunks.push_back(codec::LzxEncoder().Encode(translated, blocks));
    }
    RewriteWofStream(dev, "reparse/wof-1.bin", WofStream(chunks));
    Reader r;
    ASSERT_EQ(r.Open(dev), 0);
    int err = 0;
    std::vector<uint8_t> got = ReadFile(r.get(), Resolve(r.get(), "reparse/wof-1.bin"), 60000, &err);
    ASSERT_EQ(err, 0);
    EXPECT_EQ(got, plain);
  }
}

// An unknown provider or algorithm is a format the reader does not support (ENOTSUP), while a
// wrong version or length counts as damage (EIO).
TEST(ReaderWof, ReparseDataRulesAndBrokenChunks) {
  struct Case {
    const char* what;
    std::function<void(uint8_t*)> edit_reparse;  // the value of $REPARSE_POINT
    int want;
  } cases[] = {
      {"provider 1", [](uint8_t* v) { v[12] = 1; }, Q_ENOTSUP},
      {"algorithm 4", [](uint8_t* v) { v[20] = 4; }, Q_ENOTSUP},
      {"WOF version 2", [](uint8_t* v) { v[8] = 2; }, Q_EIO},
      {"file provider version 0", [](uint8_t* v) { v[16] = 0; }, Q_EIO},
      {"data length 12", [](uint8_t* v) { v[4] = 12; }, Q_EIO},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    MemDevice dev(rdtest::FixtureImage("rich"));
    EditRecord(dev, "reparse/wof-0.bin", [&](uint8_t* rec) {
      uint8_t* a = rdtest::FindAttr(rec, 0xC0, "");
      ASSERT_NE(a, nullptr);
      ASSERT_EQ(a[8], 0);  // resident
      // Bytes 20 and 21 of a resident attribute header give the offset of its value,
      // little-endian.
      c.edit_reparse(a + (a[20] | (a[21] << 8)));
    });
    Reader r;
    ASSERT_EQ(r.Open(dev), 0);
    int err = 0;
    ReadFile(r.get(), Resolve(r.get(), "reparse/wof-0.bin"), 10000, &err);
    EXPECT_EQ(err, c.want);
  }
  // A chunk that does not decode, and a table entry past the data: EIO.
  const codec::Bytes plain = codec::SampleData(10000, 3);
  for (int broken = 0; broken < 2; broken++) {
    MemDevice dev(rdtest::FixtureImage("rich"));
    std::vector<std::vector<uint8_t>> chunks;
    for (size_t at = 0; at < plain.size(); at += 4096) {
      codec::Bytes piece(plain.begin() + at, plain.begin() + std::min(plain.size(), at + 4096));
      chunks.push_back(codec::XpressCompress(piece));
    }
    std::vector<uint8_t> stream = WofStream(chunks);
    if (broken == 0) {
      // Three chunks have two table entries, so chunk 0 starts at byte 8. An XPRESS Huffman chunk
      // opens with 256 bytes of code lengths, and with all of them zero no symbol has a code.
      std::fill(stream.begin() + 8, stream.begin() + 8 + 256, 0);  // code lengths all 0
    } else {
      stream[0] = 0xFF;  // chunk 0 ends past the data area
      stream[1] = 0xFF;
    }
    RewriteWofStream(dev, "reparse/wof-0.bin", stream);
    Reader r;
    ASSERT_EQ(r.Open(dev), 0);
    int err = 0;
    ReadFile(r.get(), Resolve(r.get(), "reparse/wof-0.bin"), 10000, &err);
    EXPECT_EQ(err, Q_EIO) << broken;
  }
}

TEST(ReaderCompressed, UnsupportedCompressionUnitIsEnotsup) {
  MemDevice dev(rdtest::FixtureImage("rich"));
  EditRecord(dev, "compressed/text.txt", [](uint8_t* rec) {
    uint8_t* a = rdtest::FindAttr(rec, 0x80, "");
    ASSERT_NE(a, nullptr);
    ASSERT_EQ(a[8], 1);
    // The compression unit is a power of two in clusters: 4 means 16 clusters, and the edit makes
    // it 8.
    ASSERT_EQ(a[34], 4);
    a[34] = 3;
  });
  Reader r;
  ASSERT_EQ(r.Open(dev), 0);
  int err = 0;
  ReadFile(r.get(), Resolve(r.get(), "compressed/text.txt"), 300000, &err);
  EXPECT_EQ(err, Q_ENOTSUP);
}

TEST(ReaderOffline, AbsentDataIsNeverShownAsZeros) {
  MemDevice dev(rdtest::FixtureImage("rich"));
  Reader r;
  ASSERT_EQ(r.Open(dev), 0);
  for (const char* path : {"reparse/offline-dedup", "reparse/offline-cloud"}) {
    SCOPED_TRACE(path);
    uint64_t ref = Resolve(r.get(), path);
    ntfs_reader_inode ino{};
    ASSERT_EQ(ntfs_rd_inode_open(r.get(), ref, &ino), 0);
    EXPECT_EQ(ntfs_rd_is_offline(r.get(), &ino), 1);
    EXPECT_EQ(ntfs_rd_is_recall(r.get(), &ino), 1);  // attribute 0x1000
    EXPECT_EQ(ntfs_rd_is_wof(r.get(), &ino), 0);
    ntfs_reader_attr data{};
    ASSERT_EQ(ntfs_rd_attr_find(r.get(), &ino, 0x80, nullptr, 0, &data), 0);
    std::vector<uint8_t> buf(100);
    EXPECT_EQ(ntfs_rd_file_read(r.get(), &ino, &data, 0, buf.data(), 100), Q_EIO);  // its runs are holes
    // Starts nonzero so that the check below proves the failing call itself sets the count to 0.
    uint64_t done = 1;
    EXPECT_EQ(qntfs_file_read(r.get(), ref, 0, buf.data(), 100, &done), Q_EIO);  // needs a recall
    EXPECT_EQ(done, 0u);
    ntfs_rd_attr_close(r.get(), &data);
    ntfs_rd_inode_close(r.get(), &ino);
  }
}

TEST(ReaderVolumeRead, ClampsToTheFileSize) {
  MemDevice dev(rdtest::FixtureImage("rich"));
  Reader r;
  ASSERT_EQ(r.Open(dev), 0);
  uint64_t ref = Resolve(r.get(), "plain/size-4097.bin");
  std::vector<uint8_t> buf(8192);
  uint64_t done = 99;
  // Only 4097 - 4000 = 97 bytes are left, and a short read is a success.
  EXPECT_EQ(qntfs_file_read(r.get(), ref, 4000, buf.data(), 8192, &done), 0);
  EXPECT_EQ(done, 97u);
  // Reading at the very end succeeds with 0 bytes; it is not an error.
  EXPECT_EQ(qntfs_file_read(r.get(), ref, 4097, buf.data(), 10, &done), 0);
  EXPECT_EQ(done, 0u);
  EXPECT_EQ(qntfs_file_read(r.get(), ref, 0, buf.data(), 0, &done), 0);
  EXPECT_EQ(done, 0u);
  EXPECT_EQ(qntfs_file_read(r.get(), Resolve(r.get(), "plain"), 0, buf.data(), 10, &done), Q_ENOENT);
}

TEST(ReaderExtents, EligibilityAndExtents) {
  MemDevice dev(rdtest::FixtureImage("rich"));
  Reader r;
  ASSERT_EQ(r.Open(dev), 0);
  const uint32_t cs = r->info.cluster_size;
  auto open = [&](const char* path, uint8_t* eligible, ntfs_reader_attr* a) {
    uint64_t ref = Resolve(r.get(), path);
    ntfs_rd_stat st{};
    EXPECT_EQ(ntfs_rd_getattr(r.get(), ref, &st), 0);
    *a = ntfs_reader_attr{};
    // A file that is not eligible still opens without error; only the flag tells. The caller
    // closes the attribute in both cases.
    EXPECT_EQ(qntfs_koio_open(r.get(), ref, &st, a, eligible), 0) << path;
    return st;
  };
  struct Case {
    const char* path;
    uint8_t eligible;
  } cases[] = {
      {"plain/size-4097.bin", 1}, {"plain/size-1.bin", 0},  {"compressed/text.txt", 0},
      {"sparse/hole-10m.bin", 1}, {"sparse/islands.bin", 0},  // initialized size below the data size
      {"plain", 0},               {"reparse/sym-rel-file", 0},
  };
  for (const auto& c : cases) {
    // 9 is neither answer, so a flag left unset fails the comparison.
    uint8_t eligible = 9;
    ntfs_reader_attr a{};
    open(c.path, &eligible, &a);
    EXPECT_EQ(eligible, c.eligible) << c.path;
    // Entries for which no attribute data came back are skipped. For the others the extent call
    // must refuse by itself, even if a caller ignores the flag.
    if (!c.eligible && a.run_count + a.data_size) {
      qntfs_extent x{};
      EXPECT_EQ(qntfs_koio_extent(&a, cs, 0, ~0ull, &x), Q_EINVAL) << c.path;
    }
    ntfs_rd_attr_close(r.get(), &a);
  }
  // The last cluster of a 4097-byte file is mapped whole.
  uint8_t eligible;
  ntfs_reader_attr a{};
  open("plain/size-4097.bin", &eligible, &a);
  qntfs_extent x{};
  ASSERT_EQ(qntfs_koio_extent(&a, cs, 4096, ~0ull, &x), 0);
  EXPECT_EQ(x.file_offset, 4096u);
  EXPECT_EQ(x.length, cs);
  EXPECT_EQ(x.hole, 0);
  const ntfs_reader_run* run = ntfs_rd::RunFind(&a, 1);
  ASSERT_NE(run, nullptr);
  // The wanted cluster is VCN 1, so its place is counted from the start of the run that holds it.
  EXPECT_EQ(x.device_offset, (static_cast<uint64_t>(run->lcn) + 1 - static_cast<uint64_t>(run->vcn)) * cs);
  // The device bytes are the file's bytes.
  std::vector<uint8_t> via_file(97), via_device(97);
  uint64_t done = 0;
  ASSERT_EQ(qntfs_file_read(r.get(), Resolve(r.get(), "plain/size-4097.bin"), 4000, via_file.data(), 97, &done), 0);
  ASSERT_EQ(qntfs_koio_extent(&a, cs, 4000, ~0ull, &x), 0);
  // The 97 bytes span two clusters, 96 in the first and 1 in the second, so one copy needs them
  // side by side on the device.
  std::memcpy(via_device.data(), dev.data() + x.device_offset, 97);
  EXPECT_EQ(via_file, via_device);
  // The end is the data size, not the end of the last cluster, although the extent at 4096 reached
  // past it.
  EXPECT_EQ(qntfs_koio_extent(&a, cs, 4097, ~0ull, &x), Q_ENOENT);
  EXPECT_EQ(qntfs_koio_extent(&a, cs, 100, 100, &x), Q_ENOENT);  // at the limit
  EXPECT_EQ(qntfs_koio_extent(&a, 0, 0, ~0ull, &x), Q_EINVAL);
  ntfs_rd_attr_close(r.get(), &a);
  // A sparse file: holes are hole extents; walking the extents covers the file.
  open("sparse/hole-10m.bin", &eligible, &a);
  uint64_t pos = 0, holes = 0, data = 0;
  // The walk ends at the first nonzero result, which is expected once pos reaches the data size.
  while (qntfs_koio_extent(&a, cs, pos, ~0ull, &x) == 0) {
    EXPECT_EQ(x.file_offset, pos);
    if (x.hole) {
      EXPECT_EQ(x.device_offset, 0u);
      holes++;
    } else {
      data++;
    }
    pos += x.length;
  }
  // The last extent may run to the end of its cluster, so pos can end beyond the data size.
  EXPECT_GE(pos, a.data_size);
  EXPECT_GE(holes, 1u);
  EXPECT_GE(data, 1u);
  ntfs_rd_attr_close(r.get(), &a);
}

}  // namespace
