// The block cache: hits and misses, one device read per missing run, the
// bypass of large requests, the read-ahead modes, eviction, tuning,
// statistics, prefetch, presence, and the counter table.

#include "ntfs/reader/qntfs_cache.h"

#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include <unistd.h>

#include "ntfs/reader/ntfs_reader.h"
#include "ntfs/reader/testing/rd_test_util.h"

namespace {

// A device in memory that records every aligned read.
struct FakeDevice {
  std::vector<uint8_t> bytes;
  std::vector<std::pair<uint64_t, uint64_t>> reads;
  bool fail = false;
  uint64_t block_size = 512;

  explicit FakeDevice(uint64_t size) : bytes(size) {
    for (uint64_t i = 0; i < size; i++) bytes[i] = static_cast<uint8_t>(i * 7 + (i >> 12));
  }
  static int Read(void* ctx, uint64_t off, void* buf, uint64_t len) {
    auto* d = static_cast<FakeDevice*>(ctx);
    EXPECT_EQ(off % d->block_size, 0u);
    EXPECT_EQ(len % d->block_size, 0u);
    d->reads.emplace_back(off, len);
    if (d->fail || off + len > d->bytes.size()) return Q_EIO;
    std::memcpy(buf, d->bytes.data() + off, len);
    return 0;
  }
};

class CacheTest : public ::testing::Test {
 protected:
  void Make(uint64_t device_size, uint64_t block_size = 512, uint64_t budget = 1 << 20) {
    dev = std::make_unique<FakeDevice>(device_size);
    dev->block_size = block_size;
    cache = qntfs_cache_create(block_size, budget);
    ASSERT_NE(cache, nullptr);
    src = qntfs_source{dev.get(), block_size, device_size, &FakeDevice::Read, cache};
  }
  void TearDown() override { qntfs_cache_destroy(cache); }

  // Reads and checks the bytes against the device.
  void ReadOk(uint64_t off, uint64_t len) {
    std::vector<uint8_t> buf(len);
    ASSERT_EQ(qntfs_read(&src, off, buf.data(), len), 0) << off << "+" << len;
    ASSERT_EQ(std::memcmp(buf.data(), dev->bytes.data() + off, len), 0) << off << "+" << len;
  }
  uint64_t S(uint32_t i) { return qntfs_cache_stat(cache, i); }

  std::unique_ptr<FakeDevice> dev;
  qntfs_cache* cache = nullptr;
  qntfs_source src{};
};

TEST_F(CacheTest, MissThenHitAndOneDeviceReadPerMissingRun) {
  Make(1 << 20);
  qntfs_cache_tune(cache, QNTFS_RA_NONE, 0, 0);
  ReadOk(100, 50);
  EXPECT_EQ(S(QNTFS_STAT_MISSES), 1u);
  EXPECT_EQ(S(QNTFS_STAT_READS), 1u);
  ReadOk(0, 4096);
  EXPECT_EQ(S(QNTFS_STAT_HITS), 1u);
  EXPECT_EQ(S(QNTFS_STAT_READS), 1u);
  // Blocks 1..4 missing, block 2 then cached separately: 1 and 3..4 are two runs.
  ReadOk(2 * 4096, 10);
  dev->reads.clear();
  ReadOk(4096, 4 * 4096);
  EXPECT_EQ(dev->reads.size(), 2u);
  EXPECT_EQ(dev->reads[0], std::make_pair(uint64_t{4096}, uint64_t{4096}));
  EXPECT_EQ(dev->reads[1], std::make_pair(uint64_t{3 * 4096}, uint64_t{2 * 4096}));
  EXPECT_EQ(S(QNTFS_STAT_BLOCKS), 5u);
  EXPECT_EQ(S(QNTFS_STAT_DEVICE_BYTES), 5u * 4096);
  EXPECT_EQ(qntfs_read(&src, 0, nullptr, 0), 0);
}

TEST_F(CacheTest, LargeRequestsBypassAndThePartialTailIsNotABypass) {
  // 4096-byte device blocks over a device whose size is not a multiple of them.
  Make(3 * 4096 + 1024 + (256 << 10), 4096);
  const uint64_t aligned_end = src.device_size - src.device_size % 4096;
  ReadOk(0, (256 << 10) + 1);  // unaligned: through a bounce buffer
  ReadOk(4096, (256 << 10) + 4096);  // whole blocks: straight into the caller's buffer
  EXPECT_EQ(S(QNTFS_STAT_BYPASS), 2u);
  qntfs_cache_stat_reset(cache);
  ReadOk(0, (256 << 10) + 1);
  EXPECT_EQ(S(QNTFS_STAT_BYPASS), 1u);
  EXPECT_EQ(S(QNTFS_STAT_BLOCKS), 0u);
  ReadOk(4096, 256 << 10);  // exactly 256 KiB is cached
  EXPECT_EQ(S(QNTFS_STAT_BYPASS), 1u);
  EXPECT_GT(S(QNTFS_STAT_BLOCKS), 0u);
  // Ending inside the partial last device block: uncached and not a bypass;
  // it cannot be read in whole device blocks, so it fails.
  std::vector<uint8_t> buf(100);
  uint64_t reads = S(QNTFS_STAT_READS);
  EXPECT_EQ(qntfs_read(&src, aligned_end + 10, buf.data(), 100), Q_EIO);
  EXPECT_EQ(S(QNTFS_STAT_BYPASS), 1u);
  EXPECT_EQ(S(QNTFS_STAT_READS), reads);
  // Past the device.
  EXPECT_EQ(qntfs_read(&src, src.device_size - 10, buf.data(), 100), Q_EIO);
  EXPECT_EQ(qntfs_read(&src, ~0ull - 10, buf.data(), 100), Q_EIO);
}

TEST_F(CacheTest, ShortLastCacheBlockIsServedAndCountsAsPresent) {
  Make(10 * 4096 + 2048);  // 512-byte device blocks: the last cache block is 2048 bytes
  ReadOk(10 * 4096 + 100, 1000);
  EXPECT_EQ(qntfs_cached(&src, 10 * 4096, 2048), 1);
  EXPECT_EQ(qntfs_cached(&src, 9 * 4096, 4096), 0);
  EXPECT_EQ(qntfs_cached(&src, 9 * 4096, 0), 1);
  EXPECT_EQ(qntfs_cached(nullptr, 0, 10), 1);
  ReadOk(10 * 4096, 2048);
  EXPECT_EQ(S(QNTFS_STAT_HITS), 1u);
}

TEST_F(CacheTest, SequentialReadAhead) {
  Make(4 << 20);
  qntfs_cache_tune(cache, QNTFS_RA_SEQ, 64 * 1024, 0);  // 16 blocks
  // A new reader's first miss reads only what is missing.
  dev->reads.clear();
  ReadOk(0, 4096);
  ASSERT_EQ(dev->reads.size(), 1u);
  EXPECT_EQ(dev->reads[0].second, 4096u);
  // Its next miss, within the window of where it left off, reads ahead.
  ReadOk(4096, 4096);
  ASSERT_EQ(dev->reads.size(), 2u);
  EXPECT_EQ(dev->reads[1], std::make_pair(uint64_t{4096}, uint64_t{16 * 4096}));
  // A far-away miss starts a new stream without read-ahead.
  ReadOk(2 << 20, 4096);
  ASSERT_EQ(dev->reads.size(), 3u);
  EXPECT_EQ(dev->reads[2].second, 4096u);
  // Continuing the first stream: it picks up where the read-ahead ended.
  ReadOk(17 * 4096, 4096);
  ASSERT_EQ(dev->reads.size(), 4u);
  EXPECT_EQ(dev->reads[3], std::make_pair(uint64_t{17 * 4096}, uint64_t{16 * 4096}));
}

TEST_F(CacheTest, BulkReadAheadIsPerThreadSection) {
  Make(4 << 20);
  qntfs_cache_tune(cache, QNTFS_RA_BULK, 32 * 1024, 0);  // 8 blocks
  dev->reads.clear();
  ReadOk(0, 4096);
  EXPECT_EQ(dev->reads.back().second, 4096u);
  qntfs_bulk_begin();
  qntfs_bulk_end();
  qntfs_bulk_end();  // stays at 0
  ReadOk(10 * 4096, 4096);
  EXPECT_EQ(dev->reads.back().second, 4096u);
  qntfs_bulk_begin();
  ReadOk(20 * 4096, 4096);
  EXPECT_EQ(dev->reads.back().second, 8u * 4096);
  qntfs_bulk_end();
}

// Inside an exact section a miss reads the block asked for and no more, in
// every mode that reads ahead; the section is the calling thread's, and
// ends with its last end (never below 0).
TEST_F(CacheTest, ExactSectionsReadNoFurtherThanAsked) {
  for (uint32_t mode : {QNTFS_RA_ALWAYS, QNTFS_RA_BULK, QNTFS_RA_SEQ}) {
    SCOPED_TRACE(mode);
    Make(4 << 20);
    qntfs_cache_tune(cache, mode, 32 * 1024, 0);  // 8 blocks
    qntfs_bulk_begin();  // for the bulk mode
    qntfs_exact_begin();
    qntfs_exact_begin();
    ReadOk(0, 4096);  // a sequential stream starts here
    ReadOk(4096, 4096);
    ASSERT_EQ(dev->reads.size(), 2u);
    EXPECT_EQ(dev->reads.back().second, 4096u);
    qntfs_exact_end();
    ReadOk(2 * 4096, 4096);  // still in the outer section
    EXPECT_EQ(dev->reads.back().second, 4096u);
    std::thread other([&] { ReadOk(100 * 4096, 4096); });  // another thread's read reads on
    other.join();
    if (mode != QNTFS_RA_BULK && mode != QNTFS_RA_SEQ) {
      EXPECT_EQ(dev->reads.back().second, 8u * 4096);
    }
    qntfs_exact_end();
    qntfs_exact_end();  // stays at 0
    ReadOk(3 * 4096, 4096);
    EXPECT_EQ(dev->reads.back().second, 8u * 4096);
    qntfs_bulk_end();
    qntfs_cache_destroy(cache);
    cache = nullptr;
  }
}

// A read that lies whole within one of the thread's overlay ranges of its
// source is served from that range's bytes, with no device read and
// nothing cached; any other read (partly outside, another source, another
// thread, after the overlay is cleared) is the cache's.
TEST_F(CacheTest, OverlayRangesServeWholeReadsOfTheirSource) {
  Make(1 << 20, 4096);
  qntfs_cache_tune(cache, QNTFS_RA_NONE, 0, 0);
  std::vector<uint8_t> mine(2 * 4096, 0xAB);
  qntfs_source other = src;
  const qntfs_overlay ranges[] = {{&other, 0, 8192, mine.data()}, {&src, 8192, 8192, mine.data()}};
  qntfs_overlay_set(ranges, 2);
  struct Case {
    uint64_t offset, length;
    bool overlaid;
  } cases[] = {
      {8192, 4096, true}, {8192 + 100, 8092, true}, {16384 - 1, 1, true},
      {8192 - 1, 2, false},    // starts before the range
      {16384 - 1, 2, false},   // ends past it
      {0, 4096, false},        // another source's range
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offset);
    dev->reads.clear();
    const uint64_t blocks = S(QNTFS_STAT_BLOCKS);
    std::vector<uint8_t> buf(c.length);
    ASSERT_EQ(qntfs_read(&src, c.offset, buf.data(), c.length), 0);
    if (c.overlaid) {
      EXPECT_EQ(buf, std::vector<uint8_t>(c.length, 0xAB));
      EXPECT_TRUE(dev->reads.empty());
      EXPECT_EQ(S(QNTFS_STAT_BLOCKS), blocks);
    } else {
      EXPECT_EQ(std::memcmp(buf.data(), dev->bytes.data() + c.offset, c.length), 0);
    }
  }
  std::thread([&] { ReadOk(8192 + 4096, 4096); }).join();  // not this thread's overlay
  EXPECT_FALSE(dev->reads.empty());
  qntfs_overlay_set(nullptr, 0);
  ReadOk(8192, 4096);  // the device's bytes again
}

TEST_F(CacheTest, AlwaysReadAheadStopsAtCachedBlocksAndTheAlignedEnd) {
  Make(20 * 4096);
  qntfs_cache_tune(cache, QNTFS_RA_ALWAYS, 64 * 1024, 0);
  ReadOk(5 * 4096, 10);  // caches 5..20 (the window) cut at the end
  dev->reads.clear();
  ReadOk(0, 10);  // read-ahead from 0 stops before cached block 5
  ASSERT_EQ(dev->reads.size(), 1u);
  EXPECT_EQ(dev->reads[0], std::make_pair(uint64_t{0}, uint64_t{5 * 4096}));
}

TEST_F(CacheTest, EvictionKeepsEachShardWithinItsCapacity) {
  Make(8 << 20, 512, 1);  // a budget below 64 blocks still gives every shard one block
  qntfs_cache_tune(cache, QNTFS_RA_NONE, 0, 0);
  uint32_t mode;
  uint64_t window, budget;
  qntfs_cache_tuning(cache, &mode, &window, &budget);
  EXPECT_EQ(budget, 64u * 4096);
  for (uint64_t b = 0; b < 512; b++) ReadOk(b * 4096, 16);
  EXPECT_LE(S(QNTFS_STAT_BLOCKS), 64u);
  EXPECT_EQ(S(QNTFS_STAT_BLOCKS) + S(QNTFS_STAT_EVICTIONS), 512u);
  qntfs_cache_stat_reset(cache);
  EXPECT_EQ(S(QNTFS_STAT_EVICTIONS), 0u);
  EXPECT_EQ(S(QNTFS_STAT_MISSES), 0u);
  EXPECT_GT(S(QNTFS_STAT_BLOCKS), 0u);  // a level, not reset
}

// A full shard hands its least recently used entry to the next block: the
// entry then holds that block's bytes and valid length (a short last block
// and a whole one trade places), and a budget cut evicts down to the new
// capacity at the next inserts, the counters staying consistent throughout.
TEST_F(CacheTest, RecycledEntriesHoldTheirNewBlockAndAShrunkenBudgetIsReached) {
  const uint64_t blocks = 2048;  // whole 4 KiB cache blocks, then a short one
  Make(blocks * 4096 + 1024, 512, 1);
  qntfs_cache_tune(cache, QNTFS_RA_NONE, 0, 0);
  auto read_block = [&](uint64_t b) { ReadOk(b * 4096, b == blocks ? 1024 : 4096); };
  for (int pass = 0; pass < 2; pass++) {
    for (uint64_t b = 0; b <= blocks; b += 3) read_block(b);
    read_block(blocks);
    for (uint64_t b = 1; b <= blocks; b += 7) read_block(b);
  }
  EXPECT_LE(S(QNTFS_STAT_BLOCKS), 64u);
  EXPECT_EQ(S(QNTFS_STAT_BLOCKS) + S(QNTFS_STAT_EVICTIONS), S(QNTFS_STAT_MISSES));
  // Grow, fill the first half, cut the budget back, read the second half.
  qntfs_cache_tune(cache, QNTFS_RA_NONE, 0, 16 << 20);
  for (uint64_t b = 0; b < blocks / 2; b++) read_block(b);
  EXPECT_GT(S(QNTFS_STAT_BLOCKS), 900u);
  qntfs_cache_tune(cache, QNTFS_RA_NONE, 0, 1);
  for (uint64_t b = blocks / 2; b <= blocks; b++) read_block(b);
  EXPECT_LE(S(QNTFS_STAT_BLOCKS), 64u);
  EXPECT_EQ(S(QNTFS_STAT_BLOCKS) + S(QNTFS_STAT_EVICTIONS), S(QNTFS_STAT_MISSES));
  // Whatever is still cached is served with the right bytes.
  qntfs_cache_stat_reset(cache);
  for (uint64_t b = 0; b <= blocks; b++) read_block(b);
  EXPECT_EQ(S(QNTFS_STAT_HITS) + S(QNTFS_STAT_MISSES), blocks + 1);
}

// Resident size of this process in KiB.
uint64_t ResidentKib() {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return 0;
  char line[256];
  uint64_t kib = 0;
  while (std::fgets(line, sizeof line, f)) {
    if (std::sscanf(line, "VmRSS: %" SCNu64, &kib) == 1) break;
  }
  std::fclose(f);
  return kib;
}

// Giving the cache back empties it (blocks from the arena and, past a budget
// raised at run time, from the heap), counts each block as an eviction and
// returns the arena's pages to the system; the cache then fills again from
// the start of its arena with the right bytes.
TEST_F(CacheTest, GivingBackEmptiesTheCacheAndItFillsAgain) {
  EXPECT_EQ(qntfs_cache_give_back(nullptr), 0u);
  const uint64_t blocks = 8192;  // 32 MiB of 4 KiB blocks: the whole budget
  Make((blocks + 2048) * 4096, 512, blocks * 4096);
  qntfs_cache_tune(cache, QNTFS_RA_NONE, 0, 0);
  auto read_block = [&](uint64_t b) { ReadOk(b * 4096, 4096); };
  for (uint64_t b = 0; b < 6000; b++) read_block(b);
  // A raised budget takes blocks beyond the arena from the heap.
  qntfs_cache_tune(cache, QNTFS_RA_NONE, 0, 4 * blocks * 4096);
  for (uint64_t b = 6000; b < 10000; b++) read_block(b);
  const uint64_t held = S(QNTFS_STAT_BLOCKS);
  const uint64_t evicted = S(QNTFS_STAT_EVICTIONS);
  ASSERT_EQ(held + evicted, 10000u);
  ASSERT_GT(held, blocks);
  const uint64_t before = ResidentKib();
  EXPECT_EQ(qntfs_cache_give_back(cache), held * 4096);
  EXPECT_LT(ResidentKib() + 24 * 1024, before) << "KiB resident before " << before;
  EXPECT_EQ(S(QNTFS_STAT_BLOCKS), 0u);
  EXPECT_EQ(S(QNTFS_STAT_EVICTIONS), evicted + held);
  EXPECT_EQ(qntfs_cached(&src, 0, 4096), 0);
  // Everything is read from the device again, arena blocks reused from the
  // first, and served right after a second round.
  qntfs_cache_stat_reset(cache);
  for (uint64_t b = blocks + 2047; b + 1 > 0; b -= 2) read_block(b);
  EXPECT_EQ(S(QNTFS_STAT_MISSES), (blocks + 2048) / 2);
  for (uint64_t b = blocks + 2047; b + 1 > 0; b -= 2) read_block(b);
  EXPECT_EQ(S(QNTFS_STAT_HITS), (blocks + 2048) / 2);
  EXPECT_EQ(qntfs_cache_give_back(cache), (blocks + 2048) / 2 * 4096);
  EXPECT_EQ(qntfs_cache_give_back(cache), 0u);
  read_block(1);
  EXPECT_EQ(S(QNTFS_STAT_BLOCKS), 1u);
}

// KiB of this process's memory marked for huge pages (VmFlags "hg").
uint64_t HugePageAdvisedKib() {
  FILE* f = std::fopen("/proc/self/smaps", "r");
  if (!f) return 0;
  char line[512];
  uint64_t size = 0, total = 0;
  while (std::fgets(line, sizeof line, f)) {
    uint64_t kib;
    if (std::sscanf(line, "Size: %" SCNu64, &kib) == 1) size = kib;
    if (std::strncmp(line, "VmFlags:", 8) == 0 && std::strstr(line, " hg") != nullptr) total += size;
  }
  std::fclose(f);
  return total;
}

// The arena asks for huge pages only once its first 2 MiB of blocks are
// handed out: a cache that takes a few dozen blocks never clears a whole
// huge page; one that fills up has the rest of its arena in huge pages.
TEST_F(CacheTest, TheArenaAsksForHugePagesOnceItsFirstHugePageIsFilled) {
  if (access("/sys/kernel/mm/transparent_hugepage/enabled", F_OK) != 0) GTEST_SKIP() << "no huge pages here";
  const uint64_t before = HugePageAdvisedKib();
  Make(4 << 20, 512, 64 << 20);  // 16,384 blocks of 4 KiB: a 64 MiB arena
  qntfs_cache_tune(cache, QNTFS_RA_NONE, 0, 0);
  for (uint64_t b = 0; b < 100; b++) ReadOk(b * 4096, 4096);
  EXPECT_EQ(HugePageAdvisedKib(), before);
  for (uint64_t b = 100; b < 600; b++) ReadOk(b * 4096, 4096);
  EXPECT_EQ(S(QNTFS_STAT_BLOCKS), 600u);
  EXPECT_EQ(HugePageAdvisedKib(), before + (64 - 2) * 1024);
}

TEST_F(CacheTest, TuningAndItsLimits) {
  Make(1 << 20);
  uint32_t mode;
  uint64_t window, budget;
  qntfs_cache_tuning(cache, &mode, &window, &budget);
  EXPECT_EQ(mode, QNTFS_RA_MFT);
  EXPECT_EQ(window, 256u * 1024);
  EXPECT_EQ(budget, 1u << 20);
  qntfs_cache_tune(cache, 7, 16 << 20, 8 << 20);  // mode 7 leaves the mode
  qntfs_cache_tuning(cache, &mode, &window, &budget);
  EXPECT_EQ(mode, QNTFS_RA_MFT);
  EXPECT_EQ(window, 4u << 20);
  EXPECT_EQ(budget, 8u << 20);
  qntfs_cache_tune(cache, QNTFS_RA_SEQ, 100, 0);  // below one block: one block
  qntfs_cache_tuning(cache, &mode, &window, &budget);
  EXPECT_EQ(mode, QNTFS_RA_SEQ);
  EXPECT_EQ(window, 4096u);
  qntfs_cache_tuning(nullptr, &mode, &window, &budget);
  EXPECT_EQ(mode, QNTFS_RA_NONE);
  EXPECT_EQ(window, 0u);
  EXPECT_EQ(budget, 0u);
  EXPECT_EQ(qntfs_cache_create(0, 1 << 20), nullptr);
  EXPECT_EQ(qntfs_cache_create(3000, 1 << 20), nullptr);
  EXPECT_EQ(qntfs_cache_create(2 << 20, 1 << 20), nullptr);
  qntfs_cache* big = qntfs_cache_create(1 << 20, 0);
  ASSERT_NE(big, nullptr);
  qntfs_cache_tuning(big, &mode, &window, &budget);
  EXPECT_EQ(window, 1u << 20);  // blocks above 256 KiB: a window of one block
  qntfs_cache_destroy(big);
  EXPECT_EQ(qntfs_cache_stat(cache, 11), 0u);
}

// Only the cache's own run buffers are read through scratch_read (a miss's
// fill, a prefetch), each aligned to 4 KiB; a read straight into the
// caller's buffer and the bounce read of an unaligned bypass take
// aligned_read.
TEST_F(CacheTest, OnlyRunBuffersAreReadThroughTheScratchRead) {
  Make(4 << 20, 4096);
  qntfs_cache_tune(cache, QNTFS_RA_NONE, 0, 0);
  static std::vector<std::pair<uint64_t, uint64_t>> scratch;
  static bool aligned;
  scratch.clear();
  aligned = true;
  src.scratch_read = [](void* ctx, uint64_t off, void* buf, uint64_t len) {
    scratch.emplace_back(off, len);
    aligned = aligned && reinterpret_cast<uintptr_t>(buf) % 4096 == 0;
    return FakeDevice::Read(ctx, off, buf, len);
  };
  ReadOk(100, 50);                     // a miss: block 0
  const qntfs_range r{1 << 20, 8192};  // a prefetch: blocks 256-257
  EXPECT_EQ(qntfs_prefetch(&src, &r, 1), 1u);
  ReadOk(2 << 20, 512 << 10);          // whole blocks, past the cached size: the caller's buffer
  ReadOk(8192, (256 << 10) + 1);       // unaligned bypass: a bounce buffer of the cache's reader
  EXPECT_EQ(scratch, (std::vector<std::pair<uint64_t, uint64_t>>{{0, 4096}, {1 << 20, 8192}}));
  EXPECT_TRUE(aligned);
  EXPECT_EQ(dev->reads.size(), 4u);  // every read reached the device once
}

TEST_F(CacheTest, FailedDeviceReadIsEioAndCachesNothing) {
  Make(1 << 20);
  dev->fail = true;
  std::vector<uint8_t> buf(300 << 10);
  EXPECT_EQ(qntfs_read(&src, 0, buf.data(), 10), Q_EIO);
  EXPECT_EQ(qntfs_read(&src, 0, buf.data(), 300 << 10), Q_EIO);  // uncached, straight into buf
  EXPECT_EQ(qntfs_read(&src, 100, buf.data(), 290 << 10), Q_EIO);  // uncached, through a bounce buffer
  EXPECT_EQ(S(QNTFS_STAT_BLOCKS), 0u);
  qntfs_source bad{};
  EXPECT_EQ(qntfs_read(&bad, 0, buf.data(), 10), Q_EIO);
  EXPECT_EQ(qntfs_read(nullptr, 0, buf.data(), 10), Q_EIO);
}

TEST_F(CacheTest, PrefetchFillsRangesAndSkipsBadOnes) {
  Make(1 << 20);
  ReadOk(3 * 4096, 10);
  const qntfs_range ranges[] = {
      {0, 6 * 4096},      // blocks 0-2 and 4-5 (3 is cached): two reads
      {0, 0},             // empty
      {1 << 20, 4096},    // past the end
      {4096, 1 << 20},    // longer than what is left
      {100 * 4096, 100},  // one block
  };
  uint64_t reads = qntfs_prefetch(&src, ranges, 5);
  EXPECT_EQ(reads, 3u);
  EXPECT_EQ(qntfs_cached(&src, 0, 6 * 4096), 1);
  EXPECT_EQ(qntfs_cached(&src, 100 * 4096, 1), 1);
  EXPECT_EQ(qntfs_prefetch(&src, ranges, 0), 0u);
  EXPECT_EQ(qntfs_prefetch(nullptr, ranges, 1), 0u);
  // Prefetch runs are limited to 256 KiB per read.
  const qntfs_range wide{150 * 4096, 100 * 4096};
  EXPECT_EQ(qntfs_prefetch(&src, &wide, 1), 2u);
}

TEST(CacheMft, MftRangesAimTheReadAheadAtMft) {
  std::string img = rdtest::MakeImage("plain4k", "v1", 64 << 20, "-L LAB -c 4096");
  rdtest::MemDevice dev(img);
  qntfs_cache* cache = qntfs_cache_create(512, 128 << 20);
  qntfs_source src{&dev, 512, dev.size(),
                   [](void* d, uint64_t off, void* buf, uint64_t len) {
                     return rdtest::MemDevice::Read(d, off, buf, len);
                   },
                   cache};
  ntfs_rd_io_ops ops{&src, qntfs_read, qntfs_alloc, qntfs_free, nullptr};
  ntfs_reader* r = nullptr;
  ASSERT_EQ(ntfs_rd_open(&ops, &r), 0);
  EXPECT_EQ(qntfs_cache_mft_ranges(cache), 0u);
  qntfs_cache_set_mft(cache, r);
  EXPECT_GE(qntfs_cache_mft_ranges(cache), 1u);
  uint32_t mode;
  uint64_t window, budget;
  qntfs_cache_tuning(cache, &mode, &window, &budget);
  EXPECT_EQ(window, 64u * 1024);
  EXPECT_GT(qntfs_cache_stat(cache, QNTFS_STAT_HITS), 0u);
  ntfs_rd_close(r);
  qntfs_cache_set_mft(nullptr, nullptr);
  qntfs_cache_destroy(cache);
}

TEST(CacheCounters, CountTimeMaximumAndReset) {
  qntfs_counters* t = qntfs_counters_create();
  ASSERT_NE(t, nullptr);
  qntfs_count(t, 3);
  qntfs_count_add(t, 3, 4);
  qntfs_count_time(t, 5, 1500);
  qntfs_count_time(t, 5, 500);
  qntfs_count(t, 32);  // ignored
  EXPECT_EQ(qntfs_count_get(t, 3), 5u);
  EXPECT_EQ(qntfs_count_get(t, 5), 2u);
  EXPECT_EQ(qntfs_count_ns(t, 5), 2000u);
  EXPECT_EQ(qntfs_count_max_ns(t, 5), 1500u);
  EXPECT_EQ(qntfs_count_get(t, 32), 0u);
  qntfs_count_reset(t);
  EXPECT_EQ(qntfs_count_get(t, 3), 0u);
  EXPECT_EQ(qntfs_count_max_ns(t, 5), 0u);
  qntfs_counters_destroy(t);
}

}  // namespace
