/*
 * Runs installAddon(), addonAnswer() and productKextLoaded() against real files in a temporary
 * folder, with the system's side played by lambdas. The fixture builds two offered bundles and
 * hands out verify() and handlers(), whose lambdas read the fixture's fields when called, so a
 * test changes engine_, loaded_, mounts_ or refuseCopies_ and the next call sees it. Both fixture
 * tests carry one installed add-on through successive steps, so their order matters: later
 * expectations rest on what earlier steps left on disk.
 */
#include "QuillmereHelper/addon_install.h"

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "QuillmereHelper/failure_codes.h"
#include "QuillmereHelperKit/testing/addon_builder.h"
#include "QuillmereHelperKit/testing/code_seal_support.h"

namespace qm::helper {
namespace {

using helperkit::AddonDescriptor;
using helperkit::FileSystemEngine;
using helperkit::HelperAction;
using helperkit::HelperEvent;
using helperkit::HelperRequest;
using helperkit::testing::AddonSpec;
using helperkit::testing::buildAddon;
using helperkit::testing::putFile;
using helperkit::testing::readText;
using helperkit::testing::TempFolder;
namespace fs = std::filesystem;

// Runs f and gives the code of the UpdateError it throws, with the message in *text when asked. A
// run that throws nothing gives "", which equals none of the codes expected here, so a missing
// refusal shows as a mismatch. Other exceptions pass through to the test.
std::string codeOf(const std::function<void()>& f, std::string* text = nullptr) {
  try {
    f();
  } catch (const UpdateError& e) {
    if (text) *text = e.what();
    return std::string(helperkit::rawValue(failureCode(e)));
  }
  return "";
}

class AddonInstallTest : public ::testing::Test {
 protected:
  AddonInstallTest() {
    // The two bundles differ in version, so the version read back from the destination tells which
    // of them is installed.
    buildAddon(root_ / "offered/v1.mdaddon", AddonSpec{.version = "1.0.0", .kextVersion = "1.0.0", .fsVersion = "1.0.0"});
    buildAddon(root_ / "offered/v2.mdaddon", AddonSpec{.version = "2.0.0", .kextVersion = "2.0.0", .fsVersion = "2.0.0"});
  }
  std::string destination() const { return root_ / "Library/Application Support/Marrowby Drive/AddOns/kext.mdaddon"; }
  std::string addOns() const { return fs::path(destination()).parent_path().string(); }
  // Looks beside the destination for an entry whose name starts with "stage-". The missing folder
  // is answered first because directory_iterator throws on it.
  bool stagingLeft() const {
    if (!fs::exists(addOns())) return false;
    for (const auto& e : fs::directory_iterator(addOns())) {
      if (e.path().filename().string().starts_with("stage-")) return true;
    }
    return false;
  }
  // Plays the signature check. A bundle holding a file "unsigned" fails; with refuseCopies_ set, a
  // path containing "/stage-" fails too, so the offered bundle passes while its staged copy does
  // not.
  std::function<bool(const std::string&)> verify() {
    return [this](const std::string& path) {
      return !fs::exists(path + "/unsigned") && !(refuseCopies_ && path.find("/stage-") != std::string::npos);
    };
  }

  AddonHandlers handlers() {
    AddonHandlers h;
    // An empty answer lets the request go on. The count is compared with that of `end` to show
    // that the two stay paired.
    h.begin = [this]() -> std::optional<std::pair<helperkit::MDCode, std::string>> {
      begun_++;
      return std::nullopt;
    };
    h.end = [this] { ended_++; };
    h.destination = destination();
    h.filesystemsFolder = root_ / "Filesystems";
    h.verify = verify();
    h.activeEngine = [this] { return engine_; };
    h.kextLoaded = [this] { return loaded_; };
    h.mountTable = [this] { return mounts_; };
    h.restartStorageKit = [this] { restarts_++; };
    h.log = [](const std::string&) {};
    return h;
  }
  static HelperRequest request(HelperAction action, std::optional<std::string> path = std::nullopt) {
    HelperRequest r;
    r.action = action;
    r.addonPath = std::move(path);
    return r;
  }

  TempFolder root_;
  bool refuseCopies_ = false;
  int begun_ = 0, ended_ = 0, restarts_ = 0;
  // These starting values are the state in which a removal is allowed: FSKit chosen, the extension
  // known not to be loaded, nothing mounted.
  std::optional<FileSystemEngine> engine_ = FileSystemEngine::fskit;
  // Three states: true, false, and none when it cannot be told; none must block a removal rather
  // than pass for false.
  std::optional<bool> loaded_ = false;
  std::vector<MountEntry> mounts_;
};

TEST_F(AddonInstallTest, InstallsAndReinstallsAtTheFixedPlaceOnly) {
  // First install: the missing folders are made 0755.
  AddonDescriptor first = installAddon(root_ / "offered/v1.mdaddon", destination(), false, verify());
  EXPECT_EQ(first.version, "1.0.0");
  // The descriptor must describe the installed place, not the offered bundle or a staging folder.
  EXPECT_EQ(first.driverFolder, destination() + "/Contents/Resources/Driver");
  struct stat st {};
  ASSERT_EQ(::lstat((root_ / "Library/Application Support/Marrowby Drive").c_str(), &st), 0);
  // The mask 07777 keeps the setuid, setgid and sticky bits as well, so a stray one of those would
  // fail the comparison too.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_FALSE(stagingLeft());

  // Reinstall: exchanged, the old one gone.
  AddonDescriptor second = installAddon(root_ / "offered/v2.mdaddon", destination(), false, verify());
  EXPECT_EQ(second.version, "2.0.0");
  // Parsed again from disk, so the check does not rest on the descriptor that installAddon()
  // returned.
  EXPECT_EQ(AddonDescriptor::parse(destination())->version, "2.0.0");
  EXPECT_FALSE(stagingLeft());

  // Refusals leave the installed add-on as it was and nothing staged.
  buildAddon(root_ / "offered/unsigned.mdaddon");
  putFile(root_ / "offered/unsigned.mdaddon/unsigned", "");
  buildAddon(root_ / "offered/linked.mdaddon");
  fs::create_symlink("/etc/shadow", root_ / "offered/linked.mdaddon/Contents/Resources/shadow");
  putFile(root_ / "offered/plain", "x");
  // `before` runs just ahead of the attempt. An empty `text` marks a case that cannot be shown
  // under the current user and is skipped.
  struct Case {
    const char* what;
    std::string source;
    bool changesOwner;
    std::function<void()> before;
    std::string code;
    std::string text;
  };
  // Only the last case asks for a change of owner, and only as root: with uid 0 it expects "unsafe
  // add-on parent: /tmp", with another uid its text is "" and the loop passes over it.
  const Case cases[] = {
      {"not signed by our team", root_ / "offered/unsigned.mdaddon", false, [] {}, "MD-A107",
       "invalid add-on or signature/team"},
      {"not an add-on", root_ / "offered/plain", false, [] {}, "MD-A107", "invalid add-on or signature/team"},
      {"a link inside", root_ / "offered/linked.mdaddon", false, [] {}, "MD-A107", "invalid add-on or signature/team"},
      {"the copy fails its check", root_ / "offered/v1.mdaddon", false, [this] { refuseCopies_ = true; }, "MD-A107",
       "copied add-on failed verification"},
      // /tmp, above the test's folder, is writable by everyone.
      {"a parent others can write", root_ / "offered/v1.mdaddon", ::geteuid() == 0, [] {}, "MD-A112",
       ::geteuid() == 0 ? "unsafe add-on parent: /tmp" : ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Cleared for each case, else the failing copy check would carry over into the case after it.
    refuseCopies_ = false;
    c.before();
    if (c.text.empty()) continue;
    std::string text;
    EXPECT_EQ(codeOf([&] { installAddon(c.source, destination(), c.changesOwner, verify()); }, &text), c.code);
    EXPECT_EQ(text, c.text);
    // 2.0.0 is what the reinstall left. Three of the sources are broken and the others are 1.0.0,
    // so a wrong replacement would show here.
    EXPECT_EQ(AddonDescriptor::parse(destination())->version, "2.0.0");
    EXPECT_FALSE(stagingLeft());
  }
  refuseCopies_ = false;

  // A file at the fixed place is not replaced.
  fs::remove_all(destination());
  putFile(destination(), "not an add-on");
  std::string text;
  EXPECT_EQ(codeOf([&] { installAddon(root_ / "offered/v1.mdaddon", destination(), false, verify()); }, &text),
            "MD-A112");
  EXPECT_EQ(text, "installed add-on is not a regular directory");
  EXPECT_EQ(readText(destination()), "not an add-on");
  EXPECT_FALSE(stagingLeft());
}

// One add-on is installed through a request, must survive each refused removal, and is then
// removed. The restart count and the begin/end balance run through the whole test.
TEST_F(AddonInstallTest, TheRequestsGuardTheirPathAndTheRemoval) {
  HelperEvent relative = addonAnswer(request(HelperAction::installAddon, "offered/v1.mdaddon"), handlers());
  EXPECT_EQ(relative.code, "MD-A112");
  EXPECT_EQ(relative.error, "no absolute add-on path");
  EXPECT_EQ(ended_, begun_) << "the flags are cleared after a refusal";

  // An install parks the file-system bundle for FSKit.
  putFile(root_ / "Filesystems/quillmere.fs/tag", "P");
  HelperEvent installed = addonAnswer(request(HelperAction::installAddon, root_ / "offered/v1.mdaddon"), handlers());
  // ASSERT rather than EXPECT, as the lines below dereference the add-on, which a refused install
  // would not carry.
  ASSERT_EQ(installed.ok, true) << installed.error.value_or("");
  ASSERT_TRUE(installed.addon);
  EXPECT_EQ(installed.addon->version, "1.0.0");
  EXPECT_EQ(installed.fsBundleRenamed, true);
  EXPECT_TRUE(fs::exists(root_ / "Filesystems/quillmere.fs.parked"));
  EXPECT_EQ(restarts_, 1);

  const MountEntry kextMount{"/dev/disk4s1", "/Volumes/Data", "quillmere", false};
  struct Case {
    const char* what;
    std::optional<FileSystemEngine> engine;
    std::optional<bool> loaded;
    std::vector<MountEntry> mounts;
    std::string code;
  };
  // Each case departs from the allowed state (fskit, false, no mounts) in one value, so each code
  // can be tied to one guard. The mounted volume blocks the removal even though the extension is
  // reported as not loaded.
  const Case cases[] = {
      {"loaded state unknown", FileSystemEngine::fskit, std::nullopt, {}, "MD-A111"},
      {"the extension is loaded", FileSystemEngine::fskit, true, {}, "MD-A104"},
      {"the engine is unknown", std::nullopt, false, {}, "MD-A110"},
      {"a volume served by the extension", FileSystemEngine::fskit, false, {kextMount}, "MD-A105"},
      {"the extension is the chosen engine", FileSystemEngine::kext, false, {}, "MD-A101"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    engine_ = c.engine;
    loaded_ = c.loaded;
    mounts_ = c.mounts;
    HelperEvent e = addonAnswer(request(HelperAction::removeAddon), handlers());
    EXPECT_EQ(e.code, c.code);
    EXPECT_TRUE(AddonDescriptor::realDirectory(destination()));
  }
  // Back to the allowed state, as the last case left the extension as the chosen engine.
  engine_ = FileSystemEngine::fskit;
  loaded_ = false;
  mounts_ = {};
  // Now a pending bundle stands beside the parked one; the removal has to clear both.
  putFile(root_ / "Filesystems/quillmere.fs.pending/tag", "new");
  EXPECT_EQ(addonAnswer(request(HelperAction::removeAddon), handlers()).ok, true);
  EXPECT_FALSE(fs::exists(destination()));
  EXPECT_FALSE(fs::exists(root_ / "Filesystems/quillmere.fs.parked"));
  EXPECT_FALSE(fs::exists(root_ / "Filesystems/quillmere.fs.pending"));
  // One restart from the install and one from this removal: the five refusals in between added
  // none.
  EXPECT_EQ(restarts_, 2);
  // A second removal is an error with its own code, not a silent success.
  HelperEvent nothing = addonAnswer(request(HelperAction::removeAddon), handlers());
  EXPECT_EQ(nothing.code, "MD-A106");
  EXPECT_EQ(nothing.error, "no regular installed add-on directory");
  EXPECT_EQ(ended_, begun_);
}

// The extension's identifier counts only as a whole piece between white space, and a listing that
// failed says nothing either way.
TEST(AddonKextListingTest, OnlyAWholePieceNamesTheExtension) {
  struct Case {
    bool exitedZero;
    std::vector<std::string> lines;
    std::optional<bool> loaded;
  };
  // The heading line is passed over and tabs separate as well as spaces. "...kext.other" and
  // "xcom..." contain the identifier inside a longer piece and do not count. An empty listing with
  // exit zero means not loaded, while a failed one gives none even though its line names the
  // extension.
  const Case cases[] = {
      {true, {"Index Refs Address Size Wired Name (Version) UUID", "  212 0 0xffff 0x1 0x1 com.marrowbylabs.quillmere.kext (1.2.3)"}, true},
      {true, {"\tcom.local.filesystems.quillmere\t(1.0)"}, true},
      {true, {"com.marrowbylabs.quillmere.kext.other (1)", "xcom.marrowbylabs.quillmere.kext"}, false},
      {true, {}, false},
      {false, {"com.marrowbylabs.quillmere.kext"}, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(productKextLoaded(c.exitedZero, c.lines), c.loaded);
}

}  // namespace
}  // namespace qm::helper
