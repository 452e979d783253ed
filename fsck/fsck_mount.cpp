// Mount-state test over /proc/self/mountinfo; see fsck_mount.h.

#include "fsck/fsck_mount.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "platform/mounts/mount_table.h"

namespace {

// The pieces of `s` between separators (any of `seps`), empty ones left out.
std::vector<std::string> split(const std::string& s, const char* seps) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    const size_t from = s.find_first_not_of(seps, i);
    if (from == std::string::npos) break;
    size_t to = s.find_first_of(seps, from);
    if (to == std::string::npos) to = s.size();
    out.push_back(s.substr(from, to - from));
    i = to;
  }
  return out;
}

bool has_ro(const std::string& opts) {
  for (const std::string& o : split(opts, ","))
    if (o == "ro") return true;
  return false;
}

// A whole file into *out, with plain reads: no stream (the first one a
// process makes sets up its locale, which cost the mount helper more than
// its reads of the mount table).  False when it cannot be read.
bool read_whole(const std::string& path, std::string* out) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  out->clear();
  char buf[8192];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      close(fd);
      return n == 0;
    }
    out->append(buf, static_cast<size_t>(n));
  }
}

bool same_file(const struct stat& a, const std::string& path) {
  struct stat b;
  if (path.empty() || stat(path.c_str(), &b) != 0) return false;
  if (S_ISBLK(a.st_mode)) return S_ISBLK(b.st_mode) && a.st_rdev == b.st_rdev;
  return S_ISREG(b.st_mode) && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

std::string loop_backing_file(const std::string& sysdev, const std::string& majmin) {
  // Major 0 is the kernel's for file systems without a device (proc, tmpfs,
  // FUSE): never a block device, so never a loop device, and most lines of
  // a mount table name it.
  if (majmin.rfind("0:", 0) == 0) return {};
  std::string line;
  if (!read_whole(sysdev + "/" + majmin + "/loop/backing_file", &line)) return {};
  line = line.substr(0, line.find('\n'));
  if (line.empty()) return {};
  const std::string deleted = " (deleted)";
  if (line.size() > deleted.size() &&
      line.compare(line.size() - deleted.size(), deleted.size(), deleted) == 0)
    return {};
  return line;
}

}  // namespace

fsck_mount_state fsck_mount_state_of(const char* path, const char* mountinfo,
                                     const char* sys_dev_block) {
  struct stat target;
  if (stat(path, &target) != 0) return FSCK_MOUNT_UNKNOWN;
  const auto table = qm::mounts::ReadMountTable(mountinfo ? mountinfo : "/proc/self/mountinfo");
  if (!table) return FSCK_MOUNT_UNKNOWN;
  std::string sysdev = sys_dev_block ? sys_dev_block : "/sys/dev/block";
  // A loop device is also the image behind it: mounted under the image's
  // name, or through another loop device over the same image.
  struct stat backing;
  bool behind = false;
  if (S_ISBLK(target.st_mode)) {
    std::string back = loop_backing_file(sysdev, std::to_string(major(target.st_rdev)) + ":" +
                                                     std::to_string(minor(target.st_rdev)));
    behind = !back.empty() && stat(back.c_str(), &backing) == 0 && S_ISREG(backing.st_mode);
  }
  bool any = false, rw = false, ro = false;
  for (const qm::mounts::MountEntry& e : *table) {
    any = true;
    const std::string majmin = std::to_string(e.major) + ":" + std::to_string(e.minor);
    const std::string& source = e.mountedFrom;
    bool match = false;
    if (S_ISBLK(target.st_mode)) {
      if (makedev(e.major, e.minor) == target.st_rdev) match = true;
    }
    if (!match && !source.empty() && source[0] == '/') match = same_file(target, source);
    if (!match && S_ISREG(target.st_mode)) {
      std::string back = loop_backing_file(sysdev, majmin);
      if (!back.empty()) match = same_file(target, back);
      // A FUSE block mount names the loop device as its source.
      if (!match && source.rfind("/dev/loop", 0) == 0) {
        struct stat ls_st;
        if (stat(source.c_str(), &ls_st) == 0 && S_ISBLK(ls_st.st_mode)) {
          std::string mm = std::to_string(major(ls_st.st_rdev)) + ":" +
                           std::to_string(minor(ls_st.st_rdev));
          back = loop_backing_file(sysdev, mm);
          if (!back.empty()) match = same_file(target, back);
        }
      }
    }
    if (!match && behind) {
      match = (!source.empty() && source[0] == '/' && same_file(backing, source)) ||
              same_file(backing, loop_backing_file(sysdev, majmin));
    }
    if (!match) continue;
    if (has_ro(e.options) || has_ro(e.superOptions))
      ro = true;
    else
      rw = true;
  }
  if (!any) return FSCK_MOUNT_UNKNOWN;
  if (rw) return FSCK_MOUNTED_RW;
  if (ro) return FSCK_MOUNTED_RO;
  return FSCK_NOT_MOUNTED;
}
