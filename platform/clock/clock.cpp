// The system clock (CLOCK_MONOTONIC / CLOCK_REALTIME) and the manual clock.

#include "platform/clock/clock.h"

#include <time.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace qm::clock {
namespace {

uint64_t ReadClock(clockid_t id, const char* name) {
  struct timespec ts;
  if (clock_gettime(id, &ts) != 0) {
    // Nothing sensible can follow from a broken clock.
    std::fprintf(stderr, "clock: clock_gettime(%s) failed\n", name);
    std::abort();
  }
  return static_cast<uint64_t>(ts.tv_sec) * kNanosPerSecond + static_cast<uint64_t>(ts.tv_nsec);
}

class SystemClockImpl final : public Clock {
 public:
  // CLOCK_MONOTONIC stops while the machine sleeps, like the platform's
  // uptime clock (CLOCK_BOOTTIME would count the sleep).
  uint64_t UptimeNanos() const override { return ReadClock(CLOCK_MONOTONIC, "CLOCK_MONOTONIC"); }

  int64_t WallNanos() const override {
    struct timespec ts;
    if (clock_gettime(CLOCK_REALTIME, &ts) != 0) {
      std::fprintf(stderr, "clock: clock_gettime(CLOCK_REALTIME) failed\n");
      std::abort();
    }
    return static_cast<int64_t>(ts.tv_sec) * static_cast<int64_t>(kNanosPerSecond) + ts.tv_nsec;
  }

  bool WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                 uint64_t deadline, const std::function<bool()>& pred) override {
    if (deadline == kForever) {
      cv.wait(lock, pred);
      return true;
    }
    // condition_variable's relative waits run on steady_clock, which is
    // CLOCK_MONOTONIC here; wait in slices of at most an hour so a deadline
    // far away never overflows the time point arithmetic.
    constexpr uint64_t kSlice = 3600 * kNanosPerSecond;
    while (!pred()) {
      uint64_t now = UptimeNanos();
      if (now >= deadline) return pred();
      uint64_t left = deadline - now;
      if (left > kSlice) left = kSlice;
      cv.wait_for(lock, std::chrono::nanoseconds(left));
    }
    return true;
  }
};

}  // namespace

Clock& SystemClock() {
  static SystemClockImpl* clock = new SystemClockImpl();  // never destroyed
  return *clock;
}

ManualClock::ManualClock(uint64_t start_uptime, int64_t start_wall)
    : uptime_(start_uptime), wall_(start_wall) {}

uint64_t ManualClock::UptimeNanos() const {
  std::lock_guard<std::mutex> g(mu_);
  return uptime_;
}

int64_t ManualClock::WallNanos() const {
  std::lock_guard<std::mutex> g(mu_);
  return wall_;
}

// Lock order: a waiter's own mutex, then mu_.  Advance never holds mu_ while
// it takes a waiter's mutex.
bool ManualClock::WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                            uint64_t deadline, const std::function<bool()>& pred) {
  if (pred()) return true;
  if (deadline == kForever) {
    // Time cannot end this wait; only the condition can.
    cv.wait(lock, pred);
    return true;
  }
  Waiter w{lock.mutex(), &cv};
  bool due;
  {
    std::lock_guard<std::mutex> g(mu_);
    due = uptime_ >= deadline;
    if (!due) waiters_.insert(&w);
  }
  if (due) return pred();  // never call pred() under mu_: it may read this clock
  for (;;) {
    if (pred()) break;
    {
      std::lock_guard<std::mutex> g(mu_);
      if (uptime_ >= deadline) break;
      // From here until cv.wait releases `lock`, Advance cannot notify us
      // (it needs `lock`'s mutex), so the time seen here is the time we
      // sleep on.
      w.parked = true;
      changed_.notify_all();
    }
    cv.wait(lock);
    std::lock_guard<std::mutex> g(mu_);
    w.parked = false;
  }
  // Leave the list.  An Advance that picked us up before we left may still
  // be about to lock our mutex and notify our condition variable, both of
  // which the caller may destroy as soon as we return: wait for it, with
  // our mutex released so that it can get through.
  lock.unlock();
  {
    std::unique_lock<std::mutex> g(mu_);
    waiters_.erase(&w);
    changed_.wait(g, [&] { return w.notifying == 0; });
  }
  lock.lock();
  return pred();
}

void ManualClock::Advance(uint64_t nanos) {
  std::vector<Waiter*> wake;
  {
    std::lock_guard<std::mutex> g(mu_);
    uint64_t up;
    uptime_ = __builtin_add_overflow(uptime_, nanos, &up) || up == kForever ? kForever - 1 : up;
    int64_t wall;
    if (nanos > static_cast<uint64_t>(INT64_MAX) ||
        __builtin_add_overflow(wall_, static_cast<int64_t>(nanos), &wall)) {
      wall = INT64_MAX;
    }
    wall_ = wall;
    wake.reserve(waiters_.size());
    for (Waiter* w : waiters_) {
      w->parked = false;
      ++w->notifying;
      wake.push_back(w);
    }
    changed_.notify_all();
  }
  for (Waiter* w : wake) {
    std::lock_guard<std::mutex> g(*w->mu);
    w->cv->notify_all();
  }
  std::lock_guard<std::mutex> g(mu_);
  for (Waiter* w : wake) --w->notifying;
  changed_.notify_all();
}

void ManualClock::SetWall(int64_t wall_nanos) {
  std::lock_guard<std::mutex> g(mu_);
  wall_ = wall_nanos;
}

int ManualClock::ParkedLocked() const {
  int n = 0;
  for (const Waiter* w : waiters_) {
    if (w->parked) ++n;
  }
  return n;
}

int ManualClock::Waiters() const {
  std::lock_guard<std::mutex> g(mu_);
  return ParkedLocked();
}

bool ManualClock::AwaitWaiters(int n, int real_timeout_ms) const {
  std::unique_lock<std::mutex> g(mu_);
  return changed_.wait_for(g, std::chrono::milliseconds(real_timeout_ms),
                           [&] { return ParkedLocked() >= n; });
}

}  // namespace qm::clock
