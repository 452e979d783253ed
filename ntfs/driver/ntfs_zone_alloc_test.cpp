// The stages of a cluster allocation over a bitmap in memory: the zone
// allocator's start positions, wrap and zone order, the halving of the MFT
// zone, fresh frees, page failures; the restore of a halved zone; and the run
// policy's choices for large and small requests.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ntfs/driver/ntfs_cluster_policy.h"
#include "ntfs/driver/ntfs_lcnalloc.h"
#include "ntfs/driver/ntfs_sysctl.h"
#include "ntfs/driver/ntfs_volume.h"
#include "ntfs/driver/testing/alloc_testing.h"
#include "ntfs/driver/testing/memory_bitmap.h"
#include "platform/errno/qerrno.h"

namespace {

using ntfs_test::MemoryBitmap;
using ntfs_test::TunableGuard;
using ntfs_test::ShowRuns;

// A volume of `clusters` 4 KiB clusters whose MFT zone is [zone_start,
// zone_end) with $MFT at zone_start, positions as a mount sets them.
class Volume {
 public:
  Volume(int64_t clusters, int64_t zone_start, int64_t zone_end) : bm_(clusters), vol_(new ntfs_volume()) {
    ntfs_volume* v = vol_.get();
    v->nr_clusters = clusters;
    v->nr_free_clusters = clusters;
    v->cluster_size = 4096;
    v->mft_lcn = zone_start;
    v->mft_zone_start = v->mft_zone_start_mount = zone_start;
    v->mft_zone_end = v->mft_zone_end_mount = zone_end;
    v->mft_zone_pos = zone_start;
    v->data1_zone_pos = zone_end;
    v->data2_zone_pos = 0;
    la_.pages = *bm_.pages();
    v->lcnalloc = &la_;
  }
  ~Volume() {
    ntfs_rl_free(&runs_.rl);
    ntfs_al_summary_free(la_.summary);
    delete[] fresh_;
    delete[] scratch_;
    delete[] copy_;
  }

  ntfs_volume* vol() { return vol_.get(); }
  MemoryBitmap& bitmap() { return bm_; }
  ntfs_alloc_runs& runs() { return runs_; }

  void Use(int64_t first, int64_t count) {
    bm_.Set(first, count);
    vol_->nr_free_clusters -= count;
  }
  int Alloc(int64_t count, LCN hint, int zone, VCN start_vcn = 0) {
    ntfs_rl_free(&runs_.rl);
    runs_ = ntfs_alloc_runs{};
    runs_.next_vcn = start_vcn;
    return ntfs_zone_alloc(vol_.get(), bm_.pages(), &runs_, count, hint, zone);
  }
  int64_t Policy(VCN start_vcn, int64_t count, LCN hint) {
    ntfs_rl_free(&runs_.rl);
    runs_ = ntfs_alloc_runs{};
    runs_.next_vcn = start_vcn;
    return ntfs_al_allocate(vol_.get(), bm_.pages(), &runs_, start_vcn, count, hint);
  }
  std::string Runs() const { return ShowRuns(runs_.rl); }

  void AddFresh(uint64_t first, uint64_t count) {
    if (fresh_ == nullptr) {
      fresh_ = new ntfs_fresh_free[NTFS_FRESH_FREE_MAX];
      scratch_ = new uint8_t[PAGE_SIZE];
      la_.fresh = fresh_;
      la_.scratch = scratch_;
    }
    fresh_[la_.nr_fresh++] = ntfs_fresh_free{first, count, 1, 0, 0};
    ntfs_fresh_frees_changed(&la_);
  }
  // A free under the log, as the deferral records it: the clusters clear in
  // the bitmap and kept in use for the allocator until committed.
  void RecordFree(int64_t first, int64_t count) {
    bm_.Set(first, count, false);
    vol_->nr_free_clusters += count;
    ntfs_al_summary_invalidate_range(la_.summary, first, count);
    AddFresh(static_cast<uint64_t>(first), static_cast<uint64_t>(count));
  }
  // The recorded free at `first` committed: its clusters usable again.
  void Commit(int64_t first) {
    uint32_t kept = 0;
    for (uint32_t i = 0; i < la_.nr_fresh; i++) {
      if (fresh_[i].first == static_cast<uint64_t>(first)) {
        ntfs_al_summary_invalidate_range(la_.summary, first, static_cast<int64_t>(fresh_[i].count));
        continue;
      }
      fresh_[kept++] = fresh_[i];
    }
    la_.nr_fresh = kept;
    ntfs_fresh_frees_changed(&la_);
  }
  void WithSummary() {
    la_.summary = ntfs_al_summary_create(vol_->nr_clusters);
    copy_ = new uint8_t[PAGE_SIZE];
    la_.copy = copy_;
  }

 private:
  MemoryBitmap bm_;
  std::unique_ptr<ntfs_volume> vol_;
  ntfs_lcnalloc la_{};
  ntfs_alloc_runs runs_{};
  ntfs_fresh_free* fresh_ = nullptr;
  uint8_t* scratch_ = nullptr;
  uint8_t* copy_ = nullptr;
};

TEST(NtfsZoneAllocTest, DataComesFromTheZonePositionInMergedRuns) {
  Volume v(1000, 400, 525);
  v.Use(525, 5);
  v.Use(540, 1);
  ASSERT_EQ(0, v.Alloc(20, -1, DATA_ZONE, 7));
  EXPECT_EQ("{7,530,10}{17,541,10}", v.Runs());
  EXPECT_EQ(551, v.vol()->data1_zone_pos);
  EXPECT_EQ(1000 - 6 - 20, v.vol()->nr_free_clusters);
  EXPECT_EQ(26, v.bitmap().CountSet(525, 475));
  EXPECT_EQ(0, v.bitmap().mapped());
}

TEST(NtfsZoneAllocTest, StartPositions) {
  struct Case {
    const char* what;
    LCN hint;
    int zone;
    const char* runs;
  } cases[] = {
      {"a data hint is taken as it is", 700, DATA_ZONE, "{0,700,3}"},
      {"a data hint in data zone 2", 10, DATA_ZONE, "{0,10,3}"},
      {"a data hint inside the MFT zone moves to its end", 450, DATA_ZONE, "{0,525,3}"},
      {"an MFT request starts at the zone position", -1, MFT_ZONE, "{0,400,3}"},
      {"an MFT hint inside the zone", 470, MFT_ZONE, "{0,470,3}"},
      {"an MFT hint outside the zone moves to $MFT", 900, MFT_ZONE, "{0,400,3}"},
  };
  for (const Case& c : cases) {
    Volume v(1000, 400, 525);
    ASSERT_EQ(0, v.Alloc(3, c.hint, c.zone)) << c.what;
    EXPECT_EQ(c.runs, v.Runs()) << c.what;
  }
}

TEST(NtfsZoneAllocTest, ASearchWrapsOnceThenGoesToTheNextZone) {
  // Data zone 1 is used from its position to the volume's end: the search
  // wraps to its beginning, and the position stays where it was.
  Volume v(1000, 400, 525);
  v.vol()->data1_zone_pos = 990;
  v.Use(990, 10);
  ASSERT_EQ(0, v.Alloc(5, -1, DATA_ZONE));
  EXPECT_EQ("{0,525,5}", v.Runs());
  EXPECT_EQ(990, v.vol()->data1_zone_pos);

  // All of data zone 1 used: data zone 2 from its position.
  Volume w(1000, 400, 525);
  w.Use(525, 475);
  w.Use(0, 10);
  ASSERT_EQ(0, w.Alloc(5, -1, DATA_ZONE));
  EXPECT_EQ("{0,10,5}", w.Runs());
  EXPECT_EQ(15, w.vol()->data2_zone_pos);
  EXPECT_EQ(400, w.vol()->mft_zone_start);  // the MFT zone is left alone
  EXPECT_EQ(525, w.vol()->mft_zone_end);

  // A request split over both data zones.
  Volume x(1000, 400, 525);
  x.Use(525, 470);
  ASSERT_EQ(0, x.Alloc(8, -1, DATA_ZONE, 100));
  EXPECT_EQ("{100,995,5}{105,0,3}", x.Runs());
  EXPECT_EQ(525, x.vol()->data1_zone_pos);  // back to its beginning at the volume's end
  EXPECT_EQ(3, x.vol()->data2_zone_pos);
}

TEST(NtfsZoneAllocTest, FullDataZonesHalveTheMftZone) {
  Volume v(1000, 400, 525);
  v.Use(0, 400);
  v.Use(525, 475);
  v.Use(400, 10);  // $MFT itself
  ASSERT_EQ(0, v.Alloc(10, -1, DATA_ZONE));
  EXPECT_EQ("{0,462,10}", v.Runs());
  EXPECT_EQ(400, v.vol()->mft_zone_start);
  EXPECT_EQ(462, v.vol()->mft_zone_end);
  EXPECT_EQ(472, v.vol()->data1_zone_pos);

  // Nothing free anywhere: the zone halves down to nothing, then ENOSPC;
  // nothing is taken.
  Volume w(1000, 400, 525);
  w.Use(0, 1000);
  EXPECT_EQ(Q_ENOSPC, w.Alloc(1, -1, DATA_ZONE));
  EXPECT_EQ("", w.Runs());
  EXPECT_EQ(0, w.vol()->mft_zone_start);
  EXPECT_EQ(0, w.vol()->mft_zone_end);
  EXPECT_EQ(0, w.vol()->nr_free_clusters);
  // An MFT request never halves the zone.
  Volume x(1000, 400, 525);
  x.Use(0, 1000);
  EXPECT_EQ(Q_ENOSPC, x.Alloc(1, -1, MFT_ZONE));
  EXPECT_EQ(525, x.vol()->mft_zone_end);
}

TEST(NtfsZoneAllocTest, AnMftRequestSpillsIntoTheDataZones) {
  Volume v(1000, 400, 525);
  v.Use(400, 125);
  ASSERT_EQ(0, v.Alloc(4, -1, MFT_ZONE));
  EXPECT_EQ("{0,525,4}", v.Runs());
}

TEST(NtfsZoneAllocTest, FreshFreesAreNotHandedOut) {
  Volume v(1000, 400, 525);
  v.AddFresh(525, 10);
  v.AddFresh(537, 1);
  ASSERT_EQ(0, v.Alloc(5, -1, DATA_ZONE));
  EXPECT_EQ("{0,535,2}{2,538,3}", v.Runs());
  EXPECT_FALSE(v.bitmap().Test(525));
}

// Both stages keep the marks of fresh frees between maps of a page: a free
// recorded or committed between two allocations must show in the second.
TEST(NtfsZoneAllocTest, FreshFreesChangedBetweenAllocationsAreSeen) {
  struct Case {
    const char* what;
    bool policy;         // the run policy, else the zone allocator
    bool record;         // [1000, 1010) freed after the first allocation, else committed
    const char* first;   // the runs of each allocation (5 clusters near 1000)
    const char* second;
  } cases[] = {
      {"zone allocator, a free recorded", false, true, "{10,1000,5}", "{10,1500,5}"},
      {"zone allocator, a free committed", false, false, "{10,1500,5}", "{10,1000,5}"},
      {"run policy, a free recorded", true, true, "{10,1000,5}", "{10,1500,5}"},
      {"run policy, a free committed", true, false, "{10,1500,5}", "{10,1000,5}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TunableGuard al(NTFS_TUN_al, 3);
    Volume v(2000, 400, 525);
    if (c.policy) v.WithSummary();
    v.Use(0, 400);
    v.Use(525, 1475);
    v.RecordFree(1800, 10);  // on the same bitmap page, left as it is
    v.RecordFree(1500, 10);
    v.Commit(1500);
    v.RecordFree(1000, 5);
    if (c.record) v.Commit(1000);
    auto alloc = [&] { return c.policy ? v.Policy(10, 5, 1000) : v.Alloc(5, 1000, DATA_ZONE, 10); };
    ASSERT_EQ(0, alloc());
    EXPECT_EQ(c.first, v.Runs());
    if (c.record) {
      v.RecordFree(1000, 5);  // the clusters just taken, freed again
    } else {
      v.Commit(1000);
    }
    ASSERT_EQ(0, alloc());
    EXPECT_EQ(c.second, v.Runs());
  }
}

TEST(NtfsZoneAllocTest, RunsCrossBitmapPages) {
  const int64_t page = NTFS_BITS_PER_PAGE;
  Volume v(3 * page, 1000, 2000);
  v.vol()->data1_zone_pos = page - 3;
  ASSERT_EQ(0, v.Alloc(10, -1, DATA_ZONE));
  EXPECT_EQ("{0," + std::to_string(page - 3) + ",10}", v.Runs());
  // A page that cannot be mapped ends the allocation; the clusters taken
  // before it stay in the runs for the caller to give back.
  Volume w(3 * page, 1000, 2000);
  w.vol()->data1_zone_pos = page - 3;
  w.bitmap().FailMap(2);
  EXPECT_EQ(Q_EIO, w.Alloc(10, -1, DATA_ZONE));
  EXPECT_EQ("{0," + std::to_string(page - 3) + ",3}", w.Runs());
  EXPECT_EQ(0, w.bitmap().mapped());
}

TEST(NtfsZoneAllocTest, AHalvedZoneIsRestored) {
  Volume v(1000, 400, 525);
  ntfs_volume* vol = v.vol();
  int32_t before = ntfs_stat_get(NTFS_STAT_mft_zone_restores);
  ntfs_mft_zone_restore(vol);  // nothing to restore
  EXPECT_EQ(before, ntfs_stat_get(NTFS_STAT_mft_zone_restores));
  vol->mft_zone_end = 462;
  vol->mft_zone_pos = 470;     // outside the halved zone
  vol->data1_zone_pos = 480;
  vol->data2_zone_pos = 300;
  ntfs_mft_zone_restore(vol);
  EXPECT_EQ(400, vol->mft_zone_start);
  EXPECT_EQ(525, vol->mft_zone_end);
  EXPECT_EQ(470, vol->mft_zone_pos);  // inside the restored zone
  EXPECT_EQ(525, vol->data1_zone_pos);
  EXPECT_EQ(300, vol->data2_zone_pos);
  EXPECT_EQ(before + 1, ntfs_stat_get(NTFS_STAT_mft_zone_restores));
  // A zone that vanished: positions are moved out of it again.
  vol->mft_zone_start = vol->mft_zone_end = 0;
  vol->mft_zone_pos = 0;
  vol->data2_zone_pos = 450;
  ntfs_mft_zone_restore(vol);
  EXPECT_EQ(400, vol->mft_zone_pos);
  EXPECT_EQ(0, vol->data2_zone_pos);
}

TEST(NtfsZoneAllocTest, TheRunPolicyGivesLargeRequestsTheLargestRun) {
  Volume v(2000, 400, 525);
  v.WithSummary();
  v.Use(0, 400);
  v.Use(525, 1475);
  v.bitmap().Set(600, 100, false);   // 100 free
  v.bitmap().Set(1000, 500, false);  // 500 free
  v.vol()->nr_free_clusters += 600;
  // 256 clusters (1 MiB) from VCN 0: at least the threshold (64 clusters).
  int32_t runs_before = ntfs_stat_get(NTFS_STAT_al_runs);
  const int32_t maps_before = ntfs_stat_get(NTFS_STAT_al_maps);
  EXPECT_EQ(0, v.Policy(0, 256, -1));
  EXPECT_EQ("{0,1000,256}", v.Runs());
  EXPECT_EQ(1256, v.vol()->data1_zone_pos);
  EXPECT_EQ(runs_before + 1, ntfs_stat_get(NTFS_STAT_al_runs));
  // The search read the bitmap's page through a mapping.
  EXPECT_GT(ntfs_stat_get(NTFS_STAT_al_maps), maps_before);
  EXPECT_EQ(256, v.bitmap().CountSet(1000, 256));
  // 300 more: the largest run left (244), then 56 of the next one.
  EXPECT_EQ(0, v.Policy(256, 300, -1));
  EXPECT_EQ("{256,1256,244}{500,600,56}", v.Runs());
}

TEST(NtfsZoneAllocTest, TheRunPolicyKeepsSmallRequestsInOneRun) {
  struct Case {
    const char* what;
    int32_t al;
    LCN hint;
    int64_t left;
    const char* runs;
  } cases[] = {
      {"the run at the hint holds it", 3, 700, 0, "{10,700,4}"},
      {"the hint's run is too short: the first run from the zone position", 3, 603, 0, "{10,900,4}"},
      {"small requests left to the zone allocator", 1, 700, 4, ""},
  };
  for (const Case& c : cases) {
    TunableGuard al(NTFS_TUN_al, c.al);
    Volume v(2000, 400, 525);
    v.WithSummary();
    v.Use(525, 1475);
    v.bitmap().Set(600, 5, false);
    v.bitmap().Set(700, 10, false);
    v.bitmap().Set(900, 10, false);
    v.vol()->data1_zone_pos = 800;
    EXPECT_EQ(c.left, v.Policy(10, 4, c.hint)) << c.what;
    EXPECT_EQ(c.runs, v.Runs()) << c.what;
  }
}

TEST(NtfsZoneAllocTest, AFullVolumeSkipsThePolicy) {
  TunableGuard fill(NTFS_TUN_al_fill, 90);
  Volume v(2000, 400, 525);
  v.WithSummary();
  v.Use(0, 1900);  // 95 % in use
  int32_t skips = ntfs_stat_get(NTFS_STAT_al_fill_skips);
  EXPECT_EQ(256, v.Policy(0, 256, -1));
  EXPECT_EQ(skips + 1, ntfs_stat_get(NTFS_STAT_al_fill_skips));
  EXPECT_EQ("", v.Runs());
}

TEST(NtfsZoneAllocTest, ThePolicyDoesNotTakeFreshFrees) {
  Volume v(2000, 400, 525);
  v.WithSummary();
  v.Use(0, 400);
  v.Use(525, 1475);
  v.bitmap().Set(1000, 300, false);
  v.AddFresh(1000, 200);
  EXPECT_EQ(0, v.Policy(0, 64, -1));
  EXPECT_EQ("{0,1200,64}", v.Runs());
  EXPECT_FALSE(v.bitmap().Test(1000));
}

}  // namespace
