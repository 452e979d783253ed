// A file's names and ancestry: which $FILE_NAME names an inode (one per hard
// link, plus DOS names) and its parent directory, and whether one directory
// lies above another.
//
// The name search maps the base record only; the caller holds the inode.  The
// ancestor walk holds at most one inode of the chain at a time, shared.

#ifndef QM_NTFS_DRIVER_NTFS_NAMES_H_
#define QM_NTFS_DRIVER_NTFS_NAMES_H_

#include <cstdint>

struct ntfs_inode;

// Buffer size of the UTF-8 name answered by ntfs_inode_get_name_and_parent_mref.
inline constexpr uint32_t NTFS_NAME_BUFFER = 1024;

// Picks the inode's $FILE_NAME and answers its parent reference.  With more
// than one link the vnode's cached name (or, with `have_parent`, the given
// parent) chooses among the names; DOS names are passed over.  With `name`
// (NTFS_NAME_BUFFER bytes) the chosen name as NUL-terminated UTF-8.  0;
// ENOENT for an inode without links; EIO for a corrupt $FILE_NAME (marked);
// other errors of the record mapping.
int ntfs_inode_get_name_and_parent_mref(ntfs_inode* ni, bool have_parent, uint64_t* parent_mref,
                                        char* name);

// *is_parent = 1 when `ancestor` lies on the parent chain of `start` (start
// not counted), 0 when the root comes first; EINVAL when `forbidden` is met on
// the chain (start included) before either; ENOENT for a deleted parent.
int ntfs_inode_is_parent(ntfs_inode* ancestor, ntfs_inode* start, int* is_parent,
                         ntfs_inode* forbidden);

#endif  // QM_NTFS_DRIVER_NTFS_NAMES_H_
