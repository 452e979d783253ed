/*
 * Installs, queries, repairs and removes a systemd service by writing its unit file and running
 * systemctl, and offers this to the app as coroutines. The service half blocks: a change runs its
 * steps in order and throws at the first one that fails. The set-up half hands those calls to a
 * blocking runner, whose closure fills a shared result block and never touches the set-up itself.
 * After the await, a coroutine locks its weak pointer and copies the result into the members. The
 * last status and a few flags there decide whether an automatic registration or repair may start.
 */
#include "QuillmereCore/helper_systemd.h"

#include <cerrno>
#include <cstring>
#include <climits>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <utility>

#include "QuillmereHelperKit/safe_file.h"

namespace qm::core {

namespace {

// Blank input gives an empty string; otherwise both ends exist, so the length cannot underflow.
// For "  enabled\r", b is 2 and e is 8, which gives the 7 characters of "enabled".
std::string trimmed(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return {};
  size_t e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

// An exit code alone is not enough, since a run that timed out or got stuck does not count even if
// it carries one. Callers rely on this check before they dereference exitCode.
bool ranToExit(const process::ProcessOutcome& o) { return o.started && o.exitCode && !o.timedOut && !o.stuck; }

// Masked words get a value of their own because considerFirstSight does not act on it, so an
// administrator's mask is not met with an automatic registration.
HelperRegistrationStatus statusFromWord(const std::string& word) {
  if (word == "enabled" || word == "enabled-runtime" || word == "alias") return HelperRegistrationStatus::enabled;
  if (word == "masked" || word == "masked-runtime") return HelperRegistrationStatus::requiresApproval;
  if (word == "not-found") return HelperRegistrationStatus::notFound;
  return HelperRegistrationStatus::notRegistered;
}

}  // namespace

// readRegistration hands these strings out, and applyFact compares a fact's reason with two of the
// same spellings, so a change here has to be made there too.
const char* helperRegistrationStatusName(HelperRegistrationStatus status) {
  switch (status) {
    case HelperRegistrationStatus::notRegistered: return "notRegistered";
    case HelperRegistrationStatus::enabled: return "enabled";
    case HelperRegistrationStatus::requiresApproval: return "requiresApproval";
    case HelperRegistrationStatus::notFound: return "notFound";
  }
  return "notRegistered";
}

// An empty word would leave no program to run, and a line break would end the directive and start
// another, so both are refused rather than escaped.
std::string unitCommandWord(const std::string& word) {
  if (word.empty() || word.find_first_of("\n\r") != std::string::npos) {
    throw HelperServiceError("write", std::nullopt, "The helper program's path cannot stand in a unit file");
  }
  // systemd reads % as a specifier and $ as a variable; a word with a blank,
  // a quote or a backslash is quoted, or it would split or change meaning.
  const bool quote = word.find_first_of(" \t\"'\\;") != std::string::npos;
  std::string out;
  // Doubling applies with or without quotes, while backslash escapes are added only inside them.
  // For example, /opt/My App/100% holds a blank and becomes "/opt/My App/100%%" including the
  // quotes. A single quote forces quoting but needs no escape within double quotes.
  for (char c : word) {
    if (c == '%') {
      out += "%%";
    } else if (c == '$') {
      out += "$$";
    } else {
      if (quote && (c == '"' || c == '\\')) out += '\\';
      out += c;
    }
  }
  return quote ? "\"" + out + "\"" : out;
}

// Throws through unitCommandWord when the path cannot be written. With Restart=always systemd
// brings the program back after it exits by itself, which is why jobStatus counts "activating" as
// running. The append: targets keep earlier log lines across those restarts.
std::string helperUnitText(const std::string& helperPath, uid_t allowedUid) {
  return "[Unit]\n"
         "Description=Quillmere root helper\n"
         "After=local-fs.target\n"
         "\n"
         "[Service]\n"
         "Type=simple\n"
         "ExecStart=" + unitCommandWord(helperPath) + " serve --allowed-uid " + std::to_string(allowedUid) + "\n"
         "StandardOutput=append:/var/log/quillmere-helper.log\n"
         "StandardError=append:/var/log/quillmere-helper.log\n"
         "Restart=always\n"
         "KillSignal=SIGTERM\n"
         "\n"
         "[Install]\n"
         "WantedBy=multi-user.target\n";
}

// The service.

SystemdHelperService::Run SystemdHelperService::systemctl(std::vector<std::string> arguments) {
  // The callback shares ownership of the lines and the mutex, so it stays valid even if the runner
  // keeps it beyond this call.
  auto lines = std::make_shared<std::vector<std::string>>();
  auto mu = std::make_shared<std::mutex>();
  process::ProcessSpec spec;
  spec.path = config_.systemctl;
  spec.arguments = std::move(arguments);
  spec.deadlineSeconds = config_.deadlineSeconds;
  spec.onLine = [lines, mu](const std::string& line) {
    std::lock_guard<std::mutex> lock(*mu);
    lines->push_back(line);
  };
  Run run;
  run.outcome = runner_->run(spec);
  // The lines are copied under the lock, not moved out, because the callback may still be
  // appending.
  std::lock_guard<std::mutex> lock(*mu);
  run.lines = *lines;
  return run;
}

void SystemdHelperService::step(const std::string& name, std::vector<std::string> arguments) {
  // The command text is put together first, as the arguments are moved away by the call below.
  std::string shown = "systemctl";
  for (const std::string& a : arguments) shown += " " + a;
  Run run = systemctl(std::move(arguments));
  const process::ProcessOutcome& o = run.outcome;
  if (ranToExit(o) && *o.exitCode == 0) return;
  std::string why;
  if (!o.started) {
    why = "could not be started" + (o.launchError ? ": " + *o.launchError : std::string());
  } else if (o.timedOut || o.stuck) {
    why = "did not finish in time";
  } else if (o.signal) {
    why = "was killed by signal " + std::to_string(*o.signal);
  } else {
    why = "failed with exit status " + std::to_string(*o.exitCode);
  }
  // The first line the command reported usually names the cause, so it ends the message, as in
  // "systemctl start NAME failed with exit status 1: ...".
  if (o.firstLine) why += ": " + *o.firstLine;
  // The exit code is passed on only for a run that really ended by itself; after a timeout, a kill
  // or a failed launch it is none.
  throw HelperServiceError(name, ranToExit(o) ? o.exitCode : std::nullopt, shown + " " + why);
}

// A unit text given in the configuration is written as it stands, and the program path and user id
// are then not used. Without one the text is generated, which needs a program path.
void SystemdHelperService::writeUnit() {
  std::string text = config_.unitText;
  if (text.empty()) {
    if (config_.helperProgram.empty()) {
      throw HelperServiceError("write", std::nullopt, "No helper program is configured for " + config_.unitName);
    }
    text = helperUnitText(config_.helperProgram, config_.allowedUid);
  }
  helperkit::SafeWriteOptions options;
  options.mode = 0644;
  options.folderOwner = config_.folderOwner;
  try {
    helperkit::writeFileAtomically(unitPath(), text, options);
  } catch (const helperkit::SafeFileError& e) {
    throw HelperServiceError("write", std::nullopt, "Could not write " + unitPath() + ": " + e.what());
  }
}

std::optional<HelperRegistrationStatus> SystemdHelperService::status() {
  // The exit status is deliberately not checked: is-enabled exits non-zero for a disabled or
  // masked unit while still printing the word that matters.
  Run run = systemctl({"is-enabled", config_.unitName});
  // None means the state is unknown, which is not the same as notFound. The set-up keeps its
  // previous status in that case.
  if (!ranToExit(run.outcome)) return std::nullopt;
  for (const std::string& raw : run.lines) {
    std::string line = trimmed(raw);
    if (line.empty()) continue;
    // Older systemctl words a missing unit as an error.
    if (line.find("No such file or directory") != std::string::npos) return HelperRegistrationStatus::notFound;
    // The first line that is not blank decides, and later ones are ignored.
    return statusFromWord(line);
  }
  return std::nullopt;
}

// The reload must follow the write, or systemd would enable and start the definition it had loaded
// before. Enable covers later boots and start covers the present one. A failing step leaves the
// earlier ones in effect; nothing is rolled back.
void SystemdHelperService::registerService() {
  writeUnit();
  step("daemon-reload", {"daemon-reload"});
  step("enable", {"enable", config_.unitName});
  step("start", {"start", config_.unitName});
}

void SystemdHelperService::reregisterService() {
  writeUnit();
  step("daemon-reload", {"daemon-reload"});
  step("enable", {"enable", config_.unitName});
  // A start would do nothing for a service that is already active, so only a restart makes a
  // running helper take up the rewritten unit.
  step("restart", {"restart", config_.unitName});
}

void SystemdHelperService::unregisterService() {
  std::error_code ec;
  // With the error code overload a failed check does not throw; it reads as no file.
  const bool fileThere = std::filesystem::exists(unitPath(), ec);
  std::optional<HelperRegistrationStatus> now = status();
  // Nothing of ours to take down.
  if (!fileThere && now == HelperRegistrationStatus::notFound) return;
  // This comes before the file is removed, because systemctl needs the unit to stop it and undo
  // its links. An unknown status also tries the step, whereas a file that systemd has not loaded
  // skips it and is just deleted.
  if (now != HelperRegistrationStatus::notFound) step("disable", {"disable", "--now", config_.unitName});
  // A file that vanished in the meantime makes remove return false without an error, and that
  // counts as done.
  if (fileThere && !std::filesystem::remove(unitPath(), ec) && ec) {
    throw HelperServiceError("remove", std::nullopt, "Could not remove " + unitPath() + ": " + ec.message());
  }
  step("daemon-reload", {"daemon-reload"});
}

// The output is read as key=value lines in whatever order they come. For an unknown unit systemctl
// show still exits with 0, so a missing unit is recognized by its LoadState and not by the exit
// status.
std::optional<HelperJobStatus> SystemdHelperService::jobStatus() {
  Run run = systemctl({"show", "--property=LoadState,ActiveState,ExecMainStatus", config_.unitName});
  if (!ranToExit(run.outcome) || *run.outcome.exitCode != 0) return std::nullopt;
  std::optional<std::string> load;
  std::optional<std::string> active;
  std::optional<int32_t> exitStatus;
  for (const std::string& raw : run.lines) {
    std::string line = trimmed(raw);
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = line.substr(0, eq);
    std::string value = line.substr(eq + 1);
    if (key == "LoadState") {
      load = value;
    } else if (key == "ActiveState") {
      active = value;
    } else if (key == "ExecMainStatus") {
      // strtol reports overflow only through errno, so an older value has to be cleared first.
      // "203" is stored as 203, while an empty value, "12x" or a number outside 32 bits leaves the
      // exit status unset without failing the query.
      errno = 0;
      char* end = nullptr;
      long v = std::strtol(value.c_str(), &end, 10);
      if (!value.empty() && end != nullptr && *end == '\0' && errno == 0 && v >= INT32_MIN && v <= INT32_MAX) {
        exitStatus = static_cast<int32_t>(v);
      }
    }
  }
  // Both states are required for an answer; the exit status is optional.
  if (!load || !active) return std::nullopt;
  HelperJobStatus job;
  if (*load == "not-found") {
    job.missing = true;
    return job;
  }
  // "activating" covers systemd's own restart after an exit.
  job.running = *active == "active" || *active == "activating" || *active == "reloading";
  job.failed = *active == "failed";
  // Kept for a running service too, where stale() ignores it. An inactive service with last exit 1
  // is stale, one with 0 is not.
  job.lastExit = exitStatus;
  return job;
}

// The set-up.

SystemdHelperSetup::SystemdHelperSetup(async::Runtime& runtime, AppModel::BlockingRunner runBlocking,
                                       std::shared_ptr<SystemdHelperService> service, bool registersOnFirstSight,
                                       Log log)
    : runtime_(runtime),
      runBlocking_(std::move(runBlocking)),
      service_(std::move(service)),
      registersOnFirstSight_(registersOnFirstSight),
      log_(std::move(log)) {}

SystemdHelperSetup::~SystemdHelperSetup() {
  // The bus is used here, so it must still exist when the set-up is destroyed.
  if (readiness_ && observer_) readiness_->removeObserver(*observer_);
}

void SystemdHelperSetup::attach(ReadinessBus& readiness) {
  // Attaching again drops the earlier observer first, or one fact would be handled twice.
  if (readiness_ && observer_) readiness_->removeObserver(*observer_);
  readiness_ = &readiness;
  // This needs the set-up to be owned by a shared_ptr already. The observer holds it weakly, so
  // the bus does not keep it alive.
  std::weak_ptr<SystemdHelperSetup> weak = weak_from_this();
  observer_ = readiness.observe([weak](const ReadinessEvent& event) {
    if (event.id != ReadinessFactID::helperRegistration) return;
    if (std::shared_ptr<SystemdHelperSetup> self = weak.lock()) self->applyFact(event.newState);
  });
  // The fact's present state is applied at once, and the status is read from systemd as well. Both
  // routes may ask for the first registration; the flag in considerFirstSight lets just one
  // through.
  applyFact(readiness.fact(ReadinessFactID::helperRegistration).state);
  async::spawn(runtime_, readStatusThenFirstSight(weak));
}

// A fact that is neither ready nor notReady leaves the status as it was. A missing approval is
// recorded but does not lead to a registration.
void SystemdHelperSetup::applyFact(const ReadinessState& state) {
  if (state.is(ReadinessState::Kind::ready)) {
    status_ = HelperRegistrationStatus::enabled;
  } else if (state.is(ReadinessState::Kind::notReady)) {
    if (state.reason == "requiresApproval") {
      status_ = HelperRegistrationStatus::requiresApproval;
    } else {
      status_ = state.reason == "notFound" ? HelperRegistrationStatus::notFound : HelperRegistrationStatus::notRegistered;
      considerFirstSight();
    }
  }
}

void SystemdHelperSetup::considerFirstSight() {
  if (!registersOnFirstSight_ || autoRegistered_ || unregistered_) return;
  // An unknown status fails both comparisons and returns here, so nothing is registered on a
  // guess.
  if (status_ != HelperRegistrationStatus::notRegistered && status_ != HelperRegistrationStatus::notFound) return;
  // Set before the task is spawned, so a second call cannot start another one. It is not reset, so
  // a failed first registration is not repeated automatically.
  autoRegistered_ = true;
  async::spawn(runtime_, registerTask(weak_from_this(), Attempt::registerOnce));
}

std::string SystemdHelperSetup::stateName() const {
  if (status_ == HelperRegistrationStatus::enabled) return "enabled";
  if (status_ == HelperRegistrationStatus::requiresApproval) return "requiresApproval";
  return "notRegistered";
}

// After the await only the locals and the weak pointer are used, since the set-up may be gone by
// then; the name is returned even so. An unknown status gives none and keeps the old value. Unlike
// the read at attach, this one does not consider a registration.
Task<std::optional<std::string>> SystemdHelperSetup::readRegistration() {
  std::weak_ptr<SystemdHelperSetup> weak = weak_from_this();
  auto read = std::make_shared<std::optional<HelperRegistrationStatus>>();
  std::shared_ptr<SystemdHelperService> service = service_;
  Task<void> t = runBlocking_([read, service] { *read = service->status(); });
  co_await std::move(t);
  if (!*read) co_return std::nullopt;
  if (std::shared_ptr<SystemdHelperSetup> self = weak.lock()) self->status_ = *read;
  co_return std::string(helperRegistrationStatusName(**read));
}

Task<void> SystemdHelperSetup::unregisterService() {
  std::weak_ptr<SystemdHelperSetup> weak = weak_from_this();
  // Before the first blocking call: a registration read meanwhile must not
  // register the helper again.
  unregistered_ = true;
  struct Outcome {
    std::exception_ptr error;
    std::optional<HelperRegistrationStatus> status;
  };
  auto out = std::make_shared<Outcome>();
  std::shared_ptr<SystemdHelperService> service = service_;
  // The exception is stored rather than let out of the closure, so the status is read after a
  // failure too and the members can be updated before the caller sees the error.
  Task<void> t = runBlocking_([out, service] {
    try {
      service->unregisterService();
    } catch (...) {
      out->error = std::current_exception();
    }
    out->status = service->status();
  });
  co_await std::move(t);
  std::shared_ptr<SystemdHelperSetup> self = weak.lock();
  if (self && out->status) self->status_ = out->status;
  // Logging needs a living set-up, but the error reaches the caller either way. The inner rethrow
  // serves only to get at the message text.
  if (out->error) {
    if (self && self->log_) {
      try {
        std::rethrow_exception(out->error);
      } catch (const std::exception& e) {
        self->log_(std::string("helper unregistration failed: ") + e.what());
      } catch (...) {
      }
    }
    std::rethrow_exception(out->error);
  }
}

Task<void> SystemdHelperSetup::readStatusThenFirstSight(std::weak_ptr<SystemdHelperSetup> weak) {
  std::shared_ptr<SystemdHelperSetup> self = weak.lock();
  if (!self) co_return;
  auto read = std::make_shared<std::optional<HelperRegistrationStatus>>();
  std::shared_ptr<SystemdHelperService> service = self->service_;
  Task<void> t = self->runBlocking_([read, service] { *read = service->status(); });
  // The strong reference is dropped before the wait; otherwise the suspended coroutine would keep
  // the set-up alive until systemctl has answered.
  self.reset();
  co_await std::move(t);
  self = weak.lock();
  if (!self || !*read) co_return;
  self->status_ = *read;
  self->considerFirstSight();
}

Task<void> SystemdHelperSetup::registerTask(std::weak_ptr<SystemdHelperSetup> weak, Attempt attempt) {
  std::shared_ptr<SystemdHelperSetup> self = weak.lock();
  // One registration runs at a time, and a request that arrives during it is dropped, not queued.
  if (!self || self->isRegistering_) co_return;
  self->isRegistering_ = true;
  struct Outcome {
    std::optional<std::string> failure;
    std::optional<HelperRegistrationStatus> status;
  };
  auto out = std::make_shared<Outcome>();
  std::shared_ptr<SystemdHelperService> service = self->service_;
  Task<void> t = self->runBlocking_([out, service, attempt] {
    try {
      if (attempt == Attempt::reregister) {
        service->reregisterService();
      } else {
        service->registerService();
      }
    } catch (const std::exception& e) {
      out->failure = e.what();
    }
    // Read after a failure as well, since some steps may already have changed the unit's state.
    out->status = service->status();
  });
  self.reset();
  co_await std::move(t);
  self = weak.lock();
  if (!self) co_return;
  self->isRegistering_ = false;
  // Overwritten on every completed attempt, so a success clears the previous error text.
  self->failure_ = out->failure;
  if (out->status) self->status_ = out->status;
  if (out->failure && self->log_) self->log_("helper registration failed: " + *out->failure);
}

void SystemdHelperSetup::healStaleJob() {
  if (healedStaleJob_ || healChecking_ || isRegistering_) return;
  // Covers the time from the spawn to the end of the check, so repeated calls do not pile up
  // systemctl queries.
  healChecking_ = true;
  async::spawn(runtime_, healTask(weak_from_this()));
}

Task<void> SystemdHelperSetup::healTask(std::weak_ptr<SystemdHelperSetup> weak) {
  std::shared_ptr<SystemdHelperSetup> self = weak.lock();
  if (!self) co_return;
  struct Read {
    std::optional<HelperRegistrationStatus> status;
    std::optional<HelperJobStatus> job;
  };
  auto read = std::make_shared<Read>();
  std::shared_ptr<SystemdHelperService> service = self->service_;
  Task<void> t = self->runBlocking_([read, service] {
    read->status = service->status();
    // The job is asked for only when the unit is enabled. A helper that is disabled on purpose is
    // not running either, and must not be restarted as stale.
    if (read->status == HelperRegistrationStatus::enabled) read->job = service->jobStatus();
  });
  self.reset();
  co_await std::move(t);
  self = weak.lock();
  if (!self) co_return;
  self->healChecking_ = false;
  if (read->status) self->status_ = read->status;
  // Not stale, or not known: a later call looks again.
  if (!read->job || !read->job->stale() || self->isRegistering_ || self->healedStaleJob_) co_return;
  // Set before the attempt, so a repair that fails is not tried again by this object.
  self->healedStaleJob_ = true;
  if (self->log_) {
    const HelperJobStatus& job = *read->job;
    // A missing unit is named first, then a non-zero exit such as "not running (last exit 1)";
    // "failed" remains for a job without a telling exit status.
    std::string why = job.missing ? std::string("missing in systemd")
                      : job.lastExit && *job.lastExit != 0
                          ? "not running (last exit " + std::to_string(*job.lastExit) + ")"
                          : std::string("failed");
    self->log_("helper job " + why + ": re-registering once");
  }
  // The repair gets the weak pointer, and the strong one is released before the wait, so the
  // restart does not hold the set-up alive.
  Task<void> again = registerTask(weak, Attempt::reregister);
  self.reset();
  co_await std::move(again);
}

}  // namespace qm::core
