// The volume actions end to end: the real daemon, as root, runs the disk
// lab's stand-ins (diskutil, launchctl asuser, mount and fsck_fskit over the
// module's programs) on a real loop device, with real FUSE and real lsof.
// An NTFS partition is mounted read-write as the console user, written,
// held (the unmount names the holder), unmounted and read back with
// ntfs-3g's ntfscat; verify and repair run the module's checker through the
// adapter with their lines streamed; a whole-disk eject leaves no loop
// device and no mount.  A lab disk image is listed by hdiutil and ejected
// only as an image; an ext4 partition is refused by the NTFS mount,
// verified read-only by e2fsck (clean, then damaged) and unmounted as an
// external volume.  The update's own operations (the freeze's volume list,
// holders, unmount, and the mount back as the console user) run over the
// same lab disk in the test process, with the daemon's configuration.
// Without root, /dev/fuse, loop devices or the
// ntfs-3g tools it says why and skips; TearDown cleans up after a failure
// too.

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "QuillmereHelper/disk_facts.h"
#include "QuillmereHelper/fskit_mount.h"
#include "QuillmereHelper/helper_server.h"
#include "QuillmereHelper/tool_runner.h"
#include "QuillmereHelper/update_handlers.h"
#include "QuillmereHelper/testing/daemon_sandbox.h"
#include "QuillmereHelper/testing/lab_daemon.h"
#include "QuillmereHelperKit/authorization.h"
#include "QuillmereHelperKit/base64.h"
#include "QuillmereHelperKit/helper_event.h"
#include "QuillmereHelperKit/helper_protocol.h"
#include "disklab/testing/lab_images.h"
#include "platform/process/process.h"

namespace qm::helper {
namespace {

using helperkit::HelperEvent;
using testing::Child;
using testing::DaemonSandbox;
using testing::kTestUID;
using testing::runLabProgram;
using ::testing::HasSubstr;

// A child that holds `point` (its working folder) until it is killed,
// returned once lsof sees it; -1 when it could not be started.
pid_t holdFolder(const std::string& point) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::chdir(point.c_str()) != 0) ::_exit(1);
    ::execl("/usr/bin/sleep", "sleep", "60", static_cast<char*>(nullptr));
    ::_exit(1);
  }
  for (int i = 0; pid > 0 && i < 100; i++) {
    if (runLabProgram({"/usr/bin/lsof", "-w", "-F", "c", "--", point}).first.find("csleep") != std::string::npos) break;
    ::usleep(20000);
  }
  return pid;
}

bool mountedAt(const std::string& path) {
  for (const MountEntry& m : mountTable()) {
    if (m.path == path) return true;
  }
  return false;
}

class VolumeLiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why = testing::labSkipReason();
    if (!why.empty()) GTEST_SKIP() << why;
    box = std::make_unique<DaemonSandbox>();
    root = box->root();
    lab = std::make_unique<testing::LabDaemon>(root);
    state = lab->state();
    nlohmann::json profile = lab->profile(box->logPath(), box->tools().tool("mount_quillmere"));
    std::ofstream(root + "/profile.json", std::ios::trunc) << profile.dump();
    ASSERT_TRUE(box->start()) << box->log();
  }

  void TearDown() override {
    if (!box) return;
    if (holder > 0) {
      ::kill(holder, SIGKILL);
      ::waitpid(holder, nullptr, 0);
    }
    box->stop();
    lab->cleanUp();
    box.reset();
  }

  // A lab disk with an NTFS partition labelled `label` (LabDaemon).
  void plugNTFSDisk(const std::string& label, const std::string& as = "usb") {
    ASSERT_NO_FATAL_FAILURE(lab->plugNTFSDisk(label, as));
    image = lab->image();
    disk = lab->disk();
    loop = lab->loop();
  }

  // The output lines and the result of one request line.
  std::pair<std::vector<std::string>, HelperEvent> request(const std::string& line) {
    std::vector<std::string> lines = box->ask(line);
    std::vector<std::string> output;
    HelperEvent result;
    for (const std::string& l : lines) {
      HelperEvent e = HelperEvent::decode(l);
      if (e.kind == HelperEvent::Kind::output && e.line) output.push_back(*e.line);
      if (e.kind == HelperEvent::Kind::result) result = e;
    }
    return {output, result};
  }

  std::string authorizationForm() {
    auto authority = helperkit::AuthorizationAuthority::open(root + "/auth/authorization.key", 0);
    helperkit::AuthorizationExternalForm form =
        authority->mint(kTestUID, std::string(helperkit::HelperProtocol::destructiveRight));
    return helperkit::base64Encode(form.data(), form.size());
  }

  std::unique_ptr<DaemonSandbox> box;
  std::unique_ptr<testing::LabDaemon> lab;
  std::string root, state, image, disk, loop;
  pid_t holder = -1;
};

TEST_F(VolumeLiveTest, MountWriteHoldUnmountVerifyRepairAndEjectOnALabDisk) {
  ASSERT_NO_FATAL_FAILURE(plugNTFSDisk("Lab Files"));
  const std::string volume = disk + "s1";
  const std::string point = root + "/Volumes/Lab Files";

  // Mounted read-write as the console user, at a safe name from the label.
  auto [mountOut, mountExit] = box->command({"mount", volume, "fskit"});
  ASSERT_EQ(mountExit, 0) << ::testing::PrintToString(mountOut) << box->log();
  ASSERT_TRUE(mountedAt(point)) << ::testing::PrintToString(mountOut);
  EXPECT_THAT(box->log(), HasSubstr("mount " + volume + ": exit 0 signal none timedOut false stuck false"));
  {
    std::ofstream f(point + "/hello.txt");
    f << "written through the helper's mount";
  }
  ASSERT_TRUE(std::filesystem::exists(point + "/hello.txt"));

  // A held file: the unmount fails once and names the holder.
  holder = holdFolder(point);
  ASSERT_GE(holder, 0);
  auto [heldOut, heldExit] = box->command({"unmount", volume});
  EXPECT_NE(heldExit, 0);
  ASSERT_FALSE(heldOut.empty());
  EXPECT_THAT(heldOut.back(), HasSubstr("busy [\"sleep\"]"));
  EXPECT_TRUE(mountedAt(point));
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  holder = -1;

  auto [unmountOut, unmountExit] = box->command({"unmount", volume});
  EXPECT_EQ(unmountExit, 0) << ::testing::PrintToString(unmountOut);
  EXPECT_FALSE(mountedAt(point));

  // ntfs-3g reads back what was written through the module.
  std::string cat;
  if (FILE* p = ::popen(("/usr/bin/ntfscat " + loop + "p1 hello.txt").c_str(), "r")) {
    char buf[256];
    while (size_t n = std::fread(buf, 1, sizeof buf, p)) cat.append(buf, n);
    EXPECT_EQ(::pclose(p), 0);
  }
  EXPECT_EQ(cat, "written through the helper's mount");

  // Verify and repair run the checker through the adapter, lines streamed.
  auto [verifyOut, verified] =
      request(R"({"version":2,"action":"verify","device":")" + volume + R"("})");
  ASSERT_TRUE(verified.tool) << box->log();
  EXPECT_EQ(verified.tool->exitCode, 0) << ::testing::PrintToString(verifyOut);
  EXPECT_FALSE(verifyOut.empty());
  auto [repairOut, repaired] = request(R"({"version":2,"action":"repair","device":")" + volume +
                                       R"(","authorization":")" + authorizationForm() + R"("})");
  ASSERT_TRUE(repaired.tool) << box->log();
  EXPECT_EQ(repaired.tool->exitCode, 0) << ::testing::PrintToString(repairOut);
  EXPECT_THAT(box->log(), HasSubstr("verify " + volume + ": exit 0 signal none timedOut false stuck false cancelled false"));

  // A mount killed after an fsync leaves its journal: the next mount is
  // refused read-write, the volume is repaired (as the console user) and
  // mounted read-write, and the fsync'ed file is there.
  auto [liveOut, liveExit] = box->command({"mount", volume, "fskit"});
  ASSERT_EQ(liveExit, 0) << ::testing::PrintToString(liveOut);
  {
    int fd = ::open((point + "/kept.txt").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::write(fd, "fsynced data", 12), 12);
    EXPECT_EQ(::fsync(fd), 0);
    ::close(fd);
  }
  auto [pids, pgrepStatus] = runLabProgram({"/usr/bin/pgrep", "-f", "mount.qntfs .*" + point});
  ASSERT_EQ(pgrepStatus, 0) << pids;
  std::istringstream pidList(pids);
  pid_t server = 0;
  while (pidList >> server) ::kill(server, SIGKILL);
  ::usleep(300000);
  ASSERT_EQ(::umount2(point.c_str(), MNT_DETACH), 0);
  auto [againOut, againExit] = box->command({"mount", volume, "fskit"});
  ASSERT_EQ(againExit, 0) << ::testing::PrintToString(againOut);
  EXPECT_TRUE(mountedAt(point));
  auto phase = [&](const std::string& line) { return std::find(againOut.begin(), againOut.end(), line); };
  EXPECT_LT(phase("@phase repair"), phase("@phase mount")) << ::testing::PrintToString(againOut);
  EXPECT_NE(phase("Repaired and mounted."), againOut.end());
  {
    std::ifstream kept(point + "/kept.txt");
    std::string text;
    std::getline(kept, text);
    EXPECT_EQ(text, "fsynced data");
  }

  // The module's server dies under a held file while the console user has
  // the module turned off: the plain unmount is refused (busy), the
  // volume's statistics cannot be read, so the helper forces it off once.
  holder = holdFolder(point);
  ASSERT_GE(holder, 0);
  std::filesystem::create_directories(root + "/report");
  std::ofstream(root + "/report/fskit-module.json")
      << R"({"uid":)" << kTestUID << R"(,"enabled":false,"at":"2025-03-01T09:30:00Z"})";
  auto [orphanPids, orphanStatus] = runLabProgram({"/usr/bin/pgrep", "-f", "mount.qntfs .*" + point});
  ASSERT_EQ(orphanStatus, 0) << orphanPids;
  std::istringstream orphanList(orphanPids);
  while (orphanList >> server) ::kill(server, SIGKILL);
  ::usleep(300000);
  ASSERT_TRUE(mountedAt(point));
  auto [forcedOut, forced] = request(R"({"version":2,"action":"unmount","device":")" + volume + R"("})");
  ASSERT_TRUE(forced.tool) << box->log();
  EXPECT_EQ(forced.tool->exitCode, 0) << ::testing::PrintToString(forcedOut) << box->log();
  EXPECT_EQ(forced.tool->error, "qntfs-orphaned");
  EXPECT_THAT(forcedOut, ::testing::Contains(HasSubstr("Forcing unmount once")));
  EXPECT_FALSE(mountedAt(point));
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  holder = -1;

  // Then the whole disk is ejected: nothing is left.
  auto [ejectOut, ejected] =
      request(R"({"version":2,"action":"eject","device":")" + volume + R"(","wholeDisk":true})");
  ASSERT_TRUE(ejected.tool) << box->log();
  EXPECT_EQ(ejected.tool->exitCode, 0) << ::testing::PrintToString(ejectOut);
  EXPECT_EQ(ejected.busyProcesses, std::vector<std::string>{});
  EXPECT_FALSE(mountedAt(point));
  EXPECT_EQ(runLabProgram({"/usr/sbin/losetup", "-j", image}).first, "");
}


// The daemon's configuration for the update operations over the lab's
// programs, as the helper builds it from the sandbox's profile.
HelperConfiguration labUpdateConfiguration(const std::string& root, const ToolRunner& runner) {
  HelperConfiguration c;
  const std::string prefix = root + "/dev/";
  const std::string diskutil = root + "/lab/diskutil";
  c.devicePrefix = prefix;
  c.diskutil = {diskutil, {}};
  c.mountTable = [prefix] {
    std::vector<MountEntry> table = mountTable(namingByNodes(prefix));
    for (MountEntry& e : table) {
      if (e.device.rfind("/dev/", 0) == 0 && isDeviceName(e.device.substr(5))) e.device = prefix + e.device.substr(5);
    }
    return table;
  };
  c.consolePath = root + "/console";
  c.volumesRoot = root + "/Volumes";
  c.launchctl = root + "/lab/launchctl";
  c.mountTool = root + "/lab/mount";
  c.checker = root + "/lab/fsck_fskit";
  c.lsof = {"/usr/bin/lsof", {"-w", "-F", "c", "--"}};
  c.fskitModuleReportPath = root + "/report/fskit-module.json";
  c.volumeUUID = [&runner, diskutil](const std::string& device) {
    return volumeUUIDOf(runner, diskutil, {}, device, 30);
  };
  c.updateDeviceForUUID = [&runner, diskutil](const std::string& uuid) {
    return deviceForVolumeUUID(runner, diskutil, {}, uuid);
  };
  c.pause = pauseSeconds;
  return c;
}

TEST_F(VolumeLiveTest, TheUpdateFreezeFindsHoldsUnmountsAndMountsBackALabVolume) {
  ASSERT_NO_FATAL_FAILURE(plugNTFSDisk("Lab Update"));
  const std::string volume = disk + "s1";
  const std::string point = root + "/Volumes/Lab Update";
  auto [mountOut, mountExit] = box->command({"mount", volume, "fskit"});
  ASSERT_EQ(mountExit, 0) << ::testing::PrintToString(mountOut) << box->log();
  std::ofstream(point + "/kept.txt") << "kept across the update";

  process::PosixProcessRunner processes;
  ToolRunner runner(processes);
  HelperLog log(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  LogRotation rotation(LogRotationSettings{});
  HelperServer server(labUpdateConfiguration(root, runner), runner, log, rotation);
  UpdateHandlers handlers = liveUpdateHandlers(server, runner, log);
  UpdateFreezer freezer = handlers.freezer();
  UpdateSystem system = handlers.system();

  // The freeze lists the module's volume with what finds it again (the
  // machine may carry other module mounts).
  UpdateFreezer::Volumes volumes = freezer.ourVolumes();
  auto listed = std::find_if(volumes.begin(), volumes.end(),
                             [&](const helperkit::UpdateVolumeRecord& v) { return v.path == point; });
  ASSERT_NE(listed, volumes.end()) << box->log();
  helperkit::UpdateVolumeRecord record = *listed;
  EXPECT_EQ(std::filesystem::path(record.device).filename(), volume);
  EXPECT_EQ(record.path, point);
  EXPECT_EQ(record.readOnly, false);
  ASSERT_TRUE(record.volumeUUID);
  ASSERT_TRUE(record.serial);
  EXPECT_EQ(record.serial->size(), 16u);

  // A holder is named and keeps the volume mounted.
  holder = holdFolder(point);
  ASSERT_GE(holder, 0);
  EXPECT_EQ(freezer.holders(point), std::optional<std::vector<std::string>>(std::vector<std::string>{"sleep"}));
  auto [heldDown, refusing] = freezer.unmount(record);
  EXPECT_FALSE(heldDown);
  EXPECT_THAT(refusing, ::testing::Contains("sleep"));
  EXPECT_TRUE(mountedAt(point));
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  holder = -1;

  auto [down, none] = freezer.unmount(record);
  EXPECT_TRUE(down);
  EXPECT_EQ(none, std::vector<std::string>{});
  EXPECT_FALSE(mountedAt(point));
  EXPECT_TRUE(system.volumePresent(record));

  // Found again by its identity, even under another device name; mounted
  // back read-write as the console user with its data.
  helperkit::UpdateVolumeRecord renamed = record;
  renamed.device = "disk99s1";
  ASSERT_TRUE(system.mount(renamed)) << system.mountFailure(renamed).value_or("no failure text");
  ASSERT_TRUE(mountedAt(point));
  EXPECT_TRUE(system.mountedByUs(record));
  std::string kept;
  std::getline(std::ifstream(point + "/kept.txt"), kept);
  EXPECT_EQ(kept, "kept across the update");

  // A volume that is gone is not found (the finish names it as not back).
  helperkit::UpdateVolumeRecord gone = record;
  gone.volumeUUID = "0A1B2C3D-0000-4000-8000-00000000CAFE";
  gone.serial = "0123456789ABCDEF";
  EXPECT_FALSE(system.volumePresent(gone));
}

TEST_F(VolumeLiveTest, ADiskImageIsEjectedAsAnImageOnly) {
  ASSERT_NO_FATAL_FAILURE(plugNTFSDisk("Lab Image", "image"));
  const std::string volume = disk + "s1";
  const std::string point = root + "/Volumes/Lab Image";

  // hdiutil lists the attached image by its backing file.
  process::PosixProcessRunner processes;
  ToolRunner runner(processes);
  std::optional<std::vector<std::string>> images = attachedImagePaths(runner, root + "/lab/hdiutil");
  ASSERT_TRUE(images);
  EXPECT_THAT(*images, ::testing::Contains(image));

  auto [mountOut, mountExit] = box->command({"mount", volume, "fskit"});
  ASSERT_EQ(mountExit, 0) << ::testing::PrintToString(mountOut) << box->log();
  ASSERT_TRUE(mountedAt(point));

  // An image is no whole external disk.
  auto [asDiskOut, asDisk] =
      request(R"({"version":2,"action":"eject","device":")" + disk + R"(","wholeDisk":true})");
  EXPECT_EQ(asDisk.code, "MD-M106") << box->log();
  EXPECT_EQ(asDisk.error, "not an eligible external volume or disk image");
  EXPECT_TRUE(mountedAt(point));

  auto [ejectOut, ejected] = request(R"({"version":2,"action":"eject","device":")" + disk + R"(","imageDisk":true})");
  ASSERT_TRUE(ejected.tool) << box->log();
  EXPECT_EQ(ejected.tool->exitCode, 0) << ::testing::PrintToString(ejectOut);
  EXPECT_FALSE(mountedAt(point));
  EXPECT_EQ(runLabProgram({"/usr/sbin/losetup", "-j", image}).first, "");
  EXPECT_THAT(box->log(), HasSubstr("eject " + disk + ": exit 0"));
}

TEST_F(VolumeLiveTest, AnExt4VolumeIsNotMountedAsNTFSAndLeavesAsAnExternalVolume) {
  if (::access("/usr/sbin/mkfs.ext4", X_OK) != 0) GTEST_SKIP() << "needs /usr/sbin/mkfs.ext4";
  ASSERT_NO_FATAL_FAILURE(plugNTFSDisk("Lab NTFS"));
  auto [made, mkStatus] = runLabProgram({"/usr/sbin/mkfs.ext4", "-q", "-F", "-L", "Lab Linux", loop + "p2"});
  ASSERT_EQ(mkStatus, 0) << made;
  std::filesystem::create_symlink(loop + "p2", root + "/dev/" + disk + "s2");
  std::filesystem::create_symlink(loop + "p2", root + "/dev/r" + disk + "s2");
  const std::string volume = disk + "s2";
  const std::string point = root + "/Volumes/Lab Linux";

  // Verified without writing by the system's checker (e2fsck through the
  // lab's diskutil), its lines streamed; the UUID the app saw must still be
  // the volume's, in any letter case.
  process::PosixProcessRunner processes;
  ToolRunner runner(processes);
  std::optional<std::string> uuid = volumeUUIDOf(runner, root + "/lab/diskutil", {}, volume, 10);
  ASSERT_TRUE(uuid) << box->log();
  auto verifyOther = [&](std::string asked) {
    std::transform(asked.begin(), asked.end(), asked.begin(), [](unsigned char c) { return std::tolower(c); });
    return request(R"({"version":2,"action":"verifyOther","device":")" + volume + R"(","volumeUUID":")" + asked +
                   R"("})");
  };
  auto [cleanOut, clean] = verifyOther(*uuid);
  ASSERT_TRUE(clean.tool) << box->log();
  EXPECT_EQ(clean.tool->exitCode, 0) << ::testing::PrintToString(cleanOut);
  EXPECT_EQ(clean.code, std::nullopt);
  EXPECT_THAT(cleanOut, ::testing::Contains(HasSubstr("Pass 5: Checking group summary information")));
  EXPECT_THAT(cleanOut, ::testing::Contains("Finished file system verification on " + volume));
  EXPECT_THAT(box->log(), HasSubstr("verifyOther " + volume + ": exit 0 timedOut false stuck false cancelled false"));
  auto [otherOut, other] = verifyOther("0A1B2C3D-0000-4000-8000-00000000CAFE");
  EXPECT_EQ(other.code, "MD-E105");
  EXPECT_FALSE(other.tool);

  // The helper mounts only NTFS.
  auto [mountOut, mountRefused] = request(R"({"version":2,"action":"mount","device":")" + volume + R"(","engine":"fskit"})");
  EXPECT_EQ(mountRefused.code, "MD-M121");
  EXPECT_EQ(mountRefused.error, volume + " is not an NTFS volume that can be read");
  EXPECT_FALSE(mountedAt(point));

  // Mounted by the system (the lab's diskutil), it is no NTFS volume of
  // the helper's, but an external volume it may unmount.
  auto [labOut, labStatus] = runLabProgram({root + "/lab/diskutil", "mount", volume});
  ASSERT_EQ(labStatus, 0) << labOut;
  ASSERT_TRUE(mountedAt(point));
  auto [asNTFSOut, asNTFS] = request(R"({"version":2,"action":"unmount","device":")" + volume + R"("})");
  EXPECT_EQ(asNTFS.code, "MD-M106");
  EXPECT_EQ(asNTFS.error, volume + " is not an NTFS volume");
  EXPECT_TRUE(mountedAt(point));
  auto [unmountOut, unmounted] =
      request(R"({"version":2,"action":"unmount","device":")" + volume + R"(","externalVolume":true})");
  ASSERT_TRUE(unmounted.tool) << box->log();
  EXPECT_EQ(unmounted.tool->exitCode, 0) << ::testing::PrintToString(unmountOut);
  EXPECT_FALSE(mountedAt(point));

  // Damage (lost+found's inode cleared) is found, not repaired: the check
  // asks for a repair, and the volume is left as it was.
  auto [cleared, clearStatus] = runLabProgram({"/usr/sbin/debugfs", "-w", "-R", "clri <11>", loop + "p2"});
  ASSERT_EQ(clearStatus, 0) << cleared;
  auto [damagedOut, damaged] = verifyOther(*uuid);
  ASSERT_TRUE(damaged.tool) << box->log();
  EXPECT_EQ(damaged.tool->exitCode, 4) << ::testing::PrintToString(damagedOut);
  EXPECT_EQ(damaged.code, "MD-V113");
  EXPECT_EQ(runLabProgram({"/usr/sbin/e2fsck", "-n", "-f", loop + "p2"}).second, 4) << "the check wrote nothing";
}

}  // namespace
}  // namespace qm::helper
