/*
 * Tests the identifiers, the path root's rules and the choice between current and legacy state
 * files. Whatever fixes the root is run in a child process, so the parent's root stays open to
 * change and the order of the cases does not matter. Cases that expect configure to fail can run
 * in the parent, because a refused root alters nothing.
 */
#include "QuillmereHelperKit/product_ids.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "QuillmereHelperKit/testing/test_support.h"

namespace qm::helperkit {
namespace {

namespace fs = std::filesystem;

using testing::TempFolder;

// The path root is process-wide and fixed once used, so each case that
// composes paths runs in a child process of its own.
#define IN_CHILD QM_IN_CHILD_PROCESS

// The mode is set by chmod afterwards, since the mode of a newly created file is subject to the
// umask and 0666 could come out narrower.
void writeFile(const std::string& path, const std::string& text, mode_t mode) {
  std::ofstream(path) << text;
  chmod(path.c_str(), mode);
}

TEST(ProductIDsTest, Identifiers) {
  EXPECT_EQ(std::string(ProductIDs::helper) + ".plist", ProductIDs::helperPlist);
  EXPECT_EQ(std::string(ProductIDs::addon) + ".kext", ProductIDs::addonKext);
  for (std::string_view id : {ProductIDs::ntfsModule, ProductIDs::helper, ProductIDs::kext,
                              ProductIDs::filesystem, ProductIDs::addon, ProductIDs::loginItem,
                              ProductIDs::showMainWindow, ProductIDs::destructiveRight}) {
    // The comparison includes the dot, so an identifier that merely starts with the same letters
    // would fail.
    EXPECT_EQ(id.substr(0, ProductIDs::app.size() + 1), std::string(ProductIDs::app) + ".") << id;
  }
  EXPECT_TRUE(ProductIDs::isLoadedKext("com.marrowbylabs.quillmere.kext"));
  EXPECT_TRUE(ProductIDs::isLoadedKext("com.local.filesystems.quillmere"));
  // The add-on's extension has its own identifier and does not count as the product's.
  EXPECT_FALSE(ProductIDs::isLoadedKext("com.marrowbylabs.quillmere.addon.kext"));
  EXPECT_FALSE(ProductIDs::isLoadedKext("com.marrowbylabs.quillmere.KEXT"));
  EXPECT_FALSE(ProductIDs::isLoadedKext(""));
}

TEST(ProductIDsTest, PathsOfTheRealLayout) {
  // Asking for a path fixes the root, which would break the later cases if it happened in the
  // parent.
  IN_CHILD({
    EXPECT_EQ(ProductIDs::socket(), "/var/run/com.marrowbylabs.quillmere.helper.sock");
    EXPECT_EQ(&ProductIDs::socket(), &ProductIDs::socket());
    EXPECT_EQ(ProductIDs::sleepState(), "/var/db/com.marrowbylabs.quillmere.helper-sleep.json");
    EXPECT_EQ(ProductIDs::spotlightState(),
              "/var/db/com.marrowbylabs.quillmere.helper-spotlight.json");
    EXPECT_EQ(ProductIDs::mountChecks(), "/var/db/com.marrowbylabs.quillmere/mount-checks");
    EXPECT_EQ(ProductIDs::legacySocket(), "/var/run/com.local.quillmere.helper.sock");
    EXPECT_EQ(ProductIDs::legacySleepState(), "/var/db/com.local.quillmere.helper-sleep.json");
    EXPECT_EQ(ProductIDs::legacySpotlightState(),
              "/var/db/com.local.quillmere.helper-spotlight.json");
  });
}

TEST(ProductIDsTest, PathsUnderAConfiguredRootWhichIsThenFixed) {
  // The second configure replaces the first because no path has been composed yet. The first
  // socket call then fixes "/srv/quillmere", so "/elsewhere" is refused and the root stays as it
  // was.
  IN_CHILD({
    PathRoot::configure("/srv/qm/");
    PathRoot::configure("/srv/quillmere");  // not used yet: may still change
    EXPECT_EQ(ProductIDs::socket(), "/srv/quillmere/var/run/com.marrowbylabs.quillmere.helper.sock");
    EXPECT_EQ(ProductIDs::legacySleepState(),
              "/srv/quillmere/var/db/com.local.quillmere.helper-sleep.json");
    EXPECT_EQ(PathRoot::resolve("/Library/x"), "/srv/quillmere/Library/x");
    EXPECT_THROW(PathRoot::configure("/elsewhere"), PathRootError);
    EXPECT_EQ(PathRoot::current(), "/srv/quillmere");
  });
}

TEST(ProductIDsTest, MalformedRootsAreRefused) {
  // Covers an empty root, a relative one, dot components at the start, middle and end, and control
  // characters.
  for (const char* root : {"", "relative/root", "/a/../b", "/a/./b", "/..", "/a/b/..",
                           "/a\nb", "/a\tb"}) {
    EXPECT_THROW(PathRoot::configure(root), PathRootError) << root;
  }
  // The length is given explicitly because a plain C string would end at the NUL and be read as
  // the valid root "/a".
  EXPECT_THROW(PathRoot::configure(std::string_view("/a\0b", 4)), PathRootError);
}

TEST(ProductIDsTest, RootFromAConfigurationFile) {
  TempFolder dir;
  std::string file = dir.path() + "/path-root";
  // A missing file returns false before configure is reached, so this may run in the parent.
  EXPECT_FALSE(PathRoot::configureFromFile(file, getuid()));  // absent: nothing changes

  writeFile(file, "/srv/from-file\n", 0644);
  // The file's trailing newline must not become part of the root.
  IN_CHILD({
    EXPECT_TRUE(PathRoot::configureFromFile(file, getuid()));
    EXPECT_EQ(PathRoot::current(), "/srv/from-file");
  });
}

TEST(ProductIDsTest, UntrustedConfigurationFilesAreRefused) {
  struct Case {
    const char* name;
    std::function<void(const std::string& dir, const std::string& file)> arrange;
  };
  // The cases up to the link and the folder break a rule about the file itself or its surroundings
  // while the content, where there is any, is valid. The last three have proper modes and fail by
  // content: 5001 bytes exceed the limit of 4096, "srv/x" is relative, and "/srv/x\n/srv/y" still
  // holds a newline after the last one is dropped.
  const Case cases[] = {
      {"writable by others", [](auto&, auto& f) { writeFile(f, "/srv/x\n", 0666); }},
      {"writable by group", [](auto&, auto& f) { writeFile(f, "/srv/x\n", 0664); }},
      {"other owner",
       [](auto&, auto& f) {
         writeFile(f, "/srv/x\n", 0644);
         // A group of -1 leaves the group unchanged. Giving a file to another user normally takes
         // root rights, and without them this assertion fails.
         ASSERT_EQ(chown(f.c_str(), getuid() + 1, static_cast<gid_t>(-1)), 0);
       }},
      {"folder writable by others",
       [](auto& d, auto& f) {
         writeFile(f, "/srv/x\n", 0644);
         // The file is in order here; only its folder is open to others.
         chmod(d.c_str(), 0777);
       }},
      {"symbolic link",
       [](auto& d, auto& f) {
         writeFile(d + "/real", "/srv/x\n", 0644);
         ASSERT_EQ(symlink((d + "/real").c_str(), f.c_str()), 0);
       }},
      {"folder in its place", [](auto&, auto& f) { fs::create_directory(f); }},
      {"too large", [](auto&, auto& f) { writeFile(f, "/" + std::string(5000, 'a'), 0644); }},
      {"malformed root", [](auto&, auto& f) { writeFile(f, "srv/x\n", 0644); }},
      {"two lines", [](auto&, auto& f) { writeFile(f, "/srv/x\n/srv/y\n", 0644); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh folder for each case, since some of them change the folder's mode or put something
    // other than a file at the path.
    TempFolder dir;
    std::string file = dir.path() + "/path-root";
    c.arrange(dir.path(), file);
    EXPECT_THROW(PathRoot::configureFromFile(file, getuid()), PathRootError);
  }
}

TEST(ProductIDsTest, StateReadPathPrefersTheCurrentFile) {
  TempFolder dir;
  std::string current = dir.path() + "/current.json";
  std::string legacy = dir.path() + "/legacy.json";
  // With neither file present the legacy path is returned, so a caller must still expect a missing
  // file.
  EXPECT_EQ(ProductIDs::stateReadPath(current, legacy), legacy);
  writeFile(legacy, "{}", 0644);
  EXPECT_EQ(ProductIDs::stateReadPath(current, legacy), legacy);
  writeFile(current, "{}", 0644);
  EXPECT_EQ(ProductIDs::stateReadPath(current, legacy), current);
  fs::remove(legacy);
  // Removing the legacy file makes no difference, as it is not looked at.
  EXPECT_EQ(ProductIDs::stateReadPath(current, legacy), current);
}

}  // namespace
}  // namespace qm::helperkit
