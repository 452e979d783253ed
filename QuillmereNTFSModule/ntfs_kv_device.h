// The device below the emulated kernel for the read-write volume and the
// check and format requests: `KVDevice` wraps the framework's block device,
// and `MakeDeviceHost` fills the callback record (kvfs/kvfs_host.h) that
// kvfs_mount_host, kvfs_check_host and kvfs_format_host run over.
//
// A read or write moves exactly the bytes asked for or fails: a failed or
// short transfer, and a range no signed 64-bit offset can carry (a negative
// offset seen as unsigned, an end that wraps around), count "MD-F112" and
// answer EIO without reaching the device.  Every record has a flush
// callback (the resource's flush: fsync of the image or device), so a
// repair, a format, an fsync or an unmount that reports success has reached
// the medium: the checker, the formatter and the driver flush before they
// report.
//
// The read-write volume mounts over the same record (MakeDeviceHost with
// writing), so its fsyncs and its unmount reach the medium too.
//
// Lifetime: the record's context is the KVDevice, which must outlive every
// call through the record.  The callbacks run on any thread.

#ifndef QM_QUILLMERENTFSMODULE_NTFS_KV_DEVICE_H_
#define QM_QUILLMERENTFSMODULE_NTFS_KV_DEVICE_H_

#include <memory>

#include "kvfs/kvfs_host.h"
#include "platform/fskit/fskit_resource.h"

namespace qm::module {

class KVDevice {
 public:
  explicit KVDevice(std::shared_ptr<fskit::BlockDeviceResource> resource)
      : resource_(std::move(resource)) {}

  const std::shared_ptr<fskit::BlockDeviceResource>& resource() const { return resource_; }

  // The record's callbacks (context: the KVDevice); platform errno values.
  // A missing context answers EINVAL.
  static int Read(void* ctx, uint64_t offset, void* buffer, uint64_t length);
  // The resource's read from the host's memory only (readWithoutWaiting):
  // 0 when every byte was there, EAGAIN when some would need the device.
  static int ReadCached(void* ctx, uint64_t offset, void* buffer, uint64_t length);
  static int Write(void* ctx, uint64_t offset, const void* buffer, uint64_t length);
  static int Flush(void* ctx);

 private:
  std::shared_ptr<fskit::BlockDeviceResource> resource_;
};

// Fills `host` over `device`: size = block count times block size, align =
// the block size raised to 512, read and flush always, write only when
// `withWrite`.  A geometry that does not fit (the size in 64 bits, the block
// size in 32) answers EINVAL and counts "MD-F111"; the request then fails
// instead of the process.
int MakeDeviceHost(KVDevice* device, bool withWrite, kvfs_host* host);

}  // namespace qm::module

#endif  // QM_QUILLMERENTFSMODULE_NTFS_KV_DEVICE_H_
