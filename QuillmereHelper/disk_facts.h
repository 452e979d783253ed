// What the helper knows about disks: the mount table, the device-name
// rules, the external-or-image rule and the diskInfo request.  Nothing here
// keeps state or takes a lock; every reader answers empty or absent instead
// of failing.
//
// The mount table on Linux is /proc/self/mountinfo, read as a file: it
// never waits for a file system (a hung FUSE server cannot stall it).  Its
// fields are unescaped (\040 blank, \011 tab, \012 line feed, \134
// backslash), the read-only bit is the per-mount "ro" option, and a FUSE
// type "fuse.qntfs" or "fuseblk.qntfs" reads as "qntfs".  A device node
// source is mapped back to the name the rest of the helper uses (diskN,
// diskNsM) by its major:minor number through the caller's naming function,
// or, for a FUSE mount (whose number is its own), by the number of the
// device node its source names; without a name the source stays as the
// kernel reports it.

#ifndef QM_QUILLMEREHELPER_DISK_FACTS_H_
#define QM_QUILLMEREHELPER_DISK_FACTS_H_

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "QuillmereHelperKit/helper_event.h"
#include "QuillmereHelperKit/property_list.h"

namespace qm::helper {

class ToolRunner;

struct MountEntry {
  std::string device;      // "/dev/" + name for a disk; else the source as reported
  std::string path;        // mount point
  std::string fileSystem;  // type name
  bool readOnly = false;
  friend bool operator==(const MountEntry&, const MountEntry&) = default;
};

// Gives the device name (disk4s1) of a block device number, or none.
using DeviceNaming = std::function<std::optional<std::string>(unsigned major, unsigned minor)>;

// Names a block device number by the device nodes in `folder` (the
// configuration's device prefix): the first entry that is a device name
// and a block device of that number.  Looks anew on every call.
DeviceNaming namingByNodes(const std::string& folder);

// `diskutil info -plist <device>` within `seconds`: the property list, or
// none when the run failed or printed no dictionary.
std::optional<helperkit::PropertyList> volumeInfoPlist(const ToolRunner& runner, const std::string& diskutilPath,
                                                       const std::vector<std::string>& diskutilArguments,
                                                       const std::string& device, double seconds);

// The backing files of the attached disk images (`hdiutil info -plist`,
// 30 s), in its order: every "image-path" text of its "images"; none when
// the tool failed or printed no dictionary, empty when nothing is attached.
std::optional<std::vector<std::string>> attachedImagePaths(const ToolRunner& runner, const std::string& hdiutilPath,
                                                           const std::vector<std::string>& hdiutilArguments = {});

// The volume UUID of a device, read from `diskutil info -plist` within
// `seconds` (nothing runs for 0 or less): its "VolumeUUID" as printed, when
// that is a UUID.
std::optional<std::string> volumeUUIDOf(const ToolRunner& runner, const std::string& diskutilPath,
                                        const std::vector<std::string>& diskutilArguments, const std::string& device,
                                        double seconds);
// The device (diskN or diskNsM) of the volume with `uuid` (5 s): diskutil is
// asked for the UUID itself, and its answer counts only when its
// "VolumeUUID" is the same in any letter case.  Text that is no UUID runs
// nothing.
std::optional<std::string> deviceForVolumeUUID(const ToolRunner& runner, const std::string& diskutilPath,
                                               const std::vector<std::string>& diskutilArguments,
                                               const std::string& uuid);

// The entries of a mountinfo text, in its order; malformed lines are
// skipped.
std::vector<MountEntry> parseMountInfo(std::string_view text, const DeviceNaming& naming = nullptr);
// /proc/self/mountinfo; empty when it cannot be read.
std::vector<MountEntry> mountTable(const DeviceNaming& naming = nullptr);

// Whole match of disk[0-9]{1,4}(s[0-9]{1,4})?
bool isDeviceName(std::string_view name);
// The leading disk[0-9]{1,4} of the name, or none.
std::optional<std::string> wholeDiskName(std::string_view name);
// Whole match of disk[0-9]+ (the diskInfo request's device).
bool isWholeDeviceName(std::string_view name);
// "/Volumes/<name>" with a non-empty name other than "." and "..".
bool isDirectMountUnderVolumes(std::string_view path);
// A mount that carries the running system: "/", one under
// "/System/Volumes/", and on this system also "/boot" and "/usr" and
// anything below them (a separate /boot, its EFI partition at /boot/efi, a
// separate /usr): a disk holding any of them is a system disk even when
// "/" lives on another.
bool isSystemMountPath(std::string_view path);
// "Internal" false, "Removable" true, "RemovableMedia" true, or
// "BusProtocol" "Disk Image", tested in this order.
bool isExternalOrImage(const helperkit::PropertyList& info);
// In an APFS listing (`diskutil apfs list -plist`): the first of its
// "Containers" whose "ContainerReference" is `device` or one of whose
// "PhysicalStores" has the "DeviceIdentifier" `device`; none without one.
std::optional<helperkit::PropertyList> apfsContainer(const std::string& device,
                                                     const helperkit::PropertyList& listing);

// The diskInfo request: the `diskutil info -plist <device>` text of a whole
// disk, Base64 in the result's line.
inline constexpr size_t kMaxDiskInfoBytes = 65536;
inline constexpr double kDiskInfoDeadline = 8;
helperkit::HelperEvent diskInfo(const std::optional<std::string>& device, const ToolRunner& runner,
                                const std::string& diskutilPath,
                                const std::vector<std::string>& diskutilArguments = {});

}  // namespace qm::helper

#endif  // QM_QUILLMEREHELPER_DISK_FACTS_H_
