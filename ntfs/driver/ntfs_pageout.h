// Page-out: the vnode operation through which the page cache writes dirty
// pages of the driver's vnodes back to the volume.
//
// Three ways to write, by the kind of stream: a plain non-resident stream
// through the cluster layer inside its initialized size; index blocks with
// their multi-sector protection applied for the write and taken off after
// it; a resident value copied from the pages into its MFT record.  Holes of
// a sparse file under the pages get zeroed clusters first.  Compressed,
// encrypted and WOF data is refused, leaving the pages dirty.  Pages of a
// journaled stream whose newest content is not logged yet go home as their
// shadows, or stay dirty (see WalPageout).

#ifndef QM_NTFS_DRIVER_NTFS_PAGEOUT_H_
#define QM_NTFS_DRIVER_NTFS_PAGEOUT_H_

#include "kvfs/kpi/vnode_if.h"

// The pageout vnode operation.  Commits or aborts the page list itself
// unless the request says no-commit (0x2); a failed page-out leaves the
// pages dirty and marks the inode NInoFullSyncNeeded.  A request that finds
// the inode's lock held answers ENXIO at once (a later sync retries).
int ntfs_vnop_pageout(struct vnop_pageout_args* ap);

#endif  // QM_NTFS_DRIVER_NTFS_PAGEOUT_H_
