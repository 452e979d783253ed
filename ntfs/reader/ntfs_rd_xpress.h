// The reader's XPRESS Huffman decoder (LZ77 + Huffman, one block per chunk),
// used for WOF-compressed files of algorithms 0, 2 and 3.

#ifndef QM_NTFS_READER_NTFS_RD_XPRESS_H_
#define QM_NTFS_READER_NTFS_RD_XPRESS_H_

#include <cstddef>
#include <cstdint>

// Decodes one chunk `in` (in_len bytes) into exactly out_len bytes at `out`.
// The chunk starts with 256 bytes of 4-bit code lengths for 512 symbols (low
// nibble first) that must form a complete canonical code of lengths 1..15,
// then a bit stream of 16-bit little-endian words, most significant bit first
// (32 bits primed).  Symbols below 256 are literals; a symbol s >= 256 is a
// match of length header s & 15 (15: plus the next input byte; a byte of 255:
// the next 16-bit value is the header, at least 15) + 3 and distance
// 2^b + b bits, b = (s - 256) >> 4.  Input shorter than 260 bytes, bits needed
// past the end, a distance before the chunk's start or a match past out_len
// is corrupt.  Returns 0 or Q_EIO.  Never reads or writes out of bounds.
int ntfs_rd_xpress_decode(const uint8_t* in, size_t in_len, uint8_t* out, size_t out_len);

#endif  // QM_NTFS_READER_NTFS_RD_XPRESS_H_
