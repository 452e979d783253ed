// Stand-ins for the vnode operation table and the entry points of the
// directory and data code, so that the core links and mounts before that
// code is in the library.  Each definition here goes away when the file that
// owns it lands (ntfs_vnops.cpp defines the table and
// ntfs_inode_free_private): delete it from this file in the same change.
//
// The table holds the operations the core itself provides (strategy and
// block mapping, page-out of plain streams, reclaim); a missing operation
// answers ENOTSUP.  The real table carries the same entries.

#include <cstring>

#include "kvfs/kpi/buf.h"
#include "kvfs/kpi/vfs.h"
#include "kvfs/kpi/vnode.h"
#include "kvfs/kpi/vnode_if.h"
#include "ntfs/driver/ntfs_inode.h"
#include "ntfs/driver/ntfs_pageout.h"
#include "ntfs/driver/ntfs_strategy.h"
#include "ntfs/driver/ntfs_vfsops.h"
#include "platform/errno/qerrno.h"

namespace {

int Reclaim(struct vnop_reclaim_args* ap) {
  ntfs_vn_reclaim_count();
  ntfs_inode* ni = NTFS_I(ap->a_vp);
  if (ni != nullptr) ntfs_inode_reclaim(ni);
  return 0;
}

int Inactive(struct vnop_inactive_args*) { return 0; }

const vnodeopv_entry_desc kEntries[] = {
    {&vnop_default_desc, kshim_vop_enotsup},
    VNOP_ENTRY(strategy, ntfs_vnop_strategy),
    VNOP_ENTRY(blockmap, ntfs_vnop_blockmap),
    VNOP_ENTRY(pageout, ntfs_vnop_pageout),
    VNOP_ENTRY(blktooff, ntfs_vnop_blktooff),
    VNOP_ENTRY(offtoblk, ntfs_vnop_offtoblk),
    VNOP_ENTRY(inactive, Inactive),
    VNOP_ENTRY(reclaim, Reclaim),
    {&vnop_bwrite_desc, reinterpret_cast<vnop_handler_t>(vn_bwrite)},
    {nullptr, nullptr},
};

}  // namespace

vnop_handler_t* ntfs_vnodeop_p;
struct vnodeopv_desc ntfs_vnodeopv_desc = {&ntfs_vnodeop_p, kEntries};

void ntfs_inode_free_private(ntfs_inode*) {}
