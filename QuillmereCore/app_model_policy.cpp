// Spotlight indexing and the mount preference of one volume: both pass the
// readiness gate, run one change per volume at a time and put a failure
// into the activity list.  The Settings controls ask the canChange tests.
#include <algorithm>

#include "QuillmereCore/app_model.h"

namespace qm::core {

namespace {
// The type is lowercased in a copy before the lookup, so "NTFS" and "ntfs" find the same module.
// The lambda takes an unsigned char because std::tolower is undefined for negative values, which a
// plain char can hold.
bool ownedByModule(const Volume& v) {
  std::string type = v.fileSystemType;
  std::transform(type.begin(), type.end(), type.begin(), [](unsigned char c) { return std::tolower(c); });
  return FileSystemModules::moduleForType(type) != nullptr;
}

// A preference is stored under the volume's UUID.
bool canRememberMountPolicy(const Volume& v) { return ownedByModule(v) && UUID::parse(v.id).has_value(); }
}  // namespace

// Returns a pointer into volumes_, or null when the id is not listed. The pointer lasts only until
// the list is replaced, so a caller that goes on to co_await copies the volume first.
const Volume* AppModel::currentVolume(const std::string& id) const {
  auto it = std::find_if(volumes_.begin(), volumes_.end(), [&](const Volume& v) { return v.id == id; });
  return it == volumes_.end() ? nullptr : &*it;
}

Task<void> AppModel::refreshSpotlight(Volume volume) {
  if (!ownedByModule(volume) || volume.state != MountState::mounted) {
    // A volume that is not mounted or not ours gets unknown without a backend call. That also
    // shuts the control, since canChangeSpotlight refuses the unknown state.
    std::map<std::string, SpotlightState> states = spotlightStates_;
    states[volume.id] = SpotlightState::unknown;
    store(spotlightStates_, std::move(states), Property::spotlightStates);
    co_return;
  }
  // Both copies live in the coroutine frame, so the model and the backend that was asked outlast
  // the wait even if backend_ is replaced meanwhile.
  std::shared_ptr<AppModel> keep = shared_from_this();
  std::shared_ptr<Backend> backend = backend_;
  Task<SpotlightState> s = backend->spotlightStatus(volume);
  const SpotlightState state = co_await std::move(s);
  // Dropped unless it still describes the volume as it is listed now.
  const Volume* now = currentVolume(volume.id);
  if (!now || now->device != volume.device || now->mountPoint != volume.mountPoint ||
      now->state != MountState::mounted) {
    co_return;
  }
  std::map<std::string, SpotlightState> states = spotlightStates_;
  states[volume.id] = state;
  store(spotlightStates_, std::move(states), Property::spotlightStates);
}

bool AppModel::canChangeSpotlight(const Volume& volume) const {
  if (admission(ReadinessAction::of(ReadinessAction::Kind::spotlight), &volume).kind != Admission::Kind::allowed) {
    return false;
  }
  if (!ownedByModule(volume) || volume.state != MountState::mounted) return false;
  if (isLoading_ || readError_) return false;
  if (options_.operationPending && options_.operationPending()) return false;
  if (spotlightChanging_.count(volume.id)) return false;
  auto it = spotlightStates_.find(volume.id);
  return it != spotlightStates_.end() && it->second != SpotlightState::unknown &&
         it->second != SpotlightState::excluded;
}

Task<void> AppModel::setSpotlight(Volume volume, bool on) {
  // The order matters: admitOrReport leaves an activity entry when it refuses, whereas a refusal
  // by canChangeSpotlight ends the call silently.
  if (!admitOrReport(ReadinessAction::of(ReadinessAction::Kind::spotlight), &volume) || !canChangeSpotlight(volume)) {
    co_return;
  }
  const Volume* current = currentVolume(volume.id);
  if (!current || current->state != MountState::mounted) co_return;
  const Volume target = *current;
  std::shared_ptr<AppModel> keep = shared_from_this();
  std::shared_ptr<Backend> backend = backend_;
  // The mark goes in before the first co_await, so a second call for the same volume stops in
  // canChangeSpotlight while this one waits.
  std::set<std::string> changing = spotlightChanging_;
  changing.insert(volume.id);
  store(spotlightChanging_, std::move(changing), Property::spotlightChanging);

  Task<OperationResult> call = backend->setSpotlight(target, on);
  OperationResult r = co_await std::move(call);
  if (sensors_) sensors_->noteHelperFailure(r.code);
  if (r.status != OperationStatus::success) {
    logFailure(r, volume.name, "Could not change Spotlight indexing for " + volume.name);
  }
  // The state is read again after success and failure alike, and before the mark is taken off, so
  // the control does not reopen on the state from before the change.
  Task<void> again = refreshSpotlight(target);
  co_await std::move(again);
  // The set is taken afresh: another volume may have added or removed its mark during the waits,
  // and storing the older copy would undo that.
  changing = spotlightChanging_;
  changing.erase(volume.id);
  store(spotlightChanging_, std::move(changing), Property::spotlightChanging);
}

bool AppModel::canChangeMountPolicy(const Volume& volume) const {
  if (admission(ReadinessAction::of(ReadinessAction::Kind::mountPolicy), &volume).kind != Admission::Kind::allowed) {
    return false;
  }
  if (!canRememberMountPolicy(volume) || isLoading_) return false;
  // A stopped or unknown kernel-extension driver cannot take a preference.
  if (activeEngine_ != FileSystemEngine::fskit) {
    auto engine = std::find_if(engines_.begin(), engines_.end(),
                               [&](const DriverInformation& d) { return d.engine == activeEngine_; });
    // An active engine that is not in engines_ counts as not running.
    if (engine == engines_.end() || engine->status != DriverStatus::running) return false;
  }
  if (readError_) return false;
  if (options_.operationPending && options_.operationPending()) return false;
  if (policyChanging_.count(volume.id)) return false;
  const Volume* current = currentVolume(volume.id);
  // The listed volume decides here, because the caller's copy may be older than the list.
  return current && ownedByModule(*current) && current->state != MountState::busy;
}

Task<void> AppModel::setMountPolicy(Volume volume, MountPolicy policy) {
  if (!admitOrReport(ReadinessAction::of(ReadinessAction::Kind::mountPolicy), &volume) ||
      !canChangeMountPolicy(volume)) {
    co_return;
  }
  const Volume* current = currentVolume(volume.id);
  if (!current || current->mountPolicy == policy) co_return;
  const Volume target = *current;
  std::shared_ptr<AppModel> keep = shared_from_this();
  std::shared_ptr<Backend> backend = backend_;
  std::set<std::string> changing = policyChanging_;
  changing.insert(volume.id);
  store(policyChanging_, std::move(changing), Property::policyChanging);

  Task<OperationResult> call = backend->setMountPolicy(target, policy);
  OperationResult r = co_await std::move(call);
  if (sensors_) sensors_->noteHelperFailure(r.code);
  if (r.status != OperationStatus::success) logMountPolicyFailure(r, target);

  // The list again, whatever the answer: the preference shows in it.
  refreshRevision_ += 1;
  // Observers are told twice per change, before the listing and after its answer: a revision of 7
  // ends at 9 if nothing else moves it.
  notify(Property::refreshRevision);
  Task<ListingAnswer> listing = listOrFailure(backend);
  ListingAnswer answer = co_await std::move(listing);
  refreshRevision_ += 1;
  notify(Property::refreshRevision);
  // A failed listing leaves volumes_ and isLoading_ as they were and sets readError_, which keeps
  // both canChange tests false until it is cleared.
  if (answer.volumes) {
    applyVolumes(std::move(*answer.volumes));
    store(readError_, std::nullopt, Property::readError);
    store(isLoading_, false, Property::isLoading);
  } else {
    store(readError_, std::optional<std::string>("Could not read volumes: " + answer.failure), Property::readError);
  }
  publishDisks();
  changing = policyChanging_;
  changing.erase(volume.id);
  store(policyChanging_, std::move(changing), Property::policyChanging);
}

void AppModel::logMountPolicyFailure(const OperationResult& result, const Volume& volume) {
  logFailure(result, volume.name, "Could not change mount preference for " + volume.name);
}

void AppModel::logFailure(OperationResult result, const std::string& volumeName, std::string title) {
  // The result came by value, so retitling it leaves the caller's copy alone and gives the entry
  // and its result the same title.
  result.title = std::move(title);
  ActivityEntry e;
  e.volumeName = volumeName;
  e.title = result.title;
  e.started = wallNow();
  e.setResult(result);
  appendActivity(std::move(e));
}

}  // namespace qm::core
