// Who holds the emulated kernel locks and who waits for what, for the message
// of a wait that gives up at the wait limit.
//
// Every thread that takes a lck_rw notes it in a small table of its own: the
// lock, how it is held and the address of the code that took it (the caller
// of the lock call); a lck_mtx keeps its owner and that address itself.  A thread that waits for a lock or a sleep channel
// notes that too while it waits.  When a wait gives up at the limit, the
// give-up message names the holders of the lock it waited for, each with what
// that holder waits for itself (kshim_lock_holders), and the kernel log gets
// one line for every thread that holds or waits for something
// (kshim_lock_log_threads): a cycle, or a holder that is merely slow, can be
// read from those lines.
//
// Cost: a few stores into the thread's table per reader-writer lock and
// unlock, one store per mutex lock; the clock is never read.  Tables hold 24 locks (deeper nesting is only counted).  A
// shared hold released by another thread than the one that took it is cleared
// from its taker's table (a walk over the threads, under the list mutex).
// Code addresses print as symbol+offset when the symbol is exported, else as
// object+offset (for addr2line -e object).
//
// Lock order: a lock's stripe mutex (kshim_locks.cpp) before the thread-list
// mutex of this file, which is held across nothing but the kernel log and
// tries of stripe mutexes (a waited-for lock's counts).

#ifndef QM_KVFS_KSHIM_LOCK_OWNERS_H_
#define QM_KVFS_KSHIM_LOCK_OWNERS_H_

#include <cstddef>

#include "kvfs/kpi/locks.h"

// How a lock is held.
enum : int { KSHIM_HOLD_SHARED = 2, KSHIM_HOLD_EXCLUSIVE = 3 };

// Lists the calling thread (once; then a test of a thread-local flag), so
// that a mutex it holds can name it.
void kshim_thread_list(void);

// The calling thread took the reader-writer lock `lock` (`how`:
// KSHIM_HOLD_*) at code address `pc`.  Mutexes are not in the tables: a
// mutex keeps its owner and the code that took it itself.
void kshim_hold_note(const void* lock, int how, const void* pc);
// The calling thread let go of `lock` (a shared hold: perhaps one another
// thread took).
void kshim_hold_drop(const void* lock, int how);
// The calling thread's hold of `lock` changed to `how` (a downgrade or an
// upgrade).
void kshim_hold_change(const void* lock, int how);

// The calling thread waits for `object` (`what`: "lck_rw shared", "msleep",
// ...) from code address `pc`; `what` must outlive the wait.  A null `what`
// ends the wait.
void kshim_wait_note(const char* what, const void* object, const void* pc);

// Writes into `buf` (at most `size` bytes with the terminator) who holds
// `lock`: "held exclusive by thread 1234 from <pc>, which waits for lck_mtx
// 0x... from <pc>", up to two holders, then the number of further holders and
// the threads waiting for it; "holder unknown" when no table has it.  The
// length written.
size_t kshim_lock_holders(const void* lock, char* buf, size_t size);

// The same for the mutex `m`, from its owner and owner_pc: "held by thread
// 1234 from <pc>[, which waits for ...]", or "free" when it was let go
// meanwhile.
size_t kshim_mutex_holder(const lck_mtx_t* m, char* buf, size_t size);

// Logs, for every thread that holds or waits for something, what it waits for
// and what it holds ("kshim locks: thread 1234 ...").
void kshim_lock_log_threads(void);

// Appends to `buf` (`*used` of `size` bytes taken) the counts of the
// reader-writer lock `lock` as "(2 shared, 1 writers waiting) ", read under
// its stripe mutex when that is free at once, else nothing
// (kshim_locks.cpp).
void kshim_rw_counts_append(const void* lock, char* buf, size_t size, size_t* used);

// The Linux thread id the tables name the calling thread by.
long kshim_thread_number(void);

#endif  // QM_KVFS_KSHIM_LOCK_OWNERS_H_
