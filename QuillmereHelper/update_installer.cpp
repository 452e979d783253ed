/*
 * Installs a staged update by exchanging it with the installed app, and finishes or undoes that
 * exchange in the next process. UpdateInstaller checks the payload, freezes the volumes, quits the
 * app and swaps the bundles; UpdateFinisher then mounts the volumes back and declares the install
 * done, or swaps the bundles again. The journal links the two: each phase is written at a point
 * from which finish() can continue, so the order of journal writes and effects matters. After a
 * swap the staging path holds the other version, which is what makes a rollback possible.
 */
#include "QuillmereHelper/update_installer.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "QuillmereHelperKit/safe_file.h"

namespace qm::helper {

using helperkit::UpdateFreezeReport;
using helperkit::UpdateJournal;
using helperkit::UpdateResult;
using helperkit::UpdateStop;
using helperkit::UpdateVolumeRecord;
using Phase = UpdateJournal::Phase;
using Volumes = std::vector<UpdateVolumeRecord>;

namespace {

UpdateFreezeReport stopped(UpdateStop stop) {
  UpdateFreezeReport r;
  r.ok = false;
  r.stop = std::move(stop);
  return r;
}

// Used for stops that have a message but no reason of their own.
UpdateStop unknownStop(std::string message) {
  UpdateStop s;
  s.reason = UpdateStop::Reason::unknown;
  s.message = std::move(message);
  return s;
}

std::vector<std::string> namesOf(const Volumes& volumes) {
  std::vector<std::string> names;
  for (const auto& v : volumes) names.push_back(v.name());
  return names;
}

// Ignores case and treats missing text as no match. The unsigned char parameter matters: tolower
// is undefined for negative values, which bytes outside ASCII can be.
bool containsDisabled(const std::optional<std::string>& text) {
  if (!text) return false;
  std::string lower = *text;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return lower.find("is disabled") != std::string::npos;
}

UpdateJournal readJournal(const UpdateSystem& system) {
  return UpdateJournal::read(system.journalPath).value_or(UpdateJournal{});
}

}  // namespace

// Meant for the freezer's onDown: once the volumes are down, the journal must name them, or a
// restart could not mount them back. It reads the journal afresh, so the version, the build and
// the staged path survive.
void recordFrozenVolumes(const Volumes& volumes, const UpdateSystem& system) {
  UpdateJournal j = readJournal(system);
  j.phase = Phase::freezing;
  j.volumes = volumes;
  system.writeJournal(j);
}

// Returns a report when the install stopped and nothing when the bundles were exchanged. Stops
// before the freeze need no undoing; later ones go through stopWith, which brings the volumes and
// the app back.
std::optional<UpdateFreezeReport> UpdateInstaller::install() {
  const UpdateSystem& s = system;
  UpdateJournal journal = readJournal(s);
  if (journal.phase != Phase::staged || !journal.stagedApp || !journal.build) {
    return stopped(unknownStop(kNothingStaged));
  }
  const std::string staged = *journal.stagedApp;
  // The payload is checked now and again just before the exchange: the
  // seal was checked when it was staged, but it runs as root once in place.
  auto stillValid = [&] {
    // The path test comes first, so the other checks run only on the staging folder's own payload.
    // The journal is captured by reference: the second call compares with the build as read again
    // after the freeze.
    return s.isOurPayload(staged) && stagedPayloadIsSafe(staged) && s.bundleBuild(staged) == journal.build &&
           s.bundleVerifies(staged);
  };
  // Only a higher build is installed: running 100 with 101 staged goes on, 101 with 101 stops. An
  // unknown running build is 0 and does not stop any positive build.
  if (!stillValid() || runningBuild >= *journal.build) return stopped(unknownStop(kNotValidAnyMore));

  UpdateFreezeReport report = freeze();
  if (!report.ok) return report;

  // The freeze may have written the journal through onDown, so the copy read at the top is out of
  // date.
  journal = readJournal(s);
  journal.phase = Phase::freezing;
  journal.volumes = report.volumes;
  // Noted before the app is told to quit, because later steps and the next process start it again
  // on this answer.
  journal.appWasRunning = s.appRunning();
  journal.previousBuild = runningBuild;
  journal.labFailFinish = labFailFinish ? std::optional<bool>(true) : std::nullopt;
  journal.labHold = labHold;
  journal.timings = report.timings;
  journal.error.reset();
  journal.errorCode.reset();
  journal.finishSeconds.reset();
  s.writeJournal(journal);
  s.holdIfLabPoint("freezing", journal);

  double t = s.now();
  const bool quit = *journal.appWasRunning ? s.quitApp() : true;
  (*journal.timings)["appQuit"] = s.now() - t;
  auto stopWith = [&](const std::string& message) {
    // A volume that did not come back matters more to the user than the original reason, so that
    // stop replaces the message.
    std::optional<UpdateStop> stop = mountBack(report.volumes, journal);
    UpdateFreezeReport r = report;
    r.ok = false;
    r.stop = stop ? *stop : unknownStop(message);
    return r;
  };
  if (!quit) return stopWith(kAppDidNotQuit);
  if (!stillValid()) return stopWith(kNotValidAnyMore);

  // Written before the exchange. If the process dies around it, finish() compares the installed
  // build with the journal's to learn whether the swap took place.
  journal.phase = Phase::swapping;
  s.writeJournal(journal);
  s.holdIfLabPoint("swapping", journal);

  t = s.now();
  // On success the staged path holds the previous version. It has to stay there until the finisher
  // is done, since a rollback swaps it back.
  int e = s.swap(s.installedApp, staged);
  if (e != 0) {
    if (s.log) s.log("update: RENAME_SWAP failed, errno " + std::to_string(e));
    return stopWith(std::string("The update could not be installed (") + strerror(e) + "). Nothing was changed.");
  }
  const double swapTime = s.now() - t;
  report.timings["swap"] = swapTime;
  (*journal.timings)["swap"] = swapTime;
  s.holdIfLabPoint("renamed", journal);
  journal.phase = Phase::swapped;
  s.writeJournal(journal);
  s.holdIfLabPoint("swapped", journal);
  // The app comes back before the volumes do. The journal is written once more because the swapped
  // phase was saved before this timing existed.
  if (*journal.appWasRunning) {
    t = s.now();
    s.startApp();
    (*journal.timings)["appStartEarly"] = s.now() - t;
    s.writeJournal(journal);
  }
  if (s.log) {
    s.log("update: swapped to " + journal.version.value_or("?") + " (" + std::to_string(*journal.build) +
          "); exiting for the new helper");
  }
  return std::nullopt;
}

// Undoes the freeze after a stopped install. Each volume gets one try, and one that is not present
// counts as not back without a try. The journal returns to staged, so the same payload can be
// installed later; error and lastResult are set only if a volume stayed down.
std::optional<UpdateStop> UpdateInstaller::mountBack(const Volumes& volumes, UpdateJournal& journal) {
  const UpdateSystem& s = system;
  Volumes notBack;
  for (const auto& v : volumes) {
    if (!(s.volumePresent(v) && s.mount(v))) notBack.push_back(v);
  }
  std::optional<UpdateStop> stop;
  if (!notBack.empty()) {
    stop = UpdateStop::mountBackFailed(namesOf(notBack));
    journal.error = stop->message;
    journal.errorCode = "mountBackFailed";
    UpdateResult r;
    r.outcome = UpdateResult::Outcome::failed;
    r.version = journal.version;
    r.build = journal.build;
    r.message = stop->message;
    r.code = "mountBackFailed";
    r.timings = journal.timings;
    r.notBack = notBack;
    r.at = s.stamp();
    journal.lastResult = r;
    for (const auto& v : notBack) {
      if (s.log) s.log("update: " + v.name() + " did not mount back");
    }
  }
  if (journal.appWasRunning.value_or(false)) s.startApp();
  journal.phase = Phase::staged;
  journal.volumes.reset();
  s.writeJournal(journal);
  return stop;
}

// ---- finisher ----

std::string UpdateFinisher::attemptsPath() const {
  // Lies beside the journal: Update/journal.json gives Update/finish-attempts.
  return std::filesystem::path(system.journalPath).parent_path() / "finish-attempts";
}

// Counts starts that tried to finish. A missing file or text that is no number counts as 0 and
// gives 1, and "2" gives 3. The old value is held within 0 to 1000 before adding. A failed write
// is only logged, and the new count still goes to the caller.
int UpdateFinisher::bumpAttempts() const {
  auto text = helperkit::readWholeFileCapped(attemptsPath(), 16);
  int n = text ? std::atoi(text->c_str()) : 0;
  n = std::clamp(n, 0, 1000) + 1;
  try {
    helperkit::writeFileAtomically(attemptsPath(), std::to_string(n), {});
  } catch (const std::exception& e) {
    note(std::string("update: finish attempts not written: ") + e.what());
  }
  return n;
}

void UpdateFinisher::clearAttempts() const {
  // The error code form keeps a missing file from throwing.
  std::error_code ec;
  std::filesystem::remove(attemptsPath(), ec);
}

void UpdateFinisher::note(const std::string& line) const {
  if (system.log) system.log(line);
}

UpdateResult UpdateFinisher::failedResult(const UpdateJournal& journal, const Volumes& notBack) {
  return resultOf(journal, UpdateResult::Outcome::failed, notBack);
}

UpdateResult UpdateFinisher::resultOf(const UpdateJournal& journal, UpdateResult::Outcome outcome,
                                      const Volumes& notBack) {
  UpdateResult r;
  r.outcome = outcome;
  r.version = journal.version;
  r.build = journal.build;
  r.message = journal.error;
  r.code = journal.errorCode;
  r.timings = journal.timings;
  r.notBack = notBack;
  r.at = system.stamp();
  return r;
}

// Chooses the next step from the phase the last process left. True asks the process to end so that
// the swapped-back helper takes over; false lets this one serve.
bool UpdateFinisher::finish() {
  const UpdateSystem& s = system;
  UpdateJournal journal = readJournal(s);
  // For a run that ended before the exchange: the installed app is unchanged, so the volumes and
  // the app come back and the payload stays staged.
  auto backToStaged = [&] {
    Volumes notBack = mountBack(journal.volumes.value_or(Volumes{}), journal);
    if (journal.appWasRunning.value_or(false)) s.startApp();
    if (!notBack.empty()) journal.lastResult = failedResult(journal, notBack);
    journal.phase = Phase::staged;
    journal.volumes.reset();
    s.writeJournal(journal);
    clearAttempts();
    return false;
  };
  switch (journal.phase) {
    case Phase::freezing:
      return backToStaged();
    case Phase::swapping:
      // With journal build 101, an installed 101 means the swap happened and only the phase is
      // missing; an installed 100 means it did not.
      if (s.bundleBuild(s.installedApp) != journal.build) return backToStaged();
      journal.phase = Phase::swapped;
      s.writeJournal(journal);
      return completeInstall(journal);
    case Phase::swapped:
    case Phase::finishing:
      return completeInstall(journal);
    case Phase::rolledBack: {
      Volumes notBack = mountBack(journal.volumes.value_or(Volumes{}), journal);
      if (journal.appWasRunning.value_or(false)) s.startApp();
      // After the rollback the staging folder holds the rejected version. It is removed while
      // stagedApp still names it.
      if (s.isOurPayload(journal.stagedApp)) s.removeItem(*journal.stagedApp);
      journal.phase = Phase::failed;
      journal.stagedApp.reset();
      journal.volumes.reset();
      journal.labFailFinish.reset();
      // Keeps the text rollBack stored, or the one mountBack put there for volumes that stayed
      // down. The code becomes rolledBack in both cases, before failedResult copies the two.
      if (!journal.error) journal.error = "The update could not be completed. The previous version is back.";
      journal.errorCode = "rolledBack";
      journal.lastResult = failedResult(journal, notBack);
      s.writeJournal(journal);
      clearAttempts();
      return false;
    }
    default:
      return false;
  }
}

// Checks the new version, then mounts the volumes and closes the journal. Running it again after
// an interruption is expected: the finishing phase leads back here, and the attempt count limits
// how often.
bool UpdateFinisher::completeInstall(UpdateJournal& journal) {
  const UpdateSystem& s = system;
  const double start = s.now();
  // Earliest time at which a module report counts as news: with updatedAt 1800000000 it is
  // 1799999998. Without a stored time the start of this run is used.
  const double since = (journal.updatedAt ? static_cast<double>(journal.updatedAt->time_since_epoch().count()) : start) - 2;
  if (s.bundleBuild(s.installedApp) != journal.build || !s.bundleVerifies(s.installedApp)) {
    return rollBack(journal, "The new version did not pass its checks after install.");
  }
  if (journal.labFailFinish.value_or(false)) {
    // Cleared before the rollback, whose journal write then saves it as cleared, so the forced
    // failure happens once.
    journal.labFailFinish.reset();
    if (labChannel) return rollBack(journal, "Lab: the new version was told to fail.");
    note("update: the forced rollback is a lab tool of the test channel only; ignored");
  }
  // Counted before the real work, so a start that dies half way still uses up an attempt.
  if (bumpAttempts() >= kMaxFinishAttempts) {
    return rollBack(journal, "The new version did not finish after install.");
  }
  journal.phase = Phase::finishing;
  s.writeJournal(journal);
  const bool login = waitForLogin(journal);
  int n = s.endStaleModules();
  if (n >= 1) note("update: ended " + std::to_string(n) + " module process(es) of the previous version");
  if (login) s.restartFSKitAgent();
  s.holdIfLabPoint("finishing", journal);
  if (!journal.timings) journal.timings.emplace();
  const Volumes volumes = journal.volumes.value_or(Volumes{});
  if (login) {
    // The installer may already have started the app right after the swap, so it is started only
    // if it is not running.
    if (journal.appWasRunning.value_or(false) && !s.appRunning()) {
      double t = s.now();
      s.startApp();
      (*journal.timings)["appStart"] = s.now() - t;
      s.writeJournal(journal);
    }
    waitForVolumes(volumes);
  }
  Volumes notBack;
  bool moduleOff = false;
  // The first volume decides whether the new module works; the later ones only get a short retry.
  // The only rollback in this loop is at the first volume, before any other has been tried.
  for (size_t i = 0; i < volumes.size(); ++i) {
    const UpdateVolumeRecord& v = volumes[i];
    const double t = s.now();
    // Nobody logged in, or the module is turned off: the remaining volumes are listed as not back
    // without a try.
    if (!login || moduleOff) {
      notBack.push_back(v);
      continue;
    }
    if (!s.volumePresent(v)) {
      notBack.push_back(v);
      note("update: " + v.name() + " UUID is absent; skipping mount back");
      continue;
    }
    if (i > 0) {
      if (!mountWithRetry(v)) notBack.push_back(v);
      (*journal.timings)["mount." + v.name()] = s.now() - t;
      s.writeJournal(journal);
      continue;
    }
    // The first mount after an exchange waits for the new module.
    const double deadline = s.now() + s.moduleWait;
    bool mounted = s.mount(v);
    bool disabled = false;
    if (!mounted) {
      logMountFailure(v);
      for (;;) {
        // Leaves the loop at the deadline, when the volume disappears, when the module looks
        // disabled or when a mount works, with 2 seconds between tries.
        if (s.now() >= deadline || !s.volumePresent(v)) break;
        if (moduleLooksDisabled(v, since)) {
          disabled = true;
          break;
        }
        s.pause(2);
        if ((mounted = s.mount(v))) break;
      }
    }
    // Decides what a failed first mount means. A disabled module, an absent volume or a running
    // module do not speak against the new version. Only a volume that is present while no module
    // runs leads to a rollback.
    if (!mounted && !disabled) {
      disabled = moduleLooksDisabled(v, since);
      if (!disabled) {
        if (!s.volumePresent(v)) {
          notBack.push_back(v);
        } else if (s.moduleRunning()) {
          note("update: " + v.name() + " did not mount, the new module runs; not rolling back");
          notBack.push_back(v);
        } else {
          return rollBack(journal, "The new version could not mount " + v.name() + ".");
        }
      }
    }
    if (disabled) {
      note("update: the module is turned off in System Settings; not rolling back");
      notBack.push_back(v);
      moduleOff = true;
    }
    if (mounted) {
      (*journal.timings)["moduleReady"] = s.now() - start;
      (*journal.timings)["mount." + v.name()] = s.now() - t;
      s.writeJournal(journal);
      s.holdIfLabPoint("mounted1", journal);
    }
  }
  // Removes the previous version, which the staging path has held since the swap. It must not
  // happen earlier, because every rollback above needs it.
  if (s.isOurPayload(journal.stagedApp)) s.removeItem(*journal.stagedApp);
  journal.phase = Phase::done;
  journal.stagedApp.reset();
  journal.volumes.reset();
  // The outcome is done even if volumes are missing; error and errorCode then tell which ones and
  // why.
  if (moduleOff) {
    journal.error = UpdateStop::moduleDisabled(namesOf(notBack)).message;
    journal.errorCode = "moduleDisabled";
  } else if (!notBack.empty()) {
    journal.error = UpdateStop::mountBackFailed(namesOf(notBack)).message;
    journal.errorCode = "mountBackFailed";
  } else {
    journal.error.reset();
    journal.errorCode.reset();
  }
  journal.finishSeconds = s.now() - start;
  (*journal.timings)["finishTotal"] = *journal.finishSeconds;
  Volumes stillDown;
  // A volume may have been mounted by other means since its try failed, so the result lists only
  // those that are still down.
  for (const auto& v : notBack) {
    if (!s.mountedByUs(v)) stillDown.push_back(v);
  }
  journal.lastResult = resultOf(journal, UpdateResult::Outcome::done, stillDown);
  s.writeJournal(journal);
  clearAttempts();
  char seconds[32];
  snprintf(seconds, sizeof seconds, "%.1f", *journal.finishSeconds);
  // Counts against notBack: three volumes with one not back read "2 of 3 volumes back".
  note("update: done " + journal.version.value_or("?") + " in " + seconds + " s, " +
       std::to_string(volumes.size() - notBack.size()) + " of " + std::to_string(volumes.size()) + " volumes back");
  return false;
}

// Puts the previous version back and returns true once this call has exchanged the bundles, so
// that the process ends for the previous helper. If no exchange is possible, this helper mounts
// the volumes itself and the journal ends as failed.
bool UpdateFinisher::rollBack(UpdateJournal& journal, const std::string& reason) {
  const UpdateSystem& s = system;
  if (journal.appWasRunning.value_or(false) && s.appRunning()) s.quitApp();
  const Volumes volumes = journal.volumes.value_or(Volumes{});
  // Only the staging folder's payload is ever exchanged back.
  if (!s.isOurPayload(journal.stagedApp)) {
    journal.phase = Phase::failed;
    journal.error = reason;
    s.writeJournal(journal);
    Volumes notBack = mountBack(volumes, journal);
    journal.lastResult = failedResult(journal, notBack);
    s.writeJournal(journal);
    clearAttempts();
    if (journal.appWasRunning.value_or(false)) s.startApp();
    return false;
  }
  if (s.bundleBuild(s.installedApp) != journal.build) {
    // The new version is not in place: an earlier run already exchanged
    // back and ended before it could say so.  Exchanging again would put
    // the rejected version back.
    journal.phase = Phase::rolledBack;
    journal.error = reason + " The previous version is back.";
    s.writeJournal(journal);
    note("update: rolled back earlier: " + reason);
    // finish() reads the journal just written and takes its rolledBack case, which does not come
    // back to this method.
    return finish();
  }
  int e = s.swap(s.installedApp, *journal.stagedApp);
  if (e == 0) {
    // Written only after the swap. If the process dies in between, the build check above
    // recognises the finished exchange at the next start.
    journal.phase = Phase::rolledBack;
    journal.error = reason + " The previous version is back.";
    s.writeJournal(journal);
    note("update: rolled back: " + reason);
    return true;
  }
  note("update: roll back failed, errno " + std::to_string(e));
  Volumes notBack = mountBack(volumes, journal);
  if (journal.appWasRunning.value_or(false)) s.startApp();
  // Set after mountBack, which may have put its own error and code into the journal, and before
  // failedResult copies them.
  journal.phase = Phase::failed;
  journal.error = reason + " Rolling back failed too.";
  journal.errorCode = "rollbackFailed";
  journal.lastResult = failedResult(journal, notBack);
  s.writeJournal(journal);
  clearAttempts();
  return false;
}

// Mounts the volumes back for the paths that do not complete an install, and returns those still
// down. With nobody logged in no mount is tried. An empty list returns at once, without waiting
// for a login.
Volumes UpdateFinisher::mountBack(const Volumes& volumes, UpdateJournal& journal) {
  const UpdateSystem& s = system;
  Volumes notBack;
  if (volumes.empty()) return notBack;
  const bool login = waitForLogin(journal);
  if (login) waitForVolumes(volumes);
  for (const auto& v : volumes) {
    if (!login) {
      notBack.push_back(v);
    } else if (!s.volumePresent(v)) {
      notBack.push_back(v);
      note("update: " + v.name() + " UUID is absent; skipping mount back");
    } else if (!mountWithRetry(v)) {
      notBack.push_back(v);
      note("update: " + v.name() + " did not mount back");
    }
  }
  // Volumes that were mounted by other means in the meantime are not failures.
  std::erase_if(notBack, [&](const UpdateVolumeRecord& v) { return s.mountedByUs(v); });
  if (!notBack.empty()) {
    journal.error = UpdateStop::mountBackFailed(namesOf(notBack)).message;
    journal.errorCode = "mountBackFailed";
    s.writeJournal(journal);
  }
  return notBack;
}

// Checks for a console user every 2 seconds until loginWait has passed. The waiting time goes into
// the journal only in memory; the caller's next write saves it.
bool UpdateFinisher::waitForLogin(UpdateJournal& journal) {
  const UpdateSystem& s = system;
  if (s.consoleUserPresent()) return true;
  note("update: waiting for a login to finish (up to " + std::to_string(static_cast<int64_t>(s.loginWait)) + " s)");
  const double start = s.now();
  bool present = false;
  while (!present && s.now() - start < s.loginWait) {
    s.pause(2);
    present = s.consoleUserPresent();
  }
  if (!present) {
    note("update: nobody logged in; finishing without mounting");
    return false;
  }
  if (!journal.timings) journal.timings.emplace();
  (*journal.timings)["loginWait"] = s.now() - start;
  return true;
}

// Waits in two steps, and not at all when every volume is present at once. First all volumes get
// up to appearWait to show up. Then those that were absent at first get up to settleWait to turn
// up as mounted, before the caller tries to mount them itself.
void UpdateFinisher::waitForVolumes(const Volumes& volumes) {
  const UpdateSystem& s = system;
  Volumes absent;
  for (const auto& v : volumes) {
    if (!s.volumePresent(v)) absent.push_back(v);
  }
  if (absent.empty()) return;
  double start = s.now();
  while (s.now() - start < s.appearWait &&
         std::any_of(volumes.begin(), volumes.end(), [&](const auto& v) { return !s.volumePresent(v); })) {
    s.pause(2);
  }
  start = s.now();
  while (s.now() - start < s.settleWait &&
         std::any_of(absent.begin(), absent.end(),
                     [&](const auto& v) { return s.volumePresent(v) && !s.mountedByUs(v); })) {
    s.pause(2);
  }
}

// Retries every 2 seconds while the volume is present. With mounts that fail at once, the tries
// come at 0, 2, 4, 6, 8 and 10 seconds; a slow first try uses up part of the 10 seconds, since the
// deadline is set before it. Only the first failure is logged.
bool UpdateFinisher::mountWithRetry(const UpdateVolumeRecord& volume) {
  const UpdateSystem& s = system;
  const double deadline = s.now() + 10;
  if (s.mount(volume)) return true;
  logMountFailure(volume);
  while (s.now() < deadline && s.volumePresent(volume)) {
    s.pause(2);
    if (s.mount(volume)) return true;
  }
  return false;
}

void UpdateFinisher::logMountFailure(const UpdateVolumeRecord& volume) {
  std::string line = "update: " + volume.name() + " mount failed: " +
                     system.mountFailure(volume).value_or("no detail");
  // Cuts the line to 200 bytes, however long the failure detail is.
  note(line.substr(0, 200));
}

// Accepts either of two signs: a mount failure that says so, or a module report that is not
// enabled and not older than since. An older report may describe the time before the exchange and
// is ignored.
bool UpdateFinisher::moduleLooksDisabled(const UpdateVolumeRecord& volume, double since) {
  if (containsDisabled(system.mountFailure(volume))) return true;
  auto report = system.moduleReport();
  return report && !report->enabled && static_cast<double>(report->at.time_since_epoch().count()) >= since;
}

}  // namespace qm::helper
