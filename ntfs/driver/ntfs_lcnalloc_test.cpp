// Cluster allocation and frees over a $Bitmap in memory: the result
// runlist, a full volume that answers ENOSPC with nothing left taken, a page
// failure in the middle of an allocation given back, and frees of runlists
// with holes, bad runs and a short end.

#include "ntfs/driver/ntfs_lcnalloc.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ntfs/driver/ntfs_deferred_free.h"
#include "ntfs/driver/ntfs_inode.h"
#include "ntfs/driver/ntfs_sysctl.h"
#include "ntfs/driver/ntfs_volume.h"
#include "ntfs/driver/testing/alloc_testing.h"
#include "ntfs/driver/testing/memory_bitmap.h"
#include "platform/errno/qerrno.h"

namespace {

using ntfs_test::MemoryBitmap;
using ntfs_test::TunableGuard;
using ntfs_test::ShowRuns;

// A volume of 1000 4 KiB clusters, MFT zone [400, 525), whose $Bitmap is in
// memory (its inode has no vnode), with the deferral of frees set up.
class NtfsLcnallocTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vol_.reset(new ntfs_volume());
    vol_->cluster_size = 4096;
    vol_->sector_size = 512;
    vol_->nr_clusters = vol_->nr_free_clusters = 1000;
    vol_->mft_lcn = vol_->mft_zone_start = vol_->mft_zone_pos = 400;
    vol_->mft_zone_end = vol_->data1_zone_pos = 525;
    vol_->lcnbmp_lock = lck_rw_alloc_init(nullptr, nullptr);
    vol_->mftbmp_lock = lck_rw_alloc_init(nullptr, nullptr);
    vol_->dirty_lock = lck_mtx_alloc_init(nullptr, nullptr);
    bmp_ni_.vol = vol_.get();
    bmp_ni_.rl.lock = lck_rw_alloc_init(nullptr, nullptr);
    vol_->lcnbmp_ni = &bmp_ni_;
    ASSERT_EQ(0, ntfs_lcnalloc_init(vol_.get()));
    vol_->lcnalloc->pages = *bm_.pages();
    ASSERT_EQ(0, ntfs_d3b_init(vol_.get()));
  }
  void TearDown() override {
    ntfs_rl_free(&rl_);
    ntfs_d3b_destroy(vol_.get());
    ntfs_lcnalloc_destroy(vol_.get());
    lck_rw_free(bmp_ni_.rl.lock, nullptr);
    lck_rw_free(vol_->lcnbmp_lock, nullptr);
    lck_rw_free(vol_->mftbmp_lock, nullptr);
    lck_mtx_free(vol_->dirty_lock, nullptr);
  }

  void Use(int64_t first, int64_t count) {
    bm_.Set(first, count);
    vol_->nr_free_clusters -= count;
  }
  // A fresh volume for the next case of a table.
  void Reset() {
    TearDown();
    bm_.Set(0, 1000, false);
    bm_.ClearFaults();
    rl_ = ntfs_runlist{};
    SetUp();
  }
  // Clears every free that waits (the settle of an unmount).
  void Settle() { ntfs_trim(vol_.get(), NTFS_D3B_CLUSTERS, true); }

  std::unique_ptr<ntfs_volume> vol_;
  ntfs_inode bmp_ni_{};
  MemoryBitmap bm_{1000};
  ntfs_runlist rl_{};
};

// The allocator's and the deferral's tables are made at every read-write
// mount and mostly never written (an idle mount writes none of them): they
// take memory only in the pages a free writes.
TEST_F(NtfsLcnallocTest, TheFreesTablesTakeMemoryOnlyWhereWritten) {
  ntfs_deferred* d = vol_->deferred;
  ASSERT_NE(nullptr, d);
  const struct {
    const char* name;
    const void* table;
    size_t bytes;
  } tables[] = {
      {"fresh frees", vol_->lcnalloc->fresh, size_t{NTFS_FRESH_FREE_MAX} * sizeof(ntfs_fresh_free)},
      {"queued frees", d->lists[0], size_t{4} * NTFS_D3B_LIST_MAX * sizeof(ntfs_d3b_entry)},
      {"fresh records", d->fresh_records, size_t{NTFS_FRESH_RECORD_SLOTS} * sizeof(ntfs_fresh_record)},
      {"TRIM extents", d->trim_extents, size_t{NTFS_TRIM_EXTENTS_MAX} * sizeof(dk_extent_t)},
  };
  for (const auto& t : tables) {
    ASSERT_NE(nullptr, t.table) << t.name;
    EXPECT_EQ(0u, ntfs_test::ResidentPages(t.table, t.bytes)) << t.name;
  }
  // A queued free writes the first page of its list, and only that.
  TunableGuard d3b(NTFS_TUN_d3b, ntfs_tunables[NTFS_TUN_d3b] | 2);
  ASSERT_EQ(1, ntfs_d3b_queue(vol_.get(), NTFS_D3B_CLUSTERS, 10, 5));
  EXPECT_EQ(1u, ntfs_test::ResidentPages(tables[1].table, tables[1].bytes));
  EXPECT_EQ(10u, d->lists[NTFS_D3B_CLUSTERS][0].first);
  EXPECT_EQ(0u, d->lists[NTFS_D3B_RECORDS][0].first);
  EXPECT_EQ(0u, d->fresh_records[NTFS_FRESH_RECORD_SLOTS - 1].record_plus_one);
  EXPECT_EQ(0u, vol_->lcnalloc->fresh[NTFS_FRESH_FREE_MAX - 1].count);
}

TEST_F(NtfsLcnallocTest, AnAllocationEndsItsRunlistAsTheCallerAsks) {
  Use(525, 10);
  const uint32_t generation = vol_->bitmap_generation.load();
  ASSERT_EQ(0, ntfs_cluster_alloc(vol_.get(), 4, 6, -1, DATA_ZONE, false, &rl_));
  EXPECT_EQ("{4,535,6}{10,-2,0}", ShowRuns(rl_));
  EXPECT_EQ(generation + 1, vol_->bitmap_generation.load());
  ASSERT_EQ(0, ntfs_cluster_alloc(vol_.get(), 0, 3, 700, DATA_ZONE, true, &rl_));
  EXPECT_EQ("{0,700,3}{3,-3,0}", ShowRuns(rl_));
  EXPECT_EQ(1000 - 10 - 6 - 3, vol_->nr_free_clusters);
  EXPECT_EQ(19, bm_.CountSet(0, 1000));
  // A request of nothing touches nothing.
  const int maps = bm_.maps();
  ASSERT_EQ(0, ntfs_cluster_alloc(vol_.get(), 0, 0, -1, DATA_ZONE, false, &rl_));
  EXPECT_EQ("", ShowRuns(rl_));
  EXPECT_EQ(maps, bm_.maps());
  EXPECT_EQ(19, bm_.CountSet(0, 1000));
}

TEST_F(NtfsLcnallocTest, AFailedAllocationGivesBackWhatItTook) {
  struct Case {
    const char* what;
    int64_t used;     // clusters in use from 0
    int64_t request;
    int fail_map;     // the map that fails (0: none)
    int error;
  } cases[] = {
      {"the volume is full", 990, 20, 0, Q_ENOSPC},
      {"an MFT request on a full MFT zone and data zones", 995, 6, 0, Q_ENOSPC},
      {"$Bitmap cannot be read", 0, 20, 1, Q_EIO},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Reset();
    if (c.used > 0) Use(0, c.used);
    if (c.fail_map != 0) {
      TunableGuard al(NTFS_TUN_al, 0);
      bm_.FailMap(c.fail_map);
      EXPECT_EQ(c.error, ntfs_cluster_alloc(vol_.get(), 0, c.request, -1, DATA_ZONE, false, &rl_));
    } else {
      EXPECT_EQ(c.error, ntfs_cluster_alloc(vol_.get(), 0, c.request, -1,
                                            c.request == 6 ? MFT_ZONE : DATA_ZONE, false, &rl_));
    }
    EXPECT_EQ("", ShowRuns(rl_));
    EXPECT_EQ(1000 - c.used, vol_->nr_free_clusters);
    Settle();
    EXPECT_EQ(c.used, bm_.CountSet(0, 1000));
    EXPECT_FALSE(NVolErrors(vol_.get()));
  }
}

TEST_F(NtfsLcnallocTest, RunlistFreesSkipHolesAndReportBadRuns) {
  TunableGuard d3b(NTFS_TUN_d3b, 1);  // frees cleared at once
  Use(0, 1000);
  struct Case {
    const char* what;
    std::vector<ntfs_run_entry> rl;
    VCN start;
    int64_t count;
    int error;
    int64_t freed;
    bool marked;
  } cases[] = {
      {"runs and a hole, from the middle of the first run",
       {{0, 10, 5}, {5, LCN_HOLE, 3}, {8, 50, 2}, {10, LCN_ENOENT, 0}}, 2, -1, 0, 5, false},
      {"a count that ends inside a run", {{0, 10, 5}, {5, 60, 10}, {15, LCN_ENOENT, 0}}, 0, 7, 0, 7, false},
      {"a bad run after the first is skipped", {{0, 10, 5}, {5, -7, 3}, {8, 50, 2}, {10, LCN_ENOENT, 0}}, 0, -1, 0, 7,
       true},
      {"a runlist short of the count", {{0, 10, 5}, {5, LCN_ENOENT, 0}}, 0, 9, 0, 5, true},
      {"a bad first run", {{0, -7, 5}, {5, LCN_ENOENT, 0}}, 0, -1, Q_EIO, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    vol_->flags.store(0);
    bm_.Set(0, 1000);
    vol_->nr_free_clusters = 0;
    int64_t freed = -1;
    EXPECT_EQ(c.error, ntfs_cluster_free_from_rl_kind(vol_.get(), c.rl.data(), c.start, c.count, &freed,
                                                      NTFS_FREE_METADATA));
    EXPECT_EQ(c.freed, freed);
    EXPECT_EQ(c.freed, vol_->nr_free_clusters);
    EXPECT_EQ(1000 - c.freed, bm_.CountSet(0, 1000));
    EXPECT_EQ(c.marked, NVolErrors(vol_.get()));
  }
}

}  // namespace

// The clusters of a file's $DATA attribute (record 20), its runlist all in
// memory: 0-4 at 100, a hole of 3, 8-9 at 300, 10-13 at 500.
class NtfsClusterFreeTest : public NtfsLcnallocTest {
 protected:
  void SetUp() override {
    NtfsLcnallocTest::SetUp();
    file_.vol = vol_.get();
    file_.type = AT_DATA;
    file_.mft_no = 20;
    file_.state.store(NInoNonResident);
    file_.rl.lock = lck_rw_alloc_init(nullptr, nullptr);
    ASSERT_EQ(0, ntfs_rl_grow(&file_.rl.rl, 5));
    const ntfs_run_entry runs[] = {{0, 100, 5}, {5, LCN_HOLE, 3}, {8, 300, 2}, {10, 500, 4}, {14, LCN_ENOENT, 0}};
    for (int i = 0; i < 5; i++) file_.rl.rl.rl[i] = runs[i];
    Use(0, 1000);
  }
  void TearDown() override {
    ntfs_rl_free(&file_.rl.rl);
    lck_rw_free(file_.rl.lock, nullptr);
    NtfsLcnallocTest::TearDown();
  }
  int Free(VCN start, int64_t count, int64_t* freed) {
    lck_rw_lock_exclusive(file_.rl.lock);
    int e = ntfs_cluster_free(&file_, start, count, nullptr, freed);
    lck_rw_unlock_exclusive(file_.rl.lock);
    return e;
  }
  int64_t UsedOfFile() const {
    return bm_.CountSet(100, 5) + bm_.CountSet(300, 2) + bm_.CountSet(500, 4);
  }

  ntfs_inode file_{};
};

TEST_F(NtfsClusterFreeTest, AFileIsFreedRunByRunPastItsHoles) {
  TunableGuard d3b(NTFS_TUN_d3b, 1);  // cleared at once
  int64_t freed = -1;
  ASSERT_EQ(0, Free(3, -1, &freed));
  EXPECT_EQ(2 + 2 + 4, freed);
  EXPECT_EQ(8, vol_->nr_free_clusters);
  EXPECT_EQ(3, UsedOfFile());
  ASSERT_EQ(0, Free(0, 3, &freed));
  EXPECT_EQ(3, freed);
  EXPECT_EQ(0, UsedOfFile());
}

TEST_F(NtfsClusterFreeTest, AFailedFreeTakesBackWhatItFreed) {
  struct Case {
    const char* what;
    int32_t d3b;
    VCN start;
    int64_t count;
    int fail_map;  // the page map that fails (0: none)
    int error;
    bool marked;
  } cases[] = {
      {"the runlist ends short of the count", 1, 0, 20, 0, Q_EIO, true},
      {"the runlist ends short, frees queued", 3, 0, 20, 0, Q_EIO, true},
      {"the second run cannot be cleared", 1, 0, -1, 2, Q_EIO, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    bm_.Set(0, 1000, false);
    bm_.ClearFaults();
    SetUp();
    TunableGuard d3b(NTFS_TUN_d3b, c.d3b);
    // A queued free from before, adjacent to the file's first run, which
    // the file's free would lengthen.
    lck_rw_lock_exclusive(vol_->lcnbmp_lock);
    ASSERT_EQ(0, ntfs_cluster_bits_free(vol_.get(), 90, 10, NTFS_FREE_DATA));
    lck_rw_unlock_exclusive(vol_->lcnbmp_lock);
    const uint32_t queued = vol_->deferred->counts[NTFS_D3B_CLUSTERS];
    if (c.fail_map != 0) bm_.FailMap(c.fail_map);
    int64_t freed = -1;
    EXPECT_EQ(c.error, Free(c.start, c.count, &freed));
    EXPECT_EQ(0, freed);
    EXPECT_EQ(0, vol_->nr_free_clusters);
    EXPECT_EQ(11, UsedOfFile());
    EXPECT_EQ(c.marked, NVolErrors(vol_.get()));
    // The queue is as it was: the file's clusters are never cleared later.
    EXPECT_EQ(queued, vol_->deferred->counts[NTFS_D3B_CLUSTERS]);
    if (queued != 0) {
      EXPECT_EQ(10u, vol_->deferred->lists[NTFS_D3B_CLUSTERS][0].count);
    }
    Settle();
    EXPECT_EQ(11, UsedOfFile());
  }
}
