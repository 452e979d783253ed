// New inodes: files, devices, sockets, FIFOs, directories and symbolic links
// with their first name (ntfs_create.cpp), and the path arithmetic that
// chooses a symbolic link's stored form (ntfs_symlink.cpp).  The vnode
// operations that reach these are declared in ntfs_vnops.h.

#ifndef QM_NTFS_DRIVER_NTFS_CREATE_H_
#define QM_NTFS_DRIVER_NTFS_CREATE_H_

#include <cstddef>
#include <cstdint>

#include "kvfs/kpi/vnode_if.h"

// Makes an inode of va->va_type (none: a regular file) named `cn` in the
// directory `dvp`: its record, its $FILE_NAME, for a symbolic link with
// `rp` its reparse point (`rp_size` bytes; a link whose point does not fit,
// or given none, is made a system file for the caller to write as an Interix
// link), and the directory entry.
// `dir_link` makes a symbolic link that Windows treats as a directory (a
// failure to add its reparse point then fails the create).  0 and *vpp with
// an I/O reference (locked exclusive with `keep_locked`).  A failure after
// the record was taken gives it back.  When the name exists: a regular file
// created without VA_EXCLUSIVE opens that file (0, never locked); EPERM for a
// core system file's name in the root; else EEXIST.  ENOTDIR, ENOTSUP (a
// reparse-point parent, an unknown type), EINVAL (a device without va_rdev),
// ENAMETOOLONG (more than 255 units), ENOENT (a directory being deleted),
// ENOSPC, EIO, ENOMEM.  REQUIRES: the caller runs inside the dirty window.
int ntfs_create(vnode_t dvp, vnode_t* vpp, struct componentname* cn, struct vnode_attr* va, bool keep_locked,
                const void* rp, uint32_t rp_size, bool dir_link);

// Normalises the absolute `path` into `out` (1024 bytes): repeated slashes
// are one, "." components go, ".." takes the previous component (nothing
// above the root).  The length written (an empty result is "/"), or 0 when
// the result would not fit.
size_t ntfs_path_normalize(const char* path, char* out);
// The rest of `path` after `mount_point` ("/" matches every path), or null
// when the path does not lie under it.
const char* ntfs_path_under(const char* path, const char* mount_point);

#endif  // QM_NTFS_DRIVER_NTFS_CREATE_H_
