// Small helpers shared by the attribute code's files (not for other folders).

#ifndef QM_NTFS_DRIVER_NTFS_ATTR_PRIVATE_H_
#define QM_NTFS_DRIVER_NTFS_ATTR_PRIVATE_H_

#include "ntfs/driver/ntfs_attr.h"
#include "ntfs/driver/ntfs_inode.h"

// The base inode whose records hold ni's attribute.
inline ntfs_inode* ntfs_attr_base_of(ntfs_inode* ni) {
  return NIno(ni, NInoAttr) && ni->base_ni != nullptr ? ni->base_ni : ni;
}
// ni's attribute name as the search takes it (AT_NO_NAME when unnamed).
inline const ntfschar* ntfs_attr_name_of(const ntfs_inode* ni) { return ni->name_len != 0 ? ni->name : AT_NO_NAME; }

#endif  // QM_NTFS_DRIVER_NTFS_ATTR_PRIVATE_H_
