// Disk ioctls that the layer answers itself for block-device vnodes
// (VNOP_IOCTL, kvfs/kpi/vnode_if.h).

#ifndef QM_KVFS_KPI_DISK_H_
#define QM_KVFS_KPI_DISK_H_

#include <cstdint>

enum : unsigned long {
  DKIOCSYNCHRONIZECACHE = 0x20006416,   // flush the host's cache (0 without flush)
  DKIOCSYNCHRONIZE = 0x80186416,        // the same, whatever its options
  DKIOCGETBLOCKSIZE = 0x40046418,       // uint32_t: device block size
  DKIOCSETBLOCKSIZE = 0x80046418,       // uint32_t: >= 512 and a power of two
  DKIOCGETBLOCKCOUNT = 0x40086419,      // uint64_t: device size / block size
  DKIOCGETFEATURES = 0x4004644C,        // uint32_t: DK_FEATURE_* bits of the device
  DKIOCGETPHYSICALBLOCKSIZE = 0x4004644D,  // uint32_t: physical block size (0: unknown)
  DKIOCUNMAP = 0x8010641F,              // dk_unmap_t: TRIM; 45 (ENOTSUP) without the host's unmap
};

enum : uint32_t {
  DK_FEATURE_FORCE_UNIT_ACCESS = 0x1,
  DK_FEATURE_BARRIER = 0x2,
  DK_FEATURE_UNMAP = 0x10,
  DK_FEATURE_PRIORITY = 0x20,
};

// One range of a DKIOCUNMAP request, in bytes.
struct dk_extent_t {
  uint64_t offset;
  uint64_t length;
};

// The DKIOCUNMAP argument: `extentsCount` ranges at `extents`; `options` 0.
struct dk_unmap_t {
  dk_extent_t* extents;
  uint32_t extentsCount;
  uint32_t options;
};

#endif  // QM_KVFS_KPI_DISK_H_
