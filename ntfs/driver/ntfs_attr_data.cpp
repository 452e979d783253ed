// Small data access: a byte range filled through the page cache, and
// resident values read and written for the page-in and page-out paths.

#include <algorithm>
#include <cstring>

#include "kvfs/kpi/ubc.h"
#include "kvfs/kpi/uio.h"
#include "kvfs/kshim_fatal.h"
#include "ntfs/core/ntfs_log.h"
#include "ntfs/driver/ntfs_attr.h"
#include "ntfs/driver/ntfs_attr_private.h"
#include "ntfs/driver/ntfs_inode.h"
#include "ntfs/driver/ntfs_mft.h"
#include "ntfs/driver/ntfs_strategy.h"
#include "ntfs/driver/ntfs_volume.h"
#include "platform/errno/qerrno.h"

namespace {

// Maps ni's base record and finds ni's attribute record in it.  0 with the
// record mapped and *ctx on it (the caller releases both whenever ctx->m
// is set, after an error too); EAGAIN when ni is non-resident; EIO when
// the attribute is missing.
int MapResident(ntfs_inode* ni, ntfs_inode* base, ntfs_attr_cursor* ctx) {
  *ctx = ntfs_attr_cursor{};
  ntfs_mft_record* m = nullptr;
  const int err = ntfs_mft_record_map(base, &m);
  if (err != 0) return err;
  ntfs_attr_cursor_init(ctx, base, m);
  // Tested only once the record is mapped: ntfs_attr_make_non_resident sets this flag while it
  // holds the base record mapped, so an earlier answer could be out of date.
  if (NIno(ni, NInoNonResident)) return Q_EAGAIN;
  const int found = ntfs_attr_lookup(ni->type, ntfs_attr_name_of(ni), ni->name_len, 0, nullptr, 0, ctx);
  return found == Q_ENOENT ? Q_EIO : found;
}

}  // namespace

// Copies what the record holds of the range and zeroes the rest of buffer, so a successful call
// fills all count bytes. A negative offset, or one at or past the end, copies nothing and still
// succeeds with zeros.
int ntfs_resident_value_read(ntfs_inode* ni, int64_t offset, uint32_t count, uint8_t* buffer) {
  ntfs_inode* base = ntfs_attr_base_of(ni);
  ntfs_attr_cursor ctx;
  int err = MapResident(ni, base, &ctx);
  if (ctx.m == nullptr) return err;  // the record was not mapped
  uint32_t copied = 0;
  if (err == 0) {
    const ntfs_attr_record* a = ctx.a;
    if (a->non_resident) {
      err = Q_EAGAIN;
    } else {
      lck_spin_lock(ni->size_lock);
      // The smallest of three lengths ends the copy. With a value length and data size of 100 and
      // an initialized size of 60, reading 40 bytes at offset 50 copies 10 and zeroes 30.
      int64_t end = std::min<int64_t>(a->resident.value_length, ni->data_size);
      end = std::min<int64_t>(end, ni->initialized_size);
      lck_spin_unlock(ni->size_lock);
      // A regular file whose page cache size is smaller still ends there; bytes beyond it read as
      // zeros even if the record holds them.
      if (ni->vn != nullptr && ubc_getsize(ni->vn) < end && vnode_isreg(ni->vn)) end = ubc_getsize(ni->vn);
      if (offset >= 0 && offset < end) {
        copied = static_cast<uint32_t>(std::min<int64_t>(count, end - offset));
        memcpy(buffer, ntfs_attr_value(a) + offset, copied);
      }
    }
  }
  if (err == 0) memset(buffer + copied, 0, count - copied);
  ntfs_attr_cursor_release(&ctx);
  ntfs_mft_record_unmap(base);
  return err;
}

// Overwrites bytes inside the existing value and never grows it: a write running past the end is
// cut short and still returns 0. *changed becomes 1 only if the record's bytes differ afterwards.
int ntfs_resident_attr_write(ntfs_inode* ni, const uint8_t* buffer, uint32_t count, int64_t offset, int* changed) {
  const char* fn = "ntfs_resident_attr_write";
  *changed = 0;
  ntfs_inode* base = ntfs_attr_base_of(ni);
  ntfs_attr_cursor ctx;
  int err = MapResident(ni, base, &ctx);
  if (ctx.m == nullptr) return err;  // the record was not mapped
  if (err == 0) {
    ntfs_attr_record* a = ctx.a;
    if (a->non_resident) {
      ntfs_log_error(fn, ni->vol->mp, "Attribute record of resident mft_no 0x%llx is non-resident.  Run chkdsk.",
                     static_cast<unsigned long long>(ni->mft_no));
      NVolSetErrors(ni->vol, "ntfs_attr", __LINE__);
      err = Q_EIO;
    } else {
      const uint32_t vlen = a->resident.value_length;
      // An offset equal to the value length passes; the count is then cut to 0 and nothing is
      // written.
      if (offset < 0 || offset > vlen) {
        ntfs_log_error(fn, ni->vol->mp, "Cannot write past end of resident attribute.");
        err = Q_EINVAL;
      } else {
        if (offset + count > vlen) {
          ntfs_log_error(fn, ni->vol->mp, "Truncating resident write.");
          count = static_cast<uint32_t>(vlen - offset);
        }
        lck_spin_lock(ni->size_lock);
        // Raised, never lowered: 16 bytes at offset 8 move an initialized size of 10 to 24. This
        // happens even when the bytes turn out to be the same.
        if (offset + count > ni->initialized_size) ni->initialized_size = offset + count;
        lck_spin_unlock(ni->size_lock);
        uint8_t* v = reinterpret_cast<uint8_t*>(a) + a->resident.value_offset + offset;
        if (memcmp(v, buffer, count) != 0) {
          memcpy(v, buffer, count);
          // The attribute may lie in an extension record, so the inode marked dirty is the
          // cursor's, not necessarily base.
          NInoSet(ctx.ni, NInoRecordDirty);
          *changed = 1;
        }
      }
    }
  }
  ntfs_attr_cursor_release(&ctx);
  ntfs_mft_record_unmap(base);
  return err;
}

int ntfs_attr_read_bytes(ntfs_inode* ni, int64_t offset, uint32_t count, uint8_t* buffer) {
  if (offset < 0) return Q_EINVAL;
  // Residency is checked here without the record mapped. The resident read checks again and can
  // return EAGAIN, which goes straight to the caller.
  if (!NIno(ni, NInoNonResident)) return ntfs_resident_value_read(ni, offset, count, buffer);
  if ((NIno(ni, NInoCompressed) || NIno(ni, NInoEncrypted)) && !NIno(ni, NInoRaw)) return Q_ENOTSUP;
  if (ni->vn == nullptr) return Q_EIO;
  lck_spin_lock(ni->size_lock);
  const int64_t ds = ni->data_size;
  lck_spin_unlock(ni->size_lock);
  // Zeroed in full first, because the read below stops at the data size; a range wholly past it
  // succeeds with zeros.
  memset(buffer, 0, count);
  if (offset >= ds) return 0;
  const uint32_t n = static_cast<uint32_t>(std::min<int64_t>(count, ds - offset));
  uio_t uio = uio_create(1, offset, UIO_SYSSPACE, UIO_READ);
  if (uio == nullptr) return Q_ENOMEM;
  uio_addiov(uio, CAST_USER_ADDR_T(buffer), n);
  // Multi-sector protected streams are cached with their fixups applied.
  int err = cluster_read_ext(ni->vn, uio, ds, 0, NIno(ni, NInoMstRecords) ? ntfs_cluster_iodone : nullptr, nullptr);
  // n was already limited to the data size, so leftover bytes mean a short read, not end of file.
  if (err == 0 && uio_resid(uio) != 0) err = Q_EIO;
  kshim_free(uio);
  return err;
}

// Fills a range that must lie wholly inside the attribute; the size is never extended. An error
// part way leaves the chunks or pages already done with the new value.
int ntfs_attr_set(ntfs_inode* ni, int64_t offset, int64_t count, uint8_t value) {
  const char* fn = "ntfs_attr_set";
  if (offset < 0 || count < 0) panic("%s(): offset < 0 || count < 0\n", fn);
  if (count == 0) return 0;
  if (NIno(ni, NInoCompressed) || NIno(ni, NInoEncrypted)) return Q_ENOTSUP;
  lck_spin_lock(ni->size_lock);
  const int64_t ds = ni->data_size;
  lck_spin_unlock(ni->size_lock);
  if (offset + count > ds) {
    ntfs_log_error(fn, ni->vol->mp, "Request exceeds end of attribute.");
    return Q_ESPIPE;
  }
  if (!NIno(ni, NInoNonResident)) {
    uint8_t chunk[512];
    memset(chunk, value, sizeof chunk);
    // A count of 1300 goes out as 512, 512 and 276 bytes, each call mapping and releasing the
    // record by itself.
    for (int64_t done = 0; done < count;) {
      const uint32_t n = static_cast<uint32_t>(std::min<int64_t>(sizeof chunk, count - done));
      int changed = 0;
      const int err = ntfs_resident_attr_write(ni, chunk, n, offset + done, &changed);
      if (err != 0) return err;
      done += n;
    }
    return 0;
  }
  // Page by page through the page cache; the dirty pages reach the disk
  // through the page-out path at the next sync.  A page the range covers
  // only in part is read first, a whole one is not.
  vnode_t vp = ni->vn;
  if (vp == nullptr) return Q_EIO;
  const int64_t end = offset + count;
  for (int64_t pos = offset; pos < end;) {
    // With 4096-byte pages, offset 5000 and count 10000 give bytes 904 to 4096 of the page at
    // 4096, all of the page at 8192, and 0 to 2712 of the page at 12288.
    const int64_t page = pos & ~PAGE_MASK;
    const int64_t from = pos - page;
    const int64_t to = std::min<int64_t>(PAGE_SIZE, end - page);
    const bool first = pos == offset;
    const bool whole = from == 0 && to == PAGE_SIZE;
    upl_t upl = nullptr;
    upl_page_info_t* pl = nullptr;
    int err = ubc_create_upl(vp, page, static_cast<int>(PAGE_SIZE), &upl, &pl, UPL_SET_LITE | UPL_WILL_MODIFY);
    // A page already valid in the cache needs no read even when partly covered. UPL_NOCOMMIT
    // leaves the page list to this function, which must abort or commit it exactly once.
    if (err == 0 && !whole && !upl_valid_page(pl, 0)) {
      err = cluster_pagein_ext(vp, upl, 0, page, static_cast<int>(PAGE_SIZE), ds, UPL_IOSYNC | UPL_NOCOMMIT,
                               NIno(ni, NInoMstRecords) ? ntfs_cluster_iodone : nullptr, nullptr);
      if (err != 0) ubc_upl_abort_range(upl, 0, PAGE_SIZE, UPL_ABORT_FREE_ON_EMPTY | UPL_ABORT_ERROR);
    }
    vm_offset_t map = 0;
    if (err == 0) {
      err = ubc_upl_map(upl, &map);
      if (err != 0) ubc_upl_abort_range(upl, 0, PAGE_SIZE, UPL_ABORT_FREE_ON_EMPTY);
    }
    // Nothing is left to release here: either no page list was created or the failing step has
    // already aborted it.
    if (err != 0) {
      ntfs_log_error(fn, ni->vol->mp,
                     whole ? "Failed to grab page (ofs 0x%llx)."
                           : first ? "Failed to read first partial page (ofs 0x%llx)."
                                   : "Failed to read last partial page (ofs 0x%llx).",
                     static_cast<unsigned long long>(page));
      return err;
    }
    memset(reinterpret_cast<uint8_t*>(map) + from, value, static_cast<size_t>(to - from));
    ubc_upl_unmap(upl);
    // The whole page is committed, not just the bytes set, so the rest of it must be valid by now;
    // the read above ensures that for a partial page.
    ubc_upl_commit_range(upl, 0, PAGE_SIZE, UPL_COMMIT_FREE_ON_EMPTY | UPL_COMMIT_SET_DIRTY);
    pos = page + to;
  }
  return 0;
}
