// MFT record allocation: stale MFT bitmap bits past $MFT cleared, the
// search of the MFT bitmap for a free record, records past $MFT's
// initialized size formatted within its allocation, new base records (with
// their inode and vnode) and extension records given out, extension records
// freed, and the rollback of a failed allocation.

#include <algorithm>
#include <cstring>

#include "kvfs/kpi/buf.h"
#include "kvfs/kpi/ubc.h"
#include "kvfs/kpi/vnode.h"
#include "kvfs/kshim_fatal.h"

#include "ntfs/core/ntfs_log.h"
#include "ntfs/driver/ntfs_attr.h"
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
constexpr int64_t kFirstUserRecord = FILE_first_user;
// Record numbers must fit in 32 bits, so 0xFFFFFFFF is the last one the search may hand out.
constexpr int64_t kRecordLimit = int64_t{1} << 32;

}  // namespace

// Claims the first clear bit in [start, limit) by setting it in the mapped page, so on success the
// record is already taken. *mft_no is written only then. Fully used bytes are skipped whole, other
// bits are tested one at a time, and there is no wrap back below start: a free record there gives
// Q_ENOSPC.
int ntfs_mft_bitmap_search(ntfs_volume* vol, const ntfs_bitmap_pages* pages, int64_t start, int64_t limit,
                           int64_t* mft_no) {
  static const char fn[] = "ntfs_mft_bitmap_find_and_alloc_free_rec_nolock";
  int64_t bit = std::max<int64_t>(start, 0);
  while (bit < limit) {
    // Finds the byte offset of the bitmap page holding the bit, and that page's first bit. With 4
    // KiB pages (32768 bits each), bit 40000 gives offset 4096, page_first 32768 and an index of
    // 7232 within the page.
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
      // The whole-byte skip needs an aligned index and eight bits left in range. Without the
      // second test b could step past b_end and pass over the limit.
      if ((b & 7) == 0 && b_end - b >= 8 && page.addr[b >> 3] == 0xFF) {
        b += 8;
        continue;
      }
      if ((page.addr[b >> 3] >> (b & 7)) & 1) {
        b++;
        continue;
      }
      const int64_t record = page_first + static_cast<int64_t>(b);
      // A clear bit is not enough: a record freed in a transaction that is not yet durable must
      // not be reused. Its bit stays clear and the search moves on, so with 100 still held and 101
      // clear, 101 is returned.
      if (ntfs_fresh_record_busy(vol, record)) {
        ntfs_stat_inc(NTFS_STAT_f1b_skips);
        b++;
        continue;
      }
      // Breaking out leaves b below b_end, which is how the code after the loop tells this case
      // from a page that was simply used up. The page is still unmapped there, unchanged.
      if (record >= kRecordLimit) break;
      page.addr[b >> 3] |= static_cast<uint8_t>(1u << (b & 7));
      // The last argument reports the page as modified; the paths that changed nothing pass false.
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

// Works in two passes: the set bits in [records, bits) are counted page by page, then the whole
// range is cleared in one call. The count is returned even when the clearing fails, so a positive
// result does not prove that the bits are gone; the volume's error mark tells that. The caller
// holds the MFT bitmap lock.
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
    // A page that cannot be mapped ends the count only. If earlier pages had stale bits, the
    // clearing below still covers the range up to bits.
    if (pages->map(pages->ctx, offset, &page) != 0) break;
    const uint64_t b_end = static_cast<uint64_t>(stop - page_first);
    for (uint64_t b = static_cast<uint64_t>(bit - page_first); b < b_end;) {
      // The run of clear bits is jumped over at once, so b then stands on a set bit or at b_end.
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
  // Queued record frees are cut at the same boundary before the bits go. A queued free of 190-204
  // with 200 records keeps only its first 10.
  ntfs_d3b_records_cut(vol, records);
  if (ntfs_mftbmp_bits_set(vol, records, bits - records, 0, false) == 0) {
    ntfs_stat_add(NTFS_STAT_d_mftbmp_stale, static_cast<int32_t>(stale));
  } else {
    NVolSetErrors(vol, "ntfs_mft_alloc", __LINE__);
  }
  return stale;
}

// Picks the range for the search. An extension record is looked for right after its base record, a
// new file's record from mft_data_pos, and neither below the first user record. The caller holds
// the MFT bitmap lock.
int ntfs_mft_bitmap_find_and_alloc_free_rec_nolock(ntfs_volume* vol, ntfs_inode* base_ni, int64_t* mft_no) {
  ntfs_inode* mft_ni = vol->mft_ni;
  ntfs_inode* bmp_ni = vol->mftbmp_ni;
  ntfs_deferred* d = vol->deferred;
  if (mft_ni == nullptr || bmp_ni == nullptr || d == nullptr || d->mftbmp_pages.map == nullptr) return Q_ENXIO;
  ntfs_fresh_records_reset_if_durable(vol);
  int64_t start = base_ni != nullptr ? static_cast<int64_t>(base_ni->mft_no) + 1 : vol->mft_data_pos;
  start = std::max(start, kFirstUserRecord);
  lck_spin_lock(mft_ni->size_lock);
  // This counts allocated records, not initialized ones, so the search can return a record that
  // has not been formatted yet. AllocateRecord compares it with the initialized size and grows
  // $MFT first when needed.
  const int64_t mft_records = mft_ni->allocated_size >> vol->mft_record_size_shift;
  lck_spin_unlock(mft_ni->size_lock);
  lck_spin_lock(bmp_ni->size_lock);
  const int64_t bitmap_bits = bmp_ni->initialized_size << 3;
  lck_spin_unlock(bmp_ni->size_lock);
  // A record needs both room in $MFT and a bit in the bitmap, so the smaller count ends the
  // search. With 512 records, 400 bits and mft_data_pos 450, the start lies past the limit and the
  // search begins again at 24.
  const int64_t limit = std::min(mft_records, bitmap_bits);
  if (start >= limit) {
    // Records freed below the start are found again only from here.
    if (limit <= kFirstUserRecord) return Q_ENOSPC;
    start = kFirstUserRecord;
  }
  return ntfs_mft_bitmap_search(vol, &d->mftbmp_pages, start, limit, mft_no);
}

// ---- record allocation and free --------------------------------------------------

namespace {

constexpr char kInconsistent[] = "  Leaving inconsistent metadata.  Unmount and run chkdsk.";

// These two split a record number into the first record of its I/O buffer and the byte offset
// inside that buffer. With a mask of 3 and 1024-byte records, record 42 lies in the buffer of
// record 40 at offset 2048.
int64_t BufferOfRecord(const ntfs_volume* vol, int64_t record) { return record & ~vol->mft_io_records_mask; }
uint32_t OffsetOfRecord(const ntfs_volume* vol, int64_t record) {
  return static_cast<uint32_t>((record & vol->mft_io_records_mask) << vol->mft_record_size_shift);
}

}  // namespace

// Checks the number against the volume's limit before touching the buffer, so a refused record
// keeps its old content. 0xFFFFFFFF is accepted, 2^32 gives Q_ERANGE.
int ntfs_mft_record_lay_out(ntfs_volume* vol, uint64_t mft_no, uint8_t* rec) {
  static const char fn[] = "ntfs_mft_record_lay_out";
  if (mft_no > NTFS_MAX_MFT_RECORD_NUMBER) {
    ntfs_log_error(fn, vol->mp, "Mft record number 0x%llx exceeds maximum of 2^32.",
                   static_cast<unsigned long long>(mft_no));
    return Q_ERANGE;
  }
  if (vol->mft_record_size < NTFS_BLOCK_SIZE) panic("%s(): vol->mft_record_size < NTFS_BLOCK_SIZE\n", fn);
  return ntfs_mft_record_lay_out(rec, vol->mft_record_size, mft_no, vol->major_ver, vol->minor_ver);
}

// On success the buffer is held and mapped, and the caller must unmap it and then release or write
// it. On failure nothing is held and *bp is null. A non-empty suffix marks a call from an error
// path: it changes the wording of the messages and is appended to them.
int ntfs_mft_record_buffer_map(ntfs_volume* vol, int64_t record, buf_t* bp, uint8_t** rec, const char* fn,
                               const char* suffix, bool allocating) {
  *bp = nullptr;
  // Only an allocation with the tunable set to 0 turns this off; other callers pass true whatever
  // the tunable says.
  const bool ahead = !allocating || ntfs_tunable(NTFS_TUN_mft_ra_alloc) != 0;
  int err = ntfs_mft_buffer_read(vol, vol->mft_ni, BufferOfRecord(vol, record), vol->mft_io_size, bp, ahead);
  if (err != 0) {
    ntfs_log_error(fn, vol->mp, "Failed to %sread buffer of mft record 0x%llx%s (error %d).%s", *suffix ? "re-" : "",
                   static_cast<unsigned long long>(record), *suffix ? " in error code path" : "", err, suffix);
    // A failed read can still hand back a buffer, which would stay busy if it were not released
    // here.
    if (*bp != nullptr) buf_brelse(*bp);
    *bp = nullptr;
    return err;
  }
  caddr_t data = nullptr;
  err = buf_map(*bp, &data);
  // A mapping that succeeds without an address counts as an I/O error, since the record pointer is
  // computed from it.
  if (err == 0 && data == nullptr) err = Q_EIO;
  if (err != 0) {
    ntfs_log_error(fn, vol->mp, "Failed to %smap buffer of mft record 0x%llx%s (error %d).%s", *suffix ? "re-" : "",
                   static_cast<unsigned long long>(record), *suffix ? " in error code path" : "", err, suffix);
    buf_brelse(*bp);
    *bp = nullptr;
    return err;
  }
  *rec = reinterpret_cast<uint8_t*>(data) + OffsetOfRecord(vol, record);
  return 0;
}

namespace {

// Unmaps and writes a changed buffer delayed.
int WriteRecordBuffer(buf_t bp) {
  // The write gives the buffer up, so it has to be unmapped first, and callers must not use the
  // record pointer afterwards. As the write is delayed, a return of 0 does not mean that the
  // record is on disk.
  buf_unmap(bp);
  return buf_bdwrite(bp);
}

// When the search finds no free record: the record right after those the
// MFT bitmap's search covered, the bitmap grown (a cluster more when its
// allocation is used up, then 8 initialized bytes more) when its bits end
// there, and its bit set.  REQUIRES: the MFT bitmap lock and the bitmap
// inode's runlist lock, exclusive.
int TakeRecordPastTheEnd(ntfs_volume* vol, int64_t* record) {
  static const char fn[] = "ntfs_mft_record_alloc";
  ntfs_inode* mft_ni = vol->mft_ni;
  ntfs_inode* bmp_ni = vol->mftbmp_ni;
  lck_spin_lock(mft_ni->size_lock);
  const int64_t records = mft_ni->initialized_size >> vol->mft_record_size_shift;
  lck_spin_unlock(mft_ni->size_lock);
  lck_spin_lock(bmp_ni->size_lock);
  const int64_t bytes = bmp_ni->initialized_size;
  const int64_t allocated = bmp_ni->allocated_size;
  lck_spin_unlock(bmp_ni->size_lock);
  static const char kFull[] =
      "Cannot allocate mft record because the maximum number of inodes (2^32) has already been reached.";
  int64_t r = 0;
  // At least 4 bitmap bytes are required because the first user record, 24, has its bit in the
  // fourth byte. If the bits reach past the initialized records, the next record is taken without
  // growing the bitmap: 500 records and 64 bytes (512 bits) give record 500.
  if (bytes > 3 && records < 8 * bytes) {
    if (records > 0xFFFFFFFFll) {
      ntfs_log_warning(fn, vol->mp, kFull);
      return Q_ENOSPC;
    }
    r = std::max(records, kFirstUserRecord);
  } else {
    // All bits are used up, so the record is the first one past the bitmap. With 64 bytes that is
    // 512, and the bitmap needs 72 initialized bytes before its bit can be set.
    r = 8 * bytes;
    // r is a multiple of 8 here, and 0xFFFFFFF8 is the largest such number below 2^32.
    if (r > 0xFFFFFFF8ll) {
      ntfs_log_warning(fn, vol->mp, kFull);
      return Q_ENOSPC;
    }
    // The allocation has to hold the 8 new bytes before the initialized size may grow over them.
    if (allocated < bytes + 8) {
      if (int e = ntfs_mft_bitmap_extend_allocation_nolock(vol)) return e;
    }
    if (int e = ntfs_mft_bitmap_extend_initialized_nolock(vol)) return e;
  }
  if (int e = ntfs_mftbmp_bits_set(vol, r, 1, 1, false)) {
    ntfs_log_error(fn, vol->mp, "Failed to allocate bit in mft bitmap.");
    return e;
  }
  *record = r;
  return 0;
}

// Gives back a record whose bit was set: its in-use flag cleared when it
// was laid out, then its bit freed, and the free count raised again when
// the allocation had counted the record (`counted`).  REQUIRES: nothing
// held.
void RollbackRecord(ntfs_volume* vol, int64_t record, int64_t old_data_pos, bool laid_out, bool counted = true) {
  static const char fn[] = "ntfs_mft_record_alloc";
  ntfs_inode* mft_ni = vol->mft_ni;
  ntfs_inode* bmp_ni = vol->mftbmp_ni;
  if (laid_out) {
    lck_rw_lock_shared(mft_ni->rl.lock);
    buf_t bp = nullptr;
    uint8_t* rec = nullptr;
    if (ntfs_mft_record_buffer_map(vol, record, &bp, &rec, fn, kInconsistent) != 0) {
      NVolSetErrors(vol, "ntfs_mft_alloc", __LINE__);
    } else {
      // The two captures bracket the change: true is passed before the record is modified, false
      // once it is complete. AllocateRecord does the same.
      ntfs_mft_buffer_capture(vol, static_cast<uint64_t>(record), rec, true);
      reinterpret_cast<ntfs_mft_record*>(rec)->flags &= static_cast<uint16_t>(~MFT_RECORD_IN_USE);
      ntfs_mft_buffer_capture(vol, static_cast<uint64_t>(record), rec, false);
      if (int e = WriteRecordBuffer(bp)) {
        ntfs_log_error(fn, vol->mp, "Failed to write buffer of mft record 0x%llx in error code path (error %d).",
                       static_cast<unsigned long long>(record), e);
        NVolSetErrors(vol, "ntfs_mft_alloc", __LINE__);
      }
    }
    // The runlist lock is dropped before the MFT bitmap lock is taken. AllocateRecord takes them
    // the other way round, bitmap lock first, so holding both here could deadlock.
    lck_rw_unlock_shared(mft_ni->rl.lock);
  }
  lck_rw_lock_exclusive(vol->mftbmp_lock);
  if (counted) vol->nr_free_mft_records++;
  // The position only moves back, so that the freed record is found again. Another allocation may
  // have moved it since: with an old position of 150 and a current one of 160 it returns to 150,
  // while a current 120 stays.
  vol->mft_data_pos = std::min(vol->mft_data_pos, old_data_pos);
  lck_rw_lock_shared(bmp_ni->rl.lock);
  const int err = ntfs_mft_bit_free(vol, bmp_ni, record, true);
  lck_rw_unlock_shared(bmp_ni->rl.lock);
  if (err != 0) {
    ntfs_log_error(fn, vol->mp, "Failed to clear bit in mft bitmap.%s", kInconsistent);
    NVolSetErrors(vol, "ntfs_mft_alloc", __LINE__);
    // The bit is still set, so the record does not count as free after all and the increment above
    // is undone.
    if (counted && vol->nr_free_mft_records > 0) vol->nr_free_mft_records--;
  }
  lck_rw_unlock_exclusive(vol->mftbmp_lock);
}

}  // namespace

namespace {

// Gives a new file's inode up before it was handed out: out of the cache, and
// its vnode (when it has one) recycled.
void ReleaseNewInode(ntfs_inode* ni) {
  if (ni->vn == nullptr) {
    ntfs_inode_reclaim(ni);
    return;
  }
  // The vnode pointer is kept in a local, and the I/O reference is dropped last. While that
  // reference is held the recycling is put off, so the inode is still there for the wakeup.
  vnode_t vn = ni->vn;
  ntfs_inode_mark_deleted(ni);
  vnode_recycle(vn);
  ntfs_inode_wakeup(ni);
  vnode_put(vn);
}

// The allocation proper; a new file's caller holds an I/O reference on
// $MFT's vnode.
int AllocateRecord(ntfs_volume* vol, vnode_attr* va, componentname* cn, ntfs_inode* base_ni, bool dir_link,
                   ntfs_inode** new_ni, ntfs_mft_record** new_m, ntfs_attr_record** new_a) {
  static const char fn[] = "ntfs_mft_record_alloc";
  ntfs_inode* mft_ni = vol->mft_ni;
  ntfs_inode* bmp_ni = vol->mftbmp_ni;
  const bool new_file = va != nullptr;
  const int64_t rec_size = vol->mft_record_size;
  // Each pass claims one bit. When the claimed record turns out to be in use, the pass ends with
  // its bit left set, so the next one takes a different record and the loop moves forward.
  for (;;) {
    // The lock order is the MFT bitmap lock, then the bitmap inode's runlist lock, then, once that
    // is released, $MFT's runlist lock. The first is held until the growth of $MFT and the
    // counters are settled.
    lck_rw_lock_exclusive(vol->mftbmp_lock);
    if (bmp_ni->vn == nullptr || vnode_get(bmp_ni->vn) != 0) {
      ntfs_log_error(fn, vol->mp, "Failed to get vnode for $MFT/$Bitmap.");
      lck_rw_unlock_exclusive(vol->mftbmp_lock);
      return Q_EIO;
    }
    lck_rw_lock_exclusive(bmp_ni->rl.lock);
    lck_spin_lock(mft_ni->size_lock);
    const int64_t records = mft_ni->initialized_size >> vol->mft_record_size_shift;
    lck_spin_unlock(mft_ni->size_lock);
    lck_spin_lock(bmp_ni->size_lock);
    const int64_t bits = bmp_ni->initialized_size << 3;
    lck_spin_unlock(bmp_ni->size_lock);
    // This comes before the search, because a stale bit past the initialized records would make a
    // free record look used.
    if (records < bits) ntfs_mft_bitmap_clear_stale(vol, records, bits);
    int64_t record = -1;
    int err = ntfs_mft_bitmap_find_and_alloc_free_rec_nolock(vol, new_file ? nullptr : base_ni, &record);
    if (err == Q_ENOSPC) err = TakeRecordPastTheEnd(vol, &record);
    if (err != 0) {
      lck_rw_unlock_exclusive(bmp_ni->rl.lock);
      vnode_put(bmp_ni->vn);
      lck_rw_unlock_exclusive(vol->mftbmp_lock);
      return err;
    }
    vol->bitmap_generation.fetch_add(1);
    lck_rw_unlock_exclusive(bmp_ni->rl.lock);
    vnode_put(bmp_ni->vn);
    // A record past the initialized size: $MFT grows (its allocation when
    // needed) and the record is formatted first.
    bool formatted = false;
    lck_rw_lock_shared(mft_ni->rl.lock);
    lck_spin_lock(mft_ni->size_lock);
    // The test is on the end of the record. With 1024-byte records, record 512 needs an
    // initialized size of at least 525312 bytes.
    bool beyond = mft_ni->initialized_size < (record + 1) * rec_size;
    lck_spin_unlock(mft_ni->size_lock);
    if (beyond) {
      ntfs_mft_grow_prepare(vol);
      lck_rw_unlock_shared(mft_ni->rl.lock);
      lck_rw_lock_exclusive(mft_ni->rl.lock);
      lck_spin_lock(mft_ni->size_lock);
      // The shared lock was given up to take the exclusive one, so the size is read again before
      // it is relied on.
      beyond = mft_ni->initialized_size < (record + 1) * rec_size;
      lck_spin_unlock(mft_ni->size_lock);
      int64_t first_new = -1, end_new = -1;
      if (beyond) {
        err = ntfs_mft_grow_to(vol, record, &first_new, &end_new);
        formatted = err == 0;
      }
      if (formatted && (ntfs_tunable(NTFS_TUN_c3_order) & 1) != 0) {
        // Written through the $MFT vnode, whose block mapping takes the
        // runlist lock: not held here.  The MFT bitmap lock keeps every
        // other growth out meanwhile.  A failed write is logged and marks
        // the volume; the record is still given out, but checked and laid
        // out again like any other, since its buffer may have been dropped
        // with the failed write.
        lck_rw_unlock_exclusive(mft_ni->rl.lock);
        if (ntfs_mft_extend_sync(vol, first_new, end_new) != 0) formatted = false;
        lck_rw_lock_shared(mft_ni->rl.lock);
      } else {
        lck_rw_lock_exclusive_to_shared(mft_ni->rl.lock);
      }
    }
    // The old position is saved under the MFT bitmap lock, before this allocation moves it, so
    // that a rollback can put it back.
    const int64_t old_data_pos = vol->mft_data_pos;
    if (err == 0) {
      vol->mft_data_pos = record + 1;
      if (vol->nr_free_mft_records > 0) vol->nr_free_mft_records--;
    }
    // From here on the set bit alone reserves the record: other allocations may run, and they pass
    // it over.
    lck_rw_unlock_exclusive(vol->mftbmp_lock);
    if (err != 0) {
      // $MFT did not grow: the record was never counted as taken.
      lck_rw_unlock_shared(mft_ni->rl.lock);
      // With counted false the rollback leaves the free count alone, as it was not lowered for
      // this record. Nothing was laid out either, so only the bit is given back.
      RollbackRecord(vol, record, old_data_pos, false, false);
      return err;
    }
    // A new file's inode: one already cached for this record means the
    // bitmap was wrong.
    ntfs_inode* ni = nullptr;
    if (new_file) {
      const ntfs_inode_key key{static_cast<uint64_t>(record), nullptr, 0, 0, 0};
      ni = ntfs_inode_hash_get(vol, &key);
      if (ni == nullptr) {
        ntfs_log_error(fn, vol->mp, "Failed to allocate ntfs inode (ENOMEM).");
        lck_rw_unlock_shared(mft_ni->rl.lock);
        RollbackRecord(vol, record, old_data_pos, false);
        return Q_ENOMEM;
      }
      // An inode just created by the lookup carries NInoAlloc. One without it was already loaded,
      // so the record is in use whatever its bit said.
      if (!NIno(ni, NInoAlloc)) {
        ntfs_log_warning(fn, vol->mp,
                         "Mft record 0x%llx was marked free in mft bitmap but is in use by a loaded inode.  Marking "
                         "it used in mft bitmap.  This indicates a corrupt file system.  Unmount and run chkdsk.",
                         static_cast<unsigned long long>(record));
        NVolSetErrors(vol, "ntfs_mft_alloc", __LINE__);
        if (ni->vn != nullptr) vnode_put(ni->vn);
        lck_rw_unlock_shared(mft_ni->rl.lock);
        continue;  // the bit stays set
      }
    }
    // The record's buffer.
    buf_t bp = nullptr;
    uint8_t* rec = nullptr;
    err = ntfs_mft_record_buffer_map(vol, record, &bp, &rec, fn, "", true);
    if (err != 0) {
      lck_rw_unlock_shared(mft_ni->rl.lock);
      // The inode leaves the cache before the bit is freed. Otherwise another allocation could
      // take the same record, find this inode and treat it as corruption. The runlist lock is
      // dropped first because the rollback takes it itself.
      if (ni != nullptr) ReleaseNewInode(ni);
      RollbackRecord(vol, record, old_data_pos, false);
      return err;
    }
    ntfs_mft_buffer_capture(vol, static_cast<uint64_t>(record), rec, true);
    auto* m = reinterpret_cast<ntfs_mft_record*>(rec);
    if (!formatted) {
      // The in-use flag means something only in a record with the FILE magic. Without the magic
      // the content is treated as free and laid out anew.
      if (m->magic == NTFS_MAGIC_FILE && (m->flags & MFT_RECORD_IN_USE) != 0) {
        ntfs_log_warning(fn, vol->mp,
                         "Mft record 0x%llx was marked free in mft bitmap but is marked used itself.  Marking it used "
                         "in mft bitmap.  This indicates a corrupt file system.  Unmount and run chkdsk.",
                         static_cast<unsigned long long>(record));
        NVolSetErrors(vol, "ntfs_mft_alloc", __LINE__);
        buf_unmap(bp);
        buf_brelse(bp);
        lck_rw_unlock_shared(mft_ni->rl.lock);
        if (ni != nullptr) ReleaseNewInode(ni);
        continue;  // the bit stays set
      }
      // A reused record keeps its sequence number (raised when it was
      // freed) and its update sequence number goes on.
      const uint16_t old_seq = m->sequence_number;
      uint16_t old_usn = 0;
      // The offset comes from the old record and may be garbage. The bound of 509 keeps the
      // two-byte read inside the first 512 bytes.
      if (m->usa_ofs <= 509) std::memcpy(&old_usn, rec + m->usa_ofs, 2);
      if (ntfs_mft_record_lay_out(vol, static_cast<uint64_t>(record), rec) != 0) {
        ntfs_log_error(fn, vol->mp, "Failed to lay out allocated mft record 0x%llx.",
                       static_cast<unsigned long long>(record));
        buf_unmap(bp);
        buf_brelse(bp);
        lck_rw_unlock_shared(mft_ni->rl.lock);
        if (ni != nullptr) ReleaseNewInode(ni);
        RollbackRecord(vol, record, old_data_pos, false);
        return Q_EIO;
      }
      // Both values were saved because the lay-out overwrites them. An old sequence number of 0,
      // or an old update sequence number of 0 or 0xFFFF, is not carried over, and the value from
      // the lay-out stands.
      if (old_seq != 0) m->sequence_number = old_seq;
      if (old_usn != 0 && old_usn != 0xFFFF) std::memcpy(rec + m->usa_ofs, &old_usn, 2);
    }
    m->flags |= MFT_RECORD_IN_USE;
    if (new_file) {
      ntfs_mft_base_record_fill(vol, base_ni, va, dir_link, m, ni);
    } else {
      // The reference holds the base record's number together with its sequence number, which ties
      // the extension to this use of the base record.
      m->base_mft_record = ntfs_mref_make(base_ni->mft_no, base_ni->seq_no);
    }
    // Read now because the buffer is gone after the write, and the extension's reference below
    // needs it.
    const uint16_t seq = m->sequence_number;
    ntfs_mft_buffer_capture(vol, static_cast<uint64_t>(record), rec, false);
    err = WriteRecordBuffer(bp);
    lck_rw_unlock_shared(mft_ni->rl.lock);
    // A failed write does not end the allocation. It marks the volume, and the mapping of the
    // record below decides whether the caller gets it.
    if (err != 0) {
      ntfs_log_error(fn, vol->mp, "Failed to write buffer of mft record 0x%llx (error %d).  Run chkdsk.",
                     static_cast<unsigned long long>(record), err);
      NVolSetErrors(vol, "ntfs_mft_alloc", __LINE__);
    }
    if (!new_file) {
      ntfs_inode* eni = nullptr;
      ntfs_mft_record* em = nullptr;
      err = ntfs_extent_mft_record_map_ext(base_ni, ntfs_mref_make(static_cast<uint64_t>(record), seq), &eni, &em,
                                           false);
      if (err != 0) {
        ntfs_log_error(fn, vol->mp, "Failed to map allocated mft record 0x%llx (error %d).",
                       static_cast<unsigned long long>(record), err);
        RollbackRecord(vol, record, old_data_pos, true);
        return err;
      }
      *new_ni = eni;
      *new_m = em;
      *new_a = reinterpret_cast<ntfs_attr_record*>(reinterpret_cast<uint8_t*>(em) + em->attrs_offset);
      return 0;
    }
    // The new file's vnode, then its record mapped for the caller.
    err = ntfs_inode_vnode_create(ni, false, base_ni->vn, cn, false);
    ntfs_mft_record* nm = nullptr;
    if (err == 0) err = ntfs_mft_record_map(ni, &nm);
    if (err != 0) {
      ntfs_log_error(fn, vol->mp, "Failed to set up the inode of new mft record 0x%llx (error %d).",
                     static_cast<unsigned long long>(record), err);
      // This handles both failures: an inode left without a vnode is reclaimed directly, one that
      // has a vnode is recycled through it. The rollback then clears the in-use flag as well,
      // since the record was already written.
      ReleaseNewInode(ni);
      RollbackRecord(vol, record, old_data_pos, true);
      return err;
    }
    auto* a = reinterpret_cast<ntfs_attr_record*>(reinterpret_cast<uint8_t*>(nm) + nm->attrs_offset);
    // Attributes are kept in ascending order of type. The record must start with the standard
    // information and have nothing up to the file name type after it, so *new_a is the place where
    // a file name attribute belongs.
    if (a->type != AT_STANDARD_INFORMATION) panic("%s(): a->type != AT_STANDARD_INFORMATION\n", fn);
    a = reinterpret_cast<ntfs_attr_record*>(reinterpret_cast<uint8_t*>(a) + a->length);
    if (a->type <= AT_FILE_NAME) panic("%s(): a->type <= AT_FILENAME\n", fn);
    NInoSet(ni, NInoRecordDirty);
    *new_ni = ni;
    *new_m = nm;
    *new_a = a;
    return 0;
  }
}

}  // namespace

// A null va asks for an extension record of base_ni, anything else for a new file's base record.
// The outputs are set only on success.
int ntfs_mft_record_alloc_ext(ntfs_volume* vol, vnode_attr* va, componentname* cn, ntfs_inode* base_ni,
                              ntfs_inode** new_ni, ntfs_mft_record** new_m, ntfs_attr_record** new_a,
                              bool dir_link) {
  static const char fn[] = "ntfs_mft_record_alloc";
  if (new_ni == nullptr || new_m == nullptr || new_a == nullptr) panic("%s(): !new_ni || !new_m || !new_a\n", fn);
  if (base_ni == nullptr) panic("%s(): !base_ni\n", fn);
  ntfs_inode* mft_ni = vol->mft_ni;
  if (mft_ni == nullptr || vol->mftbmp_ni == nullptr) return Q_ENXIO;
  if (va == nullptr) return AllocateRecord(vol, nullptr, cn, base_ni, false, new_ni, new_m, new_a);
  // A new file's allocation runs with a reference on $MFT's vnode, dropped below whether or not it
  // succeeds.
  if (mft_ni->vn == nullptr || vnode_get(mft_ni->vn) != 0) {
    ntfs_log_error(fn, vol->mp, "Failed to get vnode for $MFT.");
    return Q_EIO;
  }
  const int err = AllocateRecord(vol, va, cn, base_ni, dir_link, new_ni, new_m, new_a);
  vnode_put(mft_ni->vn);
  return err;
}

// Detaches the extension from its base, marks the record free, drops its inode and clears its bit
// last, so that nobody can be given the record while it still looks used. The caller must not use
// ni or m afterwards.
int ntfs_extent_mft_record_free(ntfs_inode* base_ni, ntfs_inode* ni, ntfs_mft_record* m) {
  static const char fn[] = "ntfs_extent_mft_record_free";
  if (NIno(ni, NInoAttr)) panic("%s(): NInoAttr(ni)\n", fn);
  // A count of -1 marks an extension inode; a base inode has the number of its extensions there.
  if (ni->nr_extents != -1) panic("%s(): ni->nr_extents != -1\n", fn);
  if (base_ni->nr_extents <= 0) panic("%s(): base_ni->nr_extents <= 0\n", fn);
  ntfs_volume* vol = ni->vol;
  // Copied now because the inode is reclaimed before the bit is freed.
  const int64_t record = static_cast<int64_t>(ni->mft_no);
  lck_mtx_lock(base_ni->extent_lock);
  int32_t i = 0;
  while (i < base_ni->nr_extents && base_ni->extent_inodes[i] != ni) i++;
  if (i == base_ni->nr_extents) {
    panic("%s(): Extent mft_no 0x%llx is not attached to its base mft_no 0x%llx.\n", fn,
          static_cast<unsigned long long>(ni->mft_no), static_cast<unsigned long long>(base_ni->mft_no));
  }
  // Closes the gap in the array. With 3 extensions and i = 1 one pointer moves down; for the last
  // entry the length is 0.
  std::memmove(&base_ni->extent_inodes[i], &base_ni->extent_inodes[i + 1],
               sizeof(ntfs_inode*) * static_cast<size_t>(base_ni->nr_extents - i - 1));
  if (--base_ni->nr_extents == 0) {
    kshim_free(base_ni->extent_inodes);
    base_ni->extent_inodes = nullptr;
  }
  lck_mtx_unlock(base_ni->extent_lock);
  m->flags &= static_cast<uint16_t>(~MFT_RECORD_IN_USE);
  // Raising the number makes old references to this record recognizable as stale. It wraps from
  // 0xFFFF to 1, skipping 0, and a record with 0 keeps it.
  if (m->sequence_number == 0xFFFF) {
    m->sequence_number = 1;
  } else if (m->sequence_number != 0) {
    m->sequence_number++;
  }
  // The dirty flag has to be set while the record is still mapped, before the unmap gives it up.
  NInoSet(ni, NInoRecordDirty);
  ntfs_mft_record_unmap(ni);
  ni->base_ni = nullptr;
  ntfs_inode_reclaim(ni);
  ntfs_inode* bmp_ni = vol->mftbmp_ni;
  lck_rw_lock_exclusive(vol->mftbmp_lock);
  int err = Q_EIO;
  if (bmp_ni == nullptr || bmp_ni->vn == nullptr || vnode_get(bmp_ni->vn) != 0) {
    ntfs_log_error(fn, vol->mp, "Failed to get vnode for $MFT/$BITMAP.");
  } else {
    lck_rw_lock_shared(bmp_ni->rl.lock);
    err = ntfs_mft_bit_free(vol, bmp_ni, record, true);
    lck_rw_unlock_shared(bmp_ni->rl.lock);
    vnode_put(bmp_ni->vn);
  }
  if (err != 0) {
    ntfs_log_error(fn, vol->mp, "Failed to mark extent mft record as unused in mft bitmap.%s", kInconsistent);
    NVolSetErrors(vol, "ntfs_mft_alloc", __LINE__);
  } else {
    vol->nr_free_mft_records++;
    // The free count must stay below the total. With 512 records, a count reaching 512 is set to
    // 511 and the volume is marked.
    if (vol->nr_free_mft_records >= vol->nr_mft_records) {
      vol->nr_free_mft_records = vol->nr_mft_records - 1;
      NVolSetErrors(vol, "ntfs_mft_alloc", __LINE__);
    }
  }
  lck_rw_unlock_exclusive(vol->mftbmp_lock);
  // Success is returned even when the bit could not be cleared. The extension is already detached
  // by then, so the record merely stays marked used in the bitmap and the volume carries the error
  // mark.
  return 0;
}
