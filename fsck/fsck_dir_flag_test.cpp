// Unit tests of what a record's header flag "directory" needs, judged by
// what the record holds (fsck_dir_flag_fault): one small record image per
// case, built attribute by attribute.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "fsck/fsck_check.h"
#include "fsck/testing/fsck_test_record.h"

namespace fsck_dir_flag_test {
namespace {

constexpr uint32_t kRecordSize = 1024;

// What one case's record holds.
struct Holds {
  bool dir_flag = false;   // the header says directory
  bool root = false;       // a $INDEX_ROOT "$I30"
  bool data = false;       // an unnamed $DATA
  bool name_dir = false;   // its $FILE_NAME's file attributes say directory
  bool list = false;       // an $ATTRIBUTE_LIST
  uint32_t filler = 0;     // bytes of a named $DATA that fill the record
  bool root_nonres = false;  // a $INDEX_ROOT "$I30", non-resident and empty
};

void PutResident(std::vector<uint8_t>& rec, uint32_t* end, uint32_t type, const std::vector<uint8_t>& value,
                 const char16_t* name = u"") {
  fsck_test_put_resident(rec, end, type, value, name, static_cast<uint16_t>(*end));  // an instance of its own
}

std::vector<uint8_t> Record(const Holds& h) {
  std::vector<uint8_t> rec(kRecordSize, 0);
  uint32_t end = fsck_test_record_start(
      rec, 3, static_cast<uint16_t>(MFT_RECORD_IN_USE | (h.dir_flag ? MFT_RECORD_IS_DIRECTORY : 0)));
  PutResident(rec, &end, AT_STANDARD_INFORMATION, std::vector<uint8_t>(48, 0));
  if (h.list) PutResident(rec, &end, AT_ATTRIBUTE_LIST, std::vector<uint8_t>(32, 0));
  std::vector<uint8_t> fn(66 + 2, 0);
  ntfs_put_le64(fn.data(), 5);
  ntfs_put_le32(fn.data() + 56, h.name_dir ? FILE_ATTR_DUP_FILE_NAME_INDEX_PRESENT : FILE_ATTR_ARCHIVE);
  fn[64] = 1;
  fn[66] = 'a';
  PutResident(rec, &end, AT_FILE_NAME, fn);
  if (h.data) PutResident(rec, &end, AT_DATA, {'h', 'i', '\n'});
  if (h.filler) PutResident(rec, &end, AT_DATA, std::vector<uint8_t>(h.filler, 0x33), u"x");
  if (h.root) {
    std::vector<uint8_t> root(48, 0);
    ntfs_put_le32(root.data(), AT_FILE_NAME);
    ntfs_put_le32(root.data() + 16, 16);  // the index: an END entry alone
    ntfs_put_le32(root.data() + 20, 32);
    ntfs_put_le32(root.data() + 24, 32);
    ntfs_put_le16(root.data() + 40, 16);
    ntfs_put_le16(root.data() + 44, INDEX_ENTRY_END);
    PutResident(rec, &end, AT_INDEX_ROOT, root, u"$I30");
  }
  if (h.root_nonres) {
    // The non-resident header (64 bytes), the name, then the mapping pairs'
    // end byte: no clusters.
    uint8_t* a = rec.data() + end;
    ntfs_put_le32(a, AT_INDEX_ROOT);
    ntfs_put_le32(a + 4, 80);
    a[8] = 1;
    a[9] = 4;
    ntfs_put_le16(a + 10, 64);
    ntfs_put_le16(a + 14, static_cast<uint16_t>(end));
    ntfs_put_le64(a + 24, static_cast<uint64_t>(-1));  // the highest VCN
    ntfs_put_le16(a + 32, 72);
    for (int i = 0; i < 4; i++) ntfs_put_le16(a + 64 + 2 * i, static_cast<uint16_t>(u"$I30"[i]));
    end += 80;
  }
  fsck_test_record_close(rec, end);
  return rec;
}

struct Case {
  const char* what;
  Holds holds;
  bool entry_says_directory;
  fsck_dir_flag_remedy want;
};

using R = fsck_dir_flag_remedy;

TEST(FsckDirFlagTest, TheFlagFollowsWhatTheRecordHolds) {
  // A named $DATA (32 bytes of header and name) that leaves 40 bytes free
  // after the standard information (72), the name (96) and the end marker:
  // too few for an empty index root.
  constexpr uint32_t kRoomFilled = kRecordSize - (kFsckTestFirstAttr + 72 + 96 + 8) - 32 - 40;
  const Case cases[] = {
      {"a directory with its index", {true, true}, false, R::none},
      {"a file with its data", {false, false, true}, false, R::none},
      {"a file whose header says directory", {true, false, true}, false, R::clear_flag},
      {"a file whose header says directory, its name saying directory", {true, false, true, true}, false, R::none},
      {"a file whose header says directory, its entry saying directory", {true, false, true}, true, R::none},
      {"a directory whose index root is gone", {true, false, false, true}, false, R::empty_root},
      {"a directory whose index root is gone, its name saying file", {true}, false, R::empty_root},
      {"a directory whose index root is gone, no room for a new one", {true, false, false, true, false, kRoomFilled},
       false, R::none},
      {"a directory whose only index root is non-resident", {true, false, false, true, false, 0, true}, false,
       R::empty_root},
      {"a directory whose header lost its flag", {false, true}, false, R::set_flag},
      {"a record whose header says file, its only index root non-resident", {false, false, false, false, false, 0, true},
       false, R::none},
      {"a record with an index root and data whose header says file", {false, true, true}, false, R::none},
      {"a record with an attribute list", {true, false, true, false, true}, false, R::none},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> rec = Record(c.holds);
    ASSERT_TRUE(fsck_rec_sane(rec.data(), rec.size())) << c.what;
    EXPECT_EQ(fsck_dir_flag_fault(rec.data(), rec.size(), c.entry_says_directory), c.want) << c.what;
  }
}

// A record that is not in use, or an extension record, is never judged.
TEST(FsckDirFlagTest, OnlyABaseRecordInUseIsJudged) {
  std::vector<uint8_t> rec = Record({true, false, true});
  ASSERT_EQ(fsck_dir_flag_fault(rec.data(), rec.size(), false), R::clear_flag);
  std::vector<uint8_t> free_rec = rec;
  ntfs_put_le16(free_rec.data() + 22, MFT_RECORD_IS_DIRECTORY);
  EXPECT_EQ(fsck_dir_flag_fault(free_rec.data(), free_rec.size(), false), R::none);
  std::vector<uint8_t> extension = rec;
  ntfs_put_le64(extension.data() + 32, 0x0001000000000040ull);
  EXPECT_EQ(fsck_dir_flag_fault(extension.data(), extension.size(), false), R::none);
}

}  // namespace
}  // namespace fsck_dir_flag_test
