// The product's identifiers and fixed paths, shared by the app and the
// helper, and the one root under which every absolute path lies.
//
// Identifiers are constants.  Paths are composed once, on first use, under
// the path root: "/" in the real layout, a private folder for tests or for a
// packaged layout.  The root is set only by the helper daemon's command line
// (PathRoot::configure) or by a root-owned configuration file
// (PathRoot::configureFromFile); never from the environment, which a less
// privileged caller controls.  Once any path has been composed the root is
// fixed for the life of the process.

#ifndef QM_QUILLMEREHELPERKIT_PRODUCT_IDS_H_
#define QM_QUILLMEREHELPERKIT_PRODUCT_IDS_H_

#include <sys/types.h>

#include <stdexcept>
#include <string>
#include <string_view>

namespace qm::helperkit {

// A root that is malformed, a configuration file that is not safe to trust,
// or a change of the root after it was used.
class PathRootError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class PathRoot {
 public:
  // The configuration file that both the app and the helper read at start.
  static constexpr std::string_view kConfigurationFile = "/etc/marrowby-drive/path-root";

  // Sets the root: an absolute path without "." or ".." components,
  // control characters or NUL ("/" is the real layout; a trailing "/" is
  // dropped).  Throws PathRootError when the root is malformed or when a
  // path has already been composed under the current root.
  static void configure(std::string_view root);

  // Reads the root from `file`: one line holding the root.  The file must be
  // a regular file (not a symbolic link) owned by `owner`, in a folder owned
  // by `owner`, neither writable by group or others, and at most 4096
  // bytes.  Returns false and changes nothing when the file does not exist;
  // throws PathRootError when it exists but fails a check or holds a
  // malformed root.
  static bool configureFromFile(const std::string& file, uid_t owner = 0);

  // The root ("" for the real layout); fixes it.
  static const std::string& current();

  // `absolutePath` under the root; fixes the root.
  static std::string resolve(std::string_view absolutePath);
};

struct ProductIDs {
  static constexpr std::string_view app = "com.marrowbylabs.quillmere";
  static constexpr std::string_view ntfsModule = "com.marrowbylabs.quillmere.ntfsmodule";
  static constexpr std::string_view helper = "com.marrowbylabs.quillmere.helper";
  static constexpr std::string_view helperPlist = "com.marrowbylabs.quillmere.helper.plist";
  static constexpr std::string_view kext = "com.marrowbylabs.quillmere.kext";
  static constexpr std::string_view filesystem = "com.marrowbylabs.quillmere.fs";
  static constexpr std::string_view addon = "com.marrowbylabs.quillmere.addon";
  static constexpr std::string_view addonKext = "com.marrowbylabs.quillmere.addon.kext";
  static constexpr std::string_view loginItem = "com.marrowbylabs.quillmere.loginitem";
  static constexpr std::string_view showMainWindow = "com.marrowbylabs.quillmere.showMainWindow";
  static constexpr std::string_view destructiveRight = "com.marrowbylabs.quillmere.destructive";

  static constexpr std::string_view legacyApp = "com.local.filesystems.quillmere.app";
  static constexpr std::string_view legacyKext = "com.local.filesystems.quillmere";
  static constexpr std::string_view legacyHelper = "com.local.quillmere.helper";
  static constexpr std::string_view legacyHelperPlist =
      "com.local.filesystems.quillmere.helper.plist";
  static constexpr std::string_view legacyLoginItem = "com.local.quillmere.app";

  // Paths, under the path root.
  static const std::string& socket();          // /var/run/<helper>.sock
  static const std::string& sleepState();      // /var/db/<helper>-sleep.json
  static const std::string& spotlightState();  // /var/db/<helper>-spotlight.json
  static const std::string& mountChecks();     // /var/db/com.marrowbylabs.quillmere/mount-checks
  static const std::string& legacySocket();    // /var/run/com.local.quillmere.helper.sock
  static const std::string& legacySleepState();
  static const std::string& legacySpotlightState();

  // Whether a loaded kernel extension's bundle identifier is the product's,
  // current or earlier (exact, case-sensitive).
  static bool isLoadedKext(std::string_view bundleID);

  // `current` when anything exists there (a dangling link counts),
  // otherwise `legacy`.
  static const std::string& stateReadPath(const std::string& current, const std::string& legacy);
};

}  // namespace qm::helperkit

#endif  // QM_QUILLMEREHELPERKIT_PRODUCT_IDS_H_
