/*
 * Checks the layout helpers for attributes: the walk over a record's attributes, the $AttrDef size
 * limits, the attribute list entry check and the mapping pairs codec. RecordBuilder lays out a
 * 1024-byte record and appends attributes to it. The record tests walk it as built, or first
 * change a field through the returned pointer or the record header. The other tests need no record
 * and run tables of cases or small byte buffers through the helpers.
 */
#include "ntfs/layout/ntfs_attr_record.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "ntfs/layout/ntfs_attr_list.h"
#include "ntfs/layout/ntfs_attrdef.h"
#include "ntfs/layout/ntfs_mapping_pairs.h"
#include "ntfs/layout/ntfs_mft_record.h"
#include "platform/errno/qerrno.h"

namespace {

// Builds a 1024-byte record holding the given attribute records.
class RecordBuilder {
 public:
  RecordBuilder() : b_(1024) {
    EXPECT_EQ(ntfs_mft_record_lay_out(b_.data(), 1024, 40, 3, 1), 0);
    // The layout call has to come first, because attrs_offset, where the first attribute goes, is
    // read back from the header it wrote.
    end_ = H()->attrs_offset;
  }
  ntfs_mft_record* H() { return reinterpret_cast<ntfs_mft_record*>(b_.data()); }
  // Appends a resident attribute with a value of value_len bytes (name optional).
  ntfs_attr_record* Resident(uint32_t type, uint32_t value_len, uint8_t name_len = 0) {
    // The name takes two bytes per character from offset 24, and the value starts at the next
    // multiple of 8. With value_len 40 and name_len 4 the name fills bytes 24 to 31, the value 32
    // to 71, and the length is 72.
    const uint32_t value_off = ntfs_align8(24 + 2 * name_len);
    return Add(type, ntfs_align8(value_off + value_len), [&](ntfs_attr_record* a) {
      a->non_resident = 0;
      a->name_length = name_len;
      a->name_offset = 24;
      a->resident.value_length = value_len;
      a->resident.value_offset = static_cast<uint16_t>(value_off);
    });
  }
  ntfs_attr_record* NonResident(uint32_t type, uint16_t flags = 0) {
    // The header size depends on the flags. The 8 bytes behind it stay zero, which reads as an
    // empty mapping pairs list, and highest_vcn -1 matches a stream without clusters.
    const uint32_t hdr = ntfs_attr_nonres_header_size(flags);
    return Add(type, hdr + 8, [&](ntfs_attr_record* a) {
      a->non_resident = 1;
      a->flags = flags;
      a->name_offset = static_cast<uint16_t>(hdr);
      a->nonres.mapping_pairs_offset = static_cast<uint16_t>(hdr);
      a->nonres.highest_vcn = -1;
    });
  }
  std::vector<uint8_t>& bytes() { return b_; }

 private:
  // Writes the attribute over the current end marker and puts a new marker behind it. Nothing
  // checks for room, so a test must keep its attributes and the marker within 1024 bytes. The
  // buffer is not resized here, so pointers returned earlier stay usable after further appends.
  ntfs_attr_record* Add(uint32_t type, uint32_t len, const std::function<void(ntfs_attr_record*)>& f) {
    auto* a = reinterpret_cast<ntfs_attr_record*>(b_.data() + end_);
    // Clears the 8 bytes of the coming end marker as well, and must run before f, which sets only
    // the fields that differ from zero.
    std::memset(a, 0, len + 8);
    a->type = type;
    a->length = len;
    f(a);
    end_ += len;
    ntfs_put_le32(b_.data() + end_, AT_TERMINATOR);
    H()->bytes_in_use = end_ + 8;
    return a;
  }
  std::vector<uint8_t> b_;
  // Offset of the end marker, which the next attribute overwrites.
  uint32_t end_;
};

TEST(AttrRecordTest, WalkVisitsEveryAttributeThenEnds) {
  RecordBuilder r;
  r.Resident(AT_STANDARD_INFORMATION, 72);
  r.Resident(AT_FILE_NAME, 66 + 2 * 5);
  r.NonResident(AT_DATA);
  r.NonResident(AT_DATA, ATTR_IS_SPARSE);
  ntfs_attr_iter it;
  ASSERT_EQ(ntfs_attr_iter_init(&it, r.bytes().data(), r.bytes().size(), 1024), 0);
  std::vector<uint32_t> types;
  const ntfs_attr_record* a = nullptr;
  int err;
  while ((err = ntfs_attr_iter_next(&it, &a)) == 0) types.push_back(a->type);
  EXPECT_EQ(err, Q_ENOENT);
  EXPECT_EQ(types, (std::vector<uint32_t>{0x10, 0x30, 0x80, 0x80}));
  // A caller may ask again after the end, so the iterator must not step past the marker into
  // unused bytes.
  EXPECT_EQ(ntfs_attr_iter_next(&it, &a), Q_ENOENT) << "stays at the end";
}

TEST(AttrRecordTest, RuleViolationsAreCorruption) {
  struct Case {
    const char* name;
    std::function<void(RecordBuilder&, ntfs_attr_record*)> edit;
  };
  // Each row spoils the same attribute, whose length is 72, with the name at 24 and the value at
  // 32. A name of 25 characters would end at 24 + 50 = 74, and a value of 80 bytes at 32 + 80 =
  // 112. The length 0xFFFFFFF8 is a multiple of 8 that would wrap a 32-bit offset sum, and a
  // length of 0 would never move the walk forward.
  const Case cases[] = {
      {"length 0", [](RecordBuilder&, ntfs_attr_record* a) { a->length = 0; }},
      {"length past bytes in use", [](RecordBuilder& r, ntfs_attr_record* a) { a->length = r.H()->bytes_in_use; }},
      {"length past the record", [](RecordBuilder&, ntfs_attr_record* a) { a->length = 4000; }},
      {"length huge", [](RecordBuilder&, ntfs_attr_record* a) { a->length = 0xFFFFFFF8u; }},
      {"name past length", [](RecordBuilder&, ntfs_attr_record* a) { a->name_length = 25; }},
      {"non_resident 2", [](RecordBuilder&, ntfs_attr_record* a) { a->non_resident = 2; }},
      {"value past length", [](RecordBuilder&, ntfs_attr_record* a) { a->resident.value_length = 80; }},
      {"value offset huge", [](RecordBuilder&, ntfs_attr_record* a) { a->resident.value_offset = 0xFFFF; }},
      {"bytes in use cuts the marker", [](RecordBuilder& r, ntfs_attr_record*) { r.H()->bytes_in_use -= 4; }},
      {"bytes allocated cuts the record", [](RecordBuilder& r, ntfs_attr_record*) { r.H()->bytes_allocated = 100; }},
      {"length shorter than the header", [](RecordBuilder&, ntfs_attr_record* a) { a->length = 16; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordBuilder r;
    ntfs_attr_record* a = r.Resident(AT_DATA, 40, 4);
    c.edit(r, a);
    ntfs_attr_iter it;
    // Init must accept even the damaged record; the corruption has to be reported by
    // ntfs_attr_iter_next.
    ASSERT_EQ(ntfs_attr_iter_init(&it, r.bytes().data(), r.bytes().size(), 1024), 0);
    const ntfs_attr_record* out;
    int err = 0;
    // The error may come on a later call than the first, and the limit of 4 ends the test if an
    // iterator fails to advance.
    for (int i = 0; i < 4 && err == 0; i++) err = ntfs_attr_iter_next(&it, &out);
    EXPECT_EQ(err, Q_EIO);
  }
}

TEST(AttrRecordTest, ResidencyRules) {
  // The rejected types are among those the default $AttrDef table marks with
  // ATTR_DEF_MUST_BE_RESIDENT.
  struct {
    uint32_t type;
    bool ok;
  } const cases[] = {{AT_STANDARD_INFORMATION, false}, {AT_FILE_NAME, false}, {AT_INDEX_ROOT, false},
                     {AT_DATA, true}, {AT_INDEX_ALLOCATION, true}};
  for (const auto& c : cases) {
    RecordBuilder r;
    r.NonResident(c.type);
    ntfs_attr_iter it;
    ntfs_attr_iter_init(&it, r.bytes().data(), r.bytes().size(), 1024);
    const ntfs_attr_record* a;
    EXPECT_EQ(ntfs_attr_iter_next(&it, &a), c.ok ? 0 : Q_EIO) << c.type;
  }
  // A compressed record needs the 72-byte header.
  RecordBuilder r;
  ntfs_attr_record* a = r.NonResident(AT_DATA, ATTR_IS_COMPRESSED);
  // The builder gave this attribute 72 + 8 = 80 bytes. Cutting it to 64 leaves it shorter than its
  // own header.
  a->length = 64;
  // Marker and bytes_in_use move along with the new length (64 + 8 = 72), so that the short header
  // is the reason for the error and not a missing end marker.
  ntfs_put_le32(reinterpret_cast<uint8_t*>(a) + 64, AT_TERMINATOR);
  r.H()->bytes_in_use = static_cast<uint32_t>(reinterpret_cast<uint8_t*>(a) - r.bytes().data()) + 72;
  ntfs_attr_iter it;
  ntfs_attr_iter_init(&it, r.bytes().data(), r.bytes().size(), 1024);
  const ntfs_attr_record* out;
  EXPECT_EQ(ntfs_attr_iter_next(&it, &out), Q_EIO);
}

TEST(AttrDefTest, DefaultTableAndBounds) {
  std::vector<uint8_t> t(NTFS_ATTRDEF_DEFAULT_SIZE);
  ASSERT_EQ(ntfs_attrdef_default_build(t.data(), t.size()), NTFS_ATTRDEF_DEFAULT_SIZE);
  const auto* table = reinterpret_cast<const ntfs_attrdef_entry*>(t.data());
  EXPECT_EQ(ntfs_attrdef_default_count, 15u);
  EXPECT_EQ(table[2].type, AT_FILE_NAME);
  EXPECT_EQ(table[2].flags, 0x42u);
  EXPECT_EQ(table[2].name[0], '$');
  EXPECT_EQ(table[14].type, AT_LOGGED_UTILITY_STREAM);
  // The bounds are tested at the limit and one past it. Type 0x18 lies between two entries, so the
  // search stops at the greater type 0x20, while 0x110 runs on into the zeros after the last
  // entry. The 0x40000 limit for AT_ATTRIBUTE_LIST does not come from the table, whose maximum
  // there is -1.
  struct {
    uint32_t type;
    int64_t size;
    int err;
  } const cases[] = {
      {AT_STANDARD_INFORMATION, 48, 0},   {AT_STANDARD_INFORMATION, 47, Q_ERANGE},
      {AT_STANDARD_INFORMATION, 72, 0},   {AT_STANDARD_INFORMATION, 73, Q_ERANGE},
      {AT_FILE_NAME, 578, 0},             {AT_FILE_NAME, 579, Q_ERANGE},
      {AT_DATA, 1ll << 40, 0},            {AT_VOLUME_INFORMATION, 12, 0},
      {AT_VOLUME_INFORMATION, 13, Q_ERANGE}, {AT_ATTRIBUTE_LIST, 0x40000, 0},
      {AT_ATTRIBUTE_LIST, 0x40001, Q_ERANGE}, {0x110, 1, Q_ENOENT},
      {0x18, 1, Q_ENOENT},                {AT_ANY, 1, Q_EINVAL},
      {AT_DATA, -1, Q_EINVAL},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ntfs_attrdef_size_bounds_check(table, t.size(), c.type, c.size), c.err)
        << std::hex << c.type << " " << std::dec << c.size;
  }
  // $ATTRIBUTE_LIST is capped even when the table would allow more; a table
  // whose entries cut off before a type answers ENOENT.
  EXPECT_EQ(ntfs_attrdef_size_bounds_check(table, 160 * 7, AT_DATA, 1), Q_ENOENT);
  // 159 bytes are one short of a whole entry, so the search has nothing to look at, even though
  // the type is the first in the table.
  EXPECT_EQ(ntfs_attrdef_size_bounds_check(table, 159, AT_STANDARD_INFORMATION, 48), Q_ENOENT);
}

TEST(AttrListTest, EntryChecks) {
  std::vector<uint8_t> list(64, 0);
  auto* e = reinterpret_cast<ntfs_attr_list_entry*>(list.data());
  e->type = AT_DATA;
  // 26 fixed bytes plus two per name character, rounded up to 8: 26 + 6 = 32 for three characters,
  // 26 + 8 = 34 and so 40 for four.
  e->length = static_cast<uint16_t>(ntfs_attr_list_entry_size(3));
  e->name_length = 3;
  e->name_offset = NTFS_ATTR_LIST_NAME_OFFSET;
  EXPECT_EQ(e->length, 32);
  EXPECT_EQ(ntfs_attr_list_entry_size(0), 32u);
  EXPECT_EQ(ntfs_attr_list_entry_size(4), 40u);
  EXPECT_EQ(ntfs_attr_list_entry_check(list.data(), list.size(), 0), 0);
  // 30 bytes cover the fixed part but not the 32 the entry claims, so this reaches the length
  // check.
  EXPECT_EQ(ntfs_attr_list_entry_check(list.data(), 30, 0), Q_EIO) << "longer than the list";
  EXPECT_EQ(ntfs_attr_list_entry_check(list.data(), list.size(), 40), Q_EIO) << "fewer than 26 bytes left";
  EXPECT_EQ(ntfs_attr_list_entry_check(list.data(), list.size(), 65), Q_EIO) << "offset past the end";
  // The name would now end at 26 + 8 = 34, while the entry still says 32.
  e->name_length = 4;
  EXPECT_EQ(ntfs_attr_list_entry_check(list.data(), list.size(), 0), Q_EIO) << "name past the entry";
  e->name_length = 3;
  e->length = 24;
  EXPECT_EQ(ntfs_attr_list_entry_check(list.data(), list.size(), 0), Q_EIO) << "shorter than 26";
}

TEST(MappingPairsTest, MinimalSignedSizes) {
  // The bytes are little-endian two's complement, and the top bit of the last one carries the
  // sign. That is why 0x80 needs a second byte of 0x00, while -128 fits in the single byte 0x80.
  struct {
    int64_t v;
    unsigned n;
    std::vector<uint8_t> bytes;
  } const cases[] = {
      {0, 1, {0x00}},         {1, 1, {0x01}},        {0x7F, 1, {0x7F}},
      {0x80, 2, {0x80, 0x00}}, {-1, 1, {0xFF}},      {-128, 1, {0x80}},
      {-129, 2, {0x7F, 0xFF}}, {-256, 2, {0x00, 0xFF}}, {0x7FFF, 2, {0xFF, 0x7F}},
      {0x8000, 3, {0x00, 0x80, 0x00}},
      {INT64_MIN, 8, {0, 0, 0, 0, 0, 0, 0, 0x80}},
      {INT64_MAX, 8, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ntfs_mp_signed_size(c.v), c.n) << c.v;
    std::vector<uint8_t> out(c.n);
    ntfs_mp_put_signed(out.data(), c.n, c.v);
    EXPECT_EQ(out, c.bytes) << c.v;
    EXPECT_EQ(ntfs_mp_get_signed(c.bytes.data(), c.n), c.v) << c.v;
  }
}

TEST(MappingPairsTest, RunsWithHolesInBothForms) {
  // 16 clusters at LCN 0x1000, a 4-cluster hole (F = 0), 8 clusters at
  // LCN 0x0F00 (negative change), then the older hole form (change to -1) and
  // a run after it whose change is taken from -1.
  std::vector<uint8_t> mp(64, 0);
  size_t at = 0;
  at += ntfs_mp_pair_encode(mp.data() + at, mp.size() - at, 16, true, 0x1000);
  at += ntfs_mp_pair_encode(mp.data() + at, mp.size() - at, 4, false, 0);
  at += ntfs_mp_pair_encode(mp.data() + at, mp.size() - at, 8, true, -0x100);
  // The change is relative to the last LCN: 0x0F00 - 0x0F01 = -1, which marks a hole.
  at += ntfs_mp_pair_encode(mp.data() + at, mp.size() - at, 2, true, -0x0F01);
  // -1 + 0x21 = 0x20, so the hole's -1 does become the base for the next change.
  at += ntfs_mp_pair_encode(mp.data() + at, mp.size() - at, 3, true, 0x21);
  EXPECT_EQ(mp[0], 0x21);  // L = 1, F = 2
  ntfs_mp_cursor c;
  // The extra byte is the zero left from the vector's fill, which ends the list.
  ntfs_mp_cursor_init(&c, mp.data(), mp.data() + at + 1, 0);
  struct {
    int64_t vcn, len, lcn;
    bool hole;
  } const want[] = {{0, 16, 0x1000, false}, {16, 4, -1, true}, {20, 8, 0x0F00, false},
                    {28, 2, -1, true},      {30, 3, 0x20, false}};
  for (const auto& w : want) {
    ntfs_mp_run r;
    ASSERT_EQ(ntfs_mp_next_run(&c, &r), 0);
    EXPECT_EQ(r.vcn, w.vcn);
    EXPECT_EQ(r.length, w.len);
    EXPECT_EQ(r.lcn, w.lcn);
    EXPECT_EQ(r.hole, w.hole);
  }
  ntfs_mp_run r;
  EXPECT_EQ(ntfs_mp_next_run(&c, &r), Q_ENOENT);
  // The cursor rests just behind the last run: 16 + 4 + 8 + 2 + 3 = 33.
  EXPECT_EQ(c.vcn, 33);
}

// The low half of a header byte is L, the size of the length field, and the high half is F, the
// size of the LCN change. So 0x33 promises 7 bytes where only 3 exist, and the change 0xFE is -2.
// The overflow rows use a value of INT64_MAX and then add 1.
TEST(MappingPairsTest, MalformedPairs) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    int err;
  } const cases[] = {
      {"L = 0", {0x10, 0x05, 0x00}, Q_EIO},
      {"L = 9", {0x09, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0}, Q_EIO},
      {"F = 9", {0x91, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0}, Q_EIO},
      {"pair past the end", {0x33, 0x01, 0x00}, Q_EIO},
      {"run length 0", {0x11, 0x00, 0x05, 0x00}, Q_EIO},
      {"negative run length", {0x11, 0xFF, 0x05, 0x00}, Q_EIO},
      {"LCN below -1", {0x11, 0x01, 0xFE, 0x00}, Q_EIO},
      {"VCN overflow", {0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F, 0x01, 0x01, 0x00}, Q_EIO},
      {"LCN overflow",
       {0x81, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F, 0x81, 0x01, 0x01, 0, 0, 0, 0, 0, 0, 0, 0x00},
       Q_EIO},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ntfs_mp_cursor cur;
    ntfs_mp_cursor_init(&cur, c.bytes.data(), c.bytes.data() + c.bytes.size(), 1);
    ntfs_mp_run r;
    int err;
    // Some rows begin with a pair that may decode well, so the loop reads on until an error, with
    // a cap on the steps.
    int steps = 0;
    while ((err = ntfs_mp_next_run(&cur, &r)) == 0 && steps < 8) steps++;
    EXPECT_EQ(err, c.err);
  }
  ntfs_mp_pair p;
  // Running out of bytes is corruption, but a zero header byte is the regular end of the list.
  EXPECT_EQ(ntfs_mp_pair_decode(nullptr, 0, &p), Q_EIO);
  const uint8_t zero = 0;
  EXPECT_EQ(ntfs_mp_pair_decode(&zero, 1, &p), Q_ENOENT);
  uint8_t small[2];
  // A length of 0x80 takes two bytes, which with the header byte makes three, one more than the
  // buffer has.
  EXPECT_EQ(ntfs_mp_pair_encode(small, sizeof(small), 0x80, false, 0), 0u) << "no room";
}

}  // namespace
