/*
 * Runs jobs and timers on a Qt event loop. Jobs reach the thread that owns the context object as
 * queued calls, and each timer stays in a map from schedule until it fires, is cancelled or the
 * clock is destroyed.
 */
#include "QuillmereCore/qt_executor.h"

#include <time.h>

#include <QMetaObject>
#include <QObject>
#include <QThread>
#include <QTimer>

namespace qm::core::async {

QtExecutor::QtExecutor() : context_(std::make_unique<QObject>()) {}
QtExecutor::~QtExecutor() = default;

void QtExecutor::post(std::function<void()> job) {
  // Queued even when called on the same thread, so a job never runs inside post.
  QMetaObject::invokeMethod(context_.get(), std::move(job), Qt::QueuedConnection);
}

bool QtExecutor::isCurrent() const { return QThread::currentThread() == context_->thread(); }

QtClock::QtClock() = default;

QtClock::~QtClock() {
  for (auto& [id, timer] : timers_) delete timer;
}

Instant QtClock::now() const {
  timespec ts{};
  clock_gettime(CLOCK_BOOTTIME, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

Clock::TimerId QtClock::schedule(Instant due, std::function<void()> fire) {
  TimerId id = next_++;
  auto* timer = new QTimer();
  timer->setSingleShot(true);
  timer->setTimerType(Qt::PreciseTimer);
  Instant left = due - now();
  // Round up to whole milliseconds, so that the timer never fires early.
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  timer->setInterval(ms < 0 ? 0 : static_cast<int>(std::min<long long>(ms, INT32_MAX)));
  QObject::connect(timer, &QTimer::timeout, [this, id, fire = std::move(fire)] {
    auto it = timers_.find(id);
    if (it == timers_.end()) return;
    // The timer is still emitting, so it can't be deleted directly. Its entry goes before fire
    // runs, so that cancelling this id from within the callback does nothing.
    it->second->deleteLater();
    timers_.erase(it);
    fire();
  });
  timers_.emplace(id, timer);
  timer->start();
  return id;
}

void QtClock::cancel(TimerId id) {
  auto it = timers_.find(id);
  if (it == timers_.end()) return;
  it->second->stop();
  it->second->deleteLater();
  timers_.erase(it);
}

}  // namespace qm::core::async
