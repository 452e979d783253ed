// File write and the allocation ahead of appending files (see ntfs_write.h).

#include "ntfs/driver/ntfs_write.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>

#include "kvfs/kpi/kern_misc.h"
#include "kvfs/kpi/locks.h"
#include "kvfs/kpi/ubc.h"
#include "kvfs/kpi/vnode.h"
#include "kvfs/kshim_fatal.h"
#include "ntfs/core/ntfs_log.h"
#include "ntfs/driver/ntfs_attr.h"
#include "ntfs/driver/ntfs_inode.h"
#include "ntfs/driver/ntfs_inode_write.h"
#include "ntfs/driver/ntfs_page.h"
#include "ntfs/driver/ntfs_read.h"
#include "ntfs/driver/ntfs_sysctl.h"
#include "ntfs/driver/ntfs_volume.h"
#include "ntfs/layout/ntfs_attr_record.h"
#include "platform/errno/qerrno.h"

namespace {

using ull = unsigned long long;

// A gap above this between the initialized size and the write offset is
// zeroed in chunks of this size, the inode's lock dropped between them.
constexpr int64_t kGapChunk = int64_t{64} << 20;
// The cluster layer gets the caller's flags without the zero-fill and sync
// bits and with "do not zero valid or dirty pages".  The sync is the inode
// sync after the write: a synchronous cluster write would page out while
// this thread holds the inode's lock.
constexpr int kClusterFlagsClear = 0x3C0 | IO_SYNC;
constexpr int kClusterFlagsSet = IO_NOZEROVALID | IO_NOZERODIRTY;
constexpr int kIoNoCache = 0x800;
constexpr int64_t kMinAhead = 65536;

ull U(int64_t v) { return static_cast<ull>(v); }

ntfs_inode* BaseOf(ntfs_inode* ni) { return NIno(ni, NInoAttr) && ni->base_ni != nullptr ? ni->base_ni : ni; }

// The uio as the caller gave it, to put it back after a failed write.
class UioMark {
 public:
  ~UioMark() {
    if (slots_ != local_) kshim_free(slots_);
  }
  bool Save(uio_t uio) {
    offset_ = uio->offset;
    resid_ = uio->resid;
    current_ = uio->current;
    used_ = uio->used;
    if (used_ > kLocal) {
      slots_ = static_cast<uio_iov*>(kshim_alloc(sizeof(uio_iov) * static_cast<size_t>(used_)));
      if (slots_ == nullptr) return false;
    }
    std::memcpy(slots_, reinterpret_cast<uio_iov*>(uio + 1), sizeof(uio_iov) * static_cast<size_t>(used_));
    return true;
  }
  void Restore(uio_t uio) const {
    uio->offset = offset_;
    uio->resid = resid_;
    uio->current = current_;
    std::memcpy(reinterpret_cast<uio_iov*>(uio + 1), slots_, sizeof(uio_iov) * static_cast<size_t>(used_));
  }

 private:
  static constexpr int kLocal = 4;
  uio_iov local_[kLocal];
  uio_iov* slots_ = local_;
  int64_t offset_ = 0, resid_ = 0;
  int32_t current_ = 0, used_ = 0;
};

void Unlock(ntfs_inode* ni, bool exclusive) {
  if (exclusive) {
    lck_rw_unlock_exclusive(ni->lock);
  } else {
    lck_rw_unlock_shared(ni->lock);
  }
}

// The resident case of the data step: the bytes go into page 0 of the
// cache, which the page-out copies into the record.
int WriteResident(ntfs_inode* ni, uio_t uio, int ioflags, const UioMark& mark, int64_t count_wanted,
                  int64_t initialized) {
  const char* fn = "ntfs_write";
  mount_t mp = ni->vol->mp;
  const int64_t o = uio_offset(uio);
  if (o > PAGE_SIZE) panic("%s(): ofs > PAGE_SIZE\n", fn);
  int64_t count = uio_resid(uio);
  if (count > PAGE_SIZE - o) {
    ntfs_log_warning(fn, mp, "Unexpected count (0x%llx) > PAGE_SIZE - ofs (0x%x), overriding it to PAGE_SIZE - ofs.",
                     U(count), static_cast<unsigned>(PAGE_SIZE - o));
    count = PAGE_SIZE - o;
    uio_setresid(uio, count);
  }
  int resid = static_cast<int>(count);
  int err = cluster_copy_ubc_data(ni->vn, uio, &resid, 1);
  NInoSet(ni, NInoFullSyncNeeded);
  if (err != 0) {
    ntfs_log_error(fn, mp, "cluster_copy_ubc_data() failed (error %d).", err);
    return err;
  }
  if (resid == 0) return 0;
  if (resid != count) {
    ntfs_log_warning(fn, mp, "Unexpected partial transfer to cached page (count 0x%llx, cnt 0x%x).", U(count),
                     static_cast<unsigned>(resid));
    mark.Restore(uio);
    uio_setresid(uio, count_wanted);
  }
  // Page 0 need not be read when the write covers all initialized data.
  const bool no_read = o == 0 && o + uio_resid(uio) >= initialized;
  upl_t upl = nullptr;
  upl_page_info_t* pl = nullptr;
  uint8_t* addr = nullptr;
  err = ntfs_page_map_ext(ni, 0, &upl, &pl, &addr, !no_read, true);
  if (err != 0) {
    ntfs_log_error(fn, mp, "Failed to map page (error %d).", err);
    return err;
  }
  const int64_t n = uio_resid(uio);
  err = uiomove(reinterpret_cast<char*>(addr + o), static_cast<int>(n), uio);
  if (err != 0) {
    ntfs_log_error(fn, mp, "uiomove() failed (error %d).", err);
    if ((!upl_valid_page(pl, 0) && no_read) || vnode_isnocache(ni->vn) || (ioflags & kIoNoCache)) {
      ntfs_page_dump(ni, upl, pl);
    } else {
      ntfs_page_unmap(ni, upl, pl, false);
    }
    return err;
  }
  if (no_read && !upl_valid_page(pl, 0)) {
    const int64_t cur = uio_offset(uio);
    if (cur > PAGE_SIZE) panic("%s(): cur_ofs > PAGE_SIZE\n", fn);
    std::memset(addr + cur, 0, static_cast<size_t>(PAGE_SIZE - cur));
  }
  ntfs_page_unmap(ni, upl, pl, true);
  return 0;
}

}  // namespace

// The times and the archive bit of a written file.
void ntfs_write_stamp(ntfs_inode* ni) {
  ntfs_inode* base = BaseOf(ni);
  const ntfs_time now = ntfs_time_now();
  ntfs_time_set(base->last_mft_change_time, now);
  if (base == ni) ntfs_time_set(base->last_data_change_time, now);
  NInoSet(base, NInoTimesDirty);
  ntfs_inode_mark_archive(base);
}

int64_t ntfs_prealloc_size(ntfs_inode* ni, int64_t start, int64_t end, int64_t allocated) {
  const int64_t cap = ntfs_tunable(NTFS_TUN_prealloc);
  ntfs_volume* vol = ni->vol;
  if (cap <= 0 || NIno(ni, NInoAttr) || ni->type != AT_DATA || ni->name_len != 0 || !S_ISREG(ni->mode) ||
      !NIno(ni, NInoNonResident) || NIno(ni, NInoCompressed | NInoEncrypted | NInoSparse) ||
      ni->mft_no < FILE_mft_data_extension || NVolReadOnly(vol)) {
    return 0;
  }
  if (start > ntfs_inode_sizes_get(ni).data) return 0;  // a write that leaves a hole
  const int64_t ahead = std::min(std::max(allocated, kMinAhead), cap);
  const int64_t target = (end + ahead + vol->cluster_size_mask) & ~static_cast<int64_t>(vol->cluster_size_mask);
  const int64_t clusters = (target - allocated) >> vol->cluster_size_shift;
  lck_rw_lock_shared(vol->lcnbmp_lock);
  const int64_t free = vol->nr_free_clusters;
  const int64_t total = vol->nr_clusters;
  lck_rw_unlock_shared(vol->lcnbmp_lock);
  if (free < 2 * clusters + (total >> 5)) return 0;
  return target;
}

int ntfs_write(ntfs_inode* ni, uio_t uio, int ioflags, bool locked) {
  const char* fn = "ntfs_write";
  ntfs_volume* vol = ni->vol;
  mount_t mp = vol->mp;
  if (NVolReadOnly(vol)) return Q_EROFS;
  if (uio_resid(uio) == 0) return 0;
  if (uio_offset(uio) < 0) return Q_EINVAL;
  if (NIno(ni, NInoEncrypted)) {
    ntfs_log_warning(fn, mp, "Denying write to encrypted attribute (EACCES).");
    return Q_EACCES;
  }
  if (ntfs_inode_is_wof(ni) || ntfs_inode_data_elsewhere(ni)) return Q_ENOTSUP;
  if (NIno(ni, NInoCompressed)) {
    ntfs_log_error(fn, mp, "Writing to compressed files is not implemented yet.  Sorry.");
    return Q_ENOTSUP;
  }
  UioMark mark;
  if (!mark.Save(uio)) return Q_ENOMEM;
  int chunks = 0;

restart:
  int64_t o = uio_offset(uio);
  const int64_t n = uio_resid(uio);
  bool exclusive = locked;
  int64_t end = 0;
  int err = 0;
  int64_t cut = 0;  // bytes taken off the end of the write for want of space
  bool failed = false;
  ntfs_inode_sizes s{};
  int64_t old_data_size = 0;

  if (ioflags & IO_APPEND) {
    if (!locked) lck_rw_lock_exclusive(ni->lock);
    exclusive = true;
    if (NIno(ni, NInoDeleted)) {
      err = Q_ENOENT;
      goto unlock;
    }
    o = ntfs_inode_sizes_get(ni).data;
    uio_setoffset(uio, o);
  } else {
    if (!locked) lck_rw_lock_shared(ni->lock);
    if (NIno(ni, NInoDeleted)) {
      err = Q_ENOENT;
      goto unlock;
    }
  }
  if (__builtin_add_overflow(o, n, &end)) {
    err = Q_EFBIG;
    goto unlock;
  }
  s = ntfs_inode_sizes_get(ni);
  if (!exclusive && (end > s.initialized || NIno(ni, NInoSparse))) {
    if (!lck_rw_lock_shared_to_exclusive(ni->lock)) lck_rw_lock_exclusive(ni->lock);
    exclusive = true;
    if (NIno(ni, NInoDeleted)) {
      err = Q_ENOENT;
      goto unlock;
    }
    s = ntfs_inode_sizes_get(ni);
  }
  old_data_size = s.data;

  // The allocation.
  if (s.allocated < end) {
    const int64_t target = ntfs_prealloc_size(ni, o, end, s.allocated);
    bool ahead = false;
    if (target > end) {
      // Clusters, not holes, ahead of the data written (o is inside it).
      if (ntfs_attr_extend_allocation(ni, target, -1, o, nullptr, nullptr) == 0) {
        ahead = true;
        NInoSet(ni, NInoPreallocated);
        vol->giveback_pending.store(1, std::memory_order_relaxed);
        ntfs_stat_inc(NTFS_STAT_prealloc_hits);
      } else {
        ntfs_stat_inc(NTFS_STAT_prealloc_fails);
      }
    }
    if (!ahead) {
      err = ntfs_attr_extend_allocation(ni, end, -1, o, nullptr, nullptr);
      s = ntfs_inode_sizes_get(ni);
      if (err == 0 && s.allocated <= o) {
        ntfs_log_error(fn, mp, "Allocation of mft_no 0x%llx was extended but does not reach the write offset.",
                       U(static_cast<int64_t>(ni->mft_no)));
        err = Q_ENOSPC;
      }
      if (err == 0 && s.allocated < end && (ioflags & IO_UNIT)) {
        // All or nothing, and only part could be allocated: the write fails
        // with nothing written and the allocation is given back below.
        err = Q_ENOSPC;
      }
      if (err != 0 && (o >= s.allocated || (ioflags & IO_UNIT))) {
        ntfs_log_error(fn, mp,
                       "Cannot perform write to mft_no 0x%llx because extending the allocation failed (error %d).",
                       U(static_cast<int64_t>(ni->mft_no)), err);
        failed = true;
        goto finish;
      }
      err = 0;
      if (s.allocated < end) {
        // A short write: what the allocation covers.
        cut = end - s.allocated;
        end = s.allocated;
        uio_setresid(uio, end - o);
      }
    }
  } else if (!NIno(ni, NInoPreallocated) && ntfs_tunable(NTFS_TUN_prealloc) != 0 &&
             ((std::max(s.data, end) + vol->cluster_size_mask) & ~static_cast<int64_t>(vol->cluster_size_mask)) <
                 s.allocated &&
             ntfs_prealloc_size(ni, o, end, s.allocated) != 0) {
    // Written inside an allocation ahead left from earlier: give it back
    // once the file is closed.
    NInoSet(ni, NInoPreallocated);
    vol->giveback_pending.store(1, std::memory_order_relaxed);
    ntfs_stat_inc(NTFS_STAT_prealloc_marks);
  }

  // Holes of a sparse file under the write get clusters of their own
  // (zeroed): a hole is never written to.
  s = ntfs_inode_sizes_get(ni);
  if (NIno(ni, NInoSparse) && o < s.allocated) {
    const int64_t cmask = vol->cluster_size_mask;
    const int64_t start = o & ~cmask;
    const int64_t stop = std::min((end + cmask) & ~cmask, s.allocated);
    err = ntfs_attr_instantiate_holes(ni, start, stop);
    if (err != 0) {
      ntfs_log_error(fn, mp,
                     "Cannot perform write to mft_no 0x%llx because instantiation of sparse regions failed (error %d).",
                     U(static_cast<int64_t>(ni->mft_no)), err);
      failed = true;
      goto finish;
    }
  }

  // The gap between the initialized size and the write offset reads as
  // zeros: zero it in the page cache first.
  s = ntfs_inode_sizes_get(ni);
  if (s.initialized < o) {
    // A far gap of a non-resident file goes in chunks, the lock dropped
    // between them.
    const bool chunked = !locked && NIno(ni, NInoNonResident) && o - s.initialized > kGapChunk;
    const int64_t from = s.initialized;
    err = ntfs_attr_extend_initialized(ni, chunked ? from + kGapChunk : o);
    if (err != 0) {
      ntfs_log_error(fn, mp,
                     "Cannot perform write to mft_no 0x%llx because extending the initialized size failed (error %d).",
                     U(static_cast<int64_t>(ni->mft_no)), err);
      failed = true;
      goto finish;
    }
    if (chunked) {
      Unlock(ni, exclusive);
      ntfs_stat_inc(NTFS_STAT_al_vdl_write_chunks);
      ++chunks;
      ubc_msync(ni->vn, from & ~PAGE_MASK, from + kGapChunk, nullptr,
                UBC_PUSHDIRTY | (chunks % 4 == 0 ? UBC_SYNC : 0));
      mark.Restore(uio);
      ioflags = (ioflags & ~0x3C0) | kClusterFlagsSet;
      goto restart;
    }
  }

  // The data.
  if (NIno(ni, NInoNonResident)) {
    const int64_t count = uio_resid(uio);
    const int64_t ubc_limit = ntfs_tunable(NTFS_TUN_write_ubc);
    bool done = false;
    if (!NIno(ni, NInoMstRecords) && ubc_limit != 0 && (ioflags & 0x806) == 0 && !vnode_isnocache(ni->vn) &&
        count <= ubc_limit && o + count <= ntfs_inode_sizes_get(ni).initialized) {
      int resid = static_cast<int>(count);
      err = cluster_copy_ubc_data(ni->vn, uio, &resid, 1);
      if (resid < count) NInoSet(ni, NInoFullSyncNeeded);
      if (err != 0) {
        ntfs_log_error(fn, mp, "cluster_copy_ubc_data() failed (error %d).", err);
        failed = true;
        goto finish;
      }
      if (resid == 0) {
        ntfs_stat_inc(NTFS_STAT_write_ubc_hits);
        done = true;
      } else if (resid < count) {
        ntfs_stat_inc(NTFS_STAT_write_ubc_partial);
      }
    }
    if (!done) {
      const int64_t cache_size = ubc_getsize(ni->vn);
      err = cluster_write_ext(ni->vn, uio, cache_size, std::max(cache_size, end), 0, 0,
                              (ioflags & ~kClusterFlagsClear) | kClusterFlagsSet, nullptr, nullptr);
      // The cluster layer only dirties pages (there is no write-behind): a
      // later fsync must push every page, not only the last one.
      NInoSet(ni, NInoFullSyncNeeded);
      if (err != 0) {
        ntfs_log_error(fn, mp, "Failed (cluster_write_ext(), error %d).", err);
        failed = true;
        goto finish;
      }
    }
  } else {
    err = WriteResident(ni, uio, ioflags, mark, end - o, ntfs_inode_sizes_get(ni).initialized);
    if (err != 0) {
      failed = true;
      goto finish;
    }
  }

  // The sizes.
  {
    const int64_t e = uio_offset(uio);
    s = ntfs_inode_sizes_get(ni);
    if (s.initialized < e) {
      if ((ioflags & IO_SYNC) || !ntfs_attr_vdl_may_lag(ni, e)) {
        err = ntfs_attr_set_initialized_size(ni, e);
        if (err != 0) {
          ntfs_log_error(fn, mp, "Failed to update the initialized size of mft_no 0x%llx (error %d).",
                         U(static_cast<int64_t>(ni->mft_no)), err);
          s = ntfs_inode_sizes_get(ni);
          if ((ioflags & IO_UNIT) || o >= s.initialized || e == o) {
            failed = true;
            goto finish;
          }
          // Exactly the bytes below the initialized size count as written.
          uio_setoffset(uio, s.initialized);
          uio_setresid(uio, n - (s.initialized - o));
          cut = 0;
          err = 0;
        }
      } else {
        lck_spin_lock(ni->size_lock);
        const bool grew = ni->data_size < e;
        if (grew) ni->data_size = e;
        ni->initialized_size = e;
        lck_spin_unlock(ni->size_lock);
        NInoSet(ni, NInoSizeLagging);
        if (!NInoTestSet(ni, NInoVdlLagging)) ntfs_stat_inc(NTFS_STAT_vdl_lags);
        vol->lag_pending.store(1);
        ntfs_stat_inc(NTFS_STAT_lazy_size_hits);
        if (grew) {
          NInoSet(ni, NInoSizesDirty);
          if (ubc_setsize(ni->vn, e) == 0) {
            ntfs_log_error(fn, mp, "ubc_setsize() failed for mft_no 0x%llx.", U(static_cast<int64_t>(ni->mft_no)));
            NVolSetErrors(vol, "ntfs_write", __LINE__);
          }
        }
      }
    }
  }
  ntfs_write_stamp(ni);
  if (cut != 0) uio_setresid(uio, uio_resid(uio) + cut);

finish:
  if (exclusive) {
    int64_t target = -1;
    if (failed) {
      mark.Restore(uio);
      target = old_data_size;
    } else if (uio_resid(uio) > cut) {
      if (!(ioflags & IO_UNIT) && uio_offset(uio) > o) {
        target = std::max(uio_offset(uio), old_data_size);
      } else {
        mark.Restore(uio);
        target = old_data_size;
      }
    }
    if (target >= 0) {
      const int64_t data_before = ntfs_inode_sizes_get(ni).data;
      const int e = ntfs_attr_resize(ni, target, nullptr);
      if (e != 0) {
        const bool consistent = !failed || data_before == target;
        ntfs_log_error(fn, mp, "Truncate failed (error %d).%s", e,
                       consistent ? "" : "  Leaving inconsistent data on disk.  Unmount and run chkdsk.");
        if (!consistent) NVolSetErrors(vol, "ntfs_write", __LINE__);
      }
    }
  } else if (failed) {
    mark.Restore(uio);
  }
unlock:
  if (!locked) Unlock(ni, exclusive);
  if (err == 0 && (ioflags & IO_SYNC) && !locked) {
    err = ntfs_inode_sync(ni, ioflags & 0x3C, false);
  }
  return err;
}

void ntfs_prealloc_trim(ntfs_inode* ni) {
  const char* fn = "ntfs_prealloc_trim";
  ntfs_volume* vol = ni->vol;
  lck_rw_lock_exclusive(ni->lock);
  if (NIno(ni, NInoAttr) || !S_ISREG(ni->mode) || !NIno(ni, NInoPreallocated) || NIno(ni, NInoDeleted)) {
    lck_rw_unlock_exclusive(ni->lock);
    return;
  }
  NInoClear(ni, NInoPreallocated);
  int err = 0;
  if (NIno(ni, NInoNonResident) && !NIno(ni, NInoCompressed | NInoEncrypted | NInoSparse)) {
    const ntfs_inode_sizes s = ntfs_inode_sizes_get(ni);
    const int64_t needed = (s.data + vol->cluster_size_mask) & ~static_cast<int64_t>(vol->cluster_size_mask);
    if (s.allocated > needed) {
      // The resize stamps the times of a changed file; giving back space
      // ahead of the data changes nothing the file's users see.
      const ntfs_time mtime = ntfs_time_get(ni->last_data_change_time);
      const ntfs_time ctime = ntfs_time_get(ni->last_mft_change_time);
      const uint32_t attributes = ntfs_inode_attributes(ni);
      const uint32_t dirty = ni->state.load() & (NInoTimesDirty | NInoAttributesDirty);
      err = ntfs_attr_resize(ni, s.data, nullptr);
      ntfs_time_set(ni->last_data_change_time, mtime);
      ntfs_time_set(ni->last_mft_change_time, ctime);
      // The archive bit the resize marked goes again, as the times do.
      ntfs_inode_attributes_set(ni, ~attributes & FILE_ATTR_ARCHIVE, false);
      NInoClear(ni, (NInoTimesDirty | NInoAttributesDirty) & ~dirty);
    }
  }
  lck_rw_unlock_exclusive(ni->lock);
  if (err == 0) {
    ntfs_stat_inc(NTFS_STAT_prealloc_trims);
  } else if (err == Q_ENXIO || err == Q_ENODEV) {
    ntfs_volume_set_dead(vol, err);
    ntfs_stat_inc(NTFS_STAT_prealloc_trim_dead);
  } else {
    ntfs_stat_inc(NTFS_STAT_prealloc_trim_errors);
    ntfs_log_error(fn, vol->mp, "Failed to give back the allocation ahead of mft_no 0x%llx (error %d).",
                   static_cast<ull>(ni->mft_no), err);
  }
}
