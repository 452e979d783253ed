// Kernel attribute-list calls that the emulation does not provide.  Nothing
// in this layer dispatches the bulk attribute operations that would need
// them; a call is the fatal "KSHIM_TODO: <name>" (the volume is poisoned and
// the running kvfs call answers EIO).

#ifndef QM_KVFS_KPI_VFS_ATTR_H_
#define QM_KVFS_KPI_VFS_ATTR_H_

#include <sys/types.h>

#include <cstdint>

#include "kvfs/kpi/uio.h"
#include "kvfs/kpi/vfs.h"
#include "kvfs/kpi/vnode.h"
#include "kvfs/kpi/vnode_if.h"

int vfs_attr_pack_ext(mount_t mp, vnode_t vp, uio_t uio, struct attrlist* alp, uint64_t options,
                      struct vnode_attr* vap, void* fndesc, vfs_context_t ctx);
int vfs_setup_vattr_from_attrlist(struct attrlist* alp, struct vnode_attr* vap,
                                  enum vtype obj_vtype, ssize_t* attr_fixed_sizep,
                                  vfs_context_t ctx);
int vnode_setattr(vnode_t vp, struct vnode_attr* vap, vfs_context_t ctx);

#endif  // QM_KVFS_KPI_VFS_ATTR_H_
