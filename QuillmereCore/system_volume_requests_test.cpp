// The live backend's unlock, Spotlight and mount-preference requests over
// scripted helper calls: refusals before anything is sent, and the mapping
// of the helper's answers.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "QuillmereCore/system_backend.h"

namespace qm::core {
namespace {

using helperkit::HelperClientError;
using helperkit::HelperEvent;
using helperkit::HelperRequest;

const std::string kUUID = "514E5446-5300-4000-0000-0000000000C1";

// Runs a real SystemBackend on a hand-driven executor, with helper calls that log to sent and
// answer from spotlightAnswer and unlockError. Declaration order matters: the clock is built from
// the executor and the runtime from both. The call lambdas hold this, so a fixture must stay where
// it was constructed.
struct RequestFixture {
  async::ManualExecutor executor;
  async::VirtualClock clock{executor};
  async::Runtime runtime{executor, clock};
  std::shared_ptr<std::vector<std::string>> sent = std::make_shared<std::vector<std::string>>();
  std::function<HelperEvent(const HelperRequest&)> spotlightAnswer;
  std::optional<HelperClientError> unlockError;
  std::shared_ptr<SystemBackend> backend;

  RequestFixture() {
    SystemBackend::Calls calls;
    calls.mountCheckReader = MountCheckReader("/nonexistent-mount-checks");
    calls.unlockCall = [this](const std::string& uuid, const std::string& prompt) {
      // Logged before the throw, so a request the helper rejects still appears in sent; an empty
      // log therefore means that the backend refused by itself.
      sent->push_back("unlock " + uuid + " " + prompt);
      if (unlockError) throw *unlockError;
    };
    calls.spotlightCall = [this](const HelperRequest& r) {
      // A request with enabled unset ends after the device, while true adds " on" and false adds "
      // off". The log thus separates an unset flag from false.
      sent->push_back(std::string(helperkit::rawValue(r.action)) + " " + r.device.value_or("") +
                      (r.enabled ? (*r.enabled ? " on" : " off") : ""));
      // A test must set spotlightAnswer first. Calling an empty std::function throws
      // std::bad_function_call, which spotlightStatus would catch and show as unknown, hiding the
      // mistake.
      return spotlightAnswer(r);
    };
    calls.mountPolicyCall = [this](const std::string& device, MountPolicy policy) {
      sent->push_back("policy " + device + " " + std::string(helperkit::rawValue(policy)));
    };
    backend = SystemBackend::make(runtime, std::move(calls));
  }
  // A destructor's body runs before the members are destroyed, so the runtime shuts down while its
  // executor and clock still exist.
  ~RequestFixture() { runtime.shutdown(); }

  // Drives a task to its end from the test thread. The deadline uses the real clock because helper
  // work is done through OnThread, whose progress the virtual clock does not control. Each turn
  // runs what is ready, then sleeps 1 ms to give that work time to post its result.
  template <typename T>
  T finish(Task<T> task) {
    auto h = async::spawn(runtime, std::move(task));
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!h.done() && std::chrono::steady_clock::now() < until) {
      executor.runUntilIdle();
      if (!h.done()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(h.done());
    return *h.result();
  }
};

// Gives a USB volume on disk4s2 whose id is a valid UUID. A mounted one also gets read-write
// access and a mount point; any other state leaves the access empty, so tests change just the
// field they are about.
Volume requestVolume(std::string type, MountState state) {
  Volume v(kUUID, "Backup", Connection::of(Connection::Kind::usb), "disk4s2", 1000, std::nullopt, state,
           state == MountState::mounted ? std::optional(Access::readWrite) : std::nullopt, std::nullopt, type, type);
  if (state == MountState::mounted) v.mountPoint = "/Volumes/Backup";
  return v;
}

TEST(SystemVolumeRequests, UnlockOnlyALockedExternalApfsVolumeAndMapsTheAnswer) {
  // This volume meets all the unlock conditions, and each copy below breaks exactly one of them. A
  // refusal in the loop can therefore be traced to that single condition.
  Volume locked = requestVolume("apfs", MountState::unmounted);
  locked.isLocked = true;
  Volume unlocked = locked;
  unlocked.isLocked = false;
  Volume hfs = locked;
  hfs.fileSystemType = "hfs";
  Volume internal = locked;
  internal.connection = Connection::of(Connection::Kind::internalDisk);
  Volume root = locked;
  root.mountPoint = "/";
  Volume noUUID = locked;
  noUUID.id = "disk4s2";
  for (const Volume& v : {unlocked, hfs, internal, root, noUUID}) {
    // A new fixture for each volume keeps the log separate, so the empty check speaks for this
    // volume alone.
    RequestFixture f;
    OperationResult r = f.finish(f.backend->unlock(v));
    EXPECT_EQ(r.summary, "This volume cannot be unlocked here.");
    EXPECT_EQ(r.exitCode, 22);
    EXPECT_EQ(r.code, MDCode::M124);
    EXPECT_TRUE(f.sent->empty());
  }

  RequestFixture f;
  OperationResult done = f.finish(f.backend->unlock(locked));
  EXPECT_EQ(done.status, OperationStatus::success);
  EXPECT_EQ(done.summary, "\u201c" "Backup\u201d unlocked");
  EXPECT_EQ(done.output, "");
  // Comparing the whole vector also proves that a single call was made, carrying the UUID rather
  // than the device.
  EXPECT_EQ(*f.sent, std::vector<std::string>{"unlock " + kUUID + " Unlock \u201c" "Backup\u201d"});

  // The lambda reads unlockError through this at call time, so changing it here alters the next
  // answer without rebuilding the backend. Cancelling maps to interrupted with exit code 0, a
  // rejection to failed with 78.
  f.unlockError = HelperClientError::cancelled();
  OperationResult cancelled = f.finish(f.backend->unlock(locked));
  EXPECT_EQ(cancelled.status, OperationStatus::interrupted);
  EXPECT_TRUE(cancelled.cancelled);
  EXPECT_EQ(cancelled.exitCode, 0);
  f.unlockError = HelperClientError::rejected("wrong passphrase");
  OperationResult refused = f.finish(f.backend->unlock(locked));
  EXPECT_EQ(refused.status, OperationStatus::failed);
  EXPECT_EQ(refused.summary, "The helper refused: wrong passphrase");
  EXPECT_EQ(refused.exitCode, 78);

  // A label cannot make the password prompt read like another request:
  // line breaks and bidi controls are left out of the prompt only.
  Volume tricky = locked;
  tricky.name = "Backup\n\u202eErase all disks";
  // Without the reset the earlier rejection would be thrown again, and without the clear the log
  // would still hold the three previous unlocks.
  f.unlockError.reset();
  f.sent->clear();
  OperationResult trickyDone = f.finish(f.backend->unlock(tricky));
  // The newline is dropped, not turned into a space, so "Backup" and "Erase" run together. The
  // summary checked next keeps the raw name.
  EXPECT_EQ(*f.sent, std::vector<std::string>{"unlock " + kUUID + " Unlock \u201c" "BackupErase all disks\u201d"});
  EXPECT_EQ(trickyDone.summary, "\u201c" + tricky.name + "\u201d unlocked");
}

TEST(SystemVolumeRequests, SpotlightStateAndChange) {
  RequestFixture f;
  std::string stateText;
  // The lambda captures stateText by reference, so each assignment in the loop below changes the
  // next answer.
  f.spotlightAnswer = [&](const HelperRequest&) {
    HelperEvent e;
    e.ok = true;
    e.spotlightState = stateText;
    return e;
  };
  Volume mounted = requestVolume("ntfs", MountState::mounted);
  // The last two rows pin down the exact match: an unfamiliar word such as "paused" and the
  // differently cased "On" both give unknown.
  const std::pair<std::string, SpotlightState> states[] = {{"on", SpotlightState::on},
                                                          {"off", SpotlightState::off},
                                                          {"excluded", SpotlightState::excluded},
                                                          {"unknown", SpotlightState::unknown},
                                                          {"paused", SpotlightState::unknown},
                                                          {"On", SpotlightState::unknown}};
  for (const auto& [text, state] : states) {
    stateText = text;
    EXPECT_EQ(f.finish(f.backend->spotlightStatus(mounted)), state) << text;
  }
  f.sent->clear();
  // Unknown alone could also come from a failed call, so the empty log afterwards is what proves
  // that these volumes were turned away before sending.
  EXPECT_EQ(f.finish(f.backend->spotlightStatus(requestVolume("ntfs", MountState::unmounted))), SpotlightState::unknown);
  EXPECT_EQ(f.finish(f.backend->spotlightStatus(requestVolume("apfs", MountState::mounted))), SpotlightState::unknown);
  EXPECT_EQ(f.finish(f.backend->setSpotlight(requestVolume("ntfs", MountState::unmounted), true)).code, MDCode::M106);
  EXPECT_TRUE(f.sent->empty());

  // One scripted helper answer with the result it must map to; the name in what labels a failing
  // row.
  struct Case {
    const char* what;
    std::optional<bool> ok;
    std::optional<int32_t> toolExit;  // none: no tool record
    bool toolTimedOut;
    OperationStatus status;
    std::string summary;
    int32_t exitCode;
  };
  // The rows follow the mapping's branches: success without a tool record, success with exit 0,
  // the tool's own exit 1 passed through, and 78 when the helper itself says no.
  const Case cases[] = {
      {"accepted", true, std::nullopt, false, OperationStatus::success, "Spotlight preference updated", 0},
      {"tool exited 0", true, 0, false, OperationStatus::success, "Spotlight preference updated", 0},
      {"tool exited 1", true, 1, false, OperationStatus::failed, "Could not change Spotlight indexing", 1},
      {"not ok", false, std::nullopt, false, OperationStatus::failed, "mdutil said no", 78},
  };
  for (const Case& c : cases) {
    f.spotlightAnswer = [&c](const HelperRequest&) {
      HelperEvent e;
      e.ok = c.ok;
      // The helper's own text must win over the fallback "Could not change Spotlight indexing",
      // which the last row checks.
      if (c.ok == false) e.error = "mdutil said no";
      if (c.toolExit) {
        e.tool = helperkit::ToolCheck{};
        e.tool->started = true;
        e.tool->exitCode = c.toolExit;
      }
      return e;
    };
    f.sent->clear();
    OperationResult r = f.finish(f.backend->setSpotlight(mounted, false));
    EXPECT_EQ(r.status, c.status) << c.what;
    EXPECT_EQ(r.summary, c.summary) << c.what;
    EXPECT_EQ(r.exitCode, c.exitCode) << c.what;
    // The request is the same in each row, so the differing results come from the answer alone.
    EXPECT_EQ(*f.sent, std::vector<std::string>{"setSpotlight disk4s2 off"}) << c.what;
  }
}

TEST(SystemVolumeRequests, MountPreferenceIsStoredByDevice) {
  RequestFixture f;
  // An unmounted volume is used on purpose: setting a preference must not require a mount.
  OperationResult stored = f.finish(f.backend->setMountPolicy(requestVolume("ntfs", MountState::unmounted),
                                                              MountPolicy::readOnly));
  EXPECT_EQ(stored.status, OperationStatus::success);
  EXPECT_EQ(stored.summary, "Mount preference updated");
  // The device is sent, not the UUID, and readOnly travels as its raw value "ro".
  EXPECT_EQ(*f.sent, std::vector<std::string>{"policy disk4s2 ro"});

  Volume noUUID = requestVolume("ntfs", MountState::unmounted);
  noUUID.id = "disk4s2";
  OperationResult refused = f.finish(f.backend->setMountPolicy(noUUID, MountPolicy::off));
  EXPECT_EQ(refused.code, MDCode::S113);
  EXPECT_EQ(refused.exitCode, 22);
  EXPECT_EQ(f.finish(f.backend->setMountPolicy(requestVolume("exfat", MountState::unmounted), MountPolicy::off)).code,
            MDCode::M106);
  // The one entry is from the first, accepted request; neither the volume without a UUID nor the
  // exFAT one added another.
  EXPECT_EQ(f.sent->size(), 1u);
}

}  // namespace
}  // namespace qm::core
