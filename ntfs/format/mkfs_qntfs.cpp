// mkfs.qntfs [-v LABEL] [-c CLUSTER] DEVICE-OR-IMAGE
//
// Formats an image file or a block device as a new NTFS volume.  CLUSTER is
// a byte count, optionally with a K or M suffix (0 or absent: the default).
// An image or device in use by a mount (directly, through a loop device, or
// as the source of a FUSE mount) is refused.  The device is flushed with
// fsync before success is reported.  Exit status: 0 done, 1 failed, 2 usage.

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "ntfs/format/ntfs_format.h"
#include "platform/errno/qerrno.h"

namespace {

const char kUsage[] = "usage: mkfs.qntfs [-v LABEL] [-c CLUSTER] DEVICE-OR-IMAGE\n";

std::string real(const std::string& path) {
  char buf[PATH_MAX];
  return realpath(path.c_str(), buf) != nullptr ? std::string(buf) : std::string();
}

// Mount-table fields escape spaces and the like as \ooo.
std::string unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '\\' && i + 3 < s.size()) {
      out += static_cast<char>(std::strtol(s.substr(i + 1, 3).c_str(), nullptr, 8));
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string loop_backing_file(const std::string& dev) {
  size_t slash = dev.rfind('/');
  std::ifstream in("/sys/block/" + dev.substr(slash + 1) + "/loop/backing_file");
  std::string file;
  std::getline(in, file);
  return file;
}

// Whether `target` (its real path and stat) is in use by a mount.
bool in_use_by_mount(const std::string& target_real, const struct stat& st) {
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string id, parent, majmin, root, point, opts, field;
    f >> id >> parent >> majmin >> root >> point >> opts;
    while (f >> field && field != "-") {
    }
    std::string fstype, source;
    f >> fstype >> source;
    source = unescape(source);
    if (S_ISBLK(st.st_mode)) {
      unsigned ma = 0, mi = 0;
      if (std::sscanf(majmin.c_str(), "%u:%u", &ma, &mi) == 2 && makedev(ma, mi) == st.st_rdev) return true;
    }
    if (source.empty() || source[0] != '/') continue;
    std::string src = real(source);
    if (!src.empty() && src == target_real) return true;
    if (source.compare(0, 9, "/dev/loop") == 0 && real(loop_backing_file(source)) == target_real) return true;
  }
  // A loop device over the image that is not mounted itself but carries a
  // mount elsewhere is covered above; one that is attached but unmounted is
  // not a mount and does not block.
  return false;
}

bool parse_size(const char* s, uint32_t* out) {
  char* end = nullptr;
  errno = 0;
  unsigned long long v = std::strtoull(s, &end, 10);
  if (errno != 0 || end == s) return false;
  if (*end == 'k' || *end == 'K') {
    v *= 1024;
    end++;
  } else if (*end == 'm' || *end == 'M') {
    v *= 1024 * 1024;
    end++;
  }
  if (*end != 0 || v > UINT32_MAX) return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

struct Device {
  int fd;
};

int dev_write(void* ctx, uint64_t off, const void* buf, size_t len) {
  int fd = static_cast<Device*>(ctx)->fd;
  const auto* p = static_cast<const uint8_t*>(buf);
  while (len > 0) {
    ssize_t n = pwrite(fd, p, len, static_cast<off_t>(off));
    if (n < 0) {
      if (errno == EINTR) continue;
      return q_errno_from_host(errno);
    }
    if (n == 0) return Q_EIO;
    p += n;
    off += static_cast<uint64_t>(n);
    len -= static_cast<size_t>(n);
  }
  return 0;
}

int dev_flush(void* ctx) { return fsync(static_cast<Device*>(ctx)->fd) == 0 ? 0 : q_errno_from_host(errno); }

}  // namespace

int main(int argc, char** argv) {
  const char* label = nullptr;
  uint32_t cluster = 0;
  int opt;
  while ((opt = getopt(argc, argv, "v:c:")) != -1) {
    if (opt == 'v') {
      label = optarg;
    } else if (opt == 'c' && parse_size(optarg, &cluster)) {
    } else {
      std::fputs(kUsage, stderr);
      return 2;
    }
  }
  if (optind != argc - 1) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  const char* path = argv[optind];
  struct stat st;
  if (stat(path, &st) != 0) {
    std::fprintf(stderr, "mkfs.qntfs: %s: %s\n", path, std::strerror(errno));
    return 1;
  }
  if (!S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode)) {
    std::fprintf(stderr, "mkfs.qntfs: %s: not a regular file or block device\n", path);
    return 1;
  }
  std::string target = real(path);
  if (in_use_by_mount(target, st)) {
    std::fprintf(stderr, "mkfs.qntfs: %s: in use by a mount; refusing to format it\n", path);
    return 1;
  }
  // O_EXCL on a block device fails while the kernel has it mounted; the
  // advisory lock keeps our own tools from using an image at the same time.
  int fd = open(path, O_RDWR | O_CLOEXEC | (S_ISBLK(st.st_mode) ? O_EXCL : 0));
  if (fd < 0) {
    std::fprintf(stderr, "mkfs.qntfs: %s: %s\n", path, std::strerror(errno));
    return 1;
  }
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    std::fprintf(stderr, "mkfs.qntfs: %s: in use (locked by another program)\n", path);
    close(fd);
    return 1;
  }
  uint64_t size = static_cast<uint64_t>(st.st_size);
  uint32_t sector = 512;
  if (S_ISBLK(st.st_mode)) {
    int ssz = 0;
    if (ioctl(fd, BLKGETSIZE64, &size) != 0 || ioctl(fd, BLKSSZGET, &ssz) != 0) {
      std::fprintf(stderr, "mkfs.qntfs: %s: cannot read the device size: %s\n", path, std::strerror(errno));
      close(fd);
      return 1;
    }
    sector = ssz == 4096 ? 4096 : 512;
  }
  Device dev{fd};
  ntfs_format_params params{label, cluster, 0, size, sector, 0, 0};
  ntfs_format_io io{&dev, dev_write, dev_flush};
  int rc = ntfs_format(&params, &io);
  if (close(fd) != 0 && rc == 0) rc = q_errno_from_host(errno);
  if (rc != 0) {
    const char* why = ntfs_format_refusal(&params);
    std::fprintf(stderr, "mkfs.qntfs: %s: %s%s%s\n", path, std::strerror(q_errno_to_host(rc)),
                 why != nullptr ? ": " : "", why != nullptr ? why : "");
    return 1;
  }
  return 0;
}
