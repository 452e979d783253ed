/*
 * Runs blocks through the stamp, restore, check and strict fixup, both in the normal write and
 * read order and with torn units, unusable headers and refused magics. A helper builds blocks with
 * a valid header that are not yet stamped, so a test must stamp one before a check can succeed.
 * Copies taken between steps stand for what would be on disk.
 */
#include "ntfs/layout/ntfs_usa.h"

#include <gtest/gtest.h>

#include <vector>

#include "ntfs/layout/ntfs_mft_record.h"
#include "platform/errno/qerrno.h"

namespace {

// A 1024-byte record with a recognisable pattern and a valid array.
std::vector<uint8_t> Block(size_t size = 1024, uint16_t usn = 7) {
  std::vector<uint8_t> b(size);
  // The pattern repeats every 256 bytes, so each unit ends in the bytes 0xF5 0xFC, which differ
  // from the USN the tests stamp over them.
  for (size_t i = 0; i < size; i++) b[i] = static_cast<uint8_t>(i * 7 + 3);
  ntfs_put_le32(b.data(), NTFS_MAGIC_FILE);
  ntfs_put_le16(b.data() + 4, 48);
  ntfs_put_le16(b.data() + 6, static_cast<uint16_t>(size / 512 + 1));
  ntfs_put_le16(b.data() + 48, usn);
  return b;
}

// Finds the USN through the offset stored at byte 4, so that offset must lie inside the block.
uint16_t Usn(const std::vector<uint8_t>& b) { return ntfs_get_le16(b.data() + ntfs_get_le16(b.data() + 4)); }

TEST(UsaTest, StampThenCheckRestoresTheData) {
  for (size_t size : {512u, 1024u, 4096u}) {
    SCOPED_TRACE(size);
    std::vector<uint8_t> b = Block(size);
    const std::vector<uint8_t> original = b;
    ASSERT_EQ(ntfs_usa_stamp_before_write(b.data(), b.size()), 0);
    EXPECT_EQ(Usn(b), 8);
    for (size_t k = 1; k <= size / 512; k++) EXPECT_EQ(ntfs_get_le16(b.data() + k * 512 - 2), 8);
    // Taken after the stamp and before the restore, this copy still has the USN at the end of
    // every unit.
    std::vector<uint8_t> on_disk = b;
    ntfs_usa_restore_after_write(b.data(), b.size());
    // Restore leaves the block as it was apart from the renewed USN and saved words.
    for (size_t k = 1; k <= size / 512; k++) {
      EXPECT_EQ(ntfs_get_le16(b.data() + k * 512 - 2), ntfs_get_le16(original.data() + k * 512 - 2));
    }
    ASSERT_EQ(ntfs_usa_check_after_read(on_disk.data(), on_disk.size()), 0);
    // The two copies agree in full because neither the restore nor the check alters the array, so
    // both keep USN 8 and the same saved words.
    EXPECT_EQ(on_disk, b);
    std::vector<uint8_t> strict = b;
    // The restored block can be stamped again; this time the USN goes from 8 to 9.
    ntfs_usa_stamp_before_write(strict.data(), strict.size());
    EXPECT_EQ(ntfs_usa_fixup_strict(strict.data(), strict.size()), 0);
  }
}

TEST(UsaTest, TornUnitMarksBaad) {
  std::vector<uint8_t> b = Block(4096);
  ASSERT_EQ(ntfs_usa_stamp_before_write(b.data(), b.size()), 0);
  std::vector<uint8_t> strict = b;
  // Byte 1534 is the first byte of unit 2's last word, so the stamped 8 no longer matches there
  // while units 0 and 1 still do.
  b[3 * 512 - 2] ^= 0xFF;  // unit 2 came from an older write
  strict[3 * 512 - 2] ^= 0xFF;
  EXPECT_EQ(ntfs_usa_check_after_read(b.data(), b.size()), Q_EIO);
  EXPECT_EQ(ntfs_get_le32(b.data()), NTFS_MAGIC_BAAD);
  // A torn block is never written back.
  EXPECT_EQ(ntfs_usa_stamp_before_write(b.data(), b.size()), Q_EINVAL);
  EXPECT_EQ(ntfs_usa_fixup_strict(strict.data(), strict.size()), Q_EIO);
}

TEST(UsaTest, UsnSkipsZeroAndFfff) {
  struct {
    uint16_t before, after;
  } const cases[] = {{0, 1}, {1, 2}, {0xFFFD, 0xFFFE}, {0xFFFE, 1}, {0xFFFF, 1}};
  for (const auto& c : cases) {
    std::vector<uint8_t> b = Block(1024, c.before);
    ASSERT_EQ(ntfs_usa_stamp_before_write(b.data(), b.size()), 0);
    EXPECT_EQ(Usn(b), c.after) << c.before;
  }
}

// Headers that do not describe a usable array: the check leaves the block
// alone (the record checks judge it), the stamp refuses, the strict fixup
// fails.
TEST(UsaTest, UnusableArrays) {
  // Each row overwrites the offset and count of an otherwise valid block. The array past the end
  // needs 1020 + 2 * 3 = 1026 bytes of 1024, and a count of 3 is the right one for 1024 bytes, so
  // the counts 2 and 4 miss it by one on either side.
  struct Case {
    const char* name;
    size_t size;
    uint16_t ofs, count;
    bool strict_ok;
  } const cases[] = {
      {"odd offset 49", 1024, 49, 3, false},
      {"count too small", 1024, 48, 2, false},
      {"count too large", 1024, 48, 4, false},
      {"count zero", 1024, 48, 0, false},
      {"array past the end", 1024, 1020, 3, false},
      {"size not a multiple of 512", 1000, 48, 3, false},
      {"offset 0 below the header", 1024, 0, 3, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> b = Block(c.size);
    ntfs_put_le16(b.data() + 4, c.ofs);
    ntfs_put_le16(b.data() + 6, c.count);
    const std::vector<uint8_t> before = b;
    // Only the strict fixup requires an offset above 7, so the offset 0 row is run through it
    // alone.
    if (c.ofs != 0) {
      EXPECT_EQ(ntfs_usa_check_after_read(b.data(), b.size()), 0);
      EXPECT_EQ(b, before);
      EXPECT_EQ(ntfs_usa_stamp_before_write(b.data(), b.size()), Q_EINVAL);
      EXPECT_EQ(b, before);
      ntfs_usa_restore_after_write(b.data(), b.size());
      EXPECT_EQ(b, before);
    }
    EXPECT_EQ(ntfs_usa_fixup_strict(b.data(), b.size()), Q_EIO);
  }
}

// The stamp reports a missing block as an error, whereas the check returns 0 and leaves the
// judgement to the caller's record checks.
TEST(UsaTest, NullAndEmptyBlocks) {
  std::vector<uint8_t> b(0);
  EXPECT_EQ(ntfs_usa_stamp_before_write(b.data(), 0), Q_EINVAL);
  EXPECT_EQ(ntfs_usa_stamp_before_write(nullptr, 512), Q_EINVAL);
  EXPECT_EQ(ntfs_usa_check_after_read(nullptr, 512), 0);
}

TEST(UsaTest, HoleMagicIsNeverStamped) {
  std::vector<uint8_t> b = Block(1024);
  // The array stays valid, so the refusal can only come from the magic.
  ntfs_put_le32(b.data(), NTFS_MAGIC_HOLE);
  EXPECT_EQ(ntfs_usa_stamp_before_write(b.data(), b.size()), Q_EINVAL);
}

}  // namespace
