// The model's automount wiring (the coordinator's life, readiness changes
// reaching it, its completions) and the gated Spotlight and mount
// preference changes, on a manual executor and a virtual clock.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <thread>

#include "QuillmereCore/app_model.h"
#include "QuillmereCore/engine_settings.h"
#include "QuillmereCore/mock_backend.h"
#include "QuillmereCore/testing/stub_backend.h"

namespace qm::core {
namespace app_model_automount_test {
namespace {

using async::AsyncStream;
using PL = helperkit::PropertyList;
using Kind = ReadinessState::Kind;

// Shaped as a UUID because the model refuses a mount preference for any other id: the "id is not a
// UUID" case below swaps in disk4s1 and expects a refusal. Mount policies, settling marks and the
// sets of changes in flight are all looked up by this value.
constexpr const char* kUUID = "514E5446-5300-4000-ABCD-0123456789EF";

Volume ntfsVolume(MountState state = MountState::unmounted, std::string id = kUUID) {
  return testing::labNtfsVolume(std::move(id), state);
}

// A live backend that answers at once from what the test set, except the
// calls the test holds.
class ScriptedLive final : public testing::StubBackend {
 public:
  using StubBackend::StubBackend;
  // Copied out at each listing. Changing it here alters nothing in the model until the model lists
  // again, so tests follow a change with refresh() or with an action that lists by itself.
  std::vector<Volume> list;
  std::optional<std::string> listFailure;
  int listings = 0;
  std::vector<std::string> calls;
  // One answer serves mounts, unmounts, policy and Spotlight changes alike. Listings and
  // spotlightStatus() do not look at it, so a refused change can still be followed by a good
  // status read.
  OperationStatus answerStatus = OperationStatus::success;
  std::optional<MDCode> answerCode;
  SpotlightState spotlight = SpotlightState::on;
  // Holds only setMountPolicy() and setSpotlight(). Mounts, unmounts and status reads answer at
  // once even while it is set.
  bool holdChanges = false;
  std::vector<AsyncStream<int>::Continuation> gates;
  std::vector<AsyncStream<std::vector<Volume>>::Continuation> observers;
  std::vector<AsyncStream<DiskArrivalEvent>::Continuation> arrivals;

  Task<std::vector<Volume>> listVolumes() override {
    // Counted before the failure is thrown, so a listing that fails is still a listing made.
    listings++;
    if (listFailure) throw std::runtime_error(*listFailure);
    co_return list;
  }
  AsyncStream<std::vector<Volume>> observeVolumes() override {
    // The continuation is kept but no test yields to it, so volumes reach the model through
    // listVolumes(), or through applyVolumes() where a test calls it.
    return AsyncStream<std::vector<Volume>>::make(runtime().executor(), [&](const auto& k) { observers.push_back(k); });
  }
  AsyncStream<DiskArrivalEvent> observeDiskArrivals() override {
    return AsyncStream<DiskArrivalEvent>::make(runtime().executor(), [&](const auto& k) { arrivals.push_back(k); });
  }
  Task<OperationResult> mount(Volume, FileSystemEngine engine, Access access, bool) override {
    // The engine and the access go into the text, so one comparison with "mount fskit rw" checks
    // both. The volume and the last flag are not recorded.
    calls.push_back(std::string("mount ") + (engine == FileSystemEngine::fskit ? "fskit " : "kext ") +
                    (access == Access::readWrite ? "rw" : "ro"));
    co_return answer("mounted");
  }
  Task<OperationResult> unmount(Volume v) override {
    calls.push_back("unmount " + v.device);
    co_return answer("unmounted");
  }
  Task<OperationResult> setMountPolicy(Volume, MountPolicy policy) override {
    // Logged before the wait, so a test can see that a held change has already reached the
    // backend.
    calls.push_back("policy " + std::string(helperkit::rawValue(policy)));
    co_await held();
    co_return answer("policy stored");
  }
  Task<OperationResult> setSpotlight(Volume, bool on) override {
    calls.push_back(on ? "spotlight on" : "spotlight off");
    co_await held();
    co_return answer("spotlight changed");
  }
  Task<SpotlightState> spotlightStatus(Volume) override {
    calls.push_back("spotlight status");
    co_return spotlight;
  }

  void release() {
    // The gates are moved out before any is woken, since a call that reaches held() during the
    // loop would add to the vector being walked. Tests run the executor afterwards to let the
    // woken calls finish.
    auto g = std::move(gates);
    gates.clear();
    for (auto& c : g) c.yield(1);
  }

 private:
  OperationResult answer(std::string summary) {
    // Any status but success, a warning included, gives exit code 1. The diagnostic code is set
    // apart from it and goes out with whatever status was chosen.
    OperationResult r(std::move(summary), answerStatus == OperationStatus::success ? 0 : 1, "", answerStatus);
    r.code = answerCode;
    return r;
  }
  Task<void> held() {
    // The flag is read once, on entry. Clearing holdChanges later does not free a call that
    // already waits; only release() does.
    if (!holdChanges) co_return;
    auto s = AsyncStream<int>::make(runtime().executor(), [&](const auto& k) { gates.push_back(k); });
    auto g = co_await s.next();
    (void)g;
  }
};

// Makes the end of a session visible: letting go of it shows as an empty approval handler, which
// is logged. Handlers that are set, claims and unclaims leave no trace.
struct RecordingSession final : ArbitrationSession {
  // Points into the fixture and has to be set before the session is handed over, because clearing
  // the handler writes through it without a null check.
  std::vector<std::string>* log = nullptr;
  void setMountApproval(ApprovalHandler h) override {
    if (!h) log->push_back("unregistered");
  }
  void setDiskDisappeared(DisappearedHandler) override {}
  void claim(const std::shared_ptr<ArbitrationDisk>&) override {}
  void unclaim(const std::shared_ptr<ArbitrationDisk>&) override {}
};

class RecordingSensors final : public AppModel::Sensors {
 public:
  explicit RecordingSensors(std::vector<std::string>* log) : log_(log) {}
  void start(const std::vector<std::string>&) override {}
  void stop() override {}
  void noteHelperFailure(std::optional<MDCode> code) override {
    // A failure without a code is not logged, so the log holds just those failures that named one,
    // such as "failure MD-H113".
    if (code) log_->push_back(std::string("failure ") + std::string(helperkit::rawValue(*code)));
  }

 private:
  std::vector<std::string>* log_;
};

// The defaults are the conditions under which a coordinator is made, so a test names only what it
// changes. The struct stands outside the fixture because member initializers of a nested class
// cannot be used in a default argument of the class around it.
struct AutomountSetup {
  bool live = true;
  bool selfTest = false;
  bool injected = false;
  bool environment = true;
  bool managesHelper = false;
  FileSystemEngine engine = FileSystemEngine::fskit;
};

// Member order matters: the clock needs the executor and the runtime needs both. The model comes
// last and so is destroyed first, while the logs and policies that its callbacks reach through the
// captured pointer still exist. For the same reason a fixture must stay where it was built.
struct AutomountFixture {
  async::ManualExecutor executor;
  async::VirtualClock clock{executor};
  async::Runtime runtime{executor, clock};
  helperkit::MemoryPreferencesStore defaults{"app"};
  std::string folder;
  // One entry for each live backend made or injected, oldest first. It stays empty when the model
  // runs on the demo backend.
  std::vector<std::shared_ptr<ScriptedLive>> lives;
  // Copied into a backend at the moment that backend is made. Set it before start() or before a
  // switch to live; to change what an existing backend lists, set live().list instead.
  std::vector<Volume> nextList{ntfsVolume()};
  std::vector<std::string> sessionLog;
  std::vector<std::string> sensorLog;
  std::vector<std::string> reports;  // "module on" / "module off" told to the helper
  int sessionsOpened = 0;
  bool screenLocked = false;
  helperkit::MountPolicyStore policies;
  // Filled in when the model asks for the wake stream, so a test yields to it only after start().
  AsyncStream<WakeEvent>::Continuation wake;
  std::shared_ptr<AppModel> model;

  using Setup = AutomountSetup;

  explicit AutomountFixture(Setup setup = Setup()) {
    // A writable array, not a string literal, because mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/appautomount.XXXXXX";
    folder = mkdtemp(tmpl);
    defaults.set(setup.live, "useRealVolumes");
    defaults.set(true, "loginItemOffered");  // no start-at-login note in the activity
    EngineSettings::store(setup.engine, defaults);
    AppModel::Options o;
    o.makeLiveBackend = [this] {
      lives.push_back(std::make_shared<ScriptedLive>(runtime));
      lives.back()->list = nextList;
      return lives.back();
    };
    // With both delays at zero the demo backend does not depend on a test moving the virtual
    // clock.
    o.makeDemoBackend = [this] { return MockBackend::make(runtime, {.delayScale = 0, .initialLoadDelay = 0}); };
    // The same scripted backend as the live one, but handed over ready-made. The list is taken
    // here, in the constructor, so a later change of nextList does not reach it.
    if (setup.injected) {
      lives.push_back(std::make_shared<ScriptedLive>(runtime));
      lives.back()->list = nextList;
      o.backend = lives.back();
    }
    o.selfTest = setup.selfTest;
    o.managesHelper = setup.managesHelper;
    o.loginItem = std::make_shared<testing::EnabledLoginItem>();
    o.makeSensors = [this](AppModel::SensorSources) -> std::unique_ptr<AppModel::Sensors> {
      return std::make_unique<RecordingSensors>(&sensorLog);
    };
    o.activityPath = folder + "/activity.json";
    o.runBlocking = testing::runJobInline;
    o.availableEngines = [] { return std::vector<FileSystemEngine>{FileSystemEngine::kext, FileSystemEngine::fskit}; };
    o.wakeStream = [this] { return AsyncStream<WakeEvent>::make(executor, [this](const auto& c) { wake = c; }); };
    o.mountedProductVolumes = [] { return std::vector<std::string>{"/media/Lab"}; };
    o.reportModuleEnabled = [this](bool on) { reports.push_back(on ? "module on" : "module off"); };
    // Without an environment no coordinator is made. Tests of completions and preferences use that
    // to keep automount's own mounts out of the calls and the activity they compare.
    if (setup.environment) {
      o.automountEnvironment = [this] {
        FSKitAutomount::Environment env;
        env.openSession = [this]() -> std::unique_ptr<ArbitrationSession> {
          sessionsOpened++;
          auto s = std::make_unique<RecordingSession>();
          s->log = &sessionLog;
          return s;
        };
        // Answers with a list of one session that is on the console. The lock flag is read anew at
        // each call, so a test can unlock the screen halfway through.
        env.consoleUsers = [this] {
          PL::Dictionary d;
          // Keys and values are paired by position, so the two lists must keep the same order and
          // length.
          d.keys = {"kCGSSessionOnConsoleKey", "CGSSessionScreenIsLocked"};
          d.values = {PL{true}, PL{screenLocked}};
          return std::optional<PL>(PL{PL::Array{PL{std::move(d)}}});
        };
        env.fstab = [] { return std::string(); };
        // Returns a copy, so a policy changed in the fixture is seen at the next call and not by a
        // store already handed out.
        env.mountPolicyStore = [this] { return policies; };
        return env;
      };
    }
    model = AppModel::make(runtime, defaults, std::move(o));
  }
  ~AutomountFixture() {
    // A start's update check comes back to the executor from a thread.
    for (int i = 0; i < 2000 && model->updateCheckPending(); i++) {
      // A real sleep, since moving the virtual clock does not help a thread along. The wait is
      // bounded: 2000 rounds of at least a millisecond, so about two seconds or more, after which
      // teardown goes on even if the check is still pending.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      executor.runUntilIdle();
    }
    runtime.shutdown();
    std::filesystem::remove_all(folder);
  }

  void publishReady(std::initializer_list<ReadinessFactID> ids) {
    for (ReadinessFactID id : ids) model->readiness().publish(id, ReadinessState::ready());
  }
  // Everything automount waits for.
  void allReady() {
    publishReady({ReadinessFactID::moduleBundled, ReadinessFactID::helperRegistration, ReadinessFactID::helperLink,
                  ReadinessFactID::moduleEnabled, ReadinessFactID::updateChannel, ReadinessFactID::appBundleCurrent,
                  ReadinessFactID::tccRemovable});
  }
  void run(double s = 0) {
    // Run before the clock moves, so that tasks just made ready can set their timers and have the
    // advance count for them. The second run carries out what the advance made due. With no
    // argument this only drains ready work.
    executor.runUntilIdle();
    clock.advance(async::seconds(s));
    executor.runUntilIdle();
  }
  void go(Task<void> t) {
    // The handle is dropped and the clock does not move, so a task that waits for a gate or a
    // timer is left in flight. Tests rely on this to look at a change that has begun but not
    // finished.
    async::spawn(runtime, std::move(t));
    executor.runUntilIdle();
  }
  void start() { go(model->start()); }
  // Needs at least one backend in lives. A reference taken from it stays valid after a switch,
  // because lives keeps the older backends too, but it then names a backend no longer in use.
  ScriptedLive& live() { return *lives.back(); }
};

std::vector<std::string> activityTitles(const AppModel& m) {
  std::vector<std::string> out;
  for (const ActivityEntry& e : m.activity()) out.push_back(e.title);
  return out;
}

TEST(AppModelAutomountTest, TheCoordinatorIsMadeOnlyForALiveBackendWithTheModuleBundled) {
  struct Case {
    std::string name;
    AutomountFixture::Setup setup;
    bool bundled;
    bool made;
  };
  const Case cases[] = {
      {"live, bundled", {}, true, true},
      {"module not bundled", {}, false, false},
      {"demo", {.live = false}, true, false},
      {"self-test", {.selfTest = true}, true, false},
      {"injected backend", {.injected = true}, true, false},
      {"no arbitration service", {.environment = false}, true, false},
  };
  // Each case starts from the same ready facts and differs from the first in one condition, so a
  // coordinator that is missing can be put down to that condition.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AutomountFixture f(c.setup);
    f.allReady();
    if (!c.bundled) f.model->readiness().publish(ReadinessFactID::moduleBundled, ReadinessState::notReady("missing"));
    f.start();
    f.run(2);
    EXPECT_EQ(f.model->automount() != nullptr, c.made);
    EXPECT_EQ(f.sessionsOpened, c.made ? 1 : 0);
    // Only a made coordinator mounts what the first listing showed.
    EXPECT_EQ(!f.lives.empty() && !f.live().calls.empty(), c.made);
  }
}

TEST(AppModelAutomountTest, TheFirstListingIsMountedAsTheMountPreferenceSays) {
  struct Case {
    std::optional<MountPolicy> policy;
    std::vector<std::string> calls;
    std::vector<std::string> activity;
  };
  const Case cases[] = {
      {std::nullopt, {"mount fskit rw"}, {"Lab mounted"}},
      {MountPolicy::readOnly, {"mount fskit ro"}, {"Lab mounted"}},
      {MountPolicy::off, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.policy ? std::string(helperkit::rawValue(*c.policy)) : "none");
    AutomountFixture f;
    // setting() gives back the changed store, so the result is assigned. This is done before
    // start(), as the first pass already has to find the preference.
    if (c.policy) f.policies = f.policies.setting(*c.policy, kUUID);
    f.allReady();
    // Taken before start() so that the comparison at the end spans the whole start. It has to rise
    // by at least three, also for the policy "off", where the coordinator works but mounts
    // nothing.
    const int revision = f.model->automountRevision();
    f.start();
    f.run(2);
    EXPECT_EQ(f.live().calls, c.calls);
    EXPECT_EQ(activityTitles(*f.model), c.activity);
    if (!c.calls.empty()) {
      EXPECT_EQ(f.model->activity().back().kind, OperationKind::mount);
      EXPECT_EQ(f.model->automountSettling().count(kUUID), 1u);
      EXPECT_GE(f.live().listings, 2);  // listed again after the mount
    }
    EXPECT_GT(f.model->automountRevision(), revision + 2);  // the coordinator's changes, not only start-up's
  }
}

TEST(AppModelAutomountTest, ABackendSwitchDropsTheCoordinatorAndItsWatchAndLiveMakesThemAgain) {
  AutomountFixture f;
  f.allReady();
  f.start();
  f.run(2);
  ASSERT_NE(f.model->automount(), nullptr);
  ASSERT_NE(f.model->readinessWatch(), nullptr);

  f.go(f.model->startBackend(false));
  EXPECT_EQ(f.model->automount(), nullptr);
  EXPECT_EQ(f.model->readinessWatch(), nullptr);
  EXPECT_EQ(f.sessionLog, (std::vector<std::string>{"unregistered"}));  // the session was let go
  // A readiness change with nothing listening changes nothing.
  f.model->readiness().publish(ReadinessFactID::helperLink, ReadinessState::notReady("gone"));
  f.publishReady({ReadinessFactID::helperLink});
  // Long enough for the check a second after an event and for the safety tick, which the watch
  // tests below reach with a run of 60. A watch left behind would have acted by now.
  f.run(61);
  EXPECT_EQ(f.model->automount(), nullptr);

  // Replaced before the switch, because the new live backend copies the list when it is made.
  f.nextList = {ntfsVolume(MountState::mounted)};
  f.go(f.model->startBackend(true));
  f.run(2);
  EXPECT_NE(f.model->automount(), nullptr);
  EXPECT_NE(f.model->readinessWatch(), nullptr);
  EXPECT_EQ(f.sessionsOpened, 2);
}

TEST(AppModelAutomountTest, ReadinessChangesReachTheCoordinatorAndTheHelperHearsOfTheModule) {
  AutomountFixture f({.managesHelper = true});
  f.allReady();
  // Overrides what allReady() has just published: the latest state of a fact is the one that
  // counts.
  f.model->readiness().publish(ReadinessFactID::moduleEnabled, ReadinessState::notReady("off"));
  f.start();
  f.run(2);
  ASSERT_NE(f.model->automount(), nullptr);
  EXPECT_TRUE(f.live().calls.empty()) << "mounted while the module was off";
  // Starting with the module off is not reported; the helper hears only of changes after that.
  EXPECT_EQ(f.reports, (std::vector<std::string>{}));

  // On: the parked volume is mounted, and the helper is told once the
  // watch let automount go on.
  f.publishReady({ReadinessFactID::moduleEnabled});
  // The executor has not run since the fact was published, so nothing may have been told yet. The
  // report comes with the check a second later, together with the mount.
  EXPECT_TRUE(f.reports.empty());
  f.run(1);
  EXPECT_EQ(f.live().calls, (std::vector<std::string>{"mount fskit rw"}));
  EXPECT_EQ(f.reports, (std::vector<std::string>{"module on"}));

  // Off: told at once.
  f.model->readiness().publish(ReadinessFactID::moduleEnabled, ReadinessState::notReady("off"));
  // No time passes here, which shows that switching off does not wait for the one-second check as
  // switching on does.
  f.run();
  EXPECT_EQ(f.reports, (std::vector<std::string>{"module on", "module off"}));
}

TEST(AppModelAutomountTest, MountsHeldWhileTheScreenIsLockedGoOnAtTheNextActiveEvent) {
  AutomountFixture f;
  f.screenLocked = true;
  f.allReady();
  f.start();
  f.run(2);
  ASSERT_NE(f.model->automount(), nullptr);
  EXPECT_TRUE(f.live().calls.empty());
  // Unlocking by itself tells the model nothing. It is the active event below that makes automount
  // read the console session again and go on.
  f.screenLocked = false;
  f.wake.yield(WakeEvent::active);
  f.run(1);
  EXPECT_EQ(f.live().calls, (std::vector<std::string>{"mount fskit rw"}));
}

TEST(AppModelAutomountTest, AVolumeThatLeavesTheListLeavesTheQueue) {
  AutomountFixture f;
  f.allReady();
  f.model->readiness().publish(ReadinessFactID::moduleEnabled, ReadinessState::notReady("off"));
  f.start();
  f.run(2);
  ASSERT_NE(f.model->automount(), nullptr);
  ASSERT_TRUE(f.model->automount()->contains(ntfsVolume()));  // parked until the module is on
  // Changes only what the backend would answer. The volume leaves the queue once refresh() has
  // read the empty list.
  f.live().list = {};
  f.go(f.model->refresh());
  EXPECT_FALSE(f.model->automount()->contains(ntfsVolume()));
  f.publishReady({ReadinessFactID::moduleEnabled});
  // Covers the check a second after the event and the safety tick, so a mount from either would
  // show up in calls.
  f.run(61);
  EXPECT_TRUE(f.live().calls.empty());
}

TEST(AppModelAutomountTest, AnUninstallUnmountTellsAutomountItWasDoneByHand) {
  AutomountFixture f;
  Volume ours = ntfsVolume(MountState::mounted);
  ours.mountedBy = FileSystemEngine::fskit;  // nothing for the start-up pass to remount
  f.nextList = {ours};
  f.allReady();
  f.start();
  f.run(2);
  ASSERT_NE(f.model->automount(), nullptr);
  // Makes sure that the start left no calls, so that the one compared below can only come from the
  // uninstall.
  ASSERT_TRUE(f.live().calls.empty());
  // Spawned directly and not through go(), because the test needs the handle to see that the task
  // has ended.
  auto unmount = async::spawn(f.runtime, f.model->unmountForUninstall());
  f.run();
  ASSERT_TRUE(unmount.done());
  EXPECT_EQ(f.live().calls, (std::vector<std::string>{"unmount disk4s1"}));
  // A volume unmounted by hand is remembered by its id together with its device, not by the id
  // alone.
  EXPECT_EQ(f.model->automount()->queue().manual().count({kUUID, "disk4s1"}), 1u);
}

TEST(AppModelAutomountTest, CompletionsAreTitledAndOnlyTheCurrentGenerationsCount) {
  AutomountFixture f({.environment = false});
  f.start();
  f.run();
  struct Case {
    std::string name;
    OperationStatus status;
    bool cancelled;
    MountState state;
    std::string title, output;
    std::string expected;
    bool settles;
  };
  // Cancelled wins over a success status. A title that came with the result is kept only when the
  // volume was mounted before, as in a remount; the "x" of the read-only case is replaced. An
  // interrupted mount settles although it did not succeed, while a failed or cancelled one and a
  // remount do not.
  const Case cases[] = {
      {"mounted", OperationStatus::success, false, MountState::unmounted, "", "", "Lab mounted", true},
      {"read-only", OperationStatus::warning, false, MountState::unmounted, "x", "", "Lab mounted read-only", true},
      {"failed", OperationStatus::failed, false, MountState::unmounted, "", "", "Mount failed", false},
      {"interrupted", OperationStatus::interrupted, false, MountState::unmounted, "", "", "Mount interrupted", true},
      {"cancelled", OperationStatus::success, true, MountState::unmounted, "", "", "Mount cancelled", false},
      {"repaired", OperationStatus::success, false, MountState::unmounted, "", "Checked.\nRepaired and mounted.\n",
       "Lab repaired and mounted", true},
      {"remount keeps its title", OperationStatus::success, false, MountState::mounted, "Remounted through the module",
       "", "Remounted through the module", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one volume id. Without this the mark left by "mounted" would still be there
    // when "failed" expects none.
    f.model->setAutomountSettling({});
    OperationResult r("done", 0, c.output, c.status, c.title);
    r.cancelled = c.cancelled;
    Volume v = ntfsVolume(c.state);
    f.model->automountCompleted(v, r, f.model->generation());
    ASSERT_FALSE(f.model->activity().empty());
    EXPECT_EQ(f.model->activity().back().title, c.expected);
    EXPECT_EQ(f.model->activity().back().kind, OperationKind::mount);
    EXPECT_EQ(f.model->automountSettling().count(kUUID), c.settles ? 1u : 0u);
  }
  // Repaired: the summary says why.
  f.model->automountCompleted(ntfsVolume(), OperationResult("done", 0, "Repaired and mounted.", OperationStatus::success),
                              f.model->generation());
  EXPECT_NE(f.model->activity().back().result->summary.find("not disconnected cleanly"), std::string::npos);

  // The helper did not answer: the sensors hear the code.
  OperationResult unreachable("no helper", 1, "", OperationStatus::failed);
  unreachable.code = MDCode::H113;
  f.model->automountCompleted(ntfsVolume(), unreachable, f.model->generation());
  EXPECT_EQ(f.model->activity().back().code, MDCode::H113);

  // An older generation's completion leaves nothing.
  const size_t before = f.model->activity().size();
  // A fresh UUID cannot match the model's current generation, so this completion looks like one
  // from a backend that has since been replaced.
  f.model->automountCompleted(ntfsVolume(), OperationResult("done", 0, "", OperationStatus::success), randomUUID());
  EXPECT_EQ(f.model->activity().size(), before);
}

// The watch on its own.

struct WatchFixture {
  async::ManualExecutor executor;
  async::VirtualClock clock{executor};
  async::Runtime runtime{executor, clock};
  // The bus dates its events from the virtual clock, the same time the watch is given, so ages and
  // delays follow run() and not the real time of day.
  ReadinessBus bus{[this] { return now(); }};
  std::vector<std::string> reconciles;
  std::vector<std::string> changes;
  std::shared_ptr<ReadinessAutomountWatch> watch;

  Date now() const { return Date(std::chrono::duration<double>(clock.wallNow().time_since_epoch())); }
  WatchFixture() {
    // Published before the watch exists, so these first events do not appear in changes and the
    // counts in the tests start from nothing.
    for (ReadinessFactID id : automountRequiredFacts()) bus.publish(id, ReadinessState::ready());
    ReadinessAutomountWatch::Callbacks cb;
    cb.changed = [this](const ReadinessEvent& e) { changes.push_back(std::string(rawValue(e.id))); };
    cb.reconcile = [this](AutomountRetryTrigger t) -> Task<void> {
      reconciles.push_back(t == AutomountRetryTrigger::safety ? "safety" : "event");
      co_return;
    };
    watch = ReadinessAutomountWatch::make(runtime, bus, std::move(cb), now(), [this] { return now(); });
    watch->start();
  }
  ~WatchFixture() {
    // Let go while the runtime is still working and before the bus and the logs its callbacks use
    // are destroyed.
    watch.reset();
    runtime.shutdown();
  }
  void run(double s) {
    executor.runUntilIdle();
    clock.advance(async::seconds(s));
    executor.runUntilIdle();
  }
  void flip(ReadinessFactID id) {
    // Two events per flip, with the fact ready again at the end, so a flip makes changes without
    // leaving the check blocked.
    bus.publish(id, ReadinessState::notReady("x"));
    bus.publish(id, ReadinessState::ready());
  }
};

TEST(ReadinessAutomountWatchTest, MarksCoalesceIntoOneCheckASecondLater) {
  WatchFixture f;
  f.flip(ReadinessFactID::helperLink);
  f.run(0.3);
  f.flip(ReadinessFactID::moduleEnabled);
  f.flip(ReadinessFactID::tccRemovable);
  // The second counts from the first mark, at 0. At 0.9 nothing has run; at 1.1, after the next
  // step, one check has. Had the marks at 0.3 started the wait again, it would come only at 1.3.
  // Three flips of two events give the six changes.
  f.run(0.6);
  EXPECT_TRUE(f.reconciles.empty());
  f.run(0.2);
  EXPECT_EQ(f.reconciles, (std::vector<std::string>{"event"}));
  EXPECT_EQ(f.changes.size(), 6u);  // every event, the not-ready ones too
  f.run(5);
  EXPECT_EQ(f.reconciles.size(), 1u);

  // A safety mark is not lowered by a later event.
  f.watch->markDirty(AutomountRetryTrigger::safety);
  f.flip(ReadinessFactID::helperLink);
  f.run(1);
  EXPECT_EQ(f.reconciles, (std::vector<std::string>{"event", "safety"}));
}

TEST(ReadinessAutomountWatchTest, WhatMarksNothingAndWhatBlocks) {
  WatchFixture f;
  for (ReadinessFactID id : {ReadinessFactID::helperActivity, ReadinessFactID::disks, ReadinessFactID::setup,
                             ReadinessFactID::moduleBundled}) {
    f.flip(id);
  }
  f.run(2);
  EXPECT_TRUE(f.reconciles.empty());
  EXPECT_FALSE(f.watch->dirty());

  // A blocked check calls nothing; the safety tick checks again.
  f.bus.publish(ReadinessFactID::helperLink, ReadinessState::notReady("gone"));
  f.watch->markDirty(AutomountRetryTrigger::event);
  f.run(1);
  EXPECT_TRUE(f.reconciles.empty());
  // The channel goes down before the link comes back, so there is no moment at which everything is
  // ready. The link's return leads to a check that still finds a blocker.
  f.bus.publish(ReadinessFactID::updateChannel, ReadinessState::notReady("busy"));
  f.bus.publish(ReadinessFactID::helperLink, ReadinessState::ready());  // still blocked by the channel
  f.run(2);
  EXPECT_TRUE(f.reconciles.empty());
  f.bus.publish(ReadinessFactID::updateChannel, ReadinessState::ready());
  f.run(1);
  EXPECT_EQ(f.reconciles, (std::vector<std::string>{"event"}));
  f.run(60);
  EXPECT_EQ(f.reconciles, (std::vector<std::string>{"event", "safety"}));

  // Stopped: unsubscribed, nothing more.
  f.watch->stop();
  EXPECT_FALSE(f.watch->subscribed());
  // Saved because the flips above have already filled the list; what matters is that it no longer
  // grows, even over 120 seconds.
  const size_t changes = f.changes.size();
  f.flip(ReadinessFactID::helperLink);
  f.run(120);
  EXPECT_EQ(f.changes.size(), changes);
  EXPECT_EQ(f.reconciles.size(), 2u);
}

// Spotlight and the mount preference.

struct PolicyFixture : AutomountFixture {
  // The volume is listed as mounted because Spotlight can be changed only on a mounted one. No
  // readiness facts are published here, and the preferences can still be changed until a test
  // turns admission on.
  PolicyFixture() : AutomountFixture({.environment = false}) {
    nextList = {ntfsVolume(MountState::mounted)};
    start();
    run();
  }
  // A copy of the model's first volume as it is now, so tests may alter it freely. It throws if
  // the list is empty.
  Volume listed() const { return model->volumes().at(0); }
};

TEST(AppModelPolicyTest, ABlockedChangeIsReportedOnceAndNeverReachesTheBackend) {
  PolicyFixture f;
  // Reads the Spotlight state first. Without a known state the change would be refused anyway, and
  // the test would not show that readiness is what blocks it.
  f.go(f.model->refreshSpotlight(f.listed()));
  f.model->setReadinessAdmissionForTesting(true);
  f.model->readiness().publish(ReadinessFactID::helperLink, ReadinessState::notReady("gone"));
  f.live().calls.clear();
  EXPECT_FALSE(f.model->canChangeMountPolicy(f.listed()));
  EXPECT_FALSE(f.model->canChangeSpotlight(f.listed()));
  EXPECT_TRUE(f.model->activity().empty());  // asking records nothing

  f.go(f.model->setMountPolicy(f.listed(), MountPolicy::readOnly));
  ASSERT_EQ(f.model->activity().size(), 1u);
  EXPECT_TRUE(f.model->activityPresented());
  f.go(f.model->setSpotlight(f.listed(), false));
  EXPECT_EQ(f.model->activity().size(), 2u);
  EXPECT_TRUE(f.live().calls.empty());
}

TEST(AppModelPolicyTest, AMountPreferenceChangeRunsOncePerVolumeAndListsAgain) {
  PolicyFixture f;
  ScriptedLive& b = f.live();
  ASSERT_TRUE(f.model->canChangeMountPolicy(f.listed()));

  // The preference it already has: no call.
  f.go(f.model->setMountPolicy(f.listed(), MountPolicy::readWrite));
  EXPECT_TRUE(b.calls.empty());

  // In flight: the volume cannot be changed again; the answer lists anew.
  b.holdChanges = true;
  const int listings = b.listings;
  Volume changed = f.listed();
  changed.mountPolicy = MountPolicy::readOnly;
  b.list = {changed};
  f.go(f.model->setMountPolicy(f.listed(), MountPolicy::readOnly));
  EXPECT_EQ(f.model->policyChanging(), (std::set<std::string>{kUUID}));
  EXPECT_FALSE(f.model->canChangeMountPolicy(f.listed()));
  // Asked while the first change is held. It is dropped, not queued: after the release, "policy
  // ro" is still the only call.
  f.go(f.model->setMountPolicy(f.listed(), MountPolicy::off));
  b.release();
  f.run();
  EXPECT_EQ(b.calls, (std::vector<std::string>{"policy ro"}));
  EXPECT_TRUE(f.model->policyChanging().empty());
  EXPECT_EQ(b.listings, listings + 1);
  EXPECT_EQ(f.listed().mountPolicy, MountPolicy::readOnly);
  EXPECT_TRUE(f.model->activity().empty());

  // Refused, and the list cannot be read: both are shown.
  b.holdChanges = false;
  // The two failures go to different places: the refused change to the activity, the failed
  // listing to readError(). Only the refusal carries a code, so the sensors hear of one failure.
  b.answerStatus = OperationStatus::failed;
  b.answerCode = MDCode::H113;
  b.listFailure = "helper gone";
  f.go(f.model->setMountPolicy(f.listed(), MountPolicy::off));
  EXPECT_EQ(activityTitles(*f.model), (std::vector<std::string>{"Could not change mount preference for Lab"}));
  EXPECT_EQ(f.model->activity().back().code, MDCode::H113);
  EXPECT_EQ(f.model->readError(), std::optional<std::string>("Could not read volumes: helper gone"));
  EXPECT_EQ(f.sensorLog, (std::vector<std::string>{"failure MD-H113"}));
}

TEST(AppModelPolicyTest, WhenAMountPreferenceCannotBeChanged) {
  struct Case {
    std::string name;
    // May change the volume that is asked about, the model behind it, or both. It runs on a
    // fixture that has already started.
    std::function<void(PolicyFixture&, Volume&)> setup;
  };
  const std::vector<Case> cases = {
      {"id is not a UUID", [](PolicyFixture&, Volume& v) { v.id = "disk4s1"; }},
      {"not an NTFS volume", [](PolicyFixture&, Volume& v) { v.fileSystemType = "exfat"; }},
      {"not listed", [](PolicyFixture&, Volume& v) { v.id = "00000000-0000-4000-8000-000000000000"; }},
      {"busy", [](PolicyFixture& f, Volume& v) {
         v.state = MountState::busy;
         f.model->applyVolumes({v});
       }},
      {"kext driver not running", [](PolicyFixture& f, Volume&) {
         EngineSettings::store(FileSystemEngine::kext, f.defaults);
         f.model->refreshEngines();
       }},
      {"list unreadable", [](PolicyFixture& f, Volume&) {
         f.live().listFailure = "gone";
         f.go(f.model->refresh());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PolicyFixture f;
    Volume v = f.listed();
    // Shows that the volume could be changed before the setup ran, so the refusal afterwards comes
    // from the setup. A new fixture for each case keeps one setup from reaching the next.
    ASSERT_TRUE(f.model->canChangeMountPolicy(v));
    c.setup(f, v);
    EXPECT_FALSE(f.model->canChangeMountPolicy(v));
  }
}

TEST(AppModelPolicyTest, SpotlightChangesNeedAKnownStateAndAFailureIsShown) {
  PolicyFixture f;
  ScriptedLive& b = f.live();
  EXPECT_FALSE(f.model->canChangeSpotlight(f.listed()));  // no state read yet
  f.go(f.model->refreshSpotlight(f.listed()));
  EXPECT_EQ(f.model->spotlightStates().at(kUUID), SpotlightState::on);
  ASSERT_TRUE(f.model->canChangeSpotlight(f.listed()));

  // A state answered for a volume that moved meanwhile is dropped.
  b.spotlight = SpotlightState::off;
  Volume old = f.listed();
  // The listed volume has another mount point, so the "off" answered for this one must not replace
  // the stored "on".
  old.mountPoint = "/media/Old";
  f.go(f.model->refreshSpotlight(old));
  EXPECT_EQ(f.model->spotlightStates().at(kUUID), SpotlightState::on);

  // Not mounted: unknown at once, and no change offered.
  Volume away = ntfsVolume(MountState::unmounted);
  f.go(f.model->refreshSpotlight(away));
  EXPECT_EQ(f.model->spotlightStates().at(kUUID), SpotlightState::unknown);
  // Asked for the mounted volume, yet refused: the state is stored by id, and the refresh for the
  // unmounted copy has just made it unknown.
  EXPECT_FALSE(f.model->canChangeSpotlight(f.listed()));
  // Reads the state again, which is now "off", and so makes a change possible. The request below
  // asks for "off" as well and still reaches the backend, unlike a mount preference that is
  // already set.
  f.go(f.model->refreshSpotlight(f.listed()));

  b.calls.clear();
  b.holdChanges = true;
  b.answerStatus = OperationStatus::failed;
  f.go(f.model->setSpotlight(f.listed(), false));
  EXPECT_EQ(f.model->spotlightChanging(), (std::set<std::string>{kUUID}));
  EXPECT_FALSE(f.model->canChangeSpotlight(f.listed()));
  b.release();
  f.run();
  // The state is read again even after a failed change, so what is shown afterwards is the
  // backend's answer and not the value asked for.
  EXPECT_EQ(b.calls, (std::vector<std::string>{"spotlight off", "spotlight status"}));
  EXPECT_TRUE(f.model->spotlightChanging().empty());
  EXPECT_EQ(f.model->spotlightStates().at(kUUID), SpotlightState::off);
  EXPECT_EQ(activityTitles(*f.model), (std::vector<std::string>{"Could not change Spotlight indexing for Lab"}));
}

}  // namespace
}  // namespace app_model_automount_test
}  // namespace qm::core
