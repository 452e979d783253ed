// The app's and the module's processes as an update sees them, found by a
// scan of /proc.  Root signals only processes whose program (the target of
// /proc/<pid>/exe) is the product's: an app process is one whose program
// lies inside the installed app, a module process one whose program is the
// module's executable.  A process name or a command line alone, which any
// user or an editor holding the path can carry, never qualifies; a program
// path that cannot be read never does either.  Without an installed app
// (a helper outside an app bundle) no process is the product's.

#ifndef QM_QUILLMEREHELPER_UPDATE_PROCESSES_H_
#define QM_QUILLMEREHELPER_UPDATE_PROCESSES_H_

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace qm::helper {

inline constexpr const char* kModuleExecutable = "QuillmereNTFSModule.appex/Contents/MacOS/QuillmereNTFSModule";

struct UpdateProcesses {
  std::string installedApp;  // ".../Marrowby Drive.app"
  std::string procRoot = "/proc";
  std::function<void(double seconds)> pause;

  // Processes named "QuillmereApp" whose program lies inside the app.
  std::vector<pid_t> appProcessIDs() const;
  // SIGTERM, up to 10 s for them to end, then SIGKILL and 0.5 s; true when
  // none is left.
  bool quitApp() const;
  // Whether a module process of the installed app runs.
  bool moduleRunning() const;
  // SIGKILLs module processes whose program is not the installed app's
  // (the previous version's, which the exchange moved away); the number
  // ended.
  int endStaleModules() const;
};

// Whether the console (its device file) belongs to a user other than root.
bool consoleUserPresent(const std::string& consolePath);

}  // namespace qm::helper

#endif  // QM_QUILLMEREHELPER_UPDATE_PROCESSES_H_
