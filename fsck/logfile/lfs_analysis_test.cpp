// The log analysis over logs written by our own writer: checkpoint tables,
// the walk, dirty pages, open attributes and transactions, and the errors
// that leave an analysis incomplete.

#include "fsck/logfile/lfs_analysis.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>

#include "fsck/journal/nl_test_log.h"
#include "fsck/logfile/lfs_test_support.h"

namespace lfs_analysis_test {
namespace {

using lfs_test::MemLog;
using nl_test::Op;
using nl_test::Table;
using nl_test::Writer;

constexpr uint64_t kSize = 256 * 1024;

struct Log : MemLog {
  Log() : MemLog(kSize) {}
  static void* Alloc(void*, uint64_t n) { return new uint8_t[n](); }
  static void Free(void*, void* p, uint64_t) { delete[] static_cast<uint8_t*>(p); }
  lfsw_io WIo() { return lfsw_io{this, &Read, &Write, &Flush, &Alloc, &Free, nullptr}; }
};

struct Analysis {
  lfs_analysis a;
  ~Analysis() { lfs_analysis_free(&a); }
  int Run(Log& log) {
    lfs_io io = log.Io();
    char text[96];
    return lfs_analyse(&io, &a, text, sizeof text);
  }
};

std::string Hex(uint64_t v) {
  char b[32];
  std::snprintf(b, sizeof b, "0x%llx", static_cast<unsigned long long>(v));
  return b;
}

Op PageOp(uint16_t redo, uint16_t undo, uint16_t target, uint64_t vcn, std::vector<int64_t> lcns,
          size_t undo_len = 8) {
  Op op;
  op.redo_op = redo;
  op.undo_op = undo;
  op.target_attr = target;
  op.target_vcn = vcn;
  op.lcns = std::move(lcns);
  op.redo.assign(16, 0xAB);
  op.undo.assign(undo_len, 0xCD);
  return op;
}

Op OpenAttr(uint16_t target, uint32_t type, uint64_t ref, std::u16string name) {
  return nl_test::OpenAttrOp(target, ref, type, 0, name);
}

Op Forget() {
  Op op;
  op.redo_op = LOG_ForgetTransaction;
  op.undo_op = LOG_CompensationLogRecord;
  op.target_attr = 24;
  return op;
}

// A checkpoint with all four tables, records before and after it, three
// transactions (finished, unfinished with undo, unfinished without) and
// transaction-table entries that merge two ways.
TEST(LfsAnalysisTest, CheckpointTablesWalkAndTransactions) {
  Log log;
  Writer w(log.WIo(), kSize);
  w.CleanCheckpoint();
  // Before the checkpoint: an open of the table's first attribute (ignored:
  // the table is newer) and of one the table does not know (kept).
  uint64_t l0 = w.Log(OpenAttr(24, 0x30, 99, u""), 0, 0, 0);
  w.Log(OpenAttr(184, 0x80, 7, u"$J"), 0, 0, 0);
  // Transaction 24 begins before the checkpoint.
  uint64_t a0 = w.Log(PageOp(LOG_UpdateNonresidentValue, LOG_UpdateNonresidentValue, 24, 9, {900}), 24, 0, 0);

  Table oat(OAT_ENTRY_SIZE);
  uint32_t a_data = nl_test::AddOpenAttr(&oat, 0x80, 0);
  uint32_t a_index = nl_test::AddOpenAttr(&oat, 0xA0, 5, 4096);
  oat.Add(/*free_entry=*/true);
  Table dpt(40);
  nl_test::AddDirtyPage(&dpt, a_data, 3, l0, {100});
  Table tt(40);
  std::vector<uint8_t> names = nl_test::NamesDump({{static_cast<uint16_t>(a_index), u"$I30"}});

  uint64_t d_oat = w.Dump(LOG_OpenAttributeTableDump, oat.bytes);
  uint64_t d_names = w.Dump(LOG_AttributeNamesDump, names);
  uint64_t d_dpt = w.Dump(LOG_DirtyPageTableDump, dpt.bytes);
  // Transaction 24's entry covers what was walked of it; 64's entry starts
  // before anything walked of 64, so it stands for an older transaction.
  nl_test::AddTransaction(&tt, 3, a0, a0, 0);
  nl_test::AddTransaction(&tt, 3, l0, l0, 0);
  uint64_t d_tt = w.Dump(LOG_TransactionTableDump, tt.bytes);
  const uint64_t lsns[4] = {d_oat, d_names, d_dpt, d_tt};
  const uint32_t lens[4] = {static_cast<uint32_t>(oat.bytes.size()), static_cast<uint32_t>(names.size()),
                            static_cast<uint32_t>(dpt.bytes.size()), static_cast<uint32_t>(tt.bytes.size())};
  uint64_t cp = w.Checkpoint(d_oat, lsns, lens);

  // After it: 24 finishes, 64 stays open with undo, 104 stays open without.
  uint64_t a1 = w.Log(PageOp(LOG_InitializeFileRecordSegment, LOG_DeallocateFileRecordSegment, a_data, 7, {200}), 24, a0, a0);
  uint64_t a2 = w.Log(Forget(), 24, a1, 0);
  uint64_t b1 = w.Log(PageOp(LOG_AddIndexEntryAllocation, LOG_DeleteIndexEntryAllocation, a_index, 0, {300}), 64, 0, 0);
  uint64_t c1 = w.Log(PageOp(LOG_UpdateNonresidentValue, LOG_Noop, a_data, 3, {100}, 0), 104, 0, 0);
  uint64_t o1 = w.Log(OpenAttr(a_index, 0xA0, 5, u"$I30"), 0, 0, 0);
  w.MarkInUse(cp, l0);

  Analysis an;
  ASSERT_EQ(an.Run(log), LFS_STATE_REPLAY);
  const lfs_analysis& a = an.a;
  EXPECT_FALSE(a.failed) << a.error;
  ASSERT_TRUE(a.have_checkpoint);
  EXPECT_EQ(a.cp_major, 1u);
  EXPECT_EQ(a.cp_start_lsn, d_oat);
  EXPECT_EQ(a.cp_table_lsn[LFS_TABLE_TRANSACTIONS], d_tt);
  EXPECT_EQ(a.redo_start, l0);  // the dirty page's oldest LSN is the lowest
  EXPECT_EQ(a.log_end, o1);
  EXPECT_EQ(std::string(a.walk_text), "no record at " + Hex(a.walk_next));

  // Open attributes: the table's two in use, the walk's $J, the table's
  // $INDEX_ALLOCATION opened again after the checkpoint (keeps its place).
  EXPECT_EQ(a.open_attr_entries, 2u);
  EXPECT_EQ(a.name_entries, 1u);
  ASSERT_EQ(a.open_attrs.size(), 3u);
  const lfs_open_attr* d = lfs_find_open_attr(&a, a_data);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->type, 0x80u);
  EXPECT_EQ(d->index, 0);
  const lfs_open_attr* j = lfs_find_open_attr(&a, 184);
  ASSERT_NE(j, nullptr);
  EXPECT_EQ(j->index, -1);
  EXPECT_EQ(std::u16string(j->name.begin(), j->name.end()), u"$J");
  EXPECT_EQ(&a.open_attrs[1], lfs_find_open_attr(&a, a_index));
  EXPECT_EQ(a.open_attrs[1].index, -1);
  EXPECT_EQ(std::u16string(a.open_attrs[1].name.begin(), a.open_attrs[1].name.end()), u"$I30");
  EXPECT_EQ(a.open_attrs[1].index_buffer_size, 0u);  // from the walk's entry

  // Dirty pages: the table's, then one per new target and VCN since the
  // checkpoint (the table's VCN 3 is not added twice).
  EXPECT_EQ(a.table_dirty_pages, 1u);
  ASSERT_EQ(a.dirty_pages.size(), 3u);
  EXPECT_EQ(a.dirty_pages[1].vcn, 7u);
  EXPECT_EQ(a.dirty_pages[1].oldest_lsn, a1);
  EXPECT_EQ(a.dirty_pages[1].lcns, std::vector<int64_t>{200});
  EXPECT_EQ(a.dirty_pages[2].target, a_index);
  EXPECT_EQ(a.dirty_pages[2].oldest_lsn, b1);

  // Transactions: the table entry of 64 goes to the front; 24's state merges.
  ASSERT_EQ(a.transactions.size(), 4u);
  const lfs_transaction& t64t = a.transactions[0];
  EXPECT_EQ(t64t.id, 64u);
  EXPECT_EQ(t64t.records, 0u);
  EXPECT_TRUE(t64t.finished);
  const lfs_transaction& t24 = a.transactions[1];
  EXPECT_EQ(t24.id, 24u);
  EXPECT_EQ(t24.records, 3u);
  EXPECT_EQ(t24.first_lsn, a0);
  EXPECT_EQ(t24.last_lsn, a2);
  EXPECT_TRUE(t24.forgotten);
  EXPECT_EQ(t24.state, 3);
  EXPECT_TRUE(t24.finished);
  const lfs_transaction& t64 = a.transactions[2];
  EXPECT_EQ(t64.records_with_undo, 1u);
  EXPECT_FALSE(t64.finished);
  const lfs_transaction& t104 = a.transactions[3];
  EXPECT_EQ(t104.first_lsn, c1);
  EXPECT_EQ(t104.records_with_undo, 0u);
  EXPECT_FALSE(t104.finished);

  // Walked records keep their transaction's place after the merge.
  int seen = 0;
  for (const lfs_walked_record& r : a.records) {
    if (r.lsn == a0 || r.lsn == a1 || r.lsn == a2) {
      EXPECT_EQ(r.tx_index, 1);
      seen++;
    }
    if (r.lsn == b1) {
      EXPECT_EQ(r.tx_index, 2);
    }
    if (r.lsn == d_oat) {
      EXPECT_EQ(r.tx_index, -1);  // a table dump joins no transaction
    }
  }
  EXPECT_EQ(seen, 3);
  EXPECT_EQ(a.op_counts[LOG_OpenNonresidentAttribute], 3u);
  EXPECT_EQ(a.op_counts[LOG_ForgetTransaction], 1u);
  EXPECT_EQ(a.op_counts[LOG_TransactionTableDump], 1u);
}

TEST(LfsAnalysisTest, DeleteDirtyClustersAndReusedTransactionIds) {
  Log log;
  Writer w(log.WIo(), kSize);
  uint64_t cp = w.CleanCheckpoint();
  uint64_t x1 = w.Log(PageOp(LOG_UpdateNonresidentValue, LOG_UpdateNonresidentValue, 24, 1, {500, 501}), 24, 0, 0);
  w.Log(PageOp(LOG_UpdateNonresidentValue, LOG_UpdateNonresidentValue, 24, 2, {700}), 24, x1, x1);
  uint64_t f1 = w.Log(Forget(), 24, x1, 0);
  // Clusters 501..510 are freed: the page at VCN 1 is dropped, VCN 2 stays.
  Op del;
  del.redo_op = LOG_DeleteDirtyClusters;
  del.redo.assign(16, 0);
  lfs_st64(del.redo.data(), 501);
  lfs_st64(del.redo.data() + 8, 10);
  w.Log(del, 0, 0, 0);
  // The same id again after its ForgetTransaction: a new transaction, and
  // VCN 1 is dirty again (a new item: the old one is dropped).
  uint64_t y1 = w.Log(PageOp(LOG_UpdateNonresidentValue, LOG_UpdateNonresidentValue, 24, 1, {500, 501}), 24, 0, 0);
  w.MarkInUse(cp, cp);

  Analysis an;
  ASSERT_EQ(an.Run(log), LFS_STATE_REPLAY);
  const lfs_analysis& a = an.a;
  EXPECT_FALSE(a.failed) << a.error;
  ASSERT_EQ(a.dirty_pages.size(), 3u);
  EXPECT_TRUE(a.dirty_pages[0].dropped);
  EXPECT_FALSE(a.dirty_pages[1].dropped);
  EXPECT_FALSE(a.dirty_pages[2].dropped);
  EXPECT_EQ(a.dirty_pages[2].oldest_lsn, y1);
  ASSERT_EQ(a.transactions.size(), 2u);
  EXPECT_EQ(a.transactions[0].last_lsn, f1);
  EXPECT_TRUE(a.transactions[0].finished);
  EXPECT_EQ(a.transactions[1].first_lsn, y1);
  EXPECT_FALSE(a.transactions[1].finished);
}

// Each row damages one thing; the analysis still answers 2 but is
// incomplete with the row's error.
TEST(LfsAnalysisTest, ErrorsLeaveTheAnalysisIncomplete) {
  struct Row {
    const char* name;
    // Writes the log; answers the expected error (empty: complete).
    std::function<std::string(Log&, Writer&, lfs_analysis&)> build;
  };
  auto with_table = [](Writer& w, int slot, uint16_t op, const std::vector<uint8_t>& t, uint64_t* dump) {
    uint64_t start = w.CleanCheckpoint();
    *dump = w.Dump(op, t);
    uint64_t lsns[4] = {};
    uint32_t lens[4] = {};
    lsns[slot] = *dump;
    lens[slot] = static_cast<uint32_t>(t.size());
    uint64_t cp = w.Checkpoint(start, lsns, lens);
    w.MarkInUse(cp, start);
  };
  const Row rows[] = {
      {"checkpoint is a client record",
       [](Log&, Writer& w, lfs_analysis&) {
         w.CleanCheckpoint();
         uint64_t l = w.Log(Forget(), 24, 0, 0);
         w.MarkInUse(l, l);
         return "checkpoint record " + Hex(l) + " unreadable";
       }},
      {"checkpoint of version 2",
       [](Log&, Writer& w, lfs_analysis&) {
         uint64_t start = w.CleanCheckpoint();
         uint64_t lsns[4] = {}, cp;
         uint32_t lens[4] = {};
         cp = w.Checkpoint(start, lsns, lens, 2, 0);
         w.MarkInUse(cp, start);
         return std::string("checkpoint version 2.0");
       }},
      {"open attribute entries too small",
       [&](Log&, Writer& w, lfs_analysis&) {
         Table t(32);
         t.Add();
         uint64_t d;
         with_table(w, 0, LOG_OpenAttributeTableDump, t.bytes, &d);
         return "open attribute table at " + Hex(d) + " corrupt";
       }},
      {"attribute name of odd length",
       [&](Log&, Writer& w, lfs_analysis&) {
         std::vector<uint8_t> n = nl_test::NamesDump({{24, u"ab"}});
         lfs_st16(n.data() + 2, 3);
         uint64_t d;
         with_table(w, 1, LOG_AttributeNamesDump, n, &d);
         return "attribute names at " + Hex(d) + " corrupt";
       }},
      {"dirty page entry too short for its LCNs",
       [&](Log&, Writer& w, lfs_analysis&) {
         Table t(40);
         nl_test::AddDirtyPage(&t, 24, 0, 0, {1});
         lfs_st32(t.bytes.data() + 24 + 12, 2);
         uint64_t d;
         with_table(w, 2, LOG_DirtyPageTableDump, t.bytes, &d);
         return "dirty page table at " + Hex(d) + " corrupt";
       }},
      {"transaction table claims more entries than it holds",
       [&](Log&, Writer& w, lfs_analysis&) {
         Table t(40);
         t.Add();
         lfs_st16(t.bytes.data() + RT_ENTRY_COUNT, 5);
         uint64_t d;
         with_table(w, 3, LOG_TransactionTableDump, t.bytes, &d);
         return "transaction table at " + Hex(d) + " corrupt";
       }},
      {"table LSN names another kind of dump",
       [&](Log&, Writer& w, lfs_analysis&) {
         Table t(40);
         uint64_t d;
         with_table(w, 3, LOG_DirtyPageTableDump, t.bytes, &d);
         return "checkpoint table at " + Hex(d) + " unreadable";
       }},
      {"record declares more LCNs than it holds",
       [](Log&, Writer& w, lfs_analysis&) {
         uint64_t cp = w.CleanCheckpoint();
         uint8_t data[40] = {};
         lfs_st16(data + LR_REDO_OP, LOG_UpdateNonresidentValue);
         lfs_st16(data + LR_LCN_COUNT, 3);
         uint64_t l = 0;
         nl_test::Check(lfsw_append(w.state(), LFS_RECORD_CLIENT, 24, 0, 0, 0, data, sizeof data, &l), "append");
         w.MarkInUse(cp, cp);
         return "record " + Hex(l) + ": LCNs cut off";
       }},
      {"restart area names an LSN past the last record",
       [](Log& log, Writer& w, lfs_analysis&) {
         uint64_t cp = w.CleanCheckpoint();
         uint64_t l = w.Log(Forget(), 24, 0, 0);
         w.MarkInUse(cp, cp);
         lfs_test::RestartSpec s;
         s.file_size = kSize;
         s.InUse();
         s.restart_lsn = cp;
         s.oldest_lsn = cp;
         s.current_lsn = l + 0x1000;
         lfs_test::WriteRestartPage(log.Page(0), s);
         lfs_test::WriteRestartPage(log.Page(1), s);
         return "the log ends at " + Hex(l) + ", before the restart area's LSN " + Hex(l + 0x1000);
       }},
      {"test end before the log end is not an error",
       [](Log&, Writer& w, lfs_analysis& a) {
         uint64_t cp = w.CleanCheckpoint();
         uint64_t l = w.Log(Forget(), 24, 0, 0);
         w.Log(Forget(), 64, 0, 0);
         w.MarkInUse(cp, cp);
         a.end_set = true;
         a.end_lsn = l;
         return std::string();
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Log log;
    Analysis an;
    std::string expected;
    {
      Writer w(log.WIo(), kSize);
      expected = row.build(log, w, an.a);
    }
    ASSERT_EQ(an.Run(log), LFS_STATE_REPLAY);
    if (expected.empty()) {
      EXPECT_FALSE(an.a.failed) << an.a.error;
      EXPECT_STREQ(an.a.walk_text, "test end");
    } else {
      EXPECT_TRUE(an.a.failed);
      EXPECT_EQ(std::string(an.a.error), expected);
    }
  }
}

TEST(LfsAnalysisTest, LogsNotInUseAnswerTheirState) {
  Log log;
  Analysis an;
  EXPECT_EQ(an.Run(log), LFS_STATE_NOTHING);  // all 0xFF: empty
  {
    Writer w(log.WIo(), kSize);
    w.CleanCheckpoint();
  }
  EXPECT_EQ(an.Run(log), LFS_STATE_NOTHING);
  EXPECT_TRUE(an.a.records.empty());
  std::memset(log.Page(0), 0, 2 * LFS_PAGE_SIZE);
  EXPECT_EQ(an.Run(log), LFS_STATE_UNUSABLE);
}

}  // namespace
}  // namespace lfs_analysis_test
