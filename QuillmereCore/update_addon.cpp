/*
 * Supplies the add-on operations as plain function values, so callers need not know whether a
 * helper stands behind them. The live set asks for authorization before it installs or removes and
 * passes the resulting form to the helper client, while status needs no prompt. The unavailable
 * set throws from all three.
 */
#include "QuillmereCore/update_addon.h"

#include "QuillmereCore/failure_codes.h"
#include "QuillmereHelperKit/authorization.h"
#include "QuillmereHelperKit/helper_client.h"
#include "QuillmereHelperKit/helper_client_error.h"

namespace qm::core {

AddonSystem AddonSystem::live() {
  AddonSystem s;
  s.isLive = true;
  s.status = [] { return appHelperClient().status(20); };
  s.install = [](const std::string& path) {
    helperkit::withPromptedAuthorization("Marrowby Drive wants to install the kext engine add-on.",
                                         [&](const helperkit::AuthorizationExternalForm& form) {
                                           (void)appHelperClient().installAddon(path, form);
                                         });
  };
  s.remove = [] {
    helperkit::withPromptedAuthorization(
        "Marrowby Drive wants to remove the kext engine add-on.",
        [](const helperkit::AuthorizationExternalForm& form) { appHelperClient().removeAddon(form); });
  };
  return s;
}

AddonSystem AddonSystem::unavailable() {
  auto demo = [] { return helperkit::HelperClientError::unavailable("demo mode"); };
  AddonSystem s;
  // The return type must be spelled out: a lambda that only throws would deduce void, which cannot
  // fill a function returning HelperStatus.
  s.status = [demo]() -> helperkit::HelperStatus { throw demo(); };
  s.install = [demo](const std::string&) { throw demo(); };
  s.remove = [demo] { throw demo(); };
  return s;
}

namespace addon_texts {

std::string rowText(const std::optional<helperkit::HelperStatus>& status) {
  // An unreachable helper and a helper without an add-on read the same in the row.
  if (!status || !status->installedAddon) return "Not installed";
  const helperkit::AddonDescriptor& a = *status->installedAddon;
  return "Installed \u00B7 " + a.version + " \u00B7 " + a.kextUUID.text().substr(0, 8);
}

std::string confirmation(const helperkit::AddonDescriptor& addon) {
  return "Install the kext engine add-on " + addon.version + "?";
}

}  // namespace addon_texts

}  // namespace qm::core
