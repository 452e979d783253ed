// Extended attribute names shared by a volume module, the FUSE layer that
// serves its mounts and the programs that read them on a mount point.
//
// A FUSE mount shows the volume's attribute "X" as "user.X" (Linux wants a
// namespace); the module itself knows only "X".

#ifndef QM_PLATFORM_FSKIT_FSKIT_XATTR_NAMES_H_
#define QM_PLATFORM_FSKIT_FSKIT_XATTR_NAMES_H_

#include <cstddef>

namespace qm::fskit {

// The namespace a FUSE mount puts before every attribute of the volume.
inline constexpr char kMountedXattrPrefix[] = "user.";
inline constexpr size_t kMountedXattrPrefixLength = sizeof kMountedXattrPrefix - 1;

// The module's statistics text ("name value" lines), as the module answers
// it and as a mount point shows it.
inline constexpr char kStatisticsXattr[] = "qntfs.stats";
inline constexpr char kMountedStatisticsXattr[] = "user.qntfs.stats";

}  // namespace qm::fskit

#endif  // QM_PLATFORM_FSKIT_FSKIT_XATTR_NAMES_H_
