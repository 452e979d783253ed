// The page effects of NTFS log operations: what a redo or an undo does to one
// FILE record or one INDX block, given as an image with its update sequence
// removed.  Pure functions over bytes; the replay (fsck/fsck_replay.cpp)
// finds the pages, decides whether an operation applies and writes them back.
//
// Every operation first checks its conditions against the image and the
// record's data: an operation whose offsets, lengths or target do not fit
// answers false and leaves the image as it was.  Nothing is read or written
// outside [page, page + page_len), and in a FILE record nothing outside its
// bytes in use (a record grows only up to its bytes allocated).
//
//   FILE record                         INDX block
//   16  u16 sequence number             24  index header:
//   20  u16 first attribute offset            +0 first entry offset
//   22  u16 flags (1: in use)                 +4 index length (used end)
//   24  u32 bytes in use                      +8 allocated size
//   28  u32 bytes allocated
//   40  u16 next attribute instance
//
// R is the record offset (an attribute in a FILE record), A the attribute
// offset inside it; in an INDX block and in an $INDEX_ROOT entry operation
// the entry lies at E = R + A.

#ifndef QM_FSCK_LOGFILE_LFS_PAGE_OPS_H_
#define QM_FSCK_LOGFILE_LFS_PAGE_OPS_H_

#include <cstdint>

struct lfs_page_op {
  uint16_t op;            // the operation code (redo or undo side)
  uint32_t record_ofs;    // R
  uint32_t attr_ofs;      // A
  const uint8_t* data;    // this side's data
  uint32_t length;        // D
  uint32_t other_length;  // the other side's data length (redo for an undo, and so on)
};

// Operations 2, 3, 5, 6, 7, 8, 9, 11, 12, 13, 17, 19 and 37 on a FILE record;
// false for a condition that does not hold or any other operation.
bool lfs_file_record_op(const lfs_page_op* op, uint8_t* page, uint32_t page_len);

// Operations 8, 14, 15, 16, 18 and 20 on an INDX block; false otherwise.
bool lfs_index_block_op(const lfs_page_op* op, uint8_t* page, uint32_t page_len);

// Whether the mapping pairs in [p, end) of an extent that starts at
// `lowest_vcn` are valid by the one walk of ntfs/layout/ntfs_mapping_pairs.h,
// with a 0 header ending the list inside the range; the sum of the run
// lengths goes to *clusters.
bool lfs_mapping_pairs_clusters(const uint8_t* p, const uint8_t* end, int64_t lowest_vcn, uint64_t* clusters);

#endif  // QM_FSCK_LOGFILE_LFS_PAGE_OPS_H_
