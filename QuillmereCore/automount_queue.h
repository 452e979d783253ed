// The automount queue: mounts NTFS volumes through the FSKit engine for the
// automount coordinator (automount_coordinator.h), one run at a time across
// all volumes.
//
// Per volume it keeps: a pending entry (by device, with a fresh token and the
// remount mark), the single running task, a readiness parking (the volume
// waits until the system is ready, with a growing delay), a handled-by-hand
// mark (automount leaves the volume alone) and the text of the last failure.
// A volume may be pending and parked at once while a retry runs.
//
// A run honours the mount preference (read-write, read-only, off), remounts a
// volume another driver mounted, retries a busy helper 5 more times 3 s
// apart, and parks a volume the system is not ready for with a delay of
// min(60 * 2^(failures - 1), 1800) s.  After every suspension it checks
// cancellation and its token, so forget(), manualAction() or a re-queued
// entry during a mount make the late result harmless: a cancelled or
// replaced run never reports.
//
// Threading: the executor's thread only.  Runs are tasks of the runtime that
// hold the queue weakly; destroying the queue cancels them.
#ifndef QM_QUILLMERECORE_AUTOMOUNT_QUEUE_H_
#define QM_QUILLMERECORE_AUTOMOUNT_QUEUE_H_

#include <compare>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "QuillmereCore/automount_rules.h"
#include "QuillmereCore/core_async.h"
#include "QuillmereCore/operation_records.h"
#include "QuillmereCore/readiness_bus.h"
#include "QuillmereCore/volume_model.h"
#include "QuillmereHelperKit/mount_policy_store.h"

namespace qm::core {

enum class AutomountRetryTrigger : uint8_t {
  event,   // something happened (readiness change, new volume list)
  safety,  // the periodic safety retry, the only one that waits out the backoff
};

class FSKitAutomountQueue : public std::enable_shared_from_this<FSKitAutomountQueue> {
 public:
  struct Identity {
    std::string uuid;    // Volume::id
    std::string device;  // Volume::device
    auto operator<=>(const Identity&) const = default;
    bool operator==(const Identity&) const = default;
  };
  struct Pending {
    UUID token;
    Volume volume;
    bool reconcile = false;  // mounted by another driver: unmount first
  };
  struct ReadinessPending {
    std::optional<std::string> code;  // failure text that parked it (automountFailureText)
    std::map<ReadinessFactID, ReadinessState> states;  // watched facts when last written
    int failures = 0;  // consecutive readiness failures, at most kFailureCap
    Date retryAt;      // earliest next safety retry
    bool changed = false;  // a watched fact changed since last written
    Date since;            // when the volume was first parked
  };

  struct Environment {
    std::function<ReadinessSnapshot()> snapshot;
    std::function<Date()> now;  // default: the runtime clock's wall time
    // Default: a sleep on the runtime's clock (throws when cancelled).
    std::function<async::Task<void>(async::Duration)> retryDelay;
    std::function<void()> idle = [] {};  // after every finished run
    std::function<bool()> locked;        // console locked or nobody at it
    std::function<bool()> enabled;       // the automount gate
    std::function<std::string()> fstab;  // "/etc/fstab"; may throw
    std::function<helperkit::MountPolicyStore()> mountPolicyStore;
    std::function<async::Task<OperationResult>(Volume, Access)> mount;
    std::function<async::Task<OperationResult>(Volume)> unmount;
    std::function<void(const Volume&, const OperationResult&)> completed;
  };

  static constexpr double kRetryPauseSeconds = 3;
  static constexpr int kFurtherAttempts = 5;
  static constexpr int kFailureCap = 6;
  static constexpr double kIntentWindowSeconds = 60;
  static constexpr int32_t kPolicyReadExitCode = 78;

  // The watched facts, in order.
  static const std::vector<ReadinessFactID>& watchedFacts();
  // Seconds from a readiness failure to the next safety retry.
  static double backoffSeconds(int failures);

  static std::shared_ptr<FSKitAutomountQueue> create(async::Runtime& runtime, Environment env);
  ~FSKitAutomountQueue();
  FSKitAutomountQueue(const FSKitAutomountQueue&) = delete;
  FSKitAutomountQueue& operator=(const FSKitAutomountQueue&) = delete;

  // Called after each change of the pending or parked entries.
  std::function<void()> changed = [] {};

  void enqueue(const Volume& volume, bool reconcile);
  void retainVolumes(const std::vector<Volume>& volumes);
  void retryPending(const std::vector<Volume>& volumes, AutomountRetryTrigger trigger);
  void readinessChanged(ReadinessFactID fact);
  void deferForReadinessAfterUpdate(const Volume& volume);
  void manualAction(const Volume& volume);
  void forget(const std::string& device);
  void stop();
  void resumeAfterUnlock();
  bool contains(const Volume& volume) const;
  bool intendsToMount(const Volume& volume) const;
  bool isMounting(const Volume& volume) const;

  // A newly approved disk cancels earlier handled-by-hand marks of its device.
  void clearManualMarks(const std::string& device);
  bool isRunning() const { return !tasks_.empty(); }
  const std::map<std::string, Pending>& pending() const { return pending_; }
  const std::map<Identity, ReadinessPending>& readinessPending() const { return readinessPending_; }
  const std::map<Identity, std::string>& lastFailure() const { return lastFailure_; }
  const std::set<Identity>& manual() const { return manual_; }

 private:
  FSKitAutomountQueue(async::Runtime& runtime, Environment env);
  static Identity identity(const Volume& v) { return {v.id, v.device}; }

  void startRun(const std::string& device);
  static async::Task<void> run(std::weak_ptr<FSKitAutomountQueue> self, std::string device, Pending entry);
  static async::Task<void> runSteps(std::weak_ptr<FSKitAutomountQueue> self, std::string device, Pending entry);
  void finish(const std::string& device, const Pending& entry);
  bool isCurrent(const std::string& device, const UUID& token) const;
  void removePending(const std::string& device);
  void report(const std::string& device, const Pending& entry, OperationResult result, bool cancelled);
  void deferForReadiness(const Volume& volume, const std::optional<OperationResult>& result);
  void recordLastFailure(const Volume& volume, const OperationResult& result);
  void handleResult(const Volume& volume, const OperationResult& result);
  std::map<ReadinessFactID, ReadinessState> readinessStates() const;

  async::Runtime& runtime_;
  Environment env_;
  std::map<std::string, Pending> pending_;
  std::map<std::string, async::TaskHandle<void>> tasks_;  // at most one
  std::map<Identity, ReadinessPending> readinessPending_;
  std::map<Identity, std::string> lastFailure_;
  std::set<Identity> manual_;
};

}  // namespace qm::core

#endif  // QM_QUILLMERECORE_AUTOMOUNT_QUEUE_H_
