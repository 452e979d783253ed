/*
 * Runs whole checks and installs of the updater with no real helper, driver or password dialog
 * behind it. The fixture supplies a hand-pumped executor, a virtual clock, hooks that record
 * notices, reports and relaunches, and either the mock backend or a scripted helper. A test sets
 * the facts, runs an operation to its end and compares the updater's state with the recordings.
 * Helper reads and install runs use real threads, so pumping also waits in real time, while the
 * wait for an idle app moves on only when a test advances the clock.
 */
#include "QuillmereCore/update_controller.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "QuillmereCore/mock_backend.h"
#include "QuillmereHelperKit/helper_client_error.h"
#include "QuillmereHelperKit/helper_protocol.h"

namespace qm::core {
namespace {

using helperkit::HelperClientError;
using helperkit::MDCode;
using Kind = QuillmereUpdateState::Kind;

// The fixture passes this to the updater as the carried version, so a scripted answer with the
// same text counts as the new helper having arrived.
const std::string kCarried(helperkit::HelperProtocol::helperVersion);

// A helper that answers from a script: each status read gives the next
// (pid, version) pair, the last one repeating.
struct ScriptedHelper {
  // Status reads come from threads of their own, so the script is stepped under this lock.
  std::mutex mu;
  std::vector<std::pair<int32_t, std::string>> answers;
  size_t next = 0;
  int sleeps = 0;
  int restarts = 0;
  int installs = 0;
  bool cancelPrompt = false;

  // The hooks capture `this`, so the scripted helper must outlive every copy of the returned
  // system; the fixture's shared pointer keeps it.
  QuillmereUpdateSystem system() {
    QuillmereUpdateSystem s;
    s.readHelper = [this] {
      std::lock_guard<std::mutex> l(mu);
      helperkit::HelperStatus st;
      // `next` keeps growing and is clamped here: with two answers, the fifth read still gives
      // answers[1]. The script must hold at least one answer, because size() - 1 wraps on an empty
      // vector.
      auto [pid, version] = answers[std::min(next, answers.size() - 1)];
      ++next;
      st.pid = pid;
      st.helperVersion = version;
      return st;
    };
    s.restartForUpdate = [this] { ++restarts; };
    // The body runs inside this call. Throwing before it stands for a cancelled dialog and means
    // `installDriver` is not reached.
    s.authorize = [this](const std::string&, const std::function<void(const QuillmereUpdateSystem::Authorization&)>& body) {
      if (cancelPrompt) throw HelperClientError::cancelled();
      body({});
    };
    s.installDriver = [this](const QuillmereUpdateSystem::Authorization&, const UUID&) {
      ++installs;
      return std::string("done");
    };
    // Returns at once, so a 30-round wait takes no real time; the count shows how many rounds were
    // made.
    s.sleep = [this](std::chrono::nanoseconds) { ++sleeps; };
    return s;
  }
};

class UpdateControllerTest : public ::testing::Test {
 protected:
  // Declaration order matters: the clock needs the executor, the runtime needs both, and the mock
  // needs the runtime. The updater comes last, so it is destroyed before the members its hooks
  // use.
  async::ManualExecutor ex;
  async::VirtualClock clk{ex};
  async::Runtime rt{ex, clk};
  // Outlives each updater that build() makes, so a recorded notice key is still there after a
  // rebuild.
  helperkit::MemoryPreferencesStore defaults{"test"};
  std::shared_ptr<MockBackend> demo = MockBackend::make(rt, {});
  std::shared_ptr<ScriptedHelper> scripted;
  std::vector<std::string> notices, reports;
  std::vector<bool> relaunches;
  bool busy = false;
  bool window = true;
  std::unique_ptr<QuillmereUpdater> updater;

  void SetUp() override { build(nullptr); }

  // Replaces the updater. The hooks read the fixture's members when called, so a test can change
  // `busy`, `window` or `scripted` afterwards. `delay` stays unset, and the updater's waits then
  // appear as timers on the virtual clock.
  void build(std::shared_ptr<UpdateSource> source) {
    UpdaterHooks h;
    h.source = std::move(source);
    h.windowOpen = [this] { return window; };
    h.relaunch = [this](bool background) { relaunches.push_back(background); };
    h.system = [this] { return scripted ? scripted->system() : demo->updateSystem(); };
    h.readFacts = [this] { return demo->driverUpdateFacts(); };
    h.isBusy = [this] { return busy; };
    h.notify = [this](const std::string& title, const std::string& body) { notices.push_back(title + ": " + body); };
    h.report = [this](const std::string& text) { reports.push_back(text); };
    updater = std::make_unique<QuillmereUpdater>(rt, "1.0", 10, kCarried, defaults, std::move(h));
  }

  // Work on the executor moves only when pumped; the short real sleep gives the helper threads
  // time to deliver. Running out of time is not reported here, so callers check their condition
  // again.
  void pumpUntil(const std::function<bool()>& done) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done() && std::chrono::steady_clock::now() < end) {
      ex.runUntilIdle();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  // Runs a task to its end; install runs and status reads use threads.
  template <typename T>
  void run(async::Task<T> task) {
    // Does not advance the virtual clock, so a task that waits on a timer would use up the ten
    // seconds and fail the assertion below.
    auto handle = async::spawn(rt, std::move(task));
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!handle.done() && std::chrono::steady_clock::now() < end) {
      ex.runUntilIdle();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(handle.done());
  }
};

TEST_F(UpdateControllerTest, FreshControllerAndHelperDetail) {
  EXPECT_EQ(updater->state(), QuillmereUpdateState::of(Kind::unknown));
  EXPECT_TRUE(updater->canCheckForUpdates());
  EXPECT_FALSE(updater->checkedUpToDate());
  EXPECT_FALSE(updater->appUpdateReady());
  EXPECT_EQ(updater->helperDetail(), "Not available");
  updater->restartNow();  // not pending: nothing
  EXPECT_TRUE(reports.empty());

  demo->setHelperVersion("0.0.1");
  run(updater->refresh());
  EXPECT_EQ(updater->helperDetail(), "0.0.1 (this app: " + kCarried + ")");
  EXPECT_EQ(updater->state(), QuillmereUpdateState::availableParts(UpdateParts::helper));
}

TEST_F(UpdateControllerTest, DemoHappyPathNotifiesOnceAndInstalls) {
  demo->setHelperVersion("0.0.1");
  demo->setDriverUpdate(mockAvailableDriverFacts());
  run(updater->check());
  EXPECT_EQ(updater->state(), QuillmereUpdateState::availableParts(UpdateParts::helper | UpdateParts::kext |
                                                                   UpdateParts::fs));
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0], "Marrowby Drive update ready: Version 1.0 is ready to install. Click to open Settings.");
  EXPECT_EQ(defaults.string(QuillmereUpdater::kNotifiedKey), updateNoticeKey(kCarried, mockAvailableDriverFacts()));
  run(updater->check());
  EXPECT_EQ(notices.size(), 1u);  // the same offer is told once

  std::string before = updater->currentVersion();
  int32_t pid = demo->update()->pid();
  run(updater->installNow());
  EXPECT_EQ(demo->update()->pid(), pid + 1);
  EXPECT_EQ(updater->state(), QuillmereUpdateState::of(Kind::pendingRestart));
  EXPECT_EQ(updater->lastFinish(), (UpdateFinish{true, true}));
  EXPECT_EQ(updater->versionBeforeInstall(), before);
  // The driver on disk is new, but the version shown stays the old one while the restart is
  // pending.
  EXPECT_EQ(updater->currentVersion(), before);
  EXPECT_EQ(updater->failureCode(), std::nullopt);
  EXPECT_TRUE(reports.empty());
  EXPECT_TRUE(updater->canRestart());
}

TEST_F(UpdateControllerTest, ScriptedInstallFailures) {
  struct Case {
    const char* name;
    std::vector<std::pair<int32_t, std::string>> answers;
    bool cancelPrompt;
    std::optional<MDCode> code;
    std::optional<std::string> report;
    int sleeps;
  };
  // The opening refresh uses the first answer, and each later round sleeps before it reads. In the
  // second case round one reads pid 7 again and round two reads pid 8 with 0.0.2, hence two
  // sleeps. In the third, round one already finds the carried version, so the run gets as far as
  // the password prompt after one sleep.
  const Case cases[] = {
      {"same helper for 30 rounds", {{7, "0.0.1"}}, false, MDCode::H137,
       "Installed, but the helper did not come back within 30 s.", 30},
      {"another version after a restart", {{7, "0.0.1"}, {7, "0.0.1"}, {8, "0.0.2"}}, false, MDCode::H136,
       "The helper restarted but is still 0.0.2.", 2},
      {"password prompt cancelled", {{7, "0.0.1"}, {8, kCarried}}, true, std::nullopt, std::nullopt, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    scripted = std::make_shared<ScriptedHelper>();
    scripted->answers = c.answers;
    scripted->cancelPrompt = c.cancelPrompt;
    reports.clear();
    // Only the helper is scripted; the driver facts still come from the mock, so driver parts
    // remain to be installed in each case.
    demo->setDriverUpdate(mockAvailableDriverFacts());
    build(nullptr);
    run(updater->installNow());
    EXPECT_EQ(scripted->restarts, 1);
    EXPECT_EQ(scripted->sleeps, c.sleeps);
    EXPECT_EQ(scripted->installs, 0);  // a failed restart skips the driver
    EXPECT_EQ(updater->failureCode(), c.code);
    if (c.report) {
      EXPECT_EQ(updater->state(), QuillmereUpdateState::failedWith(*c.report));
      EXPECT_EQ(reports, std::vector<std::string>{*c.report});
      EXPECT_TRUE(updater->canInstall());  // parts still differ
    } else {
      // Cancelling the prompt is not a failure: nothing is reported, no code is set, and the
      // driver parts are offered again.
      EXPECT_TRUE(reports.empty());
      EXPECT_EQ(updater->state().kind, Kind::available);
    }
  }
}

TEST_F(UpdateControllerTest, BusyAppDelaysTheInstall) {
  demo->setDriverUpdate(mockAvailableDriverFacts());
  busy = true;
  auto handle = async::spawn(rt, updater->installNow());
  // The opening refresh reads the helper on a thread of its own.
  pumpUntil([&] { return clk.pendingTimers() > 0; });
  // The app is looked at again every 2 s, at 2, 4 and 6 s. Going idle just after 5 s is therefore
  // noticed only at 6 s.
  for (int second = 1; second <= 5; ++second) clk.advance(async::seconds(1));
  EXPECT_EQ(updater->state().kind, Kind::available);  // still waiting at 5 s
  EXPECT_FALSE(handle.done());
  busy = false;
  clk.advance(async::seconds(0.5));
  EXPECT_EQ(updater->state().kind, Kind::available);  // the third wait ends at 6 s
  clk.advance(async::seconds(0.5));
  pumpUntil([&] { return handle.done(); });
  ASSERT_TRUE(handle.done());
  EXPECT_EQ(updater->state(), QuillmereUpdateState::of(Kind::pendingRestart));

  // A readiness block while waiting stops the install with its text.
  demo->setDriverUpdate(mockAvailableDriverFacts());
  // The first install has ended, so its updater can be replaced; a task still running would be
  // using the destroyed object.
  build(nullptr);
  busy = true;
  bool blocked = false;
  updater->readinessSnapshot = [&]() -> std::optional<UpdateReadiness> {
    UpdateReadiness r;
    // The gate's link fact supplies the helper's version and pid, so a single pump below reaches
    // the first wait without a helper thread to wait for.
    r.helperLink = std::map<std::string, std::string>{{"version", kCarried}, {"pid", "100"}};
    r.blocker = [&](UpdateAction) -> std::optional<UpdateBlocker> {
      if (!blocked) return std::nullopt;
      return UpdateBlocker{"A volume is being checked.", MDCode::V101};
    };
    return r;
  };
  handle = async::spawn(rt, updater->installNow());
  ex.runUntilIdle();
  // The first wait ends with the app busy and the gate open, so a second one starts. The block set
  // during it is seen at 4 s, which shows that the gate is asked again after a wait and not only
  // at the start.
  clk.advance(async::seconds(2));
  blocked = true;
  clk.advance(async::seconds(2));
  EXPECT_TRUE(handle.done());
  EXPECT_EQ(updater->updateCheckFailure(), "A volume is being checked.");
  EXPECT_EQ(updater->updateCheckFailureCode(), MDCode::V101);
  EXPECT_EQ(updater->state().kind, Kind::available);
}

TEST_F(UpdateControllerTest, NoKnownHelperProcessIsSaid) {
  demo->setDriverUpdate(mockAvailableDriverFacts());
  updater->readinessSnapshot = [] {
    UpdateReadiness r;
    // A pid that does not parse counts as no pid. The install needs the old pid to tell a
    // restarted helper from the same one, so it stops before changing anything.
    r.helperLink = std::map<std::string, std::string>{{"version", kCarried}, {"pid", "not a number"}};
    return std::optional(r);
  };
  run(updater->installNow());
  EXPECT_EQ(updater->state().kind, Kind::available);
  EXPECT_EQ(updater->updateCheckFailureCode(), MDCode::H113);
  EXPECT_EQ(demo->update()->current(), mockAvailableDriverFacts());  // nothing installed
}

// A source whose answer the test sets.
class SetSource final : public UpdateSource {
 public:
  std::optional<UpdatePackage> package;
  int reads = 0;
  async::Task<std::optional<UpdatePackage>> newest() override {
    ++reads;
    co_return package;
  }
};

TEST_F(UpdateControllerTest, ChecksAdoptionAndRelaunch) {
  run(updater->checkForUpdates());
  EXPECT_EQ(updater->updateCheckFailure(), "No update source is configured.");
  // A check that fails still records its time, but it does not count as up to date.
  EXPECT_TRUE(updater->lastCheckedAt().has_value());
  EXPECT_FALSE(updater->checkedUpToDate());

  auto source = std::make_shared<SetSource>();
  build(source);
  run(updater->checkForUpdates());  // the source has nothing: its failure is shown
  EXPECT_EQ(updater->updateCheckFailureCode(), MDCode::H115);
  bool settled = true;
  // run() drops a task's value, so this small coroutine stores it. The pointers are parameters,
  // which live in the coroutine's own frame, and not captures, which live in the lambda object.
  run([](QuillmereUpdater* u, bool* out) -> async::Task<void> { *out = co_await u->sourceChanged(); }(
      updater.get(), &settled));
  EXPECT_FALSE(settled);  // the watcher tries again

  // A newer build on disk with a window open: no relaunch, but it may be asked.
  source->package = UpdatePackage{"1.1", 11, kCarried, std::nullopt, std::nullopt};
  run(updater->sourceChanged());
  // Adoption changes the product version and build but not the launch build, so 11 against 10
  // reads as an app update ready.
  EXPECT_EQ(updater->productVersion(), "1.1");
  EXPECT_TRUE(updater->appUpdateReady());
  EXPECT_TRUE(relaunches.empty());
  EXPECT_TRUE(updater->canRestartApp());
  updater->restartAppNow();
  EXPECT_EQ(relaunches, std::vector<bool>{false});

  // The same package with no window open relaunches unseen.
  window = false;
  run(updater->sourceChanged());
  EXPECT_EQ(relaunches, (std::vector<bool>{false, true}));
  EXPECT_EQ(updater->launchBuild(), 10);
}

TEST_F(UpdateControllerTest, ReadyNoticeRules) {
  std::vector<std::optional<std::string>> storedWhenPosted;
  UpdaterHooks h;
  h.system = [this] { return demo->updateSystem(); };
  h.readFacts = [this] { return demo->driverUpdateFacts(); };
  h.isBusy = [this] { return busy; };
  // Reads the stored key at the moment of posting, which lets the test tell whether it was saved
  // before or after the notice.
  h.notify = [&](const std::string& title, const std::string&) {
    notices.push_back(title);
    storedWhenPosted.push_back(defaults.string(QuillmereUpdater::kNotifiedKey));
  };
  updater = std::make_unique<QuillmereUpdater>(rt, "1.0", 10, kCarried, defaults, h);

  // A newer helper is installed than the app carries: offered, never announced.
  demo->setHelperVersion("0.99.0");
  run(updater->check());
  EXPECT_EQ(updater->state(), QuillmereUpdateState::availableParts(UpdateParts::helper));
  EXPECT_TRUE(updater->isDowngradeOffer());
  EXPECT_TRUE(notices.empty());

  // A busy app is not told and nothing is recorded; the next check tells.
  demo->setHelperVersion("0.0.1");
  busy = true;
  run(updater->check());
  EXPECT_TRUE(notices.empty());
  EXPECT_EQ(defaults.string(QuillmereUpdater::kNotifiedKey), std::nullopt);
  busy = false;
  run(updater->check());
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(storedWhenPosted[0], updateNoticeKey(kCarried, demo->driverUpdate()));  // stored first

  // Another carried kext is another offer.
  DriverUpdateFacts facts = demo->driverUpdate();
  // The notice key covers the bundled kext's UUID, so changing that alone makes a new offer.
  facts.bundledKext = UUID::parse("12345678-ABCD-4321-8765-0123456789AB");
  demo->setDriverUpdate(facts);
  run(updater->check());
  EXPECT_EQ(notices.size(), 2u);
}

TEST_F(UpdateControllerTest, SourceChangeDuringAnInstallIsReadAfterIt) {
  auto source = std::make_shared<SetSource>();
  // Same version and build as the running app, so the late read has nothing newer to adopt.
  source->package = UpdatePackage{"1.0", 10, kCarried, std::nullopt, std::nullopt};
  build(source);
  demo->setDriverUpdate(mockAvailableDriverFacts());
  busy = true;
  auto install = async::spawn(rt, updater->installNow());
  pumpUntil([&] { return clk.pendingTimers() > 0; });  // waiting for the app to be idle
  bool settled = false;
  run([](QuillmereUpdater* u, bool* out) -> async::Task<void> { *out = co_await u->sourceChanged(); }(
      updater.get(), &settled));
  // True tells the watcher not to try again: the change is remembered and the install reads the
  // source when it ends.
  EXPECT_TRUE(settled);
  EXPECT_EQ(source->reads, 0);
  busy = false;
  clk.advance(async::seconds(2));
  pumpUntil([&] { return install.done(); });
  ASSERT_TRUE(install.done());
  EXPECT_EQ(source->reads, 1);  // read once the install ended
  EXPECT_EQ(updater->state(), QuillmereUpdateState::of(Kind::pendingRestart));
}

}  // namespace
}  // namespace qm::core
