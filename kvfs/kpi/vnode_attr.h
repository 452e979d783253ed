// The vnode attribute record of getattr, setattr and create: an active mask
// (what the caller asks for or sets), a supported mask (what the file system
// answered or honoured) and the values, in the platform's shape.

#ifndef QM_KVFS_KPI_VNODE_ATTR_H_
#define QM_KVFS_KPI_VNODE_ATTR_H_

#include <sys/types.h>

#include <cstdint>
#include <ctime>

#include "kvfs/kpi/vnode.h"

// Attribute bits of va_active and va_supported.
enum : uint64_t {
  VNODE_ATTR_va_rdev = 0x1,
  VNODE_ATTR_va_nlink = 0x2,
  VNODE_ATTR_va_total_size = 0x4,
  VNODE_ATTR_va_total_alloc = 0x8,
  VNODE_ATTR_va_data_size = 0x10,
  VNODE_ATTR_va_data_alloc = 0x20,
  VNODE_ATTR_va_iosize = 0x40,
  VNODE_ATTR_va_uid = 0x80,
  VNODE_ATTR_va_gid = 0x100,
  VNODE_ATTR_va_mode = 0x200,
  VNODE_ATTR_va_flags = 0x400,
  VNODE_ATTR_va_acl = 0x800,
  VNODE_ATTR_va_create_time = 0x1000,
  VNODE_ATTR_va_access_time = 0x2000,
  VNODE_ATTR_va_modify_time = 0x4000,
  VNODE_ATTR_va_change_time = 0x8000,
  VNODE_ATTR_va_backup_time = 0x10000,
  VNODE_ATTR_va_fileid = 0x20000,
  VNODE_ATTR_va_linkid = 0x40000,
  VNODE_ATTR_va_parentid = 0x80000,
  VNODE_ATTR_va_fsid = 0x100000,
  VNODE_ATTR_va_filerev = 0x200000,
  VNODE_ATTR_va_gen = 0x400000,
  VNODE_ATTR_va_encoding = 0x800000,
  VNODE_ATTR_va_type = 0x1000000,
  VNODE_ATTR_va_name = 0x2000000,
  VNODE_ATTR_va_user_access = 0x4000000,
};

// va_vaflags.
enum : int { VA_UTIMES_NULL = 0x10, VA_NOZERO_FILL = 0x20, VA_EXCLUSIVE = 0x20000 };

// File flags (va_flags).
enum : uint32_t {
  UF_NODUMP = 0x1,
  UF_IMMUTABLE = 0x2,
  UF_APPEND = 0x4,
  UF_HIDDEN = 0x8000,
  SF_ARCHIVED = 0x10000,
  SF_IMMUTABLE = 0x20000,
};

struct vnode_attr {
  uint64_t va_supported;
  uint64_t va_active;
  int va_vaflags;

  dev_t va_rdev;
  uint64_t va_nlink;
  uint64_t va_total_size;
  uint64_t va_total_alloc;
  uint64_t va_data_size;
  uint64_t va_data_alloc;
  uint32_t va_iosize;
  uint32_t va_uid;
  uint32_t va_gid;
  uint16_t va_mode;
  uint32_t va_flags;
  struct timespec va_create_time;
  struct timespec va_access_time;
  struct timespec va_modify_time;
  struct timespec va_change_time;
  struct timespec va_backup_time;
  uint64_t va_fileid;
  uint64_t va_linkid;
  uint64_t va_parentid;
  uint32_t va_fsid;
  uint64_t va_filerev;
  uint32_t va_gen;
  uint32_t va_encoding;
  enum vtype va_type;
  char* va_name;  // MAXPATHLEN bytes the caller provides, asked with va_name
  uint32_t va_user_access;  // rwx of the caller: 4 read, 2 write, 1 execute
};

#define VATTR_INIT(v) \
  do {                \
    (v)->va_supported = 0; \
    (v)->va_active = 0;    \
    (v)->va_vaflags = 0;   \
  } while (0)
#define VATTR_WANTED(v, a) ((v)->va_active |= VNODE_ATTR_##a)
#define VATTR_IS_ACTIVE(v, a) (((v)->va_active & VNODE_ATTR_##a) != 0)
#define VATTR_SET_SUPPORTED(v, a) ((v)->va_supported |= VNODE_ATTR_##a)
#define VATTR_IS_SUPPORTED(v, a) (((v)->va_supported & VNODE_ATTR_##a) != 0)
#define VATTR_RETURN(v, a, x) \
  do {                        \
    (v)->a = (x);             \
    VATTR_SET_SUPPORTED(v, a);\
  } while (0)

#endif  // QM_KVFS_KPI_VNODE_ATTR_H_
