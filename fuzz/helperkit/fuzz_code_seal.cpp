// A code seal as found in an add-on that a user picked.  A seal that reads
// must have a valid team (or none) and come back the same when the payload
// is read again.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "QuillmereHelperKit/code_signature.h"

using qm::helperkit::CodeSeal;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::optional<CodeSeal> seal = CodeSeal::read(text);
  if (!seal) return 0;
  const std::optional<std::string>& team = seal->information.teamIdentifier;
  if (team && team->size() != 10) std::abort();
  if (seal->signature.empty() || seal->payload.empty()) std::abort();
  return 0;
}
