// Single-page access to an inode's data through the page cache.

#include "ntfs/driver/ntfs_page.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>

#include "kvfs/kpi/vnode.h"
#include "kvfs/kshim_fatal.h"
#include "ntfs/core/ntfs_log.h"
#include "ntfs/driver/ntfs_inode.h"
#include "ntfs/driver/ntfs_journal.h"
#include "ntfs/driver/ntfs_jdiag.h"
#include "ntfs/driver/ntfs_read.h"
#include "ntfs/driver/ntfs_sysctl.h"
#include "ntfs/driver/ntfs_volume.h"
#include "ntfs/layout/ntfs_attr_record.h"
#include "platform/errno/qerrno.h"

namespace {

// Takes the smaller of the page cache's size and the data size, so an offset below the result lies
// inside both when they differ. size_lock guards the read of data_size only.
int64_t ReadableSize(ntfs_inode* ni) {
  lck_spin_lock(ni->size_lock);
  const int64_t data_size = ni->data_size;
  lck_spin_unlock(ni->size_lock);
  return std::min<int64_t>(ubc_getsize(ni->vn), data_size);
}

}  // namespace

// Without the null test, an index allocation with no base inode would match on a volume that has
// no deleted_ni.
bool ntfs_page_is_deleted_index(const ntfs_inode* ni) {
  const ntfs_volume* vol = ni->vol;
  return vol->deleted_ni != nullptr && ni->type == AT_INDEX_ALLOCATION && ni->base_ni == vol->deleted_ni;
}

void ntfs_page_index_event(ntfs_inode* ni, uint32_t kind, uint64_t page, uint64_t bits) {
  if (!jdiag_on() || ni->vn == nullptr) return;
  lck_spin_lock(ni->size_lock);
  const uint64_t data_size = static_cast<uint64_t>(ni->data_size);
  lck_spin_unlock(ni->size_lock);
  // The fields are packed by shifts: record 5 and page 2 give 0x5000002. The data size fills bits
  // 16 to 39, so of the page cache's size only the low 24 bits survive above it.
  jdiag_event(kind, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(ni->vn)), ni->mft_no << 24 | (page & 0xFFFFFF),
              static_cast<uint64_t>(ubc_getsize(ni->vn)) << 40 | (data_size & 0xFFFFFF) << 16 | (bits & 0xFFFF));
}

void ntfs_page_deleted_index_event(ntfs_inode* ni, uint32_t kind, uint64_t page, uint64_t bits) {
  if (ntfs_page_is_deleted_index(ni)) ntfs_page_index_event(ni, kind, page, bits);
}

// The steps run in a fixed order: check the offset, take the page, read it if needed, map it, then
// show it to the journal. *pl and *addr are set only on success; on failure *upl stays null and
// the page has been given back.
int ntfs_page_map_ext(ntfs_inode* ni, int64_t offset, upl_t* upl, upl_page_info_t** pl,
                      uint8_t** addr, bool uptodate, bool rw) {
  mount_t mp = ni->vol->mp;
  if (offset & PAGE_MASK) {
    panic("%s() called with non page aligned offset (0x%llx).", "ntfs_page_map_ext",
          static_cast<unsigned long long>(offset));
  }
  *upl = nullptr;
  const int64_t size = ReadableSize(ni);
  // A regular file: a file's unnamed data or a named $DATA stream.
  const bool regular = NIno(ni, NInoAttr) ? ni->type == AT_DATA : S_ISREG(ni->mode);
  const bool empty_file = offset == 0 && size == 0 && regular;
  // With a size of 4097 the page at 4096 can be mapped; with a size of 4096 it cannot, as no byte
  // of it lies inside the data.
  if (offset >= size && !empty_file) {
    ntfs_log_error("ntfs_page_map_ext", mp,
                   "Offset 0x%llx is outside the end of the attribute (0x%llx).",
                   static_cast<unsigned long long>(offset), static_cast<unsigned long long>(size));
    return Q_EINVAL;
  }
  upl_t u = nullptr;
  upl_page_info_t* p = nullptr;
  int err = ubc_create_upl(ni->vn, offset, static_cast<int>(PAGE_SIZE), &u, &p,
                           UPL_SET_LITE | (rw ? UPL_WILL_MODIFY : 0));
  if (err) {
    ntfs_log_error("ntfs_page_map_ext", mp, "Failed to get page (error %d).", err);
    return Q_EIO;
  }
  // The read is waited for and leaves the page list uncommitted, since this function still has to
  // map it. NTFS_PAGEIN_LOCKED goes along because the caller already holds the inode's lock.
  // Without `uptodate` an invalid page is mapped as it is, and the caller must fill or dump it.
  if (uptodate && !upl_valid_page(p, 0)) {
    err = ntfs_pagein(ni, offset, PAGE_SIZE, u, 0,
                      int{UPL_IOSYNC} | int{UPL_NOCOMMIT} | int{NTFS_PAGEIN_LOCKED});
    if (err) {
      ntfs_log_error("ntfs_page_map_ext", mp, "Failed to read page (error %d).", err);
      goto abort;
    }
  }
  vm_offset_t va;
  err = ubc_upl_map(u, &va);
  if (err) {
    ntfs_log_error("ntfs_page_map_ext", mp, "Failed to map page (error %d).", err);
    err = Q_EIO;
    goto abort;
  }
  // The journal keeps the page's present content: the change may need undoing.
  if (rw) j_page_mapped(ni, offset, u, reinterpret_cast<const uint8_t*>(va));
  *upl = u;
  *pl = p;
  *addr = reinterpret_cast<uint8_t*>(va);
  return 0;
abort:
  // Both jumps here come before a successful mapping, so there is nothing to unmap. An invalid
  // page is thrown away, as is a clean one on a no-cache vnode; a dirty valid page is kept,
  // because dumping it would lose changes not yet written.
  if (!upl_valid_page(p, 0) || (vnode_isnocache(ni->vn) && !upl_dirty_page(p, 0))) {
    ubc_upl_abort_range(u, 0, static_cast<uint32_t>(PAGE_SIZE), NTFS_UPL_ABORT_DUMP);
  } else {
    ubc_upl_abort_range(u, 0, static_cast<uint32_t>(PAGE_SIZE), NTFS_UPL_ABORT_FREE);
  }
  return err;
}

void ntfs_page_unmap(ntfs_inode* ni, upl_t upl, upl_page_info_t* pl, bool mark_dirty) {
  // The page's state is sampled once, up front, so that the counter, the journal and the commit
  // flags below all act on the same answer.
  const bool valid = upl_valid_page(pl, 0);
  const bool dirty = valid && upl_dirty_page(pl, 0);
  if (dirty || mark_dirty) ni->page_changes.fetch_add(1);
  ntfs_volume* vol = ni->vol;
  // The bits are valid 1, dirty 2, mark_dirty 4 and no-cache 8: a valid clean page that the caller
  // marks on a cached vnode gives 5.
  ntfs_page_deleted_index_event(ni, '3', 0, static_cast<uint64_t>(valid) | static_cast<uint64_t>(dirty) << 1 |
                                 static_cast<uint64_t>(mark_dirty) << 2 |
                                 static_cast<uint64_t>(vnode_isnocache(ni->vn) != 0) << 3);
  // The journal captures the changed page while it is still mapped.
  j_page_unmapped(ni, upl, dirty || mark_dirty);
  // A failed unmap is only logged; the page list must still be committed or aborted below, or the
  // page would stay held.
  const int err = ubc_upl_unmap(upl);
  if (err) ntfs_log_warning("ntfs_page_unmap", vol->mp, "ubc_upl_unmap() failed (error %d).", err);
  // On a no-cache vnode a page that is neither dirty nor marked is dumped, even when valid.
  // Otherwise it stays cached: dirty if changed, clean if valid, and with the dirty state cleared
  // if it never became valid.
  if (mark_dirty || dirty || !vnode_isnocache(ni->vn)) {
    const int flags = (mark_dirty || dirty) ? NTFS_UPL_COMMIT_DIRTY : valid ? NTFS_UPL_COMMIT_CLEAN : NTFS_UPL_COMMIT_NEW;
    ubc_upl_commit_range(upl, 0, static_cast<uint32_t>(PAGE_SIZE), flags);
  } else {
    ubc_upl_abort_range(upl, 0, static_cast<uint32_t>(PAGE_SIZE), NTFS_UPL_ABORT_DUMP);
  }
  if (mark_dirty) NInoSet(ni, NInoFullSyncNeeded);
}

// Unlike ntfs_page_unmap this drops the page even when it is dirty, so earlier changes still
// unwritten in it are lost as well.
void ntfs_page_dump(ntfs_inode* ni, upl_t upl, upl_page_info_t* pl) {
  ni->page_changes.fetch_add(1);
  ntfs_volume* vol = ni->vol;
  ntfs_page_deleted_index_event(ni, '4', 0, static_cast<uint64_t>(upl_valid_page(pl, 0) != 0) |
                                 static_cast<uint64_t>(upl_dirty_page(pl, 0) != 0) << 1);
  // The journal is told of no change, since the contents are about to be discarded.
  j_page_unmapped(ni, upl, false);
  const int err = ubc_upl_unmap(upl);
  if (err) ntfs_log_warning("ntfs_page_dump", vol->mp, "ubc_upl_unmap() failed (error %d).", err);
  ubc_upl_abort_range(upl, 0, static_cast<uint32_t>(PAGE_SIZE), NTFS_UPL_ABORT_DUMP);
}

bool ntfs_page_copy(ntfs_inode* ni, uio_t uio, int64_t offset, uint8_t* buffer) {
  const int64_t size = ReadableSize(ni);
  if (offset >= 0 && offset < size) {
    // With 4096-byte pages, a size of 5000 and offset 4096, 904 bytes are copied and the other
    // 3192 of the buffer are zeroed.
    const int64_t length = std::min<int64_t>(PAGE_SIZE, size - offset);
    uio_reset(uio, offset, UIO_SYSSPACE, UIO_READ);
    uio_addiov(uio, CAST_USER_ADDR_T(buffer), static_cast<user_size_t>(length));
    int resid = static_cast<int>(length);
    const int err = cluster_copy_ubc_data(ni->vn, uio, &resid, 0);
    // A residue means part of the range was not in the page cache. The buffer may then be partly
    // overwritten, so its contents count only when true is returned.
    if (err == 0 && resid == 0) {
      std::memset(buffer + length, 0, static_cast<size_t>(PAGE_SIZE - length));
      ntfs_stat_inc(NTFS_STAT_page_copy_hits);
      return true;
    }
  }
  ntfs_stat_inc(NTFS_STAT_page_copy_misses);
  return false;
}
