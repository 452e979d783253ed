// Runs of bits: the helpers on one buffer, and runs over a page source that
// cross pages, fail part way and are undone.

#include "ntfs/driver/ntfs_bitmap.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "ntfs/driver/ntfs_volume.h"
#include "ntfs/driver/testing/memory_bitmap.h"
#include "platform/errno/qerrno.h"

namespace {

using ntfs_test::MemoryBitmap;

// Checks the bit helpers against expected values for each bit, and the page-spanning setter
// against an in-memory bitmap whose map calls can be made to fail by number. This helper unpacks a
// buffer into one int per bit with its own shift, so the fill results are not judged by the code
// under test. The run tests look at the bits, the count of dirty unmaps, the pages still mapped
// and the error mark on the volume.
std::vector<int> Bits(const uint8_t* map, int n) {
  std::vector<int> v;
  for (int i = 0; i < n; i++) v.push_back((map[i >> 3] >> (i & 7)) & 1);
  return v;
}

TEST(NtfsBitsTest, FillSetsExactlyTheRange) {
  struct Case {
    uint64_t first, count;
  } cases[] = {{0, 0}, {0, 1}, {3, 2}, {7, 1}, {7, 2}, {0, 8}, {5, 19}, {8, 16}, {1, 62}, {0, 64}};
  for (const Case& c : cases) {
    for (bool value : {true, false}) {
      uint8_t map[8];
      // The background is the opposite of the value being written, so a bit missed inside the
      // range and a bit touched outside it both show up.
      memset(map, value ? 0 : 0xFF, sizeof map);
      ntfs_bits_fill(map, c.first, c.count, value);
      std::vector<int> got = Bits(map, 64);
      for (uint64_t i = 0; i < 64; i++) {
        bool inside = i >= c.first && i < c.first + c.count;
        EXPECT_EQ(got[i], inside == value ? 1 : 0) << c.first << "+" << c.count << " bit " << i << " value " << value;
      }
    }
  }
}

TEST(NtfsBitsTest, ClearRunsAndFirstClearBits) {
  // Bits 0-9 set, 10-29 clear, 30 set, 31-63 clear, byte 5 (40-47) set.
  uint8_t map[8] = {};
  // From bit 10 the clear run steps through 10 to 15, skips byte 2 whole, then steps from 24 and
  // stops at 30, which gives 20. From bit 0 the search skips byte 0, which is full, and returns
  // 10.
  ntfs_bits_fill(map, 0, 10, true);
  ntfs_bits_fill(map, 30, 1, true);
  ntfs_bits_fill(map, 40, 8, true);
  struct Case {
    uint64_t first, limit, run, clear;
  } cases[] = {
      {0, 64, 0, 10}, {10, 64, 20, 10}, {12, 20, 8, 12}, {31, 64, 9, 31},
      {40, 64, 0, 48}, {48, 64, 16, 48}, {30, 31, 0, 31}, {64, 64, 0, 64},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ntfs_bits_clear_run(map, c.first, c.limit), c.run) << c.first;
    EXPECT_EQ(ntfs_bits_find_clear(map, c.first, c.limit), c.clear) << c.first;
  }
}

class NtfsBitmapRunTest : public ::testing::Test {
 protected:
  void SetUp() override { vol_.reset(new ntfs_volume()); }
  std::unique_ptr<ntfs_volume> vol_;
};

TEST_F(NtfsBitmapRunTest, RunsCrossPagesAndLeaveTheRestAlone) {
  MemoryBitmap bm(3 * NTFS_BITS_PER_PAGE);
  // The run takes the last 5 bits of page 0, all of page 1 and the first 15 bits of page 2, hence
  // the three dirty unmaps expected below.
  const int64_t first = NTFS_BITS_PER_PAGE - 5, count = NTFS_BITS_PER_PAGE + 20;
  ASSERT_EQ(0, ntfs_bitmap_pages_set_run(vol_.get(), bm.pages(), first, count, 1, false));
  EXPECT_EQ(count, bm.CountSet(0, 3 * NTFS_BITS_PER_PAGE));
  EXPECT_FALSE(bm.Test(first - 1));
  EXPECT_TRUE(bm.Test(first));
  EXPECT_TRUE(bm.Test(first + count - 1));
  EXPECT_FALSE(bm.Test(first + count));
  EXPECT_EQ(3, bm.dirty_unmaps());
  EXPECT_EQ(0, bm.mapped());
  // Clearing part of it.
  ASSERT_EQ(0, ntfs_bitmap_pages_set_run(vol_.get(), bm.pages(), first + 3, 10, 0, false));
  EXPECT_EQ(count - 10, bm.CountSet(0, 3 * NTFS_BITS_PER_PAGE));
  EXPECT_FALSE(bm.Test(first + 3));
  EXPECT_TRUE(bm.Test(first + 13));
  // Nothing to do for a count of 0.
  EXPECT_EQ(0, ntfs_bitmap_pages_set_run(vol_.get(), bm.pages(), 5, 0, 1, false));
  EXPECT_FALSE(bm.Test(5));
}

TEST_F(NtfsBitmapRunTest, AFailedPageUndoesTheBitsAlreadyChanged) {
  struct Case {
    const char* what;
    // Maps are counted from 1 across the whole call, the undo included. With {3, 4}, pages 0 and 1
    // are filled, map 3 fails, and map 4 is the first one of the undo.
    std::vector<int> failing_maps;  // numbers of the maps that fail
    int error;
    bool marked;                    // the volume is marked (the undo failed)
    // When the undo fails at once, page 0 keeps its bits from 100 up and page 1 keeps all of its
    // bits, which makes two pages less 100.
    int64_t left_set;               // bits set afterwards
  } cases[] = {
      {"first page", {1}, Q_EIO, false, 0},
      {"third page: undone", {3}, Q_ENOMEM, false, 0},
      {"third page, and the undo fails", {3, 4}, Q_EIO, true, 2 * NTFS_BITS_PER_PAGE - 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    vol_.reset(new ntfs_volume());
    MemoryBitmap bm(4 * NTFS_BITS_PER_PAGE);
    for (int n : c.failing_maps) bm.FailMap(n, c.error);
    EXPECT_EQ(c.error, ntfs_bitmap_pages_set_run(vol_.get(), bm.pages(), 100, 3 * NTFS_BITS_PER_PAGE, 1, false));
    EXPECT_EQ(c.left_set, bm.CountSet(0, 4 * NTFS_BITS_PER_PAGE));
    EXPECT_EQ(c.marked, NVolErrors(vol_.get()));
    // Holds on the failure paths too: a page that was mapped must be unmapped even when the run is
    // abandoned.
    EXPECT_EQ(0, bm.mapped());
  }
  // A rollback itself stops at its failure without undoing anything.
  MemoryBitmap bm(4 * NTFS_BITS_PER_PAGE);
  // The first page is filled and the second map fails; since this call is itself a rollback, the
  // first page's bits stay set.
  bm.FailMap(2);
  EXPECT_EQ(Q_EIO, ntfs_bitmap_pages_set_run(vol_.get(), bm.pages(), 0, 2 * NTFS_BITS_PER_PAGE, 1, true));
  EXPECT_EQ(NTFS_BITS_PER_PAGE, bm.CountSet(0, 4 * NTFS_BITS_PER_PAGE));
}

}  // namespace
