// Header-only, for tests of the emulation layer and of what runs on it: the
// platform's block devices (platform/blockdev) as a kvfs_host.
//
// HostFor(dev) is the adapter: a kvfs_host whose read, write, flush and
// unmap go to any BlockDevice (a memory device, an image file, a CrashDevice,
// ...).
// GatedHost is the host record of a volume that a test may abandon: its
// calls reach the device only until the GatedHost goes.
// TestDevice is the device most tests want: a memory device or an image
// file under the platform's TestDevice, which counts and records every call
// and can fail or hold a chosen call, with its host record ready (gated).
// A test that includes this header links qm_blockdev_testing.

#ifndef QM_KVFS_KSHIM_TEST_DEVICE_H_
#define QM_KVFS_KSHIM_TEST_DEVICE_H_

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "kvfs/kvfs_host.h"
#include "platform/blockdev/blockdev.h"
#include "platform/blockdev/testing/test_device.h"
#include "platform/errno/qerrno.h"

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

// A host record over `dev` for a volume that the test may have to abandon.
// A volume that a fatal poisoned is never unmounted, and work of its still
// under way (a device request whose caller gave up, a timer, a reclaim) may
// call its device after the test has moved on and the device is gone.  The
// record of a GatedHost reaches `dev` through a gate that lives as long as
// the process; the gate shuts when the GatedHost goes (after the calls in
// flight), and every later call answers EIO without touching the device.
// Declare it after the device it fronts, so that it goes first.
class GatedHost {
 public:
  explicit GatedHost(qm::blockdev::BlockDevice* dev, uint32_t align = 0) : gate_(NewGate(dev)) {
    host_ = HostFor(dev, align);
    host_.ctx = gate_;
    host_.read = Calls::Read;
    host_.write = Calls::Write;
    host_.flush = Calls::Flush;
    host_.unmap = Calls::Unmap;
  }
  ~GatedHost() { Shut(); }
  GatedHost(const GatedHost&) = delete;
  GatedHost& operator=(const GatedHost&) = delete;

  kvfs_host* host() { return &host_; }
  // Shuts the gate now: calls in flight finish, later ones answer EIO.
  void Shut() {
    std::unique_lock<std::shared_mutex> lock(gate_->mu);
    gate_->dev = nullptr;
  }

 private:
  struct Gate {
    std::shared_mutex mu;
    qm::blockdev::BlockDevice* dev;  // null once shut; guarded by mu
  };
  // Gates are never freed: a call of an abandoned volume may come at any
  // time.  They stay reachable, and small.
  static Gate* NewGate(qm::blockdev::BlockDevice* dev) {
    static std::mutex* mu = new std::mutex;
    static std::deque<Gate>* gates = new std::deque<Gate>;
    std::lock_guard<std::mutex> lock(*mu);
    Gate& g = gates->emplace_back();
    g.dev = dev;
    return &g;
  }
  struct Calls {
    template <typename F>
    static int Through(void* ctx, F f) {
      Gate* g = static_cast<Gate*>(ctx);
      std::shared_lock<std::shared_mutex> lock(g->mu);
      return g->dev != nullptr ? f(g->dev) : Q_EIO;
    }
    static int Read(void* ctx, uint64_t offset, void* buffer, uint64_t length) {
      return Through(ctx, [&](qm::blockdev::BlockDevice* d) { return d->Read(offset, buffer, length); });
    }
    static int Write(void* ctx, uint64_t offset, const void* buffer, uint64_t length) {
      return Through(ctx, [&](qm::blockdev::BlockDevice* d) { return d->Write(offset, buffer, length); });
    }
    static int Flush(void* ctx) {
      return Through(ctx, [&](qm::blockdev::BlockDevice* d) { return d->Flush(); });
    }
    static int Unmap(void* ctx, uint64_t offset, uint64_t length) {
      return Through(ctx, [&](qm::blockdev::BlockDevice* d) { return d->Unmap(offset, length); });
    }
  };

  Gate* gate_;
  kvfs_host host_{};
};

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

  // Calls still held are let go, and the gate shuts after them.
  ~TestDevice() override { Release(); }

  // The host record (owned by the device) handed to the layer.
  kvfs_host* host() { return gate_.host(); }
  uint64_t size() const { return Size(); }

  // The host record offers every callback unless one of these is called
  // before it is handed out.
  void DropFlush() { gate_.host()->flush = nullptr; }
  void DropWrite() { gate_.host()->write = nullptr; }
  void DropUnmap() { gate_.host()->unmap = nullptr; }

 private:
  TestDevice(std::unique_ptr<qm::blockdev::BlockDevice> base, uint32_t align)
      : qm::blockdev::TestDevice(base.get()), base_(std::move(base)), gate_(this, align) {}

  std::unique_ptr<qm::blockdev::BlockDevice> base_;
  GatedHost gate_;  // shut before base_ goes
};

}  // namespace kshim_test

#endif  // QM_KVFS_KSHIM_TEST_DEVICE_H_
