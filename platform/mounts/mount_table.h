// The system's mount table, read without asking any mounted file system
// (so an unresponsive one cannot block the reader): on Linux,
// /proc/self/mountinfo, which the kernel fills from its own records.  The one
// reader of it for every part of the product (the module, the helper, the
// app core, the disk lab).

#ifndef QM_PLATFORM_MOUNTS_MOUNT_TABLE_H_
#define QM_PLATFORM_MOUNTS_MOUNT_TABLE_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::mounts {

struct MountEntry {
  std::string mountedFrom;  // the source: a device path, an image, "tmpfs", ...
  std::string mountedOn;    // the mount point
  std::string type;         // "ext4", "fuse.qntfs", ...
  std::string options;      // the mount's own options: "rw,nosuid,relatime"
  std::string superOptions; // the file system's: "rw,user_id=0,..." ("" when absent)
  unsigned major = 0;       // the device number the kernel gives the mount
  unsigned minor = 0;       // (a FUSE mount gets one of its own)

  // Whether the options hold "ro".
  bool readOnly() const;
};

// A mount type without FUSE's prefix: "fuse.qntfs" and "fuseblk.qntfs" are
// "qntfs"; any other type is itself.
std::string WithoutFusePrefix(std::string_view type);

// Parses mountinfo text; lines that do not parse are skipped.  Octal escapes
// ("\040" for a space) are undone.
std::vector<MountEntry> ParseMountInfo(std::string_view text);

// The current table; nullopt when it cannot be read.
std::optional<std::vector<MountEntry>> ReadMountTable(
    const std::string& path = "/proc/self/mountinfo");

}  // namespace qm::mounts

#endif  // QM_PLATFORM_MOUNTS_MOUNT_TABLE_H_
