/*
 * Mounts queued volumes one at a time through the environment's callbacks and remembers those that
 * have to wait. enqueue() fills pending_, startRun() spawns a run only while tasks_ is empty, and
 * finish() starts the next one. A run suspends during unmounts, mounts and pauses, so it holds the
 * queue weakly and afterwards checks that its token is still current. Volumes held back by
 * readiness move to readinessPending_, from where retryPending() queues them again. Marks in
 * manual_ keep a volume out of the queue, and lastFailure_ prevents repeated reports.
 */
#include "QuillmereCore/automount_queue.h"

#include <algorithm>
#include <cctype>
#include <cmath>

#include "QuillmereCore/failure_codes.h"

namespace qm::core {
namespace {

using async::Task;

Task<void> sleepOnRuntimeClock(async::Duration d) { co_await async::sleepFor(d); }

Date addSeconds(Date d, double s) { return dateFromSeconds(secondsSince1970(d) + s); }

}  // namespace

const std::vector<ReadinessFactID>& FSKitAutomountQueue::watchedFacts() {
  using F = ReadinessFactID;
  static const std::vector<F> facts = {F::helperRegistration, F::helperLink,      F::moduleEnabled,
                                       F::updateChannel,      F::appBundleCurrent, F::tccRemovable};
  return facts;
}

double FSKitAutomountQueue::backoffSeconds(int failures) {
  // Doubles from one minute up to half an hour: 60, 120, 240, 480, 960, then 1800 instead of 1920.
  // A count of 0 is treated as 1.
  return std::min(60.0 * std::ldexp(1.0, std::max(failures, 1) - 1), 1800.0);
}

std::shared_ptr<FSKitAutomountQueue> FSKitAutomountQueue::create(async::Runtime& runtime, Environment env) {
  // The queue has to be owned by a shared_ptr, because startRun() hands weak_from_this() to each
  // run.
  return std::shared_ptr<FSKitAutomountQueue>(new FSKitAutomountQueue(runtime, std::move(env)));
}

FSKitAutomountQueue::FSKitAutomountQueue(async::Runtime& runtime, Environment env)
    : runtime_(runtime), env_(std::move(env)) {
  if (!env_.now) {
    // The default clock is captured by pointer, so the runtime must outlive this callback and its
    // copies.
    async::Clock* clock = &runtime.clock();
    env_.now = [clock] {
      return Date(std::chrono::duration<double>(clock->wallNow().time_since_epoch()));
    };
  }
  if (!env_.retryDelay) env_.retryDelay = sleepOnRuntimeClock;
  if (!env_.idle) env_.idle = [] {};
}

FSKitAutomountQueue::~FSKitAutomountQueue() {
  // A cancelled run that wakes later finds its weak pointer empty and ends without touching the
  // queue.
  for (auto& [device, task] : tasks_) task.cancel();
}

std::map<ReadinessFactID, ReadinessState> FSKitAutomountQueue::readinessStates() const {
  ReadinessSnapshot snap = env_.snapshot();
  std::map<ReadinessFactID, ReadinessState> out;
  for (ReadinessFactID id : watchedFacts()) {
    auto it = snap.find(id);
    // Facts absent from the snapshot are entered as unknown, so each map has the same keys and
    // comparing two maps compares only states.
    out[id] = it == snap.end() ? ReadinessState::unknown() : it->second.state;
  }
  return out;
}

bool FSKitAutomountQueue::isCurrent(const std::string& device, const UUID& token) const {
  auto it = pending_.find(device);
  // The device alone is not enough: after forget() the same device can be queued again with a new
  // token, and the older run must then count as stale.
  return it != pending_.end() && it->second.token == token;
}

void FSKitAutomountQueue::removePending(const std::string& device) {
  pending_.erase(device);
  changed();
}

void FSKitAutomountQueue::enqueue(const Volume& volume, bool reconcile) {
  if (manual_.count(identity(volume))) return;
  // A device already pending keeps its entry and token; the call then merely tries to start it.
  if (!pending_.count(volume.device)) {
    if (!env_.enabled()) {
      deferForReadiness(volume, std::nullopt);
      return;
    }
    pending_[volume.device] = Pending{randomUUID(), volume, reconcile};
    changed();
  }
  startRun(volume.device);
}

void FSKitAutomountQueue::startRun(const std::string& device) {
  // One run at a time for all devices, not one for each. Entries passed over here are picked up by
  // finish().
  if (!tasks_.empty()) return;
  auto it = pending_.find(device);
  if (it == pending_.end()) return;
  // The run receives a copy of the entry, since pending_ may change while it is suspended.
  tasks_[device] = async::spawn(runtime_, run(weak_from_this(), device, it->second));
}

Task<void> FSKitAutomountQueue::run(std::weak_ptr<FSKitAutomountQueue> self, std::string device, Pending entry) {
  try {
    co_await runSteps(self, device, entry);
  } catch (const async::CancellationError&) {
    // A cancelled mount or pause: the run ends without a report.
  }
  // Reached after a cancellation too; otherwise the task would stay in tasks_ and block every
  // later run.
  if (auto q = self.lock()) q->finish(device, entry);
}

Task<void> FSKitAutomountQueue::runSteps(std::weak_ptr<FSKitAutomountQueue> self, std::string device,
                                         Pending entry) {
  async::TaskContext& ctx = co_await async::currentTask();
  const Volume& v = entry.volume;
  auto q = self.lock();
  // The entry may have been forgotten or replaced between spawning and this first step.
  if (!q || ctx.isCancelled() || !q->isCurrent(device, entry.token)) co_return;
  if (!q->env_.enabled()) {
    q->deferForReadiness(v, std::nullopt);
    q->removePending(device);
    co_return;
  }
  if (q->env_.locked()) co_return;  // stays pending for resumeAfterUnlock()

  MountPolicy policy = MountPolicy::readWrite;
  try {
    policy = q->env_.mountPolicyStore().effectivePolicyFor(v.id, q->env_.fstab);
  } catch (const std::exception& e) {
    OperationResult r("Could not read the volume’s mount preference", kPolicyReadExitCode, e.what(),
                      OperationStatus::failed);
    r.code = appFailureCode(e).value_or(MDCode::S108);
    q->report(device, entry, std::move(r), ctx.isCancelled());
    co_return;
  }

  if (entry.reconcile) {
    // Copied out of env_ because the queue, and env_ with it, may be destroyed during the wait.
    auto unmountCall = q->env_.unmount;
    q.reset();  // runs hold the queue weakly across suspensions
    OperationResult u = co_await unmountCall(v);
    q = self.lock();
    if (!q || ctx.isCancelled() || !q->isCurrent(device, entry.token)) co_return;
    if (u.status != OperationStatus::success) {
      q->removePending(device);
      u.title = "Could not unmount " + v.name + " for FSKit";
      q->handleResult(v, u);
      co_return;
    }
    // Asked again because the setting may have changed while the unmount was running.
    if (!q->env_.enabled()) {
      q->deferForReadiness(v, std::nullopt);
      q->removePending(device);
      co_return;
    }
    // With mounting off the unmount was the whole job, so its result is reported as the final one.
    if (policy == MountPolicy::off) {
      q->removePending(device);
      u.title = v.name + " unmounted (Mounting Off)";
      q->handleResult(v, u);
      co_return;
    }
  } else if (policy == MountPolicy::off) {
    // Nothing was mounted or unmounted, so the volume is dropped without a report, along with its
    // waiting entry and remembered failure.
    q->removePending(device);
    q->readinessPending_.erase(identity(v));
    q->changed();
    q->lastFailure_.erase(identity(v));
    co_return;
  }

  if (ctx.isCancelled()) {
    q->removePending(device);
    co_return;
  }
  if (!q->env_.enabled()) {
    q->deferForReadiness(v, std::nullopt);
    q->removePending(device);
    co_return;
  }
  Access access = fskitAutomountAccess(policy).value_or(Access::readWrite);
  // The entry still describes the volume as it was when queued, possibly mounted, so the mount
  // call gets a copy marked unmounted and without a mount point.
  Volume target = v;
  target.state = MountState::unmounted;
  target.mountPoint.reset();
  auto mountCall = q->env_.mount;
  q.reset();
  OperationResult r = co_await mountCall(target, access);

  // A busy or updating helper: at most kFurtherAttempts more, kRetryPauseSeconds apart.
  for (int n = 0;; n++) {
    q = self.lock();
    if (!q) co_return;
    // This exit leaves q locked for the report below.
    if (!fskitRetryableFailure(r) || ctx.isCancelled() || !q->isCurrent(device, entry.token) ||
        !q->env_.enabled()) {
      break;
    }
    auto pause = q->env_.retryDelay;
    q.reset();
    try {
      co_await pause(async::seconds(kRetryPauseSeconds));
    } catch (const std::exception&) {
      // A cancelled pause is no error; the checks below end the run.
    }
    q = self.lock();
    if (!q || ctx.isCancelled() || !q->isCurrent(device, entry.token)) co_return;
    // report() then sees a retryable failure with automounting off and defers the volume instead
    // of reporting it.
    if (!q->env_.enabled()) break;
    q.reset();
    OperationResult again = co_await mountCall(target, access);
    r = std::move(again);
    // The first mount happened before the loop, so a limit of 2 would mean passes n = 0 and n = 1
    // and three mounts in all. The queue was released for the last one and is locked again for the
    // report.
    if (n == kFurtherAttempts - 1) {
      q = self.lock();
      break;
    }
  }
  if (!q) co_return;
  q->report(device, entry, std::move(r), ctx.isCancelled());
}

void FSKitAutomountQueue::report(const std::string& device, const Pending& entry, OperationResult result,
                                 bool cancelled) {
  // A stale run must not remove the newer entry that now belongs to its device.
  if (cancelled || !isCurrent(device, entry.token)) return;
  removePending(device);
  if (!fskitRetryableFailure(result) || env_.enabled()) {
    handleResult(entry.volume, result);
  } else {
    deferForReadiness(entry.volume, std::nullopt);
  }
}

void FSKitAutomountQueue::finish(const std::string& device, const Pending& entry) {
  // Must come first: startRun() refuses while any task is listed.
  tasks_.erase(device);
  env_.idle();
  if (env_.locked()) return;
  for (const auto& [key, p] : pending_) {
    // A newer entry for the same device carries another token and may start.
    if (key == device && p.token == entry.token) continue;  // left in place: not restarted at once
    // The idle callback may already have started a run.
    if (!tasks_.empty()) break;
    startRun(key);
    break;
  }
}

void FSKitAutomountQueue::deferForReadiness(const Volume& volume, const std::optional<OperationResult>& result) {
  auto current = readinessStates();
  Identity id = identity(volume);
  auto it = readinessPending_.find(id);
  ReadinessPending e;
  if (it != readinessPending_.end()) {
    // An existing entry keeps its since time, so repeated deferrals do not extend the window that
    // intendsToMount() measures.
    e = it->second;
  } else {
    e.states = current;
    e.retryAt = env_.now();
    e.since = env_.now();
  }
  // A changed state starts the count afresh, before the present failure is added.
  if (e.states != current) e.failures = 0;
  e.states = current;
  e.changed = false;
  // Only a real attempt counts. With unchanged states the first failure sets a retry after 60
  // seconds and the second after 120; a deferral without a result leaves an existing retry time
  // alone.
  if (result) {
    e.code = automountFailureText(*result);
    e.failures = std::min(e.failures + 1, kFailureCap);
    e.retryAt = addSeconds(env_.now(), backoffSeconds(e.failures));
  }
  readinessPending_[id] = std::move(e);
  changed();
}

void FSKitAutomountQueue::recordLastFailure(const Volume& volume, const OperationResult& result) {
  Identity id = identity(volume);
  if (result.status == OperationStatus::failed) {
    std::string text = automountFailureText(result);
    auto it = lastFailure_.find(id);
    bool repeated = it != lastFailure_.end() && it->second == text;
    lastFailure_[id] = text;
    // Only a repeated not-ready failure with identical text is silenced; other failures are
    // reported each time.
    if (repeated && fskitNotReady(result)) return;  // reported once
  } else {
    // Any outcome but a failure clears the memory, so the same text is reported again if it
    // returns later.
    lastFailure_.erase(id);
  }
  env_.completed(volume, result);
}

void FSKitAutomountQueue::handleResult(const Volume& volume, const OperationResult& result) {
  Identity id = identity(volume);
  if (result.code == MDCode::M101) {  // already mounted: done, silently
    readinessPending_.erase(id);
    changed();
    lastFailure_.erase(id);
    return;
  }
  recordLastFailure(volume, result);
  if (fskitNotReady(result)) {
    deferForReadiness(volume, result);
  } else {
    readinessPending_.erase(id);
    changed();
  }
}

void FSKitAutomountQueue::retainVolumes(const std::vector<Volume>& volumes) {
  std::set<Identity> listed, kept;
  for (const Volume& v : volumes) {
    listed.insert(identity(v));
    // Manual marks last as long as the volume is listed in whatever state, while waiting entries
    // and failures need it to be unmounted or a startup candidate.
    if (v.state == MountState::unmounted || fskitStartupCandidate(v)) kept.insert(identity(v));
  }
  std::erase_if(manual_, [&](const Identity& id) { return !listed.count(id); });
  std::erase_if(lastFailure_, [&](const auto& kv) { return !kept.count(kv.first); });
  std::erase_if(readinessPending_, [&](const auto& kv) { return !kept.count(kv.first); });
  changed();
}

void FSKitAutomountQueue::retryPending(const std::vector<Volume>& volumes, AutomountRetryTrigger trigger) {
  // Pruning happens even while automounting is off.
  retainVolumes(volumes);
  if (!env_.enabled()) return;
  auto current = readinessStates();
  for (const Volume& v : volumes) {
    Identity id = identity(v);
    auto it = readinessPending_.find(id);
    if (it == readinessPending_.end() || pending_.count(v.device)) continue;
    ReadinessPending& e = it->second;
    if (v.state == MountState::mounted && v.mountedBy == FileSystemEngine::fskit) {
      // This ends the life of the reference e, so nothing after it may use e.
      readinessPending_.erase(it);
      changed();
      lastFailure_.erase(id);
    } else if (e.changed || e.states != current) {
      // New readiness justifies a retry at once, whatever the trigger and the remaining wait.
      e.failures = 0;
      e.changed = false;
      e.states = current;
      e.retryAt = env_.now();
      changed();
      enqueue(v, fskitStartupCandidate(v));
    } else if (trigger == AutomountRetryTrigger::safety && secondsSince1970(env_.now()) >= secondsSince1970(e.retryAt)) {
      // The failure count is kept here, so another not-ready result lengthens the wait.
      enqueue(v, fskitStartupCandidate(v));
    }
  }
}

void FSKitAutomountQueue::readinessChanged(ReadinessFactID fact) {
  const auto& watched = watchedFacts();
  if (std::find(watched.begin(), watched.end(), fact) == watched.end()) return;
  for (auto& [id, e] : readinessPending_) {
    // The flag records a fact that changed and changed back between two passes, which comparing
    // states would miss. Nothing starts here; the next retryPending() acts on it.
    e.changed = true;
    e.failures = 0;
    e.retryAt = env_.now();
  }
}

void FSKitAutomountQueue::deferForReadinessAfterUpdate(const Volume& volume) {
  std::string type = volume.fileSystemType;
  // tolower is defined only for unsigned char values and EOF, hence the inner cast.
  for (char& c : type) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (FileSystemModules::moduleForType(type) && volume.state == MountState::unmounted &&
      !manual_.count(identity(volume))) {
    deferForReadiness(volume, std::nullopt);
  }
}

void FSKitAutomountQueue::manualAction(const Volume& volume) {
  readinessPending_.erase(identity(volume));
  changed();
  forget(volume.device);
  // Has to follow forget(), which erases the manual marks of the device.
  manual_.insert(identity(volume));
}

void FSKitAutomountQueue::forget(const std::string& device) {
  pending_.erase(device);
  changed();
  std::erase_if(readinessPending_, [&](const auto& kv) { return kv.first.device == device; });
  changed();
  std::erase_if(lastFailure_, [&](const auto& kv) { return kv.first.device == device; });
  std::erase_if(manual_, [&](const Identity& id) { return id.device == device; });
  // The task is cancelled but stays listed until its run reaches finish(), so no other run
  // overlaps with it.
  if (auto it = tasks_.find(device); it != tasks_.end()) it->second.cancel();
}

void FSKitAutomountQueue::clearManualMarks(const std::string& device) {
  std::erase_if(manual_, [&](const Identity& id) { return id.device == device; });
}

void FSKitAutomountQueue::stop() {
  for (auto it = pending_.begin(); it != pending_.end();) {
    // The entry of a running task stays, since erasing it would make that run stale and discard
    // its result.
    if (tasks_.count(it->first)) {
      ++it;
      continue;
    }
    it = pending_.erase(it);
    changed();
  }
}

void FSKitAutomountQueue::resumeAfterUnlock() {
  // The names are copied first, so the loop does not depend on pending_ staying unchanged while
  // runs start.
  std::vector<std::string> devices;
  for (const auto& [d, p] : pending_) devices.push_back(d);
  for (const std::string& d : devices) {
    if (tasks_.empty()) startRun(d);
  }
}

bool FSKitAutomountQueue::contains(const Volume& volume) const {
  if (readinessPending_.count(identity(volume))) return true;
  auto it = pending_.find(volume.device);
  // The volume id is compared too, because a pending entry for the same device may concern another
  // volume.
  return it != pending_.end() && it->second.volume.id == volume.id;
}

bool FSKitAutomountQueue::intendsToMount(const Volume& volume) const {
  Identity id = identity(volume);
  if (manual_.count(id)) return false;
  if (auto it = pending_.find(volume.device); it != pending_.end() && it->second.volume.id == volume.id) return true;
  auto it = readinessPending_.find(id);
  if (it == readinessPending_.end()) return false;
  // A waiting volume counts only while no attempt has left a failure text and its first deferral
  // is recent enough.
  return !it->second.code &&
         secondsSince1970(env_.now()) - secondsSince1970(it->second.since) < kIntentWindowSeconds;
}

bool FSKitAutomountQueue::isMounting(const Volume& volume) const {
  auto it = pending_.find(volume.device);
  // Both a task and an entry are required: after forget() the cancelled task may still be listed,
  // but its entry is gone.
  return tasks_.count(volume.device) && it != pending_.end() && it->second.volume.id == volume.id &&
         !manual_.count(identity(volume));
}

}  // namespace qm::core
