// Writing an inode back: its data pages through the page cache, a lagging
// initialized (and data) size once the data is on the disk, its times, file
// attributes and sizes into $STANDARD_INFORMATION and into the $FILE_NAME
// keys of the directory entries that name it, and its MFT records.
//
// Changes live in memory until then: data pages in the page cache, times,
// attributes and sizes in the inode with the dirty bits below, records in
// the $MFT buffer cache.  Callers: fsync, the volume sync, the vnode reclaim
// (through fsync) and the write path's synchronous writes.
//
// Locks: none held on entry.  The inode's lock is taken shared only around
// the tests and the record copy; a directory's lock is taken after the
// inode's was released, so a sync never holds a child and its parent
// together.

#ifndef QM_NTFS_DRIVER_NTFS_INODE_WRITE_H_
#define QM_NTFS_DRIVER_NTFS_INODE_WRITE_H_

#include <cstdint>

struct ntfs_inode;
struct ntfs_volume;
struct vnop_ioctl_args;

// I/O flag of the syncs: wait for the writes (the platform's IO_SYNC).
inline constexpr int NTFS_SYNC_WAIT = 0x4;

// The dirty bits that make ntfs_inode_sync_to_mft_record do work.
uint32_t ntfs_inode_dirty_mask(void);

// Whether a regular file (`ni` its base inode on its vnode) has nothing left
// to write: no dirty page, no time, size or attribute change its record
// lacks, no record (base or extent) changed past its $MFT buffer, no lagging
// size; and it is not deleted.  A file a sync wrote back answers true until
// its next change.  False for directories, streams and system files.
bool ntfs_inode_written_back(ntfs_inode* ni);

// Writes the inode back: data pages (waited with NTFS_SYNC_WAIT), then a
// lagging initialized size (only when waited: the data below it is on the
// disk by then; a waited sync of a file whose size may lag writes it even
// when another sync took the lag and has not written it yet), the dirty times, attributes and sizes, and unless
// `skip_record` the base record and its extension records.  0; ENOENT for an
// inode deleted meanwhile (callers treat it as done); ENXIO when a page-out
// found the inode's lock taken (retry); ENOTSUP for compressed or encrypted
// data; the errors of the writes (logged, the volume marked).
int ntfs_inode_sync(ntfs_inode* ni, int ioflags, bool skip_record);

// After a write-back that put the inode's records into their $MFT buffers
// (ntfs_inode_sync, the volume sync's visit): gives back what only the time
// until then needed, the private copies of its records (a copy mapped, or
// holding a change its buffer lacks, stays) and the spare slots of its
// data's runlist (unless its runlist lock is taken).  Never waits.
void ntfs_inode_settle(ntfs_inode* ni);

// Pushes the inode's dirty data pages (waited with NTFS_SYNC_WAIT).  A
// whole-file push unless `fsync_lazy` allows pushing the last page only and
// no other page of the file is dirty after it.
int ntfs_inode_data_sync(ntfs_inode* ni, int ioflags);

// Copies the dirty times, file attributes and sizes of a base inode into its
// $STANDARD_INFORMATION and the directory entries naming it.  A directory
// entry that cannot be updated for want of memory keeps the bits for a later
// sync (0 then); other failures mark the volume and answer the error.
int ntfs_inode_sync_to_mft_record(ntfs_inode* ni);

// Commits a lagging initialized size: waited data sync, then the size in the
// record.  0 (also for a deleted inode or one that does not lag) or the
// error, the lag kept.
int ntfs_inode_vdl_commit(ntfs_inode* ni);
// The same, the record changed inside a gated busy bracket of its own (for
// callers outside every operation and bracket: the journal counts the
// change and may hold it at its gate).
int ntfs_inode_vdl_commit_gated(ntfs_inode* ni);

// The F_FULLFSYNC command of the ioctl operation.
inline constexpr unsigned long NTFS_F_FULLFSYNC = 51;

// F_FULLFSYNC: the inode synced and waited for (retried while a page-out
// found its lock taken), then, as sysctl d_fullfsync says, the dirty MFT
// records and the parent directory's index (bit 1) and the device's cache
// (bit 2).  Other commands answer ENOTSUP.  0 on a read-only volume.
int ntfs_fullfsync(struct vnop_ioctl_args* ap);
// F_FULLFSYNC answered by the journal: the inode written back with its
// record change left to a journal commit, whose ticket goes to *ticket (0
// when nothing was to commit); the caller waits for it outside its bracket
// and flushes the device's cache.  EINVAL without an inode; ENXIO when the
// device is gone; or the sync's error (logged).
int ntfs_fullfsync_journal(struct vnop_ioctl_args* ap, uint64_t* ticket);
// Syncs a directory for F_FULLFSYNC and waits: its $I30 index when
// `index_only`, else the directory inode.  0 for a deleted directory.
int ntfs_dir_sync(ntfs_volume* vol, ntfs_inode* dir, bool index_only);

#endif  // QM_NTFS_DRIVER_NTFS_INODE_WRITE_H_
