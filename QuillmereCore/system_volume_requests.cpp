// The live backend's unlock, Spotlight and mount-preference requests
// (system_backend.h): each checks the volume, refuses what cannot apply
// before anything is sent, and makes one helper call.
#include "QuillmereCore/helper_runner.h"
#include "QuillmereCore/system_backend.h"
#include "QuillmereHelperKit/unicode_text.h"

namespace qm::core {

namespace {

using helperkit::HelperClientError;
using helperkit::HelperEvent;
using helperkit::HelperRequest;

// The type is lowercased before the lookup, so "NTFS" and "ntfs" find the same module. A null
// result makes the Spotlight and mount-preference requests below refuse; unlock does its own check
// for "apfs" instead.
bool isModuleVolume(const Volume& v) {
  return FileSystemModules::moduleForType(helperkit::asciiLowercased(v.fileSystemType)) != nullptr;
}

// Builds a refusal for a request that was stopped before any helper call. Its exit code is 22
// whatever the reason, so callers must tell refusals apart by the MDCode.
OperationResult notRun(std::string summary, MDCode code) {
  return OperationResult(std::move(summary), 22, "No command was executed.", OperationStatus::failed).withCode(code);
}

}  // namespace

Task<OperationResult> SystemBackend::unlock(Volume volume) {
  // One failed condition is enough to refuse. The id must parse as a UUID because it is what the
  // unlock call receives: a volume whose id is "disk4s2" stops here.
  bool qualifies = helperkit::asciiLowercased(volume.fileSystemType) == "apfs" && volume.isExternalActionEligible &&
                   volume.connection.kind != Connection::Kind::internalDisk && volume.mountPoint != "/" &&
                   volume.isLocked && UUID::parse(volume.id);
  if (!qualifies) co_return notRun("This volume cannot be unlocked here.", MDCode::M124);
  // Checked after eligibility, so an ineligible volume gets M124 even on a backend that has no
  // unlock call.
  if (!calls_.unlockCall) co_return OperationResult::notImplemented();
  // The name travels twice: raw as the volume name, and filtered through promptSafeName inside the
  // password prompt. Passing the raw name into the prompt would let line breaks in a label reshape
  // it.
  OperationResult result = co_await unlockThroughHelper(calls_.unlockCall, volume.id, volume.name,
                                                       "Unlock \u201c" + promptSafeName(volume.name) + "\u201d", std::nullopt);
  co_return result;
}

Task<SpotlightState> SystemBackend::spotlightStatus(Volume volume) {
  // Status has no way to report a refusal, so an unsuitable volume or an absent call gives the
  // same unknown as a failed query.
  if (!isModuleVolume(volume) || volume.state != MountState::mounted || !calls_.spotlightCall) {
    co_return SpotlightState::unknown;
  }
  std::function<HelperEvent(const HelperRequest&)> call = calls_.spotlightCall;
  std::string device = volume.device;
  // The body captures copies of the call and the device, so the work handed to OnThread depends
  // neither on the backend nor on this coroutine's locals.
  std::function<SpotlightState()> body = [call, device] {
    HelperRequest request;
    request.action = helperkit::HelperAction::spotlightStatus;
    request.device = device;
    try {
      HelperEvent event = call(request);
      // The match is exact and case-sensitive. A missing state becomes "", which matches none of
      // the three words and falls through to unknown, as does a call that throws.
      const std::string text = event.spotlightState.value_or("");
      if (text == "on") return SpotlightState::on;
      if (text == "off") return SpotlightState::off;
      if (text == "excluded") return SpotlightState::excluded;
    } catch (const std::exception&) {
    }
    return SpotlightState::unknown;
  };
  OnThread<SpotlightState> work(std::move(body));
  SpotlightState state = co_await work;
  co_return state;
}

Task<OperationResult> SystemBackend::setSpotlight(Volume volume, bool on) {
  if (!isModuleVolume(volume) || volume.state != MountState::mounted) co_return OperationResult::onlyNTFS();
  if (!calls_.spotlightCall) co_return OperationResult::notImplemented();
  std::function<HelperEvent(const HelperRequest&)> call = calls_.spotlightCall;
  std::string device = volume.device;
  std::function<HelperEvent(const HelperOutput&)> change = [call, device, on](const HelperOutput&) {
    HelperRequest request;
    request.action = helperkit::HelperAction::setSpotlight;
    request.device = device;
    // Set for a change but left empty by the status query, so the request itself shows which way
    // to switch.
    request.enabled = on;
    return call(request);
  };
  const std::string subject = "Spotlight preference update";
  // Turns the helper's answer into a result in a fixed order. An ok that is false or absent fails
  // with 78; an accepted answer without a tool record succeeds; otherwise the tool's record
  // decides.
  std::function<OperationResult(const HelperEvent&, const HelperLines&)> map = [subject](const HelperEvent& e,
                                                                                        const HelperLines& lines) {
    OperationResult done("Spotlight preference updated", 0, "", OperationStatus::success);
    if (e.ok != true) {
      return OperationResult(e.error.value_or("Could not change Spotlight indexing"), 78, joinedLines(lines),
                             OperationStatus::failed);
    }
    if (!e.tool) return done;
    // toolFailureResult is asked before the exit code is looked at. If it has nothing to report,
    // exit 0 succeeds and another code is passed on, with -1 standing for a tool that left no
    // code.
    if (std::optional<OperationResult> failure = toolFailureResult(*e.tool, subject, lines)) return *failure;
    if (e.tool->exitCode == 0) return done;
    return OperationResult("Could not change Spotlight indexing", e.tool->exitCode.value_or(-1), joinedLines(lines),
                           OperationStatus::failed);
  };
  OperationResult result = co_await runHelperOperation<HelperEvent>(subject, change, nullptr, map);
  co_return result;
}

Task<OperationResult> SystemBackend::setMountPolicy(Volume volume, MountPolicy policy) {
  // The mount state is not checked here, unlike for Spotlight, so a preference can be set while
  // the volume is unmounted.
  if (!isModuleVolume(volume)) co_return OperationResult::onlyNTFS();
  // The id only has to parse as a UUID; the call below is given the device, not the id.
  if (!UUID::parse(volume.id)) {
    co_return notRun("This volume has no UUID, so its mount preference cannot be remembered.", MDCode::S113);
  }
  if (!calls_.mountPolicyCall) co_return OperationResult::notImplemented();
  std::function<void(const std::string&, MountPolicy)> call = calls_.mountPolicyCall;
  std::string device = volume.device;
  // The policy call returns nothing, so true merely fills the value runHelperOperation expects. A
  // failure can leave this function only as an exception, which is why the mapping below has just
  // a success result.
  std::function<bool(const HelperOutput&)> store = [call, device, policy](const HelperOutput&) {
    call(device, policy);
    return true;
  };
  std::function<OperationResult(const bool&, const HelperLines&)> map = [](const bool&, const HelperLines&) {
    return OperationResult("Mount preference updated", 0, "", OperationStatus::success);
  };
  OperationResult result = co_await runHelperOperation<bool>("mount preference update", store, nullptr, map);
  co_return result;
}

}  // namespace qm::core
