/*
 * Checks the bit order of the single-bit helpers, range counting with its clipping at the bitmap's
 * end, and the 64-bit word count.
 */
#include "ntfs/layout/ntfs_bitmap.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

TEST(BitmapTest, LeastSignificantBitFirst) {
  std::vector<uint8_t> map(4, 0);
  ntfs_bitmap_set(map.data(), 0);
  ntfs_bitmap_set(map.data(), 9);
  ntfs_bitmap_set(map.data(), 31);
  // Bit 9 is bit 1 of byte 1, giving 0x02, and bit 31 is the top bit of byte 3, giving 0x80.
  EXPECT_EQ(map, (std::vector<uint8_t>{0x01, 0x02, 0x00, 0x80}));
  EXPECT_TRUE(ntfs_bitmap_test(map.data(), 9));
  EXPECT_FALSE(ntfs_bitmap_test(map.data(), 8));
  ntfs_bitmap_clear(map.data(), 9);
  EXPECT_EQ(map[1], 0);
}

TEST(BitmapTest, CountSetOverRanges) {
  const std::vector<uint8_t> map = {0xFF, 0x0F, 0xF0, 0x81};
  // Ranges off byte boundaries exercise the partial bytes: {4, 8} takes the high half of 0xFF and
  // the low half of 0x0F, 8 bits in all. A count of ~0 must clip and not wrap.
  struct {
    uint64_t first, count, want;
  } const cases[] = {
      {0, 32, 18},  // 8 + 4 + 4 + 2
      {0, 8, 8},   {4, 8, 8},     {12, 8, 0},  {16, 8, 4}, {3, 1, 1},  {12, 4, 0},
      {24, 8, 2},  {31, 100, 1},  {32, 5, 0},  {0, 0, 0},  {0, ~uint64_t{0}, 18},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ntfs_bitmap_count_set(map.data(), map.size(), c.first, c.count), c.want)
        << c.first << "+" << c.count;
  }
}

TEST(BitmapTest, WordCountIsTheNumberOfSetBits) {
  const uint64_t words[] = {0,
                            ~uint64_t{0},
                            1,
                            uint64_t{1} << 63,
                            0x8000000000000001ull,
                            0x5555555555555555ull,
                            0xAAAAAAAAAAAAAAAAull,
                            0x00FF00FF00FF00FFull,
                            0x0123456789ABCDEFull,
                            0xFFFFFFFF00000000ull,
                            0x7FFFFFFFFFFFFFFFull};
  for (uint64_t w : words) {
    uint64_t want = 0;
    // A plain bit-by-bit count serves as the reference.
    for (int bit = 0; bit < 64; bit++) want += (w >> bit) & 1;
    EXPECT_EQ(ntfs_bitmap_word_set_bits(w), want) << std::hex << w;
  }
}

}  // namespace
