/*
 * Exercises the record lay-out, the two record checks, the reference helpers and the mirror count,
 * mostly through tables of inputs and expected results. The lay-out comes first in the validity
 * tests too: each row starts from a freshly laid-out record, damages one header field and runs
 * both checks on it, which shows where the driver's rule and the reader's rule part.
 */
#include "ntfs/layout/ntfs_mft_record.h"

#include <gtest/gtest.h>

#include <vector>

#include "ntfs/layout/ntfs_attr_record.h"
#include "platform/errno/qerrno.h"

namespace {

// Views the vector's bytes as a header without copying, so the pointer is good only while the
// vector lives and is not resized.
const ntfs_mft_record* H(const std::vector<uint8_t>& b) {
  return reinterpret_cast<const ntfs_mft_record*>(b.data());
}

TEST(MftRecordTest, LayOutGeometry) {
  // The expected count and attrs follow from the size: 4096 bytes give 4096 / 512 + 1 = 9 words,
  // the array ends at 48 + 18 = 66, and rounding up to 8 gives 72. The record number 77 appears
  // from version 3.1 on, so 4.0 has it although its minor version is 0, and 1.2 does not although
  // its minor version is not.
  struct {
    uint32_t size;
    uint8_t major, minor;
    uint16_t count, attrs;
    uint32_t number_field;
  } const cases[] = {
      {1024, 3, 1, 3, 56, 77},
      {4096, 3, 1, 9, 72, 77},
      {512, 3, 1, 2, 56, 77},
      {1024, 3, 0, 3, 56, 0},  // 3.0: no record number, array still at 48
      {1024, 1, 2, 3, 56, 0},
      {1024, 4, 0, 3, 56, 77},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size * 100 + c.major * 10 + c.minor);
    // The nonzero fill makes the later checks for zero meaningful, since a byte the lay-out failed
    // to clear would still read 0xCC.
    std::vector<uint8_t> b(c.size, 0xCC);
    ASSERT_EQ(ntfs_mft_record_lay_out(b.data(), c.size, 77, c.major, c.minor), 0);
    const ntfs_mft_record* m = H(b);
    EXPECT_EQ(m->magic, NTFS_MAGIC_FILE);
    EXPECT_EQ(m->usa_ofs, 48);
    EXPECT_EQ(m->usa_count, c.count);
    EXPECT_EQ(ntfs_get_le16(b.data() + 48), 1) << "USN";
    EXPECT_EQ(m->sequence_number, 1);
    EXPECT_EQ(m->link_count, 0);
    EXPECT_EQ(m->flags, 0);
    EXPECT_EQ(m->attrs_offset, c.attrs);
    EXPECT_EQ(m->bytes_in_use, c.attrs + 8u);
    EXPECT_EQ(m->bytes_allocated, c.size);
    EXPECT_EQ(m->mft_record_number, c.number_field);
    EXPECT_EQ(ntfs_get_le32(b.data() + c.attrs), AT_TERMINATOR);
    EXPECT_EQ(b[c.size - 1], 0) << "zeroed";
    EXPECT_TRUE(ntfs_mft_record_is_valid(b.data(), b.size(), c.size));
    EXPECT_EQ(ntfs_mft_record_reader_check(b.data(), c.size), 0);
  }
}

// The number limit is tested on both sides: 2^32 is refused and 2^32 - 1 accepted. Of the bad
// sizes, 256 is below one 512-byte unit and 1000 is not a multiple of it.
TEST(MftRecordTest, LayOutRefusals) {
  std::vector<uint8_t> b(1024);
  EXPECT_EQ(ntfs_mft_record_lay_out(b.data(), 1024, 1ull << 32, 3, 1), Q_ERANGE);
  EXPECT_EQ(ntfs_mft_record_lay_out(b.data(), 1024, 0xFFFFFFFFull, 3, 1), 0);
  EXPECT_EQ(ntfs_mft_record_lay_out(b.data(), 256, 1, 3, 1), Q_EINVAL);
  EXPECT_EQ(ntfs_mft_record_lay_out(b.data(), 1000, 1, 3, 1), Q_EINVAL);
}

TEST(MftRecordTest, Validity) {
  // Each edit works on a 1024-byte record with attrs_offset 56, bytes_in_use 64 and
  // bytes_allocated 1024, and the edited values are chosen against these. An attrs_offset of 52
  // still fits (52 + 8 = 60) but is no multiple of 8, so only the reader refuses it; 40 is a
  // multiple of 8, so there the reader's minimum of 42 decides. With bytes_in_use 60, 56 + 8 = 64
  // no longer fits and both refuse.
  struct Case {
    const char* name;
    void (*edit)(ntfs_mft_record*);
    bool driver_ok;
    int reader_err;
  } const cases[] = {
      {"fresh", [](ntfs_mft_record*) {}, true, 0},
      {"BAAD", [](ntfs_mft_record* m) { m->magic = NTFS_MAGIC_BAAD; }, false, Q_EIO},
      {"allocated above record size", [](ntfs_mft_record* m) { m->bytes_allocated = 2048; }, false, Q_EIO},
      {"allocated below record size", [](ntfs_mft_record* m) { m->bytes_allocated = 512; }, true, Q_EIO},
      {"in use above allocated", [](ntfs_mft_record* m) { m->bytes_in_use = 1028; }, false, Q_EIO},
      {"attrs + 8 above in use", [](ntfs_mft_record* m) { m->bytes_in_use = 60; }, false, Q_EIO},
      {"attrs unaligned", [](ntfs_mft_record* m) { m->attrs_offset = 52; }, true, Q_EIO},
      {"attrs below 42", [](ntfs_mft_record* m) { m->attrs_offset = 40; }, true, Q_EIO},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> b(1024);
    ASSERT_EQ(ntfs_mft_record_lay_out(b.data(), 1024, 30, 3, 1), 0);
    c.edit(reinterpret_cast<ntfs_mft_record*>(b.data()));
    EXPECT_EQ(ntfs_mft_record_is_valid(b.data(), b.size(), 1024), c.driver_ok);
    EXPECT_EQ(ntfs_mft_record_reader_check(b.data(), 1024), c.reader_err);
  }
  // The record itself is valid here, so the refusals below come from the len argument alone: 40 is
  // under the 48-byte header, and 512 is under the 1024 bytes allocated.
  std::vector<uint8_t> b(1024);
  ASSERT_EQ(ntfs_mft_record_lay_out(b.data(), 1024, 30, 3, 1), 0);
  EXPECT_FALSE(ntfs_mft_record_is_valid(b.data(), 40, 1024)) << "shorter than the header";
  EXPECT_FALSE(ntfs_mft_record_is_valid(b.data(), 512, 1024)) << "shorter than bytes allocated";
}

TEST(MftRecordTest, References) {
  const uint64_t ref = ntfs_mref_make(0x123456789ABCull, 0x0DEF);
  EXPECT_EQ(ref, 0x0DEF123456789ABCull);
  EXPECT_EQ(ntfs_mref_record(ref), 0x123456789ABCull);
  EXPECT_EQ(ntfs_mref_seq(ref), 0x0DEF);
  EXPECT_EQ(ntfs_mref_make(0xFFFF000000000005ull, 1), 0x0001000000000005ull) << "record truncated to 48 bits";
  EXPECT_TRUE(ntfs_mref_seq_matches(ntfs_mref_make(5, 0), 9)) << "sequence 0 matches any";
  EXPECT_TRUE(ntfs_mref_seq_matches(ntfs_mref_make(5, 9), 9));
  EXPECT_FALSE(ntfs_mref_seq_matches(ntfs_mref_make(5, 8), 9));
  EXPECT_EQ(FILE_UpCase, 10u);
  EXPECT_EQ(FILE_Extend, 11u);
  EXPECT_EQ(FILE_first_user, 24u);
}

// The records mirrored: a cluster's worth within 4..16, bounded by the
// whole records $MFTMirr's smallest $DATA size holds.
TEST(MftRecordTest, MirrorRecordCount) {
  struct Case {
    const char* what;
    uint32_t cluster, record;
    int64_t allocated, data, initialized;
    uint32_t want;
  };
  // With 1 KiB clusters the quotient 1 is raised to 4; with 64 KiB clusters 1 KiB records give 64,
  // cut to 16, while 4 KiB records give exactly 16. Rows with one smaller $DATA size show that
  // each of the three sizes can be the limit. The zero record size must return before the
  // division.
  const Case cases[] = {
      {"4 KiB clusters, 4 records", 4096, 1024, 4096, 4096, 4096, 4},
      {"1 KiB clusters, 4 records in 4 clusters", 1024, 1024, 4096, 4096, 4096, 4},
      {"8 KiB clusters, the cluster's 8 records", 8192, 1024, 8192, 8192, 8192, 8},
      {"8 KiB clusters, $DATA of 4 records", 8192, 1024, 8192, 4096, 4096, 4},
      {"8 KiB clusters, 4 records initialized", 8192, 1024, 8192, 8192, 4096, 4},
      {"64 KiB clusters, 16 at most", 65536, 1024, 65536, 65536, 65536, 16},
      {"64 KiB clusters, 4 KiB records", 65536, 4096, 65536, 65536, 65536, 16},
      {"a partial record is not mirrored", 8192, 1024, 8192, 5000, 5000, 4},
      {"allocated below the data size", 8192, 1024, 4096, 8192, 8192, 4},
      {"empty $DATA", 4096, 1024, 4096, 0, 0, 0},
      {"negative sizes", 4096, 1024, -1, -1, -1, 0},
      {"no record size", 4096, 0, 4096, 4096, 4096, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ntfs_mft_mirror_records(c.cluster, c.record, c.allocated, c.data, c.initialized), c.want) << c.what;
  }
}

}  // namespace
