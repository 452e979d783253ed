// Kernel thread calls: deferred and timed work run on the global concurrent
// dispatch queue of the configured quality-of-service class.
//
// Every enter raises the call's generation and submits a block carrying it; a
// block runs the function only when the call is still pending, its generation
// is still the newest and the volume is not poisoned.  So re-entering a
// pending call moves it to the newest submission (it runs once), and a cancel
// simply makes every queued block stale.  After poisoning no thread call runs.
// A shim fatal inside a thread call's function parks that worker thread.

#ifndef QM_KVFS_KPI_THREAD_CALL_H_
#define QM_KVFS_KPI_THREAD_CALL_H_

#include <cstdint>

typedef void* thread_call_param_t;
typedef void (*thread_call_func_t)(thread_call_param_t param0, thread_call_param_t param1);
typedef struct thread_call* thread_call_t;

// A new idle call (the second parameter is always null).
thread_call_t thread_call_allocate(thread_call_func_t function, thread_call_param_t parameter);
// Queues the call to run soon.  True when it was already pending.
bool thread_call_enter(thread_call_t call);
// Queues the call to run at `deadline` (absolute clock ticks, see
// kvfs/kpi/kern_misc.h); at once when it has passed.  True when it was
// already pending.
bool thread_call_enter_delayed(thread_call_t call, uint64_t deadline);
// Removes a pending run.  True when the call was pending.
bool thread_call_cancel(thread_call_t call);
// Like thread_call_cancel, then waits (bounded by the wait limit) until a
// running invocation has returned.
bool thread_call_cancel_wait(thread_call_t call);
// False (and nothing done) while the call is pending; otherwise true: the
// call is freed now, or when its running invocation returns.
bool thread_call_free(thread_call_t call);

// Quality-of-service class of the queues thread calls run on: 17 utility (the
// value at start), 21 default, 25 user-initiated, 33 user-interactive.
// 0, or 22 for any other value.  No guard.
int kvfs_set_tc_qos(int qos_class);

#endif  // QM_KVFS_KPI_THREAD_CALL_H_
