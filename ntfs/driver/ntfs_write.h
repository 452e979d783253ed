// File write: the bytes of a uio into the unnamed data of a regular file or a
// named $DATA stream, and the allocation ahead that appending files get.
//
// A write grows the allocation (an appending file by more than it needs,
// given back once the file is closed), zero-fills the gap between the
// initialized size and the write offset, copies small overwrites straight
// into cached pages and sends the rest through the page cache's cluster
// layer, then moves the initialized size: into the record at once, or (a
// regular file's append within its allocation) in memory only, the record
// following at the next waited sync of the inode (ntfs_inode_write.h).
//
// Locks: writes that stay inside the initialized size hold the inode's lock
// shared, so such overwrites run side by side; anything that changes sizes or
// the allocation holds it exclusive.  Gaps above 64 MiB are zeroed in 64 MiB
// chunks with the lock dropped between chunks.

#ifndef QM_NTFS_DRIVER_NTFS_WRITE_H_
#define QM_NTFS_DRIVER_NTFS_WRITE_H_

#include <cstdint>

#include "kvfs/kpi/uio.h"

struct ntfs_inode;
struct ntfs_volume;

// Writes the uio at its offset (IO_APPEND: at the data size).  `locked`: the
// caller holds the inode's lock exclusive (it is neither taken nor dropped).
// The uio's offset and residual count tell how much was written; a write the
// allocation could only partly take is short (IO_UNIT: ENOSPC with nothing
// written).  Holes of a sparse file under the write get zeroed clusters
// first.  0; EROFS; EINVAL (negative offset); EACCES (encrypted); ENOTSUP
// (compressed, WOF, deduplicated or cloud data); ENOENT (deleted);
// ENOSPC, EFBIG and the errors of the allocation, the page cache and, with
// IO_SYNC, the inode sync.  On failure the allocation is cut back to the old
// data size.
int ntfs_write(ntfs_inode* ni, uio_t uio, int ioflags, bool locked);

// Stamps a written file: the change time (and, for its unnamed data, the
// modification time) now, the archive bit set.  Callers that moved the
// bytes themselves (offloaded writes) stamp through this too.
void ntfs_write_stamp(ntfs_inode* ni);

// The allocated size an append from `start` to `end` should grow an
// allocation of `allocated` bytes to (a whole number of clusters), or 0 for
// no allocation ahead: only regular files' unnamed, plain non-resident data
// written at or below its data size, and not on a volume that would keep
// less than 1/32 of its clusters (plus twice the request) free.
int64_t ntfs_prealloc_size(ntfs_inode* ni, int64_t start, int64_t end, int64_t allocated);

// Gives back an inode's allocation ahead (the file was closed): the
// allocation is cut to the data size.  Takes the inode's lock exclusive.  The
// file's times are not touched: giving space back is not a change of the
// file.
void ntfs_prealloc_trim(ntfs_inode* ni);

#endif  // QM_NTFS_DRIVER_NTFS_WRITE_H_
