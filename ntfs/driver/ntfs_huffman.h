// Canonical Huffman decoding and the bit stream that XPRESS Huffman and LZX
// share: 16-bit little-endian words read most significant bit first.
//
// The bit stream keeps a left-aligned window of at least 16 loaded bits
// after every step, loading one word whenever fewer than 16 remain (the
// order XPRESS streams depend on: extra length bytes are taken from the
// input between words, at the position the loads have reached).  Words past
// the end of the input load as zero "phantom" bits; consuming one marks the
// stream overrun, which every caller treats as corrupt input.
//
// Codes are canonical: assigned in order of length, then of symbol number.
// A table decodes codes of up to `fast_bits` bits with one look-up; longer
// codes (LZX trees, up to 16 bits) take the slow path over per-length counts.

#ifndef QM_NTFS_DRIVER_NTFS_HUFFMAN_H_
#define QM_NTFS_DRIVER_NTFS_HUFFMAN_H_

#include <cstddef>
#include <cstdint>

struct ntfs_bitstream {
  const uint8_t* in;
  size_t len;
  size_t pos;        // next byte to load
  uint32_t window;   // loaded bits, left-aligned
  uint32_t nbits;    // bits in the window, phantom bits included
  uint32_t phantom;  // zero bits loaded past the end, at the bottom of the window
  bool overrun;      // a phantom bit was consumed
};

// Starts reading at byte `pos` of in[0, len) and loads the first two words.
void ntfs_bits_init(ntfs_bitstream* bs, const uint8_t* in, size_t len, size_t pos);

// Loads one word (or 16 phantom bits) below the loaded bits.
inline void ntfs_bits_load_word(ntfs_bitstream* bs) {
  uint32_t w = 0;
  if (bs->pos + 2 <= bs->len) {
    w = static_cast<uint32_t>(bs->in[bs->pos]) | (static_cast<uint32_t>(bs->in[bs->pos + 1]) << 8);
    bs->pos += 2;
  } else {
    bs->phantom += 16;
  }
  bs->window |= w << (16 - bs->nbits);
  bs->nbits += 16;
}

// The next n (0..16) bits without consuming them.
inline uint32_t ntfs_bits_peek(const ntfs_bitstream* bs, unsigned n) {
  return n == 0 ? 0 : bs->window >> (32 - n);
}

// Consumes n (0..16) bits and loads a word when fewer than 16 remain.
inline void ntfs_bits_consume(ntfs_bitstream* bs, unsigned n) {
  if (n > bs->nbits - bs->phantom) {
    bs->overrun = true;
    bs->phantom = n >= bs->nbits ? 0 : bs->nbits - n;
  }
  bs->window = n == 32 ? 0 : bs->window << n;
  bs->nbits -= n;
  if (bs->nbits < 16) ntfs_bits_load_word(bs);
}

inline uint32_t ntfs_bits_read(ntfs_bitstream* bs, unsigned n) {
  const uint32_t v = ntfs_bits_peek(bs, n);
  ntfs_bits_consume(bs, n);
  return v;
}

// Drops the bits up to the next 16-bit boundary of the input and answers the
// byte position that follows them (whole words loaded ahead are given back).
// The stream is left empty; ntfs_bits_init restarts it.
size_t ntfs_bits_align(ntfs_bitstream* bs);

// Slow-path data of a table: codes per length and the symbols sorted by
// (length, symbol).
struct ntfs_huff_slow {
  uint16_t count[17];
  uint16_t sorted[512];
};

struct ntfs_huff_table {
  uint16_t* fast;         // 1 << fast_bits entries: symbol << 5 | length; 0 = slow path
  unsigned fast_bits;     // 1..15
  ntfs_huff_slow* slow;   // null when no code is longer than fast_bits
};

enum ntfs_huff_build_result : int {
  NTFS_HUFF_COMPLETE = 0,
  NTFS_HUFF_INCOMPLETE = 1,      // some bit patterns match no code (all lengths 0 included)
  NTFS_HUFF_OVERSUBSCRIBED = 2,  // more codes than the lengths allow: never decodable
  NTFS_HUFF_TOO_LONG = 3,        // a length above 16, or above fast_bits without a slow part
};

// Builds the decoding table of `nsyms` (at most 512) code lengths (0 = unused).
// An over-subscribed or too-long set leaves the table unusable.
ntfs_huff_build_result ntfs_huff_build(ntfs_huff_table* t, const uint8_t* lengths,
                                       unsigned nsyms);

// Decodes one symbol, or answers -1 for a bit pattern that matches no code.
// Marks the stream overrun when the code reaches past the input.
inline int ntfs_huff_decode(const ntfs_huff_table* t, ntfs_bitstream* bs) {
  const uint16_t e = t->fast[ntfs_bits_peek(bs, t->fast_bits)];
  if (e != 0) {
    ntfs_bits_consume(bs, e & 31u);
    return e >> 5;
  }
  if (t->slow == nullptr) return -1;
  // Walk the code bit by bit past the table's length (puff's canonical walk).
  const uint32_t v = ntfs_bits_peek(bs, 16);
  int code = 0, first = 0, index = 0;
  for (unsigned len = 1; len <= 16; len++) {
    code |= static_cast<int>((v >> (16 - len)) & 1u);
    const int count = t->slow->count[len];
    if (code - first < count) {
      ntfs_bits_consume(bs, len);
      return t->slow->sorted[index + code - first];
    }
    index += count;
    first = (first + count) << 1;
    code <<= 1;
  }
  return -1;
}

#endif  // QM_NTFS_DRIVER_NTFS_HUFFMAN_H_
