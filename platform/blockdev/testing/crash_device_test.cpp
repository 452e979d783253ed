// The crash device: pending writes, flushes, and what survives a crash under
// each policy.

#include "platform/blockdev/testing/crash_device.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/errno/qerrno.h"

namespace qm::blockdev {
namespace {

constexpr uint32_t kSector = 512;

// Sector i of the media after the crash: 0 = old (never written), else the
// tag of the write that reached it.
std::vector<uint8_t> Sectors(const MemoryDevice& media, uint32_t count) {
  std::vector<uint8_t> s;
  for (uint32_t i = 0; i < count; i++) s.push_back(media.data()[i * kSector]);
  return s;
}

// Writes `tag` over sectors [first, first + count).
int WriteTag(BlockDevice* dev, uint32_t first, uint32_t count, uint8_t tag) {
  std::vector<uint8_t> b(count * kSector, tag);
  return dev->Write(first * kSector, b.data(), b.size());
}

TEST(CrashDeviceTest, PendingWritesAreReadBackAndMadeDurableByFlush) {
  MemoryDevice media(16 * kSector);
  CrashDevice dev(&media);
  ASSERT_EQ(WriteTag(&dev, 0, 2, 1), 0);
  ASSERT_EQ(WriteTag(&dev, 1, 2, 2), 0);  // overlaps the first
  ASSERT_EQ(dev.Unmap(4 * kSector, kSector), 0);
  EXPECT_EQ(dev.pending(), 3u);
  EXPECT_EQ(Sectors(media, 3), (std::vector<uint8_t>{0, 0, 0})) << "nothing on the media yet";
  std::vector<uint8_t> b(3 * kSector);
  ASSERT_EQ(dev.Read(0, b.data(), b.size()), 0);
  EXPECT_EQ(b[0], 1);
  EXPECT_EQ(b[kSector], 2);  // the later write wins
  EXPECT_EQ(b[2 * kSector], 2);
  ASSERT_EQ(dev.Flush(), 0);
  EXPECT_EQ(dev.pending(), 0u);
  EXPECT_EQ(Sectors(media, 3), (std::vector<uint8_t>{1, 2, 2}));
  EXPECT_FALSE(dev.crashed());
}

TEST(CrashDeviceTest, PoliciesDecideWhatSurvives) {
  // Durable: sector 0 = 9.  Pending at the second flush: write 1 over sectors
  // 1-2, write 2 over sectors 3-10, write 3 over sector 11.
  struct Case {
    const char* what;
    CrashPolicy policy;
    size_t kept;
    bool torn;
  } const cases[] = {
      {"drop", CrashPolicy::Drop(), 0, false},
      {"keep a prefix", CrashPolicy::KeepPrefix(1), 1, false},
      {"keep more than pending", CrashPolicy::KeepPrefix(7), 3, false},
      {"tear the second", CrashPolicy::Tear(1, 42), 1, true},
      {"tear the first", CrashPolicy::Tear(0, 3), 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MemoryDevice media(16 * kSector);
    CrashDevice dev(&media);
    ASSERT_EQ(WriteTag(&dev, 0, 1, 9), 0);
    ASSERT_EQ(dev.Flush(), 0);
    dev.CrashAtFlush(2, c.policy);
    ASSERT_EQ(WriteTag(&dev, 1, 2, 1), 0);
    ASSERT_EQ(WriteTag(&dev, 3, 8, 2), 0);
    ASSERT_EQ(WriteTag(&dev, 11, 1, 3), 0);
    EXPECT_EQ(dev.Flush(), Q_EIO);
    ASSERT_TRUE(dev.crashed());
    const CrashReport r = dev.report();
    EXPECT_EQ(r.pending, 3u);
    EXPECT_EQ(r.kept, c.kept);
    EXPECT_EQ(r.torn, c.torn);

    const std::vector<uint8_t> s = Sectors(media, 12);
    EXPECT_EQ(s[0], 9) << "what was flushed before survives";
    const uint32_t first[] = {1, 3, 11}, count[] = {2, 8, 1};
    for (size_t w = 0; w < 3; w++) {
      uint32_t reached = 0;
      for (uint32_t i = first[w]; i < first[w] + count[w]; i++) reached += s[i] != 0;
      for (uint32_t i = first[w]; i < first[w] + count[w]; i++) {
        EXPECT_TRUE(s[i] == 0 || s[i] == w + 1) << "sector " << i;
      }
      if (w < r.kept) {
        EXPECT_EQ(reached, count[w]) << "write " << w << " is whole";
      } else if (c.torn && w == r.kept) {
        EXPECT_EQ(r.torn_sectors, count[w]);
        EXPECT_EQ(reached, r.torn_sectors_new);
        EXPECT_GT(reached, 0u) << "some sectors are new";
        EXPECT_LT(reached, count[w]) << "some are old";
      } else {
        EXPECT_EQ(reached, 0u) << "write " << w << " is lost";
      }
    }
  }
}

TEST(CrashDeviceTest, TheDeviceRefusesEverythingAfterACrash) {
  MemoryDevice media(8 * kSector);
  CrashDevice dev(&media);
  dev.Crash(CrashPolicy::Drop());
  uint8_t b[kSector] = {};
  EXPECT_EQ(dev.Read(0, b, sizeof b), Q_EIO);
  EXPECT_EQ(dev.Write(0, b, sizeof b), Q_EIO);
  EXPECT_EQ(dev.Flush(), Q_EIO);
  EXPECT_EQ(dev.Unmap(0, kSector), Q_EIO);
}

TEST(CrashDeviceTest, CrashAtAWriteTakesThatWriteWithIt) {
  // The third write is the one in flight: with a prefix of 2 it is lost; torn
  // as the last one, it reaches the media in part.
  for (bool tear : {false, true}) {
    SCOPED_TRACE(tear ? "tear" : "prefix");
    MemoryDevice media(16 * kSector);
    CrashDevice dev(&media);
    dev.CrashAtWrite(3, tear ? CrashPolicy::TearLast(5) : CrashPolicy::KeepPrefix(2));
    ASSERT_EQ(WriteTag(&dev, 0, 1, 1), 0);
    ASSERT_EQ(WriteTag(&dev, 1, 1, 2), 0);
    EXPECT_EQ(WriteTag(&dev, 2, 4, 3), Q_EIO);
    EXPECT_EQ(dev.writes(), 3u);
    const std::vector<uint8_t> s = Sectors(media, 6);
    EXPECT_EQ(s[0], 1);
    EXPECT_EQ(s[1], 2);
    uint32_t reached = 0;
    for (int i = 2; i < 6; i++) reached += s[i] == 3;
    if (tear) {
      EXPECT_GT(reached, 0u);
      EXPECT_LT(reached, 4u);
    } else {
      EXPECT_EQ(reached, 0u);
    }
  }
}

TEST(CrashDeviceTest, ATornWriteSplitsAtSectorBoundaries) {
  // A write of 1000 bytes from byte 300 touches sectors 0, 1 and 2; each
  // piece reaches the media whole or not at all.
  for (uint64_t seed = 0; seed < 16; seed++) {
    MemoryDevice media(4 * kSector);
    CrashDevice dev(&media);
    std::vector<uint8_t> b(1000, 0xEE);
    ASSERT_EQ(dev.Write(300, b.data(), b.size()), 0);
    dev.Crash(CrashPolicy::Tear(0, seed));
    const uint8_t* m = media.data();
    const uint64_t pieces[][2] = {{300, 512}, {512, 1024}, {1024, 1300}};
    uint32_t reached = 0;
    for (const auto& p : pieces) {
      const uint8_t first = m[p[0]];
      for (uint64_t i = p[0]; i < p[1]; i++) ASSERT_EQ(m[i], first) << "seed " << seed << " byte " << i;
      reached += first == 0xEE;
    }
    EXPECT_EQ(m[299], 0);
    EXPECT_EQ(m[1300], 0);
    EXPECT_EQ(reached, dev.report().torn_sectors_new) << "seed " << seed;
    EXPECT_EQ(dev.report().torn_sectors, 3u);
  }
}

TEST(CrashDeviceTest, TheSameSeedGivesTheSameOutcome) {
  auto run = [](uint64_t seed) {
    MemoryDevice media(64 * kSector);
    CrashDevice dev(&media);
    for (uint8_t w = 0; w < 8; w++) EXPECT_EQ(WriteTag(&dev, w * 8u, 8, w + 1), 0);
    dev.Crash(CrashPolicy::Random(seed));
    return Sectors(media, 64);
  };
  std::vector<std::vector<uint8_t>> outcomes;
  for (uint64_t seed = 0; seed < 12; seed++) {
    EXPECT_EQ(run(seed), run(seed)) << "seed " << seed;
    outcomes.push_back(run(seed));
  }
  // Different seeds give different outcomes (not all the same one).
  bool differ = false;
  for (const auto& o : outcomes) differ |= o != outcomes[0];
  EXPECT_TRUE(differ);
}

}  // namespace
}  // namespace qm::blockdev
