// LZNT1: the compression of NTFS compressed attributes.
//
// A compression block (16 clusters) holds a stream of chunks, each producing
// one 4096-byte piece of the block:
//
//   u16 header   bit 15: compressed; bits 0..11: chunk bytes incl. header - 3
//                (a header of 0 ends the stream)
//   stored chunk:      exactly 4096 bytes
//   compressed chunk:  groups of one flag byte and up to 8 tokens, bit 0 of
//                      the flag for the first: 0 = one literal byte, 1 = a
//                      u16 back reference into the piece produced so far
//
// A back reference at position p of the piece splits its 16 bits into
// 4 + k distance bits and 12 - k length bits, where k is the number of
// halvings that bring p - 1 below 16:
//
//   p <= 16:  |dddd|llllllllllll|   distance = (t >> 12) + 1, length = (t & 0xFFF) + 3
//   p == 17:  |ddddd|lllllllllll|   distance = (t >> 11) + 1, length = (t & 0x7FF) + 3
//
// copied byte by byte, so that a copy may overlap its own output.

#include <cstring>

#include "ntfs/driver/ntfs_compress.h"
#include "ntfs/layout/ntfs_compressed.h"
#include "ntfs/layout/ntfs_endian.h"
#include "platform/errno/qerrno.h"

namespace {

constexpr size_t kPiece = NTFS_LZNT1_CHUNK_SIZE;

// Length bits of a back reference at position p (>= 1) of the piece.
unsigned LengthBits(size_t p) {
  unsigned k = 0;
  for (size_t v = p - 1; v >= 16; v >>= 1) k++;
  return 12 - k;
}

}  // namespace

int ntfs_lznt1_decompress_chunk(const uint8_t* in, size_t avail, uint8_t* piece, size_t* used) {
  if (avail < 2) return Q_EOVERFLOW;
  const uint16_t header = ntfs_get_le16(in);
  const size_t chunk = ntfs_lznt1_chunk_bytes(header);
  if (chunk > avail) return Q_EOVERFLOW;
  *used = chunk;
  const uint8_t* src = in + 2;
  const uint8_t* const end = in + chunk;
  if (!(header & NTFS_LZNT1_CHUNK_COMPRESSED)) {
    if (chunk - 2 != kPiece) return Q_EOVERFLOW;
    std::memcpy(piece, src, kPiece);
    return 0;
  }
  size_t p = 0;
  while (src < end) {
    uint8_t flags = *src++;
    for (int i = 0; i < 8 && src < end; i++, flags >>= 1) {
      if (!(flags & 1)) {
        if (p >= kPiece) return Q_EOVERFLOW;
        piece[p++] = *src++;
        continue;
      }
      if (end - src < 2 || p == 0) return Q_EOVERFLOW;
      const uint16_t token = ntfs_get_le16(src);
      src += 2;
      const unsigned lbits = LengthBits(p);
      const size_t distance = (static_cast<size_t>(token) >> lbits) + 1;
      const size_t length = (token & ((1u << lbits) - 1)) + 3u;
      if (distance > p || length > kPiece - p) return Q_EOVERFLOW;
      for (size_t k = 0; k < length; k++, p++) piece[p] = piece[p - distance];
    }
  }
  std::memset(piece + p, 0, kPiece - p);
  return 0;
}

int ntfs_lznt1_decompress_block(const uint8_t* cb, size_t cb_size, uint32_t first,
                                uint32_t count, uint8_t* dst, uint32_t skip_mask) {
  size_t pos = 0;
  uint32_t n = 0;  // the piece the next chunk produces
  const uint32_t end = first + count;
  while (n < end && cb_size - pos >= 2) {
    const uint16_t header = ntfs_get_le16(cb + pos);
    if (header == 0) break;
    if (cb_size - pos < 6) return Q_EOVERFLOW;
    const size_t chunk = ntfs_lznt1_chunk_bytes(header);
    if (chunk > cb_size - pos) return Q_EOVERFLOW;
    if (n >= first && !(skip_mask & (1u << (n - first)))) {
      size_t used;
      const int err = ntfs_lznt1_decompress_chunk(cb + pos, cb_size - pos,
                                                  dst + size_t{n - first} * kPiece, &used);
      if (err) return err;
    }
    pos += chunk;
    n++;
  }
  for (uint32_t i = n < first ? first : n; i < end; i++) {
    if (!(skip_mask & (1u << (i - first)))) std::memset(dst + size_t{i - first} * kPiece, 0, kPiece);
  }
  return 0;
}
