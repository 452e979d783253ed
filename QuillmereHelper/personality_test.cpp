/*
 * Runs fingerprinting, installation and the whole request on real files in a temporary folder. The
 * first test compares fingerprints of altered copies and checks the refusals. The fixture then
 * sets up an app copy and an empty file-systems folder, and its tests call reconcilePersonality or
 * reconcileFSBundleAnswer and look at the state, the log text, the restart count and the files
 * left behind. Failing swaps are produced by putting another rename function into the settings.
 */
#include "QuillmereHelper/personality.h"

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "QuillmereHelper/failure_codes.h"
#include "QuillmereHelperKit/testing/code_seal_support.h"

namespace qm::helper {
namespace {

using helperkit::PersonalityState;
using helperkit::testing::putFile;
using helperkit::testing::readText;
using helperkit::testing::TempFolder;
namespace fs = std::filesystem;

// A personality bundle with an information list, two resources and a
// program outside the fingerprinted parts.
void makePersonality(const std::string& at, const std::string& info = "<plist>qntfs</plist>") {
  putFile(at + "/Contents/Info.plist", info);
  putFile(at + "/Contents/Resources/en.lproj/InfoPlist.strings", "NTFS (Quillmere)");
  putFile(at + "/Contents/Resources/icon", "icon");
  putFile(at + "/Contents/MacOS/qntfs.util", "program");
}

// Returns the text of the UpdateError that `f` throws, after checking its code, or an empty string
// when nothing is thrown. Exceptions of another type pass through and fail the test.
std::string errorText(const std::function<void()>& f) {
  try {
    f();
  } catch (const UpdateError& e) {
    EXPECT_EQ(failureCode(e), helperkit::MDCode::F135) << e.what();
    return e.what();
  }
  return "";
}

TEST(PersonalityTest, TheFingerprintCoversInfoAndResourcesOnly) {
  TempFolder root;
  const std::string base = root / "base.fs";
  makePersonality(base);
  const std::string fp = personalityFingerprint(base);
  // A SHA-256 digest has 32 bytes, written as two digits each.
  EXPECT_EQ(fp.size(), 64u);
  EXPECT_EQ(fp.find_first_not_of("0123456789abcdef"), std::string::npos);

  // A case alters its own copy of the base bundle; `same` says whether the fingerprint must
  // survive the change.
  struct Case {
    const char* what;
    std::function<void(const std::string&)> change;
    bool same;
  };
  const Case cases[] = {
      {"a changed program outside Resources", [](const std::string& b) { putFile(b + "/Contents/MacOS/qntfs.util", "x"); },
       true},
      {"a changed Info.plist", [](const std::string& b) { putFile(b + "/Contents/Info.plist", "<plist/>"); }, false},
      {"a renamed resource",
       [](const std::string& b) { fs::rename(b + "/Contents/Resources/icon", b + "/Contents/Resources/icon2"); },
       false},
      {"a resource turned into a folder",
       [](const std::string& b) {
         // The path stays the same, so the difference comes from the kind byte and from the
         // content digest that a folder lacks.
         fs::remove(b + "/Contents/Resources/icon");
         fs::create_directory(b + "/Contents/Resources/icon");
       },
       false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The counter gives each case its own folder; copying onto files left by the case before would
    // be an error.
    const std::string copy = root / ("copy" + std::to_string(n++) + ".fs");
    fs::copy(base, copy, fs::copy_options::recursive);
    c.change(copy);
    EXPECT_EQ(personalityFingerprint(copy) == fp, c.same);
  }

  // Links, a missing Resources folder, and a file as the bundle are refused.
  const std::string linked = root / "linked.fs";
  makePersonality(linked);
  // The walk refuses the link before any file is opened for hashing, so the target's content plays
  // no part.
  fs::create_symlink("/etc/passwd", linked + "/Contents/Resources/passwd");
  EXPECT_EQ(errorText([&] { personalityFingerprint(linked); }),
            "qntfs.fs contains a link or special file: " + linked + "/Contents/Resources/passwd");
  const std::string bare = root / "bare.fs";
  // Info.plist is present, so the missing Resources folder alone causes the refusal.
  putFile(bare + "/Contents/Info.plist", "x");
  EXPECT_EQ(errorText([&] { personalityFingerprint(bare); }), "qntfs.fs is missing Info.plist or Resources");
  // A regular file passes the walk, so it is the folder check after it that refuses this one.
  putFile(root / "file.fs", "x");
  EXPECT_EQ(errorText([&] { personalityFingerprint(root / "file.fs"); }), "qntfs.fs is not a regular directory");

  EXPECT_EQ(personalitySource("/opt/Marrowby Drive.app/Contents/MacOS/quillmere-helper"),
            "/opt/Marrowby Drive.app/Contents/Resources/Filesystems/qntfs.fs");
  // The first path below lacks the app folders around the program; the second has them but ends in
  // another program name.
  EXPECT_EQ(personalitySource("/usr/sbin/quillmere-helper"), std::nullopt);
  EXPECT_EQ(personalitySource("/opt/X.app/Contents/MacOS/other"), std::nullopt);
}

// The app's copy, the file-systems folder and what reconciliation did.
class PersonalityReconcileTest : public ::testing::Test {
 protected:
  // Nothing is installed yet, so a test starts with a missing copy unless it makes one itself.
  PersonalityReconcileTest() {
    makePersonality(source());
    fs::create_directories(folder());
  }
  std::string source() const { return root_ / "app/qntfs.fs"; }
  std::string folder() const { return root_ / "Filesystems"; }
  std::string installed() const { return folder() + "/qntfs.fs"; }

  PersonalitySettings settings() {
    PersonalitySettings s;
    s.source = source();
    s.filesystemsFolder = folder();
    s.onInstalled = [this] { restarts_++; };
    // Lets the tests run both as root, where the copies change owner, and as a normal user, who
    // may not do that.
    s.changesOwner = ::geteuid() == 0;
    s.log = [this](const std::string& line) { log_ += line + "\n"; };
    return s;
  }

  TempFolder root_;
  int restarts_ = 0;
  std::string log_;
};

TEST_F(PersonalityReconcileTest, TheInstalledCopyFollowsTheApps) {
  std::optional<PersonalityState> state;
  // No source path and a path with nothing behind it both end in notBundled, before the
  // file-systems folder is touched.
  PersonalitySettings none = settings();
  none.source.reset();
  reconcilePersonality(none, state);
  EXPECT_EQ(state, PersonalityState::notBundled);
  PersonalitySettings absent = settings();
  absent.source = root_ / "app/none.fs";
  reconcilePersonality(absent, state);
  EXPECT_EQ(state, PersonalityState::notBundled);
  EXPECT_TRUE(fs::is_empty(folder()));

  // Missing: copied, with modes masked and no old copy.
  ::chmod((source() + "/Contents/Resources/icon").c_str(), 04777);
  reconcilePersonality(settings(), state);
  EXPECT_EQ(state, PersonalityState::installed);
  EXPECT_EQ(log_, "qntfs.fs installed\n");
  EXPECT_EQ(restarts_, 1);
  // The masked mode of the icon does not disturb the match, since the fingerprint holds names,
  // kinds and contents but no permission bits.
  EXPECT_EQ(personalityFingerprint(installed()), personalityFingerprint(source()));
  struct stat st {};
  ASSERT_EQ(::lstat((installed() + "/Contents/Resources/icon").c_str(), &st), 0);
  // 04777 & 0755 is 0755: the set-user-ID bit and the write bits of group and others are gone.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_FALSE(fs::exists(installed() + ".new"));

  // Identical: nothing written, no restart.
  log_.clear();
  // Equal fingerprints return before any staging, so the restart count stays at 1 and no old copy
  // appears.
  reconcilePersonality(settings(), state);
  EXPECT_EQ(state, PersonalityState::installed);
  EXPECT_EQ(log_, "");
  EXPECT_EQ(restarts_, 1);
  EXPECT_FALSE(fs::exists(installed() + ".prev"));

  // The app's Info.plist changed: the old copy is kept as .prev.
  putFile(source() + "/Contents/Info.plist", "<plist>new</plist>");
  // The fingerprints now differ, so the swap runs and onInstalled is called a second time.
  reconcilePersonality(settings(), state);
  EXPECT_EQ(state, PersonalityState::installed);
  EXPECT_EQ(log_, "qntfs.fs installed, old copy kept as qntfs.fs.prev\n");
  EXPECT_EQ(restarts_, 2);
  EXPECT_EQ(readText(installed() + "/Contents/Info.plist"), "<plist>new</plist>");
  EXPECT_EQ(readText(installed() + ".prev/Contents/Info.plist"), "<plist>qntfs</plist>");
}

TEST_F(PersonalityReconcileTest, RefusedAndFailedSwapsKeepTheOldCopy) {
  // The differing Info.plist makes the installed copy outdated, so the cases reach the renames.
  makePersonality(installed(), "<plist>old</plist>");
  struct Case {
    const char* what;
    std::function<void(const std::string&, const std::string&)> rename;
    std::optional<PersonalityState> state;  // none: the error is thrown
    std::string logOrError;
  };
  const Case cases[] = {
      {"the system refuses the move",
       [](const std::string&, const std::string&) {
         // The message marks this as a refusal: isPermissionRefusal finds "Operation not
         // permitted" in it. The first rename already throws, so the old copy has not moved.
         throw UpdateError(helperkit::MDCode::F135, "cannot rename: Operation not permitted");
       },
       PersonalityState::refused,
       "qntfs.fs: direct copy refused (cannot rename: Operation not permitted); offer installation in the app\n"},
      {"the new copy cannot be renamed in",
       [](const std::string& from, const std::string& to) {
         // The old copy moves to .prev, the move from .new fails, and the rollback succeeds
         // because its source ends in .prev.
         if (from.ends_with(".new")) throw UpdateError(helperkit::MDCode::F135, "cannot rename: disk full");
         renameExclusive(from, to);
       },
       std::nullopt, "cannot rename: disk full"},
      {"neither the new copy nor the old one can be renamed in",
       [](const std::string& from, const std::string& to) {
         // Just the move to .prev works; the swap and the rollback both aim at the destination and
         // fail.
         if (!to.ends_with(".prev")) throw UpdateError(helperkit::MDCode::F135, "cannot rename: I/O error");
         renameExclusive(from, to);
       },
       std::nullopt, "qntfs.fs rollback failed; old copy remains at "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    log_.clear();
    PersonalitySettings s = settings();
    s.rename = c.rename;
    std::optional<PersonalityState> state;
    std::string error = errorText([&] { reconcilePersonality(s, state); });
    if (c.state) {
      EXPECT_EQ(state, c.state);
      EXPECT_EQ(log_, c.logOrError);
    } else {
      // The rollback message goes on with a temporary path, so the comparison stops at the
      // expected prefix.
      EXPECT_EQ(error.substr(0, c.logOrError.size()), c.logOrError);
      // This state was set before the install attempt and is kept when the error leaves.
      EXPECT_EQ(state, PersonalityState::outdated);
    }
    // onInstalled comes after a completed swap, so a failed one restarts nothing.
    EXPECT_EQ(restarts_, 0);
    EXPECT_FALSE(fs::exists(installed() + ".new"));
    if (fs::exists(installed())) {
      EXPECT_EQ(readText(installed() + "/Contents/Info.plist"), "<plist>old</plist>");
    } else {
      // After the failed rollback the old copy exists as .prev alone; it is moved back so that a
      // further case would find it in place.
      EXPECT_EQ(readText(installed() + ".prev/Contents/Info.plist"), "<plist>old</plist>");
      fs::rename(installed() + ".prev", installed());
    }
  }
}

TEST_F(PersonalityReconcileTest, TheRequestParksTheBundleThenCopiesThePersonality) {
  std::optional<PersonalityState> state;
  int begun = 0, ended = 0;
  std::optional<std::pair<helperkit::MDCode, std::string>> refusal;
  FSBundleRequest r;
  // `refusal` is captured by reference, so filling it further down changes what later requests are
  // told.
  r.begin = [&] {
    begun++;
    return refusal;
  };
  r.end = [&] { ended++; };
  r.engine = [] { return helperkit::FileSystemEngine::fskit; };
  r.filesystemsFolder = folder();
  r.restartStorageKit = [this] { restarts_++; };
  r.personality = settings();
  r.state = [&] { return state; };
  r.setState = [&](std::optional<PersonalityState> s) { state = s; };
  r.log = [this](const std::string& line) { log_ += line + "\n"; };

  // With the FSKit engine chosen, this bundle is expected to end up under its parked name.
  putFile(folder() + "/quillmere.fs/tag", "P");
  helperkit::HelperEvent e = reconcileFSBundleAnswer(r);
  EXPECT_EQ(e.ok, true) << e.error.value_or("");
  EXPECT_EQ(e.fsBundleRenamed, true);
  EXPECT_TRUE(fs::exists(folder() + "/quillmere.fs.parked"));
  EXPECT_EQ(state, PersonalityState::installed);
  EXPECT_EQ(restarts_, 2) << "one for the rename, one for the personality";

  // A personality that cannot be read fails the request, logged.
  fs::create_symlink("/etc/passwd", source() + "/Contents/Resources/passwd");
  helperkit::HelperEvent failed = reconcileFSBundleAnswer(r);
  EXPECT_EQ(failed.code, "MD-F135");
  EXPECT_EQ(failed.fsBundleRenamed, std::nullopt);
  EXPECT_NE(log_.find("FS bundle reconciliation failed: qntfs.fs contains a link or special file: "), std::string::npos);
  // The unreadable source throws before the state is assigned, so the value of the first request
  // is stored again unchanged.
  EXPECT_EQ(state, PersonalityState::installed);

  refusal = std::make_pair(helperkit::MDCode::H135, "another action is running");
  EXPECT_EQ(reconcileFSBundleAnswer(r).error, "another action is running");
  // Three requests asked to begin, but the refused one returned before the guard that calls end
  // existed, hence two ends.
  EXPECT_EQ(begun, 3);
  EXPECT_EQ(ended, 2);
}

}  // namespace
}  // namespace qm::helper
