/*
 * Builds one well-formed sector in memory, changes a few fields through the packed struct and
 * hands the raw bytes to the functions under test. The acceptance table gives the same edited
 * bytes to the driver's and the reader's check, so each row records whether the two rules agree.
 * The geometry and backup tests expect numbers derived from that base sector, so changing its
 * sizes or sector count shifts expectations in several places. Each test builds its own data, so
 * the order in which they run does not matter.
 */
#include "ntfs/layout/ntfs_boot_sector.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "platform/errno/qerrno.h"

namespace {

// A boot sector as the formatter writes it: 512-byte sectors, 4 KiB clusters,
// 1 KiB records, 4 KiB index blocks, 1 GiB volume.
std::vector<uint8_t> GoodSector() {
  // The zero fill counts: the legacy fields the driver wants as 0 are not set below, nor is the
  // checksum, where 0 means none.
  std::vector<uint8_t> s(512, 0);
  // The struct is packed, so it has no alignment needs and each write lands at its on-disk offset.
  auto* b = reinterpret_cast<ntfs_boot_sector*>(s.data());
  std::memcpy(b->jump, NTFS_BOOT_JUMP, 3);
  std::memcpy(b->oem_id, NTFS_OEM_ID, 8);
  b->bytes_per_sector = 512;
  b->sectors_per_cluster = 8;
  b->media_type = NTFS_BOOT_MEDIA_TYPE;
  b->sectors_per_track = 63;
  b->heads = 255;
  b->physical_drive = 0x80;
  b->extended_boot_signature = 0x80;
  // 2^21 sectors of 512 bytes make 1 GiB, and the count leaves out the last one, where the backup
  // lies. At 8 sectors per cluster this gives 2097151 / 8 = 262143 whole clusters.
  b->number_of_sectors = 2 * 1024 * 1024 - 1;
  b->mft_lcn = 4;
  b->mftmirr_lcn = 2;
  // -10 means 2^10 = 1024 bytes whatever the cluster size, while the index byte of 1 below grows
  // with the cluster. Rows that raise the cluster above 64 KiB therefore also set the index byte
  // to -12.
  b->clusters_per_mft_record = -10;
  b->clusters_per_index_block = 1;
  b->volume_serial_number = 0x1122334455667788ull;
  b->end_of_sector_marker = NTFS_BOOT_END_MARKER;
  return s;
}

// The pointer aims into the vector's own storage, so it must be fetched again after the vector is
// assigned a new sector.
ntfs_boot_sector* B(std::vector<uint8_t>& s) { return reinterpret_cast<ntfs_boot_sector*>(s.data()); }

// One row: an edit applied to a fresh good sector, then the driver's verdict and the reader's
// return code for the result.
struct Case {
  const char* name;
  std::function<void(ntfs_boot_sector*)> edit;
  bool driver_ok;
  int reader_err;
};

// Runs both acceptance rules over each row. Some limits behind the rows: a record byte of 3 gives
// 3 * 4096 = 12288 bytes, not a power of two; -17 gives 128 KiB, above the reader's 65536 but
// accepted by the driver; INT64_MAX / 256 sectors of 512 bytes exceed 2^63-1 bytes; the last valid
// $MFT cluster is 262143 - 1 = 262142.
TEST(BootSectorTest, DriverAndReaderAcceptance) {
  const Case cases[] = {
      {"formatter sector", [](ntfs_boot_sector*) {}, true, 0},
      {"oem id", [](ntfs_boot_sector* b) { b->oem_id[4] = 'X'; }, false, Q_EINVAL},
      {"bps 128", [](ntfs_boot_sector* b) { b->bytes_per_sector = 128; }, false, Q_EINVAL},
      {"bps 768", [](ntfs_boot_sector* b) { b->bytes_per_sector = 768; }, false, Q_EINVAL},
      {"bps 8192", [](ntfs_boot_sector* b) { b->bytes_per_sector = 8192; }, false, Q_EINVAL},
      {"bps 4096", [](ntfs_boot_sector* b) { b->bytes_per_sector = 4096; b->sectors_per_cluster = 1; }, true, 0},
      {"spc 0", [](ntfs_boot_sector* b) { b->sectors_per_cluster = 0; }, false, Q_EINVAL},
      {"spc 3", [](ntfs_boot_sector* b) { b->sectors_per_cluster = 3; }, false, Q_EINVAL},
      {"spc 128 (64 KiB)", [](ntfs_boot_sector* b) { b->sectors_per_cluster = 128; }, true, 0},
      // Negative form: the driver refuses it, the reader takes clusters up to 2 MiB.
      {"spc 0xF4 (2 MiB)", [](ntfs_boot_sector* b) { b->sectors_per_cluster = 0xF4; b->clusters_per_index_block = -12; }, false, 0},
      {"spc 0xF3", [](ntfs_boot_sector* b) { b->sectors_per_cluster = 0xF3; }, false, Q_EINVAL},
      {"spc 0xF4 with 4 KiB sectors (16 MiB)",
       [](ntfs_boot_sector* b) { b->bytes_per_sector = 4096; b->sectors_per_cluster = 0xF4; }, false, Q_EINVAL},
      {"128 KiB cluster",
       [](ntfs_boot_sector* b) { b->bytes_per_sector = 1024; b->sectors_per_cluster = 128; b->clusters_per_index_block = -12; },
       false, 0},
      {"reserved sectors", [](ntfs_boot_sector* b) { b->reserved_sectors = 1; }, false, 0},
      {"fats", [](ntfs_boot_sector* b) { b->fats = 2; }, false, 0},
      {"root entries", [](ntfs_boot_sector* b) { b->root_entries = 1; }, false, 0},
      {"16-bit sectors", [](ntfs_boot_sector* b) { b->sectors = 1; }, false, 0},
      {"32-bit sectors", [](ntfs_boot_sector* b) { b->large_sectors = 1; }, false, 0},
      {"sectors per fat", [](ntfs_boot_sector* b) { b->sectors_per_fat = 1; }, false, 0},
      {"record byte 3", [](ntfs_boot_sector* b) { b->clusters_per_mft_record = 3; }, false, Q_EINVAL /*12 KiB*/},
      {"record byte 2 clusters", [](ntfs_boot_sector* b) { b->clusters_per_mft_record = 2; }, true, 0},
      {"record byte 65", [](ntfs_boot_sector* b) { b->clusters_per_mft_record = 65; }, false, Q_EINVAL},
      {"record byte -8", [](ntfs_boot_sector* b) { b->clusters_per_mft_record = -8; }, false, Q_EINVAL},
      {"record byte -17", [](ntfs_boot_sector* b) { b->clusters_per_mft_record = -17; }, true, Q_EINVAL},
      {"record byte -31", [](ntfs_boot_sector* b) { b->clusters_per_mft_record = -31; }, true, Q_EINVAL},
      {"record byte -32", [](ntfs_boot_sector* b) { b->clusters_per_mft_record = -32; }, false, Q_EINVAL},
      {"record byte 0", [](ntfs_boot_sector* b) { b->clusters_per_mft_record = 0; }, false, Q_EINVAL},
      {"index byte 32 clusters (128 KiB)", [](ntfs_boot_sector* b) { b->clusters_per_index_block = 32; }, true, Q_EINVAL},
      {"index byte -12", [](ntfs_boot_sector* b) { b->clusters_per_index_block = -12; }, true, 0},
      {"no end marker", [](ntfs_boot_sector* b) { b->end_of_sector_marker = 0; }, true, Q_EINVAL},
      {"bad checksum", [](ntfs_boot_sector* b) { b->checksum = 1; }, true, 0},
      {"zero sectors", [](ntfs_boot_sector* b) { b->number_of_sectors = 0; }, true, Q_EINVAL},
      {"negative sectors", [](ntfs_boot_sector* b) { b->number_of_sectors = -5; }, true, Q_EINVAL},
      {"sectors overflow bytes", [](ntfs_boot_sector* b) { b->number_of_sectors = INT64_MAX / 256; }, true, Q_EINVAL},
      {"mft lcn 0", [](ntfs_boot_sector* b) { b->mft_lcn = 0; }, true, Q_EINVAL},
      {"mft lcn at cluster count", [](ntfs_boot_sector* b) { b->mft_lcn = (2 * 1024 * 1024 - 1) / 8; }, true, Q_EINVAL},
      {"mft lcn last cluster", [](ntfs_boot_sector* b) { b->mft_lcn = (2 * 1024 * 1024 - 1) / 8 - 1; }, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new sector for each row keeps one row's edit from leaking into the next.
    std::vector<uint8_t> s = GoodSector();
    c.edit(B(s));
    uint32_t warnings = 0;
    // Both checks use EXPECT, so a row that fails the driver's rule still reports the reader's
    // result.
    EXPECT_EQ(ntfs_boot_sector_is_valid(s.data(), s.size(), &warnings), c.driver_ok);
    ntfs_boot_geometry g{};
    EXPECT_EQ(ntfs_boot_sector_reader_check(s.data(), s.size(), &g), c.reader_err);
  }
}

TEST(BootSectorTest, DriverWarnsButAcceptsChecksumAndEndMarker) {
  std::vector<uint8_t> s = GoodSector();
  // A non-zero start proves that the call writes 0 when there is nothing to warn about, rather
  // than leaving the variable alone.
  uint32_t w = 99;
  ASSERT_TRUE(ntfs_boot_sector_is_valid(s.data(), s.size(), &w));
  EXPECT_EQ(w, 0u);
  // The sum covers bytes 0..79 and the field sits at 80, so storing the checksum does not change
  // the sum it must match.
  B(s)->checksum = ntfs_boot_sector_checksum(s.data());
  ASSERT_TRUE(ntfs_boot_sector_is_valid(s.data(), s.size(), &w));
  EXPECT_EQ(w, 0u) << "a matching checksum is no warning";
  // Flipping one bit makes the stored value differ from the sum. The end marker at 510 lies
  // outside the summed bytes, so the two faults stay independent and both bits are expected
  // together.
  B(s)->checksum ^= 1;
  B(s)->end_of_sector_marker = 0x1234;
  ASSERT_TRUE(ntfs_boot_sector_is_valid(s.data(), s.size(), &w));
  EXPECT_EQ(w, NTFS_BOOT_WARN_CHECKSUM | NTFS_BOOT_WARN_END_MARKER);
}

// The vector still holds 512 bytes, so the refusal must come from the length argument. The null
// buffer is passed with a sufficient length to show that the pointer is tested as well.
TEST(BootSectorTest, ShortBufferIsRefused) {
  std::vector<uint8_t> s = GoodSector();
  ntfs_boot_geometry g{};
  EXPECT_FALSE(ntfs_boot_sector_is_valid(s.data(), 511, nullptr));
  EXPECT_EQ(ntfs_boot_sector_reader_check(s.data(), 511, &g), Q_EINVAL);
  EXPECT_EQ(ntfs_boot_sector_reader_check(nullptr, 512, &g), Q_EINVAL);
}

TEST(BootSectorTest, ReaderGeometry) {
  std::vector<uint8_t> s = GoodSector();
  ntfs_boot_geometry g{};
  ASSERT_EQ(ntfs_boot_sector_reader_check(s.data(), s.size(), &g), 0);
  EXPECT_EQ(g.sector_size, 512u);
  EXPECT_EQ(g.cluster_size, 4096u);
  EXPECT_EQ(g.record_size, 1024u);
  EXPECT_EQ(g.index_size, 4096u);
  // 262143: the seven sectors left over after the division form no whole cluster and are dropped.
  EXPECT_EQ(g.total_clusters, (2u * 1024 * 1024 - 1) / 8);
  EXPECT_EQ(g.mft_lcn, 4);
  EXPECT_EQ(g.serial, 0x1122334455667788ull);

  // 244 with 512-byte sectors: 2 MiB clusters; a record byte of 1 would be
  // 2 MiB and is refused, -10 stays 1 KiB.
  B(s)->sectors_per_cluster = 244;
  // -12 keeps index blocks at 4096 bytes. The base sector's value of 1 would mean one whole 2 MiB
  // cluster.
  B(s)->clusters_per_index_block = -12;
  // At 4096 sectors per cluster this is exactly 64 clusters, and the $MFT at cluster 4 still lies
  // inside the volume.
  B(s)->number_of_sectors = 4096 * 64;
  ASSERT_EQ(ntfs_boot_sector_reader_check(s.data(), s.size(), &g), 0);
  EXPECT_EQ(g.cluster_size, 2u << 20);
  EXPECT_EQ(g.total_clusters, 64u);
  // One cluster is now 2 MiB, far above the 65536 limit for an index block, so the otherwise
  // unchanged sector is refused.
  B(s)->clusters_per_index_block = 1;
  EXPECT_EQ(ntfs_boot_sector_reader_check(s.data(), s.size(), &g), Q_EINVAL);
}

// Covers both signs and the edges of the size byte. 64 clusters of 512 bytes give 32768, 0 gives
// 2^0 = 1 byte, and -63 gives 2^63, the largest power that fits; from -64 on the decoder must
// report failure. No range policy applies here, so sizes that no volume could use still decode.
TEST(BootSectorTest, SizeByteDecoding) {
  struct {
    int8_t v;
    uint32_t cluster;
    bool ok;
    uint64_t bytes;
  } const cases[] = {
      {-10, 4096, true, 1024}, {-12, 512, true, 4096}, {1, 4096, true, 4096},
      {64, 512, true, 32768},  {0, 4096, true, 1},     {-63, 1, true, uint64_t{1} << 63},
      {-64, 1, false, 0},      {-128, 1, false, 0},
  };
  for (const auto& c : cases) {
    uint64_t bytes = 0;
    // The braces turn the int8_t into an int, since a stream would print it as a character.
    EXPECT_EQ(ntfs_boot_size_decode(c.v, c.cluster, &bytes), c.ok) << int{c.v};
    // The output is compared only on success; nothing is expected of it after a failure.
    if (c.ok) {
      EXPECT_EQ(bytes, c.bytes) << int{c.v};
    }
  }
  // 244 is -12 as a signed byte, so 2^12 = 4096 sectors, and 255 is -1, so 2. 243 and 129 fall
  // between the two accepted ranges and give 0.
  EXPECT_EQ(ntfs_boot_sectors_per_cluster(244), 4096u);
  EXPECT_EQ(ntfs_boot_sectors_per_cluster(255), 2u);
  EXPECT_EQ(ntfs_boot_sectors_per_cluster(243), 0u);
  EXPECT_EQ(ntfs_boot_sectors_per_cluster(129), 0u);
}

// Checks the refusals first, then the derived values, then the mirror count. The rows sit on the
// limits: 8 clusters of 4 KiB make 32 KiB records, above the 16 KiB page; 8 * 2^32 sectors make
// 2^32 clusters, one more than 32 bits can number; cluster 262143 is the first beyond the volume's
// end.
TEST(BootSectorTest, DriverGeometry) {
  // Hides the outer Case inside this test and adds the device block size and the expected verdict.
  struct Case {
    const char* name;
    std::function<void(ntfs_boot_sector*)> edit;
    uint32_t device_block;
    ntfs_geometry_verdict want;
    int err;
  };
  const Case cases[] = {
      {"formatter sector", [](ntfs_boot_sector*) {}, 512, NTFS_GEOMETRY_OK, 0},
      {"512-byte sectors on a 4 KiB device", [](ntfs_boot_sector*) {}, 4096, NTFS_GEOMETRY_SECTOR_BELOW_DEVICE, Q_ENOTSUP},
      {"32 KiB records", [](ntfs_boot_sector* b) { b->clusters_per_mft_record = 8; }, 512, NTFS_GEOMETRY_RECORD_ABOVE_PAGE, Q_ENOTSUP},
      {"index block of 2^-9 with 1 KiB sectors", [](ntfs_boot_sector* b) { b->bytes_per_sector = 1024; b->sectors_per_cluster = 4; b->clusters_per_index_block = -9; }, 512, NTFS_GEOMETRY_INDEX_BELOW_SECTOR, Q_ENOTSUP},
      {"2^32 clusters", [](ntfs_boot_sector* b) { b->number_of_sectors = int64_t{8} << 32; }, 512, NTFS_GEOMETRY_64BIT_CLUSTERS, Q_EINVAL},
      {"mft lcn at the end", [](ntfs_boot_sector* b) { b->mft_lcn = (2 * 1024 * 1024 - 1) / 8; }, 512, NTFS_GEOMETRY_MFT_BEYOND_END, Q_EINVAL},
      {"mftmirr lcn past the end", [](ntfs_boot_sector* b) { b->mftmirr_lcn = 1ll << 40; }, 512, NTFS_GEOMETRY_MFTMIRR_BEYOND_END, Q_EINVAL},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> s = GoodSector();
    c.edit(B(s));
    // Accepting the sector is a precondition of the geometry call, so a row that broke it would
    // prove nothing; ASSERT stops the test there.
    ASSERT_TRUE(ntfs_boot_sector_is_valid(s.data(), s.size(), nullptr)) << c.name;
    ntfs_driver_geometry g;
    const ntfs_geometry_verdict v = ntfs_boot_sector_driver_geometry(s.data(), c.device_block, &g);
    EXPECT_EQ(v, c.want) << c.name;
    EXPECT_EQ(ntfs_geometry_errno(v), c.err) << c.name;
  }
  std::vector<uint8_t> s = GoodSector();
  ntfs_driver_geometry g;
  ASSERT_EQ(ntfs_boot_sector_driver_geometry(s.data(), 512, &g), NTFS_GEOMETRY_OK);
  EXPECT_EQ(g.cluster_size, 4096u);
  EXPECT_EQ(g.mft_record_size, 1024u);
  EXPECT_EQ(g.index_block_size, 4096u);
  // A positive byte is taken as it stands, hence 1, although the block spans 4096 / 512 = 8
  // sectors.
  EXPECT_EQ(g.blocks_per_index_block, 1u);
  EXPECT_EQ(g.nr_clusters, (2u * 1024 * 1024 - 1) >> 3);
  // max(1024, 512, min(4096, 16384)) = 4096, which holds four 1 KiB records.
  EXPECT_EQ(g.mft_buffer_size, 4096u);
  EXPECT_EQ(g.mft_records_per_buffer, 4u) << "4 KiB clusters, 1 KiB records";
  B(s)->clusters_per_index_block = -12;
  // With 512-byte clusters the buffer is max(1024, 512, 512) = 1024, so the record size decides
  // and one record fills it.
  B(s)->sectors_per_cluster = 1;
  ASSERT_EQ(ntfs_boot_sector_driver_geometry(s.data(), 512, &g), NTFS_GEOMETRY_OK);
  EXPECT_EQ(g.blocks_per_index_block, 8u) << "index size / sector size";
  EXPECT_EQ(g.mft_buffer_size, 1024u);
  EXPECT_EQ(g.mft_records_per_buffer, 1u);

  // The records mirrored: four, or every record of $MFTMirr's one cluster
  // when a cluster holds more, up to the system records 0..15.
  struct Mirror {
    uint8_t sectors_per_cluster;
    int8_t clusters_per_record;
    uint32_t records;
  } const mirrors[] = {
      {1, -10, 4}, {2, -10, 4}, {8, -10, 4}, {16, -10, 8}, {64, -10, 16}, {128, -10, 16}, {16, -12, 4}, {128, -12, 16},
  };
  // Worked rows: 16 sectors make 8192 bytes, or eight 1 KiB records; 64 sectors would hold 32 but
  // are capped at 16; 16 sectors with 4 KiB records hold only two, so the minimum of four applies.
  for (const Mirror& m : mirrors) {
    s = GoodSector();
    B(s)->sectors_per_cluster = m.sectors_per_cluster;
    B(s)->clusters_per_mft_record = m.clusters_per_record;
    // Pins index blocks at 4 KiB so that only the cluster and record sizes vary between rows.
    B(s)->clusters_per_index_block = -12;
    ASSERT_EQ(ntfs_boot_sector_driver_geometry(s.data(), 512, &g), NTFS_GEOMETRY_OK) << int{m.sectors_per_cluster};
    EXPECT_EQ(g.mft_mirror_records, m.records)
        << g.cluster_size << "-byte clusters, " << g.mft_record_size << "-byte records";
  }
}

}  // namespace

namespace {

// The backup lies at the start of the device's last sector, and a sector read
// there is the backup only when its own number of sectors names that place.
TEST(BootSectorTest, BackupBootSectorPlace) {
  const uint64_t device = 1ull << 30;  // GoodSector's volume: 2^21 sectors of 512 bytes
  EXPECT_EQ(ntfs_boot_backup_offset(device, 512), device - 512);
  EXPECT_EQ(ntfs_boot_backup_offset(device, 4096), device - 4096);
  EXPECT_EQ(ntfs_boot_backup_offset(device + 100, 512), device - 512);  // a partial sector does not count
  // A single sector cannot hold both a primary and a backup, so the answer is 0, which stands for
  // no place.
  EXPECT_EQ(ntfs_boot_backup_offset(512, 512), 0u);
  // A sector size of 0 must also give 0 instead of a division by zero.
  EXPECT_EQ(ntfs_boot_backup_offset(device, 0), 0u);
  std::vector<uint8_t> s = GoodSector();
  // The sector names 2097151 * 512 = 2^30 - 512 as its place, which is this offset and neither of
  // the two tried next.
  EXPECT_TRUE(ntfs_boot_backup_in_place(s.data(), device - 512));
  EXPECT_FALSE(ntfs_boot_backup_in_place(s.data(), device - 4096));
  EXPECT_FALSE(ntfs_boot_backup_in_place(s.data(), 0));
  B(s)->bytes_per_sector = 4096;  // the same count of bigger sectors names another place
  EXPECT_FALSE(ntfs_boot_backup_in_place(s.data(), device - 512));
  s = GoodSector();
  // A negative count names no place on a device and must be refused.
  B(s)->number_of_sectors = -1;
  EXPECT_FALSE(ntfs_boot_backup_in_place(s.data(), device - 512));
  s = GoodSector();
  B(s)->oem_id[0] = 'X';
  EXPECT_FALSE(ntfs_boot_backup_in_place(s.data(), device - 512));
  s = GoodSector();
  // The check has to notice the overflow and answer false instead of comparing a wrapped product.
  B(s)->number_of_sectors = INT64_MAX;  // overflows when multiplied
  EXPECT_FALSE(ntfs_boot_backup_in_place(s.data(), device - 512));
}

}  // namespace
