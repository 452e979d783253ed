// The mount helper's command line: mount(8)'s argument order, the host's own
// options, kernel flags and what reaches the volume.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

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
  // suid and dev are never honoured; mount(8)'s own options stay out, and
  // so do the owners and modes the host shows.
  EXPECT_EQ(a.volumeOptions, (std::vector<std::string>{"ro", "noatime"}));
  EXPECT_EQ(a.uid, 5u);
}

// Owners in decimal, masks in octal (with or without a leading zero);
// umask is both masks; the last value given wins, and what was not given
// stays unset.
TEST(MountArgumentsTest, ReadsOwnersAndMasks) {
  struct Case {
    std::string options;
    std::optional<uint32_t> uid, gid;
    std::optional<uint16_t> fmask, dmask;
  };
  const Case cases[] = {
      {"rw", {}, {}, {}, {}},
      {"uid=1000,gid=1000,dmask=022,fmask=133", 1000, 1000, 0133, 022},
      {"umask=0077,uid=0,umask=7", 0, {}, 07, 07},
      {"umask=077,fmask=133", {}, {}, 0133, 077},
      {"fmask=133,umask=077", {}, {}, 077, 077},
      {"gid=4294967294,fmask=0,dmask=777", {}, 4294967294u, 0, 0777},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    MountArguments a;
    std::string error;
    ASSERT_TRUE(ParseMountArguments({"/tmp/x.img", "/mnt/q", "-o", c.options}, &a, &error)) << error;
    EXPECT_EQ(a.uid, c.uid);
    EXPECT_EQ(a.gid, c.gid);
    EXPECT_EQ(a.fmask, c.fmask);
    EXPECT_EQ(a.dmask, c.dmask);
  }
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
      // Names are not looked up; -1 means "no change" to the kernel.
      {"/tmp/x.img", "/mnt", "-o", "uid=alice"},
      {"/tmp/x.img", "/mnt", "-o", "uid=-1"},
      {"/tmp/x.img", "/mnt", "-o", "gid=4294967295"},
      {"/tmp/x.img", "/mnt", "-o", "gid="},
      {"/tmp/x.img", "/mnt", "-o", "umask=8"},
      {"/tmp/x.img", "/mnt", "-o", "fmask=1777"},
      {"/tmp/x.img", "/mnt", "-o", "dmask=0x1f"},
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
