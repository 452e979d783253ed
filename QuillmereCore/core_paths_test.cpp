/*
 * Checks the folder rules against made-up environments, then writes a volume through
 * appPreferences into a temporary folder and reads it back through a second store.
 */
#include "QuillmereCore/core_paths.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "QuillmereCore/volume_cache.h"

namespace qm::core {
namespace {

// The lookup holds its own copy of the map, so it stays valid after the argument is gone.
EnvironmentLookup table(std::map<std::string, std::string> vars) {
  return [vars](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(CorePathsTest, XDGFoldersWithFallbacks) {
  EXPECT_EQ(preferencesFolder(table({{"HOME", "/home/a"}})), "/home/a/.config/Marrowby Drive");
  EXPECT_EQ(preferencesFolder(table({{"HOME", "/home/a"}, {"XDG_CONFIG_HOME", "/cfg"}})), "/cfg/Marrowby Drive");
  // "rel" does not start with a slash, so the HOME fallback applies.
  EXPECT_EQ(preferencesFolder(table({{"HOME", "/home/a"}, {"XDG_CONFIG_HOME", "rel"}})),
            "/home/a/.config/Marrowby Drive");
  EXPECT_EQ(dataFolder(table({{"HOME", "/home/a"}})), "/home/a/.local/share/Marrowby Drive");
  EXPECT_EQ(dataFolder(table({{"XDG_DATA_HOME", "/d"}})), "/d/Marrowby Drive");
}

TEST(CorePathsTest, AppPreferencesPersistTheVolumeCache) {
  char tmpl[] = "/tmp/qm_prefs_XXXXXX";
  // mkdtemp replaces the X characters in tmpl itself, hence the writable array.
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string dir = tmpl;
  auto env = table({{"XDG_CONFIG_HOME", dir}});
  Volume v("id", "Data", Connection::usb4(40), "disk4s1", 1, {}, MountState::mounted, Access::readWrite, {}, "NTFS",
           "ntfs");
  v.diskUUID = "U1";
  {
    auto prefs = appPreferences(env);
    VolumeCache(*prefs).save({v});
  }
  // The first store is already destroyed here, so a matching row must come from disk.
  auto again = appPreferences(env);
  auto rows = VolumeCache(*again).rows({QuickEntry{"disk4s1", "U1", "disk4", {}, {}, {}}});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].connection, Connection::usb4(40));
  EXPECT_TRUE(std::filesystem::exists(dir + "/Marrowby Drive"));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace qm::core
