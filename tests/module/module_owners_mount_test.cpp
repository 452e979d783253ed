// Owners and modes on real mounts: what uid=, gid=, umask=, fmask= and
// dmask= show, that the kernel's permission checks follow them for other
// users, and that chmod and chown the kernel lets through succeed and
// change nothing (NTFS keeps no POSIX owners or modes).
//
// One small fresh volume (mkntfs) holds a file, a directory and a symbolic
// link; each case mounts it with its own options.  Other users are played
// by forked children that drop to their ids.

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/module/mount_util.h"
#include "tests/support/test_support.h"

namespace qm::mounttest {
namespace {

using qm::testing::RunCommand;
using qm::testing::TempDir;

constexpr uid_t kOwner = 4242;  // the owner the options name
constexpr gid_t kGroup = 4343;  // their group
constexpr uid_t kMember = 4444;  // another user in that group
constexpr uid_t kStranger = 4545;  // in no group of the mount's

// Runs `op` in a child with the given ids (no supplementary groups); the
// child's errno after it, 0 when it succeeded, or -1 when the child could
// not drop to the ids.
int AsUser(uid_t uid, gid_t gid, const std::function<int()>& op) {
  pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 || ::setresuid(uid, uid, uid) != 0) {
      _exit(255);
    }
    errno = 0;
    _exit(op() == 0 ? 0 : errno);
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) == 255) return -1;
  return WEXITSTATUS(status);
}

class OwnersMountTest : public ::testing::Test {
 protected:
  // The volume, made once for the program: "file" (some bytes), "dir",
  // "link" -> "file".
  static void SetUpTestSuite() {
    if (!MountUnavailable().empty()) return;
    dir_ = std::make_unique<TempDir>();
    // Other users must reach the mount points below it.
    ::chmod(dir_->path().c_str(), 0755);
    image_ = dir_->Join("owners.img");
    auto mk = RunCommand({"sh", "-c", "truncate -s 16M '" + image_ + "' && mkntfs -F -f -q '" + image_ + "'"});
    if (mk.exit_code != 0) {
      setup_error_ = "mkntfs: " + mk.err;
      return;
    }
    MountPoint mp(*dir_, "fill");
    auto m = MountQntfs(image_, mp.path(), "rw");
    if (m.exit_code != 0) {
      setup_error_ = "mount: " + m.err;
      return;
    }
    int fd = ::open((mp / "file").c_str(), O_CREAT | O_WRONLY, 0644);
    const bool ok = fd >= 0 && ::write(fd, "bytes\n", 6) == 6 && ::close(fd) == 0 &&
                    ::mkdir((mp / "dir").c_str(), 0755) == 0 && ::symlink("file", (mp / "link").c_str()) == 0;
    if (!ok) setup_error_ = std::string("filling the volume: ") + std::strerror(errno);
  }
  static void TearDownTestSuite() { dir_.reset(); }

  void SetUp() override {
    std::string why = MountUnavailable();
    if (!why.empty()) GTEST_SKIP() << why;
    ASSERT_EQ(setup_error_, "");
  }

  // Mounts the volume with `options` on a fresh mount point.
  std::unique_ptr<MountPoint> Mount(const std::string& options) {
    // The last mount's process may still be letting go of the image.
    EXPECT_TRUE(qm::testing::WaitUntilNoProcessHolds(image_));
    auto mp = std::make_unique<MountPoint>(*dir_, "m" + std::to_string(++mounts_));
    auto m = MountQntfs(image_, mp->path(), options);
    EXPECT_EQ(m.exit_code, 0) << options << ": " << m.err;
    if (m.exit_code != 0) return nullptr;
    return mp;
  }

  static std::unique_ptr<TempDir> dir_;
  static std::string image_;
  static std::string setup_error_;
  int mounts_ = 0;
};

std::unique_ptr<TempDir> OwnersMountTest::dir_;
std::string OwnersMountTest::image_;
std::string OwnersMountTest::setup_error_;

// Every item shows the owner, group and modes the options give, on
// read-write and read-only mounts alike; symbolic links show 0777.
TEST_F(OwnersMountTest, ItemsShowTheOwnersAndModesOfTheOptions) {
  struct Case {
    std::string options;
    uid_t uid;
    gid_t gid;
    mode_t file, dir;
  };
  const Case cases[] = {
      {"rw", ::getuid(), ::getgid(), 0755, 0755},
      {"rw,uid=4242,gid=4343,dmask=022,fmask=133", kOwner, kGroup, 0644, 0755},
      // umask is both masks; fmask after it wins for files.
      {"rw,umask=077,fmask=111,gid=0", ::getuid(), 0, 0666, 0700},
      {"ro,uid=4242,umask=0", kOwner, ::getgid(), 0777, 0777},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    auto mp = Mount(c.options);
    ASSERT_NE(mp, nullptr);
    struct Item {
      std::string path;
      mode_t mode;
    };
    const Item items[] = {
        {mp->path(), S_IFDIR | c.dir},
        {*mp / "dir", S_IFDIR | c.dir},
        {*mp / "file", S_IFREG | c.file},
        {*mp / "link", S_IFLNK | 0777},
    };
    for (const Item& i : items) {
      struct stat st {};
      ASSERT_EQ(::lstat(i.path.c_str(), &st), 0) << i.path << ": " << std::strerror(errno);
      EXPECT_EQ(st.st_mode, i.mode) << i.path << std::oct << " mode " << st.st_mode;
      EXPECT_EQ(st.st_uid, c.uid) << i.path;
      EXPECT_EQ(st.st_gid, c.gid) << i.path;
    }
  }
}

// With owners and modes given, a mount by root lets other users in and the
// kernel answers them by what is shown: the owner, a member of the group
// and a stranger each get what the bits give them.
TEST_F(OwnersMountTest, KernelChecksOtherUsersAgainstWhatIsShown) {
  auto mp = Mount("rw,uid=4242,gid=4343,fmask=137,dmask=027");  // files 0640, folders 0750
  ASSERT_NE(mp, nullptr);
  const std::string file = *mp / "file", dir = *mp / "dir";
  auto open_file = [file](int flags) {
    return [file, flags] {
      int fd = ::open(file.c_str(), flags);
      return fd < 0 ? -1 : ::close(fd);
    };
  };
  auto create_in = [](const std::string& where) {
    return [where] {
      int fd = ::open((where + "/new-" + std::to_string(::getuid())).c_str(), O_CREAT | O_EXCL | O_WRONLY, 0600);
      if (fd < 0) return -1;
      ::close(fd);
      return ::unlink((where + "/new-" + std::to_string(::getuid())).c_str());
    };
  };
  auto list = [dir] { return ::access(dir.c_str(), R_OK | X_OK); };
  struct Case {
    const char* what;
    uid_t uid;
    gid_t gid;
    std::function<int()> op;
    int want;  // errno, 0 for success
  };
  const Case cases[] = {
      {"owner reads", kOwner, kGroup, open_file(O_RDONLY), 0},
      {"owner writes", kOwner, kGroup, open_file(O_WRONLY), 0},
      {"owner creates", kOwner, kGroup, create_in(dir), 0},
      {"member reads", kMember, kGroup, open_file(O_RDONLY), 0},
      {"member writes", kMember, kGroup, open_file(O_WRONLY), EACCES},
      {"member lists", kMember, kGroup, list, 0},
      {"member creates", kMember, kGroup, create_in(dir), EACCES},
      {"stranger reads", kStranger, kStranger, open_file(O_RDONLY), EACCES},
      {"stranger lists", kStranger, kStranger, list, EACCES},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AsUser(c.uid, c.gid, c.op), c.want) << c.what;
  }
}

// chmod and chown that the kernel lets through succeed and change nothing;
// those it refuses (not the owner, giving a file away) are EPERM.
TEST_F(OwnersMountTest, ChmodAndChownSucceedWithoutEffect) {
  auto mp = Mount("rw,uid=4242,gid=4343,umask=022");
  ASSERT_NE(mp, nullptr);
  const std::string file = *mp / "file", dir = *mp / "dir";
  struct Case {
    const char* what;
    uid_t uid;  // 0: root, in this process
    std::function<int()> op;
    int want;
  };
  const Case cases[] = {
      {"root chmods a file", 0, [file] { return ::chmod(file.c_str(), 0600); }, 0},
      {"root chmods a folder", 0, [dir] { return ::chmod(dir.c_str(), 01777); }, 0},
      {"root chowns", 0, [file] { return ::chown(file.c_str(), 1, 1); }, 0},
      {"owner chmods", kOwner, [file] { return ::chmod(file.c_str(), 0700); }, 0},
      {"owner chowns to their own", kOwner, [file] { return ::chown(file.c_str(), kOwner, kGroup); }, 0},
      {"owner gives it away", kOwner, [file] { return ::chown(file.c_str(), kMember, -1); }, EPERM},
      {"stranger chmods", kStranger, [file] { return ::chmod(file.c_str(), 0777); }, EPERM},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.uid == 0) {
      EXPECT_EQ(c.op() == 0 ? 0 : errno, c.want) << std::strerror(errno);
    } else {
      EXPECT_EQ(AsUser(c.uid, kGroup, c.op), c.want);
    }
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode, S_IFREG | 0755u) << std::oct << st.st_mode;
    EXPECT_EQ(st.st_uid, kOwner);
    EXPECT_EQ(st.st_gid, kGroup);
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode, S_IFDIR | 0755u) << std::oct << st.st_mode;
  }
}

}  // namespace
}  // namespace qm::mounttest
