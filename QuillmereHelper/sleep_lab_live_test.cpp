// Sleep and wake end to end on the disk lab: a real NTFS volume on a lab USB
// disk, mounted through the lab's diskutil, is unmounted by the sleep
// coordinator when `qntfs-lab sleep` announces sleep (the announcement is
// acknowledged only afterwards), and mounted back with its data after
// `qntfs-lab wake`.  The coordinator runs with
// its production tools over the lab's programs.  Needs root, loop devices,
// /dev/fuse and sfdisk; without them it says why and skips.  Nothing is
// left behind.

#include <fcntl.h>
#include <sys/mount.h>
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

#include "QuillmereHelper/disk_facts.h"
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

class SleepLabLive : public ::testing::Test {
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
    diskutil_ = temp_ + "/diskutil";
    std::ofstream(diskutil_) << "#!/bin/sh\nexport " << env_ << "\nexec " << Quote(QNTFS_LAB_DISKUTIL) << " \"$@\"\n";
    chmod(diskutil_.c_str(), 0755);
  }
  void TearDown() override {
    if (temp_.empty()) return;
    if (power_) power_->stop();
    if (coordinator_) coordinator_->waitForWake();
    RunProgram(env_ + " " + Quote(QNTFS_LAB_PROGRAM) + " reset");
    std::error_code ec;
    std::filesystem::remove_all(temp_, ec);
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

  std::string temp_, state_, volumes_, env_, diskutil_;
  std::shared_ptr<SleepCoordinator> coordinator_;
  std::unique_ptr<PowerEventFile> power_;
};

bool MountedAt(const std::string& path) {
  for (const auto& m : mountTable())
    if (m.path == path) return true;
  return false;
}

TEST_F(SleepLabLive, SleepUnmountsARealNtfsVolumeAndWakeMountsItBackWithItsData) {
  Ran plugged = Lab("plug " + Quote(Image(48)) + " --as usb");
  ASSERT_EQ(plugged.status, 0) << plugged.output;
  std::istringstream line(plugged.output);
  std::string disk, loop;
  line >> disk >> loop;
  Ran erased = Diskutil("eraseDisk QUILLMERE SLEEPY GPT " + disk);
  ASSERT_EQ(erased.status, 0) << erased.output;
  ASSERT_EQ(Diskutil("mount " + disk + "s1").status, 0);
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

}  // namespace
}  // namespace qm::helper
