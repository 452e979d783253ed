/*
 * Checks the module report against real files in temporary folders. A report is written and
 * compared as text, as a value and by its modes; a table of texts then goes through read, and a
 * planted link and a folder open to all show what write refuses to touch.
 */
#include "QuillmereHelperKit/fskit_module_report.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "QuillmereHelperKit/product_ids.h"
#include "QuillmereHelperKit/safe_file.h"
#include "QuillmereHelperKit/testing/test_support.h"

namespace qm::helperkit {
namespace {

using testing::TempFolder;

using testing::readText;
using testing::writeText;

const FSKitModuleReport kReport{501, true, *parseUTCTimestamp("2025-03-01T09:30:00Z")};

TEST(FSKitModuleReportTest, WritesCompactlyAndReadsBack) {
  TempFolder dir;
  const std::string path = dir / "Marrowby Drive/fskit-module.json";
  kReport.write(path);  // the folder is made first
  // Keys come out in alphabetical order, not in the order of the struct's fields, with no spaces
  // and no final newline.
  EXPECT_EQ(readText(path), R"({"at":"2025-03-01T09:30:00Z","enabled":true,"uid":501})");
  EXPECT_EQ(FSKitModuleReport::read(path), kReport);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  ASSERT_EQ(stat((dir / "Marrowby Drive").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);

  // Uid 0 and false equal the struct's defaults, yet must read as a report, and this second write
  // must replace the first.
  FSKitModuleReport off{0, false, kReport.at};
  off.write(path);
  EXPECT_EQ(FSKitModuleReport::read(path), off);
}

TEST(FSKitModuleReportTest, AnythingButAWholeReportReadsAsNone) {
  TempFolder dir;
  const std::string path = dir / "report.json";
  const struct {
    const char* name;
    std::string text;
    bool reads;
  } cases[] = {
      {"good", R"({"uid":4294967295,"enabled":false,"at":"2025-03-01T09:30:00Z","x":1})", true},
      {"uid -1", R"({"uid":-1,"enabled":true,"at":"2025-03-01T09:30:00Z"})", false},
      {"uid 2^32", R"({"uid":4294967296,"enabled":true,"at":"2025-03-01T09:30:00Z"})", false},
      {"uid text", R"({"uid":"501","enabled":true,"at":"2025-03-01T09:30:00Z"})", false},
      {"no enabled", R"({"uid":501,"at":"2025-03-01T09:30:00Z"})", false},
      {"enabled 1", R"({"uid":501,"enabled":1,"at":"2025-03-01T09:30:00Z"})", false},
      {"at a number", R"({"uid":501,"enabled":true,"at":1740821400})", false},
      {"at in words", R"({"uid":501,"enabled":true,"at":"1 March 2025"})", false},
      {"a list", "[]", false},
      {"not JSON", "uid=501", false},
      {"oversized",
       R"({"uid":501,"enabled":true,"at":"2025-03-01T09:30:00Z"})" +
           std::string(FSKitModuleReport::kMaxFileBytes, ' '),
       false},
  };
  // Only the first text reads: uid 4294967295 is 2^32 - 1, the largest a uint32_t holds, and the
  // extra key x is ignored. The oversized text is a whole report followed by 65536 spaces, so its
  // length alone rules it out.
  for (const auto& c : cases) {
    writeText(path, c.text);
    EXPECT_EQ(FSKitModuleReport::read(path).has_value(), c.reads) << c.name;
  }
  EXPECT_EQ(FSKitModuleReport::read(dir / "missing.json"), std::nullopt);
}

TEST(FSKitModuleReportTest, UnsafePlacesAreRefused) {
  TempFolder dir;
  // A link at the path is neither read nor written through.
  kReport.write(dir / "elsewhere.json");
  const std::string before = readText(dir / "elsewhere.json");
  ASSERT_EQ(symlink((dir / "elsewhere.json").c_str(), (dir / "link.json").c_str()), 0);
  EXPECT_EQ(FSKitModuleReport::read(dir / "link.json"), std::nullopt);
  // This write must return without throwing and still leave the link's target as it was.
  FSKitModuleReport{7, false, kReport.at}.write(dir / "link.json");
  EXPECT_EQ(readText(dir / "elsewhere.json"), before);

  ASSERT_EQ(mkdir((dir / "open").c_str(), 0777), 0);
  // The umask cuts mkdir's mode (022 would leave 0755), so chmod is needed to open the folder to
  // all.
  ASSERT_EQ(chmod((dir / "open").c_str(), 0777), 0);
  EXPECT_THROW(kReport.write(dir / "open/fskit-module.json"), SafeFileError);
}

TEST(FSKitModuleReportTest, PathLiesUnderThePathRoot) {
  // The root is configured in a child process so that the other tests here keep theirs.
  QM_IN_CHILD_PROCESS({
    PathRoot::configure("/srv/drive");
    EXPECT_EQ(FSKitModuleReport::path(),
              "/srv/drive/Library/Application Support/Marrowby Drive/fskit-module.json");
  });
}

}  // namespace
}  // namespace qm::helperkit
