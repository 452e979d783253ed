// File reads, page-in, compressed reads through page lists, and the access
// time rule of reads.

#include "ntfs/driver/ntfs_read.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>

#include "kvfs/kpi/kern_misc.h"
#include "kvfs/kpi/vnode.h"
#include "kvfs/kshim_fatal.h"
#include "ntfs/core/ntfs_log.h"
#include "ntfs/driver/ntfs_attr.h"
#include "ntfs/driver/ntfs_compress.h"
#include "ntfs/driver/ntfs_page.h"
#include "ntfs/driver/ntfs_strategy.h"
#include "ntfs/driver/ntfs_sysctl.h"
#include "ntfs/driver/ntfs_volume.h"
#include "ntfs/layout/ntfs_attr_record.h"
#include "ntfs/layout/ntfs_compressed.h"
#include "platform/errno/qerrno.h"

namespace {

using ull = unsigned long long;

// Bounds one pass at 256 MiB, so the count, and the part of it handed to uiomove as an int, cannot
// overflow however large the request is.
constexpr int64_t kMaxCompressedChunk = int64_t{256} << 20;

// An attribute inode hands over to the file it belongs to, where the times and the mode are kept.
// One without a base, or a plain file inode, stands for itself.
ntfs_inode* BaseOf(ntfs_inode* ni) {
  return NIno(ni, NInoAttr) && ni->base_ni != nullptr ? ni->base_ni : ni;
}

// The size is copied under its spin lock, so a caller gets one consistent value. It may be out of
// date once the lock is dropped, hence callers take it once and work from that copy.
int64_t DataSize(ntfs_inode* ni) {
  lck_spin_lock(ni->size_lock);
  const int64_t s = ni->data_size;
  lck_spin_unlock(ni->size_lock);
  return s;
}

// A lock value that is neither shared nor exclusive means nothing was taken, and nothing is
// released.
void Unlock(ntfs_inode* ni, int lock) {
  if (lock == NTFS_LOCK_SHARED) {
    lck_rw_unlock_shared(ni->lock);
  } else if (lock == NTFS_LOCK_EXCLUSIVE) {
    lck_rw_unlock_exclusive(ni->lock);
  }
}

// Strict comparison: equal times are not later, so an access time equal to the last change still
// counts as due for an update.
bool Later(const ntfs_time& a, const ntfs_time& b) {
  return a.tv_sec > b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec > b.tv_nsec);
}

// Gives back the pages of [0, npages) of a compressed read's list in runs of
// equal treatment.
void ReleasePages(upl_t upl, upl_page_info_t* pl, int npages, bool nocache, bool failed) {
  // Neighbouring pages with the same valid and dirty state go back in one call. With pages 0 and 1
  // valid and clean and page 2 dirty, the runs are [0, 2) and [2, 3). The state is read before the
  // run is given back, since the entries describe pages the list still holds.
  int i = 0;
  while (i < npages) {
    const bool valid = upl_valid_page(pl, i);
    const bool dirty = upl_dirty_page(pl, i);
    int flags;
    bool commit;
    // After a failure nothing is committed, because a page that was not valid before may hold
    // partly filled data. Such pages are dumped; valid ones are kept apart from them by the other
    // abort flag, unless the read is uncached and they are clean.
    if (failed) {
      commit = false;
      flags = (valid && (!nocache || dirty)) ? NTFS_UPL_ABORT_FREE : NTFS_UPL_ABORT_DUMP;
    } else if (nocache && !dirty) {
      // An uncached read leaves no clean page behind, even one that was just filled successfully.
      commit = false;
      flags = NTFS_UPL_ABORT_DUMP;
    } else {
      // A dirty page must stay dirty through the commit, or its changes would never reach the
      // volume. A page that was not valid has just been filled and enters the cache as new.
      commit = true;
      flags = dirty ? NTFS_UPL_COMMIT_DIRTY : valid ? NTFS_UPL_COMMIT_CLEAN : NTFS_UPL_COMMIT_NEW;
    }
    int j = i + 1;
    while (j < npages) {
      const bool v = upl_valid_page(pl, j);
      const bool d = upl_dirty_page(pl, j);
      if (v != valid || d != dirty) break;
      j++;
    }
    const uint32_t off = static_cast<uint32_t>(i) * static_cast<uint32_t>(PAGE_SIZE);
    const uint32_t len = static_cast<uint32_t>(j - i) * static_cast<uint32_t>(PAGE_SIZE);
    if (commit) {
      ubc_upl_commit_range(upl, off, len, flags);
    } else {
      ubc_upl_abort_range(upl, off, len, flags);
    }
    i = j;
  }
}

}  // namespace

// Only the unnamed view of a file can be elsewhere. A reparse point alone is not enough: one of
// the offline or recall attributes must be set too, and then the tag decides, so other reparse
// points are read normally.
bool ntfs_inode_data_elsewhere(const ntfs_inode* ni) {
  if (NIno(ni, NInoAttr) || NIno(ni, NInoRaw)) return false;
  const uint32_t fa = ntfs_inode_attributes(ni);
  if (!(fa & FILE_ATTR_REPARSE_POINT)) return false;
  if (!(fa & (FILE_ATTR_OFFLINE | FILE_ATTR_RECALL_ON_OPEN | FILE_ATTR_RECALL_ON_DATA_ACCESS))) {
    return false;
  }
  return ntfs_reparse_tag_is_offline(ni->reparse_tag);
}

// Attribute and raw inodes are excluded, so their reads take the ordinary paths even when the file
// itself is WOF-compressed.
bool ntfs_inode_is_wof(const ntfs_inode* ni) {
  return !NIno(ni, NInoAttr) && !NIno(ni, NInoRaw) &&
         (ntfs_inode_attributes(ni) & FILE_ATTR_REPARSE_POINT) && ni->reparse_tag == IO_REPARSE_TAG_WOF;
}

// NTFS stores times in units of 100 ns, so the nanoseconds are cut to that step: 123456789 becomes
// 123456700. A time kept in memory then equals the same time read back from disk.
ntfs_time ntfs_time_now(void) {
  timespec ts;
  kshim_nanotime(&ts);
  return {static_cast<int64_t>(ts.tv_sec), static_cast<int64_t>(ts.tv_nsec) / 100 * 100};
}

// With bit 128 of the tunable clear, each read counts. With it set, an access time later than both
// change times and under a day (86400 s) old is left alone. Otherwise it is updated only in the
// two dirty states tested below, so that a read in another state does not cause a metadata write.
bool ntfs_atime_should_update(ntfs_volume* vol, ntfs_inode* ni) {
  if (!(ntfs_tunable(NTFS_TUN_c3_order) & 128)) return true;
  ntfs_inode* base = BaseOf(ni);
  const ntfs_time now = ntfs_time_now();
  const ntfs_time atime = ntfs_time_get(base->last_access_time);
  if (Later(atime, ntfs_time_get(base->last_data_change_time)) &&
      Later(atime, ntfs_time_get(base->last_mft_change_time)) && now.tv_sec - atime.tv_sec < 86400) {
    return false;
  }
  const uint32_t state = vol->dirty_state.load(std::memory_order_acquire);
  return state == NTFS_DIRTY_OFF || state == NTFS_DIRTY_DIRTY;
}

// Finds or creates the inode that shows the same attribute's stored bytes, undecoded. The caller
// gets it referenced and locked as asked, and must return it through ntfs_raw_inode_put with the
// same lock value.
int ntfs_raw_inode_get(ntfs_inode* ni, int lock, ntfs_inode** raw) {
  if (NIno(ni, NInoRaw)) panic("%s(): Function called for raw inode.\n", "ntfs_raw_inode_get");
  ntfs_inode* base = BaseOf(ni);
  const ntfschar* name = ni->name_len != 0 ? ni->name : AT_NO_NAME;
  return ntfs_attr_inode_get_or_create(base, ni->type, name, ni->name_len,
                                       ni->vn != nullptr && vnode_issystem(ni->vn), true,
                                       NTFS_XATTR_REPLACE, lock, raw);
}

void ntfs_raw_inode_put(ntfs_inode* raw, int lock) {
  // The lock goes first: it lives in the inode, which the vnode reference keeps alive.
  Unlock(raw, lock);
  vnode_put(raw->vn);
}

// With locked set the caller already holds the inode's lock, and it is neither taken nor dropped
// here. Progress is reported through the uio, which may have advanced even when an error is
// returned.
int ntfs_read(ntfs_inode* ni, uio_t uio, int ioflags, bool locked) {
  const char* fn = "ntfs_read";
  ntfs_volume* vol = ni->vol;
  const int64_t start_offset = uio_offset(uio);
  const int64_t start_count = uio_resid(uio);
  if (!locked) lck_rw_lock_shared(ni->lock);
  int err = 0;
  if (NIno(ni, NInoDeleted)) {
    err = Q_ENOENT;
    goto out;
  }
  {
    const int64_t o = uio_offset(uio);
    const int64_t n = uio_resid(uio);
    // The smaller of the two sizes is the end of file for the whole read, so a size change in
    // progress cannot expose bytes beyond either.
    const int64_t s = std::min<int64_t>(ubc_getsize(ni->vn), DataSize(ni));
    if (n == 0) goto out;
    // Tested before the end-of-file check, so such a file answers EIO at any offset instead of
    // looking empty; only a zero-length read succeeds.
    if (ntfs_inode_data_elsewhere(ni)) {
      ntfs_log_warning(fn, vol->mp,
                       "Mft_no 0x%llx: the data is not on this volume (reparse tag 0x%x, "
                       "attributes 0x%x: a cloud file not downloaded or deduplicated).  Returning EIO.",
                       static_cast<ull>(ni->mft_no), ni->reparse_tag, ntfs_inode_attributes(ni));
      err = Q_EIO;
      goto out;
    }
    // Reading at or past the end is a success that moves nothing.
    if (o >= s) goto out;
    if (o < 0) {
      err = Q_EINVAL;
      goto out;
    }
    if (NIno(ni, NInoEncrypted)) {
      ntfs_log_warning(fn, vol->mp, "Denying access to encrypted attribute (EACCES).");
      err = Q_EACCES;
      goto out;
    }
    // WOF comes first because its data is found through the inode's WOF state, whatever flags the
    // stream itself carries.
    if (ntfs_inode_is_wof(ni)) {
      err = ntfs_vnop_read_compressed(ni, uio, s, ioflags);
      if (err) ntfs_log_error(fn, vol->mp, "Failed (WOF read, error %d).", err);
    } else if (NIno(ni, NInoNonResident) && NIno(ni, NInoCompressed) && !NIno(ni, NInoRaw)) {
      err = ntfs_vnop_read_compressed(ni, uio, s, ioflags);
      if (err) ntfs_log_error(fn, vol->mp, "Failed (ntfs_vnop_read_compressed(), error %d).", err);
    } else if (NIno(ni, NInoNonResident)) {
      // Records with multi-sector protection need the completion callback to process them after
      // the transfer; other streams need none.
      err = cluster_read_ext(ni->vn, uio, s, ioflags,
                             NIno(ni, NInoMstRecords) ? ntfs_cluster_iodone : nullptr, nullptr);
      if (err) {
        ntfs_log_error(fn, vol->mp,
                       "Failed for file inode 0x%llx, start offset 0x%llx, start count 0x%llx, now "
                       "offset 0x%llx, now count 0x%llx, ioflags 0x%x (cluster_read_ext(), error %d).",
                       static_cast<ull>(ni->mft_no), static_cast<ull>(start_offset),
                       static_cast<ull>(start_count), static_cast<ull>(uio_offset(uio)),
                       static_cast<ull>(uio_resid(uio)), ioflags, err);
      }
    } else {
      // A resident value is served from page 0 alone. With s = 700, an offset of 100 and 1000
      // bytes asked for, c is 600.
      int64_t c = std::min<int64_t>(s - o, n);
      if (c > PAGE_SIZE) {
        ntfs_log_warning(fn, vol->mp, "Unexpected count 0x%llx > PAGE_SIZE 0x%x, overriding it to PAGE_SIZE.",
                         static_cast<ull>(c), static_cast<unsigned>(PAGE_SIZE));
        c = PAGE_SIZE;
      }
      int resid = static_cast<int>(c);
      // Copies what is already cached, advancing the uio and lowering resid. Only a remainder
      // makes the page be mapped and filled below.
      err = cluster_copy_ubc_data(ni->vn, uio, &resid, 0);
      if (err) {
        ntfs_log_error(fn, vol->mp, "cluster_copy_ubc_data() failed (error %d).", err);
      } else if (resid > 0) {
        if (resid != c) {
          ntfs_log_warning(fn, vol->mp, "Unexpected partial transfer from cached page (size 0x%llx, count 0x%x).",
                           static_cast<ull>(s), static_cast<unsigned>(resid));
        }
        upl_t upl;
        upl_page_info_t* pl;
        uint8_t* addr;
        err = ntfs_page_map_ext(ni, 0, &upl, &pl, &addr, true, false);
        if (err) {
          ntfs_log_error(fn, vol->mp, "Failed to map page (error %d).", err);
        } else {
          // Taken again from the uio, as a partial copy above may have moved it. The page maps
          // file offset 0, so the file offset is also the offset in the page.
          const int64_t at = uio_offset(uio);
          err = uiomove(reinterpret_cast<const char*>(addr + at), resid, uio);
          if (err) ntfs_log_error(fn, vol->mp, "uiomove() failed (error %d).", err);
          ntfs_page_unmap(ni, upl, pl, false);
        }
      }
    }
  }
  // Access time: a read that moved data on a writable volume.
  if (uio_offset(uio) > start_offset && !NVolReadOnly(vol) && vol->mp != nullptr &&
      !(vfs_flags(vol->mp) & MNT_NOATIME)) {
    // Reached after a failed read too, as long as some bytes were moved. The times belong to the
    // base inode, even when a named data stream was read.
    ntfs_inode* base = BaseOf(ni);
    const bool data_inode = !NIno(ni, NInoAttr) || ni->type == AT_DATA;
    // Records 0 to 11 count as system files from major version 2 on, 0 to 10 before it. The root
    // directory is the exception and gets access times.
    const uint64_t system_limit = vol->major_ver >= 2 ? 11 : 10;
    const bool system = base->mft_no <= system_limit && base->mft_no != FILE_root;
    if (!S_ISLNK(base->mode) && data_inode && !system && ntfs_atime_should_update(vol, ni)) {
      ntfs_time_set(base->last_access_time, ntfs_time_now());
      // The new time is only marked here; a later sync of the inode writes it.
      NInoSet(base, NInoTimesDirty);
    }
  }
out:
  if (!locked) lck_rw_unlock_shared(ni->lock);
  return err;
}

// The caller holds the inode's lock and passes s as the end of data. Each pass builds a page list
// over whole compression units, has it filled, copies out the wanted part and gives the pages
// back.
int ntfs_vnop_read_compressed(ntfs_inode* ni, uio_t uio, int64_t s, int ioflags) {
  const char* fn = "ntfs_vnop_read_compressed";
  ntfs_volume* vol = ni->vol;
  ntfs_inode* raw = nullptr;
  const bool wof = ntfs_inode_is_wof(ni);
  if (wof) {
    if (ni->wof == nullptr) return Q_EIO;
  } else {
    if (ni->type != AT_DATA || !NIno(ni, NInoNonResident) || !NIno(ni, NInoCompressed) ||
        NIno(ni, NInoEncrypted) || NIno(ni, NInoRaw)) {
      panic("%s(): Called for inappropriate inode.\n", fn);
    }
    // The raw inode is locked after the decoded one, and page-in keeps the same order. It stays
    // locked over all passes, so the stored bytes and their size hold still.
    const int err = ntfs_raw_inode_get(ni, NTFS_LOCK_SHARED, &raw);
    if (err) {
      ntfs_log_error(fn, vol->mp, "Failed to get raw inode (error %d).", err);
      return err;
    }
    if (!NIno(raw, NInoRaw)) panic("%s(): Requested raw inode but got non-raw one.\n", fn);
    const int64_t ubc = ubc_getsize(raw->vn);
    const int64_t ds = DataSize(raw);
    // Stored data is read through the raw vnode's cache, so a cache size that disagrees with the
    // attribute would give wrong or missing input to the decompressor.
    if (ubc != ds) {
      ntfs_log_error(fn, vol->mp, "Raw inode 0x%llx UBC size 0x%llx differs from its data size 0x%llx.",
                     static_cast<ull>(raw->mft_no), static_cast<ull>(ubc), static_cast<ull>(ds));
      ntfs_raw_inode_put(raw, NTFS_LOCK_SHARED);
      return Q_EIO;
    }
  }
  int err = 0;
  int64_t o = uio_offset(uio);
  if (uio_resid(uio) == 0 || o >= s) goto done;
  if (o < 0) {
    err = Q_EINVAL;
    goto done;
  }
  {
    // Either vnode being uncached makes the whole read uncached, as both hold the same data in
    // different forms.
    if (vnode_isnocache(ni->vn) || (raw != nullptr && vnode_isnocache(raw->vn))) {
      ioflags |= NTFS_IO_NOCACHE | NTFS_IO_NOREADAHEAD;
    }
    const bool nocache = ioflags & NTFS_IO_NOCACHE;
    const int64_t unit = wof ? ntfs_wof_chunk_size(ni) : ni->compression_block_size;
    // Units smaller than a page are widened to a page, because a page list can only cover whole
    // pages.
    const int64_t align = std::max<int64_t>(PAGE_SIZE, unit);
    while (o < s && uio_resid(uio) > 0) {
      int64_t count = std::min<int64_t>({s - o, uio_resid(uio), kMaxCompressedChunk});
      if (!nocache) {
        int resid = static_cast<int>(std::min<int64_t>(count, INT32_MAX));
        // Serves the leading cached pages without decompressing anything. It moves the uio, so
        // offset and count are worked out again afterwards.
        err = cluster_copy_ubc_data(ni->vn, uio, &resid, 0);
        if (err) {
          ntfs_log_error(fn, vol->mp, "cluster_copy_ubc_data() failed (error %d).", err);
          break;
        }
        if (uio_resid(uio) == 0) break;
        o = uio_offset(uio);
        if (o >= s) break;
        count = std::min<int64_t>({s - o, uio_resid(uio), kMaxCompressedChunk});
      }
      // With 4096-byte pages, a 65536-byte unit, o = 70000, count = 1000 and s = 71000, start is
      // 65536 and length first rounds to 65536. The end of data then cuts it to 8192, two pages,
      // and the copy starts 4464 bytes into the mapping.
      const int64_t start = o / align * align;
      int64_t length = (o - start + count + align - 1) / align * align;
      length = std::min<int64_t>(length, kshim_max_io_size());
      length = std::min<int64_t>(length, (s - start + PAGE_MASK) & ~PAGE_MASK);
      upl_t upl = nullptr;
      upl_page_info_t* pl = nullptr;
      err = ubc_create_upl(ni->vn, start, static_cast<int>(length), &upl, &pl, UPL_SET_LITE);
      if (err) {
        ntfs_log_error(fn, vol->mp, "Failed to get page list (error %d).", err);
        err = Q_EIO;
        break;
      }
      const int npages = static_cast<int>(length / PAGE_SIZE);
      vm_offset_t va;
      err = ubc_upl_map(upl, &va);
      if (err) {
        ntfs_log_error(fn, vol->mp, "Failed to map page list (error %d).", err);
        ReleasePages(upl, pl, npages, nocache, true);
        err = Q_EIO;
        break;
      }
      auto* addr = reinterpret_cast<uint8_t*>(va);
      if (wof) {
        err = ntfs_wof_fill(ni, start, length, addr, pl, s);
      } else {
        err = ntfs_read_compressed(ni, raw, start, length, addr, pl, ioflags);
      }
      if (err) {
        ntfs_log_error(fn, vol->mp, "Failed to decompress data (error %d).", err);
      } else {
        // The I/O size limit may have shortened the list below the count, in which case this pass
        // moves less and the loop goes on from the new offset.
        const int64_t move = std::min<int64_t>({length - (o - start), count, s - o});
        err = uiomove(reinterpret_cast<const char*>(addr + (o - start)), static_cast<int>(move), uio);
        if (err) ntfs_log_error(fn, vol->mp, "uiomove() failed (error %d).", err);
      }
      const int uerr = ubc_upl_unmap(upl);
      if (uerr) {
        ntfs_log_error(fn, vol->mp, "ubc_upl_unmap() failed (error %d).", uerr);
        // An earlier error is kept, since it tells more than the failed unmapping.
        if (!err) err = Q_EIO;
      }
      ReleasePages(upl, pl, npages, nocache, err != 0);
      if (err) break;
      o = uio_offset(uio);
    }
  }
done:
  if (raw != nullptr) ntfs_raw_inode_put(raw, NTFS_LOCK_SHARED);
  return err;
}

// Unless the caller said no-commit, every page of the range is committed or aborted by the time
// this returns, once a page list was given.
int ntfs_pagein(ntfs_inode* ni, int64_t offset, int64_t size, upl_t upl, uint32_t upl_offset,
                int flags) {
  const char* fn = "ntfs_pagein";
  ntfs_volume* vol = ni->vol;
  const bool locked = flags & NTFS_PAGEIN_LOCKED;
  const bool nocommit = flags & UPL_NOCOMMIT;
  // The lock flag is private to this driver and must not reach the cluster layer with the others.
  flags &= ~NTFS_PAGEIN_LOCKED;
  int err = 0;
  if (upl == nullptr) {
    ntfs_log_error(fn, vol->mp, "NULL page list passed in (error EINVAL).");
    return Q_EINVAL;
  }
  if (S_ISDIR(ni->mode) && !NIno(ni, NInoAttr)) {
    ntfs_log_error(fn, vol->mp, "Called for directory vnode.");
    err = Q_EISDIR;
    // The lock is not taken yet, so the exit that would release it is passed over.
    goto fail_unlocked;
  }
  if (!locked) lck_rw_lock_shared(ni->lock);
  if (NIno(ni, NInoDeleted)) {
    err = Q_ENOENT;
    goto fail;
  }
  for (;;) {
    // Read again on each pass, since the attribute may have changed when a resident read asks for
    // a retry.
    const int64_t S = ubc_getsize(ni->vn);
    bool copy_path = false;
    if (ni->type != AT_INDEX_ALLOCATION) {
      if (NIno(ni, NInoEncrypted)) {
        if (ni->type != AT_DATA) panic("%s(): Encrypted non-data attribute.\n", fn);
        ntfs_log_warning(fn, vol->mp, "Denying access to encrypted attribute (EACCES).");
        err = Q_EACCES;
        goto fail;
      }
      if (ntfs_inode_is_wof(ni)) {
        copy_path = true;
      } else if (NIno(ni, NInoCompressed) && !NIno(ni, NInoRaw) && NIno(ni, NInoNonResident)) {
        if (ni->type != AT_DATA) panic("%s(): Compressed non-data attribute.\n", fn);
        copy_path = true;
      }
    }
    if (!copy_path && NIno(ni, NInoNonResident)) {
      err = cluster_pagein_ext(ni->vn, upl, upl_offset, offset, static_cast<int>(size), S, flags,
                               (NIno(ni, NInoMstRecords) || NIno(ni, NInoEncrypted))
                                   ? ntfs_cluster_iodone
                                   : nullptr,
                               nullptr);
      if (err) ntfs_log_error(fn, vol->mp, "Failed (cluster_pagein_ext(), error %d).", err);
      if (!locked) lck_rw_unlock_shared(ni->lock);
      // The cluster layer finishes the page list itself, also on error, so the abort at the end
      // must not run.
      return err;
    }
    // The copy path: WOF, compressed and resident data.
    if (offset < 0 || offset >= S) {
      err = Q_EINVAL;
      goto fail;
    }
    if ((offset & PAGE_MASK) || (upl_offset & PAGE_MASK) || (size & PAGE_MASK)) {
      err = Q_EINVAL;
      goto fail;
    }
    const int64_t wanted = std::min<int64_t>(S - offset, size);
    if (!nocommit) {
      // Pages wholly past the end are given up now. With 4096-byte pages, 5000 bytes left and a
      // size of 16384, keep is 8192 and the last 8192 bytes are aborted. Shrinking size keeps the
      // later commit or abort from touching them twice.
      const int64_t keep = (wanted + PAGE_MASK) & ~PAGE_MASK;
      if (keep < size) {
        ubc_upl_abort_range(upl, upl_offset + static_cast<uint32_t>(keep),
                            static_cast<uint32_t>(size - keep), NTFS_UPL_ABORT_ERROR);
        size = keep;
      }
    }
    vm_offset_t va;
    err = ubc_upl_map(upl, &va);
    if (err) {
      ntfs_log_error(fn, vol->mp, "ubc_upl_map() failed (error %d).", err);
      err = Q_EIO;
      goto fail;
    }
    // The mapping begins at the start of the list, not at the requested range.
    uint8_t* addr = reinterpret_cast<uint8_t*>(va) + upl_offset;
    if (ntfs_inode_is_wof(ni)) {
      err = ntfs_wof_fill(ni, offset, size, addr, nullptr, offset + wanted);
    } else if (NIno(ni, NInoCompressed) && NIno(ni, NInoNonResident)) {
      ntfs_inode* raw = nullptr;
      err = ntfs_raw_inode_get(ni, NTFS_LOCK_SHARED, &raw);
      if (err == 0) {
        int ioflags = 0;
        if (vnode_isnocache(ni->vn) || vnode_isnocache(raw->vn)) {
          ioflags |= NTFS_IO_NOCACHE | NTFS_IO_NOREADAHEAD;
        }
        err = ntfs_read_compressed(ni, raw, offset, size, addr, nullptr, ioflags);
        if (err) ntfs_log_error(fn, vol->mp, "ntfs_read_compressed() failed (error %d).", err);
        ntfs_raw_inode_put(raw, NTFS_LOCK_SHARED);
      }
    } else {
      err = ntfs_resident_value_read(ni, offset, static_cast<uint32_t>(size), addr);
      // EAGAIN is no failure here, only the signal to choose the path again, so it is not logged.
      if (err && err != Q_EAGAIN) {
        ntfs_log_error(fn, vol->mp, "ntfs_resident_attr_read() failed (error %d).", err);
      }
    }
    // Unmapped before the retry as well, because the next pass may map the list again or hand it
    // to the cluster layer.
    const int uerr = ubc_upl_unmap(upl);
    if (uerr) {
      ntfs_log_error(fn, vol->mp, "ubc_upl_unmap() failed (error %d).", uerr);
      if (!err) err = Q_EIO;
    }
    if (err == Q_EAGAIN) continue;  // the attribute became non-resident: again
    if (err) goto fail;
    if (!nocommit) {
      ubc_upl_commit_range(upl, upl_offset, static_cast<uint32_t>(size), UPL_COMMIT_FREE_ON_EMPTY);
    }
    if (!locked) lck_rw_unlock_shared(ni->lock);
    return 0;
  }
fail:
  if (!locked) lck_rw_unlock_shared(ni->lock);
fail_unlocked:
  if (!nocommit) {
    // A shortage of memory says nothing about the data, so those pages are not aborted with the
    // error flag.
    ubc_upl_abort_range(upl, upl_offset, static_cast<uint32_t>(size),
                        err == Q_ENOMEM ? NTFS_UPL_ABORT_FREE : NTFS_UPL_ABORT_ERROR);
  }
  ntfs_log_error(fn, vol->mp, "Failed (error %d).", err);
  return err;
}
