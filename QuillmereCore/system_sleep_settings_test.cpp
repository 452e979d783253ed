// The live backend's sleep and wake settings over scripted helper calls:
// reads that never fail, changes through the runner, unlock after wake.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "QuillmereCore/system_backend.h"

namespace qm::core {
namespace {

using helperkit::HelperClientError;
using helperkit::LockedVolume;

// Drives the backend by hand: the helper calls run on real threads, while their coroutines go on
// only when the test runs the executor.
struct SleepFixture {
  async::ManualExecutor executor;
  async::VirtualClock clock{executor};
  async::Runtime runtime{executor, clock};
  std::shared_ptr<SystemBackend> backend;

  explicit SleepFixture(SystemBackend::Calls calls) {
    calls.mountCheckReader = MountCheckReader("/nonexistent-mount-checks");
    backend = SystemBackend::make(runtime, std::move(calls));
  }
  // The body runs before the members are destroyed, so the runtime is shut down while the backend,
  // clock and executor still exist.
  ~SleepFixture() { runtime.shutdown(); }

  // Runs a task whose calls run on threads; at most 5 s.
  template <typename T>
  T finish(Task<T> task) {
    auto h = async::spawn(runtime, std::move(task));
    // The limit is measured in real time, because the virtual clock stands still unless a test
    // advances it and the calls run on real threads.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!h.done() && std::chrono::steady_clock::now() < until) {
      executor.runUntilIdle();
      // Sleeps briefly between rounds, so a call still running on its thread gets time to post its
      // continuation.
      if (!h.done()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(h.done());
    return *h.result();
  }
};

TEST(SystemSleepSettings, ReadsAnswerUnknownOrEmptyWhenTheHelperFails) {
  // Each read fails with a different kind of helper error, and all of them must end in the same
  // quiet answer: unknown for a setting, empty for a list.
  SystemBackend::Calls failing;
  failing.sleepUnmountCall = []() -> std::optional<bool> { throw HelperClientError::unavailable("no socket"); };
  failing.sleepExternalCall = []() -> std::optional<bool> { throw HelperClientError::timedOut(); };
  failing.lockedAfterSleepCall = []() -> std::vector<LockedVolume> { throw HelperClientError::badResponse(); };
  failing.mountingAfterSleepCall = []() -> std::vector<std::string> { throw HelperClientError::rejected("no"); };
  SleepFixture f(std::move(failing));
  EXPECT_EQ(f.finish(f.backend->sleepUnmount()), std::nullopt);
  EXPECT_EQ(f.finish(f.backend->sleepExternal()), std::nullopt);
  EXPECT_TRUE(f.finish(f.backend->lockedAfterSleep()).empty());
  EXPECT_TRUE(f.finish(f.backend->mountingAfterSleep()).empty());

  SystemBackend::Calls answering;
  answering.sleepUnmountCall = [] { return std::optional<bool>(true); };
  answering.sleepExternalCall = [] { return std::optional<bool>(); };  // the status has no such field
  answering.lockedAfterSleepCall = [] { return std::vector<LockedVolume>{{"U-1", "Archive"}}; };
  // The repeated U-2 checks that the result is a set.
  answering.mountingAfterSleepCall = [] { return std::vector<std::string>{"U-2", "U-2", "U-3"}; };
  SleepFixture g(std::move(answering));
  EXPECT_EQ(g.finish(g.backend->sleepUnmount()), true);
  EXPECT_EQ(g.finish(g.backend->sleepExternal()), std::nullopt);
  EXPECT_EQ(g.finish(g.backend->lockedAfterSleep()), (std::vector<LockedVolume>{{"U-1", "Archive"}}));
  EXPECT_EQ(g.finish(g.backend->mountingAfterSleep()), (std::set<std::string>{"U-2", "U-3"}));
}

TEST(SystemSleepSettings, ChangesGoThroughTheRunner) {
  // Shared with the setter. It is read without a lock only after finish has seen the operation
  // end.
  auto sent = std::make_shared<std::vector<std::string>>();
  SystemBackend::Calls calls;
  calls.setSleepUnmountCall = [sent](bool on) { sent->push_back(on ? "unmount on" : "unmount off"); };
  // Throws whatever the argument, to show that a refusal comes back as a failed result and not as
  // an exception.
  calls.setSleepExternalCall = [](bool) { throw HelperClientError::rejected("not now"); };
  SleepFixture f(std::move(calls));

  OperationResult done = f.finish(f.backend->setSleepUnmount(true));
  EXPECT_EQ(done.status, OperationStatus::success);
  EXPECT_EQ(done.summary, "Sleep preference updated");
  EXPECT_EQ(done.exitCode, 0);
  EXPECT_EQ(done.output, "");
  EXPECT_EQ(*sent, std::vector<std::string>{"unmount on"});

  OperationResult refused = f.finish(f.backend->setSleepExternal(false));
  EXPECT_EQ(refused.status, OperationStatus::failed);
  // The summary joins the runner's own wording with the reason given in the error.
  EXPECT_EQ(refused.summary, "The helper refused: not now");
  EXPECT_EQ(refused.exitCode, 78);
}

TEST(SystemSleepSettings, UnlockAfterSleepFindsTheLockedVolumeAndMapsTheHelpersAnswer) {
  struct Case {
    const char* what;
    std::string uuid;
    std::optional<HelperClientError> error;  // none: the helper unlocks
    OperationStatus status;
    std::string summary;
    int32_t exitCode;
    std::optional<MDCode> code;
    // Whether the unlock call must have been reached. It is false for the rows that stop at the
    // lookup and true for those where the helper itself answers with an error.
    bool sent;
  };
  // Only U-ARCH is ever listed as locked, so u-arch fails like an unknown volume. A cancelled
  // dialog counts as interrupted with exit code 0, whereas a lost helper is a failure with 78.
  const Case cases[] = {
      {"unlocked", "U-ARCH", std::nullopt, OperationStatus::success, "\u201c" "Archive\u201d unlocked", 0, std::nullopt,
       true},
      {"another letter case", "u-arch", std::nullopt, OperationStatus::failed,
       "This volume is no longer locked after sleep.", 22, MDCode::S111, false},
      {"not listed", "U-OTHER", std::nullopt, OperationStatus::failed, "This volume is no longer locked after sleep.",
       22, MDCode::S111, false},
      {"dialog cancelled", "U-ARCH", HelperClientError::cancelled(), OperationStatus::interrupted, "Unlock cancelled",
       0, std::nullopt, true},
      {"helper gone meanwhile", "U-ARCH", HelperClientError::unavailable("connection refused"),
       OperationStatus::failed, "The Marrowby Drive helper is not available.", 78, std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto prompts = std::make_shared<std::vector<std::string>>();
    SystemBackend::Calls calls;
    calls.lockedAfterSleepCall = [] { return std::vector<LockedVolume>{{"U-ARCH", "Archive"}}; };
    calls.unlockAfterSleepCall = [prompts, error = c.error](const std::string& uuid, const std::string& prompt) {
      // Recorded before the throw, so a cancelled or failed unlock still shows that its prompt was
      // sent.
      prompts->push_back(uuid + " " + prompt);
      if (error) throw *error;
    };
    SleepFixture f(std::move(calls));
    OperationResult r = f.finish(f.backend->unlockAfterSleep(c.uuid));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.summary, c.summary);
    EXPECT_EQ(r.exitCode, c.exitCode);
    // Compared only where a row names a code. The other rows make no statement about it.
    if (c.code) {
      EXPECT_EQ(r.code, c.code);
    }
    // The cancelled flag has to agree with the status: set for an interrupted unlock and clear for
    // success and failure alike.
    EXPECT_EQ(r.cancelled, c.status == OperationStatus::interrupted);
    // Comparing the whole list also checks that the helper was asked no more than once, with the
    // UUID and the full prompt text.
    EXPECT_EQ(*prompts, c.sent ? std::vector<std::string>{"U-ARCH Unlock \u201c" "Archive\u201d after sleep"}
                               : std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace qm::core
