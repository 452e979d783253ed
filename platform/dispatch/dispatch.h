// Dispatch queues in the platform's shape: labelled serial queues, global
// concurrent queues by quality of service, delayed work on an injectable
// clock, counting semaphores with time-outs, and a concurrent-perform.
//
// Work items run on std::threads owned by the queues.  A serial queue runs one
// item at a time in submission order; a concurrent queue runs up to its width
// at once.  Delayed items (AsyncAfter) become ready when the queue's clock
// reaches their deadline, so a test using a ManualClock fires them by
// advancing the clock.  An exception escaping a work item ends the process
// (as an uncaught error would on the platform); callers catch their own.
//
// Lifetime: when the last shared_ptr to a queue goes, items already
// submitted still run (its destructor waits for them unless it runs on the
// queue itself), and delayed items not yet due are dropped, so the clock
// only has to outlive the queue.  Work that must keep its queue alive until
// it runs, as a watchdog does, captures the queue's shared_ptr.  Quality of
// service is recorded, not enforced.

#ifndef QM_PLATFORM_DISPATCH_DISPATCH_H_
#define QM_PLATFORM_DISPATCH_DISPATCH_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/clock/clock.h"

namespace qm::dispatch {

// Quality-of-service classes with the platform's numbers.
enum class Qos : int {
  kBackground = 9,
  kUtility = 17,
  kDefault = 21,
  kUserInitiated = 25,
  kUserInteractive = 33,
};

class Queue {
 public:
  using Work = std::function<void()>;

  // A serial queue.  `clock` must outlive the queue.
  static std::shared_ptr<Queue> Serial(std::string label, Qos qos = Qos::kDefault,
                                       clock::Clock* clock = &clock::SystemClock());
  // A concurrent queue running up to `width` items at once (0: the number of
  // processors).
  static std::shared_ptr<Queue> Concurrent(std::string label, Qos qos = Qos::kDefault,
                                           size_t width = 0,
                                           clock::Clock* clock = &clock::SystemClock());

  virtual ~Queue() = default;

  virtual const std::string& Label() const = 0;
  virtual Qos QualityOfService() const = 0;

  virtual void Async(Work work) = 0;
  // Runs `work` on the queue and waits for it.  Calling Sync from an item of
  // the same serial queue would deadlock: it ends the process with a message
  // instead, as the platform does.  From an item of the same concurrent
  // queue, `work` runs inline.
  virtual void Sync(Work work) = 0;
  // Runs `work` once the queue's clock reaches `deadline` (uptime nanoseconds;
  // a deadline already reached queues it at once, kForever never).  Items
  // with the same deadline run in the order they were scheduled.
  virtual void AsyncAfter(uint64_t deadline, Work work) = 0;
  // Same, relative to now on the queue's clock.
  void AsyncAfterDelay(uint64_t delay_nanos, Work work);

  // Waits until every item submitted so far (delayed ones excepted, unless
  // they have already come due) has run.  Must not be called from an item of
  // the same queue (that ends the process with a message).
  virtual void Drain() = 0;

  virtual clock::Clock& ClockSource() const = 0;
};

// The process-wide concurrent queue of a quality-of-service class, on the
// system clock (a value outside the classes gives the default class).  Their
// width is generous (at least 64), since their items may block.
Queue& Global(Qos qos);

// The label of the queue the calling thread is running an item of, or "" when
// it is not running on a queue.
std::string CurrentQueueLabel();

// A counting semaphore.
class Semaphore {
 public:
  explicit Semaphore(long value = 0, clock::Clock* clock = &clock::SystemClock());
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  void Signal();
  // Waits until the count is positive and takes one, or until the clock
  // reaches `deadline` (uptime nanoseconds; kForever waits without limit).
  // Returns false on time-out.
  bool Wait(uint64_t deadline = clock::kForever);
  bool WaitFor(uint64_t timeout_nanos);

 private:
  clock::Clock* clock_;
  std::mutex mu_;
  std::condition_variable cv_;
  long value_;  // guarded by mu_
};

// Calls fn(0) ... fn(iterations - 1) and returns when all have returned.  Up
// to max(16, processors) calls run at once, the calling thread's among them,
// so that up to 16 blocking calls (device reads) overlap even on a small
// machine.  fn may call ConcurrentPerform again.
void ConcurrentPerform(size_t iterations, const std::function<void(size_t)>& fn);

}  // namespace qm::dispatch

#endif  // QM_PLATFORM_DISPATCH_DISPATCH_H_
