// The helper's systemd unit: status answers, registration, removal and the
// service's state read through a scripted systemctl, the set-up's first-sight
// registration and its one repair of a failed or lost service.  The unit
// folder is a temporary folder; no real systemctl runs.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "QuillmereCore/helper_systemd.h"
#include "QuillmereCore/testing/stub_backend.h"

namespace qm::core {
namespace helper_systemd_test {
namespace {

using process::ProcessOutcome;
using process::ScriptedProcessRunner;
using Argv = std::vector<std::string>;

// Runs the systemd service and the set-up above it against scripted answers, then compares the
// exact argument lists they ran. A test queues an answer per command with
// UnitFolderFixture::script, acts on a service built from the fixture's config, and checks the
// recorded calls, the unit file on disk and the returned value or thrown HelperServiceError.
// SetupFixture adds an executor driven by hand and a readiness bus, so a test can look at the
// set-up before its queued work has run. The row tables build a new fixture per row, which keeps
// answers, calls and files of one case out of the next.
constexpr const char* kSystemctl = "/usr/bin/systemctl";
constexpr const char* kUnit = "quillmere-helper.service";

// A run that started and ended by itself: no signal and no time-out are set. The tables use a
// default Script{} for the opposite case, a systemctl that never started.
ScriptedProcessRunner::Script exitWith(int32_t code, std::vector<std::string> lines = {}) {
  ScriptedProcessRunner::Script s;
  s.lines = std::move(lines);
  s.outcome.started = true;
  s.outcome.exitCode = code;
  return s;
}

// Sets no exit code, so a registration step that ends this way is expected to report std::nullopt
// as its code and to name the signal in its text.
ScriptedProcessRunner::Script killedBy(int32_t signal) {
  ScriptedProcessRunner::Script s;
  s.outcome.started = true;
  s.outcome.signal = signal;
  return s;
}

// Carries signal 9 as well as the time-out flag, yet the "start hung" row expects the text "did
// not finish in time": the service has to tell this case from a plain kill.
ScriptedProcessRunner::Script timedOut() {
  ScriptedProcessRunner::Script s;
  s.outcome.started = true;
  s.outcome.signal = 9;
  s.outcome.timedOut = true;
  return s;
}

// A file that cannot be opened gives an empty string, so comparing with a non-empty unit text also
// fails when the unit is missing.
std::string readText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

struct UnitFolderFixture {
  std::string folder;
  // The fixture keeps its own reference, so the recorded calls outlive the short-lived services
  // made by service().
  std::shared_ptr<ScriptedProcessRunner> runner = std::make_shared<ScriptedProcessRunner>();
  HelperUnitConfig config;

  UnitFolderFixture() {
    // mkdtemp writes the final name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char name[] = "/tmp/qm-helper-units-XXXXXX";
    folder = ::mkdtemp(name);
    config.unitDirectory = folder;
    config.systemctl = kSystemctl;
    config.helperProgram = "/usr/sbin/quillmere-helper";
    config.allowedUid = 1000;
    // The config's default owner is 0, which a temporary folder made by an ordinary user would not
    // match.
    config.folderOwner = ::geteuid();
    // Differs from the config's default of 30, so the check in calls() shows that the configured
    // value reaches the runner.
    config.deadlineSeconds = 20;
  }
  ~UnitFolderFixture() {
    // The error_code overload reports a failed removal without throwing, which a destructor must
    // not do.
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
  }
  std::string unitPath() const { return folder + "/" + kUnit; }
  // Builds a new service from the config as it stands now, so a test has to change config before
  // it calls this.
  std::shared_ptr<SystemdHelperService> service() { return std::make_shared<SystemdHelperService>(config, runner); }
  // Several answers for the same arguments are used in the order they were added, and the last one
  // goes on serving: the register test scripts kReload once and runs it twice.
  void script(Argv argv, ScriptedProcessRunner::Script s) { runner->add(kSystemctl, std::move(argv), std::move(s)); }
  // Gives the argument lists in call order and, on the way, checks the program, the deadline and
  // the absence of input for each call. Every comparison of calls() therefore covers these too.
  std::vector<Argv> calls() const {
    std::vector<Argv> out;
    for (const ScriptedProcessRunner::Call& c : runner->calls()) {
      EXPECT_EQ(c.path, kSystemctl);
      EXPECT_EQ(c.deadlineSeconds, 20);
      EXPECT_FALSE(c.input.has_value());
      out.push_back(c.arguments);
    }
    return out;
  }
};

// These lists are compared whole, so a changed option or a changed order of words in the service
// fails the tests.
const Argv kIsEnabled = {"is-enabled", kUnit};
const Argv kReload = {"daemon-reload"};
const Argv kEnable = {"enable", kUnit};
const Argv kStart = {"start", kUnit};
// systemd's start leaves a running service alone, while restart makes it run from the rewritten
// unit; that is why repair and first registration differ in this last step.
const Argv kRestart = {"restart", kUnit};
// With --now, disable also stops the service, so no separate stop call is expected.
const Argv kDisable = {"disable", "--now", kUnit};
const Argv kShow = {"show", "--property=LoadState,ActiveState,ExecMainStatus", kUnit};

// The printed word decides, not the exit code: "static" exits with 0 and still counts as not
// registered, while "masked" exits with 1 and means that approval is required.
TEST(SystemdHelperServiceTest, IsEnabledAnswersMapToTheFourRegistrationValues) {
  using S = HelperRegistrationStatus;
  struct Row {
    const char* name;
    ScriptedProcessRunner::Script answer;
    // std::nullopt says that the status could not be read. That differs from notFound, which is a
    // real answer from systemctl.
    std::optional<S> expected;
  };
  const Row rows[] = {
      {"enabled", exitWith(0, {"enabled"}), S::enabled},
      {"enabled for this boot only", exitWith(0, {"enabled-runtime"}), S::enabled},
      {"enabled under another name", exitWith(0, {"alias"}), S::enabled},
      {"disabled", exitWith(1, {"disabled"}), S::notRegistered},
      {"static (cannot be enabled)", exitWith(0, {"static"}), S::notRegistered},
      {"linked from elsewhere", exitWith(1, {"linked"}), S::notRegistered},
      {"masked by the administrator", exitWith(1, {"masked"}), S::requiresApproval},
      {"masked for this boot", exitWith(1, {"masked-runtime"}), S::requiresApproval},
      {"unknown unit", exitWith(4, {"not-found"}), S::notFound},
      {"unknown unit, older wording",
       exitWith(1, {"Failed to get unit file state for quillmere-helper.service: No such file or directory"}),
       S::notFound},
      {"word with padding and a carriage return", exitWith(0, {"  enabled\r"}), S::enabled},
      {"no answer at all", exitWith(1), std::nullopt},
      {"systemctl killed", killedBy(9), std::nullopt},
      {"systemctl hung", timedOut(), std::nullopt},
      {"systemctl missing", ScriptedProcessRunner::Script{}, std::nullopt},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    UnitFolderFixture f;
    f.script(kIsEnabled, r.answer);
    EXPECT_EQ(f.service()->status(), r.expected);
    // Exactly one call, also for the killed and hung rows: a status read is not retried.
    EXPECT_EQ(f.calls(), std::vector<Argv>{kIsEnabled});
  }
  // The set-up tests publish such words as the reason of a not-ready fact, so the spelling matters
  // beyond display.
  EXPECT_STREQ(helperRegistrationStatusName(S::requiresApproval), "requiresApproval");
  EXPECT_STREQ(helperRegistrationStatusName(S::notFound), "notFound");
}

// systemd picks up a changed unit file on daemon-reload, so the reload must come before enable and
// start; otherwise those two would act on the old unit.
TEST(SystemdHelperServiceTest, RegisterWritesTheUnitThenReloadsEnablesAndStarts) {
  UnitFolderFixture f;
  // An older unit of another program is replaced whole.
  std::ofstream(f.unitPath()) << "[Service]\nExecStart=/old/helper\n";
  f.script(kReload, exitWith(0));
  f.script(kEnable, exitWith(0, {"Created symlink /etc/systemd/system/multi-user.target.wants/quillmere-helper.service"}));
  f.script(kStart, exitWith(0));
  f.service()->registerService();
  EXPECT_EQ(f.calls(), (std::vector<Argv>{kReload, kEnable, kStart}));

  const std::string text = readText(f.unitPath());
  // Equality ties the file to the generator. The searches below check the generated text itself,
  // which a mistake inside helperUnitText would otherwise slip past.
  EXPECT_EQ(text, helperUnitText("/usr/sbin/quillmere-helper", 1000));
  // The newlines at both ends pin the whole line: a uid of 10000 would not match here.
  EXPECT_NE(text.find("\nExecStart=/usr/sbin/quillmere-helper serve --allowed-uid 1000\n"), std::string::npos);
  EXPECT_NE(text.find("\nRestart=always\n"), std::string::npos);
  EXPECT_NE(text.find("\nWantedBy=multi-user.target\n"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(f.unitPath().c_str(), &st), 0);
  // The mask keeps the setuid, setgid and sticky bits besides the permissions, so equality with
  // 0644 rules those out as well.
  EXPECT_EQ(st.st_mode & 07777, 0644u);

  // A given unit text is written as it is; a repair restarts.
  f.config.unitText = "[Service]\nExecStart=/opt/helper serve\n";
  // Only restart needs a new answer; the reload and enable answers queued above serve the second
  // round.
  f.script(kRestart, exitWith(0));
  f.service()->reregisterService();
  EXPECT_EQ(readText(f.unitPath()), f.config.unitText);
  // The second service shares the fixture's runner, so its three calls follow the first three in
  // one list.
  EXPECT_EQ(f.calls(), (std::vector<Argv>{kReload, kEnable, kStart, kReload, kEnable, kRestart}));
}

// systemd expands % and $ in a command line, so both are doubled. Spaces, quotes, backslashes and
// semicolons put the word in double quotes, with a backslash before each inner quote or backslash.
// A line break would end the ExecStart line, so such a path is refused, as is an empty one.
TEST(SystemdHelperServiceTest, TheProgramPathIsWrittenAsOneWordSystemdReadsBack) {
  struct Row {
    const char* path;
    const char* word;  // nullptr: refused
  };
  // Doubling alone brings no quotes: /opt/100%/helper becomes /opt/100%%/helper, whereas
  // /opt/x;y/helper keeps its characters and gains quotes around it.
  const Row rows[] = {
      {"/usr/sbin/quillmere-helper", "/usr/sbin/quillmere-helper"},
      {"/Applications/Marrowby Drive.app/Contents/Library/helper",
       "\"/Applications/Marrowby Drive.app/Contents/Library/helper\""},
      {"/opt/100%/helper", "/opt/100%%/helper"},
      {"/opt/$HOME/helper", "/opt/$$HOME/helper"},
      {"/opt/a \"b\"\\c/helper", "\"/opt/a \\\"b\\\"\\\\c/helper\""},
      {"/opt/x;y/helper", "\"/opt/x;y/helper\""},
      {"/opt/two\nlines", nullptr},
      {"", nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    if (row.word == nullptr) {
      EXPECT_THROW(helperUnitText(row.path, 1000), HelperServiceError);
      continue;
    }
    EXPECT_EQ(unitCommandWord(row.path), row.word);
    // The escaped word must stand between "ExecStart=" and the arguments, so that systemd still
    // splits off serve as a word of its own.
    const std::string line = std::string("\nExecStart=") + row.word + " serve --allowed-uid 1000\n";
    EXPECT_NE(helperUnitText(row.path, 1000).find(line), std::string::npos);
  }
}

TEST(SystemdHelperServiceTest, AFailingStepStopsTheRegistrationWithItsStepAndCode) {
  struct Row {
    const char* name;
    // Points at one of the shared lists above; the loop below finds the failing step by comparing
    // addresses, not contents.
    const Argv* failing;
    ScriptedProcessRunner::Script answer;
    std::string step;
    // Holds a number just for runs that exited by themselves; killed, hung and unstarted runs have
    // none.
    std::optional<int32_t> code;
    std::string textPart;
  };
  const Row rows[] = {
      {"reload refused", &kReload, exitWith(1, {"Access denied"}), "daemon-reload", 1,
       "systemctl daemon-reload failed with exit status 1: Access denied"},
      {"masked unit", &kEnable, exitWith(1, {"Failed to enable unit: Unit file quillmere-helper.service is masked."}),
       "enable", 1, "is masked"},
      {"service does not start", &kStart, exitWith(1, {"Job for quillmere-helper.service failed."}), "start", 1,
       "systemctl start quillmere-helper.service failed with exit status 1"},
      {"start killed", &kStart, killedBy(15), "start", std::nullopt, "was killed by signal 15"},
      {"start hung", &kStart, timedOut(), "start", std::nullopt, "did not finish in time"},
      {"systemctl missing", &kReload, ScriptedProcessRunner::Script{}, "daemon-reload", std::nullopt,
       "could not be started"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    UnitFolderFixture f;
    std::vector<Argv> expected;
    // Builds the script and the expected calls together, up to and including the failing step. For
    // kEnable, reload answers 0, enable answers the failure, expected is {reload, enable}, and
    // start gets no answer at all.
    for (const Argv* a : {&kReload, &kEnable, &kStart}) {
      expected.push_back(*a);
      if (a == r.failing) {
        f.script(*a, r.answer);
        break;
      }
      f.script(*a, exitWith(0));
    }
    try {
      f.service()->registerService();
      // Reached if nothing was thrown; without it, a swallowed failure would pass the test.
      ADD_FAILURE() << "a failed step counted as success";
    } catch (const HelperServiceError& e) {
      EXPECT_EQ(e.step(), r.step);
      EXPECT_EQ(e.exitCode(), r.code);
      EXPECT_NE(std::string(e.what()).find(r.textPart), std::string::npos) << e.what();
    }
    EXPECT_EQ(f.calls(), expected);  // nothing after the failing step
  }

  // The unit cannot be written: no systemctl call at all.
  for (bool noProgram : {false, true}) {
    SCOPED_TRACE(noProgram ? "no helper program" : "no unit folder");
    UnitFolderFixture f;
    if (noProgram) {
      // config.unitText is empty, so the unit text has to be made from the program path, and an
      // empty path is refused there.
      f.config.helperProgram.clear();
    } else {
      f.config.unitDirectory = f.folder + "/missing";
    }
    try {
      f.service()->registerService();
      ADD_FAILURE() << "registered without a unit file";
    } catch (const HelperServiceError& e) {
      // Both causes are reported under the step "write", without an exit code because no process
      // ran.
      EXPECT_EQ(e.step(), "write");
      EXPECT_EQ(e.exitCode(), std::nullopt);
    }
    EXPECT_TRUE(f.calls().empty());
  }
}

// Removal asks systemd first and then looks at the file, because either can exist without the
// other. The closing reload makes systemd forget the deleted unit.
TEST(SystemdHelperServiceTest, UnregisterTakesDownOnlyWhatIsThere) {
  {
    SCOPED_TRACE("registered unit");
    UnitFolderFixture f;
    std::ofstream(f.unitPath()) << "[Service]\n";
    f.script(kIsEnabled, exitWith(0, {"enabled"}));
    f.script(kDisable, exitWith(0, {"Removed /etc/systemd/system/multi-user.target.wants/quillmere-helper.service."}));
    f.script(kReload, exitWith(0));
    f.service()->unregisterService();
    EXPECT_EQ(f.calls(), (std::vector<Argv>{kIsEnabled, kDisable, kReload}));
    EXPECT_FALSE(std::filesystem::exists(f.unitPath()));
  }
  {
    SCOPED_TRACE("nothing registered");
    UnitFolderFixture f;
    f.script(kIsEnabled, exitWith(4, {"not-found"}));
    f.service()->unregisterService();
    // Neither a known unit nor a file: the status question is the whole work, without even a
    // reload.
    EXPECT_EQ(f.calls(), std::vector<Argv>{kIsEnabled});
  }
  {
    SCOPED_TRACE("a stray file systemd never loaded");
    UnitFolderFixture f;
    // Here the file exists although systemctl answers not-found. There is nothing to disable, but
    // the file still goes and a reload follows.
    std::ofstream(f.unitPath()) << "[Service]\n";
    f.script(kIsEnabled, exitWith(4, {"not-found"}));
    f.script(kReload, exitWith(0));
    f.service()->unregisterService();
    EXPECT_EQ(f.calls(), (std::vector<Argv>{kIsEnabled, kReload}));
    EXPECT_FALSE(std::filesystem::exists(f.unitPath()));
  }
  {
    SCOPED_TRACE("disable refused");
    UnitFolderFixture f;
    std::ofstream(f.unitPath()) << "[Service]\n";
    f.script(kIsEnabled, exitWith(0, {"enabled"}));
    f.script(kDisable, exitWith(1, {"Access denied"}));
    try {
      f.service()->unregisterService();
      ADD_FAILURE() << "a refused disable counted as success";
    } catch (const HelperServiceError& e) {
      EXPECT_EQ(e.step(), "disable");
      EXPECT_EQ(e.exitCode(), 1);
    }
    EXPECT_TRUE(std::filesystem::exists(f.unitPath()));  // still registered, so still there
    // A refused disable ends the removal before the file is deleted and before the reload, so a
    // later call can start over.
    EXPECT_EQ(f.calls(), (std::vector<Argv>{kIsEnabled, kDisable}));
  }
}

// A state is stale when the service failed, is unknown to systemd, or stopped with a non-zero exit
// status. A status of 1 while activating is not stale, since systemd is already restarting the
// service.
TEST(SystemdHelperServiceTest, TheServiceStateIsReadFromShow) {
  struct Row {
    const char* name;
    ScriptedProcessRunner::Script answer;
    std::optional<HelperJobStatus> expected;
    bool stale;
  };
  // The lines are matched by key, not by position: the exit 78 row has LoadState last. For an
  // unknown unit the printed ExecMainStatus=0 is dropped and the exit status is expected to be
  // empty.
  const Row rows[] = {
      {"running", exitWith(0, {"LoadState=loaded", "ActiveState=active", "ExecMainStatus=0"}),
       HelperJobStatus{true, false, 0, false}, false},
      {"unit unknown to systemd", exitWith(0, {"LoadState=not-found", "ActiveState=inactive", "ExecMainStatus=0"}),
       HelperJobStatus{false, false, std::nullopt, true}, true},
      {"failed after a signal", exitWith(0, {"LoadState=loaded", "ActiveState=failed", "ExecMainStatus=0"}),
       HelperJobStatus{false, true, 0, false}, true},
      {"stopped with exit 78", exitWith(0, {"ActiveState=inactive", "ExecMainStatus=78", "LoadState=loaded"}),
       HelperJobStatus{false, false, 78, false}, true},
      {"stopped cleanly", exitWith(0, {"LoadState=loaded", "ActiveState=inactive", "ExecMainStatus=0"}),
       HelperJobStatus{false, false, 0, false}, false},
      {"being restarted by systemd", exitWith(0, {"LoadState=loaded", "ActiveState=activating", "ExecMainStatus=1"}),
       HelperJobStatus{true, false, 1, false}, false},
      {"exit status not a number", exitWith(0, {"LoadState=loaded", "ActiveState=inactive", "ExecMainStatus=(none)"}),
       HelperJobStatus{false, false, std::nullopt, false}, false},
      {"no state line", exitWith(0, {"LoadState=loaded"}), std::nullopt, false},
      {"show refused", exitWith(1, {"LoadState=loaded", "ActiveState=failed"}), std::nullopt, false},
      {"systemctl missing", ScriptedProcessRunner::Script{}, std::nullopt, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    UnitFolderFixture f;
    f.script(kShow, r.answer);
    std::optional<HelperJobStatus> job = f.service()->jobStatus();
    EXPECT_EQ(job, r.expected);
    // Rows without a readable state have nothing to ask; their stale value is not checked.
    if (job) {
      EXPECT_EQ(job->stale(), r.stale);
    }
    EXPECT_EQ(f.calls(), std::vector<Argv>{kShow});
  }
}

// The set-up on a manual executor; blocking work runs inline.
struct SetupFixture : UnitFolderFixture {
  // Declaration order matters: the clock refers to the executor and the runtime to both, so they
  // are built in this order and destroyed in reverse.
  async::ManualExecutor executor;
  async::VirtualClock clock{executor};
  async::Runtime runtime{executor, clock};
  // The bus gets a fixed time, so no fact depends on when the test runs.
  ReadinessBus bus{[] { return dateFromSeconds(0); }};
  std::vector<std::string> logged;
  std::shared_ptr<SystemdHelperSetup> setup;

  explicit SetupFixture(bool firstSight = true) {
    setup = std::make_shared<SystemdHelperSetup>(runtime, testing::runJobInline, service(), firstSight,
                                                 [this](const std::string& l) { logged.push_back(l); });
  }
  ~SetupFixture() {
    // The set-up goes first, then the queue is drained of work it left behind, and the runtime
    // shuts down last. The base fixture removes the folder after that, when no queued job can
    // write to it.
    setup.reset();
    executor.runUntilIdle();
    runtime.shutdown();
  }
  void run() { executor.runUntilIdle(); }
};

// Registration at first sight happens for an unknown or disabled unit. A masked one was blocked on
// purpose by an administrator and is left alone.
TEST(HelperSetupSystemdTest, AttachRegistersAHelperItFindsUnregisteredOnce) {
  using S = HelperRegistrationStatus;
  struct Row {
    const char* name;
    std::string isEnabled;
    bool firstSight;
    // Whether attach itself registers, before any further fact arrives on the bus.
    bool registers;
    std::optional<S> after;
  };
  const Row rows[] = {
      {"unit unknown", "not-found", true, true, S::enabled},
      {"unit disabled", "disabled", true, true, S::enabled},
      {"already enabled", "enabled", true, false, S::enabled},
      {"masked: left to the administrator", "masked", true, false, S::requiresApproval},
      {"injected service: no first-sight registration", "not-found", false, false, S::notFound},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    SetupFixture f(r.firstSight);
    // Every row exits with 1, even "enabled", which still has to read as enabled: the word alone
    // counts.
    f.script(kIsEnabled, exitWith(1, {r.isEnabled}));
    f.script(kReload, exitWith(0));
    f.script(kEnable, exitWith(0));
    f.script(kStart, exitWith(0));
    // The second answer, meant for the status read that follows a registration; rows that do not
    // register leave it queued at this point.
    f.script(kIsEnabled, exitWith(0, {"enabled"}));
    f.setup->attach(f.bus);
    f.run();
    std::vector<Argv> expected{kIsEnabled};
    // An unknown unit gives five calls, is-enabled, reload, enable, start and is-enabled again; a
    // masked one stops after the first.
    if (r.registers) expected.insert(expected.end(), {kReload, kEnable, kStart, kIsEnabled});
    EXPECT_EQ(f.calls(), expected);
    EXPECT_EQ(f.setup->status(), r.after);
    EXPECT_EQ(f.setup->autoRegistered(), r.registers);
    EXPECT_EQ(std::filesystem::exists(f.unitPath()), r.registers);
    EXPECT_FALSE(f.setup->failure().has_value());
    EXPECT_FALSE(f.setup->isRegistering());

    // A later fact that the helper is not registered (the unit was lost or
    // unmasked): one attempt per set-up in all, never a second.
    for (int i = 0; i < 2; i++) {
      f.bus.publish(ReadinessFactID::helperRegistration, ReadinessState::notReady("notRegistered"));
      f.bus.publish(ReadinessFactID::helperRegistration, ReadinessState::notReady("notFound"));
      f.run();
    }
    // The "already enabled" and "masked" rows still had their one attempt, and the facts above use
    // it up, adding four calls. The first two rows spent theirs in attach, and the injected
    // service has none to spend.
    if (r.firstSight && !r.registers) expected.insert(expected.end(), {kReload, kEnable, kStart, kIsEnabled});
    EXPECT_EQ(f.calls(), expected);
    // By now each set-up with first-sight registration has made its attempt, whichever way it was
    // started.
    EXPECT_EQ(f.setup->autoRegistered(), r.firstSight);
  }
}

TEST(HelperSetupSystemdTest, AFactBeforeTheStatusReadRegistersOnceAndAFailureIsKept) {
  SetupFixture f;
  // Published before attach, so the set-up meets a fact that is already on the bus and need not
  // wait for its own status read.
  f.bus.publish(ReadinessFactID::helperRegistration, ReadinessState::notReady("notFound"));
  f.script(kIsEnabled, exitWith(4, {"not-found"}));
  f.script(kReload, exitWith(0));
  // Enable fails, so start needs no answer: the attempt ends here.
  f.script(kEnable, exitWith(1, {"Failed to enable unit: Access denied"}));
  f.setup->attach(f.bus);
  EXPECT_TRUE(f.setup->autoRegistered());  // the fact alone started it
  f.run();
  // One attempt (the status read that follows does not start another).
  EXPECT_EQ(f.calls(), (std::vector<Argv>{kReload, kEnable, kIsEnabled, kIsEnabled}));
  ASSERT_TRUE(f.setup->failure().has_value());
  EXPECT_NE(f.setup->failure()->find("Access denied"), std::string::npos);
  // Both status reads get the single not-found answer, so after a failed attempt the status still
  // shows what systemctl says.
  EXPECT_EQ(f.setup->status(), HelperRegistrationStatus::notFound);
  EXPECT_FALSE(f.setup->isRegistering());
  ASSERT_EQ(f.logged.size(), 1u);
  EXPECT_NE(f.logged[0].find("helper registration failed"), std::string::npos);

  // The fact turning ready is taken over; the bus forgets a gone set-up.
  f.bus.publish(ReadinessFactID::helperRegistration, ReadinessState::ready());
  // Checked without running the executor: publishing the fact is enough to change the status.
  EXPECT_EQ(f.setup->status(), HelperRegistrationStatus::enabled);
  f.setup.reset();
  f.bus.publish(ReadinessFactID::helperRegistration, ReadinessState::notReady("notRegistered"));
  f.run();
  // Still the four calls from before, so neither the ready fact nor the one published after the
  // reset led to a systemctl run.
  EXPECT_EQ(f.calls().size(), 4u);
}

TEST(HelperSetupSystemdTest, AStaleServiceIsRepairedOnceAndAHealthyOneLooksAgainLater) {
  {
    SCOPED_TRACE("failed service");
    SetupFixture f;
    // Queued once but read twice, before the repair and after it.
    f.script(kIsEnabled, exitWith(0, {"enabled"}));
    f.script(kShow, exitWith(0, {"LoadState=loaded", "ActiveState=failed", "ExecMainStatus=78"}));
    f.script(kReload, exitWith(0));
    f.script(kEnable, exitWith(0));
    f.script(kRestart, exitWith(0));
    f.setup->healStaleJob();
    f.setup->healStaleJob();  // while the first check runs: dropped
    f.run();
    EXPECT_EQ(f.calls(), (std::vector<Argv>{kIsEnabled, kShow, kReload, kEnable, kRestart, kIsEnabled}));
    EXPECT_TRUE(f.setup->healedStaleJob());
    // The folder started empty, so the repair itself wrote this file.
    EXPECT_TRUE(std::filesystem::exists(f.unitPath()));
    EXPECT_EQ(f.logged, std::vector<std::string>{"helper job not running (last exit 78): re-registering once"});
    f.setup->healStaleJob();
    f.run();
    // The third request adds nothing, not even a status read, because the one repair has been
    // used.
    EXPECT_EQ(f.calls().size(), 6u);  // once per run
  }
  {
    SCOPED_TRACE("healthy, then lost");
    SetupFixture f;
    // Two rounds of answers: the first finds the service active, the second finds systemd without
    // the unit although is-enabled still says enabled.
    f.script(kIsEnabled, exitWith(0, {"enabled"}));
    f.script(kShow, exitWith(0, {"LoadState=loaded", "ActiveState=active", "ExecMainStatus=0"}));
    f.script(kIsEnabled, exitWith(0, {"enabled"}));
    f.script(kShow, exitWith(0, {"LoadState=not-found", "ActiveState=inactive", "ExecMainStatus=0"}));
    f.script(kReload, exitWith(0));
    f.script(kEnable, exitWith(0));
    f.script(kRestart, exitWith(0));
    f.setup->healStaleJob();
    f.run();
    EXPECT_EQ(f.calls(), (std::vector<Argv>{kIsEnabled, kShow}));
    // A healthy result does not use up the one repair, which is why the second check below can
    // still act.
    EXPECT_FALSE(f.setup->healedStaleJob());
    f.setup->healStaleJob();
    f.run();
    EXPECT_TRUE(f.setup->healedStaleJob());
    // The text for a lost unit names no exit status, since none is kept for a unit systemd does
    // not know.
    EXPECT_EQ(f.logged, std::vector<std::string>{"helper job missing in systemd: re-registering once"});
  }
  {
    SCOPED_TRACE("not enabled: nothing to repair");
    SetupFixture f;
    f.script(kIsEnabled, exitWith(1, {"disabled"}));
    f.setup->healStaleJob();
    f.run();
    // The check ends at is-enabled: a service that is not enabled is not asked for its state, so a
    // stopped one is not brought back against the user's setting.
    EXPECT_EQ(f.calls(), std::vector<Argv>{kIsEnabled});
    EXPECT_FALSE(f.setup->healedStaleJob());
  }
}

}  // namespace
}  // namespace helper_systemd_test
}  // namespace qm::core
