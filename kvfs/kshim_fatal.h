// Fatal errors of the emulated kernel and volume poisoning.
//
// Code running on the emulation stops on conditions a kernel would panic on:
// a broken lock discipline, a wait that never ends, a kernel call that is not
// emulated.  A shim fatal records and logs the reason and then, by the fatal
// mode:
//   mode 0 (the value at start): ends the process (abort);
//   mode 1 (set by the module glue): poisons the volume, releases the internal
//     mutexes the failing thread holds, and unwinds to the outermost guarded
//     kvfs call of the thread, which answers EIO.  A thread outside every
//     guarded call (an I/O worker, the write gatherer, a thread call) parks
//     for ever instead.
// Once poisoned, the process stays poisoned: every guarded call answers EIO at
// once and the volume is left dirty for the checker.
//
// Unwinding uses a private C++ exception thrown by kshim_fatal and caught only
// by the outermost guard (kshim_guard below).  So:
//   - nothing between a guard and a fatal may be noexcept (a fatal there would
//     terminate the process), and nothing may catch (...) without rethrowing;
//   - internal mutexes (the emulation's own process mutexes) are taken only
//     through kshim_mutex_lock/kshim_mutex_unlock, never RAII guards, so that
//     the fatal path can release exactly those the thread holds;
//   - the emulated kernel locks (lck_mtx, lck_rw) are not released: threads
//     waiting on them give up at their next wait slice because the volume is
//     poisoned (kvfs/kshim_wait.h).

#ifndef QM_KVFS_KSHIM_FATAL_H_
#define QM_KVFS_KSHIM_FATAL_H_

#include <cstdint>
#include <mutex>
#include <type_traits>
#include <utility>

// An internal mutex of the emulation.
typedef std::mutex kshim_mutex_t;

// Locks `m` and records it on the calling thread's held-mutex stack (32
// entries; beyond that it is only counted).
void kshim_mutex_lock(kshim_mutex_t* m);
// Removes `m` from the held-mutex stack (searching from the top) and unlocks
// it.  REQUIRES: the calling thread holds `m`.
void kshim_mutex_unlock(kshim_mutex_t* m);

// The fatal handler.  Never returns to its caller.
[[noreturn]] void kshim_fatal(const char* format, ...) __attribute__((format(printf, 1, 2)));
// A kernel panic: "panic: <message>" with the message cut to 200 bytes.
[[noreturn]] void panic(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The trap of a kernel call that is not emulated: "KSHIM_TODO: <name>".
[[noreturn]] void kshim_todo(const char* name);

// Fatal mode: 0 aborts the process on a fatal, nonzero poisons the volume.
// Returns 0.  No guard.
int kvfs_set_fatal_mode(int mode);

// 1 when the volume is poisoned, else 0.  No guard.
int kvfs_poisoned(void);
// How many times the poison was reset (kshim_fatal_test_reset): work armed
// before a reset belongs to the abandoned volume and never runs after it.
uint64_t kshim_poison_resets(void);
// The message of the fatal that poisoned the volume, "" when healthy.  The
// text is owned by the layer and stays valid for the life of the process.
const char* kvfs_fatal_reason(void);
// out[0] poisoned flag, out[1] fatals, out[2] jumps (fatals that returned to a
// guarded call), out[3] hangs (fatals on a thread outside every guarded call).
void kvfs_fatal_counters(uint64_t out[4]);

// Fault injection at device writes.  Kinds: 0 off, 1 fatal at the write,
// 2 hang the write until the volume is poisoned or the wait limit passed and
// then fatal, 3 hang the device I/O engine thread that carries the write,
// 4 pause the writing thread for ever (only writes made outside every guarded
// call count).  Countdown n fires at the (n+1)-th counted write.  Returns 0,
// or 22 for a kind above 4 (or below 0) or a negative countdown.  No guard.
int kvfs_k6_inject(int kind, int64_t countdown);
// Called by the device I/O path on the issuing thread before every device
// write.
void kshim_k6_write_check(void);
// Kind 3: answers true once, for the device write the I/O engine carries out
// next after the injector fired; the engine then pauses that thread for ever
// (kshim_park_forever).
bool kshim_k6_engine_hang_take(void);

// Parks the calling thread for ever (the thread never runs again).
[[noreturn]] void kshim_park_forever(void);

// Entry depth of the guarded kvfs calls on this thread.  enter() increases
// the depth and, when it was 0, records `point` as the thread's jump point and
// answers true (this is the outermost call).  inside() answers whether the
// depth is above 0.  leave() decreases a nonzero depth and forgets the jump
// point when it reaches 0.
bool kshim_entry_enter(void* point);
bool kshim_entry_inside(void);
void kshim_entry_leave(void);

// Runs body(ctx) as a guarded call: a poisoned volume answers `fail_value` at
// once; a shim fatal inside the outermost guarded call of the thread answers
// `fail_value`; nested guarded calls only count depth.
int kshim_guarded_call(int fail_value, int (*body)(void*), void* ctx);

// The entry guard of every exported kvfs call:
//   return kshim_guard(Q_EIO, [&] { return do_the_work(); });
template <class Body>
int kshim_guard(int fail_value, Body&& body) {
  using B = std::remove_reference_t<Body>;
  return kshim_guarded_call(
      fail_value, [](void* ctx) -> int { return (*static_cast<B*>(ctx))(); },
      const_cast<void*>(static_cast<const void*>(&body)));
}

#endif  // QM_KVFS_KSHIM_FATAL_H_
