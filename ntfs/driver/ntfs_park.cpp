// The last close of a file (inactive) and the parking of open files whose
// last name goes in $Extend\$Deleted.
//
// A parked file is a valid, linked file in $Deleted under a 24-digit name:
// the 16 hexadecimal digits of its MFT reference (sequence number first)
// and 8 of a hash kept in the inode, which rebuilds the name at the last
// close.  In memory its link count is 0 and NInoParked is set.  Should the
// machine stop before the last close, the checker frees the file.

#include <sys/stat.h>

#include "kvfs/kpi/kern_misc.h"
#include "kvfs/kpi/locks.h"
#include "kvfs/kpi/vfs.h"
#include "kvfs/kpi/vnode.h"
#include "ntfs/core/ntfs_log.h"
#include "ntfs/driver/ntfs_dir.h"
#include "ntfs/driver/ntfs_inode.h"
#include "ntfs/driver/ntfs_inode_write.h"
#include "ntfs/driver/ntfs_journal.h"
#include "ntfs/driver/ntfs_mft.h"
#include "ntfs/driver/ntfs_sysctl.h"
#include "ntfs/driver/ntfs_unlink.h"
#include "ntfs/driver/ntfs_vnops.h"
#include "ntfs/driver/ntfs_volume.h"
#include "ntfs/layout/ntfs_attr_record.h"
#include "ntfs/layout/ntfs_mft_record.h"
#include "platform/errno/qerrno.h"

namespace {

using ull = unsigned long long;

// Attempts at $Deleted's lock at the last close, 1 ms apart.
constexpr int kUnparkAttempts = 101;

bool ParkingOn(ntfs_inode* dir_ni, ntfs_inode* ni) {
  ntfs_volume* vol = ni->vol;
  if (!(ntfs_tunable(NTFS_TUN_journal) & NTFS_JOURNAL_PARK_OPEN) || vol->deleted_ni == nullptr ||
      NVolReadOnly(vol) || !j_wal_active(vol)) {
    return false;
  }
  if (NIno(ni, NInoAttr) || NIno(ni, NInoParked) || dir_ni == vol->deleted_ni) return false;
  return __atomic_load_n(&ni->nr_opens, __ATOMIC_SEQ_CST) != 0 || (ni->vn != nullptr && vnode_isinuse(ni->vn, 0));
}

}  // namespace

void ntfs_parked_name(const ntfs_inode* ni, ntfschar* out) {
  static const char kHex[] = "0123456789ABCDEF";
  const uint64_t mref = ntfs_mref_make(ni->mft_no, ni->seq_no);
  for (int i = 0; i < 16; i++) out[i] = static_cast<ntfschar>(kHex[(mref >> (60 - 4 * i)) & 0xF]);
  for (int i = 0; i < 8; i++) out[16 + i] = static_cast<ntfschar>(kHex[(ni->park_hash >> (28 - 4 * i)) & 0xF]);
}

int ntfs_f3_orphan(ntfs_inode* ni) {
  ntfs_volume* vol = ni->vol;
  ni->link_count = 0;
  ntfs_mft_record* m = nullptr;
  const int err = ntfs_mft_record_map(ni, &m);
  if (err != 0) {
    ntfs_log_error("ntfs_f3_orphan", vol->mp, "Failed to map mft record 0x%llx of a deleted file (error %d).  Run chkdsk.",
                   static_cast<ull>(ni->mft_no), err);
    NVolSetErrors(vol, "ntfs_vnops", __LINE__);
    return err;
  }
  m->link_count = 0;
  m->flags &= static_cast<uint16_t>(~MFT_RECORD_IN_USE);
  NInoSet(ni, NInoRecordDirty);
  ntfs_mft_record_unmap(ni);
  ntfs_inode_pending_free_set(ni);
  return 0;
}

int ntfs_f3_unlink(ntfs_inode* dir_ni, ntfs_inode* ni, const ntfschar* name, uint32_t name_len, uint8_t name_type) {
  if (!ParkingOn(dir_ni, ni)) return ntfs_unlink_internal(dir_ni, ni, name, name_len, name_type, false);
  return ntfs_f3_park(dir_ni, ni, name, name_len, name_type);
}

int ntfs_f3_park(ntfs_inode* dir_ni, ntfs_inode* ni, const ntfschar* name, uint32_t name_len, uint8_t name_type) {
  static const char fn[] = "ntfs_f3_unlink";
  ntfs_volume* vol = ni->vol;
  if (vol->deleted_ni == nullptr || NIno(ni, NInoAttr) || NIno(ni, NInoParked) || dir_ni == vol->deleted_ni) {
    return Q_EINVAL;
  }
  // The name goes as in a rename: one link more in memory, so that the last
  // name's record stays in use for the name in $Deleted.
  if (ni->link_count == 1) ni->rename_or_park = 1;
  ni->link_count++;
  int err = ntfs_unlink_internal(dir_ni, ni, name, name_len, name_type, true);
  ni->rename_or_park = 0;
  if (err != 0) {
    ni->link_count--;
    return err;
  }
  if (ni->link_count > 1) {
    // Not the last name: nothing to park.
    ni->link_count--;
    if (ni->vn != nullptr) vnode_update_identity(ni->vn, nullptr, nullptr, 0, 0, VNODE_UPDATE_PARENT | VNODE_UPDATE_NAME);
    return 0;
  }
  ni->park_hash = static_cast<uint32_t>(ni->mft_no * 0x9E3779B1u) ^ static_cast<uint32_t>(mach_absolute_time());
  ntfschar parked[NTFS_PARKED_NAME_LEN];
  ntfs_parked_name(ni, parked);
  ntfs_inode* del = vol->deleted_ni;
  lck_rw_lock_exclusive(del->lock);
  err = ntfs_link_internal(ni, del, nullptr, true, parked, NTFS_PARKED_NAME_LEN);
  lck_rw_unlock_exclusive(del->lock);
  if (err == 0) {
    // The record keeps one link, the one in $Deleted.
    ni->link_count = 0;
    NInoSet(ni, NInoParked);
    ntfs_stat_inc(NTFS_STAT_f3_parks);
    return 0;
  }
  ntfs_log_error(fn, vol->mp, "Failed to move mft_no 0x%llx to $Deleted (error %d), freeing it at its last close.",
                 static_cast<ull>(ni->mft_no), err);
  ntfs_stat_inc(NTFS_STAT_f3_fails);
  return ntfs_f3_orphan(ni);
}

int ntfs_f3_unpark(ntfs_inode* ni) {
  static const char fn[] = "ntfs_f3_unpark";
  ntfs_volume* vol = ni->vol;
  ntfs_inode* del = vol->deleted_ni;
  if (del == nullptr) {
    ntfs_stat_inc(NTFS_STAT_f3_fails);
    return Q_ENOENT;
  }
  // The caller holds the inode, which orders after directories: waiting for
  // $Deleted here could deadlock with a thread parking into it.
  bool locked = false;
  for (int attempt = 0; attempt < kUnparkAttempts && !locked; attempt++) {
    if (attempt != 0) IOSleep(1);
    locked = lck_rw_try_lock(del->lock, LCK_RW_TYPE_EXCLUSIVE);
  }
  if (!locked) {
    ntfs_log_error(fn, vol->mp, "$Deleted is busy, mft_no 0x%llx stays there until the next fsck or Windows.",
                   static_cast<ull>(ni->mft_no));
    ntfs_stat_inc(NTFS_STAT_f3_fails);
    return Q_EBUSY;
  }
  ntfschar name[NTFS_PARKED_NAME_LEN];
  ntfs_parked_name(ni, name);
  ni->link_count = 1;
  const int err = ntfs_unlink_internal(del, ni, name, NTFS_PARKED_NAME_LEN, FILE_NAME_POSIX, false);
  lck_rw_unlock_exclusive(del->lock);
  if (err != 0) {
    ni->link_count = 0;
    ntfs_log_error(fn, vol->mp, "Failed to remove mft_no 0x%llx from $Deleted (error %d).  It is freed by the next fsck or Windows.",
                   static_cast<ull>(ni->mft_no), err);
    ntfs_stat_inc(NTFS_STAT_f3_fails);
    return err;
  }
  NInoClear(ni, NInoParked);
  ntfs_stat_inc(NTFS_STAT_f3_unparks);
  return 0;
}

int ntfs_vnop_inactive(vnop_inactive_args* ap) {
  static const char fn[] = "ntfs_vnop_inactive";
  vnode_t vp = ap->a_vp;
  ntfs_inode* ni = NTFS_I(vp);
  if (ni == nullptr) return 0;
  ntfs_volume* vol = ni->vol;
  const bool attr = NIno(ni, NInoAttr);
  ntfs_inode* base = attr && ni->base_ni != nullptr ? ni->base_ni : ni;
  if (attr && (ni->type == AT_INDEX_ALLOCATION || ni->type == AT_BITMAP)) {
    if (!vnode_issystem(vp)) {
      ntfs_stat_inc(NTFS_STAT_journal_attr_inactive_skips);
      return 0;
    }
    if (ni->type == AT_INDEX_ALLOCATION && ni->nr_dirhints != 0) {
      lck_rw_lock_exclusive(ni->lock);
      ntfs_dir_hints_free(ni, false);
      lck_rw_unlock_exclusive(ni->lock);
    }
  }

  if (ni->link_count == 0 && !NIno(ni, NInoRaw)) {
    if (base != ni) lck_rw_lock_exclusive(base->lock);
    lck_rw_lock_exclusive(ni->lock);
    if (NIno(ni, NInoDeleted)) {
      lck_rw_unlock_exclusive(ni->lock);
      if (base != ni) lck_rw_unlock_exclusive(base->lock);
      vnode_recycle(vp);
      return 0;
    }
    if (ni->link_count == 0) {
      if (!NIno(ni, NInoParked) || ntfs_f3_unpark(ni) == 0) {
        return ntfs_inode_delete_body(ni, base, vp, true);
      }
      lck_rw_unlock_exclusive(ni->lock);
      if (base != ni) lck_rw_unlock_exclusive(base->lock);
      vnode_recycle(vp);
      return 0;
    }
    // A rename or link brought a name back.
    ntfs_inode_pending_free_clear(ni);
    lck_rw_unlock_exclusive(ni->lock);
    if (base != ni) lck_rw_unlock_exclusive(base->lock);
  }

  if (NVolReadOnly(vol)) return 0;
  const int32_t close_sync = ntfs_tunable(NTFS_TUN_close_sync);
  int err = 0;
  if (close_sync == 0 || attr || !S_ISREG(ni->mode) || ni->mft_no < NTFS_SYSTEM_RECORDS || vol->unmounting.load() != 0) {
    err = ntfs_inode_sync(ni, NTFS_SYNC_WAIT, false);
  } else {
    // The record (and with 2 the data too) is left to the periodic sync.
    ntfs_stat_inc(NTFS_STAT_close_async);
    if (close_sync == 1) err = ntfs_inode_data_sync(ni, 0);
  }
  if (err == Q_ENOENT) err = 0;
  if (err != 0) {
    ntfs_log_error(fn, vol->mp, "Failed to sync mft_no 0x%llx, type 0x%x, name_len 0x%x (error %d).",
                   static_cast<ull>(ni->mft_no), ni->type, ni->name_len, err);
  }
  return err;
}
