// Frees that wait for the records that made them: the two stages of the
// deferred clear for clusters and records, merging and overflow of the
// queues, the forced clear of the settle, the cut of record lists, and the
// TRIM of long runs through the device vnode (with a device that cannot
// unmap, and one that refuses).

#include "ntfs/driver/ntfs_deferred_free.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "kvfs/kshim_test_fs.h"
#include "ntfs/driver/ntfs_lcnalloc.h"
#include "ntfs/driver/ntfs_sysctl.h"
#include "ntfs/driver/ntfs_volume.h"
#include "ntfs/driver/testing/alloc_testing.h"
#include "ntfs/driver/testing/memory_bitmap.h"
#include "platform/errno/qerrno.h"

namespace {

using kshim_test::TestDevice;
using ntfs_test::MemoryBitmap;
using ntfs_test::TunableGuard;

constexpr int64_t kClusters = 4096;  // 16 MiB of 4 KiB clusters
constexpr int64_t kRecords = 1024;

class NtfsDeferredFreeTest : public kshim_test::KshimCacheTest {
 protected:
  void SetUp() override {
    KshimCacheTest::SetUp();
    vol_.reset(new ntfs_volume());
    vol_->cluster_size = 4096;
    vol_->nr_clusters = kClusters;
    vol_->lcnbmp_lock = lck_rw_alloc_init(nullptr, nullptr);
    vol_->mftbmp_lock = lck_rw_alloc_init(nullptr, nullptr);
    vol_->dirty_lock = lck_mtx_alloc_init(nullptr, nullptr);
    la_.pages = *clusters_.pages();
    vol_->lcnalloc = &la_;
    ASSERT_EQ(0, ntfs_d3b_init(vol_.get()));
    vol_->deferred->mftbmp_pages = *records_.pages();
  }
  void TearDown() override {
    ntfs_d3b_destroy(vol_.get());
    lck_rw_free(vol_->lcnbmp_lock, nullptr);
    lck_rw_free(vol_->mftbmp_lock, nullptr);
    lck_mtx_free(vol_->dirty_lock, nullptr);
    if (mp_ != nullptr) {
      kshim_devvp_free(mp_->mnt_devvp);
      EXPECT_EQ(0, kshim_mount_free(mp_));
    }
    KshimCacheTest::TearDown();
  }

  // A device vnode over `dev_` for the TRIM.
  void WithDevice(bool can_unmap) {
    dev_ = TestDevice::Memory(kClusters * 4096);
    if (!can_unmap) dev_->DropUnmap();
    mp_ = kshim_test::NewMount(dev_.get());
    vol_->dev_vp = mp_->mnt_devvp;
  }

  // Frees a used cluster run the way a file's delete does.
  void FreeClusters(int64_t first, int64_t count) {
    lck_rw_lock_exclusive(vol_->lcnbmp_lock);
    EXPECT_EQ(0, ntfs_cluster_bits_free(vol_.get(), first, count, NTFS_FREE_DATA));
    lck_rw_unlock_exclusive(vol_->lcnbmp_lock);
  }

  ntfs_deferred* d() { return vol_->deferred; }

  std::unique_ptr<ntfs_volume> vol_;
  MemoryBitmap clusters_{kClusters};
  MemoryBitmap records_{kRecords};
  ntfs_lcnalloc la_{};
  std::unique_ptr<TestDevice> dev_;
  mount_t mp_ = nullptr;
};

TEST_F(NtfsDeferredFreeTest, FreesReachTheBitmapsAfterTheSecondApply) {
  clusters_.Set(100, 50);
  records_.Set(30, 4);
  FreeClusters(100, 10);
  lck_rw_lock_exclusive(vol_->mftbmp_lock);
  EXPECT_EQ(0, ntfs_mft_bit_free(vol_.get(), nullptr, 31, true));
  EXPECT_EQ(0, ntfs_mft_bit_free(vol_.get(), nullptr, 33, false));  // not deferrable: at once
  lck_rw_unlock_exclusive(vol_->mftbmp_lock);
  EXPECT_EQ(10, clusters_.CountSet(100, 10));
  EXPECT_TRUE(records_.Test(31));
  EXPECT_FALSE(records_.Test(33));

  // First flush: the queued frees go in flight, still marked in use.
  ntfs_d3b_apply(vol_.get(), false);
  EXPECT_EQ(10, clusters_.CountSet(100, 10));
  EXPECT_TRUE(records_.Test(31));
  // A free made now waits for two more applies.
  FreeClusters(120, 5);
  // Second flush: the first frees are cleared; the later one goes in flight.
  ntfs_d3b_apply(vol_.get(), false);
  EXPECT_EQ(0, clusters_.CountSet(100, 10));
  EXPECT_FALSE(records_.Test(31));
  EXPECT_EQ(5, clusters_.CountSet(120, 5));
  ntfs_d3b_apply(vol_.get(), false);
  EXPECT_EQ(0, clusters_.CountSet(120, 5));
  EXPECT_EQ(35, clusters_.CountSet(100, 50));
  EXPECT_EQ(0, ntfs_trim(vol_.get(), NTFS_D3B_CLUSTERS, false));  // nothing left
}

TEST_F(NtfsDeferredFreeTest, AForcedClearEmptiesBothStages) {
  clusters_.Set(0, 100);
  records_.Set(0, 100);
  FreeClusters(10, 5);
  ntfs_d3b_apply(vol_.get(), false);
  FreeClusters(40, 5);
  lck_rw_lock_exclusive(vol_->mftbmp_lock);
  EXPECT_EQ(0, ntfs_mft_bit_free(vol_.get(), nullptr, 50, true));
  lck_rw_unlock_exclusive(vol_->mftbmp_lock);
  EXPECT_EQ(2u, ntfs_trim(vol_.get(), NTFS_D3B_CLUSTERS, true));
  EXPECT_EQ(1u, ntfs_trim(vol_.get(), NTFS_D3B_RECORDS, true));
  EXPECT_EQ(90, clusters_.CountSet(0, 100));
  EXPECT_FALSE(records_.Test(50));
  for (int k = 0; k < 4; k++) EXPECT_EQ(0u, d()->counts[k]) << k;
}

TEST_F(NtfsDeferredFreeTest, QueuesMergeAdjacentRunsAndOverflowToAnImmediateClear) {
  clusters_.Set(0, kClusters);
  lck_rw_lock_exclusive(vol_->lcnbmp_lock);
  // Adjacent runs of one transaction share an entry; a gap starts another.
  EXPECT_EQ(1, ntfs_d3b_queue(vol_.get(), NTFS_D3B_CLUSTERS, 10, 5));
  EXPECT_EQ(1, ntfs_d3b_queue(vol_.get(), NTFS_D3B_CLUSTERS, 15, 3));
  EXPECT_EQ(1u, d()->counts[NTFS_D3B_CLUSTERS]);
  EXPECT_EQ(8u, d()->lists[NTFS_D3B_CLUSTERS][0].count);
  EXPECT_EQ(1, ntfs_d3b_queue(vol_.get(), NTFS_D3B_CLUSTERS, 19, 1));
  EXPECT_EQ(2u, d()->counts[NTFS_D3B_CLUSTERS]);
  // Fill the list with distinct runs; the next one is cleared at once.
  for (uint32_t i = 2; i < NTFS_D3B_LIST_MAX; i++) {
    ASSERT_EQ(0, ntfs_cluster_bits_free(vol_.get(), 2 * i + 20, 1, NTFS_FREE_METADATA));
  }
  const int32_t overflows = ntfs_stat_get(NTFS_STAT_d3b_overflows);
  EXPECT_EQ(0, ntfs_cluster_bits_free(vol_.get(), 4095, 1, NTFS_FREE_DATA));
  EXPECT_EQ(overflows + 1, ntfs_stat_get(NTFS_STAT_d3b_overflows));
  EXPECT_FALSE(clusters_.Test(4095));
  EXPECT_TRUE(clusters_.Test(4094));
  // A free of kind "now" never waits.
  EXPECT_EQ(0, ntfs_cluster_bits_free(vol_.get(), 4000, 2, NTFS_FREE_NOW));
  EXPECT_EQ(0, clusters_.CountSet(4000, 2));
  lck_rw_unlock_exclusive(vol_->lcnbmp_lock);
  EXPECT_EQ(NTFS_D3B_LIST_MAX, d()->counts[NTFS_D3B_CLUSTERS]);
}

TEST_F(NtfsDeferredFreeTest, WithoutTheDeferralFreesAreClearedAtOnce) {
  TunableGuard d3b(NTFS_TUN_d3b, 1);
  clusters_.Set(0, 10);
  records_.Set(0, 10);
  FreeClusters(2, 3);
  lck_rw_lock_exclusive(vol_->mftbmp_lock);
  EXPECT_EQ(0, ntfs_mft_bit_free(vol_.get(), nullptr, 7, true));
  lck_rw_unlock_exclusive(vol_->mftbmp_lock);
  EXPECT_EQ(7, clusters_.CountSet(0, 10));
  EXPECT_FALSE(records_.Test(7));
  EXPECT_EQ(0u, d()->counts[NTFS_D3B_CLUSTERS]);
  EXPECT_EQ(0u, d()->counts[NTFS_D3B_RECORDS]);
}

TEST_F(NtfsDeferredFreeTest, AFailedClearMarksTheVolumeAndKeepsTheSpaceUsed) {
  clusters_.Set(0, 100);
  FreeClusters(10, 5);
  ntfs_d3b_apply(vol_.get(), false);
  clusters_.FailMap(1);
  ntfs_d3b_apply(vol_.get(), false);
  EXPECT_TRUE(NVolErrors(vol_.get()));
  EXPECT_EQ(5, clusters_.CountSet(10, 5));
  EXPECT_EQ(0u, d()->counts[NTFS_D3B_CLUSTERS_IN_FLIGHT]);
}

TEST_F(NtfsDeferredFreeTest, RecordListsAreCutAtTheEnd) {
  lck_rw_lock_exclusive(vol_->mftbmp_lock);
  ASSERT_EQ(1, ntfs_d3b_queue(vol_.get(), NTFS_D3B_RECORDS, 40, 10));
  ASSERT_EQ(1, ntfs_d3b_queue(vol_.get(), NTFS_D3B_RECORDS, 60, 2));
  ASSERT_EQ(1, ntfs_d3b_queue(vol_.get(), NTFS_D3B_RECORDS, 90, 5));
  ntfs_d3b_records_cut(vol_.get(), 45);
  lck_rw_unlock_exclusive(vol_->mftbmp_lock);
  ASSERT_EQ(1u, d()->counts[NTFS_D3B_RECORDS]);
  EXPECT_EQ(40u, d()->lists[NTFS_D3B_RECORDS][0].first);
  EXPECT_EQ(5u, d()->lists[NTFS_D3B_RECORDS][0].count);
}

TEST_F(NtfsDeferredFreeTest, LongRunsAreTrimmedWhileStillMarkedInUse) {
  WithDevice(true);
  clusters_.Set(0, 2000);
  // 1 MiB is 256 clusters: 255 are not trimmed, 256 and more are.
  FreeClusters(100, 255);
  FreeClusters(400, 256);
  FreeClusters(1000, 300);
  ntfs_d3b_apply(vol_.get(), false);
  EXPECT_TRUE(dev_->unmapped().empty());  // nothing is trimmed before it is cleared
  const int32_t calls = ntfs_stat_get(NTFS_STAT_trim_calls);
  ntfs_d3b_apply(vol_.get(), false);
  auto unmapped = dev_->unmapped();
  ASSERT_EQ(2u, unmapped.size());
  EXPECT_EQ(400u * 4096, unmapped[0].offset);
  EXPECT_EQ(256u * 4096, unmapped[0].length);
  EXPECT_EQ(1000u * 4096, unmapped[1].offset);
  EXPECT_EQ(300u * 4096, unmapped[1].length);
  EXPECT_EQ(calls + 1, ntfs_stat_get(NTFS_STAT_trim_calls));
  EXPECT_EQ(NTFS_TRIM_SUPPORTED, d()->trim_state);
  EXPECT_EQ(2000 - 255 - 256 - 300, clusters_.CountSet(0, 2000));
  // The settle trims and clears both stages at once.
  FreeClusters(1500, 400);
  EXPECT_EQ(1u, ntfs_trim(vol_.get(), NTFS_D3B_CLUSTERS, true));
  EXPECT_EQ(3u, dev_->unmapped().size());
  EXPECT_EQ(0, clusters_.CountSet(1500, 400));
}

TEST_F(NtfsDeferredFreeTest, TrimTurnsItselfOffWhenTheDeviceCannotUnmap) {
  struct Case {
    const char* what;
    bool can_unmap;
    bool refuse;
    ntfs_stat_id counted;
  } cases[] = {
      {"no unmap feature", false, false, NTFS_STAT_trim_unsupported},
      {"the device refuses", true, true, NTFS_STAT_trim_errors},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (mp_ != nullptr) {
      kshim_devvp_free(mp_->mnt_devvp);
      EXPECT_EQ(0, kshim_mount_free(mp_));
    }
    ntfs_d3b_destroy(vol_.get());
    ASSERT_EQ(0, ntfs_d3b_init(vol_.get()));
    vol_->deferred->mftbmp_pages = *records_.pages();
    WithDevice(c.can_unmap);
    if (c.refuse) dev_->FailNth(TestDevice::kUnmap, 1, Q_EIO);
    clusters_.Set(0, 2000);
    const int32_t before = ntfs_stat_get(c.counted);
    FreeClusters(0, 500);
    ntfs_trim(vol_.get(), NTFS_D3B_CLUSTERS, true);
    EXPECT_EQ(before + 1, ntfs_stat_get(c.counted));
    EXPECT_EQ(NTFS_TRIM_OFF, d()->trim_state);
    EXPECT_EQ(0, clusters_.CountSet(0, 500));  // cleared all the same
    // Never again during this mount.
    FreeClusters(1000, 500);
    ntfs_trim(vol_.get(), NTFS_D3B_CLUSTERS, true);
    EXPECT_EQ(before + 1, ntfs_stat_get(c.counted));
    EXPECT_EQ(c.refuse ? 1u : 0u, dev_->unmapped().size());  // the refused one only
    EXPECT_EQ(0, clusters_.CountSet(1000, 500));
    dev_->ClearFault();
  }
}

}  // namespace
