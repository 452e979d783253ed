/*
 * Runs one program through PosixProcessRunner and turns its outcome into a ToolResult. RunTool
 * fills a ProcessSpec from argv and the caller's ToolRun, adds the entries LabEnvironment picks,
 * and waits for the run to return. Output lines arrive through a callback that shares a
 * mutex-guarded buffer with the waiting thread.
 */
#include "disklab/run_tool.h"

#include <memory>
#include <mutex>
#include <string_view>

#include "platform/process/process.h"

extern char** environ;

namespace qm::disklab {

std::vector<std::string> LabEnvironment() {
  static constexpr std::string_view kSanitizers[] = {"ASAN_OPTIONS=", "LSAN_OPTIONS=", "UBSAN_OPTIONS=",
                                                     "TSAN_OPTIONS="};
  std::vector<std::string> kept;
  // environ itself can be null, after clearenv() for example, so e is tested before *e.
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    bool keep = entry.rfind("QNTFS_LAB_", 0) == 0 && entry.find('=') != std::string_view::npos;
    for (std::string_view s : kSanitizers) keep = keep || entry.rfind(s, 0) == 0;
    if (keep) kept.emplace_back(entry);
  }
  return kept;
}

namespace {

// The gathered text; shared with the runner's reader thread, which may
// deliver after the run returned.
struct Gathered {
  std::mutex mu;
  std::string text;
};

}  // namespace

ToolResult RunTool(const std::vector<std::string>& argv, ToolRun run) {
  ToolResult result;
  if (argv.empty()) return result;
  process::ProcessSpec spec;
  spec.path = argv[0];
  spec.arguments.assign(argv.begin() + 1, argv.end());
  spec.input = std::move(run.input);
  spec.environment = LabEnvironment();
  spec.deadlineSeconds = run.deadlineSeconds;
  spec.shouldCancel = std::move(run.shouldCancel);
  auto gathered = std::make_shared<Gathered>();
  // The lambda co-owns the buffer, so a line delivered after RunTool has returned still lands in
  // live memory.
  spec.onLine = [gathered, onLine = std::move(run.onLine)](const std::string& line) {
    {
      std::lock_guard<std::mutex> g(gathered->mu);
      gathered->text += line;
      gathered->text += '\n';
    }
    // Called with the lock released, so a slow onLine does not block the final copy.
    if (onLine) onLine(line);
  };
  process::ProcessOutcome outcome = process::PosixProcessRunner().run(spec);
  result.started = outcome.started;
  result.timedOut = outcome.timedOut;
  result.cancelled = outcome.cancelled;
  if (outcome.exitCode) result.exitStatus = *outcome.exitCode;
  std::lock_guard<std::mutex> g(gathered->mu);
  result.output = gathered->text;
  return result;
}

}  // namespace qm::disklab
