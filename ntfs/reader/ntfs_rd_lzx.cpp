/*
 * Expands one LZX chunk in two stages: a loop over blocks fills the output, then the E8 call
 * translation is undone over the whole of it. A compressed block first reads its code lengths
 * through ReadLengths, builds its Huffman tables from them, and then decodes literals and matches
 * up to its end. The code lengths, the three repeated offsets and the output position carry over
 * from block to block, so blocks must be decoded in order.
 */
#include "ntfs/reader/ntfs_rd_lzx.h"

#include <cstring>
#include <utility>

#include "ntfs/layout/ntfs_endian.h"
#include "ntfs/reader/ntfs_rd_huffman.h"
#include "platform/errno/qerrno.h"

namespace qm::ntfs_rd {
namespace {

// Symbols below 256 are literals; the others are 256 + slot * 8 + length header, with 30 slots.
constexpr unsigned kMainSymbols = 256 + 8 * 30;  // 496
constexpr unsigned kLengthSymbols = 249;
constexpr unsigned kAlignedSymbols = 8;
constexpr unsigned kPreSymbols = 20;
constexpr uint32_t kMaxChunk = 32768;

enum : unsigned { kVerbatim = 1, kAligned = 2, kUncompressed = 3 };

// Reads code lengths [start, end) of a tree as deltas to the remembered
// lengths, through a pretree of 20 four-bit lengths.
bool ReadLengths(BitReader* br, uint8_t* lens, unsigned start, unsigned end) {
  uint8_t pre_lens[kPreSymbols];
  for (unsigned i = 0; i < kPreSymbols; i++) pre_lens[i] = static_cast<uint8_t>(BitRead(br, 4));
  if (br->overrun) return false;
  HuffTable pre;
  if (HuffTableBuild(&pre, pre_lens, kPreSymbols, 15) == HuffBuild::kOversubscribed) return false;
  unsigned i = start;
  while (i < end) {
    const int sym = HuffDecode(&pre, br);
    if (sym < 0) return false;
    if (sym <= 16) {
      // lens[i] still holds the previous block's length; the new one is (old - sym) mod 17, so old
      // 3 with symbol 5 gives 15.
      lens[i] = static_cast<uint8_t>((lens[i] + 17 - sym) % 17);
      i++;
    } else if (sym == 17 || sym == 18) {
      const unsigned n = sym == 17 ? 4 + BitRead(br, 4) : 20 + BitRead(br, 5);
      // Checked before the memset: a run may not cross `end`, not even from the main tree's first
      // 256 lengths into the rest.
      if (br->overrun || n > end - i) return false;
      std::memset(lens + i, 0, n);
      i += n;
    } else {
      const unsigned n = 4 + BitRead(br, 1);
      const int s2 = HuffDecode(&pre, br);
      if (s2 < 0 || s2 > 16 || n > end - i) return false;
      // One delta, taken against the first position's old length, sets all 4 or 5 entries.
      const auto v = static_cast<uint8_t>((lens[i] + 17 - s2) % 17);
      std::memset(lens + i, v, n);
      i += n;
    }
  }
  return !br->overrun;
}

}  // namespace
}  // namespace qm::ntfs_rd

void ntfs_rd_lzx_undo_e8(uint8_t* buf, size_t size) {
  // Also keeps the unsigned size - 10 below from wrapping.
  if (buf == nullptr || size <= 10) return;
  for (size_t i = 0; i < size - 10;) {
    if (buf[i] != 0xE8) {
      i++;
      continue;
    }
    const auto v = static_cast<int32_t>(ntfs_get_le32(buf + i + 1));
    const auto pos = static_cast<int64_t>(i);
    if (v >= -pos && v < static_cast<int32_t>(NTFS_LZX_E8_TRANSLATION_SIZE)) {
      // Turns an absolute target back into a relative one: at i = 1000, 1500 becomes 500 and -1000
      // becomes 11999000.
      const int64_t r = v >= 0 ? int64_t{v} - pos : int64_t{v} + NTFS_LZX_E8_TRANSLATION_SIZE;
      ntfs_put_le32(buf + i + 1, static_cast<uint32_t>(static_cast<int32_t>(r)));
    }
    i += 5;
  }
}

int ntfs_rd_lzx_decode(const uint8_t* in, size_t in_len, uint8_t* out, size_t out_len) {
  using namespace qm::ntfs_rd;
  if (in == nullptr || (out == nullptr && out_len != 0) || out_len > kMaxChunk) return Q_EIO;
  uint8_t main_lens[kMainSymbols] = {};
  uint8_t len_lens[kLengthSymbols] = {};
  uint32_t r0 = 1, r1 = 1, r2 = 1;
  HuffTable main_table, len_table, aligned_table;
  BitReader br;
  BitReaderInit(&br, in, in_len, 0);
  size_t p = 0;
  while (p < out_len) {
    const unsigned type = BitRead(&br, 3);
    size_t size = BitRead(&br, 1) ? 32768 : BitRead(&br, 16);
    // As out_len is at most 32768, the default size fits only a full chunk's first block.
    if (br.overrun || size == 0 || size > out_len - p) return Q_EIO;

    if (type == kUncompressed) {
      size_t pos = BitReaderAlign(&br);
      // Each subtraction relies on the test before it, so none can wrap.
      if (pos > in_len || in_len - pos < 12 || in_len - pos - 12 < size) return Q_EIO;
      r0 = ntfs_get_le32(in + pos);
      r1 = ntfs_get_le32(in + pos + 4);
      r2 = ntfs_get_le32(in + pos + 8);
      pos += 12;
      std::memcpy(out + p, in + pos, size);
      // Odd sizes are followed by a pad byte (777 takes 778); the clamp below allows it to be
      // absent at the input's end.
      pos += size + (size & 1);
      p += size;
      BitReaderInit(&br, in, in_len, pos > in_len ? in_len : pos);
      continue;
    }
    if (type != kVerbatim && type != kAligned) return Q_EIO;
    if (type == kAligned) {
      uint8_t al[kAlignedSymbols];
      for (unsigned i = 0; i < kAlignedSymbols; i++) al[i] = static_cast<uint8_t>(BitRead(&br, 3));
      if (br.overrun) return Q_EIO;
      if (HuffTableBuild(&aligned_table, al, kAlignedSymbols, 7) == HuffBuild::kOversubscribed) {
        return Q_EIO;
      }
    }
    if (!ReadLengths(&br, main_lens, 0, 256) || !ReadLengths(&br, main_lens, 256, kMainSymbols) ||
        !ReadLengths(&br, len_lens, 0, kLengthSymbols)) {
      return Q_EIO;
    }
    // Incomplete trees pass: the length tree may be all zeros if no match needs it.
    if (HuffTableBuild(&main_table, main_lens, kMainSymbols, 16) == HuffBuild::kOversubscribed ||
        HuffTableBuild(&len_table, len_lens, kLengthSymbols, 16) == HuffBuild::kOversubscribed) {
      return Q_EIO;
    }

    const size_t block_end = p + size;
    while (p < block_end) {
      const int sym = HuffDecode(&main_table, &br);
      if (sym < 0) return Q_EIO;
      if (sym < 256) {
        out[p++] = static_cast<uint8_t>(sym);
        continue;
      }
      const unsigned s = static_cast<unsigned>(sym) - 256;
      const unsigned header = s & 7;
      const unsigned slot = s >> 3;
      size_t length = header + 2;
      if (header == 7) {
        const int ls = HuffDecode(&len_table, &br);
        if (ls < 0) return Q_EIO;
        length = static_cast<size_t>(ls) + 9;
      }
      uint32_t offset;
      if (slot == 0) {
        offset = r0;
      } else if (slot == 1) {
        offset = r1;
        // A swap, not a rotation: slot 2 turns (5, 7, 9) into (9, 7, 5).
        std::swap(r0, r1);
      } else if (slot == 2) {
        offset = r2;
        std::swap(r0, r2);
      } else {
        const unsigned extra = slot < 4 ? 0 : slot / 2 - 1;
        // Slot 8 has 3 extra bits and base 16, giving offsets 14..21 after the - 2 below.
        const uint32_t base = slot == 3 ? 3u : (2u + slot % 2) << (slot / 2 - 1);
        uint32_t v;
        if (type == kAligned && extra >= 3) {
          // The aligned tree supplies only the low three bits; the higher ones are read raw.
          v = BitRead(&br, extra - 3) << 3;
          const int a = HuffDecode(&aligned_table, &br);
          if (a < 0) return Q_EIO;
          v += static_cast<uint32_t>(a);
        } else {
          v = BitRead(&br, extra);
        }
        offset = base + v - 2;
        r2 = r1;
        r1 = r0;
        r0 = offset;
      }
      // Repeated offsets need this check too, since an uncompressed block loads them straight from
      // the input.
      if (br.overrun || offset == 0 || offset > p || length > block_end - p) return Q_EIO;
      // Bytewise, because a match may overlap its own output: offset 1 repeats the last byte.
      for (size_t k = 0; k < length; k++, p++) out[p] = out[p - offset];
    }
  }
  // Must wait for the last block: matches copy bytes in their translated form.
  ntfs_rd_lzx_undo_e8(out, out_len);
  return 0;
}
