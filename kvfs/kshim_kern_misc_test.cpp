// Clocks and the time base, atomics, memory and SHA-1.

#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "kvfs/kshim_internal.h"
#include "kvfs/kshim_test_support.h"

namespace {

using kshim_test::KshimTest;

class KernMiscTest : public KshimTest {
 protected:
  void TearDown() override {
    kshim_set_timebase(1, 1);
    KshimTest::TearDown();
  }
};

TEST_F(KernMiscTest, TimeBaseConversions) {
  ASSERT_EQ(kshim_set_timebase(125, 3), 0);
  uint64_t v;
  kshim_abs_to_ns(3, &v);
  EXPECT_EQ(v, 125u);
  kshim_ns_to_abs(125, &v);
  EXPECT_EQ(v, 3u);
  // The 128-bit intermediate keeps large values exact.
  kshim_abs_to_ns(uint64_t{3} << 56, &v);
  EXPECT_EQ(v, uint64_t{125} << 56);
  // Results beyond 64 bits saturate.
  kshim_abs_to_ns(UINT64_MAX, &v);
  EXPECT_EQ(v, UINT64_MAX);
  EXPECT_EQ(kshim_set_timebase(0, 1), Q_EINVAL);
  EXPECT_EQ(kshim_set_timebase(1, 0), Q_EINVAL);
}

TEST_F(KernMiscTest, ClocksReadTheLayerClock) {
  struct timespec wall;
  kshim_nanotime(&wall);
  EXPECT_EQ(wall.tv_sec, 1'700'000'000);
  EXPECT_EQ(wall.tv_nsec, 0);
  clock_.Advance(2'500'123'456);
  struct timeval up;
  kshim_microuptime(&up);
  EXPECT_EQ(up.tv_sec, 3);
  EXPECT_EQ(up.tv_usec, 500'123);
  uint64_t out = 0;
  EXPECT_EQ(kshim_uptime_abs(&out), 3'500'123'456u);
  EXPECT_EQ(out, 3'500'123'456u);
  EXPECT_EQ(mach_absolute_time(), out);

  uint64_t deadline;
  kshim_interval_to_deadline(5, qm::clock::kNanosPerMilli, &deadline);
  EXPECT_EQ(deadline, out + 5'000'000);
  kshim_interval_to_deadline(UINT64_MAX, 2, &deadline);
  EXPECT_EQ(deadline, UINT64_MAX);
}

TEST_F(KernMiscTest, AtomicsAnswerTheOldValue) {
  volatile int32_t s32 = 5;
  volatile uint32_t u32 = 0xF0;
  volatile int64_t s64 = -1;
  volatile uint64_t u64 = 7;
  EXPECT_EQ(kshim_atomic_add32(3, &s32), 5);
  EXPECT_EQ(kshim_atomic_inc32(&s32), 8);
  EXPECT_EQ(kshim_atomic_dec32(&s32), 9);
  EXPECT_EQ(s32, 8);
  EXPECT_EQ(kshim_atomic_or32(0x0F, &u32), 0xF0u);
  EXPECT_EQ(kshim_atomic_and32(0x3C, &u32), 0xFFu);
  EXPECT_EQ(u32, 0x3Cu);
  EXPECT_EQ(kshim_atomic_add64(int64_t{2}, &s64), -1);
  EXPECT_EQ(s64, 1);
  EXPECT_FALSE(kshim_atomic_cas64(6, 9, &u64));
  EXPECT_TRUE(kshim_atomic_cas64(7, 9, &u64));
  EXPECT_EQ(u64, 9u);
  EXPECT_FALSE(kshim_atomic_cas32(1, 2, &u32));
  EXPECT_TRUE(kshim_atomic_cas32(0x3C, 2, &u32));
  EXPECT_EQ(u32, 2u);

  // Concurrent increments lose nothing.
  volatile uint32_t counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) kshim_atomic_inc32(&counter);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter, 40000u);
}

TEST_F(KernMiscTest, AllocationIsZeroed) {
  auto* p = static_cast<unsigned char*>(kshim_alloc(4096));
  ASSERT_NE(p, nullptr);
  for (int i = 0; i < 4096; ++i) ASSERT_EQ(p[i], 0) << i;
  kshim_free(p, 4096);
  void* empty = kshim_alloc(0);
  EXPECT_NE(empty, nullptr) << "a zero-byte block is still a block";
  kshim_free(empty);
}

// What the device reads into starts on a cache line, whatever its size, and
// a resize keeps the bytes it had and zeroes the new ones.
TEST_F(KernMiscTest, DeviceBlocksStartOnACacheLineAndKeepTheirBytesWhenResized) {
  for (size_t size : {size_t{0}, size_t{1}, size_t{512}, size_t{1000}, size_t{4096}, size_t{16384}}) {
    uint8_t* block = kshim_io_block(size, true);
    ASSERT_NE(block, nullptr) << size;
    EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % 64, 0u) << size;
    for (size_t i = 0; i < size; ++i) ASSERT_EQ(block[i], 0) << size << " byte " << i;
    kshim_io_block_free(block);
  }
  uint8_t* block = kshim_io_block(1024, false);
  ASSERT_NE(block, nullptr);
  memset(block, 0xAB, 1024);
  struct Step {
    size_t had, size, kept;  // kept: the leading bytes still 0xAB
  };
  for (const Step& s : {Step{1024, 4096, 1024}, Step{4096, 512, 512}, Step{512, 2048, 512}}) {
    block = kshim_io_block_resize(block, s.had, s.size);
    ASSERT_NE(block, nullptr) << s.size;
    EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % 64, 0u) << s.size;
    for (size_t i = 0; i < s.kept; ++i) ASSERT_EQ(block[i], 0xAB) << s.size << " byte " << i;
    for (size_t i = s.kept; i < s.size; ++i) ASSERT_EQ(block[i], 0) << s.size << " byte " << i;
  }
  kshim_io_block_free(block);
  kshim_io_block_free(nullptr);
  // A size whose rounding would wrap around is no block at all.
  EXPECT_EQ(kshim_io_block(SIZE_MAX, false), nullptr);
  EXPECT_EQ(kshim_io_block(SIZE_MAX - 70, true), nullptr);
}

// A cache that evicts and refills frees device blocks here and there while
// small blocks that live on (inodes, names) are taken between them: each
// new block of a size must fit where a freed one of that size was, or the
// heap grows by a block for every block ever taken.  A page cache of 256
// pages evicts in scattered order 8,192 times; the heap may grow by what
// stays in use (4 MiB of pages, 1 MiB of small blocks), not by what passed
// through (128 MiB).  glibc's heap figures: not under the sanitizers, which
// bring their own allocator.
TEST_F(KernMiscTest, FreedDeviceBlocksServeTheNextOfTheirSize) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the heap's figures are the sanitizer allocator's";
#else
  constexpr int kPages = 256;
  constexpr int kTurns = 8192;
  std::vector<uint8_t*> pages(kPages, nullptr);
  std::vector<void*> kept;
  kept.reserve(kTurns);
  const size_t before = mallinfo2().arena;
  for (int t = 0; t < kTurns; ++t) {
    const int victim = (t * 7919) % kPages;  // a stride prime to the ring: every page in turn
    kshim_io_block_free(pages[victim]);
    pages[victim] = kshim_io_block(16384, true);
    ASSERT_NE(pages[victim], nullptr);
    kept.push_back(kshim_alloc(100));
  }
  const size_t grown = mallinfo2().arena - before;
  EXPECT_LT(grown, size_t{12} << 20) << "the heap grew by " << (grown >> 10) << " KiB";
  for (uint8_t* p : pages) kshim_io_block_free(p);
  for (void* k : kept) kshim_free(k);
#endif
}

// Pages of [block, block + size) that are in memory.
size_t ResidentPages(const void* block, size_t size) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  std::vector<unsigned char> in((size + page - 1) / page);
  if (mincore(const_cast<void*>(block), size, in.data()) != 0) return SIZE_MAX;
  size_t n = 0;
  for (unsigned char c : in) n += c & 1;
  return n;
}

// A large table is zeroed and takes memory only where it is written, even
// when the heap holds memory written before (which a heap block of that
// size would be cleared from by hand); given back, it reads zero again.
TEST_F(KernMiscTest, LargeTablesTakeMemoryOnlyWhereWritten) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  {
    std::vector<void*> used;
    for (int i = 0; i < 256; ++i) {
      used.push_back(kshim_alloc(64 << 10));
      ASSERT_NE(used.back(), nullptr);
      memset(used.back(), 0x5A, 64 << 10);
    }
    for (void* b : used) kshim_free(b);
  }
  for (size_t size : {size_t{8} << 20, size_t{196605}, size_t{1}}) {
    SCOPED_TRACE(size);
    auto* t = static_cast<uint8_t*>(kshim_alloc_pages(size));
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(t) % page, 0u);
    EXPECT_EQ(ResidentPages(t, size), 0u);
    const size_t last = size - 1;
    t[0] = 1;
    t[last] = 2;
    EXPECT_EQ(ResidentPages(t, size), last / page == 0 ? 1u : 2u);
    for (size_t i = 1; i < last; ++i) ASSERT_EQ(t[i], 0) << "byte " << i;
    if (size >= page) {
      EXPECT_EQ(kshim_give_back(t, size), (size / page) * page);
      EXPECT_EQ(t[0], 0);
    }
    kshim_free_pages(t, size);
  }
  kshim_free_pages(nullptr, 0);
}

std::string Hex(const unsigned char* d, size_t n) {
  std::string s;
  char b[3];
  for (size_t i = 0; i < n; ++i) {
    snprintf(b, sizeof b, "%02x", d[i]);
    s += b;
  }
  return s;
}

TEST_F(KernMiscTest, Sha1KnownAnswers) {
  struct {
    std::string input;
    const char* digest;
  } cases[] = {
      {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
  };
  for (auto& c : cases) {
    unsigned char digest[CC_SHA1_DIGEST_LENGTH];
    kshim_sha1_ctx ctx;
    kshim_sha1_init(&ctx);
    kshim_sha1_update(&ctx, c.input.data(), c.input.size());
    kshim_sha1_final(digest, &ctx);
    EXPECT_EQ(Hex(digest, sizeof digest), c.digest);

    // The platform's names, fed in uneven pieces, agree.
    CC_SHA1_CTX cc;
    CC_SHA1_Init(&cc);
    size_t at = 0;
    for (size_t piece = 1; at < c.input.size(); piece = piece * 3 + 1) {
      size_t n = std::min(piece, c.input.size() - at);
      CC_SHA1_Update(&cc, c.input.data() + at, static_cast<uint32_t>(n));
      at += n;
    }
    unsigned char digest2[CC_SHA1_DIGEST_LENGTH];
    EXPECT_EQ(CC_SHA1_Final(digest2, &cc), digest2);
    EXPECT_EQ(Hex(digest2, sizeof digest2), c.digest);
  }
}

TEST_F(KernMiscTest, BacktraceCapturesFrames) {
  void* frames[16];
  int n = kshim_backtrace(frames, 16);
  EXPECT_GT(n, 1);
  EXPECT_LE(n, 16);
  EXPECT_EQ(kshim_backtrace(frames, 0), 0);
}

}  // namespace
