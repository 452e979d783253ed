// The core side of the optional kext-engine add-on: the three helper
// operations the Settings add-on row and the app model call (status,
// install, remove), as values so that the self-test and tests can stand in
// for the helper, and the texts the row, its footer and its confirmation
// show.  The operations block their thread (socket deadlines, the password
// dialog); call them off the executor.
#ifndef QM_QUILLMERECORE_UPDATE_ADDON_H_
#define QM_QUILLMERECORE_UPDATE_ADDON_H_

#include <functional>
#include <optional>
#include <string>

#include "QuillmereHelperKit/addon_descriptor.h"
#include "QuillmereHelperKit/helper_status.h"

namespace qm::core {

struct AddonSystem {
  std::function<helperkit::HelperStatus()> status;
  std::function<void(const std::string& path)> install;
  std::function<void()> remove;
  bool isLive = false;  // the operations reach the real helper

  // Over the helper's socket, installing and removing with the user's
  // destructive right.
  static AddonSystem live();
  // Every operation throws HelperClientError::unavailable ("demo mode").
  static AddonSystem unavailable();
};

namespace addon_texts {

inline constexpr const char* kFooter =
    "The kext engine is optional, requires System Integrity Protection to be off, and needs a restart to load.";

// "Installed · <version> · <first 8 of the kext UUID>" or "Not installed".
std::string rowText(const std::optional<helperkit::HelperStatus>& status);
// "Install the kext engine add-on <version>?"
std::string confirmation(const helperkit::AddonDescriptor& addon);

}  // namespace addon_texts

}  // namespace qm::core

#endif  // QM_QUILLMERECORE_UPDATE_ADDON_H_
