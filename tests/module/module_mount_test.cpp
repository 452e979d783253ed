// mount.qntfs at the mount level: what the mount looks like, the admission
// of hibernated, dirty and unreplayed volumes with their codes and texts,
// bad input (a hostile image, a vanished device, over-long names, offsets
// past the end), the control attributes and who may use them, offloaded
// reads against the volume's own, and a clean teardown.

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/fskit/fuse/fuse_heap.h"
#include "tests/module/mount_util.h"
#include "tests/support/test_support.h"

extern char** environ;

namespace qm::mounttest::module_mount_test {
namespace {

namespace fs = std::filesystem;
using qm::testing::RunCommand;
using qm::testing::TempDir;

class MountTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why = MountUnavailable();
    if (!why.empty()) GTEST_SKIP() << why;
  }
  TempDir dir_;
};

std::string ReadAll(const std::string& path) { return qm::testing::ReadFile(path); }

std::string Sha(const std::string& path) { return qm::testing::Sha256Hex(ReadAll(path)); }


// The MFT record number of a path, from the reader's own tool.
uint64_t RecordOf(const std::string& image, const std::string& path) {
  auto r = RunCommand({Rdr(), "stat", image, path});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  auto at = r.out.find("reference 0x");
  if (at == std::string::npos) return 0;
  return std::stoull(r.out.substr(at + 12, 16), nullptr, 16) & 0xFFFFFFFFFFFFull;
}

// Runs the forge tool once for each edit (its arguments), in order.
void Forge(const std::vector<std::vector<std::string>>& edits) {
  for (const auto& args : edits) {
    std::vector<std::string> argv = {qm::testing::ForgePath()};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = RunCommand(argv);
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }
}

// A directory's names; a listing that fails (or, with `err`, its errno)
// fails the test.
std::vector<std::string> ListDir(const std::string& path, int* err = nullptr) {
  std::vector<std::string> names;
  DIR* d = ::opendir(path.c_str());
  if (err) {
    *err = d == nullptr ? errno : 0;
  } else {
    EXPECT_NE(d, nullptr) << path;
  }
  if (d == nullptr) return names;
  errno = 0;
  while (dirent* e = ::readdir(d)) names.push_back(e->d_name);
  const int end = errno;
  if (err) {
    *err = end;
  } else {
    EXPECT_EQ(end, 0) << path;
  }
  ::closedir(d);
  return names;
}

// The image offset of the root's index entry for $Extend (its file
// reference), found in the raw image: the entry whose key names "$Extend"
// and whose reference is record 11.
uint64_t ExtendEntryOffset(const std::string& image) {
  const std::string bytes = qm::testing::ReadFile(image);
  const std::string name("$\0E\0x\0t\0e\0n\0d\0", 14);
  for (size_t at = bytes.find(name); at != std::string::npos; at = bytes.find(name, at + 1)) {
    if (at < 82 || bytes[at - 2] != 7) continue;
    const size_t entry = at - 66 - 16;
    uint64_t ref = 0;
    for (int i = 0; i < 6; i++) ref |= static_cast<uint64_t>(static_cast<uint8_t>(bytes[entry + i])) << (8 * i);
    if (ref == 11) return entry;
  }
  return 0;
}

TEST_F(MountTest, AReadOnlyMountWithTheVolumesFigures) {
  MountPoint mp(dir_, "m");
  const std::string image = qm::testing::FixturePath("plain");
  auto r = MountQntfs(image, mp.path());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::ifstream info("/proc/self/mountinfo");
  std::string line, mine;
  while (std::getline(info, line)) {
    if (line.find(" " + mp.path() + " ") != std::string::npos) mine = line;
  }
  for (const char* want : {" ro,nosuid,nodev", "fuse.qntfs " , "default_permissions", "max_read=1048576"}) {
    EXPECT_NE(mine.find(want), std::string::npos) << want << " in " << mine;
  }
  EXPECT_EQ(mine.find("allow_other"), std::string::npos);

  struct statvfs sv {};
  ASSERT_EQ(::statvfs(mp.path().c_str(), &sv), 0);
  EXPECT_EQ(sv.f_bsize, 4096u);
  EXPECT_EQ(sv.f_namemax, 255u);
  EXPECT_GT(sv.f_blocks, sv.f_bfree);
  // All of the 16 MiB device but the backup boot sector's cluster.
  EXPECT_LE(static_cast<uint64_t>(sv.f_blocks) * sv.f_frsize, 16ull << 20);
  EXPECT_GE(static_cast<uint64_t>(sv.f_blocks) * sv.f_frsize, (16ull << 20) - 4096);

  const auto& manifest = qm::testing::Manifest("plain");
  for (const char* p : {"hello.txt", "dir/data.bin", "dir/small.txt"}) {
    const auto* e = qm::testing::ManifestEntry(manifest, p);
    ASSERT_NE(e, nullptr) << p;
    EXPECT_EQ(Sha(mp / p), (*e)["sha256"].get<std::string>()) << p;
    struct stat st {};
    ASSERT_EQ(::stat((mp / p).c_str(), &st), 0);
    EXPECT_EQ(static_cast<uint64_t>(st.st_size), (*e)["size"].get<uint64_t>());
    EXPECT_EQ(st.st_uid, ::getuid());  // "unknown" owner: the mount's owner
  }
  // Every change is refused.
  EXPECT_EQ(::open((mp / "hello.txt").c_str(), O_WRONLY), -1);
  EXPECT_EQ(errno, EROFS);
  EXPECT_EQ(::mkdir((mp / "new").c_str(), 0755), -1);
  EXPECT_EQ(errno, EROFS);
  EXPECT_EQ(::setxattr((mp / "hello.txt").c_str(), "user.x", "1", 1, 0), -1);
  EXPECT_EQ(errno, EROFS);
}

TEST_F(MountTest, AdmissionOfVolumeStates) {
  // A copy of plain whose $LogFile cannot be read.
  const std::string unreadable = qm::testing::ScratchImage("plain", dir_);
  auto f = RunCommand({qm::testing::ForgePath(), "log", unreadable, "no-restart"});
  ASSERT_EQ(f.exit_code, 0) << f.err;
  const std::string zeros = dir_.Join("zeros.img");
  ASSERT_EQ(RunCommand({"truncate", "-s", "8M", zeros}).exit_code, 0);
  // A copy of plain cut in half.
  const std::string cut = dir_.Join("cut.img");
  qm::testing::CopySparse(qm::testing::FixturePath("plain"), cut);
  ASSERT_EQ(RunCommand({"truncate", "-s", "8M", cut}).exit_code, 0);

  struct Case {
    std::string image;
    std::string options;
    bool mounts;
    std::vector<std::string> stderr_has;
  } cases[] = {
      {qm::testing::FixturePath("hiber"), "", true, {}},
      {qm::testing::FixturePath("hiber-short"), "", true, {}},
      {qm::testing::FixturePath("hiber-wake"), "", true, {}},
      {qm::testing::FixturePath("hiber"), "rw", false,
       {"mount.qntfs: refusing a mount load: ",
        "; it can be mounted read-only; to write, start Windows and shut it down fully (no "
        "hibernation, Fast Startup off) (MD-F150)",
        "could not be loaded: Read-only file system\n"}},
      {qm::testing::FixturePath("forged/dirty"), "", false,
       {"mount.qntfs: refusing a mount load: ",
        "; repair it with fsck.qntfs -y (or fsck_quillmere -y), which replays the journal, then "
        "mount again (MD-F101)",
        "needs repair before it can be mounted: run fsck.qntfs -y "}},
      {qm::testing::FixturePath("forged/replay"), "ro", false,
       {"mount.qntfs: refusing a mount load: ", "(MD-F101)", "run fsck.qntfs -y "}},
      {unreadable, "", false, {"mount.qntfs: refusing a mount load: ", "(MD-F101)"}},
      {zeros, "", false, {"is not recognized as NTFS"}},
      // Read-only, a volume cut short reads what is there (fsck_keep_test); written, it would lose the rest.
      {cut, "rw", false,
       {"is shorter than its boot sector claims (8388608 bytes; the volume needs ", "it is not mounted read-write"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.image + " -o " + c.options);
    MountPoint mp(dir_, "m");
    auto r = MountQntfs(c.image, mp.path(), c.options);
    if (c.mounts) {
      EXPECT_EQ(r.exit_code, 0) << r.err;
      EXPECT_TRUE(IsMounted(mp.path()));
      EXPECT_TRUE(fs::exists(mp / "Users/readme.txt"));
    } else {
      EXPECT_EQ(r.exit_code, 32) << r.err;
      EXPECT_FALSE(IsMounted(mp.path()));
      for (const auto& s : c.stderr_has) EXPECT_NE(r.err.find(s), std::string::npos) << s << "\n" << r.err;
    }
    if (c.mounts && c.image.find("/hiber.img") != std::string::npos) {
      EXPECT_NE(r.err.find("mount.qntfs: mounting read-only: "), std::string::npos) << r.err;
    }
  }
}

// What a refused mount tells the user to do works: after fsck_quillmere -y
// the volume whose journal needs a replay, or whose dirty flag is set,
// mounts.
TEST_F(MountTest, TheAdviceOfARefusedMountWorks) {
  const std::string checker = std::string(QM_BUILD_DIR_FOR_TESTS) + "/fsck/fsck_quillmere";
  for (const std::string name : {"replay", "dirty"}) {
    SCOPED_TRACE(name);
    const std::string image = dir_.Join(name + ".img");
    qm::testing::CopySparse(qm::testing::FixturePath("forged/" + name), image);
    MountPoint mp(dir_, "m");
    auto refused = MountQntfs(image, mp.path());
    EXPECT_EQ(refused.exit_code, 32) << refused.err;
    EXPECT_NE(refused.err.find("fsck_quillmere -y"), std::string::npos) << refused.err;
    auto repaired = RunCommand({checker, "-y", image});
    EXPECT_EQ(repaired.exit_code, 0) << repaired.out << repaired.err;
    auto m = MountQntfs(image, mp.path());
    ASSERT_EQ(m.exit_code, 0) << m.err;
    EXPECT_FALSE(ReadAll(mp / "hello.txt").empty());
  }
}

TEST_F(MountTest, BadRequestsGetCleanErrors) {
  MountPoint mp(dir_, "m");
  ASSERT_EQ(MountQntfs(qm::testing::FixturePath("rich"), mp.path()).exit_code, 0);
  struct stat st {};
  EXPECT_EQ(::stat((mp / std::string(300, 'x')).c_str(), &st), -1);
  EXPECT_EQ(errno, ENAMETOOLONG);
  EXPECT_EQ(::stat((mp / "plain/no-such-file").c_str(), &st), -1);
  EXPECT_EQ(errno, ENOENT);

  int fd = ::open((mp / "plain/size-4097.bin").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  char buf[8192];
  EXPECT_EQ(::pread(fd, buf, sizeof buf, 1ll << 40), 0);
  EXPECT_EQ(::pread(fd, buf, sizeof buf, 4096), 1);  // never past the end of the data
  EXPECT_EQ(::pread(fd, buf, sizeof buf, -1), -1);
  ::close(fd);

  char v[16];
  EXPECT_EQ(::getxattr((mp / "streams/file.txt").c_str(), "trusted.small", v, sizeof v), -1);
  EXPECT_EQ(errno, EOPNOTSUPP);  // only "user." names are the volume's
  EXPECT_EQ(::getxattr((mp / "streams/file.txt").c_str(), "user.small", v, 2), -1);
  EXPECT_EQ(errno, ERANGE);
  EXPECT_EQ(::getxattr((mp / "streams/file.txt").c_str(), (std::string("user.") + std::string(250, 'y')).c_str(), v, sizeof v), -1);
  EXPECT_EQ(errno, ENODATA);
  // An offline file's data is refused, not invented.
  EXPECT_THROW(ReadAll(mp / "reparse/offline-dedup"), std::exception);
  // The mount is still there and answers.
  EXPECT_TRUE(fs::exists(mp / "plain/text.txt"));
  EXPECT_EQ(ReadAll(mp / "reparse/target.txt").size(), 12u);
}

TEST_F(MountTest, HostileImageNeverBringsTheMountDown) {
  const std::string image = qm::testing::ScratchImage("rich", dir_);
  // A directory with a wild attribute offset, a file torn on disk, a record
  // marked bad, one with an impossible size in use, a file whose name index
  // points at a record that claims to be another.
  const std::vector<std::vector<std::string>> edits = {
      {"corrupt", image, std::to_string(RecordOf(image, "dir2000")), "attrs-offset", "0xFFF0"},
      {"tear", image, std::to_string(RecordOf(image, "plain/text.txt"))},
      {"corrupt", image, std::to_string(RecordOf(image, "plain/size-65537.bin")), "magic", "BAAD"},
      {"corrupt", image, std::to_string(RecordOf(image, "compressed/text.txt")), "bytes-in-use", "0xFFFFFF"},
      {"corrupt", image, std::to_string(RecordOf(image, "sparse/islands.bin")), "record-number", "7"},
      {"corrupt", image, std::to_string(RecordOf(image, "deep")), "sequence", "0"},
  };
  ASSERT_NO_FATAL_FAILURE(Forge(edits));
  MountPoint mp(dir_, "m");
  auto m = MountQntfs(image, mp.path());
  ASSERT_EQ(m.exit_code, 0) << m.err;
  // Walk everything, reading every file and every attribute; errors are
  // fine, a crash or a hang is not.
  auto w = RunCommand({"timeout", "300", "python3", "-c",
                       "import os,sys\n"
                       "n=0\n"
                       "for d,ds,fs in os.walk(sys.argv[1]):\n"
                       "  for x in ds+fs:\n"
                       "    p=os.path.join(d,x)\n"
                       "    try:\n"
                       "      os.lstat(p); os.listxattr(p, follow_symlinks=False)\n"
                       "      if os.path.isfile(p) and not os.path.islink(p): open(p,'rb').read()\n"
                       "      n+=1\n"
                       "    except OSError: pass\n"
                       "print(n)\n",
                       mp.path()});
  ASSERT_EQ(w.exit_code, 0) << w.err;
  // Entries whose records cannot be read are still listed and answer EIO;
  // everything else stays reachable.
  EXPECT_THROW(ReadAll(mp / "plain/text.txt"), std::exception);  // the torn record
  EXPECT_THROW(ReadAll(mp / "plain/size-65537.bin"), std::exception);  // marked bad
  struct stat st {};
  EXPECT_EQ(::stat((mp / "deep").c_str(), &st), -1);  // a record of another generation
  EXPECT_EQ(errno, EIO);
  auto top = ListDir(mp.path());
  for (const char* name : {"deep", "dir2000", "names", "plain", "times"}) {
    EXPECT_NE(std::find(top.begin(), top.end(), name), top.end()) << name;
  }
  EXPECT_EQ(::stat((mp / "names/unicode").c_str(), &st), 0);
  EXPECT_TRUE(IsMounted(mp.path()));
  EXPECT_EQ(ReadAll(mp / "plain/size-4097.bin").size(), 4097u);
}

// One damaged entry costs that entry, never its directory: a listing is
// whole or fails, and never ends early as if complete (the C library takes
// ENOENT from a listing for its end).
TEST_F(MountTest, OneDamagedEntryCostsOnlyItself) {
  const std::string image = qm::testing::ScratchImage("rich", dir_);
  const uint64_t extend = ExtendEntryOffset(image);
  ASSERT_NE(extend, 0u);
  ASSERT_LT((extend + 2) % 512, 509u);  // the bytes changed are not a sector's check value
  const std::vector<std::vector<std::string>> edits = {
      // $STANDARD_INFORMATION of one file among 2,000 given an unknown type.
      {"corrupt", image, std::to_string(RecordOf(image, "dir2000/entry-0100.txt")), "u32@56", "0x800010"},
      // A file whose record no longer matches its index entry's sequence number.
      {"corrupt", image, std::to_string(RecordOf(image, "plain/size-700.bin")), "sequence", "0x77"},
      // The root's entry for $Extend pointing past the end of $MFT.
      {"set-field", image, "--offset", std::to_string(extend + 2), "--bytes", "ffff"},
  };
  ASSERT_NO_FATAL_FAILURE(Forge(edits));
  MountPoint mp(dir_, "m");
  auto m = MountQntfs(image, mp.path(), "ro");
  ASSERT_EQ(m.exit_code, 0) << m.err;
  const auto& manifest = qm::testing::Manifest("rich");
  struct Case {
    std::string dir;
    std::string damaged;
  } cases[] = {
      {"dir2000", "entry-0100.txt"},
      {"plain", "size-700.bin"},
      {"", "$Extend"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir);
    int err = -1;
    auto names = ListDir(c.dir.empty() ? mp.path() : mp / c.dir, &err);
    EXPECT_EQ(err, 0);
    // Every name the directory had is there, the damaged one too.
    size_t had = 0;
    for (const auto& e : manifest["entries"]) {
      const std::string p = e["path"].get<std::string>();
      const std::string prefix = c.dir.empty() ? "" : c.dir + "/";
      if (p.compare(0, prefix.size(), prefix) != 0 || p.find('/', prefix.size()) != std::string::npos) continue;
      ++had;
      EXPECT_NE(std::find(names.begin(), names.end(), p.substr(prefix.size())), names.end()) << p;
    }
    EXPECT_GT(had, 0u);
    EXPECT_NE(std::find(names.begin(), names.end(), c.damaged), names.end());
    struct stat st {};
    EXPECT_EQ(::lstat(((c.dir.empty() ? mp.path() : mp / c.dir) + "/" + c.damaged).c_str(), &st), -1);
    EXPECT_EQ(errno, EIO);
  }
  // What lies below the root's damaged entry still opens.
  EXPECT_EQ(ReadAll(mp / "plain/size-4097.bin").size(), 4097u);
  EXPECT_EQ(ListDir(mp / "deep").size(), 3u);
}

TEST_F(MountTest, AVanishedDeviceGivesErrorsAndStillUnmounts) {
  const std::string image = qm::testing::ScratchImage("plain", dir_);
  MountPoint mp(dir_, "m");
  ASSERT_EQ(MountQntfs(image, mp.path()).exit_code, 0);
  EXPECT_EQ(ReadAll(mp / "hello.txt").empty(), false);
  ASSERT_EQ(::truncate(image.c_str(), 0), 0);  // the device is gone
  EXPECT_THROW(ReadAll(mp / "dir/data.bin"), std::exception);
  struct stat st {};
  (void)::stat((mp / "dir").c_str(), &st);  // answers or fails; never hangs
  Unmount(mp.path());
  EXPECT_FALSE(IsMounted(mp.path()));
}

TEST_F(MountTest, ControlAttributesForTheOwnerOnly) {
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);  // another user must reach the mount point
  MountPoint mp(dir_, "m");
  ASSERT_EQ(MountQntfs(qm::testing::FixturePath("plain"), mp.path(), "allow_other").exit_code, 0);
  char buf[16384];
  ssize_t n = ::getxattr(mp.path().c_str(), "user.qntfs.stats", buf, sizeof buf);
  ASSERT_GT(n, 0);
  std::string stats(buf, static_cast<size_t>(n));
  EXPECT_EQ(stats.rfind("probe 1\nload 1\nunload 0\nactivate 1\n", 0), 0u) << stats;
  EXPECT_NE(stats.find("\nitems "), std::string::npos);
  EXPECT_NE(stats.find("\ncode_MD-F101 "), std::string::npos);
  ssize_t l = ::listxattr(mp.path().c_str(), buf, sizeof buf);
  EXPECT_EQ(std::string(buf, static_cast<size_t>(std::max<ssize_t>(l, 0))).find("qntfs"), std::string::npos);
  // The reset is a write: the read-only mount refuses it in the kernel.
  EXPECT_EQ(::setxattr(mp.path().c_str(), "user.qntfs.reset", "", 0, 0), -1);
  EXPECT_EQ(errno, EROFS);

  // Another user reads an ordinary attribute of that name: there is none.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) _exit(2);
    char b[16384];
    ssize_t r = ::getxattr(mp.path().c_str(), "user.qntfs.stats", b, sizeof b);
    if (r >= 0) _exit(3);
    if (errno != ENODATA) _exit(4);
    r = ::getxattr(mp.path().c_str(), "user.qntfs.tune", b, sizeof b);
    _exit(r < 0 && errno == ENODATA ? 0 : 5);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(MountTest, OffloadedReadsMatchTheVolumesOwn) {
  MountPoint a(dir_, "a"), b(dir_, "b");
  const std::string image = qm::testing::FixturePath("rich");
  ASSERT_EQ(MountQntfs(image, a.path()).exit_code, 0);
  ASSERT_EQ(MountQntfs(image, b.path(), "offload=0").exit_code, 0);
  for (const char* p : {"plain/size-4097.bin", "plain/size-3145735.bin", "plain/size-1048589.bin",
                        "sparse/hole-10m.bin", "sparse/islands.bin", "compressed/text.txt",
                        "compressed/mixed.bin", "reparse/wof-1.bin", "plain/size-0.bin"}) {
    SCOPED_TRACE(p);
    std::string x = ReadAll(a / p), y = ReadAll(b / p);
    EXPECT_EQ(x.size(), y.size());
    EXPECT_TRUE(x == y);
    const auto* e = qm::testing::ManifestEntry(qm::testing::Manifest("rich"), p);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(qm::testing::Sha256Hex(x), (*e)["sha256"].get<std::string>());
  }
}

// The value of one line ("name value") of the root's statistics text.
uint64_t StatLine(const std::string& root, const std::string& name) {
  char buf[16384];
  ssize_t n = ::getxattr(root.c_str(), "user.qntfs.stats", buf, sizeof buf);
  EXPECT_GT(n, 0) << std::strerror(errno);
  if (n <= 0) return ~0ull;
  std::string text = "\n" + std::string(buf, static_cast<size_t>(n));
  auto at = text.find("\n" + name + " ");
  EXPECT_NE(at, std::string::npos) << name;
  if (at == std::string::npos) return ~0ull;
  return std::stoull(text.substr(at + name.size() + 2));
}

// A directory's names with the types the listing gives (d_type).
std::map<std::string, unsigned char> ListTypes(const std::string& path) {
  std::map<std::string, unsigned char> types;
  DIR* d = ::opendir(path.c_str());
  EXPECT_NE(d, nullptr) << path;
  if (d == nullptr) return types;
  while (dirent* e = ::readdir(d)) types[e->d_name] = e->d_type;
  ::closedir(d);
  return types;
}

// A caller that walks names only (no attribute of a listed entry asked yet)
// gets names and types: from the index where it settles the type, so that a
// directory of long files costs no record, and from the record otherwise
// (links, junctions, short files that may be Finder links).  The types are
// the ones the entries' attributes give.
TEST_F(MountTest, AWalkByNamesGetsTheTypesWithoutTheRecords) {
  MountPoint mp(dir_, "m");
  ASSERT_EQ(MountQntfs(qm::testing::FixturePath("rich"), mp.path()).exit_code, 0);
  // The walk runs on threads of its own: this one asks for attributes (the
  // statistics are an extended attribute).
  std::map<std::string, std::map<std::string, unsigned char>> listed;
  auto walk = [&](const std::string& d) { std::thread([&] { listed[d] = ListTypes(mp / d); }).join(); };
  const uint64_t prefetched = StatLine(mp.path(), "prefetch_records");
  walk("sparse");
  EXPECT_EQ(listed["sparse"].size(), 5u);
  EXPECT_EQ(StatLine(mp.path(), "prefetch_records"), prefetched);  // long files: no record read
  for (const char* d : {"reparse", "streams", "dir2000"}) walk(d);
  EXPECT_EQ(listed["dir2000"].size(), 2002u);
  EXPECT_EQ(listed["reparse"]["sym-rel-file"], DT_LNK);
  EXPECT_EQ(listed["reparse"]["targetdir"], DT_DIR);
  EXPECT_EQ(listed["reparse"]["wof-1.bin"], DT_REG);
  EXPECT_EQ(listed["streams"]["finder-link"], DT_LNK);
  EXPECT_EQ(listed["sparse"]["hole-10m.bin"], DT_REG);
  for (const auto& [d, types] : listed) {
    for (const auto& [name, type] : types) {
      if (name == "." || name == "..") continue;
      struct stat st {};
      ASSERT_EQ(::lstat((mp / (d + "/" + name)).c_str(), &st), 0) << d << "/" << name;
      EXPECT_EQ(type, IFTODT(st.st_mode)) << d << "/" << name;
    }
  }
}

// Listings for a caller that looks at entries carry their attributes
// (readdirplus): statting what was listed asks the volume nothing, hard
// links listed under several names are one inode, a listed file is found by
// its name when it is opened, and the kernel lists a directory again by
// itself, except one it keeps names alone of.
TEST_F(MountTest, ListedEntriesNeedNoLookupAndStillServeEverything) {
  MountPoint mp(dir_, "m");
  const std::string image = qm::testing::FixturePath("rich");
  ASSERT_EQ(MountQntfs(image, mp.path()).exit_code, 0);
  const auto& manifest = qm::testing::Manifest("rich");
  // A walker by names lists "plain" first, on a thread of its own.
  std::thread([&] { ListDir(mp / "plain"); }).join();
  // Reading the statistics (an extended attribute) makes this thread a
  // caller that looks at entries.
  (void)StatLine(mp.path(), "lookup");
  auto top = ListDir(mp.path());
  for (const char* want : {".", "..", "links", "plain"}) {
    EXPECT_NE(std::find(top.begin(), top.end(), want), top.end()) << want;
  }
  auto links = ListDir(mp / "links");
  auto plain = ListDir(mp / "plain");
  ListDir(mp / "links/other");
  // Counts from here on; reading the statistics asks the volume nothing.
  const uint64_t lookups = StatLine(mp.path(), "lookup");
  const uint64_t getattrs = StatLine(mp.path(), "getattr");
  const uint64_t enumerates = StatLine(mp.path(), "enumerate");
  const uint64_t misses = StatLine(mp.path(), "lookup_miss");

  // Names and attributes straight from the listings.
  size_t files = 0;
  for (const auto& n : plain) {
    if (n == "." || n == "..") continue;
    const auto* e = qm::testing::ManifestEntry(manifest, "plain/" + n);
    ASSERT_NE(e, nullptr) << n;
    struct stat st {};
    ASSERT_EQ(::lstat((mp / ("plain/" + n)).c_str(), &st), 0) << n;
    EXPECT_TRUE(S_ISREG(st.st_mode)) << n;
    EXPECT_EQ(static_cast<uint64_t>(st.st_size), (*e)["size"].get<uint64_t>()) << n;
    ++files;
  }
  EXPECT_GE(files, 18u);
  struct stat a {}, b {}, c {};
  ASSERT_EQ(::lstat((mp / "links/pair-a.txt").c_str(), &a), 0);
  ASSERT_EQ(::lstat((mp / "links/pair-b.txt").c_str(), &b), 0);
  ASSERT_EQ(::lstat((mp / "links/other/pair-c.txt").c_str(), &c), 0);
  EXPECT_EQ(a.st_ino, b.st_ino);
  EXPECT_EQ(a.st_ino, c.st_ino);
  EXPECT_EQ(a.st_nlink, 3u);
  EXPECT_EQ(StatLine(mp.path(), "lookup"), lookups);
  EXPECT_EQ(StatLine(mp.path(), "getattr"), getattrs);
  // Nothing changes on a read-only mount: the kernel lists again by itself.
  EXPECT_EQ(ListDir(mp / "plain"), plain);
  EXPECT_EQ(StatLine(mp.path(), "enumerate"), enumerates);

  // Names outside the volume's namespace are answered without the volume;
  // "user." names, opening and reading find the listed file by its name.
  char v[64];
  EXPECT_EQ(::lgetxattr((mp / "links/pair-b.txt").c_str(), "security.selinux", v, sizeof v), -1);
  EXPECT_EQ(errno, EOPNOTSUPP);
  EXPECT_EQ(StatLine(mp.path(), "lookup"), lookups);
  EXPECT_EQ(::getxattr((mp / "links/pair-b.txt").c_str(), "user.none", v, sizeof v), -1);
  EXPECT_EQ(errno, ENODATA);
  for (const char* p : {"links/pair-b.txt", "links/pair-a.txt", "plain/size-4097.bin",
                        "plain/size-0.bin"}) {
    const auto* e = qm::testing::ManifestEntry(manifest, p);
    ASSERT_NE(e, nullptr) << p;
    EXPECT_EQ(Sha(mp / p), (*e)["sha256"].get<std::string>()) << p;
  }
  EXPECT_GE(StatLine(mp.path(), "lookup"), lookups + 1);
  EXPECT_EQ(StatLine(mp.path(), "lookup_miss"), misses);
}

// A caller that looks up the directories of a listing before it opens any
// of them (du) looks at every entry: its next listings carry attributes, so
// statting what they list costs no lookup per name.
TEST_F(MountTest, AWalkThatStatsEveryEntryGetsListingsWithAttributes) {
  MountPoint mp(dir_, "m");
  ASSERT_EQ(MountQntfs(qm::testing::FixturePath("rich"), mp.path()).exit_code, 0);
  // The walk runs on a thread of its own: this one reads the statistics (an
  // extended attribute, which makes a caller a looker by itself).
  const uint64_t lookups = StatLine(mp.path(), "lookup");
  size_t files = 0;
  std::thread([&] {
    ListDir(mp.path());
    struct stat st {};
    for (const char* d : {"links", "plain"}) {
      ASSERT_EQ(::lstat((mp / d).c_str(), &st), 0) << d;
    }
    for (const auto& n : ListDir(mp / "plain")) {
      if (n == "." || n == "..") continue;
      ASSERT_EQ(::lstat((mp / ("plain/" + n)).c_str(), &st), 0) << n;
      ++files;
    }
  }).join();
  EXPECT_GE(files, 18u);
  EXPECT_EQ(StatLine(mp.path(), "lookup"), lookups + 2);  // the two directories alone
}

// mount.qntfs in the foreground with its log (standard error) read back.
class ForegroundMount {
 public:
  // Starts the helper on the image and reads its log until it is mounted.
  // `env` changes the environment: "NAME=value" sets, "NAME" removes.
  bool Start(const std::string& image, const std::string& mountpoint,
             const std::vector<std::string>& env = {}) {
    int err_pipe[2];
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, err_pipe[1], 2);
    std::string helper = MountHelper(), img = image, mp = mountpoint, opt = "-o", val = "foreground";
    char* argv[] = {helper.data(), img.data(), mp.data(), opt.data(), val.data(), nullptr};
    std::vector<std::string> vars;
    for (const auto& v : env) {
      if (v.find('=') != std::string::npos) vars.push_back(v);
    }
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string name = std::string(*e).substr(0, std::string(*e).find('='));
      const bool changed = std::any_of(env.begin(), env.end(), [&](const std::string& v) {
        return v.substr(0, v.find('=')) == name;
      });
      if (!changed) vars.push_back(*e);
    }
    std::vector<char*> envp;
    for (auto& v : vars) envp.push_back(v.data());
    envp.push_back(nullptr);
    const bool spawned = posix_spawn(&pid_, helper.c_str(), &fa, nullptr, argv, envp.data()) == 0;
    posix_spawn_file_actions_destroy(&fa);
    ::close(err_pipe[1]);
    fd_ = err_pipe[0];
    return spawned && ReadUntil("mounted on " + mountpoint);
  }
  // Reads the log until it holds `what` (false at its end).
  bool ReadUntil(const std::string& what) {
    char b[4096];
    while (log_.find(what) == std::string::npos) {
      ssize_t n = ::read(fd_, b, sizeof b);
      if (n <= 0) return false;
      log_.append(b, static_cast<size_t>(n));
    }
    return true;
  }
  // Reads the log to its end and waits for the helper: its wait status.
  int Finish() {
    ReadUntil("\x01never");
    ::close(fd_);
    fd_ = -1;
    int status = 0;
    if (::waitpid(pid_, &status, 0) != pid_) return -1;
    return status;
  }
  ~ForegroundMount() {
    if (fd_ >= 0) ::close(fd_);
  }
  pid_t pid() const { return pid_; }
  const std::string& log() const { return log_; }

 private:
  pid_t pid_ = 0;
  int fd_ = -1;
  std::string log_;
};

// A signal ends the mount even while it is busy (a process keeps a file of
// it open): the helper detaches it, tears the volume down and exits.
TEST_F(MountTest, ASignalEndsABusyMount) {
  MountPoint mp(dir_, "m");
  ForegroundMount helper;
  ASSERT_TRUE(helper.Start(qm::testing::FixturePath("plain"), mp.path())) << helper.log();
  int fd = ::open((mp / "dir/small.txt").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::kill(helper.pid(), SIGTERM), 0);
  const int status = helper.Finish();
  ::close(fd);
  ASSERT_TRUE(WIFEXITED(status)) << helper.log();
  EXPECT_EQ(WEXITSTATUS(status), 0) << helper.log();
  EXPECT_NE(helper.log().find("unmounted from " + mp.path()), std::string::npos) << helper.log();
  EXPECT_FALSE(IsMounted(mp.path()));
}

TEST_F(MountTest, UnmountDeactivatesReclaimsAndUnloads) {
  MountPoint mp(dir_, "m");
  ForegroundMount helper;
  ASSERT_TRUE(helper.Start(qm::testing::FixturePath("plain"), mp.path())) << helper.log();
  const std::string mpath = mp.path();
  EXPECT_EQ(ReadAll(mp / "dir/small.txt").empty(), false);
  struct stat st {};
  EXPECT_EQ(::stat((mp / "dir/data.bin").c_str(), &st), 0);
  Unmount(mpath);
  const int status = helper.Finish();
  const std::string& log = helper.log();
  ASSERT_TRUE(WIFEXITED(status)) << log;
  EXPECT_EQ(WEXITSTATUS(status), 0) << log;
  EXPECT_NE(log.find("unmounted from " + mpath + ": deactivated, "), std::string::npos) << log;
  EXPECT_NE(log.find(" items reclaimed, unloaded"), std::string::npos) << log;
  EXPECT_EQ(log.find("ERROR"), std::string::npos) << log;
}

// Whether a mapping of the process's heap is marked for huge pages.
bool HeapMarkedForHugePages(pid_t pid) {
  std::istringstream smaps(ReadAll("/proc/" + std::to_string(pid) + "/smaps"));
  bool heap = false;
  for (std::string line; std::getline(smaps, line);) {
    if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) && line.find('-') < line.find(' ')) {
      heap = line.size() >= 6 && line.compare(line.size() - 6, 6, "[heap]") == 0;
    } else if (heap && line.rfind("VmFlags:", 0) == 0 && (line + " ").find(" hg ") != std::string::npos) {
      return true;
    }
  }
  return false;
}

// The heap is set up (one arena; large pages where the system gives them on
// request) in the process that was started, which serves the mount with the
// caller's environment as it was (not started over with a setting added);
// a setting of the caller's is kept.
TEST_F(MountTest, TheHeapSetUpKeepsTheCallersMemorySettings) {
  const std::string thp = qm::testing::ReadFile("/sys/kernel/mm/transparent_hugepage/enabled");
  const bool on_request = thp.find("[madvise]") != std::string::npos;
  const struct {
    const char* given;  // the caller's GLIBC_TUNABLES, or none
    bool large;         // whether the serving process asks for large pages
  } cases[] = {
      {nullptr, on_request},
      {"glibc.malloc.tcache_count=5", on_request},
      {"glibc.malloc.hugetlb=0", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given != nullptr ? c.given : "(none)");
    MountPoint mp(dir_, "m");
    ForegroundMount helper;
    const std::string given = std::string("GLIBC_TUNABLES") + (c.given != nullptr ? std::string("=") + c.given : "");
    ASSERT_TRUE(helper.Start(qm::testing::FixturePath("plain"), mp.path(), {given})) << helper.log();
    // The environment the serving process was started with (glibc ends the
    // variable's first setting with a NUL where it parses it, so it is
    // looked at as one string).
    const std::string environment = ReadAll("/proc/" + std::to_string(helper.pid()) + "/environ");
    if (c.given != nullptr) {
      EXPECT_NE(environment.find(given), std::string::npos);
    }
    EXPECT_EQ(environment.find("glibc.malloc.hugetlb=1"), std::string::npos) << "started over";
    EXPECT_FALSE(ReadAll(mp / "dir/small.txt").empty());
    if (qm::fskit::fuse::kGlibcHeap) {  // a sanitizer's allocator has no heap to mark
      EXPECT_EQ(HeapMarkedForHugePages(helper.pid()), c.large);
    }
    Unmount(mp.path());
    const int status = helper.Finish();
    ASSERT_TRUE(WIFEXITED(status)) << helper.log();
    EXPECT_EQ(WEXITSTATUS(status), 0) << helper.log();
  }
}

}  // namespace
}  // namespace qm::mounttest::module_mount_test
