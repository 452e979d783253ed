// The activation watchdog on the test clock: a mount that shows up, a
// deactivation, a give-up at 60 seconds, a mount table that cannot be
// trusted, a deactivation that never reports back; and the mount-table
// question itself.

#include "QuillmereNTFSModule/ntfs_orphan_watch.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>

#include <gtest/gtest.h>

#include "QuillmereNTFSModule/ntfs_counters.h"
#include "QuillmereNTFSModule/ntfs_glue.h"
#include "QuillmereNTFSModule/testing/watch_env.h"
#include "platform/log/log.h"
#include "tests/support/test_support.h"

namespace qm::module {
namespace {

// Stands in for the volume. The flag and the counter are atomic because the watch's queue and the
// test thread both use them; completes = false models a deactivation that never calls its
// completion.
struct FakeVolume {
  std::atomic<bool> active{true};
  std::atomic<int> deactivations{0};
  bool completes = true;
};

// Arms a watch that holds the volume weakly. Once the volume is gone, isActive answers false, and
// a deactivation still calls its completion.
void Arm(const std::shared_ptr<FakeVolume>& v, const std::string& name = "disk4s1") {
  std::weak_ptr<FakeVolume> weak = v;
  armOrphanWatch(
      name, [weak] { auto s = weak.lock(); return s && s->active.load(); },
      [weak](std::function<void()> done) {
        if (auto s = weak.lock()) {
          s->active = false;
          ++s->deactivations;
          // Leaves the watch's semaphore unsignalled, so the give-up has to time out.
          if (!s->completes) return;
        }
        done();
      });
}

class OrphanWatchTest : public ::testing::Test {
 protected:
  // Advances the clock 5 s and waits for the check that this makes run.
  void Step(const char* expect, size_t n) {
    // `n` is the running count of this outcome, not of steps. Waiting for the report before the
    // next advance matters, because the following check is scheduled only while this one runs.
    env_.Advance(kOrphanCheckSeconds);
    ASSERT_TRUE(env_.WaitFor(expect, n)) << expect;
  }
  fakes::WatchEnv env_;
  log::ScopedCapture log_;
};

TEST_F(OrphanWatchTest, MountedAtTheFirstCheckEndsTheWatch) {
  auto v = std::make_shared<FakeVolume>();
  env_.SetMountState(kMounted);
  Arm(v);
  Step("orphan: mounted", 1);
  EXPECT_EQ(env_.Asked(), std::vector<std::string>{"/dev/disk4s1"});
  // Time for 24 more checks, had any been scheduled.
  env_.Advance(120);  // nothing is scheduled any more
  EXPECT_EQ(env_.Asked().size(), 1u);
  EXPECT_TRUE(log_->Messages().empty());
}

TEST_F(OrphanWatchTest, DeactivationEndsTheWatch) {
  auto v = std::make_shared<FakeVolume>();
  Arm(v);
  for (size_t i = 1; i <= 4; ++i) Step("orphan: waiting", i);
  v->active = false;  // the daemon deactivates it at 20 s
  // The count starts again at 1, since this is a different outcome from the four before it.
  Step("orphan: inactive", 1);
  EXPECT_TRUE(env_.Exits().empty());
  // The test cleared the flag itself; the watch must end without calling deactivate.
  EXPECT_EQ(v->deactivations.load(), 0);
}

TEST_F(OrphanWatchTest, GivesUpAfterSixtySecondsUnmounted) {
  auto v = std::make_shared<FakeVolume>();
  // Compared as a difference, because the counter may already have been raised by another test in
  // the process.
  uint64_t f122 = codeCount("MD-F122");
  Arm(v);
  // Eleven checks reach 55 s, still under the limit; the twelfth falls on 60 s exactly and gives
  // up.
  for (size_t i = 1; i <= 11; ++i) Step("orphan: waiting", i);
  EXPECT_TRUE(env_.Exits().empty());
  Step("orphan: gave up", 1);
  EXPECT_EQ(env_.Exits(), std::vector<int>{0});
  EXPECT_EQ(v->deactivations.load(), 1);
  EXPECT_EQ(codeCount("MD-F122"), f122 + 1);
  EXPECT_TRUE(log_->Contains(
      "[MD-F122] qntfs: /dev/disk4s1 was activated but never mounted for 60 s and fskitd did not "
      "deactivate it; deactivating and ending this module process"));
}

TEST_F(OrphanWatchTest, UntrustedMountTableOnlyDelays) {
  auto v = std::make_shared<FakeVolume>();
  env_.SetMountState(kMountStateUnknown);
  Arm(v);
  // Two of these checks fall at or after the 60 s limit, at 65 s and 70 s, besides the one on 60
  // s, and still none gives up.
  for (size_t i = 1; i <= 14; ++i) Step("orphan: unknown", i);  // 70 s
  EXPECT_TRUE(env_.Exits().empty());
  v->active = false;
  Step("orphan: inactive", 1);
}

TEST_F(OrphanWatchTest, DeactivationThatNeverReportsBackWaitsThirtySeconds) {
  auto v = std::make_shared<FakeVolume>();
  v->completes = false;
  Arm(v);
  for (size_t i = 1; i <= 11; ++i) Step("orphan: waiting", i);
  // Not a Step: the twelfth check reports nothing until its wait for the deactivation is over, so
  // waiting for a report here would fail.
  env_.Advance(kOrphanCheckSeconds);
  // The give-up now waits for the deactivation on the clock.
  ASSERT_TRUE(env_.clock().AwaitWaiters(1));
  // The process may end only after the wait, so no exit is recorded yet.
  EXPECT_TRUE(env_.Exits().empty());
  env_.Advance(kOrphanDeactivateWaitSeconds);
  ASSERT_TRUE(env_.WaitFor("orphan: gave up without deactivation"));
  EXPECT_EQ(env_.Exits(), std::vector<int>{0});
}

TEST(DeviceMountStateTest, WholePathsOfATrustedTable) {
  qm::testing::TempDir dir;
  auto write = [&](const std::string& text) {
    std::string path = dir.Join("mountinfo");
    // The temporary stream closes at the end of this statement, so the text is in the file before
    // its path is returned.
    std::ofstream(path) << text;
    return path;
  };
  const std::string root = "27 1 254:0 / / rw - ext4 /dev/vda rw\n";
  // The device name begins with "/dev/disk4s1", so a match by prefix would wrongly report that
  // other partition as mounted.
  const std::string disk10 = "40 27 0:50 / /Volumes/x ro - fuse.qntfs /dev/disk4s10 ro\n";
  // The mount table writes a space as the octal escape \040, which must be decoded before "/tmp/a
  // b.img" can match.
  const std::string image = "41 27 0:51 / /mnt/y ro - fuse.qntfs /tmp/a\\040b.img ro\n";
  EXPECT_EQ(DeviceMountState("/dev/disk4s1", write(root + disk10)), kNotMounted);
  EXPECT_EQ(DeviceMountState("/dev/disk4s10", write(root + disk10)), kMounted);
  EXPECT_EQ(DeviceMountState("/tmp/a b.img", write(root + image)), kMounted);
  EXPECT_EQ(DeviceMountState("/dev/disk4s10", write(disk10)), kMountStateUnknown);  // no "/"
  EXPECT_EQ(DeviceMountState("/dev/disk4s10", write("")), kMountStateUnknown);
  EXPECT_EQ(DeviceMountState("/dev/disk4s10", dir.Join("missing")), kMountStateUnknown);
}

}  // namespace
}  // namespace qm::module
