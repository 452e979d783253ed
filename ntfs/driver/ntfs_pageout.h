// Page-out: the vnode operation through which the page cache writes dirty
// pages of the driver's vnodes back to the volume.
//
// This is the plain path only: a non-resident stream that is neither
// compressed, encrypted, sparse nor multi-sector protected is written
// through the cluster layer, inside its initialized size.  That is what the
// mount needs of it (emptying $LogFile when no journal keeps it); the
// other kinds of page-out (resident values, index blocks with their fixups,
// the journal's write-ahead shadows) come with the write side of the driver
// and answer ENOTSUP until then, leaving their pages dirty.

#ifndef QM_NTFS_DRIVER_NTFS_PAGEOUT_H_
#define QM_NTFS_DRIVER_NTFS_PAGEOUT_H_

#include "kvfs/kpi/vnode_if.h"

// The pageout vnode operation.  Commits or aborts the page list itself
// unless the request says no-commit (0x2); a failed page-out leaves the
// pages dirty and marks the inode NInoFullSyncNeeded.  A request that finds
// the inode's lock held answers ENXIO at once (a later sync retries).
int ntfs_vnop_pageout(struct vnop_pageout_args* ap);

#endif  // QM_NTFS_DRIVER_NTFS_PAGEOUT_H_
