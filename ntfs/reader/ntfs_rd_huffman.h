// Canonical Huffman decoding shared by the reader's XPRESS Huffman and LZX
// decoders (internal to the reader).
//
// Codes are canonical: assigned in order of length, then symbol number, and
// read most significant bit first.  A 12-bit lookup table answers codes of up
// to 12 bits; longer codes (up to 16) are decoded from the per-length counts.

#ifndef QM_NTFS_READER_NTFS_RD_HUFFMAN_H_
#define QM_NTFS_READER_NTFS_RD_HUFFMAN_H_

#include <cstddef>
#include <cstdint>

namespace qm::ntfs_rd {

inline constexpr unsigned kHuffMaxLen = 16;
inline constexpr unsigned kHuffTableBits = 12;
inline constexpr unsigned kHuffMaxSymbols = 512;

// A decoding table for up to kHuffMaxSymbols symbols.
struct HuffTable {
  uint16_t count[kHuffMaxLen + 1];    // codes of each length
  uint16_t sorted[kHuffMaxSymbols];   // symbols by (length, symbol)
  // Fast table: (symbol << 5) | length, or 0 when the code is longer than
  // kHuffTableBits or no code starts with these bits.
  uint16_t fast[1u << kHuffTableBits];
  unsigned max_len;
};

enum class HuffBuild { kOk, kOversubscribed, kIncomplete, kEmpty };

// Builds the table from code lengths (0 = unused, at most max_len <= 16).
// kOversubscribed and lengths above max_len are refused by every caller; an
// incomplete or empty code is left to the caller's policy (the table still
// decodes the codes that exist).
HuffBuild HuffTableBuild(HuffTable* t, const uint8_t* lengths, unsigned n, unsigned max_len);

// MSB-first bit reader over 16-bit little-endian words, with an explicit
// count of real bits: past the end of the input it supplies zero bits, and
// consuming one of those is an error.  Word loads are lazy (a word is read
// only when fewer than 16 bits are left), so byte-aligned data that the
// formats place between words is found where the encoder put it.
struct BitReader {
  const uint8_t* in;
  size_t len;
  size_t pos;       // next byte to load
  uint32_t window;  // bits, left-aligned
  unsigned avail;   // bits in window (real + phantom)
  unsigned phantom; // zero bits supplied past the end, at the bottom of window
  bool overrun;     // a phantom bit was consumed
};

void BitReaderInit(BitReader* br, const uint8_t* in, size_t len, size_t pos);
// Makes at least 16 bits available (loading one word when fewer are left).
void BitReaderFill(BitReader* br);
// Loads one more word now (REQUIRES: avail <= 16); XPRESS primes 32 bits.
void BitReaderLoadWord(BitReader* br);
// Drops the bits up to the next 16-bit boundary of the input and returns the
// byte position that follows (words loaded ahead are given back), leaving the
// reader empty at that position.
size_t BitReaderAlign(BitReader* br);
// Peeks n (1..16) bits; REQUIRES: BitReaderFill since the last consume.
inline uint32_t BitPeek(const BitReader* br, unsigned n) { return br->window >> (32 - n); }
// Consumes n (0..16) bits; marks an overrun when they were not all real.
void BitConsume(BitReader* br, unsigned n);
// Reads n (0..16) bits.
uint32_t BitRead(BitReader* br, unsigned n);
// Decodes one symbol; -1 for a bit pattern that matches no code or an overrun.
int HuffDecode(const HuffTable* t, BitReader* br);

}  // namespace qm::ntfs_rd

#endif  // QM_NTFS_READER_NTFS_RD_HUFFMAN_H_
