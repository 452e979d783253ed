// The automount coordinator: takes NTFS volumes away from the system's own
// automount while the FSKit engine is in use and hands them to its queue
// (automount_queue.h), which mounts them through the helper.
//
// It keeps one session with the disk arbitration service (an interface here:
// the disk lab serves it on Linux, tests fake it).  It answers mount-approval
// requests synchronously (dissent from the system's mount of volumes the
// FSKit engine serves), claims each disk it took over until the disk's
// volume is mounted (the claim goes 5 s after a mount path shows, or after
// 600 one-second rounds), forgets disks that disappear, runs the start-up
// reconcile over a volume list and forwards the rest to the queue.
//
// Threading: the executor's thread only; the session calls the handlers
// there.  Claim watches are tasks holding the coordinator weakly.
//
// On Linux the session is LabArbitrationSession (arbitration_lab_session.h),
// over the disk lab's approval sockets, claim files and event log.
//
// The end-to-end run (disklab/automount_live_test.cpp) mounts through the
// real helper daemon.  Not built yet (XXX): the backend's live disk watcher.
#ifndef QM_QUILLMERECORE_AUTOMOUNT_COORDINATOR_H_
#define QM_QUILLMERECORE_AUTOMOUNT_COORDINATOR_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "QuillmereCore/automount_queue.h"
#include "QuillmereCore/backend.h"
#include "QuillmereHelperKit/property_list.h"

namespace qm::core {

// A disk as the arbitration service shows it.
class ArbitrationDisk {
 public:
  virtual ~ArbitrationDisk() = default;
  virtual std::optional<std::string> bsdName() const = 0;
  // The current description ("DAVolumeKind", "DAVolumeUUID", "DAVolumePath",
  // ...), none when it cannot be read.
  virtual std::optional<helperkit::PropertyList> description() const = 0;
  // The whole disk this one is part of (itself for a whole disk), or null.
  virtual std::shared_ptr<ArbitrationDisk> wholeDisk() const = 0;
};

struct MountDissent {
  uint32_t status = 0;
  std::string message;
};

class ArbitrationSession {
 public:
  using ApprovalHandler = std::function<std::optional<MountDissent>(const std::shared_ptr<ArbitrationDisk>&)>;
  using DisappearedHandler = std::function<void(const std::shared_ptr<ArbitrationDisk>&)>;
  virtual ~ArbitrationSession() = default;
  // For every disk the system is about to mount; an empty handler
  // unregisters.  The answer is the handler's return value.
  virtual void setMountApproval(ApprovalHandler handler) = 0;
  virtual void setDiskDisappeared(DisappearedHandler handler) = 0;
  // Exclusive use of the disk; requests to release it are always granted.
  virtual void claim(const std::shared_ptr<ArbitrationDisk>& disk) = 0;
  virtual void unclaim(const std::shared_ptr<ArbitrationDisk>& disk) = 0;
};

class FSKitAutomount : public std::enable_shared_from_this<FSKitAutomount> {
 public:
  // The arbitration service's "not permitted" status and the dissent text.
  static constexpr uint32_t kDissentStatus = 0xF8DA0008;
  static constexpr std::string_view kDissentMessage = "Marrowby Drive mounts this volume through FSKit";
  static constexpr int kClaimWatchRounds = 600;
  static constexpr double kReleaseAfterMountSeconds = 5;

  struct Environment {
    // None: the service is unavailable and there is no coordinator.
    std::function<std::unique_ptr<ArbitrationSession>()> openSession;
    std::function<std::vector<FileSystemEngine>()> availableEngines;
    std::function<FileSystemEngine()> activeEngine;  // the user's choice among them
    std::function<bool()> enabled;                   // the app's gate
    std::function<void()> idle = [] {};
    std::function<ReadinessSnapshot()> snapshot;
    std::function<void(const Volume&, const OperationResult&)> completed;
    // The registry's console sessions (automount_console_lock.h).
    std::function<std::optional<helperkit::PropertyList>()> consoleUsers;
    // Default: "/etc/fstab" as text, a missing file empty.
    std::function<std::string()> fstab;
    // Default: the policy store at its default path.
    std::function<helperkit::MountPolicyStore()> mountPolicyStore;
    std::function<async::Task<OperationResult>(Volume, Access)> mount;
    std::function<async::Task<OperationResult>(Volume)> unmount;
    std::function<void(const std::string&)> log = [](const std::string&) {};
    // Defaults as the queue's.
    std::function<Date()> now;
    std::function<async::Task<void>(async::Duration)> retryDelay;
  };

  // Binds mount (FSKit engine, no replay skipped) and unmount to `backend`,
  // which must outlive the coordinator.
  static void bindBackend(Environment& env, Backend& backend);

  // None when no session can be opened.
  static std::shared_ptr<FSKitAutomount> create(async::Runtime& runtime, Environment env);
  ~FSKitAutomount();
  FSKitAutomount(const FSKitAutomount&) = delete;
  FSKitAutomount& operator=(const FSKitAutomount&) = delete;

  bool isRunning() const { return queue_->isRunning(); }
  void reconcile(const std::vector<Volume>& volumes);
  void setChanged(std::function<void()> changed) { queue_->changed = std::move(changed); }

  // Forwarded to the queue.
  void stop() { queue_->stop(); }
  void deferForReadinessAfterUpdate(const Volume& v) { queue_->deferForReadinessAfterUpdate(v); }
  void readinessChanged(ReadinessFactID fact) { queue_->readinessChanged(fact); }
  bool contains(const Volume& v) const { return queue_->contains(v); }
  bool intendsToMount(const Volume& v) const { return queue_->intendsToMount(v); }
  bool isMounting(const Volume& v) const { return queue_->isMounting(v); }
  void retryPending(const std::vector<Volume>& v, AutomountRetryTrigger t) { queue_->retryPending(v, t); }
  void retainVolumes(const std::vector<Volume>& v) { queue_->retainVolumes(v); }
  void manualAction(const Volume& v) { queue_->manualAction(v); }
  void resumeAfterUnlock() { queue_->resumeAfterUnlock(); }

  FSKitAutomountQueue& queue() { return *queue_; }
  bool isClaimed(const std::string& device) const { return claims_.count(device) > 0; }

 private:
  struct Claim {
    std::shared_ptr<ArbitrationDisk> disk;
    async::TaskHandle<void> watch;
  };

  FSKitAutomount(async::Runtime& runtime, Environment env, std::unique_ptr<ArbitrationSession> session);
  void start();
  bool queueEnabled() const;
  bool shouldDissent(const std::shared_ptr<ArbitrationDisk>& disk);
  void claim(const std::shared_ptr<ArbitrationDisk>& disk, const std::string& device);
  void releaseClaim(const std::string& device);
  void diskDisappeared(const std::shared_ptr<ArbitrationDisk>& disk);
  static async::Task<void> watchClaim(std::weak_ptr<FSKitAutomount> self, std::string device,
                                      std::shared_ptr<ArbitrationDisk> disk);

  async::Runtime& runtime_;
  Environment env_;
  std::unique_ptr<ArbitrationSession> session_;
  std::shared_ptr<FSKitAutomountQueue> queue_;
  std::map<std::string, Claim> claims_;
};

}  // namespace qm::core

#endif  // QM_QUILLMERECORE_AUTOMOUNT_COORDINATOR_H_
