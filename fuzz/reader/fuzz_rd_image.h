// The reader's fuzz targets work on whole (small) NTFS volumes, given in a
// sparse form so that seeds stay small and mutations land on structures:
//
//   u32 size in 512-byte sectors (at most 8192)
//   then records:  u32 first sector, u16 sector count, u8 kind, then
//     kind 0: count * 512 bytes of data
//     kind 1: one byte that fills every sector
//     kind 2: nothing; the sectors get an upcase table (ASCII letters
//             upper-cased, every other unit itself), so that seeds need not
//             carry the 128 KiB $UpCase
// Sectors no record names are zero; a record cut short writes what it has.
// fuzz/reader/make_seeds.sh makes seeds from mkntfs and ntfs-3g volumes.

#ifndef QM_FUZZ_READER_FUZZ_RD_IMAGE_H_
#define QM_FUZZ_READER_FUZZ_RD_IMAGE_H_

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "ntfs/reader/ntfs_reader.h"

namespace fuzzrd {

// Expands an input into `img`, reusing its memory from run to run (a fresh
// multi-MiB buffer per run would dominate the run time); false when the
// input names no image.
inline bool Expand(const uint8_t* data, size_t size, std::vector<uint8_t>& img) {
  if (size < 4) return false;
  uint32_t sectors;
  std::memcpy(&sectors, data, 4);
  if (sectors == 0 || sectors > 8192) return false;
  img.assign(static_cast<size_t>(sectors) * 512, 0);
  size_t p = 4;
  while (p + 7 <= size) {
    uint32_t first;
    uint16_t count;
    std::memcpy(&first, data + p, 4);
    std::memcpy(&count, data + p + 4, 2);
    uint8_t kind = data[p + 6];
    p += 7;
    uint64_t off = static_cast<uint64_t>(first) * 512;
    uint64_t len = static_cast<uint64_t>(count) * 512;
    if (off > img.size()) off = img.size();
    if (len > img.size() - off) len = img.size() - off;
    if (kind == 0) {
      size_t n = size - p < len ? size - p : static_cast<size_t>(len);
      std::memcpy(img.data() + off, data + p, n);
      p += static_cast<size_t>(count) * 512;
    } else if (kind == 1) {
      if (p >= size) break;
      std::memset(img.data() + off, data[p], len);
      p += 1;
    } else {
      for (uint64_t i = 0; i + 1 < len; i += 2) {
        uint16_t u = static_cast<uint16_t>(i / 2);
        if (u >= 'a' && u <= 'z') u = static_cast<uint16_t>(u - 32);
        img[off + i] = static_cast<uint8_t>(u);
        img[off + i + 1] = static_cast<uint8_t>(u >> 8);
      }
    }
  }
  return true;
}

// The device over the expanded image; one per process.
struct Device {
  std::vector<uint8_t> bytes;
  bool Load(const uint8_t* data, size_t size) { return Expand(data, size, bytes); }
  static int Read(void* ctx, uint64_t off, void* buf, uint64_t len) {
    auto* d = static_cast<Device*>(ctx);
    if (off > d->bytes.size() || len > d->bytes.size() - off) return Q_EIO;
    std::memcpy(buf, d->bytes.data() + off, len);
    return 0;
  }
  ntfs_rd_io_ops Ops() {
    return ntfs_rd_io_ops{this, &Read, [](void*, uint64_t n) { return std::malloc(n); },
                       [](void*, void* q) { std::free(q); }, nullptr};
  }
};

}  // namespace fuzzrd

#endif  // QM_FUZZ_READER_FUZZ_RD_IMAGE_H_
