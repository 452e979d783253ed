// Image files and Linux block devices as module block devices.

#include "QuillmereNTFSModule/ntfs_block_device.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/dispatch/dispatch.h"
#include "platform/errno/qerrno.h"

namespace qm::module {

// Zero for `logical` or `physical` asks for a default: a block device reports its own sizes, a
// regular file gets 512, and physical falls back to logical. A size from the caller wins in both
// cases.
std::shared_ptr<FileBlockDevice> FileBlockDevice::Open(const std::string& path, int* error, uint64_t logical,
                                                       uint64_t physical) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *error = q_errno_from_host(errno);
    return nullptr;
  }
  struct stat st;
  uint64_t size = 0;
  // The error is taken from errno before close(), which may overwrite it.
  if (::fstat(fd, &st) != 0) {
    *error = q_errno_from_host(errno);
    ::close(fd);
    return nullptr;
  }
  if (S_ISBLK(st.st_mode)) {
    int lbs = 0;
    unsigned int pbs = 0;
    if (::ioctl(fd, BLKGETSIZE64, &size) != 0 || ::ioctl(fd, BLKSSZGET, &lbs) != 0 ||
        ::ioctl(fd, BLKPBSZGET, &pbs) != 0) {
      *error = q_errno_from_host(errno);
      ::close(fd);
      return nullptr;
    }
    if (!logical) logical = static_cast<uint64_t>(lbs);
    if (!physical) physical = pbs;
  } else {
    size = static_cast<uint64_t>(st.st_size);
  }
  if (!logical) logical = 512;
  if (!physical) physical = logical;
  std::string name = path;
  if (name.rfind("/dev/", 0) == 0) name = name.substr(5);
  *error = 0;
  // The descriptor now belongs to the object, whose destructor closes it.
  return std::shared_ptr<FileBlockDevice>(new FileBlockDevice(fd, name, size, logical, physical));
}

FileBlockDevice::~FileBlockDevice() { ::close(fd_); }

int FileBlockDevice::read(void* buffer, uint64_t offset, uint64_t length) const {
  // Written without offset + length, which could overflow. With size 1000, offset 900 and length
  // 200, only 100 bytes remain, so the read fails.
  if (offset > size_ || length > size_ - offset) return Q_EIO;
  auto* p = static_cast<uint8_t*>(buffer);
  while (length) {
    // pread carries its own offset, so parallel reads on this descriptor do not disturb each
    // other.
    ssize_t n = ::pread(fd_, p, length, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return q_errno_from_host(errno);
    }
    // The file ended before the size noted at opening, as when an image shrinks; without this the
    // loop would not end.
    if (n == 0) return Q_EIO;
    p += n;
    offset += static_cast<uint64_t>(n);
    length -= static_cast<uint64_t>(n);
  }
  return 0;
}

// `buffer` must stay valid until `done` has run on the queue. A failure reports 0 bytes, even if
// part of the buffer was filled.
void FileBlockDevice::readAsync(void* buffer, uint64_t offset, uint64_t length, ReadCompletion done) {
  // The completion holds the device so that it outlives late completions.
  auto self = shared_from_this();
  dispatch::Global(dispatch::Qos::kUserInitiated).Async([this, self, buffer, offset, length, done]() {
    int err = read(buffer, offset, length);
    done(err ? 0 : length, err);
  });
}

}  // namespace qm::module
