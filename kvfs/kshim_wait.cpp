// The wait limit, wait slices and the give-up path of emulated waits.

#include "kvfs/kshim_wait.h"

#include <atomic>
#include <mutex>

#include "kvfs/kshim_internal.h"
#include "kvfs/kshim_testing.h"
#include "platform/errno/qerrno.h"

namespace {

// Implements bounded waiting: a wait notes its start, then alternates between a check that may end
// in a fatal and a sleep of at most one slice. The limit and the clock are atomics shared by all
// threads, read afresh at each use, so a change reaches waits already under way.
std::atomic<uint32_t> g_wait_limit{60};
std::atomic<qm::clock::Clock*> g_clock{nullptr};

}  // namespace

int kvfs_set_wait_limit(uint32_t seconds) {
  if (seconds < 1 || seconds > 3600) return Q_EINVAL;
  g_wait_limit.store(seconds);
  return 0;
}

uint32_t kshim_wait_limit(void) { return g_wait_limit.load(); }

qm::clock::Clock& kshim_clock(void) {
  qm::clock::Clock* c = g_clock.load();
  return c != nullptr ? *c : qm::clock::SystemClock();
}

void kshim_set_clock(qm::clock::Clock* clock) { g_clock.store(clock); }

uint64_t kshim_now_ns(void) { return kshim_clock().UptimeNanos(); }

void kshim_wait_giveup(const char* name, const void* object, const char* detail) {
  // Poisoning is tested first, so a waiter stopped by another thread's failure is not reported as
  // having timed out.
  if (kvfs_poisoned() != 0) {
    kshim_fatal("K6: %s %p gave up (volume poisoned)", name, object);
  }
  kshim_fatal("K2 wait limit (%u s) exceeded: %s %p%s%s", kshim_wait_limit(), name, object,
              detail != nullptr ? " " : "", detail != nullptr ? detail : "");
}

bool kshim_wait_expired(uint64_t start_ns) {
  if (kvfs_poisoned() != 0) return true;
  uint64_t elapsed_ms = (kshim_now_ns() - start_ns) / qm::clock::kNanosPerMilli;
  // Strictly more than the limit: with 1 s, 1000 ms goes on and 1001 ms gives up.
  return elapsed_ms > uint64_t{kshim_wait_limit()} * 1000;
}

void kshim_wait_check(uint64_t start_ns, const char* name, const void* object,
                      const char* detail) {
  if (kshim_wait_expired(start_ns)) kshim_wait_giveup(name, object, detail);
}

void kshim_cond_broadcast(kshim_cond* c) {
  // Lets the predicate in kshim_cond_wait_slice tell a broadcast from a spurious wakeup.
  ++c->generation;
  c->cv.notify_all();
}

void kshim_cond_wait_slice(kshim_cond* c, kshim_mutex_t* m, uint64_t max_ns) {
  if (max_ns > qm::clock::kNanosPerSecond) max_ns = qm::clock::kNanosPerSecond;
  qm::clock::Clock& clock = kshim_clock();
  uint64_t generation = c->generation;
  // The mutex stays recorded on the held-mutex stack: it is held again
  // whenever this returns, and no fatal can happen inside the wait.
  std::unique_lock<std::mutex> lock(*m, std::adopt_lock);
  clock.WaitUntil(lock, c->cv, clock.UptimeNanos() + max_ns,
                  [c, generation] { return c->generation != generation; });
  // Lets go without unlocking; otherwise the destructor would release a mutex the caller still
  // counts as held.
  lock.release();
}

void kshim_sleep_ns(uint64_t nanos) {
  std::mutex mu;
  std::condition_variable cv;
  qm::clock::Clock& clock = kshim_clock();
  std::unique_lock<std::mutex> lock(mu);
  uint64_t now = clock.UptimeNanos();
  // Compares by subtraction, since now + nanos could wrap round to a deadline in the past.
  uint64_t deadline = nanos > qm::clock::kForever - 1 - now ? qm::clock::kForever - 1 : now + nanos;
  clock.WaitUntil(lock, cv, deadline, [] { return false; });
}
