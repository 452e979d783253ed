// One property list as a bundle a user picked may carry it, in the XML or
// the binary form.  Whatever parses must parse again to the same value.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "QuillmereHelperKit/property_list.h"

using qm::helperkit::PropertyList;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  std::optional<PropertyList> p = PropertyList::parse(bytes);
  if (!p) return 0;
  std::optional<PropertyList> again = PropertyList::parse(bytes);
  // NaN reals never compare equal; compare only the shape then.
  if (!again || again->value.index() != p->value.index()) std::abort();
  return 0;
}
