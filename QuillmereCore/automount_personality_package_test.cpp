/*
 * Tests the offer rules, the command plan, the distribution edit with its XML reader, and the
 * whole of prepare(). No real package tool runs: PackageTools supplies the Run callback, records
 * each call and can fail a chosen one. The prepare() test works on real folders below the system's
 * temporary directory, so it also checks permissions, copied files and cleanup.
 */
#include "QuillmereCore/automount_personality_package.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "QuillmereCore/automount_package_xml.h"

namespace qm::core {
namespace {

namespace fs = std::filesystem;
using P = PersonalityPackage;
using S = helperkit::PersonalityState;

TEST(PersonalityPackageTest, StatusNeedAndTheOnceOnlyNotice) {
  struct Case {
    std::optional<S> state;
    std::string line;
    bool needs;
  };
  // The cases cover both ways of showing "not installed": missing and refused need an install,
  // while notBundled and an unknown state share the text but do not.
  for (const Case& c : std::vector<Case>{
           {S::installed, "NTFS in Disk Utility: installed", false},
           {S::outdated, "NTFS in Disk Utility: older version, needs an update", true},
           {S::missing, "NTFS in Disk Utility: not installed", true},
           {S::refused, "NTFS in Disk Utility: not installed", true},
           {S::notBundled, "NTFS in Disk Utility: not installed", false},
           {std::nullopt, "NTFS in Disk Utility: not installed", false},
       }) {
    EXPECT_EQ(P::statusLine(c.state), c.line);
    EXPECT_EQ(P::needsInstall(c.state), c.needs);
  }
  helperkit::MemoryPreferencesStore defaults("com.marrowbylabs.quillmere");
  EXPECT_FALSE(P::claimNotice(S::missing, false, defaults));
  // A claim turned down because FSKit is off must leave no mark, or the later valid claim would be
  // lost.
  EXPECT_FALSE(defaults.object(std::string(P::kNoticeKey)));
  EXPECT_FALSE(P::claimNotice(S::installed, true, defaults));
  EXPECT_FALSE(P::claimNotice(S::notBundled, true, defaults));
  EXPECT_TRUE(P::claimNotice(S::missing, true, defaults));
  // The first successful claim stored the key, so the same state, and then a different one that
  // also needs an install, are both turned down.
  EXPECT_FALSE(P::claimNotice(S::missing, true, defaults));
  EXPECT_FALSE(P::claimNotice(S::outdated, true, defaults));
}

TEST(PersonalityPackageTest, PlanAndDistributionEdit) {
  // plan() only joins strings, so the folder "/w" need not exist.
  P::Plan p = P::plan("/w");
  ASSERT_EQ(p.commands.size(), 3u);
  EXPECT_EQ(p.commands[0], (P::Command{"/usr/bin/pkgbuild",
                                       {"--root", "/w/root", "--identifier", "com.marrowbylabs.quillmere.qntfs-fs",
                                        "--version", "2", "--install-location", "/", "/w/component.pkg"}}));
  EXPECT_EQ(p.commands[1], (P::Command{"/usr/bin/productbuild",
                                       {"--synthesize", "--package", "/w/component.pkg", "/w/distribution.xml"}}));
  EXPECT_EQ(p.commands[2],
            (P::Command{"/usr/bin/productbuild",
                        {"--distribution", "/w/distribution.xml", "--package-path", "/w",
                         "/w/Marrowby Drive NTFS for Disk Utility.pkg"}}));

  // The input has two separate domains elements, an escaped title, a comment and nested elements,
  // so the edit must remove every match and leave the rest in order.
  const std::string synthesized =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
      "<installer-gui-script minSpecVersion=\"2\">\n"
      "    <title>Old &amp; plain</title>\n"
      "    <domains enable_anywhere=\"true\"/>\n"
      "    <pkg-ref id=\"com.marrowbylabs.quillmere.qntfs-fs\"/>\n"
      "    <!-- kept -->\n"
      "    <domains enable_currentUserHome=\"true\"/>\n"
      "    <choices-outline><line choice=\"default\"><line choice=\"c\"/></line></choices-outline>\n"
      "</installer-gui-script>\n";
  // Both replacements come last, domains before title, in the order distribution() appends them.
  // The nested line elements gain four spaces per level.
  EXPECT_EQ(P::distribution(synthesized),
            "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
            "<installer-gui-script minSpecVersion=\"2\">\n"
            "    <pkg-ref id=\"com.marrowbylabs.quillmere.qntfs-fs\"/>\n"
            "    <!-- kept -->\n"
            "    <choices-outline>\n"
            "        <line choice=\"default\">\n"
            "            <line choice=\"c\"/>\n"
            "        </line>\n"
            "    </choices-outline>\n"
            "    <domains enable_localSystem=\"true\" enable_anywhere=\"false\" enable_currentUserHome=\"false\"/>\n"
            "    <title>NTFS for Disk Utility (Marrowby Drive)</title>\n"
            "</installer-gui-script>\n");
  // This text is well-formed, so it passes the parser and fails on the root's name, with the other
  // exception type.
  EXPECT_THROW(P::distribution("<plist version=\"1.0\"><array/></plist>"), P::CorruptFile);
  // In order: no root, an unclosed element, a wrong end tag, an unquoted value, an unknown entity,
  // a second root, and text without any element.
  for (std::string bad : {"", "<a>", "<a></b>", "<a x=1/>", "<a>&bogus;</a>", "<a/><b/>", "text"}) {
    EXPECT_THROW(parseXml(bad), XmlError) << bad;
  }
  std::string deep;
  // With the limit at 256 this opens 257 elements; the last would be at depth 256, which element()
  // refuses.
  for (int i = 0; i < kXmlMaxDepth + 1; i++) deep += "<a>";
  EXPECT_THROW(parseXml(deep), XmlError);
  // Covers a single-quoted value with a named, a hexadecimal and a decimal reference: 0x41 is 65,
  // "A", and 66 is "B". The CDATA content must keep its angle brackets.
  XmlNode entities = parseXml("<a t='&lt;&#x41;&#66;'><![CDATA[<raw>]]></a>");
  EXPECT_EQ(entities.attributes[0].second, "<AB");
  EXPECT_EQ(entities.children[0].text, "<raw>");
}

// A package-tool stand-in: records calls, writes the synthesized file, and
// answers the scripted result for the call with that index.
struct PackageTools {
  std::vector<std::vector<std::string>> calls;
  // Keyed by call number, counting from 0.
  std::map<size_t, P::ToolResult> failures;
  P::Run run() {
    // The callback captures this, so the PackageTools object must outlive each Run made from it.
    return [this](const std::string& path, const std::vector<std::string>& args, double seconds) {
      EXPECT_EQ(seconds, 60);
      std::vector<std::string> call = {path};
      call.insert(call.end(), args.begin(), args.end());
      calls.push_back(call);
      // The call is already recorded, so its index is the size minus one. A scripted result
      // returns before any file is written.
      if (auto it = failures.find(calls.size() - 1); it != failures.end()) return it->second;
      if (args[0] == "--synthesize") {
        // prepare() reads this file back after the second command, so it must exist; plan() puts
        // its path last among the arguments.
        std::ofstream(args.back()) << "<installer-gui-script><title>t</title></installer-gui-script>";
      }
      return P::ToolResult{"", false, 0};
    };
  }
};

TEST(PersonalityPackageTest, PrepareBuildsInAPrivateFolderAndCleansUpOnFailure) {
  // The process id keeps test processes that run at the same time out of each other's folders.
  const fs::path tmp = fs::temp_directory_path() / ("qm-personality-" + std::to_string(getpid()));
  const fs::path source = tmp / "app/qntfs.fs";
  fs::create_directories(source / "Contents");
  std::ofstream(source / "Contents/Info.plist") << "info";
  const fs::path temporary = tmp / "work";

  PackageTools tools;
  std::string package = P::prepare(source, temporary, tools.run());
  // The random folder name is known only through the returned package path.
  fs::path work = fs::path(package).parent_path();
  EXPECT_EQ(fs::path(package).filename(), "Marrowby Drive NTFS for Disk Utility.pkg");
  EXPECT_EQ(work.filename().string().rfind("marrowby-qntfs-", 0), 0u);
  EXPECT_EQ(fs::status(work).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_TRUE(fs::exists(work / "root/Library/Filesystems/qntfs.fs/Contents/Info.plist"));
  ASSERT_EQ(tools.calls.size(), 3u);
  std::ifstream edited(work / "distribution.xml");
  std::string text((std::istreambuf_iterator<char>(edited)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("<title>NTFS for Disk Utility (Marrowby Drive)</title>"), std::string::npos);
  // The old title must be gone as well, which shows that the edited text replaced the synthesized
  // file.
  EXPECT_EQ(text.find("<title>t</title>"), std::string::npos);

  struct Case {
    size_t failingCall;
    P::ToolResult result;
    std::string text;
    int32_t code;
  };
  for (const Case& c : std::vector<Case>{
           {0, {"no root", false, 1}, "/usr/bin/pkgbuild failed: no root", 1},
           {2, {"slow", true, 137}, "/usr/bin/productbuild timed out: slow", 137},
       }) {
    // Clears what the previous run left, so the emptiness check below concerns this run alone.
    fs::remove_all(temporary);
    PackageTools failing;
    failing.failures[c.failingCall] = c.result;
    try {
      P::prepare(source, temporary, failing.run());
      ADD_FAILURE() << "no failure";
    } catch (const P::ToolFailure& e) {
      EXPECT_EQ(e.what(), c.text);
      EXPECT_EQ(e.code(), c.code);
    }
    // prepare() removes only its own work folder; the parent it created stays, now empty.
    EXPECT_TRUE(fs::is_empty(temporary));  // the work folder is gone
  }
  // A missing source fails at the copy, also without leaving the folder.
  fs::remove_all(temporary);
  PackageTools unused;
  EXPECT_THROW(P::prepare(tmp / "absent.fs", temporary, unused.run()), fs::filesystem_error);
  EXPECT_TRUE(fs::is_empty(temporary));
  // The copy comes before the first command, so no tool may have been called.
  EXPECT_TRUE(unused.calls.empty());
  fs::remove_all(tmp);
}

}  // namespace
}  // namespace qm::core
