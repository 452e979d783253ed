// Volume open, boot sector rules, fixups, records, attribute parsing,
// mapping pairs, runlist merging, attribute reads, time conversion, file
// counts, and failure injection at every device read and allocation.

#include <gtest/gtest.h>


#include "ntfs/reader/ntfs_rd_dir.h"
#include "ntfs/reader/ntfs_rd_internal.h"
#include "ntfs/reader/ntfs_reader.h"
#include "ntfs/reader/testing/rd_test_util.h"

#include <cstdlib>

namespace {

using rdtest::MemDevice;
using rdtest::Reader;

// Returns the path of the image; tests load it into a MemDevice and edit that copy.
std::string PlainImage() { return rdtest::MakeImage("plain4k", "v1", 64 << 20, "-L LAB -c 4096"); }

// A small volume for the failure-injection loops.
std::string TinyImage() { return rdtest::MakeImage("tiny", "v1", 4 << 20, "-c 4096"); }

// The two files cover both kinds of storage: 10000 bytes are kept outside the record, in three
// 4096-byte clusters, while 5 bytes stay resident. Byte i of the large file is 'a' + i % 26, so
// any offset can be checked without keeping the data.
std::string SmallFilesImage() {
  return rdtest::MakeImage("smallfiles", "v1", 64 << 20, "-c 4096", [](const std::string& m) {
    std::string data;
    for (int i = 0; i < 10000; i++) data.push_back(static_cast<char>('a' + i % 26));
    rdtest::WriteFile(m + "/ten-thousand.txt", data);
    rdtest::WriteFile(m + "/tiny.txt", "hello");
  });
}

// Takes the number after the first "key:" that ntfsinfo prints; stoull skips the blanks after the
// colon. A missing key throws, so the test fails instead of comparing with a made-up value.
uint64_t NtfsinfoValue(const std::string& img, const std::string& key) {
  std::string out = rdtest::Shell("ntfsinfo -m '" + img + "'");
  size_t at = out.find(key + ":");
  if (at == std::string::npos) throw std::runtime_error("no " + key + " in ntfsinfo output");
  return std::stoull(out.substr(at + key.size() + 1));
}

// One volume to format and the sizes in bytes that the reader must report for it.
struct GeometryCase {
  const char* name;
  uint64_t size;
  const char* args;
  uint32_t sector, cluster, record, index;
};

TEST(ReaderOpen, ReportsTheGeometryAndFactsOfFreshVolumes) {
  const GeometryCase cases[] = {
      {"geo512", 32 << 20, "-c 512", 512, 512, 1024, 4096},
      {"geo4k", 64 << 20, "-L LAB -c 4096", 512, 4096, 1024, 4096},
      {"geo64k", 128 << 20, "-c 65536", 512, 65536, 1024, 4096},
      {"geo4kn", 64 << 20, "-s 4096 -c 4096", 4096, 4096, 4096, 4096},
      {"geo2m", 1ull << 30, "-c 2097152", 512, 2 << 20, 1024, 4096},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string img = rdtest::MakeImage(c.name, "v1", c.size, c.args);
    MemDevice dev(img);
    Reader r;
    ASSERT_EQ(r.Open(dev), 0);
    const ntfs_rd_info* info = ntfs_rd_volume_info(r.get());
    EXPECT_EQ(info->sector_size, c.sector);
    EXPECT_EQ(info->cluster_size, c.cluster);
    EXPECT_EQ(info->record_size, c.record);
    EXPECT_EQ(info->index_size, c.index);
    // The cluster counts are compared with those of ntfsinfo, an independent reader, since they
    // depend on how the volume was formatted.
    EXPECT_EQ(info->total_clusters, NtfsinfoValue(img, "Volume Size in Clusters"));
    EXPECT_EQ(info->free_clusters, NtfsinfoValue(img, "Free Clusters"));
    // The serial number is the 64-bit value at byte 72 of the boot sector.
    EXPECT_EQ(info->serial, dev.Get64(72));
    EXPECT_EQ(info->major, 3);
    EXPECT_EQ(info->minor, 1);
    EXPECT_EQ(info->flags & 1, 0);
    // The expected label follows from the arguments: only the case that passes -L LAB has one, the
    // others must report an empty name.
    EXPECT_STREQ(info->name, std::string(c.args).find("-L LAB") != std::string::npos ? "LAB" : "");
    // Only $Extend is hidden on a fresh volume besides the system records
    // ($ObjId, $Quota, $Reparse are found there by name).
    EXPECT_GE(r->hidden_count, 1u);
    EXPECT_EQ(r->hidden[0], 11u);
  }
}

TEST(ReaderOpen, ReleasesEverythingItTook) {
  MemDevice dev(PlainImage());
  {
    // The inner scope destroys the Reader before the device's live allocations are counted.
    Reader r;
    ASSERT_EQ(r.Open(dev), 0);
  }
  EXPECT_EQ(dev.live.load(), 0);
}

// One edit of a good boot sector. The cluster and record sizes are compared only when the parse is
// expected to succeed.
struct BootCase {
  const char* what;
  std::function<void(MemDevice&)> edit;
  int want;  // expected result of BootSectorParse
  uint32_t cluster = 0;
  uint32_t record = 0;
};

TEST(ReaderOpen, BootSectorRules) {
  const std::string base = PlainImage();
  const std::vector<uint8_t> sector = rdtest::ReadFile(base);
  // Size bytes are read as counts or, when negative as signed bytes, as powers of two. Record byte
  // 0xF7 is -9, so 2^9 = 512 bytes. Sectors per cluster 244 is -12, so 4096 sectors of 512 bytes
  // make 2 MiB; 243 would make 4 MiB and is refused. The cases with large clusters also move the
  // $MFTMirr LCN to 1, as the volume then has far fewer clusters for it to lie in.
  const BootCase cases[] = {
      {"as made", [](MemDevice&) {}, 0, 4096, 1024},
      {"OEM id", [](MemDevice& d) { d.Put8(3, 'X'); }, Q_EINVAL},
      {"end marker", [](MemDevice& d) { d.Put8(511, 0); }, Q_EINVAL},
      {"bps 128", [](MemDevice& d) { d.Put16(11, 128); }, Q_EINVAL},
      {"bps 8192", [](MemDevice& d) { d.Put16(11, 8192); }, Q_EINVAL},
      {"bps 768", [](MemDevice& d) { d.Put16(11, 768); }, Q_EINVAL},
      {"bps 256", [](MemDevice& d) { d.Put16(11, 256); }, 0, 2048, 1024},
      {"spc 0", [](MemDevice& d) { d.Put8(13, 0); }, Q_EINVAL},
      {"spc 3", [](MemDevice& d) { d.Put8(13, 3); }, Q_EINVAL},
      {"spc 128", [](MemDevice& d) { d.Put8(13, 128); d.Put64(56, 1); }, 0, 65536, 1024},
      {"spc 244 is 2 MiB", [](MemDevice& d) { d.Put8(13, 244); d.Put8(68, 0xF4); d.Put64(56, 1); }, 0, 2 << 20, 1024},
      {"spc 243 is 4 MiB", [](MemDevice& d) { d.Put8(13, 243); }, Q_EINVAL},
      {"spc 200", [](MemDevice& d) { d.Put8(13, 200); }, Q_EINVAL},
      {"no sectors", [](MemDevice& d) { d.Put64(40, 0); }, Q_EINVAL},
      {"too many sectors", [](MemDevice& d) { d.Put64(40, (~0ull >> 1) / 512 + 1); }, Q_EINVAL},
      {"$MFT LCN 0", [](MemDevice& d) { d.Put64(48, 0); }, Q_EINVAL},
      {"$MFT LCN past end", [](MemDevice& d) { d.Put64(48, d.Get64(40) / 8); }, Q_EINVAL},
      {"$MFTMirr LCN 0", [](MemDevice& d) { d.Put64(56, 0); }, Q_EINVAL},
      {"$MFTMirr LCN past end", [](MemDevice& d) { d.Put64(56, d.Get64(40) / 8); }, Q_EINVAL},
      {"$MFTMirr LCN last cluster", [](MemDevice& d) { d.Put64(56, d.Get64(40) / 8 - 1); }, 0, 4096, 1024},
      {"record -9 is 512", [](MemDevice& d) { d.Put8(64, 0xF7); }, 0, 4096, 512},
      {"record -16 is 64 KiB", [](MemDevice& d) { d.Put8(64, 0xF0); }, 0, 4096, 65536},
      {"record -17", [](MemDevice& d) { d.Put8(64, 0xEF); }, Q_EINVAL},
      {"record -8", [](MemDevice& d) { d.Put8(64, 0xF8); }, Q_EINVAL},
      {"record 0", [](MemDevice& d) { d.Put8(64, 0); }, Q_EINVAL},
      {"record 1 cluster", [](MemDevice& d) { d.Put8(64, 1); }, 0, 4096, 4096},
      {"record 16 clusters", [](MemDevice& d) { d.Put8(64, 16); }, 0, 4096, 65536},
      {"record 32 clusters", [](MemDevice& d) { d.Put8(64, 32); }, Q_EINVAL},
      {"record 65", [](MemDevice& d) { d.Put8(64, 65); }, Q_EINVAL},
      {"record 3 clusters", [](MemDevice& d) { d.Put8(64, 3); }, Q_EINVAL},
      {"index -8", [](MemDevice& d) { d.Put8(68, 0xF8); }, Q_EINVAL},
      {"index 0", [](MemDevice& d) { d.Put8(68, 0); }, Q_EINVAL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The parser works on the sector alone, so 512 bytes are enough and each case starts from an
    // unedited copy.
    MemDevice dev(std::vector<uint8_t>(sector.begin(), sector.begin() + 512));
    c.edit(dev);
    ntfs_reader r{};
    uint64_t lcn = 0;
    EXPECT_EQ(ntfs_rd::BootSectorParse(&r, dev.data(), &lcn), c.want);
    if (c.want == 0) {
      EXPECT_EQ(r.info.cluster_size, c.cluster);
      EXPECT_EQ(r.info.record_size, c.record);
      // Total sectors divided by sectors per cluster: for 4096-byte clusters and 512-byte sectors
      // the divisor is 8.
      EXPECT_EQ(r.info.total_clusters, dev.Get64(40) / (c.cluster / dev.Get16(11)));
      EXPECT_EQ(lcn, dev.Get64(48));
    }
  }
  // Through the whole open: a non-NTFS sector is EINVAL and is logged.
  MemDevice dev(base);
  dev.Put8(13, 243);
  std::string logged;
  ntfs_rd_io_ops ops = dev.Ops();
  // The log callback is a plain function pointer, so its lambda cannot capture; the static pointer
  // is how it reaches the local string.
  static std::string* sink;
  sink = &logged;
  ops.log = [](void*, const char* text) { *sink += text; };
  // The handle starts as a non-null value so that the check below proves that a failed open clears
  // it.
  ntfs_reader* r = reinterpret_cast<ntfs_reader*>(1);
  EXPECT_EQ(ntfs_rd_open(&ops, &r), Q_EINVAL);
  EXPECT_EQ(r, nullptr);
  EXPECT_EQ(logged, "NTFS volume load failed");
  EXPECT_EQ(dev.live.load(), 0);
}

// With the device size given, a damaged primary that still names NTFS gives
// way to the backup in the last sector (and says so); a primary naming
// another file system, or a backup out of place, does not.
TEST(ReaderOpen, DamagedPrimaryBootSectorGivesWayToTheBackup) {
  struct Case {
    const char* what;
    std::function<void(MemDevice&)> edit;
    bool size_known;
    int want;
  };
  // Offset of the device's last 512-byte sector, where the backup boot sector lies.
  const uint64_t last = [] { MemDevice d(PlainImage()); return d.size() - 512; }();
  // Damage to the primary alone is recoverable. The last two cases spoil the backup as well: one
  // gives it the same bad cluster size, the other lowers its sector count at byte 40 by one, so
  // that it no longer matches the place where it was found.
  const Case cases[] = {
      {"end marker", [](MemDevice& d) { d.Put8(511, 0); }, true, 0},
      {"3 sectors per cluster", [](MemDevice& d) { d.Put8(13, 3); }, true, 0},
      {"$MFT past the end", [](MemDevice& d) { d.Put64(48, d.Get64(40)); }, true, 0},
      {"device size unknown", [](MemDevice& d) { d.Put8(13, 3); }, false, Q_EINVAL},
      {"another file system", [](MemDevice& d) { std::memcpy(d.data() + 3, "mkfs.fat", 8); }, true, Q_EINVAL},
      {"backup damaged too", [last](MemDevice& d) { d.Put8(13, 3); d.Put8(last + 13, 3); }, true, Q_EINVAL},
      {"backup not in its place", [last](MemDevice& d) { d.Put8(13, 3); d.Put64(last + 40, d.Get64(last + 40) - 1); },
       true, Q_EINVAL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MemDevice dev(PlainImage());
    c.edit(dev);
    ntfs_rd_io_ops ops = dev.Ops();
    // Without the device size the open cannot tell where the last sector is, so the same damage
    // that is recoverable elsewhere must fail.
    if (c.size_known) ops.device_size = dev.size();
    static std::string* sink;
    std::string logged;
    // The string is new in each round, so the static pointer must be set again before the open can
    // log.
    sink = &logged;
    ops.log = [](void*, const char* text) { *sink += text; };
    ntfs_reader* r = nullptr;
    ASSERT_EQ(ntfs_rd_open(&ops, &r), c.want);
    if (c.want == 0) {
      // Comparing the whole text also shows that the message is logged once and nothing else is.
      EXPECT_EQ(logged, "NTFS primary boot sector damaged: the backup boot sector is used");
      EXPECT_EQ(ntfs_rd_volume_info(r)->cluster_size, 4096u);
      // Reading the root directory's inode proves that the geometry from the backup really leads
      // to $MFT, not just that the sector parsed.
      ntfs_reader_inode root;
      EXPECT_EQ(ntfs_rd_inode_open(r, 5, &root), 0);
      ntfs_rd_inode_close(r, &root);
      ntfs_rd_close(r);
    }
    EXPECT_EQ(dev.live.load(), 0);
  }
}

TEST(ReaderOpen, RejectsMissingArguments) {
  MemDevice dev(PlainImage());
  ntfs_reader* r = nullptr;
  ntfs_rd_io_ops ops = dev.Ops();
  EXPECT_EQ(ntfs_rd_open(nullptr, &r), Q_EINVAL);
  EXPECT_EQ(ntfs_rd_open(&ops, nullptr), Q_EINVAL);
  ops.read = nullptr;
  EXPECT_EQ(ntfs_rd_open(&ops, &r), Q_EINVAL);
  // The callbacks are restored before the next one is removed, so each open lacks exactly one.
  ops = dev.Ops();
  ops.alloc = nullptr;
  EXPECT_EQ(ntfs_rd_open(&ops, &r), Q_EINVAL);
  // Closing a null handle must simply return.
  ntfs_rd_close(nullptr);
}

// Every device read of the open failing in turn, then every allocation:
// the open fails cleanly, returns nothing and leaks nothing.
TEST(ReaderOpen, SurvivesAFailureAtEveryReadAndAllocation) {
  const std::string base = TinyImage();
  uint64_t reads, allocs;
  {
    // A clean open first counts the reads and allocations. The loops below rely on later opens of
    // the same image making them in the same order.
    MemDevice dev(base);
    Reader r;
    ASSERT_EQ(r.Open(dev), 0);
    reads = dev.reads;
    allocs = dev.allocs;
  }
  // Failures are numbered from 1, so the loop hits the first read, then the second, up to the last
  // one the clean open made.
  for (uint64_t n = 1; n <= reads; n++) {
    MemDevice dev(base);
    dev.fail_read = n;
    // Odd reads fail with Q_EIO and even ones with a negative value, so both branches of
    // DeviceRead's result mapping are exercised.
    dev.fail_errno = (n % 2) ? Q_EIO : -7;  // a negative result counts as EIO
    Reader r;
    EXPECT_EQ(r.Open(dev), Q_EIO) << "read " << n;
    EXPECT_EQ(r.get(), nullptr);
    EXPECT_EQ(dev.live.load(), 0);
  }
  // Each failed allocation must come back as Q_ENOMEM, with everything allocated before it
  // released.
  for (uint64_t n = 1; n <= allocs; n++) {
    MemDevice dev(base);
    dev.fail_alloc = n;
    Reader r;
    EXPECT_EQ(r.Open(dev), Q_ENOMEM) << "allocation " << n;
    EXPECT_EQ(dev.live.load(), 0);
  }
}

TEST(ReaderFixup, Rules) {
  struct Case {
    const char* what;
    uint64_t len;
    uint16_t off, count;
    std::function<void(std::vector<uint8_t>&)> edit;
    int want;
  };
  // Builds a protected buffer: filler 0xAB, update sequence number 0x1234 at off, and that number
  // at the end of each stride. The saved bytes for stride i are i and 0x55, so after a fixup each
  // stride end shows which array entry was put there.
  auto good = [](uint16_t off, uint16_t count, uint64_t len) {
    std::vector<uint8_t> b(len, 0xAB);
    b[4] = static_cast<uint8_t>(off);
    b[5] = static_cast<uint8_t>(off >> 8);
    b[6] = static_cast<uint8_t>(count);
    b[7] = 0;
    b[off] = 0x34;
    b[off + 1] = 0x12;
    // The length bound keeps the helper inside the buffer when the count is deliberately too
    // large: with count 4 and 1024 bytes it stops before i = 3, whose stride would end at 1536.
    for (uint16_t i = 1; i < count && i * 512u <= len; i++) {
      b[off + 2 * i] = static_cast<uint8_t>(i);
      b[off + 2 * i + 1] = 0x55;
      b[i * 512 - 2] = 0x34;
      b[i * 512 - 1] = 0x12;
    }
    return b;
  };
  const Case cases[] = {
      {"good 1024", 1024, 48, 3, nullptr, 0},
      {"good 4096", 4096, 40, 9, nullptr, 0},
      {"torn second stride", 1024, 48, 3, [](std::vector<uint8_t>& b) { b[1022] = 0; }, Q_EIO},
      {"odd offset", 1024, 49, 3, nullptr, Q_EIO},
      {"offset 6", 1024, 6, 3, nullptr, Q_EIO},
      {"count 1", 1024, 48, 1, nullptr, Q_EIO},
      {"count too large for len", 1024, 48, 4, nullptr, Q_EIO},
      {"array past the end", 1024, 1020, 3, nullptr, Q_EIO},
      {"too short", 6, 0, 0, nullptr, Q_EIO},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The helper writes the header fields and the array without checks, so cases where these would
    // not fit get a zeroed buffer instead.
    std::vector<uint8_t> b = c.len >= 8 && c.off + 6u <= c.len ? good(c.off, c.count, c.len)
                                                               : std::vector<uint8_t>(c.len, 0);
    if (c.edit) c.edit(b);
    // The handle is not used by the fixup, so null will do.
    EXPECT_EQ(ntfs_rd_fixup(nullptr, b.data(), b.size()), c.want);
    if (c.want == 0) {
      for (uint16_t i = 1; i < c.count; i++) {
        EXPECT_EQ(b[i * 512 - 2], i);
        EXPECT_EQ(b[i * 512 - 1], 0x55);
      }
    }
  }
}

// Device offset of a record through ntfs_rd_mft_record_offset.
uint64_t RecordOffset(ntfs_reader* r, uint64_t num) {
  uint64_t off = 0;
  // EXPECT is needed because a gtest ASSERT can only return from a void function. If the lookup
  // fails, the result stays 0 and the failure is still reported.
  EXPECT_EQ(ntfs_rd_mft_record_offset(r, num, &off), 0);
  return off;
}

TEST(ReaderRecords, ReferencesSequenceNumbersAndFreeRecords) {
  MemDevice dev(PlainImage());
  Reader r;
  ASSERT_EQ(r.Open(dev), 0);
  std::vector<uint8_t> buf(r->info.record_size);
  ASSERT_EQ(ntfs_rd_record_read(r.get(), 5, buf.data()), 0);
  // The record's own sequence number is the little-endian value at bytes 16 and 17.
  uint16_t seq = static_cast<uint16_t>(buf[16] | (buf[17] << 8));
  EXPECT_EQ(ntfs_rd_record_read(r.get(), (uint64_t{seq} << 48) | 5, buf.data()), 0);
  // The sequence number sits in the top 16 bits of a reference, so one more than the real value
  // names an earlier or later use of the record and must be refused as stale.
  EXPECT_EQ(ntfs_rd_record_read(r.get(), (uint64_t{seq + 1u} << 48) | 5, buf.data()), Q_ESTALE);
  // Valid numbers run from 0 to records - 1, so this is the first one past the end.
  const uint64_t records = r->mft.data_size / r->info.record_size;
  EXPECT_EQ(ntfs_rd_record_read(r.get(), records, buf.data()), Q_ENOENT);
  uint64_t off = 0;
  EXPECT_EQ(ntfs_rd_mft_record_offset(r.get(), records, &off), Q_ENOENT);
  EXPECT_EQ(ntfs_rd_mft_record_offset(r.get(), 0, nullptr), Q_EINVAL);
  // $MFT's record 0 lies at the boot sector's $MFT LCN.
  EXPECT_EQ(RecordOffset(r.get(), 0), dev.Get64(48) * r->info.cluster_size);
}

TEST(ReaderRecords, DamagedRecordsAreEio) {
  const std::string base = PlainImage();
  uint64_t off;
  uint32_t rs;
  {
    // A separate open of the undamaged volume finds where record 5, the root directory, lies; the
    // cases then edit those bytes directly.
    MemDevice dev(base);
    Reader r;
    ASSERT_EQ(r.Open(dev), 0);
    off = RecordOffset(r.get(), 5);
    rs = r->info.record_size;
  }
  struct Case {
    const char* what;
    std::function<void(uint8_t*)> edit;
    bool protect;  // apply the edit under the fixup
    int want;
  };
  // The values sit just outside the rules of RecordCheck: offset 40 is below 42, offset 60 is not
  // a multiple of 8, 0x0801 = 2049 bytes in use exceed a 1024-byte record, and an allocated size
  // of 2048 differs from the record size.
  const Case cases[] = {
      {"magic", [](uint8_t* b) { std::memcpy(b, "BAAD", 4); }, true, Q_EIO},
      {"attribute offset 40", [](uint8_t* b) { b[20] = 40; }, true, Q_EIO},
      {"attribute offset unaligned", [](uint8_t* b) { b[20] = 60; }, true, Q_EIO},
      {"bytes in use past the record", [](uint8_t* b) { b[24] = 0x01; b[25] = 0x08; }, true, Q_EIO},
      {"bytes allocated", [](uint8_t* b) { b[29] = 0x08; }, true, Q_EIO},
      {"not in use", [](uint8_t* b) { b[22] &= ~1; }, true, Q_ENOENT},
      {"torn", [](uint8_t* b) { b[1022] ^= 0xFF; }, false, Q_EIO},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    MemDevice dev(base);
    uint8_t* rec = dev.data() + off;
    // An edit under the fixup leaves the stride ends consistent, so that the check being tested
    // rejects the record and not the fixup. The torn case needs the opposite: changing byte 1022
    // breaks the second stride's end.
    if (c.protect) {
      rdtest::EditProtected(rec, rs, c.edit);
    } else {
      c.edit(rec);
    }
    Reader r;
    // The open itself must still succeed, since the damage is confined to the root directory's
    // record.
    ASSERT_EQ(r.Open(dev), 0);
    std::vector<uint8_t> buf(rs);
    EXPECT_EQ(ntfs_rd_record_read(r.get(), 5, buf.data()), c.want);
    ntfs_reader_inode ino{};
    EXPECT_EQ(ntfs_rd_inode_open(r.get(), 5, &ino), c.want);
    // A failed inode open must leave nothing to close.
    EXPECT_EQ(ino.records, nullptr);
  }
}

// A fake handle for parsing attribute records without a volume.
struct FakeReader {
  FakeReader() {
    r.ops = dev.Ops();
    r.info.cluster_size = 4096;
    r.info.record_size = 1024;
    // A small volume, so that a run can pass its end with small numbers: 16 clusters from LCN 992
    // end at 1008.
    r.info.total_clusters = 1000;
  }
  MemDevice dev{std::vector<uint8_t>{}};
  ntfs_reader r{};
};

// A non-resident attribute record with the given mapping pairs.
std::vector<uint8_t> NonResident(const std::vector<uint8_t>& pairs, int64_t lowest, int64_t highest,
                                 uint64_t data_size, uint16_t flags = 0) {
  // Compressed and sparse records carry an extra 8-byte compressed size at offset 64, which pushes
  // the mapping pairs to 72.
  uint32_t header = (flags & 0x80FF) ? 72 : 64;
  // The record length is rounded up to a multiple of 8: 64 + 5 bytes of pairs gives 72. The
  // padding is zero, so short pairs are followed by zero bytes even when their own terminator is
  // left out.
  uint32_t len = (header + static_cast<uint32_t>(pairs.size()) + 7) & ~7u;
  std::vector<uint8_t> a(len, 0);
  // MemDevice serves here only for its little-endian Put helpers.
  MemDevice d{a};
  d.Put32(0, 0x80);
  d.Put32(4, len);
  d.Put8(8, 1);
  d.Put16(12, flags);
  d.Put64(16, static_cast<uint64_t>(lowest));
  d.Put64(24, static_cast<uint64_t>(highest));
  d.Put16(32, static_cast<uint16_t>(header));
  // The allocated size is the data size rounded up to whole 4096-byte clusters: 5000 becomes 8192.
  d.Put64(40, (data_size + 4095) & ~4095ull);
  d.Put64(48, data_size);
  d.Put64(56, data_size);
  if (header == 72) d.Put64(64, 4096);
  std::copy(pairs.begin(), pairs.end(), d.data() + header);
  return std::vector<uint8_t>(d.data(), d.data() + d.size());
}

TEST(ReaderAttributes, MappingPairs) {
  struct Run {
    int64_t vcn, length, lcn;
    bool hole;
  };
  struct Case {
    const char* what;
    std::vector<uint8_t> pairs;
    int64_t highest;
    int want;
    std::vector<Run> runs;
  };
  // The low digit of a pair's first byte gives the size of the length field, the high digit that
  // of the LCN delta. 0x21 0x10 0x00 0x01 is 16 clusters at LCN 0x0100 = 256. Deltas are signed
  // and add up: 0xF0 is -16, so 32 becomes 16. A pair without a delta is a hole and leaves the
  // base alone, so the run after it lands at 10 + 1 = 11. Lengths are signed too, so 128 needs two
  // bytes.
  const Case cases[] = {
      {"one run", {0x21, 0x10, 0x00, 0x01, 0}, 15, 0, {{0, 16, 256, false}}},
      {"backwards delta", {0x11, 0x04, 0x20, 0x11, 0x04, 0xF0, 0}, 7, 0, {{0, 4, 32, false}, {4, 4, 16, false}}},
      {"hole between runs", {0x11, 0x02, 0x0A, 0x01, 0x03, 0x11, 0x01, 0x01, 0}, 5, 0,
       {{0, 2, 10, false}, {2, 3, -1, true}, {5, 1, 11, false}}},
      {"two-byte length 0x80", {0x12, 0x80, 0x00, 0x01, 0}, 127, 0, {{0, 128, 1, false}}},
      {"empty extent", {0}, -1, 0, {}},
      {"empty extent with highest 0", {0}, 0, 0, {}},
      {"offset field of 9 bytes", {0x91, 0x01, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0, Q_EIO, {}},
      {"length field of 9 bytes", {0x09, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0, Q_EIO, {}},
      {"length field of 0 bytes", {0x10, 0x01, 0}, 0, Q_EIO, {}},
      {"zero length", {0x11, 0x00, 0x01, 0}, 0, Q_EIO, {}},
      {"lcn brought to -1: a hole, as older volumes write them", {0x11, 0x01, 0xFF, 0}, 0, 0,
       {{0, 1, -1, true}}},
      {"lcn below -1", {0x11, 0x01, 0xFE, 0}, 0, Q_EIO, {}},
      {"run past the volume", {0x21, 0x10, 0xE0, 0x03, 0}, 15, Q_EIO, {}},
      {"highest vcn mismatch", {0x11, 0x04, 0x20, 0}, 9, Q_EIO, {}},
      // Eight bytes of pairs end the record exactly: no room for the zero.
      {"no terminator", {0x11, 0x01, 0x20, 0x11, 0x01, 0x01, 0x01, 0x01}, 2, Q_EIO, {}},
      {"pair past the record", {0x11, 0x01, 0x20, 0x11, 0x01, 0x01, 0x01, 0x48}, 2, Q_EIO, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeReader f;
    std::vector<uint8_t> a = NonResident(c.pairs, 0, c.highest, 0);
    ntfs_reader_attr attr{};
    // The highest VCN must agree with the pairs: 4 clusters from VCN 0 end at 3, so a header
    // saying 9 is refused.
    EXPECT_EQ(ntfs_rd::AttrParse(&f.r, a.data(), static_cast<uint32_t>(a.size()), true, &attr), c.want);
    if (c.want == 0) {
      ASSERT_EQ(attr.run_count, c.runs.size());
      for (size_t i = 0; i < c.runs.size(); i++) {
        EXPECT_EQ(attr.runs[i].vcn, c.runs[i].vcn) << i;
        EXPECT_EQ(attr.runs[i].length, c.runs[i].length) << i;
        EXPECT_EQ(attr.runs[i].hole != 0, c.runs[i].hole) << i;
        // For a hole only the flag matters; its LCN is not compared.
        if (!c.runs[i].hole) {
          EXPECT_EQ(attr.runs[i].lcn, c.runs[i].lcn) << i;
        }
      }
    } else {
      // A failed parse must not leave a run array behind.
      EXPECT_EQ(attr.runs, nullptr);
    }
    ntfs_rd_attr_close(&f.r, &attr);
  }
  FakeReader f;
  EXPECT_EQ(f.dev.live.load(), 0);
}

TEST(ReaderAttributes, RecordHeaderRules) {
  struct Case {
    const char* what;
    std::function<void(MemDevice&)> edit;
    int want;
  };
  const Case cases[] = {
      {"good", [](MemDevice&) {}, 0},
      {"negative lowest vcn", [](MemDevice& d) { d.Put64(16, ~0ull); }, Q_EIO},
      {"mapping pairs offset 56", [](MemDevice& d) { d.Put16(32, 56); }, Q_EIO},
      {"mapping pairs offset past the record", [](MemDevice& d) { d.Put16(32, 200); }, Q_EIO},
      {"initialized above data", [](MemDevice& d) { d.Put64(56, d.Get64(48) + 1); }, Q_EIO},
      {"negative data size", [](MemDevice& d) { d.Put64(48, ~0ull); d.Put64(56, 0); }, Q_EIO},
      {"name before the header end", [](MemDevice& d) { d.Put8(9, 1); d.Put16(10, 20); }, Q_EIO},
      {"name past the record", [](MemDevice& d) { d.Put8(9, 10); d.Put16(10, 64); }, Q_EIO},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeReader f;
    // The baseline is a 72-byte record mapping VCN 0 to 3 at LCN 32 with 16384 bytes of data. Each
    // edit breaks one rule: a name of 10 units at offset 64, for instance, would end at 84, past
    // the record.
    MemDevice d{NonResident({0x11, 0x04, 0x20, 0}, 0, 3, 16384)};
    c.edit(d);
    ntfs_reader_attr attr{};
    EXPECT_EQ(ntfs_rd::AttrParse(&f.r, d.data(), static_cast<uint32_t>(d.size()), true, &attr),
              c.want);
    ntfs_rd_attr_close(&f.r, &attr);
  }
  // A compressed or sparse record needs the 72-byte header and reports its
  // compressed size as the allocated size.
  FakeReader f;
  // Flag 0x8000 marks a sparse attribute and makes the helper write the 72-byte header.
  std::vector<uint8_t> sparse = NonResident({0x11, 0x04, 0x20, 0}, 0, 3, 16384, 0x8000);
  ntfs_reader_attr attr{};
  ASSERT_EQ(ntfs_rd::AttrParse(&f.r, sparse.data(), static_cast<uint32_t>(sparse.size()), true, &attr), 0);
  // The four clusters give 16384 allocated bytes, but the compressed size field holds 4096, and
  // that is what must be reported.
  EXPECT_EQ(attr.allocated_size, 4096u);
  ntfs_rd_attr_close(&f.r, &attr);
  // A resident value must lie inside the record.
  MemDevice res{std::vector<uint8_t>(32, 0)};
  res.Put32(0, 0x80);
  res.Put32(4, 32);
  // An 8-byte value at offset 24 ends exactly at the record's 32 bytes, the largest that fits
  // there.
  res.Put32(16, 8);
  res.Put16(20, 24);
  ASSERT_EQ(ntfs_rd::AttrParse(&f.r, res.data(), 32, true, &attr), 0);
  EXPECT_EQ(attr.data_size, 8u);
  // The attribute owns its value here, so it has to be closed like one with runs.
  EXPECT_TRUE(attr.value_owned);
  ntfs_rd_attr_close(&f.r, &attr);
  // One byte more would end at 33, outside the record.
  res.Put32(16, 9);
  EXPECT_EQ(ntfs_rd::AttrParse(&f.r, res.data(), 32, true, &attr), Q_EIO);
  res.Put32(16, 8);
  // Offset 16 would place the value inside the 24-byte resident header.
  res.Put16(20, 16);
  EXPECT_EQ(ntfs_rd::AttrParse(&f.r, res.data(), 32, true, &attr), Q_EIO);
}

TEST(ReaderAttributes, ExtentsMergeSortedAndOverlapsAreEio) {
  FakeReader f;
  // Only the extent that starts at VCN 0 is given the data size; the others are built with 0, as
  // continuation extents.
  auto parse = [&](const std::vector<uint8_t>& pairs, int64_t lowest, int64_t highest) {
    std::vector<uint8_t> a = NonResident(pairs, lowest, highest, lowest == 0 ? 12 * 4096 : 0);
    ntfs_reader_attr attr{};
    EXPECT_EQ(ntfs_rd::AttrParse(&f.r, a.data(), static_cast<uint32_t>(a.size()), true, &attr), 0);
    return attr;
  };
  // Extents of vcn 8-11, 0-3 and 4-7 found in that order.
  ntfs_reader_attr merged = parse({0x11, 0x04, 0x40, 0}, 8, 11);
  ntfs_reader_attr first = parse({0x11, 0x04, 0x10, 0}, 0, 3);
  ntfs_reader_attr middle = parse({0x11, 0x04, 0x20, 0}, 4, 7);
  // The merge target is the extent found first, VCN 8 to 11, so both others have to be inserted
  // before runs already present, the second of them in the gap between two.
  ASSERT_EQ(ntfs_rd::RunlistMerge(&f.r, &merged, &first), 0);
  ASSERT_EQ(ntfs_rd::RunlistMerge(&f.r, &merged, &middle), 0);
  ASSERT_EQ(merged.run_count, 3u);
  EXPECT_EQ(merged.runs[0].lcn, 0x10);
  EXPECT_EQ(merged.runs[1].lcn, 0x20);
  EXPECT_EQ(merged.runs[2].lcn, 0x40);
  // The target began as a continuation extent with size 0, so the real size is set by hand before
  // validation.
  merged.data_size = 12 * 4096;
  EXPECT_TRUE(ntfs_rd::RunlistValid(&f.r, &merged));
  // Twelve clusters hold 49152 bytes; one byte more would need a thirteenth that no run maps.
  merged.data_size = 12 * 4096 + 1;
  EXPECT_FALSE(ntfs_rd::RunlistValid(&f.r, &merged));
  // An extent overlapping vcn 6-9 is refused.
  ntfs_reader_attr overlap = parse({0x11, 0x04, 0x60, 0}, 6, 9);
  // VCN 6 to 9 collides with both 4 to 7 and 8 to 11.
  EXPECT_EQ(ntfs_rd::RunlistMerge(&f.r, &merged, &overlap), Q_EIO);
  // Merging does not close the source, so each parsed attribute is closed separately, the refused
  // one included.
  ntfs_rd_attr_close(&f.r, &merged);
  ntfs_rd_attr_close(&f.r, &first);
  ntfs_rd_attr_close(&f.r, &middle);
  ntfs_rd_attr_close(&f.r, &overlap);
}

TEST(ReaderAttributes, ReadsZerosPastTheInitializedSizeAndRefusesPastTheDataSize) {
  const std::string base = SmallFilesImage();
  MemDevice dev(base);
  uint64_t ref, off;
  uint32_t rs;
  {
    // The first handle only locates the file's record. It is gone before the bytes change, so
    // nothing it had read can hide the edit.
    Reader r;
    ASSERT_EQ(r.Open(dev), 0);
    ntfs_rd_dirent d;
    ASSERT_EQ(ntfs_rd_lookup(r.get(), NTFS_RD_ROOT, "ten-thousand.txt", &d), 0);
    ref = d.reference;
    // The mask drops the sequence number and keeps the 48-bit record number.
    off = RecordOffset(r.get(), ref & 0xFFFFFFFFFFFF);
    rs = r->info.record_size;
  }
  // Cut the initialized size of the file's $DATA to 5000.
  rdtest::EditProtected(dev.data() + off, rs, [](uint8_t* rec) {
    // Walks the raw attributes from the offset at byte 20, each one leading to the next by its
    // length.
    uint32_t pos = rec[20] | (rec[21] << 8);
    for (;;) {
      uint32_t type = rec[pos] | (rec[pos + 1] << 8) | (rec[pos + 2] << 16) | (uint32_t{rec[pos + 3]} << 24);
      uint32_t len = rec[pos + 4] | (rec[pos + 5] << 8);
      // 0xFFFFFFFF ends the attribute list, so meeting it means there was no $DATA. The ASSERT
      // then leaves the lambda rather than running on past the record.
      ASSERT_NE(type, 0xFFFFFFFFu);
      if (type == 0x80) {
        ASSERT_EQ(rec[pos + 8], 1);  // non-resident
        // The initialized size is at offset 56 of a non-resident header. 5000 is 0x1388, stored as
        // 0x88 and 0x13; the higher bytes are already 0, because the old value of 10000 also fits
        // in 16 bits.
        rec[pos + 56] = 5000 & 0xFF;
        rec[pos + 57] = 5000 >> 8;
        return;
      }
      pos += len;
    }
  });
  Reader r;
  ASSERT_EQ(r.Open(dev), 0);
  ntfs_reader_inode ino{};
  ASSERT_EQ(ntfs_rd_inode_open(r.get(), ref, &ino), 0);
  ntfs_reader_attr data{};
  ASSERT_EQ(ntfs_rd_attr_find(r.get(), &ino, 0x80, nullptr, 0, &data), 0);
  EXPECT_EQ(data.data_size, 10000u);
  EXPECT_EQ(data.initialized_size, 5000u);
  // The filler differs from 0, so the zeros checked below must have been written by the read.
  std::vector<uint8_t> buf(10000, 0xEE);
  ASSERT_EQ(ntfs_rd_attr_read(r.get(), &data, 0, buf.data(), 10000), 0);
  for (int i = 0; i < 5000; i++) ASSERT_EQ(buf[i], 'a' + i % 26) << i;
  for (int i = 5000; i < 10000; i++) ASSERT_EQ(buf[i], 0) << i;
  // This read straddles the initialized size: index 9 is file byte 4999, the last real one, and
  // index 10 is byte 5000, the first that must read as zero.
  EXPECT_EQ(ntfs_rd_attr_read(r.get(), &data, 4990, buf.data(), 20), 0);
  EXPECT_EQ(buf[9], 'a' + 4999 % 26);
  EXPECT_EQ(buf[10], 0);
  // Bytes 9999 and 10000 are asked for, and the second lies past the end; the whole read is
  // refused instead of being cut short.
  EXPECT_EQ(ntfs_rd_attr_read(r.get(), &data, 9999, buf.data(), 2), Q_EINVAL);
  // The offset plus the length overflows 64 bits here and must not wrap around to a small,
  // valid-looking end.
  EXPECT_EQ(ntfs_rd_attr_read(r.get(), &data, ~0ull, buf.data(), 2), Q_EINVAL);
  // An empty read exactly at the end is allowed.
  EXPECT_EQ(ntfs_rd_attr_read(r.get(), &data, 10000, buf.data(), 0), 0);
  ntfs_rd_attr_close(r.get(), &data);
  ntfs_rd_inode_close(r.get(), &ino);
}

TEST(ReaderAttributes, WalkReturnsEveryRecordThenEnoent) {
  MemDevice dev(SmallFilesImage());
  Reader r;
  ASSERT_EQ(r.Open(dev), 0);
  ntfs_rd_dirent d;
  ASSERT_EQ(ntfs_rd_lookup(r.get(), NTFS_RD_ROOT, "tiny.txt", &d), 0);
  ntfs_reader_inode ino{};
  ASSERT_EQ(ntfs_rd_inode_open(r.get(), d.reference, &ino), 0);
  std::vector<uint32_t> types;
  // A cursor of 0 starts the walk, and each call moves it on.
  uint64_t cursor = 0;
  ntfs_reader_attr a{};
  int err;
  while ((err = ntfs_rd_attr_next(r.get(), &ino, &cursor, &a)) == 0) {
    types.push_back(a.type);
    if (a.type == 0x80) {
      EXPECT_TRUE(a.resident);
      ASSERT_EQ(a.data_size, 5u);
      EXPECT_EQ(std::string(reinterpret_cast<char*>(a.value), 5), "hello");
    }
    // Each attribute returned is closed before the next call fills the same variable.
    ntfs_rd_attr_close(r.get(), &a);
  }
  EXPECT_EQ(err, Q_ENOENT);
  // The end is stable: asking again with the same cursor still gives Q_ENOENT.
  EXPECT_EQ(ntfs_rd_attr_next(r.get(), &ino, &cursor, &a), Q_ENOENT);
  // ntfs-3g gives every file its own security descriptor.
  EXPECT_EQ(types, (std::vector<uint32_t>{0x10, 0x30, 0x50, 0x80}));
  ntfs_reader_attr missing{};
  EXPECT_EQ(ntfs_rd_attr_find(r.get(), &ino, 0xC0, nullptr, 0, &missing), Q_ENOENT);
  ntfs_rd_inode_close(r.get(), &ino);
}

TEST(ReaderTime, ConversionSaturates) {
  const uint64_t epoch = 116444736000000000ull;
  // The cases pair each limit with its neighbour. 24211015631452242 is the lowest value that
  // converts and one less saturates; at the top, 92233720368547758 ticks past the epoch still
  // convert and one more saturates. A day of 86400 * 10^7 ticks becomes 86400 * 10^9 ns.
  const struct {
    uint64_t t;
    int64_t want;
  } cases[] = {
      {epoch, 0},
      {epoch + 1, 100},
      {epoch - 1, -100},
      {epoch + 10000000ull * 86400, 86400ll * 1000000000},
      {24211015631452242ull, -9223372036854775800ll},
      {24211015631452241ull, INT64_MIN},
      {0, INT64_MIN},
      {epoch + 92233720368547758ull, 9223372036854775800ll},
      {epoch + 92233720368547759ull, INT64_MAX},
      {~0ull, INT64_MAX},
  };
  for (const auto& c : cases) EXPECT_EQ(ntfs_rd_time(nullptr, c.t), c.want) << c.t;
}

TEST(ReaderVolume, FileCounts) {
  MemDevice dev(PlainImage());
  Reader r;
  ASSERT_EQ(r.Open(dev), 0);
  uint64_t files = 0, free_files = 0;
  ASSERT_EQ(qntfs_file_counts(r.get(), &files, &free_files), 0);
  const uint64_t records = r->mft.data_size / r->info.record_size;
  // Free space counts as records that could still be made: a free 4096-byte cluster has room for
  // four of 1024 bytes.
  const uint64_t room = r->info.free_clusters * r->info.cluster_size / r->info.record_size;
  EXPECT_EQ(files, records + room);
  // mkntfs marks the system records 0..15 and the reserved 16..23 (at least
  // 24 count as used in any case), and nothing else on a fresh volume.
  EXPECT_EQ(files - free_files, 24u + (records > 24 ? 0 : 0));
  EXPECT_EQ(qntfs_file_counts(r.get(), nullptr, &free_files), Q_EINVAL);
}

// $MFT whose $DATA continues in extent records named by its attribute list
// (the bigdir fixture: $DATA extents in records 15 and 17): the open merges
// them as it reads them, and records beyond the base record's runs read.
TEST(ReaderOpen, MftWithAnAttributeListOpens) {
  MemDevice dev(rdtest::FixtureImage("bigdir"));
  Reader r;
  ASSERT_EQ(r.Open(dev), 0);
  ntfs_reader_inode ino{};
  ASSERT_EQ(ntfs_rd_inode_open(r.get(), 0, &ino), 0);
  // More than one record proves that the attribute list was followed and extent records were
  // loaded.
  EXPECT_GT(ino.record_count, 1u);
  // Record 0's own $DATA maps only part of $MFT.
  std::vector<uint8_t> rec0(r->info.record_size);
  ASSERT_EQ(ntfs_rd_record_read(r.get(), 0, rec0.data()), 0);
  uint32_t off = 0, len = 0;
  uint64_t first_extent_end = 0;
  // Looks at the base record alone, not the whole inode, to learn how far its unnamed $DATA
  // reaches.
  while (ntfs_rd::NextAttrInRecord(rec0.data(), r->info.record_size, &off, &len) == 0) {
    if (ntfs_rd::Le32(rec0.data() + off) == 0x80 && rec0[off + 9] == 0) {
      first_extent_end = ntfs_rd::Le64(rec0.data() + off + 24) + 1;  // highest vcn + 1
      break;
    }
    off += len;
  }
  const uint64_t records = r->mft.data_size / r->info.record_size;
  // Converts clusters to records: if the highest VCN were 15, 16 clusters of 4096 bytes would hold
  // 64 records of 1024 bytes.
  const uint64_t mapped_by_base = first_extent_end * r->info.cluster_size / r->info.record_size;
  // Checks the fixture itself; if the base record mapped all of $MFT, the loop below would prove
  // nothing.
  ASSERT_LT(mapped_by_base, records);
  // The last record in use beyond them reads.
  std::vector<uint8_t> buf(r->info.record_size);
  int read_beyond = 0;
  // Searches downwards from the last record. Free records fail to read and are passed over, and
  // one success is enough, since it needs runs that came from an extent record.
  for (uint64_t n = records - 1; n >= mapped_by_base && read_beyond == 0; n--) {
    if (ntfs_rd_record_read(r.get(), n, buf.data()) == 0) read_beyond = 1;
  }
  EXPECT_EQ(read_beyond, 1);
  ntfs_rd_inode_close(r.get(), &ino);
}

}  // namespace
