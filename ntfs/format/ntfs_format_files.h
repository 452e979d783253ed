// Contents of the system files a new volume starts with: MFT records 0 to 26
// (and free records with 64 KiB clusters and more), the $MFTMirr copy, the
// $MFT bitmap, the root directory's index block, $AttrDef, $UpCase,
// $Secure's $SDS and $SDH block, and the first 64 KiB of $LogFile.

#ifndef QM_NTFS_FORMAT_NTFS_FORMAT_FILES_H_
#define QM_NTFS_FORMAT_NTFS_FORMAT_FILES_H_

#include <cstddef>
#include <cstdint>
#include <memory>

#include "ntfs/format/ntfs_format.h"

inline constexpr uint32_t NTFS_FORMAT_SDS_SIZE = 262392;
inline constexpr uint32_t NTFS_FORMAT_LOG_IMAGE = 65536;
inline constexpr uint32_t NTFS_FORMAT_ATTRDEF_SIZE = 2560;

struct ntfs_format_image {
  std::unique_ptr<uint8_t[]> bytes;
  size_t size = 0;
};

struct ntfs_format_images {
  ntfs_format_image boot;        // 8192: the boot sector, then zeros
  ntfs_format_image mft;         // the whole $MFT region
  ntfs_format_image mftmirr;     // one cluster
  ntfs_format_image upcase;      // 131072
  ntfs_format_image attrdef;     // 2560
  ntfs_format_image root_index;  // 4096
  ntfs_format_image mft_bitmap;  // 4096
  ntfs_format_image zero_block;  // 4096 zeros (second $MFT bitmap cluster)
  ntfs_format_image sds;         // 262392
  ntfs_format_image sdh;         // 4096
  ntfs_format_image log;         // 65536
};

// Builds every image: 0, Q_ENOMEM, Q_ENOSPC (an attribute that does not fit
// its record) or Q_EIO (the $LogFile image could not be built).
int ntfs_format_build(const ntfs_format_layout& g, uint32_t sector_size, uint64_t hidden_sectors,
                      const uint16_t* label, uint32_t label_bytes, uint64_t serial, uint64_t time,
                      ntfs_format_images* out);

// The NTFS security-descriptor hash: over the descriptor's little-endian
// 32-bit words, h = rotl(h, 3) + word, from 0.
uint32_t ntfs_security_hash(const uint8_t* sd, size_t len);

#endif  // QM_NTFS_FORMAT_NTFS_FORMAT_FILES_H_
