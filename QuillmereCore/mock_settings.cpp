// The demo backend's settings: sleep unmount, locked-after-sleep volumes,
// Spotlight, the mount preference, backups and Time Machine.  No waits;
// each operation reads and changes the state in one piece.
#include "QuillmereCore/mock_backend.h"

namespace qm::core {

Task<std::optional<bool>> MockBackend::sleepUnmount() { co_return sleepUnmountEnabled; }
Task<std::optional<bool>> MockBackend::sleepExternal() { co_return sleepExternalEnabled; }

// An armed fail is used up here and leaves the stored value as it was. Any other armed outcome is
// ignored and stays armed: with problems armed the preference still changes, and the next
// simulated operation that passes its refusals picks problems up.
Task<OperationResult> MockBackend::setSleepUnmount(bool on) {
  if (nextOutcome == MockOutcome::fail) {
    nextOutcome.reset();
    co_return OperationResult("Could not change sleep preference", 1, "MOCK BACKEND", OperationStatus::failed);
  }
  sleepUnmountEnabled = on;
  co_return OperationResult("Sleep preference updated", 0, "MOCK BACKEND", OperationStatus::success);
}

// Takes an armed fail the same way as setSleepUnmount, but builds its results with refusal(), so
// the output text is that of noCommandOutput().
Task<OperationResult> MockBackend::setSleepExternal(bool on) {
  if (nextOutcome == MockOutcome::fail) {
    nextOutcome.reset();
    co_return refusal("Could not change sleep preference", 1, OperationStatus::failed);
  }
  sleepExternalEnabled = on;
  co_return refusal("Sleep preference updated", 0, OperationStatus::success);
}

Task<std::vector<helperkit::LockedVolume>> MockBackend::lockedAfterSleep() { co_return sleepLockedVolumes; }
Task<std::set<std::string>> MockBackend::mountingAfterSleep() { co_return sleepMountingUUIDs; }

Task<OperationResult> MockBackend::unlockAfterSleep(std::string uuid) {
  auto it = std::find_if(sleepLockedVolumes.begin(), sleepLockedVolumes.end(),
                         [&](const helperkit::LockedVolume& v) { return v.uuid == uuid; });
  // The lookup comes before the outcome check, so a second unlock of the same uuid gets exit code
  // 22 and an armed fail stays in place for a later call.
  if (it == sleepLockedVolumes.end()) {
    co_return refusal("This volume is no longer locked after sleep.", 22, OperationStatus::failed);
  }
  if (nextOutcome == MockOutcome::fail) {
    nextOutcome.reset();
    co_return refusal("Could not unlock this volume", 1, OperationStatus::failed);
  }
  // The name is copied first because the erase invalidates the iterator, and the summary still
  // needs the name.
  std::string name = it->name;
  std::erase_if(sleepLockedVolumes, [&](const helperkit::LockedVolume& v) { return v.uuid == uuid; });
  co_return refusal("“" + name + "” unlocked", 0, OperationStatus::success);
}

Task<SpotlightState> MockBackend::spotlightStatus(Volume volume) {
  // Unknown means the question does not apply to this volume now, while off is a real answer for a
  // mounted NTFS volume.
  if (!volume.isNTFS() || volume.state != MountState::mounted) co_return SpotlightState::unknown;
  auto it = spotlightStates.find(volume.id);
  // A volume without an entry counts as off. Entries are keyed by volume id, so a volume that was
  // erased, and so got a new id, starts at off again.
  co_return it == spotlightStates.end() ? SpotlightState::off : it->second;
}

Task<OperationResult> MockBackend::setSpotlight(Volume volume, bool on) {
  // The test reads the caller's copy of the volume, not the stored one, and this method leaves an
  // armed outcome untouched.
  if (!volume.isNTFS() || volume.state != MountState::mounted) co_return OperationResult::onlyNTFS();
  spotlightStates[volume.id] = on ? SpotlightState::on : SpotlightState::off;
  co_return OperationResult("Spotlight preference updated", 0, "", OperationStatus::success);
}

Task<OperationResult> MockBackend::setMountPolicy(Volume volume, MountPolicy policy) {
  if (!volume.isNTFS()) co_return OperationResult::onlyNTFS();
  // The preference is remembered by UUID, so an id that does not parse as one is turned away
  // before the lookup.
  if (!UUID::parse(volume.id)) {
    co_return refusal("This volume has no UUID, so its mount preference cannot be remembered.", 22,
                      OperationStatus::failed);
  }
  Volume* stored = find(volume.id);
  if (stored == nullptr) co_return refusal("Drive disconnected", 6, OperationStatus::interrupted);
  if (nextOutcome == MockOutcome::fail) {
    nextOutcome.reset();
    co_return refusal("Could not change mount preference", 1, OperationStatus::failed);
  }
  // The change goes to the stored volume; the parameter is a copy and is lost on return. Observers
  // are told after the write so that they read the new policy.
  stored->mountPolicy = policy;
  notifyObservers();
  co_return refusal("Mount preference updated", 0, OperationStatus::success);
}

Task<std::set<std::string>> MockBackend::runningBackupVolumeIDs() { co_return backupVolumeIDs; }
Task<TimeMachineState> MockBackend::timeMachineState() { co_return timeMachine; }

}  // namespace qm::core
