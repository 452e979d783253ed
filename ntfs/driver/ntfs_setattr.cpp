// setattr: the platform's attribute record onto an inode: a new data size
// (the grown range zeroed only when al_vdl_zero asks: reads past the
// initialized size give zeros), NTFS file attributes from the POSIX flags, the
// times, and the backup time (written into AFP_AfpInfo at once).  What changed reaches the disk with the inode's next sync.
//
// NTFS keeps no POSIX mode: a mode in the record is not honoured (its bit
// stays out of the supported mask).

#include <sys/stat.h>

#include <algorithm>
#include <cstring>

#include "kvfs/kpi/locks.h"
#include "kvfs/kpi/ubc.h"
#include "kvfs/kpi/vnode.h"
#include "kvfs/kpi/vnode_attr.h"
#include "ntfs/core/ntfs_log.h"
#include "ntfs/driver/ntfs_afpinfo.h"
#include "ntfs/driver/ntfs_attr.h"
#include "ntfs/driver/ntfs_inode.h"
#include "ntfs/driver/ntfs_read.h"
#include "ntfs/driver/ntfs_sysctl.h"
#include "ntfs/driver/ntfs_vnops.h"
#include "ntfs/driver/ntfs_volume.h"
#include "ntfs/layout/ntfs_attr_record.h"
#include "platform/errno/qerrno.h"

namespace {

using ull = unsigned long long;

// A request with a bit outside this mask is refused with EINVAL as a whole, so the caller never
// sees some flags applied and others dropped.
constexpr uint32_t kSettableFlags = UF_IMMUTABLE | UF_HIDDEN | SF_ARCHIVED | SF_IMMUTABLE;
constexpr int64_t kZeroChunk = int64_t{64} << 20;

// NTFS counts time in units of 100 ns, so the rest is cut off here: 123456789 ns becomes
// 123456700.
ntfs_time FromTs(const timespec& ts) { return {static_cast<int64_t>(ts.tv_sec), ts.tv_nsec / 100 * 100}; }

bool Earlier(const ntfs_time& a, const ntfs_time& b) {
  return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}


// Zeroes a grown file from its initialized size up to `size`, 64 MiB per
// round with the inode's lock dropped between rounds.  A failure leaves the
// file valid with a lagging initialized size.
void ZeroGrownRange(ntfs_inode* ni, int64_t size) {
  ntfs_stat_inc(NTFS_STAT_al_vdl_zeros);
  // Rounds count from 1, so the synchronous push below falls on rounds 4, 8 and so on.
  for (int round = 1;; round++) {
    lck_rw_lock_exclusive(ni->lock);
    // Tested again in each round, because the inode can be deleted or change its form while the
    // lock is dropped.
    if (!NIno(ni, NInoNonResident) || NIno(ni, NInoDeleted | NInoCompressed | NInoEncrypted | NInoSparse)) {
      lck_rw_unlock_exclusive(ni->lock);
      return;
    }
    lck_spin_lock(ni->size_lock);
    // A truncation between rounds lowers the target, while growth beyond `size` by someone else is
    // not zeroed here.
    const int64_t target = std::min(ni->data_size, size);
    const int64_t from = ni->initialized_size;
    lck_spin_unlock(ni->size_lock);
    if (from >= target) {
      lck_rw_unlock_exclusive(ni->lock);
      return;
    }
    // With 10 MiB initialized and a size of 200 MiB, the rounds end at 74, 138 and 200 MiB.
    const int64_t to = std::min(target, from + kZeroChunk);
    const int err = ntfs_attr_extend_initialized(ni, to);
    lck_rw_unlock_exclusive(ni->lock);
    if (err != 0) {
      ntfs_stat_inc(NTFS_STAT_al_vdl_zero_errors);
      return;
    }
    ntfs_stat_add(NTFS_STAT_al_vdl_zero_mib, static_cast<int32_t>((to - from) >> 20));
    // The start is rounded down to its page because the initialized size may lie inside one.
    // Pushing each round, and waiting in every fourth, limits how many dirty pages pile up.
    ubc_msync(ni->vn, from & ~PAGE_MASK, to, nullptr, UBC_PUSHDIRTY | (round % 4 == 0 ? UBC_SYNC : 0));
  }
}

}  // namespace

// Applies size, flags, times and backup time in that order, and marks each as supported only once
// it is handled. The first failure skips the rest, but what was already applied stays.
int ntfs_vnop_setattr(struct vnop_setattr_args* ap) {
  const char* fn = "ntfs_vnop_setattr";
  vnode_t vp = ap->a_vp;
  ntfs_inode* ni = NTFS_I(vp);
  if (ni == nullptr) return Q_EINVAL;
  ntfs_volume* vol = ni->vol;
  vnode_attr* va = ap->a_vap;
  // A named attribute has its own size, but flags, times and backup time belong to the base inode.
  ntfs_inode* base = NIno(ni, NInoAttr) && ni->base_ni != nullptr ? ni->base_ni : ni;
  // The base inode's lock is taken before the attribute's own.
  if (base != ni) lck_rw_lock_exclusive(base->lock);
  lck_rw_lock_exclusive(ni->lock);
  bool own_locked = true;
  int err = 0;
  // -1 means nothing to zero.
  int64_t zero_to = -1;
  if (NIno(ni, NInoDeleted)) {
    err = Q_ENOENT;
    goto unlock;
  }
  if (VATTR_IS_ACTIVE(va, va_data_size)) {
    if (ntfs_inode_is_wof(ni)) {
      err = Q_ENOTSUP;
      goto unlock;
    }
    if (!vnode_isreg(vp) || (ni->mft_no == FILE_MFT && !NIno(ni, NInoAttr))) {
      err = Q_EPERM;
      goto unlock;
    }
    // The record's size is unsigned; a larger value would turn negative in the cast below.
    if (va->va_data_size > static_cast<uint64_t>(INT64_MAX)) {
      err = Q_EFBIG;
      goto unlock;
    }
    const int64_t size = static_cast<int64_t>(va->va_data_size);
    // The old size must be read before the resize, as only growth needs zeroing.
    lck_spin_lock(ni->size_lock);
    const int64_t old = ni->data_size;
    lck_spin_unlock(ni->size_lock);
    err = ntfs_attr_resize(ni, size, nullptr);
    if (err != 0) {
      ntfs_log_error(fn, vol->mp, "Failed to set inode size (error %d).", err);
      goto unlock;
    }
    VATTR_SET_SUPPORTED(va, va_data_size);
    if (ntfs_tunable(NTFS_TUN_al_vdl_zero) != 0 && !NIno(ni, NInoAttr) && !(va->va_vaflags & VA_NOZERO_FILL) &&
        size > old) {
      zero_to = size;
    }
  }
  // Only the base inode is touched from here on, so the attribute's lock can go early;
  // `own_locked` keeps the exit path from releasing it twice.
  if (base != ni) {
    lck_rw_unlock_exclusive(ni->lock);
    own_locked = false;
  }
  if (VATTR_IS_ACTIVE(va, va_flags)) {
    const uint32_t flags = va->va_flags;
    if (flags & ~kSettableFlags) {
      ntfs_log_error(fn, vol->mp, "Cannot set unsupported flags 0x%x.", flags & ~kSettableFlags);
      err = Q_EINVAL;
      goto unlock;
    }
    if (base->mft_no < NTFS_SYSTEM_RECORDS && base->mft_no != FILE_root) {
      ntfs_log_error(fn, vol->mp, "Refusing to change flags on core NTFS system file (mft_no 0x%llx).",
                     static_cast<ull>(base->mft_no));
      err = Q_EPERM;
      goto unlock;
    }
    bool applied = false;
    // The root directory passes the check above, yet its attributes are left alone: the request
    // succeeds without changing anything.
    if (base->mft_no != FILE_root) {
      const bool hidden = flags & UF_HIDDEN;
      ntfs_inode_attributes_set(base, FILE_ATTR_HIDDEN, hidden);
      // The cached Finder info carries its own invisible bit, which has to agree with the hidden
      // attribute.
      if (NIno(base, NInoValidFinderInfo)) {
        base->finder_info[8] = static_cast<uint8_t>(hidden ? (base->finder_info[8] | NTFS_FINDER_INVISIBLE)
                                                           : (base->finder_info[8] & ~NTFS_FINDER_INVISIBLE));
      }
      applied = true;
    }
    if (!S_ISDIR(base->mode)) {
      // Both immutable flags fold into the one read-only attribute, so which of them was set is
      // not kept.
      ntfs_inode_attributes_set(base, FILE_ATTR_READONLY, flags & (UF_IMMUTABLE | SF_IMMUTABLE));
      // The senses are opposite: SF_ARCHIVED says the file has been archived, FILE_ATTR_ARCHIVE
      // that it still needs to be.
      ntfs_inode_attributes_set(base, FILE_ATTR_ARCHIVE, !(flags & SF_ARCHIVED));
      applied = true;
    }
    if (applied) NInoSet(base, NInoAttributesDirty);
    VATTR_SET_SUPPORTED(va, va_flags);
  }
  {
    bool times = false;
    if (VATTR_IS_ACTIVE(va, va_create_time)) {
      ntfs_time_set(base->creation_time, FromTs(va->va_create_time));
      VATTR_SET_SUPPORTED(va, va_create_time);
      times = true;
    }
    if (VATTR_IS_ACTIVE(va, va_modify_time)) {
      const ntfs_time mtime = FromTs(va->va_modify_time);
      ntfs_time_set(base->last_data_change_time, mtime);
      // A file should not be modified before it was created: with creation at 2000 s, an mtime of
      // 1500 s moves creation to 1500 s. An explicit creation time in the same record wins.
      if (!VATTR_IS_ACTIVE(va, va_create_time) && Earlier(mtime, ntfs_time_get(base->creation_time))) {
        ntfs_time_set(base->creation_time, mtime);
      }
      VATTR_SET_SUPPORTED(va, va_modify_time);
      times = true;
    }
    if (VATTR_IS_ACTIVE(va, va_change_time)) {
      ntfs_time_set(base->last_mft_change_time, FromTs(va->va_change_time));
      VATTR_SET_SUPPORTED(va, va_change_time);
      times = true;
    }
    if (VATTR_IS_ACTIVE(va, va_access_time)) {
      ntfs_time_set(base->last_access_time, FromTs(va->va_access_time));
      VATTR_SET_SUPPORTED(va, va_access_time);
      times = true;
    }
    if (times) NInoSet(base, NInoTimesDirty);
  }
  if (VATTR_IS_ACTIVE(va, va_backup_time)) {
    // Kept in AFP_AfpInfo, in whole seconds.
    base->backup_time = {static_cast<int64_t>(va->va_backup_time.tv_sec), 0};
    NInoSet(base, NInoValidBackupTime | NInoBackupTimeDirty);
    err = ntfs_inode_afpinfo_write(base);
    if (err != 0) {
      ntfs_log_error(fn, vol->mp, "Failed to write/create AFP_AfpInfo attribute in inode 0x%llx (error %d).",
                     static_cast<ull>(base->mft_no), err);
      goto unlock;
    }
    VATTR_SET_SUPPORTED(va, va_backup_time);
  }
unlock:
  if (own_locked) lck_rw_unlock_exclusive(ni->lock);
  if (base != ni) lck_rw_unlock_exclusive(base->lock);
  // Runs after the unlock because ZeroGrownRange takes the inode's lock itself. Its failure is not
  // reported, since the resize already succeeded.
  if (err == 0 && zero_to >= 0) ZeroGrownRange(ni, zero_to);
  return err;
}
