// Buffer strategy, $MFT buffer I/O, MST completion and block mapping: the
// vnode operations through which the buffer cache and the cluster layer reach
// the device for the driver's vnodes.

#ifndef QM_NTFS_DRIVER_NTFS_STRATEGY_H_
#define QM_NTFS_DRIVER_NTFS_STRATEGY_H_

#include "kvfs/kpi/buf.h"
#include "kvfs/kpi/vnode_if.h"

struct ntfs_volume;
struct ntfs_inode;

// The strategy vnode operation.  Completes the buffer itself on every error.
int ntfs_vnop_strategy(struct vnop_strategy_args* ap);
// Block mapping: file offsets to device blocks (in sectors), and the block
// numbers of the buffer cache ($MFT and $MFTMirr in records, else pages).
int ntfs_vnop_blockmap(struct vnop_blockmap_args* ap);
int ntfs_vnop_blktooff(struct vnop_blktooff_args* ap);
int ntfs_vnop_offtoblk(struct vnop_offtoblk_args* ap);
// Completion callback of cluster I/O of multi-sector protected attributes
// (index allocations): checks fixups after a read, restores them after a
// write.
int ntfs_cluster_iodone(buf_t bp, void* arg);
// Refuses (EIO) a write of index blocks that lack their fixups.
int ntfs_mst_write_check(ntfs_inode* ni, buf_t bp);
// Orders $MFT writes behind asynchronous new-directory record writes.
void ntfs_c3_fly(ntfs_volume* vol, buf_t bp);
// Whether writes of $LogFile get forced unit access.
bool ntfs_journal_fua_wanted(ntfs_volume* vol);

#endif  // QM_NTFS_DRIVER_NTFS_STRATEGY_H_
