// Single pages of an inode's data through the page cache: the primitives the
// index, bitmap and system-file code use to read and change metadata streams
// in place, and the copy of a resident page without a page list.
//
// A page mapped by ntfs_page_map_ext belongs to the caller until
// ntfs_page_unmap or ntfs_page_dump; callers never unmap after a failed map
// (the map gives the page back itself).  The caller holds the inode's lock
// (shared at least) across map and unmap; the page-in of a page that is not
// valid runs under that lock.

#ifndef QM_NTFS_DRIVER_NTFS_PAGE_H_
#define QM_NTFS_DRIVER_NTFS_PAGE_H_

#include <cstdint>

#include "kvfs/kpi/ubc.h"
#include "kvfs/kpi/uio.h"

struct ntfs_inode;

// Commit and abort flag combinations of the page cache (kvfs/kpi/ubc.h) the
// data and page code use; 0x8 on a commit asks the page to be deactivated.
inline constexpr int NTFS_UPL_COMMIT_INACTIVATE = 0x8;
inline constexpr int NTFS_UPL_COMMIT_CLEAN = UPL_COMMIT_FREE_ON_EMPTY | NTFS_UPL_COMMIT_INACTIVATE;  // 9
inline constexpr int NTFS_UPL_COMMIT_NEW = NTFS_UPL_COMMIT_CLEAN | UPL_COMMIT_CLEAR_DIRTY;            // 11
inline constexpr int NTFS_UPL_COMMIT_DIRTY = NTFS_UPL_COMMIT_CLEAN | UPL_COMMIT_SET_DIRTY;           // 13
inline constexpr int NTFS_UPL_ABORT_FREE = UPL_ABORT_FREE_ON_EMPTY;                                  // 8
inline constexpr int NTFS_UPL_ABORT_ERROR = UPL_ABORT_FREE_ON_EMPTY | UPL_ABORT_ERROR;               // 12
inline constexpr int NTFS_UPL_ABORT_DUMP = UPL_ABORT_FREE_ON_EMPTY | UPL_ABORT_DUMP_PAGES;           // 24

// Maps the page at the page-aligned byte `offset` of the inode's data: a
// one-page list (*upl, *pl) and its contents at *addr.  With `uptodate` a
// page that is not valid is read first (beyond the initialized size it reads
// as zeros); `rw` asks for a page the caller will change.  0; EINVAL for an
// offset at or past min(page-cache size, data size) (except offset 0 of an
// empty regular file); EIO or the page-in's error otherwise.  An offset that
// is not page aligned is a programming error (panic).
int ntfs_page_map_ext(ntfs_inode* ni, int64_t offset, upl_t* upl, upl_page_info_t** pl,
                      uint8_t** addr, bool uptodate, bool rw);
inline int ntfs_page_map(ntfs_inode* ni, int64_t offset, upl_t* upl, upl_page_info_t** pl,
                         uint8_t** addr, bool rw) {
  return ntfs_page_map_ext(ni, offset, upl, pl, addr, true, rw);
}
// Gives a mapped page back: committed dirty when `mark_dirty` or already
// dirty (raising the inode's page-change counter), clean when valid, and
// thrown away when neither valid nor dirty on a no-cache vnode.
void ntfs_page_unmap(ntfs_inode* ni, upl_t upl, upl_page_info_t* pl, bool mark_dirty);
// Gives a mapped page back and throws its contents away (a page that never
// became valid); raises the page-change counter.
void ntfs_page_dump(ntfs_inode* ni, upl_t upl, upl_page_info_t* pl);

// Whether `ni` is the index allocation of $Extend\$Deleted, whose pages the
// diagnostic ring follows.
bool ntfs_page_is_deleted_index(const ntfs_inode* ni);

// A diagnostic ring event of `kind` for inode `ni` (nothing while the ring
// is off or the inode has no vnode): value the vnode, a the record number
// << 24 | `page` (a byte offset >> 12, 24 bits), b the page cache's size
// << 40 | the inode's data size (24 bits) << 16 | `bits` (below bit 16).
void ntfs_page_index_event(ntfs_inode* ni, uint32_t kind, uint64_t page, uint64_t bits);
// The same for the index of $Extend\$Deleted only (nothing for any other
// inode).
void ntfs_page_deleted_index_event(ntfs_inode* ni, uint32_t kind, uint64_t page, uint64_t bits);

// Copies the page at `offset` from the page cache into `buffer` (one page)
// when all of it is cached, zero-filling past the data size; `uio` is a
// one-slot scratch uio of the caller.  Counts page_copy_hits or
// page_copy_misses; false when the page is not all cached or the offset lies
// outside the data (the caller maps the page then).
bool ntfs_page_copy(ntfs_inode* ni, uio_t uio, int64_t offset, uint8_t* buffer);

#endif  // QM_NTFS_DRIVER_NTFS_PAGE_H_
