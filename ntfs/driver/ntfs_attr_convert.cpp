// Conversion of a resident attribute to the non-resident form: clusters for
// the value, the value in page 0 of the attribute's page cache (written to
// its cluster at once for a file whose initialized size is tracked), and the
// record rewritten as a non-resident header with mapping pairs.
//
// Order matters for a crash: the value reaches the page (and, when tracked,
// the disk) before the record says where it lives; until the record is
// rewritten the attribute is resident and the new clusters are only marked
// in $Bitmap, which a failure gives back.

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "kvfs/kpi/locks.h"
#include "kvfs/kpi/ubc.h"
#include "kvfs/kshim_fatal.h"
#include "ntfs/core/ntfs_log.h"
#include "ntfs/driver/ntfs_attr.h"
#include "ntfs/driver/ntfs_attr_list.h"
#include "ntfs/driver/ntfs_attr_private.h"
#include "ntfs/driver/ntfs_inode.h"
#include "ntfs/driver/ntfs_lcnalloc.h"
#include "ntfs/driver/ntfs_mft.h"
#include "ntfs/driver/ntfs_page.h"
#include "ntfs/driver/ntfs_sysctl.h"
#include "ntfs/driver/ntfs_volume.h"
#include "platform/errno/qerrno.h"

namespace {

constexpr uint32_t kAttrDefFlags = 140;
constexpr uint32_t kAttrDefMustBeResident = 0x40;

unsigned long long MftNo(const ntfs_inode* ni) { return static_cast<unsigned long long>(ni->mft_no); }

}  // namespace

int ntfs_attr_make_non_resident(ntfs_inode* ni) {
  const char* fn = "ntfs_attr_make_non_resident";
  ntfs_volume* vol = ni->vol;
  mount_t mp = vol->mp;

  const uint8_t* def = nullptr;
  int err = ntfs_attr_find_in_attrdef(vol, ni->type, &def);
  if (err != 0) return err;
  if (ntfs_get_le32(def + kAttrDefFlags) & kAttrDefMustBeResident) return Q_EPERM;
  if (NIno(ni, NInoCompressed) || NIno(ni, NInoEncrypted)) return Q_ENOTSUP;

  lck_spin_lock(ni->size_lock);
  const int64_t data_size = ni->data_size;
  lck_spin_unlock(ni->size_lock);
  const uint32_t cbits = vol->cluster_size_shift;
  const int64_t allocation = (data_size + vol->cluster_size - 1) & ~int64_t{vol->cluster_size_mask};
  lck_rw_lock_exclusive(ni->rl.lock);
  if (ni->rl.rl.elements != 0) panic("%s(): resident attribute with a runlist", fn);

  upl_t upl = nullptr;
  upl_page_info_t* pl = nullptr;
  uint8_t* page = nullptr;
  ntfs_inode* base = ntfs_attr_base_of(ni);
  ntfs_mft_record* m = nullptr;
  ntfs_attr_cursor ctx;
  bool mapped = false;
  uint32_t mp_size = 1;  // an empty runlist is the terminator alone
  int64_t initialized = data_size;
  ntfs_attr_record* a = nullptr;
  uint32_t mp_ofs = 0, new_len = 0, hdr = 0;
  ntfschar name[NTFS_MAX_NAME_LEN];
  // Entries of the attribute list changed by records moved out of the base
  // record: the stored list is written from the lowest.
  uint32_t list_low = UINT32_MAX;
  bool list_changed = false;

  if (allocation != 0) {
    const int64_t clusters = allocation >> cbits;
    err = ntfs_cluster_alloc(vol, 0, clusters, -1, DATA_ZONE, false, &ni->rl.rl);
    if (err != 0) {
      if (err != Q_ENOSPC) {
        ntfs_log_error(fn, mp, "Failed to allocate cluster%s, error code %d.", clusters > 1 ? "s" : "", err);
      }
      lck_rw_unlock_exclusive(ni->rl.lock);
      return err == Q_EINVAL ? Q_EIO : err;
    }
    err = ntfs_page_map_ext(ni, 0, &upl, &pl, &page, false, true);
    if (err != 0) {
      upl = nullptr;
      goto undo_clusters;
    }
    err = ntfs_get_size_for_mapping_pairs(vol, ni->rl.rl.rl, 0, -1, &mp_size);
    if (err != 0) {
      ntfs_log_error(fn, mp, "Failed to get size for mapping pairs array (error %d).", err);
      goto undo_page;
    }
  }

  err = ntfs_mft_record_map(base, &m);
  if (err != 0) goto undo_page;
  mapped = true;
  ntfs_attr_cursor_init(&ctx, base, m);
  err = ntfs_attr_lookup(ni->type, ntfs_attr_name_of(ni), ni->name_len, 0, nullptr, 0, &ctx);
  if (err != 0) {
    if (err == Q_ENOENT) err = Q_EIO;
    goto undo_record;
  }
  if (NIno(ni, NInoNonResident)) panic("%s(): inode already non-resident", fn);
  a = ctx.a;
  if (a->non_resident) {
    ntfs_log_error(fn, mp, "Attribute of resident inode 0x%llx is non-resident.  Run chkdsk.", MftNo(ni));
    NVolSetErrors(vol, "ntfs_attr_convert", __LINE__);
    err = Q_EIO;
    goto undo_record;
  }
  if (a->resident.value_length != data_size) {
    ntfs_log_error(fn, mp, "Value length 0x%x of mft_no 0x%llx does not match its data size 0x%llx.  Run chkdsk.",
                   a->resident.value_length, MftNo(ni), static_cast<unsigned long long>(data_size));
    NVolSetErrors(vol, "ntfs_attr_convert", __LINE__);
    err = Q_EIO;
    goto undo_record;
  }

  hdr = NIno(ni, NInoSparse) ? NTFS_ATTR_NONRES_COMPRESSED_HEADER_SIZE : NTFS_ATTR_NONRES_HEADER_SIZE;
  mp_ofs = hdr + ntfs_align8(2 * a->name_length);
  new_len = ntfs_align8(mp_ofs + mp_size);

  if (upl != nullptr && !upl_valid_page(pl, 0)) {
    memcpy(page, ntfs_attr_value(a), a->resident.value_length);
    memset(page + a->resident.value_length, 0, static_cast<size_t>(PAGE_SIZE - a->resident.value_length));
  }
  if (a->resident.value_length != 0 && upl != nullptr &&
      (NIno(ni, NInoVdlLagging) || ntfs_attr_vdl_tracked(ni))) {
    if (ntfs_rl_write(vol, page, PAGE_SIZE, &ni->rl.rl, 0, a->resident.value_length) == 0) {
      ntfs_stat_inc(NTFS_STAT_vdl_conv_writes);
    } else {
      if (!ntfs_volume_dead(vol)) ntfs_stat_inc(NTFS_STAT_vdl_commit_errors);
      lck_spin_lock(ni->size_lock);
      initialized = ntfs_attr_vdl_clamp(ni, 0, data_size);
      lck_spin_unlock(ni->size_lock);
    }
  }

  // The name moves from behind the resident header to behind the longer one.
  memcpy(name, ntfs_attr_name(a), 2 * a->name_length);
  for (;;) {
    err = ntfs_attr_record_resize(ctx.m, a, new_len);
    if (err != Q_ENOSPC) break;
    if (new_len > ctx.m->bytes_allocated - ctx.m->attrs_offset) {
      ntfs_log_error(fn, mp, "Mapping pairs of mft_no 0x%llx do not fit in an mft record.", MftNo(ni));
      break;
    }
    if (!NIno(base, NInoAttrList)) {
      // The first extension: an attribute list, for which records move out
      // of the base record (this one too, perhaps: ctx follows it).
      err = ntfs_attr_list_add(base, m, &ctx);
      if (err == 0 && (ctx.flags & NTFS_CURSOR_IS_ERROR)) err = ctx.error;
      if (err != 0) {
        ntfs_log_error(fn, mp, "Failed to %s mft_no 0x%llx (error %d).",
                       NIno(base, NInoAttrList) ? "remap extent mft record of" : "add attribute list attribute to",
                       MftNo(base), err);
        break;
      }
      a = ctx.a;
      if (a->non_resident) {
        NVolSetErrors(vol, "ntfs_attr_convert", __LINE__);
        err = Q_EIO;
        break;
      }
      continue;
    }
    if (ntfs_attr_is_only_record(ctx.m, a)) break;
    const bool stays = a->type == AT_STANDARD_INFORMATION || a->type == AT_INDEX_ROOT ||
                       (a->type == AT_DATA && a->name_length == 0);
    if (stays && ctx.ni == base) {
      // Other records leave the base record until this one has room (or it
      // moves itself in its own pass, and the resize goes on there).
      bool remap = false;
      err = ntfs_attr_list_move_out(base, m, base->attr_list, base->attr_list_size, new_len - a->length,
                                    NTFS_MOVE_ALL, &ctx, &list_low, &remap);
      if (list_low != UINT32_MAX) list_changed = true;
      if (err == 0 && remap) err = ntfs_attr_cursor_remap(&ctx);
      if (err != 0) {
        ntfs_log_error(fn, mp,
                       "Failed to move attribute type 0x%x out of base mft record 0x%llx and into an extent mft record "
                       "(error %d).  Run chkdsk.",
                       a->type, MftNo(base), err);
        if (err != Q_ENOSPC) NVolSetErrors(vol, "ntfs_attr_convert", __LINE__);
        break;
      }
      a = ctx.a;
      continue;
    }
    // Any other attribute takes a new extension record of its own.
    lck_rw_lock_shared(base->attr_list_lock);
    err = ntfs_attr_record_move(&ctx);
    lck_rw_unlock_shared(base->attr_list_lock);
    if (err != 0) {
      ntfs_log_error(fn, mp,
                     "Failed to move attribute type 0x%x out of base mft_no 0x%llx into an extent mft record (error %d).",
                     a->type, MftNo(base), err);
      break;
    }
    a = ctx.a;
  }
  if (err != 0) goto undo_record;

  a->non_resident = 1;
  a->name_offset = static_cast<uint16_t>(hdr);
  if (a->name_length != 0) memmove(reinterpret_cast<uint8_t*>(a) + hdr, name, 2 * a->name_length);
  a->nonres.lowest_vcn = 0;
  a->nonres.highest_vcn = (allocation - 1) >> cbits;
  a->nonres.mapping_pairs_offset = static_cast<uint16_t>(mp_ofs);
  a->nonres.compression_unit = NIno(ni, NInoSparse) && vol->major_ver <= 1 ? 4 : 0;
  memset(a->nonres.reserved, 0, sizeof a->nonres.reserved);
  a->nonres.allocated_size = allocation;
  a->nonres.data_size = data_size;
  a->nonres.initialized_size = initialized;
  if (hdr == NTFS_ATTR_NONRES_COMPRESSED_HEADER_SIZE) a->nonres.compressed_size = allocation;
  if (allocation == 0) {
    reinterpret_cast<uint8_t*>(a)[mp_ofs] = 0;
  } else if (ntfs_mapping_pairs_build(vol, reinterpret_cast<uint8_t*>(a) + mp_ofs, new_len - mp_ofs, ni->rl.rl.rl,
                                      0, -1, nullptr) != 0) {
    panic("%s(): building the mapping pairs failed", fn);
  }

  lck_spin_lock(ni->size_lock);
  ni->allocated_size = allocation;
  ni->initialized_size = initialized;
  if (NIno(ni, NInoSparse)) {
    ni->compressed_size = allocation;
    const uint8_t cu = a->nonres.compression_unit;
    ni->compression_block_size = cu != 0 ? 1u << (cu + cbits) : 0;
    ni->compression_block_size_shift = static_cast<uint8_t>(cu != 0 ? cu + cbits : 0);
    ni->compression_block_clusters = static_cast<uint8_t>(cu != 0 ? 1u << cu : 0);
  }
  lck_spin_unlock(ni->size_lock);
  NInoSet(ni, NInoNonResident);
  NInoSet(ctx.ni, NInoRecordDirty);
  ntfs_attr_cursor_release(&ctx);
  if (list_changed) {
    ntfs_attr_cursor_init(&ctx, base, m);
    if (ntfs_attr_list_sync_shrink(base, list_low, &ctx) != 0) {
      ntfs_log_error(fn, mp, "Failed to write attribute list attribute of mft_no 0x%llx (error %d).  Leaving corrupt metadata.  Run chkdsk.",
                     MftNo(base), Q_EIO);
      NVolSetErrors(vol, "ntfs_attr_convert", __LINE__);
    }
    NInoSet(base, NInoRecordDirty);
  }
  ntfs_mft_record_unmap(base);
  lck_rw_unlock_exclusive(ni->rl.lock);
  if (!NIno(ni, NInoAttr) && !S_ISDIR(ni->mode)) NInoSet(ni, NInoSizesDirty);
  if (upl != nullptr) ntfs_page_unmap(ni, upl, pl, true);
  return 0;

undo_record:
  if (mapped) {
    if (!(ctx.flags & NTFS_CURSOR_IS_ERROR)) NInoSet(ctx.ni, NInoRecordDirty);
    ntfs_attr_cursor_release(&ctx);
    if (list_changed) {
      ntfs_attr_cursor_init(&ctx, base, m);
      if (ntfs_attr_list_sync_shrink(base, list_low, &ctx) != 0) {
        ntfs_log_error(fn, mp, "Failed to write attribute list attribute in error code path (error %d).  Leaving corrupt metadata.  Run chkdsk.",
                       Q_EIO);
        NVolSetErrors(vol, "ntfs_attr_convert", __LINE__);
      }
    }
    NInoSet(base, NInoRecordDirty);
    ntfs_mft_record_unmap(base);
  }
undo_page:
  if (upl != nullptr) {
    if (upl_valid_page(pl, 0)) {
      ntfs_page_unmap(ni, upl, pl, false);
    } else {
      ntfs_page_dump(ni, upl, pl);
    }
  }
undo_clusters:
  if (ni->rl.rl.elements != 0) {
    // Freed from the runlist itself: the inode is still resident, so the
    // inode-based free (which maps the runlist of a non-resident one) does
    // not apply.
    int64_t freed = 0;
    const int free_err = ntfs_cluster_free_from_rl(vol, ni->rl.rl.rl, 0, -1, &freed);
    if (free_err != 0) {
      ntfs_log_error(fn, mp, "Failed to undo cluster allocation (error %d).  Run chkdsk to recover the lost space.",
                     free_err);
      NVolSetErrors(vol, "ntfs_attr_convert", __LINE__);
    }
    if (ntfs_rl_truncate_nolock(vol, &ni->rl.rl, 0) != 0) panic("%s(): emptying the runlist failed", fn);
  }
  lck_rw_unlock_exclusive(ni->rl.lock);
  return err == Q_EINVAL ? Q_EIO : err;
}
