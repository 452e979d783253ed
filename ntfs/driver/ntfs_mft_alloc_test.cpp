// The search of the MFT bitmap for a free record: the first clear bit from
// the start, full bytes and pages passed over, records the fresh record
// table still holds, the limit and a bitmap that cannot be
// read; and where a search starts for a new file and for an extension
// record; stale bits past $MFT cleared.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ntfs/driver/ntfs_deferred_free.h"
#include "ntfs/driver/ntfs_inode.h"
#include "ntfs/driver/ntfs_mft.h"
#include "ntfs/driver/ntfs_secure.h"
#include "ntfs/driver/ntfs_sysctl.h"
#include "ntfs/driver/ntfs_volume.h"
#include "ntfs/driver/testing/driver_log.h"
#include "ntfs/driver/testing/memory_bitmap.h"
#include "ntfs/layout/ntfs_endian.h"
#include "platform/errno/qerrno.h"

namespace {

using ntfs_test::MemoryBitmap;

TEST(NtfsMftBitmapSearchTest, TheFirstClearBitFromTheStartIsTaken) {
  const int64_t page = NTFS_BITS_PER_PAGE;
  struct Case {
    const char* what;
    int64_t used_first, used_count;  // set before the search
    int64_t start, limit;
    int rc;
    int64_t record;
  } cases[] = {
      {"a clear bit at the start", 0, 24, 24, 1000, 0, 24},
      {"whole bytes and a page passed over", 0, page + 13, 24, 2 * page, 0, page + 13},
      {"a free record below the start is not seen", 30, 100, 40, 130, Q_ENOSPC, -1},
      {"the limit ends the search", 0, 500, 24, 500, Q_ENOSPC, -1},
      {"the last record below the limit", 0, 499, 24, 500, 0, 499},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ntfs_volume vol{};
    MemoryBitmap bm(2 * page);
    bm.Set(c.used_first, c.used_count);
    int64_t record = -1;
    EXPECT_EQ(c.rc, ntfs_mft_bitmap_search(&vol, bm.pages(), c.start, c.limit, &record));
    EXPECT_EQ(c.record, record);
    if (c.rc == 0) {
      EXPECT_TRUE(bm.Test(record));
    }
    EXPECT_EQ(c.used_count + (c.rc == 0 ? 1 : 0), bm.CountSet(0, 2 * page));
    EXPECT_EQ(0, bm.mapped());
  }
}

TEST(NtfsMftBitmapSearchTest, AnUnreadableBitmapEndsTheSearch) {
  ntfs_volume vol{};
  MemoryBitmap bm(2 * NTFS_BITS_PER_PAGE);
  bm.Set(0, NTFS_BITS_PER_PAGE);
  bm.FailMap(2, Q_EIO);
  int64_t record = -1;
  EXPECT_EQ(Q_EIO, ntfs_mft_bitmap_search(&vol, bm.pages(), 24, 2 * NTFS_BITS_PER_PAGE, &record));
  EXPECT_EQ(-1, record);
  EXPECT_EQ(0, bm.mapped());
}

// $MFT of `records` allocated records, a bitmap of `bits` initialized bits.
class NtfsMftFindTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vol_.mft_record_size_shift = 10;
    vol_.mft_data_pos = 24;
    for (ntfs_inode* ni : {&mft_, &bmp_, &base_}) {
      ni->vol = &vol_;
      ni->size_lock = lck_spin_alloc_init(nullptr, nullptr);
    }
    vol_.mft_ni = &mft_;
    vol_.mftbmp_ni = &bmp_;
    vol_.mftbmp_lock = lck_rw_alloc_init(nullptr, nullptr);
    ASSERT_EQ(0, ntfs_d3b_init(&vol_));
    vol_.deferred->mftbmp_pages = *bm_.pages();
    Size(512, 512);
    bm_.Set(0, 100);
  }
  void TearDown() override {
    ntfs_d3b_destroy(&vol_);
    for (ntfs_inode* ni : {&mft_, &bmp_, &base_}) lck_spin_free(ni->size_lock, nullptr);
    lck_rw_free(vol_.mftbmp_lock, nullptr);
  }
  void Size(int64_t records, int64_t bits) {
    mft_.allocated_size = records << 10;
    bmp_.initialized_size = bits / 8;
  }
  int Find(ntfs_inode* base, int64_t* record) {
    lck_rw_lock_exclusive(vol_.mftbmp_lock);
    int e = ntfs_mft_bitmap_find_and_alloc_free_rec_nolock(&vol_, base, record);
    lck_rw_unlock_exclusive(vol_.mftbmp_lock);
    return e;
  }

  ntfs_volume vol_{};
  ntfs_inode mft_{}, bmp_{}, base_{};
  MemoryBitmap bm_{4096};
};

TEST_F(NtfsMftFindTest, WhereASearchStarts) {
  struct Case {
    const char* what;
    int64_t data_pos;
    int64_t base;      // -1: a new file
    int64_t records, bits;
    int rc;
    int64_t record;
  } cases[] = {
      {"a new file from mft_data_pos", 150, -1, 512, 512, 0, 150},
      {"an extension record after its base", 150, 300, 512, 512, 0, 301},
      {"a system file's extension record from 24 up", 150, 5, 512, 512, 0, 100},
      {"the limit is the smaller of $MFT and its bitmap", 450, -1, 512, 400, 0, 100},
      {"nothing beyond 24", 30, -1, 24, 512, Q_ENOSPC, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    bm_.Set(0, 4096, false);
    bm_.Set(0, 100);
    vol_.mft_data_pos = c.data_pos;
    base_.mft_no = static_cast<uint64_t>(c.base);
    Size(c.records, c.bits);
    int64_t record = -1;
    EXPECT_EQ(c.rc, Find(c.base >= 0 ? &base_ : nullptr, &record));
    EXPECT_EQ(c.record, record);
  }
  // A record freed in a transaction the journal has not made durable is
  // passed over although its bit is clear.
  bm_.Set(0, 4096, false);
  bm_.Set(0, 100);
  vol_.mft_data_pos = 24;
  Size(512, 512);
  const uint64_t slot = ((uint64_t{100} * 0x3779B97F4A7C15ULL) >> 40) % NTFS_FRESH_RECORD_SLOTS;
  vol_.deferred->fresh_records[slot] = ntfs_fresh_record{101, 7};
  vol_.deferred->fresh_records_max = 7;
  const int32_t skips = ntfs_stat_get(NTFS_STAT_f1b_skips);
  int64_t fresh = -1;
  EXPECT_EQ(0, Find(nullptr, &fresh));
  EXPECT_EQ(101, fresh);
  EXPECT_EQ(skips + 1, ntfs_stat_get(NTFS_STAT_f1b_skips));
  EXPECT_FALSE(bm_.Test(100));
  // Without the bitmap's pages there is nothing to search.
  vol_.deferred->mftbmp_pages = ntfs_bitmap_pages{};
  int64_t record = -1;
  EXPECT_EQ(Q_ENXIO, Find(nullptr, &record));
}

TEST_F(NtfsMftFindTest, StaleBitsPastTheRecordsAreCleared) {
  // Records 0-99 in use, and bits 200-209 and 300 left set past the 200
  // records $MFT holds; a queued free of 190-204 straddles the end.
  bm_.Set(200, 10);
  bm_.Set(300, 1);
  lck_rw_lock_exclusive(vol_.mftbmp_lock);
  ASSERT_EQ(1, ntfs_d3b_queue(&vol_, NTFS_D3B_RECORDS, 190, 15));
  const int32_t before = ntfs_stat_get(NTFS_STAT_d_mftbmp_stale);
  EXPECT_EQ(11, ntfs_mft_bitmap_clear_stale(&vol_, 200, 512));
  EXPECT_EQ(0, ntfs_mft_bitmap_clear_stale(&vol_, 200, 512));  // nothing left
  lck_rw_unlock_exclusive(vol_.mftbmp_lock);
  EXPECT_EQ(before + 11, ntfs_stat_get(NTFS_STAT_d_mftbmp_stale));
  EXPECT_EQ(100, bm_.CountSet(0, 4096));
  ASSERT_EQ(1u, vol_.deferred->counts[NTFS_D3B_RECORDS]);
  EXPECT_EQ(10u, vol_.deferred->lists[NTFS_D3B_RECORDS][0].count);  // cut at 200
  // A bitmap that cannot be written keeps its bits and marks the volume.
  bm_.Set(250, 2);
  bm_.FailMap(2);
  lck_rw_lock_exclusive(vol_.mftbmp_lock);
  EXPECT_EQ(2, ntfs_mft_bitmap_clear_stale(&vol_, 200, 512));
  lck_rw_unlock_exclusive(vol_.mftbmp_lock);
  EXPECT_TRUE(NVolErrors(&vol_));
  EXPECT_EQ(2, bm_.CountSet(250, 2));
}

// The descriptors new files embed when the volume gives them no security
// id: self-relative, everyone owns, is the group and has all file access;
// the control word follows the volume's version and directories let their
// children inherit the entry.
TEST(NtfsDefaultSecurityTest, DescriptorsFollowVersionAndKind) {
  struct Case {
    bool directory;
    uint8_t major;
    uint16_t control;
    uint8_t ace_flags;
  } cases[] = {{false, 3, 0x9404, 0}, {true, 3, 0x9404, 3}, {false, 1, 0x8004, 0}, {true, 1, 0x8004, 3}};
  const uint8_t everyone[12] = {1, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "directory " << c.directory << " version " << int{c.major});
    const uint8_t* e = ntfs_default_sds_entry(c.directory, c.major);
    EXPECT_EQ(ntfs_get_le32(e + 4), 0u);   // security id
    EXPECT_EQ(ntfs_get_le64(e + 8), 0u);   // $SDS offset
    EXPECT_EQ(ntfs_get_le32(e + 16), NTFS_DEFAULT_SDS_ENTRY_SIZE);
    const uint8_t* sd = e + NTFS_DEFAULT_SD_OFFSET;
    EXPECT_EQ(sd[0], 1);
    EXPECT_EQ(ntfs_get_le16(sd + 2), c.control);
    EXPECT_EQ(ntfs_get_le32(sd + 12), 0u);  // no SACL
    const uint32_t owner = ntfs_get_le32(sd + 4), group = ntfs_get_le32(sd + 8), dacl = ntfs_get_le32(sd + 16);
    ASSERT_EQ(dacl, 20u);
    EXPECT_EQ(sd[dacl], 2);
    EXPECT_EQ(ntfs_get_le16(sd + dacl + 2), 28);  // the ACL's size
    EXPECT_EQ(ntfs_get_le16(sd + dacl + 4), 1);   // one ACE
    const uint8_t* ace = sd + dacl + 8;
    EXPECT_EQ(ace[0], 0);  // access allowed
    EXPECT_EQ(ace[1], c.ace_flags);
    EXPECT_EQ(ntfs_get_le16(ace + 2), 20);
    EXPECT_EQ(ntfs_get_le32(ace + 4), 0x001F01FFu);
    EXPECT_EQ(std::memcmp(ace + 8, everyone, 12), 0);
    ASSERT_EQ(owner, 48u);
    ASSERT_EQ(group, 60u);
    EXPECT_EQ(std::memcmp(sd + owner, everyone, 12), 0);
    EXPECT_EQ(std::memcmp(sd + group, everyone, 12), 0);
    EXPECT_EQ(group + 12, NTFS_DEFAULT_SD_SIZE);
  }
  // The four entries differ, and each is hashed over its own descriptor.
  EXPECT_NE(ntfs_get_le32(ntfs_default_sds_entry(false, 3)), ntfs_get_le32(ntfs_default_sds_entry(true, 3)));
  EXPECT_NE(ntfs_get_le32(ntfs_default_sds_entry(false, 3)), ntfs_get_le32(ntfs_default_sds_entry(false, 1)));
}

// The volume's lay-out writes the record number of a 3.1 volume and refuses
// one of 2^32 or more with ERANGE, naming the number in its message and
// leaving the buffer as it was.
TEST(NtfsMftRecordLayOutTest, RecordNumbersPast32BitsAreRefusedWithTheirNumber) {
  struct Case {
    const char* what;
    uint64_t mft_no;
    int rc;
    const char* message;  // null: nothing logged
  } cases[] = {
      {"the last 32-bit number", 0xFFFFFFFFull, 0, nullptr},
      {"2^32", 1ull << 32, Q_ERANGE, "Mft record number 0x100000000 exceeds maximum of 2^32."},
      {"the largest number", UINT64_MAX, Q_ERANGE, "Mft record number 0xffffffffffffffff exceeds maximum of 2^32."},
  };
  ntfs_volume vol{};
  vol.mft_record_size = 1024;
  vol.major_ver = 3;
  vol.minor_ver = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ntfs_test::DriverLog log;
    std::vector<uint8_t> rec(vol.mft_record_size, 0xAB);
    EXPECT_EQ(c.rc, ntfs_mft_record_lay_out(&vol, c.mft_no, rec.data()));
    const std::vector<std::string> logged = log.Messages("ntfs_mft_record_lay_out");
    if (c.message == nullptr) {
      EXPECT_TRUE(logged.empty());
      const auto* m = reinterpret_cast<const ntfs_mft_record*>(rec.data());
      EXPECT_EQ(NTFS_MAGIC_FILE, m->magic);
      EXPECT_EQ(static_cast<uint32_t>(c.mft_no), m->mft_record_number);
      EXPECT_EQ(1024u, m->bytes_allocated);
    } else {
      EXPECT_EQ(std::vector<std::string>{c.message}, logged);
      ASSERT_EQ(1u, log.Lines().size());
      EXPECT_EQ("error", log.Lines()[0].kind);
      EXPECT_EQ(std::vector<uint8_t>(vol.mft_record_size, 0xAB), rec) << "a refused record is not touched";
    }
  }
}

}  // namespace
