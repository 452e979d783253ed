// External volumes, whole external disks and attached disk images as
// targets of an unmount or eject: whether the helper may act on one, and
// which mounted volumes belong to a whole disk or image.
//
// The decision reads `diskutil info -plist` of the device (and of the disks
// that carry the running system), `diskutil apfs list -plist` when APFS
// volumes are involved, and the mount table; it answers only yes or no.
// Every failed read is a no.  A disk is a system disk when it holds a
// mount that carries the running system (isSystemMountPath: "/", one under
// "/System/Volumes/", "/boot" or "/usr"; the source after its last "@", as
// a snapshot mount names it), or is a physical store of such a disk's APFS
// container.  Listed volumes must sit directly in the volumes
// root (/Volumes/<name>; the configuration's volumesRoot on this system).
// An APFS volume may go only when all of its roles are erasable (none, or
// only "Backup").
//
// All diskutil runs of one request go through one DiskutilReader: each
// argument list runs at most once, each run is bounded by 5 s and by the
// request's hard end, and the reader remembers whether any read failed
// (the refusal then says the disk information was unreadable) and whether
// a run got stuck (the request then keeps its devices claimed).  A reader
// belongs to one request thread and takes no lock.

#ifndef QM_QUILLMEREHELPER_EXTERNAL_TARGETS_H_
#define QM_QUILLMEREHELPER_EXTERNAL_TARGETS_H_

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "QuillmereHelper/disk_facts.h"
#include "QuillmereHelper/tool_runner.h"
#include "QuillmereHelperKit/property_list.h"

namespace qm::helper {

class DiskutilReader {
 public:
  static constexpr double kRunLimit = 5;

  // `hardEnd` is an uptime in nanoseconds (uptimeAfter).
  DiskutilReader(const ToolRunner& runner, ToolProbe diskutil, uint64_t hardEnd)
      : runner_(runner), diskutil_(std::move(diskutil)), hardEnd_(hardEnd) {}

  // The decoded dictionary diskutil prints for `arguments` (after the
  // configured leading ones), from the cache when this request read it
  // already; none (and unreadable() from then on) when the run failed,
  // timed out, got stuck, the hard end has passed or the output is not a
  // dictionary.
  std::optional<helperkit::PropertyList> plist(const std::vector<std::string>& arguments);

  bool unreadable() const { return unreadable_; }
  bool stuck() const { return stuck_; }

 private:
  const ToolRunner& runner_;
  ToolProbe diskutil_;
  uint64_t hardEnd_;
  std::map<std::string, helperkit::PropertyList> cache_;
  bool unreadable_ = false;
  bool stuck_ = false;
};

// Where the rules look: the device prefix of the mount table's device
// paths and the folder volumes are mounted in.
struct TargetPaths {
  std::string devicePrefix = "/dev/";
  std::string volumesRoot = "/Volumes";
};

// The mounted volumes that live on the whole disk or image `device`, in
// mount-table order: every entry whose device is a slice of it or of an
// APFS container whose physical store is on it.  None when the APFS
// listing this needs cannot be read.
std::optional<std::vector<MountEntry>> volumesOnDisk(const std::string& device, const std::vector<MountEntry>& mounts,
                                                     DiskutilReader& reader, const TargetPaths& paths);

// Whether an unmount or eject may act on `device` as an external volume
// (neither flag), a whole external disk (`wholeDisk`) or a disk image
// (`imageDisk`).
bool isEligibleExternalTarget(const std::string& device, bool imageDisk, bool wholeDisk,
                              const std::vector<MountEntry>& mounts, DiskutilReader& reader,
                              const TargetPaths& paths);

}  // namespace qm::helper

#endif  // QM_QUILLMEREHELPER_EXTERNAL_TARGETS_H_
