/*
 * Drives FSKitAutomount against a fake disk arbitration service, a virtual clock and mount
 * callbacks that merely log, so answers, claims and mounts can be checked without a real disk. A
 * test hands a LabDisk to the approval handler that the coordinator installed in LabSession; the
 * coordinator may then refuse the system's own mount, claim the device and queue a volume. Queue
 * and claims are inspected before the executor runs, because running it lets queued mounts proceed
 * and reach the fixture's logs. The last test stands apart: it covers a session that cannot be
 * opened and how the console lock is read.
 */
#include "QuillmereCore/automount_coordinator.h"

#include <gtest/gtest.h>

#include "QuillmereCore/automount_console_lock.h"

namespace qm::core {
namespace {

using namespace std::chrono_literals;
using async::Task;
using PL = helperkit::PropertyList;
using E = FileSystemEngine;

// Splits the pairs into the dictionary's two parallel lists, where the key at one index belongs to
// the value at the same index. Code that extends such a dictionary later has to push to both.
PL dictionaryOf(std::vector<std::pair<std::string, PL>> entries) {
  PL::Dictionary d;
  for (auto& [k, v] : entries) {
    d.keys.push_back(k);
    d.values.push_back(std::move(v));
  }
  return PL{std::move(d)};
}
PL plText(std::string s) { return PL{std::move(s)}; }

// A disk of the fake arbitration service; tests change its description.
struct LabDisk final : ArbitrationDisk {
  std::optional<std::string> bsd;
  PL desc = dictionaryOf({});
  std::shared_ptr<LabDisk> whole;
  std::optional<std::string> bsdName() const override { return bsd; }
  std::optional<PL> description() const override { return desc; }
  std::shared_ptr<ArbitrationDisk> wholeDisk() const override { return whole; }
};

// Stores the handlers the coordinator installs so that a test can fire them by hand, and logs
// claims as text so that their order can be compared.
struct LabSession final : ArbitrationSession {
  ApprovalHandler approval;
  DisappearedHandler disappeared;
  // "claim disk4s1", "unclaim disk4s1", "unregistered"; owned by the test,
  // which outlives the session.
  std::vector<std::string>* claims = nullptr;
  void setMountApproval(ApprovalHandler h) override {
    // An empty handler means the coordinator is unregistering. The check has to come before the
    // move, which leaves h in an unspecified state.
    if (!h) claims->push_back("unregistered");
    approval = std::move(h);
  }
  void setDiskDisappeared(DisappearedHandler h) override { disappeared = std::move(h); }
  // Dereferences the name unchecked, so a disk without a BSD name must not get as far as a claim;
  // the "no BSD name" case below expects exactly that.
  void claim(const std::shared_ptr<ArbitrationDisk>& d) override { claims->push_back("claim " + *d->bsdName()); }
  void unclaim(const std::shared_ptr<ArbitrationDisk>& d) override { claims->push_back("unclaim " + *d->bsdName()); }
};

// Logs the call when the coroutine body runs and reports success. The text is taken by value so
// that it lives in the coroutine frame, even if the caller's string is gone by then.
Task<OperationResult> labMount(std::vector<std::string>* calls, std::string call) {
  calls->push_back(std::move(call));
  co_return OperationResult("mounted", 0, "", OperationStatus::success);
}

// The coordinator's callbacks capture this fixture's address, so it must stay where it was built.
// Members are destroyed in reverse order: the coordinator, declared last, goes first, while the
// logs, clock and executor it may still use exist.
struct CoordinatorFixture {
  async::ManualExecutor executor;
  async::VirtualClock clock{executor};
  async::Runtime runtime{executor, clock};
  ReadinessBus bus{[this] { return Date(std::chrono::duration<double>(clock.wallNow().time_since_epoch())); }};
  std::vector<std::string> claims;
  // Borrowed from the session handed to the coordinator, so it must not be used once the
  // coordinator is reset.
  LabSession* session = nullptr;
  bool enabled = true;
  E engine = E::fskit;
  std::vector<E> engines = {E::fskit};
  std::vector<std::string> calls;
  std::vector<Volume> reported;
  std::shared_ptr<FSKitAutomount> automount;

  CoordinatorFixture() {
    FSKitAutomount::Environment env;
    env.openSession = [this] {
      auto s = std::make_unique<LabSession>();
      s->claims = &claims;
      session = s.get();
      return s;
    };
    // This callback and the next two read the fixture's fields when called, which is why a test
    // can change engine, engines or enabled after the coordinator exists.
    env.availableEngines = [this] { return engines; };
    env.activeEngine = [this] { return engine; };
    env.enabled = [this] { return enabled; };
    env.snapshot = [this] { return bus.snapshot(); };
    env.completed = [this](const Volume& v, const OperationResult&) { reported.push_back(v); };
    // One session on the console without a lock key, which counts as unlocked, so the lock does
    // not hold mounts back.
    env.consoleUsers = [] {
      return std::optional<PL>(PL{PL::Array{dictionaryOf({{"kCGSSessionOnConsoleKey", PL{true}}})}});
    };
    env.fstab = [] { return std::string(); };
    env.mountPolicyStore = [] { return helperkit::MountPolicyStore(); };
    env.mount = [this](Volume v, Access) { return labMount(&calls, "mount " + v.device); };
    env.unmount = [this](Volume v) { return labMount(&calls, "unmount " + v.device); };
    automount = FSKitAutomount::create(runtime, std::move(env));
  }

  // A USB partition disk4sN with an NTFS volume of the given kind.
  std::shared_ptr<LabDisk> ntfsDisk(std::string bsd, std::string kind = "ntfs") {
    auto whole = std::make_shared<LabDisk>();
    // The search starts at index 4 to pass over the "s" inside "disk": for "disk4s1" it finds
    // index 5 and the whole disk becomes "disk4".
    whole->bsd = bsd.substr(0, bsd.find('s', 4));
    whole->desc = dictionaryOf({{"DADeviceProtocol", plText("USB")}, {"DADeviceInternal", PL{false}}});
    auto d = std::make_shared<LabDisk>();
    d->bsd = bsd;
    d->whole = whole;
    d->desc = dictionaryOf({{"DAVolumeKind", plText(kind)},
                            {"DAVolumeUUID", plText("514e5446-5300-4000-abcd-0123456789ef")},
                            {"DAVolumeName", plText("Lab")},
                            {"DAMediaSize", PL{int64_t{1} << 30}}});
    return d;
  }
  std::optional<MountDissent> approve(const std::shared_ptr<LabDisk>& d) { return session->approval(d); }
};

// Each case alters a mountable USB disk or the fixture, then checks three results separately. They
// can differ: a disk without a BSD name is still refused to the system, yet there is no device to
// queue or claim.
TEST(AutomountCoordinatorTest, DissentsOnlyForModuleVolumesAndQueuesTheProvisionalVolume) {
  struct Case {
    std::string name;
    std::function<void(CoordinatorFixture&, LabDisk&)> setup;
    bool dissent, queued, claimed;
  };
  const std::vector<Case> cases = {
      {"ntfs on usb", [](CoordinatorFixture&, LabDisk&) {}, true, true, true},
      {"qntfs kind", [](CoordinatorFixture& f, LabDisk& d) { d.desc = f.ntfsDisk("disk4s1", "qntfs")->desc; }, true,
       true, true},
      {"other kind", [](CoordinatorFixture& f, LabDisk& d) { d.desc = f.ntfsDisk("disk4s1", "exfat")->desc; }, false,
       false, false},
      {"whole disk is an image",
       [](CoordinatorFixture&, LabDisk& d) { d.whole->desc = dictionaryOf({{"DADeviceModel", plText("Disk Image")}}); },
       false, false, false},
      {"kext engine chosen", [](CoordinatorFixture& f, LabDisk&) { f.engine = E::kext; }, false, false, false},
      {"fskit not offered", [](CoordinatorFixture& f, LabDisk&) { f.engines = {E::kext}; }, false, false, false},
      {"no BSD name", [](CoordinatorFixture&, LabDisk& d) { d.bsd.reset(); }, true, false, false},
      // The system mounts it itself; the queue still keeps the volume (parked).
      {"automount not allowed", [](CoordinatorFixture& f, LabDisk&) { f.enabled = false; }, false, true, false},
  };
  for (const Case& c : cases) {
    // A new fixture for each case keeps claims, queue and engine settings from leaking into the
    // next one.
    SCOPED_TRACE(c.name);
    CoordinatorFixture f;
    ASSERT_TRUE(f.automount);
    auto disk = f.ntfsDisk("disk4s1");
    c.setup(f, *disk);
    auto answer = f.approve(disk);
    EXPECT_EQ(answer.has_value(), c.dissent);
    if (answer) {
      EXPECT_EQ(answer->status, 0xF8DA0008u);
      EXPECT_EQ(answer->message, "Marrowby Drive mounts this volume through FSKit");
      EXPECT_EQ(answer->message.size(), 47u);
    }
    // The queued volume is built from the disk description alone: the UUID is in upper case
    // although the description has it in lower case, and the type is "quillmere" rather than the
    // described kind.
    Volume expected("514E5446-5300-4000-ABCD-0123456789EF", "Lab", Connection::of(Connection::Kind::usb), "disk4s1",
                    int64_t{1} << 30, std::nullopt, MountState::unmounted, std::nullopt, std::nullopt, "NTFS",
                    "quillmere");
    EXPECT_EQ(f.automount->contains(expected), c.queued);
    EXPECT_EQ(f.automount->isClaimed("disk4s1"), c.claimed);
    f.executor.runUntilIdle();
    // A claimed device leads to exactly one mount. The parked volume of the "automount not
    // allowed" case stays queued without one.
    EXPECT_EQ(f.calls.size(), c.claimed ? 1u : 0u);
    if (c.claimed) {
      EXPECT_EQ(f.reported.at(0), expected);
    }
  }
}

// Follows one claim through each way it can end. The steps share one fixture and one running
// clock, so their order and the exact times matter.
TEST(AutomountCoordinatorTest, ClaimsAreReleasedAfterTheMountPathOrTheLastRoundOrOnDisappearance) {
  CoordinatorFixture f;
  auto disk = f.ntfsDisk("disk4s1");
  ASSERT_TRUE(f.approve(disk));
  // A second approval for the same device replaces the claim (and its watch).
  ASSERT_TRUE(f.approve(disk));
  EXPECT_EQ(f.claims, (std::vector<std::string>{"claim disk4s1", "unclaim disk4s1", "claim disk4s1"}));
  f.clock.advance(3s);
  // Edits the description in place, on the same disk object that was approved, so that the
  // coordinator's watch finds the new path when it next reads it.
  auto& d = disk->desc.value;
  std::get<PL::Dictionary>(d).keys.push_back("DAVolumePath");
  std::get<PL::Dictionary>(d).values.push_back(plText("/Volumes/Lab"));
  f.clock.advance(1s);  // the watch sees the path at the next round
  // The path is seen at 4 s and the claim is kept for 5 s more: at 8.999 s it still holds, and the
  // next millisecond releases it.
  f.clock.advance(4999ms);
  EXPECT_TRUE(f.automount->isClaimed("disk4s1"));
  f.clock.advance(1ms);
  EXPECT_FALSE(f.automount->isClaimed("disk4s1"));
  EXPECT_EQ(f.claims.back(), "unclaim disk4s1");

  // Never mounted: released after 600 one-second rounds.
  auto never = f.ntfsDisk("disk5s1");
  ASSERT_TRUE(f.approve(never));
  // The limit is tested from both sides: still claimed after 599 s, released at 600 s.
  f.clock.advance(599s);
  EXPECT_TRUE(f.automount->isClaimed("disk5s1"));
  f.clock.advance(1s);
  EXPECT_FALSE(f.automount->isClaimed("disk5s1"));

  // Disappearing while claimed: released at once and the queue forgets the device.
  f.calls.clear();
  auto gone = f.ntfsDisk("disk6s1");
  f.automount->manualAction(Volume("514E5446-5300-4000-ABCD-0123456789EF", "Lab", {}, "disk6s1", 0, std::nullopt, MountState::unmounted, std::nullopt,
                                   std::nullopt, "NTFS", "ntfs"));
  ASSERT_TRUE(f.approve(gone));  // a new approval clears the device's handled-by-hand mark
  EXPECT_EQ(f.automount->queue().pending().count("disk6s1"), 1u);
  EXPECT_TRUE(f.automount->isClaimed("disk6s1"));
  f.session->disappeared(gone);
  EXPECT_FALSE(f.automount->isClaimed("disk6s1"));
  EXPECT_TRUE(f.automount->queue().pending().empty());
  // The device vanished before its mount could start, so running the executor now must not produce
  // a call.
  f.executor.runUntilIdle();
  EXPECT_TRUE(f.calls.empty());
  EXPECT_EQ(f.claims.back(), "unclaim disk6s1");

  // Teardown releases claims and unregisters the handlers.
  ASSERT_TRUE(f.approve(f.ntfsDisk("disk7s1")));
  // Claims are released before the handlers are unregistered, hence the last two log entries in
  // that order. The log belongs to the fixture and can still be read after the coordinator is
  // gone.
  f.automount.reset();
  EXPECT_EQ(f.claims.back(), "unregistered");
  EXPECT_EQ(f.claims.at(f.claims.size() - 2), "unclaim disk7s1");
}

// Checks which volumes found at start-up are queued, and that a volume mounted by another driver
// is unmounted before it is mounted again.
TEST(AutomountCoordinatorTest, StartUpReconcile) {
  using M = MountState;
  auto vol = [](std::string device, std::string type, M state, std::optional<E> by = std::nullopt) {
    Volume v("ID-" + device, "Lab", Connection::of(Connection::Kind::usb), device, 0, std::nullopt, state,
             std::nullopt, std::nullopt, "NTFS", std::move(type));
    v.mountedBy = by;
    return v;
  };
  CoordinatorFixture f;
  f.automount->reconcile({});
  EXPECT_TRUE(f.automount->queue().pending().empty());
  Volume manual = vol("disk9s1", "ntfs", M::unmounted);
  // Marks the device as handled by hand first; otherwise disk9s1, an unmounted "ntfs" volume just
  // like disk2s1, would be queued as well.
  f.automount->manualAction(manual);
  f.automount->reconcile({
      vol("disk2s1", "ntfs", M::unmounted),            // mount
      vol("disk3s1", "NTFS", M::unmounted),            // not exact: left
      vol("disk4s1", "ntfs", M::mounted),              // system driver: remount
      vol("disk5s1", "quillmere", M::mounted),         // kernel extension: remount
      vol("disk6s1", "qntfs", M::mounted, E::fskit),   // already ours
      vol("disk7s1", "ntfs", M::mounted, E::fskit),    // already ours
      manual,                                          // handled by hand
  });
  // A reference to the live queue, so the entries are copied into text before the executor runs
  // and changes it.
  const auto& pending = f.automount->queue().pending();
  std::vector<std::string> queued;
  for (const auto& [device, p] : pending) queued.push_back(device + (p.reconcile ? " remount" : ""));
  EXPECT_EQ(queued, (std::vector<std::string>{"disk2s1", "disk4s1 remount", "disk5s1 remount"}));
  f.executor.runUntilIdle();
  // Devices are worked through one after another: both steps for disk4s1 finish before disk5s1 is
  // touched.
  EXPECT_EQ(f.calls, (std::vector<std::string>{"mount disk2s1", "unmount disk4s1", "mount disk4s1",
                                               "unmount disk5s1", "mount disk5s1"}));
}

TEST(AutomountCoordinatorTest, NoSessionNoCoordinatorAndConsoleLockRules) {
  async::ManualExecutor executor;
  async::VirtualClock clock{executor};
  async::Runtime runtime{executor, clock};
  FSKitAutomount::Environment env;
  // A null session makes create return null instead of a coordinator that could not receive
  // approvals.
  env.openSession = [] { return std::unique_ptr<ArbitrationSession>(); };
  EXPECT_EQ(FSKitAutomount::create(runtime, env), nullptr);

  // Builds one console session entry; nullopt leaves the key out, which differs from a key holding
  // false.
  auto session = [](std::optional<PL> onConsole, std::optional<PL> locked) {
    std::vector<std::pair<std::string, PL>> e;
    if (onConsole) e.emplace_back("kCGSSessionOnConsoleKey", *onConsole);
    if (locked) e.emplace_back("CGSSessionScreenIsLocked", *locked);
    return dictionaryOf(std::move(e));
  };
  const PL yes{true}, no{false};
  struct Case {
    std::string name;
    std::optional<PL> users;
    bool locked;
  };
  // Missing information is judged in two ways. Without an identifiable console session the answer
  // is locked, but a console session whose lock key is absent or not a Boolean counts as unlocked.
  // In the mixed case the first entry is off the console and the second holds the text "yes"
  // instead of a Boolean, so the third decides: unlocked, whatever the fourth says.
  for (const Case& c : std::vector<Case>{
           {"console locked", PL{PL::Array{session(yes, yes)}}, true},
           {"console unlocked", PL{PL::Array{session(yes, no)}}, false},
           {"no lock key", PL{PL::Array{session(yes, std::nullopt)}}, false},
           {"lock not a Boolean", PL{PL::Array{session(yes, plText("1"))}}, false},
           {"first on-console session decides",
            PL{PL::Array{session(no, yes), session(plText("yes"), yes), session(yes, no), session(yes, yes)}}, false},
           {"nobody on the console", PL{PL::Array{session(no, no)}}, true},
           {"empty", PL{PL::Array{}}, true},
           {"no property", std::nullopt, true},
           {"not an array", plText("x"), true},
       }) {
    EXPECT_EQ(consoleScreenLocked(c.users), c.locked) << c.name;
  }
}

}  // namespace
}  // namespace qm::core
