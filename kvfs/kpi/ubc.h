// The page cache (unified buffer cache) and cluster I/O.
//
// Regular files and symbolic links own a hash of 16 KiB pages.  Clean pages
// wait on one global least-recently-used list; the oldest go whenever the
// whole cache is over a byte budget (KVFS_UBC_START_BUDGET at start).  Dirty pages stay
// until ubc_msync pushes them through the file system's pageout operation,
// so they alone may take the cache past the budget.  Page lists (UPLs) lend
// pages to I/O: the pages are busy until the list commits or aborts them.
// Cluster calls move file data between uios, page lists and the device
// through the file system's block map, in chunks of at most 1 MiB.  Waits for
// busy pages obey the wait limit (kvfs/kshim_wait.h).

#ifndef QM_KVFS_KPI_UBC_H_
#define QM_KVFS_KPI_UBC_H_

#include <sys/types.h>

#include <cstdint>

#include "kvfs/kpi/vfs.h"
#include "kvfs/kpi/vnode_if.h"

enum : int { PAGE_SHIFT = 14 };
enum : int64_t { PAGE_SIZE = int64_t{1} << PAGE_SHIFT, PAGE_MASK = PAGE_SIZE - 1 };

// One entry a page of a page list: bit 0x1 present, 0x2 valid, 0x4 dirty.
typedef struct upl_page_info {
  uint64_t bits;
} upl_page_info_t;
enum : uint64_t { UPL_PI_PRESENT = 0x1, UPL_PI_VALID = 0x2, UPL_PI_DIRTY = 0x4 };

// ubc_create_upl flags.
enum : int { UPL_RET_ONLY_ABSENT = 0x100, UPL_SET_LITE = 0x400, UPL_WILL_MODIFY = 0x800000 };
// Commit and abort flags.
enum : int {
  UPL_COMMIT_FREE_ON_EMPTY = 0x1,
  UPL_COMMIT_CLEAR_DIRTY = 0x2,
  UPL_COMMIT_SET_DIRTY = 0x4,
  UPL_ABORT_ERROR = 0x4,
  UPL_ABORT_FREE_ON_EMPTY = 0x8,
  UPL_ABORT_DUMP_PAGES = 0x10,
};
// Pagein/pageout flags.
enum : int { UPL_IOSYNC = 0x1, UPL_NOCOMMIT = 0x2, UPL_MSYNC = 0x10 };
// ubc_page_op answers.
enum : int { UPL_POP_DIRTY = 0x1, UPL_POP_ABSENT = 0x8, UPL_POP_BUSY = 0x10 };
// ubc_msync flags.
enum : int { UBC_PUSHDIRTY = 0x1, UBC_PUSHALL = 0x2, UBC_INVALIDATE = 0x4, UBC_SYNC = 0x8 };
// I/O flags of cluster calls and VNOP_READ/VNOP_WRITE.
enum : int { IO_UNIT = 0x1, IO_APPEND = 0x2, IO_SYNC = 0x4, IO_NODELOCKED = 0x8,
             IO_NOZEROVALID = 0x100, IO_NOZERODIRTY = 0x200,
             IO_TAILZEROFILL = 0x40, IO_HEADZEROFILL = 0x80 };

// The size the page cache records for the vnode (0 without page-cache info).
off_t ubc_getsize(vnode_t vp);
// Records a new size; a smaller size frees the pages past it (waiting for busy
// ones) and zeroes the tail of the last page.  1, or 0 without page-cache
// info or for a negative size.
int ubc_setsize(vnode_t vp, off_t size);

// Gathers the pages of [offset, offset + size) busy into a new page list
// (creating absent pages zeroed and not valid): 0, 5 without page-cache info,
// for a size of 0 or less or an offset that is not page aligned, 12 when
// memory is short.  UPL_RET_ONLY_ABSENT leaves valid pages out.
int ubc_create_upl(vnode_t vp, off_t offset, int size, upl_t* uplp, upl_page_info_t** plp,
                   int flags);
int upl_page_present(upl_page_info_t* pl, int index);
int upl_valid_page(upl_page_info_t* pl, int index);
int upl_dirty_page(upl_page_info_t* pl, int index);
// A contiguous copy of the list's pages (absent slots zero), made on first
// use: 0, or 12 when memory is short.
int ubc_upl_map(upl_t upl, vm_offset_t* address);
// Copies the mapping back into the pages and drops it: 0, 5 when not mapped.
int ubc_upl_unmap(upl_t upl);
int ubc_upl_commit_range(upl_t upl, upl_offset_t offset, uint32_t size, int flags);
int ubc_upl_commit(upl_t upl);
void ubc_upl_abort_range(upl_t upl, upl_offset_t offset, uint32_t size, int flags);
int ubc_upl_abort(upl_t upl, int flags);
upl_page_info_t* ubc_upl_pageinfo(upl_t upl);
// 1 MiB: the largest page list and I/O chunk.
uint32_t kshim_max_io_size(void);
// A one-page scratch buffer, its contents undefined (null when memory is
// short), and its return: each thread keeps a few for the next ones (page
// copies of lookups, the mappings of one-page lists).
uint8_t* kshim_page_buffer_get(void);
void kshim_page_buffer_put(uint8_t* buffer);
// State of one cached page: 0 with UPL_POP_* flags, or 5 when not cached.
int ubc_page_op(vnode_t vp, off_t f_offset, int ops, void* phys_entryp, int* flagsp);
int kshim_ubc_has_dirty(vnode_t vp);
// Frees the vnode's page-cache info and pages (at reclaim).
void ubc_destroy(vnode_t vp);

// The page cache's budget at start: 16 MiB.  Clean pages serve a file read
// again soon after it was read or written; the device's bytes are in the
// host's page cache anyway (the device is not opened with O_DIRECT), so a page
// read again once evicted costs a copy, not a seek.  An untar of 10,000 small
// files and a walk over them took as long with 16 MiB as with 64 MiB, which
// the untar filled: 64 of the mount process's 148 MiB (bench/RESULTS.md,
// 2026-12-19).
inline constexpr uint64_t KVFS_UBC_START_BUDGET = uint64_t{16} << 20;
// Clean pages that a write-back made clean and nobody took since hold at
// most this part of the budget (a quarter: 4 MiB of 16) and give way first:
// a write load's pages are seldom read again through this cache (the kernel
// above keeps what a file that stays open just wrote), and they filled the
// budget during an untar.  A read, or a write again, makes such a page an ordinary clean one.
inline constexpr uint64_t KVFS_UBC_WRITTEN_SHARE = 4;
// Budget of the page cache in bytes (taken as given): clean pages are freed
// while the cache holds more.  No guard.
void kvfs_set_ubc_budget(uint64_t bytes);
// Frees every clean, idle page (each counted as an eviction) and answers the
// bytes freed: the host gives the cache's memory back once requests have
// stopped.  Dirty and busy pages stay.
uint64_t kvfs_ubc_give_back(void);
// out[0] cached bytes, out[1] LRU bytes, out[2] budget, out[3] evictions.
void kvfs_ubc_stats(uint64_t out[4]);

// Cluster I/O.
typedef int (*cluster_callback_t)(buf_t bp, void* arg);

// Pushes dirty pages of [start, end) through the pageout operation
// (UBC_PUSHDIRTY/UBC_PUSHALL, waiting with UBC_SYNC) and with UBC_INVALIDATE
// frees the range's idle pages.  The first error; *resid = 0.
int ubc_msync(vnode_t vp, off_t start, off_t end, off_t* resid, int flags);
// ubc_msync of the whole file with UBC_PUSHDIRTY (plus UBC_SYNC when flags
// has 0x4).
int kshim_ubc_flush_file(vnode_t vp, int flags);
int cluster_push_ext(vnode_t vp, int ioflags, cluster_callback_t callback, void* arg);
// Read or write a page list's range through the device; commit or abort it
// unless UPL_NOCOMMIT.
int cluster_pagein(vnode_t vp, upl_t upl, upl_offset_t upl_offset, off_t f_offset, int size,
                   off_t filesize, int flags);
int cluster_pageout(vnode_t vp, upl_t upl, upl_offset_t upl_offset, off_t f_offset, int size,
                    off_t filesize, int flags);
int cluster_pagein_ext(vnode_t vp, upl_t upl, upl_offset_t upl_offset, off_t f_offset,
                       int size, off_t filesize, int flags, cluster_callback_t callback,
                       void* arg);
int cluster_pageout_ext(vnode_t vp, upl_t upl, upl_offset_t upl_offset, off_t f_offset,
                        int size, off_t filesize, int flags, cluster_callback_t callback,
                        void* arg);
// Reads through the page cache into the uio, up to the file size.
int cluster_read(vnode_t vp, uio_t uio, off_t filesize, int xflags);
int cluster_read_ext(vnode_t vp, uio_t uio, off_t filesize, int xflags,
                     cluster_callback_t callback, void* arg);
// Writes the uio's bytes into pages (dirty), zero-filling head and tail as
// asked; with IO_SYNC pushes them.
int cluster_write(vnode_t vp, uio_t uio, off_t oldEOF, off_t newEOF, off_t headOff,
                  off_t tailOff, int flags);
int cluster_write_ext(vnode_t vp, uio_t uio, off_t oldEOF, off_t newEOF, off_t headOff,
                      off_t tailOff, int flags, cluster_callback_t callback, void* arg);
// Copies between the uio and cached valid pages, stopping at the first page
// that is absent, invalid or busy; *io_resid comes back as what is left.
int cluster_copy_ubc_data(vnode_t vp, uio_t uio, int* io_resid, int mark_dirty);
// Reads the range's absent pages into the page cache.
int advisory_read(vnode_t vp, off_t filesize, off_t f_offset, int resid);

#endif  // QM_KVFS_KPI_UBC_H_
