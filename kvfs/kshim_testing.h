// Hooks for tests of the emulation layer and of code above it.  Production
// code never calls these.

#ifndef QM_KVFS_KSHIM_TESTING_H_
#define QM_KVFS_KSHIM_TESTING_H_

#include <cstdint>

#include "platform/clock/clock.h"
#include "platform/dispatch/dispatch.h"

// Clears the poisoned flag, the fatal reason, the fatal counters and the K6
// injector, so that one test process can exercise several fatals.  Call only
// when no thread is inside the layer.
void kshim_fatal_test_reset(void);

// The message of the calling thread's last shim fatal ("" when none).
const char* kshim_test_last_fatal(void);

// The calling thread's held-mutex stack: recorded entries and overflow count.
void kshim_test_held_mutexes(int* recorded, int* overflow);

// Reclaims vnodes nobody uses, oldest first, until at most `keep` are left
// on the free list (the layer's own trim keeps 8,192): what a long run's
// trim would have recycled.  Answers how many were reclaimed.
uint64_t kshim_test_trim_free_vnodes(uint64_t keep);

// Installs the clock that waits, sleeps and time stamps use (nullptr: the
// system clock).  The clock must outlive every wait that uses it.
void kshim_set_clock(qm::clock::Clock* clock);

// Replaces the time base (ticks × numer / denom = nanoseconds; 1/1 at start).
// Answers 22 for a zero numerator or denominator.
int kshim_set_timebase(uint32_t numer, uint32_t denom);

// Makes thread calls run on `queue` instead of the global queue of their
// quality-of-service class (nullptr: back to the global queues).  The queue
// must outlive every call entered meanwhile.
void kshim_tc_set_queue(qm::dispatch::Queue* queue);
// Blocks submitted by thread calls since the process started.
uint64_t kshim_tc_submitted(void);

#endif  // QM_KVFS_KSHIM_TESTING_H_
