// Attributes: the search context and lookups through one MFT record or the
// base inode's attribute list, runlist mapping on demand, and small data
// access (filling a range, resident values).
//
// A search context (`ntfs_attr_cursor`) is opened on a mapped base record and
// closed before that record is unmapped.  While its search stands in an
// extent record it holds that record mapped; rewinding or closing releases
// it.  The base record belongs to whoever mapped it.
//
// Corruption found here is logged under the operation's name, marked on the
// volume with NVolSetErrors("ntfs_attr", site) and answered with EIO; a
// failed search always leaves the cursor on a valid position of ctx->m (an
// insertion point or the end marker), so the caller can release it normally.
//
// Locking: the caller's.  The inode's runlist lock for non-resident work; the
// base inode's attribute-list lock where the list may change; record mappings
// take the $MFT runlist lock unless the cursor's mft-locked mark says the
// caller holds it.

#ifndef QM_NTFS_DRIVER_NTFS_ATTR_H_
#define QM_NTFS_DRIVER_NTFS_ATTR_H_

#include <cstddef>
#include <cstdint>

#include "ntfs/core/ntfs_unistr.h"
#include "ntfs/driver/ntfs_runlist.h"
#include "ntfs/layout/ntfs_attr_list.h"
#include "ntfs/layout/ntfs_attr_record.h"
#include "ntfs/layout/ntfs_mft_record.h"

struct ntfs_index_cursor;
struct ntfs_inode;
struct ntfs_volume;

// The name argument that asks for the unnamed attribute only (a null name
// means any name).
extern const ntfschar AT_UNNAMED[1];
#define AT_NO_NAME (AT_UNNAMED)

// Cursor marks (`flags`).
enum : uint8_t {
  NTFS_CURSOR_IS_FIRST = 0x1,      // the next step examines `a` itself
  NTFS_CURSOR_IS_ITERATION = 0x2,  // return every record of the type (any type for AT_ANY)
  NTFS_CURSOR_IS_ERROR = 0x4,      // `error` says why `m` is not valid
  NTFS_CURSOR_MFT_LOCKED = 0x8,    // the caller holds the $MFT runlist lock
};

struct ntfs_attr_cursor {
  ntfs_mft_record* m;              // the record searched now (mapped)
  ntfs_attr_record* a;             // the current attribute record in m
  int32_t error;                   // with NTFS_CURSOR_IS_ERROR
  uint8_t flags;                   // NTFS_CURSOR_*
  ntfs_inode* ni;                  // the inode whose record m is
  ntfs_attr_list_entry* al_entry;  // current entry of the base's attribute list, or null
  ntfs_inode* base_ni;             // set once the search moved through the list
  ntfs_mft_record* base_m;
  ntfs_attr_record* base_a;
};

// A new cursor on `m`, the mapped record of `ni`, standing on m's first
// attribute; null when memory is short.
ntfs_attr_cursor* ntfs_attr_cursor_open(ntfs_inode* ni, ntfs_mft_record* m);
// Initialises a caller-owned cursor the same way.
void ntfs_attr_cursor_init(ntfs_attr_cursor* ctx, ntfs_inode* ni, ntfs_mft_record* m);
// Back to the first attribute of the base record, releasing a mapped extent
// record (the mft-locked mark survives).
void ntfs_attr_cursor_rewind(ntfs_attr_cursor* ctx);
// Releases a mapped extent record and frees the cursor (null allowed).
void ntfs_attr_cursor_close(ntfs_attr_cursor* ctx);
// Releases what a caller-owned cursor holds, without freeing it.
void ntfs_attr_cursor_release(ntfs_attr_cursor* ctx);

// Finds in the cursor's current record: 0 (ctx->a is the record), ENOENT
// (ctx->a is where such a record would be inserted, or the end marker), EIO.
// `name` null: any name; AT_NO_NAME: the unnamed record only.  `value` null:
// any value; otherwise an exact value (a resident record of that length and
// bytes; records sort by value after the name).
int ntfs_attr_find_in_mft_record(uint32_t type, const ntfschar* name, uint32_t name_len,
                                 const void* value, uint32_t value_len, ntfs_attr_cursor* ctx);

// The one search the driver uses: through the attribute list when the base
// inode has one (and the type is not $ATTRIBUTE_LIST), else in the record.
// `lowest_vcn` picks the extent of a non-resident attribute that holds that
// VCN (list searches only).  Repeated calls continue after the current
// attribute.  0, ENOENT, EIO, or the error of mapping an extent record.
int ntfs_attr_lookup(uint32_t type, const ntfschar* name, uint32_t name_len, VCN lowest_vcn,
                     const void* value, uint32_t value_len, ntfs_attr_cursor* ctx);

// ---- runlist mapping (ntfs_attr_map.cpp) ---------------------------------------

// Decodes every extent of ni's non-resident attribute into its (empty)
// runlist (a resident attribute: 0).  Takes the runlist lock exclusively.
int ntfs_attr_map_runlist(ntfs_inode* ni);
// Decodes the extent that holds `vcn` and merges it into the runlist.
// REQUIRES: the runlist lock held exclusively.  `ctx` (optional) is a cursor
// the caller holds on the attribute; it comes back as it was (rebased), or
// marked NTFS_CURSOR_IS_ERROR.  0, ENOENT, EIO, ENOMEM.
int ntfs_map_runlist_nolock(ntfs_inode* ni, VCN vcn, ntfs_attr_cursor* ctx);
// The LCN of `vcn` (mapping on demand): >= 0, LCN_HOLE, LCN_RL_NOT_MAPPED,
// LCN_ENOENT, LCN_ENOMEM or LCN_EIO; *clusters (optional) gets the clusters
// left in the run.  REQUIRES: the runlist lock held (exclusively when
// `write_locked`); a shared hold may be upgraded and is downgraded again.
LCN ntfs_attr_vcn_to_lcn_nolock(ntfs_inode* ni, VCN vcn, bool write_locked, int64_t* clusters);
// The runlist element holding `vcn` (mapping on demand): 0 and *run, ENOENT,
// EIO, ENOMEM.  REQUIRES: the runlist lock held exclusively.
int ntfs_attr_find_vcn_nolock(ntfs_inode* ni, VCN vcn, ntfs_run_entry** run,
                              ntfs_attr_cursor* ctx);

// ---- data access (ntfs_attr_data.cpp) ------------------------------------------

// Sets `count` bytes from `offset` to `value` through the page cache.  0;
// ENOTSUP for compressed or encrypted attributes; ESPIPE past the data size;
// page errors.
int ntfs_attr_set(ntfs_inode* ni, int64_t offset, int64_t count, uint8_t value);
// Copies the valid bytes of a resident value (up to the smallest of the value
// length, data size, page-cache size and initialized size) from `offset`, and
// zero-fills the rest of `count`.  0, EAGAIN (non-resident now), ENOMEM, EIO.
int ntfs_resident_value_read(ntfs_inode* ni, int64_t offset, uint32_t count, uint8_t* buffer);
// Copies bytes into a resident value; *changed = 1 only when stored bytes
// differ (then the record is marked dirty).  0, EAGAIN, EINVAL, ENOMEM, EIO.
int ntfs_resident_attr_write(ntfs_inode* ni, const uint8_t* buffer, uint32_t count,
                             int64_t offset, int* changed);

// Reads `count` bytes of ni's data from `offset` into `buffer` (zeros past
// the data size): resident values from the record, non-resident ones
// through the inode's vnode and the page cache.  For the system files the
// mount reads; compressed and encrypted data answer ENOTSUP.
int ntfs_attr_read_bytes(ntfs_inode* ni, int64_t offset, uint32_t count, uint8_t* buffer);

// ---- attribute record editing (ntfs_attr_edit.cpp) -----------------------------
//
// The records of an MFT record lie back to back from attrs_offset up to the
// end marker, and bytes_in_use covers them and the marker.  Every length given
// here is rounded up to 8 first.  These primitives change one record in memory
// and never mark it dirty: the caller sets NInoRecordDirty on the inode that
// owns the record.  ENOSPC is the normal answer of a full record.

// The $AttrDef entry of `type` (entries sorted by type): 0 and *entry, or
// ENOENT when the table does not define it.
int ntfs_attr_find_in_attrdef(const ntfs_volume* vol, uint32_t type, const uint8_t** entry);
// 0 when `size` lies within the type's limits; ERANGE outside them (an
// $ATTRIBUTE_LIST above NTFS_MAX_ATTR_LIST_SIZE whatever the table says);
// ENOENT for a type the table does not define.  A negative size, a volume
// without a table or type 0 is a fatal internal error.
int ntfs_attr_size_bounds_check(const ntfs_volume* vol, uint32_t type, int64_t size);

// Opens `size` zeroed bytes at `pos` (moving what follows up) and stores the
// rounded size as the new record's length.  0, ENOSPC, or EIO when `pos` is
// not an attribute position of m (counted in the mkspace_* sysctls).
int ntfs_attr_record_make_space(ntfs_mft_record* m, ntfs_attr_record* pos, uint32_t size);
// Gives record `a` the length new_size (rounded up): 0 or ENOSPC.  A new size
// of 0 removes the record's bytes and writes no length.
int ntfs_attr_record_resize(ntfs_mft_record* m, ntfs_attr_record* a, uint32_t new_size);
// Resizes the resident value of `a`, zeroing what it gains: 0 or ENOSPC.
int ntfs_attr_value_resize(ntfs_mft_record* m, ntfs_attr_record* a, uint32_t new_value_length);
// Writes a new resident record at `pos`: header, name at 24, a zeroed value
// of value_length bytes after the name (rounded up to 8), the record's next
// instance; $FILE_NAME is marked indexed.  0 or ENOSPC.
int ntfs_attr_record_put(ntfs_mft_record* m, ntfs_attr_record* pos, uint32_t type,
                         const ntfschar* name, uint32_t name_len, uint32_t value_length);
// Removes record `a`, moving what follows down.
void ntfs_attr_record_cut(ntfs_mft_record* m, ntfs_attr_record* a);
// Whether `a` is m's first attribute and the end marker follows it.
bool ntfs_attr_is_only_record(const ntfs_mft_record* m, const ntfs_attr_record* a);

// Inserts a resident attribute (type, name, value; value null leaves it
// zeroed) where the failed look-up in `ctx` left its cursor, adding its
// attribute-list entry at ctx->al_entry when ni has a list.  A full base
// record gets an attribute list first; with one, the attribute goes into a
// new extension record.  ctx->ni must be ni, the base inode; on success ctx
// stands on the new record.  0 or an error; on failure the record and the
// list are as before.  The caller marks the base record dirty.
int ntfs_resident_attr_record_insert(ntfs_inode* ni, ntfs_attr_cursor* ctx, uint32_t type,
                                     const ntfschar* name, uint32_t name_len, const void* value,
                                     uint32_t value_len);
// Deletes ctx->a (found through ntfs_attr_lookup on base_ni) and its
// attribute-list entry: 0 or an error.  Marks the changed records dirty.  The
// last attribute of an extension record frees that record, and the list
// goes too when no other entry lies outside the base record.
int ntfs_attr_record_delete(ntfs_inode* base_ni, ntfs_attr_cursor* ctx);

// Moves ctx->a (of an inode with an attribute list, found through the list so
// that ctx->al_entry is its entry) into a new extension record; the entry
// and the stored list follow, and so does ctx.  0; ENOSPC when the attribute
// is the only one of its record (nothing moved); ENOMEM; or the record
// allocation's error, with the attribute back where it was.
// REQUIRES: the base inode's attribute-list lock held (shared).
int ntfs_attr_record_move(ntfs_attr_cursor* ctx);
// While the list is built or grown: moves list_ctx->a (in the base record)
// into a new extension record and points `al_entry` (in memory only) at it;
// list_ctx then examines what took the record's place.  A cursor `ctx` on
// the same record follows: when ctx->a was the record moved, ctx names the
// new (unmapped) extension record and *remap is set: ntfs_attr_cursor_remap
// before use.  0 or the record allocation's error (nothing moved).
int ntfs_attr_record_move_for_attr_list_attribute(ntfs_attr_cursor* list_ctx, ntfs_attr_list_entry* al_entry,
                                                  ntfs_attr_cursor* ctx, bool* remap);
// Maps the record of ctx->ni again and stands on its first attribute: 0, or
// the error (then ctx is back on the base record, marked
// NTFS_CURSOR_IS_ERROR).
int ntfs_attr_cursor_remap(ntfs_attr_cursor* ctx);

// ---- initialized size and its lag (ntfs_attr_size.cpp) ---------------------------
//
// Bytes between the initialized size and the data size read as zeros, so the
// initialized size stored in a record never covers bytes whose data has not
// reached the disk.  For a tracked file (below) the record's initialized size
// (and, with `lazy_size`, its data size) may lag the sizes in memory until
// the data is written; NInoVdlLagging / NInoSizeLagging say so, and the
// volume's lag_pending tells the sync and idle passes to look.

// Whether ni's initialized size may lag: `close_sync` on, a base inode's
// unnamed $DATA of a regular file, neither compressed, encrypted nor
// multi-sector protected, record 16 or above.
bool ntfs_attr_vdl_tracked(const ntfs_inode* ni);
// Whether a write may set sizes up to new_size in memory only: `lazy_size`
// on, non-resident, not sparse, tracked, and allocated up to new_size.
bool ntfs_attr_vdl_may_lag(ntfs_inode* ni, int64_t new_size);
// The initialized size to store in a record that holds `stored` when
// `wanted` is asked for: wanted, unless ni lags already or is tracked; then
// the smaller of the two, and below ni's initialized size that marks the lag
// (NInoVdlLagging, vdl_lags, the volume's lag_pending).
// REQUIRES: ni's size lock held.
int64_t ntfs_attr_vdl_clamp(ntfs_inode* ni, int64_t stored, int64_t wanted);
// Catches a lagging data size up in non-resident record `a`: whether `a`
// changed.  REQUIRES: ni's size lock held.
bool ntfs_attr_lazy_size_catch_up(ntfs_inode* ni, ntfs_attr_record* a);
// Stores a lagging initialized size once the data up to `vdl` was written and
// waited for.  Takes ni's lock shared.  0 or an error (the lag then stays).
int ntfs_attr_vdl_write(ntfs_inode* ni, int64_t vdl);
// Stores `new_initialized` (-1: the one in memory) in ni's record, raising
// the data size when it passes it.  The caller holds ni's lock.  0 or an error.
int ntfs_attr_set_initialized_size(ntfs_inode* ni, int64_t new_initialized);
// Moves the initialized size up to `new_initialized` (at most the allocated
// size), zeroing what lies between through the page cache (holes of a sparse
// attribute are passed over).  The caller holds ni's lock exclusively.
int ntfs_attr_extend_initialized(ntfs_inode* ni, int64_t new_initialized);

// ---- conversion to non-resident (ntfs_attr_convert.cpp) ------------------------

// Converts ni's resident attribute to the non-resident form: clusters for the
// value (none for an empty one), the value in page 0 of the page cache
// (written to its cluster at once when ni's initialized size is tracked or
// lags), and the record rewritten with mapping pairs.  The caller holds ni's
// lock, not its runlist lock.  0; ENOENT (type not defined), EPERM (the type
// must stay resident), ENOTSUP (compressed or encrypted), ENOSPC (no
// clusters, or no room in the record), ENOMEM, EIO.  On failure the
// attribute stays resident and its clusters are free again.
int ntfs_attr_make_non_resident(ntfs_inode* ni);

// ---- allocation and resize (ntfs_attr_alloc.cpp) --------------------------------
//
// The caller holds ni's lock; these take its runlist lock.  `ictx` is the
// caller's index context while an index grows ($INDEX_ALLOCATION, $BITMAP),
// else null.  A non-resident attribute's extents are rewritten from its
// runlist: growth spreads into new extents in extension records (the
// attribute list made when needed), a shrink removes the extents past the
// new end (the list too when nothing else needs it).

// Grows ni's allocation to new_alloc_size (clusters rounded up), and the
// data size to new_data_size unless -1.  Where sparse files are allowed the
// part before data_start (all of it when data_start is -1) becomes a hole,
// and an attribute that was not sparse becomes sparse.
// A resident value grows in place or the attribute is converted.
// *resulting_alloc_size (optional) gets the allocation reached.  0, EFBIG,
// ENOSPC, ENOTSUP, ENOMEM, EIO.
int ntfs_attr_extend_allocation(ntfs_inode* ni, int64_t new_alloc_size, int64_t new_data_size, int64_t data_start,
                                struct ntfs_index_cursor* ictx, int64_t* resulting_alloc_size);
// Sets ni's data size to new_size, growing or shrinking the allocation (and
// freeing the clusters past it), the page cache with it.  ni is not a
// directory inode.  0, EFBIG, ENOTSUP (compressed or encrypted data), ENOSPC,
// ENOMEM, EIO.
int ntfs_attr_resize(ntfs_inode* ni, int64_t new_size, struct ntfs_index_cursor* ictx);
// Makes ni's sparse attribute (ctx on its first extent) not sparse: the
// record loses its compressed size (unless compressed) and its sparse flag.
void ntfs_attr_sparse_clear(ntfs_inode* base_ni, ntfs_inode* ni, ntfs_attr_cursor* ctx);
// Gives the holes of ni's sparse $DATA in [start, end) (whole clusters)
// zeroed clusters of their own: allocated, zeroed on the device, merged into
// the runlist, written into the record, the compressed size raised (and the
// attribute made non-sparse when no hole is left).  Never writes to a hole.
// Over several extents the runs from the first filled hole on are written
// again.  0, ENOSPC, ENOMEM, EIO.
int ntfs_attr_instantiate_holes(ntfs_inode* ni, int64_t start, int64_t end);

#endif  // QM_NTFS_DRIVER_NTFS_ATTR_H_
