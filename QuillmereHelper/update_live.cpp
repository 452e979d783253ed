// The daemon's operations for the update requests and the finish at start:
// the product's volumes and how one is unmounted for an update and mounted
// back as the console user, the app and module processes (found by their
// programs, update_processes.h), the bundle's build and seal.  Tools run through the ToolRunner; nothing blocks on a
// tool without a deadline.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <regex>
#include <set>

#include "QuillmereHelper/failure_codes.h"
#include "QuillmereHelper/fskit_mount.h"
#include "QuillmereHelper/helper_server.h"
#include "QuillmereHelper/update_bundle_check.h"
#include "QuillmereHelper/update_handlers.h"
#include "QuillmereHelper/update_processes.h"
#include "QuillmereHelper/update_requests.h"
#include "QuillmereHelperKit/code_signature.h"
#include "QuillmereHelperKit/file_system_modules.h"
#include "QuillmereHelperKit/property_list.h"
#include "QuillmereHelperKit/safe_file.h"
#include "QuillmereHelperKit/update_journal.h"

namespace qm::helper {

using helperkit::FileSystemEngine;
using helperkit::FileSystemModule;
using helperkit::FileSystemModules;
using helperkit::UpdateVolumeRecord;

namespace {

constexpr const char* kSpotlightProcesses[] = {"mds", "mds_stores", "mdworker", "mdworker_shared", "mdsync"};
constexpr const char* kAppProcess = "QuillmereApp";
constexpr size_t kMaxFailureText = 160;

// Compares whole names, so a process whose name merely begins with mds is not taken for Spotlight.
bool isSpotlight(const std::string& name) {
  return std::any_of(std::begin(kSpotlightProcesses), std::end(kSpotlightProcesses),
                     [&](const char* s) { return name == s; });
}

// Wall clock time, which can jump when the system clock is set. The time budget in unmount() is
// therefore kept with uptimeAfter() and secondsUntil().
double wallSeconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Gives disk4s1 for /dev/disk4s1 and leaves a bare disk4s1 as it is, so device paths from
// different folders can be compared by name.
std::string fileNameOf(const std::string& path) { return std::filesystem::path(path).filename().string(); }

// The failure texts of the last mount back per volume name.
class MountFailures {
 public:
  // Replaces the text kept from an earlier attempt and cuts the new one to 160 bytes, so a long
  // tool message cannot fill the result.
  void set(const std::string& name, const std::string& text) {
    std::lock_guard<std::mutex> g(mu_);
    texts_[name] = text.substr(0, kMaxFailureText);
  }
  void clear(const std::string& name) {
    std::lock_guard<std::mutex> g(mu_);
    texts_.erase(name);
  }
  // Returns a copy made under the lock, so the caller can use the text while another thread sets
  // or clears it.
  std::optional<std::string> get(const std::string& name) const {
    std::lock_guard<std::mutex> g(mu_);
    auto it = texts_.find(name);
    if (it == texts_.end()) return std::nullopt;
    return it->second;
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::string> texts_;  // guarded by mu_
};

// The live operations over one server's configuration.
class LiveUpdate {
 public:
  // Keeps references only. The server with its configuration, the runner and the log must outlive
  // this object, which the handlers' closures keep alive.
  LiveUpdate(HelperServer& server, const ToolRunner& runner, const HelperLog& log)
      : server_(server), c_(server.configuration()), runner_(runner), log_(log) {}

  // The new app, in the background, as the console user; it is left
  // running on its own.
  void startApp(const std::string& app) const {
    // With nobody at the console there is no session to start the app in, so nothing is run.
    std::optional<uid_t> uid = consoleUserID(c_.consolePath);
    if (!uid) return;
    // With -f, setsid forks and returns at once while the app goes on in a session of its own. The
    // 10 second deadline below thus covers the launch and not the life of the app.
    ToolProbe p = asConsoleUser(uid, c_.launchctl, "/usr/bin/setsid",
                                {"-f", app + "/Contents/MacOS/" + kAppProcess, "--background"});
    runner_.runQuietly(p.path, p.arguments, std::nullopt, 10);
  }

  // ---- volumes ----

  // diskutil names a device by its BSD name, wherever the helper finds the
  // device nodes (the disk lab keeps them in a folder of its own).
  static std::string diskutilDevice(const std::string& device) {
    // A node disk4s1 in the lab's folder becomes /dev/disk4s1. A path whose last part is not a
    // device name is passed on unchanged.
    const std::string name = fileNameOf(device);
    return isDeviceName(name) ? "/dev/" + name : device;
  }

  // A device folder that cannot be opened gives an empty list, as the error code overload is used
  // to open it.
  std::vector<std::string> sliceNames() const {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(c_.devicePrefix, ec)) {
      const std::string n = e.path().filename().string();
      if (isDeviceName(n)) names.push_back(n);
    }
    return names;
  }

  std::optional<std::string> uuidOf(const std::string& name) const {
    return c_.volumeUUID ? c_.volumeUUID(diskutilDevice(name)) : std::nullopt;
  }

  // The record's device as the volume is found now (a device name), or none:
  // by its volume UUID through the configuration's one device-by-UUID
  // look-up (a single diskutil run), else by its NTFS serial among the slices.
  std::optional<std::string> currentDevice(const UpdateVolumeRecord& record) const {
    auto byUUID = [&](const std::string& uuid) -> std::optional<std::string> {
      return c_.updateDeviceForUUID ? c_.updateDeviceForUUID(uuid) : std::nullopt;
    };
    // The record may hold a path in another device folder, so it is brought to the /dev form
    // before the look-up.
    UpdateVolumeRecord named = record;
    named.device = "/dev/" + fileNameOf(record.device);
    std::vector<std::string> slices;
    // The slices serve the serial look-up alone, so the folder is not listed for a record without
    // a serial.
    if (record.serial) slices = sliceNames();
    auto found = resolveCurrentDevice(named, byUUID, slices, [&](const std::string& n) { return uuidOf(n); });
    if (!found) return std::nullopt;
    return fileNameOf(found->device);
  }

  bool volumePresent(const UpdateVolumeRecord& record) const {
    // A record with neither UUID nor serial has nothing to be searched by. It cannot be shown to
    // be missing, so it counts as present.
    if (!record.volumeUUID && !record.serial) return true;
    return currentDevice(record).has_value();
  }

  // Compares file names rather than paths, so an entry for /dev/disk4s1 is found for the name
  // disk4s1. The mount table is read anew on each call.
  std::optional<MountEntry> mountOf(const std::string& name) const {
    for (const MountEntry& e : c_.mountTable()) {
      if (fileNameOf(e.device) == name) return e;
    }
    return std::nullopt;
  }

  // A plain ntfs mount does not count as ours even where owns() accepts the type. mount() depends
  // on this: it takes an ntfs mount down first, but treats a mount of our own type as work already
  // done.
  static bool ownType(const std::string& type) { return FileSystemModules::owns(type) && type != "ntfs"; }

  // The device is looked up afresh because a volume can come back under another number. A volume
  // that is not found counts as not mounted.
  bool mountedByUs(const UpdateVolumeRecord& record) const {
    std::optional<std::string> name = currentDevice(record);
    if (!name) return false;
    std::optional<MountEntry> m = mountOf(*name);
    return m && ownType(m->fileSystem);
  }

  // The module's volumes on the disks the helper names.  A module mount of
  // anything else (an image file or a device outside the device folder,
  // mounted by hand) is not the update's: it could not be found again and
  // mounted back afterwards, so it is neither taken down nor waited for.
  std::vector<UpdateVolumeRecord> ourVolumes() const {
    std::vector<UpdateVolumeRecord> out;
    for (const MountEntry& e : c_.mountTable()) {
      const FileSystemModule* module = FileSystemModules::moduleForType(e.fileSystem);
      if (!module || module->engineMountedAs(e.fileSystem) != FileSystemEngine::fskit) continue;
      const std::string name = fileNameOf(e.device);
      if (!isDeviceName(name)) continue;
      UpdateVolumeRecord r{e.device, e.path, e.readOnly, std::nullopt, std::nullopt};
      r.volumeUUID = c_.volumeUUID ? c_.volumeUUID(diskutilDevice(e.device)) : std::nullopt;
      // The serial is taken from the UUID if it can be, and the boot sector is read only when that
      // gives none. The parent path of a prefix such as /dev/ is /dev, the same folder without its
      // slash.
      r.serial = serialFromVolumeUUID(r.volumeUUID);
      if (!r.serial) r.serial = bootSectorSerial(name, std::filesystem::path(c_.devicePrefix).parent_path().string());
      out.push_back(std::move(r));
    }
    return out;
  }

  // No value means that lsof gave no answer, while an empty list means that nobody but Spotlight
  // holds the volume open. Callers must keep the two apart. Spotlight is left out because
  // unmount() waits for it by itself.
  std::optional<std::vector<std::string>> holders(const std::string& mountPath, double limit = 10) const {
    auto names = openFileHolders(runner_, c_.lsof, mountPath, std::min(limit, 10.0));
    if (!names) return std::nullopt;
    names->erase(std::remove_if(names->begin(), names->end(), isSpotlight), names->end());
    return names;
  }

  // Returns whether the volume is down and, if not, the names of the processes that refused. All
  // tool runs in the loop share one budget: each gets the seconds still left, so five attempts
  // cannot take five times as long.
  std::pair<bool, std::vector<std::string>> unmount(const UpdateVolumeRecord& record, double budget) const {
    const uint64_t end = uptimeAfter(budget);
    auto lines = std::make_shared<LineCollector>();
    std::vector<std::string> args = c_.diskutil.arguments;
    args.insert(args.end(), {"unmount", diskutilDevice(record.device)});
    helperkit::ToolCheck last;
    for (int attempt = 1; secondsUntil(end) > 0; attempt++) {
      last = runner_.runCollectingLines(c_.diskutil.path, args, std::nullopt, secondsUntil(end), lines);
      // Only a plain refusal, a normal exit with a code other than 0, is worth another attempt.
      // Success ends the loop here too, as does a tool that did not start, was killed, ran out of
      // time, got stuck or was cancelled.
      if (!last.started || !last.exitCode || *last.exitCode == 0 || last.signal || last.timedOut || last.stuck ||
          last.cancelled) {
        break;
      }
      // A faulty module will not let go by waiting, so the unmount is forced a single time and the
      // loop ends whatever comes of it.
      if (isPoisonedFSKitMount(record.path, c_.mountTable())) {
        if (secondsUntil(end) > 0) {
          lines->append("The FSKit module had a fault. Forcing unmount once; this volume should be verified.");
          args = c_.diskutil.arguments;
          args.insert(args.end(), {"unmount", "force", diskutilDevice(record.device)});
          last = runner_.runCollectingLines(c_.diskutil.path, args, std::nullopt, secondsUntil(end), lines);
        }
        break;
      }
      if (secondsUntil(end) <= 0) break;
      auto open = openFileHolders(runner_, c_.lsof, record.path, std::min(10.0, secondsUntil(end)));
      // Tries again only while each holder is a Spotlight process, up to the fifth attempt. If an
      // editor holds a file as well, the loop ends at once and its name is reported. An empty list
      // passes this check too, so a refusal without a visible holder is also repeated.
      if (!open || attempt == 5 || !std::all_of(open->begin(), open->end(), isSpotlight)) break;
      // The pause takes 2 seconds, so with no more than that left there would be no time for
      // another attempt.
      if (secondsUntil(end) <= 2) break;
      pauseSeconds(2);
      if (secondsUntil(end) <= 0) break;
      std::string who;
      for (const std::string& n : *open) who += (who.empty() ? "" : ", ") + n;
      const std::string note =
          "Spotlight (" + who + ") is reading the volume; trying again (" + std::to_string(attempt + 1) + "/5)";
      log_.write(note);
      lines->append(note);
    }
    if (last.exitCode == 0 && !last.stuck) return {true, {}};
    // Joins the names from diskutil's messages with those from lsof; the set sorts them and drops
    // repeats. The collector holds the lines of each attempt, so a process that refused only the
    // first one is named as well.
    std::set<std::string> refusing;
    // From "dissented by PID 412 (/usr/bin/vim)" the bracketed path is taken and shortened to vim.
    static const std::regex dissent("dissented by PID [0-9]+ \\((.+)\\)");
    for (const std::string& line : lines->items()) {
      std::smatch m;
      if (std::regex_search(line, m, dissent)) {
        std::string name = fileNameOf(m[1].str());
        if (!name.empty()) refusing.insert(name);
      }
    }
    // This last look has 10 seconds of its own, beyond the budget, and adds at most 20 names.
    // Unlike holders(), it keeps the Spotlight names.
    if (auto open = openFileHolders(runner_, c_.lsof, record.path, 10)) {
      for (size_t i = 0; i < open->size() && i < 20; i++) refusing.insert((*open)[i]);
    }
    return {false, {refusing.begin(), refusing.end()}};
  }

  // Mounts the volume back through the module as the console user.
  bool mount(const UpdateVolumeRecord& record) const {
    // Uses the device as it is found now and not the recorded one, since the numbers may have
    // changed since the freeze.
    std::optional<std::string> name = currentDevice(record);
    if (!name) return false;
    if (std::optional<MountEntry> m = mountOf(*name)) {
      // Already mounted by the module counts as success, so a repeated finish can call this again
      // for the same volume.
      if (ownType(m->fileSystem)) return true;
      // Another driver's ntfs mount is in the way and is taken down below. A mount of any other
      // type is left alone and the call fails.
      if (m->fileSystem != "ntfs") return false;
      std::vector<std::string> args = c_.diskutil.arguments;
      args.insert(args.end(), {"unmount", diskutilDevice(*name)});
      helperkit::ToolCheck u = runner_.runQuietly(c_.diskutil.path, args, std::nullopt, c_.unmountDeadline);
      if (u.exitCode != 0 || u.stuck) return false;
    }
    helperkit::ToolCheck run;
    try {
      run = FSKitMounter(c_, runner_).mount(*name, record.name(), record.readOnly, 2, nullptr,
                                            c_.erase.unmountBeforeEraseDeadline);
    } catch (const UpdateError& e) {
      failures().set(record.name(), e.what());
      return false;
    }
    if (run.exitCode == 0) {
      // A success removes the text of an earlier attempt, which would otherwise be reported for a
      // volume that is back.
      failures().clear(record.name());
      return true;
    }
    // A run that exits with 1 after printing "no such device" gives "mount exit 1: no such
    // device". Line breaks become spaces to keep the text on one line.
    std::string text = "mount exit " + (run.exitCode ? std::to_string(*run.exitCode) : std::string("none"));
    if (run.timedOut) text += " (timed out)";
    if (run.stuck) text += " (stuck)";
    if (run.firstLine) {
      std::string first = *run.firstLine;
      std::replace(first.begin(), first.end(), '\n', ' ');
      text += ": " + first;
    }
    failures().set(record.name(), text);
    return false;
  }

  std::optional<helperkit::FSKitModuleReport> moduleReport() const {
    std::optional<uid_t> uid = consoleUserID(c_.consolePath);
    if (!uid) return std::nullopt;
    auto report = helperkit::FSKitModuleReport::read(c_.fskitModuleReportPath);
    // A report written for another user says nothing about the module of the user now at the
    // console, so it is dropped.
    if (!report || report->uid != *uid) return std::nullopt;
    return report;
  }

  // One table for the whole process, created at first use. It is static so that the mountFailure
  // closure can read it without holding a LiveUpdate.
  static MountFailures& failures() {
    static MountFailures table;
    return table;
  }

  HelperServer& server_;
  const HelperConfiguration& c_;
  const ToolRunner& runner_;
  const HelperLog& log_;
};

// None when the Info.plist cannot be read or parsed or has no such key; the caller then chooses a
// fallback.
std::optional<std::string> bundleIdentifier(const std::string& app) {
  auto bytes = helperkit::readWholeFileCapped(app + "/Contents/Info.plist", helperkit::PropertyList::kMaxBytes);
  if (!bytes) return std::nullopt;
  auto plist = helperkit::PropertyList::parse(*bytes);
  return plist ? plist->text("CFBundleIdentifier") : std::nullopt;
}

}  // namespace

UpdateHandlers liveUpdateHandlers(HelperServer& server, const ToolRunner& runner, const HelperLog& log) {
  // Shared by the closures below, so it lives for as long as any of them does. The server, runner
  // and log are held by reference and must live longer still.
  auto live = std::make_shared<LiveUpdate>(server, runner, log);
  const std::string app = appBundleOf(FileSystemModules::executableURL()).value_or("");
  UpdateHandlers h;
  h.channel = releaseChannel;
  h.beginUpdating = [&server] { return server.beginUpdateStep(); };
  h.endUpdating = [&server] { server.endUpdateStep(); };
  // Read once, when the handlers are made. After an exchange the same path holds another build, so
  // reading it later would no longer tell which build this process is. Outside a bundle it is 0.
  h.runningBuild = app.empty() ? 0 : bundleBuildOf(app).value_or(0);
  // Each call makes a new system, so the installed bundle's identifier is read again each time.
  h.system = [live, app, &log] {
    UpdateSystem s;
    s.installedApp = app;
    s.journalPath = helperkit::UpdateJournal::path();
    s.stagingFolder = helperkit::UpdateJournal::stagingDirectory();
    s.bundleBuild = bundleBuildOf;
    // A staged bundle must carry the identifier of the installed app, as well as this helper's own
    // team, to verify. The fixed identifier stands in when the installed Info.plist gives none.
    const std::string id = app.empty() ? "" : bundleIdentifier(app).value_or("com.marrowbylabs.quillmere");
    s.bundleVerifies = [id](const std::string& bundle) {
      return helperkit::AddonTrust::system().codeVerifies(bundle, helperkit::CodeSignatures::system().ownTeam(), id);
    };
    s.swap = swapBundleContents;
    // The app's and the module's processes by their programs, never by a
    // name or a command line that any process can carry.
    const UpdateProcesses processes{.installedApp = app, .pause = pauseSeconds};
    s.appRunning = [processes] { return !processes.appProcessIDs().empty(); };
    s.quitApp = [processes] { return processes.quitApp(); };
    s.startApp = [live, app] { live->startApp(app); };
    // The agent that hosts the module's volumes has no counterpart here:
    // the module's mounts are plain processes, ended with their volumes.
    s.restartFSKitAgent = [] {};
    s.mount = [live](const UpdateVolumeRecord& v) { return live->mount(v); };
    s.consoleUserPresent = [live] { return consoleUserID(live->c_.consolePath).has_value(); };
    s.mountedByUs = [live](const UpdateVolumeRecord& v) { return live->mountedByUs(v); };
    s.moduleRunning = [processes] { return processes.moduleRunning(); };
    s.endStaleModules = [processes] { return processes.endStaleModules(); };
    s.volumePresent = [live](const UpdateVolumeRecord& v) { return live->volumePresent(v); };
    s.moduleReport = [live] { return live->moduleReport(); };
    s.mountFailure = [](const UpdateVolumeRecord& v) { return LiveUpdate::failures().get(v.name()); };
    // A path that does not exist is no error, and a failed removal is ignored rather than thrown,
    // so tidying up cannot stop a finish.
    s.removeItem = [](const std::string& path) {
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
    };
    s.pause = pauseSeconds;
    s.now = wallSeconds;
    s.log = [&log](const std::string& line) { log.write(line); };
    return s;
  };
  h.freezer = [live, &log] {
    UpdateFreezer f;
    const HelperConfiguration& c = live->c_;
    f.ourVolumes = [live] { return live->ourVolumes(); };
    f.holders = [live](const std::string& path) { return live->holders(path); };
    f.counters = readModuleCounters;
    // A configured source of image files takes precedence; without one the loop devices' backing
    // files are used.
    f.images = c.erase.imageFiles ? c.erase.imageFiles : loopBackingFiles;
    f.unmount = [live](const UpdateVolumeRecord& v) {
      return live->unmount(v, live->c_.erase.unmountBeforeEraseDeadline);
    };
    // The same mount as the finisher's, so volumes taken down by a freeze that stops come back in
    // the same way as after an update.
    f.mount = [live](const UpdateVolumeRecord& v) { return live->mount(v); };
    f.pause = pauseSeconds;
    f.now = wallSeconds;
    f.log = [&log](const std::string& line) { log.write(line); };
    return f;
  };
  return h;
}

}  // namespace qm::helper
