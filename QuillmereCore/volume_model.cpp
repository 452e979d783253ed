/*
 * Gives volumes and physical disks their display texts and decides which actions suit them. Labels
 * and status lines are worked out from the current fields on each call, so nothing has to be
 * refreshed when a field changes. Disk-level answers start from a volume: its disk fields are
 * gathered into a disk value, and the other volumes on that disk are searched for a reason to
 * refuse. Size and image-name formatting is shared by both types.
 */
#include "QuillmereCore/volume_model.h"

#include <charconv>
#include <cmath>

#include "QuillmereHelperKit/unicode_text.h"

namespace qm::core {

std::string_view label(Access access) {
  return access == Access::readWrite ? "Read & Write" : "Read-only";
}

std::string_view label(Health health) {
  switch (health) {
    case Health::notChecked: return "Not fully checked";
    case Health::noProblems: return "No problems found";
    case Health::problems: return "Problems found";
    case Health::repaired: return "Repair completed";
    case Health::repairIncomplete: return "Repair incomplete";
    case Health::couldNotCheck: return "Could not check";
  }
  // Reached only by a value outside the enumeration, since the switch covers every named case.
  return "";
}

std::string Connection::label() const {
  auto withSpeed = [this](std::string base) {
    if (!gigabits) return base;
    return base + " · " + std::to_string(*gigabits) + " Gb/s";
  };
  switch (kind) {
    case Kind::usb: return "USB";
    case Kind::usb3:
      // An optional without a value equals no number, so an unknown speed, like any speed not
      // listed, ends at plain "USB 3".
      if (gigabits == 5) return "USB 3.2 Gen 1 · 5 Gb/s";
      if (gigabits == 10) return "USB 3.2 Gen 2 · 10 Gb/s";
      if (gigabits == 20) return "USB 3.2 Gen 2×2 · 20 Gb/s";
      return "USB 3";
    case Kind::usb4: return withSpeed("USB4");
    case Kind::thunderbolt: return "Thunderbolt";
    case Kind::thunderbolt4: return withSpeed("Thunderbolt 4");
    case Kind::thunderbolt5: return withSpeed("Thunderbolt 5");
    case Kind::thunderboltUSB4: return "Thunderbolt / USB4";
    case Kind::sdCard: return "SD Card";
    case Kind::internalDisk: return "Internal disk";
    case Kind::diskImage: return "Disk image";
    case Kind::unknown: return "Unknown";
  }
  return "Unknown";
}

// The set is built on first use and shared by reference. Lookups are exact and case-sensitive.
const std::set<std::string>& nonDataPartitionTypes() {
  static const std::set<std::string> kTypes{"EFI", "Apple_Boot", "Apple_APFS_ISC",
                                            "Apple_APFS_Recovery", "Microsoft Reserved"};
  return kTypes;
}

// Eligibility for external actions is computed once from the connection argument. Changing the
// connection later does not update it, so code that does so must set the flag too.
Volume::Volume(std::string id_, std::string name_, Connection connection_, std::string device_,
               int64_t capacity_, std::optional<int64_t> used_, MountState state_,
               std::optional<Access> access_, std::optional<Issue> issue_,
               std::string fileSystem_, std::string fileSystemType_)
    : id(std::move(id_)),
      name(std::move(name_)),
      fileSystem(std::move(fileSystem_)),
      fileSystemType(std::move(fileSystemType_)),
      connection(connection_),
      device(std::move(device_)),
      isExternalActionEligible(connection_.kind != Connection::Kind::internalDisk &&
                               connection_.kind != Connection::Kind::unknown),
      capacity(capacity_),
      used(used_),
      state(state_),
      access(access_),
      issue(issue_) {}

std::string Volume::status() const {
  // The lock hides the mount state except while an operation runs: a locked, unavailable volume
  // reads "Locked", a locked, busy one shows the operation.
  if (isLocked) return state == MountState::busy ? "Operation in progress…" : "Locked";
  switch (state) {
    case MountState::mounted:
      return std::string("Mounted · ") + (access ? std::string(label(*access)) : "Unknown access");
    case MountState::unmounted: return "Not mounted";
    case MountState::unavailable: return "Needs attention";
    case MountState::busy: return "Operation in progress…";
  }
  return "";
}

bool Volume::isNTFS() const {
  return FileSystemModules::moduleForType(helperkit::asciiLowercased(fileSystemType)) != nullptr;
}

bool Volume::isAPFS() const {
  return containsIgnoringCase(fileSystemType, "apfs") || containsIgnoringCase(fileSystem, "apfs");
}

// The text "case-insensitive" does not contain "case-sensitive", so a plain substring search tells
// the two apart.
bool Volume::isCaseSensitive() const { return containsIgnoringCase(fileSystem, "case-sensitive"); }

// The checks run from state to identity to type, and a type not listed is refused.
bool Volume::canVerifyReadOnly() const {
  if (isLocked) return false;
  if (state == MountState::unavailable || state == MountState::busy) return false;
  // An id that is merely a device name does not parse as a UUID, so such a volume is refused
  // whatever its file system.
  if (!UUID::parse(id)) return false;
  if (!isDeviceName(device)) return false;
  std::string t = helperkit::asciiLowercased(fileSystemType);
  if (t == "apfs" || t == "hfs" || t == "hfs+") return true;
  // FAT and exFAT volumes qualify only while unmounted; APFS and HFS above qualify mounted or not.
  if (t == "exfat" || t == "msdos" || t == "fat" || t == "fat12" || t == "fat16" || t == "fat32") {
    return state == MountState::unmounted;
  }
  return false;
}

std::optional<std::string> Volume::physicalDiskLabel() const {
  if (connection.kind == Connection::Kind::diskImage) {
    // A missing or blank image path gives no file name, and the disk name below is tried instead.
    if (auto f = imageFileName(imagePath)) return f;
  }
  if (!physicalDiskName) return std::nullopt;
  std::string trimmed = helperkit::trimmingWhitespaceAndNewlines(*physicalDiskName);
  // Cards are labelled by kind and size, so a blank name still gives a label. An unknown size
  // counts as 0 and reads "SD card (0 B)".
  if (physicalDiskKind != DiskKind::drive) {
    PhysicalDisk d;
    d.id = physicalDisk.value_or(device);
    d.name = trimmed;
    d.size = physicalDiskSize.value_or(0);
    d.kind = physicalDiskKind;
    return d.displayName();
  }
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

// Only a mounted volume with a known module gets a summary. A recorded check comes first; the
// mounted type matters only when there is none.
std::optional<std::string> Volume::mountCheckSummary(Date now) const {
  const FileSystemModule* module =
      FileSystemModules::moduleForType(helperkit::asciiLowercased(fileSystemType));
  if (module == nullptr || state != MountState::mounted) return std::nullopt;
  if (mountCheck) return mountCheck->summary(now);
  if (fileSystemType == FileSystemModule::ntfs().fskit.mountedType) {
    return "Checked by the FSKit module at mount; no detailed record";
  }
  return "Checked at mount: no record (mounted before driver 0.8.12)";
}

std::string PhysicalDisk::displayName() const {
  // The image file name comes before the kind, so a disk with a usable image path is never
  // described by its size.
  if (auto f = imageFileName(imagePath)) return *f;
  switch (kind) {
    case Kind::sdCard: return "SD card (" + sizeText(size) + ")";
    case Kind::memoryCard: return "Memory card (" + sizeText(size) + ")";
    case Kind::drive: return name.empty() ? id : name;
  }
  return id;
}

// A drive named T7 gives disk “T7”. A 64 GB SD card whose disk name is Reader gives SD card (64
// GB) in “Reader”.
std::string PhysicalDisk::wholeDescription() const {
  if (kind == Kind::drive) return "disk “" + displayName() + "”";
  if (name.empty()) return displayName();
  return displayName() + " in “" + name + "”";
}

// Cards get MBR whatever scheme they have now; a drive keeps its known scheme and falls back to
// GPT.
PartitionScheme PhysicalDisk::eraseScheme() const {
  if (kind != Kind::drive) return PartitionScheme::mbr;
  return scheme.value_or(PartitionScheme::gpt);
}

// An unknown layout counts as no. Otherwise there must be exactly one data partition, fewer than
// two volumes in its container if it has one, and uncovered space strictly below the limit.
bool PhysicalDisk::takesOneVolume() const {
  if (!layout) return false;
  return layout->dataPartitions == 1 &&
         (!layout->containerVolumes || *layout->containerVolumes < 2) &&
         layout->uncovered < DiskLayout::uncoveredLimit;
}

// Keeps the input order and the first volume of each id. A volume without a physical disk compares
// unequal to every disk id and is skipped.
std::vector<Volume> PhysicalDisk::volumesOn(const std::string& diskID, const std::vector<Volume>& among) {
  std::vector<Volume> out;
  std::set<std::string> seen;
  for (const Volume& v : among) {
    if (v.physicalDisk != diskID) continue;
    if (!seen.insert(v.id).second) continue;
    out.push_back(v);
  }
  return out;
}

std::optional<PhysicalDisk> PhysicalDisk::erasable(const Volume& under, const std::vector<Volume>& among) {
  if (!under.physicalDisk || !under.physicalDiskSize || *under.physicalDiskSize <= 0) return std::nullopt;
  // The volume itself is added so that it is checked even when the list lacks it; volumesOn()
  // drops the repeat when it is already there.
  std::vector<Volume> all = among;
  all.push_back(under);
  for (const Volume& v : volumesOn(*under.physicalDisk, all)) {
    // One volume that is internal, of unknown connection or mounted at the root rules out the
    // whole disk, because erasing it would take every volume on it.
    if (v.connection.kind == Connection::Kind::internalDisk ||
        v.connection.kind == Connection::Kind::unknown || v.mountPoint == "/") {
      return std::nullopt;
    }
  }
  PhysicalDisk d;
  d.id = *under.physicalDisk;
  d.name = under.physicalDiskName.value_or("");
  d.size = *under.physicalDiskSize;
  d.kind = under.physicalDiskKind;
  // The path is passed on only for disk images, since displayName() would otherwise show a file
  // name for a real disk.
  if (under.connection.kind == Connection::Kind::diskImage) d.imagePath = under.imagePath;
  d.scheme = under.physicalDiskScheme;
  d.layout = under.physicalDiskLayout;
  return d;
}

// Units are decimal: 1,500,000 bytes become 1500 KB, then 1.5 and "1.5 MB". Negative sizes count
// as 0.
std::string sizeText(int64_t bytes) {
  if (bytes < 0) bytes = 0;
  if (bytes < 1000) return std::to_string(bytes) + " B";
  static constexpr const char* kUnits[] = {"KB", "MB", "GB", "TB"};
  double value = static_cast<double>(bytes) / 1000.0;
  int unit = 0;
  // Stops at TB, the last unit, so larger sizes show a bigger number: 5,000 TB stays "5000 TB".
  while (value >= 1000.0 && unit < 3) {
    value /= 1000.0;
    unit++;
  }
  // Rounding follows the choice of unit, so 999,990 bytes give "1000 KB" and not "1 MB".
  double rounded = std::round(value * 10.0) / 10.0;  // half away from zero
  char buf[64];
  // to_chars ignores the locale, so the decimal mark is a point in every language and the ".0"
  // test below holds.
  auto res = std::to_chars(buf, buf + sizeof buf, rounded, std::chars_format::fixed, 1);
  std::string number(buf, res.ptr);
  if (number.size() >= 2 && number.compare(number.size() - 2, 2, ".0") == 0) {
    number.resize(number.size() - 2);
  }
  return number + " " + kUnits[unit];
}

std::optional<std::string> imageFileName(const std::optional<std::string>& path) {
  if (!path) return std::nullopt;
  // Trimming serves only this blank test; the returned name keeps its own spaces. "/a/b.dmg/"
  // gives "b.dmg", a path without slashes is returned whole, and "/" gives none.
  if (helperkit::trimmingWhitespaceAndNewlines(*path).empty()) return std::nullopt;
  std::string p = *path;
  // The last component of a file path: trailing slashes do not count.
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  size_t slash = p.rfind('/');
  std::string last = slash == std::string::npos ? p : p.substr(slash + 1);
  if (p == "/") last = "/";
  if (last.empty() || last == "/") return std::nullopt;
  return last;
}

}  // namespace qm::core
