/*
 * Answers questions about disks, volumes and mounts for the rest of the helper. Mount entries come
 * from the system's table, with device nodes renamed through a DeviceNaming function; other facts
 * come from running diskutil or hdiutil with "-plist", joining the output lines and parsing them
 * as a property list. Name and path tests work on text alone and decide which names may go to a
 * tool or be taken from its answer. Nothing is cached between calls, and a tool that fails or
 * answers badly gives none or a failure event, not a partial result.
 */
#include "QuillmereHelper/disk_facts.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <memory>
#include <mutex>

#include <fstream>
#include <sstream>

#include "QuillmereHelper/tool_runner.h"
#include "platform/mounts/mount_table.h"
#include "QuillmereHelperKit/base64.h"
#include "QuillmereHelperKit/uuid.h"

namespace qm::helper {

using helperkit::HelperEvent;
using helperkit::MDCode;

namespace {

constexpr double kImageListDeadline = 30;
constexpr double kUUIDLookupDeadline = 5;

// Both bounds are inclusive, and only ASCII digits count.
bool digits(std::string_view s, size_t min, size_t max) {
  if (s.size() < min || s.size() > max) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Length of the leading "disk" + 1..max digits, or 0.
size_t diskPrefix(std::string_view name, size_t maxDigits) {
  if (name.substr(0, 4) != "disk") return 0;
  size_t i = 4;
  while (i < name.size() && i - 4 < maxDigits && name[i] >= '0' && name[i] <= '9') i++;
  // "disk" with no digit gives 0. At most maxDigits are taken, so with 4 "disk12s3" gives 6 and
  // "disk12345" gives 8, leaving the last 5 for the caller to judge.
  return i > 4 ? i : 0;
}

}  // namespace

namespace {

// Converts the platform's entries and, where naming can, replaces the device path by a disk name.
// If naming calls the numbers of /dev/sdb1 disk2s1, the entry reads /dev/disk2s1; if it knows no
// name, the original path stays.
std::vector<MountEntry> fromTable(const std::vector<mounts::MountEntry>& table, const DeviceNaming& naming) {
  std::vector<MountEntry> out;
  for (const mounts::MountEntry& m : table) {
    MountEntry e;
    e.path = m.mountedOn;
    e.fileSystem = mounts::WithoutFusePrefix(m.type);
    e.device = m.mountedFrom;
    e.readOnly = m.readOnly();
    // Sources outside /dev/, such as tmpfs, are no device nodes and keep their text. An empty
    // naming function leaves every device as it is.
    if (naming && e.device.rfind("/dev/", 0) == 0) {
      if (std::optional<std::string> name = naming(m.major, m.minor)) e.device = "/dev/" + *name;
      // A FUSE mount reports a number of its own: the node it names decides
      // (a device node's stat never waits for a file system).
      struct stat st;
      // Tried only while the device still has its original path, so a name found by the mount's
      // own numbers is not looked up again. The node must be a block device for its number to
      // count.
      if (e.device == m.mountedFrom && ::stat(e.device.c_str(), &st) == 0 && S_ISBLK(st.st_mode)) {
        if (std::optional<std::string> name = naming(::major(st.st_rdev), ::minor(st.st_rdev))) {
          e.device = "/dev/" + *name;
        }
      }
    }
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace

std::vector<MountEntry> parseMountInfo(std::string_view text, const DeviceNaming& naming) {
  return fromTable(mounts::ParseMountInfo(text), naming);
}

std::vector<MountEntry> mountTable(const DeviceNaming& naming) {
  std::optional<std::vector<mounts::MountEntry>> table = mounts::ReadMountTable();
  // A table that cannot be read gives an empty list, which a caller cannot tell from having no
  // mounts.
  return table ? fromTable(*table, naming) : std::vector<MountEntry>{};
}

// Accepts a disk with one to four digits and at most one slice of one to four digits. "disk4" and
// "disk4s1" pass; "disk4s1s2" and "disk12345" do not.
bool isDeviceName(std::string_view name) {
  size_t n = diskPrefix(name, 4);
  if (n == 0) return false;
  if (n == name.size()) return true;
  // The index is in range because the case of nothing left after the digits has already returned.
  return name[n] == 's' && digits(name.substr(n + 1), 1, 4);
}

// Cuts off what follows the disk number, so "disk4s1" gives "disk4". The rest of the name is not
// examined; use isDeviceName where the full form matters.
std::optional<std::string> wholeDiskName(std::string_view name) {
  size_t n = diskPrefix(name, 4);
  if (n == 0) return std::nullopt;
  return std::string(name.substr(0, n));
}

// Sets no upper limit on the digits, unlike isDeviceName: "disk12345" passes here and fails there.
// A slice such as "disk4s1" is refused.
bool isWholeDeviceName(std::string_view name) {
  return name.substr(0, 4) == "disk" && digits(name.substr(4), 1, SIZE_MAX);
}

bool isSystemMountPath(std::string_view path) {
  if (path == "/" || path.rfind("/System/Volumes/", 0) == 0) return true;
  for (std::string_view top : {std::string_view("/boot"), std::string_view("/usr")}) {
    // The prefix must end at a path boundary: "/usr" and "/usr/local" match, "/usrlocal" does not.
    if (path.rfind(top, 0) == 0 && (path.size() == top.size() || path[top.size()] == '/')) return true;
  }
  return false;
}

// True for exactly one component below /Volumes. "/Volumes/A" passes, while "/Volumes/A/B" and
// "/Volumes/A/" fail on the further slash. The dot names are refused because they lead back to the
// folder itself or to its parent.
bool isDirectMountUnderVolumes(std::string_view path) {
  if (path.substr(0, 9) != "/Volumes/") return false;
  std::string_view name = path.substr(9);
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

bool isExternalOrImage(const helperkit::PropertyList& info) {
  // A missing key and a value that is not a boolean both give none, which equals neither true nor
  // false. So only an explicit answer decides, and empty info ends up as false.
  auto boolean = [&](std::string_view key) -> std::optional<bool> {
    const helperkit::PropertyList* v = info.find(key);
    if (!v) return std::nullopt;
    if (const bool* b = std::get_if<bool>(&v->value)) return *b;
    return std::nullopt;
  };
  if (boolean("Internal") == false) return true;
  if (boolean("Removable") == true) return true;
  if (boolean("RemovableMedia") == true) return true;
  return info.text("BusProtocol") == "Disk Image";
}

// Finds the container that device belongs to, either as the container's own reference or as one of
// its physical stores. With reference disk3 and store disk0s2, both names give the same entry. The
// first match in listing order wins, and entries of an unexpected shape are skipped.
std::optional<helperkit::PropertyList> apfsContainer(const std::string& device,
                                                     const helperkit::PropertyList& listing) {
  const helperkit::PropertyList* containers = listing.find("Containers");
  const auto* all = containers ? std::get_if<helperkit::PropertyList::Array>(&containers->value) : nullptr;
  if (!all) return std::nullopt;
  for (const helperkit::PropertyList& c : *all) {
    if (!c.dictionary()) continue;
    if (c.text("ContainerReference") == device) return c;
    const helperkit::PropertyList* stores = c.find("PhysicalStores");
    const auto* list = stores ? std::get_if<helperkit::PropertyList::Array>(&stores->value) : nullptr;
    if (!list) continue;
    for (const helperkit::PropertyList& store : *list) {
      if (store.text("DeviceIdentifier") == device) return c;
    }
  }
  return std::nullopt;
}

// The name is checked before it becomes an argument, so text beginning with a dash cannot reach
// the tool as an option.
HelperEvent diskInfo(const std::optional<std::string>& device, const ToolRunner& runner,
                     const std::string& diskutilPath, const std::vector<std::string>& diskutilArguments) {
  if (!device || !isWholeDeviceName(*device)) return HelperEvent::failure(MDCode::M123, "not a whole device name");
  auto lines = std::make_shared<LineCollector>();
  std::vector<std::string> args = diskutilArguments;
  args.insert(args.end(), {"info", "-plist", *device});
  helperkit::ToolCheck t = runner.runCollectingLines(diskutilPath, args, std::nullopt, kDiskInfoDeadline, lines);
  // An exit code of 0 is not enough: a run that was also signalled, timed out, stuck or cancelled
  // may have left its output cut short.
  bool ran = t.started && t.exitCode == 0 && !t.signal && !t.timedOut && !t.stuck && !t.cancelled;
  std::string joined;
  if (ran) {
    std::vector<std::string> items = lines->items();
    for (size_t i = 0; i < items.size(); i++) {
      if (i) joined += '\n';
      joined += items[i];
    }
  }
  // The size is tested before parsing, which bounds the work done on what the tool printed.
  if (!ran || joined.size() > kMaxDiskInfoBytes) return HelperEvent::failure(MDCode::V111, "disk info unavailable");
  std::optional<helperkit::PropertyList> plist = helperkit::PropertyList::parse(joined);
  if (!plist || !plist->dictionary()) return HelperEvent::failure(MDCode::V111, "disk info unavailable");
  // The event carries the tool's own text in base64, not a rewritten list; the parse above only
  // proves that it is a dictionary.
  HelperEvent ok{.kind = HelperEvent::Kind::result,
                 .line = helperkit::base64Encode(reinterpret_cast<const uint8_t*>(joined.data()), joined.size()),
                 .ok = true};
  // A second size test is needed because base64 turns every 3 bytes into 4: 3000 bytes of text
  // become 4000 characters, and the event's other fields come on top. Text that passed the first
  // test can therefore still be too large here.
  if (ok.encode().size() >= kMaxDiskInfoBytes) {
    return HelperEvent::failure(MDCode::V111, "disk info response too large");
  }
  return ok;
}

// The returned function keeps its own copy of folder and reads the directory on each call, so it
// follows nodes that come and go. An unreadable folder gives none.
DeviceNaming namingByNodes(const std::string& folder) {
  return [folder](unsigned major, unsigned minor) -> std::optional<std::string> {
    DIR* d = ::opendir(folder.c_str());
    if (!d) return std::nullopt;
    std::optional<std::string> found;
    while (struct dirent* e = ::readdir(d)) {
      if (!isDeviceName(e->d_name)) continue;
      struct stat st;
      std::string path = folder + (folder.empty() || folder.back() == '/' ? "" : "/") + e->d_name;
      // The match is by device number, not by name. stat follows symbolic links, so a link named
      // like a disk counts when it leads to the right block device.
      if (::stat(path.c_str(), &st) == 0 && S_ISBLK(st.st_mode) && ::major(st.st_rdev) == major &&
          ::minor(st.st_rdev) == minor) {
        found = e->d_name;
        break;
      }
    }
    ::closedir(d);
    return found;
  };
}

// Runs the info command for device and returns its dictionary; none covers a failed run as well as
// unreadable output. The callback shares ownership of the text and the mutex, so both stay valid
// for as long as the callback itself exists, even past this call.
std::optional<helperkit::PropertyList> volumeInfoPlist(const ToolRunner& runner, const std::string& diskutilPath,
                                                       const std::vector<std::string>& diskutilArguments,
                                                       const std::string& device, double seconds) {
  std::vector<std::string> args = diskutilArguments;
  args.insert(args.end(), {"info", "-plist", device});
  auto text = std::make_shared<std::string>();
  auto mu = std::make_shared<std::mutex>();
  helperkit::ToolCheck t = runner.run(diskutilPath, args, std::nullopt, seconds, [text, mu](const std::string& line) {
    std::lock_guard<std::mutex> g(*mu);
    // The size is tested before the line is added, so the text can pass the limit by one line at
    // most; later lines are dropped.
    if (text->size() < helperkit::PropertyList::kMaxBytes) *text += line + "\n";
  });
  if (!t.exitCode || *t.exitCode != 0) return std::nullopt;
  // Parsing holds the same lock as the callback, so no line can be added to the text meanwhile.
  std::lock_guard<std::mutex> g(*mu);
  std::optional<helperkit::PropertyList> plist = helperkit::PropertyList::parse(*text);
  if (!plist || !plist->dictionary()) return std::nullopt;
  return plist;
}

// None means the tool failed or its output was no dictionary; an empty list means it answered but
// listed no images. Callers should keep the two apart, since only the second says that nothing is
// attached.
std::optional<std::vector<std::string>> attachedImagePaths(const ToolRunner& runner, const std::string& hdiutilPath,
                                                           const std::vector<std::string>& hdiutilArguments) {
  std::vector<std::string> args = hdiutilArguments;
  args.insert(args.end(), {"info", "-plist"});
  auto lines = std::make_shared<LineCollector>();
  helperkit::ToolCheck t = runner.runCollectingLines(hdiutilPath, args, std::nullopt, kImageListDeadline, lines);
  if (!t.exitCode || *t.exitCode != 0) return std::nullopt;
  std::string text;
  for (const std::string& line : lines->items()) text += (text.empty() ? "" : "\n") + line;
  std::optional<helperkit::PropertyList> plist = helperkit::PropertyList::parse(text);
  if (!plist || !plist->dictionary()) return std::nullopt;
  std::vector<std::string> paths;
  const helperkit::PropertyList* images = plist->find("images");
  const auto* list = images ? std::get_if<helperkit::PropertyList::Array>(&images->value) : nullptr;
  if (!list) return paths;
  for (const helperkit::PropertyList& image : *list) {
    // Images without a path are left out, so the list can be shorter than the tool's own.
    if (std::optional<std::string> path = image.text("image-path")) paths.push_back(*path);
  }
  return paths;
}

std::optional<std::string> volumeUUIDOf(const ToolRunner& runner, const std::string& diskutilPath,
                                        const std::vector<std::string>& diskutilArguments, const std::string& device,
                                        double seconds) {
  // With no time left the tool is not started at all.
  if (seconds <= 0) return std::nullopt;
  std::optional<helperkit::PropertyList> info =
      volumeInfoPlist(runner, diskutilPath, diskutilArguments, device, seconds);
  std::optional<std::string> uuid = info ? info->text("VolumeUUID") : std::nullopt;
  // The value must parse as a UUID, but it is returned in the tool's own spelling, so compare
  // parsed values and not text.
  if (!uuid || !helperkit::UUID::parse(*uuid)) return std::nullopt;
  return uuid;
}

// Passes the UUID to the tool in place of a device name, then checks that the answer is about that
// same volume. Parsing it first keeps any other text off the tool's command line.
std::optional<std::string> deviceForVolumeUUID(const ToolRunner& runner, const std::string& diskutilPath,
                                               const std::vector<std::string>& diskutilArguments,
                                               const std::string& uuid) {
  std::optional<helperkit::UUID> wanted = helperkit::UUID::parse(uuid);
  if (!wanted) return std::nullopt;
  std::optional<helperkit::PropertyList> info =
      volumeInfoPlist(runner, diskutilPath, diskutilArguments, uuid, kUUIDLookupDeadline);
  std::optional<std::string> found = info ? info->text("VolumeUUID") : std::nullopt;
  std::optional<helperkit::UUID> parsed = found ? helperkit::UUID::parse(*found) : std::nullopt;
  // Compares parsed values, so a difference in letter case between request and answer does not
  // matter. Getting past this test also proves that info is present, which the next line relies
  // on.
  if (!parsed || *parsed != *wanted) return std::nullopt;
  std::optional<std::string> device = info->text("DeviceIdentifier");
  // The tool's answer must have the form of a device name before callers get to use it as one.
  if (!device || !isDeviceName(*device)) return std::nullopt;
  return device;
}

}  // namespace qm::helper
