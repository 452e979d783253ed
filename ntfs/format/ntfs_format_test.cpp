// The formatter: golden geometry, parameter errors, the contents it writes
// and its write order, on an in-memory device.

#include "ntfs/format/ntfs_format.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "fsck/logfile/lfs_reader.h"
#include "ntfs/format/ntfs_format_files.h"
#include "ntfs/format/testing/format_test_io.h"
#include "ntfs/format/ntfs_upcase.h"
#include "ntfs/layout/ntfs_endian.h"
#include "platform/blockdev/blockdev.h"
#include "platform/blockdev/testing/test_device.h"
#include "platform/errno/qerrno.h"

namespace {

constexpr uint64_t kMiB = 1024 * 1024;

// A device in memory (filled with 0xA5, so that unwritten bytes show) under
// the platform's test device, which records its writes and can fail one.
struct MemDevice {
  // Members initialise in declaration order, so mem must precede dev, which keeps its address, and
  // bytes, which refers to its storage. These internal links are why tests pass a MemDevice by
  // reference.
  qm::blockdev::MemoryDevice mem;
  qm::blockdev::TestDevice dev{&mem};
  const std::vector<uint8_t>& bytes = mem.bytes();
  explicit MemDevice(uint64_t size) : mem(std::vector<uint8_t>(size, 0xA5)) {}

  // The writes so far as (offset, length).
  std::vector<std::pair<uint64_t, size_t>> writes() const {
    std::vector<std::pair<uint64_t, size_t>> w;
    for (const auto& op : dev.writes_log()) w.emplace_back(op.offset, static_cast<size_t>(op.length));
    return w;
  }
  int flushes() const { return static_cast<int>(dev.flushes()); }
  // The write with this index (from 0) fails.
  void FailWrite(int index) { dev.FailNth(qm::blockdev::TestDevice::kWrite, static_cast<uint64_t>(index) + 1, Q_EIO); }
  ntfs_format_io Io() { return FormatIoFor(&dev); }
  const uint8_t* At(uint64_t off) const { return mem.data() + off; }
};

constexpr uint64_t kTime = 132000000000000000ull;  // a fixed NTFS time

// Passes a fixed nonzero serial number and time, so the output is repeatable and no environment is
// needed. A cluster of 0 leaves the choice to the formatter.
int Format(MemDevice& d, const char* label = "Q", uint32_t cluster = 0, uint32_t sector = 512) {
  ntfs_format_params p{label, cluster, 0, d.bytes.size(), sector, 0x1122334455667788ull, kTime};
  ntfs_format_io io = d.Io();
  return ntfs_format(&p, &io);
}

// The 20 MiB row shows how regions stack down from the MFT at 1706: its bitmap is at 1705, the
// 640-byte volume bitmap takes one cluster at 1704, and the 2 MiB log takes 512 clusters from 1704
// - 512 = 1192. There are 5119 clusters, not 5120, because the last sector is kept for the backup
// boot sector: 40959 / 8 rounds down.
TEST(NtfsFormatTest, GoldenGeometry) {
  struct Case {
    const char* what;
    uint64_t size;
    uint32_t cluster;
    uint64_t clusters, mft, bitmap, bitmap_size, log, log_size, sds, sdh;
  } cases[] = {
      {"20 MiB", 20 * kMiB, 4096, 5119, 1706, 1704, 640, 1192, 2 * kMiB, 54, 119},
      {"1 GiB", 1024 * kMiB, 4096, 262143, 87382, 87373, 32768, 86149, 5013504, 54, 54 + 65 + 256 + 16 + 1024},
      {"64 GiB", 64 * 1024 * kMiB, 4096, 16777215, 786432, 786432 - 1 - 512, 2097152, 786432 - 1 - 512 - 16384,
       64 * kMiB, 805, 6262},
  };
  for (const Case& c : cases) {
    ntfs_format_layout g;
    ASSERT_EQ(ntfs_format_plan(c.size, 512, 0, 0, &g), 0) << c.what;
    EXPECT_EQ(g.cluster_size, c.cluster) << c.what;
    EXPECT_EQ(g.clusters, c.clusters) << c.what;
    EXPECT_EQ(g.mft_lcn, c.mft) << c.what;
    EXPECT_EQ(g.mft_bitmap_lcn, c.mft - 1) << c.what;
    EXPECT_EQ(g.bitmap_lcn, c.bitmap) << c.what;
    EXPECT_EQ(g.bitmap_size, c.bitmap_size) << c.what;
    EXPECT_EQ(g.log_lcn, c.log) << c.what;
    EXPECT_EQ(g.log_size, c.log_size) << c.what;
    EXPECT_EQ(g.sds_lcn, c.sds) << c.what;
    EXPECT_EQ(g.sdh_lcn, c.sdh) << c.what;
    // These places are the same in all three rows. The 8192-byte boot region takes clusters 0 and
    // 1, and the 131072-byte upcase table fills 3 to 34, which puts the next region at 35.
    EXPECT_EQ(g.mftmirr_lcn, 2u) << c.what;
    EXPECT_EQ(g.upcase_lcn, 3u) << c.what;
    EXPECT_EQ(g.attrdef_lcn, 35u) << c.what;
    EXPECT_EQ(g.root_index_lcn, 36u) << c.what;
    EXPECT_EQ(g.mft_bitmap2_lcn, 37) << c.what;
  }
  ntfs_format_layout g;
  ASSERT_EQ(ntfs_format_plan(20ull << 40, 512, 0, 0, &g), 0);
  EXPECT_EQ(g.cluster_size, 8192u);  // 20 TiB: 4 KiB clusters would be 2^32 or more
  EXPECT_EQ(g.mft_lcn, 3221225472ull / 8192);
  ASSERT_EQ(ntfs_format_plan(64 * kMiB, 512, 0, 65536, &g), 0);
  EXPECT_EQ(g.mft_size, 65536u);
  // One 64 KiB cluster holds 64 records of 1024 bytes, and 64 bits are 8 bytes.
  EXPECT_EQ(g.mft_bitmap_size, 8u);
  EXPECT_EQ(g.mft_bitmap2_lcn, -1);
}

TEST(NtfsFormatTest, SizeAndClusterErrors) {
  struct Case {
    const char* what;
    uint64_t size;
    uint32_t sector, cluster;
    uint64_t hidden;
    int rc;
  } cases[] = {
      {"one sector short of 20 MiB", 20 * kMiB - 512, 512, 0, 0, Q_EINVAL},
      {"not whole sectors", 20 * kMiB + 100, 512, 0, 0, Q_EINVAL},
      {"sector size 1024", 20 * kMiB, 1024, 0, 0, Q_EINVAL},
      {"cluster 2048", 64 * kMiB, 512, 2048, 0, Q_EINVAL},
      {"cluster 3000", 64 * kMiB, 512, 3000, 0, Q_EINVAL},
      {"cluster 4 MiB", 64 * kMiB, 512, 4 * 1024 * 1024, 0, Q_EINVAL},
      {"hidden sectors 2^32", 64 * kMiB, 512, 0, 1ull << 32, Q_EINVAL},
      {"4096 on 4096-byte sectors", 64 * kMiB, 4096, 4096, 0, 0},
      {"2 MiB clusters on 64 MiB: no room", 64 * kMiB, 512, 2 * 1024 * 1024, 0, Q_ENOSPC},
      {"2^32 clusters of 4 KiB", 17ull << 40, 512, 4096, 0, Q_EFBIG},
  };
  // With 4 KiB clusters asked for, 17 TiB gives 17 * 2^28 = 4563402752 clusters, past 2^32, so
  // planning fails. With a cluster of 0, the 20 TiB case above got larger clusters instead.
  for (const Case& c : cases) {
    ntfs_format_layout g;
    // The call takes hidden sectors before the cluster size, the reverse of the row's order.
    EXPECT_EQ(ntfs_format_plan(c.size, c.sector, c.hidden, c.cluster, &g), c.rc) << c.what;
  }
}

// The geometry allows clusters up to 2 MiB, but the read-write driver mounts
// at most 64 KiB: a larger size asked for is refused before anything is
// written, with a reason a user can act on.
TEST(NtfsFormatTest, ClustersTheDriverCannotWriteAreRefusedWhenAskedFor) {
  struct Case {
    const char* label;
    uint32_t cluster;
    int rc;
    const char* reason;  // what the refusal's words hold, or null for none
  } cases[] = {
      {"Q", 65536, 0, nullptr},
      {"Q", 131072, Q_EINVAL, "65536"},
      {"Q", 2 * 1024 * 1024, Q_EINVAL, "65536"},
      {"bad\xff", 131072, Q_EILSEQ, "not valid UTF-8"},  // the label is refused first
      {"Q", 3000, Q_EINVAL, nullptr},                     // plain geometry: the errno says it
  };
  for (const Case& c : cases) {
    MemDevice d(256 * kMiB);
    EXPECT_EQ(Format(d, c.label, c.cluster), c.rc) << c.cluster;
    if (c.rc != 0) {
      EXPECT_TRUE(d.writes().empty()) << c.cluster;
    }
    ntfs_format_params p{c.label, c.cluster, 0, d.bytes.size(), 512, 0, 0};
    const char* why = ntfs_format_refusal(&p);
    // Both must be null or both set: cluster 3000 fails with Q_EINVAL yet has no text, so the
    // errno alone does not tell whether a reason exists.
    EXPECT_EQ(why != nullptr, c.reason != nullptr) << c.cluster;
    if (why != nullptr && c.reason != nullptr) {
      EXPECT_NE(std::string(why).find(c.reason), std::string::npos) << why;
    }
  }
  // The layout of such volumes is still computed (the default choice takes
  // large clusters on huge devices).
  ntfs_format_layout g;
  EXPECT_EQ(ntfs_format_plan(256 * kMiB, 512, 0, 131072, &g), 0);
  EXPECT_EQ(g.mft_size, 131072u);
}

// The byte count is that of the UTF-16 form: the accented label is 5 bytes of UTF-8 but 4 units,
// hence 8, and a surrogate pair is 2 units, hence 4.
TEST(NtfsFormatTest, LabelRules) {
  struct Case {
    const char* what;
    const char* label;
    int rc;
    uint32_t bytes;
  } cases[] = {
      {"empty", "", 0, 0},
      {"32 characters", "abcdefghijklmnopqrstuvwxyz012345", 0, 64},
      {"33 characters", "abcdefghijklmnopqrstuvwxyz0123456", Q_ENAMETOOLONG, 0},
      {"colon", "a:b", Q_EINVAL, 0},
      {"backslash", "a\\b", Q_EINVAL, 0},
      {"control character", "a\tb", Q_EINVAL, 0},
      {"invalid byte", "a\xff", Q_EILSEQ, 0},
      {"stray continuation", "\x80", Q_EILSEQ, 0},
      {"truncated sequence", "\xc3", Q_EILSEQ, 0},
      {"overlong slash", "\xc0\xaf", Q_EILSEQ, 0},
      {"surrogate", "\xed\xa0\x80", Q_EILSEQ, 0},
      {"above U+10FFFF", "\xf4\x90\x80\x80", Q_EILSEQ, 0},
      {"overlong 4-byte", "\xf0\x8f\xbf\xbf", Q_EILSEQ, 0},
      {"accented", "caf\xc3\xa9", 0, 8},
      {"outside the BMP: a surrogate pair", "\xf0\x9f\x98\x80", 0, 4},
  };
  for (const Case& c : cases) {
    uint16_t out[32];
    // No row expects 99, so a success that leaves bytes unset is caught, even for the empty label.
    uint32_t bytes = 99;
    EXPECT_EQ(label_to_utf16(c.label, out, &bytes), c.rc) << c.what;
    if (c.rc == 0) {
      EXPECT_EQ(bytes, c.bytes) << c.what;
    }
  }
  uint16_t out[32];
  uint32_t bytes;
  ASSERT_EQ(label_to_utf16("\xf0\x9f\x98\x80", out, &bytes), 0);
  // U+1F600 less 0x10000 is 0xF600: its high ten bits, 0x3D, are added to 0xD800 and its low ten,
  // 0x200, to 0xDC00.
  EXPECT_EQ(out[0], 0xD83D);
  EXPECT_EQ(out[1], 0xDE00);
  // A bad label is reported even for a device too small to format.
  MemDevice tiny(1024 * 1024);
  EXPECT_EQ(Format(tiny, "a:b"), Q_EINVAL);
  EXPECT_EQ(Format(tiny, "ok"), Q_EINVAL);
  EXPECT_TRUE(tiny.writes().empty());
}

TEST(NtfsFormatTest, UpcaseTable) {
  std::vector<uint8_t> t(NTFS_UPCASE_BYTES);
  ntfs_upcase_build(t.data());
  EXPECT_EQ(ntfs_crc64_nvme(t.data(), t.size()), NTFS_UPCASE_CRC);
  // The standard check value of CRC-64/NVME, which tests the routine independently of the table.
  EXPECT_EQ(ntfs_crc64_nvme(reinterpret_cast<const uint8_t*>("123456789"), 9), 0xAE8B14860A799888ull);
  auto up = [&](uint32_t c) { return ntfs_get_le16(&t[2 * c]); };
  struct Case {
    uint32_t c, u;
  } cases[] = {{'a', 'A'}, {0xFF, 0x178}, {0x1F80, 0x1F88}, {0xFF41, 0xFF21}, {0xB5, 0xB5},
               {0x131, 0x131}, {0x3C2, 0x3C2}, {0xDF, 0xDF}, {'A', 'A'}, {0xD800, 0xD800}};
  for (const Case& c : cases) EXPECT_EQ(up(c.c), c.u) << std::hex << c.c;
}

// The bytes of one MFT record of the formatted device, fixed up.
std::vector<uint8_t> Record(const MemDevice& d, const ntfs_format_layout& g, uint32_t n, uint64_t lcn = 0) {
  uint64_t at = (lcn ? lcn : g.mft_lcn) * g.cluster_size + n * 1024ull;
  std::vector<uint8_t> r(d.At(at), d.At(at) + 1024);
  // On disk the last two bytes of both 512-byte sectors hold the update sequence number, and the
  // real bytes are kept at offsets 50 and 52. They are put back before a test looks at the record.
  // One without the signature, such as a zeroed record, is returned as stored.
  if (std::memcmp(r.data(), "FILE", 4) == 0) {
    EXPECT_EQ(ntfs_get_le16(&r[48]), 1);
    std::memcpy(&r[510], &r[50], 2);
    std::memcpy(&r[1022], &r[52], 2);
  }
  return r;
}

// Finds the first attribute of `type` in a fixed-up record: its offset, or 0.
uint32_t FindAttr(const std::vector<uint8_t>& r, uint32_t type, uint32_t nth = 0) {
  // Offset 20 holds the first attribute's offset, and the length at +4 leads to the next. 0 can
  // mean not found because the record header lies there.
  uint32_t at = ntfs_get_le16(&r[20]);
  while (at + 8 <= 1024 && ntfs_get_le32(&r[at]) != 0xFFFFFFFF) {
    // nth drops only on a type match, since && stops earlier otherwise: nth 1 skips one match and
    // returns the second.
    if (ntfs_get_le32(&r[at]) == type && nth-- == 0) return at;
    at += ntfs_get_le32(&r[at + 4]);
  }
  return 0;
}

TEST(NtfsFormatTest, TwentyMiBVolumeContents) {
  MemDevice d(20 * kMiB);
  ASSERT_EQ(Format(d, "Quill"), 0);
  ntfs_format_layout g;
  ASSERT_EQ(ntfs_format_plan(d.bytes.size(), 512, 0, 0, &g), 0);

  // Boot sector, and its backup in the last sector.
  const uint8_t* b = d.At(0);
  EXPECT_EQ(0, std::memcmp(b, "\xEB\x52\x90NTFS    ", 11));
  EXPECT_EQ(ntfs_get_le16(b + 11), 512);
  EXPECT_EQ(b[13], 8);
  EXPECT_EQ(b[21], 0xF8);
  EXPECT_EQ(ntfs_get_le16(b + 24), 63);
  EXPECT_EQ(ntfs_get_le16(b + 26), 255);
  EXPECT_EQ(b[36], 0x80);
  EXPECT_EQ(b[38], 0x80);
  EXPECT_EQ(ntfs_get_le64(b + 40), 40959u);
  EXPECT_EQ(ntfs_get_le64(b + 48), 1706u);
  EXPECT_EQ(ntfs_get_le64(b + 56), 2u);
  // As a signed byte 0xF6 is -10, which means a record size of 2^10 = 1024 bytes; a positive
  // value, as in byte 68, counts clusters.
  EXPECT_EQ(b[64], 0xF6);
  EXPECT_EQ(b[68], 1);
  EXPECT_EQ(ntfs_get_le64(b + 72), 0x1122334455667788ull);
  EXPECT_EQ(ntfs_get_le32(b + 80), 0u);
  EXPECT_EQ(b[84], 0xFA);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(b + 119)), "Not a bootable disk\r\n");
  EXPECT_EQ(b[510], 0x55);
  EXPECT_EQ(b[511], 0xAA);
  EXPECT_EQ(0, std::memcmp(b, d.At(d.bytes.size() - 512), 512));

  // Records 16 to 23 stay zero; the mirror is the first cluster of $MFT.
  for (uint32_t n = 16; n < 24; n++) {
    std::vector<uint8_t> r = Record(d, g, n);
    EXPECT_EQ(std::vector<uint8_t>(1024, 0), r) << n;
  }
  EXPECT_EQ(0, std::memcmp(d.At(g.mft_lcn * 4096), d.At(g.mftmirr_lcn * 4096), 4096));
  // One bit per record, lowest first: FF FF is 0 to 15, 00 is the zeroed 16 to 23, and 07 is 24 to
  // 26.
  EXPECT_EQ(0, std::memcmp(d.At(g.mft_bitmap_lcn * 4096), "\xFF\xFF\x00\x07\x00", 5));

  // Every record we wrote ends inside its bytes in use; sequence numbers.
  for (uint32_t n : {0u, 1u, 2u, 3u, 5u, 9u, 11u, 12u, 24u, 26u}) {
    std::vector<uint8_t> r = Record(d, g, n);
    ASSERT_EQ(0, std::memcmp(r.data(), "FILE", 4)) << n;
    uint32_t in_use = ntfs_get_le32(&r[24]);
    EXPECT_LE(in_use, 1024u) << n;
    EXPECT_EQ(ntfs_get_le32(&r[in_use - 8]), 0xFFFFFFFFu) << n;
    EXPECT_EQ(ntfs_get_le32(&r[44]), n);
    uint16_t seq = ntfs_get_le16(&r[16]);
    // The condition groups as (n <= 1 || n >= 24) ? 1 : n, so record 9 has sequence number 9 and
    // record 24 has 1.
    EXPECT_EQ(seq, n <= 1 || n >= 24 ? 1 : n) << n;
  }

  // The label, in $Volume.
  std::vector<uint8_t> vol = Record(d, g, 3);
  uint32_t vn = FindAttr(vol, 0x60);
  ASSERT_NE(vn, 0u);
  // Five UTF-16 units. Offsets 16 and 20 of a resident attribute are its value length and value
  // offset.
  EXPECT_EQ(ntfs_get_le32(&vol[vn + 16]), 10u);
  EXPECT_EQ(vol[vn + ntfs_get_le16(&vol[vn + 20])], 'Q');

  // $UpCase's $Info records the table's CRC.
  std::vector<uint8_t> uc = Record(d, g, 10);
  // Index 1 skips the unnamed $DATA, the table itself, and takes the named one.
  uint32_t info = FindAttr(uc, 0x80, 1);
  ASSERT_NE(info, 0u);
  EXPECT_EQ(ntfs_get_le64(&uc[info + ntfs_get_le16(&uc[info + 20]) + 8]), NTFS_UPCASE_CRC);
  EXPECT_EQ(ntfs_crc64_nvme(d.At(g.upcase_lcn * 4096), NTFS_UPCASE_BYTES), NTFS_UPCASE_CRC);

  // The root index block: twelve names, "." last, then END.
  std::vector<uint8_t> blk(d.At(g.root_index_lcn * 4096), d.At(g.root_index_lcn * 4096) + 4096);
  ASSERT_EQ(0, std::memcmp(blk.data(), "INDX", 4));
  // The block has eight sectors to restore; the saved words start at 42, after the sequence number
  // at 40.
  for (int s = 1; s <= 8; s++) std::memcpy(&blk[s * 512 - 2], &blk[40 + 2 * s], 2);
  std::vector<uint64_t> order;
  // Flag 2 marks the END entry, which names no file. The low 48 bits of a reference are the record
  // number; the sequence number above them is masked off.
  for (uint32_t at = 88; !(ntfs_get_le16(&blk[at + 12]) & 2); at += ntfs_get_le16(&blk[at + 8]))
    order.push_back(ntfs_get_le64(&blk[at]) & 0xFFFFFFFFFFFFull);
  EXPECT_EQ(order, (std::vector<uint64_t>{4, 8, 6, 7, 11, 2, 0, 1, 9, 10, 3, 5}));

  // $SDS: the stored hashes are those of the stored descriptors.
  const uint8_t* sds = d.At(g.sds_lcn * 4096);
  for (int k = 0; k < 2; k++) {
    // An entry is a 20-byte header and a 100-byte descriptor, 120 bytes padded to 128. $SDS
    // repeats its entries 262144 bytes further on, as compared below.
    const uint8_t* e = sds + 128 * k;
    EXPECT_EQ(ntfs_get_le32(e), k == 0 ? 0x32FEE6CBu : 0x3414E8F7u);
    EXPECT_EQ(ntfs_get_le32(e), ntfs_security_hash(e + 20, 100));
    EXPECT_EQ(0, std::memcmp(e + 20, sds + 262144 + 128 * k + 20, 100));
  }

  // $Bitmap: the system regions are allocated, and the bits past the last
  // cluster up to the end of the bitmap bytes.
  const uint8_t* bm = d.At(g.bitmap_lcn * 4096);
  auto bit = [&](uint64_t c) { return (bm[c / 8] >> (c % 8)) & 1; };
  for (uint64_t c : {0ull, 36ull, 37ull, 54ull, 118ull, 119ull, 1192ull, 1703ull, 1704ull, 1705ull, 1706ull, 1769ull})
    EXPECT_EQ(bit(c), 1) << c;
  for (uint64_t c : {38ull, 120ull, 1191ull, 1770ull, 5118ull}) EXPECT_EQ(bit(c), 0) << c;
  // 640 bytes hold 5120 bits for 5119 clusters, so bit 5119 names no cluster and is set to keep it
  // from being allocated.
  for (uint64_t c = 5119; c < 5120; c++) EXPECT_EQ(bit(c), 1) << c;

  // The $LogFile region reads as a clean log.
  struct Log {
    const MemDevice* d;
    uint64_t base;
    static int Read(void* c, uint64_t off, void* buf, uint32_t len) {
      auto* l = static_cast<Log*>(c);
      std::memcpy(buf, l->d->At(l->base + off), len);
      return 0;
    }
  } log{&d, g.log_lcn * 4096};
  lfs_io io{&log, Log::Read, nullptr, nullptr, g.log_size};
  char text[64];
  EXPECT_EQ(logfile_state(&io, text, sizeof text), 0);
  EXPECT_STREQ(text, "clean");
  // The device started as 0xA5, so 0xFF shows that the log was filled, sampled just past its first
  // 64 KiB and at its last byte.
  EXPECT_EQ(*d.At(g.log_lcn * 4096 + 65536), 0xFF);
  EXPECT_EQ(*d.At(g.log_lcn * 4096 + g.log_size - 1), 0xFF);
}

TEST(NtfsFormatTest, WriteOrderMakesTheVolumeNtfsLast) {
  MemDevice d(20 * kMiB);
  ASSERT_EQ(Format(d), 0);
  const auto writes = d.writes();
  ASSERT_GE(writes.size(), 4u);
  // Both ends are zeroed and flushed first ...
  EXPECT_EQ(writes[0], std::make_pair(uint64_t{0}, size_t{512}));
  EXPECT_EQ(writes[1], std::make_pair(uint64_t{20 * kMiB - 512}, size_t{512}));
  // ... the backup boot sector and then the boot region come last.
  size_t n = writes.size();
  EXPECT_EQ(writes[n - 2], std::make_pair(uint64_t{20 * kMiB - 512}, size_t{512}));
  // Sector 0 stays zero until this final write, so an interrupted format does not look like an
  // NTFS volume.
  EXPECT_EQ(writes[n - 1], std::make_pair(uint64_t{0}, size_t{8192}));
  EXPECT_EQ(d.flushes(), 3);
  for (auto& w : writes) EXPECT_LE(w.second, 1u << 20);
}

TEST(NtfsFormatTest, AFailedWriteLeavesBothEndsZero) {
  MemDevice probe(20 * kMiB);
  ASSERT_EQ(Format(probe), 0);
  // A successful run supplies the number of writes; equal parameters give the same sequence, so
  // the indexes below hit known writes.
  int total = static_cast<int>(probe.writes().size());
  // Index 2 is the first write after the two that zero the ends; total - 2 is the backup boot
  // sector and total - 1 the boot region. In the last case the backup is already written, so the
  // formatter has to zero it again before returning.
  for (int k : {2, 5, total / 2, total - 2, total - 1}) {
    MemDevice d(20 * kMiB);
    d.FailWrite(k);
    EXPECT_EQ(Format(d), Q_EIO) << k;
    EXPECT_EQ(std::vector<uint8_t>(d.At(0), d.At(512)), std::vector<uint8_t>(512, 0)) << k;
    EXPECT_EQ(std::vector<uint8_t>(d.At(20 * kMiB - 512), d.At(20 * kMiB)), std::vector<uint8_t>(512, 0)) << k;
  }
}

TEST(NtfsFormatTest, LargeClustersWriteFreeRecords) {
  MemDevice d(64 * kMiB);
  ASSERT_EQ(Format(d, "", 65536), 0);
  ntfs_format_layout g;
  ASSERT_EQ(ntfs_format_plan(d.bytes.size(), 512, 0, 65536, &g), 0);
  std::vector<uint8_t> quota = Record(d, g, 24);
  EXPECT_EQ(ntfs_get_le16(&quota[16]), 24);
  EXPECT_EQ(ntfs_get_le16(&quota[22]), 0x0D);
  // The 64 KiB MFT cluster has 64 records, and unused ones get a FILE header with a sequence
  // number, not zeros as with 4 KiB clusters.
  for (uint32_t n : {16u, 23u, 27u, 63u}) {
    std::vector<uint8_t> r = Record(d, g, n);
    ASSERT_EQ(0, std::memcmp(r.data(), "FILE", 4)) << n;
    EXPECT_EQ(ntfs_get_le16(&r[22]), 0) << n;  // not in use
    EXPECT_EQ(ntfs_get_le16(&r[16]), n) << n;
  }
  // In the mirror, record 24 is a free record.
  std::vector<uint8_t> mirror24 = Record(d, g, 24, g.mftmirr_lcn);
  EXPECT_EQ(ntfs_get_le16(&mirror24[22]), 0);
  // An empty label: $VOLUME_NAME with no value bytes.
  std::vector<uint8_t> vol = Record(d, g, 3);
  uint32_t vn = FindAttr(vol, 0x60);
  ASSERT_NE(vn, 0u);
  EXPECT_EQ(ntfs_get_le32(&vol[vn + 16]), 0u);
  EXPECT_EQ(*d.At(13), 128);
}

TEST(NtfsFormatTest, SerialAndTimeComeFromTheEnvironmentWhenNotGiven) {
  struct Env {
    static int Random(void*, void* buf, size_t len) {
      std::memset(buf, 0x42, len);
      return 0;
    }
    static int Now(void*, int64_t* ns) {
      *ns = 1700000000ll * 1000000000ll + 123456789;
      return 0;
    }
    static int NoClock(void*, int64_t*) { return -1; }
  };
  MemDevice d(20 * kMiB);
  // The zero serial and time ask for values from env; the null label and the cluster of 0 are
  // accepted too.
  ntfs_format_params p{nullptr, 0, 0, d.bytes.size(), 512, 0, 0};
  ntfs_format_io io = d.Io();
  ntfs_format_env env{nullptr, Env::Random, Env::Now};
  ASSERT_EQ(ntfs_format(&p, &io, &env), 0);
  EXPECT_EQ(ntfs_get_le64(d.At(72)), 0x4242424242424242ull);
  ntfs_format_layout g;
  ASSERT_EQ(ntfs_format_plan(d.bytes.size(), 512, 0, 0, &g), 0);
  std::vector<uint8_t> mft = Record(d, g, 0);
  uint32_t si = FindAttr(mft, 0x10);
  uint64_t t = ntfs_get_le64(&mft[si + ntfs_get_le16(&mft[si + 20])]);
  // Seconds become 100 ns units, 123456789 ns gives 1234567 of them with the last 89 ns dropped,
  // and the last term moves the epoch from 1970 to 1601.
  EXPECT_EQ(t, 1700000000ull * 10000000ull + 1234567 + 116444736000000000ull);

  MemDevice d2(20 * kMiB);
  ntfs_format_io io2 = d2.Io();
  ntfs_format_env broken{nullptr, Env::Random, Env::NoClock};
  // The clock has to be read before the device is touched, so that its failure leaves no writes.
  EXPECT_EQ(ntfs_format(&p, &io2, &broken), Q_EIO);
  EXPECT_TRUE(d2.writes().empty());
  // The env is the working one again, so the missing flush is what gets refused.
  ntfs_format_io no_flush = d2.Io();
  no_flush.flush = nullptr;
  EXPECT_EQ(ntfs_format(&p, &no_flush, &env), Q_EINVAL);
}

}  // namespace
