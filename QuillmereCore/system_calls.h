// The live backend's default calls: the disk tools run through the process
// runner (on a thread of their own per run, 60 s each), the helper reached
// through HelperClient, the mount table, /etc/fstab and the stored mount
// policies.  On this system the tools are the disk lab's stand-ins; the
// caller names where they are (SystemTools).
//
// The disk watcher follows the lab's event log, and whole disks are
// described from the lab's records of them (system_lab_watcher.h).
//
// Not built yet (XXX): the statfs probe for other NTFS drivers and their
// scan (no candidates are reported).
#ifndef QM_QUILLMERECORE_SYSTEM_CALLS_H_
#define QM_QUILLMERECORE_SYSTEM_CALLS_H_

#include <map>
#include <memory>
#include <string>

#include "QuillmereCore/image_commands.h"
#include "QuillmereCore/system_backend.h"
#include "QuillmereCore/system_lab_watcher.h"
#include "QuillmereHelperKit/helper_client.h"
#include "platform/process/process.h"

namespace qm::core {

struct SystemTools {
  std::string diskutil = "/usr/sbin/diskutil";
  std::string hdiutil = "/usr/bin/hdiutil";
  std::string lsof = "/usr/sbin/lsof";
  std::string tmutil = "/usr/bin/tmutil";
  std::string fstab = "/etc/fstab";
  double toolDeadlineSeconds = 60;
  std::string labState = labStateFolder();  // the watcher's event log and the disks' records are here
};

// The outcome of one tool run as a CommandOutput: the merged output lines
// joined by "\n"; code -1 without an exit status (not started, killed,
// timed out, cancelled).
CommandOutput commandOutput(const process::ProcessOutcome& outcome, const std::vector<std::string>& lines);

// The calls of a live backend.  `runner` must outlive the backend.
SystemBackend::Calls liveSystemCalls(std::shared_ptr<process::ProcessRunner> runner, SystemTools tools,
                                     helperkit::HelperClient client);

// readVolume(device:): one device read as the listing reads it, without
// the merge; none when the read fails.  Throws the parser's error.
Task<std::optional<Volume>> readOneVolume(std::string device, RunReadCommand run, HelperDiskInfo diskInfo);

}  // namespace qm::core

#endif  // QM_QUILLMERECORE_SYSTEM_CALLS_H_
