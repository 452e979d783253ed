// Attribute allocation and resize: growing an attribute's allocation
// (clusters, or holes where sparse files are allowed), setting its data size
// to any value, filling the holes of a sparse attribute with zeroed clusters,
// and clearing sparseness once no hole is left.
//
// A non-resident attribute is written back extent by extent: the runlist in
// memory is the truth, and each extent's mapping pairs are rebuilt from it.
// An extent whose mapping pairs outgrow its record grows into the record's
// free space, moves into an extension record of its own, or stops where its
// space ends and the runs go on in a new extent (a new extension record and
// a new attribute-list entry, the list made first when there is none).  A
// shrink, and the rollback of a failed growth, cut the runlist and remove
// the extents past its new end.

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "kvfs/kpi/kern_misc.h"
#include "kvfs/kpi/locks.h"
#include "kvfs/kpi/ubc.h"
#include "kvfs/kshim_fatal.h"
#include "ntfs/core/ntfs_log.h"
#include "ntfs/driver/ntfs_attr.h"
#include "ntfs/driver/ntfs_attr_list.h"
#include "ntfs/driver/ntfs_attr_private.h"
#include "ntfs/driver/ntfs_inode.h"
#include "ntfs/driver/ntfs_journal.h"
#include "ntfs/driver/ntfs_lcnalloc.h"
#include "ntfs/driver/ntfs_mft.h"
#include "ntfs/driver/ntfs_runlist.h"
#include "ntfs/driver/ntfs_sysctl.h"
#include "ntfs/driver/ntfs_volume.h"
#include "platform/errno/qerrno.h"

namespace {

unsigned long long MftNo(const ntfs_inode* ni) { return static_cast<unsigned long long>(ni->mft_no); }

// The attribute's record disagrees with the inode: on-disk damage.  Logs it,
// marks the volume and answers EIO.
int RecordMismatch(const char* fn, ntfs_inode* ni, int line) {
  ntfs_log_error(fn, ni->vol->mp,
                 "Cannot extend allocation of mft_no 0x%llx, attribute type 0x%x: its record does not match the "
                 "inode.  Run chkdsk.",
                 MftNo(ni), ni->type);
  NVolSetErrors(ni->vol, "ntfs_attr_alloc", line);
  return Q_EIO;
}
int64_t RoundToCluster(const ntfs_volume* vol, int64_t size) {
  return (size + vol->cluster_size - 1) & ~int64_t{vol->cluster_size_mask};
}

bool IsDirectoryIndex(const ntfs_inode* ni) {
  return NIno(ni, NInoAttr) && ni->type == AT_INDEX_ALLOCATION && ni->name == NTFS_I30 && ni->base_ni != nullptr;
}

// A base inode that is not a directory records a changed data size.
void SizesChanged(ntfs_inode* ni) {
  if (!NIno(ni, NInoAttr) && !S_ISDIR(ni->mode)) NInoSet(ni, NInoSizesDirty);
}

// Sizes of a directory's $I30 follow those of its index allocation.
void MirrorDirectory(ntfs_inode* ni) {
  if (!IsDirectoryIndex(ni)) return;
  ntfs_inode_sizes_set(ni->base_ni, ntfs_inode_sizes_get(ni));
}

// The VCN after the last run of a runlist (0 for an empty one).
VCN RunlistEnd(const ntfs_runlist& rl) {
  if (rl.elements == 0) return 0;
  const ntfs_run_entry& last = rl.rl[rl.elements - 1];
  return last.vcn + last.length;
}

// The mapped record and cursor of one operation.
struct Held {
  ntfs_inode* base = nullptr;
  ntfs_mft_record* m = nullptr;
  ntfs_attr_cursor ctx{};
  bool mapped = false;
};

int MapAndFind(ntfs_inode* ni, Held* h, VCN vcn) {
  h->base = ntfs_attr_base_of(ni);
  int err = ntfs_mft_record_map(h->base, &h->m);
  if (err != 0) return err;
  h->mapped = true;
  ntfs_attr_cursor_init(&h->ctx, h->base, h->m);
  err = ntfs_attr_lookup(ni->type, ntfs_attr_name_of(ni), ni->name_len, vcn, nullptr, 0, &h->ctx);
  return err == Q_ENOENT ? Q_EIO : err;
}

void Unmap(Held* h) {
  if (!h->mapped) return;
  ntfs_attr_cursor_release(&h->ctx);
  ntfs_mft_record_unmap(h->base);
  h->mapped = false;
}

// Moves the cursor to the first extent (lowest VCN 0) of ni's attribute.
int FindFirstExtent(ntfs_inode* ni, Held* h) {
  if (!h->ctx.a->non_resident || h->ctx.a->nonres.lowest_vcn == 0) return 0;
  ntfs_attr_cursor_rewind(&h->ctx);
  const int err = ntfs_attr_lookup(ni->type, ntfs_attr_name_of(ni), ni->name_len, 0, nullptr, 0, &h->ctx);
  return err == Q_ENOENT ? Q_EIO : err;
}

// Rebuilds the mapping pairs of the extent record `a` (in `m`) from its
// lowest VCN to the end of ni's runlist, resizing the record.  0; ENOSPC when
// the record cannot hold them (nothing changed); EIO.
int RewriteExtent(ntfs_inode* ni, ntfs_mft_record* m, ntfs_attr_record* a) {
  ntfs_volume* vol = ni->vol;
  const VCN low = a->nonres.lowest_vcn;
  const VCN end = RunlistEnd(ni->rl.rl);
  uint32_t mp_size = 1;
  if (end > low) {
    const int err = ntfs_get_size_for_mapping_pairs(vol, ni->rl.rl.rl, low, -1, &mp_size);
    if (err != 0) return err == Q_EINVAL ? Q_EIO : err;
  }
  const uint32_t mp_ofs = a->nonres.mapping_pairs_offset;
  int err = ntfs_attr_record_resize(m, a, mp_ofs + mp_size);
  if (err != 0) return err;
  if (end <= low) {
    reinterpret_cast<uint8_t*>(a)[mp_ofs] = 0;
  } else if ((err = ntfs_mapping_pairs_build(vol, reinterpret_cast<uint8_t*>(a) + mp_ofs, a->length - mp_ofs,
                                             ni->rl.rl.rl, low, -1, nullptr)) != 0) {
    return err == Q_ENOSPC ? Q_EIO : err;
  }
  a->nonres.highest_vcn = end - 1;
  return 0;
}

// Zeroes `count` clusters from `lcn` on the device, in steps of at most 64
// clusters.
int ZeroClusters(ntfs_volume* vol, LCN lcn, int64_t count) {
  constexpr int64_t kStep = 64;
  const size_t bytes = static_cast<size_t>(std::min(count, kStep)) << vol->cluster_size_shift;
  auto* zeros = static_cast<uint8_t*>(kshim_alloc(bytes));
  if (zeros == nullptr) return Q_ENOMEM;
  memset(zeros, 0, bytes);
  int err = 0;
  for (int64_t done = 0; done < count && err == 0;) {
    const int64_t n = std::min(kStep, count - done);
    ntfs_run_entry runs[2] = {{0, lcn + done, n}, {n, LCN_ENOENT, 0}};
    const ntfs_runlist rl{runs, 2, 2};
    err = ntfs_rl_write(vol, zeros, n << vol->cluster_size_shift, &rl, 0, 0);
    done += n;
  }
  kshim_free(zeros);
  return err;
}

// Decodes every extent of ni's attribute that the runlist does not hold yet.
// REQUIRES: the runlist lock held exclusively; `ctx` is on the attribute.
int MapWholeRunlist(ntfs_inode* ni, ntfs_attr_cursor* ctx) {
  lck_spin_lock(ni->size_lock);
  const VCN end = ni->allocated_size >> ni->vol->cluster_size_shift;
  lck_spin_unlock(ni->size_lock);
  for (VCN vcn = 0; vcn < end;) {
    int64_t left = 0;
    const LCN lcn = ni->rl.rl.elements == 0 ? LCN_RL_NOT_MAPPED : ntfs_rl_vcn_to_lcn(ni->rl.rl.rl, vcn, &left);
    if (lcn == LCN_RL_NOT_MAPPED) {
      const int err = ntfs_map_runlist_nolock(ni, vcn, ctx);
      if (err != 0) return err;
      continue;
    }
    if (lcn == LCN_ENOENT || left <= 0) return Q_EIO;
    vcn += left;
  }
  return 0;
}

// Puts the runs of `runs` (from an allocation, ending in a terminator) in
// place of the hole they cover in `rl`, joining neighbours that continue
// each other.  0 or ENOMEM (rl unchanged).
int ReplaceHole(ntfs_runlist* rl, const ntfs_runlist* runs) {
  uint32_t nruns = 0;
  while (nruns < runs->elements && runs->rl[nruns].length != 0) nruns++;
  if (nruns == 0) return 0;
  const VCN from = runs->rl[0].vcn;
  const VCN to = runs->rl[nruns - 1].vcn + runs->rl[nruns - 1].length;
  const uint32_t cap = rl->elements + nruns + 2;
  auto* out = static_cast<ntfs_run_entry*>(kshim_alloc(cap * sizeof(ntfs_run_entry)));
  if (out == nullptr) return Q_ENOMEM;
  uint32_t n = 0;
  auto put = [&](ntfs_run_entry e) {
    if (n > 0 && e.length != 0) {
      ntfs_run_entry& prev = out[n - 1];
      const bool holes = prev.lcn == LCN_HOLE && e.lcn == LCN_HOLE;
      const bool follows = prev.lcn >= 0 && e.lcn >= 0 && prev.lcn + prev.length == e.lcn;
      if (holes || follows) {
        prev.length += e.length;
        return;
      }
    }
    out[n++] = e;
  };
  for (uint32_t i = 0; i < rl->elements; i++) {
    const ntfs_run_entry e = rl->rl[i];
    const VCN e_end = e.vcn + e.length;
    if (e.length == 0 || e_end <= from || e.vcn >= to) {
      put(e);
      continue;
    }
    if (e.vcn < from) put({e.vcn, e.lcn, from - e.vcn});
    if (e.vcn <= from) {
      for (uint32_t k = 0; k < nruns; k++) put(runs->rl[k]);
    }
    if (e_end > to) put({to, e.lcn, e_end - to});
  }
  const int err = ntfs_rl_grow(rl, n > rl->elements ? n - rl->elements : 0);
  if (err != 0) {
    kshim_free(out);
    return err;
  }
  memcpy(rl->rl, out, n * sizeof(ntfs_run_entry));
  rl->elements = n;
  kshim_free(out);
  return 0;
}


// Logs a failed extension as "<head> mft_no .., attribute type .., because
// <why> (error ..)." unless the caller writes inside the allocation (`loud`
// false: the error alone).
void LogExtendFailure(bool loud, const ntfs_inode* ni, const char* head, const char* why, int err) {
  if (!loud) return;
  ntfs_log_error("ntfs_attr_extend_allocation", ni->vol->mp, "%s mft_no 0x%llx, attribute type 0x%x, because %s (error %d).",
                 head, MftNo(ni), ni->type, why, err);
}
constexpr char kCannotExtend[] = "Cannot extend allocation of";
constexpr char kCannotComplete[] = "Cannot complete extension of allocation of";

// The attribute whose first extent stays in the base record while it can:
// a file's unnamed $DATA and a directory's $I30 index allocation.
bool MustStayInBase(const ntfs_inode* ni) {
  if (IsDirectoryIndex(ni)) return true;
  return ni->type == AT_DATA && ni->name_len == 0 && !S_ISDIR(ntfs_attr_base_of(const_cast<ntfs_inode*>(ni))->mode);
}

ntfs_attr_record* FirstAttrOf(ntfs_mft_record* m) {
  return reinterpret_cast<ntfs_attr_record*>(reinterpret_cast<uint8_t*>(m) + m->attrs_offset);
}

// Starts a new extent of ni's attribute at `vcn` in a new extension record,
// with its list entry right after the entry of the extent the cursor stands
// on; the cursor moves to it.  0 or an error (nothing added).
int AddExtent(ntfs_inode* ni, Held* h, VCN vcn, bool loud) {
  const char* fn = "ntfs_attr_extend_allocation";
  ntfs_volume* vol = ni->vol;
  ntfs_inode* base = h->base;
  ntfs_attr_cursor* ctx = &h->ctx;
  uint32_t mp_size = 1;
  int err = ntfs_get_size_for_mapping_pairs(vol, ni->rl.rl.rl, vcn, -1, &mp_size);
  if (err != 0) {
    LogExtendFailure(loud, ni, kCannotComplete, "determining the size for the mapping pairs failed", err);
    return err == Q_EINVAL ? Q_EIO : err;
  }
  ntfs_attr_list_entry* cur = ctx->al_entry;
  if (cur == nullptr) panic("%s(): no list entry for the current extent", fn);
  const uint32_t entry_ofs =
      static_cast<uint32_t>(reinterpret_cast<uint8_t*>(cur) - base->attr_list) + cur->length;
  if (ctx->ni != base) {
    NInoSet(ctx->ni, NInoRecordDirty);
    ntfs_mft_record_unmap(ctx->ni);
    ctx->ni = base;
    ctx->m = h->m;
    ctx->a = FirstAttrOf(h->m);
  }
  ntfs_inode* ext = nullptr;
  ntfs_mft_record* em = nullptr;
  ntfs_attr_record* ea = nullptr;
  err = ntfs_mft_record_alloc(vol, nullptr, nullptr, base, &ext, &em, &ea);
  if (err != 0) {
    LogExtendFailure(loud, ni, kCannotExtend, "allocating a new extent mft record failed", err);
    return err;
  }
  const uint32_t hdr = NTFS_ATTR_NONRES_HEADER_SIZE + ntfs_align8(2 * ni->name_len);
  uint32_t space = hdr + ntfs_align8(mp_size);
  const uint32_t room = (em->bytes_allocated - em->bytes_in_use) & ~7u;
  if (space > room) space = room;
  if (space < hdr + 8 || ntfs_attr_record_make_space(em, ea, space) != 0) panic("%s(): a new record has no room", fn);
  ea->type = ni->type;
  ea->non_resident = 1;
  ea->name_length = static_cast<uint8_t>(ni->name_len);
  ea->name_offset = NTFS_ATTR_NONRES_HEADER_SIZE;
  ea->flags = 0;
  ea->instance = em->next_attr_instance;
  em->next_attr_instance = static_cast<uint16_t>(em->next_attr_instance + 1);
  ea->nonres.lowest_vcn = vcn;
  ea->nonres.highest_vcn = vcn - 1;
  ea->nonres.mapping_pairs_offset = static_cast<uint16_t>(hdr);
  if (ni->name_len != 0) {
    memcpy(reinterpret_cast<uint8_t*>(ea) + NTFS_ATTR_NONRES_HEADER_SIZE, ni->name, 2 * ni->name_len);
  }
  NInoSet(ext, NInoRecordDirty);
  err = ntfs_attr_list_entry_insert(base, entry_ofs, ni->type, ni->name, ni->name_len, vcn,
                                    ntfs_mref_make(ext->mft_no, em->sequence_number), ea->instance);
  if (err != 0) {
    LogExtendFailure(loud, ni, kCannotComplete, "the attribute list attribute could not take its entry", err);
    ntfs_extent_mft_record_free(base, ext, em);
    return err;
  }
  ctx->ni = ext;
  ctx->m = em;
  ctx->a = ea;
  ctx->al_entry = reinterpret_cast<ntfs_attr_list_entry*>(base->attr_list + entry_ofs);
  err = ntfs_attr_list_sync_extend(base, h->m, entry_ofs, ctx);
  if (err != 0) {
    ntfs_log_error(fn, vol->mp, "Failed to %s mft_no 0x%llx (error %d).", "extend and sync attribute list attribute to",
                   MftNo(base), err);
    // The entry and the record go again; the stored list still ends
    // before the entry where it could not grow.
    ntfs_attr_list_entries_delete(base, ctx->al_entry,
                                  reinterpret_cast<ntfs_attr_list_entry*>(base->attr_list + entry_ofs +
                                                                          ntfs_attr_list_entry_size(ni->name_len)));
    ctx->ni = base;
    ctx->m = h->m;
    ctx->a = FirstAttrOf(h->m);
    ctx->al_entry = nullptr;
    ntfs_extent_mft_record_free(base, ext, em);
    ntfs_attr_cursor_rewind(ctx);
    if (ntfs_attr_list_sync_shrink(base, 0, ctx) != 0) {
      ntfs_log_error(fn, vol->mp,
                     "Failed to restore attribute list attribute in base inode 0x%llx.  Leaving inconsistent metadata.  "
                     "Run chkdsk.",
                     MftNo(base));
      NVolSetErrors(vol, "ntfs_attr_alloc", __LINE__);
    }
    return err;
  }
  return 0;
}

// Writes ni's runlist into its extents from the one the cursor stands on
// (the last) to the runlist's end: the extent's record grows, the extent
// moves into an extension record of its own, or the runs go on in new
// extents.  On return the cursor stands on the last extent written.
// REQUIRES: the runlist lock held exclusively.  0 or an error.
int WriteExtents(ntfs_inode* ni, Held* h, bool loud, bool* extents_changed) {
  const char* fn = "ntfs_attr_extend_allocation";
  ntfs_volume* vol = ni->vol;
  ntfs_inode* base = h->base;
  ntfs_attr_cursor* ctx = &h->ctx;
  const VCN end = RunlistEnd(ni->rl.rl);
  for (;;) {
    ntfs_attr_record* a = ctx->a;
    const VCN low = a->nonres.lowest_vcn;
    uint32_t mp_size = 1;
    int err = 0;
    if (end > low) {
      err = ntfs_get_size_for_mapping_pairs(vol, ni->rl.rl.rl, low, -1, &mp_size);
      if (err != 0) {
        LogExtendFailure(loud, ni, kCannotExtend, "determining the size for the mapping pairs failed", err);
        return err == Q_EINVAL ? Q_EIO : err;
      }
    }
    const uint32_t mp_ofs = a->nonres.mapping_pairs_offset;
    err = ntfs_attr_record_resize(ctx->m, a, mp_ofs + mp_size);
    if (err == Q_ENOSPC) {
      if (!NIno(base, NInoAttrList)) {
        // The first extension needs the list (records may move out of the
        // base record, this one too: the cursor follows).
        err = ntfs_attr_list_add(base, h->m, ctx);
        if (err == 0 && (ctx->flags & NTFS_CURSOR_IS_ERROR)) err = ctx->error;
        if (err != 0) {
          ntfs_log_error(fn, vol->mp, "Failed to %s mft_no 0x%llx (error %d).",
                         NIno(base, NInoAttrList) ? "remap extent mft record of" : "add attribute list attribute to",
                         MftNo(base), err);
          return err;
        }
        *extents_changed = true;
        continue;
      }
      const uint32_t free = (ctx->m->bytes_allocated - ctx->m->bytes_in_use) & ~7u;
      const uint32_t entry_len = ntfs_attr_list_entry_size(a->name_length);
      uint32_t grow = 0;
      bool move = false;
      if (ctx->ni == base && low == 0 && MustStayInBase(ni)) {
        // Room is kept for the entries that the list may still need.
        const uint32_t reserve = 4 * entry_len;
        const bool maps = a->nonres.highest_vcn >= low;
        if (free >= reserve + 24) {
          grow = free - reserve;
        } else if (!maps && free >= entry_len + 24) {
          grow = 24;
        } else if (!maps) {
          move = true;
        }
      } else if (ctx->ni != base && ntfs_attr_is_only_record(ctx->m, a)) {
        grow = free;
      } else {
        move = true;
      }
      if (move) {
        lck_rw_lock_shared(base->attr_list_lock);
        err = ntfs_attr_record_move(ctx);
        lck_rw_unlock_shared(base->attr_list_lock);
        if (err != 0) {
          if (loud) {
            ntfs_log_error(fn, vol->mp,
                           "Failed to move attribute extent from mft record 0x%llx to an extent mft record (error %d).",
                           MftNo(ctx->ni), err);
          }
          return err;
        }
        *extents_changed = true;
        continue;
      }
      if (grow != 0 && ntfs_attr_record_resize(ctx->m, a, a->length + grow) != 0) {
        panic("%s(): growing into free space failed", fn);
      }
    } else if (err != 0) {
      return err;
    }
    // As many runs as the record's space holds.
    VCN stop = low;
    if (end > low) {
      err = ntfs_mapping_pairs_build(vol, reinterpret_cast<uint8_t*>(a) + mp_ofs, a->length - mp_ofs, ni->rl.rl.rl,
                                     low, -1, &stop);
      if (err != 0 && err != Q_ENOSPC) {
        LogExtendFailure(loud, ni, kCannotExtend, "building the mapping pairs array failed", err);
        return err == Q_EINVAL ? Q_EIO : err;
      }
    } else {
      reinterpret_cast<uint8_t*>(a)[mp_ofs] = 0;
    }
    NInoSet(ctx->ni, NInoRecordDirty);
    if (err == 0) {
      a->nonres.highest_vcn = end - 1;
      return 0;
    }
    // An extent that takes nothing cannot give its runs to another.
    if (stop == low) return Q_ENOSPC;
    a->nonres.highest_vcn = stop - 1;
    err = AddExtent(ni, h, stop, loud);
    if (err != 0) return err;
    *extents_changed = true;
  }
}

// Removes a record of the extent named by list entry `e` of h->base (not
// the extent the cursor stands on): cut from its record, the extension
// record freed when it held nothing else.  Failures are logged and marked.
void RemoveExtentRecord(ntfs_inode* ni, Held* h, const ntfs_attr_list_entry* e) {
  const char* fn = "ntfs_attr_resize";
  ntfs_volume* vol = ni->vol;
  ntfs_inode* base = h->base;
  ntfs_attr_cursor* ctx = &h->ctx;
  const uint64_t rec_no = ntfs_mref_record(e->mft_reference);
  ntfs_inode* owner = nullptr;
  ntfs_mft_record* m = nullptr;
  bool mapped_here = false;
  if (rec_no == ctx->ni->mft_no) {
    owner = ctx->ni;
    m = ctx->m;
  } else if (rec_no == base->mft_no) {
    if (ntfs_mref_seq(e->mft_reference) != 0 && ntfs_mref_seq(e->mft_reference) != base->seq_no) {
      ntfs_log_error(fn, vol->mp, "Found stale mft reference in attribute list attribute of mft_no 0x%llx.  Inode is corrupt.  Run chkdsk.",
                     MftNo(base));
      NVolSetErrors(vol, "ntfs_attr_alloc", __LINE__);
      return;
    }
    owner = base;
    m = h->m;
  } else {
    if (ntfs_extent_mft_record_map_ext(base, e->mft_reference, &owner, &m, false) != 0) {
      ntfs_log_error(fn, vol->mp, "Failed to map extent mft record 0x%llx of mft_no 0x%llx.  Inode is corrupt.  Run chkdsk.",
                     static_cast<unsigned long long>(rec_no), MftNo(base));
      NVolSetErrors(vol, "ntfs_attr_alloc", __LINE__);
      return;
    }
    mapped_here = true;
  }
  ntfs_attr_record* a = FirstAttrOf(m);
  bool found = false;
  while (reinterpret_cast<uint8_t*>(a) + 8 <= reinterpret_cast<uint8_t*>(m) + m->bytes_in_use &&
         a->type != AT_TERMINATOR && a->length != 0) {
    if (a->instance == e->instance) {
      found = a->type == e->type && a->name_length == e->name_length && a->non_resident;
      break;
    }
    a = reinterpret_cast<ntfs_attr_record*>(reinterpret_cast<uint8_t*>(a) + a->length);
  }
  if (!found) {
    ntfs_log_error(fn, vol->mp, "Mft record 0x%llx of mft_no 0x%llx is corrupt.  Unmount and run chkdsk.",
                   static_cast<unsigned long long>(rec_no), MftNo(base));
    NVolSetErrors(vol, "ntfs_attr_alloc", __LINE__);
    if (mapped_here) ntfs_mft_record_unmap(owner);
    return;
  }
  if (mapped_here && ntfs_attr_is_only_record(m, a)) {
    ntfs_extent_mft_record_free(base, owner, m);
    return;
  }
  if (owner == ctx->ni && a < ctx->a) {
    ctx->a = reinterpret_cast<ntfs_attr_record*>(reinterpret_cast<uint8_t*>(ctx->a) - a->length);
  }
  ntfs_attr_record_cut(m, a);
  NInoSet(owner, NInoRecordDirty);
  if (mapped_here) ntfs_mft_record_unmap(owner);
}

int RemoveExtentsAfter(ntfs_inode* ni, Held* h, VCN vcn, bool rewrite);
// After ni's runlist was cut to end at `keep` clusters: the extent that
// holds its last cluster (the first extent when keep is 0) is rewritten to
// end there, and every later extent is removed.  REQUIRES: the runlist lock
// held exclusively.
int TrimExtents(ntfs_inode* ni, Held* h, VCN keep) { return RemoveExtentsAfter(ni, h, keep > 0 ? keep - 1 : 0, true); }

// Removes the extents of ni's attribute after the one that holds `vcn`,
// with their list entries (the list goes when nothing outside the base
// record is left), after rewriting that one from the runlist when
// `rewrite`.  The cursor ends on the base record.
int RemoveExtentsAfter(ntfs_inode* ni, Held* h, VCN vcn, bool rewrite) {
  const char* fn = "ntfs_attr_resize";
  ntfs_volume* vol = ni->vol;
  ntfs_inode* base = h->base;
  ntfs_attr_cursor* ctx = &h->ctx;
  ntfs_attr_cursor_rewind(ctx);
  ctx->flags &= static_cast<uint8_t>(~NTFS_CURSOR_IS_ERROR);
  int err = ntfs_attr_lookup(ni->type, ntfs_attr_name_of(ni), ni->name_len, vcn, nullptr, 0, ctx);
  if (err != 0) {
    ntfs_log_error(fn, vol->mp, "Failed to lookup attribute extent in mft_no 0x%llx (error %d).%s", MftNo(ni), err,
                   "  Leaving inconsistent metadata.  Unmount and run chkdsk.");
    NVolSetErrors(vol, "ntfs_attr_alloc", __LINE__);
    return err == Q_ENOENT ? Q_EIO : err;
  }
  err = rewrite ? RewriteExtent(ni, ctx->m, ctx->a) : 0;
  if (err != 0) {
    ntfs_log_error(fn, vol->mp,
                   "Cannot shrink allocation of mft_no 0x%llx, attribute type 0x%x, because building the mapping pairs "
                   "failed (error %d).%s",
                   MftNo(ni), ni->type, err, "  Leaving inconsistent metadata.  Unmount and run chkdsk.");
    NVolSetErrors(vol, "ntfs_attr_alloc", __LINE__);
    return Q_EIO;
  }
  NInoSet(ctx->ni, NInoRecordDirty);
  if (!NIno(base, NInoAttrList) || ctx->al_entry == nullptr) {
    ntfs_attr_cursor_rewind(ctx);
    return 0;
  }
  // The later extents: the entries after this one of the same attribute.
  uint8_t* list = base->attr_list;
  const uint32_t first = static_cast<uint32_t>(reinterpret_cast<uint8_t*>(ctx->al_entry) - list) + ctx->al_entry->length;
  uint32_t ofs = first;
  while (ofs < base->attr_list_size) {
    if (ntfs_attr_list_entry_check(list, base->attr_list_size, ofs) != 0) {
      ntfs_log_error(fn, vol->mp, "Attribute list attribute is corrupt in mft_no 0x%llx.  Run chkdsk.", MftNo(base));
      NVolSetErrors(vol, "ntfs_attr_alloc", __LINE__);
      break;
    }
    const auto* e = reinterpret_cast<const ntfs_attr_list_entry*>(list + ofs);
    if (e->type != ni->type || e->name_length != ni->name_len || e->lowest_vcn == 0 ||
        (ni->name_len != 0 && memcmp(list + ofs + e->name_offset, ni->name, 2u * ni->name_len) != 0)) {
      break;
    }
    RemoveExtentRecord(ni, h, e);
    ofs += e->length;
  }
  if (ofs == first) {
    ntfs_attr_cursor_rewind(ctx);
    return 0;
  }
  ntfs_attr_list_entries_delete(base, reinterpret_cast<ntfs_attr_list_entry*>(list + first),
                                reinterpret_cast<ntfs_attr_list_entry*>(list + ofs));
  ntfs_attr_cursor_rewind(ctx);
  bool needed = true;
  err = ntfs_attr_list_is_needed(base, nullptr, &needed);
  if (err == 0 && !needed) {
    err = ntfs_attr_list_delete(base, ctx);
  } else if (err == 0) {
    err = ntfs_attr_list_sync_shrink(base, first, ctx);
  }
  if (err != 0) {
    ntfs_log_error(fn, vol->mp, "Failed to update the attribute list attribute of mft_no 0x%llx (error %d).%s",
                   MftNo(base), err, "  Leaving inconsistent metadata.  Unmount and run chkdsk.");
    NVolSetErrors(vol, "ntfs_attr_alloc", __LINE__);
  }
  NInoSet(base, NInoRecordDirty);
  return err;
}

// Gives the last runs of the cursor's extent, alone in a full record, to a
// new extent right after it (a new extension record and list entry), until
// its record has `need` bytes free; the cursor comes back to the extent.
// The extent is cut first and the new one holds what it lost, so a failure
// on the way leaves the extent as it was.  REQUIRES: the runlist lock held
// exclusively; the base inode has an attribute list.  0; ENOSPC (the extent
// cannot give up a run); ENOMEM, EIO or an allocation error.
int ShedRuns(ntfs_inode* ni, Held* h, uint32_t need, bool loud) {
  const char* fn = "ntfs_attr_extend_allocation";
  ntfs_volume* vol = ni->vol;
  ntfs_attr_cursor* ctx = &h->ctx;
  // The new extent's size is counted to the runlist's end: every run in memory.
  int err = MapWholeRunlist(ni, ctx);
  if (err == 0 && (ctx->flags & NTFS_CURSOR_IS_ERROR)) err = ctx->error;
  if (err != 0) return err == Q_ENOENT ? Q_EIO : err;
  ntfs_attr_record* a = ctx->a;
  const VCN low = a->nonres.lowest_vcn;
  const VCN high = a->nonres.highest_vcn;
  const uint32_t mp_ofs = a->nonres.mapping_pairs_offset;
  const uint32_t old_len = a->length;
  const uint32_t free = ctx->m->bytes_allocated - ctx->m->bytes_in_use;
  if (free >= need) return 0;
  const uint32_t cut = ntfs_align8(need - free);
  if (high < low || old_len < mp_ofs + cut + 1) return Q_ENOSPC;
  const uint32_t new_len = old_len - cut;
  auto* old_pairs = static_cast<uint8_t*>(kshim_alloc(old_len - mp_ofs));
  if (old_pairs == nullptr) return Q_ENOMEM;
  uint8_t* pairs = reinterpret_cast<uint8_t*>(a) + mp_ofs;
  memcpy(old_pairs, pairs, old_len - mp_ofs);
  VCN stop = low;
  err = ntfs_mapping_pairs_build(vol, pairs, new_len - mp_ofs, ni->rl.rl.rl, low, high, &stop);
  if (err == 0 || (err == Q_ENOSPC && stop > low)) {
    a->nonres.highest_vcn = err == 0 ? high : stop - 1;
    if (ntfs_attr_record_resize(ctx->m, a, new_len) != 0) panic("%s(): shrinking an extent failed", fn);
    NInoSet(ctx->ni, NInoRecordDirty);
  }
  if (err == 0) {
    // Its record had room to spare behind the runs.
    kshim_free(old_pairs);
    return 0;
  }
  if (err == Q_ENOSPC && stop > low) err = AddExtent(ni, h, stop, loud);
  if (err != 0) {
    // The extent gets its runs back (AddExtent may have left it for the
    // base record).
    ntfs_attr_cursor_rewind(ctx);
    const int lerr = ntfs_attr_lookup(ni->type, ntfs_attr_name_of(ni), ni->name_len, low, nullptr, 0, ctx);
    if (lerr == 0) {
      a = ctx->a;
      if (a->length != old_len && ntfs_attr_record_resize(ctx->m, a, old_len) != 0) {
        panic("%s(): an extent does not fit back", fn);
      }
      memcpy(reinterpret_cast<uint8_t*>(a) + mp_ofs, old_pairs, old_len - mp_ofs);
      a->nonres.highest_vcn = high;
      NInoSet(ctx->ni, NInoRecordDirty);
    } else {
      ntfs_log_error(fn, vol->mp, "Failed to restore an extent of mft_no 0x%llx (error %d).%s", MftNo(ni), lerr,
                     "  Leaving inconsistent metadata.  Unmount and run chkdsk.");
      NVolSetErrors(vol, "ntfs_attr_alloc", __LINE__);
    }
    kshim_free(old_pairs);
    if (err == Q_EINVAL) err = Q_EIO;
    LogExtendFailure(loud, ni, kCannotComplete, "an extent could not give runs to a new one", err);
    return err;
  }
  kshim_free(old_pairs);
  // The new extent (the cursor's) holds [stop, high].
  a = ctx->a;
  uint32_t size = 1;
  const uint32_t ofs = a->nonres.mapping_pairs_offset;
  err = ntfs_get_size_for_mapping_pairs(vol, ni->rl.rl.rl, stop, high, &size);
  if (err == 0) err = ntfs_attr_record_resize(ctx->m, a, ofs + size);
  if (err == 0) {
    err = ntfs_mapping_pairs_build(vol, reinterpret_cast<uint8_t*>(a) + ofs, a->length - ofs, ni->rl.rl.rl, stop,
                                   high, nullptr);
  }
  if (err != 0) {
    ntfs_log_error(fn, vol->mp, "Failed to build the mapping pairs of a new extent of mft_no 0x%llx (error %d).%s",
                   MftNo(ni), err, "  Leaving inconsistent metadata.  Unmount and run chkdsk.");
    NVolSetErrors(vol, "ntfs_attr_alloc", __LINE__);
    return Q_EIO;
  }
  a->nonres.highest_vcn = high;
  NInoSet(ctx->ni, NInoRecordDirty);
  // Back to the extent that gave its runs.
  ntfs_attr_cursor_rewind(ctx);
  err = ntfs_attr_lookup(ni->type, ntfs_attr_name_of(ni), ni->name_len, low, nullptr, 0, ctx);
  return err == Q_ENOENT ? Q_EIO : err;
}

// Gives ni's first extent (the cursor's record) the sparse form: the
// 72-byte header with the compressed size (the clusters allocated before
// the hole), the sparse flag on the record, the inode and the file.  The 8
// bytes are found as a growing extent finds room: a full base record gets
// an attribute list, other records leave it, the extent moves into an
// extension record of its own, and an extent alone in a full record gives
// its last runs to a new extent.  0 or an error (records may have moved;
// the attribute is not sparse).
int MakeSparse(ntfs_inode* ni, Held* h, int64_t allocated_before, bool loud) {
  ntfs_volume* vol = ni->vol;
  ntfs_inode* base = h->base;
  ntfs_attr_cursor* ctx = &h->ctx;
  bool others_moved = false;
  int err;
  while ((err = ntfs_attr_record_resize(ctx->m, ctx->a, ctx->a->length + 8)) == Q_ENOSPC) {
    if (!NIno(base, NInoAttrList)) {
      // The first extension: records move out of the base record to make
      // room for the list (this one too, perhaps: the cursor follows).
      err = ntfs_attr_list_add(base, h->m, ctx);
      if (err == 0 && (ctx->flags & NTFS_CURSOR_IS_ERROR)) err = ctx->error;
    } else if (ctx->ni == base && !others_moved) {
      // Other records leave first, so that the extent stays where it is.
      others_moved = true;
      bool remap = false;
      uint32_t low = UINT32_MAX;
      err = ntfs_attr_list_move_out(base, h->m, base->attr_list, base->attr_list_size, 8, NTFS_MOVE_OTHERS, ctx,
                                    &low, &remap);
      if (low != UINT32_MAX) {
        ntfs_attr_cursor lctx;
        ntfs_attr_cursor_init(&lctx, base, h->m);
        if (ntfs_attr_list_sync_shrink(base, low, &lctx) != 0) NVolSetErrors(vol, "ntfs_attr_alloc", __LINE__);
      }
      if (err == Q_ENOSPC) err = 0;  // not enough left to move: the extent moves itself next
      if (err == 0 && remap) err = ntfs_attr_cursor_remap(ctx);
    } else if (!ntfs_attr_is_only_record(ctx->m, ctx->a)) {
      lck_rw_lock_shared(base->attr_list_lock);
      err = ntfs_attr_record_move(ctx);
      lck_rw_unlock_shared(base->attr_list_lock);
    } else {
      err = ShedRuns(ni, h, 8, loud);
    }
    if (err != 0) return err;
  }
  if (err != 0) return err;
  ntfs_attr_record* a = ctx->a;
  const uint32_t len = a->length - 8;
  uint8_t* p = reinterpret_cast<uint8_t*>(a);
  memmove(p + NTFS_ATTR_NONRES_COMPRESSED_HEADER_SIZE, p + NTFS_ATTR_NONRES_HEADER_SIZE,
          len - NTFS_ATTR_NONRES_HEADER_SIZE);
  a->name_offset = a->name_length != 0 ? static_cast<uint16_t>(a->name_offset + 8) : NTFS_ATTR_NONRES_COMPRESSED_HEADER_SIZE;
  a->nonres.mapping_pairs_offset = static_cast<uint16_t>(a->nonres.mapping_pairs_offset + 8);
  a->flags = static_cast<uint16_t>(a->flags | ATTR_IS_SPARSE);
  a->nonres.compressed_size = allocated_before;
  lck_spin_lock(ni->size_lock);
  ni->compressed_size = allocated_before;
  lck_spin_unlock(ni->size_lock);
  NInoSet(ni, NInoSparse);
  NInoSet(ctx->ni, NInoRecordDirty);
  if (base == ni) {
    ntfs_inode_attributes_set(ni, FILE_ATTR_SPARSE_FILE, true);
    NInoSet(ni, NInoAttributesDirty);
  }
  return 0;
}

}  // namespace

// ---- growing the allocation ---------------------------------------------------------------

int ntfs_attr_extend_allocation(ntfs_inode* ni, int64_t new_alloc_size, int64_t new_data_size, int64_t data_start,
                                ntfs_index_cursor* ictx, int64_t* resulting_alloc_size) {
  const char* fn = "ntfs_attr_extend_allocation";
  ntfs_volume* vol = ni->vol;
  mount_t mp = vol->mp;
  const uint32_t cbits = vol->cluster_size_shift;
  if (ni->type == AT_ATTRIBUTE_LIST) panic("%s(): called for an attribute list", fn);
restart:
  lck_spin_lock(ni->size_lock);
  const int64_t allocated = ni->allocated_size;
  lck_spin_unlock(ni->size_lock);
  if (resulting_alloc_size != nullptr) *resulting_alloc_size = allocated;
  const bool nonres = NIno(ni, NInoNonResident);
  if (nonres) {
    if (data_start > 0) data_start &= ~int64_t{vol->cluster_size_mask};
    new_alloc_size = RoundToCluster(vol, new_alloc_size);
  }
  if (new_data_size > new_alloc_size) panic("%s(): data size above the allocation", fn);
  const bool loud = data_start < 0 || data_start >= allocated;
  int err = ntfs_attr_size_bounds_check(vol, ni->type, new_alloc_size);
  if (err != 0) {
    const bool too_big = err == Q_ERANGE;
    if (loud) {
      ntfs_log_error(fn, mp, "Cannot extend allocation of mft_no 0x%llx, attribute type 0x%x, because %s",
                     MftNo(ni), ni->type,
                     too_big ? "the new allocation would exceed the maximum allowed size for this attribute type."
                             : "this attribute type is not defined on the NTFS volume.  Possible corruption!  You "
                               "should run chkdsk!");
    }
    return too_big ? Q_EFBIG : Q_EIO;
  }

  lck_rw_lock_exclusive(ni->rl.lock);
  Held h;
  const VCN old_vcn = allocated >> cbits;
  bool clusters_taken = false;
  bool made_hole = false;
  bool extents_changed = false;
  int64_t new_clusters = 0;
  if (allocated >= new_alloc_size) {
    if (new_data_size == -1) {
      lck_rw_unlock_exclusive(ni->rl.lock);
      return 0;
    }
    err = MapAndFind(ni, &h, 0);
    if (err != 0) goto fail;
    goto set_data_size;
  }
  err = MapAndFind(ni, &h, nonres && allocated > 0 ? old_vcn - 1 : 0);
  if (err != 0) goto fail;
  if ((h.ctx.a->non_resident != 0) != nonres) {
    err = RecordMismatch(fn, ni, __LINE__);
    goto fail;
  }
  if (!nonres) {
    if (ictx != nullptr) panic("%s(): index context for a resident attribute", fn);
    ntfs_attr_record* a = h.ctx.a;
    const uint32_t old_value = a->resident.value_length;
    if (ntfs_attr_record_resize(h.ctx.m, a, a->resident.value_offset + static_cast<uint32_t>(new_alloc_size)) == 0) {
      if (new_data_size > old_value) {
        if (ni->vn != nullptr && ubc_setsize(ni->vn, new_data_size) == 0) {
          ntfs_log_error(fn, mp, "Failed to set size in UBC.");
          if (ntfs_attr_record_resize(h.ctx.m, a, a->resident.value_offset + old_value) != 0) {
            panic("%s(): shrinking the record back failed", fn);
          }
          err = Q_EIO;
          goto fail;
        }
        memset(reinterpret_cast<uint8_t*>(a) + a->resident.value_offset + old_value, 0,
               static_cast<size_t>(new_data_size - old_value));
        a->resident.value_length = static_cast<uint32_t>(new_data_size);
      }
      lck_spin_lock(ni->size_lock);
      if (new_data_size > old_value) ni->data_size = ni->initialized_size = new_data_size;
      ni->allocated_size = a->length - a->resident.value_offset;
      lck_spin_unlock(ni->size_lock);
      NInoSet(h.ctx.ni, NInoRecordDirty);
      Unmap(&h);
      lck_rw_unlock_exclusive(ni->rl.lock);
      SizesChanged(ni);
      if (resulting_alloc_size != nullptr) *resulting_alloc_size = ni->allocated_size;
      return 0;
    }
    const uint32_t value_offset = a->resident.value_offset;
    Unmap(&h);
    lck_rw_unlock_exclusive(ni->rl.lock);
    err = ntfs_attr_make_non_resident(ni);
    if (err == 0) goto restart;
    if (err == Q_EPERM) {
      const bool too_big = value_offset + new_alloc_size > vol->mft_record_size - 48;
      if (too_big && loud) {
        ntfs_log_error(fn, mp,
                       "Cannot extend allocation of mft_no 0x%llx, attribute type 0x%x, because the attribute may not "
                       "be non-resident and the requested size exceeds the maximum possible resident attribute record "
                       "size.",
                       MftNo(ni), ni->type);
      } else if (!too_big) {
        ntfs_log_error(fn, mp,
                       "Cannot extend allocation of mft_no 0x%llx, attribute type 0x%x, because it may not be "
                       "non-resident.",
                       MftNo(ni), ni->type);
      }
      return too_big ? Q_EFBIG : Q_ENOTSUP;
    }
    if (err == Q_ENOSPC) return err;
    if (loud) {
      ntfs_log_error(fn, mp,
                     "Cannot extend allocation of mft_no 0x%llx, attribute type 0x%x, because the conversion from "
                     "resident to non-resident attribute failed (error %d).",
                     MftNo(ni), ni->type, err);
    }
    if (err == Q_ENOMEM) return err;
    NVolSetErrors(vol, "ntfs_attr_alloc", __LINE__);
    return Q_EIO;
  }

  // Non-resident: the end of the runlist must be in memory.
  if (allocated > 0) {
    int64_t left = 0;
    if (ni->rl.rl.elements == 0 ||
        ntfs_rl_vcn_to_lcn(ni->rl.rl.rl, old_vcn - 1, &left) == LCN_RL_NOT_MAPPED) {
      err = ntfs_map_runlist_nolock(ni, old_vcn - 1, &h.ctx);
      if (err != 0) {
        if (loud) {
          ntfs_log_error(fn, mp,
                         "Cannot extend allocation of mft_no 0x%llx, attribute type 0x%x, because the mapping of a "
                         "runlist fragment failed (error %d).",
                         MftNo(ni), ni->type, err);
        }
        err = err == Q_ENOMEM ? err : Q_EIO;
        goto fail;
      }
    }
  }
  if (RunlistEnd(ni->rl.rl) != old_vcn) {
    err = RecordMismatch(fn, ni, __LINE__);
    goto fail;
  }
  {
    // Holes where sparse files are allowed, before the first byte written.
    const bool holes = (vol->flags.load() & NTFS_VOL_SPARSE_ENABLED) && ni->type == AT_DATA &&
                       !NIno(ni, NInoSystemFile) && (data_start < 0 || data_start > allocated);
    VCN from = old_vcn;
    if (holes) {
      const VCN hole_end = (data_start < 0 ? new_alloc_size : data_start) >> cbits;
      ntfs_runlist* rl = &ni->rl.rl;
      if (rl->elements + 2 > rl->alloc_count && ntfs_rl_grow(rl, 2) == 0) {
        rl->elements -= 2;  // the slots stay spare
      }
      if (rl->elements + 2 > rl->alloc_count) {
        err = Q_ENOMEM;
        goto fail;
      }
      if (rl->elements == 0) {
        rl->rl[0] = {0, LCN_ENOENT, 0};
        rl->elements = 1;
      }
      ntfs_run_entry* last = &rl->rl[rl->elements - 1];
      if (rl->elements > 1 && last[-1].lcn == LCN_HOLE) {
        last[-1].length += hole_end - old_vcn;
        *last = {hole_end, LCN_ENOENT, 0};
      } else {
        *last = {old_vcn, LCN_HOLE, hole_end - old_vcn};
        rl->rl[rl->elements] = {hole_end, LCN_ENOENT, 0};
        rl->elements++;
      }
      made_hole = true;
      from = hole_end;
    }
    if (!holes || data_start >= 0) {
      const int64_t count = (new_alloc_size >> cbits) - from;
      LCN hint = -1;
      for (uint32_t i = ni->rl.rl.elements; i-- > 0;) {
        if (ni->rl.rl.rl[i].lcn >= 0) {
          hint = ni->rl.rl.rl[i].lcn + ni->rl.rl.rl[i].length;
          break;
        }
      }
      ntfs_runlist runs;
      ntfs_rl_init(&runs);
      if (count > 0) {
        err = ntfs_cluster_alloc(vol, from, count, hint, DATA_ZONE, true, &runs);
        if (err != 0) {
          if (loud) {
            ntfs_log_error(fn, mp,
                           "Cannot extend allocation of mft_no 0x%llx, attribute type 0x%x, because the allocation "
                           "of clusters failed (error %d).",
                           MftNo(ni), ni->type, err);
          }
          if (err != Q_ENOMEM && err != Q_ENOSPC) err = Q_EIO;
          goto fail;
        }
        clusters_taken = true;
        new_clusters = count;
        // The old end marker gives way to the new runs.
        ntfs_runlist* rl = &ni->rl.rl;
        if (rl->elements != 0 && rl->rl[rl->elements - 1].lcn == LCN_ENOENT) rl->rl[rl->elements - 1].lcn = LCN_RL_NOT_MAPPED;
        err = rl->elements == 0 ? (ntfs_rl_free(rl), *rl = runs, 0) : ntfs_rl_merge(rl, &runs);
        if (err != 0 && rl->elements != 0) rl->rl[rl->elements - 1].lcn = LCN_ENOENT;
        if (err != 0) {
          if (loud) {
            ntfs_log_error(fn, mp,
                           "Cannot extend allocation of mft_no 0x%llx, attribute type 0x%x, because the runlist merge "
                           "failed (error %d).",
                           MftNo(ni), ni->type, err);
          }
          const int ferr = ntfs_cluster_free_from_rl(vol, runs.rl, 0, -1, nullptr);
          if (ferr != 0) {
            ntfs_log_error(fn, mp,
                           "Failed to release allocated cluster(s) in error code path (error %d).  Run chkdsk to "
                           "recover the lost space.",
                           ferr);
            NVolSetErrors(vol, "ntfs_attr_alloc", __LINE__);
          }
          ntfs_rl_free(&runs);
          clusters_taken = false;
          err = err == Q_ENOMEM ? err : Q_EIO;
          goto fail;
        }
      }
    }
  }
  err = WriteExtents(ni, &h, loud, &extents_changed);
  if (err != 0) goto fail;
  if ((err = FindFirstExtent(ni, &h)) != 0) {
    if (loud) {
      ntfs_log_error(fn, mp,
                     "Cannot complete extension of allocation of mft_no 0x%llx, attribute type 0x%x, because lookup "
                     "of first attribute extent failed (error %d).",
                     MftNo(ni), ni->type, err);
    }
    goto fail;
  }
  if (made_hole && !NIno(ni, NInoSparse)) {
    // A hole makes the attribute sparse.
    err = MakeSparse(ni, &h, allocated, loud);
    if (err != 0) {
      ntfs_log_error(fn, mp, "Failed to set the attribute to be sparse (error %d).", err);
      goto fail;
    }
  }
  lck_spin_lock(ni->size_lock);
  ni->allocated_size = new_alloc_size;
  h.ctx.a->nonres.allocated_size = new_alloc_size;
  if (NIno(ni, NInoSparse) || (NIno(ni, NInoCompressed) && ni->type != AT_INDEX_ALLOCATION)) {
    ni->compressed_size += new_clusters << cbits;
    if (ntfs_attr_nonres_header_size(h.ctx.a->flags) == NTFS_ATTR_NONRES_COMPRESSED_HEADER_SIZE) {
      h.ctx.a->nonres.compressed_size = ni->compressed_size;
    }
  }
  lck_spin_unlock(ni->size_lock);
  if (resulting_alloc_size != nullptr) *resulting_alloc_size = new_alloc_size;
  MirrorDirectory(ni);

set_data_size:
  {
    ntfs_attr_record* a = h.ctx.a;
    lck_spin_lock(ni->size_lock);
    bool changed = a->non_resident && ntfs_attr_lazy_size_catch_up(ni, a);
    const int64_t stored = a->non_resident ? a->nonres.data_size : int64_t{a->resident.value_length};
    const bool grow = new_data_size > stored;
    lck_spin_unlock(ni->size_lock);
    if (grow && a->non_resident) {
      if (ni->vn != nullptr && ubc_setsize(ni->vn, new_data_size) == 0) {
        ntfs_log_error(fn, mp, "Failed to set size in UBC.");
        err = Q_EIO;
      }
      lck_spin_lock(ni->size_lock);
      ni->data_size = new_data_size;
      a->nonres.data_size = new_data_size;
      lck_spin_unlock(ni->size_lock);
      MirrorDirectory(ni);
      changed = true;
    }
    if (changed) NInoSet(h.ctx.ni, NInoRecordDirty);
    NInoSet(h.ctx.ni, NInoRecordDirty);
    Unmap(&h);
    lck_rw_unlock_exclusive(ni->rl.lock);
    SizesChanged(ni);
    return err;
  }

fail:
  // Back to the allocation the attribute had: clusters taken are freed, the
  // runlist is cut where it ended, and the extents are written from it (new
  // ones removed).  Records that moved into extension records stay there.
  if (nonres && (clusters_taken || made_hole || extents_changed) && h.mapped) {
    if (clusters_taken) {
      int64_t freed = 0;
      const int ferr = ntfs_cluster_free_from_rl(vol, ni->rl.rl.rl, old_vcn, -1, &freed);
      if (ferr != 0) {
        ntfs_log_error(fn, mp, "Failed to release allocated cluster(s) in error code path.  Run chkdsk to recover the lost cluster(s).");
        NVolSetErrors(vol, "ntfs_attr_alloc", __LINE__);
      }
    }
    if (ntfs_rl_truncate_nolock(vol, &ni->rl.rl, old_vcn) != 0) {
      ntfs_log_error(fn, mp, "Failed to %s in error code path.  Run chkdsk.", "truncate attribute runlist");
      NVolSetErrors(vol, "ntfs_attr_alloc", __LINE__);
    }
    if (TrimExtents(ni, &h, old_vcn) != 0) {
      ntfs_log_error(fn, mp, "Failed to restore mapping pairs array in error code path.  Run chkdsk.");
      NVolSetErrors(vol, "ntfs_attr_alloc", __LINE__);
    }
  }
  Unmap(&h);
  lck_rw_unlock_exclusive(ni->rl.lock);
  return err;
}

// ---- setting the size ----------------------------------------------------------------------

int ntfs_attr_resize(ntfs_inode* ni, int64_t new_size, ntfs_index_cursor* ictx) {
  const char* fn = "ntfs_attr_resize";
  ntfs_volume* vol = ni->vol;
  mount_t mp = vol->mp;
  const uint32_t cbits = vol->cluster_size_shift;
  if (!NIno(ni, NInoAttr) && S_ISDIR(ni->mode)) panic("%s(): called for a directory inode", fn);
  const int64_t cache_old = ni->vn != nullptr ? ubc_getsize(ni->vn) : 0;
  bool cache_shrunk = false;
  if (ni->vn != nullptr && new_size < cache_old) {
    // A cut below the blocks the journal's log may still redo is counted,
    // not refused: only the index shrink keeps to the floor (it asks first).
    // The floor takes the journal's state mutex, inside the inode lock the
    // caller holds and before the runlist lock.
    if (new_size < j_truncate_floor(ni, new_size)) ntfs_stat_inc(NTFS_STAT_journal_shrink_unsafe);
    if (ubc_setsize(ni->vn, new_size) == 0) {
      ntfs_log_error(fn, mp, "Failed to shrink size in UBC.");
      return Q_EIO;
    }
    cache_shrunk = true;
  }
  int err = 0;
  bool changed = false;
retry:
  lck_rw_lock_exclusive(ni->rl.lock);
  Held h;
  err = MapAndFind(ni, &h, 0);
  if (err != 0) {
    if (err == Q_EIO) {
      ntfs_log_error(fn, mp, "Open attribute is missing from mft record.  Inode 0x%llx is corrupt.  Run chkdsk.",
                     MftNo(ni));
    } else {
      ntfs_log_error(fn, mp, "Failed to lookup attribute (error %d).", err);
    }
    goto out;
  }
  {
    ntfs_attr_record* a = h.ctx.a;
    lck_spin_lock(ni->size_lock);
    if (a->non_resident && ntfs_attr_lazy_size_catch_up(ni, a)) NInoSet(h.ctx.ni, NInoRecordDirty);
    lck_spin_unlock(ni->size_lock);
    const int64_t old_size = a->non_resident ? a->nonres.data_size : int64_t{a->resident.value_length};
    if (ni->vn != nullptr && new_size < old_size && !cache_shrunk) {
      ubc_setsize(ni->vn, new_size);
      cache_shrunk = true;
    }
    const int64_t old_alloc = a->non_resident ? a->nonres.allocated_size : int64_t{a->length} - a->resident.value_offset;
    const int64_t new_alloc = a->non_resident ? RoundToCluster(vol, new_size) : ntfs_align8(static_cast<uint32_t>(new_size));
    if (new_size == old_size && (a->non_resident ? new_alloc == old_alloc : true)) goto out;
    if (new_size != old_size) {
      err = ntfs_attr_size_bounds_check(vol, ni->type, new_size);
      if (err == Q_ERANGE) {
        ntfs_log_error(fn, mp, "Resize would cause the mft_no 0x%llx to %simum size for its attribute type (0x%x).  Aborting resize.",
                       MftNo(ni), new_size > old_size ? "exceed the max" : "go under the min", ni->type);
        err = Q_EFBIG;
        goto out;
      }
      if (err != 0) {
        ntfs_log_error(fn, mp, "Mft_no 0x%llx has unknown attribute type 0x%x.  Aborting resize.", MftNo(ni), ni->type);
        err = Q_EIO;
        goto out;
      }
    }
    if (ni->type != AT_INDEX_ALLOCATION && (NIno(ni, NInoCompressed) || NIno(ni, NInoEncrypted))) {
      ntfs_log_warning(fn, mp, "Changes in inode size are not supported yet for %s attributes, ignoring.",
                       NIno(ni, NInoCompressed) ? "compressed" : "encrypted");
      err = Q_ENOTSUP;
      goto out;
    }
    if ((a->non_resident != 0) != NIno(ni, NInoNonResident)) {
      ntfs_log_error(fn, mp, "Attribute record of mft_no 0x%llx does not match its inode.  Unmount and run chkdsk.",
                     MftNo(ni));
      NVolSetErrors(vol, "ntfs_attr_alloc", __LINE__);
      err = Q_EIO;
      goto out;
    }
    if (!a->non_resident) {
      if (new_size < vol->mft_record_size && ntfs_attr_value_resize(h.ctx.m, a, static_cast<uint32_t>(new_size)) == 0) {
        lck_spin_lock(ni->size_lock);
        ni->allocated_size = a->length - a->resident.value_offset;
        ni->data_size = ni->initialized_size = new_size;
        lck_spin_unlock(ni->size_lock);
        NInoSet(h.ctx.ni, NInoRecordDirty);
        changed = true;
        goto out;
      }
      if (new_size < old_size) panic("%s(): a resident shrink failed", fn);
      // An index bitmap that cannot grow in its full base record gets room
      // from the index code, which moves the index root into a block first
      // (ntfs_index_block_alloc); no caller relies on the index context here.
      const uint32_t value_offset = a->resident.value_offset;
      Unmap(&h);
      lck_rw_unlock_exclusive(ni->rl.lock);
      err = ntfs_attr_make_non_resident(ni);
      if (err == 0) goto retry;
      if (err == Q_EPERM) {
        const bool too_big = value_offset + new_size > vol->mft_record_size - 48;
        ntfs_log_error(fn, mp,
                       too_big ? "Cannot truncate mft_no 0x%llx, attribute type 0x%x, because the attribute may not be "
                                 "non-resident and the requested size exceeds the maximum possible resident attribute "
                                 "record size."
                               : "Cannot resize mft_no 0x%llx, attribute type 0x%x, because it may not be non-resident.",
                       MftNo(ni), ni->type);
        err = too_big ? Q_EFBIG : Q_ENOTSUP;
      } else if (err != Q_ENOSPC) {
        ntfs_log_error(fn, mp,
                       "Cannot truncate mft_no 0x%llx, attribute type 0x%x, because the conversion from resident to "
                       "non-resident attribute failed (error %d).",
                       MftNo(ni), ni->type, err);
        if (err != Q_ENOMEM) {
          NVolSetErrors(vol, "ntfs_attr_alloc", __LINE__);
          err = Q_EIO;
        }
      }
      goto restore_cache;
    }
    // Non-resident.
    if (new_size < old_size) {
      if (new_alloc > old_alloc) panic("%s(): growing allocation with a shrinking size", fn);
      lck_spin_lock(ni->size_lock);
      if (ni->initialized_size > new_size) ni->initialized_size = new_size;
      // The stored initialized size only ever comes down here: raising it
      // to the new size would cover bytes never written.
      a->nonres.initialized_size =
          ntfs_attr_vdl_clamp(ni, a->nonres.initialized_size, std::min(ni->initialized_size, new_size));
      lck_spin_unlock(ni->size_lock);
    }
    if (new_alloc > old_alloc) {
      Unmap(&h);
      lck_rw_unlock_exclusive(ni->rl.lock);
      err = ntfs_attr_extend_allocation(ni, new_size, new_size != old_size ? new_size : -1, -1, ictx, nullptr);
      if (err != 0) goto restore_cache;
      changed = true;
      goto done;
    }
    if (new_alloc < old_alloc) {
      const VCN keep = new_alloc >> cbits;
      int64_t freed = 0;
      err = MapWholeRunlist(ni, &h.ctx);
      if (err == 0) {
        // A file's data cut off waits only for the cut to be durable,
        // like the data of a removed file.
        const int ferr = ntfs_cluster_free_from_rl_kind(vol, ni->rl.rl.rl, keep, -1, &freed, ntfs_free_kind_of(ni));
        if (ferr != 0) {
          ntfs_log_error(fn, mp, "Failed to release cluster(s) (error %d).  Unmount and run chkdsk to recover the lost cluster(s).",
                         ferr);
          NVolSetErrors(vol, "ntfs_attr_alloc", __LINE__);
        }
        err = ntfs_rl_truncate_nolock(vol, &ni->rl.rl, keep);
      }
      if (err != 0) {
        ntfs_log_error(fn, mp, "Failed to %s (error %d).%s", "truncate attribute runlist", err,
                       "  Leaving inconsistent metadata.  Unmount and run chkdsk.");
        NVolSetErrors(vol, "ntfs_attr_alloc", __LINE__);
        err = Q_EIO;
        goto out;
      }
      // The extent that now ends the runlist ends there; later ones go.
      err = TrimExtents(ni, &h, keep);
      if (err == 0) {
        err = ntfs_attr_lookup(ni->type, ntfs_attr_name_of(ni), ni->name_len, 0, nullptr, 0, &h.ctx);
        if (err == Q_ENOENT) err = Q_EIO;
      }
      if (err != 0) {
        err = Q_EIO;
        goto out;
      }
      a = h.ctx.a;
      lck_spin_lock(ni->size_lock);
      ni->allocated_size = new_alloc;
      a->nonres.allocated_size = new_alloc;
      bool clear_sparse = false;
      if (NIno(ni, NInoSparse) || (NIno(ni, NInoCompressed) && ni->type != AT_INDEX_ALLOCATION)) {
        int64_t cs = ni->compressed_size - (freed << cbits);
        if (cs < 0 || (NIno(ni, NInoSparse) && cs > new_alloc)) {
          ntfs_log_warning(fn, mp, "Compressed size 0x%llx of mft_no 0x%llx out of range after truncation.  Run chkdsk.",
                           static_cast<unsigned long long>(cs), MftNo(ni));
          NVolSetErrors(vol, "ntfs_attr_alloc", __LINE__);
          cs = cs < 0 ? 0 : new_alloc;
        }
        ni->compressed_size = cs;
        if (ntfs_attr_nonres_header_size(a->flags) == NTFS_ATTR_NONRES_COMPRESSED_HEADER_SIZE) {
          a->nonres.compressed_size = cs;
        }
        clear_sparse = NIno(ni, NInoSparse) && cs >= new_alloc;
      }
      lck_spin_unlock(ni->size_lock);
      if (clear_sparse) ntfs_attr_sparse_clear(h.base, ni, &h.ctx);
    }
    if (new_size != old_size) {
      lck_spin_lock(ni->size_lock);
      ni->data_size = new_size;
      h.ctx.a->nonres.data_size = new_size;
      lck_spin_unlock(ni->size_lock);
    }
    MirrorDirectory(ni);
    NInoSet(h.ctx.ni, NInoRecordDirty);
    changed = true;
  }
out:
  Unmap(&h);
  lck_rw_unlock_exclusive(ni->rl.lock);
  if (err != 0) goto restore_cache;
done:
  if (ni->vn != nullptr && !cache_shrunk && new_size != cache_old && ubc_setsize(ni->vn, new_size) == 0) {
    ntfs_log_error(fn, mp, "Failed to set the size in UBC.");
    return Q_EIO;
  }
  if (changed) {
    SizesChanged(ni);
    ntfs_inode* base = ntfs_attr_base_of(ni);
    timespec now;
    kshim_nanotime(&now);
    const ntfs_time t{now.tv_sec, now.tv_nsec / 100 * 100};
    ntfs_time_set(base->last_mft_change_time, t);
    if (base == ni) ntfs_time_set(base->last_data_change_time, t);
    NInoSet(base, NInoTimesDirty);
    ntfs_inode_mark_archive(base);
  }
  return 0;
restore_cache:
  if (ni->vn != nullptr && cache_shrunk && ubc_setsize(ni->vn, cache_old) == 0) {
    ntfs_log_error(fn, mp, "Failed to restore UBC size.  Leaving UBC size out of sync with attribute data size.");
  }
  return err;
}

// ---- sparseness -----------------------------------------------------------------------------

void ntfs_attr_sparse_clear(ntfs_inode* base_ni, ntfs_inode* ni, ntfs_attr_cursor* ctx) {
  const char* fn = "ntfs_attr_sparse_clear";
  ntfs_attr_record* a = ctx->a;
  if (!NIno(ni, NInoNonResident) || !NIno(ni, NInoSparse) || ni->type != AT_DATA || !a->non_resident ||
      !(a->flags & ATTR_IS_SPARSE) || (!NIno(ni, NInoCompressed) && (a->flags & ATTR_IS_COMPRESSED))) {
    ntfs_log_warning(fn, ni->vol->mp, "Attribute record of mft_no 0x%llx does not match its inode, leaving it sparse.  Run chkdsk.",
                     MftNo(ni));
    NVolSetErrors(ni->vol, "ntfs_attr_alloc", __LINE__);
    return;
  }
  if (!NIno(ni, NInoCompressed)) {
    // The 72-byte header loses its compressed size: everything after it moves
    // down by 8 and the record shrinks by 8.
    uint8_t* p = reinterpret_cast<uint8_t*>(a);
    const uint32_t len = a->length;
    memmove(p + NTFS_ATTR_NONRES_HEADER_SIZE, p + NTFS_ATTR_NONRES_COMPRESSED_HEADER_SIZE,
            len - NTFS_ATTR_NONRES_COMPRESSED_HEADER_SIZE);
    a->name_offset = a->name_length != 0 ? static_cast<uint16_t>(a->name_offset - 8) : NTFS_ATTR_NONRES_HEADER_SIZE;
    a->nonres.mapping_pairs_offset = static_cast<uint16_t>(a->nonres.mapping_pairs_offset - 8);
    a->nonres.compression_unit = 0;
    if (ntfs_attr_record_resize(ctx->m, a, len - 8) != 0) panic("%s(): shrinking the record failed", fn);
    lck_spin_lock(ni->size_lock);
    ni->compressed_size = 0;
    ni->compression_block_size = 0;
    ni->compression_block_size_shift = 0;
    ni->compression_block_clusters = 0;
    lck_spin_unlock(ni->size_lock);
  }
  a->flags = static_cast<uint16_t>(a->flags & ~ATTR_IS_SPARSE);
  NInoClear(ni, NInoSparse);
  NInoSet(ctx->ni, NInoRecordDirty);
  if (ni == base_ni) {
    ntfs_inode_attributes_set(ni, FILE_ATTR_SPARSE_FILE, false);
    NInoSet(ni, NInoAttributesDirty);
  }
}

int ntfs_attr_instantiate_holes(ntfs_inode* ni, int64_t start, int64_t end) {
  const char* fn = "ntfs_attr_instantiate_holes";
  ntfs_volume* vol = ni->vol;
  const uint32_t cbits = vol->cluster_size_shift;
  if (!NIno(ni, NInoSparse) || !NIno(ni, NInoNonResident) || ni->type != AT_DATA || start >= end ||
      (start & vol->cluster_size_mask) != 0 || (end & vol->cluster_size_mask) != 0) {
    panic("%s(): not a sparse non-resident $DATA range of whole clusters", fn);
  }
  lck_rw_lock_exclusive(ni->rl.lock);
  Held h;
  int err = MapAndFind(ni, &h, 0);
  if (err == 0) err = MapWholeRunlist(ni, &h.ctx);
  int64_t filled = 0;
  for (VCN vcn = start >> cbits; err == 0 && vcn < (end >> cbits);) {
    int64_t left = 0;
    const LCN lcn = ntfs_rl_vcn_to_lcn(ni->rl.rl.rl, vcn, &left);
    if (lcn < LCN_HOLE || left <= 0) {
      err = Q_EIO;
      break;
    }
    const int64_t count = std::min<int64_t>(left, (end >> cbits) - vcn);
    if (lcn >= 0) {
      vcn += count;
      continue;
    }
    // A hole: clusters near the run before it, zeroed on the device before
    // the runlist points at them (a hole's LCN -1 is never written).
    LCN hint = -1;
    for (uint32_t i = 0; i < ni->rl.rl.elements && ni->rl.rl.rl[i].vcn < vcn; i++) {
      if (ni->rl.rl.rl[i].lcn >= 0) hint = ni->rl.rl.rl[i].lcn + ni->rl.rl.rl[i].length;
    }
    ntfs_runlist runs;
    ntfs_rl_init(&runs);
    err = ntfs_cluster_alloc(vol, vcn, count, hint, DATA_ZONE, false, &runs);
    if (err != 0) break;
    for (uint32_t i = 0; err == 0 && i < runs.elements && runs.rl[i].length != 0; i++) {
      err = ZeroClusters(vol, runs.rl[i].lcn, runs.rl[i].length);
    }
    if (err == 0) err = ReplaceHole(&ni->rl.rl, &runs);
    if (err != 0) {
      ntfs_cluster_free_from_rl(vol, runs.rl, vcn, -1, nullptr);
      ntfs_rl_free(&runs);
      break;
    }
    ntfs_rl_free(&runs);
    filled += count;
    vcn += count;
  }
  if (err == 0 && filled != 0) {
    // The runs from the first filled hole on are written again: later
    // extents go, and the one holding that hole spreads as it needs (a
    // filled hole splits a run in three, so a lone extent may outgrow its
    // record and go on in extension records).
    bool changed = false;
    err = RemoveExtentsAfter(ni, &h, start >> cbits, false);
    if (err == 0) {
      err = ntfs_attr_lookup(ni->type, ntfs_attr_name_of(ni), ni->name_len, start >> cbits, nullptr, 0, &h.ctx);
      if (err == Q_ENOENT) err = Q_EIO;
    }
    if (err == 0) err = WriteExtents(ni, &h, true, &changed);
    if (err == 0) err = FindFirstExtent(ni, &h);
    if (err != 0) {
      ntfs_log_error(fn, vol->mp, "Failed to update the mapping pairs of mft_no 0x%llx (error %d).  Run chkdsk.",
                     MftNo(ni), err);
      NVolSetErrors(vol, "ntfs_attr_alloc", __LINE__);
    } else {
      lck_spin_lock(ni->size_lock);
      ni->compressed_size += filled << cbits;
      h.ctx.a->nonres.compressed_size = ni->compressed_size;
      const bool no_holes = ni->compressed_size >= ni->allocated_size;
      lck_spin_unlock(ni->size_lock);
      NInoSet(h.ctx.ni, NInoRecordDirty);
      // The names' allocated size is the clusters a sparse file holds.
      SizesChanged(ni);
      if (no_holes) ntfs_attr_sparse_clear(ntfs_attr_base_of(ni), ni, &h.ctx);
    }
  }
  Unmap(&h);
  lck_rw_unlock_exclusive(ni->rl.lock);
  return err;
}
