// The journal in $LogFile on read-write mounts of fixture copies whose log
// the pre-mount step turned into a clean log: which levels open it, what a
// clean unmount leaves (ntfs-3g's ntfsrecover parses the log, our checker
// calls it clean and the volume consistent), that the captured changes reach
// the log as committed transactions, and that after a power cut the
// checker's forced replay brings those transactions back.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "fsck/logfile/lfs_format.h"
#include "kvfs/kpi/sysctl.h"
#include "kvfs/kpi/thread_call.h"
#include "kvfs/kpi/ubc.h"
#include "kvfs/kpi/vnode.h"
#include "kvfs/kshim_fatal.h"
#include "kvfs/kshim_objects.h"
#include "kvfs/kshim_testing.h"
#include "kvfs/kshim_test_device.h"
#include "kvfs/kvfs_fileops.h"
#include "kvfs/kvfs_host.h"
#include "kvfs/kpi/locks.h"
#include "ntfs/driver/ntfs_dirty.h"
#include "ntfs/driver/ntfs_inode.h"
#include "ntfs/driver/ntfs_jdiag.h"
#include "ntfs/driver/ntfs_runlist.h"
#include "ntfs/driver/ntfs_journal.h"
#include "ntfs/driver/ntfs_journal_state.h"
#include "ntfs/driver/ntfs_mft.h"
#include "ntfs/driver/ntfs_sysctl.h"
#include "ntfs/driver/ntfs_volume.h"
#include "ntfs/layout/ntfs_attr_record.h"
#include "ntfs/layout/ntfs_mft_record.h"
#include "platform/blockdev/blockdev.h"
#include "platform/errno/qerrno.h"
#include "platform/blockdev/testing/crash_device.h"
#include "tests/driver/kvfs_rw_fixture.h"
#include "tests/support/test_support.h"

namespace driver_journal_test {
namespace {

using qm::testing::RunCommand;
using qm::testing::TempDir;

int32_t Stat(ntfs_stat_id id) { return ntfs_stat_get(id); }

// Waits (bounded) until the log thread has written more commits than
// `before`: the commits run on the journal's own thread.
bool CommitsPass(int32_t before) {
  for (int i = 0; i < 10000 && Stat(NTFS_STAT_journal_commits) <= before; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return Stat(NTFS_STAT_journal_commits) > before;
}

// Waits (bounded) until the log thread is done with the commit of
// `ticket`, logged or not: it wakes the commit's waiters before it is.
bool CommitProcessed(ntfs_journal* j, uint64_t ticket) {
  bool processed = false;
  for (int i = 0; i < 10000 && !processed; i++) {
    if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    lck_mtx_lock(j->state_lock);
    processed = j->processed_ticket >= ticket;
    lck_mtx_unlock(j->state_lock);
  }
  return processed;
}

// Whether the journal's log thread is running.
bool LogThreadRuns(ntfs_journal* j) {
  lck_mtx_lock(j->state_lock);
  const bool runs = j->log_running != 0;
  lck_mtx_unlock(j->state_lock);
  return runs;
}

// The record page the log writer fills after its current one: a base there
// leaves the log full.
uint64_t PageAfterHead(const lfsw_state& w) {
  const uint64_t next = w.page_no + 1;
  return next * 4096 < w.size ? next : w.first_page;
}

// Collects the checker's lines.
void Collect(void* ctx, const char* line) { *static_cast<std::string*>(ctx) += std::string(line) + "\n"; }

class JournalTest : public KvfsJournalFixture {
 protected:
  void SetUp() override {
    KvfsJournalFixture::SetUp();
    SaveTunables({"journal", "journal_period_ms", "lazy_size", "journal_trap_cut", "journal_trap_cut_wait",
                  "journal_undo", "journal_hole_rounds", "journal_stuck"});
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
  // Creates an empty file in the root: a new record, an index entry and a
  // bit of the $MFT bitmap, captured at once.
  void Touch(const std::string& name) { EXPECT_EQ(0, Create(name)) << name; }
  // Creates name in the root: the create's answer.
  int Create(const std::string& name) {
    vnode* root = nullptr;
    vnode* f = nullptr;
    if (kvfs_namei(h_, "", &root) != 0) return -1;
    const int r = kvfs_create(root, name.c_str(), 0644, &f);
    kvfs_put(f);
    kvfs_put(root);
    return r;
  }
  // The unmounted image img after our checker's -y: consistent.
  static void ExpectRepairedWhole(const std::string& img) {
    auto repair = RunCommand({FSCK_QUILLMERE_BIN, "-y", img});
    auto check = RunCommand({FSCK_QUILLMERE_BIN, "-n", "-f", img});
    EXPECT_EQ(0, check.exit_code) << repair.out << check.out << check.err;
  }
  // Mounts the scratch volume img with the journal on and its commits at
  // once, and makes one change, so that the log is in use from here on.
  void MountWithTheLogInUse(const std::string& img) {
    SetTunable("journal", 2047);
    SetTunable("journal_period_ms", 0);
    ASSERT_EQ(0, kvfs_mount(img.c_str(), 1, &h_));
    const int32_t commits = Stat(NTFS_STAT_journal_commits);
    Touch("before");
    ASSERT_TRUE(CommitsPass(commits)) << "the log is in use from here on";
  }
  // The same on a scratch copy of the plain image in `dir` (its path in
  // *img), with the idle timer held: its commit would come before the
  // test's own.
  void MountHeldScratchWithTheLogInUse(const TempDir& dir, std::string* img) {
    *img = qm::testing::ScratchImage("plain", dir);
    HoldIdleTimer();
    MountWithTheLogInUse(*img);
  }
  // Unmounts, mounts `img` again and finds the files prefix0, prefix<step>,
  // ... below `count`; then unmounts and runs our checker, which must find
  // the image whole.
  void ExpectFilesAfterRemount(const std::string& img, const std::string& prefix, int count, int step = 1) {
    ASSERT_EQ(0, kvfs_unmount(h_, 0));
    h_ = nullptr;
    ASSERT_EQ(0, kvfs_mount(img.c_str(), 1, &h_));
    for (int i = 0; i < count; i += step) {
      vnode* vp = nullptr;
      EXPECT_EQ(0, kvfs_namei(h_, (prefix + std::to_string(i)).c_str(), &vp)) << i;
      if (vp != nullptr) kvfs_put(vp);
    }
    ASSERT_EQ(0, kvfs_unmount(h_, 0));
    h_ = nullptr;
    std::string lines;
    EXPECT_EQ(0, CheckImage(img, &lines)) << lines;
  }
  // Mounts `img` with the whole journal and a period that never comes: no
  // commit but those the test asks for (and the idle timer's, unless held).
  void MountForAskedCommits(const std::string& img) {
    SetTunable("journal", 2047);
    SetTunable("journal_period_ms", 600000);
    ASSERT_EQ(0, kvfs_mount(img.c_str(), 1, &h_));
    ASSERT_NE(nullptr, NTFS_MP(h_->mp)->journal);
  }
  // A look of the journal's timer armed with the mount's period (0) may
  // still be due, and the run that logged the mount's change may still be
  // on: either would take a change made after this into a snapshot of its
  // own, before the one the test sets up.  Both end here.
  static void QuietTheJournalTimer(ntfs_journal* j) {
    for (int i = 0; i < 10000 && LogThreadRuns(j); i++) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    thread_call_cancel_wait(j->timer);
    lck_mtx_lock(j->state_lock);
    j->flags &= ~J_TIMER_ARMED;
    lck_mtx_unlock(j->state_lock);
    for (int i = 0; i < 10000 && LogThreadRuns(j); i++) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Our checker over an image: its exit code, its lines in *lines.
  static int CheckImage(const std::string& img, std::string* lines) {
    std::unique_ptr<qm::blockdev::BlockDevice> file;
    if (qm::blockdev::OpenFile(img, {true, 0}, &file) != 0) return -1;
    const kvfs_host host = kshim_test::HostFor(file.get());
    return kvfs_check_host(&host, "journal", 'n', 1, Collect, lines);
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
    EXPECT_EQ(0, CheckImage(img, &lines)) << lines;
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
  // The media as an image, replayed by the checker (`redo`: the replay must
  // redo records) and then found consistent; mounted read-only in h_.
  void ReplayAndMount(bool redo, const char* mode = "-R") {
    const std::string img = dir_.Join("cut.img");
    std::string bytes(image_.size(), '\0');
    EXPECT_EQ(0, media_->Read(0, bytes.data(), bytes.size()));
    std::ofstream(img, std::ios::binary | std::ios::trunc) << bytes;
    auto replay = RunCommand({FSCK_QUILLMERE_BIN, mode, img});
    EXPECT_EQ(0, replay.exit_code) << replay.out << replay.err;
    if (redo) {
      EXPECT_NE(std::string::npos, replay.out.find("redo InitializeFileRecordSegment")) << replay.out;
    }
    auto check = RunCommand({FSCK_QUILLMERE_BIN, "-n", "-f", img});
    EXPECT_EQ(0, check.exit_code) << check.out << check.err;
    if (kvfs_mount(img.c_str(), 0, &h_) != 0) ADD_FAILURE() << "the replayed volume cannot be mounted";
  }
  // The size of dir/data.bin after the checker's forced replay.
  uint64_t ReplayedSize() {
    ReplayAndMount(true);
    kvfs_attr a{};
    if (h_ == nullptr || kvfs_namei(h_, "dir/data.bin", &vp_) != 0 || kvfs_getattr(vp_, &a) != 0) {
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
    kshim_test::GatedHost host(&dev);
    ASSERT_EQ(0, kvfs_mount_host(host.host(), "cut", 1, &h_));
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
    kshim_test::GatedHost host(&dev);
    ASSERT_EQ(0, kvfs_mount_host(host.host(), "trap", 1, &h_));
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


// Waits (bounded) until `id` has risen above `before`.
bool StatRises(ntfs_stat_id id, int32_t before, int max_ms = 20000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(max_ms);
  while (Stat(id) <= before && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return Stat(id) > before;
}

// An fsync that returned has made the file durable: a power cut right after
// it, then the checker's replay, leaves the file whole.  Both roads: the
// volume's fsync commit that the module runs for the framework's sync, and
// the file's own fsync (with its directory's, for the name) where the
// journal answers it with a commit (a plain fsync, as the platform's, leaves
// the writes in the device's cache: the road is taken only then).  The
// volume's commit covers a dozen files written since the last one with one
// transaction, not one each (a commit and a barrier per file made a sync
// after an untar take seconds).
TEST_F(JournalCutTest, AFileIsWholeAfterACutRightAfterItsFsync) {
  const auto content = [](int n) {
    std::string b(123457 - 1000 * n, '\0');
    for (size_t i = 0; i < b.size(); i++) b[i] = static_cast<char>(((i + n) * 7919) >> 3);
    return b;
  };
  for (const bool volume_wide : {false, true}) {
    SCOPED_TRACE(volume_wide ? "volume fsync commit" : "file and directory fsync");
    const int files = volume_wide ? 12 : 1;
    ASSERT_EQ(0, media_->Write(0, image_.data(), image_.size()));
    {
      qm::blockdev::CrashDevice dev(media_.get());
      kshim_test::GatedHost host(&dev);
      ASSERT_EQ(0, kvfs_mount_host(host.host(), "fsync", 1, &h_));
      if (!volume_wide && !j_fsync_commit_active(NTFS_MP(h_->mp))) {
        ASSERT_EQ(0, kvfs_unmount(h_, 0));
        h_ = nullptr;
        continue;
      }
      vnode* d = nullptr;
      ASSERT_EQ(0, kvfs_namei(h_, "dir", &d));
      for (int n = 0; n < files; n++) {
        const std::string c = content(n);
        ASSERT_EQ(0, kvfs_create(d, ("synced" + std::to_string(n) + ".bin").c_str(), 0644, &vp_));
        ASSERT_EQ(0, kvfs_write(vp_, 0, c.data(), c.size(), 0));
        if (n + 1 < files) {
          kvfs_put(vp_);
          vp_ = nullptr;
        }
      }
      if (volume_wide) {
        const bool answered = j_fsync_commit_active(NTFS_MP(h_->mp));
        const int32_t commits = Stat(NTFS_STAT_journal_commits);
        EXPECT_EQ(0, kvfs_fsync_commit(h_));
        // The commit the sync waits for and those the journal's period or
        // the write-back of the files' pages brings meanwhile (up to 7 seen
        // on a loaded machine): never one per file.
        if (answered) {
          EXPECT_LT(Stat(NTFS_STAT_journal_commits) - commits, files);
        }
      } else {
        EXPECT_EQ(0, kvfs_fsync(vp_));
        EXPECT_EQ(0, kvfs_fsync(d));
      }
      kvfs_put(d);
      kvfs_put(vp_);
      vp_ = nullptr;
      Cut(&dev);
    }
    ReplayAndMount(false);
    ASSERT_NE(nullptr, h_);
    for (int n = 0; n < files; n++) {
      SCOPED_TRACE(n);
      const std::string c = content(n);
      ASSERT_EQ(0, kvfs_namei(h_, ("dir/synced" + std::to_string(n) + ".bin").c_str(), &vp_));
      std::string back(c.size() + 1, '\0');
      uint64_t done = 0;
      ASSERT_EQ(0, kvfs_read(vp_, 0, back.data(), back.size(), &done));
      EXPECT_EQ(c.size(), done);
      EXPECT_TRUE(back.compare(0, c.size(), c) == 0) << "the content written before the fsync";
      kvfs_put(vp_);
      vp_ = nullptr;
    }
    ASSERT_EQ(0, kvfs_unmount(h_, 0));
    h_ = nullptr;
  }
}

// Watches the writes that reach the first four pages of $LogFile (the two
// restart pages and the two tail copies of a 1.1 log) on their way to the
// crash device below, as a mask of the log pages each one covers.  Asked
// to, it garbles the n-th write of a tail copy: the power goes while that
// write is in flight (everything before it reached the media) and every
// sector the write covers holds junk, as a disk may leave the sectors of a
// torn write.
class LogHeadWatch : public qm::blockdev::ForwardingDevice {
 public:
  static constexpr uint64_t kLogPage = 4096;
  LogHeadWatch(qm::blockdev::CrashDevice* dev, qm::blockdev::BlockDevice* media)
      : ForwardingDevice(dev), dev_(dev), media_(media) {}
  void Watch(uint64_t log_offset, int garble_tail_copy_write) {
    std::lock_guard<std::mutex> lock(mu_);
    base_ = log_offset;
    garble_at_ = garble_tail_copy_write;
  }
  int Write(uint64_t offset, const void* buffer, uint64_t length) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (length != 0 && offset < base_ + 4 * kLogPage && offset + length > base_) {
        const uint64_t from = offset > base_ ? offset - base_ : 0;
        const uint64_t to = std::min(offset + length - base_, 4 * kLogPage);
        uint32_t pages = 0;
        for (uint64_t p = from / kLogPage; p <= (to - 1) / kLogPage; p++) pages |= 1u << p;
        masks_.push_back(pages);
        if ((pages & 0xC) != 0 && ++tail_writes_ == garble_at_) {
          // What the restart pages hold now, with every earlier write down.
          restart_before_.assign(2 * kLogPage, '\0');
          dev_->Read(base_, restart_before_.data(), restart_before_.size());
          dev_->Crash(qm::blockdev::CrashPolicy::KeepPrefix(SIZE_MAX));
          const std::string junk(length, '\x5A');
          media_->Write(offset, junk.data(), junk.size());
          return Q_EIO;
        }
      }
    }
    return ForwardingDevice::Write(offset, buffer, length);
  }
  std::vector<uint32_t> masks() {
    std::lock_guard<std::mutex> lock(mu_);
    return masks_;
  }
  int tail_writes() {
    std::lock_guard<std::mutex> lock(mu_);
    return tail_writes_;
  }
  std::string restart_before() {
    std::lock_guard<std::mutex> lock(mu_);
    return restart_before_;
  }

 private:
  qm::blockdev::CrashDevice* const dev_;
  qm::blockdev::BlockDevice* const media_;
  std::mutex mu_;
  uint64_t base_ = UINT64_MAX / 2;  // nothing watched before Watch
  int garble_at_ = 0;
  std::vector<uint32_t> masks_;
  int tail_writes_ = 0;
  std::string restart_before_;
};

// A flush of the log's partial page writes its tail copy alone: never the
// restart pages beside it, which the page cache holds in the same page, and
// never both restart pages in one write.  So a write torn at that flush,
// however the disk leaves its sectors, spoils at most the tail copy, and
// the restart pages still name the log's end.
TEST_F(JournalCutTest, ATornTailCopyWriteLeavesTheRestartPagesWhole) {
  for (const int garble : {0, 2}) {
    SCOPED_TRACE(garble == 0 ? "every write watched" : "the second tail copy write garbled");
    ASSERT_EQ(0, media_->Write(0, image_.data(), image_.size()));
    qm::blockdev::CrashDevice dev(media_.get());
    LogHeadWatch watch(&dev, media_.get());
    kshim_test::GatedHost host(&watch);
    ASSERT_EQ(0, kvfs_mount_host(host.host(), "tail", 1, &h_));
    ntfs_volume* vol = NTFS_MP(h_->mp);
    lck_rw_lock_shared(vol->logfile_ni->rl.lock);
    const int64_t lcn = ntfs_rl_vcn_to_lcn(vol->logfile_ni->rl.rl.rl, 0, nullptr);
    lck_rw_unlock_shared(vol->logfile_ni->rl.lock);
    EXPECT_GT(lcn, 0);
    const uint64_t log_offset = static_cast<uint64_t>(lcn) << vol->cluster_size_shift;
    watch.Watch(log_offset, garble);
    // Commits until the garbled write (the journal then breaks and commits
    // no more) or a few tail copies.
    const int enough = garble != 0 ? garble : 3;
    for (int round = 0; round < 4 && watch.tail_writes() < enough; round++) {
      const int32_t commits = Stat(NTFS_STAT_journal_commits);
      Grow(round);
      for (int i = 0; i < 10000 && Stat(NTFS_STAT_journal_commits) <= commits && watch.tail_writes() < enough; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    EXPECT_GE(watch.tail_writes(), 2) << "commits flush the log's partial page to a tail copy";
    if (garble == 0) {
      for (const uint32_t pages : watch.masks()) {
        EXPECT_LE(__builtin_popcount(pages & 0x3), 1) << "log pages " << pages;
        EXPECT_FALSE((pages & 0x3) != 0 && (pages & 0xC) != 0) << "log pages " << pages;
      }
      ASSERT_EQ(0, kvfs_unmount(h_, 0));
      h_ = nullptr;
      continue;
    }
    Cut(&dev);
    const std::string before = watch.restart_before();
    ASSERT_EQ(2 * LogHeadWatch::kLogPage, before.size());
    std::string after(before.size(), '\0');
    ASSERT_EQ(0, media_->Read(log_offset, after.data(), after.size()));
    const bool first = after.compare(0, 4096, before, 0, 4096) == 0;
    const bool second = after.compare(4096, 4096, before, 4096, 4096) == 0;
    EXPECT_TRUE(first && second) << "restart page 0 " << (first ? "whole" : "spoilt") << ", restart page 1 "
                                 << (second ? "whole" : "spoilt");
    // The checker still finds the log's end and replays or settles it.
    ReplayAndMount(false);
    if (h_ != nullptr) {
      ASSERT_EQ(0, kvfs_unmount(h_, 0));
      h_ = nullptr;
    }
  }
}

// A fuzzy checkpoint dumps the streams and the blocks not home: a replay
// after a cut starts from its dirty page table and redoes the commit that
// holds the oldest block, and ntfs-3g parses the log with the dumps in it.
// A table too large to dump leaves the checkpoint to a home sync.  (The
// dirty block table is set here, so that its size and dates are known.)
TEST_F(JournalCutTest, AFuzzyCheckpointIsWhereTheReplayStarts) {
  {
    qm::blockdev::CrashDevice dev(media_.get());
    kshim_test::GatedHost host(&dev);
    ASSERT_EQ(0, kvfs_mount_host(host.host(), "fuzzy", 1, &h_));
    ntfs_volume* vol = NTFS_MP(h_->mp);
    ntfs_journal* j = vol->journal;
    ASSERT_NE(nullptr, j);
    ASSERT_NE(nullptr, j->dbt);
    const int32_t commits = Stat(NTFS_STAT_journal_commits);
    Grow(5);
    ASSERT_TRUE(CommitsPass(commits));
    // The $MFT cluster that holds data.bin's record, which the commit logged.
    ASSERT_EQ(0, kvfs_namei(h_, "dir/data.bin", &vp_));
    const uint64_t vcn = (NTFS_I(vp_)->mft_no * vol->mft_record_size) >> vol->cluster_size_shift;
    kvfs_put(vp_);
    vp_ = nullptr;
    lck_rw_lock_shared(vol->mft_ni->rl.lock);
    const int64_t lcn = ntfs_rl_vcn_to_lcn(vol->mft_ni->rl.rl.rl, static_cast<int64_t>(vcn), nullptr);
    lck_rw_unlock_shared(vol->mft_ni->rl.lock);
    ASSERT_GE(lcn, 0);
    // ... and the first block of $Bitmap, whose bits for the new clusters
    // the commit logged too.
    int64_t bitmap_lcn = -1;
    uint16_t bitmap_attr = 0;
    lck_mtx_lock(j->state_lock);
    for (uint32_t a = 0; a < j->nr_attrs; a++) {
      if ((j->attrs[a].file_reference & 0xFFFFFFFFFFFFull) == FILE_Bitmap && j->attrs[a].type == AT_DATA) bitmap_attr = a;
    }
    lck_mtx_unlock(j->state_lock);
    ASSERT_NE(0, bitmap_attr);
    lck_rw_lock_shared(vol->lcnbmp_ni->rl.lock);
    bitmap_lcn = ntfs_rl_vcn_to_lcn(vol->lcnbmp_ni->rl.rl.rl, 0, nullptr);
    lck_rw_unlock_shared(vol->lcnbmp_ni->rl.lock);
    ASSERT_GE(bitmap_lcn, 0);
    // Tries a fuzzy checkpoint over those two blocks and `more` made-up
    // ones, dated by the last commit, with write-ahead on; the mount's own
    // write-ahead state comes back afterwards.
    auto fuzzy = [&](uint32_t more) {
      lck_mtx_lock(j->commit_lock);
      lck_mtx_lock(j->state_lock);
      const uint32_t blocks = 2 + more;
      j->dbt[0] = j_dbt_entry{0, 0, 0, vcn, static_cast<uint64_t>(lcn), j->commit_start_lsn, j->commit_lsn};
      j->dbt[1] = j_dbt_entry{bitmap_attr, 0, 0, 0, static_cast<uint64_t>(bitmap_lcn), j->commit_start_lsn,
                              j->commit_lsn};
      for (uint32_t i = 2; i < blocks; i++) {
        j->dbt[i] = j_dbt_entry{0, 0, 0, vcn + i, static_cast<uint64_t>(lcn) + i, j->commit_start_lsn, j->commit_lsn};
      }
      j->nr_dbt = blocks;
      const uint32_t stopped = j->wal_stopped;
      j->wal_stopped = 0;
      lck_mtx_unlock(j->state_lock);
      const int err = j_fuzzy_checkpoint(j);
      lck_mtx_lock(j->state_lock);
      j->wal_stopped = stopped;
      j_dbt_empty(j);
      lck_mtx_unlock(j->state_lock);
      lck_mtx_unlock(j->commit_lock);
      return err;
    };
    const int32_t big = Stat(NTFS_STAT_journal_fuzzy_big), fuzzies = Stat(NTFS_STAT_journal_fuzzy_ckpts);
    EXPECT_EQ(Q_EAGAIN, fuzzy(J_FUZZY_MAX - 1));
    EXPECT_EQ(big + 1, Stat(NTFS_STAT_journal_fuzzy_big));
    EXPECT_EQ(0, fuzzy(0));
    EXPECT_EQ(fuzzies + 1, Stat(NTFS_STAT_journal_fuzzy_ckpts));
    EXPECT_EQ(2, Stat(NTFS_STAT_journal_fuzzy_last));
    Cut(&dev);
  }
  const std::string img = dir_.Join("fuzzy.img");
  {
    std::string bytes(image_.size(), '\0');
    ASSERT_EQ(0, media_->Read(0, bytes.data(), bytes.size()));
    std::ofstream(img, std::ios::binary) << bytes;
  }
  auto walk = RunCommand({"ntfsrecover", "-n", "-t", img});
  EXPECT_EQ(0, walk.exit_code) << walk.out << walk.err;
  EXPECT_NE(std::string::npos, walk.out.find("DirtyPageTableDump")) << walk.out;
  EXPECT_EQ(400000u, ReplayedSize()) << "the commit the dirty page table points back to";
}

// A replay of a fuzzy checkpoint starts at its oldest block not home and
// reads the records of the commits before the checkpoint from there on, so
// the open attribute table it dumps holds every stream those records name,
// not only the streams with blocks left: and it holds them as entries 0 to
// the last one in use, all in use, since ntfsrecover takes the table's
// allocated count for the number of its first entries in use (an entry left
// free hides the ones after it).  One commit changes several streams
// already opened in the log; the dirty block table is then left with the
// blocks of one of them, dated at that commit, after a home sync took every
// block home (so that the replay redoes blocks the disk already holds).
TEST_F(JournalCutTest, AFuzzyCheckpointDumpsEveryStreamItsReplayNames) {
  // The test commits itself: the journal's period never starts the log
  // thread, whose rounds would take the blocks home and checkpoint first.
  SetTunable("journal_period_ms", 600000);
  struct Case {
    const char* name;
    bool index;  // the blocks left: the directory index's, else $MFT's
  } cases[] = {
      {"only $MFT's blocks left: the other streams' records are replayed", false},
      {"only the index's blocks left: the entries before it are dumped in use", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(0, media_->Write(0, image_.data(), image_.size()));
    {
      qm::blockdev::CrashDevice dev(media_.get());
      kshim_test::GatedHost host(&dev);
      ASSERT_EQ(0, kvfs_mount_host(host.host(), "names", 1, &h_));
      ntfs_volume* vol = NTFS_MP(h_->mp);
      ntfs_journal* j = vol->journal;
      ASSERT_NE(nullptr, j);
      ASSERT_NE(nullptr, j->dbt);
      // Files in a directory whose index has blocks: new records, their
      // $MFT bitmap bits, an index block, and new clusters in $Bitmap for
      // their bytes.
      vnode* root = nullptr;
      vnode* dir = nullptr;
      ASSERT_EQ(0, kvfs_namei(h_, "", &root));
      ASSERT_EQ(0, kvfs_mkdir(root, "big", 0755, &dir));
      kvfs_put(root);
      auto change = [&](const std::string& prefix, int files) {
        for (int i = 0; i < files; i++) {
          vnode* f = nullptr;
          const std::string name = prefix + "-a-name-long-enough-to-fill-index-blocks-" + std::to_string(i);
          ASSERT_EQ(0, kvfs_create(dir, name.c_str(), 0644, &f));
          const std::string bytes(i == 0 ? 200000 : 0, 'n');
          EXPECT_EQ(0, kvfs_write(f, 0, bytes.data(), bytes.size(), 0));
          kvfs_put(f);
        }
        j_flush(vol);
      };
      // The first commit opens the streams in the log; the second names
      // them again without opening them.
      change("first", 60);
      change("second", 1);
      kvfs_put(dir);
      // The streams whose blocks the last commit logged.
      std::map<uint16_t, std::vector<j_dbt_entry>> logged;
      lck_mtx_lock(j->state_lock);
      const uint64_t start = j->commit_start_lsn;
      for (uint32_t i = 0; i < j->nr_dbt; i++) {
        if (j->dbt[i].commit_lsn == j->commit_lsn) logged[j->dbt[i].attr].push_back(j->dbt[i]);
      }
      lck_mtx_unlock(j->state_lock);
      ASSERT_EQ(0, j_home_sync(j));
      lck_mtx_lock(j->commit_lock);
      lck_mtx_lock(j->state_lock);
      std::string streams;
      for (const auto& [attr, blocks] : logged) {
        streams += " " + std::to_string(attr) + " (type " + std::to_string(j->attrs[attr].type) + ", " +
                   std::to_string(blocks.size()) + " blocks)";
      }
      SCOPED_TRACE("streams of the last commit:" + streams);
      // The index's blocks are the ones ntfsrecover looks its stream up for.
      uint16_t index = 0;
      for (const auto& [attr, blocks] : logged) {
        if (j->attrs[attr].type == AT_INDEX_ALLOCATION) index = attr;
      }
      const bool enough = logged.count(0) != 0 && logged.size() >= 3 && index >= 2;
      const uint16_t kept = c.index ? index : 0;
      uint32_t n = 0;
      if (enough) {
        for (j_dbt_entry b : logged[kept]) {
          b.next = b.prev = 0;
          b.first_lsn = start;
          j->dbt[n++] = b;
        }
      }
      j->nr_dbt = n;
      const uint32_t stopped = j->wal_stopped;
      j->wal_stopped = 0;
      lck_mtx_unlock(j->state_lock);
      const int err = enough ? j_fuzzy_checkpoint(j) : Q_EINVAL;
      lck_mtx_lock(j->state_lock);
      j->wal_stopped = stopped;
      j_dbt_empty(j);
      // The table dumped: as many entries allocated as it has, each in use,
      // and every stream of the last commit among them.
      const uint8_t* oat = j->dump;
      const uint32_t entries = lfs_ld16(oat + RT_ENTRY_COUNT);
      EXPECT_EQ(entries, lfs_ld16(oat + RT_ALLOCATED)) << "entries in use";
      for (uint32_t i = 0; i < entries; i++) {
        EXPECT_EQ(RT_IN_USE, lfs_ld32(oat + RT_HEADER + 40 * i)) << "entry " << i;
      }
      for (const auto& [attr, blocks] : logged) {
        EXPECT_LT(attr, entries) << "stream " << attr << " is dumped";
        if (attr < entries) {
          EXPECT_EQ(j->attrs[attr].file_reference, lfs_ld64(oat + RT_HEADER + 40 * attr + 16)) << "stream " << attr;
        }
      }
      lck_mtx_unlock(j->state_lock);
      lck_mtx_unlock(j->commit_lock);
      ASSERT_TRUE(enough) << "the last commit logged $MFT, an index at entry 2 or later, and another stream";
      ASSERT_EQ(0, err);
      // Commits of one small record each after the checkpoint, into the
      // next log page: ntfsrecover's walk back from a newest page that
      // begins with the end of a record begun two pages before (a 4 KiB
      // block's) is one of its limits.
      const uint64_t page = j->log.writer.page_no;
      ASSERT_EQ(0, kvfs_namei(h_, "dir/data.bin", &vp_));
      for (int i = 0; i < 16 && j->log.writer.page_no == page; i++) {
        const std::string value(64, static_cast<char>('a' + i));
        ASSERT_EQ(0, kvfs_setxattr(vp_, "user.after", value.data(), value.size(), 0));
        j_flush(vol);
      }
      kvfs_put(vp_);
      vp_ = nullptr;
      EXPECT_NE(page, j->log.writer.page_no);
      Cut(&dev);
    }
    // ntfsrecover's simulated replay plays every record from the oldest
    // block on; our checker replays the log too.
    const std::string img = dir_.Join("names.img");
    {
      std::string bytes(image_.size(), '\0');
      ASSERT_EQ(0, media_->Read(0, bytes.data(), bytes.size()));
      std::ofstream(img, std::ios::binary | std::ios::trunc) << bytes;
    }
    auto sync = RunCommand({"ntfsrecover", "-n", img});
    EXPECT_EQ(0, sync.exit_code) << sync.out << sync.err;
    EXPECT_NE(std::string::npos, sync.out.find("Sync simulation successful")) << sync.out;
    ReplayAndMount(false);
    if (h_ != nullptr) {
      ASSERT_EQ(0, kvfs_unmount(h_, 0));
      h_ = nullptr;
    }
  }
}

// A hole that a space round ends while commits keep coming: the fuzzy
// checkpoint it ends with dates the replay from the oldest block not home,
// a commit made after the round's home sync.  A power cut after one more
// commit (into the log in use again) leaves a log whose replay brings both
// back on a consistent volume.
TEST_F(JournalCutTest, AHoleEndedUnderChurnIsReplayedFromItsOldestBlockNotHome) {
  // The test commits itself: the journal's period never starts the log
  // thread, whose own rounds would end the hole first.
  SetTunable("journal_period_ms", 600000);
  {
    qm::blockdev::CrashDevice dev(media_.get());
    kshim_test::GatedHost host(&dev);
    ASSERT_EQ(0, kvfs_mount_host(host.host(), "hole", 1, &h_));
    ntfs_volume* vol = NTFS_MP(h_->mp);
    ntfs_journal* j = vol->journal;
    ASSERT_NE(nullptr, j);
    Touch("before");
    j_flush(vol);
    lck_mtx_lock(j->commit_lock);
    const int clean = j_mark_clean(j);
    (void)j_hole(j, false);
    lck_mtx_unlock(j->commit_lock);
    ASSERT_EQ(0, clean);
    ASSERT_TRUE(j->hole);
    const j_round_start start = j_round_begin(j);
    Touch("during-sync");
    j_flush(vol);
    ASSERT_EQ(0, j_home_sync(j));
    Touch("after-sync");
    j_flush(vol);
    const int32_t ends = Stat(NTFS_STAT_journal_hole_fuzzy_ends);
    lck_mtx_lock(j->commit_lock);
    j_round_checkpoint(j, start);
    lck_mtx_unlock(j->commit_lock);
    ASSERT_EQ(ends + 1, Stat(NTFS_STAT_journal_hole_fuzzy_ends));
    EXPECT_FALSE(j->hole);
    EXPECT_TRUE(j->in_use);
    EXPECT_GT(j->log.writer.oldest_lsn, start.lsn) << "the base passed what the round found logged";
    Touch("after-hole");
    j_flush(vol);
    Cut(&dev);
  }
  ReplayAndMount(true);
  ASSERT_NE(nullptr, h_);
  for (const char* name : {"before", "during-sync", "after-sync", "after-hole"}) {
    vnode* f = nullptr;
    EXPECT_EQ(0, kvfs_namei(h_, name, &f)) << name;
    if (f != nullptr) kvfs_put(f);
  }
}

// The log is marked in use (replayed after a crash) only while write-ahead
// keeps blocks from going home before the transaction that logs them: at a
// level with the in-use bit but no write-ahead, or with write-ahead
// stopped, commits still reach the log, but it stays clean and a power cut
// leaves nothing to replay over home blocks that may be newer.
TEST_F(JournalCutTest, TheLogIsMarkedInUseOnlyUnderWriteAhead) {
  struct Case {
    const char* name;
    int64_t level;
    bool stop_wal;  // write-ahead stopped before the first commit
    bool in_use;
  } cases[] = {
      {"write-ahead", 2047, false, true},
      {"the in-use bit without write-ahead", 0x17, false, false},
      {"write-ahead stopped", 2047, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(0, media_->Write(0, image_.data(), image_.size()));
    SetTunable("journal", c.level);
    {
      qm::blockdev::CrashDevice dev(media_.get());
      kshim_test::GatedHost host(&dev);
      ASSERT_EQ(0, kvfs_mount_host(host.host(), "in-use", 1, &h_));
      ntfs_volume* vol = NTFS_MP(h_->mp);
      if (c.stop_wal) j_wal_stop(vol);
      const int32_t marks = Stat(NTFS_STAT_journal_in_use_marks), commits = Stat(NTFS_STAT_journal_commits);
      Grow(3);
      ASSERT_TRUE(CommitsPass(commits));
      if (c.in_use) {
        EXPECT_LT(marks, Stat(NTFS_STAT_journal_in_use_marks));
      } else {
        EXPECT_EQ(marks, Stat(NTFS_STAT_journal_in_use_marks));
        EXPECT_EQ(0u, vol->journal->in_use);
      }
      Cut(&dev);
    }
    const std::string img = dir_.Join("in-use.img");
    std::string bytes(image_.size(), '\0');
    ASSERT_EQ(0, media_->Read(0, bytes.data(), bytes.size()));
    std::ofstream(img, std::ios::binary | std::ios::trunc) << bytes;
    auto check = RunCommand({FSCK_QUILLMERE_BIN, "-n", img});
    EXPECT_EQ(!c.in_use, check.out.find("** $LogFile: clean") != std::string::npos) << check.out;
  }
}

// After a commit the journal reads `journal_ra` KiB of the log ahead of its
// head: the pages the next commits fill are then in the page cache, and
// writing them reads nothing from the device.  Without it every new page of
// the log is read from the device on its own before it is written.
TEST_F(JournalTest, TheLogIsReadAheadOfItsHead) {
  SaveTunables({"journal_ra"});
  const std::string image = qm::testing::ReadFile(qm::testing::FixturePath("plain"));
  for (const int64_t ra_kib : {int64_t{0}, int64_t{4096}}) {
    SCOPED_TRACE(testing::Message() << "journal_ra " << ra_kib);
    auto dev = kshim_test::TestDevice::Memory(image.size());
    dev->Poke(0, image.data(), image.size());
    SetTunable("journal", 2047);
    SetTunable("journal_period_ms", 0);
    SetTunable("journal_ra", ra_kib);
    ASSERT_EQ(0, kvfs_mount_host(dev->host(), "ra", 1, &h_));
    ntfs_volume* vol = NTFS_MP(h_->mp);
    ntfs_journal* j = vol->journal;
    ASSERT_NE(nullptr, j);
    // The device reads of the log's clusters: how many, and the longest.
    std::set<uint64_t> log_clusters;
    lck_rw_lock_shared(vol->logfile_ni->rl.lock);
    for (uint64_t vcn = 0; vcn < j->log.writer.size >> vol->cluster_size_shift; vcn++) {
      const int64_t lcn = ntfs_rl_vcn_to_lcn(vol->logfile_ni->rl.rl.rl, static_cast<int64_t>(vcn), nullptr);
      if (lcn >= 0) log_clusters.insert(static_cast<uint64_t>(lcn));
    }
    lck_rw_unlock_shared(vol->logfile_ni->rl.lock);
    auto log_reads = [&](uint64_t* longest) {
      uint64_t n = 0;
      *longest = 0;
      for (const auto& op : dev->ops()) {
        if (op.kind != qm::blockdev::TestDevice::kRead) continue;
        for (uint64_t at = op.offset; at < op.offset + op.length; at += vol->cluster_size) {
          if (log_clusters.count(at >> vol->cluster_size_shift) != 0) {
            n++;
            *longest = std::max(*longest, op.length);
            break;
          }
        }
      }
      return n;
    };
    auto head = [&] {
      lck_mtx_lock(j->commit_lock);
      const uint64_t pos = j->log.writer.pos;
      lck_mtx_unlock(j->commit_lock);
      return pos;
    };
    const int32_t calls = Stat(NTFS_STAT_journal_ra_calls);
    int32_t commits = Stat(NTFS_STAT_journal_commits);
    Touch("first");
    ASSERT_TRUE(CommitsPass(commits));
    if (ra_kib > 0) {
      ASSERT_TRUE(StatRises(NTFS_STAT_journal_ra_calls, calls));
    }
    dev->ResetCounters();
    // The head moves on by 8 pages of the page cache.
    const uint64_t from = head();
    for (int i = 0; i < 1000 && head() < from + 8 * PAGE_SIZE; i++) {
      commits = Stat(NTFS_STAT_journal_commits);
      Touch("f" + std::to_string(i));
      ASSERT_TRUE(CommitsPass(commits));
    }
    ASSERT_GE(head(), from + 8 * PAGE_SIZE) << "the log's head moved on (and did not wrap)";
    uint64_t longest = 0;
    const uint64_t reads = log_reads(&longest);
    if (ra_kib == 0) {
      EXPECT_GE(reads, 7u) << "each new page read";
      EXPECT_EQ(static_cast<uint64_t>(PAGE_SIZE), longest) << "on its own";
      EXPECT_EQ(calls, Stat(NTFS_STAT_journal_ra_calls));
    } else {
      EXPECT_EQ(0u, reads) << "the pages were read ahead";
      EXPECT_EQ(calls + 1, Stat(NTFS_STAT_journal_ra_calls)) << "the head is still in the first read-ahead";
    }
    ASSERT_EQ(0, kvfs_unmount(h_, 0));
    h_ = nullptr;
  }
}

// An unmount that fails because a file is still open has synced the volume
// first.  For 10 s after such a sync the log thread's sync and checkpoint
// rounds give up rather than sync the volume beside an unmount; after that
// they sync it again.
TEST_F(JournalTest, RoundsGiveUpRightAfterAnUnmountsSync) {
  TempDir dir;
  const std::string img = qm::testing::ScratchImage("plain", dir);
  SetTunable("journal", 2047);
  ASSERT_EQ(0, kvfs_mount(img.c_str(), 1, &h_));
  ntfs_journal* j = NTFS_MP(h_->mp)->journal;
  ASSERT_NE(nullptr, j);
  EXPECT_EQ(0u, j->sync_start_ns.load()) << "no unmount yet";
  ASSERT_EQ(0, kvfs_namei(h_, "dir/data.bin", &vp_));
  ASSERT_EQ(0, kvfs_open(vp_, 0));
  EXPECT_NE(0, kvfs_unmount(h_, 0)) << "a file is open";
  EXPECT_NE(0u, j->sync_start_ns.load());
  const int32_t gave_up = Stat(NTFS_STAT_journal_hole_umount);
  lck_mtx_lock(j->state_lock);
  const uint64_t progress = j->progress;
  lck_mtx_unlock(j->state_lock);
  lck_mtx_lock(j->commit_lock);
  EXPECT_EQ(j_round::given_up, j_hole_round(j, false, 0));
  lck_mtx_unlock(j->commit_lock);
  EXPECT_EQ(gave_up + 1, Stat(NTFS_STAT_journal_hole_umount));
  // Ten seconds on, a round syncs the volume home again (nothing commits
  // now, so it ends as if another commit had taken over).
  j->sync_start_ns = j_now_ns() - 11ull * 1000 * 1000 * 1000;
  lck_mtx_lock(j->commit_lock);
  EXPECT_EQ(j_round::taken_over, j_hole_round(j, false, 0));
  lck_mtx_unlock(j->commit_lock);
  EXPECT_EQ(gave_up + 1, Stat(NTFS_STAT_journal_hole_umount));
  lck_mtx_lock(j->state_lock);
  EXPECT_LT(progress, j->progress) << "the round's home sync ran";
  lck_mtx_unlock(j->state_lock);
  Touch("still-writable");
  EXPECT_EQ(0, kvfs_close(vp_, 0));
}

// The log thread's space round (a home sync, then a checkpoint) while new
// files are committed all through it: one after the round began, which its
// sync takes home, and one after the sync, not home when the round
// checkpoints.  The round still moves the log's base past what it found
// logged (a clean checkpoint when everything logged is home, else a fuzzy
// one from the oldest block not home), so that a hole, or a log short of
// room, ends within a few rounds rather than when the writes stop.
TEST_F(JournalTest, SpaceRoundsMoveTheLogBaseWhileCommitsKeepComing) {
  struct Case {
    const char* name;
    int64_t level;
    bool hole;        // the rounds start in a hole (the log kept clean)
    bool after_sync;  // a commit comes after the sync too
    ntfs_stat_id by;  // counts the checkpoint that moves the base
  };
  const Case cases[] = {
      {"in a hole", 2047, true, true, NTFS_STAT_journal_hole_fuzzy_ends},
      {"a log in use", 2047, false, true, NTFS_STAT_journal_fuzzy_ckpts},
      {"without fuzzy checkpoints", 31, false, false, NTFS_STAT_journal_ckpt_late_home},
  };
  constexpr int kRounds = 4;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string img = qm::testing::ScratchImage("plain", dir);
    SetTunable("journal", c.level);
    // The test commits itself: the journal's period never starts the log
    // thread, whose own rounds would race the test's.
    SetTunable("journal_period_ms", 600000);
    ASSERT_EQ(0, kvfs_mount(img.c_str(), 1, &h_));
    ntfs_volume* vol = NTFS_MP(h_->mp);
    ntfs_journal* j = vol->journal;
    ASSERT_NE(nullptr, j);
    Touch("before");
    j_flush(vol);
    if (c.hole) {
      // What a commit that finds no room does last.
      lck_mtx_lock(j->commit_lock);
      const int clean = j_mark_clean(j);
      (void)j_hole(j, false);
      lck_mtx_unlock(j->commit_lock);
      ASSERT_EQ(0, clean);
      ASSERT_TRUE(j->hole);
    }
    int files = 0;
    auto commit = [&] {
      Touch("churn" + std::to_string(files++));
      j_flush(vol);
    };
    const int32_t by = Stat(c.by);
    int moved_at = -1;
    for (int round = 0; round < kRounds && moved_at < 0; round++) {
      const j_round_start start = j_round_begin(j);
      lck_mtx_lock(j->state_lock);
      const uint64_t logged = j->commit_lsn;
      lck_mtx_unlock(j->state_lock);
      commit();
      ASSERT_EQ(0, j_home_sync(j));
      if (c.after_sync) commit();
      lck_mtx_lock(j->commit_lock);
      j_round_checkpoint(j, start);
      const uint64_t base = j->log.writer.oldest_lsn;
      const bool hole = j->hole != 0;
      lck_mtx_unlock(j->commit_lock);
      if (base > logged && !hole) moved_at = round;
    }
    EXPECT_GE(moved_at, 0) << "no round of " << kRounds << " moved the log's base past what it found logged";
    EXPECT_LT(by, Stat(c.by)) << "the checkpoint expected";
    ASSERT_EQ(0, kvfs_unmount(h_, 0));
    h_ = nullptr;
    std::string lines;
    EXPECT_EQ(0, CheckImage(img, &lines)) << lines;
    EXPECT_NE(std::string::npos, lines.find("** $LogFile: clean")) << lines;
  }
}

// Writes of the log that fail: `g_log_write_failures` more of them (the
// real callback underneath otherwise).
// With `g_hand_over` set, the first failing write hands over to the test
// thread (g_failing) and fails only once that has answered (g_answered):
// the test thread acts while the commit is in the middle of failing.
std::atomic<int> g_log_write_failures{0};
int (*g_log_write)(void*, uint64_t, const void*, uint32_t) = nullptr;
std::atomic<bool> g_hand_over{false}, g_failing{false}, g_answered{false};
int FailingLogWrite(void* ctx, uint64_t offset, const void* buf, uint32_t len) {
  if (g_log_write_failures.load() > 0) {
    g_log_write_failures--;
    if (g_hand_over.exchange(false)) {
      g_failing = true;
      for (int i = 0; i < 20000 && !g_answered.load(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return -1;
  }
  return g_log_write(ctx, offset, buf, len);
}

// From here on the next `failures` writes of the log fail (0: none).
void FailLogWrites(ntfs_journal* j, int failures) {
  lck_mtx_lock(j->commit_lock);
  if (j->log.writer.io.write != FailingLogWrite) {
    g_log_write = j->log.writer.io.write;
    j->log.writer.io.write = FailingLogWrite;
  }
  g_log_write_failures = failures;
  lck_mtx_unlock(j->commit_lock);
}

// A log that cannot be written breaks the journal, and nothing is lost
// silently: the caller's operation succeeds, the dirty bit goes to disk at
// once, and the log is made clean so that it is never replayed over what
// goes home later.  When even that cannot be written, new changes fail.
TEST_F(JournalTest, ALogThatCannotBeWrittenBreaksTheJournal) {
  struct Case {
    const char* name;
    int failures;         // log writes that fail from the commit on
    bool changes_go_on;   // the log was made clean
  } cases[] = {{"one write fails", 1, true}, {"every write fails", 1 << 30, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string img = qm::testing::ScratchImage("plain", dir);
    ASSERT_NO_FATAL_FAILURE(MountWithTheLogInUse(img));
    ntfs_volume* vol = NTFS_MP(h_->mp);
    ntfs_journal* j = vol->journal;
    const int32_t errors = Stat(NTFS_STAT_journal_commit_errors), dead = Stat(NTFS_STAT_journal_break_dead);
    FailLogWrites(j, c.failures);
    Touch("lost-to-the-log");  // its commit fails
    EXPECT_TRUE(StatRises(NTFS_STAT_journal_commit_errors, errors));
    EXPECT_TRUE(j->broken.load() != 0);
    EXPECT_NE(0, vol->vol_flags & VOLUME_IS_DIRTY) << "the dirty bit is on disk";
    const int after = Create("after");
    FailLogWrites(j, 0);
    if (c.changes_go_on) {
      EXPECT_EQ(0, after) << "the volume goes on without the journal";
      EXPECT_EQ(dead, Stat(NTFS_STAT_journal_break_dead));
      ASSERT_EQ(0, kvfs_unmount(h_, 0));
      h_ = nullptr;
      std::string lines;
      CheckImage(img, &lines);
      EXPECT_NE(std::string::npos, lines.find("** $LogFile: clean")) << lines;
      ExpectRepairedWhole(img);
    } else {
      EXPECT_EQ(Q_ENXIO, after) << "a log left in use would be replayed over newer metadata";
      EXPECT_EQ(dead + 1, Stat(NTFS_STAT_journal_break_dead));
      UnmountAfterCut();
    }
  }
}

// A thread may wait for a commit while it holds $MFT's runlist lock (a
// growth of $MFT does), so the log thread never waits for that lock: when
// the commit fails, the wait ends at once with the journal broken, nothing
// hits the wait limit, the dirty bit reaches the disk once the lock is let
// go, and the log, left in use since the bit could not come first, is
// guarded by failing new changes.  The checker finds the volume whole.
TEST_F(JournalTest, AFailedCommitDoesNotWaitForARunlistLockItsWaiterHolds) {
  struct Case {
    const char* name;
    int failures;  // log writes that fail from the commit on
  } cases[] = {{"one write fails", 1}, {"every write fails", 1 << 30}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string img = qm::testing::ScratchImage("plain", dir);
    HoldIdleTimer();  // its commit would meet the failing writes first
    ASSERT_NO_FATAL_FAILURE(MountWithTheLogInUse(img));
    ntfs_volume* vol = NTFS_MP(h_->mp);
    ntfs_journal* j = vol->journal;
    ASSERT_EQ(0, vol->vol_flags & VOLUME_IS_DIRTY) << "write-ahead keeps the dirty bit off the disk";
    SetTunable("journal_period_ms", INT32_MAX);  // the commit below comes when asked for
    QuietTheJournalTimer(j);
    const int32_t errors = Stat(NTFS_STAT_journal_commit_errors), dead = Stat(NTFS_STAT_journal_break_dead),
                  deferred = Stat(NTFS_STAT_journal_break_deferred), bits = Stat(NTFS_STAT_journal_dirty_now);
    g_failing = g_answered = false;
    g_hand_over = true;
    FailLogWrites(j, c.failures);
    Touch("lost-to-the-log");
    const uint64_t ticket = j_fsync_ticket(vol);
    ASSERT_NE(0u, ticket);
    for (int i = 0; i < 20000 && !g_failing.load(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(g_failing.load()) << "the commit reached the log";
    // The lock is taken while the commit's log write fails, and held while
    // this thread waits for that commit.
    ntfs_inode* mft = vol->mft_ni;
    lck_rw_lock_exclusive(mft->rl.lock);
    g_answered = true;
    const int waited = ntfs_fsync_commit(vol, ticket, false);
    const bool broken = j->broken.load() != 0;
    lck_rw_unlock_exclusive(mft->rl.lock);
    EXPECT_EQ(Q_EAGAIN, waited) << "the wait ends with the journal";
    EXPECT_TRUE(broken) << "the commit failed while the lock was held";
    // The log thread counts the failure after it has woken the waiters.
    EXPECT_TRUE(StatRises(NTFS_STAT_journal_commit_errors, errors)) << "the commit's failure is counted";
    EXPECT_EQ(0, kvfs_poisoned()) << kvfs_fatal_reason();
    EXPECT_TRUE(StatRises(NTFS_STAT_journal_break_deferred, deferred));
    EXPECT_EQ(deferred + 1, Stat(NTFS_STAT_journal_break_deferred));
    EXPECT_TRUE(StatRises(NTFS_STAT_journal_break_dead, dead));
    EXPECT_EQ(dead + 1, Stat(NTFS_STAT_journal_break_dead));
    EXPECT_TRUE(StatRises(NTFS_STAT_journal_dirty_now, bits)) << "the bit is written once the lock is free";
    EXPECT_EQ(Q_ENXIO, Create("after")) << "the log in use is never replayed over them";
    FailLogWrites(j, 0);
    UnmountAfterCut();
    ExpectRepairedWhole(img);
    SetTunable("journal_period_ms", 0);
  }
}

// The same lock held from before the commit starts (the test thread plays
// the waiter).  The log thread waits for it nowhere: an ordinary commit is
// logged with the clusters its records had when they were captured; a
// commit that cannot be logged whole, or that needs the dirty bit first,
// fails at once (the journal breaks; the log, which may not be made clean
// before the bit is on disk, stays in use and new changes fail).  A record
// whose cluster is not in $MFT at all fails its commit too, rather than
// leave the transaction without it.  A commit that finds the log full runs
// its sync rounds: the home sync, which maps records through the lock, is
// given up on while the lock stays busy, and so is the home write of the
// $MFT block that holds the log base; the snapshot is then dropped.  The
// checker finds every volume whole.
TEST_F(JournalTest, ACommitNeverWaitsForARunlistLockItsWaiterHolds) {
  enum class Before {
    kNothing,
    kRecordCapturedWhileHeld,
    kRecordPastMft,
    kSnapshotDropped,
    kFreeNotLogged,
    kLogFull,         // the log base sits just past the head
    kLogFullStuck,    // and the $MFT block at the base held it through a round already
  };
  struct Case {
    const char* name;
    Before before;
    bool hold;            // the waiter holds $MFT's runlist lock
    bool logged;          // the commit reaches the log
    ntfs_stat_id rises;   // the counter of the path taken
    int64_t rounds;       // sync and checkpoint rounds of a full log or a dropped snapshot
    int64_t stuck;        // the stuck-block rule
  } cases[] = {
      {"an ordinary commit", Before::kNothing, true, true, NTFS_STAT_journal_tx_records, 0, 3},
      {"a record captured while another thread held the lock", Before::kRecordCapturedWhileHeld, true, false,
       NTFS_STAT_journal_unresolved, 0, 3},
      {"a snapshot that cannot be logged", Before::kSnapshotDropped, true, false, NTFS_STAT_journal_dirty_deferred, 0,
       3},
      {"a commit after a free the log cannot describe", Before::kFreeNotLogged, true, false,
       NTFS_STAT_journal_dirty_deferred, 0, 3},
      {"a record past the end of $MFT", Before::kRecordPastMft, false, false, NTFS_STAT_journal_unresolved, 0, 3},
      {"a full log's home sync", Before::kLogFull, true, false, NTFS_STAT_journal_space_sync_errs, 8, 0},
      {"a full log's home write of the block at its base", Before::kLogFullStuck, true, false,
       NTFS_STAT_journal_stuck_busy, 8, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string img;
    // The idle timer's commit would take the snapshot set up below (or its
    // counter) before the test's own commit comes.
    ASSERT_NO_FATAL_FAILURE(MountHeldScratchWithTheLogInUse(dir, &img));
    ntfs_volume* vol = NTFS_MP(h_->mp);
    ntfs_journal* j = vol->journal;
    ntfs_inode* mft = vol->mft_ni;
    lfsw_state& w = j->log.writer;
    const bool moves_base = c.before == Before::kLogFull || c.before == Before::kLogFullStuck;
    uint64_t base = 0;  // the log base before the test moved it
    ASSERT_TRUE(vol->nodirty) << "write-ahead keeps the dirty bit off the disk";
    SetTunable("journal_period_ms", INT32_MAX);  // the commit below comes when asked for
    SetTunable("journal_hole_rounds", c.rounds);
    SetTunable("journal_stuck", c.stuck);
    QuietTheJournalTimer(j);
    const int32_t rises = Stat(c.rises), errors = Stat(NTFS_STAT_journal_commit_errors),
                  bits = Stat(NTFS_STAT_journal_dirty_now);
    Touch("changed");
    uint8_t image[J_RECORD_BYTES];
    ASSERT_EQ(0, ntfs_mft_record_copy(vol, FILE_UpCase, image, false));
    if (c.hold) lck_rw_lock_exclusive(mft->rl.lock);
    switch (c.before) {
      case Before::kNothing: break;
      case Before::kRecordCapturedWhileHeld:
        std::thread([&] { j_capture_record(vol, FILE_UpCase, image, nullptr); }).join();
        break;
      case Before::kRecordPastMft: j_capture_record(vol, uint64_t{1} << 32, image, nullptr); break;
      case Before::kSnapshotDropped:
        lck_mtx_lock(j->state_lock);
        j->current->overflow = 1;
        lck_mtx_unlock(j->state_lock);
        break;
      case Before::kFreeNotLogged:
        lck_mtx_lock(j->state_lock);
        j->free_risk = 1;
        lck_mtx_unlock(j->state_lock);
        break;
      case Before::kLogFull:
      case Before::kLogFullStuck:
        lck_mtx_lock(j->commit_lock);
        base = w.oldest_lsn;
        lfsw_set_base(&w, lfsw_lsn(&w, w.seq - 1, PageAfterHead(w) * 4096));
        lck_mtx_unlock(j->commit_lock);
        if (c.before == Before::kLogFullStuck) {
          lck_mtx_lock(j->state_lock);
          uint32_t oldest = 0;
          for (uint32_t i = 1; i < j->nr_dbt; i++) {
            if (j->dbt[i].first_lsn < j->dbt[oldest].first_lsn) oldest = i;
          }
          const bool mft_block = j->nr_dbt > 0 && j->dbt[oldest].attr == 0;
          if (mft_block) j->stuck_base = j->dbt[oldest].first_lsn;
          lck_mtx_unlock(j->state_lock);
          if (!mft_block) lck_rw_unlock_exclusive(mft->rl.lock);
          ASSERT_TRUE(mft_block) << "an $MFT block holds the log base";
        }
        break;
    }
    const uint64_t ticket = j_fsync_ticket(vol);
    if (ticket == 0 && c.hold) lck_rw_unlock_exclusive(mft->rl.lock);
    ASSERT_NE(0u, ticket);
    const int waited = ntfs_fsync_commit(vol, ticket, false);
    const bool processed = CommitProcessed(j, ticket);
    const bool broken = j->broken.load() != 0;
    if (c.hold) lck_rw_unlock_exclusive(mft->rl.lock);
    if (moves_base && CommitProcessed(j, ticket)) {
      lck_mtx_lock(j->commit_lock);
      lfsw_set_base(&w, base);
      lck_mtx_unlock(j->commit_lock);
    }
    EXPECT_TRUE(processed) << "the commit ended while the lock was held";
    EXPECT_EQ(c.logged ? 0 : Q_EAGAIN, waited);
    EXPECT_EQ(!c.logged, broken);
    EXPECT_EQ(0, kvfs_poisoned()) << kvfs_fatal_reason();
    EXPECT_TRUE(StatRises(c.rises, rises));
    const int after = Create("after");
    if (c.logged) {
      EXPECT_EQ(0, after);
    } else {
      EXPECT_TRUE(StatRises(NTFS_STAT_journal_commit_errors, errors)) << "the commit's failure is counted";
      EXPECT_TRUE(StatRises(NTFS_STAT_journal_dirty_now, bits)) << "the bit is written once the lock is free";
      // A log left in use for the bit is never replayed over new changes.
      EXPECT_EQ(c.hold ? Q_ENXIO : 0, after);
    }
    UnmountAfterCut();
    ExpectRepairedWhole(img);
    SetTunable("journal_period_ms", 0);
  }
}

// The stuck-block review's home write of the $MFT block at the log base
// never waits for its buffer.  A thread may hold the buffer busy while it
// waits for $MFT's runlist lock, which the push holds shared: a record's
// unmap puts the record back into its buffer, and when the buffer was
// evicted meanwhile it is read, and mapped through the lock, busy; a record
// allocation growing $MFT waits for the lock exclusively behind the push,
// and the unmap's shared take waits behind the growth.  Here this thread
// holds the buffer: the review answers busy at once and leaves the block to
// the next round, which writes it home once the holder has let go; the
// checker finds the volume whole.
TEST_F(JournalTest, TheStuckBlockReviewNeverWaitsForABusyMftBuffer) {
  TempDir dir;
  std::string img;
  ASSERT_NO_FATAL_FAILURE(MountHeldScratchWithTheLogInUse(dir, &img));
  ntfs_volume* vol = NTFS_MP(h_->mp);
  ntfs_journal* j = vol->journal;
  ntfs_inode* mft = vol->mft_ni;
  SetTunable("journal_period_ms", INT32_MAX);
  SetTunable("journal_stuck", 1);
  QuietTheJournalTimer(j);
  // The block at the log base has held it through a round already.
  lck_mtx_lock(j->state_lock);
  uint32_t oldest = 0;
  for (uint32_t i = 1; i < j->nr_dbt; i++) {
    if (j->dbt[i].first_lsn < j->dbt[oldest].first_lsn) oldest = i;
  }
  const bool mft_block = j->nr_dbt > 0 && j->dbt[oldest].attr == 0;
  const uint64_t vcn = mft_block ? j->dbt[oldest].vcn : 0;
  if (mft_block) j->stuck_base = j->dbt[oldest].first_lsn;
  lck_mtx_unlock(j->state_lock);
  ASSERT_TRUE(mft_block) << "an $MFT block holds the log base";
  const daddr64_t block =
      static_cast<daddr64_t>((vcn << vol->cluster_size_shift) >> vol->mft_record_size_shift) & ~vol->mft_io_records_mask;
  ASSERT_EQ(0, vnode_get(mft->vn));
  buf_t held = nullptr;
  lck_rw_lock_shared(mft->rl.lock);
  ASSERT_EQ(0, buf_meta_bread(mft->vn, block, static_cast<int>(vol->mft_io_size), nullptr, &held));
  lck_rw_unlock_shared(mft->rl.lock);
  const int32_t busy = Stat(NTFS_STAT_journal_stuck_busy), ok = Stat(NTFS_STAT_journal_stuck_ok);
  ASSERT_EQ(0, kvfs_set_wait_limit(3));
  int pushed = -1;
  std::thread review([&] { pushed = kshim_guard(Q_EIO, [&] { return j_stuck_block(j) ? 1 : 0; }); });
  review.join();
  kvfs_set_wait_limit(60);
  buf_brelse(held);
  EXPECT_EQ(0, pushed) << kvfs_fatal_reason();
  ASSERT_EQ(0, kvfs_poisoned()) << kvfs_fatal_reason();
  EXPECT_EQ(busy + 1, Stat(NTFS_STAT_journal_stuck_busy));
  EXPECT_EQ(Q_ENXIO, Stat(NTFS_STAT_journal_stuck_errno));
  EXPECT_EQ(ok, Stat(NTFS_STAT_journal_stuck_ok));
  // Let go of: the next round writes it home.
  EXPECT_TRUE(j_stuck_block(j));
  EXPECT_EQ(ok + 1, Stat(NTFS_STAT_journal_stuck_ok));
  vnode_put(mft->vn);
  EXPECT_FALSE(NVolErrors(vol));
  ASSERT_EQ(0, kvfs_unmount(h_, 0));
  h_ = nullptr;
  std::string lines;
  EXPECT_EQ(0, CheckImage(img, &lines)) << lines;
  SetTunable("journal_period_ms", 0);
}

// A waited volume sync with the journal's per-inode mode: the pass holds
// no bracket while it visits the inodes; each dirty inode gets a gated
// bracket of its own, its file data written before it; with journal_review
// 0x2000 the bracket then holds the record update alone (the data is not
// pushed again inside it).  In every mode the data is out after the sync,
// and the volume unmounts consistent with every byte.
TEST_F(JournalTest, ASyncPassGivesEachInodeItsOwnBracketWithTheDataBeforeIt) {
  SaveTunables({"journal_split", "journal_review"});
  SetTunable("journal", 2047);
  SetTunable("journal_period_ms", 0);
  struct Case {
    const char* name;
    int64_t split, review;
    bool per_inode, record_only;
  } cases[] = {
      {"a bracket per inode holding the record update", 15, 32767, true, true},
      {"a bracket per inode holding the data too", 15, 32767 & ~0x2000, true, false},
      {"one bracket for the pass", 14, 32767, false, false},
  };
  constexpr int kFiles = 3;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetTunable("journal_split", c.split);
    SetTunable("journal_review", c.review);
    TempDir dir;
    const std::string img = qm::testing::ScratchImage("plain", dir);
    ASSERT_EQ(0, kvfs_mount(img.c_str(), 1, &h_));
    vnode* root = nullptr;
    ASSERT_EQ(0, kvfs_namei(h_, "", &root));
    std::vector<vnode*> files;
    for (int i = 0; i < kFiles; i++) {
      vnode* f = nullptr;
      ASSERT_EQ(0, kvfs_create(root, ("synced" + std::to_string(i)).c_str(), 0644, &f));
      const std::string bytes(20000, static_cast<char>('k' + i));
      ASSERT_EQ(0, kvfs_write(f, 0, bytes.data(), bytes.size(), 0));
      files.push_back(f);
    }
    kvfs_put(root);
    const int32_t skips = Stat(NTFS_STAT_journal_home_data_skips);
    const uint64_t syncs = BusyBracketsClosed("sync"), pres = BusyBracketsClosed("sync_pre"),
                   tails = BusyBracketsClosed("sync_tail");
    ASSERT_EQ(0, kvfs_sync(h_, 1));
    for (vnode* f : files) {
      EXPECT_EQ(0, kshim_ubc_has_dirty(f)) << "the file's data went out with the sync";
      kvfs_put(f);
    }
    if (c.per_inode) {
      EXPECT_GE(BusyBracketsClosed("sync"), syncs + kFiles) << "a bracket for each file";
      EXPECT_EQ(pres + 1, BusyBracketsClosed("sync_pre"));
      EXPECT_EQ(tails + 1, BusyBracketsClosed("sync_tail"));
    } else {
      EXPECT_EQ(syncs + 1, BusyBracketsClosed("sync"));
      EXPECT_EQ(pres, BusyBracketsClosed("sync_pre"));
    }
    if (c.record_only) {
      EXPECT_GE(Stat(NTFS_STAT_journal_home_data_skips), skips + kFiles) << "no file's data pushed inside its bracket";
    } else {
      EXPECT_EQ(skips, Stat(NTFS_STAT_journal_home_data_skips));
    }
    ASSERT_EQ(0, kvfs_unmount(h_, 0));
    h_ = nullptr;
    std::string lines;
    EXPECT_EQ(0, CheckImage(img, &lines)) << lines;
    for (int i = 0; i < kFiles; i++) {
      auto cat = RunCommand({"ntfscat", img, "synced" + std::to_string(i)});
      EXPECT_TRUE(cat.out == std::string(20000, static_cast<char>('k' + i))) << "synced" << i;
    }
  }
}

// The log thread's home sync is a pass of its own kind: its brackets count
// as "sync_home", and the diagnostic ring holds its start and its end with
// the answer.  While an unmount runs it is refused.
TEST_F(JournalTest, TheHomeSyncBracketsAsItsOwnKindAndMarksTheRing) {
  SetTunable("journal", 2047);
  SetTunable("journal_period_ms", 0);
  TempDir dir;
  const std::string img = qm::testing::ScratchImage("plain", dir);
  ASSERT_EQ(0, kvfs_mount(img.c_str(), 1, &h_));
  Grow(1);
  ASSERT_EQ(0, kvfs_jdiag_set(1));
  const uint64_t homes = BusyBracketsClosed("sync_home");
  ntfs_volume* vol = NTFS_MP(h_->mp);
  ASSERT_NE(nullptr, vol->journal);
  EXPECT_EQ(0, j_home_sync(vol->journal));
  EXPECT_GT(BusyBracketsClosed("sync_home"), homes);
  uint32_t head = 0;
  const jdiag_event_rec* ring = jdiag_snapshot(&head);
  ASSERT_NE(nullptr, ring);
  int start = -1, end = -1;
  for (uint32_t n = 0; n < head && n < JDIAG_SLOTS; n++) {
    if (ring[n].kind == 45 && start < 0) start = static_cast<int>(n);
    if (ring[n].kind == 46 && start >= 0 && end < 0) {
      end = static_cast<int>(n);
      EXPECT_EQ(0u, ring[n].a) << "the sync's answer";
    }
  }
  EXPECT_GE(start, 0) << "the start of the home sync";
  EXPECT_GT(end, start) << "its end after it";

  // While an unmount shuts operations out, the home sync is refused: no
  // pass of its own beside the unmount's.
  const uint64_t events = head, homes_before = BusyBracketsClosed("sync_home");
  vol->unmounting.store(1);
  EXPECT_EQ(Q_ENXIO, j_home_sync(vol->journal));
  vol->unmounting.store(0);
  EXPECT_EQ(homes_before, BusyBracketsClosed("sync_home"));
  ring = jdiag_snapshot(&head);
  for (uint64_t n = events; n < head && n < JDIAG_SLOTS; n++) EXPECT_NE(45u, ring[n].kind) << "no start marked";
  kvfs_jdiag_set(0);
  ASSERT_EQ(0, kvfs_unmount(h_, 0));
  h_ = nullptr;
}

// A fatal poisons the layer while a commit is still to come: the volume
// cannot be unmounted and is abandoned, its device goes, and the poison is
// reset for the next mount (as every cut test does).  Nothing of the
// abandoned volume runs after the reset: its journal timer would otherwise
// take the snapshot and commit it through the device that is gone.
TEST_F(JournalTest, NothingOfAnAbandonedVolumeRunsAfterThePoisonIsReset) {
  SetTunable("journal", 2047);
  SetTunable("journal_period_ms", 300);
  const std::string image = qm::testing::ReadFile(qm::testing::FixturePath("plain"));
  auto media = std::make_unique<qm::blockdev::MemoryDevice>(image.size());
  ASSERT_EQ(0, media->Write(0, image.data(), image.size()));
  auto dev = std::make_unique<qm::blockdev::CrashDevice>(media.get());
  kvfs_host host = kshim_test::HostFor(dev.get());
  ASSERT_EQ(0, kvfs_mount_host(&host, "abandoned", 1, &h_));
  const int32_t commits = Stat(NTFS_STAT_journal_commits), swaps = Stat(NTFS_STAT_journal_quiet_swaps);
  Touch("pending");  // captured: the timer takes it in 300 ms
  EXPECT_EQ(Q_EIO, kshim_guard(Q_EIO, [] {
              kshim_fatal("a fatal elsewhere");
              return 0;
            }));
  ASSERT_EQ(1, kvfs_poisoned());
  EXPECT_EQ(commits, Stat(NTFS_STAT_journal_commits)) << "the commit was still to come";
  EXPECT_NE(0, kvfs_unmount(h_, 0));
  h_ = nullptr;
  kshim_fatal_test_reset();
  kvfs_host_test_reset();
  dev.reset();
  media.reset();
  std::this_thread::sleep_for(std::chrono::milliseconds(900));
  EXPECT_EQ(swaps, Stat(NTFS_STAT_journal_quiet_swaps));
  EXPECT_EQ(commits, Stat(NTFS_STAT_journal_commits));
  // Its idle vnodes (the new file's among them, with a record to write) are
  // not on the free list: the trim of a long run reclaims none of them
  // through the freed device.
  kshim_vnode_stats vnodes{};
  kshim_vnode_stats_get(&vnodes);
  EXPECT_EQ(0u, vnodes.freelist) << "the abandoned volume left vnodes to the trim";
  EXPECT_EQ(0u, kshim_test_trim_free_vnodes(0));
  // The layer mounts again as usual.
  TempDir dir;
  const std::string img = qm::testing::ScratchImage("plain", dir);
  ASSERT_EQ(0, kvfs_mount(img.c_str(), 1, &h_));
  Touch("next");
  EXPECT_TRUE(CommitsPass(commits));
  ASSERT_EQ(0, kvfs_unmount(h_, 0));
  h_ = nullptr;
}

// A file removed while a reference holds it is freed at its last reference,
// after the remove's own transaction: a crash in between would leave its
// clusters and record allocated with no name, which the log cannot describe.
// The remove puts the dirty bit on disk instead (once, not a commit per
// remove), the bit stays while such a file waits, and once the last of them
// is freed the idle volume is marked clean again.
TEST_F(JournalTest, AFileRemovedWhileHeldPutsTheDirtyBitOnDiskUntilItIsFreed) {
  TempDir dir;
  const std::string img = qm::testing::ScratchImage("plain", dir);
  ASSERT_NO_FATAL_FAILURE(MountForAskedCommits(img));
  ntfs_volume* vol = NTFS_MP(h_->mp);
  ASSERT_NE(0u, vol->nodirty) << "the journal keeps the volume without the dirty bit";
  vnode* root = nullptr;
  ASSERT_EQ(0, kvfs_namei(h_, "", &root));
  constexpr int kFiles = 12;
  std::vector<vnode*> held;
  for (int i = 0; i < kFiles; i++) {
    vnode* f = nullptr;
    const std::string name = "held-" + std::to_string(i);
    ASSERT_EQ(0, kvfs_create(root, name.c_str(), 0644, &f)) << name;
    ASSERT_EQ(0, kvfs_write(f, 0, "data", 4, 0));
    ASSERT_EQ(0, kvfs_ref(f));
    kvfs_put(f);
    held.push_back(f);
  }
  EXPECT_EQ(0, vol->vol_flags & VOLUME_IS_DIRTY) << "changes alone leave the bit off the disk";
  const int32_t commits = Stat(NTFS_STAT_journal_commits), busy = Stat(NTFS_STAT_f2_busy);
  for (int i = 0; i < kFiles; i++) ASSERT_EQ(0, kvfs_remove(root, ("held-" + std::to_string(i)).c_str()));
  EXPECT_EQ(busy + kFiles, Stat(NTFS_STAT_f2_busy)) << "every file was still held";
  // The bit goes to disk from the journal's own thread, or from the next
  // operation that enters the volume, whichever comes first.
  auto bit_on_disk = [&](int max_ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(max_ms);
    while ((vol->vol_flags & VOLUME_IS_DIRTY) == 0 && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return (vol->vol_flags & VOLUME_IS_DIRTY) != 0;
  };
  EXPECT_TRUE(bit_on_disk(1000)) << "the dirty bit went to disk";
  // Not a commit per remove (a stall of the idle period on a loaded machine
  // may let the idle timer's own commit in: this test needs the real timer
  // later, so it cannot hold it off).
  EXPECT_LE(Stat(NTFS_STAT_journal_commits) - commits, 2) << "no commit asked for per remove";
  EXPECT_EQ(Q_EAGAIN, j_idle_checkpoint(vol)) << "not clean while a removed file waits for its last reference";
  EXPECT_NE(0, vol->vol_flags & VOLUME_IS_DIRTY);
  for (vnode* f : held) kvfs_rele(f);
  EXPECT_EQ(0, vol->nr_pending_free.load()) << "the last references freed the files";
  // The idle timer (2 s of quiet) commits, checkpoints and marks the volume clean.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while ((vol->vol_flags & VOLUME_IS_DIRTY) != 0 && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(0, vol->vol_flags & VOLUME_IS_DIRTY) << "the idle volume is clean again";
  kvfs_put(root);
  ASSERT_EQ(0, kvfs_unmount(h_, 0));
  h_ = nullptr;
  auto check = RunCommand({FSCK_QUILLMERE_BIN, "-n", "-f", img});
  EXPECT_EQ(0, check.exit_code) << check.out << check.err;
}

// Resident pages of [start, start + len) (the whole pages inside it), or
// UINT64_MAX when mincore fails.
uint64_t ResidentPages(const uint8_t* start, size_t len) {
  const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  const uintptr_t first = (reinterpret_cast<uintptr_t>(start) + page - 1) & ~(page - 1);
  const uintptr_t last = (reinterpret_cast<uintptr_t>(start) + len) & ~(page - 1);
  if (last <= first) return 0;
  std::vector<unsigned char> in((last - first) / page);
  if (mincore(reinterpret_cast<void*>(first), last - first, in.data()) != 0) return UINT64_MAX;
  uint64_t pages = 0;
  for (unsigned char c : in) pages += c & 1;
  return pages;
}

// Pages of a capture pool's image areas that are resident.
uint64_t ResidentImagePages(const j_pool* p) {
  uint64_t pages = 0;
  const std::pair<const uint8_t*, size_t> areas[] = {
      {p->record_images, size_t{J_POOL_RECORDS} * J_RECORD_BYTES},
      {p->record_undo, size_t{J_POOL_RECORDS} * J_RECORD_BYTES},
      {p->page_images, size_t{J_POOL_PAGES} * PAGE_SIZE},
      {p->page_undo, size_t{J_POOL_PAGES} * PAGE_SIZE},
  };
  for (const auto& [start, len] : areas) {
    const uint64_t n = ResidentPages(start, len);
    if (n == UINT64_MAX) return UINT64_MAX;
    pages += n;
  }
  return pages;
}
uint64_t ResidentPoolPages(const ntfs_journal* j) {
  const uint64_t a = ResidentImagePages(j->current), b = ResidentImagePages(j->committing);
  return a == UINT64_MAX || b == UINT64_MAX ? UINT64_MAX : a + b;
}

// At the idle volume's checkpoint the image areas of an empty pool go back
// to the system (a committed pool gave its own back when its commit ended).
// Captures after it fill the areas again, and what they log comes back
// whole.
TEST_F(JournalTest, TheIdleCheckpointGivesThePoolsImagesBack) {
  TempDir dir;
  const std::string img = qm::testing::ScratchImage("plain", dir);
  ASSERT_NO_FATAL_FAILURE(MountForAskedCommits(img));
  ntfs_volume* vol = NTFS_MP(h_->mp);
  const int32_t idle_ckpts = Stat(NTFS_STAT_journal_wal_idle_ckpts);
  for (int i = 0; i < 64; i++) Touch("f" + std::to_string(i));
  const uint64_t touched = ResidentPoolPages(vol->journal);
  ASSERT_NE(UINT64_MAX, touched);
  // (Unless the idle timer got there first, on a very slow run.)
  if (Stat(NTFS_STAT_journal_wal_idle_ckpts) == idle_ckpts) {
    EXPECT_GE(touched, 16u);
  }
  ASSERT_EQ(0, kvfs_fsync_commit(h_));
  ASSERT_EQ(0, j_idle_checkpoint(vol));
  const ntfs_journal* j = vol->journal;
  EXPECT_TRUE(j_pool_is_empty(j->current));
  EXPECT_EQ(0u, ResidentImagePages(j->current));
  EXPECT_TRUE(j_pool_is_empty(j->committing));
  EXPECT_EQ(0u, ResidentImagePages(j->committing));
  for (int i = 64; i < 80; i++) Touch("f" + std::to_string(i));
  EXPECT_GT(ResidentPoolPages(vol->journal), 0u);
  ASSERT_EQ(0, kvfs_fsync_commit(h_));
  ExpectFilesAfterRemount(img, "f", 80);
}

// A pool whose commit ended gives back its images past the first 1,024
// records and 128 pages of each area at once, rather than keeping what its
// busiest snapshot touched beside the pool that fills (two pools of up to
// 8 MiB of records and 4 MiB of pages each in an untar): only a committing
// pool's images are ever read again.  The first part stays, so that the
// next snapshots write it without faulting it in again (an rm -rf's
// snapshots each did).  Rounds below and past the records' mark, and one
// after them that fills the given-back areas again; everything logged comes
// back whole.
TEST_F(JournalTest, APoolGivesItsImagesPastItsLowMarkBackWhenItsCommitEnds) {
  TempDir dir;
  const std::string img = qm::testing::ScratchImage("plain", dir);
  ASSERT_NO_FATAL_FAILURE(MountForAskedCommits(img));
  ntfs_volume* vol = NTFS_MP(h_->mp);
  ntfs_journal* j = vol->journal;
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  const size_t records_area = size_t{J_POOL_RECORDS} * J_RECORD_BYTES, pages_area = size_t{J_POOL_PAGES} * PAGE_SIZE;
  // The marks: 1 MiB of each records' area, 512 KiB of each pages' area
  // (with 4 KiB pages).
  constexpr size_t kKeepRecords = 1024, kKeepPages = 128;
  const size_t records_keep = kKeepRecords * J_RECORD_BYTES, pages_keep = kKeepPages * PAGE_SIZE;
  static_assert(kKeepRecords + 400 < J_POOL_RECORDS_WANT, "the round past the mark asks for no snapshot");
  int made = 0;
  for (const int files : {64, static_cast<int>(kKeepRecords) + 400, 16}) {
    SCOPED_TRACE(files);
    for (int i = 0; i < files; i++) Touch("f" + std::to_string(made++));
    j_pool* p = nullptr;
    lck_mtx_lock(j->state_lock);
    p = j->current;
    const uint32_t records = p->records, pages = p->pages;
    lck_mtx_unlock(j->state_lock);
    EXPECT_GE(records, static_cast<uint32_t>(files)) << "every new file's record is captured";
    EXPECT_GT(pages, 0u) << "the root index's pages are captured";
    EXPECT_GE(ResidentImagePages(p), static_cast<uint64_t>(files) / 4);
    j_flush(vol);
    lck_mtx_lock(j->state_lock);
    const bool committing = (j->flags & J_COMMITTING) != 0, empty = j_pool_is_empty(p);
    const bool swapped = j->committing == p;
    lck_mtx_unlock(j->state_lock);
    EXPECT_FALSE(committing);
    EXPECT_TRUE(swapped) << "the filled pool was the one committed";
    EXPECT_TRUE(empty) << "the committed pool holds nothing";
    // Below the marks: every whole page of the images the snapshot wrote
    // stays; past them, none.
    const size_t records_kept = std::min(size_t{records} * J_RECORD_BYTES, records_keep) / page;
    const size_t pages_kept = std::min(size_t{pages} * PAGE_SIZE, pages_keep) / page;
    EXPECT_EQ(records_kept, ResidentPages(p->record_images, records_kept * page)) << "records below the mark";
    EXPECT_EQ(pages_kept, ResidentPages(p->page_images, pages_kept * page)) << "pages below the mark";
    EXPECT_EQ(0u, ResidentPages(p->record_images + records_keep, records_area - records_keep)) << "records past the mark";
    EXPECT_EQ(0u, ResidentPages(p->record_undo + records_keep, records_area - records_keep)) << "undo past the mark";
    EXPECT_EQ(0u, ResidentPages(p->page_images + pages_keep, pages_area - pages_keep)) << "pages past the mark";
    EXPECT_EQ(0u, ResidentPages(p->page_undo + pages_keep, pages_area - pages_keep)) << "page undo past the mark";
  }
  ExpectFilesAfterRemount(img, "f", made);
}

// A stream of new files asks for a snapshot once the pool holds 2,048
// records (4 MiB of images with their undo), without waiting for the
// journal's period: the pool that fills never holds many more, and every
// file is there after a remount.
TEST_F(JournalTest, APoolIsSnapshotPast2048Records) {
  TempDir dir;
  const std::string img = qm::testing::ScratchImage("plain", dir);
  ASSERT_NO_FATAL_FAILURE(MountForAskedCommits(img));
  ntfs_volume* vol = NTFS_MP(h_->mp);
  ntfs_journal* j = vol->journal;
  constexpr int kFiles = 2300;
  lck_mtx_lock(j->state_lock);
  const uint64_t swaps = j->tx_count;
  lck_mtx_unlock(j->state_lock);
  uint32_t most = 0;
  for (int i = 0; i < kFiles; i++) {
    Touch("s" + std::to_string(i));
    lck_mtx_lock(j->state_lock);
    most = std::max(most, j->current->records);
    lck_mtx_unlock(j->state_lock);
  }
  lck_mtx_lock(j->state_lock);
  const uint64_t swapped = j->tx_count - swaps;
  lck_mtx_unlock(j->state_lock);
  EXPECT_GE(swapped, 1u) << "a snapshot was taken on the way";
  // (A capture or two of the create past the threshold lands before the
  // next quiet moment swaps.)
  EXPECT_LE(most, 2048u + 16u) << "records held by the filling pool";
  ExpectFilesAfterRemount(img, "s", kFiles, 97);
}

// A file a sync wrote back reclaims its vnode without a write: its records
// are in their $MFT buffers, which the next sync writes home in the
// journal's order, and a waited write of its buffer on the way out would
// take the neighbours' unsynced records home with it (here the removals of
// the files around it, which share its buffer) and flush nothing the
// journal needs.  A file with data left to write still writes it on its way
// out, and both read back whole after a remount.
TEST_F(JournalTest, AReclaimedFileWithNothingToWriteWritesNothing) {
  const std::string image = qm::testing::ReadFile(qm::testing::FixturePath("plain"));
  auto dev = kshim_test::TestDevice::Memory(image.size());
  dev->Poke(0, image.data(), image.size());
  SetTunable("journal", 2047);
  SetTunable("journal_period_ms", 600000);  // no commit but those asked for
  ASSERT_EQ(0, kvfs_mount_host(dev->host(), "reclaim", 1, &h_));
  vnode* root = nullptr;
  ASSERT_EQ(0, kvfs_namei(h_, "", &root));
  const std::string clean_bytes(5000, 'c'), dirty_bytes(7000, 'd');
  auto make = [&](const std::string& name, const std::string& bytes) -> vnode* {
    vnode* f = nullptr;
    EXPECT_EQ(0, kvfs_create(root, name.c_str(), 0644, &f)) << name;
    if (f != nullptr && !bytes.empty()) {
      EXPECT_EQ(0, kvfs_write(f, 0, bytes.data(), bytes.size(), 0)) << name;
    }
    return f;
  };
  // Three records on each side: whichever buffer holds the file's record
  // holds one of theirs.
  std::vector<std::string> around;
  for (int i = 0; i < 3; i++) {
    around.push_back("before-" + std::to_string(i));
    kvfs_put(make(around.back(), "x"));
  }
  vnode* clean = make("clean", clean_bytes);
  for (int i = 0; i < 3; i++) {
    around.push_back("after-" + std::to_string(i));
    kvfs_put(make(around.back(), "y"));
  }
  ASSERT_NE(nullptr, clean);
  ASSERT_EQ(0, kvfs_sync(h_, 1));
  for (const std::string& name : around) ASSERT_EQ(0, kvfs_remove(root, name.c_str())) << name;
  vnode* dirty = make("dirty", dirty_bytes);
  ASSERT_NE(nullptr, dirty);
  struct Case {
    const char* what;
    vnode* vp;
    bool writes;
  };
  for (const Case& c : {Case{"written back", clean, false}, Case{"data left to write", dirty, true}}) {
    SCOPED_TRACE(c.what);
    const uint64_t writes = dev->writes(), flushes = dev->flushes();
    const int32_t commits = Stat(NTFS_STAT_journal_commits);
    const uint64_t reclaims = [] {
      kshim_vnode_stats st{};
      kshim_vnode_stats_get(&st);
      return st.reclaims;
    }();
    vnode_recycle(c.vp);
    kvfs_put(c.vp);  // the last reference: the reclaim runs here
    kshim_vnode_stats st{};
    kshim_vnode_stats_get(&st);
    EXPECT_EQ(reclaims + 1, st.reclaims) << "reclaimed at its last reference";
    if (c.writes) {
      EXPECT_GT(dev->writes(), writes) << "its data went out";
    } else {
      EXPECT_EQ(writes, dev->writes()) << "nothing written";
      EXPECT_EQ(flushes, dev->flushes()) << "nothing flushed";
      EXPECT_EQ(commits, Stat(NTFS_STAT_journal_commits)) << "no commit";
    }
  }
  kvfs_put(root);
  ASSERT_EQ(0, kvfs_unmount(h_, 0));
  h_ = nullptr;
  ASSERT_EQ(0, kvfs_mount_host(dev->host(), "reclaim", 1, &h_));
  for (const auto& [name, bytes] : {std::pair<std::string, std::string>{"clean", clean_bytes}, {"dirty", dirty_bytes}}) {
    vnode* vp = nullptr;
    ASSERT_EQ(0, kvfs_namei(h_, name.c_str(), &vp)) << name;
    std::string back(bytes.size() + 10, '\0');
    uint64_t done = 0;
    EXPECT_EQ(0, kvfs_read(vp, 0, back.data(), back.size(), &done)) << name;
    back.resize(done);
    EXPECT_EQ(bytes, back) << name;
    kvfs_put(vp);
  }
  for (const std::string& name : around) {
    vnode* vp = nullptr;
    EXPECT_EQ(Q_ENOENT, kvfs_namei(h_, name.c_str(), &vp)) << name;
    if (vp != nullptr) kvfs_put(vp);
  }
  ASSERT_EQ(0, kvfs_unmount(h_, 0));
  h_ = nullptr;
}

// Without the fresh-free lists (level 127, or once they are full) every
// cluster run and record a removed file frees waits in the deferred queue
// for its transaction to be durable.  Those frees ride in the snapshot the
// journal's period (or the idle settle) commits: a run of removes is not
// cut into a commit per quiet moment.  A caller waiting for freed space
// still gets its commit at once.
TEST_F(JournalTest, RemovesLeaveTheirFreesToThePeriodsCommit) {
  TempDir dir;
  const std::string img = qm::testing::ScratchImage("plain", dir);
  SetTunable("journal", 127);
  SetTunable("journal_period_ms", 600000);  // no commit but those asked for
  HoldIdleTimer();                          // nor the idle settle's
  ASSERT_EQ(0, kvfs_mount(img.c_str(), 1, &h_));
  ntfs_volume* vol = NTFS_MP(h_->mp);
  vnode* root = nullptr;
  ASSERT_EQ(0, kvfs_namei(h_, "", &root));
  constexpr int kFiles = 24;
  const std::string bytes(9000, 'r');  // three clusters each
  for (int i = 0; i < kFiles; i++) {
    vnode* f = nullptr;
    const std::string name = "rm-" + std::to_string(i);
    ASSERT_EQ(0, kvfs_create(root, name.c_str(), 0644, &f)) << name;
    ASSERT_EQ(0, kvfs_write(f, 0, bytes.data(), bytes.size(), 0)) << name;
    kvfs_put(f);
  }
  const int32_t commits = Stat(NTFS_STAT_journal_commits), deferred = Stat(NTFS_STAT_d3b_deferred);
  for (int i = 0; i < kFiles; i++) ASSERT_EQ(0, kvfs_remove(root, ("rm-" + std::to_string(i)).c_str()));
  EXPECT_GE(Stat(NTFS_STAT_d3b_deferred), deferred + 2 * kFiles) << "their records and clusters wait";
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // time for a commit, were one asked for
  EXPECT_EQ(commits, Stat(NTFS_STAT_journal_commits)) << "no commit per freed file";
  j_request_commit(vol, J_COMMIT_DEFERRED_FREE | J_COMMIT_SPACE_WAIT);
  EXPECT_TRUE(StatRises(NTFS_STAT_journal_commits, commits, 5000)) << "a caller waiting for space gets its commit";
  kvfs_put(root);
  ASSERT_EQ(0, kvfs_unmount(h_, 0));
  h_ = nullptr;
  auto check = RunCommand({FSCK_QUILLMERE_BIN, "-n", "-f", img});
  EXPECT_EQ(0, check.exit_code) << check.out << check.err;
}

// Churn on a copy of "plain", whose $LogFile is 2 MiB: four threads create,
// write and remove files in directories of their own.  Committing at once,
// the log fills and checkpoints give its space back; with snapshots taken
// only by size, a snapshot outgrows the whole log and is dropped as a hole
// (the dirty bit goes to disk, the log is kept clean).  Either way no caller
// sees an error, and after a clean unmount the volume is consistent and
// ntfs-3g parses the log.  The home syncs that give the log's space back
// leave the files' data to later syncs (it is never logged), and none of it
// is lost.  The files take three clusters each: at their most (150 left per
// thread) about half of the 16 MiB volume's free space, so that the space of
// the removed files, usable again only once the journal has made its frees
// durable, cannot decide the outcome (with five clusters a file the churn
// ended with nine tenths of the free space taken, and a loaded machine's late
// commits made a write fail with ENOSPC).  Whether the set number of files
// fills the log depends on how fast the churn runs against the writes that
// take blocks home meanwhile (a slow run's fuzzy checkpoints may keep up):
// until the log has filled and given its space back, each thread goes on
// making, writing and removing one more file, a bounded number of times.
TEST_F(JournalTest, ASmallLogUnderChurnGivesNoCallerErrors) {
  struct Case {
    const char* name;
    int64_t period_ms;
    int files;        // per thread
    int write_bytes;  // written to each file
    bool removes;     // every other file is removed again
    ntfs_stat_id rises;
  } cases[] = {
      {"commits at once", 0, 300, 9000, true, NTFS_STAT_journal_space_syncs},
      {"snapshots by size", 600000, 1100, 0, false, NTFS_STAT_journal_holes},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string img = qm::testing::ScratchImage("plain", dir);
    SetTunable("journal", 2047);
    SetTunable("journal_period_ms", c.period_ms);
    ASSERT_EQ(0, kvfs_mount(img.c_str(), 1, &h_));
    ntfs_journal* j = NTFS_MP(h_->mp)->journal;
    ASSERT_NE(nullptr, j);
    ASSERT_EQ(2u << 20, j->log.writer.size) << "the fixture's log is 2 MiB";
    const int32_t before = Stat(c.rises), checkpoints = Stat(NTFS_STAT_journal_space_ckpts),
                  lossy = Stat(NTFS_STAT_journal_hole_lossy), skips = Stat(NTFS_STAT_journal_home_data_skips);
    // What the log must have been through: filled (synced home, or a
    // snapshot dropped) and given its space back.
    const auto went_through = [&] {
      return Stat(c.rises) > before && Stat(NTFS_STAT_journal_space_ckpts) > checkpoints &&
             (c.write_bytes == 0 || Stat(NTFS_STAT_journal_home_data_skips) > skips);
    };
    vnode* root = nullptr;
    ASSERT_EQ(0, kvfs_namei(h_, "", &root));
    std::atomic<int> failures{0}, more{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++) {
      threads.emplace_back([&, t] {
        vnode* d = nullptr;
        const std::string dname = "churn" + std::to_string(t);
        if (kvfs_mkdir(root, dname.c_str(), 0755, &d) != 0) {
          failures++;
          return;
        }
        const std::string bytes(c.write_bytes, static_cast<char>('a' + t));
        // One file made (and written); `remove` names the one to remove after.
        const auto churn = [&](const std::string& name, const char* remove) {
          vnode* f = nullptr;
          int err = kvfs_create(d, name.c_str(), 0644, &f);
          if (err == 0 && !bytes.empty()) err = kvfs_write(f, 0, bytes.data(), bytes.size(), 0);
          if (f != nullptr) kvfs_put(f);
          if (err == 0 && remove != nullptr) err = kvfs_remove(d, remove);
          if (err != 0) {
            ADD_FAILURE() << dname << "/" << name << ": error " << err;
            failures++;
          }
          return err == 0;
        };
        for (int i = 0; i < c.files; i++) {
          const std::string previous = "f" + std::to_string(i - 1);
          if (!churn("f" + std::to_string(i), c.removes && i % 2 == 1 ? previous.c_str() : nullptr)) return;
        }
        for (int i = 0; i < 3 * c.files && !went_through(); i++) {
          const std::string name = "more" + std::to_string(i);
          if (!churn(name, name.c_str())) return;
          more++;
        }
        kvfs_put(d);
      });
    }
    for (auto& th : threads) th.join();
    kvfs_put(root);
    EXPECT_EQ(0, failures.load());
    if (more.load() > 0) std::cout << c.name << ": " << more.load() << " more files made and removed\n";
    EXPECT_TRUE(StatRises(c.rises, before)) << "a full log synced home, or a snapshot dropped";
    EXPECT_TRUE(StatRises(NTFS_STAT_journal_space_ckpts, checkpoints)) << "the log's space came back";
    EXPECT_EQ(lossy, Stat(NTFS_STAT_journal_hole_lossy)) << "a dropped snapshot found everything logged home";
    if (c.write_bytes > 0) {
      EXPECT_GT(Stat(NTFS_STAT_journal_home_data_skips), skips) << "home syncs left the files' data";
    }
    ASSERT_EQ(0, kvfs_unmount(h_, 0));
    h_ = nullptr;
    if (c.write_bytes > 0) {
      // What the files hold, as written: the files left (odd numbers).
      kvfs* h = nullptr;
      ASSERT_EQ(0, kvfs_mount(img.c_str(), 0, &h));
      for (int t = 0; t < 4; t++) {
        const std::string expected(c.write_bytes, static_cast<char>('a' + t));
        for (int i = 1; i < c.files; i += 2) {
          const std::string path = "churn" + std::to_string(t) + "/f" + std::to_string(i);
          vnode* f = nullptr;
          ASSERT_EQ(0, kvfs_namei(h, path.c_str(), &f)) << path;
          std::string got(expected.size(), '\0');
          uint64_t done = 0;
          EXPECT_EQ(0, kvfs_read(f, 0, got.data(), got.size(), &done)) << path;
          kvfs_put(f);
          EXPECT_TRUE(done == expected.size() && got == expected) << path;
        }
      }
      ASSERT_EQ(0, kvfs_unmount(h, 0));
    }
    std::string lines;
    EXPECT_EQ(0, CheckImage(img, &lines)) << lines;
    EXPECT_NE(std::string::npos, lines.find("** $LogFile: clean")) << lines;
    auto check = RunCommand({FSCK_QUILLMERE_BIN, "-n", "-f", img});
    EXPECT_EQ(0, check.exit_code) << check.out << check.err;
    auto recover = RunCommand({"ntfsrecover", "-n", img});
    EXPECT_EQ(0, recover.exit_code) << recover.out << recover.err;
  }
}

// The commit tunables: without undo images a commit is written gated (its
// first log page last, after a barrier); a period of 0 commits a change at
// once rather than after the period; an operation that never lets the
// volume become quiet holds the gate for at most 50 ms, after which
// operations run on and the snapshot waits for the next quiet moment.
TEST_F(JournalTest, CommitTunablesActAsDescribed) {
  TempDir dir;
  const std::string img = qm::testing::ScratchImage("plain", dir);
  SetTunable("journal", 2047);
  HoldIdleTimer();  // only the period's commits are counted
  auto remount = [&](int64_t period_ms) {
    if (h_ != nullptr) {
      ASSERT_EQ(0, kvfs_unmount(h_, 0));
    }
    h_ = nullptr;
    SetTunable("journal_period_ms", period_ms);
    ASSERT_EQ(0, kvfs_mount(img.c_str(), 1, &h_));
  };
  {
    SCOPED_TRACE("a long period: nothing is committed before it ends");
    remount(600000);
    const int32_t commits = Stat(NTFS_STAT_journal_commits);
    Touch("t1");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(commits, Stat(NTFS_STAT_journal_commits));
  }
  {
    SCOPED_TRACE("a period of 0: the change is committed at once");
    remount(0);
    const int32_t commits = Stat(NTFS_STAT_journal_commits);
    Touch("t2");
    EXPECT_TRUE(StatRises(NTFS_STAT_journal_commits, commits, 1500));
  }
  ntfs_volume* vol = NTFS_MP(h_->mp);
  {
    SCOPED_TRACE("journal_undo 0: commits go gated");
    SetTunable("journal_undo", 0);
    const int32_t gated = Stat(NTFS_STAT_journal_gated), undo = Stat(NTFS_STAT_journal_undo_commits),
                  commits = Stat(NTFS_STAT_journal_commits);
    Touch("t3");
    ASSERT_TRUE(CommitsPass(commits));
    EXPECT_GT(Stat(NTFS_STAT_journal_gated), gated);
    EXPECT_EQ(undo, Stat(NTFS_STAT_journal_undo_commits));
    SetTunable("journal_undo", 1);
  }
  {
    SCOPED_TRACE("an operation that never ends: the gate is given up after 50 ms");
    const int32_t on = Stat(NTFS_STAT_journal_gate_on), timeouts = Stat(NTFS_STAT_journal_gate_timeouts),
                  commits = Stat(NTFS_STAT_journal_commits);
    std::atomic<bool> release{false};
    std::atomic<int> held{0};
    std::thread holder([&] {
      int token = 0;
      if (ntfs_dirty_enter(vol, &token) != 0) return;
      held = 1;
      while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      ntfs_dirty_exit(vol, token);
    });
    while (held == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    Touch("t4");  // wants a snapshot that the holder keeps from being taken
    EXPECT_TRUE(StatRises(NTFS_STAT_journal_gate_timeouts, timeouts));
    EXPECT_GT(Stat(NTFS_STAT_journal_gate_on), on);
    Touch("t5");  // operations run on while the snapshot waits
    EXPECT_EQ(commits, Stat(NTFS_STAT_journal_commits)) << "no swap while an operation is inside";
    release = true;
    holder.join();
    EXPECT_TRUE(CommitsPass(commits)) << "the next quiet moment takes the snapshot";
  }
}

}  // namespace
}  // namespace driver_journal_test
