// Runs of bits over a page source, and the bit helpers of one buffer.

#include <cstring>

#include "kvfs/kshim_fatal.h"
#include "ntfs/core/ntfs_log.h"
#include "ntfs/driver/ntfs_bitmap.h"
#include "ntfs/driver/ntfs_volume.h"

// Sets, clears and measures runs of bits, both in one buffer and across the pages of a bitmap. Bit
// n is bit n & 7 of byte n >> 3, lowest bit first, and all the code here shares that numbering.
// The run setter maps one page at a time through the caller's callbacks, gives that page's share
// to the fill helper and unmaps the page as dirty. When a later page cannot be mapped, it calls
// itself to write the opposite value over the bits already done.
void ntfs_bits_fill(uint8_t* map, uint64_t first, uint64_t count, bool value) {
  uint64_t bit = first;
  uint64_t end = first + count;
  // Leading bits up to a byte boundary, whole bytes, trailing bits.
  for (; bit < end && (bit & 7) != 0; bit++) {
    if (value) {
      map[bit >> 3] |= static_cast<uint8_t>(1u << (bit & 7));
    } else {
      map[bit >> 3] &= static_cast<uint8_t>(~(1u << (bit & 7)));
    }
  }
  // Here bit is either on a byte boundary or equal to end, so the memset cannot touch bits outside
  // the run. For first 5 and count 19, the loop above does bits 5 to 7, this does two bytes, and
  // nothing trails.
  if (end - bit >= 8) {
    uint64_t bytes = (end - bit) >> 3;
    memset(map + (bit >> 3), value ? 0xFF : 0, bytes);
    bit += bytes << 3;
  }
  for (; bit < end; bit++) {
    if (value) {
      map[bit >> 3] |= static_cast<uint8_t>(1u << (bit & 7));
    } else {
      map[bit >> 3] &= static_cast<uint8_t>(~(1u << (bit & 7)));
    }
  }
}

uint64_t ntfs_bits_clear_run(const uint8_t* map, uint64_t first, uint64_t limit) {
  uint64_t bit = first;
  while (bit < limit) {
    // A zero byte is skipped whole only when its eight bits all lie below limit; otherwise the
    // count could pass limit.
    if ((bit & 7) == 0 && limit - bit >= 8 && map[bit >> 3] == 0) {
      bit += 8;
      continue;
    }
    if ((map[bit >> 3] >> (bit & 7)) & 1) break;
    bit++;
  }
  return bit - first;
}

uint64_t ntfs_bits_find_clear(const uint8_t* map, uint64_t first, uint64_t limit) {
  uint64_t bit = first;
  while (bit < limit) {
    if ((bit & 7) == 0 && limit - bit >= 8 && map[bit >> 3] == 0xFF) {
      bit += 8;
      continue;
    }
    if (((map[bit >> 3] >> (bit & 7)) & 1) == 0) return bit;
    bit++;
  }
  // Returning limit means that no clear bit was found.
  return limit;
}

int ntfs_bitmap_pages_set_run(ntfs_volume* vol, const ntfs_bitmap_pages* pages, int64_t start_bit,
                              int64_t count, uint8_t value, bool is_rollback) {
  static const char fn[] = "__ntfs_bitmap_set_bits_in_run";
  if (value > 1) panic("%s(): value > 1\n", fn);
  if (start_bit < 0) panic("%s(): start_bit < 0\n", fn);
  if (count < 0) panic("%s(): cnt < 0\n", fn);
  if (count == 0) return 0;
  mount_t mp = vol != nullptr ? vol->mp : nullptr;
  ntfs_bitmap_page page{};
  // Byte offset of the page that holds start_bit. With 4096-byte pages, bit 40000 is in byte 5000,
  // so offset is 4096 and the fill starts at bit 7232 of that page.
  int64_t offset = (start_bit >> 3) & ~PAGE_MASK;
  int error = pages->map(pages->ctx, offset, &page);
  if (error != 0) {
    if (!is_rollback) ntfs_log_error(fn, mp, "Failed to map first page (error %d), aborting.", error);
    return error;
  }
  int64_t bit = start_bit;
  const int64_t end = start_bit + count;
  for (;;) {
    // The bits of this page: [bit, page end) cut to the run.
    int64_t page_end_bit = (offset + PAGE_SIZE) << 3;
    int64_t stop = end < page_end_bit ? end : page_end_bit;
    ntfs_bits_fill(page.addr, static_cast<uint64_t>(bit - (offset << 3)),
                   static_cast<uint64_t>(stop - bit), value != 0);
    bit = stop;
    // Leaving before the unmap and the next map keeps a run that ends exactly on a page boundary
    // from mapping a page it does not need.
    if (bit >= end) break;
    pages->unmap(pages->ctx, &page, true);
    offset += PAGE_SIZE;
    error = pages->map(pages->ctx, offset, &page);
    if (error == 0) continue;
    // A failing rollback returns here, so the recursion goes no deeper than one level.
    if (is_rollback) return error;
    // Undo what was done, so that the bitmap is left as it was.
    int undo = ntfs_bitmap_pages_set_run(vol, pages, start_bit, bit - start_bit, value ? 0 : 1, true);
    if (undo == 0) {
      ntfs_log_error(fn, mp, "Failed to map subsequent page (error %d), aborting.", error);
    } else {
      ntfs_log_error(fn, mp,
                     "Failed to map subsequent page (error %d) and rollback failed (error %d).  "
                     "Aborting and leaving inconsistent metadata.  Unmount and run chkdsk.",
                     error, undo);
      if (vol != nullptr) NVolSetErrors(vol, "ntfs_bitmap", __LINE__);
    }
    return error;
  }
  pages->unmap(pages->ctx, &page, true);
  return 0;
}
