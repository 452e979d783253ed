// The framework's check and format tools in one process: what `fsck -t
// qntfs` and `mkfs -t qntfs` run (as fsck.qntfs and mkfs.qntfs).
//
// RunTaskTool opens the device (writable when the request may write), lets
// the module's file system find it, starts its check or format request with
// the options, passes the task's messages on as lines, waits until the task
// completes, and unloads.  The file system finds the device by a probe; when
// the probe does not recognize it (no volume yet, or one too damaged for the
// reader), by a load with the request's options, which leaves the device
// with the file system whether or not it holds a volume it can serve.
//
// A device opened for writing is claimed for the run (one writer per
// volume, platform/blockdev/blockdev_claim.h): a block device is opened
// with O_EXCL (which fails while the kernel has it mounted or another
// program holds it), an image is locked with flock (as the command-line
// checker and the mount helper lock it), a loop device stands for its
// image and an image for the loop devices over it; a device in use fails
// the run with EBUSY before the module sees it.  A device that cannot be opened
// for writing at all (permissions, a read-only medium) is opened read-only,
// and the request judges it.
//
// Lines of a request that runs go to `out` as they come; the message of a
// refused request goes to `err`.

#ifndef QM_PLATFORM_FSKIT_FSKIT_TASK_TOOL_H_
#define QM_PLATFORM_FSKIT_FSKIT_TASK_TOOL_H_

#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/fskit/fskit_error.h"
#include "platform/fskit/fskit_filesystem.h"

namespace qm::fskit {

struct TaskToolRun {
  enum class Kind { kCheck, kFormat };
  Kind kind = Kind::kCheck;
  std::string device;                // a block device or an image file
  std::vector<std::string> options;  // the request's options
  bool writable = false;             // open the device for writing
};

struct TaskToolOutcome {
  enum class Stage {
    kNotStarted,  // the device could not be opened or is in use, or the module has no such request
    kRefused,     // the request refused to start (its message went to `err`)
    kCompleted,   // the request ran; `error` is its completion error
  };
  Stage stage = Stage::kNotStarted;
  std::optional<Error> error;
};

TaskToolOutcome RunTaskTool(const TaskToolRun& run,
                            const std::function<std::shared_ptr<UnaryFileSystem>()>& make,
                            FILE* out = stdout, FILE* err = stderr);

}  // namespace qm::fskit

#endif  // QM_PLATFORM_FSKIT_FSKIT_TASK_TOOL_H_
