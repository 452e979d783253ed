// The maintenance calls: the checker's exit statuses and lines, refusals
// before any request, and a lost or cancelled helper.
#include "QuillmereCore/maintenance_calls.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace qm::core {
namespace {

using helperkit::HelperClientError;
using helperkit::ToolCheck;

// Describes a tool that started and ended by itself with the given status. The other fields keep
// their defaults, so the mappings get past toolFailureResult and reach their exit status branches.
ToolCheck exitWith(int32_t code) {
  ToolCheck t;
  t.started = true;
  t.exitCode = code;
  return t;
}

TEST(MaintenanceCallsTest, VerifyMapping) {
  struct Case {
    int32_t exit;
    HelperLines lines;
    std::string summary;
    OperationStatus status;
    std::string output;
  };
  // The first exit 8 row shows the complaint trimmed on top and repeated with its spaces in place,
  // the blank line between kept. The row without lines expects an empty output, so no stray
  // newline may be added when there is no complaint. Status 3 stands for the statuses that
  // verifyResult has no case for.
  const std::vector<Case> cases{
      {0, {"ok"}, "No problems found", OperationStatus::success, "ok"},
      {4, {"bad index"}, "Problems found", OperationStatus::warning, "bad index"},
      {8, {"Checking", "", "  Volume is in use  "}, "Could not check this volume", OperationStatus::failed,
       "Volume is in use\nChecking\n\n  Volume is in use  "},
      {8, {"disk4s2 is mounted read-write"}, "Unmount the volume first, then verify it.", OperationStatus::failed,
       "disk4s2 is mounted read-write"},
      {8, {}, "Could not check this volume", OperationStatus::failed, ""},
      {3, {"x"}, "The check ended unexpectedly.", OperationStatus::failed, "x"},
  };
  for (const Case& c : cases) {
    OperationResult r = verifyResult(exitWith(c.exit), c.lines);
    EXPECT_EQ(r.summary, c.summary) << c.exit;
    EXPECT_EQ(r.status, c.status) << c.exit;
    EXPECT_EQ(r.output, c.output) << c.exit;
    EXPECT_EQ(r.exitCode, c.exit);
  }
}

TEST(MaintenanceCallsTest, RepairAndDiscardMappings) {
  struct Case {
    int32_t exit;
    HelperLines lines;
    std::string summary;
    OperationStatus status;
    std::optional<Health> health;
  };
  // A nullopt health means the mapping must not touch the volume's health, which is stricter than
  // expecting some default value. "Resource in use (Finder)" matches because of the opening
  // bracket after "in use"; without it the row would end in the general failure.
  const std::vector<Case> repairs{
      {0, {}, "Repair completed", OperationStatus::success, Health::repaired},
      {4, {"left: 2"}, "Repair incomplete: some problems are left.", OperationStatus::warning, Health::repairIncomplete},
      {4, {"Volume is HIBERNATED"}, "Windows is hibernated on this volume. Shut Windows down fully, then repair it.",
       OperationStatus::failed, std::nullopt},
      {8, {"disk4s2 is mounted"}, "Unmount the volume first, then repair it.", OperationStatus::failed, std::nullopt},
      {8, {"Resource in use (Finder)"}, "Another program is using this disk. Close it, then repair again.",
       OperationStatus::failed, std::nullopt},
      {8, {"odd"}, "Could not repair this volume", OperationStatus::failed, std::nullopt},
      {2, {}, "The repair ended unexpectedly.", OperationStatus::failed, std::nullopt},
  };
  for (const Case& c : repairs) {
    OperationResult r = repairResult(exitWith(c.exit), c.lines);
    EXPECT_EQ(r.summary, c.summary);
    EXPECT_EQ(r.status, c.status) << c.summary;
    EXPECT_EQ(r.healthUpdate, c.health) << c.summary;
  }
  // exitCode stays empty here, so the result has to come from toolFailureResult. The expected
  // summary joins its sentence with the Verify hint that repairResult appends.
  ToolCheck timedOut;
  timedOut.started = true;
  timedOut.timedOut = true;
  OperationResult slow = repairResult(timedOut, {"pass 1"});
  EXPECT_EQ(slow.summary, "The repair took too long and was stopped. Run Verify to see its state.");
  EXPECT_EQ(slow.healthUpdate, Health::repairIncomplete);
  // Copied from the timed-out case so that the stuck flag is the only difference, which shows that
  // this flag alone removes the hint.
  ToolCheck stuck = timedOut;
  stuck.stuck = true;
  EXPECT_EQ(repairResult(stuck, {}).summary.find("Run Verify"), std::string::npos);

  // The "** Fast Startup" row checks three steps together: the trailing blank line is skipped, the
  // stars are dropped and the spaces on both sides are trimmed. The "NOT HIBERNATED" row checks
  // that case is ignored and that success then reports no change.
  const std::vector<Case> discards{
      {0, {"Done"}, "Hibernation discarded. Windows will start fresh. You can mount the volume Read & Write now.",
       OperationStatus::success, std::nullopt},
      {0, {"Volume is NOT HIBERNATED"}, "Windows is not hibernated on this volume. Nothing was changed.",
       OperationStatus::success, std::nullopt},
      {4, {"x", "** Fast Startup is on  ", ""}, "The hibernation was not discarded. Fast Startup is on",
       OperationStatus::warning, std::nullopt},
      {4, {"**"}, "The hibernation was not discarded.", OperationStatus::warning, std::nullopt},
      {8, {"disk4s2 is mounted"}, "Unmount the volume first, then discard the hibernation.", OperationStatus::failed,
       std::nullopt},
      {8, {"in use (mds)"}, "Another program is using this disk. Close it, then try again.", OperationStatus::failed,
       std::nullopt},
      {6, {}, "The hibernation discard ended unexpectedly.", OperationStatus::failed, std::nullopt},
  };
  for (const Case& c : discards) {
    OperationResult r = discardResult(exitWith(c.exit), c.lines);
    EXPECT_EQ(r.summary, c.summary);
    EXPECT_EQ(r.status, c.status) << c.summary;
  }
}

// Runs one task to its end on the test's own thread. The members are declared in the order they
// depend on each other: the clock takes the executor, and the runtime takes both. The destructor
// body shuts the runtime down while all three still exist.
struct Loop {
  async::ManualExecutor executor;
  async::VirtualClock clock{executor};
  async::Runtime runtime{executor, clock};
  ~Loop() { runtime.shutdown(); }
  OperationResult finish(Task<OperationResult> t) {
    auto h = async::spawn(runtime, std::move(t));
    // The limit uses real time, not the virtual clock, so a task that never finishes ends the loop
    // after five seconds instead of hanging the test.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!h.done() && std::chrono::steady_clock::now() < until) {
      executor.runUntilIdle();
      // An idle executor with an unfinished task means the next step has to come from elsewhere;
      // the short sleep gives other threads time to post it.
      if (!h.done()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(h.done());
    return *h.result();
  }
};

TEST(MaintenanceCallsTest, RefusalsAndLostHelper) {
  Loop loop;
  // Shared rather than a plain int because MaintenanceCalls copies its std::function members
  // before running them; each copy must count into the same number.
  auto calls = std::make_shared<int>(0);
  MaintenanceCalls m;
  m.repairCall = [calls](const std::string&, const HelperOutput& out) -> ToolCheck {
    ++*calls;
    // One line is sent before the failure so that the lost-contact result below has partial output
    // to keep.
    out("pass 2");
    throw HelperClientError::unavailable("connection lost");
  };
  m.discardHibernationCall = [calls](const std::string&, const HelperOutput&) -> ToolCheck {
    ++*calls;
    throw HelperClientError::cancelled();
  };
  m.verifyOtherCall = [calls](const std::string&, const std::string&, const HelperOutput&) {
    ++*calls;
    return exitWith(1);
  };
  Volume v("ID", "Win", Connection::of(Connection::Kind::usb), "disk4s2", 1, std::nullopt, MountState::mounted,
           Access::readWrite, std::nullopt, "NTFS", "ntfs");
  OperationResult r = loop.finish(m.repair(v));
  EXPECT_EQ(r.code, MDCode::V110);
  EXPECT_EQ(r.exitCode, 8);
  EXPECT_EQ(loop.finish(m.discardHibernation(v)).code, MDCode::V110);
  Volume exfat("11111111-2222-3333-4444-555555555555", "Stick", Connection::of(Connection::Kind::usb), "disk4s3", 1, std::nullopt, MountState::mounted,
               Access::readWrite, std::nullopt, "ExFAT", "exfat");
  OperationResult refused = loop.finish(m.verifyOther(exfat));  // mounted exFAT
  EXPECT_EQ(refused.code, MDCode::V101);
  EXPECT_EQ(refused.output, "No command was executed.");
  // Three refusals and no call so far: the mount and file system checks come before the helper is
  // used.
  EXPECT_EQ(*calls, 0);

  // The same volume now passes the mount check, so the next two requests reach the throwing calls.
  v.state = MountState::unmounted;
  OperationResult lost = loop.finish(m.repair(v));
  EXPECT_EQ(lost.summary, "Lost contact with the helper. The repair may still be running; run Verify later.");
  EXPECT_EQ(lost.status, OperationStatus::interrupted);
  // The text up to "connection lost" comes from the exception, and "pass 2" is the line sent
  // before it was thrown.
  EXPECT_EQ(lost.output, "The helper is not available: connection lost\npass 2");
  // The rule in lostHelperRule sets no code itself, so this also checks that the path around it
  // supplies one.
  EXPECT_EQ(lost.code, MDCode::H113);
  OperationResult cancelled = loop.finish(m.discardHibernation(v));
  EXPECT_EQ(cancelled.summary, "Discard cancelled");
  EXPECT_TRUE(cancelled.cancelled);
  EXPECT_EQ(cancelled.exitCode, 0);
  EXPECT_EQ(cancelled.code, MDCode::H102);

  // Unmounted, the exFAT volume may be checked. Its call ends with status 1, which counts as
  // problems found and asks for Disk Utility.
  exfat.state = MountState::unmounted;
  OperationResult other = loop.finish(m.verifyOther(exfat));
  EXPECT_EQ(other.summary, "Problems found. Open Disk Utility to repair this volume.");
  EXPECT_TRUE(other.openDiskUtility);
}

}  // namespace
}  // namespace qm::core
