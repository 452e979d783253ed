// Trust stores and sealed add-ons for tests: keys made at test time, a
// private store folder, and an add-on sealed the way a release seals it
// (the programs inside first, then the bundles around them).

#ifndef QM_QUILLMEREHELPERKIT_TESTING_CODE_SEAL_SUPPORT_H_
#define QM_QUILLMEREHELPERKIT_TESTING_CODE_SEAL_SUPPORT_H_

#include <sys/stat.h>

#include <optional>
#include <string>

#include "QuillmereHelperKit/code_signature.h"
#include "QuillmereHelperKit/testing/addon_builder.h"
#include "QuillmereHelperKit/testing/test_support.h"

namespace qm::helperkit::testing {

// A trust store in a private folder; `trust` adds a team's key.
class TestTrustStore {
 public:
  const std::string& path() const { return dir_.path(); }
  void trust(const std::optional<std::string>& team, const P256PrivateKey& key) {
    putFile(dir_ / ((team ? *team : "none") + ".pem"), key.publicKey().pem(), 0644);
  }
  void allowUnteamed() { putFile(dir_ / "development", "", 0644); }

 private:
  TempFolder dir_;
};

// Seals the add-on at `addon` (built by buildAddon) with `key`.
inline void sealAddon(const std::string& addon, const std::optional<std::string>& team,
                      const P256PrivateKey& key,
                      const std::string& identifier = "com.marrowbylabs.quillmere.addon.kext") {
  const std::string driver = addon + "/Contents/Resources/Driver";
  CodeSeal::sign(driver + "/quillmere.kext/Contents/MacOS/quillmere", "quillmere", team, key);
  for (const char* tool : kAddonToolNames) {
    CodeSeal::sign(driver + "/quillmere.fs/Contents/Resources/" + tool, tool, team, key);
  }
  CodeSeal::sign(driver + "/quillmere.kext", "com.marrowbylabs.quillmere.kext", team, key);
  CodeSeal::sign(driver + "/quillmere.fs", "com.marrowbylabs.quillmere.fs", team, key);
  CodeSeal::sign(addon, identifier, team, key);
}

}  // namespace qm::helperkit::testing

#endif  // QM_QUILLMEREHELPERKIT_TESTING_CODE_SEAL_SUPPORT_H_
