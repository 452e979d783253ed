// Uncontended kernel locks (against std::mutex / std::shared_mutex), the
// entry guard, and the name conversions the driver runs per lookup.

#include <benchmark/benchmark.h>

#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "kvfs/kpi/locks.h"
#include "kvfs/kpi/utfconv.h"
#include "kvfs/kshim_fatal.h"
#include "ntfs/core/ntfs_unistr.h"

namespace {

// One thread takes and releases a lock nobody else wants, so an iteration costs one uncontended
// pair. BM_LckMtx runs the same loop, which makes this its baseline.
void BM_StdMutex(benchmark::State& state) {
  std::mutex m;
  for (auto _ : state) {
    m.lock();
    m.unlock();
  }
}
BENCHMARK(BM_StdMutex);

void BM_LckMtx(benchmark::State& state) {
  // Allocated before the loop and freed after it, so that neither is timed.
  lck_mtx_t* m = lck_mtx_alloc_init(nullptr, nullptr);
  for (auto _ : state) {
    lck_mtx_lock(m);
    lck_mtx_unlock(m);
  }
  lck_mtx_free(m, nullptr);
}
BENCHMARK(BM_LckMtx);

void BM_StdSharedMutexShared(benchmark::State& state) {
  std::shared_mutex m;
  for (auto _ : state) {
    m.lock_shared();
    m.unlock_shared();
  }
}
BENCHMARK(BM_StdSharedMutexShared);

// Only shared mode is taken, with a single reader, to match BM_StdSharedMutexShared.
void BM_LckRwShared(benchmark::State& state) {
  lck_rw_t* l = lck_rw_alloc_init(nullptr, nullptr);
  for (auto _ : state) {
    lck_rw_lock_shared(l);
    lck_rw_unlock_shared(l);
  }
  lck_rw_free(l, nullptr);
}
BENCHMARK(BM_LckRwShared);

void BM_LckSpin(benchmark::State& state) {
  lck_spin_t* s = lck_spin_alloc_init(nullptr, nullptr);
  for (auto _ : state) {
    lck_spin_lock(s);
    lck_spin_unlock(s);
  }
  lck_spin_free(s, nullptr);
}
BENCHMARK(BM_LckSpin);

void BM_EntryGuard(benchmark::State& state) {
  int x = 0;
  for (auto _ : state) {
    // The body is a bare increment, so the time is nearly all the guard's; DoNotOptimize keeps the
    // result in use.
    benchmark::DoNotOptimize(kshim_guard(5, [&] { return ++x; }));
  }
}
BENCHMARK(BM_EntryGuard);

// A typical file name, host side (UTF-8, decomposed as the host hands it in).
const std::string kUtf8Name = "Re\xCC\x81sume\xCC\x81 2024 (final).docx";

void BM_Utf8ToNtfs(benchmark::State& state) {
  ntfschar buf[NTFS_MAX_NAME_LEN];
  for (auto _ : state) {
    // The call gets the addresses of both p and size, so each iteration sets them afresh to the
    // whole buffer.
    ntfschar* p = buf;
    size_t size = sizeof buf;
    // The length counts the terminating NUL: 28 bytes of name, 29 passed.
    benchmark::DoNotOptimize(utf8_to_ntfs(nullptr, reinterpret_cast<const uint8_t*>(kUtf8Name.c_str()),
                                          kUtf8Name.size() + 1, &p, &size));
  }
}
BENCHMARK(BM_Utf8ToNtfs);

void BM_NtfsToUtf8(benchmark::State& state) {
  const std::u16string name = u"R\u00E9sum\u00E9 2024 (final).docx";
  uint8_t buf[1024];
  for (auto _ : state) {
    uint8_t* p = buf;
    size_t size = sizeof buf;
    // The input length is in bytes, without a terminator: 24 UTF-16 units make 48.
    benchmark::DoNotOptimize(ntfs_to_utf8(nullptr, reinterpret_cast<const ntfschar*>(name.data()),
                                          name.size() * 2, &p, &size));
  }
}
BENCHMARK(BM_NtfsToUtf8);

void BM_NamesEqualUpcase(benchmark::State& state) {
  std::vector<ntfschar> up(NTFS_DEFAULT_UPCASE_LEN);
  // The table is filled once, outside the timed loop.
  ntfs_default_upcase_build(up.data(), NTFS_DEFAULT_UPCASE_SIZE);
  const std::u16string a = u"R\u00E9sum\u00E9 2024 (final).docx";
  const std::u16string b = u"R\u00C9SUM\u00C9 2024 (FINAL).DOCX";
  for (auto _ : state) {
    // Both names are 24 units long and differ only in case, so neither the length nor an unrelated
    // character can settle the comparison early. Lengths here are in units, not bytes as in
    // BM_NtfsToUtf8.
    benchmark::DoNotOptimize(ntfs_names_equal(reinterpret_cast<const ntfschar*>(a.data()), a.size(),
                                              reinterpret_cast<const ntfschar*>(b.data()), b.size(),
                                              false, up.data(), NTFS_DEFAULT_UPCASE_LEN));
  }
}
BENCHMARK(BM_NamesEqualUpcase);

}  // namespace
