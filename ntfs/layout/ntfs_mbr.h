// The classic MBR as far as finding an NTFS volume on a whole disk or image
// needs it: the first sector holds four 16-byte partition entries at 446 and
// the end marker 55 AA.  Start and length count 512-byte sectors whatever the
// device's own sector size.
//
// One rule for every tool that opens a device by path (the mount path and
// the checker): a first sector that is an NTFS boot sector is the volume
// itself; otherwise, with the end marker, the volume is the first entry of
// type 07 with a nonzero start and length, and it ends where that entry says.
// Extended partitions and GPT are not followed here.

#ifndef QM_NTFS_LAYOUT_NTFS_MBR_H_
#define QM_NTFS_LAYOUT_NTFS_MBR_H_

#include <cstddef>
#include <cstdint>

#pragma pack(push, 1)
struct ntfs_mbr_entry {
  uint8_t status;        // 0: 0x80 bootable, 0 otherwise
  uint8_t chs_first[3];  // 1: unused here
  uint8_t type;          // 4: 0x07 for NTFS (and exFAT/HPFS)
  uint8_t chs_last[3];   // 5: unused here
  uint32_t first_sector; // 8: in 512-byte sectors from the disk's start
  uint32_t sectors;      // 12: length in 512-byte sectors
};
#pragma pack(pop)
static_assert(sizeof(ntfs_mbr_entry) == 16);
static_assert(offsetof(ntfs_mbr_entry, type) == 4);
static_assert(offsetof(ntfs_mbr_entry, first_sector) == 8);
static_assert(offsetof(ntfs_mbr_entry, sectors) == 12);

inline constexpr size_t NTFS_MBR_ENTRIES_OFFSET = 446;
inline constexpr int NTFS_MBR_ENTRY_COUNT = 4;
inline constexpr uint8_t NTFS_MBR_TYPE_NTFS = 0x07;
inline constexpr uint32_t NTFS_MBR_SECTOR_SIZE = 512;

struct ntfs_mbr_volume {
  uint64_t offset;  // first byte of the volume on the disk
  uint64_t bytes;   // its length; 0 for a bare volume (the whole disk)
};

// Finds the volume the 512-byte first sector `sector` points at.  True with
// *out set for a bare NTFS boot sector ({0, 0}) or an MBR's first NTFS entry;
// false when the sector is neither.
bool ntfs_mbr_find_volume(const uint8_t* sector, ntfs_mbr_volume* out);

#endif  // QM_NTFS_LAYOUT_NTFS_MBR_H_
