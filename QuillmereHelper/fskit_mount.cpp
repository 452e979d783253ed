/*
 * Mounts volumes through FSKit for the console user and decides what happens when a mount fails
 * because the volume needs a repair. mount() makes or reuses a folder, runs the mount tool under
 * one overall deadline and takes the folder away again after a failure. repairBeforeMount() starts
 * from the result of an earlier mount, probes the device and, on exit 3, runs the repair and calls
 * mount() itself. The tests on existing mounts work from a mount table the caller passes in, so
 * they are only as fresh as that table.
 */
#include "QuillmereHelper/fskit_mount.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <iterator>
#include <set>
#include <thread>

#include "QuillmereHelper/failure_codes.h"
#include "QuillmereHelperKit/file_system_modules.h"
#include "QuillmereHelperKit/fskit_module_report.h"
#include "platform/clock/clock.h"

namespace qm::helper {

using helperkit::MDCode;
using helperkit::ToolCheck;

namespace {

// Seconds that must be left of the mount limit for another try; with 10 s or less the last result
// stands.
constexpr double kMinimumForRerun = 10;
constexpr double kRerunPause = 2;
constexpr double kProbeLimit = 60;
constexpr double kAttributeWaitSeconds = 2;
// A statistics text longer than this makes getxattr fail, and the poison test then answers no.
constexpr size_t kAttributeBytes = 65536;
constexpr const char* kUseRepairNotice =
    "The volume needs a repair (or a Windows journal replay) before it can be mounted: use Repair.";
constexpr const char* kRepairingNotice =
    "The volume needs a repair before it can be mounted: repairing it now (as Windows chkdsk /f).";
constexpr const char* kRepairedNotice = "Repaired and mounted.";
constexpr const char* kReadOnlyNotice =
    "The repair could not fix everything, so the volume was mounted read-only. Copy your files off it, or "
    "repair it with Windows chkdsk /f to write again.";


// Judges the exit code alone; callers test stuck and timedOut separately. A run without an exit
// code does not count as zero.
bool exitedZero(const ToolCheck& t) { return t.exitCode && *t.exitCode == 0; }

// Changes a copy, so the exit code and the other fields of the run stay as they were next to the
// new code.
ToolCheck withCode(ToolCheck t, MDCode code) {
  t.code = std::string(helperkit::rawValue(code));
  return t;
}

// The length of the UTF-8 sequence that starts with `lead` (1 for a stray
// byte, which the caller keeps as one character).
size_t sequenceLength(unsigned char lead) {
  if (lead >= 0xF0 && lead < 0xF8) return 4;
  if (lead >= 0xE0) return 3;
  if (lead >= 0xC0) return 2;
  return 1;
}

}  // namespace

// Saturates at kForever, compared as doubles before the cast, so that a huge limit cannot wrap
// round to a point in the past. A negative limit counts as 0 and gives the present moment.
uint64_t uptimeAfter(double seconds) {
  double nanos = std::max(0.0, seconds) * 1e9;
  uint64_t now = clock::SystemClock().UptimeNanos();
  if (nanos >= static_cast<double>(clock::kForever - now)) return clock::kForever;
  return now + static_cast<uint64_t>(nanos);
}

// The comparison comes before the subtraction because the values are unsigned: a point already
// passed would otherwise give an enormous remainder.
double secondsUntil(uint64_t uptime) {
  uint64_t now = clock::SystemClock().UptimeNanos();
  return uptime > now ? static_cast<double>(uptime - now) / 1e9 : 0.0;
}

// Nothing notifies this local condition variable and the predicate stays false, so only the
// deadline ends the wait.
void pauseSeconds(double seconds) {
  std::mutex mu;
  std::condition_variable cv;
  std::unique_lock<std::mutex> g(mu);
  clock::SystemClock().WaitUntil(g, cv, uptimeAfter(seconds), [] { return false; });
}

std::optional<helperkit::HelperEvent> blockDeviceRefusal(const std::string& path, const std::string& text) {
  using helperkit::HelperEvent;
  struct stat st;
  // Cleared first so that a stat failure that sets no errno can be told apart below.
  errno = 0;
  if (::stat(path.c_str(), &st) != 0) {
    int e = errno;
    if (e == 0) return HelperEvent::failure(MDCode::X104, text);
    if (e == ENOENT || e == ENXIO || e == ENODEV) return HelperEvent::failure(MDCode::M123, text);
    return HelperEvent::failure(MDCode::M104, text);
  }
  if (!S_ISBLK(st.st_mode)) return HelperEvent::failure(MDCode::X104, text);
  return std::nullopt;
}

// A console file owned by uid 0 is taken as nobody being logged in, the same answer as a failed
// stat.
std::optional<uid_t> consoleUserID(const std::string& consolePath) {
  struct stat st;
  if (::stat(consolePath.c_str(), &st) != 0 || st.st_uid == 0) return std::nullopt;
  return st.st_uid;
}

ToolProbe asConsoleUser(std::optional<uid_t> uid, const std::string& launchctl, const std::string& tool,
                        const std::vector<std::string>& arguments) {
  if (!uid) return {tool, arguments};
  std::string id = std::to_string(*uid);
  // env sets SUDO_UID for the tool itself, since launchctl stands between the helper and the tool.
  // For uid 501 the command begins: asuser 501 /usr/bin/env SUDO_UID=501.
  std::vector<std::string> a = {"asuser", id, "/usr/bin/env", "SUDO_UID=" + id, tool};
  a.insert(a.end(), arguments.begin(), arguments.end());
  return {launchctl, a};
}

std::vector<std::string> fskitMountArguments(const std::string& device, const std::string& mountPoint,
                                             bool readOnly) {
  std::vector<std::string> a = helperkit::FileSystemModule::ntfs().fskit.mountArguments;
  // The device is a bare name such as disk4s1; a full path would get a second /dev/ in front.
  a.insert(a.end(), {"-o", readOnly ? "rdonly" : "rw", "/dev/" + device, mountPoint});
  return a;
}

std::string mountPointName(const std::string& volumeName) {
  std::string cleaned;
  for (char c : volumeName) {
    // Compared as unsigned: where char is signed, the bytes of a non-ASCII letter are negative and
    // would be dropped as control characters.
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) continue;
    cleaned += c == '/' ? ':' : c;
  }
  // Tested after the clean-up, because dropping characters can itself leave an empty name or a dot
  // name: a dot, a control character and a dot become "..".
  if (cleaned.empty() || cleaned == "." || cleaned == "..") return "Untitled";
  std::string name;
  size_t characters = 0;
  for (size_t i = 0; i < cleaned.size() && characters < kMountPointNameCharacters;) {
    // A sequence cut short at the end of the label takes only the bytes that are there. With
    // 3-byte characters the byte limit comes first: 83 of them make 249 bytes, and the 84th would
    // make 252, so the loop stops.
    size_t n = std::min(sequenceLength(static_cast<unsigned char>(cleaned[i])), cleaned.size() - i);
    if (name.size() + n > kMountPointNameBytes) break;
    name.append(cleaned, i, n);
    i += n;
    characters++;
  }
  return name;
}

std::string mountPointPath(const std::string& volumesRoot, const std::string& volumeName, int index) {
  std::string path = volumesRoot + "/" + mountPointName(volumeName);
  if (index > 0) path += " " + std::to_string(index);
  return path;
}

bool isReusableMountPoint(const std::string& path, const std::string& volumesRoot,
                          const std::vector<MountEntry>& mounts) {
  for (const MountEntry& m : mounts) {
    if (m.path == path) return false;  // mounted: never lstat it
  }
  // lstat sees a link as a link, so one that points to a directory fails the S_ISDIR test.
  struct stat st, root;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != 0) return false;
  // A different device number means that another file system sits at this path even though the
  // table does not list it.
  if (::stat(volumesRoot.c_str(), &root) != 0 || root.st_dev != st.st_dev) return false;
  DIR* d = ::opendir(path.c_str());
  if (!d) return false;
  bool empty = true;
  while (struct dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
      empty = false;
      break;
    }
  }
  ::closedir(d);
  return empty;
}

// Tries the plain name, then " 1" up to " 9999". If "Data" exists and holds files, the result is
// "Data 1". mkdir itself decides whether a name is taken, so no gap opens between a check and the
// creation.
std::string makeMountPoint(const std::string& volumesRoot, const std::string& volumeName,
                           const std::vector<MountEntry>& mounts) {
  for (int index = 0; index < kMountPointNames; index++) {
    std::string path = mountPointPath(volumesRoot, volumeName, index);
    if (::mkdir(path.c_str(), 0755) == 0) {
      // mkdir honours the umask; the mode is the helper's to choose.
      ::chmod(path.c_str(), 0755);
      return path;
    }
    // Only a taken name is worth another index; any other error ends the search at once.
    if (errno != EEXIST) {
      throw UpdateError(MDCode::M117, std::string("cannot create mount point: ") + std::strerror(errno));
    }
    if (isReusableMountPoint(path, volumesRoot, mounts)) return path;
  }
  throw UpdateError(MDCode::M117, "no free mount point name");
}

bool outputRefusedReadWrite(const ToolCheck& run, const std::vector<std::string>& lines) {
  // The words count only in a run that ended by itself with a failure; output of a killed or
  // cancelled run proves nothing about the volume.
  if (!run.started || !run.exitCode || *run.exitCode == 0 || run.timedOut || run.stuck || run.cancelled) {
    return false;
  }
  for (std::string line : lines) {
    std::transform(line.begin(), line.end(), line.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (line.find("read-only file system") != std::string::npos) return true;
  }
  return false;
}

// The statistics attribute of a mount point, read on a thread of its own
// and waited for at most 2 s: none when it failed or did not come back.
static std::optional<std::string> readStatistics(const std::string& path, const std::string& name, size_t bytes) {
  struct Read {
    std::mutex mu;
    std::condition_variable done;
    bool finished = false;
    std::optional<std::string> text;
  };
  // Shared ownership keeps the mutex and the result alive for the detached thread, which may
  // finish long after the caller gave up. For the same reason the thread captures copies of the
  // path and the name.
  auto read = std::make_shared<Read>();
  std::thread([read, path, name, bytes] {
    std::string buffer(bytes, '\0');
    ssize_t n = ::getxattr(path.c_str(), name.c_str(), buffer.data(), buffer.size());
    std::lock_guard<std::mutex> g(read->mu);
    if (n >= 0) read->text = buffer.substr(0, static_cast<size_t>(n));
    read->finished = true;
    read->done.notify_all();
  }).detach();
  std::unique_lock<std::mutex> g(read->mu);
  if (!clock::SystemClock().WaitUntil(g, read->done, uptimeAfter(kAttributeWaitSeconds),
                                      [&] { return read->finished; })) {
    return std::nullopt;
  }
  return read->text;
}

// The first mount-table entry at `path` that the FSKit engine serves.
static const MountEntry* fskitMountAt(const std::string& path, const std::vector<MountEntry>& mounts) {
  for (const MountEntry& m : mounts) {
    if (m.path != path) continue;
    const helperkit::FileSystemModule* module = helperkit::FileSystemModules::moduleForType(m.fileSystem);
    if (module && module->engineMountedAs(m.fileSystem) == helperkit::FileSystemEngine::fskit) return &m;
  }
  return nullptr;
}

// The table lookup comes first, so the attribute is read only on an FSKit mount. A failed, late or
// empty read answers no.
bool isPoisonedFSKitMount(const std::string& path, const std::vector<MountEntry>& mounts) {
  const auto& check = helperkit::FileSystemModule::ntfs().fskit.poisonCheck;
  if (!fskitMountAt(path, mounts) || !check) return false;
  std::optional<std::string> text = readStatistics(path, check->attribute, kAttributeBytes);
  return text && !text->empty() && check->isPoisoned(*text);
}

bool isOrphanedFSKitMount(const std::string& path, const std::vector<MountEntry>& mounts,
                          const std::string& consolePath, const std::string& moduleReportPath) {
  std::optional<uid_t> owner = consoleUserID(consolePath);
  if (!owner) return false;
  std::optional<helperkit::FSKitModuleReport> report = helperkit::FSKitModuleReport::read(moduleReportPath);
  // A report written for another user says nothing about the present console user's modules, so it
  // is ignored.
  if (!report || report->uid != *owner || report->enabled) return false;
  const MountEntry* first = nullptr;
  for (const MountEntry& m : mounts) {
    if (m.path == path) {
      first = &m;
      break;
    }
  }
  // The list holds only the first entry at the path, so a later FSKit entry there cannot satisfy
  // the test. The returned pointer dies with this temporary list and may only be compared with
  // null.
  if (!first || fskitMountAt(path, {*first}) == nullptr) return false;
  const auto& check = helperkit::FileSystemModule::ntfs().fskit.poisonCheck;
  return check && !readStatistics(path, check->attribute, 64);
}

bool isSpotlightProcess(const std::string& name) {
  static const char* const kNames[] = {"mds", "mds_stores", "mdworker", "mdworker_shared", "mdsync"};
  // Each comparison is between a C string and a std::string, so the text is compared and not the
  // pointers.
  return std::find(std::begin(kNames), std::end(kNames), name) != std::end(kNames);
}

std::optional<std::vector<std::string>> openFileHolders(const ToolRunner& runner, const ToolProbe& lsof,
                                                        const std::string& path, double limit) {
  std::vector<std::string> args = lsof.arguments;
  args.push_back(path);
  auto lines = std::make_shared<LineCollector>();
  ToolCheck t = runner.runCollectingLines(lsof.path, args, std::nullopt, std::clamp(limit, 0.0, 10.0), lines);
  // lsof also exits with 1 when it finds no open file, so 1 is a valid answer and can give an
  // empty list.
  if (!t.started || !t.exitCode || (*t.exitCode != 0 && *t.exitCode != 1) || t.signal || t.timedOut || t.stuck ||
      t.cancelled) {
    return std::nullopt;
  }
  std::set<std::string> names;
  size_t count = 0;
  for (const std::string& line : lines->items()) {
    // Field output puts the field's letter first: the lines p312, cmds, p400, cFinder give Finder
    // and mds. The process-id lines are skipped.
    if (line.empty() || line[0] != 'c') continue;
    if (line.size() == 1) return std::nullopt;
    names.insert(line.substr(1));
    count++;
  }
  // Counts processes before duplicates are merged, so 4096 processes of one name are refused too.
  if (count > 4095) return std::nullopt;
  return std::vector<std::string>(names.begin(), names.end());
}

void LineLog::append(const std::string& line) {
  std::lock_guard<std::mutex> g(mu_);
  stored_.push_back(line);
}

// Returns a copy made under the lock, so the caller can walk it while the reader thread goes on
// appending.
std::vector<std::string> LineLog::lines() const {
  std::lock_guard<std::mutex> g(mu_);
  return stored_;
}

// The mount point exists before the user is looked up, so the early exit must remove it. When both
// are lacking, the MD-M117 error therefore wins over MD-M103.
ToolCheck FSKitMounter::mount(const std::string& device, const std::string& volumeName, bool readOnly, int reruns,
                              const process::LineHandler& onLine, double limit) const {
  std::string mountPoint =
      makeMountPoint(configuration_.volumesRoot, volumeName, configuration_.mountTable());
  std::optional<uid_t> uid = consoleUserID(configuration_.consolePath);
  if (!uid) {
    ::rmdir(mountPoint.c_str());
    throw UpdateError(MDCode::M103, "FSKit mounts need a user logged in at the console");
  }
  // One deadline covers all runs and pauses. With a limit of 1800 s and a first run of 30 s, the
  // second run gets about 1768 s after the 2 s pause.
  uint64_t end = uptimeAfter(limit);
  auto runOnce = [&](double seconds) {
    ToolProbe c = asConsoleUser(uid, configuration_.launchctl, configuration_.mountTool,
                                fskitMountArguments(device, mountPoint, readOnly));
    return runner_.run(c.path, c.arguments, std::nullopt, std::max(0.0, seconds), onLine);
  };
  ToolCheck last = runOnce(limit);
  for (int i = 0; i < reruns; i++) {
    // Only exit 69 leads to another run; any other result, success included, is final.
    if (!last.exitCode || *last.exitCode != kFSKitNotReady || last.stuck || last.timedOut) break;
    if (secondsUntil(end) <= kMinimumForRerun) break;
    configuration_.pause(kRerunPause);
    if (onLine) onLine(kNotReadyNotice);
    last = runOnce(secondsUntil(end));
  }
  // After a stuck run the folder stays, as the mount may still be using it. rmdir removes only an
  // empty folder, so files are never deleted here.
  if (!exitedZero(last) && !last.stuck) ::rmdir(mountPoint.c_str());
  return last;
}

// Takes the full device path, prefix included. With nobody at the console the checker runs
// directly instead of failing as mount() does.
ToolCheck FSKitMounter::probe(const std::string& devicePath) const {
  const helperkit::FileSystemModule::CheckTool& fsck = helperkit::FileSystemModule::ntfs().fsck;
  std::vector<std::string> args = fsck.probeArguments;
  args.push_back(devicePath);
  ToolProbe c = asConsoleUser(consoleUserID(configuration_.consolePath), configuration_.launchctl,
                              configuration_.checker, args);
  return runner_.runQuietly(c.path, c.arguments, std::nullopt, kProbeLimit);
}

ToolCheck FSKitMounter::repairBeforeMount(const RepairInput& in, const process::LineHandler& onLine) const {
  const ToolCheck& first = in.firstMount;
  auto say = [&](const std::string& line) {
    if (onLine) onLine(line);
  };
  // Nothing to decide for a mount that worked, is stuck, ran out of time or already carries a
  // failure code.
  if (exitedZero(first) || first.stuck || first.timedOut || first.code) return first;
  std::string devicePath = configuration_.devicePrefix + in.device;
  ToolCheck probed = probe(devicePath);
  if (!probed.exitCode || *probed.exitCode != 3) return first;
  // A read-only request must not cause writes, so the user is told to repair and the device stays
  // untouched.
  if (in.readOnlyAsked) {
    say(kUseRepairNotice);
    return withCode(first, MDCode::F101);
  }

  say(kRepairingNotice);
  say("@phase repair");
  std::vector<std::string> args = configuration_.repairTool.arguments;
  args.push_back(devicePath);
  // Only the checker itself runs as the console user; a different repair tool is started directly.
  ToolProbe repairCommand = configuration_.repairTool.path == configuration_.checker
                                ? asConsoleUser(consoleUserID(configuration_.consolePath),
                                                configuration_.launchctl, configuration_.repairTool.path, args)
                                : ToolProbe{configuration_.repairTool.path, args};
  ToolCheck repair = runner_.run(repairCommand.path, repairCommand.arguments, std::nullopt, in.repairLimit, onLine);
  // A repair whose result maps to a failure code of its own ends here, before any mount is tried.
  if (std::optional<MDCode> code = checkerExitFailureCode(repair)) return withCode(repair, *code);

  if (exitedZero(repair) && !repair.stuck && !repair.timedOut) {
    say("@phase mount");
    // Has its own full mountLimit, not what the repair left over. An UpdateError from this call
    // goes on to the caller.
    ToolCheck second = mount(in.device, in.volumeName, false, 2, onLine, in.mountLimit);
    if (exitedZero(second)) {
      say(kRepairedNotice);
      return second;
    }
    if (second.stuck || second.timedOut || second.code) return second;
    // Tells a volume that still needs a repair from a mount that failed for another reason, whose
    // result is returned unchanged.
    ToolCheck again = probe(devicePath);
    if (again.exitCode && *again.exitCode == 3) {
      say(kUseRepairNotice);
      return withCode(second, MDCode::F101);
    }
    return second;
  }

  // The repair ended but not with 0, so only a read-only mount is tried. After a stuck or
  // timed-out repair there is no mount at all.
  if (!repair.stuck && !repair.timedOut) {
    say("@phase mount");
    std::optional<ToolCheck> readOnly;
    try {
      readOnly = mount(in.device, in.volumeName, true, 2, onLine, in.mountLimit);
    } catch (const UpdateError&) {
      // No mount point or nobody at the console: no read-only mount.
    }
    if (readOnly && exitedZero(*readOnly)) {
      say(kReadOnlyNotice);
      return *readOnly;
    }
  }
  say("The repair did not finish (fsck exit " + (repair.exitCode ? std::to_string(*repair.exitCode) : "none") +
      "); the volume was left unmounted.");
  say(kUseRepairNotice);
  // Reports the first mount's result, not that of the repair or the read-only try.
  return withCode(first, MDCode::F101);
}

}  // namespace qm::helper
