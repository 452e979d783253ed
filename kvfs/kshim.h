// The kernel programming interfaces that the emulation layer provides, in one
// include: kernel locks, sleep and wakeup, thread calls, clocks, atomics,
// memory, SHA-1, the kernel printf, fatal errors and bounded waits.

#ifndef QM_KVFS_KSHIM_H_
#define QM_KVFS_KSHIM_H_

#include "kvfs/kpi/kern_misc.h"
#include "kvfs/kpi/locks.h"
#include "kvfs/kpi/thread_call.h"
#include "kvfs/kshim_fatal.h"
#include "kvfs/kshim_log.h"
#include "kvfs/kshim_wait.h"

#endif  // QM_KVFS_KSHIM_H_
