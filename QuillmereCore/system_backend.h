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
// Mount, unmount and eject of other file systems and of disk images go to
// the external commands (system_external_commands.h).
//
// Unlock, Spotlight and the mount preference: system_volume_requests.cpp.
//
// Time Machine: the external commands' tmutil questions, or the state
// hook when a test sets it.
//
// The sleep settings (system_sleep_settings.cpp) ask the helper afresh on
// every call; the helper keeps the preferences and the after-wake state.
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
#include "QuillmereCore/system_external_commands.h"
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
    // Other file systems' mount, unmount and eject; without a tool runner
    // they are refused as not implemented.
    ExternalVolumeCommands external;
    // The three erases; with no volume erase call the erases are refused
    // as not implemented.
    EraseCalls erase;
    // Image attach; with no tool runner it is refused as not implemented.
    ImageCommands imageCommands;
    // Verify, repair and discard; each refused as not implemented without
    // its call.
    MaintenanceCalls maintenance;
    // The helper's hibernation check of a device (blocking, run on a thread
    // of its own; may throw).  Without it no volume is asked about.
    std::function<helperkit::ToolCheck(const std::string& device)> hibernationStateCall;
    // The helper's sleep preferences and after-wake state (blocking; may
    // throw).  Reads without their call answer unknown or empty; changes
    // without theirs are refused as not implemented.
    std::function<std::optional<bool>()> sleepUnmountCall;
    std::function<std::optional<bool>()> sleepExternalCall;
    std::function<void(bool)> setSleepUnmountCall;
    std::function<void(bool)> setSleepExternalCall;
    std::function<std::vector<helperkit::LockedVolume>()> lockedAfterSleepCall;
    std::function<std::vector<std::string>()> mountingAfterSleepCall;
    // Test hook: when set, the quick listing serves it.
    std::function<Task<std::optional<std::vector<QuickEntry>>>()> quickListingCall;
    // The image path a whole disk was attached from, or none (disks are
    // not images, or it cannot be told); may be empty.
    std::function<std::optional<std::string>(const std::string& disk)> diskImagePath;
    // Unlock of a locked external APFS volume (UUID, prompt sentence), the
    // helper's Spotlight requests and the stored mount preference
    // (blocking; may throw).  Without its call each is refused as not
    // implemented (the Spotlight state is unknown).
    std::function<void(const std::string& uuid, const std::string& prompt)> unlockCall;
    std::function<helperkit::HelperEvent(const helperkit::HelperRequest&)> spotlightCall;
    std::function<void(const std::string& device, MountPolicy policy)> mountPolicyCall;
    // Opens a raw device node for reading and closes it (blocking; the
    // system may hold it while its removable-volume consent prompt is up).
    std::function<void(const std::string& path)> openRawDevice;
    // Test hook: when set, timeMachineState serves it and tmutil is not run
    // for it.
    std::function<Task<TimeMachineState>()> timeMachineStateCall;
    // Unlocks a volume left locked after wake; the prompt is the password
    // dialog's sentence.
    std::function<void(const std::string& uuid, const std::string& prompt)> unlockAfterSleepCall;
    // The helper's reconciliation of the file-system bundle (blocking; may
    // throw).  Without it there is nothing to reconcile.
    std::function<void()> reconcileFSBundleCall;
  };

  // The last hibernation answer about a volume, and the situation (device,
  // mount state, access) it was given for.
  struct HibernationEntry {
    std::string key;
    HibernationState state = HibernationState::unknown;
    Date asked;
  };
  // An unknown answer is asked again after this long.
  static constexpr double kHibernationRetrySeconds = 30;

  static std::shared_ptr<SystemBackend> make(async::Runtime& runtime, Calls calls);

  // Memories kept per volume id for the backend's life.
  std::set<std::string> needsRepair;
  std::map<std::string, std::pair<Health, Date>> verifiedHealth;
  std::map<std::string, std::string> readOnlyReasons;
  std::map<std::string, std::string> expectedReadOnlyReasons;
  std::map<std::string, HibernationEntry> hibernation;
  std::set<std::string> hibernationAsking;

  bool watching() const { return watcher_ != nullptr; }

  // Backend.
  void expectReadOnly(std::optional<std::string> reason, const Volume& volume) override;
  Task<AttachResult> attachImage(std::string path) override;
  Task<std::vector<Volume>> listVolumes() override;
  AsyncStream<std::vector<Volume>> observeVolumes() override;
  AsyncStream<DiskArrivalEvent> observeDiskArrivals() override;
  Task<std::vector<DriverInformation>> engineInformation() override;
  // The cheap first listing: the partitions and volumes of the disk list,
  // each with its disk's arrival (one description per disk); none when
  // the list cannot be had.  The system's own images are left out.
  bool supportsQuickListing() const override { return !calls_.volumeListing || calls_.quickListingCall != nullptr; }
  Task<std::optional<std::vector<QuickEntry>>> quickListing() override;
  Task<OperationResult> mount(Volume volume, FileSystemEngine engine, Access access, bool noReplay) override;
  Task<std::optional<bool>> sleepUnmount() override;
  Task<OperationResult> setSleepUnmount(bool on) override;
  Task<std::optional<bool>> sleepExternal() override;
  Task<OperationResult> setSleepExternal(bool on) override;
  Task<std::vector<helperkit::LockedVolume>> lockedAfterSleep() override;
  Task<std::set<std::string>> mountingAfterSleep() override;
  Task<OperationResult> unlockAfterSleep(std::string uuid) override;
  Task<OperationResult> setMountPolicy(Volume volume, MountPolicy policy) override;
  Task<OperationResult> unlock(Volume volume) override;
  Task<SpotlightState> spotlightStatus(Volume volume) override;
  Task<TimeMachineState> timeMachineState() override;
  Task<void> reconcileFSBundle() override;
  Task<std::set<std::string>> runningBackupVolumeIDs() override;
  Task<OperationResult> setSpotlight(Volume volume, bool on) override;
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

  // The removable-volume consent request: opens "/dev/r" + device (a
  // diskN or diskNsM name; anything else, or none, opens nothing) on a
  // thread of its own and returns when the open has finished or after
  // `wait` seconds, whichever comes first.  Reports nothing.
  Task<void> requestRemovableVolumeAccess(std::string wholeDisk, std::optional<std::string> device, double wait);

  // The debounced re-listing: 0.15 s after the last call, one listing for
  // the volume observers; a new call cancels the pending one.
  void scheduleRefresh();

 private:
  SystemBackend(async::Runtime& runtime, Calls calls) : Backend(runtime), calls_(std::move(calls)) {}
  void startWatchingIfNeeded();
  void stopWatchingIfIdle();
  void diskChanged(std::optional<DiskArrivalEvent> event);
  static Task<void> refreshAfterDelay(std::weak_ptr<SystemBackend> weak);
  // Marks a listed volume from the last hibernation answer and asks the
  // helper in the background when that answer is missing, stale (unknown
  // and 30 s old) or for another situation; a flip re-lists.
  void applyHibernation(Volume& volume);
  static Task<void> askHibernation(std::weak_ptr<SystemBackend> weak,
                                   std::function<helperkit::ToolCheck(const std::string&)> call, std::string device,
                                   std::string id, std::string key);
  Date now() const;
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
