// The app side of the user-visible error codes: any thrown error, a failed
// tool run, a failed maintenance run or volume action becomes an MDCode;
// AppHelperRejection is the error the app's helper client throws for a
// refused request.  Pure functions, callable from any thread; unknown code
// texts never become codes.
#ifndef QM_QUILLMERECORE_FAILURE_CODES_H_
#define QM_QUILLMERECORE_FAILURE_CODES_H_

#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "QuillmereCore/core_types.h"
#include "QuillmereHelperKit/helper_client.h"
#include "QuillmereHelperKit/helper_event.h"
#include "QuillmereHelperKit/tool_check.h"

namespace qm::core {

// A CodedAppError gives its own code (also none) and nothing else is
// tried; HelperClientError maps by case; anything else gives none.
std::optional<MDCode> appFailureCode(const std::exception& error);
std::optional<MDCode> appFailureCode(const std::exception_ptr& error);

// A run that did not end normally: a known attached code, else not started
// H127, stuck X107, cancelled X101, timed out X102, signal or no exit
// status X103; an ordinary exit gives none.
std::optional<MDCode> toolCheckFailureCode(const helperkit::ToolCheck& tool);

// The check ("check"), "repair", "hibernation discard" and "erase" runs,
// read with their output when the helper attached no code.
std::optional<MDCode> maintenanceFailureCode(const helperkit::ToolCheck& tool, const std::string& action,
                                             const std::vector<std::string>& output);

// The app's own "unmount", "eject" and "mount" failures; `busy` when
// processes hold the volume.
MDCode volumeActionFailureCode(const std::string& action, const std::string& message, bool busy);

// The helper refused a request: "The helper refused: " + reason.
class AppHelperRejection : public std::runtime_error, public helperkit::CodedAppError {
 public:
  explicit AppHelperRejection(const helperkit::HelperEvent& event);
  const std::string& reason() const { return reason_; }
  std::optional<MDCode> code() const override { return code_; }

 private:
  AppHelperRejection(std::string reason, std::optional<MDCode> code);
  std::string reason_;
  std::optional<MDCode> code_;
};

// A new client of the helper's default socket that throws
// AppHelperRejection for a refused request.
helperkit::HelperClient appHelperClient();

}  // namespace qm::core

#endif  // QM_QUILLMERECORE_FAILURE_CODES_H_
