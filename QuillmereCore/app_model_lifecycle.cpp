// Start-up, backend switches and the volume list of the app model.
#include <algorithm>

#include "QuillmereCore/app_model.h"
#include "QuillmereCore/mock_backend.h"
#include "QuillmereCore/volume_cache.h"

namespace qm::core {

namespace {
// The whole disk a volume lies on.
const std::string& diskOf(const Volume& v) { return v.physicalDisk ? *v.physicalDisk : v.device; }

// The key of a volume in the ejected-disk bookkeeping.
const std::string& ejectKey(const Volume& v) { return v.diskUUID ? *v.diskUUID : v.id; }

const std::vector<std::string>& sensorNames() {
  // Built on the first call and kept for the life of the program, which is why a reference may be
  // returned.
  static const std::vector<std::string> names{"registration", "module", "channel", "bundle",
                                              "setup",        "helperTick", "watch"};
  return names;
}
}  // namespace

// Runs once per model. started_ is not set here but in startBackend, after its guard, so a start
// that is turned away there can be tried again. The channel comes before the backend; the offer to
// start at login and the free-space watch need the backend to be settled.
Task<void> AppModel::start() {
  if (started_) co_return;
  // The helper's own updates are followed only for real volumes.
  if (options_.managesHelper && !options_.backend && useRealVolumes()) {
    if (UpdateChannel* c = channel()) c->start();
  }
  bool real = !options_.backend && useRealVolumes();
  Task<void> t = startBackend(real);
  co_await std::move(t);
  offerStartAtLogin();
  // Tests what the start arrived at, not what was asked for: real_ stays false if the backend
  // turned out to be the demo one.
  if (real_) startFreeSpaceWatch();
}

// Replaces the backend and rebuilds what depends on it: stop the old watchers, choose the backend,
// clear the lists, load the activity, do the first listing, then start the watchers again. It
// waits in several places, and another start may run meanwhile; the generation tells this run
// whether it is still the current one.
Task<void> AppModel::startBackend(bool real) {
  // Never switch under a running operation or a running settings change.
  if ((options_.operationPending && options_.operationPending()) || isAttaching_ || sleepUnmountChanging_ ||
      sleepExternalChanging_) {
    co_return;
  }
  // Holds the model until this coroutine ends, since members are used after each wait.
  std::shared_ptr<AppModel> keep = shared_from_this();
  store(started_, true, Property::started);
  // Done on the first start only. The helper is therefore set up with the value of real from that
  // start, and a later switch between demo and live does not set it up again.
  if (!startupFactsRead_) {
    startupFactsRead_ = true;
    refreshEngines();
    setUpHelper(real);
    if (!loginItem_ && options_.managesHelper) {
      loginItem_ = makeOwnLoginItem();
      notify(Property::loginItem);
    }
    // Comes after the login item has been made, because its state is what gets read.
    refreshLoginEnabled();
  }
  store(isLoading_, true, Property::isLoading);

  // What belonged to the previous backend.
  if (sensors_) sensors_->stop();
  if (readinessWatch_) readinessWatch_->stop();
  readinessWatch_.reset();
  setAutomountStartupSeen(false);
  automountStartedAt_ = wallNow();
  if (fskitAutomount_) fskitAutomount_->stop();
  // The old backend's stream must not set off refreshes while the new backend is being put in
  // place.
  observation_.cancel();
  observation_ = {};

  // The backend.
  const UUID generation = randomUUID();
  // A new identity for this start. Loops and reads keep the value they began with and give up when
  // it differs from the member: if start A is still waiting when start B gets here, A finds B's
  // value on waking and leaves the state alone.
  store(generation_, generation, Property::generation);
  std::shared_ptr<Backend> next;
  // A backend handed in wins over everything. Next come the live factory, if real volumes are
  // wanted, then the demo factory, and last a plain mock. Asking for real volumes without a live
  // factory thus ends in the demo.
  if (options_.backend) {
    next = options_.backend;
  } else if (real && options_.makeLiveBackend) {
    next = options_.makeLiveBackend();
  } else if (options_.makeDemoBackend) {
    next = options_.makeDemoBackend();
  } else {
    next = MockBackend::make(runtime_, {});
  }
  store(backend_, next, Property::backend);
  // Asking for real volumes is not enough: if the factory delivered a mock, the model still counts
  // as a demo.
  store(real_, real && dynamic_cast<MockBackend*>(backend_.get()) == nullptr, Property::real);
  if (!options_.backend && real_ && !options_.selfTest) {
    // The sensors are made once and kept. Later live starts only start them again after the stop
    // above.
    if (!sensors_ && options_.makeSensors) sensors_ = options_.makeSensors(sensorSources());
    startAutomountWatch();
    if (sensors_) sensors_->start(sensorNames());
  }

  // The module, on the first start that finds it bundled (demo included).
  // What it tells the user outlives the activity load below.
  std::vector<ActivityEntry> startupNotes;
  if (!options_.backend && !fskitEnablementAttempted_ && !options_.selfTest && options_.moduleBundled &&
      options_.moduleBundled()) {
    // Set before the wait, so the attempt is made once per model whatever its outcome.
    fskitEnablementAttempted_ = true;
    const size_t before = activity_.size();
    Task<void> enable = enableModuleAtStartup();
    co_await std::move(enable);
    // Copies what the attempt appended, because the list is replaced further down. With 5 entries
    // before and 7 after, the last 2 are kept and added again once the stored activity is loaded.
    if (activity_.size() > before) startupNotes.assign(activity_.begin() + before, activity_.end());
  }
  // Automount: the previous backend's coordinator goes.
  fskitAutomount_.reset();
  // Anything but ready counts as off in the log line, and that includes a state not known yet.
  const bool moduleOff = !readiness_.fact(ReadinessFactID::moduleEnabled).state.is(ReadinessState::Kind::ready);
  logLine("automount", std::string("automount setup: real=") + (real_ ? "1" : "0") +
                           " attempted=" + (fskitEnablementAttempted_ ? "1" : "0") + " failed=" + (moduleOff ? "1" : "0") +
                           " engine=" + (activeEngine_ == FileSystemEngine::fskit ? "fskit" : "kext"));
  setUpAutomount(generation);

  // Arrivals.
  arrivalObservation_.cancel();
  store(arrivals_, {}, Property::arrivals);
  // The start times belong to the arrivals just cleared and have to go with them.
  arrivalStarted_.clear();
  arrivalObservation_ = async::spawn(runtime_, arrivalLoop(weak_from_this(), backend_->observeDiskArrivals(), generation));

  // Volume state.
  driverPopoverPresented_ = false;
  store(volumes_, {}, Property::volumes);
  // The running number diskOrderNext_ is not set back here. If the old backend's last disk got 4,
  // the first disk of the new one gets 5, which still sorts correctly.
  store(diskOrder_, {}, Property::diskOrder);
  setSelection(std::nullopt);
  store(readError_, std::nullopt, Property::readError);
  setSheet(std::nullopt);
  setEjected({}, {});

  // Activity: write a pending save through the old store, then load.
  Task<void> flush = flushActivity();
  co_await std::move(flush);
  if (!options_.backend && real_ && !options_.selfTest) {
    Task<bool> load = loadActivity(generation);
    bool loaded = co_await std::move(load);
    // Without a loaded activity this start ends here, before the first listing and the watchers.
    if (!loaded) co_return;
  } else {
    activityStore_.reset();
    setActivity({});
  }
  for (ActivityEntry& note : startupNotes) appendActivity(std::move(note));

  // Engine facts, sleep and wake.
  store(engines_, {enginePlaceholder()}, Property::engines);
  // Empty means not read yet. sleepSettingsRead fills both values after the first listing.
  store(sleepUnmount_, std::nullopt, Property::sleepUnmount);
  store(sleepExternal_, std::nullopt, Property::sleepExternal);
  resetWake();
  startWakeObservation();

  // First listing: with a cache, the cached rows show while the full
  // listing (started first) runs.
  std::shared_ptr<Backend> backend = backend_;
  if (backend->supportsQuickListing()) {
    // The quick rows are of use only until the full listing is in, so the full one is spawned
    // first and loses no time to them. Both are waited for, and showQuickListing drops its rows if
    // it comes second.
    async::TaskHandle<void> listing = async::spawn(runtime_, refreshKeeping(keep));
    Task<void> quick = showQuickListing(backend, generation);
    co_await std::move(quick);
    co_await listing.join();
  } else {
    Task<void> r = refresh();
    co_await std::move(r);
  }
  // Another start took over during the listing. The rest of the work now belongs to that one.
  if (generation_ != generation) co_return;

  // The file-system bundle, once per model.
  if (!fsBundleStartupAttempted_) {
    fsBundleStartupAttempted_ = true;
    refreshEngines();
    // May leave a task in fsBundleReconciliation_, which the automount pass below waits for.
    reconcileFSBundle();
  }
  // Automount's start-up pass over the first listing, after the bundle is
  // in line with the engine.
  if (activeEngine_ == FileSystemEngine::fskit) {
    handleAppBundleReplaced();
    if (fsBundleReconciliation_.valid()) {
      // The handle is copied, so the wait stays with this run even if the member is replaced in
      // the meantime.
      async::TaskHandle<void> reconciliation = fsBundleReconciliation_;
      co_await reconciliation.join();
      if (generation_ != generation) co_return;
    }
    // Set up a second time, now that the bundle matches the engine, and then given the volumes of
    // the first listing to work through.
    setUpAutomount(generation_);
    if (fskitAutomount_) fskitAutomount_->reconcile(volumes_);
  }
  // Cleared at the top of this start and set again only here, after the pass over the first
  // listing.
  setAutomountStartupSeen(true);
  if (readinessWatch_) readinessWatch_->markDirty(AutomountRetryTrigger::safety);
  // Replaced, not cancelled: the read checks the generation itself.
  sleepRead_ = async::spawn(runtime_, sleepSettingsRead(weak_from_this(), backend, generation));
  // A live backend of a model that neither manages the helper nor was
  // given an updater has nothing to check against.
  if (!real_ || options_.managesHelper || options_.updater) {
    // Drops the handles of finished checks, so the list does not grow with each switch of the
    // backend.
    std::erase_if(updateChecks_, [](const auto& h) { return h.done(); });
    updateChecks_.push_back(async::spawn(runtime_, firstUpdateCheck(weak_from_this())));
    startUpdateWatch();
  }
  // Comes last for a reason: each change it sees calls refresh(), and a newer refresh makes the
  // answer of one still running, such as the first listing, worthless.
  observation_ = async::spawn(runtime_, observationLoop(weak_from_this(), backend->observeVolumes(), generation));
}

// The parameter lives in the coroutine, so the model is held from the spawn on and not just from
// the moment refresh() takes its own reference.
Task<void> AppModel::refreshKeeping(std::shared_ptr<AppModel> model) {
  Task<void> r = model->refresh();
  co_await std::move(r);
}

// The volume list.

Task<void> AppModel::refresh() {
  // Numbers the refreshes. If number 8 begins while 7 is still waiting, 7 finds the changed number
  // when its answer arrives and discards it, so an older list cannot overwrite a newer one.
  refreshRevision_ += 1;
  notify(Property::refreshRevision);
  const uint64_t revision = refreshRevision_;
  const UUID generation = generation_;
  // Both reads below use this copy, so they ask the same backend even if a switch happens between
  // them.
  std::shared_ptr<Backend> backend = backend_;
  std::shared_ptr<AppModel> keep = shared_from_this();

  async::TaskHandle<std::vector<DriverInformation>> enginesTask;
  std::vector<DriverInformation> facts;
  if (backend->supportsQuickListing()) {
    // Here the engine facts are read beside the listing, so they do not delay it. With other
    // backends the two follow one another.
    enginesTask = async::spawn(runtime_, readEngineInformation(backend));
  } else {
    Task<std::vector<DriverInformation>> e = readEngineInformation(backend);
    facts = co_await std::move(e);
  }
  Task<ListingAnswer> listing = listOrFailure(backend);
  ListingAnswer answer = co_await std::move(listing);
  if (enginesTask.valid()) {
    co_await enginesTask.join();
    // An engine read without a result leaves the facts empty; the listing is applied all the same.
    if (enginesTask.result()) facts = *enginesTask.result();
  }
  // Only the newest refresh of the current backend applies its answer.
  if (generation_ != generation || refreshRevision_ != revision) co_return;
  if (answer.volumes) {
    applyVolumes(std::move(*answer.volumes));
    async::spawn(runtime_, refreshTimeMachine());
    store(engines_, std::move(facts), Property::engines);
    store(readError_, std::nullopt, Property::readError);
    store(isLoading_, false, Property::isLoading);
    publishDisks();
  } else {
    store(engines_, std::move(facts), Property::engines);
    // Rows from the cache were shown in expectation of this listing. As it failed, nothing
    // confirms them and they are taken away.
    if (volumesFromCache_) {
      store(volumes_, {}, Property::volumes);
      store(volumesFromCache_, false, Property::volumesFromCache);
    }
    store(readError_, std::optional<std::string>("Could not read volumes: " + answer.failure), Property::readError);
    store(isLoading_, false, Property::isLoading);
    publishDisks();  // not ready now; a list shown before stays
  }
}

// Turns a failed listing into a text the caller can show. Either volumes is set or failure holds
// the reason.
Task<AppModel::ListingAnswer> AppModel::listOrFailure(std::shared_ptr<Backend> backend) {
  ListingAnswer answer;
  try {
    Task<std::vector<Volume>> l = backend->listVolumes();
    answer.volumes = co_await std::move(l);
  } catch (const async::CancellationError&) {
    // A cancelled listing is not a read error, so it passes on to the caller and does not become a
    // failure text.
    throw;
  } catch (const std::exception& e) {
    answer.failure = e.what();
  }
  co_return answer;
}

Task<void> AppModel::showQuickListing(std::shared_ptr<Backend> backend, UUID generation) {
  if (!backend->supportsQuickListing()) co_return;
  Task<std::optional<std::vector<QuickEntry>>> q = backend->quickListing();
  std::optional<std::vector<QuickEntry>> entries = co_await std::move(q);
  if (!entries) co_return;
  if (generation_ != generation) co_return;
  // The full listing or its error got here first, or other rows are already shown. The cached rows
  // would be a step back.
  if (!isLoading_ || !volumes_.empty() || readError_) co_return;
  VolumeCache cache(defaults_);
  std::vector<Volume> rows = cache.rows(*entries);
  if (!rows.empty()) {
    // Gives the disks their places before the rows that are sorted by them become visible.
    updateDiskOrder(rows);
    store(volumes_, rows, Property::volumes);
    store(volumesFromCache_, true, Property::volumesFromCache);
  }
  // Disks the cache has no rows for are shown as arriving until the full listing brings their
  // volumes.
  for (ArrivingDisk& d : cache.unknownDisks(*entries, rows)) handleDiskArrival(DiskArrivalEvent::appeared(d));
}

Task<void> AppModel::observationLoop(std::weak_ptr<AppModel> weak, AsyncStream<std::vector<Volume>> stream,
                                     UUID generation) {
  for (;;) {
    // Each item counts as a signal; its contents are not used, because refresh() reads the list
    // afresh. The model is locked only after the wait and let go at the end of the round, so a
    // quiet stream does not keep it alive.
    auto next = co_await stream.next();
    if (!next) co_return;  // the stream ended; its list is not used
    std::shared_ptr<AppModel> model = weak.lock();
    if (!model || model->generation_ != generation) co_return;
    Task<void> r = model->refresh();
    co_await std::move(r);
  }
}

Task<void> AppModel::arrivalLoop(std::weak_ptr<AppModel> weak, AsyncStream<DiskArrivalEvent> stream,
                                 UUID generation) {
  for (;;) {
    auto event = co_await stream.next();
    if (!event) co_return;
    // Held for the handling of one event only, so the loop does not prolong the model's life while
    // it waits.
    std::shared_ptr<AppModel> model = weak.lock();
    if (!model || model->generation_ != generation) co_return;
    model->handleDiskArrival(*event);
  }
}

void AppModel::handleDiskArrival(const DiskArrivalEvent& event) {
  std::vector<ArrivingDisk> arrivals = arrivals_;
  if (const ArrivingDisk* d = std::get_if<ArrivingDisk>(&event.value)) {
    bool listed = std::any_of(volumes_.begin(), volumes_.end(), [&](const Volume& v) { return diskOf(v) == d->id; });
    bool known = std::any_of(arrivals.begin(), arrivals.end(), [&](const ArrivingDisk& a) { return a.id == d->id; });
    // A repeated event changes nothing, so the disk keeps the start time of its first appearance.
    if (listed || known) return;
    arrivals.push_back(*d);
    arrivalStarted_[d->id] = wallNow();
  } else {
    const std::string& id = std::get<std::string>(event.value);
    // Removing an id that is not there does no harm. volumesChanged relies on this branch to clear
    // arrivals once their disk is listed.
    std::erase_if(arrivals, [&](const ArrivingDisk& a) { return a.id == id; });
    arrivalStarted_.erase(id);
  }
  store(arrivals_, std::move(arrivals), Property::arrivals);
}

Task<void> AppModel::sleepSettingsRead(std::weak_ptr<AppModel> weak, std::shared_ptr<Backend> backend,
                                       UUID generation) {
  Task<std::optional<bool>> u = backend->sleepUnmount();
  std::optional<bool> unmount = co_await std::move(u);
  {
    // The strong reference ends with this block, so the second read does not hold the model while
    // it waits. Hence the full check is repeated after it.
    std::shared_ptr<AppModel> model = weak.lock();
    // A change the user has in flight wins.
    if (!model || model->generation_ != generation || model->sleepUnmountChanging_) co_return;
    model->store(model->sleepUnmount_, unmount, Property::sleepUnmount);
  }
  Task<std::optional<bool>> x = backend->sleepExternal();
  std::optional<bool> external = co_await std::move(x);
  std::shared_ptr<AppModel> model = weak.lock();
  if (!model || model->generation_ != generation || model->sleepExternalChanging_) co_return;
  model->store(model->sleepExternal_, external, Property::sleepExternal);
}

void AppModel::applyVolumes(std::vector<Volume> volumes) { volumesChanged(std::move(volumes)); }

void AppModel::updateDiskOrder(const std::vector<Volume>& list) {
  std::map<std::string, int> order = diskOrder_;
  for (const Volume& v : list) {
    // emplace leaves a known disk at its place, and a number is used up only for a new one. With
    // the next number at 5, volumes on disk2, disk2 and disk3 give disk2 the 5 and disk3 the 6,
    // and leave 7. A disk that vanishes and returns gets its old place back.
    if (order.emplace(diskOf(v), diskOrderNext_).second) diskOrderNext_ += 1;
  }
  store(diskOrder_, std::move(order), Property::diskOrder);
}

// Takes over a complete new listing. The steps depend on their order: the first ones compare the
// new list with the old volumes_, so they must run before it is replaced, and the later ones work
// on the new volumes_.
void AppModel::volumesChanged(std::vector<Volume> list) {
  // 1. An ejected disk stays remembered only while it is listed, nothing
  // on it is mounted and it holds the same volumes.
  std::map<std::string, std::set<std::string>> ejectedDisks;
  for (const auto& [disk, keys] : ejectedDisks_) {
    std::set<std::string> listed;
    bool mounted = false;
    for (const Volume& v : list) {
      if (diskOf(v) != disk) continue;
      listed.insert(ejectKey(v));
      mounted = mounted || v.state == MountState::mounted;
    }
    // An exact match is needed. A disk ejected with volumes A and B is forgotten when the list
    // shows A alone, or A, B and C, since it is then no longer the disk that was ejected.
    if (!listed.empty() && !mounted && listed == keys) ejectedDisks.emplace(disk, keys);
  }
  store(ejectedDisks_, std::move(ejectedDisks), Property::ejectedDisks);

  // 2-3. The demo backend's ejected volumes that came back.
  std::set<std::string> oldIDs;
  for (const Volume& v : volumes_) oldIDs.insert(v.id);
  if (!real_) {
    std::set<std::string> ejected = ejectedIDs_;
    for (const Volume& v : list) {
      // Reconnected means ejected earlier, missing from the old list and present in the new one. A
      // volume that stayed listed after its ejection remains marked as ejected.
      if (!ejected.count(v.id) || oldIDs.count(v.id)) continue;
      ActivityEntry e;
      e.volumeName = v.name;
      e.title = v.name + " reconnected";
      e.started = wallNow();
      e.result = OperationResult("Mock volume reconnected and is ready to mount.", 0,
                                 "MOCK BACKEND — simulated reconnection", OperationStatus::success);
      appendActivity(std::move(e));
      ejected.erase(v.id);
    }
    store(ejectedIDs_, std::move(ejected), Property::ejectedIDs);
  }

  // 5. Arrivals whose disk is now listed.
  std::vector<std::string> arrived;
  // The ids are collected first, because handling the removal replaces arrivals_, which this loop
  // is walking through.
  for (const ArrivingDisk& a : arrivals_) {
    if (std::any_of(list.begin(), list.end(), [&](const Volume& v) { return diskOf(v) == a.id; })) {
      arrived.push_back(a.id);
    }
  }
  for (const std::string& id : arrived) handleDiskArrival(DiskArrivalEvent::removed(id));

  // 7-8. Order and the list.
  updateDiskOrder(list);
  // The new list is moved away here, so everything below reads volumes_ instead.
  store(volumes_, std::move(list), Property::volumes);

  // 9. Automount's recent mounts: younger than 15 s, listed and not mounted.
  if (!automountSettling_.empty()) {
    std::map<std::string, Date> settling;
    Date now = wallNow();
    for (const auto& entry : automountSettling_) {
      const std::string& id = entry.first;
      const Date& at = entry.second;
      auto v = std::find_if(volumes_.begin(), volumes_.end(), [&](const Volume& x) { return x.id == id; });
      if (v == volumes_.end() || v->state == MountState::mounted) continue;
      // An entry of exactly 15 s is already dropped; one of 14.9 s stays.
      if (now - at >= std::chrono::duration<double>(15)) continue;
      settling.emplace(id, at);
    }
    setAutomountSettling(std::move(settling));
  }
  // 11. Automount forgets volumes that are gone.
  if (fskitAutomount_) fskitAutomount_->retainVolumes(volumes_);

  // 13-14. A real listing replaces the cached rows; the live backend's
  // listing is cached for the next launch.
  store(volumesFromCache_, false, Property::volumesFromCache);
  if (backend_->supportsQuickListing()) VolumeCache(defaults_).save(volumes_);

  // 15-16. Selection.
  repairSelection();
  // Comes after the repair, so the volume named by a notification overrides the selection chosen
  // there. The wish is cleared even if its volume is not listed, so it cannot move the selection
  // at some later listing.
  if (pendingNotificationSelection_) {
    const std::string pending = *pendingNotificationSelection_;
    if (std::any_of(volumes_.begin(), volumes_.end(), [&](const Volume& v) { return v.id == pending; })) {
      setSelection(pending);
    }
    setPendingNotificationSelection(std::nullopt);
  }
  publishDisks();
}

// Keeps a selection that still points at something listed. Otherwise it prefers the first volume
// whose file system has a module, then the first of the others by name, and selects nothing if the
// list is empty.
void AppModel::repairSelection() {
  if (selection_ &&
      std::any_of(volumes_.begin(), volumes_.end(), [&](const Volume& v) { return v.id == *selection_; })) {
    return;
  }
  // A whole-disk page stays while its disk is listed.
  static constexpr std::string_view kDiskPrefix = "disk:";
  if (selection_ && selection_->rfind(kDiskPrefix, 0) == 0) {
    // "disk:disk4" gives "disk4", which is compared with the whole disk of each volume.
    std::string disk = selection_->substr(kDiskPrefix.size());
    if (std::any_of(volumes_.begin(), volumes_.end(), [&](const Volume& v) { return diskOf(v) == disk; })) return;
  }
  auto hasModule = [](const Volume& v) {
    std::string type = v.fileSystemType;
    // The type is looked up in lower case, so "NTFS" is searched for as "ntfs". The parameter is
    // unsigned char because tolower is undefined for negative values.
    std::transform(type.begin(), type.end(), type.begin(), [](unsigned char c) { return std::tolower(c); });
    return FileSystemModules::moduleForType(type) != nullptr;
  };
  auto first = std::find_if(volumes_.begin(), volumes_.end(), hasModule);
  if (first != volumes_.end()) {
    setSelection(first->id);
    return;
  }
  // Else the first of the other volumes by name.
  const Volume* other = nullptr;
  for (const Volume& v : volumes_) {
    // The comparison is strict, so of two volumes with equal names the earlier one wins. It goes
    // by character codes, which puts "Zeta" before "alpha".
    if (!other || v.name < other->name) other = &v;
  }
  setSelection(other ? std::optional<std::string>(other->id) : std::nullopt);
}

}  // namespace qm::core
