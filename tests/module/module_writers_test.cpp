// The volume as a device, on real mounts: umount of a read-write mount
// returns only once everything is on the device (a loop device, or an
// image, which the mount helper serves through a loop device of its own);
// one writer per volume under any of its names (the image, a symbolic link
// to it, a loop device over it), against our own mount, ntfs-3g and a
// program that only holds the volume, for the mount helper, the checker's
// -y and the formatter; a write-protected device asked for a read-write
// mount is mounted read-only with a warning.

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/module/mount_util.h"
#include "tests/support/test_support.h"

namespace qm::mounttest {
namespace {

using qm::testing::CommandResult;
using qm::testing::RunCommand;
using qm::testing::Sha256Hex;
using qm::testing::TempDir;

std::string Formatter() { return std::string(QM_BUILD_DIR_FOR_TESTS) + "/QuillmereNTFSModule/mkfs.qntfs"; }

// A loop device over an image, detached when it goes.
class Loop {
 public:
  explicit Loop(const std::string& image, bool read_only = false) {
    std::vector<std::string> argv = {"losetup", "-f", "--show"};
    if (read_only) argv.push_back("-r");
    argv.push_back(image);
    auto r = RunCommand(argv);
    if (r.exit_code == 0) path_ = r.out.substr(0, r.out.find('\n'));
  }
  ~Loop() {
    if (!path_.empty()) RunCommand({"losetup", "-d", path_});
  }
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;
  const std::string& path() const { return path_; }  // "" when none could be made

 private:
  std::string path_;
};

bool SameFile(const struct stat& a, const struct stat& b) {
  if (S_ISBLK(a.st_mode)) return S_ISBLK(b.st_mode) && a.st_rdev == b.st_rdev;
  return S_ISREG(b.st_mode) && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The processes that have `path` (a device or an image) open.
std::vector<std::string> Holders(const std::string& path) {
  std::vector<std::string> pids;
  struct stat want {};
  if (::stat(path.c_str(), &want) != 0) return pids;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return pids;
  while (dirent* p = ::readdir(proc)) {
    if (p->d_name[0] < '1' || p->d_name[0] > '9') continue;
    const std::string fds = std::string("/proc/") + p->d_name + "/fd";
    DIR* d = ::opendir(fds.c_str());
    if (d == nullptr) continue;
    while (dirent* f = ::readdir(d)) {
      struct stat st {};
      if (f->d_name[0] != '.' && ::stat((fds + "/" + f->d_name).c_str(), &st) == 0 && SameFile(want, st)) {
        pids.push_back(p->d_name);
        break;
      }
    }
    ::closedir(d);
  }
  ::closedir(proc);
  return pids;
}

// The loop devices over an image.
std::vector<std::string> LoopsOver(const std::string& image) {
  std::vector<std::string> loops;
  struct stat want {};
  if (::stat(image.c_str(), &want) != 0) return loops;
  DIR* d = ::opendir("/sys/block");
  if (d == nullptr) return loops;
  while (dirent* e = ::readdir(d)) {
    if (std::strncmp(e->d_name, "loop", 4) != 0) continue;
    std::ifstream in(std::string("/sys/block/") + e->d_name + "/loop/backing_file");
    std::string back;
    struct stat st {};
    if (std::getline(in, back) && ::stat(back.c_str(), &st) == 0 && SameFile(want, st)) {
      loops.push_back(e->d_name);
    }
  }
  ::closedir(d);
  return loops;
}

// The mount table's type and source of a mount point.
std::string TypeOf(const std::string& mountpoint) {
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    if (line.find(" " + mountpoint + " ") == std::string::npos) continue;
    auto dash = line.find(" - ");
    if (dash == std::string::npos) continue;
    std::string rest = line.substr(dash + 3);
    return rest.substr(0, rest.find(' ', rest.find(' ') + 1));
  }
  return "";
}

bool WriteFile(const std::string& path, const std::string& data) {
  int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, std::min<size_t>(data.size() - done, 1 << 20));
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  return ::close(fd) == 0 && done == data.size();
}

class WritersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why = MountUnavailable();
    if (!why.empty()) GTEST_SKIP() << why;
    if (::access("/dev/loop-control", R_OK | W_OK) != 0) GTEST_SKIP() << "no loop devices";
  }
  TempDir dir_;
};

// umount returns only when the volume is on the device: right after it
// the checker finds 50 MB written just before consistent and clean, no
// process holds the device, and an image's own loop device is gone.
TEST_F(WritersTest, UmountReturnsWhenEverythingIsOnTheDevice) {
  const std::string data = Pattern(50 << 20, 7);
  for (const bool through_loop : {true, false}) {
    SCOPED_TRACE(through_loop ? "a loop device" : "an image file");
    const std::string image = dir_.Join(through_loop ? "dev.img" : "file.img");
    ASSERT_EQ(RunCommand({"truncate", "-s", "160M", image}).exit_code, 0);
    ASSERT_EQ(RunCommand({"mkntfs", "-F", "-Q", "-q", image}).exit_code, 0);
    std::optional<Loop> loop;
    if (through_loop) {
      loop.emplace(image);
      ASSERT_FALSE(loop->path().empty());
    }
    const std::string device = through_loop ? loop->path() : image;
    {
      MountPoint mp(dir_, through_loop ? "dev" : "file");
      auto m = MountQntfs(device, mp.path(), "rw");
      ASSERT_EQ(m.exit_code, 0) << m.err;
      EXPECT_EQ(TypeOf(mp.path()).rfind("fuseblk.qntfs /dev/loop", 0), 0u) << TypeOf(mp.path());
      EXPECT_EQ(m.err.find("warning"), std::string::npos) << m.err;
      ASSERT_TRUE(WriteFile(mp / "big.bin", data));
      ASSERT_TRUE(WriteFile(mp / "small.txt", "written last\n"));
      auto u = RunCommand({"timeout", "120", "umount", mp.path()});
      ASSERT_EQ(u.exit_code, 0) << u.err;
      // At once, nothing waited for.
      const auto holders = Holders(device);
      EXPECT_TRUE(holders.empty()) << "held by process " << holders.front();
      const auto loops = LoopsOver(image);
      if (!through_loop) {
        EXPECT_TRUE(loops.empty()) << "left /dev/" << loops.front();
      }
      auto fsck = RunCommand({Checker(), "-n", "-f", device});
      EXPECT_EQ(fsck.exit_code, 0) << fsck.out << fsck.err;
      EXPECT_NE(fsck.out.find("The volume appears to be consistent."), std::string::npos) << fsck.out;
      auto state = RunCommand({Rdr(), "state", device});
      EXPECT_NE(state.out.find("\ndirty 0"), std::string::npos) << state.out;
    }
    auto cat = RunCommand({"ntfscat", "-f", device, "big.bin"});
    EXPECT_EQ(cat.exit_code, 0) << cat.err;
    EXPECT_EQ(Sha256Hex(cat.out), Sha256Hex(data));
  }
}

// A volume that another writer has.  `Start` makes it so and says whether
// it could; the writer goes when the object does.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual bool Start(const TempDir& dir, const std::string& image, const std::string& loop) = 0;
};

// A read-write mount: ours or ntfs-3g's, of the image or of a loop device
// over it.
class MountWriter final : public Writer {
 public:
  MountWriter(bool ours, bool of_loop) : ours_(ours), of_loop_(of_loop) {}
  bool Start(const TempDir& dir, const std::string& image, const std::string& loop) override {
    mp_.emplace(dir, "first");
    const std::string source = of_loop_ ? loop : image;
    auto r = ours_ ? MountQntfs(source, mp_->path(), "rw")
                   : RunCommand({"timeout", "120", "ntfs-3g", source, mp_->path()});
    if (r.exit_code != 0) ADD_FAILURE() << r.err;
    return r.exit_code == 0 && WriteFile(*mp_ / "first.txt", "the first writer's\n");
  }

 private:
  bool ours_, of_loop_;
  std::optional<MountPoint> mp_;
};

// A program that holds the volume without mounting it, as the checker and
// the formatter do while they write: the image's lock, or a loop device
// over it opened exclusively.
class HoldWriter final : public Writer {
 public:
  explicit HoldWriter(bool of_loop) : of_loop_(of_loop) {}
  ~HoldWriter() override {
    if (fd_ >= 0) ::close(fd_);
  }
  bool Start(const TempDir&, const std::string& image, const std::string& loop) override {
    fd_ = of_loop_ ? ::open(loop.c_str(), O_RDWR | O_EXCL) : ::open(image.c_str(), O_RDWR);
    return fd_ >= 0 && (of_loop_ || ::flock(fd_, LOCK_EX | LOCK_NB) == 0);
  }

 private:
  bool of_loop_;
  int fd_ = -1;
};

// While another writer has the volume, every way to write it is refused
// with a clear message, under every name; reading is still allowed where
// nothing is mounted; and what the first writer wrote is all there after.
TEST_F(WritersTest, OneWriterPerVolumeUnderAnyName) {
  struct First {
    const char* what;
    std::function<std::unique_ptr<Writer>()> make;
    bool mounted;
  } firsts[] = {
      {"our mount of the image", [] { return std::make_unique<MountWriter>(true, false); }, true},
      {"our mount of a loop device", [] { return std::make_unique<MountWriter>(true, true); }, true},
      {"ntfs-3g's mount of the image", [] { return std::make_unique<MountWriter>(false, false); }, true},
      {"ntfs-3g's mount of a loop device", [] { return std::make_unique<MountWriter>(false, true); }, true},
      {"a program's lock on the image", [] { return std::make_unique<HoldWriter>(false); }, false},
      {"a program's exclusive open of a loop device", [] { return std::make_unique<HoldWriter>(true); }, false},
  };
  for (const First& first : firsts) {
    SCOPED_TRACE(first.what);
    const std::string image = qm::testing::ScratchImage("plain", dir_);
    const std::string link = dir_.Join("link.img");
    ::unlink(link.c_str());
    ASSERT_EQ(::symlink(image.c_str(), link.c_str()), 0);
    Loop loop(image), other(image);  // the first writer's, and another one over the same image
    ASSERT_FALSE(loop.path().empty());
    ASSERT_FALSE(other.path().empty());
    {
      std::unique_ptr<Writer> writer = first.make();
      ASSERT_TRUE(writer->Start(dir_, image, loop.path()));
      MountPoint mp(dir_, "second");
      struct Second {
        std::string what;
        std::vector<std::string> argv;
      } seconds[] = {
          {"mount the image", {MountHelper(), image, mp.path(), "-o", "rw"}},
          {"mount a link to the image", {MountHelper(), link, mp.path(), "-o", "rw"}},
          {"mount another loop device", {MountHelper(), other.path(), mp.path(), "-o", "rw"}},
          {"repair the image", {Checker(), "-y", image}},
          {"repair through a link", {Checker(), "-y", link}},
          {"repair another loop device", {Checker(), "-y", other.path()}},
          {"format the image", {Formatter(), "-v", "Gone", image}},
          {"format another loop device", {Formatter(), "-v", "Gone", other.path()}},
      };
      for (const Second& second : seconds) {
        std::vector<std::string> argv = {"timeout", "120"};
        argv.insert(argv.end(), second.argv.begin(), second.argv.end());
        CommandResult r = RunCommand(argv);
        EXPECT_NE(r.exit_code, 0) << second.what << " was let through:\n" << r.out << r.err;
        EXPECT_FALSE(IsMounted(mp.path())) << second.what;
        Unmount(mp.path());
        const std::string said = r.out + r.err;
        EXPECT_TRUE(said.find("in use") != std::string::npos || said.find("mounted") != std::string::npos)
            << second.what << ": " << said;
      }
      // A read-only check reads beside a writer that has not mounted it.
      if (!first.mounted) {
        auto n = RunCommand({Checker(), "-n", "-f", image});
        EXPECT_EQ(n.exit_code, 0) << n.out << n.err;
      }
    }
    // ntfs-3g's mount of an image file ends after its unmount (the others
    // before it): then the checker finds the volume as the first writer
    // left it.
    for (int i = 0; i < 600 && !Holders(image).empty(); ++i) ::usleep(50000);
    auto fsck = RunCommand({Checker(), "-n", "-f", image});
    EXPECT_EQ(fsck.exit_code, 0) << fsck.out << fsck.err;
    if (first.mounted) {
      auto cat = RunCommand({"ntfscat", "-f", image, "first.txt"});
      EXPECT_EQ(cat.out, "the first writer's\n") << cat.err;
    }
  }
}

// A write-protected device asked for a read-write mount is mounted
// read-only, with a warning, as mount(8) does.
TEST_F(WritersTest, AWriteProtectedDeviceIsMountedReadOnly) {
  const std::string image = qm::testing::ScratchImage("plain", dir_);
  Loop loop(image, /*read_only=*/true);
  ASSERT_FALSE(loop.path().empty());
  MountPoint mp(dir_, "m");
  auto m = MountQntfs(loop.path(), mp.path(), "rw");
  ASSERT_EQ(m.exit_code, 0) << m.err;
  EXPECT_NE(m.err.find("warning: " + loop.path() + " is write-protected, mounting it read-only"),
            std::string::npos)
      << m.err;
  struct statvfs sv {};
  ASSERT_EQ(::statvfs(mp.path().c_str(), &sv), 0);
  EXPECT_NE(sv.f_flag & ST_RDONLY, 0u);
  EXPECT_EQ(qm::testing::ReadFile(mp / "hello.txt"), "hello, world\n");
  EXPECT_EQ(::open((mp / "new.txt").c_str(), O_CREAT | O_WRONLY, 0644), -1);
  EXPECT_EQ(errno, EROFS);
}

}  // namespace
}  // namespace qm::mounttest
