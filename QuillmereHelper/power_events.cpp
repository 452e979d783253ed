/*
 * Builds the callbacks for handling volumes around sleep and wake, and feeds power events from a
 * text file to a SleepCoordinator. productionSleepTools wraps diskutil and lsof runs, the mount
 * table and a few system checks into closures. PowerEventFile::start notes the end of the event
 * file and starts a thread; run polls for complete new lines, and handle turns a JSON line into a
 * coordinator call, creating an empty acknowledgement file for the sleep events. stop joins the
 * thread, and the destructor calls it.
 */
#include "QuillmereHelper/power_events.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <fstream>

#include "QuillmereHelper/failure_codes.h"
#include "QuillmereHelper/fskit_mount.h"
#include "QuillmereHelper/spotlight_control.h"
#include "QuillmereHelperKit/file_system_modules.h"
#include "QuillmereHelperKit/json_record.h"
#include "QuillmereHelperKit/property_list.h"
#include "QuillmereHelperKit/uuid.h"
#include "platform/clock/clock.h"

namespace qm::helper {

using helperkit::FileSystemEngine;
using helperkit::FileSystemModules;
using helperkit::PropertyList;
using helperkit::ToolCheck;

namespace {

double steadySeconds() { return double(clock::SystemClock().UptimeNanos()) / 1e9; }

// Sleeps on the platform clock.
void pauseFor(double seconds) {
  // Nothing else can reach this mutex or condition and the predicate stays false, so the wait ends
  // by its deadline. Negative seconds are raised to 0 first, since converting a negative double to
  // an unsigned type is undefined.
  std::mutex mu;
  std::condition_variable never;
  std::unique_lock<std::mutex> g(mu);
  uint64_t now = clock::SystemClock().UptimeNanos();
  clock::SystemClock().WaitUntil(g, never, now + uint64_t(std::max(seconds, 0.0) * 1e9), [] { return false; });
}

// Gives none for a type that no module knows; the volume lists below use that to tell served
// volumes from the others.
std::optional<FileSystemEngine> engineOf(const std::string& type) {
  const helperkit::FileSystemModule* module = FileSystemModules::moduleForType(type);
  if (!module) return std::nullopt;
  return module->engineMountedAs(type);
}

// A failed run, a missing exit code, unparsable output and output that is no dictionary all give
// none, so callers need one check.
std::optional<PropertyList> info(const ToolRunner& runner, const ToolProbe& diskutil, const std::string& what,
                                 double deadline) {
  auto lines = std::make_shared<LineCollector>();
  std::vector<std::string> args = diskutil.arguments;
  args.insert(args.end(), {"info", "-plist", what});
  ToolCheck t = runner.runCollectingLines(diskutil.path, args, std::nullopt, deadline, lines);
  if (!t.exitCode || *t.exitCode != 0) return std::nullopt;
  std::string text;
  for (const auto& l : lines->items()) text += l + "\n";
  auto p = PropertyList::parse(text);
  if (!p || !p->dictionary()) return std::nullopt;
  return p;
}

std::vector<std::string> lsofNames(const ToolRunner& runner, const ToolProbe& lsof, const std::string& path,
                                   double deadline, bool* clean) {
  auto lines = std::make_shared<LineCollector>();
  std::vector<std::string> args = lsof.arguments;
  args.insert(args.end(), {"-b", "-w", "-F", "c", "--", path});
  ToolCheck t = runner.runCollectingLines(lsof.path, args, std::nullopt, deadline, lines);
  // lsof exits 1 when nothing holds the path.
  if (clean) *clean = t.exitCode && (*t.exitCode == 0 || *t.exitCode == 1);
  // The set drops repeated names and sorts them, so the cut to ten below keeps the first ten in
  // name order.
  std::set<std::string> names;
  // With -F c a command name stands on a line starting with the letter c, so "cbash" yields
  // "bash"; process lines, which start with p, are passed over.
  for (const auto& l : lines->items())
    if (l.size() > 1 && l[0] == 'c') names.insert(l.substr(1));
  std::vector<std::string> out(names.begin(), names.end());
  if (out.size() > 10) out.resize(10);
  return out;
}

}  // namespace

// The closures keep copies of the settings they need but plain pointers to `runner` and `log`, so
// those two must outlive the returned tools.
SleepTools productionSleepTools(const HelperConfiguration& config, const ToolRunner& runner, const HelperLog& log,
                                const std::string& screenFile) {
  SleepTools t;
  const ToolProbe diskutil = config.diskutil;
  const ToolProbe lsof = config.erase.lsof;
  const std::string prefix = config.devicePrefix;
  auto mountTable = config.mountTable;
  const ToolRunner* r = &runner;
  // With `ntfs` true, lists the volumes whose type a module serves; with false, the others,
  // narrowed to disk devices mounted directly under /Volumes and not hidden by a leading dot.
  // Device names are returned without the prefix.
  auto volumes = [mountTable, prefix](bool ntfs) {
    std::vector<SleepTools::Mounted> out;
    if (!mountTable) return out;
    for (const auto& m : mountTable()) {
      if (m.device.rfind(prefix, 0) != 0) continue;
      std::string device = m.device.substr(prefix.size());
      bool served = engineOf(m.fileSystem).has_value();
      if (ntfs != served) continue;
      // The order of the tests matters: substr(9) cuts off "/Volumes/", nine characters, and
      // throws on a shorter path.
      if (!ntfs && (device.rfind("disk", 0) != 0 || !isDirectMountUnderVolumes(m.path) ||
                    m.path.substr(9).rfind('.', 0) == 0))
        continue;
      out.push_back({device, m.readOnly, m.path, m.fileSystem});
    }
    return out;
  };
  t.mounted = [volumes] { return volumes(true); };
  t.otherMounted = [volumes] { return volumes(false); };
  t.facts = [r, diskutil](const std::string& device) {
    SleepTools::Facts f;
    if (auto p = info(*r, diskutil, device, 5)) {
      // A value that does not parse as a UUID is left out, and a failed diskutil run leaves the
      // default facts.
      if (auto u = p->text("VolumeUUID"); u && helperkit::UUID::parse(*u)) f.uuid = *u;
      f.image = p->text("BusProtocol") == "Disk Image";
    }
    return f;
  };
  t.otherFacts = [r, diskutil](const std::string& device) -> std::optional<SleepTools::OtherFacts> {
    auto p = info(*r, diskutil, device, 5);
    if (!p || p->boolean("Internal") != false || p->text("BusProtocol") == "Disk Image") return std::nullopt;
    // find looks a volume up by its UUID, so one without a valid UUID is of no use here.
    auto u = p->text("VolumeUUID");
    if (!u || !helperkit::UUID::parse(*u)) return std::nullopt;
    bool encrypted = p->boolean("FileVault") == true || p->boolean("Encryption") == true;
    return SleepTools::OtherFacts{*u, p->text("VolumeName").value_or(device), encrypted};
  };
  t.find = [r, diskutil](const std::string& uuid) -> std::optional<SleepTools::Found> {
    auto p = info(*r, diskutil, uuid, 30);
    if (!p) return std::nullopt;
    auto device = p->text("DeviceIdentifier");
    if (!device) return std::nullopt;
    auto mp = p->text("MountPoint");
    return SleepTools::Found{*device, mp && !mp->empty()};
  };
  // Makes a mount callback with its own time limit; a run without an exit code counts as failed.
  auto mountWith = [r, diskutil](double limit) {
    return [r, diskutil, limit](const std::string& device, bool readOnly) {
      std::vector<std::string> args = diskutil.arguments;
      args.push_back("mount");
      if (readOnly) args.push_back("readOnly");
      args.push_back(device);
      ToolCheck c = r->runQuietly(diskutil.path, args, std::nullopt, limit);
      return c.exitCode && *c.exitCode == 0;
    };
  };
  // The mount closures share this copy, so it lives as long as they do, and a missing pause
  // function is filled in.
  auto fskitConfig = std::make_shared<HelperConfiguration>(config);
  if (!fskitConfig->pause) fskitConfig->pause = pauseSeconds;
  // A module volume mounted back gets the user's Spotlight choice, as after
  // a mount request.  The choices are only read here; the server rewrites
  // their file atomically, so a reader of its own is safe.
  auto spotlight =
      std::make_shared<SpotlightPreferences>(config.spotlightStatePath, config.spotlightLegacyStatePath);
  const HelperLog* spotlightLog = &log;
  auto applySpotlight = [r, fskitConfig, spotlight, spotlightLog](const std::string& device) {
    if (fskitConfig->mountTable) applySpotlightPreference(device, *fskitConfig, *r, *spotlight, *spotlightLog);
  };
  // The Spotlight choice follows a successful mount, and its outcome does not change the result.
  t.mount = [mount = mountWith(1800), applySpotlight](const std::string& device, bool readOnly) {
    if (!mount(device, readOnly)) return false;
    applySpotlight(device);
    return true;
  };
  // The module's volumes come back as the console user, on a mount point
  // named after the volume (one more run while the module is not ready).
  t.mountFSKit = [r, diskutil, fskitConfig, applySpotlight](const std::string& device, bool readOnly) {
    // When diskutil gives no volume name, the device name takes its place.
    auto p = info(*r, diskutil, device, 30);
    std::string name = (p ? p->text("VolumeName") : std::nullopt).value_or(device);
    try {
      ToolCheck c = FSKitMounter(*fskitConfig, *r).mount(device, name, readOnly, 1, [](const std::string&) {}, 1800);
      // Exit code 0 alone is not enough; a run marked as timed out or stuck counts as failed too.
      if (!c.exitCode || *c.exitCode != 0 || c.timedOut || c.stuck) return false;
    } catch (const UpdateError&) {
      return false;
    }
    applySpotlight(device);
    return true;
  };
  // Volumes of other types get a shorter limit and no Spotlight step.
  t.mountOther = mountWith(120);
  t.screenLocked = [screenFile] {
    // A given screen file decides alone: its first word must be "locked", and an empty or
    // unreadable file means unlocked.
    if (!screenFile.empty()) {
      std::ifstream in(screenFile);
      std::string word;
      return static_cast<bool>(in >> word) && word == "locked";
    }
    struct stat st;
    // Without a screen file, a console owned by root counts as locked, and so does a failed stat.
    return stat("/dev/console", &st) != 0 || st.st_uid == 0;
  };
  t.pause = pauseFor;
  t.backupTargets = [] { return std::set<std::string>{}; };
  t.stopBackup = [] {};
  t.unlock = [](const std::string&) { return false; };
  t.holders = [r, lsof](const std::string& path) { return lsofNames(*r, lsof, path, 3, nullptr); };
  // Unlike holders, this tells a failed lsof run (none) from a run that found nobody (an empty
  // list). The run gets the given seconds, but at most 3.
  t.retryHolders = [r, lsof](const std::string& path, double seconds,
                             double) -> std::optional<std::vector<std::string>> {
    bool clean = false;
    auto names = lsofNames(*r, lsof, path, std::min(seconds, 3.0), &clean);
    if (!clean) return std::nullopt;
    return names;
  };
  t.poisoned = [](const std::string&) { return false; };
  // `deadline` is a point on the steadySeconds clock, which t.now exposes, not a duration. Once it
  // has passed, a timed-out result is returned without starting diskutil. Otherwise the run gets
  // the time left, capped at 10: 25 left gives 10, 4 left gives 4.
  t.boundedUnmount = [r, diskutil](const std::string& device, bool force, double deadline) {
    double left = deadline - steadySeconds();
    if (left <= 0) {
      ToolCheck c;
      c.path = diskutil.path;
      c.timedOut = true;
      return c;
    }
    std::vector<std::string> args = diskutil.arguments;
    args.push_back("unmount");
    if (force) args.push_back("force");
    args.push_back(device);
    return r->runQuietly(diskutil.path, args, std::nullopt, std::min(left, 10.0));
  };
  // An unknown type has no engine and compares unequal, so the answer is false.
  t.isFSKit = [](const std::string& type) { return engineOf(type) == FileSystemEngine::fskit; };
  t.now = steadySeconds;
  const HelperLog* l = &log;
  t.log = [l](const std::string& line) { l->write(line); };
  return t;
}

PowerEventFile::PowerEventFile(std::string path, std::shared_ptr<SleepCoordinator> coordinator)
    : path_(std::move(path)), coordinator_(std::move(coordinator)) {}

// Destroying a joinable std::thread ends the process, and run uses the members, so the thread must
// be joined first.
PowerEventFile::~PowerEventFile() { stop(); }

bool PowerEventFile::start() {
  int fd = open(path_.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  struct stat st;
  // Reading starts at the present end of the file, so events written before the start are not
  // replayed. The offset is set before the thread exists.
  offset_ = fstat(fd, &st) == 0 ? uint64_t(st.st_size) : 0;
  close(fd);
  thread_ = std::thread([this] { run(); });
  return true;
}

void PowerEventFile::stop() {
  stopped_ = true;
  // A second call finds nothing to join. The first waits for the event in hand and the current
  // pause to finish.
  if (thread_.joinable()) thread_.join();
}

void PowerEventFile::run() {
  while (!stopped_) {
    // Opened anew each round, so a file that was missing or ended earlier is read afresh from
    // offset_.
    std::ifstream in(path_, std::ios::binary);
    if (in) {
      in.seekg(std::streamoff(offset_));
      std::string line;
      while (std::getline(in, line)) {
        // getline reaches the end of the file when no newline closed the line. offset_ then still
        // points at the line's start, and a later round reads it whole.
        if (in.eof()) break;  // a line still being written
        // The added 1 is the newline that getline drops: a line of 22 bytes moves the offset by
        // 23.
        offset_ += line.size() + 1;
        handle(line);
      }
    }
    pauseFor(0.2);
  }
}

void PowerEventFile::handle(const std::string& line) {
  // With exceptions turned off, malformed text gives a discarded value, which is no object and is
  // skipped below.
  helperkit::Json j = helperkit::Json::parse(line, nullptr, false);
  if (!j.is_object() || !j.contains("event") || !j["event"].is_string()) return;
  std::string event = j["event"].get<std::string>();
  if (event == "powered-on") {
    coordinator_->startWake();
    return;
  }
  if (event != "will-sleep" && event != "can-sleep") return;
  if (!j.contains("id") || !j["id"].is_string()) return;
  std::string id = j["id"].get<std::string>();
  // The id becomes part of a file name, so only 1 to 20 decimal digits pass, enough for any
  // unsigned 64-bit number; a slash or dot cannot get in.
  if (id.empty() || id.size() > 20 || id.find_first_not_of("0123456789") != std::string::npos) return;
  // The acknowledgement file is created after willSleep has returned; can-sleep is acknowledged
  // without any other work.
  if (event == "will-sleep") coordinator_->willSleep();
  int fd = open((path_ + ".ack-" + id).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd >= 0) close(fd);
}

}  // namespace qm::helper
