// Index B-trees: the $INDEX_ROOT value, the "INDX" blocks of
// $INDEX_ALLOCATION, the index header they share, and index entries of
// directory ("$I30", keyed by $FILE_NAME values) and view indexes.
//
// Every node (the root's entries and each block's) is an index header followed
// by entries, each on an 8-byte boundary, ending with an entry flagged
// INDEX_ENTRY_END that has no key.  In a node whose header has INDEX_NODE every
// entry carries a child VCN in its last 8 bytes, and the child holds the keys
// sorting before that entry.  A block's VCN counts clusters when the block size
// is at least the cluster size, sectors otherwise.

#ifndef QM_NTFS_LAYOUT_NTFS_INDEX_H_
#define QM_NTFS_LAYOUT_NTFS_INDEX_H_

#include <cstddef>
#include <cstdint>

#include "ntfs/layout/ntfs_endian.h"

// Index header flags (ntfs_index_header.flags).
enum : uint8_t {
  INDEX_NODE = 0x01,  // entries have children; in the root: the allocation exists
};

// Index entry flags (ntfs_index_entry.flags).
enum : uint16_t {
  INDEX_ENTRY_NODE = 0x0001,  // the entry has a child node (VCN in its last 8 bytes)
  INDEX_ENTRY_END = 0x0002,   // the last entry of the node, no key
};

// Collation rules.
enum : uint32_t {
  COLLATION_BINARY = 0x00,
  COLLATION_FILENAME = 0x01,
  COLLATION_UNICODE_STRING = 0x02,  // not supported
  COLLATION_NTOFS_ULONG = 0x10,
  COLLATION_NTOFS_SID = 0x11,
  COLLATION_NTOFS_SECURITY_HASH = 0x12,
  COLLATION_NTOFS_ULONGS = 0x13,
};

#pragma pack(push, 1)
struct ntfs_index_header {
  uint32_t entries_offset;  // 0: from the header's start to the first entry
  uint32_t index_length;    // 4: bytes in use from the header's start to the end of the last entry
  uint32_t allocated_size;  // 8: bytes available from the header's start
  uint8_t flags;            // 12: INDEX_NODE
  uint8_t reserved[3];      // 13
};

// Value of $INDEX_ROOT (type 0x90); entries follow the header.
struct ntfs_index_root {
  uint32_t type;                    // 0: indexed attribute type: 0x30 for "$I30", 0 for views
  uint32_t collation_rule;          // 4: COLLATION_*
  uint32_t index_block_size;        // 8: bytes
  uint8_t clusters_per_index_block; // 12
  uint8_t reserved[3];              // 13
  ntfs_index_header index;          // 16
};

// One block of $INDEX_ALLOCATION (type 0xA0).
struct ntfs_index_block {
  uint32_t magic;           // 0: "INDX"
  uint16_t usa_ofs;         // 4: 40
  uint16_t usa_count;       // 6: block size / 512 + 1
  uint64_t lsn;             // 8: log sequence number
  int64_t index_block_vcn;  // 16: VCN of this block
  ntfs_index_header index;  // 24: allocated size = block size - 24
  // 40: update sequence array; entries at 24 + index.entries_offset
};

// First 8 bytes of a view index entry.
struct ntfs_index_entry_view {
  uint16_t data_offset;  // 0: data offset from the entry start
  uint16_t data_length;  // 2: data length
  uint32_t reserved;     // 4
};

// Index entry header; the key follows at 16.
struct ntfs_index_entry {
  union {
    uint64_t indexed_file;       // 0: directory index: MFT reference of the indexed file
    ntfs_index_entry_view view;  // 0: view index
  };
  uint16_t length;      // 8: entry length, a multiple of 8
  uint16_t key_length;  // 10
  uint16_t flags;       // 12: INDEX_ENTRY_NODE, INDEX_ENTRY_END
  uint16_t reserved;    // 14
  // 16: key; with INDEX_ENTRY_NODE the child VCN in the last 8 bytes
};
#pragma pack(pop)

static_assert(sizeof(ntfs_index_header) == 16);
static_assert(sizeof(ntfs_index_root) == 32);
static_assert(offsetof(ntfs_index_root, index_block_size) == 8);
static_assert(offsetof(ntfs_index_root, clusters_per_index_block) == 12);
static_assert(offsetof(ntfs_index_root, index) == 16);
static_assert(sizeof(ntfs_index_block) == 40);
static_assert(offsetof(ntfs_index_block, index_block_vcn) == 16);
static_assert(offsetof(ntfs_index_block, index) == 24);
static_assert(sizeof(ntfs_index_entry) == 16);
static_assert(offsetof(ntfs_index_entry, length) == 8);
static_assert(offsetof(ntfs_index_entry, key_length) == 10);
static_assert(offsetof(ntfs_index_entry, flags) == 12);

inline constexpr uint32_t NTFS_INDEX_ENTRY_HEADER_SIZE = 16;
inline constexpr uint16_t NTFS_INDEX_BLOCK_USA_OFFSET = 40;
inline constexpr uint32_t NTFS_INDEX_BLOCK_HEADER_SIZE = 24;  // before the index header
inline constexpr uint32_t NTFS_INDEX_FILENAME_KEY_MIN = 66;   // sizeof(FILENAME_ATTR)
inline constexpr uint32_t NTFS_INDEX_MAX_BLOCK_SIZE = 16384;  // the driver's page size

// The entries offset of a new block: end of its update sequence array rounded
// up to 8, minus 24 (40 for 4096-byte blocks: entries at byte 64).
inline constexpr uint32_t ntfs_index_block_entries_offset(uint32_t block_size) {
  return ntfs_align8(NTFS_INDEX_BLOCK_USA_OFFSET + 2 * (block_size / 512 + 1)) -
         NTFS_INDEX_BLOCK_HEADER_SIZE;
}
// Child VCN of an entry with INDEX_ENTRY_NODE.  REQUIRES: a checked entry.
inline int64_t ntfs_index_entry_child_vcn(const ntfs_index_entry* e) {
  return static_cast<int64_t>(ntfs_get_le64(reinterpret_cast<const uint8_t*>(e) + e->length - 8));
}
// Key of an entry.  REQUIRES: a checked entry.
inline const uint8_t* ntfs_index_entry_key(const ntfs_index_entry* e) {
  return reinterpret_cast<const uint8_t*>(e) + NTFS_INDEX_ENTRY_HEADER_SIZE;
}
// Size of a new directory entry for a key of key_length bytes (8 more in a node).
inline constexpr uint32_t ntfs_index_dir_entry_size(uint32_t key_length, bool in_node) {
  return ntfs_align8(NTFS_INDEX_ENTRY_HEADER_SIZE + key_length) + (in_node ? 8 : 0);
}
// Data offset of a new view entry: 16 + key length rounded up to 4.
inline constexpr uint32_t ntfs_index_view_data_offset(uint32_t key_length) {
  return (NTFS_INDEX_ENTRY_HEADER_SIZE + key_length + 3) & ~3u;
}
// Size of a new view entry: data offset + data length (+4 in $SDH) rounded
// up to 8, plus 8 in a node.
inline constexpr uint32_t ntfs_index_view_entry_size(uint32_t key_length, uint32_t data_length,
                                                     bool sdh, bool in_node) {
  return ntfs_align8(ntfs_index_view_data_offset(key_length) + data_length + (sdh ? 4 : 0)) +
         (in_node ? 8 : 0);
}

// Single-entry check: the entry at `e` lies at or after node_start with more
// than 15 bytes before node_end, its length is at least 16, ends inside the
// node and is at least key length + 16.
bool ntfs_index_entry_check(const uint8_t* e, const uint8_t* node_start, const uint8_t* node_end);
// ntfs_index_entry_check plus, unless an end entry, a key length of at least
// 66 and of at least 66 + 2 * the key's name length (byte 64 of the key).
bool ntfs_index_entry_check_filename(const uint8_t* e, const uint8_t* node_start,
                                     const uint8_t* node_end);

// Kinds of index for the node walk.
enum ntfs_index_kind : uint8_t {
  NTFS_INDEX_DIRECTORY = 0,  // "$I30": keys are $FILE_NAME values
  NTFS_INDEX_VIEW = 1,       // $Secure, $Extend files
};

// Result of an index node walk.
enum : int {
  NTFS_INDEX_NODE_OK = 0,
  NTFS_INDEX_NODE_CORRUPT = 1,      // "Corrupt index in inode 0x%llx.  Run chkdsk."
  NTFS_INDEX_NODE_EMPTY_LEAF = 2,   // "Illegal empty leaf node found in index."
  NTFS_INDEX_NODE_TOO_MANY = 3,     // more entries than the caller's array holds
};

// Node acceptance: walks the entries of a node whose index header is at `ih`
// with ih_len bytes available from there (the root value minus 16, or the
// block size minus 24), checking every entry:
//  1. inside the node: at or after the header, 16 bytes before index_length;
//  2. length >= 16 ending inside index_length; key length <= length - 16;
//  3. directory, not the end entry: key length >= 66 and >= 66 + 2 * name length;
//  4. view with collation 0x10, 0x12 or 0x13, not the end entry: key length % 4 == 0;
//  5. INDEX_NODE header: INDEX_ENTRY_NODE and length >= key length + 24;
//     leaf: no INDEX_ENTRY_NODE;
//  6. view, not the end entry, data length != 0: data offset >= key length + 16
//     and the data inside the entry;
//  7. at most max_entries entries (entries may be null to only count).
// The walk ends at the first end entry (which is stored too).  A non-root
// leaf holding only its end entry is NTFS_INDEX_NODE_EMPTY_LEAF.  The header
// itself must fit: entries_offset >= 16, index_length <= allocated_size and
// <= ih_len.  *count receives the number of entries stored.
int ntfs_index_node_walk(const uint8_t* ih, size_t ih_len, ntfs_index_kind kind,
                         uint32_t collation_rule, bool is_root, const ntfs_index_entry** entries,
                         size_t max_entries, size_t* count);

// Acceptance of an $INDEX_ROOT value when an index is opened.  Each refusal
// has the message the driver logs (format arguments in brackets).
enum ntfs_index_root_verdict : int {
  NTFS_INDEX_ROOT_OK = 0,
  NTFS_INDEX_ROOT_TOO_SHORT,          // value shorter than the root or than index_length + 16
  NTFS_INDEX_ROOT_NOT_FILENAME_TYPE,  // "Indexed attribute is not the filename attribute."
  NTFS_INDEX_ROOT_NOT_FILENAME_RULE,  // "Index collation rule is not COLLATION_FILENAME."
  NTFS_INDEX_ROOT_VIEW_TYPE,          // "Index type is not 0 (type is 0x%x)." [type]
  NTFS_INDEX_ROOT_VIEW_RULE,          // "Unsupported view index collation rule 0x%x." [rule]
  NTFS_INDEX_ROOT_BLOCK_NOT_POW2,     // "Index block size (%u) is not a power of two." [size]
  NTFS_INDEX_ROOT_BLOCK_TOO_SMALL,    // "Index block size (%u) < NTFS_BLOCK_SIZE (%d) is not supported.  Sorry." [size, 512]
  NTFS_INDEX_ROOT_BLOCK_TOO_LARGE,    // "Index block size (%u) > PAGE_SIZE (%u) is not supported.  Sorry." [size, 16384]
};

// Checks an index root value of value_len bytes: a directory index indexes
// $FILE_NAME (0x30) with COLLATION_FILENAME; a view index has type 0 and
// collation 0 or 0x10..0x13; the block size is a power of two from 512 to
// 16384; the value holds the root and index_length + 16 bytes.
ntfs_index_root_verdict ntfs_index_root_check(const uint8_t* value, size_t value_len, ntfs_index_kind kind);

#endif  // QM_NTFS_LAYOUT_NTFS_INDEX_H_
