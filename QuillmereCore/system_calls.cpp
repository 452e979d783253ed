// The live backend's default calls (system_calls.h).
#include "QuillmereCore/system_calls.h"

#include <fstream>
#include <sstream>

#include "QuillmereCore/disk_parser.h"
#include "QuillmereCore/helper_runner.h"

namespace qm::core {

using helperkit::HelperClient;
using helperkit::PropertyList;

CommandOutput commandOutput(const process::ProcessOutcome& outcome, const std::vector<std::string>& lines) {
  CommandOutput out;
  out.data = joinedLines(lines);
  bool clean = outcome.started && outcome.exitCode && !outcome.signal && !outcome.timedOut && !outcome.stuck &&
               !outcome.cancelled;
  out.code = clean ? *outcome.exitCode : -1;
  if (!outcome.started && outcome.launchError) out.error = *outcome.launchError;
  return out;
}

std::map<std::string, std::string> attachedImages(std::string_view hdiutilInfo) {
  std::map<std::string, std::string> out;
  std::optional<PropertyList> plist = PropertyList::parse(hdiutilInfo);
  if (!plist || plist->dictionary() == nullptr) return out;
  const PropertyList* images = plist->find("images");
  const auto* list = images ? std::get_if<PropertyList::Array>(&images->value) : nullptr;
  if (list == nullptr) return out;
  for (const PropertyList& image : *list) {
    std::optional<std::string> path = image.text("image-path");
    const PropertyList* entities = image.find("system-entities");
    const auto* ents = entities ? std::get_if<PropertyList::Array>(&entities->value) : nullptr;
    if (!path || ents == nullptr) continue;
    for (const PropertyList& e : *ents) {
      std::optional<std::string> dev = e.text("dev-entry");
      if (dev && dev->rfind("/dev/", 0) == 0) out[dev->substr(5)] = *path;
    }
  }
  return out;
}

namespace {

CommandOutput runTool(const std::shared_ptr<process::ProcessRunner>& runner, const std::string& path,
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
  process::ProcessOutcome outcome = runner->run(spec);
  std::lock_guard<std::mutex> l(*mu);
  return commandOutput(outcome, *lines);
}

Task<CommandOutput> runOnThread(std::function<CommandOutput()> body) {
  OnThread<CommandOutput> work(std::move(body));
  CommandOutput out = co_await work;
  co_return out;
}

Task<std::string> helperDiskInfo(HelperClient client, std::string device) {
  std::function<std::string()> body = [client, device] {
    std::vector<uint8_t> bytes = client.diskInfo(device);
    return std::string(bytes.begin(), bytes.end());
  };
  OnThread<std::string> work(std::move(body));
  std::string out = co_await work;
  co_return out;
}

Task<std::map<std::string, std::string>> imagesOf(std::shared_ptr<process::ProcessRunner> runner, SystemTools tools) {
  std::function<CommandOutput()> body = [runner, tools] {
    return runTool(runner, tools.hdiutil, {"info", "-plist"}, tools.toolDeadlineSeconds);
  };
  CommandOutput out = co_await runOnThread(std::move(body));
  if (out.code != 0) co_return std::map<std::string, std::string>{};
  co_return attachedImages(out.data);
}

}  // namespace

Task<std::optional<Volume>> readOneVolume(std::string device, RunReadCommand run, HelperDiskInfo diskInfo) {
  DiskInformationPlan plan(device, PropertyList{PropertyList::Dictionary{}});
  CommandOutput out = co_await plan.read(device, run, diskInfo);
  if (out.code != 0) co_return std::nullopt;
  co_return DiskParser::volume(out.data, PropertyList{PropertyList::Dictionary{}});
}

SystemBackend::Calls liveSystemCalls(std::shared_ptr<process::ProcessRunner> runner, SystemTools tools,
                                     HelperClient client) {
  SystemBackend::Calls calls;
  calls.listing.run = [runner, tools](ReadCommand c) {
    std::function<CommandOutput()> body = [runner, tools, c] {
      return runTool(runner, tools.diskutil, c.arguments(), tools.toolDeadlineSeconds);
    };
    return runOnThread(std::move(body));
  };
  calls.listing.diskInfo = [client](std::string device) { return helperDiskInfo(client, std::move(device)); };
  calls.listing.mountedEngine = [](const std::string& mountPoint, const std::string& device) {
    return MountedFileSystem::engine(mountPoint, device);
  };
  calls.fstabReader = [path = tools.fstab]() -> std::string {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  };
  calls.mountPolicyStoreReader = [] { return helperkit::MountPolicyStore::read(helperkit::MountPolicyStore::defaultPath()); };
  calls.attachedImages = [runner, tools] { return imagesOf(runner, tools); };
  calls.actions = VolumeActions::of(client);
  calls.kext.actions = VolumeActions::of(client);
  calls.kext.mountCall = [client](const std::string& d, const std::string& e, bool ro, bool nr, const HelperOutput& out) {
    return client.mount(d, e, ro, nr, out);
  };
  RunReadCommand run = calls.listing.run;
  HelperDiskInfo diskInfo = calls.listing.diskInfo;
  calls.kext.readVolume = [run, diskInfo](std::string device) { return readOneVolume(std::move(device), run, diskInfo); };
  return calls;
}

}  // namespace qm::core
