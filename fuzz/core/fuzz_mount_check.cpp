// One mount-check record file.  A record that parses has a finite,
// non-negative time, and its summary can always be made.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "QuillmereCore/mount_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto record = qm::core::MountCheck::parse(bytes);
  if (!record) return 0;
  double t = qm::core::secondsSince1970(record->time);
  if (!std::isfinite(t) || t < 0 || std::signbit(t)) std::abort();
  if (size > qm::core::MountCheck::kMaxBytes) std::abort();
  (void)record->summary(qm::core::dateFromSeconds(0));
  return 0;
}
