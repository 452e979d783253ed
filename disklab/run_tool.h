// How the lab runs another program: through the platform process runner
// (platform/process), with the output gathered into one text as well.
//
// The child gets the runner's environment (PATH only) plus the lab's own
// settings from ours, every QNTFS_LAB_* variable, and the sanitizers'
// options (ASAN_OPTIONS, LSAN_OPTIONS, UBSAN_OPTIONS, TSAN_OPTIONS), so a
// lab program that runs another sees the same lab folder, reader and module
// programs, and an instrumented build the same suppressions.  Nothing else
// of the caller's environment reaches it.  Its working directory is "/".
//
// A program that leaves a child holding its output (mount.qntfs serving a
// mount detaches its output; a FUSE server that does not costs one drain
// slice of the runner) does not hold the caller past its own end.

#ifndef QM_DISKLAB_RUN_TOOL_H_
#define QM_DISKLAB_RUN_TOOL_H_

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace qm::disklab {

// Long enough for a formatter over a real disk; a run that passes it is
// killed and reported as timed out.
inline constexpr double kToolDeadlineSeconds = 600;

struct ToolRun {
  std::optional<std::string> input;  // standard input (at most 4096 bytes); else /dev/null
  double deadlineSeconds = kToolDeadlineSeconds;
  // Each line (standard output and error, merged) as the program prints it.
  // Runs on the runner's reader thread; it must own what it uses.
  std::function<void(const std::string& line)> onLine;
  std::function<bool()> shouldCancel;  // asked about ten times a second
};

struct ToolResult {
  bool started = false;
  int exitStatus = -1;      // -1 when the program ended by a signal or was killed
  bool timedOut = false;    // killed at its deadline
  bool cancelled = false;   // killed because shouldCancel said so
  std::string output;       // its lines, each with a line feed
};

// argv[0] is an absolute path; no shell.
ToolResult RunTool(const std::vector<std::string>& argv, ToolRun run = {});

// The environment entries RunTool passes on from this process.
std::vector<std::string> LabEnvironment();

}  // namespace qm::disklab

#endif  // QM_DISKLAB_RUN_TOOL_H_
