/*
 * Builds the property lists that describe lab disks from the partition table, the disk's profile,
 * the mount table and a probe of the volume's first bytes. ProbeVolume tells the file system by
 * its signature and runs the external reader for NTFS details. InfoDictionary joins those facts
 * with the mount state, and ListDictionary calls it for each volume and copies a few of its keys.
 * DeviceWithVolumeUUID goes the other way, probing volumes until one matches. Nothing is kept
 * between calls, so each answer reflects the devices and mounts as they are at that moment.
 */
#include "disklab/disk_info.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <strings.h>

#include "disklab/mount_table.h"
#include "disklab/plist_writer.h"
#include "disklab/run_tool.h"

namespace qm::disklab {
namespace {

using helperkit::PropertyList;
using Dictionary = PropertyList::Dictionary;

// A non-empty QNTFS_LAB_READER wins. Otherwise the name of the running program is swapped for the
// reader's, so /opt/lab/diskutil gives /opt/lab/qntfs-rdr. If the link cannot be read, the bare
// name is left.
std::string ReaderPath() {
  if (const char* chosen = std::getenv("QNTFS_LAB_READER"); chosen && *chosen) return chosen;
  char self[4096];
  // readlink adds no terminating zero, so the string is built from the returned length.
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return "qntfs-rdr";
  std::string path(self, size_t(n));
  return path.substr(0, path.rfind('/') + 1) + "qntfs-rdr";
}

// A label that fills its whole field has no terminating zero, so the scan also stops at max.
std::string Label(const uint8_t* bytes, size_t max) {
  size_t n = 0;
  while (n < max && bytes[n] != 0) ++n;
  return std::string(reinterpret_cast<const char*>(bytes), n);
}

struct Profiled {
  bool internal, removable, removableMedia, ejectable;
  const char* bus;
};

// The values are positional, in the order of Profiled's fields. The return after the switch
// answers for a value outside the three enumerators.
Profiled FactsOf(Profile profile) {
  switch (profile) {
    case Profile::usb: return {false, false, false, true, "USB"};
    case Profile::internal: return {true, false, false, false, "PCI-Express"};
    case Profile::image: return {false, false, false, true, "Disk Image"};
  }
  return {false, false, false, true, "Disk Image"};
}

struct KindNames {
  const char* type;
  const char* name;
  const char* userVisible;
};

// An unknown kind gives empty strings, not null pointers, so the callers can build std::string
// from them directly.
KindNames NamesOf(const std::string& kind) {
  if (kind == "ntfs") return {"ntfs", "NTFS", "Windows NT File System (NTFS)"};
  if (kind == "ext4") return {"ext4", "ext4", "Linux ext4"};
  if (kind == "exfat") return {"exfat", "ExFAT", "ExFAT"};
  if (kind == "msdos") return {"msdos", "MS-DOS FAT32", "MS-DOS (FAT32)"};
  return {"", "", ""};
}

// The mount of a block device, matched by its number or by the source name
// (a FUSE mount has an anonymous number; its source names the device).
std::optional<LabMount> MountOf(const LabDevice& device) {
  struct stat st;
  // st holds data only when stat succeeded. haveNode guards its use in the loop, and without a
  // node the source names still have to match.
  bool haveNode = stat(device.blockDevice().c_str(), &st) == 0 && S_ISBLK(st.st_mode);
  // The first match in table order is returned, so a device mounted at two places reports only the
  // earlier entry.
  for (const LabMount& m : ReadMountTable()) {
    if ((haveNode && m.device == st.st_rdev) || m.source == device.blockDevice() ||
        m.source == "/dev/" + device.name())
      return m;
  }
  return std::nullopt;
}

void PutProfile(Dictionary& d, const LabDevice& device) {
  Profiled p = FactsOf(device.disk.profile);
  Put(d, "Internal", {p.internal});
  Put(d, "Removable", {p.removable});
  Put(d, "RemovableMedia", {p.removableMedia});
  Put(d, "Ejectable", {p.ejectable});
  Put(d, "BusProtocol", {std::string(p.bus)});
  Put(d, "MediaName", {MediaNameOf(device.disk)});
  Put(d, "SMARTStatus", {std::string("Not Supported")});
}

}  // namespace

// The top 16 bits form the fourth group and the low 48 bits the last. Serial 0x1A2B3C4D5E6F7081
// gives 514E5446-5300-4000-1A2B-3C4D5E6F7081, which is 36 characters and fits the buffer with its
// terminator.
std::string NtfsVolumeUUID(uint64_t serial) {
  char s[40];
  std::snprintf(s, sizeof s, "514E5446-5300-4000-%04" PRIX64 "-%012" PRIX64, serial >> 48,
                serial & uint64_t{0xFFFFFFFFFFFF});
  return s;
}

// Failure is not reported as an error: a disk that cannot be opened, a short read or an unknown
// signature all return facts with an empty kind.
VolumeFacts ProbeVolume(const LabDevice& device) {
  VolumeFacts facts;
  uint64_t offset = device.partition ? device.partition->firstByte : 0;
  // A whole disk with a partition table holds no file system of its own, so its first sectors must
  // not be taken for one.
  if (!device.partition && device.table.scheme != TableScheme::none) return facts;
  // The signature is read through the whole disk's loop device at the partition's byte offset, so
  // this step does not depend on the kernel's partition node. The NTFS reader below is given the
  // device's own node instead.
  int fd = open(device.disk.loop.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return facts;
  uint8_t s[2048] = {};
  // 2048 bytes reach past the ext4 superblock fields used below, which start at byte 1024 and end
  // at 1160.
  ssize_t n = pread(fd, s, sizeof s, off_t(offset));
  close(fd);
  if (n < ssize_t(sizeof s)) return facts;
  if (std::memcmp(s + 3, "NTFS    ", 8) == 0) {
    facts.kind = "ntfs";
    ToolResult info = RunTool({ReaderPath(), "info", device.blockDevice()});
    std::istringstream lines(info.output);
    std::string line;
    // When the reader fails, its output is ignored: the kind stays "ntfs" while label and UUID
    // stay empty. The serial is parsed as hexadecimal from the text after the seven characters of
    // "serial ".
    while (info.exitStatus == 0 && std::getline(lines, line)) {
      if (line.rfind("label ", 0) == 0) facts.label = line.substr(6);
      if (line.rfind("serial ", 0) == 0)
        facts.uuid = NtfsVolumeUUID(std::strtoull(line.c_str() + 7, nullptr, 16));
    }
  } else if (std::memcmp(s + 3, "EXFAT   ", 8) == 0) {
    // "FAT1" at offset 54 matches both FAT12 and FAT16, while FAT32 keeps its type text at offset
    // 82.
    facts.kind = "exfat";
  } else if (std::memcmp(s + 82, "FAT32   ", 8) == 0 || std::memcmp(s + 54, "FAT1", 4) == 0) {
    facts.kind = "msdos";
  } else if (s[1080] == 0x53 && s[1081] == 0xEF) {
    facts.kind = "ext4";
    facts.label = Label(s + 1024 + 120, 16);
    const uint8_t* u = s + 1024 + 104;
    char text[40];
    std::snprintf(text, sizeof text,
                  "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", u[0],
                  u[1], u[2], u[3], u[4], u[5], u[6], u[7], u[8], u[9], u[10], u[11], u[12], u[13],
                  u[14], u[15]);
    facts.uuid = text;
  }
  return facts;
}

PropertyList InfoDictionary(const LabDevice& device) {
  Dictionary d;
  bool whole = !device.partition;
  uint64_t bytes = whole ? device.diskBytes : device.partition->bytes;
  Put(d, "DeviceIdentifier", {device.name()});
  Put(d, "DeviceNode", {"/dev/" + device.name()});
  Put(d, "WholeDisk", {whole});
  Put(d, "ParentWholeDisk", {device.disk.name});
  Put(d, "Size", {int64_t(bytes)});
  Put(d, "TotalSize", {int64_t(bytes)});
  PutProfile(d, device);
  // A partitioned disk ends here, before any probing, so keys such as FilesystemType and
  // WritableVolume are absent for it and readers must allow for that.
  if (whole && device.table.scheme != TableScheme::none) {
    Put(d, "Content", {device.table.contentName()});
    Put(d, "VolumeName", {std::string()});
    Put(d, "Mounted", {false});
    Put(d, "MountPoint", {std::string()});
    return {d};
  }
  VolumeFacts facts = ProbeVolume(device);
  KindNames names = NamesOf(facts.kind);
  Put(d, "Content", {device.partition ? device.partition->content : std::string()});
  if (device.partition && !device.partition->partitionGuid.empty())
    Put(d, "DiskUUID", {device.partition->partitionGuid});
  std::optional<LabMount> mount = MountOf(device);
  // A mounted volume gets these keys even when its signature is unknown. The type then comes from
  // the mount table and both names are empty.
  if (!facts.kind.empty() || mount) {
    // Mounted, the type is what the mount table says ("qntfs" for the module).
    Put(d, "FilesystemType", {mount ? mount->fileSystem : std::string(names.type)});
    Put(d, "FilesystemName", {std::string(names.name)});
    Put(d, "FilesystemUserVisibleName", {std::string(names.userVisible)});
  }
  Put(d, "VolumeName", {facts.label});
  if (!facts.uuid.empty()) Put(d, "VolumeUUID", {facts.uuid});
  Put(d, "Mounted", {bool(mount)});
  Put(d, "MountPoint", {mount ? mount->mountPoint : std::string()});
  Put(d, "WritableVolume", {mount && !mount->readOnly});
  struct statvfs vs;
  // Free space is known only through a mount, so the key is left out when there is none or statvfs
  // fails. The product is taken in 64 bits, so 3000000 blocks of 4096 bytes do not overflow.
  if (mount && statvfs(mount->mountPoint.c_str(), &vs) == 0)
    Put(d, "FreeSpace", {int64_t(uint64_t(vs.f_bavail) * vs.f_frsize)});
  Put(d, "FileVault", {false});
  Put(d, "Encryption", {false});
  return {d};
}

// *ok turns false only when one disk was asked for and it cannot be resolved or is a partition. In
// a full listing such a disk is skipped, but *error may still have been filled, so callers have to
// go by *ok.
PropertyList ListDictionary(const Lab& lab, const std::optional<std::string>& disk,
                            std::string* error, bool* ok) {
  *ok = true;
  std::vector<std::string> names;
  if (disk) {
    names.push_back(*disk);
  } else {
    for (const LabDisk& d : lab.disks()) names.push_back(d.name);
  }
  PropertyList::Array all, wholeDisks, entries, volumes;
  for (const std::string& name : names) {
    auto device = lab.resolve(name, error);
    if (!device || device->partition) {
      if (device) *error = name + " is not a whole disk";
      if (disk) {
        *ok = false;
        return {};
      }
      continue;
    }
    all.push_back({name});
    wholeDisks.push_back({name});
    Dictionary entry;
    Put(entry, "DeviceIdentifier", {name});
    Put(entry, "Size", {int64_t(device->diskBytes)});
    if (device->table.scheme == TableScheme::none) {
      // A whole-disk volume: the disk itself carries the volume's keys.
      PropertyList info = InfoDictionary(*device);
      // Only keys present in the information dictionary are copied, so a volume without a UUID
      // gets no VolumeUUID key here either.
      for (const char* key : {"Content", "VolumeName", "MountPoint", "VolumeUUID"})
        if (const PropertyList* v = info.find(key)) Put(entry, key, *v);
    } else {
      Put(entry, "Content", {device->table.contentName()});
      PropertyList::Array partitions;
      for (const Partition& p : device->table.partitions) {
        // A partition is described by a copy of its disk's LabDevice with the partition field set.
        // name() and InfoDictionary then answer for the partition.
        LabDevice part = *device;
        part.partition = p;
        PropertyList info = InfoDictionary(part);
        Dictionary pd;
        Put(pd, "DeviceIdentifier", {part.name()});
        Put(pd, "Content", {p.content});
        Put(pd, "Size", {int64_t(p.bytes)});
        for (const char* key : {"VolumeName", "MountPoint", "DiskUUID", "VolumeUUID"})
          if (const PropertyList* v = info.find(key)) Put(pd, key, *v);
        all.push_back({part.name()});
        // InfoDictionary writes an empty MountPoint for an unmounted partition, so the text has to
        // be tested as well as the key.
        if (auto mp = info.text("MountPoint"); mp && !mp->empty()) volumes.push_back({part.name()});
        partitions.push_back({pd});
      }
      Put(entry, "Partitions", {partitions});
    }
    entries.push_back({entry});
  }
  Dictionary top;
  Put(top, "AllDisks", {all});
  Put(top, "AllDisksAndPartitions", {entries});
  Put(top, "VolumesFromDisks", {volumes});
  Put(top, "WholeDisks", {wholeDisks});
  return {top};
}

// Volumes are probed in registry order and the first match wins. Each NTFS candidate starts the
// reader program, so a lookup can run several processes.
std::optional<LabDevice> DeviceWithVolumeUUID(const Lab& lab, const std::string& uuid) {
  std::string ignored;
  for (const LabDisk& disk : lab.disks()) {
    auto device = lab.resolve(disk.name, &ignored);
    if (!device) continue;
    std::vector<LabDevice> candidates;
    // The disk itself is a candidate only when it has no table; otherwise its partitions are.
    if (device->table.scheme == TableScheme::none) candidates.push_back(*device);
    for (const Partition& p : device->table.partitions) {
      LabDevice part = *device;
      part.partition = p;
      candidates.push_back(part);
    }
    for (const LabDevice& c : candidates) {
      std::string found = ProbeVolume(c).uuid;
      // The empty check keeps an empty argument from matching a volume that has no UUID.
      if (!found.empty() && strcasecmp(found.c_str(), uuid.c_str()) == 0) return c;
    }
  }
  return std::nullopt;
}

}  // namespace qm::disklab
