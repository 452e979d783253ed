// Removing names and freeing deleted inodes: remove and rmdir, the name
// removal they share with rename and link, the parking of open files in
// $Extend\$Deleted, the last close (inactive), and the freeing of what a
// deleted inode owns on disk.
//
// Life of an inode that loses its names:
//
//   linked --(last name removed)--> pending free --(nobody holds it)--> freed
//      |                            (record not in use in memory,
//      |                             NInoPendingFree, link count 0)
//      +--(open, parking on)--> parked --(last close, unparked)--> freed
//                               (a linked file in $Extend\$Deleted
//                                under a 24-digit hexadecimal name)
//
// A pending-free inode is freed in the remove itself when the journal's
// free-at-remove bit asks for it and nobody holds the file, else at its last
// reference (inactive).  A parked file survives a crash as a valid file in
// $Deleted, which the checker frees.
//
// Locks: the directory before the inode, both exclusive; $Deleted is taken
// waiting only in the parking path (the source directory is never $Deleted)
// and only with a bounded try-lock at the last close, which holds the inode.
// Error site of this code: "ntfs_vnops" (name removal), "ntfs_inode"
// (freeing).

#ifndef QM_NTFS_DRIVER_NTFS_UNLINK_H_
#define QM_NTFS_DRIVER_NTFS_UNLINK_H_

#include <cstdint>

#include "kvfs/kpi/vnode.h"
#include "kvfs/kpi/vnode_if.h"
#include "ntfs/core/ntfs_unistr.h"

struct ntfs_inode;
struct ntfs_volume;
struct ntfs_mft_record;
struct componentname;

// Bits of the `journal` tunable that choose what happens to a file whose
// last name goes: freed in the remove when nobody holds it, and an open
// file parked in $Extend\$Deleted.  Both need full write-ahead logging.
enum : int32_t { NTFS_JOURNAL_FREE_AT_REMOVE = 0x100, NTFS_JOURNAL_PARK_OPEN = 0x200 };

// Flag of ntfs_vnop_remove / ntfs_unlink: refuse to remove an open file
// (EBUSY).
enum : int { NTFS_REMOVE_NODELETEBUSY = 0x1 };

// Length of a parked name in units.
inline constexpr uint32_t NTFS_PARKED_NAME_LEN = 24;

// ---- remove and rmdir (ntfs_unlink.cpp) ------------------------------------------

vnop_remove_t ntfs_vnop_remove;
vnop_rmdir_t ntfs_vnop_rmdir;

// Removes the UTF-8 name `cn` of `ni` from directory `dir_ni` (checks,
// lookup, then ntfs_f3_unlink).  Takes and releases both inodes' locks,
// exclusive, directory first.  EPERM (attribute inode, a directory by
// remove, protected system files, read-only files), ENOTDIR, EINVAL (the
// directory itself), ENOENT (gone, or a stale vnode), ENOTEMPTY, ENOTSUP
// (reparse points other than symbolic links, offline files), EBUSY,
// ENAMETOOLONG, EIO.
int ntfs_unlink(ntfs_inode* dir_ni, ntfs_inode* ni, struct componentname* cn, int flags, bool is_rmdir);

// Removes one name (`name`, `name_len` units, namespace `name_type`) of
// `ni` from directory `dir_ni`: the index entry and the $FILE_NAME (a WIN32
// name with its DOS partner); the last name leaves the record in place but
// not in use, and the inode pending free.  With the last name the object id
// and the reparse-point index entry go too.  `is_rename`: the caller raised
// the in-memory link count by one beforehand (rename, parking).
// REQUIRES: both inodes locked exclusive.
int ntfs_unlink_internal(ntfs_inode* dir_ni, ntfs_inode* ni, const ntfschar* name, uint32_t name_len,
                         uint8_t name_type, bool is_rename);

// Deletes the key {tag, mref} from $Extend\$Reparse's $R index: 0 also when
// the key is missing (logged), else the index error.
int ntfs_reparse_index_delete(ntfs_volume* vol, uint32_t tag, uint64_t mref);

// ---- parking and the last close (ntfs_park.cpp) -----------------------------------

// The removal step of remove, rmdir and a replacing rename: parks an open
// inode whose last name goes when parking is on, else ntfs_unlink_internal.
// REQUIRES: both inodes locked exclusive.
int ntfs_f3_unlink(ntfs_inode* dir_ni, ntfs_inode* ni, const ntfschar* name, uint32_t name_len, uint8_t name_type);
// The parking itself: removes the name and, when it was the last one, links
// `ni` into $Deleted under its parked name (the record stays in use, the
// in-memory link count becomes 0, NInoParked).  A park that fails after the
// name went leaves an ordinary deleted inode (ntfs_f3_orphan).  EINVAL
// without $Deleted, for an attribute inode, one parked already, or from
// $Deleted itself.  REQUIRES: both inodes locked exclusive.
int ntfs_f3_park(ntfs_inode* dir_ni, ntfs_inode* ni, const ntfschar* name, uint32_t name_len, uint8_t name_type);
// Turns an inode whose park failed after its name went into an ordinary
// deleted one, freed at its last close.
int ntfs_f3_orphan(ntfs_inode* ni);
// Removes the parked name of `ni` from $Deleted.  REQUIRES: ni (and its
// base) locked exclusive.  ENOENT without $Deleted, EBUSY when $Deleted stays
// locked by others.
int ntfs_f3_unpark(ntfs_inode* ni);
// The parked name of `ni`: NTFS_PARKED_NAME_LEN units into `out`.
void ntfs_parked_name(const ntfs_inode* ni, ntfschar* out);

// The last use of a vnode: frees an inode without links, else writes it back
// as `close_sync` says.
vnop_inactive_t ntfs_vnop_inactive;

// ---- freeing deleted inodes (ntfs_inode_free.cpp) ---------------------------------

// After a successful remove, rmdir or replacing rename that took the last
// name of `ni`: frees it at once when nobody holds it and the free-at-remove
// bit and full write-ahead logging are on; otherwise marks `vp` so that its
// last reference (the last close, or the caller's own reference to a file
// nobody opened) frees it.
void ntfs_f2_free(ntfs_inode* ni, vnode_t vp);
// Frees what `ni` owns: for a base inode (ni == base_ni) the clusters of
// every non-resident attribute and every record (extents first in the MFT
// bitmap), for a named $DATA stream its clusters and attribute record.
// Entered with ni (and base_ni, for a stream) locked exclusive; returns with
// those locks released and ni marked deleted.  `recycle` recycles the vnode
// after its cached pages were dropped.  0: lost space is logged, marks the
// volume and is left to the checker.
int ntfs_inode_delete_body(ntfs_inode* ni, ntfs_inode* base_ni, vnode_t vp, bool recycle);
// Frees the clusters of every non-resident attribute of record `m` (of
// `rec_ni`, belonging to `ni`), stores ni's times and file attributes in its
// $STANDARD_INFORMATION, marks it not in use and raises its sequence number
// (0xFFFF becomes 1), which rec_ni takes over.  Marks rec_ni's record dirty.
void ntfs_mft_record_free_all(ntfs_inode* ni, ntfs_inode* rec_ni, ntfs_mft_record* m);

#endif  // QM_NTFS_DRIVER_NTFS_UNLINK_H_
