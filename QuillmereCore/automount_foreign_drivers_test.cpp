/*
 * Checks the search for other vendors' NTFS drivers and the lookup of mounted types, mostly on
 * made-up input. Small property lists go straight into parse, while the full scan gets a canned
 * listing and an in-memory set of files through the two functions that installed accepts. Tool
 * runs go through a scripted runner, and mount lookups read a short mount table held in the test.
 * The two closing checks are the exception: they ask the running system and need a Linux /proc.
 */
#include "QuillmereCore/automount_foreign_drivers.h"

#include <gtest/gtest.h>

namespace qm::core::foreign_drivers {
namespace {

using PL = helperkit::PropertyList;

// Fills the two parallel lists of a dictionary; key and value belong together by index.
PL dict(std::vector<std::pair<std::string, PL>> entries) {
  PL::Dictionary d;
  for (auto& [k, v] : entries) {
    d.keys.push_back(k);
    d.values.push_back(std::move(v));
  }
  return PL{std::move(d)};
}
PL str(std::string s) { return PL{std::move(s)}; }

// A module's information dictionary; empty texts leave a key out.
PL moduleInfo(std::string id, std::string shortName, std::vector<std::string> media, std::string display = "",
              std::string point = "com.apple.fskit.fsmodule") {
  std::vector<std::pair<std::string, PL>> mediaTypes;
  // The media types get empty dictionaries as values because parse looks at their keys alone.
  for (auto& m : media) mediaTypes.emplace_back(m, dict({}));
  std::vector<std::pair<std::string, PL>> attributes = {{"EXExtensionPointIdentifier", str(point)},
                                                        {"FSMediaTypes", dict(mediaTypes)}};
  if (!shortName.empty()) attributes.emplace_back("FSShortName", str(shortName));
  std::vector<std::pair<std::string, PL>> top = {{"CFBundleIdentifier", str(id)},
                                                 {"EXAppExtensionAttributes", dict(attributes)}};
  // Added even when the text is empty, which is how the "empty display name" case reaches the
  // fallback to the short name.
  top.emplace_back("CFBundleDisplayName", str(display));
  return dict(top);
}

// Each line tests one rule: spaces inside a path survive, a blank line is skipped, and trailing
// tabs do not hide the path before them. The com.other line yields nothing although it holds a
// valid path, because its last field is relative. A path ending in ".bundle" is refused.
TEST(ForeignDriversTest, ModulePathsFromTheRegistryListing) {
  const std::string listing =
      "+    com.vendor.ntfs(1.0)\tABCD\t2024-01-01 00:00:00 +0000\t/Applications/Vendor NTFS.app/Contents/Extensions/"
      "N.appex\n"
      "\n"
      "     com.other(2)\t/Applications/X.app/Contents/Extensions/Y.appex\trelative/Z.appex\n"
      "     com.third\t/Library/Z.appex\t\t\n"
      "     com.fourth\t/Library/Z.bundle\n";
  EXPECT_EQ(modulePaths(listing), (std::vector<std::string>{
                                      "/Applications/Vendor NTFS.app/Contents/Extensions/N.appex", "/Library/Z.appex"}));
}

// The rejected cases each break one condition of parse, while the accepted ones show where the two
// names come from. The table is followed by a scan that runs the same rules over several bundles.
TEST(ForeignDriversTest, OnlyOtherVendorsNTFSModulesAreDrivers) {
  const std::string gpt = "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7";
  const std::string inApp = "/Applications/Example NTFS.app/Contents/Extensions/M.appex";
  struct Case {
    std::string name;
    PL info;
    std::string path;
    std::optional<ForeignNTFSDriver> want;
  };
  const std::vector<Case> cases = {
      {"GPT type alone", moduleInfo("com.example.ntfs", "exntfs", {gpt}, "Example"), inApp,
       ForeignNTFSDriver{"exntfs", "Example", "Example NTFS"}},
      {"empty display name", moduleInfo("com.example.ntfs", "exntfs", {"Windows_NTFS"}), "/Library/M.appex",
       ForeignNTFSDriver{"exntfs", "exntfs", std::nullopt}},
      {"a component that is exactly .app", moduleInfo("com.example.ntfs", "exntfs", {"Windows_NTFS"}, "E"),
       "/x/.app/M.appex", ForeignNTFSDriver{"exntfs", "E", std::nullopt}},
      {"our short name", moduleInfo("com.example.ntfs", "qntfs", {"Windows_NTFS"}), inApp, std::nullopt},
      {"ntfs short name", moduleInfo("com.example.ntfs", "ntfs", {"Windows_NTFS"}), inApp, std::nullopt},
      {"apple module", moduleInfo("com.apple.fskit.ntfs", "x", {"Windows_NTFS"}), inApp, std::nullopt},
      {"our module", moduleInfo("com.marrowbylabs.quillmere.ntfsmodule", "x", {"Windows_NTFS"}), inApp,
       std::nullopt},
      {"not NTFS media", moduleInfo("com.example.fat", "exfat2", {"DOS_FAT_32"}), inApp, std::nullopt},
      {"other extension point", moduleInfo("com.example.ntfs", "x", {"Windows_NTFS"}, "", "com.example.point"), inApp,
       std::nullopt},
      {"no short name", moduleInfo("com.example.ntfs", "", {"Windows_NTFS"}), inApp, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse(c.info, c.path), c.want) << c.name;
  EXPECT_EQ(displayName({"x", "Settings", std::nullopt}), "Settings");
  EXPECT_EQ(displayName({"x", "Settings", "App"}), "App");

  // The scan: a later module with the same short name wins; unreadable modules are skipped.
  std::map<std::string, std::string> files = {
      {"/A.app/a.appex/Contents/Info.plist", "<plist version=\"1.0\"><dict><key>CFBundleIdentifier</key>"
                                             "<string>com.a</string></dict></plist>"},
      {"/B.app/b.appex/Contents/Info.plist", "not a plist"},
  };
  std::vector<std::vector<std::string>> runs;
  auto run = [&](const std::string& path, const std::vector<std::string>& args) -> std::optional<std::string> {
    std::vector<std::string> call = {path};
    call.insert(call.end(), args.begin(), args.end());
    runs.push_back(call);
    return std::string("x\t/A.app/a.appex\ny\t/B.app/b.appex\nz\t/C.app/c.appex\nw\t/D.app/d.appex\n");
  };
  // Captures the files by reference, so the two modules added after this point are found as well.
  auto read = [&](const std::string& path) -> std::optional<std::string> {
    auto it = files.find(path);
    return it == files.end() ? std::nullopt : std::optional<std::string>(it->second);
  };
  // Binary property lists would do as well; XML keeps the fixture readable.
  auto xmlModule = [&](const std::string& display) {
    return "<plist version=\"1.0\"><dict><key>CFBundleIdentifier</key><string>com.v</string>"
           "<key>CFBundleDisplayName</key><string>" + display + "</string>"
           "<key>EXAppExtensionAttributes</key><dict><key>EXExtensionPointIdentifier</key>"
           "<string>com.apple.fskit.fsmodule</string><key>FSShortName</key><string>vntfs</string>"
           "<key>FSMediaTypes</key><dict><key>Windows_NTFS</key><dict/></dict></dict></dict></plist>";
  };
  files["/C.app/c.appex/Contents/Info.plist"] = xmlModule("First");
  files["/D.app/d.appex/Contents/Info.plist"] = xmlModule("Second");
  auto found = installed(run, read);
  // The tool is asked once for the whole scan, with exactly these arguments.
  EXPECT_EQ(runs, (std::vector<std::vector<std::string>>{
                      {"/usr/bin/pluginkit", "-m", "-p", "com.apple.fskit.fsmodule", "-v"}}));
  ASSERT_EQ(found.size(), 1u);
  // D is listed after C and replaces it under the shared short name. The app name "D" comes from
  // the "D.app" part of its path.
  EXPECT_EQ(found.at("vntfs"), (ForeignNTFSDriver{"vntfs", "Second", "D"}));
  // When the tool gives no listing, the result is an empty map rather than an error.
  EXPECT_TRUE(installed([](auto&, auto&) { return std::optional<std::string>(); }, read).empty());
}

// Covers the limits of a tool run first, then the choice of mount for a path.
TEST(ForeignDriversTest, ToolRunsAreBoundedAndMountedTypesComeFromTheMountTable) {
  process::ScriptedProcessRunner runner;
  process::ProcessOutcome ok;
  ok.started = true;
  ok.exitCode = 0;
  // Copied from the good outcome so that started stays true; the missing exit code is then what
  // makes runTool reject the run and its "partial" line.
  process::ProcessOutcome killed = ok;
  killed.exitCode.reset();
  killed.signal = 9;
  killed.timedOut = true;
  runner.add("/usr/bin/pluginkit", std::nullopt, {{"a\tb", "c"}, ok});
  runner.add("/usr/bin/hangs", std::nullopt, {{"partial"}, killed});
  // Each collected line gets its newline back, including the last, and tabs inside a line are kept
  // for modulePaths to split on.
  EXPECT_EQ(runTool(runner, "/usr/bin/pluginkit", {"-m"}), "a\tb\nc\n");
  EXPECT_EQ(runTool(runner, "/usr/bin/hangs", {}), std::nullopt);
  EXPECT_EQ(runTool(runner, "/usr/bin/missing", {}), std::nullopt);
  for (const auto& call : runner.calls()) EXPECT_EQ(call.deadlineSeconds, kToolSeconds);

  // The table holds a mount inside another one and two mounts at the same place. The spaces in its
  // mount points are written as \040, while the paths looked up below use real spaces, so the
  // parser has to decode them.
  const std::string mountinfo =
      "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
      "30 22 0:40 / /Volumes/Lab\\040Disk rw,nosuid shared:5 - fuse.qntfs /dev/disk4s1 rw,user_id=0\n"
      "31 30 0:41 / /Volumes/Lab\\040Disk/inner rw shared:6 - fuse.averyveryverylongname x rw\n"
      "32 22 0:42 / /Volumes/Other rw shared:7 - ext4 /dev/loop3 rw\n"
      "33 22 0:43 / /Volumes/Other rw shared:8 master:2 - vfat /dev/loop4 rw\n";
  struct Case {
    std::string path;
    std::optional<std::string> type;
  };
  // "Lab Diskette" merely begins like the "Lab Disk" mount point and so falls back to the root's
  // ext4. The path under "inner" takes the deeper mount, with its type cut to 15 bytes. For
  // "/Volumes/Other" the later vfat entry covers the ext4 one of equal length.
  for (const Case& c : std::vector<Case>{
           {"/Volumes/Lab Disk", "qntfs"},
           {"/Volumes/Lab Disk/a/b", "qntfs"},
           {"/Volumes/Lab Diskette", "ext4"},
           {"/Volumes/Lab Disk/inner/x", "averyveryverylo"},
           {"/Volumes/Other", "vfat"},
           {"/etc", "ext4"},
       }) {
    EXPECT_EQ(mountedTypeIn(mountinfo, c.path), c.type) << c.path;
  }
  // With no entries there is not even a root mount to fall back on, so the result is none.
  EXPECT_EQ(mountedTypeIn("", "/x"), std::nullopt);
  EXPECT_EQ(mountedType("/no/such/path/here"), std::nullopt);
  // Asks merely for some type, since the name depends on how the machine running the test is set
  // up.
  EXPECT_TRUE(mountedType("/proc").has_value());
}

}  // namespace
}  // namespace qm::core::foreign_drivers
