// The JSON the app core reads back from files: an activity file (an array of
// records), a cached volume list and a coded Connection.  The first byte
// picks the decoder; the rest is the document.  What decodes must encode
// and decode again to the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "QuillmereCore/activity_store.h"
#include "QuillmereCore/model_coding.h"
#include "QuillmereCore/volume_cache.h"

using qm::helperkit::Json;
using qm::helperkit::JsonValue;

namespace {
template <typename T>
void roundTrip(const Json& doc) {
  T value;
  try {
    value = JsonValue<T>::decode(doc);
  } catch (const std::exception&) {
    return;
  }
  T again = JsonValue<T>::decode(Json::parse(JsonValue<T>::encode(value).dump(-1, ' ', false, Json::error_handler_t::replace)));
  if (!(again == value)) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  Json doc;
  try {
    doc = Json::parse(text);
  } catch (const std::exception&) {
    return 0;
  }
  switch (data[0] % 3) {
    case 0: roundTrip<std::vector<qm::core::ActivityRecord>>(doc); break;
    case 1: roundTrip<std::vector<qm::core::CachedVolume>>(doc); break;
    default: roundTrip<qm::core::Connection>(doc); break;
  }
  return 0;
}
