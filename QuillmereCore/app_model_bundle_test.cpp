// The app model when the app bundle on disk is replaced, volumes an update
// left unmounted, the engine picker with the file-system bundle, the
// updater's relaunch and helper-status callbacks, automount's notices and
// access request, and the "disks" fact; on a manual executor and a virtual
// clock.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <thread>

#include "QuillmereCore/app_model.h"
#include "QuillmereCore/engine_settings.h"
#include "QuillmereCore/mock_backend.h"
#include "QuillmereCore/testing/stub_backend.h"

namespace qm::core {
namespace app_model_bundle_test {
namespace {

using async::AsyncStream;
using PL = helperkit::PropertyList;
using EnableAnswer = std::pair<FSKitModuleEnablement::Result, std::optional<MDCode>>;

// Serves as the volume's id as well: the notices recorded below are compared with text that ends
// in this value.
constexpr const char* kLabUUID = "514E5446-5300-4000-ABCD-0123456789AB";

// Unmounted by default, so automount finds something to mount. A test that wants a start without a
// mount passes mounted or changes the list.
Volume labVolume(MountState state = MountState::unmounted) { return testing::labNtfsVolume(kLabUUID, state); }

// A live backend answering at once from what the test set.
class BundleLive final : public testing::StubBackend {
 public:
  using StubBackend::StubBackend;
  // Answer to the next listing. The fixture fills it when the backend is made, and relist()
  // replaces it later.
  std::vector<Volume> list;
  // While set, listVolumes() throws this text; resetting it lets the next listing succeed again.
  std::optional<std::string> listFailure;
  // Only mount() adds to this, so an empty vector means that no mount was tried on this backend.
  std::vector<std::string> calls;
  // Empty makes mount() succeed. A code makes it answer failed, with exit code 1 and this code
  // attached.
  std::optional<MDCode> mountCode;
  bool policyBreaksListing = false;  // the listing after a preference change fails
  // One entry for each observation the model opened. relist() yields to all of them, and a
  // non-empty vector proves that the start got as far as observing.
  std::vector<AsyncStream<std::vector<Volume>>::Continuation> observers;

  Task<std::vector<Volume>> listVolumes() override {
    if (listFailure) throw std::runtime_error(*listFailure);
    co_return list;
  }
  AsyncStream<std::vector<Volume>> observeVolumes() override {
    return AsyncStream<std::vector<Volume>>::make(runtime().executor(), [&](const auto& k) { observers.push_back(k); });
  }
  AsyncStream<DiskArrivalEvent> observeDiskArrivals() override {
    // The continuation is dropped and no arrival is ever yielded, so volumes reach the model
    // through listings only.
    return AsyncStream<DiskArrivalEvent>::make(runtime().executor(), [](const auto&) {});
  }
  Task<OperationResult> mount(Volume, FileSystemEngine, Access, bool) override {
    // Recorded before the result is built, so a mount that fails counts as well.
    calls.push_back("mount");
    OperationResult r("mount answered", mountCode ? 1 : 0, "",
                      mountCode ? OperationStatus::failed : OperationStatus::success);
    r.code = mountCode;
    co_return r;
  }
  Task<OperationResult> setMountPolicy(Volume, MountPolicy) override {
    // The preference change itself still succeeds. The failure is set here so that it hits the
    // listing that follows, not one made earlier.
    if (policyBreaksListing) listFailure = "helper gone";
    co_return OperationResult("stored", 0, "", OperationStatus::success);
  }
  int fsBundleRequests = 0;
  std::optional<std::string> fsBundleRefusal;
  Task<void> reconcileFSBundle() override {
    // Counted before the refusal is thrown, so a refused request still shows up as one request.
    fsBundleRequests++;
    if (fsBundleRefusal) throw std::runtime_error(*fsBundleRefusal);
    co_return;
  }
};

// Drops the handlers it is given, so no approval question and no disappearance ever comes from it.
// Automount in these tests moves only through listings, readiness facts, wake events and direct
// calls.
struct SilentSession final : ArbitrationSession {
  void setMountApproval(ApprovalHandler) override {}
  void setDiskDisappeared(DisappearedHandler) override {}
  void claim(const std::shared_ptr<ArbitrationDisk>&) override {}
  void unclaim(const std::shared_ptr<ArbitrationDisk>&) override {}
};

// Stands in for the updater's channel. It keeps the hook the model installs, so a test can hand
// over volume records itself and look at the answer.
class ChannelRecorder final : public AppModel::UpdateChannel {
 public:
  VolumesNotBack hook;
  int handled = 0;
  void start() override {}
  void restartToUpdate() override {}
  Task<void> check() override { co_return; }
  void setVolumesNotBack(VolumesNotBack h) override { hook = std::move(h); }
  // Counts how often the model asks the channel to deal with volumes that did not come back.
  void handleVolumesNotBack() override { handled++; }
};

// Records what the model would tell the user. The flags are set by the test and decide how the
// access questions are answered.
class NoticeRecorder final : public AppModel::AutomountNotices {
 public:
  std::vector<std::string> finished;  // "<title> <volume id> real=<0|1>"
  int requests = 0;
  // Answer to accessRequestRunning(); when true, the model must not start a request of its own.
  bool running = false;
  bool grant = true;
  void automountFinished(const OperationResult& r, const std::string& id, bool real) override {
    // A mount of the lab volume in live mode gives "Lab mounted <id> real=1", where the first part
    // is the title of the result the model passes, not text made here.
    finished.push_back(r.title + " " + id + " real=" + (real ? "1" : "0"));
  }
  bool accessRequestRunning() const override { return running; }
  Task<bool> requestRemovableAccess(Volume) override {
    requests++;
    co_return grant;
  }
};

// Counts the update checks that reach the app bundle on disk; a build
// other than the running one makes the updater relaunch.
class CountingSource final : public UpdateSource {
 public:
  int asked = 0;
  // Empty means no update was found. The relaunch test puts build 801 here, against the running
  // build 800.
  std::optional<UpdatePackage> package;
  Task<std::optional<UpdatePackage>> newest() override {
    asked++;
    co_return package;
  }
};

// Choices that must be known before the model is built. The tests fill them with designated
// initializers, which C++ accepts only in declaration order, so moving a member breaks those
// calls.
struct BundleSetup {
  bool live = true;
  FileSystemEngine engine = FileSystemEngine::fskit;
  std::vector<FileSystemEngine> engines{FileSystemEngine::kext, FileSystemEngine::fskit};
  // The model's reconciliation hook; without it the backend is asked.
  bool reconcileHook = true;
  bool selfTest = false;
};

// Owns everything the model runs on. The options capture this, so the model is declared last:
// members are destroyed in reverse order, and the fixture lets go of the model before the
// executor, the clock and the recorders its callbacks use. The executor comes first because the
// clock and the runtime are built from it.
struct BundleFixture {
  async::ManualExecutor executor;
  async::VirtualClock clock{executor};
  async::Runtime runtime{executor, clock};
  helperkit::MemoryPreferencesStore defaults{"app"};
  std::string folder;
  std::vector<std::shared_ptr<BundleLive>> lives;
  // Copied into a live backend at the moment it is made, so it must be set before start(). To
  // change the list of a running backend use relist().
  std::vector<Volume> nextList{labVolume()};
  bool screenLocked = false;
  bool operationPending = false;
  std::vector<EnableAnswer> enableAnswers;  // the n-th attempt's answer; past the end: already enabled
  // Includes the attempt made at start-up, so tests compare with a count taken after the start or
  // allow for that first one.
  int enableAttempts = 0;
  std::vector<std::string> reconciles;      // engines asked for, in order
  std::vector<std::string> logLines;        // "<category>: <line>"
  // While true, each reconciliation through the hook stops at a gate of its own and stays there
  // until the test yields to it.
  bool holdReconcile = false;
  std::optional<std::string> makeRefuse;    // what the live backends' bundle request throws
  std::vector<AsyncStream<int>::Continuation> reconcileGates;
  int relaunches = 0;
  std::shared_ptr<ChannelRecorder> channel = std::make_shared<ChannelRecorder>();
  std::shared_ptr<NoticeRecorder> notices = std::make_shared<NoticeRecorder>();
  std::shared_ptr<CountingSource> source = std::make_shared<CountingSource>();
  // Assigned only when the model opens its wake stream, so a test may yield to it only after the
  // start.
  AsyncStream<WakeEvent>::Continuation wake;
  std::shared_ptr<AppModel> model;

  explicit BundleFixture(BundleSetup setup = BundleSetup()) {
    // mkdtemp writes the final name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/appbundle.XXXXXX";
    folder = mkdtemp(tmpl);
    // The preferences are stored before the model is made at the end of the constructor, so that
    // it finds them already in place.
    defaults.set(setup.live, "useRealVolumes");
    defaults.set(true, "loginItemOffered");
    EngineSettings::store(setup.engine, defaults);
    AppModel::Options o;
    // A model can make more than one live backend, for example when startBackend(true) is called
    // again. All are kept, and live() returns the newest.
    o.makeLiveBackend = [this] {
      lives.push_back(std::make_shared<BundleLive>(runtime));
      lives.back()->list = nextList;
      lives.back()->fsBundleRefusal = makeRefuse;
      return lives.back();
    };
    o.makeDemoBackend = [this] { return MockBackend::make(runtime, {.delayScale = 0, .initialLoadDelay = 0}); };
    o.managesHelper = true;
    o.loginItem = std::make_shared<testing::EnabledLoginItem>();
    o.activityPath = folder + "/activity.json";
    o.runBlocking = testing::runJobInline;
    // The list is copied into the lambda because setup is a constructor parameter and is gone by
    // the time the model asks.
    o.availableEngines = [engines = setup.engines] { return engines; };
    // Read through this at each call, so a test can set the flag after the start and the next
    // engine choice sees it.
    o.operationPending = [this] { return operationPending; };
    o.wakeStream = [this] { return AsyncStream<WakeEvent>::make(executor, [this](const auto& c) { wake = c; }); };
    o.mountedProductVolumes = [] { return std::vector<std::string>{}; };
    o.moduleBundled = [] { return true; };
    o.enableModule = [this] {
      // The old count is the index: the first call takes answer 0 and leaves the count at 1. With
      // four answers set, the fifth call has index 4 and gets the default, already enabled with no
      // code.
      const size_t n = static_cast<size_t>(enableAttempts++);
      return n < enableAnswers.size()
                 ? enableAnswers[n]
                 : EnableAnswer{{FSKitModuleEnablement::Result::Kind::alreadyEnabled, {}}, std::nullopt};
    };
    // The build the process counts as running. replacedBy() reports the same number as
    // launchBuild, so "812" on disk is a different build.
    o.productBuild = 800;
    o.bundleUpdateSource = [this] { return source; };
    // Only counted. The process lives on, which lets a test see what the model still does after
    // asking for the relaunch.
    o.relaunch = [this](bool) { relaunches++; };
    o.makeChannel = [this](AppModel::ChannelNotify) { return channel; };
    o.automountNotices = notices;
    o.selfTest = setup.selfTest;
    o.log = [this](const std::string& category, const std::string& line) { logLines.push_back(category + ": " + line); };
    // Without the hook this option stays unset, and the request goes to the live backend's
    // reconcileFSBundle() instead.
    if (setup.reconcileHook) o.reconcileFSBundle = [this](FileSystemEngine e) -> Task<void> {
      // Noted before the gate, so a reconciliation that is being held is already visible in the
      // list.
      reconciles.push_back(e == FileSystemEngine::fskit ? "fskit" : "kext");
      if (holdReconcile) {
        auto gate = AsyncStream<int>::make(executor, [this](const auto& c) { reconcileGates.push_back(c); });
        (void)co_await gate.next();
      }
    };
    o.automountEnvironment = [this] {
      FSKitAutomount::Environment env;
      env.openSession = [] { return std::make_unique<SilentSession>(); };
      env.consoleUsers = [this] {
        PL::Dictionary d;
        // Keys and values pair up by position: the session is on the console, and the second value
        // says whether its screen is locked. screenLocked is read on each call, so a test can
        // unlock in the middle of a run.
        d.keys = {"kCGSSessionOnConsoleKey", "CGSSessionScreenIsLocked"};
        d.values = {PL{true}, PL{screenLocked}};
        return std::optional<PL>(PL{PL::Array{PL{std::move(d)}}});
      };
      env.fstab = [] { return std::string(); };
      env.mountPolicyStore = [] { return helperkit::MountPolicyStore(); };
      return env;
    };
    // Last step, after all options are set, since they are moved into the model here.
    model = AppModel::make(runtime, defaults, std::move(o));
  }
  ~BundleFixture() {
    // The order matters. A pending update check still returns to the executor from a thread, so it
    // is waited for before the runtime shuts down. The folder holding the activity file goes last,
    // when nothing should be running that writes to it.
    settle();
    runtime.shutdown();
    std::filesystem::remove_all(folder);
  }

  // Everything automount waits for, the bundle on disk included.
  void allReady() {
    // Published by hand, so these facts do not depend on the machine. A test that needs one of
    // them missing publishes that fact again afterwards, and the later value counts.
    for (ReadinessFactID id : {ReadinessFactID::moduleBundled, ReadinessFactID::helperRegistration,
                               ReadinessFactID::helperLink, ReadinessFactID::moduleEnabled,
                               ReadinessFactID::updateChannel, ReadinessFactID::appBundleCurrent,
                               ReadinessFactID::tccRemovable}) {
      model->readiness().publish(id, ReadinessState::ready());
    }
  }
  void replacedBy(const std::string& build) {
    // Both parts are needed: the state "gone" stops automount, and a numeric diskBuild starts the
    // enabling attempts.
    model->readiness().publish(ReadinessFactID::appBundleCurrent, ReadinessState::gone(),
                               {{"diskBuild", build}, {"launchBuild", "800"}});
  }
  void run(double s = 0) {
    // Queued work runs first so that it can set its timers before the time moves; the second drain
    // runs what those timers made due. With 0 seconds this just empties the queue.
    executor.runUntilIdle();
    clock.advance(async::seconds(s));
    executor.runUntilIdle();
  }
  void go(Task<void> t) {
    // Does not wait for the task to finish. One that needs time or a gate stays suspended until a
    // later run() or yield.
    async::spawn(runtime, std::move(t));
    executor.runUntilIdle();
  }
  void start() { go(model->start()); }
  // Work that comes back to the executor from a thread: up to 5 s.
  template <typename Pred>
  bool waitFor(Pred done) {
    // Sleeps in real time and leaves the virtual clock alone, so waiting here does not set off any
    // of the model's timers.
    for (int i = 0; i < 5000 && !done(); i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      executor.runUntilIdle();
    }
    // Asked once more after the loop, so the caller can tell success from running out of time.
    return done();
  }
  // A start's update check comes back to the executor from a thread.
  void settle() {
    // Gives up without an error after the same number of rounds. Tests call it before they take a
    // baseline of the update checks.
    for (int i = 0; i < 5000 && model->updateCheckPending(); i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      executor.runUntilIdle();
    }
  }
  // Valid only once a live backend exists. Demo mode never makes one, so tests for that mode look
  // at lives instead.
  BundleLive& live() { return *lives.back(); }
  // A list change the backend reports; the model lists again.
  void relist(std::vector<Volume> list) {
    // The new list must be in place before the yield. What is yielded is an empty vector, and the
    // volumes reach the model through its own listVolumes() call.
    live().list = std::move(list);
    for (auto& o : live().observers) o.yield({});
    run();
  }
  std::vector<std::string> titles() const {
    std::vector<std::string> out;
    for (const ActivityEntry& e : model->activity()) out.push_back(e.title);
    return out;
  }
};

// Expected for the answer "enabled" only; a module found already enabled adds no such line.
constexpr const char* kEnabledAgain = "FSKit module enabled again after the app was replaced.";

// The four scripted answers cover the start-up and the three attempts for build 812. Attempts for
// later builds run past the end of the list and get "already enabled".
TEST(AppModelBundleTest, AReplacedBundleStopsAutomountForGoodAndEnablesTheModuleThreeTimesPerBuild) {
  BundleFixture f;
  f.enableAnswers = {{{FSKitModuleEnablement::Result::Kind::alreadyEnabled, {}}, std::nullopt},  // at start-up
                     {{FSKitModuleEnablement::Result::Kind::enabled, {}}, std::nullopt},
                     {{FSKitModuleEnablement::Result::Kind::alreadyEnabled, {}}, std::nullopt},
                     {{FSKitModuleEnablement::Result::Kind::failed, "Could not enable FSKit module: denied"},
                      MDCode::M127}};
  // A volume that is mounted already gives the start nothing to do, so the backend's calls must
  // stay empty through the whole test.
  f.nextList = {labVolume(MountState::mounted)};
  f.allReady();
  f.start();
  f.run(2);
  ASSERT_NE(f.model->automount(), nullptr);
  ASSERT_EQ(f.enableAttempts, 1);
  // The start's own update check has to be counted before the baseline is taken, or it would look
  // like the check caused by the replacement.
  f.settle();
  const int asked = f.source->asked;

  f.replacedBy("812");
  f.run();
  EXPECT_TRUE(f.model->automountBuildReplaced());
  EXPECT_EQ(f.source->asked, asked + 1) << "one update check after the replacement";
  // A volume that turns up now is not mounted, whatever readiness says.
  f.relist({labVolume(MountState::mounted), [] {
              // Unmounted, and on a physical disk of its own, so it is a new candidate for a mount
              // and not a second sight of the lab volume.
              Volume v = labVolume();
              v.id = "other";
              v.device = "disk5s1";
              v.physicalDisk = "disk5";
              return v;
            }()});
  f.go(f.model->reconcileAutomount(AutomountRetryTrigger::event));
  // False means that automount may not go on. The test at the end of the next case table shows the
  // opposite answer for a ready fact.
  EXPECT_FALSE(f.model->handleAppBundleReplaced());

  // Attempts 5 s, then 20 s and 60 s after the attempt before; a success
  // does not end the sequence.
  f.run(4.9);
  EXPECT_EQ(f.enableAttempts, 1);
  f.run(0.1);
  EXPECT_EQ(f.enableAttempts, 2);
  f.run(19.9);
  EXPECT_EQ(f.enableAttempts, 2);
  f.run(0.1);
  EXPECT_EQ(f.enableAttempts, 3);
  f.run(60);
  EXPECT_EQ(f.enableAttempts, 4);
  const std::vector<std::string> titles = f.titles();
  // Of the four answers only the second is "enabled", so the line appears once, though two others
  // found the module enabled.
  EXPECT_EQ(std::count(titles.begin(), titles.end(), kEnabledAgain), 1);
  EXPECT_EQ(f.model->activity().back().title, "Could not enable FSKit module: denied");
  EXPECT_EQ(f.model->activity().back().code, MDCode::M127);

  // The same build again starts nothing; the stop and the check are once.
  f.model->readiness().publish(ReadinessFactID::appBundleCurrent, ReadinessState::gone(),
                               {{"diskBuild", "812"}, {"launchBuild", "800"}, {"seen", "again"}});
  // The extra "seen" detail makes the published fact differ from the one before while the build
  // stays 812. Only a new build may start a new sequence.
  EXPECT_FALSE(f.model->handleAppBundleReplaced());
  // Well beyond the 85 s a sequence takes, so a second one for 812 would have shown all its
  // attempts.
  f.run(200);
  EXPECT_EQ(f.enableAttempts, 4);
  EXPECT_EQ(f.source->asked, asked + 1);
  EXPECT_TRUE(f.live().calls.empty());

  // The fact turning ready again does not bring automount back in this
  // process.
  f.model->readiness().publish(ReadinessFactID::appBundleCurrent, ReadinessState::ready());
  f.run(2);
  EXPECT_FALSE(f.model->handleAppBundleReplaced());
  f.go(f.model->reconcileAutomount(AutomountRetryTrigger::event));
  f.run(61);
  EXPECT_TRUE(f.live().calls.empty());

  // Build 813 half-way through its sequence is overtaken by 814.
  f.replacedBy("813");
  // Enough for the first attempt for 813, the fifth in all. Its next one would be due 20 s later.
  f.run(5);
  EXPECT_EQ(f.enableAttempts, 5);
  f.replacedBy("814");
  f.run(5);
  EXPECT_EQ(f.enableAttempts, 6);
  f.run(20);
  f.run(60);
  f.run(100);
  // Five attempts so far plus three for 814, at 5, 25 and 85 s after it appeared. Had the two left
  // for 813 run as well, the count would be 10.
  EXPECT_EQ(f.enableAttempts, 8) << "what was left of 813's sequence ran on, or 814 went unnoticed";
  EXPECT_TRUE(f.live().calls.empty());
}

// Shows that the two effects are decided apart. The state "gone" alone stops automount, while
// enabling the module again also needs a disk build that reads as a whole number within 64 bits.
TEST(AppModelBundleTest, WhatABundleFactStartsWhenItIsReplaced) {
  struct Case {
    std::string name;
    BundleSetup setup;
    std::optional<std::string> diskBuild;
    bool stops;
    bool reenables;
  };
  const Case cases[] = {
      {"a build number", {}, "812", true, true},
      {"a signed build number", {}, "+812", true, true},
      {"not a number", {}, "81x2", true, false},
      {"an empty build", {}, "", true, false},
      {"beyond 64 bits", {}, "99999999999999999999", true, false},
      {"no build detail", {}, std::nullopt, true, false},
      // Nothing observes the bundle for the demo backend.
      {"demo mode", {.live = false}, "812", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BundleFixture f(c.setup);
    f.allReady();
    f.start();
    f.run(2);
    // The attempt made at start-up is taken off, so the comparison below counts only what the
    // replacement caused.
    const int attempts = f.enableAttempts;
    ReadinessDetail detail{{"launchBuild", "800"}};
    // Left out altogether in the "no build detail" case, which is not the same input as an empty
    // string.
    if (c.diskBuild) detail["diskBuild"] = *c.diskBuild;
    f.model->readiness().publish(ReadinessFactID::appBundleCurrent, ReadinessState::gone(), detail);
    // Longer than the 85 s of a full sequence, so all three attempts are in, or none was going to
    // come.
    f.run(100);
    EXPECT_EQ(f.model->automountBuildReplaced(), c.stops);  // whatever the detail says
    EXPECT_EQ(f.enableAttempts - attempts, c.reenables ? 3 : 0);
  }
  // A fact that is merely not known blocks without changing anything.
  BundleFixture f;
  f.allReady();
  f.model->readiness().publish(ReadinessFactID::appBundleCurrent, ReadinessState::notReady("checking"));
  // False has two meanings, blocked for now or replaced for good. automountBuildReplaced() tells
  // them apart: here it stays false, and a ready fact then lets automount go on.
  EXPECT_FALSE(f.model->handleAppBundleReplaced());
  EXPECT_FALSE(f.model->automountBuildReplaced());
  f.model->readiness().publish(ReadinessFactID::appBundleCurrent, ReadinessState::ready());
  EXPECT_TRUE(f.model->handleAppBundleReplaced());
}

TEST(AppModelBundleTest, VolumesAnUpdateLeftUnmountedAreMountedOnceReadinessAllows) {
  BundleFixture f;
  // Starts with nothing listed, so the first call of the hook has no volume to match its record
  // with.
  f.nextList = {};
  f.allReady();
  // Overrides the value from allReady(). With the helper out of reach, taking a record over and
  // mounting its volume become two steps that can be checked apart.
  f.model->readiness().publish(ReadinessFactID::helperLink, ReadinessState::notReady("gone"));
  f.start();
  f.run(2);
  ASSERT_NE(f.model->automount(), nullptr);
  ASSERT_TRUE(f.channel->hook) << "the channel's hook is installed by the automount set-up";
  EXPECT_GE(f.channel->handled, 1);

  helperkit::UpdateVolumeRecord record;
  record.device = "disk4s1";
  record.path = "/media/Lab";
  // Nothing listed yet: not taken over, the journal keeps it.
  EXPECT_FALSE(f.channel->hook({record}));

  f.relist({labVolume()});
  EXPECT_TRUE(f.live().calls.empty()) << "a listing alone mounts nothing";
  helperkit::UpdateVolumeRecord stranger = record;
  // Differs from the other record in its device only. The hook gives one answer for the whole
  // batch, and the single mount at the end shows that the extra record caused none.
  stranger.device = "disk9s1";
  EXPECT_TRUE(f.channel->hook({stranger, record}));
  f.run();
  EXPECT_TRUE(f.live().calls.empty()) << "mounted while the helper was out of reach";
  f.model->readiness().publish(ReadinessFactID::helperLink, ReadinessState::ready());
  f.run(2);
  // The restored link is what releases the mount: the record was taken over before, and no further
  // hook call or listing follows.
  EXPECT_EQ(f.live().calls, (std::vector<std::string>{"mount"}));

  // With the kext engine, or without a coordinator, nothing is taken over.
  f.model->chooseEngine(FileSystemEngine::kext);
  EXPECT_FALSE(f.channel->hook({record}));
  BundleFixture demo({.live = false});
  demo.start();
  demo.run(2);
  // Asks the model directly, since the channel's hook is installed by the automount set-up, which
  // demo mode does not go through.
  EXPECT_FALSE(demo.model->automountVolumesNotBack({record}));
}

TEST(AppModelBundleTest, TheEnginePickerStoresTheChoiceAndReconcilesTheBundleForTheNewestEngine) {
  struct Case {
    std::string name;
    BundleSetup setup;
    bool pending;
    FileSystemEngine choice;
    // A change is expected to show in three places: the active engine, the stored setting and one
    // more reconciliation. A refused choice must leave all three as they were.
    bool changes;
  };
  const Case cases[] = {
      {"kext to fskit", {.engine = FileSystemEngine::kext}, false, FileSystemEngine::fskit, true},
      {"fskit to kext", {}, false, FileSystemEngine::kext, true},
      {"the engine in use", {}, false, FileSystemEngine::fskit, false},
      {"an operation waits", {}, true, FileSystemEngine::kext, false},
      {"only one engine offered",
       {.engine = FileSystemEngine::fskit, .engines = {FileSystemEngine::fskit}},
       false,
       FileSystemEngine::kext,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BundleFixture f(c.setup);
    f.allReady();
    f.start();
    f.run(2);
    ASSERT_EQ(f.reconciles.size(), 1u) << "the first start reconciles once";
    const FileSystemEngine before = f.model->activeEngine();
    // Set after the start, so it affects only the choice and not the reconciliation the start
    // makes.
    f.operationPending = c.pending;
    f.model->chooseEngine(c.choice);
    f.run();
    EXPECT_EQ(f.model->activeEngine(), c.changes ? c.choice : before);
    // Reads the preference back the way a new process would, so a choice that changed only the
    // running model would fail here.
    EXPECT_EQ(EngineSettings::activeEngine(f.defaults, f.model->availableEngines()), f.model->activeEngine());
    EXPECT_EQ(f.reconciles.size(), c.changes ? 2u : 1u);
  }

  // Two quick choices: the first one's reconciliation is dropped, and a
  // later backend start does not reconcile again.
  BundleFixture f({.engine = FileSystemEngine::kext});
  f.allReady();
  f.start();
  f.run(2);
  f.model->chooseEngine(FileSystemEngine::fskit);
  // Nothing runs between the two calls, so the first choice's reconciliation is still waiting when
  // the second one replaces it.
  f.model->chooseEngine(FileSystemEngine::kext);
  f.run();
  // The first entry is from the start, the second from the last choice. Had the dropped choice
  // run, "fskit" would stand between them.
  EXPECT_EQ(f.reconciles, (std::vector<std::string>{"kext", "kext"}));
  // Makes another live backend in the same process; the reconciliation at start-up belongs to the
  // first start only.
  f.go(f.model->startBackend(true));
  f.run(2);
  EXPECT_EQ(f.reconciles.size(), 2u);
  // Demo mode has no bundle to reconcile.
  f.go(f.model->startBackend(false));
  f.model->chooseEngine(FileSystemEngine::fskit);
  f.run();
  EXPECT_EQ(f.reconciles.size(), 2u);
}

TEST(AppModelBundleTest, TheStartUpMountsOnlyAfterTheBundleIsInLineWithTheEngine) {
  BundleFixture f;
  // Must be set before the start, because the hook looks at it when the reconciliation begins.
  f.holdReconcile = true;
  f.allReady();
  f.start();
  // Lets 5 s of virtual time pass, so a start that merely waited a while instead of waiting for
  // the reconciliation would have mounted by now.
  f.run(5);
  ASSERT_EQ(f.reconciles, (std::vector<std::string>{"fskit"}));
  EXPECT_TRUE(f.live().calls.empty()) << "mounted before the file-system bundle was reconciled";
  // Either state is fine at this point: no coordinator yet, or one that has not been started.
  EXPECT_FALSE(f.model->automount() != nullptr && f.model->automount()->isRunning());
  // Each held reconciliation waits for a single value, so one yield per gate lets the start go on.
  for (auto& g : f.reconcileGates) g.yield(1);
  f.run(2);
  EXPECT_EQ(f.live().calls, (std::vector<std::string>{"mount"}));
}

TEST(AppModelBundleTest, WithoutAHookTheLiveBackendAsksTheHelperOnceAndAFailureIsLogged) {
  struct Case {
    std::string name;
    BundleSetup setup;
    std::optional<std::string> refusal;
    int requests;  // by the live backend
  };
  const Case cases[] = {
      {"live, engine offered", {.reconcileHook = false}, std::nullopt, 1},
      {"live, the helper refuses", {.reconcileHook = false}, "another action is running", 1},
      {"live, no engine offered", {.engines = {}, .reconcileHook = false}, std::nullopt, 0},
      {"self-test", {.reconcileHook = false, .selfTest = true}, std::nullopt, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BundleFixture f(c.setup);
    // Copied into the backend when the start makes it, so it has to be set between building the
    // fixture and start().
    f.makeRefuse = c.refusal;
    f.allReady();
    f.start();
    f.run(2);
    ASSERT_FALSE(f.lives.empty());
    EXPECT_EQ(f.live().fsBundleRequests, c.requests);
    EXPECT_TRUE(f.reconciles.empty());
    // The line joins the log category, the model's own text and the message of the thrown error.
    // Exactly one such line is wanted, so a repeated one would fail too.
    const bool logged = std::count(f.logLines.begin(), f.logLines.end(),
                                   "fsbundle: file-system bundle reconciliation failed: another action is running") == 1;
    EXPECT_EQ(logged, c.refusal.has_value());
    // The start went on to its observation loop either way.
    EXPECT_FALSE(f.live().observers.empty());
  }
  // Demo mode asks nothing: the start makes no live backend at all, and
  // an engine choice there reconciles nothing.
  BundleFixture demo({.live = false, .reconcileHook = false});
  demo.start();
  demo.run(2);
  demo.model->chooseEngine(FileSystemEngine::kext);
  demo.run();
  EXPECT_TRUE(demo.lives.empty());
}

TEST(AppModelBundleTest, TheUpdatersRelaunchStopsAutomountAndHelperStatusesReportTheDiskUtilityBundle) {
  // Relaunch: a mount held while the screen was locked does not go on in
  // the process that is about to go.
  {
    BundleFixture f;
    // The locked screen keeps the mount in automount's queue, which gives the relaunch something
    // to drop.
    f.screenLocked = true;
    f.allReady();
    f.start();
    f.run(2);
    ASSERT_NE(f.model->automount(), nullptr);
    ASSERT_FALSE(f.model->automount()->queue().pending().empty());
    // The start's own check must end while the source still has no package, so that the relaunch
    // counted below comes from sourceChanged().
    f.settle();
    f.source->package = UpdatePackage{"1.1", 801, std::nullopt, std::nullopt, std::nullopt};
    // The model is passed as a parameter and not captured. The lambda object is gone at the end of
    // this statement, while a coroutine keeps its parameters in its own frame for as long as it is
    // suspended.
    f.go([](std::shared_ptr<AppModel> m) -> Task<void> { (void)co_await m->updater().sourceChanged(); }(f.model));
    // The check passes through a thread, so draining the executor once is not enough.
    ASSERT_TRUE(f.waitFor([&] { return f.relaunches > 0; }));
    EXPECT_EQ(f.relaunches, 1);
    EXPECT_TRUE(f.model->automount()->queue().pending().empty());
    // Unlocking and waking are what would normally let a held mount go ahead, so the empty calls
    // below prove that it was dropped and not just delayed.
    f.screenLocked = false;
    f.wake.yield(WakeEvent::active);
    f.run(2);
    EXPECT_TRUE(f.live().calls.empty());
  }

  // Helper statuses: the Disk Utility line once; while the installer is
  // open every status reconciles, until one reports it installed.
  BundleFixture f;
  f.allReady();
  f.start();
  f.run(2);
  // Baseline that leaves out the reconciliation made by the start.
  const size_t reconciled = f.reconciles.size();
  helperkit::HelperStatus missing;
  missing.personality = helperkit::PersonalityState::missing;
  f.model->updater().onHelperStatus(missing);
  // The same status again must not repeat the line in the activity list.
  f.model->updater().onHelperStatus(missing);
  f.run();
  const std::string line =
      "NTFS in Disk Utility: not installed. Choose “Add NTFS to Disk Utility…” in Settings → General.";
  std::vector<std::string> titles = f.titles();
  EXPECT_EQ(std::count(titles.begin(), titles.end(), line), 1);
  EXPECT_EQ(f.model->personality(), helperkit::PersonalityState::missing);
  // With no installer open, a status that reports the bundle missing is shown but reconciles
  // nothing.
  EXPECT_EQ(f.reconciles.size(), reconciled);

  // From here on a status that still says "missing" causes a reconciliation.
  f.model->setPersonalityInstallerOpened(true);
  f.model->updater().onHelperStatus(missing);
  f.run();
  EXPECT_EQ(f.reconciles.size(), reconciled + 1);
  helperkit::HelperStatus installed;
  installed.personality = helperkit::PersonalityState::installed;
  f.model->updater().onHelperStatus(installed);
  // Neither of the two installed statuses adds a reconciliation; the count stays at the one from
  // the "missing" status above.
  f.model->updater().onHelperStatus(installed);
  f.model->updater().onHelperStatus(std::nullopt);
  f.run();
  EXPECT_EQ(f.reconciles.size(), reconciled + 1);
  // A status that is absent clears what was known, so the model does not go on showing
  // "installed".
  EXPECT_EQ(f.model->personality(), std::nullopt);
}

TEST(AppModelBundleTest, AutomountResultsAreNoticedAndARefusedAccessIsAskedForOnce) {
  BundleFixture f;
  f.allReady();
  f.start();
  f.run(2);
  // The start has mounted the lab volume by itself, which also produced the first notice checked
  // below.
  ASSERT_EQ(f.live().calls.size(), 1u);
  EXPECT_EQ(f.notices->finished, (std::vector<std::string>{std::string("Lab mounted ") + kLabUUID + " real=1"}));

  OperationResult refused("no access", 1, "", OperationStatus::failed);
  // The code is what marks the failure as refused access. The failure further down has no code and
  // is handled as an ordinary one.
  refused.code = MDCode::M129;
  f.model->automountCompleted(labVolume(), refused, f.model->generation());
  // The second refusal arrives before any queued work has run, and still only one request may come
  // of it.
  f.model->automountCompleted(labVolume(), refused, f.model->generation());
  f.run();
  EXPECT_EQ(f.notices->requests, 1);
  EXPECT_EQ(f.notices->finished.size(), 1u) << "a refused access is asked for, not noticed";
  EXPECT_EQ(f.model->activity().back().code, MDCode::M129);

  OperationResult failed("no", 1, "", OperationStatus::failed);
  f.model->automountCompleted(labVolume(), failed, f.model->generation());
  // The title comes from the model and not from the result, whose own title is just "no".
  EXPECT_EQ(f.notices->finished.back(), std::string("Mount failed ") + kLabUUID + " real=1");

  // No request while one runs, in demo mode, or with nothing to ask with.
  struct Case {
    std::string name;
    bool live;
    bool running;
  };
  for (const Case& c : {Case{"a request runs", true, true}, Case{"demo mode", false, false}}) {
    SCOPED_TRACE(c.name);
    BundleFixture g({.live = c.live});
    // Set before the start, so the flag already holds for whatever automount does while starting.
    g.notices->running = c.running;
    g.allReady();
    g.start();
    g.run(2);
    g.model->automountCompleted(labVolume(), refused, g.model->generation());
    g.run();
    EXPECT_EQ(g.notices->requests, 0);
  }
}

TEST(AppModelBundleTest, TheDisksFactFollowsEveryListingAndAMountPreferenceChange) {
  BundleFixture f;
  Volume ours = labVolume(MountState::mounted);
  ours.mountedBy = FileSystemEngine::fskit;  // nothing for automount to do
  f.nextList = {ours};
  f.allReady();
  f.start();
  f.run(2);
  // Fetches the fact anew on each use, so the checks see the latest value and not a copy from
  // before a refresh.
  auto disks = [&] { return f.model->readiness().fact(ReadinessFactID::disks); };
  EXPECT_EQ(disks().state, ReadinessState::ready());
  EXPECT_EQ(disks().detail.at("count"), "1");

  f.live().listFailure = "helper gone";
  f.go(f.model->refresh());
  // Only the state changes on a failed listing. The count describes the list still on show, which
  // is kept.
  EXPECT_EQ(disks().state, ReadinessState::notReady("readError"));
  EXPECT_EQ(disks().detail.at("count"), "1") << "the list shown before stays";

  f.live().listFailure.reset();
  f.live().list = {ours, [] {
                     Volume v = labVolume();
                     v.id = "second";
                     // A second partition on a device of its own, so the count has to rise to 2.
                     v.device = "disk4s2";
                     return v;
                   }()};
  f.go(f.model->refresh());
  EXPECT_EQ(disks().state, ReadinessState::ready());
  EXPECT_EQ(disks().detail.at("count"), "2");

  // A mount preference change lists again and publishes what it found.
  f.live().list = {ours};
  // Checks the precondition first, so that the calls below are real preference changes and not
  // ones the model turns down.
  ASSERT_TRUE(f.model->canChangeMountPolicy(ours));
  f.go(f.model->setMountPolicy(ours, MountPolicy::readOnly));
  EXPECT_EQ(disks().state, ReadinessState::ready());
  EXPECT_EQ(disks().detail.at("count"), "1");
  // The backend accepts the next change and fails the listing after it, which shows that the fact
  // follows the listing and not the answer to the change.
  f.live().policyBreaksListing = true;
  f.go(f.model->setMountPolicy(ours, MountPolicy::off));
  EXPECT_EQ(disks().state, ReadinessState::notReady("readError"));
}

TEST(AppModelBundleTest, RemovableAccessIsProvedByAListedModuleVolumeAndDecidedByAutomountOutcomes) {
  // In demo mode with no facts published, so the value of this fact comes from the steps below and
  // not from a live mount at start-up.
  BundleFixture f({.live = false});
  f.start();
  f.run(2);
  const ReadinessState unknown = ReadinessState::unknown();
  const ReadinessState ready = ReadinessState::ready();
  // The code is part of the state that is compared, so an automount refusal has to publish the
  // reason and the code alike.
  const ReadinessState denied = ReadinessState::notReady("denied", "MD-M129");
  auto tcc = [&] { return f.model->readiness().fact(ReadinessFactID::tccRemovable).state; };
  // Builds a volume that does prove access. Each row changes what matters for its one condition,
  // so a wrong answer points to that condition; without a change the volume is used as it is.
  auto qntfs = [](std::function<void(Volume&)> change = nullptr) {
    Volume v = labVolume(MountState::mounted);
    v.fileSystemType = "qntfs";
    if (change) change(v);
    return v;
  };

  // A listing: looked at only while nobody has said anything yet.
  struct Listed {
    std::string name;
    ReadinessState before;
    Volume volume;
    ReadinessState after;
  };
  const Listed listed[] = {
      {"a mounted module volume", unknown, qntfs(), ready},
      {"mounted through FSKit", unknown,
       qntfs([](Volume& v) {
         v.fileSystemType = "ntfs";
         // The file system type is no longer the module's here, so the engine that mounted the
         // volume has to be enough as proof.
         v.mountedBy = FileSystemEngine::fskit;
       }),
       ready},
      {"mounted by another driver", unknown,
       qntfs([](Volume& v) {
         v.fileSystemType = "ntfs";
         v.mountedBy = FileSystemEngine::kext;
       }),
       unknown},
      {"on a disk image", unknown, qntfs([](Volume& v) { v.connection = Connection::of(Connection::Kind::diskImage); }),
       unknown},
      {"with an image path", unknown, qntfs([](Volume& v) { v.imagePath = "/tmp/lab.img"; }), unknown},
      {"not mounted", unknown, qntfs([](Volume& v) { v.state = MountState::unmounted; }), unknown},
      {"not eligible", unknown, qntfs([](Volume& v) { v.isExternalActionEligible = false; }), unknown},
      {"refused before", denied, qntfs(), denied},
  };
  for (const Listed& c : listed) {
    SCOPED_TRACE(c.name);
    // Sets the starting value for each row, which makes the rows independent of one another and of
    // their order.
    f.model->readiness().publish(ReadinessFactID::tccRemovable, c.before);
    f.model->applyVolumes({c.volume});
    EXPECT_EQ(tcc(), c.after);
  }

  // Automount outcomes, one after the other.
  struct Outcome {
    std::string name;
    OperationStatus status;
    std::optional<MDCode> code;
    bool cancelled;
    Volume volume;
    ReadinessState after;
  };
  // The rows build on each other, because the fact is not reset between them. Failures of another
  // kind, cancelled runs and disk images must leave "denied" standing. A read-only mount then
  // turns it ready, and "refused again" shows that a refusal replaces a ready fact. Moving a row
  // changes what the next ones should expect.
  const Outcome outcomes[] = {
      {"refused access", OperationStatus::failed, MDCode::M129, false, labVolume(), denied},
      {"a failure of another kind", OperationStatus::failed, std::nullopt, false, labVolume(), denied},
      {"cancelled", OperationStatus::success, std::nullopt, true, labVolume(), denied},
      {"mounted from a disk image", OperationStatus::success, std::nullopt, false,
       qntfs([](Volume& v) { v.connection = Connection::of(Connection::Kind::diskImage); }), denied},
      {"mounted read-only", OperationStatus::warning, std::nullopt, false, labVolume(), ready},
      {"refused again", OperationStatus::failed, MDCode::M129, false, labVolume(), denied},
      {"mounted", OperationStatus::success, std::nullopt, false, labVolume(), ready},
  };
  for (const Outcome& c : outcomes) {
    SCOPED_TRACE(c.name);
    // A warning gets exit code 0 like a success, since the volume was mounted, if only for
    // reading.
    OperationResult r("answer", c.status == OperationStatus::failed ? 1 : 0, "", c.status);
    r.code = c.code;
    r.cancelled = c.cancelled;
    f.model->automountCompleted(c.volume, r, f.model->generation());
    EXPECT_EQ(tcc(), c.after);
  }
}

}  // namespace
}  // namespace app_model_bundle_test
}  // namespace qm::core
