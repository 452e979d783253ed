#include "platform/dispatch/dispatch.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace qm::dispatch {
namespace {

using clock::kNanosPerSecond;
using clock::ManualClock;

// A count that tests wait on with real synchronisation (bounded so that a
// fault fails the test instead of hanging it).
class Counter {
 public:
  void Add(int n = 1) {
    std::lock_guard<std::mutex> g(mu_);
    value_ += n;
    cv_.notify_all();
  }
  int value() {
    std::lock_guard<std::mutex> g(mu_);
    return value_;
  }
  bool AwaitAtLeast(int n) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return value_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int value_ = 0;
};

// A gate items block on until the test opens it.
class Gate {
 public:
  void Open() {
    std::lock_guard<std::mutex> g(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void Pass() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

TEST(DispatchQueueTest, SerialRunsOneAtATimeInOrder) {
  auto q = Queue::Serial("qntfs.lane.3", Qos::kUserInitiated);
  EXPECT_EQ(q->Label(), "qntfs.lane.3");
  EXPECT_EQ(q->QualityOfService(), Qos::kUserInitiated);
  EXPECT_EQ(&q->ClockSource(), &clock::SystemClock());
  std::vector<int> order;  // touched only by the queue's items
  std::atomic<int> inside{0};
  std::atomic<int> overlap{0};
  for (int i = 0; i < 1000; ++i) {
    q->Async([&, i] {
      if (inside.fetch_add(1) != 0) overlap.fetch_add(1);
      order.push_back(i);
      inside.fetch_sub(1);
    });
  }
  q->Drain();
  EXPECT_EQ(overlap.load(), 0);
  ASSERT_EQ(order.size(), 1000u);
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(order[i], i);
}

TEST(DispatchQueueTest, ConcurrentRunsUpToItsWidthAtOnce) {
  constexpr int kWidth = 3;
  auto q = Queue::Concurrent("wide", Qos::kDefault, kWidth);
  Gate gate;
  Counter started;
  std::atomic<int> active{0};
  std::atomic<int> most{0};
  for (int i = 0; i < 12; ++i) {
    q->Async([&] {
      int now = active.fetch_add(1) + 1;
      int seen = most.load();
      while (now > seen && !most.compare_exchange_weak(seen, now)) {
      }
      started.Add();
      gate.Pass();
      active.fetch_sub(1);
    });
  }
  // Exactly `width` items get going while the gate is shut.
  ASSERT_TRUE(started.AwaitAtLeast(kWidth));
  EXPECT_EQ(most.load(), kWidth);
  gate.Open();
  q->Drain();
  EXPECT_EQ(started.value(), 12);
  EXPECT_EQ(most.load(), kWidth);
}

TEST(DispatchQueueTest, DrainWaitsForRunningAndQueuedItemsOnly) {
  ManualClock clk;
  auto q = Queue::Concurrent("drain", Qos::kDefault, 4, &clk);
  std::atomic<int> ran{0};
  for (int i = 0; i < 50; ++i) {
    q->Async([&] {
      std::this_thread::yield();
      ran.fetch_add(1);
    });
  }
  // A delayed item that is not due does not hold Drain up.
  q->AsyncAfter(5 * kNanosPerSecond, [&] { ran.fetch_add(1000); });
  q->Drain();
  EXPECT_EQ(ran.load(), 50);
  q->Drain();  // nothing left: returns at once
}

TEST(DispatchQueueTest, SyncRunsOnTheQueueAndWaits) {
  auto q = Queue::Serial("sync");
  std::string label;
  int value = 0;
  q->Sync([&] {
    label = CurrentQueueLabel();
    value = 7;
  });
  EXPECT_EQ(value, 7);
  EXPECT_EQ(label, "sync");

  // Sync from an item of the same concurrent queue runs inline instead of
  // waiting for a slot of a width that is already used up.
  auto c = Queue::Concurrent("narrow", Qos::kDefault, 1);
  Counter inner;
  c->Async([&] { c->Sync([&] { inner.Add(); }); });
  ASSERT_TRUE(inner.AwaitAtLeast(1));
  c->Drain();
}

TEST(DispatchQueueTest, CurrentQueueLabelNamesTheRunningQueue) {
  EXPECT_EQ(CurrentQueueLabel(), "");
  auto a = Queue::Serial("qntfs.loadwatch");
  auto b = Queue::Concurrent("qntfs.flush", Qos::kUtility, 2);
  std::string in_a, in_b, nested, in_global;
  a->Sync([&] {
    in_a = CurrentQueueLabel();
    b->Sync([&] { nested = CurrentQueueLabel(); });
  });
  b->Sync([&] { in_b = CurrentQueueLabel(); });
  Global(Qos::kUtility).Sync([&] { in_global = CurrentQueueLabel(); });
  EXPECT_EQ(in_a, "qntfs.loadwatch");
  EXPECT_EQ(in_b, "qntfs.flush");
  EXPECT_EQ(nested, "qntfs.flush");
  EXPECT_EQ(in_global, Global(Qos::kUtility).Label());
  EXPECT_EQ(CurrentQueueLabel(), "");
}

TEST(DispatchQueueTest, GlobalQueuesByQualityOfService) {
  const Qos classes[] = {Qos::kBackground, Qos::kUtility, Qos::kDefault, Qos::kUserInitiated,
                         Qos::kUserInteractive};
  std::set<std::string> labels;
  for (Qos qos : classes) {
    Queue& g = Global(qos);
    EXPECT_EQ(&g, &Global(qos));
    EXPECT_EQ(g.QualityOfService(), qos);
    labels.insert(g.Label());
  }
  EXPECT_EQ(labels.size(), 5u);
  // Thread calls pick classes by number; anything else is the default.
  EXPECT_EQ(&Global(static_cast<Qos>(17)), &Global(Qos::kUtility));
  EXPECT_EQ(&Global(static_cast<Qos>(29)), &Global(Qos::kDefault));

  // Work submitted to a global queue runs concurrently: two items that wait
  // for each other finish.
  Counter arrived;
  Counter done;
  for (int i = 0; i < 2; ++i) {
    Global(Qos::kUserInitiated).Async([&] {
      arrived.Add();
      arrived.AwaitAtLeast(2);
      done.Add();
    });
  }
  ASSERT_TRUE(done.AwaitAtLeast(2));
}

TEST(DispatchTimerTest, AsyncAfterFiresOnlyOnceTheClockPassesTheDeadline) {
  ManualClock clk(1000);
  auto q = Queue::Serial("qntfs.orphan", Qos::kDefault, &clk);
  Counter fired;
  q->AsyncAfterDelay(5 * kNanosPerSecond, [&] { fired.Add(); });
  ASSERT_TRUE(clk.AwaitWaiters(1));  // the timer is parked on the deadline
  clk.Advance(5 * kNanosPerSecond - 1);
  ASSERT_TRUE(clk.AwaitWaiters(1));  // it saw the new time and parked again
  q->Drain();
  EXPECT_EQ(fired.value(), 0);
  clk.Advance(1);
  ASSERT_TRUE(fired.AwaitAtLeast(1));
  q->Drain();
  EXPECT_EQ(fired.value(), 1);
}

TEST(DispatchTimerTest, DelayedItemsRunInDeadlineOrder) {
  ManualClock clk;
  auto q = Queue::Serial("timers", Qos::kDefault, &clk);
  std::vector<int> order;
  Counter fired;
  auto at = [&](int seconds, int tag) {
    q->AsyncAfter(seconds * kNanosPerSecond, [&, tag] {
      order.push_back(tag);
      fired.Add();
    });
  };
  at(3, 30);
  at(1, 10);  // earlier than the one the timer waits for
  at(2, 20);
  at(2, 21);  // same deadline: after 20
  at(9, 90);
  // A deadline that has already passed runs at once.
  q->AsyncAfter(0, [&] {
    order.push_back(0);
    fired.Add();
  });
  ASSERT_TRUE(fired.AwaitAtLeast(1));
  ASSERT_TRUE(clk.AwaitWaiters(1));
  clk.Advance(3 * kNanosPerSecond);
  ASSERT_TRUE(fired.AwaitAtLeast(5));
  ASSERT_TRUE(clk.AwaitWaiters(1));
  q->Drain();
  EXPECT_EQ(order, (std::vector<int>{0, 10, 20, 21, 30}));
}

TEST(DispatchTimerTest, DroppingTheQueueDropsItemsNotYetDue) {
  ManualClock clk;
  auto token = std::make_shared<int>(0);
  std::weak_ptr<int> watch = token;
  Counter ran;
  {
    auto q = Queue::Serial("short-lived", Qos::kDefault, &clk);
    q->AsyncAfterDelay(60 * kNanosPerSecond, [&ran, token] { ran.Add(); });
    q->Async([&ran] { ran.Add(); });
    token.reset();
    ASSERT_TRUE(clk.AwaitWaiters(1));
  }
  // The submitted item ran, the delayed one was destroyed unrun, and the
  // timer no longer waits on the clock.
  EXPECT_EQ(ran.value(), 1);
  EXPECT_TRUE(watch.expired());
  EXPECT_EQ(clk.Waiters(), 0);
  clk.Advance(120 * kNanosPerSecond);
}

// Adds to a Counter when destroyed.
struct OnDestroy {
  Counter* counter;
  ~OnDestroy() { counter->Add(); }
};

TEST(DispatchTimerTest, WorkHoldingItsQueueKeepsItAliveUntilItRuns) {
  // The watchdog shape: the queue handle is dropped right after scheduling;
  // the scheduled work holds the queue and still fires, and the queue goes
  // away from inside its own worker once the work is destroyed.
  ManualClock clk;
  Counter fired;
  Counter gone;
  std::weak_ptr<Queue> watch;
  {
    auto q = Queue::Serial("qntfs.loadwatch", Qos::kDefault, &clk);
    watch = q;
    // Members die in reverse order: the queue first, then the signal.
    struct Held {
      std::shared_ptr<OnDestroy> signal;
      std::shared_ptr<Queue> queue;
    };
    Held held{std::shared_ptr<OnDestroy>(new OnDestroy{&gone}), q};
    q->AsyncAfterDelay(60 * kNanosPerSecond, [held, &fired] {
      EXPECT_EQ(CurrentQueueLabel(), "qntfs.loadwatch");
      fired.Add();
    });
  }
  ASSERT_TRUE(clk.AwaitWaiters(1));
  EXPECT_FALSE(watch.expired());
  clk.Advance(60 * kNanosPerSecond);
  ASSERT_TRUE(fired.AwaitAtLeast(1));
  ASSERT_TRUE(gone.AwaitAtLeast(1));
  EXPECT_TRUE(watch.expired());
}

TEST(DispatchSemaphoreTest, WaitTakesSignalsAndTimesOutOnTheClock) {
  ManualClock clk;
  Semaphore s(1, &clk);
  EXPECT_TRUE(s.Wait(0));  // the initial count
  EXPECT_FALSE(s.Wait(0));  // deadline reached, nothing to take
  s.Signal();
  s.Signal();
  EXPECT_TRUE(s.WaitFor(0));
  EXPECT_TRUE(s.WaitFor(kNanosPerSecond));
  EXPECT_FALSE(s.WaitFor(0));

  // A 30 s limit ends after exactly 30 s of clock time.
  std::atomic<int> result{-1};
  std::thread waiter([&] { result = s.WaitFor(30 * kNanosPerSecond) ? 1 : 0; });
  ASSERT_TRUE(clk.AwaitWaiters(1));
  clk.Advance(30 * kNanosPerSecond - 1);
  ASSERT_TRUE(clk.AwaitWaiters(1));
  EXPECT_EQ(result.load(), -1);
  clk.Advance(1);
  waiter.join();
  EXPECT_EQ(result.load(), 0);

  // A signal before the limit wins.
  std::thread signalled([&] { result = s.WaitFor(30 * kNanosPerSecond) ? 1 : 0; });
  ASSERT_TRUE(clk.AwaitWaiters(1));
  s.Signal();
  signalled.join();
  EXPECT_EQ(result.load(), 1);

  // Without a limit only a signal ends the wait.
  std::thread forever([&] { result = s.Wait() ? 2 : 0; });
  clk.Advance(1000 * kNanosPerSecond);
  s.Signal();
  forever.join();
  EXPECT_EQ(result.load(), 2);
}

TEST(DispatchSemaphoreTest, EverySignalReleasesOneWaiter) {
  Semaphore s;
  constexpr int kWaiters = 8;
  std::atomic<int> through{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kWaiters; ++i) {
    threads.emplace_back([&] {
      if (s.WaitFor(60 * kNanosPerSecond)) through.fetch_add(1);
    });
  }
  for (int i = 0; i < kWaiters; ++i) s.Signal();
  for (auto& t : threads) t.join();
  EXPECT_EQ(through.load(), kWaiters);
  EXPECT_FALSE(s.WaitFor(0));
}

TEST(DispatchPerformTest, CoversEveryIndexOnce) {
  for (size_t n : {size_t{0}, size_t{1}, size_t{2}, size_t{17}, size_t{1000}}) {
    std::vector<std::atomic<int>> hits(n);
    ConcurrentPerform(n, [&](size_t i) { hits[i].fetch_add(1); });
    for (size_t i = 0; i < n; ++i) ASSERT_EQ(hits[i].load(), 1) << "n=" << n << " i=" << i;
  }
  // A single iteration runs on the calling thread.
  std::thread::id where;
  ConcurrentPerform(1, [&](size_t) { where = std::this_thread::get_id(); });
  EXPECT_EQ(where, std::this_thread::get_id());
}

TEST(DispatchPerformTest, SixteenBlockingIterationsRunAtOnce) {
  // Each iteration waits until all sixteen have started, as sixteen
  // overlapping device reads would; with fewer running at once it could
  // never finish (the bounded wait turns that into a failure).
  constexpr size_t kN = 16;
  Counter arrived;
  std::atomic<int> all_met{0};
  ConcurrentPerform(kN, [&](size_t) {
    arrived.Add();
    if (arrived.AwaitAtLeast(static_cast<int>(kN))) all_met.fetch_add(1);
  });
  EXPECT_EQ(all_met.load(), static_cast<int>(kN));
}

TEST(DispatchPerformTest, NestedAndFromAQueue) {
  Counter done;
  std::atomic<int> total{0};
  Global(Qos::kUserInitiated).Async([&] {
    ConcurrentPerform(8, [&](size_t) {
      ConcurrentPerform(8, [&](size_t) { total.fetch_add(1); });
    });
    done.Add();
  });
  ASSERT_TRUE(done.AwaitAtLeast(1));
  EXPECT_EQ(total.load(), 64);
}

TEST(DispatchDeathTest, MisuseEndsTheProcessWithAMessage) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        auto q = Queue::Serial("self");
        q->Sync([&] { q->Sync([] {}); });
      },
      "Sync called from an item of the same serial queue");
  EXPECT_DEATH(
      {
        auto q = Queue::Serial("self");
        q->Sync([&] { q->Drain(); });
      },
      "Drain called from an item of the same queue");
  EXPECT_DEATH(
      {
        auto q = Queue::Serial("thrower");
        q->Async([] { throw std::runtime_error("escaped from an item"); });
        q->Drain();
      },
      "escaped from an item");
}

TEST(DispatchQueueTest, EmptyWorkIsIgnored) {
  ManualClock clk;
  auto q = Queue::Serial("empty", Qos::kDefault, &clk);
  q->Async(nullptr);
  q->Sync(nullptr);
  q->AsyncAfter(0, nullptr);
  q->AsyncAfterDelay(kNanosPerSecond, nullptr);
  q->Drain();
  EXPECT_EQ(clk.Waiters(), 0);
}

}  // namespace
}  // namespace qm::dispatch
