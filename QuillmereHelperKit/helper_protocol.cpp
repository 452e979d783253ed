/*
 * Decides which protocol versions are accepted for an action, and builds the socket path on the
 * first call, returning the same string afterwards.
 */
#include "QuillmereHelperKit/helper_protocol.h"

#include "QuillmereHelperKit/product_ids.h"

namespace qm::helperkit {

// Stops the build if the two definitions of the right's name differ.
static_assert(HelperProtocol::destructiveRight == ProductIDs::destructiveRight);

const std::string& HelperProtocol::socketPath() {
  static const std::string path = ProductIDs::socket();
  return path;
}

bool HelperProtocol::accepts(int64_t version, HelperAction action) {
  switch (version) {
    case 2:
      return true;
    case 1:
      return action == HelperAction::status || action == HelperAction::checkAuthorization ||
             action == HelperAction::restartForUpdate;
    default:
      return false;
  }
}

}  // namespace qm::helperkit
