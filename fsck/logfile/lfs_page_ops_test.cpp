// Page effects of log operations on small FILE records and INDX blocks:
// what each operation changes, and the conditions under which it refuses
// and leaves the page alone.

#include "fsck/logfile/lfs_page_ops.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "fsck/logfile/lfs_format.h"

namespace lfs_page_ops_test {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kRec = 1024;
constexpr uint32_t kFirst = 56;   // first attribute
constexpr uint32_t kStd = 56;     // $STANDARD_INFORMATION, 72 bytes, value 48 at 24
constexpr uint32_t kData = 128;   // non-resident $DATA, 72 bytes, mapping pairs at 64
constexpr uint32_t kEnd = 200;    // end marker

// A FILE record: $STANDARD_INFORMATION, a non-resident $DATA of 16
// clusters, the end marker.
Bytes FileRecord() {
  Bytes r(kRec, 0);
  std::memcpy(r.data(), "FILE", 4);
  lfs_st16(&r[4], 48);
  lfs_st16(&r[6], 3);
  lfs_st16(&r[16], 5);
  lfs_st16(&r[20], kFirst);
  lfs_st16(&r[22], 1);
  lfs_st32(&r[24], kEnd + 8);
  lfs_st32(&r[28], kRec);
  lfs_st16(&r[40], 3);
  uint8_t* s = &r[kStd];
  lfs_st32(s, 0x10);
  lfs_st32(s + 4, 72);
  lfs_st32(s + 16, 48);
  lfs_st16(s + 20, 24);
  for (int i = 0; i < 48; i++) s[24 + i] = static_cast<uint8_t>(i + 1);
  uint8_t* d = &r[kData];
  lfs_st32(d, 0x80);
  lfs_st32(d + 4, 72);
  d[8] = 1;
  lfs_st16(d + 14, 1);
  lfs_st64(d + 24, 15);   // highest VCN
  lfs_st16(d + 32, 64);   // mapping pairs
  const uint8_t pairs[] = {0x21, 0x10, 0x00, 0x10, 0x00};
  std::memcpy(d + 64, pairs, sizeof pairs);
  lfs_st32(&r[kEnd], 0xFFFFFFFF);
  return r;
}

constexpr uint32_t kRoot = 56;    // $INDEX_ROOT "$I30" of a directory record
// Its value at 32 (after the name): 16-byte root header, index header at 48,
// entries from 64: one 24-byte node entry, then a 24-byte end entry.
Bytes DirectoryRecord() {
  Bytes r = FileRecord();
  std::memset(&r[kFirst], 0, kRec - kFirst);
  uint8_t* a = &r[kRoot];
  uint32_t len = 32 + 16 + 16 + 24 + 24;  // 112
  lfs_st32(a, 0x90);
  lfs_st32(a + 4, len);
  lfs_st32(a + 16, len - 32);
  lfs_st16(a + 20, 32);
  uint8_t* h = a + 48;
  lfs_st32(h, 16);        // first entry
  lfs_st32(h + 4, 64);    // index length
  lfs_st32(h + 8, 64);    // allocated
  uint8_t* e = a + 64;
  lfs_st16(e + 8, 24);
  lfs_st16(e + 12, 1);    // node
  lfs_st64(e + 16, 7);
  lfs_st16(e + 24 + 8, 24);
  lfs_st16(e + 24 + 12, 3);
  lfs_st32(&r[kRoot + len], 0xFFFFFFFF);
  lfs_st32(&r[24], kRoot + len + 8);
  return r;
}

// An INDX block of 4096 bytes: index header at 24, entries from 64, two
// 32-byte entries and a 16-byte end entry; 4000 bytes allocated.
Bytes IndexBlock() {
  Bytes b(4096, 0);
  std::memcpy(b.data(), "INDX", 4);
  lfs_st32(&b[24], 40);
  lfs_st32(&b[28], 40 + 32 + 32 + 16);
  lfs_st32(&b[32], 4000);
  for (int i = 0; i < 2; i++) {
    uint8_t* e = &b[64 + 32 * i];
    lfs_st64(e, 100 + i);
    lfs_st16(e + 8, 32);
    lfs_st16(e + 10, 8);
    e[16] = static_cast<uint8_t>(0xA0 + i);
  }
  lfs_st16(&b[128 + 8], 16);
  lfs_st16(&b[128 + 12], 2);
  return b;
}

Bytes Entry(uint16_t len, uint8_t tag, uint16_t flags = 0) {
  Bytes e(len, tag);
  lfs_st16(&e[8], len);
  lfs_st16(&e[12], flags);
  return e;
}

bool File(Bytes& page, uint16_t code, uint32_t r, uint32_t a, const Bytes& data, uint32_t other = 0) {
  lfs_page_op op{code, r, a, data.data(), static_cast<uint32_t>(data.size()), other};
  return lfs_file_record_op(&op, page.data(), static_cast<uint32_t>(page.size()));
}
bool Index(Bytes& page, uint16_t code, uint32_t r, uint32_t a, const Bytes& data) {
  lfs_page_op op{code, r, a, data.data(), static_cast<uint32_t>(data.size()), 0};
  return lfs_index_block_op(&op, page.data(), static_cast<uint32_t>(page.size()));
}

uint32_t U32(const Bytes& b, size_t at) { return lfs_ld32(&b[at]); }
uint16_t U16(const Bytes& b, size_t at) { return lfs_ld16(&b[at]); }

TEST(LfsPageOpsTest, RecordSegmentsAndAttributes) {
  // Initialize: a whole new record; a short one only over a record.
  Bytes p = FileRecord();
  Bytes fresh(96, 0x11);
  std::memcpy(fresh.data(), "FILE", 4);
  ASSERT_TRUE(File(p, LOG_InitializeFileRecordSegment, 0, 0, fresh));
  EXPECT_EQ(0, std::memcmp(p.data(), fresh.data(), fresh.size()));
  EXPECT_EQ(p[500], 0);
  Bytes blank(kRec, 0);
  EXPECT_FALSE(File(blank, LOG_InitializeFileRecordSegment, 0, 0, Bytes(fresh.begin(), fresh.begin() + 40)));
  EXPECT_TRUE(File(blank, LOG_InitializeFileRecordSegment, 0, 0, fresh));

  // Deallocate: not in use, sequence + 1.
  p = FileRecord();
  ASSERT_TRUE(File(p, LOG_DeallocateFileRecordSegment, 0, 0, {}));
  EXPECT_EQ(U16(p, 22), 0);
  EXPECT_EQ(U16(p, 16), 6);

  // Create an attribute before $DATA: $DATA and the end marker move up.
  p = FileRecord();
  Bytes attr(24, 0);
  lfs_st32(&attr[0], 0x40);
  lfs_st32(&attr[4], 24);
  lfs_st16(&attr[14], 9);
  ASSERT_TRUE(File(p, LOG_CreateAttribute, kData, 0, attr));
  EXPECT_EQ(U32(p, kData), 0x40u);
  EXPECT_EQ(U32(p, kData + 24), 0x80u);
  EXPECT_EQ(U32(p, kEnd + 24), 0xFFFFFFFFu);
  EXPECT_EQ(U32(p, 24), kEnd + 8 + 24);
  EXPECT_EQ(U16(p, 40), 10);  // next instance passes the new one

  // Delete it again: the record is as it was.
  ASSERT_TRUE(File(p, LOG_DeleteAttribute, kData, 0, {}));
  Bytes orig = FileRecord();
  orig[40] = 10;
  EXPECT_EQ(p, orig);

  // Resident value, same length: bytes replaced in place.
  p = FileRecord();
  ASSERT_TRUE(File(p, LOG_UpdateResidentValue, kStd, 24 + 8, Bytes(8, 0xEE), 8));
  EXPECT_EQ(p[kStd + 32], 0xEE);
  EXPECT_EQ(U32(p, kStd + 4), 72u);

  // Resident value, new length: the tail of the value from A is replaced,
  // the attribute is re-aligned and what follows moves.
  ASSERT_TRUE(File(p, LOG_UpdateResidentValue, kStd, 24 + 40, Bytes(20, 0x77), 8));
  EXPECT_EQ(U32(p, kStd + 16), 60u);      // value length
  EXPECT_EQ(U32(p, kStd + 4), 88u);       // 24 + 60 rounded up to 8
  EXPECT_EQ(p[kStd + 24 + 59], 0x77);
  EXPECT_EQ(p[kStd + 84], 0);             // padding zeroed
  EXPECT_EQ(U32(p, kStd + 88), 0x80u);    // $DATA moved up by 16
  ASSERT_TRUE(File(p, LOG_UpdateResidentValue, kStd, 24, Bytes(4, 0x55), 60));
  EXPECT_EQ(U32(p, kStd + 4), 32u);
  EXPECT_EQ(U32(p, kStd + 32), 0x80u);
  EXPECT_EQ(U32(p, 24), kEnd + 8 - 40);

  // Non-resident value and zeroing, inside the page only.
  p = FileRecord();
  ASSERT_TRUE(File(p, LOG_UpdateNonresidentValue, 512, 100, Bytes(12, 0x42)));
  EXPECT_EQ(p[612], 0x42);
  ASSERT_TRUE(File(p, LOG_ZeroEndOfFileRecord, 512, 100, Bytes(12, 0x99)));
  EXPECT_EQ(p[612], 0);
  EXPECT_FALSE(File(p, LOG_UpdateNonresidentValue, 1000, 20, Bytes(8, 1)));

  // Mapping pairs: a second run appended, highest VCN follows.
  p = FileRecord();
  const Bytes pairs = {0x11, 0x10, 0x20, 0x11, 0x08, 0x10, 0x00};
  ASSERT_TRUE(File(p, LOG_UpdateMappingPairs, kData, 64, pairs, 5));
  EXPECT_EQ(lfs_ld64(&p[kData + 24]), 16u + 8u - 1u);
  EXPECT_EQ(U32(p, kData + 4), 72u);

  // New sizes, without a compressed size (mapping pairs at 64).
  Bytes sizes(32, 0);
  lfs_st64(&sizes[0], 65536);
  lfs_st64(&sizes[8], 4096);
  lfs_st64(&sizes[16], 50000);
  lfs_st64(&sizes[24], 777);
  ASSERT_TRUE(File(p, LOG_SetNewAttributeSizes, kData, 0, sizes));
  EXPECT_EQ(lfs_ld64(&p[kData + 40]), 65536u);
  EXPECT_EQ(lfs_ld64(&p[kData + 48]), 50000u);
  EXPECT_EQ(lfs_ld64(&p[kData + 56]), 4096u);
  EXPECT_EQ(p[kData + 64], 0x11);  // the mapping pairs, not a compressed size
}

TEST(LfsPageOpsTest, IndexRootEntries) {
  Bytes p = DirectoryRecord();
  uint32_t used = U32(p, 24);
  // Add an entry before the end entry: the four lengths grow.
  Bytes e = Entry(32, 0x5A);
  ASSERT_TRUE(File(p, LOG_AddIndexEntryRoot, kRoot, 64 + 24, e));
  EXPECT_EQ(U32(p, kRoot + 4), 112u + 32);
  EXPECT_EQ(U32(p, kRoot + 16), 80u + 32);
  EXPECT_EQ(U32(p, kRoot + 48 + 4), 64u + 32);
  EXPECT_EQ(U32(p, kRoot + 48 + 8), 64u + 32);
  EXPECT_EQ(U32(p, 24), used + 32);
  EXPECT_EQ(p[kRoot + 88 + 16], 0x5A);
  EXPECT_EQ(U16(p, kRoot + 120 + 12), 3);  // end entry after it
  // File name update and child VCN of the first entry.
  ASSERT_TRUE(File(p, LOG_UpdateFileNameRoot, kRoot, 88, Bytes(8, 0x33)));
  EXPECT_EQ(p[kRoot + 88 + 24], 0x33);
  EXPECT_FALSE(File(p, LOG_UpdateFileNameRoot, kRoot, 88, Bytes(16, 0x33)));  // entry too short
  Bytes vcn(8, 0);
  lfs_st64(vcn.data(), 42);
  ASSERT_TRUE(File(p, LOG_SetIndexEntryVcnRoot, kRoot, 64, vcn));
  EXPECT_EQ(lfs_ld64(&p[kRoot + 64 + 16]), 42u);
  EXPECT_FALSE(File(p, LOG_SetIndexEntryVcnRoot, kRoot, 88, vcn));  // no sub-node
  // Delete the added entry: the record is as it was, but for the child VCN.
  ASSERT_TRUE(File(p, LOG_DeleteIndexEntryRoot, kRoot, 88, {}));
  Bytes orig = DirectoryRecord();
  lfs_st64(&orig[kRoot + 64 + 16], 42);
  EXPECT_EQ(p, orig);
}

TEST(LfsPageOpsTest, IndexBlockEntries) {
  Bytes b = IndexBlock();
  // Insert before the second entry.
  ASSERT_TRUE(Index(b, LOG_AddIndexEntryAllocation, 64, 32, Entry(40, 0x61)));
  EXPECT_EQ(U32(b, 28), 120u + 40);
  EXPECT_EQ(b[96 + 16], 0x61);
  EXPECT_EQ(b[136 + 16], 0xA1);
  // Delete it: back as it was.
  ASSERT_TRUE(Index(b, LOG_DeleteIndexEntryAllocation, 64, 32, {}));
  EXPECT_EQ(b, IndexBlock());
  // Child VCN needs a node entry; name update needs room.
  Bytes node = Entry(32, 0, 1);
  b = IndexBlock();
  lfs_st16(&b[64 + 12], 1);
  Bytes vcn(8, 0);
  lfs_st64(vcn.data(), 9);
  ASSERT_TRUE(Index(b, LOG_SetIndexEntryVcnAllocation, 64, 0, vcn));
  EXPECT_EQ(lfs_ld64(&b[64 + 24]), 9u);
  EXPECT_FALSE(Index(b, LOG_SetIndexEntryVcnAllocation, 96, 0, vcn));
  ASSERT_TRUE(Index(b, LOG_UpdateFileNameAllocation, 96, 0, Bytes(8, 0x44)));
  EXPECT_EQ(b[96 + 24], 0x44);
  // Write the end of the buffer from the second entry: the old tail is zeroed.
  b = IndexBlock();
  Bytes end = Entry(16, 0, 2);
  ASSERT_TRUE(Index(b, LOG_WriteEndOfIndexBuffer, 64, 32, end));
  EXPECT_EQ(U32(b, 28), 96u + 16 - 24);
  EXPECT_EQ(b[128 + 8], 0);
  ASSERT_TRUE(Index(b, LOG_UpdateNonresidentValue, 3000, 8, Bytes(4, 0x7F)));
  EXPECT_EQ(b[3008], 0x7F);
}

// Conditions that refuse: the page is left exactly as it was.
TEST(LfsPageOpsTest, RefusedOperationsLeaveThePageAlone) {
  struct Row {
    const char* name;
    Bytes (*page)();
    std::function<void(Bytes&)> damage;  // set up before the operation
    std::function<bool(Bytes&)> apply;
  };
  Bytes big_attr(800, 0);
  lfs_st32(&big_attr[4], 800);
  auto none = [](Bytes&) {};
  const Row rows[] = {
      {"create past bytes allocated", FileRecord, [](Bytes& p) { lfs_st32(&p[28], 300); },
       [&](Bytes& p) { return File(p, LOG_CreateAttribute, kData, 0, big_attr); }},
      {"create with a length unlike the data", FileRecord, none,
       [](Bytes& p) {
         Bytes a(24, 0);
         lfs_st32(&a[4], 32);
         return File(p, LOG_CreateAttribute, kData, 0, a);
       }},
      {"delete at the end marker", FileRecord, none,
       [](Bytes& p) { return File(p, LOG_DeleteAttribute, kEnd, 0, {}); }},
      {"delete at an unaligned offset", FileRecord, none,
       [](Bytes& p) { return File(p, LOG_DeleteAttribute, kData + 4, 0, {}); }},
      {"bytes in use past the page", FileRecord, [](Bytes& p) { lfs_st32(&p[24], 5000); },
       [](Bytes& p) { return File(p, LOG_DeleteAttribute, kData, 0, {}); }},
      {"resident update of a non-resident attribute", FileRecord, none,
       [](Bytes& p) { return File(p, LOG_UpdateResidentValue, kData, 24, Bytes(8, 1), 8); }},
      {"resident resize not ending at the value end", FileRecord, none,
       [](Bytes& p) { return File(p, LOG_UpdateResidentValue, kStd, 24, Bytes(8, 1), 4); }},
      {"mapping pairs with a zero run length", FileRecord, none,
       [](Bytes& p) { return File(p, LOG_UpdateMappingPairs, kData, 64, {0x11, 0x00, 0x05, 0x00}, 5); }},
      {"mapping pairs whose LCN falls below -1", FileRecord, none,
       [](Bytes& p) { return File(p, LOG_UpdateMappingPairs, kData, 64, {0x11, 0x04, 0x05, 0x11, 0x01, 0xF0, 0x00}, 5); }},
      {"mapping pairs without their end", FileRecord, none,
       [](Bytes& p) { return File(p, LOG_UpdateMappingPairs, kData, 64, {0x11, 0x04, 0x05, 0x11, 0x04, 0x05, 0x11, 0x04}, 5); }},
      {"sizes of a resident attribute", FileRecord, none,
       [](Bytes& p) { return File(p, LOG_SetNewAttributeSizes, kStd, 0, Bytes(24, 1)); }},
      {"root entry before the first entry", DirectoryRecord, none,
       [](Bytes& p) { return File(p, LOG_AddIndexEntryRoot, kRoot, 40, Entry(16, 1)); }},
      {"root operation on another attribute", FileRecord, none,
       [](Bytes& p) { return File(p, LOG_DeleteIndexEntryRoot, kStd, 24, {}); }},
      {"root entry of a length not a multiple of 8", DirectoryRecord,
       [](Bytes& p) { lfs_st16(&p[kRoot + 64 + 8], 20); },
       [](Bytes& p) { return File(p, LOG_DeleteIndexEntryRoot, kRoot, 64, {}); }},
      {"initialize with data that is not a record", FileRecord, none,
       [](Bytes& p) { return File(p, LOG_InitializeFileRecordSegment, 0, 0, Bytes(64, 0)); }},
      {"index operation on a record", FileRecord, none,
       [](Bytes& p) { return File(p, LOG_AddIndexEntryAllocation, 0, 64, Entry(16, 1)); }},
      {"index add past the allocated size", IndexBlock, [](Bytes& p) { lfs_st32(&p[32], 100); },
       [](Bytes& p) { return Index(p, LOG_AddIndexEntryAllocation, 64, 0, Entry(16, 1)); }},
      {"index add past the used end", IndexBlock, none,
       [](Bytes& p) { return Index(p, LOG_AddIndexEntryAllocation, 64, 100, Entry(16, 1)); }},
      {"index delete of an entry running past the used end", IndexBlock,
       [](Bytes& p) { lfs_st16(&p[96 + 8], 64); },
       [](Bytes& p) { return Index(p, LOG_DeleteIndexEntryAllocation, 96, 0, {}); }},
      {"index used end past the page", IndexBlock, [](Bytes& p) { lfs_st32(&p[28], 0x7FFFFFF0); },
       [](Bytes& p) { return Index(p, LOG_DeleteIndexEntryAllocation, 64, 0, {}); }},
      {"index write past the page", IndexBlock, none,
       [](Bytes& p) { return Index(p, LOG_UpdateNonresidentValue, 4090, 0, Bytes(8, 1)); }},
      {"record operation on an index block", IndexBlock, none,
       [](Bytes& p) { return Index(p, LOG_DeleteAttribute, 64, 0, {}); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Bytes p = row.page();
    row.damage(p);
    Bytes before = p;
    EXPECT_FALSE(row.apply(p));
    EXPECT_EQ(p, before);
  }
}

}  // namespace
}  // namespace lfs_page_ops_test
