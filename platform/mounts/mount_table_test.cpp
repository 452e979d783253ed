// The mount-table reader: fields, escapes, options and device numbers.

#include "platform/mounts/mount_table.h"

#include <gtest/gtest.h>

namespace qm::mounts {
namespace {

TEST(MountTableTest, ParsesSourcesTypesAndEscapes) {
  // The second line has two optional fields, which push its separator from index 6 to index 8. The
  // garbage line has too few fields and is dropped, leaving three entries.
  const char* text =
      "27 1 254:0 / / rw,relatime - ext4 /dev/vda rw\n"
      "40 27 0:50 / /mnt/with\\040space rw,nosuid shared:12 master:3 - fuse.qntfs "
      "/tmp/my\\040image.img ro\n"
      "garbage line\n"
      "41 27 0:51 / /mnt/q ro,noatime - fuse.qntfs /dev/loop3 ro\n";
  auto t = ParseMountInfo(text);
  ASSERT_EQ(t.size(), 3u);
  EXPECT_EQ(t[0].mountedOn, "/");
  EXPECT_EQ(t[0].mountedFrom, "/dev/vda");
  EXPECT_EQ(t[1].mountedOn, "/mnt/with space");
  EXPECT_EQ(t[1].mountedFrom, "/tmp/my image.img");
  EXPECT_EQ(t[1].type, "fuse.qntfs");
  EXPECT_EQ(t[1].options, "rw,nosuid");
  EXPECT_EQ(t[1].major, 0u);
  EXPECT_EQ(t[1].minor, 50u);
  // The super-block options of this entry say "ro", but its own mount options say "rw", and those
  // decide.
  EXPECT_FALSE(t[1].readOnly());
  EXPECT_EQ(t[2].mountedFrom, "/dev/loop3");
  EXPECT_EQ(t[0].major, 254u);
  EXPECT_TRUE(t[2].readOnly());
  // Reads the running system's table, so this part needs a mounted /proc.
  auto live = ReadMountTable();
  ASSERT_TRUE(live.has_value());
  EXPECT_FALSE(live->empty());
  EXPECT_FALSE(ReadMountTable("/nonexistent/mountinfo").has_value());
}

// A prefix is dropped only when its dot and at least one more character follow, so "fuse", "fuse."
// and "fuseblk" come back whole.
TEST(MountTableTest, FusePrefixesAreDropped) {
  struct {
    const char* type;
    const char* plain;
  } cases[] = {{"fuse.qntfs", "qntfs"}, {"fuseblk.qntfs", "qntfs"}, {"ext4", "ext4"}, {"fuse", "fuse"},
               {"fuse.", "fuse."}, {"fuseblk", "fuseblk"}};
  for (const auto& c : cases) EXPECT_EQ(WithoutFusePrefix(c.type), c.plain) << c.type;
}

}  // namespace
}  // namespace qm::mounts
