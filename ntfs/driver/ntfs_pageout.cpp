// Page-out (see ntfs_pageout.h).

#include "ntfs/driver/ntfs_pageout.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include <sys/stat.h>

#include "kvfs/kpi/locks.h"
#include "kvfs/kpi/ubc.h"
#include "kvfs/kpi/vnode.h"
#include "kvfs/kshim_fatal.h"
#include "ntfs/core/ntfs_log.h"
#include "ntfs/driver/ntfs_attr.h"
#include "ntfs/driver/ntfs_dirty.h"
#include "ntfs/driver/ntfs_home_image.h"
#include "ntfs/driver/ntfs_inode.h"
#include "ntfs/driver/ntfs_jdiag.h"
#include "ntfs/driver/ntfs_journal.h"
#include "ntfs/driver/ntfs_page.h"
#include "ntfs/driver/ntfs_read.h"
#include "ntfs/driver/ntfs_strategy.h"
#include "ntfs/driver/ntfs_sysctl.h"
#include "ntfs/driver/ntfs_volume.h"
#include "ntfs/layout/ntfs_compressed.h"
#include "ntfs/layout/ntfs_endian.h"
#include "ntfs/layout/ntfs_mft_record.h"
#include "ntfs/layout/ntfs_usa.h"
#include "platform/errno/qerrno.h"

namespace {

constexpr int kPageoutNoCommit = 0x2;
constexpr int kPageoutNested = 0x80;  // the caller holds the inode's lock

// Diagnostic ring kinds of index page-outs (see ntfs_jdiag.h).
constexpr uint32_t kJdiagShadowWritten = '*';
constexpr uint32_t kJdiagNewestWritten = '+';
constexpr uint32_t kJdiagPagesDeferred = ',';
constexpr uint32_t kJdiagDeletedPageout = '7';
constexpr uint64_t kJdiagNoneUnlogged = 0x100;  // '+': no page of the range unlogged
constexpr uint64_t kJdiagWaited = 0x100;        // ',': a waited request short of memory
constexpr uint64_t kJdiagRefused = 0x100;       // '7': the range lies outside the stream

bool IsIndex(const ntfs_inode* ni) { return ni->type == AT_INDEX_ALLOCATION; }

bool Aligned(int64_t v) { return (v & PAGE_MASK) == 0; }

}  // namespace

namespace {

// Writes index blocks: each "INDX" block below `end` gets its multi-sector
// protection applied, the range goes out through the cluster layer, and the
// completion routine (ntfs_cluster_iodone) takes the protection off again.
int MstPageout(ntfs_inode* ni, vnode_t vp, upl_t upl, upl_offset_t upl_ofs, int64_t size, int64_t ofs, int64_t end,
               int flags, uint64_t lsn) {
  const char* fn = "ntfs_mst_pageout";
  mount_t mp = ni->vol->mp;
  const bool commit = (flags & kPageoutNoCommit) == 0;
  if (ofs >= end || !Aligned(ofs) || !Aligned(size) || !Aligned(static_cast<int64_t>(upl_ofs))) {
    if (commit) ubc_upl_abort_range(upl, upl_ofs, static_cast<uint32_t>(size), UPL_ABORT_FREE_ON_EMPTY);
    return Q_EINVAL;
  }
  const uint32_t bs = ni->block_size;
  if (!NIno(ni, NInoMstRecords) || !NIno(ni, NInoNonResident) || bs == 0 || (ofs % bs) != 0 || (size % bs) != 0) {
    panic("%s(): index page-out not aligned to whole index blocks\n", fn);
  }
  int64_t bytes = size;
  if (end < ofs + size) {
    bytes = (end - ofs + PAGE_MASK) & ~PAGE_MASK;
    if (commit && bytes < size) {
      ubc_upl_abort_range(upl, upl_ofs + static_cast<upl_offset_t>(bytes), static_cast<uint32_t>(size - bytes),
                          UPL_ABORT_FREE_ON_EMPTY);
    }
  }
  const int64_t protect_end = std::min(end, ofs + bytes);
  if (protect_end - ofs < bs) panic("%s(): NTFS record size greater than write size.\n", fn);
  vm_offset_t va = 0;
  int err = ubc_upl_map(upl, &va);
  if (err != 0) {
    ntfs_log_error(fn, mp, "ubc_upl_map() failed (error %d).", err);
    if (commit) ubc_upl_abort_range(upl, upl_ofs, static_cast<uint32_t>(bytes), UPL_ABORT_FREE_ON_EMPTY);
    return Q_EIO;
  }
  uint8_t* data = reinterpret_cast<uint8_t*>(va) + upl_ofs;
  int64_t protected_end = ofs;  // blocks below this carry their protection
  for (int64_t p = ofs; p + bs <= protect_end; p += bs) {
    uint8_t* b = data + (p - ofs);
    const uint64_t block_no = static_cast<uint64_t>(p / bs);
    if (ntfs_get_le32(b) != NTFS_MAGIC_INDX) {
      ntfs_home_forget(ni, block_no, 1);
      protected_end = p + bs;
      continue;
    }
    // A block the disk already holds goes out byte for byte as it is there,
    // so that a write torn between sectors leaves it whole; a changed one
    // gets the LSN.
    uint64_t digest = 0;
    const bool digested = ntfs_home_digest(b, bs, &digest);
    if (!(digested && ntfs_home_keep(ni, block_no, digest, b)) && lsn != 0) {
      ntfs_put_le64(b + 8, lsn);
      j_count_lsn_stamp(ni->vol);
    }
    if (ntfs_usa_stamp_before_write(b, bs) != 0) {
      ntfs_log_error(fn, mp, "Failed to apply mst fixups (mft_no 0x%llx, type 0x%x, offset 0x%llx).",
                     static_cast<unsigned long long>(ni->mft_no), ni->type, static_cast<unsigned long long>(p));
      err = Q_EIO;
      break;
    }
    if (digested) {
      ntfs_home_note(ni, block_no, digest, b);
    } else {
      ntfs_home_forget(ni, block_no, 1);
    }
    protected_end = p + bs;
  }
  auto unprotect = [&](uint8_t* at) {
    for (int64_t p = protected_end - bs; p >= ofs; p -= bs) {
      uint8_t* b = at + (p - ofs);
      if (ntfs_get_le32(b) == NTFS_MAGIC_INDX) ntfs_usa_restore_after_write(b, bs);
    }
  };
  if (err != 0) {
    // Nothing goes out: the disk keeps what it had.
    unprotect(data);
    ntfs_home_forget(ni, static_cast<uint64_t>(ofs / bs), static_cast<uint64_t>((protected_end - ofs) / bs));
  } else if (ofs + bytes > protected_end) {
    // Blocks past the end go out as they are.
    ntfs_home_forget(ni, static_cast<uint64_t>(protected_end / bs),
                     static_cast<uint64_t>((ofs + bytes - protected_end) / bs));
  }
  if (ubc_upl_unmap(upl) != 0) ntfs_log_error(fn, mp, "ubc_upl_unmap() failed (error %d).", Q_EIO);
  if (err == 0) {
    err = cluster_pageout_ext(vp, upl, upl_ofs, ofs, static_cast<int>(bytes), end, flags | kPageoutNoCommit,
                              ntfs_cluster_iodone, nullptr);
    if (err == 0) {
      if (commit) {
        ubc_upl_commit_range(upl, upl_ofs, static_cast<uint32_t>(bytes),
                             UPL_COMMIT_FREE_ON_EMPTY | UPL_COMMIT_CLEAR_DIRTY);
      }
      return 0;
    }
    ntfs_log_error(fn, mp, "Failed (cluster_pageout_ext() returned error %d).", err);
    ntfs_home_forget(ni, static_cast<uint64_t>(ofs / bs), static_cast<uint64_t>((protected_end - ofs) / bs));
    // The completion routine did not run: take the protection off here.
    if (ubc_upl_map(upl, &va) != 0) {
      ntfs_log_error(fn, mp, "ubc_upl_map() failed (error %d), cannot remove mst fixups.  Unmount and run chkdsk.",
                     Q_EIO);
      NVolSetErrors(ni->vol, "ntfs_pageout", __LINE__);
    } else {
      unprotect(reinterpret_cast<uint8_t*>(va) + upl_ofs);
      ubc_upl_unmap(upl);
    }
  }
  if (commit) ubc_upl_abort_range(upl, upl_ofs, static_cast<uint32_t>(bytes), UPL_ABORT_FREE_ON_EMPTY);
  return err;
}

// Pages of a journaled stream whose newest content the journal has not
// logged yet: a waited page-out writes their shadows (the last logged
// content) and leaves them dirty with the newest content; an asynchronous
// one leaves them dirty untouched and asks for a snapshot.  -1 when no page
// of the range is unlogged (the caller writes the range as usual), else the
// page-out's answer; the page list is committed or aborted here.
int WalPageout(ntfs_inode* ni, vnode_t vp, upl_t upl, upl_offset_t upl_ofs, int64_t size, int64_t ofs, int64_t end,
               int flags) {
  const char* fn = "ntfs_wal_pageout";
  ntfs_volume* vol = ni->vol;
  if (vol->journal == nullptr || !j_journaled(ni) || !Aligned(ofs) || !Aligned(size) || !j_wal_enabled(vol)) return -1;
  const int64_t pages = size >> PAGE_SHIFT;
  int64_t unlogged = 0;
  for (int64_t i = 0; i < pages; i++) unlogged += j_page_shadow(ni, ofs + (i << PAGE_SHIFT), nullptr) != 0 ? 1 : 0;
  if (unlogged == 0) {
    if (jdiag_on() && IsIndex(ni) && j_dbt_tracks(ni)) {
      ntfs_page_index_event(ni, kJdiagNewestWritten, static_cast<uint64_t>(ofs) >> JDIAG_PAGE_SHIFT,
                            kJdiagNoneUnlogged);
    }
    return -1;
  }
  if (j_wal_closing(vol)) {
    // On the way out (the vnode may be reclaimed next): the pages are
    // logged first and go home newest.
    j_flush(vol);
    return -1;
  }
  const bool commit = (flags & kPageoutNoCommit) == 0;
  if (!commit) {
    // The caller commits the pages itself: the newest content goes.
    ntfs_stat_inc(NTFS_STAT_journal_wal_violations);
    j_drop_protection_ext(vol, 0x100);
    return -1;
  }
  const bool waited = (flags & (UPL_IOSYNC | UPL_MSYNC)) != 0;
  auto defer = [&](int answer) {
    ubc_upl_abort_range(upl, upl_ofs, static_cast<uint32_t>(size), UPL_ABORT_FREE_ON_EMPTY);
    NInoSet(ni, NInoFullSyncNeeded);
    ntfs_stat_inc(NTFS_STAT_journal_wal_pg_defers);
    j_request_commit(vol, 0);
    if (IsIndex(ni)) {
      ntfs_page_index_event(ni, kJdiagPagesDeferred, static_cast<uint64_t>(ofs) >> JDIAG_PAGE_SHIFT,
                            (static_cast<uint64_t>(answer) & 0xFF) | (waited ? kJdiagWaited : 0));
    }
    return answer;
  };
  if (!waited) return defer(0);
  const uint64_t lsn = j_commit_lsn(vol);
  auto* newest = static_cast<uint8_t*>(kshim_alloc(static_cast<size_t>(size)));
  auto* replaced = static_cast<uint8_t*>(kshim_alloc(static_cast<size_t>(pages)));
  vm_offset_t va = 0;
  if (newest == nullptr || replaced == nullptr || ubc_upl_map(upl, &va) != 0) {
    kshim_free(newest);
    kshim_free(replaced);
    return defer(Q_ENOMEM);
  }
  uint8_t* data = reinterpret_cast<uint8_t*>(va) + upl_ofs;
  memcpy(newest, data, static_cast<size_t>(size));
  int64_t shadows = 0;
  for (int64_t i = 0; i < pages; i++) {
    uint8_t* page = data + (i << PAGE_SHIFT);
    replaced[i] = j_page_shadow(ni, ofs + (i << PAGE_SHIFT), page) == 1 ? 1 : 0;
    shadows += replaced[i];
  }
  ubc_upl_unmap(upl);
  int err;
  if (NIno(ni, NInoMstRecords)) {
    err = MstPageout(ni, vp, upl, upl_ofs, size, ofs, end, flags | kPageoutNoCommit | UPL_IOSYNC, lsn);
  } else {
    err = cluster_pageout_ext(vp, upl, upl_ofs, ofs, static_cast<int>(size), end,
                              flags | kPageoutNoCommit | UPL_IOSYNC, nullptr, nullptr);
  }
  if (ubc_upl_map(upl, &va) != 0) {
    ntfs_log_error(fn, vol->mp, "Cannot map pages to put their newest content back (error %d).  Unmount and run fsck.",
                   Q_EIO);
    NVolSetErrors(vol, "ntfs_pageout", __LINE__);
  } else {
    data = reinterpret_cast<uint8_t*>(va) + upl_ofs;
    for (int64_t i = 0; i < pages; i++) {
      if (replaced[i]) memcpy(data + (i << PAGE_SHIFT), newest + (i << PAGE_SHIFT), PAGE_SIZE);
    }
    ubc_upl_unmap(upl);
  }
  if (IsIndex(ni)) {
    for (int64_t i = 0; i < pages; i++) {
      ntfs_page_index_event(ni, replaced[i] ? kJdiagShadowWritten : kJdiagNewestWritten,
                            static_cast<uint64_t>(ofs + (i << PAGE_SHIFT)) >> JDIAG_PAGE_SHIFT,
                            static_cast<uint64_t>(err) & 0xFF);
    }
  }
  if (err != 0) {
    ubc_upl_abort_range(upl, upl_ofs, static_cast<uint32_t>(size), UPL_ABORT_FREE_ON_EMPTY);
    NInoSet(ni, NInoFullSyncNeeded);
  } else {
    for (int64_t i = 0; i < pages; i++) {
      ubc_upl_commit_range(upl, upl_ofs + static_cast<upl_offset_t>(i << PAGE_SHIFT), PAGE_SIZE,
                           UPL_COMMIT_FREE_ON_EMPTY |
                               (replaced[i] ? UPL_COMMIT_SET_DIRTY : UPL_COMMIT_CLEAR_DIRTY));
    }
    ntfs_stat_add(NTFS_STAT_journal_wal_pg_shadows, static_cast<int32_t>(shadows));
    if (shadows != 0) NInoSet(ni, NInoFullSyncNeeded);
    // Shadows are logged content too: every page written is as new as the
    // commit before the write.
    j_dbt_pageout_done(ni, ofs, size, lsn);
  }
  kshim_free(newest);
  kshim_free(replaced);
  return err;
}

// Copies the pages of a resident attribute into its value in the record:
// 0 (*changed when the record changed), EAGAIN when the attribute became
// non-resident meanwhile, or an error.  Commits the range clean on success
// unless the caller commits; on failure the caller aborts it.
int ResidentPageout(ntfs_inode* ni, upl_t upl, upl_offset_t upl_ofs, int64_t size, int64_t ofs, int64_t end,
                    int flags, bool* changed) {
  const char* fn = "ntfs_vnop_pageout";
  mount_t mp = ni->vol->mp;
  const bool commit = (flags & kPageoutNoCommit) == 0;
  *changed = false;
  const int64_t len = std::min(end - ofs, size);
  const int64_t bytes = (len + PAGE_MASK) & ~PAGE_MASK;
  vm_offset_t va = 0;
  int err = ubc_upl_map(upl, &va);
  if (err != 0) {
    ntfs_log_error(fn, mp, "ubc_upl_map() failed (error %d).", err);
    return Q_EIO;
  }
  int did = 0;
  err = ntfs_resident_attr_write(ni, reinterpret_cast<uint8_t*>(va) + upl_ofs, static_cast<uint32_t>(len), ofs, &did);
  if (err != 0 && err != Q_EAGAIN) ntfs_log_error(fn, mp, "ntfs_resident_attr_write() failed (error %d).", err);
  *changed = did != 0;
  if (ubc_upl_unmap(upl) != 0) {
    ntfs_log_error(fn, mp, "ubc_upl_unmap() failed (error %d).", Q_EIO);
    if (err == 0) err = Q_EIO;
  }
  if (err == 0 && commit) {
    ubc_upl_commit_range(upl, upl_ofs, static_cast<uint32_t>(bytes), UPL_COMMIT_FREE_ON_EMPTY | UPL_COMMIT_CLEAR_DIRTY);
    if (bytes < size) {
      ubc_upl_abort_range(upl, upl_ofs + static_cast<upl_offset_t>(bytes), static_cast<uint32_t>(size - bytes),
                          UPL_ABORT_FREE_ON_EMPTY);
    }
  }
  return err;
}

// After pages up to `to` reached the disk past the initialized size: the
// initialized size in memory and in the record moves up to `to` (a tracked
// file's record catches up later through its lag).  Page-outs of the same
// inode may run side by side (the inode's lock is shared), so the size only
// ever rises and the record takes whatever the inode holds then.  0 or the
// record's error; the pages are written already, so a failure leaves the
// size lagging for the next sync.
int RaiseInitialized(ntfs_inode* ni, int64_t to) {
  lck_spin_lock(ni->size_lock);
  if (to > ni->initialized_size) ni->initialized_size = to;
  lck_spin_unlock(ni->size_lock);
  const int err = ntfs_attr_set_initialized_size(ni, -1);
  if (err != 0) {
    ntfs_log_error("ntfs_vnop_pageout", ni->vol->mp,
                   "Cannot store the initialized size of mft_no 0x%llx after its pages were written (error %d).",
                   static_cast<unsigned long long>(ni->mft_no), err);
    lck_spin_lock(ni->size_lock);
    NInoSet(ni, NInoVdlLagging);
    lck_spin_unlock(ni->size_lock);
    ni->vol->lag_pending.store(1);
  }
  return err;
}

}  // namespace

int ntfs_vnop_pageout(struct vnop_pageout_args* ap) {
  const char* fn = "ntfs_vnop_pageout";
  vnode_t vp = ap->a_vp;
  ntfs_inode* ni = vp != nullptr ? NTFS_I(vp) : nullptr;
  const bool commit = (ap->a_flags & kPageoutNoCommit) == 0;
  const upl_offset_t upl_ofs = ap->a_pl_offset;
  const int64_t ofs = ap->a_f_offset;
  const size_t size = ap->a_size;
  if (ni == nullptr) {
    if (commit && ap->a_pl != nullptr) {
      ubc_upl_abort_range(ap->a_pl, upl_ofs, static_cast<uint32_t>(size), UPL_ABORT_FREE_ON_EMPTY);
    }
    return Q_EINVAL;
  }
  ntfs_volume* vol = ni->vol;
  if (ap->a_pl == nullptr || size == 0) {
    ntfs_log_error(fn, vol->mp, "NULL page list passed in or request size is below zero (error EINVAL).");
    return Q_EINVAL;
  }
  int err = 0;
  bool locked = false;
  bool wrote = false;  // the page-out changed the file on the disk
  if (vnode_isdir(vp)) {
    ntfs_log_error(fn, vol->mp, "Called for directory vnode.");
    err = Q_EISDIR;
  } else if (NVolReadOnly(vol)) {
    err = Q_EROFS;
  } else if (NIno(ni, NInoSparse) && (ofs < 0 || INT64_MAX - ofs < static_cast<int64_t>(size))) {
    err = Q_EFBIG;
  } else if (!NIno(ni, NInoAttr) && !NIno(ni, NInoRaw) && ni->reparse_tag == IO_REPARSE_TAG_WOF) {
    err = Q_ENOTSUP;  // the base inode of a WOF-compressed file
  }
  if (err == 0 && (ap->a_flags & kPageoutNested) == 0) {
    if (!lck_rw_try_lock(ni->lock, LCK_RW_TYPE_SHARED)) {
      // Someone holds the inode: the pages stay dirty for a later sync.
      if (commit) ubc_upl_abort_range(ap->a_pl, upl_ofs, static_cast<uint32_t>(size), UPL_ABORT_FREE_ON_EMPTY);
      NInoSet(ni, NInoFullSyncNeeded);
      return Q_ENXIO;
    }
    locked = true;
  }
  if (err == 0 && NIno(ni, NInoDeleted)) err = Q_ENOENT;
again:
  int64_t end = 0;
  int64_t raise_to = -1;  // the initialized size the written pages carry
  if (err == 0) {
    lck_spin_lock(ni->size_lock);
    end = std::min<int64_t>(ubc_getsize(vp), ni->data_size);
    const int64_t initialized = ni->initialized_size;
    const int64_t data_size = ni->data_size;
    lck_spin_unlock(ni->size_lock);
    const bool outside = ofs < 0 || ofs >= end || !Aligned(ofs) || !Aligned(static_cast<int64_t>(size)) ||
                         !Aligned(static_cast<int64_t>(upl_ofs));
    ntfs_page_deleted_index_event(ni, kJdiagDeletedPageout, static_cast<uint64_t>(ofs) >> JDIAG_PAGE_SHIFT,
                                  (static_cast<uint64_t>(ap->a_flags) & 0xFF) | (outside ? kJdiagRefused : 0));
    if (outside) {
      err = Q_EINVAL;
    } else if (ofs + static_cast<int64_t>(size) > initialized && data_size != initialized) {
      if (NIno(ni, NInoNonResident) && !NIno(ni, NInoMstRecords) && ofs <= initialized) {
        // The pages start inside the initialized size and reach past it: they
        // hold their bytes up to `end` (zeros where nothing was stored), so
        // they are written whole and the initialized size follows them (to
        // their end, not further: the pages after them are not written).  A
        // stream converted and grown in one resize has its value in page 0
        // this way.
        raise_to = std::min(ofs + static_cast<int64_t>(size), end);
      } else if (!(NIno(ni, NInoMstRecords) && NIno(ni, NInoNonResident) &&
                   ntfs_tunable(NTFS_TUN_pageout_mst_init) == 1)) {
        ntfs_log_error(fn, vol->mp, "Writing beyond the initialized size of an attribute is not implemented yet.");
        err = Q_ENOTSUP;
      } else {
        ntfs_stat_inc(NTFS_STAT_pageout_mst_init_clips);
        if (ofs < initialized) {
          end = initialized;
        } else {
          // Nothing of the range holds index blocks in use.
          ntfs_stat_inc(NTFS_STAT_pageout_mst_init_clean);
          if (commit) {
            ubc_upl_commit_range(ap->a_pl, upl_ofs, static_cast<uint32_t>(size),
                                 UPL_COMMIT_FREE_ON_EMPTY | UPL_COMMIT_CLEAR_DIRTY);
          }
          if (locked) lck_rw_unlock_shared(ni->lock);
          return 0;
        }
      }
    }
  }
  if (err == 0 && NIno(ni, NInoSparse) && NIno(ni, NInoNonResident) && ni->type == AT_DATA) {
    // Pages over holes get clusters of their own before they are written:
    // the block map answers no block for a hole, and the bytes would be lost.
    lck_spin_lock(ni->size_lock);
    const int64_t allocated = ni->allocated_size;
    lck_spin_unlock(ni->size_lock);
    const int64_t cmask = vol->cluster_size_mask;
    const int64_t stop = std::min((ofs + static_cast<int64_t>(size) + cmask) & ~cmask, allocated);
    if (ofs < stop) err = ntfs_attr_instantiate_holes(ni, ofs, stop);
    if (err != 0) {
      ntfs_log_error(fn, vol->mp,
                     "Cannot perform pageout of mft_no 0x%llx because instantiation of sparse regions failed "
                     "(error %d).",
                     static_cast<unsigned long long>(ni->mft_no), err);
    } else {
      ntfs_dirty_owner_touch(vol);
    }
  }
  if (err == 0 && NIno(ni, NInoEncrypted) && ni->type != AT_INDEX_ALLOCATION) {
    ntfs_log_error(fn, vol->mp, "Denying write to encrypted attribute (EACCES).");
    err = Q_EACCES;
  }
  if (err == 0) {
    if (NIno(ni, NInoNonResident) && !(NIno(ni, NInoCompressed) && !NIno(ni, NInoRaw) && ni->type == AT_DATA)) {
      j_wal_check_page(ni, ofs, static_cast<int64_t>(size), (ap->a_flags & UPL_IOSYNC) != 0);
      // The LSN stamped into the index blocks that changed, read before the
      // pages are looked at (a smaller one only makes a replay redo more).
      const uint64_t stamp = NIno(ni, NInoMstRecords) ? j_commit_lsn(vol) : 0;
      const int walerr = WalPageout(ni, vp, ap->a_pl, upl_ofs, static_cast<int64_t>(size), ofs, end, ap->a_flags);
      if (walerr >= 0) {
        if (locked) lck_rw_unlock_shared(ni->lock);
        return walerr;
      }
      // A stream whose logged blocks the journal tracks learns which of them
      // reached the disk: its page-outs are waited.
      const uint64_t lsn = j_dbt_tracks(ni) ? j_commit_lsn(vol) : 0;
      int pflags = ap->a_flags;
      if (lsn != 0 && (pflags & UPL_IOSYNC) == 0 && !NIno(ni, NInoMstRecords)) {
        ntfs_stat_inc(NTFS_STAT_journal_dbt_async);
        pflags |= UPL_IOSYNC;
      }
      if (NIno(ni, NInoMstRecords)) {
        err = MstPageout(ni, vp, ap->a_pl, upl_ofs, static_cast<int64_t>(size), ofs, end, pflags, stamp);
      } else {
        // Raising the initialized size waits for the bytes it covers.
        const int flags = raise_to >= 0 ? pflags | UPL_IOSYNC : pflags;
        if (ni == vol->logfile_ni) {
          err = j_log_pageout(vol, vp, ap->a_pl, upl_ofs, static_cast<int64_t>(size), ofs, end, flags);
        } else {
          err = cluster_pageout_ext(vp, ap->a_pl, upl_ofs, ofs, static_cast<int>(size), end, flags, nullptr, nullptr);
        }
        // ENXIO: the runlist was busy (the pages stay dirty for a later sync).
        if (err != 0 && err != Q_ENXIO) ntfs_log_error(fn, vol->mp, "Failed (cluster_pageout_ext(), error %d).", err);
        if (err == 0 && raise_to >= 0) err = RaiseInitialized(ni, raise_to);
      }
      if (err != 0) {
        // The page list was given back (aborted) already.
        NInoSet(ni, NInoFullSyncNeeded);
        if (locked) lck_rw_unlock_shared(ni->lock);
        return err;
      }
      if (lsn != 0) j_dbt_pageout_done(ni, ofs, static_cast<int64_t>(size), lsn);
      wrote = true;
    } else if (NIno(ni, NInoNonResident)) {
      ntfs_log_error(fn, vol->mp, "Writing to compressed files is not implemented yet, sorry.");
      err = Q_ENOTSUP;
    } else {
      err = ResidentPageout(ni, ap->a_pl, upl_ofs, static_cast<int64_t>(size), ofs, end, ap->a_flags, &wrote);
      if (err == Q_EAGAIN) {
        err = 0;
        goto again;  // converted to non-resident meanwhile
      }
    }
  }
  if (err != 0) {
    if (commit) ubc_upl_abort_range(ap->a_pl, upl_ofs, static_cast<uint32_t>(size), UPL_ABORT_FREE_ON_EMPTY);
    NInoSet(ni, NInoFullSyncNeeded);
    ntfs_log_error(fn, vol->mp, "Failed (error %d).", err);
  } else if (wrote && NIno(ni, NInoMappedWrite) && !NIno(ni, NInoMstRecords)) {
    // Pages changed through a writable mapping carry no write's time stamp:
    // the page-out gives them one.  A write stamped its own time already,
    // and an explicitly set time must survive the page-out.
    ntfs_inode* base = NIno(ni, NInoAttr) && ni->base_ni != nullptr ? ni->base_ni : ni;
    const uint64_t first_user = vol->major_ver > 1 ? 11 : 10;
    if (!S_ISLNK(base->mode) && (base->mft_no > first_user || base->mft_no == FILE_root)) {
      const ntfs_time now = ntfs_time_now();
      ntfs_time_set(base->last_data_change_time, now);
      ntfs_time_set(base->last_mft_change_time, now);
      NInoSet(base, NInoTimesDirty);
      if (!S_ISDIR(base->mode)) {
        // Writes holding the base's lock shared mark it beside this.
        ntfs_inode_attributes_set(base, FILE_ATTR_ARCHIVE, true);
        NInoSet(base, NInoAttributesDirty);
      }
      ntfs_dirty_owner_touch(vol);
    }
  }
  if (locked) lck_rw_unlock_shared(ni->lock);
  return err;
}
