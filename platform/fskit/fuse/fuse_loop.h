// The request loop of a FUSE session: worker threads that take turns at
// reading the device, one reader at a time.
//
// Why not libfuse's own multi-threaded loop: there every idle worker waits
// in read() on the device, and the kernel hands each request to the worker
// that has waited longest, so a caller that sends one request after another
// meets a different thread each time, one that has slept for a while (on a
// virtual machine its processor may have to be woken first).  A round trip
// then costs 30-100 us with four workers against 10-12 us with one.
//
// Here one worker at a time reads (the reader) and serves what it read
// itself; when it comes back it reads again, so a lone caller always meets
// the same thread.  The reader never looks at the device in a loop: between
// requests it sleeps in read().  A reader that polled the device for a
// while after every request (so that the next one found it awake) cost the
// mount process more processor time than the work itself, and on a busy
// machine kept the caller that was to send that request off a processor.
//
// So that a long request does not hold up the others, one more worker
// stands by: when the reader has been away serving for 200 us, the standby
// becomes the reader.  While requests keep coming the standby looks every
// 2 ms (no wake-up per request; a request that keeps the reader away is
// taken over after 0.2-2.2 ms); after 4 ms without a request it sleeps
// until the next request wakes it.  A look that finds the reader away
// waits for that request's take-over time; should the reader have come
// back by then (and gone to serve another request since), the standby
// waits for its next look, not for the next request's take-over time: on
// a mount that is never idle the reader is away at most looks, and each
// take-over time met would otherwise be a wake-up per request or two
// (NextStandbyStep).  Workers beyond the reader and the
// standby wait idle (the last to go idle is called up first); new ones are
// started up to the maximum when none is left.
//
// Work that needs no answer (a forgotten file's reclaim) can be put off
// until nothing waits to be read: the reader looks at the device before
// each read and does one piece at a time while it finds no request there,
// so that the request after a forget is not kept waiting behind it; work
// that says it is overdue goes ahead of waiting requests, so that requests
// that never stop coming cannot starve it.  A piece takes the reader away
// as a request does (the standby reads meanwhile); one piece at a time, so
// that the standby reads rather than start a second piece beside a long
// one (a forget's reclaim waits for the volume while another runs, 500 us
// and more).  Work put off while another worker already waits in read()
// interrupts it (WorkDeferred), and so does the end of a piece after which
// work is left; should that come just before the read began, Run's thread
// interrupts it again within a second.
//
// Once requests have stopped for a second, Run has the volume give back
// what it can read again (the registry of give-backs it was handed,
// fskit_idle.h) and gives the heap's free memory back to the system
// (malloc_trim), once per quiet spell.
//
// After each request and each piece of deferred work the worker marks what
// the heap grew meanwhile for huge pages (fuse_heap.h; nothing unless the
// process asked for it).
//
// Stopping: the session ends when the device says so (unmounted), when the
// session is flagged as exited (fuse_session_exit, the signal handlers) or
// on Stop().  Run's thread only watches: it looks at the exit flag when a
// signal or Stop() wakes it, and at least once a second, and interrupts a
// reader still blocked in read() (a mount detached while busy sends it
// nothing) with a signal whose handler does nothing (SIGURG).
//
// Thread-safe; Stop() is async-signal-safe.

#ifndef QM_PLATFORM_FSKIT_FUSE_FUSE_LOOP_H_
#define QM_PLATFORM_FSKIT_FUSE_FUSE_LOOP_H_

#include <pthread.h>
#include <semaphore.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

struct fuse_buf;
struct fuse_session;

namespace qm::fskit {
class IdleGiveBacks;
}  // namespace qm::fskit

namespace qm::fskit::fuse {

// What the standby does next, at `now` (steady nanoseconds): `reading`
// says whether a worker reads, `goneAt` when the reader left to serve (0:
// nobody read yet), `lastRequest` when the last request came.  `armedFor`
// is the standby's own note: the goneAt whose take-over time its last wait
// was for (0: none); it is updated here.
struct StandbyStep {
  enum Kind { kTakeOver, kWait, kSleep } kind;
  uint64_t waitNs;  // kWait: how long
};
StandbyStep NextStandbyStep(uint64_t now, bool reading, uint64_t goneAt, uint64_t lastRequest,
                            uint64_t* armedFor);
// The loop's times (fuse_loop.cpp says why these values).
inline constexpr uint64_t kStandbyTakeOverNs = 200000;
inline constexpr uint64_t kStandbyLookNs = 2000000;
inline constexpr uint64_t kStandbyQuietNs = 4000000;

// Work put off until no request waits.
class DeferredWork {
 public:
  virtual ~DeferredWork() = default;
  // Whether some waits (cheap; from any thread).
  virtual bool Pending() const = 0;
  // Whether it has waited long enough to go ahead of waiting requests.
  virtual bool Overdue() const { return false; }
  // Does one piece of it.
  virtual void RunOne() = 0;
};

class RequestLoop {
 public:
  // At most `maxWorkers` workers (at least 1); `deferred` and `giveBacks`,
  // when given, outlive the loop: `giveBacks` holds the give-backs run in
  // each quiet spell.
  RequestLoop(fuse_session* se, unsigned maxWorkers, DeferredWork* deferred = nullptr,
              IdleGiveBacks* giveBacks = nullptr);
  ~RequestLoop();
  RequestLoop(const RequestLoop&) = delete;
  RequestLoop& operator=(const RequestLoop&) = delete;

  // Serves requests on worker threads until the session ends; returns when
  // every worker has finished its request: 0, or a Linux errno from
  // reading the device or starting the first worker.
  int Run();

  // Makes Run return (the requests being served are finished first).
  void Stop();

  // Says that deferred work was added: a worker waiting in read() is
  // interrupted so that it takes the work up.
  void WorkDeferred();

  // How many times the heap's free memory was given back to the system
  // after requests stopped (once per quiet spell of a second or more).
  uint64_t IdleTrims() const { return idle_trims_.load(); }

 private:
  // An idle worker, waiting to be called up as the standby.
  struct Idle {
    std::condition_variable cv;
    bool called = false;
  };
  enum class Got { kRequest, kAgain, kEnd };

  // A worker's life; every worker but the first starts as the standby.
  void Work(fuse_buf* buf, bool standby);
  void WorkerMain(bool standby);
  void JoinWorkers();
  // Waits until this worker may read (true, with reading_ set) or the loop
  // is done (false).  `returning`: back from a request, so it may read at
  // once; `standing_by`: it is the standby.  REQUIRES: mu_ (held by `lk`).
  bool WaitTurn(std::unique_lock<std::mutex>& lk, bool returning, bool standing_by);
  Got Receive(fuse_buf* buf, int* error);
  // Whether deferred work waits and no worker does a piece of it now.
  bool DeferredWaiting() const;
  // Whether deferred work waits and no request does (the reader asks).
  bool DeferredReady();
  void CallStandby();  // REQUIRES: mu_
  void Finish(int error);  // REQUIRES: mu_

  fuse_session* const se_;
  const unsigned max_;
  DeferredWork* const deferred_;
  IdleGiveBacks* const giveBacks_;
  std::atomic<bool> stop_{false};
  // A worker does a piece of the deferred work: one at a time (pieces side
  // by side only contend for the volume; the second waited for the first).
  std::atomic<bool> deferred_busy_{false};
  sem_t finished_;  // posted by Stop() and when the loop ends

  std::mutex mu_;
  std::vector<Idle*> idle_;            // guarded by mu_; the last went idle last
  std::vector<std::thread> threads_;   // guarded by mu_; the Run caller is not here
  bool reading_ = false;               // guarded by mu_: a worker is the reader
  pthread_t reader_{};                 // guarded by mu_: which one
  // When the reader left to serve a request with nobody reading since
  // (steady nanoseconds; 0: none), and when the last request came.
  uint64_t gone_at_ = 0;               // guarded by mu_
  uint64_t last_request_ = 0;          // guarded by mu_
  uint64_t trimmed_after_ = 0;         // guarded by mu_: last_request_ at the last trim
  std::atomic<uint64_t> idle_trims_{0};
  bool standby_ = false;               // guarded by mu_: a worker stands by
  bool standby_asleep_ = false;        // guarded by mu_: ... until woken
  std::condition_variable standby_cv_;
  bool done_ = false;                  // guarded by mu_
  int error_ = 0;                      // guarded by mu_
};

}  // namespace qm::fskit::fuse

#endif  // QM_PLATFORM_FSKIT_FUSE_FUSE_LOOP_H_
