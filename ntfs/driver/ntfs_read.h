// Reading data out of inodes: file reads (the read handler, readlink and
// getxattr), the page-in that fills page lists for the page cache, reads of
// natively compressed and WOF files through page lists, the rule that decides
// whether a read updates the access time, and the driver's clock for file
// times.
//
// Locks: ntfs_read and ntfs_pagein run under the inode's lock (shared at
// least), taking it themselves unless the caller says it holds it; sizes are
// read under the size lock.  A raw inode is a different inode, locked after
// the inode it belongs to, and held for one read only.

#ifndef QM_NTFS_DRIVER_NTFS_READ_H_
#define QM_NTFS_DRIVER_NTFS_READ_H_

#include <cstdint>

#include "kvfs/kpi/ubc.h"
#include "kvfs/kpi/uio.h"
#include "ntfs/driver/ntfs_inode.h"

struct ntfs_volume;

// I/O flags of reads: data bypasses the page cache, and no read-ahead.
enum : int { NTFS_IO_NOCACHE = 0x800, NTFS_IO_NOREADAHEAD = 0x1000 };
// ntfs_pagein flag (driver-private, removed before flags reach the page
// cache): the caller holds the inode's lock.
enum : int { NTFS_PAGEIN_LOCKED = 0x80 };

// Reads at the uio's offset: end of file answers 0 with nothing moved; a
// negative offset EINVAL; encrypted data EACCES; data that is not on this
// volume (cloud files, deduplication) EIO.  `locked`: the caller holds the
// inode's lock.  A read that moved bytes may set the access time.
int ntfs_read(ntfs_inode* ni, uio_t uio, int ioflags, bool locked);

// Reads a natively compressed or WOF file through page lists of whole
// compression blocks (or WOF chunks) of at most 1 MiB; `size` is the size the
// read may see.
int ntfs_vnop_read_compressed(ntfs_inode* ni, uio_t uio, int64_t size, int ioflags);

// The raw view of the inode's attribute (reads return the clusters as
// stored), locked as asked, with a vnode I/O reference.  Called for a raw
// inode: panic.
int ntfs_raw_inode_get(ntfs_inode* ni, int lock, ntfs_inode** raw);
// Unlocks (as locked by ntfs_raw_inode_get) and releases a raw inode.
void ntfs_raw_inode_put(ntfs_inode* raw, int lock);

// Fills [upl_offset, upl_offset + size) of a page list with the inode's data
// from byte `offset`.  Flags: UPL_IOSYNC, UPL_NOCOMMIT (the caller commits
// or aborts the list), NTFS_PAGEIN_LOCKED.  Without UPL_NOCOMMIT the pages
// are committed on success and aborted on failure (with the error mark
// unless out of memory).
int ntfs_pagein(ntfs_inode* ni, int64_t offset, int64_t size, upl_t upl, uint32_t upl_offset,
                int flags);

// Whether a read should set the access time (relative access times with
// sysctl c3_order bit 128; always without it).
bool ntfs_atime_should_update(ntfs_volume* vol, ntfs_inode* ni);

// The wall clock with the nanoseconds rounded down to a multiple of 100.
ntfs_time ntfs_time_now(void);

// Whether the inode's data lies elsewhere: a file (not an attribute or raw
// inode) with a reparse point, offline or recall attributes and a
// deduplication or cloud-files tag.
bool ntfs_inode_data_elsewhere(const ntfs_inode* ni);
// A WOF file: not an attribute or raw inode, a reparse point of tag WOF.
bool ntfs_inode_is_wof(const ntfs_inode* ni);

#endif  // QM_NTFS_DRIVER_NTFS_READ_H_
