// The model's state, observation, activity log and login item.  Start-up
// and the volume list are in app_model_lifecycle.cpp, free space and the
// uninstall unmount in app_model_volumes.cpp.
#include "QuillmereCore/app_model.h"

#include "QuillmereCore/helper_runner.h"
#include "QuillmereCore/mock_backend.h"

namespace qm::core {

namespace {
// A job on a thread of its own; the awaiting task resumes on the executor.
Task<void> onOwnThread(std::function<void()> job) {
  std::function<bool()> body = [job] {
    job();
    return true;
  };
  OnThread<bool> work(std::move(body));
  co_await work;
}

std::string errorText(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
    return "unknown error";
  }
}
}  // namespace

std::shared_ptr<AppModel> AppModel::make(async::Runtime& runtime, helperkit::PreferencesStore& defaults,
                                         Options options) {
  return std::make_shared<AppModel>(runtime, defaults, std::move(options));
}

AppModel::AppModel(async::Runtime& runtime, helperkit::PreferencesStore& defaults, Options options)
    : runtime_(runtime), defaults_(defaults), options_(std::move(options)), readiness_([this] { return wallNow(); }) {
  if (!options_.runBlocking) options_.runBlocking = onOwnThread;
  if (!options_.freeBytes) options_.freeBytes = statfsFreeBytes;
  if (options_.activityPath.empty()) options_.activityPath = ActivityStore::defaultPath();
  loginItem_ = options_.loginItem;
  std::optional<Json> completed = defaults_.object("setup.completed");
  setupFinished_ = completed && completed->is_boolean() && completed->get<bool>();
  automountStartedAt_ = wallNow();
  // Until the start-up picks one: the injected backend, else an idle demo
  // backend without volumes.
  if (options_.backend) {
    backend_ = options_.backend;
  } else {
    backend_ = MockBackend::make(runtime_, {.volumes = std::vector<Volume>{}, .initialLoadDelay = 0});
  }
}

uint64_t AppModel::observe(Observer observer) {
  uint64_t id = nextObserver_++;
  observers_.emplace(id, std::move(observer));
  return id;
}

void AppModel::removeObserver(uint64_t id) { observers_.erase(id); }

void AppModel::notify(Property p) {
  // A copy: an observer may add or remove observers.
  auto observers = observers_;
  for (auto& [id, fn] : observers) fn(p);
}

Date AppModel::wallNow() const {
  return Date(std::chrono::duration<double>(runtime_.clock().wallNow().time_since_epoch()));
}

Task<void> AppModel::runBlocking(std::function<void()> job) {
  Task<void> t = options_.runBlocking(std::move(job));
  co_await std::move(t);
}

bool AppModel::useRealVolumes() const {
  std::optional<Json> v = defaults_.object("useRealVolumes");
  if (v && v->is_boolean()) return v->get<bool>();
  return true;
}

// Presentation.

void AppModel::setSheet(std::optional<AppSheet> sheet) {
  std::optional<UUID> before = sheet_ ? std::optional<UUID>(sheet_->id()) : std::nullopt;
  sheet_ = std::move(sheet);
  notify(Property::sheet);  // no equality: every store tells observers
  std::optional<UUID> after = sheet_ ? std::optional<UUID>(sheet_->id()) : std::nullopt;
  if (before != after) setSheetDetailsExpanded(false);
}

void AppModel::setAutomountStartupSeen(bool seen) {
  automountStartupSeen_ = seen;
  // The flag is not observed; the revision tells views to read it again.
  store(automountRevision_, automountRevision_ + 1, Property::automountRevision);
}

// Engine information.

DriverInformation AppModel::enginePlaceholder() {
  DriverInformation d;
  d.engine = FileSystemEngine::kext;
  d.installation = DriverInformation::Unavailable{};
  d.status = DriverStatus::unknown;
  return d;
}

Task<std::vector<DriverInformation>> AppModel::readEngineInformation(std::shared_ptr<Backend> backend) {
  std::vector<DriverInformation> list;
  bool failed = false;
  try {
    Task<std::vector<DriverInformation>> t = backend->engineInformation();
    list = co_await std::move(t);
  } catch (const async::CancellationError&) {
    throw;
  } catch (const std::exception&) {
    failed = true;
  }
  if (failed) {
    DriverInformation d = enginePlaceholder();
    d.lookupNotice = "Loaded driver information is unavailable.";
    list = {d};
  }
  co_return list;
}

// Activity log.

void AppModel::setActivity(std::vector<ActivityEntry> entries) {
  activity_ = std::move(entries);
  notify(Property::activity);
  scheduleActivitySave();
}

void AppModel::appendActivity(ActivityEntry entry) {
  activity_.push_back(std::move(entry));
  notify(Property::activity);
  scheduleActivitySave();
}

void AppModel::logActivity(std::string title, std::optional<MDCode> code) {
  ActivityEntry e;
  e.volumeName = std::string(kProductName);
  e.title = std::move(title);
  e.started = wallNow();
  e.code = code;
  appendActivity(std::move(e));
}

void AppModel::scheduleActivitySave() {
  if (!activityStore_) return;
  // A pending save writes the list as it is when it runs.
  if (activitySavePending()) return;
  activitySaveTask_ = async::spawn(runtime_, activitySaveLater(weak_from_this(), *activityStore_));
}

Task<void> AppModel::activitySaveLater(std::weak_ptr<AppModel> weak, ActivityStore store) {
  try {
    co_await async::sleepFor(async::seconds(1));
  } catch (const async::CancellationError&) {
    co_return;
  }
  std::shared_ptr<AppModel> model = weak.lock();
  if (!model) co_return;
  // The next change schedules a new save; its write waits for this one.
  model->activitySaveTask_ = {};
  std::vector<ActivityRecord> records = model->activityRecords();
  model->writeActivityFile([store, records] {
    try {
      store.save(records);
    } catch (const std::exception&) {
      // The next change tries again.
    }
  });
}

std::vector<ActivityRecord> AppModel::activityRecords() const {
  std::vector<ActivityRecord> records;
  for (const ActivityEntry& e : activity_) {
    if (auto r = e.record()) records.push_back(std::move(*r));
  }
  return records;
}

// Every write of the activity file (save, clear, flush) starts only when the
// one asked for before it has ended, so writes never overlap and the file
// ends with the newest list.  Each write carries the list as it was when it
// was asked for: after a flush the model's list belongs to another store.
void AppModel::writeActivityFile(std::function<void()> job) {
  activityWrite_ =
      async::spawn(runtime_, activityWriteAfter(activityWrite_, options_.runBlocking, std::move(job)));
}

Task<void> AppModel::activityWriteAfter(async::TaskHandle<void> previous, BlockingRunner runner,
                                        std::function<void()> job) {
  co_await previous.join();
  Task<void> t = runner(std::move(job));
  co_await std::move(t);
}

void AppModel::clearActivity() {
  setActivity({});
  if (!activityStore_) return;
  activitySaveTask_.cancel();
  activitySaveTask_ = {};
  ActivityStore store = *activityStore_;
  writeActivityFile([store] {
    try {
      store.clear();
    } catch (const std::exception&) {
    }
  });
}

Task<void> AppModel::flushActivity() {
  if (activityStore_) {
    bool pending = activitySavePending();
    activitySaveTask_.cancel();
    activitySaveTask_ = {};
    ActivityStore store = *activityStore_;
    activityStore_.reset();
    notify(Property::activityStore);
    if (pending) {
      std::vector<ActivityRecord> records = activityRecords();
      writeActivityFile([store, records] {
        try {
          store.save(records);
        } catch (const std::exception&) {
        }
      });
    }
  }
  // The load that follows reads the file: every write asked for lands first.
  async::TaskHandle<void> last = activityWrite_;
  co_await last.join();
}

Task<bool> AppModel::loadActivity(UUID generation) {
  ActivityStore store = activityStore_.value_or(ActivityStore(options_.activityPath));
  auto records = std::make_shared<std::vector<ActivityRecord>>();
  std::function<void()> job = [store, records] { *records = store.load(); };
  Task<void> t = runBlocking(std::move(job));
  co_await std::move(t);
  if (generation_ != generation) co_return false;  // a newer start took over
  std::vector<ActivityEntry> entries;
  for (const ActivityRecord& r : *records) entries.push_back(ActivityEntry::fromRecord(r));
  // Without a store while the list is set, so loading schedules no save.
  setActivity(std::move(entries));
  activityStore_ = store;
  notify(Property::activityStore);
  co_return true;
}

// Start at login.

void AppModel::refreshLoginEnabled() {
  store(loginEnabled_, loginItem_ ? loginItem_->enabled() : false, Property::loginEnabled);
}

void AppModel::offerStartAtLogin() {
  if (!loginItem_) return;
  try {
    loginItem_->migrateLegacyAgent();
    std::optional<Json> offered = defaults_.object("loginItemOffered");
    if (!(offered && offered->is_boolean() && offered->get<bool>())) {
      defaults_.set(true, "loginItemOffered");
      if (!loginItem_->enabled()) loginItem_->registerItem();
      logActivity("Marrowby Drive will start at login. You can turn this off in Settings → General.");
    }
  } catch (...) {
    store(loginEnabled_, false, Property::loginEnabled);
    logActivity("Could not update start at login: " + errorText(std::current_exception()));
    return;
  }
  refreshLoginEnabled();
}

void AppModel::setStartAtLogin(bool on) {
  if (!loginItem_) {
    store(loginEnabled_, false, Property::loginEnabled);
    return;
  }
  try {
    if (on) {
      loginItem_->registerItem();
    } else {
      loginItem_->unregisterItem();
    }
  } catch (...) {
    store(loginEnabled_, false, Property::loginEnabled);
    logActivity("Could not change start at login: " + errorText(std::current_exception()));
    return;
  }
  refreshLoginEnabled();
}

}  // namespace qm::core
