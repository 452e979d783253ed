// The automount readiness watch: turns the readiness bus's changes into
// calls of `reconcile` at the moments automount may go on.
//
// A change of a fact automount depends on (automountRequiredFacts() and
// tcc.removable) to ready marks the watch dirty; one second later a single
// check runs, and when no fact blocks automount (automountBlocker) it calls
// `reconcile` with the reason of the check.  A safety tick every 60 s marks
// the watch too, so facts that never announce themselves are seen within a
// minute.  Every event also goes to `changed`, first.
//
// A `safety` mark is never lowered to `event`: the trigger decides whether
// the automount queue waits out its back-off (automount_queue.h).
//
// Threading: the executor's thread only.  The tasks hold the watch weakly;
// the owner keeps it and stops it (or drops it: the destructor stops).
#ifndef QM_QUILLMERECORE_AUTOMOUNT_READINESS_WATCH_H_
#define QM_QUILLMERECORE_AUTOMOUNT_READINESS_WATCH_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "QuillmereCore/automount_queue.h"
#include "QuillmereCore/core_async.h"
#include "QuillmereCore/readiness_bus.h"

namespace qm::core {

class ReadinessAutomountWatch : public std::enable_shared_from_this<ReadinessAutomountWatch> {
 public:
  static constexpr double kSettleSeconds = 1;
  static constexpr double kSafetySeconds = 60;

  struct Callbacks {
    std::function<void(const ReadinessEvent&)> changed;
    std::function<async::Task<void>(AutomountRetryTrigger)> reconcile;
  };

  // Subscribed to `bus`, which must outlive the watch; the safety loop
  // starts with start().
  static std::shared_ptr<ReadinessAutomountWatch> make(async::Runtime& runtime, ReadinessBus& bus,
                                                       Callbacks callbacks, Date startedAt, std::function<Date()> now);
  ~ReadinessAutomountWatch();
  ReadinessAutomountWatch(const ReadinessAutomountWatch&) = delete;
  ReadinessAutomountWatch& operator=(const ReadinessAutomountWatch&) = delete;

  void handle(const ReadinessEvent& event);
  void start();
  void markDirty(AutomountRetryTrigger trigger);
  // Unsubscribes, cancels both tasks and drops a pending mark.  A running
  // reconcile is not interrupted.
  void stop();

  const std::optional<AutomountRetryTrigger>& dirty() const { return dirty_; }
  bool subscribed() const { return subscription_.has_value(); }

 private:
  ReadinessAutomountWatch(async::Runtime& runtime, ReadinessBus& bus, Callbacks callbacks, Date startedAt,
                          std::function<Date()> now);
  static async::Task<void> poll(std::weak_ptr<ReadinessAutomountWatch> weak, uint64_t serial);
  static async::Task<void> runSafety(std::weak_ptr<ReadinessAutomountWatch> weak);

  async::Runtime& runtime_;
  ReadinessBus& bus_;
  Callbacks callbacks_;
  Date startedAt_;
  std::function<Date()> now_;
  std::optional<UUID> subscription_;
  async::TaskHandle<void> task_;
  uint64_t taskSerial_ = 0;  // the current poll task's; an older one ends
  async::TaskHandle<void> safety_;
  std::optional<AutomountRetryTrigger> dirty_;
};

}  // namespace qm::core

#endif  // QM_QUILLMERECORE_AUTOMOUNT_READINESS_WATCH_H_
