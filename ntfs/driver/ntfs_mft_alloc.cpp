// MFT record allocation: stale MFT bitmap bits past $MFT cleared, and the
// search of the MFT bitmap for a free record.

#include <algorithm>

#include "ntfs/core/ntfs_log.h"
#include "ntfs/driver/ntfs_bitmap.h"
#include "ntfs/driver/ntfs_deferred_free.h"
#include "ntfs/driver/ntfs_inode.h"
#include "ntfs/driver/ntfs_mft.h"
#include "ntfs/driver/ntfs_sysctl.h"
#include "ntfs/driver/ntfs_volume.h"
#include "platform/errno/qerrno.h"

namespace {

// Records below this one are the system files' and those kept for $MFT's
// own extension records: never handed out by the search.
constexpr int64_t kFirstUserRecord = 24;
constexpr int64_t kRecordLimit = int64_t{1} << 32;

}  // namespace

int ntfs_mft_bitmap_search(ntfs_volume* vol, const ntfs_bitmap_pages* pages, int64_t start, int64_t limit,
                           int64_t* mft_no) {
  static const char fn[] = "ntfs_mft_bitmap_find_and_alloc_free_rec_nolock";
  int64_t bit = std::max<int64_t>(start, 0);
  while (bit < limit) {
    const int64_t offset = (bit >> NTFS_BITS_PER_PAGE_SHIFT) << PAGE_SHIFT;
    const int64_t page_first = offset << 3;
    const int64_t stop = std::min(limit, page_first + NTFS_BITS_PER_PAGE);
    ntfs_bitmap_page page{};
    if (int e = pages->map(pages->ctx, offset, &page)) {
      ntfs_log_error(fn, vol->mp, "Failed to read mft bitmap, aborting.");
      return e;
    }
    uint64_t b = static_cast<uint64_t>(bit - page_first);
    const uint64_t b_end = static_cast<uint64_t>(stop - page_first);
    while (b < b_end) {
      if ((b & 7) == 0 && b_end - b >= 8 && page.addr[b >> 3] == 0xFF) {
        b += 8;
        continue;
      }
      if ((page.addr[b >> 3] >> (b & 7)) & 1) {
        b++;
        continue;
      }
      const int64_t record = page_first + static_cast<int64_t>(b);
      if (ntfs_fresh_record_busy(vol, record)) {
        ntfs_stat_inc(NTFS_STAT_f1b_skips);
        b++;
        continue;
      }
      if (record >= kRecordLimit) break;
      page.addr[b >> 3] |= static_cast<uint8_t>(1u << (b & 7));
      pages->unmap(pages->ctx, &page, true);
      *mft_no = record;
      return 0;
    }
    pages->unmap(pages->ctx, &page, false);
    if (b < b_end) return Q_ENOSPC;  // the record would be 2^32 or above
    bit = stop;
  }
  return Q_ENOSPC;
}

int64_t ntfs_mft_bitmap_clear_stale(ntfs_volume* vol, int64_t records, int64_t bits) {
  ntfs_deferred* d = vol->deferred;
  if (records >= bits || d == nullptr || d->mftbmp_pages.map == nullptr) return 0;
  const ntfs_bitmap_pages* pages = &d->mftbmp_pages;
  int64_t stale = 0;
  for (int64_t bit = std::max<int64_t>(records, 0); bit < bits;) {
    const int64_t offset = (bit >> NTFS_BITS_PER_PAGE_SHIFT) << PAGE_SHIFT;
    const int64_t page_first = offset << 3;
    const int64_t stop = std::min(bits, page_first + NTFS_BITS_PER_PAGE);
    ntfs_bitmap_page page{};
    if (pages->map(pages->ctx, offset, &page) != 0) break;
    const uint64_t b_end = static_cast<uint64_t>(stop - page_first);
    for (uint64_t b = static_cast<uint64_t>(bit - page_first); b < b_end;) {
      const uint64_t clear = ntfs_bits_clear_run(page.addr, b, b_end);
      b += clear;
      if (b < b_end) {
        stale++;
        b++;
      }
    }
    pages->unmap(pages->ctx, &page, false);
    bit = stop;
  }
  if (stale == 0) return 0;
  ntfs_d3b_records_cut(vol, records);
  if (ntfs_mftbmp_bits_set(vol, records, bits - records, 0, false) == 0) {
    ntfs_stat_add(NTFS_STAT_d_mftbmp_stale, static_cast<int32_t>(stale));
  } else {
    NVolSetErrors(vol, "ntfs_mft_alloc", __LINE__);
  }
  return stale;
}

int ntfs_mft_bitmap_find_and_alloc_free_rec_nolock(ntfs_volume* vol, ntfs_inode* base_ni, int64_t* mft_no) {
  ntfs_inode* mft_ni = vol->mft_ni;
  ntfs_inode* bmp_ni = vol->mftbmp_ni;
  ntfs_deferred* d = vol->deferred;
  if (mft_ni == nullptr || bmp_ni == nullptr || d == nullptr || d->mftbmp_pages.map == nullptr) return Q_ENXIO;
  ntfs_fresh_records_reset_if_durable(vol);
  int64_t start = base_ni != nullptr ? static_cast<int64_t>(base_ni->mft_no) + 1 : vol->mft_data_pos;
  start = std::max(start, kFirstUserRecord);
  lck_spin_lock(mft_ni->size_lock);
  const int64_t mft_records = mft_ni->allocated_size >> vol->mft_record_size_shift;
  lck_spin_unlock(mft_ni->size_lock);
  lck_spin_lock(bmp_ni->size_lock);
  const int64_t bitmap_bits = bmp_ni->initialized_size << 3;
  lck_spin_unlock(bmp_ni->size_lock);
  const int64_t limit = std::min(mft_records, bitmap_bits);
  if (start >= limit) {
    // Records freed below the start are found again only from here.
    if (limit <= kFirstUserRecord) return Q_ENOSPC;
    start = kFirstUserRecord;
  }
  return ntfs_mft_bitmap_search(vol, &d->mftbmp_pages, start, limit, mft_no);
}
