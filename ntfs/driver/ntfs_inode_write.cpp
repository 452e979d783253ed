// Writing an inode back (see ntfs_inode_write.h).

#include "ntfs/driver/ntfs_inode_write.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "kvfs/kpi/disk.h"
#include "kvfs/kpi/kern_misc.h"
#include "kvfs/kpi/locks.h"
#include "kvfs/kpi/ubc.h"
#include "kvfs/kpi/vfs.h"
#include "kvfs/kpi/vnode.h"
#include "kvfs/kpi/vnode_if.h"
#include "ntfs/core/ntfs_log.h"
#include "ntfs/driver/ntfs_attr.h"
#include "ntfs/driver/ntfs_deferred_free.h"
#include "ntfs/driver/ntfs_dirty.h"
#include "ntfs/driver/ntfs_index.h"
#include "ntfs/driver/ntfs_inode.h"
#include "ntfs/driver/ntfs_journal.h"
#include "ntfs/driver/ntfs_mft.h"
#include "ntfs/driver/ntfs_name_updates.h"
#include "ntfs/driver/ntfs_page.h"
#include "ntfs/driver/ntfs_sysctl.h"
#include "ntfs/driver/ntfs_volume.h"
#include "ntfs/layout/ntfs_attr_record.h"
#include "ntfs/layout/ntfs_index.h"
#include "ntfs/layout/ntfs_mft_record.h"
#include "platform/errno/qerrno.h"

namespace {

using ull = unsigned long long;

// The diagnostic ring's event for a data sync of the $Extend\$Deleted index.
constexpr uint32_t kJdiagDataSync = 48;
constexpr uint32_t kRecordBits = NInoTimesDirty | NInoAttributesDirty | NInoSizesDirty;
constexpr uint32_t kDirtyMask = kRecordBits | NInoBackupTimeDirty | NInoFinderInfoDirty;
// What a sync pass writes is what puts an inode on its list (ntfs_inode.h).
static_assert((kDirtyMask | NInoVdlLagging | NInoSizeLagging) == kNInoSyncPending);

ntfs_inode* BaseOf(ntfs_inode* ni) { return NIno(ni, NInoAttr) && ni->base_ni != nullptr ? ni->base_ni : ni; }

// Whether the inode (or, for an attribute inode, its base) was deleted.
// Takes the locks only for the test.
bool GoneNow(ntfs_inode* ni) {
  ntfs_inode* base = BaseOf(ni);
  bool base_locked = false;
  if (base != ni) {
    if (ni->vn != nullptr && vnode_isrecycled(ni->vn)) {
      base_locked = lck_rw_try_lock(base->lock, LCK_RW_TYPE_SHARED);
      if (!base_locked) ntfs_stat_inc(NTFS_STAT_c3_trap_reclaim_nolock);
    } else {
      lck_rw_lock_shared(base->lock);
      base_locked = true;
    }
  }
  lck_rw_lock_shared(ni->lock);
  const bool gone = NIno(ni, NInoDeleted) || NIno(base, NInoDeleted);
  lck_rw_unlock_shared(ni->lock);
  if (base_locked) lck_rw_unlock_shared(base->lock);
  return gone;
}

// Whether the data of `ni` is pushed by an inode sync: regular data that is
// resident, raw, an index allocation, or neither compressed nor encrypted.
bool PushesData(ntfs_inode* ni) {
  if (ni->vn == nullptr || !vnode_isreg(ni->vn)) return false;
  return !NIno(ni, NInoNonResident) || NIno(ni, NInoRaw) || ni->type == AT_INDEX_ALLOCATION ||
         !NIno(ni, NInoCompressed | NInoEncrypted);
}

// ---- directory entries ---------------------------------------------------------------

// What one sync writes into a $FILE_NAME key.
struct NameUpdate {
  bool times, attrs, sizes;
  uint64_t t[4];       // creation, data change, mft change, access (NTFS time)
  uint32_t attributes; // with the directory bit for a directory
  int64_t alloc, size;
};

// Stores the four times of `u` (creation, data change, mft change, access)
// where they differ: whether any did.
bool StoreTimes(const NameUpdate& u, uint64_t* creation, uint64_t* data_change, uint64_t* mft_change,
                uint64_t* access) {
  uint64_t* slots[4] = {creation, data_change, mft_change, access};
  bool changed = false;
  for (int i = 0; i < 4; i++) {
    if (*slots[i] != u.t[i]) {
      *slots[i] = u.t[i];
      changed = true;
    }
  }
  return changed;
}

// Puts `u` into the key of an index entry: whether anything changed.
bool UpdateKey(ntfs_file_name_attr* key, const NameUpdate& u) {
  bool changed = false;
  if (u.attrs && key->file_attributes != u.attributes) {
    key->file_attributes = u.attributes;
    changed = true;
  }
  if (u.times && StoreTimes(u, &key->creation_time, &key->last_data_change_time, &key->last_mft_change_time,
                            &key->last_access_time)) {
    changed = true;
  }
  if (u.sizes && (key->allocated_size != u.alloc || key->data_size != u.size)) {
    key->allocated_size = u.alloc;
    key->data_size = u.size;
    changed = true;
  }
  return changed;
}

// Outcome of updating one directory entry.
enum class EntryResult { kDone, kSkipped, kRetryLater, kFailed };

// Updates the entry for $FILE_NAME `fn` (fn_len bytes) of `ni` in its parent
// directory.  `wait`: take the directory's locks waiting (a vnode being
// recycled only tries them: its caller may hold the directory).
EntryResult UpdateEntry(ntfs_inode* ni, const ntfs_file_name_attr* fn, uint32_t fn_len, const NameUpdate& u,
                        bool wait, int* error, const char** why) {
  ntfs_volume* vol = ni->vol;
  const uint64_t parent = ntfs_mref_record(fn->parent_directory);
  if (ntfs_inode_in_own_vnode_create(vol, parent, false)) {
    ntfs_stat_inc(NTFS_STAT_vn_selfdeadlocks);
    return EntryResult::kSkipped;
  }
  ntfs_inode* dir = nullptr;
  int err = 0;
  if (wait) {
    // A directory not in the cache is read under its lock.
    err = ntfs_inode_get(vol, parent, false, NTFS_LOCK_SHARED, &dir, nullptr, nullptr);
    if (err == 0) lck_rw_unlock_shared(dir->lock);
  } else {
    // Reading one could wait for what the caller holds: only a cached one.
    const ntfs_inode_key key{parent, nullptr, 0, 0, 0};
    dir = ntfs_inode_hash_lookup(vol, &key);
    if (dir == nullptr) {
      ntfs_stat_inc(NTFS_STAT_names_failed);
      return EntryResult::kSkipped;
    }
  }
  if (err == Q_ENOENT) return EntryResult::kSkipped;
  if (err != 0) {
    *error = err;
    *why = "opening the parent directory inode failed";
    return EntryResult::kRetryLater;
  }
  EntryResult result = EntryResult::kSkipped;
  if (dir->seq_no == ntfs_mref_seq(fn->parent_directory) && S_ISDIR(dir->mode)) {
    ntfs_inode* idx = nullptr;
    err = ntfs_index_inode_get(dir, NTFS_I30, NTFS_I30_LEN, false, &idx);
    if (err != 0) {
      *error = err;
      *why = "opening the parent directory inode failed";
      result = err == Q_ENOENT ? EntryResult::kSkipped : EntryResult::kRetryLater;
    } else {
      bool locked = true;
      if (wait) {
        lck_rw_lock_exclusive(dir->lock);
        lck_rw_lock_exclusive(idx->lock);
      } else if (lck_rw_try_lock(dir->lock, LCK_RW_TYPE_EXCLUSIVE)) {
        if (!lck_rw_try_lock(idx->lock, LCK_RW_TYPE_EXCLUSIVE)) {
          lck_rw_unlock_exclusive(dir->lock);
          locked = false;
        }
      } else {
        locked = false;
      }
      if (!locked) {
        // Only when nothing is deferred (sysctl names_defer 0, or an
        // unmount, when no operation holds a directory): the entry keeps
        // the times and sizes it had.
        ntfs_stat_inc(NTFS_STAT_names_failed);
      } else {
        if (!NIno(dir, NInoDeleted)) {
          ntfs_index_cursor* ictx = ntfs_index_cursor_open(idx);
          if (ictx == nullptr) {
            *error = Q_ENOMEM;
            *why = "there was not enough memory to allocate a temporary filename buffer";
            result = EntryResult::kRetryLater;
          } else {
            err = ntfs_index_lookup(fn, static_cast<int>(fn_len), &ictx);
            if (err == 0) {
              const uint64_t want = ntfs_mref_make(ni->mft_no, ni->seq_no);
              if (ictx->entry->indexed_file == want) {
                auto* key = reinterpret_cast<ntfs_file_name_attr*>(reinterpret_cast<uint8_t*>(ictx->entry) + 16);
                if (UpdateKey(key, u)) {
                  ntfs_index_entry_mark_dirty(ictx);
                  ntfs_dirty_owner_touch(vol);
                }
                result = EntryResult::kDone;
              }
            } else if (err != Q_ENOENT) {
              *error = err;
              *why = "looking up the name in the parent directory inode failed";
              result = err == Q_ENOMEM ? EntryResult::kRetryLater : EntryResult::kFailed;
            }
            ntfs_index_cursor_free(ictx);
          }
        }
        lck_rw_unlock_exclusive(idx->lock);
        lck_rw_unlock_exclusive(dir->lock);
      }
      ntfs_inode_put(idx);
    }
  }
  ntfs_inode_put(dir);
  return result;
}

}  // namespace

uint32_t ntfs_inode_dirty_mask(void) { return kDirtyMask; }

bool ntfs_inode_written_back(ntfs_inode* ni) {
  vnode_t vp = ni->vn;
  if (vp == nullptr || !vnode_isreg(vp) || NIno(ni, NInoAttr) || ni->mft_no < NTFS_SYSTEM_RECORDS) return false;
  const uint32_t pending = kDirtyMask | NInoRecordDirty | NInoVdlLagging | NInoSizeLagging | NInoDeleted;
  if ((ni->state.load() & pending) != 0 || kshim_ubc_has_dirty(vp) != 0) return false;
  if (!NIno(ni, NInoAttrList)) return true;
  bool clean = true;
  lck_mtx_lock(ni->extent_lock);
  for (int32_t i = 0; clean && i < ni->nr_extents; i++) clean = !NIno(ni->extent_inodes[i], NInoRecordDirty);
  lck_mtx_unlock(ni->extent_lock);
  return clean;
}

// ---- the record ---------------------------------------------------------------------------

int ntfs_inode_sync_to_mft_record(ntfs_inode* ni) {
  const char* fn = "ntfs_inode_sync_to_mft_record";
  if (NIno(ni, NInoAttr) || (ni->state.load() & kDirtyMask) == 0) return 0;
  ntfs_volume* vol = ni->vol;
  lck_rw_lock_shared(ni->lock);
  ntfs_mft_record* m = nullptr;
  int err = ntfs_mft_record_map(ni, &m);
  if (err != 0) {
    lck_rw_unlock_shared(ni->lock);
    ntfs_log_error(fn, vol->mp, "Failed to map mft record.");
    return err;
  }
  ntfs_attr_cursor ctx;
  ntfs_attr_cursor_init(&ctx, ni, m);
  const uint32_t taken = ni->state.fetch_and(~kRecordBits) & kRecordBits;
  bool kept_out = false;  // the changed record could not go back into its buffer
  NameUpdate u{};
  u.times = taken & NInoTimesDirty;
  u.attrs = taken & NInoAttributesDirty;
  u.sizes = (taken & NInoSizesDirty) && !S_ISDIR(ni->mode);
  u.t[0] = utc2ntfs(ntfs_time_get(ni->creation_time));
  u.t[1] = utc2ntfs(ntfs_time_get(ni->last_data_change_time));
  u.t[2] = utc2ntfs(ntfs_time_get(ni->last_mft_change_time));
  u.t[3] = utc2ntfs(ntfs_time_get(ni->last_access_time));
  // A write that holds the inode's lock shared marks the archive bit meanwhile:
  // one snapshot serves the record and the names.
  const uint32_t attributes = ntfs_inode_attributes(ni);
  u.attributes = attributes | (S_ISDIR(ni->mode) ? uint32_t{FILE_ATTR_DUP_FILE_NAME_INDEX_PRESENT} : 0u);
  uint8_t* names = nullptr;
  uint32_t names_used = 0;
  const char* why = nullptr;
  bool restore = false;
  bool defer = false;
  if (u.times || u.attrs) {
    err = ntfs_attr_lookup(AT_STANDARD_INFORMATION, AT_NO_NAME, 0, 0, nullptr, 0, &ctx);
    if (err == 0 && (ctx.a->non_resident || ctx.a->resident.value_length < 48)) err = Q_EIO;
    if (err != 0) {
      restore = err == Q_ENOMEM;
      goto unmap;
    }
    auto* si = reinterpret_cast<ntfs_standard_information*>(reinterpret_cast<uint8_t*>(ctx.a) +
                                                            ctx.a->resident.value_offset);
    bool changed = false;
    if (u.attrs && si->file_attributes != attributes) {
      si->file_attributes = attributes;
      changed = true;
    }
    if (u.times && StoreTimes(u, &si->creation_time, &si->last_data_change_time, &si->last_mft_change_time,
                              &si->last_access_time)) {
      changed = true;
    }
    if (changed) NInoSet(ctx.ni, NInoRecordDirty);
  }
  if (u.sizes) {
    lck_spin_lock(ni->size_lock);
    u.alloc = NIno(ni, NInoNonResident) && NIno(ni, NInoCompressed | NInoSparse) ? ni->compressed_size
                                                                                 : ni->allocated_size;
    u.size = ni->data_size;
    lck_spin_unlock(ni->size_lock);
  }
  if (!(u.times || u.attrs || u.sizes) || ni->link_count == 0) goto unmap;
  // Locking a parent directory here could wait for the calling thread
  // itself: a thread call writes the names instead.
  if (ntfs_names_should_defer(vol, ni->vn != nullptr && vnode_isrecycled(ni->vn))) {
    defer = true;
    goto unmap;
  }
  // Copies of every $FILE_NAME value: the record is released before any
  // directory is locked.
  names = static_cast<uint8_t*>(kshim_alloc(vol->mft_record_size));
  if (names == nullptr) {
    restore = true;
    why = "there was not enough memory to allocate a temporary filename buffer";
    err = Q_ENOMEM;
    goto unmap;
  }
  ntfs_attr_cursor_rewind(&ctx);
  for (;;) {
    err = ntfs_attr_lookup(AT_FILE_NAME, nullptr, 0, 0, nullptr, 0, &ctx);
    if (err != 0) break;
    if (ctx.a->non_resident) {
      ntfs_log_error(fn, vol->mp, "Non-resident filename attribute found.  Run chkdsk.");
      err = Q_EIO;
      break;
    }
    const uint32_t len = ctx.a->resident.value_length;
    if (len < sizeof(ntfs_file_name_attr) || names_used + 4 + len > vol->mft_record_size) {
      err = Q_EIO;
      break;
    }
    std::memcpy(names + names_used, &len, 4);
    std::memcpy(names + names_used + 4, reinterpret_cast<uint8_t*>(ctx.a) + ctx.a->resident.value_offset, len);
    names_used += (4 + len + 7) & ~7u;
  }
  if (err == Q_ENOENT) {
    err = 0;
  } else {
    why = "looking up a filename attribute in the inode failed";
    restore = err == Q_ENOMEM;
  }
unmap:
  ntfs_attr_cursor_release(&ctx);
  if (const int uerr = ntfs_mft_record_unmap(ni); uerr != 0 && err == 0) {
    // The record kept the new values in its copy, still dirty; the inode
    // stays dirty too, so that a later sync puts them into the buffer, and
    // the caller hears of it before it writes the buffer.
    err = uerr;
    kept_out = true;
  }
  lck_rw_unlock_shared(ni->lock);
  if (defer && !kept_out) ntfs_names_queue(vol, ni->mft_no, ni->seq_no, u.times, u.attrs, u.sizes);

  if (err == 0 && names_used != 0) {
    // Last found first, as the names were listed.
    uint32_t offsets[64];
    int count = 0;
    for (uint32_t at = 0; at < names_used && count < 64; count++) {
      offsets[count] = at;
      uint32_t len;
      std::memcpy(&len, names + at, 4);
      at += (4 + len + 7) & ~7u;
    }
    const bool wait = ni->vn == nullptr || !vnode_isrecycled(ni->vn);
    for (int i = count - 1; i >= 0 && err == 0; i--) {
      uint32_t len;
      std::memcpy(&len, names + offsets[i], 4);
      // The key is aligned to 8 in the copy buffer (offset + 4 is not):
      // move it down so that the index code reads an aligned key.
      uint8_t* key = names + offsets[i];
      std::memmove(key, key + 4, len);
      int e = 0;
      const EntryResult r =
          UpdateEntry(ni, reinterpret_cast<ntfs_file_name_attr*>(key), len, u, wait, &e, &why);
      if (r == EntryResult::kRetryLater) {
        restore = true;
        err = e;
      } else if (r == EntryResult::kFailed) {
        err = e;
      }
    }
  }
  if (names != nullptr) kshim_free(names);
  if (restore || kept_out) {
    // A later sync retries what this one could not write.
    NInoSet(ni, taken);
  }
  if (kept_out) return err;  // logged and marked by the unmap
  if (why != nullptr && err != 0) {
    ntfs_log_error(fn, vol->mp,
                   "Failed to update directory index entry(ies) of inode 0x%llx because %s (error %d).  Run chkdsk or "
                   "touch the inode again to retry the update.",
                   static_cast<ull>(ni->mft_no), why, err);
  }
  if (restore) return 0;
  if (err != 0) {
    NVolSetErrors(vol, "ntfs_inode", 4924);
    ntfs_log_error(fn, vol->mp, "Failed (error %d).  Run chkdsk.", err);
  }
  return err;
}

// ---- data ---------------------------------------------------------------------------------

int ntfs_inode_data_sync(ntfs_inode* ni, int ioflags) {
  const char* fn = "ntfs_inode_data_sync";
  ntfs_volume* vol = ni->vol;
  vnode_t vp = ni->vn;
  if (vp == nullptr) return 0;
  const bool wait = (ioflags & NTFS_SYNC_WAIT) != 0;
  // What the journal logged up to here goes home with this sync.
  const uint64_t home = wait ? j_home_mark(ni) : 0;
  if (ni == vol->mft_ni || ni == vol->mftmirr_ni) {
    lck_rw_lock_shared(ni->lock);
    buf_flushdirtyblks(vp, wait ? 1 : 0, 0, fn);
    lck_rw_unlock_shared(ni->lock);
    if (home != 0) j_home_done(ni, home);
    return 0;
  }
  lck_rw_lock_shared(ni->lock);
  if (NIno(ni, NInoNonResident) && ni->type != AT_INDEX_ALLOCATION && !NIno(ni, NInoRaw) &&
      NIno(ni, NInoCompressed | NInoEncrypted)) {
    lck_rw_unlock_shared(ni->lock);
    ntfs_log_error(fn, vol->mp,
                   NIno(ni, NInoCompressed) ? "Syncing compressed file inodes is not implemented yet, sorry."
                                            : "Syncing encrypted file inodes is not implemented yet, sorry.");
    return Q_ENOTSUP;
  }
  if (NIno(ni, NInoNonResident)) buf_flushdirtyblks(vp, wait ? 1 : 0, 0, fn);
  lck_rw_unlock_shared(ni->lock);
  // The page cache of this build has no write-behind: every page a write
  // dirtied is still in the cache, so the lazy push (last page only) is taken
  // only when the write path said no page outside it may be dirty.  The flag
  // is only a hint: another sync may have taken it and still be pushing, or
  // (not waiting) have passed over a page somebody held busy.  A page is
  // dirty until its write is done, so any dirty page left after the last one
  // went out makes the push whole after all.
  const int mode = UBC_PUSHDIRTY | (wait ? UBC_SYNC : 0);
  const bool lazy = home == 0 && ntfs_tunable(NTFS_TUN_fsync_lazy) == 1 && NIno(ni, NInoNonResident) &&
                    !NIno(ni, NInoMstRecords) && !NIno(ni, NInoMappedWrite) &&
                    !NInoTestClear(ni, NInoFullSyncNeeded);
  int err = 0;
  bool whole = !lazy;
  if (lazy) {
    const int64_t size = ubc_getsize(vp);
    err = size > 0 ? ubc_msync(vp, (size - 1) & ~PAGE_MASK, size, nullptr, mode) : 0;
    if (err == 0 && kshim_ubc_has_dirty(vp)) {
      ntfs_stat_inc(NTFS_STAT_fsync_lazy_dirty_left);
      whole = true;
    } else {
      ntfs_stat_inc(NTFS_STAT_fsync_lazy_skips);
      if (err == 0 && wait) vnode_waitforwrites(vp, 0, 0, 0, "ntfs_inode_data_sync");
    }
  }
  if (whole) {
    err = ubc_msync(vp, 0, ubc_getsize(vp), nullptr, mode);
    if (err != 0) NInoSet(ni, NInoFullSyncNeeded);
  }
  if (err == Q_ENOENT) err = 0;
  ntfs_page_deleted_index_event(ni, kJdiagDataSync, 0,
                                (static_cast<uint64_t>(err) & 0xFF) | (NIno(ni, NInoMstRecords) ? 256u : 0u) |
                                    (home != 0 ? 512u : 0u));
  if (err == Q_ENXIO && !ntfs_volume_dead(vol)) {
    ntfs_stat_inc(NTFS_STAT_d_msync_lock_busy);
  } else if (err != 0) {
    ntfs_log_error(fn, vol->mp, "ubc_msync() of data for mft_no 0x%llx failed (error %d).",
                   static_cast<ull>(ni->mft_no), err);
  }
  if (err == 0 && home != 0) j_home_done(ni, home);
  return err;
}

// ---- the whole inode ---------------------------------------------------------------------

void ntfs_inode_settle(ntfs_inode* ni) {
  // The records' buffers hold them: the copies can go, and the data's
  // runlist keeps no spare slots (unless somebody holds it: it is then left
  // as it is).
  ntfs_mft_record_copies_release(BaseOf(ni));
  if (!NIno(ni, NInoSystemFile) && lck_rw_try_lock(ni->rl.lock, LCK_RW_TYPE_EXCLUSIVE)) {
    ntfs_rl_compact(&ni->rl.rl);
    lck_rw_unlock_exclusive(ni->rl.lock);
  }
}

int ntfs_inode_sync(ntfs_inode* ni, int ioflags, bool skip_record) {
  const char* fn = "ntfs_inode_sync";
  ntfs_volume* vol = ni->vol;
  if (GoneNow(ni)) return Q_ENOENT;
  const bool wait = (ioflags & NTFS_SYNC_WAIT) != 0;
  // User data the journal's home sync leaves out keeps its size lagging too:
  // the record may not say more is on disk than is.
  const bool skip_data = j_home_skip_data(ni);
  if (skip_data) ntfs_stat_inc(NTFS_STAT_journal_home_data_skips);
  // A waited sync writes a lagging initialized size after the data below
  // it.  Another sync may have taken the flag and not have stored the size
  // yet (its data still going out, or its bracket waiting): a waited sync
  // then stores it itself after its own data, so that it does not answer
  // before the record covers the bytes written before it.
  int64_t vdl = -1;
  bool taken = false;
  if (wait && !skip_data && !NIno(ni, NInoAttr)) {
    lck_spin_lock(ni->size_lock);
    taken = NInoTestClear(ni, NInoVdlLagging);
    if (taken) ni->vdl_takers++;
    if (taken || ni->vdl_takers != 0) vdl = ni->initialized_size;
    lck_spin_unlock(ni->size_lock);
  }
  const auto given_back = [&] {
    if (!taken) return;
    lck_spin_lock(ni->size_lock);
    ni->vdl_takers--;
    lck_spin_unlock(ni->size_lock);
  };
  int err = 0;
  if (!skip_data && PushesData(ni)) {
    err = ntfs_inode_data_sync(ni, ioflags);
    if (err == 0 && vdl >= 0) vnode_waitforwrites(ni->vn, 0, 0, 0, "ntfs_vdl");
    if (err != 0) {
      if (taken) {
        NInoSet(ni, NInoVdlLagging);
        vol->lag_pending.store(1);
      }
      given_back();
      return err;
    }
  }
  // The data below the remembered size is on the disk: the record may say so.
  if (vdl >= 0) err = ntfs_attr_vdl_write(ni, vdl);
  given_back();
  if (err != 0) return err;
  if (!NIno(ni, NInoAttr) && (ni->state.load() & kDirtyMask) != 0) {
    err = ntfs_inode_sync_to_mft_record(ni);
    if (err != 0) return err;
  }
  if (skip_record) return 0;
  ntfs_inode* base = BaseOf(ni);
  if (wait) j_wal_home_commit(vol);
  err = ntfs_mft_record_sync(base);
  if (NIno(base, NInoAttrList)) {
    lck_mtx_lock(base->extent_lock);
    for (int32_t i = 0; i < base->nr_extents; i++) {
      const int e = ntfs_mft_record_sync(base->extent_inodes[i]);
      if (e != 0 && (err == 0 || err == Q_ENOMEM)) err = e;
    }
    lck_mtx_unlock(base->extent_lock);
  }
  if (err == 0) ntfs_inode_settle(ni);
  if (err == Q_ENOMEM) {
    ntfs_log_warning(fn, vol->mp, "Not enough memory to sync inode.");
  } else if (err != 0) {
    NVolSetErrors(vol, "ntfs_inode", 5199);
    ntfs_log_error(fn, vol->mp, "Failed to sync mft_no 0x%llx (error %d).  Run chkdsk.", static_cast<ull>(base->mft_no),
                   err);
  }
  return err;
}

namespace {

// The data below the initialized size written and waited for, then the
// size into the record; with `gated`, the record change inside a gated "vdl"
// bracket (the data goes before it).
int VdlCommit(ntfs_inode* ni, bool gated) {
  if (NIno(ni, NInoDeleted)) return 0;
  lck_spin_lock(ni->size_lock);
  const bool lagging = NInoTestClear(ni, NInoVdlLagging);
  const int64_t vdl = ni->initialized_size;
  if (lagging) ni->vdl_takers++;
  lck_spin_unlock(ni->size_lock);
  if (!lagging) return 0;
  // A waited sync beside this one stores the size too while it is taken.
  const auto given_back = [ni] {
    lck_spin_lock(ni->size_lock);
    ni->vdl_takers--;
    lck_spin_unlock(ni->size_lock);
  };
  int err = ntfs_inode_data_sync(ni, NTFS_SYNC_WAIT);
  if (err == 0 && ni->vn != nullptr) vnode_waitforwrites(ni->vn, 0, 0, 0, "ntfs_vdl");
  if (err != 0) {
    NInoSet(ni, NInoVdlLagging);
    ni->vol->lag_pending.store(1);
    given_back();
    return err;
  }
  ntfs_busy_bracket b{};
  if (gated) ntfs_busy_enter_gated(ni->vol, NTFS_BUSY_VDL, &b);
  err = ntfs_attr_vdl_write(ni, vdl);
  if (gated) ntfs_busy_exit(ni->vol, &b);
  given_back();
  if (err == 0) ntfs_stat_inc(NTFS_STAT_vdl_load_commits);
  return err;
}

}  // namespace

int ntfs_inode_vdl_commit(ntfs_inode* ni) { return VdlCommit(ni, false); }

int ntfs_inode_vdl_commit_gated(ntfs_inode* ni) { return VdlCommit(ni, true); }

// ---- F_FULLFSYNC ---------------------------------------------------------------------------

namespace {

// Runs `sync` again while it answers ENXIO (a page-out found the inode's
// lock taken), 5 ms apart, at most 200 more times, unless the device is gone.
template <class Sync>
int RetryBusy(ntfs_volume* vol, Sync&& sync) {
  int err = sync();
  for (int i = 0; err == Q_ENXIO && i < 200 && !ntfs_volume_dead(vol); i++) {
    ntfs_stat_inc(NTFS_STAT_d_fullfsync_retries);
    IOSleep(5);
    err = sync();
  }
  return err;
}

}  // namespace

int ntfs_dir_sync(ntfs_volume* vol, ntfs_inode* dir, bool index_only) {
  if (!index_only) return RetryBusy(vol, [&] { return ntfs_inode_sync(dir, NTFS_SYNC_WAIT, false); });
  lck_rw_lock_shared(dir->lock);
  if (NIno(dir, NInoDeleted)) {
    lck_rw_unlock_shared(dir->lock);
    return 0;
  }
  ntfs_inode* idx = nullptr;
  int err = ntfs_index_inode_get(dir, NTFS_I30, NTFS_I30_LEN, false, &idx);
  lck_rw_unlock_shared(dir->lock);
  if (err != 0) return err == Q_ENOENT ? 0 : err;
  err = RetryBusy(vol, [&] { return ntfs_inode_sync(idx, NTFS_SYNC_WAIT, false); });
  ntfs_inode_put(idx);
  return err == Q_ENOENT ? 0 : err;
}

int ntfs_fullfsync(struct vnop_ioctl_args* ap) {
  const char* fn = "ntfs_fullfsync";
  if (ap->a_command != NTFS_F_FULLFSYNC) return Q_ENOTSUP;
  vnode_t vp = ap->a_vp;
  ntfs_inode* ni = vp != nullptr ? NTFS_I(vp) : nullptr;
  if (ni == nullptr) return Q_EINVAL;
  ntfs_volume* vol = ni->vol;
  if (NVolReadOnly(vol)) return 0;
  if (ntfs_volume_dead(vol)) {
    ntfs_stat_inc(NTFS_STAT_c3_dead_fails);
    return Q_ENXIO;
  }
  ntfs_stat_inc(NTFS_STAT_d_fullfsyncs);
  const int32_t mode = ntfs_tunable(NTFS_TUN_d_fullfsync);
  ntfs_bitmaps_sync(vol, false);
  int err = RetryBusy(vol, [&] { return ntfs_inode_sync(ni, NTFS_SYNC_WAIT, false); });
  if (err == Q_ENOENT) return 0;
  const bool dir = vnode_isdir(vp);
  if (err == 0 && ((mode & 1) || dir)) {
    ntfs_mft_flush_dirty(vol);
    if (dir) err = ntfs_dir_sync(vol, ni, true);
  }
  if (err == 0 && (mode & 1) && !vnode_isvroot(vp)) {
    vnode_t pvp = vnode_getparent(vp);
    if (pvp != nullptr) {
      ntfs_inode* pni = NTFS_I(pvp);
      if (vnode_mount(pvp) == vnode_mount(vp) && pni != nullptr) err = ntfs_dir_sync(vol, pni, true);
      vnode_put(pvp);
    }
  }
  if (err == 0 && (mode & 2)) {
    err = VNOP_IOCTL(vol->dev_vp, DKIOCSYNCHRONIZECACHE, nullptr, FWRITE, vfs_context_current());
    if (err == Q_ENOTTY || err == Q_ENOTSUP) err = 0;
    if (err == 0) ntfs_stat_inc(NTFS_STAT_d_fullfsync_flushes);
  }
  if (err != 0) {
    ntfs_stat_inc(NTFS_STAT_d_fullfsync_errors);
    ntfs_log_error(fn, vol->mp, "F_FULLFSYNC of mft_no 0x%llx failed (error %d).", static_cast<ull>(ni->mft_no), err);
  }
  return err;
}

int ntfs_fullfsync_journal(struct vnop_ioctl_args* ap, uint64_t* ticket) {
  *ticket = 0;
  ntfs_inode* ni = ap->a_vp != nullptr ? NTFS_I(ap->a_vp) : nullptr;
  if (ni == nullptr) return Q_EINVAL;
  ntfs_volume* vol = ni->vol;
  if (ntfs_volume_dead(vol)) {
    ntfs_stat_inc(NTFS_STAT_c3_dead_fails);
    return Q_ENXIO;
  }
  ntfs_stat_inc(NTFS_STAT_d_fullfsyncs);
  int err = RetryBusy(vol, [&] { return ntfs_inode_sync(ni, NTFS_SYNC_WAIT, true); });
  if (err == Q_ENOENT) return 0;
  if (err != 0) {
    ntfs_stat_inc(NTFS_STAT_d_fullfsync_errors);
    ntfs_log_error("ntfs_fullfsync_journal", vol->mp, "F_FULLFSYNC of mft_no 0x%llx failed (error %d).",
                   static_cast<ull>(ni->mft_no), err);
    return err;
  }
  *ticket = j_fsync_ticket(vol);
  return 0;
}
