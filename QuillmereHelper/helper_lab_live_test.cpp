// The helper's erase, sleep and wake end to end on the disk lab.
//
// Erase: the eraseDisk request of a lab USB disk to NTFS runs the lab's
// diskutil (ExFAT, then mounted), finds the new data partition, unmounts it
// and runs the lab's newfs_fskit through its launchctl as the console user;
// with the kernel extension's bundle listing our personality, diskutil
// writes NTFS itself.  Either way ntfs-3g's ntfsinfo and ntfsfix and our
// checker accept the volume.
//
// Boot hold: before login the hold refuses the lab's system automount of
// an NTFS volume of a USB disk; after the login it has the lab's diskutil
// mount the volume.
//
// Sleep: a real NTFS volume on a lab USB
// disk, mounted through the lab's diskutil, is unmounted by the sleep
// coordinator when `qntfs-lab sleep` announces sleep (the announcement is
// acknowledged only afterwards), and mounted back with its data after
// `qntfs-lab wake`.  The coordinator runs with
// its production tools over the lab's programs.  Needs root, loop devices,
// /dev/fuse and sfdisk; without them it says why and skips.  Nothing is
// left behind.

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "QuillmereHelper/boot_hold_service.h"
#include "QuillmereHelper/disk_facts.h"
#include "QuillmereHelper/erase_requests.h"
#include "QuillmereHelper/power_events.h"
#include "platform/process/process.h"

namespace qm::helper {
namespace {

struct Ran {
  int status = -1;
  std::string output;
};

Ran RunProgram(const std::string& command) {
  Ran r;
  FILE* p = popen((command + " 2>&1").c_str(), "r");
  if (!p) return r;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) r.output.append(buffer, n);
  int status = pclose(p);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

std::string Quote(const std::string& s) { return "'" + s + "'"; }

bool MountedAt(const std::string& path) {
  for (const auto& m : mountTable())
    if (m.path == path) return true;
  return false;
}

class HelperLabLive : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root (loop devices and mounts)";
    if (access("/dev/loop-control", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/loop-control on this machine";
    if (access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/fuse on this machine";
    if (access("/usr/sbin/sfdisk", X_OK) != 0) GTEST_SKIP() << "needs /usr/sbin/sfdisk (fdisk package)";
    char folder[] = "/tmp/sleep-lab-live-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    temp_ = folder;
    state_ = temp_ + "/lab";
    volumes_ = temp_ + "/Volumes";
    env_ = "QNTFS_LAB_STATE=" + Quote(state_) + " QNTFS_LAB_READER=" + Quote(QNTFS_LAB_READER_PROGRAM) +
           " QNTFS_LAB_MODULE_BIN=" + Quote(QNTFS_LAB_MODULE_BIN) + " QNTFS_LAB_VOLUMES=" + Quote(volumes_);
    // The helper's runner gives its tools PATH alone: the lab's diskutil
    // gets the lab's settings from this wrapper.
    diskutil_ = Wrapper("diskutil", QNTFS_LAB_DISKUTIL);
    newfs_ = Wrapper("newfs_fskit", std::string(QNTFS_LAB_LIBEXEC) + "/newfs_fskit");
  }
  void TearDown() override {
    if (temp_.empty()) return;
    if (power_) power_->stop();
    if (coordinator_) coordinator_->waitForWake();
    RunProgram(env_ + " " + Quote(QNTFS_LAB_PROGRAM) + " reset");
    std::error_code ec;
    std::filesystem::remove_all(temp_, ec);
  }

  std::string Wrapper(const std::string& name, const std::string& program) {
    std::string path = temp_ + "/" + name;
    std::ofstream(path) << "#!/bin/sh\nexport " << env_ << "\nexec " << Quote(program) << " \"$@\"\n";
    chmod(path.c_str(), 0755);
    return path;
  }

  // The lab's names for the partitions of `loop` (diskNsM for loopXpM).
  static DeviceNaming LabNaming(const std::string& disk, const std::string& loop) {
    return [disk, loop](unsigned ma, unsigned mi) -> std::optional<std::string> {
      for (int k = 1; k <= 8; k++) {
        struct stat st;
        if (stat((loop + "p" + std::to_string(k)).c_str(), &st) == 0 && ::major(st.st_rdev) == ma &&
            ::minor(st.st_rdev) == mi)
          return disk + "s" + std::to_string(k);
      }
      return std::nullopt;
    };
  }

  Ran Lab(const std::string& args) { return RunProgram(env_ + " " + Quote(QNTFS_LAB_PROGRAM) + " " + args); }
  Ran Diskutil(const std::string& args) { return RunProgram(Quote(diskutil_) + " " + args); }

  // A sparse image with an MBR (one partition), for the lab to plug.
  std::string Image(uint64_t mib) {
    std::string path = temp_ + "/disk.img";
    uint8_t mbr[512] = {};
    mbr[0x1BE + 4] = 0x07;
    uint32_t first = 2048, count = uint32_t((mib << 11) - 2048);
    for (int i = 0; i < 4; i++) {
      mbr[0x1BE + 8 + i] = uint8_t(first >> (8 * i));
      mbr[0x1BE + 12 + i] = uint8_t(count >> (8 * i));
    }
    mbr[510] = 0x55;
    mbr[511] = 0xAA;
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(mbr), sizeof mbr);
    std::filesystem::resize_file(path, mib << 20);
    return path;
  }

  // A lab USB disk to erase through the helper's eraseDisk request: the
  // disk's node under the helper's device prefix, the lab's diskutil, its
  // launchctl and newfs_fskit with user 501 at the console, the partitions
  // by the lab's names in the mount table.
  void PlugDiskForErase() {
    Ran plugged = Lab("plug " + Quote(Image(48)) + " --as usb");
    ASSERT_EQ(plugged.status, 0) << plugged.output;
    std::istringstream line(plugged.output);
    line >> disk_ >> loop_;
    struct stat st;
    ASSERT_EQ(stat(loop_.c_str(), &st), 0);
    prefix_ = temp_ + "/dev/";
    std::filesystem::create_directory(prefix_);
    ASSERT_EQ(mknod((prefix_ + disk_).c_str(), S_IFBLK | 0600, st.st_rdev), 0);

    config_.devicePrefix = prefix_;
    config_.diskutil = {diskutil_, {}};
    config_.authorize = [](const std::optional<helperkit::SecretText>&, uid_t, bool) { return true; };
    DeviceNaming naming = LabNaming(disk_, loop_);
    config_.mountTable = [naming, prefix = prefix_] {
      auto entries = mountTable(naming);
      for (auto& e : entries)
        if (e.device.rfind("/dev/disk", 0) == 0) e.device = prefix + e.device.substr(5);
      return entries;
    };
    config_.erase.moduleFormatPath = newfs_;
    config_.erase.ntfsFormatTool = {newfs_, {}};
    config_.erase.launchctl = QNTFS_LAB_LIBEXEC "/launchctl";
    config_.erase.lsof = {"/usr/bin/lsof", {}};
    config_.erase.consoleUser = [] { return std::optional<uid_t>(501); };
    config_.erase.imageFiles = [] { return std::optional<std::vector<std::string>>(std::vector<std::string>{}); };
    config_.filesystemsFolder = temp_ + "/Filesystems";
    std::filesystem::create_directory(config_.filesystemsFolder);
    logPath_ = temp_ + "/erase.log";
  }

  // The eraseDisk request to NTFS named `name`, as the daemon serves it;
  // every claim is released afterwards.
  helperkit::HelperEvent EraseToNtfs(const std::string& name) {
    Ran described = Diskutil("info -plist " + disk_);
    auto info = helperkit::PropertyList::parse(described.output);
    const helperkit::PropertyList* size = info ? info->find("Size") : nullptr;
    if (!size || !std::holds_alternative<int64_t>(size->value)) {
      ADD_FAILURE() << described.output;
      return {};
    }
    process::PosixProcessRunner processes;
    ToolRunner runner(processes);
    HelperLog log(open(logPath_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    LogRotation rotation(LogRotationSettings{});
    auto server = std::make_shared<HelperServer>(config_, runner, log, rotation);
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
      ADD_FAILURE() << "socketpair";
      return {};
    }
    helperkit::LineSocket helperEnd(fds[0]);
    helperkit::HelperRequest r;
    r.action = helperkit::HelperAction::eraseDisk;
    r.device = disk_;
    r.volumeName = name;
    r.diskSize = uint64_t(std::get<int64_t>(size->value));
    r.mediaName = info->text("MediaName").value_or("");
    helperkit::HelperEvent e = eraseDiskRequest(*server, runner, log, r, helperEnd, 0);
    close(fds[1]);
    std::lock_guard<std::mutex> g(server->lock());
    EXPECT_FALSE(server->claimDevicesLocked({disk_, disk_ + "s1"})) << "a claim was kept";
    return e;
  }

  // ntfs-3g's ntfsinfo and ntfsfix and our checker on the new volume.
  void ExpectAnNtfsVolumeNamed(const std::string& name) {
    std::string part = loop_ + "p1";
    Ran oracle = RunProgram("/usr/bin/ntfsinfo -m " + Quote(part));
    EXPECT_EQ(oracle.status, 0) << oracle.output;
    EXPECT_NE(oracle.output.find("Volume Name: " + name), std::string::npos) << oracle.output;
    Ran fix = RunProgram("/usr/bin/ntfsfix -n " + Quote(part));
    EXPECT_EQ(fix.status, 0) << fix.output;
    Ran check = RunProgram(env_ + " " + Quote(std::string(QNTFS_LAB_LIBEXEC) + "/fsck_fskit") +
                           " -t qntfs -f -n /dev/" + disk_ + "s1");
    EXPECT_EQ(check.status, 0) << check.output;
  }

  std::string LogText() {
    std::stringstream s;
    s << std::ifstream(logPath_).rdbuf();
    return s.str();
  }

  std::string temp_, state_, volumes_, env_, diskutil_, newfs_;
  std::string disk_, loop_, prefix_, logPath_;
  HelperConfiguration config_;
  std::shared_ptr<SleepCoordinator> coordinator_;
  std::unique_ptr<PowerEventFile> power_;
};

TEST_F(HelperLabLive, SleepUnmountsARealNtfsVolumeAndWakeMountsItBackWithItsData) {
  Ran plugged = Lab("plug " + Quote(Image(48)) + " --as usb");
  ASSERT_EQ(plugged.status, 0) << plugged.output;
  std::istringstream line(plugged.output);
  std::string disk, loop;
  line >> disk >> loop;
  Ran erased = Diskutil("eraseDisk QUILLMERE SLEEPY GPT " + disk);
  ASSERT_EQ(erased.status, 0) << erased.output;
  // The erase mounted it, as diskutil does.
  const std::string mountPoint = volumes_ + "/SLEEPY";
  ASSERT_TRUE(MountedAt(mountPoint));
  std::ofstream(mountPoint + "/kept.txt") << "still here after sleep";

  // The helper's side: its runner, the lab's device names in the mount table.
  struct stat st;
  ASSERT_EQ(stat((loop + "p1").c_str(), &st), 0);
  const unsigned major = ::major(st.st_rdev), minor = ::minor(st.st_rdev);
  const std::string partition = disk + "s1";
  HelperConfiguration c;
  c.diskutil = {diskutil_, {}};
  c.erase.lsof = {"/usr/bin/lsof", {}};
  // The wake mounts the module's volume back as the console user.
  const std::string console = temp_ + "/console";
  std::ofstream(console).close();
  ASSERT_EQ(chown(console.c_str(), 501, 0), 0);
  c.consolePath = console;
  c.volumesRoot = volumes_;
  c.launchctl = QNTFS_LAB_LIBEXEC "/launchctl";
  c.mountTool = Wrapper("mount", std::string(QNTFS_LAB_LIBEXEC) + "/mount");
  c.mountTable = [=] {
    return mountTable([=](unsigned ma, unsigned mi) -> std::optional<std::string> {
      if (ma == major && mi == minor) return partition;
      return std::nullopt;
    });
  };
  process::PosixProcessRunner processes;
  ToolRunner runner(processes);
  std::string logPath = temp_ + "/helper.log";
  int logFd = open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  HelperLog log(logFd);
  coordinator_ = std::make_shared<SleepCoordinator>(productionSleepTools(c, runner, log, state_ + "/screen"),
                                                    temp_ + "/sleep.json");
  coordinator_->setUnmountBeforeSleep(true);
  power_ = std::make_unique<PowerEventFile>(state_ + "/power.jsonl", coordinator_);
  ASSERT_TRUE(power_->start());

  Ran asked = Lab("can-sleep");  // answered at once, nothing unmounted
  EXPECT_EQ(asked.status, 0) << asked.output;
  EXPECT_TRUE(MountedAt(mountPoint));
  Ran slept = Lab("sleep");
  EXPECT_EQ(slept.status, 0) << slept.output;
  EXPECT_NE(slept.output.find("will-sleep acknowledged"), std::string::npos) << slept.output;
  EXPECT_FALSE(MountedAt(mountPoint));
  EXPECT_EQ(coordinator_->state().pending.size(), 1u);
  EXPECT_EQ(coordinator_->state().fskitPending.size(), 1u);

  // The screen is unlocked (the wait for an unlock has its own tests on a
  // fake clock: here it would cost a 5 s poll).
  ASSERT_EQ(Lab("unlock").status, 0);
  ASSERT_EQ(Lab("wake").status, 0);
  for (int i = 0; i < 200 && !coordinator_->state().pending.empty(); i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  coordinator_->waitForWake();
  EXPECT_TRUE(coordinator_->state().pending.empty());
  ASSERT_TRUE(MountedAt(mountPoint));
  std::string back;
  std::getline(std::ifstream(mountPoint + "/kept.txt"), back);
  EXPECT_EQ(back, "still here after sleep");
  std::stringstream logged;
  logged << std::ifstream(logPath).rdbuf();
  EXPECT_NE(logged.str().find("sleep: " + partition + " unmounted"), std::string::npos) << logged.str();
  EXPECT_NE(logged.str().find(" mounted"), std::string::npos);
  power_->stop();
  EXPECT_EQ(Diskutil("unmount " + partition).status, 0);
  close(logFd);
}

TEST_F(HelperLabLive, TheBootHoldRefusesTheAutomountBeforeLoginAndMountsTheVolumeAfterIt) {
  const std::string image = Image(48);
  Ran plugged = Lab("plug " + Quote(image) + " --as usb");
  ASSERT_EQ(plugged.status, 0) << plugged.output;
  std::string disk, loop;
  std::istringstream(plugged.output) >> disk >> loop;
  if (access("/usr/sbin/mkntfs", X_OK) != 0) GTEST_SKIP() << "needs /usr/sbin/mkntfs (ntfs-3g package)";
  Ran made = RunProgram("/usr/sbin/mkntfs -f -q -L HELD " + Quote(loop + "p1"));
  ASSERT_EQ(made.status, 0) << made.output;
  ASSERT_EQ(Lab("unplug " + disk).status, 0);

  // The helper's side: nobody at the console, the module enabled for 501.
  const std::string console = temp_ + "/console", report = temp_ + "/module-report.json";
  std::ofstream(console).close();
  std::ofstream(report) << R"({"uid":501,"enabled":true,"at":"2025-03-01T09:30:00Z"})";
  HelperConfiguration c;
  c.allowedUID = 501;
  c.consolePath = console;
  c.fskitModuleReportPath = report;
  c.diskutil = {diskutil_, {}};
  const std::string prefix = temp_ + "/dev/";
  std::filesystem::create_directory(prefix);
  c.devicePrefix = prefix;
  process::PosixProcessRunner processes;
  ToolRunner runner(processes);
  c.volumeInfo = [&runner, this](const std::string& device, double seconds) {
    return volumeInfoPlist(runner, diskutil_, {}, device, seconds);
  };
  const std::string logPath = temp_ + "/hold.log";
  HelperLog log(open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
  LogRotation rotation(LogRotationSettings{});
  auto server = std::make_shared<HelperServer>(c, runner, log, rotation);
  std::unique_ptr<BootHoldService> hold =
      BootHoldService::start(*server, runner, log, state_, {.tick = 0.1, .releaseDelay = 0.5});
  ASSERT_TRUE(hold);
  auto logText = [&] {
    std::stringstream t;
    t << std::ifstream(logPath).rdbuf();
    return t.str();
  };

  Ran again = Lab("plug " + Quote(image) + " --as usb --automount");
  ASSERT_EQ(again.status, 0) << again.output;
  std::istringstream(again.output) >> disk >> loop;
  const std::string partition = disk + "s1";
  EXPECT_NE(again.output.find(partition + "\tnot mounted: "), std::string::npos) << again.output;
  EXPECT_NE(again.output.find("Marrowby Drive mounts this volume after login"), std::string::npos) << again.output;
  EXPECT_NE(logText().find("boot hold: held " + partition), std::string::npos) << logText();
  struct stat st;
  ASSERT_EQ(stat((loop + "p1").c_str(), &st), 0);
  ASSERT_EQ(mknod((prefix + partition).c_str(), S_IFBLK | 0600, st.st_rdev), 0);
  auto mounted = [&] {
    for (const auto& m : mountTable(LabNaming(disk, loop)))
      if (m.device == "/dev/" + partition) return true;
    return false;
  };
  EXPECT_FALSE(mounted());

  ASSERT_EQ(chown(console.c_str(), 501, 0), 0);  // the login
  for (int i = 0; i < 300 && logText().find("boot hold: DA mount request " + partition) == std::string::npos; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  hold->stop();
  EXPECT_NE(logText().find("boot hold: released 1 after login"), std::string::npos) << logText();
  EXPECT_NE(logText().find("boot hold: DA mount request " + partition + ": exit 0"), std::string::npos) << logText();
  EXPECT_TRUE(mounted());
  EXPECT_FALSE(std::filesystem::exists(hold->socketPath()));
  EXPECT_EQ(Diskutil("unmount " + partition).status, 0);
}

TEST_F(HelperLabLive, EraseDiskToNtfsRunsTheFormatterAsTheConsoleUser) {
  if (access("/usr/sbin/mount.exfat-fuse", X_OK) != 0) GTEST_SKIP() << "needs mount.exfat-fuse (exfat-fuse package)";
  ASSERT_NO_FATAL_FAILURE(PlugDiskForErase());
  helperkit::HelperEvent e = EraseToNtfs("HELPERVOL");
  EXPECT_EQ(e.ok, true) << e.encode();
  EXPECT_FALSE(e.code) << e.encode();
  ASSERT_TRUE(e.tool);
  EXPECT_EQ(e.tool->path, QNTFS_LAB_LIBEXEC "/launchctl");
  EXPECT_EQ(e.tool->exitCode, 0) << e.encode();
  ExpectAnNtfsVolumeNamed("HELPERVOL");
}

// With the kernel extension's bundle listing our personality, diskutil
// writes the NTFS volume itself (the lab's diskutil formats it and mounts
// it, as diskutil does); no formatter runs as the console user.
TEST_F(HelperLabLive, WithTheKernelExtensionsBundleDiskutilWritesTheNtfsVolume) {
  ASSERT_NO_FATAL_FAILURE(PlugDiskForErase());
  const std::string bundle = config_.filesystemsFolder + "/quillmere.fs/Contents";
  std::filesystem::create_directories(bundle);
  std::ofstream(bundle + "/Info.plist")
      << "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>FSPersonalities</key><dict>"
         "<key>QUILLMERE</key><dict/></dict></dict></plist>";
  helperkit::HelperEvent e = EraseToNtfs("KEXTVOL");
  EXPECT_EQ(e.ok, true) << e.encode();
  EXPECT_FALSE(e.code) << e.encode();
  ASSERT_TRUE(e.tool);
  EXPECT_EQ(e.tool->path, diskutil_);
  EXPECT_EQ(e.tool->exitCode, 0) << e.encode();
  EXPECT_NE(LogText().find("eraseDisk " + disk_ + ": NTFS erase path kext"), std::string::npos) << LogText();
  EXPECT_TRUE(MountedAt(volumes_ + "/KEXTVOL"));
  ASSERT_EQ(Diskutil("unmount " + disk_ + "s1").status, 0);
  ExpectAnNtfsVolumeNamed("KEXTVOL");
}

}  // namespace
}  // namespace qm::helper
