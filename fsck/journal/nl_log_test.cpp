// The NTFS log-record layer: record encoding, transactions, checkpoints and
// the re-creation of a log.

#include "fsck/journal/nl_log.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fsck/logfile/lfs_reader.h"
#include "fsck/logfile/lfs_test_support.h"

namespace nl_log_test {
namespace {

using lfs_test::MemLog;

constexpr uint64_t kSize = 256 * 1024;

void* Alloc(void*, uint64_t n) { return new uint8_t[n]; }
void Free(void*, void* p, uint64_t) { delete[] static_cast<uint8_t*>(p); }
// The returned table borrows `m`, so the log must outlive any writer state built on it. Alloc uses
// new[] because Free releases with delete[].
lfsw_io WIo(MemLog& m) { return lfsw_io{&m, &MemLog::Read, &MemLog::Write, &MemLog::Flush, Alloc, Free, nullptr}; }

TEST(NlLogTest, EncodeLaysOutOffsetsAndFlags) {
  uint8_t redo[5] = {1, 2, 3, 4, 5}, undo[9] = {9, 8, 7, 6, 5, 4, 3, 2, 1};
  struct Case {
    const char* what;
    uint16_t redo_op, undo_op;
    uint32_t lcn_count, redo_len, undo_len;
    uint32_t total, redo_ofs, undo_ofs;
    uint16_t flags;
  } cases[] = {
      {"no LCNs still reserve one slot", 2, 3, 0, 5, 9, 40 + 8 + 16, 40, 48, 0},
      {"three LCNs", 2, 3, 3, 5, 9, 56 + 8 + 16, 56, 64, 0},
      {"sixteen LCNs", 2, 3, 16, 0, 0, 160, 160, 160, 6},
      {"forget with compensation: redo empty only", LOG_ForgetTransaction, LOG_CompensationLogRecord, 0, 0, 0, 40,
       40, 40, LFS_FLAG_REDO_EMPTY},
      {"table dump: undo empty only", LOG_DirtyPageTableDump, LOG_Noop, 0, 5, 0, 48, 40, 48, LFS_FLAG_UNDO_EMPTY},
      {"empty resident update keeps both parts", LOG_UpdateResidentValue, LOG_SetNewAttributeSizes, 0, 0, 0, 40,
       40, 40, 0},
  };
  // Traced for the three-LCN case: the LCNs start at 32 and take 24 bytes, so redo sits at 56; its
  // 5 bytes are padded to 8, which puts undo at 64; the 9 undo bytes are padded to 16, for a total
  // of 80.
  for (const Case& c : cases) {
    nl_record rec{};
    rec.redo_op = c.redo_op;
    rec.undo_op = c.undo_op;
    rec.target_attr = 64;
    rec.target_vcn = 0x1122334455;
    rec.target_block_size = 2;
    rec.lcn_count = c.lcn_count;
    for (uint32_t i = 0; i < c.lcn_count; i++) rec.lcns[i] = 100 + i;
    rec.redo_data = redo;
    rec.redo_len = c.redo_len;
    rec.undo_data = undo;
    rec.undo_len = c.undo_len;
    // The 0xEE fill tells written bytes from untouched ones, and the preset flags show that the
    // encoder stores a value even when it is 0.
    std::vector<uint8_t> out(512, 0xEE);
    uint16_t flags = 0xFFFF;
    ASSERT_EQ(nl_encode(&rec, out.data(), 512, &flags), c.total) << c.what;
    EXPECT_EQ(flags, c.flags) << c.what;
    EXPECT_EQ(lfs_ld16(&out[LR_REDO_OFS]), c.redo_ofs) << c.what;
    EXPECT_EQ(lfs_ld16(&out[LR_UNDO_OFS]), c.undo_ofs) << c.what;
    EXPECT_EQ(lfs_ld16(&out[LR_LCN_COUNT]), c.lcn_count) << c.what;
    EXPECT_EQ(lfs_ld16(&out[LR_TARGET_BLOCK_SIZE]), 2) << c.what;
    EXPECT_EQ(lfs_ld64(&out[LR_TARGET_VCN]), 0x1122334455u) << c.what;
    // LCNs were filled as 100 + i, so the last one is 99 + count: with sixteen, 115 in the slot at
    // 32 + 120.
    if (c.lcn_count) { EXPECT_EQ(lfs_ld64(&out[LR_LCNS + 8 * (c.lcn_count - 1)]), 99u + c.lcn_count) << c.what; }
    if (c.redo_len) { EXPECT_EQ(0, std::memcmp(&out[c.redo_ofs], redo, c.redo_len)) << c.what; }
    if (c.undo_len) { EXPECT_EQ(0, std::memcmp(&out[c.undo_ofs], undo, c.undo_len)) << c.what; }
    EXPECT_EQ(out[c.total - 1] == 0xEE, false) << c.what;  // padding zeroed
    EXPECT_EQ(out[c.total], 0xEE) << c.what;               // nothing past the end
  }
}

TEST(NlLogTest, EncodeRefusesWhatDoesNotFit) {
  nl_record rec{};
  uint8_t out[64];
  // One more than the sixteen LCNs that the encoding test above still accepts.
  rec.lcn_count = 17;
  EXPECT_EQ(nl_encode(&rec, out, sizeof out, nullptr), 0u);
  rec.lcn_count = 0;
  uint8_t data[64] = {};
  rec.redo_data = data;
  rec.redo_len = 32;  // 40 + 32 > 64
  EXPECT_EQ(nl_encode(&rec, out, sizeof out, nullptr), 0u);
  // The output buffer has room for 70000 bytes and the header, so lack of space cannot be the
  // cause of this refusal.
  std::vector<uint8_t> big(70000), huge(140000);
  rec.redo_data = big.data();
  rec.redo_len = 70000;  // the 16-bit length field cannot hold it
  EXPECT_EQ(nl_encode(&rec, huge.data(), 140000, nullptr), 0u);
}

TEST(NlLogTest, TransactionChainsItsRecords) {
  MemLog m(kSize);
  lfsw_io io = WIo(m);
  lfsw_state w;
  ASSERT_EQ(lfsw_format(&w, &io, kSize, 1, 1, 0), 0);
  uint8_t buf[256];
  nl_tx tx;
  nl_tx_begin(&tx, &w, 48, buf, sizeof buf);
  // Read before anything is appended, so that it predicts the LSN of the open-attribute record.
  uint64_t expect_open = lfsw_next_lsn(&w);
  // "$I30" in UTF-16LE, 8 bytes without a terminator; it comes back below as the undo data of the
  // open record.
  static const uint8_t kName[8] = {'$', 0, 'I', 0, '3', 0, '0', 0};
  uint64_t a, b, c;
  ASSERT_EQ(nl_tx_open_attr(&tx, 64, 0x0005000000000005ull, 0xA0, kName, 8, 4096, &a), 0);
  EXPECT_EQ(a, expect_open);
  nl_record rec{};
  rec.redo_op = LOG_SetBitsInNonresidentBitMap;
  rec.undo_op = LOG_ClearBitsInNonresidentBitMap;
  uint8_t bits[8] = {1};
  rec.redo_data = rec.undo_data = bits;
  rec.redo_len = rec.undo_len = 8;
  ASSERT_EQ(nl_tx_log(&tx, &rec, &b), 0);
  ASSERT_EQ(nl_tx_end(&tx, &c), 0);
  EXPECT_EQ(tx.first_lsn, a);
  EXPECT_EQ(tx.last_lsn, c);
  // The checkpoint follows the finished transaction, and the restart area then names `a` as the
  // oldest LSN, so the reader's view reaches back to the first record.
  uint64_t cp;
  ASSERT_EQ(nl_clean_checkpoint(&w, nullptr, 4096, &cp), 0);
  ASSERT_EQ(nl_mark_in_use(&w, cp, a), 0);

  lfs_io rio = m.Io();
  lfs_reader r;
  char text[32];
  ASSERT_EQ(lfs_begin(&rio, &r, text, sizeof text), 2);
  EXPECT_EQ(r.oldest_lsn, a);
  lfs_record_info info{};
  ASSERT_EQ(lfs_record(&r, a, &info), 0);
  // The first record of a transaction has nothing before it, hence a previous LSN of 0.
  EXPECT_EQ(info.previous_lsn, 0u);
  EXPECT_EQ(info.flags, 0);
  const uint8_t* entry = info.data + lfs_ld16(info.data + LR_REDO_OFS);
  EXPECT_EQ(lfs_ld16(info.data + LR_REDO_OP), LOG_OpenNonresidentAttribute);
  EXPECT_EQ(lfs_ld16(info.data + LR_TARGET_ATTR), 64);
  EXPECT_EQ(lfs_ld32(entry), RT_IN_USE);
  EXPECT_EQ(lfs_ld32(entry + 4), 4096u);
  EXPECT_EQ(lfs_ld32(entry + 8), 0xA0u);
  EXPECT_EQ(entry[12], 1);
  EXPECT_EQ(lfs_ld64(entry + 16), 0x0005000000000005ull);
  EXPECT_EQ(lfs_ld64(entry + 24), a);  // the LSN of the record that opened it
  EXPECT_EQ(0, std::memcmp(info.data + lfs_ld16(info.data + LR_UNDO_OFS), kName, 8));
  ASSERT_EQ(lfs_record(&r, b, &info), 0);
  EXPECT_EQ(info.previous_lsn, a);
  // Undoing the bitmap record would continue with the open record. The closing record has an
  // undo-next of 0, as nothing is left to undo.
  EXPECT_EQ(info.undo_next_lsn, a);
  ASSERT_EQ(lfs_record(&r, c, &info), 0);
  EXPECT_EQ(info.previous_lsn, b);
  EXPECT_EQ(info.undo_next_lsn, 0u);
  ASSERT_EQ(lfs_record(&r, cp, &info), 0);
  EXPECT_EQ(info.type, LFS_RECORD_RESTART);
  EXPECT_EQ(info.data_length, CP_SIZE);
  // The start LSN is stored twice in the checkpoint and both copies must agree.
  uint64_t start = lfs_ld64(info.data + CP_START_LSN);
  EXPECT_EQ(lfs_ld64(info.data + CP_START_LSN2), start);
  EXPECT_EQ(lfs_ld32(info.data + CP_BYTES_PER_CLUSTER), 4096u);
  // The Noop record before the checkpoint names the oldest and last LSN.
  ASSERT_EQ(lfs_record(&r, start, &info), 0);
  // 40 bytes of header with its one LCN slot, then two 8-byte LSNs: the oldest at 40 and the last
  // at 48.
  EXPECT_EQ(info.data_length, 56u);
  EXPECT_EQ(lfs_ld64(info.data + 48), c);
  lfs_close(&r);
  lfsw_close(&w);
}

TEST(NlLogTest, InvalidRequests) {
  MemLog m(kSize);
  lfsw_io io = WIo(m);
  lfsw_state w;
  ASSERT_EQ(lfsw_format(&w, &io, kSize, 1, 1, 0), 0);
  uint8_t work[1024];
  // A checkpoint before any record; a mark without a restart LSN.
  EXPECT_EQ(nl_checkpoint(&w, nullptr, 4096, nullptr, 0, work, sizeof work, nullptr), LFSW_EINVAL);
  EXPECT_EQ(nl_mark_clean_last(&w), LFSW_EINVAL);
  EXPECT_EQ(nl_mark_in_use_last(&w), LFSW_EINVAL);
  // With a restart record now in place, the refusals that follow come from the tables and not from
  // an empty log.
  ASSERT_EQ(nl_clean_checkpoint(&w, nullptr, 4096, nullptr), 0);
  std::vector<uint8_t> table(65536);
  nl_tables t{};
  t.open_attrs = table.data();
  // 65536 is one more than a 16-bit length can hold and also exceeds the 1024-byte work buffer;
  // the 2000 used next exceeds only the buffer.
  t.open_attrs_len = 65536;
  EXPECT_EQ(nl_checkpoint(&w, nullptr, 4096, &t, 0, work, sizeof work, nullptr), LFSW_EINVAL);
  t.open_attrs_len = 2000;  // does not fit the work buffer
  EXPECT_EQ(nl_checkpoint(&w, nullptr, 4096, &t, 0, work, sizeof work, nullptr), LFSW_EINVAL);
  lfsw_close(&w);

  // Counted after lfsw_close, so that writes made while closing do not disturb the comparison.
  int writes = m.writes;
  nl_vol never{};
  EXPECT_EQ(nl_vol_close(&never, 1), 0);
  EXPECT_EQ(m.writes, writes);
}

TEST(NlLogTest, LogfileFormatWritesAFreshCleanLog) {
  for (int version : {1, 2}) {
    MemLog m(kSize + 1000, 0x5A);  // old bytes everywhere; size not page-aligned
    // Unlike WIo, this leaves both allocator callbacks null, so formatting has to work without
    // them.
    lfsw_io io{&m, &MemLog::Read, &MemLog::Write, &MemLog::Flush, nullptr, nullptr, nullptr};
    uint64_t lsn = 0;
    uint32_t bits = lfs_seqbits(kSize);
    // The highest LSN passed in has sequence number 7, so the fresh log must begin in sequence 8
    // to stay above it.
    ASSERT_EQ(logfile_format_io(&io, m.bytes.size(), 4096, lfs_make_lsn(7, 0, bits), version, &lsn, nullptr, nullptr),
              0);
    EXPECT_EQ(lfs_lsn_to_seq(lsn, bits), 8u);
    // Only the restart pages and one tail copy were written.
    for (auto& wr : m.write_log) EXPECT_LT(wr.first, 3u * 4096) << version;
    // The reader gets only the first kSize bytes; the 1000 bytes past the last whole page are left
    // out of the view.
    MemLog view(kSize);
    std::copy(m.bytes.begin(), m.bytes.begin() + kSize, view.bytes.begin());
    lfs_io rio = view.Io();
    char text[64];
    EXPECT_EQ(logfile_state(&rio, text, sizeof text), 0);
    EXPECT_STREQ(text, "clean");
    EXPECT_EQ(logfile_version(&rio), version);
  }
}

TEST(NlLogTest, LogfileFormatReportsFailures) {
  struct Case {
    int version;
    bool fail_writes;
    const char* line;
  } cases[] = {
      {3, false, "fsck_quillmere: cannot format $LogFile (-6)\n"},
      {1, true, "fsck_quillmere: cannot format $LogFile (-1)\n"},
  };
  // Both cases return -1; the underlying code, -6 for an unsupported version and -1 for a failed
  // write, appears only in the printed line.
  for (const Case& c : cases) {
    MemLog m(kSize);
    m.fail_writes = c.fail_writes;
    lfsw_io io{&m, &MemLog::Read, &MemLog::Write, &MemLog::Flush, nullptr, nullptr, nullptr};
    std::string got;
    // A lambda without captures converts to a plain function pointer, so the string travels
    // through `ctx`. Appending makes a second line show up as a mismatch.
    auto sink = [](void* ctx, const char* line) { *static_cast<std::string*>(ctx) += line; };
    EXPECT_EQ(logfile_format_io(&io, kSize, 4096, 0, c.version, nullptr, sink, &got), -1);
    EXPECT_EQ(got, c.line);
  }
}

}  // namespace
}  // namespace nl_log_test
