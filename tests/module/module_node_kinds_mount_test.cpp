// FIFOs, sockets and device nodes on real read-write mounts, beside ntfs-3g
// on the same volume: what either side makes (an empty SYSTEM file for a
// FIFO, a one-byte one for a socket, "IntxCHR"/"IntxBLK" with the major and
// minor number for a device) the other shows with its type and device
// number, and the checker finds the volume clean.  Also the file exerciser
// (qm-fsx) on our mount: seeded random I/O, mapped I/O included, checked
// against a copy in memory.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "tests/module/mount_util.h"
#include "tests/support/test_support.h"

namespace qm::mounttest {
namespace {

using qm::testing::RunCommand;
using qm::testing::TempDir;

std::string Exerciser() { return std::string(QM_BUILD_DIR_FOR_TESTS) + "/tests/tools/qm-fsx"; }

class SpecialFilesMountTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why = MountUnavailable();
    if (!why.empty()) GTEST_SKIP() << why;
    image_ = dir_.Join("special.img");
    auto mk = RunCommand({"sh", "-c", "truncate -s 64M '" + image_ + "' && mkntfs -F -f -q '" + image_ + "'"});
    ASSERT_EQ(mk.exit_code, 0) << "mkntfs: " << mk.err;
  }

  // Mounts the image read-write with ours or with ntfs-3g.
  std::unique_ptr<MountPoint> Mount(bool ours) {
    EXPECT_TRUE(qm::testing::WaitUntilNoProcessHolds(image_));
    auto mp = std::make_unique<MountPoint>(dir_, "m" + std::to_string(++mounts_));
    auto m = ours ? MountQntfs(image_, mp->path(), "rw")
                  : RunCommand({"timeout", "120", "ntfs-3g", image_, mp->path()});
    EXPECT_EQ(m.exit_code, 0) << (ours ? "mount.qntfs: " : "ntfs-3g: ") << m.err;
    if (m.exit_code != 0) return nullptr;
    return mp;
  }

  TempDir dir_;
  std::string image_;
  int mounts_ = 0;
};

// Each kind made on one side shows on the other with its type and device
// number; the volume stays clean to the checker after our changes.
TEST_F(SpecialFilesMountTest, SpecialFilesMadeOnEitherSideShowOnTheOther) {
  struct Kind {
    const char* name;
    mode_t type;
    dev_t rdev;
  };
  const Kind kinds[] = {
      {"fifo", S_IFIFO, 0},
      {"socket", S_IFSOCK, 0},
      {"tty", S_IFCHR, makedev(4, 67)},
      // A major above 255 and a minor above 16 bits (partitions of NVMe disks).
      {"nvme", S_IFBLK, makedev(259, 0x12345)},
      // The largest numbers the kernel gives.
      {"widest", S_IFCHR, makedev(4095, 1048575)},
  };
  auto make_all = [&](const MountPoint& mp, const std::string& prefix) {
    for (const Kind& k : kinds) {
      const std::string path = mp / (prefix + k.name);
      const int r = k.type == S_IFIFO ? ::mkfifo(path.c_str(), 0644) : ::mknod(path.c_str(), k.type | 0644, k.rdev);
      EXPECT_EQ(r, 0) << path << ": " << std::strerror(errno);
    }
  };
  auto expect_all = [&](const MountPoint& mp, const std::string& prefix, const char* side) {
    for (const Kind& k : kinds) {
      const std::string path = mp / (prefix + k.name);
      struct stat st {};
      ASSERT_EQ(::lstat(path.c_str(), &st), 0) << side << " " << path << ": " << std::strerror(errno);
      EXPECT_EQ(st.st_mode & S_IFMT, k.type) << side << " " << path << std::oct << " mode " << st.st_mode;
      if (k.type == S_IFCHR || k.type == S_IFBLK) {
        EXPECT_EQ(major(st.st_rdev), major(k.rdev)) << side << " " << path;
        EXPECT_EQ(minor(st.st_rdev), minor(k.rdev)) << side << " " << path;
      }
    }
  };
  {
    auto theirs = Mount(false);
    ASSERT_NE(theirs, nullptr);
    make_all(*theirs, "g-");
  }
  {
    auto ours = Mount(true);
    ASSERT_NE(ours, nullptr);
    make_all(*ours, "q-");
    // What we made shows at once, and what ntfs-3g made reads back.
    expect_all(*ours, "q-", "ours (just made)");
    expect_all(*ours, "g-", "ours");
    // A FIFO on the mount is a working pipe (the kernel's, on our node).
    int fd = ::open((*ours / "q-fifo").c_str(), O_RDWR | O_NONBLOCK);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    char buf[4] = {};
    EXPECT_EQ(::write(fd, "ab", 2), 2);
    EXPECT_EQ(::read(fd, buf, sizeof buf), 2);
    EXPECT_STREQ(buf, "ab");
    ::close(fd);
    // A device node of ours is removed like a file.
    ASSERT_EQ(::mknod((*ours / "q-gone").c_str(), S_IFCHR | 0600, makedev(1, 3)), 0) << std::strerror(errno);
    EXPECT_EQ(::unlink((*ours / "q-gone").c_str()), 0) << std::strerror(errno);
  }
  ASSERT_TRUE(qm::testing::WaitUntilNoProcessHolds(image_));
  auto check = RunCommand({Checker(), "-n", "-f", image_});
  EXPECT_EQ(check.exit_code, 0) << check.out << check.err;
  {
    auto theirs = Mount(false);
    ASSERT_NE(theirs, nullptr);
    expect_all(*theirs, "q-", "ntfs-3g");
    struct stat st {};
    EXPECT_NE(::lstat((*theirs / "q-gone").c_str(), &st), 0);
  }
}

// The exerciser's thousand operations on one file of our mount are
// clean (a mismatch prints the seed and the last operations).
TEST_F(SpecialFilesMountTest, ExerciserRunsCleanOnOurMount) {
  ASSERT_EQ(::access(Exerciser().c_str(), X_OK), 0) << Exerciser() << " is not built";
  auto ours = Mount(true);
  ASSERT_NE(ours, nullptr);
  auto r = RunCommand({"timeout", "120", Exerciser(), "-n", "1000", "-s", "20261217", "-l", "300000", *ours / "fsx.bin"});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
}

}  // namespace
}  // namespace qm::mounttest
