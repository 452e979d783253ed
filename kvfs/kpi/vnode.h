// Vnodes and mounts: the kernel's interface for creating vnodes, holding and
// dropping their references, and reading mount state.
//
// A vnode has two reference counts: I/O references (iocount: vnode_get,
// vnode_put) that keep it from being reclaimed while used, and use references
// (usecount: vnode_ref, vnode_rele) held by open files and by child vnodes
// naming it as their parent (kusecount, the kernel part of usecount).  Its
// life: created active with one I/O reference -> references come and go ->
// without references it waits on the free list, keeping its identity, and
// can be taken again -> reclaimed (by the free-list trim, vnode_recycle,
// vflush, or at its last reference after a recycle was asked) -> dead, its
// identity number (vid) raised, so vnode_getwithvid with the old vid answers
// ENOENT -> reused by vnode_create.  Vnodes are never given back to the
// system.
//
// Waits for a vnode that another thread is reclaiming obey the wait limit
// (kvfs/kshim_wait.h).  Reference underflows and references that survive a
// reclaim are fatals.

#ifndef QM_KVFS_KPI_VNODE_H_
#define QM_KVFS_KPI_VNODE_H_

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "kvfs/kpi/vfs.h"
#include "kvfs/kpi/vnode_if.h"

enum vtype : uint32_t {
  VNON = 0,
  VREG = 1,
  VDIR = 2,
  VBLK = 3,
  VCHR = 4,
  VLNK = 5,
  VSOCK = 6,
  VFIFO = 7,
  VBAD = 8,
};

// The file-type bits of a mode (S_IFMT) for a vnode type: 0 for VNON, all
// of S_IFMT (0xF000) for VBAD.
inline uint32_t vttoif(enum vtype t) {
  static const uint32_t bits[] = {0, 0x8000, 0x4000, 0x6000, 0x2000, 0xA000, 0xC000, 0x1000, 0xF000};
  return t < sizeof(bits) / sizeof(bits[0]) ? bits[t] : 0;
}

// vnode_create parameters: 88 bytes in the platform's layout.
struct vnode_fsparam {
  mount_t vnfs_mp;
  enum vtype vnfs_vtype;
  const char* vnfs_str;            // file-system name (informational)
  vnode_t vnfs_dvp;                // parent, or null
  void* vnfs_fsnode;               // the file system's node
  vnop_handler_t* vnfs_vops;       // operation vector
  int vnfs_markroot;
  int vnfs_marksystem;
  dev_t vnfs_rdev;
  off_t vnfs_filesize;             // page-cache size of VREG/VLNK vnodes
  struct componentname* vnfs_cnp;  // name, or null
  uint32_t vnfs_flags;             // VNFS_*
};
static_assert(sizeof(struct vnode_fsparam) == 88, "vnode_fsparam has the platform's size");

enum : int { VNCREATE_FLAVOR = 0, VCREATESIZE = (int)sizeof(struct vnode_fsparam) };
enum : uint32_t { VNFS_NOCACHE = 0x1, VNFS_CANTCACHE = 0x2, VNFS_ADDFSREF = 0x4 };

// vflush flags.
enum : int { SKIPSYSTEM = 0x1, FORCECLOSE = 0x2, SKIPROOT = 0x10 };
// vnode_iterate callout answers.
// VNODE_RETURNED_CLEAN: returned, and the vnode has nothing left for a sync
// pass (see VNODE_ITERATE_WANTED); elsewhere the same as VNODE_RETURNED.
enum : int { VNODE_RETURNED = 0, VNODE_RETURNED_DONE = 1, VNODE_CLAIMED = 2,
             VNODE_CLAIMED_DONE = 3, VNODE_RETURNED_CLEAN = 4 };
// vnode_iterate flags.  VNODE_ITERATE_WANTED: only the vnodes on the mount's
// wanted list (below), which a walk leaves when its callout answers
// VNODE_RETURNED_CLEAN and nothing marked it since the walk began.
enum : int { VNODE_ITERATE_WANTED = 0x1 };
// vnode_update_identity flags.
enum : int { VNODE_UPDATE_PARENT = 0x1, VNODE_UPDATE_NAME = 0x2, VNODE_UPDATE_CACHE = 0x4 };

// VNOP_READDIR records.  Without flags each is a `dirent`: d_fileno (4
// bytes), d_reclen (2), d_type (1), d_namlen (1), the name: names of at most
// 255 bytes.  With VNODE_READDIR_EXTENDED each is a `direntry`, which carries
// the longer names NTFS allows (255 UTF-16 units are up to 765 bytes of
// UTF-8):
//
//    0  d_ino (8)     8  d_seekoff (8)    16  d_reclen (2)   18  d_namlen (2)
//   20  d_type (1)   21  the name, NUL-terminated; d_reclen a multiple of 8
enum : int { VNODE_READDIR_EXTENDED = 0x1 };
inline constexpr size_t DIRENTRY_NAME_OFFSET = 21;
inline constexpr size_t DIRENTRY_NAME_MAX = 1023;
inline constexpr size_t DIRENTRY_RECLEN(size_t namlen) { return (DIRENTRY_NAME_OFFSET + namlen + 1 + 7) & ~size_t{7}; }

// 0, 22 when `size` is not 88, 12 when no vnode can be had.  The new vnode
// carries one I/O reference for the caller.
int vnode_create(uint32_t flavor, uint32_t size, void* data, vnode_t* vpp);

// Takes an I/O reference: 0, or 2 (ENOENT) for a dead vnode.  Waits while
// another thread reclaims it.
int vnode_get(vnode_t vp);
// The same, only while the vnode still has identity `vid`.
int vnode_getwithvid(vnode_t vp, uint32_t vid);
// Drops an I/O reference; the last reference of an unused vnode runs its
// inactive operation and puts it on the free list (or reclaims it when a
// recycle was asked).
int vnode_put(vnode_t vp);
// Takes and drops a use reference.
int vnode_ref(vnode_t vp);
void vnode_rele(vnode_t vp);
// Asks for the vnode to be reclaimed: now (answer 1) when unreferenced, else
// at its last reference (answer 0).
int vnode_recycle(vnode_t vp);
int vnode_isrecycled(vnode_t vp);
void vnode_setneedinactive(vnode_t vp);

// Reclaims the mount's vnodes (repeating while a pass reclaims any): 0, 16
// (EBUSY) when vnodes in use remained, 12 when a snapshot cannot be made.
int vflush(mount_t mp, vnode_t skipvp, int flags);
// Calls `callout` for every vnode of the mount that can still be taken by its
// identity; 0, or 12 when the snapshot cannot be made.
int vnode_iterate(mount_t mp, int flags, int (*callout)(vnode_t vp, void* arg), void* arg);
// Puts the vnode on its mount's wanted list: the vnodes a sync pass visits
// (VNODE_ITERATE_WANTED).  A vnode joins it when it is made, when a page of
// it turns dirty, when an I/O or use reference is given back (vnode_put,
// vnode_rele: whatever was done through it), and whenever its file system
// calls this (a change of its state that a pass writes).  Any thread, any
// locks held; a vnode off its mount does nothing.
void vnode_sync_wanted(vnode_t vp);

// The recorded parent with an I/O reference, or null.
vnode_t vnode_getparent(vnode_t vp);
// A copy of the recorded name (free it with vnode_putname), or null.
const char* vnode_getname(vnode_t vp);
void vnode_putname(const char* name);
void vnode_update_identity(vnode_t vp, vnode_t dvp, const char* name, int name_len,
                           uint32_t name_hashval, int flags);
// The mount's mounted-on path and the recorded names down to vp: 0, 2 when a
// name is missing on the way or the depth passes 256, 28 (ENOSPC) when the
// buffer is too small.  On success *len = text length + 1.
int vn_getpath(vnode_t vp, char* buffer, int* len);

// Waits until the vnode's gathered asynchronous writes are at most `target`;
// 0.
int vnode_waitforwrites(vnode_t vp, int target, int slpflag, int slptimeout,
                        const char* msg);

// Accessors.
void* vnode_fsnode(vnode_t vp);
void vnode_clearfsnode(vnode_t vp);
enum vtype vnode_vtype(vnode_t vp);
uint32_t vnode_vid(vnode_t vp);
mount_t vnode_mount(vnode_t vp);
int vnode_isreg(vnode_t vp);
int vnode_isdir(vnode_t vp);
int vnode_isblk(vnode_t vp);
int vnode_ischr(vnode_t vp);
int vnode_islnk(vnode_t vp);
int vnode_issystem(vnode_t vp);
int vnode_isvroot(vnode_t vp);
int vnode_isnocache(vnode_t vp);
int kshim_vnode_namenocache(vnode_t vp);
// usecount - kusecount > count.
int vnode_isinuse(vnode_t vp, int refcnt);
// Delayed-write buffers or dirty cached pages exist.
int vnode_hasdirtyblks(vnode_t vp);
int kshim_vnode_has_buffers(vnode_t vp);
dev_t vnode_specrdev(vnode_t vp);
void vnode_settag(vnode_t vp, int tag);
int vnode_tag(vnode_t vp);

// vnode_isnocache also answers true for vnodes created without name caching
// while this is on (off at start).  No guard.
void kvfs_set_namenocache_compat(int on);

// Mount flags.
enum : uint64_t {
  MNT_RDONLY = 0x1,
  MNT_LOCAL = 0x1000,
  MNT_UPDATE = 0x10000,
  MNT_RELOAD = 0x40000,
  MNT_FORCE = 0x80000,
  MNT_NOATIME = 0x10000000,
};

// The statfs record at the start of a mount, packed to 4-byte alignment.
#pragma pack(push, 4)
struct vfsstatfs {
  uint32_t f_bsize;
  uint64_t f_iosize;
  uint64_t f_blocks;
  uint64_t f_bfree;
  uint64_t f_bavail;
  uint64_t f_bused;
  uint64_t f_files;
  uint64_t f_ffree;
  int32_t f_fsid[2];
  uint32_t f_owner;
  uint64_t f_flags;
  char f_fstypename[MFSTYPENAMELEN];
  char f_mntonname[MAXPATHLEN];
  char f_mntfromname[MAXPATHLEN];
  uint32_t f_fssubtype;
  void* f_reserved[2];
};
#pragma pack(pop)

// I/O attributes of a mount (48 bytes).
struct vfsioattr {
  uint32_t io_maxreadcnt;
  uint32_t io_maxwritecnt;
  uint32_t io_segreadcnt;
  uint32_t io_segwritecnt;
  uint32_t io_maxsegreadsize;
  uint32_t io_maxsegwritesize;
  uint32_t io_devblocksize;
  uint32_t io_flags;
  void* io_reserved[2];
};
static_assert(sizeof(struct vfsioattr) == 48, "vfsioattr is 48 bytes");

uint64_t vfs_flags(mount_t mp);
void vfs_setflags(mount_t mp, uint64_t flags);
void vfs_clearflags(mount_t mp, uint64_t flags);
int vfs_isrdonly(mount_t mp);
int vfs_isrdwr(mount_t mp);
int vfs_isupdate(mount_t mp);
int vfs_isreload(mount_t mp);
int vfs_isforce(mount_t mp);
int vfs_isunmount(mount_t mp);
void* vfs_fsprivate(mount_t mp);
void vfs_setfsprivate(mount_t mp, void* data);
int vfs_devblocksize(mount_t mp);
void vfs_ioattr(mount_t mp, struct vfsioattr* ioattrp);
void vfs_setioattr(mount_t mp, struct vfsioattr* ioattrp);
struct vfsstatfs* vfs_statfs(mount_t mp);
int vfs_typenum(mount_t mp);  // 29

#endif  // QM_KVFS_KPI_VNODE_H_
