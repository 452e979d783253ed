// XPRESS Huffman (LZ77 + Huffman), one block per WOF chunk.
//
//   bytes 0..255   4-bit code lengths of 512 symbols (low nibble of byte i
//                  for symbol 2i); the lengths must form a complete code
//   bytes 256..    bit stream of 16-bit little-endian words, MSB first;
//                  extra match-length bytes sit between words wherever the
//                  word loads had reached when the decoder needs them
//
// Symbols 0..255 are literals; a symbol s >= 256 is a match with length
// header h = s & 15 and b = (s >> 4) & 15 distance bits:
//   h == 15: h = 15 + next byte; a byte of 255 is replaced by the u16 that
//            follows it (which must be at least 15); length = h + 3
//   distance = 2^b + the next b bits

#include "ntfs/driver/ntfs_compress.h"
#include "ntfs/driver/ntfs_huffman.h"
#include "ntfs/layout/ntfs_endian.h"
#include "platform/errno/qerrno.h"

namespace {

constexpr unsigned kSymbols = 512;
constexpr unsigned kTableBits = 15;  // every code fits: one look-up per symbol

struct XpressTables {
  uint16_t fast[1u << kTableBits];
  uint8_t lengths[kSymbols];
};
static_assert(sizeof(XpressTables) <= NTFS_WOF_TABLES_SIZE);

}  // namespace

int ntfs_xpress_decompress(const uint8_t* in, size_t in_len, uint8_t* out, size_t out_len,
                           void* tables) {
  if (in_len < 256) return Q_EINVAL;
  auto* w = static_cast<XpressTables*>(tables);
  for (unsigned i = 0; i < 256; i++) {
    w->lengths[2 * i] = in[i] & 0x0F;
    w->lengths[2 * i + 1] = in[i] >> 4;
  }
  ntfs_huff_table t{w->fast, kTableBits, nullptr};
  if (ntfs_huff_build(&t, w->lengths, kSymbols) != NTFS_HUFF_COMPLETE) return Q_EINVAL;

  ntfs_bitstream bs;
  ntfs_bits_init(&bs, in, in_len, 256);
  size_t p = 0;
  while (p < out_len) {
    const int sym = ntfs_huff_decode(&t, &bs);
    if (sym < 0 || bs.overrun) return Q_EINVAL;
    if (sym < 256) {
      out[p++] = static_cast<uint8_t>(sym);
      continue;
    }
    uint32_t h = static_cast<uint32_t>(sym) & 15u;
    const unsigned b = (static_cast<unsigned>(sym) >> 4) & 15u;
    if (h == 15) {
      if (bs.pos >= in_len) return Q_EINVAL;
      const uint8_t extra = in[bs.pos++];
      if (extra == 255) {
        if (in_len - bs.pos < 2) return Q_EINVAL;
        h = ntfs_get_le16(in + bs.pos);
        bs.pos += 2;
        if (h < 15) return Q_EINVAL;
      } else {
        h = 15u + extra;
      }
    }
    const size_t length = h + 3u;
    const size_t distance = (size_t{1} << b) + ntfs_bits_read(&bs, b);
    if (bs.overrun || distance > p || length > out_len - p) return Q_EINVAL;
    const uint8_t* src = out + p - distance;
    for (size_t k = 0; k < length; k++) out[p + k] = src[k];
    p += length;
  }
  return 0;
}
