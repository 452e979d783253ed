/*
 * Expands the sparse pair list into the full little-endian table and computes the checksum
 * recorded for it.
 */
#include "ntfs/format/ntfs_upcase.h"

void ntfs_upcase_build(uint8_t* out) {
  for (size_t c = 0; c < NTFS_UPCASE_ENTRIES; c++) {
    out[2 * c] = static_cast<uint8_t>(c);
    out[2 * c + 1] = static_cast<uint8_t>(c >> 8);
  }
  // Must come second, to overwrite identity entries.
  for (size_t i = 0; i < ntfs_upcase_pair_count; i++) {
    const ntfs_upcase_pair& p = ntfs_upcase_pairs[i];
    out[2 * p.code] = static_cast<uint8_t>(p.upper);
    out[2 * p.code + 1] = static_cast<uint8_t>(p.upper >> 8);
  }
}

uint64_t ntfs_crc64_nvme(const uint8_t* data, size_t len) {
  static uint64_t table[256];
  // A function-local static is initialised once, even with concurrent first callers, so the table
  // is complete before use.
  static bool ready = [] {
    for (uint64_t i = 0; i < 256; i++) {
      uint64_t c = i;
      for (int k = 0; k < 8; k++) c = (c & 1) ? (c >> 1) ^ 0x9A6C9329AC4BC9B5ull : c >> 1;
      table[i] = c;
    }
    return true;
  }();
  (void)ready;
  uint64_t crc = ~0ull;
  for (size_t i = 0; i < len; i++) crc = table[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
  return ~crc;
}
