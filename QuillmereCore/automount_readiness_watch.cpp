/*
 * Turns readiness events and a periodic timer into automount retries. Both paths mark the watch
 * dirty, and one poll task waits a settle time, checks that nothing blocks automounting and then
 * runs the reconcile callback. Bus events arrive from make() on, the periodic retry only after
 * start(), and stop() ends both.
 */
#include "QuillmereCore/automount_readiness_watch.h"

#include <algorithm>

#include "QuillmereCore/readiness_admission.h"

namespace qm::core {

std::shared_ptr<ReadinessAutomountWatch> ReadinessAutomountWatch::make(async::Runtime& runtime, ReadinessBus& bus,
                                                                       Callbacks callbacks, Date startedAt,
                                                                       std::function<Date()> now) {
  std::shared_ptr<ReadinessAutomountWatch> w(
      new ReadinessAutomountWatch(runtime, bus, std::move(callbacks), startedAt, std::move(now)));
  // The subscription needs a weak pointer, so it is made after construction; a strong one in the
  // bus would keep the watch alive.
  std::weak_ptr<ReadinessAutomountWatch> weak = w;
  w->subscription_ = bus.observe([weak](const ReadinessEvent& e) {
    if (auto self = weak.lock()) self->handle(e);
  });
  return w;
}

ReadinessAutomountWatch::ReadinessAutomountWatch(async::Runtime& runtime, ReadinessBus& bus, Callbacks callbacks,
                                                 Date startedAt, std::function<Date()> now)
    : runtime_(runtime), bus_(bus), callbacks_(std::move(callbacks)), startedAt_(startedAt), now_(std::move(now)) {}

// stop() calls into the bus, so the bus must outlive the watch.
ReadinessAutomountWatch::~ReadinessAutomountWatch() { stop(); }

void ReadinessAutomountWatch::handle(const ReadinessEvent& event) {
  if (callbacks_.changed) callbacks_.changed(event);
  if (!event.newState.is(ReadinessState::Kind::ready)) return;
  const auto& required = automountRequiredFacts();
  if (event.id == ReadinessFactID::tccRemovable ||
      std::find(required.begin(), required.end(), event.id) != required.end()) {
    markDirty(AutomountRetryTrigger::event);
  }
}

void ReadinessAutomountWatch::markDirty(AutomountRetryTrigger trigger) {
  // A safety mark is not lowered by a later event, so a merged retry still counts as the safety
  // one.
  if (dirty_ != AutomountRetryTrigger::safety) dirty_ = trigger;
  // The running poll will see the new mark, so a burst of events shares one task.
  if (task_.valid()) return;
  taskSerial_ += 1;
  task_ = async::spawn(runtime_, poll(weak_from_this(), taskSerial_));
}

void ReadinessAutomountWatch::start() {
  if (safety_.valid()) return;
  safety_ = async::spawn(runtime_, runSafety(weak_from_this()));
}

void ReadinessAutomountWatch::stop() {
  if (subscription_) bus_.removeObserver(*subscription_);
  subscription_.reset();
  task_.cancel();
  task_ = {};
  safety_.cancel();
  safety_ = {};
  dirty_.reset();
}

async::Task<void> ReadinessAutomountWatch::poll(std::weak_ptr<ReadinessAutomountWatch> weak, uint64_t serial) {
  async::TaskContext& ctx = co_await async::currentTask();
  for (;;) {
    co_await async::sleepFor(async::seconds(kSettleSeconds));  // throws when cancelled
    std::shared_ptr<ReadinessAutomountWatch> self = weak.lock();
    if (!self || ctx.isCancelled() || self->taskSerial_ != serial) co_return;
    const AutomountRetryTrigger trigger = self->dirty_.value_or(AutomountRetryTrigger::event);
    // Cleared before the reconcile, so a mark set while it runs survives and causes another pass.
    // If automounting is blocked, the mark is spent and a later event or safety tick must set it
    // again.
    self->dirty_.reset();
    if (!automountBlocker(self->bus_.snapshot(), self->startedAt_, self->now_()) && self->callbacks_.reconcile) {
      // The copy keeps the callable alive while its task is suspended.
      auto reconcile = self->callbacks_.reconcile;
      async::Task<void> r = reconcile(trigger);
      co_await std::move(r);
    }
    // Stopped (or replaced by a newer poll) while the reconcile ran.
    if (ctx.isCancelled() || self->taskSerial_ != serial || !self->task_.valid()) co_return;
    if (!self->dirty_) {
      // An empty handle lets the next markDirty() spawn a new poll.
      self->task_ = {};
      co_return;
    }
  }
}

async::Task<void> ReadinessAutomountWatch::runSafety(std::weak_ptr<ReadinessAutomountWatch> weak) {
  async::TaskContext& ctx = co_await async::currentTask();
  for (;;) {
    co_await async::sleepFor(async::seconds(kSafetySeconds));  // throws when cancelled
    std::shared_ptr<ReadinessAutomountWatch> self = weak.lock();
    if (!self || ctx.isCancelled()) co_return;
    self->markDirty(AutomountRetryTrigger::safety);
  }
}

}  // namespace qm::core
