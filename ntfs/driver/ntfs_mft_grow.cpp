// $MFT and MFT bitmap growth: what a record allocation does when the MFT
// bitmap has no free record left.
//
//   MFT bitmap   one more cluster (in place after its last run when that
//                cluster is free), then 8 more initialized (zeroed) bytes
//   $MFT/$DATA   more clusters in the MFT zone: an eighth of $MFT when that
//                comes in fewer than 3 runs, else the growth step, else one
//                record's worth
//   new records  formatted ("FILE", not in use) up to the growth step and
//                written at once, with the records of $MFT that describe
//                them, under durable growth
//
// Record 0 keeps $MFT/$DATA's mapping pairs as long as they fit.  When they
// no longer do, the tail of the attribute moves into an extension record
// taken from records 16-23 (kept for that use, never given to files) and
// record 0 gains an $ATTRIBUTE_LIST; record 0 always maps records 0-23 itself,
// so that every extension record of $MFT can be read through record 0 alone:
//
//   record 0:  $STANDARD_INFORMATION $ATTRIBUTE_LIST $FILE_NAME
//              $DATA [0, s-1] $BITMAP
//   record 16: $DATA [s, end]
//
// Locks: the callers hold the MFT bitmap lock exclusive, and the MFT bitmap
// inode's runlist lock exclusive for the bitmap growth or $MFT's runlist lock
// exclusive for the $MFT growth.  Device writes through the $MFT vnode map
// blocks under $MFT's runlist lock, so the durable write runs with that lock
// released (the MFT bitmap lock still keeps other growths out).

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "kvfs/kpi/buf.h"
#include "kvfs/kpi/disk.h"
#include "kvfs/kpi/ubc.h"
#include "kvfs/kpi/vfs.h"
#include "kvfs/kpi/vnode.h"
#include "kvfs/kshim_fatal.h"

#include "ntfs/core/ntfs_log.h"
#include "ntfs/driver/ntfs_attr.h"
#include "ntfs/driver/ntfs_bitmap.h"
#include "ntfs/driver/ntfs_deferred_free.h"
#include "ntfs/driver/ntfs_inode.h"
#include "ntfs/driver/ntfs_lcnalloc.h"
#include "ntfs/driver/ntfs_mft.h"
#include "ntfs/driver/ntfs_runlist.h"
#include "ntfs/driver/ntfs_sysctl.h"
#include "ntfs/driver/ntfs_vfsops.h"
#include "ntfs/driver/ntfs_volume.h"
#include "platform/errno/qerrno.h"

// The pieces of the $MFT buffers that span runs, in the order noted (a
// buffer spans runs only where a run of $MFT ends inside it: a few).
// Guarded by the volume's mft_splits_lock.
struct ntfs_mft_splits {
  struct Piece {
    int64_t device_byte;
    int64_t bytes;
  };
  struct Split {
    int64_t ofs;  // the buffer's first byte in $MFT
    int64_t bytes;
    std::vector<Piece> pieces;
  };
  std::vector<Split> list;
};

bool ntfs_mft_split_map(ntfs_volume* vol, int64_t ofs, daddr64_t* block, int64_t* run) {
  bool found = false;
  lck_spin_lock(vol->mft_splits_lock);
  if (const ntfs_mft_splits* t = vol->mft_splits; t != nullptr) {
    for (const auto& s : t->list) {
      if (ofs < s.ofs || ofs >= s.ofs + s.bytes) continue;
      int64_t at = s.ofs;
      for (const auto& p : s.pieces) {
        if (ofs < at + p.bytes) {
          *block = (p.device_byte + (ofs - at)) >> vol->sector_size_shift;
          *run = at + p.bytes - ofs;
          found = true;
          break;
        }
        at += p.bytes;
      }
      break;
    }
  }
  lck_spin_unlock(vol->mft_splits_lock);
  return found;
}

void ntfs_mft_splits_free(ntfs_volume* vol) {
  delete vol->mft_splits;
  vol->mft_splits = nullptr;
  if (vol->mft_splits_lock != nullptr) lck_spin_free(vol->mft_splits_lock, ntfs_lock_grp);
  vol->mft_splits_lock = nullptr;
}

namespace {

constexpr char kInconsistent[] = "  Leaving inconsistent metadata.  Unmount and run chkdsk.";
constexpr char kModule[] = "ntfs_mft";
constexpr int64_t kMaxRecords = int64_t{1} << 32;
// Records 16-23 hold $MFT's own extension records.
constexpr int64_t kFirstExtRecord = FILE_mft_data_extension;
constexpr int64_t kFirstUserRecord = FILE_first_user;

// A copy of attribute record `a` to put back when a change of it fails.
struct SavedRecord {
  std::vector<uint8_t> bytes;
  void Save(const ntfs_attr_record* a) {
    const auto* p = reinterpret_cast<const uint8_t*>(a);
    bytes.assign(p, p + a->length);
  }
  // Back to the saved length and bytes: 0 or ENOSPC.
  int Restore(ntfs_mft_record* m, ntfs_attr_record* a) const {
    if (int e = ntfs_attr_record_resize(m, a, static_cast<uint32_t>(bytes.size()))) return e;
    std::memcpy(a, bytes.data(), bytes.size());
    return 0;
  }
};

// Rebuilds the mapping pairs of extent `a` (in `m`) from its lowest VCN to
// `last_vcn` of `rl`, resizing the record, and sets its highest VCN.  0;
// ENOSPC when the record cannot hold them (the record untouched); EIO.
int PutMappingPairs(ntfs_volume* vol, ntfs_mft_record* m, ntfs_attr_record* a, const ntfs_run_entry* rl,
                    VCN last_vcn, const char* fn, const char* what) {
  const VCN low = a->nonres.lowest_vcn;
  uint32_t size = 0;
  int err = ntfs_get_size_for_mapping_pairs(vol, rl, low, last_vcn, &size);
  if (err != 0) {
    ntfs_log_error(fn, vol->mp, "Get size for mapping pairs failed for %s attribute extent.", what);
    return Q_EIO;
  }
  const uint32_t ofs = a->nonres.mapping_pairs_offset;
  err = ntfs_attr_record_resize(m, a, ofs + size);
  if (err != 0) return err;
  err = ntfs_mapping_pairs_build(vol, reinterpret_cast<uint8_t*>(a) + ofs, a->length - ofs, rl, low, last_vcn,
                                 nullptr);
  if (err != 0) {
    ntfs_log_error(fn, vol->mp, "Failed to build mapping pairs array of %s attribute (error %d).", what, err);
    return Q_EIO;
  }
  a->nonres.highest_vcn = last_vcn;
  return 0;
}

// Frees `count` clusters from `lcn`, mapped at `vcn`, given back by a growth
// that failed.
int GiveBackClusters(ntfs_volume* vol, VCN vcn, LCN lcn, int64_t count) {
  const ntfs_run_entry rl[2] = {{vcn, lcn, count}, {vcn + count, LCN_ENOENT, 0}};
  return ntfs_cluster_free_from_rl(vol, rl, vcn, count, nullptr);
}

// Merges the runs an allocation returned (from the attribute's end on) into
// its runlist, whose end marker says that nothing follows: the merge
// takes the marker for "not mapped" meanwhile.  0 or the merge's error,
// with both runlists as they were.
int AppendRuns(ntfs_runlist* rl, ntfs_runlist* runs) {
  ntfs_run_entry* end = rl->elements != 0 ? &rl->rl[rl->elements - 1] : nullptr;
  if (end != nullptr && end->lcn == LCN_ENOENT) end->lcn = LCN_RL_NOT_MAPPED;
  const int err = ntfs_rl_merge(rl, runs);
  if (err != 0 && end != nullptr) end->lcn = LCN_ENOENT;
  return err;
}

int RunsWithClusters(const ntfs_runlist& rl) {
  int n = 0;
  for (uint32_t i = 0; i < rl.elements; i++) n += rl.rl[i].length > 0 && rl.rl[i].lcn >= 0;
  return n;
}

// Maps record 0 of $MFT and finds the extent of `type` ($DATA or $BITMAP)
// that holds `vcn`.
struct RecordZero {
  ntfs_inode* mft = nullptr;
  ntfs_mft_record* m = nullptr;
  ntfs_attr_cursor ctx{};
  bool mapped = false;

  int Map(ntfs_volume* vol, bool mft_locked, const char* fn) {
    mft = vol->mft_ni;
    if (int e = ntfs_mft_record_map_ext(mft, &m, mft_locked)) {
      ntfs_log_error(fn, vol->mp, "Failed to map mft record.");
      return e;
    }
    mapped = true;
    ntfs_attr_cursor_init(&ctx, mft, m);
    if (mft_locked) ctx.flags |= NTFS_CURSOR_MFT_LOCKED;
    return 0;
  }
  int Find(uint32_t type, VCN vcn) {
    ntfs_attr_cursor_rewind(&ctx);
    const int e = ntfs_attr_lookup(type, AT_NO_NAME, 0, vcn, nullptr, 0, &ctx);
    if (e == 0 && !ctx.a->non_resident) return Q_EIO;
    return e == Q_ENOENT ? Q_EIO : e;
  }
  // The record the cursor stands in changed.
  void Dirty() {
    NInoSet(ctx.ni, NInoRecordDirty);
    NInoSet(mft, NInoRecordDirty);
  }
  // The ordinary end: may wait for the record's buffer, and a wait that
  // gives up unwinds from here.  Every path that maps calls it.
  void Unmap() {
    if (!mapped) return;
    mapped = false;
    ntfs_attr_cursor_release(&ctx);
    ntfs_mft_record_unmap(mft);
  }
  // Reached with the record still mapped only while a fatal unwinds the
  // thread: the volume is poisoned and stays so, and an unmap would wait for
  // buffers and locks that a failed thread may hold (a fatal thrown from a
  // destructor ends the process).  The record stays mapped.
  ~RecordZero() noexcept {
    if (mapped && kvfs_poisoned() == 0) Unmap();
  }
};

// The common end of a failed growth: the runlist cut back to `clusters` and
// the extent's attribute record (when one was changed) put back as saved.
// A failure here leaves the volume marked with errors.
void UndoRunlistAndRecord(ntfs_volume* vol, const char* fn, ntfs_runlist* rl, int64_t clusters, RecordZero* r0,
                          ntfs_attr_record* a, SavedRecord* saved) {
  if (int e = ntfs_rl_truncate_nolock(vol, rl, clusters)) {
    ntfs_log_error(fn, vol->mp, "Failed to truncate attribute runlist s in error code path (error %d).%s", e,
                   kInconsistent);
    NVolSetErrors(vol, kModule, __LINE__);
  }
  if (a != nullptr && r0->mapped) {
    if (int e = saved->Restore(r0->ctx.m, a)) {
      ntfs_log_error(fn, vol->mp, "Failed to restore attribute record in error code path (error %d).%s", e,
                     kInconsistent);
      NVolSetErrors(vol, kModule, __LINE__);
    }
    r0->Dirty();
  }
}

}  // namespace

// ---- the MFT bitmap ------------------------------------------------------------------

int ntfs_mft_bitmap_extend_allocation_nolock(ntfs_volume* vol) {
  static const char fn[] = "ntfs_mft_bitmap_extend_allocation_nolock";
  ntfs_inode* bmp = vol->mftbmp_ni;
  const uint8_t cs_shift = vol->cluster_size_shift;
  const ntfs_inode_sizes sizes = ntfs_inode_sizes_get(bmp);
  const VCN last = (sizes.allocated - 1) >> cs_shift;
  ntfs_run_entry* run = nullptr;
  int err = sizes.allocated > 0 ? ntfs_attr_find_vcn_nolock(bmp, last, &run, nullptr) : Q_ENOENT;
  if (err != 0 || run->length == 0 || run->lcn < 0 || run[1].length != 0) {
    ntfs_log_error(fn, vol->mp, "Failed to determine last allocated cluster of mft bitmap attribute.");
    return err == Q_ENOMEM ? err : Q_EIO;
  }
  const LCN next = run->lcn + run->length;
  // The cluster after the last run, when it is free.
  bool in_place = false;
  ntfs_inode* lcnbmp = vol->lcnbmp_ni;
  lck_rw_lock_exclusive(vol->lcnbmp_lock);
  if (lcnbmp == nullptr || lcnbmp->vn == nullptr || vnode_get(lcnbmp->vn) != 0) {
    ntfs_log_error(fn, vol->mp, "Failed to get vnode for $Bitmap.");
    lck_rw_unlock_exclusive(vol->lcnbmp_lock);
    return Q_EIO;
  }
  lck_rw_lock_shared(lcnbmp->rl.lock);
  if (next < vol->nr_clusters && vol->lcnalloc != nullptr) {
    const ntfs_bitmap_pages* pages = &vol->lcnalloc->pages;
    ntfs_bitmap_page page{};
    err = pages->map(pages->ctx, (next >> 3) & ~static_cast<int64_t>(PAGE_MASK), &page);
    if (err != 0) {
      ntfs_log_error(fn, vol->mp, "Failed to read from lcn bitmap.");
    } else {
      const bool used = (page.addr[(next >> 3) & PAGE_MASK] >> (next & 7)) & 1;
      pages->unmap(pages->ctx, &page, false);
      ntfs_fresh_frees_promote(vol);
      if (!used && !ntfs_fresh_free_contains(vol, next) && ntfs_lcn_bits_set(vol, next, 1, 1, false) == 0) {
        in_place = true;
        if (vol->nr_free_clusters > 0) vol->nr_free_clusters--;
        vol->bitmap_generation.fetch_add(1);
      }
    }
  }
  lck_rw_unlock_shared(lcnbmp->rl.lock);
  vnode_put(lcnbmp->vn);
  lck_rw_unlock_exclusive(vol->lcnbmp_lock);
  if (err != 0) return err;
  LCN lcn = next;
  if (in_place) {
    run->length++;
    run[1].vcn++;
  } else {
    ntfs_runlist runs{};
    err = ntfs_cluster_alloc(vol, last + 1, 1, next < vol->nr_clusters ? next : -1, DATA_ZONE, true, &runs);
    if (err != 0) {
      ntfs_log_error(fn, vol->mp, "Failed to allocate a cluster for the mft bitmap.");
      return err == Q_ENOMEM || err == Q_ENOSPC ? err : Q_EIO;
    }
    lcn = runs.rl[0].lcn;
    err = AppendRuns(&bmp->rl.rl, &runs);
    if (err != 0) {
      ntfs_log_error(fn, vol->mp, "Failed to merge runlists for mft bitmap.");
      ntfs_rl_free(&runs);
      if (int e = GiveBackClusters(vol, last + 1, lcn, 1)) {
        ntfs_log_error(fn, vol->mp, "Failed to release allocated cluster (error %d).%s", e, kInconsistent);
        NVolSetErrors(vol, kModule, __LINE__);
      }
      return err;
    }
  }
  // The attribute record: its mapping pairs and the allocated size.
  RecordZero r0;
  SavedRecord saved;
  ntfs_attr_record* a = nullptr;
  err = r0.Map(vol, false, fn);
  if (err == 0) {
    err = r0.Find(AT_BITMAP, last);
    if (err != 0) ntfs_log_error(fn, vol->mp, "Failed to find last attribute extent of mft bitmap attribute.");
  }
  if (err == 0) {
    a = r0.ctx.a;
    saved.Save(a);
    err = PutMappingPairs(vol, r0.ctx.m, a, bmp->rl.rl.rl, last + 1, fn, "mft bitmap");
    if (err == Q_ENOSPC) {
      ntfs_log_error(fn, vol->mp,
                     "Not enough space in this mft record to accomodate extended mft bitmap attribute extent.  "
                     "Cannot handle this yet.");
      ntfs_stat_inc(NTFS_STAT_mft_rec0_full);
      a = nullptr;
    } else if (err != 0) {
      ntfs_log_error(fn, vol->mp, "Failed to resize attribute record for mft bitmap attribute.");
      a = nullptr;
    }
  }
  if (err == 0) {
    r0.Dirty();
    if (a->nonres.lowest_vcn != 0 && (err = r0.Find(AT_BITMAP, 0)) != 0) {
      ntfs_log_error(fn, vol->mp, "Failed to find first attribute extent of mft bitmap attribute.");
      // The last extent changed: find it again to put it back.
      a = r0.Find(AT_BITMAP, last) == 0 ? r0.ctx.a : nullptr;
    }
  }
  if (err == 0) {
    r0.ctx.a->nonres.allocated_size += vol->cluster_size;
    r0.Dirty();
    lck_spin_lock(bmp->size_lock);
    bmp->allocated_size += vol->cluster_size;
    lck_spin_unlock(bmp->size_lock);
    r0.Unmap();
    return 0;
  }
  // Undo: the cluster, the runlist, the record.
  if (int e = GiveBackClusters(vol, last + 1, lcn, 1)) {
    ntfs_log_error(fn, vol->mp, "Failed to release allocated cluster in error code path (error %d).%s", e,
                   kInconsistent);
    NVolSetErrors(vol, kModule, __LINE__);
  }
  UndoRunlistAndRecord(vol, fn, &bmp->rl.rl, last + 1, &r0, a, &saved);
  r0.Unmap();
  return err;
}

int ntfs_mft_bitmap_extend_initialized_nolock(ntfs_volume* vol) {
  static const char fn[] = "ntfs_mft_bitmap_extend_initialized_nolock";
  ntfs_inode* bmp = vol->mftbmp_ni;
  const ntfs_inode_sizes old = ntfs_inode_sizes_get(bmp);
  const int64_t init = old.initialized + 8;
  const int64_t data = std::max(old.data, init);
  // Sets the sizes in the first extent and the inode.
  auto store = [&](int64_t i, int64_t d, bool undo) {
    RecordZero r0;
    int e = r0.Map(vol, false, fn);
    if (e == 0 && (e = r0.Find(AT_BITMAP, 0)) != 0) {
      ntfs_log_error(fn, vol->mp, "Failed to find first attribute extent of mft bitmap attribute%s.",
                     undo ? " in error code path" : "");
    }
    if (e == 0) {
      r0.ctx.a->nonres.initialized_size = i;
      r0.ctx.a->nonres.data_size = d;
      r0.Dirty();
      lck_spin_lock(bmp->size_lock);
      bmp->initialized_size = i;
      bmp->data_size = d;
      lck_spin_unlock(bmp->size_lock);
    }
    r0.Unmap();
    return e;
  };
  int err = store(init, data, false);
  if (err != 0) return err;
  if (data != old.data && ubc_setsize(bmp->vn, data) == 0) {
    ntfs_log_error(fn, vol->mp, "ubc_setsize() failed to grow the mft bitmap.");
    NVolSetErrors(vol, kModule, __LINE__);
  }
  err = ntfs_attr_set(bmp, old.initialized, 8, 0);
  if (err == 0) return 0;
  ntfs_log_error(fn, vol->mp, "Failed to write to mft bitmap.");
  if (int e = store(old.initialized, old.data, true)) {
    ntfs_log_error(fn, vol->mp, "Failed to map mft record in error code path (error %d).%s", e, kInconsistent);
    NVolSetErrors(vol, kModule, __LINE__);
  } else if (data != old.data && ubc_setsize(bmp->vn, old.data) == 0) {
    ntfs_log_error(fn, vol->mp,
                   "Failed to restore UBC size.  Leaving UBC size out of sync with attribute data size.");
    NVolSetErrors(vol, kModule, __LINE__);
  }
  return err;
}

// ---- $MFT's own extension records in 16-23 ----------------------------------------------

int64_t ntfs_mft_ext_record_get(ntfs_volume* vol, uint64_t base_ref, uint16_t* seq) {
  static const char fn[] = "ntfs_mft_ext_record_get";
  ntfs_deferred* d = vol->deferred;
  if (d == nullptr || d->mftbmp_pages.map == nullptr) return -1;
  ntfs_bitmap_page page{};
  if (d->mftbmp_pages.map(d->mftbmp_pages.ctx, 0, &page) != 0) return -1;
  const uint8_t used = page.addr[kFirstExtRecord / 8];
  d->mftbmp_pages.unmap(d->mftbmp_pages.ctx, &page, false);
  for (int64_t r = kFirstExtRecord; r < kFirstUserRecord; r++) {
    if ((used >> (r & 7)) & 1) continue;
    buf_t bp = nullptr;
    uint8_t* rec = nullptr;
    if (ntfs_mft_record_buffer_map(vol, r, &bp, &rec, fn, "") != 0) continue;
    auto* m = reinterpret_cast<ntfs_mft_record*>(rec);
    uint16_t s = 1;
    if (m->magic == NTFS_MAGIC_FILE) {
      if (m->flags & MFT_RECORD_IN_USE) {
        buf_unmap(bp);
        buf_brelse(bp);
        continue;
      }
      s = static_cast<uint16_t>(m->sequence_number + 1);
      if (s == 0) s = 1;
    }
    ntfs_mft_buffer_capture(vol, static_cast<uint64_t>(r), rec, true);
    if (ntfs_mft_record_lay_out(vol, static_cast<uint64_t>(r), rec) != 0 ||
        ntfs_mftbmp_bits_set(vol, r, 1, 1, false) != 0) {
      buf_unmap(bp);
      buf_brelse(bp);
      return -1;
    }
    m->sequence_number = s;
    m->flags = MFT_RECORD_IN_USE;
    m->base_mft_record = base_ref;
    ntfs_mft_buffer_capture(vol, static_cast<uint64_t>(r), rec, false);
    buf_unmap(bp);
    if (int e = buf_bdwrite(bp)) {
      ntfs_log_error(fn, vol->mp, "Failed to write buffer of mft record 0x%llx (error %d).  Run chkdsk.",
                     static_cast<unsigned long long>(r), e);
      NVolSetErrors(vol, kModule, __LINE__);
    }
    if (vol->nr_free_mft_records > 0) vol->nr_free_mft_records--;
    *seq = s;
    return r;
  }
  ntfs_stat_inc(NTFS_STAT_mft_ext_none);
  return -1;
}

void ntfs_mft_ext_record_put(ntfs_volume* vol, int64_t record) {
  static const char fn[] = "ntfs_mft_ext_record_put";
  buf_t bp = nullptr;
  uint8_t* rec = nullptr;
  int err = ntfs_mft_record_buffer_map(vol, record, &bp, &rec, fn, "");
  if (err == 0) {
    ntfs_mft_buffer_capture(vol, static_cast<uint64_t>(record), rec, true);
    reinterpret_cast<ntfs_mft_record*>(rec)->flags &= static_cast<uint16_t>(~MFT_RECORD_IN_USE);
    ntfs_mft_buffer_capture(vol, static_cast<uint64_t>(record), rec, false);
    buf_unmap(bp);
    err = buf_bdwrite(bp);
  }
  if (err == 0) err = ntfs_mftbmp_bits_set(vol, record, 1, 0, false);
  if (err != 0) {
    ntfs_log_error(fn, vol->mp, "Failed to free mft record 0x%llx in $MFT/$BITMAP.  Run chkdsk.",
                   static_cast<unsigned long long>(record));
    NVolSetErrors(vol, kModule, __LINE__);
    return;
  }
  vol->nr_free_mft_records++;
}

namespace {

// A 32-byte entry of $MFT's attribute list (every attribute of $MFT is
// unnamed).
void PutListEntry(uint8_t* p, uint32_t type, VCN lowest_vcn, uint64_t mref, uint16_t instance) {
  std::memset(p, 0, 32);
  ntfs_attr_list_entry e{};
  e.type = type;
  e.length = 32;
  e.name_offset = NTFS_ATTR_LIST_NAME_OFFSET;
  e.lowest_vcn = lowest_vcn;
  e.mft_reference = mref;
  e.instance = instance;
  std::memcpy(p, &e, sizeof e);
}

// Writes a non-resident $DATA extent [s, last_vcn] of $MFT into the empty
// extension record `record`.  REQUIRES: $MFT's runlist lock exclusive.
int PutExtent(ntfs_volume* vol, int64_t record, VCN s, VCN last_vcn, uint32_t mp_size) {
  static const char fn[] = "ntfs_mft_data_extent_add";
  buf_t bp = nullptr;
  uint8_t* rec = nullptr;
  int err = ntfs_mft_record_buffer_map(vol, record, &bp, &rec, fn, "");
  if (err != 0) return err;
  ntfs_mft_buffer_capture(vol, static_cast<uint64_t>(record), rec, true);
  auto* m = reinterpret_cast<ntfs_mft_record*>(rec);
  auto* a = reinterpret_cast<ntfs_attr_record*>(rec + m->attrs_offset);
  err = ntfs_attr_record_make_space(m, a, NTFS_ATTR_NONRES_HEADER_SIZE + mp_size);
  if (err == 0) {
    a->type = AT_DATA;
    a->non_resident = 1;
    a->name_offset = NTFS_ATTR_NONRES_HEADER_SIZE;
    a->instance = m->next_attr_instance;
    m->next_attr_instance = static_cast<uint16_t>(m->next_attr_instance + 1);
    a->nonres.lowest_vcn = s;
    a->nonres.mapping_pairs_offset = NTFS_ATTR_NONRES_HEADER_SIZE;
    err = ntfs_mapping_pairs_build(vol, rec + m->attrs_offset + NTFS_ATTR_NONRES_HEADER_SIZE,
                                   a->length - NTFS_ATTR_NONRES_HEADER_SIZE, vol->mft_ni->rl.rl.rl, s, last_vcn,
                                   nullptr);
    a->nonres.highest_vcn = last_vcn;
    if (err != 0) ntfs_attr_record_cut(m, a);
  }
  ntfs_mft_buffer_capture(vol, static_cast<uint64_t>(record), rec, false);
  buf_unmap(bp);
  if (int e = buf_bdwrite(bp); e != 0 && err == 0) err = e;
  if (err != 0) {
    ntfs_log_error(fn, vol->mp, "Failed to build the new extent of $MFT/$DATA in mft record 0x%llx (error %d).",
                   static_cast<unsigned long long>(record), err);
  }
  return err;
}

}  // namespace

int ntfs_mft_data_extent_add(ntfs_volume* vol, ntfs_attr_cursor* ctx, VCN first_vcn, VCN last_vcn) {
  static const char fn[] = "ntfs_mft_data_extent_add";
  ntfs_inode* mft = vol->mft_ni;
  if ((ntfs_tunable(NTFS_TUN_mft_grow) & 4) == 0 || (ntfs_tunable(NTFS_TUN_c3_order) & 1) == 0 ||
      NIno(mft, NInoAttrListNonRes)) {
    return Q_ENOSPC;
  }
  const bool has_list = NIno(mft, NInoAttrList);
  const bool in_base = ctx->ni == mft;
  ntfs_mft_record* m0 = in_base ? ctx->m : ctx->base_m;
  ntfs_attr_record* a = ctx->a;
  if (m0 == nullptr || (!has_list && (!in_base || a->nonres.lowest_vcn != 0))) return Q_EIO;
  const uint32_t rec_size = vol->mft_record_size;
  const ntfs_run_entry* rl = mft->rl.rl.rl;

  // Where the new extent starts.  Record 0 keeps at least the clusters of
  // records 0-23, and the run that holds the last of them.
  VCN s = first_vcn;
  uint32_t kept_size = 0;  // record 0's $DATA after the split
  if (in_base) {
    if (a->nonres.lowest_vcn != 0) return Q_EIO;
    const VCN bound = (kFirstUserRecord * rec_size + vol->cluster_size - 1) >> vol->cluster_size_shift;
    const ntfs_run_entry* run = ntfs_rl_find_vcn_nolock(mft->rl.rl.rl, bound - 1);
    if (run == nullptr || run->length == 0) return Q_EIO;
    s = std::min<VCN>(run->vcn + run->length, first_vcn);
    if (s < bound) return Q_ENOSPC;
    uint32_t mp = 0;
    if (ntfs_get_size_for_mapping_pairs(vol, rl, 0, s - 1, &mp) != 0) return Q_EIO;
    kept_size = ntfs_align8(a->nonres.mapping_pairs_offset + mp);
  }
  uint32_t mp_size = 0;
  if (ntfs_get_size_for_mapping_pairs(vol, rl, s, last_vcn, &mp_size) != 0) return Q_EIO;
  if (ntfs_align8(NTFS_ATTR_NONRES_HEADER_SIZE + mp_size) > rec_size - 8 * (rec_size / 2048) - 64) return Q_ENOSPC;

  // The new list: the present one, or one entry per attribute of record 0.
  std::vector<uint8_t> list;
  if (has_list) {
    lck_rw_lock_shared(mft->attr_list_lock);
    list.assign(mft->attr_list, mft->attr_list + mft->attr_list_size);
    lck_rw_unlock_shared(mft->attr_list_lock);
  } else {
    const uint64_t ref0 = ntfs_mref_make(FILE_MFT, mft->seq_no);
    auto* p = reinterpret_cast<uint8_t*>(m0);
    for (uint32_t ofs = m0->attrs_offset; ofs + 8 <= m0->bytes_in_use;) {
      const auto* r = reinterpret_cast<const ntfs_attr_record*>(p + ofs);
      if (r->type == AT_TERMINATOR || r->length == 0) break;
      if (r->name_length != 0) return Q_ENOSPC;
      list.resize(list.size() + 32);
      PutListEntry(list.data() + list.size() - 32, r->type, r->non_resident ? r->nonres.lowest_vcn : 0, ref0,
                   r->instance);
      ofs += r->length;
    }
  }
  // After the last $DATA entry.
  size_t at = 0;
  for (size_t ofs = 0; ofs + sizeof(ntfs_attr_list_entry) <= list.size();) {
    ntfs_attr_list_entry e;
    std::memcpy(&e, list.data() + ofs, sizeof e);
    if (e.length == 0 || e.type > AT_DATA) break;
    ofs += e.length;
    at = ofs;
  }
  const uint32_t new_list = static_cast<uint32_t>(list.size()) + 32;
  // Record 0 must take the list (resident) and the shrunk $DATA.
  ntfs_attr_record* al = nullptr;
  int64_t need = 0;
  if (has_list) {
    ntfs_attr_cursor lc;
    ntfs_attr_cursor_init(&lc, mft, m0);
    if (ntfs_attr_find_in_mft_record(AT_ATTRIBUTE_LIST, AT_NO_NAME, 0, nullptr, 0, &lc) != 0) return Q_EIO;
    al = lc.a;
    need += int64_t{ntfs_align8(al->resident.value_offset + new_list)} - al->length;
  } else {
    need += ntfs_align8(NTFS_ATTR_RESIDENT_HEADER_SIZE + new_list);
  }
  if (in_base) need += int64_t{kept_size} - a->length;
  if (need > int64_t{m0->bytes_allocated} - m0->bytes_in_use) return Q_ENOSPC;

  // The extension record and the extent in it.
  uint16_t seq = 0;
  const int64_t record = ntfs_mft_ext_record_get(vol, ntfs_mref_make(FILE_MFT, mft->seq_no), &seq);
  if (record < 0) return Q_ENOSPC;
  int err = PutExtent(vol, record, s, last_vcn, mp_size);
  if (err != 0) {
    ntfs_mft_ext_record_put(vol, record);
    return err;
  }
  list.insert(list.begin() + static_cast<std::ptrdiff_t>(at), 32, 0);
  PutListEntry(list.data() + at, AT_DATA, s, ntfs_mref_make(static_cast<uint64_t>(record), seq), 0);

  // Record 0: $DATA ends at s - 1, and the list goes in.  Nothing here can
  // run out of room (checked above).
  if (in_base) err = PutMappingPairs(vol, m0, a, rl, s - 1, fn, "mft data");
  if (err == 0 && al != nullptr) {
    err = ntfs_attr_value_resize(m0, al, new_list);
    if (err == 0) std::memcpy(reinterpret_cast<uint8_t*>(al) + al->resident.value_offset, list.data(), new_list);
  } else if (err == 0) {
    auto* p = reinterpret_cast<uint8_t*>(m0);
    uint32_t ofs = m0->attrs_offset;
    while (ofs + 8 <= m0->bytes_in_use) {
      const auto* r = reinterpret_cast<const ntfs_attr_record*>(p + ofs);
      if (r->type == AT_TERMINATOR || r->type > AT_ATTRIBUTE_LIST || r->length == 0) break;
      ofs += r->length;
    }
    auto* pos = reinterpret_cast<ntfs_attr_record*>(p + ofs);
    err = ntfs_attr_record_put(m0, pos, AT_ATTRIBUTE_LIST, nullptr, 0, new_list);
    if (err == 0) std::memcpy(p + ofs + pos->resident.value_offset, list.data(), new_list);
  }
  NInoSet(mft, NInoRecordDirty);
  if (err != 0) {
    ntfs_log_error(fn, vol->mp, "Failed to update mft record 0 for the new extent of $MFT/$DATA (error %d).%s",
                   err, kInconsistent);
    NVolSetErrors(vol, kModule, __LINE__);
    return Q_EIO;
  }
  // The inode's list image.
  const uint32_t alloc = (new_list + 1023) & ~1023u;
  auto* image = static_cast<uint8_t*>(kshim_alloc(alloc));
  if (image == nullptr) {
    ntfs_log_error(fn, vol->mp, "Failed to update mft record 0 for the new extent of $MFT/$DATA (error %d).%s",
                   Q_ENOMEM, kInconsistent);
    NVolSetErrors(vol, kModule, __LINE__);
    return Q_EIO;
  }
  std::memset(image, 0, alloc);
  std::memcpy(image, list.data(), new_list);
  lck_rw_lock_exclusive(mft->attr_list_lock);
  if (mft->attr_list != nullptr) kshim_free(mft->attr_list);
  mft->attr_list = image;
  mft->attr_list_size = new_list;
  mft->attr_list_alloc = alloc;
  NInoSet(mft, NInoAttrList);
  lck_rw_unlock_exclusive(mft->attr_list_lock);
  ntfs_stat_inc(NTFS_STAT_mft_ext_splits);
  return 0;
}

// ---- $MFT/$DATA ----------------------------------------------------------------------

int ntfs_mft_data_extend_allocation_nolock(ntfs_volume* vol) {
  static const char fn[] = "ntfs_mft_data_extend_allocation_nolock";
  ntfs_inode* mft = vol->mft_ni;
  const uint8_t cs_shift = vol->cluster_size_shift;
  const int64_t rec_size = vol->mft_record_size;
  const ntfs_inode_sizes sizes = ntfs_inode_sizes_get(mft);
  const VCN last = (sizes.allocated - 1) >> cs_shift;
  ntfs_run_entry* run = sizes.allocated > 0 ? ntfs_rl_find_vcn_nolock(mft->rl.rl.rl, last) : nullptr;
  if (run == nullptr || run->length == 0 || run->lcn < 0 || run[1].length != 0 || run[1].vcn != last + 1) {
    ntfs_log_error(fn, vol->mp, "Failed to determine last allocated cluster of mft data attribute.");
    return Q_EIO;
  }
  const LCN hint = run->lcn + run->length;
  // Sizes of a step, in clusters.
  const int64_t one = std::max<int64_t>(1, rec_size >> cs_shift);
  int64_t chunk = 16;
  if (ntfs_tunable(NTFS_TUN_c3_order) & 1) chunk = std::clamp<int64_t>(ntfs_tunable(NTFS_TUN_c3_mft_chunk), 16, 1024);
  const int64_t step = std::max(one, (chunk * rec_size) >> cs_shift);
  int64_t big = std::min<int64_t>(sizes.allocated / 8, int64_t{64} << 20) >> cs_shift;
  big -= big % one;
  std::vector<int64_t> tries;
  if ((ntfs_tunable(NTFS_TUN_mft_grow) & 2) && big > step) tries.push_back(big);
  tries.push_back(step);
  if (one < step) tries.push_back(one);
  const int64_t old_clusters = last + 1;
  auto too_many = [&](int64_t n) { return (((old_clusters + n) << cs_shift) / rec_size) >= kMaxRecords; };
  if (too_many(tries.back())) {
    ntfs_log_warning(fn, vol->mp,
                     "Cannot allocate mft record because the maximum number of inodes (2^32) has already been "
                     "reached.");
    return Q_ENOSPC;
  }
  while (tries.size() > 1 && too_many(tries.front())) tries.erase(tries.begin());

  // When the MFT zone has nothing left (data filled it while the volume was
  // full and stays there after space was freed elsewhere), the steps are
  // tried again from the data zones.
  const size_t zone_tries = tries.size();
  for (size_t i = tries[0] == big && big > step ? 1 : 0; i < zone_tries; i++) tries.push_back(tries[i]);
  ntfs_runlist runs{};
  int64_t n = 0;
  int err = Q_ENOSPC;
  for (size_t i = 0; i < tries.size(); i++) {
    n = tries[i];
    err = ntfs_cluster_alloc(vol, old_clusters, n, hint, i < zone_tries ? MFT_ZONE : DATA_ZONE, true, &runs);
    if (err == 0 && n == big && i == 0 && tries.size() > 1) {
      if (RunsWithClusters(runs) >= 3) {
        ntfs_stat_inc(NTFS_STAT_mft_grow_big_frag);
        // Nothing refers to these clusters yet: they are free again at
        // once, for the smaller step that follows.
        if (int e = ntfs_cluster_free_from_rl_kind(vol, runs.rl, old_clusters, -1, nullptr, NTFS_FREE_NOW)) {
          ntfs_log_error(fn, vol->mp, "Failed to release allocated cluster(s) (error %d).%s", e, kInconsistent);
          NVolSetErrors(vol, kModule, __LINE__);
        }
        ntfs_rl_free(&runs);
        err = Q_ENOSPC;
        continue;
      }
      ntfs_stat_inc(NTFS_STAT_mft_grow_big);
    }
    if (err != Q_ENOSPC) break;
  }
  if (err != 0) {
    ntfs_log_error(fn, vol->mp, "Failed to allocate the minimal number of clusters (%lld) for the mft data attribute.",
                   static_cast<long long>(one));
    return err == Q_ENOSPC || err == Q_ENOMEM ? err : Q_EIO;
  }
  // Keep the runs to give them back on failure.
  std::vector<ntfs_run_entry> taken(runs.rl, runs.rl + runs.elements);
  auto give_back = [&](const char* what) {
    if (int e = ntfs_cluster_free_from_rl(vol, taken.data(), old_clusters, n, nullptr)) {
      ntfs_log_error(fn, vol->mp, "Failed to release allocated cluster(s)%s (error %d).%s", what, e, kInconsistent);
      NVolSetErrors(vol, kModule, __LINE__);
    }
  };
  err = AppendRuns(&mft->rl.rl, &runs);
  if (err != 0) {
    ntfs_log_error(fn, vol->mp, "Failed to merge runlists for mft data attribute.");
    ntfs_rl_free(&runs);
    give_back("");
    return err;
  }
  const int64_t new_alloc = (old_clusters + n) << cs_shift;
  lck_spin_lock(mft->size_lock);
  mft->allocated_size = new_alloc;
  lck_spin_unlock(mft->size_lock);

  // Record 0 (or the extension record of the last extent).
  RecordZero r0;
  SavedRecord saved;
  ntfs_attr_record* a = nullptr;
  err = r0.Map(vol, true, fn);
  if (err == 0 && (err = r0.Find(AT_DATA, last)) != 0) {
    ntfs_log_error(fn, vol->mp, "Failed to find last attribute extent of mft data attribute.");
  }
  if (err == 0 && ntfs_rl_find_vcn_nolock(mft->rl.rl.rl, r0.ctx.a->nonres.lowest_vcn) == nullptr) {
    ntfs_log_error(fn, vol->mp, "Runlist of mft data attribute does not cover its last extent.%s", kInconsistent);
    NVolSetErrors(vol, kModule, __LINE__);
    err = Q_EIO;
  }
  bool split = false;
  if (err == 0) {
    a = r0.ctx.a;
    saved.Save(a);
    err = PutMappingPairs(vol, r0.ctx.m, a, mft->rl.rl.rl, old_clusters + n - 1, fn, "mft data");
    if (err == 0) {
      r0.Dirty();
    } else if (err == Q_ENOSPC) {
      a = nullptr;  // untouched
      err = ntfs_mft_data_extent_add(vol, &r0.ctx, old_clusters, old_clusters + n - 1);
      if (err == 0) {
        split = true;
      } else if (err == Q_ENOSPC) {
        ntfs_log_error(fn, vol->mp,
                       "Not enough space in this mft record to accomodate extended mft data attribute extent and no "
                       "new extent possible.");
        ntfs_stat_inc(NTFS_STAT_mft_rec0_full);
      } else {
        ntfs_stat_inc(NTFS_STAT_mft_ext_errors);
      }
    } else if (err != Q_EIO) {
      ntfs_log_error(fn, vol->mp, "Failed to resize attribute record for mft data attribute.");
      a = nullptr;
    }
  }
  if (err == 0) {
    // The allocated size lives in the first extent.
    const int e = r0.Find(AT_DATA, 0);
    if (e == 0) {
      r0.ctx.a->nonres.allocated_size = new_alloc;
      r0.Dirty();
      NInoSet(mft, NInoSizesDirty);
      r0.Unmap();
      return 0;
    }
    if (split) {
      ntfs_log_error(fn, vol->mp, "Failed to find the first extent of $MFT/$DATA after adding one (error %d).%s", e,
                     kInconsistent);
      NVolSetErrors(vol, kModule, __LINE__);
      r0.Unmap();
      return 0;
    }
    ntfs_log_error(fn, vol->mp, "Failed to find first attribute extent of mft data attribute.");
    err = e;
    a = r0.Find(AT_DATA, last) == 0 ? r0.ctx.a : nullptr;
  }
  // Undo: the clusters, the allocated size, the runlist, the record.
  give_back(" in error code path");
  lck_spin_lock(mft->size_lock);
  mft->allocated_size = sizes.allocated;
  lck_spin_unlock(mft->size_lock);
  UndoRunlistAndRecord(vol, fn, &mft->rl.rl, old_clusters, &r0, a, &saved);
  r0.Unmap();
  return err;
}

// ---- formatting the new records --------------------------------------------------------

namespace {

// Stores $MFT's data and initialized sizes in the first $DATA extent.
// REQUIRES: $MFT's runlist lock exclusive.
int StoreMftSizes(ntfs_volume* vol, int64_t data_size, int64_t initialized_size) {
  static const char fn[] = "ntfs_mft_record_format";
  RecordZero r0;
  int err = r0.Map(vol, true, fn);
  if (err == 0 && (err = r0.Find(AT_DATA, 0)) != 0) {
    ntfs_log_error(fn, vol->mp, "Failed to find the first $DATA extent of $MFT (error %d).", err);
  }
  if (err == 0) {
    r0.ctx.a->nonres.data_size = data_size;
    r0.ctx.a->nonres.initialized_size = initialized_size;
    r0.Dirty();
  }
  r0.Unmap();
  return err;
}

// Notes the device pieces of the $MFT buffer at byte `ofs` (`bytes` long)
// that spans runs, once.  REQUIRES: $MFT's runlist lock held (exclusive
// when `write_locked`).
void KeepSplitBuffer(ntfs_volume* vol, int64_t ofs, int64_t bytes, bool write_locked) {
  ntfs_mft_splits::Split split{ofs, bytes, {}};
  for (int64_t at = ofs; at < ofs + bytes;) {
    const int64_t in_cluster = at & vol->cluster_size_mask;
    int64_t clusters = 0;
    const LCN lcn = ntfs_attr_vcn_to_lcn_nolock(vol->mft_ni, at >> vol->cluster_size_shift, write_locked, &clusters);
    if (lcn < 0 || clusters <= 0) return;
    const int64_t piece = std::min((clusters << vol->cluster_size_shift) - in_cluster, ofs + bytes - at);
    split.pieces.push_back({(lcn << vol->cluster_size_shift) + in_cluster, piece});
    at += piece;
  }
  lck_spin_lock(vol->mft_splits_lock);
  if (vol->mft_splits == nullptr) vol->mft_splits = new (std::nothrow) ntfs_mft_splits();
  ntfs_mft_splits* t = vol->mft_splits;
  if (t != nullptr && std::none_of(t->list.begin(), t->list.end(), [&](const auto& s) { return s.ofs == ofs; })) {
    t->list.push_back(std::move(split));
  }
  lck_spin_unlock(vol->mft_splits_lock);
}

// Keeps the device block of $MFT buffer `bp` in the buffer, so that its
// writes map nothing.  A buffer at or past $MFT's initialized size was read
// as zeros and holds no mapping; its first write would map it under $MFT's
// runlist lock, which the growth formatting the buffer's other records
// holds exclusively while it waits for the buffer: a flusher that took the
// buffer then waits for the lock and the growth for the buffer.  A buffer
// over two runs cannot keep one block: its pieces are noted for the block
// mapping instead.
// REQUIRES: $MFT's runlist lock held (exclusive when `write_locked`).
void KeepBufferMapping(ntfs_volume* vol, buf_t bp, bool write_locked) {
  if (buf_blkno(bp) != buf_lblkno(bp)) return;
  off_t ofs = 0;
  if (VNOP_BLKTOOFF(vol->mft_ni->vn, buf_lblkno(bp), &ofs) != 0) return;
  const int64_t in_cluster = ofs & vol->cluster_size_mask;
  int64_t clusters = 0;
  const LCN lcn = ntfs_attr_vcn_to_lcn_nolock(vol->mft_ni, ofs >> vol->cluster_size_shift, write_locked, &clusters);
  if (lcn < 0) return;
  if ((clusters << vol->cluster_size_shift) - in_cluster < buf_count(bp)) {
    KeepSplitBuffer(vol, ofs, buf_count(bp), write_locked);
    return;
  }
  buf_setblkno(bp, ntfs_device_block(vol, lcn, in_cluster));
}

}  // namespace

void ntfs_mft_split_note(ntfs_volume* vol, int64_t ofs, int64_t bytes, bool write_locked) {
  KeepSplitBuffer(vol, ofs, bytes, write_locked);
}

int ntfs_mft_record_format(ntfs_volume* vol, int64_t record) {
  static const char fn[] = "ntfs_mft_record_format";
  ntfs_inode* mft = vol->mft_ni;
  const int64_t rec_size = vol->mft_record_size;
  const int64_t end = (record + 1) * rec_size;
  if (ubc_getsize(mft->vn) < end) {
    ntfs_log_error(fn, vol->mp, "Tried to format non-existing mft record 0x%llx.",
                   static_cast<unsigned long long>(record));
    return Q_ENOENT;
  }
  buf_t bp = nullptr;
  uint8_t* rec = nullptr;
  int err = ntfs_mft_record_buffer_map(vol, record, &bp, &rec, fn, "");
  if (err != 0) return err;
  KeepBufferMapping(vol, bp, true);
  err = ntfs_mft_record_lay_out(vol, static_cast<uint64_t>(record), rec);
  if (err != 0) {
    ntfs_log_error(fn, vol->mp, "Failed to lay out mft record 0x%llx (error %d).",
                   static_cast<unsigned long long>(record), err);
    buf_unmap(bp);
    buf_brelse(bp);
    return err;
  }
  buf_unmap(bp);
  const ntfs_inode_sizes sizes = ntfs_inode_sizes_get(mft);
  if (end > sizes.data || end <= sizes.initialized) {
    ntfs_log_error(fn, vol->mp, "Initialized size 0x%llx of $MFT for mft record 0x%llx is out of range.",
                   static_cast<unsigned long long>(sizes.initialized), static_cast<unsigned long long>(record));
    NVolSetErrors(vol, kModule, __LINE__);
    buf_brelse(bp);
    return Q_EIO;
  }
  lck_spin_lock(mft->size_lock);
  mft->initialized_size = end;
  lck_spin_unlock(mft->size_lock);
  err = buf_bdwrite(bp);
  if (err != 0) {
    ntfs_log_error(fn, vol->mp, "Failed to write buffer of mft record 0x%llx (error %d).  Run chkdsk.",
                   static_cast<unsigned long long>(record), err);
    NVolSetErrors(vol, kModule, __LINE__);
  }
  return 0;
}

int ntfs_mft_grow_to(ntfs_volume* vol, int64_t record, int64_t* first_new, int64_t* end_new) {
  static const char fn[] = "ntfs_mft_record_alloc";
  ntfs_inode* mft = vol->mft_ni;
  const int64_t rec_size = vol->mft_record_size;
  const int64_t end = (record + 1) * rec_size;
  *first_new = *end_new = -1;
  for (;;) {
    const ntfs_inode_sizes s = ntfs_inode_sizes_get(mft);
    if (s.allocated >= end) break;
    if (int e = ntfs_mft_data_extend_allocation_nolock(vol)) {
      ntfs_log_error(fn, vol->mp, "Failed to extend mft data allocation.");
      return e;
    }
  }
  ntfs_inode_sizes s = ntfs_inode_sizes_get(mft);
  if (s.data != ubc_getsize(mft->vn)) {
    ntfs_log_error(fn, vol->mp, "$MFT data size 0x%llx does not match its cached size 0x%llx.",
                   static_cast<unsigned long long>(s.data), static_cast<unsigned long long>(ubc_getsize(mft->vn)));
    NVolSetErrors(vol, kModule, __LINE__);
    return Q_EIO;
  }
  // How far to format: the record, or under durable growth a whole step,
  // in whole $MFT buffers, within $MFT's allocation and the records the
  // MFT bitmap's initialized bits cover.
  lck_spin_lock(vol->mftbmp_ni->size_lock);
  const int64_t bitmap_end = (vol->mftbmp_ni->initialized_size << 3) * rec_size;
  lck_spin_unlock(vol->mftbmp_ni->size_lock);
  const int64_t cap = std::min(s.allocated, bitmap_end);
  const int64_t buffer = (vol->mft_io_records_mask + 1) * rec_size;
  int64_t target = end;
  if (ntfs_tunable(NTFS_TUN_c3_order) & 1) {
    const int64_t chunk = std::clamp<int64_t>(ntfs_tunable(NTFS_TUN_c3_mft_chunk), 16, 1024);
    target = std::max(target, std::min(end + (chunk - 1) * rec_size, cap));
  }
  if (buffer > rec_size) target = std::max(target, std::min((target + buffer - 1) / buffer * buffer, cap));
  const int64_t first = s.initialized / rec_size;
  bool grew_cache = false;
  int err = 0;
  while (s.initialized < target) {
    if (s.data < s.initialized + rec_size) {
      // The data size and the page cache go first, a buffer at a time.
      int64_t data = s.initialized + rec_size;
      if (buffer > rec_size) data = std::max(data, std::min((data + buffer - 1) / buffer * buffer, cap));
      if (ubc_setsize(mft->vn, data) == 0) {
        ntfs_log_error(fn, vol->mp, "ubc_setsize() failed to grow $MFT.");
        err = Q_EIO;
        break;
      }
      grew_cache = true;
      lck_spin_lock(mft->size_lock);
      mft->data_size = data;
      lck_spin_unlock(mft->size_lock);
      vol->nr_free_mft_records += (data - s.data) / rec_size;
      s.data = data;
    }
    err = ntfs_mft_record_format(vol, s.initialized / rec_size);
    if (err != 0) {
      ntfs_log_error(fn, vol->mp, "Failed to format mft record.");
      break;
    }
    s = ntfs_inode_sizes_get(mft);
  }
  s = ntfs_inode_sizes_get(mft);
  if (int e = StoreMftSizes(vol, s.data, s.initialized); e != 0 && err == 0) err = e;
  if (grew_cache) NInoSet(mft, NInoSizesDirty);
  vol->nr_mft_records = s.data / rec_size;
  if (vol->nr_free_mft_records >= vol->nr_mft_records) {
    vol->nr_free_mft_records = vol->nr_mft_records - 1;
    NVolSetErrors(vol, kModule, __LINE__);
  }
  if (s.data != ubc_getsize(mft->vn) || s.allocated < s.data || s.data < s.initialized) {
    ntfs_log_error(fn, vol->mp, "$MFT sizes out of step after growing it.  Unmount and run chkdsk.");
    NVolSetErrors(vol, kModule, __LINE__);
  }
  if (err != 0) return err;
  if (s.initialized < end) return Q_EIO;
  *first_new = first;
  *end_new = s.initialized / rec_size;
  return 0;
}

// ---- durable growth ---------------------------------------------------------------------

namespace {

// Writes the $MFT buffer that starts at record `buffer` when it is cached
// and delayed-write: 0 (also when there was nothing to write) or the write's
// error.  `async` starts the write without waiting.
int WriteBufferIfDirty(ntfs_volume* vol, int64_t buffer, bool async, bool* wrote) {
  buf_t bp = buf_getblk(vol->mft_ni->vn, buffer, static_cast<int>(vol->mft_io_size), 0, 0, BLK_META | BLK_ONLYVALID);
  if (bp == nullptr) return 0;
  if ((buf_flags(bp) & B_DELWRI) == 0) {
    buf_brelse(bp);
    return 0;
  }
  if (wrote != nullptr) *wrote = true;
  return async ? buf_bawrite(bp) : buf_bwrite(bp);
}

void FlushDeviceCache(ntfs_volume* vol, const char* fn) {
  if ((ntfs_tunable(NTFS_TUN_c3_order) & 4) == 0 || vol->dev_vp == nullptr) return;
  const int err = VNOP_IOCTL(vol->dev_vp, DKIOCSYNCHRONIZECACHE, nullptr, 0, vfs_context_current());
  if (err != 0 && err != Q_ENOTTY && err != Q_ENOTSUP) {
    ntfs_log_warning(fn, vol->mp, "Failed to flush device cache (error %d).", err);
  }
}

}  // namespace

int ntfs_mft_extend_sync(ntfs_volume* vol, int64_t first, int64_t end) {
  static const char fn[] = "ntfs_mft_extend_sync";
  ntfs_inode* mft = vol->mft_ni;
  const int64_t per_buffer = vol->mft_io_records_mask + 1;
  first &= ~vol->mft_io_records_mask;
  int err = 0;
  int written = 0;
  const uint32_t failed_before = vol->mft_writes_failed.load();
  for (int64_t b = first; b < end; b += per_buffer) {
    bool wrote = false;
    if (WriteBufferIfDirty(vol, b, true, &wrote) == 0 && wrote) written++;
  }
  for (int64_t b = first; b < end && err == 0; b += per_buffer) {
    buf_t bp = buf_getblk(mft->vn, b, static_cast<int>(vol->mft_io_size), 0, 0, BLK_META | BLK_ONLYVALID);
    if (bp == nullptr) {
      ntfs_stat_inc(NTFS_STAT_c3_mft_ext_gone);
      continue;
    }
    err = (buf_flags(bp) & B_DELWRI) != 0 ? buf_bwrite(bp) : (buf_brelse(bp), 0);
  }
  if (err == 0 && vol->mft_writes_failed.load() != failed_before) err = Q_EIO;
  if (err != 0) {
    ntfs_log_error(fn, vol->mp, "Failed to write new mft records 0x%llx-0x%llx.", static_cast<unsigned long long>(first),
                   static_cast<unsigned long long>(end - 1));
  }
  FlushDeviceCache(vol, fn);
  // The records that describe them: $MFT's extension records, then record 0.
  if (err == 0) {
    std::vector<int64_t> buffers;
    lck_rw_lock_shared(mft->attr_list_lock);
    for (uint32_t ofs = 0; NIno(mft, NInoAttrList) && ofs + sizeof(ntfs_attr_list_entry) <= mft->attr_list_size;) {
      ntfs_attr_list_entry e;
      std::memcpy(&e, mft->attr_list + ofs, sizeof e);
      if (e.length == 0) break;
      const auto r = static_cast<int64_t>(ntfs_mref_record(e.mft_reference));
      const int64_t b = r & ~vol->mft_io_records_mask;
      if (r != FILE_MFT && std::find(buffers.begin(), buffers.end(), b) == buffers.end()) buffers.push_back(b);
      ofs += e.length;
    }
    lck_rw_unlock_shared(mft->attr_list_lock);
    bool any = false;
    for (int64_t b : buffers) {
      if (b == 0) continue;
      if (int e = WriteBufferIfDirty(vol, b, false, &any); e != 0 && err == 0) {
        ntfs_log_error(fn, vol->mp, "Failed to write the extent records of $MFT (error %d).", e);
        err = e;
      }
    }
    if (any) FlushDeviceCache(vol, fn);
  }
  if (err == 0) {
    err = WriteBufferIfDirty(vol, 0, false, nullptr);
    if (err != 0) ntfs_log_error(fn, vol->mp, "Failed to write mft record 0 (error %d).", err);
  }
  if (err != 0) {
    ntfs_stat_inc(NTFS_STAT_c3_errors);
    NVolSetErrors(vol, kModule, __LINE__);
    return err;
  }
  ntfs_stat_inc(NTFS_STAT_c3_mft_ext_syncs);
  ntfs_stat_add(NTFS_STAT_c3_mft_ext_records, written);
  return 0;
}

void ntfs_mft_grow_prepare(ntfs_volume* vol) {
  ntfs_inode* mft = vol->mft_ni;
  // Record 0, $MFT's extension records, and the buffer the first new record
  // falls in (it may hold records in use) when $MFT's data reaches it: a
  // fully initialized $MFT grows from a buffer boundary, and there is
  // nothing to read there yet.
  const ntfs_inode_sizes sizes = ntfs_inode_sizes_get(mft);
  std::vector<int64_t> records = {FILE_MFT};
  const int64_t first_new = sizes.initialized >> vol->mft_record_size_shift;
  if (((first_new & ~vol->mft_io_records_mask) << vol->mft_record_size_shift) < sizes.data) {
    records.push_back(first_new);
  }
  for (int64_t r = kFirstExtRecord; r < kFirstUserRecord; r++) records.push_back(r);
  lck_rw_lock_shared(mft->attr_list_lock);
  for (uint32_t ofs = 0; NIno(mft, NInoAttrList) && ofs + sizeof(ntfs_attr_list_entry) <= mft->attr_list_size;) {
    ntfs_attr_list_entry e;
    std::memcpy(&e, mft->attr_list + ofs, sizeof e);
    if (e.length == 0) break;
    records.push_back(static_cast<int64_t>(ntfs_mref_record(e.mft_reference)));
    ofs += e.length;
  }
  lck_rw_unlock_shared(mft->attr_list_lock);
  int64_t last = -1;
  for (int64_t r : records) {
    const int64_t b = r & ~vol->mft_io_records_mask;
    if (b == last) continue;
    last = b;
    buf_t bp = nullptr;
    ntfs_mft_buffer_read(vol, mft, b, vol->mft_io_size, &bp);
    if (bp == nullptr) continue;
    // Mapped now, before the growth holds the lock: the buffer of the first
    // new record was read whole only up to the initialized size, and a
    // buffer the read-ahead filled was never mapped.
    KeepBufferMapping(vol, bp, false);
    buf_brelse(bp);
  }
  ntfs_mft_record* m = nullptr;
  if (ntfs_mft_record_map_ext(mft, &m, true) == 0) ntfs_mft_record_unmap(mft);
}
