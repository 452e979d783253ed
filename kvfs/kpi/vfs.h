// File-system registration and vnode-operation dispatch, in the kernel's
// shape: a file system registers one entry naming its VFS operation table and
// its vnode operation vectors, each vector described as a list of
// (operation descriptor, handler) pairs.  Registration numbers the
// descriptors into slots (process-wide, in the order the first registration
// lists them) and builds each vector as an array of handlers indexed by slot.
// Every vnode operation of the layer goes through kshim_vop_call.
//
// Also the small kernel services that belong to no other area (hashinit,
// copyin, the credential and process stubs), and the stock handlers a file
// system's table may name.

#ifndef QM_KVFS_KPI_VFS_H_
#define QM_KVFS_KPI_VFS_H_

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

// Kernel object handles.  The objects themselves are the layer's.
typedef struct vnode* vnode_t;
typedef struct mount* mount_t;
typedef struct buf* buf_t;
typedef struct upl* upl_t;
typedef struct uio* uio_t;
typedef struct vfs_context* vfs_context_t;
typedef struct ucred* kauth_cred_t;
typedef uint64_t user_addr_t;
typedef int64_t daddr64_t;
typedef int (*vnop_handler_t)(void*);
typedef char* caddr_t;
typedef uintptr_t vm_offset_t;

// A vnode operation descriptor: one per operation, process-wide.  The slot
// (vdesc_offset) is -1 until a registration assigns it.
struct vnodeop_desc {
  int vdesc_offset;
  const char* vdesc_name;
};

// The descriptors, one for each vnode operation the layer knows.
extern struct vnodeop_desc vnop_default_desc, vnop_lookup_desc, vnop_create_desc,
    vnop_whiteout_desc, vnop_mknod_desc, vnop_open_desc, vnop_close_desc, vnop_access_desc,
    vnop_getattr_desc, vnop_setattr_desc, vnop_read_desc, vnop_write_desc, vnop_ioctl_desc,
    vnop_select_desc, vnop_exchange_desc, vnop_revoke_desc, vnop_mmap_check_desc,
    vnop_mmap_desc, vnop_mnomap_desc, vnop_fsync_desc, vnop_remove_desc, vnop_link_desc,
    vnop_rename_desc, vnop_renamex_desc, vnop_mkdir_desc, vnop_rmdir_desc, vnop_symlink_desc,
    vnop_readdir_desc, vnop_readdirattr_desc, vnop_getattrlistbulk_desc, vnop_readlink_desc,
    vnop_inactive_desc, vnop_reclaim_desc, vnop_print_desc, vnop_pathconf_desc,
    vnop_advlock_desc, vnop_truncate_desc, vnop_allocate_desc, vnop_pagein_desc,
    vnop_pageout_desc, vnop_searchfs_desc, vnop_copyfile_desc, vnop_clonefile_desc,
    vnop_blktooff_desc, vnop_offtoblk_desc, vnop_blockmap_desc, vnop_strategy_desc,
    vnop_bwrite_desc, vnop_monitor_desc, vnop_getnamedstream_desc, vnop_makenamedstream_desc,
    vnop_removenamedstream_desc, vnop_getxattr_desc, vnop_setxattr_desc, vnop_removexattr_desc,
    vnop_listxattr_desc;

// Every descriptor above, in that order (kshim_vnop_desc_count entries).
extern struct vnodeop_desc* const kshim_vnop_descs[];
extern const int kshim_vnop_desc_count;

// One (descriptor, handler) pair of a vector description; a null descriptor
// ends the list.
struct vnodeopv_entry_desc {
  struct vnodeop_desc* opve_op;
  vnop_handler_t opve_impl;
};

// A vector description: where to publish the built vector, and the pairs.
struct vnodeopv_desc {
  vnop_handler_t** opv_desc_vector_p;
  const struct vnodeopv_entry_desc* opv_desc_ops;
};

struct vfs_attr;  // file-system attributes (VFS getattr/setattr)
struct vfsconf;

// The VFS operation table, in the platform's slot order.
struct vfsops {
  int (*vfs_mount)(mount_t mp, vnode_t devvp, user_addr_t data, vfs_context_t context);
  int (*vfs_start)(mount_t mp, int flags, vfs_context_t context);
  int (*vfs_unmount)(mount_t mp, int mntflags, vfs_context_t context);
  int (*vfs_root)(mount_t mp, vnode_t* vpp, vfs_context_t context);
  int (*vfs_quotactl)(mount_t mp, int cmds, uid_t uid, caddr_t arg, vfs_context_t context);
  int (*vfs_getattr)(mount_t mp, struct vfs_attr* attr, vfs_context_t context);
  int (*vfs_sync)(mount_t mp, int waitfor, vfs_context_t context);
  int (*vfs_vget)(mount_t mp, uint64_t ino, vnode_t* vpp, vfs_context_t context);
  int (*vfs_fhtovp)(mount_t mp, int fhlen, unsigned char* fhp, vnode_t* vpp,
                    vfs_context_t context);
  int (*vfs_vptofh)(vnode_t vp, int* fhlen, unsigned char* fhp, vfs_context_t context);
  int (*vfs_init)(struct vfsconf* conf);
  int (*vfs_sysctl)(int* name, unsigned namelen, user_addr_t oldp, size_t* oldlenp,
                    user_addr_t newp, size_t newlen, vfs_context_t context);
  int (*vfs_setattr)(mount_t mp, struct vfs_attr* attr, vfs_context_t context);
  int (*vfs_ioctl)(mount_t mp, unsigned long command, caddr_t data, int flags,
                   vfs_context_t context);
  int (*vfs_vget_snapdir)(mount_t mp, vnode_t* vpp, vfs_context_t context);
  void* vfs_reserved[5];
};

enum : int { MFSNAMELEN = 15, MFSTYPENAMELEN = 16, MAXPATHLEN = 1024 };

// The file-system entry a file system registers.
struct vfs_fsentry {
  struct vfsops* vfe_vfsops;
  int vfe_vopcnt;                        // entries of vfe_opvdescs
  struct vnodeopv_desc** vfe_opvdescs;
  int vfe_fstypenum;
  char vfe_fsname[MFSTYPENAMELEN];
  uint32_t vfe_flags;
  void* vfe_reserv[2];
};

typedef struct vfstable* vfstable_t;

// Sync and unmount flags the VFS operations receive.
enum : int { MNT_WAIT = 1, MNT_NOWAIT = 2 };

// Registers the file system (one at most): 0, 17 (EEXIST) when one is
// registered, 12 (ENOMEM).  More than 128 distinct operations is fatal.
int vfs_fsadd(struct vfs_fsentry* entry, vfstable_t* handle);
// Forgets the registration: 0.  Vectors already published stay valid (live
// vnodes keep pointing at them).
int vfs_fsremove(vfstable_t handle);

// The registered VFS operation table and type name, or null.
const struct vfsops* kshim_vfsops(void);
const char* kshim_vfs_fsname(void);

// Calls the handler of `desc` in `vector` with `args` (an argument record
// whose first field is the descriptor pointer, which this stores): the
// handler's answer, or 45 (ENOTSUP) when the vector is null, the descriptor
// has no slot or the slot has no handler.
int kshim_vop_call(vnop_handler_t* vector, struct vnodeop_desc* desc, void* args);

// The layer's single VFS context, passed to every operation; nothing looks
// inside it.
vfs_context_t vfs_context_current(void);
vfs_context_t kshim_vfs_context(void);

// A zeroed table of the largest power of two <= count pointers, *mask =
// size - 1, or null when memory is short (free it with kshim_free).  A count
// of 0 or less is fatal ("hashinit: bad count %d").
void* hashinit(int count, int type, unsigned long* mask);
// 14 (EFAULT) for a null source, else copies and answers 0.
int copyin(user_addr_t source, void* destination, size_t length);
// Whether an extended attribute name is protected ("com.apple.system." ...).
int xattr_protected(const char* name);
int kshim_selfpid(void);
// 1: the answer of the emulated is-superuser and is-64-bit questions.
int kshim_return_one(void);
// The credential's first 32-bit field (its uid), 0 for null.
uint32_t kshim_cred_uid(kauth_cred_t credential);

// The layer keeps no name cache and no path lookup of its own.
struct componentname;
int vnode_lookup(const char* path, int flags, vnode_t* vpp, vfs_context_t context);  // 2
int cache_lookup(vnode_t dvp, vnode_t* vpp, struct componentname* cnp);              // 0
void cache_enter(vnode_t dvp, vnode_t vp, struct componentname* cnp);
void cache_purge(vnode_t vp);
void cache_purge_negatives(vnode_t vp);

// Stock handlers a file system's table may name.
int kshim_vop_enotsup(void* args);              // 45
int kshim_vop_nop(void* args);                  // 0
int kshim_vop_readdirattr_none(void* args);     // end of directory, no entries, 0
int kshim_vop_allocate_none(void* args);        // nothing allocated, 0

#endif  // QM_KVFS_KPI_VFS_H_
