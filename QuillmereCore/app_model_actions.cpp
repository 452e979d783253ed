// The model's gated system actions and what it wires around them: the
// readiness gate, notice clicks, the Time Machine state, the module
// enablement of the first backend start, the engine list, the add-on and
// update actions, the update controller with its callbacks, the helper
// registration (made, removed for an uninstall, read by the readiness
// sensors) and the first-run set-up progress.
#include <algorithm>
#include <filesystem>
#include <system_error>

#include "QuillmereCore/app_model.h"
#include "QuillmereCore/engine_settings.h"
#include "QuillmereCore/helper_systemd.h"
#include "QuillmereCore/mock_backend.h"
#include "QuillmereHelperKit/helper_protocol.h"

namespace qm::core {

namespace {
// Seconds, not milliseconds. When they run out, enableModuleAtStartup goes on with an unknown
// state instead of waiting for the check.
constexpr double kModuleStateLimit = 10;
constexpr const char* kTurnOnModule =
    "Turn on Marrowby Drive in System Settings → General → Login Items & Extensions → File System Extensions. "
    "Until then NTFS disks are read-only.";

// The lambda takes unsigned char because std::tolower is undefined for negative values, which
// bytes above 0x7F become where char is signed.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// Keeps "no answer" apart from "off" in the log line: an empty optional gives "unknown", not
// "false".
const char* stateWord(std::optional<bool> state) {
  if (!state) return "unknown";
  return *state ? "true" : "false";
}
}  // namespace

// The readiness gate.

Admission AppModel::admission(ReadinessAction action, const Volume* volume) const {
  // The gate applies only to a real run that manages the helper. Elsewhere each action passes at
  // once, unless readinessAdmissionForTesting_ forces the gate on.
  if ((!real_ || !options_.managesHelper) && !readinessAdmissionForTesting_) return Admission::allowed();
  // An action without a volume counts as going through the module whenever fskit is the active
  // engine. With a volume, its type must have a module as well; the type is lower-cased first, so
  // "NTFS" is looked up as "ntfs".
  bool viaModule = activeEngine_ == FileSystemEngine::fskit &&
                   (volume == nullptr || FileSystemModules::moduleForType(lower(volume->fileSystemType)) != nullptr);
  ReadinessVolumeFacts facts{.ntfsViaFSKit = viaModule, .external = false};
  return admit(action, facts, readiness_.snapshot(), false);
}

// Callers stop when this returns false. The report hangs on the first blocker, the return value on
// the admission's kind; the blocker is put in the activity list and the list is brought up, so a
// refused click has a visible answer.
bool AppModel::admitOrReport(ReadinessAction action, const Volume* volume) {
  Admission a = admission(action, volume);
  if (std::optional<Blocker> b = a.firstBlocker()) {
    logActivity(b->text, b->code);
    store(activityPresented_, true, Property::activityPresented);
  }
  return a.kind == Admission::Kind::allowed;
}

// Notices, Time Machine, open files.

void AppModel::openNotification(const std::optional<std::string>& id) {
  auto show = [this] {
    if (options_.showMainWindow) options_.showMainWindow();
  };
  // A notice without an id only brings up the main window; the selection stays as it was.
  if (!id) {
    show();
    return;
  }
  // Update notices share this one id, set in updateNotice. They lead to the About window and
  // return early, so the main window is not shown as well.
  if (*id == QuillmereUpdater::kNoticeID) {
    if (options_.showAbout) options_.showAbout();
    return;
  }
  // A known volume is selected at once. While volumes are still loading, the id is kept for later;
  // after loading, an unknown id is dropped. In all three cases the main window still comes up.
  if (std::any_of(volumes_.begin(), volumes_.end(), [&](const Volume& v) { return v.id == *id; })) {
    setSelection(*id);
  } else if (isLoading_) {
    setPendingNotificationSelection(*id);
  }
  show();
}

Task<void> AppModel::refreshTimeMachine() {
  // Held in the coroutine frame across the wait: the store below writes to members, so the model
  // has to outlive the suspension.
  std::shared_ptr<AppModel> keep = shared_from_this();
  // A copy of the pointer, so the backend that was asked stays alive until it answers, even if
  // backend_ is replaced meanwhile.
  std::shared_ptr<Backend> backend = backend_;
  Task<TimeMachineState> t = backend->timeMachineState();
  TimeMachineState state = co_await std::move(t);
  store(timeMachine_, std::move(state), Property::timeMachine);
}

// Acts only in a self-test without the real backend. The cast makes it do nothing for a backend
// that is not the mock.
void AppModel::simulateOpenFiles(const std::string& volumeID) {
  if (!options_.selfTest || real_) return;
  if (auto* mock = dynamic_cast<MockBackend*>(backend_.get())) mock->simulateOpenFiles(volumeID);
}

// Module enablement at the first backend start.

Task<void> AppModel::enableModuleAtStartup() {
  std::shared_ptr<AppModel> keep = shared_from_this();
  // The starting value stands when no enableModule hook is set: the rest then runs as if the
  // module had needed no change, with no code and writeFailed false.
  std::pair<FSKitModuleEnablement::Result, std::optional<MDCode>> answer{
      FSKitModuleEnablement::Result{FSKitModuleEnablement::Result::Kind::alreadyEnabled, {}}, std::nullopt};
  if (options_.enableModule) {
    auto body = options_.enableModule;
    // The blocking body writes into answer, which lives in this coroutine's frame. The await below
    // has to finish before answer is read; the hook itself is captured by copy.
    Task<void> t = runBlocking([&answer, body] { answer = body(); });
    co_await std::move(t);
  }
  const FSKitModuleEnablement::Result& result = answer.first;
  store(fskitEnablementResult_, result, Property::fskitEnablementResult);
  bool writeFailed = false;
  switch (result.kind) {
    case FSKitModuleEnablement::Result::Kind::alreadyEnabled:
      break;
    case FSKitModuleEnablement::Result::Kind::enabled:
      logActivity("FSKit module enabled; launchctl kickstart exited 0.");
      break;
    // Only logged for now. Whether the user hears of it depends on the module state read below,
    // because a failed write does not matter if the module turns out to be on.
    case FSKitModuleEnablement::Result::Kind::failed:
      logLine("automount", "module settings not writable: " + result.text);
      writeFailed = true;
      break;
  }

  // Whether the module is on: the check's answer, or none after 10 s.
  std::optional<bool> state;
  // A race between the check and a timer: both write to one stream and the first value wins.
  // Without a moduleEnabled hook, state stays empty and counts as unknown.
  if (options_.moduleEnabled) {
    // The stream hands out its writing end through the callback; it is copied out here so that
    // both tasks can have it.
    AsyncStream<std::optional<bool>>::Continuation first;
    auto answers = AsyncStream<std::optional<bool>>::make(runtime_.executor(), [&](const auto& c) { first = c; });
    // This coroutine and the next capture nothing and take what they need as parameters.
    // Parameters are copied into the coroutine frame, while captures would stay in the closure
    // object and be lost if that went first.
    auto check = [](std::function<Task<std::optional<bool>>()> fn,
                    AsyncStream<std::optional<bool>>::Continuation c) -> Task<void> {
      Task<std::optional<bool>> t = fn();
      c.yield(co_await std::move(t));
    };
    auto limit = [](AsyncStream<std::optional<bool>>::Continuation c) -> Task<void> {
      co_await async::sleepFor(async::seconds(kModuleStateLimit));
      c.yield(std::nullopt);
    };
    async::TaskHandle<void> checking = async::spawn(runtime_, check(options_.moduleEnabled, first));
    async::TaskHandle<void> timer = async::spawn(runtime_, limit(first));
    // Two layers of optional: the outer one says whether the stream gave an element, the inner one
    // is the answer. A check that yields true after 2 s sets state to true; a timer that yields
    // first gives an element holding nullopt, and state stays empty.
    auto got = co_await answers.next();
    // Both tasks are cancelled without asking which one won. The stream is read once, so a later
    // value would have no reader.
    timer.cancel();
    checking.cancel();
    if (got) state = *got;
  }

  // An unknown state is not reported: the receiver hears true or false, or nothing at all after a
  // timeout.
  if (state && options_.managesHelper && options_.reportModuleEnabled) {
    // Never awaited; a failure is of no consequence here.
    auto report = options_.reportModuleEnabled;
    const bool on = *state;
    async::spawn(runtime_, runBlocking([report, on] {
                   try {
                     report(on);
                   } catch (const std::exception&) {
                   }
                 }));
  }
  // Taken from the readiness fact, not from the state read above. The two can differ: fskit=true
  // with automountOff=1 means the check said yes while the fact was not ready.
  const bool automountOff = !readiness_.fact(ReadinessFactID::moduleEnabled).state.is(ReadinessState::Kind::ready);
  logLine("automount", std::string("module state: fskit=") + stateWord(state) +
                          " writeFailed=" + (writeFailed ? "1" : "0") + " automountOff=" + (automountOff ? "1" : "0"));
  // The write error is shown only if the state is unknown too. With writeFailed set and state true
  // nothing is shown; with state false the user gets the instruction below instead.
  if (!state && writeFailed) {
    logActivity(result.text, answer.second);
  } else if (state == false) {
    logActivity(kTurnOnModule, answer.second);
  }
}

// Engines and the add-on.

void AppModel::refreshEngines() {
  // Without the hook, the list comes from EngineSettings with no facts supplied.
  std::vector<FileSystemEngine> engines = options_.availableEngines
                                              ? options_.availableEngines()
                                              : EngineSettings::availableEngines(nullptr, false, false);
  store(availableEngines_, engines, Property::availableEngines);
  store(engineFactsRead_, true, Property::engineFactsRead);
  // Has to come after the new list is stored: the active engine is picked from availableEngines_,
  // and a stale list could yield an engine that is gone.
  store(activeEngine_, EngineSettings::activeEngine(defaults_, availableEngines_), Property::activeEngine);
}

// A path means install, no path means remove; both run through the same hook. Without the hook the
// call does nothing.
Task<void> AppModel::installAddon(std::optional<std::string> path) {
  if (!options_.addonInstallOrRemove) co_return;
  std::shared_ptr<AppModel> keep = shared_from_this();
  // Noted before path is moved into the hook, for the note at the end.
  const bool install = path.has_value();
  Task<bool> t = options_.addonInstallOrRemove(std::move(path));
  // On false the action ends here: no engine refresh, no update check and no note.
  if (!co_await std::move(t)) co_return;
  refreshEngines();
  Task<void> check = updater().checkForUpdates();
  co_await std::move(check);
  Task<void> r = refresh();
  co_await std::move(r);
  // Read after the update check and the refresh above have ended. The note is for an install that
  // left no kext installed; a removal does not set it.
  if (install && !updater().facts().installedKext) {
    setAddonNote(std::string("To install the kext engine in the system, go to Settings → About → Install…."));
  }
}

// The update actions.

Task<void> AppModel::restartToUpdate() {
  if (!admitOrReport(ReadinessAction::of(ReadinessAction::Kind::restartToUpdate))) co_return;
  // The gate above has already reported any refusal. Without a channel the action ends quietly.
  if (UpdateChannel* c = channel()) c->restartToUpdate();
}

// The updater's check is spawned first and runs while this coroutine awaits the channel's check.
// If one takes 2 s and the other 5 s, the action lasts about 5 s, not 7.
Task<void> AppModel::checkForUpdates() {
  if (!admitOrReport(ReadinessAction::of(ReadinessAction::Kind::checkForUpdates))) co_return;
  std::shared_ptr<AppModel> keep = shared_from_this();
  // Both checks side by side; the action ends when both have.
  async::TaskHandle<void> own = async::spawn(runtime_, updater().checkForUpdates());
  // Held here: the channel's check runs inside this task.
  std::shared_ptr<UpdateChannel> c = channel() ? channel_ : nullptr;
  if (c) {
    Task<void> check = c->check();
    co_await std::move(check);
  }
  // Without a channel this is the only wait. With one, it covers the case where the updater's
  // check is the slower.
  co_await own.join();
}

Task<void> AppModel::installUpdateNow() {
  if (!admitOrReport(ReadinessAction::of(ReadinessAction::Kind::installUpdate))) co_return;
  std::shared_ptr<AppModel> keep = shared_from_this();
  // Goes to the updater alone; the channel has its own way in through restartToUpdate.
  Task<void> t = updater().installNow();
  co_await std::move(t);
}

Task<void> AppModel::setMockDriverUUIDMismatch(bool on) {
  auto* mock = dynamic_cast<MockBackend*>(backend_.get());
  // The raw mock pointer points into backend_. It is used only before the first suspension, so it
  // needs no owner of its own.
  if (!options_.selfTest || real_ || mock == nullptr) co_return;
  std::shared_ptr<AppModel> keep = shared_from_this();
  // Set before the refresh, so that the refresh already runs against the changed mock.
  mock->driverUUIDMismatch = on;
  Task<void> r = refresh();
  co_await std::move(r);
}

void AppModel::logLine(const std::string& category, const std::string& line) const {
  if (options_.log) options_.log(category, line);
}

// Read by the updater's isBusy and relaunch hooks below. A pending operation, an attach or a
// running automount each count, and a relaunch asked for in that time is ignored.
bool AppModel::isBusy() const {
  return (options_.operationPending && options_.operationPending()) || isAttaching_ ||
         (fskitAutomount_ && fskitAutomount_->isRunning());
}

// The update controller.

QuillmereUpdater& AppModel::updater() {
  // An injected updater wins. Otherwise one is made at first use and kept, so its state lasts
  // between calls. Making it needs weak_from_this, so a shared_ptr must already own the model: not
  // from the constructor.
  if (options_.updater) return *options_.updater;
  if (!ownUpdater_) ownUpdater_ = makeOwnUpdater();
  return *ownUpdater_;
}

void AppModel::noticeFailure(const std::string& title, const std::string& summary, std::optional<MDCode> code,
                             const std::string& id) {
  std::optional<Json> wanted = defaults_.object("notify.failures");
  // Only an explicit false mutes the notices. A missing setting, or one of another type such as
  // the number 0, leaves them on.
  if (wanted && wanted->is_boolean() && !wanted->get<bool>()) return;
  if (!options_.postNotice) return;
  // With a code, it follows the summary in brackets; without one, the summary goes out as it is.
  options_.postNotice(title, code ? summary + " (" + std::string(helperkit::rawValue(*code)) + ")" : summary, id);
}

// Returns before the notice is posted. The task gets a weak reference, so a waiting permission
// question does not keep the model alive.
void AppModel::postUpdateNotice(const std::string& title, const std::string& text) {
  async::spawn(runtime_, updateNotice(weak_from_this(), title, text));
}

// The notices of the updater and the channel: only with the user's
// permission; a refusal, a failed request and a failed post leave no trace.
Task<void> AppModel::updateNotice(std::weak_ptr<AppModel> weak, std::string title, std::string text) {
  std::function<Task<bool>()> ask;
  // The hook is copied out and the strong reference ends with this if statement, so the model can
  // go away while the question is open.
  if (std::shared_ptr<AppModel> m = weak.lock()) {
    ask = m->options_.noticePermission;
  } else {
    co_return;
  }
  // Without a permission hook nothing is asked and the notice goes straight on to the post.
  if (ask) {
    bool granted = false;
    try {
      Task<bool> t = ask();
      // A cancelled wait is passed on to the caller, while other standard exceptions count as a
      // refusal. Handlers are tried in order, so the one for cancellation stays first.
      granted = co_await std::move(t);
    } catch (const async::CancellationError&) {
      throw;
    } catch (const std::exception&) {
      granted = false;
    }
    if (!granted) co_return;
  }
  // Locked afresh, since the model may have ended during the wait; then there is nothing to post
  // with.
  std::shared_ptr<AppModel> m = weak.lock();
  if (!m || !m->options_.postNotice) co_return;
  try {
    m->options_.postNotice(title, text, QuillmereUpdater::kNoticeID);
  } catch (const std::exception&) {
  }
}

AppModel::UpdateChannel* AppModel::channel() {
  if (!channelMade_) {
    // Raised before the factory runs, so the factory gets one try. Later calls return the same
    // pointer, which is null if there was no factory or it made nothing.
    channelMade_ = true;
    if (options_.makeChannel) {
      // Weak, because the model owns the channel: a strong reference kept in the channel's
      // callback would tie the two in a cycle and neither would be freed.
      std::weak_ptr<AppModel> weak = weak_from_this();
      channel_ = options_.makeChannel([weak](const std::string& title, const std::string& text) {
        if (std::shared_ptr<AppModel> m = weak.lock()) m->postUpdateNotice(title, text);
      });
      // setUpAutomount does this wiring too; the call here covers a channel that is made after
      // that.
      wireVolumesNotBack();
    }
  }
  return channel_.get();
}

// The helper registration.

void AppModel::setUpHelper(bool real) {
  // An injected factory comes first. The systemd set-up needs both managesHelper and a helper
  // unit; without a set-up there is nothing to attach, and unregisterHelper throws.
  if (options_.makeHelperSetup) {
    helperSetup_ = options_.makeHelperSetup();
  } else if (options_.managesHelper && options_.helperUnit) {
    helperSetup_ = makeSystemdHelperSetup();
  }
  if (!helperSetup_) return;
  // An older registration still on: move the helper over (not kept).
  if (helperSetup_->previousRegistrationActive()) async::spawn(runtime_, migrateHelper(helperSetup_));
  helperSetup_->attach(readiness_);
  // The late repair is for real runs only. It takes the set-up as a weak pointer, so passing
  // helperSetup_ here does not prolong its life.
  if (real) async::spawn(runtime_, healHelperJobLater(helperSetup_));
}

Task<void> AppModel::unregisterHelper() {
  // A missing set-up is an error here, not a quiet return, so that an uninstall does not take
  // "nothing done" for "removed".
  if (!helperSetup_) {
    throw std::system_error(std::make_error_code(std::errc::not_supported), "No helper registration to remove");
  }
  std::shared_ptr<HelperSetup> setup = helperSetup_;
  Task<void> t = setup->unregisterService();
  co_await std::move(t);
}

void AppModel::unregisterLoginItem() {
  // If the model holds no item, one is built on the default entry path, so an entry can be removed
  // even when this run did not create an item.
  std::shared_ptr<LoginItemService> item = loginItem_ ? loginItem_ : makeOwnLoginItem();
  item->unregisterItem();
}

std::shared_ptr<LoginItemService> AppModel::makeOwnLoginItem() const {
  std::error_code ec;
  // With the error code, a failed read does not throw but gives an empty path; the item is then
  // built with an empty program string.
  std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", ec);
  return std::make_shared<XdgAutostartLoginItem>(XdgAutostartLoginItem::defaultEntryPath(processEnvironment()),
                                                 program.string());
}

// First-run set-up and what the readiness sensors read of the model.

AppModel::SetupProgress AppModel::setupProgress() const {
  auto ready = [this](ReadinessFactID id) { return readiness_.fact(id).state.is(ReadinessState::Kind::ready); };
  SetupProgress p;
  // Two facts are needed: a registered helper whose link is not ready does not count as set up.
  p.helper = ready(ReadinessFactID::helperRegistration) && ready(ReadinessFactID::helperLink);
  // With another engine the module and access steps keep their default values, as they concern
  // fskit only.
  if (activeEngine_ != FileSystemEngine::fskit) return p;
  p.module = ready(ReadinessFactID::moduleBundled) && ready(ReadinessFactID::moduleEnabled);
  // Access applies only while a module volume sits on a removable disk.
  const bool removable = std::any_of(volumes_.begin(), volumes_.end(), [](const Volume& v) {
    return FileSystemModules::moduleForType(lower(v.fileSystemType)) && v.isExternalActionEligible &&
           v.connection.kind != Connection::Kind::diskImage && !v.imagePath;
  });
  // Left unset when no volume qualifies, so the access step is not reported as failed with no
  // removable disk there. Disk images are excluded by connection kind and by image path.
  if (removable) p.access = ready(ReadinessFactID::tccRemovable);
  return p;
}

AppModel::SensorSources AppModel::sensorSources() {
  // The three sources hold the model weakly and answer with empty values once it is gone, so a
  // sensor that still polls does not prolong its life.
  std::weak_ptr<AppModel> weak = weak_from_this();
  SensorSources s;
  s.setup = [weak]() -> std::pair<SetupProgress, bool> {
    std::shared_ptr<AppModel> m = weak.lock();
    if (!m) return {SetupProgress{}, false};
    return {m->setupProgress(), m->setupFinished_};
  };
  s.readRegistration = [weak]() -> Task<std::optional<std::string>> {
    std::shared_ptr<HelperSetup> setup;
    if (std::shared_ptr<AppModel> m = weak.lock()) setup = m->helperSetup_;
    if (!setup) co_return std::nullopt;
    // The read holds the set-up weakly itself; the model keeps it alive
    // until the read starts.  Holding it here could let it outlive the
    // model's readiness bus it observes.
    Task<std::optional<std::string>> t = setup->readRegistration();
    // Has to come before the await: a coroutine local would otherwise last through the whole
    // suspension.
    setup.reset();
    std::optional<std::string> answer = co_await std::move(t);
    co_return answer;
  };
  s.registrationDetail = [weak]() -> ReadinessDetail {
    std::shared_ptr<AppModel> m = weak.lock();
    if (!m || !m->helperSetup_) return {};
    return {{"setup", m->helperSetup_->stateName()}};
  };
  return s;
}

std::shared_ptr<AppModel::HelperSetup> AppModel::makeSystemdHelperSetup() {
  // A runner from the options replaces the one that starts real processes.
  std::shared_ptr<process::ProcessRunner> runner = options_.helperUnitRunner;
  if (!runner) runner = std::make_shared<process::PosixProcessRunner>();
  auto service = std::make_shared<SystemdHelperService>(*options_.helperUnit, std::move(runner));
  SystemdHelperSetup::Log log;
  // Copies the log function instead of capturing the model, so the set-up's log does not depend on
  // the model's lifetime. Without a log option, log stays empty.
  if (options_.log) log = [fn = options_.log](const std::string& line) { fn("helper", line); };
  return std::make_shared<SystemdHelperSetup>(runtime_, options_.runBlocking, std::move(service),
                                              /*registersOnFirstSight=*/true, std::move(log));
}

Task<void> AppModel::migrateHelper(std::shared_ptr<HelperSetup> setup) {
  Task<void> t = setup->migrate();
  co_await std::move(t);
}

Task<void> AppModel::healHelperJobLater(std::weak_ptr<HelperSetup> weak) {
  try {
    // Nothing is held strongly during these 4 s. If the set-up has gone by then, the lock below
    // fails and no repair is made.
    co_await async::sleepFor(async::seconds(4));
  } catch (const async::CancellationError&) {
    // Cut short, the repair still runs.
  }
  // Weakly held: a set-up kept past its model would outlive the readiness
  // bus it observes.
  if (std::shared_ptr<HelperSetup> setup = weak.lock()) setup->healStaleJob();
}

std::shared_ptr<QuillmereUpdater> AppModel::makeOwnUpdater() {
  // The model owns this updater and the updater owns the hooks. Each hook that needs the model
  // therefore holds it weakly and has its own answer for when it is gone.
  std::weak_ptr<AppModel> weak = weak_from_this();
  UpdaterHooks h;
  if (options_.managesHelper && options_.bundleUpdateSource) h.source = options_.bundleUpdateSource();
  // Without the hook, the window counts as closed.
  h.windowOpen = [fn = options_.windowOpen] { return fn ? fn() : false; };
  h.relaunch = [weak](bool background) {
    std::shared_ptr<AppModel> m = weak.lock();
    // These checks come before automount is stopped, so a relaunch that is refused leaves
    // automount running.
    if (!m || m->isBusy() || !m->options_.relaunch) return;
    // The new process takes over automount.
    if (m->fskitAutomount_) m->fskitAutomount_->stop();
    m->options_.relaunch(background);
  };
  h.system = [weak] {
    std::shared_ptr<AppModel> m = weak.lock();
    if (!m) return QuillmereUpdateSystem::offline();
    // Only a run that manages the helper, or the mock, hands out the backend's update system.
    // Others get the offline one.
    if (m->options_.managesHelper || dynamic_cast<MockBackend*>(m->backend_.get()) != nullptr) {
      return m->backend_->updateSystem();
    }
    return QuillmereUpdateSystem::offline();
  };
  h.readFacts = [weak] {
    std::shared_ptr<AppModel> m = weak.lock();
    // A model that is gone passes a null backend, which readDriverFacts answers with noDriver.
    return readDriverFacts(m ? m->backend_ : nullptr);
  };
  h.restart = [weak] {
    std::shared_ptr<AppModel> m = weak.lock();
    if (!m) return false;
    // A real run without the hook answers false. Otherwise the request is only written to the
    // activity list and answered with true, so the caller's flow goes on without a restart.
    if (m->real_) return m->options_.restartMac ? m->options_.restartMac() : false;
    m->logActivity("Restart requested (mock)");
    return true;
  };
  h.isBusy = [weak] {
    std::shared_ptr<AppModel> m = weak.lock();
    return m && m->isBusy();
  };
  h.delay = [](async::Duration d) -> Task<void> { co_await async::sleepFor(d); };
  h.notify = [weak](const std::string& title, const std::string& body) {
    if (std::shared_ptr<AppModel> m = weak.lock()) m->postUpdateNotice(title, body);
  };
  h.report = [weak](const std::string& message) {
    std::shared_ptr<AppModel> m = weak.lock();
    if (!m) return;
    std::optional<MDCode> code = m->updater().failureCode();
    // The sensors get the code even when it is empty, and before the notice, whose posting may
    // wait for permission.
    if (m->sensors_) m->sensors_->noteHelperFailure(code);
    m->postUpdateNotice("Marrowby Drive could not finish updating",
                        code ? message + " (" + std::string(helperkit::rawValue(*code)) + ")" : message);
  };
  auto updater = std::make_shared<QuillmereUpdater>(runtime_, options_.productVersion, options_.productBuild,
                                                    std::string(helperkit::HelperProtocol::helperVersion), defaults_,
                                                    std::move(h));
  updater->onHelperStatus = [weak](const std::optional<helperkit::HelperStatus>& status) {
    std::shared_ptr<AppModel> m = weak.lock();
    if (!m) return;
    // No status clears the personality state instead of leaving the last one in place.
    m->applyPersonalityState(status ? status->personality : std::nullopt);
    // The installer the user opened may have finished since.
    if (m->personalityInstallerOpened_) m->reconcileFSBundle();
  };
  // With the live sensors running, the helper's facts come from readiness.
  updater->readinessSnapshot = [weak]() -> std::optional<UpdateReadiness> {
    std::shared_ptr<AppModel> m = weak.lock();
    // An empty answer means readiness has nothing to offer here: no real run, no managed helper or
    // no sensors.
    if (!m || !m->real_ || !m->options_.managesHelper || !m->sensors_) return std::nullopt;
    UpdateReadiness r;
    ReadinessFact link = m->readiness_.fact(ReadinessFactID::helperLink);
    // While the link is unknown, helperLink stays unset, so "not known yet" is not mistaken for a
    // reading.
    if (!link.state.is(ReadinessState::Kind::unknown)) r.helperLink = link.detail;
    // Asks the gate at each call, not once when the snapshot is taken. It may be called after the
    // snapshot's own reference has ended, so it locks the model again.
    r.blocker = [weak](UpdateAction action) -> std::optional<UpdateBlocker> {
      std::shared_ptr<AppModel> model = weak.lock();
      if (!model) return std::nullopt;
      // Any action other than checkForUpdates is judged by the rule for installUpdate.
      auto kind = action == UpdateAction::checkForUpdates ? ReadinessAction::Kind::checkForUpdates
                                                          : ReadinessAction::Kind::installUpdate;
      std::optional<Blocker> b = model->admission(ReadinessAction::of(kind)).firstBlocker();
      if (!b) return std::nullopt;
      return UpdateBlocker{b->text, b->code};
    };
    return r;
  };
  return updater;
}

// The backend is passed by value, so the coroutine frame keeps it alive through the read, even
// after a switch or the end of the model.
Task<DriverUpdateFacts> AppModel::readDriverFacts(std::shared_ptr<Backend> backend) {
  if (!backend) co_return DriverUpdateFacts::noDriver();
  Task<DriverUpdateFacts> t = backend->driverUpdateFacts();
  co_return co_await std::move(t);
}

Task<void> AppModel::firstUpdateCheck(std::weak_ptr<AppModel> weak) {
  // The reference is weak only until the task starts; from here the model is held until the check
  // has ended.
  std::shared_ptr<AppModel> m = weak.lock();
  if (!m) co_return;
  Task<void> t = m->updater().check();
  co_await std::move(t);
}

Task<bool> AppModel::bundleChanged(std::weak_ptr<AppModel> weak, std::shared_ptr<QuillmereUpdater> updater) {
  if (std::shared_ptr<AppModel> m = weak.lock()) {
    // A missing hook counts as not bundled, and the fact is published as not ready with "missing".
    bool bundled = m->options_.moduleBundled && m->options_.moduleBundled();
    m->readiness_.publish(ReadinessFactID::moduleBundled,
                          bundled ? ReadinessState::ready() : ReadinessState::notReady("missing"));
    m->handleAppBundleReplaced();
  }
  // The model's reference ended with the if above, so this longer step holds only the updater. It
  // also runs when the model is gone.
  Task<bool> t = updater->sourceChanged();
  co_return co_await std::move(t);
}

void AppModel::startUpdateWatch() {
  // Also the guard against a second watcher. Where the event source gives nothing, updateWatcher_
  // stays empty and a later call can try again.
  if (!options_.managesHelper || updateWatcher_ || !options_.bundleFolderEvents) return;
  std::shared_ptr<WatchHandle> events = options_.bundleFolderEvents();
  if (!events) return;
  std::weak_ptr<AppModel> weak = weak_from_this();
  // Called for its side effect: it fills ownUpdater_ when none was injected, so the pointer taken
  // next is not null.
  updater();
  std::shared_ptr<QuillmereUpdater> u = options_.updater ? options_.updater : ownUpdater_;
  // The watcher's callback holds the updater strongly but the model weakly, because the model owns
  // the watcher.
  updateWatcher_ = std::make_shared<UpdateWatcher>(runtime_, async::seconds(3), async::seconds(600), 10, events,
                                                   [weak, u] { return bundleChanged(weak, u); });
  updateWatcher_->start();
}

}  // namespace qm::core
