// Vnodes and mounts: references, the free list and its trim, recycling and
// reclaim, vflush, iteration, identity and paths.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kvfs/kshim_test_fs.h"
#include "platform/dispatch/dispatch.h"

namespace kshim_test {
namespace {

// Drives vnodes and mounts through their kernel-style calls and checks the outcome in return
// codes, in the layer's counters and in the hooks of the test file system, which count its
// inactive, reclaim and pageout calls. The fixture gives a test its own mount; File and Dir return
// a vnode holding one I/O reference, which the test gives back with vnode_put. A vnode's vid is
// read while it is alive, so that vnode_getwithvid can later tell the same file from a dead or
// reused vnode. Tests of a reclaim in flight hold one thread inside the reclaim hook with a Latch
// while a second thread meets the vnode.
class VnodeTest : public KshimCacheTest {
 protected:
  void SetUp() override {
    KshimCacheTest::SetUp();
    mp_ = NewMount(nullptr);
  }
  void TearDown() override {
    if (!kvfs_poisoned()) {
      // The mount must be empty before it is freed. FORCECLOSE also takes vnodes a test left with
      // a use reference, so a busy answer here fails the test that caused it.
      EXPECT_EQ(0, vflush(mp_, nullptr, FORCECLOSE));
      EXPECT_EQ(0, kshim_mount_free(mp_));
    } else {
      KeepForever(mp_);  // a fatal left its vnodes mid-way: keep them reachable
    }
    KshimCacheTest::TearDown();
  }
  // With no name the vnode has no path, and with no parent it hangs from nothing. A parent given
  // here gains a use reference that lasts until the child is reclaimed or moved.
  vnode_t File(const char* name = nullptr, vnode_t parent = nullptr) {
    VnodeSpec s;
    s.name = name;
    s.parent = parent;
    return NewVnode(mp_, s);
  }
  // Only a directory made with root set ends a path walk in vn_getpath; one with neither a parent
  // nor root is an orphan.
  vnode_t Dir(const char* name, vnode_t parent, bool root = false) {
    VnodeSpec s;
    s.type = VDIR;
    s.name = name;
    s.parent = parent;
    s.root = root;
    return NewVnode(mp_, s);
  }
  static kshim_vnode_stats Stats() {
    kshim_vnode_stats s;
    kshim_vnode_stats_get(&s);
    return s;
  }
  mount_t mp_ = nullptr;
};

// A latch the reclaim hook can wait on.
struct Latch {
  // Guards both flags. They are never set back, so a thread that arrives after the notify sees the
  // flag and does not wait.
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false;
  bool open = false;
  // Reports that the hook has been reached, then blocks until Open. The wait releases mu, which
  // lets WaitEntered and Open take it meanwhile.
  void Enter() {
    std::unique_lock<std::mutex> lock(mu);
    entered = true;
    cv.notify_all();
    cv.wait(lock, [&] { return open; });
  }
  void WaitEntered() {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return entered; });
  }
  // Has to be called before the thread inside Enter is joined, or the join never ends.
  void Open() {
    std::lock_guard<std::mutex> lock(mu);
    open = true;
    cv.notify_all();
  }
};

TEST_F(VnodeTest, CreateRefusesAParameterRecordOfAnotherSize) {
  vnode_fsparam p{};
  p.vnfs_mp = mp_;
  p.vnfs_vtype = VREG;
  vnode_t vp = nullptr;
  // The second argument is the size of the record. Neither size is accepted, and the refusal
  // leaves the caller's vnode pointer as it was.
  EXPECT_EQ(Q_EINVAL, vnode_create(VNCREATE_FLAVOR, 87, &p, &vp));
  EXPECT_EQ(Q_EINVAL, vnode_create(VNCREATE_FLAVOR, 96, &p, &vp));
  EXPECT_EQ(nullptr, vp);
}

TEST_F(VnodeTest, LastPutParksAnUnusedVnodeOnTheFreeListWithItsIdentity) {
  // The free list is shared by the whole layer, not kept per mount, so the test compares with a
  // count taken beforehand.
  uint64_t free_before = Stats().freelist;
  vnode_t vp = File("a");
  uint32_t vid = vnode_vid(vp);
  vnode_put(vp);
  EXPECT_EQ(free_before + 1, Stats().freelist);
  EXPECT_EQ(0, Hooks().inactive.load());  // no use reference was ever dropped
  EXPECT_EQ(0, Hooks().reclaim.load());
  // Taking a reference pulls the vnode off the free list again, and the unchanged vid shows that
  // it was not reclaimed while parked.
  ASSERT_EQ(0, vnode_getwithvid(vp, vid));  // still the same file
  EXPECT_EQ(free_before, Stats().freelist);
  vnode_put(vp);
}

TEST_F(VnodeTest, RecycleReclaimsNowOrAtTheLastReference) {
  vnode_t held = File("held");
  uint32_t vid = vnode_vid(held);
  // The answer is 1 when the vnode is reclaimed within the call and 0 when it is not. Here the
  // call only marks the vnode, and the last vnode_put does the work.
  EXPECT_EQ(0, vnode_recycle(held));  // referenced: later
  EXPECT_EQ(1, vnode_isrecycled(held));
  EXPECT_EQ(0, Hooks().reclaim.load());
  vnode_put(held);
  EXPECT_EQ(1, Hooks().reclaim.load());
  EXPECT_EQ(Q_ENOENT, vnode_getwithvid(held, vid));
  EXPECT_EQ(Q_ENOENT, vnode_get(held));
  // Reclaim changes the vid, so a pointer and vid saved earlier cannot match whatever file the
  // vnode is used for next.
  EXPECT_NE(vid, vnode_vid(held));

  vnode_t idle = File("idle");
  vnode_put(idle);
  EXPECT_EQ(1, vnode_recycle(idle));  // on the free list: now
  EXPECT_EQ(2, Hooks().reclaim.load());
  EXPECT_EQ(0, vnode_recycle(idle));  // dead already

  // A dead vnode is reused by the next create, keeping its raised identity.
  uint32_t dead_vid = vnode_vid(idle);
  vnode_t again = File("again");
  // Which dead vnode the create takes is not fixed, as held is dead too, so the identity is
  // compared only when idle was the one chosen.
  if (again == idle) {
    EXPECT_EQ(dead_vid, vnode_vid(again));
  }
  vnode_put(again);
}

TEST_F(VnodeTest, InactiveRunsOnceAtTheLastUseNotWhileOthersHoldIt) {
  vnode_t vp = File("f");
  ASSERT_EQ(0, vnode_ref(vp));
  ASSERT_EQ(0, vnode_ref(vp));
  // Two uses less one leaves one, so inactive must not run yet.
  vnode_rele(vp);
  EXPECT_EQ(0, Hooks().inactive.load());
  vnode_rele(vp);  // last use, but our I/O reference is still held
  EXPECT_EQ(0, Hooks().inactive.load());
  // The use count reached 0 earlier, but inactive was put off until the last I/O reference went;
  // this put runs it.
  vnode_put(vp);
  EXPECT_EQ(1, Hooks().inactive.load());

  // A use dropped with no I/O reference held runs inactive itself.
  ASSERT_EQ(0, vnode_get(vp));
  ASSERT_EQ(0, vnode_ref(vp));
  // The use reference is still there, so the count of inactive calls stays at 1 until the
  // vnode_rele below makes it 2.
  vnode_put(vp);
  EXPECT_EQ(1, Hooks().inactive.load());
  vnode_rele(vp);
  EXPECT_EQ(2, Hooks().inactive.load());
  EXPECT_EQ(0, Hooks().reclaim.load());
}

TEST_F(VnodeTest, ReferenceUnderflowsAreFatal) {
  vnode_t vp = File("f");
  // Drops the only reference, so both counts are 0 and one more drop of either kind underflows.
  vnode_put(vp);
  struct Case {
    const char* what;
    std::function<void()> call;
    std::string reason;
  } cases[] = {
      {"put", [&] { vnode_put(vp); }, Sprintf("panic: vnode_put: %p iocount 0", static_cast<void*>(vp))},
      {"rele", [&] { vnode_rele(vp); }, Sprintf("panic: vnode_rele: %p usecount 0", static_cast<void*>(vp))},
  };
  for (const Case& c : cases) {
    // The case before has poisoned the layer, and its reason would otherwise still be there to be
    // read.
    kshim_fatal_test_reset();
    // Guarded turns the fatal into Q_EIO. The 0 inside is reached only if the bad call returns.
    EXPECT_EQ(Q_EIO, Guarded([&] {
                c.call();
                return 0;
              }))
        << c.what;
    EXPECT_EQ(1, kvfs_poisoned());
    EXPECT_EQ(c.reason, kvfs_fatal_reason());
  }
  // Clears the poisoning so that TearDown flushes and frees the mount instead of keeping it for
  // good.
  kshim_fatal_test_reset();
}

TEST_F(VnodeTest, AReferenceTakenDuringReclaimIsFatal) {
  vnode_t vp = File("f");
  // Runs on the reclaiming thread itself, so waiting for the reclaim to end could never succeed;
  // the reference has to be reported instead.
  Hooks().on_reclaim = [](vnode_t v) { vnode_get(v); };
  EXPECT_EQ(Q_EIO, Guarded([&] {
              vnode_recycle(vp);
              vnode_put(vp);
              return 0;
            }));
  // The poisoning is left in place here: TearDown then keeps the mount rather than flushing a
  // vnode stopped halfway through its reclaim.
  EXPECT_EQ(Sprintf("panic: vnode %p referenced during reclaim (io 1 use 0)", static_cast<void*>(vp)),
            kvfs_fatal_reason());
}

TEST_F(VnodeTest, GetWaitsWhileAnotherThreadReclaims) {
  vnode_t vp = File("f");
  uint32_t vid = vnode_vid(vp);
  Latch latch;
  Hooks().on_reclaim = [&](vnode_t) { latch.Enter(); };
  std::thread reclaimer([&] {
    // The vnode is still referenced, so this only marks it; the vnode_put after it runs the
    // reclaim and blocks in the latch.
    vnode_recycle(vp);
    vnode_put(vp);
  });
  latch.WaitEntered();
  // Starts at -1, which is neither success nor the expected error, so a getter that stored nothing
  // would show.
  std::atomic<int> got{-1};
  // The getter may start before or after the latch opens. Either way the answer is Q_ENOENT,
  // because by the time it gets one the vnode is dead.
  std::thread getter([&] { got = vnode_getwithvid(vp, vid); });
  // The getter waits for the reclaim to end, then finds the vnode dead.
  latch.Open();
  getter.join();
  reclaimer.join();
  EXPECT_EQ(Q_ENOENT, got.load());
}

TEST_F(VnodeTest, WaitForAReclaimGivesUpPastTheWaitLimit) {
  UseManualClock();
  // The shortest limit that is accepted, so the clock has little to advance.
  ASSERT_EQ(0, kvfs_set_wait_limit(1));
  vnode_t vp = File("f");
  Latch latch;
  Hooks().on_reclaim = [&](vnode_t) { latch.Enter(); };
  std::thread reclaimer([&] {
    vnode_recycle(vp);
    vnode_put(vp);
  });
  latch.WaitEntered();
  std::atomic<bool> done{false};
  std::atomic<int> answer{0};
  std::thread getter([&] {
    // A fatal unwinds the thread it happens on, so the guard has to be inside the getter, not
    // around the join.
    answer = Guarded([&] { return vnode_get(vp); });
    done = true;
  });
  // The clock moves only when the test moves it, so it is pushed on until the getter has given up.
  AdvanceUntil([&] { return done.load(); });
  getter.join();
  EXPECT_EQ(Q_EIO, answer.load());
  // A wait gives up only when more than the limit has passed. With a limit of 1 s and slices of 1
  // s, the check at 1 s still goes on and the one at 2 s ends the wait.
  std::string expected = Sprintf("panic: K2: waited 2 s for vnode %p (flags 0x", static_cast<void*>(vp));
  // rfind with position 0 matches only at the start of the string. The flag bits that follow the
  // prefix are left unchecked.
  EXPECT_EQ(0, std::string(kvfs_fatal_reason()).rfind(expected, 0)) << kvfs_fatal_reason();
  EXPECT_NE(std::string::npos, std::string(kvfs_fatal_reason()).find(") to terminate"));
  // The reclaimer is still blocked in the hook after the getter's fatal and must be let out before
  // it can be joined.
  latch.Open();
  reclaimer.join();
  kshim_fatal_test_reset();
}

TEST_F(VnodeTest, FreeListTrimReclaimsTheOldest) {
  ASSERT_EQ(0u, Stats().freelist) << "an earlier test left vnodes on the free list";
  // One more than the 8192 vnodes that the trim leaves on the list, so exactly one has to go.
  constexpr int kCount = 8193;
  std::vector<vnode_t> vps(kCount);
  std::vector<uint32_t> vids(kCount);
  // All are created and held first, so that no create can take over a vnode that an earlier turn
  // has already parked.
  for (int i = 0; i < kCount; ++i) {
    vps[i] = File();
    vids[i] = vnode_vid(vps[i]);
  }
  uint64_t trims = Stats().trims;
  // Given back in index order, which makes vps[0] the oldest on the list and vps[1] the next.
  for (int i = 0; i < kCount; ++i) vnode_put(vps[i]);
  // The trim runs on the utility queue, not inside vnode_put; without the drain the counters could
  // be read before it has finished.
  qm::dispatch::Global(qm::dispatch::Qos::kUtility).Drain();
  EXPECT_EQ(trims + 1, Stats().trims);
  EXPECT_EQ(8192u, Stats().freelist);
  EXPECT_EQ(Q_ENOENT, vnode_getwithvid(vps[0], vids[0]));
  // The second oldest is still alive under its old vid, so the trim stopped after one.
  ASSERT_EQ(0, vnode_getwithvid(vps[1], vids[1]));
  vnode_put(vps[1]);
}

// A mount that is gone (unmounted, or its volume abandoned) waits for the
// reclaim of its vnode in flight, then keeps its idle vnodes off the free
// list for good: a later trim, or a last reference, reclaims none of them
// through a file system and device that may be freed by then.
TEST_F(VnodeTest, AGoneMountWaitsForItsReclaimsAndLeavesNoVnodeToTheTrim) {
  UseManualClock();
  const uint64_t free_before = Stats().freelist;
  vnode_t going = File("going");
  constexpr int kIdle = 3;
  vnode_t idle[kIdle];
  uint32_t vids[kIdle];
  for (int i = 0; i < kIdle; ++i) {
    idle[i] = File();
    vids[i] = vnode_vid(idle[i]);
    vnode_put(idle[i]);
  }
  ASSERT_EQ(free_before + kIdle, Stats().freelist);
  Latch latch;
  std::atomic<bool> retired{false};
  std::atomic<bool> retired_during_reclaim{false};
  Hooks().on_reclaim = [&](vnode_t v) {
    // Only the vnode called going may block in the latch; a reclaim of any other vnode passes
    // straight through.
    if (v != going) return;
    latch.Enter();
    // Read once the latch has opened but before the reclaim returns. True here would mean that the
    // retire had finished too early.
    retired_during_reclaim = retired.load();
  };
  std::thread reclaimer([&] {
    vnode_recycle(going);
    vnode_put(going);
  });
  latch.WaitEntered();
  uint64_t kept = 0;
  std::thread retirer([&] {
    kept = kshim_mount_retire(mp_);
    retired = true;
  });
  // The reclaimer waits on the latch's own condition variable, not on the clock, so the one waiter
  // seen is the retirer. Opening the latch sooner would not prove that it had waited.
  ASSERT_TRUE(clock_.AwaitWaiters(1)) << "the retire did not wait for the reclaim in flight";
  latch.Open();
  reclaimer.join();
  retirer.join();
  // The hook refers to locals of this test, which are gone by the time TearDown flushes the mount.
  Hooks().on_reclaim = nullptr;
  EXPECT_FALSE(retired_during_reclaim.load()) << "the mount went while its vnode was being reclaimed";
  // The retire returns how many idle vnodes it kept off the list: the 3 parked ones, not the one
  // that was reclaimed.
  EXPECT_EQ(static_cast<uint64_t>(kIdle), kept);
  EXPECT_EQ(free_before, Stats().freelist) << "the gone mount's vnodes are still on the free list";

  const int reclaims = Hooks().reclaim.load();
  // A target of 0 asks the trim to empty the free list, so an idle vnode of this mount would be
  // reclaimed if it were still listed.
  kshim_test_trim_free_vnodes(0);
  EXPECT_EQ(reclaims, Hooks().reclaim.load()) << "a trim reclaimed a vnode of a gone mount";
  // A last reference taken and dropped later leaves it off the list too.
  ASSERT_EQ(0, vnode_getwithvid(idle[0], vids[0]));
  vnode_put(idle[0]);
  EXPECT_EQ(free_before, Stats().freelist);
  EXPECT_EQ(reclaims, Hooks().reclaim.load());
}

TEST_F(VnodeTest, VflushForceClosesOpenFilesOtherwiseAnswersBusy) {
  vnode_t open_file = File("open");
  ASSERT_EQ(0, vnode_ref(open_file));
  // Leaves a use reference and no I/O reference: an open file that nobody is working on at the
  // moment.
  vnode_put(open_file);
  vnode_t idle = File("idle");
  vnode_put(idle);

  // A busy vnode does not end the flush early: the idle one is reclaimed all the same, and the
  // error reports what stayed.
  EXPECT_EQ(Q_EBUSY, vflush(mp_, nullptr, 0));
  EXPECT_EQ(1, Hooks().reclaim.load());  // the idle one went
  EXPECT_EQ(0, vnode_get(open_file));
  vnode_put(open_file);

  // The same open file, still with its use reference, is now closed and reclaimed, which makes the
  // second reclaim.
  EXPECT_EQ(0, vflush(mp_, nullptr, FORCECLOSE));
  EXPECT_EQ(2, Hooks().reclaim.load());
  EXPECT_EQ(1, Hooks().inactive.load());  // the forced close ran its inactive
  EXPECT_EQ(Q_ENOENT, vnode_get(open_file));
}

TEST_F(VnodeTest, VflushSkipsWhatItIsAskedToSkip) {
  // The expected answers say which special vnode outlives a flush with these flags. The plain file
  // must go in each case.
  struct Case {
    int flags;
    bool root_stays;
    bool system_stays;
  } cases[] = {
      {0, false, false}, {SKIPROOT, true, false}, {SKIPSYSTEM, false, true},
      {SKIPROOT | SKIPSYSTEM, true, true},
  };
  for (const Case& c : cases) {
    vnode_t root = Dir("", nullptr, true);
    VnodeSpec s;
    s.system = true;
    vnode_t sys = NewVnode(mp_, s);
    vnode_t plain = File("p");
    uint32_t rvid = vnode_vid(root), svid = vnode_vid(sys), pvid = vnode_vid(plain);
    vnode_put(root);
    vnode_put(sys);
    vnode_put(plain);
    EXPECT_EQ(0, vflush(mp_, nullptr, c.flags));
    // On success this takes a reference, which is why a survivor is put back below. Without that
    // put the last flush would find it busy.
    bool root_alive = vnode_getwithvid(root, rvid) == 0;
    bool sys_alive = vnode_getwithvid(sys, svid) == 0;
    EXPECT_EQ(c.root_stays, root_alive) << c.flags;
    EXPECT_EQ(c.system_stays, sys_alive) << c.flags;
    EXPECT_NE(0, vnode_getwithvid(plain, pvid)) << c.flags;
    if (root_alive) vnode_put(root);
    if (sys_alive) vnode_put(sys);
    // With no flags nothing is skipped, so the next case can make a new root and system vnode on
    // an empty mount.
    EXPECT_EQ(0, vflush(mp_, nullptr, 0));
  }
}

TEST_F(VnodeTest, VflushReclaimsChildrenThenTheirParents) {
  vnode_t d = Dir("d", nullptr);
  vnode_t f = File("f", d);
  // Even after both puts the directory keeps the use reference its child holds, so it cannot be
  // reclaimed until the child has gone.
  vnode_put(f);
  vnode_put(d);
  // Uses held by the kernel are taken off before the comparison: 1 - 1 = 0 is above -1 but not
  // above 0.
  EXPECT_EQ(1, vnode_isinuse(d, -1));  // usecount 1 held by the child, all of it kernel
  EXPECT_EQ(0, vnode_isinuse(d, 0));
  // A single flush without force has to take both. Were the parent tried only before its child, it
  // would count as busy.
  EXPECT_EQ(0, vflush(mp_, nullptr, 0));
  EXPECT_EQ(2, Hooks().reclaim.load());
}

TEST_F(VnodeTest, IterateVisitsLiveVnodesAndStopsWhenAsked) {
  std::vector<vnode_t> vps;
  for (int i = 0; i < 5; ++i) {
    vps.push_back(File());
    vnode_put(vps.back());
  }
  vnode_recycle(vps[2]);  // dead: not visited
  struct Walk {
    int seen = 0;
    int stop_after = 0;
  };
  Walk all;
  EXPECT_EQ(0, vnode_iterate(mp_, 0, [](vnode_t, void* arg) -> int {
              ++static_cast<Walk*>(arg)->seen;
              return VNODE_RETURNED;
            }, &all));
  EXPECT_EQ(4, all.seen);
  // Stops at the second vnode of four. VNODE_RETURNED_DONE ends the walk early but is not an
  // error, so the walk still answers 0.
  Walk two{0, 2};
  EXPECT_EQ(0, vnode_iterate(mp_, 0, [](vnode_t, void* arg) -> int {
              auto* w = static_cast<Walk*>(arg);
              return ++w->seen == w->stop_after ? int{VNODE_RETURNED_DONE} : int{VNODE_RETURNED};
            }, &two));
  EXPECT_EQ(2, two.seen);
  // Every visited vnode was given back.
  EXPECT_EQ(0, vflush(mp_, nullptr, 0));
}

// The wanted walk (a sync pass's): after a walk that found every vnode with
// nothing left, only what was done since comes back.
TEST_F(VnodeTest, AWantedWalkVisitsWhatWasChangedOrUsedSinceAWalkFoundItClean) {
  struct Walk {
    std::vector<vnode_t> seen;
    std::function<int(vnode_t)> answer;
  };
  // Runs one wanted walk and returns the vnodes visited, in order. The callout is a plain function
  // without captures, so the list and the answer travel through its argument.
  auto walk = [&](std::function<int(vnode_t)> answer) {
    Walk w{{}, std::move(answer)};
    EXPECT_EQ(0, vnode_iterate(mp_, VNODE_ITERATE_WANTED, [](vnode_t vp, void* arg) -> int {
                auto* w = static_cast<Walk*>(arg);
                w->seen.push_back(vp);
                return w->answer(vp);
              }, &w));
    return w.seen;
  };
  auto clean = [](vnode_t) { return int{VNODE_RETURNED_CLEAN}; };
  // The first file goes through three steps: the change, a walk that gives the case's answer, and
  // a walk that answers clean. The two counts tell how often it is visited in each walk.
  struct Case {
    const char* name;
    std::function<void(vnode_t)> change;        // done to the first file after the clean walk
    std::function<int(vnode_t)> answer;         // the second walk's answer for it
    int first_visits;                           // the first file in the second and third walks
    int second_visits;
  };
  const std::vector<Case> cases = {
      {"nothing done", [](vnode_t) {}, clean, 0, 0},
      {"marked by its file system", [](vnode_t vp) { vnode_sync_wanted(vp); }, clean, 1, 0},
      {"an I/O reference given back", [](vnode_t vp) { ASSERT_EQ(0, vnode_get(vp)); vnode_put(vp); }, clean, 1, 0},
      {"a use reference given back", [](vnode_t vp) { ASSERT_EQ(0, vnode_ref(vp)); vnode_rele(vp); }, clean, 1, 0},
      {"a page turned dirty",
       [](vnode_t vp) {
         // The first commit makes the page dirty and the second cleans it again. The vnode must
         // still be visited, since turning dirty is what marks it, not the state the page is in
         // when the walk comes.
         upl_t upl;
         ASSERT_EQ(0, ubc_create_upl(vp, 0, PAGE_SIZE, &upl, nullptr, 0));
         ubc_upl_commit_range(upl, 0, PAGE_SIZE, UPL_COMMIT_SET_DIRTY | UPL_COMMIT_FREE_ON_EMPTY);
         ASSERT_EQ(0, ubc_create_upl(vp, 0, PAGE_SIZE, &upl, nullptr, 0));
         ubc_upl_commit_range(upl, 0, PAGE_SIZE, UPL_COMMIT_CLEAR_DIRTY | UPL_COMMIT_FREE_ON_EMPTY);
       },
       clean, 1, 0},
      {"left with something to write", [](vnode_t vp) { vnode_sync_wanted(vp); },
       [](vnode_t) { return int{VNODE_RETURNED}; }, 1, 1},
      {"marked again while it was visited", [](vnode_t vp) { vnode_sync_wanted(vp); },
       [](vnode_t vp) {
         // This mark is newer than the visit under way, so the clean answer must not wipe it out;
         // the third walk finds the file again.
         vnode_sync_wanted(vp);
         return int{VNODE_RETURNED_CLEAN};
       },
       1, 1},
      {"reclaimed after its mark",
       [](vnode_t vp) {
         vnode_sync_wanted(vp);
         // The file is idle, so it is reclaimed at once, and a dead vnode is not visited even
         // though it was marked.
         vnode_recycle(vp);
       },
       clean, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VnodeSpec spec;
    spec.size = PAGE_SIZE;
    vnode_t first = NewVnode(mp_, spec);
    vnode_t other = NewVnode(mp_, spec);
    vnode_put(first);
    vnode_put(other);
    // Made (and given back) since the last walk: both come.
    std::vector<vnode_t> seen = walk(clean);
    EXPECT_NE(std::find(seen.begin(), seen.end(), first), seen.end());
    EXPECT_NE(std::find(seen.begin(), seen.end(), other), seen.end());
    // The starting point of the case: both files have been found clean, so whatever the next walk
    // visits comes from the change.
    EXPECT_TRUE(walk(clean).empty());
    c.change(first);
    auto count = [&](const std::vector<vnode_t>& v) { return static_cast<int>(std::count(v.begin(), v.end(), first)); };
    seen = walk([&](vnode_t vp) { return vp == first ? c.answer(vp) : int{VNODE_RETURNED_CLEAN}; });
    EXPECT_EQ(c.first_visits, count(seen));
    EXPECT_EQ(c.first_visits, static_cast<int>(seen.size()));  // never the other file
    seen = walk(clean);
    EXPECT_EQ(c.second_visits, count(seen));
    EXPECT_EQ(c.second_visits, static_cast<int>(seen.size()));
    // The walk that visits every vnode still does.
    int all = 0;
    EXPECT_EQ(0, vnode_iterate(mp_, 0, [](vnode_t, void* arg) -> int {
                ++*static_cast<int*>(arg);
                return VNODE_RETURNED_CLEAN;
              }, &all));
    // A lower bound that holds for the reclaimed file too: there 0 + 1 = 1, the other file alone.
    // A file visited once gives 1 + 1 = 2, both of them.
    EXPECT_GE(all, c.first_visits + 1);
    EXPECT_TRUE(walk(clean).empty());  // a full walk's own references mark nothing
    EXPECT_EQ(0, vflush(mp_, nullptr, 0));
  }
}

// A fatal inside a walk's callout unwinds through the walk: the thread is
// not left visiting the vnode (a reference it gives back later still marks
// it wanted) and the walk's copy of the list is freed (asan's leak check).
TEST_F(VnodeTest, AFatalInAWalksCalloutLeavesNothingOfTheWalkBehind) {
  // Collects what a wanted walk visits and answers clean, so calling it also clears the marks; a
  // second call should then find nothing.
  auto wanted = [&] {
    std::vector<vnode_t> seen;
    EXPECT_EQ(0, vnode_iterate(mp_, VNODE_ITERATE_WANTED, [](vnode_t vp, void* arg) -> int {
                static_cast<std::vector<vnode_t>*>(arg)->push_back(vp);
                return VNODE_RETURNED_CLEAN;
              }, &seen));
    return seen;
  };
  // Both kinds of walk are tried, since either can be the one that a fatal unwinds.
  for (int flags : {int{VNODE_ITERATE_WANTED}, 0}) {
    SCOPED_TRACE(flags);
    vnode_t vp = File("f");
    vnode_put(vp);
    wanted();
    ASSERT_TRUE(wanted().empty());
    // Without this mark the wanted walk would visit nothing and its callout would never run.
    vnode_sync_wanted(vp);
    EXPECT_EQ(Q_EIO, Guarded([&] {
                return vnode_iterate(mp_, flags, [](vnode_t, void*) -> int { panic("in the callout"); }, nullptr);
              }));
    EXPECT_STREQ("panic: in the callout", kvfs_fatal_reason());
    kshim_fatal_test_reset();
    vnode_put(vp);  // the walk's reference, left by the fatal
    // Clears any mark left so far, so that the reference taken and given back next is the only
    // thing that can bring the vnode back.
    wanted();
    ASSERT_TRUE(wanted().empty());
    ASSERT_EQ(0, vnode_get(vp));
    vnode_put(vp);
    // A thread still recorded as visiting this vnode would not mark it on its own vnode_put, and
    // the list would be empty.
    EXPECT_EQ(std::vector<vnode_t>{vp}, wanted());
    EXPECT_EQ(0, vflush(mp_, nullptr, 0));
  }
}

TEST_F(VnodeTest, GetpathJoinsTheMountedOnNameAndTheNames) {
  vnode_t root = Dir("", nullptr, true);
  vnode_t d = Dir("dir", root);
  vnode_t f = File("file", d);
  vnode_t orphan = File("orphan");  // no parent, not a root
  vnode_t nameless = File(nullptr, d);
  // len is the size of the buffer passed in, NUL included. The path has 5 + 4 + 5 = 14 characters,
  // so 15 is enough and 14 is not.
  struct Case {
    const char* on;
    vnode_t vp;
    int len;
    int error;
    const char* path;
  } cases[] = {
      {"/kvfs", f, 64, 0, "/kvfs/dir/file"},
      {"/kvfs", root, 64, 0, "/kvfs"},
      {"/", f, 64, 0, "/dir/file"},
      {"", root, 64, 0, "/"},
      {"", d, 64, 0, "/dir"},
      {"/kvfs", f, 15, 0, "/kvfs/dir/file"},  // exactly fits with its NUL
      {"/kvfs", f, 14, Q_ENOSPC, nullptr},
      {"/kvfs", orphan, 64, Q_ENOENT, nullptr},
      {"/kvfs", nameless, 64, Q_ENOENT, nullptr},
  };
  for (const Case& c : cases) {
    // strncpy fills the rest of the field with zeros, so a short name leaves nothing of a longer
    // one from the case before.
    strncpy(vfs_statfs(mp_)->f_mntonname, c.on, MAXPATHLEN - 1);
    char buf[64];
    // The call overwrites the length with what it used, NUL included, so it gets a copy and the
    // case keeps its own value.
    int len = c.len;
    EXPECT_EQ(c.error, vn_getpath(c.vp, buf, &len)) << c.on << " " << c.len;
    if (c.error == 0) {
      EXPECT_STREQ(c.path, buf);
      EXPECT_EQ(static_cast<int>(strlen(c.path)) + 1, len);
    }
  }
  for (vnode_t vp : {nameless, orphan, f, d, root}) vnode_put(vp);
}

TEST_F(VnodeTest, UpdateIdentityMovesTheParentUseAndTheName) {
  vnode_t p1 = Dir("p1", nullptr);
  vnode_t p2 = Dir("p2", nullptr);
  vnode_t f = File("f", p1);
  // 7 is the length of the new name. Only the fields named by the flags are changed.
  vnode_update_identity(f, p2, "renamed", 7, 0, VNODE_UPDATE_PARENT | VNODE_UPDATE_NAME);
  // The child's hold on its parent is counted both as a use and as a kernel use. Both counts must
  // move, or the old parent would stay busy and vnode_isinuse would be wrong for the new one.
  EXPECT_EQ(0, p1->v_usecount);
  EXPECT_EQ(0, p1->v_kusecount);
  EXPECT_EQ(1, p2->v_usecount);
  EXPECT_EQ(1, p2->v_kusecount);
  vnode_t parent = vnode_getparent(f);
  EXPECT_EQ(p2, parent);
  // vnode_getparent returns the parent with an I/O reference, and vnode_getname a name to be given
  // back with vnode_putname.
  vnode_put(parent);
  const char* name = vnode_getname(f);
  EXPECT_STREQ("renamed", name);
  vnode_putname(name);
  // Without a name the old one stays; a null parent clears it.
  vnode_update_identity(f, nullptr, nullptr, 0, 0, VNODE_UPDATE_PARENT | VNODE_UPDATE_NAME);
  EXPECT_EQ(nullptr, vnode_getparent(f));
  EXPECT_EQ(0, p2->v_usecount);
  name = vnode_getname(f);
  EXPECT_STREQ("renamed", name);
  vnode_putname(name);
  for (vnode_t vp : {f, p1, p2}) vnode_put(vp);
}

TEST_F(VnodeTest, ReclaimDropsDirtyPagesThatThePageoutLeftDirty) {
  VnodeSpec s;
  s.name = "dirty";
  s.size = 4096;
  vnode_t vp = NewVnode(mp_, s);
  upl_t upl;
  ASSERT_EQ(0, ubc_create_upl(vp, 0, PAGE_SIZE, &upl, nullptr, 0));
  // Makes the page dirty without any write call, which leaves the reclaim something to page out.
  ubc_upl_commit_range(upl, 0, PAGE_SIZE, UPL_COMMIT_SET_DIRTY | UPL_COMMIT_FREE_ON_EMPTY);
  ASSERT_EQ(1, vnode_hasdirtyblks(vp));
  Hooks().on_pageout = [](vnop_pageout_args* ap) {
    // The pageout has to finish with the page list even when it fails. Aborting without an error
    // flag leaves the page dirty, as after a failed write.
    ubc_upl_abort_range(ap->a_pl, ap->a_pl_offset, static_cast<uint32_t>(ap->a_size),
                        UPL_ABORT_FREE_ON_EMPTY);
    return Q_EIO;
  };
  uint64_t dropped = Stats().reclaim_dropped;
  vnode_recycle(vp);
  // The last reference runs the reclaim. Its pageout fails, and it drops the page and finishes
  // rather than keep the vnode alive.
  vnode_put(vp);
  EXPECT_EQ(dropped + 1, Stats().reclaim_dropped);
  // At least one attempt is required; how often the reclaim tries again is left open.
  EXPECT_GE(Hooks().pageout.load(), 1);
  EXPECT_TRUE(LogContains(
      Sprintf("kshim: reclaim drops dirty pages of vnode %p (type 1, system 0)", static_cast<void*>(vp))));
}

TEST_F(VnodeTest, Accessors) {
  VnodeSpec s;
  s.type = VLNK;
  s.nocache = true;
  s.system = true;
  vnode_t lnk = NewVnode(mp_, s);
  vnode_t root = Dir("", nullptr, true);
  EXPECT_EQ(VLNK, vnode_vtype(lnk));
  EXPECT_EQ(1, vnode_islnk(lnk));
  EXPECT_EQ(0, vnode_isreg(lnk));
  EXPECT_EQ(1, vnode_issystem(lnk));
  EXPECT_EQ(0, vnode_isvroot(lnk));
  EXPECT_EQ(1, vnode_isvroot(root));
  EXPECT_EQ(1, vnode_isdir(root));
  EXPECT_EQ(1, kshim_vnode_namenocache(lnk));
  // The vnode's own setting is recorded, but vnode_isnocache shows it only while the compatibility
  // switch is on.
  EXPECT_EQ(0, vnode_isnocache(lnk));
  kvfs_set_namenocache_compat(1);
  EXPECT_EQ(1, vnode_isnocache(lnk));
  EXPECT_EQ(0, vnode_isnocache(root));
  // The switch belongs to the whole layer, not to a vnode or mount, so it is turned off again for
  // the tests that follow.
  kvfs_set_namenocache_compat(0);
  EXPECT_EQ(mp_, vnode_mount(lnk));
  vnode_settag(lnk, 24);
  EXPECT_EQ(24, vnode_tag(lnk));
  EXPECT_EQ(0, vnode_hasdirtyblks(root));
  EXPECT_EQ(0, kshim_vnode_has_buffers(root));
  EXPECT_EQ(0, vnode_waitforwrites(lnk, 0, 0, 0, "test"));
  vnode_put(lnk);
  vnode_put(root);
}

TEST_F(VnodeTest, MountAccessors) {
  EXPECT_EQ(1, vfs_isrdwr(mp_));
  vfs_setflags(mp_, MNT_RDONLY | MNT_UPDATE);
  EXPECT_EQ(1, vfs_isrdonly(mp_));
  EXPECT_EQ(1, vfs_isupdate(mp_));
  EXPECT_EQ(0, vfs_isreload(mp_));
  // MNT_LOCAL was not set by this test: the mount had it from the start, and vfs_setflags adds to
  // the flags rather than replacing them.
  EXPECT_EQ(MNT_RDONLY | MNT_UPDATE | MNT_LOCAL, vfs_flags(mp_));
  vfs_clearflags(mp_, MNT_RDONLY | MNT_UPDATE);
  EXPECT_EQ(0, vfs_isforce(mp_));
  // Force is kept in a field of its own, apart from the mount flags, so vfs_clearflags does not
  // touch it; it is set back by hand.
  mp_->mnt_forced.store(1);
  EXPECT_EQ(1, vfs_isforce(mp_));
  mp_->mnt_forced.store(0);
  EXPECT_EQ(0, vfs_isunmount(mp_));
  EXPECT_EQ(29, vfs_typenum(mp_));
  vfsioattr io{};
  io.io_maxreadcnt = 1 << 20;
  io.io_devblocksize = 4096;
  vfs_setioattr(mp_, &io);
  vfsioattr back{};
  vfs_ioattr(mp_, &back);
  EXPECT_EQ(1u << 20, back.io_maxreadcnt);
  EXPECT_EQ(4096, vfs_devblocksize(mp_));
  int x;
  vfs_setfsprivate(mp_, &x);
  EXPECT_EQ(&x, vfs_fsprivate(mp_));
  // The statfs record lies at the mount's own address, so it has to stay the first thing in the
  // mount structure.
  EXPECT_EQ(static_cast<void*>(mp_), static_cast<void*>(vfs_statfs(mp_)));
}

}  // namespace
}  // namespace kshim_test
