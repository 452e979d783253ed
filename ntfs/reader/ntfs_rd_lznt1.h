// The reader's LZNT1 decoder (native NTFS compression).
//
// Decodes one compression block: a sequence of chunks, each producing the
// next 4096 bytes of the block.  Pure function over the caller's buffers; it
// never reads past in_len nor writes past out_len.

#ifndef QM_NTFS_READER_NTFS_RD_LZNT1_H_
#define QM_NTFS_READER_NTFS_RD_LZNT1_H_

#include <cstddef>
#include <cstdint>

// Decodes the stored bytes `in` (in_len) of a compression block into `out`
// (out_len bytes, the block size).  The block is zeroed first, so a piece or
// a block that ends early reads as zeros.  Chunks: a 16-bit header (0 ends the
// data) whose bits 0..11 + 1 give the data bytes that follow, which must lie
// within `in`, and whose 4096 output bytes must lie within `out`; bit 15 clear
// means exactly 4096 literal bytes, set means flag-byte groups of literals and
// 16-bit back references (offset field width max(4, bit length of p - 1) for
// p bytes produced in the chunk; offset = field + 1, length = field + 3).  A
// reference at the start of a chunk, before its start or past its 4096 bytes
// is corrupt.  The next header is read while the block has room for another
// chunk and 2 more stored bytes exist.  Returns 0 or Q_EIO.
int ntfs_rd_lznt1_decode(const uint8_t* in, size_t in_len, uint8_t* out, size_t out_len);

#endif  // QM_NTFS_READER_NTFS_RD_LZNT1_H_
