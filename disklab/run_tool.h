// Runs a program and collects what it prints (to its end, not to the end
// of its output: see run_tool.cpp).
//
// XXX: move onto the platform process runner once it lands; this is the
// smallest form the lab needs (no deadline, no cancellation).

#ifndef QM_DISKLAB_RUN_TOOL_H_
#define QM_DISKLAB_RUN_TOOL_H_

#include <string>
#include <vector>

namespace qm::disklab {

struct ToolResult {
  bool started = false;
  int exitStatus = -1;  // -1 when the program ended by a signal
  std::string output;   // standard output and standard error, interleaved
};

// argv[0] is an absolute path; no shell, environment kept.  Standard input
// is `input` when given (sfdisk reads its script there), else /dev/null.
ToolResult RunTool(const std::vector<std::string>& argv, const std::string* input = nullptr);

}  // namespace qm::disklab

#endif  // QM_DISKLAB_RUN_TOOL_H_
