// MFT record access: mapping base and extension records through $MFT's
// buffer cache, writing them back, copies for bulk listing, the $MFTMirr
// copy of records 0..3, and $MFT read-ahead.
//
// $MFT's vnode caches buffers of `mft_io_size` bytes whose logical block
// number is the number of the first record they hold (the block size of
// $MFT's inode is the record size).  The strategy routine (ntfs_strategy.cpp)
// checks every record's multi-sector fixups when a buffer is read, so a
// cached buffer holds records as they are in memory, a torn one marked
// "BAAD".

#include "ntfs/driver/ntfs_mft.h"

#include <algorithm>
#include <cstring>

#include "kvfs/kpi/buf.h"
#include "kvfs/kpi/kern_misc.h"
#include "kvfs/kpi/locks.h"
#include "kvfs/kpi/thread_call.h"
#include "kvfs/kpi/vnode.h"
#include "kvfs/kshim_fatal.h"
#include "ntfs/core/ntfs_log.h"
#include "ntfs/driver/ntfs_attr.h"
#include "ntfs/driver/ntfs_home_image.h"
#include "ntfs/driver/ntfs_inode.h"
#include "ntfs/driver/ntfs_journal.h"
#include "ntfs/driver/ntfs_sysctl.h"
#include "ntfs/driver/ntfs_volume.h"
#include "ntfs/layout/ntfs_usa.h"
#include "platform/errno/qerrno.h"

namespace {

int64_t RecordsInMft(ntfs_volume* vol) {
  ntfs_inode* mft = vol->mft_ni;
  lck_spin_lock(mft->size_lock);
  const int64_t n = mft->data_size >> vol->mft_record_size_shift;
  lck_spin_unlock(mft->size_lock);
  return n;
}

bool SeveralPerBuffer(const ntfs_volume* vol) { return vol->mft_io_records_mask > 0; }

// Whether a caller holding $MFT's runlist lock maps the records of `ni`
// (mft_locked): $MFT's own records while $MFT grows, $Volume's for the dirty
// bit.  Their mappers keep waiting for the record with the runlist lock
// held, so that such a caller never waits for a mapper that waits for the
// runlist lock.
bool MappedUnderMftLock(const ntfs_volume* vol, const ntfs_inode* ni) {
  return ni == vol->mft_ni || ni == vol->vol_ni || (ni->nr_extents == -1 && ni->base_ni == vol->mft_ni);
}

// The buffer holding record `mft_no` and where the record lies in it.
int64_t BufferOf(const ntfs_volume* vol, uint64_t mft_no) {
  return static_cast<int64_t>(mft_no) & ~vol->mft_io_records_mask;
}
uint32_t OffsetInBuffer(const ntfs_volume* vol, uint64_t mft_no) {
  return static_cast<uint32_t>((static_cast<int64_t>(mft_no) & vol->mft_io_records_mask)
                               << vol->mft_record_size_shift);
}

void ReleaseBuffer(buf_t bp) {
  if (bp != nullptr) buf_brelse(bp);
}

// Notes in `ni` where the $MFT buffer `bp` holding its record lies on the
// device, once: when the buffer keeps its device block (read whole from one
// run, or laid out by a growth) and lies wholly below $MFT's initialized
// size.  Both stay true for the mount: runs of $MFT never move (a growth
// only adds runs after them) and its initialized size never comes down, so
// a read from there gives what the block mapping would.  REQUIRES: the
// record's mutex (several records per buffer).
void NoteBufferBlock(ntfs_volume* vol, ntfs_inode* mft, ntfs_inode* ni, buf_t bp) {
  if (ni->mrec_block != 0 || buf_blkno(bp) == buf_lblkno(bp)) return;
  const int64_t end = (static_cast<int64_t>(buf_lblkno(bp)) << vol->mft_record_size_shift) + vol->mft_io_size;
  lck_spin_lock(mft->size_lock);
  const bool below = end <= mft->initialized_size;
  lck_spin_unlock(mft->size_lock);
  if (below) ni->mrec_block = buf_blkno(bp);
}

// Reads the $MFT buffer of a mapped record back, for the unmap of its
// changed copy (several records per buffer, the buffer evicted since the
// map).  The buffer is busy from its lookup to the unmap's end, so its read
// must not wait for $MFT's runlist lock: a record write holds that lock
// shared while it waits for the buffer, and a growth queued for it
// exclusively makes any new shared take wait (readers yield to a waiting
// writer); a growth holds it exclusively while it reads the buffers it
// changes.  A buffer whose device block was noted is read from there with
// no block mapping.  One whose block is not known (over two runs of $MFT,
// or across the initialized size when it was read) is read under the lock
// taken shared before the buffer, as the map takes it, unless this thread
// holds it already.  The records whose mutex a holder of the lock waits for
// ($MFT's own and $Volume's, MappedUnderMftLock) lie in $MFT's first run,
// below its initialized size: their blocks are noted by their first map, so
// their unmaps never wait for the lock with the mutex held.  REQUIRES: the
// record's mutex.
int RereadBuffer(ntfs_volume* vol, ntfs_inode* mft, ntfs_inode* ni, buf_t* bp) {
  const int64_t buffer = BufferOf(vol, ni->mft_no);
  if (ni->mrec_block != 0) return ntfs_mft_buffer_read(vol, mft, buffer, vol->mft_io_size, bp, true, ni->mrec_block);
  lck_rw_t* lock = mft->rl.lock;
  const bool take = !kshim_rw_owned_exclusive(lock) && !kshim_rw_held_shared(lock);
  if (take) lck_rw_lock_shared(lock);
  const int err = ntfs_mft_buffer_read(vol, mft, buffer, vol->mft_io_size, bp);
  if (take) lck_rw_unlock_shared(lock);
  if (err == 0) NoteBufferBlock(vol, mft, ni, *bp);
  return err;
}

}  // namespace

// ---- mapping ------------------------------------------------------------------------

int ntfs_mft_record_map_ext(ntfs_inode* ni, ntfs_mft_record** mrec, bool mft_locked) {
  const char* fn = "ntfs_mft_record_map_ext";
  if (NIno(ni, NInoAttr)) panic("%s(): Called for attribute inode.\n", fn);
  ntfs_volume* vol = ni->vol;
  ntfs_inode* mft = vol->mft_ni;
  if (mft == nullptr || mft->vn == nullptr) {
    ntfs_log_error(fn, vol->mp,
                   "The volume is being unmounted, bailing out (you can ignore any errors following "
                   "this one).");
    return Q_EINVAL;
  }
  int err = vnode_get(mft->vn);
  if (err != 0) {
    ntfs_log_error(fn, vol->mp, "Failed to get vnode for $MFT.");
    return err;
  }
  if (!mft_locked) lck_rw_lock_shared(mft->rl.lock);
  const uint32_t rec_size = vol->mft_record_size;
  const bool several = SeveralPerBuffer(vol);
  bool have_mutex = false;
  buf_t bp = nullptr;
  caddr_t data = nullptr;
  if (ni->mft_no >= static_cast<uint64_t>(RecordsInMft(vol))) {
    ntfs_log_error(fn, vol->mp, "Attempt to read mft record 0x%llx, which is beyond the end of the mft.",
                   static_cast<unsigned long long>(ni->mft_no));
    err = Q_ENOENT;
    goto bad;
  }
  if (several) {
    if (mft_locked || MappedUnderMftLock(vol, ni)) {
      lck_mtx_lock(ni->mrec_lock);
    } else if (!lck_mtx_try_lock(ni->mrec_lock)) {
      // The record's holder may be allocating a record (its attribute list
      // growing into an extension record) and wait for the MFT bitmap lock,
      // whose holder may wait for $MFT's runlist lock exclusively to grow
      // $MFT: the record is waited for without the runlist lock.
      lck_rw_unlock_shared(mft->rl.lock);
      lck_mtx_lock(ni->mrec_lock);
      lck_rw_lock_shared(mft->rl.lock);
      ntfs_stat_inc(NTFS_STAT_mrec_waits_unlocked);
    }
    have_mutex = true;
    if (ni->mrec != nullptr) {
      panic("%s(): Mft record 0x%llx is already mapped.\n", fn, static_cast<unsigned long long>(ni->mft_no));
    }
    if (ni->mrec_copy != nullptr) {
      // The private copy is the record: no I/O.
      ni->mrec = reinterpret_cast<ntfs_mft_record*>(ni->mrec_copy);
      ni->mrec_mft_ni = mft;
      if (!mft_locked) lck_rw_unlock_shared(mft->rl.lock);
      *mrec = ni->mrec;
      return 0;
    }
    ni->mrec_copy = static_cast<uint8_t*>(kshim_alloc(rec_size));
    if (ni->mrec_copy == nullptr) {
      ntfs_log_error(fn, vol->mp, "Error while allocating %lu bytes for mft record double buffer.",
                     static_cast<unsigned long>(rec_size));
      err = Q_ENOMEM;
      goto bad;
    }
    ntfs_stat_inc(NTFS_STAT_mrec_copies_held);
  }
  err = ntfs_mft_buffer_read(vol, mft, BufferOf(vol, ni->mft_no), vol->mft_io_size, &bp);
  if (err != 0) {
    ntfs_log_error(fn, vol->mp, "Failed to read buffer of mft record 0x%llx (error %d).",
                   static_cast<unsigned long long>(ni->mft_no), err);
    goto bad;
  }
  err = buf_map(bp, &data);
  if (err != 0) {
    ntfs_log_error(fn, vol->mp, "Failed to map buffer of mft record 0x%llx (error %d).",
                   static_cast<unsigned long long>(ni->mft_no), err);
    goto bad;
  }
  if (data == nullptr) {
    ntfs_log_error(fn, vol->mp, "buf_map() returned NULL for mft record 0x%llx.",
                   static_cast<unsigned long long>(ni->mft_no));
    err = Q_EIO;
    goto bad;
  }
  {
    uint8_t* rec = reinterpret_cast<uint8_t*>(data) + OffsetInBuffer(vol, ni->mft_no);
    if (several) {
      memcpy(ni->mrec_copy, rec, rec_size);
      rec = ni->mrec_copy;
      NoteBufferBlock(vol, mft, ni, bp);
    }
    if (!ntfs_mft_record_is_valid(rec, rec_size, rec_size)) {
      ntfs_log_error(fn, vol->mp, "Mft record 0x%llx is corrupt.  Run chkdsk.",
                     static_cast<unsigned long long>(ni->mft_no));
      NVolSetErrors(vol, "ntfs_mft", __LINE__);
      int uerr = buf_unmap(bp);
      if (uerr != 0) {
        ntfs_log_error(fn, vol->mp, "Failed to unmap buffer of mft record 0x%llx (error %d).",
                       static_cast<unsigned long long>(ni->mft_no), uerr);
      }
      data = nullptr;
      err = Q_EIO;
      goto bad;
    }
    if (several) {
      buf_unmap(bp);
      buf_brelse(bp);
      bp = nullptr;
    } else {
      ni->mrec_buf = bp;
    }
    ni->mrec = reinterpret_cast<ntfs_mft_record*>(rec);
    ni->mrec_mft_ni = mft;
  }
  if (!mft_locked) lck_rw_unlock_shared(mft->rl.lock);
  *mrec = ni->mrec;
  return 0;
bad:
  if (data != nullptr) buf_unmap(bp);
  ReleaseBuffer(bp);
  if (several && ni->mrec_copy != nullptr && ni->mrec == nullptr) {
    // A copy that never held the record is not kept.
    kshim_free(ni->mrec_copy);
    ni->mrec_copy = nullptr;
    ntfs_stat_dec(NTFS_STAT_mrec_copies_held);
  }
  if (have_mutex) lck_mtx_unlock(ni->mrec_lock);
  if (!mft_locked) lck_rw_unlock_shared(mft->rl.lock);
  vnode_put(mft->vn);
  return err;
}

int ntfs_mft_record_unmap(ntfs_inode* ni) {
  const char* fn = "ntfs_mft_record_unmap";
  int result = 0;
  if (ni->mrec == nullptr) {
    panic("%s(): Mft record 0x%llx is not mapped.\n", fn, static_cast<unsigned long long>(ni->mft_no));
  }
  ntfs_volume* vol = ni->vol;
  ntfs_inode* mft = ni->mrec_mft_ni;
  const bool dirty = NInoTestClear(ni, NInoRecordDirty);
  const uint8_t* mapped = reinterpret_cast<const uint8_t*>(ni->mrec);
  buf_t bp = SeveralPerBuffer(vol) ? nullptr : ni->mrec_buf;
  if (bp == nullptr && dirty) {
    // The record lives in the private copy: put it back into its buffer and
    // write the buffer delayed.  (Without this a change made in the copy
    // would never reach the disk.)
    buf_t rbp = nullptr;
    int err = RereadBuffer(vol, mft, ni, &rbp);
    caddr_t data = nullptr;
    if (err == 0) err = buf_map(rbp, &data);
    if (err == 0 && data == nullptr) err = Q_EIO;
    if (err != 0) {
      ntfs_log_error(fn, vol->mp, "Failed to read buffer of mft record 0x%llx (error %d, buf=%p).",
                     static_cast<unsigned long long>(ni->mft_no), err, static_cast<void*>(rbp));
      NVolSetErrors(vol, "ntfs_mft", __LINE__);
      ReleaseBuffer(rbp);
      // The change lives on in the copy: the next unmap tries again.
      NInoSet(ni, NInoRecordDirty);
      result = err;
    } else {
      uint8_t* rec = reinterpret_cast<uint8_t*>(data) + OffsetInBuffer(vol, ni->mft_no);
      // The journal takes the new image, and the one in the buffer as the
      // image it replaces.
      j_capture_record(vol, ni->mft_no, ni->mrec_copy, rec);
      memcpy(rec, ni->mrec_copy, vol->mft_record_size);
      buf_unmap(rbp);
      buf_bdwrite(rbp);
    }
  }
  ni->mrec = nullptr;
  ni->mrec_mft_ni = nullptr;
  if (bp != nullptr) {
    ni->mrec_buf = nullptr;
    if (dirty) j_capture_record(vol, ni->mft_no, mapped, nullptr);
    int err = buf_unmap(bp);
    if (err != 0) {
      ntfs_log_error(fn, vol->mp, "Failed to unmap buffer of mft record 0x%llx (error %d).",
                     static_cast<unsigned long long>(ni->mft_no), err);
    }
    if (dirty) {
      err = buf_bdwrite(bp);
      if (err != 0) {
        ntfs_log_error(fn, vol->mp, "Failed to write buffer of mft record 0x%llx (error %d).  Run chkdsk.",
                       static_cast<unsigned long long>(ni->mft_no), err);
        NVolSetErrors(vol, "ntfs_mft", __LINE__);
        result = err;
      }
    } else {
      buf_brelse(bp);
    }
  } else {
    lck_mtx_unlock(ni->mrec_lock);
  }
  if (mft != nullptr && mft->vn != nullptr) vnode_put(mft->vn);
  return result;
}

void ntfs_mft_record_buffer_free(ntfs_inode* ni) {
  if (ni->mrec == nullptr && ni->mrec_copy != nullptr) {
    kshim_free(ni->mrec_copy);
    ni->mrec_copy = nullptr;
    ntfs_stat_dec(NTFS_STAT_mrec_copies_held);
  }
}

bool ntfs_mft_record_copy_release(ntfs_inode* ni) {
  // With one record per buffer a mapping holds the buffer itself: no copy.
  if (!SeveralPerBuffer(ni->vol)) return true;
  if (!lck_mtx_try_lock(ni->mrec_lock)) return false;
  const bool drop = ni->mrec == nullptr && !NIno(ni, NInoRecordDirty);
  if (drop && ni->mrec_copy != nullptr) {
    kshim_free(ni->mrec_copy);
    ni->mrec_copy = nullptr;
    ntfs_stat_inc(NTFS_STAT_mrec_copies_dropped);
    ntfs_stat_dec(NTFS_STAT_mrec_copies_held);
  }
  lck_mtx_unlock(ni->mrec_lock);
  return drop;
}

void ntfs_mft_record_copies_release(ntfs_inode* base) {
  if (!SeveralPerBuffer(base->vol)) return;
  ntfs_mft_record_copy_release(base);
  if (!NIno(base, NInoAttrList)) return;
  lck_mtx_lock(base->extent_lock);
  for (int32_t i = 0; i < base->nr_extents; i++) ntfs_mft_record_copy_release(base->extent_inodes[i]);
  lck_mtx_unlock(base->extent_lock);
}

int ntfs_extent_mft_record_map_ext(ntfs_inode* base, uint64_t mref, ntfs_inode** ext_ni,
                                   ntfs_mft_record** mrec, bool mft_locked) {
  const char* fn = "ntfs_extent_mft_record_map_ext";
  ntfs_volume* vol = base->vol;
  const uint64_t rec_no = ntfs_mref_record(mref);
  const uint16_t seq = ntfs_mref_seq(mref);
  lck_mtx_lock(base->extent_lock);
  ntfs_inode* ni = nullptr;
  for (int32_t i = 0; i < base->nr_extents; i++) {
    if (base->extent_inodes[i]->mft_no == rec_no) {
      ni = base->extent_inodes[i];
      break;
    }
  }
  if (ni != nullptr) {
    lck_mtx_unlock(base->extent_lock);
    ntfs_mft_record* m = nullptr;
    int err = ntfs_mft_record_map_ext(ni, &m, mft_locked);
    if (err != 0) {
      ntfs_log_error(fn, vol->mp, "Failed to map extent mft record (error %d).", err);
      return err;
    }
    if (seq != 0 && seq != m->sequence_number) {
      ntfs_mft_record_unmap(ni);
      ntfs_log_error(fn, vol->mp, "Found stale extent mft reference!  Corrupt file system.  Run chkdsk.");
      return Q_EIO;
    }
    *ext_ni = ni;
    *mrec = m;
    return 0;
  }
  int err = ntfs_extent_inode_get(base, mref, &ni);
  if (err != 0) {
    lck_mtx_unlock(base->extent_lock);
    return err;
  }
  ntfs_mft_record* m = nullptr;
  err = ntfs_mft_record_map_ext(ni, &m, mft_locked);
  if (err != 0) {
    lck_mtx_unlock(base->extent_lock);
    ntfs_log_error(fn, vol->mp, "Failed to map extent mft record (error %d).", err);
    ntfs_inode_reclaim(ni);
    return err;
  }
  // An extent record names its base and the reference its sequence number.
  if ((seq != 0 && seq != m->sequence_number) ||
      ntfs_mref_record(m->base_mft_record) != base->mft_no) {
    ntfs_mft_record_unmap(ni);
    lck_mtx_unlock(base->extent_lock);
    ntfs_log_error(fn, vol->mp, "Found stale extent mft reference!  Corrupt file system.  Run chkdsk.");
    ntfs_inode_reclaim(ni);
    return Q_EIO;
  }
  if (seq == 0) ni->seq_no = m->sequence_number;
  if (base->nr_extents % 4 == 0) {
    auto* grown = static_cast<ntfs_inode**>(kshim_alloc(sizeof(ntfs_inode*) * (base->nr_extents + 4)));
    if (grown == nullptr) {
      ntfs_mft_record_unmap(ni);
      lck_mtx_unlock(base->extent_lock);
      ntfs_log_error(fn, vol->mp, "Failed to allocate internal buffer.");
      ntfs_inode_reclaim(ni);
      return Q_ENOMEM;
    }
    if (base->extent_inodes != nullptr) {
      memcpy(grown, base->extent_inodes, sizeof(ntfs_inode*) * base->nr_extents);
      kshim_free(base->extent_inodes);
    }
    base->extent_inodes = grown;
  }
  base->extent_inodes[base->nr_extents++] = ni;
  lck_mtx_unlock(base->extent_lock);
  *ext_ni = ni;
  *mrec = m;
  return 0;
}

// ---- writing ------------------------------------------------------------------------

int ntfs_mft_record_write(ntfs_inode* ni, bool async, bool mft_locked) {
  const char* fn = "ntfs_mft_record_write";
  if (NIno(ni, NInoAttr)) panic("%s(): Called for attribute inode.\n", fn);
  ntfs_volume* vol = ni->vol;
  ntfs_inode* mft = vol->mft_ni;
  if (mft == nullptr || mft->vn == nullptr) {
    ntfs_log_warning(fn, vol->mp, "$MFT inode is missing from volume.");
    return Q_ENOTSUP;
  }
  int err = vnode_get(mft->vn);
  if (err != 0) {
    ntfs_log_error(fn, vol->mp, "Failed to get vnode for $MFT.");
    return err;
  }
  if (!mft_locked) lck_rw_lock_shared(mft->rl.lock);
  buf_t bp = buf_getblk(mft->vn, BufferOf(vol, ni->mft_no), static_cast<int>(vol->mft_io_size), 0, 0,
                        BLK_META | BLK_ONLYVALID);
  if (!mft_locked) lck_rw_unlock_shared(mft->rl.lock);
  if (bp == nullptr) {
    vnode_put(mft->vn);
    return 0;
  }
  if (buf_size(bp) != vol->mft_io_size) {
    ntfs_log_error(fn, vol->mp, "Buffer containing mft record 0x%llx has wrong size (0x%x instead of 0x%x).",
                   static_cast<unsigned long long>(ni->mft_no), buf_size(bp), vol->mft_io_size);
    NVolSetErrors(vol, "ntfs_mft", __LINE__);
    buf_brelse(bp);
    vnode_put(mft->vn);
    return Q_EIO;
  }
  if ((buf_flags(bp) & B_DELWRI) == 0) {
    buf_brelse(bp);
    vnode_put(mft->vn);
    return 0;
  }
  if (async) {
    buf_setfsprivate(bp, reinterpret_cast<void*>(NTFS_MFT_ASYNC_DIR_TAG));
    err = buf_bawrite(bp);
  } else {
    err = buf_bwrite(bp);
  }
  if (err != 0) {
    ntfs_log_error(fn, vol->mp, "Failed to write mft record 0x%llx (error %d).",
                   static_cast<unsigned long long>(ni->mft_no), err);
  }
  vnode_put(mft->vn);
  return err;
}

// ---- copies -------------------------------------------------------------------------

namespace {

// Copies len bytes at off of $MFT buffer bufno into out.  The caller holds
// the runlist lock of $MFT and a reference on its vnode.
int CopyOutOfBuffer(ntfs_volume* vol, ntfs_inode* mft, int64_t bufno, size_t off, size_t len, uint8_t* out) {
  buf_t bp = nullptr;
  int err = ntfs_mft_buffer_read(vol, mft, bufno, vol->mft_io_size, &bp);
  caddr_t data = nullptr;
  if (err == 0) err = buf_map(bp, &data);
  if (err == 0 && data == nullptr) err = Q_EIO;
  if (err == 0) {
    memcpy(out, data + off, len);
    buf_unmap(bp);
  }
  ReleaseBuffer(bp);
  return err;
}

}  // namespace

int ntfs_mft_record_copy(ntfs_volume* vol, uint64_t mft_no, uint8_t* out, bool mft_ref_held) {
  ntfs_inode* mft = vol->mft_ni;
  if (mft == nullptr || mft->vn == nullptr) return Q_EINVAL;
  if (!mft_ref_held) {
    int err = vnode_get(mft->vn);
    if (err != 0) return err;
  }
  int err = Q_ENOENT;
  lck_rw_lock_shared(mft->rl.lock);
  if (mft_no < static_cast<uint64_t>(RecordsInMft(vol))) {
    err = CopyOutOfBuffer(vol, mft, BufferOf(vol, mft_no), OffsetInBuffer(vol, mft_no), vol->mft_record_size, out);
  }
  lck_rw_unlock_shared(mft->rl.lock);
  if (!mft_ref_held) vnode_put(mft->vn);
  if (err == 0 && !ntfs_mft_record_is_valid(out, vol->mft_record_size, vol->mft_record_size)) err = Q_EIO;
  return err;
}

int ntfs_mft_record_copy_raw(ntfs_volume* vol, uint64_t mft_no, uint8_t* out) {
  ntfs_inode* mft = vol->mft_ni;
  if (mft == nullptr || mft->vn == nullptr) return Q_EINVAL;
  int err = vnode_get(mft->vn);
  if (err != 0) return err;
  lck_rw_lock_shared(mft->rl.lock);
  err = CopyOutOfBuffer(vol, mft, BufferOf(vol, mft_no), OffsetInBuffer(vol, mft_no), vol->mft_record_size, out);
  lck_rw_unlock_shared(mft->rl.lock);
  vnode_put(mft->vn);
  return err;
}

int ntfs_mft_record_copy_snap(ntfs_volume* vol, uint64_t mft_no, uint8_t* out, uint8_t* snapshot,
                              int64_t* snap_buffer, bool may_read, bool* from_snapshot,
                              bool mft_ref_held) {
  *from_snapshot = false;
  const int64_t bufno = BufferOf(vol, mft_no);
  if (!SeveralPerBuffer(vol) || snapshot == nullptr) {
    return ntfs_mft_record_copy(vol, mft_no, out, mft_ref_held);
  }
  if (*snap_buffer != bufno) {
    if (!may_read) return ntfs_mft_record_copy(vol, mft_no, out, mft_ref_held);
    ntfs_inode* mft = vol->mft_ni;
    if (mft == nullptr || mft->vn == nullptr) return Q_EINVAL;
    if (!mft_ref_held) {
      int err = vnode_get(mft->vn);
      if (err != 0) return err;
    }
    int err = Q_ENOENT;
    *snap_buffer = -1;
    lck_rw_lock_shared(mft->rl.lock);
    if (mft_no < static_cast<uint64_t>(RecordsInMft(vol))) {
      err = CopyOutOfBuffer(vol, mft, bufno, 0, vol->mft_io_size, snapshot);
      if (err == 0) *snap_buffer = bufno;
    }
    lck_rw_unlock_shared(mft->rl.lock);
    if (!mft_ref_held) vnode_put(mft->vn);
    if (err != 0) return err;
  } else {
    *from_snapshot = true;
  }
  memcpy(out, snapshot + OffsetInBuffer(vol, mft_no), vol->mft_record_size);
  if (!ntfs_mft_record_is_valid(out, vol->mft_record_size, vol->mft_record_size)) return Q_EIO;
  return 0;
}

// ---- $MFTMirr ------------------------------------------------------------------------

int ntfs_mft_mirror_sync(ntfs_volume* vol, uint32_t rec_no, const uint8_t* rec) {
  const char* fn = "ntfs_mft_mirror_sync";
  ntfs_inode* mirr = vol->mftmirr_ni;
  if (mirr == nullptr) {
    ntfs_log_error(fn, vol->mp, "Umount time mft mirror syncing is not implemented yet.  %s",
                   "Please report the volume this happened on to the maintainers.");
    return Q_ENOTSUP;
  }
  int err = 0;
  lck_rw_lock_shared(mirr->rl.lock);
  if (rec_no >= vol->mftmirr_size) panic("%s(): rec_no >= vol->mftmirr_size\n", fn);
  const uint32_t rec_size = vol->mft_record_size;
  daddr64_t blkno = rec_no;
  uint32_t bsize = rec_size;
  uint32_t in_block = 0;
  if (rec_size < vol->sector_size) {
    const uint32_t per_sector = vol->sector_size / rec_size;
    blkno = rec_no / per_sector;
    bsize = vol->sector_size;
    in_block = (rec_no % per_sector) * rec_size;
  }
  lck_spin_lock(mirr->size_lock);
  const int64_t init = mirr->initialized_size;
  lck_spin_unlock(mirr->size_lock);
  if (mirr->vn == nullptr || vnode_get(mirr->vn) != 0) {
    ntfs_log_error(fn, vol->mp, "Failed to get vnode for mft mirror.");
    err = Q_EIO;
  } else {
    if (static_cast<int64_t>((uint64_t{rec_no} + 1) * rec_size) > init) {
      ntfs_log_error(fn, vol->mp, "Write past the initialized size of mft mirror.");
      err = Q_EIO;
    } else {
      // Mirror buffers are addressed in units of the mirror inode's block size.
      const daddr64_t lblk = rec_size < vol->sector_size ? blkno : static_cast<daddr64_t>(rec_no);
      buf_t bp = buf_getblk(mirr->vn, lblk, static_cast<int>(bsize), 0, 0, BLK_META);
      if (bp == nullptr) {
        ntfs_log_error(fn, vol->mp, "Failed to get buffer of mft mirror record %lld.",
                       static_cast<long long>(rec_no));
        err = Q_EIO;
      } else {
        caddr_t data = nullptr;
        err = buf_map(bp, &data);
        if (err != 0 || data == nullptr) {
          if (err == 0) err = Q_EIO;
          ntfs_log_error(fn, vol->mp, "Failed to map buffer of mft mirror record %lld (error %d).",
                         static_cast<long long>(rec_no), err);
          buf_brelse(bp);
        } else {
          memcpy(data + in_block, rec, rec_size);
          int uerr = buf_unmap(bp);
          if (uerr != 0) {
            ntfs_log_error(fn, vol->mp, "Failed to unmap buffer of mft mirror record %lld (error %d).",
                           static_cast<long long>(rec_no), uerr);
          }
          // Waited for, whatever the primary's write: a failure of an
          // asynchronous write would be lost, and the copy must be on disk
          // before the primary it mirrors (the volume would otherwise read
          // as clean with the two differing).
          err = buf_bwrite(bp);
          if (err != 0) {
            ntfs_log_error(fn, vol->mp, "Failed to write buffer of mft mirror record %lld (error %d).",
                           static_cast<long long>(rec_no), err);
          }
        }
      }
    }
    vnode_put(mirr->vn);
  }
  lck_rw_unlock_shared(mirr->rl.lock);
  if (err != 0) {
    ntfs_log_error(fn, vol->mp,
                   "Failed to synchronize mft mirror (error code %d).  Volume will be left marked dirty "
                   "on unmount.  Run chkdsk.",
                   err);
    NVolSetErrors(vol, "ntfs_mft", __LINE__);
  }
  return err;
}

namespace {

// The update sequence array of a record, when well formed for `size`.
bool UsaOf(const uint8_t* rec, uint32_t size, uint16_t* ofs, uint16_t* count) {
  *ofs = ntfs_get_le16(rec + 4);
  *count = ntfs_get_le16(rec + 6);
  return size <= 4096 && size % NTFS_BLOCK_SIZE == 0 && *ofs > 7 && (*ofs & 1) == 0 &&
         *count == size / NTFS_BLOCK_SIZE + 1 && uint32_t{*ofs} + 2u * *count <= size;
}

}  // namespace

void ntfs_mirr_usn_save(ntfs_volume* vol, uint32_t rec_no, const uint8_t* rec, uint32_t size) {
  if (rec_no >= NTFS_MFT_MIRROR_RECORDS || vol->mirr_images == nullptr) return;
  ntfs_mirr_image& img = vol->mirr_images[rec_no];
  uint16_t ofs, count;
  if (!UsaOf(rec, size, &ofs, &count)) {
    img.valid = 0;
    return;
  }
  memcpy(img.bytes, rec, size);
  // The unprotected image: every saved word back at its sector's end.
  for (uint32_t i = 1; i < count; i++) {
    memcpy(img.bytes + i * NTFS_BLOCK_SIZE - 2, rec + ofs + 2 * i, 2);
  }
  img.size = size;
  img.usn = ntfs_get_le16(rec + ofs);
  img.valid = 1;
}

void ntfs_mirr_usn_keep(ntfs_volume* vol, uint32_t rec_no, uint8_t* rec, uint32_t size) {
  if (rec_no >= NTFS_MFT_MIRROR_RECORDS || vol->mirr_images == nullptr) return;
  if (ntfs_tunable(NTFS_TUN_mft_mirr_keep_usn) == 0) return;
  const ntfs_mirr_image& img = vol->mirr_images[rec_no];
  if (!img.valid || img.size != size) return;
  uint16_t ofs, count, iofs, icount;
  if (!UsaOf(rec, size, &ofs, &count) || !UsaOf(img.bytes, size, &iofs, &icount)) return;
  if (ofs != iofs || count != icount) return;
  const uint32_t usa_end = uint32_t{ofs} + 2u * count;
  if (memcmp(rec, img.bytes, ofs) != 0) return;
  if (memcmp(rec + usa_end, img.bytes + usa_end, size - usa_end) != 0) return;
  // The stamp raises the number by one (0xFFFE wraps to 1): start one below.
  const uint16_t keep = img.usn == 1 ? 0xFFFE : static_cast<uint16_t>(img.usn - 1);
  ntfs_put_le16(rec + ofs, keep);
  ntfs_stat_inc(NTFS_STAT_mft_mirr_usn_kept);
}

void ntfs_mft_buffer_capture(ntfs_volume* vol, uint64_t mft_no, uint8_t* rec, bool before) {
  if (vol->journal == nullptr || ntfs_tunable(NTFS_TUN_journal_bufrec) == 0) return;
  ntfs_stat_inc(NTFS_STAT_journal_bufrec_caps);
  // Before the change the record's present image goes in (it becomes the
  // undo image of a record new to the pool); after it the newest image
  // replaces it.
  j_capture_record(vol, mft_no, rec, before ? rec : nullptr);
}

// ---- $MFT buffers and read-ahead ---------------------------------------------------------

namespace {

// The size of the next window, in buffers (at most `ra`), from how much of
// the last one was used.  A window of which fewer than one buffer in eight
// was asked for before the next is scheduled halves the next, down to two
// buffers; one with at least half as many reads as buffers doubles it.  A
// walk over directories, which reads one record in a hundred (a directory's
// record and not those of its files, created after it), soon reads two
// buffers ahead instead of 32; a listing that reads every record keeps full
// windows.  REQUIRES: mft_ra_lock held.
int64_t NextWindow(ntfs_volume* vol, int64_t ra) {
  int64_t w = vol->mft_ra_win;
  if (w <= 0 || w > ra) {
    w = ra;
  } else if (vol->mft_ra_used * 8 < w) {
    w = std::max<int64_t>(w / 2, 2);
  } else if (vol->mft_ra_used * 2 >= w) {
    w = w * 2;
  }
  w = std::min(w, ra);
  vol->mft_ra_win = w;
  vol->mft_ra_used = 0;
  return w;
}

// Schedules the window of buffers from record `start` on, unless one is in flight.
void ScheduleReadAhead(ntfs_volume* vol, int64_t start, int64_t ra) {
  lck_mtx_lock(vol->mft_ra_lock);
  if (!vol->mft_ra_stopped && vol->mft_ra_inflight == 0 && vol->mft_ra_call != nullptr) {
    vol->mft_ra_start = start;
    vol->mft_ra_end = start + (vol->mft_io_records_mask + 1) * NextWindow(vol, ra);
    vol->mft_ra_inflight++;
    if (thread_call_enter(vol->mft_ra_call)) vol->mft_ra_inflight--;  // already pending
  }
  lck_mtx_unlock(vol->mft_ra_lock);
}

void ReadAheadDone(ntfs_volume* vol) {
  lck_mtx_lock(vol->mft_ra_lock);
  vol->mft_ra_inflight--;
  wakeup(&vol->mft_ra_inflight);
  lck_mtx_unlock(vol->mft_ra_lock);
}

// The read-ahead thread call: reads the scheduled window with one device
// read and fills the buffers of it that are not cached, checking their
// records' fixups as a normal read would.
void ReadAheadThread(thread_call_param_t p0, thread_call_param_t /*p1*/) {
  auto* vol = static_cast<ntfs_volume*>(p0);
  ntfs_inode* mft = vol->mft_ni;
  uint8_t* tmp = nullptr;
  lck_mtx_lock(vol->mft_ra_lock);
  const int64_t start = vol->mft_ra_start;
  const int64_t window = vol->mft_ra_win;
  const bool stopped = vol->mft_ra_stopped != 0;
  lck_mtx_unlock(vol->mft_ra_lock);
  if (stopped || mft == nullptr || mft->vn == nullptr) {
    ReadAheadDone(vol);
    return;
  }
  if (vnode_get(mft->vn) != 0) {
    ReadAheadDone(vol);
    return;
  }
  do {
    const uint32_t bsize = vol->mft_io_size;
    const int64_t stride = vol->mft_io_records_mask + 1;
    lck_spin_lock(mft->size_lock);
    const int64_t init = mft->initialized_size;
    lck_spin_unlock(mft->size_lock);
    const int64_t start_byte = start << vol->mft_record_size_shift;
    int64_t nbuf = std::min<int64_t>(window, 64);
    if (start_byte >= init) break;
    nbuf = std::min<int64_t>(nbuf, (init - start_byte) / bsize);
    if (nbuf < 2) break;
    // Already cached: the window stops here.
    buf_t first = buf_getblk(mft->vn, start, static_cast<int>(bsize), 0, 0, BLK_META | BLK_ONLYVALID);
    if (first != nullptr) {
      buf_brelse(first);
      lck_mtx_lock(vol->mft_ra_lock);
      vol->mft_ra_end = 0;
      lck_mtx_unlock(vol->mft_ra_lock);
      break;
    }
    const uint32_t started = vol->mft_writes_started.load();
    if (started != vol->mft_writes_completed.load()) {
      ntfs_stat_inc(NTFS_STAT_mft_ra_aborts);
      break;
    }
    lck_rw_lock_shared(mft->rl.lock);
    int64_t clusters = 0;
    const LCN lcn = ntfs_attr_vcn_to_lcn_nolock(mft, start_byte >> vol->cluster_size_shift, false, &clusters);
    lck_rw_unlock_shared(mft->rl.lock);
    if (lcn < 0) break;
    const int64_t in_cluster = start_byte & vol->cluster_size_mask;
    const int64_t contiguous = (clusters << vol->cluster_size_shift) - in_cluster;
    nbuf = std::min<int64_t>(nbuf, contiguous / bsize);
    if (nbuf < 2) break;
    const uint64_t bytes = static_cast<uint64_t>(nbuf) * bsize;
    tmp = static_cast<uint8_t*>(kshim_alloc(bytes));
    if (tmp == nullptr) break;
    buf_t raw = buf_alloc(vol->dev_vp);
    if (raw == nullptr) break;
    const int64_t dev_byte = (lcn << vol->cluster_size_shift) + in_cluster;
    buf_setblkno(raw, dev_byte >> vol->sector_size_shift);
    buf_setlblkno(raw, dev_byte >> vol->sector_size_shift);
    buf_setcount(raw, static_cast<uint32_t>(bytes));
    buf_setsize(raw, static_cast<uint32_t>(bytes));
    buf_setdataptr(raw, reinterpret_cast<uintptr_t>(tmp));
    buf_setflags(raw, B_READ);
    VNOP_STRATEGY(raw);
    const int err = buf_biowait(raw);
    buf_free(raw);
    if (err != 0) break;
    ntfs_stat_inc(NTFS_STAT_mft_ra_reads);
    for (int64_t i = 0; i < nbuf; i++) {
      buf_t bp = buf_getblk(mft->vn, start + i * stride, static_cast<int>(bsize), 0, 0, BLK_META);
      if (bp == nullptr) break;
      if (buf_valid(bp) || (buf_flags(bp) & B_DELWRI)) {
        buf_brelse(bp);
        ntfs_stat_inc(NTFS_STAT_mft_ra_skips);
        continue;
      }
      caddr_t data = nullptr;
      if (vol->mft_writes_started.load() != started || buf_map(bp, &data) != 0 || data == nullptr) {
        buf_markinvalid(bp);
        buf_brelse(bp);
        ntfs_stat_inc(NTFS_STAT_mft_ra_aborts);
        break;
      }
      memcpy(data, tmp + i * bsize, bsize);
      bool torn = false;
      for (uint32_t r = 0; r < bsize; r += vol->mft_record_size) {
        uint8_t* rec = reinterpret_cast<uint8_t*>(data) + r;
        const bool intact = ntfs_usa_check_after_read(rec, vol->mft_record_size) == 0;
        torn |= !intact;
        ntfs_home_note_read(mft, static_cast<uint64_t>(start + i * stride) + (r >> vol->mft_record_size_shift), rec,
                            vol->mft_record_size, intact);
      }
      buf_unmap(bp);
      if (torn) {
        // A later read reports the error.
        buf_markinvalid(bp);
        buf_brelse(bp);
        continue;
      }
      // Its device block, as a read of its own would have kept it: its
      // writes then map nothing under $MFT's runlist lock.
      buf_setblkno(bp, ntfs_device_block(vol, lcn, in_cluster + i * bsize));
      buf_setflags(bp, B_READ);
      buf_biodone(bp);  // marks the buffer valid
      buf_brelse(bp);
      ntfs_stat_inc(NTFS_STAT_mft_ra_bufs);
    }
  } while (false);
  if (tmp != nullptr) kshim_free(tmp);
  vnode_put(mft->vn);
  ReadAheadDone(vol);
}

}  // namespace

int ntfs_mft_buffer_read(ntfs_volume* vol, ntfs_inode* mft_ni, int64_t buffer_no, uint32_t size, buf_t* bp, bool ahead,
                         daddr64_t block) {
  *bp = nullptr;
  const auto read = [&] {
    return block != 0 ? kshim_buf_meta_bread_at(mft_ni->vn, buffer_no, static_cast<int>(size), block, bp)
                      : buf_meta_bread(mft_ni->vn, buffer_no, static_cast<int>(size), nullptr, bp);
  };
  if (!ahead || (!SeveralPerBuffer(vol) && vol->mft_io_size == vol->mft_record_size && vol->mft_ra_call == nullptr)) {
    return read();
  }
  const int64_t stride = vol->mft_io_records_mask + 1;
  const int32_t ra = ntfs_tunable(NTFS_TUN_mft_ra);
  buf_t cached = buf_getblk(mft_ni->vn, buffer_no, static_cast<int>(size), 0, 0, BLK_META | BLK_ONLYVALID);
  if (cached != nullptr) {
    *bp = cached;
    if (ra > 0) {
      lck_mtx_lock(vol->mft_ra_lock);
      const int64_t w = vol->mft_ra_end;
      const int64_t half = stride * (vol->mft_ra_win / 2);
      if (vol->mft_ra_start <= buffer_no && buffer_no < w) vol->mft_ra_used++;
      lck_mtx_unlock(vol->mft_ra_lock);
      if (w > 0 && w - half <= buffer_no && buffer_no < w) ScheduleReadAhead(vol, w, ra);
    }
    return 0;
  }
  if (ra > 0) {
    ScheduleReadAhead(vol, buffer_no + stride, ra);
    return read();
  }
  if (block != 0) return read();
  // The older read-ahead: up to 8 following buffers below the initialized size.
  lck_spin_lock(mft_ni->size_lock);
  const int64_t init = mft_ni->initialized_size;
  lck_spin_unlock(mft_ni->size_lock);
  daddr64_t blks[8];
  int sizes[8];
  int n = 0;
  for (int i = 1; i <= 8; i++) {
    const int64_t b = buffer_no + stride * i;
    if ((b << vol->mft_record_size_shift) + size > init) break;
    blks[n] = b;
    sizes[n] = static_cast<int>(size);
    n++;
  }
  return buf_meta_breadn(mft_ni->vn, buffer_no, static_cast<int>(size), blks, sizes, n, nullptr, bp);
}

int ntfs_mft_ra_init(ntfs_volume* vol) {
  vol->mft_ra_lock = lck_mtx_alloc_init(nullptr, nullptr);
  vol->mft_ra_call = thread_call_allocate(ReadAheadThread, vol);
  if (vol->mft_ra_lock == nullptr || vol->mft_ra_call == nullptr) return Q_ENOMEM;
  // Stopped until $MFT's runlist is whole: the bootstrap reads the records
  // of $MFT's later extents through $MFT while it is still adding their runs
  // to the runlist, which the read-ahead thread would read beside it.
  // ntfs_mount resumes it once the system files are loaded.
  vol->mft_ra_stopped = 1;
  return 0;
}

void ntfs_mft_ra_pause(ntfs_volume* vol) {
  if (vol->mft_ra_lock == nullptr) return;
  lck_mtx_lock(vol->mft_ra_lock);
  vol->mft_ra_stopped = 1;
  if (vol->mft_ra_call != nullptr && thread_call_cancel(vol->mft_ra_call)) vol->mft_ra_inflight--;
  while (vol->mft_ra_inflight > 0) {
    msleep(&vol->mft_ra_inflight, vol->mft_ra_lock, 0, "ntfs_mft_ra_stop", nullptr);
  }
  lck_mtx_unlock(vol->mft_ra_lock);
}

void ntfs_mft_ra_resume(ntfs_volume* vol) {
  if (vol->mft_ra_lock == nullptr) return;
  lck_mtx_lock(vol->mft_ra_lock);
  vol->mft_ra_stopped = 0;
  lck_mtx_unlock(vol->mft_ra_lock);
}

void ntfs_mft_ra_stop(ntfs_volume* vol) {
  if (vol->mft_ra_lock == nullptr) return;
  ntfs_mft_ra_pause(vol);
  if (vol->mft_ra_call != nullptr) {
    thread_call_cancel_wait(vol->mft_ra_call);
    thread_call_free(vol->mft_ra_call);
    vol->mft_ra_call = nullptr;
  }
  lck_mtx_free(vol->mft_ra_lock, nullptr);
  vol->mft_ra_lock = nullptr;
}
