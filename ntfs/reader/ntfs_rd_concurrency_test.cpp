// Many threads on one cache and one reader handle: every byte read is
// right, while blocks are evicted and inserted under them.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "ntfs/reader/ntfs_rd_data.h"
#include "ntfs/reader/ntfs_rd_dir.h"
#include "ntfs/reader/ntfs_rd_stat.h"
#include "ntfs/reader/ntfs_reader.h"
#include "ntfs/reader/qntfs_cache.h"
#include "ntfs/reader/testing/rd_test_util.h"

namespace {

struct Pattern {
  static uint8_t At(uint64_t off) { return static_cast<uint8_t>((off * 2654435761u) >> 13); }
  static int Read(void*, uint64_t off, void* buf, uint64_t len) {
    auto* p = static_cast<uint8_t*>(buf);
    for (uint64_t i = 0; i < len; i++) p[i] = At(off + i);
    return 0;
  }
};

TEST(CacheConcurrency, ParallelReadsSeeTheDevice) {
  // A budget of 64 blocks: constant eviction under eight readers.
  qntfs_cache* cache = qntfs_cache_create(512, 64 * 4096);
  ASSERT_NE(cache, nullptr);
  qntfs_source src{nullptr, 512, 64 << 20, &Pattern::Read, cache};
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; t++) {
    threads.emplace_back([&, t]() {
      std::mt19937_64 rng(static_cast<uint64_t>(t) + 1);
      std::vector<uint8_t> buf(300 << 10);
      const uint32_t modes[] = {QNTFS_RA_SEQ, QNTFS_RA_ALWAYS, QNTFS_RA_BULK, QNTFS_RA_MFT};
      if (t % 2) qntfs_bulk_begin();
      for (int i = 0; i < 300; i++) {
        uint64_t len = 1 + rng() % (i % 10 == 0 ? (300 << 10) : 20000);
        uint64_t off = rng() % ((64 << 20) - len);
        if (t == 0 && i % 50 == 0) qntfs_cache_tune(cache, modes[(i / 50) % 4], 64 * 1024, 0);
        if (qntfs_read(&src, off, buf.data(), len) != 0) bad++;
        for (uint64_t k = 0; k < len; k += 97) {
          if (buf[k] != Pattern::At(off + k)) {
            bad++;
            break;
          }
        }
        if (i % 30 == 0) {
          qntfs_range r{rng() % (60 << 20), 100000};
          qntfs_prefetch(&src, &r, 1);
        }
      }
      if (t % 2) qntfs_bulk_end();
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_LE(qntfs_cache_stat(cache, QNTFS_STAT_BLOCKS), 64u);
  qntfs_cache_destroy(cache);
}

TEST(ReaderConcurrency, OneHandleManyThreads) {
  rdtest::MemDevice dev(rdtest::FixtureImage("rich"));
  qntfs_cache* cache = qntfs_cache_create(512, 1 << 20);
  qntfs_source src{&dev, 512, dev.size(), &rdtest::MemDevice::Read, cache};
  ntfs_rd_io_ops ops{&src, qntfs_read, qntfs_alloc, qntfs_free, nullptr};
  ntfs_reader* r = nullptr;
  ASSERT_EQ(ntfs_rd_open(&ops, &r), 0);
  qntfs_cache_set_mft(cache, r);
  // What one thread sees first.
  // The deep path goes through 33 directories, more than the handle keeps
  // decoded, so threads evict indexes that others are using.
  const char* paths[] = {"plain/size-65537.bin", "compressed/text.txt", "reparse/wof-1.bin", "sparse/islands.bin",
                         "dir2000/entry-1234.txt", "links/pair-b.txt",
                         "deep/level01/level02/level03/level04/level05/level06/level07/level08/level09/level10/"
                         "level11/level12/level13/level14/level15/level16/level17/level18/level19/level20/level21/"
                         "level22/level23/level24/level25/level26/level27/level28/level29/level30/level31/level32/"
                         "leaf.txt"};
  constexpr size_t kPaths = sizeof(paths) / sizeof(paths[0]);
  std::vector<std::vector<uint8_t>> want;
  for (const char* p : paths) {
    uint64_t ref = 0;
    ASSERT_EQ(ntfs_rd_resolve(r, p, &ref), 0) << p;
    ntfs_rd_stat st{};
    ASSERT_EQ(ntfs_rd_getattr(r, ref, &st), 0);
    std::vector<uint8_t> data(st.size + 1);
    uint64_t done = 0;
    ASSERT_EQ(qntfs_file_read(r, ref, 0, data.data(), data.size(), &done), 0);
    data.resize(done);
    want.push_back(data);
  }
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; t++) {
    threads.emplace_back([&, t]() {
      for (int i = 0; i < 12; i++) {
        size_t k = static_cast<size_t>(t + i) % kPaths;
        uint64_t ref = 0;
        if (ntfs_rd_resolve(r, paths[k], &ref) != 0) {
          bad++;
          continue;
        }
        std::vector<uint8_t> data(want[k].size() + 1);
        uint64_t done = 0;
        if (qntfs_file_read(r, ref, 0, data.data(), data.size(), &done) != 0) bad++;
        data.resize(done);
        if (data != want[k]) bad++;
        uint64_t cookie = 0;
        ntfs_rd_dirent d;
        int n = 0;
        while (n < 50 && ntfs_rd_readdir(r, NTFS_RD_ROOT, &cookie, &d) == 0) n++;
        if (n == 0) bad++;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
  ntfs_rd_close(r);
  qntfs_cache_destroy(cache);
}

}  // namespace
