/*
 * Builds MFT records in memory and runs attribute searches over them. A fixture lays out one
 * record with known attribute offsets, and the cases compare where the cursor stops with those
 * offsets, both for a match and for a miss. Searches by name, by value and by iteration are
 * covered. The last case damages single fields of a fresh record and expects EIO, the volume's
 * error flag and a log line.
 */
#include "ntfs/driver/ntfs_attr.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ntfs/core/ntfs_unistr.h"
#include "ntfs/driver/ntfs_inode.h"
#include "ntfs/driver/testing/record_builder.h"
#include "ntfs/driver/ntfs_volume.h"
#include "ntfs/layout/ntfs_mft_record.h"
#include "platform/errno/qerrno.h"
#include "platform/log/log.h"

namespace {

using ntfs_test::FileName;
using ntfs_test::RecordBuilder;
using ntfs_test::U16;

// The record holds one $STANDARD_INFORMATION, two $FILE_NAME and two named $DATA attributes, in
// the sorted order a search relies on. "alpha" comes before "Beta" because the volume's names are
// compared without regard to case by default.
class NtfsAttrTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ntfs_test::SetUpSearchVolume(&vol_, &upcase_);
    ni_.vol = &vol_;
    ni_.mft_no = 30;
    si_ = rb_.Add(AT_STANDARD_INFORMATION, "", std::vector<uint8_t>(72, 1));
    fn_a_ = rb_.Add(AT_FILE_NAME, "", FileName("abc"));
    fn_b_ = rb_.Add(AT_FILE_NAME, "", FileName("abcdef"));
    alpha_ = rb_.Add(AT_DATA, "alpha", {1, 2, 3});
    beta_ = rb_.Add(AT_DATA, "Beta", {4, 5});
    // A search that runs out of attributes stops at this offset, 8 bytes before the end of the
    // used part.
    end_ = rb_.m()->bytes_in_use - 8;
    // Captures the log, so that the corruption cases can check the message. TearDown() removes the
    // sink again.
    capture_ = std::make_shared<qm::log::CaptureSink>();
    qm::log::AddSink(capture_);
  }
  void TearDown() override { qm::log::RemoveSink(capture_); }

  // Turns the cursor's position into an offset from the start of its record, the form in which the
  // fixture keeps its attributes.
  uint32_t OffsetOf(const ntfs_attr_cursor& ctx) const {
    return static_cast<uint32_t>(reinterpret_cast<uint8_t*>(ctx.a) - reinterpret_cast<uint8_t*>(ctx.m));
  }


 public:  // the cases name the offsets through member pointers
  std::vector<ntfschar> upcase_;
  ntfs_volume vol_{};
  ntfs_inode ni_{};
  RecordBuilder rb_;
  uint32_t si_, fn_a_, fn_b_, alpha_, beta_, end_;
  std::shared_ptr<qm::log::CaptureSink> capture_;
};

// A miss matters as much as a match here: after ENOENT the cursor must stand where the attribute
// would be inserted. "alp" sorts before "alpha" and stops there, while "gamma" sorts after "Beta"
// and stops at the end.
TEST_F(NtfsAttrTest, NameLookupsAnswerTheMatchOrTheInsertionPoint) {
  struct Case {
    const char* what;
    const char* name;  // null: any name; "" the unnamed attribute
    int result;
    uint32_t NtfsAttrTest::*at;
  } cases[] = {
      {"unnamed $DATA when the first $DATA is named", "", Q_ENOENT, &NtfsAttrTest::alpha_},
      {"a name in another case", "BETA", 0, &NtfsAttrTest::beta_},
      {"exact name", "alpha", 0, &NtfsAttrTest::alpha_},
      {"a name sorting before all", "alp", Q_ENOENT, &NtfsAttrTest::alpha_},
      {"a name sorting after all", "gamma", Q_ENOENT, &NtfsAttrTest::end_},
      {"any name", nullptr, 0, &NtfsAttrTest::alpha_},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ntfs_attr_cursor ctx;
    ntfs_attr_cursor_init(&ctx, &ni_, rb_.m());
    std::vector<ntfschar> name = c.name != nullptr ? U16(c.name) : std::vector<ntfschar>();
    // Three different requests: null accepts any name, AT_NO_NAME asks for the unnamed attribute,
    // and any other pointer asks for that name.
    const ntfschar* np = c.name == nullptr ? nullptr : name.empty() ? AT_NO_NAME : name.data();
    EXPECT_EQ(c.result, ntfs_attr_lookup(AT_DATA, np, static_cast<uint32_t>(name.size()), 0, nullptr, 0, &ctx));
    EXPECT_EQ(this->*c.at, OffsetOf(ctx));
  }
}

TEST_F(NtfsAttrTest, ACaseSensitiveVolumeComparesNamesExactly) {
  // The same "BETA" search finds "Beta" on the default volume, so this flag alone makes the
  // difference.
  NVolSetFlags(&vol_, NTFS_VOL_CASE_SENSITIVE);
  ntfs_attr_cursor ctx;
  ntfs_attr_cursor_init(&ctx, &ni_, rb_.m());
  auto name = U16("BETA");
  EXPECT_EQ(Q_ENOENT, ntfs_attr_lookup(AT_DATA, name.data(), 4, 0, nullptr, 0, &ctx));
}

TEST_F(NtfsAttrTest, AValueSearchMatchesOnlyTheWholeValue) {
  const auto b = FileName("abcdef");
  ntfs_attr_cursor ctx;
  ntfs_attr_cursor_init(&ctx, &ni_, rb_.m());
  EXPECT_EQ(0, ntfs_attr_lookup(AT_FILE_NAME, AT_NO_NAME, 0, 0, b.data(), static_cast<uint32_t>(b.size()), &ctx));
  // Both $FILE_NAME attributes are unnamed, so only the value can lead the search past the first
  // to the second.
  EXPECT_EQ(fn_b_, OffsetOf(ctx));
  // A prefix of a stored value is no match.
  ntfs_attr_cursor_init(&ctx, &ni_, rb_.m());
  EXPECT_EQ(Q_ENOENT, ntfs_attr_lookup(AT_FILE_NAME, AT_NO_NAME, 0, 0, b.data(), 66 + 4, &ctx));
}

// One cursor is used without a rewind, so each lookup goes on after the previous match. The loop
// ends at the first error, and the $DATA attributes that follow are not returned.
TEST_F(NtfsAttrTest, RepeatedLookupsWalkEveryRecordOfTheType) {
  ntfs_attr_cursor ctx;
  ntfs_attr_cursor_init(&ctx, &ni_, rb_.m());
  std::vector<uint32_t> seen;
  while (ntfs_attr_lookup(AT_FILE_NAME, nullptr, 0, 0, nullptr, 0, &ctx) == 0) seen.push_back(OffsetOf(ctx));
  EXPECT_EQ((std::vector<uint32_t>{fn_a_, fn_b_}), seen);
}

TEST_F(NtfsAttrTest, AnIteratingSearchForAnyTypeReturnsEveryRecordInOrder) {
  ntfs_attr_cursor ctx;
  ntfs_attr_cursor_init(&ctx, &ni_, rb_.m());
  // Set on a fresh cursor, the flag still lets the first call return the first attribute, as the
  // list below starts with si_.
  ctx.flags |= NTFS_CURSOR_IS_ITERATION;
  std::vector<uint32_t> seen;
  int err;
  while ((err = ntfs_attr_find_in_mft_record(AT_ANY, nullptr, 0, nullptr, 0, &ctx)) == 0) seen.push_back(OffsetOf(ctx));
  EXPECT_EQ(Q_ENOENT, err);
  EXPECT_EQ((std::vector<uint32_t>{si_, fn_a_, fn_b_, alpha_, beta_}), seen);
  // The failing last call leaves the cursor at the end of the record and not on the last attribute
  // returned.
  EXPECT_EQ(end_, OffsetOf(ctx));
  // Rewinding starts over and ends the iteration.
  ntfs_attr_cursor_rewind(&ctx);
  EXPECT_EQ(0, ctx.flags & NTFS_CURSOR_IS_ITERATION);
  // The first attribute of the record can be found again only because the rewind moved the cursor
  // back from the end.
  EXPECT_EQ(0, ntfs_attr_lookup(AT_STANDARD_INFORMATION, AT_NO_NAME, 0, 0, nullptr, 0, &ctx));
}

// Each row overwrites one field of one attribute with a value that cannot be right, such as a
// value length of 500 in a small attribute.
TEST_F(NtfsAttrTest, CorruptRecordsAreEioAndMarkTheVolume) {
  struct Case {
    const char* what;
    uint32_t NtfsAttrTest::*at;
    size_t field;  // offset in the attribute record
    uint32_t value;
    size_t width;
  } cases[] = {
      {"length 0", &NtfsAttrTest::fn_b_, 4, 0, 4},
      {"length past the record", &NtfsAttrTest::fn_b_, 4, 4096, 4},
      {"non-resident form 2", &NtfsAttrTest::alpha_, 8, 2, 1},
      {"value past the attribute", &NtfsAttrTest::alpha_, 16, 500, 4},
      {"non-resident $FILE_NAME", &NtfsAttrTest::fn_a_, 8, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each row damages its own record. The first four attributes are added exactly as in the
    // fixture, so the fixture's offsets are valid here too; "Beta" is not needed.
    RecordBuilder rb;
    rb.Add(AT_STANDARD_INFORMATION, "", std::vector<uint8_t>(72, 1));
    rb.Add(AT_FILE_NAME, "", FileName("abc"));
    rb.Add(AT_FILE_NAME, "", FileName("abcdef"));
    rb.Add(AT_DATA, "alpha", {1, 2, 3});
    auto* base = reinterpret_cast<uint8_t*>(rb.m()) + this->*c.at + c.field;
    if (c.width == 1) {
      *base = static_cast<uint8_t>(c.value);
    } else {
      ntfs_put_le32(base, c.value);
    }
    // The flag and the captured log are cleared for each row, so an earlier row's result cannot
    // make a later one pass.
    NVolClearFlags(&vol_, NTFS_VOL_ERRORS);
    capture_->Clear();
    ntfs_attr_cursor ctx;
    ntfs_attr_cursor_init(&ctx, &ni_, rb.m());
    // The search for $DATA has to pass $STANDARD_INFORMATION and both $FILE_NAME attributes, so it
    // meets the damage wherever the row put it.
    EXPECT_EQ(Q_EIO, ntfs_attr_lookup(AT_DATA, nullptr, 0, 0, nullptr, 0, &ctx));
    EXPECT_TRUE(NVolErrors(&vol_));
    EXPECT_TRUE(capture_->Contains("Inode is corrupt.  Run chkdsk."));
  }
}

}  // namespace
