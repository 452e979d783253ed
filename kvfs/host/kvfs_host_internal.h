// Shared between the front door's files.

#ifndef QM_KVFS_HOST_KVFS_HOST_INTERNAL_H_
#define QM_KVFS_HOST_KVFS_HOST_INTERNAL_H_

#include <cstdint>

struct kvfs;

// Closes the descriptor kvfs_mount opened and frees its host context.
void kvfs_mount_close_path(struct kvfs* handle);

struct vnode;

// Counts one waited sync retried because the driver asked to (answer 6).
void kvfs_sync_retry_note(void);
// Puts a written file on the list the next kvfs_fsync_commit syncs.
void kvfs_fsync_note_written(struct vnode* vp);
// Puts a file an offloaded write completed on the list the next
// kvfs_fsync_commit writes lagging sizes from, with the initialized size
// reached (an entry already there only grows).
void kvfs_fsync_note_completed(struct vnode* vp, int64_t initialized);
// Makes the next kvfs_fsync_commit sync everything.
void kvfs_fsync_note_everything(void);

struct mount;

// Drops the pending write range of offloaded writes to the file of a vnode
// that is being reclaimed (the layer's reclaim observer, registered when the
// driver starts): a range whose transfer failed is never completed.
void kvfs_koio_forget_vnode(struct vnode* vp);
// Drops every pending write range of a mount that was unmounted.
void kvfs_koio_forget_mount(const struct mount* mp);

#endif  // QM_KVFS_HOST_KVFS_HOST_INTERNAL_H_
