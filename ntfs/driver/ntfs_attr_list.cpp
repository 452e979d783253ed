// Attribute lists: the base inode's list value kept in memory (attr_list,
// attr_list_size bytes in a buffer of attr_list_alloc, a multiple of 1024),
// created from the base record, edited entry by entry, and written back into
// its $ATTRIBUTE_LIST attribute, resident in the base record or non-resident
// in clusters of its own (attr_list_rl).
//
// Every change of the in-memory list is followed by one of the two syncs:
// ntfs_attr_list_sync_shrink after entries went (or the size stayed),
// ntfs_attr_list_sync_extend after entries came.  A resident list that cannot
// grow in its record becomes non-resident; it never becomes resident again.

#include <algorithm>
#include <cstring>

#include "kvfs/kpi/kern_misc.h"
#include "kvfs/kpi/locks.h"
#include "kvfs/kshim_fatal.h"
#include "ntfs/core/ntfs_log.h"
#include "ntfs/driver/ntfs_attr.h"
#include "ntfs/driver/ntfs_attr_list.h"
#include "ntfs/driver/ntfs_inode.h"
#include "ntfs/driver/ntfs_lcnalloc.h"
#include "ntfs/driver/ntfs_mft.h"
#include "ntfs/driver/ntfs_runlist.h"
#include "ntfs/driver/ntfs_volume.h"
#include "platform/errno/qerrno.h"

namespace {

// Keeps an inode's in-memory attribute entries and their stored copy in step while attribute
// records move between the base record and extension records. Creation scans the base record into
// a private buffer, finds a place for the list record, and hands buffer and flags to the inode
// once that has worked. Inserting and deleting entries touch the buffer alone, so the caller
// follows them with the matching sync and the lowest changed offset. Creation and the extending
// sync share one mover, which takes records out of the base record in passes and changes their
// entries. Records shift in memory on the way, so list record pointers are looked up again and the
// caller's cursor is adjusted or remapped.
constexpr uint32_t kListStep = 1024;
constexpr char kInconsistent[] = "  Leaving inconsistent metadata.  Unmount and run chkdsk.";

// The mask works because the step is a power of two. 1024 stays 1024, 1025 becomes 2048, and 0
// stays 0, which ntfs_attr_list_entries_delete uses to notice an emptied list.
uint32_t RoundToStep(uint32_t size) { return (size + kListStep - 1) & ~(kListStep - 1); }
unsigned long long MftNo(const ntfs_inode* ni) { return static_cast<unsigned long long>(ni->mft_no); }
// Record number and sequence number in one value. An entry whose mft_reference equals it describes
// an attribute that still lies in the base record itself.
uint64_t RefOf(const ntfs_inode* ni) { return ntfs_mref_make(ni->mft_no, ni->seq_no); }
// With 4096-byte clusters, 5000 becomes 8192 and 4096 stays as it is. The mask is widened before
// it is inverted so that the upper half of a 64-bit size survives.
int64_t RoundToCluster(const ntfs_volume* vol, int64_t size) {
  return (size + vol->cluster_size - 1) & ~int64_t{vol->cluster_size_mask};
}

ntfs_attr_record* FirstAttr(ntfs_mft_record* m) {
  return reinterpret_cast<ntfs_attr_record*>(reinterpret_cast<uint8_t*>(m) + m->attrs_offset);
}

// Returns the error so that a caller can log, mark the volume and leave in one statement; `fn` and
// `line` are the caller's own.
int Corrupt(ntfs_inode* base_ni, const char* fn, int line) {
  ntfs_log_error(fn, base_ni->vol->mp, "Attribute list attribute of mft_no 0x%llx is corrupt.  Unmount and run chkdsk.",
                 MftNo(base_ni));
  NVolSetErrors(base_ni->vol, "ntfs_attr_list", line);
  return Q_EIO;
}

// Finds the unnamed $ATTRIBUTE_LIST of the base record `m` with a local
// cursor: 0 and *a, or the search's answer.
int FindList(ntfs_inode* base_ni, ntfs_mft_record* m, ntfs_attr_record** a) {
  ntfs_attr_cursor lctx;
  ntfs_attr_cursor_init(&lctx, base_ni, m);
  const int err = ntfs_attr_find_in_mft_record(AT_ATTRIBUTE_LIST, AT_NO_NAME, 0, nullptr, 0, &lctx);
  *a = lctx.a;
  // *a is assigned on failure too, so it points at the list record only together with a result of
  // 0.
  return err;
}

// The base record a cursor on the base inode stands on.
ntfs_mft_record* BaseRecord(ntfs_inode* base_ni, ntfs_attr_cursor* ctx) {
  // When the cursor stands on an extension record, ctx->m is that record and the base record is in
  // base_m. Without a base_ni, or when ni is the base inode, ctx->m is the base record already.
  return ctx->base_ni != nullptr && ctx->ni != base_ni ? ctx->base_m : ctx->m;
}

// Writes the list from `offset` to its clusters.  REQUIRES: the
// attribute-list lock held exclusively.
int WriteNonResident(ntfs_inode* base_ni, uint32_t offset) {
  return ntfs_rl_write(base_ni->vol, base_ni->attr_list, base_ni->attr_list_size, &base_ni->attr_list_rl.rl, offset, 0);
}

// Rewrites the mapping pairs of the non-resident list record `a` for an
// allocation of `allocation` bytes and resizes the record to them.  0, or
// EIO for a runlist that cannot be encoded (marked), ENOSPC when the record
// cannot hold them (nothing changed).
int RewriteMappingPairs(ntfs_inode* base_ni, ntfs_mft_record* m, ntfs_attr_record* a, int64_t allocation) {
  ntfs_volume* vol = base_ni->vol;
  // An empty allocation still needs one byte, the zero that ends the mapping pairs.
  uint32_t mp_size = 1;
  if (allocation != 0) {
    const int err = ntfs_get_size_for_mapping_pairs(vol, base_ni->attr_list_rl.rl.rl, 0, -1, &mp_size);
    if (err != 0) return Q_EIO;
  }
  const uint32_t mp_ofs = a->nonres.mapping_pairs_offset;
  // The resize comes before the build because the pairs are written straight into the record, and
  // the build may use the room up to the new a->length.
  int err = ntfs_attr_record_resize(m, a, mp_ofs + mp_size);
  if (err != 0) return err;
  if (allocation == 0) {
    reinterpret_cast<uint8_t*>(a)[mp_ofs] = 0;
  } else if (ntfs_mapping_pairs_build(vol, reinterpret_cast<uint8_t*>(a) + mp_ofs, a->length - mp_ofs,
                                      base_ni->attr_list_rl.rl.rl, 0, -1, nullptr) != 0) {
    return Q_EIO;
  }
  // The last VCN counts from 0: 8192 bytes in 4096-byte clusters give 1, and an allocation of 0
  // gives -1.
  a->nonres.highest_vcn = (allocation >> vol->cluster_size_shift) - 1;
  a->nonres.allocated_size = allocation;
  return 0;
}

// Allocates the clusters that take a non-resident list from `old_alloc` to
// `new_alloc` bytes into attr_list_rl.  REQUIRES: the attribute-list lock
// held exclusively.
int GrowClusters(ntfs_inode* base_ni, int64_t old_alloc, int64_t new_alloc) {
  ntfs_volume* vol = base_ni->vol;
  const uint32_t cbits = vol->cluster_size_shift;
  ntfs_runlist* rl = &base_ni->attr_list_rl.rl;
  LCN hint = -1;
  // Walks back to the last run with real clusters and asks for the cluster right behind it, so the
  // list stays contiguous where possible: a run at LCN 100 of length 4 gives the hint 104. Without
  // such a run the hint stays -1.
  for (uint32_t i = rl->elements; i-- > 0;) {
    if (rl->rl[i].lcn >= 0) {
      hint = rl->rl[i].lcn + rl->rl[i].length;
      break;
    }
  }
  // The new runs are joined to the last element of the old runlist, so an empty one must not get
  // past this point when the record claims an allocation.
  if (old_alloc != 0 && rl->elements == 0) {
    ntfs_log_error("ntfs_attr_list_sync_extend", vol->mp,
                   "Attribute list attribute of base mft record 0x%llx has an allocation but no runlist.  Run chkdsk.",
                   MftNo(base_ni));
    NVolSetErrors(vol, "ntfs_attr_list", __LINE__);
    return Q_EIO;
  }
  // Both sizes are multiples of the cluster size: growing from 4096 to 12288 bytes with 4096-byte
  // clusters asks for 2.
  const int64_t count = (new_alloc - old_alloc) >> cbits;
  ntfs_runlist runs;
  ntfs_rl_init(&runs);
  // The start VCN is the old cluster count, so the new runs continue the numbering of the existing
  // ones.
  int err = ntfs_cluster_alloc(vol, old_alloc >> cbits, count, hint, DATA_ZONE, old_alloc != 0, &runs);
  if (err != 0) {
    ntfs_log_error("ntfs_attr_list_sync_extend", vol->mp,
                   "Failed to allocate cluster%s for non-resident attribute list attribute in base mft record 0x%llx "
                   "(error %d).",
                   count > 1 ? "s" : "", MftNo(base_ni), err);
    return err;
  }
  // With nothing to merge into, the inode's runlist takes over the new one by plain assignment.
  // The array now belongs to the inode, so `runs` must not be freed on this path.
  if (old_alloc == 0) {
    ntfs_rl_free(rl);
    *rl = runs;
    return 0;
  }
  // The old end marker gives way to the new runs.
  if (rl->rl[rl->elements - 1].lcn == LCN_ENOENT) rl->rl[rl->elements - 1].lcn = LCN_RL_NOT_MAPPED;
  err = ntfs_rl_merge(rl, &runs);
  // The merge failed, so the end marker goes back and the old runlist ends as it did before.
  if (err != 0) rl->rl[rl->elements - 1].lcn = LCN_ENOENT;
  if (err != 0) {
    ntfs_log_error("ntfs_attr_list_sync_extend", vol->mp,
                   "Failed to extend attribute list attribute in base mft record 0x%llx because the runlist merge "
                   "failed (error %d).",
                   MftNo(base_ni), err);
    // The new clusters are described by `runs` alone at this point. They must be released before
    // the array is freed, or nothing would tell where they are.
    const int ferr = ntfs_cluster_free_from_rl(vol, runs.rl, 0, -1, nullptr);
    if (ferr != 0) {
      ntfs_log_warning("ntfs_attr_list_sync_extend", vol->mp,
                       "Failed to release allocated cluster(s) in error code path (error %d).  Run chkdsk to "
                       "recover the lost cluster(s).",
                       ferr);
      NVolSetErrors(vol, "ntfs_attr_list", __LINE__);
    }
    ntfs_rl_free(&runs);
  }
  return err;
}


// The entry of `list` (size bytes) for record `a` of the record named `ref`:
// same reference, instance, type and exact name.  Its offset, or -1 (also
// for a corrupt list).
int64_t FindEntryOf(const uint8_t* list, uint32_t size, uint64_t ref, const ntfs_attr_record* a) {
  for (uint32_t ofs = 0; ofs < size;) {
    // The check comes before the fields are read and before the length is used to step on, because
    // the list comes from disk.
    if (ntfs_attr_list_entry_check(list, size, ofs) != 0) return -1;
    const auto* e = reinterpret_cast<const ntfs_attr_list_entry*>(list + ofs);
    // The name lengths are compared before the names, so memcmp reads the same number of bytes
    // from both sides; a name character takes 2 bytes.
    if (e->mft_reference == ref && e->instance == a->instance && e->type == a->type &&
        e->name_length == a->name_length &&
        memcmp(list + ofs + e->name_offset, ntfs_attr_name(a), 2u * a->name_length) == 0) {
      return ofs;
    }
    ofs += e->length;
  }
  return -1;
}

// A named data stream does not count here, so it moves in the first pass together with the
// ordinary records.
bool IsUnnamedData(const ntfs_attr_record* a) { return a->type == AT_DATA && a->name_length == 0; }

// Whether record `a` of base_ni's base record moves in pass `pass`.
bool MovesInPass(const ntfs_inode* base_ni, const ntfs_attr_record* a, uint32_t pass) {
  // The list record has to stay in the base record, since it is what leads to the extension
  // records.
  if (a->type == AT_ATTRIBUTE_LIST) return false;
  // $MFT's own data stays in record 0: its first extent maps the records.
  if (IsUnnamedData(a) && base_ni->mft_no == FILE_MFT) return false;
  // The types held back from the first pass have a pass of their own each, so a record matches at
  // most one pass. `pass` must be a single bit; a combination of bits matches none.
  const bool kept = a->type == AT_STANDARD_INFORMATION || a->type == AT_INDEX_ROOT || IsUnnamedData(a);
  switch (pass) {
    case NTFS_MOVE_OTHERS: return !kept;
    case NTFS_MOVE_DATA: return IsUnnamedData(a);
    case NTFS_MOVE_INDEX_ROOT: return a->type == AT_INDEX_ROOT;
    case NTFS_MOVE_STANDARD_INFORMATION: return a->type == AT_STANDARD_INFORMATION;
    default: return false;
  }
}

// The subtraction is unsigned and relies on bytes_in_use not exceeding bytes_allocated.
uint32_t FreeIn(const ntfs_mft_record* m) { return m->bytes_allocated - m->bytes_in_use; }

}  // namespace

// Moves records out of `m` until `need` bytes are free. `list` may be the inode's buffer or one
// still being built. A result of 0 has two meanings: the room is there, or the record under `ctx`
// moved and *remap was set, in which case the caller checks the room and calls again without the
// cursor. ENOSPC means the requested passes ran out. Records that moved before a failure stay
// moved, and *low_offset covers their entries.
int ntfs_attr_list_move_out(ntfs_inode* base_ni, ntfs_mft_record* m, uint8_t* list, uint32_t list_size,
                            uint32_t need, uint32_t passes, ntfs_attr_cursor* ctx, uint32_t* low_offset,
                            bool* remap) {
  const char* fn = "ntfs_attr_list_move_out";
  ntfs_volume* vol = base_ni->vol;
  const uint64_t own = RefOf(base_ni);
  // The passes are bits tried in rising order, beginning with ordinary records and ending with
  // $STANDARD_INFORMATION. The records most worth keeping in the base record are thus touched
  // last.
  for (uint32_t pass = NTFS_MOVE_OTHERS; pass <= NTFS_MOVE_STANDARD_INFORMATION; pass <<= 1) {
    if (!(passes & pass)) continue;
    // A new pass starts again at the first record, because the records it wants were skipped by
    // the passes before it.
    ntfs_attr_cursor lctx;
    ntfs_attr_cursor_init(&lctx, base_ni, m);
    lctx.flags |= NTFS_CURSOR_IS_ITERATION;
    for (;;) {
      // Tested before each step, so the walk ends as soon as enough room exists and moves no
      // further record.
      if (FreeIn(m) >= need) return 0;
      int err = ntfs_attr_find_in_mft_record(AT_ANY, nullptr, 0, nullptr, 0, &lctx);
      if (err == Q_ENOENT) break;
      if (err != 0) {
        ntfs_log_error(fn, vol->mp, "Failed to iterate over attribute records in base mft record 0x%llx (error %d).",
                       MftNo(base_ni), err);
        return err;
      }
      ntfs_attr_record* a = lctx.a;
      // The last record left in `m` stays there even if the pass would take it.
      if (!MovesInPass(base_ni, a, pass) || ntfs_attr_is_only_record(m, a)) continue;
      // The record has not moved yet, so its entry must still name the base record. A missing
      // entry means that the list and the record disagree, and moving on would lose the attribute.
      const int64_t ofs = FindEntryOf(list, list_size, own, a);
      if (ofs < 0) {
        ntfs_log_error(fn, vol->mp,
                       "Attribute type 0x%x not found in attribute list attribute of base mft record 0x%llx.  Run "
                       "chkdsk.",
                       a->type, MftNo(base_ni));
        NVolSetErrors(vol, "ntfs_attr_list", __LINE__);
        return Q_EIO;
      }
      bool moved_ctx = false;
      err = ntfs_attr_record_move_for_attr_list_attribute(
          &lctx, reinterpret_cast<ntfs_attr_list_entry*>(list + ofs), ctx, &moved_ctx);
      if (err != 0) {
        ntfs_log_error(fn, vol->mp,
                       "Failed to move attribute type 0x%x out of base mft record 0x%llx and into an extent mft record "
                       "(error %d).",
                       a->type, MftNo(base_ni), err);
        return err;
      }
      // The move changes this entry, so the later write of the list must begin no higher: with
      // *low_offset at 300 and the entry at 120 it becomes 120.
      if (low_offset != nullptr) *low_offset = std::min(*low_offset, static_cast<uint32_t>(ofs));
      // The caller's cursor now belongs to an extension record and needs a remap, so the walk
      // stops here even if `need` is not met yet.
      if (moved_ctx) {
        *remap = true;
        return 0;
      }
    }
  }
  return FreeIn(m) >= need ? 0 : Q_ENOSPC;
}

// ---- entries in memory -------------------------------------------------------------------

int ntfs_attr_list_is_needed(ntfs_inode* base_ni, const ntfs_attr_list_entry* skip_entry, bool* needed) {
  *needed = false;
  const uint8_t* list = base_ni->attr_list;
  const uint32_t size = base_ni->attr_list_size;
  const uint64_t own = RefOf(base_ni);
  for (uint32_t ofs = 0; ofs < size;) {
    if (ntfs_attr_list_entry_check(list, size, ofs) != 0) return Corrupt(base_ni, __func__, __LINE__);
    const auto* e = reinterpret_cast<const ntfs_attr_list_entry*>(list + ofs);
    // One entry that names another record settles the answer. skip_entry is not counted, so a
    // caller can ask how the list would stand without that entry.
    if (e != skip_entry && e->mft_reference != own) {
      *needed = true;
      return 0;
    }
    ofs += e->length;
  }
  return 0;
}

// Removes the entries from `start` up to but not including `end`; both must point into attr_list.
// Deleting bytes 40 to 80 of a 200-byte list leaves 160 and moves the last 120 down. The buffer
// may be replaced, so entry pointers held by the caller are stale afterwards. The stored list is
// untouched until ntfs_attr_list_sync_shrink runs.
void ntfs_attr_list_entries_delete(ntfs_inode* base_ni, ntfs_attr_list_entry* start, ntfs_attr_list_entry* end) {
  uint8_t* list = base_ni->attr_list;
  const uint32_t from = static_cast<uint32_t>(reinterpret_cast<uint8_t*>(start) - list);
  const uint32_t to = static_cast<uint32_t>(reinterpret_cast<uint8_t*>(end) - list);
  const uint32_t old_size = base_ni->attr_list_size;
  const uint32_t new_size = old_size - (to - from);
  const uint32_t new_alloc = RoundToStep(new_size);
  base_ni->attr_list_size = new_size;
  // RoundToStep gives 0 for an empty list. The size is already 0 by now, but the buffer and its
  // recorded allocation stay.
  if (new_alloc == 0) {
    ntfs_log_error(__func__, base_ni->vol->mp, "Deleting the last entries of the attribute list of mft_no 0x%llx.  Run chkdsk.",
                   MftNo(base_ni));
    NVolSetErrors(base_ni->vol, "ntfs_attr_list", __LINE__);
    return;
  }
  // Dropping below a 1024-byte step moves the list to a smaller buffer: 1000 bytes left in a
  // buffer of 2048 go to one of 1024. If that allocation fails, the list is closed up in the old
  // buffer instead, so running out of memory is no error here.
  if (new_alloc < base_ni->attr_list_alloc) {
    auto* fresh = static_cast<uint8_t*>(kshim_alloc(new_alloc));
    if (fresh != nullptr) {
      memcpy(fresh, list, from);
      memcpy(fresh + from, list + to, old_size - to);
      kshim_free(list);
      base_ni->attr_list = fresh;
      base_ni->attr_list_alloc = new_alloc;
      return;
    }
  }
  // Source and target overlap when the tail is longer than the gap, hence memmove.
  memmove(list + from, list + to, old_size - to);
}

#ifdef QM_TEST_CHANNEL
// Holds the kind of the one armed trap; 0 means that none is armed.
std::atomic<int> ntfs_attr_list_trap{0};
#endif

namespace {

// Whether the test trap of `kind` is armed; it is disarmed as it fires.
bool TrapFires(int kind) {
#ifdef QM_TEST_CHANNEL
  // The exchange tests and disarms in one atomic step, so of several threads just one sees the
  // trap fire. It overwrites `armed` on a mismatch, which is why a local copy is passed.
  int armed = kind;
  return ntfs_attr_list_trap.compare_exchange_strong(armed, 0);
#else
  (void)kind;
  return false;
#endif
}

}  // namespace

// Opens a gap at `offset`, which must be an entry boundary, and fills in the new entry. The list
// is unchanged when an error is returned. On success the buffer may have been replaced, which
// leaves older entry pointers stale, and the caller still has to store the list with
// ntfs_attr_list_sync_extend from `offset` on. name_len counts characters and must fit the
// one-byte length field.
int ntfs_attr_list_entry_insert(ntfs_inode* base_ni, uint32_t offset, uint32_t type, const ntfschar* name,
                                uint32_t name_len, VCN lowest_vcn, uint64_t mref, uint16_t instance) {
  const char* fn = "ntfs_attr_list_entry_insert";
  ntfs_volume* vol = base_ni->vol;
  if (TrapFires(NTFS_ATTR_LIST_TRAP_ENTRY)) return Q_ENOMEM;
  // An offset equal to the size is valid and appends the entry.
  if (offset > base_ni->attr_list_size) {
    ntfs_log_error(fn, vol->mp, "Mft_no 0x%llx is corrupt.  Run chkdsk.", MftNo(base_ni));
    return Q_EIO;
  }
  const uint32_t entry_len = ntfs_attr_list_entry_size(name_len);
  const uint32_t new_size = base_ni->attr_list_size + entry_len;
  // The limit comes from the volume's attribute definitions once they are loaded; until then a
  // fixed maximum stands in. Being too large is reported to the caller as ENOSPC, while other
  // failures count as a damaged volume.
  int err = vol->attrdef != nullptr ? ntfs_attr_size_bounds_check(vol, AT_ATTRIBUTE_LIST, new_size)
                                    : (new_size > NTFS_MAX_ATTR_LIST_SIZE ? Q_ERANGE : 0);
  if (err == Q_ERANGE) {
    ntfs_log_error(fn, vol->mp,
                   "Cannot insert attribute into mft_no 0x%llx because the attribute list attribute would become too "
                   "large.  You need to defragment your volume and then try again.",
                   MftNo(base_ni));
    return Q_ENOSPC;
  }
  if (err != 0) {
    ntfs_log_error(fn, vol->mp, "Attribute list attribute is unknown on the volume.  The volume is corrupt.  Run chkdsk.");
    NVolSetErrors(vol, "ntfs_attr_list", __LINE__);
    return Q_EIO;
  }
  uint8_t* list = base_ni->attr_list;
  if (new_size > base_ni->attr_list_alloc) {
    // A 1000-byte list that takes a 32-byte entry needs 1032 bytes and gets a buffer of 2048.
    const uint32_t new_alloc = RoundToStep(new_size);
    auto* fresh = static_cast<uint8_t*>(kshim_alloc(new_alloc));
    if (fresh == nullptr) {
      ntfs_log_error(fn, vol->mp, "Not enough memory to extend attribute list attribute of mft_no 0x%llx.",
                     MftNo(base_ni));
      return Q_ENOMEM;
    }
    // Copying the two parts separately leaves entry_len bytes open at `offset`, so no second move
    // is needed.
    memcpy(fresh, list, offset);
    memcpy(fresh + offset + entry_len, list + offset, base_ni->attr_list_size - offset);
    kshim_free(list);
    list = base_ni->attr_list = fresh;
    base_ni->attr_list_alloc = new_alloc;
  } else {
    memmove(list + offset + entry_len, list + offset, base_ni->attr_list_size - offset);
  }
  base_ni->attr_list_size = new_size;
  auto* e = reinterpret_cast<ntfs_attr_list_entry*>(list + offset);
  // The gap holds old list bytes or fresh memory. Clearing it keeps such bytes out of the padding
  // behind the name, which goes to disk with the entry.
  memset(e, 0, entry_len);
  e->type = type;
  e->length = static_cast<uint16_t>(entry_len);
  e->name_length = static_cast<uint8_t>(name_len);
  e->name_offset = NTFS_ATTR_LIST_NAME_OFFSET;
  e->lowest_vcn = lowest_vcn;
  e->mft_reference = mref;
  e->instance = instance;
  if (name_len != 0) memcpy(list + offset + NTFS_ATTR_LIST_NAME_OFFSET, name, 2 * name_len);
  return 0;
}

// ---- creating and deleting the list --------------------------------------------------------

namespace {

// Frees the clusters a list creation took for the list and empties its
// runlist; a failed free is logged as `what` and marks the volume.
void DropListClusters(ntfs_inode* base_ni, const char* what) {
  // An empty runlist means no clusters were taken, so the callers need not check first.
  if (base_ni->attr_list_rl.rl.elements == 0) return;
  ntfs_volume* vol = base_ni->vol;
  const int err = ntfs_cluster_free_from_rl(vol, base_ni->attr_list_rl.rl.rl, 0, -1, nullptr);
  if (err != 0) {
    ntfs_log_error("ntfs_attr_list_add", vol->mp, "%s (error %d).  Run chkdsk to recover the lost cluster(s).", what,
                   err);
    NVolSetErrors(vol, "ntfs_attr_list", __LINE__);
  }
  // The runlist is emptied even when the release failed; the clusters are then lost until chkdsk
  // finds them, which is why the volume was marked.
  ntfs_rl_free(&base_ni->attr_list_rl.rl);
}

// Undo of a list creation: every record that moved out of the base record
// `m` comes back (with a fresh instance), and the extension records that
// held them are freed.  Failures are logged and marked; the walk goes on.
void MoveRecordsBack(ntfs_inode* base_ni, ntfs_mft_record* m, const uint8_t* list, uint32_t size) {
  const char* fn = "ntfs_attr_list_add";
  ntfs_volume* vol = base_ni->vol;
  const uint64_t own = RefOf(base_ni);
  for (uint32_t ofs = 0; ofs < size;) {
    // A bad entry ends the walk, since its length cannot be used to find the next one.
    if (ntfs_attr_list_entry_check(list, size, ofs) != 0) break;
    const auto* e = reinterpret_cast<const ntfs_attr_list_entry*>(list + ofs);
    // Steps on before the entry is handled, so that the `continue` statements below cannot stay on
    // the same entry.
    ofs += e->length;
    // An entry that still names the base record belongs to an attribute that did not move.
    if (e->mft_reference == own) continue;
    ntfs_inode* ext_ni = nullptr;
    ntfs_mft_record* em = nullptr;
    int err = ntfs_extent_mft_record_map_ext(base_ni, e->mft_reference, &ext_ni, &em, false);
    if (err != 0) {
      ntfs_log_error(fn, vol->mp,
                     "Failed to undo move of attribute type 0x%x in mft_no 0x%llx in error code path because mapping "
                     "the extent mft record 0x%llx faled (error %d).  Leaving corrupt metadata.  Run chkdsk.",
                     e->type, MftNo(base_ni), static_cast<unsigned long long>(ntfs_mref_record(e->mft_reference)), err);
      NVolSetErrors(vol, "ntfs_attr_list", __LINE__);
      continue;
    }
    ntfs_attr_record* a = FirstAttr(em);
    bool found = false;
    // At least the type and length fields, 8 bytes, must lie inside the used part of the record. A
    // length of 0 would keep the walk on the same spot.
    while (reinterpret_cast<uint8_t*>(a) + 8 <= reinterpret_cast<uint8_t*>(em) + em->bytes_in_use &&
           a->type != AT_TERMINATOR && a->length != 0) {
      // The instance number identifies an attribute within its record, so the first match ends the
      // search. Type and name then confirm that it is the one the entry means.
      if (a->instance == e->instance) {
        found = a->type == e->type && a->name_length == e->name_length &&
                memcmp(ntfs_attr_name(a), reinterpret_cast<const uint8_t*>(e) + e->name_offset,
                       2u * e->name_length) == 0;
        break;
      }
      a = reinterpret_cast<ntfs_attr_record*>(reinterpret_cast<uint8_t*>(a) + a->length);
    }
    ntfs_attr_cursor lctx;
    ntfs_attr_cursor_init(&lctx, base_ni, m);
    // A record can hold several $FILE_NAME attributes that differ in their value alone. Searching
    // with the value makes the lookup give this one's place instead of stopping at another file
    // name.
    const bool fname = found && a->type == AT_FILE_NAME && !a->non_resident;
    if (found) {
      err = ntfs_attr_find_in_mft_record(a->type, a->name_length != 0 ? reinterpret_cast<const ntfschar*>(ntfs_attr_name(a)) : AT_NO_NAME,
                                         a->name_length, fname ? ntfs_attr_value(a) : nullptr,
                                         fname ? a->resident.value_length : 0, &lctx);
    }
    // ENOENT is the wanted answer: the attribute is not in the base record, and lctx.a is the
    // place where it belongs. A result of 0 would mean a duplicate.
    if (!found || err != Q_ENOENT || ntfs_attr_record_make_space(m, lctx.a, a->length) != 0) {
      ntfs_log_error(fn, vol->mp,
                     "Failed to undo move of attribute type 0x%x in mft_no 0x%llx in error code path (extent mft record "
                     "0x%llx).  Leaving corrupt metadata.  Run chkdsk.",
                     e->type, MftNo(base_ni), MftNo(ext_ni));
      NVolSetErrors(vol, "ntfs_attr_list", __LINE__);
      ntfs_mft_record_unmap(ext_ni);
      continue;
    }
    memcpy(lctx.a, a, a->length);
    // Instance numbers are unique within one record. The number from the extension record may be
    // in use here, so the next one of `m` is taken.
    lctx.a->instance = m->next_attr_instance;
    m->next_attr_instance = static_cast<uint16_t>(m->next_attr_instance + 1);
    // The copy is complete, so the source can go. If it was the last attribute of the extension
    // record, the whole record is freed; otherwise it is cut out and the rest stays.
    if (ntfs_attr_is_only_record(em, a)) {
      ntfs_extent_mft_record_free(base_ni, ext_ni, em);
    } else {
      ntfs_attr_record_cut(em, a);
      NInoSet(ext_ni, NInoRecordDirty);
      ntfs_mft_record_unmap(ext_ni);
    }
  }
  NInoSet(base_ni, NInoRecordDirty);
}

}  // namespace

// Builds the list from the attributes of base record `m`, places its record there and then
// publishes it on the inode. `ctx` may be null, but otherwise must stand on `m`. The list lock is
// taken here, so the caller must not hold it. On an error the moved records are brought back as
// far as possible, the inode is left without a list, and `ctx` starts over on the base record.
int ntfs_attr_list_add(ntfs_inode* base_ni, ntfs_mft_record* m, ntfs_attr_cursor* ctx) {
  const char* fn = "ntfs_attr_list_add";
  ntfs_volume* vol = base_ni->vol;
  if (NIno(base_ni, NInoAttrList) || m == nullptr || (ctx != nullptr && ctx->m != m) || base_ni->attr_list_alloc != 0 ||
      base_ni->attr_list_rl.rl.elements != 0) {
    panic("%s(): called for an inode that has a list or without its base record", fn);
  }
  lck_rw_lock_exclusive(base_ni->attr_list_lock);
  // The first buffer is 1024 bytes; a larger record (4 KiB) may need more
  // entries than that holds, and the buffer grows to them.
  uint32_t alloc = kListStep;
  auto* list = static_cast<uint8_t*>(kshim_alloc(alloc));
  if (list == nullptr) {
    lck_rw_unlock_exclusive(base_ni->attr_list_lock);
    ntfs_log_error(fn, vol->mp, "Not enough memory to allocate buffer for attribute list attribute.");
    return Q_ENOMEM;
  }
  uint32_t size = 0;
  int64_t ctx_entry = -1;
  // What the record can ever give the list: all but $STANDARD_INFORMATION,
  // $INDEX_ROOT and $MFT's own data.
  int64_t budget = int64_t{m->bytes_allocated} - m->attrs_offset;
  bool have_ir = false, have_si = false;
  ntfs_attr_cursor lctx;
  ntfs_attr_cursor_init(&lctx, base_ni, m);
  lctx.flags |= NTFS_CURSOR_IS_ITERATION;
  int err;
  while ((err = ntfs_attr_find_in_mft_record(AT_ANY, nullptr, 0, nullptr, 0, &lctx)) == 0) {
    const ntfs_attr_record* a = lctx.a;
    if (a->type == AT_ATTRIBUTE_LIST) {
      ntfs_log_error(fn, vol->mp, "Failed to add attribute list attribute as it already exists.");
      err = Q_EIO;
      break;
    }
    // Without a list an attribute cannot be split over several records, so its mapping must start
    // at VCN 0.
    if (a->non_resident && a->nonres.lowest_vcn != 0) {
      ntfs_log_error(fn, vol->mp, "Attribute 0x%x in base mft record without attribute list starts at vcn 0x%llx.",
                     a->type, static_cast<unsigned long long>(a->nonres.lowest_vcn));
      NVolSetErrors(vol, "ntfs_attr_list", __LINE__);
      err = Q_EIO;
      break;
    }
    if (a->type == AT_STANDARD_INFORMATION) have_si = true;
    if (a->type == AT_INDEX_ROOT) have_ir = true;
    if (a->type == AT_STANDARD_INFORMATION || a->type == AT_INDEX_ROOT ||
        (IsUnnamedData(a) && base_ni->mft_no == FILE_MFT)) {
      budget -= a->length;
    }
    const uint32_t entry_len = ntfs_attr_list_entry_size(a->name_length);
    if (size + entry_len > alloc) {
      const uint32_t grown = RoundToStep(size + entry_len);
      auto* fresh = static_cast<uint8_t*>(kshim_alloc(grown));
      if (fresh == nullptr) {
        err = Q_ENOMEM;
        break;
      }
      memcpy(fresh, list, size);
      kshim_free(list);
      list = fresh;
      alloc = grown;
    }
    auto* e = reinterpret_cast<ntfs_attr_list_entry*>(list + size);
    // lowest_vcn stays at the 0 set here, which is right because the check above turned away other
    // starts.
    memset(e, 0, entry_len);
    e->type = a->type;
    e->length = static_cast<uint16_t>(entry_len);
    e->name_length = a->name_length;
    e->name_offset = NTFS_ATTR_LIST_NAME_OFFSET;
    e->mft_reference = RefOf(base_ni);
    e->instance = a->instance;
    if (a->name_length != 0) memcpy(list + size + NTFS_ATTR_LIST_NAME_OFFSET, ntfs_attr_name(a), 2 * a->name_length);
    // Kept as an offset rather than a pointer, since the buffer may still be replaced as the list
    // grows.
    if (ctx != nullptr && ctx->a == a) ctx_entry = size;
    size += entry_len;
  }
  // ENOENT is the normal end of the walk, after the last attribute.
  if (err == Q_ENOENT) {
    err = 0;
  } else if (err != 0 && err != Q_ENOMEM && err != Q_EIO) {
    ntfs_log_error(fn, vol->mp, "Failed to iterate over attribute records in base mft record (error %d).", err);
  }
  // The buffer no longer moves from here on, so the offset can become a pointer.
  if (ctx != nullptr && ctx_entry >= 0) ctx->al_entry = reinterpret_cast<ntfs_attr_list_entry*>(list + ctx_entry);

  // Room for a resident list: records move out while the record can ever
  // hold it; otherwise (or when moving runs out) the list takes clusters.
  const uint32_t need = NTFS_ATTR_RESIDENT_HEADER_SIZE + ntfs_align8(size);
  bool resident = err == 0 && budget >= need;
  bool remap = false;
  if (resident && FreeIn(m) < need) {
    // Just the first two kinds of pass are allowed for a resident list. $INDEX_ROOT and
    // $STANDARD_INFORMATION leave the record only if even the non-resident form finds no room.
    err = ntfs_attr_list_move_out(base_ni, m, list, size, need, NTFS_MOVE_OTHERS | NTFS_MOVE_DATA, ctx, nullptr,
                                  &remap);
    // A cursor whose record moved: the walk stopped there, and goes on.
    while (err == 0 && remap && FreeIn(m) < need) {
      err = ntfs_attr_list_move_out(base_ni, m, list, size, need, NTFS_MOVE_OTHERS | NTFS_MOVE_DATA, nullptr, nullptr,
                                    &remap);
    }
    // Running out of records to move is no failure here; it settles that the list goes to
    // clusters.
    if (err == Q_ENOSPC) {
      resident = false;
      err = 0;
    }
  }
  ntfs_attr_record* pos = nullptr;
  bool moved_ir = false, moved_si = false;
  const int64_t allocation = RoundToCluster(vol, size);
  // A further round follows only after $INDEX_ROOT or $STANDARD_INFORMATION was sent out. Each of
  // them is tried once, so there are at most three rounds.
  while (err == 0) {
    ntfs_attr_cursor_init(&lctx, base_ni, m);
    err = ntfs_attr_find_in_mft_record(AT_ATTRIBUTE_LIST, AT_NO_NAME, 0, nullptr, 0, &lctx);
    // The search is expected to miss; lctx.a is then the insertion place. It is repeated in each
    // round because moved records shift the others.
    if (err != Q_ENOENT) {
      ntfs_log_error(fn, vol->mp, "Failed to find location at which to insert attribute list attribute (error %d).",
                     err);
      err = Q_EIO;
      break;
    }
    err = 0;
    pos = lctx.a;
    if (resident) {
      err = ntfs_attr_record_put(m, pos, AT_ATTRIBUTE_LIST, nullptr, 0, size);
      if (err == 0) {
        memcpy(reinterpret_cast<uint8_t*>(pos) + pos->resident.value_offset, list, size);
        // An earlier round may have taken clusters before a further move made room for the
        // resident form, so they are given back here.
        DropListClusters(base_ni, "Failed to release no longer needed allocated cluster(s)");
        break;
      }
      if (err != Q_ENOSPC) panic("%s(): writing the list record failed (error %d)", fn, err);
      err = 0;
    }
    // Non-resident: clusters of its own (kept across attempts), a header
    // and mapping pairs in the record.
    if (base_ni->attr_list_rl.rl.elements == 0) {
      err = GrowClusters(base_ni, 0, allocation);
      if (err != 0) {
        ntfs_log_error(fn, vol->mp, "Failed to allocate clusters for the non-resident attribute list attribute (error %d).",
                       err);
        break;
      }
    }
    uint32_t mp_size = 0;
    if (ntfs_get_size_for_mapping_pairs(vol, base_ni->attr_list_rl.rl.rl, 0, -1, &mp_size) != 0) {
      err = Q_EIO;
      break;
    }
    const uint32_t rec_len = ntfs_align8(NTFS_ATTR_NONRES_HEADER_SIZE + mp_size);
    // The space is opened before the header is filled in, so a failure up to here leaves no
    // half-written list record.
    err = ntfs_attr_record_make_space(m, pos, rec_len);
    if (err == Q_ENOSPC) {
      // Move a record the resident attempt kept, then try again.
      uint32_t pass = 0;
      if (have_ir && !moved_ir) {
        pass = NTFS_MOVE_INDEX_ROOT;
        moved_ir = true;
      } else if (have_si && !moved_si) {
        pass = NTFS_MOVE_STANDARD_INFORMATION;
        moved_si = true;
      } else {
        ntfs_log_error(fn, vol->mp,
                       "The runlist of the attribute list attribute is too large to fit in the base mft record.  You "
                       "need to defragment your volume and then try again.");
        break;
      }
      bool r = false;
      // Asking for the whole record as free space is a goal that cannot be reached, so the pass
      // does not stop early. That is why ENOSPC is the usual answer and is cleared below.
      err = ntfs_attr_list_move_out(base_ni, m, list, size, m->bytes_allocated, pass, ctx, nullptr, &r);
      remap |= r;
      if (err == Q_ENOSPC) err = 0;  // the record moved; the record's space is what it is
      continue;
    }
    if (err != 0) break;
    pos->type = AT_ATTRIBUTE_LIST;
    pos->non_resident = 1;
    pos->name_length = 0;
    pos->name_offset = NTFS_ATTR_NONRES_HEADER_SIZE;
    pos->flags = 0;
    // The record takes the next instance number of `m`, and the counter moves on so that the
    // following attribute gets another one.
    pos->instance = m->next_attr_instance;
    m->next_attr_instance = static_cast<uint16_t>(m->next_attr_instance + 1);
    pos->nonres.lowest_vcn = 0;
    pos->nonres.highest_vcn = (allocation >> vol->cluster_size_shift) - 1;
    pos->nonres.mapping_pairs_offset = NTFS_ATTR_NONRES_HEADER_SIZE;
    pos->nonres.allocated_size = allocation;
    pos->nonres.data_size = size;
    pos->nonres.initialized_size = size;
    if (ntfs_mapping_pairs_build(vol, reinterpret_cast<uint8_t*>(pos) + NTFS_ATTR_NONRES_HEADER_SIZE,
                                 rec_len - NTFS_ATTR_NONRES_HEADER_SIZE, base_ni->attr_list_rl.rl.rl, 0, -1,
                                 nullptr) != 0) {
      // The space was sized from this same runlist a few steps earlier, so a failure here means
      // broken state and not a full record.
      panic("%s(): building the mapping pairs failed", fn);
    }
    // Writes the local `list`, since attr_list is not set on the inode yet; WriteNonResident would
    // not see it.
    err = ntfs_rl_write(vol, list, size, &base_ni->attr_list_rl.rl, 0, 0);
    if (err != 0) {
      ntfs_log_error(fn, vol->mp, "Failed to write non-resident attribute list attribute value to disk (error %d).", err);
      ntfs_attr_record_cut(m, pos);
      break;
    }
    // Set after the write has worked, so the error path below has no flag to take back.
    NInoSet(base_ni, NInoAttrListNonRes);
    break;
  }
  if (err != 0) {
    // Undo: the list's clusters, then every record that moved.
    DropListClusters(base_ni, "Failed to release allocated cluster(s) in error code path");
    // The walk reads the entries to find the moved records, so `list` is freed after it.
    MoveRecordsBack(base_ni, m, list, size);
    lck_rw_unlock_exclusive(base_ni->attr_list_lock);
    kshim_free(list);
    if (ctx != nullptr) {
      if (remap && ctx->m == nullptr) {
        ctx->ni = base_ni;
        ctx->base_ni = nullptr;
      }
      // Moves and their undo have shifted records under the cursor, so its former position is
      // given up.
      ntfs_attr_cursor_init(ctx, base_ni, m);
    }
    return err;
  }
  NInoSet(base_ni, NInoRecordDirty);
  base_ni->attr_list = list;
  base_ni->attr_list_size = size;
  base_ni->attr_list_alloc = alloc;
  // The flag is raised after buffer, size and allocation are in place, since it is what announces
  // the list.
  NInoSet(base_ni, NInoAttrList);
  lck_rw_unlock_exclusive(base_ni->attr_list_lock);
  if (ctx != nullptr) {
    // From now on lookups can lead to extension records, so the cursor has to know its way back to
    // the base record.
    ctx->base_ni = base_ni;
    ctx->base_m = m;
    ctx->base_a = FirstAttr(m);
    if (remap) {
      // A failed remap is logged, but the list is already in place and the function still returns
      // 0.
      const int rerr = ntfs_attr_cursor_remap(ctx);
      if (rerr != 0) ntfs_log_error(fn, vol->mp, "Failed to remap extent mft record of mft_no 0x%llx (error %d).", MftNo(base_ni), rerr);
    } else if (ctx->a >= pos) {
      ctx->a = reinterpret_cast<ntfs_attr_record*>(reinterpret_cast<uint8_t*>(ctx->a) + pos->length);
    }
  }
  return 0;
}

// Removes the stored list record, its clusters and the memory copy. Afterwards nothing leads from
// the base record to extension records, so no entry may still name one. `ctx` serves to find the
// base record.
int ntfs_attr_list_delete(ntfs_inode* base_ni, ntfs_attr_cursor* ctx) {
  const char* fn = "ntfs_attr_list_delete";
  ntfs_volume* vol = base_ni->vol;
  ntfs_mft_record* m = BaseRecord(base_ni, ctx);
  ntfs_attr_record* a = nullptr;
  const int err = FindList(base_ni, m, &a);
  if (err != 0) {
    ntfs_log_error(fn, vol->mp, "Failed to find attribute list attribute in base mft_no 0x%llx (error %d).  Unmount and run chkdsk.",
                   MftNo(base_ni), err);
    NVolSetErrors(vol, "ntfs_attr_list", __LINE__);
    return Q_EIO;
  }
  if (a->non_resident) {
    lck_rw_lock_exclusive(base_ni->attr_list_lock);
    const int ferr = ntfs_cluster_free_from_rl(vol, base_ni->attr_list_rl.rl.rl, 0, -1, nullptr);
    // A failed release costs disk space but does not keep the list from being deleted; the volume
    // is marked for chkdsk.
    if (ferr != 0) {
      ntfs_log_warning(fn, vol->mp,
                       "Failed to free some allocated clusters belonging to the attribute list attribute of mft_no "
                       "0x%llx (error %d).  Continuing regardless.  Unmount and run chkdsk to recover the lost space.",
                       MftNo(base_ni), ferr);
      NVolSetErrors(vol, "ntfs_attr_list", __LINE__);
    }
    // Freed after the clusters, because the runlist is the map by which they are released.
    ntfs_rl_free(&base_ni->attr_list_rl.rl);
    lck_rw_unlock_exclusive(base_ni->attr_list_lock);
  }
  ntfs_attr_record_cut(m, a);
  NInoSet(base_ni, NInoRecordDirty);
  base_ni->attr_list_size = 0;
  kshim_free(base_ni->attr_list);
  base_ni->attr_list = nullptr;
  base_ni->attr_list_alloc = 0;
  NInoClear(base_ni, NInoAttrList | NInoAttrListNonRes);
  return 0;
}

// ---- writing the list back -----------------------------------------------------------------

int ntfs_attr_list_sync_shrink(ntfs_inode* base_ni, uint32_t start_offset, ntfs_attr_cursor* ctx) {
  const char* fn = "ntfs_attr_list_sync_shrink";
  ntfs_volume* vol = base_ni->vol;
  const uint32_t size = base_ni->attr_list_size;
  // A missing list or an offset beyond its end is a caller's mistake and not a disk error, hence
  // the panic.
  if (!NIno(base_ni, NInoAttrList) || start_offset > size || size > NTFS_MAX_ATTR_LIST_SIZE) {
    panic("%s(): no list, or offset or size out of range", fn);
  }
  ntfs_mft_record* m = BaseRecord(base_ni, ctx);
  ntfs_attr_record* a = nullptr;
  int err = FindList(base_ni, m, &a);
  if (err != 0) {
    ntfs_log_error(fn, vol->mp, "Failed to find attribute list attribute in base mft_no 0x%llx (error %d).  Unmount and run chkdsk.",
                   MftNo(base_ni), err);
    NVolSetErrors(vol, "ntfs_attr_list", __LINE__);
    return Q_EIO;
  }
  const int64_t stored = a->non_resident ? a->nonres.data_size : int64_t{a->resident.value_length};
  // A list that is larger in memory than on disk needs room, which this function cannot make. It
  // stops before it has changed anything.
  if (stored < size) {
    ntfs_log_error(fn, vol->mp, "Attribute list of mft_no 0x%llx is larger in memory (0x%x) than on disk (0x%llx).%s",
                   MftNo(base_ni), size, static_cast<unsigned long long>(stored), kInconsistent);
    NVolSetErrors(vol, "ntfs_attr_list", __LINE__);
    return Q_EIO;
  }
  if (!a->non_resident) {
    if (stored > size && ntfs_attr_value_resize(m, a, size) != 0) panic("%s(): shrinking the value failed", fn);
    uint8_t* value = reinterpret_cast<uint8_t*>(a) + a->resident.value_offset;
    // When neither the size nor the bytes from start_offset on differ, the record is not marked
    // dirty and no write is caused.
    if (stored != size || memcmp(value + start_offset, base_ni->attr_list + start_offset, size - start_offset) != 0) {
      memcpy(value + start_offset, base_ni->attr_list + start_offset, size - start_offset);
      NInoSet(base_ni, NInoRecordDirty);
    }
    return 0;
  }
  lck_rw_lock_exclusive(base_ni->attr_list_lock);
  if (stored > size) {
    const int64_t new_alloc = RoundToCluster(vol, size);
    if (a->nonres.allocated_size < new_alloc) {
      lck_rw_unlock_exclusive(base_ni->attr_list_lock);
      ntfs_log_error(fn, vol->mp, "Attribute list of mft_no 0x%llx needs more than its allocated size 0x%llx.%s",
                     MftNo(base_ni), static_cast<unsigned long long>(a->nonres.allocated_size), kInconsistent);
      NVolSetErrors(vol, "ntfs_attr_list", __LINE__);
      return Q_EIO;
    }
    // The initialized size must not exceed the data size, so it is lowered first.
    if (a->nonres.initialized_size > size) a->nonres.initialized_size = size;
    a->nonres.data_size = size;
    // Clusters go back only when the size crosses a cluster boundary. With 4096-byte clusters, a
    // list going from 9000 to 8000 bytes drops from 12288 to 8192 allocated, and `keep` is 2.
    if (new_alloc < a->nonres.allocated_size) {
      const VCN keep = new_alloc >> vol->cluster_size_shift;
      const int ferr = ntfs_cluster_free_from_rl(vol, base_ni->attr_list_rl.rl.rl, keep, -1, nullptr);
      if (ferr != 0) {
        ntfs_log_warning(fn, vol->mp,
                         "Failed to free some allocated clusters belonging to the attribute list attribute of mft_no "
                         "0x%llx (error %d).  Unmount and run chkdsk to recover the lost space.",
                         MftNo(base_ni), ferr);
        NVolSetErrors(vol, "ntfs_attr_list", __LINE__);
      }
      // The clusters were released first, because the cut takes away the runs that say where they
      // are.
      err = ntfs_rl_truncate_nolock(vol, &base_ni->attr_list_rl.rl, keep);
      if (err != 0) {
        ntfs_log_error(fn, vol->mp, "Failed to truncate attribute list attribute runlist of mft_no 0x%llx (error %d).%s",
                       MftNo(base_ni), err, kInconsistent);
        err = Q_EIO;
      } else {
        // A shorter runlist never needs more mapping pairs bytes.
        err = RewriteMappingPairs(base_ni, m, a, new_alloc);
        if (err == Q_ENOSPC) panic("%s(): a shrunk runlist does not fit", fn);
        if (err != 0) {
          ntfs_log_error(fn, vol->mp,
                         "Cannot shrink attribute list attribute of mft_no 0x%llx because building the mapping pairs "
                         "failed (error %d).%s",
                         MftNo(base_ni), err, kInconsistent);
        }
      }
    }
    // The sizes in the record have changed by now, so it is marked dirty even if a step above
    // failed.
    NInoSet(base_ni, NInoRecordDirty);
  }
  // Runs for an unchanged size too, since entries may have been edited in place. It is skipped
  // when the runlist or the mapping pairs could not be brought in line.
  if (err == 0 && (err = WriteNonResident(base_ni, start_offset)) != 0) {
    ntfs_log_error(fn, vol->mp, "Failed to update attribute list attribute of mft_no 0x%llx (error %d).%s",
                   MftNo(base_ni), err, kInconsistent);
    NVolSetErrors(vol, "ntfs_attr_list", __LINE__);
    err = Q_EIO;
  }
  lck_rw_unlock_exclusive(base_ni->attr_list_lock);
  return err;
}

namespace {

// Moves records out of the base record `m` to give the list record `growth`
// more bytes.  *offset drops to the first entry changed (the entries of
// records that moved before a failure too: the caller's write of the list
// from *offset, or its undo, stores them).  0 or ENOSPC (or the failure).
int MakeRoomForList(ntfs_inode* base_ni, ntfs_mft_record* m, uint32_t growth, uint32_t passes, ntfs_attr_cursor* ctx,
                    uint32_t* offset, bool* remap) {
  const uint32_t need = growth;
  // Starts from the caller's offset, so the result can drop but not rise.
  uint32_t low = *offset;
  int err = 0;
  do {
    bool r = false;
    // The mover returns early when the cursor's record leaves, so the loop goes on until the room
    // is there. By then *remap is set, and the cursor is no longer passed because its position in
    // `m` has lost its meaning.
    err = ntfs_attr_list_move_out(base_ni, m, base_ni->attr_list, base_ni->attr_list_size, need, passes,
                                  *remap ? nullptr : ctx, &low, &r);
    *remap |= r;
  } while (err == 0 && FreeIn(m) < need);
  *offset = low;
  return err;
}

// Does the work of ntfs_attr_list_sync_extend and reports in *remap whether the cursor's record
// left, so that the remap happens in one place whichever way this returns. The list lock is taken
// here for the non-resident paths. `offset` drops when moving records changes earlier entries.
int SyncExtend(ntfs_inode* base_ni, ntfs_mft_record* m, uint32_t offset, ntfs_attr_cursor* ctx, bool* remap) {
  const char* fn = "ntfs_attr_list_sync_extend";
  ntfs_volume* vol = base_ni->vol;
  const uint32_t size = base_ni->attr_list_size;
  if (!NIno(base_ni, NInoAttrList) || offset > size || size > NTFS_MAX_ATTR_LIST_SIZE) {
    panic("%s(): no list, or offset or size out of range", fn);
  }
  ntfs_attr_record* a = nullptr;
  int err = FindList(base_ni, m, &a);
  if (err != 0) {
    ntfs_log_error(fn, vol->mp, "Failed to look up attribute list attribute in base mft_no 0x%llx (error %d).",
                   MftNo(base_ni), err);
    return err;
  }
  const int64_t stored = a->non_resident ? a->nonres.data_size : int64_t{a->resident.value_length};
  // A stored list larger than the one in memory is a case for ntfs_attr_list_sync_shrink, so it
  // counts as damage here.
  if (stored > size) {
    ntfs_log_error(fn, vol->mp,
                   "Attribute list of mft_no 0x%llx is smaller in memory (0x%x) than on disk (0x%x).  Unmount and run "
                   "chkdsk.",
                   MftNo(base_ni), size, static_cast<uint32_t>(stored));
    NVolSetErrors(vol, "ntfs_attr_list", __LINE__);
    return Q_EIO;
  }
  // The caller's cursor on the base record follows records that move.
  auto follow = [&](const uint8_t* list_rec, int64_t delta) {
    // Only records behind the list record shift when it is resized. If it grows from 96 to 128
    // bytes, a cursor behind it moves up by 32, while one at or before it stays.
    if (ctx != nullptr && ctx->m == m && reinterpret_cast<const uint8_t*>(ctx->a) > list_rec && delta != 0) {
      ctx->a = reinterpret_cast<ntfs_attr_record*>(reinterpret_cast<uint8_t*>(ctx->a) + delta);
    }
  };
  if (!a->non_resident) {
    const uint32_t old_len = a->length;
    err = ntfs_attr_value_resize(m, a, size);
    if (err == 0) {
      follow(reinterpret_cast<uint8_t*>(a), int64_t{a->length} - old_len);
      // The bytes before `offset` are already stored, so the copy starts there. It comes after the
      // resize, which made room for the longer value.
      memcpy(reinterpret_cast<uint8_t*>(a) + a->resident.value_offset + offset, base_ni->attr_list + offset,
             size - offset);
      NInoSet(base_ni, NInoRecordDirty);
      return 0;
    }
    if (err != Q_ENOSPC) panic("%s(): resizing the list value failed (error %d)", fn, err);
    // Room from records moved into extension records keeps the list
    // resident; the list takes clusters when they do not make enough.
    const uint32_t growth = ntfs_align8(a->resident.value_offset + size) - old_len;
    if (MakeRoomForList(base_ni, m, growth, NTFS_MOVE_OTHERS | NTFS_MOVE_DATA, ctx, &offset, remap) == 0) {
      // Moving records out shifts the ones that stay, so the old pointer to the list record may be
      // wrong.
      if (FindList(base_ni, m, &a) != 0) {
        ntfs_log_error(fn, vol->mp, "Lost the attribute list attribute of base mft record 0x%llx.  Run chkdsk.",
                       MftNo(base_ni));
        NVolSetErrors(vol, "ntfs_attr_list", __LINE__);
        return Q_EIO;
      }
      const uint32_t len_before = a->length;
      if (ntfs_attr_value_resize(m, a, size) == 0) {
        follow(reinterpret_cast<uint8_t*>(a), int64_t{a->length} - len_before);
        memcpy(reinterpret_cast<uint8_t*>(a) + a->resident.value_offset + offset, base_ni->attr_list + offset,
               size - offset);
        NInoSet(base_ni, NInoRecordDirty);
        return 0;
      }
    }
    // Searched again on this path as well, because some records may have moved before the room ran
    // out.
    if (FindList(base_ni, m, &a) != 0) {
      NVolSetErrors(vol, "ntfs_attr_list", __LINE__);
      return Q_EIO;
    }
    const uint32_t resident_len = a->length;
    // The list takes clusters of its own; its record shrinks to a header
    // with mapping pairs.
    const int64_t allocation = RoundToCluster(vol, size);
    lck_rw_lock_exclusive(base_ni->attr_list_lock);
    err = GrowClusters(base_ni, 0, allocation);
    if (err != 0) {
      lck_rw_unlock_exclusive(base_ni->attr_list_lock);
      return err;
    }
    uint32_t mp_size = 0;
    if (ntfs_get_size_for_mapping_pairs(vol, base_ni->attr_list_rl.rl.rl, 0, -1, &mp_size) != 0) {
      panic("%s(): sizing the mapping pairs failed", fn);
    }
    const uint32_t new_len = ntfs_align8(NTFS_ATTR_NONRES_HEADER_SIZE + mp_size);
    // The list record may reuse its own resident length, which is added on the right to avoid an
    // unsigned underflow. With 1000 of 1024 bytes used, a 40-byte record that becomes 72 gives
    // 1072 against 1064, so records must move until 32 bytes are free.
    if (uint64_t{m->bytes_in_use} + new_len > uint64_t{m->bytes_allocated} + resident_len &&
        MakeRoomForList(base_ni, m, new_len - resident_len, NTFS_MOVE_ALL, ctx, &offset, remap) == 0) {
      FindList(base_ni, m, &a);
    }
    // Tested again with the present lengths. If it still does not fit, the clusters are given back
    // and the list record stays resident as it was.
    if (uint64_t{m->bytes_in_use} + new_len > uint64_t{m->bytes_allocated} + a->length) {
      ntfs_cluster_free_from_rl(vol, base_ni->attr_list_rl.rl.rl, 0, -1, nullptr);
      ntfs_rl_free(&base_ni->attr_list_rl.rl);
      lck_rw_unlock_exclusive(base_ni->attr_list_lock);
      return Q_ENOSPC;
    }
    const uint32_t len_now = a->length;
    // The header and mapping pairs overwrite the resident value in place. Nothing is lost, because
    // the full list is in attr_list.
    if (ntfs_attr_record_resize(m, a, new_len) != 0) panic("%s(): resizing the list record failed", fn);
    follow(reinterpret_cast<uint8_t*>(a), int64_t{new_len} - len_now);
    a->non_resident = 1;
    a->name_offset = NTFS_ATTR_NONRES_HEADER_SIZE;
    a->flags = 0;
    a->nonres.lowest_vcn = 0;
    a->nonres.mapping_pairs_offset = NTFS_ATTR_NONRES_HEADER_SIZE;
    a->nonres.compression_unit = 0;
    memset(a->nonres.reserved, 0, sizeof a->nonres.reserved);
    // Stays 0 until the list has been written, so a failed write does not declare the new
    // clusters' contents valid.
    a->nonres.initialized_size = 0;
    // None of the list is in the new clusters yet, so it has to be written from the start and not
    // from the first change.
    offset = 0;
    NInoSet(base_ni, NInoAttrListNonRes);
    if (ntfs_mapping_pairs_build(vol, reinterpret_cast<uint8_t*>(a) + NTFS_ATTR_NONRES_HEADER_SIZE,
                                 new_len - NTFS_ATTR_NONRES_HEADER_SIZE, base_ni->attr_list_rl.rl.rl, 0, -1,
                                 nullptr) != 0) {
      panic("%s(): building the mapping pairs failed", fn);
    }
    a->nonres.highest_vcn = (allocation >> vol->cluster_size_shift) - 1;
    a->nonres.allocated_size = allocation;
  } else {
    lck_rw_lock_exclusive(base_ni->attr_list_lock);
    const int64_t old_alloc = a->nonres.allocated_size;
    const int64_t allocation = RoundToCluster(vol, size);
    // A list that still fits its last cluster needs no allocation: with 4096-byte clusters,
    // growing from 4000 to 4090 bytes goes straight to the write, while 4100 takes a second
    // cluster.
    if (old_alloc < allocation) {
      err = GrowClusters(base_ni, old_alloc, allocation);
      if (err == 0) {
        uint32_t old_len = a->length;
        err = RewriteMappingPairs(base_ni, m, a, allocation);
        if (err == Q_ENOSPC) {
          // The mapping pairs grew past the record's room: records move out.
          uint32_t mp_size = 0;
          ntfs_get_size_for_mapping_pairs(vol, base_ni->attr_list_rl.rl.rl, 0, -1, &mp_size);
          // The bytes by which the new mapping pairs exceed the present record, rounded up to 8
          // like the record itself.
          const uint32_t growth = ntfs_align8(a->nonres.mapping_pairs_offset + mp_size) - old_len;
          if (MakeRoomForList(base_ni, m, growth, NTFS_MOVE_ALL, ctx, &offset, remap) == 0 &&
              FindList(base_ni, m, &a) == 0) {
            old_len = a->length;
            err = RewriteMappingPairs(base_ni, m, a, allocation);
          } else {
            FindList(base_ni, m, &a);
            ntfs_log_error(fn, vol->mp,
                           "The runlist of the attribute list attribute of mft_no 0x%llx is too large to fit in the "
                           "base mft record.  You need to defragment your volume and then try again.",
                           MftNo(base_ni));
          }
        }
        if (err == 0) follow(reinterpret_cast<uint8_t*>(a), int64_t{a->length} - old_len);
        if (err != 0) {
          // Gives back the clusters behind the old end and cuts the runlist to match. An old
          // allocation of 4096 bytes in 4096-byte clusters keeps VCN 0 and frees from VCN 1 on.
          ntfs_cluster_free_from_rl(vol, base_ni->attr_list_rl.rl.rl, old_alloc >> vol->cluster_size_shift, -1,
                                    nullptr);
          ntfs_rl_truncate_nolock(vol, &base_ni->attr_list_rl.rl, old_alloc >> vol->cluster_size_shift);
        }
      }
      if (err != 0) {
        lck_rw_unlock_exclusive(base_ni->attr_list_lock);
        return err;
      }
    }
  }
  // Both non-resident paths meet here. The data size is set before the write, but the initialized
  // size follows only after it has worked.
  a->nonres.data_size = size;
  err = WriteNonResident(base_ni, offset);
  if (err != 0) {
    ntfs_log_error(fn, vol->mp, "Failed to update on-disk attribute list attribute of mft_no 0x%llx (error %d).",
                   MftNo(base_ni), err);
  } else if (a->nonres.initialized_size != size) {
    a->nonres.initialized_size = size;
  }
  // Marked dirty even after a failed write, since sizes and possibly the mapping in the record
  // have changed.
  NInoSet(base_ni, NInoRecordDirty);
  lck_rw_unlock_exclusive(base_ni->attr_list_lock);
  return err;
}

}  // namespace

// `ctx` may be null if the caller holds no position in the record. The test trap answers before
// anything has changed, like a record without room.
int ntfs_attr_list_sync_extend(ntfs_inode* base_ni, ntfs_mft_record* m, uint32_t offset, ntfs_attr_cursor* ctx) {
  if (TrapFires(NTFS_ATTR_LIST_TRAP_EXTEND)) return Q_ENOSPC;
  bool remap = false;
  const int err = SyncExtend(base_ni, m, offset, ctx, &remap);
  // Done after SyncExtend has released the list lock and finished its moves. It runs after a
  // failed sync too, because the cursor's record may have left by then. A failed remap is logged
  // and does not change the result.
  if (remap && ntfs_attr_cursor_remap(ctx) != 0) {
    ntfs_log_error("ntfs_attr_list_sync_extend", base_ni->vol->mp,
                   "Failed to remap extent mft record of mft_no 0x%llx (error %d).", MftNo(base_ni), ctx->error);
  }
  return err;
}
