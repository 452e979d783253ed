/*
 * Keeps the record of volumes to mount back and runs the two passes that use it. The sleep pass
 * gathers targets, writes them to the state file, then starts one detached thread per target and
 * waits for them until a shared deadline. The wake pass takes a copy of the pending entries, looks
 * each volume up by UUID, mounts it and strikes it from the record as soon as it is settled. Work
 * is bracketed by enter() and leave(), so a restart can be refused while the count is above zero.
 * State changes happen under lock_, which is released before a tool is called, so a hanging tool
 * does not block the status queries.
 */
#include "QuillmereHelper/sleep_coordinator.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "QuillmereHelper/failure_codes.h"
#include "QuillmereHelper/fskit_mount.h"
#include "QuillmereHelperKit/json_record.h"
#include "QuillmereHelperKit/product_ids.h"
#include "QuillmereHelperKit/safe_file.h"

namespace qm::helper {

using helperkit::Json;
using helperkit::MDCode;
using helperkit::ToolCheck;

namespace {

// Holders that do not protect an other external volume from a forced unmount: unmountTarget()
// leaves the volume mounted as soon as one holder's name is missing from this set. Adding a name
// therefore allows force against that process. The match is on the exact name.
const std::set<std::string>& systemHolderNames() {
  static const std::set<std::string> s{"mds",      "mds_stores",  "mdworker", "mdworker_shared",
                                       "mdsync",   "revisiond",   "CacheDelete", "deleted",
                                       "fseventsd", "backupd",    "backupd-helper"};
  return s;
}

// The separator goes in only once `out` has text, so {"a", "b"} with ", " gives "a, b" and an
// empty vector gives "".
std::string joined(const std::vector<std::string>& v, const char* between) {
  std::string out;
  for (const auto& s : v) out += (out.empty() ? "" : between) + s;
  return out;
}

// `exitCode` is optional; a tool that left no exit code counts as failed.
bool exitedZero(const ToolCheck& t) { return t.exitCode && *t.exitCode == 0; }

}  // namespace

// ---- state file ----

std::string SleepState::encode() const {
  // The other volumes are built by hand because each value is a struct; the rest converts straight
  // from the standard containers.
  Json others = Json::object();
  for (const auto& [uuid, o] : otherPending)
    others[uuid] = {{"readOnly", o.readOnly}, {"name", o.name}, {"encrypted", o.encrypted}};
  Json j = {{"enabled", enabled},
            {"pending", Json(pending)},
            {"fskitPending", Json(std::vector<std::string>(fskitPending.begin(), fskitPending.end()))},
            {"external", external},
            {"otherPending", others},
            {"locked", Json(locked)}};
  return j.dump();
}

// Unknown keys are ignored. One value of the wrong type rejects the whole text, so a half-filled
// state never reaches the caller.
std::optional<SleepState> SleepState::decode(const std::string& text) {
  // With exceptions off, malformed text gives a discarded value, which the is_object() test turns
  // away together with valid JSON that is not an object.
  Json j = Json::parse(text, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  SleepState s;
  try {
    if (j.contains("enabled")) s.enabled = j.at("enabled").get<bool>();
    if (j.contains("external")) s.external = j.at("external").get<bool>();
    if (j.contains("pending")) s.pending = j.at("pending").get<std::map<std::string, bool>>();
    if (j.contains("fskitPending")) {
      for (const auto& u : j.at("fskitPending").get<std::vector<std::string>>()) s.fskitPending.insert(u);
    }
    if (j.contains("otherPending")) {
      for (const auto& [uuid, o] : j.at("otherPending").items())
        s.otherPending[uuid] = {o.at("readOnly").get<bool>(), o.at("name").get<std::string>(),
                                o.at("encrypted").get<bool>()};
    }
    if (j.contains("locked")) s.locked = j.at("locked").get<std::map<std::string, std::string>>();
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return s;
}

// ---- the coordinator ----

SleepCoordinator::SleepCoordinator(SleepTools tools, std::string stateFile, const std::string& legacyStateFile)
    : tools_(std::move(tools)), stateFile_(std::move(stateFile)) {
  const std::string& readPath =
      legacyStateFile.empty() ? stateFile_ : helperkit::ProductIDs::stateReadPath(stateFile_, legacyStateFile);
  // The read is capped at 1 << 20 (1048576). Unless the status is ok and the text decodes, state_
  // keeps its member defaults: both switches off and nothing pending.
  helperkit::CappedRead read = helperkit::readFileCapped(readPath, 1 << 20);
  if (read.status == helperkit::CappedRead::Status::ok) {
    if (auto s = SleepState::decode(read.bytes)) state_ = *s;
  }
}

void SleepCoordinator::log(const std::string& line) const {
  if (tools_.log) tools_.log(line);
}

// The caller must hold lock_, since the whole of state_ is encoded here. Any standard exception
// from the write reaches the caller as an UpdateError with code S109.
void SleepCoordinator::saveLocked() {
  helperkit::SafeWriteOptions options;
  // Run without root, the helper clears the folderOwner option and writes with the other defaults.
  if (geteuid() != 0) options.folderOwner.reset();
  try {
    helperkit::writeFileAtomically(stateFile_, state_.encode(), options);
  } catch (const std::exception& e) {
    throw UpdateError(MDCode::S109, e.what());
  }
}

// For progress updates during sleep and wake, where a failed write must not stop the unmounting or
// mounting. The settings use saveLocked() instead, so their caller hears of the failure.
void SleepCoordinator::saveQuietlyLocked() {
  try {
    saveLocked();
  } catch (const std::exception&) {
    // The next save writes the whole state again.
  }
}

// Every true result needs exactly one leave(), on each way out; a missing one keeps active_ above
// zero and beginRestart() would refuse from then on. After false, leave() must not be called.
bool SleepCoordinator::enter() {
  std::lock_guard<std::mutex> g(activityLock_);
  if (restarting_) return false;
  active_++;
  return true;
}

void SleepCoordinator::leave() {
  std::lock_guard<std::mutex> g(activityLock_);
  active_--;
}

// Only blocks new work: whatever already passed enter() runs on, and active() tells when it has
// ended.
void SleepCoordinator::setRestarting() {
  std::lock_guard<std::mutex> g(activityLock_);
  restarting_ = true;
}

// The count is tested and the flag set under one lock, so no enter() can slip in between the two.
bool SleepCoordinator::beginRestart() {
  std::lock_guard<std::mutex> g(activityLock_);
  if (active_ > 0) return false;
  restarting_ = true;
  return true;
}

int SleepCoordinator::active() {
  std::lock_guard<std::mutex> g(activityLock_);
  return active_;
}

SleepState SleepCoordinator::state() {
  std::lock_guard<std::mutex> g(lock_);
  return state_;
}

// A failed save throws out of here before the log line is written. The lock is dropped before
// logging.
void SleepCoordinator::setUnmountBeforeSleep(bool on) {
  {
    std::lock_guard<std::mutex> g(lock_);
    state_.enabled = on;
    saveLocked();
  }
  log(std::string("sleep: unmount before sleep ") + (on ? "on" : "off"));
}

void SleepCoordinator::setUnmountOtherExternal(bool on) {
  {
    std::lock_guard<std::mutex> g(lock_);
    state_.external = on;
    saveLocked();
  }
  log(std::string("sleep: unmount other external disks before sleep ") + (on ? "on" : "off"));
}

// Counts the volume threads of one sleep; they may outlive willSleep().
struct SleepCoordinator::Group {
  std::mutex mu;
  std::condition_variable done;
  int running = 0;
};

void SleepCoordinator::willSleep() {
  {
    // This switch governs the other external disks too: with `enabled` off, `external` has no
    // effect.
    std::lock_guard<std::mutex> g(lock_);
    if (!state_.enabled) return;
  }
  if (!enter()) return;
  // The budget runs from here, so the time spent listing volumes and reading their facts comes off
  // the time left for unmounting.
  const double start = tools_.now();
  std::vector<Target> targets;
  for (const auto& m : tools_.mounted()) {
    SleepTools::Facts f = tools_.facts(m.device);
    if (f.image) {
      log("sleep: " + m.device + " is a disk image, left mounted");
    } else if (!f.uuid) {
      // The UUID is the key under which a volume is recorded and found again, so one without it
      // could not be mounted back.
      log("sleep: " + m.device + " has no UUID, left mounted");
    } else {
      targets.push_back({m.device, m.path, m.fileSystem, *f.uuid, "", m.readOnly, false, false});
    }
  }
  bool external;
  {
    std::lock_guard<std::mutex> g(lock_);
    external = state_.external;
  }
  bool anyOther = false;
  if (external && tools_.otherMounted) {
    for (const auto& m : tools_.otherMounted()) {
      // Reading facts for other disks may use at most half the budget, 12.5 of 25 s. The loop goes
      // on rather than stopping, so each disk passed over gets its own log line.
      if (tools_.now() - start > kSleepBudget / 2) {
        log("sleep: " + m.device + " left mounted, no time left");
        continue;
      }
      auto f = tools_.otherFacts(m.device);
      if (!f) continue;
      targets.push_back({m.device, m.path, m.fileSystem, f->uuid, f->name, m.readOnly, f->encrypted, true});
      anyOther = true;
    }
  }
  {
    // The locked list belongs to the previous wake, so a new sleep drops it, even when there turns
    // out to be nothing to unmount.
    std::lock_guard<std::mutex> g(lock_);
    if (!state_.locked.empty()) {
      state_.locked.clear();
      saveQuietlyLocked();
    }
  }
  if (targets.empty()) {
    leave();
    return;
  }
  {
    // Recorded before the first unmount starts, so the list is already on disk if the helper ends
    // during the sleep. A volume that then fails to unmount stays listed too; wake finds it
    // mounted and just strikes it.
    std::lock_guard<std::mutex> g(lock_);
    for (const auto& t : targets) {
      if (!t.other) {
        // A volume still pending from an earlier sleep keeps the read-only flag and engine
        // recorded then.
        if (state_.pending.count(t.uuid)) continue;
        state_.pending[t.uuid] = t.readOnly;
        if (tools_.isFSKit && tools_.isFSKit(t.fileSystem)) state_.fskitPending.insert(t.uuid);
      } else if (!state_.otherPending.count(t.uuid)) {
        state_.otherPending[t.uuid] = {t.readOnly, t.name, t.encrypted};
      }
    }
    saveQuietlyLocked();
  }
  std::vector<std::string> devices;
  for (const auto& t : targets)
    if (!t.other) devices.push_back(t.device);
  for (const auto& t : targets)
    if (t.other) devices.push_back(t.device);
  log("sleep: " + joined(devices, " "));
  // Backup targets are compared by mount path, and the backup is stopped before any unmount thread
  // starts.
  if (anyOther && tools_.backupTargets) {
    std::set<std::string> backups = tools_.backupTargets();
    if (std::any_of(targets.begin(), targets.end(),
                    [&](const Target& t) { return t.other && backups.count(t.path); })) {
      log("sleep: Time Machine is backing up to a disk we unmount, stopping the backup");
      if (tools_.stopBackup) tools_.stopBackup();
    }
  }
  auto group = std::make_shared<Group>();
  const double deadline = start + kSleepBudget;
  // Each thread keeps the coordinator alive through this pointer. It requires the coordinator to
  // be owned by a shared_ptr; otherwise shared_from_this() throws.
  auto self = shared_from_this();
  for (const auto& t : targets) {
    // Each thread holds its own activity count, because it may outlast the one taken by
    // willSleep(). If a restart is set meanwhile, the remaining volumes are not unmounted.
    if (!enter()) continue;
    {
      // Counted before the thread exists; counting inside it would let the wait below see zero and
      // end at once.
      std::lock_guard<std::mutex> g(group->mu);
      group->running++;
    }
    SleepTools tools = tools_;
    std::thread([self, group, tools, t, deadline] {
      self->unmountTarget(tools, t, deadline);
      self->leave();
      std::lock_guard<std::mutex> g(group->mu);
      group->running--;
      group->done.notify_all();
    }).detach();
  }
  // The wait is bounded on the coordinator's clock, in short real slices.
  {
    std::unique_lock<std::mutex> g(group->mu);
    while (group->running > 0 && tools_.now() < deadline)
      group->done.wait_for(g, std::chrono::milliseconds(20));
    if (group->running > 0) log("sleep: unmounts still running, sleep goes on");
  }
  leave();
}

bool SleepCoordinator::unmountWithRetries(const SleepTools& tools, const std::string& device,
                                          const std::string& path, double deadline) {
  // The last 5 s are kept back for a forced unmount. With a start at 0 the deadline is 25 and
  // `stop` is 20; called at 21, `stop` becomes 21 and the function returns false without trying.
  const double stop = std::max(deadline - 5, tools.now());
  ToolCheck current;
  current.timedOut = true;
  if (stop <= tools.now()) return false;
  for (int attempt = 1;; attempt++) {
    current = tools.boundedUnmount(device, false, stop);
    // Only a tool that ran and exited nonzero by itself is worth a retry. Success, a timeout, a
    // signal, a stuck or a cancelled tool all end the loop.
    bool ordinaryFailure = current.started && current.exitCode && *current.exitCode != 0 && !current.signal &&
                           !current.timedOut && !current.stuck && !current.cancelled;
    if (!ordinaryFailure || tools.now() >= stop) break;
    double left = stop - tools.now();
    // The holder lookup gets the time left, at most 10 s: with 14 s left it is given 10, with 6 s
    // left it is given 6.
    auto holders = tools.retryHolders ? tools.retryHolders(path, std::min(std::max(left, 0.0), 10.0), stop)
                                      : std::nullopt;
    if (!holders) break;
    // Waiting is only for Spotlight; one other holder ends the retries.
    if (std::any_of(holders->begin(), holders->end(), [](const std::string& h) { return !isSpotlightProcess(h); }))
      break;
    // At most five attempts, and none when the 2 s pause would use up what is left.
    if (attempt == 5 || stop - tools.now() <= 2) break;
    tools.pause(2);
    if (tools.now() >= stop) break;
    log("Spotlight (" + joined(*holders, ", ") + ") is reading the volume; trying again (" +
        std::to_string(attempt + 1) + "/5)");
  }
  return exitedZero(current);
}

// Text for the log only. With under 3 s left the holders are not looked up, which saves the time
// for the forced unmount.
std::string SleepCoordinator::holdersText(const SleepTools& tools, const std::string& path, double deadline) {
  if (deadline - tools.now() < 3) return "not read";
  std::vector<std::string> names = path.empty() || !tools.holders ? std::vector<std::string>{} : tools.holders(path);
  return names.empty() ? "unknown" : joined(names, ", ");
}

// Runs on the volume's own thread. After the ordinary attempts fail, the module's volumes are
// forced unless FSKit forbids it, while other volumes get one more ordinary try and are forced
// only if no holder outside the system list was found.
void SleepCoordinator::unmountTarget(const SleepTools& tools, const Target& t, double deadline) {
  const std::string who = t.other ? t.device + " (" + t.name + ")" : t.device;
  if (unmountWithRetries(tools, t.device, t.path, deadline)) {
    log("sleep: " + who + " unmounted");
    return;
  }
  std::string text;
  if (!t.other) {
    text = holdersText(tools, t.path, deadline);
    bool fskit = tools.isFSKit && tools.isFSKit(t.fileSystem);
    // An FSKit volume is forced only when `poisoned` is set and says yes for its path; without
    // that tool the answer counts as no.
    if (fskit && !(tools.poisoned && tools.poisoned(t.path))) {
      log("sleep: " + who + " NOT unmounted; FSKit is not poisoned, refusing force");
      return;
    }
    // Force may run up to the full deadline, using the 5 s that unmountWithRetries() left over.
    if (exitedZero(tools.boundedUnmount(t.device, true, deadline))) {
      log("sleep: " + who + " busy, forced; held by: " + text);
      if (fskit) log("sleep: FSKit module had a fault; this volume should be verified");
    } else {
      log("sleep: " + who + " NOT unmounted, it may be left dirty; held by: " + text);
    }
    return;
  }
  // More than 7 s are needed: 2 for the pause and 5 kept for force. At 17 with a deadline of 25,
  // the pause ends at 19 and the retry has until 20.
  if (deadline - tools.now() > 7) {
    tools.pause(2);
    if (exitedZero(tools.boundedUnmount(t.device, false, deadline - 5))) {
      log("sleep: " + who + " unmounted on retry");
      return;
    }
  }
  // When the holders are not read, or the list comes back empty, nothing speaks against force and
  // the code goes on to it.
  if (deadline - tools.now() < 3 || t.path.empty()) {
    text = "not read";
  } else {
    std::vector<std::string> names = tools.holders ? tools.holders(t.path) : std::vector<std::string>{};
    text = names.empty() ? "unknown" : joined(names, ", ");
    if (std::any_of(names.begin(), names.end(), [](const std::string& n) { return !systemHolderNames().count(n); })) {
      log("sleep: " + who + " in use, left mounted; held by: " + text);
      return;
    }
  }
  if (exitedZero(tools.boundedUnmount(t.device, true, deadline)))
    log("sleep: " + who + " busy, forced; held by: " + text);
  else
    log("sleep: " + who + " NOT unmounted; held by: " + text);
}

// ---- wake ----

void SleepCoordinator::startWake() {
  {
    std::lock_guard<std::mutex> g(lock_);
    // `waking_` lets one wake thread run at a time; a second wake event during it does nothing.
    if ((state_.pending.empty() && state_.otherPending.empty()) || waking_) return;
    waking_ = true;
  }
  auto self = shared_from_this();
  std::thread([self] {
    self->wake();
    // Cleared however wake() returned, including when it was refused by a restart, so
    // waitForWake() does not hang on it.
    std::lock_guard<std::mutex> g(self->lock_);
    self->waking_ = false;
    self->wakeEnded_.notify_all();
  }).detach();
}

void SleepCoordinator::waitForWake() {
  std::unique_lock<std::mutex> g(lock_);
  wakeEnded_.wait(g, [this] { return !waking_; });
}

void SleepCoordinator::wake() {
  if (!enter()) return;
  if (tools_.screenLocked()) {
    log("sleep: screen locked, waiting for unlock");
    // `waited` adds up the polls rather than reading the clock. At 5 s each the limit of 86400 s
    // is reached after 17280 polls; the pending entries then stay in the state for a later wake.
    double waited = 0;
    while (tools_.screenLocked()) {
      if (waited >= kUnlockLimit) {
        log("sleep: still locked after " + std::to_string(int64_t(waited)) + "s, left for the next wake");
        leave();
        return;
      }
      tools_.pause(kUnlockPoll);
      waited += kUnlockPoll;
    }
    log("sleep: unlocked after " + std::to_string(int64_t(waited)) + "s");
  }
  std::vector<std::pair<std::string, bool>> ntfs;
  std::vector<std::pair<std::string, SleepState::Other>> others;
  {
    // Works on copies, so lock_ is free while the tools run.
    std::lock_guard<std::mutex> g(lock_);
    ntfs.assign(state_.pending.begin(), state_.pending.end());
    others.assign(state_.otherPending.begin(), state_.otherPending.end());
  }
  // Twelve tries with eleven pauses of 5 s between them give a slow disk about 55 s to appear, not
  // counting the lookups.
  for (int attempt = 1; attempt <= std::max(kFindTries, 1); attempt++) {
    if (attempt > 1) tools_.pause(kFindWait);
    std::vector<std::pair<std::string, bool>> heldNtfs;
    for (const auto& [uuid, readOnly] : ntfs) {
      auto found = tools_.find(uuid);
      if (!found) {
        // Only volumes not found are carried into the next try.
        heldNtfs.push_back({uuid, readOnly});
        continue;
      }
      if (found->mounted) {
        log("sleep: " + uuid + " already mounted");
      } else {
        bool fskit;
        {
          std::lock_guard<std::mutex> g(lock_);
          fskit = state_.fskitPending.count(uuid) > 0;
        }
        bool ok = fskit ? tools_.mountFSKit(found->device, readOnly) : tools_.mount(found->device, readOnly);
        log("sleep: " + uuid + (ok ? std::string(" mounted") + (readOnly ? " read-only" : "") : " mount FAILED"));
      }
      // Struck off whatever the mount returned: a failed mount is logged and not tried again.
      // Saving after each volume keeps finished ones from being repeated if the helper ends
      // midway.
      std::lock_guard<std::mutex> g(lock_);
      state_.pending.erase(uuid);
      state_.fskitPending.erase(uuid);
      saveQuietlyLocked();
    }
    std::vector<std::pair<std::string, SleepState::Other>> heldOthers;
    for (const auto& [uuid, other] : others) {
      auto found = tools_.find(uuid);
      if (!found) {
        heldOthers.push_back({uuid, other});
        continue;
      }
      bool locked = false;
      if (found->mounted) {
        log("sleep: " + other.name + " already mounted");
      } else if (tools_.mountOther(found->device, other.readOnly)) {
        log("sleep: " + other.name + " mounted" + (other.readOnly ? " read-only" : ""));
      } else if (other.encrypted) {
        // A failed mount of an encrypted volume is taken to mean it is locked. It moves from
        // otherPending to the locked list in one save, where unlockAfterSleep() can settle it.
        log("sleep: " + other.name + " is locked, waiting for the app to unlock it");
        locked = true;
      } else {
        log("sleep: " + other.name + " mount FAILED");
      }
      std::lock_guard<std::mutex> g(lock_);
      state_.otherPending.erase(uuid);
      if (locked) state_.locked[uuid] = other.name;
      saveQuietlyLocked();
    }
    if (heldNtfs.empty() && heldOthers.empty()) break;
    if (attempt < std::max(kFindTries, 1)) {
      ntfs = std::move(heldNtfs);
      others = std::move(heldOthers);
      continue;
    }
    // Reached on the last try only; volumes still missing are dropped from the record, so a later
    // wake will not look for them.
    for (const auto& [uuid, readOnly] : heldNtfs) {
      log("sleep: " + uuid + " not found, disk pulled? it mounts when plugged in");
      std::lock_guard<std::mutex> g(lock_);
      state_.pending.erase(uuid);
      state_.fskitPending.erase(uuid);
      saveQuietlyLocked();
    }
    for (const auto& [uuid, other] : heldOthers) {
      log("sleep: " + other.name + " not found, disk pulled?");
      std::lock_guard<std::mutex> g(lock_);
      state_.otherPending.erase(uuid);
      saveQuietlyLocked();
    }
  }
  leave();
}

std::vector<helperkit::LockedVolume> SleepCoordinator::lockedAfterSleep() {
  std::lock_guard<std::mutex> g(lock_);
  std::vector<helperkit::LockedVolume> out;
  for (const auto& [uuid, name] : state_.locked) out.push_back({uuid, name});
  return out;
}

// Empty unless a wake is running, even with entries pending. Entries vanish as wake() settles
// them, so the list shrinks between calls. The final sort merges the two maps' separately ordered
// keys.
std::vector<std::string> SleepCoordinator::mountingAfterSleep() {
  std::lock_guard<std::mutex> g(lock_);
  std::vector<std::string> out;
  if (!waking_) return out;
  for (const auto& p : state_.pending) out.push_back(p.first);
  for (const auto& p : state_.otherPending) out.push_back(p.first);
  std::sort(out.begin(), out.end());
  return out;
}

void SleepCoordinator::forgetLocked(const std::string& uuid) {
  std::lock_guard<std::mutex> g(lock_);
  // Writes the file only if the UUID was listed.
  if (state_.locked.erase(uuid)) saveQuietlyLocked();
}

// No value means success; H107 means a restart is under way. After a failure the volume stays on
// the locked list, so the unlock can be asked for again.
std::optional<MDCode> SleepCoordinator::unlockAfterSleep(const std::string& uuid) {
  if (!enter()) return MDCode::H107;
  auto found = tools_.find(uuid);
  // A volume that is already mounted counts as unlocked and is taken off the list without calling
  // the tool.
  if (found && found->mounted) {
    log("sleep: " + uuid + " already mounted");
  } else {
    bool ok = false;
    try {
      ok = tools_.unlock(uuid);
    } catch (const std::exception& e) {
      log("sleep: " + uuid + " unlock FAILED");
      leave();
      return failureCode(e);
    }
    if (!ok) {
      log("sleep: " + uuid + " unlock FAILED");
      leave();
      return MDCode::M124;
    }
    log("sleep: " + uuid + " unlocked");
  }
  forgetLocked(uuid);
  leave();
  return std::nullopt;
}

}  // namespace qm::helper
