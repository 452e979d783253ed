// The mount helper's command line: mount(8)'s argument order, the host's own
// options, kernel flags and what reaches the volume.

#include <gtest/gtest.h>

#include "platform/fskit/fuse/fuse_mount.h"

namespace qm::fskit::fuse {
namespace {

TEST(MountArgumentsTest, SortsOptionsByWhoTakesThem) {
  MountArguments a;
  std::string error;
  ASSERT_TRUE(ParseMountArguments({"/tmp/x.img", "/mnt/q", "-o",
                                   "ro,noatime,foreground,suid,dev,defaults,x-gvfs-show,uid=5",
                                   "-n", "-t", "qntfs", "-oallow_other,offload=0,max_threads=8"},
                                  &a, &error))
      << error;
  EXPECT_EQ(a.device, "/tmp/x.img");
  EXPECT_EQ(a.mountpoint, "/mnt/q");
  EXPECT_TRUE(a.foreground);
  EXPECT_TRUE(a.allowOther);
  EXPECT_FALSE(a.offloadedIO);
  EXPECT_EQ(a.maxThreads, 8u);
  EXPECT_EQ(a.kernelOptions, std::vector<std::string>{"noatime"});
  // suid and dev are never honoured; mount(8)'s own options stay out.
  EXPECT_EQ(a.volumeOptions, (std::vector<std::string>{"ro", "noatime", "uid=5"}));
}

TEST(MountArgumentsTest, RefusesBadCommandLines) {
  const std::vector<std::vector<std::string>> bad = {
      {},
      {"/tmp/x.img"},
      {"/tmp/x.img", "/mnt", "/extra"},
      {"/tmp/x.img", "/mnt", "-o"},
      {"/tmp/x.img", "/mnt", "-Z"},
      {"/tmp/x.img", "/mnt", "-o", "offload=2"},
      {"/tmp/x.img", "/mnt", "-o", "max_threads=0"},
      {"/tmp/x.img", "/mnt", "-o", "max_threads=65"},
      {"/tmp/x.img", "/mnt", "-o", "max_threads=x"},
  };
  for (const auto& args : bad) {
    MountArguments a;
    std::string error;
    EXPECT_FALSE(ParseMountArguments(args, &a, &error)) << args.size();
    EXPECT_FALSE(error.empty());
  }
}

}  // namespace
}  // namespace qm::fskit::fuse
