// Kernel calls that exist here only as traps.

#include "kvfs/kpi/vfs_attr.h"
#include "kvfs/kshim_fatal.h"

int vfs_attr_pack_ext(mount_t, vnode_t, uio_t, struct attrlist*, uint64_t, struct vnode_attr*,
                      void*, vfs_context_t) {
  kshim_todo("vfs_attr_pack_ext");
}

int vnode_setattr(vnode_t, struct vnode_attr*, vfs_context_t) { kshim_todo("vnode_setattr"); }
