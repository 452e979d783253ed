// The reader's LZX decoder (32 KiB window, one WOF chunk at a time: WOF
// algorithm 1).
//
// Each chunk is independent: the three repeated offsets start at 1 and the
// remembered code lengths at 0.  Blocks (3-bit type: 1 verbatim, 2 aligned
// offset, 3 uncompressed; size 32768 when a 1 bit follows, else 16 bits)
// follow each other until the chunk is produced; then the E8 call
// translation (size 12000000) is undone.

#ifndef QM_NTFS_READER_NTFS_RD_LZX_H_
#define QM_NTFS_READER_NTFS_RD_LZX_H_

#include <cstddef>
#include <cstdint>

inline constexpr uint32_t NTFS_LZX_E8_TRANSLATION_SIZE = 12000000;

// Decodes one chunk `in` (in_len bytes) into exactly out_len (<= 32768) bytes
// at `out`.  Refused (Q_EIO): an unknown block type, a block size of 0 or past
// the chunk, a tree whose lengths over-subscribe it or whose length run passes
// its end, a bit pattern that matches no code, bits needed past the end of
// the input, a match offset of 0 or beyond the bytes produced, a match past
// its block.  Never reads or writes out of bounds.
int ntfs_rd_lzx_decode(const uint8_t* in, size_t in_len, uint8_t* out, size_t out_len);

// Undoes the E8 call translation over a decoded chunk of size bytes: for each
// byte E8 at position i < size - 10, the following signed 32-bit value v with
// -i <= v < 12000000 becomes v - i (v >= 0) or v + 12000000 (v < 0), and the
// four bytes are passed over.  Chunks of 10 bytes or fewer are left alone.
void ntfs_rd_lzx_undo_e8(uint8_t* buf, size_t size);

#endif  // QM_NTFS_READER_NTFS_RD_LZX_H_
