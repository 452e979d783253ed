// fsck.qntfs and mkfs.qntfs, the module's check and format requests run as
// programs, beside the command-line checker and ntfs-3g's tools on the same
// images: the checker's lines and exit status come through unchanged, the
// volumes made are accepted by every reader we have, and a mounted image is
// refused by both programs with a clear message and left untouched.

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/module/mount_util.h"
#include "tests/support/test_support.h"

namespace qm::mounttest::module_requests_test {
namespace {

using qm::testing::CommandResult;
using qm::testing::RunCommand;
using qm::testing::TempDir;

std::string Program(const std::string& name) {
  return std::string(QM_BUILD_DIR_FOR_TESTS) + "/QuillmereNTFSModule/" + name;
}

CommandResult Exec(const std::string& program, std::vector<std::string> args) {
  args.insert(args.begin(), program);
  args.insert(args.begin(), {"timeout", "300"});
  return RunCommand(args);
}

std::string Sha(const std::string& path) { return qm::testing::Sha256Hex(qm::testing::ReadFile(path)); }

class ModuleRequestsTest : public ::testing::Test {
 protected:
  std::string Scratch(const std::string& image, const std::string& as) {
    std::string path = dir_.Join(as);
    qm::testing::CopySparse(qm::testing::FixturePath(image), path);
    return path;
  }
  TempDir dir_;
};

// The same check through the module and through the command-line checker,
// each on its own copy of the image: the same exit status and the same lines.
TEST_F(ModuleRequestsTest, ChecksAnswerAsTheCommandLineChecker) {
  struct Case {
    std::string image;
    std::vector<std::vector<std::string>> damage;  // forge edits of the copy
    std::vector<std::string> ours, theirs;
  } cases[] = {
      {"plain", {}, {"-n"}, {"-n"}},
      {"plain", {}, {"-fn"}, {"-f", "-n"}},
      {"plain", {}, {"-W"}, {"-W"}},
      {"forged/dirty", {}, {"-n"}, {"-n"}},
      {"forged/dirty", {}, {"-y"}, {"-y"}},
      {"forged/dirty", {}, {"-a"}, {"-p"}},
      {"forged/replay", {}, {"-n", "-f"}, {"-n", "-f"}},
      {"forged/replay", {}, {"-y"}, {"-y"}},
      {"plain", {{"corrupt", "IMG", "5", "link-count", "7"}}, {"-n", "-f"}, {"-n", "-f"}},
      {"plain", {{"corrupt", "IMG", "5", "link-count", "7"}}, {"-f", "-y"}, {"-f", "-y"}},
  };
  for (const auto& c : cases) {
    std::string trace = c.image;
    for (const auto& o : c.ours) trace += " " + o;
    SCOPED_TRACE(trace);
    // Each program gets its own copy; the lines name it, so the checker's
    // are compared with its path replaced by ours.
    const std::string a = Scratch(c.image, "ours.img"), b = Scratch(c.image, "theirs.img");
    for (auto edit : c.damage) {
      for (const auto& img : {a, b}) {
        std::vector<std::string> argv = {qm::testing::ForgePath()};
        for (const auto& e : edit) argv.push_back(e == "IMG" ? img : e);
        ASSERT_EQ(RunCommand(argv).exit_code, 0);
      }
    }
    // The checker's statuses pass through with --checker-status (fsck(8)'s
    // own are module_programs_test's).
    std::vector<std::string> ours_args = c.ours, theirs_args = c.theirs;
    ours_args.insert(ours_args.begin(), "--checker-status");
    ours_args.push_back(a);
    theirs_args.push_back(b);
    auto ours = Exec(Program("fsck.qntfs"), ours_args);
    auto theirs = Exec(Checker(), theirs_args);
    EXPECT_EQ(ours.exit_code, theirs.exit_code) << ours.out << ours.err << "\n--\n" << theirs.out << theirs.err;
    std::string expected = theirs.out;
    for (size_t at = expected.find(b); at != std::string::npos; at = expected.find(b, at + 1)) {
      expected.replace(at, b.size(), a);
    }
    EXPECT_EQ(ours.out, expected);
    EXPECT_EQ(ours.err, "");
  }
}

TEST_F(ModuleRequestsTest, QuickReportsAndRefusedOptions) {
  // The quick report is the module's own line; it counts an unreplayed
  // journal as well as the dirty flag (fsck(8)'s 4: errors left).
  struct Case {
    std::string image;
    int exit;
    std::string line;
  } cases[] = {
      {"plain", 0, "volume is clean; $LogFile: "},
      {"forged/dirty", 4, "volume is dirty; $LogFile: "},
      {"forged/replay", 4, "volume is clean; $LogFile: records after the checkpoint"},
  };
  for (const auto& c : cases) {
    const std::string img = Scratch(c.image, "q.img");
    auto r = Exec(Program("fsck.qntfs"), {"-q", img});
    EXPECT_EQ(r.exit_code, c.exit) << c.image << r.out << r.err;
    EXPECT_EQ(r.out.rfind("** " + img + ": " + c.line, 0), 0u) << r.out;
  }
  const std::string img = Scratch("plain", "x.img");
  const std::string before = Sha(img);
  auto r = Exec(Program("fsck.qntfs"), {"-n", "-x", img});
  EXPECT_EQ(r.exit_code, 16);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "[MD-F139] qntfs: option '-x' not recognized (use -q, -n, -y, -p, -f, -W, -H)\n");
  r = Exec(Program("fsck.qntfs"), {"-n"});
  EXPECT_EQ(r.exit_code, 16);
  EXPECT_NE(r.err.find("usage: fsck.qntfs"), std::string::npos);
  r = Exec(Program("fsck.qntfs"), {"-n", dir_.Join("missing.img")});
  EXPECT_EQ(r.exit_code, 8);
  EXPECT_NE(r.err.find("missing.img"), std::string::npos) << r.err;
  // A read-only image cannot be repaired; the module says so.
  ::chmod(img.c_str(), 0444);
  if (::access(img.c_str(), W_OK) != 0) {  // root writes anyway
    r = Exec(Program("fsck.qntfs"), {"-y", img});
    EXPECT_EQ(r.exit_code, 8);
    EXPECT_EQ(r.err, "[MD-F137] qntfs: the device is read-only; cannot repair\n");
  }
  EXPECT_EQ(Sha(img), before);
}

TEST_F(ModuleRequestsTest, FormattedVolumesAreAcceptedEverywhere) {
  const std::string img = dir_.Join("new.img");
  ASSERT_EQ(RunCommand({"truncate", "-s", "48M", img}).exit_code, 0);
  auto mk = Exec(Program("mkfs.qntfs"), {"-v", "Made", "-c", "8K", img});
  ASSERT_EQ(mk.exit_code, 0) << mk.err;
  EXPECT_EQ(mk.out, "qntfs: formatted " + img + " as NTFS 'Made' (50331648 bytes, hidden sectors 0)\n");
  EXPECT_EQ(mk.err, "");

  auto fix = RunCommand({"ntfsfix", "-n", img});
  EXPECT_EQ(fix.exit_code, 0) << fix.out << fix.err;
  auto checked = Exec(Checker(), {"-n", "-f", img});
  EXPECT_EQ(checked.exit_code, 0) << checked.out;
  EXPECT_NE(checked.out.find("8192-byte clusters"), std::string::npos) << checked.out;
  EXPECT_NE(checked.out.find("The volume appears to be consistent."), std::string::npos);
  auto ours = Exec(Program("fsck.qntfs"), {"-fn", img});
  EXPECT_EQ(ours.exit_code, 0);
  EXPECT_EQ(ours.out, checked.out);

  if (!MountUnavailable().empty()) GTEST_SKIP() << MountUnavailable();
  {
    MountPoint mp(dir_, "ours");
    auto m = MountQntfs(img, mp.path());
    ASSERT_EQ(m.exit_code, 0) << m.err;
    struct stat st {};
    EXPECT_EQ(::stat((mp / "$MFT").c_str(), &st), -1);  // system files stay hidden
    EXPECT_EQ(::stat(mp.path().c_str(), &st), 0);
  }
  {
    MountPoint mp(dir_, "peer");
    ASSERT_EQ(RunCommand({"timeout", "120", "ntfs-3g", img, mp.path()}).exit_code, 0);
    { std::ofstream(mp / "note.txt") << "written by ntfs-3g\n"; }
    Unmount(mp.path());
  }
  checked = Exec(Checker(), {"-n", "-f", img});
  EXPECT_EQ(checked.exit_code, 0) << checked.out;
  MountPoint mp(dir_, "again");
  ASSERT_EQ(MountQntfs(img, mp.path()).exit_code, 0);
  EXPECT_EQ(qm::testing::ReadFile(mp / "note.txt"), "written by ntfs-3g\n");
}

TEST_F(ModuleRequestsTest, MountedImagesAreRefusedByBoth) {
  if (!MountUnavailable().empty()) GTEST_SKIP() << MountUnavailable();
  const std::string img = Scratch("plain", "mounted.img");
  {
    MountPoint mp(dir_, "ro");
    auto m = MountQntfs(img, mp.path());
    ASSERT_EQ(m.exit_code, 0) << m.err;
    const std::string before = Sha(img);
    auto r = Exec(Program("fsck.qntfs"), {"-y", img});
    EXPECT_EQ(r.exit_code, 8);
    EXPECT_EQ(r.err, "[MD-F106] qntfs: the volume is mounted; unmount it first\n");
    r = Exec(Program("mkfs.qntfs"), {"-v", "Gone", img});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("[MD-F106] qntfs: the volume is mounted; unmount it first\n"), std::string::npos)
        << r.err;
    // Reading beside a read-only mount is fine.
    r = Exec(Program("fsck.qntfs"), {"-n", "-f", img});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(Sha(img), before);
  }
  {
    MountPoint mp(dir_, "rw");
    ASSERT_EQ(RunCommand({"timeout", "120", "ntfs-3g", img, mp.path()}).exit_code, 0);
    auto r = Exec(Program("fsck.qntfs"), {"-n", img});
    EXPECT_EQ(r.exit_code, 8);
    EXPECT_EQ(r.err, "[MD-F106] qntfs: the volume is mounted read-write; unmount it first\n");
    r = Exec(Program("mkfs.qntfs"), {img});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("the volume is mounted; unmount it first"), std::string::npos) << r.err;
    r = Exec(Program("fsck.qntfs"), {"-q", img});  // the quick report still answers
    EXPECT_NE(r.out.find("** " + img + ": volume is "), std::string::npos) << r.out << r.err;
  }
  // Through a loop device the image is still the same volume.
  auto loop = RunCommand({"losetup", "-f", "--show", img});
  if (loop.exit_code != 0) GTEST_SKIP() << "no loop device: " << loop.err;
  const std::string dev = loop.out.substr(0, loop.out.find('\n'));
  {
    MountPoint mp(dir_, "loop");
    if (RunCommand({"timeout", "120", "ntfs-3g", "-o", "ro", dev, mp.path()}).exit_code == 0) {
      // The tool's claim on the image finds the loop device over it held
      // (the kernel holds a mounted block device exclusively) before the
      // request reads the mount table.
      auto r = Exec(Program("mkfs.qntfs"), {img});
      EXPECT_EQ(r.exit_code, 1);
      EXPECT_NE(r.err.find(img + ": in use (mounted, or held by another program)"), std::string::npos)
          << r.err;
    } else {
      ADD_FAILURE() << "ntfs-3g did not mount " << dev;
    }
  }
  RunCommand({"losetup", "-d", dev});
}

}  // namespace
}  // namespace qm::mounttest::module_requests_test
