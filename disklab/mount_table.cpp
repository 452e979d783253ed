#include "disklab/mount_table.h"

#include <sys/sysmacros.h>

#include <cstdio>
#include <fstream>
#include <sstream>

namespace qm::disklab {
namespace {

// Undoes the kernel's octal escapes (\040 space, \011 tab, \012 newline, \134
// backslash).
std::string Unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '3' && s[i + 2] >= '0' && s[i + 2] <= '7' &&
        s[i + 3] >= '0' && s[i + 3] <= '7') {
      out += char((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string FileSystemName(const std::string& type) {
  for (const char* prefix : {"fuseblk.", "fuse."})
    if (type.rfind(prefix, 0) == 0) return type.substr(std::string_view(prefix).size());
  return type;
}

}  // namespace

std::vector<LabMount> ParseMountInfo(std::string_view text) {
  std::vector<LabMount> mounts;
  std::istringstream lines{std::string(text)};
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::vector<std::string> f;
    std::string word;
    while (fields >> word) f.push_back(word);
    size_t dash = 0;
    for (size_t i = 6; i < f.size(); ++i)
      if (f[i] == "-") {
        dash = i;
        break;
      }
    if (dash == 0 || dash + 2 >= f.size()) continue;
    unsigned major = 0, minor = 0;
    if (std::sscanf(f[2].c_str(), "%u:%u", &major, &minor) != 2) continue;
    LabMount m;
    m.device = makedev(major, minor);
    m.mountPoint = Unescape(f[4]);
    m.fileSystem = FileSystemName(f[dash + 1]);
    m.source = Unescape(f[dash + 2]);
    std::istringstream options(f[5]);
    std::string option;
    while (std::getline(options, option, ','))
      if (option == "ro") m.readOnly = true;
    mounts.push_back(std::move(m));
  }
  return mounts;
}

std::vector<LabMount> ReadMountTable() {
  std::ifstream in("/proc/self/mountinfo");
  std::stringstream text;
  text << in.rdbuf();
  return ParseMountInfo(text.str());
}

}  // namespace qm::disklab
