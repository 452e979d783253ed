// The on-disk images of protected blocks: a block written again with the
// content the disk holds goes out byte for byte as it is there; any change
// outside its LSN field and update sequence array, a forgotten image or an
// update sequence number the stamp cannot give back makes it a new write.

#include "ntfs/driver/ntfs_home_image.h"

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ntfs/driver/ntfs_inode.h"
#include "ntfs/layout/ntfs_endian.h"
#include "ntfs/layout/ntfs_usa.h"

namespace {

constexpr uint32_t kRecord = 1024;

// An unprotected "FILE" record with its array at 0x30 and update sequence
// number `usn`, bytes that differ by `seed`.
std::vector<uint8_t> Record(uint16_t usn, uint64_t lsn, int seed) {
  std::vector<uint8_t> r(kRecord, 0);
  memcpy(r.data(), "FILE", 4);
  ntfs_put_le16(r.data() + 4, 0x30);
  ntfs_put_le16(r.data() + 6, kRecord / 512 + 1);
  ntfs_put_le64(r.data() + 8, lsn);
  ntfs_put_le16(r.data() + 0x30, usn);
  for (uint32_t i = 0x38; i < kRecord; i++) r[i] = static_cast<uint8_t>(i * 31 + seed);
  return r;
}

// The record as a write puts it on disk: stamped.
std::vector<uint8_t> Written(std::vector<uint8_t> r) {
  EXPECT_EQ(0, ntfs_usa_stamp_before_write(r.data(), r.size()));
  return r;
}

class HomeImageTest : public ::testing::Test {
 protected:
  void TearDown() override { ntfs_home_free(&ni_); }

  // Notes `r` as block `no` on disk (stamped), as a write does: the image it
  // wrote, which the test gets back.
  std::vector<uint8_t> WriteHome(uint64_t no, std::vector<uint8_t> r) {
    uint64_t digest = 0;
    EXPECT_TRUE(ntfs_home_digest(r.data(), kRecord, &digest));
    ntfs_home_keep(&ni_, no, digest, r.data());
    r = Written(r);
    ntfs_home_note(&ni_, no, digest, r.data());
    return r;
  }

  ntfs_inode ni_{};
};

TEST_F(HomeImageTest, ABlockWrittenAgainUnchangedIsByteIdenticalAndAChangedOneIsNot) {
  const struct {
    const char* what;
    uint16_t usn;          // on disk before the second write
    void (*change)(std::vector<uint8_t>*);
    bool identical;        // the second write equals the first byte for byte
  } cases[] = {
      {"unchanged", 7, [](std::vector<uint8_t>*) {}, true},
      {"only the LSN in memory moved", 7, [](std::vector<uint8_t>* r) { ntfs_put_le64(r->data() + 8, 999); }, true},
      {"the array's saved words differ", 7, [](std::vector<uint8_t>* r) { (*r)[0x33] ^= 0xFF; }, true},
      {"a byte of the body", 7, [](std::vector<uint8_t>* r) { (*r)[700] ^= 1; }, false},
      {"the last word of a sector", 7, [](std::vector<uint8_t>* r) { (*r)[510] ^= 1; }, false},
      {"the header before the LSN", 7, [](std::vector<uint8_t>* r) { (*r)[3] = 'X'; }, false},
      {"the number after 0xFFFE wraps to 1", 0xFFFE, [](std::vector<uint8_t>*) {}, true},
      {"a small number", 1, [](std::vector<uint8_t>*) {}, true},
  };
  uint64_t no = 40;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<uint8_t> first = WriteHome(no, Record(c.usn, 0x1000, 5));
    std::vector<uint8_t> again = Record(ntfs_get_le16(first.data() + 0x30), 0x1000, 5);
    c.change(&again);
    const std::vector<uint8_t> second = WriteHome(no, again);
    EXPECT_EQ(c.identical, first == second);
    if (!c.identical) {
      EXPECT_NE(ntfs_get_le16(first.data() + 0x30), ntfs_get_le16(second.data() + 0x30));
    }
    no++;
  }
}

TEST_F(HomeImageTest, WhatTheDiskHoldsIsForgottenOrUnknown) {
  // Never noted, forgotten alone, forgotten with every block, and a number
  // the stamp never gives (0xFFFF, written by another system).
  const std::vector<uint8_t> r = Record(9, 0x2000, 1);
  uint64_t digest = 0;
  ASSERT_TRUE(ntfs_home_digest(r.data(), kRecord, &digest));
  std::vector<uint8_t> copy = r;
  EXPECT_FALSE(ntfs_home_keep(&ni_, 3, digest, copy.data()));

  WriteHome(3, r);
  WriteHome(4, r);
  WriteHome(5, r);
  EXPECT_TRUE(ntfs_home_keep(&ni_, 4, digest, copy.data()));
  ntfs_home_forget(&ni_, 4, 1);
  EXPECT_FALSE(ntfs_home_keep(&ni_, 4, digest, copy.data()));
  EXPECT_TRUE(ntfs_home_keep(&ni_, 5, digest, copy.data()));
  ntfs_home_forget(&ni_, 0, 0);
  EXPECT_FALSE(ntfs_home_keep(&ni_, 3, digest, copy.data()));
  EXPECT_FALSE(ntfs_home_keep(&ni_, 5, digest, copy.data()));

  std::vector<uint8_t> odd = Written(Record(0xFFFE, 0, 2));
  ntfs_put_le16(odd.data() + 0x30, 0xFFFF);
  ASSERT_TRUE(ntfs_home_digest(Record(0, 0, 2).data(), kRecord, &digest));
  ntfs_home_note(&ni_, 6, digest, odd.data());
  copy = Record(0, 0, 2);
  EXPECT_FALSE(ntfs_home_keep(&ni_, 6, digest, copy.data()));
}

TEST_F(HomeImageTest, BlocksWithoutAUsableArrayHaveNoDigest) {
  const struct {
    const char* what;
    uint16_t ofs, count;
    uint32_t size;
  } cases[] = {
      {"odd offset", 0x31, 3, kRecord},
      {"array inside the LSN field", 0x0A, 3, kRecord},
      {"count not size / 512 + 1", 0x30, 2, kRecord},
      {"array past the end", 0x3FE, 3, kRecord},
      {"size not a multiple of 512", 0x30, 3, 1000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> r = Record(1, 0, 0);
    ntfs_put_le16(r.data() + 4, c.ofs);
    ntfs_put_le16(r.data() + 6, c.count);
    uint64_t digest = 0;
    EXPECT_FALSE(ntfs_home_digest(r.data(), c.size, &digest));
  }
}

TEST_F(HomeImageTest, TheTableGrowsAndKeepsEveryBlockInAtMostSixtyFourBytes) {
  const std::vector<uint8_t> r = Record(3, 0, 4);
  uint64_t digest = 0;
  ASSERT_TRUE(ntfs_home_digest(r.data(), kRecord, &digest));
  const std::vector<uint8_t> disk = Written(r);
  constexpr uint64_t kBlocks = 10000;
  for (uint64_t b = 0; b < kBlocks; b++) ntfs_home_note(&ni_, b * 7, digest, disk.data());
  for (uint64_t b = 0; b < kBlocks; b++) {
    std::vector<uint8_t> copy = r;
    ASSERT_TRUE(ntfs_home_keep(&ni_, b * 7, digest, copy.data())) << b;
  }
  // Grown at three quarters full: at most 64 bytes a block.
  EXPECT_LE(ntfs_home_bytes(&ni_), kBlocks * 64);
  EXPECT_GE(ntfs_home_bytes(&ni_), kBlocks * 24);
}

// A stream read from its start to its end, as $MFT's records are by a walk
// over many files: each block is kept with its own LSN and update sequence
// number in at most 20 bytes, and the room of forgotten blocks is given back
// (a range inside groups, a range up to the end, every block).
TEST_F(HomeImageTest, AStreamReadToItsEndTakesAtMostTwentyBytesABlockAndForgottenBlocksGiveTheirRoomBack) {
  constexpr uint64_t kBlocks = 20000;
  auto block = [](uint64_t no) { return Record(static_cast<uint16_t>(no % 1000 + 1), no + 1, static_cast<int>(no)); };
  auto kept = [&](uint64_t no) {
    const std::vector<uint8_t> r = block(no);
    uint64_t digest = 0;
    EXPECT_TRUE(ntfs_home_digest(r.data(), kRecord, &digest));
    std::vector<uint8_t> copy = r;
    ntfs_put_le64(copy.data() + 8, 0x7777);  // the LSN in memory moved on
    const bool keep = ntfs_home_keep(&ni_, no, digest, copy.data());
    if (keep) {
      EXPECT_TRUE(Written(copy) == Written(r)) << "block " << no;
    }
    return keep;
  };
  for (uint64_t no = 0; no < kBlocks; no++) {
    const std::vector<uint8_t> r = block(no);
    uint64_t digest = 0;
    ASSERT_TRUE(ntfs_home_digest(r.data(), kRecord, &digest));
    ntfs_home_note(&ni_, no, digest, Written(r).data());
  }
  for (uint64_t no = 0; no < kBlocks; no++) ASSERT_TRUE(kept(no)) << "block " << no;
  const size_t full = ntfs_home_bytes(&ni_);
  EXPECT_LE(full, kBlocks * 20);

  const struct {
    const char* what;
    uint64_t first, count;
  } forgets[] = {
      {"a range starting and ending inside groups", 1000 + 7, 9000 - 13},
      {"one block", 15000 + 33, 1},
      {"everything from a block on", 18000 + 5, UINT64_MAX / 2},
  };
  std::vector<bool> gone(kBlocks, false);
  size_t before = full;
  for (const auto& f : forgets) {
    SCOPED_TRACE(f.what);
    ntfs_home_forget(&ni_, f.first, f.count);
    for (uint64_t no = f.first; no < kBlocks && no - f.first < f.count; no++) gone[no] = true;
    uint64_t left = 0;
    for (uint64_t no = 0; no < kBlocks; no++) {
      ASSERT_EQ(!gone[no], kept(no)) << "block " << no;
      left += gone[no] ? 0 : 1;
    }
    const size_t now = ntfs_home_bytes(&ni_);
    if (f.count > 1) {
      EXPECT_LT(now, before);
    }
    EXPECT_LE(now, left * 20 + 4096);
    before = now;
  }
  ntfs_home_forget(&ni_, 0, 0);
  for (uint64_t no = 0; no < kBlocks; no += 97) EXPECT_FALSE(kept(no)) << "block " << no;
  EXPECT_LE(ntfs_home_bytes(&ni_), 64u);
  // Noted again, the table serves as before.
  const std::vector<uint8_t> r = block(4321);
  uint64_t digest = 0;
  ASSERT_TRUE(ntfs_home_digest(r.data(), kRecord, &digest));
  ntfs_home_note(&ni_, 4321, digest, Written(r).data());
  EXPECT_TRUE(kept(4321));
  EXPECT_FALSE(kept(4322));
}

// Threads note, keep and forget blocks of their own (the buffer and page
// busy marks make blocks their callers' own) in one shared table, which
// they make together at their first note and grow together, and in tables
// of their own.  Every block ends as its thread left it: one noted last
// goes out again byte for byte as on disk, one forgotten does not.
TEST_F(HomeImageTest, ThreadsSharingATableAndThreadsWithTheirOwnKeepExactlyWhatTheyNoted) {
  constexpr int kThreads = 8;
  constexpr uint64_t kPerThread = 600;
  std::unique_ptr<ntfs_inode[]> own(new ntfs_inode[kThreads]());
  auto block = [](uint64_t no) { return Record(static_cast<uint16_t>(no % 1000 + 1), no + 1, static_cast<int>(no)); };
  auto forgotten = [](uint64_t i) { return i % 3 == 0; };
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      ready.fetch_add(1);
      while (ready.load() < kThreads) std::this_thread::yield();
      for (uint64_t i = 0; i < kPerThread; i++) {
        const uint64_t no = i * kThreads + static_cast<uint64_t>(t);  // interleaved in the shared table
        const std::vector<uint8_t> r = block(no);
        uint64_t digest = 0;
        if (!ntfs_home_digest(r.data(), kRecord, &digest)) continue;
        const std::vector<uint8_t> disk = Written(r);
        ntfs_home_note(&ni_, no, digest, disk.data());
        ntfs_home_note(&own[t], i, digest, disk.data());
        if (forgotten(i)) ntfs_home_forget(&ni_, no, 1);
        if (i % 64 == 0) (void)ntfs_home_bytes(&ni_);
      }
    });
  }
  for (std::thread& th : threads) th.join();
  for (int t = 0; t < kThreads; t++) {
    for (uint64_t i = 0; i < kPerThread; i++) {
      const uint64_t no = i * kThreads + static_cast<uint64_t>(t);
      const std::vector<uint8_t> r = block(no);
      const std::vector<uint8_t> disk = Written(r);
      uint64_t digest = 0;
      ASSERT_TRUE(ntfs_home_digest(r.data(), kRecord, &digest));
      std::vector<uint8_t> shared = r, mine = r;
      ntfs_put_le64(shared.data() + 8, 0x9999);  // the LSN in memory moved on
      ASSERT_EQ(!forgotten(i), ntfs_home_keep(&ni_, no, digest, shared.data())) << "block " << no;
      EXPECT_EQ(!forgotten(i), Written(shared) == disk) << "block " << no;
      ASSERT_TRUE(ntfs_home_keep(&own[t], i, digest, mine.data())) << "thread " << t << " block " << i;
      EXPECT_TRUE(Written(mine) == disk) << "thread " << t << " block " << i;
    }
    ntfs_home_free(&own[t]);
    EXPECT_EQ(0u, ntfs_home_bytes(&own[t]));
  }
  // At least an entry for each block still noted (a forgotten one's goes).
  EXPECT_GE(ntfs_home_bytes(&ni_), kThreads * (kPerThread - (kPerThread + 2) / 3) * 18);
}

}  // namespace
