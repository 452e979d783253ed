// The dirty window's idle timer, driven on a manual clock: while the volume
// is busy each look commits the lagging sizes of files nobody uses and gives
// back what they hold ahead, then looks again; once the volume is quiet the
// look syncs it and marks it clean; removed files held open make it wait,
// but only for a bounded number of looks, after which the volume settles
// keeping the dirty bit and the timer parks until the next change (the last
// close that frees them) arms it again.

#include <chrono>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "kvfs/kpi/kern_misc.h"
#include "kvfs/kpi/locks.h"
#include "kvfs/kpi/thread_call.h"
#include "kvfs/kshim_testing.h"
#include "kvfs/kvfs_fileops.h"
#include "kvfs/kvfs_host.h"
#include "ntfs/driver/ntfs_dirty.h"
#include "ntfs/driver/ntfs_inode.h"
#include "ntfs/driver/ntfs_sysctl.h"
#include "ntfs/driver/ntfs_volume.h"
#include "platform/clock/clock.h"
#include "platform/dispatch/dispatch.h"
#include "tests/driver/kvfs_rw_fixture.h"
#include "tests/support/test_support.h"

namespace {

using qm::testing::TempDir;

constexpr uint64_t kSecondNs = qm::clock::kNanosPerSecond;

class IdleTimerTest : public KvfsJournalFixture {
 protected:
  void SetUp() override {
    KvfsJournalFixture::SetUp();
    SaveTunables({"journal", "close_sync", "lazy_size", "c3_order"});
    SetTunable("journal", 0);  // the dirty bit itself tells what the timer did
    SetTunable("close_sync", 2);
    SetTunable("lazy_size", 1);
  }
  void TearDown() override {
    if (vp_ != nullptr) kvfs_put(vp_);
    vp_ = nullptr;
    if (root_ != nullptr) kvfs_put(root_);
    if (h_ != nullptr) {
      // Unmount on the system clock: its drain sleeps.
      kshim_set_clock(nullptr);
      EXPECT_EQ(0, kvfs_unmount(h_, 0));
      h_ = nullptr;
    }
    if (queue_ != nullptr) {
      // The blocks the cancelled timer left queued run (and do nothing) so
      // that the call's memory goes with the last of them.
      kshim_tc_set_queue(nullptr);
      clock_->Advance(3600 * kSecondNs);
      queue_->Drain();
    }
    kshim_set_clock(nullptr);
    KvfsJournalFixture::TearDown();
  }

  // Mounts a scratch copy of the plain image and moves the layer's clock and
  // the timer's queue onto a manual clock: from now on the timer looks only
  // when Look moves the clock past it.
  void MountOnManualClock() {
    img_ = qm::testing::ScratchImage("plain", dir_);
    ASSERT_EQ(0, kvfs_mount(img_.c_str(), 1, &h_));
    vol_ = NTFS_MP(h_->mp);
    ASSERT_EQ(0, kvfs_namei(h_, "", &root_));
    const qm::clock::Clock& sys = qm::clock::SystemClock();
    clock_ = std::make_unique<qm::clock::ManualClock>(sys.UptimeNanos() + 3600 * kSecondNs, sys.WallNanos());
    queue_ = qm::dispatch::Queue::Concurrent("idle timer", qm::dispatch::Qos::kUtility, 4, clock_.get());
    kshim_set_clock(clock_.get());
    kshim_tc_set_queue(queue_.get());
    // The look the mount armed on the system clock moves to the manual one.
    lck_mtx_lock(vol_->dirty_lock);
    if (thread_call_cancel(vol_->idle_timer)) vol_->timer_pending--;
    uint64_t deadline = 0;
    kshim_interval_to_deadline(2 * kSecondNs, 1, &deadline);
    if (!thread_call_enter_delayed(vol_->idle_timer, deadline)) vol_->timer_pending++;
    lck_mtx_unlock(vol_->dirty_lock);
  }

  // Moves the clock by `nanos` and waits until every timer look that came
  // due has run.
  void Advance(uint64_t nanos) {
    qm::dispatch::Semaphore marker;
    queue_->AsyncAfter(clock_->UptimeNanos() + nanos, [&marker] { marker.Signal(); });
    clock_->Advance(nanos);
    ASSERT_TRUE(marker.WaitFor(30 * kSecondNs));
    queue_->Drain();
  }

  // A file of 64 KiB written in two steps: the second, inside the clusters
  // the first took, leaves the on-disk initialized size behind.
  vnode* WriteFile(const std::string& name) {
    vnode* f = nullptr;
    EXPECT_EQ(0, kvfs_create(root_, name.c_str(), 0644, &f)) << name;
    if (f == nullptr) return nullptr;
    const std::string bytes(32768, 'x');
    EXPECT_EQ(0, kvfs_write(f, 0, bytes.data(), bytes.size(), 0));
    EXPECT_EQ(0, kvfs_write(f, bytes.size(), bytes.data(), bytes.size(), 0));
    return f;
  }

  bool Lagging(vnode* f) { return NIno(NTFS_I(f), NInoVdlLagging); }
  int32_t TimerPending() {
    lck_mtx_lock(vol_->dirty_lock);
    const int32_t n = vol_->timer_pending;
    lck_mtx_unlock(vol_->dirty_lock);
    return n;
  }
  bool DirtyOnDisk() { return (vol_->vol_flags & VOLUME_IS_DIRTY) != 0; }

  TempDir dir_;
  std::string img_;
  ntfs_volume* vol_ = nullptr;
  vnode* root_ = nullptr;
  std::unique_ptr<qm::clock::ManualClock> clock_;
  std::shared_ptr<qm::dispatch::Queue> queue_;
};

// A file closed while another operation keeps the volume busy reaches its
// record at the next look, not at a quiet spell that may never come; a file
// still open, or written within the last two seconds, keeps its size in
// memory; the volume stays dirty and the timer looks again.  Once the holder
// leaves, the quiet volume is synced whole and marked clean, and the timer
// stops.
TEST_F(IdleTimerTest, ABusyVolumeCommitsClosedFilesAndAQuietOneIsMarkedClean) {
  MountOnManualClock();
  vnode* closed = WriteFile("closed.bin");
  vnode* open = WriteFile("open.bin");
  ASSERT_NE(nullptr, closed);
  ASSERT_NE(nullptr, open);
  // Open: a use reference beyond the one a host keeps on every file it knows.
  ASSERT_EQ(0, kvfs_ref(open));
  ASSERT_EQ(0, kvfs_ref(open));
  ASSERT_TRUE(Lagging(closed)) << "the append left the initialized size in memory";
  ASSERT_TRUE(NIno(NTFS_I(closed), NInoPreallocated)) << "the growth took clusters ahead";
  int token = 0;
  ASSERT_EQ(0, ntfs_dirty_enter(vol_, &token));  // an operation that does not end
  ASSERT_TRUE(DirtyOnDisk());
  Advance(kSecondNs + kSecondNs / 2);
  vnode* fresh = WriteFile("fresh.bin");
  ASSERT_NE(nullptr, fresh);
  const int32_t passes = ntfs_stat_get(NTFS_STAT_vdl_passes), busy = ntfs_stat_get(NTFS_STAT_dbg_idle_busy);
  Advance(kSecondNs);  // the look armed at mount comes due
  EXPECT_EQ(busy + 1, ntfs_stat_get(NTFS_STAT_dbg_idle_busy));
  EXPECT_EQ(passes + 1, ntfs_stat_get(NTFS_STAT_vdl_passes));
  struct Row {
    const char* name;
    vnode* f;
    bool committed;
  } rows[] = {{"closed, written 2.5 s ago", closed, true},
              {"held open", open, false},
              {"written 1 s ago", fresh, false}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(!r.committed, Lagging(r.f));
  }
  EXPECT_FALSE(NIno(NTFS_I(closed), NInoPreallocated)) << "the closed file gave back its clusters ahead";
  EXPECT_TRUE(NIno(NTFS_I(open), NInoPreallocated)) << "the open file keeps them";
  EXPECT_EQ(1u, vol_->lag_pending.load()) << "files left behind are looked at again";
  EXPECT_TRUE(DirtyOnDisk());
  EXPECT_EQ(1, TimerPending()) << "the busy volume is looked at again";

  ntfs_dirty_exit(vol_, token);
  kvfs_rele(open);
  kvfs_rele(open);
  Advance(kSecondNs);
  EXPECT_TRUE(DirtyOnDisk()) << "not two seconds of quiet yet";
  Advance(2 * kSecondNs);
  EXPECT_FALSE(DirtyOnDisk()) << "the quiet volume is marked clean";
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_FALSE(Lagging(r.f)) << "the settle's sync wrote every size";
  }
  EXPECT_EQ(0, TimerPending()) << "a clean volume needs no look";
  kvfs_put(closed);
  kvfs_put(open);
  kvfs_put(fresh);
}

// A removed file held open keeps its record until its last close: the quiet
// volume is not marked clean meanwhile.  The timer waits a bounded number of
// looks, settles once keeping the dirty bit, and then parks instead of
// syncing the volume every two seconds for as long as the file is held; the
// last close frees the record and arms it again, and the next look marks the
// volume clean.
TEST_F(IdleTimerTest, ARemovedFileHeldOpenParksTheTimerUntilItsLastClose) {
  MountOnManualClock();
  vnode* gone = WriteFile("gone.bin");
  ASSERT_NE(nullptr, gone);
  ASSERT_EQ(0, kvfs_ref(gone));
  kvfs_put(gone);
  ASSERT_EQ(0, kvfs_remove(root_, "gone.bin"));
  ASSERT_GT(vol_->nr_pending_free.load(), 0) << "the record waits for the last reference";
  const int32_t waits = ntfs_stat_get(NTFS_STAT_c3_unlink_waits);
  Advance(2 * kSecondNs);  // the look armed at mount: the remove was just now
  int looks = 0;
  while (TimerPending() > 0 && looks < 20) {
    Advance(2 * kSecondNs);
    looks++;
  }
  EXPECT_GE(looks, 1);
  EXPECT_LE(looks, 6) << "the timer parks after a few looks";
  EXPECT_EQ(0, TimerPending());
  EXPECT_GE(ntfs_stat_get(NTFS_STAT_c3_unlink_waits) - waits, looks - 1);
  EXPECT_TRUE(DirtyOnDisk()) << "not clean while the removed file is held";
  Advance(60 * kSecondNs);
  EXPECT_TRUE(DirtyOnDisk());

  kvfs_rele(gone);
  EXPECT_EQ(0, vol_->nr_pending_free.load()) << "the last close freed the record";
  EXPECT_EQ(1, TimerPending()) << "the close's entry armed the parked timer";
  Advance(2 * kSecondNs);
  EXPECT_FALSE(DirtyOnDisk()) << "the quiet volume is marked clean";
  EXPECT_EQ(0, TimerPending());
}

}  // namespace
