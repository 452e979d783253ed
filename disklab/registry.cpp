/*
 * Keeps each lab disk as a JSON record in a state folder, tying a diskN name to a loop device and
 * its image file. plug attaches the image, adds its partitions and writes the record; resolve,
 * unplug and rereadPartitions start from that record and check in sysfs that the loop still has
 * the image behind it. The operations that change disks or the mount snapshot hold one folder
 * lock. They report through an append-only event log, which eventsSince reads onward from a byte
 * offset kept by the caller.
 */
#include "disklab/registry.h"

#include <fcntl.h>
#include <linux/blkpg.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "disklab/mount_table.h"
#include "platform/clock/clock.h"
#include "disklab/run_tool.h"

namespace qm::disklab {
namespace {

constexpr const char* kLosetup = "/usr/sbin/losetup";
constexpr const char* kDefaultFolder = "/run/qntfs-lab";

// Holds an exclusive flock on the folder's lock file for the object's lifetime, waiting while
// another holder has it. Each object opens the file anew, so a second one in the same process
// would wait for the first: a method that holds the lock must not call another that takes it. This
// is why reset, which calls unplug, takes none.
class FolderLock {
 public:
  explicit FolderLock(const std::string& folder) {
    // O_CLOEXEC keeps the descriptor out of programs run under the lock; one that inherited it
    // could keep the lock held after this object closes its own.
    fd_ = open((folder + "/lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ >= 0) flock(fd_, LOCK_EX);
  }
  ~FolderLock() {
    if (fd_ >= 0) close(fd_);
  }
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

 private:
  int fd_ = -1;
};

// Tool output and sysfs values end in a newline, which would spoil the comparison of a backing
// file with a recorded image path.
std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// A file that cannot be opened reads as "", which is how BackingFile reports a loop with nothing
// attached.
std::string ReadSmallFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The file that backs a loop device now, or "" when it backs none.
std::string BackingFile(const std::string& loop) {
  // /dev/loop7 becomes loop7, the device's folder name under /sys/block.
  std::string base = loop.substr(loop.rfind('/') + 1);
  return Trim(ReadSmallFile("/sys/block/" + base + "/loop/backing_file"));
}

// A disk image: a regular file (or block device) with a partition table or a
// file-system boot sector at its start.
bool LooksLikeDisk(const std::string& path, std::string* why) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *why = std::strerror(errno);
    return false;
  }
  uint8_t s[2048] = {};
  ssize_t n = pread(fd, s, sizeof s, 0);
  close(fd);
  // Guarantees that the signature bytes at 510 and 511 were really read. The ext test below
  // reaches further and has its own length check.
  if (n < 1024) {
    *why = "too small to hold a disk";
    return false;
  }
  bool bootSignature = s[510] == 0x55 && s[511] == 0xAA;
  // An ext superblock starts at byte 1024 with its magic 0xEF53 at offset 56, stored low byte
  // first: 53 at 1080 and EF at 1081. Such an image needs no 55 AA signature.
  bool ext = n >= 1082 && s[1080] == 0x53 && s[1081] == 0xEF;
  if (!bootSignature && !ext) {
    *why = "no partition table and no file system";
    return false;
  }
  return true;
}

// Leaves a size of 0 and an empty table when the size cannot be had. The callback counts a short
// pread as a failure, as ReadAt requires, so the parser does not work on partly filled buffers.
PartitionTable ReadTableOf(int fd, uint64_t* diskBytes) {
  *diskBytes = 0;
  if (ioctl(fd, BLKGETSIZE64, diskBytes) != 0) return {};
  return ReadPartitionTable(
      [fd](uint64_t offset, size_t length, uint8_t* out) {
        return pread(fd, out, length, off_t(offset)) == ssize_t(length);
      },
      *diskBytes);
}

// Gives the loop device the partitions our reader finds.  The kernel may
// have no partition parsers of its own (this one is built without them), so
// the lab adds them (BLKPG); one the kernel already made is left as it is.
bool AddPartitions(const std::string& loop, std::string* error,
                   std::vector<std::string>* numbers) {
  int fd = open(loop.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *error = loop + ": " + std::strerror(errno);
    return false;
  }
  uint64_t diskBytes = 0;
  PartitionTable table = ReadTableOf(fd, &diskBytes);
  for (const Partition& p : table.partitions) {
    blkpg_partition part{};
    // BLKPG takes bytes, not sectors, and Partition already holds bytes.
    part.start = static_cast<long long>(p.firstByte);
    part.length = static_cast<long long>(p.bytes);
    part.pno = p.number;
    blkpg_ioctl_arg arg{};
    arg.op = BLKPG_ADD_PARTITION;
    arg.datalen = sizeof part;
    arg.data = &part;
    // EBUSY is accepted for a partition that is already there, as losetup -P can leave it. Its
    // number is still added to the list, so that plug announces it like the others.
    if (ioctl(fd, BLKPG, &arg) != 0 && errno != EBUSY) {
      *error = "cannot add partition " + std::to_string(p.number) + " to " + loop + ": " +
               std::strerror(errno);
      close(fd);
      return false;
    }
    numbers->push_back(std::to_string(p.number));
  }
  close(fd);
  return true;
}

// The partition numbers the kernel has for a loop device now
// (/sys/block/loopX/loopXpN), ascending.
std::vector<int> KernelPartitions(const std::string& loop) {
  std::string base = loop.substr(loop.rfind('/') + 1);
  std::vector<int> numbers;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/sys/block/" + base, ec)) {
    std::string file = entry.path().filename().string();
    // For loop1 this takes loop1p2 but not other entries such as queue. The limit of four digits
    // below keeps stoi within range.
    if (file.rfind(base + "p", 0) != 0) continue;
    std::string digits = file.substr(base.size() + 1);
    if (!digits.empty() && digits.size() <= 4 &&
        std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
      numbers.push_back(std::stoi(digits));
  }
  std::sort(numbers.begin(), numbers.end());
  return numbers;
}

bool DeletePartitions(const std::string& loop, const std::vector<int>& numbers, std::string* error) {
  int fd = open(loop.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *error = loop + ": " + std::strerror(errno);
    return false;
  }
  for (int number : numbers) {
    blkpg_partition part{};
    part.pno = number;
    blkpg_ioctl_arg arg{};
    arg.op = BLKPG_DEL_PARTITION;
    arg.datalen = sizeof part;
    arg.data = &part;
    // ENXIO means the kernel has no such partition, which is the wanted result, so it does not
    // stop the loop.
    if (ioctl(fd, BLKPG, &arg) != 0 && errno != ENXIO) {
      *error = "cannot take partition " + std::to_string(number) + " of " + loop + " away: " +
               std::strerror(errno);
      close(fd);
      return false;
    }
  }
  close(fd);
  return true;
}

}  // namespace

// The words accepted here are those ProfileName writes into the records. Both must change
// together, since read drops a record whose profile it does not know.
std::optional<Profile> ProfileNamed(const std::string& name) {
  if (name == "usb") return Profile::usb;
  if (name == "internal") return Profile::internal;
  if (name == "image") return Profile::image;
  return std::nullopt;
}

const char* ProfileName(Profile profile) {
  switch (profile) {
    case Profile::usb: return "usb";
    case Profile::internal: return "internal";
    case Profile::image: return "image";
  }
  return "image";
}

namespace {

// Skips 1 to 4 decimal digits at `at`; npos when there are none or more.
size_t SkipNumber(const std::string& name, size_t at) {
  size_t end = at;
  while (end < name.size() && name[end] >= '0' && name[end] <= '9') ++end;
  return end == at || end - at > 4 ? std::string::npos : end;
}

bool IsWholeDiskName(const std::string& name) {
  // For disk12 SkipNumber returns 6, the whole length. For disk12s1 it stops at 6 of 8, and for
  // disk12345 it returns npos, which equals no length.
  return name.rfind("disk", 0) == 0 && SkipNumber(name, 4) == name.size();
}

}  // namespace

// Accepts diskN and diskNsM with one to four digits in each number. In disk3s12 the first number
// ends at index 5, where the "s" stands, and the second runs from 6 to the end at 8. A name that
// passes contains no slash, so a record path built from it stays in the state folder.
bool IsLabDeviceName(const std::string& name) {
  if (name.rfind("disk", 0) != 0) return false;
  size_t end = SkipNumber(name, 4);
  if (end == name.size()) return true;
  return end != std::string::npos && name[end] == 's' && SkipNumber(name, end + 1) == name.size();
}

std::string LabDevice::name() const {
  return partition ? disk.name + "s" + std::to_string(partition->number) : disk.name;
}

// Partition M of a disk on /dev/loop7 is /dev/loop7pM. This works because the table reader numbers
// partitions by the kernel's rule and AddPartitions registers them under the same numbers.
std::string LabDevice::blockDevice() const {
  return partition ? disk.loop + "p" + std::to_string(partition->number) : disk.loop;
}

std::optional<Lab> Lab::Open(std::string* error) {
  const char* chosen = std::getenv("QNTFS_LAB_STATE");
  // An empty variable counts as unset and selects the default folder.
  std::string folder = chosen && *chosen ? chosen : kDefaultFolder;
  if (folder.empty() || folder[0] != '/') {
    *error = "state folder " + folder + " is not an absolute path";
    return std::nullopt;
  }
  // An existing entry is accepted here and examined next. lstat does not follow links, so a
  // symbolic link in the folder's place is refused even if it leads to a folder.
  if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    *error = "cannot create state folder " + folder + ": " + std::strerror(errno);
    return std::nullopt;
  }
  struct stat st;
  if (lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    *error = "state folder " + folder + " is not a folder";
    return std::nullopt;
  }
  // 022 covers the write bits of group and others: mode 0755 passes, 0775 is refused. The test
  // applies only when running as root.
  if (geteuid() == 0 && (st.st_uid != 0 || (st.st_mode & 022) != 0)) {
    *error = "state folder " + folder +
             " must be owned by root and writable by root alone (it names devices the lab detaches)";
    return std::nullopt;
  }
  return Lab(folder);
}

std::string Lab::recordPath(const std::string& name) const { return folder_ + "/" + name + ".json"; }

std::optional<LabDisk> Lab::read(const std::string& name) const {
  std::ifstream in(recordPath(name));
  if (!in) return std::nullopt;
  // Parsing with exceptions off turns bad JSON into a value that is not an object, and a missing
  // key reads as null below. A damaged record therefore looks the same to callers as no disk at
  // all.
  auto j = nlohmann::json::parse(in, nullptr, false);
  if (!j.is_object() || !j["loop"].is_string() || !j["image"].is_string() ||
      !j["profile"].is_string())
    return std::nullopt;
  auto profile = ProfileNamed(j["profile"].get<std::string>());
  if (!profile) return std::nullopt;
  return LabDisk{name, j["loop"].get<std::string>(), j["image"].get<std::string>(), *profile};
}

std::vector<LabDisk> Lab::disks() const {
  std::vector<std::pair<int, LabDisk>> found;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder_, ec)) {
    std::string file = entry.path().filename().string();
    if (file.size() < 5 || file.substr(file.size() - 5) != ".json") continue;
    std::string name = file.substr(0, file.size() - 5);
    // Leaves out mounts.json, the mount snapshot, which shares the folder and the suffix. It also
    // ensures that the stoi below gets one to four digits.
    if (!IsWholeDiskName(name)) continue;
    if (auto disk = read(name)) found.emplace_back(std::stoi(name.substr(4)), *disk);
  }
  // Sorts by number, since sorting by name would put disk10 before disk2.
  std::sort(found.begin(), found.end(), [](auto& a, auto& b) { return a.first < b.first; });
  std::vector<LabDisk> out;
  for (auto& f : found) out.push_back(std::move(f.second));
  return out;
}

// Every check and the choice of a number come before the loop is attached, so a refusal up to then
// leaves nothing to undo. After that, a failure to add partitions or to put the record in place
// detaches the loop again.
std::optional<LabDisk> Lab::plug(const std::string& image, Profile profile, std::string* error) {
  // The resolved path goes into the record because later calls compare it with the absolute path
  // sysfs reports; a relative or linked name would not match.
  char resolved[PATH_MAX];
  if (!realpath(image.c_str(), resolved)) {
    *error = image + ": " + std::strerror(errno);
    return std::nullopt;
  }
  struct stat st;
  if (stat(resolved, &st) != 0 || !S_ISREG(st.st_mode)) {
    *error = image + " is not a disk image (not a regular file)";
    return std::nullopt;
  }
  std::string why;
  if (!LooksLikeDisk(resolved, &why)) {
    *error = image + " is not a disk image (" + why + ")";
    return std::nullopt;
  }
  // Taken before the in-use test, so that two plugs running at once cannot both find the image
  // free or choose the same number.
  FolderLock lock(folder_);
  // losetup -j lists the loops already backed by this file, so any output at all means the image
  // is in use.
  ToolResult attached = RunTool({kLosetup, "-j", resolved});
  if (!attached.started || attached.exitStatus != 0) {
    *error = "losetup did not run: " + Trim(attached.output);
    return std::nullopt;
  }
  if (!Trim(attached.output).empty()) {
    *error = image + " is in use: " + Trim(attached.output);
    return std::nullopt;
  }
  std::vector<LabDisk> known = disks();
  int number = 2;  // disk0 and disk1 are the system's on the platform
  // Finds the lowest free number from 2: with disk2 and disk4 present it picks 3. The limit of
  // 9999 matches the four digits a device name may have.
  while (std::any_of(known.begin(), known.end(),
                     [&](const LabDisk& d) { return d.name == "disk" + std::to_string(number); }))
    ++number;
  if (number > 9999) {
    *error = "no free disk number";
    return std::nullopt;
  }
  // -f picks a free loop, -P asks the kernel to scan for partitions, and --show prints the chosen
  // device path, which becomes disk.loop.
  ToolResult loop = RunTool({kLosetup, "-P", "-f", "--show", resolved});
  if (loop.exitStatus != 0) {
    *error = "losetup could not attach " + image + ": " + Trim(loop.output);
    return std::nullopt;
  }
  LabDisk disk{"disk" + std::to_string(number), Trim(loop.output), resolved, profile};
  std::vector<std::string> numbers;
  if (!AddPartitions(disk.loop, error, &numbers)) {
    RunTool({kLosetup, "-d", disk.loop});
    return std::nullopt;
  }
  nlohmann::json j = {{"loop", disk.loop}, {"image", disk.image}, {"profile", ProfileName(profile)}};
  // Written under another name and then renamed, because resolve reads records without the lock
  // and must not meet half of one. The inner block closes the stream, and so flushes it, before
  // the rename. disks() skips the .new suffix.
  std::string temporary = recordPath(disk.name) + ".new";
  {
    std::ofstream out(temporary, std::ios::trunc);
    out << j.dump() << "\n";
  }
  if (rename(temporary.c_str(), recordPath(disk.name).c_str()) != 0) {
    *error = "cannot write the record of " + disk.name + ": " + std::strerror(errno);
    RunTool({kLosetup, "-d", disk.loop});
    return std::nullopt;
  }
  std::vector<std::string> devices{disk.name};
  for (const auto& n : numbers) devices.push_back(disk.name + "s" + n);
  logEvents("appeared", disk, devices);
  return disk;
}

// Gives the last part of the image's path, so /srv/stick.img becomes stick.img. The file sysfs
// reports now is preferred to the recorded one, and a path with no last part falls back to the
// profile's word.
std::string MediaNameOf(const LabDisk& disk, const std::string& sysfs) {
  if (disk.profile == Profile::image) return "Disk Image";
  std::string file = disk.image;
  std::string loop = disk.loop.substr(disk.loop.rfind('/') + 1);
  std::ifstream backing(sysfs + "/block/" + loop + "/loop/backing_file");
  std::string reported;
  if (loop.rfind("loop", 0) == 0 && std::getline(backing, reported) && !reported.empty()) file = reported;
  std::string name = file.substr(file.rfind('/') + 1);
  return name.empty() ? ProfileName(disk.profile) : name;
}

void Lab::logEvents(const std::string& kind, const LabDisk& disk,
                    const std::vector<std::string>& devices) const {
  std::string lines;
  const std::string media = MediaNameOf(disk);
  for (const auto& device : devices) {
    nlohmann::json j = {{"event", kind},
                        {"device", device},
                        {"bus", ProfileName(disk.profile)},
                        {"external", disk.profile != Profile::internal},
                        {"media", media}};
    // A file name need not be UTF-8: such bytes are replaced, never thrown at.
    lines += j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  }
  // O_APPEND puts each batch at the current end of the log, so offsets that readers already hold
  // stay valid.
  int fd = open((folder_ + "/events.jsonl").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  // One write, so that a reader sees whole lines or none of this batch.
  if (write(fd, lines.data(), lines.size()) != ssize_t(lines.size())) {
    // The log is best effort; the disk itself is in place.
  }
  close(fd);
}

namespace {

// Where the lab's devices were mounted when Lab::noteMountChanges last
// looked (<state>/mounts.json); read and written under the folder lock.
std::map<std::string, std::string> ReadMountSnapshot(const std::string& path) {
  // A missing or damaged snapshot gives an empty map, so the next comparison reports every mounted
  // lab device as changed.
  std::map<std::string, std::string> points;
  std::ifstream in(path);
  auto j = nlohmann::json::parse(in, nullptr, false);
  if (j.is_object())
    for (auto it = j.begin(); it != j.end(); ++it)
      if (it.value().is_string() && IsLabDeviceName(it.key())) points[it.key()] = it.value().get<std::string>();
  return points;
}

void WriteMountSnapshot(const std::string& path, const std::map<std::string, std::string>& points) {
  std::string temporary = path + ".new";
  // The unnamed stream is destroyed at the end of this statement, so the text is written out
  // before the rename puts it in place.
  std::ofstream(temporary, std::ios::trunc) << nlohmann::json(points).dump() << "\n";
  rename(temporary.c_str(), path.c_str());
}

// An unplugged disk's devices leave the snapshot with it, so that a disk
// plugged later under the same name does not inherit its mount points.
void ForgetMountPoints(const std::string& folder, const std::string& disk) {
  // The search for "s" below starts at index 4 because "disk" itself contains one: disk3s2 is cut
  // at 5 to disk3, while disk3 has no match and stays whole. The caller holds the folder lock.
  std::string path = folder + "/mounts.json";
  auto points = ReadMountSnapshot(path);
  if (std::erase_if(points, [&](const auto& p) { return p.first.substr(0, p.first.find('s', 4)) == disk; }) > 0)
    WriteMountSnapshot(path, points);
}

}  // namespace

std::map<std::string, std::string> LabMountPoints(const std::vector<LabDisk>& disks,
                                                  const std::vector<LabMount>& mounts) {
  std::map<std::string, std::string> points;
  for (const LabMount& m : mounts) {
    for (const LabDisk& disk : disks) {
      if (m.source.rfind(disk.loop, 0) != 0) continue;
      // With disk3 on /dev/loop1, the source /dev/loop1p2 leaves p2 and becomes disk3s2, and
      // /dev/loop1 leaves nothing and is disk3 itself.
      std::string rest = m.source.substr(disk.loop.size());
      std::string device;
      if (rest.empty()) {
        device = disk.name;
      } else if (rest[0] == 'p' && SkipNumber(rest, 1) == rest.size()) {
        device = disk.name + "s" + rest.substr(1);
      } else {
        continue;  // /dev/loop1 is no prefix of /dev/loop12
      }
      // emplace keeps an existing entry, so a device mounted in several places is listed with its
      // first mount in table order.
      points.emplace(device, m.mountPoint);
    }
  }
  return points;
}

// Reports devices newly mounted, moved or no longer mounted. From {disk2s1: /a, disk2s2: /b} to
// {disk2s1: /c, disk3s1: /d} the result is disk2s1, disk2s2, disk3s1. The first loop handles
// devices in now and the second those missing from it, so no device appears twice.
std::vector<std::string> ChangedMountPoints(const std::map<std::string, std::string>& before,
                                            const std::map<std::string, std::string>& now) {
  std::vector<std::string> changed;
  for (const auto& [device, point] : now) {
    auto was = before.find(device);
    if (was == before.end() || was->second != point) changed.push_back(device);
  }
  for (const auto& [device, point] : before)
    if (!now.count(device)) changed.push_back(device);
  std::sort(changed.begin(), changed.end());
  return changed;
}

std::vector<std::string> Lab::noteMountChanges() const {
  // Covers reading the snapshot, logging and writing it back, so that two callers at once do not
  // both report the same change.
  FolderLock lock(folder_);
  std::string path = folder_ + "/mounts.json";
  std::map<std::string, std::string> before = ReadMountSnapshot(path);
  std::vector<LabDisk> known = disks();
  auto now = LabMountPoints(known, ReadMountTable());
  // A device of a disk that went away disappeared; it did not change.
  for (auto it = before.begin(); it != before.end();) {
    std::string disk = it->first.substr(0, it->first.find('s', 4));
    bool present = std::any_of(known.begin(), known.end(), [&](const LabDisk& d) { return d.name == disk; });
    it = present ? std::next(it) : before.erase(it);
  }
  std::vector<std::string> changed = ChangedMountPoints(before, now);
  for (const LabDisk& disk : known) {
    std::vector<std::string> mine;
    for (const auto& device : changed)
      if (device.substr(0, device.find('s', 4)) == disk.name) mine.push_back(device);
    if (!mine.empty()) logEvents("changed", disk, mine);
  }
  // Stored after the events are logged: if the process ends in between, the next call reports the
  // changes again rather than losing them.
  WriteMountSnapshot(path, now);
  return changed;
}

// Returns the events after *offset and moves it past each complete line, so the caller starts at 0
// and passes the same variable again. Without a log the offset stays as it was.
std::vector<LabEvent> Lab::eventsSince(uint64_t* offset) const {
  std::vector<LabEvent> events;
  std::ifstream in(folder_ + "/events.jsonl", std::ios::binary);
  if (!in) return events;
  in.seekg(std::streamoff(*offset));
  std::string line;
  while (std::getline(in, line)) {
    if (in.eof()) break;  // no newline yet: a line still being written
    *offset += line.size() + 1;
    // The offset has already moved past the line and its newline, from 100 to 141 for 40
    // characters, so a malformed line is skipped once and not met again.
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (!j.is_object() || !j["event"].is_string() || !j["device"].is_string()) continue;
    events.push_back({j["event"].get<std::string>(), j["device"].get<std::string>(),
                      j.value("bus", std::string()), j.value("external", false),
                      j["media"].is_string() ? j["media"].get<std::string>() : std::string()});
  }
  return events;
}

// Unmounts, detaches, then removes the record and logs the event. A mount that is busy stops it
// before the detach, with the record kept so that unplug can be tried again; mounts already undone
// by then stay undone.
bool Lab::unplug(const std::string& name, std::string* error) {
  if (!IsLabDeviceName(name)) {
    *error = "\"" + name + "\" is not a device name";
    return false;
  }
  if (!IsWholeDiskName(name)) {
    *error = name + " is a partition; unplug takes a whole disk";
    return false;
  }
  FolderLock lock(folder_);
  auto disk = read(name);
  if (!disk) {
    *error = "no lab disk named " + name;
    return false;
  }
  if (BackingFile(disk->loop) != disk->image) {
    // Someone else's now (detached outside the lab and reused): leave it.
    unlink(recordPath(name).c_str());
    return true;
  }
  // The disk's devices: the loop and its partition nodes.
  std::vector<dev_t> ours;
  // Paths are kept beside device numbers because a FUSE mount can carry an anonymous number, with
  // the block device named only as its source.
  std::vector<std::string> ourPaths;
  std::string base = disk->loop.substr(disk->loop.rfind('/') + 1);
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/dev", ec)) {
    std::string file = entry.path().filename().string();
    if (file != base && file.rfind(base + "p", 0) != 0) continue;
    struct stat st;
    if (stat(entry.path().c_str(), &st) == 0 && S_ISBLK(st.st_mode)) {
      ours.push_back(st.st_rdev);
      ourPaths.push_back(entry.path().string());
    }
  }
  std::vector<LabMount> mounts = ReadMountTable();
  // Goes from the newest mount back, so that a mount lying on or inside another is undone before
  // the one beneath it.
  for (auto it = mounts.rbegin(); it != mounts.rend(); ++it) {
    bool mine = std::find(ours.begin(), ours.end(), it->device) != ours.end() ||
                std::find(ourPaths.begin(), ourPaths.end(), it->source) != ourPaths.end() ||
                it->source == "/dev/" + name || it->source.rfind("/dev/" + name + "s", 0) == 0;
    if (!mine) continue;
    if (umount2(it->mountPoint.c_str(), 0) != 0) {
      *error = name + " is in use: " + it->mountPoint + " did not unmount (" +
               std::strerror(errno) + "); nothing was detached";
      return false;
    }
    // Only mount points under the state folder's volumes are removed; folders elsewhere belong to
    // whoever made them. rmdir removes nothing that still has contents.
    if (it->mountPoint.rfind(folder_ + "/volumes/", 0) == 0) rmdir(it->mountPoint.c_str());
  }
  // The partitions go before the disk, as they would on a real unplug.
  std::vector<std::string> devices;
  // Must come before the detach, as resolve reads the table through the loop. If it fails, only
  // the whole disk is announced, and its message is cleared because unplug carries on.
  if (auto device = resolve(name, error))
    for (auto it = device->table.partitions.rbegin(); it != device->table.partitions.rend(); ++it)
      devices.push_back(name + "s" + std::to_string(it->number));
  devices.push_back(name);
  error->clear();
  ToolResult detached = RunTool({kLosetup, "-d", disk->loop});
  if (detached.exitStatus != 0) {
    *error = "losetup could not detach " + disk->loop + ": " + Trim(detached.output);
    return false;
  }
  // A loop still open (mount.qntfs ends a moment after its unmount) is only
  // marked to detach on its last close; wait for that, a bounded time, so
  // that an unplug that reports success has left no loop behind.  sysfs
  // gives no notice of it, hence the polling.
  const uint64_t deadline = clock::SystemClock().UptimeNanos() + 10 * clock::kNanosPerSecond;
  while (BackingFile(disk->loop) == disk->image) {
    if (clock::SystemClock().UptimeNanos() >= deadline) {
      *error = disk->loop + " is still held open by another process; it detaches when that ends";
      // The record and mount points go even though the call reports failure, since the detach has
      // already been requested and takes effect on the last close.
      unlink(recordPath(name).c_str());
      ForgetMountPoints(folder_, name);
      return false;
    }
    usleep(20000);
  }
  unlink(recordPath(name).c_str());
  ForgetMountPoints(folder_, name);
  logEvents("disappeared", *disk, devices);
  return true;
}

bool Lab::reset(std::string* error) {
  bool all = true;
  // disks() returns a copy, so unplug can delete records during the loop. One failure does not
  // stop the rest; the messages are joined with "; ".
  for (const LabDisk& disk : disks()) {
    std::string why;
    if (!unplug(disk.name, &why)) {
      all = false;
      *error += (error->empty() ? "" : "; ") + why;
    }
  }
  return all;
}

bool Lab::rereadPartitions(const std::string& name, std::string* error) {
  if (!IsWholeDiskName(name)) {
    *error = "\"" + name + "\" is not a whole disk name";
    return false;
  }
  FolderLock lock(folder_);
  auto disk = read(name);
  if (!disk || BackingFile(disk->loop) != disk->image) {
    *error = "no lab disk named " + name;
    return false;
  }
  // Asks the kernel rather than the table, because the table on the disk may already differ from
  // the partitions registered earlier.
  std::vector<int> old = KernelPartitions(disk->loop);
  // Every old partition goes before any new one is added, so a failure
  // leaves the old set (the kernel refuses to delete an open partition).
  if (!DeletePartitions(disk->loop, old, error)) return false;
  std::vector<std::string> numbers;
  if (!AddPartitions(disk->loop, error, &numbers)) return false;
  std::vector<std::string> gone, came;
  for (auto it = old.rbegin(); it != old.rend(); ++it)
    gone.push_back(name + "s" + std::to_string(*it));
  for (const auto& n : numbers) came.push_back(name + "s" + n);
  // A partition present both before and after is announced as gone and then as new, because it
  // really was removed and added again.
  logEvents("disappeared", *disk, gone);
  logEvents("appeared", *disk, came);
  return true;
}

// Takes no lock, so unplug can call it while holding one. The table is read from the device on
// every call, so a rewritten table shows at once, whatever partitions the kernel has registered.
std::optional<LabDevice> Lab::resolve(const std::string& name, std::string* error) const {
  if (!IsLabDeviceName(name)) {
    *error = "\"" + name + "\" is not a device name";
    return std::nullopt;
  }
  size_t slice = name.find('s', 4);
  std::string whole = name.substr(0, slice);
  auto disk = read(whole);
  if (!disk || BackingFile(disk->loop) != disk->image) {
    *error = "no lab disk named " + whole;
    return std::nullopt;
  }
  LabDevice device;
  device.disk = *disk;
  int fd = open(disk->loop.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *error = disk->loop + ": " + std::strerror(errno);
    return std::nullopt;
  }
  device.table = ReadTableOf(fd, &device.diskBytes);
  close(fd);
  // For a whole disk, partition stays empty, which is how name() and blockDevice() tell the two
  // cases apart.
  if (slice != std::string::npos) {
    int number = std::stoi(name.substr(slice + 1));
    for (const Partition& p : device.table.partitions)
      if (p.number == number) device.partition = p;
    if (!device.partition) {
      *error = "no partition " + name;
      return std::nullopt;
    }
  }
  return device;
}

}  // namespace qm::disklab
