// Runlist mapping on demand: the extent that holds a VCN is found through the
// attribute search and decoded into the inode's runlist when first needed;
// $MFT and its bitmap are decoded whole at mount.

#include <cstring>

#include "kvfs/kshim_fatal.h"
#include "ntfs/core/ntfs_log.h"
#include "ntfs/driver/ntfs_attr.h"
#include "ntfs/driver/ntfs_inode.h"
#include "ntfs/driver/ntfs_mft.h"
#include "ntfs/driver/ntfs_volume.h"
#include "platform/errno/qerrno.h"

namespace {

// Translates positions in a non-resident attribute (VCNs) into runs on the volume, loading the
// inode's runlist from attribute extents as needed. One entry point decodes every extent up front;
// the two lookups at the end search the runlist first and map the missing extent at most once
// before searching again. Both go through the same mapping routine, which works either with its
// own mapping of the base record or with a caller's cursor that it puts back. The runlist is
// shared state under the inode's runlist lock, and mapping needs that lock held exclusively.
unsigned long long U(uint64_t v) { return static_cast<unsigned long long>(v); }

// Reads the size under its spin lock and rounds up to whole clusters: with 4096-byte clusters,
// 5000 bytes count as 2.
int64_t AllocatedClusters(ntfs_inode* ni) {
  lck_spin_lock(ni->size_lock);
  const int64_t as = ni->allocated_size;
  lck_spin_unlock(ni->size_lock);
  return (as + ni->vol->cluster_size_mask) >> ni->vol->cluster_size_shift;
}

// The name is compared unit by unit with no case folding, two bytes per character. An unnamed
// attribute matches on type and zero length alone, without touching the name pointer.
bool SameAttribute(const ntfs_inode* ni, const ntfs_attr_record* a) {
  if (a->type != ni->type || a->name_length != ni->name_len) return false;
  return ni->name_len == 0 || memcmp(ntfs_attr_name(a), ni->name, size_t{ni->name_len} * 2) == 0;
}

const ntfschar* NameOf(const ntfs_inode* ni) { return ni->name_len != 0 ? ni->name : AT_NO_NAME; }

// The base inode whose record holds the attribute.
ntfs_inode* BaseOf(ntfs_inode* ni) { return NIno(ni, NInoAttr) && ni->base_ni != nullptr ? ni->base_ni : ni; }

// Adds the extent's runs to the inode's runlist. A VCN past the extent gives ENOENT, but VCN 0
// skips that test, so decoding still goes ahead when highest_vcn is below 0.
int DecodeAt(ntfs_inode* ni, VCN vcn, const ntfs_attr_record* a) {
  ntfs_volume* vol = ni->vol;
  if (!a->non_resident) {
    ntfs_log_error("ntfs_map_runlist_nolock", vol->mp,
                   "Resident extent of non-resident attribute in inode 0x%llx.  Run chkdsk.", U(ni->mft_no));
    NVolSetErrors(vol, "ntfs_attr", __LINE__);
    return Q_EIO;
  }
  if (vcn != 0 && vcn > a->nonres.highest_vcn) return Q_ENOENT;
  return ntfs_mapping_pairs_decompress(vol, a, &ni->rl.rl);
}

}  // namespace

// Walks the extents in VCN order with a single cursor. A resident attribute has no runlist and
// succeeds at once; an already mapped one is a caller error and panics. Zero allocation leaves the
// runlist empty and returns 0.
int ntfs_attr_map_runlist(ntfs_inode* ni) {
  const char* fn = "ntfs_attr_map_runlist";
  if (!NIno(ni, NInoNonResident)) return 0;
  ntfs_volume* vol = ni->vol;
  lck_rw_lock_exclusive(ni->rl.lock);
  if (ni->rl.rl.elements != 0) panic("%s(): Runlist of inode 0x%llx is already mapped.\n", fn, U(ni->mft_no));
  ntfs_inode* base = BaseOf(ni);
  ntfs_mft_record* m = nullptr;
  int err = ntfs_mft_record_map(base, &m);
  if (err == 0) {
    ntfs_attr_cursor ctx;
    ntfs_attr_cursor_init(&ctx, base, m);
    lck_spin_lock(ni->size_lock);
    const int64_t as = ni->allocated_size;
    lck_spin_unlock(ni->size_lock);
    const VCN end = as >> vol->cluster_size_shift;
    for (VCN vcn = 0; vcn < end;) {
      err = ntfs_attr_lookup(ni->type, NameOf(ni), ni->name_len, vcn, nullptr, 0, &ctx);
      if (err != 0) {
        // The VCN lies inside the allocation, so an absent extent means corruption, not an
        // ordinary miss.
        if (err == Q_ENOENT) err = Q_EIO;
        break;
      }
      const ntfs_attr_record* a = ctx.a;
      // Each extent must begin exactly where the last one ended, which rules out gaps and
      // overlaps, and the first must agree with the inode's allocated size. Requiring highest_vcn
      // to be at least vcn also guarantees that the loop advances.
      if (!a->non_resident || a->nonres.lowest_vcn != vcn || (vcn == 0 && a->nonres.allocated_size != as) ||
          a->nonres.highest_vcn < vcn) {
        ntfs_log_error(fn, vol->mp, "Inode 0x%llx contains corrupt attribute extent, run chkdsk.", U(ni->mft_no));
        NVolSetErrors(vol, "ntfs_attr", __LINE__);
        err = Q_EIO;
        break;
      }
      err = ntfs_mapping_pairs_decompress(vol, a, &ni->rl.rl);
      if (err != 0) break;
      // With extents 0-9 and 10-24 and an end of 25, vcn goes 0, 10, 25 and the loop stops.
      vcn = a->nonres.highest_vcn + 1;
    }
    ntfs_attr_cursor_release(&ctx);
    ntfs_mft_record_unmap(base);
  }
  lck_rw_unlock_exclusive(ni->rl.lock);
  if (err != 0) ntfs_log_error(fn, vol->mp, "Failed (error %d).", err);
  return err;
}

// Maps the one extent that holds vcn. Without a cursor it maps and unmaps the base record itself;
// with one, it leaves the cursor on the caller's record again, or flags it as in error if that
// record cannot be mapped back. The caller holds the runlist lock exclusively.
int ntfs_map_runlist_nolock(ntfs_inode* ni, VCN vcn, ntfs_attr_cursor* ctx) {
  ntfs_volume* vol = ni->vol;
  const bool in_alloc = vcn < AllocatedClusters(ni);
  if (ctx == nullptr) {
    ntfs_inode* base = BaseOf(ni);
    ntfs_mft_record* m = nullptr;
    int err = ntfs_mft_record_map(base, &m);
    if (err != 0) return err;
    ntfs_attr_cursor c;
    ntfs_attr_cursor_init(&c, base, m);
    err = ntfs_attr_lookup(ni->type, NameOf(ni), ni->name_len, vcn, nullptr, 0, &c);
    // Only the lookup's ENOENT becomes EIO; one from DecodeAt on the next line passes through and
    // means the VCN is past the extent.
    if (err == Q_ENOENT) err = Q_EIO;
    if (err == 0) err = DecodeAt(ni, vcn, c.a);
    ntfs_attr_cursor_release(&c);
    ntfs_mft_record_unmap(base);
    return err;
  }
  if (ctx->flags & NTFS_CURSOR_IS_ERROR) panic("%s(): Called with a cursor in error.\n", "ntfs_map_runlist_nolock");
  const ntfs_attr_record* a = ctx->a;
  if (!a->non_resident) {
    ntfs_log_error("ntfs_map_runlist_nolock", vol->mp,
                   "Resident attribute record of non-resident inode 0x%llx.  Run chkdsk.", U(ni->mft_no));
    NVolSetErrors(vol, "ntfs_attr", __LINE__);
    return Q_EIO;
  }
  // The cursor's record is decoded directly when it already covers vcn, or when vcn is past the
  // allocation and no extent could be found for it. A cursor on extent 10-24 asked for an
  // allocated VCN 30 has to search instead.
  if (!in_alloc || (SameAttribute(ni, a) && a->nonres.lowest_vcn <= vcn && vcn <= a->nonres.highest_vcn)) {
    return DecodeAt(ni, vcn, a);
  }
  // Look the extent up with the caller's cursor and put it back afterwards.
  const ntfs_attr_cursor saved = *ctx;
  // Kept to turn the saved attribute pointer into an offset, should the record come back at
  // another address.
  const uint8_t* saved_m = reinterpret_cast<const uint8_t*>(saved.m);
  ntfs_attr_cursor_rewind(ctx);
  int err = ntfs_attr_lookup(ni->type, NameOf(ni), ni->name_len, vcn, nullptr, 0, ctx);
  if (err == Q_ENOENT) err = Q_EIO;
  if (err == 0) err = DecodeAt(ni, vcn, ctx->a);
  ntfs_inode* base = saved.base_ni != nullptr ? saved.base_ni : saved.ni;
  if (ctx->ni != saved.ni) {
    // The lookup left the cursor on another record: map the caller's again.
    if (ctx->ni != base && ctx->ni != nullptr) ntfs_mft_record_unmap(ctx->ni);
    ctx->ni = base;
    if (saved.ni != base) {
      ntfs_inode* ext = nullptr;
      ntfs_mft_record* m = nullptr;
      const uint64_t mref = ntfs_mref_make(saved.ni->mft_no, saved.ni->seq_no);
      int merr = ntfs_extent_mft_record_map_ext(base, mref, &ext, &m, (saved.flags & NTFS_CURSOR_MFT_LOCKED) != 0);
      // The caller's extension record is lost, so the cursor is parked on the base record with the
      // error flag set; callers must check that flag before using it. An earlier lookup or decode
      // error takes precedence in the return value.
      if (merr != 0) {
        *ctx = saved;
        ctx->ni = base;
        ctx->m = saved.base_m != nullptr ? saved.base_m : saved.m;
        ctx->flags |= NTFS_CURSOR_IS_ERROR;
        ctx->error = merr;
        return err != 0 ? err : merr;
      }
      const uint8_t* new_m = reinterpret_cast<const uint8_t*>(m);
      *ctx = saved;
      ctx->m = m;
      // The same byte offset within the new mapping: an attribute 0x138 bytes into the old record
      // is found 0x138 bytes into this one.
      ctx->a = reinterpret_cast<ntfs_attr_record*>(const_cast<uint8_t*>(new_m) +
                                                   (reinterpret_cast<const uint8_t*>(saved.a) - saved_m));
      return err;
    }
  }
  *ctx = saved;
  return err;
}

// The caller holds the runlist lock, exclusively if write_locked is set, and gets it back in the
// same mode. It may be dropped in between when shared, so runlist pointers taken before the call
// must not be reused.
LCN ntfs_attr_vcn_to_lcn_nolock(ntfs_inode* ni, VCN vcn, bool write_locked, int64_t* clusters) {
  const char* fn = "ntfs_attr_vcn_to_lcn_nolock";
  if (vcn < 0) panic("%s(): vcn < 0\n", fn);
  if (!NIno(ni, NInoNonResident)) panic("%s(): Called for resident inode.\n", fn);
  ntfs_volume* vol = ni->vol;
  bool upgraded = false;
  bool mapped = false;
  LCN lcn;
  for (;;) {
    if (ni->rl.rl.elements != 0) {
      lcn = ntfs_rl_vcn_to_lcn(ni->rl.rl.rl, vcn, clusters);
      // A hole is a valid answer, as is any real LCN; the values below it are errors or "not
      // mapped".
      if (lcn >= LCN_HOLE) break;
      if (lcn == LCN_ENOENT) break;
      if (lcn != LCN_RL_NOT_MAPPED || mapped) {
        lcn = mapped && lcn == LCN_RL_NOT_MAPPED ? LCN_RL_NOT_MAPPED : LCN_EIO;
        break;
      }
    } else {
      lcn = LCN_ENOENT;
      // An empty runlist is normal for an attribute without clusters; otherwise it has simply not
      // been loaded yet.
      if (AllocatedClusters(ni) == 0) break;
      if (mapped) {
        lcn = LCN_EIO;
        break;
      }
    }
    // Mapping an extent means reading MFT records, which needs this very runlist. It was decoded
    // whole at mount, so a gap is treated as corruption.
    if (ni == vol->mft_ni) {
      ntfs_log_error(fn, vol->mp, "$MFT runlist does not map vcn 0x%llx.  $MFT is corrupt.  Run chkdsk.", U(vcn));
      NVolSetErrors(vol, "ntfs_attr", __LINE__);
      lcn = LCN_EIO;
      break;
    }
    if (!write_locked && !upgraded) {
      // A failed upgrade releases the shared lock. Another thread may have mapped the extent
      // before the exclusive lock is taken, so the search starts over.
      if (!lck_rw_lock_shared_to_exclusive(ni->rl.lock)) {
        lck_rw_lock_exclusive(ni->rl.lock);
        upgraded = true;
        continue;  // the lock was dropped: look again
      }
      upgraded = true;
    }
    const int err = ntfs_map_runlist_nolock(ni, vcn, nullptr);
    mapped = true;
    if (err == 0) continue;
    lcn = err == Q_ENOENT ? LCN_ENOENT : err == Q_ENOMEM ? LCN_ENOMEM : LCN_EIO;
    break;
  }
  if (upgraded) lck_rw_lock_exclusive_to_shared(ni->rl.lock);
  // ENOENT only says that vcn is past the end, so it is not logged.
  if (lcn < LCN_HOLE && lcn != LCN_ENOENT) {
    ntfs_log_error(fn, vol->mp, "Failed (error %lld).", static_cast<long long>(lcn));
  }
  return lcn;
}

// Finds the run that contains vcn, holes included. Call it with the runlist lock held exclusively,
// since it may map; the returned pointer refers into the runlist and is good only until that
// changes.
int ntfs_attr_find_vcn_nolock(ntfs_inode* ni, VCN vcn, ntfs_run_entry** run, ntfs_attr_cursor* ctx) {
  const char* fn = "ntfs_attr_find_vcn_nolock";
  if (vcn < 0) panic("%s(): vcn < 0\n", fn);
  if (!NIno(ni, NInoNonResident)) panic("%s(): Called for resident inode.\n", fn);
  bool mapped = false;
  int err = 0;
  for (;;) {
    // Fetched anew on each pass, because mapping may replace the array.
    ntfs_run_entry* rl = ni->rl.rl.rl;
    if (ni->rl.rl.elements != 0 && vcn >= rl[0].vcn) {
      // Stops at the last run starting at or before vcn, or at the zero-length terminator. For
      // runs starting at 0, 8 and 20, VCN 10 stops at the one from 8.
      for (; rl->length != 0 && rl[1].vcn <= vcn; rl++) {
      }
      if (rl->length != 0 && rl->lcn >= LCN_HOLE) {
        *run = rl;
        return 0;
      }
      if (rl->lcn == LCN_ENOENT) return Q_ENOENT;
      if (rl->lcn != LCN_RL_NOT_MAPPED || mapped) {
        err = Q_EIO;
        break;
      }
    } else if (ni->rl.rl.elements != 0) {
      if (mapped) {
        err = Q_EIO;
        break;
      }
    } else if (AllocatedClusters(ni) == 0) {
      return Q_ENOENT;
    } else if (mapped) {
      err = Q_EIO;
      break;
    }
    // A cursor in error would make the mapping routine panic, so its stored error is returned
    // instead.
    if (ctx != nullptr && (ctx->flags & NTFS_CURSOR_IS_ERROR)) {
      err = ctx->error;
      break;
    }
    err = ntfs_map_runlist_nolock(ni, vcn, ctx);
    mapped = true;
    if (err == Q_EINVAL) err = Q_EIO;
    if (err != 0) break;
  }
  if (err != Q_ENOENT) ntfs_log_error(fn, ni->vol->mp, "Failed (error %d).", err);
  return err;
}
