/*
 * Decides whether the helper or the driver parts differ from what the app carries, and installs
 * them. A refresh reads the helper and driver facts and derives state_ from them; checks adopt a
 * package from the source first, then refresh, and may notify or relaunch. An install refreshes,
 * waits until the app is idle, runs its blocking steps through OnThread and refreshes again to
 * judge the outcome. Since other work can run at each co_await, running_, checking_ and the
 * installing state keep these paths apart and are tested again after waits.
 */
#include "QuillmereCore/update_controller.h"

#include <charconv>

#include "QuillmereCore/failure_codes.h"
#include "QuillmereCore/helper_runner.h"
#include "QuillmereHelperKit/helper_client_error.h"
#include "QuillmereHelperKit/helper_version.h"

namespace qm::core {

using helperkit::HelperClientError;
using helperkit::HelperStatus;
using helperkit::HelperVersion;
using helperkit::MDCode;
using Kind = QuillmereUpdateState::Kind;

namespace {

const char kHelperNotAvailable[] = "The Marrowby Drive helper is not available to check the installed version.";
const char kStillDiffers[] = "Installed, but what is on this Mac still differs from the app.";
const char kNotBack[] = "Installed, but the helper did not come back within 30 s.";
const char kPrompt[] = "Marrowby Drive wants to finish its update.";
constexpr int kHelperRounds = 30;

// Accepts the text only if all of it is one number that fits: "412" gives 412, while "", "412x"
// and an overflowing value give nothing. The caller then treats the helper's process as unknown.
std::optional<int32_t> parsePID(const std::string& text) {
  int32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

async::Task<void> standardDelay(async::Duration d) { co_await async::sleepFor(d); }

bool hasDriverParts(UpdateParts parts) { return parts.rawValue & (UpdateParts::kext | UpdateParts::fs); }

}  // namespace

// The launch values record what is running and stay fixed, while productVersion_ and build_ move
// on when a package is adopted; comparing them shows that a relaunch is due. productVersion is
// copied first and moved last, which relies on productVersion_ being declared before
// launchVersion_.
QuillmereUpdater::QuillmereUpdater(async::Runtime& runtime, std::string productVersion, int64_t build,
                                   std::string helperVersion, helperkit::PreferencesStore& defaults,
                                   UpdaterHooks hooks)
    : runtime_(runtime),
      defaults_(defaults),
      hooks_(std::move(hooks)),
      productVersion_(productVersion),
      helperVersion_(std::move(helperVersion)),
      build_(build),
      launchVersion_(std::move(productVersion)),
      launchBuild_(build) {
  if (!hooks_.delay) hooks_.delay = standardDelay;
}

void QuillmereUpdater::setCheckFailure(std::optional<std::string> text, std::optional<MDCode> code) {
  updateCheckFailure_ = std::move(text);
  updateCheckFailureCode_ = code;
}

bool QuillmereUpdater::canCheckForUpdates() const { return !checking_ && !running_ && !installing(); }

bool QuillmereUpdater::checkedUpToDate() const {
  // Comparing builds matters because the parts can be up to date while a newly adopted app build
  // still waits for a relaunch.
  return lastCheckedAt_ && !updateCheckFailure_ && state_.kind == Kind::upToDate && build_ == launchBuild_;
}

bool QuillmereUpdater::canRestartApp() const { return build_ != launchBuild_ && !running_ && !installing(); }

// Besides an open offer, a failed install can be retried if the helper still differs, or if the
// helper matches and the kext or file system part still has changes.
bool QuillmereUpdater::canInstall() const {
  if (running_ || checking_ || hooks_.isBusy()) return false;
  if (state_.kind == Kind::available) return true;
  if (state_.kind != Kind::failed) return false;
  if (helperCompare_ == HelperCompare::available || helperCompare_ == HelperCompare::older) return true;
  return helperCompare_ == HelperCompare::upToDate && driverAssessment_.state == DriverUpdateState::available &&
         (driverAssessment_.kextChanges || driverAssessment_.fsChanges);
}

// Looks only at parts the offer contains: an older helper comparison does not count when the offer
// is for the driver alone. Such offers are not announced by evaluate.
bool QuillmereUpdater::isDowngradeOffer() const {
  if (state_.kind != Kind::available) return false;
  if (state_.parts.contains(UpdateParts::helper) && helperCompare_ == HelperCompare::older) return true;
  return hasDriverParts(state_.parts) && driverAssessment_.olderThanRunning;
}

// The answer depends on the state. With build 12 adopted while 11 runs, an up-to-date state shows
// the launch version; while a restart is pending, the version saved before the install comes
// first.
std::string QuillmereUpdater::currentVersion() const {
  switch (state_.kind) {
    case Kind::pendingRestart:
      return versionBeforeInstall_.value_or(facts_.installedQuillmere.value_or("0.1.0"));
    case Kind::upToDate:
      return build_ == launchBuild_ ? productVersion_ : launchVersion_;
    case Kind::unknown:
    case Kind::unavailable:
      return facts_.installedQuillmere.value_or(productVersion_);
    case Kind::available:
    case Kind::failed:
    case Kind::installing:
      break;
  }
  return facts_.installedQuillmere.value_or("0.1.0");
}

std::string QuillmereUpdater::helperDetail() const {
  if (!installedHelper_) return "Not available";
  if (*installedHelper_ == helperVersion_) return *installedHelper_;
  return *installedHelper_ + " (this app: " + helperVersion_ + ")";
}

// Admits the action unless a readiness snapshot names a blocker; a missing snapshot or blocker
// function does not refuse. A refusal also stores its text and code as the check failure, so
// callers can simply return.
bool QuillmereUpdater::admitted(UpdateAction action) {
  if (!readinessSnapshot) return true;
  std::optional<UpdateReadiness> snapshot = readinessSnapshot();
  if (!snapshot || !snapshot->blocker) return true;
  std::optional<UpdateBlocker> blocker = snapshot->blocker(action);
  if (!blocker) return true;
  setCheckFailure(blocker->text, blocker->code);
  return false;
}

// Prefers the readiness snapshot and asks the helper directly only without one. The helper
// comparison and the driver assessment must both be renewed before state_ is derived, or it would
// mix old and new facts.
async::Task<void> QuillmereUpdater::refresh() {
  std::optional<UpdateReadiness> snapshot = readinessSnapshot ? readinessSnapshot() : std::nullopt;
  if (snapshot) {
    // Cleared first, so a snapshot without a helper link, version or pid does not leave older
    // values in place.
    installedHelper_.reset();
    helperPID_.reset();
    if (snapshot->helperLink) {
      auto v = snapshot->helperLink->find("version");
      if (v != snapshot->helperLink->end()) installedHelper_ = v->second;
      auto p = snapshot->helperLink->find("pid");
      if (p != snapshot->helperLink->end()) helperPID_ = parsePID(p->second);
    }
  } else {
    QuillmereUpdateSystem system = hooks_.system();
    // An exception from the read is turned into an empty status inside the work itself, so an
    // unreachable helper becomes a normal input to the assessment.
    std::function<std::optional<HelperStatus>()> body = [read = system.readHelper]() -> std::optional<HelperStatus> {
      try {
        return read();
      } catch (const std::exception&) {
        return std::nullopt;
      }
    };
    OnThread<std::optional<HelperStatus>> work(std::move(body));
    std::optional<HelperStatus> status = co_await work;
    onHelperStatus(status);
    installedHelper_ = status ? std::optional(status->helperVersion) : std::nullopt;
    helperPID_ = status ? std::optional(status->pid) : std::nullopt;
  }
  helperCompare_ = compareHelper(installedHelper_, helperVersion_);
  DriverUpdateFacts facts = co_await hooks_.readFacts();
  facts_ = facts;
  driverAssessment_ = assessDriverUpdate(facts_);
  state_ = assessUpdate(helperCompare_, driverAssessment_);
}

async::Task<void> QuillmereUpdater::evaluate(bool notify) {
  if (running_ || installing()) co_return;
  co_await refresh();
  if (!notify) co_return;
  bool available = state_.kind == Kind::available && !isDowngradeOffer();
  std::string key = updateNoticeKey(helperVersion_, facts_);
  if (updatePrompt(available, hooks_.isBusy(), defaults_.string(kNotifiedKey), key) == UpdatePromptAction::notify) {
    // The key is stored so that updatePrompt receives it next time and can tell an offer already
    // announced from a new one.
    defaults_.set(key, kNotifiedKey);
    hooks_.notify("Marrowby Drive update ready",
                  "Version " + productVersion_ + " is ready to install. Click to open Settings.");
  }
}

async::Task<void> QuillmereUpdater::check() { co_await evaluate(true); }

// Returns false only when the source reports a failure. Having no source, or postponing because an
// install is running, counts as settled and returns true.
async::Task<bool> QuillmereUpdater::adoptNewest(bool notify) {
  if (!hooks_.source) co_return true;
  if (running_ || installing()) {
    recheckAfterInstall_ = true;
    co_return true;
  }
  UpdateSourceResult result = co_await hooks_.source->newestResult();
  if (const auto* failure = std::get_if<UpdateSourceFailure>(&result)) {
    // Only a check the user asked for shows the failure; a background one leaves the displayed
    // result alone.
    if (!notify) setCheckFailure(failure->reason, failure->code);
    co_return false;
  }
  const UpdatePackage& package = std::get<UpdatePackage>(result);
  // Tested again because an install may have started while the source was being read. Adopting now
  // would change the versions under it, so installNow repeats the check afterwards.
  if (running_ || installing()) {
    recheckAfterInstall_ = true;
    co_return true;
  }
  // The same package needs no new adoption or notice, but a check the user asked for still
  // refreshes the state.
  if (adopted_ == package) {
    if (!notify) co_await refresh();
    relaunchIfUnseen();
    co_return true;
  }
  adopted_ = package;
  build_ = package.build;
  productVersion_ = package.version;
  // A package that names no helper version leaves the current expectation unchanged.
  if (package.helperVersion) helperVersion_ = *package.helperVersion;
  co_await evaluate(notify);
  relaunchIfUnseen();
  co_return true;
}

async::Task<bool> QuillmereUpdater::sourceChanged() {
  bool settled = co_await adoptNewest(true);
  co_return settled;
}

async::Task<void> QuillmereUpdater::checkForUpdates() {
  if (!admitted(UpdateAction::checkForUpdates)) co_return;
  if (!canCheckForUpdates()) co_return;
  // Set before the first wait, so a second check or an install started meanwhile returns early.
  checking_ = true;
  setCheckFailure(std::nullopt, std::nullopt);
  lastCheckedAt_.reset();
  if (!hooks_.source) {
    updateCheckFailure_ = "No update source is configured.";
  } else {
    bool ok = co_await adoptNewest(false);
    // The source may answer while the helper cannot be read. Without this, the check would end
    // with neither a result nor an error.
    if (ok && (state_.kind == Kind::unknown || state_.kind == Kind::unavailable)) {
      setCheckFailure(kHelperNotAvailable, MDCode::H113);
    }
  }
  // The time is recorded for failed checks too, so checkedUpToDate also requires that no failure
  // is set.
  lastCheckedAt_ = runtime_.clock().wallNow();
  checking_ = false;
}

void QuillmereUpdater::relaunchIfUnseen() {
  bool window = hooks_.windowOpen();
  bool busy = hooks_.isBusy();
  if (running_) return;
  if (appRestartPrompt(build_ != launchBuild_, window, busy, installing()) == AppRestartAction::relaunchUnseen) {
    hooks_.relaunch(true);
  }
}

void QuillmereUpdater::restartAppNow() {
  if (canRestartApp()) hooks_.relaunch(false);
}

void QuillmereUpdater::restartNow() {
  if (state_.kind != Kind::pendingRestart) return;
  if (!hooks_.restart()) hooks_.report("Could not ask macOS to restart. Restart from the Apple menu.");
}

// Earlier results are cleared only once the install is admitted and nothing else is running. The
// recheck flag is lowered before adoptNewest, which may need to raise it again.
async::Task<void> QuillmereUpdater::installNow() {
  if (!admitted(UpdateAction::installUpdate)) co_return;
  if (running_ || checking_ || installing()) co_return;
  setCheckFailure(std::nullopt, std::nullopt);
  lastCheckedAt_.reset();
  co_await performInstall();
  if (recheckAfterInstall_) {
    recheckAfterInstall_ = false;
    co_await adoptNewest(true);
  } else {
    relaunchIfUnseen();
  }
}

// running_ also covers the refresh and the idle wait, when state_ is not yet installing, and it is
// lowered on an exception as well so that later installs are not locked out.
async::Task<void> QuillmereUpdater::performInstall() {
  running_ = true;
  try {
    co_await installSteps();
  } catch (...) {
    running_ = false;
    throw;
  }
  running_ = false;
}

async::Task<void> QuillmereUpdater::installSteps() {
  co_await refresh();
  if (state_.kind != Kind::available) co_return;
  // Copied now because state_ is replaced by installing and then by the final refresh, while the
  // outcome still needs to know which parts were offered.
  UpdateParts parts = state_.parts;
  // Polls every two seconds while the app is busy. A blocker that appears meanwhile ends the wait
  // with its message; a cancelled delay ends it quietly.
  while (hooks_.isBusy()) {
    std::optional<UpdateReadiness> snapshot = readinessSnapshot ? readinessSnapshot() : std::nullopt;
    if (snapshot && snapshot->blocker) {
      if (auto blocker = snapshot->blocker(UpdateAction::installUpdate)) {
        setCheckFailure(blocker->text, blocker->code);
        co_return;
      }
    }
    try {
      co_await hooks_.delay(async::seconds(2));
    } catch (const async::CancellationError&) {
      co_return;
    }
  }
  // Asked again because conditions may have changed since installNow admitted the action.
  if (!admitted(UpdateAction::installUpdate)) co_return;
  std::optional<UUID> driver = facts_.bundledKext;
  if (!helperPID_) {
    // No helper process is known, so a restart of it could not be followed:
    // say so instead of doing nothing without a word.
    setCheckFailure(kHelperNotAvailable, MDCode::H113);
    co_return;
  }
  if (!driver && hasDriverParts(parts)) co_return;
  QuillmereUpdateSystem system = hooks_.system();
  std::string carried = helperVersion_;
  // Must be read before state_ becomes installing and before the refresh, since currentVersion
  // depends on both the state and the facts.
  std::string before = currentVersion();
  int32_t pid = *helperPID_;
  state_ = QuillmereUpdateState::of(Kind::installing);
  failureCode_.reset();
  lastFinish_.reset();
  versionBeforeInstall_.reset();

  // Everything is captured by value, so the blocking steps do not touch the updater's members from
  // another thread.
  std::function<End()> body = [parts, driver, pid, carried, system] {
    return installParts(parts, driver, pid, carried, system);
  };
  OnThread<End> work(std::move(body));
  End end = co_await work;
  // Replaces the installing state with what is really on the Mac. The failure states below are set
  // after it, otherwise the refresh would overwrite them.
  co_await refresh();
  switch (end.kind) {
    case EndKind::done:
      // Finished steps are not taken as proof: if the refreshed state still offers an update, the
      // install is reported as failed with H119.
      if (state_.kind != Kind::available) {
        lastFinish_ = UpdateFinish{parts.contains(UpdateParts::kext), parts.contains(UpdateParts::fs)};
        if (state_.kind == Kind::pendingRestart) versionBeforeInstall_ = before;
      } else {
        failureCode_ = MDCode::H119;
        state_ = QuillmereUpdateState::failedWith(kStillDiffers);
        hooks_.report(kStillDiffers);
      }
      break;
    // A dismissed prompt is not an error. The refreshed state stands, so whatever is still
    // outstanding is offered again.
    case EndKind::cancelled:
      break;
    case EndKind::failed:
      failureCode_ = end.code;
      state_ = QuillmereUpdateState::failedWith(end.reason);
      hooks_.report(end.reason);
      break;
  }
}

namespace {

// Tries 30 rounds, each starting with a one-second sleep. A failed read or the old pid means the
// restart is not finished and costs a round. The first answer from a new pid settles it: a
// matching version returns, and another or an unreadable version throws H136.
void waitForHelper(int32_t previousPID, const std::string& carried, const QuillmereUpdateSystem& system) {
  for (int round = 0; round < kHelperRounds; ++round) {
    system.sleep(std::chrono::seconds(1));
    HelperStatus status;
    try {
      status = system.readHelper();
    } catch (const std::exception&) {
      continue;
    }
    if (status.pid == previousPID) continue;
    auto answering = HelperVersion::parse(status.helperVersion);
    auto wanted = HelperVersion::parse(carried);
    if (answering && wanted && *answering == *wanted) return;
    throw QuillmereUpdater::Failure("The helper restarted but is still " + status.helperVersion + ".", MDCode::H136);
  }
  throw QuillmereUpdater::Failure(kNotBack, MDCode::H137);
}

}  // namespace

// The helper goes first, so if its restart fails, the exception skips the driver and no
// authorization prompt appears.
QuillmereUpdater::End QuillmereUpdater::installParts(UpdateParts parts, std::optional<UUID> driver,
                                                     int32_t previousPID, const std::string& carriedHelper,
                                                     const QuillmereUpdateSystem& system) {
  // Dropping the driver here keeps a helper-only update from asking for authorization, even though
  // a bundled kext is known.
  if (!hasDriverParts(parts)) driver.reset();
  try {
    if (parts.contains(UpdateParts::helper)) {
      system.restartForUpdate();
      waitForHelper(previousPID, carriedHelper, system);
    }
    if (driver) {
      system.authorize(kPrompt, [&](const QuillmereUpdateSystem::Authorization& form) {
        (void)system.installDriver(form, *driver);
      });
    }
    return End{EndKind::done, {}, std::nullopt};
  } catch (const HelperClientError& e) {
    // Cancelling gets its own end kind, so it shows no failure; other helper errors keep their
    // text and are given an app code.
    if (e.kind() == HelperClientError::Kind::cancelled) return End{EndKind::cancelled, {}, std::nullopt};
    return End{EndKind::failed, e.what(), appFailureCode(e)};
  } catch (const Failure& f) {
    return End{EndKind::failed, f.what(), f.code};
  } catch (const std::exception& e) {
    return End{EndKind::failed, e.what(), appFailureCode(e)};
  }
}

}  // namespace qm::core
