// The helper daemon over the disk lab, for live tests: the lab's stand-ins
// (diskutil, hdiutil, launchctl asuser, mount, fsck_fskit over the module's
// programs) reached through wrappers in the sandbox that hand them the
// lab's state (the helper gives its tools nothing but PATH), the daemon's
// profile over them, NTFS disks plugged into the lab, and the clean-up that
// leaves no mount, loop device or lab disk behind.
//
// The test program defines QNTFS_LAB_PROGRAM, QNTFS_LAB_READER_PROGRAM,
// QNTFS_LAB_LIBEXEC and QNTFS_LAB_MODULE_BIN.  Needs root, /dev/fuse, loop
// devices and mkntfs (labSkipReason says which is missing).

#ifndef QM_QUILLMEREHELPER_TESTING_LAB_DAEMON_H_
#define QM_QUILLMEREHELPER_TESTING_LAB_DAEMON_H_

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "QuillmereHelper/disk_facts.h"
#include "QuillmereHelper/testing/daemon_sandbox.h"
#include "disklab/testing/lab_images.h"

namespace qm::helper::testing {

// Why a live lab test cannot run here; "" when it can.
inline std::string labSkipReason() {
  if (::geteuid() != 0) return "needs root (loop devices, mounts, a daemon serving another user)";
  if (::access("/dev/fuse", R_OK | W_OK) != 0) return "no /dev/fuse on this machine";
  if (::access("/dev/loop-control", R_OK | W_OK) != 0) return "no /dev/loop-control on this machine";
  for (const char* tool : {"/usr/sbin/losetup", "/usr/sbin/mkntfs", "/usr/bin/ntfscat", "/usr/bin/lsof"}) {
    if (::access(tool, X_OK) != 0) return std::string("needs ") + tool;
  }
  return "";
}

// Runs a program to its end: its output and exit status.
inline std::pair<std::string, int> runLabProgram(const std::vector<std::string>& argv) {
  Child c(argv);
  std::string out;
  for (const std::string& l : c.readAll(60)) out += l + "\n";
  return {out, c.wait()};
}

// The lab under one sandbox folder `root`: its state folder, device nodes
// ("dev/"), mount points ("Volumes/") and console (owned by the test user,
// who is thus logged in).
class LabDaemon {
 public:
  explicit LabDaemon(std::string root) : root_(std::move(root)), state_(root_ + "/state") {
    std::filesystem::create_directories(state_);
    ::chmod(state_.c_str(), 0700);
    std::filesystem::create_directories(root_ + "/dev");
    std::filesystem::create_directories(root_ + "/Volumes");
    std::ofstream(root_ + "/console") << "";
    ::chown((root_ + "/console").c_str(), kTestUID, kTestUID);
    ::setenv("QNTFS_LAB_STATE", state_.c_str(), 1);
    ::setenv("QNTFS_LAB_READER", QNTFS_LAB_READER_PROGRAM, 1);
  }
  ~LabDaemon() { cleanUp(); }
  LabDaemon(const LabDaemon&) = delete;
  LabDaemon& operator=(const LabDaemon&) = delete;

  const std::string& state() const { return state_; }

  // The daemon's profile over the lab's programs (their wrappers are
  // written under "lab/"), logging to `logPath`; `mountQuillmere` is the
  // kernel-extension mount tool (a fake: the lab has none).
  nlohmann::json profile(const std::string& logPath, const std::string& mountQuillmere) const {
    std::filesystem::create_directories(root_ + "/lab");
    nlohmann::json tools = {{"lsof", "/usr/bin/lsof"}, {"mount_quillmere", mountQuillmere}};
    for (const char* name : {"diskutil", "hdiutil", "launchctl", "mount", "fsck_fskit"}) {
      std::string path = root_ + "/lab/" + name;
      std::ofstream(path) << "#!/bin/sh\n"
                          << "export QNTFS_LAB_STATE='" << state_ << "' QNTFS_LAB_READER='" << QNTFS_LAB_READER_PROGRAM
                          << "' QNTFS_LAB_MODULE_BIN='" << QNTFS_LAB_MODULE_BIN << "' QNTFS_LAB_VOLUMES='" << root_
                          << "/Volumes'\n"
                          << "exec '" << QNTFS_LAB_LIBEXEC << "/" << name << "' \"$@\"\n";
      ::chmod(path.c_str(), 0755);
      tools[name] = path;
    }
    return {
        {"tools", tools},
        {"log", logPath},
        {"authorizationKey", root_ + "/auth/authorization.key"},
        {"authorizationPolicy", root_ + "/auth/policy"},
        {"moduleReport", root_ + "/report/fskit-module.json"},
        {"lifsFolder", root_ + "/lifs"},
        {"devicePrefix", root_ + "/dev/"},
        {"console", root_ + "/console"},
        {"volumesRoot", root_ + "/Volumes"},
        {"mountPolicyStore", root_ + "/policy/mount-policy.json"},
    };
  }

  // A 48 MiB GPT image: partition 1 NTFS labelled `label`, partition 2
  // Linux, plugged with the lab's profile `as`; its device nodes are linked
  // under "dev/".  Sets image(), disk() and loop().
  void plugNTFSDisk(const std::string& label, const std::string& as = "usb") {
    image_ = root_ + "/disk.img";
    uint64_t sectors = uint64_t{48} << 11;
    auto head = disklab::testing::LabGptHead(
        sectors, {{2048, sectors - (8 << 11) - 1, false}, {sectors - (8 << 11), sectors - 40, true}});
    {
      std::ofstream out(image_, std::ios::binary);
      out.write(reinterpret_cast<const char*>(head.data()), static_cast<std::streamsize>(head.size()));
    }
    std::filesystem::resize_file(image_, uint64_t{48} << 20);
    auto [plugged, status] = runLabProgram({QNTFS_LAB_PROGRAM, "plug", image_, "--as", as});
    ASSERT_EQ(status, 0) << plugged;
    std::istringstream words(plugged);
    words >> disk_ >> loop_;
    ASSERT_TRUE(isDeviceName(disk_)) << plugged;
    auto [made, mkStatus] = runLabProgram({"/usr/sbin/mkntfs", "-f", "-q", "-L", label, loop_ + "p1"});
    ASSERT_EQ(mkStatus, 0) << made;
    std::filesystem::create_symlink(loop_, root_ + "/dev/" + disk_);
    std::filesystem::create_symlink(loop_ + "p1", root_ + "/dev/" + disk_ + "s1");
  }
  const std::string& image() const { return image_; }
  const std::string& disk() const { return disk_; }
  const std::string& loop() const { return loop_; }

  // Unmounts everything under the sandbox, resets the lab and detaches the
  // image's loop devices.  Run once the daemon has ended.
  void cleanUp() {
    if (done_) return;
    done_ = true;
    std::vector<MountEntry> mounts = mountTable();
    for (auto it = mounts.rbegin(); it != mounts.rend(); ++it) {
      if (it->path.rfind(root_ + "/", 0) == 0) ::umount2(it->path.c_str(), MNT_DETACH);
    }
    runLabProgram({QNTFS_LAB_PROGRAM, "reset"});
    if (!image_.empty()) {
      auto [attached, status] = runLabProgram({"/usr/sbin/losetup", "-j", image_});
      std::istringstream lines(attached);
      std::string line;
      while (std::getline(lines, line)) {
        std::string loop = line.substr(0, line.find(':'));
        if (!loop.empty()) runLabProgram({"/usr/sbin/losetup", "-d", loop});
      }
    }
    ::unsetenv("QNTFS_LAB_STATE");
    ::unsetenv("QNTFS_LAB_READER");
  }

 private:
  std::string root_, state_;
  std::string image_, disk_, loop_;
  bool done_ = false;
};

}  // namespace qm::helper::testing

#endif  // QM_QUILLMEREHELPER_TESTING_LAB_DAEMON_H_
