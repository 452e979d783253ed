// An update end to end, with the real daemon as root over the disk lab.
//
// Build 100 of the app is installed in a sandbox root (the daemon runs its
// own helper program from inside it, with --root pointing its journal,
// staging folder and trusted teams at the sandbox), a lab disk's NTFS
// volume is mounted through the module with a file on it, and build 101 is
// offered: its archive is served by a loopback HTTPS server whose
// authority the test made, and its manifest is signed by a release key the
// test made and names as the test channel's in the daemon's profile.  The
// daemon stages the offer, the install exchanges the bundles and ends the
// daemon, and a supervisor (as the service manager would) starts the
// program at the installed path again: the new build finishes the install
// and mounts the volume back.  With a failure injected at the finish, the
// new build exchanges the bundles back and ends, and build 100 finishes the
// rollback with the volume back.
//
// Both cases share the release (built once) and the set-up; each checks
// that the journal's folder holds no temporary file and that the payload
// left for removal is gone.  Without root, /dev/fuse, loop devices or the
// ntfs-3g tools it says why and skips.

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "QuillmereHelper/disk_facts.h"
#include "QuillmereHelper/testing/daemon_sandbox.h"
#include "QuillmereHelper/testing/daemon_supervisor.h"
#include "QuillmereHelper/testing/lab_daemon.h"
#include "QuillmereHelper/testing/loopback_https.h"
#include "QuillmereHelper/testing/update_fixture.h"
#include "QuillmereHelper/update_system.h"
#include "QuillmereHelperKit/addon_trust.h"
#include "QuillmereHelperKit/code_signature.h"
#include "QuillmereHelperKit/update_journal.h"

namespace qm::helper {
namespace update_live_test {
namespace {

namespace fs = std::filesystem;
using helperkit::UpdateJournal;
using Phase = helperkit::UpdateJournal::Phase;
using testing::Child;
using testing::DaemonSandbox;
using testing::DaemonSupervisor;
using testing::kTestUID;
using testing::LabDaemon;

const std::string kAppPath = "/Applications/Marrowby Drive.app";
const std::string kStagingPath = "/Applications/.Marrowby Drive Update";
const std::string kJournalFolder = "/Library/Application Support/Marrowby Drive/Update";
const std::string kTrustedTeams = "/etc/marrowby-drive/trusted-teams";
const std::string kHelperIdentifier = "com.marrowbylabs.quillmere.helper";
const testing::AppRecipe kInstalled{.version = "1.0.0", .build = 100};
const testing::AppRecipe kOffered{.version = "1.0.1", .build = 101};

// Writes `text` to `path` as root's, readable by all (0644).
void putRootFile(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  ::chmod(path.c_str(), 0644);
}

// The app of `recipe` at `app` with this build's helper program inside,
// which is sealed by `team` first (so that the daemon knows its own team
// and the helper's client commands pass the caller check), then the bundle.
void buildSealedApp(const std::string& app, const testing::AppRecipe& recipe, const helperkit::P256PrivateKey& team) {
  testing::buildApp(app, recipe);
  const std::string helper = app + "/Contents/MacOS/quillmere-helper";
  ASSERT_TRUE(fs::copy_file(QM_HELPER_PROGRAM, helper, fs::copy_options::overwrite_existing));
  ::chmod(helper.c_str(), 0755);
  helperkit::CodeSeal::sign(helper, kHelperIdentifier, testing::kUpdateTeam, team);
  testing::sealApp(app, team);
}

// Whether a module volume is mounted at `path`.
bool mountedAt(const std::string& path) {
  for (const MountEntry& m : mountTable()) {
    if (m.path == path && (m.fileSystem == "fuse.qntfs" || m.fileSystem == "fuseblk.qntfs" || m.fileSystem == "qntfs")) {
      return true;
    }
  }
  return false;
}

// What both cases share: the keys, build 101's archive and manifest, and
// the authority and certificate of the loopback server.
struct Release {
  helperkit::P256PrivateKey team = helperkit::P256PrivateKey::generate();
  helperkit::P256PrivateKey release = helperkit::P256PrivateKey::generate();
  std::string zip;
  std::string manifest;
  testing::Key caKey = testing::newKey();
  testing::Key serverKey = testing::newKey();
  testing::Cert ca = testing::makeCert(caKey.get(), "update test authority", nullptr, nullptr);
  testing::Cert server = testing::makeCert(serverKey.get(), kUpdateDownloadHost, ca.get(), caKey.get());
};

class UpdateLiveTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!testing::labSkipReason().empty()) return;
    release_ = new Release;
    helperkit::testing::TempFolder build;
    const std::string app = build / testing::kAppFolderName;
    ASSERT_NO_FATAL_FAILURE(buildSealedApp(app, kOffered, release_->team));
    release_->zip = testing::writeZip(testing::appEntries(app));
    release_->manifest = testing::signManifest(release_->zip, kOffered, release_->release, "reltest-1");
  }
  static void TearDownTestSuite() {
    delete release_;
    release_ = nullptr;
  }

  void SetUp() override {
    std::string why = testing::labSkipReason();
    if (!why.empty()) GTEST_SKIP() << why;
    ASSERT_NE(release_, nullptr);
    box = std::make_unique<DaemonSandbox>();
    root = box->root();
    lab = std::make_unique<LabDaemon>(root);
    installed = root + kAppPath;
    journalPath = root + kJournalFolder + "/journal.json";

    // The trusted team, and build 100 installed as root's.
    putRootFile(root + kTrustedTeams + "/" + testing::kUpdateTeam + ".pem", release_->team.publicKey().pem());
    ASSERT_NO_FATAL_FAILURE(buildSealedApp(installed, kInstalled, release_->team));

    // What the offer needs: the manifest the client reads (as the test
    // user), the release key and authority the profile names.
    putRootFile(root + "/offer/manifest", release_->manifest);
    putRootFile(root + "/keys/release.pem", release_->release.publicKey().pem());
    testing::writePEM(release_->ca.get(), root + "/keys/ca.pem");
    ::chmod((root + "/keys/ca.pem").c_str(), 0644);
    archivePath = "/downloads/drive/" + testing::archiveNameFor(kOffered.version);
    https = std::make_unique<testing::LoopbackServer>(
        release_->server.get(), release_->serverKey.get(), [this](const std::string& path) {
          return path == archivePath ? testing::httpOK(release_->zip)
                                     : std::string("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
        });

    nlohmann::json profile = lab->profile(box->logPath(), box->tools().tool("mount_quillmere"));
    // The bundles the daemon brings in line at start stay in the sandbox.
    profile["filesystemsFolder"] = root + "/Filesystems";
    profile["extensionsFolder"] = root + "/Extensions";
    fs::create_directories(root + "/Extensions");
    profile["testReleaseKey"] = root + "/keys/release.pem";
    profile["testDownload"] = {{"connectTo", https->connectTo()}, {"caFile", root + "/keys/ca.pem"}};
    std::ofstream(root + "/profile.json", std::ios::trunc) << profile.dump();

    // The daemon, started from the installed app by the supervisor.
    supervisor = std::make_unique<DaemonSupervisor>(
        std::vector<std::string>{installed + "/Contents/MacOS/quillmere-helper", "serve", "--allowed-uid",
                                 std::to_string(kTestUID), "--root", root, "--socket", box->socketPath(),
                                 "--profile", root + "/profile.json"},
        box->logPath());
    ASSERT_TRUE(waitForLog(" pid ", 30)) << box->log();

    // The lab volume, mounted through the module with a file on it.
    ASSERT_NO_FATAL_FAILURE(lab->plugNTFSDisk("Lab Update"));
    volume = lab->disk() + "s1";
    point = root + "/Volumes/Lab Update";
    auto [mountOut, mountExit] = client({"mount", volume, "fskit"});
    ASSERT_EQ(mountExit, 0) << ::testing::PrintToString(mountOut) << box->log();
    std::ofstream(point + "/kept.txt") << "kept across the update";
  }

  void TearDown() override {
    if (!box) return;
    supervisor.reset();
    lab->cleanUp();
    https.reset();
    box.reset();
  }

  // The installed helper program as a client command, run as the test
  // user: its output lines and exit status.
  std::pair<std::vector<std::string>, int> client(std::vector<std::string> args) {
    std::vector<std::string> argv = {"/usr/bin/setpriv", "--reuid", std::to_string(kTestUID), "--regid",
                                     std::to_string(kTestUID), "--clear-groups",
                                     installed + "/Contents/MacOS/quillmere-helper"};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.insert(argv.end(), {"--socket", box->socketPath()});
    Child c(argv);
    std::vector<std::string> out = c.readAll(120);
    return {out, c.wait()};
  }

  bool waitForLog(const std::string& text, double seconds, size_t count = 1) const {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
      const std::string log = box->log();
      size_t n = 0;
      for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) n++;
      if (n >= count) return true;
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }

  // The journal once its phase is `phase` and the supervisor's daemon
  // runs; none after `seconds`.
  std::optional<UpdateJournal> waitForPhase(Phase phase, double seconds) const {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
      std::optional<UpdateJournal> j = UpdateJournal::read(journalPath);
      if (j && j->phase == phase && supervisor->pid() > 0) return j;
      if (std::chrono::steady_clock::now() > end) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }

  // Stages the offer through the daemon, which downloads it.
  void stageTheOffer() {
    const std::string url = std::string("https://") + kUpdateDownloadHost + archivePath;
    auto [out, status] =
        client({"update-stage-offer", kOffered.version, std::to_string(kOffered.build), url, root + "/offer/manifest"});
    ASSERT_EQ(status, 0) << ::testing::PrintToString(out) << box->log();
    ASSERT_EQ(out, std::vector<std::string>{"staged 1.0.1 101 "}) << box->log();
    EXPECT_EQ(https->hits(), 1);
    EXPECT_TRUE(fs::is_directory(root + kStagingPath + "/payload/Contents"));
  }

  // What both endings share: the installed app is wholly one build and its
  // seal verifies; the payload and every temporary file are gone; the
  // volume is mounted again through the module with its file.
  void expectInstalledAndVolumeBack(int64_t build) {
    EXPECT_EQ(bundleBuildOf(installed), build);
    helperkit::SealedCodeSignatures signatures(root + kTrustedTeams, "/proc/self/exe");
    helperkit::AddonTrust trust(signatures);
    EXPECT_TRUE(trust.codeVerifies(installed, testing::kUpdateTeam, testing::kUpdateBundleID));
    EXPECT_FALSE(fs::exists(root + kStagingPath + "/payload"));
    for (const auto& e : fs::directory_iterator(root + kJournalFolder)) {
      EXPECT_EQ(e.path().filename(), "journal.json") << "left behind: " << e.path();
    }
    EXPECT_TRUE(mountedAt(point)) << box->log();
    std::string kept;
    std::getline(std::ifstream(point + "/kept.txt"), kept);
    EXPECT_EQ(kept, "kept across the update");
  }

  static Release* release_;
  std::unique_ptr<DaemonSandbox> box;
  std::unique_ptr<LabDaemon> lab;
  std::unique_ptr<testing::LoopbackServer> https;
  std::unique_ptr<DaemonSupervisor> supervisor;
  std::string root, installed, journalPath, archivePath, volume, point;
};

Release* UpdateLiveTest::release_ = nullptr;

TEST_F(UpdateLiveTest, AnOfferedBuildIsStagedInstalledAndFinishedByTheRestartedDaemonWithTheVolumeBack) {
  // A module mount of an image file, made by hand: not on a disk the
  // helper names, so the update neither takes it down nor waits for it.
  const std::string image = root + "/by-hand.img", byHand = root + "/by-hand";
  { std::ofstream created(image); }
  fs::resize_file(image, uint64_t{16} << 20);
  fs::create_directories(byHand);
  ASSERT_EQ(testing::runLabProgram({"/usr/sbin/mkntfs", "-F", "-f", "-q", image}).second, 0);
  auto [handOut, handExit] =
      testing::runLabProgram({std::string(QNTFS_LAB_MODULE_BIN) + "/mount.qntfs", "-o", "rw", image, byHand});
  ASSERT_EQ(handExit, 0) << handOut;

  ASSERT_NO_FATAL_FAILURE(stageTheOffer());
  auto [out, status] = client({"update-install"});
  EXPECT_EQ(status, 0) << ::testing::PrintToString(out) << box->log();

  // The exchange ended the daemon; its program at the installed path is
  // now build 101's, which finishes the install.
  std::optional<UpdateJournal> done = waitForPhase(Phase::done, 90);
  ASSERT_TRUE(done) << box->log();
  EXPECT_EQ(supervisor->starts(), 2);
  EXPECT_EQ(supervisor->exits(), std::vector<int>{0});
  EXPECT_EQ(done->build, 101);
  EXPECT_EQ(done->error, std::nullopt);
  EXPECT_EQ(done->errorCode, std::nullopt);
  EXPECT_EQ(done->stagedApp, std::nullopt);
  ASSERT_TRUE(done->lastResult);
  EXPECT_EQ(done->lastResult->outcome, helperkit::UpdateResult::Outcome::done);
  EXPECT_EQ(done->lastResult->notBack.value_or(std::vector<helperkit::UpdateVolumeRecord>{}).size(), 0u);
  // The finisher notes its line after it wrote the journal's phase.
  EXPECT_TRUE(waitForLog("update: done 1.0.1 in ", 30)) << box->log();
  EXPECT_THAT(box->log(), ::testing::HasSubstr(" 1 of 1 volumes back"));
  expectInstalledAndVolumeBack(101);
  EXPECT_TRUE(mountedAt(byHand));

  // The new daemon serves: the volume goes down and up again through it.
  auto [unmountOut, unmountExit] = client({"unmount", volume});
  EXPECT_EQ(unmountExit, 0) << ::testing::PrintToString(unmountOut);
}

TEST_F(UpdateLiveTest, AFailureInjectedAtTheFinishRollsBackToTheInstalledBuildWithTheVolumeBack) {
  ASSERT_NO_FATAL_FAILURE(stageTheOffer());
  auto [out, status] = client({"update-install", "--lab-fail-finish"});
  EXPECT_EQ(status, 0) << ::testing::PrintToString(out) << box->log();

  // Build 101 refuses to finish, exchanges back and ends; build 100 is
  // started again and finishes the rollback.
  std::optional<UpdateJournal> failed = waitForPhase(Phase::failed, 90);
  ASSERT_TRUE(failed) << box->log();
  EXPECT_EQ(supervisor->starts(), 3);
  EXPECT_EQ(supervisor->exits(), (std::vector<int>{0, 0}));
  EXPECT_EQ(failed->errorCode, "rolledBack");
  EXPECT_THAT(failed->error.value_or(""), ::testing::HasSubstr("Lab: the new version was told to fail."));
  EXPECT_EQ(failed->stagedApp, std::nullopt);
  ASSERT_TRUE(failed->lastResult);
  EXPECT_EQ(failed->lastResult->outcome, helperkit::UpdateResult::Outcome::failed);
  EXPECT_EQ(failed->lastResult->notBack.value_or(std::vector<helperkit::UpdateVolumeRecord>{}).size(), 0u);
  EXPECT_THAT(box->log(), ::testing::HasSubstr("update: rolled back: Lab: the new version was told to fail."));
  expectInstalledAndVolumeBack(100);
}

}  // namespace
}  // namespace update_live_test
}  // namespace qm::helper
