// The driver's decoders of compressed data: LZNT1 (native NTFS compression)
// and the two WOF formats (XPRESS Huffman, LZX).  They work on byte buffers
// only; reading compressed files through the page cache builds on them.  The
// on-disk forms (compression blocks, chunk headers, WOF reparse data and
// chunk tables) are in ntfs/layout/ntfs_compressed.h.
//
// Every decoder bounds every read and write by the buffers it is given, so
// any input (a forged volume's) gives a result or a refusal, never a fault.

#ifndef QM_NTFS_DRIVER_NTFS_COMPRESS_H_
#define QM_NTFS_DRIVER_NTFS_COMPRESS_H_

#include <cstddef>
#include <cstdint>

#include "kvfs/kpi/ubc.h"
#include "ntfs/driver/ntfs_runlist.h"

struct ntfs_inode;
struct ntfs_attr_cursor;

// The work area of one WOF read: decoding tables, a buffer for one stored
// chunk (at most 32 KiB) and one for its decoded bytes (32 KiB, plus room so
// that no decoder needs to clip a last match).
inline constexpr size_t NTFS_WOF_TABLES_SIZE = 66048;
inline constexpr size_t NTFS_WOF_INPUT_SIZE = 32768;
inline constexpr size_t NTFS_WOF_OUTPUT_SIZE = 32768 + 1024;
inline constexpr size_t NTFS_WOF_WORK_SIZE =
    NTFS_WOF_TABLES_SIZE + NTFS_WOF_INPUT_SIZE + NTFS_WOF_OUTPUT_SIZE;  // 132,608
static_assert(NTFS_WOF_WORK_SIZE == 132608);

// Decodes one LZNT1 chunk (its header included), which lies in the `avail`
// bytes at `in`, into `piece` (4096 bytes; a piece that ends early is
// zero-filled).  Answers 0 with *used = the chunk's bytes, or Q_EOVERFLOW for
// a corrupt chunk: a chunk running past `avail`, a stored chunk that does not
// hold exactly 4096 bytes, a back reference before the start of the piece or
// past its end, a token cut short.  A header of 0 is the caller's to test.
int ntfs_lznt1_decompress_chunk(const uint8_t* in, size_t avail, uint8_t* piece, size_t* used);

// Decodes pieces [first, first + count) of a compression block (`cb`,
// `cb_size` bytes: the block's allocated clusters followed by what its holes
// read as) into dst (count * 4096 bytes).  The chunks of earlier pieces are
// skipped by their headers; a piece whose bit is set in skip_mask (bit i for
// piece first + i) is left as it is in dst.  The stream ends at a zero header
// or when fewer than 2 bytes remain; the pieces it does not reach are zeroed.
// Q_EOVERFLOW for corruption, including a chunk header closer than 6 bytes to
// the end of the block.
int ntfs_lznt1_decompress_block(const uint8_t* cb, size_t cb_size, uint32_t first,
                                uint32_t count, uint8_t* dst, uint32_t skip_mask);

// Decodes one XPRESS Huffman chunk of in_len bytes into exactly out_len
// bytes.  `tables` is NTFS_WOF_TABLES_SIZE bytes of scratch.  0, or Q_EINVAL
// for corrupt input.
int ntfs_xpress_decompress(const uint8_t* in, size_t in_len, uint8_t* out, size_t out_len,
                           void* tables);

// Decodes one LZX chunk (32 KiB window) into exactly out_len bytes (at most
// 32768).  `tables` as above.  0, or Q_EINVAL for corrupt input.
int ntfs_lzx_decompress(const uint8_t* in, size_t in_len, uint8_t* out, size_t out_len,
                        void* tables);

// Decodes one WOF chunk with the decoder of `algorithm` (NTFS_WOF_*): 0,
// Q_EINVAL for corrupt input, Q_ENOTSUP for an unknown algorithm.
int ntfs_wof_decompress_chunk(uint32_t algorithm, const uint8_t* in, size_t in_len,
                              uint8_t* out, size_t out_len, void* tables);

// ---- reading compressed files ------------------------------------------------

// Fills dst with [offset, offset + count) of a natively compressed file
// (page multiples), decoding whole compression blocks read from `raw` (the
// raw inode of the same attribute).  Pages valid in `pl` (optional; index 0
// is the page at `offset`) are never overwritten.  0; EOVERFLOW for corrupt
// compressed data (the volume is marked); EIO for a block whose form cannot
// be told or a short read; ENOMEM; read errors.
int ntfs_read_compressed(ntfs_inode* ni, ntfs_inode* raw, int64_t offset, int64_t count,
                         uint8_t* dst, upl_page_info_t* pl, int ioflags);

// The WOF state of an inode, kept from its read until it is reclaimed and
// read-only meanwhile.
struct ntfs_wof_state {
  uint32_t algorithm;         // NTFS_WOF_*
  uint32_t chunk_size;        // bytes a chunk decodes to
  int64_t data_size;          // of the "WofCompressedData" stream
  int64_t initialized_size;
  ntfs_runlist rl;            // the stream's runlist; empty for a resident stream
  uint8_t* value;             // a resident stream's value, or null
  uint32_t value_len;
};

// Sets up the WOF state of `ni` (whose base record `ctx` searches) from its
// WOF reparse point.  0 or ENOMEM; a reparse point or stream it cannot use
// leaves the inode without state (logged; its data reads then fail with EIO).
int ntfs_wof_load(ntfs_inode* ni, ntfs_attr_cursor* ctx, const uint8_t* reparse, uint32_t size);
// Fills dst ([offset, offset + count), page multiples) with a WOF file's data
// up to `end` (the end of the request), zeros past it.  Pages valid in `pl`
// (optional) are left alone.  0, EIO (no state, corrupt or unreadable
// chunks), ENOTSUP (unknown algorithm), EINVAL (bad arguments).
int ntfs_wof_fill(ntfs_inode* ni, int64_t offset, int64_t count, uint8_t* dst,
                  upl_page_info_t* pl, int64_t end);
// Frees the WOF state of an inode (null allowed).
void ntfs_wof_free(ntfs_inode* ni);
// The WOF chunk size, or 0 without WOF state.
uint32_t ntfs_wof_chunk_size(const ntfs_inode* ni);
// Whether `name` (name_len units) is "WofCompressedData", ignoring case, of a
// file whose reparse tag is WOF.
bool ntfs_is_wof_stream(const ntfs_inode* ni, const uint16_t* name, uint32_t name_len);

#endif  // QM_NTFS_DRIVER_NTFS_COMPRESS_H_
