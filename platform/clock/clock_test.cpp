#include "platform/clock/clock.h"

#include <time.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace qm::clock {
namespace {

TEST(SystemClockTest, UptimeIsMonotonicAndWallIsNow) {
  Clock& c = SystemClock();
  EXPECT_EQ(&c, &SystemClock());
  uint64_t a = c.UptimeNanos();
  uint64_t b = c.UptimeNanos();
  EXPECT_LE(a, b);
  struct timespec mono;
  clock_gettime(CLOCK_MONOTONIC, &mono);
  uint64_t mono_ns = static_cast<uint64_t>(mono.tv_sec) * kNanosPerSecond + mono.tv_nsec;
  EXPECT_LE(b, mono_ns);
  EXPECT_LT(mono_ns - b, 10 * kNanosPerSecond);

  int64_t wall = c.WallNanos();
  int64_t now = static_cast<int64_t>(time(nullptr)) * static_cast<int64_t>(kNanosPerSecond);
  EXPECT_LT(std::llabs(wall - now), static_cast<long long>(5 * kNanosPerSecond));
}

TEST(SystemClockTest, WaitUntilEndsOnTheConditionOrTheDeadline) {
  Clock& c = SystemClock();
  std::mutex mu;
  std::condition_variable cv;
  bool flag = false;
  std::unique_lock<std::mutex> lock(mu);
  // A deadline in the past returns at once with the condition's value.
  EXPECT_FALSE(c.WaitUntil(lock, cv, 0, [&] { return flag; }));
  EXPECT_TRUE(lock.owns_lock());
  // A short real deadline passes.
  uint64_t start = c.UptimeNanos();
  EXPECT_FALSE(c.WaitUntil(lock, cv, start + kNanosPerMilli, [&] { return flag; }));
  EXPECT_GE(c.UptimeNanos(), start + kNanosPerMilli);
  // Another thread makes the condition true long before a far deadline.
  std::thread t([&] {
    std::lock_guard<std::mutex> g(mu);
    flag = true;
    cv.notify_all();
  });
  EXPECT_TRUE(c.WaitUntil(lock, cv, kForever - 1, [&] { return flag; }));
  lock.unlock();
  t.join();
  lock.lock();
  EXPECT_TRUE(c.WaitUntil(lock, cv, kForever, [&] { return flag; }));
}

TEST(ManualClockTest, MovesOnlyWhenTold) {
  ManualClock c(100, 5000);
  EXPECT_EQ(c.UptimeNanos(), 100u);
  EXPECT_EQ(c.WallNanos(), 5000);
  c.Advance(50);
  EXPECT_EQ(c.UptimeNanos(), 150u);
  EXPECT_EQ(c.WallNanos(), 5050);
  c.SetWall(-7);
  EXPECT_EQ(c.UptimeNanos(), 150u);
  EXPECT_EQ(c.WallNanos(), -7);
  // Far jumps saturate instead of wrapping around.
  c.Advance(kForever);
  EXPECT_EQ(c.UptimeNanos(), kForever - 1);
  EXPECT_EQ(c.WallNanos(), INT64_MAX);
}

// A thread parked in WaitUntil on a ManualClock, with its own mutex and
// condition variable; `result` is set when the wait returns.
struct Parked {
  ManualClock* clock;
  std::mutex mu;
  std::condition_variable cv;
  bool flag = false;
  std::atomic<int> result{-1};
  std::thread thread;

  Parked(ManualClock* c, uint64_t deadline) : clock(c) {
    thread = std::thread([this, deadline] {
      std::unique_lock<std::mutex> lock(mu);
      bool r = clock->WaitUntil(lock, cv, deadline, [this] { return flag; });
      result = r ? 1 : 0;
    });
  }
  void Satisfy() {
    std::lock_guard<std::mutex> g(mu);
    flag = true;
    cv.notify_all();
  }
  ~Parked() {
    if (thread.joinable()) thread.join();
  }
};

TEST(ManualClockTest, WaiterWakesOnlyWhenTheDeadlinePasses) {
  ManualClock c;
  Parked p(&c, 10 * kNanosPerSecond);
  ASSERT_TRUE(c.AwaitWaiters(1));
  c.Advance(9 * kNanosPerSecond);
  // The waiter looked at the new time and went back to sleep.
  ASSERT_TRUE(c.AwaitWaiters(1));
  EXPECT_EQ(p.result.load(), -1);
  c.Advance(kNanosPerSecond);
  p.thread.join();
  EXPECT_EQ(p.result.load(), 0);
  EXPECT_EQ(c.Waiters(), 0);
}

TEST(ManualClockTest, ConditionEndsTheWaitBeforeTheDeadline) {
  ManualClock c;
  Parked p(&c, 10 * kNanosPerSecond);
  ASSERT_TRUE(c.AwaitWaiters(1));
  p.Satisfy();
  p.thread.join();
  EXPECT_EQ(p.result.load(), 1);
  EXPECT_EQ(c.Waiters(), 0);
  EXPECT_EQ(c.UptimeNanos(), 0u);
}

TEST(ManualClockTest, DeadlineAlreadyReachedReturnsAtOnce) {
  ManualClock c(50);
  std::mutex mu;
  std::condition_variable cv;
  std::unique_lock<std::mutex> lock(mu);
  EXPECT_FALSE(c.WaitUntil(lock, cv, 50, [] { return false; }));
  EXPECT_TRUE(c.WaitUntil(lock, cv, 10, [] { return true; }));
  // A condition that reads the clock itself must not deadlock.
  EXPECT_TRUE(c.WaitUntil(lock, cv, 10, [&] { return c.UptimeNanos() == 50; }));
  EXPECT_TRUE(lock.owns_lock());
}

TEST(ManualClockTest, EachWaiterWakesAtItsOwnDeadline) {
  ManualClock c;
  Parked a(&c, 1 * kNanosPerSecond);
  Parked b(&c, 2 * kNanosPerSecond);
  Parked d(&c, 3 * kNanosPerSecond);
  ASSERT_TRUE(c.AwaitWaiters(3));
  c.Advance(2 * kNanosPerSecond);
  a.thread.join();
  b.thread.join();
  ASSERT_TRUE(c.AwaitWaiters(1));
  EXPECT_EQ(c.Waiters(), 1);
  EXPECT_EQ(d.result.load(), -1);
  c.Advance(kNanosPerSecond);
  d.thread.join();
  EXPECT_EQ(a.result.load() + b.result.load() + d.result.load(), 0);
}

TEST(ManualClockTest, WaitForeverIsNotCountedAndEndsOnlyOnTheCondition) {
  ManualClock c;
  Parked p(&c, kForever);
  c.Advance(kForever / 2);
  EXPECT_FALSE(c.AwaitWaiters(1, 20));
  EXPECT_EQ(p.result.load(), -1);
  p.Satisfy();
  p.thread.join();
  EXPECT_EQ(p.result.load(), 1);
}

// Advance racing a waiter that is just about to sleep must never lose the
// wake-up (the waiter would hang here), and the waiter's mutex and condition
// variable, destroyed the moment it returns, must not be touched afterwards
// by an Advance still notifying (AddressSanitizer would report it).
TEST(ManualClockTest, NoLostWakeUpsAndNoUseAfterReturnUnderRaces) {
  ManualClock c;
  constexpr int kRounds = 1000;
  for (int i = 0; i < kRounds; ++i) {
    uint64_t deadline = c.UptimeNanos() + 1;
    std::thread waiter([&c, deadline] {
      auto mu = std::make_unique<std::mutex>();
      auto cv = std::make_unique<std::condition_variable>();
      std::unique_lock<std::mutex> lock(*mu);
      c.WaitUntil(lock, *cv, deadline, [] { return false; });
      lock.unlock();
      // mu and cv die here.
    });
    // Two advancers: one passes the deadline, the other keeps notifying.
    std::thread other([&c] { c.Advance(0); });
    c.Advance(1);
    waiter.join();
    other.join();
  }
  EXPECT_EQ(c.Waiters(), 0);
}

TEST(ManualClockTest, AwaitWaitersTimesOut) {
  ManualClock c;
  EXPECT_FALSE(c.AwaitWaiters(1, 10));
  EXPECT_TRUE(c.AwaitWaiters(0, 10));
}

}  // namespace
}  // namespace qm::clock
