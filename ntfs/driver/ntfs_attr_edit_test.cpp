// Attribute record editing on records in memory: every change leaves a record
// whose attributes walk cleanly to the end marker, with bytes_in_use right.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "ntfs/driver/ntfs_attr.h"
#include "ntfs/driver/ntfs_inode.h"
#include "ntfs/driver/ntfs_sysctl.h"
#include "ntfs/driver/ntfs_volume.h"
#include "ntfs/driver/testing/record_builder.h"
#include "platform/errno/qerrno.h"

namespace {

using ntfs_test::FileName;
using ntfs_test::RecordBuilder;
using ntfs_test::U16;

// Does no checking of the offset, so the tests can also form positions where no attribute starts,
// such as the middle of the end marker.
ntfs_attr_record* At(ntfs_mft_record* m, uint32_t offset) {
  return reinterpret_cast<ntfs_attr_record*>(reinterpret_cast<uint8_t*>(m) + offset);
}

// (type, length) of every attribute in the record, checked as the search
// checks them; fails the test on a broken record.
std::vector<std::pair<uint32_t, uint32_t>> Walk(ntfs_mft_record* m) {
  std::vector<std::pair<uint32_t, uint32_t>> out;
  ntfs_attr_iter it;
  // The iterator gets both the record's own bytes_allocated and the fixed 1024-byte size. These
  // checks are non-fatal, so the pairs gathered so far are still returned for the caller to
  // compare.
  EXPECT_EQ(0, ntfs_attr_iter_init(&it, reinterpret_cast<uint8_t*>(m), m->bytes_allocated, 1024));
  const ntfs_attr_record* a = nullptr;
  int err;
  while ((err = ntfs_attr_iter_next(&it, &a)) == 0) out.emplace_back(a->type, a->length);
  EXPECT_EQ(Q_ENOENT, err) << "the record does not walk to its end marker";
  // When the walk ends, the iterator stands on the end marker. The marker takes 8 bytes that
  // bytes_in_use counts, so the two must differ by exactly 8.
  EXPECT_EQ(it.offset + 8, m->bytes_in_use);
  return out;
}

// One 160-byte $AttrDef entry.
void PutAttrDef(std::vector<uint8_t>* table, uint32_t type, uint32_t flags, int64_t min_size, int64_t max_size) {
  // The position is kept as an offset, not a pointer, because the resize may move the table's
  // storage. Bytes this function does not write stay zero.
  const size_t at = table->size();
  table->resize(at + 160, 0);
  ntfs_put_le32(table->data() + at + 128, type);
  ntfs_put_le32(table->data() + at + 140, flags);
  ntfs_put_le64(table->data() + at + 144, static_cast<uint64_t>(min_size));
  ntfs_put_le64(table->data() + at + 152, static_cast<uint64_t>(max_size));
}

// Each test starts from a record with three resident attributes: $STANDARD_INFORMATION of 96 bytes
// (24 header + 72 value), $FILE_NAME of 96 and an unnamed $DATA of 32. The offsets saved in SetUp
// hold only until something in front of them is resized or cut.
class NtfsAttrEditTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ntfs_test::SetUpSearchVolume(&vol_, &upcase_);
    ni_.vol = &vol_;
    ni_.mft_no = 30;
    si_ = rb_.Add(AT_STANDARD_INFORMATION, "", std::vector<uint8_t>(72, 1));
    fn_ = rb_.Add(AT_FILE_NAME, "", FileName("abc"));
    data_ = rb_.Add(AT_DATA, "", {1, 2, 3, 4, 5});
    // bytes_in_use includes the 8-byte end marker, so this is the marker's own offset and the
    // place where a new last attribute would go.
    end_ = rb_.m()->bytes_in_use - 8;
  }
  ntfs_mft_record* m() { return rb_.m(); }
  // Fills the free part of the record with 0xEE, so that zeroing shows.
  void Scribble() {
    // Starts at bytes_in_use, so the end marker and the attributes in front of it are left intact.
    memset(reinterpret_cast<uint8_t*>(m()) + m()->bytes_in_use, 0xEE, m()->bytes_allocated - m()->bytes_in_use);
  }

  std::vector<ntfschar> upcase_;
  ntfs_volume vol_{};
  ntfs_inode ni_{};
  RecordBuilder rb_;
  uint32_t si_ = 0, fn_ = 0, data_ = 0, end_ = 0;
};

// Runs each request on a fresh record with one attribute. A position that is neither an attribute
// start nor the end marker gives Q_EIO and is counted; lack of room gives Q_ENOSPC and is not
// counted.
TEST_F(NtfsAttrEditTest, MakeSpaceOpensZeroedSpaceOnlyAtAttributePositions) {
  struct Case {
    const char* what;
    int64_t offset;  // relative to the end marker when `from_end`
    bool from_end;
    uint32_t size;
    int result;
  } cases[] = {
      {"before the first attribute's start", 0, false, 16, 0},
      {"just before the end marker", 0, true, 13, 0},
      {"half way into the end marker", 4, true, 8, Q_EIO},
      {"inside the record header", 16, false, 8, Q_EIO},
      {"more than the record has free", 0, true, 1024, Q_ENOSPC},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RecordBuilder rb;
    rb.Add(AT_STANDARD_INFORMATION, "", std::vector<uint8_t>(48, 1));
    const uint32_t in_use = rb.m()->bytes_in_use;
    const uint32_t first = rb.m()->attrs_offset;
    // From the end, the offset is added to the marker's position, so 4 lands at in_use - 4.
    // Otherwise 0 stands for the first attribute and other values are plain offsets from the
    // record's start, so 16 falls inside the header.
    const uint32_t ofs = static_cast<uint32_t>(c.from_end ? in_use - 8 + c.offset : c.offset == 0 ? first : c.offset);
    memset(reinterpret_cast<uint8_t*>(rb.m()) + in_use, 0xEE, 1024 - in_use);
    // Copied after the 0xEE fill, so the comparison for a refused request covers the free space as
    // well as the part in use.
    std::vector<uint8_t> before(reinterpret_cast<uint8_t*>(rb.m()), reinterpret_cast<uint8_t*>(rb.m()) + 1024);
    // The counter is global and must be cleared for each case: the exact count is checked below,
    // and the details are recorded only for the first bad request.
    ntfs_stats[NTFS_STAT_mkspace_bad] = 0;
    EXPECT_EQ(c.result, ntfs_attr_record_make_space(rb.m(), At(rb.m(), ofs), c.size));
    if (c.result != 0) {
      EXPECT_EQ(0, memcmp(before.data(), rb.m(), 1024)) << "a refused request changes nothing";
      EXPECT_EQ(c.result == Q_EIO ? 1 : 0, ntfs_stats[NTFS_STAT_mkspace_bad]);
      if (c.result == Q_EIO) {
        // The reported distance is the byte offset of the bad position from the start of the
        // record.
        EXPECT_EQ(ofs, ntfs_mkspace_dist);
        EXPECT_EQ(static_cast<int32_t>(in_use), ntfs_stats[NTFS_STAT_mkspace_muse]);
        EXPECT_EQ(first, static_cast<uint32_t>(ntfs_stats[NTFS_STAT_mkspace_aofs]));
        EXPECT_EQ(30, ntfs_stats[NTFS_STAT_mkspace_mftno]);
        EXPECT_NE(0, ntfs_mkspace_caller);
      }
      continue;
    }
    // Requests are rounded up to 8 bytes, so the 13-byte case opens 16.
    const uint32_t size = ntfs_align8(c.size);
    EXPECT_EQ(in_use + size, rb.m()->bytes_in_use);
    EXPECT_EQ(size, At(rb.m(), ofs)->length);
    const auto* opened = reinterpret_cast<const uint8_t*>(At(rb.m(), ofs));
    // Starts at byte 8 because the first 8 bytes hold the type and the length, and the length is
    // already set to the size of the opened space.
    for (uint32_t i = 8; i < size; i++) ASSERT_EQ(0, opened[i]) << "byte " << i;
    // What stood at the position now follows the opened space.
    EXPECT_EQ(0, memcmp(before.data() + ofs, opened + size, in_use - ofs));
  }
  // Only the first bad request is described.
  ntfs_stats[NTFS_STAT_mkspace_bad] = 0;
  EXPECT_EQ(Q_EIO, ntfs_attr_record_make_space(m(), At(m(), end_ + 4), 8));
  EXPECT_EQ(Q_EIO, ntfs_attr_record_make_space(m(), At(m(), 8), 8));
  EXPECT_EQ(2, ntfs_stats[NTFS_STAT_mkspace_bad]);
  // Still the first request's offset. The second one, at offset 8, raised the count to 2 but did
  // not overwrite the details.
  EXPECT_EQ(end_ + 4, ntfs_mkspace_dist);
}

TEST_F(NtfsAttrEditTest, RecordAndValueResizeKeepTheRecordWalkable) {
  const uint32_t in_use = m()->bytes_in_use;
  ntfs_attr_record* data = At(m(), data_);
  const uint32_t len = data->length;  // 24 + 5 bytes -> 32
  ASSERT_EQ(32u, len);
  // One byte more is eight more.
  EXPECT_EQ(0, ntfs_attr_record_resize(m(), data, len + 1));
  // 33 bytes round up to 40. $DATA is the last attribute, so only the end marker has to move and
  // the pointer stays good.
  EXPECT_EQ(len + 8, data->length);
  EXPECT_EQ(in_use + 8, m()->bytes_in_use);
  EXPECT_EQ(0, ntfs_attr_record_resize(m(), data, len));
  EXPECT_EQ(in_use, m()->bytes_in_use);
  // Too large: ENOSPC and nothing moves.
  EXPECT_EQ(Q_ENOSPC, ntfs_attr_record_resize(m(), At(m(), fn_), 1024));
  EXPECT_EQ(in_use, m()->bytes_in_use);

  // A value grown is zeroed past its old length, whatever the free space held.
  Scribble();
  // The new record length is 24 + 300 = 324, rounded up to 328. Zeroing has to begin at value byte
  // 5, inside the old record's padding, and run on through space that held 0xEE.
  EXPECT_EQ(0, ntfs_attr_value_resize(m(), data, 300));
  EXPECT_EQ(300u, data->resident.value_length);
  EXPECT_EQ(ntfs_align8(24 + 300), data->length);
  const uint8_t* v = ntfs_attr_value(data);
  EXPECT_EQ((std::vector<uint8_t>{1, 2, 3, 4, 5}), std::vector<uint8_t>(v, v + 5));
  for (uint32_t i = 5; i < 300; i++) ASSERT_EQ(0, v[i]) << "value byte " << i;
  EXPECT_EQ((std::vector<std::pair<uint32_t, uint32_t>>{{AT_STANDARD_INFORMATION, 96},
                                                        {AT_FILE_NAME, 96},
                                                        {AT_DATA, 328}}),
            Walk(m()));
  EXPECT_EQ(0, ntfs_attr_value_resize(m(), data, 2));
  EXPECT_EQ(2u, data->resident.value_length);
  // 24 + 2 = 26 rounds up to 32, the length the record had with its 5-byte value, so bytes_in_use
  // returns to its starting figure.
  EXPECT_EQ(32u, data->length);
  EXPECT_EQ(in_use, m()->bytes_in_use);
  EXPECT_EQ(Q_ENOSPC, ntfs_attr_value_resize(m(), data, 2000));
  // A refused resize must leave value_length alone too, not only the record's length.
  EXPECT_EQ(2u, data->resident.value_length);

  // A size of 0 takes the record's bytes away: the end marker follows $FILE_NAME.
  EXPECT_EQ(0, ntfs_attr_record_resize(m(), data, 0));
  EXPECT_EQ(in_use - 32, m()->bytes_in_use);
  // The pointer has not changed, but the end marker has moved down to the place where $DATA stood.
  EXPECT_EQ(AT_TERMINATOR, data->type);
}

// The value follows the name at the next multiple of 8. "s" ends at 24 + 2 = 26, so its value
// starts at 32; "stream" ends at 24 + 12 = 36, so its value starts at 40 and 7 bytes of value make
// a record of 48.
TEST_F(NtfsAttrEditTest, PutWritesAResidentRecordWithTheNextInstance) {
  struct Case {
    uint32_t type;
    const char* name;
    uint32_t value_length;
    uint32_t value_offset;
    uint8_t resident_flags;
  } cases[] = {
      {AT_FILE_NAME, "", 66 + 6, 24, RESIDENT_ATTR_IS_INDEXED},
      {AT_DATA, "s", 0, 32, 0},
      {AT_DATA, "stream", 7, 40, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.type) + c.name);
    RecordBuilder rb;
    rb.Add(AT_STANDARD_INFORMATION, "", std::vector<uint8_t>(48, 1));
    const uint32_t pos = rb.m()->bytes_in_use - 8;
    // Read before the put, which gives this number to the new attribute and advances the counter
    // in the record header.
    const uint16_t instance = rb.m()->next_attr_instance;
    memset(reinterpret_cast<uint8_t*>(rb.m()) + rb.m()->bytes_in_use, 0xEE, 1024 - rb.m()->bytes_in_use);
    const auto name = U16(c.name);
    ASSERT_EQ(0, ntfs_attr_record_put(rb.m(), At(rb.m(), pos), c.type, name.data(),
                                      static_cast<uint32_t>(name.size()), c.value_length));
    const ntfs_attr_record* a = At(rb.m(), pos);
    EXPECT_EQ(c.type, a->type);
    EXPECT_EQ(0, a->non_resident);
    EXPECT_EQ(ntfs_align8(c.value_offset + c.value_length), a->length);
    EXPECT_EQ(name.size(), a->name_length);
    // The name offset is 24 even when there is no name.
    EXPECT_EQ(24, a->name_offset);
    if (!name.empty()) {
      EXPECT_EQ(0, memcmp(name.data(), ntfs_attr_name(a), 2 * name.size()));
    }
    EXPECT_EQ(c.value_offset, a->resident.value_offset);
    EXPECT_EQ(c.value_length, a->resident.value_length);
    // Only $FILE_NAME is expected to carry the indexed flag; the caller does not pass it, so it
    // follows from the type.
    EXPECT_EQ(c.resident_flags, a->resident.resident_flags);
    EXPECT_EQ(instance, a->instance);
    EXPECT_EQ(instance + 1, rb.m()->next_attr_instance);
    for (uint32_t i = 0; i < c.value_length; i++) ASSERT_EQ(0, ntfs_attr_value(a)[i]);
    EXPECT_EQ(2u, Walk(rb.m()).size());
  }
}

TEST_F(NtfsAttrEditTest, CutRemovesARecordAndOnlyRecordIsTheLoneFirstOne) {
  const uint32_t in_use = m()->bytes_in_use;
  const uint32_t fn_len = At(m(), fn_)->length;
  // $STANDARD_INFORMATION is first but not alone, and $DATA is last but not first, so neither
  // counts as the only record.
  EXPECT_FALSE(ntfs_attr_is_only_record(m(), At(m(), si_)));
  EXPECT_FALSE(ntfs_attr_is_only_record(m(), At(m(), data_)));
  ntfs_attr_record_cut(m(), At(m(), fn_));
  EXPECT_EQ(in_use - fn_len, m()->bytes_in_use);
  EXPECT_EQ((std::vector<std::pair<uint32_t, uint32_t>>{{AT_STANDARD_INFORMATION, 96}, {AT_DATA, 32}}), Walk(m()));
  ntfs_attr_record_cut(m(), At(m(), fn_));  // $DATA now stands there
  EXPECT_TRUE(ntfs_attr_is_only_record(m(), At(m(), si_)));
  ntfs_attr_record_cut(m(), At(m(), si_));
  // With the last attribute cut, the end marker stands at attrs_offset and the empty record still
  // walks.
  EXPECT_EQ(m()->attrs_offset + 8u, m()->bytes_in_use);
  EXPECT_TRUE(Walk(m()).empty());
}

// The entries are added in ascending type order, which the two undefined types rely on: one falls
// between entries and the other past the last. A maximum of -1 means no upper bound, yet an
// attribute list is still held to 0x40000 bytes.
TEST_F(NtfsAttrEditTest, SizeBoundsFollowTheAttributeDefinitions) {
  std::vector<uint8_t> table;
  PutAttrDef(&table, AT_STANDARD_INFORMATION, 0x40, 48, 72);
  PutAttrDef(&table, AT_ATTRIBUTE_LIST, 0x80, 0, -1);
  PutAttrDef(&table, AT_FILE_NAME, 0x42, 68, 578);
  PutAttrDef(&table, AT_DATA, 0, 0, -1);
  PutAttrDef(&table, AT_REPARSE_POINT, 0x80, 0, 16384);
  // Taken only once the table is complete, since adding an entry can move its storage.
  vol_.attrdef = table.data();
  vol_.attrdef_size = static_cast<int32_t>(table.size());
  struct Case {
    uint32_t type;
    int64_t size;
    int result;
  } cases[] = {
      {AT_STANDARD_INFORMATION, 48, 0},
      {AT_STANDARD_INFORMATION, 47, Q_ERANGE},
      {AT_STANDARD_INFORMATION, 73, Q_ERANGE},
      {AT_FILE_NAME, 578, 0},
      {AT_FILE_NAME, 0, Q_ERANGE},
      {AT_DATA, 0, 0},                         // no bound on either side
      {AT_DATA, int64_t{1} << 50, 0},
      {AT_REPARSE_POINT, 16385, Q_ERANGE},
      {AT_ATTRIBUTE_LIST, 0x40000, 0},
      {AT_ATTRIBUTE_LIST, 0x40001, Q_ERANGE},  // whatever the table allows
      {AT_OBJECT_ID, 16, Q_ENOENT},            // not defined (sorts between entries)
      {AT_EA, 16, Q_ENOENT},                   // not defined (sorts after every entry)
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.type) + " size " + std::to_string(c.size));
    EXPECT_EQ(c.result, ntfs_attr_size_bounds_check(&vol_, c.type, c.size));
  }
  // The table is local to this test, so the volume must not keep a pointer to it after the test
  // body ends.
  vol_.attrdef = nullptr;
}

TEST_F(NtfsAttrEditTest, ResidentInsertGoesWhereTheLookupFailed) {
  ntfs_attr_cursor ctx;
  ntfs_attr_cursor_init(&ctx, &ni_, m());
  const auto name = U16("Zone.Identifier");
  // The failed lookup is a needed step: it leaves the cursor at the place where the attribute
  // belongs, and the insert uses that position.
  ASSERT_EQ(Q_ENOENT, ntfs_attr_lookup(AT_DATA, name.data(), static_cast<uint32_t>(name.size()), 0, nullptr, 0, &ctx));
  const std::string value = "[ZoneTransfer]";
  ASSERT_EQ(0, ntfs_resident_attr_record_insert(&ni_, &ctx, AT_DATA, name.data(), static_cast<uint32_t>(name.size()),
                                                value.data(), static_cast<uint32_t>(value.size())));
  // The cursor is started afresh so that the second lookup searches the whole record and proves
  // the new attribute can be found.
  ntfs_attr_cursor_init(&ctx, &ni_, m());
  ASSERT_EQ(0, ntfs_attr_lookup(AT_DATA, name.data(), static_cast<uint32_t>(name.size()), 0, nullptr, 0, &ctx));
  EXPECT_EQ(value, std::string(reinterpret_cast<const char*>(ntfs_attr_value(ctx.a)), value.size()));
  EXPECT_EQ(4u, Walk(m()).size());

  // Deleting it through a cursor leaves the record as it was before, dirty.
  const uint32_t in_use = m()->bytes_in_use - ctx.a->length;
  EXPECT_EQ(0, ntfs_attr_record_delete(&ni_, &ctx));
  EXPECT_EQ(in_use, m()->bytes_in_use);
  EXPECT_TRUE(NIno(&ni_, NInoRecordDirty));
  EXPECT_EQ(3u, Walk(m()).size());
}

// A record larger than any MFT record can hold (even an empty extension
// record) is refused before anything moves.
TEST_F(NtfsAttrEditTest, AnInsertThatDoesNotFitChangesNothing) {
  const std::vector<uint8_t> before(reinterpret_cast<uint8_t*>(m()), reinterpret_cast<uint8_t*>(m()) + 1024);
  ntfs_attr_cursor ctx;
  ntfs_attr_cursor_init(&ctx, &ni_, m());
  ASSERT_EQ(Q_ENOENT, ntfs_attr_lookup(AT_EA, AT_NO_NAME, 0, 0, nullptr, 0, &ctx));
  // The header and value alone come to 24 + 1000 = 1024 bytes, the size of a whole record, which
  // leaves no room for the record header or the end marker.
  EXPECT_EQ(Q_ENOSPC, ntfs_resident_attr_record_insert(&ni_, &ctx, AT_EA, AT_NO_NAME, 0, nullptr, 1000));
  EXPECT_EQ(0, memcmp(before.data(), m(), 1024));
}

}  // namespace
