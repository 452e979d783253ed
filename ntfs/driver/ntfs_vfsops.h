// The driver's entry from the emulation layer: its one-time start (lock
// group, global locks, the sysctl tree, the inode hash, registration of the
// file system "quillmere"), and the VFS operations: mount, unmount, root,
// getattr (statfs), sync, vget and setattr (the volume's name).
//
// The emulation layer (kvfs/kvfs_host.h) starts the driver once per process
// and then reaches it only through `ntfs_vfsops`, the vnode operation vector
// registered with it (ntfs_vnops.h) and the sysctl tree (ntfs_sysctl.h).

#ifndef QM_NTFS_DRIVER_NTFS_VFSOPS_H_
#define QM_NTFS_DRIVER_NTFS_VFSOPS_H_

#include <cstdint>

#include "kvfs/kpi/locks.h"
#include "kvfs/kpi/vfs.h"
#include "ntfs/core/ntfs_unistr.h"

// The file system's registered name.
inline constexpr char NTFS_FS_NAME[] = "quillmere";
// The driver's announcement at start.
inline constexpr char NTFS_DRIVER_BANNER[] = "Quillmere NTFS driver 1.0.6 [Flags: R/W].\n";

// Starts the driver: 0, or 5 when it could not start (nothing is left
// registered then).  Called once per process by the emulation layer with two
// null arguments.
int ntfs_module_start(void* unused1, void* unused2);
// Undoes the start: 0, or 5 while volumes are mounted.  (No caller in this
// system; tests.)
int ntfs_module_stop(void* unused1, void* unused2);

// The VFS operation table, in the platform's slot order.
extern struct vfsops ntfs_vfsops;

// The vnode operation vector: its description (the list of operations and
// handlers, defined with the vnode operations in ntfs_vnops.cpp) and the
// vector the registration builds from it.  Every vnode of the driver uses it.
extern struct vnodeopv_desc ntfs_vnodeopv_desc;
extern vnop_handler_t* ntfs_vnodeop_p;

// The driver's lock group and attribute for every lock it creates, and the
// global mutex that guards the shared default upcase table and compression
// buffer.  Valid after a successful start.
extern lck_grp_t* ntfs_lock_grp;
extern lck_attr_t* ntfs_lock_attr;
extern lck_mtx_t* ntfs_lock;

// The driver's default upcase table, shared by every volume whose $UpCase
// equals it (built on first use).  REQUIRES: ntfs_lock held.
const ntfschar* ntfs_default_upcase_get(void);
// Takes and drops one use of the default table (freed at its last drop).
// REQUIRES: ntfs_lock held.
void ntfs_default_upcase_take(void);
void ntfs_default_upcase_drop(void);

// The mount data a mount may carry (copied in from user space): a 2-byte
// header and, with major version 1, an option word at offset 8.
struct ntfs_mount_options_header {
  uint8_t major_ver;
  uint8_t minor_ver;
};
enum : uint32_t {
  NTFS_MNT_OPT_CASE_SENSITIVE = 0x1,
  NTFS_MNT_OPT_WRITE_DIRTY = 0x2,
};

// VFS operations (the table's slots).
int ntfs_mount(mount_t mp, vnode_t devvp, user_addr_t data, vfs_context_t context);
// Unmounts (MNT_FORCE: files still open are closed under their users).
// 0; EBUSY (or vflush's error) with the volume still mounted when something
// is busy and the unmount is not forced; EIO when the unmount finished (the
// volume is let go, the mount's private data cleared) but its last writes
// failed: what was written may not all be on disk, and the volume is left
// marked dirty for the checker where the dirty bit could be written.
int ntfs_unmount(mount_t mp, int mntflags, vfs_context_t context);
int ntfs_root(mount_t mp, vnode_t* vpp, vfs_context_t context);
int ntfs_vfs_getattr(mount_t mp, struct vfs_attr* attr, vfs_context_t context);
int ntfs_sync(mount_t mp, int waitfor, vfs_context_t context);
int ntfs_vget(mount_t mp, uint64_t ino, vnode_t* vpp, vfs_context_t context);
// vget of a file known by its record and sequence number (a caller that let
// the file's vnode go and takes it again): a record no longer in use, or
// holding another sequence number or an extent, answers ESTALE without a
// word in the log and without marking the volume, as the file is simply gone.
int ntfs_vget_file(mount_t mp, uint64_t ino, uint16_t seq, vnode_t* vpp);
// Renames the volume when `attr` asks for f_vol_name (any other request
// succeeds doing nothing): the name, UTF-8, is stored composed in $Volume.
// 0 (f_vol_name marked supported); EROFS; ENAMETOOLONG past the length
// $AttrDef allows; EINVAL for malformed UTF-8; EIO; ENOMEM; ENXIO while an
// unmount runs.
int ntfs_vfs_setattr(mount_t mp, struct vfs_attr* attr, vfs_context_t context);

#endif  // QM_NTFS_DRIVER_NTFS_VFSOPS_H_
