// The app's picture of disks and volumes: Volume (one row of every list),
// the whole disk under it (PhysicalDisk, DiskLayout), how it is attached
// (Connection), and disks that arrive before their volumes (ArrivingDisk,
// DiskArrivalEvent).  Plain values, copied freely between tasks; the derived
// texts and rules are pure.
#ifndef QM_QUILLMERECORE_VOLUME_MODEL_H_
#define QM_QUILLMERECORE_VOLUME_MODEL_H_

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "QuillmereCore/mount_check.h"
#include "QuillmereCore/volume_enums.h"
#include "QuillmereHelperKit/property_list.h"

namespace qm::core {

// How a disk is attached.  The four speed cases carry the negotiated link
// speed in Gb/s when known.  Equal by case and payload.
struct Connection {
  enum class Kind : uint8_t {
    usb3, usb4, thunderbolt4, thunderbolt5,
    usb, thunderbolt, thunderboltUSB4, sdCard, internalDisk, diskImage, unknown,
  };
  Kind kind = Kind::unknown;
  std::optional<int64_t> gigabits;  // only for the four speed cases

  static Connection usb3(std::optional<int64_t> g = std::nullopt) { return {Kind::usb3, g}; }
  static Connection usb4(std::optional<int64_t> g = std::nullopt) { return {Kind::usb4, g}; }
  static Connection thunderbolt4(std::optional<int64_t> g = std::nullopt) { return {Kind::thunderbolt4, g}; }
  static Connection thunderbolt5(std::optional<int64_t> g = std::nullopt) { return {Kind::thunderbolt5, g}; }
  static Connection of(Kind k) { return {k, std::nullopt}; }

  // Whether the case carries a speed.
  static bool hasSpeed(Kind k) { return k <= Kind::thunderbolt5; }

  // "USB 3.2 Gen 2 · 10 Gb/s", "Thunderbolt / USB4", ...
  std::string label() const;

  friend bool operator==(const Connection&, const Connection&) = default;
};

// A disk's partition layout, from the system's disk listing.
struct DiskLayout {
  // Bytes outside the partitions from which a disk no longer counts as a
  // one-volume disk (decimal 100 MB).
  static constexpr int64_t uncoveredLimit = 100000000;

  int64_t dataPartitions = 0;
  int64_t uncovered = 0;
  std::optional<int64_t> containerVolumes;

  // The listing's layouts by whole-disk identifier (listing_parsers.cpp).
  static std::map<std::string, DiskLayout> layouts(std::string_view listingBytes);

  friend bool operator==(const DiskLayout&, const DiskLayout&) = default;
};

// Partition contents that never count as data partitions (exact texts);
// built once.
const std::set<std::string>& nonDataPartitionTypes();

struct ForeignNTFSDriver {
  std::string shortName;
  std::string settingsName;
  std::optional<std::string> appName;
  friend bool operator==(const ForeignNTFSDriver&, const ForeignNTFSDriver&) = default;
};

struct PhysicalDisk;

struct Volume {
  std::string id;
  std::string name;
  std::string fileSystem;
  std::string fileSystemType;
  std::optional<std::string> smartStatus;
  Connection connection;
  std::string device;
  std::optional<std::string> physicalDisk;
  std::optional<std::string> physicalDiskName;
  std::optional<int64_t> physicalDiskSize;
  enum class DiskKind : uint8_t { drive, sdCard, memoryCard };
  DiskKind physicalDiskKind = DiskKind::drive;
  std::optional<PartitionScheme> physicalDiskScheme;
  std::optional<DiskLayout> physicalDiskLayout;
  std::optional<std::string> apfsContainer;
  std::optional<int64_t> apfsContainerSize;
  bool isExternalActionEligible = true;
  std::optional<std::string> diskUUID;
  bool isLocked = false;
  int64_t capacity = 0;
  std::optional<int64_t> used;
  MountState state = MountState::unmounted;
  MountPolicy mountPolicy = MountPolicy::readWrite;
  std::optional<Access> access;
  std::optional<Issue> issue;
  Health health = Health::notChecked;
  std::optional<Date> checkedAt;
  std::optional<MountCheck> mountCheck;
  std::optional<std::string> roReason;
  std::optional<ForeignNTFSDriver> foreignDriver;
  std::optional<std::string> mountError;
  bool inUse = false;
  std::optional<std::string> mountPoint;
  std::optional<std::string> imagePath;
  std::optional<FileSystemEngine> mountedBy;

  Volume() = default;
  // Every other field takes its default; isExternalActionEligible is true
  // unless the connection is internalDisk or unknown.
  Volume(std::string id, std::string name, Connection connection, std::string device,
         int64_t capacity, std::optional<int64_t> used, MountState state,
         std::optional<Access> access, std::optional<Issue> issue, std::string fileSystem,
         std::string fileSystemType);

  std::string status() const;
  bool isNTFS() const;
  bool isAPFS() const;
  bool isCaseSensitive() const;
  bool canVerifyReadOnly() const;
  std::optional<std::string> physicalDiskLabel() const;
  // The mount-check line of the volume page against `now`, or none.
  std::optional<std::string> mountCheckSummary(Date now) const;

  friend bool operator==(const Volume&, const Volume&) = default;
};

struct PhysicalDisk {
  using Kind = Volume::DiskKind;

  std::string id;
  std::string name;
  int64_t size = 0;
  Kind kind = Kind::drive;
  std::optional<std::string> imagePath;
  std::optional<PartitionScheme> scheme;
  std::optional<DiskLayout> layout;

  // The kind a whole disk's information dictionary (diskutil info -plist)
  // describes; listing_parsers.cpp.
  static Kind kindFrom(const helperkit::PropertyList& info);

  std::string displayName() const;
  std::string wholeDescription() const;
  PartitionScheme eraseScheme() const;
  bool takesOneVolume() const;
  std::vector<Volume> volumes(const std::vector<Volume>& among) const { return volumesOn(id, among); }
  static std::vector<Volume> volumesOn(const std::string& diskID, const std::vector<Volume>& among);
  static std::optional<PhysicalDisk> erasable(const Volume& under, const std::vector<Volume>& among);

  friend bool operator==(const PhysicalDisk&, const PhysicalDisk&) = default;
};

struct ArrivingDisk {
  std::string id;
  std::optional<std::string> name;
  Connection connection;
  friend bool operator==(const ArrivingDisk&, const ArrivingDisk&) = default;
};

struct DiskArrivalEvent {
  std::variant<ArrivingDisk, std::string> value;  // appeared, or the id of a removed disk
  static DiskArrivalEvent appeared(ArrivingDisk d) { return {std::move(d)}; }
  static DiskArrivalEvent removed(std::string id) { return {std::move(id)}; }
  friend bool operator==(const DiskArrivalEvent&, const DiskArrivalEvent&) = default;
};

// Decimal sizes: "0 B", "512 B", "1.5 KB", "1000 KB" (999950 bytes: the unit
// is chosen before rounding), up to "TB".
std::string sizeText(int64_t bytes);

// The last path component of a non-blank path, or none.
std::optional<std::string> imageFileName(const std::optional<std::string>& path);

}  // namespace qm::core

#endif  // QM_QUILLMERECORE_VOLUME_MODEL_H_
