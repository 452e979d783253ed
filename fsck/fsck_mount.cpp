// Mount-state test over /proc/self/mountinfo; see fsck_mount.h.

#include "fsck/fsck_mount.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

namespace {

// mountinfo escapes space, tab, newline and backslash as \ooo.
std::string unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '\\' && i + 3 < s.size() &&
        s[i + 1] >= '0' && s[i + 1] <= '7' && s[i + 2] >= '0' && s[i + 2] <= '7' &&
        s[i + 3] >= '0' && s[i + 3] <= '7') {
      out += static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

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
  std::string table;
  if (!read_whole(mountinfo ? mountinfo : "/proc/self/mountinfo", &table)) return FSCK_MOUNT_UNKNOWN;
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
  for (const std::string& line : split(table, "\n")) {
    const std::vector<std::string> f = split(line, " \t\r\v\f");
    // id parent maj:min root mountpoint options [optional...] - fstype source superopts
    size_t dash = 0;
    for (size_t i = 6; i < f.size(); i++)
      if (f[i] == "-") {
        dash = i;
        break;
      }
    if (dash == 0 || dash + 3 > f.size()) continue;
    any = true;
    const std::string& majmin = f[2];
    std::string source = unescape(f[dash + 2]);
    std::string super = dash + 3 < f.size() ? f[dash + 3] : "";
    bool match = false;
    if (S_ISBLK(target.st_mode)) {
      unsigned ma = 0, mi = 0;
      if (sscanf(majmin.c_str(), "%u:%u", &ma, &mi) == 2 && makedev(ma, mi) == target.st_rdev)
        match = true;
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
    if (has_ro(f[5]) || has_ro(super))
      ro = true;
    else
      rw = true;
  }
  if (!any) return FSCK_MOUNT_UNKNOWN;
  if (rw) return FSCK_MOUNTED_RW;
  if (ro) return FSCK_MOUNTED_RO;
  return FSCK_NOT_MOUNTED;
}
