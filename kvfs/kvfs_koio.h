// Kernel-offloaded I/O: the module tells the operating system where a large
// file's bytes lie on the device, and the operating system moves them
// itself.  These calls answer which files may take part and map file ranges
// to device extents.  Implemented in kvfs/host, above the driver; every call
// but the counters runs the entry guard (a poisoned volume answers EIO).
//
// A file takes part when it is a regular file of the NTFS driver, its record
// number is above 15, and its data is plain: not an attribute or index
// stream, not compressed, encrypted or sparse, and not a WOF, deduplicated or
// cloud file (unless viewed raw).  Other files answer EINVAL (22) to
// kvfs_koio_map, so that the caller falls back to kvfs_read.

#ifndef QM_KVFS_KVFS_KOIO_H_
#define QM_KVFS_KVFS_KOIO_H_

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

// Maps [offset, offset + length) of the file for reading: the extents from
// the cluster boundary at or below `offset` to the end of the file (the
// callback stops early when it has enough), each at most 1 GiB.  0; 22 for a
// file that does not take part or an offset + length that overflows; 5 for
// a resident file read below its size (its bytes are in its record, not in
// an extent of their own) or a mapping that does not reach the offset; the
// block map's error.  A length of 0 maps nothing.
//
// XXX: mapping for writing (allocating the range first and keeping the
// sizes it will reach until the completion) comes with the write side; a
// write map answers 30 on a read-only volume and 45 (ENOTSUP) otherwise.
int kvfs_koio_map(struct vnode* vp, uint64_t offset, uint64_t length, int write, kvfs_koio_extent_cb cb,
                  void* ctx);

// The counters, in this order: maps, write maps, dones, grows, gaps, lags,
// non-resident conversions, errors.
void kvfs_koio_counters(uint64_t out[8]);

#endif  // QM_KVFS_KVFS_KOIO_H_
