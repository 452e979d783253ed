// The demo backend's three erases: one volume (checks, then the shared
// simulation), a whole disk (its volumes replaced by one new volume, or
// restored), and an APFS volume in place (new id, name and file system).
#include "QuillmereCore/mock_backend.h"
#include "QuillmereHelperKit/unicode_text.h"

namespace qm::core {

// Judges the stored volume, not the caller's copy, which may be stale. The order of checks decides
// which refusal is seen: a missing volume first, then internal, then APFS, and the name last.
Task<OperationResult> MockBackend::erase(Volume volume, std::string name, EraseFormat format) {
  const Volume* stored = find(volume.id);
  if (stored == nullptr) co_return refusal("Drive disconnected", 6, OperationStatus::interrupted);
  if (stored->connection.kind == Connection::Kind::internalDisk) {
    co_return refusal("Internal volumes cannot be erased in Marrowby Drive.", 1, OperationStatus::failed);
  }
  if (stored->isAPFS()) co_return refusal("Erase APFS volumes in Disk Utility.", 1, OperationStatus::failed);
  std::string trimmed = helperkit::trimmingWhitespaceAndNewlines(name);
  if (!EraseName::isValid(trimmed, format)) co_return refusal("Invalid volume name.", 22, OperationStatus::failed);
  OperationResult r = co_await simulate(OperationKind::erase, volume, std::nullopt, false, trimmed, format);
  co_return r;
}

// The parameters are taken by value, so they live in the coroutine's frame after the caller has
// returned. Ids no longer in the list simply match nothing.
Task<void> MockBackend::diskReleaseTask(std::weak_ptr<MockBackend> weak, std::set<std::string> ids) {
  auto self = co_await afterDelay(weak, &MockBackend::busyReleaseDelay_);
  if (!self) co_return;
  for (Volume& v : self->volumes) {
    if (ids.count(v.id)) v.inUse = false;
  }
  self->notifyObservers();
}

Task<OperationResult> MockBackend::eraseDisk(PhysicalDisk disk, std::string name, EraseFormat format,
                                             PartitionScheme scheme) {
  // These copies are made before anything is marked busy and serve as the undo record. They also
  // stay valid when `volumes` changes.
  const std::vector<Volume> saved = PhysicalDisk::volumesOn(disk.id, volumes);
  if (saved.empty()) co_return refusal("Drive disconnected", 6, OperationStatus::interrupted);
  for (const Volume& v : saved) {
    // One such volume is enough to refuse the whole disk. A volume mounted at "/" counts as
    // internal whatever its connection says.
    if (v.connection.kind == Connection::Kind::internalDisk || v.mountPoint == "/") {
      co_return refusal("Internal disks cannot be erased in Marrowby Drive.", 1, OperationStatus::failed);
    }
  }
  std::string trimmed = helperkit::trimmingWhitespaceAndNewlines(name);
  if (!EraseName::isValid(trimmed, format)) co_return refusal("Invalid volume name.", 22, OperationStatus::failed);
  std::set<std::string> ids;
  bool inUse = false;
  for (const Volume& v : saved) {
    ids.insert(v.id);
    inUse = inUse || v.inUse;
  }
  if (inUse) {
    // The refusal also starts the release, so a retry after the busy delay finds the volumes free.
    // It returns before `nextOutcome` is taken, which leaves an armed outcome for that retry.
    async::spawn(runtime(), diskReleaseTask(weak_from_this(), ids));
    co_return refusal("A volume on this disk is in use. Close files on it, then try again.", 16,
                      OperationStatus::failed);
  }
  // Taken before the wait, so a cancelled erase uses it up too. Only `fail` changes the course
  // below.
  std::optional<MockOutcome> outcome = std::exchange(nextOutcome, std::nullopt);
  for (Volume& v : volumes) {
    if (ids.count(v.id)) v.state = MountState::busy;
  }
  notifyObservers();
  bool interrupted = false;
  try {
    // At the default delay of 1 this lasts 6.2 seconds. Cancellation is turned into a flag so that
    // the busy marks can be undone before answering.
    co_await async::sleepFor(async::seconds(delay_ * 6.2));
  } catch (const async::CancellationError&) {
    interrupted = true;
  }
  // Matches by id because the list may have changed during the wait. Volumes that left meanwhile
  // are not added back, and volumes on other disks keep their state.
  auto restore = [&] {
    for (Volume& v : volumes) {
      for (const Volume& s : saved) {
        if (s.id == v.id) {
          v = s;
          break;
        }
      }
    }
    notifyObservers();
  };
  if (interrupted) {
    restore();
    co_return refusal("Operation interrupted. Mock state restored.", 130, OperationStatus::interrupted);
  }
  if (outcome == MockOutcome::fail) {
    restore();
    co_return refusal("Erase failed: simulated device I/O error.", 8, OperationStatus::failed);
  }
  const Volume& first = saved.front();
  // For a disk "disk4" of 2000000000000 bytes this gives device "disk4s2" and capacity
  // 1999790284800. The connection comes from the first replaced volume.
  Volume n(randomUUIDText(), trimmed, first.connection, disk.id + "s2", disk.size - 209715200, 100000000,
           MountState::mounted, Access::readWrite, std::nullopt, std::string(helperkit::title(format)),
           format == EraseFormat::ntfs   ? "ntfs"
           : format == EraseFormat::hfs  ? "hfs"
           : format == EraseFormat::exfat ? "exfat"
           : format == EraseFormat::fat  ? "msdos"
                                         : "apfs");
  n.physicalDisk = disk.id;
  // An empty disk name is left unset instead of being stored as an empty text.
  if (!disk.name.empty()) n.physicalDiskName = disk.name;
  n.physicalDiskSize = disk.size;
  n.physicalDiskKind = disk.kind;
  n.physicalDiskScheme = scheme;
  n.mountPoint = "/Volumes/" + trimmed;
  n.imagePath = disk.imagePath;
  // `first` refers into `saved`, not `volumes`, so this removal does not invalidate it. The new
  // volume goes to the end of the list.
  std::erase_if(volumes, [&](const Volume& v) { return ids.count(v.id) > 0; });
  volumes.push_back(n);
  notifyObservers();
  co_return OperationResult(eraseSummaryDone(format, true), 0,
                            std::string(kOutputPrefix) + "Action: eraseDisk\nDisk: /dev/" + disk.id,
                            OperationStatus::success);
}

// Unlike the whole-disk erase, this marks nothing busy, ignores `nextOutcome` and starts no
// release when the volume is in use.
Task<OperationResult> MockBackend::eraseAPFSVolume(Volume volume, std::string name, EraseFormat format) {
  const Volume* stored = find(volume.id);
  if (stored == nullptr) co_return refusal("Drive disconnected", 6, OperationStatus::interrupted);
  if (stored->connection.kind == Connection::Kind::internalDisk || !stored->isAPFS() ||
      !(stored->isExternalActionEligible && !stored->isLocked)) {
    co_return refusal("This APFS volume cannot be erased here.", 1, OperationStatus::failed);
  }
  std::string trimmed = helperkit::trimmingWhitespaceAndNewlines(name);
  // A format outside APFS gets the same refusal as a bad name.
  if (!helperkit::isAPFS(format) || !EraseName::isValid(trimmed, format)) {
    co_return refusal("Invalid volume name.", 22, OperationStatus::failed);
  }
  if (stored->inUse) {
    co_return refusal("The volume is in use. Close files on it, then try again.", 16, OperationStatus::failed);
  }
  // `stored` points into `volumes`, which other tasks may change while this one is suspended, so
  // only the id is kept and the volume is looked up again after the wait.
  const std::string id = stored->id;
  bool interrupted = false;
  try {
    co_await async::sleepFor(async::seconds(delay_ * 3));
  } catch (const async::CancellationError&) {
    interrupted = true;
  }
  // Nothing was modified before the wait, so there is nothing to put back.
  if (interrupted) co_return refusal("Operation interrupted. Mock state restored.", 130, OperationStatus::interrupted);
  Volume* v = find(id);
  if (v == nullptr) co_return refusal("Drive disconnected", 6, OperationStatus::interrupted);
  // The new id makes the caller's old copy unknown: erasing with it again reports a disconnected
  // drive. List position and device stay the same.
  v->id = randomUUIDText();
  v->name = trimmed;
  v->fileSystem = std::string(helperkit::title(format));
  v->used = 1000000;
  v->isLocked = false;
  v->mountPoint = "/Volumes/" + trimmed;
  notifyObservers();
  co_return OperationResult("Erased as " + std::string(helperkit::title(format)) + " and mounted", 0,
                            std::string(kOutputPrefix) + "Action: eraseAPFSVolume\nDevice: /dev/" + volume.device,
                            OperationStatus::success);
}

}  // namespace qm::core
