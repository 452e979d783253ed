// SystemBackend: the live Backend.  It lists the machine's disks through
// the system listing (disk_listing.h), merges what it remembers per volume,
// and feeds the two observation streams from a disk watcher with a 0.15 s
// debounced re-listing.
//
// Every system access is a replaceable call (Calls); the backend itself
// only decides, merges and remembers.  Nothing starts at construction: the
// first tool run, helper question or watcher comes with the first operation
// or subscription.
//
// Threading: every member runs on the runtime's executor (the main actor).
// The watcher's handler may be called from any thread; it posts to the
// executor.  Tasks the backend starts hold it weakly, so make() it as a
// shared_ptr.
//
// Not built yet (XXX): mount, unmount and eject of other file systems and
// disk images (the external commands), unlock, Spotlight, policy, sleep
// and Time Machine answer OperationResult::notImplemented();
// the live disk watcher over the disk lab's event log; the hibernation
// questions.
#ifndef QM_QUILLMERECORE_SYSTEM_BACKEND_H_
#define QM_QUILLMERECORE_SYSTEM_BACKEND_H_

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "QuillmereCore/backend.h"
#include "QuillmereCore/disk_listing.h"
#include "QuillmereCore/erase_calls.h"
#include "QuillmereCore/image_commands.h"
#include "QuillmereCore/maintenance_calls.h"
#include "QuillmereCore/mount_check.h"
#include "QuillmereCore/volume_actions.h"
#include "QuillmereHelperKit/mount_policy_store.h"

namespace qm::core {

// Reports disk changes for as long as it lives: an arrival or removal, or
// none when something changed without one.  Destroying it unregisters.
class DiskWatcher {
 public:
  using Handler = std::function<void(std::optional<DiskArrivalEvent>)>;
  virtual ~DiskWatcher() = default;
};

// The arrival a disk's change announces: none for a name without a disk
// number, an internal disk, or one of the system's own images (`imagePath`
// of the whole disk).  `description` is the whole disk's.
std::optional<ArrivingDisk> arrivingDisk(const std::string& bsdName, const std::optional<std::string>& wholeDiskName,
                                         const helperkit::PropertyList& description,
                                         const std::optional<std::string>& imagePath);

// The lower-cased type names that never belong to another NTFS driver.
const std::set<std::string>& builtInFileSystemTypes();

class SystemBackend final : public Backend, public MountPhaseReporting,
                            public std::enable_shared_from_this<SystemBackend> {
 public:
  struct Calls {
    ListingCalls listing;
    // Test hook: when set, listVolumes serves it and no watcher is made.
    std::function<Task<std::vector<Volume>>()> volumeListing;
    MountCheckReader mountCheckReader{MountCheckReader::defaultFolder()};
    std::function<std::string()> fstabReader;  // throws when unreadable
    std::function<helperkit::MountPolicyStore()> mountPolicyStoreReader;
    // Device -> image path of the attached images; may throw.
    std::function<Task<std::map<std::string, std::string>>()> attachedImages;
    // The type name of the file system mounted at a path, or none.
    std::function<std::optional<std::string>(const std::string& mountPoint)> mountedTypeName;
    // Other NTFS drivers by type name; may throw.
    std::function<Task<std::map<std::string, ForeignNTFSDriver>>()> foreignDrivers;
    // Makes a watcher, or none when it cannot.
    std::function<std::unique_ptr<DiskWatcher>(DiskWatcher::Handler)> makeWatcher;
    // NTFS mounts (either engine) and the helper's unmount and ejects.
    MountEngine kext;
    VolumeActions actions;
    // The three erases; with no volume erase call the erases are refused
    // as not implemented.
    EraseCalls erase;
    // Image attach; with no tool runner it is refused as not implemented.
    ImageCommands imageCommands;
    // Verify, repair and discard; each refused as not implemented without
    // its call.
    MaintenanceCalls maintenance;
  };

  static std::shared_ptr<SystemBackend> make(async::Runtime& runtime, Calls calls);

  // Memories kept per volume id for the backend's life.
  std::set<std::string> needsRepair;
  std::map<std::string, std::pair<Health, Date>> verifiedHealth;
  std::map<std::string, std::string> readOnlyReasons;
  std::map<std::string, std::string> expectedReadOnlyReasons;

  bool watching() const { return watcher_ != nullptr; }

  // Backend.
  void expectReadOnly(std::optional<std::string> reason, const Volume& volume) override;
  Task<AttachResult> attachImage(std::string path) override;
  Task<std::vector<Volume>> listVolumes() override;
  AsyncStream<std::vector<Volume>> observeVolumes() override;
  AsyncStream<DiskArrivalEvent> observeDiskArrivals() override;
  Task<std::vector<DriverInformation>> engineInformation() override;
  Task<OperationResult> mount(Volume volume, FileSystemEngine engine, Access access, bool noReplay) override;
  Task<std::optional<bool>> sleepUnmount() override;
  Task<OperationResult> setSleepUnmount(bool on) override;
  Task<OperationResult> setMountPolicy(Volume volume, MountPolicy policy) override;
  Task<OperationResult> unmount(Volume volume) override;
  Task<OperationResult> eject(Volume volume) override;
  Task<OperationResult> eject(Volume volume, bool wholeDisk) override;
  Task<OperationResult> verify(Volume volume) override;
  Task<OperationResult> repair(Volume volume) override;
  Task<OperationResult> discardHibernation(Volume volume) override;
  Task<OperationResult> erase(Volume volume, std::string name, EraseFormat format) override;
  Task<OperationResult> eraseAPFSVolume(Volume volume, std::string name, EraseFormat format) override;
  Task<OperationResult> eraseDisk(PhysicalDisk disk, std::string name, EraseFormat format,
                                  PartitionScheme scheme) override;

  // MountPhaseReporting.
  Callback onMountPhase() const override { return onMountPhase_; }
  void setOnMountPhase(Callback callback) override { onMountPhase_ = std::move(callback); }

  // The debounced re-listing: 0.15 s after the last call, one listing for
  // the volume observers; a new call cancels the pending one.
  void scheduleRefresh();

 private:
  SystemBackend(async::Runtime& runtime, Calls calls) : Backend(runtime), calls_(std::move(calls)) {}
  void startWatchingIfNeeded();
  void stopWatchingIfIdle();
  void diskChanged(std::optional<DiskArrivalEvent> event);
  static Task<void> refreshAfterDelay(std::weak_ptr<SystemBackend> weak);
  std::vector<Volume> merge(const std::vector<Volume>& raw, const std::vector<std::optional<MountCheck>>& checks,
                            const std::string& fstab, const helperkit::MountPolicyStore& store,
                            const std::map<std::string, std::string>& images,
                            const std::map<std::string, std::string>& candidates,
                            const std::map<std::string, ForeignNTFSDriver>& drivers);

  Calls calls_;
  Callback onMountPhase_;
  std::unique_ptr<DiskWatcher> watcher_;
  std::map<std::string, AsyncStream<std::vector<Volume>>::Continuation> continuations_;
  std::map<std::string, AsyncStream<DiskArrivalEvent>::Continuation> arrivalContinuations_;
  async::TaskHandle<void> refreshTask_;
};

}  // namespace qm::core

#endif  // QM_QUILLMERECORE_SYSTEM_BACKEND_H_
