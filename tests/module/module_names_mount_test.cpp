// Names and entry types through real mounts, as the standard tools meet
// them: a listing gives every entry the type lstat gives (so
// `find -type l` finds the symbolic links); names come back exactly as they
// were written, composed or decomposed, and are found in either form; names
// reach NTFS's limit of 255 UTF-16 units (up to 765 bytes of UTF-8, which
// FUSE carries: the kernel's limit for a FUSE name is 1024 bytes); symbolic
// links of every kind cross to and from ntfs-3g in the forms each writes.  Each is
// judged on the read-write mount, on the read-only mount of the same volume
// afterwards, and against ntfs-3g both ways: ntfs-3g reads what we wrote,
// and we read what ntfs-3g wrote.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/module/mount_util.h"
#include "tests/support/test_support.h"

namespace qm::mounttest {
namespace {

using qm::testing::CommandResult;
using qm::testing::RunCommand;
using qm::testing::TempDir;


// Unmounts and waits for the mount's process to let the image go.
void UnmountAndRelease(const MountPoint& mp, const std::string& image) {
  Unmount(mp.path());
  ASSERT_TRUE(qm::testing::WaitUntilNoProcessHolds(image)) << image;
}

void ExpectCheckerAccepts(const std::string& image) {
  auto fsck = RunCommand({Checker(), "-n", "-f", image});
  EXPECT_EQ(fsck.exit_code, 0) << fsck.out << fsck.err;
}

// A read-write ntfs-3g mount (the peer writing).
CommandResult MountNtfs3gRw(const std::string& image, const std::string& mountpoint) {
  return RunCommand({"timeout", "120", "ntfs-3g", image, mountpoint});
}

unsigned char TypeOfMode(mode_t mode) {
  switch (mode & S_IFMT) {
    case S_IFDIR: return DT_DIR;
    case S_IFREG: return DT_REG;
    case S_IFLNK: return DT_LNK;
    case S_IFIFO: return DT_FIFO;
    case S_IFCHR: return DT_CHR;
    case S_IFBLK: return DT_BLK;
    case S_IFSOCK: return DT_SOCK;
    default: return DT_UNKNOWN;
  }
}

// The names of a directory as readdir gives them, dots left out.
std::set<std::string> NamesIn(const std::string& dir) {
  std::set<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  EXPECT_NE(d, nullptr) << dir << ": " << std::strerror(errno);
  if (d == nullptr) return names;
  while (dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.insert(e->d_name);
  }
  ::closedir(d);
  return names;
}

// Walks a tree without following links, checking that every entry's listed
// type is the one lstat gives.  Answers the entries walked.
size_t ExpectListedTypesMatchLstat(const std::string& dir) {
  size_t walked = 0;
  std::vector<std::string> subdirs;
  DIR* d = ::opendir(dir.c_str());
  EXPECT_NE(d, nullptr) << dir << ": " << std::strerror(errno);
  if (d == nullptr) return 0;
  while (dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    const std::string path = dir + "/" + e->d_name;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) continue;  // damage the fixture holds on purpose
    ++walked;
    EXPECT_EQ(static_cast<int>(e->d_type), static_cast<int>(TypeOfMode(st.st_mode))) << path;
    if (S_ISDIR(st.st_mode)) subdirs.push_back(path);
  }
  ::closedir(d);
  for (const auto& s : subdirs) walked += ExpectListedTypesMatchLstat(s);
  return walked;
}

std::set<std::string> FindLinks(const std::string& root) {
  auto r = RunCommand({"find", root, "-type", "l", "-printf", "%P\n"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  auto lines = qm::testing::NonEmptyLines(r.out);
  return {lines.begin(), lines.end()};
}

// A file's bytes, or what refused them.
std::string ContentOrError(const std::string& path) {
  try {
    return qm::testing::ReadFile(path);
  } catch (const std::exception&) {
    return std::string("error: ") + std::strerror(errno);
  }
}

void WriteFileAt(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary);
  ASSERT_TRUE(out.good()) << path;
  out << data;
}

class NamesMountTest : public ScratchImageMountTest {};

// Symbolic links were listed as regular files, so
// `find -type l` found none.  Links of every kind (to a file, a directory,
// an absolute path, nothing), short and long files, and the rich fixture's
// reparse points, Finder links and Interix files: listed as lstat types them.
TEST_F(NamesMountTest, ListedTypesAreTheTypesLstatGives) {
  const std::set<std::string> links = {"link-file", "link-dir", "link-abs", "link-dangling",
                                       "d/link-up", "link-long"};
  {
    MountPoint mp(dir_, "rw");
    auto m = MountQntfs(image_, mp.path(), "rw");
    ASSERT_EQ(m.exit_code, 0) << m.err;
    ASSERT_EQ(::mkdir((mp / "d").c_str(), 0755), 0) << std::strerror(errno);
    WriteFileAt(mp / "small.txt", "ten bytes\n");
    WriteFileAt(mp / "empty", "");
    WriteFileAt(mp / "big.bin", std::string(5000, 'b'));
    ASSERT_EQ(::symlink("small.txt", (mp / "link-file").c_str()), 0) << std::strerror(errno);
    ASSERT_EQ(::symlink("d", (mp / "link-dir").c_str()), 0);
    ASSERT_EQ(::symlink("/usr/include", (mp / "link-abs").c_str()), 0);
    ASSERT_EQ(::symlink("nowhere", (mp / "link-dangling").c_str()), 0);
    ASSERT_EQ(::symlink("../small.txt", (mp / "d/link-up").c_str()), 0);
    ASSERT_EQ(::symlink(std::string(1000, 'x').c_str(), (mp / "link-long").c_str()), 0);
    EXPECT_GE(ExpectListedTypesMatchLstat(mp.path()), 9u);
    EXPECT_EQ(FindLinks(mp.path()), links);
    UnmountAndRelease(mp, image_);
  }
  ExpectCheckerAccepts(image_);
  for (const char* options : {"rw", ""}) {
    SCOPED_TRACE(*options ? "mounted again read-write" : "mounted read-only");
    MountPoint mp(dir_, "again");
    auto m = MountQntfs(image_, mp.path(), options);
    ASSERT_EQ(m.exit_code, 0) << m.err;
    EXPECT_GE(ExpectListedTypesMatchLstat(mp.path()), 9u);
    EXPECT_EQ(FindLinks(mp.path()), links);
    UnmountAndRelease(mp, image_);
  }
  // What other systems wrote: every entry of the rich fixture, read-write
  // and read-only.
  const std::string rich = qm::testing::ScratchImage("rich", dir_);
  for (const char* options : {"rw", ""}) {
    SCOPED_TRACE(*options ? "rich, read-write" : "rich, read-only");
    MountPoint mp(dir_, "rich");
    auto m = MountQntfs(rich, mp.path(), options);
    ASSERT_EQ(m.exit_code, 0) << m.err;
    EXPECT_GE(ExpectListedTypesMatchLstat(mp.path()), 100u);
    const auto found = FindLinks(mp.path());
    EXPECT_TRUE(found.count("reparse/sym-rel-file")) << "the Windows link is found by find -type l";
    EXPECT_TRUE(found.count("reparse/lx-symlink"));
    UnmountAndRelease(mp, rich);
  }
}

// A tree of names in both normalisation forms, for cp -a and diff -r: no
// name in it is canonically equivalent to another in its directory.
struct NameForms {
  const char* what;
  std::string written;  // as created
  std::string other;    // the same name in the other form
};
const std::vector<NameForms>& FormCases() {
  static const std::vector<NameForms> cases = {
      {"composed", "h\xc3\xa9llo", "he\xcc\x81llo"},
      {"composed with an extension", "caf\xc3\xa9.txt", "cafe\xcc\x81.txt"},
      {"decomposed and composed mixed", "na\xc3\xafve-" "e\xcc\x81t\xc3\xa9", "na\xc3\xafve-" "\xc3\xa9t\xc3\xa9"},
      {"decomposed Hangul", "\xe1\x84\x92\xe1\x85\xa1\xe1\x86\xab", "\xed\x95\x9c"},
      {"composed Hangul", "\xea\xb5\xad\xec\x96\xb4.txt", "\xe1\x84\x80\xe1\x85\xae\xe1\x86\xa8\xe1\x84\x8b\xe1\x85\xa5.txt"},
      {"a directory, decomposed", "A\xcc\x8angstro\xcc\x88m", "\xc3\x85ngstr\xc3\xb6m"},
  };
  return cases;
}

// The source tree: every case a file holding its own description, the last
// case a directory holding a copy of the others.
void MakeFormTree(const std::string& root) {
  ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);
  const auto& cases = FormCases();
  for (size_t i = 0; i + 1 < cases.size(); ++i) WriteFileAt(root + "/" + cases[i].written, cases[i].what);
  const std::string sub = root + "/" + cases.back().written;
  ASSERT_EQ(::mkdir(sub.c_str(), 0755), 0);
  for (size_t i = 0; i + 1 < cases.size(); ++i) WriteFileAt(sub + "/" + cases[i].written, cases[i].what);
}

// diff -r of the source tree and a copy: no difference in names or bytes.
void ExpectSameTree(const std::string& source, const std::string& copy) {
  auto diff = RunCommand({"diff", "-r", source, copy});
  EXPECT_EQ(diff.exit_code, 0) << diff.out << diff.err;
  EXPECT_EQ(NamesIn(copy), NamesIn(source)) << copy;
}

// Every name is found in the other form too, as the same file.
void ExpectFoundInEitherForm(const std::string& dir) {
  for (const auto& c : FormCases()) {
    struct stat written {}, other {};
    ASSERT_EQ(::stat((dir + "/" + c.written).c_str(), &written), 0) << c.what << ": " << std::strerror(errno);
    ASSERT_EQ(::stat((dir + "/" + c.other).c_str(), &other), 0) << c.what << ": " << std::strerror(errno);
    EXPECT_EQ(written.st_ino, other.st_ino) << c.what;
  }
}

// Names came back decomposed, so diff -r reported a file
// created composed as only in one side.  Written through our mount: listed
// byte for byte as written (read-write, read-only, ntfs-3g), found in either
// form, and no second file is made under the other form.  Written by
// ntfs-3g: the same.
TEST_F(NamesMountTest, NamesComeBackAsWrittenAndAreFoundInEitherForm) {
  const std::string source = dir_.Join("source");
  MakeFormTree(source);
  {
    MountPoint mp(dir_, "rw");
    auto m = MountQntfs(image_, mp.path(), "rw");
    ASSERT_EQ(m.exit_code, 0) << m.err;
    auto cp = RunCommand({"cp", "-a", source, mp / "tree"});
    ASSERT_EQ(cp.exit_code, 0) << cp.err;
    ExpectSameTree(source, mp / "tree");
    ExpectFoundInEitherForm(mp / "tree");
    for (const auto& c : FormCases()) {
      const int fd = ::open((mp / "tree/" + c.other).c_str(), O_CREAT | O_EXCL | O_WRONLY, 0644);
      EXPECT_EQ(fd, -1) << c.what << ": the other form names the same file";
      EXPECT_EQ(errno, EEXIST) << c.what;
      if (fd >= 0) ::close(fd);
    }
    // Opened under the other form, the file is the one written.
    EXPECT_EQ(ContentOrError(mp / "tree/" + FormCases()[0].other), FormCases()[0].what);
    UnmountAndRelease(mp, image_);
  }
  ExpectCheckerAccepts(image_);
  {
    MountPoint mp(dir_, "ro");
    auto m = MountQntfs(image_, mp.path());
    ASSERT_EQ(m.exit_code, 0) << m.err;
    ExpectSameTree(source, mp / "tree");
    ExpectFoundInEitherForm(mp / "tree");
    UnmountAndRelease(mp, image_);
  }
  {
    MountPoint mp(dir_, "peer");
    auto m = MountNtfs3g(image_, mp.path());
    ASSERT_EQ(m.exit_code, 0) << m.err;
    ExpectSameTree(source, mp / "tree");
    UnmountAndRelease(mp, image_);
  }
  // Written by ntfs-3g, which stores names as given, on a fresh copy.
  const std::string peer_image = qm::testing::ScratchImage("plain", dir_);
  {
    MountPoint mp(dir_, "peer-rw");
    auto m = MountNtfs3gRw(peer_image, mp.path());
    ASSERT_EQ(m.exit_code, 0) << m.err;
    auto cp = RunCommand({"cp", "-r", source, mp / "tree"});
    ASSERT_EQ(cp.exit_code, 0) << cp.err;
    UnmountAndRelease(mp, peer_image);
  }
  for (const char* options : {"rw", ""}) {
    SCOPED_TRACE(*options ? "ntfs-3g's names, read-write" : "ntfs-3g's names, read-only");
    MountPoint mp(dir_, "ours");
    auto m = MountQntfs(peer_image, mp.path(), options);
    ASSERT_EQ(m.exit_code, 0) << m.err;
    ExpectSameTree(source, mp / "tree");
    ExpectFoundInEitherForm(mp / "tree");
    UnmountAndRelease(mp, peer_image);
  }
}

// A rename that changed only the case of a name answered 0
// and changed nothing: lookups ignored case, so the kernel found the new
// spelling to be the file itself and never asked the volume.  Names are now
// looked up as stored (either normalisation form): a case-only rename of a
// file or a directory reaches the volume, a name differing from another only
// in case is a file of its own and a rename onto it replaces it, and the
// volume stays sound for our checker, our read-only mount and ntfs-3g.  With
// ignore_case lookups ignore case again, and the exact spelling is still
// found first.
TEST_F(NamesMountTest, CaseOnlyRenamesReachTheVolume) {
  struct Rename {
    const char* what;
    std::string from, to;  // within "case"
    bool directory;
  };
  const std::vector<Rename> renames = {
      {"a file", "Foo", "FOO", false},
      {"a directory with a file in it", "Dir", "dIR", true},
      {"a non-ASCII name, composed", "caf\xc3\xa9.txt", "CAF\xc3\x89.TXT", false},
      {"a decomposed name to upper case", "e\xcc\x81t\xc3\xa9", "E\xcc\x81T\xc3\x89", false},
  };
  // What the volume holds afterwards: name -> content (a directory's is its
  // file's).  "Pair" and "PAIR" are two files; "Twin" was renamed onto "TWIN".
  std::map<std::string, std::string> want = {{"Pair", "lower"}, {"PAIR", "upper"}, {"TWIN", "twin"}};
  for (const auto& r : renames) want[r.to] = r.what;
  auto content = [](const std::string& root, const std::string& name, bool directory) {
    return ContentOrError(root + "/case/" + name + (directory ? "/inside" : ""));
  };
  auto expect_volume = [&](const std::string& root) {
    std::set<std::string> names;
    for (const auto& [name, _] : want) names.insert(name);
    EXPECT_EQ(NamesIn(root + "/case"), names);
    for (const auto& r : renames) EXPECT_EQ(content(root, r.to, r.directory), r.what) << r.what;
    EXPECT_EQ(content(root, "Pair", false), "lower");
    EXPECT_EQ(content(root, "PAIR", false), "upper");
    EXPECT_EQ(content(root, "TWIN", false), "twin");
  };
  {
    MountPoint mp(dir_, "rw");
    auto m = MountQntfs(image_, mp.path(), "rw");
    ASSERT_EQ(m.exit_code, 0) << m.err;
    ASSERT_EQ(::mkdir((mp / "case").c_str(), 0755), 0) << std::strerror(errno);
    for (const auto& r : renames) {
      SCOPED_TRACE(r.what);
      const std::string from = mp / "case/" + r.from, to = mp / "case/" + r.to;
      if (r.directory) {
        ASSERT_EQ(::mkdir(from.c_str(), 0755), 0) << std::strerror(errno);
      }
      WriteFileAt(from + (r.directory ? "/inside" : ""), r.what);
      struct stat before {}, after {};
      ASSERT_EQ(::stat(from.c_str(), &before), 0);
      EXPECT_EQ(::stat(to.c_str(), &after), -1) << "the other spelling is another name";
      ASSERT_EQ(::rename(from.c_str(), to.c_str()), 0) << std::strerror(errno);
      EXPECT_EQ(::stat(from.c_str(), &after), -1);
      EXPECT_EQ(errno, ENOENT);
      ASSERT_EQ(::stat(to.c_str(), &after), 0) << std::strerror(errno);
      EXPECT_EQ(after.st_ino, before.st_ino);
      EXPECT_EQ(NamesIn(mp / "case").count(r.to), 1u);
      EXPECT_EQ(NamesIn(mp / "case").count(r.from), 0u);
    }
    // Two names that differ only in case: two files; a rename of one onto
    // the other replaces it.
    WriteFileAt(mp / "case/Pair", "lower");
    int fd = ::open((mp / "case/PAIR").c_str(), O_CREAT | O_EXCL | O_WRONLY, 0644);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    ASSERT_EQ(::write(fd, "upper", 5), 5);
    ::close(fd);
    WriteFileAt(mp / "case/Twin", "twin");
    WriteFileAt(mp / "case/TWIN", "replaced");
    ASSERT_EQ(::rename((mp / "case/Twin").c_str(), (mp / "case/TWIN").c_str()), 0) << std::strerror(errno);
    expect_volume(mp.path());
    UnmountAndRelease(mp, image_);
  }
  ExpectCheckerAccepts(image_);
  {
    // ntfs-3g's listing of the directory (its ASCII names).
    auto ls = RunCommand({"ntfsls", "-p", "/case", image_});
    EXPECT_EQ(ls.exit_code, 0) << ls.err;
    const auto lines = qm::testing::NonEmptyLines(ls.out);
    const std::set<std::string> listed(lines.begin(), lines.end());
    for (const char* name : {"FOO", "dIR", "PAIR", "Pair", "TWIN"}) EXPECT_EQ(listed.count(name), 1u) << name << "\n" << ls.out;
    for (const char* name : {"Foo", "Dir", "Twin"}) EXPECT_EQ(listed.count(name), 0u) << name << "\n" << ls.out;
  }
  {
    MountPoint mp(dir_, "peer");
    auto m = MountNtfs3g(image_, mp.path());
    ASSERT_EQ(m.exit_code, 0) << m.err;
    expect_volume(mp.path());
    UnmountAndRelease(mp, image_);
  }
  {
    MountPoint mp(dir_, "ro");
    auto m = MountQntfs(image_, mp.path());
    ASSERT_EQ(m.exit_code, 0) << m.err;
    expect_volume(mp.path());
    UnmountAndRelease(mp, image_);
  }
  {
    MountPoint mp(dir_, "ignore-case");
    auto m = MountQntfs(image_, mp.path(), "rw,ignore_case");
    ASSERT_EQ(m.exit_code, 0) << m.err;
    expect_volume(mp.path());
    struct stat upper {}, lower {};
    ASSERT_EQ(::stat((mp / "case/FOO").c_str(), &upper), 0) << std::strerror(errno);
    ASSERT_EQ(::stat((mp / "case/foo").c_str(), &lower), 0) << std::strerror(errno);
    EXPECT_EQ(lower.st_ino, upper.st_ino);
    const int fd = ::open((mp / "case/foo").c_str(), O_CREAT | O_EXCL | O_WRONLY, 0644);
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(errno, EEXIST);
    if (fd >= 0) ::close(fd);
    UnmountAndRelease(mp, image_);
  }
}

// Names longer than 255 bytes of UTF-8 could not be made,
// and those ntfs-3g wrote were left out of listings.  NTFS counts 255 UTF-16
// units: 255 three-byte characters (765 bytes), 127 four-byte characters
// (surrogate pairs) and one more unit.  One unit more is refused.
TEST_F(NamesMountTest, NamesUpToTheNtfsLimitOfUtf16Units) {
  auto repeat = [](const std::string& s, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += s;
    return out;
  };
  const std::string cjk = "\xe4\xb8\xad", emoji = "\xf0\x9f\x98\x80";
  struct Case {
    const char* what;
    std::string name;
    bool fits;
  };
  const std::vector<Case> cases = {
      {"255 CJK characters (765 bytes)", repeat(cjk, 255), true},
      {"200 CJK characters (600 bytes)", repeat(cjk, 200) + ".txt", true},
      {"127 surrogate pairs and a letter (255 units)", repeat(emoji, 127) + "x", true},
      {"255 ASCII letters", std::string(255, 'a'), true},
      {"256 CJK characters", repeat(cjk, 256), false},
      {"128 surrogate pairs (256 units, 512 bytes)", repeat(emoji, 128), false},
      {"256 ASCII letters", std::string(256, 'b'), false},
  };
  const std::string dir_name = repeat(cjk, 250);
  std::set<std::string> fitting = {dir_name};
  for (const auto& c : cases) {
    if (c.fits) fitting.insert(c.name);
  }
  // Names that long are reported by their lengths.
  auto lengths = [](const std::set<std::string>& names) {
    std::multiset<size_t> out;
    for (const auto& n : names) out.insert(n.size());
    return ::testing::PrintToString(out);
  };
  auto expect_listed = [&](const MountPoint& mp) {
    const auto listed = NamesIn(mp / "long");
    EXPECT_TRUE(listed == fitting) << "listed " << lengths(listed) << ", written " << lengths(fitting);
    for (const auto& c : cases) {
      if (!c.fits) continue;
      EXPECT_EQ(ContentOrError(mp / "long/" + c.name), c.what) << c.what;
    }
    auto ls = RunCommand({"ls", "-1", mp / "long"});
    EXPECT_EQ(ls.exit_code, 0) << ls.err;
    EXPECT_EQ(qm::testing::NonEmptyLines(ls.out).size(), fitting.size());
    EXPECT_EQ(ContentOrError(mp / "long/" + dir_name + "/" + repeat(cjk, 255)), "nested");
  };
  {
    MountPoint mp(dir_, "rw");
    auto m = MountQntfs(image_, mp.path(), "rw");
    ASSERT_EQ(m.exit_code, 0) << m.err;
    ASSERT_EQ(::mkdir((mp / "long").c_str(), 0755), 0);
    for (const auto& c : cases) {
      const int fd = ::open((mp / "long/" + c.name).c_str(), O_CREAT | O_EXCL | O_WRONLY, 0644);
      if (!c.fits) {
        EXPECT_EQ(fd, -1) << c.what;
        EXPECT_EQ(errno, ENAMETOOLONG) << c.what;
        if (fd >= 0) ::close(fd);
        continue;
      }
      ASSERT_GE(fd, 0) << c.what << ": " << std::strerror(errno);
      ASSERT_EQ(::write(fd, c.what, std::strlen(c.what)), static_cast<ssize_t>(std::strlen(c.what)));
      ::close(fd);
    }
    // A long-named directory, a long name in it, and a rename to a long name.
    ASSERT_EQ(::mkdir((mp / "long/" + dir_name).c_str(), 0755), 0) << std::strerror(errno);
    WriteFileAt(mp / "long/" + dir_name + "/short", "nested");
    ASSERT_EQ(::rename((mp / "long/" + dir_name + "/short").c_str(),
                       (mp / "long/" + dir_name + "/" + repeat(cjk, 255)).c_str()),
              0)
        << std::strerror(errno);
    expect_listed(mp);
    UnmountAndRelease(mp, image_);
  }
  ExpectCheckerAccepts(image_);
  {
    MountPoint mp(dir_, "ro");
    auto m = MountQntfs(image_, mp.path());
    ASSERT_EQ(m.exit_code, 0) << m.err;
    expect_listed(mp);
    UnmountAndRelease(mp, image_);
  }
  {
    MountPoint mp(dir_, "peer");
    auto m = MountNtfs3g(image_, mp.path());
    ASSERT_EQ(m.exit_code, 0) << m.err;
    expect_listed(mp);
    UnmountAndRelease(mp, image_);
  }
  // Written by ntfs-3g on a fresh copy: listed and opened by both of our
  // mounts.
  image_ = qm::testing::ScratchImage("plain", dir_);
  {
    MountPoint mp(dir_, "peer-rw");
    auto m = MountNtfs3gRw(image_, mp.path());
    ASSERT_EQ(m.exit_code, 0) << m.err;
    ASSERT_EQ(::mkdir((mp / "long").c_str(), 0755), 0);
    for (const auto& c : cases) {
      if (c.fits) WriteFileAt(mp / "long/" + c.name, c.what);
    }
    ASSERT_EQ(::mkdir((mp / "long/" + dir_name).c_str(), 0755), 0) << std::strerror(errno);
    WriteFileAt(mp / "long/" + dir_name + "/" + repeat(cjk, 255), "nested");
    UnmountAndRelease(mp, image_);
  }
  for (const char* options : {"rw", ""}) {
    SCOPED_TRACE(*options ? "ntfs-3g's names, read-write" : "ntfs-3g's names, read-only");
    MountPoint mp(dir_, "ours");
    auto m = MountQntfs(image_, mp.path(), options);
    ASSERT_EQ(m.exit_code, 0) << m.err;
    expect_listed(mp);
    UnmountAndRelease(mp, image_);
  }
}

// Links to directories and absolute targets showed under
// ntfs-3g as "unsupported reparse tag", a 1000-byte target as a plain file,
// and the links ntfs-3g writes (Interix files by default, Linux reparse
// points with special_files=wsl) as regular files here.  Every kind, made on
// either side, is read on the other as the same link: readlink, lstat and
// find -type l.
TEST_F(NamesMountTest, LinksCrossToAndFromNtfs3g) {
  struct LinkCase {
    const char* path;
    std::string target;
  };
  const std::vector<LinkCase> cases = {
      {"to-file", "f"},
      {"to-dir", "d"},
      {"d/up-to-file", "../f"},
      {"through-dir", "d/g"},
      {"absolute", "/usr/include"},
      {"dangling", "nowhere"},
      {"non-ascii", "caf\xc3\xa9/\xe4\xb8\xad"},
      {"long", std::string(200, 'p') + "/" + std::string(799, 'q')},
  };
  std::set<std::string> paths;
  for (const auto& c : cases) paths.insert(c.path);
  auto make = [&](const std::string& root) {
    ASSERT_EQ(::mkdir((root + "/d").c_str(), 0755), 0) << std::strerror(errno);
    WriteFileAt(root + "/f", "file\n");
    WriteFileAt(root + "/d/g", "in d\n");
    for (const auto& c : cases) {
      ASSERT_EQ(::symlink(c.target.c_str(), (root + "/" + c.path).c_str()), 0) << c.path << ": " << std::strerror(errno);
    }
  };
  auto expect_links = [&](const std::string& root) {
    for (const auto& c : cases) {
      const std::string path = root + "/" + c.path;
      struct stat st {};
      ASSERT_EQ(::lstat(path.c_str(), &st), 0) << c.path << ": " << std::strerror(errno);
      EXPECT_TRUE(S_ISLNK(st.st_mode)) << c.path;
      EXPECT_EQ(static_cast<size_t>(st.st_size), c.target.size()) << c.path;
      char buf[2048];
      const ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
      EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), c.target) << c.path;
    }
    EXPECT_EQ(ContentOrError(root + "/to-file"), "file\n");
    EXPECT_EQ(ContentOrError(root + "/to-dir/g"), "in d\n");
    EXPECT_EQ(FindLinks(root), paths);
  };
  // Ours writes; ntfs-3g reads.
  {
    MountPoint mp(dir_, "rw");
    auto m = MountQntfs(image_, mp.path(), "rw");
    ASSERT_EQ(m.exit_code, 0) << m.err;
    make(mp.path());
    expect_links(mp.path());
    UnmountAndRelease(mp, image_);
  }
  ExpectCheckerAccepts(image_);
  {
    MountPoint mp(dir_, "peer");
    auto m = MountNtfs3g(image_, mp.path());
    ASSERT_EQ(m.exit_code, 0) << m.err;
    expect_links(mp.path());
    UnmountAndRelease(mp, image_);
  }
  // ntfs-3g writes in each of its forms; ours reads, read-only and read-write.
  for (const char* peer_options : {"", "special_files=wsl"}) {
    SCOPED_TRACE(*peer_options ? "ntfs-3g's Linux reparse points" : "ntfs-3g's Interix files");
    const std::string peer_image = qm::testing::ScratchImage("plain", dir_);
    {
      MountPoint mp(dir_, "peer-rw");
      std::vector<std::string> argv = {"timeout", "120", "ntfs-3g", peer_image, mp.path()};
      if (*peer_options) argv.insert(argv.end(), {"-o", peer_options});
      auto m = RunCommand(argv);
      ASSERT_EQ(m.exit_code, 0) << m.err;
      make(mp.path());
      UnmountAndRelease(mp, peer_image);
    }
    for (const char* options : {"", "rw"}) {
      SCOPED_TRACE(*options ? "read-write" : "read-only");
      MountPoint mp(dir_, "ours");
      auto m = MountQntfs(peer_image, mp.path(), options);
      ASSERT_EQ(m.exit_code, 0) << m.err;
      expect_links(mp.path());
      UnmountAndRelease(mp, peer_image);
    }
  }
}

}  // namespace
}  // namespace qm::mounttest
