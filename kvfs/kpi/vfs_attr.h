// Kernel attribute-list calls that the emulation does not provide.  Nothing
// in this layer dispatches the bulk attribute operations that would need
// them; a call is the fatal "KSHIM_TODO: <name>" (the volume is poisoned and
// the running kvfs call answers EIO).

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

int vfs_attr_pack_ext(mount_t mp, vnode_t vp, uio_t uio, struct attrlist* alp, uint64_t options,
                      struct vnode_attr* vap, void* fndesc, vfs_context_t ctx);
int vfs_setup_vattr_from_attrlist(struct attrlist* alp, struct vnode_attr* vap,
                                  enum vtype obj_vtype, ssize_t* attr_fixed_sizep,
                                  vfs_context_t ctx);
int vnode_setattr(vnode_t vp, struct vnode_attr* vap, vfs_context_t ctx);

#endif  // QM_KVFS_KPI_VFS_ATTR_H_
