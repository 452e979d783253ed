// Backend: the one interface through which the app reaches the system.  Two
// implementations: the live backend (through the privileged helper) and the
// demo backend MockBackend (mock_backend.h).
//
// Everything runs on the runtime's executor (the main actor); the
// asynchronous members are coroutines that suspend while they wait.
// Operations that change something return an OperationResult and never
// throw; only listVolumes and engineInformation (and driverInformation and
// driverStatus built on it) report failure by throwing.  Queries that cannot
// be answered give their "not known" value.  The virtual members with a body
// here are the defaults; the non-virtual ones cannot be replaced.
#ifndef QM_QUILLMERECORE_BACKEND_H_
#define QM_QUILLMERECORE_BACKEND_H_

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "QuillmereCore/core_async.h"
#include "QuillmereCore/driver_records.h"
#include "QuillmereCore/operation_records.h"
#include "QuillmereCore/quick_entry.h"
#include "QuillmereCore/volume_model.h"
#include "QuillmereHelperKit/helper_status.h"

namespace qm::core {

using async::AsyncStream;
using async::Task;

// The phases a mount reports while the helper prints "@phase repair" and
// "@phase mount".
enum class MountPhase : uint8_t { repair, mount };

// Adopted by both backends besides Backend: the mount's phase reports, run
// on the executor.
class MountPhaseReporting {
 public:
  using Callback = std::function<void(const std::string& volumeID, MountPhase phase)>;
  virtual ~MountPhaseReporting() = default;
  virtual Callback onMountPhase() const = 0;
  virtual void setOnMountPhase(Callback callback) = 0;
};

struct AttachResult {
  OperationResult result;
  std::optional<std::string> volumeID;
};

class Backend {
 public:
  explicit Backend(async::Runtime& runtime) : runtime_(runtime) {}
  virtual ~Backend() = default;
  Backend(const Backend&) = delete;
  Backend& operator=(const Backend&) = delete;

  async::Runtime& runtime() const { return runtime_; }

  // 1: remembers why the next mount of the volume comes up read-only.
  virtual void expectReadOnly(std::optional<std::string> reason, const Volume& volume);
  virtual Task<AttachResult> attachImage(std::string path) = 0;                      // 2
  virtual Task<std::vector<Volume>> listVolumes() = 0;                               // 3, throws
  virtual AsyncStream<std::vector<Volume>> observeVolumes() = 0;                     // 4
  // 5: default: a stream that ends at once without elements.
  virtual AsyncStream<DiskArrivalEvent> observeDiskArrivals();
  virtual Task<std::vector<DriverInformation>> engineInformation() = 0;              // 6, throws
  virtual Task<OperationResult> mount(Volume volume, FileSystemEngine engine, Access access,
                                      bool noReplay) = 0;                            // 7
  virtual Task<std::optional<bool>> sleepUnmount() = 0;                              // 8
  virtual Task<OperationResult> setSleepUnmount(bool on) = 0;                        // 9
  virtual Task<std::optional<bool>> sleepExternal();                                 // 10: none
  virtual Task<OperationResult> setSleepExternal(bool on);                           // 11: not implemented
  virtual Task<std::vector<helperkit::LockedVolume>> lockedAfterSleep();             // 12: empty
  virtual Task<std::set<std::string>> mountingAfterSleep();                          // 13: empty
  virtual Task<OperationResult> unlockAfterSleep(std::string uuid);                  // 14: not implemented
  virtual Task<SpotlightState> spotlightStatus(Volume volume);                       // 15: unknown
  virtual Task<OperationResult> setSpotlight(Volume volume, bool on);                // 16: not implemented
  virtual Task<OperationResult> setMountPolicy(Volume volume, MountPolicy policy) = 0;  // 17
  virtual Task<OperationResult> unlock(Volume volume);                               // 18: not implemented
  virtual Task<std::set<std::string>> runningBackupVolumeIDs();                      // 19: empty
  virtual Task<OperationResult> unmount(Volume volume) = 0;                          // 20
  virtual Task<OperationResult> eject(Volume volume) = 0;                            // 21
  // 22: default: eject(volume), wholeDisk ignored.
  virtual Task<OperationResult> eject(Volume volume, bool wholeDisk);
  virtual Task<OperationResult> verify(Volume volume) = 0;                           // 23
  virtual Task<OperationResult> repair(Volume volume) = 0;                           // 24
  virtual Task<OperationResult> discardHibernation(Volume volume);                   // 25: not implemented
  virtual Task<OperationResult> erase(Volume volume, std::string name, EraseFormat format) = 0;  // 26
  virtual Task<OperationResult> eraseDisk(PhysicalDisk disk, std::string name, EraseFormat format,
                                          PartitionScheme scheme);                   // 27: not implemented
  virtual Task<OperationResult> eraseAPFSVolume(Volume volume, std::string name, EraseFormat format);  // 28
  virtual Task<TimeMachineState> timeMachineState();                                 // 29: empty
  virtual bool supportsQuickListing() const { return false; }                        // 30
  virtual Task<std::optional<std::vector<QuickEntry>>> quickListing();               // 31: none
  virtual Task<DriverUpdateFacts> driverUpdateFacts();                               // 32: noDriver
  virtual QuillmereUpdateSystem updateSystem();                                      // 33: live
  // The helper brings the Disk Utility file-system bundle in line with the
  // engine the settings name; throws what refused or failed.  Default:
  // nothing to reconcile.
  virtual Task<void> reconcileFSBundle();

  // Not replaceable.
  Task<OperationResult> erase(Volume volume, std::string name);  // as NTFS
  // The first kext entry of engineInformation, or a not-installed,
  // not-running one; its error is passed on.
  Task<DriverInformation> driverInformation();
  Task<DriverStatus> driverStatus();

 private:
  async::Runtime& runtime_;
};

}  // namespace qm::core

#endif  // QM_QUILLMERECORE_BACKEND_H_
