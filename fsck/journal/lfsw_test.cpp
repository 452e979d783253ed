// The log-file writer, checked byte by byte where the layout matters and
// end to end through the reader (what we write, we read back with the state
// we expect).

#include "fsck/journal/lfsw.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fsck/journal/nl_log.h"
#include "fsck/logfile/lfs_reader.h"
#include "fsck/logfile/lfs_test_support.h"
#include "platform/errno/qerrno.h"

namespace lfsw_test {
namespace {

using lfs_test::MemLog;

constexpr uint64_t kSize = 256 * 1024;  // 64 pages: the writer's smallest log

struct WriterLog : MemLog {
  int allocs = 0, frees = 0, barriers = 0;
  bool refuse_alloc = false;
  explicit WriterLog(uint64_t size = kSize) : MemLog(size) {}

  static void* Alloc(void* ctx, uint64_t size) {
    auto* m = static_cast<WriterLog*>(ctx);
    if (m->refuse_alloc) return nullptr;
    m->allocs++;
    return new uint8_t[size];
  }
  static void Free(void* ctx, void* buf, uint64_t) {
    static_cast<WriterLog*>(ctx)->frees++;
    delete[] static_cast<uint8_t*>(buf);
  }
  static int Barrier(void* ctx) {
    static_cast<WriterLog*>(ctx)->barriers++;
    return 0;
  }
  lfsw_io WIo(bool barrier = false) {
    return lfsw_io{this, &Read, &Write, &Flush, &Alloc, &Free, barrier ? &Barrier : nullptr};
  }
  std::string State() {
    char text[160];
    lfs_io io = Io();
    int code = logfile_state(&io, text, sizeof text);
    return std::to_string(code) + " " + text;
  }
};

// A writer that closes itself.
struct Writer {
  lfsw_state s{};
  ~Writer() { lfsw_close(&s); }
};

std::vector<uint8_t> Bytes(uint32_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (uint32_t i = 0; i < n; i++) v[i] = static_cast<uint8_t>(seed + i * 13);
  return v;
}

uint64_t Append(lfsw_state* s, uint32_t len, uint8_t seed = 1, uint32_t type = LFS_RECORD_CLIENT) {
  std::vector<uint8_t> d = Bytes(len, seed);
  uint64_t lsn = 0;
  EXPECT_EQ(lfsw_append(s, type, 24, 0, 0, 0, d.data(), len, &lsn), 0);
  return lsn;
}

TEST(LfswTest, FormatRejectsBadGeometryAndVersions) {
  struct Case {
    uint64_t size;
    int major, minor, rc;
  } cases[] = {
      {kSize - 4096, 1, 1, LFSW_EINVAL},
      {kSize + 512, 1, 1, LFSW_EINVAL},
      {kSize, 1, 0, LFSW_EINVAL},
      {kSize, 2, 1, LFSW_EINVAL},
      {kSize, 3, 0, LFSW_EINVAL},
      {kSize, 1, 1, 0},
      {kSize, 2, 0, 0},
  };
  for (const Case& c : cases) {
    WriterLog m(c.size);
    lfsw_io io = m.WIo();
    {
      Writer w;
      EXPECT_EQ(lfsw_format(&w.s, &io, c.size, c.major, c.minor, 0), c.rc) << c.size << " " << c.major;
    }
    EXPECT_EQ(m.allocs, m.frees);
    EXPECT_EQ(m.writes, 0);  // format writes nothing
  }
  WriterLog m;
  m.refuse_alloc = true;
  lfsw_io io = m.WIo();
  Writer w;
  EXPECT_EQ(lfsw_format(&w.s, &io, kSize, 1, 1, 0), LFSW_ENOMEM);
}

TEST(LfswTest, FlushAfterFormatWritesNothingAndSequenceStartsAboveHighestLsn) {
  WriterLog m;
  lfsw_io io = m.WIo();
  Writer w;
  uint32_t bits = lfs_seqbits(kSize);
  ASSERT_EQ(lfsw_format(&w.s, &io, kSize, 1, 1, lfs_make_lsn(41, 0x9000, bits)), 0);
  EXPECT_EQ(lfsw_flush(&w.s, 0), 0);
  EXPECT_EQ(m.writes + m.flushes, 0);
  EXPECT_EQ(w.s.seq, 42u);
  EXPECT_EQ(lfsw_next_lsn(&w.s), lfs_make_lsn(42, 4 * 4096 + 64, bits));
}

TEST(LfswTest, RecordSizeLimits) {
  WriterLog m;
  lfsw_io io = m.WIo();
  Writer w;
  ASSERT_EQ(lfsw_format(&w.s, &io, kSize, 1, 1, 0), 0);
  uint64_t lsn;
  std::vector<uint8_t> big(kSize / 2 + 1);
  EXPECT_EQ(lfsw_append(&w.s, 1, 0, 0, 0, 0, big.data(), kSize / 2 + 1, &lsn), LFSW_EINVAL);
  // Fill until the next record would leave fewer than 48 spare bytes; the
  // oldest LSN still needed is the first record (with none, the log is
  // treated as free all the way round).
  std::vector<uint8_t> rec(4000);
  ASSERT_EQ(lfsw_append(&w.s, 1, 0, 0, 0, 0, rec.data(), 4000, &lsn), 0);
  lfsw_set_base(&w.s, lsn);
  int rc = 0, n = 0;
  while (n < 1000 && (rc = lfsw_append(&w.s, 1, 0, 0, 0, 0, rec.data(), 4000, &lsn)) == 0) n++;
  EXPECT_EQ(rc, LFSW_EFULL);
  EXPECT_LT(lfsw_room(&w.s), 4048u + 48u);
  EXPECT_GT(n, 50);
  uint64_t before = w.s.pos;
  EXPECT_EQ(lfsw_append(&w.s, 1, 0, 0, 0, 0, rec.data(), 4000, &lsn), LFSW_EFULL);
  EXPECT_EQ(w.s.pos, before);  // unchanged
}

TEST(LfswTest, RecordThatFillsThePageEndsItWithoutContinuation) {
  WriterLog m;
  lfsw_io io = m.WIo();
  Writer w;
  ASSERT_EQ(lfsw_format(&w.s, &io, kSize, 1, 1, 0), 0);
  uint64_t lsn = Append(&w.s, 4096 - 64 - 48);
  // The page is complete and went home at once; the next page is working.
  ASSERT_EQ(m.writes, 1);
  EXPECT_EQ(m.write_log[0].first, 4u * 4096);
  uint8_t page[4096];
  std::memcpy(page, m.Page(4), 4096);
  ASSERT_TRUE(lfs_usa_unfix(page));
  EXPECT_EQ(lfs_ld16(page + 64 + RH_FLAGS) & LFS_FLAG_CONTINUES, 0);
  EXPECT_EQ(lfs_ld16(page + PG_NEXT_REC), 0x1000);
  EXPECT_EQ(lfs_ld64(page + PG_LAST_END_LSN), lsn);
  EXPECT_EQ(lfs_ld32(page + PG_FLAGS), PG_FLAG_RECORD_END);
  EXPECT_EQ(w.s.page_no, 5u);
  EXPECT_EQ(lfsw_next_lsn(&w.s), lfs_make_lsn(1, 5 * 4096 + 64, w.s.seqbits));
}

TEST(LfswTest, HeaderThatWouldStartPast4048MovesToTheNextPage) {
  WriterLog m;
  lfsw_io io = m.WIo();
  Writer w;
  ASSERT_EQ(lfsw_format(&w.s, &io, kSize, 1, 1, 0), 0);
  // 64 + 48 + 3936 = 4048: the next header may still start here.
  Append(&w.s, 3936);
  EXPECT_EQ(w.s.pos % 4096, 4048u);
  uint64_t at_4048 = Append(&w.s, 8);
  EXPECT_EQ(lfs_lsn_to_offset(at_4048, w.s.seqbits), 4u * 4096 + 4048);
  // Its header fitted exactly; its data continued on page 5.
  EXPECT_EQ(w.s.page_no, 5u);
  Writer w2;
  WriterLog m2;
  lfsw_io io2 = m2.WIo();
  ASSERT_EQ(lfsw_format(&w2.s, &io2, kSize, 1, 1, 0), 0);
  Append(&w2.s, 3944);  // ends at 4056: 40 bytes left
  uint64_t next = Append(&w2.s, 8);
  EXPECT_EQ(lfs_lsn_to_offset(next, w2.s.seqbits), 5u * 4096 + 64);
}

TEST(LfswTest, FlushesAlternateTailCopies) {
  struct Case {
    int major, minor;
    uint64_t first, second;
  } cases[] = {{1, 1, 2, 3}, {2, 0, 2, 18}};
  for (const Case& c : cases) {
    WriterLog m;
    lfsw_io io = m.WIo();
    Writer w;
    ASSERT_EQ(lfsw_format(&w.s, &io, kSize, c.major, c.minor, 0), 0);
    Append(&w.s, 100);
    ASSERT_EQ(lfsw_flush(&w.s, 0), 0);
    Append(&w.s, 100);
    ASSERT_EQ(lfsw_flush(&w.s, 0), 0);
    ASSERT_EQ(m.write_log.size(), 2u) << c.major;
    EXPECT_EQ(m.write_log[0].first, c.first * 4096) << c.major;
    EXPECT_EQ(m.write_log[1].first, c.second * 4096) << c.major;
    EXPECT_EQ(m.flushes, 2);
    // The tail copy names its home page: 1.x in the u64 at 8, 2.0 in the u32 at 60.
    uint8_t tail[4096];
    std::memcpy(tail, m.Page(c.second), 4096);
    ASSERT_TRUE(lfs_usa_unfix(tail));
    uint32_t first_page = lfs_first_page(c.major);
    if (c.major == 1) {
      EXPECT_EQ(lfs_ld64(tail + PG_LAST_LSN), first_page * 4096u);
    } else {
      EXPECT_EQ(lfs_ld32(tail + PG_TAIL_HOME_V2), first_page * 4096u);
    }
    // A flush with nothing new writes nothing.
    int before = m.writes;
    EXPECT_EQ(lfsw_flush(&w.s, 0), 0);
    EXPECT_EQ(m.writes, before);
  }
}

TEST(LfswTest, UpdateSequenceNumbersAdvanceAndWrap) {
  WriterLog m;
  lfsw_io io = m.WIo();
  Writer w;
  ASSERT_EQ(lfsw_format(&w.s, &io, kSize, 1, 1, 0), 0);
  w.s.usn = 0xFFFD;
  Append(&w.s, 8);
  ASSERT_EQ(lfsw_flush(&w.s, 0), 0);
  EXPECT_EQ(lfs_ld16(m.Page(2) + PG_USA_AT), 0xFFFE);
  Append(&w.s, 8);
  ASSERT_EQ(lfsw_flush(&w.s, 0), 0);
  EXPECT_EQ(lfs_ld16(m.Page(3) + PG_USA_AT), 1);
}

// Format, clean checkpoint, then the states the journal moves the log through.
TEST(LfswTest, WrittenLogsReadBackWithTheExpectedState) {
  for (int major : {1, 2}) {
    SCOPED_TRACE(major);
    WriterLog m;
    lfsw_io io = m.WIo();
    Writer w;
    ASSERT_EQ(lfsw_format(&w.s, &io, kSize, major, major == 1 ? 1 : 0, 0), 0);
    uint64_t cp = 0;
    ASSERT_EQ(nl_clean_checkpoint(&w.s, nullptr, 4096, &cp), 0);
    EXPECT_EQ(m.State(), "0 clean");
    ASSERT_EQ(nl_mark_in_use_last(&w.s), 0);
    EXPECT_EQ(m.State(), "1 in use, nothing to replay");

    // A transaction after the checkpoint, flushed but not checkpointed.
    uint8_t buf[512];
    nl_tx tx;
    nl_tx_begin(&tx, &w.s, 24, buf, sizeof buf);
    nl_record rec{};
    rec.redo_op = LOG_UpdateResidentValue;
    rec.undo_op = LOG_UpdateResidentValue;
    uint8_t redo[16] = {1, 2, 3};
    rec.redo_data = redo;
    rec.redo_len = sizeof redo;
    uint64_t l1, l2;
    ASSERT_EQ(nl_tx_log(&tx, &rec, &l1), 0);
    ASSERT_EQ(nl_tx_end(&tx, &l2), 0);
    ASSERT_EQ(lfsw_flush(&w.s, 0), 0);
    char expect[96];
    std::snprintf(expect, sizeof expect, "2 a record after the checkpoint (0x%llx)", static_cast<unsigned long long>(l1));
    EXPECT_EQ(m.State(), expect);

    // The restart area moves on to the last record: more records than checkpoint.
    ASSERT_EQ(nl_mark_in_use(&w.s, cp, cp), 0);
    std::snprintf(expect, sizeof expect, "2 records after the checkpoint (0x%llx < 0x%llx)",
                  static_cast<unsigned long long>(cp), static_cast<unsigned long long>(l2));
    EXPECT_EQ(m.State(), expect);

    // The records read back as written, chained within the transaction.
    lfs_io rio = m.Io();
    lfs_reader r;
    char text[64];
    ASSERT_EQ(lfs_begin(&rio, &r, text, sizeof text), 2);
    lfs_record_info info{};
    ASSERT_EQ(lfs_record(&r, l2, &info), 0);
    EXPECT_EQ(info.previous_lsn, l1);
    EXPECT_EQ(info.undo_next_lsn, 0u);
    EXPECT_EQ(info.transaction_id, 24u);
    EXPECT_EQ(info.flags, LFS_FLAG_REDO_EMPTY);
    EXPECT_EQ(lfs_ld16(info.data + LR_REDO_OP), LOG_ForgetTransaction);
    ASSERT_EQ(lfs_record(&r, l1, &info), 0);
    EXPECT_EQ(info.next_lsn, l2);
    EXPECT_EQ(info.data_length, 56u);
    EXPECT_EQ(0, std::memcmp(info.data + 40, redo, sizeof redo));
    EXPECT_EQ(lfs_record(&r, l1 + 1, &info), LFS_RECORD_MISSING);
    lfs_close(&r);

    // Clean again: the checker's re-format ends in "clean".
    ASSERT_EQ(nl_clean_checkpoint(&w.s, nullptr, 4096, nullptr), 0);
    EXPECT_EQ(m.State(), "0 clean");
  }
}

TEST(LfswTest, DirtyPageTableAtTheCheckpointNeedsReplay) {
  WriterLog m;
  lfsw_io io = m.WIo();
  Writer w;
  ASSERT_EQ(lfsw_format(&w.s, &io, kSize, 1, 1, 0), 0);
  ASSERT_EQ(nl_clean_checkpoint(&w.s, nullptr, 4096, nullptr), 0);
  uint8_t dpt[24 + 40] = {};
  lfs_st16(dpt + RT_ENTRY_SIZE, 40);
  lfs_st16(dpt + RT_ENTRY_COUNT, 1);
  lfs_st32(dpt + 24, RT_IN_USE);
  nl_tables t{};
  t.dirty_pages = dpt;
  t.dirty_pages_len = sizeof dpt;
  uint8_t work[512];
  uint64_t cp;
  ASSERT_EQ(nl_checkpoint(&w.s, nullptr, 4096, &t, 0, work, sizeof work, &cp), 0);
  EXPECT_EQ(m.State(), "2 dirty pages or open transactions at the checkpoint");
  // No tables at all: still a checkpoint record and a restart area, idle.
  ASSERT_EQ(nl_checkpoint(&w.s, nullptr, 4096, nullptr, 0, work, sizeof work, &cp), 0);
  EXPECT_EQ(m.State(), "1 in use, nothing to replay");
}

TEST(LfswTest, CheckpointOfVersionTwoIsNotUnderstood) {
  WriterLog m;
  lfsw_io io = m.WIo();
  Writer w;
  ASSERT_EQ(lfsw_format(&w.s, &io, kSize, 1, 1, 0), 0);
  uint8_t cp[CP_SIZE] = {};
  lfs_st32(cp + CP_MAJOR, 2);
  lfs_st32(cp + CP_MINOR, 1);
  uint64_t lsn;
  ASSERT_EQ(lfsw_append(&w.s, LFS_RECORD_RESTART, 0, 0, 0, 0, cp, sizeof cp, &lsn), 0);
  ASSERT_EQ(lfsw_restart(&w.s, lsn, lsn, 0), 0);
  EXPECT_EQ(m.State(), "3 checkpoint version 2.1");
}

TEST(LfswTest, OpenContinuesACleanLogAtItsEnd) {
  for (int major : {1, 2}) {
    SCOPED_TRACE(major);
    WriterLog m;
    lfsw_io io = m.WIo();
    uint64_t cp, last;
    uint8_t carried[40];
    for (int i = 0; i < 40; i++) carried[i] = static_cast<uint8_t>(i + 1);
    {
      Writer w;
      ASSERT_EQ(lfsw_format(&w.s, &io, kSize, major, major == 1 ? 1 : 0, 0), 0);
      Append(&w.s, 5000);  // spans a page
      ASSERT_EQ(nl_clean_checkpoint(&w.s, carried, 8192, &cp), 0);
      last = w.s.last_lsn;
    }
    nl_vol v;
    ASSERT_EQ(nl_vol_open(&v, &io, kSize + 100, 4096), 0);
    EXPECT_EQ(v.writer.last_lsn, last);
    EXPECT_EQ(v.writer.last_lsn, cp);
    EXPECT_EQ(0, std::memcmp(v.checkpoint + CP_CARRIED, carried, 16));
    EXPECT_EQ(lfs_ld32(v.checkpoint + CP_BYTES_PER_CLUSTER), 8192u);
    uint64_t next = lfsw_next_lsn(&v.writer);
    uint64_t lsn = Append(&v.writer, 300, 9);
    EXPECT_EQ(lsn, next);
    EXPECT_GT(lsn, cp);
    ASSERT_EQ(nl_vol_close(&v, 1), 0);
    EXPECT_EQ(m.State(), "0 clean");
    EXPECT_EQ(m.allocs, m.frees);
    // The new checkpoint carried the old bytes (offset 80 is the cluster size).
    ASSERT_EQ(nl_vol_open(&v, &io, kSize, 4096), 0);
    EXPECT_EQ(0, std::memcmp(v.checkpoint + CP_CARRIED, carried, 16));
    EXPECT_EQ(lfs_ld32(v.checkpoint + CP_BYTES_PER_CLUSTER), 4096u);
    ASSERT_EQ(nl_vol_close(&v, 0), 0);
  }
}

// A log reopened at its end: the page of its last records is often on disk
// only as a tail copy.  The first flush after the open writes its copy into
// the other slot, so that a crash before the page goes home keeps the last
// checkpoint readable.
TEST(LfswTest, OpenWritesTheNextTailCopyIntoTheOtherSlot) {
  struct Case {
    int major, minor;
    uint64_t slot_a, slot_b;
  } cases[] = {{1, 1, 2, 3}, {2, 0, 2, 18}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.major);
    for (int flushes = 0; flushes < 2; flushes++) {
      SCOPED_TRACE(flushes);
      WriterLog m;
      lfsw_io io = m.WIo();
      uint64_t cp = 0;
      {
        Writer w;
        ASSERT_EQ(lfsw_format(&w.s, &io, kSize, c.major, c.minor, 0), 0);
        for (int i = 0; i < flushes; i++) {
          Append(&w.s, 100);
          ASSERT_EQ(lfsw_flush(&w.s, 0), 0);
        }
        ASSERT_EQ(nl_clean_checkpoint(&w.s, nullptr, 4096, &cp), 0);
      }
      auto last_tail = [&] {
        for (size_t i = m.write_log.size(); i-- > 0;) {
          const uint64_t page = m.write_log[i].first / 4096;
          if (page == c.slot_a || page == c.slot_b) return page;
        }
        return uint64_t{0};
      };
      const uint64_t newest = last_tail();
      ASSERT_NE(0u, newest);
      const std::vector<uint8_t> kept(m.Page(newest), m.Page(newest) + 4096);
      nl_vol v;
      ASSERT_EQ(nl_vol_open(&v, &io, kSize, 4096), 0);
      Append(&v.writer, 100, 7);
      ASSERT_EQ(lfsw_flush(&v.writer, 0), 0);
      EXPECT_EQ(newest == c.slot_a ? c.slot_b : c.slot_a, last_tail());
      EXPECT_TRUE(std::equal(kept.begin(), kept.end(), m.Page(newest))) << "the copy holding the checkpoint";
      ASSERT_EQ(nl_vol_close(&v, 1), 0);
      EXPECT_EQ(m.State(), "0 clean");
    }
  }
}

// A clean close of a log nothing was written to since an open that found it
// as a clean close leaves it writes nothing and flushes nothing; whatever
// else was done, or a disk not yet in that state, gets the new checkpoint.
TEST(LfswTest, CleanCloseOfAnUntouchedSettledLogWritesNothing) {
  struct Case {
    const char* what;
    int major;
    void (*between)(WriterLog& m, nl_vol& v);  // after the open
    bool stale_page1;                          // restart page 1 older than page 0
    bool writes;
  } cases[] = {
      {"idle 1.1", 1, nullptr, false, false},
      {"idle 2.0", 2, nullptr, false, false},
      {"a flush with nothing new", 1, [](WriterLog&, nl_vol& v) { ASSERT_EQ(lfsw_flush(&v.writer, 0), 0); }, false,
       false},
      {"a record", 1, [](WriterLog&, nl_vol& v) { Append(&v.writer, 300, 9); }, false, true},
      {"a flushed record", 2,
       [](WriterLog&, nl_vol& v) {
         Append(&v.writer, 300, 9);
         ASSERT_EQ(lfsw_flush(&v.writer, 0), 0);
       },
       false, true},
      // The restart area marked in use without a record: the disk says in use.
      {"marked in use", 1, [](WriterLog&, nl_vol& v) { ASSERT_EQ(nl_mark_in_use_last(&v.writer), 0); }, false,
       true},
      {"restart page 1 stale", 1, nullptr, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriterLog m;
    lfsw_io io = m.WIo();
    std::vector<uint8_t> page1;
    {
      Writer w;
      ASSERT_EQ(lfsw_format(&w.s, &io, kSize, c.major, c.major == 1 ? 1 : 0, 0), 0);
      ASSERT_EQ(nl_clean_checkpoint(&w.s, nullptr, 4096, nullptr), 0);
      page1.assign(m.Page(1), m.Page(2));
      Append(&w.s, 100);
      ASSERT_EQ(nl_clean_checkpoint(&w.s, nullptr, 4096, nullptr), 0);
    }
    if (c.stale_page1) std::copy(page1.begin(), page1.end(), m.Page(1));
    nl_vol v;
    ASSERT_EQ(nl_vol_open(&v, &io, kSize, 4096), 0);
    EXPECT_EQ(v.writer.settled != 0, !c.stale_page1);
    if (c.between != nullptr) c.between(m, v);
    const int writes = m.writes, flushes = m.flushes;
    ASSERT_EQ(nl_vol_close(&v, 1), 0);
    EXPECT_EQ(m.writes > writes, c.writes);
    EXPECT_EQ(m.flushes > flushes, c.writes);
    EXPECT_EQ(m.State(), "0 clean");
    EXPECT_EQ(m.allocs, m.frees);
    // Either way the next open finds the log settled, and an idle close of it
    // writes nothing.
    ASSERT_EQ(nl_vol_open(&v, &io, kSize, 4096), 0);
    EXPECT_TRUE(v.writer.settled);
    const int again = m.writes + m.flushes;
    ASSERT_EQ(nl_vol_close(&v, 1), 0);
    EXPECT_EQ(m.writes + m.flushes, again);
  }
}

TEST(LfswTest, OpenRefusesLogsItCannotContinue) {
  struct Case {
    const char* what;
    void (*spoil)(WriterLog&, lfsw_state*);
    int rc;
  } cases[] = {
      {"in use", [](WriterLog&, lfsw_state* s) { ASSERT_EQ(nl_mark_in_use_last(s), 0); }, LFSW_EINUSE},
      {"both restart pages torn",
       [](WriterLog& m, lfsw_state*) {
         m.Page(0)[1023] ^= 1;
         m.Page(1)[4095] ^= 1;
       },
       LFSW_EUNUSABLE},
      {"client not NTFS",
       [](WriterLog& m, lfsw_state*) {
         for (int k = 0; k < 2; k++) {
           uint8_t* p = m.Page(k);
           p[48 + 64 + CR_NAME] = 'X';
         }
       },
       LFSW_EUNUSABLE},
      {"restart area offset not 8-aligned",
       [](WriterLog& m, lfsw_state*) {
         for (int k = 0; k < 2; k++) lfs_st16(m.Page(k) + RP_RA_OFS, 52);
       },
       LFSW_EUNUSABLE},
      {"erased", [](WriterLog& m, lfsw_state*) { std::memset(m.bytes.data(), 0xFF, m.bytes.size()); },
       LFSW_EUNUSABLE},
      // The restart-page rules the checker applies too.
      {"RSTR pages with a chkdsk LSN",
       [](WriterLog& m, lfsw_state*) {
         for (int k = 0; k < 2; k++) lfs_st64(m.Page(k) + RP_CHKDSK_LSN, 0x1000);
       },
       LFSW_EUNUSABLE},
      {"free-list head beyond the client count",
       [](WriterLog& m, lfsw_state*) {
         for (int k = 0; k < 2; k++) lfs_st16(m.Page(k) + RP_RA_AT + RA_FREE_LIST, 3);
       },
       LFSW_EUNUSABLE},
  };
  for (const Case& c : cases) {
    WriterLog m;
    lfsw_io io = m.WIo();
    {
      Writer w;
      ASSERT_EQ(lfsw_format(&w.s, &io, kSize, 1, 1, 0), 0);
      ASSERT_EQ(nl_clean_checkpoint(&w.s, nullptr, 4096, nullptr), 0);
      c.spoil(m, &w.s);
    }
    Writer w;
    EXPECT_EQ(lfsw_open(&w.s, &io, kSize, nullptr, 0), c.rc) << c.what;
  }
}

TEST(LfswTest, OpenRefusesALogWhoseLastRecordIsNotTheRestartRecord) {
  WriterLog m;
  lfsw_io io = m.WIo();
  uint64_t cp;
  {
    Writer w;
    ASSERT_EQ(lfsw_format(&w.s, &io, kSize, 1, 1, 0), 0);
    ASSERT_EQ(nl_clean_checkpoint(&w.s, nullptr, 4096, &cp), 0);
    Append(&w.s, 64);
    ASSERT_EQ(lfsw_flush(&w.s, 0), 0);
  }
  // The restart area says clean at `cp`, but the page now ends with a later
  // record: the log does not end at its restart record.
  Writer w;
  EXPECT_EQ(lfsw_open(&w.s, &io, kSize, nullptr, 0), LFSW_EINUSE);
}

TEST(LfswTest, OpenChoosesTheRestartPageWithTheHigherCurrentLsn) {
  WriterLog m;
  lfsw_io io = m.WIo();
  uint64_t first, second;
  std::vector<uint8_t> page0;
  {
    Writer w;
    ASSERT_EQ(lfsw_format(&w.s, &io, kSize, 1, 1, 0), 0);
    ASSERT_EQ(nl_clean_checkpoint(&w.s, nullptr, 4096, &first), 0);
    page0.assign(m.Page(0), m.Page(1));
    ASSERT_EQ(nl_clean_checkpoint(&w.s, nullptr, 4096, &second), 0);
  }
  // Page 0 keeps the older restart area; page 1 is newer and wins.  The old
  // checkpoint is not the last record, so choosing page 0 would fail.
  std::copy(page0.begin(), page0.end(), m.Page(0));
  {
    Writer w;
    ASSERT_EQ(lfsw_open(&w.s, &io, kSize, nullptr, 0), 0);
    EXPECT_EQ(w.s.last_lsn, second);
  }
  // Equal LSNs: page 0 wins (make page 1 the stale one with page 0's LSN... by
  // copying page 0 over page 1, both name `first`).
  std::copy(page0.begin(), page0.end(), m.Page(1));
  Writer w;
  EXPECT_EQ(lfsw_open(&w.s, &io, kSize, nullptr, 0), LFSW_EINUSE);
}

TEST(LfswTest, CallbackFailuresReturnTheIoCode) {
  WriterLog m;
  lfsw_io io = m.WIo();
  Writer w;
  ASSERT_EQ(lfsw_format(&w.s, &io, kSize, 1, 1, 0), 0);
  Append(&w.s, 100);
  m.fail_writes = true;
  EXPECT_EQ(lfsw_flush(&w.s, 0), LFSW_EIO);
  EXPECT_EQ(lfsw_restart(&w.s, 1, 1, 1), LFSW_EIO);
  EXPECT_EQ(lfsw_append(&w.s, 1, 0, 0, 0, 0, Bytes(8000, 1).data(), 8000, nullptr), LFSW_EIO);
  m.fail_writes = false;
  EXPECT_EQ(lfsw_flush(&w.s, 0), 0);
}

// Writer results reach errno callers only through lfsw_errno: none of them
// may pass as a kernel-internal value (ERESTART is -1, EJUSTRETURN -2).
TEST(LfswTest, ResultsMapToPlatformErrno) {
  struct Row {
    int code;
    int expected;
  };
  const Row rows[] = {
      {LFSW_OK, 0},           {LFSW_EIO, Q_EIO},       {LFSW_EUNUSABLE, Q_EFTYPE},
      {LFSW_EINUSE, Q_EBUSY}, {LFSW_EFULL, Q_ENOSPC},  {LFSW_ENOMEM, Q_ENOMEM},
      {LFSW_EINVAL, Q_EINVAL}, {-7, Q_EIO},            {-1000, Q_EIO},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.code);
    EXPECT_EQ(lfsw_errno(r.code), r.expected);
    if (r.code != 0) {
      EXPECT_GT(lfsw_errno(r.code), 0);
    }
  }
}

// Writing wraps from the last page to the first record page with the
// sequence number one higher; records across the wrap read back.
TEST(LfswTest, WrapAroundKeepsRecordsReadable) {
  for (int major : {1, 2}) {
    SCOPED_TRACE(major);
    WriterLog m;
    lfsw_io io = m.WIo();
    Writer w;
    ASSERT_EQ(lfsw_format(&w.s, &io, kSize, major, major == 1 ? 1 : 0, 0), 0);
    ASSERT_EQ(nl_clean_checkpoint(&w.s, nullptr, 4096, nullptr), 0);
    std::vector<uint64_t> lsns;
    uint64_t start_seq = w.s.seq;
    for (int i = 0; i < 900; i++) {
      lfsw_set_base(&w.s, lsns.size() > 8 ? lsns[lsns.size() - 8] : 0);
      uint64_t lsn = Append(&w.s, 700 + 8 * (i % 5), static_cast<uint8_t>(i));
      lsns.push_back(lsn);
      if (i % 7 == 0) { ASSERT_EQ(lfsw_flush(&w.s, 0), 0); }
    }
    EXPECT_GE(w.s.seq, start_seq + 2);
    ASSERT_EQ(nl_clean_checkpoint(&w.s, nullptr, 4096, nullptr), 0);
    EXPECT_EQ(m.State(), "0 clean");
    ASSERT_EQ(nl_mark_in_use_last(&w.s), 0);
    EXPECT_EQ(m.State(), "1 in use, nothing to replay");

    lfs_io rio = m.Io();
    lfs_reader r;
    char text[64];
    ASSERT_EQ(lfs_begin(&rio, &r, text, sizeof text), 2);
    lfs_record_info info{};
    for (size_t i = lsns.size() - 6; i < lsns.size(); i++) {
      ASSERT_EQ(lfs_record(&r, lsns[i], &info), 0) << i;
      std::vector<uint8_t> want = Bytes(700 + 8 * (i % 5), static_cast<uint8_t>(i));
      EXPECT_EQ(0, std::memcmp(info.data, want.data(), want.size())) << i;
      if (i + 1 < lsns.size()) { EXPECT_EQ(info.next_lsn, lsns[i + 1]) << i; }
    }
    // A record that crossed the end of the log carries its tail at the first
    // record page, one sequence number up.
    bool found = false;
    for (size_t i = 0; i + 1 < lsns.size(); i++) {
      if (lfs_lsn_to_seq(lsns[i + 1], w.s.seqbits) == lfs_lsn_to_seq(lsns[i], w.s.seqbits) + 1 &&
          lfs_lsn_to_offset(lsns[i], w.s.seqbits) + 800 > kSize) {
        found = true;
      }
    }
    EXPECT_TRUE(found);
    lfs_close(&r);

    // Marked clean again, the log reopens after the wrap and goes on.
    ASSERT_EQ(nl_mark_clean_last(&w.s), 0);
    uint64_t seq = w.s.seq, next = lfsw_next_lsn(&w.s);
    lfsw_close(&w.s);
    nl_vol v;
    ASSERT_EQ(nl_vol_open(&v, &io, kSize, 4096), 0);
    EXPECT_EQ(v.writer.seq, seq);
    EXPECT_EQ(lfsw_next_lsn(&v.writer), next);
    ASSERT_EQ(nl_vol_close(&v, 1), 0);
    EXPECT_EQ(m.State(), "0 clean");
  }
}

// The journal's setting: the first page of a batch is held and written last,
// after a barrier; pages behind it carry their count and position.
TEST(LfswTest, HeldFirstPageIsWrittenLastWithBehindPagesNumbered) {
  WriterLog m;
  lfsw_io io = m.WIo(true);
  Writer w;
  ASSERT_EQ(lfsw_format(&w.s, &io, kSize, 1, 1, 0), 0);
  ASSERT_EQ(nl_clean_checkpoint(&w.s, nullptr, 4096, nullptr), 0);
  w.s.hold_first = 1;
  uint64_t first_page = w.s.page_no;
  m.write_log.clear();
  uint64_t lsn = Append(&w.s, 3 * 4032);  // fills the rest of this page and more
  (void)lsn;
  // The first page is held; the pages after it went home behind it.
  ASSERT_TRUE(w.s.held_pending);
  EXPECT_EQ(w.s.held_page_no, first_page);
  EXPECT_EQ(w.s.behind_count, 2u);
  for (auto& wr : m.write_log) EXPECT_NE(wr.first, first_page * 4096);
  ASSERT_EQ(lfsw_flush(&w.s, 0), 0);
  EXPECT_EQ(m.barriers, 1);
  EXPECT_EQ(w.s.held_writes, 1u);
  EXPECT_EQ(m.write_log.back().first, first_page * 4096);  // held page last
  for (uint64_t k = 0; k < 3; k++) {
    uint8_t page[4096];
    std::memcpy(page, m.Page(first_page + k), 4096);
    ASSERT_TRUE(lfs_usa_unfix(page)) << k;
    EXPECT_EQ(lfs_ld16(page + PG_PAGE_COUNT), 3) << k;
    EXPECT_EQ(lfs_ld16(page + PG_PAGE_POS), k + 1) << k;
  }
  ASSERT_EQ(nl_clean_checkpoint(&w.s, nullptr, 4096, nullptr), 0);
  EXPECT_EQ(m.State(), "0 clean");
}

// Reader details that only show on written logs.
TEST(LfswTest, ReaderRejectsAStaleContinuationPage) {
  WriterLog m;
  lfsw_io io = m.WIo();
  Writer w;
  ASSERT_EQ(lfsw_format(&w.s, &io, kSize, 1, 1, 0), 0);
  ASSERT_EQ(nl_clean_checkpoint(&w.s, nullptr, 4096, nullptr), 0);
  uint64_t cp = w.s.last_lsn;
  uint64_t big = Append(&w.s, 6000);  // from page 4 into page 5
  Append(&w.s, 5000);                 // completes page 5, which goes home
  ASSERT_EQ(nl_mark_in_use(&w.s, cp, cp), 0);
  lfs_io rio = m.Io();
  lfs_reader r;
  char text[64];
  ASSERT_EQ(lfs_begin(&rio, &r, text, sizeof text), 2);
  lfs_record_info info{};
  ASSERT_EQ(lfs_record(&r, big, &info), 0);
  lfs_close(&r);
  // Page 5 as if left over from the previous pass: its last LSN is older
  // than the record that continues into it.
  uint8_t* p5 = m.Page(5);
  ASSERT_TRUE(lfs_usa_unfix(p5));
  lfs_st64(p5 + PG_LAST_LSN, big - 1);
  lfs_usa_stamp(p5, 77);
  ASSERT_EQ(lfs_begin(&rio, &r, text, sizeof text), 2);
  EXPECT_EQ(lfs_record(&r, big, &info), LFS_RECORD_MISSING);
  lfs_close(&r);
}

TEST(LfswTest, ReaderPlacesTheNextRecordLikeTheWriter) {
  WriterLog m;
  lfsw_io io = m.WIo();
  Writer w;
  ASSERT_EQ(lfsw_format(&w.s, &io, kSize, 1, 1, 0), 0);
  ASSERT_EQ(nl_clean_checkpoint(&w.s, nullptr, 4096, nullptr), 0);
  uint64_t cp = w.s.last_lsn;
  // Fill page 5 up to 8 bytes before its end: 64 + (48 + 3976) = 4088.
  while (w.s.page_no < 5) Append(&w.s, 200);
  uint32_t used = static_cast<uint32_t>(w.s.pos % 4096);
  uint64_t last = Append(&w.s, 4088 - used - 48);
  ASSERT_EQ(w.s.pos % 4096, 4088u);
  uint64_t next = Append(&w.s, 16);
  EXPECT_EQ(lfs_lsn_to_offset(next, w.s.seqbits), 6u * 4096 + 64);
  ASSERT_EQ(nl_mark_in_use(&w.s, cp, cp), 0);
  lfs_io rio = m.Io();
  lfs_reader r;
  char text[64];
  ASSERT_EQ(lfs_begin(&rio, &r, text, sizeof text), 2);
  lfs_record_info info{};
  ASSERT_EQ(lfs_record(&r, last, &info), 0);
  EXPECT_EQ(info.next_lsn, next);
  lfs_close(&r);
}

// In a 2.0 log a tail copy names its home page in the u32 at 60.  A flushed
// working page that holds only the end of a record begun on the page before
// carries that record's LSN at offset 8, which lies in the page before: the
// record must still read back, and the state must see it.
TEST(LfswTest, VersionTwoTailCopyOfAContinuationPage) {
  WriterLog m;
  lfsw_io io = m.WIo();
  Writer w;
  ASSERT_EQ(lfsw_format(&w.s, &io, kSize, 2, 0, 0), 0);
  ASSERT_EQ(nl_clean_checkpoint(&w.s, nullptr, 4096, nullptr), 0);
  uint64_t cp = w.s.last_lsn;
  ASSERT_EQ(nl_mark_in_use_last(&w.s), 0);
  uint64_t big = Append(&w.s, 5000);  // from page 34 into page 35
  ASSERT_EQ(lfsw_flush(&w.s, 0), 0);  // page 34 home, page 35 to a tail copy only
  char expect[96];
  std::snprintf(expect, sizeof expect, "2 a record after the checkpoint (0x%llx)", static_cast<unsigned long long>(big));
  EXPECT_EQ(m.State(), expect);
  lfs_io rio = m.Io();
  lfs_reader r;
  char text[64];
  ASSERT_EQ(lfs_begin(&rio, &r, text, sizeof text), 2);
  EXPECT_EQ(r.restart_lsn, cp);
  lfs_record_info info{};
  ASSERT_EQ(lfs_record(&r, big, &info), 0);
  EXPECT_EQ(0, std::memcmp(info.data, Bytes(5000, 1).data(), 5000));
  lfs_close(&r);
}

}  // namespace
}  // namespace lfsw_test
