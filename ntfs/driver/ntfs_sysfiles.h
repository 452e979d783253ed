// The system files a mounted volume keeps: loading and checking them at
// mount, and releasing them at unmount.

#ifndef QM_NTFS_DRIVER_NTFS_SYSFILES_H_
#define QM_NTFS_DRIVER_NTFS_SYSFILES_H_

#include <cstdint>

#include "kvfs/kpi/vfs.h"
#include "ntfs/core/ntfs_unistr.h"

struct ntfs_volume;
struct ntfs_inode;

// Loads every system file after $MFT (root, $MFTMirr and the mirror check,
// $MFT/$BITMAP, $UpCase, $AttrDef, $Bitmap, $Volume, $LogFile, hibernation,
// the dirty bit, $Secure, $Extend and its files) and decides whether the
// mount fails, goes on read-only, or goes on marked as having errors.
int ntfs_system_inodes_get(ntfs_volume* vol);
// The volume's UUID: $Volume's object id, or a name-based (version 5) UUID
// derived from the serial number with SHA-1 when there is none.  The
// derivation is made when the UUID is asked for, not at mount: it is the
// only digest a mount would take, and the digest library it opens costs a
// read-write mount about a tenth of its processor time.  False when the
// volume has neither (a serial number of 0).
bool ntfs_volume_uuid(const ntfs_volume* vol, uint8_t uuid[16]);
// Releases what ntfs_system_inodes_get attached, in reverse order, except
// the root, $MFTMirr and $MFT (unmount releases those last).
void ntfs_system_inodes_put(ntfs_volume* vol);

// What a read-write mount changes, once per mount (the volume flag bits
// NTFS_VOL_USNJRNL_STAMPED and NTFS_VOL_QUOTA_OUT_OF_DATE say it is done or
// not needed).  The stamp writes $UsnJrnl/$Max's journal id (now) and lowest
// valid usn ($J's size), so that Windows knows the journal missed changes.
// The quota marking sets the out-of-date flag of the quota defaults entry
// when quotas are tracked, so that Windows recounts them.  0 or an errno
// (logged); the mount decides what a failure means.
int ntfs_usnjrnl_stamp(ntfs_volume* vol);
int ntfs_quotas_mark_out_of_date(ntfs_volume* vol);

// Loads an inode and keeps it for the volume: a use reference on its vnode,
// the getter's I/O reference and lock dropped.
int ntfs_inode_attach(ntfs_volume* vol, uint64_t mft_no, ntfs_inode** out, vnode_t parent);
int ntfs_attr_inode_attach(ntfs_inode* base, uint32_t type, const ntfschar* name, uint32_t name_len,
                           ntfs_inode** out);
int ntfs_index_inode_attach(ntfs_inode* base, const ntfschar* name, uint32_t name_len, ntfs_inode** out);
// Undoes an attach (null allowed) and clears the slot.
void ntfs_inode_detach(ntfs_inode** slot);

// Finds an ASCII name (compared through the upcase table) in a directory's
// index, for the system files the mount looks up by name: 0 and *mref,
// ENOENT, EIO for a corrupt or looping index.
int ntfs_sysfile_lookup(ntfs_inode* dir, const char* ascii_name, uint64_t* mref);

#endif  // QM_NTFS_DRIVER_NTFS_SYSFILES_H_
