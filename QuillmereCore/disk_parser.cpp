// The disk description parsers (disk_parser.h).  Every reader of a key
// takes the value only when it has the type asked for; everything else
// counts as absent, so malformed tool output gives fallbacks, never errors,
// except where the header says a parse error is thrown.
#include "QuillmereCore/disk_parser.h"

#include <algorithm>
#include <array>
#include <set>

#include "QuillmereHelperKit/unicode_text.h"
#include "platform/unicode/utf8.h"

namespace qm::core {

using helperkit::asciiLowercased;
using helperkit::PropertyList;

namespace {

// Turns the disk tools' property lists and disk descriptions into volumes, quick entries, device
// names and connection kinds. The longest path is volume(): parseDictionary checks the top level,
// small typed readers such as this one fetch the keys, and connection() classifies the attachment.
// That result feeds the external test, which then bears on hiding, eligibility and the lock flag,
// so the order of steps inside volume() matters. quickEntries() takes a shorter path over the disk
// list and builds its rows through quickEntry(). Beyond constant tables the functions share no
// state, so they can be called in any order.
std::optional<std::string> textAt(const PropertyList& dict, std::string_view key) { return dict.text(key); }

std::optional<int64_t> integerAt(const PropertyList& dict, std::string_view key) {
  const PropertyList* v = dict.find(key);
  if (v == nullptr) return std::nullopt;
  if (const auto* i = std::get_if<int64_t>(&v->value)) return *i;
  return std::nullopt;
}

// The pointer refers into `dict`, so it must not outlive it. An empty array gives a non-null
// pointer, so a caller that wants the first element has to test for emptiness as well.
const PropertyList::Array* arrayAt(const PropertyList& dict, std::string_view key) {
  const PropertyList* v = dict.find(key);
  if (v == nullptr) return nullptr;
  return std::get_if<PropertyList::Array>(&v->value);
}

// The texts of an array value (non-text elements are skipped).
std::vector<std::string> textsAt(const PropertyList& dict, std::string_view key) {
  std::vector<std::string> out;
  if (const PropertyList::Array* a = arrayAt(dict, key)) {
    for (const PropertyList& e : *a) {
      if (const auto* t = std::get_if<std::string>(&e.value)) out.push_back(*t);
    }
  }
  return out;
}

// A plain ASCII range test: it does not depend on the locale and accepts negative char values, for
// which the C library's isdigit is undefined.
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Index after the digits starting at `i` (at least one), or npos.
size_t skipDigits(std::string_view s, size_t i) {
  // For "disk12s3" and i = 4 the scan stops at 6. When `i` is at the end or on a non-digit, j
  // stays equal to i and npos tells the caller that no digit was there.
  size_t j = i;
  while (j < s.size() && isDigit(s[j])) j++;
  return j > i ? j : std::string_view::npos;
}

// The names are stored in lower case, so callers must lower-case what they look up. "efi" is here
// but not among the roles below.
const std::set<std::string>& hiddenNames() {
  static const std::set<std::string> k{"efi", "preboot", "recovery", "vm", "update"};
  return k;
}
const std::set<std::string>& hiddenRoles() {
  static const std::set<std::string> k{"preboot", "recovery", "vm", "update"};
  return k;
}
// Holds "system" on top of the hidden roles: a volume with that role can still be listed, but it
// is not eligible for external actions.
const std::set<std::string>& systemRoles() {
  static const std::set<std::string> k{"system", "preboot", "recovery", "vm", "update"};
  return k;
}

// One matching role is enough, whatever its case; an empty role list gives false.
bool anyRoleIn(const std::vector<std::string>& roles, const std::set<std::string>& table) {
  for (const std::string& r : roles) {
    if (table.count(asciiLowercased(r))) return true;
  }
  return false;
}

PropertyList parseDictionary(std::string_view bytes) {
  std::optional<PropertyList> plist = PropertyList::parse(bytes);
  if (!plist) throw CocoaError(CocoaError::kPropertyListReadCorrupt, "The data couldn't be read because it isn't in the correct format.");
  // Bytes can parse well and still have an array or a text at the top, so this is a separate check
  // with the same error code.
  if (plist->dictionary() == nullptr) {
    throw CocoaError(CocoaError::kPropertyListReadCorrupt, "The data couldn't be read because it isn't in the correct format.");
  }
  return std::move(*plist);
}

// Step 19 of the volume parser: the whole disk under a volume.
std::optional<std::string> physicalDiskOf(const PropertyList& info) {
  std::optional<std::string> candidate;
  // Only the first physical store is looked at. It may be a dictionary or a bare text such as
  // "/dev/disk8s1", which ends as "disk8".
  if (const PropertyList::Array* stores = arrayAt(info, "APFSPhysicalStores"); stores && !stores->empty()) {
    const PropertyList& first = stores->front();
    if (first.dictionary() != nullptr) {
      const PropertyList* v = first.find("APFSPhysicalStore");
      // The second key is tried only when the first is missing. A first key that is present but
      // not text leaves the candidate unset, so ParentWholeDisk decides below.
      if (v == nullptr) v = first.find("DeviceIdentifier");
      if (v != nullptr) {
        if (const auto* t = std::get_if<std::string>(&v->value)) candidate = *t;
      }
    } else if (const auto* t = std::get_if<std::string>(&first.value)) {
      candidate = *t;
    }
  }
  // This fallback is for a missing candidate, not for a badly shaped one: a store text that does
  // not start with "disk" and a digit gives none at the end, even when ParentWholeDisk is there.
  if (!candidate) candidate = textAt(info, "ParentWholeDisk");
  if (!candidate) return std::nullopt;
  std::string_view c = *candidate;
  if (c.substr(0, 5) == "/dev/") c.remove_prefix(5);
  return DiskParser::wholeDiskPrefix(c);
}

}  // namespace

namespace DiskParser {

std::optional<std::string> wholeDiskPrefix(std::string_view device) {
  // substr clamps its length, so a text shorter than four characters simply fails the comparison.
  // A bare "disk" passes here and is turned down by the digit check that follows.
  if (device.substr(0, 4) != "disk") return std::nullopt;
  size_t end = skipDigits(device, 4);
  if (end == std::string_view::npos) return std::nullopt;
  return std::string(device.substr(0, end));
}

std::optional<std::string> snapshotParent(std::string_view device) {
  std::optional<std::string> disk = wholeDiskPrefix(device);
  if (!disk) return std::nullopt;
  // For "disk3s1s1", i is 5 (the first "s"), j is 7 (the second "s") and k is 9, the full length,
  // so the result is the first 7 characters, "disk3s1". A plain volume "disk3s1" stops at j, as
  // nothing follows it.
  size_t i = disk->size();
  if (i >= device.size() || device[i] != 's') return std::nullopt;
  size_t j = skipDigits(device, i + 1);
  if (j == std::string_view::npos || j >= device.size() || device[j] != 's') return std::nullopt;
  size_t k = skipDigits(device, j + 1);
  // This one comparison turns down both trailing text, as in "disk3s1s1x", and missing digits, as
  // in "disk3s1s", since npos cannot equal the size.
  if (k != device.size()) return std::nullopt;
  return std::string(device.substr(0, j));
}

Connection connection(const PropertyList& info, const PropertyList& description) {
  // The description's protocol wins over BusProtocol. All comparisons below use lower-case
  // patterns, so both texts are lower-cased first.
  std::string protocol = asciiLowercased(
      textAt(description, "DADeviceProtocol").value_or(textAt(info, "BusProtocol").value_or("")));
  std::optional<std::string> model = textAt(description, "DADeviceModel");
  if (!model) model = textAt(info, "DeviceModel");
  if (!model) model = textAt(info, "MediaName");
  std::string modelText = asciiLowercased(model.value_or(""));
  auto has = [&](std::string_view s) { return protocol.find(s) != std::string::npos; };

  // Disk images and SD cards are told before the internal test, because such a disk may also be
  // flagged internal and would otherwise be reported as an internal disk.
  if (has("virtual interface")) return Connection::of(Connection::Kind::diskImage);
  if (modelText.find("disk image") != std::string::npos) return Connection::of(Connection::Kind::diskImage);
  if (protocol == "sd" || has("secure digital")) return Connection::of(Connection::Kind::sdCard);
  // When the description has this key, the information's "Internal" is not consulted: false here
  // with "Internal" true goes on to the protocol rules.
  std::optional<bool> daInternal = description.boolean("DADeviceInternal");
  if (daInternal) {
    if (*daInternal) return Connection::of(Connection::Kind::internalDisk);
  } else if (info.boolean("Internal") == true) {
    return Connection::of(Connection::Kind::internalDisk);
  }
  std::optional<int64_t> speed;
  // A rate counts only when one of these numbers is followed by a space and the unit, so "usb4 40
  // gbps" gives 40. With no match the speed stays unset and is passed on that way.
  for (int64_t n : {5, 10, 20, 40, 80}) {
    std::string s = std::to_string(n);
    if (has(s + " gb/s") || has(s + " gbps")) {
      speed = n;
      break;
    }
  }
  if (protocol == "pci-express") {
    // Needs an explicit "not internal" from one of the two sources. If neither has the key, the
    // disk falls through to unknown.
    bool external = daInternal ? !*daInternal : info.boolean("Internal") == false;
    if (external) return Connection::of(Connection::Kind::thunderboltUSB4);
  }
  // From here the narrower patterns come first: "usb" would also match "usb4" and "usb 3", and
  // "thunderbolt" would match its numbered forms.
  if (has("usb4") || has("usb 4")) return Connection::usb4(speed);
  if (has("usb 3")) {
    // Has to precede the "gen 2" test, which "gen 2x2" also contains; otherwise 20 would be
    // reported as 10. A generation wins over a rate found in the text.
    if (has("gen 2x2") || has("gen 2\u00d72")) return Connection::usb3(20);
    if (has("gen 2")) return Connection::usb3(10);
    if (has("gen 1")) return Connection::usb3(5);
    return Connection::usb3(speed);
  }
  if (has("usb")) return Connection::of(Connection::Kind::usb);
  if (has("thunderbolt 5")) return Connection::thunderbolt5(speed);
  if (has("thunderbolt 4")) return Connection::thunderbolt4(speed);
  if (has("thunderbolt")) return Connection::of(Connection::Kind::thunderbolt);
  return Connection::of(Connection::Kind::unknown);
}

std::optional<Volume> volume(std::string_view infoBytes, const PropertyList& description) {
  PropertyList info = parseDictionary(infoBytes);

  // 2-3: type and device.
  std::optional<std::string> type = textAt(info, "FilesystemType");
  if (!type) {
    // A locked APFS volume may come without a file system type. A container reference together
    // with an explicit lock is taken as enough to call it APFS; with either missing, the device is
    // not listed.
    if (info.find("APFSContainerReference") != nullptr && info.boolean("Locked") == true) {
      type = "apfs";
    } else {
      return std::nullopt;
    }
  }
  if (type->empty()) return std::nullopt;
  std::optional<std::string> device = textAt(info, "DeviceIdentifier");
  if (!device || device->empty()) return std::nullopt;

  // 4-8: mount state, module, names, connection, external.
  std::optional<std::string> mountPoint = textAt(info, "MountPoint");
  std::optional<bool> mountedFlag = info.boolean("Mounted");
  // An explicit "Mounted" wins; without it, a non-empty mount point means mounted.
  bool mounted = mountedFlag ? *mountedFlag : (mountPoint && !mountPoint->empty());
  std::string lowerType = asciiLowercased(*type);
  bool isModule = FileSystemModules::moduleForType(lowerType) != nullptr;
  std::optional<std::string> volumeName = textAt(info, "VolumeName");
  std::string displayName = volumeName.value_or(*device);
  std::string lowerName = asciiLowercased(displayName);
  Connection conn = connection(info, description);
  std::optional<bool> internalKey = info.boolean("Internal");
  // The description is asked only when "Internal" is absent. The removable flags and an SD card
  // make a disk external even when "Internal" is true.
  bool external = internalKey == false ||
                  (!internalKey && description.boolean("DADeviceInternal") == false) ||
                  info.boolean("Removable") == true || info.boolean("RemovableMedia") == true ||
                  conn.kind == Connection::Kind::sdCard;
  std::vector<std::string> roles = textsAt(info, "APFSVolumeRole");

  // 9: what other volumes hide.
  if (!isModule && !(mounted && mountPoint == "/")) {
    // A mounted volume has to sit under "/Volumes/"; one without a mount point text is dropped
    // too. rfind with position 0 is a prefix test.
    if (mounted && (!mountPoint || mountPoint->rfind("/Volumes/", 0) != 0)) return std::nullopt;
    // Hidden names are forgiven on a mounted external volume, so a USB volume named "Update" stays
    // listed, though it is made ineligible further down. Hidden roles have no such exemption.
    if (!(external && mounted) && hiddenNames().count(lowerName)) return std::nullopt;
    if (nonDataPartitionTypes().count(textAt(info, "Content").value_or(""))) return std::nullopt;
    if (anyRoleIn(roles, hiddenRoles())) return std::nullopt;
  }

  // 10-12: sizes.
  std::optional<int64_t> size = integerAt(info, "TotalSize");
  if (!size) size = integerAt(info, "Size");
  int64_t capacity = std::max<int64_t>(size.value_or(0), 0);
  std::optional<int64_t> freeSpace;
  if (mounted) {
    // APFS volumes draw on the free space of their shared container, so that figure is preferred.
    // An unmounted volume gets no usage, even if a free size is present.
    if (lowerType == "apfs") freeSpace = integerAt(info, "APFSContainerFree");
    if (!freeSpace) freeSpace = integerAt(info, "FreeSpace");
  }
  std::optional<int64_t> used;
  if (freeSpace) {
    int64_t s = size.value_or(0);
    // Free space is brought into 0..s before subtracting. Size 100 with free 150 gives used 0, and
    // free -5 gives used 100; a negative size gives 0 through the outer max.
    int64_t clamped = (s < 0 || *freeSpace < 0) ? 0 : std::min(*freeSpace, s);
    used = std::max<int64_t>(s - clamped, 0);
  }

  Volume v;
  v.id = textAt(info, "VolumeUUID").value_or(*device);
  v.name = displayName;
  v.device = *device;
  v.mountPoint = mountPoint;
  v.capacity = capacity;
  v.used = used;
  // 14: state and access.
  if (mounted) {
    v.state = MountState::mounted;
    // Access is set only for a mounted volume with a boolean "WritableVolume"; otherwise it is
    // left as constructed, until the root rule below.
    if (std::optional<bool> w = info.boolean("WritableVolume")) v.access = *w ? Access::readWrite : Access::readOnly;
  } else {
    v.state = MountState::unmounted;
  }
  // 15: file system.
  if (isModule) {
    v.fileSystem = "NTFS";
  } else {
    // The type is the fallback for when the loop finds no non-empty name, as with a locked volume
    // whose type was inferred and has no key to read.
    v.fileSystem = *type;
    for (std::string_view key : {"FilesystemUserVisibleName", "FilesystemName", "FilesystemType"}) {
      std::optional<std::string> t = textAt(info, key);
      if (t && !t->empty()) {
        v.fileSystem = *t;
        break;
      }
    }
  }
  v.fileSystemType = *type;
  // 16: read as is.
  v.diskUUID = textAt(info, "DiskUUID");
  v.smartStatus = textAt(info, "SMARTStatus");
  v.apfsContainer = textAt(info, "APFSContainerReference");
  v.apfsContainerSize = integerAt(info, "APFSContainerSize");
  v.connection = conn;
  // 17: eligibility.
  if (mountPoint == "/" || hiddenNames().count(lowerName)) {
    v.isExternalActionEligible = false;
  } else {
    v.isExternalActionEligible = external && !anyRoleIn(roles, systemRoles());
  }
  // 18: lock.
  v.isLocked = false;
  // Reads the eligibility just computed, so it must come after it. A "Locked" flag without
  // FileVault or Encryption is not reported as a lock.
  if (!isModule && v.isExternalActionEligible && lowerType == "apfs" &&
      (info.boolean("FileVault") == true || info.boolean("Encryption") == true)) {
    v.isLocked = info.boolean("Locked").value_or(false);
  }
  v.physicalDisk = physicalDiskOf(info);
  // 20-21: the root is always writable; module volumes say why they are not.
  if (mountPoint == "/") v.access = Access::readWrite;
  if (isModule && v.access == Access::readOnly) v.roReason = std::string(genericReadOnlyReason);
  return v;
}

std::optional<Volume> rootVolume(const Volume& root, std::string_view parentInfoBytes) {
  if (!(containsIgnoringCase(root.fileSystemType, "apfs") || containsIgnoringCase(root.fileSystem, "apfs"))) {
    return std::nullopt;
  }
  if (root.mountPoint != "/") return std::nullopt;
  std::optional<std::string> parent = snapshotParent(root.device);
  if (!parent) return std::nullopt;
  std::optional<PropertyList> info = PropertyList::parse(parentInfoBytes);
  if (!info || info->dictionary() == nullptr) return std::nullopt;
  // `parent` holds a value here, so a missing identifier compares unequal and fails as well. This
  // ties the bytes to the right volume before their UUID is used.
  if (info->text("DeviceIdentifier") != parent) return std::nullopt;
  if (asciiLowercased(info->text("FilesystemType").value_or("")) != "apfs") return std::nullopt;
  std::optional<std::string> uuid = info->text("VolumeUUID");
  if (!uuid || !helperkit::UUID::parse(*uuid)) return std::nullopt;
  // Identity and device are replaced; the sizes, mount point and other fields stay those of the
  // snapshot.
  Volume out = root;
  out.id = *uuid;
  out.device = *parent;
  return out;
}

namespace {

// Walks depth first through arrays and dictionary values and adds a dictionary's own identifier
// before those nested in it. Duplicates are kept for the caller to remove.
void collectIdentifiers(const PropertyList& value, std::vector<std::string>& out) {
  if (const auto* a = std::get_if<PropertyList::Array>(&value.value)) {
    for (const PropertyList& e : *a) collectIdentifiers(e, out);
  } else if (const auto* d = value.dictionary()) {
    if (std::optional<std::string> id = value.text("DeviceIdentifier")) out.push_back(*id);
    for (const PropertyList& v : d->values) collectIdentifiers(v, out);
  }
}

}  // namespace

std::vector<std::string> devices(std::string_view listBytes) {
  // parseDictionary is not used here because an array at the top is acceptable: the walk below
  // handles it.
  std::optional<PropertyList> plist = PropertyList::parse(listBytes);
  if (!plist) throw CocoaError(CocoaError::kPropertyListReadCorrupt, "The data couldn't be read because it isn't in the correct format.");
  if (plist->dictionary() != nullptr) {
    if (const PropertyList::Array* all = arrayAt(*plist, "AllDisks")) {
      std::vector<std::string> out;
      bool allTexts = true;
      for (const PropertyList& e : *all) {
        const auto* t = std::get_if<std::string>(&e.value);
        // One element that is not text discards the whole array and falls back to the walk, rather
        // than returning a partial list. An empty array counts as valid and gives an empty result.
        if (t == nullptr) {
          allTexts = false;
          break;
        }
        out.push_back(*t);
      }
      if (allTexts) return out;
    }
  }
  std::vector<std::string> out;
  collectIdentifiers(*plist, out);
  // Sorting comes first because std::unique removes only neighbouring duplicates.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::optional<QuickEntry> quickEntry(const PropertyList& entry, const std::optional<std::string>& physicalDisk) {
  std::optional<std::string> device = entry.text("DeviceIdentifier");
  std::optional<std::string> diskUUID = entry.text("DiskUUID");
  if (!device || !diskUUID || !physicalDisk) return std::nullopt;
  QuickEntry q;
  q.device = *device;
  q.diskUUID = *diskUUID;
  q.physicalDisk = *physicalDisk;
  q.name = entry.text("VolumeName");
  std::optional<std::string> mp = entry.text("MountPoint");
  // An empty mount point becomes none here, whereas volume() keeps it as read.
  if (mp && !mp->empty()) q.mountPoint = mp;
  return q;
}

std::vector<QuickEntry> quickEntries(std::string_view listBytes) {
  std::vector<QuickEntry> out;
  std::optional<PropertyList> plist = PropertyList::parse(listBytes);
  if (!plist || plist->dictionary() == nullptr) return out;
  const PropertyList::Array* disks = arrayAt(*plist, "AllDisksAndPartitions");
  if (disks == nullptr) return out;
  for (const PropertyList& d : *disks) {
    // One element that is not a dictionary rejects the whole listing; the check runs ahead of the
    // main loop so that no partial result is built.
    if (d.dictionary() == nullptr) return {};
  }
  for (const PropertyList& disk : *disks) {
    std::vector<std::string> stores;
    if (const PropertyList::Array* a = arrayAt(disk, "APFSPhysicalStores")) {
      for (const PropertyList& s : *a) {
        if (s.dictionary() == nullptr) continue;
        std::optional<std::string> id = s.text("DeviceIdentifier");
        // Unlike in physicalDiskOf, DeviceIdentifier comes first here.
        if (!id) id = s.text("APFSPhysicalStore");
        if (id) stores.push_back(*id);
      }
    }
    // A disk with stores is an APFS container: its volumes are reported on the disk that holds the
    // first store, "/dev/disk0s2" giving "disk0", and its partitions are not read. If no disk name
    // can be cut out, quickEntry drops the volumes.
    if (!stores.empty()) {
      std::string_view first = stores.front();
      if (first.substr(0, 5) == "/dev/") first.remove_prefix(5);
      std::optional<std::string> physical = wholeDiskPrefix(first);
      if (const PropertyList::Array* vols = arrayAt(disk, "APFSVolumes")) {
        for (const PropertyList& v : *vols) {
          if (v.dictionary() == nullptr) continue;
          if (std::optional<QuickEntry> q = quickEntry(v, physical)) out.push_back(std::move(*q));
        }
      }
      continue;
    }
    std::optional<std::string> physical = disk.text("DeviceIdentifier");
    if (const PropertyList::Array* parts = arrayAt(disk, "Partitions")) {
      for (const PropertyList& p : *parts) {
        if (p.dictionary() == nullptr) continue;
        std::string content = p.text("Content").value_or("");
        // An Apple_APFS partition is the store of a container; its volumes are reached through the
        // container's own entry above.
        if (content == "Apple_APFS" || nonDataPartitionTypes().count(content)) continue;
        if (std::optional<QuickEntry> q = quickEntry(p, physical)) out.push_back(std::move(*q));
      }
    }
  }
  return out;
}

}  // namespace DiskParser

namespace ServiceImage {

bool isMacOSOwn(const std::optional<std::string>& imagePath) {
  if (!imagePath || imagePath->empty()) return false;
  // The closing slash is part of the match, so "/System" alone or "/Systems/x" does not count. The
  // path is compared as given, without resolving links or "..".
  static constexpr std::array<std::string_view, 5> kPrefixes{"/System/", "/usr/", "/private/var/db/", "/var/db/",
                                                             "/Library/Apple/"};
  for (std::string_view p : kPrefixes) {
    if (imagePath->rfind(p, 0) == 0) return true;
  }
  return false;
}

std::optional<std::string> imagePath(const PropertyList* property) {
  if (property == nullptr) return std::nullopt;
  if (const auto* t = std::get_if<std::string>(&property->value)) return *t;
  if (const auto* d = std::get_if<PropertyList::Data>(&property->value)) {
    std::string_view bytes(reinterpret_cast<const char*>(d->bytes.data()), d->bytes.size());
    // Cut before decoding, so bytes after the terminator cannot add replacement characters to the
    // path. A text value, returned above, is not cut.
    size_t nul = bytes.find('\0');
    if (nul != std::string_view::npos) bytes = bytes.substr(0, nul);
    return unicode::RepairUTF8(bytes);
  }
  return std::nullopt;
}

}  // namespace ServiceImage

}  // namespace qm::core
