// Reading /proc/self/mountinfo.
//
// Each line: mount id, parent id, major:minor, root, mount point, mount
// options, optional fields ending with a lone "-", file-system type, source,
// super-block options.  Fields are separated by single spaces; spaces, tabs,
// newlines and backslashes inside a field are written as octal escapes.

#include "platform/mounts/mount_table.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

namespace qm::mounts {
namespace {

// Decodes in a single pass and never rescans its output. `\134040` therefore becomes a backslash
// followed by "040", not a space.
std::string Unescape(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  for (size_t i = 0; i < field.size(); ++i) {
    // A backslash followed by exactly three octal digits is one byte.
    if (field[i] == '\\' && field.size() - i > 3) {
      int v = 0;
      bool octal = true;
      for (size_t k = 1; k <= 3; ++k) {
        char c = field[i + k];
        if (c < '0' || c > '7') {
          octal = false;
          break;
        }
        v = v * 8 + (c - '0');
      }
      // Three octal digits can reach 511, which does not fit in a byte; such a sequence is kept
      // literally.
      if (octal && v < 256) {
        out.push_back(static_cast<char>(v));
        i += 3;
        continue;
      }
    }
    out.push_back(field[i]);
  }
  return out;
}

// The views point into the caller's text, which must outlive them. Runs of spaces yield no empty
// fields.
std::vector<std::string_view> SplitSpaces(std::string_view line) {
  std::vector<std::string_view> fields;
  size_t i = 0;
  while (i < line.size()) {
    size_t j = line.find(' ', i);
    if (j == std::string_view::npos) j = line.size();
    if (j > i) fields.push_back(line.substr(i, j - i));
    i = j + 1;
  }
  return fields;
}

}  // namespace

// The added commas make "ro" match only as a whole option, at either end too; "errors=remount-ro"
// does not count. `superOptions` is not consulted.
bool MountEntry::readOnly() const { return ("," + options + ",").find(",ro,") != std::string::npos; }

std::string WithoutFusePrefix(std::string_view type) {
  for (std::string_view prefix : {"fuse.", "fuseblk."}) {
    // The strict comparison leaves a bare "fuse." unchanged rather than returning an empty type.
    if (type.size() > prefix.size() && type.substr(0, prefix.size()) == prefix) {
      return std::string(type.substr(prefix.size()));
    }
  }
  return std::string(type);
}

std::vector<MountEntry> ParseMountInfo(std::string_view text) {
  std::vector<MountEntry> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view line = text.substr(pos, nl - pos);
    pos = nl + 1;
    auto f = SplitSpaces(line);
    if (f.size() < 7) continue;
    // The search starts after the six fixed fields, so a mount point named "-" is not taken for
    // the separator.
    size_t dash = 6;
    while (dash < f.size() && f[dash] != "-") ++dash;
    // Both the type and the source must follow the separator.
    if (dash + 2 >= f.size()) continue;
    // Unescaping comes after splitting, so a decoded space cannot break a field in two. The
    // options are stored still escaped.
    MountEntry e{Unescape(f[dash + 2]), Unescape(f[4]), Unescape(f[dash + 1]), std::string(f[5])};
    if (dash + 3 < f.size()) e.superOptions = std::string(f[dash + 3]);
    const std::string_view dev = f[2];
    const size_t colon = dev.find(':');
    if (colon != std::string_view::npos) {
      // If the digits do not parse, the number stays at its default of 0.
      std::from_chars(dev.data(), dev.data() + colon, e.major);
      std::from_chars(dev.data() + colon + 1, dev.data() + dev.size(), e.minor);
    }
    out.push_back(std::move(e));
  }
  return out;
}

std::optional<std::vector<MountEntry>> ReadMountTable(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  // The whole table is gathered before parsing, because a read may end in the middle of a line.
  std::string text;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return ParseMountInfo(text);
}

}  // namespace qm::mounts
