// The driver's vnode operations: the table the platform dispatches through
// (ntfs_vnodeopv_desc in ntfs_vfsops.h, registered at driver start), the
// wrappers around every handler (volume entry, the device-gone refusal, the
// dirty window, the access-time rule of reads), and the handlers too small
// for a file of their own (open, close, mmap, pathconf, fsync, the refusals).
// The bodies live with their subject: names in ntfs_lookup.cpp, attributes in
// ntfs_getattr.cpp and ntfs_setattr.cpp, directories in ntfs_dir.cpp, data in ntfs_read.cpp and ntfs_write.cpp,
// extended attributes, streams and links in ntfs_xattr.cpp (changes in
// ntfs_xattr_write.cpp), the bulk attribute listing in ntfs_bulk.cpp, new
// inodes in ntfs_create.cpp and ntfs_symlink.cpp, hard links and rename in
// ntfs_link.cpp.

#ifndef QM_NTFS_DRIVER_NTFS_VNOPS_H_
#define QM_NTFS_DRIVER_NTFS_VNOPS_H_

#include <cstdint>

#include "kvfs/kpi/vnode_if.h"
#include "ntfs/core/ntfs_unistr.h"

struct ntfs_volume;
struct ntfs_inode;

// The file-system tag of every vnode of the driver (vnode_settag).
inline constexpr int NTFS_VNODE_TAG = 24;

// Bodies of the table's operations.
vnop_lookup_t ntfs_vnop_lookup;
vnop_getattr_t ntfs_vnop_getattr;
vnop_setattr_t ntfs_vnop_setattr;
vnop_getxattr_t ntfs_vnop_getxattr;
vnop_listxattr_t ntfs_vnop_listxattr;
vnop_getnamedstream_t ntfs_vnop_getnamedstream;
vnop_setxattr_t ntfs_vnop_setxattr;
vnop_removexattr_t ntfs_vnop_removexattr;
vnop_makenamedstream_t ntfs_vnop_makenamedstream;
vnop_removenamedstream_t ntfs_vnop_removenamedstream;
vnop_readlink_t ntfs_vnop_readlink;
vnop_getattrlistbulk_t ntfs_vnop_getattrlistbulk;
vnop_mkdir_t ntfs_vnop_mkdir;
vnop_symlink_t ntfs_vnop_symlink;
vnop_link_t ntfs_vnop_link;
// Rename without the table's after-steps (the handler runs those).
vnop_rename_t ntfs_vnop_rename_body;

// Adds a name of `ni` in directory `dir_ni`: the $I30 entry, then the
// $FILE_NAME (POSIX name space) in the record, and raises the link count.
// Without `is_rename` the name is the component name `cn`; with it the
// given Unicode name is used, the in-memory link count is one above the
// record's on entry (the caller raised it before taking the old name away)
// and, when `cn` is given, the vnode takes its new parent and name.
// EEXIST when the name is there; a failure after the index entry was added
// takes it out again.  REQUIRES: dir_ni and ni locked exclusive.
int ntfs_link_internal(ntfs_inode* ni, ntfs_inode* dir_ni, struct componentname* cn, bool is_rename,
                       const ntfschar* uname, uint32_t uname_len);
// Frees the bulk listing's spare work areas of a volume going away.
void ntfs_bulk_spares_free(ntfs_volume* vol);

// The reserved SFM stream names ("AFP_AfpInfo", "AFP_DeskTop",
// "AFP_IdIndex", "AFP_Resource", "Comments"), never extended attributes.
bool ntfs_is_sfm_name(const ntfs_volume* vol, const ntfschar* name, uint32_t len);
// With sysctl xattr_fastneg, true when the inode's record has no $DATA
// stream of that name (a quick "no such attribute"); false means "ask".
bool ntfs_xattr_fast_absent(ntfs_inode* ni, const ntfschar* name, uint32_t len);

// A waited fsync of one file that leaves what the journal takes to the
// running transaction without waiting for its commit: the volume-wide fsync
// writes back each file it names this way and then waits once, for the
// transaction that holds them all (j_fsync_ticket).  Where the journal does
// not answer fsync the file goes home as a waited fsync writes it.
int ntfs_fsync_into_commit(vnode_t vp);

// Recycles the vnodes of up to 8 attribute inodes of `ni`, the newest first.
void ntfs_recycle_attr_vnodes(ntfs_inode* ni);
// The idle timer's kick of unlinked inodes: recycles the vnodes of inodes
// waiting to be freed, and of idle children of such directories.
void ntfs_unlink_kick(ntfs_volume* vol);

#endif  // QM_NTFS_DRIVER_NTFS_VNOPS_H_
