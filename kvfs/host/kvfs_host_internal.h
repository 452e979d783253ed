// Shared between the front door's files.

#ifndef QM_KVFS_HOST_KVFS_HOST_INTERNAL_H_
#define QM_KVFS_HOST_KVFS_HOST_INTERNAL_H_

struct kvfs;

// Closes the descriptor kvfs_mount opened and frees its host context.
void kvfs_mount_close_path(struct kvfs* handle);

#endif  // QM_KVFS_HOST_KVFS_HOST_INTERNAL_H_
