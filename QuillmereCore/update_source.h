// Where a newer version of the app comes from: a newer app bundle written
// over the installed one on disk.  BundleUpdateSource reads what a bundle
// offers (version, build, the helper version inside it, its driver folder,
// its build date), only after its code signature checks out.
//
// The bundle has the installed app's shape: "<name>.app/Contents/Info.plist",
// "Contents/MacOS/quillmere-helper", "Contents/Resources/Driver".
//
// Threading: the static readers and the hooks block and may run on any
// thread; newest() and newestResult() run them on a thread of their own and
// resume the caller on the runtime's executor.
#ifndef QM_QUILLMERECORE_UPDATE_SOURCE_H_
#define QM_QUILLMERECORE_UPDATE_SOURCE_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "QuillmereCore/core_async.h"
#include "QuillmereHelperKit/md_code.h"

namespace qm::core {

using BuildDate = std::chrono::sys_seconds;

struct UpdatePackage {
  std::string version;
  int64_t build = 0;
  std::optional<std::string> helperVersion;
  std::optional<std::string> driverFolder;
  std::optional<BuildDate> buildDate;
  friend bool operator==(const UpdatePackage&, const UpdatePackage&) = default;
};

struct UpdateSourceFailure {
  std::string reason;
  std::optional<helperkit::MDCode> code;
  friend bool operator==(const UpdateSourceFailure&, const UpdateSourceFailure&) = default;
};

using UpdateSourceResult = std::variant<UpdatePackage, UpdateSourceFailure>;

class UpdateSource {
 public:
  virtual ~UpdateSource() = default;
  virtual async::Task<std::optional<UpdatePackage>> newest() = 0;
  // By default newest(), none being the failure "did not provide a
  // readable, verified package" (MD-H115).
  virtual async::Task<UpdateSourceResult> newestResult();
};

struct BundleInfo {
  std::string version;
  int64_t build = 0;
  friend bool operator==(const BundleInfo&, const BundleInfo&) = default;
};

class BundleUpdateSource final : public UpdateSource {
 public:
  using Verify = std::function<bool(const std::string& bundle)>;
  using HelperVersionProbe = std::function<std::optional<std::string>(const std::string& bundle)>;
  // The driver folder to install from given the bundle's own (none when it
  // has none): an installed, trusted add-on's folder first.
  using DriverFolderChoice = std::function<std::optional<std::string>(const std::optional<std::string>& bundled)>;

  BundleUpdateSource(std::string bundle, Verify verify, HelperVersionProbe helperVersion,
                     DriverFolderChoice driverFolder);

  async::Task<std::optional<UpdatePackage>> newest() override;
  async::Task<UpdateSourceResult> newestResult() override;

  // The reading itself, blocking.
  UpdateSourceResult read() const;

  // Version and build of Contents/Info.plist: a non-empty version text and
  // a build text that is a decimal integer with an optional sign.
  static std::optional<BundleInfo> info(const std::string& bundle);
  // "QuillmereBuildDate": an internet date and time with a zone and whole
  // seconds.
  static std::optional<BuildDate> buildDate(const std::string& bundle);
  // Contents/MacOS/quillmere-helper when it is an executable file.
  static std::optional<std::string> helperBinary(const std::string& bundle);
  // "quillmere-helper X.Y.Z ..." gives X.Y.Z.
  static std::optional<std::string> parseHelperVersion(std::string_view output);
  // Runs the bundle's helper with "version"; stopped after `limit`.
  static std::optional<std::string> siblingHelperVersion(const std::string& bundle,
                                                         double limitSeconds = 5.0);
  // The bundle's seal verifies against the system's trusted keys.
  static bool signatureVerifies(const std::string& bundle);
  // The running app's own version and build from its Info.plist, with the
  // fall-backs "0.1.0" and 0.
  static BundleInfo launchInfo(const std::string& bundle);

 private:
  std::string bundle_;
  Verify verify_;
  HelperVersionProbe helperVersion_;
  DriverFolderChoice driverFolder_;
};

// A build number: an optional sign and ASCII digits, in range.
std::optional<int64_t> parseBuildNumber(std::string_view text);
// An internet date and time: "YYYY-MM-DDTHH:MM:SS" then "Z" or "+HH:MM".
std::optional<BuildDate> parseInternetDate(std::string_view text);

}  // namespace qm::core

#endif  // QM_QUILLMERECORE_UPDATE_SOURCE_H_
