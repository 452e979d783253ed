// Header-only, for tests of the emulation layer and of what runs on it: the
// platform's block devices (platform/blockdev) as a kvfs_host.
//
// HostFor(dev) is the adapter: a kvfs_host whose read, write, flush and
// unmap go to any BlockDevice (a memory device, an image file, a CrashDevice,
// ...).
// TestDevice is the device most tests want: a memory device or an image
// file under the platform's TestDevice, which counts and records every call
// and can fail or hold a chosen call, with its host record ready.
// A test that includes this header links qm_blockdev_testing.

#ifndef QM_KVFS_KSHIM_TEST_DEVICE_H_
#define QM_KVFS_KSHIM_TEST_DEVICE_H_

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <string>

#include "kvfs/kvfs_host.h"
#include "platform/blockdev/blockdev.h"
#include "platform/blockdev/testing/test_device.h"

namespace kshim_test {

// A kvfs_host over `dev` (which must outlive it).  `align` 0 takes the
// device's sector size.
inline kvfs_host HostFor(qm::blockdev::BlockDevice* dev, uint32_t align = 0) {
  struct Calls {
    static int Read(void* ctx, uint64_t offset, void* buffer, uint64_t length) {
      return static_cast<qm::blockdev::BlockDevice*>(ctx)->Read(offset, buffer, length);
    }
    static int Write(void* ctx, uint64_t offset, const void* buffer, uint64_t length) {
      return static_cast<qm::blockdev::BlockDevice*>(ctx)->Write(offset, buffer, length);
    }
    static int Flush(void* ctx) { return static_cast<qm::blockdev::BlockDevice*>(ctx)->Flush(); }
    static int Unmap(void* ctx, uint64_t offset, uint64_t length) {
      return static_cast<qm::blockdev::BlockDevice*>(ctx)->Unmap(offset, length);
    }
  };
  kvfs_host h{};
  h.ctx = dev;
  h.size = dev->Size();
  h.align = align != 0 ? align : dev->SectorSize();
  h.read = Calls::Read;
  h.write = Calls::Write;
  h.flush = Calls::Flush;
  h.unmap = Calls::Unmap;
  return h;
}

class TestDevice : public qm::blockdev::TestDevice {
 public:
  // A zeroed memory device of `size` bytes.
  static std::unique_ptr<TestDevice> Memory(uint64_t size, uint32_t align = 512) {
    return std::unique_ptr<TestDevice>(
        new TestDevice(std::make_unique<qm::blockdev::MemoryDevice>(size), align));
  }
  // An image file of `size` bytes at `path` (created or truncated to that
  // size); null when it cannot be made.
  static std::unique_ptr<TestDevice> File(const std::string& path, uint64_t size,
                                         uint32_t align = 512) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return nullptr;
    const bool sized = ::ftruncate(fd, static_cast<off_t>(size)) == 0;
    ::close(fd);
    std::unique_ptr<qm::blockdev::BlockDevice> file;
    if (!sized || qm::blockdev::OpenFile(path, {true, 0}, &file) != 0) return nullptr;
    return std::unique_ptr<TestDevice>(new TestDevice(std::move(file), align));
  }

  // The host record (owned by the device) handed to the layer.
  kvfs_host* host() { return &host_; }
  uint64_t size() const { return Size(); }

  // The host record offers every callback unless one of these is called
  // before it is handed out.
  void DropFlush() { host_.flush = nullptr; }
  void DropWrite() { host_.write = nullptr; }
  void DropUnmap() { host_.unmap = nullptr; }

 private:
  TestDevice(std::unique_ptr<qm::blockdev::BlockDevice> base, uint32_t align)
      : qm::blockdev::TestDevice(base.get()), base_(std::move(base)), host_(HostFor(this, align)) {}

  std::unique_ptr<qm::blockdev::BlockDevice> base_;
  kvfs_host host_;
};

}  // namespace kshim_test

#endif  // QM_KVFS_KSHIM_TEST_DEVICE_H_
