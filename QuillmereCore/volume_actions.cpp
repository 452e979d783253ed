// Unmount, eject and mount through the helper (volume_actions.h).
#include "QuillmereCore/volume_actions.h"

#include "QuillmereHelperKit/unicode_text.h"

namespace qm::core {

using helperkit::HelperClient;
using helperkit::ToolCheck;

namespace {

std::string joinedNames(const std::vector<std::string>& names) {
  std::string out;
  for (size_t i = 0; i < names.size(); i++) out += (i ? ", " : "") + names[i];
  return out;
}

}  // namespace

namespace SpotlightUnmount {

// isRefusal() recognises this text by its beginning, so the two must be changed together.
std::string summary(const std::string& volumeName) {
  return "Spotlight is still indexing \u201C" + volumeName + "\u201D.";
}

// Exit code 16 alone is not enough, because a volume in use by a program is reported with 16 too.
// Only the start of the summary is compared, since the volume's name follows it.
bool isRefusal(const OperationResult& result) {
  return result.status == OperationStatus::failed && result.exitCode == 16 &&
         result.summary.rfind("Spotlight is still indexing \u201C", 0) == 0;
}

}  // namespace SpotlightUnmount

// Turns the helper's answer into the result shown to the user. The order of the branches matters:
// the two module errors come before the plain exit 0 case because they change the message even
// when the unmount worked.
OperationResult unmountOrEjectResult(const ToolCheck& tool, const std::vector<std::string>& busyProcesses,
                                     const Volume& volume, bool eject, const HelperLines& output) {
  // The unchecked use of tool.exitCode below relies on this having returned for an answer without
  // an exit code.
  if (std::optional<OperationResult> failure = toolFailureResult(tool, "operation", output)) return *failure;
  const std::string done = eject ? "Ejected" : "Unmounted";
  const int32_t exit = *tool.exitCode;
  const std::string text = joinedLines(output);
  std::optional<OperationResult> r;
  if (tool.error == "qntfs-poisoned") {
    // With exit 0 this gives a warning such as "Ejected. The FSKit module had a fault; verify this
    // volume."; with any other code the same sentence follows a failure.
    const std::string fault = " The FSKit module had a fault; verify this volume.";
    r.emplace(exit == 0 ? done + "." + fault : "Could not unmount this volume." + fault, exit, text,
              exit == 0 ? OperationStatus::warning : OperationStatus::failed);
    r->code = MDCode::F136;
  } else if (tool.error == "qntfs-orphaned") {
    if (exit == 0) {
      r.emplace(done + ". Marrowby Drive NTFS was turned off and this volume was left without it.", 0, text,
                OperationStatus::success);
    } else {
      r.emplace("Could not unmount this volume: Marrowby Drive NTFS was turned off. Turn it on in File System Extensions.",
                exit, text, OperationStatus::failed);
    }
  } else if (exit == 0) {
    r.emplace(done, 0, text, OperationStatus::success);
  } else if (tool.error == "spotlight-busy") {
    // Reports 16 whatever the tool's own exit code was, which is what isRefusal() looks for.
    r.emplace(SpotlightUnmount::summary(volume.name), 16, text, OperationStatus::failed);
    r->code = MDCode::M102;
  } else {
    std::optional<std::string> holders;
    // Named processes are preferred; a "dissented" line in the output shows that something refused
    // but not who. With the names a and b the text ends in "is in use by a, b."
    if (!busyProcesses.empty()) {
      holders = joinedNames(busyProcesses);
    } else if (anyLineContains(output, "dissented", true)) {
      holders = "another program";
    }
    if (holders) {
      r.emplace("\u201C" + volume.name + "\u201D is in use by " + *holders + ".", 16, text, OperationStatus::failed);
      r->code = MDCode::M102;
    } else {
      r.emplace(eject ? "Could not eject this disk" : "Could not unmount this volume", exit, text,
                OperationStatus::failed);
      r->code = eject ? MDCode::M105 : MDCode::M127;
    }
  }
  // The helper's own code may fill an empty code or replace the general M105 and M127, but not the
  // more exact F136 and M102 set above. A raw value that is no known MDCode changes nothing.
  if (r->status != OperationStatus::success && (!r->code || r->code == MDCode::M105 || r->code == MDCode::M127)) {
    if (tool.code) {
      if (std::optional<MDCode> own = helperkit::fromRawValue<MDCode>(*tool.code)) r->code = own;
    }
  }
  return *r;
}

// Each closure holds its own copy of the client, so the actions don't depend on the lifetime of
// the argument. The two eject calls differ only in the flag for the whole disk.
VolumeActions VolumeActions::of(const HelperClient& client) {
  VolumeActions a;
  a.unmountCall = [client](const std::string& d, const HelperOutput& out) { return client.unmount(d, out); };
  a.ejectCall = [client](const std::string& d, const HelperOutput& out) { return client.eject(d, false, out); };
  a.wholeDiskEjectCall = [client](const std::string& d, const HelperOutput& out) { return client.eject(d, true, out); };
  return a;
}

namespace {

// The parameters are taken by value because the coroutine outlives the call that made it; the
// closures below copy them again for the same reason.
Task<OperationResult> runVolumeAction(VolumeActionCall call, std::string device, Volume volume, bool eject) {
  std::function<HelperClient::VolumeActionResult(const HelperOutput&)> bound = [call, device](const HelperOutput& out) {
    return call(device, out);
  };
  std::function<OperationResult(const HelperClient::VolumeActionResult&, const HelperLines&)> map =
      [volume, eject](const HelperClient::VolumeActionResult& v, const HelperLines& lines) {
        return unmountOrEjectResult(v.tool, v.busyProcesses, volume, eject, lines);
      };
  OperationResult r = co_await runHelperOperation<HelperClient::VolumeActionResult>("operation", bound, nullptr, map);
  co_return r;
}

}  // namespace

// No coroutine itself: the returned task owns copies of all it needs, so this object may go away
// before the task ends. The device is copied out first because the volume is moved in the same
// call.
Task<OperationResult> VolumeActions::unmount(Volume volume) const {
  std::string device = volume.device;
  return runVolumeAction(unmountCall, std::move(device), std::move(volume), false);
}

Task<OperationResult> VolumeActions::eject(Volume volume, bool wholeDisk) const {
  // Without a known physical disk the volume's own device is used, though still with the
  // whole-disk call.
  std::string device = wholeDisk ? volume.physicalDisk.value_or(volume.device) : volume.device;
  return runVolumeAction(wholeDisk ? wholeDiskEjectCall : ejectCall, std::move(device), std::move(volume), true);
}

OperationResult mountResult(const ToolCheck& tool, const HelperLines& lines) {
  if (std::optional<OperationResult> failure = toolFailureResult(tool, "operation", lines)) return *failure;
  std::string text = joinedLines(lines);
  if (*tool.exitCode == 0) return OperationResult("Mounted", 0, text, OperationStatus::success);
  // Reached only with a non-zero exit code. This failure gets its own text because the user can
  // act on it; the others get a code worked out from the output.
  if (tool.code == "MD-F101") {
    OperationResult r("This volume needs a repair before it can be mounted. Use Repair\u2026", *tool.exitCode, text,
                      OperationStatus::failed);
    r.code = MDCode::F101;
    return r;
  }
  OperationResult r("Could not mount this volume", *tool.exitCode, text, OperationStatus::failed);
  r.code = volumeActionFailureCode("mount", text, false);
  return r;
}

namespace {

// Ends when the stream is finished. Without a callback it still drains the stream.
Task<void> deliverPhases(async::AsyncStream<MountPhase> phases, std::function<void(MountPhase)> onPhase) {
  while (true) {
    auto p = co_await phases.next();
    if (!p) co_return;
    if (onPhase) onPhase(*p);
  }
}

}  // namespace

// Unmounts first if needed, runs the helper while phases are passed on, then checks whether a
// writable mount really became one.
Task<OperationResult> MountEngine::mount(Volume volume, FileSystemEngine engine, bool readOnly, bool noReplay,
                                         std::function<void(MountPhase)> onPhase) const {
  // Refused before the unmount below, so a mounted volume stays as it is.
  if (engine == FileSystemEngine::fskit && noReplay) {
    OperationResult refused("noReplay is not supported by FSKit", 78, "No command was executed.",
                            OperationStatus::failed);
    refused.code = MDCode::F139;
    co_return refused;
  }
  std::optional<std::string> unmountOutput;
  if (volume.state == MountState::mounted) {
    OperationResult u = co_await actions.unmount(volume);
    // Anything but plain success ends here. That includes the warning after a module fault, where
    // the volume has been unmounted and is not mounted again.
    if (u.status != OperationStatus::success) co_return u;
    unmountOutput = u.output;
  }

  // The phase channel: the worker yields, a task on the executor delivers
  // in order; both end before the result is returned.
  async::AsyncStream<MountPhase>::Continuation sink;
  async::TaskContext& ctx = co_await async::currentTask();
  auto phases = async::AsyncStream<MountPhase>::make(ctx.runtime->executor(),
                                                     [&sink](const auto& c) { sink = c; });
  // Spawned before the helper runs, so phases reach the caller while the mount is still going on.
  auto delivery = async::spawn(*ctx.runtime, deliverPhases(std::move(phases), onPhase));

  const std::string word = engine == FileSystemEngine::fskit ? "fskit" : "kext";
  // A read-write kernel-extension mount never skips the journal replay.
  const bool sendNoReplay = engine == FileSystemEngine::fskit ? noReplay : (noReplay && readOnly);
  MountCall call = mountCall;
  std::string device = volume.device;
  std::function<HelperClient::VolumeActionResult(const HelperOutput&)> bound =
      [call, device, word, readOnly, sendNoReplay, sink](const HelperOutput& collect) {
        // Phase lines go to the stream and are kept out of the collected output; every other line
        // passes through unchanged. Capturing by reference is enough because the filter is used
        // during this one call.
        HelperOutput filter = [&collect, &sink](const std::string& line) {
          if (line == "@phase repair") {
            sink.yield(MountPhase::repair);
          } else if (line == "@phase mount") {
            sink.yield(MountPhase::mount);
          } else {
            collect(line);
          }
        };
        return call(device, word, readOnly, sendNoReplay, filter);
      };
  std::function<OperationResult(const HelperClient::VolumeActionResult&, const HelperLines&)> map =
      [](const HelperClient::VolumeActionResult& v, const HelperLines& lines) { return mountResult(v.tool, lines); };
  OperationResult result = co_await runHelperOperation<HelperClient::VolumeActionResult>("operation", bound, nullptr, map);
  // Must come before the join: deliverPhases() returns only once the stream has ended. After the
  // join no phase can arrive later than the result.
  sink.finish();
  co_await delivery.join();

  // The volume was mounted before, so the output of both steps is kept in order. On failure the
  // user must learn that the old mount is gone: "Could not mount this volume" becomes "Could not
  // mount this volume. The volume was left unmounted."
  if (unmountOutput) {
    result.output = *unmountOutput + "\n" + result.output;
    if (result.status == OperationStatus::failed) {
      if (result.summary.empty() || result.summary.back() != '.') result.summary += ".";
      result.summary += " The volume was left unmounted.";
    }
  }
  // A mount can succeed and still come out read-only, so a requested writable mount is checked by
  // reading the volume again. Read-only requests and an unset readVolume skip this.
  if (result.status == OperationStatus::success && !readOnly && readVolume) {
    std::optional<Volume> again;
    try {
      auto read = co_await readVolume(volume.device);
      again = std::move(read);
    } catch (const std::exception&) {
      again.reset();  // best effort: the result stays
    }
    // If the volume was not found or could not be read, the success stands.
    if (again && again->access == Access::readOnly) {
      result.status = OperationStatus::warning;
      result.summary = "Mounted read-only. macOS or the volume did not allow writing.";
      // A code that is already set wins. Issues other than these three leave the warning without
      // one.
      if (!result.code) {
        if (again->issue == Issue::hibernated) result.code = MDCode::M128;
        if (again->issue == Issue::dirtyJournal || again->issue == Issue::needsRepair) result.code = MDCode::V116;
      }
    }
  }
  co_return result;
}

}  // namespace qm::core
