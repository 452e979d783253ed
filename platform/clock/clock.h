// Clocks: monotonic uptime, wall time, and a manual clock for tests.
//
// Everything that waits for time (dispatch timers, semaphore time-outs, wait
// limits, watchdogs) takes a Clock so that tests run on a ManualClock and
// never sleep to wait for a result.

#ifndef QM_PLATFORM_CLOCK_CLOCK_H_
#define QM_PLATFORM_CLOCK_CLOCK_H_

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>

namespace qm::clock {

inline constexpr uint64_t kNanosPerMicro = 1000;
inline constexpr uint64_t kNanosPerMilli = 1000 * 1000;
inline constexpr uint64_t kNanosPerSecond = 1000 * 1000 * 1000;
inline constexpr uint64_t kForever = UINT64_MAX;

class Clock {
 public:
  virtual ~Clock() = default;

  // Monotonic time since an arbitrary origin; does not count suspend.
  virtual uint64_t UptimeNanos() const = 0;

  // Wall-clock time: nanoseconds since 1970-01-01 UTC.
  virtual int64_t WallNanos() const = 0;

  // Waits on `cv` (with `lock` held on entry and on return) until `pred()`
  // is true or UptimeNanos() >= deadline (kForever: no deadline).  Returns
  // pred() at the end.  Whoever makes pred() true must notify `cv` while
  // holding the mutex of `lock` (or after releasing it).
  virtual bool WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                         uint64_t deadline, const std::function<bool()>& pred) = 0;
};

// CLOCK_MONOTONIC and CLOCK_REALTIME.  One per process, never destroyed.
Clock& SystemClock();

// A clock that moves only when a test moves it.  Waiters blocked in
// WaitUntil wake when Advance passes their deadline; no wake-up is lost: a
// waiter checks the time while holding its own mutex, and Advance takes that
// mutex before it notifies.  So Advance must not be called while holding the
// mutex of a thread waiting on this clock.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(uint64_t start_uptime = 0, int64_t start_wall = 0);
  ManualClock(const ManualClock&) = delete;
  ManualClock& operator=(const ManualClock&) = delete;

  uint64_t UptimeNanos() const override;
  int64_t WallNanos() const override;
  bool WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                 uint64_t deadline, const std::function<bool()>& pred) override;

  // Moves both uptime and wall time forward (saturating) and wakes every
  // waiter.
  void Advance(uint64_t nanos);
  // Sets the wall time only; waiters wait for uptime and are not woken.
  void SetWall(int64_t wall_nanos);

  // Number of threads blocked in WaitUntil with a finite deadline that have
  // seen the current time: a waiter woken by Advance is not counted again
  // until it has looked at the new time and gone back to waiting.  So after
  // Advance, AwaitWaiters(n) returns once the n workers have reacted to it.
  int Waiters() const;
  // Blocks (on real time, for at most `real_timeout_ms`) until Waiters() >= n.
  bool AwaitWaiters(int n, int real_timeout_ms = 10000) const;

 private:
  struct Waiter {
    std::mutex* mu;
    std::condition_variable* cv;
    bool parked = false;  // waiting, having seen the current time
    int notifying = 0;    // Advance calls that still have to notify it
  };
  int ParkedLocked() const;

  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  uint64_t uptime_;                // guarded by mu_
  int64_t wall_;                   // guarded by mu_
  std::set<Waiter*> waiters_;      // guarded by mu_; timed waiters only
};

}  // namespace qm::clock

#endif  // QM_PLATFORM_CLOCK_CLOCK_H_
