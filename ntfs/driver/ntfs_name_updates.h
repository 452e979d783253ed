// Deferred directory-name updates: the $FILE_NAME keys in the parent
// directories' indexes of a file whose sync could not lock those directories
// without the risk of waiting for itself (its vnode is being recycled, so the
// caller may hold a directory, or the calling thread is creating a vnode in
// one).  The sync writes $STANDARD_INFORMATION and the record at once and
// queues (record number, sequence number, which of times, attributes and
// sizes changed); a thread call takes the queue and, on a thread that holds
// nothing, gets each inode again, marks those parts dirty and syncs its
// names.  A waited volume sync runs the queue on its own thread, and unmount
// runs it until it stays empty.
//
// The queue, the pending count and the halted flag are guarded by
// vol->names_lock; the worker runs outside it.

#ifndef QM_NTFS_DRIVER_NTFS_NAME_UPDATES_H_
#define QM_NTFS_DRIVER_NTFS_NAME_UPDATES_H_

#include <cstdint>

struct ntfs_volume;

// One queued update.
struct ntfs_name_update {
  ntfs_name_update* next;
  uint64_t mft_no;
  uint16_t seq_no;
  uint8_t times, attributes, sizes;  // which parts of the keys to write
};

// Sets the machinery up (mount): ENOMEM, or 0.
int ntfs_names_init(ntfs_volume* vol);
// Whether a sync of an inode of `vol` should queue its name updates rather
// than lock directories now: deferring is on (sysctl names_defer), the
// machinery exists, no unmount is shutting operations out, and `recycled` or
// the calling thread is creating a vnode.
bool ntfs_names_should_defer(ntfs_volume* vol, bool recycled);
// Queues an update and makes sure a thread call will run it.  An entry that
// cannot be allocated is dropped (counted in names_failed).
void ntfs_names_queue(ntfs_volume* vol, uint64_t mft_no, uint16_t seq_no, bool times, bool attributes, bool sizes);
// Runs the queued updates now on the calling thread, which holds no inode
// lock.  Whether new entries arrived meanwhile.
bool ntfs_names_run(ntfs_volume* vol);
// Unmount: no more thread calls; waits for a running one, then runs the
// queue directly, at most three times, until it stays empty.
void ntfs_names_halt(ntfs_volume* vol);
// A failed unmount: thread calls again.
void ntfs_names_resume(ntfs_volume* vol);
// Volume teardown: halts, drops what is still queued (those entries keep
// their old times and sizes) and frees the machinery.  Idempotent.
void ntfs_names_destroy(ntfs_volume* vol);

#endif  // QM_NTFS_DRIVER_NTFS_NAME_UPDATES_H_
