// Keeps the NTFS module enabled in the user's FSKit settings: the agent's
// enabled-modules list gets the module appended, its probe-order list gets
// it first, and when the module had to be enabled the per-user FSKit agent
// is restarted so the change takes effect.
//
// Both settings files hold a property list whose root is an array of bundle
// identifiers, in XML or binary form; a file is written back in the form it
// was read in (binary for a missing file) and holds nothing but the array.
// Identifiers already present are not moved.  The probe order is written
// before the enabled list, and nothing is rolled back after a failure.
//
// Blocking (file I/O and up to 10 s of agent restart): run it off the
// executor's thread.
#ifndef QM_QUILLMERECORE_AUTOMOUNT_MODULE_ENABLEMENT_H_
#define QM_QUILLMERECORE_AUTOMOUNT_MODULE_ENABLEMENT_H_

#include <sys/types.h>

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "QuillmereCore/core_types.h"
#include "platform/process/process.h"

namespace qm::core {

class FSKitModuleEnablement {
 public:
  struct Result {
    enum class Kind : uint8_t { failed, alreadyEnabled, enabled };
    Kind kind = Kind::failed;
    std::string text;  // failed only: the user-facing text
    friend bool operator==(const Result&, const Result&) = default;
  };

  class Failure : public std::runtime_error, public helperkit::CodedAppError {
   public:
    Failure(const std::string& reason, MDCode code) : std::runtime_error(reason), code_(code) {}
    std::optional<MDCode> code() const override { return code_; }

   private:
    MDCode code_;
  };
  // What `read` throws for a file that does not exist.
  class FileMissing : public std::runtime_error {
   public:
    using std::runtime_error::runtime_error;
  };

  struct Environment {
    std::string enabledModules;
    // None: "probeOrder.plist" beside enabledModules.
    std::optional<std::string> probeOrder;
    std::function<std::string(const std::string& path)> read;
    std::function<void(const std::string& bytes, const std::string& path)> write;
    std::function<void()> restartAgent;
  };

  // Settings files larger than this read as unreadable.
  static constexpr size_t kMaxSettingsBytes = 1 << 20;
  static constexpr double kAgentRestartSeconds = 10;

  explicit FSKitModuleEnablement(Environment env);

  std::pair<Result, std::optional<MDCode>> ensureEnabledWithCode(const std::string& moduleID) const;
  Result ensureEnabled(const std::string& moduleID) const { return ensureEnabledWithCode(moduleID).first; }

  // "launchctl kickstart -k user/<uid>/com.apple.fskit.fskit_agent" through
  // `runner`, killed after 10 s.  Throws Failure (F104 not started, F105
  // timed out, F103 any other end than exit 0).
  static void restartUserAgent(process::ProcessRunner& runner, const std::string& launchctl, uid_t uid);

  // The app's wiring for the user whose home folder is `home`: the settings
  // files under Library/Group Containers/group.com.apple.fskit.settings, a
  // capped read, an atomic write that makes missing folders, and the agent
  // restart through `runner` and `launchctl` (both must outlive the result).
  static Environment forUser(const std::string& home, process::ProcessRunner& runner, std::string launchctl,
                             uid_t uid);

  // The two serial forms of a settings list (exposed for tests).
  static std::string xmlList(const std::vector<std::string>& ids);
  static std::string binaryList(const std::vector<std::string>& ids);

 private:
  Environment env_;
};

}  // namespace qm::core

#endif  // QM_QUILLMERECORE_AUTOMOUNT_MODULE_ENABLEMENT_H_
