// Kernel-offloaded I/O: the module tells the operating system where a large
// file's bytes lie on the device, and the operating system moves them
// itself.  These calls answer which files may take part, map file ranges to
// device extents (allocating them first for a write) and complete a
// transfer (moving the sizes over a written range).  Implemented in
// kvfs/host, above the driver; every call but the counters runs the entry
// guard (a poisoned volume answers EIO).  Map and completion of one file
// take its inode's lock; writes that grow a file go through map, device
// write and completion one at a time (a completion never moves the sizes
// over bytes a later write has yet to complete).
//
// A file takes part when it is a regular file of the NTFS driver, its record
// number is above 15, and its data is plain: not an attribute or index
// stream, not compressed, encrypted or sparse, and not a WOF, deduplicated or
// cloud file (unless viewed raw).  Other files answer EINVAL (22) to
// kvfs_koio_map and kvfs_koio_done, so that the caller falls back to
// kvfs_read and kvfs_write.

#ifndef QM_KVFS_KVFS_KOIO_H_
#define QM_KVFS_KVFS_KOIO_H_

#include <cstddef>
#include <cstdint>

struct vnode;

// One run of a file on the device.
struct kvfs_koio_extent {
  uint64_t file_offset;
  uint64_t device_offset;  // bytes; 0 for a hole
  uint64_t length;
  uint8_t hole;            // reads as zeros
};

// Called for every extent in rising file order; true asks for the next one,
// false ends the mapping (with success).
typedef bool (*kvfs_koio_extent_cb)(void* ctx, const kvfs_koio_extent* extent);

// 1 when the file may use offloaded I/O now: it takes part (above), is not
// deleted, and its data is non-resident and fully initialized (or resident
// and empty).
int kvfs_koio_eligible(struct vnode* vp);

// Maps [offset, offset + length) of the file.
//
// For reading: the extents from the cluster boundary at or below `offset` to
// the end of the file (the callback stops early when it has enough), each at
// most 1 GiB.  5 for a resident file read below its size (its bytes are in
// its record, not in an extent of their own) or a mapping that does not
// reach the offset.
//
// For writing (`write` nonzero): the range is made writable first, under the
// inode's lock: a resident file becomes non-resident (its bytes pushed to
// its cluster), the allocation grows to cover the range (the data size does
// not move; a partial allocation that still covers `offset` clips the
// range), and the page cache's copies of the range are pushed and dropped,
// so that neither a dirty page written later nor a clean page read later
// holds older bytes than the device.  The end the range may reach is kept
// until kvfs_koio_done passes it.  The extents then cover [offset, end),
// where end is the range's end rounded up to a cluster within the
// allocation.  The data size and initialized size move only at the
// completion: a crash between the device write and kvfs_koio_done leaves
// the bytes past the initialized size unreadable (they read as zeros).
// 30 on a read-only volume, 6 when the device is gone, 2 for a deleted
// file, 28 when no cluster could be had at `offset`, 12 without memory for
// the pending range, 5 when the mapping holds a hole or the cache could not
// be pushed.
//
// Both: 0; 22 for a file that does not take part or an offset + length that
// overflows; the block map's error.  A length of 0 maps nothing.
int kvfs_koio_map(struct vnode* vp, uint64_t offset, uint64_t length, int write, kvfs_koio_extent_cb cb,
                  void* ctx);

// Flags of kvfs_koio_done: the transfer was a write; a write that the
// volume-wide fsync need not look at.
enum : uint32_t { KVFS_KOIO_WRITE = 0x200, KVFS_KOIO_NO_FSYNC = 0x400 };

// Completes an offloaded transfer of [offset, offset + length) with status
// `error` (0: it succeeded).  After a successful write the initialized size
// (and the data size, when the range passed it) moves up to the range's end,
// never past the end a write map kept, and never over a gap: a range that
// starts above the initialized size changes no size (the bytes before it
// were never written; counted as a lag).  The sizes reach the record at
// once, or, where the driver lets them lag, at the next kvfs_fsync_commit,
// which also flushes the device's cache over the written bytes.  The file's
// modification and change times are stamped; the page cache's copies of
// the range are dropped again.  A failed transfer, a zero length and a
// read-only volume change nothing and answer 0.  0; 22 for a file that does
// not take part or an overflowing range; the error of storing the size.
int kvfs_koio_done(struct vnode* vp, uint64_t offset, uint64_t length, int error, uint32_t flags);

// The counters, in this order: maps, write maps, dones, grows, gaps, lags,
// non-resident conversions, errors.
void kvfs_koio_counters(uint64_t out[8]);

// The number of files with mapped-but-not-completed writes: a file's entry
// goes when a completion reaches the end its maps kept, when its vnode is
// reclaimed and when its volume is unmounted.
size_t kvfs_koio_pending_ranges(void);

#endif  // QM_KVFS_KVFS_KOIO_H_
