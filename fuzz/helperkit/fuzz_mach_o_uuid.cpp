// The bytes of an executable inside a driver or add-on bundle.  A UUID
// found must be 16 bytes that stand in the input.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "QuillmereHelperKit/mach_o_uuid.h"

using qm::helperkit::MachOUUID;
using qm::helperkit::UUID;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  std::optional<UUID> u = MachOUUID::read(bytes);
  if (!u) return 0;
  std::string_view raw(reinterpret_cast<const char*>(u->bytes.data()), u->bytes.size());
  if (bytes.find(raw) == std::string_view::npos) std::abort();
  return 0;
}
