// One request line as the helper receives it.  Whatever decodes must encode
// and decode again to the same request, and its description must show the
// authorization form only as "<redacted>".

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "QuillmereHelperKit/helper_request.h"

using qm::helperkit::DecodeError;
using qm::helperkit::HelperRequest;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  HelperRequest request;
  try {
    request = HelperRequest::decode(line);
  } catch (const DecodeError&) {
    return 0;
  }
  std::string again = request.encode();
  if (!(HelperRequest::decode(again) == request)) std::abort();
  if (again.find('\n') != std::string::npos) std::abort();
  HelperRequest described = HelperRequest::decode(request.description());
  if (request.authorization.has_value() != described.authorization.has_value()) std::abort();
  if (described.authorization && described.authorization->reveal() != "<redacted>") std::abort();
  return 0;
}
