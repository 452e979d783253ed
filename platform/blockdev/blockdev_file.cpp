// The Linux-backed device: an image file or a block device behind a
// descriptor.  Host errno values become the platform's in HostError, the only
// place they are seen.

#include <fcntl.h>
#include <linux/falloc.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/blockdev/blockdev.h"
#include "platform/errno/qerrno.h"

namespace qm::blockdev {
namespace {

// The platform errno for the host errno of the system call that just failed.
int HostError(int host_errno) {
  // A file system that cannot punch holes says so in either spelling.
  if (host_errno == EOPNOTSUPP || host_errno == ENOTSUP) return Q_ENOTSUP;
  return q_errno_from_host(host_errno);
}

bool IsSectorSize(uint64_t n) { return n >= 512 && (n & (n - 1)) == 0 && n <= (1u << 16); }

class FileDevice final : public BlockDevice {
 public:
  FileDevice(int fd, bool block_device, bool writable, uint64_t size, uint32_t sector_size)
      : fd_(fd),
        block_device_(block_device),
        writable_(writable),
        size_(size),
        sector_size_(sector_size) {}
  ~FileDevice() override { ::close(fd_); }
  FileDevice(const FileDevice&) = delete;
  FileDevice& operator=(const FileDevice&) = delete;

  uint64_t Size() const override { return size_; }
  uint32_t SectorSize() const override { return sector_size_; }

  int Read(uint64_t offset, void* buffer, uint64_t length) override {
    if (!InRange(offset, length)) return Q_EIO;
    auto* p = static_cast<uint8_t*>(buffer);
    while (length > 0) {
      ssize_t n = ::pread(fd_, p, length, static_cast<off_t>(offset));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return HostError(errno);
      if (n == 0) return Q_EIO;  // the file shrank under us
      p += n;
      offset += static_cast<uint64_t>(n);
      length -= static_cast<uint64_t>(n);
    }
    return 0;
  }

  int Write(uint64_t offset, const void* buffer, uint64_t length) override {
    if (!writable_) return Q_EROFS;
    if (!InRange(offset, length)) return Q_EIO;
    auto* p = static_cast<const uint8_t*>(buffer);
    while (length > 0) {
      ssize_t n = ::pwrite(fd_, p, length, static_cast<off_t>(offset));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return HostError(errno);
      if (n == 0) return Q_EIO;
      p += n;
      offset += static_cast<uint64_t>(n);
      length -= static_cast<uint64_t>(n);
    }
    return 0;
  }

  int Flush() override {
    if (!writable_) return 0;
    while (::fsync(fd_) != 0) {
      if (errno != EINTR) return HostError(errno);
    }
    return 0;
  }

  // An image file gets a hole that keeps its size; a block device is not
  // discarded from here (its discard may be slow or may not zero), so it
  // answers ENOTSUP like a file system without holes.
  int Unmap(uint64_t offset, uint64_t length) override {
    if (!writable_) return Q_EROFS;
    if (!InRange(offset, length)) return Q_EIO;
    if (block_device_) return Q_ENOTSUP;
    if (length == 0) return 0;
    while (::fallocate(fd_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(offset),
                       static_cast<off_t>(length)) != 0) {
      if (errno != EINTR) return HostError(errno);
    }
    return 0;
  }

 private:
  const int fd_;
  const bool block_device_;
  const bool writable_;
  const uint64_t size_;
  const uint32_t sector_size_;
};

}  // namespace

int OpenFile(const std::string& path, const FileOptions& options,
             std::unique_ptr<BlockDevice>* out) {
  if (options.sector_size != 0 && !IsSectorSize(options.sector_size)) return Q_EINVAL;
  int fd = ::open(path.c_str(), (options.writable ? O_RDWR : O_RDONLY) | O_CLOEXEC);
  if (fd < 0) return HostError(errno);
  auto fail = [fd](int err) {
    ::close(fd);
    return err;
  };
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(HostError(errno));
  uint64_t size = 0;
  uint32_t sector = 0;
  if (S_ISBLK(st.st_mode)) {
    int lss = 0;
    if (::ioctl(fd, BLKSSZGET, &lss) != 0) return fail(HostError(errno));
    if (::ioctl(fd, BLKGETSIZE64, &size) != 0) return fail(HostError(errno));
    if (lss <= 0 || !IsSectorSize(static_cast<uint64_t>(lss))) return fail(Q_EINVAL);
    sector = static_cast<uint32_t>(lss);
  } else if (S_ISREG(st.st_mode)) {
    sector = options.sector_size != 0 ? options.sector_size : 512;
    size = static_cast<uint64_t>(st.st_size);
  } else {
    return fail(Q_EINVAL);
  }
  size -= size % sector;
  out->reset(new FileDevice(fd, S_ISBLK(st.st_mode), options.writable, size, sector));
  return 0;
}

}  // namespace qm::blockdev
