// The two readers of what diskutil prints about disks: the partition
// layouts of a system-wide listing ("list -plist") and the card-reader kind
// of one whole disk ("info -plist").  Pure; input of another shape gives an
// empty or default answer.  Property lists are read with the helper kit's
// bounded reader (XML and binary), whose integers are signed 64-bit.
#include "QuillmereCore/volume_model.h"

namespace qm::core {

using helperkit::PropertyList;

namespace {

// The array under `key` when it is an array of dictionaries only.
const PropertyList::Array* dictionaries(const PropertyList& dict, std::string_view key) {
  const PropertyList* v = dict.find(key);
  if (v == nullptr) return nullptr;
  const auto* a = std::get_if<PropertyList::Array>(&v->value);
  if (a == nullptr) return nullptr;
  for (const PropertyList& e : *a) {
    if (e.dictionary() == nullptr) return nullptr;
  }
  return a;
}

std::optional<int64_t> integer(const PropertyList& dict, std::string_view key) {
  const PropertyList* v = dict.find(key);
  if (v == nullptr) return std::nullopt;
  if (const auto* i = std::get_if<int64_t>(&v->value)) return *i;
  return std::nullopt;
}

// The device names of a disk's APFS physical stores.
std::vector<std::string> physicalStores(const PropertyList& disk) {
  std::vector<std::string> out;
  const PropertyList::Array* stores = dictionaries(disk, "APFSPhysicalStores");
  if (stores == nullptr) return out;
  for (const PropertyList& s : *stores) {
    const PropertyList* name = s.find("DeviceIdentifier");
    if (name == nullptr) name = s.find("APFSPhysicalStore");
    if (name == nullptr) continue;
    if (const auto* t = std::get_if<std::string>(&name->value)) out.push_back(*t);
  }
  return out;
}

}  // namespace

std::map<std::string, DiskLayout> DiskLayout::layouts(std::string_view listingBytes) {
  std::map<std::string, DiskLayout> out;
  std::optional<PropertyList> plist = PropertyList::parse(listingBytes);
  if (!plist || plist->dictionary() == nullptr) return out;
  const PropertyList::Array* disks = dictionaries(*plist, "AllDisksAndPartitions");
  if (disks == nullptr) return out;
  for (const PropertyList& disk : *disks) {
    std::optional<std::string> id = disk.text("DeviceIdentifier");
    std::optional<int64_t> size = integer(disk, "Size");
    if (!id || !size || *size < 1 || !physicalStores(disk).empty()) continue;
    const PropertyList::Array* partitions = dictionaries(disk, "Partitions");
    DiskLayout layout{1, 0, std::nullopt};
    if (partitions != nullptr && !partitions->empty()) {
      int64_t covered = 0;
      std::vector<const PropertyList*> data;
      for (const PropertyList& p : *partitions) {
        // Saturating: hostile sizes must not overflow.
        int64_t s = integer(p, "Size").value_or(0);
        if (__builtin_add_overflow(covered, s, &covered)) covered = s < 0 ? INT64_MIN : INT64_MAX;
        if (!nonDataPartitionTypes().count(p.text("Content").value_or(""))) data.push_back(&p);
      }
      layout.dataPartitions = static_cast<int64_t>(data.size());
      int64_t uncovered = 0;
      if (__builtin_sub_overflow(*size, covered, &uncovered)) uncovered = covered < 0 ? INT64_MAX : 0;
      layout.uncovered = uncovered < 0 ? 0 : uncovered;
      std::optional<std::string> storeName = data.size() == 1 ? data[0]->text("DeviceIdentifier") : std::nullopt;
      if (data.size() == 1 && data[0]->text("Content") == "Apple_APFS" && storeName) {
        int64_t count = 0;
        for (const PropertyList& other : *disks) {
          std::vector<std::string> stores = physicalStores(other);
          if (std::find(stores.begin(), stores.end(), *storeName) == stores.end()) continue;
          const PropertyList::Array* vols = dictionaries(other, "APFSVolumes");
          if (vols != nullptr) count += static_cast<int64_t>(vols->size());
        }
        layout.containerVolumes = count;
      }
    }
    out[*id] = layout;
  }
  return out;
}

PhysicalDisk::Kind PhysicalDisk::kindFrom(const PropertyList& info) {
  if (info.text("BusProtocol") == "Secure Digital") return Kind::sdCard;
  const PropertyList* removable = info.find("RemovableMedia");
  bool isRemovable = removable != nullptr && std::get_if<bool>(&removable->value) != nullptr &&
                     std::get<bool>(removable->value);
  std::optional<std::string> media = info.text("MediaName");
  if (isRemovable && media && containsIgnoringCase(*media, "Reader")) return Kind::memoryCard;
  return Kind::drive;
}

}  // namespace qm::core
