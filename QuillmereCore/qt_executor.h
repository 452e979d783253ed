// The production executor and clock of the async runtime (core_async.h):
// the Qt event loop of the thread that creates them is the main actor.
// QtCore only.
#ifndef QM_QUILLMERECORE_QT_EXECUTOR_H_
#define QM_QUILLMERECORE_QT_EXECUTOR_H_

#include <map>
#include <memory>

#include "QuillmereCore/core_async.h"

class QObject;
class QTimer;

namespace qm::core::async {

// Posts jobs as queued calls to an object living in the creating thread.
class QtExecutor final : public Executor {
 public:
  QtExecutor();
  ~QtExecutor() override;
  void post(std::function<void()> job) override;
  bool isCurrent() const override;

 private:
  std::unique_ptr<QObject> context_;
};

// Continuous time from CLOCK_BOOTTIME (it keeps counting during system
// sleep), wall time from the system clock, precise single-shot QTimers.
class QtClock final : public Clock {
 public:
  QtClock();
  ~QtClock() override;
  Instant now() const override;
  WallTime wallNow() const override { return std::chrono::system_clock::now(); }
  TimerId schedule(Instant due, std::function<void()> fire) override;
  void cancel(TimerId id) override;

 private:
  TimerId next_ = 1;
  std::map<TimerId, QTimer*> timers_;  // executor thread only
};

}  // namespace qm::core::async

#endif  // QM_QUILLMERECORE_QT_EXECUTOR_H_
