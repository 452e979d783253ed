// The system listing (disk_listing.h).  Sketch of one listing:
//   1. list -plist -> devices (duplicates dropped) and the disks' layouts;
//   2. round 1: the information of every device, four at a time;
//   3. volumes parsed in device order; the root mounted from an APFS
//      snapshot (disk3s1s1) asks its parent in round 2 and takes the
//      parent's identity, and the parent's own entry is dropped;
//   4. round 3: the whole disks under the volumes that round 1 did not ask;
//      their names, sizes, kinds, SMART status and schemes fill the volumes;
//   5. sorted by name.
#include "QuillmereCore/disk_listing.h"

#include <algorithm>
#include <cmath>
#include <set>

#include "QuillmereCore/disk_parser.h"
#include "QuillmereHelperKit/unicode_text.h"

namespace qm::core {

using helperkit::PropertyList;

// The device only matters for the info command; a list command ignores it.
std::vector<std::string> ReadCommand::arguments() const {
  if (kind == Kind::list) return {"list", "-plist"};
  return {"info", "-plist", device};
}

namespace {

// The disk prefix must cover the whole name: "disk3" passes, "disk3s1" does not.
bool isWholeDisk(std::string_view d) {
  std::optional<std::string> disk = DiskParser::wholeDiskPrefix(d);
  return disk && disk->size() == d.size();
}

// disk[0-9]+(s[0-9]+)+ as a whole.
bool isPartition(std::string_view d) {
  std::optional<std::string> disk = DiskParser::wholeDiskPrefix(d);
  if (!disk || disk->size() == d.size()) return false;
  // Walks over one "s<digits>" group at a time after the disk prefix. "disk3s1s1" passes with two
  // groups; "disk3s" fails because no digit follows the "s".
  size_t i = disk->size();
  while (i < d.size()) {
    if (d[i] != 's') return false;
    size_t j = i + 1;
    while (j < d.size() && d[j] >= '0' && d[j] <= '9') j++;
    if (j == i + 1) return false;
    i = j;
  }
  return true;
}

}  // namespace

// Decides who reads the device and prepares an answer for when the helper gives none. Partitions
// are read by the app. A whole disk is read by the app only if its description says internal, not
// removable and not ejectable; other whole disks go through the helper.
DiskInformationPlan::DiskInformationPlan(const std::string& device, const PropertyList& description) {
  if (isPartition(device)) {
    appMayRead = true;
  } else if (isWholeDisk(device)) {
    appMayRead = description.boolean("DADeviceInternal") == true &&
                 description.boolean("DAMediaRemovable") == false &&
                 description.boolean("DAMediaEjectable") == false;
  }
  PropertyList::Dictionary d;
  // Keys and values are parallel lists, so both must grow together.
  auto put = [&d](std::string key, PropertyList value) {
    d.keys.push_back(std::move(key));
    d.values.push_back(std::move(value));
  };
  put("DeviceIdentifier", PropertyList{device});
  // The device model is preferred as the name. If it is missing or blank, the media name is used
  // as it stands.
  std::string model = helperkit::trimmingWhitespaceAndNewlines(description.text("DADeviceModel").value_or(""));
  if (!model.empty()) {
    put("MediaName", PropertyList{model});
  } else if (const PropertyList* media = description.find("DAMediaName")) {
    put("MediaName", *media);
  }
  const std::pair<const char*, const char*> copies[] = {{"Size", "DAMediaSize"},
                                                        {"BusProtocol", "DADeviceProtocol"},
                                                        {"Internal", "DADeviceInternal"},
                                                        {"RemovableMedia", "DAMediaRemovable"},
                                                        {"Content", "DAMediaContent"}};
  // Renames the description's keys to those of the info command, so the same parser can read both.
  // Absent values are left out instead of being written empty.
  for (const auto& [to, from] : copies) {
    if (const PropertyList* v = description.find(from)) put(to, *v);
  }
  fallback = PropertyList{std::move(d)}.xml();
}

// Has three outcomes: the tool's own output when the app may read, the helper's reply when it is
// usable, and otherwise the prepared fallback. A helper that fails, answers too much or sends
// something that is no dictionary therefore does not make the device disappear from the listing.
Task<CommandOutput> DiskInformationPlan::read(std::string device, RunReadCommand run, HelperDiskInfo diskInfo) const {
  if (appMayRead) {
    CommandOutput out = co_await run(ReadCommand::info(device));
    co_return out;
  }
  // Code 0 lets the fallback pass as a successful read. The last field marks it as synthesized,
  // which systemListing needs when it fills in the SMART status.
  CommandOutput synthesized{fallback, "", 0, true};
  std::optional<std::string> bytes;
  try {
    std::string reply = co_await diskInfo(device);
    bytes = std::move(reply);
  } catch (const async::CancellationError&) {
    // Cancellation is caught ahead of the general handler; there it would turn into a fallback
    // answer and the work would go on.
    throw;
  } catch (...) {
    co_return synthesized;
  }
  // The size is tested before parsing, so an oversized reply costs no parse.
  if (bytes->size() > kMaxHelperReply) co_return synthesized;
  std::optional<PropertyList> plist = PropertyList::parse(*bytes);
  if (!plist || plist->dictionary() == nullptr) co_return synthesized;
  // The reply's original bytes are passed on; the parse above only proves that they hold a
  // dictionary.
  co_return CommandOutput{std::move(*bytes), "", 0, false};
}

// Asks for a description at most once per device and map, since the plans and the volume parser
// both need it. The result is a dictionary in every case, an empty one if there is no describe
// function or it returns something else.
PropertyList describeCached(const std::string& device, std::map<std::string, PropertyList>& descriptions,
                            const DescribeDisk& describe) {
  auto it = descriptions.find(device);
  if (it != descriptions.end()) return it->second;
  PropertyList d{PropertyList::Dictionary{}};
  if (describe) {
    PropertyList given = describe(device);
    if (given.dictionary() != nullptr) d = std::move(given);
  }
  // Empty answers are stored as well, so a device without a description is not asked again.
  descriptions[device] = d;
  return d;
}

namespace {

using ReadResult = std::pair<std::string, CommandOutput>;

// One read of a group: reports its output, -1 when the read threw.
Task<void> readOne(std::string device, DiskInformationPlan plan, RunReadCommand run, HelperDiskInfo diskInfo,
                   async::AsyncStream<ReadResult>::Continuation out) {
  // Starts out as a failed read, and only a completed one replaces it.
  CommandOutput result{"", "", -1, false};
  try {
    CommandOutput o = co_await plan.read(device, run, diskInfo);
    result = std::move(o);
  } catch (...) {
    // A cancelled or failed read is a failed read; the group still counts it.
  }
  // Runs after success and failure alike. readDiskInformation counts one result per child, and a
  // child that stayed silent would leave it waiting.
  out.yield({std::move(device), std::move(result)});
}

}  // namespace

// Reads the devices at most four at a time and returns their outputs by name. The descriptions map
// is shared with the caller and filled on the way; it must outlive the task. A failed read appears
// with code -1 rather than as an exception, but cancellation is passed on.
Task<std::map<std::string, CommandOutput>> readDiskInformation(std::vector<std::string> devices,
                                                               std::map<std::string, PropertyList>* descriptions,
                                                               DescribeDisk describe, RunReadCommand run,
                                                               HelperDiskInfo diskInfo) {
  constexpr size_t kWindow = 4;
  std::map<std::string, DiskInformationPlan> plans;
  for (const std::string& d : devices) {
    if (plans.count(d)) continue;
    // The plans are finished before the first read starts, so the children never touch the
    // descriptions map.
    plans.emplace(d, DiskInformationPlan(d, describeCached(d, *descriptions, describe)));
  }
  std::map<std::string, CommandOutput> outputs;
  if (devices.empty()) co_return outputs;

  async::TaskContext& ctx = co_await async::currentTask();
  async::Runtime& rt = *ctx.runtime;
  // Filled by the callback given to make(); start() hands a copy to each child, so it must be set
  // before the first start().
  async::AsyncStream<ReadResult>::Continuation sink;
  auto results = async::AsyncStream<ReadResult>::make(
      rt.executor(), [&sink](const async::AsyncStream<ReadResult>::Continuation& c) { sink = c; });
  std::vector<async::TaskHandle<void>> children;
  size_t next = 0;
  size_t running = 0;
  // Needs next to be below devices.size(); both places that call it test that first.
  auto start = [&] {
    const std::string& d = devices[next++];
    children.push_back(async::spawn(rt, readOne(d, plans.at(d), run, diskInfo, sink)));
    running++;
  };
  while (next < devices.size() && running < kWindow) start();
  try {
    // A sliding window: with six devices four start at once, the first two results start the fifth
    // and sixth, and the remaining results bring running down to 0.
    while (running > 0) {
      std::optional<ReadResult> r = co_await results.next();
      // If the stream ends early, some devices have no output. systemListing treats those like
      // failed reads.
      if (!r) break;
      running--;
      // Results come in the order of completion, so they are stored by name and not by position.
      outputs[r->first] = std::move(r->second);
      if (next < devices.size()) start();
    }
  } catch (const async::CancellationError&) {
    // The children are tasks of their own and are cancelled here one by one before the error goes
    // on.
    for (auto& c : children) c.cancel();
    throw;
  }
  co_return outputs;
}

// Orders names the way people read them: runs of digits compare as numbers and letters without
// regard to case, so "Disk 2" comes before "disk 10". It works on bytes and does not fail on
// malformed text.
bool standardNameLess(const std::string& a, const std::string& b) {
  size_t i = 0, j = 0;
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  while (i < a.size() && j < b.size()) {
    if (digit(a[i]) && digit(b[j])) {
      size_t i2 = i, j2 = j;
      while (i2 < a.size() && digit(a[i2])) i2++;
      while (j2 < b.size() && digit(b[j2])) j2++;
      std::string_view na(a.data() + i, i2 - i), nb(b.data() + j, j2 - j);
      while (na.size() > 1 && na[0] == '0') na.remove_prefix(1);
      while (nb.size() > 1 && nb[0] == '0') nb.remove_prefix(1);
      // Without leading zeros the longer number is the larger one, and equal lengths compare digit
      // by digit. Nothing is converted to an integer, so a very long number cannot overflow.
      if (na.size() != nb.size()) return na.size() < nb.size();
      if (na != nb) return na < nb;
      // Numbers of equal value are skipped with their zeros, so "7" and "007" tie at this point.
      i = i2;
      j = j2;
      continue;
    }
    char ca = static_cast<char>(std::tolower(static_cast<unsigned char>(a[i])));
    char cb = static_cast<char>(std::tolower(static_cast<unsigned char>(b[j])));
    // Compared as unsigned, so bytes of non-ASCII letters sort after the ASCII ones.
    if (ca != cb) return static_cast<unsigned char>(ca) < static_cast<unsigned char>(cb);
    i++;
    j++;
  }
  // One name has run out, and the shorter rest comes first. Names that differ only in case or
  // leading zeros are equal in both directions, as a sort requires.
  return a.size() - i < b.size() - j;
}

namespace {

// What is known of each whole disk, by its name. A missing entry means unknown, and systemListing
// decides what to show then.
struct WholeDiskFacts {
  std::map<std::string, std::string> names;
  std::map<std::string, int64_t> sizes;
  std::map<std::string, Volume::DiskKind> kinds;
  std::map<std::string, std::string> smart;
  std::map<std::string, PartitionScheme> schemes;
};

// Output that is no dictionary adds nothing, not even a kind, so the volumes get the defaults for
// an unknown disk.
void readWholeDiskFacts(const std::string& disk, const CommandOutput& out, WholeDiskFacts& f) {
  std::optional<PropertyList> info = PropertyList::parse(out.data);
  if (!info || info->dictionary() == nullptr) return;
  std::string name = helperkit::trimmingWhitespaceAndNewlines(info->text("MediaName").value_or(""));
  if (!name.empty()) f.names[disk] = name;
  const PropertyList* size = info->find("Size");
  // TotalSize counts only when there is no Size at all. A value that is no integer or not above
  // zero is not recorded.
  if (size == nullptr) size = info->find("TotalSize");
  if (size != nullptr) {
    if (const auto* s = std::get_if<int64_t>(&size->value); s && *s > 0) f.sizes[disk] = *s;
  }
  f.kinds[disk] = PhysicalDisk::kindFrom(*info);
  if (std::optional<std::string> smart = info->text("SMARTStatus")) {
    f.smart[disk] = *smart;
  } else {
    f.smart.erase(disk);
  }
  std::optional<std::string> content = info->text("Content");
  // Any other content leaves the scheme unknown.
  if (content == "GUID_partition_scheme") f.schemes[disk] = PartitionScheme::gpt;
  if (content == "FDisk_partition_scheme") f.schemes[disk] = PartitionScheme::mbr;
}

bool mountedAtRoot(const Volume& v) { return v.mountPoint == "/"; }

bool isAPFS(const Volume& v) {
  return containsIgnoringCase(v.fileSystemType, "apfs") || containsIgnoringCase(v.fileSystem, "apfs");
}

}  // namespace

// Only a failed device list ends the listing with an error. A device that cannot be read or parsed
// is skipped, and missing facts of a whole disk become empty fields. The calls are taken by value,
// so they live in the coroutine for as long as the lambdas below refer to them.
Task<std::vector<Volume>> systemListing(ListingCalls calls) {
  // 7-10: the device list.
  CommandOutput list = co_await calls.run(ReadCommand::list());
  if (list.code != 0) {
    throw CocoaError(CocoaError::kFileReadUnknown, "The disk list could not be read (exit status " +
                                                       std::to_string(list.code) + ").");
  }
  std::map<std::string, DiskLayout> layouts = DiskLayout::layouts(list.data);
  std::vector<std::string> devices;
  {
    std::set<std::string> seen;
    for (std::string& d : DiskParser::devices(list.data)) {
      // The first mention of a device wins, which keeps the order of the list.
      if (seen.insert(d).second) devices.push_back(std::move(d));
    }
  }
  std::map<std::string, PropertyList> descriptions;
  std::map<std::string, CommandOutput> outputs;
  auto gather = [&](std::vector<std::string> batch) {
    // Returns the task without being a coroutine itself. All rounds share one descriptions map, so
    // no device is described twice.
    return readDiskInformation(std::move(batch), &descriptions, calls.describe, calls.run, calls.diskInfo);
  };
  auto merge = [&](std::map<std::string, CommandOutput> round) {
    // emplace does not replace an existing entry, so an output from an earlier round stays.
    for (auto& [d, o] : round) outputs.emplace(d, std::move(o));
  };

  // 11-12: round 1 and the volumes.
  auto round1 = co_await gather(devices);
  merge(std::move(round1));
  std::vector<Volume> volumes;
  // Goes by the device list and not by the outputs map, whose order is alphabetical.
  for (const std::string& d : devices) {
    auto it = outputs.find(d);
    if (it == outputs.end() || it->second.code != 0) continue;
    PropertyList description = describeCached(d, descriptions, calls.describe);
    std::optional<Volume> v;
    try {
      v = DiskParser::volume(it->second.data, description);
    } catch (const CocoaError&) {
      // One answer that cannot be parsed costs only its own volume.
      continue;
    }
    if (!v) continue;
    // The engine is looked up only for a mounted volume whose file system has a module here, and
    // only if the caller supplied the lookup.
    if (FileSystemModules::moduleForType(helperkit::asciiLowercased(v->fileSystemType)) && v->state == MountState::mounted &&
        v->mountPoint && calls.mountedEngine) {
      v->mountedBy = calls.mountedEngine(*v->mountPoint, v->device);
    }
    volumes.push_back(std::move(*v));
  }

  // 13-15: the root mounted from an APFS snapshot takes its parent's identity.
  std::vector<std::string> parents;
  for (const Volume& v : volumes) {
    if (!isAPFS(v) || !mountedAtRoot(v)) continue;
    std::optional<std::string> p = DiskParser::snapshotParent(v.device);
    // "disk3s1s1" asks for "disk3s1", but only if round 1 has not read it already. Without such a
    // parent there is no second round.
    if (p && !outputs.count(*p) && std::find(parents.begin(), parents.end(), *p) == parents.end()) parents.push_back(*p);
  }
  if (!parents.empty()) {
    auto round2 = co_await gather(parents);
    merge(std::move(round2));
  }
  for (Volume& v : volumes) {
    if (!mountedAtRoot(v)) continue;
    std::optional<std::string> p = DiskParser::snapshotParent(v.device);
    if (!p) continue;
    auto it = outputs.find(*p);
    // Without a readable parent the root keeps the snapshot's own identity.
    if (it == outputs.end() || it->second.code != 0) continue;
    if (std::optional<Volume> fixed = DiskParser::rootVolume(v, it->second.data)) v = std::move(*fixed);
  }
  // Collected after the exchange above: the root now carries its parent's id, which is how the
  // parent's own entry is recognised.
  std::set<std::string> rootIDs;
  for (const Volume& v : volumes) {
    if (mountedAtRoot(v)) rootIDs.insert(v.id);
  }
  // Drops entries that share an id with the root but are not mounted at "/", so the same volume is
  // not listed twice.
  std::erase_if(volumes, [&](const Volume& v) { return !mountedAtRoot(v) && rootIDs.count(v.id); });

  // 16-18: whole-disk facts.
  std::vector<std::string> wholeDisks;
  // Lists each disk once, however many volumes it holds, in the order of the volumes.
  for (const Volume& v : volumes) {
    if (v.physicalDisk && std::find(wholeDisks.begin(), wholeDisks.end(), *v.physicalDisk) == wholeDisks.end()) {
      wholeDisks.push_back(*v.physicalDisk);
    }
  }
  std::vector<std::string> round3Disks;
  for (const std::string& d : wholeDisks) {
    // A whole disk that was in the device list has been read in round 1 and is not asked again.
    if (!outputs.count(d)) round3Disks.push_back(d);
  }
  if (!round3Disks.empty()) {
    auto round3 = co_await gather(round3Disks);
    merge(std::move(round3));
  }
  WholeDiskFacts facts;
  for (const std::string& d : wholeDisks) {
    auto it = outputs.find(d);
    // The output may come from any round. A failed read leaves the disk without facts.
    if (it != outputs.end() && it->second.code == 0) readWholeDiskFacts(d, it->second, facts);
  }
  for (Volume& v : volumes) {
    if (!v.physicalDisk) continue;
    const std::string& pd = *v.physicalDisk;
    auto out = outputs.find(pd);
    // A synthesized answer holds no SMART status, so the field is cleared. With a real answer that
    // lacks one, the volume keeps what its own parse gave.
    if (out != outputs.end() && out->second.synthesizedDiskInfo) {
      v.smartStatus = std::nullopt;
    } else if (auto s = facts.smart.find(pd); s != facts.smart.end()) {
      v.smartStatus = s->second;
    }
    auto name = facts.names.find(pd);
    // From here on an unknown fact overwrites the parsed value: name, size, scheme and layout
    // become empty, and the kind falls back to drive.
    v.physicalDiskName = name == facts.names.end() ? std::nullopt : std::optional(name->second);
    auto size = facts.sizes.find(pd);
    v.physicalDiskSize = size == facts.sizes.end() ? std::nullopt : std::optional(size->second);
    auto kind = facts.kinds.find(pd);
    v.physicalDiskKind = kind == facts.kinds.end() ? Volume::DiskKind::drive : kind->second;
    auto scheme = facts.schemes.find(pd);
    v.physicalDiskScheme = scheme == facts.schemes.end() ? std::nullopt : std::optional(scheme->second);
    // The layout comes from the device list, so it is available even when the disk itself could
    // not be read.
    auto layout = layouts.find(pd);
    v.physicalDiskLayout = layout == layouts.end() ? std::nullopt : std::optional(layout->second);
  }

  // 19: by name.
  std::stable_sort(volumes.begin(), volumes.end(),
                   [](const Volume& a, const Volume& b) { return standardNameLess(a.name, b.name); });
  co_return volumes;
}

}  // namespace qm::core
