/*
 * Runs the writer and the capped reader against real files in a temporary folder, then looks at
 * what is left on disk: contents, mode, file type and the folder's entries. The fixture supplies
 * the folder, a target path and options that name the current user as owner; the tests change
 * those options to reach a particular branch. Failures of system calls come from stub functions
 * passed in through SafeFileCalls, with the remaining calls left real.
 */
#include "QuillmereHelperKit/safe_file.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

#include <gtest/gtest.h>

#include "QuillmereHelperKit/testing/test_support.h"

namespace qm::helperkit {
namespace {

namespace fs = std::filesystem;

// Follows links, and gives "" for a file it cannot open as well as for an empty one.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Hidden names are listed too, so a leftover temporary, whose name starts with a dot, shows up in
// a comparison.
std::set<std::string> entries(const std::string& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

class SafeFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = folder_.path();
    path_ = dir_ + "/state.json";
    // The default owner is uid 0, which would refuse this folder when the tests run as an ordinary
    // user.
    own_.folderOwner = getuid();
  }

  testing::TempFolder folder_;
  std::string dir_;
  std::string path_;
  SafeWriteOptions own_;
};

TEST_F(SafeFileTest, WritesAndReplacesWithTheGivenMode) {
  ::umask(0077);
  // Under umask 0077 a file created with 0644 would come out as 0600; the explicit fchmod prevents
  // that, as the 0644 check below proves.
  writeFileAtomically(path_, "{\"v\":1}", own_);
  EXPECT_EQ(slurp(path_), "{\"v\":1}");
  // Empty input skips the write loop but still replaces the old file.
  writeFileAtomically(path_, "", own_);
  EXPECT_EQ(slurp(path_), "");
  own_.mode = 0600;
  writeFileAtomically(path_, "second", own_);
  EXPECT_EQ(slurp(path_), "second");
  struct stat st;
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  // The 07777 mask drops the file-type bits that st_mode also holds.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  own_.mode = 0644;
  writeFileAtomically(path_, "third", own_);
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);  // the umask does not apply
  EXPECT_EQ(entries(dir_), std::set<std::string>{"state.json"});
  ::umask(0022);
}

TEST_F(SafeFileTest, MakesMissingFolders) {
  // Two levels are missing, so the second folder is made inside one that was itself just made.
  own_.createFolders = 0755;
  std::string deep = dir_ + "/a/b/state.json";
  writeFileAtomically(deep, "x", own_);
  EXPECT_EQ(slurp(deep), "x");
  struct stat st;
  ASSERT_EQ(stat((dir_ + "/a/b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  // With no folder mode the walk stops at the missing "c" instead of making it.
  own_.createFolders.reset();
  EXPECT_THROW(writeFileAtomically(dir_ + "/c/state.json", "x", own_), SafeFileError);
}

// The stubs set errno as the real calls do, since the writer builds its error from it.
int failingRename(int, const char*, int, const char*) {
  errno = EIO;
  return -1;
}
int failingFsync(int) {
  errno = EIO;
  return -1;
}
// Takes no bytes and reports a full disk, so the write loop gives up in its first round.
ssize_t shortWrite(int, const void*, size_t) {
  errno = ENOSPC;
  return -1;
}

TEST_F(SafeFileTest, AFailedStepKeepsTheOldFileAndLeavesNoTemporary) {
  writeFileAtomically(path_, "old", own_);
  const SafeFileCalls& sys = SafeFileCalls::system();
  const struct {
    const char* name;
    SafeFileCalls calls;
  } cases[] = {
      {"rename", {failingRename, sys.fsync, sys.write}},
      {"fsync", {sys.renameat, failingFsync, sys.write}},
      {"write", {sys.renameat, sys.fsync, shortWrite}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SafeWriteOptions failing = own_;
    // Just a pointer is stored; the table outlives the call.
    failing.calls = &c.calls;
    EXPECT_THROW(writeFileAtomically(path_, "new", failing), SafeFileError);
    EXPECT_EQ(slurp(path_), "old");
    // The handler must have unlinked the temporary, or a second name would appear here.
    EXPECT_EQ(entries(dir_), std::set<std::string>{"state.json"});
  }
}

TEST_F(SafeFileTest, PlantedLinksAreNotFollowed) {
  std::string victim = dir_ + "/victim";
  std::ofstream(victim) << "precious";
  // A link at the target is replaced, not written through.
  ASSERT_EQ(symlink(victim.c_str(), path_.c_str()), 0);
  writeFileAtomically(path_, "new", own_);
  EXPECT_EQ(slurp(victim), "precious");
  struct stat st;
  // lstat looks at the path itself; stat would also report a regular file if the link to the
  // victim were still there.
  ASSERT_EQ(lstat(path_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(slurp(path_), "new");

  // Leftover links named like temporaries neither disturb a write nor are
  // written through: temporaries get fresh names and are made exclusively.
  for (int i = 0; i < 64; i++) {
    std::string trap = dir_ + "/.state.json." + std::to_string(getpid()) + ".trap" +
                       std::to_string(i) + ".tmp";
    ASSERT_EQ(symlink(victim.c_str(), trap.c_str()), 0);
  }
  writeFileAtomically(path_, "newer", own_);
  EXPECT_EQ(slurp(victim), "precious");
  EXPECT_EQ(slurp(path_), "newer");

  // A link in place of the folder is refused.
  std::string linkedFolder = dir_ + "/linked";
  ASSERT_EQ(symlink(dir_.c_str(), linkedFolder.c_str()), 0);
  // The link leads to a folder that would pass the owner check, so the refusal comes from the
  // walk, which does not follow links.
  EXPECT_THROW(writeFileAtomically(linkedFolder + "/x.json", "x", own_), SafeFileError);
}

TEST_F(SafeFileTest, FoldersOthersMayWriteAreRefused) {
  const struct {
    const char* name;
    mode_t mode;
    uid_t owner;
  } cases[] = {
      {"writable by others", 0757, getuid()},
      {"writable by group", 0775, getuid()},
      {"owned by another user", 0755, getuid() + 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The mode is printed in decimal, 0757 as 495 and 0775 as 509, which still gives the cases
    // separate folders.
    std::string folder = dir_ + "/f" + std::to_string(c.mode) + "-" + std::to_string(c.owner);
    fs::create_directory(folder);
    // Set separately, because the umask may remove write bits when the folder is created.
    chmod(folder.c_str(), c.mode);
    // A gid of -1 leaves the group alone. Giving a folder to another uid normally needs root.
    ASSERT_EQ(chown(folder.c_str(), c.owner, static_cast<gid_t>(-1)), 0);
    EXPECT_THROW(writeFileAtomically(folder + "/state.json", "x", own_), SafeFileError);
    // The check runs before the temporary is created, so a refused folder stays untouched.
    EXPECT_TRUE(entries(folder).empty());
    SafeWriteOptions unchecked = own_;
    unchecked.folderOwner.reset();
    // The same folder accepts the write once the owner check is off, so the refusal above came
    // from that check.
    writeFileAtomically(folder + "/state.json", "x", unchecked);
  }
}

TEST_F(SafeFileTest, CappedReads) {
  using S = CappedRead::Status;
  std::ofstream(path_) << std::string(100, 'a');
  // A file of exactly the cap is accepted: the buffer has 101 bytes, 100 arrive, and the next read
  // reports the end.
  CappedRead r = readFileCapped(path_, 100);
  EXPECT_EQ(r.status, S::ok);
  EXPECT_EQ(r.bytes, std::string(100, 'a'));
  EXPECT_EQ(readFileCapped(path_, 99).status, S::tooLarge);
  EXPECT_EQ(readFileCapped(dir_ + "/absent", 100).status, S::missing);
  EXPECT_EQ(readFileCapped(dir_, 100).status, S::notRegular);
  std::string link = dir_ + "/link";
  ASSERT_EQ(symlink(path_.c_str(), link.c_str()), 0);
  EXPECT_EQ(readFileCapped(link, 100).status, S::notRegular);
  std::string fifo = dir_ + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // No writer has the FIFO open, so without O_NONBLOCK in the reader this call would hang.
  EXPECT_EQ(readFileCapped(fifo, 100).status, S::notRegular);
  std::ofstream(path_, std::ios::trunc).flush();
  // A cap of 0 still admits an empty file: the one-byte buffer stays unfilled and is cut to
  // nothing.
  r = readFileCapped(path_, 0);
  EXPECT_EQ(r.status, S::ok);
  EXPECT_EQ(r.bytes, "");
}

}  // namespace
}  // namespace qm::helperkit
