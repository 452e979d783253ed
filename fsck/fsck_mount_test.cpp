// The mount-state test over a mount table: an image counts as mounted when a
// FUSE mount names it, when a loop device backed by it is mounted, and
// read-only when the mount or the superblock options say so.

#include "fsck/fsck_mount.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace fsck_mount_test {
namespace {

class MountStateTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing::TempDir() + "/mountstate." + std::to_string(getpid());
    std::filesystem::create_directories(dir_ + "/sys/7:3/loop");
    image_ = dir_ + "/my volume.img";
    std::ofstream(image_) << "x";
    std::ofstream(dir_ + "/other.img") << "y";
    std::ofstream(dir_ + "/sys/7:3/loop/backing_file") << image_ << "\n";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  fsck_mount_state State(const std::string& table) {
    std::ofstream(dir_ + "/mountinfo") << table;
    return fsck_mount_state_of(image_.c_str(), (dir_ + "/mountinfo").c_str(),
                               (dir_ + "/sys").c_str());
  }
  // The image path as mountinfo writes it (a space becomes \040).
  std::string Escaped() {
    std::string s;
    for (char c : image_) s += c == ' ' ? std::string("\\040") : std::string(1, c);
    return s;
  }
  std::string dir_, image_;
};

TEST_F(MountStateTest, TableEntriesThatNameTheImage) {
  const std::string root = "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n";
  struct Case {
    const char* what;
    std::string line;
    fsck_mount_state state;
  } cases[] = {
      {"nothing else mounted", "", FSCK_NOT_MOUNTED},
      {"FUSE mount of the file", "45 22 0:40 / /mnt rw,relatime - fuse " + Escaped() + " rw,user_id=0\n",
       FSCK_MOUNTED_RW},
      {"read-only FUSE mount", "45 22 0:40 / /mnt ro,relatime - fuse " + Escaped() + " ro,user_id=0\n",
       FSCK_MOUNTED_RO},
      {"read-only superblock", "45 22 0:40 / /mnt rw,relatime - fuse " + Escaped() + " ro\n",
       FSCK_MOUNTED_RO},
      {"loop device backed by the file", "45 22 7:3 / /mnt rw,relatime - fuseblk /dev/loop3 rw\n",
       FSCK_MOUNTED_RW},
      {"another file", "45 22 0:40 / /mnt rw - fuse " + dir_ + "/other.img rw\n", FSCK_NOT_MOUNTED},
      {"another loop device", "45 22 7:4 / /mnt rw - ext4 /dev/loop4 rw\n", FSCK_NOT_MOUNTED},
  };
  for (auto& c : cases) EXPECT_EQ(State(root + c.line), c.state) << c.what;
}

// A loop device over the image is the image too: the FUSE mount of the
// image file, or a mount of another loop device over it, mounts it.  (The
// loop device itself cannot be made here: its sysfs entry is for the real
// device's number, so /dev/loop0 must be a loop device of this machine.)
TEST_F(MountStateTest, ALoopDeviceIsTheImageBehindIt) {
  struct stat st {};
  if (stat("/dev/loop0", &st) != 0 || !S_ISBLK(st.st_mode)) GTEST_SKIP() << "no /dev/loop0";
  const std::string majmin = std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev));
  std::filesystem::create_directories(dir_ + "/sys/" + majmin + "/loop");
  std::ofstream(dir_ + "/sys/" + majmin + "/loop/backing_file") << image_ << "\n";
  const std::string root = "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n";
  struct Case {
    const char* what;
    std::string line;
    fsck_mount_state state;
  } cases[] = {
      {"FUSE mount of the image", "45 22 0:40 / /mnt rw - fuse " + Escaped() + " rw\n", FSCK_MOUNTED_RW},
      {"another loop device over it", "45 22 7:3 / /mnt ro - fuseblk /dev/loop3 ro\n", FSCK_MOUNTED_RO},
      {"another file", "45 22 0:40 / /mnt rw - fuse " + dir_ + "/other.img rw\n", FSCK_NOT_MOUNTED},
  };
  for (auto& c : cases) {
    std::ofstream(dir_ + "/mountinfo") << root + c.line;
    EXPECT_EQ(fsck_mount_state_of("/dev/loop0", (dir_ + "/mountinfo").c_str(), (dir_ + "/sys").c_str()),
              c.state)
        << c.what;
  }
}

TEST_F(MountStateTest, AnEmptyOrMissingTableIsUnknown) {
  EXPECT_EQ(State(""), FSCK_MOUNT_UNKNOWN);
  EXPECT_EQ(fsck_mount_state_of(image_.c_str(), (dir_ + "/none").c_str(), nullptr),
            FSCK_MOUNT_UNKNOWN);
  EXPECT_EQ(fsck_mount_state_of((dir_ + "/missing.img").c_str(), nullptr, nullptr),
            FSCK_MOUNT_UNKNOWN);
}

}  // namespace
}  // namespace fsck_mount_test
