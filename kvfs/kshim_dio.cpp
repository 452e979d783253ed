// The device I/O engine, aligned device I/O with read-modify-write, the
// device trace, the device strategy with its ioctls, and the asynchronous
// write gatherer.
//
// Spins measure real time (a test clock that stands still must not make a
// spin endless); the bounded waits (a queued request, the wait for gathered
// writes) run on the layer's clock and obey the wait limit.

#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <new>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "kvfs/kpi/buf.h"
#include "kvfs/kpi/disk.h"
#include "kvfs/kpi/vnode.h"
#include "kvfs/kpi/vnode_if.h"
#include "kvfs/kshim_dio.h"
#include "kvfs/kshim_fatal.h"
#include "kvfs/kshim_lock_owners.h"
#include "kvfs/kshim_objects.h"
#include "kvfs/kshim_wait.h"
#include "platform/errno/qerrno.h"

namespace {

constexpr int kMaxWorkers = 64;
constexpr int kUserInitiated = 25;
constexpr uint64_t kMaxBatch = 1024 * 1024;
constexpr uint32_t kSlowSeconds = 5;

uint64_t SteadyNs() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

// The clock that spins measure (steady real time; tests may replace it).
std::atomic<uint64_t (*)()> g_spin_clock{SteadyNs};

uint64_t SpinNow() { return g_spin_clock.load(std::memory_order_relaxed)(); }

// Spinning pays only while the spinning thread keeps its processor: a thread
// that yields on a processor another thread is waiting for gets it back only
// after that thread's scheduler slice (milliseconds), whereas a sleeping
// thread runs as soon as it is woken.  So when a spin finds that it was off
// its processor for longer than kLostProcessorNs, the engine's waits skip
// their spins for a pause and sleep at once; then they try spinning again.
// The pause starts at kMinPauseNs and doubles, up to kMaxPauseNs, each time
// a spin loses its processor again within kPersistNs after the pause ended
// (the machine stays busier than its processors); a loss after a calm
// spell starts again at the shortest pause.
constexpr uint64_t kLostProcessorNs = 500000;
constexpr uint64_t kMinPauseNs = 1000000;
constexpr uint64_t kMaxPauseNs = 64000000;
constexpr uint64_t kPersistNs = 20000000;
std::atomic<uint64_t> g_no_spin_until{0};
std::atomic<uint64_t> g_pause_ns{0};

void LostProcessor(uint64_t now) {
  uint64_t until = g_no_spin_until.load(std::memory_order_relaxed);
  uint64_t pause = g_pause_ns.load(std::memory_order_relaxed);
  if (pause != 0 && now < until + kPersistNs) {
    pause = std::min(pause * 2, kMaxPauseNs);
  } else {
    pause = kMinPauseNs;
  }
  g_pause_ns.store(pause, std::memory_order_relaxed);
  g_no_spin_until.store(now + pause, std::memory_order_relaxed);
}

// A spin looks at its condition between processor pause hints, so that it
// sees the other side's answer within a few tens of nanoseconds, and yields
// the processor to the scheduler once every kYieldEveryNs.  Yielding at every
// look would make each look as slow as a system call (1 to 2 µs where page
// tables are switched at every kernel entry) on both sides of a hand-off.
// But when the thread the spin waits for last ran on this very processor
// (a machine with more runnable threads than processors puts a caller and
// its worker on one), that thread can only answer once this one steps
// aside: then the spin yields at every look, so that the two take turns.
constexpr uint64_t kYieldEveryNs = 20000;

// The processor each side of the engine last ran on, -1 when unknown: a
// hint for spins, written without the engine mutex, only when it changed.
alignas(64) std::atomic<int> g_caller_cpu{-1};
alignas(64) std::atomic<int> g_worker_cpu{-1};

int NoteCpu(std::atomic<int>* where) {
  int cpu = sched_getcpu();
  if (where->load(std::memory_order_relaxed) != cpu) where->store(cpu, std::memory_order_relaxed);
  return cpu;
}

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  __asm__ __volatile__("yield" ::: "memory");
#endif
}

// Whether a side's spins pay, learned from how its last spins ended.  A spin
// that ran out costs its whole length in processor time; one that saw its
// answer saves a sleep and a wake-up, worth far less.  So a side keeps
// spinning only while most of its spins pay: a spin that paid adds one to
// its score (up to kScoreMax), one that ran out takes kMissCost, and at 0 the
// side sleeps at once, but spins again once every kProbeEvery waits to see
// whether spinning pays again.  The spin is also no longer than the answers
// of the last spins that paid needed: kLengthFactor times their moving
// average, at least kMinSpinNs.
constexpr int kScoreMax = 16;
constexpr int kMissCost = 4;
constexpr uint32_t kProbeEvery = 16;
constexpr uint64_t kLengthFactor = 4;
constexpr uint64_t kMinSpinNs = 20000;

class SpinLearner {
 public:
  // How long to spin for this wait, at most `limit` ns; kSkip: sleep at once.
  static constexpr uint64_t kSkip = UINT64_MAX;
  uint64_t Length(uint64_t limit) {
    if (score_.load(std::memory_order_relaxed) <= 0) {
      if (skipped_.fetch_add(1, std::memory_order_relaxed) + 1 < kProbeEvery) return kSkip;
      skipped_.store(0, std::memory_order_relaxed);
      return limit;  // a probe: the whole length
    }
    uint64_t typical = typical_ns_.load(std::memory_order_relaxed);
    if (typical == 0) return limit;
    return std::min(limit, std::max(kMinSpinNs, typical * kLengthFactor));
  }
  // A spin of this side saw its answer after `ns`.
  void Paid(uint64_t ns) {
    int s = score_.load(std::memory_order_relaxed);
    score_.store(std::min(std::max(s, 0) + 1, kScoreMax), std::memory_order_relaxed);
    uint64_t t = typical_ns_.load(std::memory_order_relaxed);
    typical_ns_.store(t == 0 ? std::max<uint64_t>(ns, 1) : std::max<uint64_t>((t * 7 + ns) / 8, 1),
                      std::memory_order_relaxed);
  }
  // A spin of this side ran out.
  void Missed() {
    int s = score_.load(std::memory_order_relaxed);
    score_.store(std::max(s - kMissCost, 0), std::memory_order_relaxed);
  }
  void Reset() {
    score_.store(kScoreMax);
    skipped_.store(0);
    typical_ns_.store(0);
  }

 private:
  std::atomic<int> score_{kScoreMax};
  std::atomic<uint32_t> skipped_{0};
  std::atomic<uint64_t> typical_ns_{0};
};

// Callers waiting for their answer; idle workers waiting for work.
alignas(64) SpinLearner g_caller_learner;
alignas(64) SpinLearner g_worker_learner;

// Spins until `done()` or `nanos` of real time have passed, or at once when
// spinning is paused; answers done().  `mine` records the processor this
// side runs on, `other` is where the side it waits for last ran.  `learner`
// hears how a spin that ran ended (a paused or lost spin teaches nothing).
template <class Pred>
bool SpinUntil(uint64_t nanos, std::atomic<int>* mine, const std::atomic<int>* other,
               SpinLearner* learner, Pred done) {
  uint64_t start = SpinNow();
  if (start < g_no_spin_until.load(std::memory_order_relaxed)) return done();
  nanos = learner->Length(nanos);
  if (nanos == SpinLearner::kSkip) return done();
  uint64_t last = start;
  uint64_t yielded = start;
  for (;;) {
    bool finished = done();
    uint64_t now = SpinNow();
    if (now - last > kLostProcessorNs) {
      LostProcessor(now);
      return finished || done();
    }
    if (finished) {
      learner->Paid(now - start);
      return true;
    }
    if (now - start >= nanos) {
      if (nanos != 0) learner->Missed();
      return false;
    }
    last = now;
    int cpu = NoteCpu(mine);
    bool beside = cpu >= 0 && cpu == other->load(std::memory_order_relaxed);
    if (beside || now - yielded >= kYieldEveryNs) {
      std::this_thread::yield();
      yielded = now;
    } else {
      CpuRelax();
    }
  }
}

// The quality-of-service class a thread runs at, as the engine records it.
// Linux has no such classes: callers count as 0 (unspecified) and the
// engine's own threads as user-initiated.
thread_local int t_qos = 0;

// ---- Engine -------------------------------------------------------------

struct Request {
  Request* next;
  const kvfs_host* host;
  int kind;
  uint64_t offset;
  void* buffer;
  uint64_t length;
  int result;
  std::atomic<uint8_t> done;
  uint8_t abandoned;
  uint8_t queued;
  kshim_cond cond;  // guarded by g_emu
};

KshimGlobal<kshim_mutex_t> g_emu;
KshimGlobal<std::condition_variable> g_work;   // idle workers; g_emu
Request* g_queue_head;            // guarded by g_emu
Request** g_queue_tail = &g_queue_head;
std::atomic<uint64_t> g_pending{0};
int g_idle;                       // guarded by g_emu
std::atomic<int> g_spinning{0};   // workers spinning for work (mode 2); changed under g_emu
// Sleeping workers woken for requests in the spinning modes (for tests).
std::atomic<uint64_t> g_wakeups{0};
// When the worker spinning for work last looked for it (the spin clock).  A
// spinner looks every few tens of nanoseconds and yields every kYieldEveryNs;
// one whose last look is older than kSpinnerAwayNs lost its processor.
alignas(64) std::atomic<uint64_t> g_spinner_look{0};
constexpr uint64_t kSpinnerAwayNs = 2 * kYieldEveryNs + 10000;
int g_workers;                    // guarded by g_emu
std::atomic<int> g_mode{2};
std::atomic<uint64_t> g_spin_ns{300000};
std::atomic<int> g_passive{1};
std::atomic<uint64_t> g_requests{0}, g_slow{0}, g_timeouts{0}, g_spin_done{0}, g_direct{0};
// Reads answered from the host's memory (kvfs_host::read_cached).
std::atomic<uint64_t> g_from_memory{0};
std::atomic<int32_t> g_last_caller_qos{0}, g_last_worker_qos{0};
// Mode 2: this thread's reusable request, freed when the thread ends.  An
// abandoned request is handed to its worker and forgotten here first.
struct ReusableRequest {
  Request* r = nullptr;
  ~ReusableRequest() { delete r; }
};
thread_local ReusableRequest t_reusable;

int CallHost(const kvfs_host* h, int kind, uint64_t offset, void* buffer, uint64_t length) {
  switch (kind) {
    case KSHIM_DIO_READ:
      return h->read != nullptr ? h->read(h->ctx, offset, buffer, length) : Q_EIO;
    case KSHIM_DIO_WRITE:
      if (h->write == nullptr) return Q_EROFS;
      if (kshim_k6_engine_hang_take()) kshim_park_forever();
      return h->write(h->ctx, offset, buffer, length);
    case KSHIM_DIO_FLUSH:
      return h->flush != nullptr ? h->flush(h->ctx) : 0;
    case KSHIM_DIO_UNMAP:
      if (h->write == nullptr) return Q_EROFS;
      return h->unmap != nullptr ? h->unmap(h->ctx, offset, length) : Q_ENOTSUP;
    default:
      return Q_EINVAL;
  }
}

const char* KindName(int kind) {
  switch (kind) {
    case KSHIM_DIO_READ:
      return "read";
    case KSHIM_DIO_WRITE:
      return "write";
    case KSHIM_DIO_FLUSH:
      return "flush";
    default:
      return "unmap";
  }
}

void WorkerLoop();

// The top of one of the engine's own threads: a shim fatal on it parks it
// (it has no guarded call to return to); anything else thrown is turned into
// one, named by `what`.
void ThreadTop(void (*loop)(), const char* what) {
  try {
    loop();
  } catch (...) {
    kshim_fatal("%s", what);
  }
}

void WorkerLoop() {
  t_qos = kUserInitiated;
  int applied_passive = -1;
  int last_kind = -1;
  kshim_mutex_lock(g_emu.get());
  for (;;) {
    // Linux has no passive disk I/O tier; the setting is only remembered.
    int passive = g_passive.load();
    if (passive != applied_passive) applied_passive = passive;
    while (g_queue_head == nullptr) {
      // One worker at most spins for work: it takes the next request as
      // soon as a second one would, and one spinner keeps the callers from
      // waking a sleeper (see WakeFor), so a second spinner would only burn
      // a processor until its spin ran out, and teach the workers' spin rule
      // that spinning does not pay.
      if (g_mode.load() == 2 && last_kind != KSHIM_DIO_FLUSH && g_spinning.load() == 0) {
        g_spinning.fetch_add(1);
        g_spinner_look.store(SpinNow(), std::memory_order_relaxed);
        kshim_mutex_unlock(g_emu.get());
        SpinUntil(g_spin_ns.load(), &g_worker_cpu, &g_caller_cpu, &g_worker_learner, [] {
          g_spinner_look.store(SpinNow(), std::memory_order_relaxed);
          return g_pending.load() != 0;
        });
        kshim_mutex_lock(g_emu.get());
        g_spinning.fetch_sub(1);
        if (g_queue_head != nullptr) break;
      }
      ++g_idle;
      {
        std::unique_lock<std::mutex> lock(*g_emu, std::adopt_lock);
        g_work->wait(lock);
        lock.release();
      }
      --g_idle;
    }
    Request* r = g_queue_head;
    g_queue_head = r->next;
    if (g_queue_head == nullptr) g_queue_tail = &g_queue_head;
    r->next = nullptr;
    r->queued = 0;
    g_pending.fetch_sub(1);
    kshim_mutex_unlock(g_emu.get());

    g_last_worker_qos.store(t_qos);
    NoteCpu(&g_worker_cpu);
    // A worker that served a cache flush sleeps at once instead of spinning
    // for the next request: what follows a flush (an fsync's return, the rest
    // of an unmount) comes after its caller has been woken, later than a spin
    // that pays, and the spin would take a processor the caller needs.
    last_kind = r->kind;
    int result = CallHost(r->host, r->kind, r->offset, r->buffer, r->length);

    kshim_mutex_lock(g_emu.get());
    if (r->abandoned) {
      delete r;  // its caller has gone
    } else {
      // Setting done is the last touch: a caller that sees it while
      // spinning returns without the engine mutex, and may reuse or free
      // the request at once.
      r->result = result;
      kshim_cond_broadcast(&r->cond);
      r->done.store(1, std::memory_order_release);
    }
  }
}

void StartWorker() {
  try {
    std::thread(ThreadTop, WorkerLoop, "device I/O worker: unexpected exception").detach();
    ++g_workers;
  } catch (...) {
    // No thread now: the request waits for an existing worker.
  }
}

// Readies a request for the queue: not done, not abandoned, queued.
void Fill(Request* r, const kvfs_host* host, int kind, uint64_t offset, void* buffer,
          uint64_t length) {
  r->next = nullptr;
  r->host = host;
  r->kind = kind;
  r->offset = offset;
  r->buffer = buffer;
  r->length = length;
  r->result = 0;
  r->done.store(0);
  r->abandoned = 0;
  r->queued = 1;
}

// Takes a request that no worker has taken yet back out of the queue.
// REQUIRES: g_emu held; r queued.
void Unqueue(Request* r) {
  Request** link = &g_queue_head;
  while (*link != r) link = &(*link)->next;
  *link = r->next;
  if (g_queue_tail == &r->next) g_queue_tail = link;
  g_pending.fetch_sub(1);
}

// How many sleeping workers to wake for the queue: one for each queued
// request beyond the workers that spin for work on a processor (a spinner
// takes a request without a wake-up, so waking a sleeper beside it only moves
// that thread onto a processor to find the queue empty), at most the
// sleepers.
// REQUIRES: g_emu held.
int WakeFor() {
  int spinning = g_spinning.load();
  // A spinner that has not looked for work lately is off its processor (a
  // busy machine gave it to another thread): it takes a request only once it
  // runs again, a scheduler slice away, so it covers nothing.
  if (spinning > 0 && SpinNow() - g_spinner_look.load(std::memory_order_relaxed) > kSpinnerAwayNs) {
    spinning = 0;
  }
  int64_t uncovered = static_cast<int64_t>(g_pending.load()) - spinning;
  return static_cast<int>(std::max<int64_t>(0, std::min<int64_t>(uncovered, g_idle)));
}

// Starts workers until every queued request has a worker that is idle or
// spinning for work (at most kMaxWorkers).  REQUIRES: g_emu held.
void StartWorkersFor() {
  int64_t waiting = static_cast<int64_t>(g_pending.load()) - g_idle - g_spinning.load();
  while (waiting-- > 0 && g_workers < kMaxWorkers) {
    int before = g_workers;
    StartWorker();
    if (g_workers == before) break;  // no thread now: existing workers take the rest
  }
}

int Queued(const kvfs_host* host, int kind, uint64_t offset, void* buffer, uint64_t length,
           int mode) {
  Request* r;
  bool reusable = mode != 1;
  if (reusable) {
    if (t_reusable.r == nullptr) t_reusable.r = new (std::nothrow) Request();
    r = t_reusable.r;
  } else {
    r = new (std::nothrow) Request();
  }
  if (r == nullptr) return Q_ENOMEM;
  Fill(r, host, kind, offset, buffer, length);

  kshim_mutex_lock(g_emu.get());
  *g_queue_tail = r;
  g_queue_tail = &r->next;
  g_pending.fetch_add(1);
  // A worker spinning for work takes this request as well as a sleeping one
  // would: no new thread for it.
  if (g_idle == 0 && g_spinning.load() == 0 && g_workers < kMaxWorkers) StartWorker();
  // A cache flush is waited for asleep in every queued mode: it is a device
  // round trip (an fsync) that mostly outlasts a spin, and its callers (an
  // fsync, a journal's commit, an unmount) gain nothing from an answer a few
  // microseconds sooner, whereas a spinning caller takes the processor that
  // its worker needs while the machine is busy.  The worker's broadcast under
  // the engine mutex wakes the caller at once.
  if (mode == 1 || kind == KSHIM_DIO_FLUSH) {
    g_work->notify_one();
  } else {
    const bool wake = WakeFor() > 0;
    if (wake) g_wakeups.fetch_add(1, std::memory_order_relaxed);
    kshim_mutex_unlock(g_emu.get());
    if (wake) g_work->notify_one();
    if (SpinUntil(g_spin_ns.load(), &g_caller_cpu, &g_worker_cpu, &g_caller_learner,
                  [r] { return r->done.load(std::memory_order_acquire) != 0; })) {
      g_spin_done.fetch_add(1);
      return r->result;  // the worker is done with the request
    }
    kshim_mutex_lock(g_emu.get());
    if (r->done.load() != 0) g_spin_done.fetch_add(1);
  }
  uint64_t start = kshim_now_ns();
  bool slow = false;
  while (r->done.load(std::memory_order_acquire) == 0) {
    kshim_wait_note("device I/O", r, __builtin_return_address(0));
    kshim_cond_wait_slice(&r->cond, g_emu.get());
    kshim_wait_note(nullptr, nullptr, nullptr);
    if (r->done.load(std::memory_order_acquire) != 0) break;
    uint64_t elapsed = (kshim_now_ns() - start) / qm::clock::kNanosPerSecond;
    if (elapsed >= kSlowSeconds && !slow) {
      slow = true;
      g_slow.fetch_add(1);
    }
    if (kvfs_poisoned() != 0 || elapsed > kshim_wait_limit()) {
      bool own = false;
      if (r->queued) {
        // Not taken yet: take it back, so no worker ever touches the
        // caller's buffer after the caller has gone.
        Unqueue(r);
        own = true;
      } else {
        r->abandoned = 1;
        if (reusable) t_reusable.r = nullptr;
      }
      g_timeouts.fetch_add(1);
      kshim_mutex_unlock(g_emu.get());
      if (own && !reusable) delete r;
      kshim_fatal("K13: device %s of %zu bytes at %llu did not return in %ld s", KindName(kind),
                  static_cast<size_t>(length), static_cast<unsigned long long>(offset),
                  static_cast<long>(elapsed));
    }
  }
  kshim_mutex_unlock(g_emu.get());
  int result = r->result;
  if (!reusable) delete r;
  return result;
}

// The queued path for several requests of one kind at once: all are queued
// together, each to a worker of its own where the pool allows, and the
// caller waits once for all of them.  The wait limit runs from the start of
// the wait; past it every request still out is taken back or abandoned and
// the first of them is named in the K13 fatal.  Answers the first error in
// the order given.
int QueuedMany(const kvfs_host* host, int kind, const kshim_dio_piece* io, size_t n, int mode) {
  Request* rs[KSHIM_DIO_MAX_PIECES];
  for (size_t i = 0; i < n; ++i) {
    rs[i] = new (std::nothrow) Request();
    if (rs[i] == nullptr) {
      for (size_t j = 0; j < i; ++j) delete rs[j];
      return Q_ENOMEM;
    }
    Fill(rs[i], host, kind, io[i].offset, io[i].buffer, io[i].length);
  }
  auto all_done = [&] {
    for (size_t i = 0; i < n; ++i) {
      if (rs[i]->done.load(std::memory_order_acquire) == 0) return false;
    }
    return true;
  };

  kshim_mutex_lock(g_emu.get());
  for (size_t i = 0; i < n; ++i) {
    *g_queue_tail = rs[i];
    g_queue_tail = &rs[i]->next;
  }
  g_pending.fetch_add(n);
  StartWorkersFor();
  if (mode == 1) {
    g_work->notify_all();
  } else {
    const int wake = WakeFor();
    g_wakeups.fetch_add(static_cast<uint64_t>(wake), std::memory_order_relaxed);
    kshim_mutex_unlock(g_emu.get());
    for (int i = 0; i < wake; ++i) g_work->notify_one();
    bool spun = SpinUntil(g_spin_ns.load(), &g_caller_cpu, &g_worker_cpu, &g_caller_learner, all_done);
    kshim_mutex_lock(g_emu.get());
    if (spun) g_spin_done.fetch_add(n);
  }
  uint64_t start = kshim_now_ns();
  bool slow = false;
  for (size_t i = 0; i < n;) {
    if (rs[i]->done.load(std::memory_order_acquire) != 0) {
      ++i;
      continue;
    }
    kshim_wait_note("device I/O", rs[i], __builtin_return_address(0));
    kshim_cond_wait_slice(&rs[i]->cond, g_emu.get());
    kshim_wait_note(nullptr, nullptr, nullptr);
    if (rs[i]->done.load(std::memory_order_acquire) != 0) continue;
    uint64_t elapsed = (kshim_now_ns() - start) / qm::clock::kNanosPerSecond;
    if (elapsed >= kSlowSeconds && !slow) {
      slow = true;
      g_slow.fetch_add(1);
    }
    if (kvfs_poisoned() != 0 || elapsed > kshim_wait_limit()) {
      // Requests not taken yet come back, so that no worker touches the
      // caller's buffers after the caller has gone; those in a worker's
      // hands are left to it to free.
      const uint64_t late_length = rs[i]->length;
      const uint64_t late_offset = rs[i]->offset;
      for (size_t j = 0; j < n; ++j) {
        if (rs[j]->done.load(std::memory_order_acquire) != 0) {
          delete rs[j];
        } else if (rs[j]->queued) {
          Unqueue(rs[j]);
          delete rs[j];
        } else {
          rs[j]->abandoned = 1;
        }
      }
      g_timeouts.fetch_add(1);
      kshim_mutex_unlock(g_emu.get());
      kshim_fatal("K13: device %s of %zu bytes at %llu did not return in %ld s", KindName(kind),
                  static_cast<size_t>(late_length), static_cast<unsigned long long>(late_offset),
                  static_cast<long>(elapsed));
    }
  }
  kshim_mutex_unlock(g_emu.get());
  int result = 0;
  for (size_t i = 0; i < n; ++i) {
    if (result == 0) result = rs[i]->result;
    delete rs[i];
  }
  return result;
}

// ---- Watched direct requests ----------------------------------------------
//
// A thread outside every guarded kvfs call (the write gatherer, a thread
// call) has no guarded call to return to: the K13 fatal of a request it
// queued would park it for ever, exactly as a host call that never returns
// does.  So in mode 2 such a thread calls the host itself, and what the
// queued wait would have done at the time-out is done by a watch: one thread
// that looks every second at the direct calls in progress, counts the slow
// ones (5 s) and, when one has not come back within the wait limit, counts a
// time-out and raises the K13 fatal on its own thread (which poisons the
// volume, or ends the process in fatal mode 0).  A call that comes back after
// its time-out was declared answers EIO.  The watch sleeps without a deadline
// once a whole second passed with no direct call, and the next direct call
// wakes it.  Each thread doing direct calls holds one of kWatchSlots slots for
// its life; a thread that finds none free queues its requests as before.

constexpr int kWatchSlots = 64;
constexpr uint64_t kExpired = uint64_t{1} << 63;

struct WatchSlot {
  std::atomic<uint8_t> used{0};
  // The layer's clock at the start of the call in progress, plus 1 (0: no
  // call); the watch adds kExpired when the call timed out.
  std::atomic<uint64_t> start{0};
  std::atomic<uint64_t> calls{0};  // written by its owner only
  std::atomic<int> kind{0};
  std::atomic<uint64_t> offset{0}, length{0};
  std::atomic<const qm::clock::Clock*> clock{nullptr};  // the clock `start` is on
  uint64_t slow_start = 0;  // the watch's own: the call it counted as slow
};

WatchSlot g_slots[kWatchSlots];
KshimGlobal<kshim_mutex_t> g_watch_mu;
KshimGlobal<std::condition_variable> g_watch_cv;  // the watch; g_watch_mu
bool g_watch_running = false;                      // guarded by g_watch_mu
std::atomic<bool> g_watch_started{false};          // g_watch_running, unlocked
std::atomic<bool> g_watch_asleep{false};

struct SlotHold {
  int index = -1;
  ~SlotHold() {
    if (index >= 0) g_slots[index].used.store(0, std::memory_order_release);
  }
};
thread_local SlotHold t_slot;

int MySlot() {
  if (t_slot.index >= 0) return t_slot.index;
  for (int i = 0; i < kWatchSlots; ++i) {
    uint8_t free_slot = 0;
    if (g_slots[i].used.compare_exchange_strong(free_slot, 1)) {
      t_slot.index = i;
      return i;
    }
  }
  return -1;
}

bool AnyDirectCall() {
  for (const WatchSlot& w : g_slots) {
    if (w.start.load() != 0) return true;
  }
  return false;
}

void WatchLoop();

void WatchLoop() {
  uint64_t seen_calls[kWatchSlots] = {};
  kshim_mutex_lock(g_watch_mu.get());
  for (;;) {
    // Real time, whatever clock the layer runs on: a test's clock may be
    // gone by the time this wait ends.
    qm::clock::Clock& real = qm::clock::SystemClock();
    {
      std::unique_lock<std::mutex> lock(*g_watch_mu, std::adopt_lock);
      real.WaitUntil(lock, *g_watch_cv, real.UptimeNanos() + qm::clock::kNanosPerSecond,
                     [] { return false; });
      lock.release();
    }
    bool active = false;
    const qm::clock::Clock& clock = kshim_clock();
    const uint64_t now = clock.UptimeNanos();
    for (int i = 0; i < kWatchSlots; ++i) {
      WatchSlot& w = g_slots[i];
      const uint64_t calls = w.calls.load(std::memory_order_relaxed);
      if (calls != seen_calls[i]) active = true;
      seen_calls[i] = calls;
      const uint64_t start = w.start.load(std::memory_order_acquire);
      if (start == 0 || (start & kExpired) != 0) continue;
      active = true;
      // A call timed on another clock (a test changed the layer's clock
      // meanwhile) cannot be measured on this one.
      if (w.clock.load(std::memory_order_relaxed) != &clock) continue;
      const uint64_t began = start - 1;
      const uint64_t elapsed = now > began ? (now - began) / qm::clock::kNanosPerSecond : 0;
      if (elapsed >= kSlowSeconds && w.slow_start != start) {
        w.slow_start = start;
        g_slow.fetch_add(1);
      }
      if (kvfs_poisoned() != 0 || elapsed <= kshim_wait_limit()) continue;
      uint64_t expected = start;
      if (!w.start.compare_exchange_strong(expected, start | kExpired)) continue;  // it came back
      g_timeouts.fetch_add(1);
      const int kind = w.kind.load(std::memory_order_relaxed);
      const uint64_t length = w.length.load(std::memory_order_relaxed);
      const uint64_t offset = w.offset.load(std::memory_order_relaxed);
      // The next direct call starts a new watch: this one ends in the fatal.
      g_watch_running = false;
      g_watch_started.store(false);
      kshim_mutex_unlock(g_watch_mu.get());
      kshim_fatal("K13: device %s of %zu bytes at %llu did not return in %ld s", KindName(kind),
                  static_cast<size_t>(length), static_cast<unsigned long long>(offset),
                  static_cast<long>(elapsed));
    }
    if (active) continue;
    // A whole second without a direct call: sleep until the next one.
    g_watch_asleep.store(true);
    if (AnyDirectCall()) {
      g_watch_asleep.store(false);
      continue;
    }
    std::unique_lock<std::mutex> lock(*g_watch_mu, std::adopt_lock);
    real.WaitUntil(lock, *g_watch_cv, qm::clock::kForever, [] { return !g_watch_asleep.load(); });
    lock.release();
  }
}

// Starts the watch unless it runs; false when it cannot be started.
bool WatchRunning() {
  if (g_watch_started.load(std::memory_order_acquire)) return true;
  kshim_mutex_lock(g_watch_mu.get());
  if (!g_watch_running) {
    try {
      std::thread(ThreadTop, WatchLoop, "device I/O watch: unexpected exception").detach();
      g_watch_running = true;
      g_watch_started.store(true);
    } catch (...) {
      // No thread now: this request is queued instead.
    }
  }
  bool running = g_watch_running;
  kshim_mutex_unlock(g_watch_mu.get());
  return running;
}

void WakeWatch() {
  kshim_mutex_lock(g_watch_mu.get());
  g_watch_asleep.store(false);
  g_watch_cv->notify_one();
  kshim_mutex_unlock(g_watch_mu.get());
}

// Clears the slot's call when the host call ends, even by unwinding; tells
// whether the watch had declared it timed out.
class DirectCall {
 public:
  explicit DirectCall(WatchSlot* w) : w_(w) {}
  ~DirectCall() { Finish(); }
  DirectCall(const DirectCall&) = delete;
  DirectCall& operator=(const DirectCall&) = delete;
  bool Finish() {
    if (w_ == nullptr) return false;
    const bool expired = (w_->start.exchange(0) & kExpired) != 0;
    w_ = nullptr;
    return expired;
  }

 private:
  WatchSlot* w_;
};

// Runs the request on this thread under the watch: true with the answer in
// *out, false when it must be queued (no slot, no watch).
bool Watched(const kvfs_host* host, int kind, uint64_t offset, void* buffer, uint64_t length,
             int* out) {
  const int slot = MySlot();
  if (slot < 0 || !WatchRunning()) return false;
  WatchSlot& w = g_slots[slot];
  w.kind.store(kind, std::memory_order_relaxed);
  w.offset.store(offset, std::memory_order_relaxed);
  w.length.store(length, std::memory_order_relaxed);
  w.calls.store(w.calls.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  const qm::clock::Clock& clock = kshim_clock();
  w.clock.store(&clock, std::memory_order_relaxed);
  w.start.store((clock.UptimeNanos() + 1) & ~kExpired);
  if (g_watch_asleep.load()) WakeWatch();
  g_direct.fetch_add(1);
  DirectCall call(&w);
  const int result = CallHost(host, kind, offset, buffer, length);
  *out = call.Finish() ? Q_EIO : result;
  return true;
}

// ---- Read-modify-write lock -----------------------------------------------

KshimGlobal<std::shared_mutex> g_rmw;

// Holds the read-modify-write lock for a scope; a fatal unwinding through the
// scope releases it.
class RmwHold {
 public:
  explicit RmwHold(bool exclusive) : exclusive_(exclusive) {
    for (int i = 0; i < 64; ++i) {
      if (TryTake()) return;
    }
    uint64_t start = kshim_now_ns();
    for (;;) {
      if (TryTake()) return;
      long waited = static_cast<long>((kshim_now_ns() - start) / qm::clock::kNanosPerSecond);
      if (kvfs_poisoned() != 0 || waited > static_cast<long>(kshim_wait_limit())) {
        kshim_fatal("K2: waited %ld s for the device (rmw_lock)", waited);
      }
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  }
  ~RmwHold() {
    if (exclusive_) {
      g_rmw->unlock();
    } else {
      g_rmw->unlock_shared();
    }
  }
  RmwHold(const RmwHold&) = delete;
  RmwHold& operator=(const RmwHold&) = delete;

 private:
  bool TryTake() { return exclusive_ ? g_rmw->try_lock() : g_rmw->try_lock_shared(); }
  bool exclusive_;
};

// ---- Trace ----------------------------------------------------------------

KshimGlobal<std::mutex> g_trace_mu;
std::atomic<int> g_trace_fd{-1};
std::once_flag g_trace_env_once;

// Opens `path` for appending, refusing links, files that are not plain files
// of ours, and directories that someone else could write to.
int OpenPrivate(const char* path, int* fd_out) {
  std::string p(path);
  if (p.empty()) return Q_EINVAL;
  size_t slash = p.rfind('/');
  std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : p.substr(0, slash));
  std::string base = slash == std::string::npos ? p : p.substr(slash + 1);
  if (base.empty() || base == "." || base == "..") return Q_EINVAL;
  int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
  if (dfd < 0) return q_errno_from_host(errno);
  struct stat ds;
  if (fstat(dfd, &ds) != 0) {
    int e = q_errno_from_host(errno);
    close(dfd);
    return e;
  }
  if (ds.st_uid != geteuid() || (ds.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    close(dfd);
    return Q_EACCES;
  }
  int fd = openat(dfd, base.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
  int open_errno = errno;
  close(dfd);
  if (fd < 0) return q_errno_from_host(open_errno);
  struct stat fs;
  if (fstat(fd, &fs) != 0 || !S_ISREG(fs.st_mode) || fs.st_uid != geteuid() || fs.st_nlink != 1) {
    close(fd);
    return Q_EACCES;
  }
  *fd_out = fd;
  return 0;
}

void TraceEnvOpen() {
  const char* path = getenv("KSHIM_DIO_TRACE");
  if (path != nullptr && path[0] != '\0') kvfs_set_dio_trace(path);
}

void Trace(bool write, uint64_t offset, uint64_t length) {
  std::call_once(g_trace_env_once, TraceEnvOpen);
  if (g_trace_fd.load() < 0) return;
  void* frames[12];
  int n = backtrace(frames, 12);
  char line[1024];
  int used = snprintf(line, sizeof line, "%c %lld %zu", write ? 'w' : 'r',
                      static_cast<long long>(offset), static_cast<size_t>(length));
  for (int i = 2; i < n && used > 0 && static_cast<size_t>(used) < sizeof line - 1; ++i) {
    Dl_info info;
    if (dladdr(frames[i], &info) != 0 && info.dli_sname != nullptr) {
      used += snprintf(line + used, sizeof line - static_cast<size_t>(used), " %s", info.dli_sname);
    }
  }
  if (used < 0) return;
  if (static_cast<size_t>(used) > sizeof line - 2) used = static_cast<int>(sizeof line - 2);
  line[used++] = '\n';
  std::lock_guard<std::mutex> lock(*g_trace_mu);
  int fd = g_trace_fd.load();
  if (fd >= 0) {
    ssize_t w = ::write(fd, line, static_cast<size_t>(used));
    (void)w;
  }
}

// ---- Gatherer -------------------------------------------------------------

struct GatherRec {
  GatherRec* next;
  buf_t bp;
  vnode_t devvp;
  uint64_t offset;
  uint64_t length;
};

KshimGlobal<kshim_mutex_t> g_gmu;
KshimGlobal<std::condition_variable> g_gwake;  // the gatherer; g_gmu
// The gatherer waits for a round's first write (guarded by g_gmu): only then
// does a queued write wake it.  While a round's burst settles it sleeps
// through the writes that arrive.
bool g_gidle = false;
KshimGlobal<kshim_cond> g_gdone;               // waiters for gathered writes; g_gmu
GatherRec* g_ghead;               // guarded by g_gmu
GatherRec** g_gtail = &g_ghead;
std::atomic<uint64_t> g_gpending{0};  // queued or in flight; changed under g_gmu
std::atomic<int> g_gather_on{1};
std::atomic<uint64_t> g_gather_ns{50000};
std::atomic<uint64_t> g_gqueued{0}, g_gbatches{0};
std::once_flag g_gather_once;
std::atomic<bool> g_gather_started{false};

void Complete(GatherRec* rec, int error) {
  buf_t bp = rec->bp;
  vnode_t vp = bp->b_vp;
  delete rec;
  if (error != 0) buf_seterror(bp, error);
  buf_biodone(bp);
  kshim_mutex_lock(g_gmu.get());
  if (vp != nullptr && vp->v_aw_inflight > 0) --vp->v_aw_inflight;
  g_gpending.fetch_sub(1);
  kshim_cond_broadcast(g_gdone.get());
  kshim_mutex_unlock(g_gmu.get());
}

void WriteBatch(GatherRec** recs, size_t n) {
  int error;
  if (n == 1) {
    error = kshim_device_io(recs[0]->devvp, 1, recs[0]->offset,
                            reinterpret_cast<void*>(buf_dataptr(recs[0]->bp)), recs[0]->length);
  } else {
    uint64_t total = 0;
    for (size_t i = 0; i < n; ++i) total += recs[i]->length;
    auto* area = static_cast<uint8_t*>(malloc(total));
    if (area == nullptr) {
      error = Q_ENOMEM;
    } else {
      uint64_t at = 0;
      for (size_t i = 0; i < n; ++i) {
        memcpy(area + at, reinterpret_cast<void*>(buf_dataptr(recs[i]->bp)), recs[i]->length);
        at += recs[i]->length;
      }
      error = kshim_device_io(recs[0]->devvp, 1, recs[0]->offset, area, total);
      free(area);
    }
  }
  g_gbatches.fetch_add(1);
  for (size_t i = 0; i < n; ++i) Complete(recs[i], error);
}

void GatherRound(GatherRec* list) {
  size_t n = 0;
  for (GatherRec* r = list; r != nullptr; r = r->next) ++n;
  auto** recs = static_cast<GatherRec**>(malloc(n * sizeof(GatherRec*)));
  if (recs == nullptr) panic("write gatherer: out of memory for %zu writes", n);
  size_t i = 0;
  for (GatherRec* r = list; r != nullptr; r = r->next) recs[i++] = r;
  auto** sorted = static_cast<GatherRec**>(malloc(n * sizeof(GatherRec*)));
  if (sorted == nullptr) panic("write gatherer: out of memory for %zu writes", n);
  memcpy(sorted, recs, n * sizeof(GatherRec*));
  std::stable_sort(sorted, sorted + n,
                   [](const GatherRec* a, const GatherRec* b) { return a->offset < b->offset; });
  bool merge = true;
  for (size_t k = 0; k + 1 < n; ++k) {
    if (sorted[k]->devvp == sorted[k + 1]->devvp &&
        sorted[k]->offset + sorted[k]->length > sorted[k + 1]->offset) {
      merge = false;  // overlapping writes keep their order and stay apart
      break;
    }
  }
  GatherRec** order = merge ? sorted : recs;
  size_t start = 0;
  uint64_t batch_bytes = order[0] != nullptr && n > 0 ? order[0]->length : 0;
  for (size_t k = 1; k <= n; ++k) {
    bool join = false;
    if (k < n && merge) {
      GatherRec* prev = order[k - 1];
      GatherRec* cur = order[k];
      join = cur->devvp == prev->devvp && cur->offset == prev->offset + prev->length &&
             batch_bytes + cur->length <= kMaxBatch;
    }
    if (join) {
      batch_bytes += order[k]->length;
      continue;
    }
    WriteBatch(order + start, k - start);
    start = k;
    if (k < n) batch_bytes = order[k]->length;
  }
  free(recs);
  free(sorted);
}

void GatherLoop();

void GatherMain() {
  try {
    GatherLoop();
  } catch (...) {
    kshim_fatal("write gatherer: unexpected exception");
  }
}

void GatherLoop() {
  t_qos = kUserInitiated;
  for (;;) {
    kshim_mutex_lock(g_gmu.get());
    while (g_ghead == nullptr) {
      g_gidle = true;
      std::unique_lock<std::mutex> lock(*g_gmu, std::adopt_lock);
      g_gwake->wait_for(lock, std::chrono::seconds(1));
      lock.release();
      g_gidle = false;
    }
    // Let the burst settle: keep waiting while writes still arrive, for at
    // most the gather time.  Asleep, not spinning: the writers and whoever
    // else needs a processor have it meanwhile, and a write that arrives
    // does not wake the gatherer (g_gidle is false).
    uint64_t g = g_gather_ns.load();
    uint64_t round_start = SteadyNs();
    for (;;) {
      uint64_t seen = g_gpending.load();
      if (g / 4 != 0) {
        std::unique_lock<std::mutex> lock(*g_gmu, std::adopt_lock);
        const uint64_t until = SteadyNs() + g / 4;
        for (uint64_t now = SteadyNs(); now < until; now = SteadyNs()) {
          g_gwake->wait_for(lock, std::chrono::nanoseconds(until - now));
        }
        lock.release();
      }
      if (g_gpending.load() == seen || SteadyNs() - round_start > g) break;
    }
    GatherRec* list = g_ghead;
    g_ghead = nullptr;
    g_gtail = &g_ghead;
    kshim_mutex_unlock(g_gmu.get());
    GatherRound(list);
  }
}

void StartGatherer() {
  try {
    std::thread(GatherMain).detach();
    g_gather_started.store(true);
  } catch (...) {
    g_gather_on.store(0);
  }
}

// Hands an asynchronous write to the gatherer; false when it is not gathered
// (the caller writes it itself).
bool TryGather(vnode_t devvp, buf_t bp, uint64_t offset) {
  uint32_t flags = buf_flags(bp);
  if (g_gather_on.load() == 0 || (flags & B_ASYNC) == 0 || (flags & B_READ) != 0 ||
      kvfs_poisoned() != 0) {
    return false;
  }
  std::call_once(g_gather_once, StartGatherer);
  if (!g_gather_started.load()) return false;
  auto* rec = new (std::nothrow) GatherRec();
  if (rec == nullptr) return false;
  if (!kshim_buf_prepare_gather(bp)) {
    delete rec;
    return false;
  }
  rec->bp = bp;
  rec->devvp = devvp;
  rec->offset = offset;
  rec->length = buf_count(bp);
  vnode_t vp = buf_vnode(bp);
  kshim_mutex_lock(g_gmu.get());
  *g_gtail = rec;
  g_gtail = &rec->next;
  g_gpending.fetch_add(1);
  if (vp != nullptr) ++vp->v_aw_inflight;
  if (g_gidle) g_gwake->notify_one();
  kshim_mutex_unlock(g_gmu.get());
  g_gqueued.fetch_add(1);
  return true;
}

// Bounce buffers that a fatal left behind while a host call may still write
// into them: kept (never freed) and reachable.
KshimGlobal<std::mutex> g_abandoned_mu;
KshimGlobal<std::vector<void*>> g_abandoned;

// Frees a bounce buffer when its scope ends normally; keeps it when a fatal
// unwinds through the scope.
class Bounce {
 public:
  explicit Bounce(size_t size)
      : data_(static_cast<uint8_t*>(malloc(size))), unwinding_(std::uncaught_exceptions()) {}
  ~Bounce() {
    if (data_ == nullptr) return;
    if (std::uncaught_exceptions() > unwinding_) {
      try {
        std::lock_guard<std::mutex> lock(*g_abandoned_mu);
        g_abandoned->push_back(data_);
      } catch (...) {
        // No room to remember it: it stays allocated all the same.
      }
      return;
    }
    free(data_);
  }
  Bounce(const Bounce&) = delete;
  Bounce& operator=(const Bounce&) = delete;
  uint8_t* get() const { return data_; }

 private:
  uint8_t* data_;
  int unwinding_;
};

bool MulOk(int64_t block, uint64_t size, uint64_t* out) {
  if (block < 0) return false;
  return !__builtin_mul_overflow(static_cast<uint64_t>(block), size, out);
}

}  // namespace

namespace {

// A read the host answers from memory at once (kvfs_host::read_cached):
// done on the caller's thread, with no worker to wake and wait for.
bool ReadFromMemory(const kvfs_host* host, uint64_t offset, void* buffer, uint64_t length) {
  if (host->read_cached == nullptr || host->read_cached(host->ctx, offset, buffer, length) != 0) {
    return false;
  }
  g_direct.fetch_add(1);
  g_from_memory.fetch_add(1);
  return true;
}

}  // namespace

int kshim_dio_engine(const struct kvfs_host* host, int kind, uint64_t offset, void* buffer,
                     uint64_t length) {
  if (host == nullptr) return Q_EINVAL;
  if (kind != KSHIM_DIO_READ && kind != KSHIM_DIO_WRITE && kind != KSHIM_DIO_FLUSH &&
      kind != KSHIM_DIO_UNMAP) {
    return Q_EINVAL;
  }
  if ((kind == KSHIM_DIO_WRITE || kind == KSHIM_DIO_UNMAP) && host->write == nullptr) return Q_EROFS;
  if (kind == KSHIM_DIO_FLUSH && host->flush == nullptr) return 0;
  if (kind == KSHIM_DIO_UNMAP && host->unmap == nullptr) return Q_ENOTSUP;
  g_requests.fetch_add(1);
  g_last_caller_qos.store(t_qos);
  int mode = g_mode.load();
  if (mode == 0 || (mode == 4 && !kshim_entry_inside())) {
    g_direct.fetch_add(1);
    return CallHost(host, kind, offset, buffer, length);
  }
  if (kind == KSHIM_DIO_READ && ReadFromMemory(host, offset, buffer, length)) return 0;
  int result;
  if (mode == 2 && !kshim_entry_inside() && Watched(host, kind, offset, buffer, length, &result)) {
    return result;
  }
  return Queued(host, kind, offset, buffer, length, mode);
}

int kshim_dio_engine_many(const struct kvfs_host* host, int kind, const kshim_dio_piece* pieces,
                          size_t count) {
  if (host == nullptr || (pieces == nullptr && count != 0)) return Q_EINVAL;
  if (kind != KSHIM_DIO_READ && kind != KSHIM_DIO_WRITE) return Q_EINVAL;
  if (kind == KSHIM_DIO_WRITE && host->write == nullptr) return Q_EROFS;
  if (count == 1) {
    return kshim_dio_engine(host, kind, pieces[0].offset, pieces[0].buffer, pieces[0].length);
  }
  g_requests.fetch_add(count);
  g_last_caller_qos.store(t_qos);
  int mode = g_mode.load();
  if (mode == 0 || (mode == 4 && !kshim_entry_inside())) {
    g_direct.fetch_add(count);
    for (size_t i = 0; i < count; ++i) {
      int e = CallHost(host, kind, pieces[i].offset, pieces[i].buffer, pieces[i].length);
      if (e != 0) return e;
    }
    return 0;
  }
  for (size_t at = 0; at < count; at += KSHIM_DIO_MAX_PIECES) {
    size_t n = std::min<size_t>(count - at, KSHIM_DIO_MAX_PIECES);
    // Only the pieces the host cannot answer from memory go to the workers
    // (in their order, so the first error is still the first in order).
    kshim_dio_piece rest[KSHIM_DIO_MAX_PIECES];
    size_t left = 0;
    for (size_t i = 0; i < n; ++i) {
      const kshim_dio_piece& p = pieces[at + i];
      if (kind != KSHIM_DIO_READ || !ReadFromMemory(host, p.offset, p.buffer, p.length)) rest[left++] = p;
    }
    if (left == 0) continue;
    int e = left == 1 ? Queued(host, kind, rest[0].offset, rest[0].buffer, rest[0].length, mode)
                      : QueuedMany(host, kind, rest, left, mode);
    if (e != 0) return e;
  }
  return 0;
}

int kshim_dio(const struct kvfs_host* host, int kind, uint64_t offset, void* buffer,
              uint64_t length) {
  if (kvfs_poisoned() != 0) return Q_EIO;
  if (host == nullptr) return Q_EINVAL;
  if (kind != KSHIM_DIO_READ && host->write == nullptr) return Q_EROFS;
  return kshim_dio_engine(host, kind, offset, buffer, length);
}

int kshim_dio_flush(const struct kvfs_host* host) {
  if (host == nullptr || host->flush == nullptr) return 0;
  return kshim_dio_engine(host, KSHIM_DIO_FLUSH, 0, nullptr, 0);
}

int kshim_dev_io(const struct kvfs_host* host, int kind, uint64_t offset, void* buffer,
                 uint64_t length) {
  return kshim_dio(host, kind, offset, buffer, length);
}

int kshim_dev_flush(const struct kvfs_host* host) { return kshim_dio_flush(host); }

int kshim_device_io(vnode_t devvp, int write, uint64_t offset, void* buffer, uint64_t length) {
  if (devvp == nullptr || devvp->v_host == nullptr) return Q_ENXIO;
  const kvfs_host* host = devvp->v_host;
  Trace(write != 0, offset, length);
  uint64_t a = host->align != 0 ? host->align : 512;
  uint64_t last;
  if (__builtin_add_overflow(offset, length, &last) || last > UINT64_MAX - (a - 1)) return Q_EIO;
  uint64_t end = (last + a - 1) / a * a;
  if (host->size < end) return Q_EIO;
  if (kvfs_poisoned() != 0) return Q_EIO;
  if (length == 0) return 0;
  int kind = write != 0 ? KSHIM_DIO_WRITE : KSHIM_DIO_READ;
  if (write != 0) kshim_k6_write_check();
  uint64_t start = offset / a * a;
  if (start == offset && end == last) {
    if (write == 0) return kshim_dio_engine(host, kind, offset, buffer, length);
    RmwHold hold(false);
    return kshim_dio_engine(host, kind, offset, buffer, length);
  }
  // Widened transfer through a bounce buffer.  A fatal that unwinds from here
  // leaves the bounce buffer allocated: a host call still in progress may
  // write into it.
  Bounce holder(end - start);
  uint8_t* bounce = holder.get();
  if (bounce == nullptr) return Q_ENOMEM;
  int error;
  if (write == 0) {
    error = kshim_dio_engine(host, KSHIM_DIO_READ, start, bounce, end - start);
    if (error == 0) memcpy(buffer, bounce + (offset - start), length);
  } else {
    RmwHold hold(true);
    error = kshim_dio_engine(host, KSHIM_DIO_READ, start, bounce, end - start);
    if (error == 0) {
      memcpy(bounce + (offset - start), buffer, length);
      error = kshim_dio_engine(host, KSHIM_DIO_WRITE, start, bounce, end - start);
    }
  }
  return error;
}

int kshim_device_read_pieces(vnode_t devvp, const kshim_dio_piece* pieces, size_t count) {
  if (devvp == nullptr || devvp->v_host == nullptr) return Q_ENXIO;
  if (pieces == nullptr && count != 0) return Q_EINVAL;
  if (count == 1) return kshim_device_io(devvp, 0, pieces[0].offset, pieces[0].buffer, pieces[0].length);
  const kvfs_host* host = devvp->v_host;
  const uint64_t a = host->align != 0 ? host->align : 512;
  for (size_t i = 0; i < count; ++i) {
    Trace(false, pieces[i].offset, pieces[i].length);
    uint64_t last;
    if (__builtin_add_overflow(pieces[i].offset, pieces[i].length, &last) ||
        last > UINT64_MAX - (a - 1) || host->size < (last + a - 1) / a * a) {
      return Q_EIO;
    }
  }
  if (kvfs_poisoned() != 0) return Q_EIO;
  int result = 0;
  for (size_t at = 0; at < count; at += KSHIM_DIO_MAX_PIECES) {
    const size_t n = std::min<size_t>(count - at, KSHIM_DIO_MAX_PIECES);
    // A piece that is not aligned is read whole device blocks at a time into
    // a bounce buffer of its own, and copied out once all came back.
    kshim_dio_piece io[KSHIM_DIO_MAX_PIECES];
    std::optional<Bounce> bounce[KSHIM_DIO_MAX_PIECES];
    size_t used = 0;
    for (size_t i = 0; i < n; ++i) {
      const kshim_dio_piece& p = pieces[at + i];
      if (p.length == 0) continue;
      const uint64_t start = p.offset / a * a;
      const uint64_t end = (p.offset + p.length + a - 1) / a * a;
      io[used] = p;
      if (start != p.offset || end != p.offset + p.length) {
        bounce[used].emplace(end - start);
        if (bounce[used]->get() == nullptr) return Q_ENOMEM;
        io[used] = kshim_dio_piece{start, bounce[used]->get(), end - start};
      }
      ++used;
    }
    int e = used == 0 ? 0 : kshim_dio_engine_many(host, KSHIM_DIO_READ, io, used);
    if (e == 0) {
      for (size_t i = 0, k = 0; i < n; ++i) {
        const kshim_dio_piece& p = pieces[at + i];
        if (p.length == 0) continue;
        if (bounce[k].has_value()) {
          memcpy(p.buffer, bounce[k]->get() + (p.offset - io[k].offset), p.length);
        }
        ++k;
      }
    }
    if (result == 0) result = e;
    if (result != 0) break;
  }
  return result;
}

void kshim_device_strategy(vnode_t devvp, buf_t bp) {
  uint64_t a = devvp->v_devblocksize != 0 ? devvp->v_devblocksize : 512;
  vnode_t vp = buf_vnode(bp);
  uint32_t flags = buf_flags(bp);
  bool read = (flags & B_READ) != 0;
  auto* data = reinterpret_cast<uint8_t*>(buf_dataptr(bp));
  uint64_t count = buf_count(bp);
  int error = 0;

  if (vp == devvp || vp == nullptr || vp->v_type == VBLK || (flags & B_CLUSTER) != 0 ||
      buf_blkno(bp) != buf_lblkno(bp)) {
    uint64_t offset;
    if (!MulOk(buf_blkno(bp), a, &offset)) {
      error = Q_EIO;
    } else {
      if (!read && (flags & B_CLUSTER) == 0 && TryGather(devvp, bp, offset)) return;
      error = kshim_device_io(devvp, read ? 0 : 1, offset, data, count);
    }
  } else {
    off_t foff = 0;
    error = VNOP_BLKTOOFF(vp, buf_lblkno(bp), &foff);
    uint64_t pos = 0;
    while (error == 0 && pos < count) {
      uint64_t rest = count - pos;
      daddr64_t bn = -1;
      size_t run = 0;
      error = VNOP_BLOCKMAP(vp, foff + static_cast<off_t>(pos), rest, &bn, &run, nullptr,
                            read ? VNODE_READ : VNODE_WRITE, kshim_vfs_context());
      if (error != 0) break;
      if (run == 0 || run > rest) run = rest;
      if (bn == -1) {
        if (!read) {
          error = Q_EIO;
          break;
        }
        memset(data + pos, 0, run);
      } else {
        uint64_t offset;
        if (!MulOk(bn, a, &offset)) {
          error = Q_EIO;
          break;
        }
        if (pos == 0 && run == count) {
          // One run holds the whole buffer: the mapping is kept for the
          // buffer's next I/O.  A buffer split over runs keeps its logical
          // block as its block, so that every I/O maps it again: the device
          // block of its first piece would send the rest to the wrong place.
          buf_setblkno(bp, bn);
          if (!read && TryGather(devvp, bp, offset)) return;
        }
        error = kshim_device_io(devvp, read ? 0 : 1, offset, data + pos, run);
      }
      pos += run;
    }
  }
  if (error != 0) buf_seterror(bp, error);
  buf_biodone(bp);
}

int kshim_wait_vnode_writes(vnode_t vp, int target) {
  uint32_t want = target > 0 ? static_cast<uint32_t>(target) : 0;
  uint64_t start = kshim_now_ns();
  kshim_mutex_lock(g_gmu.get());
  while (vp->v_aw_inflight > want) {
    uint32_t waited;
    if (kshim_busy_wait_over(start, &waited)) {
      panic("K2: %u async writes of vnode %p not done in %u s", vp->v_aw_inflight,
            static_cast<void*>(vp), waited);
    }
    kshim_wait_note("async writes of vnode", vp, __builtin_return_address(0));
    kshim_cond_wait_slice(g_gdone.get(), g_gmu.get());
    kshim_wait_note(nullptr, nullptr, nullptr);
  }
  kshim_mutex_unlock(g_gmu.get());
  return 0;
}

void kshim_wait_all_writes(void) {
  uint64_t start = kshim_now_ns();
  kshim_mutex_lock(g_gmu.get());
  while (g_gpending.load() > 0) {
    uint32_t waited;
    if (kshim_busy_wait_over(start, &waited)) panic("K2: async writes not done in %u s", waited);
    kshim_wait_note("async writes", nullptr, __builtin_return_address(0));
    kshim_cond_wait_slice(g_gdone.get(), g_gmu.get());
    kshim_wait_note(nullptr, nullptr, nullptr);
  }
  kshim_mutex_unlock(g_gmu.get());
}

namespace {

// DKIOCUNMAP on a device vnode: every extent must lie inside the device; the
// extents go to the host one by one and the first error ends the request.
int DeviceUnmap(vnode_t devvp, caddr_t data) {
  if (data == nullptr) return Q_EINVAL;
  const kvfs_host* host = devvp->v_host;
  if (host == nullptr) return Q_ENXIO;
  if (host->unmap == nullptr) return Q_ENOTSUP;
  dk_unmap_t req;
  memcpy(&req, data, sizeof req);
  if (req.extentsCount != 0 && req.extents == nullptr) return Q_EINVAL;
  for (uint32_t i = 0; i < req.extentsCount; i++) {
    const dk_extent_t e = req.extents[i];
    uint64_t end;
    if (__builtin_add_overflow(e.offset, e.length, &end) || end > host->size) return Q_EINVAL;
  }
  if (kvfs_poisoned() != 0) return Q_EIO;
  for (uint32_t i = 0; i < req.extentsCount; i++) {
    const dk_extent_t e = req.extents[i];
    if (e.length == 0) continue;
    const int error = kshim_dio_engine(host, KSHIM_DIO_UNMAP, e.offset, nullptr, e.length);
    if (error != 0) return error;
  }
  return 0;
}

}  // namespace

int VNOP_IOCTL(vnode_t vp, unsigned long command, caddr_t data, int fflag, vfs_context_t ctx) {
  if (vp == nullptr) return Q_EINVAL;
  if (vp->v_type != VBLK) {
    vnop_ioctl_args a{nullptr, vp, command, data, fflag, ctx};
    return kshim_vop_call(vp->v_op, &vnop_ioctl_desc, &a);
  }
  switch (command) {
    case DKIOCSYNCHRONIZECACHE:
    case DKIOCSYNCHRONIZE:
      return kshim_dio_flush(vp->v_host);
    case DKIOCUNMAP:
      return DeviceUnmap(vp, data);
    default:
      break;
  }
  if (data == nullptr) {
    return command == DKIOCGETBLOCKSIZE || command == DKIOCSETBLOCKSIZE ||
                   command == DKIOCGETBLOCKCOUNT || command == DKIOCGETFEATURES ||
                   command == DKIOCGETPHYSICALBLOCKSIZE
               ? Q_EINVAL
               : Q_ENOTTY;
  }
  switch (command) {
    case DKIOCGETBLOCKSIZE: {
      uint32_t v = vp->v_devblocksize;
      memcpy(data, &v, sizeof v);
      return 0;
    }
    case DKIOCSETBLOCKSIZE: {
      uint32_t v;
      memcpy(&v, data, sizeof v);
      if (v < 512 || (v & (v - 1)) != 0) return Q_EINVAL;
      vp->v_devblocksize = v;
      return 0;
    }
    case DKIOCGETBLOCKCOUNT: {
      uint64_t v = vp->v_devblocksize != 0 ? vp->v_devsize / vp->v_devblocksize : 0;
      memcpy(data, &v, sizeof v);
      return 0;
    }
    case DKIOCGETFEATURES: {
      // The host callbacks offer neither FUA nor barriers; unmap when the
      // host has the callback and can write.
      const kvfs_host* h = vp->v_host;
      uint32_t v = h != nullptr && h->unmap != nullptr && h->write != nullptr ? uint32_t{DK_FEATURE_UNMAP} : 0u;
      memcpy(data, &v, sizeof v);
      return 0;
    }
    case DKIOCGETPHYSICALBLOCKSIZE: {
      uint32_t v = vp->v_physblksize;
      memcpy(data, &v, sizeof v);
      return 0;
    }
    default:
      return Q_ENOTTY;
  }
}

void kshim_dio_test_spin_clock(uint64_t (*now)(void)) {
  g_spin_clock.store(now != nullptr ? now : SteadyNs);
  g_no_spin_until.store(0);
  g_pause_ns.store(0);
  g_caller_learner.Reset();
  g_worker_learner.Reset();
}

void kshim_dio_test_spin_outcome(int side, int paid, uint64_t ns) {
  SpinLearner& l = side == 0 ? g_caller_learner : g_worker_learner;
  if (paid != 0) {
    l.Paid(ns);
  } else {
    l.Missed();
  }
}

void kshim_dio_test_workers(int out[3]) {
  kshim_mutex_lock(g_emu.get());
  out[0] = g_workers;
  out[1] = g_idle;
  out[2] = g_spinning.load();
  kshim_mutex_unlock(g_emu.get());
}

uint64_t kshim_dio_test_wakeups(void) { return g_wakeups.load(); }

uint64_t kshim_dio_test_spin_length(int side) {
  const uint64_t n = (side == 0 ? g_caller_learner : g_worker_learner).Length(g_spin_ns.load());
  return n == SpinLearner::kSkip ? 0 : n;
}

int kshim_dio_spin_paused(void) {
  return SpinNow() < g_no_spin_until.load(std::memory_order_relaxed) ? 1 : 0;
}

int kvfs_set_dio_mode(int mode) {
  if (mode != 0 && mode != 1 && mode != 2 && mode != 4) return Q_EINVAL;
  g_mode.store(mode);
  return 0;
}

int kvfs_dio_mode(void) { return g_mode.load(); }

int kvfs_set_dio_spin(uint32_t microseconds) {
  if (microseconds > 10000) return Q_EINVAL;
  g_spin_ns.store(static_cast<uint64_t>(microseconds) * 1000);
  return 0;
}

void kvfs_set_dio_passive(int on) { g_passive.store(on != 0 ? 1 : 0); }

void kvfs_dio_counters(uint64_t out[4]) {
  out[0] = g_requests.load();
  out[1] = g_slow.load();
  out[2] = g_timeouts.load();
  out[3] = g_spin_done.load();
}

uint64_t kvfs_dio_direct(void) { return g_direct.load(); }
uint64_t kvfs_dio_from_memory(void) { return g_from_memory.load(); }

void kvfs_dio_diag(int32_t out[2]) {
  out[0] = g_last_caller_qos.load();
  out[1] = g_last_worker_qos.load();
}

void kvfs_set_awrite(int on) { g_gather_on.store(on != 0 ? 1 : 0); }
void kvfs_set_aw_gather(uint64_t nanoseconds) { g_gather_ns.store(nanoseconds); }

void kvfs_aw_stats(uint64_t out[3]) {
  out[0] = g_gqueued.load();
  out[1] = g_gbatches.load();
  out[2] = g_gather_ns.load();
}

int kvfs_set_dio_trace(const char* path) {
  std::lock_guard<std::mutex> lock(*g_trace_mu);
  int old = g_trace_fd.exchange(-1);
  if (old >= 0) close(old);
  if (path == nullptr) return 0;
  int fd = -1;
  int error = OpenPrivate(path, &fd);
  if (error != 0) return error;
  g_trace_fd.store(fd);
  return 0;
}
