/*
 * Unpacks 512 code lengths, builds the Huffman table, then decodes literals and matches until
 * out_len bytes are written. Bit words and extra length bytes are taken from the same input
 * position, so the order of symbol, refill, length bytes and distance bits must stay as it is.
 */
#include "ntfs/reader/ntfs_rd_xpress.h"

#include "ntfs/layout/ntfs_endian.h"
#include "ntfs/reader/ntfs_rd_huffman.h"
#include "platform/errno/qerrno.h"

namespace qm::ntfs_rd {
namespace {

constexpr size_t kTableBytes = 256;
constexpr unsigned kSymbols = 512;

}  // namespace
}  // namespace qm::ntfs_rd

int ntfs_rd_xpress_decode(const uint8_t* in, size_t in_len, uint8_t* out, size_t out_len) {
  using namespace qm::ntfs_rd;
  if (in == nullptr || (out == nullptr && out_len != 0)) return Q_EIO;
  if (in_len < kTableBytes + 4) return Q_EIO;
  uint8_t lengths[kSymbols];
  for (unsigned i = 0; i < kTableBytes; i++) {
    lengths[2 * i] = in[i] & 0x0F;
    lengths[2 * i + 1] = in[i] >> 4;
  }
  HuffTable table;
  if (HuffTableBuild(&table, lengths, kSymbols, 15) != HuffBuild::kOk) return Q_EIO;

  BitReader br;
  BitReaderInit(&br, in, in_len, kTableBytes);
  BitReaderLoadWord(&br);
  BitReaderLoadWord(&br);
  size_t p = 0;
  while (p < out_len) {
    const int sym = HuffDecode(&table, &br);
    if (sym < 0) return Q_EIO;
    // Keep at least 16 bits loaded before any byte is taken from the input,
    // exactly as the encoder placed them.
    BitReaderFill(&br);
    if (sym < 256) {
      out[p++] = static_cast<uint8_t>(sym);
      continue;
    }
    size_t length = static_cast<unsigned>(sym) & 15u;
    const unsigned bits = (static_cast<unsigned>(sym) - 256u) >> 4;
    if (length == 15) {
      if (br.pos >= in_len) return Q_EIO;
      length = in[br.pos++];
      if (length == 255) {
        if (in_len - br.pos < 2) return Q_EIO;
        length = ntfs_get_le16(in + br.pos);
        br.pos += 2;
        if (length < 15) return Q_EIO;
      } else {
        // A byte of 22 gives 37, and the 3 added below makes a length of 40.
        length += 15;
      }
    }
    length += 3;
    size_t distance = size_t{1} << bits;
    distance += BitRead(&br, bits);
    if (br.overrun) return Q_EIO;
    // p bytes are written so far, so a larger distance would read before the output.
    if (distance > p || length > out_len - p) return Q_EIO;
    // Copies one byte at a time because source and target may overlap; distance 1 repeats the last
    // byte.
    for (size_t k = 0; k < length; k++, p++) out[p] = out[p - distance];
  }
  return 0;
}
