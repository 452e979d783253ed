// The live backend's sleep and wake settings (system_backend.h): reads
// that never fail, changes and the unlock after wake through the helper
// runner.
#include "QuillmereCore/helper_runner.h"
#include "QuillmereCore/system_backend.h"

namespace qm::core {

namespace {

using helperkit::HelperClientError;
using helperkit::LockedVolume;

// One blocking read on a thread of its own; a missing call or any error
// gives `fallback`.
template <typename T>
Task<T> readOrFallback(std::function<T()> call, T fallback) {
  // Holds copies of the call and the fallback, because it runs on another thread. The check for a
  // missing call is made inside, so both cases take the same path.
  std::function<T()> body = [call, fallback] {
    if (!call) return fallback;
    try {
      return call();
    } catch (const std::exception&) {
      return fallback;
    }
  };
  OnThread<T> work(std::move(body));
  T value = co_await work;
  co_return value;
}

Task<OperationResult> changeSleepPreference(std::function<void(bool)> call, bool on) {
  if (!call) co_return OperationResult::notImplemented();
  // The setter returns nothing, so the bool is only a placeholder result for the runner. An error
  // thrown by the call passes through to the runner, which turns it into the operation's result.
  std::function<bool(const HelperOutput&)> change = [call, on](const HelperOutput&) {
    call(on);
    return true;
  };
  std::function<OperationResult(const bool&, const HelperLines&)> map = [](const bool&, const HelperLines&) {
    return OperationResult("Sleep preference updated", 0, "", OperationStatus::success);
  };
  OperationResult result = co_await runHelperOperation<bool>("sleep preference update", change, nullptr, map);
  co_return result;
}

}  // namespace

Task<std::optional<bool>> SystemBackend::sleepUnmount() {
  // The type is spelled out because nullopt alone cannot determine it. An empty value means the
  // setting is unknown, which is different from off.
  std::optional<bool> value = co_await readOrFallback<std::optional<bool>>(calls_.sleepUnmountCall, std::nullopt);
  co_return value;
}

Task<std::optional<bool>> SystemBackend::sleepExternal() {
  std::optional<bool> value = co_await readOrFallback<std::optional<bool>>(calls_.sleepExternalCall, std::nullopt);
  co_return value;
}

Task<OperationResult> SystemBackend::setSleepUnmount(bool on) {
  OperationResult result = co_await changeSleepPreference(calls_.setSleepUnmountCall, on);
  co_return result;
}

Task<OperationResult> SystemBackend::setSleepExternal(bool on) {
  OperationResult result = co_await changeSleepPreference(calls_.setSleepExternalCall, on);
  co_return result;
}

Task<std::vector<LockedVolume>> SystemBackend::lockedAfterSleep() {
  std::vector<LockedVolume> value = co_await readOrFallback<std::vector<LockedVolume>>(calls_.lockedAfterSleepCall, {});
  co_return value;
}

Task<std::set<std::string>> SystemBackend::mountingAfterSleep() {
  // The set drops repeated entries: U-2, U-2, U-3 becomes two items.
  std::vector<std::string> value = co_await readOrFallback<std::vector<std::string>>(calls_.mountingAfterSleepCall, {});
  co_return std::set<std::string>(value.begin(), value.end());
}

Task<OperationResult> SystemBackend::unlockAfterSleep(std::string uuid) {
  // Reads the list afresh rather than relying on what the caller saw earlier. A failed read gives
  // an empty list, so it ends in the same S111 answer as a volume that is not listed.
  std::vector<LockedVolume> locked = co_await lockedAfterSleep();
  // The match is exact, letter case included.
  auto entry = std::find_if(locked.begin(), locked.end(), [&](const LockedVolume& v) { return v.uuid == uuid; });
  if (entry == locked.end()) {
    co_return OperationResult("This volume is no longer locked after sleep.", 22, "", OperationStatus::failed)
        .withCode(MDCode::S111);
  }
  // Tested after the lookup, so an unlisted volume gets S111 even when no unlock call is set.
  if (!calls_.unlockAfterSleepCall) co_return OperationResult::notImplemented();
  const std::string name = entry->name;
  // The name goes through promptSafeName for the prompt only and is passed on unchanged as the
  // volume's name. For Archive the prompt reads: Unlock “Archive” after sleep.
  OperationResult result =
      co_await unlockThroughHelper(calls_.unlockAfterSleepCall, uuid, name, "Unlock \u201c" + promptSafeName(name) + "\u201d after sleep",
                                   "The Marrowby Drive helper is not available.");
  co_return result;
}

}  // namespace qm::core
