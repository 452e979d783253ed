// The boot sector of a new volume, written through ntfs_boot_sector.

#include <cstring>

#include "ntfs/format/ntfs_format_internal.h"
#include "ntfs/layout/ntfs_boot_sector.h"

namespace ntfs_fmt {
namespace {

// A stub that prints the text after it and halts.
constexpr uint8_t kBootCode[33] = {0xFA, 0x31, 0xC0, 0x8E, 0xD8, 0x8E, 0xD0, 0xBC, 0x00, 0x7C, 0xFB,
                                   0xFC, 0xBE, 0x77, 0x7C, 0xAC, 0x84, 0xC0, 0x74, 0x09, 0xB4, 0x0E,
                                   0xBB, 0x07, 0x00, 0xCD, 0x10, 0xEB, 0xF2, 0xFA, 0xF4, 0xEB, 0xFD};
// The stub loads its text from 0x7C77: byte 119 of the sector.
constexpr size_t kBootTextOffset = 119;
// Index blocks of 4096 bytes: one cluster with 4 KiB clusters, else 2^12 bytes.
constexpr int8_t kIndexBlockOneCluster = 1;
constexpr int8_t kIndexBlock4096Bytes = -12;

}  // namespace

void BuildBootSector(const ntfs_format_layout& g, uint32_t sector_size, uint64_t hidden_sectors,
                     uint64_t serial, uint8_t* sector) {
  auto* b = reinterpret_cast<ntfs_boot_sector*>(sector);
  std::memcpy(b->jump, NTFS_BOOT_JUMP, sizeof b->jump);
  std::memcpy(b->oem_id, NTFS_OEM_ID, sizeof b->oem_id);
  b->bytes_per_sector = static_cast<uint16_t>(sector_size);
  // Up to 128 sectors per cluster as a count, beyond that as 256 - log2.
  const uint32_t spc = g.cluster_size / sector_size;
  b->sectors_per_cluster = spc <= 128 ? static_cast<uint8_t>(spc) : static_cast<uint8_t>(256 - __builtin_ctz(spc));
  b->media_type = NTFS_BOOT_MEDIA_TYPE;
  b->sectors_per_track = NTFS_BOOT_SECTORS_PER_TRACK;
  b->heads = NTFS_BOOT_HEADS;
  b->hidden_sectors = static_cast<uint32_t>(hidden_sectors);
  b->physical_drive = NTFS_BOOT_PHYSICAL_DRIVE;
  b->extended_boot_signature = NTFS_BOOT_EXTENDED_SIGNATURE;
  b->number_of_sectors = static_cast<int64_t>(g.total_sectors);
  b->mft_lcn = static_cast<int64_t>(g.mft_lcn);
  b->mftmirr_lcn = static_cast<int64_t>(g.mftmirr_lcn);
  b->clusters_per_mft_record = NTFS_BOOT_MFT_RECORD_1024;
  b->clusters_per_index_block = g.cluster_size == 4096 ? kIndexBlockOneCluster : kIndexBlock4096Bytes;
  b->volume_serial_number = serial;
  std::memcpy(b->bootstrap, kBootCode, sizeof kBootCode);
  std::memcpy(sector + kBootTextOffset, NTFS_BOOT_NOT_BOOTABLE_TEXT, sizeof NTFS_BOOT_NOT_BOOTABLE_TEXT);
  b->end_of_sector_marker = NTFS_BOOT_END_MARKER;
}

}  // namespace ntfs_fmt
