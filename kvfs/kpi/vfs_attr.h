// File-system attributes (the VFS getattr record) and attribute lists: the
// request of a bulk listing with attributes (vnop_getattrlistbulk) and the
// packing of its entries (kvfs/kshim_attrlist.cpp).
//
// A packed entry, in the platform's layout:
//
//   uint32 length (the whole entry, a multiple of 8)
//   [attribute_set_t returned]          when ATTR_CMN_RETURNED_ATTRS is asked
//   common attributes, in bit order     each at a 4-byte multiple
//   directory or file attributes        by the entry's object type
//   variable data (the name, NUL-terminated, padded to 4 bytes)
//
// Every asked attribute has its slot; one the file system did not supply is
// packed as zeros and left out of the returned set.  This layer packs the
// attributes listed in KVFS_ATTR_*_SUPPORTED; a list asking for any other
// is refused with EINVAL by vfs_setup_vattr_from_attrlist.
//
// vfs_attr_pack_ext and vnode_setattr are not provided: a call is the fatal
// "KSHIM_TODO: <name>" (the volume is poisoned and the running kvfs call
// answers EIO).

#ifndef QM_KVFS_KPI_VFS_ATTR_H_
#define QM_KVFS_KPI_VFS_ATTR_H_

#include <sys/types.h>

#include <cstdint>

#include "kvfs/kpi/uio.h"
#include "kvfs/kpi/vfs.h"
#include "kvfs/kpi/vnode.h"
#include "kvfs/kpi/vnode_if.h"

// File-system attributes asked of a VFS getattr operation: the caller sets
// the bits of the attributes it wants in f_active; the file system fills
// those it can and sets their bits in f_supported.
enum : uint64_t {
  VFSATTR_f_objcount = 1ull << 0,
  VFSATTR_f_filecount = 1ull << 1,
  VFSATTR_f_dircount = 1ull << 2,
  VFSATTR_f_maxobjcount = 1ull << 3,
  VFSATTR_f_bsize = 1ull << 4,
  VFSATTR_f_iosize = 1ull << 5,
  VFSATTR_f_blocks = 1ull << 6,
  VFSATTR_f_bfree = 1ull << 7,
  VFSATTR_f_bavail = 1ull << 8,
  VFSATTR_f_bused = 1ull << 9,
  VFSATTR_f_files = 1ull << 10,
  VFSATTR_f_ffree = 1ull << 11,
  VFSATTR_f_fsid = 1ull << 12,
  VFSATTR_f_owner = 1ull << 13,
  VFSATTR_f_capabilities = 1ull << 14,
  VFSATTR_f_attributes = 1ull << 15,
  VFSATTR_f_create_time = 1ull << 16,
  VFSATTR_f_modify_time = 1ull << 17,
  VFSATTR_f_access_time = 1ull << 18,
  VFSATTR_f_backup_time = 1ull << 19,
  VFSATTR_f_fssubtype = 1ull << 20,
  VFSATTR_f_vol_name = 1ull << 21,
  VFSATTR_f_signature = 1ull << 22,
  VFSATTR_f_carbon_fsid = 1ull << 23,
  VFSATTR_f_uuid = 1ull << 24,
};

struct vfs_attr_timespec {
  int64_t tv_sec;
  int64_t tv_nsec;
};

struct vfs_attr {
  uint64_t f_supported;
  uint64_t f_active;
  uint64_t f_objcount, f_filecount, f_dircount, f_maxobjcount;
  uint32_t f_bsize;
  uint64_t f_iosize;
  uint64_t f_blocks, f_bfree, f_bavail, f_bused, f_files, f_ffree;
  int32_t f_fsid[2];
  uint32_t f_owner;
  struct {
    uint32_t capabilities[4];
    uint32_t valid[4];
  } f_capabilities;
  struct {
    uint32_t validattr[5];  // common, volume, directory, file, fork
    uint32_t nativeattr[5];
  } f_attributes;
  struct vfs_attr_timespec f_create_time, f_modify_time, f_access_time, f_backup_time;
  uint32_t f_fssubtype;
  char* f_vol_name;       // a buffer of MAXPATHLEN bytes supplied by the caller
  uint16_t f_signature;
  uint16_t f_carbon_fsid;
  uint8_t f_uuid[16];
};

typedef uint32_t attrgroup_t;

// The attributes asked for: one group per kind of attribute.
struct attrlist {
  uint16_t bitmapcount;  // ATTR_BIT_MAP_COUNT
  uint16_t reserved;
  attrgroup_t commonattr;
  attrgroup_t volattr;
  attrgroup_t dirattr;
  attrgroup_t fileattr;
  attrgroup_t forkattr;
};
inline constexpr uint16_t ATTR_BIT_MAP_COUNT = 5;

// The attributes an entry holds (ATTR_CMN_RETURNED_ATTRS).
struct attribute_set_t {
  attrgroup_t commonattr;
  attrgroup_t volattr;
  attrgroup_t dirattr;
  attrgroup_t fileattr;
  attrgroup_t forkattr;
};

// A variable-length value: its offset from this record and its length.
struct attrreference_t {
  int32_t attr_dataoffset;
  uint32_t attr_length;
};

enum : attrgroup_t {
  ATTR_CMN_NAME = 0x00000001,         // attrreference_t: the name, NUL-terminated UTF-8
  ATTR_CMN_DEVID = 0x00000002,        // uint32
  ATTR_CMN_FSID = 0x00000004,         // two int32
  ATTR_CMN_OBJTYPE = 0x00000008,      // uint32 (enum vtype)
  ATTR_CMN_CRTIME = 0x00000200,       // two int64: seconds, nanoseconds
  ATTR_CMN_MODTIME = 0x00000400,
  ATTR_CMN_CHGTIME = 0x00000800,
  ATTR_CMN_ACCTIME = 0x00001000,
  ATTR_CMN_BKUPTIME = 0x00002000,
  ATTR_CMN_FNDRINFO = 0x00004000,     // 32 bytes (not packed by this layer)
  ATTR_CMN_OWNERID = 0x00008000,      // uint32
  ATTR_CMN_GRPID = 0x00010000,        // uint32
  ATTR_CMN_ACCESSMASK = 0x00020000,   // uint32: the mode's permission bits
  ATTR_CMN_FLAGS = 0x00040000,        // uint32: file flags
  ATTR_CMN_USERACCESS = 0x00200000,   // uint32: rwx of the caller (4 read, 2 write, 1 execute)
  ATTR_CMN_FILEID = 0x02000000,       // uint64
  ATTR_CMN_PARENTID = 0x04000000,     // uint64
  ATTR_CMN_FULLPATH = 0x08000000,     // (not packed by this layer)
  ATTR_CMN_RETURNED_ATTRS = 0x80000000,  // attribute_set_t, first
};
enum : attrgroup_t {
  ATTR_DIR_LINKCOUNT = 0x00000001,    // uint32
  ATTR_DIR_ALLOCSIZE = 0x00000008,    // int64
  ATTR_DIR_IOBLOCKSIZE = 0x00000010,  // uint32
  ATTR_DIR_DATALENGTH = 0x00000020,   // int64
};
enum : attrgroup_t {
  ATTR_FILE_LINKCOUNT = 0x00000001,   // uint32
  ATTR_FILE_TOTALSIZE = 0x00000002,   // int64
  ATTR_FILE_ALLOCSIZE = 0x00000004,   // int64
  ATTR_FILE_IOBLOCKSIZE = 0x00000008, // uint32
  ATTR_FILE_DATALENGTH = 0x00000200,  // int64
  ATTR_FILE_DATAALLOCSIZE = 0x00000400,  // int64
};
// Extended common attributes (in forkattr, with FSOPT_ATTR_CMN_EXTENDED).
enum : attrgroup_t { ATTR_CMNEXT_RELPATH = 0x00000004, ATTR_CMNEXT_NOFIRMLINKPATH = 0x00000020 };
enum : uint64_t { FSOPT_ATTR_CMN_EXTENDED = 0x20 };

inline constexpr attrgroup_t KVFS_ATTR_CMN_SUPPORTED =
    ATTR_CMN_NAME | ATTR_CMN_DEVID | ATTR_CMN_FSID | ATTR_CMN_OBJTYPE | ATTR_CMN_CRTIME |
    ATTR_CMN_MODTIME | ATTR_CMN_CHGTIME | ATTR_CMN_ACCTIME | ATTR_CMN_BKUPTIME | ATTR_CMN_OWNERID |
    ATTR_CMN_GRPID | ATTR_CMN_ACCESSMASK | ATTR_CMN_FLAGS | ATTR_CMN_USERACCESS | ATTR_CMN_FILEID |
    ATTR_CMN_PARENTID | ATTR_CMN_RETURNED_ATTRS;
inline constexpr attrgroup_t KVFS_ATTR_DIR_SUPPORTED =
    ATTR_DIR_LINKCOUNT | ATTR_DIR_ALLOCSIZE | ATTR_DIR_IOBLOCKSIZE | ATTR_DIR_DATALENGTH;
inline constexpr attrgroup_t KVFS_ATTR_FILE_SUPPORTED =
    ATTR_FILE_LINKCOUNT | ATTR_FILE_TOTALSIZE | ATTR_FILE_ALLOCSIZE | ATTR_FILE_IOBLOCKSIZE |
    ATTR_FILE_DATALENGTH | ATTR_FILE_DATAALLOCSIZE;

// Marks in *vap the vnode attributes that `alp` needs and gives the fixed
// packed size of one entry of `obj_vtype` (its length word, returned set and
// fixed attribute slots; the name's bytes are variable).  0, or EINVAL for a
// list with another bitmap count or an attribute this layer does not pack.
int vfs_setup_vattr_from_attrlist(struct attrlist* alp, struct vnode_attr* vap,
                                  enum vtype obj_vtype, ssize_t* attr_fixed_sizep,
                                  vfs_context_t ctx);
// Packs one entry of the attributes of `alp` from *vap (the object type from
// va_type, else from `vp`, else regular; the name from va_name) into `uio`.
// An entry that does not fit in the uio's residual packs nothing (0).
// 0, or EINVAL for a list this layer does not pack.
int vfs_attr_pack(mount_t mp, vnode_t vp, uio_t uio, struct attrlist* alp, uint64_t options,
                  struct vnode_attr* vap, void* reserved, vfs_context_t ctx);

// The host's correction of a file's attributes as its callers see them
// (mode and flags of files whose data lies elsewhere), applied by
// vfs_attr_pack to every entry packed with a vnode.  Null: none.
typedef void (*kvfs_attr_adjust_t)(vnode_t vp, struct vnode_attr* vap);
void kvfs_set_attr_adjust(kvfs_attr_adjust_t adjust);

int vfs_attr_pack_ext(mount_t mp, vnode_t vp, uio_t uio, struct attrlist* alp, uint64_t options,
                      struct vnode_attr* vap, void* fndesc, vfs_context_t ctx);
int vnode_setattr(vnode_t vp, struct vnode_attr* vap, vfs_context_t ctx);

#endif  // QM_KVFS_KPI_VFS_ATTR_H_
