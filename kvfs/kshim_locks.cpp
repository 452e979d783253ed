// Emulated kernel locks: owner-checked mutexes and reader-writer locks over
// 256 lock stripes, the unfair spin lock, msleep/wakeup over 64 sleep
// buckets, lock groups and the thread identity.
//
// A mutex is a futex-style state word: 0 free, 1 held, 2 held and perhaps
// waited for.  Only the uncontended paths avoid the stripe: locking is one
// compare-and-swap, unlocking one exchange that touches the stripe only when
// the old state says someone may wait.  Waiters sleep on the stripe's
// condition in slices and re-check the give-up conditions between slices.

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <new>
#include <thread>

#include "kvfs/kpi/kern_misc.h"
#include "kvfs/kpi/locks.h"
#include "kvfs/kshim_fatal.h"
#include "kvfs/kshim_internal.h"
#include "kvfs/kshim_lock_owners.h"
#include "kvfs/kshim_log.h"
#include "kvfs/kshim_wait.h"
#include "platform/clock/clock.h"

namespace {

struct Stripe {
  kshim_mutex_t mu;
  kshim_cond cond;  // guarded by mu
};

struct Sleeper {
  Sleeper* next = nullptr;
  void* channel = nullptr;
  std::condition_variable cv;
  bool woken = false;  // guarded by the bucket's mutex
};

struct Bucket {
  kshim_mutex_t mu;
  Sleeper* head = nullptr;  // guarded by mu
};

// Created once, never freed: parked threads may still refer to them.
Stripe* Stripes() {
  static Stripe* stripes = new Stripe[256];
  return stripes;
}

Bucket* Buckets() {
  static Bucket* buckets = new Bucket[64];
  return buckets;
}

Stripe& StripeFor(const void* lock) {
  auto a = reinterpret_cast<uintptr_t>(lock);
  return Stripes()[((a >> 4) ^ (a >> 12) ^ (a >> 20)) & 0xff];
}

Bucket& BucketFor(const void* channel) {
  auto a = reinterpret_cast<uintptr_t>(channel);
  return Buckets()[((a >> 4) ^ (a >> 12)) & 0x3f];
}

}  // namespace

// A thread's identity, and its pending signal (the emulated process's).
struct kshim_thread {
  std::atomic<int> signal{0};
};

namespace {

thread_local kshim_thread t_identity;

template <class T>
T* NewZeroed(const char* what) {
  T* p = new (std::nothrow) T{};
  if (p == nullptr) kshim_fatal("%s: allocation failed", what);
  return p;
}

void Unlink(Bucket& b, Sleeper* s) {
  for (Sleeper** pp = &b.head; *pp != nullptr; pp = &(*pp)->next) {
    if (*pp == s) {
      *pp = s->next;
      return;
    }
  }
}

// The stripe mutex a thread describing holders holds (its own wait's).
thread_local kshim_mutex_t* t_stripe_held = nullptr;

// "(N shared, M writers waiting[, an upgrade pending]) " into buf.
// REQUIRES: the lock's stripe mutex.
size_t RwCounts(const lck_rw_t* rw, char* buf, size_t size) {
  const int n = snprintf(buf, size, "(%u shared, %d writers waiting%s) ", rw->shared_count, rw->waiting_writers,
                         rw->upgrading != 0 ? ", an upgrade pending" : "");
  return n > 0 ? std::min(size - 1, static_cast<size_t>(n)) : 0;
}

// Before a wait at the limit gives up: who holds `lock` (with the counts of
// the reader-writer lock `rw`, when it is one) into `buf`, and every thread's
// holds and waits into the kernel log.  After poisoning, when every waiter
// gives up, neither.
void DescribeHolders(const void* lock, const lck_rw_t* rw, char* buf, size_t size) {
  buf[0] = '\0';
  if (kvfs_poisoned() != 0) return;
  const size_t used = rw != nullptr ? RwCounts(rw, buf, size) : 0;
  t_stripe_held = &StripeFor(lock).mu;
  if (rw == nullptr) {
    kshim_mutex_holder(static_cast<const lck_mtx_t*>(lock), buf, size);
  } else {
    kshim_lock_holders(lock, buf + used, size - used);
  }
  kshim_lock_log_threads();
  t_stripe_held = nullptr;
}

// Gives up a wait for `lock` with the holders DescribeHolders found.
[[noreturn]] void GiveUpWait(const char* name, const void* lock, const char* holders) {
  kshim_wait_note(nullptr, nullptr, nullptr);
  kshim_wait_giveup(name, lock, holders[0] != '\0' ? holders : nullptr);
}

// Gives up a wait for `lock` if the limit has passed or the volume is
// poisoned.  REQUIRES: the lock's stripe mutex, when `rw` is given.
void CheckWait(uint64_t start, const char* name, const void* lock, const lck_rw_t* rw) {
  if (!kshim_wait_expired(start)) return;
  char holders[200];
  DescribeHolders(lock, rw, holders, sizeof holders);
  GiveUpWait(name, lock, holders);
}

}  // namespace

void kshim_rw_counts_append(const void* lock, char* buf, size_t size, size_t* used) {
  if (*used + 1 >= size) return;
  const auto* rw = static_cast<const lck_rw_t*>(lock);
  Stripe& s = StripeFor(rw);
  // The caller may hold this very stripe (a waiter giving up); another
  // thread's is only tried.
  if (&s.mu == t_stripe_held) {
    *used += RwCounts(rw, buf + *used, size - *used);
    return;
  }
  if (!s.mu.try_lock()) return;
  *used += RwCounts(rw, buf + *used, size - *used);
  s.mu.unlock();
}

thread_t current_thread(void) { return reinterpret_cast<thread_t>(&t_identity); }

void kshim_thread_signal(thread_t thread) {
  if (thread != nullptr) thread->signal.store(1);
}

int kshim_issignal(void) { return t_identity.signal.load(); }

void kshim_signal_clear(void) { t_identity.signal.store(0); }

// --- lock groups and attributes -------------------------------------------

lck_grp_t* lck_grp_alloc_init(const char* name, lck_grp_attr_t* /*attributes*/) {
  auto* g = static_cast<lck_grp_t*>(kshim_alloc(sizeof(lck_grp_t)));
  if (g != nullptr && name != nullptr) snprintf(g->name, sizeof g->name, "%s", name);
  return g;
}

void lck_grp_free(lck_grp_t* group) { kshim_free(group); }

lck_attr_t* kshim_lck_attr_alloc(void) {
  return static_cast<lck_attr_t*>(kshim_alloc(sizeof(lck_attr_t)));
}

lck_grp_attr_t* lck_grp_attr_alloc_init(void) { return kshim_lck_attr_alloc(); }
lck_attr_t* lck_attr_alloc_init(void) { return kshim_lck_attr_alloc(); }
void lck_grp_attr_free(lck_grp_attr_t* attributes) { kshim_free(attributes); }
void lck_attr_free(lck_attr_t* attributes) { kshim_free(attributes); }

// --- mutexes ---------------------------------------------------------------

lck_mtx_t* lck_mtx_alloc_init(lck_grp_t* /*group*/, lck_attr_t* /*attributes*/) {
  return NewZeroed<lck_mtx_t>("lck_mtx_alloc_init");
}

void lck_mtx_free(lck_mtx_t* m, lck_grp_t* /*group*/) {
  if (m == nullptr) return;
  if (m->state.load() != 0) panic("lck_mtx_free: lock %p held", static_cast<void*>(m));
  delete m;
}

void lck_mtx_init(lck_mtx_t* m, lck_grp_t* /*group*/, lck_attr_t* /*attributes*/) { new (m) lck_mtx_t{}; }

void lck_mtx_destroy(lck_mtx_t* m, lck_grp_t* /*group*/) {
  if (m->state.load() != 0) panic("lck_mtx_destroy: lock %p held", static_cast<void*>(m));
  m->~lck_mtx_t();
}

void lck_mtx_lock(lck_mtx_t* m) {
  // The owner is only ever compared with the calling thread, which set or
  // cleared it itself, so relaxed order suffices for it; the state word
  // carries the acquire and release of the protected data.
  thread_t self = current_thread();
  const void* pc = __builtin_return_address(0);
  int32_t expected = 0;
  if (m->state.compare_exchange_strong(expected, 1, std::memory_order_acquire,
                                       std::memory_order_relaxed)) {
    m->owner.store(self, std::memory_order_relaxed);
    m->owner_pc.store(pc, std::memory_order_relaxed);
    kshim_thread_list();
    return;
  }
  if (m->owner.load(std::memory_order_relaxed) == self) {
    panic("lck_mtx_lock: recursive lock %p", static_cast<void*>(m));
  }
  uint64_t start = kshim_now_ns();
  kshim_wait_note("lck_mtx", m, pc);
  Stripe& s = StripeFor(m);
  kshim_mutex_lock(&s.mu);
  for (;;) {
    // Leaving 2 behind makes the holder's unlock wake the stripe.
    if (m->state.exchange(2, std::memory_order_acquire) == 0) {
      kshim_mutex_unlock(&s.mu);
      m->owner.store(self, std::memory_order_relaxed);
      m->owner_pc.store(pc, std::memory_order_relaxed);
      kshim_wait_note(nullptr, nullptr, nullptr);
      return;
    }
    CheckWait(start, "lck_mtx", m, nullptr);
    kshim_cond_wait_slice(&s.cond, &s.mu);
  }
}

void lck_mtx_unlock(lck_mtx_t* m) {
  if (m->owner.load(std::memory_order_relaxed) != current_thread()) {
    panic("lck_mtx_unlock: not owner %p", static_cast<void*>(m));
  }
  m->owner.store(nullptr, std::memory_order_relaxed);
  if (m->state.exchange(0, std::memory_order_release) == 2) {
    Stripe& s = StripeFor(m);
    kshim_mutex_lock(&s.mu);
    kshim_cond_broadcast(&s.cond);
    kshim_mutex_unlock(&s.mu);
  }
}

bool lck_mtx_try_lock(lck_mtx_t* m) {
  int32_t expected = 0;
  if (!m->state.compare_exchange_strong(expected, 1, std::memory_order_acquire,
                                        std::memory_order_relaxed)) {
    return false;
  }
  m->owner.store(current_thread(), std::memory_order_relaxed);
  m->owner_pc.store(__builtin_return_address(0), std::memory_order_relaxed);
  kshim_thread_list();
  return true;
}

bool kshim_mtx_owned(lck_mtx_t* m) {
  return m->owner.load(std::memory_order_relaxed) == current_thread();
}

// --- reader-writer locks ---------------------------------------------------

lck_rw_t* lck_rw_alloc_init(lck_grp_t* /*group*/, lck_attr_t* /*attributes*/) {
  return NewZeroed<lck_rw_t>("lck_rw_alloc_init");
}

namespace {

// Whether a reader-writer lock is held by anyone.
bool RwHeld(lck_rw_t* l) {
  Stripe& s = StripeFor(l);
  kshim_mutex_lock(&s.mu);
  const bool held = l->shared_count != 0 || l->exclusive != 0;
  kshim_mutex_unlock(&s.mu);
  return held;
}

}  // namespace

void lck_rw_free(lck_rw_t* l, lck_grp_t* /*group*/) {
  if (l == nullptr) return;
  if (RwHeld(l)) panic("lck_rw_free: lock %p held", static_cast<void*>(l));
  delete l;
}

void lck_rw_init(lck_rw_t* l, lck_grp_t* /*group*/, lck_attr_t* /*attributes*/) { new (l) lck_rw_t{}; }

void lck_rw_destroy(lck_rw_t* l, lck_grp_t* /*group*/) {
  if (RwHeld(l)) panic("lck_rw_destroy: lock %p held", static_cast<void*>(l));
}

void lck_rw_lock_shared(lck_rw_t* l) {
  thread_t self = current_thread();
  const void* pc = __builtin_return_address(0);
  Stripe& s = StripeFor(l);
  kshim_mutex_lock(&s.mu);
  if (l->exclusive != 0 && l->owner == self) {
    panic("lck_rw_lock_shared: %p held exclusive by caller", static_cast<void*>(l));
  }
  uint64_t start = 0;
  bool waiting = false;
  while (l->exclusive != 0 || l->waiting_writers > 0 || l->upgrading != 0) {
    if (!waiting) {
      start = kshim_now_ns();
      waiting = true;
      kshim_wait_note("lck_rw shared", l, pc);
    }
    CheckWait(start, "lck_rw shared", l, l);
    kshim_cond_wait_slice(&s.cond, &s.mu);
  }
  ++l->shared_count;
  kshim_mutex_unlock(&s.mu);
  if (waiting) kshim_wait_note(nullptr, nullptr, nullptr);
  kshim_hold_note(l, KSHIM_HOLD_SHARED, pc);
}

void lck_rw_lock_exclusive(lck_rw_t* l) {
  thread_t self = current_thread();
  const void* pc = __builtin_return_address(0);
  Stripe& s = StripeFor(l);
  kshim_mutex_lock(&s.mu);
  if (l->exclusive != 0 && l->owner == self) {
    panic("lck_rw_lock_exclusive: %p recursive", static_cast<void*>(l));
  }
  ++l->waiting_writers;
  uint64_t start = 0;
  bool waiting = false;
  while (l->exclusive != 0 || l->shared_count > 0) {
    if (!waiting) {
      start = kshim_now_ns();
      waiting = true;
      kshim_wait_note("lck_rw exclusive", l, pc);
    }
    if (kshim_wait_expired(start)) {
      char holders[200];
      DescribeHolders(l, l, holders, sizeof holders);
      // Readers held back by this writer must not stay blocked behind a
      // writer that is gone.
      --l->waiting_writers;
      kshim_cond_broadcast(&s.cond);
      GiveUpWait("lck_rw exclusive", l, holders);
    }
    kshim_cond_wait_slice(&s.cond, &s.mu);
  }
  --l->waiting_writers;
  l->exclusive = 1;
  l->owner = self;
  kshim_mutex_unlock(&s.mu);
  if (waiting) kshim_wait_note(nullptr, nullptr, nullptr);
  kshim_hold_note(l, KSHIM_HOLD_EXCLUSIVE, pc);
}

void lck_rw_unlock_shared(lck_rw_t* l) {
  Stripe& s = StripeFor(l);
  kshim_mutex_lock(&s.mu);
  if (l->shared_count == 0) panic("lck_rw_unlock_shared: %p not held shared", static_cast<void*>(l));
  uint32_t before = l->shared_count--;
  // The last reader leaving wakes writers; one reader left wakes an upgrader.
  if (before <= 2) kshim_cond_broadcast(&s.cond);
  kshim_mutex_unlock(&s.mu);
  kshim_hold_drop(l, KSHIM_HOLD_SHARED);
}

void lck_rw_unlock_exclusive(lck_rw_t* l) {
  Stripe& s = StripeFor(l);
  kshim_mutex_lock(&s.mu);
  if (l->exclusive == 0 || l->owner != current_thread()) {
    panic("lck_rw_unlock_exclusive: %p not held by caller", static_cast<void*>(l));
  }
  l->exclusive = 0;
  l->owner = nullptr;
  kshim_cond_broadcast(&s.cond);
  kshim_mutex_unlock(&s.mu);
  kshim_hold_drop(l, KSHIM_HOLD_EXCLUSIVE);
}

void lck_rw_lock_exclusive_to_shared(lck_rw_t* l) {
  Stripe& s = StripeFor(l);
  kshim_mutex_lock(&s.mu);
  if (l->exclusive == 0 || l->owner != current_thread()) {
    panic("lck_rw_lock_exclusive_to_shared: %p not owner", static_cast<void*>(l));
  }
  l->exclusive = 0;
  l->owner = nullptr;
  l->shared_count = 1;
  kshim_cond_broadcast(&s.cond);
  kshim_mutex_unlock(&s.mu);
  kshim_hold_change(l, KSHIM_HOLD_SHARED);
}

bool lck_rw_lock_shared_to_exclusive(lck_rw_t* l) {
  Stripe& s = StripeFor(l);
  kshim_mutex_lock(&s.mu);
  if (l->shared_count == 0) {
    panic("lck_rw_lock_shared_to_exclusive: %p not shared", static_cast<void*>(l));
  }
  if (l->upgrading != 0) {
    --l->shared_count;
    kshim_cond_broadcast(&s.cond);
    kshim_mutex_unlock(&s.mu);
    kshim_hold_drop(l, KSHIM_HOLD_SHARED);
    return false;
  }
  l->upgrading = 1;
  uint64_t start = 0;
  bool waiting = false;
  while (l->shared_count > 1) {
    if (!waiting) {
      start = kshim_now_ns();
      waiting = true;
      kshim_wait_note("lck_rw upgrade", l, __builtin_return_address(0));
    }
    CheckWait(start, "lck_rw upgrade", l, l);
    kshim_cond_wait_slice(&s.cond, &s.mu);
  }
  l->shared_count = 0;
  l->exclusive = 1;
  l->upgrading = 0;
  l->owner = current_thread();
  kshim_mutex_unlock(&s.mu);
  if (waiting) kshim_wait_note(nullptr, nullptr, nullptr);
  kshim_hold_change(l, KSHIM_HOLD_EXCLUSIVE);
  return true;
}

bool kshim_rw_owned_exclusive(lck_rw_t* l) {
  Stripe& s = StripeFor(l);
  kshim_mutex_lock(&s.mu);
  const bool owned = l->exclusive != 0 && l->owner == current_thread();
  kshim_mutex_unlock(&s.mu);
  return owned;
}

bool lck_rw_try_lock(lck_rw_t* l, int type) {
  Stripe& s = StripeFor(l);
  kshim_mutex_lock(&s.mu);
  bool taken = false;
  if (type == LCK_RW_TYPE_SHARED) {
    if (l->exclusive == 0 && l->waiting_writers == 0 && l->upgrading == 0) {
      ++l->shared_count;
      taken = true;
    }
  } else if (type == LCK_RW_TYPE_EXCLUSIVE) {
    if (l->exclusive == 0 && l->shared_count == 0) {
      l->exclusive = 1;
      l->owner = current_thread();
      taken = true;
    }
  }
  kshim_mutex_unlock(&s.mu);
  if (taken) {
    kshim_hold_note(l, type == LCK_RW_TYPE_SHARED ? KSHIM_HOLD_SHARED : KSHIM_HOLD_EXCLUSIVE,
                    __builtin_return_address(0));
  }
  return taken;
}

// --- spin locks ------------------------------------------------------------

lck_spin_t* lck_spin_alloc_init(lck_grp_t* /*group*/, lck_attr_t* /*attributes*/) {
  return NewZeroed<lck_spin_t>("lck_spin_alloc_init");
}

void lck_spin_free(lck_spin_t* l, lck_grp_t* /*group*/) { delete l; }

void lck_spin_init(lck_spin_t* l, lck_grp_t* /*group*/, lck_attr_t* /*attributes*/) { new (l) lck_spin_t{}; }

void lck_spin_destroy(lck_spin_t* l, lck_grp_t* /*group*/) { l->~lck_spin_t(); }

// The word is 0 free, 1 held, 2 held with sleepers (futex-style).
void lck_spin_lock(lck_spin_t* l) {
  uint32_t c = 0;
  if (l->word.compare_exchange_strong(c, 1, std::memory_order_acquire)) return;
  for (int spin = 0; spin < 100; ++spin) {
    c = 0;
    if (l->word.compare_exchange_weak(c, 1, std::memory_order_acquire)) return;
  }
  c = l->word.exchange(2, std::memory_order_acquire);
  while (c != 0) {
    l->word.wait(2, std::memory_order_relaxed);
    c = l->word.exchange(2, std::memory_order_acquire);
  }
}

void lck_spin_unlock(lck_spin_t* l) {
  if (l->word.exchange(0, std::memory_order_release) == 2) l->word.notify_one();
}

// --- sleep and wakeup ------------------------------------------------------

int msleep(void* channel, lck_mtx_t* m, int priority, const char* wait_message,
           struct timespec* timeout) {
  // A mutex the caller does not own fails before anything is queued, so
  // the fatal leaves no sleeper record behind.
  if (m != nullptr && !kshim_mtx_owned(m)) {
    panic("lck_mtx_unlock: not owner %p", static_cast<void*>(m));
  }
  uint64_t start = kshim_now_ns();
  uint64_t timeout_ns = 0;
  if (timeout != nullptr) {
    if (timeout->tv_sec > 0) {
      auto sec = static_cast<uint64_t>(timeout->tv_sec);
      timeout_ns = sec > qm::clock::kForever / qm::clock::kNanosPerSecond / 2
                       ? qm::clock::kForever / 2
                       : sec * qm::clock::kNanosPerSecond;
    }
    if (timeout->tv_nsec > 0) timeout_ns += static_cast<uint64_t>(timeout->tv_nsec);
  }

  // An interruptible sleep does not start while a signal is pending.
  const bool catches = (priority & PCATCH) != 0;
  if (catches && kshim_issignal()) {
    if (m != nullptr && (priority & PDROP) != 0) lck_mtx_unlock(m);
    return 4;  // EINTR
  }

  Bucket& b = BucketFor(channel);
  Sleeper rec;
  rec.channel = channel;
  kshim_wait_note(wait_message != nullptr ? wait_message : "msleep", channel, __builtin_return_address(0));
  kshim_mutex_lock(&b.mu);
  rec.next = b.head;
  b.head = &rec;
  if (m != nullptr) lck_mtx_unlock(m);

  int result = 0;
  qm::clock::Clock& clock = kshim_clock();
  while (!rec.woken) {
    uint64_t elapsed = kshim_now_ns() - start;
    if (catches && kshim_issignal()) {
      result = 4;  // EINTR
      break;
    }
    if (timeout != nullptr && elapsed >= timeout_ns) {
      result = 35;  // EWOULDBLOCK
      break;
    }
    if (kvfs_poisoned() != 0 || (timeout == nullptr && kshim_wait_expired(start))) {
      Unlink(b, &rec);
      if (kvfs_poisoned() == 0) kshim_lock_log_threads();
      kshim_wait_note(nullptr, nullptr, nullptr);
      kshim_wait_giveup("msleep", channel, wait_message);
    }
    uint64_t slice = qm::clock::kNanosPerSecond;
    if (timeout != nullptr && timeout_ns - elapsed < slice) slice = timeout_ns - elapsed;
    if (slice < qm::clock::kNanosPerMilli) slice = qm::clock::kNanosPerMilli;
    std::unique_lock<std::mutex> lock(b.mu, std::adopt_lock);
    clock.WaitUntil(lock, rec.cv, clock.UptimeNanos() + slice, [&rec] { return rec.woken; });
    lock.release();
  }
  if (!rec.woken) Unlink(b, &rec);
  kshim_mutex_unlock(&b.mu);
  kshim_wait_note(nullptr, nullptr, nullptr);

  if (m != nullptr && (priority & PDROP) == 0) lck_mtx_lock(m);
  return result;
}

void wakeup(void* channel) {
  Bucket& b = BucketFor(channel);
  kshim_mutex_lock(&b.mu);
  Sleeper** pp = &b.head;
  while (*pp != nullptr) {
    Sleeper* s = *pp;
    if (s->channel == channel) {
      *pp = s->next;
      s->woken = true;
      s->cv.notify_one();
    } else {
      pp = &s->next;
    }
  }
  kshim_mutex_unlock(&b.mu);
}

void IOSleep(unsigned int milliseconds) {
  kshim_wait_note("IOSleep", nullptr, __builtin_return_address(0));
  kshim_sleep_ns(uint64_t{milliseconds} * qm::clock::kNanosPerMilli);
  kshim_wait_note(nullptr, nullptr, nullptr);
}

int kshim_yield(void) {
  std::this_thread::yield();
  return 0;
}
