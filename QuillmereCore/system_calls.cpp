// The live backend's default calls (system_calls.h).
#include "QuillmereCore/system_calls.h"

#include <fstream>
#include <sstream>

#include "QuillmereCore/disk_parser.h"
#include "QuillmereCore/helper_runner.h"
#include "QuillmereHelperKit/authorization.h"
#include "platform/mounts/mount_table.h"

namespace qm::core {

using helperkit::HelperClient;
using helperkit::PropertyList;

// Builds the set of callables a live backend works through, and turns finished processes into the
// result types those callables return. A listing tool call goes from its lambda into a coroutine
// that awaits a worker thread; there the run blocks, its lines are gathered and joined, and its
// outcome is reduced to a code. Helper calls go through a copied client, some of them with an
// authorization form obtained first. The stored lambdas own copies of what they use, so they stay
// valid after the builder returns. Parts assigned early are copied into later ones, so the order
// of the assignments matters.
CommandOutput commandOutput(const process::ProcessOutcome& outcome, const std::vector<std::string>& lines) {
  CommandOutput out;
  out.data = joinedLines(lines);
  // An exit code alone is not enough, since an outcome can carry one and still be marked as cut
  // short. With exitCode 0 and timedOut set the result is -1, so a caller that tests for 0 does
  // not take partial output for a full answer.
  bool clean = outcome.started && outcome.exitCode && !outcome.signal && !outcome.timedOut && !outcome.stuck &&
               !outcome.cancelled;
  out.code = clean ? *outcome.exitCode : -1;
  // The launch error is copied only for a process that did not start. A killed or timed-out run
  // leaves error as it was constructed and shows only through code -1.
  if (!outcome.started && outcome.launchError) out.error = *outcome.launchError;
  return out;
}

namespace {

struct Ran {
  process::ProcessOutcome outcome;
  std::vector<std::string> lines;
};

Ran runProcess(const std::shared_ptr<process::ProcessRunner>& runner, const std::string& path,
               std::vector<std::string> arguments, double deadline) {
  auto lines = std::make_shared<std::vector<std::string>>();
  auto mu = std::make_shared<std::mutex>();
  process::ProcessSpec spec;
  spec.path = path;
  spec.arguments = std::move(arguments);
  spec.deadlineSeconds = deadline;
  // The reader may outlive the run: the handler owns what it writes to.
  spec.onLine = [lines, mu](const std::string& line) {
    std::lock_guard<std::mutex> l(*mu);
    lines->push_back(line);
  };
  // The mutex is free during the run because the handler takes it for each line. Holding it across
  // this call would deadlock a runner that waits for its reader.
  process::ProcessOutcome outcome = runner->run(spec);
  // A late reader may still be appending, so the copy is made under the lock; the returned value
  // is built before the lock is released. A line that arrives afterwards reaches only the shared
  // vector, not the result.
  std::lock_guard<std::mutex> l(*mu);
  return Ran{outcome, *lines};
}

CommandOutput runTool(const std::shared_ptr<process::ProcessRunner>& runner, const std::string& path,
                      std::vector<std::string> arguments, double deadline) {
  Ran ran = runProcess(runner, path, std::move(arguments), deadline);
  return commandOutput(ran.outcome, ran.lines);
}

// A tool run as the image and external commands read it; throws when the
// tool could not be started.
ToolRun runToolRun(const std::shared_ptr<process::ProcessRunner>& runner, const std::string& path,
                   std::vector<std::string> arguments, double deadline) {
  Ran ran = runProcess(runner, path, std::move(arguments), deadline);
  // Unlike runTool, which reports a failed launch as code -1 with an error text, this path throws,
  // so the code below can assume a process that really started.
  if (!ran.outcome.started) throw std::runtime_error(ran.outcome.launchError.value_or("cannot run " + path));
  ToolRun r;
  r.output = joinedLines(ran.lines);
  // A run ended by a signal, or one without a status, leaves exitCode at ToolRun's default instead
  // of storing a made-up number.
  if (ran.outcome.exitCode && !ran.outcome.signal) r.exitCode = *ran.outcome.exitCode;
  // A stuck run is folded into the time-out, so callers have one flag to test for both.
  r.timedOut = ran.outcome.timedOut || ran.outcome.stuck;
  r.cancelled = ran.outcome.cancelled;
  return r;
}

// The body is taken by value and the worker is a named local, so both live in the coroutine frame
// while it is suspended. A reference to the caller's function would dangle, because the caller
// returns the task and its locals are gone before the work ends.
Task<CommandOutput> runOnThread(std::function<CommandOutput()> body) {
  OnThread<CommandOutput> work(std::move(body));
  CommandOutput out = co_await work;
  co_return out;
}

Task<ToolRun> runToolOnThread(std::function<ToolRun()> body) {
  OnThread<ToolRun> work(std::move(body));
  ToolRun out = co_await work;
  co_return out;
}

Task<std::string> helperDiskInfo(HelperClient client, std::string device) {
  std::function<std::string()> body = [client, device] {
    std::vector<uint8_t> bytes = client.diskInfo(device);
    // Built from the iterator range, the text keeps every byte, including a zero byte that a C
    // string conversion would stop at.
    return std::string(bytes.begin(), bytes.end());
  };
  OnThread<std::string> work(std::move(body));
  std::string out = co_await work;
  co_return out;
}

}  // namespace

Task<std::optional<Volume>> readOneVolume(std::string device, RunReadCommand run, HelperDiskInfo diskInfo) {
  // The empty dictionaries here and in the parse stand where a listing would supply details to
  // merge, so the volume holds just what this one read gives. The plan is a local of the coroutine
  // and so outlives the awaited read.
  DiskInformationPlan plan(device, PropertyList{PropertyList::Dictionary{}});
  CommandOutput out = co_await plan.read(device, run, diskInfo);
  // Any nonzero code ends here, the tool's own failures as well as the -1 of a run without a
  // usable status; the error text is dropped.
  if (out.code != 0) co_return std::nullopt;
  co_return DiskParser::volume(out.data, PropertyList{PropertyList::Dictionary{}});
}

SystemBackend::Calls liveSystemCalls(std::shared_ptr<process::ProcessRunner> runner, SystemTools tools,
                                     HelperClient client) {
  SystemBackend::Calls calls;
  calls.listing.run = [runner, tools](ReadCommand c) {
    // The worker's body captures its own copies of the runner pointer, tools and command, since it
    // may run after this lambda has returned.
    std::function<CommandOutput()> body = [runner, tools, c] {
      return runTool(runner, tools.diskutil, c.arguments(), tools.toolDeadlineSeconds);
    };
    return runOnThread(std::move(body));
  };
  calls.listing.diskInfo = [client](std::string device) { return helperDiskInfo(client, std::move(device)); };
  calls.listing.describe = [state = tools.labState](const std::string& device) {
    return labWholeDiskDescription(state, device);
  };
  calls.listing.mountedEngine = [](const std::string& mountPoint,
                                   const std::string& device) -> std::optional<FileSystemEngine> {
    // The direct lookup wins; the mount table is consulted only when it finds no engine.
    if (std::optional<FileSystemEngine> engine = MountedFileSystem::engine(mountPoint, device)) return engine;
    // Here the module's mounts are FUSE mounts whose source is the loop
    // device ("fuseblk.qntfs" for a read-write mount by root): found by
    // their mount point.
    for (const mounts::MountEntry& m : mounts::ReadMountTable().value_or(std::vector<mounts::MountEntry>{})) {
      if (m.mountedOn != mountPoint) continue;
      std::string type = mounts::WithoutFusePrefix(m.type);
      // A type that comes back unchanged had no FUSE prefix to remove. The search stops at the
      // first entry for this mount point, whatever its type.
      if (type == m.type) return std::nullopt;  // not a FUSE mount
      const FileSystemModule* module = FileSystemModules::moduleForType(type);
      return module ? module->engineMountedAs(type) : std::nullopt;
    }
    return std::nullopt;
  };
  // The file is opened anew at each call, so edits are seen. A file that cannot be opened throws,
  // while an empty one gives an empty string: the failed insertion only sets a flag on the local
  // stream.
  calls.fstabReader = [path = tools.fstab]() -> std::string {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  };
  calls.makeWatcher = [state = tools.labState](DiskWatcher::Handler handler) {
    return makeLabDiskWatcher(state, std::move(handler));
  };
  calls.mountPolicyStoreReader = [] { return helperkit::MountPolicyStore::read(helperkit::MountPolicyStore::defaultPath()); };
  calls.imageCommands.diskutil = tools.diskutil;
  calls.imageCommands.hdiutil = tools.hdiutil;
  calls.imageCommands.run = [runner, tools](std::string tool, std::vector<std::string> arguments) {
    std::function<ToolRun()> body = [runner, tool, arguments, deadline = tools.toolDeadlineSeconds] {
      CommandOutput out = runTool(runner, tool, arguments, deadline);
      ToolRun r;
      r.output = out.data;
      if (out.code >= 0) r.exitCode = out.code;
      return r;
    };
    return runToolOnThread(std::move(body));
  };
  calls.imageCommands.helperCall = [client](const helperkit::HelperRequest& request, const HelperOutput& out) {
    return client.perform(request, 120, out);
  };
  calls.external.diskutil = tools.diskutil;
  calls.external.lsof = tools.lsof;
  calls.external.tmutil = tools.tmutil;
  // This copies the callable, so imageCommands.helperCall must be assigned before this line;
  // otherwise the copy would be empty and calling it would throw.
  calls.external.helperCall = calls.imageCommands.helperCall;
  // Here the caller chooses the deadline per run; toolDeadlineSeconds plays no part.
  calls.external.run = [runner](std::string tool, std::vector<std::string> arguments, double seconds) {
    std::function<ToolRun()> body = [runner, tool, arguments, seconds] {
      return runToolRun(runner, tool, arguments, seconds);
    };
    return runToolOnThread(std::move(body));
  };
  // A snapshot taken once the tool paths and both callables are set. Replacing a member of
  // calls.imageCommands later does not change what attachedImages uses.
  ImageCommands images = calls.imageCommands;
  calls.attachedImages = [images] { return images.attachedImages(); };
  calls.actions = VolumeActions::of(client);
  calls.kext.actions = VolumeActions::of(client);
  calls.kext.mountCall = [client](const std::string& d, const std::string& e, bool ro, bool nr, const HelperOutput& out) {
    return client.mount(d, e, ro, nr, out);
  };
  calls.hibernationStateCall = [client](const std::string& d) { return client.hibernationState(d); };
  // Each of these getters asks the helper for its status again and keeps nothing, so two of them
  // called in a row may reflect different moments.
  calls.sleepUnmountCall = [client] { return client.status(20).sleepUnmount; };
  calls.sleepExternalCall = [client] { return client.status(20).sleepExternal; };
  calls.setSleepUnmountCall = [client](bool on) { client.setSleepUnmount(on, 20); };
  calls.setSleepExternalCall = [client](bool on) { client.setSleepExternal(on, 20); };
  // An absent list in the status is returned as an empty one, so callers cannot tell the two
  // apart.
  calls.lockedAfterSleepCall = [client] {
    return client.status(20).lockedAfterSleep.value_or(std::vector<helperkit::LockedVolume>{});
  };
  calls.mountingAfterSleepCall = [client] {
    return client.status(20).mountingAfterSleep.value_or(std::vector<std::string>{});
  };
  // The password prompt shows the caller's sentence ("Unlock “name”").
  calls.unlockAfterSleepCall = [client](const std::string& uuid, const std::string& prompt) {
    helperkit::withPromptedAuthorization(
        prompt, [&](const helperkit::AuthorizationExternalForm& form) { client.unlockAfterSleep(uuid, form, 120); });
  };
  calls.unlockCall = [client](const std::string& uuid, const std::string& prompt) {
    helperkit::withPromptedAuthorization(
        prompt, [&](const helperkit::AuthorizationExternalForm& form) { client.unlockVolume(uuid, form, 150); });
  };
  calls.spotlightCall = [client](const helperkit::HelperRequest& request) { return client.perform(request, 30, nullptr); };
  // The helper reads the engine from the settings the app stored.
  calls.reconcileFSBundleCall = [client] { client.reconcileFSBundle(); };
  calls.mountPolicyCall = [client](const std::string& device, MountPolicy policy) {
    client.setMountPolicy(device, policy, 60);
  };
  calls.maintenance.verifyCall = [client](const std::string& d, const HelperOutput& out) { return client.verify(d, out); };
  calls.maintenance.verifyOtherCall = [client](const std::string& d, const std::string& uuid, const HelperOutput& out) {
    return client.verifyOther(d, uuid, out);
  };
  calls.maintenance.repairCall = [client](const std::string& d, const HelperOutput& out) {
    return helperkit::withDestructiveAuthorization(
        true, [&](const helperkit::AuthorizationExternalForm& form) { return client.repair(d, form, out); });
  };
  calls.maintenance.discardHibernationCall = [client](const std::string& d, const HelperOutput& out) {
    return helperkit::withDestructiveAuthorization(
        true, [&](const helperkit::AuthorizationExternalForm& form) { return client.discardHibernation(d, form, out); });
  };
  // XXX: the erases need the prompted authorization (a sentence of the
  // app's in the dialog), not built yet; without their calls they refuse.
  RunReadCommand run = calls.listing.run;
  // Like run, this is a copy of the listing's callable, so readVolume does not refer back to the
  // local calls. A caller that later replaces calls.listing.diskInfo has to replace
  // kext.readVolume too if both should change.
  HelperDiskInfo diskInfo = calls.listing.diskInfo;
  calls.kext.readVolume = [run, diskInfo](std::string device) { return readOneVolume(std::move(device), run, diskInfo); };
  return calls;
}

}  // namespace qm::core
