/*
 * Drives the installer and the finisher over sealed bundles, a journal file and bundle exchanges
 * on a temporary root, while mounts, the app and the clock are fakes. The fixture leaves a staged
 * journal; install() takes it to swapped, and finish(), called again for as long as it returns
 * true, takes it to done or failed. The crash tests kill a forked child at a numbered effect and
 * let the parent repair the files it left. The fakes read the fixture's members when they are
 * called, so a test can change a member after it has built an installer or finisher.
 */
#include "QuillmereHelper/update_installer.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "QuillmereHelper/testing/update_fixture.h"
#include "QuillmereHelperKit/addon_trust.h"
#include "QuillmereHelperKit/testing/code_seal_support.h"

namespace qm::helper {
namespace {

using helperkit::AddonTrust;
using helperkit::P256PrivateKey;
using helperkit::SealedCodeSignatures;
using helperkit::UpdateFreezeReport;
using helperkit::UpdateJournal;
using helperkit::UpdateVolumeRecord;
using helperkit::testing::putFile;
using helperkit::testing::readText;
using helperkit::testing::TempFolder;
using helperkit::testing::TestTrustStore;
using Phase = UpdateJournal::Phase;
namespace fs = std::filesystem;

// An installed build 100, a staged build 101 and two product volumes, on a
// temporary root.  The mount table and the app's state are files, so that
// a child process that dies leaves them as they were.
class UpdateInstallTest : public ::testing::Test {
 protected:
  // The store has to trust the team key before a seal made with it can verify. The journal's build
  // 101 and stagedApp agree with the payload on disk, and the volumes and the app are marked as
  // up, so a test begins with an update that install() accepts.
  UpdateInstallTest() {
    store_.trust(testing::kUpdateTeam, team_);
    buildSealed(installed(), 100);
    buildSealed(payload(), 101);
    fs::create_directories(root_ / "mounted");
    for (const auto& v : volumes_) mark("mounted/" + v.device, true);
    UpdateJournal j;
    j.phase = Phase::staged;
    j.version = "1.0.1";
    j.build = 101;
    j.stagedApp = payload();
    j.write(journalPath());
    mark("app-running", true);
  }

  // Any build but 100 gets version 1.0.1. Sealing comes last because the seal covers the finished
  // files; a bundle edited afterwards no longer verifies, which the tampering cases rely on.
  void buildSealed(const std::string& app, int64_t build) {
    testing::AppRecipe recipe;
    recipe.build = build;
    recipe.version = build == 100 ? "1.0.0" : "1.0.1";
    testing::buildApp(app, recipe);
    testing::sealApp(app, team_);
  }

  std::string installed() const { return root_ / "Applications/Marrowby Drive.app"; }
  std::string staging() const { return root_ / "Applications/.Marrowby Drive Update"; }
  std::string payload() const { return staging() + "/payload"; }
  std::string journalPath() const { return root_ / "Update/journal.json"; }
  bool marked(const std::string& name) const { return fs::exists(root_ / name); }
  void mark(const std::string& name, bool on) const {
    if (on) {
      putFile(root_ / name, "");
    } else {
      fs::remove(root_ / name);
    }
  }

  UpdateSystem system() {
    UpdateSystem s;
    s.installedApp = installed();
    s.journalPath = journalPath();
    s.stagingFolder = staging();
    s.bundleBuild = bundleBuildOf;
    s.bundleVerifies = [this](const std::string& b) {
      return trust_.codeVerifies(b, testing::kUpdateTeam, testing::kUpdateBundleID);
    };
    // One crash point lies before the exchange, when the old build is still installed, and one
    // after it, when the new build is installed but the journal has not yet been told.
    s.swap = [this](const std::string& a, const std::string& b) {
      effect();
      int e = swapBundleContents(a, b);
      effect();
      return e;
    };
    s.appRunning = [this] { return marked("app-running"); };
    // An app that refuses to quit keeps its marker, so appRunning goes on returning true and
    // agrees with the false returned here.
    s.quitApp = [this] {
      mark("app-running", appQuits_ ? false : true);
      return appQuits_;
    };
    s.startApp = [this] { mark("app-running", true); };
    s.restartFSKitAgent = [] {};
    s.mount = [this](const UpdateVolumeRecord& v) {
      if (mountFails_) return false;
      mark("mounted/" + v.device, true);
      return true;
    };
    s.consoleUserPresent = [] { return true; };
    s.mountedByUs = [this](const UpdateVolumeRecord& v) { return marked("mounted/" + v.device); };
    // Tied to the same flag as mount, so a failing mount is paired with a new version whose module
    // does not run either.
    s.moduleRunning = [this] { return !mountFails_; };
    s.endStaleModules = [] { return 0; };
    s.volumePresent = [](const UpdateVolumeRecord&) { return true; };
    s.moduleReport = [] { return std::nullopt; };
    s.mountFailure = [](const UpdateVolumeRecord&) { return std::nullopt; };
    s.removeItem = [](const std::string& p) {
      std::error_code ec;
      fs::remove_all(p, ec);
    };
    // Waiting only moves the fake clock forward. A loop that pauses until a time has passed
    // therefore ends without any real delay, and it would not end at all if the clock stood still.
    s.pause = [this](double seconds) { clock_ += seconds; };
    s.now = [this] { return clock_; };
    s.log = [this](const std::string& line) { log_ += line + "\n"; };
    // The crash point comes after the write, so the child dies with this phase already on disk.
    // The journals that the tests write themselves bypass this hook and are not counted as points.
    s.writeFile = [this](const UpdateJournal& j, const std::string& path) {
      j.write(path);
      effect();
    };
    return s;
  }

  UpdateInstaller installer(bool labFailFinish = false) {
    UpdateInstaller i;
    i.system = system();
    i.runningBuild = 100;
    i.labFailFinish = labFailFinish;
    // The volumes go down first and are recorded after, as the real order demands, and the hook
    // runs last, when a test can spoil the payload behind the first check. The system is captured
    // by copy because the installer itself is returned by value.
    i.freeze = [this, s = i.system] {
      UpdateFreezeReport r;
      r.ok = true;
      for (const auto& v : volumes_) mark("mounted/" + v.device, false);
      r.volumes = volumes_;
      recordFrozenVolumes(volumes_, s);
      if (duringFreeze_) duringFreeze_();
      return r;
    };
    return i;
  }

  // labChannel has to be on here, or the journal's labFailFinish would not be honoured and the
  // rolled back cases could not be forced.
  UpdateFinisher finisher() {
    UpdateFinisher f;
    f.system = system();
    f.labChannel = true;
    return f;
  }

  // Finishes as the supervisor would: again after every restart.
  void finishAll() {
    // A true result stands for a process that ended and was started again. Three restarts are
    // allowed; a fourth true result finds restarts at 3 and fails the test instead of looping for
    // ever.
    for (int restarts = 0; finisher().finish(); ++restarts) ASSERT_LT(restarts, 3);
  }

  // The points are: after each journal write, and before and after each
  // exchange; the child dies at point `crashAt` (0: never).
  void effect() {
    // With crashAt_ at 3, the first two calls only count and the third ends the process. _exit
    // skips destructors and exit handlers, so the child neither tidies up like a normal exit nor
    // removes the parent's temporary folder. Status 137 tells this death apart from the child's
    // own exits, 0 and 3.
    if (crashAt_ != 0 && ++effects_ == crashAt_) _exit(137);
  }

  UpdateJournal journal() const { return UpdateJournal::read(journalPath()).value_or(UpdateJournal{}); }
  bool allMounted() const {
    for (const auto& v : volumes_) {
      if (!marked("mounted/" + v.device)) return false;
    }
    return true;
  }
  // Looks for names that begin with .journal beside journal.json, which would be leftovers of an
  // interrupted write. The journal itself has no leading dot and does not match.
  bool noTemporaries() const {
    for (const auto& e : fs::directory_iterator(fs::path(journalPath()).parent_path())) {
      if (e.path().filename().string().rfind(".journal", 0) == 0) return false;
    }
    return true;
  }

  // The order of these members matters: signatures_ is built from store_'s path and trust_ from
  // signatures_, and members are constructed in the order they are declared.
  TempFolder root_;
  TestTrustStore store_;
  P256PrivateKey team_ = P256PrivateKey::generate();
  SealedCodeSignatures signatures_{store_.path(), "/nonexistent"};
  AddonTrust trust_{signatures_};
  // One writable and one read-only volume, both without a UUID or serial, so they are known by
  // device name alone.
  std::vector<UpdateVolumeRecord> volumes_{{"disk4s1", "/Volumes/Data", false, std::nullopt, std::nullopt},
                                           {"disk5s1", "/Volumes/Photos", true, std::nullopt, std::nullopt}};
  double clock_ = 1800000000;
  bool appQuits_ = true;
  bool mountFails_ = false;
  std::function<void()> duringFreeze_;
  int crashAt_ = 0;
  int effects_ = 0;
  std::string log_;
};

TEST_F(UpdateInstallTest, AnInstallSwapsAndTheNextStartFinishesIt) {
  EXPECT_EQ(installer().install(), std::nullopt) << log_;
  UpdateJournal j = journal();
  EXPECT_EQ(j.phase, Phase::swapped);
  EXPECT_EQ(j.volumes, volumes_);
  EXPECT_EQ(j.previousBuild, 100);
  EXPECT_EQ(j.appWasRunning, true);
  EXPECT_EQ(bundleBuildOf(installed()), 101);
  // After the exchange the payload folder holds the old build. That copy is what a roll back
  // exchanges back, so it must still exist until the finish has succeeded.
  EXPECT_EQ(bundleBuildOf(payload()), 100);
  EXPECT_TRUE(marked("app-running"));  // the new app started early
  EXPECT_FALSE(allMounted());

  EXPECT_FALSE(finisher().finish());
  j = journal();
  EXPECT_EQ(j.phase, Phase::done);
  ASSERT_TRUE(j.lastResult);
  EXPECT_EQ(j.lastResult->outcome, helperkit::UpdateResult::Outcome::done);
  EXPECT_EQ(j.lastResult->notBack, std::vector<UpdateVolumeRecord>{});
  EXPECT_FALSE(j.error);
  EXPECT_TRUE(j.timings && j.timings->count("finishTotal"));
  EXPECT_TRUE(allMounted());
  EXPECT_FALSE(fs::exists(payload()));
  EXPECT_TRUE(noTemporaries());
  // A finished journal must be left alone: another start gives the same bytes, not merely the same
  // phase.
  const std::string bytes = readText(journalPath());
  EXPECT_FALSE(finisher().finish());
  EXPECT_EQ(readText(journalPath()), bytes);
}

// Refused before anything is frozen or exchanged; the journal stays.
TEST_F(UpdateInstallTest, AStaleOrTamperedPayloadIsRefusedBeforeTheSwap) {
  struct Case {
    const char* what;
    std::function<void()> spoil;
    int64_t runningBuild;
    const char* message;
  };
  const Case cases[] = {
      {"nothing staged", [this] { UpdateJournal{}.write(journalPath()); }, 100, UpdateInstaller::kNothingStaged},
      {"the running build is the staged one", [] {}, 101, UpdateInstaller::kNotValidAnyMore},
      {"stagedApp names another folder",
       [this] {
         UpdateJournal j = journal();
         j.stagedApp = root_ / "elsewhere";
         j.write(journalPath());
       },
       100, UpdateInstaller::kNotValidAnyMore},
      {"the payload's build edited",
       [this] {
         // Replaces the first 101 with 102, which has the same length. The build then differs from
         // the journal's 101, and the edited file no longer matches the seal.
         std::string p = readText(payload() + "/Contents/Info.plist");
         p.replace(p.find("101"), 3, "102");
         putFile(payload() + "/Contents/Info.plist", p);
       },
       100, UpdateInstaller::kNotValidAnyMore},
      {"a file added to the payload", [this] { putFile(payload() + "/Contents/MacOS/extra", "x"); }, 100,
       UpdateInstaller::kNotValidAnyMore},
      {"the payload writable by others", [this] { chmod(payload().c_str(), 0777); }, 100,
       UpdateInstaller::kNotValidAnyMore},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The case before has spoiled the payload or the journal, so both are put right again before
    // this one spoils its own part.
    fs::remove_all(payload());
    buildSealed(payload(), 101);
    UpdateJournal j = journal();
    j.phase = Phase::staged;
    j.build = 101;
    j.stagedApp = payload();
    j.write(journalPath());
    c.spoil();
    // Read after spoil(), because some cases change the journal themselves; the comparison below
    // is about what install() writes.
    const std::string before = readText(journalPath());
    UpdateInstaller i = installer();
    i.runningBuild = c.runningBuild;
    std::optional<UpdateFreezeReport> r = i.install();
    ASSERT_TRUE(r && r->stop);
    EXPECT_EQ(r->stop->message, c.message);
    EXPECT_EQ(readText(journalPath()), before);
    EXPECT_EQ(bundleBuildOf(installed()), 100);
    EXPECT_TRUE(allMounted());
  }

  // A payload replaced while the volumes were going down is caught just
  // before the exchange, and everything comes back.
  fs::remove_all(payload());
  buildSealed(payload(), 101);
  UpdateJournal j = journal();
  j.stagedApp = payload();
  j.phase = Phase::staged;
  j.write(journalPath());
  // The first check has passed by the time this runs, so only the second check, just before the
  // exchange, can notice the changed program.
  duringFreeze_ = [this] { putFile(payload() + "/Contents/MacOS/QuillmereApp", "something else", 0755); };
  std::optional<UpdateFreezeReport> r = installer().install();
  ASSERT_TRUE(r && r->stop);
  EXPECT_EQ(r->stop->message, UpdateInstaller::kNotValidAnyMore);
  EXPECT_EQ(journal().phase, Phase::staged);
  EXPECT_EQ(bundleBuildOf(installed()), 100);
  EXPECT_TRUE(allMounted());
  EXPECT_TRUE(marked("app-running"));
}

TEST_F(UpdateInstallTest, AnAppThatDoesNotQuitStopsTheInstallWithVolumesBack) {
  appQuits_ = false;
  std::optional<UpdateFreezeReport> r = installer().install();
  ASSERT_TRUE(r && r->stop);
  EXPECT_EQ(r->stop->message, UpdateInstaller::kAppDidNotQuit);
  EXPECT_EQ(journal().phase, Phase::staged);
  // The volume list is gone once they are mounted back, so a later finish does not take them for
  // volumes that still wait.
  EXPECT_FALSE(journal().volumes);
  EXPECT_TRUE(allMounted());
  EXPECT_EQ(bundleBuildOf(installed()), 100);
}

TEST_F(UpdateInstallTest, ANewVersionThatCannotMountIsExchangedBack) {
  ASSERT_EQ(installer().install(), std::nullopt);
  mountFails_ = true;  // and no module of the new version runs
  // True asks for the process to end: the exchange back has put build 100 in place, and the
  // running code is still that of build 101.
  EXPECT_TRUE(finisher().finish());
  EXPECT_EQ(journal().phase, Phase::rolledBack);
  EXPECT_EQ(bundleBuildOf(installed()), 100);
  mountFails_ = false;
  EXPECT_FALSE(finisher().finish());  // the previous helper
  UpdateJournal j = journal();
  EXPECT_EQ(j.phase, Phase::failed);
  EXPECT_EQ(j.errorCode, "rolledBack");
  EXPECT_NE(j.error.value_or("").find("could not mount Data"), std::string::npos) << j.error.value_or("");
  EXPECT_FALSE(fs::exists(payload()));
  EXPECT_TRUE(allMounted());

  // A failed exchange back leaves the new version, says so and mounts what it can.
  UpdateJournal swapped = j;
  // Build a swapped journal by hand on top of the failed one. Build 100 is what is installed now,
  // so naming it as the new build makes the finisher believe the exchange took place, and
  // labFailFinish then sends it into the roll back.
  swapped.phase = Phase::swapped;
  swapped.stagedApp = payload();
  swapped.volumes = volumes_;
  swapped.build = 100;
  swapped.labFailFinish = true;
  swapped.write(journalPath());
  UpdateFinisher f = finisher();
  // EXDEV is the error of a rename across file systems. It makes the exchange back fail without
  // touching either bundle.
  f.system.swap = [](const std::string&, const std::string&) { return EXDEV; };
  fs::create_directories(payload() + "/Contents");
  EXPECT_FALSE(f.finish());
  j = journal();
  EXPECT_EQ(j.phase, Phase::failed);
  EXPECT_EQ(j.errorCode, "rollbackFailed");
  EXPECT_TRUE(j.error && j.error->ends_with(" Rolling back failed too."));
}

// A child installs and finishes and dies at one journal write or exchange;
// a fresh finisher then runs.  Whatever the point, the installed app is
// wholly one build, the journal ends where the phase table says, every
// volume the journal named is back and a second finish changes nothing.
// (Volumes unmounted before the journal names them are the freezer's to
// put back; the fake freezer here does not.)
class UpdateCrashTest : public UpdateInstallTest, public ::testing::WithParamInterface<bool> {};

TEST_P(UpdateCrashTest, ACrashAtAnyPointIsRepairedByTheNextStart) {
  {
    const bool failFinish = GetParam();
    // Sealed once and copied for each point, so that the loop does not build and sign two bundles
    // every time round.
    buildSealed(root_ / "build-100", 100);
    buildSealed(root_ / "build-101", 101);
    bool completed = false;
    // Each round kills the child one effect later. When the point lies beyond the last effect the
    // child exits with 0 and the loop ends; the limit of 60 only stops a run that never completes.
    for (int point = 1; !completed && point < 60; ++point) {
      SCOPED_TRACE(std::string(failFinish ? "rolled back" : "installed") + ", crash at " + std::to_string(point));
      // Fresh state for this point, copied from the sealed builds.
      fs::remove_all(installed());
      fs::remove_all(staging());
      fs::create_directories(staging());
      fs::copy(root_ / "build-100", installed(), fs::copy_options::recursive);
      fs::copy(root_ / "build-101", payload(), fs::copy_options::recursive);
      for (const auto& v : volumes_) mark("mounted/" + v.device, true);
      mark("app-running", true);
      UpdateJournal start;
      start.phase = Phase::staged;
      start.version = "1.0.1";
      start.build = 101;
      start.stagedApp = payload();
      start.write(journalPath());

      // The child works on its own copy of the fixture's memory, so its crashAt_, effects_ and
      // clock_ do not reach the parent. What the parent sees of it is the files and the exit
      // status.
      pid_t child = fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        crashAt_ = point;
        effects_ = 0;
        // An install that stops with a report makes the child exit with 3, which is neither 0 nor
        // 137 and so fails the check in the parent.
        bool ok = installer(failFinish).install() == std::nullopt;
        while (ok && finisher().finish()) {
        }
        _exit(ok ? 0 : 3);
      }
      int status = 0;
      ASSERT_EQ(waitpid(child, &status, 0), child);
      ASSERT_TRUE(WIFEXITED(status));
      completed = WEXITSTATUS(status) == 0;
      if (!completed) {
        ASSERT_EQ(WEXITSTATUS(status), 137);
      }
      // The volumes the journal names when the child died must come back.
      const std::vector<UpdateVolumeRecord> named = journal().volumes.value_or(std::vector<UpdateVolumeRecord>{});
      finishAll();

      UpdateJournal j = journal();
      const std::optional<int64_t> build = bundleBuildOf(installed());
      // An Info.plist that cannot be read gives no build, which equals neither number, so a half
      // exchanged bundle fails here.
      ASSERT_TRUE(build == 100 || build == 101);
      EXPECT_TRUE(trust_.codeVerifies(installed(), testing::kUpdateTeam, testing::kUpdateBundleID));
      if (j.phase == Phase::done) {
        EXPECT_FALSE(failFinish);
        EXPECT_EQ(build, 101);
        EXPECT_FALSE(fs::exists(payload()));
      } else if (j.phase == Phase::failed) {
        EXPECT_TRUE(failFinish);
        EXPECT_EQ(j.errorCode, "rolledBack");
        EXPECT_EQ(build, 100);
        EXPECT_FALSE(fs::exists(payload()));
      } else {
        // Died before the exchange: back to staged, ready to try again.
        EXPECT_EQ(j.phase, Phase::staged);
        EXPECT_EQ(build, 100);
        EXPECT_EQ(bundleBuildOf(payload()), 101);
      }
      for (const auto& v : named) EXPECT_TRUE(marked("mounted/" + v.device)) << v.device;
      if (j.phase != Phase::staged) {
        EXPECT_TRUE(allMounted());
      }
      // The install had quit the app, so whichever phase the child died in, the repair has to
      // leave it running again.
      EXPECT_TRUE(marked("app-running"));
      EXPECT_TRUE(noTemporaries());
      const std::string bytes = readText(journalPath());
      EXPECT_FALSE(finisher().finish());
      EXPECT_EQ(readText(journalPath()), bytes);
      crashAt_ = 0;
    }
    EXPECT_TRUE(completed);
  }
}

// Bool() runs the test with false and true. The value becomes labFailFinish, so true is the run in
// which the finish is made to fail and the old build must return.
INSTANTIATE_TEST_SUITE_P(InstalledOrRolledBack, UpdateCrashTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "RolledBack" : "Installed"; });

}  // namespace
}  // namespace qm::helper
