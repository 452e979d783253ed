// Block devices: the one seam between the file-system code and the storage
// it runs on.
//
// `BlockDevice` is a device of `Size()` bytes read and written at byte
// offsets, with a logical sector size, a flush that makes completed writes
// durable, and an unmap (TRIM) that tells the device a range holds no data any
// more.  Every call answers 0 or an errno in the platform's numbering
// (platform/errno/qerrno.h); a range that does not lie inside the device is
// Q_EIO and never reaches the storage.
//
// Three implementations:
//  - OpenFile: the Linux-backed one, over an image file or a block device
//    (size from fstat or BLKGETSIZE64, sector size from BLKSSZGET, flush by
//    fsync, unmap by punching a hole into an image file).  Host errno values
//    become the platform's in one place, at its system calls.
//  - MemoryDevice: bytes in memory, for tests and tools.
//  - ForwardingDevice: passes every call to another device; a test subclasses
//    it and overrides the calls it wants to watch or change.  The test modes
//    built on it (counting, fault injection, holds, crashes) are in
//    platform/blockdev/testing.
//
// Threading: the devices here may be called from several threads at once;
// transfers to overlapping ranges at the same time have no defined order, as
// on a real disk.  The layers above reach a device through their own callback
// records (kvfs_host, the checker's host I/O, the formatter's I/O record, the
// reader's ntfs_rd_io_ops); each layer's tests have an adapter from this seam to
// its record.

#ifndef QM_PLATFORM_BLOCKDEV_BLOCKDEV_H_
#define QM_PLATFORM_BLOCKDEV_BLOCKDEV_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace qm::blockdev {

class BlockDevice {
 public:
  virtual ~BlockDevice() = default;

  // Bytes of the device.
  virtual uint64_t Size() const = 0;
  // Logical sector size in bytes: a power of two, at least 512.
  virtual uint32_t SectorSize() const = 0;

  // Reads exactly `length` bytes at byte `offset`.
  virtual int Read(uint64_t offset, void* buffer, uint64_t length) = 0;
  // Writes exactly `length` bytes at byte `offset`.  Q_EROFS on a device
  // opened read-only.
  virtual int Write(uint64_t offset, const void* buffer, uint64_t length) = 0;
  // Makes every write that has completed durable.
  virtual int Flush() = 0;
  // Drops the contents of a range (TRIM).  Afterwards the range reads as
  // zeros on the devices here.  Q_ENOTSUP when the device cannot.
  virtual int Unmap(uint64_t offset, uint64_t length) = 0;

 protected:
  // True when [offset, offset + length) lies inside the device.
  bool InRange(uint64_t offset, uint64_t length) const;
};

// ---- the Linux-backed device -------------------------------------------------

struct FileOptions {
  bool writable = false;
  // Sector size of an image file (a block device reports its own); 0 = 512.
  uint32_t sector_size = 0;
};

// Opens an image file or a block device.  0 and *out set, or the platform
// errno of the failing call; Q_EINVAL for anything else than a regular file
// or a block device, or for a sector size that is not a power of two of at
// least 512.  An image file's size is rounded down to whole sectors.
int OpenFile(const std::string& path, const FileOptions& options,
             std::unique_ptr<BlockDevice>* out);

// ---- memory ------------------------------------------------------------------

class MemoryDevice final : public BlockDevice {
 public:
  // `size` zero bytes.  REQUIRES: sector_size a power of two >= 512.
  explicit MemoryDevice(uint64_t size, uint32_t sector_size = 512);
  // The given bytes (their count is the device size).
  explicit MemoryDevice(std::vector<uint8_t> bytes, uint32_t sector_size = 512);

  uint64_t Size() const override { return bytes_.size(); }
  uint32_t SectorSize() const override { return sector_size_; }
  int Read(uint64_t offset, void* buffer, uint64_t length) override;
  int Write(uint64_t offset, const void* buffer, uint64_t length) override;
  int Flush() override { return 0; }
  int Unmap(uint64_t offset, uint64_t length) override;

  // The bytes themselves, for a test's set-up and checks.
  uint8_t* data() { return bytes_.data(); }
  const uint8_t* data() const { return bytes_.data(); }
  const std::vector<uint8_t>& bytes() const { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
  uint32_t sector_size_;
};

// ---- forwarding ----------------------------------------------------------------

// Every call goes to `target`, which must outlive this device.
class ForwardingDevice : public BlockDevice {
 public:
  explicit ForwardingDevice(BlockDevice* target) : target_(target) {}

  uint64_t Size() const override { return target_->Size(); }
  uint32_t SectorSize() const override { return target_->SectorSize(); }
  int Read(uint64_t offset, void* buffer, uint64_t length) override {
    return target_->Read(offset, buffer, length);
  }
  int Write(uint64_t offset, const void* buffer, uint64_t length) override {
    return target_->Write(offset, buffer, length);
  }
  int Flush() override { return target_->Flush(); }
  int Unmap(uint64_t offset, uint64_t length) override { return target_->Unmap(offset, length); }

  BlockDevice* target() const { return target_; }

 private:
  BlockDevice* const target_;
};

}  // namespace qm::blockdev

#endif  // QM_PLATFORM_BLOCKDEV_BLOCKDEV_H_
