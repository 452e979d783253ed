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

// Set bits of 64 bits of a bitmap (read from it with memcpy, either byte
// order).  Counted in the word's own registers: this build does not assume
// the processor's count instruction, so __builtin_popcountll is a library
// call per word, which a count of a whole $Bitmap makes thousands of.
inline uint64_t ntfs_bitmap_word_set_bits(uint64_t w) {
  w -= (w >> 1) & 0x5555555555555555ull;
  w = (w & 0x3333333333333333ull) + ((w >> 2) & 0x3333333333333333ull);
  w = (w + (w >> 4)) & 0x0F0F0F0F0F0F0F0Full;
  return (w * 0x0101010101010101ull) >> 56;
}

// Set bits among bits [first, first + count) of a bitmap of len bytes; bits
// at or beyond len * 8 are not counted.
uint64_t ntfs_bitmap_count_set(const uint8_t* map, size_t len, uint64_t first, uint64_t count);

#endif  // QM_NTFS_LAYOUT_NTFS_BITMAP_H_
