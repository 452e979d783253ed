// What the multi-sector protected blocks of a stream ($MFT's records, an
// index allocation's index blocks) look like on disk, so that a block written
// home unchanged goes out byte for byte as it is there.
//
// Every home write gives a protected block a new update sequence number, so
// a write torn between sectors breaks every block it carries, the changed
// ones and the unchanged ones alike.  The journal can redo a changed block
// from its log, but not one that no transaction since the last checkpoint
// holds: a record sharing an $MFT buffer with a changed one, or a block that
// goes home as its shadow while the disk already holds that shadow.  Such a
// block keeps its update sequence number and LSN, so that whatever part of
// the write reaches the disk, the block there stays whole.
//
// Per block the table keeps a 64-bit digest of its content outside the LSN
// field and the update sequence array, its LSN and its update sequence
// number (18 bytes a block and about one more of bookkeeping for a stream
// read from start to end, for the blocks read or written since the inode was
// read; no full images).  A digest is noted when a block is read from disk
// or written to it, and forgotten, its room given back, when a write of it
// fails or goes out by a path that does not note it.  The table hangs off
// the stream's inode and goes with it.
//
// Threading: each table has its own mutex, a leaf lock, so that the $MFT
// of one volume and the index streams of every directory are noted and kept
// without waiting for one another; the digests are computed outside it.
// The table is made at the inode's first note and published once (the
// inode's pointer is set atomically); it is freed only with the inode, when
// no block of it is in flight.  Callers hold the block's buffer or pages
// busy, so that no two threads note or keep the same block at once.

#ifndef QM_NTFS_DRIVER_NTFS_HOME_IMAGE_H_
#define QM_NTFS_DRIVER_NTFS_HOME_IMAGE_H_

#include <cstddef>
#include <cstdint>

struct ntfs_inode;

// The digest of an unprotected block (the sector ends hold their data) of
// `size` bytes, without its LSN field and update sequence array; false when
// the block has no usable array.
bool ntfs_home_digest(const uint8_t* block, uint32_t size, uint64_t* digest);

// Notes that block `block_no` of `ni` is on disk as `block` (protected or
// not: only its LSN and update sequence number are read) with `digest`.
void ntfs_home_note(ntfs_inode* ni, uint64_t block_no, uint64_t digest, const uint8_t* block);

// After a read of block `block_no` from disk (`block` unprotected when
// `intact`, the check of its protection having passed): notes it when it is
// a record or an index block, else forgets what was known.
void ntfs_home_note_read(ntfs_inode* ni, uint64_t block_no, const uint8_t* block, uint32_t size, bool intact);

// Before the stamp of an unprotected block with `digest`: when the disk holds
// the same content, puts the LSN it has there back into the block and sets
// the update sequence number so that the stamp renews it to the one on disk.
// True when it did.
bool ntfs_home_keep(ntfs_inode* ni, uint64_t block_no, uint64_t digest, uint8_t* block);

// Forgets what the disk holds for blocks [first, first + count) of `ni`
// (every block when count is 0).
void ntfs_home_forget(ntfs_inode* ni, uint64_t first, uint64_t count);

// Frees the table of an inode that goes away.  REQUIRES: no other thread
// uses the inode.
void ntfs_home_free(ntfs_inode* ni);

// Bytes the table of `ni` holds (0 without one).
size_t ntfs_home_bytes(ntfs_inode* ni);

#endif  // QM_NTFS_DRIVER_NTFS_HOME_IMAGE_H_
