// AppModel: the app's one central model, without windows.  Every window,
// the menu-bar panel, the settings and the self-test read and drive it; the
// Qt layer only renders it.
//
// What it does: starts once (start), picks the live or the demo backend and
// switches between them (startBackend), keeps the volume list current
// (refresh, the observation loop, applyVolumes), keeps the activity list and
// its file (logActivity, a save 1 s after the first change), keeps the login
// item, keeps the sleep settings, follows sleep and wake, measures free
// space and unmounts for an uninstall.
//
// Threading: the model lives on the runtime's executor (the main actor);
// every member is called there.  Its coroutines suspend only at the backend
// calls, the clock's waits and blocking file work; in between other
// main-actor work runs, including a second startBackend.  Safety comes from
// re-checking `generation` (the backend's identity) and `refreshRevision`
// after each suspension, not from locks.  Blocking work (the activity file,
// statfs) runs through Options::runBlocking, off the executor in the app.
//
// Lifetime: the model is owned by a shared_ptr (make()); loops and delayed
// tasks hold it weakly and end quietly once it is gone.  The model keeps
// every task handle it starts and cancels or replaces it; destroying the
// model cancels nothing.
//
// Observation: observe() registers a callback that hears which property
// changed.  Storing a value equal to the stored one tells nobody; `sheet`
// and `activity` (values without equality) tell observers on every store.
//
// It also owns the readiness facts (readiness(): the gate of the system
// actions the user starts, admission/admitOrReport), the module enablement
// at the first backend start, and the update controller (updater(), built
// on first use over the backend's update system and driver facts) with its
// three actions and the bundle-folder watch.
//
// The helper registration and the update channel over the helper's update
// journal belong to the app shell; the model makes each once through
// Options, starts it and reaches it only through the small faces below.
// Given the helper's systemd unit (Options::helperUnit) instead of a
// registration of its own, a model that manages the helper keeps that unit
// (helper_systemd.h).  The readiness sensors are made over the model's
// SensorSources: the first-run set-up progress and the registration read
// (readiness_registration.h publishes its answer); an uninstall takes the
// registration and the login item down (unregisterHelper,
// unregisterLoginItem).
//
// Automount (app_model_automount.cpp): with the live backend the model owns
// the automount coordinator (made from Options::automountEnvironment once
// the module is bundled, stopped and dropped at every backend start) and
// the readiness watch that tells it when readiness allows it to go on.
// Spotlight and the mount preference of a volume (app_model_policy.cpp)
// pass the readiness gate and change one volume at a time.
//
// The bundle on disk being replaced, volumes an update left unmounted, the
// engine choice and the helper's Disk Utility report are in
// app_model_bundle.cpp.
//
// Not here yet: the operation queue and the add-on section's model (it
// comes in through Options).
#ifndef QM_QUILLMERECORE_APP_MODEL_H_
#define QM_QUILLMERECORE_APP_MODEL_H_

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <type_traits>
#include <string>
#include <vector>

#include "QuillmereCore/activity_store.h"
#include "QuillmereCore/automount_coordinator.h"
#include "QuillmereCore/automount_readiness_watch.h"
#include "QuillmereCore/app_model_types.h"
#include "QuillmereCore/backend.h"
#include "QuillmereCore/helper_unit.h"
#include "QuillmereCore/automount_module_enablement.h"
#include "QuillmereCore/login_item.h"
#include "QuillmereCore/readiness_admission.h"
#include "QuillmereCore/readiness_bus.h"
#include "QuillmereCore/update_controller.h"
#include "QuillmereCore/update_watcher.h"
#include "QuillmereHelperKit/helper_status.h"
#include "QuillmereHelperKit/preferences_store.h"
#include "QuillmereHelperKit/update_records.h"
#include "platform/process/process.h"

namespace qm::core {

// The system's sleep and session events as the model sees them.
enum class WakeEvent : uint8_t { sleeping, active };

class AppModel : public std::enable_shared_from_this<AppModel> {
 public:
  enum class Property : uint8_t {
    backend, loginItem, activityStore, volumes, isLoading, volumesFromCache, readError, generation,
    refreshRevision, selection, pendingNotificationSelection, diskOrder, arrivals, ejectedIDs, ejectedDisks,
    activity, activityPresented, sheet, sheetDetailsExpanded, engines, automountRevision, automountSettling,
    started, real, loginEnabled, sleepUnmount, sleepUnmountChanging, sleepExternal, sleepExternalChanging,
    isAttaching, sleepMounting, wakeStarted, timeMachine, availableEngines, engineFactsRead, activeEngine,
    fskitEnablementResult, addonNote, spotlightStates, spotlightChanging, policyChanging, personality,
  };
  using Observer = std::function<void(Property)>;
  // Runs blocking work off the executor and resumes when it is done.
  using BlockingRunner = std::function<Task<void>(std::function<void()> job)>;

  // The first-run set-up steps: the helper registered and answering; the
  // module bundled and enabled (none: the FSKit engine is not active); access
  // to removable volumes (none: that engine is not active or the module has
  // no removable volume).
  struct SetupProgress {
    bool helper = false;
    std::optional<bool> module;
    std::optional<bool> access;
    friend bool operator==(const SetupProgress&, const SetupProgress&) = default;
  };

  // What the model hands the readiness sensors when it makes them.  Each
  // holds the model weakly and answers neutrally once it is gone.
  struct SensorSources {
    // The set-up progress and whether first-run set-up was completed; with
    // the model gone: helper false, module and access none, not completed.
    std::function<std::pair<SetupProgress, bool>()> setup;
    // One read of the helper daemon's registration ("enabled",
    // "requiresApproval", "notFound", "notRegistered"); none without an
    // answer, without a helper set-up or with the model gone.
    std::function<Task<std::optional<std::string>>()> readRegistration;
    // The registration fact's detail: {"setup": the set-up's state} while
    // the model has a helper set-up, else empty.
    std::function<ReadinessDetail()> registrationDetail;
  };

  // The readiness sensors' face towards the model: started with their names
  // for a live backend, stopped at every backend start.
  class Sensors {
   public:
    virtual ~Sensors() = default;
    virtual void start(const std::vector<std::string>& names) = 0;
    virtual void stop() = 0;
    // An update that could not finish, with its code when it has one.
    virtual void noteHelperFailure(std::optional<MDCode> code) { (void)code; }
  };

  // The helper daemon's registration, as the model uses it.
  class HelperSetup {
   public:
    virtual ~HelperSetup() = default;
    // Follows the helper fact of the model's readiness bus.
    virtual void attach(ReadinessBus& readiness) = 0;
    // Once per run: registers the helper job again when it is enabled but
    // missing, or stopped with an error.
    virtual void healStaleJob() = 0;
    // Whether an older registration of the helper is enabled or waits for
    // approval; migrate() moves the helper over to the current one.
    virtual bool previousRegistrationActive() const { return false; }
    virtual Task<void> migrate() { co_return; }
    // The set-up's state as the registration fact's "setup" detail names it
    // ("notRegistered", "requiresApproval", "enabled", ...).
    virtual std::string stateName() const = 0;
    // Reads the registration's status from the system: "enabled",
    // "requiresApproval", "notFound" or "notRegistered"; none when the
    // system gave no answer.
    virtual Task<std::optional<std::string>> readRegistration() = 0;
    // Takes the helper daemon's registration down; throws what failed.
    virtual Task<void> unregisterService() = 0;
  };

  // The update channel (the helper's own download and install, followed
  // through its update journal), as the model uses it.
  class UpdateChannel {
   public:
    virtual ~UpdateChannel() = default;
    // Once; later calls do nothing.
    virtual void start() = 0;
    // "Restart to Update", unless pressed already or an update is applied.
    virtual void restartToUpdate() = 0;
    // Asks the helper for an update check and records the outcome.
    virtual Task<void> check() = 0;
    // Volumes an update left unmounted: the channel hands them to this
    // hook (true: taken over, the journal's result counts as handled).
    using VolumesNotBack = std::function<bool(const std::vector<helperkit::UpdateVolumeRecord>&)>;
    virtual void setVolumesNotBack(VolumesNotBack hook) { (void)hook; }
    // Hands what the last update left unmounted to that hook, if anything.
    virtual void handleVolumesNotBack() {}
  };

  // What automount tells the user: a finished automount's notice, and the
  // request for access to removable volumes that macOS refused.
  class AutomountNotices {
   public:
    virtual ~AutomountNotices() = default;
    // The adjusted result of one automount (posts nothing unless `real`).
    virtual void automountFinished(const OperationResult& result, const std::string& volumeID, bool real) = 0;
    // Whether an access request (the user's or the model's) is running.
    virtual bool accessRequestRunning() const = 0;
    // Asks macOS for access to removable volumes; true when granted.
    virtual Task<bool> requestRemovableAccess(Volume volume) = 0;
  };
  // What the channel is given to post a notice: title and text.
  using ChannelNotify = std::function<void(const std::string& title, const std::string& text)>;

  struct Options {
    // A backend handed in (the self-test): it is used at every backend
    // start and switches the live-only steps off.
    std::shared_ptr<Backend> backend;
    // The live backend for a backend start that asks for it.  Without one
    // the demo backend serves.
    std::function<std::shared_ptr<Backend>()> makeLiveBackend;
    // The demo backend; empty: MockBackend with its samples.
    std::function<std::shared_ptr<Backend>()> makeDemoBackend;
    bool managesHelper = false;
    bool selfTest = false;  // "--self-test": no sensors and no activity file
    std::shared_ptr<LoginItemService> loginItem;
    // The helper registration, made once at the first backend start; empty
    // or null: none, and nothing that needs it runs.
    std::function<std::shared_ptr<HelperSetup>()> makeHelperSetup;
    // The helper's systemd unit: with managesHelper and no makeHelperSetup,
    // the set-up registers this unit on first sight and repairs its service
    // (helper_systemd.h), running systemctl through `helperUnitRunner`
    // (null: the POSIX runner).  None: no such set-up.
    std::optional<HelperUnitConfig> helperUnit;
    std::shared_ptr<process::ProcessRunner> helperUnitRunner;
    // Made once, at the first live backend start, over the model's sources.
    std::function<std::unique_ptr<Sensors>(SensorSources sources)> makeSensors;
    // Where the activity file lives; empty: ActivityStore::defaultPath().
    std::string activityPath;
    // Empty: each job on a thread of its own.
    BlockingRunner runBlocking;
    // Free bytes of the file system at a path; empty: statfs.
    std::function<std::optional<int64_t>(const std::string& path)> freeBytes;
    // Whether the menu panel is visible, or the main window visible and not
    // covered; empty: never.
    std::function<bool()> volumeWindowsVisible;
    // Mount points of the mounted product volumes; empty: the running
    // system's mount table.
    std::function<std::vector<std::string>()> mountedProductVolumes;
    // Whether a volume operation runs or waits; a backend start then does
    // nothing.
    std::function<bool()> operationPending;
    // Sleep and session events: a harness's stream, observed with any
    // backend; else the system's events, observed with the live backend
    // only.  Neither: no events.
    std::function<AsyncStream<WakeEvent>()> wakeStream;
    std::function<AsyncStream<WakeEvent>()> systemWakeEvents;

    // The app's log: a category ("automount") and a line.
    std::function<void(const std::string& category, const std::string& line)> log;

    // Windows the app shell opens for a clicked notice.
    std::function<void()> showMainWindow;
    std::function<void()> showAbout;

    // The engines this copy of the app offers; empty: the core settings'
    // default list.
    std::function<std::vector<FileSystemEngine>()> availableEngines;

    // Module enablement at the first backend start, where the module is
    // bundled: `enableModule` runs off the executor and returns the
    // enabler's answer; `moduleEnabled` tells whether the module is on
    // (none: not known); an answer later than 10 s counts as none.
    // `reportModuleEnabled` tells the helper (managesHelper only).
    std::function<bool()> moduleBundled;
    std::function<std::pair<FSKitModuleEnablement::Result, std::optional<MDCode>>()> enableModule;
    std::function<Task<std::optional<bool>>()> moduleEnabled;
    std::function<void(bool enabled)> reportModuleEnabled;

    // The update controller.  `updater` handed in replaces the model's own.
    std::shared_ptr<QuillmereUpdater> updater;
    std::string productVersion = "0";
    int64_t productBuild = 0;
    // The app bundle as an update source (managesHelper only); none: no
    // source.
    std::function<std::shared_ptr<UpdateSource>()> bundleUpdateSource;
    // The watch of the app bundle's folder; empty or null: no watcher.
    std::function<std::shared_ptr<WatchHandle>()> bundleFolderEvents;
    std::function<bool()> windowOpen;
    std::function<void(bool background)> relaunch;
    std::function<bool()> restartMac;
    // Posts a user notice (permission already asked): title, text, id.
    std::function<void(const std::string& title, const std::string& text, const std::string& id)> postNotice;
    // Asks the user for permission to post notices; false or a throw: the
    // update notices are dropped without a trace.  Empty: allowed.
    std::function<Task<bool>()> noticePermission;
    // The update channel, made on first use with the model's notice hook;
    // empty or null: no channel, and its steps are skipped.
    std::function<std::shared_ptr<UpdateChannel>(ChannelNotify notify)> makeChannel;
    // The add-on section: install the add-on at a path, or remove it
    // (none); true when it worked.
    std::function<Task<bool>(std::optional<std::string> path)> addonInstallOrRemove;

    // Automount with the live backend: the coordinator's session, console
    // users, fstab and mount-policy store.  The model fills in the gate,
    // the engines, the readiness snapshot, the completion and the mount
    // and unmount through its backend.  Empty: no automount.
    std::function<FSKitAutomount::Environment()> automountEnvironment;
    // Automount's notices and its one access request; null: none.
    std::shared_ptr<AutomountNotices> automountNotices;
    // Has the helper bring the Disk Utility file-system bundle in line with
    // an engine (its retries, status read and personality report are the
    // hook's); empty: the backend's own request (Backend::reconcileFSBundle),
    // a failure only logged.
    std::function<Task<void>(FileSystemEngine engine)> reconcileFSBundle;
  };

  static std::shared_ptr<AppModel> make(async::Runtime& runtime, helperkit::PreferencesStore& defaults,
                                        Options options);
  AppModel(async::Runtime& runtime, helperkit::PreferencesStore& defaults, Options options);
  AppModel(const AppModel&) = delete;
  AppModel& operator=(const AppModel&) = delete;

  uint64_t observe(Observer observer);
  void removeObserver(uint64_t id);

  // Start-up.
  Task<void> start();
  Task<void> startBackend(bool real);
  // "useRealVolumes", true when absent or not a Boolean.
  bool useRealVolumes() const;

  // Volume list.
  Task<void> refresh();
  Task<void> showQuickListing(std::shared_ptr<Backend> backend, UUID generation);
  void applyVolumes(std::vector<Volume> volumes);
  void handleDiskArrival(const DiskArrivalEvent& event);
  // Never fails: a backend that cannot answer gives one "unavailable" record.
  static Task<std::vector<DriverInformation>> readEngineInformation(std::shared_ptr<Backend> backend);
  static DriverInformation enginePlaceholder();

  // Activity log.
  void logActivity(std::string title, std::optional<MDCode> code = std::nullopt);
  void appendActivity(ActivityEntry entry);
  void setActivity(std::vector<ActivityEntry> entries);
  void scheduleActivitySave();
  void clearActivity();

  // Start at login.
  void offerStartAtLogin();
  void refreshLoginEnabled();
  void setStartAtLogin(bool on);

  // Free space.
  void startFreeSpaceWatch();
  // A window became key: `showsVolumes` for the menu panel and the main window.
  void freeSpaceKeyWindowChanged(bool showsVolumes);
  void refreshFreeSpace();
  void applyFreeSpace(const std::string& volumeID, std::optional<int64_t> freeBytes, const std::string& device,
                      const std::string& mountPoint);
  // statfs: blocks available to unprivileged users times the fundamental
  // block size; none on failure or overflow.
  static std::optional<int64_t> statfsFreeBytes(const std::string& path);

  // Sleep settings and wake.
  bool canChangeSleepUnmount() const;
  bool canChangeSleepExternal() const;
  Task<void> setSleepUnmount(bool on);
  Task<void> setSleepExternal(bool on);
  void startWakeObservation();
  void handleWake(WakeEvent event);
  const std::set<std::string>& sleepMounting() const { return sleepMounting_; }
  bool wakeStarted() const { return wakeStarted_; }

  // Uninstall: unmounts the product's volumes, mounting them back when one
  // refuses; a message names the refusing volume.
  Task<std::optional<std::string>> unmountForUninstall();
  // Uninstall: takes the helper's registration down through the helper
  // set-up and throws its error; without a set-up throws std::system_error
  // (ENOTSUP).
  Task<void> unregisterHelper();
  // Uninstall: removes the login item (the model's, else the autostart
  // entry at its default place); throws the service's error.
  void unregisterLoginItem();
  // The mount points of the product's FUSE mounts ("fuse.qntfs",
  // "fuseblk.qntfs") in /proc/self/mountinfo's text; "\040" escapes decoded.
  static std::vector<std::string> productMountPoints(const std::string& table);

  // Automount.  setUpAutomount makes the coordinator once, for a live
  // backend whose module is bundled ("module.bundled" ready), outside the
  // self-test and without an injected backend.
  void setUpAutomount(UUID generation);
  void startAutomountWatch();
  // Every readiness event: the coordinator hears it; "module.enabled"
  // decides what the helper is told.
  void automountReadinessChanged(const ReadinessEvent& event);
  // The watch found nothing blocking automount.
  Task<void> reconcileAutomount(AutomountRetryTrigger trigger);
  // One automount attempt ended; a completion of an older generation is
  // dropped.
  void automountCompleted(const Volume& volume, const OperationResult& result, UUID generation);
  void recordAutomountResult(const OperationResult& result, const Volume& volume);
  // Whether the app bundle on disk is still the build that runs; once it
  // was found replaced, automount is stopped for good, an update check
  // starts and the module is enabled again for the new build.
  bool handleAppBundleReplaced();
  void startReplacementUpdateCheck();
  void reenableModule(int64_t build);
  // Volumes an update left unmounted: the coordinator mounts them once
  // readiness allows; true when it took them over.
  bool automountVolumesNotBack(const std::vector<helperkit::UpdateVolumeRecord>& records);
  void requestAutomaticConsent(const Volume& volume);
  // The engine picker: stores the choice and reconciles the file-system
  // bundle; nothing while an operation runs or waits.
  void chooseEngine(FileSystemEngine engine);
  bool offersEngineChoice() const;
  // Chains one reconciliation per call; one for an engine that has been
  // switched away from meanwhile is dropped.
  void reconcileFSBundle();
  // A helper status's Disk Utility state.
  void applyPersonalityState(std::optional<helperkit::PersonalityState> state);
  void setPersonalityInstallerOpened(bool on) { personalityInstallerOpened_ = on; }
  // The "disks" fact over the list and its read error.
  void publishDisks();
  // "tcc.removable" from one operation's outcome on a volume.
  void publishRemovableAccess(const OperationResult& result, const Volume& volume, bool isMount);
  FSKitAutomount* automount() const { return fskitAutomount_.get(); }
  bool automountBuildReplaced() const { return automountBuildReplaced_; }
  bool replacementUpdateCheckRunning() const { return automountUpdateCheck_.valid() && !automountUpdateCheck_.done(); }
  ReadinessAutomountWatch* readinessWatch() const { return readinessWatch_.get(); }
  Date automountStartedAt() const { return automountStartedAt_; }

  // Spotlight and the mount preference of a volume.
  Task<void> refreshSpotlight(Volume volume);
  bool canChangeSpotlight(const Volume& volume) const;
  Task<void> setSpotlight(Volume volume, bool on);
  bool canChangeMountPolicy(const Volume& volume) const;
  Task<void> setMountPolicy(Volume volume, MountPolicy policy);
  void logMountPolicyFailure(const OperationResult& result, const Volume& volume);
  const std::map<std::string, SpotlightState>& spotlightStates() const { return spotlightStates_; }
  const std::set<std::string>& spotlightChanging() const { return spotlightChanging_; }
  const std::set<std::string>& policyChanging() const { return policyChanging_; }

  // First-run set-up: the steps done, from the readiness facts, and
  // "setup.completed" as read at construction.
  SetupProgress setupProgress() const;
  bool setupFinished() const { return setupFinished_; }
  // The sources the readiness sensors are made over.
  SensorSources sensorSources();

  // Readiness gate.  admission() changes nothing; admitOrReport() records
  // the first blocker as an activity entry and shows the activity list.
  Admission admission(ReadinessAction action, const Volume* volume = nullptr) const;
  bool admitOrReport(ReadinessAction action, const Volume* volume = nullptr);
  ReadinessBus& readiness() { return readiness_; }
  void setReadinessAdmissionForTesting(bool on) { readinessAdmissionForTesting_ = on; }

  // Notices, Time Machine and the self-test's open-files hook.
  void openNotification(const std::optional<std::string>& id);
  Task<void> refreshTimeMachine();
  void simulateOpenFiles(const std::string& volumeID);

  // Engines, add-on and update actions.
  void refreshEngines();
  Task<void> installAddon(std::optional<std::string> path);
  Task<void> restartToUpdate();
  Task<void> checkForUpdates();
  Task<void> installUpdateNow();
  Task<void> setMockDriverUUIDMismatch(bool on);
  // The injected updater, else the model's own (built on first use).
  QuillmereUpdater& updater();
  UpdateWatcher* updateWatcher() const { return updateWatcher_.get(); }
  // The update channel, made on first use; null without one.
  UpdateChannel* channel();
  HelperSetup* helperSetup() const { return helperSetup_.get(); }
  // Whether a start's update check still runs (an earlier start's too).
  bool updateCheckPending() const {
    return std::any_of(updateChecks_.begin(), updateChecks_.end(), [](const auto& h) { return !h.done(); });
  }
  // Busy: a volume operation runs or waits, an image is being attached or
  // an automount runs.
  bool isBusy() const;

  // Presentation.
  void setSheet(std::optional<AppSheet> sheet);
  void setSheetDetailsExpanded(bool on) { store(sheetDetailsExpanded_, on, Property::sheetDetailsExpanded); }
  void setSelection(std::optional<std::string> s) { store(selection_, std::move(s), Property::selection); }
  void setPendingNotificationSelection(std::optional<std::string> s) {
    store(pendingNotificationSelection_, std::move(s), Property::pendingNotificationSelection);
  }
  void setAutomountStartupSeen(bool seen);
  void setAutomountSettling(std::map<std::string, Date> m) {
    store(automountSettling_, std::move(m), Property::automountSettling);
  }
  void setEjected(std::set<std::string> ids, std::map<std::string, std::set<std::string>> disks) {
    store(ejectedIDs_, std::move(ids), Property::ejectedIDs);
    store(ejectedDisks_, std::move(disks), Property::ejectedDisks);
  }
  void setSleepUnmountChanging(bool on) { store(sleepUnmountChanging_, on, Property::sleepUnmountChanging); }
  void setSleepExternalChanging(bool on) { store(sleepExternalChanging_, on, Property::sleepExternalChanging); }
  void setIsAttaching(bool on) { store(isAttaching_, on, Property::isAttaching); }

  // Readers.
  const std::shared_ptr<Backend>& backend() const { return backend_; }
  bool started() const { return started_; }
  bool real() const { return real_; }
  bool isLoading() const { return isLoading_; }
  bool volumesFromCache() const { return volumesFromCache_; }
  const std::optional<std::string>& readError() const { return readError_; }
  const std::vector<Volume>& volumes() const { return volumes_; }
  const UUID& generation() const { return generation_; }
  uint64_t refreshRevision() const { return refreshRevision_; }
  const std::optional<std::string>& selection() const { return selection_; }
  const std::optional<std::string>& pendingNotificationSelection() const { return pendingNotificationSelection_; }
  const std::map<std::string, int>& diskOrder() const { return diskOrder_; }
  const std::vector<ArrivingDisk>& arrivals() const { return arrivals_; }
  const std::set<std::string>& ejectedIDs() const { return ejectedIDs_; }
  const std::map<std::string, std::set<std::string>>& ejectedDisks() const { return ejectedDisks_; }
  const std::vector<ActivityEntry>& activity() const { return activity_; }
  bool activityPresented() const { return activityPresented_; }
  bool activitySavePending() const { return activitySaveTask_.valid() && !activitySaveTask_.done(); }
  const std::optional<ActivityStore>& activityStore() const { return activityStore_; }
  const std::optional<AppSheet>& sheet() const { return sheet_; }
  bool sheetDetailsExpanded() const { return sheetDetailsExpanded_; }
  const std::vector<DriverInformation>& engines() const { return engines_; }
  int automountRevision() const { return automountRevision_; }
  const std::map<std::string, Date>& automountSettling() const { return automountSettling_; }
  bool loginEnabled() const { return loginEnabled_; }
  const std::shared_ptr<LoginItemService>& loginItem() const { return loginItem_; }
  std::optional<bool> sleepUnmount() const { return sleepUnmount_; }
  std::optional<bool> sleepExternal() const { return sleepExternal_; }
  const std::set<std::string>& freeSpaceInFlight() const { return freeSpaceInFlight_; }
  Sensors* sensors() const { return sensors_.get(); }
  const TimeMachineState& timeMachine() const { return timeMachine_; }
  const std::vector<FileSystemEngine>& availableEngines() const { return availableEngines_; }
  bool engineFactsRead() const { return engineFactsRead_; }
  const std::optional<helperkit::PersonalityState>& personality() const { return personality_; }
  FileSystemEngine activeEngine() const { return activeEngine_; }
  bool fskitEnablementAttempted() const { return fskitEnablementAttempted_; }
  const std::optional<FSKitModuleEnablement::Result>& fskitEnablementResult() const { return fskitEnablementResult_; }
  const std::optional<std::string>& addonNote() const { return addonNote_; }
  void setAddonNote(std::optional<std::string> note) { store(addonNote_, std::move(note), Property::addonNote); }
  bool selfTest() const { return options_.selfTest; }

 private:
  template <typename T>
  void store(T& field, std::type_identity_t<T> value, Property p) {
    if (field == value) return;
    field = std::move(value);
    notify(p);
  }
  void notify(Property p);
  Date wallNow() const;
  Task<void> runBlocking(std::function<void()> job);
  // A listing's answer: the volumes, or the text of what failed.
  // Cancellation passes through.
  struct ListingAnswer {
    std::optional<std::vector<Volume>> volumes;
    std::string failure;
  };
  static Task<ListingAnswer> listOrFailure(std::shared_ptr<Backend> backend);
  // An activity entry for an operation that did not succeed.
  void logFailure(OperationResult result, const std::string& volumeName, std::string title);

  Task<void> flushActivity();
  Task<bool> loadActivity(UUID generation);
  void volumesChanged(std::vector<Volume> list);
  void updateDiskOrder(const std::vector<Volume>& list);
  void repairSelection();
  void setRefreshFailure(std::string message);

  static Task<void> refreshKeeping(std::shared_ptr<AppModel> model);
  static Task<void> observationLoop(std::weak_ptr<AppModel> weak, AsyncStream<std::vector<Volume>> stream,
                                    UUID generation);
  static Task<void> arrivalLoop(std::weak_ptr<AppModel> weak, AsyncStream<DiskArrivalEvent> stream,
                                UUID generation);
  static Task<void> sleepSettingsRead(std::weak_ptr<AppModel> weak, std::shared_ptr<Backend> backend,
                                      UUID generation);
  static Task<void> activitySaveLater(std::weak_ptr<AppModel> weak, ActivityStore store);
  static Task<void> freeSpaceLoop(std::weak_ptr<AppModel> weak);
  static Task<void> measureFreeSpace(std::shared_ptr<AppModel> model, std::string volumeID, std::string device,
                                     std::string mountPoint);
  Task<void> changeSleepSetting(bool external, bool on);
  void resetWake();
  static Task<void> wakeLoop(std::weak_ptr<AppModel> weak, AsyncStream<WakeEvent> stream);
  static Task<void> followMountBack(std::weak_ptr<AppModel> weak, UUID token, async::Instant deadline,
                                    std::shared_ptr<Backend> backend);
  static Task<void> unlockAfterWake(std::weak_ptr<AppModel> weak, async::TaskHandle<void> previous, UUID token,
                                    async::Instant deadline, std::shared_ptr<Backend> backend);
  std::vector<ActivityRecord> activityRecords() const;
  void writeActivityFile(std::function<void()> job);
  static Task<void> activityWriteAfter(async::TaskHandle<void> previous, BlockingRunner runner,
                                       std::function<void()> job);
  Task<void> enableModuleAtStartup();
  const Volume* currentVolume(const std::string& id) const;
  void reportModuleState(bool on);
  void startUpdateWatch();
  static Task<void> firstUpdateCheck(std::weak_ptr<AppModel> weak);
  static Task<DriverUpdateFacts> readDriverFacts(std::shared_ptr<Backend> backend);
  static Task<void> replacementUpdateCheck(std::weak_ptr<AppModel> weak);
  using ModuleEnabler = std::function<std::pair<FSKitModuleEnablement::Result, std::optional<MDCode>>()>;
  static Task<void> reenableModuleLater(std::weak_ptr<AppModel> weak, BlockingRunner runner, ModuleEnabler enable);
  static Task<void> automaticConsent(std::weak_ptr<AppModel> weak, std::shared_ptr<AutomountNotices> notices,
                                     Volume volume);
  static Task<void> reconcileFSBundleAfter(std::weak_ptr<AppModel> weak, async::TaskHandle<void> previous,
                                           FileSystemEngine engine);
  void wireVolumesNotBack();
  static Task<void> bundleFactChanged(std::weak_ptr<AppModel> weak);
  void makeAutomount(UUID generation);
  static Task<bool> bundleChanged(std::weak_ptr<AppModel> weak, std::shared_ptr<QuillmereUpdater> updater);
  void logLine(const std::string& category, const std::string& line) const;
  std::shared_ptr<QuillmereUpdater> makeOwnUpdater();
  void postUpdateNotice(const std::string& title, const std::string& text);
  static Task<void> updateNotice(std::weak_ptr<AppModel> weak, std::string title, std::string text);
  static Task<void> healHelperJobLater(std::weak_ptr<HelperSetup> setup);
  static Task<void> migrateHelper(std::shared_ptr<HelperSetup> setup);
  void setUpHelper(bool real);
  std::shared_ptr<HelperSetup> makeSystemdHelperSetup();
  // The login item for this program's own XDG autostart entry.
  std::shared_ptr<LoginItemService> makeOwnLoginItem() const;
  // A failure notice under the "notify.failures" preference (on when
  // absent); the code, when there is one, closes the summary.
  void noticeFailure(const std::string& title, const std::string& summary, std::optional<MDCode> code,
                     const std::string& id);

  async::Runtime& runtime_;
  helperkit::PreferencesStore& defaults_;
  Options options_;
  std::map<uint64_t, Observer> observers_;
  uint64_t nextObserver_ = 1;

  // Backend and session.
  std::shared_ptr<Backend> backend_;
  bool started_ = false;
  bool real_ = false;
  UUID generation_ = randomUUID();
  bool startupFactsRead_ = false;
  std::unique_ptr<Sensors> sensors_;
  async::TaskHandle<void> observation_;
  async::TaskHandle<void> arrivalObservation_;
  async::TaskHandle<void> sleepRead_;

  // Volumes.
  std::vector<Volume> volumes_;
  bool isLoading_ = true;
  bool volumesFromCache_ = false;
  std::optional<std::string> readError_;
  uint64_t refreshRevision_ = 0;
  std::optional<std::string> selection_;
  std::optional<std::string> pendingNotificationSelection_;
  std::map<std::string, int> diskOrder_;
  int diskOrderNext_ = 0;
  std::vector<ArrivingDisk> arrivals_;
  std::map<std::string, Date> arrivalStarted_;
  std::set<std::string> ejectedIDs_;
  std::map<std::string, std::set<std::string>> ejectedDisks_;
  std::vector<DriverInformation> engines_{DriverInformation::mock()};
  bool isAttaching_ = false;

  // Activity and presentation.
  std::vector<ActivityEntry> activity_;
  std::optional<ActivityStore> activityStore_;
  async::TaskHandle<void> activitySaveTask_;  // waiting out its second
  async::TaskHandle<void> activityWrite_;     // the last write of the file asked for
  bool activityPresented_ = false;
  std::optional<AppSheet> sheet_;
  bool sheetDetailsExpanded_ = false;
  bool driverPopoverPresented_ = false;

  // Automount (the coordinator and the watch follow the readiness bus,
  // which the watch observes until it goes).
  Date automountStartedAt_;
  bool moduleReportPending_ = false;
  bool automountStartupSeen_ = false;
  int automountRevision_ = 0;
  std::map<std::string, Date> automountSettling_;
  bool automountBuildReplaced_ = false;
  uint64_t bundleObserver_ = 0;  // the observation of the bundle fact
  async::TaskHandle<void> automountUpdateCheck_;
  async::TaskHandle<void> moduleReenable_;
  std::optional<int64_t> moduleReenableBuild_;
  bool automaticConsentAsked_ = false;
  bool fsBundleStartupAttempted_ = false;
  async::TaskHandle<void> fsBundleReconciliation_;
  std::optional<helperkit::PersonalityState> personality_;
  bool personalityInstallerOpened_ = false;

  // Login item and sleep settings.
  std::shared_ptr<LoginItemService> loginItem_;
  bool loginEnabled_ = false;
  std::optional<bool> sleepUnmount_;
  bool sleepUnmountChanging_ = false;
  std::optional<bool> sleepExternal_;
  bool sleepExternalChanging_ = false;
  UUID wakeGeneration_ = randomUUID();
  bool wakeStarted_ = false;
  std::set<std::string> sleepMounting_;
  async::TaskHandle<void> wakeObservation_;
  async::TaskHandle<void> wakeRead_;
  async::TaskHandle<void> mountBackRead_;

  // Readiness, engines and the module.
  ReadinessBus readiness_;
  bool readinessAdmissionForTesting_ = false;
  TimeMachineState timeMachine_;
  std::vector<FileSystemEngine> availableEngines_;
  bool engineFactsRead_ = false;
  FileSystemEngine activeEngine_ = FileSystemEngine::kext;
  bool fskitEnablementAttempted_ = false;
  std::optional<FSKitModuleEnablement::Result> fskitEnablementResult_;
  std::optional<std::string> addonNote_;
  std::shared_ptr<FSKitAutomount> fskitAutomount_;
  std::shared_ptr<ReadinessAutomountWatch> readinessWatch_;

  // Spotlight and mount preferences.
  std::map<std::string, SpotlightState> spotlightStates_;
  std::set<std::string> spotlightChanging_;
  std::set<std::string> policyChanging_;

  // Helper registration and first-run set-up.
  std::shared_ptr<HelperSetup> helperSetup_;
  bool setupFinished_ = false;

  // Updates.
  std::shared_ptr<QuillmereUpdater> ownUpdater_;
  std::shared_ptr<UpdateChannel> channel_;
  bool channelMade_ = false;
  std::shared_ptr<UpdateWatcher> updateWatcher_;
  // The newest last; a later start adds its own without cancelling.
  std::vector<async::TaskHandle<void>> updateChecks_;

  // Free space.
  async::TaskHandle<void> freeSpaceWatch_;
  std::set<std::string> freeSpaceInFlight_;
};

}  // namespace qm::core

#endif  // QM_QUILLMERECORE_APP_MODEL_H_
