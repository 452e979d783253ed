// The installed programs as a user and a packager meet them: --help and
// --version of every program, the manual pages, a quiet mount, what the
// programs say after a mount process was killed, fsck.qntfs's fsck(8) exit
// statuses and mkfs.qntfs's refusals.  Mounts need root and /dev/fuse; the
// cases that mount skip without.

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/module/mount_util.h"
#include "tests/support/test_support.h"

namespace qm::mounttest {
namespace {

using qm::testing::CommandResult;
using qm::testing::RunCommand;

std::string Built(const std::string& rel) { return std::string(QM_BUILD_DIR_FOR_TESTS) + "/" + rel; }

struct Program {
  std::string name;
  std::string path;                  // in the build tree
  std::vector<std::string> options;  // every option (and command) it accepts
  std::string otherVersion;          // a second version the --version output names
};

const std::vector<Program>& Programs() {
  static const std::vector<Program> programs = {
      {"mount.qntfs", Built("QuillmereNTFSModule/mount.qntfs"),
       {"-o", "-v", "-f", "-n", "-s", "-t", "-N", "-h", "--help", "-V", "--version", "ro", "rw",
        "foreground", "debug", "allow_other", "offload=0|1", "max_threads=N", "uid=N", "gid=N",
        "umask=M", "fmask=M", "dmask=M", "ignore_case", "noatime", "nodiratime",
        "relatime", "strictatime", "atime", "diratime", "noexec", "exec", "sync", "dirsync", "async",
        "defaults", "noauto", "nofail", "_netdev", "suid", "dev"},
       "NTFS driver 1.0.6"},
      {"mkfs.qntfs", Built("QuillmereNTFSModule/mkfs.qntfs"),
       {"-v", "-c", "-F", "-h", "--help", "-V", "--version"}, ""},
      {"fsck.qntfs", Built("QuillmereNTFSModule/fsck.qntfs"),
       {"-n", "-y", "-p", "-a", "-f", "-q", "-W", "-H", "--checker-status", "-h", "--help", "-V",
        "--version"},
       ""},
      {"fsck_quillmere", Built("fsck/fsck_quillmere"),
       {"-q", "-n", "-y", "-p", "-j", "-R", "-a", "-J", "-L", "-D", "-H", "-W", "-f", "-m", "-v", "-h",
        "--help", "-V", "--version"},
       ""},
      {"quillmere-helper", Built("QuillmereHelper/quillmere-helper"),
       {"serve", "--allowed-uid", "--profile", "--socket", "status", "version", "verify", "repair",
        "mount", "unmount", "eject", "policy", "sleep", "auth", "--no-prompt", "update",
        "update-stage-local", "update-rehearse", "update-install", "--lab-fail-finish", "--lab-hold",
        "ro", "noreplay", "fskit", "-h", "--help", "-V", "--version"},
       "helper version 0.31.31"},
  };
  return programs;
}

// Whether `text` names `option` as a word of its own (not inside a longer
// option: "-n" is not in "--no-prompt").
bool Names(const std::string& text, const std::string& option) {
  const std::string before = " \t\n,[(|`", after = " \t\n,]).|=`";
  for (size_t at = text.find(option); at != std::string::npos; at = text.find(option, at + 1)) {
    const size_t end = at + option.size();
    if ((at == 0 || before.find(text[at - 1]) != std::string::npos) &&
        (end == text.size() || after.find(text[end]) != std::string::npos)) {
      return true;
    }
  }
  return false;
}

TEST(ProgramsTest, EveryProgramHasHelpAndTheOneVersion) {
  for (const Program& p : Programs()) {
    SCOPED_TRACE(p.name);
    CommandResult r = RunCommand({p.path, "--help"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    for (const std::string& o : p.options) EXPECT_TRUE(Names(r.out, o)) << o << " not in:\n" << r.out;
    r = RunCommand({p.path, "--version"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out.substr(0, r.out.find('\n')), p.name + " (Quillmere) " + QM_PROJECT_VERSION);
    if (!p.otherVersion.empty()) {
      EXPECT_NE(r.out.find(p.otherVersion), std::string::npos) << r.out;
    }
  }
}

// The module's programs take one digest at most (the driver's SHA-1 of a
// volume's UUID, when it is asked for): the digest library is opened then,
// not at every start of the program.
TEST(ProgramsTest, TheModulesProgramsStartWithoutTheDigestLibrary) {
  for (const Program& p : Programs()) {
    if (p.name != "mount.qntfs" && p.name != "mkfs.qntfs" && p.name != "fsck.qntfs") continue;
    SCOPED_TRACE(p.name);
    // What the loader loads as the program starts (ldd's way).
    CommandResult r = RunCommand({"env", "LD_TRACE_LOADED_OBJECTS=1", p.path});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("libc.so"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("libcrypto"), std::string::npos) << r.out;
  }
}

TEST(ProgramsTest, ManualPagesRenderWithoutWarnings) {
  const bool haveMan = RunCommand({"sh", "-c", "command -v man"}).exit_code == 0;
  for (const Program& p : Programs()) {
    SCOPED_TRACE(p.name);
    const std::string page = Built("man/" + p.name + ".8");
    ASSERT_TRUE(std::filesystem::exists(page));
    CommandResult r = haveMan ? RunCommand({"man", "--warnings", "-l", page}, {{"MANWIDTH", "80"}})
                              : RunCommand({"groff", "-man", "-Tutf8", "-ww", page});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_NE(r.out.find(std::string("Quillmere ") + QM_PROJECT_VERSION), std::string::npos);
    // The page explains the options --help lists (long ones are enough).
    for (const std::string& o : p.options) {
      if (o.rfind("--", 0) == 0) {
        EXPECT_NE(r.out.find(o), std::string::npos) << o;
      }
    }
  }
}

class ProgramMessagesTest : public ::testing::Test {
 protected:
  std::string Scratch(const std::string& image, const std::string& name) {
    const std::string path = dir_.Join(name);
    qm::testing::CopySparse(qm::testing::FixturePath(image), path);
    return path;
  }
  CommandResult Run(const std::string& program, std::vector<std::string> args) {
    for (const Program& p : Programs()) {
      if (p.name == program) args.insert(args.begin(), p.path);
    }
    args.insert(args.begin(), {"timeout", "120"});
    return RunCommand(args);
  }
  qm::testing::TempDir dir_;
};

// fsck(8)'s statuses: 0 no errors, 1 corrected, 4 left, 16 usage (8, an
// operational error, and the checker's own statuses with --checker-status
// are module_requests_test's).
TEST_F(ProgramMessagesTest, FsckQntfsAnswersWithFsckStatuses) {
  struct Case {
    std::string image;  // a fixture, "" for none, or "damaged" (plain with a bad link count)
    std::vector<std::string> args;
    int exit;
    std::string out_has;
  } cases[] = {
      {"plain", {"-n"}, 0, "Volume is clean"},
      {"plain", {"-fy"}, 0, "The volume is consistent."},
      {"forged/dirty", {"-a"}, 1, "Volume marked clean."},
      {"forged/replay", {"-y"}, 1, "marked clean"},
      {"forged/replay", {"-n"}, 4, "The journal needs replay"},
      {"damaged", {"-fn"}, 4, "Problems were found"},
      {"forged/dirty", {"-q"}, 4, "volume is dirty"},
      {"", {"-n"}, 16, ""},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    if (c.image == "damaged") {
      args.push_back(Scratch("plain", "f.img"));
      ASSERT_EQ(RunCommand({qm::testing::ForgePath(), "corrupt", args.back(), "5", "link-count", "7"}).exit_code, 0);
    } else if (!c.image.empty()) {
      args.push_back(Scratch(c.image, "f.img"));
    }
    SCOPED_TRACE(c.image + " " + args.front());
    CommandResult r = Run("fsck.qntfs", args);
    EXPECT_EQ(r.exit_code, c.exit) << r.out << r.err;
    EXPECT_NE(r.out.find(c.out_has), std::string::npos) << r.out;
  }
}

// 32, cancelled: an interrupt while the check waits for its device (a FIFO
// without a writer, so that the signal always comes while it runs).
TEST_F(ProgramMessagesTest, FsckQntfsInterruptedAnswersCancelled) {
  const std::string fifo = dir_.Join("device");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string program;
  for (const Program& p : Programs()) {
    if (p.name == "fsck.qntfs") program = p.path;
  }
  const char* argv[] = {program.c_str(), "-n", fifo.c_str(), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(::posix_spawn(&pid, argv[0], nullptr, nullptr, const_cast<char* const*>(argv), environ), 0);
  std::string wchan;
  for (int i = 0; i < 1000 && wchan != "wait_for_partner"; ++i) {
    ::usleep(10000);
    std::ifstream in("/proc/" + std::to_string(pid) + "/wchan");
    std::getline(in, wchan);
  }
  EXPECT_EQ(wchan, "wait_for_partner");
  ASSERT_EQ(::kill(pid, SIGINT), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 32);
}

TEST_F(ProgramMessagesTest, MkfsQntfsSaysWhyItRefuses) {
  const std::string small = dir_.Join("small.img"), other = dir_.Join("other.img");
  ASSERT_EQ(RunCommand({"truncate", "-s", "16M", small}).exit_code, 0);
  ASSERT_EQ(RunCommand({"truncate", "-s", "32M", other}).exit_code, 0);
  struct Case {
    std::vector<std::string> args;
    int exit;
    std::string err;
  } cases[] = {
      {{small}, 1,
       "mkfs.qntfs: " + small + ": the device is too small: an NTFS volume needs at least 20 MiB "
       "(20971520 bytes); it has 16777216 bytes\n"},
      {{"-v", std::string(200, 'L'), other}, 1,
       "mkfs.qntfs: " + other + ": the label is too long: NTFS labels hold at most 32 UTF-16 units "
       "(32 characters, each character outside the Basic Multilingual Plane counting as two)\n"},
      {{"-v", "a:b", other}, 1,
       "mkfs.qntfs: " + other + ": the label may not hold control characters or any of \" * / : < > ? \\ |\n"},
      {{"--bogus", other}, 2, "usage: mkfs.qntfs [-F] [-v LABEL] [-c CLUSTER] DEVICE-OR-IMAGE\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.front());
    CommandResult r = Run("mkfs.qntfs", c.args);
    EXPECT_EQ(r.exit_code, c.exit) << r.err;
    EXPECT_EQ(r.err, c.err);
  }
  // Another file system is refused without -F (and left as it was); an
  // NTFS volume is formatted over.
  if (RunCommand({"mkfs.ext4", "-q", "-F", other}).exit_code != 0) GTEST_SKIP() << "no mkfs.ext4";
  // (What a format writes first: boot sector, $MFT, the ext4 superblock.)
  const std::string before = qm::testing::ReadAt(other, 0, 2 << 20);
  CommandResult r = Run("mkfs.qntfs", {other});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "mkfs.qntfs: " + other +
                       " holds a file system of type ext4, which formatting erases; give -F to format it "
                       "anyway\n");
  EXPECT_EQ(qm::testing::ReadAt(other, 0, 2 << 20), before);
  r = Run("mkfs.qntfs", {"-F", "-v", std::string(32, 'L'), other});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  r = Run("mkfs.qntfs", {"-v", "Again", other});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
}

// The pid of the mount.qntfs process serving `mountpoint`, or 0.
pid_t MountProcess(const std::string& mountpoint) {
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process that ends while it is read fails the read (ESRCH): it serves nothing.
    std::string cmdline;
    try {
      cmdline = qm::testing::ReadFile(e.path() / "cmdline");
    } catch (const std::exception&) {
      continue;
    }
    std::vector<std::string> args;
    for (size_t i = 0; i < cmdline.size();) {
      size_t j = cmdline.find('\0', i);
      if (j == std::string::npos) j = cmdline.size();
      args.push_back(cmdline.substr(i, j - i));
      i = j + 1;
    }
    bool helper = false, serves = false;
    for (const auto& a : args) {
      helper = helper || a.find("mount.qntfs") != std::string::npos;
      serves = serves || a == mountpoint;
    }
    if (helper && serves && args.front() != "timeout") return static_cast<pid_t>(std::stol(name));
  }
  return 0;
}

// A mount prints nothing; after its process is killed, each program names
// what to run next: umount for the mount point left behind, fsck.qntfs -y
// for a volume whose journal needs replay, which the checker does not call
// clean.
TEST_F(ProgramMessagesTest, QuietMountAndWhatToDoAfterAKilledMount) {
  if (!MountUnavailable().empty()) GTEST_SKIP() << MountUnavailable();
  const std::string img = Scratch("plain", "killed.img");
  {
    // -v shows the volume's log.
    MountPoint ro(dir_, "ro");
    CommandResult v = RunCommand({"timeout", "120", MountHelper(), "-v", img, ro.path()});
    EXPECT_EQ(v.exit_code, 0) << v.err;
    EXPECT_NE(v.err.find("mounted on " + ro.path()), std::string::npos) << v.err;
  }
  MountPoint mp(dir_, "rw");
  CommandResult m = MountQntfs(img, mp.path(), "rw");
  ASSERT_EQ(m.exit_code, 0) << m.err;
  EXPECT_EQ(m.out, "");
  EXPECT_EQ(m.err, "");
  { std::ofstream(mp / "written.txt") << "before the kill\n"; }
  // Killed: the mount point stays, answering ENOTCONN, and names umount.
  const pid_t pid = MountProcess(mp.path());
  ASSERT_NE(pid, 0);
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  struct stat st {};
  for (int i = 0; i < 200 && !(::stat(mp.path().c_str(), &st) != 0 && errno == ENOTCONN); ++i) ::usleep(10000);
  ASSERT_TRUE(qm::testing::WaitUntilNoProcessHolds(img, 30));

  CommandResult again = MountQntfs(img, mp.path());
  EXPECT_EQ(again.exit_code, 32);
  EXPECT_NE(again.err.find("umount " + mp.path()), std::string::npos) << again.err;
  EXPECT_EQ(again.err.find("is not a directory"), std::string::npos) << again.err;
  ASSERT_EQ(RunCommand({"umount", mp.path()}).exit_code, 0);


  // A volume whose journal needs replay (what a killed mount can leave; the
  // forged image has it for sure) names the checker to run.
  const std::string replay = Scratch("forged/replay", "replay.img");
  MountPoint elsewhere(dir_, "elsewhere");
  CommandResult refused = MountQntfs(replay, elsewhere.path(), "rw");
  EXPECT_EQ(refused.exit_code, 32);
  EXPECT_NE(refused.err.find("run fsck.qntfs -y " + replay), std::string::npos) << refused.err;
  EXPECT_EQ(refused.err.find("First Aid"), std::string::npos) << refused.err;
  EXPECT_EQ(refused.err.find("FSKit"), std::string::npos) << refused.err;
  EXPECT_EQ(refused.out, "");

  CommandResult checked = Run("fsck_quillmere", {"-n", replay});
  EXPECT_EQ(checked.out.find("Volume is clean"), std::string::npos) << checked.out;
  EXPECT_NE(checked.out.find("The journal needs replay"), std::string::npos) << checked.out;

  CommandResult repaired = Run("fsck.qntfs", {"-y", replay});
  EXPECT_EQ(repaired.exit_code, 1) << repaired.out << repaired.err;
  m = MountQntfs(replay, elsewhere.path(), "rw");
  ASSERT_EQ(m.exit_code, 0) << m.err;
  EXPECT_EQ(m.err, "");
}

}  // namespace
}  // namespace qm::mounttest
