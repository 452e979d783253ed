// The disk watcher over the disk lab's event log (system_lab_watcher.h).
#include "QuillmereCore/system_lab_watcher.h"

#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "QuillmereCore/lab_event_log_wake.h"
#include "platform/unicode/utf8.h"

namespace qm::core {

using helperkit::PropertyList;

namespace {

// Turns lines appended to a JSON event log into disk events, and builds a whole-disk description
// from recorded state and sysfs. The factory takes the log's present size as the starting offset;
// a follower thread then alternates between reading complete new lines and waiting to be woken,
// and calls the handler on that same thread. Only the stop flag and the wake are used from both
// sides, and destruction has to end the thread before the members go. Input that cannot be read is
// ignored or gives an empty description, without an exception for malformed JSON.
constexpr const char* kLabEventLog = "events.jsonl";

// The whole-disk description the system would give for the lab's profile.
PropertyList wholeDiskDescription(const std::string& bus, bool external, const std::string& media) {
  PropertyList::Dictionary d;
  // Keys and values are parallel lists matched by index, so both must grow together.
  auto put = [&d](std::string key, PropertyList value) {
    d.keys.push_back(std::move(key));
    d.values.push_back(std::move(value));
  };
  if (bus == "usb") {
    put("DADeviceProtocol", PropertyList{std::string("USB")});
  } else if (bus == "internal") {
    put("DADeviceProtocol", PropertyList{std::string("SATA")});
  } else if (bus == "image") {
    put("DADeviceProtocol", PropertyList{std::string("Virtual Interface")});
    put("DADeviceModel", PropertyList{std::string("Disk Image")});
  }
  // Written for every bus. An event without "external" arrives here as false and is therefore
  // described as internal.
  put("DADeviceInternal", PropertyList{!external});
  if (!media.empty()) put("DAMediaName", PropertyList{media});
  return PropertyList{std::move(d)};
}

class LabDiskWatcher final : public DiskWatcher {
 public:
  LabDiskWatcher(const std::string& folder, uint64_t offset, Handler handler)
      : logPath_(folder + "/" + kLabEventLog),
        offset_(offset),
        handler_(std::move(handler)),
        wake_(folder, kLabEventLog) {
    // Started in the body, when all other members are ready, because follow() uses them at once.
    thread_ = std::thread([this] { follow(); });
  }
  ~LabDiskWatcher() override {
    // The flag is set before the wake is stopped, so a follower that returns from its wait finds
    // it. The join comes last, as the thread uses the members until it ends.
    stopping_ = true;
    wake_.stop();
    thread_.join();
  }

 private:
  void follow() {
    while (!stopping_) {
      // Reading comes before the first wait, so lines added between measuring the offset and
      // starting the thread are not left until the next wake.
      readNewLines();
      if (wake_.wait() == LabEventLogWake::Woken::stopped) return;
    }
  }

  void readNewLines() {
    std::ifstream in(logPath_, std::ios::binary);
    // The log may not exist yet; the offset stays and the next wake tries again.
    if (!in) return;
    in.seekg(std::streamoff(offset_));
    std::string line;
    // A last line without its newline sets eof and is left for later, since its writer may not be
    // done. The offset still points at its start, so it is read again whole.
    while (std::getline(in, line) && !in.eof()) {
      // The 1 is the newline getline removed: "abc" moves the offset by 4. It moves for ignored
      // lines too.
      offset_ += line.size() + 1;
      if (std::optional<std::optional<DiskArrivalEvent>> change = labDiskChange(line)) handler_(std::move(*change));
    }
  }

  const std::string logPath_;
  uint64_t offset_;  // the follower thread's only
  const Handler handler_;
  LabEventLogWake wake_;
  std::atomic<bool> stopping_ = false;
  std::thread thread_;
};

}  // namespace

// The outer optional says whether the line matters at all; an empty inner one reports a change
// without naming a disk.
std::optional<std::optional<DiskArrivalEvent>> labDiskChange(const std::string& line) {
  // With exceptions off, bad JSON gives a discarded value, which is no object and fails the next
  // test.
  nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
  if (!j.is_object() || !j["event"].is_string() || !j["device"].is_string()) return std::nullopt;
  const std::string kind = j["event"].get<std::string>();
  if (kind == "changed") return std::optional<DiskArrivalEvent>();
  if (kind != "appeared" && kind != "disappeared") return std::nullopt;
  std::string bus = j["bus"].is_string() ? j["bus"].get<std::string>() : "";
  bool external = j["external"].is_boolean() && j["external"].get<bool>();
  std::string media = j["media"].is_string() ? j["media"].get<std::string>() : "";
  std::optional<ArrivingDisk> disk = arrivingDisk(j["device"].get<std::string>(), std::nullopt,
                                                  wholeDiskDescription(bus, external, media), std::nullopt);
  // An event whose disk cannot be described is still passed on as a general change, not dropped.
  if (!disk) return std::optional<DiskArrivalEvent>();
  if (kind == "appeared") return std::optional(DiskArrivalEvent::appeared(std::move(*disk)));
  return std::optional(DiskArrivalEvent::removed(disk->id));
}

PropertyList labWholeDiskDescription(const std::string& stateFolder, const std::string& device,
                                     const std::string& sysfs) {
  PropertyList::Dictionary d;
  static const std::regex wholeDisk("disk[0-9]+");
  // The whole name must match, so a partition such as disk4s1, or a name with a slash, does not
  // become part of the file path.
  if (!std::regex_match(device, wholeDisk)) return PropertyList{std::move(d)};
  std::ifstream in(stateFolder + "/" + device + ".json", std::ios::binary);
  nlohmann::json record = in ? nlohmann::json::parse(in, nullptr, false) : nlohmann::json();
  if (!record.is_object() || !record["profile"].is_string() || !record["loop"].is_string() ||
      !record["image"].is_string())
    return PropertyList{std::move(d)};
  const std::string profile = record["profile"].get<std::string>();
  const std::string loopPath = record["loop"].get<std::string>();
  const std::string image = record["image"].get<std::string>();
  // The bus facts the lab's diskutil gives each profile.
  struct Facts {
    const char* profile;
    const char* protocol;
    bool internal;
    bool ejectable;
  };
  static const Facts kFacts[] = {{"usb", "USB", false, true},
                                 {"internal", "PCI-Express", true, false},
                                 {"image", "Disk Image", false, true}};
  const Facts* facts = nullptr;
  for (const Facts& f : kFacts)
    if (profile == f.profile) facts = &f;
  // An unknown profile gives an empty description, not one with guessed bus facts.
  if (!facts) return PropertyList{std::move(d)};
  auto put = [&d](std::string key, PropertyList value) {
    d.keys.push_back(std::move(key));
    d.values.push_back(std::move(value));
  };
  put("DADeviceProtocol", PropertyList{std::string(facts->protocol)});
  if (profile == "image") put("DADeviceModel", PropertyList{std::string("Disk Image")});
  put("DADeviceInternal", PropertyList{facts->internal});
  put("DAMediaRemovable", PropertyList{false});
  put("DAMediaEjectable", PropertyList{facts->ejectable});
  // The media name: the file the loop device reads as the kernel reports
  // it, else the recorded image; "Disk Image" for an image.
  std::string loop = loopPath.substr(loopPath.rfind('/') + 1);
  static const std::regex loopName("loop[0-9]+");
  bool knownLoop = std::regex_match(loop, loopName);
  std::string file = image;
  if (knownLoop) {
    std::ifstream backing(sysfs + "/block/" + loop + "/loop/backing_file");
    std::string reported;
    // An unreadable or empty sysfs entry leaves the recorded image as the name's source.
    if (std::getline(backing, reported) && !reported.empty()) file = reported;
  }
  std::string media = profile == "image" ? "Disk Image" : file.substr(file.rfind('/') + 1);
  // File names are plain bytes on Linux, so the name is repaired before it enters the property
  // list.
  if (!media.empty()) put("DAMediaName", PropertyList{unicode::RepairUTF8(media)});
  // The size: the loop device's 512-byte sectors.
  if (knownLoop) {
    std::ifstream sectors(sysfs + "/block/" + loop + "/size");
    long long count = -1;
    // The upper bound keeps the product within int64_t. For example, 2048 sectors give 1048576
    // bytes; an unreadable or negative count leaves the size out.
    if (sectors >> count && count >= 0 && count <= INT64_MAX / 512) put("DAMediaSize", PropertyList{int64_t(count) * 512});
  }
  return PropertyList{std::move(d)};
}

std::string labStateFolder() {
  const char* given = std::getenv("QNTFS_LAB_STATE");
  // A variable that is set but empty counts as not set.
  return given && *given ? given : "/run/qntfs-lab";
}

std::unique_ptr<DiskWatcher> makeLabDiskWatcher(const std::string& stateFolder, DiskWatcher::Handler handler) {
  struct stat st;
  // Without the folder there is nothing to watch, and the caller gets null instead of a watcher.
  if (stat(stateFolder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return nullptr;
  std::string log = stateFolder + "/" + kLabEventLog;
  // Only what happens from now on: the first listing shows what is there.
  uint64_t offset = stat(log.c_str(), &st) == 0 ? uint64_t(st.st_size) : 0;
  // A log that does not exist yet gives offset 0, so once it is created it is read from its first
  // line.
  return std::make_unique<LabDiskWatcher>(stateFolder, offset, std::move(handler));
}

}  // namespace qm::core
