// How a failed request gets its user-visible code: from an error a handler
// threw, or from the outcome of the tool it ran together with the action.
//
// The order of the rules is the contract: a tool's own code first, then how
// the run ended (stuck, timed out, cancelled, not started, killed by a
// signal), then the action and the exit status.  An error without a code of
// its own is MD-X108.

#ifndef QM_QUILLMEREHELPER_FAILURE_CODES_H_
#define QM_QUILLMEREHELPER_FAILURE_CODES_H_

#include <exception>
#include <optional>
#include <stdexcept>
#include <string>

#include "QuillmereHelperKit/helper_event.h"
#include "QuillmereHelperKit/helper_protocol.h"
#include "QuillmereHelperKit/md_code.h"
#include "QuillmereHelperKit/tool_check.h"

namespace qm::helper {

// The error most handlers throw: a code of their choosing and the message.
class UpdateError : public std::runtime_error, public helperkit::CodedAppError {
 public:
  UpdateError(helperkit::MDCode code, const std::string& description)
      : std::runtime_error(description), code_(code) {}
  std::optional<helperkit::MDCode> code() const override { return code_; }

 private:
  helperkit::MDCode code_;
};

// The error's code when it carries one (UpdateError and every other
// CodedAppError); MD-S102 for the /etc/fstab rule's FstabError; else
// MD-X108.
helperkit::MDCode failureCode(const std::exception& error);

// The code a tool outcome gives for the action, or none when it counts as
// fine.
std::optional<helperkit::MDCode> toolFailureCode(const helperkit::ToolCheck& tool,
                                                 helperkit::HelperAction action);

// The checker's own exit statuses (0, 3, 4, 8) give none; 22 is MD-M121;
// any other exit MD-V111; a run that did not end by exiting gives none.
std::optional<helperkit::MDCode> checkerExitFailureCode(const helperkit::ToolCheck& tool);

// The event with its code filled in from its tool, unless it has a code or
// no tool already; nothing else changes.
helperkit::HelperEvent withToolFailureCode(helperkit::HelperEvent event,
                                           helperkit::HelperAction action);

}  // namespace qm::helper

#endif  // QM_QUILLMEREHELPER_FAILURE_CODES_H_
