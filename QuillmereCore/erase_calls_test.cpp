// The erases: refusals before any prompt, what reaches the prompt and the
// helper, and the result mappings.
#include "QuillmereCore/erase_calls.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace qm::core {
namespace {

using helperkit::HelperClientError;
using helperkit::ToolCheck;

// Builds the volume the tests start from: external, unmounted, with a fixed UUID and the device
// disk4s2 on disk4, the values the later checks compare against. The type comes before the file
// system here but after it in the Volume constructor; both are strings, so a swap would still
// compile.
Volume external(std::string name, std::string type, std::string fileSystem) {
  Volume v("514E5446-5300-4000-0000-0000000000EE", std::move(name), Connection::of(Connection::Kind::usb), "disk4s2",
           1000, std::nullopt, MountState::unmounted, std::nullopt, std::nullopt, std::move(fileSystem), std::move(type));
  v.physicalDisk = "disk4";
  return v;
}

// Stands in for the helper. The closures made by erase() note what they were given and then return
// or throw whatever `answer` does. They capture `this`, so a Recorder has to outlive the
// EraseCalls it made. `answer` is looked up at call time, which lets a test replace it between two
// erases.
struct Recorder {
  struct Call {
    std::string target;
    std::optional<std::string> uuid;
    std::string name;
    std::string prompt;
  };
  // Guards the push in record(). The tests read `calls` without it, but only once finish() has
  // returned.
  std::mutex mu;
  std::vector<Call> calls;
  std::function<EraseResult(const HelperOutput&)> answer = [](const HelperOutput& out) {
    out("erasing");
    ToolCheck t;
    // A record left unstarted would be read as H127 and one without an exit status as X103, so a
    // clean run needs both fields set.
    t.started = true;
    t.exitCode = 0;
    return EraseResult{t, {}};
  };
  EraseCalls erase() {
    EraseCalls e;
    e.eraseCall = [this](const std::string& d, const std::optional<std::string>& u, const std::string& n, EraseFormat,
                         const std::string& p, const HelperOutput& out) {
      // Recorded before answering, so a call whose answer throws is still counted. The format is
      // not kept, here or in the other two closures.
      record({d, u, n, p});
      return answer(out);
    };
    e.eraseAPFSVolumeCall = [this](const Volume& v, const std::string& n, EraseFormat, const std::string& p,
                                   const HelperOutput& out) {
      // This call is given the whole Volume, so the device is taken from it as the target and no
      // UUID is noted.
      record({v.device, std::nullopt, n, p});
      return answer(out);
    };
    e.eraseDiskCall = [this](const PhysicalDisk& d, const std::string& n, EraseFormat, PartitionScheme,
                             const std::string& p, const HelperOutput& out) {
      record({d.id, std::nullopt, n, p});
      return answer(out);
    };
    return e;
  }
  void record(Call c) {
    std::lock_guard<std::mutex> l(mu);
    calls.push_back(std::move(c));
  }
};

// Runs a coroutine to its end on the test's own thread. The executor is declared first because the
// clock and the runtime are built on it, and it is therefore destroyed last; shutdown() runs while
// all three still exist.
struct Loop {
  async::ManualExecutor executor;
  async::VirtualClock clock{executor};
  async::Runtime runtime{executor, clock};
  ~Loop() { runtime.shutdown(); }
  OperationResult finish(Task<OperationResult> t) {
    auto h = async::spawn(runtime, std::move(t));
    // The limit is measured in real time, not on the virtual clock, so work that never completes
    // fails the test after five seconds instead of hanging it.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!h.done() && std::chrono::steady_clock::now() < until) {
      executor.runUntilIdle();
      // Gives a worker thread time to post its continuation, which the next runUntilIdle() then
      // picks up.
      if (!h.done()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(h.done());
    return *h.result();
  }
};

// Each row breaks one rule and expects its own summary, exit code and MDCode. Refused volumes give
// exit code 1; a bad name, format or disk id gives 22.
TEST(EraseCallsTest, RefusalsComeBeforeAnyPrompt) {
  Loop loop;
  Recorder rec;
  EraseCalls calls = rec.erase();
  Volume internal = external("Work", "ntfs", "NTFS");
  internal.connection = Connection::of(Connection::Kind::internalDisk);
  Volume apfs = external("Mac", "apfs", "APFS");
  Volume caseSensitive = external("Dev", "apfs", "APFS (Case-sensitive)");
  // Root and ineligible volumes share one summary, so only the code tells them apart: E122 for the
  // volume mounted at "/", E112 for the one not eligible.
  Volume root = apfs;
  root.mountPoint = "/";
  Volume notEligible = apfs;
  notEligible.isExternalActionEligible = false;
  Volume locked = apfs;
  locked.isLocked = true;
  Volume ntfs = external("Win", "ntfs", "NTFS");
  struct Case {
    const char* what;
    // A function rather than a ready task, so each erase is created only when its turn comes. The
    // lambdas capture by reference and rely on the volumes above staying alive through the loop.
    std::function<Task<OperationResult>()> run;
    std::string summary;
    int32_t exitCode;
    MDCode code;
  };
  // For the case-sensitive volume the format decides the code: plain APFS is the wrong variant
  // (E104), ExFAT is not an APFS format at all (E109). "disk4s2" is refused for its slice and
  // "disk12345" for its five digits, both with E112.
  const std::vector<Case> cases{
      {"internal", [&] { return calls.erase(internal, "New", EraseFormat::ntfs); },
       "Internal volumes cannot be erased in Marrowby Drive.", 1, MDCode::E122},
      {"apfs volume", [&] { return calls.erase(apfs, "New", EraseFormat::exfat); }, "Erase APFS volumes in Disk Utility.", 1,
       MDCode::E101},
      {"blank name", [&] { return calls.erase(ntfs, "   ", EraseFormat::ntfs); }, "Invalid volume name.", 22, MDCode::E115},
      {"apfs root", [&] { return calls.eraseAPFSVolume(root, "New", EraseFormat::apfs); },
       "This APFS volume cannot be erased in Marrowby Drive.", 1, MDCode::E122},
      {"apfs not eligible", [&] { return calls.eraseAPFSVolume(notEligible, "New", EraseFormat::apfs); },
       "This APFS volume cannot be erased in Marrowby Drive.", 1, MDCode::E112},
      {"not apfs", [&] { return calls.eraseAPFSVolume(ntfs, "New", EraseFormat::apfs); },
       "This APFS volume cannot be erased in Marrowby Drive.", 1, MDCode::E101},
      {"locked", [&] { return calls.eraseAPFSVolume(locked, "New", EraseFormat::apfs); },
       "Unlock this volume first, then erase it.", 1, MDCode::E113},
      {"wrong apfs variant", [&] { return calls.eraseAPFSVolume(caseSensitive, "New", EraseFormat::apfs); },
       "Invalid volume name or format.", 22, MDCode::E104},
      {"not an apfs format", [&] { return calls.eraseAPFSVolume(caseSensitive, "New", EraseFormat::exfat); },
       "Invalid volume name or format.", 22, MDCode::E109},
      {"slice as disk", [&] { return calls.eraseDisk(PhysicalDisk{"disk4s2", "Stick", 10}, "New", EraseFormat::exfat, PartitionScheme::gpt); },
       "Not a whole disk.", 22, MDCode::E112},
      {"five digits", [&] { return calls.eraseDisk(PhysicalDisk{"disk12345", "Stick", 10}, "New", EraseFormat::exfat, PartitionScheme::gpt); },
       "Not a whole disk.", 22, MDCode::E112},
      {"disk name", [&] { return calls.eraseDisk(PhysicalDisk{"disk4", "Stick", 10}, "", EraseFormat::exfat, PartitionScheme::gpt); },
       "Invalid volume name.", 22, MDCode::E115},
  };
  for (const Case& c : cases) {
    OperationResult r = loop.finish(c.run());
    EXPECT_EQ(r.summary, c.summary) << c.what;
    EXPECT_EQ(r.exitCode, c.exitCode) << c.what;
    EXPECT_EQ(r.code, c.code) << c.what;
    EXPECT_EQ(r.output, "No command was executed.") << c.what;
    EXPECT_EQ(r.status, OperationStatus::failed) << c.what;
  }
  // The prompt text travels as an argument of the recorded closures, so an empty list shows that
  // no refused erase got as far as a prompt.
  EXPECT_TRUE(rec.calls.empty());
}

TEST(EraseCallsTest, WhatReachesThePromptAndTheHelper) {
  Loop loop;
  Recorder rec;
  EraseCalls calls = rec.erase();
  // The label reaches the prompt without its line break and bidi override.
  Volume spoof = external("Data\n\u202EgnihtoN", "ntfs", "NTFS");
  // The new name is sent trimmed: "  Fresh  " is recorded as "Fresh". In the old label the two
  // unwanted characters are dropped, not replaced by spaces, giving "DatagnihtoN".
  OperationResult r = loop.finish(calls.erase(spoof, "  Fresh  ", EraseFormat::ntfs));
  // The NTFS summary does not claim a mount, unlike the ExFAT and APFS ones below.
  EXPECT_EQ(r.summary, "Erased as NTFS");
  EXPECT_EQ(r.status, OperationStatus::success);
  EXPECT_EQ(r.output, "erasing");
  r = loop.finish(calls.erase(external("Stick", "exfat", "ExFAT"), "USB", EraseFormat::exfat));
  EXPECT_EQ(r.summary, "Erased as ExFAT and mounted");
  r = loop.finish(calls.eraseAPFSVolume(external("Mac", "apfs", "APFS"), "Mac2", EraseFormat::apfs));
  EXPECT_EQ(r.summary, "Erased as APFS and mounted, not encrypted");
  r = loop.finish(calls.eraseDisk(PhysicalDisk{"disk4", "Stick", 10}, "All", EraseFormat::exfat, PartitionScheme::mbr));
  EXPECT_EQ(r.summary, "The disk was erased as ExFAT and mounted");
  // ASSERT rather than EXPECT, because the checks below index into the list and must not run when
  // it is shorter.
  ASSERT_EQ(rec.calls.size(), 4u);
  EXPECT_EQ(rec.calls[0].name, "Fresh");
  EXPECT_EQ(rec.calls[0].uuid, "514E5446-5300-4000-0000-0000000000EE");
  EXPECT_EQ(rec.calls[0].prompt, "Erase \u201CDatagnihtoN\u201D");
  EXPECT_EQ(rec.calls[2].target, "disk4s2");
  EXPECT_EQ(rec.calls[3].target, "disk4");
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(rec.calls[3].prompt.rfind("Erase the whole ", 0), 0u);
  // Long names are cut: 100 letters become the first 64 and an ellipsis. Accented letters pass
  // through unchanged, as the next line shows.
  EXPECT_EQ(promptSafeName(std::string(100, 'a')), std::string(64, 'a') + "\u2026");
  EXPECT_EQ(promptSafeName("caf\u00e9"), "caf\u00e9");
}

// One recorder serves four outcomes by swapping `answer`: cancelled, contact lost, tool failed
// with the volume in use, and tool timed out.
TEST(EraseCallsTest, ChannelAndToolOutcomes) {
  Loop loop;
  Recorder rec;
  EraseCalls calls = rec.erase();
  Volume v = external("Win", "ntfs", "NTFS");

  rec.answer = [](const HelperOutput&) -> EraseResult { throw HelperClientError::cancelled(); };
  OperationResult cancelled = loop.finish(calls.erase(v, "New", EraseFormat::ntfs));
  EXPECT_EQ(cancelled.summary, "Erase cancelled");
  EXPECT_EQ(cancelled.status, OperationStatus::interrupted);
  EXPECT_TRUE(cancelled.cancelled);
  // Cancelling is not a failure: the exit code stays 0 and the status is interrupted, though code
  // H102 is still set.
  EXPECT_EQ(cancelled.exitCode, 0);
  EXPECT_EQ(cancelled.code, MDCode::H102);

  // Sends a line before throwing, to show that output streamed before the break is kept: "wiping"
  // follows the error text in the result.
  rec.answer = [](const HelperOutput& out) -> EraseResult {
    out("wiping");
    throw HelperClientError::unavailable("connection reset");
  };
  OperationResult lost = loop.finish(calls.eraseDisk(PhysicalDisk{"disk4", "Stick", 10}, "New", EraseFormat::exfat,
                                                     PartitionScheme::gpt));
  EXPECT_EQ(lost.summary, "Lost contact with the helper. The erase may still be running; check the disk later.");
  EXPECT_EQ(lost.status, OperationStatus::interrupted);
  EXPECT_EQ(lost.output, "The helper is not available: connection reset\nwiping");
  EXPECT_EQ(lost.code, MDCode::H113);

  rec.answer = [](const HelperOutput&) {
    ToolCheck t;
    t.started = true;
    t.exitCode = 1;
    // The names are the processes holding the volume. They turn a plain exit status 1 into exit
    // code 16 and M102, where maintenanceFailureCode alone would give E107 for a failed erase.
    return EraseResult{t, {"Finder", "mds"}};
  };
  OperationResult busy = loop.finish(calls.erase(v, "New", EraseFormat::ntfs));
  EXPECT_EQ(busy.summary, "\u201CWin\u201D is in use by Finder, mds.");
  EXPECT_EQ(busy.exitCode, 16);
  EXPECT_EQ(busy.code, MDCode::M102);

  rec.answer = [](const HelperOutput&) {
    ToolCheck t;
    t.started = true;
    // No exit status is set either, yet the time-out is tested first, so the code is X102 and not
    // X103.
    t.timedOut = true;
    return EraseResult{t, {}};
  };
  OperationResult slow = loop.finish(calls.erase(v, "New", EraseFormat::ntfs));
  EXPECT_EQ(slow.summary, "The erase took too long and was stopped.");
  EXPECT_EQ(slow.code, MDCode::X102);
}

}  // namespace
}  // namespace qm::core
