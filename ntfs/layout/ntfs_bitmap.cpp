/*
 * Counts set bits in a range clipped to the bitmap, by whole bytes where possible.
 */
#include "ntfs/layout/ntfs_bitmap.h"

#include <bit>

uint64_t ntfs_bitmap_count_set(const uint8_t* map, size_t len, uint64_t first, uint64_t count) {
  if (map == nullptr) return 0;
  const uint64_t limit = static_cast<uint64_t>(len) * 8;
  if (first >= limit) return 0;
  // Comparing with limit - first keeps first + count from overflowing for a huge count.
  const uint64_t end = count > limit - first ? limit : first + count;
  uint64_t n = 0;
  uint64_t bit = first;
  // Leading bits up to a byte boundary, whole bytes, then trailing bits.
  for (; bit < end && (bit & 7) != 0; bit++) n += ntfs_bitmap_test(map, bit);
  for (; bit + 8 <= end; bit += 8) n += static_cast<uint64_t>(std::popcount(map[bit >> 3]));
  for (; bit < end; bit++) n += ntfs_bitmap_test(map, bit);
  return n;
}
