// The live backend's system listing: which devices exist (diskutil list
// -plist), what each one is (diskutil info -plist, or the helper's copy for
// whole disks the app may not open, or a record made from the disk's
// description when the helper cannot answer), read at most four at a time,
// turned into Volumes by DiskParser and completed with whole-disk facts.
//
// Every system access is a replaceable call (ListingCalls), so tests run the
// whole listing over fakes; the live defaults run the disk lab's diskutil
// through the process runner and ask the helper through HelperClient.
//
// Descriptions: this system has no disk arbitration daemon, so a disk's
// description comes only from the `describe` call; without one it is empty,
// which sends every whole disk to the helper (with a fallback that holds
// only its identifier).
//
// Threading: everything here runs on the runtime's executor; the calls may
// suspend (tool runs and helper questions run off the executor).
#ifndef QM_QUILLMERECORE_DISK_LISTING_H_
#define QM_QUILLMERECORE_DISK_LISTING_H_

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "QuillmereCore/core_async.h"
#include "QuillmereCore/volume_model.h"
#include "QuillmereHelperKit/property_list.h"

namespace qm::core {

using async::Task;

// The outcome of one read-only disk query.  `code` is the exit status; -1
// when the run has none (could not start, killed, timed out, cut).
struct CommandOutput {
  std::string data;
  std::string error;
  int32_t code = 0;
  bool synthesizedDiskInfo = false;  // `data` was made from the description
  friend bool operator==(const CommandOutput&, const CommandOutput&) = default;
};

// The two tool runs of a listing: "/usr/sbin/diskutil list -plist" and
// "/usr/sbin/diskutil info -plist DEVICE".
struct ReadCommand {
  enum class Kind : uint8_t { list, info };
  Kind kind = Kind::list;
  std::string device;  // info only

  static ReadCommand list() { return {Kind::list, {}}; }
  static ReadCommand info(std::string device) { return {Kind::info, std::move(device)}; }
  static constexpr std::string_view kTool = "/usr/sbin/diskutil";
  std::vector<std::string> arguments() const;
  friend bool operator==(const ReadCommand&, const ReadCommand&) = default;
};

// Runs a ReadCommand; may throw (the run could not be made).
using RunReadCommand = std::function<Task<CommandOutput>(ReadCommand)>;
// The description of a device (text keys to values); empty when unknown.
using DescribeDisk = std::function<helperkit::PropertyList(const std::string& device)>;
// The helper's "info -plist" bytes of a device; throws when it cannot answer.
using HelperDiskInfo = std::function<Task<std::string>(std::string device)>;
// The engine serving a mounted module volume (mount point, device).
using MountedEngine = std::function<std::optional<FileSystemEngine>(const std::string& mountPoint,
                                                                    const std::string& device)>;

// Whether the app reads a device itself, and what to use when the helper
// cannot answer for one it may not read.
struct DiskInformationPlan {
  // Helper replies above this size are not used.
  static constexpr size_t kMaxHelperReply = 65536;

  bool appMayRead = false;
  std::string fallback;  // an XML property list made from the description

  // A partition is read by the app; a whole disk only when the description
  // says it is internal, not removable and not ejectable (each a Boolean).
  DiskInformationPlan(const std::string& device, const helperkit::PropertyList& description);

  // The app's own run (its error propagates), or the helper's answer, or
  // the fallback flagged as synthesized.
  Task<CommandOutput> read(std::string device, RunReadCommand run, HelperDiskInfo diskInfo) const;
};

// The description of `device` through the listing's cache.
helperkit::PropertyList describeCached(const std::string& device,
                                       std::map<std::string, helperkit::PropertyList>& descriptions,
                                       const DescribeDisk& describe);

// Reads the information of `devices` (in list order, each planned once), at
// most four reads in flight, starting in list order; a read that throws
// gives code -1.  Never throws but for cancellation.
Task<std::map<std::string, CommandOutput>> readDiskInformation(
    std::vector<std::string> devices, std::map<std::string, helperkit::PropertyList>* descriptions,
    DescribeDisk describe, RunReadCommand run, HelperDiskInfo diskInfo);

struct ListingCalls {
  RunReadCommand run;
  DescribeDisk describe;      // may be empty: no descriptions
  HelperDiskInfo diskInfo;
  MountedEngine mountedEngine;  // may be empty: mountedBy stays none
};

// The system listing: the volumes of every device, root identity fixed,
// APFS duplicates of the root dropped, whole-disk facts filled in, sorted
// by name.  Throws when the device list cannot be had: the run's error, a
// CocoaError 256 for a failed run, a CocoaError 3840 for unreadable output.
Task<std::vector<Volume>> systemListing(ListingCalls calls);

// Name order of the listing: case-insensitive, runs of digits compared by
// value ("Disk 2" before "Disk 10").
bool standardNameLess(const std::string& a, const std::string& b);

}  // namespace qm::core

#endif  // QM_QUILLMERECORE_DISK_LISTING_H_
