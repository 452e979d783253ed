/*
 * Answers for a backend that does not override an optional member: queries return their "not
 * known" value and changes return a not-implemented result. The rest are short forms that forward
 * to virtual members, so they reach whatever the concrete backend defines. Driver status asks
 * driver information, which asks the engine list, and an exception from that list passes through
 * both.
 */
#include "QuillmereCore/backend.h"

namespace qm::core {

void Backend::expectReadOnly(std::optional<std::string>, const Volume&) {}

AsyncStream<DiskArrivalEvent> Backend::observeDiskArrivals() {
  // The stream is finished while it is being set up, so a reader's first next() gives none instead
  // of waiting for a disk.
  return AsyncStream<DiskArrivalEvent>::make(runtime_.executor(),
                                             [](const AsyncStream<DiskArrivalEvent>::Continuation& c) { c.finish(); });
}

// None means "not known" and must stay distinct from false, which would claim the setting is off.
Task<std::optional<bool>> Backend::sleepExternal() { co_return std::nullopt; }
Task<OperationResult> Backend::setSleepExternal(bool) { co_return OperationResult::notImplemented(); }
Task<std::vector<helperkit::LockedVolume>> Backend::lockedAfterSleep() { co_return std::vector<helperkit::LockedVolume>{}; }
Task<std::set<std::string>> Backend::mountingAfterSleep() { co_return std::set<std::string>{}; }
Task<OperationResult> Backend::unlockAfterSleep(std::string) { co_return OperationResult::notImplemented(); }
Task<SpotlightState> Backend::spotlightStatus(Volume) { co_return SpotlightState::unknown; }
Task<OperationResult> Backend::setSpotlight(Volume, bool) { co_return OperationResult::notImplemented(); }
Task<OperationResult> Backend::unlock(Volume) { co_return OperationResult::notImplemented(); }
Task<std::set<std::string>> Backend::runningBackupVolumeIDs() { co_return std::set<std::string>{}; }

Task<OperationResult> Backend::eject(Volume volume, bool) {
  // The one-argument call is virtual, so a backend that overrides only that one still serves both
  // forms.
  OperationResult r = co_await eject(std::move(volume));
  co_return r;
}

Task<OperationResult> Backend::discardHibernation(Volume) { co_return OperationResult::notImplemented(); }
Task<OperationResult> Backend::eraseDisk(PhysicalDisk, std::string, EraseFormat, PartitionScheme) {
  co_return OperationResult::notImplemented();
}
Task<OperationResult> Backend::eraseAPFSVolume(Volume, std::string, EraseFormat) {
  co_return OperationResult::notImplemented();
}
Task<TimeMachineState> Backend::timeMachineState() { co_return TimeMachineState{}; }
Task<std::optional<std::vector<QuickEntry>>> Backend::quickListing() { co_return std::nullopt; }
Task<DriverUpdateFacts> Backend::driverUpdateFacts() { co_return DriverUpdateFacts::noDriver(); }
QuillmereUpdateSystem Backend::updateSystem() { return QuillmereUpdateSystem::live(); }
// Failure is reported by throwing, so simply ending counts as success.
Task<void> Backend::reconcileFSBundle() { co_return; }

Task<OperationResult> Backend::erase(Volume volume, std::string name) {
  OperationResult r = co_await erase(std::move(volume), std::move(name), EraseFormat::ntfs);
  co_return r;
}

Task<DriverInformation> Backend::driverInformation() {
  // An exception thrown here is not caught; it reaches whoever awaits this task.
  std::vector<DriverInformation> all = co_await engineInformation();
  for (const DriverInformation& d : all) {
    // The first kext entry wins; later ones are not looked at.
    if (d.engine == FileSystemEngine::kext) co_return d;
  }
  // A list without a kext entry is no error. The engine is set by hand so the caller still gets a
  // kext record, marked not installed and not running.
  DriverInformation none;
  none.engine = FileSystemEngine::kext;
  none.installation = DriverInformation::NotInstalled{};
  none.status = DriverStatus::notRunning;
  co_return none;
}

Task<DriverStatus> Backend::driverStatus() {
  DriverInformation d = co_await driverInformation();
  co_return d.status;
}

}  // namespace qm::core
