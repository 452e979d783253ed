// Attribute lists in memory: created from a base record (also one whose
// entries pass the first 1024-byte buffer), entries inserted and removed,
// resident lists synced back, the list deleted, and the need for a list.

#include "ntfs/driver/ntfs_attr_list.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "kvfs/kpi/locks.h"
#include "ntfs/driver/ntfs_attr.h"
#include "ntfs/driver/ntfs_inode.h"
#include "ntfs/driver/ntfs_volume.h"
#include "ntfs/driver/testing/record_builder.h"
#include "platform/errno/qerrno.h"

namespace {

using ntfs_test::FileName;
using ntfs_test::RecordBuilder;
using ntfs_test::U16;

// These tests build an MFT record in memory, let the driver create its attribute list, and compare
// the list twice: as the inode holds it in memory and as the record stores it. Both copies are
// decoded into the same plain Entry values, so one expected vector serves for both. The cases
// cover creation and deletion, a list too large for the first buffer, edits followed by a sync,
// and edits made through attribute insertion and deletion. The fixture's inode stands for record
// 30 with sequence number 7, and the expected base references are built from that pair.
struct Entry {
  uint32_t type;
  std::string name;
  uint64_t mref;
  uint16_t instance;
  bool operator==(const Entry&) const = default;
};

// Walks the list by each entry's own length, checking the entry before reading it and requiring
// the exact size for its name. Names start at byte 26 as two-byte little-endian units; keeping the
// low byte is enough for the ASCII names used here. The lowest VCN is not carried into Entry, so
// comparisons do not cover it.
std::vector<Entry> Entries(const uint8_t* list, uint32_t size) {
  std::vector<Entry> out;
  for (uint32_t ofs = 0; ofs < size;) {
    EXPECT_EQ(0, ntfs_attr_list_entry_check(list, size, ofs));
    const auto* e = reinterpret_cast<const ntfs_attr_list_entry*>(list + ofs);
    EXPECT_EQ(ntfs_attr_list_entry_size(e->name_length), e->length);
    EXPECT_EQ(NTFS_ATTR_LIST_NAME_OFFSET, e->name_offset);
    std::string name;
    for (uint32_t i = 0; i < e->name_length; i++) name += static_cast<char>(list[ofs + 26 + 2 * i]);
    out.push_back({e->type, name, e->mft_reference, e->instance});
    ofs += e->length;
  }
  return out;
}

// Holds the volume and base inode for one test. The inode is filled in by hand, with only the
// fields set here plus the zeroed rest, so its list lock has to be allocated before any list call.
class NtfsAttrListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ntfs_test::SetUpSearchVolume(&vol_, &upcase_);
    ni_.vol = &vol_;
    ni_.mft_no = 30;
    ni_.seq_no = 7;
    ni_.attr_list_lock = lck_rw_alloc_init(nullptr, nullptr);
  }
  void TearDown() override {
    kshim_free(ni_.attr_list);
    lck_rw_free(ni_.attr_list_lock, nullptr);
  }
  uint64_t Own() const { return ntfs_mref_make(30, 7); }
  // The stored list value of record m.
  std::vector<Entry> Stored(ntfs_mft_record* m) {
    // Searches the record itself rather than going through the list, so the result shows what was
    // really written back and not what the in-memory buffer holds.
    ntfs_attr_cursor ctx;
    ntfs_attr_cursor_init(&ctx, &ni_, m);
    EXPECT_EQ(0, ntfs_attr_find_in_mft_record(AT_ATTRIBUTE_LIST, AT_NO_NAME, 0, nullptr, 0, &ctx));
    return Entries(ntfs_attr_value(ctx.a), ctx.a->resident.value_length);
  }

  std::vector<ntfschar> upcase_;
  ntfs_volume vol_{};
  ntfs_inode ni_{};
};

TEST_F(NtfsAttrListTest, AListIsCreatedInTypeOrderAndDeletedAgain) {
  RecordBuilder rb;
  rb.Add(AT_STANDARD_INFORMATION, "", std::vector<uint8_t>(72, 1));
  rb.Add(AT_FILE_NAME, "", FileName("name"));
  const uint32_t data = rb.Add(AT_DATA, "", {1, 2, 3});
  rb.Add(AT_DATA, "stream", {4});
  // Copied before the list exists, so that deletion can be checked byte by byte at the end.
  const std::vector<uint8_t> before(reinterpret_cast<uint8_t*>(rb.m()), reinterpret_cast<uint8_t*>(rb.m()) + 1024);
  ntfs_attr_cursor ctx;
  ntfs_attr_cursor_init(&ctx, &ni_, rb.m());
  // The cursor is put on the unnamed $DATA record by its offset. Creating the list inserts a
  // record in front of it, so the cursor must be moved along to stay on the same record.
  ctx.a = reinterpret_cast<ntfs_attr_record*>(reinterpret_cast<uint8_t*>(rb.m()) + data);
  ASSERT_EQ(0, ntfs_attr_list_add(&ni_, rb.m(), &ctx));
  EXPECT_TRUE(NIno(&ni_, NInoAttrList));
  EXPECT_TRUE(NIno(&ni_, NInoRecordDirty));
  const std::vector<Entry> want = {{AT_STANDARD_INFORMATION, "", Own(), 0},
                                   {AT_FILE_NAME, "", Own(), 1},
                                   {AT_DATA, "", Own(), 2},
                                   {AT_DATA, "stream", Own(), 3}};
  EXPECT_EQ(want, Entries(ni_.attr_list, ni_.attr_list_size));
  EXPECT_EQ(1024u, ni_.attr_list_alloc);
  EXPECT_EQ(want, Stored(rb.m()));
  // The list record sits after $STANDARD_INFORMATION; the cursor followed its record
  // and holds its entry.
  EXPECT_EQ(AT_DATA, ctx.a->type);
  EXPECT_EQ(3u, ctx.a->resident.value_length);
  // An unnamed entry takes 26 bytes, rounded up to 32. The $STANDARD_INFORMATION and $FILE_NAME
  // entries come first, so the $DATA entry begins at byte 64.
  EXPECT_EQ(reinterpret_cast<uint8_t*>(ni_.attr_list) + 32 + 32, reinterpret_cast<uint8_t*>(ctx.al_entry));
  bool needed = true;
  EXPECT_EQ(0, ntfs_attr_list_is_needed(&ni_, nullptr, &needed));
  EXPECT_FALSE(needed) << "every entry names the base record";

  // The cursor still stands on $DATA, past the list record, so it goes back to the start before
  // the deletion.
  ntfs_attr_cursor_rewind(&ctx);
  ASSERT_EQ(0, ntfs_attr_list_delete(&ni_, &ctx));
  EXPECT_FALSE(NIno(&ni_, NInoAttrList));
  EXPECT_EQ(nullptr, ni_.attr_list);
  // The record is as before, but for the instance counter the list took.
  auto* m = rb.m();
  // The four records use instances 0 to 3 and the list took 4. The counter does not go back on
  // deletion, so the old value is copied in to leave it out of the comparison.
  m->next_attr_instance = reinterpret_cast<const ntfs_mft_record*>(before.data())->next_attr_instance;
  // Must hold before the memcmp, which takes its length from this field.
  ASSERT_EQ(reinterpret_cast<const ntfs_mft_record*>(before.data())->bytes_in_use, m->bytes_in_use);
  EXPECT_EQ(0, memcmp(before.data(), m, m->bytes_in_use));
}

TEST_F(NtfsAttrListTest, AListLargerThanTheFirstBufferIsSizedToItsEntries) {
  // Has to agree with the size given to the builder; the larger record leaves room for both the
  // named streams and their list as a resident value.
  vol_.mft_record_size = 4096;
  RecordBuilder rb(4096);
  rb.Add(AT_STANDARD_INFORMATION, "", std::vector<uint8_t>(72, 1));
  std::vector<Entry> want = {{AT_STANDARD_INFORMATION, "", Own(), 0}};
  for (int i = 0; i < 15; i++) {
    // Each name has 40 characters, so an entry needs 26 + 80 = 106 bytes, rounded up to 112. The
    // first letter runs from a to o, which keeps the names distinct and already in order.
    const std::string name = std::string(38, 'a' + i) + "00";
    rb.Add(AT_DATA, name, {});
    want.push_back({AT_DATA, name, Own(), static_cast<uint16_t>(i + 1)});
  }
  ASSERT_EQ(0, ntfs_attr_list_add(&ni_, rb.m(), nullptr));
  // 32 + 15 * 112 = 1712 bytes, more than one 1024-byte step, so the buffer is expected to take
  // two.
  EXPECT_EQ(32u + 15 * 112, ni_.attr_list_size);
  EXPECT_EQ(2048u, ni_.attr_list_alloc);
  EXPECT_EQ(want, Entries(ni_.attr_list, ni_.attr_list_size));
  EXPECT_EQ(want, Stored(rb.m()));
}

TEST_F(NtfsAttrListTest, EntriesInsertedAndRemovedAreSyncedIntoAResidentList) {
  RecordBuilder rb;
  rb.Add(AT_STANDARD_INFORMATION, "", std::vector<uint8_t>(72, 1));
  rb.Add(AT_FILE_NAME, "", FileName("name"));
  ASSERT_EQ(0, ntfs_attr_list_add(&ni_, rb.m(), nullptr));
  const uint32_t size = ni_.attr_list_size;
  // An entry naming an extension record: the list is needed now.
  const auto name = U16("ext");
  const uint64_t ext = ntfs_mref_make(31, 2);
  // Inserting at the old size appends. This changes the in-memory list only; the sync below
  // carries it into the record, starting from the same offset.
  ASSERT_EQ(0, ntfs_attr_list_entry_insert(&ni_, size, AT_DATA, name.data(), 3, 0, ext, 5));
  ntfs_attr_cursor ctx;
  ntfs_attr_cursor_init(&ctx, &ni_, rb.m());
  ASSERT_EQ(0, ntfs_attr_list_sync_extend(&ni_, rb.m(), size, &ctx));
  const std::vector<Entry> grown = {{AT_STANDARD_INFORMATION, "", Own(), 0},
                                    {AT_FILE_NAME, "", Own(), 1},
                                    {AT_DATA, "ext", ext, 5}};
  EXPECT_EQ(grown, Stored(rb.m()));
  bool needed = false;
  EXPECT_EQ(0, ntfs_attr_list_is_needed(&ni_, nullptr, &needed));
  EXPECT_TRUE(needed);
  // Computed after the insertion, because growing the list may move its buffer and leave an
  // earlier pointer stale.
  auto* e = reinterpret_cast<ntfs_attr_list_entry*>(ni_.attr_list + size);
  EXPECT_EQ(0, ntfs_attr_list_is_needed(&ni_, e, &needed));
  EXPECT_FALSE(needed) << "passing over the only outside entry";

  // The end pointer is exclusive: start plus the entry's own length, which here is also the end of
  // the list.
  ntfs_attr_list_entries_delete(&ni_, e, reinterpret_cast<ntfs_attr_list_entry*>(ni_.attr_list + size + e->length));
  EXPECT_EQ(size, ni_.attr_list_size);
  ASSERT_EQ(0, ntfs_attr_list_sync_shrink(&ni_, size, &ctx));
  EXPECT_EQ(std::vector<Entry>(grown.begin(), grown.begin() + 2), Stored(rb.m()));

  // An entry whose length runs past the list is corruption.
  reinterpret_cast<ntfs_attr_list_entry*>(ni_.attr_list)->length = 0x400;
  // The list is back to two entries of 32 bytes, so a length of 0x400 reaches far beyond its 64
  // bytes. Besides the error, the volume must be marked.
  EXPECT_EQ(Q_EIO, ntfs_attr_list_is_needed(&ni_, nullptr, &needed));
  EXPECT_TRUE(NVolErrors(&vol_));
}

TEST_F(NtfsAttrListTest, InsertAndDeleteThroughTheListKeepRecordAndEntriesInStep) {
  RecordBuilder rb;
  rb.Add(AT_STANDARD_INFORMATION, "", std::vector<uint8_t>(72, 1));
  rb.Add(AT_FILE_NAME, "", FileName("name"));
  rb.Add(AT_DATA, "", {1, 2, 3});
  ASSERT_EQ(0, ntfs_attr_list_add(&ni_, rb.m(), nullptr));
  const auto name = U16("zone");
  ntfs_attr_cursor ctx;
  ntfs_attr_cursor_init(&ctx, &ni_, rb.m());
  ASSERT_EQ(Q_ENOENT, ntfs_attr_lookup(AT_DATA, name.data(), 4, 0, nullptr, 0, &ctx));
  // Uses the cursor just as the failed lookup left it. No explicit list call follows: the
  // insertion itself has to update the entries and store them.
  ASSERT_EQ(0, ntfs_resident_attr_record_insert(&ni_, &ctx, AT_DATA, name.data(), 4, "abc", 3));
  // The three original records have instances 0 to 2 and the list record took 3, hence 4 for the
  // new stream.
  const std::vector<Entry> with = {{AT_STANDARD_INFORMATION, "", Own(), 0},
                                   {AT_FILE_NAME, "", Own(), 1},
                                   {AT_DATA, "", Own(), 2},
                                   {AT_DATA, "zone", Own(), 4}};
  EXPECT_EQ(with, Entries(ni_.attr_list, ni_.attr_list_size));
  EXPECT_EQ(with, Stored(rb.m()));

  ntfs_attr_cursor_init(&ctx, &ni_, rb.m());
  ASSERT_EQ(0, ntfs_attr_lookup(AT_DATA, name.data(), 4, 0, nullptr, 0, &ctx));
  EXPECT_EQ(3u, ctx.a->resident.value_length);
  ASSERT_EQ(0, ntfs_attr_record_delete(&ni_, &ctx));
  const std::vector<Entry> without(with.begin(), with.begin() + 3);
  EXPECT_EQ(without, Entries(ni_.attr_list, ni_.attr_list_size));
  EXPECT_EQ(without, Stored(rb.m()));
  // Starts again from a fresh cursor, so the miss comes from a full search and not from where the
  // deletion left the old one.
  ntfs_attr_cursor_init(&ctx, &ni_, rb.m());
  EXPECT_EQ(Q_ENOENT, ntfs_attr_lookup(AT_DATA, name.data(), 4, 0, nullptr, 0, &ctx));
}

}  // namespace
