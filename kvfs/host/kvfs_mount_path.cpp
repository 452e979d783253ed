// kvfs_mount: a device node or image file by path, for tools and tests.  The
// host callbacks are pread/pwrite on the descriptor at the partition offset
// (an MBR's first NTFS partition when the first sector is an MBR and not an
// NTFS boot sector); host errno values become the platform's here.

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "kvfs/host/kvfs_host_internal.h"
#include "kvfs/kshim_fatal.h"
#include "kvfs/kvfs_host.h"
#include "ntfs/layout/ntfs_mbr.h"
#include "platform/errno/qerrno.h"

namespace {

struct PathDevice {
  int fd;
  uint64_t offset;  // partition start in bytes
};

// Moves all `length` bytes at `offset` of the partition with `io` (pread or
// pwrite), as many calls as it takes: EINTR repeats, a transfer of 0 bytes
// is EIO, another failure answers its errno.
template <typename Byte, typename Io>
int MoveAll(void* ctx, uint64_t offset, Byte* p, uint64_t length, Io io) {
  auto* d = static_cast<PathDevice*>(ctx);
  while (length > 0) {
    const ssize_t n = io(d->fd, p, length, static_cast<off_t>(offset + d->offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return q_errno_from_host(errno);
    }
    if (n == 0) return Q_EIO;
    p += n;
    offset += static_cast<uint64_t>(n);
    length -= static_cast<uint64_t>(n);
  }
  return 0;
}

int PathRead(void* ctx, uint64_t offset, void* buffer, uint64_t length) {
  return MoveAll(ctx, offset, static_cast<uint8_t*>(buffer), length, pread);
}

int PathWrite(void* ctx, uint64_t offset, const void* buffer, uint64_t length) {
  return MoveAll(ctx, offset, static_cast<const uint8_t*>(buffer), length, pwrite);
}

int PathFlush(void* ctx) {
  // Linux's fsync also flushes the device's write cache (the full sync).
  return fsync(static_cast<PathDevice*>(ctx)->fd) == 0 ? 0 : q_errno_from_host(errno);
}

}  // namespace

int kvfs_mount(const char* path, int rw, struct kvfs** out) {
  return kshim_guard(Q_EIO, [&]() -> int {
    const int fd = open(path, (rw ? O_RDWR : O_RDONLY) | O_CLOEXEC);
    if (fd < 0) return q_errno_from_host(errno);
    struct stat st {};
    uint64_t size = 0;
    uint32_t bsize = 512;
    if (fstat(fd, &st) != 0) {
      const int e = q_errno_from_host(errno);
      close(fd);
      return e;
    }
    if (S_ISREG(st.st_mode)) {
      size = static_cast<uint64_t>(st.st_size);
    } else {
      int ss = 0;
      uint64_t bytes = 0;
      if (ioctl(fd, BLKSSZGET, &ss) != 0 || ioctl(fd, BLKGETSIZE64, &bytes) != 0) {
        const int e = q_errno_from_host(errno);
        close(fd);
        return e;
      }
      bsize = static_cast<uint32_t>(ss);
      size = bytes;
    }
    uint64_t part = 0;
    uint8_t first[NTFS_MBR_SECTOR_SIZE];
    ntfs_mbr_volume where{};
    if (pread(fd, first, sizeof first, 0) == static_cast<ssize_t>(sizeof first) &&
        ntfs_mbr_find_volume(first, &where) && where.bytes != 0) {
      part = where.offset;
      size = where.bytes;
    }
    uint32_t align = bsize;
    if (const char* a = getenv("KVFS_ALIGN"); a != nullptr) align = static_cast<uint32_t>(strtoul(a, nullptr, 0));
    auto* dev = static_cast<PathDevice*>(calloc(1, sizeof(PathDevice)));
    if (dev == nullptr) {
      close(fd);
      return Q_ENOMEM;
    }
    dev->fd = fd;
    dev->offset = part;
    kvfs_host host{dev, size, align, PathRead, PathWrite, PathFlush};
    const int err = kvfs_mount_host(&host, path, rw, out);
    if (err != 0) {
      close(fd);
      free(dev);
      return err;
    }
    (*out)->fd = fd;
    return 0;
  });
}

void kvfs_mount_close_path(struct kvfs* handle) {
  if (handle->fd < 0) return;
  close(handle->fd);
  free(handle->host.ctx);
  handle->fd = -1;
}
