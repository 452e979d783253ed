// Initialized size and its lag: storing the initialized size (and a data
// size it passes) in an attribute's record, zeroing the bytes it moves over,
// and the rules under which a regular file's record may keep smaller sizes
// than memory until its data is on the disk.

#include <sys/stat.h>

#include <algorithm>
#include <cstring>

#include "kvfs/kpi/locks.h"
#include "kvfs/kpi/ubc.h"
#include "kvfs/kshim_fatal.h"
#include "ntfs/core/ntfs_log.h"
#include "ntfs/driver/ntfs_attr.h"
#include "ntfs/driver/ntfs_attr_private.h"
#include "ntfs/driver/ntfs_inode.h"
#include "ntfs/driver/ntfs_mft.h"
#include "ntfs/driver/ntfs_page.h"
#include "ntfs/driver/ntfs_sysctl.h"
#include "ntfs/driver/ntfs_volume.h"
#include "platform/errno/qerrno.h"

namespace {

// Log lines take the mount from here. An inode without a volume gives null.
mount_t MountOf(const ntfs_inode* ni) { return ni->vol != nullptr ? ni->vol->mp : nullptr; }
unsigned long long MftNo(const ntfs_inode* ni) { return static_cast<unsigned long long>(ni->mft_no); }

// Marks both levels: the inode's bit and the volume's lag_pending flag. It does not touch the
// vdl_lags count, which ntfs_attr_vdl_clamp() raises when the inode's bit goes from clear to set.
void MarkLag(ntfs_inode* ni) {
  NInoSet(ni, NInoVdlLagging);
  ni->vol->lag_pending.store(1);
}

// A base inode that is not a directory records a changed data size.
void SizesChanged(ntfs_inode* ni) {
  if (!NIno(ni, NInoAttr) && !S_ISDIR(ni->mode)) NInoSet(ni, NInoSizesDirty);
}

// The $I30 index allocation of a directory (its sizes are the directory's).
bool IsDirectoryIndex(const ntfs_inode* ni) {
  // The name is compared by address, not by content, so the inode must carry the shared NTFS_I30
  // pointer itself to match.
  return NIno(ni, NInoAttr) && ni->type == AT_INDEX_ALLOCATION && ni->name == NTFS_I30 && ni->base_ni != nullptr;
}

// Maps ni's base record and finds ni's attribute in it: 0 with *m and `ctx`
// on the record (release ctx, then unmap the base), or an error with nothing
// held.  A missing attribute is EIO.
int FindRecord(ntfs_inode* ni, ntfs_mft_record** m, ntfs_attr_cursor* ctx) {
  // An attribute inode has no record of its own, so the map, the cursor and the later unmap all go
  // through the base inode.
  ntfs_inode* base = ntfs_attr_base_of(ni);
  int err = ntfs_mft_record_map(base, m);
  if (err != 0) return err;
  ntfs_attr_cursor_init(ctx, base, *m);
  err = ntfs_attr_lookup(ni->type, ntfs_attr_name_of(ni), ni->name_len, 0, nullptr, 0, ctx);
  if (err == 0) return 0;
  // The cursor points into the mapped record, so it is released before the unmap. Release() keeps
  // the same order.
  ntfs_attr_cursor_release(ctx);
  ntfs_mft_record_unmap(base);
  // The inode exists because the attribute did, so not finding it means the two disagree. Callers
  // then see EIO rather than a plain "not there".
  return err == Q_ENOENT ? Q_EIO : err;
}

void Release(ntfs_inode* ni, ntfs_attr_cursor* ctx) {
  ntfs_attr_cursor_release(ctx);
  ntfs_mft_record_unmap(ntfs_attr_base_of(ni));
}

// Logs, marks the volume and returns EIO, so that a caller can return the result directly. Callers
// release the record first, as nothing here does.
int Mismatch(const char* fn, ntfs_inode* ni, const char* text) {
  ntfs_log_error(fn, MountOf(ni), text, MftNo(ni));
  NVolSetErrors(ni->vol, "ntfs_attr_size", __LINE__);
  return Q_EIO;
}

// Gives the page cache the data size; a refusal marks the volume.
int SetCacheSize(const char* fn, ntfs_inode* ni, int64_t size) {
  // ubc_setsize() returns nonzero on success, the reverse of the error codes around it. An inode
  // without a vnode has no page cache to resize and counts as success.
  if (ni->vn == nullptr || ubc_setsize(ni->vn, size) != 0) return 0;
  ntfs_log_error(fn, MountOf(ni), "ubc_setsize() failed for mft_no 0x%llx.", MftNo(ni));
  NVolSetErrors(ni->vol, "ntfs_attr_size", __LINE__);
  return Q_EIO;
}

}  // namespace

// ---- the lag rules -----------------------------------------------------------------------

bool ntfs_attr_vdl_tracked(const ntfs_inode* ni) {
  // All conditions must hold, and each of the three listed state bits alone is enough to rule a
  // file out. No size is read, so no size lock is needed.
  return ntfs_tunable(NTFS_TUN_close_sync) != 0 && !NIno(ni, NInoAttr) && ni->type == AT_DATA &&
         S_ISREG(ni->mode) && !NIno(ni, NInoCompressed | NInoEncrypted | NInoMstRecords) &&
         ni->mft_no >= FILE_mft_data_extension;
}

// The new size must fit in the space already allocated, the end included: with 16384 bytes
// allocated, 16384 may lag and 16385 may not. Sparse and resident attributes are refused before
// any lock is taken.
bool ntfs_attr_vdl_may_lag(ntfs_inode* ni, int64_t new_size) {
  if (ntfs_tunable(NTFS_TUN_lazy_size) == 0 || !NIno(ni, NInoNonResident) || NIno(ni, NInoSparse) ||
      !ntfs_attr_vdl_tracked(ni)) {
    return false;
  }
  lck_spin_lock(ni->size_lock);
  const bool fits = ni->allocated_size >= new_size;
  lck_spin_unlock(ni->size_lock);
  return fits;
}

// Picks the initialized size a record may hold now: the stored one when it is smaller than the
// wanted one. With 4096 stored and 8192 both wanted and in memory, it returns 4096 and marks the
// lag. The size is read without taking size_lock; ntfs_attr_set_initialized_size() calls this with
// the lock held.
int64_t ntfs_attr_vdl_clamp(ntfs_inode* ni, int64_t stored, int64_t wanted) {
  // An inode that already lags is still clamped after it stops being tracked, for instance when
  // close_sync is set to 0 in between.
  if (!NIno(ni, NInoVdlLagging) && !ntfs_attr_vdl_tracked(ni)) return wanted;
  const int64_t v = std::min(stored, wanted);
  if (v < ni->initialized_size) {
    // The test-and-set counts an inode once per lag, while the volume's flag is stored on every
    // pass.
    if (!NInoTestSet(ni, NInoVdlLagging)) ntfs_stat_inc(NTFS_STAT_vdl_lags);
    ni->vol->lag_pending.store(1);
  }
  return v;
}

// Returns true only when the record was changed, which tells the caller to mark it dirty. The size
// is only raised, and a resident record returns early with the lagging bit still set.
bool ntfs_attr_lazy_size_catch_up(ntfs_inode* ni, ntfs_attr_record* a) {
  if (!NIno(ni, NInoSizeLagging) || !a->non_resident) return false;
  // The bit goes before the comparison, so a record that is already large enough ends the lag
  // without a change.
  NInoClear(ni, NInoSizeLagging);
  if (a->nonres.data_size >= ni->data_size) return false;
  a->nonres.data_size = ni->data_size;
  ntfs_stat_inc(NTFS_STAT_lazy_size_catch_ups);
  return true;
}

// Raises the record's initialized size towards `vdl`, never past memory's and never downwards.
// With 4096 in the record and 8192 in memory, a vdl of 12288 stores 8192, while 6000 stores 6000
// and leaves the inode marked as lagging. The lag bit is set here but not cleared.
int ntfs_attr_vdl_write(ntfs_inode* ni, int64_t vdl) {
  lck_rw_lock_shared(ni->lock);
  // A deleted inode needs no sizes stored, so this is success, and its record is not mapped.
  if (NIno(ni, NInoDeleted)) {
    lck_rw_unlock_shared(ni->lock);
    return 0;
  }
  ntfs_mft_record* m = nullptr;
  ntfs_attr_cursor ctx;
  int err = FindRecord(ni, &m, &ctx);
  if (err == 0) {
    ntfs_attr_record* a = ctx.a;
    lck_spin_lock(ni->size_lock);
    // The data size catches up first, so that the initialized size raised below does not pass the
    // data size in the record.
    bool changed = ntfs_attr_lazy_size_catch_up(ni, a);
    if (a->non_resident) {
      vdl = std::min(vdl, ni->initialized_size);
      if (a->nonres.initialized_size < vdl) {
        a->nonres.initialized_size = vdl;
        changed = true;
      }
      if (vdl < ni->initialized_size) MarkLag(ni);
    }
    lck_spin_unlock(ni->size_lock);
    if (changed) {
      // The dirty mark goes to the cursor's inode, the holder of the record just changed, and not
      // to ni, which may be an attribute inode.
      NInoSet(ctx.ni, NInoRecordDirty);
      ntfs_stat_inc(NTFS_STAT_vdl_commits);
    }
    Release(ni, &ctx);
  }
  lck_rw_unlock_shared(ni->lock);
  if (err != 0) {
    // After a failure the record may still be behind memory, so the lag is marked again. The error
    // is counted only while the volume is alive.
    MarkLag(ni);
    if (!ntfs_volume_dead(ni->vol)) ntfs_stat_inc(NTFS_STAT_vdl_commit_errors);
  }
  return err;
}

// ---- storing and extending the initialized size ----------------------------------------

int ntfs_attr_set_initialized_size(ntfs_inode* ni, int64_t new_initialized) {
  const char* fn = "ntfs_attr_set_initialized_size";
  ntfs_mft_record* m = nullptr;
  ntfs_attr_cursor ctx;
  int err = FindRecord(ni, &m, &ctx);
  if (err != 0) {
    ntfs_log_error(fn, MountOf(ni), "Failed (error %d).", err);
    return err;
  }
  ntfs_attr_record* a = ctx.a;
  lck_spin_lock(ni->size_lock);
  const int64_t v = new_initialized == -1 ? ni->initialized_size : new_initialized;
  lck_spin_unlock(ni->size_lock);
  const bool nonres = NIno(ni, NInoNonResident);
  // A resident value may grow only into the room its attribute already has: with a length of 96
  // and a value offset of 24, up to 72 bytes. The attribute itself is not resized here. The 64-bit
  // cast keeps the subtraction from wrapping.
  if ((a->non_resident != 0) != nonres ||
      (!nonres && (v < 0 || v > int64_t{a->length} - a->resident.value_offset))) {
    Release(ni, &ctx);
    err = Mismatch(fn, ni, "Attribute record of mft_no 0x%llx does not match its inode.  Run chkdsk.");
    ntfs_log_error(fn, MountOf(ni), "Failed (error %d).", err);
    return err;
  }
  bool grew = false;
  lck_spin_lock(ni->size_lock);
  // The result can be ignored because the record is marked dirty below in any case.
  ntfs_attr_lazy_size_catch_up(ni, a);
  if (new_initialized == -1) {
    if (v > ni->data_size) panic("%s(): initialized size above the data size", fn);
  } else {
    if (v < ni->initialized_size) panic("%s(): initialized size lowered", fn);
    if (v > ni->data_size) {
      grew = true;
      ni->data_size = v;
      if (nonres) {
        a->nonres.data_size = v;
      } else {
        uint8_t* value = reinterpret_cast<uint8_t*>(a) + a->resident.value_offset;
        const uint32_t old = a->resident.value_length;
        // The bytes between the old and new value length held no attribute data until now, so they
        // are zeroed before the length takes them in.
        if (v > old) memset(value + old, 0, static_cast<size_t>(v - old));
        a->resident.value_length = static_cast<uint32_t>(v);
      }
      SizesChanged(ni);
    }
    ni->initialized_size = v;
  }
  // For a tracked file the record may keep its smaller size here; ntfs_attr_vdl_write() raises it
  // later. For an inode neither tracked nor lagging, v is stored as it is.
  if (nonres) a->nonres.initialized_size = ntfs_attr_vdl_clamp(ni, a->nonres.initialized_size, v);
  const int64_t data_size = ni->data_size;
  lck_spin_unlock(ni->size_lock);
  // The directory keeps its own copy of these sizes. ni's size lock was dropped just above, so the
  // two size locks are never held together here.
  if (IsDirectoryIndex(ni)) {
    ntfs_inode* dir = ni->base_ni;
    lck_spin_lock(dir->size_lock);
    dir->initialized_size = v;
    if (grew) dir->data_size = data_size;
    lck_spin_unlock(dir->size_lock);
  }
  NInoSet(ctx.ni, NInoRecordDirty);
  Release(ni, &ctx);
  // The cache is resized only after the spin lock and the record are given up. If it refuses, the
  // error is returned but the stored sizes stay.
  if (grew) err = SetCacheSize(fn, ni, data_size);
  if (err != 0) ntfs_log_error(fn, MountOf(ni), "Failed (error %d).", err);
  return err;
}

namespace {

// The resident case of extending: the value grows with zeros in the record.
int ExtendResident(ntfs_inode* ni, int64_t new_initialized) {
  const char* fn = "ntfs_attr_extend_initialized";
  lck_spin_lock(ni->size_lock);
  const bool equal = ni->data_size == ni->initialized_size;
  const int64_t data_size = ni->data_size;
  lck_spin_unlock(ni->size_lock);
  if (!equal) panic("%s(): resident data size differs from the initialized size", fn);
  ntfs_mft_record* m = nullptr;
  ntfs_attr_cursor ctx;
  int err = FindRecord(ni, &m, &ctx);
  if (err != 0) return err;
  ntfs_attr_record* a = ctx.a;
  if (a->non_resident || a->resident.value_length != data_size ||
      new_initialized > int64_t{a->length} - a->resident.value_offset) {
    Release(ni, &ctx);
    return Mismatch(fn, ni, "Attribute record of mft_no 0x%llx does not match its inode.  Unmount and run chkdsk.");
  }
  uint8_t* value = reinterpret_cast<uint8_t*>(a) + a->resident.value_offset;
  memset(value + data_size, 0, static_cast<size_t>(new_initialized - data_size));
  a->resident.value_length = static_cast<uint32_t>(new_initialized);
  lck_spin_lock(ni->size_lock);
  ni->data_size = new_initialized;
  ni->initialized_size = new_initialized;
  lck_spin_unlock(ni->size_lock);
  NInoSet(ctx.ni, NInoRecordDirty);
  Release(ni, &ctx);
  SizesChanged(ni);
  return SetCacheSize(fn, ni, new_initialized);
}

// Raises a non-resident data size to `new_size` in memory, in the record and
// in the page cache.
int GrowNonResidentDataSize(ntfs_inode* ni, int64_t new_size) {
  const char* fn = "ntfs_attr_extend_initialized";
  ntfs_mft_record* m = nullptr;
  ntfs_attr_cursor ctx;
  int err = FindRecord(ni, &m, &ctx);
  if (err != 0) return err;
  ntfs_attr_record* a = ctx.a;
  lck_spin_lock(ni->size_lock);
  // Without this catch-up, a data size that lags on purpose would fail the match below and be
  // reported as corruption.
  if (ntfs_attr_lazy_size_catch_up(ni, a)) NInoSet(ctx.ni, NInoRecordDirty);
  const bool match = a->non_resident && a->nonres.data_size == ni->data_size;
  if (match) {
    ni->data_size = new_size;
    a->nonres.data_size = new_size;
  }
  lck_spin_unlock(ni->size_lock);
  if (!match) {
    Release(ni, &ctx);
    return Mismatch(fn, ni, "Attribute record of mft_no 0x%llx does not match its inode.  Unmount and run chkdsk.");
  }
  NInoSet(ctx.ni, NInoRecordDirty);
  Release(ni, &ctx);
  SizesChanged(ni);
  return SetCacheSize(fn, ni, new_size);
}

}  // namespace

int ntfs_attr_extend_initialized(ntfs_inode* ni, int64_t new_initialized) {
  const char* fn = "ntfs_attr_extend_initialized";
  ntfs_volume* vol = ni->vol;
  lck_spin_lock(ni->size_lock);
  const int64_t old_initialized = ni->initialized_size;
  const int64_t allocated = ni->allocated_size;
  const int64_t data_size = ni->data_size;
  lck_spin_unlock(ni->size_lock);
  // Reaching the allocated size exactly is allowed; staying at the old initialized size is not.
  if (new_initialized > allocated || new_initialized <= old_initialized) {
    panic("%s(): new initialized size outside (initialized size, allocated size]", fn);
  }
  if (!NIno(ni, NInoNonResident)) return ExtendResident(ni, new_initialized);

  int err = 0;
  // Only the data size moves at this point. The initialized size follows page by page in the loop.
  if (data_size < new_initialized) err = GrowNonResidentDataSize(ni, new_initialized);
  if (err != 0) return err;

  // Zero from the page holding the old initialized size.  The page-in
  // supplies zeros past the initialized size, so mapping each page and
  // releasing it dirty is the zeroing; holes of a sparse attribute stay holes.
  bool sparse = NIno(ni, NInoSparse);
  bool rl_locked = false;
  if (sparse) {
    // The _nolock lookup below takes no lock itself, so the runlist is held shared for the whole
    // walk.
    lck_rw_lock_shared(ni->rl.lock);
    rl_locked = true;
  }
  const uint32_t cbits = vol->cluster_size_shift;
  // With 16 KiB pages, going from 20000 to 50000 starts at 16384 and maps the pages at 16384,
  // 32768 and 49152. The initialized size steps through 32768 and 49152 to 50000.
  int64_t pos = old_initialized & ~PAGE_MASK;
  while (pos < new_initialized) {
    if (sparse) {
      int64_t clusters = 0;
      const VCN vcn = pos >> cbits;
      const LCN lcn = ntfs_attr_vcn_to_lcn_nolock(ni, vcn, false, &clusters);
      if (lcn == LCN_HOLE && clusters > 0) {
        // The end of a hole need not be page-aligned. With 4 KiB clusters, a two-cluster hole at
        // VCN 4 ends at 24576, and the next mapping rounds down to page 16384.
        pos = (vcn + clusters) << cbits;
        lck_spin_lock(ni->size_lock);
        // The max keeps the size from falling when a hole ends before the old initialized size,
        // which can happen because pos was rounded down. The min keeps it within the target.
        ni->initialized_size = std::max(ni->initialized_size, std::min(pos, new_initialized));
        lck_spin_unlock(ni->size_lock);
        continue;
      }
      if (lcn < 0 && lcn != LCN_HOLE) {
        ntfs_log_error(fn, MountOf(ni), "Runlist is corrupt.  Unmount and run chkdsk.");
        NVolSetErrors(vol, "ntfs_attr_size", __LINE__);
        err = Q_EIO;
        break;
      }
    }
    const int64_t page = pos & ~PAGE_MASK;
    upl_t upl = nullptr;
    upl_page_info_t* pl = nullptr;
    uint8_t* addr = nullptr;
    err = ntfs_page_map_ext(ni, page, &upl, &pl, &addr, true, true);
    if (err != 0) break;
    lck_spin_lock(ni->size_lock);
    // Raised only once the page is mapped: the page-in must still see the old size to supply zeros
    // past it.
    ni->initialized_size = std::max(ni->initialized_size, std::min(page + PAGE_SIZE, new_initialized));
    lck_spin_unlock(ni->size_lock);
    ntfs_page_unmap(ni, upl, pl, true);
    pos = page + PAGE_SIZE;
  }
  if (rl_locked) lck_rw_unlock_shared(ni->rl.lock);
  if (err == 0) {
    lck_spin_lock(ni->size_lock);
    const bool reached = ni->initialized_size == new_initialized;
    lck_spin_unlock(ni->size_lock);
    if (!reached) panic("%s(): initialized size did not reach its target", fn);
    // Memory already holds the final value, so -1 just stores it in the record, subject to the
    // clamp.
    err = ntfs_attr_set_initialized_size(ni, -1);
  }
  if (err != 0) {
    lck_spin_lock(ni->size_lock);
    // Only the initialized size goes back. A data size raised above stays, and the bytes between
    // the two are supplied as zeros by the page-in.
    ni->initialized_size = old_initialized;
    lck_spin_unlock(ni->size_lock);
  }
  return err;
}
