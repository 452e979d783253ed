// diskutil, as the lab provides it over its loop devices:
//
//   diskutil info -plist DEVICE|VOLUME-UUID
//   diskutil list -plist [diskN]
//   diskutil apfs list -plist          no containers (the lab has no APFS)
//   diskutil mount [readOnly] DEVICE   after the approvers (arbitration.h)
//                                      agreed, at $QNTFS_LAB_VOLUMES (else /Volumes)
//                                      /<volume name or device>: NTFS through
//                                      mount.qntfs, ext4 by the kernel, exFAT
//                                      through exfat-fuse
//   diskutil unmount [force] DEVICE
//   diskutil eject diskN|DEVICE        unmounts every volume of the disk and
//                                      takes the disk out of the lab
//   diskutil verifyVolume DEVICE       checks the volume without writing
//                                      with Debian's checker of its file
//                                      system (e2fsck -n -f, fsck.exfat -n,
//                                      fsck.vfat -n); exit 0 when clean, 4
//                                      when it found damage, 1 when it could
//                                      not check
//   diskutil eraseDisk FORMAT NAME GPT|MBR diskN
//   diskutil eraseVolume FORMAT NAME diskNsM
//                                      (erase.h: partition table by sfdisk,
//                                      NTFS through newfs_fskit, ExFAT, FAT
//                                      and ext4 through Debian's mkfs tools)
//
// The plists carry the keys that the helper and the app read.  Refusals
// print one line and exit 1; a busy unmount names the holders (from lsof)
// with the words the app matches ("in use", "resource busy").

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "disklab/arbitration.h"
#include "disklab/disk_info.h"
#include "disklab/erase.h"
#include "disklab/module_tools.h"
#include "disklab/plist_writer.h"
#include "disklab/run_tool.h"
#include "disklab/simulated_tools.h"

namespace {

using namespace qm::disklab;

int Usage() {
  std::fprintf(stderr,
               "usage: diskutil info -plist DEVICE\n"
               "       diskutil list -plist [DISK]\n"
               "       diskutil apfs list -plist\n"
               "       diskutil mount [readOnly] DEVICE\n"
               "       diskutil unmount [force] DEVICE\n"
               "       diskutil eject DEVICE\n"
               "       diskutil verifyVolume DEVICE\n"
               "       diskutil eraseDisk FORMAT NAME GPT|MBR DISK\n"
               "       diskutil eraseVolume FORMAT NAME DEVICE\n"
               "(the disk lab's stand-in: lab disks only)\n");
  return 2;
}

int Fail(const std::string& why) {
  std::fprintf(stderr, "%s\n", why.c_str());
  return 1;
}

std::string StripDev(std::string name) {
  return name.rfind("/dev/", 0) == 0 ? name.substr(5) : name;
}

// Command names of the processes holding files under `path`.
std::string Holders(const std::string& path) {
  ToolResult r = RunTool({"/usr/bin/lsof", "-w", "-F", "c", "--", path});
  std::set<std::string> names;
  std::istringstream lines(r.output);
  std::string line;
  while (std::getline(lines, line))
    if (line.size() > 1 && line[0] == 'c') names.insert(line.substr(1));
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : ", ") + n;
  return out;
}

int Unmount(const Lab& lab, const LabDevice& device, bool force) {
  qm::helperkit::PropertyList info = InfoDictionary(device);
  auto mountPoint = info.text("MountPoint");
  if (!mountPoint || mountPoint->empty())
    return Fail("Volume on " + device.name() + " is not mounted");
  if (umount2(mountPoint->c_str(), force ? MNT_DETACH : 0) != 0) {
    int err = errno;
    std::string holders = err == EBUSY ? Holders(*mountPoint) : "";
    return Fail("Unmount of " + device.name() + " failed: " + std::strerror(err) +
                (err == EBUSY ? " (resource busy; in use by " +
                                    (holders.empty() ? std::string("unknown processes") : holders) + ")"
                              : ""));
  }
  lab.noteMountChanges();
  std::printf("Volume %s on %s unmounted\n", info.text("VolumeName").value_or("").c_str(),
              device.name().c_str());
  return 0;
}

int Mount(const Lab& lab, const LabDevice& device, bool readOnly) {
  qm::helperkit::PropertyList info = InfoDictionary(device);
  if (auto mp = info.text("MountPoint"); mp && !mp->empty())
    return Fail("Volume on " + device.name() + " is already mounted at " + *mp);
  // As the system's mount does, the approvers are asked first.
  std::string refused;
  if (!ApproveMount(lab, device, &refused))
    return Fail("Volume on " + device.name() + " failed to mount: " + refused);
  std::string type = info.text("FilesystemType").value_or("");
  std::string name = info.text("VolumeName").value_or("");
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
    name = device.name();
  const char* chosen = std::getenv("QNTFS_LAB_VOLUMES");
  std::string folder = chosen && *chosen ? chosen : "/Volumes";
  mkdir(folder.c_str(), 0755);
  std::string mountPoint = folder + "/" + name;
  if (mkdir(mountPoint.c_str(), 0755) != 0 && errno != EEXIST)
    return Fail("Volume on " + device.name() + " failed to mount: " + mountPoint + ": " +
                std::strerror(errno));
  if (type == "ntfs") {
    ToolResult r = RunTool({ModuleProgram("mount.qntfs"), "-o",
                            readOnly ? "ro,allow_other" : "rw,allow_other", device.blockDevice(),
                            mountPoint});
    if (r.exitStatus != 0)
      return Fail("Volume on " + device.name() + " failed to mount: " + r.output);
  } else if (type == "exfat") {
    // The kernel here has no exFAT: Debian's FUSE driver serves it.
    const std::string fuse = "/usr/sbin/mount.exfat-fuse";
    if (access(fuse.c_str(), X_OK) != 0)
      return Fail("Volume on " + device.name() + " failed to mount: " + fuse + " is not installed");
    ToolResult r = RunTool({fuse, "-o", readOnly ? "ro" : "rw", device.blockDevice(), mountPoint});
    if (r.exitStatus != 0)
      return Fail("Volume on " + device.name() + " failed to mount: " + r.output);
  } else if (type == "ext4") {
    if (mount(device.blockDevice().c_str(), mountPoint.c_str(), "ext4",
              readOnly ? MS_RDONLY : 0, nullptr) != 0)
      return Fail("Volume on " + device.name() + " failed to mount: " + std::strerror(errno));
  } else {
    return Fail("Volume on " + device.name() + " failed to mount: no file system the lab mounts");
  }
  lab.noteMountChanges();
  std::printf("Volume %s on %s mounted\n", name.c_str(), device.name().c_str());
  return 0;
}

// The read-only check of a volume by the checker of its file system.  The
// checkers' own exit statuses follow fsck's convention (4: errors left
// uncorrected), except fsck.vfat's, whose 1 means the same.
int VerifyVolume(const LabDevice& device) {
  const std::string kind = ProbeVolume(device).kind;
  std::vector<std::string> argv;
  int damaged = 4;
  if (kind == "ext4") {
    argv = {"/usr/sbin/e2fsck", "-n", "-f", device.blockDevice()};
  } else if (kind == "exfat") {
    argv = {"/usr/sbin/fsck.exfat", "-n", device.blockDevice()};
  } else if (kind == "msdos") {
    argv = {"/usr/sbin/fsck.vfat", "-n", device.blockDevice()};
    damaged = 1;
  } else {
    return Fail("Error: no checker the lab runs for the volume on " + device.name());
  }
  if (access(argv[0].c_str(), X_OK) != 0) return Fail("Error: " + argv[0] + " is not installed");
  std::printf("Started file system verification on %s\n", device.name().c_str());
  std::fflush(stdout);
  ToolRun run;
  run.onLine = [](const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
  };
  ToolResult r = RunTool(argv, std::move(run));
  std::printf("File system check exit code is %d\n", r.exitStatus);
  if (r.exitStatus == 0) {
    std::printf("Finished file system verification on %s\n", device.name().c_str());
    return 0;
  }
  std::printf("Error: file system verification failed on %s\n", device.name().c_str());
  return r.exitStatus == damaged ? 4 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  std::string verb = argv[1];
  std::string error;
  auto lab = Lab::Open(&error);
  if (!lab) return Fail(error);
  if (verb == "info") {
    if (argc != 4 || std::string(argv[2]) != "-plist") return Usage();
    std::string name = StripDev(argv[3]);
    std::optional<LabDevice> device;
    if (IsLabDeviceName(name)) {
      device = lab->resolve(name, &error);
    } else if (name.size() == 36 && name.find('/') == std::string::npos) {
      device = DeviceWithVolumeUUID(*lab, name);
      error = "Could not find disk: " + name;
    } else {
      error = "Could not find disk: " + name;
    }
    if (!device) return Fail(error);
    std::fputs(qm::helperkit::PropertyList{InfoDictionary(*device)}.xml().c_str(), stdout);
    return 0;
  }
  if (verb == "list") {
    if ((argc != 3 && argc != 4) || std::string(argv[2]) != "-plist") return Usage();
    std::optional<std::string> disk;
    if (argc == 4) disk = StripDev(argv[3]);
    bool ok = false;
    auto listing = ListDictionary(*lab, disk, &error, &ok);
    if (!ok) return Fail(error);
    std::fputs(qm::helperkit::PropertyList{listing}.xml().c_str(), stdout);
    return 0;
  }
  if (verb == "apfs") {
    if (argc != 4 || std::string(argv[2]) != "list" || std::string(argv[3]) != "-plist") return Usage();
    std::fputs(ApfsListPlist().c_str(), stdout);
    return 0;
  }
  if (verb == "mount") {
    bool readOnly = argc == 4 && std::string(argv[2]) == "readOnly";
    if (argc != 3 && !readOnly) return Usage();
    auto device = lab->resolve(StripDev(argv[argc - 1]), &error);
    if (!device) return Fail(error);
    return Mount(*lab, *device, readOnly);
  }
  if (verb == "unmount") {
    bool force = argc == 4 && std::string(argv[2]) == "force";
    if (argc != 3 && !force) return Usage();
    auto device = lab->resolve(StripDev(argv[argc - 1]), &error);
    if (!device) return Fail(error);
    return Unmount(*lab, *device, force);
  }
  if (verb == "eject") {
    if (argc != 3) return Usage();
    auto device = lab->resolve(StripDev(argv[2]), &error);
    if (!device) return Fail(error);
    // Busy volumes are reported with their holders before anything goes.
    for (const Partition& p : device->table.partitions) {
      LabDevice part = *device;
      part.partition = p;
      auto mp = InfoDictionary(part).text("MountPoint");
      if (mp && !mp->empty() && Unmount(*lab, part, false) != 0) return 1;
    }
    if (!lab->unplug(device->disk.name, &error)) return Fail(error);
    std::printf("Disk %s ejected\n", device->disk.name.c_str());
    return 0;
  }
  if (verb == "verifyVolume") {
    if (argc != 3) return Usage();
    auto device = lab->resolve(StripDev(argv[2]), &error);
    if (!device) return Fail(error);
    return VerifyVolume(*device);
  }
  if (verb == "eraseDisk" || verb == "eraseVolume") {
    bool disk = verb == "eraseDisk";
    if (argc != (disk ? 6 : 5)) return Usage();
    auto say = [](const std::string& line) {
      std::printf("%s\n", line.c_str());
      std::fflush(stdout);
    };
    std::string made;
    bool ok = disk ? EraseDisk(*lab, argv[2], argv[3], argv[4], argv[5], say, &error, &made)
                   : EraseVolume(*lab, argv[2], argv[3], argv[4], say, &error, &made);
    if (!ok) return Fail("Error: " + error);
    // As diskutil does, the new volume is mounted; a volume the lab cannot
    // mount stays unmounted (the erase itself went well).
    if (auto device = lab->resolve(made, &error)) {
      std::fflush(stdout);
      if (Mount(*lab, *device, false) != 0) std::printf("%s was left unmounted\n", made.c_str());
    }
    return 0;
  }
  return Usage();
}
