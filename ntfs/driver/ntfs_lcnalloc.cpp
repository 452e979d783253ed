// Cluster allocation and freeing on $Bitmap: the allocator's state, the
// allocation that runs the run policy and then the zone allocator (with its
// rollback), and the frees of an attribute's clusters or of a runlist.

#include "ntfs/driver/ntfs_lcnalloc.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "kvfs/kpi/buf.h"
#include "kvfs/kpi/kern_misc.h"
#include "kvfs/kpi/ubc.h"
#include "kvfs/kpi/vnode.h"
#include "kvfs/kshim_fatal.h"
#include "ntfs/core/ntfs_log.h"
#include "ntfs/driver/ntfs_attr.h"
#include "ntfs/driver/ntfs_cluster_policy.h"
#include "ntfs/driver/ntfs_deferred_free.h"
#include "ntfs/driver/ntfs_inode.h"
#include "ntfs/driver/ntfs_sysctl.h"
#include "ntfs/driver/ntfs_volume.h"
#include "platform/errno/qerrno.h"

namespace {

// Adds freed clusters to the free count, which stays within the volume.
void AddFree(ntfs_volume* vol, int64_t count) {
  vol->nr_free_clusters = std::min(vol->nr_clusters, std::max<int64_t>(0, vol->nr_free_clusters + count));
}

// Drops the device vnode's cached buffers of the sectors of a new run, so
// that no stale block of earlier contents is written over the new data.
void InvalidateDeviceBuffers(ntfs_volume* vol, LCN lcn, int64_t count) {
  vnode_t dev = vol->dev_vp;
  if (dev == nullptr) return;
  if (ntfs_tunable(NTFS_TUN_al_inval_skip) != 0 && !kshim_vnode_has_buffers(dev) && !vnode_hasdirtyblks(dev)) {
    ntfs_stat_inc(NTFS_STAT_al_inval_skips);
    return;
  }
  ntfs_stat_inc(NTFS_STAT_al_inval_loops);
  const int64_t sectors_per_cluster = vol->cluster_size / vol->sector_size;
  const daddr64_t first = lcn * sectors_per_cluster;
  const daddr64_t end = (lcn + count) * sectors_per_cluster;
  for (daddr64_t b = first; b < end; b++) buf_invalblkno(dev, b, BUF_WAIT);
}

// Frees one run through the deferral (or at once, in a rollback of a free,
// sets it again) and keeps the free count.
int FreeRun(ntfs_volume* vol, LCN lcn, int64_t count, int kind, bool is_rollback) {
  if (is_rollback) {
    int e = ntfs_lcn_bits_set(vol, lcn, count, 1, true);
    if (e == 0) AddFree(vol, -count);
    return e;
  }
  int e = ntfs_cluster_bits_free(vol, lcn, count, kind);
  if (e == 0) AddFree(vol, count);
  return e;
}

constexpr size_t kFreshBytes = size_t{NTFS_FRESH_FREE_MAX} * sizeof(ntfs_fresh_free);

}  // namespace

int ntfs_lcnalloc_init(ntfs_volume* vol) {
  ntfs_lcnalloc_destroy(vol);
  auto* la = new (std::nothrow) ntfs_lcnalloc();
  if (la == nullptr) return Q_ENOMEM;
  // Pages of its own, taken as frees fill it (most mounts free nothing
  // under the log): from the heap, the list's 384 KiB were cleared by hand at
  // every read-write mount.
  la->fresh = static_cast<ntfs_fresh_free*>(kshim_alloc_pages(kFreshBytes));
  la->scratch = static_cast<uint8_t*>(kshim_alloc(PAGE_SIZE));
  if (la->fresh == nullptr || la->scratch == nullptr) {
    // The two go together: without them fresh frees are not tracked.
    kshim_free_pages(la->fresh, kFreshBytes);
    kshim_free(la->scratch);
    la->fresh = nullptr;
    la->scratch = nullptr;
  }
  la->summary = ntfs_al_summary_create(vol->nr_clusters);
  la->copy = static_cast<uint8_t*>(kshim_alloc(PAGE_SIZE));
  // $Bitmap's pages through its page cache; a test without the inode gives
  // pages of its own.
  if (vol->lcnbmp_ni != nullptr) la->pages = ntfs_bitmap_pages_of(vol->lcnbmp_ni);
  vol->mft_zone_start_mount = vol->mft_zone_start;
  vol->mft_zone_end_mount = vol->mft_zone_end;
  vol->lcnalloc = la;
  return 0;
}

void ntfs_lcnalloc_destroy(ntfs_volume* vol) {
  ntfs_lcnalloc* la = vol->lcnalloc;
  if (la == nullptr) return;
  vol->lcnalloc = nullptr;
  kshim_free_pages(la->fresh, kFreshBytes);
  kshim_free(la->scratch);
  ntfs_al_summary_free(la->summary);
  kshim_free(la->copy);
  delete la;
}

int ntfs_cluster_alloc(ntfs_volume* vol, VCN start_vcn, int64_t count, LCN start_lcn, int zone,
                       bool is_extension, ntfs_runlist* runlist) {
  static const char fn[] = "ntfs_cluster_alloc";
  if (vol == nullptr) panic("%s(): !vol\n", fn);
  if (start_vcn < 0) panic("%s(): start_vcn < 0\n", fn);
  if (count < 0) panic("%s(): count < 0\n", fn);
  if (start_lcn < -1) panic("%s(): start_lcn < -1\n", fn);
  if (zone < MFT_ZONE || zone > LAST_ZONE) panic("%s(): zone > LAST_ZONE\n", fn);
  if (count == 0) {
    ntfs_rl_free(runlist);
    return 0;
  }
  ntfs_inode* bmp_ni = vol->lcnbmp_ni;
  ntfs_lcnalloc* la = vol->lcnalloc;
  if (bmp_ni == nullptr || la == nullptr || la->pages.map == nullptr) return Q_ENXIO;
  lck_rw_lock_exclusive(vol->lcnbmp_lock);
  vnode_t vn = bmp_ni->vn;
  if (vn != nullptr && vnode_get(vn) != 0) {
    ntfs_log_error(fn, vol->mp, "Failed to get vnode for $Bitmap.");
    lck_rw_unlock_exclusive(vol->lcnbmp_lock);
    return Q_EIO;
  }
  lck_rw_lock_shared(bmp_ni->rl.lock);
  ntfs_fresh_frees_promote(vol);
  if (zone == MFT_ZONE && (ntfs_tunable(NTFS_TUN_mft_grow) & 1) != 0) ntfs_mft_zone_restore(vol);

  ntfs_alloc_runs runs{};
  runs.next_vcn = start_vcn;
  int64_t left = count;
  LCN hint = start_lcn;
  int err = 0;
  if (zone == DATA_ZONE) {
    const int64_t r = ntfs_al_allocate(vol, &la->pages, &runs, start_vcn, count, start_lcn);
    if (r < 0) {
      err = static_cast<int>(-r);
    } else if (r < count) {
      left = r;
      const ntfs_run_entry& last = runs.rl.rl[runs.rl.elements - 1];
      hint = last.lcn + last.length < vol->nr_clusters ? last.lcn + last.length : -1;
    }
  }
  if (err == 0 && left > 0 && vn != nullptr) {
    lck_spin_lock(bmp_ni->size_lock);
    const int64_t data_size = bmp_ni->data_size;
    lck_spin_unlock(bmp_ni->size_lock);
    const int64_t cached = ubc_getsize(vn);
    if (data_size != cached) {
      ntfs_log_error(fn, vol->mp, "$Bitmap size 0x%llx does not match its cached size 0x%llx.",
                     static_cast<unsigned long long>(data_size), static_cast<unsigned long long>(cached));
      NVolSetErrors(vol, "ntfs_lcnalloc", __LINE__);
      err = Q_EIO;
    }
  }
  if (err == 0 && left > 0) err = ntfs_zone_alloc(vol, &la->pages, &runs, left, hint, zone);
  if (err == 0) err = ntfs_rl_grow(&runs.rl, 1);
  if (err == 0) {
    runs.rl.rl[runs.rl.elements - 1] =
        ntfs_run_entry{runs.next_vcn, is_extension ? LCN_ENOENT : LCN_RL_NOT_MAPPED, 0};
    for (uint32_t i = 0; i + 1 < runs.rl.elements; i++) {
      InvalidateDeviceBuffers(vol, runs.rl.rl[i].lcn, runs.rl.rl[i].length);
      ntfs_al_summary_invalidate_range(la->summary, runs.rl.rl[i].lcn, runs.rl.rl[i].length);
    }
    vol->bitmap_generation.fetch_add(1);
    ntfs_rl_free(runlist);
    *runlist = runs.rl;
  } else {
    ntfs_log_error(fn, vol->mp, "Failed to allocate clusters, aborting (error %d).", err);
    if (runs.rl.elements > 0) {
      // Give back what was taken, at once: nothing refers to these clusters
      // (the caller never saw them), and a full volume must not hold the
      // runs of its failed requests back from the next one.
      ntfs_stat_inc(NTFS_STAT_ff_rollback_now);
      int rb = 0;
      for (uint32_t i = 0; i < runs.rl.elements; i++) {
        const ntfs_run_entry& r = runs.rl.rl[i];
        ntfs_al_summary_invalidate_range(la->summary, r.lcn, r.length);
        int e = FreeRun(vol, r.lcn, r.length, NTFS_FREE_NOW, false);
        if (rb == 0) rb = e;
      }
      if (rb != 0) {
        ntfs_log_error(fn, vol->mp, "Failed to rollback (error %d).  Leaving inconsistent metadata!  Unmount and run chkdsk.", rb);
        NVolSetErrors(vol, "ntfs_lcnalloc", __LINE__);
      }
    }
    ntfs_rl_free(&runs.rl);
  }
  lck_rw_unlock_shared(bmp_ni->rl.lock);
  if (vn != nullptr) vnode_put(vn);
  lck_rw_unlock_exclusive(vol->lcnbmp_lock);
  return err;
}

int ntfs_free_kind_of(const ntfs_inode* ni) {
  return (ni->type == AT_DATA && ni->mft_no >= NTFS_SYSTEM_RECORDS) ? NTFS_FREE_DATA : NTFS_FREE_METADATA;
}

int ntfs_cluster_free_nolock(ntfs_inode* ni, VCN start_vcn, int64_t count, ntfs_attr_cursor* ctx,
                             int64_t* nr_freed, bool is_rollback) {
  static const char fn[] = "ntfs_cluster_free";
  ntfs_volume* vol = ni->vol;
  mount_t mp = vol->mp;
  const int kind = ntfs_free_kind_of(ni);
  int64_t freed = 0;   // clusters freed
  int64_t walked = 0;  // VCNs from start_vcn done, holes included
  // The queue as it was, for a rollback: its length and the length of its
  // last entry, which a queued run may lengthen.
  uint32_t saved_count = 0;
  uint64_t saved_last = 0;
  ntfs_deferred* d = vol->deferred;
  if (d != nullptr && d->lists[NTFS_D3B_CLUSTERS] != nullptr) {
    saved_count = d->counts[NTFS_D3B_CLUSTERS];
    if (saved_count > 0) saved_last = d->lists[NTFS_D3B_CLUSTERS][saved_count - 1].count;
  }
  ntfs_run_entry* rl = nullptr;
  int err = ntfs_attr_find_vcn_nolock(ni, start_vcn, &rl, ctx);
  if (err != 0) {
    if (!is_rollback) ntfs_log_error(fn, mp, "Failed to find first runlist element (error %d), aborting.", err);
    if (nr_freed != nullptr) *nr_freed = 0;
    return err;
  }
  if (rl->lcn < LCN_HOLE) {
    if (!is_rollback) ntfs_log_error(fn, mp, "First runlist element has invalid lcn, aborting.");
    if (nr_freed != nullptr) *nr_freed = 0;
    return Q_EIO;
  }
  // The part of the first run from start_vcn.
  const int64_t delta = start_vcn - rl->vcn;
  int64_t to_free = rl->length - delta;
  if (count >= 0 && to_free > count) to_free = count;
  if (rl->lcn >= 0) {
    err = FreeRun(vol, rl->lcn + delta, to_free, kind, is_rollback);
    if (err != 0) {
      if (!is_rollback) ntfs_log_error(fn, mp, "Failed to clear first run (error %d), aborting.", err);
      if (nr_freed != nullptr) *nr_freed = 0;
      return err;
    }
    freed += to_free;
  }
  walked += to_free;
  if (count >= 0) count -= to_free;
  VCN vcn = rl->vcn + rl->length;
  // The runs after it.
  while (count != 0) {
    ++rl;
    if (rl->length == 0 && rl->lcn == LCN_ENOENT) break;
    if (rl->lcn == LCN_RL_NOT_MAPPED || rl->length == 0) {
      err = ntfs_attr_find_vcn_nolock(ni, vcn, &rl, ctx);
      if (err == Q_ENOENT) break;  // the attribute ends here
      if (err != 0 || rl->vcn != vcn) {
        if (!is_rollback) ntfs_log_error(fn, mp, "Failed to map runlist fragment or failed to find subsequent runlist element.");
        if (err == 0) err = Q_EIO;
        goto rollback;
      }
    }
    if (rl->lcn < LCN_HOLE) {
      if (!is_rollback) ntfs_log_error(fn, mp, "Runlist element has invalid lcn (0x%llx).", static_cast<unsigned long long>(rl->lcn));
      err = Q_EIO;
      goto rollback;
    }
    to_free = rl->length;
    if (count >= 0 && to_free > count) to_free = count;
    if (rl->lcn >= 0) {
      err = FreeRun(vol, rl->lcn, to_free, kind, is_rollback);
      if (err != 0) {
        if (!is_rollback) ntfs_log_error(fn, mp, "Failed to clear subsequent run.");
        goto rollback;
      }
      freed += to_free;
    }
    walked += to_free;
    if (count >= 0) count -= to_free;
    vcn = rl->vcn + rl->length;
  }
  if (count > 0) {
    if (!is_rollback) {
      ntfs_log_error(fn, mp, "Runlist ends 0x%llx clusters short of the range to free.", static_cast<unsigned long long>(count));
      NVolSetErrors(vol, "ntfs_lcnalloc", __LINE__);
    }
    err = Q_EIO;
    goto rollback;
  }
  if (nr_freed != nullptr) *nr_freed = freed;
  return 0;

rollback:
  if (nr_freed != nullptr) *nr_freed = 0;
  if (is_rollback || freed == 0) return err;
  {
    // The frees queued by this call leave the queues again; then the bits
    // cleared at once are set again.
    if (d != nullptr && d->lists[NTFS_D3B_CLUSTERS] != nullptr) {
      d->counts[NTFS_D3B_CLUSTERS] = saved_count;
      if (saved_count > 0) d->lists[NTFS_D3B_CLUSTERS][saved_count - 1].count = saved_last;
    }
    int rb = ntfs_cluster_free_nolock(ni, start_vcn, walked, ctx, nullptr, true);
    if (rb != 0) {
      ntfs_log_error(fn, mp, "Failed to rollback (error %d).  Leaving inconsistent metadata!  Unmount and run chkdsk.", rb);
      NVolSetErrors(vol, "ntfs_lcnalloc", __LINE__);
    }
    ntfs_log_error(fn, mp, "Aborting (error %d).", err);
  }
  return err;
}

int ntfs_cluster_free(ntfs_inode* ni, VCN start_vcn, int64_t count, ntfs_attr_cursor* ctx, int64_t* nr_freed) {
  ntfs_volume* vol = ni->vol;
  ntfs_inode* bmp_ni = vol->lcnbmp_ni;
  if (bmp_ni == nullptr) return Q_ENXIO;
  lck_rw_lock_exclusive(vol->lcnbmp_lock);
  vnode_t vn = bmp_ni->vn;
  if (vn != nullptr && vnode_get(vn) != 0) {
    ntfs_log_error("ntfs_cluster_free", vol->mp, "Failed to get vnode for $Bitmap.");
    lck_rw_unlock_exclusive(vol->lcnbmp_lock);
    return Q_EIO;
  }
  lck_rw_lock_shared(bmp_ni->rl.lock);
  ntfs_fresh_frees_promote(vol);
  int err = ntfs_cluster_free_nolock(ni, start_vcn, count, ctx, nr_freed, false);
  lck_rw_unlock_shared(bmp_ni->rl.lock);
  if (vn != nullptr) vnode_put(vn);
  lck_rw_unlock_exclusive(vol->lcnbmp_lock);
  return err;
}

namespace {

// The frees of a runlist range without an inode; `locked`: the caller holds
// the cluster bitmap lock.
int FreeFromRunlist(ntfs_volume* vol, const ntfs_run_entry* rl, VCN start_vcn, int64_t count, int64_t* nr_freed,
                    int kind) {
  static const char fn[] = "ntfs_cluster_free_from_rl_nolock";
  mount_t mp = vol->mp;
  if (nr_freed != nullptr) *nr_freed = 0;
  // The element holding start_vcn.
  while (rl->length != 0 && rl->vcn + rl->length <= start_vcn) ++rl;
  if (rl->length == 0 || rl->vcn > start_vcn) return count > 0 ? Q_EIO : 0;
  if (rl->lcn < LCN_HOLE) {
    ntfs_log_error(fn, mp, "First runlist element has invalid lcn, aborting.");
    return Q_EIO;
  }
  int64_t freed = 0;
  const int64_t delta = start_vcn - rl->vcn;
  int64_t to_free = rl->length - delta;
  if (count >= 0 && to_free > count) to_free = count;
  if (rl->lcn >= 0) {
    int e = ntfs_cluster_bits_free(vol, rl->lcn + delta, to_free, kind);
    if (e != 0) {
      ntfs_log_error(fn, mp, "Failed to clear first run (error %d), aborting.", e);
      return e;
    }
    AddFree(vol, to_free);
    freed += to_free;
  }
  if (count >= 0) count -= to_free;
  for (++rl; count != 0 && rl->length != 0; ++rl) {
    to_free = rl->length;
    if (count >= 0 && to_free > count) to_free = count;
    if (rl->lcn < LCN_HOLE) {
      ntfs_log_error(fn, mp, "Runlist element has invalid lcn %lld at vcn 0x%llx, not freeing.  Run chkdsk to recover the lost space.",
                     static_cast<long long>(rl->lcn), static_cast<unsigned long long>(rl->vcn));
      NVolSetErrors(vol, "ntfs_lcnalloc", __LINE__);
    } else if (rl->lcn >= 0) {
      if (ntfs_cluster_bits_free(vol, rl->lcn, to_free, kind) != 0) {
        ntfs_log_warning(fn, mp, "Failed to free clusters in subsequent run.  Run chkdsk to recover the lost space.");
        NVolSetErrors(vol, "ntfs_lcnalloc", __LINE__);
      } else {
        AddFree(vol, to_free);
        freed += to_free;
      }
    }
    if (count >= 0) count -= to_free;
  }
  if (count > 0) {
    ntfs_log_warning(fn, mp, "Runlist ends 0x%llx clusters short of the range to free.  Run chkdsk.",
                     static_cast<unsigned long long>(count));
    NVolSetErrors(vol, "ntfs_lcnalloc", __LINE__);
  }
  if (nr_freed != nullptr) *nr_freed = freed;
  return 0;
}

}  // namespace

int ntfs_cluster_free_from_rl_nolock(ntfs_volume* vol, const ntfs_run_entry* rl, VCN start_vcn, int64_t count,
                                     int64_t* nr_freed) {
  return FreeFromRunlist(vol, rl, start_vcn, count, nr_freed, NTFS_FREE_METADATA);
}

int ntfs_cluster_free_from_rl_kind(ntfs_volume* vol, const ntfs_run_entry* rl, VCN start_vcn, int64_t count,
                                   int64_t* nr_freed, int kind) {
  lck_rw_lock_exclusive(vol->lcnbmp_lock);
  ntfs_fresh_frees_promote(vol);
  int err = FreeFromRunlist(vol, rl, start_vcn, count, nr_freed, kind);
  lck_rw_unlock_exclusive(vol->lcnbmp_lock);
  return err;
}
