// Removal (or mending) of bad entries of one index, in place.
//
// A small B-tree deletion engine over one index (a directory's $I30, or the
// view indexes $R of $Reparse and $O of $ObjId): it finds the first bad entry
// in tree order, removes it from a leaf, or replaces a node entry by its
// predecessor (the last entry of the rightmost leaf of its left subtree, which
// then leaves that leaf), and goes on until no bad entry is left or a limit
// is reached.  Blocks are read once into a cache (at most 4096 of them) and
// written back at the end, fixups applied, only when they changed; then the
// record holding the root, when it changed.  A malformed index or any
// failure before the write-back writes nothing of the index.
//
// The mending form rewrites each bad entry's bytes where it lies (its length
// unchanged) and leaves every other entry and the tree's shape as they were.
//
// A leaf can be left without entries; the next check reports it and the
// index rebuild lays the index out afresh.

#ifndef QM_FSCK_FSCK_IDXEDIT_H_
#define QM_FSCK_FSCK_IDXEDIT_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include "fsck/fsck_volume.h"

enum fsck_idx_kind : int {
  FSCK_IDX_I30 = 0,  // a directory index: keys are $FILE_NAME values
  FSCK_IDX_R = 1,    // $R of $Reparse
  FSCK_IDX_O = 2,    // $O of $ObjId (collation rule 19)
};

struct fsck_idx_block {
  int64_t vcn = 0;
  std::vector<uint8_t> image;  // fixups removed
  bool changed = false;
};

struct fsck_idx_handle {
  fsck_volume* vol = nullptr;
  uint64_t record = 0;  // the record holding the index root
  uint64_t dir = 0;     // $I30: the directory's record number
  fsck_idx_kind kind = FSCK_IDX_I30;
  const fsck_runlist* alloc = nullptr;  // $INDEX_ALLOCATION's runs, or none
  int64_t alloc_size = 0;               // its data size
  // Whether an entry must go (the index's own rule of staleness).
  bool (*bad)(fsck_volume* vol, const fsck_idx_handle* h, const uint8_t* entry) = nullptr;
  // fsck_idx_mend_bad: rewrites a bad entry in place (its length unchanged)
  // so that it is bad no longer; false when it cannot.
  bool (*mend)(fsck_volume* vol, const fsck_idx_handle* h, uint8_t* entry) = nullptr;

  // Set by fsck_idx_remove_bad.
  uint32_t block_size = 0;
  std::vector<uint8_t> rec;
  bool root_changed = false;
  std::vector<fsck_idx_block> cache;
};

// Removes at most limit bad entries and writes the changes back; *count
// goes up by one per entry removed.  0, or -1 (the index was malformed, a
// step failed, or a write failed; nothing of it was written unless the
// write-back itself failed half-way).
int fsck_idx_remove_bad(fsck_idx_handle* h, uint64_t limit, uint64_t* count);
// Mends at most limit bad entries in place (h->mend) and writes the changes
// back; *count goes up by one per entry mended.  0, or -1 as above, and when
// an entry could not be mended (then nothing of the index is written).
int fsck_idx_mend_bad(fsck_idx_handle* h, uint64_t limit, uint64_t* count);

#endif  // QM_FSCK_FSCK_IDXEDIT_H_
