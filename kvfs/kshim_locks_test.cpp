// Emulated kernel locks: owner checks, the wait limit, poisoning give-ups,
// reader-writer fairness and upgrades, msleep and wakeup.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kvfs/kshim_lock_owners.h"
#include "kvfs/kshim_test_support.h"

namespace {

using kshim_test::KshimTest;
using kshim_test::Sprintf;

using kshim_test::kSecond;

class LocksTest : public KshimTest {
 protected:
  // Records the order in which threads pass a point.
  void Mark(const std::string& what) {
    std::lock_guard<std::mutex> g(order_mu_);
    order_.push_back(what);
  }
  std::vector<std::string> Order() {
    std::lock_guard<std::mutex> g(order_mu_);
    return order_;
  }

  std::mutex order_mu_;
  std::vector<std::string> order_;
};

// Every discipline error is a fatal that poisons and answers EIO at the guard.
TEST_F(LocksTest, MisuseIsFatal) {
  using Step = std::function<void(lck_mtx_t*, lck_rw_t*)>;
  struct Case {
    // The panic message; its %p is the mutex, or the rw lock when on_rw.
    const char* message;
    bool on_rw;
    Step misuse;
    Step cleanup;  // releases what the case left held
  };
  const Case cases[] = {
      {"lck_mtx_lock: recursive lock %p", false,
       [](lck_mtx_t* m, lck_rw_t*) { lck_mtx_lock(m); lck_mtx_lock(m); },
       [](lck_mtx_t* m, lck_rw_t*) { lck_mtx_unlock(m); }},
      {"lck_mtx_unlock: not owner %p", false, [](lck_mtx_t* m, lck_rw_t*) { lck_mtx_unlock(m); },
       nullptr},
      {"lck_mtx_free: lock %p held", false,
       [](lck_mtx_t* m, lck_rw_t*) { lck_mtx_lock(m); lck_mtx_free(m, nullptr); },
       [](lck_mtx_t* m, lck_rw_t*) { lck_mtx_unlock(m); }},
      {"lck_mtx_unlock: not owner %p", false,
       [](lck_mtx_t* m, lck_rw_t*) { msleep(m, m, 0, "x", nullptr); }, nullptr},
      {"lck_mtx_destroy: lock %p held", false,
       [](lck_mtx_t* m, lck_rw_t*) { lck_mtx_lock(m); lck_mtx_destroy(m, nullptr); },
       [](lck_mtx_t* m, lck_rw_t*) { lck_mtx_unlock(m); }},
      {"lck_rw_destroy: lock %p held", true,
       [](lck_mtx_t*, lck_rw_t* l) { lck_rw_lock_exclusive(l); lck_rw_destroy(l, nullptr); },
       [](lck_mtx_t*, lck_rw_t* l) { lck_rw_unlock_exclusive(l); }},
      {"lck_rw_free: lock %p held", true,
       [](lck_mtx_t*, lck_rw_t* l) { lck_rw_lock_shared(l); lck_rw_free(l, nullptr); },
       [](lck_mtx_t*, lck_rw_t* l) { lck_rw_unlock_shared(l); }},
      {"lck_rw_lock_shared: %p held exclusive by caller", true,
       [](lck_mtx_t*, lck_rw_t* l) { lck_rw_lock_exclusive(l); lck_rw_lock_shared(l); },
       [](lck_mtx_t*, lck_rw_t* l) { lck_rw_unlock_exclusive(l); }},
      {"lck_rw_lock_exclusive: %p recursive", true,
       [](lck_mtx_t*, lck_rw_t* l) { lck_rw_lock_exclusive(l); lck_rw_lock_exclusive(l); },
       [](lck_mtx_t*, lck_rw_t* l) { lck_rw_unlock_exclusive(l); }},
      {"lck_rw_unlock_shared: %p not held shared", true,
       [](lck_mtx_t*, lck_rw_t* l) { lck_rw_unlock_shared(l); }, nullptr},
      {"lck_rw_unlock_exclusive: %p not held by caller", true,
       [](lck_mtx_t*, lck_rw_t* l) { lck_rw_lock_shared(l); lck_rw_unlock_exclusive(l); },
       [](lck_mtx_t*, lck_rw_t* l) { lck_rw_unlock_shared(l); }},
      {"lck_rw_lock_exclusive_to_shared: %p not owner", true,
       [](lck_mtx_t*, lck_rw_t* l) { lck_rw_lock_exclusive_to_shared(l); }, nullptr},
      {"lck_rw_lock_shared_to_exclusive: %p not shared", true,
       [](lck_mtx_t*, lck_rw_t* l) { lck_rw_lock_shared_to_exclusive(l); }, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    kshim_fatal_test_reset();
    lck_mtx_t* m = lck_mtx_alloc_init(nullptr, nullptr);
    lck_rw_t* l = lck_rw_alloc_init(nullptr, nullptr);
    void* subject = c.on_rw ? static_cast<void*>(l) : static_cast<void*>(m);
    EXPECT_EQ(kshim_guard(Q_EIO, [&] {
                c.misuse(m, l);
                return 0;
              }),
              Q_EIO);
    EXPECT_EQ(kvfs_poisoned(), 1);
    char expected[200];
    snprintf(expected, sizeof expected, c.message, subject);
    EXPECT_EQ(kvfs_fatal_reason(), "panic: " + std::string(expected));
    if (c.cleanup) c.cleanup(m, l);
    lck_mtx_free(m, nullptr);
    lck_rw_free(l, nullptr);
  }
}

TEST_F(LocksTest, WaitLimitValues) {
  EXPECT_EQ(kvfs_set_wait_limit(0), Q_EINVAL);
  EXPECT_EQ(kvfs_set_wait_limit(3601), Q_EINVAL);
  EXPECT_EQ(kvfs_set_wait_limit(1), 0);
  EXPECT_EQ(kvfs_set_wait_limit(3600), 0);
  EXPECT_EQ(kshim_wait_limit(), 3600u);
}

// A waiter behind a stuck holder gives up with the K2 message once the wait
// limit has passed, and not before.
TEST_F(LocksTest, MutexWaitGivesUpAtTheLimit) {
  ASSERT_EQ(kvfs_set_wait_limit(1), 0);
  lck_mtx_t* m = lck_mtx_alloc_init(nullptr, nullptr);
  lck_mtx_lock(m);
  std::atomic<bool> done{false};
  int rc = 0;
  std::string reason;
  std::thread waiter([&] {
    rc = kshim_guard(Q_EIO, [&] {
      lck_mtx_lock(m);
      return 0;
    });
    reason = kshim_test_last_fatal();
    done = true;
  });
  AwaitWaiters(1);
  clock_.Advance(kSecond);  // exactly the limit: not yet past it
  AwaitWaiters(1);
  EXPECT_FALSE(done);
  clock_.Advance(kSecond);  // the next slice ends past the limit
  waiter.join();
  EXPECT_EQ(rc, Q_EIO);
  EXPECT_EQ(reason.rfind(Sprintf("K2 wait limit (1 s) exceeded: lck_mtx %p held by thread %ld from ",
                                 static_cast<void*>(m), kshim_thread_number()),
                         0),
            0u)
      << reason;
  EXPECT_EQ(kvfs_poisoned(), 1);
  lck_mtx_unlock(m);
  lck_mtx_free(m, nullptr);
}

// After poisoning, every kind of blocked wait gives up at its next slice with
// the K6 message, and the locks stay usable for the threads that hold them.
TEST_F(LocksTest, BlockedWaitersGiveUpAfterPoisoning) {
  lck_mtx_t* m = lck_mtx_alloc_init(nullptr, nullptr);
  lck_rw_t* l = lck_rw_alloc_init(nullptr, nullptr);
  int channel;
  lck_mtx_lock(m);
  lck_rw_lock_exclusive(l);
  struct Waiter {
    std::function<void()> wait;
    std::string expected;
    std::string reason;
    int rc = 0;
  };
  std::vector<Waiter> waiters(3);
  waiters[0].wait = [&] { lck_mtx_lock(m); };
  waiters[0].expected = Sprintf("K6: lck_mtx %p gave up (volume poisoned)", static_cast<void*>(m));
  waiters[1].wait = [&] { lck_rw_lock_shared(l); };
  waiters[1].expected =
      Sprintf("K6: lck_rw shared %p gave up (volume poisoned)", static_cast<void*>(l));
  waiters[2].wait = [&] { msleep(&channel, nullptr, 0, "test", nullptr); };
  waiters[2].expected =
      Sprintf("K6: msleep %p gave up (volume poisoned)", static_cast<void*>(&channel));
  std::vector<std::thread> threads;
  for (Waiter& w : waiters) {
    threads.emplace_back([&w] {
      w.rc = kshim_guard(Q_EIO, [&w] {
        w.wait();
        return 0;
      });
      w.reason = kshim_test_last_fatal();
    });
  }
  AwaitWaiters(3);
  EXPECT_EQ(kshim_guard(Q_EIO, [] { kshim_fatal("poison"); return 0; }), Q_EIO);
  clock_.Advance(kSecond);
  for (auto& t : threads) t.join();
  for (const Waiter& w : waiters) {
    EXPECT_EQ(w.rc, Q_EIO);
    EXPECT_EQ(w.reason, w.expected);
  }
  EXPECT_EQ(Counters(), (std::vector<uint64_t>{1, 4, 4, 0}));
  lck_mtx_unlock(m);
  lck_rw_unlock_exclusive(l);
  lck_mtx_free(m, nullptr);
  lck_rw_free(l, nullptr);
}

// A wait that gives up at the limit names who holds its lock, how, from
// where, and what that holder waits for itself; the kernel log gets a line
// for the holder with what it waits for and holds.  A shared hold released
// by another thread than its taker is no longer named.
TEST_F(LocksTest, AWaitThatGivesUpNamesTheHolderAndWhatTheHolderWaitsFor) {
  struct Case {
    const char* name;
    std::function<void(lck_mtx_t*, lck_rw_t*)> hold;  // on the holder thread
    std::function<void(lck_mtx_t*, lck_rw_t*)> hand_over;  // on the test thread, optional
    std::function<void(lck_mtx_t*, lck_rw_t*)> wait;  // on the waiter thread
    std::function<void(lck_mtx_t*, lck_rw_t*)> release;  // on the holder thread
    const char* lock_text;  // the give-up's "<name> %p <counts>"
    const char* held;       // how the holder is named holding it ("held" for a mutex)
    bool holder_named;      // the holder thread (else the test thread) holds it
  };
  const Case cases[] = {
      {"mutex", [](lck_mtx_t* m, lck_rw_t*) { lck_mtx_lock(m); }, nullptr,
       [](lck_mtx_t* m, lck_rw_t*) { lck_mtx_lock(m); },
       [](lck_mtx_t* m, lck_rw_t*) { lck_mtx_unlock(m); }, "lck_mtx %p ", "held", true},
      {"reader behind a writer", [](lck_mtx_t*, lck_rw_t* l) { lck_rw_lock_exclusive(l); }, nullptr,
       [](lck_mtx_t*, lck_rw_t* l) { lck_rw_lock_shared(l); },
       [](lck_mtx_t*, lck_rw_t* l) { lck_rw_unlock_exclusive(l); },
       "lck_rw shared %p (0 shared, 0 writers waiting) ", "held exclusive", true},
      {"writer behind a reader", [](lck_mtx_t*, lck_rw_t* l) { lck_rw_lock_shared(l); }, nullptr,
       [](lck_mtx_t*, lck_rw_t* l) { lck_rw_lock_exclusive(l); },
       [](lck_mtx_t*, lck_rw_t* l) { lck_rw_unlock_shared(l); },
       "lck_rw exclusive %p (1 shared, 1 writers waiting) ", "held shared", true},
      {"a downgraded writer", [](lck_mtx_t*, lck_rw_t* l) {
         lck_rw_lock_exclusive(l);
         lck_rw_lock_exclusive_to_shared(l);
       }, nullptr, [](lck_mtx_t*, lck_rw_t* l) { lck_rw_lock_exclusive(l); },
       [](lck_mtx_t*, lck_rw_t* l) { lck_rw_unlock_shared(l); },
       "lck_rw exclusive %p (1 shared, 1 writers waiting) ", "held shared", true},
      {"a shared hold released by another thread",
       [](lck_mtx_t*, lck_rw_t* l) { lck_rw_lock_shared(l); },
       [](lck_mtx_t*, lck_rw_t* l) {
         lck_rw_unlock_shared(l);
         lck_rw_lock_exclusive(l);
       },
       [](lck_mtx_t*, lck_rw_t* l) { lck_rw_lock_shared(l); }, nullptr,
       "lck_rw shared %p (0 shared, 0 writers waiting) ", "held exclusive", false},
  };
  ASSERT_EQ(kvfs_set_wait_limit(1), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kshim_fatal_test_reset();
    capture_->Clear();
    lck_mtx_t* m = lck_mtx_alloc_init(nullptr, nullptr);
    lck_rw_t* l = lck_rw_alloc_init(nullptr, nullptr);
    const void* subject = c.lock_text[4] == 'm' ? static_cast<void*>(m) : static_cast<void*>(l);
    int channel = 0;
    std::atomic<long> holder_tid{0};
    std::atomic<bool> holding{false};
    std::atomic<bool> holder_done{false};
    std::thread holder([&] {
      holder_tid = kshim_thread_number();
      c.hold(m, l);
      holding = true;
      // A timed sleep is never cut by the wait limit: the holder outlasts
      // the waiter, and once the waiter's give-up has poisoned the volume
      // its sleep ends (guarded, so that the holder goes on to let go).
      kshim_guard(Q_EIO, [&] {
        struct timespec ts = {100, 0};
        return msleep(&channel, nullptr, 0, "holder sleeps", &ts);
      });
      if (c.release) c.release(m, l);
      holder_done = true;
    });
    while (!holding.load()) std::this_thread::yield();
    AwaitWaiters(1);
    if (c.hand_over) c.hand_over(m, l);
    std::string reason;
    std::thread waiter([&] {
      EXPECT_EQ(kshim_guard(Q_EIO, [&] {
                  c.wait(m, l);
                  return 0;
                }),
                Q_EIO);
      reason = kshim_test_last_fatal();
    });
    AwaitWaiters(2);
    clock_.Advance(2 * kSecond);
    waiter.join();
    const long named = c.holder_named ? holder_tid.load() : kshim_thread_number();
    const std::string start = Sprintf("K2 wait limit (1 s) exceeded: ") + Sprintf(c.lock_text, subject) +
                              Sprintf("%s by thread %ld from ", c.held, named);
    EXPECT_EQ(reason.rfind(start, 0), 0u) << reason;
    if (c.holder_named) {
      EXPECT_NE(reason.find(Sprintf(", which waits for holder sleeps %p from ", static_cast<void*>(&channel))),
                std::string::npos)
          << reason;
      EXPECT_TRUE(capture_->Contains(Sprintf("kshim locks: thread %ld waits for holder sleeps %p from ",
                                             holder_tid.load(), static_cast<void*>(&channel))));
      if (subject == m) {
        // A mutex is not in its holder's table: the waiter's line names
        // the holder.
        EXPECT_TRUE(capture_->Contains(
            Sprintf("waits for lck_mtx %p (held by thread %ld) from ", subject, holder_tid.load())));
      } else {
        EXPECT_TRUE(capture_->Contains(Sprintf("; holds lck %s %p from ", c.held + 5, subject)));
      }
    } else {
      EXPECT_EQ(reason.find(Sprintf("thread %ld", holder_tid.load())), std::string::npos) << reason;
      EXPECT_EQ(reason.find("more holders"), std::string::npos) << reason;
    }
    AdvanceUntil(holder_done, kSecond);  // the holder's next slice sees the poison
    holder.join();
    if (!c.holder_named) lck_rw_unlock_exclusive(l);
    lck_mtx_free(m, nullptr);
    lck_rw_free(l, nullptr);
  }
}

TEST_F(LocksTest, TwoUpgradersOneWinsTheOtherHoldsNothing) {
  lck_rw_t* l = lck_rw_alloc_init(nullptr, nullptr);
  std::promise<void> both_shared;
  std::shared_future<void> go = both_shared.get_future().share();
  std::atomic<int> shared_holders{0};
  bool first_result = false;
  std::thread first([&] {
    lck_rw_lock_shared(l);
    ++shared_holders;
    go.wait();
    first_result = lck_rw_lock_shared_to_exclusive(l);
    Mark("first upgraded");
    lck_rw_unlock_exclusive(l);
  });
  lck_rw_lock_shared(l);
  while (shared_holders.load() == 0) std::this_thread::yield();
  both_shared.set_value();
  AwaitWaiters(1);  // the first upgrader waits for this reader to leave
  bool second_result = lck_rw_lock_shared_to_exclusive(l);
  first.join();
  EXPECT_TRUE(first_result);
  EXPECT_FALSE(second_result);
  // The loser holds nothing: the lock is free.
  EXPECT_TRUE(lck_rw_try_lock(l, LCK_RW_TYPE_EXCLUSIVE));
  lck_rw_unlock_exclusive(l);
  lck_rw_free(l, nullptr);
}

TEST_F(LocksTest, ReaderArrivingWhileAWriterWaitsGoesAfterIt) {
  lck_rw_t* l = lck_rw_alloc_init(nullptr, nullptr);
  lck_rw_lock_shared(l);
  std::thread writer([&] {
    lck_rw_lock_exclusive(l);
    Mark("writer");
    lck_rw_unlock_exclusive(l);
  });
  AwaitWaiters(1);
  std::thread reader([&] {
    lck_rw_lock_shared(l);
    Mark("reader");
    lck_rw_unlock_shared(l);
  });
  AwaitWaiters(2);
  EXPECT_FALSE(lck_rw_try_lock(l, LCK_RW_TYPE_SHARED));  // a writer waits
  lck_rw_unlock_shared(l);
  writer.join();
  reader.join();
  EXPECT_EQ(Order(), (std::vector<std::string>{"writer", "reader"}));
  lck_rw_free(l, nullptr);
}

TEST_F(LocksTest, TryLockAndDowngrade) {
  lck_rw_t* l = lck_rw_alloc_init(nullptr, nullptr);
  EXPECT_TRUE(lck_rw_try_lock(l, LCK_RW_TYPE_SHARED));
  EXPECT_TRUE(lck_rw_try_lock(l, LCK_RW_TYPE_SHARED));
  EXPECT_FALSE(lck_rw_try_lock(l, LCK_RW_TYPE_EXCLUSIVE));
  lck_rw_unlock_shared(l);
  lck_rw_unlock_shared(l);
  EXPECT_FALSE(kshim_rw_owned_exclusive(l));  // held shared only
  EXPECT_TRUE(lck_rw_try_lock(l, LCK_RW_TYPE_EXCLUSIVE));
  EXPECT_TRUE(kshim_rw_owned_exclusive(l));
  bool elsewhere = true;
  std::thread([&] { elsewhere = kshim_rw_owned_exclusive(l); }).join();
  EXPECT_FALSE(elsewhere);  // owned, but by another thread
  EXPECT_FALSE(lck_rw_try_lock(l, LCK_RW_TYPE_SHARED));
  lck_rw_lock_exclusive_to_shared(l);
  EXPECT_FALSE(kshim_rw_owned_exclusive(l));
  EXPECT_TRUE(lck_rw_try_lock(l, LCK_RW_TYPE_SHARED));
  EXPECT_FALSE(lck_rw_try_lock(l, LCK_RW_TYPE_EXCLUSIVE));
  lck_rw_unlock_shared(l);
  EXPECT_TRUE(lck_rw_lock_shared_to_exclusive(l));
  lck_rw_unlock_exclusive(l);
  lck_rw_free(l, nullptr);

  // A mutex: taken only when free, by no one else and not twice by its owner,
  // and owned by the thread that took it.
  lck_mtx_t* m = lck_mtx_alloc_init(nullptr, nullptr);
  EXPECT_TRUE(lck_mtx_try_lock(m));
  EXPECT_TRUE(kshim_mtx_owned(m));
  EXPECT_FALSE(lck_mtx_try_lock(m));
  bool taken_elsewhere = true;
  std::thread([&] { taken_elsewhere = lck_mtx_try_lock(m); }).join();
  EXPECT_FALSE(taken_elsewhere);
  lck_mtx_unlock(m);
  std::thread([&] {
    taken_elsewhere = lck_mtx_try_lock(m);
    if (taken_elsewhere) lck_mtx_unlock(m);
  }).join();
  EXPECT_TRUE(taken_elsewhere);
  lck_mtx_free(m, nullptr);
}

// Many threads, one counter per lock kind: mutual exclusion and (under TSan)
// the happens-before edges of every lock and unlock; the exclusive owner's
// test answers for the calling thread alone while others take the lock.
TEST_F(LocksTest, LocksExcludeUnderContention) {
  kshim_set_clock(nullptr);  // real waits: contention, not a test of time
  constexpr int kThreads = 4;
  constexpr int kRounds = 2000;
  lck_mtx_t* m = lck_mtx_alloc_init(nullptr, nullptr);
  lck_rw_t* l = lck_rw_alloc_init(nullptr, nullptr);
  lck_spin_t* s = lck_spin_alloc_init(nullptr, nullptr);
  long by_mutex = 0, by_rw = 0, by_spin = 0, rw_reads = 0;
  std::atomic<long> reads_seen{0}, wrong_owner{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        lck_mtx_lock(m);
        ++by_mutex;
        lck_mtx_unlock(m);
        lck_rw_lock_exclusive(l);
        ++by_rw;
        if (!kshim_rw_owned_exclusive(l)) ++wrong_owner;
        lck_rw_unlock_exclusive(l);
        if (kshim_rw_owned_exclusive(l)) ++wrong_owner;
        lck_rw_lock_shared(l);
        reads_seen += by_rw > 0 ? 1 : 0;
        lck_rw_unlock_shared(l);
        lck_spin_lock(s);
        ++by_spin;
        lck_spin_unlock(s);
      }
    });
  }
  for (auto& t : threads) t.join();
  rw_reads = reads_seen.load();
  EXPECT_EQ(by_mutex, kThreads * kRounds);
  EXPECT_EQ(by_rw, kThreads * kRounds);
  EXPECT_EQ(by_spin, kThreads * kRounds);
  EXPECT_EQ(rw_reads, kThreads * kRounds);
  EXPECT_EQ(wrong_owner.load(), 0);
  lck_mtx_free(m, nullptr);
  lck_rw_free(l, nullptr);
  lck_spin_free(s, nullptr);
}

// A sleep with a time-out ends by the time-out, never by the wait limit.
TEST_F(LocksTest, MsleepTimeoutOutlastsTheWaitLimit) {
  ASSERT_EQ(kvfs_set_wait_limit(1), 0);
  int channel;
  std::atomic<bool> done{false};
  int rc = -1;
  std::thread sleeper([&] {
    struct timespec ts = {3, 0};
    rc = kshim_guard(Q_EIO, [&] { return msleep(&channel, nullptr, 0, "timed", &ts); });
    done = true;
  });
  for (int i = 0; i < 2; ++i) {
    AwaitWaiters(1);
    clock_.Advance(kSecond);
  }
  AwaitWaiters(1);
  EXPECT_FALSE(done);
  clock_.Advance(kSecond);
  sleeper.join();
  EXPECT_EQ(rc, 35);
  EXPECT_EQ(kvfs_poisoned(), 0);
}

TEST_F(LocksTest, MsleepWithoutTimeoutGivesUpAtTheLimit) {
  ASSERT_EQ(kvfs_set_wait_limit(1), 0);
  int channel;
  int rc = 0;
  std::string reason;
  std::thread sleeper([&] {
    rc = kshim_guard(Q_EIO, [&] { return msleep(&channel, nullptr, 0, "journal", nullptr); });
    reason = kshim_test_last_fatal();
  });
  AwaitWaiters(1);
  clock_.Advance(kSecond * 3 / 2);
  sleeper.join();
  EXPECT_EQ(rc, Q_EIO);
  EXPECT_EQ(reason, Sprintf("K2 wait limit (1 s) exceeded: msleep %p journal",
                            static_cast<void*>(&channel)));
}

// A signal ends an interruptible sleep (PCATCH) with EINTR: one sent while
// the thread sleeps, at the next slice; one still pending, before the sleep
// starts.  A sleep without PCATCH does not notice it.
TEST_F(LocksTest, ASignalEndsOnlyInterruptibleSleeps) {
  int channel;
  std::atomic<thread_t> sleeper_id{nullptr};
  std::atomic<bool> done{false};
  int during = -1, pending = -1, plain = -1, left = -1;
  std::thread sleeper([&] {
    sleeper_id = current_thread();
    struct timespec ts = {5, 0};
    during = msleep(&channel, nullptr, PCATCH, "intr", &ts);
    pending = msleep(&channel, nullptr, PCATCH, "intr", &ts);
    struct timespec second = {1, 0};
    plain = msleep(&channel, nullptr, 0, "plain", &second);
    kshim_signal_clear();
    left = kshim_issignal();
    done = true;
  });
  AwaitWaiters(1);
  EXPECT_EQ(kshim_issignal(), 0);
  kshim_thread_signal(sleeper_id.load());
  EXPECT_EQ(kshim_issignal(), 0) << "the signal is the sleeper's only";
  for (int i = 0; i < 100 && !done; ++i) {
    clock_.Advance(kSecond / 2);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  sleeper.join();
  EXPECT_EQ(during, Q_EINTR);
  EXPECT_EQ(pending, Q_EINTR);
  EXPECT_EQ(plain, 35);
  EXPECT_EQ(left, 0);
}

// msleep gives the mutex back unless PDROP is set.
TEST_F(LocksTest, MsleepRetakesTheMutexUnlessDropped) {
  for (int priority : {0, static_cast<int>(PDROP)}) {
    SCOPED_TRACE(priority);
    lck_mtx_t* m = lck_mtx_alloc_init(nullptr, nullptr);
    int channel;
    bool owned_after = false;
    int rc = -1;
    std::thread sleeper([&] {
      lck_mtx_lock(m);
      rc = msleep(&channel, m, priority, "x", nullptr);
      owned_after = kshim_mtx_owned(m);
      if (owned_after) lck_mtx_unlock(m);
    });
    AwaitWaiters(1);
    // The sleeper released the mutex while asleep.
    lck_mtx_lock(m);
    wakeup(&channel);
    lck_mtx_unlock(m);
    sleeper.join();
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(owned_after, priority == 0);
    lck_mtx_free(m, nullptr);
  }
}

TEST_F(LocksTest, WakeupWakesItsChannelOnly) {
  // Two channels that share a sleep bucket.
  void* a = reinterpret_cast<void*>(uintptr_t{0x100000});
  void* b = reinterpret_cast<void*>(uintptr_t{0x140000});
  std::atomic<int> woken_a{0};
  std::atomic<bool> woken_b{false};
  std::vector<std::thread> on_a;
  for (int i = 0; i < 2; ++i) {
    on_a.emplace_back([&] {
      EXPECT_EQ(msleep(a, nullptr, 0, "a", nullptr), 0);
      ++woken_a;
    });
  }
  std::thread on_b([&] {
    EXPECT_EQ(msleep(b, nullptr, 0, "b", nullptr), 0);
    woken_b = true;
  });
  AwaitWaiters(3);
  wakeup(a);
  for (auto& t : on_a) t.join();
  EXPECT_EQ(woken_a.load(), 2);
  EXPECT_FALSE(woken_b);
  wakeup(b);
  on_b.join();
  EXPECT_TRUE(woken_b);
}

TEST_F(LocksTest, LockGroupKeepsItsName) {
  lck_grp_t* g = lck_grp_alloc_init(std::string(80, 'n').c_str(), nullptr);
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(std::string(g->name), std::string(63, 'n'));
  lck_grp_free(g);
  lck_attr_t* a = kshim_lck_attr_alloc();
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->zero, 0u);
  lck_attr_free(a);
}

}  // namespace
