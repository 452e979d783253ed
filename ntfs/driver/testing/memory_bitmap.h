// Header-only, for the driver's allocation tests: a bitmap in memory served
// as a page source (ntfs_bitmap.h), which counts its maps and can fail one.

#ifndef QM_NTFS_DRIVER_TESTING_MEMORY_BITMAP_H_
#define QM_NTFS_DRIVER_TESTING_MEMORY_BITMAP_H_

#include <cstdint>
#include <vector>

#include "ntfs/driver/ntfs_bitmap.h"
#include "platform/errno/qerrno.h"

namespace ntfs_test {

class MemoryBitmap {
 public:
  // A clear bitmap of `bits` bits, in whole pages.
  explicit MemoryBitmap(int64_t bits)
      : bytes_(static_cast<size_t>((bits + NTFS_BITS_PER_PAGE - 1) / NTFS_BITS_PER_PAGE * PAGE_SIZE), 0),
        pages_{this, Map, Unmap} {}

  const ntfs_bitmap_pages* pages() const { return &pages_; }
  uint8_t* data() { return bytes_.data(); }

  bool Test(int64_t bit) const { return (bytes_[static_cast<size_t>(bit >> 3)] >> (bit & 7)) & 1; }
  void Set(int64_t first, int64_t count, bool value = true) {
    for (int64_t b = first; b < first + count; b++) {
      if (value) {
        bytes_[static_cast<size_t>(b >> 3)] |= static_cast<uint8_t>(1u << (b & 7));
      } else {
        bytes_[static_cast<size_t>(b >> 3)] &= static_cast<uint8_t>(~(1u << (b & 7)));
      }
    }
  }
  int64_t CountSet(int64_t first, int64_t count) const {
    int64_t n = 0;
    for (int64_t b = first; b < first + count; b++) n += Test(b) ? 1 : 0;
    return n;
  }

  // The `n`-th map from now (1-based) fails with `error` (several may be
  // armed); ClearFaults disarms them.
  void FailMap(int n, int error = Q_EIO) {
    fail_at_.push_back(maps_ + n);
    fail_error_ = error;
  }
  void ClearFaults() { fail_at_.clear(); }
  int maps() const { return maps_; }
  int dirty_unmaps() const { return dirty_unmaps_; }
  int mapped() const { return mapped_; }

 private:
  static int Map(void* ctx, int64_t offset, ntfs_bitmap_page* page) {
    auto* self = static_cast<MemoryBitmap*>(ctx);
    self->maps_++;
    for (int n : self->fail_at_) {
      if (n == self->maps_) return self->fail_error_;
    }
    if (offset < 0 || (offset & PAGE_MASK) != 0 || static_cast<size_t>(offset) >= self->bytes_.size()) {
      return Q_EINVAL;
    }
    *page = ntfs_bitmap_page{self->bytes_.data() + offset, nullptr, nullptr};
    self->mapped_++;
    return 0;
  }
  static void Unmap(void* ctx, ntfs_bitmap_page* /*page*/, bool dirty) {
    auto* self = static_cast<MemoryBitmap*>(ctx);
    self->mapped_--;
    if (dirty) self->dirty_unmaps_++;
  }

  std::vector<uint8_t> bytes_;
  ntfs_bitmap_pages pages_;
  std::vector<int> fail_at_;
  int maps_ = 0, fail_error_ = 0, dirty_unmaps_ = 0, mapped_ = 0;
};

}  // namespace ntfs_test

#endif  // QM_NTFS_DRIVER_TESTING_MEMORY_BITMAP_H_
