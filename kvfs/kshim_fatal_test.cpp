// Shim fatals: fatal modes, poisoning, the entry guard, the held-mutex stack
// and the K6 fault injector.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>

#include "kvfs/kpi/vfs_attr.h"
#include "kvfs/kshim_test_support.h"

namespace {

using kshim_test::KshimTest;
using kshim_test::Sprintf;

class FatalTest : public KshimTest {};

// The "threadsafe" style runs the death test in a freshly executed copy of the test binary instead
// of continuing in a plain fork. In the pattern, the three spaces after the log prefix are the one
// that ends the prefix and the two that LogBacktrace puts before each frame.
TEST(FatalModeZero, LogsWithoutSuffixAndBacktraceThenAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        // The death test reads the log's stderr lines; keep the stdout copy
        // of the kernel log out of them.
        freopen("/dev/null", "w", stdout);
        kvfs_set_fatal_mode(0);
        kshim_fatal("boom %d", 7);
      },
      // The message line ends without the poisoning suffix and a backtrace
      // frame line follows.
      "\\[kext\\] kshim fatal: boom 7\n[^\n]*\\[kext\\]   ");
}

TEST_F(FatalTest, FatalInsideGuardedCallPoisonsAndAnswersEio) {
  kshim_mutex_t internal;
  bool ran_past_fatal = false;
  int rc = kshim_guard(Q_EIO, [&] {
    kshim_mutex_lock(&internal);
    kshim_fatal("disk on fire at %d", 42);
    ran_past_fatal = true;
    return 0;
  });
  EXPECT_EQ(rc, Q_EIO);
  EXPECT_FALSE(ran_past_fatal);
  EXPECT_EQ(kvfs_poisoned(), 1);
  EXPECT_STREQ(kvfs_fatal_reason(), "disk on fire at 42");
  // In order: poisoned, one fatal, one jump back to the guarded call, no hang.
  EXPECT_EQ(Counters(), (std::vector<uint64_t>{1, 1, 1, 0}));
  EXPECT_FALSE(kshim_entry_inside());
  // The fatal released the internal mutex the thread held.
  EXPECT_TRUE(internal.try_lock());
  internal.unlock();
  EXPECT_TRUE(capture_->Contains(
      "kshim fatal: disk on fire at 42; volume poisoned (K6): EIO from now on, left dirty for fsck"));

  // Every later guarded call answers at once with its failure value.
  bool body_ran = false;
  EXPECT_EQ(kshim_guard(Q_EIO, [&] { body_ran = true; return 0; }), Q_EIO);
  // The refusal hands back the fail value of the call itself, not a fixed EIO, hence a different
  // number here.
  EXPECT_EQ(kshim_guard(8, [&] { body_ran = true; return 0; }), 8);
  EXPECT_FALSE(body_ran);
}

// The inner guard rethrows the unwind, so the assignment to inner_rc never happens and it keeps
// -1; the outer guard answers its own 8 rather than the inner Q_EIO.
TEST_F(FatalTest, NestedGuardsUnwindToTheOutermostCall) {
  bool after_inner = false;
  int inner_rc = -1;
  int rc = kshim_guard(8, [&] {
    inner_rc = kshim_guard(Q_EIO, [] { panic("inner %s", "trouble"); return 0; });
    after_inner = true;
    return 0;
  });
  EXPECT_EQ(rc, 8);
  EXPECT_EQ(inner_rc, -1);
  EXPECT_FALSE(after_inner);
  EXPECT_FALSE(kshim_entry_inside());
  EXPECT_STREQ(kvfs_fatal_reason(), "panic: inner trouble");
}

TEST_F(FatalTest, NestedGuardOnlyCountsDepth) {
  int rc = kshim_guard(Q_EIO, [] {
    EXPECT_TRUE(kshim_entry_inside());
    int inner = kshim_guard(Q_EIO, [] { return 7; });
    // Leaving the inner call lowers the depth from 2 to 1, so the thread still counts as inside.
    EXPECT_TRUE(kshim_entry_inside());
    return inner;
  });
  EXPECT_EQ(rc, 7);
  EXPECT_FALSE(kshim_entry_inside());
  EXPECT_EQ(kvfs_poisoned(), 0);
}

// The second thread must already be in its guarded body when the first fatal poisons the volume;
// entering afterwards would be refused and "second" would not be raised at all. The two promises
// enforce that order.
TEST_F(FatalTest, LaterFatalIsCountedButNotLoggedAndKeepsTheReason) {
  std::promise<void> inside, poisoned;
  std::future<void> go = poisoned.get_future();
  int other_rc = 0;
  std::thread other([&] {
    other_rc = kshim_guard(Q_EIO, [&] {
      inside.set_value();
      go.wait();
      kshim_fatal("second");
      return 0;
    });
  });
  inside.get_future().wait();
  EXPECT_EQ(kshim_guard(Q_EIO, [] { kshim_fatal("first"); return 0; }), Q_EIO);
  // Drops the log of the first fatal, so the final check looks only at what the second one adds.
  capture_->Clear();
  poisoned.set_value();
  other.join();
  EXPECT_EQ(other_rc, Q_EIO);
  EXPECT_STREQ(kvfs_fatal_reason(), "first");
  // The poisoned flag stays 1 while fatals and jumps both reach 2.
  EXPECT_EQ(Counters(), (std::vector<uint64_t>{1, 2, 2, 0}));
  EXPECT_FALSE(capture_->Contains("second"));
}

TEST_F(FatalTest, FatalOutsideEveryGuardedCallParksTheThread) {
  std::atomic<bool> returned{false};
  std::thread worker([&] {
    kshim_fatal("worker trouble");
    returned = true;
  });
  // Detached because the parked thread never ends; a join would block the test for good.
  worker.detach();
  while (Counters()[3] == 0) std::this_thread::yield();
  // The hang is counted last and kvfs_fatal_counters reads it first, so once the loop has seen it
  // the poison and the fatal are visible too.
  EXPECT_EQ(Counters(), (std::vector<uint64_t>{1, 1, 0, 1}));
  EXPECT_STREQ(kvfs_fatal_reason(), "worker trouble");
  EXPECT_FALSE(returned);
}

// The expected lengths follow from the buffers: panic formats into 200 bytes, so 300 letters are
// cut to 199 plus the terminator, while a direct fatal has 256 bytes and keeps 255 of 400.
TEST_F(FatalTest, MessagesOfPanicAndTraps) {
  struct Case {
    void (*raise)();
    std::string reason;
  } cases[] = {
      {[] { panic("%s", std::string(300, 'a').c_str()); }, "panic: " + std::string(199, 'a')},
      {[] { kshim_todo("anything"); }, "KSHIM_TODO: anything"},
      {[] { vnode_setattr(nullptr, nullptr, nullptr); }, "KSHIM_TODO: vnode_setattr"},
      {[] { vfs_attr_pack_ext(nullptr, nullptr, nullptr, nullptr, 0, nullptr, nullptr, nullptr); },
       "KSHIM_TODO: vfs_attr_pack_ext"},
      {[] { kshim_fatal("%s", std::string(400, 'b').c_str()); }, std::string(255, 'b')},
  };
  for (const Case& c : cases) {
    // Without a reset for each case the guarded call would refuse to run the body, and the reason
    // would still be that of the first case.
    kshim_fatal_test_reset();
    EXPECT_EQ(kshim_guard(Q_EIO, [&] { c.raise(); return 0; }), Q_EIO);
    EXPECT_EQ(kvfs_fatal_reason(), c.reason);
  }
}

TEST_F(FatalTest, HeldMutexStackRecordsThirtyTwoAndCountsTheRest) {
  kshim_mutex_t m[33];
  for (auto& x : m) kshim_mutex_lock(&x);
  int recorded, overflow;
  kshim_test_held_mutexes(&recorded, &overflow);
  EXPECT_EQ(recorded, 32);
  EXPECT_EQ(overflow, 1);
  // The 33rd is not on the stack: unlocking it lowers the overflow count.
  kshim_mutex_unlock(&m[32]);
  kshim_test_held_mutexes(&recorded, &overflow);
  EXPECT_EQ(recorded, 32);
  EXPECT_EQ(overflow, 0);
  // Removing from the middle keeps the others.
  kshim_mutex_unlock(&m[5]);
  kshim_test_held_mutexes(&recorded, &overflow);
  // Taking m[5] out shifts m[6] to m[31] down one place, which leaves 31 entries.
  EXPECT_EQ(recorded, 31);
  for (int i = 31; i >= 0; --i) {
    if (i != 5) kshim_mutex_unlock(&m[i]);
  }
  kshim_test_held_mutexes(&recorded, &overflow);
  EXPECT_EQ(recorded, 0);
  // A successful try_lock shows that the mutex itself was released, not merely dropped from the
  // bookkeeping.
  for (auto& x : m) {
    EXPECT_TRUE(x.try_lock());
    x.unlock();
  }
}

// The body has no unlock of its own, so finding the mutexes free afterwards proves that the fatal
// path released them.
TEST_F(FatalTest, FatalReleasesEveryRecordedMutex) {
  kshim_mutex_t m[3];
  EXPECT_EQ(kshim_guard(Q_EIO, [&] {
              for (auto& x : m) kshim_mutex_lock(&x);
              kshim_fatal("holding three");
              return 0;
            }),
            Q_EIO);
  int recorded, overflow;
  kshim_test_held_mutexes(&recorded, &overflow);
  EXPECT_EQ(recorded, 0);
  for (auto& x : m) {
    EXPECT_TRUE(x.try_lock());
    x.unlock();
  }
}

// Covers both sides of the range: kinds 5 and -1 and a negative countdown are refused, 0 and 4 are
// accepted.
TEST_F(FatalTest, K6InjectArguments) {
  struct {
    int kind;
    int64_t countdown;
    int rc;
  } cases[] = {{5, 0, Q_EINVAL}, {1, -1, Q_EINVAL}, {-1, 0, Q_EINVAL},
               {0, 0, 0},        {4, 3, 0},         {1, 0, 0}};
  for (auto& c : cases) {
    EXPECT_EQ(kvfs_k6_inject(c.kind, c.countdown), c.rc) << c.kind << " " << c.countdown;
  }
  // The last accepted case leaves kind 1 armed with countdown 0, which would fail the next checked
  // write.
  kvfs_k6_inject(0, 0);
}

TEST_F(FatalTest, K6FatalFiresAtTheWriteAfterTheCountdown) {
  ASSERT_EQ(kvfs_k6_inject(1, 2), 0);
  int writes = 0;
  int rc = kshim_guard(Q_EIO, [&] {
    for (;;) {
      kshim_k6_write_check();
      ++writes;
    }
    return 0;
  });
  EXPECT_EQ(rc, Q_EIO);
  // The counter is raised after the check returns: the writes that see 2 and 1 pass, and the one
  // that sees 0 unwinds before the increment.
  EXPECT_EQ(writes, 2);  // the third write failed
  EXPECT_STREQ(kvfs_fatal_reason(), "K6 inject: fatal at a device write");
  // Disarmed after firing.
  kshim_fatal_test_reset();
  kshim_k6_write_check();
}

TEST_F(FatalTest, K6PauseIgnoresWritesInsideGuardedCalls) {
  // With countdown 0 the first counted write would park this thread, so reaching the result of 0
  // shows that none of the five was counted.
  ASSERT_EQ(kvfs_k6_inject(4, 0), 0);
  EXPECT_EQ(kshim_guard(Q_EIO, [] {
              for (int i = 0; i < 5; ++i) kshim_k6_write_check();
              return 0;
            }),
            0);
  // Still armed, as nothing used up the countdown.
  kvfs_k6_inject(0, 0);
}

TEST_F(FatalTest, K6HungWriteEndsAtTheWaitLimit) {
  ASSERT_EQ(kvfs_set_wait_limit(2), 0);
  ASSERT_EQ(kvfs_k6_inject(2, 0), 0);
  int rc = 0;
  std::thread writer([&] { rc = kshim_guard(Q_EIO, [] { kshim_k6_write_check(); return 0; }); });
  // Twenty steps of 100 ms make exactly the 2 s limit; after nineteen the elapsed 1.9 s still
  // rounds down to 1 and the write keeps hanging. The writer runs on its own thread because this
  // one has to move the clock.
  for (int i = 0; i < 20; ++i) {
    AwaitWaiters(1);
    clock_.Advance(100 * qm::clock::kNanosPerMilli);
    if (kvfs_poisoned() != 0) break;
  }
  writer.join();
  EXPECT_EQ(rc, Q_EIO);
  EXPECT_STREQ(kvfs_fatal_reason(), "K6 inject: device write hung 2 s");
}

TEST_F(FatalTest, K6EngineHangMarksOneEngineWrite) {
  ASSERT_EQ(kvfs_k6_inject(3, 0), 0);
  // Arming alone marks nothing; the flag is raised by the write check that uses up the countdown.
  EXPECT_FALSE(kshim_k6_engine_hang_take());
  kshim_k6_write_check();
  EXPECT_TRUE(kshim_k6_engine_hang_take());
  // The first take cleared the flag, so only one engine write is affected.
  EXPECT_FALSE(kshim_k6_engine_hang_take());
  EXPECT_EQ(kvfs_poisoned(), 0);
}

}  // namespace
