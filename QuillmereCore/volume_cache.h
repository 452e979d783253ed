// The cached volume list: a snapshot of the last full listing in the app's
// preferences under "volumeListing.v1", rebuilt into rows for the quick
// first listing before the full one completes.  The stored value is the
// compact JSON text of an array of CachedVolume (in a JSON preferences
// store it is kept as that text).  Every failure is silent: an undecodable
// value reads as an empty snapshot.
#ifndef QM_QUILLMERECORE_VOLUME_CACHE_H_
#define QM_QUILLMERECORE_VOLUME_CACHE_H_

#include <optional>
#include <string>
#include <vector>

#include "QuillmereCore/quick_entry.h"
#include "QuillmereCore/volume_model.h"
#include "QuillmereHelperKit/json_record.h"
#include "QuillmereHelperKit/preferences_store.h"

namespace qm::core {

struct CachedVolume {
  std::string id;
  std::string name;
  std::string fileSystem;
  std::string fileSystemType;
  Connection connection;
  std::string device;
  std::string diskUUID;
  std::optional<std::string> physicalDisk;
  std::optional<std::string> physicalDiskName;
  std::optional<int64_t> physicalDiskSize;
  std::string physicalDiskKind;  // "drive", "sd" or "memory"
  std::optional<PartitionScheme> physicalDiskScheme;
  std::optional<std::string> apfsContainer;
  std::optional<int64_t> apfsContainerSize;
  bool isExternalActionEligible = true;
  bool isLocked = false;
  int64_t capacity = 0;
  std::optional<int64_t> used;
  bool mounted = false;
  std::optional<Access> access;
  std::optional<std::string> mountPoint;
  std::optional<std::string> imagePath;
  MountPolicy mountPolicy = MountPolicy::readWrite;

  // The snapshot of a volume, none without a disk UUID.
  static std::optional<CachedVolume> of(const Volume& volume);
  // The row this record gives with its quick entry.
  Volume volume(const QuickEntry& entry) const;

  Json toJSON() const;
  static CachedVolume fromJSON(const Json& value);  // throws DecodeError
  friend bool operator==(const CachedVolume&, const CachedVolume&) = default;
};

class VolumeCache {
 public:
  static constexpr std::string_view key = "volumeListing.v1";
  explicit VolumeCache(helperkit::PreferencesStore& defaults) : defaults_(defaults) {}

  void save(const std::vector<Volume>& listing);
  std::vector<CachedVolume> load() const;
  std::vector<Volume> rows(const std::vector<QuickEntry>& entries) const;
  std::vector<ArrivingDisk> unknownDisks(const std::vector<QuickEntry>& entries,
                                         const std::vector<Volume>& covered) const;

 private:
  helperkit::PreferencesStore& defaults_;
};

}  // namespace qm::core

#endif  // QM_QUILLMERECORE_VOLUME_CACHE_H_
