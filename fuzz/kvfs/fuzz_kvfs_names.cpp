// The kernel name conversion both ways, under every flag combination the
// first byte picks, and the driver's NTFS name conversion over it.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "kvfs/kpi/kern_misc.h"
#include "kvfs/kpi/utfconv.h"
#include "ntfs/core/ntfs_unistr.h"
#include "platform/errno/qerrno.h"

namespace {

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > 16384) return 0;
  const int flags = data[0] & (UTF_REVERSE_ENDIAN | UTF_NO_NULL_TERM | UTF_DECOMPOSED |
                               UTF_PRECOMPOSED | UTF_SFM_CONVERSIONS);
  const size_t buflen = 1 + data[1] * 8u;
  const uint16_t altslash = (data[0] & 0x80) != 0 ? ':' : 0;
  data += 2;
  size -= 2;

  // The bytes as UTF-16: the length the encoder predicts is what it writes.
  std::vector<uint16_t> units(size / 2);
  if (!units.empty()) std::memcpy(units.data(), data, units.size() * 2);
  const int enc_flags = flags & ~UTF_PRECOMPOSED;
  size_t predicted = utf8_encodelen(units.data(), units.size() * 2, altslash, enc_flags);
  std::vector<uint8_t> utf8(predicted + 1);
  size_t written = 0;
  int rc = utf8_encodestr(units.data(), units.size() * 2, utf8.data(), &written, utf8.size(),
                          altslash, enc_flags);
  Check(rc == 0 || rc == Q_EINVAL);
  Check(written == predicted);
  std::vector<uint8_t> small(buflen);
  rc = utf8_encodestr(units.data(), units.size() * 2, small.data(), &written, small.size(),
                      altslash, enc_flags);
  Check(rc == 0 || rc == Q_EINVAL || rc == Q_ENAMETOOLONG);
  Check(written <= small.size());

  // The bytes as UTF-8.
  std::vector<uint16_t> out(buflen / 2 + 1);
  size_t out_bytes = 0;
  rc = utf8_decodestr(data, size, out.data(), &out_bytes, buflen, altslash, flags);
  Check(rc == 0 || rc == Q_EINVAL || rc == Q_ENAMETOOLONG);
  Check(out_bytes <= buflen && out_bytes % 2 == 0);

  // The driver's conversions, with buffers of their own.
  std::vector<char> text(data, data + size);
  text.push_back('\0');
  ntfschar* name = nullptr;
  size_t name_size = 0;
  ssize_t n = utf8_to_ntfs(nullptr, reinterpret_cast<const uint8_t*>(text.data()), text.size(),
                           &name, &name_size);
  if (n >= 0) {
    Check(n <= NTFS_MAX_NAME_LEN);
    uint8_t* back = nullptr;
    size_t back_size = 0;
    ssize_t m = ntfs_to_utf8(nullptr, name, static_cast<size_t>(n) * 2, &back, &back_size);
    Check(m >= 0 && static_cast<size_t>(m) + 1 == back_size && back[m] == 0);
    kshim_free(back);
    kshim_free(name);
  } else {
    Check(name == nullptr);
  }
  return 0;
}
