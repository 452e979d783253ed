/*
 * Carries out requests to erase one partition or one whole disk with diskutil. Both check the
 * request, the device node and the authorization, unmount what is mounted, erase, and report the
 * tool's outcome. The partition request claims its device before reading what it is; the disk
 * request reads first, because the answer tells it which partitions and containers to claim. NTFS
 * takes one of two paths: with the kext engine diskutil writes it directly, otherwise diskutil
 * writes ExFAT and formatFlow puts NTFS over it. Each return after a successful claim goes through
 * releaseDevices, which also learns whether a tool got stuck.
 */
#include "QuillmereHelper/erase_requests.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>

#include "QuillmereHelper/failure_codes.h"
#include "QuillmereHelper/fskit_mount.h"
#include "QuillmereHelper/spotlight_control.h"
#include "QuillmereHelperKit/erase_parameters.h"
#include "QuillmereHelperKit/file_system_modules.h"
#include "QuillmereHelperKit/safe_file.h"
#include "QuillmereHelperKit/unicode_text.h"
#include "QuillmereHelperKit/uuid.h"
#include "platform/clock/clock.h"

namespace qm::helper {

// An engine set in the configuration wins. Otherwise the module decides from two facts about its
// bundle in the file systems folder: whether it exists and what its Info.plist says.
helperkit::FileSystemEngine ntfsEraseEngine(const HelperConfiguration& config) {
  if (config.erase.ntfsEngine) return *config.erase.ntfsEngine;
  const std::string bundle = config.filesystemsFolder + "/quillmere.fs";
  struct stat st;
  // lstat does not follow links, so a link with the bundle's name counts as existing even when its
  // target is gone.
  const bool exists = ::lstat(bundle.c_str(), &st) == 0;
  // Reading is capped at 1 << 20 bytes, which is 1 MiB.
  std::optional<std::string> info =
      exists ? helperkit::readWholeFileCapped(bundle + "/Contents/Info.plist", size_t{1} << 20) : std::nullopt;
  return helperkit::FileSystemModule::ntfs().eraseEngine(exists, info);
}

namespace {

// After an erase through the kernel extension: the module's volumes of the
// device (or of its disk) get the user's Spotlight choice.
void applySpotlightAfterKextErase(HelperServer& server, const ToolRunner& runner, const HelperLog& log,
                                  const std::string& device) {
  const HelperConfiguration& config = server.configuration();
  if (!config.mountTable) return;
  for (const MountEntry& m : config.mountTable()) {
    if (!helperkit::FileSystemModules::moduleForType(m.fileSystem)) continue;
    if (m.device.rfind(config.devicePrefix, 0) != 0) continue;
    const std::string name = m.device.substr(config.devicePrefix.size());
    // With device "disk4", a volume on "disk4s2" passes through its whole disk name; with device
    // "disk4s2" only that partition itself matches.
    if (name != device && wholeDiskName(name) != device) continue;
    applySpotlightPreference(name, config, runner, server.spotlightPreferences(), log);
  }
}

}  // namespace

using helperkit::EraseFormat;
using helperkit::HelperEvent;
using helperkit::HelperRequest;
using helperkit::LineSocket;
using helperkit::MDCode;
using helperkit::PropertyList;
using helperkit::ToolCheck;

namespace {

// The same contents as protectedContents() plus Apple_APFS. An ordinary APFS partition is
// therefore refused without counting as protected, and eraseVolumeRequest picks between E101 and
// E122 by that difference.
const std::set<std::string>& apfsFamily() {
  static const std::set<std::string> s{"Apple_APFS", "Apple_CoreStorage", "Apple_APFS_ISC", "Apple_APFS_Recovery",
                                       "EFI", "Apple_Boot", "Apple_KernelCoreDump"};
  return s;
}
const std::set<std::string>& protectedContents() {
  static const std::set<std::string> s{"Apple_CoreStorage", "Apple_APFS_ISC", "Apple_APFS_Recovery", "EFI",
                                       "Apple_Boot", "Apple_KernelCoreDump"};
  return s;
}
// A disk with this Content counts as an APFS container even when diskutil lists neither stores nor
// a container reference for it.
constexpr const char* kSynthesizedContent = "EF57347C-0000-11AA-AA11-00306543ECAC";
// Five runs have four pauses between them, so the pauses add at most 8 seconds for one volume.
constexpr int kUnmountRuns = 5;
constexpr double kSpotlightRetryPause = 2;
// An upper bound in seconds for one look at who holds the volume; when less of the shared deadline
// is left, that smaller value applies.
constexpr double kHolderCheckLimit = 10;
constexpr int kRemountReruns = 2;
constexpr const char* kForcedUnmountNotice =
    "The FSKit module had a fault. Forcing unmount once; this volume should be verified.";

// disk[0-9]{1,4}s[0-9]{1,4} and disk[0-9]{1,4}, whole matches.
bool isPartitionName(const std::string& s) { return isDeviceName(s) && s.find('s', 4) != std::string::npos; }
// The search starts at index 4 because "disk" itself contains an s. In "disk4s2" it finds the one
// at index 5, in "disk4" none.
bool isWholeDiskName(const std::string& s) { return isDeviceName(s) && s.find('s', 4) == std::string::npos; }

// The program named in a "dissented by PID <digits> (<program>)" line.
std::optional<std::string> dissenter(const std::string& line) {
  static const std::string kMark = "dissented by PID ";
  size_t at = line.find(kMark);
  if (at == std::string::npos) return std::nullopt;
  size_t i = at + kMark.size(), digits = i;
  while (i < line.size() && line[i] >= '0' && line[i] <= '9') i++;
  // At least one digit and then " (" must follow the mark; otherwise the line names no program.
  if (i == digits || line.compare(i, 2, " (") != 0) return std::nullopt;
  // Searching from the end keeps a program name that contains brackets whole: "(tool (old))" gives
  // "tool (old)". An empty pair of brackets gives nothing.
  size_t close = line.rfind(')');
  if (close == std::string::npos || close <= i + 2) return std::nullopt;
  return line.substr(i + 2, close - i - 2);
}

// A missing value, a value that is no array and an array with one foreign item all give an empty
// list. A caller that must tell a malformed array from an empty one compares the sizes, as
// newDataPartition does.
std::vector<PropertyList> dictionaries(const PropertyList* v) {
  std::vector<PropertyList> out;
  if (!v) return out;
  const auto* array = std::get_if<PropertyList::Array>(&v->value);
  if (!array) return out;
  for (const auto& item : *array) {
    if (!item.dictionary()) return {};
    out.push_back(item);
  }
  return out;
}

// The name of a store is taken from APFSPhysicalStore or, when that key is absent, from
// DeviceIdentifier. Entries whose value is not a string are left out.
std::vector<std::string> physicalStores(const PropertyList& info) {
  std::vector<std::string> out;
  for (const auto& entry : dictionaries(info.find("APFSPhysicalStores"))) {
    const PropertyList* v = entry.find("APFSPhysicalStore");
    if (!v) v = entry.find("DeviceIdentifier");
    if (v) {
      if (const auto* s = std::get_if<std::string>(&v->value)) out.push_back(*s);
    }
  }
  return out;
}

uint64_t nowNanos() { return clock::SystemClock().UptimeNanos(); }
double secondsLeft(uint64_t deadline) {
  uint64_t now = nowNanos();
  // The comparison comes before the subtraction because the values are unsigned: a deadline
  // already passed would wrap round to a huge remaining time.
  return now >= deadline ? 0 : double(deadline - now) / 1e9;
}

// A missing exit code is a failure too, which covers a tool that never started as well as one that
// did not run to its end.
bool runFailed(const ToolCheck& t) {
  return !t.exitCode || *t.exitCode != 0 || t.timedOut || t.stuck || t.cancelled;
}

// Leaves the exit code unset, so runFailed() treats the result as a failure without any further
// flag.
ToolCheck notStarted(const std::string& path, std::optional<std::string> error = std::nullopt) {
  ToolCheck t;
  t.path = path;
  t.error = std::move(error);
  return t;
}

// ok is true even for a failed tool: it says that the request got as far as a tool outcome.
// Whether the erase worked has to be read from the tool's exit code and the event's code.
HelperEvent toolResult(ToolCheck tool, std::vector<std::string> busy = {}) {
  HelperEvent e{.kind = HelperEvent::Kind::result, .ok = true};
  e.tool = std::move(tool);
  e.busyProcesses = std::move(busy);
  return e;
}

std::string describe(const ToolCheck& t) {
  auto num = [](const std::optional<int32_t>& v) { return v ? std::to_string(*v) : std::string("none"); };
  return "exit " + num(t.exitCode) + " signal " + num(t.signal) + " timedOut " + (t.timedOut ? "true" : "false") +
         " stuck " + (t.stuck ? "true" : "false");
}

// The event of a format flow: the tool outcome with its code by precedence.
HelperEvent eraseResult(ToolCheck tool, std::optional<MDCode> code) {
  HelperEvent e = toolResult(tool);
  if (!code) return e;
  std::optional<MDCode> chosen;
  // H107 goes first because it means the partition was not claimed, whatever the tool's state.
  // Next comes a code the tool result already carries, then one of the five state codes below, and
  // last the caller's own. A format that fails with E111 reports X101 if that is its state, but
  // stays E111 for a state outside the list.
  if (*code == MDCode::H107) chosen = MDCode::H107;
  if (!chosen && tool.code) chosen = helperkit::fromRawValue<MDCode>(*tool.code);
  if (!chosen) {
    auto state = toolFailureCode(tool, helperkit::HelperAction::eraseDisk);
    if (state && (*state == MDCode::H127 || *state == MDCode::X101 || *state == MDCode::X102 ||
                  *state == MDCode::X103 || *state == MDCode::X107))
      chosen = state;
  }
  e.code = std::string(helperkit::rawValue(chosen.value_or(*code)));
  return e;
}

// The command names of the processes holding files under `path`, at most 20.
std::vector<std::string> busyProcesses(const ToolRunner& runner, const ToolProbe& lsof, const std::string& path) {
  auto lines = std::make_shared<LineCollector>();
  // With -F c, lsof prints one field per line, led by a letter, and c marks the command name:
  // "p412" is skipped and "cmds" gives "mds". -w drops warnings and -- ends the options. The run's
  // outcome is ignored, so a run cut off after 10 seconds still yields the names collected so far.
  std::vector<std::string> args = lsof.arguments;
  args.insert(args.end(), {"-w", "-F", "c", "--", path});
  runner.runCollectingLines(lsof.path, args, std::nullopt, 10, lines);
  std::vector<std::string> out;
  for (const auto& l : lines->items()) {
    if (l.size() > 1 && l[0] == 'c' && std::find(out.begin(), out.end(), l.substr(1)) == out.end())
      out.push_back(l.substr(1));
  }
  if (out.size() > 20) out.resize(20);
  return out;
}

// Compares the full device path and takes the first match; without a mount table the volume counts
// as not mounted.
std::optional<std::string> mountPathOf(const HelperConfiguration& config, const std::string& device) {
  if (!config.mountTable) return std::nullopt;
  for (const auto& m : config.mountTable())
    if (m.device == config.devicePrefix + device) return m.path;
  return std::nullopt;
}

// The refusal of a device node that is missing or not a block device.
std::optional<HelperEvent> deviceNodeRefusal(const HelperConfiguration& config, const std::string& device) {
  struct stat st;
  std::string text = device + " is not a block device";
  // Cleared so that a failing stat which sets no errno can be told apart below, where it becomes
  // X104.
  errno = 0;
  if (stat((config.devicePrefix + device).c_str(), &st) != 0) {
    int err = errno;
    // These three mean that the device is gone. Any other error, such as a denied access, becomes
    // M104, and a node that exists but is no block device X104.
    if (err == ENOENT || err == ENXIO || err == ENODEV) return HelperEvent::failure(MDCode::M123, text);
    return HelperEvent::failure(err == 0 ? MDCode::X104 : MDCode::M104, text);
  }
  if (!S_ISBLK(st.st_mode)) return HelperEvent::failure(MDCode::X104, text);
  return std::nullopt;
}

// A set event is the answer to the request, and the erase must not go on. stuck has to be handed
// to releaseDevices together with the claimed names.
struct Preparation {
  std::optional<HelperEvent> event;
  bool stuck = false;
};

// Unmounts the volumes before an erase; mounts back what it took down when
// one stays mounted.  Refuses while a disk image on one of them is attached.
// Mounts back one volume the preparation took down: a volume of the
// module's FSKit engine as the console user on a new mount point named
// after its old one, any other through `diskutil mount`; then the Spotlight
// choice is applied.  Failures are not the request's: an FSKit set-up
// failure is logged, a failed mount run leaves no mount point behind.
void remountAfterPreparation(HelperServer& server, const ToolRunner& runner, const HelperLog& log,
                             const MountEntry& volume) {
  const HelperConfiguration& config = server.configuration();
  std::string device = volume.device;
  // The mounter and the Spotlight step take the bare name, such as "disk4s2", while diskutil below
  // gets the device as the mount table has it.
  if (device.rfind(config.devicePrefix, 0) == 0) device = device.substr(config.devicePrefix.size());
  const helperkit::FileSystemModule* module = helperkit::FileSystemModules::moduleForType(volume.fileSystem);
  ToolCheck run;
  // The type the volume was mounted with decides, not the engine active now, so a volume comes
  // back through the engine that served it before.
  if (module && module->engineMountedAs(volume.fileSystem) == helperkit::FileSystemEngine::fskit) {
    try {
      run = FSKitMounter(config, runner)
                .mount(device, std::filesystem::path(volume.path).filename().string(), volume.readOnly,
                       kRemountReruns, [](const std::string&) {}, config.erase.unmountBeforeEraseDeadline);
    } catch (const UpdateError& e) {
      log.write(std::string("FSKit remount failed: ") + e.what());
      return;
    }
  } else {
    std::vector<std::string> args = config.diskutil.arguments;
    args.insert(args.end(), {"mount", volume.device});
    run = runner.runQuietly(config.diskutil.path, args, std::nullopt, config.erase.unmountBeforeEraseDeadline);
  }
  if (!runFailed(run)) applySpotlightPreference(device, config, runner, server.spotlightPreferences(), log);
}

// Takes down the volumes in order and goes on after a failure, so that the busy programs of all
// volumes can be collected. If one stayed mounted, those already down are mounted back and the
// first failure is the answer. The disk image check comes before the first unmount, so that
// refusal leaves the mounts untouched.
Preparation prepareDiskForErase(HelperServer& server, const ToolRunner& runner, const HelperLog& log,
                                const std::vector<MountEntry>& volumes) {
  const HelperConfiguration& config = server.configuration();
  if (volumes.empty()) return {};
  auto images = config.erase.imageFiles ? config.erase.imageFiles() : loopBackingFiles();
  // An unknown list is a refusal, not an empty list: going on could pull the file from under an
  // attached image.
  if (!images) return {HelperEvent::failure(MDCode::E102, "cannot tell which disk images are attached")};
  std::vector<std::string> items;
  for (const auto& v : volumes) {
    std::string path = v.path;
    // For the root path this leaves an empty string, and the volume is skipped; otherwise each
    // absolute image path would match it.
    if (!path.empty() && path.back() == '/') path.pop_back();
    if (path.empty()) continue;
    for (const auto& image : *images) {
      // The added slash keeps "/Volumes/A" from matching an image in "/Volumes/AB".
      if (image == path || image.rfind(path + "/", 0) == 0)
        items.push_back(std::filesystem::path(image).filename().string() + " from " +
                        std::filesystem::path(path).filename().string());
    }
  }
  if (!items.empty()) {
    std::string text;
    for (const auto& i : items) text += (text.empty() ? "" : ", ") + i;
    bool one = items.size() == 1;
    // One image gives "a.img from Data is attached: eject it first"; with two the text changes to
    // "are attached: eject them first".
    text += std::string(one ? " is" : " are") + " attached: eject " + (one ? "it" : "them") + " first";
    return {HelperEvent::failure(MDCode::E102, text)};
  }
  // One deadline for all volumes together, so a slow first volume leaves less time for the rest.
  const uint64_t deadline = nowNanos() + uint64_t(config.erase.unmountBeforeEraseDeadline * 1e9);
  auto timeLeft = [&] { return nowNanos() < deadline; };
  auto poisoned = [&](const std::string& path) {
    if (config.erase.poisonedMount) return config.erase.poisonedMount(path);
    return isPoisonedFSKitMount(path, config.mountTable ? config.mountTable() : std::vector<MountEntry>{});
  };
  auto pause = [&](double seconds) { config.pause ? config.pause(seconds) : pauseSeconds(seconds); };
  std::vector<MountEntry> takenDown;
  std::optional<ToolCheck> firstFailure;
  std::set<std::string> busy;
  for (const auto& v : volumes) {
    ToolCheck current = notStarted(config.diskutil.path);
    // Preset as timed out. If earlier volumes used up the time, the loop below does not run at
    // all, and this result then counts as a failure instead of an unmount that worked.
    current.timedOut = true;
    auto lines = std::make_shared<LineCollector>();
    std::vector<std::string> args = config.diskutil.arguments;
    args.insert(args.end(), {"unmount", v.device});
    // Retried while only Spotlight (or nobody lsof can see) holds the
    // volume; forced once when the module serving it had a fault.
    for (int attempt = 1; timeLeft(); attempt++) {
      current = runner.runCollectingLines(config.diskutil.path, args, std::nullopt, secondsLeft(deadline), lines);
      // Only an ordinary nonzero exit goes on to the retry logic. Success ends the loop, and so
      // does a run that did not start, was signalled, timed out, hung or was cancelled, since
      // another try would not be a fair repeat.
      if (!current.started || !current.exitCode || *current.exitCode == 0 || current.signal || current.timedOut ||
          current.stuck || current.cancelled)
        break;
      if (poisoned(v.path)) {
        if (timeLeft()) {
          lines->append(kForcedUnmountNotice);
          // Drops the last two arguments and puts them back with "force" between, keeping the
          // configured ones in front: "unmount /dev/disk4s2" becomes "unmount force /dev/disk4s2".
          std::vector<std::string> forced(args.begin(), args.end() - 2);
          forced.insert(forced.end(), {"unmount", "force", args.back()});
          current = runner.runCollectingLines(config.diskutil.path, forced, std::nullopt, secondsLeft(deadline),
                                              lines);
          // Set whatever the forced run's outcome, so it marks the fault and not a failed unmount.
          current.error = "qntfs-poisoned";
        }
        break;
      }
      if (!timeLeft()) break;
      auto holders =
          openFileHolders(runner, config.erase.lsof, v.path, std::min(secondsLeft(deadline), kHolderCheckLimit));
      // all_of is true for an empty list, which is how a volume without visible holders gets its
      // retry. If the check itself gave no answer, or one holder is not Spotlight, trying again is
      // pointless.
      if (!holders || !std::all_of(holders->begin(), holders->end(), isSpotlightProcess)) break;
      current.error = "spotlight-busy";
      // With no more than the pause left, waiting would use up the deadline and no run could
      // follow.
      if (attempt == kUnmountRuns || secondsLeft(deadline) <= kSpotlightRetryPause) break;
      pause(kSpotlightRetryPause);
      if (!timeLeft()) break;
      std::string names;
      for (const auto& h : *holders) names += (names.empty() ? "" : ", ") + h;
      // attempt counts the run that just failed, so the first notice announces "(2/5)".
      std::string notice = "Spotlight (" + names + ") is reading the volume; trying again (" +
                           std::to_string(attempt + 1) + "/" + std::to_string(kUnmountRuns) + ")";
      log.write(notice);
      lines->append(notice);
    }
    // Leaves at once without mounting anything back, and reports the hang so that the caller
    // passes it on when it releases the devices.
    if (current.stuck) return {toolResult(current), true};
    if (runFailed(current)) {
      if (!firstFailure) firstFailure = current;
      for (const auto& l : lines->items()) {
        // Names come from two sources: the program in diskutil's own refusal, cut to its file
        // name, and lsof below. The set removes duplicates and sorts them.
        if (auto program = dissenter(l)) {
          std::string name = std::filesystem::path(*program).filename().string();
          if (!name.empty()) busy.insert(name);
        }
      }
      if (config.mountTable) {
        for (const auto& e : config.mountTable()) {
          // lsof is asked only while the path is still in the mount table, because without the
          // volume the path would lead to the folder beneath it.
          if (e.path != v.path) continue;
          for (const auto& b : busyProcesses(runner, config.erase.lsof, v.path)) busy.insert(b);
          break;
        }
      }
    } else {
      takenDown.push_back(v);
    }
  }
  // With no failure the volumes stay down on purpose, as the erase follows directly.
  if (!firstFailure) return {};
  for (const auto& v : takenDown) remountAfterPreparation(server, runner, log, v);
  std::vector<std::string> names(busy.begin(), busy.end());
  if (names.size() > 20) names.resize(20);
  return {toolResult(*firstFailure, names)};
}

// After diskutil erased with the ExFAT personality: finds the data partition
// (whole disk), unmounts its new volume and writes NTFS over it.
HelperEvent formatFlow(const HelperConfiguration& config, const ToolRunner& runner, const ToolCheck& eraseRun,
                       const std::string& device, bool wholeDisk, const std::string& name,
                       const std::function<bool(const std::string&)>& claim,
                       const std::shared_ptr<OutputWriter>& writer) {
  // Covers the ExFAT step that the caller has already run. If it failed, there is no fresh volume
  // to format, and the flow ends with E120 unless the tool's state gives a more precise code.
  if (runFailed(eraseRun)) return eraseResult(eraseRun, MDCode::E120);
  auto forward = [writer](const std::string& l) { writer->write(l); };
  std::string partition = device;
  if (wholeDisk) {
    auto lines = std::make_shared<LineCollector>();
    std::vector<std::string> args = config.diskutil.arguments;
    args.insert(args.end(), {"list", "-plist", device});
    ToolCheck listed =
        runner.runCollectingLines(config.diskutil.path, args, std::nullopt, config.erase.eraseDeadline, lines);
    if (runFailed(listed)) return eraseResult(listed, MDCode::E119);
    std::string text;
    // The collector holds single lines, and the parser needs them joined into one document again.
    for (const auto& l : lines->items()) text += (text.empty() ? "" : "\n") + l;
    auto found = newDataPartition(text, device);
    if (const MDCode* code = std::get_if<MDCode>(&found)) {
      HelperEvent e = toolResult(notStarted(config.diskutil.path,
                                            "cannot identify the data partition created on " + device));
      // toolResult() always sets a list, here an empty one. Removing it says that nobody was
      // asked, as opposed to nobody being found.
      e.busyProcesses.reset();
      e.code = std::string(helperkit::rawValue(*code));
      return e;
    }
    partition = std::get<std::string>(found);
    // diskutil has just created this partition, so the first claim could not include its name. The
    // partition request passes no claim function, which works because it calls with wholeDisk
    // false and skips this block.
    if (!claim(partition))
      return eraseResult(notStarted(config.erase.ntfsFormatTool.path, partition + " is busy with another action"),
                         MDCode::H107);
  }
  // The new volume is unmounted before the formatter writes over it.
  std::optional<std::string> mountPath = mountPathOf(config, partition);
  std::vector<std::string> args = config.diskutil.arguments;
  args.insert(args.end(), {"unmount", partition});
  ToolCheck unmounted = runner.run(config.diskutil.path, args, std::nullopt,
                                   config.erase.unmountBeforeEraseDeadline, forward);
  if (runFailed(unmounted)) {
    std::vector<std::string> busy;
    if (mountPath && !unmounted.stuck) busy = busyProcesses(runner, config.erase.lsof, *mountPath);
    // Gets the code of an unmount failure, not of an erase, because this is the step that went
    // wrong.
    return withToolFailureCode(toolResult(unmounted, busy), helperkit::HelperAction::unmount);
  }
  std::string tool = config.erase.ntfsFormatTool.path;
  std::vector<std::string> formatArgs = config.erase.ntfsFormatTool.arguments;
  formatArgs.insert(formatArgs.end(), {"-t", "qntfs", "-v", name, "/dev/" + partition});
  // Only the module's own formatter is run in the console user's session. For uid 501 the command
  // becomes "launchctl asuser 501 /usr/bin/env SUDO_UID=501" followed by the tool and its
  // arguments. When nobody is logged in at the console, the tool runs directly.
  if (tool == config.erase.moduleFormatPath) {
    auto uid = config.erase.consoleUser ? config.erase.consoleUser() : consoleUserOfDevConsole();
    if (uid) {
      std::vector<std::string> asUser{"asuser", std::to_string(*uid), "/usr/bin/env",
                                      "SUDO_UID=" + std::to_string(*uid), tool};
      asUser.insert(asUser.end(), formatArgs.begin(), formatArgs.end());
      // Must come after the list above was built, which has already taken the formatter's path
      // from this variable.
      tool = config.erase.launchctl;
      formatArgs = std::move(asUser);
    }
  }
  ToolCheck formatted = runner.run(tool, formatArgs, std::nullopt, config.erase.eraseDeadline, forward);
  if (runFailed(formatted)) return eraseResult(formatted, MDCode::E111);
  if (config.erase.mountAfterErase) config.erase.mountAfterErase(partition);
  return eraseResult(formatted, std::nullopt);
}

// Has to pass before a caller reads volumeName, as both requests dereference it straight
// afterwards. What makes a name valid depends on the format.
std::optional<HelperEvent> nameRefusal(const HelperRequest& request, EraseFormat format) {
  if (!request.volumeName || !helperkit::EraseName::isValid(*request.volumeName, format))
    return HelperEvent::failure(MDCode::E115,
                                "not a valid volume name for " + std::string(helperkit::title(format)));
  return std::nullopt;
}

}  // namespace

// A console owned by uid 0 counts as nobody logged in, so callers never get root as the user.
std::optional<uid_t> consoleUserOfDevConsole() {
  struct stat st;
  if (stat("/dev/console", &st) != 0 || st.st_uid == 0) return std::nullopt;
  return st.st_uid;
}

// Each loop device names its image in loop/backing_file; block devices without that file or with
// an empty line are passed over. No value comes back only when the folder cannot be opened, and
// prepareDiskForErase then refuses.
std::optional<std::vector<std::string>> loopBackingFiles() {
  std::vector<std::string> out;
  std::error_code ec;
  std::filesystem::directory_iterator it("/sys/block", ec);
  if (ec) return std::nullopt;
  for (const auto& entry : it) {
    std::ifstream in(entry.path() / "loop" / "backing_file");
    std::string line;
    if (in && std::getline(in, line) && !line.empty()) out.push_back(line);
  }
  return out;
}

// Fails in two ways that callers have to keep apart: a run that went wrong throws M104, while
// output that is no plist dictionary gives no value, which the requests report as E108.
std::optional<PropertyList> diskutilPlist(const ToolRunner& runner, const ToolProbe& diskutil,
                                          const std::vector<std::string>& arguments, double deadline) {
  auto lines = std::make_shared<LineCollector>();
  std::vector<std::string> args = diskutil.arguments;
  args.insert(args.end(), arguments.begin(), arguments.end());
  ToolCheck run = runner.runCollectingLines(diskutil.path, args, std::nullopt, deadline, lines);
  if (!run.exitCode || *run.exitCode != 0 || run.timedOut || run.stuck || run.cancelled)
    throw UpdateError(MDCode::M104, run.error.value_or("Cannot inspect the selected device."));
  std::string text;
  for (const auto& l : lines->items()) text += (text.empty() ? "" : "\n") + l;
  auto parsed = PropertyList::parse(text);
  if (!parsed || !parsed->dictionary()) return std::nullopt;
  return parsed;
}

std::optional<EraseFacts> readEraseFacts(const ToolRunner& runner, const HelperConfiguration& config,
                                         const std::string& device) {
  auto info = diskutilPlist(runner, config.diskutil, {"info", "-plist", device}, config.erase.factsDeadline);
  if (!info) return std::nullopt;
  std::string content = info->text("Content").value_or("");
  EraseFacts f;
  // A text that does not parse as a UUID counts as no UUID, so the comparison with the chosen
  // volume treats both alike.
  if (auto u = info->text("VolumeUUID"); u && helperkit::UUID::parse(*u)) f.uuid = *u;
  // A missing answer counts as a whole disk, which makes the partition request refuse.
  // readDiskEraseFacts takes the opposite default for the same reason.
  f.wholeDisk = info->boolean("WholeDisk").value_or(true);
  // One sign is enough: the file system type, a container reference, a list of stores or a
  // partition content from the APFS and service family.
  f.apfs = info->text("FilesystemType") == "apfs" || info->find("APFSContainerReference") ||
           info->find("APFSPhysicalStores") || apfsFamily().count(content);
  f.external = isExternalOrImage(*info);
  f.mountPoint = info->text("MountPoint");
  f.protectedPartition = protectedContents().count(content) > 0;
  return f;
}

std::optional<DiskEraseFacts> readDiskEraseFacts(const ToolRunner& runner, const HelperConfiguration& config,
                                                 const std::string& device, const std::vector<MountEntry>& mounts) {
  double limit = config.erase.factsDeadline;
  auto info = diskutilPlist(runner, config.diskutil, {"info", "-plist", device}, limit);
  if (!info) return std::nullopt;
  auto listing = diskutilPlist(runner, config.diskutil, {"list", "-plist"}, limit);
  if (!listing) return std::nullopt;
  // The whole disks that hold the running system.
  std::set<std::string> system;
  for (const auto& m : mounts) {
    if (!isSystemMountPath(m.path)) continue;
    std::string source = m.device;
    // A system volume mounted from a snapshot has a source such as "name@/dev/disk3s1s1"; the part
    // after the last @ is the device.
    if (size_t at = source.rfind('@'); at != std::string::npos) source = source.substr(at + 1);
    if (source.rfind("/dev/disk", 0) != 0) continue;
    std::string name = source.substr(5);
    auto sys = diskutilPlist(runner, config.diskutil, {"info", "-plist", name}, limit);
    // One unreadable system disk voids the whole answer, because an incomplete set could let the
    // running system's disk pass as erasable.
    if (!sys) return std::nullopt;
    system.insert(sys->text("ParentWholeDisk").value_or(wholeDiskName(name).value_or(name)));
    // A container is a disk of its own, so the disk beneath has to be added too: a system on disk3
    // with its store on disk0s2 marks both disk3 and disk0.
    for (const auto& store : physicalStores(*sys))
      if (auto w = wholeDiskName(store)) system.insert(*w);
  }
  std::vector<std::string> stores = physicalStores(*info);
  DiskEraseFacts f;
  f.synthesized = !stores.empty() || info->find("APFSContainerReference") ||
                  info->text("Content") == kSynthesizedContent;
  f.external = isExternalOrImage(*info);
  std::vector<PropertyList> entries = dictionaries(listing->find("AllDisksAndPartitions"));
  for (const auto& e : entries) {
    if (e.text("DeviceIdentifier") != device) continue;
    for (const auto& p : dictionaries(e.find("Partitions")))
      if (auto id = p.text("DeviceIdentifier")) f.partitions.push_back(*id);
    break;
  }
  for (const auto& e : entries) {
    auto id = e.text("DeviceIdentifier");
    if (!id) continue;
    // Finds the containers whose stores lie on this disk, for example disk5 with a store on
    // disk4s2 when disk4 is to be erased. The break keeps a container with two stores here from
    // being listed twice.
    for (const auto& store : physicalStores(e)) {
      if (wholeDiskName(store) == device) {
        f.containerDisks.push_back(*id);
        break;
      }
    }
  }
  f.wholeDisk = info->boolean("WholeDisk").value_or(false);
  // The set lists a disk once even when it carries several stores, and gives the refusal text a
  // fixed order.
  std::set<std::string> physical;
  for (const auto& s : stores)
    if (auto w = wholeDiskName(s)) physical.insert(*w);
  f.physicalDisks.assign(physical.begin(), physical.end());
  // The system may sit in a container on this disk and not on the disk itself, so the containers
  // are checked as well.
  f.holdsSystem = system.count(device) > 0 ||
                  std::any_of(f.containerDisks.begin(), f.containerDisks.end(),
                              [&](const std::string& c) { return system.count(c) > 0; });
  // A size that is missing, no integer or negative stays unset, and eraseDiskRequest then refuses
  // because it cannot compare it.
  if (const PropertyList* size = info->find("Size")) {
    if (const int64_t* n = std::get_if<int64_t>(&size->value); n && *n >= 0) f.size = uint64_t(*n);
  }
  f.mediaName = info->text("MediaName").value_or("");
  return f;
}

// Picks the partition that gets NTFS written over it, so any doubt ends in a code: E119 for a
// listing that cannot be read, E117 for no data partition, E118 for several or for one with an
// unfitting name. With an EFI partition disk4s1 and "Microsoft Basic Data" on disk4s2, the answer
// for disk4 is "disk4s2".
std::variant<std::string, MDCode> newDataPartition(std::string_view listing, const std::string& disk) {
  auto parsed = PropertyList::parse(listing);
  if (!parsed || !parsed->dictionary()) return MDCode::E119;
  const PropertyList* all = parsed->find("AllDisksAndPartitions");
  if (!all || !std::holds_alternative<PropertyList::Array>(all->value)) return MDCode::E119;
  std::vector<PropertyList> entries = dictionaries(all);
  // dictionaries() returns nothing when one item is malformed, so a difference in size reveals a
  // damaged array that would otherwise look empty.
  if (entries.size() != std::get<PropertyList::Array>(all->value).size()) return MDCode::E119;
  const PropertyList* entry = nullptr;
  for (const auto& e : entries)
    if (e.text("DeviceIdentifier") == disk) {
      entry = &e;
      break;
    }
  if (!entry) return MDCode::E119;
  const PropertyList* parts = entry->find("Partitions");
  if (!parts || !std::holds_alternative<PropertyList::Array>(parts->value)) return MDCode::E119;
  std::vector<PropertyList> partitions = dictionaries(parts);
  if (partitions.size() != std::get<PropertyList::Array>(parts->value).size()) return MDCode::E119;
  std::vector<const PropertyList*> candidates;
  for (const auto& p : partitions) {
    // The first name is used for data partitions on GPT disks, the second on MBR disks.
    std::string content = p.text("Content").value_or("");
    if (content == "Microsoft Basic Data" || content == "Windows_NTFS") candidates.push_back(&p);
  }
  if (candidates.empty()) return MDCode::E117;
  if (candidates.size() > 1) return MDCode::E118;
  auto id = candidates[0]->text("DeviceIdentifier");
  // The name goes into a device path for the formatter, so it must have the form of a partition
  // name and belong to the erased disk.
  if (!id || !isPartitionName(*id) || wholeDiskName(*id) != disk) return MDCode::E118;
  return *id;
}

// The cheap checks of the request come first, then the device node, then the authorization, so the
// user is not asked about a request that would fail anyway. The device is claimed before its facts
// are read, so no other action of this helper can take it between the check and the erase.
HelperEvent eraseVolumeRequest(HelperServer& server, const ToolRunner& runner, const HelperLog& log,
                               const HelperRequest& request, LineSocket& connection, uid_t peer) {
  const HelperConfiguration& config = server.configuration();
  if (!request.device || !isPartitionName(*request.device))
    return HelperEvent::failure(MDCode::E112, "not a partition name");
  const std::string dev = *request.device;
  EraseFormat format = request.eraseFormat.value_or(EraseFormat::ntfs);
  if (auto refusal = nameRefusal(request, format)) return *refusal;
  const std::string name = *request.volumeName;
  if (request.volumeUUID && !helperkit::UUID::parse(*request.volumeUUID))
    return HelperEvent::failure(MDCode::M123, "not a volume UUID");
  if (auto refusal = deviceNodeRefusal(config, dev)) return *refusal;
  if (!config.authorize || !config.authorize(request.authorization, peer, true))
    return HelperEvent::failure(MDCode::H101, "not authorized");
  {
    std::lock_guard<std::mutex> g(server.lock());
    if (auto code = server.claimDevicesLocked({dev}))
      return HelperEvent::failure(*code, dev + " is busy with another action, or the helper is updating");
  }
  auto writer = std::make_shared<OutputWriter>(connection, config.clientDeadline);
  // From the claim on, refusals have to go through here; a plain failure would return with the
  // device still claimed.
  auto refuse = [&](MDCode code, const std::string& text) {
    server.releaseDevices({dev}, writer.get(), false);
    return HelperEvent::failure(code, text);
  };
  std::optional<EraseFacts> facts;
  try {
    facts = readEraseFacts(runner, config, dev);
  } catch (const std::exception& e) {
    return refuse(failureCode(e), "cannot read what " + dev + " is");
  }
  if (!facts) return refuse(MDCode::E108, "cannot read what " + dev + " is");
  bool atRoot = facts->mountPoint && isSystemMountPath(*facts->mountPoint);
  if (facts->wholeDisk) return refuse(MDCode::E112, dev + " is a whole disk");
  // E101 is kept for an ordinary APFS volume on an external disk. Service partitions, internal
  // disks and the system volume get E122, though the text is the same.
  if (facts->apfs)
    return refuse(!facts->protectedPartition && facts->external && !atRoot ? MDCode::E101 : MDCode::E122,
                  dev + " is APFS or a service partition: use Disk Utility");
  if (!facts->external) return refuse(MDCode::E122, dev + " is not on an external or removable disk");
  if (atRoot) return refuse(MDCode::E122, dev + " is the system volume");
  // Both UUIDs are brought to upper case, because the same UUID may be written with either case of
  // letters.
  std::optional<std::string> chosen = request.volumeUUID ? std::optional(helperkit::asciiUppercased(*request.volumeUUID)) : std::nullopt;
  std::optional<std::string> current = facts->uuid ? std::optional(helperkit::asciiUppercased(*facts->uuid)) : std::nullopt;
  // Two absent UUIDs are equal and pass, so a volume without one can be erased. If just one side
  // has a UUID, another volume may have taken the device name, and the request is refused.
  if (chosen != current) return refuse(MDCode::E105, dev + " is no longer the volume you chose");

  std::vector<MountEntry> volumes;
  if (config.mountTable) {
    for (const auto& m : config.mountTable())
      if (m.device == config.devicePrefix + dev) {
        volumes.push_back(m);
        break;
      }
  }
  Preparation prepared = prepareDiskForErase(server, runner, log, volumes);
  if (prepared.event) {
    server.releaseDevices({dev}, writer.get(), prepared.stuck);
    return *prepared.event;
  }
  const bool ntfs = format == EraseFormat::ntfs;
  const bool kext = ntfs && ntfsEraseEngine(config) == helperkit::FileSystemEngine::kext;
  if (ntfs) log.write("eraseVolume " + dev + ": NTFS erase path " + (kext ? "kext" : "fskit"));
  // ExFAT is only a step on the way for the FSKit path: it gives the partition a fitting type, and
  // formatFlow then replaces the file system.
  std::string personality = ntfs && !kext ? "ExFAT" : std::string(helperkit::personality(format));
  std::vector<std::string> args = config.diskutil.arguments;
  args.insert(args.end(), {"eraseVolume", personality, name, dev});
  auto forward = [writer](const std::string& l) { writer->write(l); };
  ToolCheck outcome = runner.run(config.diskutil.path, args, std::nullopt, config.erase.eraseDeadline, forward);
  std::optional<std::vector<std::string>> busy;
  std::optional<std::string> code;
  if (ntfs && !kext) {
    HelperEvent flow = formatFlow(config, runner, outcome, dev, false, name, nullptr, writer);
    // From here outcome is the last tool that ran, so the log line, the failure test and the stuck
    // flag describe the step where the flow ended.
    if (flow.tool) outcome = *flow.tool;
    busy = flow.busyProcesses;
    code = flow.code;
  }
  bool failed = !outcome.exitCode || *outcome.exitCode != 0;
  if (kext && !failed) applySpotlightAfterKextErase(server, runner, log, dev);
  log.write("erase " + dev + " as " + std::string(helperkit::rawValue(format)) + ": " + describe(outcome));
  // lsof is asked only if the old volume is mounted at its old path again; these names then
  // replace any that the format flow reported.
  if (failed && !volumes.empty() && mountPathOf(config, dev) == volumes[0].path)
    busy = busyProcesses(runner, config.erase.lsof, volumes[0].path);
  HelperEvent result = toolResult(outcome, busy.value_or(std::vector<std::string>{}));
  result.code = code;
  server.releaseDevices({dev}, writer.get(), outcome.stuck);
  return result;
}

HelperEvent eraseDiskRequest(HelperServer& server, const ToolRunner& runner, const HelperLog& log,
                             const HelperRequest& request, LineSocket& connection, uid_t peer) {
  const HelperConfiguration& config = server.configuration();
  if (!request.device || !isWholeDiskName(*request.device))
    return HelperEvent::failure(MDCode::E112, "not a whole disk name");
  const std::string dev = *request.device;
  EraseFormat format = request.eraseFormat.value_or(EraseFormat::ntfs);
  if (auto refusal = nameRefusal(request, format)) return *refusal;
  const std::string name = *request.volumeName;
  if (auto refusal = deviceNodeRefusal(config, dev)) return *refusal;
  if (!config.authorize || !config.authorize(request.authorization, peer, true))
    return HelperEvent::failure(MDCode::H101, "not authorized");
  const std::string what = "cannot read what " + dev + " is";
  // Read before the claim because the partitions and containers found here are what has to be
  // claimed.
  std::optional<DiskEraseFacts> facts;
  try {
    facts = readDiskEraseFacts(runner, config, dev, config.mountTable ? config.mountTable() : std::vector<MountEntry>{});
  } catch (const std::exception& e) {
    return HelperEvent::failure(failureCode(e), what);
  }
  if (!facts) return HelperEvent::failure(MDCode::E108, what);
  if (!facts->wholeDisk) return HelperEvent::failure(MDCode::E112, dev + " is not a whole disk");
  if (facts->synthesized) {
    std::string text = dev + " is an APFS container, not a physical disk";
    // Names the disks beneath when they are known, as in "disk5 is an APFS container, not a
    // physical disk: erase disk4 instead".
    if (!facts->physicalDisks.empty()) {
      std::string joined;
      for (const auto& p : facts->physicalDisks) joined += (joined.empty() ? "" : ", ") + p;
      text += ": erase " + joined + " instead";
    }
    return HelperEvent::failure(MDCode::E112, text);
  }
  if (!facts->external) return HelperEvent::failure(MDCode::E122, dev + " is not an external or removable disk");
  if (facts->holdsSystem) return HelperEvent::failure(MDCode::E122, dev + " holds the system or the boot volume");
  const std::string changed = dev + " is no longer the disk you chose";
  // A whole disk has no volume UUID to compare, so size and media name together identify it. A
  // size missing on either side is a refusal, not a match.
  if (!request.diskSize || !facts->size || *request.diskSize != *facts->size)
    return HelperEvent::failure(MDCode::E105, changed);
  // Blanks at the ends do not count, and a request without a media name equals a disk without one.
  if (helperkit::trimmingWhitespaceAndNewlines(facts->mediaName) != helperkit::trimmingWhitespaceAndNewlines(request.mediaName.value_or("")))
    return HelperEvent::failure(MDCode::E105, changed);

  // claimed takes every name the erase touches, disks only the whole ones. For disk4 with disk4s1,
  // disk4s2 and container disk5, the first holds all four and the second disk4 and disk5.
  std::set<std::string> claimed;
  std::vector<std::string> disks{dev};
  claimed.insert(dev);
  for (const auto& p : facts->partitions)
    if (isDeviceName(p)) claimed.insert(p);
  for (const auto& c : facts->containerDisks) {
    if (!isDeviceName(c)) continue;
    claimed.insert(c);
    disks.push_back(c);
  }
  {
    std::lock_guard<std::mutex> g(server.lock());
    if (auto code = server.claimWholeDisksLocked(claimed, disks))
      return HelperEvent::failure(
          *code, dev + " or one of its volumes is busy with another action, or the helper is updating");
  }
  auto writer = std::make_shared<OutputWriter>(connection, config.clientDeadline);
  // Compares the whole disk of the mount, so volumes inside a container, such as disk5s1, count as
  // being on the erased disk.
  auto onDisk = [&](const MountEntry& m) {
    if (m.device.rfind(config.devicePrefix, 0) != 0) return false;
    auto whole = wholeDiskName(m.device.substr(config.devicePrefix.size()));
    return whole && std::find(disks.begin(), disks.end(), *whole) != disks.end();
  };
  std::vector<MountEntry> volumes;
  if (config.mountTable)
    for (const auto& m : config.mountTable())
      if (onDisk(m)) volumes.push_back(m);
  Preparation prepared = prepareDiskForErase(server, runner, log, volumes);
  if (prepared.event) {
    server.releaseDevices(claimed, writer.get(), prepared.stuck);
    return *prepared.event;
  }
  const bool ntfs = format == EraseFormat::ntfs;
  const bool kext = ntfs && ntfsEraseEngine(config) == helperkit::FileSystemEngine::kext;
  if (ntfs) log.write("eraseDisk " + dev + ": NTFS erase path " + (kext ? "kext" : "fskit"));
  std::string personality = ntfs && !kext ? "ExFAT" : std::string(helperkit::personality(format));
  auto scheme = request.partitionScheme.value_or(helperkit::PartitionScheme::gpt);
  std::vector<std::string> args = config.diskutil.arguments;
  args.insert(args.end(), {"eraseDisk", personality, name, std::string(helperkit::diskutilName(scheme)), dev});
  auto forward = [writer](const std::string& l) { writer->write(l); };
  ToolCheck outcome = runner.run(config.diskutil.path, args, std::nullopt, config.erase.eraseDeadline, forward);
  std::set<std::string> busy;
  std::optional<std::string> code;
  if (ntfs && !kext) {
    // Hands over the full set of names this request already holds, so the server can tell the
    // request's own claims from those of others.
    auto claim = [&server, &claimed](const std::string& partition) {
      return server.claimAdditionalDevice(partition, claimed);
    };
    HelperEvent flow = formatFlow(config, runner, outcome, dev, true, name, claim, writer);
    if (flow.tool) outcome = *flow.tool;
    if (flow.busyProcesses) busy.insert(flow.busyProcesses->begin(), flow.busyProcesses->end());
    code = flow.code;
  }
  bool failed = !outcome.exitCode || *outcome.exitCode != 0;
  if (kext && !failed) applySpotlightAfterKextErase(server, runner, log, dev);
  log.write("eraseDisk " + dev + " as " + std::string(helperkit::rawValue(format)) + " " +
            std::string(helperkit::rawValue(scheme)) + ": " + describe(outcome));
  if (failed && config.mountTable) {
    // The table is read afresh after the failure: only volumes mounted again at their old path,
    // and still on this disk, can have holders worth naming.
    auto now = config.mountTable();
    for (const auto& v : volumes) {
      bool again = std::any_of(now.begin(), now.end(),
                               [&](const MountEntry& m) { return m.path == v.path && onDisk(m); });
      if (again)
        for (const auto& b : busyProcesses(runner, config.erase.lsof, v.path)) busy.insert(b);
    }
  }
  std::vector<std::string> names(busy.begin(), busy.end());
  // The set is sorted, so the limit of 20 keeps the first names in alphabetical order, not the
  // most important ones.
  if (names.size() > 20) names.resize(20);
  HelperEvent result = toolResult(outcome, names);
  result.code = code;
  server.releaseDevices(claimed, writer.get(), outcome.stuck);
  return result;
}

}  // namespace qm::helper
