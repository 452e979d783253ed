/*
 * Builds canonical Huffman look-up tables from code lengths and sets up or realigns the bit stream
 * that they decode. A build first counts and checks the lengths, then assigns codes, and writes
 * table entries after the checks pass. Aligning empties the stream and answers a byte position,
 * from which a new init resumes reading.
 */
#include "ntfs/driver/ntfs_huffman.h"

#include <cstring>

void ntfs_bits_init(ntfs_bitstream* bs, const uint8_t* in, size_t len, size_t pos) {
  bs->in = in;
  bs->len = len;
  bs->pos = pos > len ? len : pos;
  bs->window = 0;
  bs->nbits = 0;
  bs->phantom = 0;
  bs->overrun = false;
  ntfs_bits_load_word(bs);
  ntfs_bits_load_word(bs);
}

size_t ntfs_bits_align(ntfs_bitstream* bs) {
  const uint32_t real = bs->nbits > bs->phantom ? bs->nbits - bs->phantom : 0;
  // Whole words still unread go back to the input, and a partly used word is dropped. After 5 of
  // 32 real bits are consumed, 27 remain, 27 / 16 is 1, and the position moves back 2 bytes.
  const size_t pos = bs->pos - 2 * static_cast<size_t>(real / 16);
  bs->window = 0;
  bs->nbits = 0;
  bs->phantom = 0;
  return pos;
}

ntfs_huff_build_result ntfs_huff_build(ntfs_huff_table* t, const uint8_t* lengths,
                                       unsigned nsyms) {
  uint16_t count[17] = {};
  unsigned max_len = 0;
  for (unsigned s = 0; s < nsyms; s++) {
    if (lengths[s] > 16) return NTFS_HUFF_TOO_LONG;
    count[lengths[s]]++;
    if (lengths[s] > max_len) max_len = lengths[s];
  }
  if (max_len > t->fast_bits && t->slow == nullptr) return NTFS_HUFF_TOO_LONG;
  // Kraft sum: `left` counts the codes still free at each length.
  int left = 1;
  for (unsigned len = 1; len <= 16; len++) {
    // Lengths 1, 2, 2 give left = 1, then 0: complete. Three codes of length 1 give 2 - 3 = -1 and
    // are refused.
    left = (left << 1) - count[len];
    if (left < 0) return NTFS_HUFF_OVERSUBSCRIBED;
  }
  const bool complete = left == 0;

  const uint32_t fast_size = 1u << t->fast_bits;
  // A complete code whose codes all fit fills every entry; otherwise clear
  // the entries that no short code covers.
  if (!complete || max_len > t->fast_bits) std::memset(t->fast, 0, fast_size * sizeof(uint16_t));

  uint32_t next[17];
  uint32_t code = 0;
  count[0] = 0;
  for (unsigned len = 1; len <= 16; len++) {
    code = (code + count[len - 1]) << 1;
    next[len] = code;
  }
  if (t->slow != nullptr) {
    uint16_t offset[17];
    offset[1] = 0;
    for (unsigned len = 1; len < 16; len++) offset[len + 1] = offset[len] + count[len];
    std::memcpy(t->slow->count, count, sizeof(count));
    for (unsigned s = 0; s < nsyms; s++) {
      if (lengths[s] != 0) t->slow->sorted[offset[lengths[s]]++] = static_cast<uint16_t>(s);
    }
  }
  for (unsigned s = 0; s < nsyms; s++) {
    const unsigned len = lengths[s];
    if (len == 0) continue;
    const uint32_t c = next[len]++;
    if (len > t->fast_bits) continue;
    const unsigned shift = t->fast_bits - len;
    const uint16_t entry = static_cast<uint16_t>((s << 5) | len);
    // The code fills each index that starts with its bits: with fast_bits 3, the 2-bit code 01
    // covers entries 2 and 3.
    for (uint32_t i = c << shift, end = (c + 1) << shift; i < end; i++) t->fast[i] = entry;
  }
  return complete ? NTFS_HUFF_COMPLETE : NTFS_HUFF_INCOMPLETE;
}
