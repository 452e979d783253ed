// Attribute lists of base inodes: creating the list from the base record,
// editing its entries in memory, writing it back, deleting it.
//
// The caller holds the base inode's lock and has its base record mapped;
// these take the attribute-list lock exclusively around every change of the
// list's runlist or clusters.  NInoAttrList must be clear for
// ntfs_attr_list_add and set for the syncs (otherwise a fatal error).

#ifndef QM_NTFS_DRIVER_NTFS_ATTR_LIST_H_
#define QM_NTFS_DRIVER_NTFS_ATTR_LIST_H_

#include <atomic>
#include <cstdint>

#include "ntfs/core/ntfs_unistr.h"
#include "ntfs/driver/ntfs_runlist.h"
#include "ntfs/layout/ntfs_attr_list.h"
#include "ntfs/layout/ntfs_mft_record.h"

struct ntfs_attr_cursor;
struct ntfs_inode;

// Test builds (QM_TEST_CHANNEL) have a one-shot failure of the list's
// growth, ntfs_attr_list_trap, reset when it fires: NTFS_ATTR_LIST_TRAP_ENTRY
// makes the next entry insertion answer ENOMEM (as when memory runs out);
// NTFS_ATTR_LIST_TRAP_EXTEND makes the next extension of the stored list
// answer ENOSPC (as when neither the base record nor the volume has room for
// it).  A shipped driver has no trap.
enum : int { NTFS_ATTR_LIST_TRAP_ENTRY = 1, NTFS_ATTR_LIST_TRAP_EXTEND = 2 };
#ifdef QM_TEST_CHANNEL
extern std::atomic<int> ntfs_attr_list_trap;
#endif

// Whether an entry other than `skip_entry` (may be null) names a record
// other than the base record (the full reference compared).  0 or EIO for a
// corrupt list (marked).
int ntfs_attr_list_is_needed(ntfs_inode* base_ni, const ntfs_attr_list_entry* skip_entry, bool* needed);

// Creates the list of the base record `m`: one entry per attribute record, in
// a buffer sized to them (1024 bytes, or more in 1024-byte steps when a large
// record holds more entries), stored as a resident $ATTRIBUTE_LIST in m when
// it fits there (records other than $STANDARD_INFORMATION and $INDEX_ROOT
// move into extension records to make room), else in clusters of its own.
// `ctx` (optional, on m) follows its record, also into an extension record,
// and gets its entry.  0, ENOMEM, ENOSPC, EIO, or an allocation error; on
// failure every record is back in m, nothing stays allocated, and ctx stands
// on m's first attribute.
int ntfs_attr_list_add(ntfs_inode* base_ni, ntfs_mft_record* m, ntfs_attr_cursor* ctx);
// Removes the list attribute (and frees its clusters) from the base record
// of `ctx` and forgets the list.  0 or EIO.
int ntfs_attr_list_delete(ntfs_inode* base_ni, ntfs_attr_cursor* ctx);

// Removes the entries [start, end) from the in-memory list; the buffer
// shrinks in 1024-byte steps.  Removing every entry is logged and marks the
// volume; the buffer stays.
void ntfs_attr_list_entries_delete(ntfs_inode* base_ni, ntfs_attr_list_entry* start, ntfs_attr_list_entry* end);
// Inserts an entry at byte `offset` of the in-memory list, growing the
// buffer in 1024-byte steps.  0; ENOSPC (the list would pass its limit), EIO
// (offset outside the list, or no $ATTRIBUTE_LIST definition), ENOMEM.
int ntfs_attr_list_entry_insert(ntfs_inode* base_ni, uint32_t offset, uint32_t type, const ntfschar* name,
                                uint32_t name_len, VCN lowest_vcn, uint64_t mref, uint16_t instance);

// The passes of ntfs_attr_list_move_out, in the order they run: records that
// may leave the base record first, those kept while possible last.
enum : uint32_t {
  NTFS_MOVE_OTHERS = 0x1,                // all but $STANDARD_INFORMATION, the list, $INDEX_ROOT, unnamed $DATA
  NTFS_MOVE_DATA = 0x2,                  // the unnamed $DATA (never $MFT's)
  NTFS_MOVE_INDEX_ROOT = 0x4,
  NTFS_MOVE_STANDARD_INFORMATION = 0x8,
  NTFS_MOVE_ALL = 0xF,
};
// Moves records of base_ni's base record `m` into new extension records, one
// each, pass by pass (`passes`), until m has `need` bytes free.  `list`
// (list_size bytes: the in-memory list, or the one being built) holds their
// entries, which are pointed at the new records in memory only; *low_offset
// (optional) drops to the lowest entry changed.  A record that is m's only
// one stays.  A cursor `ctx` on m follows the records that move; when its
// own record moved the walk stops there with *remap set (see
// ntfs_attr_record_move_for_attr_list_attribute).  0; ENOSPC when the passes
// end first; EIO for a record without its entry (marked); or the record
// allocation's error.
int ntfs_attr_list_move_out(ntfs_inode* base_ni, ntfs_mft_record* m, uint8_t* list, uint32_t list_size,
                            uint32_t need, uint32_t passes, ntfs_attr_cursor* ctx, uint32_t* low_offset,
                            bool* remap);

// Writes a list that kept or lost length into its attribute, from
// start_offset on (a non-resident list gives back the clusters it no longer
// needs).  ctx is on the base record.  0 or EIO.
int ntfs_attr_list_sync_shrink(ntfs_inode* base_ni, uint32_t start_offset, ntfs_attr_cursor* ctx);
// Writes a list that kept or gained length into its attribute in the base
// record `m`, from `offset` on: a resident value grows in place or the list
// takes clusters of its own; a non-resident one gets the clusters it lacks.
// The caller's ctx, when on m, follows the records that move.  0, ENOSPC,
// or an allocation or write error.
int ntfs_attr_list_sync_extend(ntfs_inode* base_ni, ntfs_mft_record* m, uint32_t offset, ntfs_attr_cursor* ctx);

#endif  // QM_NTFS_DRIVER_NTFS_ATTR_LIST_H_
