/*
 * Keeps the last full volume listing as JSON text under one preferences key and turns it back into
 * rows before a new full listing exists. Saving passes each volume through a flat record, and
 * loading decodes the same keys. Rows come from joining the stored records with fresh quick
 * entries on the disk UUID: the entry supplies what changes between attachments, the record the
 * rest. A second step takes rows already shown and gives the arriving disks they do not cover. The
 * only lasting state is the preferences store, held by reference, so it must outlive the cache.
 */
#include "QuillmereCore/volume_cache.h"

#include <map>
#include <set>

#include "QuillmereCore/model_coding.h"

namespace qm::core {

using helperkit::JsonValue;
using helperkit::ObjectReader;

// Issue, health and in-use state are not copied, so a rebuilt row cannot show an old finding as
// current.
std::optional<CachedVolume> CachedVolume::of(const Volume& v) {
  if (!v.diskUUID) return std::nullopt;
  CachedVolume c;
  c.id = v.id;
  c.name = v.name;
  c.fileSystem = v.fileSystem;
  c.fileSystemType = v.fileSystemType;
  c.connection = v.connection;
  c.device = v.device;
  c.diskUUID = *v.diskUUID;
  c.physicalDisk = v.physicalDisk;
  c.physicalDiskName = v.physicalDiskName;
  c.physicalDiskSize = v.physicalDiskSize;
  // These texts are matched again in volume(), where any other text becomes a drive, so a new kind
  // must be added in both places.
  c.physicalDiskKind = v.physicalDiskKind == Volume::DiskKind::sdCard       ? "sd"
                       : v.physicalDiskKind == Volume::DiskKind::memoryCard ? "memory"
                                                                            : "drive";
  c.physicalDiskScheme = v.physicalDiskScheme;
  c.apfsContainer = v.apfsContainer;
  c.apfsContainerSize = v.apfsContainerSize;
  c.isExternalActionEligible = v.isExternalActionEligible;
  c.isLocked = v.isLocked;
  c.capacity = v.capacity;
  c.used = v.used;
  // Busy and unavailable volumes are recorded as not mounted. volume() does not read this flag; it
  // derives the state from the entry's mount point.
  c.mounted = v.state == MountState::mounted;
  c.access = v.access;
  c.mountPoint = v.mountPoint;
  c.imagePath = v.imagePath;
  c.mountPolicy = v.mountPolicy;
  return c;
}

// Device, physical disk and mount point come from the entry, since device names can differ after a
// reconnect.
Volume CachedVolume::volume(const QuickEntry& e) const {
  bool mountedNow = e.mountPoint.has_value();
  // An id equal to the recorded device is replaced by the entry's device: recorded as "disk4s2"
  // and now at "disk5s2", the row gets id "disk5s2", while an id such as "B1A2" stays. An empty
  // entry name falls back to the recorded one. The recorded access is used only while mounted.
  Volume v(id == device ? e.device : id, e.name && !e.name->empty() ? *e.name : name, connection, e.device, capacity,
           used, mountedNow ? MountState::mounted : MountState::unmounted, mountedNow ? access : std::nullopt,
           std::nullopt, fileSystem, fileSystemType);
  v.physicalDisk = e.physicalDisk;
  v.mountPoint = e.mountPoint;
  v.physicalDiskKind = physicalDiskKind == "sd"       ? Volume::DiskKind::sdCard
                       : physicalDiskKind == "memory" ? Volume::DiskKind::memoryCard
                                                      : Volume::DiskKind::drive;
  v.diskUUID = diskUUID;
  v.physicalDiskName = physicalDiskName;
  v.physicalDiskSize = physicalDiskSize;
  v.physicalDiskScheme = physicalDiskScheme;
  v.apfsContainer = apfsContainer;
  v.apfsContainerSize = apfsContainerSize;
  // The constructor has already derived this flag from the connection, so the recorded value must
  // be assigned afterwards to win.
  v.isExternalActionEligible = isExternalActionEligible;
  v.isLocked = isLocked;
  v.imagePath = imagePath;
  v.mountPolicy = mountPolicy;
  return v;
}

namespace {
// An empty optional leaves its key out altogether, which fromJSON reads back as none.
template <typename T>
void put(Json& j, const char* key, const std::optional<T>& v) {
  if (v) j[key] = JsonValue<T>::encode(*v);
}
}  // namespace

// Each key here must match its name in fromJSON; a mismatch on a required key makes the whole
// snapshot unreadable.
Json CachedVolume::toJSON() const {
  Json j = Json::object();
  j["id"] = id;
  j["name"] = name;
  j["fileSystem"] = fileSystem;
  j["fileSystemType"] = fileSystemType;
  j["connection"] = encodeConnection(connection);
  j["device"] = device;
  j["diskUUID"] = diskUUID;
  put(j, "physicalDisk", physicalDisk);
  put(j, "physicalDiskName", physicalDiskName);
  put(j, "physicalDiskSize", physicalDiskSize);
  j["physicalDiskKind"] = physicalDiskKind;
  put(j, "physicalDiskScheme", physicalDiskScheme);
  put(j, "apfsContainer", apfsContainer);
  put(j, "apfsContainerSize", apfsContainerSize);
  j["isExternalActionEligible"] = isExternalActionEligible;
  j["isLocked"] = isLocked;
  j["capacity"] = capacity;
  put(j, "used", used);
  j["mounted"] = mounted;
  put(j, "access", access);
  put(j, "mountPoint", mountPoint);
  put(j, "imagePath", imagePath);
  j["mountPolicy"] = JsonValue<MountPolicy>::encode(mountPolicy);
  return j;
}

// A missing required key throws, and load() then drops the whole list, not just this record.
// Making a new field required therefore empties snapshots saved before it existed, until the next
// save.
CachedVolume CachedVolume::fromJSON(const Json& value) {
  ObjectReader r(value);
  CachedVolume c;
  c.id = r.required<std::string>("id");
  c.name = r.required<std::string>("name");
  c.fileSystem = r.required<std::string>("fileSystem");
  c.fileSystemType = r.required<std::string>("fileSystemType");
  c.connection = r.required<Connection>("connection");
  c.device = r.required<std::string>("device");
  c.diskUUID = r.required<std::string>("diskUUID");
  c.physicalDisk = r.optional<std::string>("physicalDisk");
  c.physicalDiskName = r.optional<std::string>("physicalDiskName");
  c.physicalDiskSize = r.optional<int64_t>("physicalDiskSize");
  c.physicalDiskKind = r.required<std::string>("physicalDiskKind");
  c.physicalDiskScheme = r.optional<PartitionScheme>("physicalDiskScheme");
  c.apfsContainer = r.optional<std::string>("apfsContainer");
  c.apfsContainerSize = r.optional<int64_t>("apfsContainerSize");
  c.isExternalActionEligible = r.required<bool>("isExternalActionEligible");
  c.isLocked = r.required<bool>("isLocked");
  c.capacity = r.required<int64_t>("capacity");
  c.used = r.optional<int64_t>("used");
  c.mounted = r.required<bool>("mounted");
  c.access = r.optional<Access>("access");
  c.mountPoint = r.optional<std::string>("mountPoint");
  c.imagePath = r.optional<std::string>("imagePath");
  c.mountPolicy = r.required<MountPolicy>("mountPolicy");
  return c;
}

void VolumeCache::save(const std::vector<Volume>& listing) {
  Json array = Json::array();
  for (const Volume& v : listing) {
    if (auto c = CachedVolume::of(v)) array.push_back(c->toJSON());
  }
  // The replace handler substitutes invalid UTF-8, for instance in a volume name, where the
  // default handler would throw.
  std::string text = array.dump(-1, ' ', false, Json::error_handler_t::replace);
  defaults_.set(Json(text), std::string(key));
  defaults_.synchronize();
}

std::vector<CachedVolume> VolumeCache::load() const {
  // A value that is absent or not a string, such as a number, gives none here and so an empty
  // snapshot.
  std::optional<std::string> text = defaults_.string(std::string(key));
  if (!text) return {};
  try {
    Json parsed = Json::parse(*text);
    return JsonValue<std::vector<CachedVolume>>::decode(parsed);
  } catch (const std::exception&) {
    return {};
  }
}

std::vector<Volume> VolumeCache::rows(const std::vector<QuickEntry>& entries) const {
  // The map points into the caller's entries, which stay alive for the whole call.
  std::map<std::string, const QuickEntry*> byUUID;
  for (const QuickEntry& e : entries) byUUID.emplace(e.diskUUID, &e);  // the first one stays
  std::vector<Volume> out;
  // Rows follow the order of the snapshot, not of the entries. Two records with one UUID both give
  // a row from the same entry, and an entry without a record gives none.
  for (const CachedVolume& c : load()) {
    auto it = byUUID.find(c.diskUUID);
    if (it != byUUID.end()) out.push_back(c.volume(*it->second));
  }
  return out;
}

std::vector<ArrivingDisk> VolumeCache::unknownDisks(const std::vector<QuickEntry>& entries,
                                                    const std::vector<Volume>& covered) const {
  std::set<std::string> disks;
  for (const Volume& v : covered) {
    if (v.physicalDisk) disks.insert(*v.physicalDisk);
  }
  std::set<std::string> taken;
  std::vector<ArrivingDisk> out;
  for (const QuickEntry& e : entries) {
    // Covered disks are matched by physical disk, repeated ones by the arrival's id. Two
    // partitions of a new disk5 thus give one arriving disk, in the place of the first.
    if (disks.count(e.physicalDisk) || !e.arrival) continue;
    if (!taken.insert(e.arrival->id).second) continue;
    out.push_back(*e.arrival);
  }
  return out;
}

}  // namespace qm::core
