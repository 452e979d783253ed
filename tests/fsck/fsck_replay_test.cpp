// Replay of logs in use, written by our log writer into a real volume the
// way the driver's journal leaves them after a crash: the records are on
// disk, the changes they describe only partly.  fsck_quillmere runs as a
// child process; ntfsrecover (an independent implementation, a black box)
// reads the same log; ntfscat reads the files afterwards.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "fsck/fsck_check.h"
#include "fsck/fsck_replay.h"
#include "fsck/logfile/lfs_format.h"
#include "fsck/testing/fsck_test_host.h"
#include "platform/blockdev/testing/crash_device.h"
#include "platform/blockdev/testing/test_device.h"
#include "tests/fsck/fsck_image_util.h"
#include "tests/fsck/image_journal.h"
#include "tests/module/mount_util.h"
#include "tests/support/test_support.h"

namespace fsck_test {
namespace {

using nl_test::Op;

// Open attribute table offsets of the scenario.
constexpr uint16_t kMft = 24, kData = 64, kBitmap = 104;

void Discard(void*, const char*) {}

bool Has(const std::string& s, const std::string& what) { return s.find(what) != std::string::npos; }

std::string Cat(const std::string& img, const std::string& path) {
  auto r = qm::testing::RunCommand({"ntfscat", "-f", img, path});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return r.out;
}

// The log state code and text, as the checker reads them.
std::string LogState(const std::string& img) {
  fsck_volume vol;
  std::string out = "unopened";
  if (fsck_vol_open(&vol, img.c_str(), 1) == 0 && fsck_vol_load(&vol) == 0) {
    char text[96];
    int code = fsck_logfile_state(&vol, text, sizeof text);
    out = std::to_string(code) + " " + text;
  }
  fsck_vol_close(&vol);
  return out;
}

uint16_t VolumeFlags(const std::string& img) {
  fsck_volume vol;
  uint16_t flags = 0xFFFF;
  if (fsck_vol_open(&vol, img.c_str(), 1) == 0 && fsck_vol_load(&vol) == 0) flags = vol.volume_flags;
  fsck_vol_close(&vol);
  return flags;
}

// The resident unnamed $DATA of a record: its offset and value offset.
void ResidentData(const std::vector<uint8_t>& rec, uint32_t* at, uint32_t* value) {
  const uint8_t* a = fsck_attr_find(rec.data(), rec.size(), AT_DATA);
  ASSERT_NE(a, nullptr);
  ASSERT_FALSE(fsck_attr_nonres(a));
  *at = static_cast<uint32_t>(a - rec.data());
  *value = fsck_attr_value_ofs(a);
}

fsck_runlist DataRuns(ImageJournal& j, uint64_t record) {
  fsck_runlist rl;
  std::vector<uint8_t> rec = j.Record(record);
  const uint8_t* a = fsck_attr_find(rec.data(), rec.size(), AT_DATA);
  EXPECT_NE(a, nullptr);
  EXPECT_EQ(fsck_rl_decode(a, &rl), 0);
  return rl;
}

// UpdateResidentValue of a record's resident $DATA: redo `after`, undo `before`.
Op ResidentUpdate(ImageJournal& j, uint64_t record, const std::string& before, const std::string& after) {
  std::vector<uint8_t> rec = j.Record(record);
  uint32_t at = 0, value = 0;
  ResidentData(rec, &at, &value);
  Op op;
  op.redo_op = LOG_UpdateResidentValue;
  op.undo_op = LOG_UpdateResidentValue;
  op.target_attr = kMft;
  op.record_ofs = static_cast<uint16_t>(at);
  op.attr_ofs = static_cast<uint16_t>(value);
  op.redo.assign(after.begin(), after.end());
  op.undo.assign(before.begin(), before.end());
  j.AimAtRecord(&op, record);
  return op;
}

// The same change logged the way the driver's journal logs a record it
// captures: InitializeFileRecordSegment with the whole record, new (redo)
// and old (undo), so that even a torn home write can be redone.
Op WholeRecordUpdate(ImageJournal& j, uint64_t record, const std::string& after) {
  Op op = ResidentUpdate(j, record, "", after);  // where the value lies
  op.redo_op = LOG_InitializeFileRecordSegment;
  op.undo_op = LOG_InitializeFileRecordSegment;
  op.undo = j.Record(record);
  op.redo = op.undo;
  std::memcpy(op.redo.data() + op.record_ofs + op.attr_ofs, after.data(), after.size());
  op.record_ofs = 0;
  op.attr_ofs = 0;
  return op;
}

Op Forget() { return Op{LOG_ForgetTransaction, LOG_CompensationLogRecord, 24}; }

// What the scenario changed, to check after a replay.
struct Scenario {
  std::string hello_before, hello_after;  // committed: redone
  std::string small_before;               // unfinished with undo, written home: undone
  std::string data_before;                // unfinished with undo (bytes 0..15, home) and without (4096..4111)
  uint64_t small_record = 0;
};

// The scenario, on a copy of plain.img:
//   tx 0x18  committed: hello.txt's resident data rewritten (UpdateResidentValue),
//            and the $Bitmap bit of dir/data.bin's first cluster set
//            (SetBitsInNonresidentBitMap) whose home write was lost: the
//            bit is clear on disk;
//   tx 0x40  unfinished, with undo: dir/data.bin bytes 0..15 (UpdateNonresidentValue),
//            the new bytes already home;
//   tx 0x68  unfinished, without undo: dir/data.bin bytes 4096..4111, not home;
//   tx 0x90  unfinished, with undo: dir/small.txt's data, its record written
//            home with the new bytes and the record's LSN.
// With `whole_records` the two record changes are logged as whole records.
Scenario Build(const std::string& img, bool whole_records = false) {
  Scenario s;
  s.hello_before = Cat(img, "hello.txt");
  s.hello_after = "HELLO, WORLD\n";
  s.small_before = Cat(img, "dir/small.txt");
  s.data_before = Cat(img, "dir/data.bin");
  int64_t hello = RecordOf(img, "hello.txt"), small = RecordOf(img, "dir/small.txt");
  int64_t data = RecordOf(img, "dir/data.bin");
  EXPECT_GT(hello, 15);
  EXPECT_GT(small, 15);
  EXPECT_GT(data, 15);
  EXPECT_EQ(s.hello_before.size(), s.hello_after.size());
  s.small_record = static_cast<uint64_t>(small);

  ImageJournal j(img);
  fsck_volume* vol = j.vol();
  j.OpenAttribute(kMft, 0x0001000000000000ull, AT_DATA);
  j.OpenAttribute(kData, static_cast<uint64_t>(data), AT_DATA);
  j.OpenAttribute(kBitmap, 6, AT_DATA);

  Op hello_op = whole_records ? WholeRecordUpdate(j, static_cast<uint64_t>(hello), s.hello_after)
                              : ResidentUpdate(j, static_cast<uint64_t>(hello), s.hello_before, s.hello_after);
  uint64_t a1 = j.writer().Log(hello_op, 0x18, 0, 0);
  fsck_runlist data_rl = DataRuns(j, static_cast<uint64_t>(data));
  fsck_runlist bitmap_rl = DataRuns(j, 6);
  uint64_t bit = static_cast<uint64_t>(data_rl.runs[0].lcn);
  Op setbits;
  setbits.redo_op = LOG_SetBitsInNonresidentBitMap;
  setbits.undo_op = LOG_ClearBitsInNonresidentBitMap;
  setbits.target_attr = kBitmap;
  j.AimAtData(&setbits, bitmap_rl, bit / 8);
  setbits.attr_ofs = 0;
  setbits.redo.assign(8, 0);
  lfs_st32(setbits.redo.data(), static_cast<uint32_t>((bit / 8) % vol->cluster_size * 8 + bit % 8));
  lfs_st32(setbits.redo.data() + 4, 1);
  setbits.undo = setbits.redo;
  uint64_t a2 = j.writer().Log(setbits, 0x18, a1, a1);
  j.writer().Log(Forget(), 0x18, a2, 0);
  uint8_t byte = 0;
  int64_t pos = bitmap_rl.runs[0].lcn * vol->cluster_size + static_cast<int64_t>(bit / 8);
  EXPECT_EQ(fsck_dev_read(vol, pos, &byte, 1), 0);
  byte = static_cast<uint8_t>(byte & ~(1u << (bit % 8)));
  EXPECT_EQ(fsck_dev_write(vol, pos, &byte, 1), 0);

  Op x;
  x.redo_op = LOG_UpdateNonresidentValue;
  x.undo_op = LOG_UpdateNonresidentValue;
  x.target_attr = kData;
  j.AimAtData(&x, data_rl, 0);
  x.redo.assign(16, 'X');
  x.undo.assign(s.data_before.begin(), s.data_before.begin() + 16);
  j.writer().Log(x, 0x40, 0, 0);
  EXPECT_EQ(fsck_dev_write(vol, data_rl.runs[0].lcn * vol->cluster_size, x.redo.data(), 16), 0);

  Op y = x;
  y.undo_op = LOG_Noop;
  y.undo.clear();
  j.AimAtData(&y, data_rl, 4096);
  y.redo.assign(16, 'Y');
  j.writer().Log(y, 0x68, 0, 0);

  std::string small_after = "SMALL\n";
  Op sm = whole_records ? WholeRecordUpdate(j, s.small_record, small_after)
                        : ResidentUpdate(j, s.small_record, s.small_before, small_after);
  uint64_t b1 = j.writer().Log(sm, 0x90, 0, 0);
  std::vector<uint8_t> srec = j.Record(s.small_record);
  uint32_t at = 0, value = 0;
  ResidentData(srec, &at, &value);
  std::memcpy(srec.data() + at + value, small_after.data(), small_after.size());
  j.WriteRecordHome(s.small_record, srec, b1);

  fsck_rl_free(&data_rl);
  fsck_rl_free(&bitmap_rl);
  j.Finish();
  return s;
}

// After a replay that settled the log: every change where it belongs, the
// log clean (or emptied), the volume clean and consistent.
void ExpectReplayed(const std::string& img, const Scenario& s) {
  EXPECT_EQ(Cat(img, "hello.txt"), s.hello_after);
  EXPECT_EQ(Cat(img, "dir/small.txt"), s.small_before);
  EXPECT_EQ(Cat(img, "dir/data.bin"), s.data_before);
  Result r = Fsck({"-n", "-f", img});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(Has(r.out, "** The volume appears to be consistent.\n")) << r.out;
}

class FsckReplayTest : public testing::Test {
 protected:
  void SetUp() override {
    try {
      img_ = qm::testing::ScratchImage("plain", dir_);
    } catch (const std::exception& e) {
      GTEST_SKIP() << e.what();
    }
  }
  qm::testing::TempDir dir_;
  std::string img_;
};

TEST_F(FsckReplayTest, DumpShowsTheAnalysisAndADryPassAndWritesNothing) {
  Build(img_);
  std::string before = Sha256(img_);
  Result r = Fsck({"-J", img_});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(Sha256(img_), before);
  for (const char* line : {
           "** $LogFile analysis: complete\n",
           "checkpoint 1.0 start 0x",
           "op UpdateResidentValue 2\n",
           "op UpdateNonresidentValue 2\n",
           "op SetBitsInNonresidentBitMap 1\n",
           "op OpenNonresidentAttribute 3\n",
           "type 0x80 mft 0 (walk)\n",
           "transactions 4 unfinished 3\n",
           "unfinished tid 0x40 records 1 (1 with undo) 0x",
           "unfinished tid 0x68 records 1 (0 with undo) 0x",
           "skipped 0 (not dirty), 1 (page newer)\n",
           "redo UpdateResidentValue 1\nredo UpdateNonresidentValue 1\nredo SetBitsInNonresidentBitMap 1\n",
           "cut off: 1 unfinished transaction(s) without undo left out (1 records)\n",
           "undo: 2 unfinished transaction(s)\nundo UpdateResidentValue 1\nundo UpdateNonresidentValue 1\n",
       }) {
    EXPECT_TRUE(Has(r.out, line)) << line << "\n" << r.out;
  }
  EXPECT_EQ(r.out.find("** $LogFile: "), std::string::npos) << "-J does not print the state line";
}

// ntfsrecover, reading the same log on its own, finds the same client
// records after the checkpoint: same LSNs, transactions and operations.
TEST_F(FsckReplayTest, NtfsrecoverFindsTheSameRecords) {
  Build(img_);
  std::set<std::tuple<uint64_t, uint32_t, uint16_t>> ours, theirs;
  {
    fsck_volume vol;
    ASSERT_EQ(fsck_vol_open(&vol, img_.c_str(), 1), 0);
    ASSERT_EQ(fsck_vol_load(&vol), 0);
    fsck_log_access log;
    ASSERT_EQ(fsck_log_access_open(&vol, &log), 0);
    lfs_analysis a;
    char text[96];
    ASSERT_EQ(lfs_analyse(&log.io, &a, text, sizeof text), LFS_STATE_REPLAY);
    EXPECT_FALSE(a.failed) << a.error;
    for (const lfs_walked_record& w : a.records) {
      if (w.type == LFS_RECORD_CLIENT && w.lsn > a.reader.restart_lsn)
        ours.emplace(w.lsn, w.transaction_id, w.redo_op);
    }
    lfs_analysis_free(&a);
    fsck_log_access_close(&log);
    fsck_vol_close(&vol);
  }
  auto r = qm::testing::RunCommand({"ntfsrecover", "-f", "-n", "-vv", img_});
  // One block per record: this_lsn, record_type, transaction_id, redo_operation.
  std::istringstream in(r.out);
  std::string line;
  uint64_t lsn = 0;
  uint32_t type = 0, tx = 0;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string key, value;
    f >> key >> value;
    if (key == "this_lsn") lsn = std::stoull(value, nullptr, 16);
    if (key == "record_type") type = static_cast<uint32_t>(std::stoul(value, nullptr, 16));
    if (key == "transaction_id") tx = static_cast<uint32_t>(std::stoul(value, nullptr, 16));
    if (key == "redo_operation" && type == LFS_RECORD_CLIENT && lsn != 0)
      theirs.emplace(lsn, tx, static_cast<uint16_t>(std::stoul(value, nullptr, 16)));
  }
  EXPECT_EQ(ours.size(), 9u);
  for (auto& t : ours) {
    EXPECT_TRUE(theirs.count(t)) << "ntfsrecover does not see 0x" << std::hex << std::get<0>(t);
  }
  for (auto& t : theirs) {
    EXPECT_TRUE(ours.count(t)) << "we do not see 0x" << std::hex << std::get<0>(t);
  }
}

// Each writing mode replays the scenario; the journal kinds also settle the
// log, the replay kind leaves it for its caller.
TEST_F(FsckReplayTest, WritingModesReplayCommittedAndUndoUnfinished) {
  Scenario s = Build(img_);
  std::string base = img_ + ".base";
  CopyFile(img_, base);
  struct Row {
    const char* mode;
    std::vector<const char*> lines;
    const char* log_after;
  } rows[] = {
      {"-y", {"** $LogFile marked clean (replayed).\n", "** $LogFile emptied.\n", "** Volume marked clean.\n"},
       "0 empty"},
      {"-p", {"** $LogFile emptied.\n"}, "0 empty"},
      {"-j", {"** $LogFile marked clean (replayed).\n", "** $LogFile emptied.\n", "** Volume marked clean.\n"},
       "0 empty"},
      {"-a", {"** $LogFile marked clean (replayed).\n", "** $LogFile emptied.\n"}, "0 empty"},
      // The replay kind leaves the log to its caller; the pages it changed
      // carry newer LSNs, so a later replay skips them.
      {"-R", {"** The volume is consistent.\n"}, nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.mode);
    CopyFile(base, img_);
    Result r = Fsck({row.mode, img_});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    for (const char* line : row.lines) EXPECT_TRUE(Has(r.out, line)) << line << "\n" << r.out;
    ExpectReplayed(img_, s);
    EXPECT_EQ(VolumeFlags(img_) & 1, 0);
    if (row.log_after != nullptr) {
      EXPECT_EQ(LogState(img_), row.log_after);
    } else {
      EXPECT_EQ(LogState(img_).substr(0, 2), "2 ");
      // Again: nothing left to redo; the unfinished ones are undone again.
      r = Fsck({"-R", img_});
      EXPECT_EQ(r.status, 0) << r.out << r.err;
      EXPECT_TRUE(Has(r.out, "skipped 0 (not dirty), 3 (page newer)\n")) << r.out;
      ExpectReplayed(img_, s);
    }
  }
}

// A log to replay on a volume whose $MFT record 0 or $Volume is torn in $MFT
// (a cut earlier run): -y copies the record back from $MFTMirr before the
// replay writes anything, then replays, and the volume checks consistent.
TEST_F(FsckReplayTest, ATornSystemRecordIsCopiedBackBeforeTheReplay) {
  Scenario s = Build(img_);
  std::string base = img_ + ".base";
  CopyFile(img_, base);
  struct Row {
    const char* record;
    const char* line;
  } rows[] = {
      {"0", "** Copied $MFT record 0 from $MFTMirr to $MFT.\n"},
      {"3", "** Copied $Volume from $MFTMirr to $MFT.\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string("record ") + row.record);
    CopyFile(base, img_);
    ASSERT_EQ(qm::testing::RunCommand({qm::testing::ForgePath(), "tear", img_, row.record}).exit_code, 0);
    Result r = Fsck({"-y", img_});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    size_t copied = r.out.find(row.line), replayed = r.out.find("** $LogFile marked clean (replayed).\n");
    EXPECT_NE(copied, std::string::npos) << r.out;
    EXPECT_NE(replayed, std::string::npos) << r.out;
    EXPECT_LT(copied, replayed) << r.out;
    ExpectReplayed(img_, s);
    EXPECT_EQ(VolumeFlags(img_) & 1, 0);
    EXPECT_EQ(Fsck({"-n", "-f", img_}).status, 0);
  }
}

// Cut a full -y run at every flush in turn (the process ends there, as in a
// power loss after the flush), then run -y again: it ends with 0 and the
// volume is the replayed one.
TEST_F(FsckReplayTest, EveryFlushOfARepairCanBeCutAndResumed) {
  Scenario s = Build(img_);
  std::string base = img_ + ".base";
  CopyFile(img_, base);
  int cuts = 0;
  for (int n = 1; n < 100; n++) {
    SCOPED_TRACE(n);
    CopyFile(base, img_);
    Result r = fsck_test::Run({"env", "QUILLMERE_FLUSH_STOP=" + std::to_string(n), FSCK_QUILLMERE_BIN, "-y", img_});
    if (r.status != 99) {
      EXPECT_EQ(r.status, 0) << r.out << r.err;  // the run needs fewer flushes than n
      break;
    }
    cuts++;
    r = Fsck({"-y", img_});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    ExpectReplayed(img_, s);
    EXPECT_EQ(VolumeFlags(img_) & 1, 0);
    EXPECT_EQ(LogState(img_).substr(0, 2), "0 ");
  }
  EXPECT_GE(cuts, 5);
}

// The same run through the library over a device that loses power at each
// flush in turn: the writes since the previous flush are lost, kept in part,
// or torn at sector granularity.  A second run ends with 0 and the volume is
// the replayed one.  (The record changes are logged as whole records, as the
// driver's journal logs them: a record torn on its way home is then redone
// from the log.  $Volume's own record torn in $MFT, as the dirty flag is set
// or cleared, still has a whole $MFTMirr copy: the next run copies that back
// before it replays.)
TEST_F(FsckReplayTest, PowerLossAtEveryFlushWithTornWrites) {
  Scenario s = Build(img_, /*whole_records=*/true);
  std::string image = qm::testing::ReadFile(img_);
  std::vector<uint8_t> bytes(image.begin(), image.end());
  auto check = [](qm::blockdev::BlockDevice* dev, char mode) {
    return quillmere_check(fsck_test_host_ctx(dev), fsck_test_host_io, fsck_test_host_flush, dev->Size(), 512, "vol",
                           mode, 0, Discard, nullptr);
  };
  // A full run on a device that records its calls: which writes each flush
  // makes durable.
  std::vector<std::vector<qm::blockdev::TestDevice::Op>> pending_at_flush;
  uint64_t volume_record_at = 0, record_size = 0;
  {
    qm::blockdev::MemoryDevice media(bytes);
    qm::blockdev::TestDevice dev(&media);
    ASSERT_EQ(check(&dev, 'y'), 0);
    std::vector<qm::blockdev::TestDevice::Op> since;
    for (const auto& op : dev.ops()) {
      if (op.kind == qm::blockdev::TestDevice::kWrite) since.push_back(op);
      if (op.kind == qm::blockdev::TestDevice::kFlush) {
        pending_at_flush.push_back(since);
        since.clear();
      }
    }
    fsck_volume vol;
    ASSERT_EQ(fsck_vol_open_host(&vol, fsck_test_host_ctx(&media), fsck_test_host_io, nullptr, media.Size(), 512, 1),
              0);
    ASSERT_EQ(fsck_vol_load(&vol), 0);
    record_size = vol.record_size;
    volume_record_at = static_cast<uint64_t>(vol.mft_lcn) * vol.cluster_size + 3 * record_size;
    fsck_vol_close(&vol);
  }
  ASSERT_GE(pending_at_flush.size(), 5u);
  auto volume_record_only = [&](const std::vector<qm::blockdev::TestDevice::Op>& writes) {
    for (const auto& w : writes) {
      if (w.offset + w.length <= volume_record_at || w.offset >= volume_record_at + record_size) return false;
    }
    return !writes.empty();
  };
  // The run sets the dirty flag before its first write and clears it after
  // its last: at those flushes $Volume's record in $MFT is all that is in
  // flight, and a tear leaves it torn.
  EXPECT_GE(std::count_if(pending_at_flush.begin(), pending_at_flush.end(), volume_record_only), 2);
  const qm::blockdev::CrashPolicy policies[] = {
      qm::blockdev::CrashPolicy::Drop(), qm::blockdev::CrashPolicy::Tear(0, 11),
      qm::blockdev::CrashPolicy::Tear(1, 23), qm::blockdev::CrashPolicy::Random(37)};
  // Every other flush unless the whole sweep was asked for.
  for (const uint64_t n : qm::testing::SweepPoints(pending_at_flush.size(), 2)) {
    for (const auto& policy : policies) {
      SCOPED_TRACE(testing::Message() << "flush " << n << " policy " << static_cast<int>(policy.kind) << "/"
                                      << policy.keep);
      qm::blockdev::MemoryDevice media(bytes);
      {
        qm::blockdev::CrashDevice dev(&media);
        dev.CrashAtFlush(n, policy);
        check(&dev, 'y');
        EXPECT_TRUE(dev.crashed());
      }
      EXPECT_EQ(check(&media, 'y'), 0);
      EXPECT_EQ(check(&media, 'n'), 0);
      std::string out(media.bytes().begin(), media.bytes().end());
      {
        FILE* f = std::fopen(img_.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fwrite(out.data(), 1, out.size(), f);
        std::fclose(f);
      }
      ExpectReplayed(img_, s);
    }
  }
}

// A clean log with one restart page torn (a power cut while the log was
// being closed): -y writes it anew, so that ntfs-3g, which does not write to
// a volume whose log has a torn restart page, takes the volume again.
TEST_F(FsckReplayTest, ATornRestartPageOfACleanLogIsWrittenAnew) {
  for (const char* page : {"0", "1"}) {
    SCOPED_TRACE(std::string("torn restart page ") + page);
    std::string img = img_ + "." + page;
    CopyFile(img_, img);
    ASSERT_EQ(qm::testing::RunCommand({qm::testing::ForgePath(), "log", img, "clean", "--torn-page", page}).exit_code, 0);
    ASSERT_EQ(qm::testing::RunCommand({qm::testing::ForgePath(), "set-dirty", img}).exit_code, 0);
    EXPECT_EQ(LogState(img), "0 clean; one restart page torn, the other used");
    Result r = Fsck({"-y", img});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(Has(r.out, "** $LogFile had a torn restart page; emptied.\n")) << r.out;
    EXPECT_TRUE(Has(r.out, "** $LogFile: new LFS 1.1 log, clean checkpoint at 0x")) << r.out;
    EXPECT_EQ(LogState(img), "0 clean");
    auto fix = qm::testing::RunCommand({"ntfsfix", "-n", img});
    EXPECT_EQ(fix.exit_code, 0) << fix.out << fix.err;
    r = Fsck({"-n", "-f", img});
    EXPECT_EQ(r.status, 0) << r.out;
  }
}

// The driver's journal logs an index block whole, as a byte write of the
// block: a home write of it torn between sectors is redone from that image,
// whatever the torn one holds.  A byte write of part of a torn block is not
// (the rest of the block would stay torn).
TEST_F(FsckReplayTest, ATornIndexBlockLoggedWholeIsRedone) {
  std::string base = img_ + ".base";
  CopyFile(img_, base);
  const std::string hello = Cat(img_, "hello.txt");
  constexpr uint16_t kRootIndex = 144;
  const struct {
    const char* what;
    bool whole;
  } cases[] = {{"the whole block", true}, {"its first 512 bytes", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CopyFile(base, img_);
    {
      ImageJournal j(img_);
      fsck_volume* vol = j.vol();
      std::vector<uint8_t> root = j.Record(5);
      const uint8_t* a = fsck_attr_next(root.data(), root.size(), nullptr);  // $I30's allocation
      while (a != nullptr && fsck_attr_type(a) != AT_INDEX_ALLOCATION) a = fsck_attr_next(root.data(), root.size(), a);
      ASSERT_NE(a, nullptr);
      fsck_runlist rl;
      ASSERT_EQ(fsck_rl_decode(a, &rl), 0);
      j.OpenAttribute(kMft, 0x0001000000000000ull, AT_DATA);
      j.OpenAttribute(kRootIndex, uint64_t{lfs_ld16(root.data() + 0x10)} << 48 | 5, AT_INDEX_ALLOCATION, u"$I30");
      const int64_t at = rl.runs[0].lcn * vol->cluster_size;
      std::vector<uint8_t> block(vol->index_block_size);
      ASSERT_EQ(fsck_dev_read(vol, at, block.data(), block.size()), 0);
      std::vector<uint8_t> image = block;
      ASSERT_EQ(fsck_mst_unfix(image.data(), image.size()), 0);
      Op op;
      op.redo_op = LOG_UpdateNonresidentValue;
      op.undo_op = LOG_Noop;
      op.target_attr = kRootIndex;
      j.AimAtData(&op, rl, 0);
      op.redo.assign(image.begin(), c.whole ? image.end() : image.begin() + 512);
      const uint64_t l = j.writer().Log(op, 0x18, 0, 0);
      j.writer().Log(Forget(), 0x18, l, 0);
      block[1022] ^= 0xFF;  // the second sector's check word: a torn write
      ASSERT_EQ(fsck_dev_write(vol, at + 1022, block.data() + 1022, 1), 0);
    }
    Result r = Fsck({"-y", img_});
    if (c.whole) {
      EXPECT_FALSE(Has(r.out, "cannot be replayed")) << r.out;
      r = Fsck({"-n", "-f", img_});
      EXPECT_EQ(r.status, 0) << r.out;
      EXPECT_EQ(Cat(img_, "hello.txt"), hello);
    } else {
      EXPECT_TRUE(Has(r.out, "torn INDX page")) << r.out;
    }
  }
}

// Logs the replay cannot honour fail the whole pass: nothing is written, -J
// and -R say why, -y leaves the log in use.
TEST_F(FsckReplayTest, UnreplayableLogsAreLeftAsTheyAre) {
  std::string base = img_ + ".base";
  CopyFile(img_, base);
  int64_t hello = RecordOf(img_, "hello.txt");
  ASSERT_GT(hello, 15);
  std::string before = Cat(img_, "hello.txt"), after = "HELLO, WORLD\n";
  struct Row {
    const char* name;
    // Logs the row's records; answers the expected failure text.
    std::function<std::string(ImageJournal&)> log;
  } rows[] = {
      {"prepared transaction",
       [&](ImageJournal& j) {
         uint64_t l = j.writer().Log(ResidentUpdate(j, static_cast<uint64_t>(hello), before, after), 0x18, 0, 0);
         j.writer().Log(Op{LOG_PrepareTransaction, LOG_Noop, 24}, 0x18, l, l);
         return std::string("transaction 0x18 is prepared (TxF)");
       }},
      {"hot fix",
       [&](ImageJournal& j) {
         Op op = ResidentUpdate(j, static_cast<uint64_t>(hello), before, after);
         op.redo_op = LOG_HotFix;
         j.writer().Log(op, 0x18, 0, 0);
         j.writer().Log(Forget(), 0x18, 0, 0);
         return "redo of HotFix not supported";
       }},
      {"operation with no rule for a FILE page",
       [&](ImageJournal& j) {
         Op op = ResidentUpdate(j, static_cast<uint64_t>(hello), before, after);
         op.redo_op = LOG_WriteEndOfFileRecordSegment;
         uint64_t l = j.writer().Log(op, 0x18, 0, 0);
         j.writer().Log(Forget(), 0x18, l, 0);
         return "cannot redo WriteEndOfFileRecordSegment";
       }},
      {"torn FILE page",
       [&](ImageJournal& j) {
         uint64_t l = j.writer().Log(ResidentUpdate(j, static_cast<uint64_t>(hello), before, after), 0x18, 0, 0);
         j.writer().Log(Forget(), 0x18, l, 0);
         std::vector<uint8_t> raw(j.vol()->record_size);
         fsck_mft_read_record(j.vol(), static_cast<uint64_t>(hello), raw.data(), 1);
         raw[510] ^= 0xFF;  // the first sector's check word: a torn write
         fsck_rl_rw(j.vol(), &j.vol()->mft_runs, hello * static_cast<int64_t>(raw.size()), raw.data(), raw.size(), 1);
         return "torn FILE page";
       }},
      {"record naming a cluster beyond the volume",
       [&](ImageJournal& j) {
         Op op = ResidentUpdate(j, static_cast<uint64_t>(hello), before, after);
         op.lcns[0] = j.vol()->total_clusters + 5;
         uint64_t l = j.writer().Log(op, 0x18, 0, 0);
         j.writer().Log(Forget(), 0x18, l, 0);
         return "cannot redo UpdateResidentValue";
       }},
      {"attribute never opened",
       [&](ImageJournal& j) {
         Op op = ResidentUpdate(j, static_cast<uint64_t>(hello), before, after);
         op.target_attr = 0x200;
         uint64_t l = j.writer().Log(op, 0x18, 0, 0);
         j.writer().Log(Forget(), 0x18, l, 0);
         return "no open attribute 0x200";
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    CopyFile(base, img_);
    std::string failure;
    {
      ImageJournal j(img_);
      j.OpenAttribute(kMft, 0x0001000000000000ull, AT_DATA);
      failure = row.log(j);
    }
    std::string sha = Sha256(img_);
    Result r = Fsck({"-J", img_});
    EXPECT_EQ(r.status, 4) << r.out;
    EXPECT_TRUE(Has(r.out, "redo: FAILED: ")) << r.out;
    EXPECT_TRUE(Has(r.out, failure)) << failure << "\n" << r.out;
    r = Fsck({"-R", img_});
    EXPECT_EQ(r.status, 4) << r.out << r.err;
    EXPECT_TRUE(Has(r.out, "** $LogFile cannot be replayed; left as it is.\n")) << r.out;
    r = Fsck({"-y", img_});
    EXPECT_TRUE(Has(r.out, "** $LogFile cannot be replayed; left as it is.\n")) << r.out;
    if (std::string(row.name) != "torn FILE page") {
      EXPECT_EQ(r.status, 0) << r.out << r.err;
      EXPECT_EQ(Sha256(img_), sha);
      EXPECT_EQ(Cat(img_, "hello.txt"), before);
    }
    EXPECT_EQ(LogState(img_).substr(0, 2), "2 ");
  }
}

// -L writes a new clean log over one that Windows or ntfs-3g left emptied,
// above every LSN on the volume, in the version QUILLMERE_LFS_MAJOR asks for.
TEST(FsckNewLogTest, NewCleanLogOverAnEmptiedOne) {
  struct Row {
    const char* image;
    const char* forge;     // a qntfs-forge command run first, or null
    const char* major;     // QUILLMERE_LFS_MAJOR, or null
    int status;
    const char* line;
    const char* state_after;
  } rows[] = {
      {"plain", nullptr, nullptr, 0, "** $LogFile: new LFS 1.1 log, clean checkpoint at 0x", "0 clean"},
      {"plain", nullptr, "2", 0, "** $LogFile: new LFS 2.0 log, clean checkpoint at 0x", "0 clean"},
      {"plain", nullptr, "3", 0, "** $LogFile: new LFS 1.1 log, clean checkpoint at 0x", "0 clean"},
      {"plain", "set-dirty", nullptr, 4, "** Volume is dirty; $LogFile left emptied (repair first).\n", "0 empty"},
      {"hiber", nullptr, nullptr, 4, "** Windows hibernation on this volume; $LogFile left emptied.\n", "0 empty"},
      {"plain", "log", nullptr, 0, "** $LogFile is not emptied; left as it is.\n", "0 clean"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.image) + " " + (row.forge ? row.forge : "") + " " + (row.major ? row.major : ""));
    qm::testing::TempDir dir;
    std::string img;
    try {
      img = qm::testing::ScratchImage(row.image, dir);
    } catch (const std::exception& e) {
      GTEST_SKIP() << e.what();
    }
    if (row.forge != nullptr) {
      std::vector<std::string> argv = {qm::testing::ForgePath(), row.forge, img};
      if (std::string(row.forge) == "log") argv.push_back("clean");
      ASSERT_EQ(qm::testing::RunCommand(argv).exit_code, 0);
    }
    std::vector<std::string> argv = {"env"};
    if (row.major != nullptr) argv.push_back(std::string("QUILLMERE_LFS_MAJOR=") + row.major);
    argv.insert(argv.end(), {FSCK_QUILLMERE_BIN, "-L", img});
    Result r = fsck_test::Run(argv);
    EXPECT_EQ(r.status, row.status) << r.out << r.err;
    EXPECT_TRUE(Has(r.out, row.line)) << r.out;
    EXPECT_EQ(LogState(img), row.state_after);
    if (row.status == 0 && row.forge == nullptr) {
      EXPECT_TRUE(Has(r.out, "** Highest LSN on the volume: 0x")) << r.out;
      // ntfsrecover takes our restart page; a 2.0 log it recognises as one
      // written by a fast-restart system and leaves alone.
      auto rec = qm::testing::RunCommand({"ntfsrecover", "-f", "-n", "-v", img});
      EXPECT_TRUE(Has(rec.out, "* Using initial restart page, syncing from 0x")) << rec.out << rec.err;
      EXPECT_TRUE(Has(rec.out, ", clean\n")) << rec.out;
      bool v2 = row.major != nullptr && std::string(row.major) == "2";
      EXPECT_EQ(Has(rec.out, "Fast restart mode detected"), v2) << rec.out;
      auto fix = qm::testing::RunCommand({"ntfsfix", "-n", img});
      EXPECT_EQ(fix.exit_code, 0) << fix.out << fix.err;
      r = Fsck({"-n", "-f", img});
      EXPECT_EQ(r.status, 0) << r.out;
    }
  }
}

// Writing modes refuse a mounted volume and leave its bytes alone; -a on a
// log that needs nothing does not write.
TEST_F(FsckReplayTest, WritingModesRefuseMountedVolumesAndQuietLogs) {
  std::string sha = Sha256(img_);
  Result r = Fsck({"-a", img_});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(Sha256(img_), sha);
  if (!CanMount()) GTEST_SKIP() << "needs root, /dev/fuse and ntfs-3g";
  std::string mnt = ScratchDir("m");
  for (const char* how : {"ro", "rw"}) {
    SCOPED_TRACE(how);
    ASSERT_EQ(Sh("ntfs-3g -o " + std::string(how) + " '" + img_ + "' '" + mnt + "'"), 0);
    sha = Sha256(img_);
    for (const char* mode : {"-y", "-p", "-j", "-R", "-L", "-a"}) {
      r = Fsck({mode, img_});
      EXPECT_EQ(r.status, 8) << mode << "\n" << r.out << r.err;
      EXPECT_TRUE(Has(r.err, std::string(how) == "rw" ? " is mounted read-write\n" : " is mounted\n"))
          << mode << r.err;
    }
    EXPECT_EQ(Sha256(img_), sha);
    Sh(Umount(mnt));
  }
  // Mounted by our own module.
  if (qm::mounttest::MountUnavailable().empty()) {
    qm::mounttest::MountPoint mp(dir_, "q");
    auto m = qm::mounttest::MountQntfs(img_, mp.path());
    ASSERT_EQ(m.exit_code, 0) << m.err;
    sha = Sha256(img_);
    for (const char* mode : {"-y", "-j", "-L", "-a"}) {
      r = Fsck({mode, img_});
      EXPECT_EQ(r.status, 8) << mode << "\n" << r.err;
      EXPECT_TRUE(Has(r.err, " is mounted")) << mode << r.err;
    }
    EXPECT_EQ(Sha256(img_), sha);
  }
  // Through a loop device: the mount names /dev/loopN, not the image.
  std::string loopfile = ScratchDir("loop") + "/dev";
  if (Sh("losetup -f --show '" + img_ + "' > '" + loopfile + "' 2>/dev/null") == 0) {
    std::string loop = qm::testing::ReadFile(loopfile);
    loop = loop.substr(0, loop.find('\n'));
    ASSERT_EQ(Sh("ntfs-3g -o ro " + loop + " '" + mnt + "'"), 0);
    sha = Sha256(img_);
    for (const char* mode : {"-y", "-a", "-L"}) {
      r = Fsck({mode, img_});
      EXPECT_EQ(r.status, 8) << mode << "\n" << r.err;
    }
    EXPECT_EQ(Sha256(img_), sha);
    Sh(Umount(mnt));
    Sh("losetup -d " + loop);
  }
}

}  // namespace
}  // namespace fsck_test
