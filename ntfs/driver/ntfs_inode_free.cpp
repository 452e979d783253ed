// Freeing what a deleted inode owns on disk: the clusters of its
// non-resident attributes, its extent records and its base record, or, for a
// named stream, its attribute record.
//
// Order on the disk: every record is marked free (and its clusters given to
// the deferral) before any MFT bitmap bit is cleared, and extent bits are
// cleared before the base record's, so that a record never shows free in the
// bitmap while a record still in use points at it.  Space that cannot be
// freed (an unreadable extent, a corrupt attribute) is logged and left to the
// checker: the inode is freed all the same.

#include <sys/stat.h>

#include <cstring>

#include "kvfs/kpi/buf.h"
#include "kvfs/kpi/kern_misc.h"
#include "kvfs/kpi/ubc.h"
#include "kvfs/kpi/vnode.h"
#include "kvfs/kshim_fatal.h"
#include "ntfs/core/ntfs_log.h"
#include "ntfs/driver/ntfs_attr.h"
#include "ntfs/driver/ntfs_deferred_free.h"
#include "ntfs/driver/ntfs_inode.h"
#include "ntfs/driver/ntfs_journal.h"
#include "ntfs/driver/ntfs_lcnalloc.h"
#include "ntfs/driver/ntfs_mft.h"
#include "ntfs/driver/ntfs_sysctl.h"
#include "ntfs/driver/ntfs_unlink.h"
#include "ntfs/driver/ntfs_volume.h"
#include "ntfs/layout/ntfs_attr_record.h"
#include "ntfs/layout/ntfs_mft_record.h"
#include "platform/errno/qerrno.h"

namespace {

using ull = unsigned long long;

constexpr char kModule[] = "ntfs_inode";

// The record numbers a base inode's records free, base first, then each
// extent named by the attribute list once, in list order.
struct RecordSet {
  // The set owns this array: Add() replaces it when it grows and the destructor frees it. Copying
  // a set would make two owners of one array, so it is passed by reference.
  uint64_t* refs = nullptr;
  uint32_t count = 0;
  // Capacity in entries, not bytes; count never exceeds it.
  uint32_t alloc = 0;
  // Compares record numbers and ignores the rest of the reference, so two references to one record
  // with different sequence numbers count as the same record.
  bool Contains(uint64_t ref) const {
    for (uint32_t i = 0; i < count; i++) {
      if (ntfs_mref_record(refs[i]) == ntfs_mref_record(ref)) return true;
    }
    return false;
  }
  // Appends without looking for duplicates, so callers ask Contains() first. On a failed
  // allocation it returns false and leaves the set as it was.
  bool Add(uint64_t ref) {
    if (count == alloc) {
      // Capacity goes 16, 32, 64 and so on: the 17th Add() finds count == alloc == 16 and moves
      // the entries to an array of 32.
      const uint32_t n = alloc == 0 ? 16 : alloc * 2;
      auto* grown = static_cast<uint64_t*>(kshim_alloc(sizeof(uint64_t) * n));
      if (grown == nullptr) return false;
      if (count != 0) std::memcpy(grown, refs, sizeof(uint64_t) * count);
      kshim_free(refs);
      refs = grown;
      alloc = n;
    }
    refs[count++] = ref;
    return true;
  }
  ~RecordSet() { kshim_free(refs); }
};

// Clears the MFT bitmap bits of the collected records, last extent first,
// the base record last.
void FreeRecordBits(ntfs_volume* vol, const RecordSet& set) {
  // Messages carry the name of the public entry point, not that of this helper.
  static const char fn[] = "ntfs_inode_delete_body";
  // Held over the whole loop, so that the bitmap bits and the free record counter change together.
  lck_rw_lock_exclusive(vol->mftbmp_lock);
  ntfs_inode* bmp_ni = vol->mftbmp_ni;
  // The reference taken here keeps the bitmap's vnode while bits are cleared and is dropped after
  // the loop. Without it no bit can be cleared, and the records stay allocated in the bitmap
  // although they are marked free.
  if (bmp_ni == nullptr || bmp_ni->vn == nullptr || vnode_get(bmp_ni->vn) != 0) {
    ntfs_log_error(fn, vol->mp,
                   "Failed to get vnode for $MFT/$BITMAP (error %d) thus cannot release mft record(s).  Run chkdsk "
                   "to recover the lost mft record(s).",
                   Q_EIO);
    NVolSetErrors(vol, kModule, __LINE__);
    lck_rw_unlock_exclusive(vol->mftbmp_lock);
    return;
  }
  // Taken inside mftbmp_lock and released before it; other code that needs both must keep this
  // order.
  lck_rw_lock_shared(bmp_ni->rl.lock);
  // The test decrements before the body runs: with 3 records the body sees i = 2, 1, 0, and index
  // 0 is the base record.
  for (uint32_t i = set.count; i-- > 0;) {
    const uint64_t record = ntfs_mref_record(set.refs[i]);
    const int err = ntfs_mft_bit_free(vol, bmp_ni, static_cast<int64_t>(record), true);
    if (err != 0) {
      ntfs_log_error(fn, vol->mp, "Failed to free mft_no 0x%llx (error %d).  Run chkdsk to recover the lost mft record.",
                     static_cast<ull>(record), err);
      NVolSetErrors(vol, kModule, __LINE__);
      // One bit that cannot be cleared does not keep the others from being freed, and it is not
      // counted as free.
      continue;
    }
    vol->nr_free_mft_records++;
    // The free count has to stay below the number of records. With 100 records, a count that
    // reaches 100 is set back to 99 and the volume is marked, since the counter was already wrong.
    if (vol->nr_free_mft_records >= vol->nr_mft_records) {
      vol->nr_free_mft_records = vol->nr_mft_records - 1;
      NVolSetErrors(vol, kModule, __LINE__);
    }
  }
  lck_rw_unlock_shared(bmp_ni->rl.lock);
  vnode_put(bmp_ni->vn);
  lck_rw_unlock_exclusive(vol->mftbmp_lock);
}

// Frees the records of base inode `ni` (its record already marked not in
// use by the name removal).
void FreeBaseInode(ntfs_inode* ni) {
  static const char fn[] = "ntfs_inode_delete_body";
  ntfs_volume* vol = ni->vol;
  ntfs_mft_record* m = nullptr;
  // Without the base record neither its attributes nor the clusters they map are known, so nothing
  // at all is freed.
  int err = ntfs_mft_record_map(ni, &m);
  if (err != 0) {
    ntfs_log_error(fn, vol->mp,
                   "Cannot release deleted mft_no 0x%llx because the mapping of the base mft record failed (error "
                   "%d).  Run chkdsk to recover lost resources.",
                   static_cast<ull>(ni->mft_no), err);
    NVolSetErrors(vol, kModule, __LINE__);
    return;
  }
  // The name removal must have cleared this flag. A record still in use here means that a live
  // file is about to lose its clusters.
  if (m->flags & MFT_RECORD_IN_USE) panic("%s(): m->flags & MFT_RECORD_IN_USE\n", fn);
  RecordSet set;
  // The base goes in first, which gives it index 0 and so makes its bit the last one cleared.
  // Failure returns before any cluster has been given up.
  if (!set.Add(ntfs_mref_make(ni->mft_no, ni->seq_no))) {
    ntfs_log_error(fn, vol->mp, "Failed to allocate memory for the mft references of mft_no 0x%llx.  Run chkdsk.",
                   static_cast<ull>(ni->mft_no));
    NVolSetErrors(vol, kModule, __LINE__);
    ntfs_mft_record_unmap(ni);
    return;
  }
  ntfs_mft_record_free_all(ni, ni, m);
  if (NIno(ni, NInoAttrList)) {
    // Keeps the list in place for as long as the walk below reads from it.
    lck_rw_lock_shared(ni->attr_list_lock);
    if (ni->attr_list == nullptr || ni->attr_list_size < 8) {
      ntfs_log_error(fn, vol->mp,
                     "Attribute list of deleted mft_no 0x%llx is missing.  Cannot release its extent mft records.  "
                     "Unmount and run chkdsk.",
                     static_cast<ull>(ni->mft_no));
      NVolSetErrors(vol, kModule, __LINE__);
    } else {
      uint32_t ofs = 0;
      while (ofs + sizeof(ntfs_attr_list_entry) <= ni->attr_list_size) {
        ntfs_attr_list_entry e;
        // Copied to a local because the offset comes from lengths on the disk, which the loop does
        // not check for alignment.
        std::memcpy(&e, ni->attr_list + ofs, sizeof(e));
        // A length below the entry size, zero included, would stall or misread the walk, and one
        // past the end would leave the buffer. Either ends the walk; the records collected so far
        // are still freed.
        if (e.length < sizeof(ntfs_attr_list_entry) || ofs + e.length > ni->attr_list_size) break;
        // Advanced before the checks below, so that every continue moves on to the next entry.
        ofs += e.length;
        const uint64_t ref = e.mft_reference;
        // The list has an entry per attribute, so one extent can be named many times, and the base
        // record, already in the set, is named too.
        if (set.Contains(ref)) continue;
        // Added before the extent is touched: if memory runs out, the extent has not yet been
        // marked free, and no record is left marked free without a place in the set.
        if (!set.Add(ref)) {
          NVolSetErrors(vol, kModule, __LINE__);
          break;
        }
        ntfs_inode* ext_ni = nullptr;
        ntfs_mft_record* em = nullptr;
        err = ntfs_extent_mft_record_map_ext(ni, ref, &ext_ni, &em, false);
        if (err != 0) {
          ntfs_log_error(fn, vol->mp,
                         "Failed to release allocated clusters because mapping extent mft_no 0x%llx, base mft_no "
                         "0x%llx failed (error %d).  Unmount and run chkdsk to recover the lost clusters.",
                         static_cast<ull>(ntfs_mref_record(ref)), static_cast<ull>(ni->mft_no), err);
          NVolSetErrors(vol, kModule, __LINE__);
          // Takes back the entry just added, so the extent's bitmap bit stays set. A later list
          // entry for the same record will try it again.
          set.count--;
          continue;
        }
        // An extent that claims to be free may no longer describe this file's clusters, so neither
        // its clusters nor its bitmap bit are touched.
        if (!(em->flags & MFT_RECORD_IN_USE)) {
          ntfs_log_error(fn, vol->mp,
                         "Extent mft_no 0x%llx, base mft_no 0x%llx is marked as not in use.  Cannot release allocated "
                         "clusters.  Unmount and run chkdsk to recover the lost clusters.",
                         static_cast<ull>(ntfs_mref_record(ref)), static_cast<ull>(ni->mft_no));
          NVolSetErrors(vol, kModule, __LINE__);
          ntfs_mft_record_unmap(ext_ni);
          set.count--;
          continue;
        }
        // The first argument tells whose file this is, the second whose record is marked free and
        // dirty.
        ntfs_mft_record_free_all(ni, ext_ni, em);
        ntfs_mft_record_unmap(ext_ni);
      }
    }
    lck_rw_unlock_shared(ni->attr_list_lock);
  }
  ntfs_mft_record_unmap(ni);

  // Who frees records outside the dirty window: diagnostics of the
  // write-ordering work.
  if (vol->dirty_owner == current_thread()) {
    ntfs_stat_inc(NTFS_STAT_c3_trap_free_owner);
  } else if (vol->dirty_state >= NTFS_DIRTY_CLEAN) {
    ntfs_stat_inc(NTFS_STAT_c3_trap_free_outside);
    ntfs_stat_set(NTFS_STAT_c3_trap_free_last, static_cast<int32_t>(ni->mft_no));
    ntfs_stat_set(NTFS_STAT_c3_trap_free_state, static_cast<int32_t>(vol->dirty_state));
  }
  // Runs after the base and the extents have been marked free and unmapped, which keeps the order
  // of records before bits.
  FreeRecordBits(vol, set);
}

// Frees named stream `ni` of `base_ni`: its clusters, then its attribute
// record.
void FreeNamedStream(ntfs_inode* ni, ntfs_inode* base_ni) {
  static const char fn[] = "ntfs_inode_delete_body";
  ntfs_volume* vol = ni->vol;
  // Truncating to zero gives back the clusters while the attribute still describes them. A
  // resident stream has its value in the record and owns no clusters.
  if (NIno(ni, NInoNonResident)) {
    const int err = ntfs_attr_resize(ni, 0, nullptr);
    if (err != 0) {
      ntfs_log_error(fn, vol->mp,
                     "Cannot delete named stream from mft_no 0x%llx because truncating the stream inode to zero size "
                     "failed (error %d).",
                     static_cast<ull>(base_ni->mft_no), err);
      // The attribute record stays, because it still maps the clusters that could not be freed.
      return;
    }
  }
  ntfs_mft_record* m = nullptr;
  int err = ntfs_mft_record_map(base_ni, &m);
  if (err != 0) {
    ntfs_log_error(fn, vol->mp, "Failed to delete named stream because mapping the mft record 0x%llx failed (error %d).",
                   static_cast<ull>(base_ni->mft_no), err);
    return;
  }
  ntfs_attr_cursor* ctx = ntfs_attr_cursor_open(base_ni, m);
  if (ctx == nullptr) {
    ntfs_log_error(fn, vol->mp, "Failed to delete named stream because allocating an attribute search context failed.");
    ntfs_mft_record_unmap(base_ni);
    return;
  }
  // The lookup runs on the base inode, since a stream has no record of its own.
  err = ntfs_attr_lookup(AT_DATA, ni->name, ni->name_len, 0, nullptr, 0, ctx);
  if (err != 0) {
    ntfs_log_error(fn, vol->mp,
                   "Failed to delete named stream because looking up the named $DATA attribute in the mft record "
                   "0x%llx failed (error %d).",
                   static_cast<ull>(base_ni->mft_no), err);
  } else {
    err = ntfs_attr_record_delete(base_ni, ctx);
    if (err != 0) {
      ntfs_log_error(fn, vol->mp,
                     "Failed to delete named stream because deleting the named $DATA attribute from its mft record "
                     "0x%llx failed (error %d).",
                     static_cast<ull>(base_ni->mft_no), err);
    }
  }
  // The cursor works on the mapped record, so it is closed before the record is unmapped.
  ntfs_attr_cursor_close(ctx);
  NInoSet(base_ni, NInoRecordDirty);
  ntfs_mft_record_unmap(base_ni);
}

}  // namespace

// Walks the attributes of one mapped record, frees the clusters they map and then marks the record
// free. `ni` is the file and supplies times, attributes and the number for messages; `rec_ni` owns
// the record `m` and is either `ni` itself or one of its extents. Errors are logged and not
// returned: the record ends up marked free in each case.
void ntfs_mft_record_free_all(ntfs_inode* ni, ntfs_inode* rec_ni, ntfs_mft_record* m) {
  static const char fn[] = "ntfs_mft_record_free_all";
  ntfs_volume* vol = ni->vol;
  const uint32_t in_use = m->bytes_in_use;
  auto* base = reinterpret_cast<uint8_t*>(m);
  // With a used size beyond the allocated size the walk does not start, but the record is still
  // marked free below.
  bool corrupt = in_use > m->bytes_allocated;
  uint32_t ofs = m->attrs_offset;
  while (!corrupt) {
    // Type and length, the first 8 bytes, must lie in the used part before they are read.
    if (ofs + 8 > in_use) {
      corrupt = true;
      break;
    }
    auto* a = reinterpret_cast<ntfs_attr_record*>(base + ofs);
    if (a->type == AT_TERMINATOR) break;
    // A zero length would loop forever, and 24 bytes is the least an attribute header takes.
    if (a->length == 0 || ofs + a->length > in_use || a->length < 24) {
      corrupt = true;
      break;
    }
    if (a->non_resident == 1) {
      // The allocated size counts only in the first extent, the one with lowest VCN 0. A later
      // extent holds clusters whatever that field says; a first extent with allocated size 0 holds
      // none.
      const bool holds = a->length >= 0x40 && (a->nonres.lowest_vcn != 0 || a->nonres.allocated_size != 0);
      if (holds && a->nonres.highest_vcn >= a->nonres.lowest_vcn) {
        ntfs_runlist rl;
        ntfs_rl_init(&rl);
        int err = ntfs_mapping_pairs_decompress(vol, a, &rl);
        if (err != 0) {
          ntfs_log_error(fn, vol->mp,
                         "Cannot free some allocated space belonging to mft_no 0x%llx because the decompression of "
                         "the mapping pairs array failed (error %d).  Run chkdsk to recover the lost space.",
                         static_cast<ull>(ni->mft_no), err);
          NVolSetErrors(vol, kModule, __LINE__);
        } else {
          // Only $DATA of a file numbered NTFS_SYSTEM_RECORDS or higher is freed as data. Indexes,
          // attribute lists and the like, and everything a system file owns, are freed as
          // metadata.
          const int kind = a->type != AT_DATA || ni->mft_no < NTFS_SYSTEM_RECORDS ? NTFS_FREE_METADATA : NTFS_FREE_DATA;
          // The VCN range includes both ends: an extent from VCN 16 to 31 frees 31 - 16 + 1 = 16
          // clusters.
          err = ntfs_cluster_free_from_rl_kind(vol, rl.rl, a->nonres.lowest_vcn,
                                               a->nonres.highest_vcn - a->nonres.lowest_vcn + 1, nullptr, kind);
          if (err != 0) {
            ntfs_log_error(fn, vol->mp,
                           "Failed to free some allocated clusters belonging to mft_no 0x%llx (error %d).  Run chkdsk "
                           "to recover the lost space.",
                           static_cast<ull>(ni->mft_no), err);
            NVolSetErrors(vol, kModule, __LINE__);
          }
        }
        ntfs_rl_free(&rl);
      }
    } else if (a->type == AT_STANDARD_INFORMATION && a->non_resident == 0 &&
               a->resident.value_length >= 48 &&
               static_cast<uint32_t>(a->resident.value_offset) + 48 <= a->length) {
      // The freed record gets the inode's current times and attributes, which may be newer than
      // those last written to it. The test above makes sure that the 48 bytes lie inside the
      // attribute.
      auto* si = reinterpret_cast<ntfs_standard_information*>(base + ofs + a->resident.value_offset);
      si->last_data_change_time = utc2ntfs(ntfs_time_get(ni->last_data_change_time));
      si->last_mft_change_time = utc2ntfs(ntfs_time_get(ni->last_mft_change_time));
      si->last_access_time = utc2ntfs(ntfs_time_get(ni->last_access_time));
      si->file_attributes = ni->file_attributes;
    }
    ofs += a->length;
  }
  // Corruption ends only the walk: clusters of the attributes before it have already been freed.
  if (corrupt) {
    ntfs_log_error(fn, vol->mp,
                   "Found corrupt attribute whilst releasing deleted mft_no 0x%llx.  Run chkdsk to recover lost space "
                   "and fix any other inconsistencies.",
                   static_cast<ull>(rec_ni->mft_no));
    NVolSetErrors(vol, kModule, __LINE__);
  }
  m->flags &= static_cast<uint16_t>(~MFT_RECORD_IN_USE);
  // Raising the number makes old references to this record recognizable as stale. 7 becomes 8, and
  // 0xFFFF becomes 1, not 0, because 0 in a reference means that the number is not checked.
  m->sequence_number = m->sequence_number == 0xFFFF ? 1 : static_cast<uint16_t>(m->sequence_number + 1);
  // The inode must agree with its record, which has just changed.
  rec_ni->seq_no = m->sequence_number;
  NInoSet(rec_ni, NInoRecordDirty);
}

// Entered with ni->lock held exclusively and, for a stream, base_ni->lock too; both are released
// here. Failures to free are logged by the helpers, and the result is always 0.
int ntfs_inode_delete_body(ntfs_inode* ni, ntfs_inode* base_ni, vnode_t vp, bool recycle) {
  static const char fn[] = "ntfs_inode_delete_body";
  ntfs_volume* vol = ni->vol;
  // Marked while the lock is still held, so whoever gets the lock next finds the inode deleted.
  ntfs_inode_mark_deleted(ni);
  ntfs_inode_pending_free_clear(ni);
  lck_rw_unlock_exclusive(ni->lock);
  wakeup(ni);

  if (vp != nullptr) {
    // Cached buffers and pages go before the clusters do. A late write from the cache could
    // otherwise land in clusters that already belong to another file.
    int err = buf_invalidateblks(vp, 0, 0, 0);
    if (err != 0) ntfs_log_error(fn, vol->mp, "Failed to invalidate cached buffers (error %d).", err);
    if (vnode_isreg(vp)) {
      err = ubc_msync(vp, 0, ubc_getsize(vp), nullptr, UBC_INVALIDATE);
      if (err != 0) ntfs_log_error(fn, vol->mp, "Failed to invalidate cached pages (error %d).", err);
    }
    if (recycle) vnode_recycle(vp);
  }

  if (ni == base_ni) {
    j_inode_freed(ni);
    FreeBaseInode(ni);
  } else {
    // Apart from base inodes, only named $DATA streams can be deleted through this path.
    if (ni->type != AT_DATA || ni->name_len == 0) {
      panic("%s(): ni != base_ni && (ni->type != AT_DATA || !ni->name_len)\n", fn);
    }
    FreeNamedStream(ni, base_ni);
    lck_rw_unlock_exclusive(base_ni->lock);
  }
  // Taken after the changes above, so that the ticket covers them.
  ni->journal_ticket = j_commit_ticket(vol);
  return 0;
}

// Called after a name was removed: frees the file at once if nobody uses it, and otherwise leaves
// it to the last reference. Attribute inodes and files that still have a name are left alone.
void ntfs_f2_free(ntfs_inode* ni, vnode_t vp) {
  ntfs_volume* vol = ni->vol;
  if (NIno(ni, NInoAttr) || ni->link_count != 0) return;
  if ((ntfs_tunable(NTFS_TUN_journal) & NTFS_JOURNAL_FREE_AT_REMOVE) && j_wal_active(vol) && !NIno(ni, NInoParked)) {
    // A cheap look without the lock; a busy file is only counted here.
    if (ni->nr_opens != 0 || (vp != nullptr && vnode_isinuse(vp, 0))) {
      ntfs_stat_inc(NTFS_STAT_f2_busy);
    } else {
      lck_rw_lock_exclusive(ni->lock);
      // The same conditions again, now under the lock, because an open, a new link or another
      // deletion may have come in between.
      if (NIno(ni, NInoDeleted) || ni->link_count != 0 || ni->nr_opens != 0 || NIno(ni, NInoParked)) {
        lck_rw_unlock_exclusive(ni->lock);
        return;
      }
      ntfs_stat_inc(NTFS_STAT_f2_deletes);
      // Releases ni->lock. The vnode is not recycled, as `recycle` is false.
      ntfs_inode_delete_body(ni, ni, vp, false);
    }
    // Left to its last close, which may come after a crash the log would
    // not cover: the dirty bit goes to disk (once per spell of removes).
    if (NIno(ni, NInoPendingFree) && !NIno(ni, NInoParked)) j_free_risk(vol, J_FREE_RISK_AT_CLOSE);
  }
  // Not freed here: the last reference frees it (inactive), also the
  // caller's own reference to a file nobody opened.
  if (vp != nullptr && !NIno(ni, NInoDeleted)) vnode_setneedinactive(vp);
}
