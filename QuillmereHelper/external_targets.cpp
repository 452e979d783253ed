/*
 * Answers whether an unmount or eject may touch a device by joining diskutil property lists with
 * the mount table. isEligibleExternalTarget checks the device's own info first, gathers its mounts
 * (through volumesOnDisk for a whole disk or image), rules out the disks systemDisks finds, and
 * then follows APFS volumes to their roles and physical stores. The steps share one
 * DiskutilReader, so a listing that one step has read comes from the cache for the next, and a
 * failed read stays visible in the reader's flags after the plain no.
 */
#include "QuillmereHelper/external_targets.h"

#include <algorithm>
#include <memory>
#include <set>

#include "QuillmereHelper/fskit_mount.h"
#include "QuillmereHelper/spotlight_control.h"

namespace qm::helper {

using helperkit::PropertyList;

namespace {

const PropertyList::Array* arrayAt(const PropertyList& dictionary, std::string_view key) {
  const PropertyList* v = dictionary.find(key);
  return v ? std::get_if<PropertyList::Array>(&v->value) : nullptr;
}

// An array of dictionaries only (anything else in it: none).
const PropertyList::Array* dictionariesAt(const PropertyList& dictionary, std::string_view key) {
  const PropertyList::Array* a = arrayAt(dictionary, key);
  if (!a) return nullptr;
  // One element of another kind rejects the whole array instead of being skipped. An empty array
  // passes, so a listing with no containers still counts as read.
  for (const PropertyList& e : *a) {
    if (!e.dictionary()) return nullptr;
  }
  return a;
}

// A missing key and a value that is not a boolean both give none, so a test such as "!= true"
// refuses in either case.
std::optional<bool> booleanAt(const PropertyList& dictionary, std::string_view key) {
  const PropertyList* v = dictionary.find(key);
  if (!v) return std::nullopt;
  if (const bool* b = std::get_if<bool>(&v->value)) return *b;
  return std::nullopt;
}

// A volume with no roles, or with only erasable ones ("Backup").
bool rolesAreErasable(const PropertyList& volume) {
  const PropertyList* roles = volume.find("Roles");
  // No Roles key passes, and so does an empty array, because all_of is true on an empty range. A
  // Roles value that is not an array is refused.
  if (!roles) return true;
  const auto* list = std::get_if<PropertyList::Array>(&roles->value);
  if (!list) return false;
  return std::all_of(list->begin(), list->end(),
                     [](const PropertyList& r) { return std::get_if<std::string>(&r.value) && std::get<std::string>(r.value) == "Backup"; });
}

// The volume `device` among the "Volumes" of one container, or null.
const PropertyList* volumeIn(const PropertyList& container, const std::string& device) {
  const PropertyList::Array* volumes = arrayAt(container, "Volumes");
  if (!volumes) return nullptr;
  for (const PropertyList& v : *volumes) {
    // The result points into the container passed in, so it is valid only as long as that property
    // list lives.
    if (v.text("DeviceIdentifier") == device) return &v;
  }
  return nullptr;
}

// The volume `device` among the "Volumes" of all containers, or null.
const PropertyList* apfsVolume(const PropertyList::Array& containers, const std::string& device) {
  for (const PropertyList& c : containers) {
    if (const PropertyList* v = volumeIn(c, device)) return v;
  }
  return nullptr;
}

std::string withoutPrefix(const std::string& device, const std::string& prefix) {
  return device.compare(0, prefix.size(), prefix) == 0 ? device.substr(prefix.size()) : device;
}

// The whole disks that carry the running system, or none when one of them
// cannot be read.
std::optional<std::set<std::string>> systemDisks(const std::vector<MountEntry>& mounts, DiskutilReader& reader,
                                                 const TargetPaths& paths) {
  std::set<std::string> disks;
  const std::string diskPath = paths.devicePrefix + "disk";
  for (const MountEntry& m : mounts) {
    if (!isSystemMountPath(m.path)) continue;
    // With the default prefix, "com.apple.os.update-1@/dev/disk1s1" is cut to "/dev/disk1s1" and
    // then to "disk1s1", which adds disk1. If its info lists the physical store disk0s2, disk0 is
    // added as well. Sources that are not disks are passed over, not treated as failures.
    size_t at = m.device.rfind('@');
    std::string source = at == std::string::npos ? m.device : m.device.substr(at + 1);
    if (source.compare(0, diskPath.size(), diskPath) != 0) continue;
    std::string name = source.substr(paths.devicePrefix.size());
    std::optional<PropertyList> info = reader.plist({"info", "-plist", name});
    if (!info) return std::nullopt;
    if (std::optional<std::string> whole = wholeDiskName(name)) disks.insert(*whole);
    const PropertyList::Array* stores = arrayAt(*info, "APFSPhysicalStores");
    if (!stores) continue;
    for (const PropertyList& s : *stores) {
      std::optional<std::string> store = s.text("APFSPhysicalStore");
      // The DeviceIdentifier is consulted only when the APFSPhysicalStore key is absent. A store
      // whose whole disk can't be named ends the search with none, since a partial set would let a
      // system disk through.
      if (!s.find("APFSPhysicalStore")) store = s.text("DeviceIdentifier");
      std::optional<std::string> whole = store ? wholeDiskName(*store) : std::nullopt;
      if (!whole) return std::nullopt;
      disks.insert(*whole);
    }
  }
  return disks;
}

}  // namespace

std::optional<PropertyList> DiskutilReader::plist(const std::vector<std::string>& arguments) {
  std::string key;
  for (const std::string& a : arguments) key += (key.empty() ? "" : " ") + a;
  // The cache is asked before the clock, so an answer already read stays available after the hard
  // end.
  if (auto it = cache_.find(key); it != cache_.end()) return it->second;
  double left = secondsUntil(hardEnd_);
  if (left <= 0) {
    unreadable_ = true;
    return std::nullopt;
  }
  std::vector<std::string> args = diskutil_.arguments;
  args.insert(args.end(), arguments.begin(), arguments.end());
  auto lines = std::make_shared<LineCollector>();
  // The run gets the smaller of the remaining time and kRunLimit: with 60 s left it may take 5 s,
  // with 2 s left only 2 s.
  helperkit::ToolCheck t = runner_.runCollectingLines(diskutil_.path, args, std::nullopt,
                                                     std::min(left, kRunLimit), lines);
  if (t.stuck) stuck_ = true;
  if (!t.exitCode || *t.exitCode != 0 || t.timedOut || t.stuck) {
    unreadable_ = true;
    return std::nullopt;
  }
  std::string text;
  for (const std::string& line : lines->items()) text += (text.empty() ? "" : "\n") + line;
  std::optional<PropertyList> decoded = PropertyList::parse(text);
  if (!decoded || !decoded->dictionary()) {
    unreadable_ = true;
    return std::nullopt;
  }
  // Only output that decoded to a dictionary is stored or returned, which is why callers may use
  // dictionary() on a result without a null check.
  cache_.emplace(key, *decoded);
  return decoded;
}

std::optional<std::vector<MountEntry>> volumesOnDisk(const std::string& device, const std::vector<MountEntry>& mounts,
                                                     DiskutilReader& reader, const TargetPaths& paths) {
  if (mounts.empty()) return std::vector<MountEntry>{};
  std::set<std::string> names = {device};
  // An APFS volume is mounted from its container's disk number, not from that of the disk holding
  // the store. For device disk6 and a container disk5 with the store disk6s3, names becomes disk6
  // and disk5, so a mount of disk5s1 is found too.
  if (std::any_of(mounts.begin(), mounts.end(), [](const MountEntry& m) { return m.fileSystem == "apfs"; })) {
    std::optional<PropertyList> listing = reader.plist({"apfs", "list", "-plist"});
    if (!listing || listing->dictionary()->keys.empty()) return std::nullopt;
    const PropertyList::Array* containers = dictionariesAt(*listing, "Containers");
    if (!containers) return std::nullopt;
    for (const PropertyList& c : *containers) {
      const PropertyList::Array* stores = arrayAt(c, "PhysicalStores");
      if (!stores) continue;
      for (const PropertyList& s : *stores) {
        if (wholeDiskName(s.text("DeviceIdentifier").value_or("")) != device) continue;
        if (std::optional<std::string> reference = c.text("ContainerReference")) names.insert(*reference);
      }
    }
  }
  std::vector<MountEntry> out;
  for (const MountEntry& m : mounts) {
    // The prefix must be followed by a name. A snapshot source such as
    // "com.apple.os.update-1@/dev/disk1s1" fails the prefix test and is left out here; systemDisks
    // deals with those.
    if (m.device.size() <= paths.devicePrefix.size() ||
        m.device.compare(0, paths.devicePrefix.size(), paths.devicePrefix) != 0) {
      continue;
    }
    std::optional<std::string> whole = wholeDiskName(m.device.substr(paths.devicePrefix.size()));
    if (whole && names.count(*whole)) out.push_back(m);
  }
  return out;
}

bool isEligibleExternalTarget(const std::string& device, bool imageDisk, bool wholeDisk,
                              const std::vector<MountEntry>& mounts, DiskutilReader& reader,
                              const TargetPaths& paths) {
  std::optional<PropertyList> info = reader.plist({"info", "-plist", device});
  // The answer must be about the very device asked for; every later check relies on this info.
  if (!info || info->text("DeviceIdentifier") != device) return false;
  const bool isImage = info->text("BusProtocol") == "Disk Image";
  if (!isExternalOrImage(*info)) return false;

  const std::string devicePath = paths.devicePrefix + device;
  std::vector<MountEntry> listed;
  if (imageDisk || wholeDisk) {
    // The image flag is looked at first, so with both flags set the image rule applies. An image
    // is refused as a whole disk and a physical disk is refused as an image.
    if (imageDisk ? !isImage : isImage) return false;
    if (booleanAt(*info, "WholeDisk") != true) return false;
    std::optional<std::vector<MountEntry>> volumes = volumesOnDisk(device, mounts, reader, paths);
    if (!volumes) return false;
    listed = std::move(*volumes);
  } else {
    bool direct = std::any_of(mounts.begin(), mounts.end(), [&](const MountEntry& m) {
      return m.device == devicePath && isDirectMountUnder(paths.volumesRoot, m.path);
    });
    if (!direct) return false;
    // One direct mount isn't enough: all mounts of the device are collected, so a volume at
    // /Volumes/Stick that is also mounted at /Volumes/Stick/again is refused below.
    for (const MountEntry& m : mounts) {
      if (m.device == devicePath) listed.push_back(m);
    }
  }
  // A whole disk or image without mounted volumes has an empty list and passes this step.
  for (const MountEntry& m : listed) {
    if (!isDirectMountUnder(paths.volumesRoot, m.path)) return false;
  }

  std::optional<std::set<std::string>> system = systemDisks(mounts, reader, paths);
  if (!system) return false;
  std::optional<std::string> own = wholeDiskName(device);
  if (!own || system->count(*own)) return false;

  // For a single APFS volume the whole disk compared above is the container's, so the physical
  // stores are checked separately: each must be off the system disks and itself external or an
  // image.
  if (info->text("FilesystemType") == "apfs") {
    std::optional<std::string> reference = info->text("APFSContainerReference");
    if (!reference) return false;
    std::optional<PropertyList> listing = reader.plist({"apfs", "list", "-plist"});
    if (!listing) return false;
    std::optional<PropertyList> container = apfsContainer(*reference, *listing);
    if (!container) return false;
    const PropertyList* volume = volumeIn(*container, device);
    if (!volume || !rolesAreErasable(*volume)) return false;
    const PropertyList::Array* stores = arrayAt(*container, "PhysicalStores");
    // Without this test an empty store list would skip the loop and pass with no store examined.
    if (!stores || stores->empty()) return false;
    for (const PropertyList& s : *stores) {
      std::optional<std::string> store = s.text("DeviceIdentifier");
      std::optional<std::string> whole = store ? wholeDiskName(*store) : std::nullopt;
      if (!whole || system->count(*whole)) return false;
      std::optional<PropertyList> storeInfo = reader.plist({"info", "-plist", *store});
      if (!storeInfo || !isExternalOrImage(*storeInfo)) return false;
    }
  }

  if (imageDisk || wholeDisk) {
    std::vector<std::string> apfsDevices;
    // The info of a whole disk says nothing about the roles of its volumes, so each mounted APFS
    // volume is looked up in the listing. A volume the listing doesn't contain is refused.
    for (const MountEntry& m : listed) {
      if (m.fileSystem == "apfs") apfsDevices.push_back(withoutPrefix(m.device, paths.devicePrefix));
    }
    if (!apfsDevices.empty()) {
      std::optional<PropertyList> listing = reader.plist({"apfs", "list", "-plist"});
      const PropertyList::Array* containers = listing ? dictionariesAt(*listing, "Containers") : nullptr;
      if (!containers) return false;
      for (const std::string& d : apfsDevices) {
        const PropertyList* volume = apfsVolume(*containers, d);
        if (!volume || !rolesAreErasable(*volume)) return false;
      }
    }
  }
  return true;
}

}  // namespace qm::helper
