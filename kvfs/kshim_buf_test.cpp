// The buffer cache: lookups, the LRU budget, hash growth, delayed writes,
// invalidation, busy waits and completions, over a device vnode.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "kvfs/kshim_test_fs.h"

namespace kshim_test {
namespace {

class BufferCacheTest : public KshimCacheTest {
 protected:
  void SetUp() override {
    KshimCacheTest::SetUp();
    kvfs_set_buf_budget(64ull << 20);
    dev_ = TestDevice::Memory(8 << 20);
    mp_ = NewMount(dev_.get());
    devvp_ = mp_->mnt_devvp;
  }
  void TearDown() override {
    kvfs_set_buf_budget(KVFS_BUF_START_BUDGET);
    if (!kvfs_poisoned()) {
      EXPECT_EQ(0, vflush(mp_, nullptr, FORCECLOSE));
      kshim_devvp_free(devvp_);
      EXPECT_EQ(0, kshim_mount_free(mp_));
    } else {
      KeepForever(mp_);
      KeepForever(dev_.release());
    }
    KshimCacheTest::TearDown();
  }
  static uint64_t Stat(int i) {
    uint64_t s[4];
    kvfs_buf_stats(s);
    return s[i];
  }
  int ReadRelease(daddr64_t blk, int size = 512) {
    buf_t bp;
    int e = buf_meta_bread(devvp_, blk, size, nullptr, &bp);
    buf_brelse(bp);
    return e;
  }
  bool Cached(daddr64_t blk, int size = 512) {
    buf_t bp = buf_getblk(devvp_, blk, size, 0, 0, BLK_META | BLK_ONLYVALID);
    if (bp == nullptr) return false;
    buf_brelse(bp);
    return true;
  }
  std::unique_ptr<TestDevice> dev_;
  mount_t mp_ = nullptr;
  vnode_t devvp_ = nullptr;
};

TEST_F(BufferCacheTest, ACachedBlockIsReadWithoutDeviceIo) {
  uint8_t pattern[512];
  memset(pattern, 0x5A, sizeof pattern);
  dev_->Poke(3 * 512, pattern, sizeof pattern);
  buf_t bp;
  ASSERT_EQ(0, buf_meta_bread(devvp_, 3, 512, nullptr, &bp));
  EXPECT_EQ(0, memcmp(pattern, reinterpret_cast<void*>(buf_dataptr(bp)), 512));
  EXPECT_EQ(0, buf_fromcache(bp));
  EXPECT_EQ(B_META, buf_flags(bp) & B_META);
  buf_brelse(bp);
  EXPECT_EQ(1u, dev_->reads());
  EXPECT_EQ(512u, Stat(1));

  ASSERT_EQ(0, buf_meta_bread(devvp_, 3, 512, nullptr, &bp));
  EXPECT_EQ(1u, dev_->reads());  // done was kept: no second read
  EXPECT_EQ(1, buf_fromcache(bp));
  EXPECT_EQ(1, buf_valid(bp));
  EXPECT_EQ(0u, Stat(1));  // off the LRU while held
  buf_brelse(bp);
  EXPECT_EQ(512u, Stat(1));
}

TEST_F(BufferCacheTest, AFailedReadIsFreedSoTheNextReadRetries) {
  dev_->FailAfter(TestDevice::kRead, 0, Q_EIO);
  EXPECT_EQ(Q_EIO, ReadRelease(9));
  EXPECT_FALSE(Cached(9));
  EXPECT_EQ(0, ReadRelease(9));
  EXPECT_EQ(2u, dev_->reads());
  EXPECT_TRUE(Cached(9));
}

TEST_F(BufferCacheTest, WithAOneByteBudgetOnlyTheLatestCleanBufferStays) {
  kvfs_set_buf_budget(1);
  uint64_t evictions = Stat(3);
  for (daddr64_t b = 1; b <= 3; ++b) ASSERT_EQ(0, ReadRelease(b));
  EXPECT_EQ(evictions + 2, Stat(3));
  EXPECT_FALSE(Cached(1));
  EXPECT_FALSE(Cached(2));
  EXPECT_TRUE(Cached(3));
  EXPECT_EQ(1u, Stat(2));
}

// Buffers that their write made clean and nobody read since hold at most a
// quarter of the budget and are the first clean buffers to go; read again,
// such a buffer is an ordinary clean one.
TEST_F(BufferCacheTest, WrittenBackBuffersHoldAQuarterOfTheBudgetAndGoFirst) {
  kvfs_set_buf_budget(8 * 512);  // the written-back ones: two buffers
  const uint64_t evictions = Stat(3);
  auto write = [&](std::initializer_list<daddr64_t> blocks) {
    for (daddr64_t b : blocks) {
      buf_t bp = buf_getblk(devvp_, b, 512, 0, 0, BLK_META);
      memset(reinterpret_cast<void*>(buf_dataptr(bp)), static_cast<int>(b), 512);
      ASSERT_EQ(0, buf_bdwrite(bp));
    }
    buf_flushdirtyblks(devvp_, 1, 0, "test");
  };
  struct Step {
    const char* after;
    std::function<void()> act;
    uint64_t clean_buffers, evicted, device_reads;
  };
  const std::vector<Step> steps = {
      {"four blocks read", [&] { for (daddr64_t b = 1; b <= 4; ++b) ASSERT_EQ(0, ReadRelease(b)); }, 4, 0, 4},
      {"four written: the two newest stay", [&] { write({10, 11, 12, 13}); }, 6, 2, 4},
      {"one of them read, two more written", [&] {
         ASSERT_EQ(0, ReadRelease(12));
         write({14, 15});
       }, 7, 3, 4},
      {"three more read: the written-back ones give way first", [&] {
         for (daddr64_t b = 20; b <= 22; ++b) ASSERT_EQ(0, ReadRelease(b));
       }, 8, 5, 7},
  };
  dev_->ResetCounters();
  for (const Step& step : steps) {
    step.act();
    EXPECT_EQ(step.clean_buffers * 512, Stat(1)) << step.after;
    EXPECT_EQ(evictions + step.evicted, Stat(3)) << step.after;
    EXPECT_EQ(step.device_reads, dev_->reads()) << step.after << ": block 12 read from the cache";
  }
  for (daddr64_t b : {1, 2, 3, 4, 12, 20, 21, 22}) EXPECT_TRUE(Cached(b)) << b;
  for (daddr64_t b : {10, 11, 13, 14, 15}) EXPECT_FALSE(Cached(b)) << b;
  uint8_t disk[512];
  dev_->Peek(13 * 512, disk, sizeof disk);
  EXPECT_EQ(13, disk[0]) << "written before it went";
}

// Giving the cache back frees the clean buffers on the LRU and only those:
// a delayed write and a held buffer stay, and a freed block is read from
// the device again.
TEST_F(BufferCacheTest, GivingBackFreesOnlyCleanReleasedBuffers) {
  for (daddr64_t b = 1; b <= 3; ++b) ASSERT_EQ(0, ReadRelease(b));
  buf_t dirty = buf_getblk(devvp_, 4, 512, 0, 0, BLK_META);
  memset(reinterpret_cast<void*>(buf_dataptr(dirty)), 0x33, 512);
  EXPECT_EQ(0, buf_bdwrite(dirty));
  buf_t held;
  ASSERT_EQ(0, buf_meta_bread(devvp_, 5, 512, nullptr, &held));
  const uint64_t evictions = Stat(3);
  EXPECT_EQ(3u * 512, kvfs_buf_give_back());
  EXPECT_EQ(evictions + 3, Stat(3));
  EXPECT_EQ(0u, Stat(1));
  EXPECT_EQ(2u * 512, Stat(0)) << "the delayed write and the held buffer";
  EXPECT_EQ(1, vnode_hasdirtyblks(devvp_));
  buf_brelse(held);
  dev_->ResetCounters();
  EXPECT_FALSE(Cached(1));
  ASSERT_EQ(0, ReadRelease(1));
  EXPECT_EQ(1u, dev_->reads());
  EXPECT_TRUE(Cached(5));
  buf_flushdirtyblks(devvp_, 1, 0, "test");
  uint8_t disk[512];
  dev_->Peek(4 * 512, disk, sizeof disk);
  EXPECT_EQ(0x33, disk[0]);
}

TEST_F(BufferCacheTest, TheHashGrowsFourfoldPastTwiceItsBuckets) {
  for (daddr64_t b = 0; b < 128; ++b) ASSERT_EQ(0, ReadRelease(b));
  EXPECT_EQ(64u, devvp_->v_bufs->bh_nbuckets);
  ASSERT_EQ(0, ReadRelease(128));
  EXPECT_EQ(256u, devvp_->v_bufs->bh_nbuckets);
  for (daddr64_t b = 0; b <= 128; ++b) EXPECT_TRUE(Cached(b)) << b;  // all rehashed
  // Blocks that are not cached are not found, whichever chain they hash to
  // (the buffer that made the table grow is hashed once, not in a loop).
  for (daddr64_t b = 129; b < 4096; ++b) ASSERT_FALSE(Cached(b)) << b;
}

TEST_F(BufferCacheTest, OnlyValidLookupOfAnUncachedBlockCreatesNothing) {
  uint64_t total = Stat(0);
  EXPECT_EQ(nullptr, buf_getblk(devvp_, 42, 512, 0, 0, BLK_ONLYVALID));
  EXPECT_EQ(total, Stat(0));
  EXPECT_EQ(0, kshim_vnode_has_buffers(devvp_));
  EXPECT_EQ(0u, dev_->reads());
}

TEST_F(BufferCacheTest, DelayedWritesStayUntilFlushedOrDiscarded) {
  struct Case {
    const char* how;
    int device_writes;
    uint8_t on_disk;
  } cases[] = {
      {"flush", 1, 0x77},
      {"invalidate with write", 1, 0x77},
      {"invalidate without write", 0, 0x00},
  };
  for (const Case& c : cases) {
    dev_->ResetCounters();
    uint8_t zero[512] = {};
    dev_->Poke(20 * 512, zero, sizeof zero);
    buf_t bp = buf_getblk(devvp_, 20, 512, 0, 0, BLK_META);
    memset(reinterpret_cast<void*>(buf_dataptr(bp)), 0x77, 512);
    EXPECT_EQ(0, buf_bdwrite(bp));
    EXPECT_EQ(1, vnode_hasdirtyblks(devvp_)) << c.how;
    EXPECT_EQ(0u, Stat(1)) << c.how;  // not on the clean list
    EXPECT_EQ(0u, dev_->writes()) << c.how;
    if (strcmp(c.how, "flush") == 0) {
      buf_flushdirtyblks(devvp_, 1, 0, "test");
      EXPECT_TRUE(Cached(20));  // written and clean now
    } else {
      buf_invalidateblks(devvp_, strstr(c.how, "without") ? 0 : BUF_WRITE_DATA, 0, 0);
      EXPECT_FALSE(Cached(20));
    }
    EXPECT_EQ(0, vnode_hasdirtyblks(devvp_)) << c.how;
    EXPECT_EQ(static_cast<uint64_t>(c.device_writes), dev_->writes()) << c.how;
    uint8_t disk[512];
    dev_->Peek(20 * 512, disk, sizeof disk);
    EXPECT_EQ(c.on_disk, disk[0]) << c.how;
    buf_invalidateblks(devvp_, 0, 0, 0);
  }
}

TEST_F(BufferCacheTest, ASynchronousWriteGoesToBlockTimesBlockSize) {
  buf_t bp = buf_getblk(devvp_, 16, 1024, 0, 0, 0);
  memset(reinterpret_cast<void*>(buf_dataptr(bp)), 0x3C, 1024);
  EXPECT_EQ(0, buf_bwrite(bp));
  auto writes = dev_->writes_log();
  ASSERT_EQ(1u, writes.size());
  EXPECT_EQ(16u * 512, writes[0].offset);
  EXPECT_EQ(1024u, writes[0].length);
  EXPECT_TRUE(Cached(16, 1024));

  dev_->FailAfter(TestDevice::kWrite, 0, Q_EIO);
  bp = buf_getblk(devvp_, 16, 1024, 0, 0, 0);
  EXPECT_EQ(Q_EIO, buf_bwrite(bp));
  EXPECT_FALSE(Cached(16, 1024));  // a buffer with an error is not kept
}

TEST_F(BufferCacheTest, AFileBufferIsMappedThroughTheBlockMap) {
  VnodeSpec s;
  s.base = 1 << 20;
  s.size = 1 << 20;
  vnode_t vp = NewVnode(mp_, s);
  uint8_t pattern[4096];
  memset(pattern, 0xE1, sizeof pattern);
  dev_->Poke((1 << 20) + 2 * 4096, pattern, sizeof pattern);
  buf_t bp;
  ASSERT_EQ(0, buf_bread(vp, 2, 4096, nullptr, &bp));
  EXPECT_EQ(0, memcmp(pattern, reinterpret_cast<void*>(buf_dataptr(bp)), 4096));
  EXPECT_EQ(((1 << 20) + 2 * 4096) / 512, buf_blkno(bp));
  EXPECT_EQ(1, Hooks().strategy.load());
  memset(reinterpret_cast<void*>(buf_dataptr(bp)), 0xE2, 4096);
  EXPECT_EQ(0, buf_bwrite(bp));
  uint8_t disk[4096];
  dev_->Peek((1 << 20) + 2 * 4096, disk, sizeof disk);
  EXPECT_EQ(0xE2, disk[4095]);
  EXPECT_EQ(1, kshim_vnode_has_buffers(vp));
  vnode_recycle(vp);
  vnode_put(vp);  // the reclaim drops the file's buffers
}

// A read at a device block the caller names asks no block mapping: the
// file's map covers only its first block (any other offset answers EIO), a
// buffer past it is read from the block given and keeps it for its write,
// and a buffer with valid data is answered from memory.
TEST_F(BufferCacheTest, AReadAtAKnownBlockAsksNoBlockMapping) {
  VnodeSpec s;
  s.size = 1 << 20;
  s.extents = {{0, 4096, 1 << 20}};
  vnode_t vp = NewVnode(mp_, s);
  uint8_t mapped[4096], elsewhere[4096];
  memset(mapped, 0xC1, sizeof mapped);
  memset(elsewhere, 0xC2, sizeof elsewhere);
  dev_->Poke(1 << 20, mapped, sizeof mapped);
  dev_->Poke(2 << 20, elsewhere, sizeof elsewhere);
  buf_t bp = nullptr;
  ASSERT_EQ(0, buf_meta_bread(vp, 0, 4096, nullptr, &bp));  // in memory from here on
  buf_brelse(bp);
  ASSERT_EQ(Q_EIO, buf_meta_bread(vp, 3, 4096, nullptr, &bp)) << "the map covers only block 0";
  buf_brelse(bp);
  struct Case {
    const char* what;
    daddr64_t lblkno;
    const uint8_t* want;
    daddr64_t blkno_after;
    uint32_t reads;  // device reads it takes
  } cases[] = {
      {"a buffer that must be read comes from the block given", 3, elsewhere, (2 << 20) / 512, 1},
      {"a buffer with valid data is answered from memory", 0, mapped, (1 << 20) / 512, 0},
  };
  for (const Case& c : cases) {
    const uint64_t reads = dev_->reads();
    ASSERT_EQ(0, kshim_buf_meta_bread_at(vp, c.lblkno, 4096, (2 << 20) / 512, &bp)) << c.what;
    EXPECT_EQ(0, memcmp(c.want, reinterpret_cast<void*>(buf_dataptr(bp)), 4096)) << c.what;
    EXPECT_EQ(c.blkno_after, buf_blkno(bp)) << c.what;
    EXPECT_EQ(reads + c.reads, dev_->reads()) << c.what;
    buf_brelse(bp);
  }
  // The block is kept: the write goes there too, without the map.
  ASSERT_EQ(0, kshim_buf_meta_bread_at(vp, 3, 4096, (2 << 20) / 512, &bp));
  memset(reinterpret_cast<void*>(buf_dataptr(bp)), 0xC3, 4096);
  EXPECT_EQ(0, buf_bwrite(bp));
  uint8_t disk[4096];
  dev_->Peek(2 << 20, disk, sizeof disk);
  EXPECT_EQ(0xC3, disk[4095]);
  EXPECT_EQ(Q_EINVAL, kshim_buf_meta_bread_at(vp, 4, 4096, -1, &bp));
  EXPECT_EQ(nullptr, bp);
  vnode_recycle(vp);
  vnode_put(vp);
}

// A buffer whose blocks lie in two runs is read and written piece by piece,
// every time: a cached buffer written again (and again after a read) puts
// its second half in the second run, not after the first.
TEST_F(BufferCacheTest, ABufferSplitOverTwoRunsIsWrittenWholeEveryTime) {
  VnodeSpec s;
  s.base = 1 << 20;
  s.split = 4096 + 2048;  // block 1 (4096 bytes) is split in its middle
  s.base2 = 3 << 20;
  s.size = 1 << 20;
  vnode_t vp = NewVnode(mp_, s);
  const uint64_t first = (1 << 20) + 4096, second = 3 << 20;
  auto on_disk = [&](uint64_t at) {
    uint8_t b[2048];
    dev_->Peek(at, b, sizeof b);
    return std::vector<uint8_t>(b, b + sizeof b);
  };
  const std::vector<uint8_t> untouched = on_disk(first + 2048);
  buf_t bp;
  ASSERT_EQ(0, buf_bread(vp, 1, 4096, nullptr, &bp));
  for (uint8_t fill : {0xA1, 0xA2, 0xA3}) {
    memset(reinterpret_cast<void*>(buf_dataptr(bp)), fill, 4096);
    ASSERT_EQ(0, buf_bwrite(bp)) << int{fill};
    EXPECT_EQ(on_disk(first), std::vector<uint8_t>(2048, fill)) << int{fill};
    EXPECT_EQ(on_disk(second), std::vector<uint8_t>(2048, fill)) << int{fill};
    EXPECT_EQ(on_disk(first + 2048), untouched) << "written past the first run, fill " << int{fill};
    ASSERT_EQ(0, buf_bread(vp, 1, 4096, nullptr, &bp));  // the cached buffer
    EXPECT_EQ(fill, reinterpret_cast<uint8_t*>(buf_dataptr(bp))[4095]);
  }
  buf_brelse(bp);
  vnode_recycle(vp);
  vnode_put(vp);
}

TEST_F(BufferCacheTest, InvalblknoAnswersBusyForAHeldBuffer) {
  buf_t bp = buf_getblk(devvp_, 30, 512, 0, 0, 0);
  EXPECT_EQ(Q_EBUSY, buf_invalblkno(devvp_, 30, 0));
  buf_clear(bp);
  buf_bdwrite(bp);
  EXPECT_EQ(0, buf_invalblkno(devvp_, 30, 0));
  EXPECT_FALSE(Cached(30));
  EXPECT_EQ(0, vnode_hasdirtyblks(devvp_));
  EXPECT_EQ(0, buf_invalblkno(devvp_, 31, 0));  // not cached: nothing to do
}

TEST_F(BufferCacheTest, SetlblknoRehashesTheBuffer) {
  buf_t bp = buf_getblk(devvp_, 40, 512, 0, 0, 0);
  buf_setlblkno(bp, 41);
  EXPECT_EQ(41, buf_lblkno(bp));
  buf_bdwrite(bp);
  EXPECT_FALSE(Cached(40));
  bp = buf_getblk(devvp_, 41, 512, 0, 0, BLK_ONLYVALID);
  ASSERT_NE(nullptr, bp);
  buf_markinvalid(bp);
  buf_brelse(bp);
  EXPECT_FALSE(Cached(41));
}

TEST_F(BufferCacheTest, ACompletionCallbackReceivesTheBuffer) {
  struct Seen {
    std::atomic<buf_t> bp{nullptr};
    std::atomic<int> calls{0};
  } seen;
  buf_t bp = buf_getblk(devvp_, 50, 512, 0, 0, 0);
  EXPECT_EQ(0, buf_setcallback(bp, [](buf_t b, void* arg) {
    auto* s = static_cast<Seen*>(arg);
    s->bp = b;
    s->calls++;
    buf_brelse(b);
  }, &seen));
  EXPECT_NE(0u, buf_flags(bp) & B_ASYNC);
  EXPECT_NE(nullptr, buf_callback(bp));
  EXPECT_EQ(0, buf_bwrite(bp));  // a callback with an argument is not gathered
  EXPECT_EQ(bp, seen.bp.load());
  EXPECT_EQ(1, seen.calls.load());
  EXPECT_TRUE(Cached(50));
}

TEST_F(BufferCacheTest, MisuseIsFatal) {
  buf_t held = buf_getblk(devvp_, 7, 512, 0, 0, 0);
  struct Case {
    const char* what;
    std::function<void()> call;
    std::string reason;
  } cases[] = {
      {"getblk of a buffer this thread holds",
       [&] { buf_getblk(devvp_, 7, 512, 0, 0, 0); },
       Sprintf("panic: buf_getblk: buffer %p (lblkno 7) already ours", static_cast<void*>(held))},
      {"buf_free of a cached buffer", [&] { buf_free(held); },
       Sprintf("panic: buf_free of cached buffer %p", static_cast<void*>(held))},
      {"setdataptr of a cache buffer", [&] { buf_setdataptr(held, 0); },
       Sprintf("panic: buf_setdataptr on a cache buffer %p", static_cast<void*>(held))},
  };
  for (const Case& c : cases) {
    kshim_fatal_test_reset();
    EXPECT_EQ(Q_EIO, Guarded([&] {
                c.call();
                return 0;
              }))
        << c.what;
    EXPECT_EQ(c.reason, kvfs_fatal_reason()) << c.what;
  }
  kshim_fatal_test_reset();
  buf_brelse(held);
}

TEST_F(BufferCacheTest, AWaitForABusyBufferGivesUpPastTheWaitLimit) {
  UseManualClock();
  ASSERT_EQ(0, kvfs_set_wait_limit(1));
  buf_t held = buf_getblk(devvp_, 5, 512, 0, 0, 0);
  std::atomic<bool> done{false};
  std::atomic<int> answer{0};
  std::thread waiter([&] {
    answer = Guarded([&] {
      buf_getblk(devvp_, 5, 512, 0, 0, 0);
      return 0;
    });
    done = true;
  });
  AdvanceUntil([&] { return done.load(); });
  waiter.join();
  EXPECT_EQ(Q_EIO, answer.load());
  EXPECT_EQ(Sprintf("panic: K2: waited 2 s for busy buffer %p (lblkno 5)", static_cast<void*>(held)),
            kvfs_fatal_reason());
  kshim_fatal_test_reset();
  buf_brelse(held);
}

TEST_F(BufferCacheTest, AGetThatMustNotWaitAnswersBusyAtOnce) {
  buf_t held = buf_getblk(devvp_, 6, 512, 0, 0, BLK_META);
  ASSERT_EQ(0, ReadRelease(8));
  struct Case {
    const char* what;
    daddr64_t block;
    int operation;
    int answer;
    bool buffer;
  } cases[] = {
      {"a buffer another thread holds", 6, BLK_META | BLK_ONLYVALID, Q_EBUSY, false},
      {"the same without BLK_ONLYVALID", 6, BLK_META, Q_EBUSY, false},
      {"a cached buffer nobody holds", 8, BLK_META | BLK_ONLYVALID, 0, true},
      {"an uncached block with BLK_ONLYVALID", 9, BLK_META | BLK_ONLYVALID, 0, false},
      {"an uncached block", 10, BLK_META, 0, true},
  };
  for (const Case& c : cases) {
    std::atomic<int> answer{-1};
    buf_t got = nullptr;
    // Another thread: the holder's own get is fatal, not busy.
    std::thread getter([&] {
      answer = kshim_buf_getblk_nowait(devvp_, c.block, 512, c.operation, &got);
      if (got != nullptr) buf_brelse(got);
    });
    getter.join();
    EXPECT_EQ(c.answer, answer.load()) << c.what;
    EXPECT_EQ(c.buffer, got != nullptr) << c.what;
  }
  EXPECT_FALSE(kvfs_poisoned());
  buf_brelse(held);
}

// A clock that counts its readings, over the manual clock.
class CountingClock final : public qm::clock::Clock {
 public:
  explicit CountingClock(qm::clock::Clock& inner) : inner_(inner) {}
  uint64_t UptimeNanos() const override {
    reads_.fetch_add(1);
    return inner_.UptimeNanos();
  }
  int64_t WallNanos() const override { return inner_.WallNanos(); }
  bool WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, uint64_t deadline,
                 const std::function<bool()>& pred) override {
    return inner_.WaitUntil(lock, cv, deadline, pred);
  }
  uint64_t Reads() const { return reads_.load(); }

 private:
  qm::clock::Clock& inner_;
  mutable std::atomic<uint64_t> reads_{0};
};

// The lookups and references that find what they need at once read no
// clock: the start of a wait is taken when the first wait begins.  A clock
// reading costs about as much as such a lookup, and the cache's and the
// vnodes' lookups run on every request.
TEST_F(BufferCacheTest, LookupsThatNeedNoWaitReadNoClock) {
  ASSERT_EQ(0, ReadRelease(11));
  ASSERT_EQ(0, ReadRelease(12));
  struct Case {
    const char* what;
    std::function<void()> run;
  };
  const Case cases[] = {
      {"a miss that makes a buffer",
       [&] { buf_brelse(buf_getblk(devvp_, 20, 512, 0, 0, BLK_META)); }},
      {"a hit on a cached buffer", [&] { buf_brelse(buf_getblk(devvp_, 11, 512, 0, 0, BLK_META)); }},
      {"a read of a cached block", [&] { EXPECT_EQ(0, ReadRelease(11)); }},
      {"the I/O wait of a done buffer",
       [&] {
         buf_t bp = buf_getblk(devvp_, 11, 512, 0, 0, BLK_META);
         EXPECT_EQ(0, buf_biowait(bp));
         buf_brelse(bp);
       }},
      {"discarding a cached block", [&] { EXPECT_EQ(0, buf_invalblkno(devvp_, 12, BUF_WAIT)); }},
      {"discarding an uncached block", [&] { EXPECT_EQ(0, buf_invalblkno(devvp_, 30, BUF_WAIT)); }},
      {"a reference on a vnode", [&] {
         ASSERT_EQ(0, vnode_get(devvp_));
         vnode_put(devvp_);
       }},
      {"a reference on a vnode by its vid", [&] {
         ASSERT_EQ(0, vnode_getwithvid(devvp_, vnode_vid(devvp_)));
         vnode_put(devvp_);
       }},
  };
  CountingClock counting(clock_);
  kshim_set_clock(&counting);
  for (const Case& c : cases) {
    const uint64_t before = counting.Reads();
    c.run();
    EXPECT_EQ(before, counting.Reads()) << c.what;
  }
  kshim_set_clock(nullptr);
}

TEST_F(BufferCacheTest, AWaiterGetsTheBufferWhenItsHolderReleasesIt) {
  buf_t held = buf_getblk(devvp_, 60, 512, 0, 0, 0);
  memset(reinterpret_cast<void*>(buf_dataptr(held)), 0x61, 512);
  std::atomic<int> first{-1};
  std::thread waiter([&] {
    buf_t bp = buf_getblk(devvp_, 60, 512, 0, 0, 0);
    first = reinterpret_cast<uint8_t*>(buf_dataptr(bp))[0];
    buf_brelse(bp);
  });
  buf_bdwrite(held);  // releases it, data valid
  waiter.join();
  EXPECT_EQ(0x61, first.load());
  buf_invalidateblks(devvp_, 0, 0, 0);
}

// With the clock stopped, a waiter for a buffer ends only when a wake-up
// reaches it: each of several waiters, each on its own buffer, must end at
// the change of its buffer (release, or completion of its I/O), and no
// other.  A lost wake-up leaves its waiter asleep (the test then moves the
// clock on to let it go and fails).
TEST_F(BufferCacheTest, EachWaiterWakesAtItsOwnBuffersChange) {
  constexpr int kBuffers = 8;
  struct Case {
    const char* what;
    std::function<buf_t(daddr64_t)> hold;         // makes the buffer busy
    std::function<void(daddr64_t, buf_t)> wait;   // another thread's wait for it
    std::function<void(buf_t)> change;            // the change that ends the wait
    bool alone = false;                           // buffers outside the cache, freed after
  } cases[] = {
      {"getblk of a held buffer, released",
       [&](daddr64_t b) { return buf_getblk(devvp_, b, 512, 0, 0, 0); },
       [&](daddr64_t b, buf_t) { buf_brelse(buf_getblk(devvp_, b, 512, 0, 0, 0)); },
       [](buf_t bp) { buf_brelse(bp); }},
      {"getblk of a held buffer, written later",
       [&](daddr64_t b) { return buf_getblk(devvp_, b, 512, 0, 0, 0); },
       [&](daddr64_t b, buf_t) { buf_brelse(buf_getblk(devvp_, b, 512, 0, 0, 0)); },
       [](buf_t bp) { buf_bdwrite(bp); }},
      {"invalblkno of a held buffer, discarded",
       [&](daddr64_t b) { return buf_getblk(devvp_, b, 512, 0, 0, 0); },
       [&](daddr64_t b, buf_t) { EXPECT_EQ(0, buf_invalblkno(devvp_, b, BUF_WAIT)); },
       [](buf_t bp) {
         buf_markinvalid(bp);
         buf_brelse(bp);
       }},
      {"biowait of an I/O, completed",
       [&](daddr64_t) { return buf_alloc(devvp_); },
       [](daddr64_t, buf_t bp) { EXPECT_EQ(0, buf_biowait(bp)); },
       [](buf_t bp) { buf_biodone(bp); },
       true},
  };
  UseManualClock();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    buf_t held[kBuffers];
    std::atomic<bool> done[kBuffers];
    std::vector<std::thread> waiters;
    for (int i = 0; i < kBuffers; ++i) {
      held[i] = c.hold(100 + i);
      done[i] = false;
    }
    for (int i = 0; i < kBuffers; ++i) {
      waiters.emplace_back([&, i] {
        c.wait(100 + i, held[i]);
        done[i] = true;
      });
    }
    ASSERT_TRUE(clock_.AwaitWaiters(kBuffers)) << "the waiters never slept";
    for (int i = kBuffers - 1; i >= 0; --i) {
      c.change(held[i]);
      // Liveness only: the woken waiter needs a processor, nothing more.
      for (int spin = 0; spin < 10000 && !done[i].load(); ++spin) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      EXPECT_TRUE(done[i].load()) << "buffer " << i << "'s waiter was not woken";
      for (int j = 0; j < i; ++j) EXPECT_FALSE(done[j].load()) << "buffer " << j;
    }
    AdvanceUntil([&] {
      for (auto& d : done) {
        if (!d.load()) return false;
      }
      return true;
    });
    for (std::thread& t : waiters) t.join();
    if (c.alone) {
      for (buf_t bp : held) buf_free(bp);
    }
    buf_invalidateblks(devvp_, 0, 0, 0);
  }
}

// A flush looks at every buffer of the vnode for a delayed write, busy ones
// too, while their owners change their other flags without the cache mutex.
TEST_F(BufferCacheTest, AFlushLooksPastABufferWhoseOwnerChangesItsFlags) {
  buf_t held = buf_getblk(devvp_, 30, 512, 0, 0, 0);
  std::atomic<bool> stop{false};
  std::atomic<int> rounds{0};
  std::thread flusher([&] {
    while (!stop.load()) {
      buf_t bp = buf_getblk(devvp_, 31, 512, 0, 0, BLK_META);
      memset(reinterpret_cast<void*>(buf_dataptr(bp)), 0x31, 512);
      buf_bdwrite(bp);
      buf_flushdirtyblks(devvp_, 0, 0, "test");
      rounds.fetch_add(1);
    }
  });
  for (int i = 0; i < 20000 || rounds.load() < 20; ++i) {
    buf_setflags(held, B_FUA);
    buf_clearflags(held, B_FUA);
  }
  stop = true;
  flusher.join();
  EXPECT_EQ(0u, buf_flags(held) & (B_DELWRI | B_FUA));
  buf_brelse(held);
  buf_flushdirtyblks(devvp_, 1, 0, "test");
  EXPECT_EQ(0, vnode_hasdirtyblks(devvp_));
  buf_invalidateblks(devvp_, 0, 0, 0);
}

}  // namespace
}  // namespace kshim_test
