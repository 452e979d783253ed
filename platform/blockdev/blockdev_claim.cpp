// Write claims and loop devices (see blockdev_claim.h).

#include "platform/blockdev/blockdev_claim.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/loop.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "platform/errno/qerrno.h"

namespace qm::blockdev {
namespace {

constexpr char kSysBlock[] = "/sys/block";

void CloseFd(int* fd) {
  if (*fd >= 0) ::close(*fd);
  *fd = -1;
}

// The first line of a small sysfs file, or "" (one read: sysfs hands a file
// of a page at most whole; a stream per file cost more than its read, for
// every loop device a claim looks at).
std::string ReadLine(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  char buf[4096];
  ssize_t n;
  do {
    n = ::read(fd, buf, sizeof buf);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  if (n <= 0) return {};
  const void* end = std::memchr(buf, '\n', static_cast<size_t>(n));
  return std::string(buf, end != nullptr ? static_cast<size_t>(static_cast<const char*>(end) - buf)
                                         : static_cast<size_t>(n));
}

// A loop device's backing file by the path sysfs gives ("" when the device
// is not a bound loop device or its file was deleted).
std::string BackingFile(const std::string& sys_dir) {
  std::string line = ReadLine(sys_dir + "/loop/backing_file");
  const std::string deleted = " (deleted)";
  if (line.size() >= deleted.size() &&
      line.compare(line.size() - deleted.size(), deleted.size(), deleted) == 0) {
    return {};
  }
  return line;
}

// Locks an open file for one writer: 0, Q_EBUSY while another holds the
// lock.  A file system without locks is let through: the lock is advisory.
int LockOne(int fd) {
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return 0;
  return errno == EWOULDBLOCK ? Q_EBUSY : 0;
}

// Whether a loop device other than `self` over the file (dev, ino) is held
// exclusively, by its name in `*which`.  Such a device is mounted or a
// program holds it; a read-only one is left out (nobody writes through it).
bool LoopOverFileInUse(dev_t dev, ino_t ino, dev_t self, std::string* which) {
  DIR* d = ::opendir(kSysBlock);
  if (d == nullptr) return false;
  bool busy = false;
  while (dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name.rfind("loop", 0) != 0) continue;
    const std::string sys = std::string(kSysBlock) + "/" + name;
    const std::string back = BackingFile(sys);
    struct stat st {};
    if (back.empty() || ::stat(back.c_str(), &st) != 0 || st.st_dev != dev || st.st_ino != ino) continue;
    unsigned ma = 0, mi = 0;
    if (std::sscanf(ReadLine(sys + "/dev").c_str(), "%u:%u", &ma, &mi) != 2) continue;
    if (makedev(ma, mi) == self || ReadLine(sys + "/ro") == "1") continue;
    // The probe's open and close never clear a loop device that clears
    // itself: its user still has it open.
    const std::string node = "/dev/" + name;
    int fd = ::open(node.c_str(), O_RDONLY | O_EXCL | O_CLOEXEC | O_NONBLOCK);
    if (fd >= 0) {
      ::close(fd);
    } else if (errno == EBUSY) {
      *which = node;
      busy = true;
      break;
    }
  }
  ::closedir(d);
  return busy;
}

}  // namespace

WriteClaim::WriteClaim(WriteClaim&& other) noexcept
    : device_fd_(std::exchange(other.device_fd_, -1)),
      lock_fd_(std::exchange(other.lock_fd_, -1)),
      image_fd_(std::exchange(other.image_fd_, -1)) {}

WriteClaim& WriteClaim::operator=(WriteClaim&& other) noexcept {
  if (this != &other) {
    Release();
    device_fd_ = std::exchange(other.device_fd_, -1);
    lock_fd_ = std::exchange(other.lock_fd_, -1);
    image_fd_ = std::exchange(other.image_fd_, -1);
  }
  return *this;
}

void WriteClaim::Release() {
  CloseFd(&device_fd_);
  CloseFd(&lock_fd_);
  CloseFd(&image_fd_);
}

void WriteClaim::YieldExclusiveOpen() { CloseFd(&device_fd_); }

int WriteClaim::Take(const std::string& path, std::string* holder) {
  Release();
  std::string ignored;
  if (holder == nullptr) holder = &ignored;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return q_errno_from_host(errno);

  dev_t file_dev = st.st_dev, self = 0;
  ino_t file_ino = st.st_ino;
  if (S_ISBLK(st.st_mode)) {
    self = st.st_rdev;
    device_fd_ = ::open(path.c_str(), O_RDONLY | O_EXCL | O_CLOEXEC | O_NONBLOCK);
    if (device_fd_ < 0) {
      const int e = errno;
      if (e != EBUSY) return q_errno_from_host(e);
      *holder = "mounted, or opened exclusively by another program";
      return Q_EBUSY;
    }
    lock_fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (lock_fd_ >= 0 && LockOne(lock_fd_) != 0) {
      *holder = "locked by another program";
      Release();
      return Q_EBUSY;
    }
    // A loop device stands for its backing file too.
    const std::string back = BackingFile("/sys/dev/block/" + std::to_string(major(self)) + ":" +
                                         std::to_string(minor(self)));
    if (back.empty()) return 0;
    loop_info64 info {};
    if (::ioctl(device_fd_, LOOP_GET_STATUS64, &info) != 0) return 0;
    image_fd_ = ::open(back.c_str(), O_RDWR | O_CLOEXEC);
    if (image_fd_ < 0) image_fd_ = ::open(back.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat bst {};
    if (image_fd_ < 0 || ::fstat(image_fd_, &bst) != 0 || bst.st_ino != info.lo_inode ||
        static_cast<uint64_t>(bst.st_dev) != info.lo_device) {
      CloseFd(&image_fd_);  // not the file the loop device has (renamed since): no lock then
      return 0;
    }
    file_dev = bst.st_dev;
    file_ino = bst.st_ino;
  } else if (S_ISREG(st.st_mode)) {
    image_fd_ = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (image_fd_ < 0) image_fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (image_fd_ < 0) return q_errno_from_host(errno);
  } else {
    return Q_EINVAL;
  }

  if (LockOne(image_fd_) != 0) {
    *holder = self != 0 ? "its backing file is locked by another program" : "locked by another program";
    Release();
    return Q_EBUSY;
  }
  std::string loop;
  if (LoopOverFileInUse(file_dev, file_ino, self, &loop)) {
    *holder = "in use through " + loop + " (mounted, or opened exclusively by another program)";
    Release();
    return Q_EBUSY;
  }
  return 0;
}

int ReserveLoopDevice(std::string* device, int* loop_fd) {
  *loop_fd = -1;
  const int control = ::open("/dev/loop-control", O_RDWR | O_CLOEXEC);
  if (control < 0) return q_errno_from_host(errno == ENOENT ? ENODEV : errno);
  int err = 0;
  const int n = ::ioctl(control, LOOP_CTL_GET_FREE);
  if (n < 0) {
    err = q_errno_from_host(errno);
  } else {
    const std::string path = "/dev/loop" + std::to_string(n);
    const int lfd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (lfd < 0) {
      err = q_errno_from_host(errno);
    } else {
      *device = path;
      *loop_fd = lfd;
    }
  }
  ::close(control);
  return err;
}

int ConfigureLoopDevice(int loop_fd, int fd, const std::string& name) {
  loop_config config {};
  config.fd = static_cast<uint32_t>(fd);
  config.info.lo_flags = LO_FLAGS_AUTOCLEAR;
  std::strncpy(reinterpret_cast<char*>(config.info.lo_file_name), name.c_str(), LO_NAME_SIZE - 1);
  return ::ioctl(loop_fd, LOOP_CONFIGURE, &config) == 0 ? 0 : q_errno_from_host(errno);
}

int AttachLoopDevice(int fd, const std::string& name, std::string* device, int* loop_fd) {
  *loop_fd = -1;
  int err = Q_EBUSY;
  // Another program may take the free device first: then the next one.
  for (int attempt = 0; attempt < 8 && err == Q_EBUSY; ++attempt) {
    std::string path;
    int lfd = -1;
    err = ReserveLoopDevice(&path, &lfd);
    if (err != 0) break;
    err = ConfigureLoopDevice(lfd, fd, name);
    if (err == 0) {
      *device = path;
      *loop_fd = lfd;
    } else {
      ::close(lfd);
    }
  }
  return err;
}

}  // namespace qm::blockdev
