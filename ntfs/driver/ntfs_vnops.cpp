// The vnode operation table, the wrappers every handler runs in, and the
// handlers too small for a file of their own.
//
// Wrappers (a handler uses the one its table line names):
//   entered    ntfs_volume_enter / ntfs_volume_exit: ENXIO while unmounting
//   changing   entered, refused with ENXIO when the device is gone, and run
//              inside the dirty window (ntfs_dirty_enter / ntfs_dirty_exit)
//   atime      reads: inside the dirty window unless the read cannot change
//              the access time (no-access-time mount, or relative access
//              times with an access time newer than the other two and less
//              than a day old); a failing window entry is ignored
//   busy       on a writable volume, a busy bracket of the line's kind
// Operations that the table does not list answer ENOTSUP (45).

#include "ntfs/driver/ntfs_vnops.h"

#include <sys/stat.h>

#include <cstring>

#include "kvfs/kpi/buf.h"
#include "kvfs/kpi/disk.h"
#include "kvfs/kpi/vfs.h"
#include "kvfs/kpi/vnode.h"
#include "kvfs/kpi/vnode_attr.h"
#include "kvfs/kshim_fatal.h"
#include "ntfs/core/ntfs_log.h"
#include "ntfs/driver/ntfs_compress.h"
#include "ntfs/driver/ntfs_create.h"
#include "ntfs/driver/ntfs_dir.h"
#include "ntfs/driver/ntfs_dirty.h"
#include "ntfs/driver/ntfs_index.h"
#include "ntfs/driver/ntfs_inode.h"
#include "ntfs/driver/ntfs_inode_write.h"
#include "ntfs/driver/ntfs_jdiag.h"
#include "ntfs/driver/ntfs_journal.h"
#include "ntfs/driver/ntfs_mft.h"
#include "ntfs/driver/ntfs_pageout.h"
#include "ntfs/driver/ntfs_read.h"
#include "ntfs/driver/ntfs_strategy.h"
#include "ntfs/driver/ntfs_sysctl.h"
#include "ntfs/driver/ntfs_unlink.h"
#include "ntfs/driver/ntfs_vfsops.h"
#include "ntfs/driver/ntfs_deferred_free.h"
#include "ntfs/driver/ntfs_write.h"
#include "ntfs/driver/ntfs_volume.h"
#include "ntfs/layout/ntfs_attr_record.h"
#include "ntfs/layout/ntfs_compressed.h"
#include "platform/errno/qerrno.h"

namespace {

using ull = unsigned long long;

// Waits of an operation for its fresh frees (each one commit and at most a
// few seconds): other writers may take the space a wait made usable, and a
// journal in a hole makes none durable before its next clean checkpoint.
constexpr uint32_t kFreshFreeWaits = 4;

// pathconf selectors.
enum : int {
  kPcLinkMax = 1,
  kPcNameMax = 4,
  kPcPathMax = 5,
  kPcPipeBuf = 6,
  kPcChownRestricted = 7,
  kPcNoTrunc = 8,
  kPcNameCharsMax = 10,
  kPcCaseSensitive = 11,
  kPcCasePreserving = 12,
  kPcFileSizeBits = 18,
};

ntfs_volume* VolOf(vnode_t vp) {
  ntfs_inode* ni = vp != nullptr ? NTFS_I(vp) : nullptr;
  return ni != nullptr ? ni->vol : nullptr;
}

ntfs_inode* BaseOf(ntfs_inode* ni) { return NIno(ni, NInoAttr) && ni->base_ni != nullptr ? ni->base_ni : ni; }

bool Later(const ntfs_time& a, const ntfs_time& b) {
  return a.tv_sec > b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec > b.tv_nsec);
}

// Whether a read of `vp` runs outside the dirty window.
bool ReadOutsideWindow(ntfs_volume* vol, vnode_t vp) {
  if (vol->mp != nullptr && (vfs_flags(vol->mp) & MNT_NOATIME)) return true;
  if (!(ntfs_tunable(NTFS_TUN_c3_order) & 128)) return false;
  ntfs_inode* ni = NTFS_I(vp);
  if (ni == nullptr) return false;
  ntfs_inode* base = BaseOf(ni);
  const ntfs_time now = ntfs_time_now();
  const ntfs_time atime = ntfs_time_get(base->last_access_time);
  return Later(atime, ntfs_time_get(base->last_data_change_time)) &&
         Later(atime, ntfs_time_get(base->last_mft_change_time)) && now.tv_sec - atime.tv_sec <= 86399;
}

template <class Body>
int Entered(vnode_t vp, Body&& body) {
  ntfs_volume* vol = VolOf(vp);
  if (vol == nullptr) return Q_ENXIO;
  const int err = ntfs_volume_enter(vol);
  if (err) return err;
  const int r = body();
  ntfs_volume_exit(vol);
  return r;
}

// The device-gone refusal and the dirty window around a body.
template <class Body>
int InWindow(vnode_t vp, Body&& body) {
  ntfs_volume* vol = VolOf(vp);
  if (vol == nullptr) return Q_ENXIO;
  if (ntfs_volume_dead(vol)) {
    ntfs_stat_inc(NTFS_STAT_c3_dead_fails);
    return Q_ENXIO;
  }
  int token = 0;
  const int err = ntfs_dirty_enter(vol, &token);
  if (err) return err;
  const int r = body();
  ntfs_dirty_exit(vol, token);
  return r;
}

template <class Body>
int Changing(vnode_t vp, Body&& body) {
  return Entered(vp, [&] { return InWindow(vp, body); });
}

// A windowed body that ran out of space runs once more when clusters freed
// by earlier operations were still waiting for their records and have been
// cleared since, and again after each wait for the journal while clusters
// freed under write-ahead logging wait for their frees to be durable, or
// were made usable since it last ran (also while it ran: its failed
// allocation then found them still waiting, and the giving back of what it
// had taken made them usable).  ENOSPC stays when no such frees are left,
// or after kFreshFreeWaits waits.  The waits happen outside the window, so
// that the volume can go quiet for the journal's commit.
template <class Body>
int WithRoom(vnode_t vp, Body&& body) {
  ntfs_volume* vol = VolOf(vp);
  uint64_t promoted = vol != nullptr ? ntfs_fresh_frees_promoted(vol) : 0;
  int r = InWindow(vp, body);
  if (r == Q_ENOSPC && vol != nullptr && ntfs_d3b_enospc_flush(vol)) r = InWindow(vp, body);
  for (uint32_t waits = 0; r == Q_ENOSPC && vol != nullptr && waits < kFreshFreeWaits &&
                          ntfs_fresh_frees_left(vol, promoted) && ntfs_ff_wait(vol);
       waits++) {
    promoted = ntfs_fresh_frees_promoted(vol);
    ntfs_stat_inc(NTFS_STAT_ff_enospc);
    r = InWindow(vp, body);
  }
  return r;
}

// A changing body that may allocate space.
template <class Body>
int Growing(vnode_t vp, Body&& body) {
  return Entered(vp, [&] { return WithRoom(vp, body); });
}

// The access-time rule around a read-like body.
template <class Body>
int AtimeRule(vnode_t vp, Body&& body) {
  ntfs_volume* vol = VolOf(vp);
  if (vol == nullptr) return Q_ENXIO;
  if (NVolReadOnly(vol) || ReadOutsideWindow(vol, vp)) return body();
  int token = 0;
  const bool entered = ntfs_dirty_enter(vol, &token) == 0;
  const int r = body();
  if (entered) ntfs_dirty_exit(vol, token);
  return r;
}

template <class Body>
int Busy(vnode_t vp, int kind, Body&& body) {
  ntfs_volume* vol = VolOf(vp);
  if (vol == nullptr || NVolReadOnly(vol)) return body();
  ntfs_busy_bracket b{};
  ntfs_busy_enter(vol, kind, &b);
  const int r = body();
  ntfs_busy_exit(vol, &b);
  return r;
}

// ---- small handlers ------------------------------------------------------------

int OpenBody(vnop_open_args* ap) {
  ntfs_inode* ni = NTFS_I(ap->a_vp);
  if (ni == nullptr) return Q_EINVAL;
  ntfs_volume* vol = ni->vol;
  if (ni->mft_no < NTFS_SYSTEM_RECORDS && ni->mft_no != FILE_root) {
    ntfs_log_error("ntfs_vnop_open", vol->mp, "Refusing to open system inode (mft_no 0x%llx).",
                   static_cast<ull>(ni->mft_no));
    return Q_EPERM;
  }
  lck_rw_lock_shared(ni->lock);
  int err = 0;
  if (NIno(ni, NInoDeleted)) {
    err = Q_ENOENT;
  } else if (NIno(ni, NInoEncrypted)) {
    err = Q_EACCES;
  } else if (ntfs_inode_data_elsewhere(ni)) {
    ntfs_log_warning("ntfs_vnop_open", vol->mp,
                     "Cannot open mft_no 0x%llx: its data is not on this volume (reparse tag 0x%x, attributes "
                     "0x%x: a cloud file not downloaded or deduplicated).  Returning EIO.",
                     static_cast<ull>(ni->mft_no), ni->reparse_tag, ntfs_inode_attributes(ni));
    err = Q_EIO;
  } else {
    __atomic_fetch_add(&BaseOf(ni)->nr_opens, 1u, __ATOMIC_SEQ_CST);
  }
  lck_rw_unlock_shared(ni->lock);
  return err;
}

int CloseBody(vnop_close_args* ap) {
  ntfs_inode* ni = NTFS_I(ap->a_vp);
  if (ni == nullptr) return 0;
  __atomic_fetch_sub(&BaseOf(ni)->nr_opens, 1u, __ATOMIC_SEQ_CST);
  if (ni->type == AT_INDEX_ALLOCATION && NIno(ni, NInoAttr) && ni->nr_dirhints != 0) {
    lck_rw_lock_exclusive(ni->lock);
    ntfs_dir_hints_free(ni, vnode_isinuse(ap->a_vp, 1) != 0);
    lck_rw_unlock_exclusive(ni->lock);
  }
  return 0;
}

// The refusal shared by reads and writes: only regular files' data and
// named $DATA streams are read or written this way.
int DataRefusal(vnode_t vp, ntfs_inode* ni) {
  const bool data = (S_ISREG(ni->mode) && !NIno(ni, NInoAttr)) || (NIno(ni, NInoAttr) && ni->type == AT_DATA);
  if (vnode_issystem(vp) || NIno(ni, NInoMstRecords) || !data) {
    return S_ISDIR(ni->mode) && !NIno(ni, NInoAttr) ? Q_EISDIR : Q_EPERM;
  }
  return 0;
}

int ReadBody(vnop_read_args* ap) {
  vnode_t vp = ap->a_vp;
  ntfs_inode* ni = NTFS_I(vp);
  if (ni == nullptr) return Q_EINVAL;
  if (const int err = DataRefusal(vp, ni)) return err;
  return ntfs_read(ni, ap->a_uio, ap->a_ioflag, false);
}

int WriteBody(vnop_write_args* ap) {
  vnode_t vp = ap->a_vp;
  ntfs_inode* ni = NTFS_I(vp);
  if (ni == nullptr) return Q_EINVAL;
  if (const int err = DataRefusal(vp, ni)) return err;
  return ntfs_write(ni, ap->a_uio, ap->a_ioflag, false);
}

int ReaddirBody(vnop_readdir_args* ap) {
  ntfs_inode* ni = NTFS_I(ap->a_vp);
  if (ni == nullptr) return Q_EINVAL;
  if (!S_ISDIR(ni->mode)) return Q_ENOTDIR;
  ntfs_volume* vol = ni->vol;
  if ((ap->a_flags & ~VNODE_READDIR_EXTENDED) != 0) {
    ntfs_log_error("ntfs_vnop_readdir", vol->mp, "Only VNODE_READDIR_EXTENDED of the VNODE_READDIR_* flags is supported.");
    return Q_ENOTSUP;
  }
  if (ni == vol->deleted_ni) return Q_EPERM;
  lck_rw_lock_shared(ni->lock);
  int err = 0;
  if (NIno(ni, NInoDeleted)) {
    err = Q_ENOENT;
  } else {
    const int64_t start = uio_resid(ap->a_uio);
    int eof = 0, count = 0;
    err = ntfs_readdir(ni, ap->a_uio, (ap->a_flags & VNODE_READDIR_EXTENDED) != 0, &eof, &count);
    if (ap->a_eofflag != nullptr) *ap->a_eofflag = eof;
    if (ap->a_numdirent != nullptr) *ap->a_numdirent = count;
    if (uio_resid(ap->a_uio) < start && !NVolReadOnly(vol) && vol->mp != nullptr &&
        !(vfs_flags(vol->mp) & MNT_NOATIME) && ntfs_atime_should_update(vol, ni)) {
      ntfs_time_set(ni->last_access_time, ntfs_time_now());
      NInoSet(ni, NInoTimesDirty);
    }
  }
  lck_rw_unlock_shared(ni->lock);
  return err;
}

int MmapBody(vnop_mmap_args* ap) {
  ntfs_inode* ni = NTFS_I(ap->a_vp);
  if (ni != nullptr && (ap->a_fflags & 2)) NInoSet(ni, NInoMappedWrite);
  return 0;
}

// Gives back the allocation ahead of a file nobody has open, inside the
// dirty window (the allocation changes on the disk).
void TrimIfIdle(vnode_t vp, ntfs_inode* ni) {
  if (!NIno(ni, NInoPreallocated) || vnode_isinuse(vp, 0)) return;
  ntfs_volume* vol = ni->vol;
  int token = 0;
  if (ntfs_dirty_enter(vol, &token) != 0) return;
  ntfs_prealloc_trim(ni);
  ntfs_dirty_exit(vol, token);
}

// The inode written back; when the journal answers fsync, the record is
// left to the commit and *ticket (when given) gets the transaction to wait
// for.
int FsyncBody(vnop_fsync_args* ap, bool journal, uint64_t* ticket) {
  ntfs_volume* vol = VolOf(ap->a_vp);
  if (vol == nullptr || NVolReadOnly(vol)) return 0;
  ntfs_inode* ni = NTFS_I(ap->a_vp);
  // The unmount's last pass: $MFT is gone and with it every record.
  if (vol->mft_ni == nullptr) return 0;
  // A vnode on its way out gives back what it holds ahead first.
  const bool recycled = vnode_isrecycled(ap->a_vp) != 0;
  if (recycled) TrimIfIdle(ap->a_vp, ni);
  // On its way out with nothing to write (a file a sync wrote back): its
  // records are in their $MFT buffers, which the next sync writes home in the
  // journal's order as it does every other record there.  A waited write of
  // its buffer here would go home ahead of that order, once per reclaimed
  // file (with shared buffers, the other records' changes with it).
  if (recycled && !NIno(ni, NInoPreallocated) && ntfs_inode_written_back(ni)) return 0;
  const bool wait = ap->a_waitfor == MNT_WAIT;
  const bool commit = journal && wait && !recycled && j_fsync_commit_active(vol);
  int err = ntfs_inode_sync(ni, wait ? NTFS_SYNC_WAIT : 0, commit);
  if (err == Q_ENOENT) err = 0;
  if (err == 0 && commit && ticket != nullptr) *ticket = j_fsync_ticket(vol);
  return err;
}

int PathconfBody(vnop_pathconf_args* ap) {
  ntfs_inode* ni = NTFS_I(ap->a_vp);
  int err = 0;
  if (ni != nullptr) {
    lck_rw_lock_shared(ni->lock);
    if (NIno(ni, NInoDeleted)) err = Q_ENOENT;
  }
  if (err == 0) {
    switch (ap->a_name) {
      case kPcLinkMax:
        if (ni == nullptr) {
          err = Q_EINVAL;
        } else {
          *ap->a_retval = (S_ISDIR(ni->mode) || NIno(ni, NInoAttr)) ? 1 : 65535;
        }
        break;
      case kPcNameMax:
      case kPcNameCharsMax: *ap->a_retval = 255; break;
      case kPcPathMax: *ap->a_retval = 1024; break;
      case kPcPipeBuf: *ap->a_retval = 512; break;
      case kPcChownRestricted:
      case kPcNoTrunc: *ap->a_retval = 200112; break;
      case kPcCaseSensitive:
        if (ni == nullptr) {
          err = Q_EINVAL;
        } else {
          *ap->a_retval = NVolCaseSensitive(ni->vol) ? 1 : 0;
        }
        break;
      case kPcCasePreserving: *ap->a_retval = 1; break;
      case kPcFileSizeBits: *ap->a_retval = 63; break;
      default: err = Q_EINVAL; break;
    }
  }
  if (ni != nullptr) lck_rw_unlock_shared(ni->lock);
  return err;
}

int ReclaimBody(vnop_reclaim_args* ap) {
  ntfs_vn_reclaim_count();
  ntfs_inode* ni = NTFS_I(ap->a_vp);
  if (ni == nullptr) return 0;
  if (ni->type == AT_INDEX_ALLOCATION) {
    lck_spin_lock(ni->size_lock);
    const uint64_t data_size = static_cast<uint64_t>(ni->data_size);
    lck_spin_unlock(ni->size_lock);
    jdiag_event('/', static_cast<uint32_t>(reinterpret_cast<uintptr_t>(ap->a_vp)), ni->mft_no << 24,
                static_cast<uint64_t>(vnode_isinuse(ap->a_vp, 0) != 0) |
                    static_cast<uint64_t>(vnode_hasdirtyblks(ap->a_vp) != 0) << 1 |
                    (data_size & 0xFFFFFF) << 16 | static_cast<uint64_t>(ubc_getsize(ap->a_vp)) << 40);
  }
  ntfs_inode_reclaim(ni);
  return 0;
}

int PageinBody(vnop_pagein_args* ap) {
  ntfs_inode* ni = NTFS_I(ap->a_vp);
  if (ni == nullptr) return Q_EINVAL;
  return ntfs_pagein(ni, ap->a_f_offset, static_cast<int64_t>(ap->a_size), ap->a_pl, ap->a_pl_offset,
                     ap->a_flags & ~NTFS_PAGEIN_LOCKED);
}

// ---- the table's handlers --------------------------------------------------------

int VopLookup(vnop_lookup_args* ap) {
  return Entered(ap->a_dvp, [&]() -> int {
    if (ntfs_volume_dead(VolOf(ap->a_dvp))) return Q_ENXIO;
    return ntfs_vnop_lookup(ap);
  });
}
// Nothing above the driver refuses a change of a read-only volume.
bool ReadOnly(vnode_t vp) {
  ntfs_volume* vol = VolOf(vp);
  return vol != nullptr && NVolReadOnly(vol);
}
// Create and mknod share one body.
template <class Args>
int CreateRow(Args* ap) {
  if (ReadOnly(ap->a_dvp)) return Q_EROFS;
  return Growing(ap->a_dvp, [&] {
    return ntfs_create(ap->a_dvp, ap->a_vpp, ap->a_cnp, ap->a_vap, false, nullptr, 0, false);
  });
}
int VopCreate(vnop_create_args* ap) { return CreateRow(ap); }
int VopMknod(vnop_mknod_args* ap) { return CreateRow(ap); }
int VopOpen(vnop_open_args* ap) { return Entered(ap->a_vp, [&] { return OpenBody(ap); }); }
int VopClose(vnop_close_args* ap) {
  Busy(ap->a_vp, NTFS_BUSY_CLOSE, [&] { return CloseBody(ap); });
  return 0;
}
int VopGetattr(vnop_getattr_args* ap) { return ntfs_vnop_getattr(ap); }
int VopSetattr(vnop_setattr_args* ap) {
  if (ReadOnly(ap->a_vp)) return Q_EROFS;
  return Growing(ap->a_vp, [&] { return ntfs_vnop_setattr(ap); });
}
int VopWrite(vnop_write_args* ap) {
  // Changing, without the volume entry.
  return WithRoom(ap->a_vp, [&] { return WriteBody(ap); });
}
int VopRead(vnop_read_args* ap) { return AtimeRule(ap->a_vp, [&] { return ReadBody(ap); }); }
int VopMmap(vnop_mmap_args* ap) { return MmapBody(ap); }
int VopFsync(vnop_fsync_args* ap) {
  return Entered(ap->a_vp, [&] {
    uint64_t ticket = 0;
    int err = Busy(ap->a_vp, NTFS_BUSY_FSYNC, [&] { return FsyncBody(ap, true, &ticket); });
    if (err == 0 && ticket == 0 && ap->a_waitfor == MNT_WAIT && !vnode_isrecycled(ap->a_vp) &&
        VolOf(ap->a_vp) != nullptr) {
      j_fsync_home_done(VolOf(ap->a_vp));
    }
    if (err != 0 || ticket == 0) return err;
    // Outside the bracket: the commit needs a quiet moment.
    err = j_fsync_wait(VolOf(ap->a_vp), ticket);
    if (err == Q_EAGAIN) {
      // The journal cannot cover this fsync: the record goes home itself.
      ntfs_stat_inc(NTFS_STAT_journal_fsync_dropped);
      err = Busy(ap->a_vp, NTFS_BUSY_FSYNC, [&] { return FsyncBody(ap, false, &ticket); });
      if (err == 0) j_fsync_home_done(VolOf(ap->a_vp));
    }
    return err;
  });
}
}  // namespace

int ntfs_fsync_into_commit(vnode_t vp) {
  return Entered(vp, [&] {
    vnop_fsync_args a{};
    a.a_vp = vp;
    a.a_waitfor = MNT_WAIT;
    a.a_context = vfs_context_current();
    return Busy(vp, NTFS_BUSY_FSYNC, [&] { return FsyncBody(&a, true, nullptr); });
  });
}

namespace {

int VopIoctl(vnop_ioctl_args* ap) {
  return Entered(ap->a_vp, [&] {
    ntfs_volume* vol = VolOf(ap->a_vp);
    if (vol == nullptr || NVolReadOnly(vol)) return ntfs_fullfsync(ap);
    // Under the journal, F_FULLFSYNC is a waited commit: the record change
    // goes to the log, and then the device's cache is flushed.
    const bool journal = ap->a_command == NTFS_F_FULLFSYNC && j_fsync_commit_active(vol);
    uint64_t ticket = 0;
    int err = Busy(ap->a_vp, NTFS_BUSY_IOCTL,
                   [&] { return journal ? ntfs_fullfsync_journal(ap, &ticket) : ntfs_fullfsync(ap); });
    if (err == 0 && ticket != 0) {
      // Outside the bracket: the commit needs a quiet moment.
      err = j_fsync_wait(vol, ticket);
      if (err == Q_EAGAIN) {
        // The journal cannot cover it: the full fsync writes home itself.
        ntfs_stat_inc(NTFS_STAT_journal_fsync_dropped);
        err = Busy(ap->a_vp, NTFS_BUSY_IOCTL, [&] { return ntfs_fullfsync(ap); });
      }
    }
    if (journal && err == 0) {
      err = VNOP_IOCTL(vol->dev_vp, DKIOCSYNCHRONIZECACHE, nullptr, FWRITE, vfs_context_current());
      if (err == Q_ENOTTY || err == Q_ENOTSUP) err = 0;
    }
    return err;
  });
}
int VopExchange(vnop_exchange_args* ap) {
  return Entered(ap->a_fvp, [&] { return Busy(ap->a_fvp, NTFS_BUSY_EXCHANGE, [] { return int{Q_ENOTSUP}; }); });
}
int VopMkdir(vnop_mkdir_args* ap) {
  if (ReadOnly(ap->a_dvp)) return Q_EROFS;
  return Growing(ap->a_dvp, [&] { return ntfs_vnop_mkdir(ap); });
}
int VopSymlink(vnop_symlink_args* ap) {
  if (ReadOnly(ap->a_dvp)) return Q_EROFS;
  return Growing(ap->a_dvp, [&] { return ntfs_vnop_symlink(ap); });
}
int VopLink(vnop_link_args* ap) {
  // Entered on the target directory's volume.
  if (ReadOnly(ap->a_tdvp)) return Q_EROFS;
  return Growing(ap->a_tdvp, [&] { return ntfs_vnop_link(ap); });
}
// After a rename: the idle stream vnodes of a target that lost its last
// name, and a renamed directory's record written at once (with both
// bitmaps) unless fsync is answered by the journal.  Neither changes the
// rename's answer.
void RenameAfter(vnop_rename_args* ap) {
  ntfs_inode* tni = ap->a_tvp != nullptr && ap->a_tvp != ap->a_fvp ? NTFS_I(ap->a_tvp) : nullptr;
  if (tni != nullptr && tni->link_count == 0 && (ntfs_tunable(NTFS_TUN_c3_order) & 0x200)) {
    ntfs_recycle_attr_vnodes(tni);
  }
  ntfs_inode* ni = NTFS_I(ap->a_fvp);
  if (!(ntfs_tunable(NTFS_TUN_c3_order) & 64) || ni == nullptr || !S_ISDIR(ni->mode) ||
      j_fsync_commit_active(ni->vol)) {
    return;
  }
  int err = ntfs_bitmaps_sync(ni->vol, false);
  if (err == 0) err = ntfs_mft_record_sync(ni);
  if (err) {
    ntfs_log_error("ntfs_vnop_rename_c3", ni->vol->mp, "Failed to write the mft record of a renamed directory (error %d).",
                   err);
    ntfs_stat_inc(NTFS_STAT_c3_errors);
  } else {
    ntfs_stat_inc(NTFS_STAT_c3_rename_syncs);
  }
}
int VopRename(vnop_rename_args* ap) {
  if (ReadOnly(ap->a_fdvp)) return Q_EROFS;
  return Growing(ap->a_fdvp, [&] {
    const int err = ntfs_vnop_rename_body(ap);
    if (err == 0) RenameAfter(ap);
    return err;
  });
}
int VopReaddir(vnop_readdir_args* ap) {
  return Entered(ap->a_vp, [&] { return AtimeRule(ap->a_vp, [&] { return ReaddirBody(ap); }); });
}
int VopReaddirattr(vnop_readdirattr_args* ap) {
  return Entered(ap->a_vp, [&]() -> int {
    if (ap->a_actualcount != nullptr) *ap->a_actualcount = 0;
    if (ap->a_eofflag != nullptr) *ap->a_eofflag = 1;
    return Q_ENOTSUP;
  });
}
int VopGetattrlistbulk(vnop_getattrlistbulk_args* ap) {
  return Entered(ap->a_vp, [&] { return AtimeRule(ap->a_vp, [&] { return ntfs_vnop_getattrlistbulk(ap); }); });
}
int VopReadlink(vnop_readlink_args* ap) { return ntfs_vnop_readlink(ap); }
int VopInactive(vnop_inactive_args* ap) {
  ntfs_inode* ni = NTFS_I(ap->a_vp);
  ntfs_volume* vol = VolOf(ap->a_vp);
  // The unmount's last pass: $MFT is gone and with it every record.
  if (ni == nullptr || vol->mft_ni == nullptr) return 0;
  if (NVolReadOnly(vol)) return ntfs_vnop_inactive(ap);
  // A closed file gives back its allocation ahead.
  if (ni->link_count != 0) TrimIfIdle(ap->a_vp, ni);
  int token = 0;
  const bool entered = ntfs_dirty_enter(vol, &token) == 0;
  const int r = ntfs_vnop_inactive(ap);
  if (entered) ntfs_dirty_exit(vol, token);
  return r;
}
int VopRemove(vnop_remove_args* ap) {
  if (ReadOnly(ap->a_dvp)) return Q_EROFS;
  return Changing(ap->a_dvp, [&] { return ntfs_vnop_remove(ap); });
}
int VopRmdir(vnop_rmdir_args* ap) {
  if (ReadOnly(ap->a_dvp)) return Q_EROFS;
  return Changing(ap->a_dvp, [&] { return ntfs_vnop_rmdir(ap); });
}
int VopReclaim(vnop_reclaim_args* ap) { return ReclaimBody(ap); }
int VopPathconf(vnop_pathconf_args* ap) { return PathconfBody(ap); }
int VopAllocate(vnop_allocate_args* ap) {
  return Changing(ap->a_vp, [&]() -> int {
    if (ap->a_bytesallocated != nullptr) *ap->a_bytesallocated = 0;
    return Q_ENOTSUP;
  });
}
int VopPagein(vnop_pagein_args* ap) { return AtimeRule(ap->a_vp, [&] { return PageinBody(ap); }); }
int VopPageout(vnop_pageout_args* ap) {
  // Inside the dirty window (its refusal ignored), except for the $MFT
  // files and $LogFile and for the thread that writes the dirty bit.
  ntfs_inode* ni = ap->a_vp != nullptr ? NTFS_I(ap->a_vp) : nullptr;
  ntfs_volume* vol = ni != nullptr ? ni->vol : nullptr;
  if (vol == nullptr || NVolReadOnly(vol) || ni == vol->mft_ni || ni == vol->mftmirr_ni || ni == vol->logfile_ni ||
      vol->dirty_owner == current_thread()) {
    return ntfs_vnop_pageout(ap);
  }
  int token = 0;
  const bool entered = ntfs_dirty_enter(vol, &token) == 0;
  const int r = ntfs_vnop_pageout(ap);
  if (entered) ntfs_dirty_exit(vol, token);
  return r;
}
int VopGetxattr(vnop_getxattr_args* ap) { return Entered(ap->a_vp, [&] { return ntfs_vnop_getxattr(ap); }); }
int VopSetxattr(vnop_setxattr_args* ap) {
  if (ReadOnly(ap->a_vp)) return Q_EROFS;
  return Growing(ap->a_vp, [&] { return ntfs_vnop_setxattr(ap); });
}
int VopRemovexattr(vnop_removexattr_args* ap) {
  if (ReadOnly(ap->a_vp)) return Q_EROFS;
  return Changing(ap->a_vp, [&] { return ntfs_vnop_removexattr(ap); });
}
int VopListxattr(vnop_listxattr_args* ap) { return Entered(ap->a_vp, [&] { return ntfs_vnop_listxattr(ap); }); }
int VopGetnamedstream(vnop_getnamedstream_args* ap) {
  return Entered(ap->a_vp, [&] { return ntfs_vnop_getnamedstream(ap); });
}
int VopMakenamedstream(vnop_makenamedstream_args* ap) {
  if (ReadOnly(ap->a_vp)) return Q_EROFS;
  return Growing(ap->a_vp, [&] { return ntfs_vnop_makenamedstream(ap); });
}
int VopRemovenamedstream(vnop_removenamedstream_args* ap) {
  if (ReadOnly(ap->a_vp)) return Q_EROFS;
  return Changing(ap->a_vp, [&] { return ntfs_vnop_removenamedstream(ap); });
}

const vnodeopv_entry_desc kEntries[] = {
    {&vnop_default_desc, kshim_vop_enotsup},
    VNOP_ENTRY(strategy, ntfs_vnop_strategy),
    VNOP_ENTRY(bwrite, vn_bwrite),
    VNOP_ENTRY(lookup, VopLookup),
    VNOP_ENTRY(create, VopCreate),
    VNOP_ENTRY(mknod, VopMknod),
    VNOP_ENTRY(open, VopOpen),
    VNOP_ENTRY(close, VopClose),
    {&vnop_access_desc, kshim_vop_enotsup},
    VNOP_ENTRY(getattr, VopGetattr),
    VNOP_ENTRY(setattr, VopSetattr),
    VNOP_ENTRY(read, VopRead),
    VNOP_ENTRY(write, VopWrite),
    VNOP_ENTRY(ioctl, VopIoctl),
    {&vnop_select_desc, kshim_vop_enotsup},
    VNOP_ENTRY(exchange, VopExchange),
    {&vnop_revoke_desc, kshim_vop_nop},
    VNOP_ENTRY(mmap, VopMmap),
    {&vnop_mnomap_desc, kshim_vop_nop},
    VNOP_ENTRY(fsync, VopFsync),
    VNOP_ENTRY(remove, VopRemove),
    VNOP_ENTRY(link, VopLink),
    VNOP_ENTRY(rename, VopRename),
    VNOP_ENTRY(mkdir, VopMkdir),
    VNOP_ENTRY(rmdir, VopRmdir),
    VNOP_ENTRY(symlink, VopSymlink),
    VNOP_ENTRY(readdir, VopReaddir),
    VNOP_ENTRY(readdirattr, VopReaddirattr),
    VNOP_ENTRY(getattrlistbulk, VopGetattrlistbulk),
    VNOP_ENTRY(readlink, VopReadlink),
    VNOP_ENTRY(inactive, VopInactive),
    VNOP_ENTRY(reclaim, VopReclaim),
    VNOP_ENTRY(pathconf, VopPathconf),
    {&vnop_advlock_desc, kshim_vop_enotsup},
    VNOP_ENTRY(allocate, VopAllocate),
    VNOP_ENTRY(pagein, VopPagein),
    VNOP_ENTRY(pageout, VopPageout),
    {&vnop_searchfs_desc, kshim_vop_enotsup},
    {&vnop_copyfile_desc, kshim_vop_enotsup},
    VNOP_ENTRY(getxattr, VopGetxattr),
    VNOP_ENTRY(setxattr, VopSetxattr),
    VNOP_ENTRY(removexattr, VopRemovexattr),
    VNOP_ENTRY(listxattr, VopListxattr),
    VNOP_ENTRY(blktooff, ntfs_vnop_blktooff),
    VNOP_ENTRY(offtoblk, ntfs_vnop_offtoblk),
    VNOP_ENTRY(blockmap, ntfs_vnop_blockmap),
    VNOP_ENTRY(getnamedstream, VopGetnamedstream),
    VNOP_ENTRY(makenamedstream, VopMakenamedstream),
    VNOP_ENTRY(removenamedstream, VopRemovenamedstream),
    {nullptr, nullptr},
};

}  // namespace

vnop_handler_t* ntfs_vnodeop_p;
struct vnodeopv_desc ntfs_vnodeopv_desc = {&ntfs_vnodeop_p, kEntries};

void ntfs_inode_free_private(ntfs_inode* ni) {
  if (ni->dirhints != nullptr || ni->page_copies != nullptr) ntfs_dir_hints_free(ni, false);
  ntfs_wof_free(ni);
}

void ntfs_recycle_attr_vnodes(ntfs_inode* ni) {
  vnode_t vps[8];
  uint32_t vids[8];
  int n = 0;
  lck_mtx_lock(ni->attr_inodes_lock);
  for (int32_t i = ni->nr_attr_inodes - 1; i >= 0 && n < 8; i--) {
    ntfs_inode* a = ni->attr_inodes[i];
    if (a == nullptr || NIno(a, NInoDeleted) || a->vn == nullptr) continue;
    vps[n] = a->vn;
    vids[n] = vnode_vid(a->vn);
    n++;
  }
  lck_mtx_unlock(ni->attr_inodes_lock);
  for (int i = 0; i < n; i++) {
    if (vnode_getwithvid(vps[i], vids[i]) != 0) continue;
    vnode_recycle(vps[i]);
    vnode_put(vps[i]);
    ntfs_stat_inc(NTFS_STAT_c3_rmdir_recycles);
  }
}

namespace {

struct KickState {
  ntfs_volume* vol;
  bool found;
};

int KickStep(vnode_t vp, void* arg) {
  auto* ks = static_cast<KickState*>(arg);
  ntfs_inode* ni = NTFS_I(vp);
  if (ni == nullptr) return VNODE_RETURNED;
  if (NIno(ni, NInoPendingFree)) {
    ks->found = true;
    ntfs_stat_inc(NTFS_STAT_c3_unlink_kicks);
    const int32_t attrs = ni->nr_attr_inodes < 63 ? ni->nr_attr_inodes : 63;
    ntfs_stat_set(NTFS_STAT_c3_unlink_kick_last,
                  static_cast<int32_t>(ni->mft_no << 8 | static_cast<uint64_t>(attrs) << 2 |
                                       static_cast<uint64_t>(vnode_isinuse(vp, 0) != 0) << 1 |
                                       static_cast<uint64_t>(S_ISDIR(ni->mode))));
    ntfs_stat_set(NTFS_STAT_c3_unlink_kick_refs, static_cast<int32_t>(ni->state.load()));
    ntfs_recycle_attr_vnodes(ni);
    if (!vnode_isinuse(vp, 0)) vnode_recycle(vp);
    return VNODE_RETURNED;
  }
  if (!NIno(ni, NInoAttr)) {
    vnode_t pvp = vnode_getparent(vp);
    if (pvp != nullptr) {
      ntfs_inode* pni = NTFS_I(pvp);
      if (pni != nullptr && pni->vol == ks->vol && NIno(pni, NInoPendingFree) && !vnode_isinuse(vp, 0)) {
        ntfs_stat_inc(NTFS_STAT_c3_unlink_kick_children);
        vnode_recycle(vp);
      }
      vnode_put(pvp);
    }
  }
  return VNODE_RETURNED;
}

}  // namespace

void ntfs_unlink_kick(ntfs_volume* vol) {
  KickState ks{vol, false};
  vnode_iterate(vol->mp, 0, KickStep, &ks);
  if (!ks.found) ntfs_stat_inc(NTFS_STAT_c3_unlink_kick_novn);
}
