// The page cache's calls beyond the platform's interface (kvfs/kpi/ubc.h),
// for the layer's own front door.

#ifndef QM_KVFS_KSHIM_UBC_H_
#define QM_KVFS_KSHIM_UBC_H_

#include "kvfs/kpi/ubc.h"

// Frees the clean pages of [start, end), waiting for the busy ones first, so
// that none filled from the device before a write beside the cache
// outlives it; dirty pages stay.  0, or EINVAL without a vnode.  A caller
// holds no page of the file busy.
int kshim_ubc_drop_clean(vnode_t vp, off_t start, off_t end);

#endif  // QM_KVFS_KSHIM_UBC_H_
