// Shared by the checker's fuzz targets: an input describes a sparse device
// image as chunks, [u32 offset][u16 length][bytes] repeated, laid into a
// zeroed device of kDeviceSize bytes (chunks that do not fit are cut).  Seeds
// are the non-zero sectors of small volumes made by mkntfs and ntfs-3g
// (make_seeds.sh), so that mutations start from real records, indexes and
// bitmaps.

#ifndef QM_FUZZ_FSCK_FUZZ_VOLUME_H_
#define QM_FUZZ_FSCK_FUZZ_VOLUME_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "fsck/fsck_check.h"

namespace fsck_fuzz {

constexpr size_t kDeviceSize = 4u << 20;

// The device of one run.  The buffer is kept between runs (zeroing 4 MiB per
// run would cost more than the check itself); the chunks are cleared again
// when the run ends.
class Device {
 public:
  Device(const uint8_t* data, size_t size) : dev_(Buffer()) {
    size_t p = 0;
    while (size - p >= 6) {
      uint32_t off = static_cast<uint32_t>(data[p]) | static_cast<uint32_t>(data[p + 1]) << 8 |
                     static_cast<uint32_t>(data[p + 2]) << 16 |
                     static_cast<uint32_t>(data[p + 3]) << 24;
      size_t len = static_cast<size_t>(data[p + 4] | data[p + 5] << 8);
      p += 6;
      if (len > size - p) len = size - p;
      if (off < kDeviceSize) {
        size_t n = len < kDeviceSize - off ? len : kDeviceSize - off;
        memcpy(dev_.data() + off, data + p, n);
        written_.push_back({off, n});
      }
      p += len;
    }
  }
  ~Device() {
    for (auto& w : written_) memset(dev_.data() + w.first, 0, w.second);
  }
  std::vector<uint8_t>* bytes() { return &dev_; }

 private:
  static std::vector<uint8_t>& Buffer() {
    static std::vector<uint8_t> buf(kDeviceSize, 0);
    return buf;
  }
  std::vector<uint8_t>& dev_;
  std::vector<std::pair<size_t, size_t>> written_;
};

inline int DevIo(void* ctx, int kind, uint64_t off, void* buf, uint64_t len) {
  auto* dev = static_cast<std::vector<uint8_t>*>(ctx);
  if (off > dev->size() || len > dev->size() - off) return 5;
  if (kind == 0)
    memcpy(buf, dev->data() + off, len);
  else
    memcpy(dev->data() + off, buf, len);
  return 0;
}

inline void Quiet(void*, const char*) {}

}  // namespace fsck_fuzz

#endif  // QM_FUZZ_FSCK_FUZZ_VOLUME_H_
