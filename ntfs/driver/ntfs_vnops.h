// The driver's vnode operations: the table the platform dispatches through
// (ntfs_vnodeopv_desc, registered at driver start), the wrappers around every
// handler (volume entry, the device-gone refusal, the dirty window, the
// access-time rule of reads), and the handlers too small for a file of their
// own (open, close, mmap, pathconf, fsync, the refusals).  The bodies live
// with their subject: names in ntfs_lookup.cpp, directories in ntfs_dir.cpp,
// data in ntfs_read.cpp, extended attributes in ntfs_xattr.cpp.

#ifndef QM_NTFS_DRIVER_NTFS_VNOPS_H_
#define QM_NTFS_DRIVER_NTFS_VNOPS_H_

#include <cstdint>

#include "kvfs/kpi/vnode_if.h"

struct ntfs_volume;
struct ntfs_inode;

// The file-system tag of every vnode of the driver (vnode_settag).
inline constexpr int NTFS_VNODE_TAG = 24;

#endif  // QM_NTFS_DRIVER_NTFS_VNOPS_H_
