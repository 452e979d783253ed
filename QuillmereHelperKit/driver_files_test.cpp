/*
 * Checks what DriverFiles reads from bundles that the tests build in temporary folders. Small
 * property lists and executables with a known UUID are written, and the results are compared with
 * exact values, including none for lists that are missing or unfit. The fingerprint test then
 * rewrites the property list of one bundle to show which changes count. The last test feeds texts
 * straight to withoutQuillmereVersion, the step the fingerprint relies on.
 */
#include "QuillmereHelperKit/driver_files.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "QuillmereHelperKit/digest.h"
#include "QuillmereHelperKit/testing/bundle_builder.h"
#include "QuillmereHelperKit/testing/mach_o_builder.h"
#include "QuillmereHelperKit/testing/test_support.h"

namespace qm::helperkit {
namespace {

using testing::TempFolder;
using testing::arm64Executable;
using testing::infoPlistText;
using testing::putFile;
using testing::putInfoPlist;

const UUID kA = *UUID::parse("12345678-0000-4000-8000-00000000000A");
const UUID kB = *UUID::parse("9ABCDEF0-0000-4000-8000-00000000000B");

TEST(DriverFilesTest, KextInfoReadsIdentityVersionAndExecutable) {
  using Info = DriverFiles::KextInfo;
  // An absent executable gives "ntfs", but one that is present and empty, or is not a plain file
  // name, makes the whole result none. A blank version only leaves the version out.
  const struct {
    const char* name;
    testing::PlistEntries entries;
    std::optional<Info> info;
  } cases[] = {
      {"all keys", {{"CFBundleIdentifier", "k"}, {"CFBundleShortVersionString", " 1.2.3\n"},
                    {"CFBundleExecutable", "quillmere"}},
       Info{"k", "1.2.3", "quillmere"}},
      {"no executable", {{"CFBundleIdentifier", "k"}}, Info{"k", std::nullopt, "ntfs"}},
      {"blank version", {{"CFBundleIdentifier", "k"}, {"CFBundleShortVersionString", " \t "}},
       Info{"k", std::nullopt, "ntfs"}},
      {"no identifier", {{"CFBundleExecutable", "x"}}, std::nullopt},
      {"executable with /", {{"CFBundleIdentifier", "k"}, {"CFBundleExecutable", "../x"}},
       std::nullopt},
      {"executable ..", {{"CFBundleIdentifier", "k"}, {"CFBundleExecutable", ".."}}, std::nullopt},
      {"executable .", {{"CFBundleIdentifier", "k"}, {"CFBundleExecutable", "."}}, std::nullopt},
      {"empty executable", {{"CFBundleIdentifier", "k"}, {"CFBundleExecutable", ""}}, std::nullopt},
  };
  for (const auto& c : cases) {
    // The temporary folder itself plays the bundle, so its Contents folder lies directly inside.
    TempFolder dir;
    putInfoPlist(dir.path(), c.entries);
    EXPECT_EQ(DriverFiles::kextInfo(dir.path()), c.info) << c.name;
  }
  TempFolder dir;
  EXPECT_EQ(DriverFiles::kextInfo(dir.path()), std::nullopt);  // no Info.plist
  putFile(dir / "Contents/Info.plist", "<plist><array/></plist>");
  EXPECT_EQ(DriverFiles::kextInfo(dir.path()), std::nullopt);  // not a dictionary
}

TEST(DriverFilesTest, KextUUIDAndQuillmereVersion) {
  TempFolder dir;
  putInfoPlist(dir.path(), {{"CFBundleIdentifier", "k"}, {"CFBundleExecutable", "quillmere"},
                            {"QuillmereVersion", "  0.31.31 "}});
  EXPECT_EQ(DriverFiles::kextUUID(dir.path()), std::nullopt);  // no executable yet
  putFile(dir / "Contents/MacOS/quillmere", arm64Executable(kA));
  EXPECT_EQ(DriverFiles::kextUUID(dir.path()), kA);
  EXPECT_EQ(DriverFiles::quillmereVersion(dir.path()), "0.31.31");
  // Replaces the whole list; a value of one line break trims to nothing and counts as absent.
  putInfoPlist(dir.path(), {{"QuillmereVersion", "\n"}});
  EXPECT_EQ(DriverFiles::quillmereVersion(dir.path()), std::nullopt);
}

TEST(DriverFilesTest, FingerprintNamesVersionPlistHashAndTools) {
  TempFolder dir;
  const std::string fs = dir / "quillmere.fs";
  const std::string plist = infoPlistText({{"CFBundleVersion", "1.2.3"}, {"QuillmereVersion", "7"}});
  putFile(fs + "/Contents/Info.plist", plist);
  // "b" is written before "a" and has the lower UUID, so the expected "a=9ABCDEF0,b=12345678" can
  // come only from sorting by name.
  putFile(fs + "/Contents/Resources/b", arm64Executable(kA));
  putFile(fs + "/Contents/Resources/a", arm64Executable(kB));
  putFile(fs + "/Contents/Resources/readme", "not code");
  ASSERT_EQ(mkdir((fs + "/Contents/Resources/sub").c_str(), 0755), 0);
  // Followed, the link would add "link=12345678" to the tools; like the folder and the readme it
  // must leave no trace.
  ASSERT_EQ(symlink("b", (fs + "/Contents/Resources/link").c_str()), 0);

  // The expected hash comes from the same helpers, so this test covers how the parts are put
  // together; the cutting itself is tested further down.
  std::string hash = lowerHex(sha256(DriverFiles::withoutQuillmereVersion(plist)).data(), 6);
  EXPECT_EQ(DriverFiles::fsFingerprint(fs), "1.2.3|" + hash + "|a=9ABCDEF0,b=12345678");

  // Only the QuillmereVersion value changed: the same fingerprint.
  std::string before = *DriverFiles::fsFingerprint(fs);
  putFile(fs + "/Contents/Info.plist",
          infoPlistText({{"CFBundleVersion", "1.2.3"}, {"QuillmereVersion", "8.0"}}));
  EXPECT_EQ(DriverFiles::fsFingerprint(fs), before);
  // Anything else changed: another plist hash.
  putFile(fs + "/Contents/Info.plist",
          infoPlistText({{"CFBundleVersion", "1.2.3"}, {"QuillmereVersion", "7"}, {"X", "y"}}));
  // Version and tools are the same as before, so the added key can show only in the hash.
  EXPECT_NE(DriverFiles::fsFingerprint(fs), before);

  // Without CFBundleVersion and Resources.
  TempFolder bare;
  putInfoPlist(bare.path(), {{"CFBundleName", "fs"}});
  std::optional<std::string> f = DriverFiles::fsFingerprint(bare.path());
  ASSERT_TRUE(f.has_value());
  // "?|" is 2 characters, the hash 12 and the closing "|" 1, which makes 15 with an empty tool
  // list.
  EXPECT_EQ(f->size(), 2 + 12 + 1u);
  EXPECT_EQ(f->substr(0, 2), "?|");
  EXPECT_EQ(f->back(), '|');
}

TEST(DriverFilesTest, QuillmereVersionEntryIsCutWithItsBlanksAndOneLineBreak) {
  // In the first case the tab before the key and the line break after the entry go, while the next
  // line keeps its own tab. In the second, the blanks on both sides and the first of two line
  // breaks go, which leaves "x\ny".
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"<dict>\n\t<key>QuillmereVersion</key>\n\t<string>1</string>\n\t<key>A</key>",
       "<dict>\n\t<key>A</key>"},
      {"x  <key>QuillmereVersion</key><string>1</string>  \n\ny", "x\ny"},
      // The first complete entry is cut, not one without its text.
      {"<key>QuillmereVersion</key><integer>1</integer><key>QuillmereVersion</key>"
       "<string>2</string>",
       "<key>QuillmereVersion</key><integer>1</integer>"},
      {"<key>QuillmereVersion</key><string>a<b</string>",
       "<key>QuillmereVersion</key><string>a<b</string>"},
      {"no entry", "no entry"},
      {"\xFF<key>QuillmereVersion</key><string>1</string>",
       "\xFF<key>QuillmereVersion</key><string>1</string>"},  // not UTF-8: unchanged
  };
  for (const auto& c : cases) EXPECT_EQ(DriverFiles::withoutQuillmereVersion(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace qm::helperkit
