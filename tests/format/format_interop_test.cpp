// Volumes made by mkfs.qntfs, checked by independent tools used as black
// boxes: ntfsfix -n accepts them, ntfsinfo shows the label and cluster size
// asked for, ntfs-3g mounts them read-write and files written there read
// back, and fsck_quillmere -n -f finds them consistent before and after.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "tests/support/test_support.h"

namespace {

using qm::testing::RunCommand;
using qm::testing::TempDir;

// Formats image files with the mkfs binary and compares what other programs print about them with
// the values asked for. The fixture supplies the images and runs the tool; ntfsinfo output goes
// through Field, which picks out single values by label. The checks that need a mount depend on
// CanMount: the first test leaves out only its mount steps, while the last two skip whatever
// follows. Images are unmounted before the consistency checks read them, and files on a mount are
// closed before umount.
bool CanMount() { return geteuid() == 0 && access("/dev/fuse", R_OK | W_OK) == 0; }

// Takes the first place where the name and a colon occur, skips blanks and tabs, and returns the
// rest of that line. From "Cluster Size: 4096" it returns "4096". A missing label gives an empty
// string, which fails the comparisons here because they all expect some text.
std::string Field(const std::string& out, const std::string& name) {
  size_t at = out.find(name + ":");
  if (at == std::string::npos) return "";
  at += name.size() + 1;
  while (at < out.size() && (out[at] == ' ' || out[at] == '\t')) at++;
  return out.substr(at, out.find('\n', at) - at);
}

class FormatInteropTest : public ::testing::Test {
 protected:
  std::string MakeImage(const std::string& name, const std::string& size) {
    std::string img = dir_.Join(name);
    // truncate only sets the length, so a new image is all holes. The test on large sparse images
    // relies on this when it counts the blocks in use.
    EXPECT_EQ(RunCommand({"truncate", "-s", size, img}).exit_code, 0);
    return img;
  }
  qm::testing::CommandResult Mkfs(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {MKFS_QNTFS_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunCommand(argv);
  }
  // Without a checker binary configured at build time this checks nothing, and the tests rest on
  // the other tools alone.
  void ExpectConsistent(const std::string& img) {
#ifdef FSCK_QUILLMERE_BIN
    auto r = RunCommand({FSCK_QUILLMERE_BIN, "-n", "-f", img});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("The volume appears to be consistent."), std::string::npos) << r.out;
#else
    (void)img;
#endif
  }

  TempDir dir_;
};

TEST_F(FormatInteropTest, VolumesAreAcceptedMountedAndFilledByNtfs3g) {
  struct Case {
    std::string size, cluster, label;
    uint32_t want_cluster;
  } cases[] = {
      {"64M", "", "Quillmere", 4096},
      {"20M", "4096", "x", 4096},
      {"256M", "64K", "Large clusters", 65536},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size + " " + c.cluster);
    std::string img = MakeImage("v.img", c.size);
    std::vector<std::string> args = {"-v", c.label};
    // An empty cluster string leaves -c out altogether, so the 64M case tests the default the tool
    // picks for itself, expected to be 4096.
    if (!c.cluster.empty()) args.insert(args.end(), {"-c", c.cluster});
    args.push_back(img);
    auto mk = Mkfs(args);
    ASSERT_EQ(mk.exit_code, 0) << mk.err;

    auto fix = RunCommand({"ntfsfix", "-n", img});
    EXPECT_EQ(fix.exit_code, 0) << fix.out << fix.err;
    auto info = RunCommand({"ntfsinfo", "-m", img});
    EXPECT_EQ(info.exit_code, 0) << info.err;
    EXPECT_EQ(Field(info.out, "Volume Name"), c.label);
    EXPECT_EQ(Field(info.out, "Cluster Size"), std::to_string(c.want_cluster));
    EXPECT_EQ(Field(info.out, "Volume Version"), "3.1");
    auto ls = RunCommand({"ntfsls", "-a", "-s", img});
    EXPECT_EQ(ls.exit_code, 0) << ls.err;
    for (const char* name : {"$AttrDef", "$BadClus", "$Bitmap", "$Boot", "$Extend", "$LogFile", "$MFT", "$MFTMirr",
                             "$Secure", "$UpCase", "$Volume"})
      EXPECT_NE(ls.out.find(std::string(name) + "\n"), std::string::npos) << name << "\n" << ls.out;
    ExpectConsistent(img);

    if (!CanMount()) continue;
    std::string mnt = dir_.Join("m");
    // The result is not checked because the directory already exists from the second case on.
    mkdir(mnt.c_str(), 0755);
    auto mount = RunCommand({"ntfs-3g", "-o", "rw", img, mnt});
    ASSERT_EQ(mount.exit_code, 0) << mount.err;
    std::string payload;
    // Since 7 and 26 share no factor, the text runs through all 26 letters before it repeats: a,
    // h, o, v, c and so on. Its 200000 bytes need 49 clusters of 4096 bytes or 4 of 64 KiB, so the
    // data cannot fit inside a file record.
    for (int i = 0; i < 200000; i++) payload += static_cast<char>('a' + i * 7 % 26);
    {
      // Each stream is a temporary that is flushed and closed at the end of its statement. A file
      // still open on the mount would make the umount below fail.
      std::ofstream(mnt + "/hello.txt") << "hello from ntfs-3g\n";
      mkdir((mnt + "/sub").c_str(), 0755);
      std::ofstream(mnt + "/sub/big.bin", std::ios::binary) << payload;
    }
    ASSERT_EQ(RunCommand({"umount", mnt}).exit_code, 0);
    // The files are read back through a second mount, so the contents must have reached the image
    // and not just the first mount's cache.
    mount = RunCommand({"ntfs-3g", "-o", "ro", img, mnt});
    ASSERT_EQ(mount.exit_code, 0) << mount.err;
    EXPECT_EQ(qm::testing::ReadFile(mnt + "/hello.txt"), "hello from ntfs-3g\n");
    EXPECT_EQ(qm::testing::ReadFile(mnt + "/sub/big.bin"), payload);
    ASSERT_EQ(RunCommand({"umount", mnt}).exit_code, 0);
    fix = RunCommand({"ntfsfix", "-n", img});
    EXPECT_EQ(fix.exit_code, 0) << fix.out << fix.err;
    ExpectConsistent(img);
    // A later case would otherwise get the old file back from truncate, with its old contents and
    // blocks.
    unlink(img.c_str());
  }
}

TEST_F(FormatInteropTest, GoldenLayoutsOfLargeSparseImages) {
  struct Case {
    std::string size;
    // Text, because it is compared with what Field returns. With 4096-byte clusters, 1 GiB has
    // 262144 of them and 87382 is a third of that, rounded up; 786432 is exactly 3 GiB into the
    // volume.
    std::string mft_lcn;
  } cases[] = {{"1G", "87382"}, {"64G", "786432"}};
  for (const Case& c : cases) {
    std::string img = MakeImage("big.img", c.size);
    auto mk = Mkfs({img});
    ASSERT_EQ(mk.exit_code, 0) << mk.err;
    auto info = RunCommand({"ntfsinfo", "-m", img});
    EXPECT_EQ(Field(info.out, "LCN of Data Attribute for FILE_MFT"), c.mft_lcn) << info.out;
    EXPECT_EQ(RunCommand({"ntfsfix", "-n", img}).exit_code, 0);
    ExpectConsistent(img);
    // Sparse: far less than the device was written.
    struct stat st;
    ASSERT_EQ(stat(img.c_str(), &st), 0);
    // st_blocks counts units of 512 bytes whatever the file system's block size, so the limit of
    // 80 MiB is 163840 blocks, even for the 64G image.
    EXPECT_LT(static_cast<uint64_t>(st.st_blocks) * 512, 80ull << 20);
    unlink(img.c_str());
  }
}

TEST_F(FormatInteropTest, BadParametersAndMountedImagesAreRefused) {
  std::string img = MakeImage("v.img", "64M");
  struct Case {
    std::vector<std::string> args;
    // 1 stands for a well-formed command whose values or device are refused, 2 for a command line
    // that cannot be understood, such as a size of "lots" or no arguments.
    int exit;
    const char* message;
  } cases[] = {
      {{"-c", "3000", img}, 1, "Invalid argument"},
      {{"-c", "4M", img}, 1, "clusters larger than 64 KiB"},
      // Clusters the read-write driver cannot mount are refused when asked for.
      {{"-c", "128K", img}, 1, "clusters larger than 64 KiB (65536 bytes) cannot be mounted read-write"},
      {{"-c", "2M", img}, 1, "cannot be mounted read-write"},
      {{"-v", "a:b", img}, 1, "the label may not hold control characters or any of"},
      {{"-v", "abcdefghijklmnopqrstuvwxyz0123456", img}, 1, "the label is too long: NTFS labels hold at most 32 UTF-16 units"},
      {{"-v", "bad\xff", img}, 1, "the label is not valid UTF-8"},
      {{"-c", "lots", img}, 2, "usage: mkfs.qntfs"},
      {{}, 2, "usage: mkfs.qntfs"},
      {{dir_.Join("missing.img")}, 1, "No such file or directory"},
  };
  for (const Case& c : cases) {
    auto r = Mkfs(c.args);
    EXPECT_EQ(r.exit_code, c.exit) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
  std::string small = MakeImage("small.img", "20971008");  // one sector short of 20 MiB
  auto r = Mkfs({small});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("the device is too small: an NTFS volume needs at least 20 MiB"), std::string::npos) << r.err;

  // Nothing was written by the refusals.
  EXPECT_EQ(qm::testing::ReadAt(img, 0, 512), std::string(512, '\0'));

  // The refusals above have been checked by now; the skip leaves out only the part with a mounted
  // volume.
  if (!CanMount()) GTEST_SKIP() << "needs root and /dev/fuse";
  ASSERT_EQ(Mkfs({img}).exit_code, 0);
  std::string mnt = dir_.Join("m");
  mkdir(mnt.c_str(), 0755);
  ASSERT_EQ(RunCommand({"ntfs-3g", img, mnt}).exit_code, 0);
  // Hashed after mounting, so changes made by the mount itself do not count. The comparison at the
  // end then covers the refused format and the unmount.
  std::string before = qm::testing::Sha256Hex(qm::testing::ReadFile(img));
  r = Mkfs({img});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("[MD-F106] qntfs: the volume is mounted; unmount it first"), std::string::npos) << r.err;
  RunCommand({"umount", mnt});
  EXPECT_EQ(qm::testing::Sha256Hex(qm::testing::ReadFile(img)), before);
}

// A device with 4096-byte sectors (a loop device over an image).
TEST_F(FormatInteropTest, FourKiBSectorDevice) {
  if (!CanMount()) GTEST_SKIP() << "needs root and /dev/fuse";
  std::string img = MakeImage("s4.img", "64M");
  auto loop = RunCommand({"losetup", "-f", "--show", "--sector-size", "4096", img});
  if (loop.exit_code != 0) GTEST_SKIP() << "no loop device: " << loop.err;
  std::string dev = loop.out.substr(0, loop.out.find('\n'));
  auto mk = Mkfs({"-v", "Sect4K", dev});
  // From here on failures are recorded without leaving the test. An ASSERT would return at once
  // and leave the loop device attached, because losetup -d runs only near the end.
  EXPECT_EQ(mk.exit_code, 0) << mk.err;
  auto info = RunCommand({"ntfsinfo", "-m", dev});
  EXPECT_EQ(Field(info.out, "Sector Size"), "4096") << info.out;
  EXPECT_EQ(Field(info.out, "Volume Name"), "Sect4K");
  EXPECT_EQ(RunCommand({"ntfsfix", "-n", dev}).exit_code, 0);
  std::string mnt = dir_.Join("m");
  mkdir(mnt.c_str(), 0755);
  if (RunCommand({"ntfs-3g", dev, mnt}).exit_code == 0) {
    { std::ofstream(mnt + "/f.txt") << "4K sectors\n"; }
    EXPECT_EQ(RunCommand({"umount", mnt}).exit_code, 0);
  } else {
    ADD_FAILURE() << "ntfs-3g did not mount " << dev;
  }
  RunCommand({"losetup", "-d", dev});
  ExpectConsistent(img);
}

}  // namespace
