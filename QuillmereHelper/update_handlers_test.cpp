/*
 * Runs the install, the rehearsal and the finish at start on a temporary root, with the effects
 * replaced by closures over fixture members. The installer, the finisher, the freezer and the
 * journal do their real work, and the bundles are real folders that are really exchanged. A case
 * sets members such as channel_ or busy_, calls a request with handlers(), then checks the event,
 * the journal on disk, mounted_ and log_. A new process is played by setting updating_ to false
 * and calling finishUpdateAtStart on the journal the last call left.
 */
#include "QuillmereHelper/update_handlers.h"

#include <filesystem>
#include <map>
#include <regex>
#include <set>

#include <gtest/gtest.h>

#include "QuillmereHelper/failure_codes.h"
#include "QuillmereHelper/testing/update_fixture.h"
#include "QuillmereHelperKit/testing/code_seal_support.h"

namespace qm::helper {
namespace {

using helperkit::HelperEvent;
using helperkit::HelperRequest;
using helperkit::ReleaseChannel;
using helperkit::UpdateJournal;
using helperkit::UpdateStop;
using helperkit::UpdateVolumeRecord;
using helperkit::testing::TempFolder;
using Phase = UpdateJournal::Phase;
namespace fs = std::filesystem;

// Installed build 100, a staged build 101 and one mounted product volume on
// a temporary root; the channel, the busy state and the volumes are plain
// members the cases set.
class UpdateHandlersTest : public ::testing::Test {
 protected:
  // The journal must agree with the bundles for an install to pass: its build equals the payload's
  // 101, its stagedApp is the payload's path, and 101 is above the running build 100.
  UpdateHandlersTest() {
    app(installed(), 100);
    app(payload(), 101);
    UpdateJournal j;
    j.phase = Phase::staged;
    j.version = "1.0.1";
    j.build = 101;
    j.stagedApp = payload();
    j.write(journalPath());
  }

  // Also called in the middle of a case to put another build at the same path, which makes the
  // payload stale against the journal or valid again.
  static void app(const std::string& path, int64_t build) {
    testing::AppRecipe recipe;
    recipe.build = build;
    testing::buildApp(path, recipe);
  }
  std::string installed() const { return root_ / ("Applications/" + testing::kAppFolderName); }
  std::string staging() const { return root_ / "Applications/.Marrowby Drive Update"; }
  std::string payload() const { return staging() + "/payload"; }
  std::string journalPath() const { return root_ / "Update/journal.json"; }
  UpdateJournal journal() const { return UpdateJournal::read(journalPath()).value_or(UpdateJournal{}); }

  // The closures capture the fixture and read its members when they are called, so a change made
  // after handlers() still takes effect.
  UpdateHandlers handlers() {
    UpdateHandlers h;
    h.channel = [this] {
      // An empty channel_ stands for one that cannot be read, which the channel function reports
      // by throwing.
      if (!channel_) throw UpdateError(helperkit::MDCode::H135, "unreadable");
      return *channel_;
    };
    h.beginUpdating = [this] {
      // Counted before the busy check, so begun_ == 0 proves that a refused request never even
      // asked for the flag.
      begun_++;
      if (busy_ || updating_) return false;
      updating_ = true;
      return true;
    };
    h.endUpdating = [this] { updating_ = false; };
    h.runningBuild = 100;
    h.system = [this] {
      UpdateSystem s;
      s.installedApp = inBundle_ ? installed() : "";
      s.journalPath = journalPath();
      s.stagingFolder = staging();
      // The build is read from the folders on disk and the exchange below really swaps them, so
      // the cases can check the result with bundleBuildOf(installed()). Only the verification is
      // answered with a fixed true.
      s.bundleBuild = bundleBuildOf;
      s.bundleVerifies = [](const std::string&) { return true; };
      s.swap = swapBundleContents;
      s.appRunning = [] { return false; };
      s.quitApp = [] { return true; };
      s.startApp = [] {};
      s.restartFSKitAgent = [] {};
      s.mount = [this](const UpdateVolumeRecord& v) { return mount(v); };
      s.consoleUserPresent = [] { return true; };
      // Reads the same set that the freezer's unmount and both mount functions change, so a volume
      // taken down by the freeze stays down until something mounts it back.
      s.mountedByUs = [this](const UpdateVolumeRecord& v) { return mounted_.count(v.device) > 0; };
      s.moduleRunning = [] { return true; };
      s.endStaleModules = [] { return 0; };
      s.volumePresent = [](const UpdateVolumeRecord&) { return true; };
      s.moduleReport = [] { return std::nullopt; };
      s.mountFailure = [](const UpdateVolumeRecord&) { return std::nullopt; };
      s.removeItem = [](const std::string& p) { fs::remove_all(p); };
      // Pausing only moves the fake clock. Loops with a time limit therefore end without real
      // waiting, and measured times grow only by what was paused.
      s.pause = [this](double seconds) { clock_ += seconds; };
      s.now = [this] { return clock_; };
      s.log = [this](const std::string& line) { log_ += line + "\n"; };
      return s;
    };
    h.freezer = [this] {
      UpdateFreezer f;
      f.ourVolumes = [this] { return volumes_; };
      f.holders = [](const std::string&) { return std::vector<std::string>{}; };
      f.counters = [](const std::string&) { return ModuleCounters{}; };
      f.images = [] { return std::vector<std::string>{}; };
      // Always succeeds; the second part of the pair is an empty list.
      f.unmount = [this](const UpdateVolumeRecord& v) {
        mounted_.erase(v.device);
        return std::make_pair(true, std::vector<std::string>{});
      };
      f.mount = [this](const UpdateVolumeRecord& v) { return mount(v); };
      f.pause = [this](double seconds) { clock_ += seconds; };
      f.now = [this] { return clock_; };
      f.log = [this](const std::string& line) { log_ += line + "\n"; };
      return f;
    };
    return h;
  }

  bool mount(const UpdateVolumeRecord& v) {
    // Notes the phase stored on disk at the moment of each mount, which shows what a helper that
    // died just then would have found.
    phasesAtMount_.push_back(journal().phase);
    mounted_.insert(v.device);
    return true;
  }

  // Both lab options are unset by default, which makes a plain install request.
  static HelperRequest install(std::optional<bool> failFinish = std::nullopt,
                               std::optional<std::string> hold = std::nullopt) {
    HelperRequest r;
    r.action = helperkit::HelperAction::updateInstall;
    r.labFailFinish = failFinish;
    r.labHold = std::move(hold);
    return r;
  }

  TempFolder root_;
  std::optional<ReleaseChannel> channel_ = ReleaseChannel::test;
  bool busy_ = false;
  bool updating_ = false;
  bool inBundle_ = true;
  int begun_ = 0;
  // The device name is the key into mounted_, so it has to match the entry there.
  std::vector<UpdateVolumeRecord> volumes_{{"disk4s1", "/Volumes/Data", false, std::nullopt, std::nullopt}};
  std::set<std::string> mounted_{"disk4s1"};
  std::vector<Phase> phasesAtMount_;
  double clock_ = 1800000000;
  std::string log_;
};

// Each refused request must leave the journal and the volumes untouched, whichever gate stops it:
// lab channel, hold name, busy flag or missing bundle.
TEST_F(UpdateHandlersTest, LabOptionsAndABusyHelperChangeNothing) {
  struct Case {
    const char* what;
    std::optional<ReleaseChannel> channel;
    HelperRequest request;
    std::string error;
  };
  // The hold names "mounted" and "mounted1" differ on purpose: the first fails the name check even
  // on the test channel, the second is a real point and gets as far as the channel check.
  const Case cases[] = {
      {"forced rollback on the live channel", ReleaseChannel::live, install(true),
       "the forced rollback is a lab tool of the test channel only"},
      {"forced rollback with an unreadable channel", std::nullopt, install(true),
       "the forced rollback is a lab tool of the test channel only"},
      {"a name that is no hold point", ReleaseChannel::test, install(std::nullopt, "mounted"),
       "unknown lab hold point: mounted"},
      {"a hold point on the live channel", ReleaseChannel::live, install(std::nullopt, "mounted1"),
       "the lab hold is a lab tool of the test channel only"},
      {"a rehearsal on the live channel", ReleaseChannel::live, HelperRequest{}, 
       "the rehearsal is a lab tool of the test channel only"},
  };
  const std::string before = helperkit::testing::readText(journalPath());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    channel_ = c.channel;
    // The rehearsal case carries an empty request, so it takes the second branch as long as the
    // default action is not updateInstall.
    HelperEvent e = c.request.action == helperkit::HelperAction::updateInstall ? updateInstallAnswer(c.request, handlers())
                                                                               : updateRehearseAnswer(handlers());
    EXPECT_NE(e.ok, true);
    EXPECT_EQ(e.error, c.error);
    EXPECT_EQ(e.code, "MD-H135");
  }
  EXPECT_EQ(begun_, 0);

  // Busy: a result whose report carries the busy stop, for both requests.
  channel_ = ReleaseChannel::test;
  busy_ = true;
  // Both answers are computed before the first pass of the loop body, so the checks below see the
  // state after both requests.
  for (const HelperEvent& e : {updateInstallAnswer(install(), handlers()), updateRehearseAnswer(handlers())}) {
    EXPECT_EQ(e.ok, true);
    ASSERT_TRUE(e.updateReport && e.updateReport->stop);
    EXPECT_FALSE(e.updateReport->ok);
    EXPECT_EQ(e.updateReport->stop->reason, UpdateStop::Reason::helperBusy);
    EXPECT_FALSE(e.installed);
  }
  // Compared as raw text, so a rewrite that changed no more than the time stamp would show as
  // well.
  EXPECT_EQ(helperkit::testing::readText(journalPath()), before);
  EXPECT_EQ(mounted_.count("disk4s1"), 1u);

  // A helper outside an app bundle neither installs nor rehearses, and
  // finishes nothing at its start.
  busy_ = false;
  inBundle_ = false;
  for (const HelperEvent& e : {updateInstallAnswer(install(), handlers()), updateRehearseAnswer(handlers())}) {
    EXPECT_EQ(e.error, "the helper does not run from an app bundle");
    EXPECT_EQ(e.code, "MD-H135");
  }
  // The bundle check comes before beginUpdating, so the flag was never set here.
  EXPECT_FALSE(updating_);
  EXPECT_FALSE(finishUpdateAtStart(handlers()));
  EXPECT_EQ(helperkit::testing::readText(journalPath()), before);
}

TEST_F(UpdateHandlersTest, AnInstallSwapsKeepsTheHelperUpdatingAndTheNextStartFinishes) {
  // A stale payload stops the install, which lets the helper serve again.
  app(payload(), 100);
  // Build 100 does not match the journal's 101, so the install stops before the freeze. The
  // journal keeps its staged phase, which the second install below depends on.
  HelperEvent stale = updateInstallAnswer(install(), handlers());
  EXPECT_EQ(stale.ok, true);
  ASSERT_TRUE(stale.updateReport && stale.updateReport->stop);
  EXPECT_EQ(stale.updateReport->stop->message, "The prepared update is not valid any more. It will be prepared again.");
  EXPECT_FALSE(updating_);
  EXPECT_NE(log_.find("updateInstall: stopped: The prepared update is not valid any more."), std::string::npos);

  app(payload(), 101);
  HelperEvent e = updateInstallAnswer(install(std::nullopt, "mounted1"), handlers());
  EXPECT_EQ(e.ok, true);
  EXPECT_EQ(e.installed, "swapped");
  ASSERT_TRUE(e.updateReport);
  EXPECT_TRUE(e.updateReport->ok);
  EXPECT_FALSE(e.updateReport->stop);
  EXPECT_TRUE(updating_) << "the helper stays updating until it ends";
  EXPECT_EQ(bundleBuildOf(installed()), 101);
  UpdateJournal swapped = journal();
  EXPECT_EQ(swapped.phase, Phase::swapped);
  // The name has to travel in the journal, because "mounted1" is reached by the finisher in the
  // next process and not by the installer.
  EXPECT_EQ(swapped.labHold, "mounted1");
  EXPECT_EQ(mounted_.count("disk4s1"), 0u);

  // The next start: volumes back, done, and the helper serves again.
  updating_ = false;
  // False means that the helper stays and serves; true would ask the process to end.
  EXPECT_FALSE(finishUpdateAtStart(handlers()));
  EXPECT_FALSE(updating_);
  EXPECT_EQ(journal().phase, Phase::done);
  EXPECT_EQ(mounted_.count("disk4s1"), 1u);
}

TEST_F(UpdateHandlersTest, AForcedFailureRollsBackAcrossTwoStarts) {
  // The forced failure does not disturb the install itself. It is stored in the journal and takes
  // effect when the new version starts.
  HelperEvent e = updateInstallAnswer(install(true), handlers());
  ASSERT_EQ(e.installed, "swapped");
  updating_ = false;
  // The finisher exchanges the bundles a second time, so build 100 is back in place and the
  // payload path holds the rejected 101.
  EXPECT_TRUE(finishUpdateAtStart(handlers())) << "the new helper ends for the previous one";
  EXPECT_EQ(journal().phase, Phase::rolledBack);
  EXPECT_EQ(bundleBuildOf(installed()), 100);
  updating_ = false;
  // The second start plays the previous helper: it finds the rolledBack phase, mounts the volume,
  // deletes the payload and settles on failed.
  EXPECT_FALSE(finishUpdateAtStart(handlers()));
  UpdateJournal after = journal();
  EXPECT_EQ(after.phase, Phase::failed);
  EXPECT_EQ(after.errorCode, "rolledBack");
  EXPECT_FALSE(fs::exists(payload()));
  EXPECT_EQ(mounted_.count("disk4s1"), 1u);
}

// The journal may say freezing only while the volumes are down. The log lists timings in byte
// order, so "mount Data" comes before "mount back" because capitals sort first. The empty stop
// message leaves two spaces before "timings".
TEST_F(UpdateHandlersTest, ARehearsalLeavesTheJournalAsItWas) {
  UpdateJournal before = journal();
  HelperEvent e = updateRehearseAnswer(handlers());
  EXPECT_EQ(e.ok, true);
  ASSERT_TRUE(e.updateReport);
  EXPECT_TRUE(e.updateReport->ok);
  EXPECT_EQ(e.updateReport->volumes, volumes_);
  EXPECT_FALSE(updating_);
  // While the volumes were down the journal said so.
  EXPECT_EQ(phasesAtMount_, std::vector<Phase>{Phase::freezing});
  UpdateJournal after = journal();
  // The rehearsal writes the journal again, so its time may differ; all other fields must be
  // equal.
  after.updatedAt = before.updatedAt;
  EXPECT_EQ(after, before);
  EXPECT_EQ(mounted_.count("disk4s1"), 1u);
  // The timings by name, each with two decimals.
  EXPECT_TRUE(std::regex_search(log_, std::regex("updateRehearse: ok true  timings mount Data=[0-9]+\\.[0-9]{2} "
                                                 "mount back=[0-9.]+ precheck=[0-9.]+ unmount=[0-9.]+ "
                                                 "unmount Data=[0-9]+\\.[0-9]{2}\n")))
      << log_;
}

}  // namespace
}  // namespace qm::helper
