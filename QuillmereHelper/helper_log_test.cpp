/*
 * Runs rotation against real files in a temporary folder and checks the line format and escapes.
 * The fixture passes its own two descriptors in the settings, so the test program's standard
 * output and error are never redirected. Tests grow the log with fillTo, call rotate, then read
 * the folder back by path to see which content ended up under which name.
 */
#include "QuillmereHelper/helper_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace qm::helper {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as empty, so absence is tested with fs::exists instead.
std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// A log folder with the log open on two descriptors of its own, playing the
// daemon's standard output and standard error.
class LogRotationTest : public ::testing::Test {
 protected:
  // err is a duplicate of out, so both start on the same open file, as rotation expects. mkdtemp
  // fills in the template in place, which is why it is a writable array.
  void SetUp() override {
    char tmpl[] = "/tmp/qm-log-XXXXXX";
    dir = ::mkdtemp(tmpl);
    path = dir + "/quillmere-helper.log";
    out = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    err = ::fcntl(out, F_DUPFD_CLOEXEC, 0);
    settings.path = path;
    settings.outputDescriptor = out;
    settings.errorDescriptor = err;
  }
  void TearDown() override {
    ::close(out);
    ::close(err);
    fs::remove_all(dir);
  }
  // Appends up to a total size, not by an amount; `bytes` must not be below the current size.
  void fillTo(int64_t bytes) {
    std::string chunk(bytes - static_cast<int64_t>(fs::file_size(path)), 'a');
    ASSERT_EQ(::write(out, chunk.data(), chunk.size()), static_cast<ssize_t>(chunk.size()));
  }
  // Replaces existing content; the temporary stream is closed, and so flushed, at the end of the
  // statement.
  void writeFile(const std::string& p, const std::string& text) { std::ofstream(p) << text; }

  std::string dir, path;
  int out = -1, err = -1;
  LogRotationSettings settings;
};

// Exactly 5242880 bytes stays, one byte more rotates.
TEST_F(LogRotationTest, RotatesOnlyAboveTheLimit) {
  LogRotation rotation(settings);
  fillTo(5242880);
  EXPECT_FALSE(rotation.rotate());
  EXPECT_FALSE(fs::exists(path + ".1"));
  fillTo(5242881);
  EXPECT_TRUE(rotation.rotate());
  EXPECT_EQ(fs::file_size(path + ".1"), 5242881u);
  EXPECT_EQ(fs::file_size(path), 0u);
  // Both descriptors now write into the fresh file.
  HelperLog(err).write("after");
  EXPECT_NE(slurp(path).find(" after\n"), std::string::npos);
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                fs::perms::others_read);
}

TEST_F(LogRotationTest, ArchivesShiftAndTheOldestGoes) {
  writeFile(path + ".1", "one");
  fillTo(5242881);
  LogRotation rotation(settings);
  ASSERT_TRUE(rotation.rotate());
  EXPECT_EQ(slurp(path + ".2"), "one");
  EXPECT_FALSE(fs::exists(path + ".3"));

  // Second round with all three slots taken: "three" is dropped and the others move up. The .1
  // left by the first round is overwritten here.
  writeFile(path + ".3", "three");
  writeFile(path + ".2", "two");
  writeFile(path + ".1", "one");
  fillTo(5242881);
  ASSERT_TRUE(rotation.rotate());
  EXPECT_EQ(slurp(path + ".3"), "two");
  EXPECT_EQ(slurp(path + ".2"), "one");
  EXPECT_EQ(fs::file_size(path + ".1"), 5242881u);
}

// .1 is a valid archive and is inspected before the link at .2, so finding it unmoved shows that
// checking finishes before renaming starts.
TEST_F(LogRotationTest, LinkAtAnArchiveRefusesBeforeAnythingMoves) {
  writeFile(path + ".1", "one");
  writeFile(dir + "/elsewhere", "precious");
  fs::create_symlink(dir + "/elsewhere", path + ".2");
  fillTo(5242881);
  LogRotation rotation(settings);
  EXPECT_FALSE(rotation.rotate());
  EXPECT_EQ(slurp(path + ".1"), "one");
  EXPECT_EQ(slurp(dir + "/elsewhere"), "precious");
  std::string log = slurp(path);
  EXPECT_NE(log.find(" log rotation refused: archive .2 is a symlink or not a regular file\n"),
            std::string::npos);
}

TEST_F(LogRotationTest, AnotherFileUnderTheNameIsLeftAlone) {
  fillTo(5242881);
  // The open descriptor follows the renamed file, so the path now leads to a different inode than
  // the output descriptor.
  fs::rename(path, dir + "/moved");
  writeFile(path, "newcomer");
  LogRotation rotation(settings);
  EXPECT_FALSE(rotation.rotate());
  EXPECT_EQ(slurp(path), "newcomer");
  EXPECT_FALSE(fs::exists(path + ".1"));
}

TEST(HelperLogTest, LineShapeAndEscapes) {
  EXPECT_EQ(logDate(1740837909LL * 1000000000LL), "2025-03-01 14:05:09 +0000");
  struct Case {
    std::string in, out;
  } cases[] = {
      {"uid 501: mount", "uid 501: mount"},
      {"tab\tstays", "tab\tstays"},
      {"label\n2025-01-01 00:00:00 +0000 forged", "label\\n2025-01-01 00:00:00 +0000 forged"},
      {"cr\rbell\x07", "cr\\rbell\\x07"},
      {"esc\x1B[31m", "esc\\e[31m"},
      {"del\x7F", "del\\x7F"},
      {"c1\xC2\x85", "c1\\u0085"},
      {"ls\xE2\x80\xA8", "ls\\u2028"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
  };
  // The last case begins with 0xC3, not 0xC2, and so shows that ordinary two-byte letters pass
  // through.
  for (const Case& c : cases) EXPECT_EQ(escapeLogMessage(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace qm::helper
