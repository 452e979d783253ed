#include "ntfs/reader/ntfs_rd_lznt1.h"

#include <cstring>

#include "ntfs/layout/ntfs_compressed.h"
#include "ntfs/layout/ntfs_endian.h"
#include "platform/errno/qerrno.h"

namespace {

// Width of the offset field of a back reference after p bytes of the chunk:
// max(4, bit length of p - 1).  REQUIRES: 1 <= p <= 4096.
unsigned OffsetBits(size_t p) {
  unsigned bits = 0;
  for (size_t v = p - 1; v != 0; v >>= 1) bits++;
  return bits < 4 ? 4 : bits;
}

// Decodes one compressed chunk's data (src, n bytes) into dst (4096 bytes).
int DecodeChunk(const uint8_t* src, size_t n, uint8_t* dst) {
  size_t i = 0;  // input position
  size_t p = 0;  // bytes produced
  while (i < n) {
    const uint8_t flags = src[i++];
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
      // Byte by byte: the copy may overlap its own output.
      for (size_t k = 0; k < length; k++, p++) dst[p] = dst[p - offset];
    }
  }
  return 0;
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
