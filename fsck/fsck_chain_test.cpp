// Unit tests of the mends of a broken attribute chain: one field of one
// attribute of a small record image damaged per case; where the mend is
// proven the image comes back byte for byte, where it is not the image is
// left as it was.

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "fsck/fsck_check.h"
#include "fsck/testing/fsck_test_record.h"
#include "ntfs/layout/ntfs_attrdef.h"

namespace fsck_chain_test {
namespace {

constexpr uint32_t kRecordSize = 1024;
constexpr uint32_t kFirstAttr = kFsckTestFirstAttr;

// A volume with 4096-byte clusters, 1000 of them, and an attribute
// definition table of the types the records below use.
struct ChainVolume {
  fsck_volume vol;
  ChainVolume() {
    vol.cluster_size = 4096;
    vol.total_clusters = 1000;
    for (uint32_t t : {AT_STANDARD_INFORMATION, AT_ATTRIBUTE_LIST, AT_FILE_NAME, AT_OBJECT_ID, AT_SECURITY_DESCRIPTOR,
                       AT_DATA, AT_INDEX_ROOT, AT_INDEX_ALLOCATION, AT_BITMAP, AT_REPARSE_POINT}) {
      ntfs_attrdef_entry e{};
      e.type = t;
      const auto* p = reinterpret_cast<const uint8_t*>(&e);
      vol.attrdef.insert(vol.attrdef.end(), p, p + sizeof e);
    }
  }
};

// A file record image built attribute by attribute; offsets of each
// attribute are kept by type.
struct Image {
  std::vector<uint8_t> rec = std::vector<uint8_t>(kRecordSize, 0);
  uint32_t end = kFirstAttr;
  uint16_t instance = 0;
  std::vector<std::pair<uint32_t, uint32_t>> at;  // (type, offset)

  Image() { fsck_test_record_start(rec, 3, MFT_RECORD_IN_USE); }
  uint8_t* Add(uint32_t type, uint32_t len) {
    uint8_t* a = rec.data() + end;
    ntfs_put_le32(a, type);
    ntfs_put_le32(a + 4, len);
    ntfs_put_le16(a + 10, 24);
    ntfs_put_le16(a + 14, instance++);
    at.emplace_back(type, end);
    end += len;
    return a;
  }
  void Resident(uint32_t type, const std::vector<uint8_t>& value) {
    uint8_t* a = Add(type, (24 + static_cast<uint32_t>(value.size()) + 7) & ~7u);
    ntfs_put_le32(a + 16, static_cast<uint32_t>(value.size()));
    ntfs_put_le16(a + 20, 24);
    if (type == AT_FILE_NAME) a[22] = 1;
    memcpy(a + 24, value.data(), value.size());
  }
  // Eight clusters at LCN 32, 30000 bytes of data.
  void NonResidentData() {
    uint8_t* a = Add(AT_DATA, 72);
    a[8] = 1;
    ntfs_put_le16(a + 10, 64);
    ntfs_put_le64(a + 24, 7);  // highest VCN
    ntfs_put_le16(a + 32, 64);
    ntfs_put_le64(a + 40, 8 * 4096);
    ntfs_put_le64(a + 48, 30000);
    ntfs_put_le64(a + 56, 30000);
    const uint8_t pairs[] = {0x11, 0x08, 0x20, 0x00};
    memcpy(a + 64, pairs, sizeof pairs);
  }
  // An attribute as given, byte for byte.
  void Raw(const std::vector<uint8_t>& attr) {
    uint8_t* a = Add(ntfs_get_le32(attr.data()), static_cast<uint32_t>(attr.size()));
    memcpy(a, attr.data(), attr.size());
  }
  std::vector<uint8_t> Done() {
    fsck_test_record_close(rec, end);
    ntfs_put_le16(rec.data() + 40, instance);
    return rec;
  }
  uint32_t Of(uint32_t type) const {
    for (const auto& [t, off] : at)
      if (t == type) return off;
    return 0;
  }
};

std::vector<uint8_t> FileName() {
  std::vector<uint8_t> v(66 + 6, 0);
  ntfs_put_le64(v.data(), 5);
  v[64] = 3;
  v[65] = 1;
  for (int i = 0; i < 3; i++) ntfs_put_le16(v.data() + 66 + 2 * i, static_cast<uint16_t>('a' + i));
  return v;
}

// Standard information, name, object id, non-resident data; and with
// resident data followed by a reparse point.
Image File(bool resident_data) {
  Image im;
  im.Resident(AT_STANDARD_INFORMATION, std::vector<uint8_t>(48, 0x11));
  im.Resident(AT_FILE_NAME, FileName());
  im.Resident(AT_OBJECT_ID, std::vector<uint8_t>(16, 0x22));
  if (resident_data) {
    im.Resident(AT_DATA, {'h', 'e', 'l', 'l', 'o', '\n'});
    std::vector<uint8_t> rp = {0x0c, 0, 0, 0xa0, 8, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8};
    im.Resident(AT_REPARSE_POINT, rp);
  } else {
    im.NonResidentData();
  }
  return im;
}

enum class Want { pristine, object_id_dropped, unchanged };

struct Case {
  const char* what;
  bool resident_data;
  uint32_t type;  // the attribute damaged
  std::function<void(uint8_t* attr, uint8_t* rec)> damage;
  Want want;
  const char* done;  // the start of the repair's words
  bool may_drop = true;
};

TEST(ChainMendTest, OneDamagedFieldIsPutBackOrTheRecordLeftAsItWas) {
  const Case cases[] = {
      {"a length of 0", false, AT_STANDARD_INFORMATION, [](uint8_t* a, uint8_t*) { ntfs_put_le32(a + 4, 0); },
       Want::pristine, "set its length from 0 to 72"},
      {"a length of 8", false, AT_FILE_NAME, [](uint8_t* a, uint8_t*) { ntfs_put_le32(a + 4, 8); }, Want::pristine,
       "set its length from 8 to 96"},
      {"a length of 0x18 on non-resident data", false, AT_DATA, [](uint8_t* a, uint8_t*) { ntfs_put_le32(a + 4, 24); },
       Want::pristine, "set its length from 24 to 72"},
      {"a length beyond the record", false, AT_OBJECT_ID, [](uint8_t* a, uint8_t*) { ntfs_put_le32(a + 4, 0x1000); },
       Want::pristine, "set its length from 4096 to 40"},
      {"a length 8 bytes into the next attribute", false, AT_FILE_NAME,
       [](uint8_t* a, uint8_t*) { ntfs_put_le32(a + 4, 104); }, Want::pristine, "set its length from 104 to 96"},
      {"the last attribute's length 8 bytes past the end marker", false, AT_DATA,
       [](uint8_t* a, uint8_t*) { ntfs_put_le32(a + 4, 80); }, Want::pristine, "set its length from 80 to 72"},
      {"a value offset running the value out", false, AT_FILE_NAME,
       [](uint8_t* a, uint8_t*) { ntfs_put_le16(a + 20, 94); }, Want::pristine, "set its value offset from 94 to 24"},
      {"a name's value length of 0xFFFF", false, AT_FILE_NAME,
       [](uint8_t* a, uint8_t*) { ntfs_put_le32(a + 16, 0xFFFF); }, Want::pristine,
       "set its value length from 65535 to 72"},
      {"non-resident data read as resident", false, AT_DATA, [](uint8_t* a, uint8_t*) { a[8] = 0; }, Want::pristine,
       "set its form byte from 0 to 1"},
      {"resident data read as non-resident", true, AT_DATA, [](uint8_t* a, uint8_t*) { a[8] = 1; }, Want::pristine,
       "set its form byte from 1 to 0"},
      {"the reparse point after the data read as non-resident", true, AT_REPARSE_POINT,
       [](uint8_t* a, uint8_t*) { a[8] = 1; }, Want::pristine, "set its form byte from 1 to 0"},
      {"a form byte of 2 on sound data", false, AT_DATA, [](uint8_t* a, uint8_t*) { a[8] = 2; }, Want::pristine,
       "set its form byte from 2 to 1"},
      {"a standard information read as non-resident", false, AT_STANDARD_INFORMATION,
       [](uint8_t* a, uint8_t*) { a[8] = 1; }, Want::pristine, "set its form byte from 1 to 0"},
      // No single field explains it: an attribute the file can do without goes.
      {"an object id's value length of 0xFFFF", false, AT_OBJECT_ID,
       [](uint8_t* a, uint8_t*) { ntfs_put_le32(a + 16, 0xFFFF); }, Want::object_id_dropped, "removed it"},
      // ... but not from an extension record (its base's list names it).
      {"the same in an extension record", false, AT_OBJECT_ID,
       [](uint8_t* a, uint8_t*) { ntfs_put_le32(a + 16, 0xFFFF); }, Want::unchanged, nullptr, false},
      // The end marker after the last attribute, one byte of it damaged:
      // written back.  Bytes in use cut short after an attribute: the
      // attribute there is no damaged marker.
      {"the end marker's first byte", false, AT_DATA, [](uint8_t* a, uint8_t*) { a[ntfs_get_le32(a + 4)] = 0x27; },
       Want::pristine, nullptr},
      {"the end marker's last byte", true, AT_REPARSE_POINT,
       [](uint8_t* a, uint8_t*) { a[ntfs_get_le32(a + 4) + 3] = 0xAD; }, Want::pristine, nullptr},
      {"bytes in use ending 8 bytes after the object id", false, AT_OBJECT_ID,
       [](uint8_t* a, uint8_t* r) { ntfs_put_le32(r + 24, static_cast<uint32_t>(a - r) + ntfs_get_le32(a + 4) + 8); },
       Want::unchanged, nullptr},
      // Nothing to anchor the attributes after the break: left as it was.
      {"a length of 0 and the end marker gone", false, AT_STANDARD_INFORMATION,
       [](uint8_t* a, uint8_t* r) {
         ntfs_put_le32(a + 4, 0);
         ntfs_put_le32(r + ntfs_get_le32(r + 24) - 8, 0x12345678);
       },
       Want::unchanged, nullptr},
      // Data whose pairs do not decode is not guessed at, nor removed.
      {"data of a length of 0 whose pairs are broken", false, AT_DATA,
       [](uint8_t* a, uint8_t*) {
         ntfs_put_le32(a + 4, 0);
         a[64] = 0x99;
       },
       Want::unchanged, nullptr},
      {"a form byte of 2 on data whose pairs are broken", false, AT_DATA,
       [](uint8_t* a, uint8_t*) {
         a[8] = 2;
         a[64] = 0x99;
       },
       Want::unchanged, nullptr},
  };
  ChainVolume cv;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Image im = File(c.resident_data);
    const std::vector<uint8_t> pristine = im.Done();
    std::vector<uint8_t> rec = pristine;
    c.damage(rec.data() + im.Of(c.type), rec.data());
    const std::vector<uint8_t> damaged = rec;
    const std::vector<fsck_chain_mend> mends = fsck_chain_mend_all(&cv.vol, rec.data(), rec.size(), c.may_drop);
    switch (c.want) {
      case Want::pristine:
        EXPECT_EQ(rec, pristine);
        break;
      case Want::unchanged:
        EXPECT_TRUE(mends.empty());
        EXPECT_EQ(rec, damaged);
        break;
      case Want::object_id_dropped: {
        Image without;
        without.Resident(AT_STANDARD_INFORMATION, std::vector<uint8_t>(48, 0x11));
        without.Resident(AT_FILE_NAME, FileName());
        without.instance++;  // the object id's
        without.NonResidentData();
        std::vector<uint8_t> want = without.Done();
        EXPECT_EQ(rec, want);
        break;
      }
    }
    if (c.done != nullptr) {
      ASSERT_EQ(mends.size(), 1u);
      EXPECT_EQ(mends[0].type, c.type);
      EXPECT_EQ(mends[0].done.rfind(c.done, 0), 0u) << mends[0].done;
    }
  }
}

// Which records are mended: a file's every attribute; the root directory's
// index attributes only; no other system record's (their remedies are their
// own).  The record holds a file's attributes and then an index bitmap.
TEST(ChainMendTest, TheRootDirectoryIsMendedInItsIndexAttributesOnly) {
  struct RecordCase {
    const char* what;
    uint64_t record;
    uint32_t type;  // the attribute whose length is damaged
    bool mended;
  };
  const RecordCase cases[] = {
      {"a file's standard information", 24, AT_STANDARD_INFORMATION, true},
      {"a file's bitmap", 40, AT_BITMAP, true},
      {"the root directory's bitmap", 5, AT_BITMAP, true},
      {"the root directory's standard information", 5, AT_STANDARD_INFORMATION, false},
      {"the root directory's data", 5, AT_DATA, false},
      {"$MFT's bitmap", 0, AT_BITMAP, false},
      {"$Volume's bitmap", 3, AT_BITMAP, false},
      {"$Bitmap's bitmap", 6, AT_BITMAP, false},
      {"the last system record's bitmap", 23, AT_BITMAP, false},
  };
  ChainVolume cv;
  for (const RecordCase& c : cases) {
    SCOPED_TRACE(c.what);
    Image im = File(false);
    im.Resident(AT_BITMAP, std::vector<uint8_t>(8, 0xff));
    const std::vector<uint8_t> pristine = im.Done();
    std::vector<uint8_t> rec = pristine;
    ntfs_put_le32(rec.data() + im.Of(c.type) + 4, 0x1000);
    const std::vector<uint8_t> damaged = rec;
    const std::vector<fsck_chain_mend> mends = fsck_chain_mend_record(&cv.vol, c.record, rec.data(), rec.size());
    if (c.mended) {
      EXPECT_EQ(rec, pristine);
      ASSERT_EQ(mends.size(), 1u);
      EXPECT_EQ(mends[0].type, c.type);
    } else {
      EXPECT_TRUE(mends.empty());
      EXPECT_EQ(rec, damaged);
    }
  }
}

// Resident data ("hello\n", in 8 bytes of room) whose value length does not
// fit its attribute: set to the size the record's name gives where that lies
// in the room's last 8 bytes, else (a value past its room) to the whole room;
// its bytes stay.  A length the padding explains, or a short one no witness
// confirms, is left as it is.
TEST(ChainMendTest, AResidentDataValueLengthIsSetFromItsNameOrItsRoom) {
  struct LengthCase {
    const char* what;
    uint32_t value_length;
    int64_t named;  // the data size the $FILE_NAME gives
    uint32_t want;
    const char* done;  // the start of the repair's words; nullptr: no mend
  };
  const LengthCase cases[] = {
      {"past the attribute, the name's size in the room", 0xFFFF, 6, 6,
       "set its value length from 65535 to 6, the size its $FILE_NAME gives; kept: the file and its 6 bytes"},
      {"past the attribute, the name's size 0", 0xFFFF, 0, 8,
       "set its value length from 65535 to 8, all its attribute holds; kept: the file and its 8 bytes, the last of "
       "which may be padding"},
      {"a little long", 9, 6, 6, "set its value length from 9 to 6, the size its $FILE_NAME gives"},
      {"0 on a value with bytes", 0, 6, 6, "set its value length from 0 to 6, the size its $FILE_NAME gives"},
      {"0, the name's size past the room: left as it is", 0, 100, 0, nullptr},
      {"short, within the padding", 3, 6, 3, nullptr},
  };
  ChainVolume cv;
  for (const LengthCase& c : cases) {
    SCOPED_TRACE(c.what);
    Image im = File(true);
    std::vector<uint8_t> rec = im.Done();
    ntfs_put_le64(rec.data() + im.Of(AT_FILE_NAME) + 24 + 48, static_cast<uint64_t>(c.named));
    uint8_t* data = rec.data() + im.Of(AT_DATA);
    ntfs_put_le32(data + 16, c.value_length);
    std::vector<uint8_t> want = rec;
    ntfs_put_le32(want.data() + im.Of(AT_DATA) + 16, c.want);
    const std::vector<fsck_chain_mend> mends = fsck_chain_mend_all(&cv.vol, rec.data(), rec.size(), true);
    EXPECT_EQ(rec, want);
    if (c.done == nullptr) {
      EXPECT_TRUE(mends.empty());
    } else {
      ASSERT_EQ(mends.size(), 1u);
      EXPECT_EQ(mends[0].type, AT_DATA);
      EXPECT_EQ(mends[0].done.rfind(c.done, 0), 0u) << mends[0].done;
    }
  }
}

// Two fields of one record damaged: the chain mends put back the one that
// breaks the walk or the form, and leave the other, a fault of form the
// attribute repair mends by itself, as it is; a form byte whose other
// reading is not proven stays.
TEST(ChainMendTest, TwoDamagedFieldsLeaveTheSecondToTheFormRepair) {
  struct TwoCase {
    const char* what;
    bool resident_data;
    uint32_t type;  // the attribute damaged
    std::function<void(uint8_t* attr)> first;   // put back by the chain mends
    std::function<void(uint8_t* attr)> second;  // left for the form repair
    const char* done;                           // nullptr: no mend is proven
  };
  const TwoCase cases[] = {
      {"non-resident data read as resident, its initialized size 2^63", false, AT_DATA,
       [](uint8_t* a) { a[8] = 0; }, [](uint8_t* a) { ntfs_put_le64(a + 56, 1ull << 63); },
       "set its form byte from 0 to 1"},
      {"non-resident data read as resident, its initialized size negative", false, AT_DATA,
       [](uint8_t* a) { a[8] = 0; }, [](uint8_t* a) { ntfs_put_le64(a + 56, ~0ull); }, "set its form byte from 0 to 1"},
      {"non-resident data read as resident, its data size beyond its allocation", false, AT_DATA,
       [](uint8_t* a) { a[8] = 0; }, [](uint8_t* a) { ntfs_put_le64(a + 48, 9 * 4096); },
       "set its form byte from 0 to 1"},
      {"a name's length 8 bytes long, its flags unknown", false, AT_FILE_NAME,
       [](uint8_t* a) { ntfs_put_le32(a + 4, 104); }, [](uint8_t* a) { ntfs_put_le16(a + 12, 0x0200); },
       "set its length from 104 to 96"},
      {"a standard information of length 0, its value length short", false, AT_STANDARD_INFORMATION,
       [](uint8_t* a) { ntfs_put_le32(a + 4, 0); }, [](uint8_t* a) { ntfs_put_le32(a + 16, 0); },
       "set its length from 0 to 72"},
      // The runs and the data size, which ends in their last cluster, prove
      // the extent: the allocation is left to the form repair.
      {"non-resident data read as resident, its allocated size off", false, AT_DATA, [](uint8_t* a) { a[8] = 0; },
       [](uint8_t* a) { ntfs_put_le64(a + 40, 9 * 4096); }, "set its form byte from 0 to 1"},
      // Where the data size does not end in the runs' last cluster, the
      // allocation is the proof of the runs: with it damaged too, the form
      // byte is not set back.
      {"non-resident data read as resident, its allocated size off, its data short of the runs' last cluster", false,
       AT_DATA, [](uint8_t* a) { a[8] = 0; },
       [](uint8_t* a) {
         ntfs_put_le64(a + 40, 9 * 4096);
         ntfs_put_le64(a + 48, 20000);
         ntfs_put_le64(a + 56, 20000);
       },
       nullptr},
  };
  ChainVolume cv;
  for (const TwoCase& c : cases) {
    SCOPED_TRACE(c.what);
    Image im = File(c.resident_data);
    std::vector<uint8_t> want = im.Done();
    c.second(want.data() + im.Of(c.type));
    std::vector<uint8_t> rec = want;
    c.first(rec.data() + im.Of(c.type));
    const std::vector<uint8_t> damaged = rec;
    const std::vector<fsck_chain_mend> mends = fsck_chain_mend_all(&cv.vol, rec.data(), rec.size(), true);
    if (c.done == nullptr) {
      EXPECT_TRUE(mends.empty());
      EXPECT_EQ(rec, damaged);
      continue;
    }
    ASSERT_EQ(mends.size(), 1u);
    EXPECT_EQ(mends[0].done.rfind(c.done, 0), 0u) << mends[0].done;
    EXPECT_EQ(rec, want);
  }
}

// A whole one-extent non-resident $DATA: 100 clusters at LCN 0x50, 409,600
// bytes allocated, 400,000 bytes of data.
std::vector<uint8_t> WholeNonResident() {
  std::vector<uint8_t> a(72, 0);
  ntfs_put_le32(a.data(), AT_DATA);
  ntfs_put_le32(a.data() + 4, 72);
  a[8] = 1;
  ntfs_put_le16(a.data() + 10, 64);
  ntfs_put_le64(a.data() + 24, 99);  // highest VCN
  ntfs_put_le16(a.data() + 32, 64);
  ntfs_put_le64(a.data() + 40, 409600);
  ntfs_put_le64(a.data() + 48, 400000);
  ntfs_put_le64(a.data() + 56, 400000);
  const uint8_t pairs[] = {0x11, 100, 0x50, 0x00};
  memcpy(a.data() + 64, pairs, sizeof pairs);
  return a;
}

// A resident $DATA holding `value`, padded to 8 bytes.
std::vector<uint8_t> WholeResident(const std::vector<uint8_t>& value) {
  std::vector<uint8_t> a((24 + value.size() + 7) & ~size_t{7}, 0);
  ntfs_put_le32(a.data(), AT_DATA);
  ntfs_put_le32(a.data() + 4, static_cast<uint32_t>(a.size()));
  ntfs_put_le16(a.data() + 10, 24);
  ntfs_put_le32(a.data() + 16, static_cast<uint32_t>(value.size()));
  ntfs_put_le16(a.data() + 20, 24);
  memcpy(a.data() + 24, value.data(), value.size());
  return a;
}

// The form byte is set back only where the attribute is proven in the other
// form; one that reads in neither form, or in the form it claims, or whose
// other reading lacks what a header of that form always holds, keeps it.
// Each attribute stands alone in its record.
TEST(ChainMendTest, AFormByteIsSetBackOnlyWhenTheOtherFormIsProven) {
  // 96 bytes whose bytes 8-9, read as a mapping pairs' offset, point at an
  // end byte inside the attribute: flipped, it still walks as non-resident.
  std::vector<uint8_t> text(96, 'x');
  for (int i = 0; i < 8; i++) text[i] = 0;
  text[8] = 0x40;
  text[9] = 0;
  text[40] = 0;
  const auto edit = [](std::vector<uint8_t> a, const std::function<void(uint8_t*)>& fn) {
    fn(a.data());
    return a;
  };
  const std::vector<uint8_t> nonres = WholeNonResident(), res = WholeResident(text);
  struct FormCase {
    const char* what;
    std::vector<uint8_t> attr;
    bool flipped;
  };
  const FormCase cases[] = {
      {"a non-resident $DATA as it stands", nonres, false},
      {"a non-resident $DATA flipped to resident", edit(nonres, [](uint8_t* a) { a[8] = 0; }), true},
      {"an index allocation flipped to resident",
       edit(nonres, [](uint8_t* a) { a[8] = 0, ntfs_put_le32(a, AT_INDEX_ALLOCATION); }), true},
      {"flipped to resident, its runs short of its highest VCN",
       edit(nonres, [](uint8_t* a) { a[8] = 0, ntfs_put_le64(a + 24, 100); }), false},
      {"flipped to resident, its allocation not its clusters",
       edit(nonres, [](uint8_t* a) { a[8] = 0, ntfs_put_le64(a + 40, 413696); }), false},
      {"flipped to resident, its compression unit not its flags'",
       edit(nonres, [](uint8_t* a) { a[8] = 0, a[34] = 4; }), false},
      {"flipped to resident, its runs beyond the volume",
       edit(nonres, [](uint8_t* a) { a[8] = 0, a[64] = 0x21, a[66] = 0xE8, a[67] = 0x03; }), false},
      {"a standard information whose bytes read as non-resident",
       edit(nonres, [](uint8_t* a) { a[8] = 0, ntfs_put_le32(a, AT_STANDARD_INFORMATION); }), false},
      {"a resident $DATA as it stands", res, false},
      {"a resident $DATA flipped to non-resident", edit(res, [](uint8_t* a) { a[8] = 1; }), true},
      {"flipped to non-resident, the attribute longer than its value",
       edit(res, [](uint8_t* a) { a[8] = 1, ntfs_put_le32(a + 16, 80); }), false},
      {"flipped to non-resident, its value offset unaligned",
       edit(res, [](uint8_t* a) { a[8] = 1, ntfs_put_le16(a + 20, 28), ntfs_put_le32(a + 16, 92); }), false},
      {"flipped to non-resident, its resident flags unknown", edit(res, [](uint8_t* a) { a[8] = 1, a[22] = 2; }),
       false},
      {"an index allocation whose bytes read as resident",
       edit(res, [](uint8_t* a) { a[8] = 1, ntfs_put_le32(a, AT_INDEX_ALLOCATION); }), false},
      {"an empty resident $DATA whose value offset is 0",
       edit(WholeResident(std::vector<uint8_t>(48, 0)),
            [](uint8_t* a) { ntfs_put_le32(a + 16, 0), ntfs_put_le16(a + 20, 0); }),
       false},
  };
  ChainVolume cv;
  for (const FormCase& c : cases) {
    SCOPED_TRACE(c.what);
    Image im;
    im.Raw(c.attr);
    std::vector<uint8_t> rec = im.Done();
    std::vector<uint8_t> want = rec;
    want[kFirstAttr + 8] ^= 1;
    const std::vector<fsck_chain_mend> mends = fsck_chain_mend_all(&cv.vol, rec.data(), rec.size(), true);
    bool form_mended = false;
    for (const fsck_chain_mend& m : mends) form_mended = form_mended || m.done.rfind("set its form byte", 0) == 0;
    EXPECT_EQ(form_mended, c.flipped);
    if (c.flipped) {
      EXPECT_EQ(rec, want);
    }
  }
}

// A sound record, and one whose resident value merely starts inside its
// header (a fault of its own, mended elsewhere), are left alone.
TEST(ChainMendTest, AWholeChainIsLeftAlone) {
  ChainVolume cv;
  for (bool resident : {false, true}) {
    Image im = File(resident);
    std::vector<uint8_t> rec = im.Done();
    const std::vector<uint8_t> before = rec;
    EXPECT_TRUE(fsck_chain_mend_all(&cv.vol, rec.data(), rec.size(), true).empty());
    EXPECT_EQ(rec, before);
    ntfs_put_le16(rec.data() + im.Of(AT_FILE_NAME) + 20, 0);
    const std::vector<uint8_t> offset_only = rec;
    EXPECT_TRUE(fsck_chain_mend_all(&cv.vol, rec.data(), rec.size(), true).empty());
    EXPECT_EQ(rec, offset_only);
  }
}

// The record scan takes a whole chain's end for where the attribute
// lengths end (fsck_rec_used_end) and its walk for the record's
// attributes: both must hold where the chain is whole, and no end at all
// where a mend may be due.
TEST(ChainMendTest, AWholeChainEndsWhereItsLengthsEnd) {
  struct Damage {
    const char* what;
    std::function<void(Image& im, uint8_t* rec)> damage;
    bool whole;
  };
  const Damage cases[] = {
      {"none", [](Image&, uint8_t*) {}, true},
      {"a value offset inside the header",
       [](Image& im, uint8_t* rec) { ntfs_put_le16(rec + im.Of(AT_STANDARD_INFORMATION) + 20, 16); }, false},
      {"a form byte of 2", [](Image& im, uint8_t* rec) { rec[im.Of(AT_OBJECT_ID) + 8] = 2; }, false},
      {"an attribute length past bytes in use",
       [](Image& im, uint8_t* rec) { ntfs_put_le32(rec + im.Of(AT_FILE_NAME) + 4, 1000); }, false},
      {"bytes in use short of the end marker",
       [](Image&, uint8_t* rec) { ntfs_put_le32(rec + 24, ntfs_get_le32(rec + 24) - 8); }, false},
      {"bytes in use past the end marker",
       [](Image&, uint8_t* rec) { ntfs_put_le32(rec + 24, ntfs_get_le32(rec + 24) + 16); }, true},
  };
  for (bool resident : {false, true}) {
    for (const Damage& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (resident ? ", resident data" : ", non-resident data"));
      Image im = File(resident);
      std::vector<uint8_t> rec = im.Done();
      c.damage(im, rec.data());
      std::vector<const uint8_t*> walked{rec.data()};
      const uint32_t end = fsck_chain_whole_end(rec.data(), rec.size(), &walked);
      if (!c.whole) {
        EXPECT_EQ(end, 0u);
        EXPECT_TRUE(walked.empty());
        continue;
      }
      EXPECT_EQ(end, im.end + 8);
      EXPECT_EQ(end, fsck_rec_used_end(rec.data(), rec.size()));
      ASSERT_EQ(walked.size(), im.at.size());
      for (size_t i = 0; i < walked.size(); i++) EXPECT_EQ(walked[i], rec.data() + im.at[i].second);
    }
  }
}

}  // namespace
}  // namespace fsck_chain_test
