// Attribute allocation through the driver: a 4 GiB stream grown in 1 MiB
// steps (ntfs_attr_resize: clusters allocated, the runlist merged, the
// extent's mapping pairs rewritten, the record marked dirty) on a volume of
// 8 GiB with 4 KiB clusters that the formatter made in a sparse image file,
// mounted read-write through the kvfs calls over the shared test device.
//
// Reported per 1 MiB step: the time, and the device writes -- those the
// step's own calls make (none: records and bitmap pages are written
// delayed) and those a sync after the whole file then makes, divided by the
// steps.  A second case syncs after every step: the writes one step costs
// when it must reach the disk at once.
//
// The image goes to $QM_BENCH_DIR (default /tmp/qm-bench) and is removed
// afterwards.

#include <sys/stat.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "kvfs/kpi/locks.h"
#include "kvfs/kshim_fatal.h"
#include "kvfs/kshim_test_device.h"
#include "kvfs/kvfs_host.h"
#include "ntfs/driver/ntfs_attr.h"
#include "ntfs/driver/ntfs_inode.h"
#include "ntfs/driver/ntfs_mft.h"
#include "ntfs/driver/ntfs_volume.h"
#include "platform/errno/qerrno.h"

namespace {

constexpr uint64_t kVolume = uint64_t{8} << 30;
constexpr int64_t kStep = int64_t{1} << 20;
constexpr int kSteps = 4096;  // 4 GiB
const ntfschar kName[] = {'b', 'e', 'n', 'c', 'h'};

std::string BenchDir() {
  const char* d = std::getenv("QM_BENCH_DIR");
  const std::string dir = d != nullptr ? d : "/tmp/qm-bench";
  mkdir(dir.c_str(), 0755);
  return dir;
}

// A freshly formatted volume, mounted, with an empty resident stream on the
// root directory whose attribute inode the steps grow.
struct Volume {
  Volume() {
    kvfs_set_fatal_mode(1);
    setenv("KVFS_NO_DELETED", "1", 1);
    setenv("KVFS_NO_LOG_PREPARE", "1", 1);
    path = BenchDir() + "/attr-alloc.img";
    dev = kshim_test::TestDevice::File(path, kVolume);
    if (dev == nullptr || kvfs_format_host(dev->host(), "Bench", 4096, 0) != 0 ||
        kvfs_mount_host(dev->host(), "bench", 1, &h) != 0) {
      std::abort();
    }
    ntfs_volume* vol = NTFS_MP(h->mp);
    ntfs_inode* root = vol->root_ni;
    lck_rw_lock_exclusive(root->lock);
    ntfs_mft_record* m = nullptr;
    int err = ntfs_mft_record_map(root, &m);
    if (err == 0) {
      ntfs_attr_cursor ctx;
      ntfs_attr_cursor_init(&ctx, root, m);
      err = ntfs_attr_lookup(AT_DATA, kName, 5, 0, nullptr, 0, &ctx);
      if (err == Q_ENOENT) err = ntfs_resident_attr_record_insert(root, &ctx, AT_DATA, kName, 5, nullptr, 0);
      NInoSet(root, NInoRecordDirty);
      ntfs_attr_cursor_release(&ctx);
      ntfs_mft_record_unmap(root);
    }
    if (err == 0) err = ntfs_attr_inode_get(root, AT_DATA, kName, 5, false, false, &ni);
    lck_rw_unlock_exclusive(root->lock);
    if (err != 0) std::abort();
  }
  ~Volume() {
    ntfs_inode_put(ni);
    kvfs_unmount(h, 0);
    dev.reset();
    unlink(path.c_str());
  }
  int Grow(int64_t size) {
    lck_rw_lock_exclusive(ni->lock);
    const int err = ntfs_attr_resize(ni, size, nullptr);
    lck_rw_unlock_exclusive(ni->lock);
    return err;
  }

  std::string path;
  std::unique_ptr<kshim_test::TestDevice> dev;
  kvfs* h = nullptr;
  ntfs_inode* ni = nullptr;
};

void BM_GrowStreamBy1MiB(benchmark::State& state) {
  const bool sync_each = state.range(0) != 0;
  uint64_t step_writes = 0, sync_writes = 0, steps = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto v = std::make_unique<Volume>();
    kvfs_sync(v->h, 1);
    v->dev->ResetCounters();
    state.ResumeTiming();
    for (int i = 1; i <= kSteps; i++) {
      if (v->Grow(i * kStep) != 0) std::abort();
      if (sync_each) kvfs_sync(v->h, 1);
    }
    state.PauseTiming();
    step_writes += v->dev->writes();
    kvfs_sync(v->h, 1);
    sync_writes += v->dev->writes();
    steps += kSteps;
    v.reset();
    state.ResumeTiming();
  }
  state.counters["sec_per_step"] =
      benchmark::Counter(static_cast<double>(steps), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["MiB_per_s"] = benchmark::Counter(static_cast<double>(steps), benchmark::Counter::kIsRate);
  state.counters["writes_per_step"] = static_cast<double>(sync_writes) / static_cast<double>(steps);
  state.counters["writes_in_steps"] = static_cast<double>(step_writes) / static_cast<double>(steps);
}
BENCHMARK(BM_GrowStreamBy1MiB)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
