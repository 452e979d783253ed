// Block-device resources for the module's tests.
//
// FakeDevice: in memory, any geometry, reads that complete, fail, come back
// short or never complete, and a switch that makes every later read fail (a
// device that went away).  Reads without waiting find nothing unless
// `inMemory` says the host holds the bytes; `inMemoryPart` makes them fail
// after filling the first half of the buffer with 0xEE, as a read cut short
// by a page that is not there does.
//
// CountingDevice: an image file's resource that counts the writes and
// flushes passed to it, fails every write with EIO while `failWrites` is set
// (a device that stopped taking writes), and keeps the read hints
// (willRead) it was given; its direct reads are none unless `direct` says
// otherwise (the image's, or refused, failing, short).

#ifndef QM_QUILLMERENTFSMODULE_TESTING_FAKE_DEVICE_H_
#define QM_QUILLMERENTFSMODULE_TESTING_FAKE_DEVICE_H_

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/errno/qerrno.h"
#include "platform/fskit/fskit_resource.h"

namespace qm::module::fakes {

class FakeDevice final : public fskit::BlockDeviceResource {
 public:
  enum class Mode { kComplete, kNever, kError, kShort };
  FakeDevice(uint64_t logical, uint64_t physical, uint64_t count, std::vector<uint8_t> bytes = {},
             std::string name = "fake0", bool writable = false)
      : logical_(logical),
        physical_(physical),
        count_(count),
        bytes_(std::move(bytes)),
        name_(std::move(name)),
        writable_(writable) {}
  ~FakeDevice() override {
    for (auto& t : threads_) t.join();
  }
  std::string bsdName() const override { return name_; }
  bool isWritable() const override { return writable_; }
  uint64_t blockSize() const override { return logical_; }
  uint64_t physicalBlockSize() const override { return physical_; }
  uint64_t blockCount() const override { return count_; }

  void readAsync(void* buffer, uint64_t offset, uint64_t length, ReadCompletion done) override {
    std::lock_guard<std::mutex> lock(mu_);
    last_buffer = buffer;
    ++reads;
    if (mode == Mode::kNever) {
      pending_.push_back(std::move(done));
      return;
    }
    Mode m = mode;
    threads_.emplace_back([this, m, buffer, offset, length, done]() {
      if (m == Mode::kError) return done(0, fskit::PosixError(Q_EIO));
      uint64_t n = m == Mode::kShort ? length / 2 : length;
      if (offset > bytes_.size() || length > bytes_.size() - offset) {
        return done(0, fskit::PosixError(Q_EIO));
      }
      std::memcpy(buffer, bytes_.data() + offset, n);
      done(n, std::nullopt);
    });
  }
  bool readWithoutWaiting(void* buffer, uint64_t offset, uint64_t length) override {
    ++readsWithoutWaiting;
    if (offset > bytes_.size() || length > bytes_.size() - offset) return false;
    if (inMemoryPart) {
      std::memset(buffer, 0xEE, length / 2);
      return false;
    }
    if (!inMemory) return false;
    std::memcpy(buffer, bytes_.data() + offset, length);
    return true;
  }
  fskit::Result<uint64_t> read(void* buffer, uint64_t offset, uint64_t length) override {
    if (mode == Mode::kError) return fskit::PosixError(Q_EIO);
    if (offset > bytes_.size() || length > bytes_.size() - offset) return fskit::PosixError(Q_EINVAL);
    std::memcpy(buffer, bytes_.data() + offset, length);
    return length;
  }
  fskit::Result<uint64_t> write(const void*, uint64_t, uint64_t) override {
    return fskit::PosixError(Q_EROFS);
  }
  fskit::Status metadataRead(void* buffer, uint64_t offset, uint64_t length) override {
    auto r = read(buffer, offset, length);
    if (!r.ok()) return r.error();
    return {};
  }
  fskit::Status flush() override { return {}; }

  // Completes the reads that were left waiting.
  void CompleteLate() {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& d : pending_) d(0, std::nullopt);
    pending_.clear();
  }

  std::atomic<Mode> mode{Mode::kComplete};
  void* last_buffer = nullptr;
  std::atomic<uint64_t> reads{0};
  std::atomic<bool> inMemory{false};
  std::atomic<bool> inMemoryPart{false};
  std::atomic<uint64_t> readsWithoutWaiting{0};

 private:
  uint64_t logical_, physical_, count_;
  std::vector<uint8_t> bytes_;
  std::string name_;
  bool writable_;
  std::mutex mu_;
  std::vector<std::thread> threads_;
  std::vector<ReadCompletion> pending_;
};

class CountingDevice final : public fskit::BlockDeviceResource {
 public:
  explicit CountingDevice(std::shared_ptr<fskit::FileBlockDeviceResource> d) : d_(std::move(d)) {}
  std::string bsdName() const override { return d_->bsdName(); }
  bool isWritable() const override { return d_->isWritable(); }
  uint64_t blockSize() const override { return d_->blockSize(); }
  uint64_t physicalBlockSize() const override { return d_->physicalBlockSize(); }
  uint64_t blockCount() const override { return d_->blockCount(); }
  void readAsync(void* b, uint64_t o, uint64_t l, ReadCompletion done) override {
    d_->readAsync(b, o, l, std::move(done));
  }
  fskit::Result<uint64_t> read(void* b, uint64_t o, uint64_t l) override { return d_->read(b, o, l); }
  fskit::Result<uint64_t> write(const void* b, uint64_t o, uint64_t l) override {
    ++writes;
    if (failWrites.load()) return fskit::PosixError(Q_EIO);
    return d_->write(b, o, l);
  }
  fskit::Status metadataRead(void* b, uint64_t o, uint64_t l) override {
    return d_->metadataRead(b, o, l);
  }
  fskit::Status flush() override {
    ++flushes;
    return d_->flush();
  }
  void willRead(uint64_t o, uint64_t l) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      hints_.push_back({o, l});
    }
    d_->willRead(o, l);
  }
  // Direct reads: none (as a resource without them), the image's, refused
  // at the start, failing with EIO at the wait, or coming back half read.
  enum class Direct { kNone, kPass, kRefuse, kFail, kShort };
  uint64_t directAlignment() override { return direct.load() == Direct::kNone ? 0 : d_->directAlignment(); }
  uint64_t startDirectRead(void* b, uint64_t o, uint64_t l) override {
    if (direct.load() == Direct::kNone || direct.load() == Direct::kRefuse) return 0;
    const uint64_t t = d_->startDirectRead(b, o, l);
    if (t != 0) ++directStarts;
    return t;
  }
  fskit::Result<uint64_t> waitDirectRead(uint64_t t) override {
    fskit::Result<uint64_t> r = d_->waitDirectRead(t);
    if (!r.ok()) return r;
    if (direct.load() == Direct::kFail) return fskit::PosixError(Q_EIO);
    if (direct.load() == Direct::kShort) return r.value() / 2;
    return r;
  }
  bool hostHolds(uint64_t o, uint64_t l) override { return d_->hostHolds(o, l); }
  int hostDescriptor() const override { return d_->hostDescriptor(); }
  std::atomic<Direct> direct{Direct::kNone};
  std::atomic<int> directStarts{0};

  // The read hints so far, (offset, length) in order.
  std::vector<std::pair<uint64_t, uint64_t>> hints() {
    std::lock_guard<std::mutex> lock(mu_);
    return hints_;
  }
  std::atomic<int> writes{0}, flushes{0};
  std::atomic<bool> failWrites{false};

 private:
  std::shared_ptr<fskit::FileBlockDeviceResource> d_;
  std::mutex mu_;
  std::vector<std::pair<uint64_t, uint64_t>> hints_;
};

}  // namespace qm::module::fakes

#endif  // QM_QUILLMERENTFSMODULE_TESTING_FAKE_DEVICE_H_
