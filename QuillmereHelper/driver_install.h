// Installing the kernel-extension engine's driver: the kernel extension
// "quillmere.kext" in the extensions folder E and its file-system bundle
// "quillmere.fs" in the file-systems folder F (fs_bundle.h), taken from a
// driver folder S that holds both (the app's Contents/Resources/Driver, or
// that of a verified add-on).
//
// Both bundles are copied beside their destinations as "<name>.new" through
// fixBundleOwnership, checked (the kext's identity and UUID, the bundle's
// fingerprint), then renamed into place with the old ones kept as ".prev".
// What is installed decides what moves:
//
//   installed bundle   pending bundle   kext same   action
//   same as S          -                yes         already installed
//   same as S          -                no          kext only
//   absent/different   same as S        yes         already installed
//   absent/different   same as S        no          kext only (pending kept)
//   absent/different   absent/different yes         bundle now, kext untouched
//   absent/different   absent/different no          kext and bundle; the bundle
//                                                   goes to P.pending when a
//                                                   kext and a bundle were
//                                                   installed, else now
//
// A pending bundle is stamped with the current time, so that only the first
// helper start after the next boot (or the helper's termination) swaps it
// in.  A failure while swapping puts back what was already swapped, newest
// first; staged copies never survive a request.  After the swap the new
// kext is loaded (its outcome is reported, never a failure), the bundle's
// parking follows the active engine and the storage service restarts.

#ifndef QM_QUILLMEREHELPER_DRIVER_INSTALL_H_
#define QM_QUILLMEREHELPER_DRIVER_INSTALL_H_

#include <sys/types.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "QuillmereHelper/fs_bundle.h"
#include "QuillmereHelperKit/file_system_modules.h"
#include "QuillmereHelperKit/helper_event.h"
#include "QuillmereHelperKit/helper_request.h"
#include "QuillmereHelperKit/tool_check.h"
#include "QuillmereHelperKit/uuid.h"

namespace qm::helper {

struct DriverInstallTools {
  // True only when the protection status tool exited 0 and said
  // "status: disabled".
  std::function<bool()> sipDisabled;
  // Loads the kext at the path, each output line to the sink.
  std::function<helperkit::ToolCheck(const std::string& kext, const BundleLog& line)> load;
  std::function<void()> restartStorageKit;
  bool changesOwner = false;
  // An add-on bundle's own seal and team, and the two staged driver
  // bundles', against the helper's own team.
  std::function<bool(const std::string& addon)> addonVerifies;
  std::function<bool(const std::string& kext, const std::string& fs)> driverVerifies;
};

// Whether the protection status tool's run and its output lines say the
// protection is off: exit status 0 and a line holding "status: disabled".
bool sipDisabledFrom(const helperkit::ToolCheck& run, const std::vector<std::string>& lines);

// "<X.app>/Contents/Resources/Driver" for a helper at
// X.app/Contents/MacOS/quillmere-helper (links resolved), else none.
std::optional<std::string> appDriverFolder(const std::optional<std::string>& executable);

// The installed text ("already installed", "kext 1.2 (12345678) and
// quillmere.fs", ...).  Throws UpdateError (MD-A107, K101, K102, K106, K108).
std::string installKextDriver(const std::string& source, const helperkit::UUID& expected,
                              const std::string& extensionsFolder, const std::string& filesystemsFolder,
                              const DriverInstallTools& tools, std::optional<helperkit::FileSystemEngine> engine,
                              const BundleLog& line);

struct DriverHandlers {
  // The driver folder: a verified installed add-on's, else the app's.
  std::function<std::optional<std::string>()> source;
  std::function<bool(const std::optional<helperkit::SecretText>& form)> authorize;
  // Sets the updating flag; a refusal otherwise.
  std::function<std::optional<std::pair<helperkit::MDCode, std::string>>()> begin;
  std::function<void()> end;
  std::function<std::optional<helperkit::FileSystemEngine>()> activeEngine;
  std::string extensionsFolder;
  std::string filesystemsFolder;
  DriverInstallTools tools;
  // Each install line goes to the client and, as "installDriver: <line>",
  // to the helper's log.
  std::function<void(const std::string&)> toClient;
  std::function<void(const std::string&)> log;
  // Called once the install is over, before the flag is cleared.
  std::function<void()> finished;
};

// The installDriver request.
helperkit::HelperEvent installDriverAnswer(const helperkit::HelperRequest& request, const DriverHandlers& handlers);

class HelperServer;
class ToolRunner;
class HelperLog;
class OutputWriter;
// The daemon's: its driver source and add-on, its guard and right, the
// protection status tool (10 s), the kext loader (60 s); the module's mounts
// need no storage service restarted.
DriverHandlers liveDriverHandlers(HelperServer& server, const ToolRunner& runner, const HelperLog& log,
                                  const std::shared_ptr<OutputWriter>& writer, uid_t peer);

}  // namespace qm::helper

#endif  // QM_QUILLMEREHELPER_DRIVER_INSTALL_H_
