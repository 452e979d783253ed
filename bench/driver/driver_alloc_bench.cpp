// A 4 GiB file allocated in 1 MiB steps (256 clusters of 4 KiB each) on an
// 8 GiB volume whose $Bitmap lies in memory: the time of one step, and the
// $Bitmap pages mapped and dirtied per step (each dirtied page is a page
// write of $Bitmap at the next sync).  The run policy (`al` 3, largest run)
// is compared with the zone allocator alone (`al` 0).  A third case starts
// from a volume where every other 1 MiB is in use, so each step needs a
// run of its own.

#include <benchmark/benchmark.h>

#include <memory>

#include "kvfs/kpi/locks.h"
#include "ntfs/driver/ntfs_deferred_free.h"
#include "ntfs/driver/ntfs_inode.h"
#include "ntfs/driver/ntfs_lcnalloc.h"
#include "ntfs/driver/ntfs_sysctl.h"
#include "ntfs/driver/ntfs_volume.h"
#include "ntfs/driver/testing/memory_bitmap.h"

namespace {

constexpr int64_t kClusters = int64_t{8} << 30 >> 12;  // 8 GiB
constexpr int64_t kStep = 256;                         // 1 MiB
constexpr int64_t kSteps = 4096;                       // 4 GiB

struct Volume {
  explicit Volume(bool fragmented) : bm(kClusters), vol(new ntfs_volume()) {
    vol->cluster_size = 4096;
    vol->sector_size = 512;
    vol->nr_clusters = vol->nr_free_clusters = kClusters;
    vol->mft_lcn = vol->mft_zone_start = vol->mft_zone_pos = 4;
    vol->mft_zone_end = vol->data1_zone_pos = 4 + kClusters / 8;
    vol->lcnbmp_lock = lck_rw_alloc_init(nullptr, nullptr);
    bmp.vol = vol.get();
    bmp.rl.lock = lck_rw_alloc_init(nullptr, nullptr);
    vol->lcnbmp_ni = &bmp;
    ntfs_lcnalloc_init(vol.get());
    vol->lcnalloc->pages = *bm.pages();
    if (fragmented) {
      for (int64_t c = vol->mft_zone_end; c + kStep <= kClusters; c += 2 * kStep) bm.Set(c, kStep);
    }
  }
  ~Volume() {
    ntfs_lcnalloc_destroy(vol.get());
    lck_rw_free(bmp.rl.lock, nullptr);
    lck_rw_free(vol->lcnbmp_lock, nullptr);
  }
  ntfs_test::MemoryBitmap bm;
  std::unique_ptr<ntfs_volume> vol;
  ntfs_inode bmp{};
};

void AllocateFile(benchmark::State& state, int32_t al, bool fragmented) {
  const int32_t old_al = ntfs_tunables[NTFS_TUN_al];
  ntfs_tunables[NTFS_TUN_al] = al;
  int64_t steps = 0, maps = 0, dirty = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto v = std::make_unique<Volume>(fragmented);
    const int maps0 = v->bm.maps(), dirty0 = v->bm.dirty_unmaps();
    state.ResumeTiming();
    ntfs_runlist rl{};
    LCN hint = -1;
    for (int64_t i = 0; i < kSteps; i++) {
      if (ntfs_cluster_alloc(v->vol.get(), i * kStep, kStep, hint, DATA_ZONE, true, &rl) != 0) {
        state.SkipWithError("allocation failed");
        break;
      }
      hint = rl.rl[rl.elements - 2].lcn + rl.rl[rl.elements - 2].length;
    }
    ntfs_rl_free(&rl);
    state.PauseTiming();
    steps += kSteps;
    maps += v->bm.maps() - maps0;
    dirty += v->bm.dirty_unmaps() - dirty0;
    v.reset();
    state.ResumeTiming();
  }
  ntfs_tunables[NTFS_TUN_al] = old_al;
  state.SetItemsProcessed(steps);
  state.SetBytesProcessed(steps * kStep * 4096);
  state.counters["maps_per_step"] = steps != 0 ? static_cast<double>(maps) / static_cast<double>(steps) : 0;
  state.counters["page_writes_per_step"] = steps != 0 ? static_cast<double>(dirty) / static_cast<double>(steps) : 0;
}

void BM_AllocateFilePolicy(benchmark::State& state) { AllocateFile(state, 3, false); }
void BM_AllocateFileZonesOnly(benchmark::State& state) { AllocateFile(state, 0, false); }
void BM_AllocateFileFragmentedPolicy(benchmark::State& state) { AllocateFile(state, 3, true); }
void BM_AllocateFileFragmentedZonesOnly(benchmark::State& state) { AllocateFile(state, 0, true); }

BENCHMARK(BM_AllocateFilePolicy)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AllocateFileZonesOnly)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AllocateFileFragmentedPolicy)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AllocateFileFragmentedZonesOnly)->Unit(benchmark::kMillisecond);

}  // namespace
