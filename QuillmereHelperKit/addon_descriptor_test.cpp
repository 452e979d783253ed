/*
 * Exercises add-on parsing on bundles built in temporary folders, along with the file URL
 * functions, the removal policy and the choice of driver source. Most tests are tables: a row
 * holds an input and its expected result, and a loop runs the rows through the function under
 * test. For parsing, each row starts from a built add-on, optionally damages it on disk and then
 * parses it. The last test runs in a child process because it changes state that the whole process
 * shares.
 */
#include "QuillmereHelperKit/addon_descriptor.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "QuillmereHelperKit/product_ids.h"
#include "QuillmereHelperKit/testing/addon_builder.h"
#include "QuillmereHelperKit/testing/test_support.h"

namespace qm::helperkit {
namespace {

using testing::AddonSpec;
using testing::TempFolder;
using testing::buildAddon;
using testing::putFile;
using testing::putInfoPlist;

// The same UUID that the first test hands to the builder with a lower-case last digit, so equality
// there shows that letter case is ignored.
const UUID kKextUUID = *UUID::parse("12345678-0000-4000-8000-00000000000A");

TEST(AddonDescriptorTest, AWellFormedAddonParses) {
  TempFolder dir;
  // The capital K is harmless, since only the extension is compared exactly.
  const std::string addon = dir / "Kext.mdaddon";
  // The kext UUID compares by value, and the kext's own version is trimmed.
  buildAddon(addon, {.kextUUIDText = "12345678-0000-4000-8000-00000000000a",
                     .kextVersion = " 1.2.3\n"});
  std::optional<AddonDescriptor> d = AddonDescriptor::parse(addon);
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, (AddonDescriptor{FileSystemEngine::kext, "1.2.3", kKextUUID,
                                 addon + "/Contents/Resources/Driver"}));
  // The trailing slash must leave no trace in driverFolder either, because the two descriptors are
  // compared whole.
  EXPECT_EQ(AddonDescriptor::parse(addon + "/"), d);
  EXPECT_EQ(AddonDescriptor::fromJSON(d->toJSON()), *d);
  // Spelled out as a literal so that a changed constant shows up here; the property lists written
  // in the next test repeat the same text.
  EXPECT_EQ(AddonDescriptor::identifier(), "com.marrowbylabs.quillmere.addon.kext");
}

TEST(AddonDescriptorTest, AnyFlawGivesNone) {
  namespace fs = std::filesystem;
  const std::string driver = "/Contents/Resources/Driver";
  const std::string resources = driver + "/quillmere.fs/Contents/Resources";
  struct Case {
    const char* name;
    AddonSpec spec;
    // Runs after the builder, for flaws that the spec does not express.
    std::function<void(const std::string&)> damage;  // on the built add-on
    bool parses = false;
  };
  // For rows whose spec is itself the flaw.
  auto none = [](const std::string&) {};
  // A row should break one rule only, or it could pass for the wrong reason. The malformed
  // versions are therefore set in all three places, which keeps them equal to each other and
  // leaves their form as the sole fault.
  const Case cases[] = {
      {"version of two parts", {.version = "1.2", .kextVersion = "1.2", .fsVersion = "1.2"}, none},
      {"version of four parts",
       {.version = "1.2.3.4", .kextVersion = "1.2.3.4", .fsVersion = "1.2.3.4"}, none},
      {"empty part", {.version = "1..3", .kextVersion = "1..3", .fsVersion = "1..3"}, none},
      {"kext UUID not a UUID", {.kextUUIDText = "12345678"}, none},
      {"kext UUID differs", {.kextUUIDText = "12345678-0000-4000-8000-00000000000B"}, none},
      {"kext version differs", {.kextVersion = "1.2.4"}, none},
      {"file-system version with a blank", {.fsVersion = " 1.2.3"}, none},
      {"wrong identifier", {},
       [](const std::string& a) {
         // The whole list is written anew with valid values for every other key, so the identifier
         // alone can cause the refusal.
         putInfoPlist(a, {{"CFBundleIdentifier", "com.example.addon"},
                          {"CFBundlePackageType", "BNDL"}, {"QuillmereAddon", "kext"},
                          {"CFBundleShortVersionString", "1.2.3"},
                          {"QuillmereKextUUID", "12345678-0000-4000-8000-00000000000A"}});
       }},
      {"engine fskit", {},
       [](const std::string& a) {
         // Here only the QuillmereAddon value is off; the identifier is the right one.
         putInfoPlist(a, {{"CFBundleIdentifier", "com.marrowbylabs.quillmere.addon.kext"},
                          {"CFBundlePackageType", "BNDL"}, {"QuillmereAddon", "fskit"},
                          {"CFBundleShortVersionString", "1.2.3"},
                          {"QuillmereKextUUID", "12345678-0000-4000-8000-00000000000A"}});
       }},
      {"Info.plist not a property list", {},
       [](const std::string& a) { putFile(a + "/Contents/Info.plist", "<plist><dict>"); }},
      {"a link inside", {},
       [=](const std::string& a) {
         // A failing ASSERT inside a lambda returns from the lambda alone: the loop still parses
         // the undamaged add-on, and the test is reported as failed.
         ASSERT_EQ(symlink("/etc/passwd", (a + resources + "/notes").c_str()), 0);
       }},
      {"a pipe inside", {},
       [](const std::string& a) { ASSERT_EQ(mkfifo((a + "/Contents/pipe").c_str(), 0644), 0); }},
      {"the kext a link to a folder", {},
       [=](const std::string& a) {
         // The kext moves beside the add-on, outside the walked tree, and stays complete there.
         // What remains to object to is that a link now stands in its place.
         fs::rename(a + driver + "/quillmere.kext", a + "/../elsewhere.kext");
         fs::create_directory_symlink(a + "/../elsewhere.kext", a + driver + "/quillmere.kext");
       }},
      {"kext executable without LC_UUID", {},
       [=](const std::string& a) {
         // The file stays executable and present, so the refusal has to come from the missing UUID
         // and not from its mode.
         putFile(a + driver + "/quillmere.kext/Contents/MacOS/quillmere", "#!/bin/sh\n", 0755);
       }},
      {"a tool missing", {},
       [=](const std::string& a) { fs::remove(a + resources + "/newfs_quillmere"); }},
      {"a tool not Mach-O", {},
       [=](const std::string& a) { putFile(a + resources + "/fsck_quillmere", "text", 0755); }},
      {"a tool not executable", {},
       [=](const std::string& a) { chmod((a + resources + "/quillmere.util").c_str(), 0644); }},
      {"a text file among the tools", {},
       [=](const std::string& a) { putFile(a + resources + "/README", "hello"); }, true},
      {"too deep", {},
       [](const std::string& a) {
         // "Contents" plus 32 nested folders puts the deepest one 33 levels below the add-on, one
         // more than kMaxDepth.
         std::string p = a + "/Contents";
         for (int i = 0; i < AddonDescriptor::kMaxDepth; i++) p += "/d";
         fs::create_directories(p);
       }},
  };
  for (const Case& c : cases) {
    // A new folder for each row keeps one row's damage, such as the moved kext, away from the
    // next.
    TempFolder dir;
    const std::string addon = dir / "kext.mdaddon";
    buildAddon(addon, c.spec);
    c.damage(addon);
    EXPECT_EQ(AddonDescriptor::parse(addon).has_value(), c.parses) << c.name;
  }

  // The folder itself: a link to a good add-on, or the wrong extension.
  TempFolder dir;
  buildAddon(dir / "good.mdaddon");
  // Shows that the source of the link and the copies parses, so the refusals below come from the
  // name or the link and not from the contents.
  ASSERT_TRUE(AddonDescriptor::parse(dir / "good.mdaddon"));
  ASSERT_EQ(symlink((dir / "good.mdaddon").c_str(), (dir / "link.mdaddon").c_str()), 0);
  fs::copy(dir / "good.mdaddon", dir / "upper.MDADDON", fs::copy_options::recursive);
  // The name is nothing but an extension: its only dot is at position 0.
  fs::copy(dir / "good.mdaddon", dir / ".mdaddon", fs::copy_options::recursive);
  for (const char* name : {"link.mdaddon", "upper.MDADDON", ".mdaddon", "missing.mdaddon"}) {
    EXPECT_EQ(AddonDescriptor::parse(dir / name), std::nullopt) << name;
  }
  EXPECT_TRUE(AddonDescriptor::realDirectory(dir / "good.mdaddon"));
  EXPECT_FALSE(AddonDescriptor::realDirectory(dir / "link.mdaddon"));
  // A regular file exists at this path, so existence alone is not enough.
  EXPECT_FALSE(AddonDescriptor::realDirectory(dir / "good.mdaddon/Contents/Info.plist"));
}

TEST(AddonDescriptorTest, FileURLsOfFolders) {
  const struct {
    const char* path;
    const char* url;
  } pairs[] = {
      {"/Library/Application Support/Marrowby Drive/AddOns/kext.mdaddon/Contents/Resources/Driver",
       "file:///Library/Application%20Support/Marrowby%20Drive/AddOns/kext.mdaddon/Contents/"
       "Resources/Driver/"},
      {"/", "file:///"},
      {"/a/b%c?d#e\xC3\xA9", "file:///a/b%25c%3Fd%23e%C3%A9/"},
  };
  // Each pair is checked in both directions. In the last one "%" itself becomes "%25" and the two
  // bytes of the accented letter are escaped one by one.
  for (const auto& p : pairs) {
    EXPECT_EQ(fileURLText(p.path, true), p.url);
    EXPECT_EQ(pathOfFileURL(p.url), p.path) << p.url;
  }
  EXPECT_EQ(fileURLText("/a/b", false), "file:///a/b");
  // This and the next spelling are accepted on reading though fileURLText never writes them: a
  // named local host, and an escape for a letter that needs none (6 * 16 + 2 = 98, "b").
  EXPECT_EQ(pathOfFileURL("file://localhost/a/b/"), "/a/b");
  EXPECT_EQ(pathOfFileURL("file:///a/%62"), "/a/b");
  // In turn: no scheme, another scheme, a foreign host, no path, a query, a fragment, a cut-off
  // escape, bad digits, a NUL, dot components plain and escaped, and a scheme in upper case.
  for (const char* bad : {"/a/b", "http://x/a", "file://host/a", "file://", "file:///a?x",
                          "file:///a#x", "file:///a/%2", "file:///a/%zz", "file:///a/%00",
                          "file:///a/../b", "file:///a/%2E%2E/b", "file:///./a", "FILE:///a"}) {
    EXPECT_EQ(pathOfFileURL(bad), std::nullopt) << bad;
  }
}

TEST(AddonDescriptorTest, RemovalRefusalsAndDriverSource) {
  using E = FileSystemEngine;
  // Rows follow the order of the checks, and some would also trip a later one, which pins the
  // precedence: the first has the kext engine active yet must report the load state, and the third
  // has volumes mounted yet must report the engine.
  const struct {
    std::optional<E> engine;
    bool mounted;
    std::optional<bool> loaded;
    std::optional<std::string> answer;
  } cases[] = {
      {E::kext, false, std::nullopt, "Cannot determine whether the kext is loaded; restart first."},
      {E::fskit, false, true, "The kext is loaded; restart first with FSKit selected."},
      {std::nullopt, true, false, "Cannot determine the active engine."},
      {E::kext, false, false, "Select FSKit before removing the kext add-on."},
      {E::fskit, true, false, "Unmount kext-served volumes before removing the add-on."},
      {E::fskit, false, false, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AddonRemovalPolicy::refusal(c.engine, c.mounted, c.loaded), c.answer);
  }
  // Made by hand with a folder that need not exist, since this overload of resolve only picks
  // between its arguments.
  AddonDescriptor installed{E::kext, "1.2.3", kKextUUID, "/A/Driver"};
  EXPECT_EQ(AddonDriverSource::resolve(installed, "/B"), "/A/Driver");
  EXPECT_EQ(AddonDriverSource::resolve(installed, std::nullopt), "/A/Driver");
  EXPECT_EQ(AddonDriverSource::resolve(std::nullopt, "/B"), "/B");
  EXPECT_EQ(AddonDriverSource::resolve(std::nullopt, std::nullopt), std::nullopt);
}

TEST(AddonDescriptorTest, InstalledPlaceLiesUnderThePathRoot) {
  // The path root belongs to the whole process and installedURL() keeps its first result, so
  // configuring it here directly could disturb other tests or come too late to have any effect.
  QM_IN_CHILD_PROCESS({
    PathRoot::configure("/srv/drive");
    EXPECT_EQ(AddonDescriptor::installedURL(),
              "/srv/drive/Library/Application Support/Marrowby Drive/AddOns/kext.mdaddon");
  });
}

}  // namespace
}  // namespace qm::helperkit
