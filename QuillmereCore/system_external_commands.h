// Mount, unmount and eject of volumes no file-system module owns (APFS,
// HFS+, exFAT, FAT, ext4 ...) on external disks and disk images.  Mount
// runs diskutil; unmount and eject ask the helper first and run diskutil
// themselves when the helper cannot be used (missing, or it refused), so
// that a volume can always be let go.  A helper that fails while working
// (late, unreadable, cancelled) ends the action without the fallback.
//
// Threading: runs on the runtime's executor; tool runs and the helper
// exchange are the injected calls' (off the executor).
#ifndef QM_QUILLMERECORE_SYSTEM_EXTERNAL_COMMANDS_H_
#define QM_QUILLMERECORE_SYSTEM_EXTERNAL_COMMANDS_H_

#include <string>
#include <vector>

#include "QuillmereCore/image_commands.h"

namespace qm::core {

struct ExternalVolumeCommands {
  // Runs a tool (path, arguments, limit in seconds); throws when it cannot.
  std::function<Task<ToolRun>(std::string tool, std::vector<std::string> arguments, double seconds)> run;
  HelperEventCall helperCall;  // may be empty: diskutil alone
  std::string diskutil = "/usr/sbin/diskutil";
  std::string lsof = "/usr/sbin/lsof";

  // `action` is "mount", "unmount" or "eject".  Never throws.
  Task<OperationResult> runAction(std::string action, Volume volume) const;
};

// diskN, diskNsM, diskNsMsK ...
bool isExternalDeviceName(const std::string& device);

// The sorted, distinct command names of `lsof -F c` output.
std::vector<std::string> lsofCommandNames(const std::string& output);

}  // namespace qm::core

#endif  // QM_QUILLMERECORE_SYSTEM_EXTERNAL_COMMANDS_H_
