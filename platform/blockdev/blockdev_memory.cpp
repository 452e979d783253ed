// The range check every device shares, and the memory device.

#include <cstring>

#include "platform/blockdev/blockdev.h"
#include "platform/errno/qerrno.h"

namespace qm::blockdev {

bool BlockDevice::InRange(uint64_t offset, uint64_t length) const {
  // The sum is checked for overflow before it is compared: offset 4096 with length UINT64_MAX -
  // 100 would wrap to 3995 and pass a plain comparison. An empty range at exactly Size() is
  // accepted.
  uint64_t end;
  return !__builtin_add_overflow(offset, length, &end) && end <= Size();
}

MemoryDevice::MemoryDevice(uint64_t size, uint32_t sector_size)
    : bytes_(size, 0), sector_size_(sector_size) {}

MemoryDevice::MemoryDevice(std::vector<uint8_t> bytes, uint32_t sector_size)
    : bytes_(std::move(bytes)), sector_size_(sector_size) {}

int MemoryDevice::Read(uint64_t offset, void* buffer, uint64_t length) {
  if (!InRange(offset, length)) return Q_EIO;
  // An empty transfer skips memcpy, whose pointers must be valid even for zero bytes; an empty
  // vector's data() may be null.
  if (length != 0) std::memcpy(buffer, bytes_.data() + offset, length);
  return 0;
}

int MemoryDevice::Write(uint64_t offset, const void* buffer, uint64_t length) {
  if (!InRange(offset, length)) return Q_EIO;
  if (length != 0) std::memcpy(bytes_.data() + offset, buffer, length);
  return 0;
}

int MemoryDevice::Unmap(uint64_t offset, uint64_t length) {
  if (!InRange(offset, length)) return Q_EIO;
  if (length != 0) std::memset(bytes_.data() + offset, 0, length);
  return 0;
}

}  // namespace qm::blockdev
