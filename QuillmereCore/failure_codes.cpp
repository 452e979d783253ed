/*
 * Chooses the MDCode for a failure from what is known about it: the type of a thrown error, the
 * flags and exit status of a tool run, or phrases in its output. Both tool-run functions start
 * with earlyRules, so a code attached by the helper wins over anything read from the output.
 * appHelperClient closes the circle: it turns a refusal event into an AppHelperRejection, whose
 * stored code appFailureCode later hands back.
 */
#include "QuillmereCore/failure_codes.h"

#include "QuillmereHelperKit/fstab.h"
#include "QuillmereHelperKit/helper_client_error.h"
#include "QuillmereHelperKit/helper_protocol.h"
#include "QuillmereHelperKit/unicode_text.h"

namespace qm::core {

using helperkit::HelperClientError;
using helperkit::ToolCheck;

std::optional<MDCode> appFailureCode(const std::exception& error) {
  // A cross-cast: CodedAppError is a second base beside the exception, as in AppHelperRejection.
  // It has to come first so that an error's own code is used.
  if (auto* coded = dynamic_cast<const helperkit::CodedAppError*>(&error)) return coded->code();
  if (dynamic_cast<const helperkit::FstabError*>(&error)) return MDCode::S102;
  if (auto* client = dynamic_cast<const HelperClientError*>(&error)) {
    switch (client->kind()) {
      case HelperClientError::Kind::unavailable: return MDCode::H113;
      // With no code from here, helperErrorResult leaves the code its caller chose in place.
      case HelperClientError::Kind::rejected: return std::nullopt;
      case HelperClientError::Kind::timedOut: return MDCode::H126;
      case HelperClientError::Kind::badResponse: return MDCode::H122;
      case HelperClientError::Kind::cancelled: return MDCode::H102;
    }
  }
  return std::nullopt;
}

// Rethrows to get the error back with its real type, which the casts in the other overload need. A
// null pointer or something that is not a std::exception gives none.
std::optional<MDCode> appFailureCode(const std::exception_ptr& error) {
  if (!error) return std::nullopt;
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return appFailureCode(e);
  } catch (...) {
    return std::nullopt;
  }
}

namespace {

// Rules 1 to 5 of the tool-run table; none when none applies.
std::optional<MDCode> earlyRules(const ToolCheck& tool, bool* decided) {
  *decided = true;
  // An unknown code text does not end the search; the flags below are then tried.
  if (tool.code) {
    if (auto c = fromRawValue<MDCode>(*tool.code)) return c;
  }
  if (!tool.started) return MDCode::H127;
  // The order matters when several flags are set: a run both stuck and timed out gives X107, not
  // X102.
  if (tool.stuck) return MDCode::X107;
  if (tool.cancelled) return MDCode::X101;
  if (tool.timedOut) return MDCode::X102;
  *decided = false;
  return std::nullopt;
}

bool has(const std::string& text, std::string_view needle) { return text.find(needle) != std::string::npos; }

}  // namespace

std::optional<MDCode> toolCheckFailureCode(const ToolCheck& tool) {
  bool decided = false;
  std::optional<MDCode> early = earlyRules(tool, &decided);
  if (decided) return early;
  if (tool.signal || !tool.exitCode) return MDCode::X103;
  return std::nullopt;
}

std::optional<MDCode> maintenanceFailureCode(const ToolCheck& tool, const std::string& action,
                                             const std::vector<std::string>& output) {
  bool decided = false;
  std::optional<MDCode> early = earlyRules(tool, &decided);
  if (decided) return early;
  if (tool.signal || !tool.exitCode) return MDCode::X103;
  int32_t status = *tool.exitCode;
  if (status == 0) return std::nullopt;
  // The newline between lines keeps a phrase from matching across two of them: "in " followed by
  // "use (" does not count as "in use (".
  std::string joined;
  for (size_t i = 0; i < output.size(); i++) {
    if (i > 0) joined += '\n';
    joined += output[i];
  }
  // The needles below must be written in lower case to match.
  std::string text = helperkit::asciiLowercased(joined);
  if (action == "check") {
    // The first matching phrase wins, so output with both "could not open" and "could not read"
    // gives V102.
    if (status == 8) {
      if (has(text, "is mounted read-write")) return MDCode::V110;
      if (has(text, "could not open") || has(text, "cannot open") || has(text, "failed to open")) return MDCode::V102;
      if (has(text, "could not read") || has(text, "cannot read") || has(text, "failed to read")) return MDCode::V103;
      return MDCode::V101;
    }
    if (status == 4) return MDCode::V113;
    return MDCode::X103;
  }
  if (action == "repair" || action == "hibernation discard") {
    // Tested before the status, so a mounted volume gives V110 whatever non-zero status the tool
    // returned.
    if (has(text, "is mounted")) return MDCode::V110;
    if (has(text, "in use (")) return MDCode::M102;
    if (action == "repair") {
      // The shortened needle matches both "hibernated" and "hibernation".
      if (status == 4) return has(text, "hibernat") ? MDCode::V108 : MDCode::V109;
      if (status == 8) return MDCode::V115;
      return MDCode::X103;
    }
    // Only "hibernation discard" gets here. A dirty volume or journal gives V106 for either
    // status; otherwise 8 gives V107 and 4 gives V105.
    if (status == 8 || status == 4) {
      if (has(text, "dirty") || has(text, "journal")) return MDCode::V106;
      return status == 8 ? MDCode::V107 : MDCode::V105;
    }
    return MDCode::X103;
  }
  if (action == "erase") return MDCode::E107;
  return std::nullopt;
}

MDCode volumeActionFailureCode(const std::string& action, const std::string& message, bool busy) {
  std::string text = helperkit::asciiLowercased(message);
  if (busy) return MDCode::M102;
  if (has(text, "dissented") || has(text, "resource busy") || has(text, "in use")) return MDCode::M102;
  // Eject and unmount have one fallback code each, so an eject that is "not permitted" gives M105;
  // M116 and M121 are left to other actions such as mount.
  if (action == "eject") return MDCode::M105;
  if (action == "unmount") return MDCode::M127;
  if (has(text, "not permitted") || has(text, "permission denied")) return MDCode::M116;
  if (has(text, "input/output error") || has(text, "i/o error")) return MDCode::M121;
  return MDCode::M115;
}

namespace {
// The event's code is preferred, but if its text is unknown the tool record's code is still tried.
std::optional<MDCode> rejectionCode(const helperkit::HelperEvent& event) {
  if (event.code) {
    if (auto c = fromRawValue<MDCode>(*event.code)) return c;
  }
  if (event.tool && event.tool->code) return fromRawValue<MDCode>(*event.tool->code);
  return std::nullopt;
}
}  // namespace

AppHelperRejection::AppHelperRejection(const helperkit::HelperEvent& event)
    : AppHelperRejection(event.error.value_or("no reason given"), rejectionCode(event)) {}

// The base class is built first and copies the reason into its message, so moving the reason into
// the member afterwards is sound.
AppHelperRejection::AppHelperRejection(std::string reason, std::optional<MDCode> code)
    : std::runtime_error("The helper refused: " + reason), reason_(std::move(reason)), code_(code) {}

helperkit::HelperClient appHelperClient() {
  return helperkit::HelperClient(helperkit::HelperProtocol::socketPath(), [](const helperkit::HelperEvent& e) {
    return std::make_exception_ptr(AppHelperRejection(e));
  });
}

}  // namespace qm::core
