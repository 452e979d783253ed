// The boot sector, the volume geometry, the allocator's zones and the $MFT
// bootstrap, as the mount runs them.

#ifndef QM_NTFS_DRIVER_NTFS_BOOT_H_
#define QM_NTFS_DRIVER_NTFS_BOOT_H_

#include <cstddef>
#include <cstdint>

#include "kvfs/kpi/buf.h"

struct ntfs_volume;

// Reads device block 0 and checks it as a boot sector: 0 with the busy
// buffer (release it with buf_brelse after buf_unmap) and the mapped sector,
// or an errno.  An unreadable or damaged primary that still names NTFS gives
// way to the backup boot sector in the device's last sector when that one is
// usable (with a warning); one that names another file system fails.
int ntfs_boot_sector_read(ntfs_volume* vol, buf_t* bpp, const uint8_t** sector);
// The driver's acceptance of a boot sector, logging its warnings.
bool ntfs_boot_sector_is_valid(ntfs_volume* vol, const uint8_t* sector, size_t len);
// Fills the volume's geometry: 0, ENOTSUP for unsupported sizes, EINVAL for
// impossible positions, each with its log line.
int ntfs_boot_sector_parse(ntfs_volume* vol, const uint8_t* sector);
// Sets the cluster allocator's zones and mft_data_pos.
void ntfs_setup_allocator(ntfs_volume* vol);
// Loads $MFT from record 0 with its complete runlist into vol->mft_ni, with a
// system vnode holding one use reference.
int ntfs_mft_inode_get(ntfs_volume* vol);

#endif  // QM_NTFS_DRIVER_NTFS_BOOT_H_
