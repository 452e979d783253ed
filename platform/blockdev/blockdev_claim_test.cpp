// The write claim on image files: one holder at a time under any name,
// free again once released or moved away, and the errors of paths that
// name no volume.  (Block devices and loop devices need root: the live
// tests in tests/module/module_writers_test.cpp cover them.)

#include "platform/blockdev/blockdev_claim.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "platform/errno/qerrno.h"

namespace qm::blockdev {
namespace {

class WriteClaimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qm-claim-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    image_ = dir_ + "/v.img";
    std::ofstream(image_) << std::string(4096, 'x');
    ASSERT_EQ(::symlink(image_.c_str(), (dir_ + "/link.img").c_str()), 0);
    ASSERT_EQ(::link(image_.c_str(), (dir_ + "/hard.img").c_str()), 0);
  }
  void TearDown() override {
    for (const char* n : {"/v.img", "/link.img", "/hard.img"}) ::unlink((dir_ + n).c_str());
    ::rmdir(dir_.c_str());
  }
  std::string dir_, image_;
};

TEST_F(WriteClaimTest, OneHolderUnderAnyName) {
  for (const char* second : {"/v.img", "/link.img", "/hard.img"}) {
    SCOPED_TRACE(second);
    WriteClaim first;
    std::string holder;
    ASSERT_EQ(first.Take(image_, &holder), 0);
    EXPECT_TRUE(first.held());
    WriteClaim other;
    EXPECT_EQ(other.Take(dir_ + second, &holder), Q_EBUSY);
    EXPECT_EQ(holder, "locked by another program");
    EXPECT_FALSE(other.held());
    // Moved, the claim still holds; released, it is free.
    WriteClaim moved = std::move(first);
    EXPECT_EQ(other.Take(dir_ + second, &holder), Q_EBUSY);
    moved.Release();
    EXPECT_EQ(other.Take(dir_ + second, &holder), 0);
  }
}

TEST_F(WriteClaimTest, AnotherProgramsLockIsInUse) {
  const int fd = ::open(image_.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  WriteClaim claim;
  std::string holder;
  EXPECT_EQ(claim.Take(dir_ + "/link.img", &holder), Q_EBUSY);
  ::close(fd);
  EXPECT_EQ(claim.Take(dir_ + "/link.img", &holder), 0);
  EXPECT_GE(claim.imageDescriptor(), 0);
}

TEST_F(WriteClaimTest, PathsThatNameNoVolume) {
  struct Case {
    std::string path;
    int error;
  } cases[] = {
      {dir_ + "/missing.img", Q_ENOENT},
      {dir_, Q_EINVAL},  // a directory
  };
  for (const Case& c : cases) {
    WriteClaim claim;
    EXPECT_EQ(claim.Take(c.path, nullptr), c.error) << c.path;
    EXPECT_FALSE(claim.held()) << c.path;
  }
}

}  // namespace
}  // namespace qm::blockdev
