// One event line as the client receives it.  Whatever decodes must encode
// and decode again to the same event, on one line.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "QuillmereHelperKit/helper_event.h"

using qm::helperkit::DecodeError;
using qm::helperkit::HelperEvent;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  HelperEvent event;
  try {
    event = HelperEvent::decode(line);
  } catch (const DecodeError&) {
    return 0;
  }
  std::string again = event.encode();
  if (again.find('\n') != std::string::npos) std::abort();
  if (!(HelperEvent::decode(again) == event)) std::abort();
  return 0;
}
