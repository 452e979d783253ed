// The model's side of automount: when the coordinator exists, what it is
// told, what its completions leave in the activity list, and the readiness
// watch that lets it go on.
#include <algorithm>

#include "QuillmereCore/app_model.h"
#include "QuillmereCore/mock_backend.h"
#include "QuillmereCore/readiness_admission.h"

namespace qm::core {

namespace {
// A free coroutine with its arguments by value: the frame owns the backend and the volume until
// the mount ends. The engine is fixed to fskit, whatever the model's active engine is by then.
Task<OperationResult> automountMount(std::shared_ptr<Backend> backend, Volume volume, Access access) {
  Task<OperationResult> m = backend->mount(std::move(volume), FileSystemEngine::fskit, access, false);
  OperationResult r = co_await std::move(m);
  co_return r;
}

Task<OperationResult> automountUnmount(std::shared_ptr<Backend> backend, Volume volume) {
  Task<OperationResult> u = backend->unmount(std::move(volume));
  OperationResult r = co_await std::move(u);
  co_return r;
}

// The task does not hold the model while it waits to run. Once started, it keeps it until the
// refresh is done.
Task<void> refreshLater(std::weak_ptr<AppModel> weak) {
  std::shared_ptr<AppModel> model = weak.lock();
  if (!model) co_return;
  Task<void> r = model->refresh();
  co_await std::move(r);
}

// Searched for in the mount's output by recordAutomountResult. It must match that text exactly, or
// a repair is listed as a plain mount.
constexpr std::string_view kRepairedLine = "Repaired and mounted.";
constexpr const char* kRepairedSummary =
    "It was not disconnected cleanly. If it came from a Windows PC that is asleep or hibernated, shut that PC down "
    "fully before you connect the disk to it again.";
}  // namespace

// Can be called repeatedly: reconcileAutomount does so at each trigger, and makeAutomount returns
// early once a coordinator exists. The channel is asked last, when the coordinator, if there is to
// be one, is in place.
void AppModel::setUpAutomount(UUID generation) {
  wireVolumesNotBack();
  makeAutomount(generation);
  // Also without a coordinator: the hook then answers that nothing was
  // taken over.
  if (channel_) channel_->handleVolumesNotBack();
}

void AppModel::makeAutomount(UUID generation) {
  // Each early return leaves fskitAutomount_ empty, so a condition that does not hold now, such as
  // the module fact below, is tested again at the next call.
  if (fskitAutomount_ || !real_ || options_.backend || options_.selfTest || !options_.automountEnvironment) return;
  if (!readiness_.fact(ReadinessFactID::moduleBundled).state.is(ReadinessState::Kind::ready)) return;
  if (dynamic_cast<MockBackend*>(backend_.get()) != nullptr) return;

  // The options supply the base environment; the model then sets the hooks below over whatever it
  // brought.
  FSKitAutomount::Environment env = options_.automountEnvironment();
  std::weak_ptr<AppModel> weak = weak_from_this();
  env.availableEngines = [weak] {
    std::shared_ptr<AppModel> m = weak.lock();
    return m ? m->availableEngines_ : std::vector<FileSystemEngine>{};
  };
  env.activeEngine = [weak] {
    std::shared_ptr<AppModel> m = weak.lock();
    // When the model is gone the answer is kext, so that fskit is not taken for the active engine.
    return m ? m->activeEngine_ : FileSystemEngine::kext;
  };
  // Worked out anew at each call from the current facts, so automount can be held back after the
  // coordinator was made. A model that is gone counts as not enabled.
  env.enabled = [weak] {
    std::shared_ptr<AppModel> m = weak.lock();
    return m && m->handleAppBundleReplaced() &&
           !automountBlocker(m->readiness_.snapshot(), m->automountStartedAt_, m->wallNow());
  };
  env.idle = [weak] {
    if (std::shared_ptr<AppModel> m = weak.lock()) m->startReplacementUpdateCheck();
  };
  env.snapshot = [weak] {
    std::shared_ptr<AppModel> m = weak.lock();
    return m ? m->readiness_.snapshot() : ReadinessSnapshot{};
  };
  // Carries the generation it was made for; automountCompleted compares it with the current one
  // and drops results from before a switch.
  env.completed = [weak, generation](const Volume& v, const OperationResult& r) {
    if (std::shared_ptr<AppModel> m = weak.lock()) m->automountCompleted(v, r, generation);
  };
  // The backend of this generation, held by the calls so that a mount in
  // flight outlives a switch.
  std::shared_ptr<Backend> backend = backend_;
  env.mount = [backend](Volume v, Access a) { return automountMount(backend, std::move(v), a); };
  env.unmount = [backend](Volume v) { return automountUnmount(backend, std::move(v)); };
  env.log = [weak](const std::string& line) {
    if (std::shared_ptr<AppModel> m = weak.lock()) m->logLine("automount", line);
  };

  fskitAutomount_ = FSKitAutomount::create(runtime_, std::move(env));
  if (!fskitAutomount_) return;  // no arbitration session: the next call tries again
  fskitAutomount_->setChanged([weak] {
    if (std::shared_ptr<AppModel> m = weak.lock()) {
      // The count itself means nothing; a step from 4 to 5 just tells observers that the
      // coordinator's state has changed.
      m->store(m->automountRevision_, m->automountRevision_ + 1, Property::automountRevision);
    }
  });
}

void AppModel::startAutomountWatch() {
  // May be called again: the old watch is stopped before a new one takes its place, so two do not
  // react to the same event.
  if (readinessWatch_) readinessWatch_->stop();
  std::weak_ptr<AppModel> weak = weak_from_this();
  // The bundle fact now and at each later change of it, its detail
  // included (a second replacement keeps the state gone).  Only the newest
  // observation stays.
  if (bundleObserver_) readiness_.removeChangeObserver(bundleObserver_);
  handleAppBundleReplaced();
  // Shared: the bus calls a copy of the observer.
  auto seen = std::make_shared<ReadinessFact>(readiness_.fact(ReadinessFactID::appBundleCurrent));
  bundleObserver_ = readiness_.observeChanges([weak, seen](ReadinessBus::Property p) {
    std::shared_ptr<AppModel> m = weak.lock();
    if (!m || p != ReadinessBus::Property::facts) return;
    ReadinessFact now = m->readiness_.fact(ReadinessFactID::appBundleCurrent);
    // The bus signals a change of any fact. Both state and detail are compared, and only a
    // difference in this one fact goes on.
    if (now.state == seen->state && now.detail == seen->detail) return;
    *seen = std::move(now);
    // Spawned, so the work does not run inside the bus's own notification.
    async::spawn(m->runtime_, bundleFactChanged(weak));
  });
  ReadinessAutomountWatch::Callbacks callbacks;
  callbacks.changed = [weak](const ReadinessEvent& e) {
    if (std::shared_ptr<AppModel> m = weak.lock()) m->automountReadinessChanged(e);
  };
  callbacks.reconcile = [weak](AutomountRetryTrigger trigger) -> Task<void> {
    std::shared_ptr<AppModel> m = weak.lock();
    // The caller needs a Task in any case, so a model that is gone gives one that ends at once.
    if (!m) return []() -> Task<void> { co_return; }();
    return m->reconcileAutomount(trigger);
  };
  // The watch gets the start time and a clock; once the model is gone the clock answers with a
  // default Date.
  readinessWatch_ = ReadinessAutomountWatch::make(runtime_, readiness_, std::move(callbacks), automountStartedAt_,
                                                  [weak] {
                                                    std::shared_ptr<AppModel> m = weak.lock();
                                                    return m ? m->wallNow() : Date{};
                                                  });
  readinessWatch_->start();
}

// Off is reported as soon as the fact says so, on only from reconcileAutomount. That way "on" is
// not announced while automount still has to wait.
void AppModel::reportModuleState(bool on) {
  if (!options_.managesHelper || !options_.reportModuleEnabled) return;
  // Never awaited; a failure is of no consequence here.
  auto report = options_.reportModuleEnabled;
  async::spawn(runtime_, runBlocking([report, on] {
                 try {
                   report(on);
                 } catch (const std::exception&) {
                 }
               }));
}

void AppModel::automountReadinessChanged(const ReadinessEvent& event) {
  // The coordinator hears of every event, before the filters below that concern only the model.
  if (fskitAutomount_) fskitAutomount_->readinessChanged(event.id);
  if (event.id == ReadinessFactID::appBundleCurrent) {
    handleAppBundleReplaced();
    return;
  }
  if (event.id != ReadinessFactID::moduleEnabled) return;
  // The fact as it stands now, not as the event left it.
  const ReadinessState state = readiness_.fact(ReadinessFactID::moduleEnabled).state;
  // If the module turns ready, the report is only marked. If it turns not ready before the next
  // reconcile, the mark is cleared and off is reported, so no late "on" follows. Unknown clears
  // the mark and reports nothing.
  if (state.is(ReadinessState::Kind::ready)) {
    moduleReportPending_ = true;  // told once automount may go on
  } else if (state.is(ReadinessState::Kind::unknown)) {
    moduleReportPending_ = false;
  } else {
    moduleReportPending_ = false;
    reportModuleState(false);
  }
}

Task<void> AppModel::reconcileAutomount(AutomountRetryTrigger trigger) {
  // Nothing is retried before start-up has been seen, with another engine, or once the bundle
  // check says no.
  if (!automountStartupSeen_ || activeEngine_ != FileSystemEngine::fskit || !handleAppBundleReplaced()) co_return;
  // Comes before the retry because the module fact may only now allow a coordinator to be made.
  setUpAutomount(generation_);
  if (moduleReportPending_ && readiness_.fact(ReadinessFactID::moduleEnabled).state.is(ReadinessState::Kind::ready) &&
      options_.managesHelper) {
    // Cleared before the report goes out, so later triggers do not repeat it until the fact turns
    // ready again.
    moduleReportPending_ = false;
    reportModuleState(true);
  }
  // The facts may have changed during the watch's settling second.
  if (automountBlocker(readiness_.snapshot(), automountStartedAt_, wallNow())) co_return;
  // Reached only without a blocker. The coordinator gets the volume list as it stands now.
  if (fskitAutomount_) fskitAutomount_->retryPending(volumes_, trigger);
}

void AppModel::automountCompleted(const Volume& volume, const OperationResult& result, UUID generation) {
  // A result from an earlier generation is dropped whole: no settling time, no activity entry, no
  // refresh.
  if (generation_ != generation) return;
  // The volume is as it was before the mount. One that was not mounted, with a result that neither
  // failed nor was cancelled, gets a settling time; a warning counts here too.
  if (result.status != OperationStatus::failed && !result.cancelled && volume.state != MountState::mounted) {
    // Changed in a copy and handed over whole, so the change goes through the setter and not past
    // it.
    std::map<std::string, Date> settling = automountSettling_;
    settling[volume.id] = wallNow();
    setAutomountSettling(std::move(settling));
  }
  recordAutomountResult(result, volume);
  async::spawn(runtime_, refreshLater(weak_from_this()));
}

void AppModel::recordAutomountResult(const OperationResult& result, const Volume& volume) {
  // Told for every result, successes included, so the sensors also see a result without a code.
  if (sensors_) sensors_->noteHelperFailure(result.code);
  publishRemovableAccess(result, volume, true);
  OperationResult r = result;
  // The result's own title survives only if it has one and the volume was already mounted.
  // Otherwise one is chosen here, with cancelled first, whatever the status says.
  if (r.title.empty() || volume.state != MountState::mounted) {
    if (r.cancelled) {
      r.title = "Mount cancelled";
    } else if (r.status == OperationStatus::interrupted) {
      r.title = "Mount interrupted";
    } else if (r.status == OperationStatus::failed) {
      r.title = "Mount failed";
    } else if (r.status == OperationStatus::warning) {
      r.title = volume.name + " mounted read-only";
    } else {
      r.title = volume.name + " mounted";
    }
  }
  // Success only: a repaired volume that came up with a warning keeps its read-only title. For a
  // volume "DATA" with the marker in its output, "DATA mounted" becomes "DATA repaired and
  // mounted".
  if (r.status == OperationStatus::success && r.output.find(kRepairedLine) != std::string::npos) {
    r.title = volume.name + " repaired and mounted";
    r.summary = kRepairedSummary;
  }
  ActivityEntry e;
  e.kind = OperationKind::mount;
  e.volumeName = volume.name;
  e.title = r.title;
  e.started = wallNow();
  // Takes the adjusted copy, so the entry shows the same title and summary as the notice below.
  e.setResult(r);
  appendActivity(std::move(e));  // saved a second later
  // macOS refused access to the removable volume: ask once, no notice.
  if (r.code == MDCode::M129) {
    // Replaces the notice, not the entry: the result is already in the activity list by now.
    requestAutomaticConsent(volume);
  } else if (options_.automountNotices) {
    options_.automountNotices->automountFinished(r, volume.id, real_);
  }
}

}  // namespace qm::core
