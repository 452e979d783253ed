/*
 * Checks an erase request, frees the target, rewrites what has to change on it and hands back the
 * name of the fresh volume. Both entry points settle the format, name and target before they touch
 * a mount, and unmount before they write. The whole-disk path then feeds a script to sfdisk, has
 * the lab read the table again and resolves the disk anew, since its earlier copy holds the old
 * partitions. Both end in the same formatting step. A failure returns false with the reason in
 * `error`, and `made` is set only once formatting has succeeded.
 */
#include "disklab/erase.h"

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <optional>

#include "disklab/mount_table.h"
#include "disklab/run_tool.h"

namespace qm::disklab {
namespace {

enum class Kind { ntfs, exfat, fat, ext4 };

// One row per supported file system: `title` is for progress lines, and the two type strings go
// unchanged into the sfdisk script, GUIDs for GPT and hex codes for MBR. The pointers refer to
// literals and constants, so copies of the struct stay valid.
struct LabFormat {
  Kind kind;
  const char* title;
  const char* gptType;
  const char* mbrType;
};

constexpr const char* kBasicData = "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7";
constexpr const char* kLinuxData = "0FC63DAF-8483-4772-8E79-3D69D8477DE4";
constexpr const char* kEfiSystem = "C12A7328-F81F-11D2-BA4B-00A0C93EC93B";
constexpr const char* kSfdisk = "/usr/sbin/sfdisk";
// Compared with >=, so a disk of exactly 2147483648 bytes already gets the EFI partition.
constexpr uint64_t kEfiThreshold = 2ull << 30;

// The cast matters: std::tolower is undefined for a negative char, which a UTF-8 byte can be where
// char is signed.
std::string Lower(std::string s) {
  for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::optional<LabFormat> FormatNamed(const std::string& personality, std::string* error) {
  std::string p = Lower(personality);
  if (p == "quillmere" || p == "ntfs") return LabFormat{Kind::ntfs, "NTFS", kBasicData, "7"};
  if (p == "exfat") return LabFormat{Kind::exfat, "ExFAT", kBasicData, "7"};
  if (p == "ms-dos" || p == "ms-dos fat32" || p == "fat32")
    return LabFormat{Kind::fat, "MS-DOS (FAT)", kBasicData, "c"};
  if (p == "ext4") return LabFormat{Kind::ext4, "ext4", kLinuxData, "83"};
  if (p == "apfs" || p == "apfsx" || p == "jhfs+" || p == "hfs+" || p == "jhfsx")
    *error = personality + " does not exist on Linux: the lab cannot create it";
  else
    *error = "unknown file system personality \"" + personality + "\"";
  return std::nullopt;
}

std::string StripDev(const std::string& name) {
  return name.rfind("/dev/", 0) == 0 ? name.substr(5) : name;
}

// Bytes from 0x80 up pass, so UTF-8 names are accepted. Control characters must not: the name goes
// into a line-based sfdisk script, where a newline would begin another entry.
bool NameIsUsable(const std::string& name, std::string* error) {
  bool control = std::any_of(name.begin(), name.end(),
                             [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
  if (name.empty() || control || name.find('/') != std::string::npos) {
    *error = "\"" + name + "\" is not a usable volume name";
    return false;
  }
  return true;
}

// Unmounts what is mounted from `device` (not forced); false with the reason
// when something stays mounted.
bool UnmountDevice(const LabDevice& device, std::string* error) {
  // A failed stat leaves rdev at 0, which switches off the match by device number below; the match
  // by source text still works.
  struct stat st;
  dev_t rdev = stat(device.blockDevice().c_str(), &st) == 0 ? st.st_rdev : 0;
  std::vector<LabMount> mounts = ReadMountTable();
  // Walked backwards so that a later mount, which may sit on top of or inside an earlier one, goes
  // first. The first failure ends the walk, and volumes already unmounted stay so.
  for (auto it = mounts.rbegin(); it != mounts.rend(); ++it) {
    // The source is compared too because a FUSE mount can carry a device number of its own, and
    // under both names because NTFS is formatted through the /dev/ lab name and the others through
    // the block device.
    bool ours = (rdev != 0 && it->device == rdev) || it->source == device.blockDevice() ||
                it->source == "/dev/" + device.name();
    if (!ours) continue;
    if (umount2(it->mountPoint.c_str(), 0) != 0) {
      *error = "Couldn't unmount " + device.name() + " at " + it->mountPoint + ": " +
               std::strerror(errno) + (errno == EBUSY ? " (resource busy; in use)" : "");
      return false;
    }
  }
  return true;
}

// The path of a program in the running executable's own directory: /opt/lab/diskutil gives
// /opt/lab/newfs_fskit. readlink adds no terminating zero, so the string is built from the
// returned length.
std::string Beside(const std::string& program) {
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  std::string path = n > 0 ? std::string(self, size_t(n)) : std::string("/");
  return path.substr(0, path.rfind('/') + 1) + program;
}

// Expects the device to be unmounted already. Arguments travel as a vector, so spaces in `name`
// need no quoting.
bool Format(const LabDevice& device, const LabFormat& format, const std::string& name,
            const EraseProgress& say, std::string* error) {
  say("Formatting " + device.name() + " as " + format.title + " with name " + name);
  std::vector<std::string> argv;
  switch (format.kind) {
    case Kind::ntfs:
      argv = {Beside("newfs_fskit"), "-t", "qntfs", "-v", name, "/dev/" + device.name()};
      break;
    case Kind::exfat:
      argv = {"/usr/sbin/mkfs.exfat", "-L", name, device.blockDevice()};
      break;
    case Kind::fat:
      argv = {"/usr/sbin/mkfs.fat", "-n", name, device.blockDevice()};
      break;
    case Kind::ext4:
      argv = {"/usr/sbin/mkfs.ext4", "-q", "-F", "-L", name, device.blockDevice()};
      break;
  }
  if (access(argv[0].c_str(), X_OK) != 0) {
    *error = argv[0] + " is not installed";
    return false;
  }
  // The formatter's lines are passed on as it prints them (a copy of `say`:
  // the runner's reader may outlive this call).
  ToolRun run;
  run.onLine = [say](const std::string& line) {
    if (!line.empty()) say(line);
  };
  ToolResult r = RunTool(argv, std::move(run));
  // The deadline is tested before the negative status so that a run stopped for time is reported
  // as such and not as a plain signal.
  if (r.exitStatus != 0) {
    *error = "Formatting " + device.name() + " failed: " + argv[0] + " ended with " +
             (r.timedOut ? std::string("a kill at its deadline")
              : r.exitStatus < 0 ? std::string("a signal")
                                 : "status " + std::to_string(r.exitStatus));
    return false;
  }
  return true;
}

}  // namespace

bool EraseDisk(Lab& lab, const std::string& personality, const std::string& name,
               const std::string& scheme, const std::string& diskArgument, const EraseProgress& say,
               std::string* error, std::string* made) {
  auto format = FormatNamed(personality, error);
  if (!format || !NameIsUsable(name, error)) return false;
  std::string s = Lower(scheme);
  if (s != "gpt" && s != "mbr") {
    *error = "unknown partition scheme \"" + scheme + "\" (GPT or MBR)";
    return false;
  }
  std::string diskName = StripDev(diskArgument);
  auto disk = lab.resolve(diskName, error);
  if (!disk) return false;
  if (disk->partition) {
    *error = diskName + " is a partition; eraseDisk takes a whole disk";
    return false;
  }
  say("Started erase on " + diskName);
  say("Unmounting disk");
  // Partitions first, then the disk itself, which may carry a file system without any table.
  for (const Partition& p : disk->table.partitions) {
    LabDevice part = *disk;
    part.partition = p;
    if (!UnmountDevice(part, error)) return false;
  }
  if (!UnmountDevice(*disk, error)) return false;
  say("Creating the partition map");
  std::string script;
  // The data line names no size, so sfdisk gives it the space that is left. For ext4 named Data on
  // an 8 GiB disk the script is the label, the 200 MiB EFI line and a Linux data line named
  // "Data"; at 1 GiB the EFI line is absent.
  if (s == "gpt") {
    script = "label: gpt\n";
    if (disk->diskBytes >= kEfiThreshold)
      script += std::string("size=200MiB, type=") + kEfiSystem + ", name=\"EFI System Partition\"\n";
    script += std::string("type=") + format->gptType + ", name=\"" + name + "\"\n";
  } else {
    // A DOS table has no field for partition names, so the name reaches only the formatter.
    script = std::string("label: dos\ntype=") + format->mbrType + "\n";
  }
  ToolRun sfdisk;
  sfdisk.input = script;
  // sfdisk is told to leave the kernel's view alone, as the lab activates the partitions itself
  // below. Wiping removes old signatures that could otherwise still be detected as the previous
  // file system.
  ToolResult written = RunTool({kSfdisk, "--no-reread", "--no-tell-kernel", "--wipe", "always",
                                "--wipe-partitions", "always", "-q", disk->blockDevice()},
                               std::move(sfdisk));
  if (!written.started || written.exitStatus != 0) {
    *error = "Creating the partition map of " + diskName + " failed: " +
             (written.started ? written.output : std::string(kSfdisk) + " is not installed");
    return false;
  }
  say("Waiting for partitions to activate");
  // From here on the old table is gone: a later failure leaves the new partitions in place without
  // a finished volume.
  if (!lab.rereadPartitions(diskName, error)) return false;
  auto fresh = lab.resolve(diskName, error);
  // resolve may succeed and still show no partitions; only then is `error` empty and filled here,
  // so a reason given by resolve is kept.
  if (!fresh || fresh->table.partitions.empty()) {
    if (error->empty()) *error = "no partition on " + diskName + " after the erase";
    return false;
  }
  LabDevice data = *fresh;
  // The last partition is the data one in every layout: second after the EFI partition, or the
  // only one.
  data.partition = fresh->table.partitions.back();
  if (!Format(data, *format, name, say, error)) return false;
  *made = data.name();
  say("Finished erase on " + diskName);
  return true;
}

// The partition table is not written here, so the device resolved at the start stays valid to the
// end and needs no second lookup.
bool EraseVolume(Lab& lab, const std::string& personality, const std::string& name,
                 const std::string& deviceArgument, const EraseProgress& say, std::string* error,
                 std::string* made) {
  auto format = FormatNamed(personality, error);
  if (!format || !NameIsUsable(name, error)) return false;
  std::string deviceName = StripDev(deviceArgument);
  auto device = lab.resolve(deviceName, error);
  if (!device) return false;
  if (!device->partition) {
    *error = deviceName + " is a whole disk; eraseVolume takes a partition (use eraseDisk)";
    return false;
  }
  say("Started erase on " + deviceName);
  say("Unmounting disk");
  if (!UnmountDevice(*device, error)) return false;
  if (!Format(*device, *format, name, say, error)) return false;
  *made = device->name();
  say("Finished erase on " + deviceName);
  return true;
}

}  // namespace qm::disklab
