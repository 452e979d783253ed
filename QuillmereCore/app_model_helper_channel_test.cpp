// The model's helper registration (made once, moved over from an older
// registration, the stale-job repair 4 s after the first start), its update
// channel (made on first use, started by the model's start only where the
// helper's own updates matter) and the notice hook the channel posts
// through.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <thread>

#include <unistd.h>

#include "QuillmereCore/app_model.h"
#include "QuillmereCore/helper_systemd.h"
#include "QuillmereCore/mock_backend.h"
#include "QuillmereCore/readiness_registration.h"
#include "QuillmereCore/testing/stub_backend.h"

namespace qm::core {
namespace app_model_helper_channel_test {
namespace {

// The helper's unit as the tests' models manage it: written into `folder`.
HelperUnitConfig unitIn(const std::string& folder) {
  HelperUnitConfig unit;
  unit.unitDirectory = folder;
  unit.helperProgram = "/usr/sbin/quillmere-helper";
  unit.allowedUid = 1000;
  // mkdtemp creates the folder for the effective user of the process, so that user is the owner
  // the unit has to name.
  unit.folderOwner = ::geteuid();
  return unit;
}

// Each step of the set-up writes one word into the fixture's log, which lets a test check both the
// order and the number of the calls. The log is borrowed and has to outlive this object. The two
// state queries answer "enabled" and write nothing, so asking them does not disturb a comparison
// of the log.
class RecordingHelperSetup final : public AppModel::HelperSetup {
 public:
  RecordingHelperSetup(std::vector<std::string>* log, bool previous) : log_(log), previous_(previous) {}
  void attach(ReadinessBus& readiness) override {
    // Kept as a bare address, to be compared with the model's own readiness bus.
    attachedTo = &readiness;
    log_->push_back("attach");
  }
  void healStaleJob() override { log_->push_back("heal"); }
  // Fixed at construction. The tests expect "migrate" in the log exactly where this is true.
  bool previousRegistrationActive() const override { return previous_; }
  Task<void> migrate() override {
    log_->push_back("migrate");
    co_return;
  }
  std::string stateName() const override { return "enabled"; }
  Task<std::optional<std::string>> readRegistration() override { co_return std::string("enabled"); }
  Task<void> unregisterService() override {
    log_->push_back("unregister");
    co_return;
  }
  ReadinessBus* attachedTo = nullptr;

 private:
  std::vector<std::string>* log_;
  bool previous_;
};

// Shares the log with the helper set-up. Its words differ from those of the set-up, so one list
// can be counted for either side.
class RecordingChannel final : public AppModel::UpdateChannel {
 public:
  explicit RecordingChannel(std::vector<std::string>* log) : log_(log) {}
  void start() override { log_->push_back("start"); }
  void restartToUpdate() override { log_->push_back("restart"); }
  Task<void> check() override {
    log_->push_back("check");
    co_return;
  }

 private:
  std::vector<std::string>* log_;
};

// Keeps the models that manage the helper away from the user's autostart
// folder.
class InertLoginItem final : public LoginItemService {
 public:
  // The state lives in memory: it is what the last register or unregister call left, and it begins
  // as off.
  bool enabled() override { return on; }
  void registerItem() override { on = true; }
  void unregisterItem() override { on = false; }
  void migrateLegacyAgent() override {}
  bool on = false;
};

// Owns one model together with the executor, the virtual clock and the preferences it runs on. The
// order of the members matters: they are destroyed from the last to the first, so the model goes
// before the log, the runtime, the clock and the executor it depends on.
struct HelperChannelFixture {
  async::ManualExecutor executor;
  async::VirtualClock clock{executor};
  async::Runtime runtime{executor, clock};
  helperkit::MemoryPreferencesStore defaults{"app"};
  std::vector<std::string> log;  // helper set-up and channel calls, in order
  std::vector<std::string> notices;
  int setupsMade = 0;
  int channelsMade = 0;
  // The set-up handed to the model by the factory below. Null until the model asks for one.
  std::shared_ptr<RecordingHelperSetup> setup;
  // The hook the model gave to the channel factory, empty until the channel is made. Holding it
  // here lets a test post a notice as the channel would.
  AppModel::ChannelNotify channelNotify;
  std::shared_ptr<AppModel> model;

  // The factories capture this fixture by address and write to its counters and lists, so the
  // fixture must stay where it is for as long as the model may call them.
  AppModel::Options options(bool previousRegistration) {
    AppModel::Options o;
    o.loginItem = std::make_shared<InertLoginItem>();
    o.makeDemoBackend = [this] { return MockBackend::make(runtime, {.delayScale = 0, .initialLoadDelay = 0}); };
    o.makeHelperSetup = [this, previousRegistration]() -> std::shared_ptr<AppModel::HelperSetup> {
      setupsMade++;
      setup = std::make_shared<RecordingHelperSetup>(&log, previousRegistration);
      return setup;
    };
    o.makeChannel = [this](AppModel::ChannelNotify notify) -> std::shared_ptr<AppModel::UpdateChannel> {
      channelsMade++;
      channelNotify = std::move(notify);
      return std::make_shared<RecordingChannel>(&log);
    };
    o.postNotice = [this](const std::string& title, const std::string& text, const std::string& id) {
      // Joined with the id in front, so a notice with id "a", title "b" and text "c" is kept as "a
      // | b | c" and one string comparison covers the three parts.
      notices.push_back(id + " | " + title + " | " + text);
    };
    return o;
  }

  using Adjust = std::function<void(HelperChannelFixture&, AppModel::Options&)>;
  // The setting is stored before the model is made, so that the model's start finds it. The
  // adjustment comes after the defaults are filled in and can therefore replace or clear any of
  // them; it also gets the fixture itself, because the caller's own variable is not ready yet at
  // that moment.
  explicit HelperChannelFixture(bool useReal, Adjust adjust = {}, bool previousRegistration = false) {
    defaults.set(useReal, "useRealVolumes");
    AppModel::Options o = options(previousRegistration);
    if (adjust) adjust(*this, o);
    model = AppModel::make(runtime, defaults, std::move(o));
  }
  ~HelperChannelFixture() {
    // The update checks read the demo helper on threads of their own.
    pumpUntil([&] { return !model || !model->updateCheckPending(); });
    // Comes after the wait and before the members are destroyed, while executor and clock still
    // exist. The model may be null here, since one test drops it itself.
    runtime.shutdown();
  }
  // Advances virtual time by s seconds. The first pass lets queued work set its timers before the
  // time moves; without it such a timer would count from the later moment. The second pass runs
  // what the timers released. Calls add up: run(3.9) and then run(0.1) end 4.0 s after the
  // beginning.
  void run(double s = 0) {
    executor.runUntilIdle();
    clock.advance(async::seconds(s));
    executor.runUntilIdle();
  }
  // Runs a task to its end. The task's error is not looked at, so the tests that expect one spawn
  // the task themselves and read it from the handle.
  void go(Task<void> t) {
    auto h = async::spawn(runtime, std::move(t));
    pumpUntil([&] { return h.done(); });
  }
  void pumpUntil(const std::function<bool()>& done) {
    // The limit is 10 s of real time, because some of the work happens on real threads that
    // virtual time does not move. When it runs out the function simply returns, and the
    // expectations of the caller have to notice that the condition is not met.
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done() && std::chrono::steady_clock::now() < end) {
      clock.advance(async::Duration(0));  // timers due now fire; time stays
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  long count(const std::string& what) const { return std::count(log.begin(), log.end(), what); }
};

TEST(AppModelHelperSetupTest, MadeOnceAttachedMovedOverAndRepairedFourSecondsAfterALiveStart) {
  struct Row {
    const char* name;
    bool real;
    bool previous;
    std::vector<std::string> beforeRepair;  // the calls by 3.9 s
    bool repaired;
  };
  const Row rows[] = {
      {"live start", true, false, {"attach"}, true},
      {"live start with an older registration on", true, true, {"attach", "migrate"}, true},
      {"demo start", false, false, {"attach"}, false},
      {"demo start with an older registration on", false, true, {"attach", "migrate"}, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    HelperChannelFixture f(r.real, {}, r.previous);
    // Constructing the model makes no set-up; the first backend start does.
    EXPECT_EQ(f.model->helperSetup(), nullptr);
    f.go(f.model->startBackend(r.real));
    f.run(3.9);
    ASSERT_NE(f.model->helperSetup(), nullptr);
    EXPECT_EQ(f.setup->attachedTo, &f.model->readiness());
    std::vector<std::string> calls = f.log;
    // Reduces the log to the set-up's steps, so that words from the channel could not upset the
    // comparison. "heal" stays in on purpose: a repair that came before 4 s would then show up as
    // an extra call.
    std::erase_if(calls, [](const std::string& c) { return c != "attach" && c != "migrate" && c != "heal"; });
    EXPECT_EQ(calls, r.beforeRepair);
    f.run(0.1);
    EXPECT_EQ(f.count("heal"), r.repaired ? 1 : 0);

    // A later backend start, either way, repeats none of it.
    f.go(f.model->startBackend(!r.real));
    // Back to the kind of the first start, so that both kinds have run after it. The 10 s that
    // follow are more than the 4 s a newly scheduled repair would need to show itself.
    f.go(f.model->startBackend(r.real));
    f.run(10);
    EXPECT_EQ(f.setupsMade, 1);
    EXPECT_EQ(f.count("attach"), 1);
    EXPECT_EQ(f.count("migrate"), r.previous ? 1 : 0);
    // In the demo rows the switch above did start the live backend, and still no repair is
    // expected: the kind of the first start settles it for the life of the model.
    EXPECT_EQ(f.count("heal"), r.repaired ? 1 : 0);
  }
}

// There are two ways to end up without a set-up: no factory at all, and a factory that returns
// null. The model has to start normally in both.
TEST(AppModelHelperSetupTest, WithoutASetUpNothingThatNeedsItRuns) {
  for (bool emptyFactory : {true, false}) {
    SCOPED_TRACE(emptyFactory ? "no factory" : "a factory that makes none");
    int asked = 0;
    HelperChannelFixture f(true, [&](HelperChannelFixture&, AppModel::Options& o) {
      // The fixture supplies a factory by default, so it is cleared first and replaced in the
      // second round.
      o.makeHelperSetup = nullptr;
      if (!emptyFactory) {
        o.makeHelperSetup = [&]() -> std::shared_ptr<AppModel::HelperSetup> {
          asked++;
          return nullptr;
        };
      }
    });
    f.go(f.model->start());
    f.run(10);
    EXPECT_EQ(f.model->helperSetup(), nullptr);
    // A null answer is accepted as final: within this start and the 10 s after it the factory is
    // not asked again.
    EXPECT_EQ(asked, emptyFactory ? 0 : 1);
    EXPECT_TRUE(f.model->started());
  }
}

// No set-up is injected here. The model makes its own from the unit, the runner and the
// managesHelper option, and the scripted runner records which systemctl calls that leads to.
TEST(AppModelHelperSetupTest, AModelThatManagesTheHelperRegistersAndChecksItsSystemdUnit) {
  struct Row {
    const char* name;
    bool managesHelper;
    bool setUp;
  };
  const Row rows[] = {{"manages the helper", true, true}, {"does not manage it", false, false}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // mkdtemp replaces the X characters in place, so the name has to be a writable array. Both
    // rows get a folder of their own.
    char name[] = "/tmp/qm-model-units-XXXXXX";
    const std::string folder = ::mkdtemp(name);
    auto runner = std::make_shared<process::ScriptedProcessRunner>();
    const std::string ctl = "/usr/bin/systemctl";
    const std::vector<std::string> isEnabled{"is-enabled", "quillmere-helper.service"};
    const std::vector<std::string> show{"show", "--property=LoadState,ActiveState,ExecMainStatus",
                                        "quillmere-helper.service"};
    // A systemctl run that was started, printed the given lines and exited with 0.
    auto ok = [](std::vector<std::string> lines) {
      process::ScriptedProcessRunner::Script s;
      s.lines = std::move(lines);
      s.outcome.started = true;
      s.outcome.exitCode = 0;
      return s;
    };
    // The two answers to the same command are used in the order they were added: "not-found" makes
    // the set-up register the unit, and "enabled" confirms it afterwards.
    runner->add(ctl, isEnabled, ok({"not-found"}));
    runner->add(ctl, isEnabled, ok({"enabled"}));
    runner->add(ctl, std::vector<std::string>{"daemon-reload"}, ok({}));
    runner->add(ctl, std::vector<std::string>{"enable", "quillmere-helper.service"}, ok({}));
    runner->add(ctl, std::vector<std::string>{"start", "quillmere-helper.service"}, ok({}));
    runner->add(ctl, show, ok({"LoadState=loaded", "ActiveState=active", "ExecMainStatus=0"}));
    {
      // The fixture lives in an inner block so that the model is gone before its unit folder is
      // deleted below.
      HelperChannelFixture f(true, [&](HelperChannelFixture&, AppModel::Options& o) {
        o.makeHelperSetup = nullptr;
        o.managesHelper = r.managesHelper;
        o.runBlocking = testing::runJobInline;
        o.helperUnit = unitIn(folder);
        o.helperUnitRunner = runner;
      });
      f.go(f.model->startBackend(true));
      // Stops short of the repair at 4 s, so the recorded calls belong to the registration alone.
      f.run(3.9);
      std::vector<std::vector<std::string>> calls;
      for (const auto& c : runner->calls()) calls.push_back(c.arguments);
      if (!r.setUp) {
        EXPECT_EQ(f.model->helperSetup(), nullptr);
        // A model that does not manage the helper must not run systemctl even once.
        EXPECT_TRUE(calls.empty());
      } else {
        // The cast proves that the model chose the systemd set-up by itself.
        auto* setup = dynamic_cast<SystemdHelperSetup*>(f.model->helperSetup());
        ASSERT_NE(setup, nullptr);
        EXPECT_TRUE(setup->autoRegistered());
        EXPECT_EQ(setup->status(), HelperRegistrationStatus::enabled);
        EXPECT_TRUE(std::filesystem::exists(folder + "/quillmere-helper.service"));
        // The sequence matters: a look shows that the unit is missing, the reload makes systemd
        // read the unit file just written, and enable and start need that file to be known. The
        // last look reads the state that status() then reports.
        const std::vector<std::vector<std::string>> registered{
            isEnabled, {"daemon-reload"}, {"enable", "quillmere-helper.service"},
            {"start", "quillmere-helper.service"}, isEnabled};
        EXPECT_EQ(calls, registered);
        // The repair 4 s after the live start finds the service running.
        f.run(0.2);
        std::vector<std::vector<std::string>> later;
        for (const auto& c : runner->calls()) later.push_back(c.arguments);
        std::vector<std::vector<std::string>> expected = registered;
        // The clock is now at 4.1 s, past the repair. The repair adds two queries and no restart,
        // because the unit is loaded and active with a main status of 0.
        expected.push_back(isEnabled);
        expected.push_back(show);
        EXPECT_EQ(later, expected);
        EXPECT_FALSE(setup->healedStaleJob());
      }
    }
    std::filesystem::remove_all(folder);
  }
}

// A model that manages its systemd unit through a scripted systemctl, on a
// live backend that answers nothing, with the sources it made its sensors
// over.
struct SystemdModel {
  std::string folder;
  std::shared_ptr<process::ScriptedProcessRunner> runner = std::make_shared<process::ScriptedProcessRunner>();
  // Filled when the model asks for its sensors during start(), and empty before that.
  AppModel::SensorSources sources;
  // Made in start() and not earlier, because the model calls systemctl on its first backend start
  // and the answers must be scripted by then. Its options capture this struct by address, so the
  // struct must not be moved once started.
  std::unique_ptr<HelperChannelFixture> f;

  // A run that was started and exited with the given code. systemctl reports some states with a
  // code other than 0, as in answer(1, {"masked"}), so the lines count as well as the code.
  static process::ScriptedProcessRunner::Script answer(int32_t code, std::vector<std::string> lines) {
    process::ScriptedProcessRunner::Script s;
    s.lines = std::move(lines);
    s.outcome.started = true;
    s.outcome.exitCode = code;
    return s;
  }
  void script(std::vector<std::string> argv, process::ScriptedProcessRunner::Script s) {
    runner->add("/usr/bin/systemctl", std::move(argv), std::move(s));
  }
  SystemdModel() {
    char name[] = "/tmp/qm-model-units-XXXXXX";
    folder = ::mkdtemp(name);
  }
  // Starts the live backend once systemctl is scripted.
  void start() {
    // The backend factory takes the runtime from self, since f is still null while the fixture's
    // constructor runs this adjustment.
    f = std::make_unique<HelperChannelFixture>(true, [this](HelperChannelFixture& self, AppModel::Options& o) {
      o.makeHelperSetup = nullptr;
      o.managesHelper = true;
      o.runBlocking = testing::runJobInline;
      o.makeLiveBackend = [&self] { return std::make_shared<testing::StubBackend>(self.runtime); };
      o.makeSensors = [this](AppModel::SensorSources s) -> std::unique_ptr<AppModel::Sensors> {
        // The sources are kept and no sensors are returned. Nothing then reads the registration on
        // its own, and the calls counted in the tests come from the set-up and from readOnce().
        sources = std::move(s);
        return nullptr;
      };
      o.helperUnit = unitIn(folder);
      o.helperUnitRunner = runner;
    });
    f->go(f->model->startBackend(true));
  }
  ~SystemdModel() {
    // The model goes first, as it may still use the unit folder, and then the folder is deleted.
    f.reset();
    std::filesystem::remove_all(folder);
  }
  std::vector<std::vector<std::string>> calls() const {
    std::vector<std::vector<std::string>> out;
    for (const auto& c : runner->calls()) out.push_back(c.arguments);
    return out;
  }
  // One read of the registration sensor; the delay until the next.
  double readOnce() {
    auto h = async::spawn(f->runtime, readHelperRegistration(f->model->readiness(), sources));
    f->pumpUntil([&] { return h.done(); });
    // A read that gave no result yields -1, which matches neither of the delays the tests expect,
    // 3 and 10.
    return h.result().value_or(-1);
  }
};

// The argument lists serve twice: as the commands to script and as the calls expected in the
// record, so the two cannot drift apart.
const std::vector<std::string> kIsEnabled{"is-enabled", "quillmere-helper.service"};
const std::vector<std::string> kDisable{"disable", "--now", "quillmere-helper.service"};
const std::vector<std::string> kReload{"daemon-reload"};

TEST(AppModelHelperSetupTest, TheRegistrationFactFollowsTheUnitAndNamesTheSetUpsState) {
  SystemdModel m;
  // A systemctl that was started and then ended by signal 9, without printing a state. It stands
  // for a question that got no answer.
  process::ScriptedProcessRunner::Script killed;
  killed.outcome.started = true;
  killed.outcome.signal = 9;
  m.script(kIsEnabled, SystemdModel::answer(0, {"enabled"}));  // at attach: nothing to register
  m.script(kIsEnabled, SystemdModel::answer(0, {"enabled"}));
  m.script(kIsEnabled, SystemdModel::answer(1, {"masked"}));
  m.script(kIsEnabled, killed);
  m.start();
  // Both hooks have to be set before the reads below go through them.
  ASSERT_TRUE(m.sources.readRegistration && m.sources.registrationDetail);

  struct Read {
    const char* name;
    ReadinessState state;
    std::string setup;  // the detail
    double next;
  };
  // The rows build on each other, since they share one model and use up the scripted answers in
  // turn. A ready unit is looked at again after 10 s, the other two states after 3 s. The last row
  // keeps "requiresApproval" from the row before it, because a missing answer says nothing new
  // about the unit.
  const Read reads[] = {
      {"enabled", ReadinessState::ready(), "enabled", 10},
      {"masked: an administrator must unmask it", ReadinessState::notReady("requiresApproval"), "requiresApproval", 3},
      {"no answer: unknown, the set-up keeps its last state", ReadinessState::unknown(), "requiresApproval", 3},
  };
  for (const Read& r : reads) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(m.readOnce(), r.next);
    ReadinessFact fact = m.f->model->readiness().fact(ReadinessFactID::helperRegistration);
    EXPECT_EQ(fact.state, r.state);
    EXPECT_EQ(fact.detail, (ReadinessDetail{{"setup", r.setup}}));
    if (!r.state.is(ReadinessState::Kind::unknown)) {
      EXPECT_EQ(fact.ttl, 90);
    }
  }
  // One call at attach and one for each of the three reads. Reading the detail costs no call of
  // its own.
  EXPECT_EQ(m.calls(), (std::vector<std::vector<std::string>>(4, kIsEnabled)));

  // The model gone: no read, unknown without a detail.
  std::shared_ptr<AppModel> model = m.f->model;
  // The model's own bus goes away with the model, so the read gets a separate one. It starts out
  // as ready with a detail, which makes the change to unknown and the loss of the detail visible.
  ReadinessBus bus{[] { return dateFromSeconds(0); }};
  bus.publish(ReadinessFactID::helperRegistration, ReadinessState::ready(), {{"setup", "enabled"}});
  std::weak_ptr<AppModel> gone = model;
  // Both strong references held by this test have to go, the fixture's and the local one, before
  // the weak one can expire.
  m.f->model.reset();
  model.reset();
  // Work the model started may hold it a moment longer on a thread.
  m.f->pumpUntil([&] { return gone.expired(); });
  ASSERT_TRUE(gone.expired());
  // The sources outlive the model they came from. The read must notice this and answer with the
  // short delay of 3 s; the call count below stays at 4, so systemctl was not run.
  auto h = async::spawn(m.f->runtime, readHelperRegistration(bus, m.sources));
  m.f->pumpUntil([&] { return h.done(); });
  EXPECT_EQ(h.result(), 3);
  EXPECT_EQ(bus.fact(ReadinessFactID::helperRegistration).state, ReadinessState::unknown());
  EXPECT_TRUE(bus.fact(ReadinessFactID::helperRegistration).detail.empty());
  EXPECT_EQ(m.calls().size(), 4u);

  // A model without a helper set-up has nothing to read either.
  AppModel::SensorSources sources;
  // The sources are declared before this fixture because its sensor factory writes into them by
  // reference.
  HelperChannelFixture bare(true, [&](HelperChannelFixture& self, AppModel::Options& o) {
    o.makeHelperSetup = nullptr;
    o.makeLiveBackend = [&self] { return std::make_shared<testing::StubBackend>(self.runtime); };
    o.makeSensors = [&](AppModel::SensorSources s) -> std::unique_ptr<AppModel::Sensors> {
      sources = std::move(s);
      return nullptr;
    };
  });
  bare.go(bare.model->startBackend(true));
  ASSERT_TRUE(sources.readRegistration);
  auto none = async::spawn(bare.runtime, readHelperRegistration(bare.model->readiness(), sources));
  bare.pumpUntil([&] { return none.done(); });
  EXPECT_EQ(none.result(), 3);
  EXPECT_EQ(bare.model->readiness().fact(ReadinessFactID::helperRegistration).state, ReadinessState::unknown());
  EXPECT_TRUE(bare.model->readiness().fact(ReadinessFactID::helperRegistration).detail.empty());
}

// Three outcomes of a removal: it works, systemctl refuses it, or there is no set-up to remove.
// The tasks are spawned by hand here because the error in the handle is what the test is about.
TEST(AppModelUninstallHelperTest, TheUnitIsTakenDownForGoodAndItsErrorsReachTheCaller) {
  {
    SCOPED_TRACE("registered and taken down");
    SystemdModel m;
    m.script(kIsEnabled, SystemdModel::answer(0, {"enabled"}));  // at attach
    m.script(kIsEnabled, SystemdModel::answer(0, {"enabled"}));  // the removal's own look
    m.script(kIsEnabled, SystemdModel::answer(4, {"not-found"}));
    m.script(kDisable, SystemdModel::answer(0, {}));
    m.script(kReload, SystemdModel::answer(0, {}));
    m.start();
    // The unit counted as enabled at attach, so the set-up registered nothing and wrote no file.
    // The test puts one there for the removal to delete.
    std::ofstream(m.folder + "/quillmere-helper.service") << "[Service]\n";
    auto h = async::spawn(m.f->runtime, m.f->model->unregisterHelper());
    m.f->pumpUntil([&] { return h.done(); });
    const bool threw = h.error() != nullptr;
    EXPECT_FALSE(threw);
    EXPECT_FALSE(std::filesystem::exists(m.folder + "/quillmere-helper.service"));
    // From the left: the look at attach, the look of the removal, disable with stop, the reload
    // once the unit file is gone, and a last look that reads the new state.
    EXPECT_EQ(m.calls(), (std::vector<std::vector<std::string>>{kIsEnabled, kIsEnabled, kDisable, kReload, kIsEnabled}));
    // The next registration read finds it gone and reports so, but the
    // set-up does not register again what the uninstall removed.
    EXPECT_EQ(m.readOnce(), 3);
    EXPECT_EQ(m.f->model->readiness().fact(ReadinessFactID::helperRegistration).state,
              ReadinessState::notReady("notFound"));
    m.f->run(1);
    // Five calls up to the removal and one for the read make six. The second of virtual time gives
    // a renewed registration the chance to show up as a seventh.
    EXPECT_EQ(m.calls().size(), 6u);
    auto* setup = dynamic_cast<SystemdHelperSetup*>(m.f->model->helperSetup());
    ASSERT_NE(setup, nullptr);
    EXPECT_TRUE(setup->unregistered());
    EXPECT_FALSE(setup->autoRegistered());
  }
  {
    SCOPED_TRACE("systemctl refuses the disable");
    SystemdModel m;
    m.script(kIsEnabled, SystemdModel::answer(0, {"enabled"}));
    m.script(kDisable, SystemdModel::answer(1, {"Access denied"}));
    m.start();
    auto h = async::spawn(m.f->runtime, m.f->model->unregisterHelper());
    m.f->pumpUntil([&] { return h.done(); });
    try {
      // Thrown again so that the catch can pick out the exact type. Without an error the next line
      // reports the failure instead.
      if (h.error()) std::rethrow_exception(h.error());
      ADD_FAILURE() << "a refused removal counted as done";
    } catch (const HelperServiceError& e) {
      // The error keeps the step that failed, its exit code and what systemctl printed, so the
      // caller can show the reason.
      EXPECT_EQ(e.step(), "disable");
      EXPECT_EQ(e.exitCode(), 1);
      EXPECT_NE(std::string(e.what()).find("Access denied"), std::string::npos);
    }
  }
  {
    SCOPED_TRACE("no helper set-up");
    HelperChannelFixture f(true, [](HelperChannelFixture&, AppModel::Options& o) { o.makeHelperSetup = nullptr; });
    f.go(f.model->startBackend(true));
    auto h = async::spawn(f.runtime, f.model->unregisterHelper());
    f.pumpUntil([&] { return h.done(); });
    try {
      if (h.error()) std::rethrow_exception(h.error());
      ADD_FAILURE() << "nothing to remove counted as removed";
    } catch (const std::system_error& e) {
      // Having nothing to remove is reported as an error of its own kind, not as success.
      EXPECT_EQ(e.code(), std::errc::not_supported);
    }
  }
}

TEST(AppModelUninstallHelperTest, TheLoginItemIsUnregisteredAndItsErrorPassesOn) {
  // A login item that cannot be removed, to show that the model lets its exception through to the
  // caller.
  class Refusing final : public LoginItemService {
   public:
    bool enabled() override { return true; }
    void registerItem() override {}
    void unregisterItem() override { throw std::runtime_error("entry locked"); }
    void migrateLegacyAgent() override {}
  };
  HelperChannelFixture f(false);
  f.model->unregisterLoginItem();  // the inert item: switched off
  EXPECT_FALSE(f.model->loginItem()->enabled());
  HelperChannelFixture refusing(false, [](HelperChannelFixture&, AppModel::Options& o) {
    o.loginItem = std::make_shared<Refusing>();
  });
  EXPECT_THROW(refusing.model->unregisterLoginItem(), std::runtime_error);
}

// Three conditions must hold together: the model manages the helper, no backend was handed in, and
// real volumes are chosen. The first row meets them; each of the others breaks exactly one.
TEST(AppModelChannelTest, TheStartStartsTheChannelOnlyWhereTheHelpersUpdatesMatter) {
  struct Row {
    const char* name;
    bool managesHelper;
    bool injectedBackend;
    bool useReal;
    bool started;
  };
  const Row rows[] = {
      {"managed, real volumes", true, false, true, true},
      {"managed, demo mode", true, false, false, false},
      {"managed, backend handed in", true, true, true, false},
      {"not managed, real volumes", false, false, true, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    HelperChannelFixture f(r.useReal, [&](HelperChannelFixture& self, AppModel::Options& o) {
      o.managesHelper = r.managesHelper;
      // Made on the fixture's own runtime, which exists by now although the model does not.
      if (r.injectedBackend) o.backend = MockBackend::make(self.runtime, {.delayScale = 0, .initialLoadDelay = 0});
    });
    f.go(f.model->start());
    f.go(f.model->start());  // a second start does nothing
    EXPECT_EQ(f.count("start"), r.started ? 1 : 0);
    EXPECT_EQ(f.channelsMade, r.started ? 1 : 0);  // made on first use only
  }
}

TEST(AppModelChannelTest, TheUpdateButtonsReachTheOneChannel) {
  HelperChannelFixture f(true, [](HelperChannelFixture&, AppModel::Options& o) { o.managesHelper = true; });
  f.go(f.model->start());
  // The start sets off an update check of its own. It is left to finish before the buttons are
  // used, so that the two do not overlap.
  f.pumpUntil([&] { return !f.model->updateCheckPending(); });
  f.go(f.model->restartToUpdate());
  f.go(f.model->checkForUpdates());
  f.go(f.model->checkForUpdates());
  // Of the four words counted, "start" comes from the model's start and the rest from the buttons,
  // which reuse the channel already made.
  EXPECT_EQ(f.count("start"), 1);
  EXPECT_EQ(f.count("restart"), 1);
  EXPECT_EQ(f.count("check"), 2);
  EXPECT_EQ(f.channelsMade, 1);
  // The updater was asked beside the channel each time.
  EXPECT_TRUE(f.model->updater().lastCheckedAt());

  // Without a channel the buttons still work for the updater.
  HelperChannelFixture g(true, [](HelperChannelFixture&, AppModel::Options& o) {
    o.managesHelper = true;
    // With the factory cleared, channel() returns null even though the helper is managed, and both
    // buttons have to cope with that.
    o.makeChannel = nullptr;
  });
  g.go(g.model->start());
  g.pumpUntil([&] { return !g.model->updateCheckPending(); });
  g.go(g.model->restartToUpdate());
  g.go(g.model->checkForUpdates());
  EXPECT_EQ(g.model->channel(), nullptr);
  EXPECT_TRUE(g.model->updater().lastCheckedAt());
}

// The permission answer the notice procedure gets.
enum class Permission { notAsked, granted, refused, fails };

// Runs as a coroutine, so the exception for a failed request reaches whoever awaits the answer.
// The counter is written through the pointer and has to outlive the task.
Task<bool> answerPermission(Permission p, int* asked) {
  (*asked)++;
  if (p == Permission::fails) throw std::runtime_error("notification centre unavailable");
  co_return p == Permission::granted;
}

TEST(AppModelChannelTest, ChannelNoticesNeedThePermissionAndCarryTheUpdateID) {
  struct Row {
    const char* name;
    Permission permission;
    bool posted;
  };
  const Row rows[] = {
      {"no permission step", Permission::notAsked, true},
      {"granted", Permission::granted, true},
      {"refused", Permission::refused, false},
      {"the request fails", Permission::fails, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    int asked = 0;
    HelperChannelFixture f(true, [&](HelperChannelFixture&, AppModel::Options& o) {
      o.managesHelper = true;
      if (r.permission != Permission::notAsked) {
        // The permission is copied into the hook, while the counter is captured by reference so
        // that the test can read it afterwards.
        o.noticePermission = [&asked, p = r.permission] { return answerPermission(p, &asked); };
      }
    });
    f.go(f.model->start());
    ASSERT_TRUE(f.channelNotify);
    f.channelNotify("Update installed", "Marrowby Drive 2.0 is ready.");
    EXPECT_TRUE(f.notices.empty());  // the hook returns at once; the notice follows
    f.run();
    // One notice leads to one request. Without a permission step there is nothing to ask, and the
    // notice goes out directly.
    EXPECT_EQ(asked, r.permission == Permission::notAsked ? 0 : 1);
    if (r.posted) {
      EXPECT_EQ(f.notices, std::vector<std::string>{"quillmere.update | Update installed | Marrowby Drive 2.0 is ready."});
    } else {
      EXPECT_TRUE(f.notices.empty());
    }
  }
}

TEST(AppModelChannelTest, TheNoticeHookOutlivingTheModelDoesNothing) {
  HelperChannelFixture f(true, [](HelperChannelFixture&, AppModel::Options& o) { o.managesHelper = true; });
  f.go(f.model->start());
  // A check still running could hold the model, and the reset below would then not be the end of
  // it.
  f.pumpUntil([&] { return !f.model->updateCheckPending(); });
  ASSERT_TRUE(f.channelNotify);
  f.model.reset();
  // The fixture's copy of the hook is still callable. It has to find the model gone and return
  // without posting.
  f.channelNotify("Update installed", "text");
  f.run();
  EXPECT_TRUE(f.notices.empty());
}

}  // namespace
}  // namespace app_model_helper_channel_test
}  // namespace qm::core
