// The helper's maintenance calls for one volume: verify (the NTFS check
// without changes), verify of another file system, repair and discard of a
// Windows hibernation.  Each runs one helper call through the runner and
// reads the checker's exit status (0 no problems, 4 problems found or left,
// 8 could not run) and output lines into a precise outcome and the volume's
// new health.  Refusals (a mounted volume, a volume that cannot be checked
// in place) come before any request.
#ifndef QM_QUILLMERECORE_MAINTENANCE_CALLS_H_
#define QM_QUILLMERECORE_MAINTENANCE_CALLS_H_

#include <functional>
#include <string>

#include "QuillmereCore/helper_runner.h"
#include "QuillmereCore/volume_model.h"

namespace qm::core {

using async::Task;
using ToolCall = std::function<helperkit::ToolCheck(const std::string& device, const HelperOutput&)>;

// The mappings of the checker's outcomes.
OperationResult verifyResult(const helperkit::ToolCheck& tool, const HelperLines& lines);
OperationResult repairResult(const helperkit::ToolCheck& tool, const HelperLines& lines);
OperationResult discardResult(const helperkit::ToolCheck& tool, const HelperLines& lines);

struct MaintenanceCalls {
  ToolCall verifyCall;
  // Device, volume UUID text, output.
  std::function<helperkit::ToolCheck(const std::string&, const std::string&, const HelperOutput&)> verifyOtherCall;
  ToolCall repairCall;              // asks for the administrator right first
  ToolCall discardHibernationCall;  // the same

  Task<OperationResult> verify(Volume volume) const;
  Task<OperationResult> verifyOther(Volume volume) const;
  Task<OperationResult> repair(Volume volume) const;
  Task<OperationResult> discardHibernation(Volume volume) const;
};

}  // namespace qm::core

#endif  // QM_QUILLMERECORE_MAINTENANCE_CALLS_H_
