// The lag rules of the initialized and data sizes on inodes in memory, and
// the conversion's refusals that come before anything changes.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "kvfs/kpi/locks.h"
#include "ntfs/driver/ntfs_attr.h"
#include "ntfs/driver/ntfs_inode.h"
#include "ntfs/driver/ntfs_sysctl.h"
#include "ntfs/driver/ntfs_volume.h"
#include "ntfs/driver/testing/alloc_testing.h"
#include "platform/errno/qerrno.h"

namespace {

using ntfs_test::TunableGuard;

// The inode is a tracked, non-resident regular file with 8192 bytes of data in a 16384-byte
// allocation, so each case needs to change only what it is about. Of the inode's locks, only
// size_lock is created; code that takes another cannot be run on this fixture.
class NtfsAttrSizeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ni_.vol = &vol_;
    ni_.size_lock = lck_spin_alloc_init(nullptr, nullptr);
    ni_.mft_no = 40;
    ni_.type = AT_DATA;
    ni_.mode = S_IFREG | 0644;
    NInoSet(&ni_, NInoNonResident);
    ni_.allocated_size = 16384;
    ni_.data_size = 8192;
    ni_.initialized_size = 8192;
  }
  void TearDown() override { lck_spin_free(ni_.size_lock, nullptr); }

  ntfs_volume vol_{};
  ntfs_inode ni_{};
};

// Each row starts from an inode that would be tracked and changes one thing, so a false result has
// a single cause. Records 15 and 16 sit on either side of the limit.
TEST_F(NtfsAttrSizeTest, OnlyPlainRegularFilesPastTheSystemRecordsAreTracked) {
  struct Case {
    const char* what;
    void (*change)(ntfs_inode*);
    int32_t close_sync;
    bool tracked;
  } cases[] = {
      {"a regular file's data", [](ntfs_inode*) {}, 2, true},
      {"close_sync 0", [](ntfs_inode*) {}, 0, false},
      {"an attribute inode", [](ntfs_inode* ni) { NInoSet(ni, NInoAttr); }, 2, false},
      {"a directory", [](ntfs_inode* ni) { ni->mode = S_IFDIR | 0755; }, 2, false},
      {"a compressed file", [](ntfs_inode* ni) { NInoSet(ni, NInoCompressed); }, 2, false},
      {"an encrypted file", [](ntfs_inode* ni) { NInoSet(ni, NInoEncrypted); }, 2, false},
      {"multi-sector protected data", [](ntfs_inode* ni) { NInoSet(ni, NInoMstRecords); }, 2, false},
      {"record 15", [](ntfs_inode* ni) { ni->mft_no = 15; }, 2, false},
      {"record 16", [](ntfs_inode* ni) { ni->mft_no = 16; }, 1, true},
      {"an index allocation", [](ntfs_inode* ni) { ni->type = AT_INDEX_ALLOCATION; }, 2, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new inode for each row keeps state bits from adding up. It needs no size lock because the
    // tracking rule reads no sizes.
    ntfs_inode ni{};
    ni.vol = &vol_;
    ni.mft_no = 40;
    ni.type = AT_DATA;
    ni.mode = S_IFREG | 0644;
    c.change(&ni);
    TunableGuard close_sync(NTFS_TUN_close_sync, c.close_sync);
    EXPECT_EQ(c.tracked, ntfs_attr_vdl_tracked(&ni));
  }
}

TEST_F(NtfsAttrSizeTest, AWriteMayLagOnlyWithinTheAllocation) {
  // The allocation is 16384 bytes: a write ending exactly there fits, and one byte more does not.
  EXPECT_TRUE(ntfs_attr_vdl_may_lag(&ni_, 16384));
  EXPECT_FALSE(ntfs_attr_vdl_may_lag(&ni_, 16385));
  {
    TunableGuard lazy(NTFS_TUN_lazy_size, 0);
    EXPECT_FALSE(ntfs_attr_vdl_may_lag(&ni_, 100));
  }
  NInoSet(&ni_, NInoSparse);
  EXPECT_FALSE(ntfs_attr_vdl_may_lag(&ni_, 100));
  // Both bits are cleared, so the refusal now comes from the attribute being resident and no
  // longer from its being sparse.
  NInoClear(&ni_, NInoSparse | NInoNonResident);
  EXPECT_FALSE(ntfs_attr_vdl_may_lag(&ni_, 100));
}

TEST_F(NtfsAttrSizeTest, TheClampKeepsTheStoredSizeAndMarksTheLagOnce) {
  // The counters are global to the process, so the test compares against a starting value and not
  // against zero.
  const int32_t lags = ntfs_stats[NTFS_STAT_vdl_lags];
  {
    // Not tracked, not lagging: what is wanted is stored.
    TunableGuard close_sync(NTFS_TUN_close_sync, 0);
    EXPECT_EQ(8192, ntfs_attr_vdl_clamp(&ni_, 4096, 8192));
    EXPECT_FALSE(NIno(&ni_, NInoVdlLagging));
  }
  // The stored 4096 is below memory's 8192, so the record keeps 4096 and the inode, the volume
  // flag and the counter all show the lag.
  EXPECT_EQ(4096, ntfs_attr_vdl_clamp(&ni_, 4096, 8192));
  EXPECT_TRUE(NIno(&ni_, NInoVdlLagging));
  EXPECT_EQ(1u, vol_.lag_pending.load());
  EXPECT_EQ(lags + 1, ntfs_stats[NTFS_STAT_vdl_lags]);
  // Already lagging: counted once; a lagging inode is clamped even when the
  // tracking is off.
  TunableGuard close_sync(NTFS_TUN_close_sync, 0);
  // The result 2048 is again below memory's 8192, but the bit is already set, so the counter stays
  // where it was.
  EXPECT_EQ(2048, ntfs_attr_vdl_clamp(&ni_, 8192, 2048));
  EXPECT_EQ(lags + 1, ntfs_stats[NTFS_STAT_vdl_lags]);
  // A stored size that reaches memory's marks nothing new.
  NInoClear(&ni_, NInoVdlLagging);
  // Both marks are reset by hand, so that the checks below can tell whether this call set them
  // again.
  vol_.lag_pending.store(0);
  TunableGuard tracked(NTFS_TUN_close_sync, 2);
  // Stored, wanted and memory sizes are all 8192, and only a result strictly below memory's size
  // is a lag.
  EXPECT_EQ(8192, ntfs_attr_vdl_clamp(&ni_, 8192, 8192));
  EXPECT_FALSE(NIno(&ni_, NInoVdlLagging));
  EXPECT_EQ(0u, vol_.lag_pending.load());
}

TEST_F(NtfsAttrSizeTest, ALaggingDataSizeCatchesUpInANonResidentRecord) {
  ntfs_attr_record a{};
  a.non_resident = 1;
  a.nonres.data_size = 4096;
  const int32_t catch_ups = ntfs_stats[NTFS_STAT_lazy_size_catch_ups];
  // The record's 4096 is behind memory's 8192, yet without the bit nothing is changed.
  EXPECT_FALSE(ntfs_attr_lazy_size_catch_up(&ni_, &a)) << "no lag";
  NInoSet(&ni_, NInoSizeLagging);
  EXPECT_TRUE(ntfs_attr_lazy_size_catch_up(&ni_, &a));
  EXPECT_EQ(8192, a.nonres.data_size);
  EXPECT_FALSE(NIno(&ni_, NInoSizeLagging));
  EXPECT_EQ(catch_ups + 1, ntfs_stats[NTFS_STAT_lazy_size_catch_ups]);
  // A record already as large only clears the bit; a resident one keeps it.
  NInoSet(&ni_, NInoSizeLagging);
  // The record holds 8192 since the catch-up above, so nothing is raised and the result is false,
  // but the lag still ends.
  EXPECT_FALSE(ntfs_attr_lazy_size_catch_up(&ni_, &a));
  EXPECT_FALSE(NIno(&ni_, NInoSizeLagging));
  a.non_resident = 0;
  NInoSet(&ni_, NInoSizeLagging);
  // The resident check comes before the bit is cleared, so the mark survives.
  EXPECT_FALSE(ntfs_attr_lazy_size_catch_up(&ni_, &a));
  EXPECT_TRUE(NIno(&ni_, NInoSizeLagging));
}

TEST_F(NtfsAttrSizeTest, ConversionRefusalsComeBeforeAnyChange) {
  std::vector<uint8_t> table;
  // These are the types the volume's table will know. AT_OBJECT_ID is left out on purpose: its
  // case expects ENOENT.
  for (auto [type, flags] : {std::pair<uint32_t, uint32_t>{AT_STANDARD_INFORMATION, 0x40},
                             {AT_FILE_NAME, 0x42}, {AT_DATA, 0}}) {
    const size_t at = table.size();
    // Entries are 160 bytes each, with the type at byte 128 and the flags at byte 140. The resize
    // zeroes the rest.
    table.resize(at + 160, 0);
    ntfs_put_le32(table.data() + at + 128, type);
    ntfs_put_le32(table.data() + at + 140, flags);
  }
  vol_.attrdef = table.data();
  vol_.attrdef_size = static_cast<int32_t>(table.size());
  // The fixture's inode is non-resident, while a conversion has to start from a resident one.
  NInoClear(&ni_, NInoNonResident);
  struct Case {
    uint32_t type;
    uint32_t state;
    int result;
  } cases[] = {
      {AT_STANDARD_INFORMATION, 0, Q_EPERM},
      {AT_FILE_NAME, 0, Q_EPERM},
      {AT_OBJECT_ID, 0, Q_ENOENT},
      {AT_DATA, NInoCompressed, Q_ENOTSUP},
      {AT_DATA, NInoEncrypted, Q_ENOTSUP},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.type));
    ni_.type = c.type;
    // The inode is shared by all rows, so the bit set by the row before must go first.
    NInoClear(&ni_, NInoCompressed | NInoEncrypted);
    NInoSet(&ni_, c.state);
    // No runlist lock exists here: reaching past the refusals would crash.
    EXPECT_EQ(c.result, ntfs_attr_make_non_resident(&ni_));
    // The state bit shows that a refused conversion left the inode resident.
    EXPECT_FALSE(NIno(&ni_, NInoNonResident));
  }
  // The table is a local vector, so the volume must not keep a pointer to it after the test.
  vol_.attrdef = nullptr;
}

}  // namespace
