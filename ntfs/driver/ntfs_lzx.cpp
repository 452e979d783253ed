// LZX with a 32 KiB window, one WOF chunk at a time (no state carries over
// between chunks: the repeated offsets start at 1 and the remembered code
// lengths at 0).
//
// A chunk is a series of blocks, each
//   3 bits type (1 verbatim, 2 aligned offset, 3 uncompressed)
//   1 bit: set = 32768 bytes, else 16 bits of size
// then for types 1 and 2 (type 2 first reads 8 three-bit aligned lengths)
//   main tree lengths 0..255, 256..495 and length tree lengths 0..248, each
//   range through its own pretree of 20 four-bit lengths, as deltas to the
//   lengths the previous block of the chunk left
//   symbols: main < 256 literal; else header = sym & 7 (7: + length symbol),
//   slot = (sym - 256) >> 3; slots 0..2 repeated offsets R0..R2
// and for type 3: alignment to 16 bits, R0 R1 R2 as u32, the bytes, a pad
// byte after an odd size.  Last, calls (E8 bytes) are translated back.

#include <cstring>

#include "ntfs/driver/ntfs_compress.h"
#include "ntfs/driver/ntfs_huffman.h"
#include "ntfs/layout/ntfs_endian.h"
#include "platform/errno/qerrno.h"

namespace {

constexpr unsigned kMainSymbols = 256 + 8 * 30;  // 496
constexpr unsigned kLengthSymbols = 249;
constexpr unsigned kAlignedSymbols = 8;
constexpr unsigned kPreSymbols = 20;
constexpr unsigned kTableBits = 12;
constexpr unsigned kAlignedTableBits = 7;
constexpr int32_t kE8TranslationSize = 12000000;

enum : unsigned { kVerbatim = 1, kAligned = 2, kUncompressed = 3 };

struct LzxTables {
  uint16_t main_fast[1u << kTableBits];
  uint16_t length_fast[1u << kTableBits];
  uint16_t pre_fast[1u << kTableBits];
  uint16_t aligned_fast[1u << kAlignedTableBits];
  ntfs_huff_slow main_slow, length_slow, pre_slow;
  uint8_t main_lengths[kMainSymbols];
  uint8_t length_lengths[kLengthSymbols];
  uint8_t aligned_lengths[kAlignedSymbols];
  uint8_t pre_lengths[kPreSymbols];
};
static_assert(sizeof(LzxTables) <= NTFS_WOF_TABLES_SIZE);

// Reads lengths [start, end) of a tree through a pretree, as deltas to the
// lengths already in `lengths` (those of the chunk's previous block).
bool ReadLengths(LzxTables* w, ntfs_bitstream* bs, uint8_t* lengths, unsigned start,
                 unsigned end) {
  for (unsigned i = 0; i < kPreSymbols; i++) {
    w->pre_lengths[i] = static_cast<uint8_t>(ntfs_bits_read(bs, 4));
  }
  ntfs_huff_table pre{w->pre_fast, kTableBits, &w->pre_slow};
  if (bs->overrun || ntfs_huff_build(&pre, w->pre_lengths, kPreSymbols) >= NTFS_HUFF_OVERSUBSCRIBED) {
    return false;
  }
  for (unsigned i = start; i < end;) {
    const int sym = ntfs_huff_decode(&pre, bs);
    if (sym < 0 || bs->overrun) return false;
    if (sym <= 16) {
      lengths[i] = static_cast<uint8_t>((lengths[i] + 17 - sym) % 17);
      i++;
      continue;
    }
    unsigned run;
    uint8_t value = 0;
    if (sym == 17) {
      run = 4 + ntfs_bits_read(bs, 4);
    } else if (sym == 18) {
      run = 20 + ntfs_bits_read(bs, 5);
    } else {
      run = 4 + ntfs_bits_read(bs, 1);
      const int v = ntfs_huff_decode(&pre, bs);
      if (v < 0 || v > 16) return false;
      value = static_cast<uint8_t>((lengths[i] + 17 - v) % 17);
    }
    if (bs->overrun || run > end - i) return false;
    std::memset(lengths + i, value, run);
    i += run;
  }
  return true;
}

// Undoes the call translation of the compressor over a decoded chunk.
void UndoE8(uint8_t* buf, size_t size) {
  if (size <= 10) return;
  for (size_t i = 0; i < size - 10;) {
    if (buf[i] != 0xE8) {
      i++;
      continue;
    }
    const auto v = static_cast<int32_t>(ntfs_get_le32(buf + i + 1));
    const int64_t pos = static_cast<int64_t>(i);
    if (v >= -pos && v < kE8TranslationSize) {
      const int64_t r = v >= 0 ? v - pos : static_cast<int64_t>(v) + kE8TranslationSize;
      ntfs_put_le32(buf + i + 1, static_cast<uint32_t>(static_cast<int32_t>(r)));
    }
    i += 5;
  }
}

}  // namespace

int ntfs_lzx_decompress(const uint8_t* in, size_t in_len, uint8_t* out, size_t out_len,
                        void* tables) {
  auto* w = static_cast<LzxTables*>(tables);
  std::memset(w->main_lengths, 0, sizeof(w->main_lengths));
  std::memset(w->length_lengths, 0, sizeof(w->length_lengths));
  uint32_t r0 = 1, r1 = 1, r2 = 1;
  ntfs_huff_table main_tree{w->main_fast, kTableBits, &w->main_slow};
  ntfs_huff_table length_tree{w->length_fast, kTableBits, &w->length_slow};
  ntfs_huff_table aligned_tree{w->aligned_fast, kAlignedTableBits, nullptr};

  ntfs_bitstream bs;
  ntfs_bits_init(&bs, in, in_len, 0);
  size_t p = 0;
  while (p < out_len) {
    const unsigned type = ntfs_bits_read(&bs, 3);
    const size_t size = ntfs_bits_read(&bs, 1) ? 32768 : ntfs_bits_read(&bs, 16);
    if (bs.overrun || size == 0 || size > out_len - p) return Q_EINVAL;

    if (type == kUncompressed) {
      size_t pos = ntfs_bits_align(&bs);
      if (pos > in_len || in_len - pos < 12 || in_len - pos - 12 < size) return Q_EINVAL;
      r0 = ntfs_get_le32(in + pos);
      r1 = ntfs_get_le32(in + pos + 4);
      r2 = ntfs_get_le32(in + pos + 8);
      pos += 12;
      std::memcpy(out + p, in + pos, size);
      pos += size + (size & 1);
      p += size;
      ntfs_bits_init(&bs, in, in_len, pos);
      continue;
    }
    if (type != kVerbatim && type != kAligned) return Q_EINVAL;
    if (type == kAligned) {
      for (unsigned i = 0; i < kAlignedSymbols; i++) {
        w->aligned_lengths[i] = static_cast<uint8_t>(ntfs_bits_read(&bs, 3));
      }
      if (bs.overrun || ntfs_huff_build(&aligned_tree, w->aligned_lengths, kAlignedSymbols) >=
                            NTFS_HUFF_OVERSUBSCRIBED) {
        return Q_EINVAL;
      }
    }
    if (!ReadLengths(w, &bs, w->main_lengths, 0, 256) ||
        !ReadLengths(w, &bs, w->main_lengths, 256, kMainSymbols) ||
        !ReadLengths(w, &bs, w->length_lengths, 0, kLengthSymbols)) {
      return Q_EINVAL;
    }
    if (ntfs_huff_build(&main_tree, w->main_lengths, kMainSymbols) >= NTFS_HUFF_OVERSUBSCRIBED ||
        ntfs_huff_build(&length_tree, w->length_lengths, kLengthSymbols) >=
            NTFS_HUFF_OVERSUBSCRIBED) {
      return Q_EINVAL;
    }

    const size_t block_end = p + size;
    while (p < block_end) {
      const int sym = ntfs_huff_decode(&main_tree, &bs);
      if (sym < 0 || bs.overrun) return Q_EINVAL;
      if (sym < 256) {
        out[p++] = static_cast<uint8_t>(sym);
        continue;
      }
      size_t length = static_cast<unsigned>(sym) & 7u;
      const unsigned slot = (static_cast<unsigned>(sym) - 256u) >> 3;
      if (length == 7) {
        const int ls = ntfs_huff_decode(&length_tree, &bs);
        if (ls < 0) return Q_EINVAL;
        length += static_cast<unsigned>(ls);
      }
      length += 2;
      uint32_t offset;
      if (slot == 0) {
        offset = r0;
      } else if (slot == 1) {
        offset = r1;
        r1 = r0;
        r0 = offset;
      } else if (slot == 2) {
        offset = r2;
        r2 = r0;
        r0 = offset;
      } else {
        const unsigned extra = slot < 4 ? 0 : slot / 2 - 1;
        const uint32_t base = slot == 3 ? 3u : (2u + slot % 2) << (slot / 2 - 1);
        uint32_t bits;
        if (type == kAligned && extra > 2) {
          bits = ntfs_bits_read(&bs, extra - 3) << 3;
          const int a = ntfs_huff_decode(&aligned_tree, &bs);
          if (a < 0) return Q_EINVAL;
          bits += static_cast<uint32_t>(a);
        } else {
          bits = ntfs_bits_read(&bs, extra);
        }
        offset = base + bits - 2;
        r2 = r1;
        r1 = r0;
        r0 = offset;
      }
      if (bs.overrun || offset == 0 || offset > p || length > block_end - p) return Q_EINVAL;
      const uint8_t* src = out + p - offset;
      for (size_t k = 0; k < length; k++) out[p + k] = src[k];
      p += length;
    }
  }
  UndoE8(out, out_len);
  return 0;
}
