// The driver's index insertion and deletion: 100,000 names inserted into a
// directory index in random order, then deleted in another random order,
// each phase followed by a waited sync, on a volume the formatter makes on
// a memory device (so that the device adds no latency: the cost is the
// index code's and the page cache's).
//
// Counters: inserts/s and deletes/s (each phase's operations over its time,
// the sync included), and device writes per operation (calls and KiB written
// during the phase and its sync, divided by the operations).  The keys name record 5
// (the root itself): the volume is thrown away, no checker judges it.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "kvfs/kpi/locks.h"
#include "kvfs/kshim_fatal.h"
#include "kvfs/kshim_test_device.h"
#include "kvfs/kvfs_fileops.h"
#include "kvfs/kvfs_host.h"
#include "ntfs/driver/ntfs_index.h"
#include "ntfs/driver/ntfs_inode.h"
#include "ntfs/layout/ntfs_endian.h"
#include "platform/errno/qerrno.h"

namespace {

constexpr int kNames = 100000;

std::vector<uint8_t> Key(uint64_t parent, int i) {
  char name[24];
  const int n = std::snprintf(name, sizeof name, "file-%06d.dat", i);
  std::vector<uint8_t> key(66 + 2 * static_cast<size_t>(n), 0);
  ntfs_put_le64(key.data(), parent);
  key[64] = static_cast<uint8_t>(n);
  for (int k = 0; k < n; k++) ntfs_put_le16(key.data() + 66 + 2 * k, static_cast<uint8_t>(name[k]));
  return key;
}

int Insert(ntfs_inode* idx, const std::vector<uint8_t>& key, uint64_t mref) {
  ntfs_index_cursor* c = ntfs_index_cursor_open(idx);
  int err = ntfs_index_lookup(key.data(), static_cast<int>(key.size()), &c);
  if (err == Q_ENOENT) {
    err = ntfs_index_entry_add_or_node_split(c, false, 0, key.data(), static_cast<int>(key.size()), mref, nullptr, 0);
  }
  ntfs_index_cursor_free(c);
  return err;
}

int Delete(ntfs_inode* idx, const std::vector<uint8_t>& key) {
  ntfs_index_cursor* c = ntfs_index_cursor_open(idx);
  int err = Q_EIO;
  for (int attempt = 0; attempt < 8; attempt++) {
    err = ntfs_index_lookup(key.data(), static_cast<int>(key.size()), &c);
    if (err == 0) err = ntfs_index_entry_delete(c);
    if (err != NTFS_INDEX_RESTART) break;
    ntfs_index_cursor_reset(c);
  }
  ntfs_index_cursor_free(c);
  return err;
}

void BM_DirectoryIndexInsertDelete(benchmark::State& state) {
  kvfs_set_fatal_mode(1);
  setenv("KVFS_NO_DELETED", "1", 1);
  setenv("KVFS_NO_LOG_PREPARE", "1", 1);
  std::vector<int> insert_order(kNames), delete_order(kNames);
  for (int i = 0; i < kNames; i++) insert_order[static_cast<size_t>(i)] = delete_order[static_cast<size_t>(i)] = i;
  std::mt19937 rng(7);
  std::shuffle(insert_order.begin(), insert_order.end(), rng);
  std::shuffle(delete_order.begin(), delete_order.end(), rng);
  double insert_s = 0, delete_s = 0, insert_writes = 0, delete_writes = 0, insert_kib = 0, delete_kib = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto dev = kshim_test::TestDevice::Memory(uint64_t{256} << 20);
    if (kvfs_format_host(dev->host(), "Bench", 4096, 0) != 0) {
      state.SkipWithError("format failed");
      return;
    }
    kvfs* h = nullptr;
    if (kvfs_mount_host(dev->host(), "bench", 1, &h) != 0) {
      state.SkipWithError("mount failed");
      return;
    }
    vnode* root = nullptr;
    kvfs_root(h, &root);
    ntfs_inode* dir = NTFS_I(root);
    ntfs_inode* idx = nullptr;
    ntfs_index_inode_get(dir, NTFS_I30, NTFS_I30_LEN, false, &idx);
    const uint64_t parent = ntfs_mref_make(dir->mft_no, dir->seq_no);
    std::vector<std::vector<uint8_t>> keys(kNames);
    for (int i = 0; i < kNames; i++) keys[static_cast<size_t>(i)] = Key(parent, i);
    state.ResumeTiming();

    auto phase = [&](const std::vector<int>& order, bool insert, double* secs, double* writes, double* kib) {
      dev->ResetCounters();
      const auto t0 = std::chrono::steady_clock::now();
      int err = kshim_guard(Q_EIO, [&] {
        lck_rw_lock_exclusive(idx->lock);
        int rc = 0;
        for (const int i : order) {
          rc = insert ? Insert(idx, keys[static_cast<size_t>(i)], parent) : Delete(idx, keys[static_cast<size_t>(i)]);
          if (rc) break;
        }
        lck_rw_unlock_exclusive(idx->lock);
        return rc;
      });
      if (err == 0) err = kvfs_sync(h, 1);
      *secs += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      const auto log = dev->writes_log();
      *writes += static_cast<double>(log.size());
      for (const auto& op : log) *kib += static_cast<double>(op.length) / 1024.0;
      return err;
    };
    if (phase(insert_order, true, &insert_s, &insert_writes, &insert_kib) != 0 ||
        phase(delete_order, false, &delete_s, &delete_writes, &delete_kib) != 0) {
      state.SkipWithError("index change failed");
    }

    state.PauseTiming();
    ntfs_inode_put(idx);
    kvfs_put(root);
    kvfs_unmount(h, 0);
    state.ResumeTiming();
  }
  const double runs = static_cast<double>(state.iterations());
  state.counters["inserts_per_s"] = kNames * runs / insert_s;
  state.counters["deletes_per_s"] = kNames * runs / delete_s;
  state.counters["insert_writes_per_op"] = insert_writes / (kNames * runs);
  state.counters["insert_kib_per_op"] = insert_kib / (kNames * runs);
  state.counters["delete_writes_per_op"] = delete_writes / (kNames * runs);
  state.counters["delete_kib_per_op"] = delete_kib / (kNames * runs);
}
BENCHMARK(BM_DirectoryIndexInsertDelete)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
