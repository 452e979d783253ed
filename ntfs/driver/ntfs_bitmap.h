// Runs of bits in the driver's bitmaps: the cluster bitmap ($Bitmap's
// $DATA), the MFT bitmap ($MFT's $BITMAP) and index bitmaps.  Bit n is bit
// (n mod 8) of byte n / 8 of the bitmap's data; 1 means in use.
//
// A bitmap is changed one page of its data at a time:
//
//   page 0              page 1              ...
//   [bytes 0..16383]    [bytes 16384..]         bit n lies in page n >> 17,
//    bits 0..131071      bits 131072..          byte (n >> 3) & 16383
//
// The pages come from a page source (`ntfs_bitmap_pages`): for an inode, its
// page cache (ntfs_page.h); for tests, memory.  Only one page of a source is
// mapped at a time by the code here.
//
// Locking: the caller's (the bitmap's own lock: the cluster bitmap lock, the
// MFT bitmap lock, or the index inode's lock), and the bitmap inode's runlist
// lock shared while pages are mapped.

#ifndef QM_NTFS_DRIVER_NTFS_BITMAP_H_
#define QM_NTFS_DRIVER_NTFS_BITMAP_H_

#include <cstdint>

#include "kvfs/kpi/ubc.h"

struct ntfs_inode;
struct ntfs_volume;

// Bits per page of bitmap data, and its shift.
inline constexpr int64_t NTFS_BITS_PER_PAGE = PAGE_SIZE * 8;
inline constexpr int NTFS_BITS_PER_PAGE_SHIFT = PAGE_SHIFT + 3;

// One mapped page of a bitmap.
struct ntfs_bitmap_page {
  uint8_t* addr;        // PAGE_SIZE bytes of the bitmap's data
  upl_t upl;            // the page map's (null for other sources)
  upl_page_info_t* pl;
};

// A source of one bitmap's pages.
struct ntfs_bitmap_pages {
  void* ctx;
  // Maps the page at page-aligned byte `offset` of the bitmap's data: 0, or
  // the map's error (the page is then not mapped).
  int (*map)(void* ctx, int64_t offset, ntfs_bitmap_page* page);
  // Gives a mapped page back, written back later when `dirty`.
  void (*unmap)(void* ctx, ntfs_bitmap_page* page, bool dirty);
};

// The pages of bitmap inode `ni` through its page cache.  The source refers
// to `ni` only; it needs no release.
ntfs_bitmap_pages ntfs_bitmap_pages_of(ntfs_inode* ni);

// Sets (value 1) or clears (value 0) `count` bits from `start_bit` of bitmap
// inode `ni`.  A change of the cluster bitmap first invalidates the run
// policy's summary over the range (ntfs_cluster_policy.h).  0, or the error
// of mapping a page: when a page after the first cannot be mapped, the bits
// changed so far are changed back (unless this call is itself such a
// rollback, `is_rollback`) and the failure is logged; a rollback that fails
// too marks the volume.  A value above 1, a null inode or a negative start
// or count is fatal.
int __ntfs_bitmap_set_bits_in_run(ntfs_inode* ni, int64_t start_bit, int64_t count,
                                  uint8_t value, bool is_rollback);
inline int ntfs_bitmap_set_run(ntfs_inode* ni, int64_t start_bit, int64_t count) {
  return __ntfs_bitmap_set_bits_in_run(ni, start_bit, count, 1, false);
}
inline int ntfs_bitmap_clear_run(ntfs_inode* ni, int64_t start_bit, int64_t count) {
  return __ntfs_bitmap_set_bits_in_run(ni, start_bit, count, 0, false);
}
inline int ntfs_bitmap_set_bit(ntfs_inode* ni, int64_t bit) {
  return __ntfs_bitmap_set_bits_in_run(ni, bit, 1, 1, false);
}
inline int ntfs_bitmap_clear_bit(ntfs_inode* ni, int64_t bit) {
  return __ntfs_bitmap_set_bits_in_run(ni, bit, 1, 0, false);
}

// The same over any page source; `vol` (optional) is marked when a rollback
// fails and names the device in log lines.
int ntfs_bitmap_pages_set_run(ntfs_volume* vol, const ntfs_bitmap_pages* pages, int64_t start_bit,
                              int64_t count, uint8_t value, bool is_rollback);

// ---- bits of one buffer ----------------------------------------------------------

// Sets or clears bits [first, first + count) of `map`.
void ntfs_bits_fill(uint8_t* map, uint64_t first, uint64_t count, bool value);
// The number of clear bits from `first` up to (not including) `limit`, up to
// the first set bit: the free run starting at `first`.
uint64_t ntfs_bits_clear_run(const uint8_t* map, uint64_t first, uint64_t limit);
// The first clear bit in [first, limit), or `limit`.
uint64_t ntfs_bits_find_clear(const uint8_t* map, uint64_t first, uint64_t limit);

#endif  // QM_NTFS_DRIVER_NTFS_BITMAP_H_
