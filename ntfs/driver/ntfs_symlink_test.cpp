// The path arithmetic that chooses a symbolic link's stored form.

#include <string>

#include <gtest/gtest.h>

#include "ntfs/driver/ntfs_create.h"

namespace {

// Checks two path helpers against tables of inputs and expected results. ntfs_path_normalize
// writes the folded path into a 1024-byte buffer and returns its length, or 0 when the result does
// not fit. ntfs_path_under returns the part of a path below a mount point, or null when the path
// lies elsewhere.
TEST(NtfsSymlinkPathTest, NormalizeFoldsSlashesDotsAndParents) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"/", "/"},
      {"", "/"},
      {"/a//b/./c/../d", "/a/b/d"},
      {"/..", "/"},
      {"/a/../../b", "/b"},
      {"///a///", "/a"},
      {"/a/b/..", "/a"},
      {"/" + std::string(1022, 'x'), "/" + std::string(1022, 'x')},  // 1023 bytes and the NUL
  };
  for (const Case& c : cases) {
    char out[1024];
    EXPECT_EQ(c.out.size(), ntfs_path_normalize(c.in.c_str(), out)) << c.in;
    EXPECT_EQ(c.out, out) << c.in;
  }
  // A result longer than 1023 bytes does not fit.
  char out[1024];
  EXPECT_EQ(0u, ntfs_path_normalize(("/" + std::string(1023, 'x')).c_str(), out));
  // The two names with their slashes make 1202 bytes, so the limit holds for a path of several
  // components too.
  EXPECT_EQ(0u, ntfs_path_normalize(("/" + std::string(600, 'a') + "/" + std::string(600, 'b')).c_str(), out));
}

TEST(NtfsSymlinkPathTest, UnderMatchesWholeComponentsOnly) {
  struct Case {
    const char* path;
    const char* mount;
    const char* rest;  // null: not under the mount point
  } cases[] = {
      {"/Volumes/X/d1/e", "/Volumes/X", "/d1/e"},
      {"/Volumes/X", "/Volumes/X", ""},
      {"/Volumes/XY/e", "/Volumes/X", nullptr},
      {"/etc/hosts", "/Volumes/X", nullptr},
      {"/etc/hosts", "/", "/etc/hosts"},
  };
  for (const Case& c : cases) {
    // "/Volumes/XY/e" begins with the text "/Volumes/X" but must give null, since the component
    // goes on with Y.
    const char* rest = ntfs_path_under(c.path, c.mount);
    if (c.rest == nullptr) {
      EXPECT_EQ(nullptr, rest) << c.path;
    } else {
      ASSERT_NE(nullptr, rest) << c.path;
      EXPECT_STREQ(c.rest, rest) << c.path;
    }
  }
}

}  // namespace
