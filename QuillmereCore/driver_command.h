// The core's runner of short system tools (the kernel's extension listing,
// the diagnostics tools): a time limit, a 4 MiB cap on the output held,
// standard output and standard error kept apart as bytes, and termination.
//
// The child gets the null device as standard input, a pipe each for
// standard output and standard error, a process group of its own, an empty
// signal mask and default signal dispositions; SIGTERM and SIGKILL go to the
// whole group, so a grandchild does not outlive the run, and the child is
// always reaped before the call returns.  Pipes are read without blocking,
// every 10 ms; a grandchild that keeps a pipe open cannot hold the call.
//
// Threading: runDriverCommandBlocking blocks its caller and may run on any
// thread; runDriverCommand runs it on a thread of its own and the caller's
// cancellation reaches it at the next pass.
#ifndef QM_QUILLMERECORE_DRIVER_COMMAND_H_
#define QM_QUILLMERECORE_DRIVER_COMMAND_H_

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "QuillmereCore/core_async.h"

namespace qm::core {

inline constexpr size_t kDriverCommandOutputCap = 4194304;

struct DriverCommandResult {
  std::string output;
  std::string error;
  std::optional<int32_t> exitCode;  // absent when the runner stopped the tool
  bool timedOut = false;   // the time limit was reached
  bool cancelled = false;  // the caller cancelled
  bool truncated = false;  // output beyond the cap was dropped
  friend bool operator==(const DriverCommandResult&, const DriverCommandResult&) = default;
};

// Throws std::system_error when the tool cannot be started; every other
// outcome is in the result.  `cancelled` is asked once per pass.
DriverCommandResult runDriverCommandBlocking(const std::string& path, const std::vector<std::string>& arguments,
                                             double timeoutSeconds, const std::function<bool()>& cancelled = {});

struct ToolExit {
  std::optional<int32_t> exitCode;  // absent when stopped at the limit
  bool timedOut = false;
};

// The same child set-up with standard output and standard error both on
// `outputFd` (a file the caller reads back): at the limit SIGTERM to the
// group, up to 2 s, then SIGKILL.  Throws std::system_error when the tool
// cannot be started.
ToolExit runToolIntoFile(const std::string& path, const std::vector<std::string>& arguments, double timeoutSeconds,
                         int outputFd);

async::Task<DriverCommandResult> runDriverCommand(std::string path, std::vector<std::string> arguments,
                                                  double timeoutSeconds);

}  // namespace qm::core

#endif  // QM_QUILLMERECORE_DRIVER_COMMAND_H_
