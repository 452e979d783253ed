// The demo backend's operations on one volume: attaching an image, mounting
// with the simulated "@phase" reports, unlocking an APFS volume, and the
// hand-over of unmount, eject, verify, repair and hibernation discard to the
// shared simulation.
#include <filesystem>

#include "QuillmereCore/mock_backend.h"
#include "QuillmereHelperKit/unicode_text.h"

namespace qm::core {

// Keeps at most one reason per volume id: a new reason replaces the old one, and nullopt removes
// the entry, so an id missing from the map means that no reason is expected. Clearing an id that
// was never set does nothing.
void MockBackend::expectReadOnly(std::optional<std::string> reason, const Volume& volume) {
  if (reason) {
    expectedReadOnlyReasons[volume.id] = *reason;
  } else {
    expectedReadOnlyReasons.erase(volume.id);
  }
}

namespace {
// The path made absolute, with "." and ".." removed and the links of its
// existing part resolved; the file itself need not exist.
std::string resolvedPath(const std::string& path) {
  std::error_code ec;
  // Both lookups report through ec instead of throwing a file system error. The result falls back
  // in steps: the path as given when it cannot be made absolute, then the absolute path tidied as
  // text alone, with links left in, when they cannot be resolved.
  std::filesystem::path p = std::filesystem::absolute(path, ec);
  if (ec) return path;
  std::filesystem::path r = std::filesystem::weakly_canonical(p, ec);
  if (ec) return p.lexically_normal().string();
  return r.string();
}
}  // namespace

// The answers about an image already in volumes come before the wait and do not touch nextOutcome,
// so a simulated failure stays armed until an attach gets past them.
Task<AttachResult> MockBackend::attachImage(std::string path) {
  if (auto refused = unsupportedImage(path)) co_return AttachResult{*refused, std::nullopt};
  const std::string resolved = resolvedPath(path);
  // NTFS volumes are looked for in a pass of their own. If one image holds an exFAT volume listed
  // before an NTFS one, a single loop would stop at the first and wrongly report that there is no
  // NTFS volume.
  for (const Volume& v : volumes) {
    if (v.isNTFS() && v.imagePath == resolved) {
      OperationResult r("Image already attached.", 0, "MOCK BACKEND — " + resolved, OperationStatus::success,
                        "Image attached");
      co_return AttachResult{r, v.id};
    }
  }
  for (const Volume& v : volumes) {
    if (v.imagePath == resolved) {
      co_return AttachResult{
          OperationResult("This image has no NTFS volume.", 1, "", OperationStatus::failed, "Attach failed"),
          std::nullopt};
    }
  }
  try {
    co_await async::sleepFor(async::seconds(delay_));
  } catch (const async::CancellationError&) {
    // The attach goes on as if the wait had ended.
  }
  if (nextOutcome == MockOutcome::fail) {
    // The failure serves once: it is cleared here, so the next attach of the same path can
    // succeed. Any other outcome is left in place.
    nextOutcome.reset();
    co_return AttachResult{OperationResult("Could not attach this image", 1, "MOCK BACKEND — simulated attach failure",
                                           OperationStatus::failed, "Attach failed"),
                           std::nullopt};
  }
  // The volume is named after the file without its last extension: /tmp/Backup.dmg gives "Backup".
  std::string name = std::filesystem::path(resolved).stem().string();
  Volume v(randomUUIDText(), name, Connection::of(Connection::Kind::diskImage), "disk10s1", 16000000000, std::nullopt,
           MountState::unmounted, std::nullopt, std::nullopt, "NTFS", FileSystemModule::ntfs().id);
  v.isExternalActionEligible = true;
  v.mountPolicy = attachedMountPolicy;
  v.imagePath = resolved;
  volumes.push_back(v);
  // Called after the push, so an observer that reads volumes finds the new one.
  notifyObservers();
  // Set only after this attach has passed its own failure check, so the attach still succeeds and
  // the failure waits for a later operation.
  if (failMountAfterAttach) nextOutcome = MockOutcome::fail;
  co_return AttachResult{OperationResult("Image attached.", 0,
                                         "MOCK BACKEND — " + resolved + "\n/dev/disk10s1\tWindows_NTFS",
                                         OperationStatus::success, "Image attached"),
                         v.id};
}

Task<OperationResult> MockBackend::mount(Volume volume, FileSystemEngine, Access access, bool noReplay) {
  // The handler, the lines and the delay are held in locals because the coroutine can be suspended
  // inside the loop, and the members may be changed meanwhile.
  Callback report = onMountPhase_;
  std::vector<std::string> lines;
  if (auto it = mountPhaseLines.find(volume.id); it != mountPhaseLines.end()) lines = it->second;
  for (const std::string& line : lines) {
    std::optional<MountPhase> phase;
    if (line == "@phase repair") phase = MountPhase::repair;
    if (line == "@phase mount") phase = MountPhase::mount;
    // Only the two exact texts count; any other line causes neither a report nor a wait.
    if (!phase) continue;
    if (report) report(volume.id, *phase);
    if (phaseDelay) {
      PhaseDelay wait = phaseDelay;
      co_await wait(volume.id, *phase);
    }
  }
  // noReplay is passed on only for a read-only mount; with readWrite it becomes false. The
  // requested engine has no effect here.
  OperationResult r = co_await simulate(OperationKind::mount, volume, access, noReplay && access == Access::readOnly,
                                        std::nullopt, EraseFormat::ntfs);
  co_return r;
}

Task<OperationResult> MockBackend::unlock(Volume volume) {
  if (!(volume.isExternalActionEligible && volume.isLocked)) co_return OperationResult::onlyNTFS();
  if (helperkit::asciiLowercased(volume.fileSystemType) != "apfs") co_return OperationResult::onlyNTFS();
  // Cancels one unlock only. The flag is read after both refusals, so a volume that is not locked
  // or not APFS leaves it set for the next call.
  if (nextUnlockCancelled) {
    nextUnlockCancelled = false;
    OperationResult r("Unlock cancelled", 0, noCommandOutput(), OperationStatus::interrupted);
    r.cancelled = true;
    co_return r;
  }
  OperationResult r = co_await simulate(OperationKind::unlock, volume, std::nullopt, false, std::nullopt, EraseFormat::ntfs);
  co_return r;
}

// Defines the operations that differ only in their kind; each passes no access, no replay flag and
// no name to simulate.
#define QM_MOCK_HANDOVER(method, kind)                                                                      \
  Task<OperationResult> MockBackend::method(Volume volume) {                                                \
    OperationResult r = co_await simulate(kind, volume, std::nullopt, false, std::nullopt, EraseFormat::ntfs); \
    co_return r;                                                                                            \
  }
QM_MOCK_HANDOVER(unmount, OperationKind::unmount)
QM_MOCK_HANDOVER(eject, OperationKind::eject)
QM_MOCK_HANDOVER(verify, OperationKind::verify)
QM_MOCK_HANDOVER(repair, OperationKind::repair)
QM_MOCK_HANDOVER(discardHibernation, OperationKind::discardHibernation)
#undef QM_MOCK_HANDOVER

}  // namespace qm::core
