// The reader's classification of restart pages and its in-place changes.
// Logs with records come from the log-file writer and are tested beside it
// (fsck/journal/lfsw_test.cpp).

#include "fsck/logfile/lfs_reader.h"

#include <gtest/gtest.h>

#include <string>

#include "fsck/logfile/lfs_test_support.h"

namespace lfs_reader_test {
namespace {

using lfs_test::MemLog;
using lfs_test::RestartSpec;
using lfs_test::WriteRestartPage;

// 64 pages of 4096 bytes. It is 2^18, which has 45 leading zero bits, so its logs use 48 sequence
// bits and 16-bit offset fields.
constexpr uint64_t kSize = 256 * 1024;

// Runs the classifier once and hands back both answers: the code through `code`, the text as a
// string copied out of the local buffer.
std::string State(MemLog& m, int* code) {
  char text[160];
  lfs_io io = m.Io();
  *code = logfile_state(&io, text, sizeof text);
  return text;
}

// Baseline for the rows below, which each change one or two fields of it. `file_size` has to be
// set because WriteRestartPage derives the sequence bits from it; the restart LSN stays 0.
RestartSpec Clean() {
  RestartSpec s;
  s.file_size = kSize;
  s.current_lsn = 0x1000;
  return s;
}

// The pattern starts 3, 10, 17, so the page has no known magic, and it is not all 0xFF either. It
// therefore counts as damaged, not erased.
void Garbage(uint8_t* page) {
  for (uint32_t i = 0; i < LFS_PAGE_SIZE; i++) page[i] = static_cast<uint8_t>(i * 7 + 3);
}

TEST(LfsFormatTest, LsnArithmetic) {
  // A 64 MiB log has 37 leading zero bits: 40 sequence bits, 24-bit offsets.
  EXPECT_EQ(lfs_seqbits(64ull << 20), 40u);
  EXPECT_EQ(lfs_seqbits(256 * 1024), 48u);
  uint32_t bits = 40;
  // The offset is the last 8-aligned one in the log. Stored in units of 8 it is 0x7FFFFF, below
  // the sequence number shifted by 24, which gives 0x57FFFFF.
  uint64_t lsn = lfs_make_lsn(5, (64ull << 20) - 8, bits);
  EXPECT_EQ(lfs_lsn_to_offset(lsn, bits), (64ull << 20) - 8);
  EXPECT_EQ(lfs_lsn_to_seq(lsn, bits), 5u);
  EXPECT_EQ(lsn, 5ull << 24 | ((64ull << 20) - 8) >> 3);
}

TEST(LfsFormatTest, UpdateSequenceAcceptance) {
  uint8_t page[LFS_PAGE_SIZE] = {};
  std::memcpy(page, "RCRD", 4);
  lfs_st16(page + 4, 40);
  // One sequence number plus one saved word for each of the eight 512-byte sectors of a page.
  lfs_st16(page + 6, 9);
  // Byte 511 lies in the first sector's last word, which stamping overwrites with the sequence
  // number. Getting 0xAB back shows that the saved word is restored.
  page[511] = 0xAB;
  lfs_usa_stamp(page, 0x1234);
  EXPECT_TRUE(lfs_usa_check(page));
  uint8_t copy[LFS_PAGE_SIZE];
  std::memcpy(copy, page, sizeof copy);
  ASSERT_TRUE(lfs_usa_unfix(copy));
  EXPECT_EQ(copy[511], 0xAB);

  struct Case {
    const char* what;
    // Byte offset to damage. Byte 1023 ends the second sector and should hold 0x12, the high byte
    // of the stamp; 4 and 6 are the array's offset and count. The offset limit of 492 comes from
    // the array's 18 bytes: 492 + 18 = 510, just short of the first sector's protected word.
    uint32_t at;
    uint16_t value;
  } cases[] = {
      {"torn sector", 1023, 0x99},
      {"odd array offset", 4, 41},
      {"array offset below 8", 4, 6},
      {"array offset above 492", 4, 494},
      {"count not 9", 6, 8},
  };
  for (const Case& c : cases) {
    std::memcpy(copy, page, sizeof copy);
    // Only one byte is written here, since a 16-bit store at 1023 would spill into the next
    // sector.
    if (c.at == 1023) copy[c.at] = static_cast<uint8_t>(c.value);
    else lfs_st16(copy + c.at, c.value);
    EXPECT_FALSE(lfs_usa_check(copy)) << c.what;
  }
}

TEST(LfsFormatTest, OperationNames) {
  EXPECT_STREQ(lfs_op_name(0), "Noop");
  EXPECT_STREQ(lfs_op_name(27), "ForgetTransaction");
  EXPECT_STREQ(lfs_op_name(37), "ZeroEndOfFileRecord");
  // 37 is the last named operation; a number past it gets a fixed text rather than a null pointer.
  EXPECT_STREQ(lfs_op_name(38), "an unknown operation");
  EXPECT_TRUE(lfs_op_is_page(LOG_InitializeFileRecordSegment));
  EXPECT_FALSE(lfs_op_is_page(LOG_DeleteDirtyClusters));
  EXPECT_FALSE(lfs_op_is_page(LOG_OpenAttributeTableDump));
}

// Restart-page states that need no records, one row each.
TEST(LfsReaderTest, RestartPageStates) {
  struct Case {
    const char* what;
    // Receives a log filled with 0xFF, so a restart page that a row leaves alone counts as erased.
    // A row that wants a damaged page must fill it with garbage itself.
    void (*build)(MemLog&);
    int code;
    const char* text;
  } cases[] = {
      {"both erased, record pages full of junk",
       [](MemLog& m) { Garbage(m.Page(5)); }, 0, "empty"},
      {"page 0 clean, page 1 erased",
       [](MemLog& m) { WriteRestartPage(m.Page(0), Clean()); }, 0, "clean, being emptied"},
      {"both clean",
       [](MemLog& m) {
         WriteRestartPage(m.Page(0), Clean());
         WriteRestartPage(m.Page(1), Clean());
       },
       0, "clean"},
      {"clean by flag alone",
       [](MemLog& m) {
         // InUse() also clears the flags, so setting the flag again leaves a log whose client is
         // still on the in-use list. The flag alone is enough for "clean".
         RestartSpec s = Clean().InUse();
         s.flags = RA_FLAG_CLEAN;
         WriteRestartPage(m.Page(0), s);
         WriteRestartPage(m.Page(1), s);
       },
       0, "clean"},
      {"page 0 clean, page 1 garbage",
       [](MemLog& m) {
         WriteRestartPage(m.Page(0), Clean());
         Garbage(m.Page(1));
       },
       0, "clean; one restart page torn, the other used"},
      {"page 1 clean with a torn sector in page 0",
       [](MemLog& m) {
         WriteRestartPage(m.Page(0), Clean());
         WriteRestartPage(m.Page(1), Clean());
         // Sector four ends here with the high byte of sequence number 7. Flipping a bit turns the
         // stored word into 0x0107, which no longer matches, although the page's content is
         // intact.
         m.Page(0)[2047] ^= 1;
       },
       0, "clean; one restart page torn, the other used"},
      {"both CHKD",
       [](MemLog& m) {
         RestartSpec s = Clean();
         s.magic = "CHKD";
         WriteRestartPage(m.Page(0), s);
         WriteRestartPage(m.Page(1), s);
       },
       0, "checked by chkdsk"},
      {"CHKD beside a garbage page",
       [](MemLog& m) {
         RestartSpec s = Clean();
         s.magic = "CHKD";
         WriteRestartPage(m.Page(0), s);
         Garbage(m.Page(1));
       },
       0, "checked by chkdsk"},
      {"both garbage",
       [](MemLog& m) {
         Garbage(m.Page(0));
         Garbage(m.Page(1));
       },
       3, "no valid restart page"},
      {"page size 512",
       [](MemLog& m) {
         WriteRestartPage(m.Page(0), Clean());
         // Patched after stamping, which is harmless to the update sequence because the field is
         // not in a sector's last two bytes. The page is refused for its value alone, and the
         // garbage in page 1 leaves no other page to use.
         lfs_st32(m.Page(0) + RP_LOG_PAGE, 512);
         Garbage(m.Page(1));
       },
       3, "no valid restart page"},
      {"restart area offset 464",
       [](MemLog& m) {
         WriteRestartPage(m.Page(0), Clean());
         // 464 is a multiple of 8, so alignment is not the objection. The client array, 64 bytes
         // into the area, would start at 528, beyond the first sector.
         lfs_st16(m.Page(0) + RP_RA_OFS, 464);
         Garbage(m.Page(1));
       },
       3, "no valid restart page"},
      {"restart area inside the update sequence array",
       [](MemLog& m) {
         WriteRestartPage(m.Page(0), Clean());
         // The update sequence array takes 18 bytes from 30, up to 47, so 48 is the first offset
         // an area can have here.
         lfs_st16(m.Page(0) + RP_RA_OFS, 40);
         Garbage(m.Page(1));
       },
       3, "no valid restart page"},
      {"RSTR with a chkdsk LSN",
       [](MemLog& m) {
         WriteRestartPage(m.Page(0), Clean());
         // A restart page with the RSTR magic must have zero in this field; any other value makes
         // the page invalid.
         lfs_st64(m.Page(0) + RP_CHKDSK_LSN, 0x1000);
         Garbage(m.Page(1));
       },
       3, "no valid restart page"},
      {"in use, sequence bits not those of the file size",
       [](MemLog& m) {
         RestartSpec s = Clean().InUse();
         s.seqbits = lfs_seqbits(kSize) + 1;
         WriteRestartPage(m.Page(0), s);
         WriteRestartPage(m.Page(1), s);
       },
       3, "unexpected restart area"},
      {"in use, version 2.1",
       [](MemLog& m) {
         RestartSpec s = Clean().InUse();
         s.major = 2;
         s.minor = 1;
         WriteRestartPage(m.Page(0), s);
         WriteRestartPage(m.Page(1), s);
       },
       3, "unexpected restart area"},
      {"in use, its client has a predecessor",
       [](MemLog& m) {
         RestartSpec s = Clean().InUse();
         for (int k : {0, 1}) {
           WriteRestartPage(m.Page(k), s);
           // 0xFFFF means no neighbour in the client list, so 0 makes the only client name an
           // entry before it.
           lfs_st16(m.Page(k) + RP_RA_AT + 64 + CR_PREV, 0);
         }
       },
       3, "unexpected restart area"},
      {"in use with two clients",
       [](MemLog& m) {
         RestartSpec s = Clean().InUse();
         s.log_clients = 2;
         WriteRestartPage(m.Page(0), s);
         WriteRestartPage(m.Page(1), s);
       },
       3, "unexpected restart area"},
      {"in use, file size not the log's",
       [](MemLog& m) {
         RestartSpec s = Clean().InUse();
         s.file_size = kSize * 2;
         // Set by hand to 48. Left at 0, it would be derived from the doubled size as 47, and the
         // row would no longer isolate the file size check.
         s.seqbits = lfs_seqbits(kSize);
         WriteRestartPage(m.Page(0), s);
         WriteRestartPage(m.Page(1), s);
       },
       3, "unexpected restart area"},
      {"in use, version 3",
       [](MemLog& m) {
         RestartSpec s = Clean().InUse();
         s.major = 3;
         WriteRestartPage(m.Page(0), s);
         WriteRestartPage(m.Page(1), s);
       },
       3, "unexpected restart area"},
      {"in use, data offset 32",
       [](MemLog& m) {
         RestartSpec s = Clean().InUse();
         s.data_ofs = 32;
         WriteRestartPage(m.Page(0), s);
         WriteRestartPage(m.Page(1), s);
       },
       3, "unexpected restart area"},
      {"in use, client is someone else",
       [](MemLog& m) {
         RestartSpec s = Clean().InUse();
         // As long as "NTFS", so only the characters differ, not the name length.
         s.client = "LFSX";
         WriteRestartPage(m.Page(0), s);
         WriteRestartPage(m.Page(1), s);
       },
       3, "client is not NTFS"},
      {"in use, restart LSN behind the current LSN",
       [](MemLog& m) {
         RestartSpec s = Clean().InUse();
         // The LSN comparison alone gives code 2: the record pages are still all 0xFF and no
         // record has to be readable.
         s.restart_lsn = 0x800;
         WriteRestartPage(m.Page(0), s);
         WriteRestartPage(m.Page(1), s);
       },
       2, "records after the checkpoint (0x800 < 0x1000)"},
      {"in use, checkpoint record missing",
       [](MemLog& m) {
         RestartSpec s = Clean().InUse();
         // With equal LSNs the checkpoint record itself must be read. LSN 0x1000 with 16 offset
         // bits means sequence 0, byte offset 0x8000, which is page 8, and that page is still
         // erased.
         s.restart_lsn = s.current_lsn;
         WriteRestartPage(m.Page(0), s);
         Garbage(m.Page(1));
       },
       3, "checkpoint record 0x1000 unreadable"},
  };
  for (const Case& c : cases) {
    MemLog m(kSize);
    c.build(m);
    int code = -1;
    EXPECT_EQ(State(m, &code), c.text) << c.what;
    EXPECT_EQ(code, c.code) << c.what;
  }
}

TEST(LfsReaderTest, UnlocatedOrTooShortLogIsUnreadable) {
  char text[64];
  EXPECT_EQ(logfile_state(nullptr, text, sizeof text), 3);
  EXPECT_STREQ(text, "unreadable");
  // A log of one page cannot hold both restart pages.
  MemLog m(LFS_PAGE_SIZE);
  lfs_io io = m.Io();
  // The single page is all 0xFF, yet the answer is not "empty", because that takes both restart
  // pages.
  EXPECT_EQ(logfile_state(&io, text, sizeof text), 3);
  EXPECT_STREQ(text, "no valid restart page");
}

TEST(LfsReaderTest, HigherCurrentLsnWinsAndTiesGoToPageZero) {
  MemLog m(kSize);
  // The two pages lead to different texts, so the text reveals which one was chosen.
  RestartSpec a = Clean().InUse(), b = Clean();
  a.current_lsn = 0x1000;
  b.current_lsn = 0x2000;  // page 1 newer and clean
  WriteRestartPage(m.Page(0), a);
  WriteRestartPage(m.Page(1), b);
  int code;
  EXPECT_EQ(State(m, &code), "clean");
  b.current_lsn = 0x1000;  // a tie: page 0 (in use, no checkpoint) decides
  WriteRestartPage(m.Page(1), b);
  EXPECT_EQ(State(m, &code), "records after the checkpoint (0x0 < 0x1000)");
}

TEST(LfsReaderTest, TextIsCutToTheBuffer) {
  MemLog m(kSize);
  WriteRestartPage(m.Page(0), Clean());
  Garbage(m.Page(1));
  char text[8];
  lfs_io io = m.Io();
  EXPECT_EQ(logfile_state(&io, text, sizeof text), 0);
  // Seven characters and the terminator fill the 8 bytes; the returned code is unaffected by the
  // cut.
  EXPECT_STREQ(text, "clean; ");
}

TEST(LfsReaderTest, EmptyingVersionAndOneRestart) {
  struct Case {
    const char* what;
    void (*build)(MemLog&);
    int emptying, version, one_restart;
  } cases[] = {
      {"both erased", [](MemLog&) {}, 0, 0, 0},
      {"page 1 erased", [](MemLog& m) { WriteRestartPage(m.Page(0), Clean()); }, 1, 1, 0},
      {"both valid",
       [](MemLog& m) {
         RestartSpec s = Clean();
         WriteRestartPage(m.Page(0), s);
         // Changed after page 0 was written, so the pages carry versions 1 and 2 and the higher
         // one must be reported.
         s.major = 2;
         s.minor = 0;
         WriteRestartPage(m.Page(1), s);
       },
       0, 2, 0},
      {"page 0 garbage",
       [](MemLog& m) {
         Garbage(m.Page(0));
         WriteRestartPage(m.Page(1), Clean());
       },
       0, 1, 1},
      {"CHKD and garbage",
       [](MemLog& m) {
         RestartSpec s = Clean();
         // A CHKD page counts for the version but not for `logfile_one_restart`, which wants an
         // RSTR page beside the damaged one.
         s.magic = "CHKD";
         s.major = 2;
         WriteRestartPage(m.Page(0), s);
         Garbage(m.Page(1));
       },
       0, 2, 0},
      {"negative version counts as 0",
       [](MemLog& m) {
         RestartSpec s = Clean();
         // Stored as 0xFFFF, so the field has to be read back as signed; as unsigned it would win
         // as version 65535.
         s.major = -1;
         WriteRestartPage(m.Page(0), s);
         WriteRestartPage(m.Page(1), s);
       },
       0, 0, 0},
  };
  for (const Case& c : cases) {
    MemLog m(kSize);
    c.build(m);
    lfs_io io = m.Io();
    EXPECT_EQ(logfile_emptying(&io), c.emptying) << c.what;
    EXPECT_EQ(logfile_version(&io), c.version) << c.what;
    EXPECT_EQ(logfile_one_restart(&io), c.one_restart) << c.what;
  }
  // A restart page that cannot be read is damaged, not erased.
  MemLog m(kSize);
  WriteRestartPage(m.Page(0), Clean());
  // The bytes of page 1 remain 0xFF and only reading them fails. The range is half-open, so a read
  // of page 0 ending at 4096 still succeeds.
  m.fail_from = LFS_PAGE_SIZE;
  m.fail_to = 2 * LFS_PAGE_SIZE;
  lfs_io io = m.Io();
  EXPECT_EQ(logfile_emptying(&io), 0);
  EXPECT_EQ(logfile_one_restart(&io), 1);
}

TEST(LfsReaderTest, MarkCleanSetsTheFlagInEveryValidRestartPage) {
  MemLog m(kSize);
  RestartSpec s = Clean().InUse();
  // Without the flag this log would depend on its checkpoint record, which does not exist, so the
  // later "clean" can only come from marking.
  s.restart_lsn = s.current_lsn;
  WriteRestartPage(m.Page(0), s);
  WriteRestartPage(m.Page(1), s);
  lfs_io io = m.Io();
  ASSERT_EQ(logfile_mark_clean(&io), 0);
  EXPECT_EQ(m.writes, 2);
  int code;
  EXPECT_EQ(State(m, &code), "clean");
  // Still protected by its update sequence, only the flag changed.
  EXPECT_TRUE(lfs_usa_check(m.Page(0)));
  EXPECT_EQ(lfs_ld16(m.Page(1) + 48 + RA_FLAGS), RA_FLAG_CLEAN);

  MemLog none(kSize);
  Garbage(none.Page(0));
  lfs_io io2 = none.Io();
  EXPECT_EQ(logfile_mark_clean(&io2), -1);  // nothing to mark
  // Failing for lack of a valid page must leave the log untouched.
  EXPECT_EQ(none.writes, 0);

  MemLog failing(kSize);
  WriteRestartPage(failing.Page(0), s);
  WriteRestartPage(failing.Page(1), s);
  failing.fail_writes = true;
  lfs_io io3 = failing.Io();
  EXPECT_EQ(logfile_mark_clean(&io3), -1);
}

TEST(LfsReaderTest, EmptyErasesRecordsBeforeRestartPages) {
  // Filled with 0 so that a skipped byte shows up. The 65 pages after the restart pages are four
  // 64 KiB chunks plus one page, so the short last chunk is covered too.
  MemLog m(kSize + 3 * LFS_PAGE_SIZE, 0);
  lfs_io io = m.Io();
  ASSERT_EQ(logfile_empty(&io), 0);
  EXPECT_TRUE(lfs_all_ff(m.bytes.data(), m.bytes.size()));
  ASSERT_FALSE(m.write_log.empty());
  // "Empty" is judged by the restart pages alone, so they go last, in one write; an erase that
  // stops among the record pages then does not pass for an empty log.
  EXPECT_EQ(m.write_log.back(), std::make_pair(uint64_t{0}, 2 * LFS_PAGE_SIZE));
  EXPECT_EQ(m.flushes, 1);
  for (size_t i = 0; i + 1 < m.write_log.size(); i++) {
    EXPECT_GE(m.write_log[i].first, 2 * LFS_PAGE_SIZE);
    EXPECT_LE(m.write_log[i].second, 64u * 1024);
  }
  int code;
  EXPECT_EQ(State(m, &code), "empty");

  MemLog tiny(LFS_PAGE_SIZE);
  lfs_io io2 = tiny.Io();
  EXPECT_EQ(logfile_empty(&io2), -1);
  MemLog failing(kSize, 0);
  // The record pages need at least four writes of up to 64 KiB, so the second one fails while the
  // restart pages are still to come.
  failing.write_budget = 1;
  lfs_io io3 = failing.Io();
  EXPECT_EQ(logfile_empty(&io3), -1);
  EXPECT_EQ(failing.Page(0)[0], 0);  // restart pages untouched after a failure
}

}  // namespace
}  // namespace lfs_reader_test
