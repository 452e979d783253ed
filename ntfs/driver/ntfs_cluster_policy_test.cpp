// The run policy's search: strategies, runs put together from chunk
// summaries across chunk borders, chunks judged by their longest run, zones
// that cut chunks, the hint, and summaries left stale by a change elsewhere.

#include "ntfs/driver/ntfs_cluster_policy.h"

#include <gtest/gtest.h>

#include <memory>

#include "ntfs/driver/testing/memory_bitmap.h"

namespace {

using ntfs_test::MemoryBitmap;

constexpr int64_t kChunk = NTFS_BITS_PER_PAGE;  // clusters per summary entry

struct SummaryDeleter {
  void operator()(ntfs_al_summary* s) const { ntfs_al_summary_free(s); }
};
using Summary = std::unique_ptr<ntfs_al_summary, SummaryDeleter>;

struct Found {
  int rc;
  int64_t start, length;
};

Found Find(ntfs_al_summary* s, MemoryBitmap& bm, ntfs_al_request req) {
  Found f{0, -1, 0};
  f.rc = ntfs_al_find_run(s, bm.pages(), &req, &f.start, &f.length);
  return f;
}

ntfs_al_request Request(int64_t wanted, int64_t min_run, int strategy, int64_t zone_start, int64_t zone_end,
                        int64_t hint = -1) {
  ntfs_al_request r{};
  r.wanted = wanted;
  r.min_run = min_run;
  r.strategy = strategy;
  r.hint = hint;
  r.nr_zones = 1;
  r.zones[0] = {zone_start, zone_end};
  return r;
}

TEST(NtfsClusterPolicyTest, EntriesCountTheChunk) {
  const int64_t clusters = 2 * kChunk + 1000;  // the last chunk is not full
  MemoryBitmap bm(clusters);
  bm.Set(0, clusters);
  bm.Set(0, 7, false);                  // chunk 0: head 7
  bm.Set(100, 50, false);               //          longest 50
  bm.Set(kChunk - 9, 9, false);         //          tail 9
  bm.Set(kChunk, kChunk, false);        // chunk 1: all free
  bm.Set(2 * kChunk + 990, 10, false);  // chunk 2: free to the volume's end
  Summary s(ntfs_al_summary_create(clusters));
  ASSERT_TRUE(s);
  ASSERT_EQ(3u, s->nr_entries);
  struct Want {
    uint32_t free, longest, head, tail;
  } want[] = {{66, 50, 7, 9}, {static_cast<uint32_t>(kChunk), static_cast<uint32_t>(kChunk),
                               static_cast<uint32_t>(kChunk), static_cast<uint32_t>(kChunk)},
              {10, 10, 0, 0}};
  for (uint64_t c = 0; c < 3; c++) {
    EXPECT_EQ(NTFS_AL_UNKNOWN, s->entries[c].free);
    ntfs_al_entry_compute(s.get(), c, bm.data() + c * PAGE_SIZE);
    EXPECT_EQ(want[c].free, s->entries[c].free) << c;
    EXPECT_EQ(want[c].longest, s->entries[c].longest) << c;
    EXPECT_EQ(want[c].head, s->entries[c].head) << c;
    EXPECT_EQ(want[c].tail, s->entries[c].tail) << c;
  }
  // Invalidation marks exactly the chunks of the range.
  ntfs_al_summary_invalidate_range(s.get(), kChunk - 1, 2);
  EXPECT_EQ(NTFS_AL_UNKNOWN, s->entries[0].free);
  EXPECT_EQ(NTFS_AL_UNKNOWN, s->entries[1].free);
  EXPECT_NE(NTFS_AL_UNKNOWN, s->entries[2].free);
  EXPECT_EQ(2u, s->invalidated);
}

TEST(NtfsClusterPolicyTest, StrategiesChooseAmongTheRuns) {
  // Runs in zone order: 10 at 1000, 30 at 2000, 20 at 3000.
  const int64_t clusters = 8192;
  MemoryBitmap bm(clusters);
  bm.Set(0, clusters);
  bm.Set(1000, 10, false);
  bm.Set(2000, 30, false);
  bm.Set(3000, 20, false);
  struct Case {
    const char* what;
    int64_t wanted, min_run;
    int strategy;
    Found want;
  } cases[] = {
      {"next fit: the first that holds it", 15, 1, NTFS_AL_NEXT_FIT, {0, 2000, 15}},
      {"best fit: the smallest that holds it", 15, 1, NTFS_AL_BEST_FIT, {0, 3000, 15}},
      {"best fit: an exact fit", 10, 1, NTFS_AL_BEST_FIT, {0, 1000, 10}},
      {"largest run", 15, 1, NTFS_AL_LARGEST, {0, 2000, 15}},
      {"none holds it: the largest", 100, 1, NTFS_AL_NEXT_FIT, {0, 2000, 30}},
      {"none long enough", 100, 31, NTFS_AL_LARGEST, {1, -1, 0}},
  };
  for (const Case& c : cases) {
    Summary s(ntfs_al_summary_create(clusters));
    // The zone starts at 1 so that it cuts the chunk: every run is found bit
    // by bit and judged where it lies (a chunk judged whole offers only its
    // longest run).
    Found f = Find(s.get(), bm, Request(c.wanted, c.min_run, c.strategy, 1, clusters));
    EXPECT_EQ(c.want.rc, f.rc) << c.what;
    EXPECT_EQ(c.want.start, f.start) << c.what;
    EXPECT_EQ(c.want.length, f.length) << c.what;
  }
}

TEST(NtfsClusterPolicyTest, RunsAcrossChunksAreAssembledAndChecked) {
  const int64_t clusters = 4 * kChunk;
  MemoryBitmap bm(clusters);
  bm.Set(0, clusters);
  // One run from inside chunk 0, through the whole of chunk 1, into chunk 2.
  bm.Set(kChunk - 300, kChunk + 500, false);
  // A shorter run in the middle of chunk 3 (neither its head nor its tail).
  bm.Set(3 * kChunk + 1000, 400, false);
  Summary s(ntfs_al_summary_create(clusters));
  Found f = Find(s.get(), bm, Request(clusters, 1, NTFS_AL_LARGEST, 0, clusters));
  EXPECT_EQ(0, f.rc);
  EXPECT_EQ(kChunk - 300, f.start);
  EXPECT_EQ(kChunk + 500, f.length);
  // The run inside chunk 3 is known only by its length: the chunk is
  // scanned to place it.
  bm.Set(kChunk - 300, kChunk + 500);
  ntfs_al_summary_invalidate_range(s.get(), kChunk - 300, kChunk + 500);
  f = Find(s.get(), bm, Request(350, 1, NTFS_AL_NEXT_FIT, 0, clusters));
  EXPECT_EQ(0, f.rc);
  EXPECT_EQ(3 * kChunk + 1000, f.start);
  EXPECT_EQ(350, f.length);
}

TEST(NtfsClusterPolicyTest, AStaleSummaryIsFoundOutAndTheNextAttemptUsesThePage) {
  const int64_t clusters = 3 * kChunk;
  MemoryBitmap bm(clusters);
  bm.Set(0, clusters);
  bm.Set(kChunk, kChunk, false);  // chunk 1 wholly free
  bm.Set(2 * kChunk + 10, 500, false);
  Summary s(ntfs_al_summary_create(clusters));
  Found f = Find(s.get(), bm, Request(1000, 1, NTFS_AL_NEXT_FIT, 0, clusters));
  ASSERT_EQ(0, f.rc);
  EXPECT_EQ(kChunk, f.start);
  // Chunk 1 fills up behind the summary's back.
  bm.Set(kChunk, kChunk);
  f = Find(s.get(), bm, Request(400, 1, NTFS_AL_NEXT_FIT, 0, clusters));
  EXPECT_EQ(0, f.rc);
  EXPECT_EQ(2 * kChunk + 10, f.start);
  EXPECT_EQ(400, f.length);
  EXPECT_EQ(0u, s->entries[1].free);  // recomputed from its page
}

TEST(NtfsClusterPolicyTest, ZonesCutChunksAndAreSearchedInOrder) {
  const int64_t clusters = 2 * kChunk;
  MemoryBitmap bm(clusters);
  bm.Set(0, clusters);
  bm.Set(100, 50, false);      // outside the first zone
  bm.Set(5000, 40, false);     // in the first zone, which cuts chunk 0
  bm.Set(kChunk + 7, 60, false);
  Summary s(ntfs_al_summary_create(clusters));
  ntfs_al_request r = Request(40, 40, NTFS_AL_NEXT_FIT, 1000, kChunk + 100);
  r.nr_zones = 2;
  r.zones[1] = {0, 1000};
  Found f = Find(s.get(), bm, r);
  EXPECT_EQ(0, f.rc);
  EXPECT_EQ(5000, f.start);
  // A run cut by the zone's end is measured only up to it.
  r = Request(60, 60, NTFS_AL_NEXT_FIT, kChunk, kChunk + 50);
  EXPECT_EQ(1, Find(s.get(), bm, r).rc);
  r.nr_zones = 2;
  r.zones[1] = {0, 1000};
  f = Find(s.get(), bm, r);
  EXPECT_EQ(1, f.rc);  // 50 at 100 is too short
}

TEST(NtfsClusterPolicyTest, TheHintIsTakenWhenItsRunIsLongEnough) {
  const int64_t clusters = kChunk;
  MemoryBitmap bm(clusters);
  bm.Set(0, clusters);
  bm.Set(200, 4, false);
  bm.Set(300, 10, false);
  Summary s(ntfs_al_summary_create(clusters));
  struct Case {
    int64_t hint, wanted, min_run;
    Found want;
  } cases[] = {
      {200, 4, 4, {0, 200, 4}},  // holds it all
      {201, 4, 4, {0, 200, 4}},  // 3 from the hint: the first run that holds it
      {300, 4, 4, {0, 300, 4}},
      {302, 20, 5, {0, 302, 8}},  // long enough, not all of it
      {50, 4, 4, {0, 200, 4}},    // a used cluster
      {300, 20, 11, {1, -1, 0}},  // no run of 11
  };
  for (const Case& c : cases) {
    Found f = Find(s.get(), bm, Request(c.wanted, c.min_run, NTFS_AL_NEXT_FIT, 0, clusters, c.hint));
    if (c.want.rc != 0) f.start = -1;
    EXPECT_EQ(c.want.rc, f.rc) << c.hint;
    EXPECT_EQ(c.want.start, f.start) << c.hint;
    EXPECT_EQ(c.want.length, f.length) << c.hint;
  }
}

TEST(NtfsClusterPolicyTest, APageThatCannotBeReadFailsTheSearch) {
  MemoryBitmap bm(2 * kChunk);
  Summary s(ntfs_al_summary_create(2 * kChunk));
  bm.FailMap(1, 5);
  Found f = Find(s.get(), bm, Request(10, 1, NTFS_AL_LARGEST, 0, 2 * kChunk));
  EXPECT_EQ(-5, f.rc);
  EXPECT_EQ(0, bm.mapped());
}

}  // namespace
