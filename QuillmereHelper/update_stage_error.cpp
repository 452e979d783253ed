/*
 * Gives each staging error its sentence and its case name. The constructor builds the sentence
 * once, for what(), and keeps the kind and the bare detail beside it.
 */
#include "QuillmereHelper/update_stage_error.h"

namespace qm::helper {

namespace {

// The detail is put in without its own full stop: "15.0" gives "This update needs macOS 15.0 or
// later." The last two kinds ignore it.
std::string sentence(UpdateStageError::Kind kind, const std::string& detail) {
  using Kind = UpdateStageError::Kind;
  switch (kind) {
    case Kind::offerMismatch:
      return "The update offer does not match its manifest (" + detail + ").";
    case Kind::wrongProduct:
      return "The update is not for this app (" + detail + ").";
    case Kind::macOSTooOld:
      return "This update needs macOS " + detail + " or later.";
    case Kind::archive:
      return "The downloaded update is not valid: " + detail + ".";
    case Kind::bundle:
      return "The downloaded app did not pass its checks: " + detail + ".";
    case Kind::notNewer:
      return "The offered build is not newer than the running one.";
    case Kind::badURL:
      return "The update download address is not ours.";
  }
  return "";
}

}  // namespace

// The base is initialised first and reads `detail` before it is moved into the member.
UpdateStageError::UpdateStageError(Kind kind, std::string detail)
    : std::runtime_error(sentence(kind, detail)), kind_(kind), detail_(std::move(detail)) {}

// The journal records these names, so renaming one changes what is written there.
const char* UpdateStageError::caseName() const {
  switch (kind_) {
    case Kind::offerMismatch: return "offerMismatch";
    case Kind::wrongProduct: return "wrongProduct";
    case Kind::macOSTooOld: return "macOSTooOld";
    case Kind::archive: return "archive";
    case Kind::bundle: return "bundle";
    case Kind::notNewer: return "notNewer";
    case Kind::badURL: return "badURL";
  }
  return "unknown";
}

}  // namespace qm::helper
