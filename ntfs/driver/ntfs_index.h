// Index lookup: finding, walking and (later) changing entries of an index
// B-tree (directories' "$I30" and the view indexes of $Secure and $Extend)
// through index contexts.
//
// A lookup builds a path of contexts from the root to the node where the key
// is or would be, one context per level, chained into a ring:
//
//        root ctx  --down-->  block ctx  --down-->  leaf ctx  --down--> (root)
//        (up: leaf)          (up: root)            (up: block)
//
// Each context describes one node (the $INDEX_ROOT value in the base inode's
// MFT record, or one "INDX" block in a page of the index allocation), the
// entry selected in it, and whether the node is mapped ("locked").  After a
// lookup exactly one context is locked: the deepest, the one returned.
// Parents stay in the ring unlocked and are relocked when an operation climbs
// to them; relocking may map the node at another address, and every pointer
// into it is moved by the difference.
//
// Blocks may be served from read-only copies of their pages (ntfs_index_page_copies:
// 8 slots, kept on the index inode across the calls of a directory listing,
// or local to one call) instead of mappings of the page cache; a context
// served from a copy holds no page list.
//
// Locking: the caller holds the index inode's lock across a lookup and what
// follows it (exclusively while it uses the inode's page-copy cache).  At
// most one context of a path holds a mapping; blocks are mapped in ascending
// page order, the root (the MFT record) last.
//
// Corruption met on the way (bad child VCN, loops, depth, block headers,
// entries) is logged, marked on the volume (NVolSetErrors "ntfs_index") and
// answered with EIO; nothing is repaired.  After any failure the context
// handed back is still part of a ring that ntfs_index_cursor_reset frees.

#ifndef QM_NTFS_DRIVER_NTFS_INDEX_H_
#define QM_NTFS_DRIVER_NTFS_INDEX_H_

#include <cstdint>

#include "kvfs/kpi/ubc.h"
#include "kvfs/kpi/uio.h"
#include "ntfs/layout/ntfs_index.h"

struct ntfs_inode;
struct ntfs_attr_cursor;

// Deepest path below the root.
inline constexpr int NTFS_MAX_INDEX_DEPTH = 65;

// Context flags.
enum : uint16_t {
  NTFS_ICTX_DIRTY = 0x1,          // is_dirty: write the node back when it is unmapped
  NTFS_ICTX_ROOT = 0x2,           // is_root
  NTFS_ICTX_LOCKED = 0x4,         // is_locked: the node is mapped
  NTFS_ICTX_MATCH = 0x8,          // is_match: the entry matches the key
  NTFS_ICTX_PROMOTE = 0x10,       // insertion planning
  NTFS_ICTX_SPLIT = 0x20,
  NTFS_ICTX_RIGHT_LOCKED = 0x40,
  NTFS_ICTX_INSERT_HERE = 0x80,
  NTFS_ICTX_BITMAP_LOCKED = 0x100,
};

// Read-only copies of index pages: 8 slots, reused by least recent use.
struct ntfs_index_page_copies {
  uint32_t stamp;        // the index inode's page-change count the copies belong to
  uint32_t use_counter;
  uio_t uio;             // scratch for copies out of the page cache
  struct {
    int64_t ofs;         // page offset in the index allocation, -1 empty
    uint32_t used;       // use stamp
    uint8_t* copy;       // one page, allocated on first use
  } slot[8];
};

struct ntfs_index_cursor {
  ntfs_index_cursor* up;    // parent (the root's: the deepest context)
  ntfs_index_cursor* down;  // child (the deepest's: the root)
  ntfs_inode* idx_ni;       // the index inode ($INDEX_ALLOCATION attribute inode)
  ntfs_inode* base_ni;      // the inode that holds the index
  ntfs_index_entry* entry;  // the selected entry
  int32_t entry_nr;         // its number in `entries`
  uint16_t flags;           // NTFS_ICTX_*
  uint8_t* block;           // the node's start: the root value, or the INDX block
  int64_t vcn;              // the block's VCN (non-root)
  ntfs_index_header* index; // the node's index header
  ntfs_attr_cursor* actx;   // root: the search context on the base inode's record
  int64_t upl_ofs;          // non-root: page offset of the page holding the block
  upl_t upl;                // non-root: the mapped page, absent for a copy
  upl_page_info_t* pl;
  uint8_t* page;            // the mapped page or the copy
  uint32_t bytes_free;      // root: free bytes of the record; block: allocated - length
  ntfs_index_entry** entries;  // the node's entries, end entry included
  int32_t nr_entries;
  int32_t max_entries;      // capacity; 0 while the context is unused
  ntfs_index_page_copies* copies;  // shared by the path, or null
  // Insertion planning (index insertion).
  ntfs_index_cursor* insert_ictx;
  int32_t insert_pos;
  uint32_t insert_len;
  int32_t split_pos;
  int64_t right_vcn;
  void* right_ia;
  int64_t right_upl_ofs;
  upl_t right_upl;
  upl_page_info_t* right_pl;
  uint8_t* right_page;
};

inline bool ntfs_ictx_is(const ntfs_index_cursor* c, uint16_t f) { return (c->flags & f) != 0; }

// A context linked to itself, with base_ni set; null when memory is short.
ntfs_index_cursor* ntfs_index_cursor_open(ntfs_inode* idx_ni);
// Unlocks a context and frees its entry array (it stays allocated).
void ntfs_index_cursor_release(ntfs_index_cursor* ictx);
// Frees every other context of the ring and releases this one, which can be
// used for a new lookup (or freed with ntfs_index_cursor_free).
void ntfs_index_cursor_reset(ntfs_index_cursor* ictx);
// Resets and frees the whole path (null allowed).
void ntfs_index_cursor_free(ntfs_index_cursor* ictx);

// Finds `key`: 0 with the context (*ictx, the deepest of the path) on the
// matching entry; ENOENT with it on the entry before which the key would go;
// EIO for corruption or an invalid key; ENOTSUP for an unsupported collation
// rule; mapping errors.
int ntfs_index_lookup(const void* key, int key_len, ntfs_index_cursor** ictx);
// The same, walking read-only page copies when sysctl page_copy has bit 4.
int ntfs_index_lookup_copy(const void* key, int key_len, ntfs_index_cursor** ictx);
// The entry after the selected one in key order: 0, or ENOENT after the last
// (with the root's context).
int ntfs_index_lookup_next(ntfs_index_cursor** ictx);
// The pos-th entry (from 0) in key order: 0, or ENOENT past the last.
int ntfs_index_lookup_by_position(int64_t pos, int key_len, ntfs_index_cursor** ictx);
// From an ENOENT lookup that stands on the end entry of a leaf: climbs to the
// first ancestor whose selected entry is a real one (0, on it), or to the
// root's end entry (ENOENT).
int ntfs_index_climb_to_next(ntfs_index_cursor** ictx);

// Unmaps a context's node (writing a dirty block back) / maps it again.
void ntfs_index_ctx_unlock(ntfs_index_cursor* ictx);
int ntfs_index_ctx_relock(ntfs_index_cursor* ictx);
// Locks b (unlocked) and a in the order that keeps lockers from deadlocking.
int ntfs_index_ctx_lock_two(ntfs_index_cursor* a, ntfs_index_cursor* b);
// Moves the page of `src` (locked) to `dst` (unlocked, same page, no list).
void ntfs_index_ctx_transfer_lock(ntfs_index_cursor* dst, ntfs_index_cursor* src);
// Marks the node of a locked context dirty (the root: its MFT record).
void ntfs_index_entry_mark_dirty(ntfs_index_cursor* ictx);

// The page-copy cache kept on an index inode across a listing: created on
// demand (null when memory is short), emptied when the inode's pages changed
// since, and freed.  REQUIRES: the index inode's lock held exclusively.
ntfs_index_page_copies* ntfs_index_copies_get(ntfs_inode* idx_ni);
void ntfs_index_copies_free(ntfs_inode* idx_ni);
// A cache for one call: initialised on the caller's stack and cleared after.
int ntfs_index_copies_init(ntfs_index_page_copies* copies);
void ntfs_index_copies_clear(ntfs_index_page_copies* copies);
// Attaches `copies` (or null) to every context of the path.
void ntfs_index_cursor_set_copies(ntfs_index_cursor* ictx, ntfs_index_page_copies* copies);

// ---- insertion and deletion (ntfs_index_insert.cpp, ntfs_index_delete.cpp) ----
//
// Both take a context from a lookup (the deepest of its path, locked) with
// the index inode's lock held exclusively, and leave every context of the
// path unlocked: the path may have been looked up again, so the caller only
// frees it (ntfs_index_cursor_free on the context it holds, which stays a
// member of the ring).  Nodes are planned on copies and written only once
// every block a change needs is allocated: an error leaves the tree as it
// was, except where a node cannot be mapped again while being written
// ("Leaving corrupt index", marked on the volume).

// Deletion had to split a node first and deleted nothing: free the path,
// look the key up again and delete again.  Distinct from every errno.
inline constexpr int NTFS_INDEX_RESTART = -35;

// Inserts a new entry at the position where a lookup that returned ENOENT
// left `ictx`: for "$I30" the key is a $FILE_NAME value and `mref` the file's
// reference; for a view index `data` (data_len bytes) follows the key.
// Full nodes split; a full root moves into an index block (creating
// $INDEX_ALLOCATION and $BITMAP the first time).  With `split_only` nothing
// is inserted: the node of ictx is split (and a full root moved) until it has
// entry_size free bytes.  0, ENOSPC, ENOTSUP (a root that would have to move
// in a record with an attribute list), EIO, ENOMEM, or an allocation error.
int ntfs_index_entry_add_or_node_split(ntfs_index_cursor* ictx, bool split_only, uint32_t entry_size,
                                       const void* key, int key_len, uint64_t mref, const void* data,
                                       uint32_t data_len);
// Deletes the entry ictx stands on (a lookup's match): 0, NTFS_INDEX_RESTART,
// or an errno with nothing deleted.  Blocks that empty are freed; freeing
// never fails the deletion (a block it cannot free is marked on the volume).
int ntfs_index_entry_delete(ntfs_index_cursor* ictx);

// Moves all entries of the root into an index block and leaves the root with
// an end entry pointing at it; the first time, the index allocation (one
// block's clusters) and a resident bitmap with bit 0 set are created.  No
// context of the index may be locked.  0 or an error with the root as it was.
int ntfs_index_move_root_to_allocation_block(ntfs_inode* idx_ni);
// Takes the lowest free block of the index bitmap (growing the bitmap by 8
// bytes when every bit is taken, and the allocation when the block lies past
// it) and lays it out empty: 0 and *vcn.  No context may be locked.
int ntfs_index_block_alloc(ntfs_inode* idx_ni, int64_t* vcn);
// Clears the block's bit; when it was the highest block in use, the
// allocation (and a non-resident bitmap) shrink to the blocks left.
int ntfs_index_block_free(ntfs_inode* idx_ni, int64_t vcn);

#endif  // QM_NTFS_DRIVER_NTFS_INDEX_H_
