// Mount, unmount and eject of volumes no file-system module owns (APFS,
// HFS+, exFAT, FAT, ext4 ...) on external disks and disk images.  Mount
// runs diskutil; unmount and eject ask the helper first and run diskutil
// themselves when the helper cannot be used (missing, or it refused), so
// that a volume can always be let go.  A helper that fails while working
// (late, unreadable, cancelled) ends the action without the fallback.
//
// Time Machine: the configured destinations and whether a backup runs
// (`tmutil destinationinfo -X`, then `tmutil status -X`), and the
// identifiers of the destination a running backup writes to (`tmutil
// status`, whose dictionary comes in the old text form after a preamble).
// Each run is limited to 3 s; any failure gives an empty answer.
//
// Threading: runs on the runtime's executor; tool runs and the helper
// exchange are the injected calls' (off the executor).
#ifndef QM_QUILLMERECORE_SYSTEM_EXTERNAL_COMMANDS_H_
#define QM_QUILLMERECORE_SYSTEM_EXTERNAL_COMMANDS_H_

#include <set>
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
  std::string tmutil = "/usr/bin/tmutil";
  static constexpr double kTimeMachineSeconds = 3;

  // `action` is "mount", "unmount" or "eject".  Never throws.
  Task<OperationResult> runAction(std::string action, Volume volume) const;

  // Never throw; a run that is not clean counts as saying nothing.
  Task<TimeMachineState> timeMachineState() const;
  Task<std::set<std::string>> runningBackupVolumeIDs() const;
};

// The parsers of the three tmutil outputs (property lists in any form).
// Destinations: the "Destinations" array's dictionaries with a non-empty
// "Name" ("MountPoint" kept when non-empty); empty when the shape differs.
std::vector<TimeMachineState::Destination> timeMachineDestinations(const std::string& output);
// "Running" as a number (non-zero) or a text ("1", "true", "yes", any case).
bool timeMachineRunning(const std::string& output);
// Of a running backup: the non-empty texts of DestinationID,
// DestinationVolumeUUID, DestinationMountPoint and DestinationDeviceIdentifier,
// read from the first "{" through the last "}" when both are there.
std::set<std::string> runningBackupIDs(const std::string& output);

// diskN, diskNsM, diskNsMsK ...
bool isExternalDeviceName(const std::string& device);

// The sorted, distinct command names of `lsof -F c` output.
std::vector<std::string> lsofCommandNames(const std::string& output);

}  // namespace qm::core

#endif  // QM_QUILLMERECORE_SYSTEM_EXTERNAL_COMMANDS_H_
