// Kernel locks, sleep and wakeup: mutexes and reader-writer locks with owner
// checks, spin locks, lock groups, msleep/wakeup, and the thread identity.
//
// Lock discipline errors (a recursive lock, an unlock by a thread that does
// not own the lock, freeing a held lock, ...) are not deadlocks or silent
// corruption here but shim fatals through panic() (kvfs/kshim_fatal.h).  Every
// blocking wait is bounded by the wait limit and gives up when the volume is
// poisoned (kvfs/kshim_wait.h).  The emulated locks are not recursive and are
// not released by a fatal; only the waits behind them are bounded.

#ifndef QM_KVFS_KPI_LOCKS_H_
#define QM_KVFS_KPI_LOCKS_H_

#include <atomic>
#include <cstdint>
#include <ctime>

// The calling thread's identity: unique among live threads, never null.
typedef struct kshim_thread* thread_t;
thread_t current_thread(void);

// Lock groups and attributes are kept for the callers only; the locks ignore
// them.
typedef struct lck_grp {
  char name[64];
} lck_grp_t;
typedef struct lck_attr {
  uint32_t zero;
} lck_attr_t;
typedef lck_attr_t lck_grp_attr_t;

// A named lock group (the name is cut to 63 characters), or null when memory
// is short.
lck_grp_t* lck_grp_alloc_init(const char* name, lck_grp_attr_t* attributes);
void lck_grp_free(lck_grp_t* group);
// A 4-byte zero record for lock and lock-group attributes, or null.
lck_attr_t* kshim_lck_attr_alloc(void);
lck_grp_attr_t* lck_grp_attr_alloc_init(void);
lck_attr_t* lck_attr_alloc_init(void);
void lck_grp_attr_free(lck_grp_attr_t* attributes);
void lck_attr_free(lck_attr_t* attributes);

// Mutex.  state: 0 free, 1 held, 2 held and possibly waited for; owner_pc:
// the code that took it (named when a wait for it gives up).
typedef struct lck_mtx {
  std::atomic<int32_t> state;
  std::atomic<thread_t> owner;
  std::atomic<const void*> owner_pc;
} lck_mtx_t;

lck_mtx_t* lck_mtx_alloc_init(lck_grp_t* group, lck_attr_t* attributes);
// Frees a free mutex; null does nothing; a held one is fatal.
void lck_mtx_free(lck_mtx_t* mutex, lck_grp_t* group);
void lck_mtx_lock(lck_mtx_t* mutex);
void lck_mtx_unlock(lck_mtx_t* mutex);
// Takes the mutex only when that needs no wait: whether it was taken.
bool lck_mtx_try_lock(lck_mtx_t* mutex);
// Whether the calling thread owns the mutex.
bool kshim_mtx_owned(lck_mtx_t* mutex);
// A mutex kept inside a structure of the caller: set up in place (free),
// and checked before its memory goes (a held one is fatal).  The same pairs
// exist for the reader-writer and spin locks below.
void lck_mtx_init(lck_mtx_t* mutex, lck_grp_t* group, lck_attr_t* attributes);
void lck_mtx_destroy(lck_mtx_t* mutex, lck_grp_t* group);

// Reader-writer lock.  Readers yield to waiting writers and to a pending
// upgrade.  The fields change only under the lock's stripe mutex.
typedef struct lck_rw {
  uint32_t shared_count;
  int32_t waiting_writers;
  uint8_t exclusive;
  uint8_t upgrading;
  thread_t owner;
} lck_rw_t;

enum : int { LCK_RW_TYPE_SHARED = 1, LCK_RW_TYPE_EXCLUSIVE = 2 };

lck_rw_t* lck_rw_alloc_init(lck_grp_t* group, lck_attr_t* attributes);
// Frees an unheld lock; null does nothing; a held one is fatal.
void lck_rw_free(lck_rw_t* lock, lck_grp_t* group);
void lck_rw_init(lck_rw_t* lock, lck_grp_t* group, lck_attr_t* attributes);
void lck_rw_destroy(lck_rw_t* lock, lck_grp_t* group);
void lck_rw_lock_shared(lck_rw_t* lock);
void lck_rw_lock_exclusive(lck_rw_t* lock);
void lck_rw_unlock_shared(lck_rw_t* lock);
void lck_rw_unlock_exclusive(lck_rw_t* lock);
// Downgrades an exclusive hold to a shared one without letting go.
void lck_rw_lock_exclusive_to_shared(lck_rw_t* lock);
// Upgrades a shared hold.  False when another upgrade is pending: the shared
// hold is then dropped and the caller holds nothing.
bool lck_rw_lock_shared_to_exclusive(lck_rw_t* lock);
// Takes the lock (type LCK_RW_TYPE_SHARED or LCK_RW_TYPE_EXCLUSIVE) only when
// that needs no wait.
bool lck_rw_try_lock(lck_rw_t* lock, int type);
// Whether the calling thread holds the lock exclusively (read under the
// stripe mutex, so other threads may take and release it meanwhile).
bool kshim_rw_owned_exclusive(lck_rw_t* lock);
// Whether the calling thread holds the lock shared, as its table of holds
// says (kshim_lock_owners.h): false for a hold nested too deep to be noted
// there.  A thread that holds a lock shared must not take it shared again
// where a writer may wait for it meanwhile: readers yield to waiting writers,
// so the second take would wait for the writer, who waits for the first.
bool kshim_rw_held_shared(lck_rw_t* lock);

// Spin lock: the platform's unfair lock.  No owner checks and no wait limit;
// for short critical sections only.
typedef struct lck_spin {
  std::atomic<uint32_t> word;
} lck_spin_t;

lck_spin_t* lck_spin_alloc_init(lck_grp_t* group, lck_attr_t* attributes);
void lck_spin_free(lck_spin_t* lock, lck_grp_t* group);
void lck_spin_init(lck_spin_t* lock, lck_grp_t* group, lck_attr_t* attributes);
void lck_spin_destroy(lck_spin_t* lock, lck_grp_t* group);
void lck_spin_lock(lck_spin_t* lock);
void lck_spin_unlock(lck_spin_t* lock);

// Sleep and wakeup.
enum : int {
  PCATCH = 0x100,  // msleep: a signal ends the sleep (EINTR)
  PDROP = 0x400,   // msleep: return without taking the mutex back
};

// Sleeps on `channel` until wakeup(channel).  `mutex` (optional) is released
// while asleep and taken again before returning unless `priority` has PDROP.
// With a `timeout` (relative) answers 35 (EWOULDBLOCK) once it has passed; a
// sleep with a time-out is never cut by the wait limit.  With PCATCH a
// signal pending for the thread answers 4 (EINTR), at the start or within a
// slice of the sleep (a sleep is not woken for it).  0 when woken.
int msleep(void* channel, lck_mtx_t* mutex, int priority, const char* wait_message,
           struct timespec* timeout);
// Wakes every thread sleeping on `channel`.
void wakeup(void* channel);

// Signals of the emulated process.  A host whose caller was interrupted
// marks the thread that carries the call; its interruptible sleeps (PCATCH)
// then end with EINTR until the thread clears the mark.  `thread` must be
// alive.
void kshim_thread_signal(thread_t thread);
// Whether a signal is pending for the calling thread.
int kshim_issignal(void);
void kshim_signal_clear(void);

// Sleeps `milliseconds` on the layer's clock.
void IOSleep(unsigned int milliseconds);
// Yields the processor; 0.
int kshim_yield(void);

#endif  // QM_KVFS_KPI_LOCKS_H_
