// The "AFP_AfpInfo" stream: a file's Finder information and backup time,
// read into the inode when they were not cached while the inode was read.
// (Caching a value is ntfs_inode_afpinfo_cache, with the inode reader.)

#include <algorithm>

#include "kvfs/kpi/ubc.h"
#include "ntfs/core/ntfs_log.h"
#include "ntfs/driver/ntfs_afpinfo.h"
#include "ntfs/driver/ntfs_inode.h"
#include "ntfs/driver/ntfs_page.h"
#include "ntfs/driver/ntfs_volume.h"
#include "ntfs/layout/ntfs_attr_record.h"
#include "platform/errno/qerrno.h"

int ntfs_inode_afpinfo_read(ntfs_inode* ni) {
  const char* fn = "ntfs_inode_afpinfo_read";
  if (NIno(ni, NInoValidBackupTime) && NIno(ni, NInoValidFinderInfo)) return 0;
  ntfs_volume* vol = ni->vol;
  ntfs_inode* afp = nullptr;
  int err = ntfs_attr_inode_get_or_create(ni, AT_DATA, NTFS_AFP_AFPINFO, NTFS_AFP_AFPINFO_LEN, false, false,
                                          NTFS_XATTR_REPLACE, NTFS_LOCK_SHARED, &afp);
  if (err) {
    ntfs_log_error(fn, vol->mp, "Failed to get $DATA/AFP_AfpInfo attribute inode mft_no 0x%llx (error %d).",
                   static_cast<unsigned long long>(ni->mft_no), err);
    return err;
  }
  lck_spin_lock(afp->size_lock);
  const int64_t data_size = afp->data_size;
  lck_spin_unlock(afp->size_lock);
  if (data_size == 0) {
    ntfs_inode_afpinfo_cache(ni, nullptr, 0);
  } else {
    upl_t upl;
    upl_page_info_t* pl;
    uint8_t* addr;
    err = ntfs_page_map(afp, 0, &upl, &pl, &addr, false);
    if (err) {
      ntfs_log_error(fn, vol->mp, "Failed to read AfpInfo from $DATA/AFP_AfpInfo attribute inode mft_no 0x%llx (error %d).",
                     static_cast<unsigned long long>(ni->mft_no), err);
    } else {
      ntfs_inode_afpinfo_cache(ni, addr, static_cast<uint32_t>(std::min<int64_t>(PAGE_SIZE, data_size)));
      ntfs_page_unmap(afp, upl, pl, false);
    }
  }
  lck_rw_unlock_shared(afp->lock);
  vnode_put(afp->vn);
  return err;
}
