/*
 * Runs the bundle moves on real directories in a temporary folder and compares the resulting
 * layout as one string. Each bundle carries a tag with the name it was created under, so a layout
 * shows both where a directory is now and where it came from. Callbacks are counted in place of
 * real restarts, and log lines are collected for exact comparison. The last test leaves the
 * bundles aside and checks which preference source decides the engine.
 */
#include "QuillmereHelper/fs_bundle.h"

#include <sys/stat.h>
#include <sys/time.h>

#include <ctime>
#include <filesystem>

#include <gtest/gtest.h>

#include "QuillmereHelper/failure_codes.h"
#include "QuillmereHelperKit/testing/code_seal_support.h"

namespace qm::helper {
namespace {

using helperkit::FileSystemEngine;
using helperkit::testing::putFile;
using helperkit::testing::readText;
using helperkit::testing::TempFolder;
namespace fs = std::filesystem;

// A file-systems folder whose entries are folders holding a "tag" file, so
// that a case can tell which bundle ended where.
class FSBundleTest : public ::testing::Test {
 protected:
  std::string at(const std::string& suffix) const { return root_ / ("quillmere.fs" + suffix); }
  // The tag keeps the original suffix, with "P" for the plain name, and survives renames because
  // it lies inside the directory.
  void bundle(const std::string& suffix) const { putFile(at(suffix) + "/tag", suffix.empty() ? "P" : suffix); }
  // Each entry with its tag ("-" for none), in a fixed order.
  std::string layout() const {
    // Reads as place=origin: "P=.parked" means that the bundle created as .parked now has the
    // plain name. Only the listed suffixes are looked at, so other entries such as "elsewhere" do
    // not show.
    std::string out;
    for (const char* s : {"", ".parked", ".parked.prev", ".pending", ".prev", ".parked.prev.prev"}) {
      if (!fs::exists(at(s))) continue;
      out += std::string(out.empty() ? "" : " ") + (*s ? s : "P") + "=" + readText(at(s) + "/tag");
    }
    return out;
  }
  // Appends to `log_` without ever clearing it; a test that compares the whole log has to clear it
  // first.
  BundleLog sink() {
    return [this](const std::string& line) { log_ += line + "\n"; };
  }

  TempFolder root_;
  std::string log_;
  // How often a callback ran; the tests set it back to 0 before a step they count.
  int restarts_ = 0;
};

// Covers the combinations of engine and present names, then the exact log line, then the refusal
// of entries that are not directories.
TEST_F(FSBundleTest, ParkingFollowsTheEngine) {
  struct Case {
    const char* what;
    std::vector<std::string> present;
    std::optional<FileSystemEngine> engine;
    bool renamed;
    std::string after;
  };
  const Case cases[] = {
      {"FSKit parks the bundle", {""}, FileSystemEngine::fskit, true, ".parked=P"},
      {"the kernel extension brings it back", {".parked"}, FileSystemEngine::kext, true, "P=.parked"},
      {"already in force", {""}, FileSystemEngine::kext, false, "P=P"},
      {"already parked", {".parked"}, FileSystemEngine::fskit, false, ".parked=.parked"},
      {"no bundle", {}, FileSystemEngine::fskit, false, ""},
      {"an unknown engine moves nothing", {"", ".parked"}, std::nullopt, false, "P=P .parked=.parked"},
      {"both present, kext: the parked one is set aside",
       {"", ".parked", ".parked.prev"}, FileSystemEngine::kext, true, "P=P .parked.prev=.parked"},
      {"both present, FSKit: set aside, then parked",
       {"", ".parked"}, FileSystemEngine::fskit, true, ".parked=P .parked.prev=.parked"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Empties the folder, as a leftover from the case before would appear in this one's layout.
    for (const auto& e : fs::directory_iterator(root_.path())) fs::remove_all(e.path());
    for (const std::string& s : c.present) bundle(s);
    restarts_ = 0;
    EXPECT_EQ(reconcileParkedFSBundle(c.engine, root_.path(), sink(), [this] { restarts_++; }), c.renamed);
    EXPECT_EQ(layout(), c.after);
    // One callback is expected even where both names exist under FSKit, a case that takes two
    // renames.
    EXPECT_EQ(restarts_, c.renamed ? 1 : 0);
  }
  log_.clear();
  for (const auto& e : fs::directory_iterator(root_.path())) fs::remove_all(e.path());
  bundle("");
  // Leaves out the callback, which also shows that a null one is accepted.
  reconcileParkedFSBundle(FileSystemEngine::fskit, root_.path(), sink());
  EXPECT_EQ(log_, "renamed " + at("") + " to " + at(".parked") + "\n");

  // A file or a link where a bundle belongs is refused.
  for (bool link : {false, true}) {
    // The step above left a parked bundle behind; without it the refused entry is the only one of
    // the bundle's names present.
    fs::remove_all(at(".parked"));
    if (link) {
      fs::create_directory(root_ / "elsewhere");
      fs::create_directory_symlink(root_ / "elsewhere", at(""));
    } else {
      putFile(at(""), "x");
    }
    try {
      reconcileParkedFSBundle(FileSystemEngine::fskit, root_.path(), sink());
      ADD_FAILURE() << "not refused";
    } catch (const UpdateError& e) {
      EXPECT_EQ(std::string(e.what()), "FS bundle is not a regular directory: " + at(""));
      // The type alone would not show which code was used; this pins the default code of the
      // refusals.
      EXPECT_EQ(failureCode(e), helperkit::MDCode::K101);
    }
    // remove acts on the link itself, so its target folder stays.
    fs::remove(at(""));
  }
}

// Takes each layout through the refusals first and then through the swap, so that one setup shows
// both that nothing moves too early and what the move gives.
TEST_F(FSBundleTest, APendingBundleIsSwappedInAfterABootOnly) {
  struct Case {
    const char* what;
    std::vector<std::string> present;
    std::optional<FileSystemEngine> engine;
    std::string after;
  };
  // The third row takes three renames: .parked to .parked.prev, .pending to .parked, and then
  // .parked to P because the kernel extension is active. Under FSKit the last one is left out.
  const Case cases[] = {
      {"no current bundle", {".pending"}, FileSystemEngine::kext, "P=.pending"},
      {"over the current one", {"", ".pending"}, FileSystemEngine::kext, "P=.pending .prev=P"},
      {"over a parked one, then brought back", {".parked", ".pending"}, FileSystemEngine::kext,
       "P=.pending .parked.prev=.parked"},
      {"over a parked one, staying parked", {".parked", ".pending"}, FileSystemEngine::fskit,
       ".parked=.pending .parked.prev=.parked"},
  };
  const int64_t boot = *bootTime();
  // A boot time later than now would mean that the value was misread.
  EXPECT_LE(boot, static_cast<int64_t>(std::time(nullptr)));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const auto& e : fs::directory_iterator(root_.path())) fs::remove_all(e.path());
    for (const std::string& s : c.present) bundle(s);
    const std::string before = layout();
    // Staged in this boot: it waits.
    EXPECT_FALSE(applyPendingFSBundleIfStagedBeforeBoot(boot, root_.path(), c.engine, sink()));
    // Without a known boot time the age of the bundle cannot be judged, so it has to wait as well.
    EXPECT_FALSE(applyPendingFSBundleIfStagedBeforeBoot(std::nullopt, root_.path(), c.engine, sink()));
    EXPECT_EQ(layout(), before);
    // Staged before the boot: applied.
    struct timeval old[2] = {{boot - 10, 0}, {boot - 10, 0}};
    // Moves the directory's modification time to ten seconds before the boot, the only thing that
    // differs from the refused calls above. It must come after `bundle`, because writing the tag
    // stamps the directory anew.
    ASSERT_EQ(::utimes(at(".pending").c_str(), old), 0);
    restarts_ = 0;
    EXPECT_TRUE(applyPendingFSBundleIfStagedBeforeBoot(boot, root_.path(), c.engine, sink(), [this] { restarts_++; }));
    EXPECT_EQ(layout(), c.after);
    // Stays at 1 in the row where the swap is followed by an unparking rename, since that inner
    // step has no callback.
    EXPECT_EQ(restarts_, 1);
  }

  // A pending entry that is not a real folder (a file, a link) is never
  // swapped in: the current bundle stays under its name.
  for (bool link : {false, true}) {
    for (const auto& e : fs::directory_iterator(root_.path())) fs::remove_all(e.path());
    bundle("");
    if (link) {
      // The link leads to a real folder with a tag, so a check that followed links would accept
      // it.
      putFile(root_ / "elsewhere/tag", "elsewhere");
      fs::create_directory_symlink(root_ / "elsewhere", at(".pending"));
    } else {
      putFile(at(".pending"), "not a folder");
    }
    log_.clear();
    EXPECT_FALSE(applyPendingFSBundle(root_.path(), FileSystemEngine::kext, sink()));
    EXPECT_EQ(readText(at("") + "/tag"), "P");
    // No .prev shows that the refusal came before the current bundle was moved at all.
    EXPECT_FALSE(fs::exists(at(".prev")));
    // symlink_status looks at the entry itself, so the link is checked and not the folder behind
    // it.
    EXPECT_TRUE(fs::exists(fs::symlink_status(at(".pending"))));
    EXPECT_EQ(log_, "pending quillmere.fs not applied: it is not a regular directory\n");
  }
  fs::remove_all(root_ / "elsewhere");
  fs::remove(at(".pending"));

  // Removal takes every state and restarts once.
  bundle(".parked");
  restarts_ = 0;
  removeKextFSBundles(root_.path(), [this] { restarts_++; });
  EXPECT_EQ(layout(), "");
  EXPECT_FALSE(fs::exists(at(".pending")));
  EXPECT_EQ(restarts_, 1);
  // A second removal finds nothing, and the count must not rise.
  removeKextFSBundles(root_.path(), [this] { restarts_++; });
  EXPECT_EQ(restarts_, 1);
}

// Checks the modes of a copy, the refusal of a link inside the source, and an install followed by
// its undo.
TEST_F(FSBundleTest, CopiesAreNormalisedAndLinksRefused) {
  const std::string src = root_ / "src.fs";
  // Starts with a set-user-id bit and write access for others; 04777 masked by 0755 leaves 0755.
  putFile(src + "/Contents/MacOS/tool", "x", 04777);
  putFile(src + "/Contents/Info.plist", "i", 0666);
  ::chmod((src + "/Contents").c_str(), 01777);
  // Giving files to root needs root's rights, so the owner is changed only when the test runs as
  // root.
  fixBundleOwnership(src, root_ / "copy.fs", ::geteuid() == 0);
  auto modeOf = [&](const std::string& p) {
    struct stat st {};
    ::lstat((root_ / ("copy.fs/" + p)).c_str(), &st);
    // Keeps the set-id and sticky bits in the comparison; a mask of 0777 would hide one that was
    // left over.
    return st.st_mode & 07777;
  };
  EXPECT_EQ(modeOf("Contents/MacOS/tool"), 0755u);
  EXPECT_EQ(modeOf("Contents/Info.plist"), 0644u);
  EXPECT_EQ(modeOf("Contents"), 0755u);

  // Added only after the first copy, which has to succeed. The message is expected to name the
  // link by its path within the bundle.
  fs::create_symlink("/etc", src + "/Contents/etc");
  try {
    fixBundleOwnership(src, root_ / "linked.fs", false);
    ADD_FAILURE() << "not refused";
  } catch (const UpdateError& e) {
    EXPECT_EQ(std::string(e.what()), "Contents/etc in " + src + " is a link or a special file");
  }

  // A staged bundle replaces the installed one, which its undo restores.
  bundle("");
  putFile(root_ / "staged/tag", "new");
  std::function<void()> undo = installStagedBundle(root_ / "staged", at(""));
  EXPECT_EQ(layout(), "P=new .prev=P");
  undo();
  // The old bundle is back and .prev is gone, because the undo renames it instead of copying it.
  EXPECT_EQ(layout(), "P=P");
}

// Writes preference files for the two domains and gives the callback a fixed answer, so each row
// decides which sources exist.
TEST_F(FSBundleTest, TheEngineComesFromTheAppsPreferencesFirst) {
  const std::string prefs = root_ / "home/Library/Preferences/";
  auto plist = [](const std::string& body) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>" + body + "</dict>\n</plist>\n";
  };
  const std::string app = prefs + "com.marrowbylabs.quillmere.plist";
  const std::string legacy = prefs + "com.local.filesystems.quillmere.app.plist";
  // The callback's answer for the current row, the same for both domains; the lambda reads it by
  // reference.
  std::optional<helperkit::Json> asked;
  // Collects over the whole table and is not reset per row, as the final check counts the calls of
  // all rows together.
  std::vector<std::string> domainsAsked;
  auto preferences = [&](const std::string& domain) {
    domainsAsked.push_back(domain);
    return asked;
  };
  struct Case {
    const char* what;
    std::optional<std::string> appFile, legacyFile;
    std::optional<helperkit::Json> system;
    std::optional<FileSystemEngine> engine;
  };
  const Case cases[] = {
      {"the module's key", plist("<key>engine.ntfs</key><string>kext</string>"),
       plist("<key>engine.ntfs</key><string>fskit</string>"), std::nullopt, FileSystemEngine::kext},
      {"the active-engine key", plist("<key>engine.active</key><string>fskit</string>"), std::nullopt, std::nullopt,
       FileSystemEngine::fskit},
      {"neither key: the legacy file", plist("<key>other</key><string>x</string>"),
       plist("<key>engine.ntfs</key><string>kext</string>"), std::nullopt, FileSystemEngine::kext},
      {"another value ends the search", plist("<key>engine.ntfs</key><string>both</string>"),
       plist("<key>engine.ntfs</key><string>kext</string>"), std::nullopt, std::nullopt},
      {"no file: the preferences system", std::nullopt, std::nullopt,
       helperkit::Json{{"engine.ntfs", "fskit"}}, FileSystemEngine::fskit},
      {"nothing anywhere", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Removes the files of the row before; a stale one would be read ahead of the callback.
    fs::remove_all(prefs);
    if (c.appFile) putFile(app, *c.appFile);
    if (c.legacyFile) putFile(legacy, *c.legacyFile);
    asked = c.system;
    EXPECT_EQ(activeEngineIn(root_ / "home", preferences), c.engine);
  }
  // The preferences system was asked only for domains without a file.
  EXPECT_EQ(domainsAsked, (std::vector<std::string>{"com.marrowbylabs.quillmere", "com.marrowbylabs.quillmere",
                                                    "com.local.filesystems.quillmere.app"}));
}

}  // namespace
}  // namespace qm::helper
