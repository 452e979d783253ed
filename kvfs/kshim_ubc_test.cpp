// The page cache: page lists, commit and abort, the clean-page budget,
// ubc_setsize, page state, busy waits and ubc_msync.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <thread>
#include <tuple>
#include <vector>

#include "kvfs/kshim_test_fs.h"

namespace kshim_test {
namespace {

constexpr int kPage = static_cast<int>(PAGE_SIZE);

class PageCacheTest : public KshimCacheTest {
 protected:
  void SetUp() override {
    KshimCacheTest::SetUp();
    kvfs_set_ubc_budget(64ull << 20);
    mp_ = NewMount(nullptr);
  }
  void TearDown() override {
    kvfs_set_ubc_budget(KVFS_UBC_START_BUDGET);
    if (!kvfs_poisoned()) {
      Hooks().on_pageout = [](vnop_pageout_args* ap) { return CommitClean(ap); };
      EXPECT_EQ(0, vflush(mp_, nullptr, FORCECLOSE));
      EXPECT_EQ(0, kshim_mount_free(mp_));
    } else {
      KeepForever(mp_);
    }
    KshimCacheTest::TearDown();
  }
  vnode_t File(off_t size) {
    VnodeSpec s;
    s.size = size;
    return NewVnode(mp_, s);
  }
  // Commits a page list's range clean without device I/O.
  static int CommitClean(vnop_pageout_args* ap) {
    ubc_upl_commit_range(ap->a_pl, ap->a_pl_offset, static_cast<uint32_t>(ap->a_size),
                         UPL_COMMIT_FREE_ON_EMPTY | UPL_COMMIT_CLEAR_DIRTY);
    return 0;
  }
  // Makes pages [first, first + n) valid, holding `fill`, dirty or clean.
  static void Fill(vnode_t vp, int first, int n, uint8_t fill, bool dirty) {
    upl_t upl;
    ASSERT_EQ(0, ubc_create_upl(vp, static_cast<off_t>(first) * kPage, n * kPage, &upl, nullptr, 0));
    vm_offset_t map;
    ASSERT_EQ(0, ubc_upl_map(upl, &map));
    memset(reinterpret_cast<void*>(map), fill, static_cast<size_t>(n) * kPage);
    ASSERT_EQ(0, ubc_upl_unmap(upl));
    ubc_upl_commit_range(upl, 0, static_cast<uint32_t>(n * kPage),
                         UPL_COMMIT_FREE_ON_EMPTY | (dirty ? UPL_COMMIT_SET_DIRTY : 0));
  }
  static int State(vnode_t vp, int page) {
    int flags = -1;
    if (ubc_page_op(vp, static_cast<off_t>(page) * kPage, 0, nullptr, &flags) != 0) return -1;
    return flags;
  }
  static uint64_t Stat(int i) {
    uint64_t s[4];
    kvfs_ubc_stats(s);
    return s[i];
  }
  mount_t mp_ = nullptr;
};

TEST_F(PageCacheTest, CreateUplRefusesBadRanges) {
  vnode_t file = File(0);
  VnodeSpec d;
  d.type = VDIR;
  vnode_t dir = NewVnode(mp_, d);
  struct Case {
    vnode_t vp;
    off_t offset;
    int size;
    int error;
  } cases[] = {
      {file, 1000, kPage, Q_EIO},    // not page aligned
      {file, 8192, kPage, Q_EIO},
      {file, -kPage, kPage, Q_EIO},
      {file, 0, 0, Q_EIO},
      {file, 0, -1, Q_EIO},
      {dir, 0, kPage, Q_EIO},        // no page-cache info
      {file, kPage, 1, 0},           // any size rounds up to whole pages
  };
  for (const Case& c : cases) {
    upl_t upl = nullptr;
    EXPECT_EQ(c.error, ubc_create_upl(c.vp, c.offset, c.size, &upl, nullptr, 0))
        << c.offset << " " << c.size;
    if (upl != nullptr) ubc_upl_abort(upl, 0);
  }
  vnode_put(dir);
  vnode_put(file);
}

TEST_F(PageCacheTest, SetSizeFreesPagesPastTheEndAndZeroesTheLastPagesTail) {
  vnode_t vp = File(3 * kPage);
  Fill(vp, 0, 3, 0xAB, false);
  uint64_t cached = Stat(0);
  EXPECT_EQ(1, ubc_setsize(vp, 10000));
  EXPECT_EQ(10000, ubc_getsize(vp));
  EXPECT_EQ(-1, State(vp, 1));
  EXPECT_EQ(-1, State(vp, 2));
  EXPECT_EQ(cached - 2 * kPage, Stat(0));
  upl_t upl;
  upl_page_info_t* pl;
  ASSERT_EQ(0, ubc_create_upl(vp, 0, kPage, &upl, &pl, 0));
  ASSERT_TRUE(upl_valid_page(pl, 0));
  vm_offset_t map;
  ASSERT_EQ(0, ubc_upl_map(upl, &map));
  auto* bytes = reinterpret_cast<const uint8_t*>(map);
  EXPECT_EQ(0xAB, bytes[9999]);
  for (int i = 10000; i < kPage; ++i) ASSERT_EQ(0, bytes[i]) << i;
  ubc_upl_abort(upl, 0);
  // Growing keeps the pages; no page-cache info answers 0.
  EXPECT_EQ(1, ubc_setsize(vp, 5 * kPage));
  EXPECT_EQ(0, State(vp, 0));
  EXPECT_EQ(0, ubc_setsize(vp, -1));
  vnode_put(vp);
}

TEST_F(PageCacheTest, CommitAndAbortLeavePagesAsTheFlagsSay) {
  struct Case {
    const char* what;
    bool valid_before;
    bool dirty_before;
    bool commit;
    int flags;
    int state_after;  // ubc_page_op flags, -1 when the page is gone
  } cases[] = {
      {"commit new page", false, false, true, 0, 0},
      {"commit set dirty", false, false, true, UPL_COMMIT_SET_DIRTY, UPL_POP_DIRTY},
      {"commit clear dirty", true, true, true, UPL_COMMIT_CLEAR_DIRTY, 0},
      {"abort new page", false, false, false, 0, -1},
      {"abort clean page", true, false, false, 0, 0},
      {"abort dirty page", true, true, false, 0, UPL_POP_DIRTY},
      {"dump clean page", true, false, false, UPL_ABORT_DUMP_PAGES, -1},
      {"dump dirty page", true, true, false, UPL_ABORT_DUMP_PAGES, UPL_POP_DIRTY},
  };
  for (const Case& c : cases) {
    vnode_t vp = File(kPage);
    if (c.valid_before) Fill(vp, 0, 1, 1, c.dirty_before);
    upl_t upl;
    upl_page_info_t* pl;
    ASSERT_EQ(0, ubc_create_upl(vp, 0, kPage, &upl, &pl, 0));
    EXPECT_EQ(c.valid_before, upl_valid_page(pl, 0) != 0) << c.what;
    EXPECT_EQ(c.dirty_before, upl_dirty_page(pl, 0) != 0) << c.what;
    EXPECT_EQ(UPL_POP_BUSY | (c.valid_before ? 0 : UPL_POP_ABSENT) | (c.dirty_before ? UPL_POP_DIRTY : 0),
              State(vp, 0))
        << c.what;
    if (c.commit) {
      ubc_upl_commit_range(upl, 0, kPage, c.flags | UPL_COMMIT_FREE_ON_EMPTY);
    } else {
      ubc_upl_abort_range(upl, 0, kPage, c.flags | UPL_ABORT_FREE_ON_EMPTY);
    }
    EXPECT_EQ(c.state_after, State(vp, 0)) << c.what;
    EXPECT_EQ(c.state_after >= 0 && (c.state_after & UPL_POP_DIRTY) != 0, kshim_ubc_has_dirty(vp) != 0)
        << c.what;
    ubc_msync(vp, 0, kPage, nullptr, UBC_INVALIDATE);
    vnode_put(vp);
  }
}

TEST_F(PageCacheTest, CleanPagesStayWithinTheBudgetDirtyPagesDoNot) {
  vnode_t vp = File(8 * kPage);
  kvfs_set_ubc_budget(kPage);
  uint64_t evictions = Stat(3);
  for (int p = 0; p < 3; ++p) Fill(vp, p, 1, static_cast<uint8_t>(p), false);
  EXPECT_EQ(-1, State(vp, 0));
  EXPECT_EQ(-1, State(vp, 1));
  EXPECT_EQ(0, State(vp, 2));  // the most recent clean page stays
  EXPECT_EQ(evictions + 2, Stat(3));
  EXPECT_EQ(static_cast<uint64_t>(kPage), Stat(1));
  EXPECT_EQ(static_cast<uint64_t>(kPage), Stat(2));
  Fill(vp, 4, 3, 9, true);  // dirty pages are not bounded
  for (int p = 4; p < 7; ++p) EXPECT_EQ(UPL_POP_DIRTY, State(vp, p));
  ubc_msync(vp, 0, 8 * kPage, nullptr, UBC_INVALIDATE);
  vnode_put(vp);
}

// The budget bounds the whole cache: clean pages give way to dirty ones, so
// that a push turning the dirty pages clean at once finds the cache within
// the budget instead of holding the budget and the pushed pages besides.
TEST_F(PageCacheTest, CleanPagesGiveWayToDirtyOnesWithinTheBudget) {
  vnode_t read = File(4 * kPage);
  vnode_t written = File(8 * kPage);
  Hooks().on_pageout = [](vnop_pageout_args* ap) { return CommitClean(ap); };
  kvfs_set_ubc_budget(4 * kPage);
  const uint64_t evictions = Stat(3);
  for (int p = 0; p < 4; ++p) Fill(read, p, 1, 7, false);
  Fill(written, 0, 2, 9, true);
  struct Expect {
    const char* after;
    uint64_t cached_pages, clean_pages, evicted;
    std::vector<int> read_pages_kept;
  };
  auto check = [&](const Expect& e) {
    EXPECT_EQ(e.cached_pages * kPage, Stat(0)) << e.after;
    EXPECT_EQ(e.clean_pages * kPage, Stat(1)) << e.after;
    EXPECT_EQ(evictions + e.evicted, Stat(3)) << e.after;
    for (int p = 0; p < 4; ++p) {
      const bool kept = std::count(e.read_pages_kept.begin(), e.read_pages_kept.end(), p) != 0;
      EXPECT_EQ(kept ? 0 : -1, State(read, p)) << e.after << ", page " << p;
    }
  };
  check({"two dirty pages", 4, 2, 2, {2, 3}});  // the oldest clean pages went
  EXPECT_EQ(0, ubc_msync(written, 0, 8 * kPage, nullptr, UBC_PUSHDIRTY | UBC_SYNC));
  // Written back, the two hold a quarter of the budget at most: one page.
  check({"their push", 3, 3, 3, {2, 3}});
  Fill(written, 2, 5, 9, true);  // dirty pages past the budget stay
  check({"five dirty pages more", 5, 0, 6, {}});
  for (int p = 2; p < 7; ++p) EXPECT_EQ(UPL_POP_DIRTY, State(written, p)) << p;
  ubc_msync(written, 0, 8 * kPage, nullptr, UBC_INVALIDATE);
  vnode_put(read);
  vnode_put(written);
}

// Pages that a write-back made clean and nobody read since (an untar's)
// hold at most a quarter of the budget and are the first clean pages to go;
// read again, such a page is an ordinary clean one.
TEST_F(PageCacheTest, WrittenBackPagesHoldAQuarterOfTheBudgetAndGoFirst) {
  vnode_t read = File(4 * kPage);
  vnode_t written = File(12 * kPage);
  vnode_t later = File(8 * kPage);
  Hooks().on_pageout = [](vnop_pageout_args* ap) { return CommitClean(ap); };
  kvfs_set_ubc_budget(16 * kPage);
  const uint64_t evictions = Stat(3);
  auto push = [&] { EXPECT_EQ(0, ubc_msync(written, 0, 12 * kPage, nullptr, UBC_PUSHDIRTY | UBC_SYNC)); };
  auto look = [](vnode_t vp, int page) {  // a read of a cached page: taken and given back clean
    upl_t upl;
    ASSERT_EQ(0, ubc_create_upl(vp, static_cast<off_t>(page) * kPage, kPage, &upl, nullptr, 0));
    ubc_upl_abort_range(upl, 0, kPage, UPL_ABORT_FREE_ON_EMPTY);
  };
  struct Step {
    const char* after;
    std::function<void()> act;
    uint64_t cached_pages, clean_pages, evicted;
    std::vector<int> written_kept, read_kept, later_kept;
  };
  const std::vector<Step> steps = {
      {"four pages read, six written", [&] {
         Fill(read, 0, 4, 7, false);
         Fill(written, 0, 6, 9, true);
       }, 10, 4, 0, {0, 1, 2, 3, 4, 5}, {0, 1, 2, 3}, {}},
      {"the six written back: the four newest stay", push, 8, 8, 2, {2, 3, 4, 5}, {0, 1, 2, 3}, {}},
      {"two of them read, four more written back", [&] {
         look(written, 2);
         look(written, 3);
         Fill(written, 6, 4, 9, true);
         push();
       }, 10, 10, 4, {2, 3, 6, 7, 8, 9}, {0, 1, 2, 3}, {}},
      {"eight pages of another file read: written-back pages give way first", [&] {
         Fill(later, 0, 8, 5, false);
       }, 16, 16, 6, {2, 3, 8, 9}, {0, 1, 2, 3}, {0, 1, 2, 3, 4, 5, 6, 7}},
  };
  for (const Step& step : steps) {
    step.act();
    EXPECT_EQ(step.cached_pages * kPage, Stat(0)) << step.after;
    EXPECT_EQ(step.clean_pages * kPage, Stat(1)) << step.after;
    EXPECT_EQ(evictions + step.evicted, Stat(3)) << step.after;
    for (auto [vp, pages, kept] : {std::tuple{written, 12, &step.written_kept}, std::tuple{read, 4, &step.read_kept},
                                   std::tuple{later, 8, &step.later_kept}}) {
      for (int p = 0; p < pages; ++p) {
        const bool in = std::count(kept->begin(), kept->end(), p) != 0;
        EXPECT_EQ(in, State(vp, p) != -1) << step.after << ", page " << p;
      }
    }
  }
  for (vnode_t vp : {read, written, later}) {
    ubc_msync(vp, 0, 12 * kPage, nullptr, UBC_INVALIDATE);
    vnode_put(vp);
  }
}

// Giving the cache back frees every clean idle page and only those: dirty
// pages and a page held busy in a page list stay with their contents.
TEST_F(PageCacheTest, GivingBackFreesOnlyCleanIdlePages) {
  vnode_t vp = File(6 * kPage);
  Fill(vp, 0, 3, 4, false);
  Fill(vp, 3, 2, 6, true);
  Fill(vp, 5, 1, 8, false);
  upl_t busy;
  ASSERT_EQ(0, ubc_create_upl(vp, 5 * kPage, kPage, &busy, nullptr, 0));
  const uint64_t evictions = Stat(3);
  EXPECT_EQ(3 * kPage, kvfs_ubc_give_back());
  EXPECT_EQ(3 * kPage, Stat(0)) << "the dirty pages and the busy one";
  EXPECT_EQ(0u, Stat(1));
  EXPECT_EQ(evictions + 3, Stat(3));
  for (int p = 0; p < 3; ++p) EXPECT_EQ(-1, State(vp, p)) << p;
  for (int p = 3; p < 5; ++p) EXPECT_EQ(UPL_POP_DIRTY, State(vp, p)) << p;
  ubc_upl_abort_range(busy, 0, kPage, UPL_ABORT_FREE_ON_EMPTY);
  EXPECT_EQ(0, State(vp, 5)) << "valid and clean again after the abort";
  upl_t upl;
  ASSERT_EQ(0, ubc_create_upl(vp, 3 * kPage, 3 * kPage, &upl, nullptr, 0));
  vm_offset_t map;
  ASSERT_EQ(0, ubc_upl_map(upl, &map));
  const auto* bytes = reinterpret_cast<const uint8_t*>(map);
  EXPECT_EQ(6, bytes[0]);
  EXPECT_EQ(6, bytes[2 * kPage - 1]);
  EXPECT_EQ(8, bytes[2 * kPage]);
  ASSERT_EQ(0, ubc_upl_unmap(upl));
  ubc_upl_abort_range(upl, 0, 3 * kPage, UPL_ABORT_FREE_ON_EMPTY);
  EXPECT_EQ(kPage, kvfs_ubc_give_back());
  ubc_msync(vp, 0, 6 * kPage, nullptr, UBC_INVALIDATE);
  vnode_put(vp);
}

TEST_F(PageCacheTest, ReturnOnlyAbsentLeavesValidPagesOut) {
  vnode_t vp = File(2 * kPage);
  Fill(vp, 0, 1, 5, false);
  upl_t upl;
  upl_page_info_t* pl;
  ASSERT_EQ(0, ubc_create_upl(vp, 0, 2 * kPage, &upl, &pl, UPL_RET_ONLY_ABSENT));
  EXPECT_FALSE(upl_page_present(pl, 0));
  EXPECT_TRUE(upl_page_present(pl, 1));
  EXPECT_FALSE(upl_valid_page(pl, 1));
  EXPECT_EQ(0, State(vp, 0));  // not taken busy
  ubc_upl_abort(upl, 0);
  vnode_put(vp);
}

TEST_F(PageCacheTest, TheMappingIsACopyThatCommitWritesBackAndAbortDrops) {
  vnode_t vp = File(2 * kPage);
  Fill(vp, 0, 2, 0x11, false);
  upl_t upl;
  EXPECT_EQ(0, ubc_create_upl(vp, 0, 2 * kPage, &upl, nullptr, 0));
  EXPECT_EQ(Q_EIO, ubc_upl_unmap(upl));  // not mapped yet
  vm_offset_t map;
  ASSERT_EQ(0, ubc_upl_map(upl, &map));
  auto* bytes = reinterpret_cast<uint8_t*>(map);
  EXPECT_EQ(0x11, bytes[0]);
  EXPECT_EQ(0x11, bytes[2 * kPage - 1]);
  memset(bytes, 0x22, 2 * kPage);
  ubc_upl_commit_range(upl, 0, kPage, 0);             // page 0: copied back
  ubc_upl_abort_range(upl, kPage, kPage, UPL_ABORT_FREE_ON_EMPTY);  // page 1: not
  upl_page_info_t* pl;
  ASSERT_EQ(0, ubc_create_upl(vp, 0, 2 * kPage, &upl, &pl, 0));
  ASSERT_EQ(0, ubc_upl_map(upl, &map));
  bytes = reinterpret_cast<uint8_t*>(map);
  EXPECT_EQ(0x22, bytes[0]);
  EXPECT_EQ(0x11, bytes[kPage]);
  ubc_upl_abort(upl, 0);
  vnode_put(vp);
}

// A one-page list's mapping comes from the thread's stock of page buffers,
// which hands the same buffers out again: still a copy of its own each time.
TEST_F(PageCacheTest, AOnePageMappingIsACopyToo) {
  vnode_t vp = File(kPage);
  Fill(vp, 0, 1, 0x11, false);
  auto page_byte = [&](size_t at) {
    upl_t upl;
    vm_offset_t map;
    EXPECT_EQ(0, ubc_create_upl(vp, 0, kPage, &upl, nullptr, 0));
    EXPECT_EQ(0, ubc_upl_map(upl, &map));
    const uint8_t b = reinterpret_cast<uint8_t*>(map)[at];
    ubc_upl_abort(upl, 0);  // frees the mapping with the list
    return b;
  };
  for (int round = 0; round < 3; ++round) {
    upl_t upl;
    vm_offset_t map;
    ASSERT_EQ(0, ubc_create_upl(vp, 0, kPage, &upl, nullptr, 0));
    ASSERT_EQ(0, ubc_upl_map(upl, &map));
    EXPECT_EQ(0x11 + round, reinterpret_cast<uint8_t*>(map)[kPage - 1]);
    memset(reinterpret_cast<void*>(map), 0x77, kPage);
    ubc_upl_abort_range(upl, 0, kPage, 0);  // dropped: the page is as it was
    EXPECT_EQ(0x77, reinterpret_cast<uint8_t*>(map)[0]);  // the mapping lives on
    ASSERT_EQ(0, ubc_upl_unmap(upl));
    ubc_upl_abort(upl, 0);
    EXPECT_EQ(0x11 + round, page_byte(0));
    Fill(vp, 0, 1, static_cast<uint8_t>(0x12 + round), false);  // written back at the unmap
    EXPECT_EQ(0x12 + round, page_byte(kPage / 2));
  }
  vnode_put(vp);
}

TEST_F(PageCacheTest, AWaitForABusyPageGivesUpPastTheWaitLimit) {
  UseManualClock();
  ASSERT_EQ(0, kvfs_set_wait_limit(1));
  vnode_t vp = File(kPage);
  upl_t held;
  ASSERT_EQ(0, ubc_create_upl(vp, 0, kPage, &held, nullptr, 0));
  std::atomic<bool> done{false};
  std::atomic<int> answer{0};
  std::thread waiter([&] {
    answer = Guarded([&] {
      upl_t upl;
      return ubc_create_upl(vp, 0, kPage, &upl, nullptr, 0);
    });
    done = true;
  });
  AdvanceUntil([&] { return done.load(); });
  waiter.join();
  EXPECT_EQ(Q_EIO, answer.load());
  EXPECT_EQ(Sprintf("panic: K2: waited 2 s for busy page of vnode %p", static_cast<void*>(vp)),
            kvfs_fatal_reason());
  kshim_fatal_test_reset();
  ubc_upl_abort(held, 0);
  vnode_put(vp);
}

TEST_F(PageCacheTest, MsyncPushesDirtyRunsOfAtMostOneMegabyte) {
  vnode_t vp = File(80 * kPage);
  Hooks().on_pageout = [](vnop_pageout_args* ap) { return CommitClean(ap); };
  Fill(vp, 0, 66, 1, true);   // a run longer than 1 MiB
  Fill(vp, 70, 1, 1, true);   // a run of its own
  Fill(vp, 72, 1, 1, false);  // clean: not pushed
  EXPECT_EQ(0, ubc_msync(vp, 0, 80 * kPage, nullptr, UBC_PUSHDIRTY | UBC_SYNC));
  std::vector<std::pair<off_t, size_t>> expected = {
      {0, 64u * kPage}, {64 * kPage, 2u * kPage}, {70 * kPage, 1u * kPage}};
  EXPECT_EQ(expected, Hooks().pageouts);
  EXPECT_EQ(0, kshim_ubc_has_dirty(vp));
  EXPECT_EQ(0, State(vp, 65));
  vnode_put(vp);
}

TEST_F(PageCacheTest, MsyncClipsThePushAtTheRecordedSize) {
  vnode_t vp = File(3 * kPage);
  Hooks().on_pageout = [](vnop_pageout_args* ap) { return CommitClean(ap); };
  Fill(vp, 0, 3, 1, true);
  ubc_setsize(vp, 20000);  // pages 0 and 1 stay (page 2 was freed)
  Fill(vp, 2, 1, 1, true);  // a dirty page wholly past the end
  EXPECT_EQ(0, ubc_msync(vp, 0, 3 * kPage, nullptr, UBC_PUSHDIRTY));
  std::vector<std::pair<off_t, size_t>> expected = {{0, 2u * kPage}};
  EXPECT_EQ(expected, Hooks().pageouts);
  EXPECT_EQ(0, kshim_ubc_has_dirty(vp));  // the page past the end was cleaned without a push
  vnode_put(vp);
}

// A push that does not wait passes over dirty pages someone holds busy and
// ends; with the last dirty page busy it used to look for it again and
// again, holding the cache's lock that the holder needs to let go of it.
TEST_F(PageCacheTest, MsyncWithoutWaitingPassesOverBusyDirtyPagesAndEnds) {
  vnode_t vp = File(6 * kPage);
  Hooks().on_pageout = [](vnop_pageout_args* ap) { return CommitClean(ap); };
  Fill(vp, 0, 6, 1, true);
  upl_t inner, last;
  ASSERT_EQ(0, ubc_create_upl(vp, 1 * kPage, kPage, &inner, nullptr, 0));
  ASSERT_EQ(0, ubc_create_upl(vp, 5 * kPage, kPage, &last, nullptr, 0));
  EXPECT_EQ(0, ubc_msync(vp, 0, 6 * kPage, nullptr, UBC_PUSHDIRTY));
  std::vector<std::pair<off_t, size_t>> expected = {{0, 1u * kPage}, {2 * kPage, 3u * kPage}};
  EXPECT_EQ(expected, Hooks().pageouts);
  for (int p : {1, 5}) EXPECT_EQ(UPL_POP_BUSY | UPL_POP_DIRTY, State(vp, p) & (UPL_POP_BUSY | UPL_POP_DIRTY)) << p;
  ubc_upl_abort(inner, 0);
  ubc_upl_abort(last, 0);
  EXPECT_EQ(0, ubc_msync(vp, 0, 6 * kPage, nullptr, UBC_PUSHDIRTY | UBC_SYNC));
  expected.insert(expected.end(), {{1 * kPage, 1u * kPage}, {5 * kPage, 1u * kPage}});
  EXPECT_EQ(expected, Hooks().pageouts);
  EXPECT_EQ(0, kshim_ubc_has_dirty(vp));
  vnode_put(vp);
}

TEST_F(PageCacheTest, MsyncInvalidateDropsIdlePagesDirtyOrNot) {
  vnode_t vp = File(4 * kPage);
  Fill(vp, 0, 2, 1, true);
  Fill(vp, 2, 1, 1, false);
  upl_t busy;
  ASSERT_EQ(0, ubc_create_upl(vp, 3 * kPage, kPage, &busy, nullptr, 0));
  EXPECT_EQ(0, ubc_msync(vp, 0, 4 * kPage, nullptr, UBC_INVALIDATE));
  for (int p = 0; p < 3; ++p) EXPECT_EQ(-1, State(vp, p)) << p;
  EXPECT_EQ(UPL_POP_BUSY | UPL_POP_ABSENT, State(vp, 3));
  EXPECT_EQ(0, kshim_ubc_has_dirty(vp));
  ubc_upl_abort(busy, 0);
  vnode_put(vp);
}

// A push that fails leaves its pages dirty; the invalidate asked for in the
// same call must not drop them, or their bytes, never written, are lost.
TEST_F(PageCacheTest, MsyncInvalidateKeepsThePagesAFailedPushLeftDirty) {
  vnode_t vp = File(3 * kPage);
  Hooks().on_pageout = [](vnop_pageout_args* ap) {
    ubc_upl_abort_range(ap->a_pl, ap->a_pl_offset, static_cast<uint32_t>(ap->a_size), 0);
    return Q_EIO;
  };
  Fill(vp, 0, 1, 1, false);
  Fill(vp, 1, 1, 2, true);
  Fill(vp, 2, 1, 3, false);
  EXPECT_EQ(Q_EIO, ubc_msync(vp, 0, 3 * kPage, nullptr, UBC_PUSHDIRTY | UBC_INVALIDATE | UBC_SYNC));
  EXPECT_EQ(UPL_POP_DIRTY, State(vp, 1) & UPL_POP_DIRTY) << "the page whose push failed is kept dirty";
  EXPECT_EQ(-1, State(vp, 0)) << "clean pages still go";
  EXPECT_EQ(-1, State(vp, 2)) << "clean pages still go";
  uint8_t byte = 0;
  upl_t upl;
  ASSERT_EQ(0, ubc_create_upl(vp, kPage, kPage, &upl, nullptr, 0));
  vm_offset_t map;
  ASSERT_EQ(0, ubc_upl_map(upl, &map));
  byte = *reinterpret_cast<const uint8_t*>(map);
  ASSERT_EQ(0, ubc_upl_unmap(upl));
  ubc_upl_abort(upl, 0);
  EXPECT_EQ(2, byte);
  // A plain invalidate still drops dirty pages, as truncation expects.
  Hooks().on_pageout = [](vnop_pageout_args* ap) { return CommitClean(ap); };
  EXPECT_EQ(0, ubc_msync(vp, 0, 3 * kPage, nullptr, UBC_INVALIDATE));
  EXPECT_EQ(0, kshim_ubc_has_dirty(vp));
  vnode_put(vp);
}

}  // namespace
}  // namespace kshim_test
