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
//
// FSKitModuleState answers whether the system reports a module enabled:
// the system's module registry lists the installed modules, each with its
// enabled flag.  Here the registry is the plug-in listing of the module
// bundles (pluginkit), and a listed module is enabled when the
// enabled-modules file above names it.
#ifndef QM_QUILLMERECORE_AUTOMOUNT_MODULE_ENABLEMENT_H_
#define QM_QUILLMERECORE_AUTOMOUNT_MODULE_ENABLEMENT_H_

#include <sys/types.h>

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "QuillmereCore/automount_foreign_drivers.h"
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

class FSKitModuleState {
 public:
  struct SystemVersion {
    int major = 0;
    int minor = 0;
    friend auto operator<=>(const SystemVersion&, const SystemVersion&) = default;
  };
  // The first system whose file-system client lists the installed modules.
  static constexpr SystemVersion kFirstWithModuleList{15, 4};

  struct InstalledModule {
    std::string bundleIdentifier;
    bool isEnabled = false;
  };

  struct Environment {
    SystemVersion system;
    // The installed modules in the registry's order; none when the list
    // cannot be fetched.
    std::function<std::optional<std::vector<InstalledModule>>()> installedModules;
  };

  // The enabled flag of the first installed module with this identifier;
  // none on a system older than kFirstWithModuleList, when the list cannot
  // be fetched, or when no such module is installed.  Blocking where the
  // environment's listing is: run it off the executor's thread.
  static std::optional<bool> ourModuleEnabled(const Environment& env, const std::string& moduleID);

  // The registry on this system: the bundles that the plug-in tool lists
  // (through `run`, e.g. foreign_drivers::runTool) with the identifier from
  // each bundle's Contents/Info.plist (through `read`; a bundle without one
  // is skipped), enabled when `settings`' enabled-modules file lists it.  A
  // failed listing or an enabled-modules file that cannot be read or is
  // malformed gives none; a missing file enables nothing.
  static Environment fromRegistry(SystemVersion system, FSKitModuleEnablement::Environment settings,
                                  foreign_drivers::ToolRun run, foreign_drivers::FileRead read);
};

}  // namespace qm::core

#endif  // QM_QUILLMERECORE_AUTOMOUNT_MODULE_ENABLEMENT_H_
