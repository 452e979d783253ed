// What the erase requests (and the volume unlock) need beyond the helper's common settings: their
// time limits, the NTFS formatter, the console-user runner, the lsof tool and
// the sources of the console user and of the attached images.  The daemon
// fills the tool paths from its tool profile; tests replace the functions.

#ifndef QM_QUILLMEREHELPER_ERASE_SETTINGS_H_
#define QM_QUILLMEREHELPER_ERASE_SETTINGS_H_

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "QuillmereHelper/tool_runner.h"
#include "QuillmereHelperKit/file_system_modules.h"

namespace qm::helper {

struct EraseSettings {
  double eraseDeadline = 1800;
  double unmountBeforeEraseDeadline = 60;
  double factsDeadline = 30;
  // The NTFS module's format command (its path; the arguments are
  // "-t qntfs -v NAME") and the formatter the flow runs.  When the two
  // paths are the same the formatter runs as the console user.
  std::string moduleFormatPath = "/sbin/newfs_fskit";
  ToolProbe ntfsFormatTool{"/sbin/newfs_fskit", {}};
  std::string launchctl = "/bin/launchctl";
  ToolProbe lsof{"/usr/sbin/lsof", {}};
  // The keychain tool of the unlockVolume request (unlock_volume.h).
  std::string security = "/usr/bin/security";
  // The uid of the user at the console, none when nobody (or root) is.
  // Default: the owner of /dev/console.
  std::function<std::optional<uid_t>()> consoleUser;
  // The backing files of the attached disk images, none when they cannot
  // be told.  Default: the backing files of the loop devices (sysfs).
  std::function<std::optional<std::vector<std::string>>()> imageFiles;
  // Whether the module serving the volume mounted at a path had a fault
  // (then its unmount before an erase is forced once).  Default: the
  // module's statistics attribute on the mount point says so.
  std::function<bool(const std::string& path)> poisonedMount;
  // The engine that writes an NTFS erase, when set; otherwise the kernel
  // extension's when its file-system bundle names our personality, else the
  // module's formatter (ntfsEraseEngine in erase_requests.h).
  std::optional<helperkit::FileSystemEngine> ntfsEngine;
  // Asked to mount the new volume after a successful format; none: nothing
  // is asked (the mount request of the volume operations owns mounting).
  std::function<void(const std::string& partition)> mountAfterErase;
};

std::optional<uid_t> consoleUserOfDevConsole();
std::optional<std::vector<std::string>> loopBackingFiles();

}  // namespace qm::helper

#endif  // QM_QUILLMEREHELPER_ERASE_SETTINGS_H_
