/*
 * Locates the NTFS volume from a disk's first sector, trying it as a boot sector and then as a
 * partition table.
 */
#include "ntfs/layout/ntfs_mbr.h"

#include <cstring>

#include "ntfs/layout/ntfs_boot_sector.h"
#include "ntfs/layout/ntfs_endian.h"

bool ntfs_mbr_find_volume(const uint8_t* sector, ntfs_mbr_volume* out) {
  const auto* boot = reinterpret_cast<const ntfs_boot_sector*>(sector);
  // Tested first because a boot sector carries the same end marker, and its code would be read as
  // partition entries.
  if (memcmp(boot->oem_id, NTFS_OEM_ID, sizeof boot->oem_id) == 0) {
    *out = {0, 0};
    return true;
  }
  if (ntfs_get_le16(sector + offsetof(ntfs_boot_sector, end_of_sector_marker)) != NTFS_BOOT_END_MARKER) return false;
  for (int i = 0; i < NTFS_MBR_ENTRY_COUNT; i++) {
    const uint8_t* e = sector + NTFS_MBR_ENTRIES_OFFSET + i * sizeof(ntfs_mbr_entry);
    const uint32_t first = ntfs_get_le32(e + offsetof(ntfs_mbr_entry, first_sector));
    const uint32_t count = ntfs_get_le32(e + offsetof(ntfs_mbr_entry, sectors));
    // Sector 2048 gives offset 1048576; widening before multiplying keeps large disks from
    // overflowing 32 bits.
    if (e[offsetof(ntfs_mbr_entry, type)] == NTFS_MBR_TYPE_NTFS && first != 0 && count != 0) {
      *out = {uint64_t{first} * NTFS_MBR_SECTOR_SIZE, uint64_t{count} * NTFS_MBR_SECTOR_SIZE};
      return true;
    }
  }
  return false;
}
