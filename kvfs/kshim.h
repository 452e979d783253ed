// The kernel programming interfaces that the emulation layer provides, in one
// include for the code written against them (the driver, the on-disk
// structure code): kernel locks, sleep and wakeup, thread calls, clocks,
// atomics, memory, SHA-1, I/O vectors, name conversion, sysctl nodes, VFS
// registration, mounts and vnodes, buffers, the page cache and cluster I/O,
// disk ioctls, the kernel printf, fatal errors and bounded waits.

#ifndef QM_KVFS_KSHIM_H_
#define QM_KVFS_KSHIM_H_

#include "kvfs/kpi/buf.h"
#include "kvfs/kpi/disk.h"
#include "kvfs/kpi/kern_misc.h"
#include "kvfs/kpi/locks.h"
#include "kvfs/kpi/sysctl.h"
#include "kvfs/kpi/thread_call.h"
#include "kvfs/kpi/ubc.h"
#include "kvfs/kpi/uio.h"
#include "kvfs/kpi/utfconv.h"
#include "kvfs/kpi/vfs.h"
#include "kvfs/kpi/vfs_attr.h"
#include "kvfs/kpi/vnode.h"
#include "kvfs/kpi/vnode_if.h"
#include "kvfs/kshim_fatal.h"
#include "kvfs/kshim_log.h"
#include "kvfs/kshim_wait.h"

#endif  // QM_KVFS_KSHIM_H_
