// Runlists: the driver's in-memory map from a non-resident attribute's
// virtual clusters (VCNs) to the volume's logical clusters (LCNs), and the
// mapping pairs that store it on disk (format: ntfs/layout/ntfs_mapping_pairs.h).
//
// A runlist is an array of runs in ascending VCN order without gaps:
//
//   {vcn 0,  lcn 100, len 4} {vcn 4, lcn -1, len 2} {vcn 6, lcn -2, len 10} {vcn 16, lcn -3, len 0}
//    four clusters at 100      a hole (zeros)          not decoded yet         end of the attribute
//
// The last element always has length 0: lcn -3 (LCN_ENOENT) when the
// attribute ends there, -2 (LCN_RL_NOT_MAPPED) when later clusters exist but
// are described by an extent not decoded yet.  Arrays grow and shrink in
// powers of two of elements below a KiB (a file of one run holds 2
// elements, 48 bytes) and in 1 KiB steps (42 elements) from there, so that
// extending a file run by run does not reallocate each time and a small file
// holds no more than it needs; an inode gone quiet sizes an array of fewer
// than a KiB of elements to them exactly (ntfs_rl_compact), and its next
// extension grows it again.
//
// Nothing here locks.  The runlist of an inode is guarded by that inode's
// runlist lock (ntfs_inode.h): shared for lookups, exclusive for decoding,
// merging, cutting and allocation; functions named *_nolock expect it held.
// Memory comes from kshim_alloc/kshim_free.
//
// A violated precondition (the "%s(): ..." texts of the functions below) is a
// programming error and goes to panic(), which poisons the volume.

#ifndef QM_NTFS_DRIVER_NTFS_RUNLIST_H_
#define QM_NTFS_DRIVER_NTFS_RUNLIST_H_

#include <cstddef>
#include <cstdint>

struct ntfs_volume;
struct ntfs_attr_record;

typedef int64_t VCN;
typedef int64_t LCN;

// Special LCN values.  Only LCN_HOLE is ever stored on disk.
enum : int64_t {
  LCN_HOLE = -1,           // a sparse run: no clusters, reads as zeros
  LCN_RL_NOT_MAPPED = -2,  // the run exists; another extent describes where
  LCN_ENOENT = -3,         // no cluster from here on (end marker)
  LCN_ENOMEM = -4,         // (ntfs_attr_vcn_to_lcn_nolock) memory ran out
  LCN_EIO = -5,            // (ntfs_attr_vcn_to_lcn_nolock) I/O error or corruption
};

// One run (24 bytes).
struct ntfs_run_entry {
  VCN vcn;         // first virtual cluster of the run
  LCN lcn;         // first logical cluster, or a special value above
  int64_t length;  // clusters; 0 only in the last element
};
static_assert(sizeof(ntfs_run_entry) == 24);

struct ntfs_runlist {
  ntfs_run_entry* rl;    // the elements, owned; null exactly when alloc_count is 0
  uint32_t elements;     // elements in use
  uint32_t alloc_count;  // element slots allocated
};

// Slots per KiB, the step of every array from a KiB on.
inline constexpr uint32_t NTFS_RL_SLOTS_PER_KIB = 1024 / sizeof(ntfs_run_entry);  // 42

inline void ntfs_rl_init(ntfs_runlist* runlist) {
  runlist->rl = nullptr;
  runlist->elements = 0;
  runlist->alloc_count = 0;
}
// Frees the array and empties the runlist.
void ntfs_rl_free(ntfs_runlist* runlist);

// Decodes the mapping pairs of one non-resident attribute record (its extent
// of the attribute) and merges them into `runlist`.  The record's bytes are
// `a->length` long.  0; EINVAL for a missing, resident or negative-lowest-VCN
// record; EIO for corrupt mapping pairs (the runlist is then untouched);
// ENOMEM; or the merge's error.  Corruption is logged, not marked on the
// volume.  `vol` supplies the cluster size (for the attribute's last cluster)
// and the device name of log lines; it may be null in tests of records whose
// lowest VCN is not 0... it is used only for that rounding and logging.
int ntfs_mapping_pairs_decompress(const ntfs_volume* vol, const ntfs_attr_record* a,
                                  ntfs_runlist* runlist);

// Merges `src` into `dst`; on success `src`'s array is consumed (freed or
// taken over) and `src` left empty.  0; ERANGE when the source's runs fall on
// runs or holes `dst` already maps (two extents claim the same clusters);
// EIO when `src` holds no run; ENOMEM.  On failure both are unchanged.
int ntfs_rl_merge(ntfs_runlist* dst, ntfs_runlist* src);

// The LCN of `vcn` in the element array `rl` (null allowed): an LCN >= 0, or
// LCN_HOLE, LCN_RL_NOT_MAPPED (also for a null array) or LCN_ENOENT (before
// the first element, or past the end).  *clusters (optional) gets the
// clusters from vcn to the end of its run (0 at the end).  REQUIRES: vcn >= 0.
LCN ntfs_rl_vcn_to_lcn(const ntfs_run_entry* rl, VCN vcn, int64_t* clusters);

// The element holding `vcn`, or null; an element with an LCN below -1 gives
// null, except that the end marker is answered for a vcn at the end.
ntfs_run_entry* ntfs_rl_find_vcn_nolock(ntfs_run_entry* rl, VCN vcn);

// Bytes needed to encode [first_vcn, last_vcn] (last_vcn -1: to the end),
// terminator included (a hole takes an explicit LCN change on volumes of NTFS
// major version 1 and 2).  0; EINVAL (first_vcn
// outside the array, or a not-mapped run in the range); EIO (a corrupt run).
int ntfs_get_size_for_mapping_pairs(const ntfs_volume* vol, const ntfs_run_entry* rl, VCN first_vcn,
                                    VCN last_vcn, uint32_t* size);

// Encodes [first_vcn, last_vcn] into dst (dst_len >= 1 bytes) and
// terminates it.  0, with *stop_vcn (optional) the VCN after the last run
// written; ENOSPC when a run does not fit: the runs before it are written and
// terminated and *stop_vcn is where the missing run begins; EINVAL, EIO as
// for the size.
int ntfs_mapping_pairs_build(const ntfs_volume* vol, uint8_t* dst, uint32_t dst_len,
                             const ntfs_run_entry* rl, VCN first_vcn, VCN last_vcn,
                             VCN* stop_vcn);

// Cuts or extends the runlist to `new_length` clusters: 0 empties it; inside
// it cuts at that VCN; beyond the end the tail becomes (or lengthens) a hole.
// 0 or ENOMEM (the runlist unchanged).
int ntfs_rl_truncate_nolock(const ntfs_volume* vol, ntfs_runlist* runlist, int64_t new_length);

// Drops trailing elements down to `new_elements`; gives memory back when the
// smaller array saves a step (a power of two below a KiB, a KiB above; a
// failed reallocation keeps the old array; an array larger than its KiB
// rounding is kept and counted in `rl_shrink_keeps`; a compacted one is kept
// as it is).
void ntfs_rl_shrink(ntfs_runlist* runlist, uint32_t new_elements);

// Sizes an array of fewer than NTFS_RL_SLOTS_PER_KIB elements to them (the
// power of two above them otherwise): the bytes given back, 0 when
// there was nothing to give or memory was short (the array is then kept).
size_t ntfs_rl_compact(ntfs_runlist* runlist);

// Opens `count` uninitialised slots at `pos` (0..elements), growing the array
// in the steps above.  0 or ENOMEM.
int ntfs_rl_ins(ntfs_runlist* runlist, uint32_t pos, uint32_t count);
// Adds `count` uninitialised slots at the end.  0 or ENOMEM.
int ntfs_rl_grow(ntfs_runlist* runlist, uint32_t count);

// Clusters of [start_vcn, start_vcn + count) (count -1: to the end) that have
// an LCN >= 0.  0 for an empty runlist, a negative start, a count of 0 or
// below -1, or a start that is not mapped.
int64_t ntfs_rl_count_allocated(const ntfs_runlist* runlist, VCN start_vcn, int64_t count);

// Reads the runlist's data into dst (size bytes): the first initialized_size
// bytes from the device (sector by sector through buf_meta_bread on the
// volume's device vnode, uncached), the rest zeroed.  0; EINVAL for bad
// arguments (initialized_size < 0 or > size); EIO for a run that is not
// allocated, a missing runlist, or a failed read (its error).
int ntfs_rl_read(ntfs_volume* vol, const ntfs_runlist* runlist, uint8_t* dst, int64_t size,
                 int64_t initialized_size);

// Writes the sectors of src (size bytes, the value from its first byte) that
// hold [offset, offset + count) (count 0: to the end of src) to the
// runlist's clusters.  0; EINVAL for bad arguments; EIO for every other
// failure, which also marks the volume (NVolSetErrors).
int ntfs_rl_write(ntfs_volume* vol, const uint8_t* src, int64_t size, const ntfs_runlist* runlist,
                  int64_t offset, int64_t count);

#endif  // QM_NTFS_DRIVER_NTFS_RUNLIST_H_
