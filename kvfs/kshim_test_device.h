// Header-only, for tests of the emulation layer: a device: a kvfs_host over memory or over
// an image file, which refuses transfers past its end, counts and records
// every call, and can fail or hold a chosen call.

#ifndef QM_KVFS_KSHIM_TEST_DEVICE_H_
#define QM_KVFS_KSHIM_TEST_DEVICE_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "kvfs/kvfs_host.h"
#include "platform/errno/qerrno.h"

namespace kshim_test {

class TestDevice {
 public:
  enum Kind { kRead = 0, kWrite = 1, kFlush = 2 };
  struct Op {
    Kind kind;
    uint64_t offset;
    uint64_t length;
  };

  // A zeroed memory device of `size` bytes.
  static std::unique_ptr<TestDevice> Memory(uint64_t size, uint32_t align = 512);
  // An image file of `size` bytes at `path` (created or truncated to that
  // size); null when it cannot be made.
  static std::unique_ptr<TestDevice> File(const std::string& path, uint64_t size,
                                         uint32_t align = 512);
  ~TestDevice();
  TestDevice(const TestDevice&) = delete;
  TestDevice& operator=(const TestDevice&) = delete;

  // The host record (owned by the device) handed to the layer.
  kvfs_host* host() { return &host_; }
  uint64_t size() const { return size_; }

  // Direct access for test set-up and checks (no counting, no hooks).
  void Peek(uint64_t offset, void* out, uint64_t length) const;
  void Poke(uint64_t offset, const void* in, uint64_t length);

  // Counters and the record of calls since the last Reset.
  uint64_t reads() const { return reads_.load(); }
  uint64_t writes() const { return writes_.load(); }
  uint64_t flushes() const { return flushes_.load(); }
  std::vector<Op> ops() const;
  std::vector<Op> writes_log() const;
  void ResetCounters();

  // The next calls of `kind` fail with `error` after `skip` successful ones
  // (count < 0: all of them).
  void FailAfter(Kind kind, int skip, int error, int count = 1);
  // Holds every call of `kind` until Release; WaitHeld blocks (at most
  // `timeout_ms` of real time) until `n` calls are being held.
  void Hold(Kind kind);
  bool WaitHeld(int n, int timeout_ms = 10000);
  void Release();
  // Blocks (at most `timeout_ms` of real time) until no callback is running.
  bool WaitQuiet(int timeout_ms = 10000);
  // A flush callback is offered unless this is called before handing out
  // the host.
  void DropFlush() { host_.flush = nullptr; }
  void DropWrite() { host_.write = nullptr; }

 private:
  TestDevice(uint64_t size, uint32_t align);
  static int ReadCb(void* ctx, uint64_t offset, void* buffer, uint64_t length);
  static int WriteCb(void* ctx, uint64_t offset, const void* buffer, uint64_t length);
  static int FlushCb(void* ctx);
  int Enter(Kind kind, uint64_t offset, uint64_t length);
  bool InRange(uint64_t offset, uint64_t length) const;

  kvfs_host host_{};
  uint64_t size_;
  int fd_ = -1;
  std::vector<uint8_t> mem_;
  std::atomic<uint64_t> reads_{0}, writes_{0}, flushes_{0};

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Op> ops_;      // guarded by mu_
  int fail_kind_ = -1;       // guarded by mu_
  int fail_skip_ = 0;
  int fail_error_ = 0;
  int fail_count_ = 0;
  int hold_kind_ = -1;       // guarded by mu_
  int held_ = 0;             // guarded by mu_
  int running_ = 0;          // callbacks in progress; guarded by mu_
  void Leave();
};

inline TestDevice::TestDevice(uint64_t size, uint32_t align) : size_(size) {
  host_.ctx = this;
  host_.size = size;
  host_.align = align;
  host_.read = ReadCb;
  host_.write = WriteCb;
  host_.flush = FlushCb;
}

inline TestDevice::~TestDevice() {
  if (fd_ >= 0) close(fd_);
}

inline std::unique_ptr<TestDevice> TestDevice::Memory(uint64_t size, uint32_t align) {
  std::unique_ptr<TestDevice> d(new TestDevice(size, align));
  d->mem_.assign(size, 0);
  return d;
}

inline std::unique_ptr<TestDevice> TestDevice::File(const std::string& path, uint64_t size,
                                           uint32_t align) {
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return nullptr;
  if (ftruncate(fd, static_cast<off_t>(size)) != 0) {
    close(fd);
    return nullptr;
  }
  std::unique_ptr<TestDevice> d(new TestDevice(size, align));
  d->fd_ = fd;
  return d;
}

inline bool TestDevice::InRange(uint64_t offset, uint64_t length) const {
  uint64_t end;
  return !__builtin_add_overflow(offset, length, &end) && end <= size_;
}

inline void TestDevice::Peek(uint64_t offset, void* out, uint64_t length) const {
  if (!InRange(offset, length)) return;
  if (fd_ >= 0) {
    ssize_t n = pread(fd_, out, length, static_cast<off_t>(offset));
    (void)n;
  } else {
    memcpy(out, mem_.data() + offset, length);
  }
}

inline void TestDevice::Poke(uint64_t offset, const void* in, uint64_t length) {
  if (!InRange(offset, length)) return;
  if (fd_ >= 0) {
    ssize_t n = pwrite(fd_, in, length, static_cast<off_t>(offset));
    (void)n;
  } else {
    memcpy(mem_.data() + offset, in, length);
  }
}

inline std::vector<TestDevice::Op> TestDevice::ops() const {
  std::lock_guard<std::mutex> lock(mu_);
  return ops_;
}

inline std::vector<TestDevice::Op> TestDevice::writes_log() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<Op> w;
  for (const Op& op : ops_) {
    if (op.kind == kWrite) w.push_back(op);
  }
  return w;
}

inline void TestDevice::ResetCounters() {
  std::lock_guard<std::mutex> lock(mu_);
  ops_.clear();
  reads_ = 0;
  writes_ = 0;
  flushes_ = 0;
}

inline void TestDevice::FailAfter(Kind kind, int skip, int error, int count) {
  std::lock_guard<std::mutex> lock(mu_);
  fail_kind_ = kind;
  fail_skip_ = skip;
  fail_error_ = error;
  fail_count_ = count;
}

inline void TestDevice::Hold(Kind kind) {
  std::lock_guard<std::mutex> lock(mu_);
  hold_kind_ = kind;
}

inline bool TestDevice::WaitHeld(int n, int timeout_ms) {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return held_ >= n; });
}

inline bool TestDevice::WaitQuiet(int timeout_ms) {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return running_ == 0; });
}

inline void TestDevice::Leave() {
  std::lock_guard<std::mutex> lock(mu_);
  --running_;
  cv_.notify_all();
}

inline void TestDevice::Release() {
  std::lock_guard<std::mutex> lock(mu_);
  hold_kind_ = -1;
  cv_.notify_all();
}

// Records the call, applies the hold and the injected failure: 0 to go on,
// else the error to answer.
inline int TestDevice::Enter(Kind kind, uint64_t offset, uint64_t length) {
  std::unique_lock<std::mutex> lock(mu_);
  ++running_;
  ops_.push_back(Op{kind, offset, length});
  if (hold_kind_ == kind) {
    ++held_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return hold_kind_ != kind; });
    --held_;
  }
  if (fail_kind_ == kind && fail_count_ != 0) {
    if (fail_skip_ > 0) {
      --fail_skip_;
    } else {
      if (fail_count_ > 0) --fail_count_;
      --running_;
      cv_.notify_all();
      return fail_error_;
    }
  }
  return 0;
}

inline int TestDevice::ReadCb(void* ctx, uint64_t offset, void* buffer, uint64_t length) {
  auto* d = static_cast<TestDevice*>(ctx);
  d->reads_.fetch_add(1);
  int e = d->Enter(kRead, offset, length);
  if (e != 0) return e;
  struct Done {
    TestDevice* d;
    ~Done() { d->Leave(); }
  } done{d};
  if (!d->InRange(offset, length)) return Q_EIO;
  if (d->fd_ < 0) {
    memcpy(buffer, d->mem_.data() + offset, length);
    return 0;
  }
  auto* p = static_cast<uint8_t*>(buffer);
  while (length > 0) {
    ssize_t n = pread(d->fd_, p, length, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n == 0 ? Q_EIO : q_errno_from_host(errno);
    p += n;
    offset += static_cast<uint64_t>(n);
    length -= static_cast<uint64_t>(n);
  }
  return 0;
}

inline int TestDevice::WriteCb(void* ctx, uint64_t offset, const void* buffer, uint64_t length) {
  auto* d = static_cast<TestDevice*>(ctx);
  d->writes_.fetch_add(1);
  int e = d->Enter(kWrite, offset, length);
  if (e != 0) return e;
  struct Done {
    TestDevice* d;
    ~Done() { d->Leave(); }
  } done{d};
  if (!d->InRange(offset, length)) return Q_EIO;
  if (d->fd_ < 0) {
    memcpy(d->mem_.data() + offset, buffer, length);
    return 0;
  }
  auto* p = static_cast<const uint8_t*>(buffer);
  while (length > 0) {
    ssize_t n = pwrite(d->fd_, p, length, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n == 0 ? Q_EIO : q_errno_from_host(errno);
    p += n;
    offset += static_cast<uint64_t>(n);
    length -= static_cast<uint64_t>(n);
  }
  return 0;
}

inline int TestDevice::FlushCb(void* ctx) {
  auto* d = static_cast<TestDevice*>(ctx);
  d->flushes_.fetch_add(1);
  int e = d->Enter(kFlush, 0, 0);
  if (e != 0) return e;
  struct Done {
    TestDevice* d;
    ~Done() { d->Leave(); }
  } done{d};
  if (d->fd_ >= 0 && fsync(d->fd_) != 0) return q_errno_from_host(errno);
  return 0;
}

}  // namespace kshim_test

#endif  // QM_KVFS_KSHIM_TEST_DEVICE_H_
