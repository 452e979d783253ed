// mount.qntfs read-write: bytes written through a real mount read back, and
// after unmounting the checker finds the volume consistent and ntfs-3g reads
// the same bytes; data that was fsynced, and a file closed while other writes
// keep the volume busy, survive a mount process killed outright; the volume
// is marked clean on disk soon after the last change; umount of a volume
// whose files the kernel holds (a block-device mount of a loop device over
// the image, served from the image itself) returns with the image let go
// and every item given back; the statistics text reads with getfattr; statfs follows the
// writes; a mount without "rw" stays read-only.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/fskit/fskit_xattr_names.h"
#include "tests/module/mount_util.h"
#include "tests/support/test_support.h"

extern char** environ;

namespace qm::mounttest::module_rw_mount_test {
namespace {

using qm::testing::RunCommand;
using qm::testing::Sha256Hex;
using qm::testing::TempDir;


// Writes all of `data` at `offset` of an open file.
void WriteAt(int fd, const std::string& data, off_t offset) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::pwrite(fd, data.data() + done, data.size() - done, offset + static_cast<off_t>(done));
    ASSERT_GT(n, 0) << std::strerror(errno);
    done += static_cast<size_t>(n);
  }
}

void ExpectConsistent(const std::string& image) {
  auto fsck = RunCommand({Checker(), "-n", "-f", image});
  EXPECT_EQ(fsck.exit_code, 0) << fsck.out << fsck.err;
  EXPECT_NE(fsck.out.find("The volume appears to be consistent."), std::string::npos) << fsck.out;
}

// After a killed mount: the checker replays the journal it left, and the
// volume is consistent.
void ExpectRepairedConsistent(const std::string& image) {
  auto repaired = RunCommand({Checker(), "-y", image});
  EXPECT_EQ(repaired.exit_code, 0) << repaired.out << repaired.err;
  ExpectConsistent(image);
}

void ExpectNtfs3gReads(const std::string& image, const std::string& path, const std::string& model) {
  auto cat = RunCommand({"ntfscat", "-f", image, path});
  EXPECT_EQ(cat.exit_code, 0) << cat.err;
  EXPECT_EQ(cat.out.size(), model.size()) << path;
  EXPECT_EQ(Sha256Hex(cat.out), Sha256Hex(model)) << path;
}

// The $Volume dirty flag as it lies in the image now (the reader's own
// view of the raw device, not the mount's).
int DirtyOnDisk(const std::string& image) {
  auto r = RunCommand({Rdr(), "state", image});
  auto at = r.out.find("\ndirty ");
  if (r.exit_code != 0 || at == std::string::npos) return -1;
  return std::stoi(r.out.substr(at + 7));
}

class RwMountTest : public ScratchImageMountTest {};

TEST_F(RwMountTest, WrittenBytesReadBackAndHoldAfterUnmount) {
  std::string model, hello;
  {
    MountPoint mp(dir_, "m");
    auto m = MountQntfs(image_, mp.path(), "rw");
    ASSERT_EQ(m.exit_code, 0) << m.err;
    struct statvfs before {};
    ASSERT_EQ(::statvfs(mp.path().c_str(), &before), 0);
    EXPECT_EQ(before.f_flag & ST_RDONLY, 0u);

    // Overwrite inside dir/data.bin, then grow it past its end.
    model = qm::testing::ReadFile(mp / "dir/data.bin");
    ASSERT_EQ(model.size(), 100000u);
    int fd = ::open((mp / "dir/data.bin").c_str(), O_RDWR);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    std::string inside = Pattern(10000, 1), grown = Pattern(3 << 20, 2);
    WriteAt(fd, inside, 12345);
    model.replace(12345, inside.size(), inside);
    WriteAt(fd, grown, 200000);
    model.resize(200000, '\0');
    model += grown;
    EXPECT_EQ(::fsync(fd), 0) << std::strerror(errno);
    ::close(fd);
    EXPECT_EQ(Sha256Hex(qm::testing::ReadFile(mp / "dir/data.bin")), Sha256Hex(model));

    // Truncation down and up through the mount: O_TRUNC, then a hole.
    fd = ::open((mp / "hello.txt").c_str(), O_WRONLY | O_TRUNC);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    WriteAt(fd, "hi", 0);
    ASSERT_EQ(::ftruncate(fd, 9000), 0) << std::strerror(errno);
    ::close(fd);
    hello = "hi" + std::string(8998, '\0');
    EXPECT_EQ(qm::testing::ReadFile(mp / "hello.txt"), hello);
    struct stat st {};
    ASSERT_EQ(::stat((mp / "hello.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 9000);

    // statfs follows the writes: the 3 MiB taken are gone from the free space.
    struct statvfs after {};
    ASSERT_EQ(::statvfs(mp.path().c_str(), &after), 0);
    const uint64_t freeBefore = before.f_bfree * before.f_frsize, freeAfter = after.f_bfree * after.f_frsize;
    EXPECT_LE(freeAfter + (3u << 20), freeBefore);
    EXPECT_GE(freeAfter + (4u << 20), freeBefore);
    EXPECT_EQ(after.f_blocks, before.f_blocks);
  }
  ASSERT_TRUE(qm::testing::WaitUntilNoProcessHolds(image_));
  ExpectConsistent(image_);
  ExpectNtfs3gReads(image_, "dir/data.bin", model);
  ExpectNtfs3gReads(image_, "hello.txt", hello);
  EXPECT_EQ(DirtyOnDisk(image_), 0);

  // Mounted again without "rw": the same bytes, and read-only.
  MountPoint mp(dir_, "m2");
  auto m = MountQntfs(image_, mp.path());
  ASSERT_EQ(m.exit_code, 0) << m.err;
  EXPECT_EQ(Sha256Hex(qm::testing::ReadFile(mp / "dir/data.bin")), Sha256Hex(model));
  EXPECT_EQ(::open((mp / "hello.txt").c_str(), O_WRONLY), -1);
  EXPECT_EQ(errno, EROFS);
}

// A mount helper in the foreground, so that the test knows its process.
class ForegroundMount {
 public:
  ForegroundMount(const std::string& image, const std::string& mountpoint,
                  std::vector<std::string> env = {})
      : mountpoint_(mountpoint) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, p[1], 2);
    std::string helper = MountHelper(), img = image, mnt = mountpoint, o = "-o", v = "rw,foreground";
    char* argv[] = {helper.data(), img.data(), mnt.data(), o.data(), v.data(), nullptr};
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    for (char** e = environ; *e != nullptr; ++e) envp.push_back(*e);
    envp.push_back(nullptr);
    if (posix_spawn(&pid_, helper.c_str(), &fa, nullptr, argv, envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(p[1]);
    err_ = p[0];
  }
  ~ForegroundMount() {
    if (pid_ > 0) {
      Unmount(mountpoint_);
      ::waitpid(pid_, nullptr, 0);
    }
    if (err_ >= 0) ::close(err_);
  }
  // Reads the helper's log until it says it is mounted.
  bool WaitMounted() {
    char b[4096];
    while (log_.find("mounted on " + mountpoint_) == std::string::npos) {
      ssize_t n = ::read(err_, b, sizeof b);
      if (n <= 0) return false;
      log_.append(b, static_cast<size_t>(n));
    }
    return true;
  }
  // Reads the log to its end and waits for the process: its wait status.
  int Finish() {
    char b[4096];
    for (ssize_t n; (n = ::read(err_, b, sizeof b)) > 0;) log_.append(b, static_cast<size_t>(n));
    int status = -1;
    if (::waitpid(pid_, &status, 0) != pid_) status = -1;
    pid_ = -1;
    return status;
  }
  // Ends the process at once: no unmount, no deactivation, no flush.
  void Kill() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
    RunCommand({"umount", "-l", mountpoint_});
  }
  const std::string& log() const { return log_; }
  pid_t pid() const { return pid_; }

 private:
  std::string mountpoint_;
  pid_t pid_ = -1;
  int err_ = -1;
  std::string log_;
};

// The peak resident memory of a process, in bytes.
uint64_t PeakResident(pid_t pid) {
  std::string status = qm::testing::ReadFile("/proc/" + std::to_string(pid) + "/status");
  auto at = status.find("VmHWM:");
  if (at == std::string::npos) return 0;
  return std::stoull(status.substr(at + 6)) * 1024;
}

// A read-write mount takes no digest until one is asked for (the volume's
// UUID from its serial number is derived when asked): the serving process
// never opens the digest library, whose loading was a tenth of an idle
// mount's processor time.
TEST_F(RwMountTest, AnIdleReadWriteMountOpensNoDigestLibrary) {
  MountPoint mp(dir_, "m");
  ForegroundMount m(image_, mp.path());
  ASSERT_TRUE(m.WaitMounted()) << m.log();
  EXPECT_TRUE(std::filesystem::exists(mp / "hello.txt"));
  const std::string maps = qm::testing::ReadFile("/proc/" + std::to_string(m.pid()) + "/maps");
  EXPECT_NE(maps.find("libc.so"), std::string::npos);
  EXPECT_EQ(maps.find("libcrypto"), std::string::npos);
  Unmount(mp.path());
  const int status = m.Finish();
  ASSERT_TRUE(WIFEXITED(status)) << m.log();
  EXPECT_EQ(WEXITSTATUS(status), 0) << m.log();
}

// What a sync asked for is on the device when it returns: the mount process
// killed right after it loses none of it.  The file is written and closed
// without an fsync for the volume's sync (`sync -f`), which the kernel hands
// to a block-device mount's process.
TEST_F(RwMountTest, SyncedDataSurvivesAKilledMount) {
  struct Case {
    const char* name;
    bool syncfs;  // the volume's sync instead of the file's fsync
  } cases[] = {{"fsync of the file", false}, {"sync of the volume", true}};
  const std::string data = Pattern(8 << 20, 3);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    image_ = qm::testing::ScratchImage("plain", dir_);
    {
      MountPoint mp(dir_, "m");
      ForegroundMount m(image_, mp.path());
      ASSERT_TRUE(m.WaitMounted()) << m.log();
      int fd = ::open((mp / "hello.txt").c_str(), O_WRONLY);
      ASSERT_GE(fd, 0) << std::strerror(errno);
      WriteAt(fd, data, 0);
      if (c.syncfs) {
        ::close(fd);
        fd = ::open(mp.path().c_str(), O_RDONLY | O_DIRECTORY);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        ASSERT_EQ(::syncfs(fd), 0) << std::strerror(errno);
      } else {
        ASSERT_EQ(::fsync(fd), 0) << std::strerror(errno);
      }
      m.Kill();
      ::close(fd);
    }
    // The journal brings the volume back to what was synced.
    ExpectRepairedConsistent(image_);
    MountPoint mp(dir_, "again");
    auto again = MountQntfs(image_, mp.path());
    ASSERT_EQ(again.exit_code, 0) << again.err;
    EXPECT_EQ(Sha256Hex(qm::testing::ReadFile(mp / "hello.txt")), Sha256Hex(data));
  }
}

// A read-write mount of an image that the command starts detached has the
// command's own process attach the image's loop device while the serving
// process opens and probes the image (the kernel writes the image out before
// it attaches it), and the serving process waits for that attach before the
// load.  Whether the attach works, or another program takes the reserved
// loop device first (the test channel's stand-in), the volume is mounted as
// a block-device mount of a loop device over the image, written, and let go
// as umount returns: no loop device left, the volume consistent and clean.
// A mount refused at the probe leaves no loop device over its image either.
TEST_F(RwMountTest, TheLoopDeviceAttachedBesideTheFirstStepsIsTheImagesAndNeverLeftBehind) {
  const std::string image = std::filesystem::canonical(image_).string();
  struct Unset {
    ~Unset() { ::unsetenv("QM_TEST_EARLY_LOOP_TAKEN"); }
  } unset;
  for (const bool taken : {false, true}) {
    SCOPED_TRACE(taken ? "the reserved loop device taken by another program" : "attached beside");
    if (taken) ::setenv("QM_TEST_EARLY_LOOP_TAKEN", "1", 1);
    const std::string name = taken ? "taken.bin" : "beside.bin";
    const std::string data = Pattern(5000, taken ? 7u : 8u);
    {
      MountPoint mp(dir_, "m");
      auto m = MountQntfs(image_, mp.path(), "rw");
      ASSERT_EQ(m.exit_code, 0) << m.err;
      EXPECT_EQ(m.err, "");  // no warning: a loop device was attached
      std::string source;
      for (std::string rest = qm::testing::ReadFile("/proc/self/mounts"); !rest.empty();) {
        const std::string line = rest.substr(0, rest.find('\n'));
        rest.erase(0, line.size() + 1);
        const size_t a = line.find(' '), b = line.find(' ', a + 1);
        if (a != std::string::npos && b != std::string::npos && line.substr(a + 1, b - a - 1) == mp.path()) {
          source = line.substr(0, a);
        }
      }
      ASSERT_EQ(source.rfind("/dev/loop", 0), 0u) << source;
      const std::string backingFile = "/sys/block/" + source.substr(5) + "/loop/backing_file";
      ASSERT_TRUE(std::filesystem::exists(backingFile)) << source << " has no file attached";
      const std::string backing = qm::testing::ReadFile(backingFile);
      EXPECT_EQ(backing.substr(0, backing.find('\n')), image);
      int fd = ::open((mp / name).c_str(), O_CREAT | O_WRONLY, 0644);
      ASSERT_GE(fd, 0) << std::strerror(errno);
      WriteAt(fd, data, 0);
      ::close(fd);
      Unmount(mp.path());
    }
    auto loops = RunCommand({"losetup", "-j", image_});
    EXPECT_EQ(loops.out, "") << loops.err;
    ExpectConsistent(image_);
    EXPECT_EQ(DirtyOnDisk(image_), 0);
    ExpectNtfs3gReads(image_, name, data);
  }
  ::unsetenv("QM_TEST_EARLY_LOOP_TAKEN");

  const std::string zeros = dir_.Join("zeros.img");
  RunCommand({"truncate", "-s", "16M", zeros});
  MountPoint mp(dir_, "z");
  auto refused = MountQntfs(zeros, mp.path(), "rw");
  EXPECT_EQ(refused.exit_code, 32) << refused.err;
  EXPECT_NE(refused.err.find("is not recognized as NTFS"), std::string::npos) << refused.err;
  auto loops = RunCommand({"losetup", "-j", zeros});
  EXPECT_EQ(loops.out, "") << loops.err;
}

// umount of a volume whose files the kernel still holds returns with the
// volume written out, marked clean and let go; the process gives back every
// item the kernel held and ends without an error.
TEST_F(RwMountTest, UnmountOfManyHeldFilesLetsTheVolumeGoAndReclaimsEveryItem) {
  constexpr int kFiles = 200;
  MountPoint mp(dir_, "m");
  ForegroundMount m(image_, mp.path());
  ASSERT_TRUE(m.WaitMounted()) << m.log();
  ASSERT_EQ(::mkdir((mp / "many").c_str(), 0755), 0) << std::strerror(errno);
  for (int i = 0; i < kFiles; ++i) {
    const std::string path = mp / ("many/f" + std::to_string(i));
    int fd = ::open(path.c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0) << path << ": " << std::strerror(errno);
    WriteAt(fd, Pattern(100 + static_cast<size_t>(i), static_cast<unsigned>(i)), 0);
    ::close(fd);
  }
  // A block-device mount of the image's loop device, whose reads and writes
  // go to the image itself: the serving process holds the image and no loop
  // device (through which every block would be cached twice).
  std::string source, type;
  for (std::string rest = qm::testing::ReadFile("/proc/self/mounts"); !rest.empty();) {
    const std::string line = rest.substr(0, rest.find('\n'));
    rest.erase(0, line.size() + 1);
    const size_t a = line.find(' '), b = line.find(' ', a + 1), c = line.find(' ', b + 1);
    if (a == std::string::npos || b == std::string::npos || c == std::string::npos) continue;
    if (line.substr(a + 1, b - a - 1) != mp.path()) continue;
    source = line.substr(0, a);
    type = line.substr(b + 1, c - b - 1);
  }
  EXPECT_EQ(source.rfind("/dev/loop", 0), 0u) << source;
  EXPECT_EQ(type, "fuseblk.qntfs");
  const std::string image = std::filesystem::canonical(image_).string();
  bool holdsImage = false;
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(m.pid()) + "/fd")) {
    std::error_code ec;
    const std::string target = std::filesystem::read_symlink(e.path(), ec).string();
    if (target == image) holdsImage = true;
    EXPECT_NE(target.rfind("/dev/loop", 0), 0u) << target;
  }
  EXPECT_TRUE(holdsImage);
  Unmount(mp.path());
  // What umount promises holds as it returns: nobody holds the image, its
  // loop device is gone, the volume is written out and clean.
  auto holders = RunCommand({"fuser", image_});
  EXPECT_NE(holders.exit_code, 0) << "held by" << holders.out;
  auto loops = RunCommand({"losetup", "-j", image_});
  EXPECT_EQ(loops.out, "") << loops.err;
  ExpectConsistent(image_);
  EXPECT_EQ(DirtyOnDisk(image_), 0);
  ExpectNtfs3gReads(image_, "many/f7", Pattern(107, 7));
  ExpectNtfs3gReads(image_, "many/f199", Pattern(299, 199));

  const int status = m.Finish();
  const std::string& log = m.log();
  ASSERT_TRUE(WIFEXITED(status)) << log;
  EXPECT_EQ(WEXITSTATUS(status), 0) << log;
  const std::string said = "unmounted from " + mp.path() + ": deactivated, ";
  const size_t at = log.find(said);
  ASSERT_NE(at, std::string::npos) << log;
  // The files, their directory and the root at least.
  EXPECT_GE(std::stoul(log.substr(at + said.size())), static_cast<unsigned long>(kFiles + 2)) << log;
  EXPECT_EQ(log.find("ERROR"), std::string::npos) << log;
}

// A counter of the statistics text ("name value" lines) of the mount, or -1.
long long Statistic(const std::string& mountpoint, const std::string& name) {
  char text[16384];
  ssize_t n = ::getxattr(mountpoint.c_str(), "user.qntfs.stats", text, sizeof text - 1);
  if (n < 0) return -1;
  const std::string s = "\n" + std::string(text, static_cast<size_t>(n));
  const auto at = s.find("\n" + name + " ");
  return at == std::string::npos ? -1 : std::stoll(s.substr(at + name.size() + 2));
}

// Files the kernel only remembers (looked up and stat-ed, made in an
// earlier mount) give their volume items and driver state back, and
// everything a user sees of them stays: inode
// numbers, sizes and bytes, hard links, renames (of an open file too),
// removals, writes, new links, and a clean volume afterwards.
TEST_F(RwMountTest, FilesOnlyRememberedGiveTheirItemsBackAndBehaveAsBefore) {
  constexpr int kFiles = 300;
  auto path = [](int i) { return "d/f" + std::to_string(i); };
  auto data = [](int i) { return "file " + std::to_string(i); };
  {
    MountPoint mp(dir_, "make");
    auto m = MountQntfs(image_, mp.path(), "rw");
    ASSERT_EQ(m.exit_code, 0) << m.err;
    ASSERT_EQ(::mkdir((mp / "d").c_str(), 0755), 0) << std::strerror(errno);
    for (int i = 0; i < kFiles; ++i) {
      int fd = ::open((mp / path(i)).c_str(), O_CREAT | O_WRONLY, 0644);
      ASSERT_GE(fd, 0) << std::strerror(errno);
      WriteAt(fd, data(i), 0);
      ::close(fd);
    }
    ASSERT_EQ(::link((mp / path(1)).c_str(), (mp / "d/hard1").c_str()), 0) << std::strerror(errno);
  }
  ASSERT_TRUE(qm::testing::WaitUntilNoProcessHolds(image_));

  MountPoint mp(dir_, "m");
  ForegroundMount m(image_, mp.path());
  ASSERT_TRUE(m.WaitMounted()) << m.log();
  const int open2 = ::open((mp / path(2)).c_str(), O_RDONLY);
  ASSERT_GE(open2, 0) << std::strerror(errno);
  std::vector<struct stat> first(kFiles);
  for (int i = 0; i < kFiles; ++i) {
    ASSERT_EQ(::stat((mp / path(i)).c_str(), &first[i]), 0) << path(i) << ": " << std::strerror(errno);
  }
  // The root, the directory, the newest nodes that keep their items and
  // the open file: far fewer than the files the kernel remembers.
  const long long live = Statistic(mp.path(), "items_live");
  EXPECT_GE(live, 0);
  EXPECT_LT(live, 100) << "items kept for " << kFiles << " remembered files";

  auto content = [&](const std::string& rel) { return qm::testing::ReadFile(mp / rel); };
  auto ino = [&](const std::string& rel) -> ino_t {
    struct stat st {};
    return ::stat((mp / rel).c_str(), &st) == 0 ? st.st_ino : 0;
  };
  for (int i = 0; i < kFiles; ++i) {
    struct stat st {};
    ASSERT_EQ(::stat((mp / path(i)).c_str(), &st), 0) << path(i);
    EXPECT_EQ(st.st_ino, first[i].st_ino) << path(i);
    EXPECT_EQ(st.st_size, static_cast<off_t>(data(i).size())) << path(i);
  }
  struct Case {
    const char* what;
    std::function<void()> check;
  };
  const std::vector<Case> cases = {
      {"bytes read back", [&] { EXPECT_EQ(content(path(10)), data(10)); }},
      {"a hard link is one inode with two links",
       [&] {
         struct stat st {};
         ASSERT_EQ(::stat((mp / "d/hard1").c_str(), &st), 0);
         EXPECT_EQ(st.st_ino, first[1].st_ino);
         EXPECT_EQ(st.st_nlink, 2u);
         EXPECT_EQ(content("d/hard1"), data(1));
       }},
      {"a rename keeps the inode and the bytes",
       [&] {
         ASSERT_EQ(::rename((mp / path(11)).c_str(), (mp / "d/g11").c_str()), 0) << std::strerror(errno);
         EXPECT_EQ(ino("d/g11"), first[11].st_ino);
         EXPECT_EQ(ino(path(11)), 0u);
         EXPECT_EQ(content("d/g11"), data(11));
       }},
      {"a removal",
       [&] {
         ASSERT_EQ(::unlink((mp / path(12)).c_str()), 0) << std::strerror(errno);
         EXPECT_EQ(ino(path(12)), 0u);
         EXPECT_EQ(errno, ENOENT);
       }},
      {"a write after the end",
       [&] {
         int fd = ::open((mp / path(13)).c_str(), O_WRONLY | O_APPEND);
         ASSERT_GE(fd, 0) << std::strerror(errno);
         ASSERT_EQ(::write(fd, "+", 1), 1);
         ::close(fd);
         EXPECT_EQ(content(path(13)), data(13) + "+");
       }},
      {"a new hard link",
       [&] {
         ASSERT_EQ(::link((mp / path(14)).c_str(), (mp / "d/hard14").c_str()), 0) << std::strerror(errno);
         EXPECT_EQ(ino("d/hard14"), first[14].st_ino);
         EXPECT_EQ(content("d/hard14"), data(14));
       }},
      {"a rename of an open file",
       [&] {
         ASSERT_EQ(::rename((mp / path(2)).c_str(), (mp / "d/open2").c_str()), 0) << std::strerror(errno);
         char b[64];
         ssize_t n = ::pread(open2, b, sizeof b, 0);
         EXPECT_EQ(std::string(b, n > 0 ? static_cast<size_t>(n) : 0), data(2));
         EXPECT_EQ(ino("d/open2"), first[2].st_ino);
       }},
      {"a removal by its other name leaves the hard link",
       [&] {
         ASSERT_EQ(::unlink((mp / path(1)).c_str()), 0) << std::strerror(errno);
         EXPECT_EQ(content("d/hard1"), data(1));
         EXPECT_EQ(ino("d/hard1"), first[1].st_ino);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.check();
  }
  ::close(open2);
  Unmount(mp.path());
  const int status = m.Finish();
  ASSERT_TRUE(WIFEXITED(status)) << m.log();
  EXPECT_EQ(WEXITSTATUS(status), 0) << m.log();
  EXPECT_EQ(m.log().find("ERROR"), std::string::npos) << m.log();
  ExpectConsistent(image_);
  ExpectNtfs3gReads(image_, "d/g11", data(11));
  ExpectNtfs3gReads(image_, "d/f13", data(13) + "+");
  ExpectNtfs3gReads(image_, "d/hard14", data(14));
}

// The statistics text through the standard tool on a read-only and a
// read-write mount: getfattr sizes its buffer by one call and reads with the
// next, and the two agree although every call changes the counters; the
// text has no padding.
TEST_F(RwMountTest, TheStatisticsTextReadsWithGetfattr) {
  for (const std::string options : {"ro", "rw"}) {
    SCOPED_TRACE(options);
    ASSERT_TRUE(qm::testing::WaitUntilNoProcessHolds(image_));
    MountPoint mp(dir_, options);
    auto m = MountQntfs(image_, mp.path(), options);
    ASSERT_EQ(m.exit_code, 0) << m.err;
    for (int i = 0; i < 3; i++) {
      // The name the helper reads to tell a poisoned volume.
      auto r = RunCommand({"getfattr", "--only-values", "-n", qm::fskit::kMountedStatisticsXattr, mp.path()});
      EXPECT_EQ(r.exit_code, 0) << r.err;
      EXPECT_EQ(r.out.rfind("probe ", 0), 0u) << r.out.substr(0, 100);
      if (options == "ro") {
        EXPECT_NE(r.out.find("\nitems "), std::string::npos);
      } else {
        EXPECT_NE(r.out.find("\nk6_poisoned 0\n"), std::string::npos);
      }
      EXPECT_EQ(r.out.find("\n\n"), std::string::npos) << "padded";
    }
  }
}


// Overwrites inside a file go straight to the device: small and large, on
// and across page boundaries, read back at once through read() and a
// shared mapping opened before them (no stale page anywhere), and after
// an fsync the mount process killed outright loses none of them.
TEST_F(RwMountTest, OffloadedOverwritesReadBackAndSurviveAKilledMount) {
  constexpr size_t kSize = 4 << 20;
  std::string model = Pattern(kSize, 5);
  {
    MountPoint mp(dir_, "m");
    ForegroundMount m(image_, mp.path());
    ASSERT_TRUE(m.WaitMounted()) << m.log();
    int fd = ::open((mp / "dir/data.bin").c_str(), O_RDWR);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    WriteAt(fd, model, 0);
    ASSERT_EQ(::fsync(fd), 0) << std::strerror(errno);
    const long long maps_before = Statistic(mp.path(), "koio_write_maps");
    void* map = ::mmap(nullptr, kSize, PROT_READ, MAP_SHARED, fd, 0);
    ASSERT_NE(map, MAP_FAILED) << std::strerror(errno);
    const char* mapped = static_cast<const char*>(map);
    struct Write {
      off_t offset;
      size_t length;
    } writes[] = {
        {4096, 4096}, {0, 1}, {16383, 2}, {65536 - 100, 200}, {123457, 70000}, {kSize - 4096, 4096},
        {1 << 20, 1 << 20}, {8192, 4096},
    };
    unsigned seed = 10;
    for (const Write& w : writes) {
      // The page the write lands in, cached by the volume before it.
      std::string before(w.length, '\0');
      ASSERT_EQ(::pread(fd, before.data(), w.length, w.offset), static_cast<ssize_t>(w.length));
      const std::string bytes = Pattern(w.length, seed++);
      WriteAt(fd, bytes, w.offset);
      model.replace(static_cast<size_t>(w.offset), w.length, bytes);
      std::string got(w.length, '\0');
      ASSERT_EQ(::pread(fd, got.data(), w.length, w.offset), static_cast<ssize_t>(w.length));
      EXPECT_TRUE(got == bytes) << "at " << w.offset;
      EXPECT_EQ(0, std::memcmp(mapped + w.offset, bytes.data(), w.length)) << "mapped, at " << w.offset;
    }
    ::munmap(map, kSize);
    const long long maps_after = Statistic(mp.path(), "koio_write_maps");
    ASSERT_GE(maps_before, 0);
    EXPECT_GE(maps_after - maps_before, static_cast<long long>(std::size(writes)));
    // Another descriptor, without the kernel's pages of this one.
    EXPECT_EQ(Sha256Hex(qm::testing::ReadFile(mp / "dir/data.bin")), Sha256Hex(model));
    ASSERT_EQ(::fsync(fd), 0) << std::strerror(errno);
    m.Kill();
    ::close(fd);
  }
  ExpectRepairedConsistent(image_);
  ExpectNtfs3gReads(image_, "dir/data.bin", model);
}

TEST_F(RwMountTest, TheVolumeIsCleanOnDiskSoonAfterTheLastChange) {
  MountPoint mp(dir_, "m");
  auto m = MountQntfs(image_, mp.path(), "rw");
  ASSERT_EQ(m.exit_code, 0) << m.err;
  int fd = ::open((mp / "dir/small.txt").c_str(), O_WRONLY);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  WriteAt(fd, "changed", 0);
  ::close(fd);
  const auto changed = std::chrono::steady_clock::now();
  // Polled, not slept: the volume is marked clean once it has been idle
  // for two seconds; the bound leaves room for a loaded machine.
  int dirty = -1;
  while (std::chrono::steady_clock::now() - changed < std::chrono::seconds(10)) {
    dirty = DirtyOnDisk(image_);
    if (dirty == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - changed);
  EXPECT_EQ(dirty, 0) << "still dirty after " << took.count() << " ms";
  EXPECT_LT(took.count(), 6000) << "clean only after " << took.count() << " ms";
}

// A file written and closed without an fsync while other writes keep the
// volume busy reaches the disk whole once the idle period has passed: the
// reader finds all its bytes in the raw image while the mount runs, and after
// the mount process is killed outright a fresh mount and ntfs-3g read them.
TEST_F(RwMountTest, AFileClosedOnABusyVolumeIsWholeAfterAKilledMount) {
  // Not a multiple of a page or a cluster: the tail is what a lagging
  // initialized size loses.
  const std::string closed = Pattern((2 << 20) + 12345, 11);
  {
    MountPoint mp(dir_, "m");
    ForegroundMount m(image_, mp.path());
    ASSERT_TRUE(m.WaitMounted()) << m.log();
    // Another file grows every 50 ms until the mount is gone, so the volume
    // never has a quiet spell.
    std::atomic<bool> stop{false};
    std::atomic<int> appended{0};
    const int busy = ::open((mp / "busy.bin").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    ASSERT_GE(busy, 0) << std::strerror(errno);
    std::thread writer([&] {
      const std::string block = Pattern(4096, 12);
      while (!stop.load() && ::write(busy, block.data(), block.size()) == static_cast<ssize_t>(block.size())) {
        appended++;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    });
    int fd = ::open((mp / "closed.bin").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    EXPECT_GE(fd, 0) << std::strerror(errno);
    if (fd >= 0) {
      WriteAt(fd, closed, 0);
      ::close(fd);
    }
    const int appended_at_close = appended.load();
    // The raw image, read beside the running mount: polled until the whole
    // file is there (a read meeting a record mid-write just tries again).
    const auto start = std::chrono::steady_clock::now();
    bool whole = false;
    while (!whole && std::chrono::steady_clock::now() - start < std::chrono::seconds(30)) {
      auto cat = RunCommand({Rdr(), "cat", image_, "/closed.bin"});
      whole = cat.exit_code == 0 && cat.out == closed;
      if (!whole) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    EXPECT_TRUE(whole) << "not whole in the image after 30 s";
    // The other writes went on all the while.
    EXPECT_GT(appended.load(), appended_at_close);
    m.Kill();
    stop = true;
    writer.join();
    ::close(busy);
  }
  // The killed mount leaves its journal: the checker replays it, which must
  // not take the file back to an earlier size.
  ExpectRepairedConsistent(image_);
  ExpectNtfs3gReads(image_, "closed.bin", closed);
  MountPoint mp(dir_, "again");
  auto again = MountQntfs(image_, mp.path(), "rw");
  ASSERT_EQ(again.exit_code, 0) << again.err;
  EXPECT_EQ(Sha256Hex(qm::testing::ReadFile(mp / "closed.bin")), Sha256Hex(closed));
}

// The records the driver holds changed and not yet written back, as the
// statistics text says them; -1 when it cannot be read.
int64_t RecordsUnwritten(const std::filesystem::path& mnt) {
  const ssize_t size = ::getxattr(mnt.c_str(), qm::fskit::kMountedStatisticsXattr, nullptr, 0);
  if (size <= 0) return -1;
  std::string s(static_cast<size_t>(size) + 4096, '\0');  // room for a line that grew meanwhile
  const ssize_t n = ::getxattr(mnt.c_str(), qm::fskit::kMountedStatisticsXattr, s.data(), s.size());
  if (n <= 0) return -1;
  s.resize(static_cast<size_t>(n));
  const auto at = s.find("\nrecords_unwritten ");
  return at == std::string::npos ? -1 : std::stoll(s.substr(at + 19));
}

// Many new files made and closed without a sync (empty: no data to start a
// write-behind of its own): the driver holds a bounded number of records
// changed and not yet written back (past a count of them a volume sync starts
// writing them back, as half the page cache's budget of data does), and the
// mount killed among them leaves a volume that the checker's replay makes
// consistent and ntfs-3g lists.
TEST_F(RwMountTest, ManyNewFilesHoldABoundedNumberOfUnwrittenRecordsAndSurviveAKilledMount) {
  image_ = dir_.Join("files.img");
  ASSERT_EQ(RunCommand({"truncate", "-s", "64M", image_}).exit_code, 0);
  ASSERT_EQ(RunCommand({"mkntfs", "-F", "-Q", "-q", "-c", "4096", image_}).exit_code, 0);
  constexpr int kFiles = 4000;
  // Two counts of the write-behind (1024 each), and the files made while a
  // round runs.
  constexpr int64_t kMostUnwritten = 2 * 1024 + 256;
  {
    MountPoint mp(dir_, "m");
    ForegroundMount m(image_, mp.path());
    ASSERT_TRUE(m.WaitMounted()) << m.log();
    const std::string dir = mp / "d";
    ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0) << std::strerror(errno);
    int64_t most = 0;
    for (int i = 0; i < kFiles; i++) {
      const int fd = ::open((dir + "/f" + std::to_string(i)).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
      ASSERT_GE(fd, 0) << i << ": " << std::strerror(errno);
      ::close(fd);
      if (i % 100 == 99) {
        const int64_t now = RecordsUnwritten(mp.path());
        ASSERT_GE(now, 0) << "no records_unwritten in the statistics";
        most = std::max(most, now);
      }
    }
    EXPECT_LE(most, kMostUnwritten) << "records changed and not written back, after " << kFiles << " new files";
    m.Kill();
  }
  ExpectRepairedConsistent(image_);
  // What the replay kept, ntfs-3g lists, and our mount finds the same.
  auto ls = RunCommand({"ntfsls", "-f", "-p", "/d", image_});
  ASSERT_EQ(ls.exit_code, 0) << ls.err;
  std::set<std::string> listed;
  std::istringstream lines(ls.out);
  for (std::string name; std::getline(lines, name);) {
    if (!name.empty() && name != "." && name != "..") listed.insert(name);
  }
  for (const std::string& name : listed) EXPECT_EQ(name[0], 'f') << name;
  MountPoint mp(dir_, "again");
  auto again = MountQntfs(image_, mp.path(), "rw");
  ASSERT_EQ(again.exit_code, 0) << again.err;
  std::set<std::string> ours;
  for (const auto& e : std::filesystem::directory_iterator(mp / "d")) ours.insert(e.path().filename().string());
  EXPECT_EQ(ours, listed);
}

// A long stream of writes without a sync between them: the mount process's
// memory stays within its caches' budgets (set small here) instead of
// growing with the data, and every byte arrives.
TEST_F(RwMountTest, StreamingWritesKeepMemoryBounded) {
  // A volume larger than the stream, with one empty file made by ntfs-3g.
  image_ = dir_.Join("stream.img");
  ASSERT_EQ(RunCommand({"truncate", "-s", "200M", image_}).exit_code, 0);
  ASSERT_EQ(RunCommand({"mkntfs", "-F", "-Q", "-q", image_}).exit_code, 0);
  {
    // ntfs-3g in the foreground, waited for, so that it has let go of the
    // image before the test mounts it.
    MountPoint fill(dir_, "fill");
    auto made = RunCommand(
        {"timeout", "120", "sh", "-c",
         "ntfs-3g -o no_detach \"$1\" \"$2\" & p=$!; "
         "for i in $(seq 300); do mountpoint -q \"$2\" && break; sleep 0.1; done; "
         "touch \"$2/stream.bin\" && umount \"$2\"; wait $p",
         "sh", image_, fill.path()});
    ASSERT_EQ(made.exit_code, 0) << made.err;
  }
  constexpr size_t kChunk = 1 << 20, kChunks = 96;
  const std::string chunk = Pattern(kChunk, 4);
  {
    MountPoint mp(dir_, "m");
    // The sanitizer's quarantine would hold freed memory of its own.
    ForegroundMount m(image_, mp.path(), {"ASAN_OPTIONS=quarantine_size_mb=4:detect_leaks=0"});
    ASSERT_TRUE(m.WaitMounted()) << m.log();
    for (const char* budget : {"user.qntfs.bufmax", "user.qntfs.ubcmax"}) {
      if (::setxattr(mp.path().c_str(), budget, "8192", 4, 0) != 0) {
        GTEST_SKIP() << "the cache budgets are set through the test channel: " << std::strerror(errno);
      }
    }
    int fd = ::open((mp / "stream.bin").c_str(), O_WRONLY);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    WriteAt(fd, chunk, 0);
    const uint64_t start = PeakResident(m.pid());
    for (size_t i = 1; i < kChunks; ++i) WriteAt(fd, chunk, static_cast<off_t>(i * kChunk));
    const uint64_t peak = PeakResident(m.pid());
    EXPECT_EQ(::fsync(fd), 0) << std::strerror(errno);
    ::close(fd);
    ASSERT_GT(start, 0u);
    EXPECT_LT(peak - start, 48ull << 20) << "the peak grew from " << start << " to " << peak
                                         << " bytes while " << kChunks << " MiB were written";
  }
  ASSERT_TRUE(qm::testing::WaitUntilNoProcessHolds(image_));
  auto cat = RunCommand({"ntfscat", "-f", image_, "stream.bin"});
  ASSERT_EQ(cat.exit_code, 0) << cat.err;
  ASSERT_EQ(cat.out.size(), kChunk * kChunks);
  for (size_t i = 0; i < kChunks; ++i) {
    ASSERT_EQ(cat.out.compare(i * kChunk, kChunk, chunk), 0) << "chunk " << i;
  }
  ExpectConsistent(image_);
}

// Removals through the mount (one that ignores case): a name removed under
// another spelling is gone for the kernel too (it keeps no name the volume
// dropped), a directory goes once it is empty, a name that named a file when
// it was last looked up and a directory when it is removed (or the other
// way round) is removed as what it is now, and the checker and ntfs-3g agree.
TEST_F(RwMountTest, RemovalsThroughTheMount) {
  {
    MountPoint mp(dir_, "m");
    auto m = MountQntfs(image_, mp.path(), "rw,ignore_case");
    ASSERT_EQ(m.exit_code, 0) << m.err;
    struct stat st {};
    // The removed file stays open (its item alive) while a directory takes
    // its name, which the kernel then removes without looking it up again.
    for (const char* spelling : {"swap", "SWAP"}) {
      const auto name = mp / spelling;
      int fd = ::open((mp / "swap").c_str(), O_CREAT | O_EXCL | O_WRONLY, 0644);
      ASSERT_GE(fd, 0) << std::strerror(errno);
      ASSERT_EQ(::stat(name.c_str(), &st), 0);
      EXPECT_TRUE(S_ISREG(st.st_mode));
      ASSERT_EQ(::unlink(name.c_str()), 0) << spelling << ": " << std::strerror(errno);
      ASSERT_EQ(::mkdir((mp / "swap").c_str(), 0755), 0) << std::strerror(errno);
      EXPECT_EQ(::rmdir(name.c_str()), 0) << spelling << ": " << std::strerror(errno);
      ::close(fd);
      ::rmdir((mp / "swap").c_str());
      ASSERT_EQ(::mkdir((mp / "swap").c_str(), 0755), 0) << std::strerror(errno);
      ASSERT_EQ(::stat(name.c_str(), &st), 0);
      EXPECT_TRUE(S_ISDIR(st.st_mode));
      ASSERT_EQ(::rmdir(name.c_str()), 0) << spelling << ": " << std::strerror(errno);
      fd = ::open((mp / "swap").c_str(), O_CREAT | O_EXCL | O_WRONLY, 0644);
      ASSERT_GE(fd, 0) << std::strerror(errno);
      ::close(fd);
      ASSERT_EQ(::unlink(name.c_str()), 0) << spelling << ": " << std::strerror(errno);
      EXPECT_EQ(::stat((mp / "swap").c_str(), &st), -1) << spelling;
      EXPECT_EQ(errno, ENOENT);
    }
    ASSERT_EQ(::stat((mp / "DIR/SMALL.TXT").c_str(), &st), 0);
    EXPECT_EQ(::rmdir((mp / "dir").c_str()), -1);
    EXPECT_EQ(errno, ENOTEMPTY);
    EXPECT_EQ(::unlink((mp / "dir").c_str()), -1);
    EXPECT_EQ(errno, EISDIR);
    ASSERT_EQ(::unlink((mp / "dir/small.txt").c_str()), 0) << std::strerror(errno);
    EXPECT_EQ(::stat((mp / "DIR/SMALL.TXT").c_str(), &st), -1);
    EXPECT_EQ(errno, ENOENT);
    ASSERT_EQ(::unlink((mp / "Dir/Data.bin").c_str()), 0) << std::strerror(errno);
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(mp / "dir")) names.push_back(e.path().filename());
    EXPECT_TRUE(names.empty());
    ASSERT_EQ(::rmdir((mp / "dir").c_str()), 0) << std::strerror(errno);
    EXPECT_EQ(::stat((mp / "dir").c_str(), &st), -1);
    EXPECT_EQ(qm::testing::ReadFile(mp / "hello.txt"), "hello, world\n");
  }
  ASSERT_TRUE(qm::testing::WaitUntilNoProcessHolds(image_));
  ExpectConsistent(image_);
  auto ls = RunCommand({"ntfsls", "-f", image_});
  EXPECT_EQ(ls.exit_code, 0) << ls.err;
  EXPECT_EQ(ls.out, "hello.txt\n");
}

// The namespace through the mount: directories, files, symbolic and hard
// links, renames (over a file, across directories, refused with
// RENAME_NOREPLACE) and removals, on a mount that matches names without
// regard to case.  After unmounting the checker and ntfs-3g agree.  (There a
// rename that only changes a name's case never reaches the volume: the
// kernel finds the new name to be the same file and does nothing.)
TEST_F(RwMountTest, NamespaceChangesThroughTheMount) {
  {
    MountPoint mp(dir_, "m");
    auto m = MountQntfs(image_, mp.path(), "rw,ignore_case");
    ASSERT_EQ(m.exit_code, 0) << m.err;
    ASSERT_EQ(::mkdir((mp / "docs").c_str(), 0755), 0) << std::strerror(errno);
    ASSERT_EQ(::mkdir((mp / "docs/old").c_str(), 0700), 0) << std::strerror(errno);
    int fd = ::open((mp / "docs/Note.txt").c_str(), O_CREAT | O_EXCL | O_WRONLY, 0600);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    WriteAt(fd, "a note\n", 0);
    ::close(fd);
    struct stat st {};
    ASSERT_EQ(::stat((mp / "docs/NOTE.TXT").c_str(), &st), 0);  // any case finds it
    EXPECT_TRUE(S_ISREG(st.st_mode));
    ASSERT_EQ(::stat((mp / "docs/old").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(::open((mp / "docs/note.txt").c_str(), O_CREAT | O_EXCL | O_WRONLY, 0600), -1);
    EXPECT_EQ(errno, EEXIST);
    // A FIFO is made and shows as one; it goes again with unlink.
    ASSERT_EQ(::mkfifo((mp / "docs/fifo").c_str(), 0644), 0) << std::strerror(errno);
    ASSERT_EQ(::lstat((mp / "docs/fifo").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_EQ(::unlink((mp / "docs/fifo").c_str()), 0) << std::strerror(errno);

    ASSERT_EQ(::symlink("Note.txt", (mp / "docs/link").c_str()), 0) << std::strerror(errno);
    char target[64] = {};
    EXPECT_EQ(::readlink((mp / "docs/link").c_str(), target, sizeof target), 8);
    EXPECT_STREQ(target, "Note.txt");
    ASSERT_EQ(::link((mp / "docs/Note.txt").c_str(), (mp / "hard.txt").c_str()), 0) << std::strerror(errno);
    ASSERT_EQ(::stat((mp / "hard.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_nlink, 2u);

    // Renames: across directories, over a file, refused over a file.
    ASSERT_EQ(::rename((mp / "docs/Note.txt").c_str(), (mp / "docs/old/moved.txt").c_str()), 0)
        << std::strerror(errno);
    EXPECT_EQ(::stat((mp / "docs/Note.txt").c_str(), &st), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(::renameat2(AT_FDCWD, (mp / "hard.txt").c_str(), AT_FDCWD, (mp / "hello.txt").c_str(),
                          RENAME_NOREPLACE),
              -1);
    EXPECT_EQ(errno, EEXIST);
    ASSERT_EQ(::rename((mp / "hard.txt").c_str(), (mp / "hello.txt").c_str()), 0) << std::strerror(errno);
    EXPECT_EQ(qm::testing::ReadFile(mp / "hello.txt"), "a note\n");

    // Emptied, the new directories go again.
    EXPECT_EQ(::rmdir((mp / "docs").c_str()), -1);
    EXPECT_EQ(errno, ENOTEMPTY);
    ASSERT_EQ(::unlink((mp / "docs/link").c_str()), 0) << std::strerror(errno);
    ASSERT_EQ(::unlink((mp / "docs/old/moved.txt").c_str()), 0) << std::strerror(errno);
    ASSERT_EQ(::rmdir((mp / "docs/old").c_str()), 0) << std::strerror(errno);
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(mp / "docs")) names.push_back(e.path().filename());
    EXPECT_TRUE(names.empty());
    ASSERT_EQ(::rmdir((mp / "docs").c_str()), 0) << std::strerror(errno);
  }
  ASSERT_TRUE(qm::testing::WaitUntilNoProcessHolds(image_));
  ExpectConsistent(image_);
  ExpectNtfs3gReads(image_, "hello.txt", "a note\n");
  auto ls = RunCommand({"ntfsls", "-f", "-a", image_});
  EXPECT_EQ(ls.exit_code, 0) << ls.err;
  EXPECT_EQ(ls.out.find("docs"), std::string::npos) << ls.out;
  EXPECT_NE(ls.out.find("hello.txt"), std::string::npos) << ls.out;
}

// The kernel keeps directories' names and attributes a while (files' not):
// on a mount that ignores case, what is done to a directory under another
// spelling of its name, or inside it, is never answered from the kernel's
// memory of the old state.
TEST_F(RwMountTest, KeptDirectoriesFollowChangesUnderAnotherSpelling) {
  MountPoint mp(dir_, "m");
  auto m = MountQntfs(image_, mp.path(), "rw,ignore_case");
  ASSERT_EQ(m.exit_code, 0) << m.err;
  ASSERT_EQ(::mkdir((mp / "Kept").c_str(), 0755), 0) << std::strerror(errno);
  ASSERT_EQ(::mkdir((mp / "Kept/Sub").c_str(), 0755), 0) << std::strerror(errno);
  struct stat before {}, st {};
  ASSERT_EQ(::stat((mp / "Kept").c_str(), &before), 0);
  ASSERT_EQ(::stat((mp / "Kept/Sub").c_str(), &st), 0);

  int fd = ::open((mp / "KEPT/file.txt").c_str(), O_CREAT | O_EXCL | O_WRONLY, 0644);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  ::close(fd);
  ASSERT_EQ(::stat((mp / "Kept").c_str(), &st), 0);
  EXPECT_TRUE(st.st_mtim.tv_sec > before.st_mtim.tv_sec ||
              (st.st_mtim.tv_sec == before.st_mtim.tv_sec && st.st_mtim.tv_nsec > before.st_mtim.tv_nsec));

  ASSERT_EQ(::rename((mp / "KEPT/SUB").c_str(), (mp / "kept/Moved").c_str()), 0) << std::strerror(errno);
  EXPECT_EQ(::stat((mp / "Kept/Sub").c_str(), &st), -1);
  EXPECT_EQ(errno, ENOENT);
  ASSERT_EQ(::stat((mp / "Kept/Moved").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  ASSERT_EQ(::rmdir((mp / "KEPT/MOVED").c_str()), 0) << std::strerror(errno);
  EXPECT_EQ(::stat((mp / "Kept/Moved").c_str(), &st), -1);
  EXPECT_EQ(errno, ENOENT);

  ASSERT_EQ(::unlink((mp / "kept/FILE.TXT").c_str()), 0) << std::strerror(errno);
  ASSERT_EQ(::rmdir((mp / "kEPT").c_str()), 0) << std::strerror(errno);
  EXPECT_EQ(::stat((mp / "Kept").c_str(), &st), -1);
  EXPECT_EQ(errno, ENOENT);
  ASSERT_EQ(::mkdir((mp / "kept").c_str(), 0755), 0) << std::strerror(errno);
  ASSERT_EQ(::stat((mp / "Kept").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(::stat((mp / "Kept/Sub").c_str(), &st), -1);
  EXPECT_EQ(errno, ENOENT);
}

// On a mount that ignores case, a file's name is kept by the kernel under
// the spelling first looked up (or created) and answered for no time under
// any other: whatever is done to the file under either spelling, stat and
// open through every spelling answer as the volume does, never from the
// kernel's memory of the name.
TEST_F(RwMountTest, KeptFileNamesFollowChangesUnderAnyFileSpelling) {
  MountPoint mp(dir_, "m");
  auto m = MountQntfs(image_, mp.path(), "rw,ignore_case");
  ASSERT_EQ(m.exit_code, 0) << m.err;
  auto make = [&](const char* name, const std::string& data) {
    int fd = ::open((mp / name).c_str(), O_CREAT | O_EXCL | O_WRONLY, 0644);
    ASSERT_GE(fd, 0) << name << ": " << std::strerror(errno);
    WriteAt(fd, data, 0);
    ::close(fd);
  };
  auto ino = [&](const char* name) -> ino_t {
    struct stat st {};
    return ::stat((mp / name).c_str(), &st) == 0 ? st.st_ino : 0;
  };
  // What the volume says a name is now: its content, or "" when it is gone
  // (checked with stat and open, twice, so a kept entry is used).
  auto content = [&](const char* name) -> std::string {
    std::string got;
    for (int round = 0; round < 2; ++round) {
      struct stat st {};
      int s = ::stat((mp / name).c_str(), &st);
      int fd = ::open((mp / name).c_str(), O_RDONLY);
      EXPECT_EQ(s == 0, fd >= 0) << name;
      if (fd < 0) {
        EXPECT_EQ(errno, ENOENT) << name;
        got.clear();
        continue;
      }
      char buf[64];
      ssize_t n = ::read(fd, buf, sizeof buf);
      ::close(fd);
      got.assign(buf, n > 0 ? static_cast<size_t>(n) : 0);
      EXPECT_EQ(static_cast<size_t>(st.st_size), got.size()) << name;
    }
    return got;
  };

  struct Case {
    const char* what;
    std::function<int()> change;
    std::vector<std::pair<const char*, std::string>> after;  // name -> content ("": gone)
  };
  // Every case starts from "Foo" holding "foo", kept by the kernel under
  // "Foo", and "other" holding "other".
  const std::vector<Case> cases = {
      {"unlink under another spelling", [&] { return ::unlink((mp / "FOO").c_str()); },
       {{"Foo", ""}, {"foo", ""}, {"FOO", ""}}},
      {"unlink under the kept spelling", [&] { return ::unlink((mp / "Foo").c_str()); },
       {{"Foo", ""}, {"fOO", ""}}},
      {"rename away under another spelling",
       [&] { return ::rename((mp / "fOO").c_str(), (mp / "Bar").c_str()); },
       {{"Foo", ""}, {"fOO", ""}, {"Bar", "foo"}, {"bar", "foo"}}},
      {"rename away under the kept spelling",
       [&] { return ::rename((mp / "Foo").c_str(), (mp / "Bar").c_str()); },
       {{"Foo", ""}, {"FOO", ""}, {"BAR", "foo"}}},
      {"replaced by a rename over another spelling",
       [&] { return ::rename((mp / "other").c_str(), (mp / "FOO").c_str()); },
       {{"Foo", "other"}, {"foo", "other"}, {"other", ""}}},
      {"replaced by a rename over the kept spelling",
       [&] { return ::rename((mp / "other").c_str(), (mp / "Foo").c_str()); },
       {{"Foo", "other"}, {"FOO", "other"}, {"other", ""}}},
      {"a case-only rename (the kernel finds the same file and does nothing)",
       [&] { return ::rename((mp / "Foo").c_str(), (mp / "FOO").c_str()); },
       {{"Foo", "foo"}, {"FOO", "foo"}}},
      {"a hard link removed by its other name",
       [&] {
         if (::link((mp / "Foo").c_str(), (mp / "Hard").c_str()) != 0) return -1;
         if (ino("hard") != ino("Foo")) return -1;
         return ::unlink((mp / "HARD").c_str());
       },
       {{"Foo", "foo"}, {"foo", "foo"}, {"Hard", ""}, {"hard", ""}}},
      {"the kept spelling removed while a hard link stays",
       [&] {
         if (::link((mp / "Foo").c_str(), (mp / "Hard").c_str()) != 0) return -1;
         return ::unlink((mp / "foo").c_str());
       },
       {{"Foo", ""}, {"Hard", "foo"}, {"HARD", "foo"}}},
      {"a directory made under the kept spelling of a file removed under another, open meanwhile",
       [&] {
         const int fd = ::open((mp / "Foo").c_str(), O_RDONLY);
         if (fd < 0) return -1;
         int r = ::unlink((mp / "FOO").c_str());
         if (r == 0) r = ::mkdir((mp / "Foo").c_str(), 0755);
         if (r == 0) r = ::rmdir((mp / "Foo").c_str());
         ::close(fd);
         return r;
       },
       {{"Foo", ""}, {"foo", ""}}},
  };
  auto listing = [&] {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(mp.path())) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  };
  const auto before = listing();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    make("Foo", "foo");
    make("other", "other");
    ASSERT_EQ(content("Foo"), "foo");
    ASSERT_EQ(content("foo"), "foo");  // another spelling, answered for no time
    ASSERT_EQ(c.change(), 0) << std::strerror(errno);
    for (const auto& [name, want] : c.after) EXPECT_EQ(content(name), want) << name;
    for (const char* name : {"Foo", "other", "Bar", "Hard"}) ::unlink((mp / name).c_str());
    ASSERT_EQ(listing(), before);
  }
}

// The volume keeps no set-ID bits and no file capabilities, so the mount
// can tell the kernel that it clears them itself on write, truncation and
// change of owner (and the kernel stops asking before each of them).
TEST_F(RwMountTest, SetIdBitsAndCapabilitiesAreNeverKept) {
  MountPoint mp(dir_, "m");
  auto m = MountQntfs(image_, mp.path(), "rw");
  ASSERT_EQ(m.exit_code, 0) << m.err;
  const auto path = mp / "tool";
  int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0755);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  struct stat st {};
  for (mode_t mode : {06755, 04755, 02755}) {
    ASSERT_EQ(::fchmod(fd, mode), 0) << std::strerror(errno);
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u) << std::oct << mode;
  }
  EXPECT_EQ(::setxattr(path.c_str(), "security.capability", "\1\0\0\2", 4, 0), -1);
  WriteAt(fd, "#!/bin/sh\n", 0);
  ASSERT_EQ(::ftruncate(fd, 4), 0);
  ASSERT_EQ(::fchown(fd, ::getuid(), ::getgid()), 0) << std::strerror(errno);
  ASSERT_EQ(::fstat(fd, &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(st.st_size, 4);
  ::close(fd);
  char v[8];
  EXPECT_EQ(::getxattr(path.c_str(), "security.capability", v, sizeof v), -1);
  ASSERT_EQ(::mkdir((mp / "shared").c_str(), 0755), 0);
  ASSERT_EQ(::chmod((mp / "shared").c_str(), 02775), 0);
  ASSERT_EQ(::stat((mp / "shared").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07000, 0u);
}

// Extended attributes through the mount: kept in the file's named streams,
// refused as the policy says, removed; ntfs-3g reads the stream after.
TEST_F(RwMountTest, ExtendedAttributesThroughTheMount) {
  {
    MountPoint mp(dir_, "m");
    auto m = MountQntfs(image_, mp.path(), "rw");
    ASSERT_EQ(m.exit_code, 0) << m.err;
    // Extended attributes live in the file's named streams.
    ASSERT_EQ(::setxattr((mp / "hello.txt").c_str(), "user.comment", "kept", 4, XATTR_CREATE), 0)
        << std::strerror(errno);
    EXPECT_EQ(::setxattr((mp / "hello.txt").c_str(), "user.comment", "again", 5, XATTR_CREATE), -1);
    EXPECT_EQ(errno, EEXIST);
    char v[16] = {};
    EXPECT_EQ(::getxattr((mp / "hello.txt").c_str(), "user.comment", v, sizeof v), 4);
    EXPECT_STREQ(v, "kept");
    ASSERT_EQ(::setxattr((mp / "hello.txt").c_str(), "user.gone", "x", 1, 0), 0);
    ASSERT_EQ(::removexattr((mp / "hello.txt").c_str(), "user.gone"), 0) << std::strerror(errno);
    EXPECT_EQ(::getxattr((mp / "hello.txt").c_str(), "user.gone", v, sizeof v), -1);
    EXPECT_EQ(errno, ENODATA);
    EXPECT_EQ(::setxattr((mp / "hello.txt").c_str(), "user.absent", "x", 1, XATTR_REPLACE), -1);
    EXPECT_EQ(errno, ENODATA);
  }
  ASSERT_TRUE(qm::testing::WaitUntilNoProcessHolds(image_));
  ExpectConsistent(image_);
  auto stream = RunCommand({"ntfscat", "-f", "-n", "comment", image_, "hello.txt"});
  EXPECT_EQ(stream.exit_code, 0) << stream.err;
  EXPECT_EQ(stream.out, "kept");
}

// The engine's sysctl leaves from outside, through the mount's control
// attributes (builds made for testing, for the mount's owner): a tunable
// reads as a number, the reports that their handlers make read as text,
// and the diagnostic ring's switch, which has no variable of its own,
// takes a new value through its handler.  A name that is no leaf stays an
// ordinary attribute.
TEST_F(RwMountTest, EngineSysctlLeavesThroughControlAttributes) {
#ifndef QM_TEST_CHANNEL
  GTEST_SKIP() << "control attributes exist only in builds made for testing";
#endif
  MountPoint mp(dir_, "m");
  auto m = MountQntfs(image_, mp.path(), "rw");
  ASSERT_EQ(m.exit_code, 0) << m.err;
  auto get = [&](const std::string& leaf, std::string* out) {
    char buf[8192];
    const ssize_t n = ::getxattr(mp.path().c_str(), ("user.qntfs.sysctl." + leaf).c_str(), buf, sizeof buf);
    if (n < 0) return errno;
    out->assign(buf, static_cast<size_t>(n));
    return 0;
  };
  auto set = [&](const std::string& leaf, const std::string& value) {
    return ::setxattr(mp.path().c_str(), ("user.qntfs.sysctl." + leaf).c_str(), value.data(), value.size(), 0) == 0
               ? 0
               : errno;
  };
  std::string v;
  ASSERT_EQ(get("journal", &v), 0) << std::strerror(errno);
  EXPECT_EQ(v, "2047");
  // Some journal work to report on.
  int fd = ::open((mp / "dir/data.bin").c_str(), O_RDWR);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  WriteAt(fd, Pattern(300000, 7), 50000);
  EXPECT_EQ(::fsync(fd), 0) << std::strerror(errno);
  ::close(fd);

  ASSERT_EQ(get("journal_wal_callers", &v), 0) << std::strerror(errno);
  for (const std::string& line : qm::testing::NonEmptyLines(v)) {
    char kind = 0;
    unsigned count = 0;
    unsigned long long first = 0, second = 0;
    EXPECT_EQ(std::sscanf(line.c_str(), "%c %u 0x%llx 0x%llx", &kind, &count, &first, &second), 4) << line;
    EXPECT_GT(count, 0u) << line;
  }
  EXPECT_EQ(v.find('\0'), std::string::npos) << "a report reads as text, without its terminator";
  ASSERT_EQ(get("journal_busy", &v), 0) << std::strerror(errno);
  EXPECT_EQ(v.rfind("kind n maxcap maxms gto ovf\nsync ", 0), 0u) << v;
  EXPECT_NE(v.find("\nfsync "), std::string::npos) << v;

  ASSERT_EQ(get("journal_jdiag", &v), 0);
  EXPECT_EQ(v, "0");
  ASSERT_EQ(set("journal_jdiag", "1"), 0) << "the switch takes a value through its handler";
  ASSERT_EQ(get("journal_jdiag", &v), 0);
  EXPECT_EQ(v, "1");
  ASSERT_EQ(set("journal_jdiag", "0"), 0);
  ASSERT_EQ(get("journal_jdiag_ring", &v), 0);
  EXPECT_EQ(v.size(), 8u) << "a ring that is off reads as its header";

  EXPECT_EQ(set("journal_busy", "1"), EPERM) << "a report takes no value";
  EXPECT_EQ(get("no_such_leaf", &v), ENODATA);
}

}  // namespace
}  // namespace qm::mounttest::module_rw_mount_test
