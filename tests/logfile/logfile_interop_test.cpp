// Logs written by our writer into the $LogFile of a real NTFS image: our
// reader classifies them as expected and ntfsrecover (an independent
// implementation, used as a black box) accepts their restart pages and
// parses their records.

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>

#include "fsck/journal/lfsw.h"
#include "fsck/journal/nl_log.h"
#include "fsck/logfile/lfs_reader.h"
#include "tests/support/test_support.h"

namespace {

using qm::testing::RunCommand;
using qm::testing::TempDir;

// The $LogFile of an image file, reached by pread/pwrite at its offset.
struct ImageLog {
  int fd = -1;
  uint64_t base = 0;
  uint64_t size = 0;

  static int Read(void* ctx, uint64_t off, void* buf, uint32_t len) {
    auto* l = static_cast<ImageLog*>(ctx);
    return pread(l->fd, buf, len, static_cast<off_t>(l->base + off)) == static_cast<ssize_t>(len) ? 0 : -1;
  }
  static int Write(void* ctx, uint64_t off, const void* buf, uint32_t len) {
    auto* l = static_cast<ImageLog*>(ctx);
    return pwrite(l->fd, buf, len, static_cast<off_t>(l->base + off)) == static_cast<ssize_t>(len) ? 0 : -1;
  }
  static int Flush(void* ctx) { return fsync(static_cast<ImageLog*>(ctx)->fd); }
  static void* Alloc(void*, uint64_t n) { return new uint8_t[n]; }
  static void Free(void*, void* p, uint64_t) { delete[] static_cast<uint8_t*>(p); }

  lfsw_io WIo() { return lfsw_io{this, Read, Write, Flush, Alloc, Free, nullptr}; }
  lfs_io RIo() { return lfs_io{this, Read, Write, Flush, size}; }
  std::string State() {
    char text[160];
    lfs_io io = RIo();
    int code = logfile_state(&io, text, sizeof text);
    return std::to_string(code) + " " + text;
  }
};

class LogfileInteropTest : public ::testing::Test {
 protected:
  void SetUp() override {
    img_ = dir_.Join("v.img");
    ASSERT_EQ(RunCommand({"truncate", "-s", "64M", img_}).exit_code, 0);
    auto mk = RunCommand({"mkntfs", "-F", "-Q", "-q", img_});
    ASSERT_EQ(mk.exit_code, 0) << mk.err;
    // The $LogFile runlist as ntfsinfo shows it: one run on a fresh volume.
    auto info = RunCommand({"ntfsinfo", "-v", "-i", "2", img_});
    ASSERT_EQ(info.exit_code, 0) << info.err;
    size_t at = info.out.find("Runlist:");
    ASSERT_NE(at, std::string::npos) << info.out;
    std::istringstream in(info.out.substr(at + 8));
    std::string vcn_h, lcn_h, len_h, vcn, lcn, len;
    in >> vcn_h >> lcn_h >> len_h >> vcn >> lcn >> len;
    ASSERT_EQ(vcn, "0x0") << info.out;
    std::string boot = qm::testing::ReadAt(img_, 0, 512);
    uint32_t cluster = static_cast<uint8_t>(boot[11]) | static_cast<uint8_t>(boot[12]) << 8;
    cluster *= static_cast<uint8_t>(boot[13]);
    log_.base = std::stoull(lcn, nullptr, 16) * cluster;
    log_.size = std::stoull(len, nullptr, 16) * cluster;
    log_.fd = open(img_.c_str(), O_RDWR);
    ASSERT_GE(log_.fd, 0);
  }
  void TearDown() override {
    if (log_.fd >= 0) close(log_.fd);
  }

  // ntfsrecover -f -n over the image: exit status and output.
  qm::testing::CommandResult Recover() { return RunCommand({"ntfsrecover", "-f", "-n", "-v", img_}); }

  // ntfsrecover takes our restart page and says whether the log is clean.
  // A 1.x log it walks and decodes; a 2.0 log it recognises as written by a
  // fast-restart system and leaves alone.
  // With `torn`, ntfsrecover may report the damaged page, and uses the other.
  qm::testing::CommandResult ExpectRecoverAccepts(int version, const std::string& state, bool torn = false) {
    auto r = Recover();
    EXPECT_NE(r.out.find("* Using initial restart page, syncing from 0x"), std::string::npos) << r.out << r.err;
    EXPECT_NE(r.out.find(", " + state + "\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Incomplete multi-sector"), std::string::npos) << r.out << r.err;
    if (!torn) {
      EXPECT_EQ(r.err.find("Incomplete multi-sector"), std::string::npos) << r.err;
    }
    if (version == 2) {
      EXPECT_NE(r.out.find("Fast restart mode detected"), std::string::npos) << r.out;
    } else {
      EXPECT_NE(r.out.find("RSTR in block 0"), std::string::npos) << r.out;
      EXPECT_NE(r.out.find("client_name            NTFS"), std::string::npos) << r.out;
      EXPECT_NE(r.out.find("checkpoint record"), std::string::npos) << r.out;
    }
    return r;
  }

  TempDir dir_;
  std::string img_;
  ImageLog log_;
};

TEST_F(LogfileInteropTest, FreshCleanLogsOfBothVersions) {
  for (int version : {1, 2}) {
    SCOPED_TRACE(version);
    lfsw_io io = log_.WIo();
    uint64_t cp = 0;
    ASSERT_EQ(logfile_format_io(&io, log_.size, 4096, 0, version, &cp, nullptr, nullptr), 0);
    EXPECT_EQ(log_.State(), "0 clean");
    lfs_io rio = log_.RIo();
    EXPECT_EQ(logfile_version(&rio), version);
    ExpectRecoverAccepts(version, "clean");
  }
}

TEST_F(LogfileInteropTest, LogInUseWithTransactionsAndWrapAround) {
  for (int version : {1, 2}) {
    SCOPED_TRACE(version);
    lfsw_io io = log_.WIo();
    lfsw_state w;
    ASSERT_EQ(lfsw_format(&w, &io, log_.size, version, version == 1 ? 1 : 0, 0), 0);
    uint64_t cp = 0;
    ASSERT_EQ(nl_clean_checkpoint(&w, nullptr, 4096, &cp), 0);
    // Enough transactions to go round the 2 MiB log more than once, each
    // record with redo and undo data and two LCNs.
    std::vector<uint8_t> redo(1024, 0x11), undo(1024, 0x22);
    uint8_t buf[4096];
    uint64_t first_of_last = 0;
    for (int t = 0; t < 1200; t++) {
      nl_tx tx;
      nl_tx_begin(&tx, &w, 24, buf, sizeof buf);
      nl_record rec{};
      rec.redo_op = LOG_InitializeFileRecordSegment;
      rec.undo_op = LOG_DeallocateFileRecordSegment;
      rec.target_attr = 24;
      rec.target_vcn = static_cast<uint64_t>(t);
      rec.lcn_count = 2;
      rec.lcns[0] = 100;
      rec.lcns[1] = 101;
      rec.target_block_size = 2;
      rec.redo_data = redo.data();
      rec.redo_len = 1024;
      rec.undo_data = undo.data();
      rec.undo_len = 1024;
      uint64_t lsn;
      ASSERT_EQ(nl_tx_log(&tx, &rec, &lsn), 0);
      ASSERT_EQ(nl_tx_end(&tx, &lsn), 0);
      first_of_last = tx.first_lsn;
      lfsw_set_base(&w, tx.first_lsn);
      if (t % 10 == 9) {
        ASSERT_EQ(lfsw_flush(&w, 0), 0);
      }
    }
    EXPECT_GE(w.seq, 2u);  // wrapped at least once
    ASSERT_EQ(nl_clean_checkpoint(&w, nullptr, 4096, &cp), 0);
    ASSERT_EQ(nl_mark_in_use(&w, cp, first_of_last), 0);
    lfsw_close(&w);
    EXPECT_EQ(log_.State(), "1 in use, nothing to replay");
    auto r = ExpectRecoverAccepts(version, "dirty");
    if (version == 1) {
      EXPECT_EQ(r.exit_code, 0) << r.err;
      EXPECT_NE(r.out.find("InitializeFileRecordSegment"), std::string::npos);
    }
  }
}

// ntfsrecover's simulated replay (-n) of logs in use.  It walks back from the
// newest record to the client's oldest LSN, and five shapes of log stop
// that walk, three of them as the format lays them out:
//   - the walk reaches the first record page of a log that never wrapped:
//     the page before it is the file's last page, never written (all 0xFF):
//     "Invalid block N";
//   - the newest page, kept only in a tail copy as every partial page is,
//     begins with the end of a record that began two pages before (the page
//     between holds no record end): the walk steps back from the tail
//     copy's own place instead of its home: "Could not wraparound";
//   - a home page before the newest one is torn (a power cut in the write
//     of a batch of pages, whose order within a flush is free): the walk
//     cannot step over it ("searchlikely() used for syncing"), where a
//     reader that goes forward by LSN ends the log before it;
//   - the tail copy written last is torn (a power cut in a flush of the
//     partial page, which writes that tail copy alone and leaves the
//     restart pages whole): "Invalid block", where a reader that ranks the
//     two tail copies takes the other one and ends the log there;
//   - the record it syncs from, the clean checkpoint's first one (104
//     bytes), begins at 0xfa8 or 0xfc0 of the newest page and ends in the
//     next: "Overlapping backward action" (its verbose output), and nothing
//     is played.
// Any other in-use log of ours is replayed: the same records placed so that
// the walk avoids those spots, a log that wrapped, records that cross the
// wrap, a log whose newest record is its checkpoint (as marking it in use
// leaves it) or a fuzzy checkpoint of the pages the session dirtied.  (mkntfs and ntfs-3g only ever leave a log empty, so they give no
// in-use log to compare with.)  The crash matrix counts these failures as
// expected; the rows here say where they come from.
TEST_F(LogfileInteropTest, RecoverReplaysLogsInUseExceptFiveShapes) {
  constexpr uint32_t kBig = 4096;  // a page chunk with its undo image: the record spans three pages
  struct Shape {
    const char* name;
    int before;     // transactions (and a clean checkpoint) ahead of the session; -1: until the log wraps
    std::vector<uint32_t> session;  // redo (= undo) bytes of each transaction of the session
    int newest;           // when not -1: the newest page lies this many pages after the session's first
    bool tear;            // the page before the newest is torn (a sector of it not written)
    const char* failure;  // ntfsrecover's complaint, or null when it replays the log
    bool fuzzy_last = false;   // the session ends with a fuzzy checkpoint of its pages
    bool garble_tail = false;  // the tail copy written last holds junk (a torn write)
    bool torn_restart = false; // a cut tore the restart area's last write in its first page
    uint32_t checkpoint_at = 0;  // when not 0: the last clean checkpoint begins at this offset of a page
  };
  const Shape kShapes[] = {
      {"fresh log, replay from the first record page", 0, {1000, 1000, 1000}, -1, false, "Invalid block"},
      {"replay from further in", 30, {1000, 1000, 1000}, -1, false, nullptr},
      {"wrapped, replay from the first record page", -1, {1000, 1000, 1000}, -1, false, nullptr},
      {"newest page begins with a three-page record's end", 30, {kBig, 100}, 2, false, "Could not wraparound"},
      {"three-page record, then full pages", 30, {kBig, 1000, 1000, 1000, 1000, 1000}, 5, false, nullptr},
      {"newest page begins with a two-page record's end", 30, {2500, 100}, 1, false, nullptr},
      {"torn page before the newest", 30, {1000, 1000, 1000, 1000, 1000, 1000, 1000, 1000}, 4, true,
       "searchlikely() used for syncing"},
      // The log as marking it in use leaves it before the first commit: its
      // newest record is the checkpoint, nothing to play.
      {"newest record the checkpoint", 30, {}, -1, false, nullptr},
      {"newest record a fuzzy checkpoint of the session's pages", 30, {1000, 1000, 1000}, -1, false, nullptr, true},
      {"newest tail copy torn", 30, {1000, 1000, 1000}, -1, false, "Invalid block", false, true},
      // A torn restart page changes nothing of the above: the other one is
      // used, and the complaint about the torn one goes to standard error,
      // after the replay's last line.
      {"restart page 0 torn, newest page begins with a three-page record's end", 30, {kBig, 100}, 2, false,
       "Could not wraparound", false, false, true},
      {"restart page 0 torn", 30, {1000, 1000, 1000}, -1, false, nullptr, false, false, true},
      // The clean checkpoint's first record (104 bytes) begins near the end
      // of the newest page and ends in the next: the walk plays nothing.
      // Where it begins earlier, so that the checkpoint record itself is the
      // one that crosses the page end, the log is replayed.
      {"checkpoint at 0xfa8 of the newest page", 30, {}, -1, false, "Overlapping backward action", false, false, false,
       0xFA8},
      {"checkpoint at 0xfc0 of the newest page", 30, {}, -1, false, "Overlapping backward action", false, false, false,
       0xFC0},
      {"checkpoint at 0xf40, its restart record across the page end", 30, {}, -1, false, nullptr, false, false, false,
       0xF40},
  };
  std::vector<uint8_t> redo(kBig, 0x11), undo(kBig, 0x22), ff(4096, 0xFF);
  std::vector<uint8_t> buf(3 * kBig);
  for (const Shape& shape : kShapes) {
    SCOPED_TRACE(shape.name);
    for (uint64_t off = 0; off < log_.size; off += ff.size()) {
      ASSERT_EQ(ImageLog::Write(&log_, off, ff.data(), static_cast<uint32_t>(ff.size())), 0);
    }
    lfsw_io io = log_.WIo();
    lfsw_state w;
    ASSERT_EQ(lfsw_format(&w, &io, log_.size, 1, 1, 0), 0);
    uint64_t cp = 0;
    ASSERT_EQ(nl_clean_checkpoint(&w, nullptr, 4096, &cp), 0);
    uint64_t vcn = 0;
    // One transaction: an UpdateNonResidentValue of `len` bytes (its undo
    // image `undo_len` bytes, the same when 0), as the journal logs a
    // metadata page chunk; the page where its record begins.
    auto transaction = [&](uint32_t len, uint64_t* first_page, uint32_t undo_len = 0) {
      nl_tx tx;
      nl_tx_begin(&tx, &w, 24, buf.data(), static_cast<uint32_t>(buf.size()));
      nl_record rec{};
      rec.redo_op = LOG_UpdateNonresidentValue;
      rec.undo_op = LOG_UpdateNonresidentValue;
      rec.target_attr = 24;
      rec.target_vcn = vcn++;
      rec.lcn_count = 1;
      rec.lcns[0] = 0x25;
      rec.redo_data = redo.data();
      rec.redo_len = len;
      rec.undo_data = undo.data();
      rec.undo_len = undo_len != 0 ? undo_len : len;
      if (first_page != nullptr) *first_page = lfsw_lsn_off(&w, lfsw_next_lsn(&w)) / 4096;
      uint64_t lsn;
      int rc = nl_tx_log(&tx, &rec, &lsn);
      if (rc == 0) rc = nl_tx_end(&tx, &lsn);
      if (rc == 0) rc = lfsw_flush(&w, 0);
      lfsw_set_base(&w, tx.first_lsn);
      return rc;
    };
    auto in_page = [&] { return static_cast<uint32_t>(lfsw_lsn_off(&w, lfsw_next_lsn(&w)) % 4096); };
    if (shape.before != 0) {
      for (int t = 0; shape.before < 0 ? w.seq == 1 : t < shape.before; t++) ASSERT_EQ(transaction(1000, nullptr), 0);
      if (shape.checkpoint_at != 0) {
        // What a transaction takes beyond its images (measured with two
        // 8-byte ones), then transactions sized to end where the checkpoint
        // is wanted, or moving on to the next page when too little is left.
        const uint32_t at = in_page();
        ASSERT_EQ(transaction(8, nullptr), 0);
        ASSERT_GT(in_page(), at) << "a page end was crossed";
        const uint32_t fixed = in_page() - at - 16;
        for (int t = 0; t < 8 && in_page() != shape.checkpoint_at; t++) {
          const uint32_t now = in_page();
          const uint32_t gap = shape.checkpoint_at > now ? shape.checkpoint_at - now : 0;
          if (gap >= fixed + 16) {
            const uint32_t images = gap - fixed;  // a multiple of 8, split between redo and undo
            const uint32_t redo_len = images / 16 * 8;
            ASSERT_EQ(transaction(redo_len, nullptr, images - redo_len), 0);
          } else {
            ASSERT_EQ(transaction(1000, nullptr), 0);
          }
        }
        ASSERT_EQ(in_page(), shape.checkpoint_at);
      }
      ASSERT_EQ(nl_clean_checkpoint(&w, nullptr, 4096, &cp), 0);
    }
    ASSERT_EQ(nl_mark_in_use_last(&w), 0);
    std::vector<uint8_t> in_use_restart(8192);
    ASSERT_EQ(ImageLog::Read(&log_, 0, in_use_restart.data(), 8192), 0);
    uint64_t first_page = 0;
    const uint64_t session_first = lfsw_next_lsn(&w);
    for (size_t k = 0; k < shape.session.size(); k++) {
      ASSERT_EQ(transaction(shape.session[k], k == 0 ? &first_page : nullptr), 0);
    }
    if (shape.fuzzy_last) {
      // One open attribute and a dirty page entry per transaction of the
      // session, as old as the session's first record.
      const uint64_t oldest = session_first;
      std::vector<uint8_t> open_attrs(24 + 40), dirty(24 + 40 * shape.session.size());
      open_attrs[0] = 40;
      open_attrs[2] = open_attrs[4] = 1;
      std::memset(open_attrs.data() + 24, 0xFF, 4);
      open_attrs[24 + 8] = 0x80;  // $DATA
      open_attrs[24 + 12] = 1;
      open_attrs[24 + 16] = 5;
      dirty[0] = 40;
      dirty[2] = dirty[4] = static_cast<uint8_t>(shape.session.size());
      for (size_t e = 0; e < shape.session.size(); e++) {
        uint8_t* d = dirty.data() + 24 + 40 * e;
        std::memset(d, 0xFF, 4);
        d[4] = 24;     // target attribute
        d[9] = 0x10;   // 4096 bytes
        d[12] = 1;     // one LCN
        d[16] = static_cast<uint8_t>(e);
        std::memcpy(d + 24, &oldest, 8);
        d[32] = 0x25;
      }
      const nl_tables tables{open_attrs.data(), static_cast<uint32_t>(open_attrs.size()), nullptr, 0, dirty.data(),
                             static_cast<uint32_t>(dirty.size())};
      std::vector<uint8_t> work(8192);
      uint64_t lsn = 0;
      ASSERT_EQ(nl_checkpoint(&w, nullptr, 4096, &tables, oldest, work.data(), static_cast<uint32_t>(work.size()), &lsn),
                0);
    }
    if (shape.newest >= 0) {
      ASSERT_EQ(w.page_no, first_page + static_cast<uint64_t>(shape.newest));
    }
    if (shape.torn_restart) {
      // The restart area written again at the end of the session (as a
      // checkpoint round does), torn in its first page: that page's first
      // sector still holds the area written at the start, the others the
      // new one; the second page was not written yet.
      ASSERT_EQ(nl_mark_in_use_last(&w), 0);
      ASSERT_EQ(ImageLog::Write(&log_, 0, in_use_restart.data(), 512), 0);
      ASSERT_EQ(ImageLog::Write(&log_, 4096, in_use_restart.data() + 4096, 4096), 0);
    }
    const uint64_t newest = w.page_no;
    const uint64_t last_tail = w.tail_toggle != 0 ? 2 : 3;  // the toggle names the next one
    lfsw_close(&w);
    if (shape.tear) {
      // The last sector of the page before the newest one still as it was
      // before the page was written (0xFF): its update sequence fails.
      const uint16_t old = 0xFFFF;
      ASSERT_EQ(ImageLog::Write(&log_, (newest - 1) * 4096 + 4094, &old, 2), 0);
    }
    if (shape.garble_tail) {
      const std::vector<uint8_t> junk(4096, 0x5A);
      ASSERT_EQ(ImageLog::Write(&log_, last_tail * 4096, junk.data(), 4096), 0);
    }
    EXPECT_EQ(log_.State().substr(0, 2), shape.session.empty() ? "1 " : "2 ");
    auto r = RunCommand({"ntfsrecover", "-n", img_});
    if (shape.torn_restart) {
      EXPECT_NE(log_.State().find("; one restart page torn, the other used"), std::string::npos) << log_.State();
      EXPECT_NE(r.err.find("Incomplete multi-sector transfer"), std::string::npos) << r.err;
    }
    // Its quiet output may name no cause when the replay played nothing;
    // the verbose one says where it stopped.
    if (r.exit_code != 0 && r.out.find("after playing 0 actions") != std::string::npos &&
        r.out.find("** ") == std::string::npos) {
      r.out += RunCommand({"ntfsrecover", "-n", "-v", img_}).out;
    }
    if (shape.failure == nullptr) {
      EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
      EXPECT_NE(r.out.find("Sync simulation successful"), std::string::npos) << r.out << r.err;
    } else {
      EXPECT_NE(r.exit_code, 0) << r.out << r.err;
      EXPECT_NE((r.out + r.err).find(shape.failure), std::string::npos) << r.out << r.err;
    }
  }
}

TEST_F(LogfileInteropTest, TornRestartPages) {
  lfsw_io io = log_.WIo();
  ASSERT_EQ(logfile_format_io(&io, log_.size, 4096, 0, 1, nullptr, nullptr, nullptr), 0);
  // Tear a sector of page 1: page 0 is used, and says so.
  uint8_t b = 0;
  ASSERT_EQ(pread(log_.fd, &b, 1, static_cast<off_t>(log_.base + 4096 + 1023)), 1);
  b ^= 0xFF;
  ASSERT_EQ(pwrite(log_.fd, &b, 1, static_cast<off_t>(log_.base + 4096 + 1023)), 1);
  EXPECT_EQ(log_.State(), "0 clean; one restart page torn, the other used");
  lfs_io rio = log_.RIo();
  EXPECT_EQ(logfile_one_restart(&rio), 1);
  ExpectRecoverAccepts(1, "clean", true);
  // Tear page 0 too: nothing usable is left, and our writer will not open it.
  ASSERT_EQ(pread(log_.fd, &b, 1, static_cast<off_t>(log_.base + 2047)), 1);
  b ^= 0xFF;
  ASSERT_EQ(pwrite(log_.fd, &b, 1, static_cast<off_t>(log_.base + 2047)), 1);
  EXPECT_EQ(log_.State(), "3 no valid restart page");
  lfsw_state w;
  EXPECT_EQ(lfsw_open(&w, &io, log_.size, nullptr, 0), LFSW_EUNUSABLE);
  lfsw_close(&w);
}

}  // namespace

