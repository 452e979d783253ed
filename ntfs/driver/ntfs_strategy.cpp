// Buffer strategy, $MFT buffer I/O, MST completion and block mapping.
//
// Every buffer the driver reads or writes through its own vnodes comes to
// ntfs_vnop_strategy.  $MFT buffers are made fit for the disk first (LSN
// stamp, update-sequence fixups, the byte-identical rewrite of every record
// the write does not change, the $MFTMirr copy) and checked or restored by
// ntfs_buf_iodone when the I/O ends; page-list I/O goes straight to the device through
// ntfs_vnop_blockmap.  Writes of $MFT wait behind asynchronous new-directory
// record writes issued earlier (the in-flight table).  Records the journal
// has not logged yet go out as their shadows (ntfs_wal_save) and come back
// when the write is done.

#include "ntfs/driver/ntfs_strategy.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "kvfs/kpi/buf.h"
#include "kvfs/kpi/locks.h"
#include "kvfs/kpi/ubc.h"
#include "kvfs/kpi/vnode.h"
#include "kvfs/kshim_fatal.h"
#include "ntfs/core/ntfs_log.h"
#include "ntfs/driver/ntfs_attr.h"
#include "ntfs/driver/ntfs_home_image.h"
#include "ntfs/driver/ntfs_inode.h"
#include "ntfs/driver/ntfs_journal.h"
#include "ntfs/driver/ntfs_mft.h"
#include "ntfs/driver/ntfs_sysctl.h"
#include "ntfs/driver/ntfs_volume.h"
#include "ntfs/layout/ntfs_compressed.h"
#include "ntfs/layout/ntfs_mft_record.h"
#include "ntfs/layout/ntfs_usa.h"
#include "platform/errno/qerrno.h"

namespace {

constexpr int kPriorityIo = 16;

// The driver-wide I/O mutex: the in-flight tables of every volume and the
// waits of synchronous $MFT I/O.
lck_mtx_t* IoLock() {
  static lck_mtx_t* lock = lck_mtx_alloc_init(nullptr, nullptr);
  return lock;
}

bool IsMft(const ntfs_inode* ni) { return ni->mft_no == FILE_MFT && !NIno(ni, NInoAttr); }
bool IsMftMirr(const ntfs_inode* ni) { return ni->mft_no == FILE_MFTMirr && !NIno(ni, NInoAttr); }

void Complete(buf_t bp, int err) {
  if (err != 0) buf_seterror(bp, err);
  buf_biodone(bp);
}

unsigned long long U(uint64_t v) { return static_cast<unsigned long long>(v); }

// Whether a tag marks data that is not on this volume (deduplicated, or a
// cloud file not downloaded).
bool DataElsewhere(uint32_t tag) {
  return tag == 0x80000013 /* dedup */ || (tag & 0xFFFF0FFF) == 0x9000001A /* cloud */;
}

struct IoDoneArg {
  int done;
};

void BufIodoneRecords(buf_t bp, void* arg);
void BufIodonePlain(buf_t bp, void* arg);

void IodoneCommon(buf_t bp, void* arg, bool records) {
  // The completion runs once: forget it, so that the buffer's next I/O
  // installs its own.
  buf_setcallback(bp, nullptr, nullptr);
  vnode_t vn = buf_vnode(bp);
  ntfs_inode* ni = NTFS_I(vn);
  ntfs_volume* vol = ni->vol;
  const bool read = (buf_flags(bp) & B_READ) != 0;
  if (buf_error(bp) != 0) ntfs_volume_set_dead(vol, buf_error(bp));
  if (records) {
    if (!IsMft(ni)) panic("%s(): Called not for $MFT!\n", "ntfs_buf_iodone");
    const uint32_t count = buf_count(bp);
    const uint32_t recs = count >> ni->block_size_shift;
    if (recs == 0) panic("%s(): !recs_per_block\n", "ntfs_buf_iodone");
    const int64_t ofs = static_cast<int64_t>(buf_lblkno(bp)) << ni->block_size_shift;
    lck_spin_lock(ni->size_lock);
    const int64_t ds = ni->data_size, is = ni->initialized_size;
    lck_spin_unlock(ni->size_lock);
    if (ofs + count > is && (ofs >= ds || ofs >= is)) {
      ntfs_log_error("ntfs_buf_iodone", vol->mp,
                     ofs >= ds ? "Buffer begins past the end of the data of the attribute (mft_no 0x%llx)."
                               : "Buffer begins past the end of the initialized data of the attribute (mft_no 0x%llx).",
                     U(ni->mft_no));
      if (buf_error(bp) == 0) buf_seterror(bp, Q_EINVAL);
    } else if (!(read && buf_error(bp) != 0)) {
      caddr_t data = nullptr;
      int err = buf_map(bp, &data);
      if (err != 0 || data == nullptr) {
        ntfs_log_error("ntfs_buf_iodone", vol->mp, "Failed to map buffer (error %d).", err);
      } else {
        for (uint32_t i = 0; i < recs; i++) {
          uint8_t* rec = reinterpret_cast<uint8_t*>(data) + (size_t{i} << ni->block_size_shift);
          const uint64_t rec_no = static_cast<uint64_t>(buf_lblkno(bp)) + i;
          if (read) {
            // Records 0..3 as read are the last written images: written again
            // unchanged they keep their update sequence number.
            if (rec_no < vol->mftmirr_size && ntfs_get_le32(rec) == NTFS_MAGIC_FILE) {
              ntfs_mirr_usn_save(vol, static_cast<uint32_t>(rec_no), rec, ni->block_size);
            }
            err = ntfs_usa_check_after_read(rec, ni->block_size);
            // The record as the disk holds it: written again unchanged, it
            // goes out byte for byte the same.
            ntfs_home_note_read(ni, rec_no, rec, ni->block_size, err == 0);
            if (err != 0) {
              ntfs_log_error("ntfs_buf_iodone", vol->mp,
                             "Multi sector transfer error detected in mft_no 0x%llx (error %d).  Run chkdsk",
                             U(rec_no), err);
              if (recs == 1 && buf_error(bp) == 0) buf_seterror(bp, err);
            }
          } else if (ntfs_get_le32(rec) == NTFS_MAGIC_FILE) {
            ntfs_usa_restore_after_write(rec, ni->block_size);
          }
        }
        err = buf_unmap(bp);
        if (err != 0) ntfs_log_error("ntfs_buf_iodone", vol->mp, "Failed to unmap buffer (error %d).", err);
      }
    }
  }
  if (!read && vol->journal != nullptr) {
    // The newest records of a buffer written as shadows come back, and the
    // buffer stays dirty for them.
    caddr_t data = nullptr;
    if (buf_map(bp, &data) != 0) data = nullptr;
    const int back = ntfs_journal_wal_buf_done(vol, bp, reinterpret_cast<uint8_t*>(data));
    if (data != nullptr) buf_unmap(bp);
    if (back && buf_error(bp) == 0) kshim_buf_redirty(bp);
  }
  if (!read) {
    vol->mft_writes_completed.fetch_add(1);
    if (buf_error(bp) != 0) {
      // What reached the disk is not known.
      ntfs_home_forget(ni, static_cast<uint64_t>(buf_lblkno(bp)), buf_count(bp) >> ni->block_size_shift);
      // The buffer leaves the cache with its error: the records it held are
      // lost to the disk, so the volume must be checked (it stays dirty).
      vol->mft_writes_failed.fetch_add(1);
      NVolSetErrors(vol, "ntfs_strategy", __LINE__);
    }
    lck_mtx_lock(IoLock());
    for (int32_t i = 0; i < vol->fly_count; i++) {
      if (vol->fly[i].bp != bp) continue;
      vol->fly[i] = vol->fly[vol->fly_count - 1];
      vol->fly_count--;
      wakeup(&vol->fly_count);
      break;
    }
    lck_mtx_unlock(IoLock());
  }
  if (arg != nullptr) {
    auto* done = static_cast<IoDoneArg*>(arg);
    buf_clearflags(bp, B_ASYNC);
    lck_mtx_lock(IoLock());
    done->done = 1;
    wakeup(done);
    lck_mtx_unlock(IoLock());
  } else {
    buf_brelse(bp);
  }
}

void BufIodoneRecords(buf_t bp, void* arg) { IodoneCommon(bp, arg, true); }
void BufIodonePlain(buf_t bp, void* arg) { IodoneCommon(bp, arg, false); }

}  // namespace

void ntfs_c3_fly(ntfs_volume* vol, buf_t bp) {
  if (reinterpret_cast<uintptr_t>(buf_fsprivate(bp)) == NTFS_MFT_ASYNC_DIR_TAG) {
    lck_mtx_lock(IoLock());
    buf_setfsprivate(bp, nullptr);
    bool counted = false;
    while (vol->fly_count >= 32) {
      if (!counted) ntfs_stat_inc(NTFS_STAT_c3_fly_full);
      counted = true;
      msleep(&vol->fly_count, IoLock(), kPriorityIo, "ntfs_c3_fly", nullptr);
    }
    vol->fly[vol->fly_count++] = {bp, ++vol->fly_seq};
    lck_mtx_unlock(IoLock());
    ntfs_stat_inc(NTFS_STAT_c3_mkdir_async_writes);
    return;
  }
  if (__atomic_load_n(&vol->fly_count, __ATOMIC_ACQUIRE) == 0) return;
  lck_mtx_lock(IoLock());
  const uint64_t s = vol->fly_seq;
  bool counted = false;
  for (;;) {
    bool earlier = false;
    for (int32_t i = 0; i < vol->fly_count; i++) earlier |= vol->fly[i].seq <= s;
    if (!earlier) break;
    if (!counted) ntfs_stat_inc(NTFS_STAT_c3_fly_waits);
    counted = true;
    msleep(&vol->fly_count, IoLock(), kPriorityIo, "ntfs_c3_fly", nullptr);
  }
  lck_mtx_unlock(IoLock());
}

int ntfs_mst_write_check(ntfs_inode* ni, buf_t bp) {
  const uint32_t block = ni->block_size;
  caddr_t data = nullptr;
  if (block == 0 || buf_map(bp, &data) != 0 || data == nullptr) return 0;
  const uint32_t count = buf_count(bp);
  uint32_t bad = 0;
  for (uint32_t ofs = 0; ofs + block <= count; ofs += block) {
    const uint8_t* b = reinterpret_cast<const uint8_t*>(data) + ofs;
    if (ntfs_get_le32(b) != NTFS_MAGIC_INDX) continue;
    const uint16_t uofs = ntfs_get_le16(b + 4), ucount = ntfs_get_le16(b + 6);
    bool ok = (uofs & 1) == 0 && uint32_t{uofs} + 2u * ucount <= block && ucount == block / 512 + 1;
    if (ok) {
      const uint16_t usn = ntfs_get_le16(b + uofs);
      for (uint32_t s = 1; s <= block / 512 && ok; s++) ok = ntfs_get_le16(b + s * 512 - 2) == usn;
    }
    if (!ok) bad++;
  }
  buf_unmap(bp);
  if (bad == 0) return 0;
  ntfs_log_error("ntfs_mst_write_check", ni->vol->mp,
                 "Refusing to write %u index block(s) of mft_no 0x%llx without mst fixups.", bad, U(ni->mft_no));
  return Q_EIO;
}

int ntfs_vnop_strategy(struct vnop_strategy_args* ap) {
  const char* fn = "ntfs_vnop_strategy";
  buf_t bp = ap->a_bp;
  vnode_t vn = buf_vnode(bp);
  if (vn == nullptr || vnode_ischr(vn) || vnode_isblk(vn)) panic("%s(): !vn || vnode_ischr(vn) || vnode_isblk(vn)\n", fn);
  ntfs_inode* ni = NTFS_I(vn);
  if (ni == nullptr) {
    Complete(bp, Q_EIO);
    return Q_EIO;
  }
  if (vnode_isdir(vn)) panic("%s(): Called for directory vnode.\n", fn);
  ntfs_volume* vol = ni->vol;
  const uint32_t flags = buf_flags(bp);
  const bool read = (flags & B_READ) != 0;
  if (!read) {
    const uint32_t state = vol->dirty_state.load(std::memory_order_relaxed);
    if (state == NTFS_DIRTY_CLEANING && vol->dirty_owner != current_thread()) {
      ntfs_stat_inc(NTFS_STAT_c3_trap_cleaning_writes);
    } else if (state == NTFS_DIRTY_CLEAN) {
      ntfs_stat_inc(NTFS_STAT_c3_trap_clean_writes);
      ntfs_stat_set(NTFS_STAT_c3_trap_clean_last, static_cast<int32_t>((ni->mft_no << 8) | (ni->type >> 4)));
    }
    if (ni->type == AT_INDEX_ALLOCATION && NIno(ni, NInoMstRecords)) {
      int err = ntfs_mst_write_check(ni, bp);
      if (err != 0) {
        Complete(bp, err);
        return err;
      }
    }
  }
  if (flags & B_CLUSTER) {
    if (!read && IsMft(ni)) {
      // Records going out without the record path: what the disk holds is
      // no longer known.
      ntfs_home_forget(ni, 0, 0);
      ntfs_c3_fly(vol, bp);
    }
    return buf_strategy(vol->dev_vp, ap);
  }
  if (!IsMft(ni) && !IsMftMirr(ni)) panic("%s(): Called for non-cluster i/o buffer.\n", fn);
  if (IsMftMirr(ni)) return buf_strategy(vol->dev_vp, ap);

  // A buffer of $MFT.
  const int64_t ofs = static_cast<int64_t>(buf_lblkno(bp)) << ni->block_size_shift;
  lck_spin_lock(ni->size_lock);
  const int64_t ds = ni->data_size, is = ni->initialized_size;
  lck_spin_unlock(ni->size_lock);
  int64_t limit = is;
  if (read && ofs >= is) {
    if (ds < is) {
      ntfs_log_error(fn, vol->mp, "$MFT initialized_size > data_size.");
      NVolSetErrors(vol, "ntfs_vnops", __LINE__);
      Complete(bp, Q_EIO);
      return Q_EIO;
    }
    if (ofs < ds) {
      buf_clear(bp);
      Complete(bp, 0);
      return 0;
    }
    limit = ds;
  }
  if (ofs >= limit) {
    ntfs_log_error(fn, vol->mp, "Trying to %s buffer for $MFT/$DATA which is out of range, aborting.",
                   read ? "read" : "write");
    Complete(bp, Q_EIO);
    return Q_EIO;
  }
  bool fixed = false;
  if (!read) {
    caddr_t data = nullptr;
    int err = buf_map(bp, &data);
    if (err != 0 || data == nullptr) {
      if (err == 0) {
        ntfs_log_error(fn, vol->mp, "buf_map() returned NULL.");
        err = Q_EIO;
      } else {
        ntfs_log_error(fn, vol->mp, "Failed to map buffer (error %d).", err);
      }
      Complete(bp, err);
      return err;
    }
    const uint32_t recs = buf_count(bp) >> ni->block_size_shift;
    const uint64_t first = static_cast<uint64_t>(buf_lblkno(bp));
    const bool waited = (flags & B_ASYNC) == 0;
    // The LSN stamped into the records that changed: the last commit's, read
    // before the journal looks at the records (a smaller LSN only makes a
    // replay redo more).  Records not logged yet go to the disk as their
    // shadows; the journal puts the newest ones back when the write is done.
    uint64_t lsn = j_commit_lsn(vol);
    ntfs_wal_save(vol, bp, reinterpret_cast<uint8_t*>(data), first, recs, &lsn);
    // What each record will be on disk, noted once every record is stamped.
    constexpr uint32_t kMaxNoted = 64;
    uint64_t digests[kMaxNoted];
    bool digested[kMaxNoted] = {};
    for (uint32_t i = 0; i < recs; i++) {
      const uint64_t rec_no = first + i;
      uint8_t* rec = reinterpret_cast<uint8_t*>(data) + (size_t{i} << ni->block_size_shift);
      if (ntfs_get_le32(rec) == NTFS_MAGIC_FILE) {
        j_wal_check_record(vol, bp, rec_no, waited);
        // A record the disk already holds goes out byte for byte as it is
        // there (its LSN and update sequence number), so that a write torn
        // between sectors leaves it whole; a changed one gets the LSN.
        const bool digest = i < kMaxNoted && ntfs_home_digest(rec, ni->block_size, &digests[i]);
        if (!(digest && ntfs_home_keep(ni, rec_no, digests[i], rec)) && lsn != 0) {
          ntfs_put_le64(rec + 8, lsn);
          j_count_lsn_stamp(vol);
        }
        if (rec_no < vol->mftmirr_size) ntfs_mirr_usn_keep(vol, static_cast<uint32_t>(rec_no), rec, ni->block_size);
        err = ntfs_usa_stamp_before_write(rec, ni->block_size);
        if (err != 0) {
          ntfs_log_error(fn, vol->mp, "Failed to apply mst fixups (mft_no 0x%llx, type 0x%x, offset 0x%llx).",
                         U(rec_no), ni->type, U(static_cast<uint64_t>(ofs) + (uint64_t{i} << ni->block_size_shift)));
          // Put back what was stamped so far: the cached buffer keeps its
          // in-memory records.
          for (uint32_t j = 0; j < i; j++) {
            uint8_t* r = reinterpret_cast<uint8_t*>(data) + (size_t{j} << ni->block_size_shift);
            if (ntfs_get_le32(r) == NTFS_MAGIC_FILE) ntfs_usa_restore_after_write(r, ni->block_size);
          }
          ntfs_journal_wal_buf_done(vol, bp, reinterpret_cast<uint8_t*>(data));
          buf_unmap(bp);
          Complete(bp, Q_EIO);
          return Q_EIO;
        }
        digested[i] = digest;
        if (rec_no < vol->mftmirr_size) ntfs_mirr_usn_save(vol, static_cast<uint32_t>(rec_no), rec, ni->block_size);
        fixed = true;
      }
      if (rec_no < vol->mftmirr_size) {
        err = ntfs_mft_mirror_sync(vol, static_cast<uint32_t>(rec_no), rec);
        if (err != 0) ntfs_log_error(fn, vol->mp, "Failed to sync mft mirror (error %d).  Run chkdsk.", err);
      }
    }
    for (uint32_t i = 0; i < recs; i++) {
      const uint8_t* rec = reinterpret_cast<uint8_t*>(data) + (size_t{i} << ni->block_size_shift);
      if (i < kMaxNoted && digested[i]) {
        ntfs_home_note(ni, first + i, digests[i], rec);
      } else {
        ntfs_home_forget(ni, first + i, 1);
      }
    }
    err = buf_unmap(bp);
    if (err != 0) ntfs_log_error(fn, vol->mp, "Failed to unmap buffer (error %d).", err);
  }
  if (buf_callback(bp) != nullptr) {
    panic("%s(): Buffer for $MFT/$DATA already had an i/o completion handler assigned!\n", fn);
  }
  const bool sync = (flags & B_ASYNC) == 0;
  IoDoneArg done{0};
  buf_setcallback(bp, (read || fixed) ? BufIodoneRecords : BufIodonePlain, sync ? &done : nullptr);
  if (!read) {
    vol->mft_writes_started.fetch_add(1);
    ntfs_c3_fly(vol, bp);
  }
  const int err = buf_strategy(vol->dev_vp, ap);
  if (!sync) return err;
  lck_mtx_lock(IoLock());
  while (!done.done) msleep(&done, IoLock(), kPriorityIo, "ntfs_mft_io", nullptr);
  lck_mtx_unlock(IoLock());
  return err;
}

int ntfs_cluster_iodone(buf_t bp, void* /*arg*/) {
  const char* fn = "ntfs_cluster_iodone";
  ntfs_inode* ni = NTFS_I(buf_vnode(bp));
  const uint32_t count = buf_count(bp);
  if (ni->block_size == 0 || count % ni->block_size != 0) {
    panic("%s(): Called with size not a multiple of the inode block size.\n", fn);
  }
  caddr_t data = nullptr;
  int err = buf_map(bp, &data);
  if (err != 0 || data == nullptr) {
    if (err == 0) err = Q_EIO;
    ntfs_log_error(fn, ni->vol->mp, "Failed to map buffer (error %d).", err);
    return err;
  }
  if (!NIno(ni, NInoMstRecords)) {
    panic(NIno(ni, NInoEncrypted) ? "%s(): Called for encrypted vnode.\n" : "%s(): Called for normal vnode.\n", fn);
  }
  const bool read = (buf_flags(bp) & B_READ) != 0;
  if (!read && ni->type != AT_INDEX_ALLOCATION) {
    panic("%s(): Unknown mst protected inode 0x%llx, type 0x%x, name_len 0x%x.", fn, U(ni->mft_no), ni->type,
          ni->name_len);
  }
  const int64_t ofs = static_cast<int64_t>(buf_lblkno(bp)) << ni->block_size_shift;
  lck_spin_lock(ni->size_lock);
  const int64_t ds = ni->data_size, is = ni->initialized_size;
  lck_spin_unlock(ni->size_lock);
  int64_t end = ofs + count;
  int result = 0;
  if (end > is) {
    if (ofs >= ds) {
      ntfs_log_error(fn, ni->vol->mp, "Buffer begins past the end of the data of the attribute (mft_no 0x%llx).",
                     U(ni->mft_no));
      result = Q_EINVAL;
      end = ofs;
    } else if (ofs >= is) {
      end = ofs;
    } else {
      end = is;
    }
  }
  if (!read && buf_error(bp) != 0) {
    // What reached the disk is not known.
    ntfs_home_forget(ni, static_cast<uint64_t>(ofs / ni->block_size), count / ni->block_size);
  }
  for (int64_t p = ofs; p + ni->block_size <= end; p += ni->block_size) {
    uint8_t* b = reinterpret_cast<uint8_t*>(data) + (p - ofs);
    if (read) {
      // A block as the disk holds it: written again unchanged, it goes out
      // byte for byte the same.
      const int bad = ntfs_usa_check_after_read(b, ni->block_size);
      ntfs_home_note_read(ni, static_cast<uint64_t>(p / ni->block_size), b, ni->block_size,
                          buf_error(bp) == 0 && bad == 0);
    } else if (ntfs_get_le32(b) == NTFS_MAGIC_INDX) {
      ntfs_usa_restore_after_write(b, ni->block_size);
    }
  }
  err = buf_unmap(bp);
  if (err != 0) {
    ntfs_log_error(fn, ni->vol->mp, "Failed to unmap buffer (error %d).", err);
    if (result == 0) result = err;
  }
  return result;
}

bool ntfs_journal_fua_wanted(ntfs_volume* /*vol*/) {
  // No journal is mounted in this build, so no volume has the FUA flag.
  return false;
}

// ---- block mapping --------------------------------------------------------------------

int ntfs_vnop_blktooff(struct vnop_blktooff_args* ap) {
  if (ap->a_vp == nullptr) {
    ntfs_log_warning("ntfs_vnop_blktooff", nullptr, "Called with NULL vnode!");
    return Q_EINVAL;
  }
  ntfs_inode* ni = NTFS_I(ap->a_vp);
  if (ni == nullptr) return Q_EINVAL;
  if (vnode_isdir(ap->a_vp)) {
    ntfs_log_error("ntfs_vnop_blktooff", ni->vol->mp, "Called for directory vnode.");
    return Q_EINVAL;
  }
  const int shift = (IsMft(ni) || IsMftMirr(ni)) ? int{ni->block_size_shift} : int{PAGE_SHIFT};
  *ap->a_offset = static_cast<off_t>(ap->a_lblkno) << shift;
  return 0;
}

int ntfs_vnop_offtoblk(struct vnop_offtoblk_args* ap) {
  if (ap->a_vp == nullptr) {
    ntfs_log_warning("ntfs_vnop_offtoblk", nullptr, "Called with NULL vnode.");
    return Q_EINVAL;
  }
  ntfs_inode* ni = NTFS_I(ap->a_vp);
  if (ni == nullptr) return Q_EINVAL;
  if (vnode_isdir(ap->a_vp)) {
    ntfs_log_error("ntfs_vnop_offtoblk", ni->vol->mp, "Called for directory vnode.");
    return Q_EINVAL;
  }
  const int shift = (IsMft(ni) || IsMftMirr(ni)) ? int{ni->block_size_shift} : int{PAGE_SHIFT};
  *ap->a_lblkno = static_cast<daddr64_t>(ap->a_offset >> shift);
  return 0;
}

int ntfs_vnop_blockmap(struct vnop_blockmap_args* ap) {
  const char* fn = "ntfs_vnop_blockmap";
  ntfs_inode* ni = ap->a_vp != nullptr ? NTFS_I(ap->a_vp) : nullptr;
  if (ni == nullptr) return Q_EINVAL;
  ntfs_volume* vol = ni->vol;
  if (vnode_isdir(ap->a_vp)) {
    ntfs_log_error(fn, vol->mp, "Called for directory vnode.");
    return Q_EINVAL;
  }
  const bool write = (ap->a_flags & VNODE_WRITE) != 0;
  if (write && NVolReadOnly(vol)) {
    ntfs_log_warning(fn, vol->mp, "Called for VNODE_WRITE but mount is read-only.");
    return Q_EROFS;
  }
  if (ap->a_bpn == nullptr) return 0;
  if (NIno(ni, NInoDeleted)) return Q_ENOENT;
  // The attributes are read without the inode's lock: a write beside this
  // page-out may mark the file for archiving meanwhile.
  const uint32_t attributes = ntfs_inode_attributes(ni);
  if (!NIno(ni, NInoAttr) && !NIno(ni, NInoRaw) && (attributes & FILE_ATTR_REPARSE_POINT) &&
      ni->reparse_tag == IO_REPARSE_TAG_WOF) {
    return Q_ENOTSUP;
  }
  const int64_t ofs = ap->a_foffset;
  lck_spin_lock(ni->size_lock);
  const int64_t as = ni->allocated_size, ds = ni->data_size, is = ni->initialized_size;
  lck_spin_unlock(ni->size_lock);
  const int64_t limit = write ? as : ds;
  int64_t run;
  auto out_of_range = [&]() {
    ntfs_log_error(fn, vol->mp,
                   "Called for inode 0x%llx, size 0x%llx, byte offset 0x%llx, for %s operation, which is beyond "
                   "the end of the inode %s size 0x%llx.  Returning error: ERANGE.",
                   U(ni->mft_no), U(ap->a_size), U(static_cast<uint64_t>(ofs)),
                   ap->a_flags == 0 ? "unspecified" : write ? "write" : "read", write ? "allocated" : "data",
                   U(static_cast<uint64_t>(limit)));
    return Q_ERANGE;
  };
  if (!write && IsMft(ni) && ofs >= ds && ofs < as) {
    *ap->a_bpn = -1;
    run = as - ofs;
    goto done;
  }
  if (ofs >= limit) return out_of_range();
  if ((ofs & vol->sector_size_mask) != 0 && ofs != is) {
    ntfs_log_error(fn, vol->mp,
                   "Called for inode 0x%llx, byte offset 0x%llx.  This is not a multiple of the physical block size "
                   "%u thus the mapping cannot be performed.  Returning error: EINVAL.",
                   U(ni->mft_no), U(static_cast<uint64_t>(ofs)), vol->sector_size);
    return Q_EINVAL;
  }
  if (!write && ofs >= is) {
    *ap->a_bpn = -1;
    run = ds - ofs;
    goto done;
  }
  if (!NIno(ni, NInoNonResident) ||
      ((NIno(ni, NInoCompressed) || NIno(ni, NInoEncrypted)) && !NIno(ni, NInoRaw) &&
       ni->type != AT_INDEX_ALLOCATION)) {
    if (ap->a_flags == 0) {
      ntfs_log_error(fn, vol->mp,
                     "Called for inode 0x%llx, which is resident, compressed, or encrypted and VNOP_BLOCKMAP() does "
                     "not make sense for such inodes.  Returning error: EINVAL.",
                     U(ni->mft_no));
      return Q_EINVAL;
    }
    *ap->a_bpn = ofs >> PAGE_SHIFT;
    run = ni->block_size;
    goto done;
  }
  {
    const VCN vcn = ofs >> vol->cluster_size_shift;
    const int64_t in_cluster = ofs & vol->cluster_size_mask;
    int64_t clusters = 0;
    // Record allocation reads $MFT buffers while it holds $MFT's runlist
    // lock exclusively (formatting records, storing $MFT's sizes), and reads
    // an MFT bitmap page that is not in memory (evicted, or its earlier read
    // failed) while it holds the bitmap's: the mapping then runs under that
    // hold instead of taking the lock again.
    const bool held = (IsMft(ni) || ni == vol->mftbmp_ni) && kshim_rw_owned_exclusive(ni->rl.lock);
    // A caller that holds the lock shared already (a record mapped, or
    // copied out of its $MFT buffer, where the buffer is not in memory) maps
    // under that hold: a second shared take waits behind a writer that came
    // in between (a record allocation growing $MFT), and the writer waits
    // for the first hold.
    const bool held_shared = !held && kshim_rw_held_shared(ni->rl.lock);
    // A buffer over two runs of $MFT keeps no device block: its pieces were
    // noted where a growth maps its buffers or where its first mapping met
    // the run's end (below), and are answered without the lock that growth
    // may hold while it waits for the buffer.
    if (IsMft(ni) && !held) {
      daddr64_t block = 0;
      if (ntfs_mft_split_map(vol, ofs, &block, &run)) {
        *ap->a_bpn = block;
        goto done;
      }
    }
    if (!held && !held_shared) {
      if (write && ni == vol->mftbmp_ni) {
        // Record allocation holds the MFT bitmap's runlist lock while it
        // waits for a bitmap page, and a page-out holds its pages busy while
        // it maps them: the write does not wait.  ENXIO leaves the pages
        // dirty for a later sync (which retries).
        if (!lck_rw_try_lock(ni->rl.lock, LCK_RW_TYPE_SHARED)) return Q_ENXIO;
      } else {
        lck_rw_lock_shared(ni->rl.lock);
      }
    }
    const LCN lcn = ntfs_attr_vcn_to_lcn_nolock(ni, vcn, held, &clusters);
    // A buffer over two runs that no growth of this mount made (read from
    // the disk) is noted the first time its mapping meets the run's end,
    // under the lock held here: its writes then never take the lock, which
    // a mapper of one of its records may hold shared while it waits for the
    // buffer and a growth wait for exclusively.
    if (IsMft(ni) && lcn >= 0 && vol->mft_io_size > vol->cluster_size) {
      const int64_t buffer = ofs & ~static_cast<int64_t>(vol->mft_io_size - 1);
      if (ofs + (clusters << vol->cluster_size_shift) - in_cluster < buffer + vol->mft_io_size) {
        ntfs_mft_split_note(vol, buffer, vol->mft_io_size, held);
      }
    }
    if (!held && !held_shared) lck_rw_unlock_shared(ni->rl.lock);
    if (lcn < LCN_HOLE) {
      if (lcn == LCN_ENOMEM) {
        ntfs_log_error(fn, vol->mp, "Not enough memory to complete mapping for inode 0x%llx.  Returning error: ENOMEM.",
                       U(ni->mft_no));
        return Q_ENOMEM;
      }
      if (lcn == LCN_ENOENT) return out_of_range();
      ntfs_log_error(fn, vol->mp, "Failed to complete mapping for inode 0x%llx.  Run chkdsk.  Returning error: EIO.",
                     U(ni->mft_no));
      return Q_EIO;
    }
    run = (clusters << vol->cluster_size_shift) - in_cluster;
    if (lcn == LCN_HOLE) {
      if (write) {
        ntfs_log_warning(fn, vol->mp,
                         "Returning hole but flags specify VNODE_WRITE.  This causes very inefficient allocation and "
                         "I/O patterns.");
      } else if ((ntfs_inode_attributes(ni) & FILE_ATTR_REPARSE_POINT) && DataElsewhere(ni->reparse_tag)) {
        ntfs_log_warning(fn, vol->mp,
                         "Mft_no 0x%llx: data at 0x%llx is not on this volume (reparse tag 0x%x: deduplicated or a "
                         "cloud file not downloaded).  Returning EIO.",
                         U(ni->mft_no), U(static_cast<uint64_t>(ofs)), ni->reparse_tag);
        return Q_EIO;
      }
      *ap->a_bpn = -1;
      if (!write && ofs + run > is) run = ds - ofs;
    } else {
      *ap->a_bpn = ntfs_device_block(vol, lcn, in_cluster);
      if (!write && is < ds && ofs + run > is) run = is - ofs;
    }
  }
done:
  if (ap->a_run != nullptr) *ap->a_run = static_cast<size_t>(std::min<int64_t>(run, static_cast<int64_t>(ap->a_size)));
  if (ap->a_poff != nullptr) *static_cast<int*>(ap->a_poff) = 0;
  return 0;
}
