/*
 * Reads and writes named integer settings, held in memory or as files in a folder, and uses them
 * to raise one limit above two write sizes. lifsLimitsReport takes trial values from
 * inlineSizeCandidates and writes them in turn until one reads back unchanged. It then halves the
 * write sizes that the chosen value does not exceed and returns a one-line summary. Its writes
 * count only when a read confirms them.
 */
#include "QuillmereHelper/lifs_probe.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>

namespace qm::helper {

std::optional<int64_t> MemorySysctls::read(const std::string& name) const {
  auto it = values.find(name);
  if (it == values.end()) return std::nullopt;
  return it->second;
}

bool MemorySysctls::write(const std::string& name, int32_t value) {
  // A name that is not present fails instead of being created.
  if (readOnly.count(name) || !values.count(name)) return false;
  values[name] = value;
  return true;
}

std::optional<int64_t> FileSysctls::read(const std::string& name) const {
  // O_NOFOLLOW refuses a link as the last path component; O_NONBLOCK keeps the open from waiting,
  // for example on a FIFO without a writer.
  int fd = ::open((folder_ + "/" + name).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  char buf[32] = {};
  // One byte is held back so that the zero-filled buffer stays terminated for strtoll.
  ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  char* end = nullptr;
  errno = 0;
  long long v = std::strtoll(buf, &end, 10);
  // "4096" and "4096\n" are accepted; text without digits, an out-of-range number or "4096k" gives
  // no value.
  if (errno != 0 || end == buf || (*end != '\0' && *end != '\n')) return std::nullopt;
  return static_cast<int64_t>(v);
}

bool FileSysctls::write(const std::string& name, int32_t value) {
  // Without O_CREAT a missing setting fails instead of becoming a new file.
  int fd = ::open((folder_ + "/" + name).c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  std::string text = std::to_string(value) + "\n";
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

std::vector<int64_t> inlineSizeCandidates(std::optional<int64_t> current,
                                          const std::vector<std::optional<int64_t>>& writeSizes) {
  std::optional<int64_t> m;
  for (const std::optional<int64_t>& w : writeSizes) {
    if (w && (!m || *w > *m)) m = w;
  }
  if (!m || *m < 1 || (current && *m < *current)) return {};
  // A largest write size of 2097152 forms 4194304, 2101248, 2097152 and 1048576, in that order.
  // With a current value of 2097152 the filter below drops the last.
  std::vector<int64_t> formed = {2 * *m, *m + 4096};
  for (int64_t v = *m; v >= 1048576; v /= 2) formed.push_back(v);
  std::vector<int64_t> out;
  for (int64_t c : formed) {
    if (current ? c >= *current : c > 0) out.push_back(c);
  }
  return out;
}

std::string lifsLimitsReport(SysctlAccess& sysctls) {
  std::optional<int64_t> current = sysctls.read(kInlineIOSize);
  std::vector<int64_t> candidates =
      inlineSizeCandidates(current, {sysctls.read(kMaxWriteSize), sysctls.read(kMaxSSDWriteSize)});
  std::string prefix = std::string("lifs: ") + kInlineIOSize + " ";
  if (candidates.empty()) return prefix + (current ? std::to_string(*current) : "absent") + " is enough";

  std::optional<int64_t> chosen;
  for (int64_t c : candidates) {
    // No earlier candidate took hold, and this one is already in place, so nothing is written.
    if (current && *current == c) {
      chosen = current;
      break;
    }
    // write() takes 32 bits. A clamped value fails the read-back, which compares with c itself:
    // 4294967296 would be written as 2147483647.
    int32_t v = static_cast<int32_t>(std::clamp<int64_t>(c, INT32_MIN, INT32_MAX));
    if (sysctls.write(kInlineIOSize, v) && sysctls.read(kInlineIOSize) == c) {
      chosen = c;
      break;
    }
  }
  int64_t value = chosen ? *chosen : current.value_or(0);
  int64_t half = value / 2;
  // Half of 4294967295 is 2147483647, the largest int32_t, so the cast fits up to that value.
  int32_t halfValue = value >= 0 && value <= 4294967295LL ? static_cast<int32_t>(half) : INT32_MAX;

  std::vector<std::string> notes;
  for (const char* name : {kMaxWriteSize, kMaxSSDWriteSize}) {
    std::optional<int64_t> size = sysctls.read(name);
    // A size already below value needs no change, and a value under 2097152 would push the half
    // below 1048576.
    if (!size || value > *size || value < 2097152) continue;
    if (sysctls.write(name, halfValue) && sysctls.read(name) == half) {
      std::string short_name = name;
      short_name = short_name.substr(short_name.rfind('.') + 1);
      notes.push_back(short_name + " " + std::to_string(*size) + " -> " + std::to_string(half));
    }
  }
  // Read again, because the loop above may have halved them.
  std::optional<int64_t> w1 = sysctls.read(kMaxWriteSize), w2 = sysctls.read(kMaxSSDWriteSize);
  std::optional<int64_t> top;
  for (const std::optional<int64_t>& w : {w1, w2}) {
    if (w && (!top || *w > *top)) top = w;
  }
  std::string line = prefix + (current ? std::to_string(*current) : "?") + " -> " + std::to_string(value);
  if (!notes.empty()) {
    line += "; ";
    for (size_t i = 0; i < notes.size(); i++) line += (i ? ", " : "") + notes[i];
  }
  auto text = [](const std::optional<int64_t>& v) { return v ? std::to_string(*v) : std::string("?"); };
  // value must be strictly above the larger size; equality, or no readable size, takes the other
  // branch.
  if (top && value > *top) {
    line += "; safe";
  } else {
    line += "; NOT SAFE (chunks " + text(w1) + "/" + text(w2) + "): non-KOIO writes on FSKit volumes stay immutable";
  }
  return line;
}

}  // namespace qm::helper
