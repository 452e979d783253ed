// Value types of the user-space file-system framework: identifiers, file
// names, item types and attributes, volume capabilities and statistics,
// probe results, container status, task options and the small enumerations
// of the volume operations.

#ifndef QM_PLATFORM_FSKIT_FSKIT_TYPES_H_
#define QM_PLATFORM_FSKIT_FSKIT_TYPES_H_

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fskit/fskit_error.h"

namespace qm::fskit {

// A 128-bit universally unique identifier.
class Uuid {
 public:
  Uuid() = default;
  explicit Uuid(const std::array<uint8_t, 16>& bytes) : bytes_(bytes) {}

  // A random (version 4) identifier from the system's random source.
  static Uuid Random();
  // Parses "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX" (either case).
  static std::optional<Uuid> Parse(std::string_view text);

  const std::array<uint8_t, 16>& bytes() const { return bytes_; }
  // The canonical upper-case text.
  std::string text() const;

  friend bool operator==(const Uuid& a, const Uuid& b) { return a.bytes_ == b.bytes_; }

 private:
  std::array<uint8_t, 16> bytes_{};
};

// A file name as the framework carries it: bytes, normally UTF-8, not
// necessarily valid.
class FileName {
 public:
  FileName() = default;
  explicit FileName(std::string bytes) : bytes_(std::move(bytes)) {}
  static FileName FromBytes(const void* data, size_t size) {
    return FileName(std::string(static_cast<const char*>(data), size));
  }

  const std::string& bytes() const { return bytes_; }
  size_t size() const { return bytes_.size(); }

  friend bool operator==(const FileName& a, const FileName& b) { return a.bytes_ == b.bytes_; }

 private:
  std::string bytes_;
};

enum class ItemType : int {
  kUnknown = 0,
  kFile = 1,
  kDirectory = 2,
  kSymlink = 3,
  kFIFO = 4,
  kCharDevice = 5,
  kBlockDevice = 6,
  kSocket = 7,
};

// Item identifiers with a fixed meaning.
inline constexpr uint64_t kItemInvalid = 0;
inline constexpr uint64_t kItemParentOfRoot = 1;
inline constexpr uint64_t kItemRootDirectory = 2;

struct Timespec {
  int64_t sec = 0;
  int64_t nsec = 0;  // 0 ... 999999999
  friend bool operator==(const Timespec& a, const Timespec& b) {
    return a.sec == b.sec && a.nsec == b.nsec;
  }
};

// The attributes of an item.
struct ItemAttributes {
  ItemType type = ItemType::kUnknown;
  uint32_t mode = 0;  // permission bits (0 ... 07777)
  uint32_t uid = 0;
  uint32_t gid = 0;
  uint32_t linkCount = 0;
  uint32_t flags = 0;  // BSD file flags
  uint64_t rdev = 0;   // a character or block device's number (the host's dev_t)
  uint64_t size = 0;
  uint64_t allocSize = 0;
  uint64_t fileID = 0;
  uint64_t parentID = 0;
  Timespec accessTime;
  Timespec modifyTime;
  Timespec changeTime;
  Timespec birthTime;
  Timespec addedTime;
  Timespec backupTime;
  bool supportsLimitedXAttrs = false;
  // The item's data must be read through the volume, not through device
  // extents.
  bool inhibitKernelOffloadedIO = true;
};

// Which attributes a request wants (a mask of these bits); volumes may fill
// more than asked.
enum AttributeMask : uint64_t {
  kAttrType = 1u << 0,
  kAttrMode = 1u << 1,
  kAttrLinkCount = 1u << 2,
  kAttrUid = 1u << 3,
  kAttrGid = 1u << 4,
  kAttrFlags = 1u << 5,
  kAttrSize = 1u << 6,
  kAttrAllocSize = 1u << 7,
  kAttrFileID = 1u << 8,
  kAttrParentID = 1u << 9,
  kAttrAccessTime = 1u << 10,
  kAttrModifyTime = 1u << 11,
  kAttrChangeTime = 1u << 12,
  kAttrBirthTime = 1u << 13,
  kAttrBackupTime = 1u << 14,
  kAttrAddedTime = 1u << 15,
  kAttrAll = (1u << 16) - 1,
};

struct AttributeRequest {
  uint64_t wanted = kAttrAll;
};

// A change of attributes: the bits of `set` name the fields of `values` to
// apply.
struct SetAttributesRequest {
  uint64_t set = 0;
  ItemAttributes values;
};

enum class CaseFormat : int {
  kSensitive = 0,
  kInsensitive = 1,
  kInsensitiveCasePreserving = 2,
};

struct VolumeCapabilities {
  CaseFormat caseFormat = CaseFormat::kSensitive;
  bool supportsPersistentObjectIDs = false;
  bool supportsSymbolicLinks = false;
  bool supportsHardLinks = false;
  bool supportsJournal = false;
  bool supportsActiveJournal = false;
  bool doesNotSupportRootTimes = false;
  bool supportsSparseFiles = false;
  bool supportsZeroRuns = false;
  bool supportsFastStatFS = false;
  bool supports2TBFiles = false;
  bool supportsOpenDenyModes = false;
  bool supportsHiddenFiles = false;
  bool doesNotSupportVolumeSizes = false;
  bool supports64BitObjectIDs = false;
  bool supportsDocumentID = false;
  bool doesNotSupportImmutableFiles = false;
  bool doesNotSupportSettingFilePermissions = false;
  bool supportsSharedSpace = false;
  bool supportsVolumeGroups = false;
};

// Volume statistics.
struct StatFSResult {
  std::string fileSystemTypeName;
  uint64_t blockSize = 0;
  uint64_t ioSize = 0;
  uint64_t totalBytes = 0;
  uint64_t freeBytes = 0;
  uint64_t availableBytes = 0;
  uint64_t usedBytes = 0;
  std::optional<uint64_t> totalFiles;
  std::optional<uint64_t> freeFiles;
};

// Mount options a volume asks the framework for (a mask).
enum MountOptions : uint32_t {
  kMountReadOnly = 1,
};

// The framework's container status of a file system.
struct ContainerStatus {
  enum class State { kNotReady, kReady, kBlocked, kDisabled, kActive };
  State state = State::kNotReady;
  std::optional<Error> status;

  static ContainerStatus NotReady(std::optional<Error> e = std::nullopt) {
    return {State::kNotReady, e};
  }
  static ContainerStatus Ready() { return {State::kReady, std::nullopt}; }
  static ContainerStatus Active() { return {State::kActive, std::nullopt}; }

  friend bool operator==(const ContainerStatus& a, const ContainerStatus& b) {
    return a.state == b.state && a.status == b.status;
  }
};

// The answer to a probe.
struct ProbeResult {
  enum class Kind { kNotRecognized, kRecognized, kUsableButLimited, kUsable };
  Kind kind = Kind::kNotRecognized;
  std::string name;   // the volume name (usable results)
  Uuid containerID;   // the container identifier (usable results)

  static ProbeResult NotRecognized() { return {}; }
  static ProbeResult Usable(std::string name, const Uuid& containerID) {
    return {Kind::kUsable, std::move(name), containerID};
  }
};

// Options of a load, an activation, a mount, a check or a format: the option
// strings as the framework's tool received them.
struct TaskOptions {
  std::vector<std::string> taskOptions;
};

// The caller of an item operation, as the framework knows it.  `privileged`
// is true when the caller is the superuser or the user who mounted the
// volume.
struct OperationContext {
  uint32_t uid = 0;
  uint32_t gid = 0;
  int32_t pid = 0;
  bool privileged = true;
};

enum class SetXattrPolicy : int {
  kAlwaysSet = 0,
  kMustCreate = 1,
  kMustReplace = 2,
  kDelete = 3,
};

// Flags of a block-map request.
enum BlockmapFlags : uint32_t {
  kBlockmapRead = 0x100,
  kBlockmapWrite = 0x200,
};

enum class ExtentType : int {
  kData = 0,
  kZeroFill = 1,
};

enum class SyncFlags : int {
  kWait = 1,
  kNoWait = 2,
  kDWait = 4,
};

enum class DeactivateOptions : int {
  kNone = 0,
  kForce = 1,
};

}  // namespace qm::fskit

#endif  // QM_PLATFORM_FSKIT_FSKIT_TYPES_H_
