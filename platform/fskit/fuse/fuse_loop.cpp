// The request loop (see fuse_loop.h).

#define FUSE_USE_VERSION 312

#include "platform/fskit/fuse/fuse_loop.h"

#include <fuse_lowlevel.h>
#include <malloc.h>
#include <poll.h>
#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <system_error>

#include "platform/fskit/fskit_idle.h"
#include "platform/fskit/fuse/fuse_heap.h"

namespace qm::fskit::fuse {

namespace {
// How often Run looks at the session's exit flag when nothing woke it (a
// signal that set the flag may have been taken by another thread), and how
// often it interrupts a reader that has yet to notice the end.
constexpr long kExitCheckNs = 1000000000;
constexpr long kStopRetryNs = 10000000;
// Interrupts a reader's read() of the device: a handler that does nothing,
// installed without SA_RESTART.  SIGURG is ignored by default, so a stray
// one harms no other code.
constexpr int kWakeSignal = SIGURG;

void NoOp(int) {}

void InstallWakeHandler() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction sa {};
    sa.sa_handler = NoOp;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    sigaction(kWakeSignal, &sa, nullptr);
  });
}
// How long a request may keep the reader away before the standby reads in
// its place (kStandbyTakeOverNs): longer than most requests take, shorter
// than a device read of a megabyte.  While requests keep coming, how often
// the standby looks whether the reader has gone to serve one
// (kStandbyLookNs); after kStandbyQuietNs without a request it sleeps until
// woken.  Every look is a wake-up of a thread that another process may
// need the processor for, so it looks rarely: a request that keeps the
// reader away is taken over after kStandbyTakeOverNs to kStandbyTakeOverNs
// + kStandbyLookNs.
// After this long without a request Run has the volume give back what it
// can read again (its give-backs in `giveBacks_`: clean cached data) and then gives the
// heap's free memory back to the system, once per quiet spell.  Memory the volume frees (an rm -rf
// frees its files' inodes and pages: 54 MiB after 10,000 files) otherwise
// stays with the process: the heap keeps it for the next allocation.  Run
// looks once a second, so the heap goes back 1-2 s after the last request.
constexpr uint64_t kIdleTrimNs = 1000000000;

uint64_t SteadyNs() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}
}  // namespace

StandbyStep NextStandbyStep(uint64_t now, bool reading, uint64_t goneAt, uint64_t lastRequest,
                            uint64_t* armedFor) {
  if (!reading) {
    // The reader is away serving: take over once it has been too long.
    if (now - goneAt >= kStandbyTakeOverNs) {
      *armedFor = 0;
      return {StandbyStep::kTakeOver, 0};
    }
    // The request the last wait was for is done and another one is being
    // served: that one is looked at on the next look, not waited for now.
    if (*armedFor != 0 && *armedFor != goneAt) {
      *armedFor = 0;
      return {StandbyStep::kWait, kStandbyLookNs};
    }
    *armedFor = goneAt;
    return {StandbyStep::kWait, goneAt + kStandbyTakeOverNs - now};
  }
  *armedFor = 0;
  if (now - lastRequest < kStandbyQuietNs) return {StandbyStep::kWait, kStandbyLookNs};
  return {StandbyStep::kSleep, 0};
}

RequestLoop::RequestLoop(fuse_session* se, unsigned maxWorkers, DeferredWork* deferred,
                         IdleGiveBacks* giveBacks)
    : se_(se), max_(std::max(1u, maxWorkers)), deferred_(deferred), giveBacks_(giveBacks) {
  sem_init(&finished_, 0, 0);
}

RequestLoop::~RequestLoop() {
  Stop();
  JoinWorkers();
  sem_destroy(&finished_);
}

void RequestLoop::Stop() {
  stop_.store(true);
  sem_post(&finished_);
}

void RequestLoop::WorkDeferred() {
  std::lock_guard<std::mutex> g(mu_);
  if (reading_ && !pthread_equal(reader_, pthread_self())) pthread_kill(reader_, kWakeSignal);
}

int RequestLoop::Run() {
  InstallWakeHandler();
  {
    std::lock_guard<std::mutex> g(mu_);
    if (done_) return error_;
    try {
      threads_.emplace_back(&RequestLoop::WorkerMain, this, false);
    } catch (const std::system_error& e) {
      return e.code().value() != 0 ? e.code().value() : EAGAIN;
    }
  }
  for (;;) {
    bool ending = stop_.load() || fuse_session_exited(se_);
    bool trim = false;
    {
      std::lock_guard<std::mutex> g(mu_);
      if (done_) break;
      // A reader blocked in read() learns of the end, or of deferred work
      // whose nudge came just before it began to read, only when interrupted.
      const bool deferred = DeferredWaiting();
      if ((ending || deferred) && reading_) pthread_kill(reader_, kWakeSignal);
      trim = !ending && !deferred && last_request_ != trimmed_after_ && SteadyNs() - last_request_ >= kIdleTrimNs;
      if (trim) trimmed_after_ = last_request_;
    }
    if (trim) {
      if (giveBacks_ != nullptr) giveBacks_->Run();
      malloc_trim(0);
      idle_trims_.fetch_add(1);
    }
    timespec ts {};
    clock_gettime(CLOCK_REALTIME, &ts);
    ts.tv_nsec += ending ? kStopRetryNs : kExitCheckNs;
    ts.tv_sec += ts.tv_nsec / 1000000000;
    ts.tv_nsec %= 1000000000;
    // Woken by a worker that ended the loop, by Stop(), by a signal
    // (EINTR), or by the time-out.
    sem_timedwait(&finished_, &ts);
  }
  JoinWorkers();
  std::lock_guard<std::mutex> g(mu_);
  return error_;
}

void RequestLoop::JoinWorkers() {
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> g(mu_);
    threads.swap(threads_);
  }
  for (auto& t : threads) {
    if (t.joinable()) t.join();
  }
}

void RequestLoop::WorkerMain(bool standby) {
  fuse_buf buf{};
  Work(&buf, standby);
  std::free(buf.mem);
}

// One worker: wait for the turn to read, read a request, serve it; again
// until the session ends.
void RequestLoop::Work(fuse_buf* buf, bool standby) {
  std::unique_lock<std::mutex> lk(mu_);
  bool returning = !standby;
  for (;;) {
    if (!WaitTurn(lk, returning, standby)) return;
    standby = false;
    lk.unlock();
    if (DeferredReady() && !deferred_busy_.exchange(true)) {
      // Served like a request: somebody else reads meanwhile if it takes long.
      lk.lock();
      reading_ = false;
      returning = true;
      gone_at_ = SteadyNs();
      CallStandby();
      lk.unlock();
      deferred_->RunOne();
      deferred_busy_.store(false);
      AdviseHeapGrowth();
      lk.lock();
      // A reader that took over meanwhile may sleep in read() with more
      // work put off.
      if (reading_ && deferred_->Pending()) pthread_kill(reader_, kWakeSignal);
      continue;
    }
    int error = 0;
    Got got = Receive(buf, &error);
    lk.lock();
    reading_ = false;
    returning = true;
    if (got == Got::kAgain) continue;
    if (got == Got::kEnd) {
      Finish(error);
      return;
    }
    gone_at_ = last_request_ = SteadyNs();
    CallStandby();
    lk.unlock();
    fuse_session_process_buf(se_, buf);
    AdviseHeapGrowth();
    lk.lock();
  }
}

// Somebody must stand by in case what the reader went to serve takes long.
void RequestLoop::CallStandby() {
  if (standby_) {
    if (standby_asleep_) standby_cv_.notify_one();
  } else if (!idle_.empty()) {
    Idle* next = idle_.back();
    idle_.pop_back();
    standby_ = true;
    next->called = true;
    next->cv.notify_one();
  } else if (threads_.size() < max_) {
    try {
      threads_.emplace_back(&RequestLoop::WorkerMain, this, true);
      standby_ = true;  // the new worker's first turn is the standby's
    } catch (const std::system_error&) {
      // No thread now: the next request waits for this one.
    }
  }
}

bool RequestLoop::WaitTurn(std::unique_lock<std::mutex>& lk, bool returning, bool standing_by) {
  uint64_t armed_for = 0;  // NextStandbyStep's note
  for (;;) {
    if (done_) return false;
    // A worker back from serving a request (or the first one) reads next
    // when nobody does.
    if (!reading_ && returning) break;
    if (!standing_by && !standby_) {
      standby_ = true;
      standing_by = true;
      returning = false;  // from now on it reads only by taking over
    }
    if (standing_by) {
      const StandbyStep step = NextStandbyStep(SteadyNs(), reading_, gone_at_, last_request_, &armed_for);
      if (step.kind == StandbyStep::kTakeOver) {
        standby_ = false;
        break;
      }
      if (step.kind == StandbyStep::kWait) {
        standby_cv_.wait_for(lk, std::chrono::nanoseconds(step.waitNs));
      } else {
        standby_asleep_ = true;
        standby_cv_.wait(lk);
        standby_asleep_ = false;
      }
      continue;
    }
    Idle me;
    idle_.push_back(&me);
    me.cv.wait(lk, [&] { return me.called || done_; });
    // Called up (standby_ already set for us), or done: Finish() emptied
    // the idle list.
    standing_by = me.called;
    returning = false;
  }
  reading_ = true;
  reader_ = pthread_self();
  gone_at_ = 0;
  return true;
}

// Reads the next request into `buf`.  *error gets a Linux errno when
// reading failed (the session then ends too).
RequestLoop::Got RequestLoop::Receive(fuse_buf* buf, int* error) {
  *error = 0;
  if (stop_.load() || fuse_session_exited(se_)) return Got::kEnd;
  int res = fuse_session_receive_buf(se_, buf);
  // An unmount (ENODEV) flags the session as exited and reads as 0.
  if (res == 0 || stop_.load() || fuse_session_exited(se_)) return Got::kEnd;
  // Interrupted, or a request the kernel dropped while it was on the way.
  if (res == -EINTR || res == -EAGAIN || res == -ENOENT) return Got::kAgain;
  if (res < 0) {
    *error = -res;
    return Got::kEnd;
  }
  return Got::kRequest;
}

bool RequestLoop::DeferredWaiting() const {
  return deferred_ != nullptr && !deferred_busy_.load() && deferred_->Pending();
}

bool RequestLoop::DeferredReady() {
  if (!DeferredWaiting()) return false;
  if (stop_.load() || fuse_session_exited(se_)) return false;
  if (deferred_->Overdue()) return true;
  pollfd p{fuse_session_fd(se_), POLLIN, 0};
  return ::poll(&p, 1, 0) == 0;  // else a request (or an error, which the read reports)
}

void RequestLoop::Finish(int error) {
  if (error_ == 0) error_ = error;
  done_ = true;
  for (Idle* w : idle_) w->cv.notify_one();
  idle_.clear();
  standby_cv_.notify_all();
  sem_post(&finished_);
}

}  // namespace qm::fskit::fuse
