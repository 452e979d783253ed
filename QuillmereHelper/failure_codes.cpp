/*
 * Turns exceptions and finished tool runs into the MDCode a helper event carries.
 * withToolFailureCode passes an event's tool result to toolFailureCode, which settles abnormal
 * endings first and then decides by action, handing checker runs to checkerRule and its exit
 * table. None means that no failure code applies.
 */
#include "QuillmereHelper/failure_codes.h"

#include "QuillmereHelperKit/fstab.h"

namespace qm::helper {

using helperkit::HelperAction;
using helperkit::MDCode;
using helperkit::ToolCheck;

MDCode failureCode(const std::exception& error) {
  // A coded error that carries no code falls through to the tests below and can still end as X108.
  if (auto* coded = dynamic_cast<const helperkit::CodedAppError*>(&error)) {
    if (std::optional<MDCode> code = coded->code()) return *code;
  }
  if (dynamic_cast<const helperkit::FstabError*>(&error)) return MDCode::S102;
  return MDCode::X108;
}

std::optional<MDCode> checkerExitFailureCode(const ToolCheck& tool) {
  // None here doesn't mean success: a run without a normal exit is left for the caller to judge,
  // as are exits 0, 3, 4 and 8.
  if (!tool.started || tool.stuck || tool.timedOut || tool.cancelled || tool.signal || !tool.exitCode) {
    return std::nullopt;
  }
  switch (*tool.exitCode) {
    case 0:
    case 3:
    case 4:
    case 8:
      return std::nullopt;
    case 22:
      return MDCode::M121;
    default:
      return MDCode::V111;
  }
}

namespace {

// Rule 11: the checker's outcomes by action.
std::optional<MDCode> checkerRule(const ToolCheck& tool, HelperAction action) {
  if (std::optional<MDCode> c = checkerExitFailureCode(tool)) return c;
  // Needs a run that exited normally with a nonzero code; toolFailureCode has dealt with the rest,
  // so the dereference holds. Exit 4 gives V113 for verify but V109 for repair, while 22 is M121
  // for both.
  int32_t exit = *tool.exitCode;
  switch (action) {
    case HelperAction::verify:
      return exit == 4 ? MDCode::V113 : MDCode::V101;
    case HelperAction::repair:
      return exit == 4 ? MDCode::V109 : MDCode::V115;
    case HelperAction::discardHibernation:
      return MDCode::V105;
    case HelperAction::hibernationState:
      return exit == 3 ? MDCode::M128 : MDCode::V111;
    default:
      return MDCode::X103;
  }
}

}  // namespace

std::optional<MDCode> toolFailureCode(const ToolCheck& tool, HelperAction action) {
  if (tool.code) {
    // The tool's own code wins only when it is a known raw value; an unknown one is ignored and
    // the result is judged below.
    if (std::optional<MDCode> own = helperkit::fromRawValue<MDCode>(*tool.code)) return own;
  }
  // Stuck comes before timed out because one result can have both set.
  if (tool.stuck) return MDCode::X107;
  if (tool.timedOut) return MDCode::X102;
  if (tool.cancelled) return MDCode::X101;
  if (!tool.started) return MDCode::H127;
  if (tool.signal || !tool.exitCode) return MDCode::X103;
  const std::string error = tool.error.value_or("");
  if (*tool.exitCode == 0) {
    // An exit of 0 is still a failure when the error text reports this state.
    if (error == "qntfs-poisoned") return MDCode::F136;
    return std::nullopt;
  }
  if (error == "spotlight-busy") return MDCode::M102;
  if (error == "qntfs-poisoned") return MDCode::F136;
  switch (action) {
    case HelperAction::unmount:
    case HelperAction::eject:
      return MDCode::M127;
    case HelperAction::erase:
    case HelperAction::eraseDisk:
    case HelperAction::eraseAPFSVolume:
      return MDCode::E116;
    case HelperAction::spotlightStatus:
    case HelperAction::setSpotlight:
      return MDCode::S112;
    case HelperAction::verify:
    case HelperAction::verifyOther:
    case HelperAction::mount:
    case HelperAction::hibernationState:
      if (tool.firstLine && tool.firstLine->find("Operation not permitted") != std::string::npos) {
        return MDCode::M129;
      }
      if (action == HelperAction::mount) return MDCode::M115;
      // This action bypasses checkerRule, so exit 22 gives V101 here, not M121.
      if (action == HelperAction::verifyOther) return *tool.exitCode == 4 ? MDCode::V113 : MDCode::V101;
      return checkerRule(tool, action);
    case HelperAction::repair:
    case HelperAction::discardHibernation:
      return checkerRule(tool, action);
    default:
      return MDCode::X103;
  }
}

helperkit::HelperEvent withToolFailureCode(helperkit::HelperEvent event, HelperAction action) {
  if (event.code || !event.tool) return event;
  std::optional<MDCode> code = toolFailureCode(*event.tool, action);
  if (!code) return event;
  // Only the general M127 is refined to M102, and only when busy processes are listed; a code such
  // as X102 for a timeout stays as it is.
  if ((action == HelperAction::unmount || action == HelperAction::eject) && *code == MDCode::M127 &&
      event.busyProcesses && !event.busyProcesses->empty()) {
    code = MDCode::M102;
  }
  event.code = std::string(helperkit::rawValue(*code));
  return event;
}

}  // namespace qm::helper
