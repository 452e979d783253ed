// Unit tests of the attributes that stand twice under one type and name
// (fsck_attr_twice) in records that hold few and many attributes: the list
// of a record's attributes lies on the stack up to 16 of them and on the
// heap past that, and a pair is found wherever it falls.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "fsck/fsck_check.h"
#include "fsck/testing/fsck_test_record.h"

namespace fsck_attr_twice_test {
namespace {

constexpr uint32_t kRecordSize = 4096;

// A file record: a standard information, then resident $DATA streams named
// by the given names (u"" for the unnamed one), each empty.
struct Record {
  std::vector<uint8_t> rec = std::vector<uint8_t>(kRecordSize, 0);
  uint32_t end = 0;
  std::vector<uint32_t> at;  // offset of each attribute

  Record() {
    end = fsck_test_record_start(rec, 9, MFT_RECORD_IN_USE);
    Put(AT_STANDARD_INFORMATION, u"", 48);
  }
  void Put(uint32_t type, const std::u16string& name, uint32_t value_len) {
    at.push_back(end);
    fsck_test_put_resident(rec, &end, type, std::vector<uint8_t>(value_len, 0), name,
                           static_cast<uint16_t>(at.size() - 1));
  }
  void Close() { fsck_test_record_close(rec, end); }
};

std::u16string StreamName(int i) { return u"s" + std::u16string(1, static_cast<char16_t>(u'a' + i)); }

TEST(FsckAttrTwiceTest, ThePairIsFoundWhereverItFallsAmongFewOrManyAttributes) {
  struct Case {
    const char* what;
    int streams;    // named streams sa, sb, ... after the standard information
    int again;      // the stream that stands a second time at the end, or -1
  };
  const Case cases[] = {
      {"two streams, none twice", 2, -1},
      {"two streams, the first twice", 2, 0},
      {"fourteen streams, the first twice (16 attributes)", 14, 0},
      {"fifteen streams, the first twice (the pair's second the 17th attribute)", 15, 0},
      {"sixteen streams, none twice", 16, -1},
      {"sixteen streams, the last twice", 16, 15},
      {"thirty streams, none twice", 30, -1},
      {"thirty streams, the first twice", 30, 0},
      {"thirty streams, the twentieth twice", 30, 19},
  };
  for (const Case& c : cases) {
    Record r;
    for (int i = 0; i < c.streams; i++) r.Put(AT_DATA, StreamName(i), 0);
    if (c.again >= 0) r.Put(AT_DATA, StreamName(c.again), 0);
    r.Close();
    const fsck_misplaced_attr twice = fsck_attr_twice(r.rec.data(), kRecordSize);
    if (c.again < 0) {
      EXPECT_EQ(twice.attr, nullptr) << c.what;
      continue;
    }
    // The later of the two goes; neither holds a security descriptor.
    EXPECT_EQ(twice.attr, r.rec.data() + r.at.back()) << c.what;
    EXPECT_FALSE(twice.retyped_sd) << c.what;
  }
}

TEST(FsckAttrTwiceTest, OfTwoUnnamedDataAmongManyTheOneTheNameDoesNotSizeGoes) {
  // Twenty named streams, then two unnamed $DATA: the $FILE_NAME gives the
  // second one's size, so the first is the stray one, past the 16 kept on
  // the stack.
  Record r;
  std::vector<uint8_t> fn(66 + 2, 0);
  fn[64] = 1;  // one character
  ntfs_put_le64(fn.data() + 48, 24);  // data size
  r.Put(AT_FILE_NAME, u"", static_cast<uint32_t>(fn.size()));
  memcpy(r.rec.data() + r.at.back() + 24, fn.data(), fn.size());
  r.rec[r.at.back() + 24 + 66] = 'f';
  for (int i = 0; i < 20; i++) r.Put(AT_DATA, StreamName(i), 0);
  r.Put(AT_DATA, u"", 8);
  const uint32_t stray = r.at.back();
  r.Put(AT_DATA, u"", 24);
  r.Close();
  const fsck_misplaced_attr twice = fsck_attr_twice(r.rec.data(), kRecordSize);
  EXPECT_EQ(twice.attr, r.rec.data() + stray);
  EXPECT_FALSE(twice.retyped_sd);
}

}  // namespace
}  // namespace fsck_attr_twice_test
