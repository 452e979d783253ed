/*
 * Feeds hand-built tool outcomes and thrown errors to the failure-code functions and compares the
 * codes that come back. The outcomes are plain data, so no tool is run. A table drives
 * toolFailureCode directly; a second test sends whole events through withToolFailureCode to see
 * when a code is added, and a third gives failureCode three kinds of exception.
 */
#include "QuillmereHelper/failure_codes.h"
#include "QuillmereHelperKit/fstab.h"

#include <gtest/gtest.h>

namespace qm::helper {
namespace {

using helperkit::HelperAction;
using helperkit::HelperEvent;
using helperkit::MDCode;
using helperkit::ToolCheck;

// Builds the outcome of a run that started and ended by exiting. With an empty `firstLine` the
// field is left at its default instead of being assigned.
ToolCheck exited(int32_t code, std::string firstLine = "") {
  ToolCheck t{.path = "/t", .started = true, .exitCode = code};
  if (!firstLine.empty()) t.firstLine = firstLine;
  return t;
}

TEST(ToolFailureCodeTest, RulesInTheirOrder) {
  ToolCheck ownCodeTimedOut = exited(1);
  // Exit 1, a timeout and an own code compete here; the expected H129 shows that the own code
  // wins.
  ownCodeTimedOut.timedOut = true;
  ownCodeTimedOut.code = "MD-H129";
  ToolCheck unknownCode = exited(0);
  unknownCode.code = "MD-Q999";
  // A stuck run is marked timed out as well, so expecting X107 and not X102 pins the stuck rule
  // ahead of the timeout rule.
  ToolCheck stuck{.path = "/t", .started = true, .timedOut = true, .stuck = true};
  // Signal 9 is set here and in `cancelled`, yet X102 and X101 are expected: the signal rule's
  // X103 must come after both.
  ToolCheck timedOut{.path = "/t", .started = true, .signal = 9, .timedOut = true};
  ToolCheck cancelled{.path = "/t", .started = true, .signal = 9, .cancelled = true};
  ToolCheck notStarted{.path = "/t", .error = "No such file or directory"};
  ToolCheck signalled{.path = "/t", .started = true, .signal = 11};
  // Exit 0 alone is no proof of success: with this error text a mount is expected to give F136.
  ToolCheck poisonedOk = exited(0);
  poisonedOk.error = "qntfs-poisoned";
  ToolCheck spotlightBusy = exited(1);
  spotlightBusy.error = "spotlight-busy";
  const std::string denied = "fsck: /dev/disk4s1: Operation not permitted";

  // One exit status can mean different things by action: 3 is V101 for verify, M128 for
  // hibernationState and V105 for discardHibernation. A new action therefore needs rows of its
  // own.
  struct Case {
    ToolCheck tool;
    HelperAction action;
    std::optional<MDCode> code;
  } cases[] = {
      {ownCodeTimedOut, HelperAction::verify, MDCode::H129},
      {unknownCode, HelperAction::verify, std::nullopt},
      {stuck, HelperAction::verify, MDCode::X107},
      {timedOut, HelperAction::verify, MDCode::X102},
      {cancelled, HelperAction::verify, MDCode::X101},
      {notStarted, HelperAction::mount, MDCode::H127},
      {signalled, HelperAction::verify, MDCode::X103},
      {exited(0), HelperAction::verify, std::nullopt},
      {poisonedOk, HelperAction::mount, MDCode::F136},
      {spotlightBusy, HelperAction::unmount, MDCode::M102},
      {exited(1), HelperAction::unmount, MDCode::M127},
      {exited(1), HelperAction::eraseDisk, MDCode::E116},
      {exited(1), HelperAction::setSpotlight, MDCode::S112},
      {exited(4), HelperAction::verify, MDCode::V113},
      {exited(3), HelperAction::verify, MDCode::V101},
      {exited(8), HelperAction::verify, MDCode::V101},
      {exited(22), HelperAction::verify, MDCode::M121},
      {exited(1), HelperAction::verify, MDCode::V111},
      {exited(5, denied), HelperAction::verify, MDCode::M129},
      {exited(4, denied), HelperAction::repair, MDCode::V109},
      {exited(8), HelperAction::repair, MDCode::V115},
      {exited(22), HelperAction::verifyOther, MDCode::V101},
      {exited(4), HelperAction::verifyOther, MDCode::V113},
      {exited(3), HelperAction::hibernationState, MDCode::M128},
      {exited(8), HelperAction::hibernationState, MDCode::V111},
      {exited(3), HelperAction::discardHibernation, MDCode::V105},
      {exited(1), HelperAction::mount, MDCode::M115},
      {exited(1), HelperAction::status, MDCode::X103},
      {exited(1), HelperAction::diskInfo, MDCode::X103},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(toolFailureCode(c.tool, c.action), c.code)
        << helperkit::rawValue(c.action) << " " << c.tool.toJSON().dump();
  }
}

TEST(ToolFailureCodeTest, EventsGetTheirCodeOnce) {
  HelperEvent unmount{.ok = true, .tool = exited(1), .busyProcesses = std::vector<std::string>{"cat"}};
  EXPECT_EQ(withToolFailureCode(unmount, HelperAction::unmount).code, "MD-M102");
  // The event is passed by value, so the call above left `unmount` without a code and it can be
  // used again. An empty list of busy processes must fall back to M127.
  unmount.busyProcesses = std::vector<std::string>{};
  EXPECT_EQ(withToolFailureCode(unmount, HelperAction::unmount).code, "MD-M127");
  HelperEvent coded = HelperEvent::failure(MDCode::H101, "not authorized");
  coded.tool = exited(1);
  EXPECT_EQ(withToolFailureCode(coded, HelperAction::repair), coded);
  HelperEvent noTool{.ok = true};
  EXPECT_EQ(withToolFailureCode(noTool, HelperAction::verify), noTool);
  HelperEvent fine{.ok = true, .tool = exited(0)};
  EXPECT_EQ(withToolFailureCode(fine, HelperAction::verify), fine);
}

TEST(FailureCodeTest, ThrownErrorsMapToTheirCode) {
  EXPECT_EQ(failureCode(UpdateError(MDCode::F139, "bad options")), MDCode::F139);
  EXPECT_EQ(failureCode(std::runtime_error("plain")), MDCode::X108);
  EXPECT_EQ(failureCode(helperkit::FstabError("two lines disagree")), MDCode::S102);
}

}  // namespace
}  // namespace qm::helper
