// The sleep settings and what the model does around sleep and wake: the
// helper unmounts before sleep and mounts back after wake on its own; the
// model follows which volumes are still being mounted back (for at most
// 300 s) and asks the helper to unlock the volumes that stayed locked.
//
// `wakeGeneration_` is the token of one sleep-and-wake cycle: every sleep
// event and every backend start replaces it, and both watches stop at
// their next check once it differs.
#include "QuillmereCore/app_model.h"

namespace qm::core {

namespace {
constexpr double kWakeWindow = 300;
constexpr double kMountBackInterval = 2;
// 150 passes at 2 s make up the 300 s window, so the pass count and the deadline agree.
constexpr int kMountBackPasses = 150;
constexpr double kLockedInterval = 5;
// 60 waits of 5 s, again 300 s.
constexpr int kLockedWaits = 60;
}  // namespace

// Needs a value that was read from the helper. Either setting being changed blocks both, so two
// changes never overlap.
bool AppModel::canChangeSleepUnmount() const {
  return sleepUnmount_.has_value() && !sleepUnmountChanging_ && !sleepExternalChanging_ &&
         admission(ReadinessAction::of(ReadinessAction::Kind::sleep)).kind == Admission::Kind::allowed;
}

bool AppModel::canChangeSleepExternal() const {
  // Comparing with true makes an unread sleepUnmount_ count as off, so this choice needs the main
  // setting known and on.
  return sleepUnmount_ == true && sleepExternal_.has_value() && !sleepUnmountChanging_ && !sleepExternalChanging_ &&
         admission(ReadinessAction::of(ReadinessAction::Kind::sleep)).kind == Admission::Kind::allowed;
}

Task<void> AppModel::setSleepUnmount(bool on) {
  Task<void> t = changeSleepSetting(false, on);
  co_await std::move(t);
}

Task<void> AppModel::setSleepExternal(bool on) {
  Task<void> t = changeSleepSetting(true, on);
  co_await std::move(t);
}

// Shared by both settings. The new value is shown first, then sent, then replaced by what the
// backend reads back; a failure also adds an activity line.
Task<void> AppModel::changeSleepSetting(bool external, bool on) {
  // Asked once, before the first suspension.
  if (!admitOrReport(ReadinessAction::of(ReadinessAction::Kind::sleep))) co_return;
  if (!(external ? canChangeSleepExternal() : canChangeSleepUnmount())) co_return;
  // These references point into the model and are used after the awaits below. `keep` holds the
  // model so that they stay valid.
  std::optional<bool>& value = external ? sleepExternal_ : sleepUnmount_;
  bool& changing = external ? sleepExternalChanging_ : sleepUnmountChanging_;
  const Property valueProperty = external ? Property::sleepExternal : Property::sleepUnmount;
  const Property changingProperty = external ? Property::sleepExternalChanging : Property::sleepUnmountChanging;
  if (value == on) co_return;
  std::shared_ptr<AppModel> keep = shared_from_this();
  std::shared_ptr<Backend> backend = backend_;
  store(changing, true, changingProperty);
  store(value, on, valueProperty);  // the toggle follows at once
  Task<OperationResult> set = external ? backend->setSleepExternal(on) : backend->setSleepUnmount(on);
  OperationResult result = co_await std::move(set);
  if (sensors_) sensors_->noteHelperFailure(result.code);
  Task<std::optional<bool>> read = external ? backend->sleepExternal() : backend->sleepUnmount();
  std::optional<bool> reported = co_await std::move(read);
  // The value read back wins over the requested one. A refused change therefore returns the toggle
  // to its real state, and a failed reading leaves it unknown.
  store(value, reported, valueProperty);
  if (result.status != OperationStatus::success) {
    ActivityEntry e;
    e.volumeName = std::string(kProductName);
    e.title = "Could not change sleep preference";
    e.started = wallNow();
    result.title = e.title;
    e.code = result.code;
    e.result = result;
    appendActivity(std::move(e));
  }
  // Cleared last, so neither setting can be changed again until the reading and the activity line
  // are done.
  store(changing, false, changingProperty);
}

// Forgets both settings and ends the running watches. wakeRead_ is cancelled but its handle stays,
// because the next locked-volume watch joins it before it starts.
void AppModel::resetWake() {
  store(sleepUnmount_, std::nullopt, Property::sleepUnmount);
  store(sleepExternal_, std::nullopt, Property::sleepExternal);
  wakeGeneration_ = randomUUID();
  store(wakeStarted_, false, Property::wakeStarted);
  wakeRead_.cancel();
  mountBackRead_.cancel();
  mountBackRead_ = {};
  store(sleepMounting_, {}, Property::sleepMounting);
}

void AppModel::startWakeObservation() {
  if (wakeObservation_.valid()) return;
  std::optional<AsyncStream<WakeEvent>> stream;
  // A stream given in the options comes first. The system's events are used only by a real model
  // without a backend of its own in the options; otherwise nothing is observed.
  if (options_.wakeStream) {
    stream.emplace(options_.wakeStream());
  } else if (!options_.backend && real_ && options_.systemWakeEvents) {
    stream.emplace(options_.systemWakeEvents());
  } else {
    return;
  }
  wakeObservation_ = async::spawn(runtime_, wakeLoop(weak_from_this(), std::move(*stream)));
}

Task<void> AppModel::wakeLoop(std::weak_ptr<AppModel> weak, AsyncStream<WakeEvent> stream) {
  for (;;) {
    auto event = co_await stream.next();
    if (!event) co_return;
    std::shared_ptr<AppModel> model = weak.lock();
    if (!model) co_return;
    model->handleWake(*event);
  }
}

// A sleep event ends the current cycle, and the first active event after it starts the two
// watches. Later active events in the same cycle only resume held mounts.
void AppModel::handleWake(WakeEvent event) {
  if (event == WakeEvent::sleeping) {
    store(wakeStarted_, false, Property::wakeStarted);
    wakeGeneration_ = randomUUID();
    wakeRead_.cancel();  // kept: the next watch waits for its end
    mountBackRead_.cancel();
    mountBackRead_ = {};
    store(sleepMounting_, {}, Property::sleepMounting);
    return;
  }
  // Mounts held while the screen was locked go on at every active event.
  if (fskitAutomount_) fskitAutomount_->resumeAfterUnlock();
  // One cycle starts its watches once, however many active events follow.
  if (wakeStarted_) return;
  store(wakeStarted_, true, Property::wakeStarted);
  const UUID token = wakeGeneration_;
  // One deadline for both watches, so time the unlock watch spends waiting for its predecessor
  // counts against the same 300 s.
  const async::Instant deadline = runtime_.clock().now() + async::seconds(kWakeWindow);
  mountBackRead_.cancel();
  mountBackRead_ = async::spawn(runtime_, followMountBack(weak_from_this(), token, deadline, backend_));
  async::TaskHandle<void> previous = wakeRead_;
  wakeRead_ = async::spawn(runtime_, unlockAfterWake(weak_from_this(), previous, token, deadline, backend_));
}

// Asks the backend every 2 s which volumes are still being mounted back and publishes the set,
// until it is empty or the window ends. A strong reference to the model is never held across an
// await.
Task<void> AppModel::followMountBack(std::weak_ptr<AppModel> weak, UUID token, async::Instant deadline,
                                     std::shared_ptr<Backend> backend) {
  async::TaskContext& ctx = co_await async::currentTask();
  async::Clock& clock = backend->runtime().clock();
  for (int pass = 0; pass < kMountBackPasses; pass++) {
    {
      std::shared_ptr<AppModel> model = weak.lock();
      // Leaves the loop instead of returning, so that the last lines still clear the set if this
      // cycle is the current one.
      if (ctx.isCancelled() || !model || clock.now() > deadline) break;
      // Another cycle owns sleepMounting_ now; clearing it here would wipe what that cycle shows.
      if (model->wakeGeneration_ != token) co_return;
    }
    Task<std::set<std::string>> read = backend->mountingAfterSleep();
    std::set<std::string> mounting = co_await std::move(read);
    std::shared_ptr<AppModel> model = weak.lock();
    // Checked again because a sleep may have come during the read, which makes this answer stale.
    if (ctx.isCancelled() || !model || model->wakeGeneration_ != token) co_return;
    model->store(model->sleepMounting_, mounting, Property::sleepMounting);
    // The empty set was stored just above, so the display is already cleared.
    if (mounting.empty()) co_return;
    model.reset();
    try {
      co_await async::sleepFor(async::seconds(kMountBackInterval));
    } catch (const async::CancellationError&) {
      co_return;
    }
  }
  std::shared_ptr<AppModel> model = weak.lock();
  // The window is over: volumes still listed are no longer shown as being mounted back.
  if (model && model->wakeGeneration_ == token) model->store(model->sleepMounting_, {}, Property::sleepMounting);
}

Task<void> AppModel::unlockAfterWake(std::weak_ptr<AppModel> weak, async::TaskHandle<void> previous, UUID token,
                                     async::Instant deadline, std::shared_ptr<Backend> backend) {
  // One locked-volume watch at a time.
  if (previous.valid()) co_await previous.join();
  async::TaskContext& ctx = co_await async::currentTask();
  async::Clock& clock = backend->runtime().clock();
  // True while this watch is not cancelled, the model lives and the cycle is the same. It is asked
  // again after the awaits, since any of these can change meanwhile.
  auto holds = [&] {
    std::shared_ptr<AppModel> model = weak.lock();
    return !ctx.isCancelled() && model && model->wakeGeneration_ == token;
  };
  int waits = 0;
  for (;;) {
    if (!holds() || clock.now() > deadline) co_return;
    Task<std::vector<helperkit::LockedVolume>> read = backend->lockedAfterSleep();
    std::vector<helperkit::LockedVolume> locked = co_await std::move(read);
    if (!holds()) co_return;
    if (!locked.empty()) {
      std::set<std::string> seen;
      for (const helperkit::LockedVolume& v : locked) {
        // A volume listed twice under one uuid is unlocked once.
        if (!seen.insert(v.uuid).second) continue;
        if (!holds()) co_return;
        Task<OperationResult> unlock = backend->unlockAfterSleep(v.uuid);
        OperationResult result = co_await std::move(unlock);
        std::shared_ptr<AppModel> model = weak.lock();
        // An unlock that ends in a later cycle leaves no activity line and no notice.
        if (!model || model->wakeGeneration_ != token) co_return;
        // A cancelled unlock counts as still locked even when its status is success.
        bool unlocked = result.status == OperationStatus::success && !result.cancelled;
        ActivityEntry e;
        e.volumeName = v.name;
        e.title = "“" + v.name + (unlocked ? "” unlocked after sleep" : "” stays locked");
        e.started = model->wallNow();
        result.title = e.title;
        e.code = result.code;
        e.result = result;
        // Copied before the entry is moved away, because the notice below needs the text.
        const std::string title = e.title;
        model->appendActivity(std::move(e));
        if (!unlocked) model->noticeFailure(title, "Open Marrowby Drive to see the disk.", result.code, v.uuid);
      }
      co_return;  // a wake handles the first non-empty list only
    }
    // Does not begin a sleep that would run past the deadline: with 3 s left the watch ends here.
    // At most 60 waits allow 61 reads.
    if (waits == kLockedWaits || deadline - clock.now() < async::seconds(kLockedInterval)) co_return;
    try {
      co_await async::sleepFor(async::seconds(kLockedInterval));
    } catch (const async::CancellationError&) {
      co_return;
    }
    waits++;
  }
}

}  // namespace qm::core
