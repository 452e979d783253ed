// Thread calls on the global dispatch queues, checked by generation.
//
// A call entered while its function runs may run again on another worker
// before the first run ends: the call counts its runs, and a cancel that
// waits, or a free, waits for (or defers to) the last of them.
//
// A call's blocks may outlive a cancel: they carry the generation they were
// queued with and do nothing once it is stale.  The call also counts its
// queued blocks, so that freeing an idle call whose stale blocks are still
// queued (a cancelled delayed call, say) leaves the memory to the last of
// those blocks instead of letting them read freed memory.
//
// No call runs while the volume is poisoned, and a call armed before the
// poison is reset (test programs only) never runs after it: the poisoned
// volume could not be unmounted and is abandoned with its device, so its
// timers must not wake up under the next mount.

#include <atomic>
#include <new>

#include "kvfs/kpi/kern_misc.h"
#include "kvfs/kpi/thread_call.h"
#include "kvfs/kshim_fatal.h"
#include "kvfs/kshim_testing.h"
#include "kvfs/kshim_wait.h"
#include "platform/dispatch/dispatch.h"
#include "platform/errno/qerrno.h"

struct thread_call {
  kshim_mutex_t mu;
  kshim_cond done;  // broadcast when a run ends; guarded by mu
  thread_call_func_t function = nullptr;
  thread_call_param_t param0 = nullptr;
  thread_call_param_t param1 = nullptr;
  uint64_t generation = 0;     // guarded by mu
  uint64_t armed_resets = 0;   // kshim_poison_resets() when last armed; guarded by mu
  bool pending = false;        // guarded by mu
  bool immediate = false;      // the pending block runs at once; guarded by mu
  uint32_t running = 0;        // runs of the function not yet ended; guarded by mu
  bool free_after_run = false; // guarded by mu
  bool freed = false;          // freed by the caller; guarded by mu
  uint32_t queued = 0;         // blocks submitted and not yet run; guarded by mu
};

namespace {

std::atomic<int> g_tc_qos{17};
std::atomic<uint64_t> g_tc_submitted{0};
std::atomic<qm::dispatch::Queue*> g_test_queue{nullptr};

qm::dispatch::Queue& QueueForCalls() {
  qm::dispatch::Queue* q = g_test_queue.load();
  if (q != nullptr) return *q;
  return qm::dispatch::Global(static_cast<qm::dispatch::Qos>(g_tc_qos.load()));
}

void RunBlock(thread_call_t call, uint64_t generation) {
  kshim_mutex_lock(&call->mu);
  --call->queued;
  if (call->freed) {
    bool last = call->queued == 0;
    kshim_mutex_unlock(&call->mu);
    if (last) delete call;
    return;
  }
  if (call->pending && call->generation == generation && call->armed_resets != kshim_poison_resets()) {
    // Armed for a volume abandoned at a reset of the poison: cancelled.
    call->pending = false;
    kshim_mutex_unlock(&call->mu);
    return;
  }
  if (!call->pending || call->generation != generation || kvfs_poisoned() != 0) {
    kshim_mutex_unlock(&call->mu);
    return;
  }
  call->pending = false;
  ++call->running;
  thread_call_func_t function = call->function;
  thread_call_param_t p0 = call->param0;
  thread_call_param_t p1 = call->param1;
  kshim_mutex_unlock(&call->mu);

  function(p0, p1);

  kshim_mutex_lock(&call->mu);
  --call->running;
  kshim_cond_broadcast(&call->done);
  if (call->free_after_run && call->running == 0 && !call->pending) {
    call->freed = true;
    bool last = call->queued == 0;
    kshim_mutex_unlock(&call->mu);
    if (last) delete call;
    return;
  }
  kshim_mutex_unlock(&call->mu);
}

// Marks the call pending in a new generation; answers whether it was pending
// and the generation to submit.  A call asked to run at once while a run at
// once is already queued and has not started keeps that block: it runs after
// this caller's changes, as a new one would, and no other thread is woken for
// a block that would find itself stale (callers such as a journal asking for
// a commit after every change would otherwise wake one per change).
// Answers in *submit whether a block is to be submitted.
bool Arm(thread_call_t call, bool immediate, uint64_t* generation, bool* submit) {
  const uint64_t resets = kshim_poison_resets();
  kshim_mutex_lock(&call->mu);
  bool was_pending = call->pending;
  *submit = !(was_pending && immediate && call->immediate && call->armed_resets == resets);
  if (*submit) {
    call->pending = true;
    call->immediate = immediate;
    call->armed_resets = resets;
    *generation = ++call->generation;
    ++call->queued;
  }
  kshim_mutex_unlock(&call->mu);
  if (*submit) g_tc_submitted.fetch_add(1, std::memory_order_relaxed);
  return was_pending;
}

}  // namespace

thread_call_t thread_call_allocate(thread_call_func_t function, thread_call_param_t parameter) {
  auto* call = new (std::nothrow) thread_call;
  if (call == nullptr) kshim_fatal("thread_call_allocate: allocation failed");
  call->function = function;
  call->param0 = parameter;
  return call;
}

bool thread_call_enter(thread_call_t call) {
  uint64_t generation = 0;
  bool submit = false;
  bool was_pending = Arm(call, true, &generation, &submit);
  if (submit) QueueForCalls().Async([call, generation] { RunBlock(call, generation); });
  return was_pending;
}

bool thread_call_enter_delayed(thread_call_t call, uint64_t deadline) {
  uint64_t now = mach_absolute_time();
  uint64_t delay_ns = 0;
  if (deadline > now) kshim_abs_to_ns(deadline - now, &delay_ns);
  uint64_t generation = 0;
  bool submit = false;
  bool was_pending = Arm(call, delay_ns == 0, &generation, &submit);
  if (!submit) return was_pending;
  qm::dispatch::Queue& queue = QueueForCalls();
  if (delay_ns == 0) {
    queue.Async([call, generation] { RunBlock(call, generation); });
  } else {
    queue.AsyncAfterDelay(delay_ns, [call, generation] { RunBlock(call, generation); });
  }
  return was_pending;
}

bool thread_call_cancel(thread_call_t call) {
  kshim_mutex_lock(&call->mu);
  bool was_pending = call->pending;
  call->pending = false;
  ++call->generation;
  kshim_mutex_unlock(&call->mu);
  return was_pending;
}

bool thread_call_cancel_wait(thread_call_t call) {
  kshim_mutex_lock(&call->mu);
  bool was_pending = call->pending;
  call->pending = false;
  ++call->generation;
  uint64_t start = kshim_now_ns();
  while (call->running > 0) {
    kshim_wait_check(start, "thread_call_cancel_wait", call, nullptr);
    kshim_cond_wait_slice(&call->done, &call->mu);
  }
  kshim_mutex_unlock(&call->mu);
  return was_pending;
}

bool thread_call_free(thread_call_t call) {
  kshim_mutex_lock(&call->mu);
  if (call->pending) {
    kshim_mutex_unlock(&call->mu);
    return false;
  }
  if (call->running > 0) {
    call->free_after_run = true;
    kshim_mutex_unlock(&call->mu);
    return true;
  }
  call->freed = true;
  bool last = call->queued == 0;
  kshim_mutex_unlock(&call->mu);
  if (last) delete call;
  return true;
}

int kvfs_set_tc_qos(int qos_class) {
  if (qos_class != 17 && qos_class != 21 && qos_class != 25 && qos_class != 33) return Q_EINVAL;
  g_tc_qos.store(qos_class);
  return 0;
}

void kshim_tc_set_queue(qm::dispatch::Queue* queue) { g_test_queue.store(queue); }

uint64_t kshim_tc_submitted(void) { return g_tc_submitted.load(std::memory_order_relaxed); }
