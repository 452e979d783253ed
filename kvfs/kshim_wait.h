// Bounded waits of the emulated kernel: the wait limit, wait slices and the
// give-up path.
//
// No emulated wait lasts longer than the wait limit (60 s at start, 1 to
// 3600 s).  A wait runs in slices of at most 1 s; after each slice it checks
// its own condition, then whether the volume has been poisoned or the limit
// has passed, and in either case gives up through kshim_wait_giveup, a shim
// fatal (kvfs/kshim_fatal.h).  So a thread stuck behind a lock that a failed
// thread still holds unwinds within about a second of the poisoning.
//
// Time comes from the layer's clock (the system clock; a test may install a
// ManualClock and move it), so a test of a stuck wait never sleeps.
//
// The usual loop, with `m` an internal mutex held through kshim_mutex_lock:
//
//   uint64_t start = kshim_now_ns();
//   while (!condition) {
//     kshim_wait_check(start, "buf busy", bp, nullptr);   // may not return
//     kshim_cond_wait_slice(&cond, &m);
//   }
//
// and whoever makes the condition true calls kshim_cond_broadcast(&cond)
// while holding `m`.

#ifndef QM_KVFS_KSHIM_WAIT_H_
#define QM_KVFS_KSHIM_WAIT_H_

#include <condition_variable>
#include <cstdint>

#include "kvfs/kshim_fatal.h"
#include "platform/clock/clock.h"

// Sets the wait limit in seconds: 0, or 22 outside 1 to 3600.  No guard.
int kvfs_set_wait_limit(uint32_t seconds);
// The wait limit in seconds.
uint32_t kshim_wait_limit(void);

// The layer's clock (the system clock unless a test installed another).
qm::clock::Clock& kshim_clock(void);
// Monotonic nanoseconds on the layer's clock.
uint64_t kshim_now_ns(void);

// Ends a wait: if the volume is poisoned, the fatal
// "K6: <name> <object> gave up (volume poisoned)"; otherwise
// "K2 wait limit (<limit> s) exceeded: <name> <object>[ <detail>]".
[[noreturn]] void kshim_wait_giveup(const char* name, const void* object, const char* detail);

// Whether a wait that started at `start_ns` must give up: the volume is
// poisoned or more than the wait limit has passed.
bool kshim_wait_expired(uint64_t start_ns);

// The start of a wait that may never happen, read from the layer's clock
// when the first wait begins: a lookup that finds its object free at once
// does not pay for a clock reading (on a virtual machine one costs as much
// as the lookup itself).  The wait limit then runs from the first wait.
class kshim_wait_start {
 public:
  uint64_t ns() {
    if (!set_) {
      ns_ = kshim_now_ns();
      set_ = true;
    }
    return ns_;
  }

 private:
  uint64_t ns_ = 0;
  bool set_ = false;
};

// Gives up (kshim_wait_giveup) when the volume is poisoned or more than the
// wait limit has passed since `start_ns` (kshim_now_ns at the start of the
// wait); otherwise returns.
void kshim_wait_check(uint64_t start_ns, const char* name, const void* object,
                      const char* detail);

// A condition variable whose waits end early on every broadcast.  Guarded by
// the internal mutex the waiters pass in.
struct kshim_cond {
  std::condition_variable cv;
  uint64_t generation = 0;
};

// Wakes every waiter of `c`.  REQUIRES: the caller holds the mutex its waiters
// use.
void kshim_cond_broadcast(kshim_cond* c);

// Waits on `c` until a broadcast or until `max_ns` (at most one slice, 1 s)
// have passed on the layer's clock.  REQUIRES: `m` is held through
// kshim_mutex_lock; it is released while waiting and held again on return.
void kshim_cond_wait_slice(kshim_cond* c, kshim_mutex_t* m,
                           uint64_t max_ns = qm::clock::kNanosPerSecond);

#endif  // QM_KVFS_KSHIM_WAIT_H_
