// The demo backend's shared simulation of one volume operation: the
// refusals the real system would make, the busy mark, the simulated wait,
// the outcome and how it changes the mock volume, and the two background
// tasks it starts (the in-use release and the reconnect after an eject).
#include "QuillmereCore/mock_backend.h"

#include "QuillmereHelperKit/unicode_text.h"

namespace qm::core {

namespace {

double kindSeconds(OperationKind kind) {
  switch (kind) {
    case OperationKind::mount: return 2.2;
    case OperationKind::unlock: return 0.5;
    case OperationKind::unmount: return 0.5;
    case OperationKind::eject: return 0.5;
    case OperationKind::verify: return 9.0;
    case OperationKind::repair: return 11.0;
    case OperationKind::erase: return 6.2;
    case OperationKind::attach: return 0.5;
    case OperationKind::discardHibernation: return 1.5;
  }
  return 0;
}

// The access printed is the one requested, not the one obtained. A read-write mount of a
// hibernated volume prints "rw" although the volume ends up read-only, and a kind that passes no
// access prints "unchanged".
std::string actionOutput(OperationKind kind, const Volume& v, std::optional<Access> access, bool noReplay) {
  std::string accessWord = !access ? "unchanged" : (*access == Access::readWrite ? "rw" : "ro");
  std::string action = "Action: " + std::string(rawValue(kind)) + "\nDevice: /dev/" + v.device +
                       "\nAccess: " + accessWord + "\nNo replay: " + (noReplay ? "true" : "false");
  return std::string(MockBackend::kOutputPrefix) + helperkit::trimmingWhitespaceAndNewlines(action);
}

struct EraseFields {
  const char* fileSystem;
  const char* type;
};
// Both APFS formats share the type "apfs" and differ only in the display name. The type matters
// later, because otherFileSystemRefused looks it up to decide what the erased volume may still do.
EraseFields eraseFields(EraseFormat f) {
  switch (f) {
    case EraseFormat::ntfs: return {"NTFS", "ntfs"};
    case EraseFormat::apfs: return {"APFS", "apfs"};
    case EraseFormat::apfsCaseSensitive: return {"APFS (Case-sensitive)", "apfs"};
    case EraseFormat::hfs: return {"Mac OS Extended (Journaled)", "hfs"};
    case EraseFormat::exfat: return {"ExFAT", "exfat"};
    case EraseFormat::fat: return {"MS-DOS (FAT)", "msdos"};
  }
  return {"NTFS", "ntfs"};
}

}  // namespace

// Used for any result that ran no simulated command to report, successes included. The caller
// picks the status, and the output is the fixed text of noCommandOutput().
OperationResult MockBackend::refusal(std::string summary, int32_t exitCode, OperationStatus status) {
  return OperationResult(std::move(summary), exitCode, noCommandOutput(), status);
}

// A type with a registered module is never refused. For the rest, verify needs canVerifyReadOnly,
// and mount, unlock, unmount and eject need an eligible external volume. Repair, attach and
// discardHibernation are therefore refused there. Erase would be too, which is why simulate skips
// this check for it.
bool MockBackend::otherFileSystemRefused(const Volume& v, OperationKind kind) {
  if (FileSystemModules::moduleForType(helperkit::asciiLowercased(v.fileSystemType)) != nullptr) return false;
  if (kind == OperationKind::verify && v.canVerifyReadOnly()) return false;
  if (v.isExternalActionEligible && (kind == OperationKind::mount || kind == OperationKind::unlock ||
                                     kind == OperationKind::unmount || kind == OperationKind::eject)) {
    return false;
  }
  return true;
}

// Works out the result of a successful mount on the working copy, which simulate stores
// afterwards. First the issue and the request decide the access, then the same facts decide the
// read-only reason, the summary and the status. Both out-pointers must be valid, as they are
// written without a check.
void MockBackend::applyMount(Volume& w, std::optional<Access> requested, bool noReplay, std::string* summary,
                             OperationStatus* status) {
  std::optional<Issue> issue = w.issue;
  std::optional<Access> access = requested;
  bool replayed = false;
  bool replayFailed = false;
  if (!issue) {
    access = noReplay ? std::optional<Access>(Access::readOnly) : requested;
  } else if (noReplay || *issue == Issue::hibernated) {
    // This case is tested before the dirty journal, so noReplay on a dirty volume gives a
    // read-only mount with no replay and the issue stays. A hibernated volume is read-only
    // whatever was asked.
    access = Access::readOnly;
  } else if (*issue == Issue::dirtyJournal) {
    // Ids in replayFailures simulate a replay that does not work: the mount still succeeds, but
    // read-only. Otherwise the requested access stands and the replay is noted.
    if (replayFailures.count(w.id)) {
      access = Access::readOnly;
      replayFailed = true;
    } else {
      replayed = true;
    }
  }
  w.access = access;
  w.state = MountState::mounted;
  w.mountPoint = "/Volumes/" + w.name;
  w.mountError.reset();
  // Hibernation comes first, so a hibernated volume mounted with noReplay reports the hibernation
  // and not the user's choice.
  if (issue == Issue::hibernated) {
    w.roReason =
        "Windows is hibernated (or Fast Startup is active) on this volume. Write access is refused to protect the "
        "sleeping Windows. Shut Windows down fully before requesting write access.";
  } else if (noReplay) {
    w.roReason =
        "You chose Do not replay the Windows journal. Mounted read-only without replaying the journal. Files last "
        "changed in Windows may look out of date.";
  } else if (replayFailed) {
    w.roReason =
        "Marrowby Drive could not replay the Windows journal. Mounted read-only to protect your data. Shut Windows "
        "down fully, then try mounting again.";
  } else {
    // The issue is cleared only after a successful replay. In the hibernated, noReplay and failed
    // cases it stays, and the next mount meets it again.
    if (replayed) w.issue.reset();
    if (access == Access::readOnly) {
      auto it = expectedReadOnlyReasons.find(w.id);
      w.roReason = it != expectedReadOnlyReasons.end() ? it->second : "You chose read-only access.";
    } else if (access == Access::readWrite) {
      w.roReason.reset();
    }
  }
  *summary = "Mounted · " + std::string(label(access.value_or(Access::readOnly)));
  // Each of these three cases has set roReason above, so the dereference has a value.
  if (issue == Issue::hibernated || noReplay || replayFailed) *summary += ". " + *w.roReason;
  if (replayed) *summary += ". The Windows journal was replayed before mounting.";
  // It is a warning only when the user asked for write access and did not get it. A hibernated
  // volume gives warning for a read-write request and success for a read-only one. An explicit
  // noReplay does not warn by itself.
  bool warn = (issue == Issue::hibernated || replayFailed) && requested == Access::readWrite;
  *status = warn ? OperationStatus::warning : OperationStatus::success;
}

// Runs in three phases: refusals that change no volume at once, then the busy mark and the wait,
// then the outcome applied to a copy that is written back by id. Parameters are taken by value
// because the coroutine outlives the call. Returns before the outcome step leave nextOutcome
// armed.
Task<OperationResult> MockBackend::simulate(OperationKind kind, Volume volume, std::optional<Access> access,
                                            bool noReplay, std::optional<std::string> name, EraseFormat format) {
  // 1-3: other file systems, then the stored volume.
  if (kind != OperationKind::erase && otherFileSystemRefused(volume, kind)) co_return OperationResult::onlyNTFS();
  // The caller's volume may be out of date, so the stored one is fetched and gets the file system
  // check again. This pointer is used only up to the wait, since the list can change while the
  // coroutine is suspended.
  Volume* stored = find(volume.id);
  if (stored == nullptr) co_return refusal("Drive disconnected", 6, OperationStatus::interrupted);
  if (kind != OperationKind::erase && otherFileSystemRefused(*stored, kind)) co_return OperationResult::onlyNTFS();
  // 4-8: refusals.
  if (stored->state == MountState::busy) {
    co_return refusal("An operation is already running on this volume.", 16, OperationStatus::failed);
  }
  // The order decides the answer: a volume both mounted and hibernated gets exit code 8 here, and
  // 30 only once it is unmounted.
  if (stored->state == MountState::mounted && kind == OperationKind::repair) {
    co_return refusal("Unmount the volume first, then repair it.", 8, OperationStatus::failed);
  }
  if (kind == OperationKind::repair && stored->issue == Issue::hibernated) {
    co_return refusal(
        "Repair refused: Windows is hibernated. Shut Windows down fully before changing file system records.", 30,
        OperationStatus::failed);
  }
  if (kind == OperationKind::discardHibernation && stored->issue != Issue::hibernated) {
    // Nothing to discard counts as success with exit code 0, not as a failure.
    co_return refusal("Windows is not hibernated on this volume. Nothing was changed.", 0, OperationStatus::success);
  }
  if (stored->inUse) {
    // One release task per volume: retrying during the wait must not start a second one or push
    // the release back. The task removes its own entry when it ends.
    if (!releaseTasks_.count(stored->id)) {
      releaseTasks_[stored->id] = async::spawn(runtime(), releaseTask(weak_from_this(), stored->id));
    }
    co_return refusal("The volume is in use. Close files on it, then try again.", 16, OperationStatus::failed);
  }
  // 9: the outcome.
  MockOutcome outcome = MockOutcome::success;
  // An armed outcome overrides the defaults for a volume that needs repair. Unarmed, its mount
  // fails and its verify finds problems; with success armed, the same mount succeeds.
  if (nextOutcome) {
    outcome = *nextOutcome;
  } else if (stored->issue == Issue::needsRepair && kind == OperationKind::mount) {
    outcome = MockOutcome::fail;
  } else if (stored->issue == Issue::needsRepair && kind == OperationKind::verify) {
    outcome = MockOutcome::problems;
  }
  // Used up before the wait, so an operation started meanwhile on another volume does not take the
  // same outcome.
  nextOutcome.reset();
  // 10: busy.
  const std::string id = volume.id;
  // The copy is taken before the busy mark, so it keeps the earlier state. It serves both as the
  // volume to restore and as the base for the result.
  Volume working = *stored;
  stored->state = MountState::busy;
  notifyObservers();
  // 11-12: the wait; cancellation restores the volume.
  bool interrupted = false;
  // Anything thrown by either wait, be it cancellation or an exception from the operationDelay
  // hook, counts as an interruption.
  try {
    if (operationDelay) {
      co_await operationDelay(id, kind);
    } else {
      co_await async::sleepFor(async::seconds(kindSeconds(kind) * delay_));
    }
  } catch (...) {
    interrupted = true;
  }
  if (interrupted) {
    // The volume is looked up again by id, as it may have moved or gone during the wait. Without
    // this write it would stay busy and refuse further operations.
    if (Volume* v = find(id)) *v = working;
    notifyObservers();
    co_return refusal("Operation interrupted. Mock state restored.", 130, OperationStatus::interrupted);
  }
  // 13: the outcome's effect.
  Date now = this->now();
  if (outcome == MockOutcome::disconnect) {
    // No reconnect task is started here, unlike after an eject, so the volume stays away.
    std::erase_if(volumes, [&](const Volume& v) { return v.id == id; });
    notifyObservers();
    co_return refusal("Drive disconnected. Reconnect it before trying again.", 6, OperationStatus::interrupted);
  }
  std::string summary;
  int32_t exitCode = 0;
  OperationStatus status = OperationStatus::success;
  if (outcome == MockOutcome::fail) {
    summary = displayName(kind) + " failed: simulated device I/O error.";
    exitCode = 8;
    status = OperationStatus::failed;
    // A failed mount or erase leaves the volume unavailable, with the summary as its mount error.
    // The other kinds keep the state from before the operation, and a failed verify also records
    // that the check could not be made.
    if (kind == OperationKind::mount || kind == OperationKind::erase) {
      working.state = MountState::unavailable;
      working.access.reset();
      working.mountPoint.reset();
      working.mountError = summary;
    } else if (kind == OperationKind::verify) {
      working.health = Health::couldNotCheck;
      working.checkedAt = now;
    }
  } else {
    bool problems = outcome == MockOutcome::problems;
    switch (kind) {
      case OperationKind::mount:
        applyMount(working, access, noReplay, &summary, &status);
        break;
      case OperationKind::unlock:
        working.isLocked = false;
        working.state = MountState::mounted;
        working.access = Access::readWrite;
        working.mountPoint = "/Volumes/" + working.name;
        summary = "“" + working.name + "” unlocked";
        break;
      case OperationKind::unmount:
        working.state = MountState::unmounted;
        working.access.reset();
        working.roReason.reset();
        working.mountPoint.reset();
        summary = displayName(kind) + " completed.";
        break;
      case OperationKind::eject: {
        std::vector<Volume> ejected;
        std::set<std::string> ids;
        for (const Volume& v : volumes) {
          // An eject takes the whole physical disk. A volume with no known disk matches by id
          // alone, so two volumes without one are not taken for neighbours. The copies are made
          // before the erase, since they are what comes back later.
          if (v.id == id || (v.physicalDisk && working.physicalDisk && *v.physicalDisk == *working.physicalDisk)) {
            ejected.push_back(v);
            ids.insert(v.id);
          }
        }
        std::erase_if(volumes, [&](const Volume& v) { return ids.count(v.id) > 0; });
        notifyObservers();
        for (Volume& v : ejected) {
          v.state = MountState::unmounted;
          v.access.reset();
          v.roReason.reset();
          v.mountPoint.reset();
        }
        // The entry is keyed by the volume the user ejected, even when several leave together, and
        // reconnectTask erases it under that same id.
        reconnectTasks_[id] = async::spawn(runtime(), reconnectTask(weak_from_this(), std::move(ejected), id));
        // Returns here because the volume is no longer in the list, so there is nothing to write
        // back below.
        co_return refusal("Safe to disconnect " + working.name + ". In this mock, it reconnects in a few seconds.", 0,
                          OperationStatus::success);
      }
      case OperationKind::verify:
        working.health = problems ? Health::problems : Health::noProblems;
        working.checkedAt = now;
        summary = std::string(label(working.health));
        exitCode = problems ? 1 : 0;
        status = problems ? OperationStatus::warning : OperationStatus::success;
        break;
      case OperationKind::repair:
        // An incomplete repair keeps the issue and the mount error, so the volume behaves as
        // before on the next mount.
        if (problems) {
          working.health = Health::repairIncomplete;
          working.checkedAt = now;
          summary = "Repair incomplete";
          exitCode = 2;
          status = OperationStatus::warning;
        } else {
          working.health = Health::repaired;
          working.checkedAt = now;
          working.issue.reset();
          working.mountError.reset();
          // A volume made unavailable by a failed mount becomes unmounted, ready to be mounted
          // again; one already unmounted stays so.
          if (working.state == MountState::unavailable) working.state = MountState::unmounted;
          summary = "Repair completed";
        }
        break;
      case OperationKind::erase: {
        EraseFields f = eraseFields(format);
        // Only the working copy gets the new id. The write-back still searches for the old one, so
        // the erased volume keeps its place in the list.
        working.id = randomUUIDText();
        working.fileSystem = f.fileSystem;
        working.fileSystemType = f.type;
        // Without a name the volume keeps its old one. This must come before the mount point,
        // which is built from the name.
        if (name) working.name = *name;
        working.used = 100000000;
        working.issue.reset();
        working.health = Health::notChecked;
        working.checkedAt.reset();
        working.state = MountState::mounted;
        working.access = Access::readWrite;
        working.mountPoint = "/Volumes/" + working.name;
        working.mountError.reset();
        working.roReason.reset();
        summary = eraseSummaryDone(format, false);
        break;
      }
      case OperationKind::attach:
        summary = displayName(kind) + " completed.";
        break;
      case OperationKind::discardHibernation:
        working.state = MountState::unmounted;
        working.access.reset();
        working.mountPoint.reset();
        working.roReason.reset();
        working.issue.reset();
        summary = "Hibernation discarded. Windows will start fresh. You can mount the volume Read & Write now.";
        break;
    }
  }
  // If the volume left the list during the wait, for example through an eject of a neighbour on
  // the same disk, the result is dropped but still returned to the caller.
  if (Volume* v = find(id)) *v = working;
  notifyObservers();
  co_return OperationResult(summary, exitCode, actionOutput(kind, volume, access, noReplay), status);
}

// Waits without owning the backend. The strong pointer lives only long enough to read the chosen
// delay member, so the backend can be destroyed during the wait; the caller then gets null and
// must stop.
Task<std::shared_ptr<MockBackend>> MockBackend::afterDelay(std::weak_ptr<MockBackend> weak,
                                                          double MockBackend::*delay) {
  double wait = 0;
  {
    auto self = weak.lock();
    if (!self) co_return nullptr;
    wait = (*self).*delay;
  }
  try {
    co_await async::sleepFor(async::seconds(wait));
  } catch (const async::CancellationError&) {
    // A cancelled wait ends early; the work after it goes on.
  }
  co_return weak.lock();
}

Task<void> MockBackend::releaseTask(std::weak_ptr<MockBackend> weak, std::string id) {
  auto self = co_await afterDelay(weak, &MockBackend::busyReleaseDelay_);
  if (!self) co_return;
  // The volume may have been ejected or disconnected during the wait; then there is nothing to
  // release, but the task entry must still go.
  if (Volume* v = self->find(id)) {
    v->inUse = false;
    self->notifyObservers();
  }
  self->releaseTasks_.erase(id);
}

Task<void> MockBackend::reconnectTask(std::weak_ptr<MockBackend> weak, std::vector<Volume> ejected, std::string id) {
  auto self = co_await afterDelay(weak, &MockBackend::reconnectDelay_);
  if (!self) co_return;
  for (const Volume& v : ejected) {
    // An id already back in the list is skipped to avoid duplicates. Returning volumes go to the
    // end, so the order can differ from before the eject.
    if (!self->find(v.id)) self->volumes.push_back(v);
  }
  self->notifyObservers();
  self->reconnectTasks_.erase(id);
}

}  // namespace qm::core
