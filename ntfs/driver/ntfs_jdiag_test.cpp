/*
 * Tests the ring through its image: jdiag_event puts events in, and ReadHeader and ReadSlot get
 * them back with jdiag_read_image. The ring is shared by the whole process, so each test calls
 * jdiag_release first to begin without one. One test follows a ring through start, wrap, stop and
 * restart; the other reads at the edges of an image that is only a header.
 */
#include "ntfs/driver/ntfs_jdiag.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

struct Header {
  uint32_t head, slots;
};

Header ReadHeader(uint64_t* image_size) {
  uint8_t buf[8];
  uint64_t copied = 0;
  jdiag_read_image(0, buf, sizeof buf, &copied, image_size);
  EXPECT_EQ(8u, copied);
  Header h;
  memcpy(&h, buf, 8);
  return h;
}

jdiag_event_rec ReadSlot(uint32_t slot) {
  jdiag_event_rec e{};
  uint64_t copied = 0, size = 0;
  jdiag_read_image(8 + uint64_t{slot} * 24, &e, sizeof e, &copied, &size);
  EXPECT_EQ(24u, copied);
  return e;
}

TEST(NtfsJdiagTest, TheRingRecordsOnlyWhileOnAndWraps) {
  jdiag_release();
  uint64_t size = 0;
  Header h = ReadHeader(&size);
  EXPECT_EQ(8u, size);  // never started: header only
  EXPECT_EQ(0u, h.slots);
  jdiag_event(1, 2, 3, 4);  // off: nothing happens

  ASSERT_EQ(0, jdiag_switch(true));
  h = ReadHeader(&size);
  EXPECT_EQ(8u + JDIAG_SLOTS * 24u, size);
  EXPECT_EQ(JDIAG_SLOTS, h.slots);
  EXPECT_EQ(0u, h.head);
  // Three events too many: the last three wrap into slots 0 to 2, while slot 5 keeps event 5.
  for (uint32_t i = 0; i < JDIAG_SLOTS + 3; i++) jdiag_event(7, i, i * 2ull, i * 3ull);
  h = ReadHeader(&size);
  EXPECT_EQ(JDIAG_SLOTS + 3, h.head);
  jdiag_event_rec e = ReadSlot(1);  // event 131073 overwrote event 1
  EXPECT_EQ(7u, e.kind);
  EXPECT_EQ(JDIAG_SLOTS + 1, e.value);
  EXPECT_EQ(2ull * (JDIAG_SLOTS + 1), e.a);
  EXPECT_EQ(5u, ReadSlot(5).value);

  // Stopped: the image of the last run stays readable and no longer changes.
  ASSERT_EQ(0, jdiag_switch(false));
  jdiag_event(9, 9, 9, 9);
  h = ReadHeader(&size);
  EXPECT_EQ(JDIAG_SLOTS + 3, h.head);
  EXPECT_EQ(JDIAG_SLOTS, h.slots);
  // A new start empties it.
  ASSERT_EQ(0, jdiag_switch(true));
  EXPECT_EQ(0u, ReadHeader(&size).head);
  // The slot held kind 7 before, so the restart cleared the slots and not just the count.
  EXPECT_EQ(0u, ReadSlot(5).kind);
  jdiag_release();
}

TEST(NtfsJdiagTest, ReadsPastTheImageCopyNothing) {
  jdiag_release();
  uint8_t buf[16];
  uint64_t copied = 99, size = 0;
  // Offset 8 is exactly the image's size, and the preset 99 shows that `copied` is reset.
  jdiag_read_image(8, buf, sizeof buf, &copied, &size);
  EXPECT_EQ(0u, copied);
  EXPECT_EQ(8u, size);
  // Of the 16 bytes asked for, 8 - 2 = 6 remain.
  jdiag_read_image(2, buf, sizeof buf, &copied, &size);
  EXPECT_EQ(6u, copied);
}

}  // namespace
