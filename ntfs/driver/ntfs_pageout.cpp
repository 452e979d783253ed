// Page-out of plain non-resident streams (see ntfs_pageout.h).

#include "ntfs/driver/ntfs_pageout.h"

#include <algorithm>
#include <cstdint>

#include "kvfs/kpi/locks.h"
#include "kvfs/kpi/ubc.h"
#include "kvfs/kpi/vnode.h"
#include "ntfs/core/ntfs_log.h"
#include "ntfs/driver/ntfs_inode.h"
#include "ntfs/driver/ntfs_volume.h"
#include "platform/errno/qerrno.h"

namespace {

constexpr int kPageoutNoCommit = 0x2;
constexpr int kPageoutNested = 0x80;  // the caller holds the inode's lock

bool Aligned(int64_t v) { return (v & PAGE_MASK) == 0; }

}  // namespace

int ntfs_vnop_pageout(struct vnop_pageout_args* ap) {
  const char* fn = "ntfs_vnop_pageout";
  vnode_t vp = ap->a_vp;
  ntfs_inode* ni = vp != nullptr ? NTFS_I(vp) : nullptr;
  const bool commit = (ap->a_flags & kPageoutNoCommit) == 0;
  const upl_offset_t upl_ofs = ap->a_pl_offset;
  const int64_t ofs = ap->a_f_offset;
  const size_t size = ap->a_size;
  if (ni == nullptr) {
    if (commit && ap->a_pl != nullptr) {
      ubc_upl_abort_range(ap->a_pl, upl_ofs, static_cast<uint32_t>(size), UPL_ABORT_FREE_ON_EMPTY);
    }
    return Q_EINVAL;
  }
  ntfs_volume* vol = ni->vol;
  if (ap->a_pl == nullptr || size == 0) {
    ntfs_log_error(fn, vol->mp, "NULL page list passed in or request size is below zero (error EINVAL).");
    return Q_EINVAL;
  }
  int err = 0;
  bool locked = false;
  if (vnode_isdir(vp)) {
    ntfs_log_error(fn, vol->mp, "Called for directory vnode.");
    err = Q_EISDIR;
  } else if (NVolReadOnly(vol)) {
    err = Q_EROFS;
  } else if (NIno(ni, NInoSparse)) {
    int64_t last;
    err = __builtin_add_overflow(ofs, static_cast<int64_t>(size), &last) ? Q_EFBIG : Q_ENOTSUP;
  } else if (!NIno(ni, NInoAttr) && !NIno(ni, NInoRaw) && ni->reparse_tag == 0x80000017) {
    err = Q_ENOTSUP;  // the base inode of a WOF-compressed file
  }
  if (err == 0 && (ap->a_flags & kPageoutNested) == 0) {
    if (!lck_rw_try_lock(ni->lock, LCK_RW_TYPE_SHARED)) {
      // Someone holds the inode: the pages stay dirty for a later sync.
      if (commit) ubc_upl_abort_range(ap->a_pl, upl_ofs, static_cast<uint32_t>(size), UPL_ABORT_FREE_ON_EMPTY);
      NInoSet(ni, NInoFullSyncNeeded);
      return Q_ENXIO;
    }
    locked = true;
  }
  if (err == 0 && NIno(ni, NInoDeleted)) err = Q_ENOENT;
  int64_t end = 0;
  if (err == 0) {
    lck_spin_lock(ni->size_lock);
    end = std::min<int64_t>(ubc_getsize(vp), ni->data_size);
    const int64_t initialized = ni->initialized_size;
    const int64_t data_size = ni->data_size;
    lck_spin_unlock(ni->size_lock);
    if (ofs < 0 || ofs >= end || !Aligned(ofs) || !Aligned(static_cast<int64_t>(size)) ||
        !Aligned(static_cast<int64_t>(upl_ofs))) {
      err = Q_EINVAL;
    } else if (ofs + static_cast<int64_t>(size) > initialized && data_size != initialized) {
      ntfs_log_error(fn, vol->mp, "Writing beyond the initialized size of an attribute is not implemented yet.");
      err = Q_ENOTSUP;
    }
  }
  if (err == 0 && NIno(ni, NInoEncrypted)) {
    ntfs_log_error(fn, vol->mp, "Denying write to encrypted attribute (EACCES).");
    err = Q_EACCES;
  }
  if (err == 0) {
    if (!NIno(ni, NInoNonResident) || NIno(ni, NInoMstRecords) ||
        (NIno(ni, NInoCompressed) && !NIno(ni, NInoRaw))) {
      // XXX: resident values, index blocks with their fixups and compressed
      // data are written by the write side of the driver.
      err = Q_ENOTSUP;
    } else {
      err = cluster_pageout_ext(vp, ap->a_pl, upl_ofs, ofs, static_cast<int>(size), end,
                                ap->a_flags, nullptr, nullptr);
      if (err != 0) {
        ntfs_log_error(fn, vol->mp, "Failed (cluster_pageout_ext(), error %d).", err);
        // cluster_pageout_ext has aborted the list already.
        NInoSet(ni, NInoFullSyncNeeded);
        if (locked) lck_rw_unlock_shared(ni->lock);
        return err;
      }
    }
  }
  if (err != 0) {
    if (commit) ubc_upl_abort_range(ap->a_pl, upl_ofs, static_cast<uint32_t>(size), UPL_ABORT_FREE_ON_EMPTY);
    NInoSet(ni, NInoFullSyncNeeded);
    ntfs_log_error(fn, vol->mp, "Failed (error %d).", err);
  }
  if (locked) lck_rw_unlock_shared(ni->lock);
  return err;
}
