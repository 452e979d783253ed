// The journal in $LogFile on read-write mounts of fixture copies whose log
// the pre-mount step turned into a clean log: which levels open it, what a
// clean unmount leaves (ntfs-3g's ntfsrecover parses the log, our checker
// calls it clean and the volume consistent), that the captured changes reach
// the log as committed transactions, and that after a power cut the
// checker's forced replay brings those transactions back.

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kvfs/kpi/sysctl.h"
#include "kvfs/kshim_fatal.h"
#include "kvfs/kshim_testing.h"
#include "kvfs/kshim_test_device.h"
#include "kvfs/kvfs_fileops.h"
#include "kvfs/kvfs_host.h"
#include "ntfs/driver/ntfs_sysctl.h"
#include "platform/blockdev/blockdev.h"
#include "platform/blockdev/testing/crash_device.h"
#include "tests/driver/kvfs_rw_fixture.h"
#include "tests/support/test_support.h"

namespace {

using qm::testing::RunCommand;
using qm::testing::TempDir;

int32_t Stat(ntfs_stat_id id) { return ntfs_stat_get(id); }

// Collects the checker's lines.
void Collect(void* ctx, const char* line) { *static_cast<std::string*>(ctx) += std::string(line) + "\n"; }

class JournalTest : public KvfsJournalFixture {
 protected:
  void SetUp() override {
    KvfsJournalFixture::SetUp();
    SaveTunables({"journal", "journal_period_ms", "lazy_size", "journal_trap_cut", "journal_trap_cut_wait"});
  }
  // Appends to the fixture's data file: new clusters ($Bitmap), a larger
  // record, a larger size in the directory's index.
  void Grow(int seed) {
    ASSERT_EQ(0, kvfs_namei(h_, "dir/data.bin", &vp_));
    const std::string bytes(300000, static_cast<char>('a' + seed % 26));
    ASSERT_EQ(0, kvfs_write(vp_, 100000, bytes.data(), bytes.size(), 0));
    kvfs_put(vp_);
    vp_ = nullptr;
  }
};

// What each level leaves after a read-write mount, writes and a clean
// unmount.  The log is kept (opened, then closed with a clean checkpoint)
// from level 1; changes reach it as transactions from level 3.
TEST_F(JournalTest, ACleanUnmountLeavesACleanLogAtEveryLevel) {
  struct Case {
    int64_t level;
    bool opens;      // the journal opens
    bool commits;    // transactions are written
  } cases[] = {{0, false, false}, {1, true, false}, {3, true, true}, {7, true, true}, {2047, true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "level " << c.level);
    TempDir dir;
    const std::string img = qm::testing::ScratchImage("plain", dir);
    SetTunable("journal", c.level);
    const int32_t opens = Stat(NTFS_STAT_journal_opens), commits = Stat(NTFS_STAT_journal_commits),
                  records = Stat(NTFS_STAT_journal_tx_records), checkpoints = Stat(NTFS_STAT_journal_checkpoints);
    ASSERT_EQ(0, kvfs_mount(img.c_str(), 1, &h_));
    EXPECT_EQ(opens + (c.opens ? 1 : 0), Stat(NTFS_STAT_journal_opens));
    Grow(c.level == 0 ? 1 : static_cast<int>(c.level));
    ASSERT_EQ(0, kvfs_unmount(h_, 0));
    h_ = nullptr;
    EXPECT_EQ(checkpoints + (c.opens ? 1 : 0), Stat(NTFS_STAT_journal_checkpoints));
    if (c.commits) {
      EXPECT_GT(Stat(NTFS_STAT_journal_commits), commits);
      EXPECT_GT(Stat(NTFS_STAT_journal_tx_records), records);
    } else {
      EXPECT_EQ(commits, Stat(NTFS_STAT_journal_commits));
    }
    // Our checker: consistent, and the log clean (or emptied at level 0).
    std::string lines;
    std::unique_ptr<qm::blockdev::BlockDevice> file;
    ASSERT_EQ(0, qm::blockdev::OpenFile(img, {true, 0}, &file));
    const kvfs_host host = kshim_test::HostFor(file.get());
    EXPECT_EQ(0, kvfs_check_host(&host, "journal", 'n', 1, Collect, &lines)) << lines;
    file.reset();
    EXPECT_NE(std::string::npos, lines.find(c.opens ? "** $LogFile: clean" : "** $LogFile: empty")) << lines;
    // ntfs-3g's reading of the same log: clean, nothing to recover; the
    // tail of the log holds our transactions.
    if (c.opens) {
      auto recover = RunCommand({"ntfsrecover", "-n", img});
      EXPECT_EQ(0, recover.exit_code) << recover.out << recover.err;
      auto walk = RunCommand({"ntfsrecover", "-n", "-t", img});
      EXPECT_NE(std::string::npos, walk.out.find(", clean")) << walk.out;
      EXPECT_EQ(c.commits, walk.out.find("ForgetTransaction") != std::string::npos) << walk.out;
    }
    // A clean log lets ntfs-3g mount the volume for writing.
    auto fix = RunCommand({"ntfsfix", "-n", img});
    EXPECT_EQ(0, fix.exit_code) << fix.out << fix.err;
  }
}

// Waits (bounded) until the log thread has written more commits than
// `before`: the commits run on the journal's own thread.
bool CommitsPass(int32_t before) {
  for (int i = 0; i < 10000 && Stat(NTFS_STAT_journal_commits) <= before; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return Stat(NTFS_STAT_journal_commits) > before;
}

// A power cut on a crash device over a copy of "plain" at the default level,
// committing at once, sizes going into records at once; then the media as
// an image that the checker replays (redoing records) and finds consistent.
class JournalCutTest : public JournalTest {
 protected:
  void SetUp() override {
    JournalTest::SetUp();
    image_ = qm::testing::ReadFile(qm::testing::FixturePath("plain"));
    media_ = std::make_unique<qm::blockdev::MemoryDevice>(image_.size());
    ASSERT_EQ(0, media_->Write(0, image_.data(), image_.size()));
    SetTunable("journal", 2047);
    SetTunable("journal_period_ms", 0);
    SetTunable("lazy_size", 0);
  }
  void Cut(qm::blockdev::CrashDevice* dev) {
    dev->Crash(qm::blockdev::CrashPolicy::Drop());
    if (kvfs_unmount(h_, 0) != 0) {
      kshim_fatal_test_reset();
      kvfs_host_test_reset();
    }
    h_ = nullptr;
  }
  // The size of dir/data.bin after the checker's forced replay.
  uint64_t ReplayedSize() {
    const std::string img = dir_.Join("cut.img");
    std::string bytes(image_.size(), '\0');
    EXPECT_EQ(0, media_->Read(0, bytes.data(), bytes.size()));
    std::ofstream(img, std::ios::binary) << bytes;
    auto replay = RunCommand({FSCK_QUILLMERE_BIN, "-R", img});
    EXPECT_EQ(0, replay.exit_code) << replay.out << replay.err;
    EXPECT_NE(std::string::npos, replay.out.find("redo InitializeFileRecordSegment")) << replay.out;
    auto check = RunCommand({FSCK_QUILLMERE_BIN, "-n", "-f", img});
    EXPECT_EQ(0, check.exit_code) << check.out << check.err;
    kvfs_attr a{};
    if (kvfs_mount(img.c_str(), 0, &h_) != 0 || kvfs_namei(h_, "dir/data.bin", &vp_) != 0 ||
        kvfs_getattr(vp_, &a) != 0) {
      ADD_FAILURE() << "the replayed volume cannot be read";
    }
    EXPECT_GE(a.alloc_size, a.size);
    return a.size;
  }
  std::string image_;
  std::unique_ptr<qm::blockdev::MemoryDevice> media_;
  TempDir dir_;
};

// Changes committed to the log and cut off by a power loss before they went
// home come back when the checker replays the log.
TEST_F(JournalCutTest, ACommittedGrowthComesBackWhenTheLogIsReplayed) {
  {
    qm::blockdev::CrashDevice dev(media_.get());
    kvfs_host host = kshim_test::HostFor(&dev);
    ASSERT_EQ(0, kvfs_mount_host(&host, "cut", 1, &h_));
    const int32_t commits = Stat(NTFS_STAT_journal_commits);
    const int32_t records = Stat(NTFS_STAT_journal_tx_records);
    Grow(5);
    ASSERT_TRUE(CommitsPass(commits));
    EXPECT_GT(Stat(NTFS_STAT_journal_tx_records), records);
    Cut(&dev);
  }
  EXPECT_EQ(400000u, ReplayedSize()) << "the size the committed record holds";
}

// A commit cut in the middle (the test trap stops it before its last
// record and the power goes) is not replayed: the replay brings back the
// transaction committed before it and nothing of the cut one.
TEST_F(JournalCutTest, ACommitCutBeforeItsEndIsNotReplayed) {
#ifndef QM_TEST_CHANNEL
  GTEST_SKIP() << "the cut trap exists only in builds made for testing";
#endif
  SetTunable("journal_trap_cut_wait", 1);
  {
    qm::blockdev::CrashDevice dev(media_.get());
    kvfs_host host = kshim_test::HostFor(&dev);
    ASSERT_EQ(0, kvfs_mount_host(&host, "trap", 1, &h_));
    const int32_t commits = Stat(NTFS_STAT_journal_commits);
    Grow(7);
    ASSERT_TRUE(CommitsPass(commits));
    const int32_t fired = Stat(NTFS_STAT_journal_trap_cut_fired);
    SetTunable("journal_trap_cut", 1);
    ASSERT_EQ(0, kvfs_namei(h_, "dir/data.bin", &vp_));
    ASSERT_EQ(0, kvfs_truncate(vp_, 50000));
    kvfs_put(vp_);
    vp_ = nullptr;
    for (int i = 0; i < 10000 && Stat(NTFS_STAT_journal_trap_cut_fired) == fired; i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(fired + 1, Stat(NTFS_STAT_journal_trap_cut_fired)) << "an undo commit met the trap";
    Cut(&dev);
  }
  EXPECT_EQ(400000u, ReplayedSize()) << "the committed growth, not the cut truncation";
}

}  // namespace
