// The outcome of one run of a system tool, the payload of every helper
// action that runs one.

#ifndef QM_QUILLMEREHELPERKIT_TOOL_CHECK_H_
#define QM_QUILLMEREHELPERKIT_TOOL_CHECK_H_

#include <cstdint>
#include <optional>
#include <string>

#include "QuillmereHelperKit/json_record.h"

namespace qm::helperkit {

struct ToolCheck {
  std::string path;               // the tool that was run
  bool started = false;           // its process was started
  std::optional<int32_t> exitCode;  // when it ended by exiting
  std::optional<int32_t> signal;    // when a signal ended it
  bool timedOut = false;  // still running at its deadline, and killed
  bool stuck = false;     // did not end within 2 s of that kill
  bool cancelled = false;  // stopped because the client went away
  std::optional<std::string> firstLine;  // first line of stdout and stderr together
  std::optional<std::string> error;      // why it was not run
  std::optional<std::string> code;       // an MDCode text for the outcome

  Json toJSON() const;
  static ToolCheck fromJSON(const Json& value);
  friend bool operator==(const ToolCheck&, const ToolCheck&) = default;
};

}  // namespace qm::helperkit

#endif  // QM_QUILLMEREHELPERKIT_TOOL_CHECK_H_
