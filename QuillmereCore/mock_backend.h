// MockBackend: the demo backend of demo mode and the self-test.  It touches
// no disk, runs no tool and talks to no helper: a list of mock volumes in
// memory, simulated waits on the runtime's clock, one-shot outcomes, and
// results whose output says that no disk was accessed.
//
// Files: mock_backend.cpp (state, samples, listing, observation, driver
// facts, the simulated update system), mock_simulator.cpp (the shared
// simulation of one operation, the in-use release and the reconnect tasks),
// mock_volume_ops.cpp (attach, mount with its phases, unlock, the simple
// hand-overs), mock_erase.cpp (the three erases), mock_settings.cpp (sleep,
// Spotlight, mount policy, backups, Time Machine).
//
// Threading: everything runs on the runtime's executor, except
// MockUpdateState, whose fields the update system's closures reach from any
// thread under its lock.  Background tasks (release, reconnect, observer
// removal) hold the backend weakly and do nothing once it is gone, so a
// MockBackend is always owned by a shared_ptr (make()).
#ifndef QM_QUILLMERECORE_MOCK_BACKEND_H_
#define QM_QUILLMERECORE_MOCK_BACKEND_H_

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "QuillmereCore/backend.h"

namespace qm::core {

enum class MockOutcome : uint8_t { success, problems, fail, disconnect };

// The simulated helper and driver update state; the only part other threads
// reach.
class MockUpdateState {
 public:
  DriverUpdateFacts current() const;
  void setCurrent(DriverUpdateFacts facts);
  std::optional<std::string> helper() const;
  void setHelper(std::optional<std::string> version);
  int32_t pid() const;
  std::optional<std::string> refusal() const;
  void setRefusal(std::optional<std::string> text);

  // Throws HelperClientError::unavailable when the helper is not running.
  helperkit::HelperStatus helperStatus() const;
  // The helper restarts with the app's helper version and the next pid.
  void restart();
  // Installs the bundled driver when `kextUUID` is the bundled kext; throws
  // HelperClientError::rejected otherwise or when a refusal is armed.
  std::string installDriver(const UUID& kextUUID);

 private:
  mutable std::mutex lock_;
  DriverUpdateFacts current_ = DriverUpdateFacts::mockCurrent();  // guarded by lock_
  std::optional<std::string> helper_;                             // guarded by lock_
  int32_t pid_ = 100;                                             // guarded by lock_
  std::optional<std::string> refusal_;                            // guarded by lock_

 public:
  MockUpdateState();
};

class MockBackend final : public Backend,
                          public MountPhaseReporting,
                          public std::enable_shared_from_this<MockBackend> {
 public:
  struct Options {
    std::optional<std::vector<Volume>> volumes;  // none: the samples
    double delayScale = 1;
    DriverStatus status = DriverStatus::running;
    double reconnectDelay = 5;
    double busyReleaseDelay = 3;
    std::optional<double> initialLoadDelay;  // none: 0.6 x delayScale
  };
  static std::shared_ptr<MockBackend> make(async::Runtime& runtime, Options options);

  // The eight sample volumes; sample 1's checkedAt is `now` minus a day.
  static std::vector<Volume> samples(Date now);

  using OperationDelay = std::function<Task<void>(std::string volumeID, OperationKind kind)>;
  using PhaseDelay = std::function<Task<void>(std::string volumeID, MountPhase phase)>;

  // Knobs and state, public as the demo and its tests drive them directly.
  OperationDelay operationDelay;
  std::map<std::string, std::vector<std::string>> mountPhaseLines;
  PhaseDelay phaseDelay;
  std::vector<Volume> volumes;
  std::set<std::string> replayFailures{"games"};
  std::optional<MockOutcome> nextOutcome;
  std::set<std::string> backupVolumeIDs;
  bool nextUnlockCancelled = false;
  TimeMachineState timeMachine;
  bool sleepUnmountEnabled = false;
  bool sleepExternalEnabled = false;
  std::vector<helperkit::LockedVolume> sleepLockedVolumes;
  std::set<std::string> sleepMountingUUIDs;
  bool driverUUIDMismatch = false;
  DriverStatus status;
  MountPolicy attachedMountPolicy = MountPolicy::readWrite;
  bool failMountAfterAttach = false;
  std::map<std::string, std::string> expectedReadOnlyReasons;
  std::map<std::string, SpotlightState> spotlightStates;

  double delay() const { return delay_; }
  double initialLoadDelay() const { return initialLoadDelay_; }
  double reconnectDelay() const { return reconnectDelay_; }
  double busyReleaseDelay() const { return busyReleaseDelay_; }
  bool didInitialRead() const { return didInitialRead_; }
  size_t observerCount() const { return observers_.size(); }
  bool hasReleaseTask(const std::string& id) const { return releaseTasks_.count(id) > 0; }
  bool hasReconnectTask(const std::string& id) const { return reconnectTasks_.count(id) > 0; }
  const std::shared_ptr<MockUpdateState>& update() const { return update_; }

  // The update state's fields, each read and written under its lock.
  DriverUpdateFacts driverUpdate() const { return update_->current(); }
  void setDriverUpdate(DriverUpdateFacts f) { update_->setCurrent(std::move(f)); }
  std::optional<std::string> helperVersion() const { return update_->helper(); }
  void setHelperVersion(std::optional<std::string> v) { update_->setHelper(std::move(v)); }
  std::optional<std::string> nextUpdateFailure() const { return update_->refusal(); }
  void setNextUpdateFailure(std::optional<std::string> t) { update_->setRefusal(std::move(t)); }

  // The self-test's hook: files are open on the volume.
  void simulateOpenFiles(const std::string& volumeID);
  // Yields the whole list to every open observation stream.
  void notifyObservers();

  // The shared simulation of one operation (mock_simulator.cpp).
  Task<OperationResult> simulate(OperationKind kind, Volume volume, std::optional<Access> access, bool noReplay,
                                 std::optional<std::string> name, EraseFormat format);

  // MountPhaseReporting.
  Callback onMountPhase() const override { return onMountPhase_; }
  void setOnMountPhase(Callback callback) override { onMountPhase_ = std::move(callback); }

  // Backend.
  void expectReadOnly(std::optional<std::string> reason, const Volume& volume) override;
  Task<AttachResult> attachImage(std::string path) override;
  Task<std::vector<Volume>> listVolumes() override;
  AsyncStream<std::vector<Volume>> observeVolumes() override;
  Task<std::vector<DriverInformation>> engineInformation() override;
  Task<OperationResult> mount(Volume volume, FileSystemEngine engine, Access access, bool noReplay) override;
  Task<std::optional<bool>> sleepUnmount() override;
  Task<OperationResult> setSleepUnmount(bool on) override;
  Task<std::optional<bool>> sleepExternal() override;
  Task<OperationResult> setSleepExternal(bool on) override;
  Task<std::vector<helperkit::LockedVolume>> lockedAfterSleep() override;
  Task<std::set<std::string>> mountingAfterSleep() override;
  Task<OperationResult> unlockAfterSleep(std::string uuid) override;
  Task<SpotlightState> spotlightStatus(Volume volume) override;
  Task<OperationResult> setSpotlight(Volume volume, bool on) override;
  Task<OperationResult> setMountPolicy(Volume volume, MountPolicy policy) override;
  Task<OperationResult> unlock(Volume volume) override;
  Task<std::set<std::string>> runningBackupVolumeIDs() override;
  Task<OperationResult> unmount(Volume volume) override;
  Task<OperationResult> eject(Volume volume) override;
  using Backend::eject;
  Task<OperationResult> verify(Volume volume) override;
  Task<OperationResult> repair(Volume volume) override;
  Task<OperationResult> discardHibernation(Volume volume) override;
  Task<OperationResult> erase(Volume volume, std::string name, EraseFormat format) override;
  using Backend::erase;
  Task<OperationResult> eraseDisk(PhysicalDisk disk, std::string name, EraseFormat format,
                                  PartitionScheme scheme) override;
  Task<OperationResult> eraseAPFSVolume(Volume volume, std::string name, EraseFormat format) override;
  Task<TimeMachineState> timeMachineState() override;
  Task<DriverUpdateFacts> driverUpdateFacts() override;
  QuillmereUpdateSystem updateSystem() override;

  // Texts of the results.
  static constexpr std::string_view kOutputPrefix = "MOCK BACKEND — no disks accessed\n";
  static std::string noCommandOutput();

  MockBackend(async::Runtime& runtime, Options options);

 private:
  // Waits the backend's `delay` (a cancelled wait ends early: the work after
  // it goes on), then answers the backend, or null once it is gone.
  static Task<std::shared_ptr<MockBackend>> afterDelay(std::weak_ptr<MockBackend> weak,
                                                       double MockBackend::*delay);
  static Task<void> releaseTask(std::weak_ptr<MockBackend> weak, std::string id);
  static Task<void> reconnectTask(std::weak_ptr<MockBackend> weak, std::vector<Volume> ejected, std::string id);
  static Task<void> diskReleaseTask(std::weak_ptr<MockBackend> weak, std::set<std::string> ids);
  Volume* find(const std::string& id);
  Date now() const;
  static bool otherFileSystemRefused(const Volume& v, OperationKind kind);
  static OperationResult refusal(std::string summary, int32_t exitCode, OperationStatus status);
  void applyMount(Volume& working, std::optional<Access> requested, bool noReplay, std::string* summary,
                  OperationStatus* status);

  Callback onMountPhase_;
  std::map<std::string, AsyncStream<std::vector<Volume>>::Continuation> observers_;
  double delay_;
  double initialLoadDelay_;
  bool didInitialRead_ = false;
  double reconnectDelay_;
  double busyReleaseDelay_;
  std::map<std::string, async::TaskHandle<void>> reconnectTasks_;
  std::map<std::string, async::TaskHandle<void>> releaseTasks_;
  std::shared_ptr<MockUpdateState> update_ = std::make_shared<MockUpdateState>();
};

}  // namespace qm::core

#endif  // QM_QUILLMERECORE_MOCK_BACKEND_H_
