// Name conversion both ways and comparison over arbitrary units and bytes.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "ntfs/reader/ntfs_rd_names.h"
#include "platform/errno/qerrno.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 16384) return 0;
  // As UTF-16 units.
  std::vector<uint16_t> units(size / 2);
  if (!units.empty()) std::memcpy(units.data(), data, units.size() * 2);
  const size_t buf_len = size ? 1 + data[0] * 16u : 1;
  std::vector<char> buf(buf_len);
  if (ntfs_rd_utf8(nullptr, units.data(), static_cast<uint32_t>(units.size()), buf.data(), buf.size()) == 0) {
    if (std::memchr(buf.data(), 0, buf.size()) == nullptr) __builtin_trap();
    // What is shown converts back (possibly too long for 255 units).
    std::vector<uint16_t> back(4096);
    uint32_t cap = 4096;
    const int err = ntfs_rd_utf16(nullptr, buf.data(), back.data(), &cap);
    if (err != 0 && err != Q_ENAMETOOLONG) __builtin_trap();
  }
  // As NUL-terminated UTF-8.
  std::vector<char> s(data, data + size);
  s.push_back('\0');
  std::vector<uint16_t> out(255);
  uint32_t cap = 255;
  ntfs_rd_utf16(nullptr, s.data(), out.data(), &cap);
  const uint32_t half = static_cast<uint32_t>(units.size() / 2);
  ntfs_rd_name_compare_upcase(units.data(), half, units.data(), half, units.data() + half,
                           static_cast<uint32_t>(units.size()) - half, 0);
  return 0;
}
