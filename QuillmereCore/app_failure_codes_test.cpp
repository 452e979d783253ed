/*
 * Pins down which failure code, if any, the mapping functions give for exceptions, tool results,
 * maintenance runs, volume actions and helper refusals. Several inputs satisfy more than one rule
 * at once, so the expected code also fixes the order in which the rules apply. An empty expected
 * value is a result in its own right: the failure is known but has no code. Changing a rule's
 * position can break a case here even when each rule still works alone.
 */
#include "QuillmereCore/failure_codes.h"

#include <gtest/gtest.h>

#include "QuillmereHelperKit/fstab.h"
#include "QuillmereHelperKit/helper_client_error.h"

namespace qm::core {
namespace {

using helperkit::HelperClientError;
using helperkit::ToolCheck;

// Builds a tool that started and exited by itself. Tests then set one more field to see whether it
// outranks the exit status.
ToolCheck exited(int32_t status, std::optional<std::string> code = std::nullopt) {
  ToolCheck t;
  t.started = true;
  t.exitCode = status;
  t.code = code;
  return t;
}

// An exception that brings its own answer, which may be none. The runtime_error base lets it
// travel as an ordinary std::exception.
struct Coded : std::runtime_error, helperkit::CodedAppError {
  explicit Coded(std::optional<MDCode> c) : std::runtime_error("coded"), c_(c) {}
  std::optional<MDCode> code() const override { return c_; }
  std::optional<MDCode> c_;
};

TEST(FailureCodesTest, AppFailureCode) {
  // An error that carries no code stays without one; no general code is put in its place.
  EXPECT_EQ(appFailureCode(Coded(std::nullopt)), std::nullopt);
  EXPECT_EQ(appFailureCode(Coded(MDCode::V101)), MDCode::V101);
  EXPECT_EQ(appFailureCode(HelperClientError::unavailable("x")), MDCode::H113);
  EXPECT_EQ(appFailureCode(HelperClientError::rejected("x")), std::nullopt);
  EXPECT_EQ(appFailureCode(HelperClientError::timedOut()), MDCode::H126);
  EXPECT_EQ(appFailureCode(HelperClientError::badResponse()), MDCode::H122);
  EXPECT_EQ(appFailureCode(HelperClientError::cancelled()), MDCode::H102);
  EXPECT_EQ(appFailureCode(std::runtime_error("other")), std::nullopt);
  EXPECT_EQ(appFailureCode(helperkit::FstabError("/etc/fstab: Permission denied")), MDCode::S102);
  // The same error gives the same code when it arrives as an exception pointer.
  EXPECT_EQ(appFailureCode(std::make_exception_ptr(HelperClientError::timedOut())), MDCode::H126);
  // A thrown int is not a std::exception, and it must give no code instead of escaping.
  EXPECT_EQ(appFailureCode(std::make_exception_ptr(42)), std::nullopt);
}

TEST(FailureCodesTest, ToolCheckRulesInOrder) {
  ToolCheck stuck = exited(1, "MD-F136");
  stuck.stuck = true;
  EXPECT_EQ(toolCheckFailureCode(stuck), MDCode::F136);
  // A code that is not recognised is not passed on; a stuck tool then gets the general code for
  // that state.
  stuck.code = "MD-Z999";
  EXPECT_EQ(toolCheckFailureCode(stuck), MDCode::X107);
  ToolCheck notStarted;
  // The timeout is set as well, but a tool that did not start is reported as such first.
  notStarted.timedOut = true;
  EXPECT_EQ(toolCheckFailureCode(notStarted), MDCode::H127);
  ToolCheck cancelled = exited(0);
  cancelled.cancelled = true;
  // Both flags are set and the exit status is 0; cancellation outranks the two.
  cancelled.timedOut = true;
  EXPECT_EQ(toolCheckFailureCode(cancelled), MDCode::X101);
  ToolCheck late = exited(0);
  // An exit status of 0 does not hide the timeout.
  late.timedOut = true;
  EXPECT_EQ(toolCheckFailureCode(late), MDCode::X102);
  ToolCheck killed = exited(0);
  killed.signal = 9;
  EXPECT_EQ(toolCheckFailureCode(killed), MDCode::X103);
  // Started, but with neither an exit status nor a signal: treated like a tool ended by a signal.
  ToolCheck noStatus;
  noStatus.started = true;
  EXPECT_EQ(toolCheckFailureCode(noStatus), MDCode::X103);
  // A plain non-zero exit gets no code at this level, because its meaning depends on the action,
  // as the maintenance table shows.
  EXPECT_EQ(toolCheckFailureCode(exited(1)), std::nullopt);
}

// The status alone is not enough: for "check", status 8 with "Cannot Open" gives V102, while
// status 4 with the same text gives V113. For "repair", status 1 gives X103, but V110 once the
// output says the volume is mounted. Status 0 of "erase" gives no code whatever the output says,
// and neither does an action without rules, such as "verify".
TEST(FailureCodesTest, MaintenanceTable) {
  struct Case {
    const char* action;
    int32_t status;
    // Text matches regardless of case but must sit within one line: "cannot" and "open" on
    // separate lines miss V102 and end at V101.
    std::vector<std::string> output;
    std::optional<MDCode> expected;
  } cases[] = {
      {"erase", 1, {}, MDCode::E107},
      {"check", 1, {}, MDCode::X103},
      {"erase", 0, {"is mounted"}, std::nullopt},
      {"check", 8, {"Cannot Open the device"}, MDCode::V102},
      {"check", 4, {"Cannot Open the device"}, MDCode::V113},
      {"check", 8, {"x is mounted read-write", "cannot open"}, MDCode::V110},
      {"check", 8, {"FAILED TO READ sector"}, MDCode::V103},
      {"check", 8, {"cannot", "open"}, MDCode::V101},
      {"repair", 4, {"Volume is Hibernated"}, MDCode::V108},
      {"repair", 4, {}, MDCode::V109},
      {"repair", 8, {}, MDCode::V115},
      {"repair", 1, {}, MDCode::X103},
      {"repair", 1, {"volume is mounted"}, MDCode::V110},
      {"repair", 8, {"device in use (Finder)"}, MDCode::M102},
      {"hibernation discard", 4, {"the Journal is not clean"}, MDCode::V106},
      {"hibernation discard", 8, {"dirty volume"}, MDCode::V106},
      {"hibernation discard", 4, {}, MDCode::V105},
      {"hibernation discard", 8, {}, MDCode::V107},
      {"hibernation discard", 2, {}, MDCode::X103},
      {"verify", 1, {}, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(maintenanceFailureCode(exited(c.status), c.action, c.output), c.expected)
        << c.action << " " << c.status;
  }
  // The tool's own code wins over the table, where "check" with status 8 and no matching text
  // would give V101.
  ToolCheck coded = exited(8, "MD-V115");
  EXPECT_EQ(maintenanceFailureCode(coded, "check", {}), MDCode::V115);
}

TEST(FailureCodesTest, VolumeActionTable) {
  // With the last argument true the message is not needed: an empty one still gives M102.
  EXPECT_EQ(volumeActionFailureCode("mount", "", true), MDCode::M102);
  EXPECT_EQ(volumeActionFailureCode("unmount", "Unmount was Dissented by PID 4", false), MDCode::M102);
  // The same message maps to a different code for each action, so the action has to be looked at
  // together with the text.
  EXPECT_EQ(volumeActionFailureCode("unmount", "Operation not permitted", false), MDCode::M127);
  EXPECT_EQ(volumeActionFailureCode("eject", "Operation not permitted", false), MDCode::M105);
  EXPECT_EQ(volumeActionFailureCode("mount", "Operation not permitted", false), MDCode::M116);
  EXPECT_EQ(volumeActionFailureCode("mount", "Input/output error", false), MDCode::M121);
  // A failed mount whose message says nothing still gets a code, the general one for mounting.
  EXPECT_EQ(volumeActionFailureCode("mount", "", false), MDCode::M115);
  EXPECT_EQ(volumeActionFailureCode("mount", "Resource busy", false), MDCode::M102);
}

TEST(FailureCodesTest, HelperRejection) {
  helperkit::HelperEvent bare;
  AppHelperRejection r(bare);
  // An event without an error text still yields a readable reason, which what() repeats below.
  EXPECT_EQ(r.reason(), "no reason given");
  EXPECT_EQ(r.code(), std::nullopt);
  EXPECT_STREQ(r.what(), "The helper refused: no reason given");
  helperkit::HelperEvent coded = bare;
  coded.error = "busy";
  coded.code = "MD-H107";
  EXPECT_EQ(AppHelperRejection(coded).code(), MDCode::H107);
  EXPECT_EQ(appFailureCode(AppHelperRejection(coded)), MDCode::H107);
  // The event's own code is unknown here, so the code of the tool result inside it is used
  // instead.
  coded.code = "MD-Q000";
  coded.tool = exited(1, "MD-V101");
  EXPECT_EQ(AppHelperRejection(coded).code(), MDCode::V101);
  // With neither code recognised the rejection has none, and the unknown text is not passed on.
  coded.tool->code = "nope";
  EXPECT_EQ(AppHelperRejection(coded).code(), std::nullopt);
}

}  // namespace
}  // namespace qm::core
