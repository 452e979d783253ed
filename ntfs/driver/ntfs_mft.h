// MFT record access: mapping and unmapping base and extension records
// through the buffer cache of $MFT's vnode, writing records back, copying
// records for bulk listing, keeping $MFTMirr in step with the records it holds, and
// reading $MFT ahead in large device reads.
//
// A record is mapped from ntfs_mft_record_map_ext to ntfs_mft_record_unmap.
// With one record per $MFT buffer the mapping holds the buffer busy; with
// several per buffer it holds the inode's record mutex and works on a private
// copy (the double buffer), so that inodes sharing a buffer do not wait for
// each other.  A caller that changed the record sets NInoRecordDirty; the
// unmap then writes the buffer back delayed.
//
// Every mapped record passed the driver's record checks (magic "FILE",
// sizes, first attribute) and its multi-sector fixups; a torn or malformed
// record answers EIO and marks the volume.  Locks: $MFT's runlist lock
// (shared) while mapping, then the record mutex or the busy buffer until
// unmap; a base inode's extent_lock guards its extension array.  $MFT's
// runlist lock comes before a busy $MFT buffer (ntfs_volume.h): the unmap
// of a changed copy whose buffer was evicted reads it back from the device
// block noted at the map, without the lock.

#ifndef QM_NTFS_DRIVER_NTFS_MFT_H_
#define QM_NTFS_DRIVER_NTFS_MFT_H_

#include <cstdint>

#include "kvfs/kpi/buf.h"
#include "ntfs/layout/ntfs_mft_record.h"

struct ntfs_bitmap_pages;
struct ntfs_volume;
struct ntfs_inode;
struct ntfs_attr_record;
struct ntfs_attr_cursor;
struct vnode_attr;
struct componentname;

// The value that marks an $MFT buffer written asynchronously for a new
// directory's record (read by the $MFT write path).
inline constexpr uintptr_t NTFS_MFT_ASYNC_DIR_TAG = 0x43336D6B;

// Maps the base record of `ni`.  `mft_locked`: the caller holds $MFT's
// runlist lock.  0 and *m; ENOENT beyond the end of $MFT; EINVAL while the
// volume is unmounting ($MFT gone); EIO for a corrupt record (marked on the
// volume); ENOMEM.
int ntfs_mft_record_map_ext(ntfs_inode* ni, ntfs_mft_record** m, bool mft_locked);
inline int ntfs_mft_record_map(ntfs_inode* ni, ntfs_mft_record** m) {
  return ntfs_mft_record_map_ext(ni, m, false);
}
// Releases the mapping; a record marked NInoRecordDirty goes back into its
// $MFT buffer, written delayed.  0, or the error that kept a changed record
// out of its buffer (its buffer could not be read back for the private copy):
// the record then stays dirty in the copy, so that the next unmap puts it
// back, and the volume is marked.  A caller that goes on to write the record
// must not report success then.
int ntfs_mft_record_unmap(ntfs_inode* ni);

// Maps the extension record `mref` of `base` (its extent inode is kept in the
// base's extent array).  A reference with a non-zero sequence number must
// match the record's ("Found stale extent mft reference!  Corrupt file
// system.  Run chkdsk.", EIO).
int ntfs_extent_mft_record_map_ext(ntfs_inode* base, uint64_t mref, ntfs_inode** ext_ni,
                                   ntfs_mft_record** m, bool mft_locked);

// Writes the $MFT buffer holding the record when it is delayed-write:
// waited, or started (tagged NTFS_MFT_ASYNC_DIR_TAG) without waiting.
// `mft_locked`: the caller holds $MFT's runlist lock exclusively.
int ntfs_mft_record_write(ntfs_inode* ni, bool async, bool mft_locked = false);
inline int ntfs_mft_record_sync(ntfs_inode* ni) { return ntfs_mft_record_write(ni, false); }
inline int ntfs_mft_record_write_async(ntfs_inode* ni) { return ntfs_mft_record_write(ni, true); }
// Drops the double buffer of an unmapped record (the inode is being freed).
void ntfs_mft_record_buffer_free(ntfs_inode* ni);
// Frees the double buffer of a record when nobody has it mapped and it holds
// no change its $MFT buffer lacks (NInoRecordDirty clear): the buffer then
// holds the record as the copy does, and the next map copies it from there
// again.  Never waits: a record mapped, or about to be, keeps its copy.
// Whether the inode is left without a copy.
bool ntfs_mft_record_copy_release(ntfs_inode* ni);
// The same for a base inode and every extent inode it has attached: done
// where an inode goes quiet (loaded for a lookup, its record written back),
// so that a file kept only to be listed or stat-ed holds no record.
void ntfs_mft_record_copies_release(ntfs_inode* base);

// A checked copy of record `mft_no` into `out` (record size bytes).
// `mft_ref_held`: the caller holds an I/O reference on $MFT's vnode.
// 0, ENOENT beyond the end, EINVAL without $MFT, EIO.
int ntfs_mft_record_copy(ntfs_volume* vol, uint64_t mft_no, uint8_t* out, bool mft_ref_held);
// The same, served from a caller-owned snapshot of one whole $MFT buffer
// (`snapshot`, mft_io_size bytes; *snap_buffer its buffer number or -1) when
// it holds the record; otherwise the buffer is read into the snapshot when
// `may_read`.  *from_snapshot tells which.
int ntfs_mft_record_copy_snap(ntfs_volume* vol, uint64_t mft_no, uint8_t* out, uint8_t* snapshot,
                              int64_t* snap_buffer, bool may_read, bool* from_snapshot,
                              bool mft_ref_held);

// Copies record `mft_no` as it stands in its $MFT buffer (fixups applied, a
// torn record marked "BAAD"), without judging it: for comparisons.
int ntfs_mft_record_copy_raw(ntfs_volume* vol, uint64_t mft_no, uint8_t* out);

// Copies the protected image of record `rec_no` (< mftmirr_size) into $MFTMirr and
// writes it, waited (before the primary goes out).  ENOTSUP without $MFTMirr;
// failures mark the volume.
int ntfs_mft_mirror_sync(ntfs_volume* vol, uint32_t rec_no, const uint8_t* rec);
// Around the stamp of records 0..3 by the $MFT write path: keep the update
// sequence number of a record written unchanged, and save the new image.
void ntfs_mirr_usn_keep(ntfs_volume* vol, uint32_t rec_no, uint8_t* rec, uint32_t size);
void ntfs_mirr_usn_save(ntfs_volume* vol, uint32_t rec_no, const uint8_t* rec, uint32_t size);
// Journal capture of a record changed straight in its $MFT buffer (nothing
// without a journal).
void ntfs_mft_buffer_capture(ntfs_volume* vol, uint64_t mft_no, uint8_t* rec, bool before);

// Reads the $MFT buffer `buffer_no` (a record number that is a multiple of
// the records per buffer) of `size` bytes, scheduling read-ahead unless
// `ahead` is false.  `block`, when not 0, is where the buffer lies on the
// device (one run, wholly below $MFT's initialized size): a buffer not in
// memory is read from there without the block mapping and $MFT's runlist
// lock.  The buffer comes back busy (buf_brelse it) whatever the answer.
int ntfs_mft_buffer_read(ntfs_volume* vol, ntfs_inode* mft_ni, int64_t buffer_no, uint32_t size,
                         buf_t* bp, bool ahead = true, daddr64_t block = 0);

// Read-ahead life: set up stopped at mount and resumed once the mount has
// loaded the system files (ntfs_mount), paused and resumed around unmount's flush,
// stopped (waiting for reads in flight) and freed at unmount.
int ntfs_mft_ra_init(ntfs_volume* vol);
void ntfs_mft_ra_pause(ntfs_volume* vol);
void ntfs_mft_ra_resume(ntfs_volume* vol);
void ntfs_mft_ra_stop(ntfs_volume* vol);

// ---- record allocation (ntfs_mft_alloc.cpp) -------------------------------------
// REQUIRES: the MFT bitmap lock held exclusive.

// Finds the first free record from `start` up to `limit` (records) in the MFT
// bitmap read through `pages`, taking a clear bit whose record the fresh
// record table still holds as used (f1b_skips), and sets its bit: 0 and
// *mft_no, ENOSPC when there is none below the limit or the record would be
// 2^32 or above, or the page map's error ("Failed to read mft bitmap,
// aborting.").
int ntfs_mft_bitmap_search(ntfs_volume* vol, const ntfs_bitmap_pages* pages, int64_t start, int64_t limit,
                           int64_t* mft_no);
// Clears the bits of the MFT bitmap in [records, bits): records past $MFT's
// initialized size that a bitmap may still show in use (left by a growth
// that did not finish), dropping first the queued record frees from
// `records` on so that no later apply clears a bit given out again.  Adds
// the bits cleared to d_mftbmp_stale; a clear that fails marks the volume.
// Answers the number of stale bits found.
int64_t ntfs_mft_bitmap_clear_stale(ntfs_volume* vol, int64_t records, int64_t bits);
// The search of a record allocation: from `mft_data_pos` for a new file
// (`base_ni` null), else from the base record + 1, at least 24; up to the
// smaller of $MFT's allocated records and the MFT bitmap's initialized bits,
// wrapping to 24 when the start is at or past that.  ENXIO without $MFT, its
// bitmap inode or the bitmap's pages.
int ntfs_mft_bitmap_find_and_alloc_free_rec_nolock(ntfs_volume* vol, ntfs_inode* base_ni, int64_t* mft_no);

// Takes the locks itself (the MFT bitmap lock first, then the MFT bitmap's
// runlist lock, then $MFT's):

// Allocates an MFT record.  Its bit is set in the MFT bitmap (a record past
// $MFT's initialized size is formatted first), and the record is laid out
// afresh, keeping the sequence number and update sequence number a reused
// record had, and marked in use.
//   Without `va`: an extension record of `base_ni`, named an extension of
//   the base and mapped as the base's extent inode: 0 and *new_ni, *new_m
//   (mapped; the caller unmaps it) and *new_a, the record's first attribute
//   slot.
//   With `va`: a new file of va->va_type under the directory `base_ni`,
//   named by `cn`, its first attributes written (ntfs_mft_base_record_fill;
//   `dir_link` lays a symbolic link out as a directory): 0 and *new_ni, the
//   new inode in the cache, still loading (NInoAlloc: the caller wakes it
//   with ntfs_inode_wakeup once it is linked), with a vnode carrying an I/O
//   reference, its record mapped as *new_m (dirty) and *new_a the slot after
//   $STANDARD_INFORMATION where the caller inserts $FILE_NAME.  The record's
//   link count is 0 until the caller sets it.
// When no record is free the MFT bitmap and $MFT grow (the growth functions
// below).  ENOSPC when $MFT cannot grow; ENXIO without $MFT or its bitmap;
// EIO, ENOMEM or a page or buffer error.  A failure after the
// bit was set clears the record's in-use flag again, releases a new inode
// and frees the bit (through the deferral), so that nothing stays
// allocated; a record found in use although its bit was clear, or one whose
// inode is already cached, keeps its bit (the volume is marked) and the
// search goes on.  Null out pointers or a null base inode are fatal.
int ntfs_mft_record_alloc_ext(ntfs_volume* vol, struct vnode_attr* va, struct componentname* cn,
                              ntfs_inode* base_ni, ntfs_inode** new_ni, ntfs_mft_record** new_m,
                              struct ntfs_attr_record** new_a, bool dir_link);
inline int ntfs_mft_record_alloc(ntfs_volume* vol, struct vnode_attr* va, struct componentname* cn,
                                 ntfs_inode* base_ni, ntfs_inode** new_ni, ntfs_mft_record** new_m,
                                 struct ntfs_attr_record** new_a) {
  return ntfs_mft_record_alloc_ext(vol, va, cn, base_ni, new_ni, new_m, new_a, false);
}

// Lays a fresh, empty record for `mft_no` out in `rec` (the volume's record
// size, for the volume's version; ntfs_mft_record_lay_out of the on-disk
// layouts does the writing).  Q_ERANGE for a record number of 2^32 or more,
// logged as "Mft record number 0x%llx exceeds maximum of 2^32." with `rec`
// left as it was; a record size below 512 is fatal.
int ntfs_mft_record_lay_out(ntfs_volume* vol, uint64_t mft_no, uint8_t* rec);

// Reads and maps the $MFT buffer holding `record`: 0, *bp busy and *rec the
// record in it; on failure nothing is held and the failure is logged under
// `fn` ("re-read", "re-map" and `suffix` appended in an error code path when
// `suffix` is not empty).  The buffer of a record being allocated
// (`allocating`) schedules read-ahead only with the tunable mft_ra_alloc.
// REQUIRES: $MFT's runlist lock.
int ntfs_mft_record_buffer_map(ntfs_volume* vol, int64_t record, buf_t* bp, uint8_t** rec, const char* fn,
                               const char* suffix, bool allocating = false);

// ---- $MFT and MFT bitmap growth (ntfs_mft_grow.cpp) -------------------------------
// REQUIRES: the MFT bitmap lock exclusive, and the lock each names.  A
// growth that fails gives back the clusters and records it took and puts
// the sizes back; a repair that fails is logged and marks the volume.

// One more cluster for the MFT bitmap: the one after its last run when it is
// free, else one from the data zones.  REQUIRES: the bitmap inode's runlist
// lock exclusive.  0, ENOSPC, ENOMEM, EIO (record 0 full: mft_rec0_full).
int ntfs_mft_bitmap_extend_allocation_nolock(ntfs_volume* vol);
// 8 more initialized (zeroed) bytes of the MFT bitmap, its data size raised
// to match.  REQUIRES: the bitmap inode's runlist lock exclusive and an
// allocation that covers them.
int ntfs_mft_bitmap_extend_initialized_nolock(ntfs_volume* vol);
// More clusters for $MFT/$DATA in the MFT zone (an eighth of $MFT when that
// comes in fewer than 3 runs, else the growth step, else one record's
// worth), merged into its runlist and written into its last extent, or
// into a new extension record among 16-23 when that extent's record is
// full.  REQUIRES: $MFT's runlist lock exclusive.  0, ENOSPC, ENOMEM, EIO.
int ntfs_mft_data_extend_allocation_nolock(ntfs_volume* vol);
// Lays out record `record`, the one right at $MFT's initialized size within
// its data size, in its buffer (written delayed) and moves the initialized
// size past it.  REQUIRES: $MFT's runlist lock exclusive.  ENOENT past the
// page cache, EIO, or a buffer error.
int ntfs_mft_record_format(ntfs_volume* vol, int64_t record);
// Grows $MFT (its allocation as needed) so that `record` is formatted:
// with durable growth a whole step of records, in whole buffers, within
// the allocation and the MFT bitmap's initialized bits; the sizes are
// stored in record 0.  0 and [*first_new, *end_new) the records formatted.
// REQUIRES: $MFT's runlist lock exclusive.
int ntfs_mft_grow_to(ntfs_volume* vol, int64_t record, int64_t* first_new, int64_t* end_new);
// Reads the buffers of record 0, of $MFT's extension records and of the
// record at $MFT's initialized size into the cache before $MFT's runlist
// lock is taken exclusive (their device reads map blocks under that lock).  REQUIRES: $MFT's runlist lock shared.
void ntfs_mft_grow_prepare(ntfs_volume* vol);
// The device pieces noted for an $MFT buffer that spans runs: when byte
// `ofs` of $MFT lies in such a buffer, its device block and the bytes from
// it in the same piece.  Takes no runlist lock.
bool ntfs_mft_split_map(ntfs_volume* vol, int64_t ofs, daddr64_t* block, int64_t* run);
// Notes the device pieces of the $MFT buffer at byte `ofs` (`bytes` long),
// which spans runs, once: its writes then map nothing under $MFT's runlist
// lock.  REQUIRES: $MFT's runlist lock held (exclusive when `write_locked`).
void ntfs_mft_split_note(ntfs_volume* vol, int64_t ofs, int64_t bytes, bool write_locked);
// Frees the table of those pieces (the volume's end).
void ntfs_mft_splits_free(ntfs_volume* vol);
// Durable growth: writes the buffers of records [first, end), flushes the
// device cache (`c3_order` bit 4), then writes $MFT's extension records and
// record 0.  0 or the first error (logged, c3_errors, the volume marked).
// REQUIRES: $MFT's runlist lock not held.
int ntfs_mft_extend_sync(ntfs_volume* vol, int64_t first, int64_t end);
// Moves $MFT/$DATA's tail from the extent `ctx` stands on (its record full)
// into a new extension record among 16-23, creating record 0's attribute
// list when there is none; record 0 keeps at least the clusters of records
// 0-23.  [first_vcn, last_vcn] are the clusters just added.  0; ENOSPC
// (switched off, no room, or no free record among 16-23); EIO.  The cursor
// must be positioned again afterwards.  REQUIRES: $MFT's runlist lock
// exclusive, record 0 mapped.
int ntfs_mft_data_extent_add(ntfs_volume* vol, ntfs_attr_cursor* ctx, int64_t first_vcn, int64_t last_vcn);
// Takes the lowest free record among 16-23 as an extension record of $MFT
// (`base_ref`): laid out, in use, its bit set, written delayed.  The record
// number and *seq, or -1 (mft_ext_none when all are in use).
int64_t ntfs_mft_ext_record_get(ntfs_volume* vol, uint64_t base_ref, uint16_t* seq);
// Gives such a record back: not in use, its bit cleared.
void ntfs_mft_ext_record_put(ntfs_volume* vol, int64_t record);

// The first attributes of a new base record (ntfs_mft_base.cpp), each put at
// the record's current end: 0 or ENOSPC.  `time` is NTFS time; a security
// id of 0 gives the 48-byte form without one.
int ntfs_standard_info_attribute_insert(ntfs_mft_record* m, uint64_t time, uint32_t file_attributes,
                                        uint32_t security_id);
// A resident $SECURITY_DESCRIPTOR holding the default descriptor for a
// directory or another file on a volume of major version `major_ver`.
int ntfs_sd_attribute_insert(ntfs_mft_record* m, bool directory, uint8_t major_ver);
// An empty resident $INDEX_ROOT "$I30" indexing file names with the
// volume's index block size.
int ntfs_index_root_attribute_insert(const ntfs_volume* vol, ntfs_mft_record* m);
// Fills a laid-out record for a new file of va->va_type under `parent`
// (in-use and directory flags, the first attributes above) and the new
// inode `ni` (sequence number, mode, type, sizes, file attributes from the
// parent's, times from va_create_time or now, default Finder information),
// and hands va_mode and va_flags back in `va`.  A type the driver cannot
// create, or a record without room for these attributes, is fatal.
void ntfs_mft_base_record_fill(ntfs_volume* vol, const ntfs_inode* parent, struct vnode_attr* va, bool dir_link,
                               ntfs_mft_record* m, ntfs_inode* ni);

// Frees the extension record of extent inode `ni` of `base_ni`, mapped as
// `m`: takes it out of the base's extent array, clears its in-use flag,
// raises its sequence number (0 stays 0, 0xFFFF becomes 1), unmaps it
// (dirty) and releases the inode, then frees its bit through the deferral.
// Answers 0 in every case; a bit that cannot be freed is logged and marks
// the volume.  An attribute inode, a base inode, or an extent not attached
// to `base_ni` is fatal.
int ntfs_extent_mft_record_free(ntfs_inode* base_ni, ntfs_inode* ni, ntfs_mft_record* m);

#endif  // QM_NTFS_DRIVER_NTFS_MFT_H_
