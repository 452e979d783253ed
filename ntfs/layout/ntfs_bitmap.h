// Allocation bitmaps: the cluster bitmap ($Bitmap's unnamed $DATA), the MFT
// bitmap ($MFT's $BITMAP) and index bitmaps.  Bit n is bit (n mod 8) of byte
// n / 8, least significant bit first; 1 means in use.

#ifndef QM_NTFS_LAYOUT_NTFS_BITMAP_H_
#define QM_NTFS_LAYOUT_NTFS_BITMAP_H_

#include <cstddef>
#include <cstdint>

// REQUIRES: bit / 8 < the bitmap's length in bytes.
inline bool ntfs_bitmap_test(const uint8_t* map, uint64_t bit) { return (map[bit >> 3] >> (bit & 7)) & 1; }
inline void ntfs_bitmap_set(uint8_t* map, uint64_t bit) { map[bit >> 3] |= static_cast<uint8_t>(1u << (bit & 7)); }
inline void ntfs_bitmap_clear(uint8_t* map, uint64_t bit) {
  map[bit >> 3] &= static_cast<uint8_t>(~(1u << (bit & 7)));
}

// Set bits among bits [first, first + count) of a bitmap of len bytes; bits
// at or beyond len * 8 are not counted.
uint64_t ntfs_bitmap_count_set(const uint8_t* map, size_t len, uint64_t first, uint64_t count);

#endif  // QM_NTFS_LAYOUT_NTFS_BITMAP_H_
