// A disk listing ("diskutil list -plist") and a disk's information
// dictionary, in the XML or the binary form.  Layouts never report a
// negative count or uncovered size.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "QuillmereCore/volume_model.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  for (const auto& [id, layout] : qm::core::DiskLayout::layouts(bytes)) {
    if (layout.dataPartitions < 0 || layout.uncovered < 0) std::abort();
    if (layout.containerVolumes && *layout.containerVolumes < 0) std::abort();
  }
  if (auto plist = qm::helperkit::PropertyList::parse(bytes)) (void)qm::core::PhysicalDisk::kindFrom(*plist);
  return 0;
}
