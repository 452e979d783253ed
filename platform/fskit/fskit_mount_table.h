// The system's mount table, read without asking any mounted file system
// (so an unresponsive one cannot block the reader): on Linux,
// /proc/self/mountinfo, which the kernel fills from its own records.

#ifndef QM_PLATFORM_FSKIT_FSKIT_MOUNT_TABLE_H_
#define QM_PLATFORM_FSKIT_FSKIT_MOUNT_TABLE_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::fskit {

struct MountEntry {
  std::string mountedFrom;  // the source: a device path, an image, "tmpfs", ...
  std::string mountedOn;    // the mount point
  std::string type;         // "ext4", "fuse.qntfs", ...
};

// Parses mountinfo text; lines that do not parse are skipped.  Octal escapes
// ("\040" for a space) are undone.
std::vector<MountEntry> ParseMountInfo(std::string_view text);

// The current table; nullopt when it cannot be read.
std::optional<std::vector<MountEntry>> ReadMountTable(
    const std::string& path = "/proc/self/mountinfo");

}  // namespace qm::fskit

#endif  // QM_PLATFORM_FSKIT_FSKIT_MOUNT_TABLE_H_
