// The $UpCase table the formatter writes, and the CRC-64/NVME that $UpCase's
// $Info stream records for it.
//
// Entry c is the Unicode 16.0 simple uppercase mapping of c when that is a
// single code point below U+10000, else c itself; 225 code points (those
// whose mapping Windows leaves alone, such as U+00B5, U+0131 and U+03C2) keep
// their own value.  The differences from the identity are generated data
// (ntfs_upcase_data.cpp, tools/upcase/gen_upcase.mjs).

#ifndef QM_NTFS_FORMAT_NTFS_UPCASE_H_
#define QM_NTFS_FORMAT_NTFS_UPCASE_H_

#include <cstddef>
#include <cstdint>

struct ntfs_upcase_pair {
  uint16_t code;
  uint16_t upper;
};
extern const ntfs_upcase_pair ntfs_upcase_pairs[];
extern const size_t ntfs_upcase_pair_count;

inline constexpr size_t NTFS_UPCASE_ENTRIES = 65536;
inline constexpr size_t NTFS_UPCASE_BYTES = 2 * NTFS_UPCASE_ENTRIES;  // 131072
inline constexpr uint64_t NTFS_UPCASE_CRC = 0xDADC7E776B1B690Cull;

// Fills `out` (NTFS_UPCASE_BYTES) with the table as stored: 65536
// little-endian 16-bit entries.
void ntfs_upcase_build(uint8_t* out);

// CRC-64/NVME (reflected polynomial 0x9A6C9329AC4BC9B5, initial and final
// value all ones).
uint64_t ntfs_crc64_nvme(const uint8_t* data, size_t len);

#endif  // QM_NTFS_FORMAT_NTFS_UPCASE_H_
