// The sleep coordinator on a fake clock (pause only moves time on), with
// scripted tools: the state file across restarts, which volumes are
// unmounted or forced before sleep, the 25 s budget with hanging unmounts,
// the Spotlight retries, and the wake's screen wait, look-ups and locked
// volumes.

#include "QuillmereHelper/sleep_coordinator.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <thread>

#include <gtest/gtest.h>

#include "QuillmereHelper/failure_codes.h"
#include "QuillmereHelper/power_events.h"
#include "platform/process/process.h"

namespace qm::helper {
namespace {

using helperkit::ToolCheck;

// Builds the result of a tool that started and ended with this status. The boundedUnmount fakes
// return it: 0 ends in a volume logged as unmounted, and 16 stands for a busy one.
ToolCheck Exited(int status) {
  ToolCheck t;
  t.started = true;
  t.exitCode = status;
  return t;
}

// facts ties kA to disk4s1 and kB to disk5s1. kC belongs to no device there, so it reaches a test
// through the state file or a test's own find.
const std::string kA = "11111111-1111-1111-1111-111111111111";
const std::string kB = "22222222-2222-2222-2222-222222222222";
const std::string kC = "33333333-3333-3333-3333-333333333333";

// The fixture keeps the scripted tools, the fake clock and one coordinator over a state file in a
// fresh folder. Tests set up tools_ before calling Make, and call Make again after a later change
// to a tool.
class SleepCoordinatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char folder[] = "/tmp/sleep-coordinator-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    temp_ = folder;
    stateFile_ = temp_ + "/sleep.json";
    tools_.now = [this] { return clock_.load(); };
    // No real time passes in a pause, which lets a wait of a whole day finish at once.
    tools_.pause = [this](double s) { Advance(s); };
    // Unmounts and the wake run on threads of their own, so the lock guards log_ against a test
    // that reads it meanwhile.
    tools_.log = [this](const std::string& l) {
      std::lock_guard<std::mutex> g(mu_);
      log_.push_back(l);
    };
    tools_.mounted = [] { return std::vector<SleepTools::Mounted>{}; };
    tools_.otherMounted = [] { return std::vector<SleepTools::Mounted>{}; };
    // A device not named here, such as disk7s1, gets neither a UUID nor the image flag. That is
    // how the tests reach the case of a volume without a UUID.
    tools_.facts = [](const std::string& d) {
      SleepTools::Facts f;
      if (d == "disk4s1") f.uuid = kA;
      if (d == "disk5s1") f.uuid = kB;
      if (d == "disk6s1") f.image = true;
      return f;
    };
    // An exact match: "qntfs" counts as FSKit and "qntfs-kext" does not. The difference decides
    // whether a volume enters fskitPending and whether a busy one may be forced.
    tools_.isFSKit = [](const std::string& type) { return type == "qntfs"; };
    // Records the attempt before answering, so failed tries are counted too. A device in busy_
    // gives 16 until it is forced; the time limit is ignored.
    tools_.boundedUnmount = [this](const std::string& d, bool force, double) {
      std::lock_guard<std::mutex> g(mu_);
      unmounts_.push_back(d + (force ? " force" : ""));
      return Exited(busy_.count(d) && !force ? 16 : 0);
    };
    tools_.holders = [](const std::string&) { return std::vector<std::string>{"bash"}; };
    // A holder other than Spotlight means no retry, so by default a busy volume gets one plain
    // attempt.
    tools_.retryHolders = [](const std::string&, double, double) {
      return std::optional<std::vector<std::string>>(std::vector<std::string>{"bash"});
    };
    // As long as this says false, a busy FSKit volume is left mounted and not forced.
    tools_.poisoned = [](const std::string&) { return false; };
    tools_.screenLocked = [] { return false; };
  }
  // The tools capture the fixture, so a thread that outlived it would touch destroyed members. The
  // loop gives volume threads up to 5 s of real time (500 times 10 ms), then the wake is joined.
  // This covers the coordinator made last, not those that Make replaced.
  void TearDown() override {
    if (coordinator_) {
      for (int i = 0; i < 500 && coordinator_->active() > 0; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      coordinator_->waitForWake();
    }
    std::error_code ec;
    std::filesystem::remove_all(temp_, ec);
  }

  // Several threads may move the clock at once. When the exchange fails, t is reloaded with the
  // current value and the sum is made again, so no step is lost: two threads adding 5 and 30 to
  // 1000 end at 1035.
  void Advance(double s) {
    double t = clock_.load();
    while (!clock_.compare_exchange_weak(t, t + s)) {
    }
  }
  // Plays a restart: a new coordinator starts from whatever the state file holds. It replaces the
  // earlier one, so a reference from an earlier call must not be used after the next.
  SleepCoordinator& Make() {
    coordinator_ = std::make_shared<SleepCoordinator>(tools_, stateFile_);
    return *coordinator_;
  }
  // Returns a copy, so the caller can search it without holding the lock.
  std::vector<std::string> Log() {
    std::lock_guard<std::mutex> g(mu_);
    return log_;
  }
  // Compares whole lines, so an expected text has to match to the last character.
  bool Logged(const std::string& line) {
    auto l = Log();
    return std::find(l.begin(), l.end(), line) != l.end();
  }
  // The temporary stream closes at the end of the statement, so the text is in the file before a
  // following Make reads it. Earlier content is replaced.
  void WriteState(const std::string& text) { std::ofstream(stateFile_) << text; }

  std::string temp_, stateFile_;
  std::atomic<double> clock_{1000};
  SleepTools tools_;
  std::shared_ptr<SleepCoordinator> coordinator_;
  std::mutex mu_;
  std::vector<std::string> log_;
  // Attempts in the order they were made, as "disk5s1" or "disk5s1 force".
  std::vector<std::string> unmounts_;
  std::set<std::string> busy_;
};

TEST_F(SleepCoordinatorTest, StateFileSurvivesARestartAndABadEntryFallsBackToDefaults) {
  EXPECT_EQ(Make().state(), SleepState{});
  EXPECT_FALSE(std::filesystem::exists(stateFile_));  // nothing written until something changes

  // An unknown key does no harm, and a missing one takes its default.
  WriteState(R"({"enabled": true, "unknown": 3})");
  EXPECT_TRUE(Make().state().enabled);
  EXPECT_TRUE(Make().state().pending.empty());
  // The entry lacks the "encrypted" field that the wake test's entry has. One bad entry costs the
  // whole state: the valid "enabled" beside it is dropped too.
  WriteState(R"({"enabled": true, "otherPending": {")" + kA + R"(": {"readOnly": true, "name": "X"}}})");
  EXPECT_EQ(Make().state(), SleepState{});
  WriteState("not json");
  EXPECT_EQ(Make().state(), SleepState{});

  SleepCoordinator& c = Make();
  // Each setter has to save by itself, as nothing else writes the file before the restart below.
  c.setUnmountBeforeSleep(true);
  c.setUnmountOtherExternal(true);
  EXPECT_TRUE(Logged("sleep: unmount before sleep on"));
  EXPECT_TRUE(Logged("sleep: unmount other external disks before sleep on"));
  tools_.mounted = [] { return std::vector<SleepTools::Mounted>{{"disk4s1", true, "/Volumes/A", "qntfs"}}; };
  Make();  // the restart reads the file
  EXPECT_TRUE(coordinator_->state().enabled);
  EXPECT_TRUE(coordinator_->state().external);
  coordinator_->willSleep();
  SleepState after = Make().state();
  // The value is the read-only flag seen at sleep, kept so that the wake can mount the volume the
  // same way.
  EXPECT_EQ(after.pending, (std::map<std::string, bool>{{kA, true}}));
  EXPECT_EQ(after.fskitPending, std::set<std::string>{kA});
}

TEST_F(SleepCoordinatorTest, TheEarlierProductsStateFileIsReadOnlyWhenThereIsNoCurrentOne) {
  const std::string legacy = temp_ + "/legacy-sleep.json";
  const std::string legacyText = R"({"enabled": true})";
  std::ofstream(legacy) << legacyText;
  // These coordinators are not stored in coordinator_, so TearDown does not wait for them. That is
  // enough here, as none of them sleeps or wakes.
  auto legacyState = [&] { return std::make_shared<SleepCoordinator>(tools_, stateFile_, legacy); };

  auto fromLegacy = legacyState();
  EXPECT_TRUE(fromLegacy->state().enabled);
  EXPECT_FALSE(std::filesystem::exists(stateFile_));  // read, not copied
  fromLegacy->setUnmountOtherExternal(true);
  EXPECT_TRUE(Make().state().enabled);  // the change went to the current file, with what was read
  EXPECT_TRUE(coordinator_->state().external);
  std::ifstream in(legacy);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), legacyText);  // left as it was

  // The file leaves out "enabled", which then takes its default of false and not the older file's
  // true: the two files are never merged.
  WriteState(R"({"external": true})");
  EXPECT_FALSE(legacyState()->state().enabled);  // a current file wins, whatever it holds
  std::filesystem::remove(stateFile_);
  // std::filesystem::exists follows links and would report nothing here, so the check for a
  // current file has to look at the link itself.
  std::filesystem::create_symlink(temp_ + "/nowhere", stateFile_);
  EXPECT_EQ(legacyState()->state(), SleepState{});  // so does a dangling link at the current path
}

// Runs the production tools over a scripted process runner, and checks the exact command used to
// mount as the console user. Giving a file to uid 501 takes root, so the test fails without it.
TEST_F(SleepCoordinatorTest, WakeMountsTheModulesVolumesAsTheConsoleUser) {
  const std::string diskutil = "/fake/diskutil", launchctl = "/fake/launchctl", mount = "/fake/mount";
  const std::string console = temp_ + "/console", root = temp_ + "/Volumes";
  std::filesystem::create_directory(root);
  // The content does not matter: the owner of this file tells who is at the console.
  std::ofstream(console).close();
  // Each part comes from the setup: 501 from the console file's owner, rdonly from the true passed
  // to mountFSKit, and Cam from the VolumeName that diskutil reports, placed under volumesRoot.
  const std::string asUser = launchctl + " asuser 501 /usr/bin/env SUDO_UID=501 " + mount +
                             " -F -t qntfs -o rdonly /dev/disk4s1 " + root + "/Cam";
  struct Case {
    const char* what;
    uid_t consoleOwner;
    std::vector<process::ProcessOutcome> runs;  // the console user's mount runs, in order
    bool mounted;
    size_t runsMade;
  } cases[] = {
      {"mounted at once", 501, {{.started = true, .exitCode = 0}}, true, 1},
      {"one more run while the module is not ready", 501,
       {{.started = true, .exitCode = 69}, {.started = true, .exitCode = 0}}, true, 2},
      {"no second re-run", 501, {{.started = true, .exitCode = 69}}, false, 2},
      {"nobody at the console", 0, {{.started = true, .exitCode = 0}}, false, 0},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(chown(console.c_str(), c.consoleOwner, 0), 0);
    process::ScriptedProcessRunner scripted;
    scripted.add(diskutil, std::nullopt,
                 {{"<?xml version=\"1.0\" encoding=\"UTF-8\"?>",
                   "<plist version=\"1.0\"><dict><key>VolumeName</key><string>Cam</string></dict></plist>"},
                  {.started = true, .exitCode = 0}});
    for (const auto& r : c.runs) scripted.add(launchctl, std::nullopt, {{}, r});
    ToolRunner runner(scripted);
    HelperLog log(-1);
    HelperConfiguration config;
    config.diskutil = {diskutil, {}};
    config.consolePath = console;
    config.volumesRoot = root;
    config.launchctl = launchctl;
    config.mountTool = mount;
    // The table stays empty even after a mount that worked, so the result of mountFSKit here rests
    // on the exit status.
    config.mountTable = [] { return std::vector<MountEntry>{}; };
    std::vector<double> pauses;
    config.pause = [&pauses](double seconds) { pauses.push_back(seconds); };
    SleepTools tools = productionSleepTools(config, runner, log, "");
    EXPECT_EQ(tools.mountFSKit("disk4s1", true), c.mounted) << c.what;
    size_t made = 0;
    for (const auto& call : scripted.calls()) {
      std::string line = call.path;
      for (const auto& a : call.arguments) line += " " + a;
      // A re-run must be the same command as the first run, so each launchctl call is compared as
      // well as counted.
      if (call.path == launchctl) {
        EXPECT_EQ(line, asUser) << c.what;
        made++;
      }
    }
    EXPECT_EQ(made, c.runsMade) << c.what;
    // One pause lies between the two runs, and none follows the last: two runs make one pause, one
    // run or none makes no pause.
    EXPECT_EQ(pauses.size(), c.runsMade > 1 ? 1u : 0u) << c.what;
    // The mount point is there after a success, and no empty folder is left when the mount fails
    // or nobody is at the console.
    EXPECT_EQ(std::filesystem::exists(root + "/Cam"), c.mounted) << c.what;
    std::error_code ec;
    // Without this, the folder from the second case would still be there in the third, which
    // expects none.
    std::filesystem::remove(root + "/Cam", ec);
  }
}

// A volume mounted back after wake gets the user's Spotlight choice: indexing
// is switched off (as the console user) unless the user chose it on.
TEST_F(SleepCoordinatorTest, WakeRemountsApplyTheUsersSpotlightChoice) {
  const std::string diskutil = "/fake/diskutil", launchctl = "/fake/launchctl", mount = "/fake/mount";
  const std::string mdutil = "/fake/mdutil";
  const std::string console = temp_ + "/console", root = temp_ + "/Volumes", choices = temp_ + "/spotlight.json";
  const std::string point = root + "/Cam";
  std::filesystem::create_directory(root);
  std::ofstream(console).close();
  ASSERT_EQ(chown(console.c_str(), 501, 0), 0);
  struct Case {
    const char* what;
    bool moduleMount;  // the console user's mount, else diskutil's
    bool chosenOn;
    const char* state;  // what mdutil -s says
    // The mdutil arguments in order. An empty list means that mdutil is not even asked for the
    // state when the user chose indexing.
    std::vector<std::string> mdutilRuns;
  } cases[] = {
      {"module volume, indexing on", true, false, "Indexing enabled.", {"-s " + point, "-i off " + point}},
      {"module volume, already off", true, false, "Indexing disabled.", {"-s " + point}},
      {"module volume, the user chose indexing", true, true, "Indexing enabled.", {}},
      {"volume mounted through diskutil, indexing on", false, false, "Indexing enabled.",
       {"-s " + point, "-i off " + point}},
  };
  for (const auto& c : cases) {
    // The file is a JSON list of the UUIDs for which indexing was chosen. It is truncated because
    // the cases share it.
    std::ofstream(choices, std::ios::trunc) << (c.chosenOn ? "[\"" + kA + "\"]" : std::string("[]"));
    process::ScriptedProcessRunner scripted;
    scripted.add(diskutil, std::nullopt,
                 {{"<?xml version=\"1.0\" encoding=\"UTF-8\"?>",
                   "<plist version=\"1.0\"><dict><key>VolumeName</key><string>Cam</string></dict></plist>"},
                  {.started = true, .exitCode = 0}});
    scripted.add(launchctl, std::vector<std::string>{"asuser", "501", mdutil, "-s", point},
                 {{point + ":", c.state}, {.started = true, .exitCode = 0}});
    scripted.add(launchctl, std::nullopt, {{}, {.started = true, .exitCode = 0}});
    ToolRunner runner(scripted);
    HelperLog log(-1);
    HelperConfiguration config;
    config.diskutil = {diskutil, {}};
    config.consolePath = console;
    config.volumesRoot = root;
    config.launchctl = launchctl;
    config.mountTool = mount;
    config.mdutil = mdutil;
    config.spotlightStatePath = choices;
    // Any device gets kA, the UUID that the choices file may list, which links the mounted volume
    // to the user's choice.
    config.volumeUUID = [](const std::string&) { return std::optional<std::string>(kA); };
    // Mounted once a mount has run.
    config.mountTable = [&scripted, point] {
      for (const auto& call : scripted.calls()) {
        bool mounted = std::find(call.arguments.begin(), call.arguments.end(), "mount") != call.arguments.end() ||
                       std::find(call.arguments.begin(), call.arguments.end(), "/fake/mount") != call.arguments.end();
        if (mounted) return std::vector<MountEntry>{{"/dev/disk4s1", point, "qntfs", false}};
      }
      return std::vector<MountEntry>{};
    };
    config.pause = [](double) {};
    SleepTools tools = productionSleepTools(config, runner, log, "");
    EXPECT_TRUE(c.moduleMount ? tools.mountFSKit("disk4s1", false) : tools.mount("disk4s1", false)) << c.what;
    std::vector<std::string> runs;
    for (const auto& call : scripted.calls()) {
      // The arguments are "asuser", "501", the tool, then the tool's own, so index 2 picks out
      // mdutil and the size is checked before it is read. What follows is joined: "-i", "off" and
      // the path become one entry.
      if (call.path != launchctl || call.arguments.size() < 4 || call.arguments[2] != mdutil) continue;
      std::string line;
      for (size_t i = 3; i < call.arguments.size(); i++) line += (line.empty() ? "" : " ") + call.arguments[i];
      runs.push_back(line);
    }
    EXPECT_EQ(runs, c.mdutilRuns) << c.what;
    std::error_code ec;
    std::filesystem::remove(point, ec);
  }
}

TEST_F(SleepCoordinatorTest, WillSleepUnmountsTheRightVolumesAndForcesOnlyWhatItMay) {
  SleepCoordinator& off = Make();
  off.willSleep();
  EXPECT_TRUE(Log().empty());  // switched off: nothing at all

  // kB is already pending as read-only from an earlier sleep, though disk5s1 is mounted writable
  // below. kC is a leftover locked volume that this sleep should clear.
  WriteState(R"({"enabled": true, "external": true, "pending": {")" + kB + R"(": true}, "locked": {")" + kC +
             R"(": "Old"}})");
  // One volume for each path: FSKit, kext, disk image and no UUID.
  tools_.mounted = [] {
    return std::vector<SleepTools::Mounted>{{"disk4s1", false, "/Volumes/A", "qntfs"},
                                            {"disk5s1", false, "/Volumes/B", "qntfs-kext"},
                                            {"disk6s1", false, "/Volumes/Img", "qntfs"},
                                            {"disk7s1", false, "/Volumes/NoId", "qntfs"}};
  };
  tools_.otherMounted = [] {
    return std::vector<SleepTools::Mounted>{{"disk8s1", false, "/Volumes/Stick", "exfat"},
                                            {"disk9s1", true, "/Volumes/Cam", "vfat"},
                                            {"disk10s1", false, "/Volumes/Internal", "ext4"}};
  };
  tools_.otherFacts = [](const std::string& d) -> std::optional<SleepTools::OtherFacts> {
    if (d == "disk8s1") return SleepTools::OtherFacts{"44444444-4444-4444-4444-444444444444", "Stick", false};
    if (d == "disk9s1") return SleepTools::OtherFacts{"55555555-5555-5555-5555-555555555555", "Cam", true};
    return std::nullopt;  // internal, image or no UUID: skipped without a line
  };
  // Who holds an external disk decides its fate: system daemons allow force, a user's shell does
  // not.
  tools_.holders = [](const std::string& path) {
    return path == "/Volumes/Stick" ? std::vector<std::string>{"bash"}
                                    : std::vector<std::string>{"fseventsd", "mds_stores"};
  };
  // All four fail their plain unmount, so each has to go through the decision about force.
  busy_ = {"disk4s1", "disk5s1", "disk8s1", "disk9s1"};
  SleepCoordinator& c = Make();
  c.willSleep();
  for (const char* line : {"sleep: disk6s1 is a disk image, left mounted", "sleep: disk7s1 has no UUID, left mounted",
                           "sleep: disk4s1 disk5s1 disk8s1 disk9s1",
                           "sleep: disk4s1 NOT unmounted; FSKit is not poisoned, refusing force",
                           "sleep: disk5s1 busy, forced; held by: fseventsd, mds_stores",
                           "sleep: disk8s1 (Stick) in use, left mounted; held by: bash",
                           "sleep: disk9s1 (Cam) busy, forced; held by: fseventsd, mds_stores"})
    EXPECT_TRUE(Logged(line)) << line;
  // Checks the attempts themselves, as a log line alone would not show that no force was sent.
  EXPECT_EQ(std::count(unmounts_.begin(), unmounts_.end(), "disk4s1 force"), 0);
  EXPECT_EQ(std::count(unmounts_.begin(), unmounts_.end(), "disk8s1 force"), 0);
  // rfind with position 0 is a prefix test, so it would catch both a plain and a forced attempt.
  EXPECT_FALSE(std::any_of(unmounts_.begin(), unmounts_.end(),
                           [](const std::string& u) { return u.rfind("disk10s1", 0) == 0; }));
  SleepState s = c.state();
  EXPECT_EQ(s.pending, (std::map<std::string, bool>{{kA, false}, {kB, true}}));  // kB keeps its first flag
  EXPECT_EQ(s.fskitPending, std::set<std::string>{kA});
  // Stick counts although it was left mounted: a volume stays on the list even when its unmount
  // fails, as kA does in pending.
  EXPECT_EQ(s.otherPending.size(), 2u);
  EXPECT_TRUE(s.locked.empty());  // cleared by the sleep
}

TEST_F(SleepCoordinatorTest, SleepIsAcknowledgedWithinTheBudgetWhileUnmountsHang) {
  WriteState(R"({"enabled": true})");
  std::promise<void> release;
  // A shared future can be copied into the lambda, and each copy can wait on the same release.
  std::shared_future<void> released = release.get_future().share();
  tools_.mounted = [] { return std::vector<SleepTools::Mounted>{{"disk4s1", false, "/Volumes/A", "qntfs"}}; };
  // The clock goes from 1000 to 1030, past the 25 s budget, before the thread blocks. willSleep
  // must then return without it.
  tools_.boundedUnmount = [this, released](const std::string&, bool, double) {
    Advance(30);  // the budget passes while this run hangs
    released.wait();
    return Exited(0);
  };
  SleepCoordinator& c = Make();
  // Measured in real time, because the fake clock cannot show whether willSleep itself was
  // blocked.
  auto began = std::chrono::steady_clock::now();
  c.willSleep();
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(5));
  EXPECT_TRUE(Logged("sleep: unmounts still running, sleep goes on"));
  EXPECT_EQ(c.active(), 1);  // the volume thread goes on
  release.set_value();
  for (int i = 0; i < 500 && c.active() > 0; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(c.active(), 0);
  EXPECT_TRUE(Logged("sleep: disk4s1 unmounted"));
}

TEST_F(SleepCoordinatorTest, OnlySpotlightHoldingAVolumeIsRetriedFiveTimes) {
  WriteState(R"({"enabled": true})");
  // A kext volume, since an FSKit one would be refused force at the end of the retries.
  tools_.mounted = [] { return std::vector<SleepTools::Mounted>{{"disk5s1", false, "/Volumes/B", "qntfs-kext"}}; };
  tools_.retryHolders = [](const std::string&, double, double) {
    return std::optional<std::vector<std::string>>(std::vector<std::string>{"mds_stores"});
  };
  busy_ = {"disk5s1"};
  Make().willSleep();
  // Five plain attempts counting the first, so four retries; the log lines therefore run from 2/5
  // to 5/5.
  EXPECT_EQ(std::count(unmounts_.begin(), unmounts_.end(), "disk5s1"), 5);
  // holders still answers bash here, so a qntfs-kext volume is forced even with a shell on it,
  // unlike the other external disks.
  EXPECT_EQ(std::count(unmounts_.begin(), unmounts_.end(), "disk5s1 force"), 1);
  for (int n = 2; n <= 5; n++)
    EXPECT_TRUE(Logged("Spotlight (mds_stores) is reading the volume; trying again (" + std::to_string(n) + "/5)"));
}

TEST_F(SleepCoordinatorTest, WakeWaitsForUnlockThenMountsWhatItFindsAndDropsWhatItDoesNot) {
  WriteState(R"({"enabled": true, "pending": {")" + kA + R"(": true, ")" + kB + R"(": false}, "fskitPending": [")" +
             kA + R"("], "otherPending": {")" + kC + R"(": {"readOnly": false, "name": "Vault", "encrypted": true}}})");
  // Atomic because the wake runs on its own thread while the test holds these counters.
  std::atomic<int> lockedPolls{0}, lookupsA{0};
  // The first three answers are locked and the fourth is not. Two pauses of 5 s fall in between,
  // which gives the 10 s in the log.
  tools_.screenLocked = [&] { return lockedPolls++ < 3; };
  tools_.find = [&](const std::string& uuid) -> std::optional<SleepTools::Found> {
    // kA turns up at the third look-up, as a disk that is slow to come back would. The count must
    // then stay at 3: a volume that was found is not looked up again.
    if (uuid == kA) return ++lookupsA >= 3 ? std::optional(SleepTools::Found{"disk4s1", false}) : std::nullopt;
    if (uuid == kC) return SleepTools::Found{"disk9s1", false};
    return std::nullopt;  // kB never comes back
  };
  std::vector<std::string> mounts;
  tools_.mountFSKit = [&](const std::string& d, bool ro) {
    mounts.push_back("fskit " + d + (ro ? " ro" : " rw"));
    return true;
  };
  tools_.mount = [&](const std::string& d, bool) {
    mounts.push_back("kext " + d);
    return true;
  };
  tools_.mountOther = [](const std::string&, bool) { return false; };
  // The error must not end the wake: the volume moves to the locked list, where the app can unlock
  // it later.
  tools_.unlock = [](const std::string&) -> bool { throw UpdateError(helperkit::MDCode::M125, "no passphrase"); };
  SleepCoordinator& c = Make();
  double before = clock_.load();
  c.startWake();
  c.startWake();  // a second power-on starts nothing more
  // Joins the wake, so mounts can be read below without a lock.
  c.waitForWake();
  EXPECT_TRUE(Logged("sleep: screen locked, waiting for unlock"));
  EXPECT_TRUE(Logged("sleep: unlocked after 10s"));
  EXPECT_EQ(lookupsA.load(), 3);
  EXPECT_EQ(mounts, std::vector<std::string>{"fskit disk4s1 ro"});
  EXPECT_TRUE(Logged("sleep: " + kA + " mounted read-only"));
  EXPECT_TRUE(Logged("sleep: " + kB + " not found, disk pulled? it mounts when plugged in"));
  EXPECT_TRUE(Logged("sleep: Vault is locked, waiting for the app to unlock it"));
  // 10 s for the screen and 55 s of look-ups make 65 s. kB sets the length, since it is never
  // found and uses up every round.
  EXPECT_DOUBLE_EQ(clock_.load() - before, 10 + 11 * 5);  // two screen polls, eleven waits between look-ups
  SleepState s = Make().state();  // as saved
  EXPECT_TRUE(s.pending.empty());
  EXPECT_TRUE(s.fskitPending.empty());
  EXPECT_EQ(s.locked, (std::map<std::string, std::string>{{kC, "Vault"}}));
  ASSERT_EQ(coordinator_->lockedAfterSleep().size(), 1u);

  // The UpdateError thrown by unlock comes back as its code, and the volume stays on the list for
  // another try.
  EXPECT_EQ(coordinator_->unlockAfterSleep(kC), helperkit::MDCode::M125);
  tools_.unlock = [](const std::string&) { return true; };
  Make();
  // No code means success, and the volume then leaves the list.
  EXPECT_EQ(coordinator_->unlockAfterSleep(kC), std::nullopt);
  EXPECT_TRUE(coordinator_->lockedAfterSleep().empty());
}

TEST_F(SleepCoordinatorTest, AScreenThatStaysLockedLeavesEverythingPending) {
  // "enabled" is left out and so is false, yet the wake still waits for the unlock: what is
  // pending is dealt with even when the switch is off.
  WriteState(R"({"pending": {")" + kA + R"(": false}})");
  tools_.screenLocked = [] { return true; };
  // If the wake went on to look-ups, kA would not be found and would be dropped. The one entry
  // still pending at the end shows that it stopped before them.
  tools_.find = [](const std::string&) { return std::optional<SleepTools::Found>(); };
  SleepCoordinator& c = Make();
  c.startWake();
  c.waitForWake();
  EXPECT_TRUE(Logged("sleep: still locked after 86400s, left for the next wake"));
  EXPECT_EQ(c.state().pending.size(), 1u);
}

}  // namespace
}  // namespace qm::helper
