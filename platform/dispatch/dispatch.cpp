// Dispatch queues over std::thread.
//
// A queue is a handle (QueueImpl) over shared state (QueueState).  Worker
// threads and the timer thread hold the state, never the handle, so dropping
// the last handle from inside one of the queue's own items is safe.
//
//   Async ---------------------------> ready (FIFO) --> workers (<= width)
//   AsyncAfter --> delayed (by deadline) --timer thread, on the queue's clock--^
//
// Workers are started on demand, up to the queue's width, and leave after a
// few seconds without work (real time: housekeeping, not behaviour).  The
// timer thread is started by the first AsyncAfter and waits on the queue's
// clock for the earliest deadline, so a ManualClock drives it.
//
// When the last handle goes: delayed items that have not come due are
// dropped (the queue's clock need not outlive the handle), items already
// submitted still run, and the handle's destructor waits for the threads to
// finish, unless it runs on one of them.  An item that must keep its queue
// alive until it runs (a watchdog) captures the queue's shared_ptr.

#include "platform/dispatch/dispatch.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace qm::dispatch {
namespace {

// How long an idle worker waits for work before it leaves.
constexpr auto kIdleWorkerLifetime = std::chrono::seconds(5);

// Width of the process-wide queues: generous, because their items block
// (device reads, checks, formats) and the platform's global queues add
// threads when theirs block.  Asked of the system once: each question is a
// read of a sysfs file, and the first use of the global queues makes five.
size_t GlobalWidth() {
  static const size_t width = std::max<size_t>(64, std::thread::hardware_concurrency());
  return width;
}

uint64_t SaturatingAdd(uint64_t a, uint64_t b) {
  uint64_t r;
  if (__builtin_add_overflow(a, b, &r) || r == clock::kForever) return clock::kForever - 1;
  return r;
}

struct QueueState;
thread_local QueueState* tls_queue = nullptr;  // the queue whose item this thread runs

[[noreturn]] void Fatal(const char* what, const std::string& label) {
  std::fprintf(stderr, "dispatch: %s (queue \"%s\")\n", what, label.c_str());
  std::abort();
}

// Runs an item.  An exception escaping it ends the process, as an uncaught
// error would on the platform: noexcept makes that std::terminate, with the
// exception's type and text on stderr.
void RunItem(Queue::Work& work) noexcept { work(); }

struct ReadyItem {
  uint64_t seq;
  Queue::Work work;
};

// An idle worker, on its own stack while it waits.  Idle workers form a
// stack: the one that went idle last is woken first, while its caches are
// warm, and the ones at the bottom stay idle long enough to leave.
struct IdleWorker {
  std::condition_variable cv;
  bool woken = false;  // guarded by the queue's mu
};

struct QueueState : std::enable_shared_from_this<QueueState> {
  QueueState(std::string l, Qos q, bool s, size_t w, clock::Clock* c)
      : label(std::move(l)), qos(q), serial(s), width(s || w == 0 ? 1 : w), clock(c) {}

  const std::string label;
  const Qos qos;
  const bool serial;
  const size_t width;
  clock::Clock* const clock;

  std::mutex mu;
  std::condition_variable done_cv;   // Drain, and threads leaving
  std::condition_variable timer_cv;  // the timer thread
  std::deque<ReadyItem> ready;                        // guarded by mu
  std::multiset<uint64_t> running;                    // guarded by mu; seqs of running items
  uint64_t next_seq = 1;                              // guarded by mu
  size_t threads = 0;                                 // guarded by mu; live workers
  std::vector<IdleWorker*> idle;                      // guarded by mu; last idle on top
  std::multimap<uint64_t, Queue::Work> delayed;       // guarded by mu; FIFO for equal deadlines
  bool timer_alive = false;                           // guarded by mu
  uint64_t timer_generation = 0;                      // guarded by mu
  bool closed = false;                                // guarded by mu

  // Queues `work`, and wakes an idle worker or starts one when the workers
  // that are awake cannot take it.
  // REQUIRES: mu held.
  void PushReady(Queue::Work work) {
    ready.push_back(ReadyItem{next_seq++, std::move(work)});
    if (!idle.empty()) {
      IdleWorker* w = idle.back();
      idle.pop_back();
      w->woken = true;
      w->cv.notify_one();  // under mu: the worker's record lives on its stack
      return;
    }
    // Workers that are neither idle nor running an item look at `ready`
    // before they sleep; start one more only when they cannot take it all.
    if (threads - running.size() < ready.size() && threads < width) {
      ++threads;
      try {
        std::thread(&QueueState::WorkerMain, shared_from_this()).detach();
      } catch (const std::system_error&) {
        // Out of threads: the workers there are will get to it.
        if (--threads == 0) Fatal("cannot start a worker thread", label);
      }
    }
  }

  // REQUIRES: mu held.
  void WakeAllIdle() {
    for (IdleWorker* w : idle) {
      w->woken = true;
      w->cv.notify_one();
    }
    idle.clear();
  }

  // REQUIRES: mu held.
  void EnsureTimer() {
    if (timer_alive) return;
    timer_alive = true;
    try {
      std::thread(&QueueState::TimerMain, shared_from_this()).detach();
    } catch (const std::system_error&) {
      Fatal("cannot start the timer thread", label);
    }
  }

  void NameThread(const char* suffix) {
    std::string name = label.substr(0, 15 - std::min<size_t>(15, std::strlen(suffix))) + suffix;
    pthread_setname_np(pthread_self(), name.c_str());
  }

  static void WorkerMain(std::shared_ptr<QueueState> st) {
    st->NameThread("");
    tls_queue = st.get();
    std::unique_lock<std::mutex> lock(st->mu);
    for (;;) {
      if (!st->ready.empty()) {
        ReadyItem item = std::move(st->ready.front());
        st->ready.pop_front();
        auto running_it = st->running.insert(item.seq);
        lock.unlock();
        RunItem(item.work);
        // Captures die outside the lock: one of them may be the last handle
        // of this very queue.
        item.work = nullptr;
        lock.lock();
        st->running.erase(running_it);
        st->done_cv.notify_all();
        continue;
      }
      if (st->closed) break;
      IdleWorker me;
      st->idle.push_back(&me);
      if (!me.cv.wait_for(lock, kIdleWorkerLifetime, [&] { return me.woken; })) {
        // Idle too long, and nobody picked this worker meanwhile.
        st->idle.erase(std::find(st->idle.begin(), st->idle.end(), &me));
        break;
      }
    }
    --st->threads;
    tls_queue = nullptr;
    st->done_cv.notify_all();
  }

  static void TimerMain(std::shared_ptr<QueueState> st) {
    st->NameThread(".t");
    std::unique_lock<std::mutex> lock(st->mu);
    while (!st->closed) {
      if (st->delayed.empty()) {
        st->timer_cv.wait(lock, [&] { return st->closed || !st->delayed.empty(); });
        continue;
      }
      const uint64_t generation = st->timer_generation;
      const uint64_t earliest = st->delayed.begin()->first;
      st->clock->WaitUntil(lock, st->timer_cv, earliest, [&] {
        return st->closed || st->timer_generation != generation;
      });
      if (st->closed) break;
      const uint64_t now = st->clock->UptimeNanos();
      while (!st->delayed.empty() && st->delayed.begin()->first <= now) {
        auto node = st->delayed.extract(st->delayed.begin());
        st->PushReady(std::move(node.mapped()));
      }
    }
    st->timer_alive = false;
    st->done_cv.notify_all();
  }
};

class QueueImpl final : public Queue {
 public:
  QueueImpl(std::string label, Qos qos, bool serial, size_t width, clock::Clock* clock)
      : st_(std::make_shared<QueueState>(std::move(label), qos, serial, width, clock)) {}

  ~QueueImpl() override {
    std::multimap<uint64_t, Work> dropped;
    {
      std::unique_lock<std::mutex> lock(st_->mu);
      st_->closed = true;
      dropped.swap(st_->delayed);
      st_->WakeAllIdle();
      st_->timer_cv.notify_all();
      if (tls_queue != st_.get()) {
        // Items already submitted run to the end; then the threads leave and
        // nothing touches the clock any more.
        st_->done_cv.wait(lock, [&] { return st_->threads == 0 && !st_->timer_alive; });
      }
    }
    // `dropped` dies here, outside the lock.
  }

  const std::string& Label() const override { return st_->label; }
  Qos QualityOfService() const override { return st_->qos; }
  clock::Clock& ClockSource() const override { return *st_->clock; }

  void Async(Work work) override {
    if (!work) return;
    std::lock_guard<std::mutex> g(st_->mu);
    st_->PushReady(std::move(work));
  }

  void Sync(Work work) override {
    if (!work) return;
    if (tls_queue == st_.get()) {
      if (st_->serial) Fatal("Sync called from an item of the same serial queue", st_->label);
      // On its own concurrent queue the caller already holds one slot of
      // the width: run inline rather than wait for another.
      RunItem(work);
      return;
    }
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    Async([&] {
      RunItem(work);
      std::lock_guard<std::mutex> g(mu);
      done = true;
      cv.notify_one();  // under the lock: the caller may free cv once it sees done
    });
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return done; });
  }

  void AsyncAfter(uint64_t deadline, Work work) override {
    if (!work) return;
    if (deadline <= st_->clock->UptimeNanos()) {
      Async(std::move(work));
      return;
    }
    std::lock_guard<std::mutex> g(st_->mu);
    const bool earliest = st_->delayed.empty() || deadline < st_->delayed.begin()->first;
    st_->delayed.emplace(deadline, std::move(work));
    st_->EnsureTimer();
    if (earliest) {
      ++st_->timer_generation;
      st_->timer_cv.notify_all();
    }
  }

  void Drain() override {
    std::unique_lock<std::mutex> lock(st_->mu);
    if (tls_queue == st_.get()) Fatal("Drain called from an item of the same queue", st_->label);
    const uint64_t last = st_->next_seq - 1;
    st_->done_cv.wait(lock, [&] {
      bool ready_done = st_->ready.empty() || st_->ready.front().seq > last;
      bool running_done = st_->running.empty() || *st_->running.begin() > last;
      return ready_done && running_done;
    });
  }

 private:
  const std::shared_ptr<QueueState> st_;
};

int QosIndex(Qos qos) {
  switch (qos) {
    case Qos::kBackground:
      return 0;
    case Qos::kUtility:
      return 1;
    case Qos::kDefault:
      return 2;
    case Qos::kUserInitiated:
      return 3;
    case Qos::kUserInteractive:
      return 4;
  }
  return 2;  // a value outside the classes: the default class
}

// The pool that ConcurrentPerform's helpers run on.
Queue& PerformPool() {
  static Queue* pool =
      new QueueImpl("qm.dispatch.perform", Qos::kDefault, false, GlobalWidth(),
                    &clock::SystemClock());
  return *pool;
}

}  // namespace

std::shared_ptr<Queue> Queue::Serial(std::string label, Qos qos, clock::Clock* clock) {
  return std::make_shared<QueueImpl>(std::move(label), qos, true, 1, clock);
}

std::shared_ptr<Queue> Queue::Concurrent(std::string label, Qos qos, size_t width,
                                         clock::Clock* clock) {
  if (width == 0) width = std::max(1u, std::thread::hardware_concurrency());
  return std::make_shared<QueueImpl>(std::move(label), qos, false, width, clock);
}

void Queue::AsyncAfterDelay(uint64_t delay_nanos, Work work) {
  // A delay of kForever never comes due; any other saturates just below.
  uint64_t deadline = delay_nanos == clock::kForever
                          ? clock::kForever
                          : SaturatingAdd(ClockSource().UptimeNanos(), delay_nanos);
  AsyncAfter(deadline, std::move(work));
}

Queue& Global(Qos qos) {
  static const char* const kLabels[] = {"qm.global.background", "qm.global.utility",
                                        "qm.global.default", "qm.global.user-initiated",
                                        "qm.global.user-interactive"};
  static const Qos kClasses[] = {Qos::kBackground, Qos::kUtility, Qos::kDefault,
                                 Qos::kUserInitiated, Qos::kUserInteractive};
  // Never destroyed: work may still be queued while the process exits.
  static Queue* const* const queues = [] {
    static Queue* q[5];
    for (int i = 0; i < 5; ++i) {
      q[i] = new QueueImpl(kLabels[i], kClasses[i], false, GlobalWidth(), &clock::SystemClock());
    }
    return q;
  }();
  return *queues[QosIndex(qos)];
}

std::string CurrentQueueLabel() { return tls_queue != nullptr ? tls_queue->label : std::string(); }

Semaphore::Semaphore(long value, clock::Clock* clock) : clock_(clock), value_(value) {}

void Semaphore::Signal() {
  std::lock_guard<std::mutex> g(mu_);
  ++value_;
  cv_.notify_one();
}

bool Semaphore::Wait(uint64_t deadline) {
  std::unique_lock<std::mutex> lock(mu_);
  if (!clock_->WaitUntil(lock, cv_, deadline, [this] { return value_ > 0; })) return false;
  --value_;
  return true;
}

bool Semaphore::WaitFor(uint64_t timeout_nanos) {
  if (timeout_nanos == clock::kForever) return Wait(clock::kForever);
  return Wait(SaturatingAdd(clock_->UptimeNanos(), timeout_nanos));
}

namespace {

// Shared by the caller and the helpers of one ConcurrentPerform.  A helper
// that starts after all indices are taken touches nothing but this record,
// so the caller may return (and `fn` die) while late helpers are queued.
struct PerformState {
  const std::function<void(size_t)>* fn;
  size_t iterations;
  std::atomic<size_t> next{0};
  std::mutex mu;
  std::condition_variable cv;
  size_t done = 0;  // guarded by mu
};

void PerformLoop(PerformState& ps) noexcept {
  for (;;) {
    size_t i = ps.next.fetch_add(1, std::memory_order_relaxed);
    if (i >= ps.iterations) return;
    (*ps.fn)(i);
    std::lock_guard<std::mutex> g(ps.mu);
    if (++ps.done == ps.iterations) ps.cv.notify_all();
  }
}

}  // namespace

void ConcurrentPerform(size_t iterations, const std::function<void(size_t)>& fn) {
  if (iterations == 0) return;
  if (iterations == 1) {
    auto once = [&]() noexcept { fn(0); };
    once();
    return;
  }
  // At least 16 at once, even on a machine with fewer processors: callers
  // use this for blocking device reads that must overlap.  The calling
  // thread takes part, so the work gets done even when the pool is busy.
  const size_t parallel =
      std::min(iterations, std::max<size_t>(16, std::thread::hardware_concurrency()));
  auto ps = std::make_shared<PerformState>();
  ps->fn = &fn;
  ps->iterations = iterations;
  for (size_t h = 1; h < parallel; ++h) {
    PerformPool().Async([ps] { PerformLoop(*ps); });
  }
  PerformLoop(*ps);
  std::unique_lock<std::mutex> lock(ps->mu);
  ps->cv.wait(lock, [&] { return ps->done == ps->iterations; });
}

}  // namespace qm::dispatch
