// The check request: options to a mode letter, the refusals, and the
// checker's run over the device on a background queue.

#include <string>

#include "QuillmereNTFSModule/ntfs_counters.h"
#include "QuillmereNTFSModule/ntfs_filesystem.h"
#include "QuillmereNTFSModule/ntfs_glue.h"
#include "QuillmereNTFSModule/ntfs_kv_device.h"
#include "QuillmereNTFSModule/ntfs_requests.h"
#include "kvfs/kshim_fatal.h"
#include "kvfs/kvfs_host.h"
#include "platform/dispatch/dispatch.h"
#include "platform/errno/qerrno.h"

namespace qm::module {
namespace {

// The context of the checker's line callback: keeps the task alive for the
// length of the check.
struct TaskLines {
  std::shared_ptr<fskit::Task> task;
};

// Receives each line the checker prints and passes it to the task's log. The context is the
// TaskLines on RunCheck's stack, so the checker may call this only while kvfs_check_host is
// running.
void TaskLineSink(void* ctx, const char* line) {
  auto* lines = static_cast<TaskLines*>(ctx);
  if (lines == nullptr || line == nullptr) return;
  lines->task->logMessage(line);
}

}  // namespace

const char kMountTableUnreadable[] =
    "[MD-F106] qntfs: cannot tell whether the volume is mounted (the mount table cannot be read); "
    "not writing it";

// Refuses a check before any work is queued: the code is counted, the message goes to the task's
// log, and the returned error is handed straight back by startCheck. A code that is not in the
// table of ntfs_counters.cpp would be logged but not counted.
fskit::Error RefuseTask(const std::shared_ptr<fskit::Task>& task, const char* code,
                        const std::string& message, int error) {
  countCode(code);
  task->logMessage(message);
  return fskit::PosixError(error);
}

namespace {

// Runs on the background queue after startCheck has returned. Both ways out complete the progress
// first and then call didComplete once, so a new early return must do both as well or the task
// never ends.
void RunCheck(const std::shared_ptr<fskit::BlockDeviceResource>& device, char mode,
              const std::shared_ptr<fskit::Task>& task, bool force,
              const std::shared_ptr<fskit::Progress>& progress) {
  // A fatal inside the layer fails this check instead of ending the process.
  kvfs_set_fatal_mode(1);
  const std::string name = fskit::DevicePath(device->bsdName());
  KVDevice kv(device);
  kvfs_host host;
  // The host is made writable just for modes y and H, the same two letters startCheck treats as
  // writing. The two tests must stay in step, or a mode could write without having passed the
  // mount refusals.
  if (MakeDeviceHost(&kv, mode == 'y' || mode == 'H', &host) != 0) {
    task->logMessage("[MD-F111] qntfs: " + name + ": the device's geometry cannot be used");
    progress->setCompleted(1);
    task->didComplete(fskit::PosixError(Q_EINVAL));
    return;
  }
  TaskLines lines{task};
  // The sink gets the address of a local, which stays valid because the result is taken from this
  // call before the function returns. Zero means success; another value is passed on as the task's
  // errno.
  const int result = kvfs_check_host(&host, name.c_str(), mode, force ? 1 : 0, TaskLineSink, &lines);
  if (result != 0) countCode("MD-F151");
  // The mode is a single character, while the log format takes a string, hence the terminating
  // zero.
  const char letter[2] = {mode, 0};
  CheckLog().Notice("%{public}sqntfs: check -%{public}s%{public}s %{public}s: exit %{public}d",
                    result != 0 ? "[MD-F151] " : "", letter, force ? " -f" : "", name.c_str(),
                    result);
  progress->setCompleted(1);
  task->didComplete(result == 0 ? std::nullopt : std::optional(fskit::PosixError(result)));
}

}  // namespace

// Options are read left to right and the last mode wins: "-n" then "-y" gives 'y', and "-f" adds
// force to whichever mode is chosen. Letters cannot be combined, so "-yf" is refused and returned
// in *bad. An empty list keeps the defaults of CheckOptions.
std::optional<CheckOptions> ParseCheckOptions(const std::vector<std::string>& options,
                                              std::string* bad) {
  CheckOptions out;
  for (const auto& o : options) {
    if (o == "-q" || o == "-n" || o == "-y" || o == "-W" || o == "-H") {
      out.mode = o[1];
    } else if (o == "-p") {
      out.mode = 'y';
    } else if (o == "-f") {
      out.force = true;
    } else {
      *bad = o;
      return std::nullopt;
    }
  }
  return out;
}

// Refusals come back as the result itself, while an accepted check returns a progress at once and
// reports its outcome later through the task.
fskit::Result<std::shared_ptr<fskit::Progress>> NTFSFileSystem::startCheck(
    const std::shared_ptr<fskit::Task>& task, const fskit::TaskOptions& options) {
  counters_->count("check");
  // Set before the options are parsed, so even a check that is then refused makes loadWatchCheck
  // keep this process.
  markTaskStarted();
  std::string bad;
  const auto parsed = ParseCheckOptions(options.taskOptions, &bad);
  if (!parsed) {
    return RefuseTask(task, "MD-F139",
                  "[MD-F139] qntfs: option '" + bad +
                      "' not recognized (use -q, -n, -y, -p, -f, -W, -H)",
                  Q_EINVAL);
  }
  const char mode = parsed->mode;
  const bool writes = mode == 'y' || mode == 'H';
  const TaskTarget target = taskTarget();
  if (!target.device) return RefuseTask(task, "MD-F131", "[MD-F131] qntfs: no volume to check", Q_ENODEV);
  // On a volume mounted read-write only mode q may run. A read-only mount, tested next, stops just
  // the writing modes y and H.
  if (target.mountedReadWrite && mode != 'q') {
    return RefuseTask(task, "MD-F106",
                  "[MD-F106] qntfs: the volume is mounted read-write; unmount it first", Q_EBUSY);
  }
  if (writes && target.mountedReadOnly) {
    return RefuseTask(task, "MD-F106", "[MD-F106] qntfs: the volume is mounted; unmount it first",
                  Q_EBUSY);
  }
  // Without a mount table nobody can tell whether the device is mounted:
  // reading it is harmless, writing it is not.
  if (writes && target.mountUnknown) {
    return RefuseTask(task, "MD-F106",
                  kMountTableUnreadable,
                  Q_EBUSY);
  }
  if (writes && !target.device->isWritable()) {
    task->logMessage(mode == 'y'
                         ? "[MD-F137] qntfs: the device is read-only; cannot repair"
                         : "[MD-F137] qntfs: the device is read-only; cannot discard the hibernation");
    countCode("MD-F137");
    return fskit::PosixError(Q_EROFS);
  }
  auto progress = std::make_shared<fskit::Progress>(1);
  auto device = target.device;
  const bool force = parsed->force;
  // The lambda copies the shared pointers, which keeps device, task and progress alive until the
  // check has run.
  dispatch::Global(dispatch::Qos::kUserInitiated).Async([device, mode, task, force, progress] {
    RunCheck(device, mode, task, force, progress);
  });
  return progress;
}

}  // namespace qm::module
