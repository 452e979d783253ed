// The volume-wide fsync (kvfs_fsync_commit) over a crash device with the
// journal answering it: extended attributes and the resource fork are named
// streams written through their attribute vnodes' page cache, which the
// written-files list does not name.  Whatever was set before the commit is
// on the media when the power goes right after it: the checker (replaying
// the log) finds the volume consistent, and the values read back whole.
// The sizes that offloaded writes left lagging go into the records inside
// the commit's own gated bracket, and survive a cut with their bytes.  A
// signal ends a waited commit with EINTR.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kvfs/kpi/locks.h"
#include "kvfs/kpi/sysctl.h"
#include "kvfs/kpi/ubc.h"
#include "kvfs/kpi/vfs.h"
#include "kvfs/kpi/vnode_if.h"
#include "kvfs/kshim_test_device.h"
#include "kvfs/kvfs_fileops.h"
#include "kvfs/kvfs_host.h"
#include "kvfs/kvfs_koio.h"
#include "ntfs/driver/ntfs_inode.h"
#include "ntfs/driver/ntfs_inode_write.h"
#include "ntfs/driver/ntfs_journal.h"
#include "ntfs/driver/ntfs_sysctl.h"
#include "ntfs/driver/ntfs_vfsops.h"
#include "platform/blockdev/blockdev.h"
#include "platform/blockdev/testing/crash_device.h"
#include "platform/errno/qerrno.h"
#include "tests/driver/kvfs_rw_fixture.h"
#include "tests/support/test_support.h"

namespace driver_fsync_commit_test {
namespace {

using qm::testing::FixturePath;

constexpr char kFile[] = "streams/file.txt";
constexpr char kResourceFork[] = "com.apple.ResourceFork";

enum { kRecordings, kCommits, kSizeUpdates, kFallbacks, kErrors, kFilesSynced, kFullSyncs };

std::string Pattern(size_t length, int seed) {
  std::string s(length, '\0');
  for (size_t i = 0; i < length; i++) s[i] = static_cast<char>((seed * 131 + i * 7 + (i >> 9)) & 0xFF);
  return s;
}

std::vector<uint64_t> Counters() {
  std::vector<uint64_t> c(7);
  kvfs_fsync_counters(c.data());
  return c;
}

class FsyncCommitTest : public KvfsCrashCopyFixture {
 protected:
  void SetUp() override {
    KvfsCrashCopyFixture::SetUp();
    unsetenv("KVFS_NO_LOG_PREPARE");  // the journal continues a clean log
    // Each test counts what its own commit did, or leaves work for its own
    // sync: the idle timer's commit and sync must not do either first.
    HoldIdleTimer();
    image_ = qm::testing::ReadFile(FixturePath("rich"));
    ASSERT_FALSE(image_.empty());
  }
  // A fresh copy of the image under a crash device, mounted read-write, the
  // file looked up into vp_.
  void Mount() { MountCrashCopy(image_, "commit", kFile); }
  // The power goes; the checker replays and judges the media; the file is
  // looked up again on a read-only mount.
  void CutAndMountBack() {
    dev_->Crash(qm::blockdev::CrashPolicy::Drop());
    UnmountAfterCut();
    ASSERT_EQ(0, MountMediaBack("commit", kFile, true));
  }
  // The power goes right after what the test did; the checker replays and
  // judges the media; `path` on a read-only mount of it has exactly
  // `model`'s size and bytes.
  void ExpectBytesAfterACut(const char* name, const std::string& path, const std::string& model) {
    dev_->Crash(qm::blockdev::CrashPolicy::Drop());
    UnmountAfterCut();
    ASSERT_EQ(0, MountMediaBack(name, path, true));
    kvfs_attr a{};
    ASSERT_EQ(0, kvfs_getattr(vp_, &a));
    EXPECT_EQ(model.size(), a.size);
    std::string got(a.size, '\0');
    uint64_t done = 0;
    EXPECT_EQ(0, kvfs_read(vp_, 0, got.data(), got.size(), &done));
    got.resize(done);
    const auto differ = std::mismatch(got.begin(), got.end(), model.begin(), model.end());
    EXPECT_TRUE(got == model) << "the bytes differ from offset " << (differ.first - got.begin());
    Release();
  }
  // getxattr: 0 and the value, or the error.
  int Get(const std::string& name, std::string* value) {
    size_t size = 0;
    int err = kvfs_getxattr(vp_, name.c_str(), nullptr, 0, &size);
    if (err) return err;
    value->assign(size, '\0');
    err = kvfs_getxattr(vp_, name.c_str(), value->data(), size, &size);
    value->resize(size);
    return err;
  }

  std::string image_;
};

// Values in the record and in clusters of their own, one replaced by a
// shorter one, and the resource fork set whole and then written through its
// stream vnode: each is there after a cut right after the commit.
TEST_F(FsyncCommitTest, ExtendedAttributesSetBeforeACommitSurviveACut) {
  struct Case {
    const char* what;
    const char* name;
    std::string value;
    // Writes the value to the file on the mount (the default: one
    // kvfs_setxattr).
    std::function<void(vnode*, kvfs*, const Case&)> write;
  } cases[] = {
      {"small, in the record", "user.small", Pattern(200, 1), nullptr},
      {"large, in clusters", "user.large", Pattern(40000, 2), nullptr},
      {"replaced by a shorter one", "user.shrunk", Pattern(9000, 3),
       [](vnode* vp, kvfs* h, const Case& c) {
         const std::string longer = Pattern(30000, 4);
         ASSERT_EQ(0, kvfs_setxattr(vp, c.name, longer.data(), longer.size(), 0));
         ASSERT_EQ(0, kvfs_fsync_commit(h));
         ASSERT_EQ(0, kvfs_setxattr(vp, c.name, c.value.data(), c.value.size(), 0));
       }},
      {"resource fork", kResourceFork, Pattern(70000, 5), nullptr},
      {"resource fork through its stream vnode", kResourceFork, Pattern(50000, 6),
       [](vnode* vp, kvfs* h, const Case& c) {
         ASSERT_EQ(0, kvfs_setxattr(vp, c.name, "fork", 4, 0));
         ASSERT_EQ(0, kvfs_fsync_commit(h));
         vnode* svp = nullptr;
         vnop_getnamedstream_args get{&vnop_getnamedstream_desc, vp, &svp, kResourceFork, 1, 0,
                                      vfs_context_current()};
         ASSERT_EQ(0, kshim_guard(Q_EIO, [&] { return kshim_vop_call(ntfs_vnodeop_p, &vnop_getnamedstream_desc, &get); }));
         EXPECT_EQ(0, kvfs_write(svp, 0, c.value.data(), c.value.size(), 0));
         kvfs_put(svp);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Mount();
    if (c.write) {
      c.write(vp_, h_, c);
    } else {
      ASSERT_EQ(0, kvfs_setxattr(vp_, c.name, c.value.data(), c.value.size(), 0));
    }
    if (HasFatalFailure()) return;
    const auto before = Counters();
    ASSERT_EQ(0, kvfs_fsync_commit(h_));
    const auto after = Counters();
    EXPECT_EQ(before[kCommits] + 1, after[kCommits]) << "the journal answered the commit";
    EXPECT_EQ(before[kFallbacks], after[kFallbacks]);
    EXPECT_GT(after[kFilesSynced], before[kFilesSynced]) << "the stream's vnode was synced";
    CutAndMountBack();
    std::string got;
    EXPECT_EQ(0, Get(c.name, &got));
    EXPECT_EQ(c.value.size(), got.size());
    EXPECT_TRUE(got == c.value);
    Release();
  }
}

bool CollectExtent(void* ctx, const kvfs_koio_extent* x) {
  static_cast<std::vector<kvfs_koio_extent>*>(ctx)->push_back(*x);
  return true;
}

// Offloaded writes inside and past the end of a file leave its sizes in the
// record behind those in memory; the volume-wide fsync writes them inside a
// gated fsync bracket (the journal counts the change and takes no snapshot
// between the sizes and the ticket), and after a cut right after it the
// file has its new size and bytes.
TEST_F(FsyncCommitTest, LaggingSizesGoInAGatedBracketAndSurviveACut) {
  const std::string image = qm::testing::ReadFile(FixturePath("plain"));
  std::string model = qm::testing::RunCommand({"ntfscat", FixturePath("plain"), "dir/data.bin"}).out;
  ASSERT_EQ(100000u, model.size());
  MountCrashCopy(image, "commit", "dir/data.bin");
  struct Write {
    uint64_t offset;
    std::string bytes;
  } writes[] = {{3000, Pattern(20000, 7)}, {96000, Pattern(40000, 8)}};
  for (const Write& w : writes) {
    std::vector<kvfs_koio_extent> xs;
    ASSERT_EQ(0, kvfs_koio_map(vp_, w.offset, w.bytes.size(), 1, CollectExtent, &xs));
    for (const kvfs_koio_extent& x : xs) {
      const uint64_t from = std::max(x.file_offset, w.offset);
      const uint64_t to = std::min(x.file_offset + x.length, w.offset + w.bytes.size());
      if (from < to) {
        ASSERT_EQ(0, dev_->Write(x.device_offset + (from - x.file_offset), w.bytes.data() + (from - w.offset),
                                 to - from));
      }
    }
    ASSERT_EQ(0, kvfs_koio_done(vp_, w.offset, w.bytes.size(), 0, KVFS_KOIO_WRITE));
    if (model.size() < w.offset + w.bytes.size()) model.resize(w.offset + w.bytes.size(), '\0');
    model.replace(w.offset, w.bytes.size(), w.bytes);
  }
  const auto before = Counters();
  const uint64_t brackets = BusyBracketsClosed("fsync");
  ASSERT_EQ(0, kvfs_fsync_commit(h_));
  const auto after = Counters();
  EXPECT_EQ(before[kSizeUpdates] + 1, after[kSizeUpdates]);
  EXPECT_EQ(before[kCommits] + 1, after[kCommits]) << "the journal answered the commit";
  EXPECT_EQ(before[kFallbacks], after[kFallbacks]);
  EXPECT_EQ(before[kFilesSynced], after[kFilesSynced]) << "no file was written through the page cache";
  EXPECT_EQ(brackets + 1, BusyBracketsClosed("fsync")) << "the sizes were written inside the commit's bracket";
  ExpectBytesAfterACut("commit", "dir/data.bin", model);
}

// F_FULLFSYNC under the journal is a waited commit in an "ioctl" bracket:
// the journal answers it, and after a cut right after it the file has the
// bytes and the size written before it.
TEST_F(FsyncCommitTest, AFullFsyncIsAJournalCommitThatSurvivesACut) {
  const std::string image = qm::testing::ReadFile(FixturePath("plain"));
  std::string model = qm::testing::RunCommand({"ntfscat", FixturePath("plain"), "dir/data.bin"}).out;
  MountCrashCopy(image, "commit", "dir/data.bin");
  const std::string bytes = Pattern(60000, 9);
  ASSERT_EQ(0, kvfs_write(vp_, 90000, bytes.data(), bytes.size(), 0));
  model.resize(90000);
  model += bytes;
  const int32_t commits = ntfs_stats[NTFS_STAT_journal_fsync_commits];
  const int32_t full = ntfs_stats[NTFS_STAT_d_fullfsyncs];
  const uint64_t brackets = BusyBracketsClosed("ioctl");
  ASSERT_EQ(0, kshim_guard(Q_EIO, [&] { return VNOP_IOCTL(vp_, NTFS_F_FULLFSYNC, nullptr, 0, vfs_context_current()); }));
  EXPECT_EQ(commits + 1, ntfs_stats[NTFS_STAT_journal_fsync_commits]) << "the journal answered it";
  EXPECT_EQ(full + 1, ntfs_stats[NTFS_STAT_d_fullfsyncs]);
  EXPECT_EQ(brackets + 1, BusyBracketsClosed("ioctl"));
  ExpectBytesAfterACut("commit", "dir/data.bin", model);
}

// Another sync running beside an fsync takes the inode's hints at its start
// (the flag that says pages outside the last may be dirty, the flag that
// says the record's initialized size lags) and then does its part later or
// not at all: one that does not wait passes over a page somebody holds busy
// (a reader, say) and leaves it dirty; one that took the lagging size has
// not written it yet while its data goes out.  A full fsync or an fsync
// beside it still pushes every page and puts the size into the record
// before it answers: after a cut right after it the file has every byte
// written before it.
TEST_F(FsyncCommitTest, AnFsyncDoesNotLeaveItsWorkToAnotherSync) {
  struct Sync {
    const char* what;
    std::function<int(vnode*)> call;
  } syncs[] = {
      {"F_FULLFSYNC",
       [](vnode* vp) {
         return kshim_guard(Q_EIO, [&] { return VNOP_IOCTL(vp, NTFS_F_FULLFSYNC, nullptr, 0, vfs_context_current()); });
       }},
      {"fsync", [](vnode* vp) { return kvfs_fsync(vp); }},
  };
  struct Other {
    const char* what;
    // What the other sync leaves behind on the mount, the file in vp.
    std::function<void(kvfs*, vnode*)> leave;
  } others[] = {
      {"an unwaited sync passed over a busy page",
       [](kvfs* h, vnode* vp) {
         // A page in the middle of the write (not its last), held busy while
         // the sync runs.
         const int64_t middle = (90000 + 30000) & ~PAGE_MASK;
         ASSERT_LT(middle + PAGE_SIZE, 150000);
         upl_t held = nullptr;
         ASSERT_EQ(0, ubc_create_upl(vp, middle, PAGE_SIZE, &held, nullptr, 0));
         ASSERT_EQ(0, kvfs_sync(h, 0));
         ubc_upl_abort_range(held, 0, PAGE_SIZE, UPL_ABORT_FREE_ON_EMPTY);
         ASSERT_EQ(1, kshim_ubc_has_dirty(vp)) << "the sync passed over the held page";
       }},
      {"a sync took the lagging initialized size",
       [](kvfs*, vnode* vp) {
         // As a waited sync does when it takes the lag, before its data and
         // the size go out.
         ntfs_inode* ni = NTFS_I(vp);
         lck_spin_lock(ni->size_lock);
         const bool lagging = NInoTestClear(ni, NInoVdlLagging);
         if (lagging) ni->vdl_takers++;
         lck_spin_unlock(ni->size_lock);
         ASSERT_TRUE(lagging) << "the write left the size lagging";
       }},
  };
  const std::string image = qm::testing::ReadFile(FixturePath("plain"));
  const std::string original = qm::testing::RunCommand({"ntfscat", FixturePath("plain"), "dir/data.bin"}).out;
  ASSERT_EQ(100000u, original.size());
  for (const Other& o : others) {
    for (const Sync& c : syncs) {
      SCOPED_TRACE(std::string(c.what) + " after " + o.what);
      MountCrashCopy(image, "beside", "dir/data.bin");
      const std::string bytes = Pattern(60000, 10);
      ASSERT_EQ(0, kvfs_write(vp_, 90000, bytes.data(), bytes.size(), 0));
      const std::string model = original.substr(0, 90000) + bytes;
      o.leave(h_, vp_);
      if (HasFatalFailure()) return;
      ASSERT_EQ(0, c.call(vp_));
      EXPECT_EQ(0, kshim_ubc_has_dirty(vp_)) << "a page written before the fsync is still dirty after it";
      ExpectBytesAfterACut("beside", "dir/data.bin", model);
      if (HasFatalFailure()) return;
    }
  }
}

// A file a truncate grew (the data size on disk at once, the initialized
// size behind it) is written past its initialized size and then synced
// without waiting: its data is out and its record was written with the
// initialized size it may hold, so that only that lag is left.  An fsync
// took it and has not stored the size yet (it waits for the data's writes,
// say): nothing on the inode says pending any more.  A waited volume sync
// beside it stores the size itself before it answers, so that the
// journal's commit after the sync (as the volume-wide fsync takes one)
// holds it, and after a cut right after that commit the file has its bytes.
TEST_F(FsyncCommitTest, AWaitedSyncStoresASizeAnFsyncTookAndHasNotStoredYet) {
  const std::string image = qm::testing::ReadFile(FixturePath("plain"));
  const std::string original = qm::testing::RunCommand({"ntfscat", FixturePath("plain"), "dir/data.bin"}).out;
  ASSERT_EQ(100000u, original.size());
  MountCrashCopy(image, "taken", "dir/data.bin");
  kvfs_attr grown{};
  grown.size = 150000;
  ASSERT_EQ(0, kvfs_setattr(vp_, KVFS_SET_SIZE, &grown));
  ASSERT_EQ(0, kvfs_fsync(vp_));
  const std::string bytes = Pattern(40000, 11);
  ASSERT_EQ(0, kvfs_write(vp_, 105000, bytes.data(), bytes.size(), 0));
  std::string model = original + std::string(50000, '\0');
  model.replace(105000, bytes.size(), bytes);
  ASSERT_EQ(0, kvfs_sync(h_, 0));
  ASSERT_EQ(0, ubc_msync(vp_, 0, 150000, nullptr, UBC_PUSHDIRTY | UBC_SYNC));
  ntfs_inode* ni = NTFS_I(vp_);
  // The fsync's take of the lag.
  lck_spin_lock(ni->size_lock);
  const bool lagging = NInoTestClear(ni, NInoVdlLagging);
  if (lagging) ni->vdl_takers++;
  lck_spin_unlock(ni->size_lock);
  ASSERT_TRUE(lagging) << "the record was written without the size";
  const uint32_t pending = ntfs_inode_dirty_mask() | NInoVdlLagging | NInoSizeLagging;
  ASSERT_EQ(0u, ni->state.load() & pending) << "the inode still says something is pending: 0x" << std::hex
                                            << ni->state.load();
  ASSERT_EQ(0, kshim_ubc_has_dirty(vp_));
  EXPECT_EQ(0, kvfs_sync(h_, 1));
  // The fsync never gets to its size.  The journal's commit of what the
  // sync wrote (the volume-wide fsync takes one after its waited sync), then
  // the power goes.
  lck_spin_lock(ni->size_lock);
  ni->vdl_takers--;
  lck_spin_unlock(ni->size_lock);
  ntfs_volume* vol = NTFS_MP(h_->mp);
  const uint64_t ticket = j_fsync_ticket(vol);
  if (ticket != 0) {
    ASSERT_EQ(0, j_fsync_wait(vol, ticket));
  }
  ExpectBytesAfterACut("taken", "dir/data.bin", model);
}

// A sync pass visits the vnodes with something to write or used since a
// pass found them with nothing, not every vnode of the mount: after a pass
// that left nothing, the next visits none; a change made in place (times
// stamped and marked, no reference taken or given back) is visited and
// written by the next pass, and is on the media after a cut.
TEST_F(FsyncCommitTest, ASyncPassVisitsOnlyWhatChangedOrWasUsedSinceThePassBefore) {
  ASSERT_NO_FATAL_FAILURE(Mount());
  const std::string bytes = Pattern(5000, 3);
  ASSERT_EQ(0, kvfs_write(vp_, 0, bytes.data(), bytes.size(), 0));
  int held = 0;
  ASSERT_EQ(0, vnode_iterate(h_->mp, 0, [](vnode_t, void* arg) -> int {
              ++*static_cast<int*>(arg);
              return VNODE_RETURNED;
            }, &held));
  ASSERT_GE(held, 10);  // the system files, the directories, the file
  ASSERT_EQ(0, kvfs_sync(h_, 1));
  ASSERT_EQ(0, kvfs_sync(h_, 1));
  // The vnodes with something to write (a system file the journal keeps
  // dirty between its commits may be among them).
  auto pending = [&] {
    int n = 0;
    vnode_iterate(h_->mp, 0, [](vnode_t vp, void* arg) -> int {
      ntfs_inode* ni = NTFS_I(vp);
      if (ni != nullptr && ((vnode_isreg(vp) && kshim_ubc_has_dirty(vp)) || (ni->state.load() & kNInoSyncPending) != 0)) {
        ++*static_cast<int*>(arg);
      }
      return VNODE_RETURNED;
    }, &n);
    return n;
  };
  // (The journal's own system files may change between a count and the
  // pass that follows it, so the passes are held to "far fewer than every
  // vnode" rather than to an exact count.)
  const int quiet = pending();
  ASSERT_LT(quiet, held / 2);
  const int32_t before = ntfs_stat_get(NTFS_STAT_sync_visits);
  ASSERT_EQ(0, kvfs_sync(h_, 1));
  EXPECT_LT(ntfs_stat_get(NTFS_STAT_sync_visits) - before, held / 2) << "of " << held << " vnodes";
  ntfs_inode* ni = NTFS_I(vp_);
  const ntfs_time stamp{1700000000, 0};
  ntfs_time_set(ni->last_data_change_time, stamp);
  NInoSet(ni, NInoTimesDirty);
  EXPECT_GE(pending(), 1);
  const int32_t changed = ntfs_stat_get(NTFS_STAT_sync_visits);
  ASSERT_EQ(0, kvfs_sync(h_, 1));
  const int32_t visited = ntfs_stat_get(NTFS_STAT_sync_visits) - changed;
  EXPECT_GE(visited, 1);
  EXPECT_LT(visited, held / 2) << "of " << held << " vnodes";
  EXPECT_EQ(0u, ni->state.load() & NInoTimesDirty) << "the pass did not write the times";
  // The journal's commit of what the sync wrote (as the volume-wide fsync
  // takes one after its waited sync), then the power goes.
  ntfs_volume* vol = NTFS_MP(h_->mp);
  const uint64_t ticket = j_fsync_ticket(vol);
  if (ticket != 0) {
    ASSERT_EQ(0, j_fsync_wait(vol, ticket));
  }
  ASSERT_NO_FATAL_FAILURE(CutAndMountBack());
  kvfs_attr a{};
  ASSERT_EQ(0, kvfs_getattr(vp_, &a));
  EXPECT_EQ(stamp.tv_sec, a.mtime.sec);
  Release();
}

// A waited fsync commit that a signal interrupts answers EINTR at once,
// instead of waiting on (up to a minute without progress) for a commit that
// does not come.
TEST_F(FsyncCommitTest, ASignalEndsAWaitedCommitWithEintr) {
  ASSERT_NO_FATAL_FAILURE(MountCrashCopy(image_, "intr", kFile));
  ntfs_volume* vol = NTFS_MP(h_->mp);
  ASSERT_NE(vol->journal, nullptr);
  const int32_t interrupts = ntfs_stats[NTFS_STAT_journal_fsync_intr];
  std::atomic<thread_t> waiter{nullptr};
  auto wait = std::async(std::launch::async, [&] {
    waiter.store(current_thread());
    // A ticket the journal does not reach while the test runs.
    const int err = j_fsync_wait(vol, ~0ull >> 1);
    kshim_signal_clear();
    return err;
  });
  while (waiter.load() == nullptr) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(std::future_status::timeout, wait.wait_for(std::chrono::seconds(0))) << "the wait ended by itself";
  const auto signalled = std::chrono::steady_clock::now();
  kshim_thread_signal(waiter.load());
  const bool ended = wait.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  const auto took = std::chrono::steady_clock::now() - signalled;
  if (!ended) {
    // Ends the wait all the same: a journal below the commit level is no
    // longer live.
    int64_t level = 0;
    ASSERT_EQ(0, kvfs_sysctl_get("journal", &level));
    kvfs_sysctl_set("journal", 3);
    wait.wait();
    kvfs_sysctl_set("journal", level);
  }
  EXPECT_TRUE(ended) << "a signal did not end the wait";
  EXPECT_EQ(Q_EINTR, wait.get());
  EXPECT_LT(took, std::chrono::seconds(3));
  EXPECT_EQ(interrupts + 1, ntfs_stats[NTFS_STAT_journal_fsync_intr]);
}

}  // namespace
}  // namespace driver_fsync_commit_test
