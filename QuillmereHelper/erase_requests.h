// The helper's erase requests: "erase" (one partition) and "eraseDisk" (a
// whole external disk repartitioned with one data partition), the facts
// they read first, the unmounting before the erase, and the NTFS format
// flow after it.
//
// Order of every request: its own fields (device name, volume name, UUID),
// the device node, the destructive right, the claim, the facts and the
// refusals on them; then the volumes of the target are unmounted, `diskutil`
// erases, and for NTFS the module's formatter writes the new volume.  Every
// refusal happens before any tool that changes something runs, and a
// refusal before the claim leaves the busy devices untouched.
//
// NTFS goes through one of two engines.  The module's formatter (the
// "fskit" engine): `diskutil` erases with the ExFAT personality, and the
// format flow finds the new data partition (whole disk), unmounts it and
// runs newfs_fskit as the console user (through launchctl asuser), or as
// root when nobody is at the console or another formatter is configured.
// The kernel extension's engine, chosen when its bundle
// (<filesystems folder>/quillmere.fs) lists the "QUILLMERE" personality:
// `diskutil` erases with that personality and writes NTFS itself, there is
// no format flow, and the new volumes of the module get the user's
// Spotlight choice.
//
// Unmounting before the erase retries a volume (at most 5 runs, 2 s apart)
// while only Spotlight, or nobody lsof can see, holds it, and forces the
// unmount once when the module serving the volume had a fault.
// When one volume stays mounted, the ones taken down are mounted back: the
// module's FSKit volumes as the console user (nobody at the console: not
// mounted, and logged), the others through `diskutil mount`.
//
// Not built here: the erase of APFS volumes (no APFS on Linux; answered as
// not available).
//
// Output lines of the tools reach the client as output events; a failed
// write to the client does not stop the erase.

#ifndef QM_QUILLMEREHELPER_ERASE_REQUESTS_H_
#define QM_QUILLMEREHELPER_ERASE_REQUESTS_H_

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "QuillmereHelper/helper_server.h"
#include "QuillmereHelperKit/property_list.h"

namespace qm::helper {

// The engine of an NTFS erase: the configured one, else the kernel
// extension's when <filesystemsFolder>/quillmere.fs exists and its
// Contents/Info.plist (read without following a link, at most 1 MiB) lists
// the "QUILLMERE" personality, else the module's formatter.
helperkit::FileSystemEngine ntfsEraseEngine(const HelperConfiguration& config);

// What `diskutil info` says about one partition.
struct EraseFacts {
  std::optional<std::string> uuid;
  bool wholeDisk = true;
  bool apfs = false;
  bool external = false;
  std::optional<std::string> mountPoint;
  bool protectedPartition = false;
  friend bool operator==(const EraseFacts&, const EraseFacts&) = default;
};

// What `diskutil info` and `diskutil list` say about one whole disk.
struct DiskEraseFacts {
  bool wholeDisk = false;
  bool synthesized = false;
  std::vector<std::string> physicalDisks;
  bool external = false;
  bool holdsSystem = false;
  std::optional<uint64_t> size;
  std::string mediaName;
  std::vector<std::string> partitions;
  std::vector<std::string> containerDisks;
  friend bool operator==(const DiskEraseFacts&, const DiskEraseFacts&) = default;
};

// `diskutil ARGS` as a dictionary: none when the output is not one; throws
// UpdateError MD-M104 when the run fails.
std::optional<helperkit::PropertyList> diskutilPlist(const ToolRunner& runner, const ToolProbe& diskutil,
                                                     const std::vector<std::string>& arguments,
                                                     double deadline);
// May throw (as diskutilPlist).
std::optional<EraseFacts> readEraseFacts(const ToolRunner& runner, const HelperConfiguration& config,
                                         const std::string& device);
std::optional<DiskEraseFacts> readDiskEraseFacts(const ToolRunner& runner,
                                                 const HelperConfiguration& config,
                                                 const std::string& device,
                                                 const std::vector<MountEntry>& mounts);

// The one data partition ("Microsoft Basic Data" or "Windows_NTFS") that a
// `diskutil list -plist DISK` text shows on the disk, or MD-E117 (none),
// MD-E118 (several, or a name not on the disk), MD-E119 (unreadable).
std::variant<std::string, helperkit::MDCode> newDataPartition(std::string_view listing,
                                                              const std::string& disk);

helperkit::HelperEvent eraseVolumeRequest(HelperServer& server, const ToolRunner& runner,
                                          const HelperLog& log, const helperkit::HelperRequest& request,
                                          helperkit::LineSocket& connection, uid_t peer);
helperkit::HelperEvent eraseDiskRequest(HelperServer& server, const ToolRunner& runner,
                                        const HelperLog& log, const helperkit::HelperRequest& request,
                                        helperkit::LineSocket& connection, uid_t peer);

}  // namespace qm::helper

#endif  // QM_QUILLMEREHELPER_ERASE_REQUESTS_H_
