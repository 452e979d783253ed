// The block device the module is handed: the operations of the platform's
// block-device resource that the reader session needs (logical and physical
// block size, block count, BSD name, an asynchronous read of a byte range
// with a completion).  A small abstract class, so that the session runs over
// image files and Linux block devices here, and over test fakes; the
// file-system framework stand-in will hand the session one of these.

#ifndef QM_QUILLMERENTFSMODULE_NTFS_BLOCK_DEVICE_H_
#define QM_QUILLMERENTFSMODULE_NTFS_BLOCK_DEVICE_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace qm::module {

class BlockDevice {
 public:
  // bytes: the bytes transferred; error: 0, or a platform errno.
  using ReadCompletion = std::function<void(uint64_t bytes, int error)>;

  virtual ~BlockDevice() = default;

  // The device's name without "/dev/" ("disk4s1", "loop0", an image name).
  virtual std::string bsdName() const = 0;
  virtual uint64_t blockSize() const = 0;          // logical block size
  virtual uint64_t physicalBlockSize() const = 0;
  virtual uint64_t blockCount() const = 0;         // in logical blocks
  // Starts reading `length` bytes at byte `offset` into `buffer`; the
  // completion runs exactly once, on another thread, possibly after the
  // caller stopped waiting (the buffer must stay valid until then).
  virtual void readAsync(void* buffer, uint64_t offset, uint64_t length, ReadCompletion done) = 0;
};

// A block device over an image file or a Linux block device, read with
// pread on a dispatch queue.  Image files report 512-byte logical and
// physical blocks unless told otherwise.
class FileBlockDevice final : public BlockDevice, public std::enable_shared_from_this<FileBlockDevice> {
 public:
  // Opens the path read-only; null (with *error set to a platform errno)
  // when it cannot be opened or sized.
  static std::shared_ptr<FileBlockDevice> Open(const std::string& path, int* error,
                                               uint64_t logical = 0, uint64_t physical = 0);
  ~FileBlockDevice() override;

  std::string bsdName() const override { return name_; }
  uint64_t blockSize() const override { return logical_; }
  uint64_t physicalBlockSize() const override { return physical_; }
  uint64_t blockCount() const override { return size_ / logical_; }
  void readAsync(void* buffer, uint64_t offset, uint64_t length, ReadCompletion done) override;

  // A synchronous read, checked against the device size: 0 or an errno.
  int read(void* buffer, uint64_t offset, uint64_t length) const;

 private:
  FileBlockDevice(int fd, std::string name, uint64_t size, uint64_t logical, uint64_t physical)
      : fd_(fd), name_(std::move(name)), size_(size), logical_(logical), physical_(physical) {}
  int fd_;
  std::string name_;
  uint64_t size_;
  uint64_t logical_;
  uint64_t physical_;
};

}  // namespace qm::module

#endif  // QM_QUILLMERENTFSMODULE_NTFS_BLOCK_DEVICE_H_
