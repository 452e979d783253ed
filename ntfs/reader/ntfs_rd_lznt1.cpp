#include "ntfs/reader/ntfs_rd_lznt1.h"

#include <bit>
#include <cstring>

#include "ntfs/layout/ntfs_compressed.h"
#include "ntfs/layout/ntfs_endian.h"
#include "platform/errno/qerrno.h"

namespace {

// Width of the offset field of a back reference after p bytes of the chunk:
// max(4, bit length of p - 1).  REQUIRES: 1 <= p <= 4096.
unsigned OffsetBits(size_t p) {
  const unsigned bits = static_cast<unsigned>(std::bit_width(p - 1));
  return bits < 4 ? 4 : bits;
}

// Copies a back reference of `length` bytes from `offset` bytes before dst,
// of which `room` bytes to the chunk's end may be written.  The copy may
// overlap its own output (offset < length): it then repeats the last
// `offset` bytes, which a copy in steps of at most `offset` bytes reads only
// once they are written.  A short reference with room is copied in whole
// 16-byte steps: up to 31 bytes past it are written, which the items after
// it overwrite or the chunk's end clears (*written: the end of the bytes
// written, from dst).
inline void CopyReference(uint8_t* dst, size_t offset, size_t length, size_t room, size_t* written) {
  const uint8_t* src = dst - offset;
  if (offset >= 16 && length <= 32 && room >= 32) {
    std::memcpy(dst, src, 16);
    std::memcpy(dst + 16, src + 16, 16);
    *written = 32;
    return;
  }
  *written = length;
  if (offset >= length) {
    std::memcpy(dst, src, length);
  } else if (offset == 1) {
    std::memset(dst, src[0], length);
  } else if (offset >= 8) {
    size_t k = 0;
    for (; k + 8 <= length; k += 8) std::memcpy(dst + k, src + k, 8);
    for (; k < length; k++) dst[k] = src[k];
  } else {
    for (size_t k = 0; k < length; k++) dst[k] = src[k];
  }
}

// Decodes one compressed chunk's data (src, n bytes) into dst (4096 bytes,
// zeros on entry).  *p: the bytes produced; *end: the end of the bytes
// written, which may lie past *p.
int DecodeItems(const uint8_t* src, size_t n, uint8_t* dst, size_t* produced, size_t* end) {
  size_t i = 0;  // input position
  size_t& p = *produced;
  size_t& hi = *end;
  while (i < n) {
    const uint8_t flags = src[i++];
    // A group of eight literals, whole inside the input and the chunk.
    if (flags == 0 && n - i >= 8 && p <= NTFS_LZNT1_CHUNK_SIZE - 8) {
      std::memcpy(dst + p, src + i, 8);
      i += 8;
      p += 8;
      continue;
    }
    for (int bit = 0; bit < 8 && i < n; bit++) {
      if (!(flags & (1u << bit))) {
        if (p >= NTFS_LZNT1_CHUNK_SIZE) return Q_EIO;
        dst[p++] = src[i++];
        continue;
      }
      if (n - i < 2 || p == 0) return Q_EIO;
      const uint16_t token = ntfs_get_le16(src + i);
      i += 2;
      const unsigned ob = OffsetBits(p);
      const size_t offset = (token >> (16 - ob)) + 1u;
      const size_t length = (token & (0xFFFFu >> ob)) + 3u;
      if (offset > p || length > NTFS_LZNT1_CHUNK_SIZE - p) return Q_EIO;
      size_t written = 0;
      CopyReference(dst + p, offset, length, NTFS_LZNT1_CHUNK_SIZE - p, &written);
      if (p + written > hi) hi = p + written;
      p += length;
    }
    if (p > hi) hi = p;
  }
  return 0;
}

// One chunk, its bytes past those produced zero again (a chunk that ends
// early, or fails, leaves the zeros it found).
int DecodeChunk(const uint8_t* src, size_t n, uint8_t* dst) {
  size_t p = 0, hi = 0;
  const int err = DecodeItems(src, n, dst, &p, &hi);
  if (hi > p) std::memset(dst + p, 0, hi - p);
  return err;
}

}  // namespace

int ntfs_rd_lznt1_decode(const uint8_t* in, size_t in_len, uint8_t* out, size_t out_len) {
  if (out == nullptr || (in == nullptr && in_len != 0)) return Q_EIO;
  std::memset(out, 0, out_len);
  size_t i = 0;    // stored position
  size_t pos = 0;  // block position of the next chunk
  while (out_len - pos >= NTFS_LZNT1_CHUNK_SIZE && in_len - i >= 2) {
    const uint16_t header = ntfs_get_le16(in + i);
    if (header == 0) break;
    i += 2;
    const size_t n = (header & NTFS_LZNT1_CHUNK_SIZE_MASK) + 1u;
    if (n > in_len - i) return Q_EIO;
    if (header & NTFS_LZNT1_CHUNK_COMPRESSED) {
      const int err = DecodeChunk(in + i, n, out + pos);
      if (err != 0) return err;
    } else {
      if (n != NTFS_LZNT1_CHUNK_SIZE) return Q_EIO;
      std::memcpy(out + pos, in + i, n);
    }
    i += n;
    pos += NTFS_LZNT1_CHUNK_SIZE;
  }
  return 0;
}
