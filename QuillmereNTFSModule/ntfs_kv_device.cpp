// The check and format requests' device callbacks.

#include "QuillmereNTFSModule/ntfs_kv_device.h"

#include <cstdint>
#include <limits>

#include "QuillmereNTFSModule/ntfs_counters.h"
#include "platform/errno/qerrno.h"

namespace qm::module {
namespace {

// A byte range the callbacks may pass on: offsets and lengths that a
// signed 64-bit offset can carry, and an end that does not wrap around.
bool RangeOK(uint64_t offset, uint64_t length) {
  // The largest end is 2^63 - 1. An offset of 2^63 - 1 with length 1 passes the earlier tests
  // without wrapping, and only the last comparison refuses its end of 2^63.
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  uint64_t end = 0;
  return offset <= kMax && length <= kMax && !__builtin_add_overflow(offset, length, &end) &&
         end <= kMax;
}

int Refused() {
  countCode("MD-F112");
  return Q_EIO;
}

// Turns a transfer's result into an errno. A short count is a failure too: 512 bytes moved of 4096
// asked answers EIO, and the resource's own error code is dropped.
int Transferred(const fskit::Result<uint64_t>& r, uint64_t length) {
  if (r.ok() && r.value() == length) return 0;
  countCode("MD-F112");
  return Q_EIO;
}

}  // namespace

int KVDevice::Read(void* ctx, uint64_t offset, void* buffer, uint64_t length) {
  auto* d = static_cast<KVDevice*>(ctx);
  if (d == nullptr) return Q_EINVAL;
  if (!RangeOK(offset, length)) return Refused();
  return Transferred(d->resource_->read(buffer, offset, length), length);
}

int KVDevice::ReadCached(void* ctx, uint64_t offset, void* buffer, uint64_t length) {
  auto* d = static_cast<KVDevice*>(ctx);
  // Unlike Read and Write, a bad range here answers EINVAL and counts nothing.
  if (d == nullptr || !RangeOK(offset, length)) return Q_EINVAL;
  return d->resource_->readWithoutWaiting(buffer, offset, length) ? 0 : Q_EAGAIN;
}

int KVDevice::Write(void* ctx, uint64_t offset, const void* buffer, uint64_t length) {
  auto* d = static_cast<KVDevice*>(ctx);
  if (d == nullptr) return Q_EINVAL;
  if (!RangeOK(offset, length)) return Refused();
  return Transferred(d->resource_->write(buffer, offset, length), length);
}

int KVDevice::Flush(void* ctx) {
  auto* d = static_cast<KVDevice*>(ctx);
  if (d == nullptr) return Q_EINVAL;
  fskit::Status s = d->resource_->flush();
  if (s.ok()) return 0;
  countCode("MD-F112");
  // Only a POSIX error's number means anything as an errno, so an error of another domain becomes
  // EIO.
  return s.error().domain == fskit::ErrorDomain::kPosix ? s.error().code : Q_EIO;
}

int MakeDeviceHost(KVDevice* device, bool withWrite, kvfs_host* host) {
  const auto& r = device->resource();
  const uint64_t block = r->blockSize();
  const uint64_t count = r->blockCount();
  // The zero test must stay first, because the last operand divides by the block size.
  if (block == 0 || block > std::numeric_limits<uint32_t>::max() ||
      count > std::numeric_limits<uint64_t>::max() / block) {
    countCode("MD-F111");
    return Q_EINVAL;
  }
  *host = kvfs_host{};
  host->ctx = device;
  // The division above has ruled out overflow of this product.
  host->size = count * block;
  // The cast loses nothing, since larger block sizes were refused above. A block of 512 or less
  // gives 512, one of 4096 stays 4096.
  host->align = static_cast<uint32_t>(block < 512 ? 512 : block);
  host->read = KVDevice::Read;
  host->write = withWrite ? KVDevice::Write : nullptr;
  host->flush = KVDevice::Flush;
  host->unmap = nullptr;
  host->read_cached = KVDevice::ReadCached;
  return 0;
}

}  // namespace qm::module
