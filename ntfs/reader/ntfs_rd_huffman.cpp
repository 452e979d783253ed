/*
 * Turns code lengths into decoding tables and reads symbols and raw bits from a byte buffer
 * through a 32-bit window. A table must be built before decoding, and a reader initialised before
 * use. Decoding then only reads the table, while the reader carries all changing state: position,
 * held bits and a sticky overrun flag.
 */
#include "ntfs/reader/ntfs_rd_huffman.h"

#include <cstring>

#include "ntfs/layout/ntfs_endian.h"

namespace qm::ntfs_rd {

HuffBuild HuffTableBuild(HuffTable* t, const uint8_t* lengths, unsigned n, unsigned max_len) {
  std::memset(t->count, 0, sizeof(t->count));
  std::memset(t->fast, 0, sizeof(t->fast));
  t->max_len = max_len;
  if (n > kHuffMaxSymbols || max_len > kHuffMaxLen) return HuffBuild::kOversubscribed;
  for (unsigned s = 0; s < n; s++) {
    if (lengths[s] > max_len) return HuffBuild::kOversubscribed;
    t->count[lengths[s]]++;
  }
  t->count[0] = 0;
  // Kraft check: left = codes still available at each length.
  int32_t left = 1;
  // Lengths 1, 2, 2 take left through 1, 2-1=1, 2-2=0: complete. Below zero, more codes are
  // claimed than exist.
  for (unsigned len = 1; len <= max_len; len++) {
    left <<= 1;
    left -= t->count[len];
    if (left < 0) return HuffBuild::kOversubscribed;
  }
  uint16_t offs[kHuffMaxLen + 2];
  offs[1] = 0;
  for (unsigned len = 1; len <= max_len; len++) offs[len + 1] = static_cast<uint16_t>(offs[len] + t->count[len]);
  for (unsigned s = 0; s < n; s++) {
    if (lengths[s] != 0) t->sorted[offs[lengths[s]]++] = static_cast<uint16_t>(s);
  }
  // Fast table for codes up to kHuffTableBits.
  uint32_t code = 0;
  unsigned index = 0;
  for (unsigned len = 1; len <= max_len; len++) {
    for (unsigned k = 0; k < t->count[len]; k++, code++, index++) {
      if (len <= kHuffTableBits) {
        // A short code owns every index that starts with it. Code 10 (length 2) of symbol 1 fills
        // 2048 to 3071 with 34, which is (1 << 5) | 2.
        const uint32_t first = code << (kHuffTableBits - len);
        const uint32_t span = 1u << (kHuffTableBits - len);
        const uint16_t entry = static_cast<uint16_t>((t->sorted[index] << 5) | len);
        for (uint32_t j = 0; j < span; j++) t->fast[first + j] = entry;
      }
    }
    code <<= 1;
  }
  // Without any codes left only doubles, so it ends at exactly 2^max_len.
  if (left == static_cast<int32_t>(1u << max_len)) return HuffBuild::kEmpty;
  return left != 0 ? HuffBuild::kIncomplete : HuffBuild::kOk;
}

void BitReaderInit(BitReader* br, const uint8_t* in, size_t len, size_t pos) {
  br->in = in;
  br->len = len;
  br->pos = pos;
  br->window = 0;
  br->avail = 0;
  br->phantom = 0;
  br->overrun = false;
}

void BitReaderLoadWord(BitReader* br) {
  uint32_t word = 0;
  // Testing pos first keeps the unsigned subtraction from wrapping. A lone last byte is not
  // loaded.
  if (br->pos <= br->len && br->len - br->pos >= 2) {
    word = ntfs_get_le16(br->in + br->pos);
    br->pos += 2;
  } else {
    // Past the end: zero bits below the ones already held.
    br->phantom += 16;
  }
  br->window |= word << (16 - br->avail);
  br->avail += 16;
}

void BitReaderFill(BitReader* br) {
  while (br->avail < 16) BitReaderLoadWord(br);
}

size_t BitReaderAlign(BitReader* br) {
  // With 20 real bits, one whole word goes back and the other 4 bits are dropped. The re-init also
  // clears overrun.
  const unsigned real = br->avail - br->phantom;
  // Whole words still held were loaded ahead: give them back.
  const size_t back = 2u * (real / 16);
  const size_t pos = br->pos >= back ? br->pos - back : 0;
  BitReaderInit(br, br->in, br->len, pos);
  return pos;
}

void BitConsume(BitReader* br, unsigned n) {
  if (n == 0) return;
  if (n > br->avail - br->phantom) br->overrun = true;
  br->window = n >= 32 ? 0 : br->window << n;
  br->avail = n > br->avail ? 0 : br->avail - n;
  // Phantom bits leave last; the clamp keeps avail - phantom from wrapping.
  if (br->phantom > br->avail) br->phantom = br->avail;
}

uint32_t BitRead(BitReader* br, unsigned n) {
  // Peeking 0 bits would shift by 32, which is undefined.
  if (n == 0) return 0;
  BitReaderFill(br);
  const uint32_t v = BitPeek(br, n);
  BitConsume(br, n);
  return v;
}

int HuffDecode(const HuffTable* t, BitReader* br) {
  BitReaderFill(br);
  const uint16_t e = t->fast[BitPeek(br, kHuffTableBits)];
  if (e != 0) {
    BitConsume(br, e & 31u);
    // Phantom zeros can match a real code, so a hit still needs this check.
    return br->overrun ? -1 : (e >> 5);
  }
  // Longer codes (or no code): canonical decode from the counts.
  const uint32_t bits = BitPeek(br, 16);
  int32_t code = 0, first = 0, index = 0;
  for (unsigned len = 1; len <= t->max_len; len++) {
    code |= static_cast<int32_t>((bits >> (16 - len)) & 1u);
    const int32_t count = t->count[len];
    // For lengths 1, 2, 2 and bits 11, length 1 fails (1-0 is not below 1); at length 2, 3-2=1 is
    // below 2, giving sorted[1+1].
    if (code - first < count) {
      BitConsume(br, len);
      return br->overrun ? -1 : t->sorted[index + code - first];
    }
    index += count;
    first += count;
    first <<= 1;
    code <<= 1;
  }
  return -1;
}

}  // namespace qm::ntfs_rd
