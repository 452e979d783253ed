// Cluster I/O: reads and writes through the page cache, page-ins and
// page-outs, copies from cached pages, read-ahead and callbacks, over a
// device with a linear block map.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "kvfs/kpi/uio.h"
#include "kvfs/kshim_test_fs.h"

namespace kshim_test {
namespace {

// Runs the cluster calls against an in-memory device and checks each transfer from several sides:
// the bytes handed back, the flags of the cached pages, and the reads and writes the device
// logged. A typical test pokes known bytes into the device, makes a vnode over them, drives one
// call through a Uio, then asks State what became of the pages. The fixture owns the device and
// the mount, and sets the page cache budget before each test and again after it. The tests with
// scattered extents build their own block map with Scatter instead of the linear one from File.
constexpr int kPage = static_cast<int>(PAGE_SIZE);
// The base is 1 MiB, so file offset 0 is device block 2048 at 512 bytes a block. Because it is not
// zero, a transfer that used the file offset as the device offset would miss the data.
constexpr uint64_t kBase = 1 << 20;  // where the test file's data lives on the device

// A request with a single segment in kernel address space. It refers to the caller's buffer, which
// must outlive it. A transfer advances the uio, so the tests build a new one for each transfer.
struct Uio {
  Uio(int64_t offset, void* buffer, uint64_t length, int direction) {
    u = uio_create(1, offset, UIO_SYSSPACE, direction);
    uio_addiov(u, CAST_USER_ADDR_T(buffer), length);
  }
  ~Uio() { kshim_free(u); }
  uio_t u;
};

class ClusterTest : public KshimCacheTest {
 protected:
  void SetUp() override {
    KshimCacheTest::SetUp();
    // 64 MiB is far more than any file here needs, so pages leave the cache only when a test drops
    // them or lowers the budget itself.
    kvfs_set_ubc_budget(64ull << 20);
    dev_ = TestDevice::Memory(8 << 20);
    mp_ = NewMount(dev_.get());
  }
  void TearDown() override {
    kvfs_set_ubc_budget(KVFS_UBC_START_BUDGET);
    if (!kvfs_poisoned()) {
      // Order matters: the vnodes go first, then the device vnode, then the mount that pointed to
      // both. The TestDevice outlives them all, since dev_ is destroyed only with the fixture.
      EXPECT_EQ(0, vflush(mp_, nullptr, FORCECLOSE));
      kshim_devvp_free(mp_->mnt_devvp);
      EXPECT_EQ(0, kshim_mount_free(mp_));
    } else {
      KeepForever(mp_);
      // After a poisoning neither the mount nor the device is freed. release() takes the device
      // out of the unique_ptr, whose destructor would otherwise delete it.
      KeepForever(dev_.release());
    }
    KshimCacheTest::TearDown();
  }
  // Maps file byte n to device byte kBase + n. Every vnode made here shares that same device
  // range, so two of them in one test overlap on the device.
  vnode_t File(off_t size) {
    VnodeSpec s;
    s.size = size;
    s.base = kBase;
    return NewVnode(mp_, s);
  }
  // Reads the device directly, past the page cache, so it shows only what has really been written
  // out.
  std::vector<uint8_t> Disk(uint64_t offset, uint64_t length) {
    std::vector<uint8_t> v(length);
    dev_->Peek(kBase + offset, v.data(), length);
    return v;
  }
  // Changes the device behind the cache's back. Pages already cached keep their old bytes, so call
  // it before the first read of the range.
  void PutOnDisk(uint64_t offset, const std::vector<uint8_t>& data) {
    dev_->Poke(kBase + offset, data.data(), data.size());
  }
  // Answers -1 when the page is not cached, otherwise its exact flags: 0 for a resident clean
  // page, UPL_POP_DIRTY for a dirty one. The operation bits are 0, so asking changes nothing.
  static int State(vnode_t vp, int page) {
    int flags = -1;
    if (ubc_page_op(vp, static_cast<off_t>(page) * kPage, 0, nullptr, &flags) != 0) return -1;
    return flags;
  }
  std::unique_ptr<TestDevice> dev_;
  mount_t mp_ = nullptr;
};

// i * 13 alone repeats every 256 bytes, so blocks would look alike; the i >> 10 term adds one for
// each KiB. Byte 0 is seed and byte 1024 is seed + 1, which exposes swapped blocks. The whole
// pattern repeats only after 256 KiB.
std::vector<uint8_t> Pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 13 + (i >> 10));
  return v;
}

TEST_F(ClusterTest, AOneByteWriteFarIntoAnEmptyFileDirtiesOneZeroFilledPage) {
  vnode_t vp = File(0);
  char x = 'X';
  Uio uio(20000, &x, 1, UIO_WRITE);
  // Offset 20000 lies in page 1, 3616 bytes after its start at 16384. Page 0 is never touched, so
  // it must stay absent instead of being cached as zeros.
  ASSERT_EQ(0, cluster_write(vp, uio.u, 0, 20001, 0, 0, 0));
  EXPECT_EQ(0, uio_resid(uio.u));
  EXPECT_EQ(-1, State(vp, 0));
  EXPECT_EQ(UPL_POP_DIRTY, State(vp, 1));
  // Without IO_SYNC the write stops at the cache; the device sees nothing until ubc_msync pushes
  // the page.
  EXPECT_EQ(0u, dev_->writes());
  ubc_setsize(vp, 20001);
  ASSERT_EQ(0, ubc_msync(vp, 0, 20001, nullptr, UBC_PUSHDIRTY | UBC_SYNC));
  // The page-out hook is given the whole page, although the device write checked below is shorter.
  std::vector<std::pair<off_t, size_t>> expected = {{kPage, static_cast<size_t>(kPage)}};
  EXPECT_EQ(expected, Hooks().pageouts);
  EXPECT_EQ(0, State(vp, 1));  // clean now
  // The page-out wrote whole device blocks up to the end of file.
  auto writes = dev_->writes_log();
  ASSERT_EQ(1u, writes.size());
  EXPECT_EQ(kBase + kPage, writes[0].offset);
  // The file ends 20001 - 16384 = 3617 bytes into the page, which rounds up to eight 512-byte
  // blocks, 4096 bytes.
  EXPECT_EQ(4096u, writes[0].length);
  auto disk = Disk(kPage, 4096);
  for (size_t i = 0; i < disk.size(); ++i) ASSERT_EQ(i == 20000 - kPage ? 'X' : 0, disk[i]) << i;
  vnode_put(vp);
}

TEST_F(ClusterTest, ReadsStopAtTheEndOfFile) {
  auto data = Pattern(100, 7);
  PutOnDisk(0, data);
  vnode_t vp = File(100);
  struct Case {
    int64_t offset;
    uint64_t length;
    uint64_t moved;
  } cases[] = {{200, 50, 0}, {100, 1, 0}, {0, 100, 100}, {60, 100, 40}, {0, 4096, 100}};
  for (const Case& c : cases) {
    std::vector<uint8_t> buf(c.length, 0xFF);
    Uio uio(c.offset, buf.data(), c.length, UIO_READ);
    EXPECT_EQ(0, cluster_read(vp, uio.u, 100, 0)) << c.offset;
    EXPECT_EQ(c.moved, c.length - static_cast<uint64_t>(uio_resid(uio.u))) << c.offset;
    for (uint64_t i = 0; i < c.moved; ++i) ASSERT_EQ(data[c.offset + i], buf[i]);
  }
  vnode_put(vp);
}

TEST_F(ClusterTest, ReadingThreePagesWithAOnePageBudgetKeepsOnePage) {
  auto data = Pattern(3 * kPage, 1);
  PutOnDisk(0, data);
  vnode_t vp = File(3 * kPage);
  kvfs_set_ubc_budget(kPage);
  uint64_t stats[4];
  kvfs_ubc_stats(stats);
  uint64_t evictions = stats[3];
  std::vector<uint8_t> buf(3 * kPage);
  for (int p = 0; p < 3; ++p) {  // page by page, as a reader of small pieces does
    Uio uio(p * kPage, buf.data() + p * kPage, kPage, UIO_READ);
    ASSERT_EQ(0, cluster_read(vp, uio.u, 3 * kPage, 0));
  }
  EXPECT_EQ(data, buf);
  kvfs_ubc_stats(stats);
  // Reading page 1 pushes out page 0, and page 2 pushes out page 1: two evictions for three pages,
  // with only the last one still resident.
  EXPECT_EQ(evictions + 2, stats[3]);
  EXPECT_EQ(static_cast<uint64_t>(kPage), stats[1]);
  EXPECT_EQ(-1, State(vp, 0));
  EXPECT_EQ(0, State(vp, 2));
  vnode_put(vp);
}

TEST_F(ClusterTest, WritesOfManyMegabytesGoOutInChunksOfAtMostOneMegabyte) {
  constexpr uint64_t kSize = 3 * (1 << 20) + 5000;
  auto data = Pattern(kSize, 9);
  vnode_t vp = File(0);
  // IO_SYNC pages out inside the write call, so the size has to be set beforehand; the first test
  // could still do it between the write and the push.
  ubc_setsize(vp, kSize);
  Uio uio(0, data.data(), kSize, UIO_WRITE);
  ASSERT_EQ(0, cluster_write(vp, uio.u, 0, kSize, 0, 0, IO_SYNC));
  EXPECT_EQ(0, kshim_ubc_has_dirty(vp));
  // The limit is checked twice, for the device writes and for the ranges given to the page-out
  // hook, because either could be split without the other.
  for (const auto& w : dev_->writes_log()) EXPECT_LE(w.length, 1u << 20);
  for (const auto& p : Hooks().pageouts) EXPECT_LE(p.second, 1u << 20);
  EXPECT_EQ(data, Disk(0, kSize));
  // Read back through the cache after dropping it.
  ubc_msync(vp, 0, kSize, nullptr, UBC_INVALIDATE);
  std::vector<uint8_t> back(kSize);
  Uio r(0, back.data(), kSize, UIO_READ);
  ASSERT_EQ(0, cluster_read(vp, r.u, kSize, 0));
  EXPECT_EQ(data, back);
  vnode_put(vp);
}

TEST_F(ClusterTest, HeadAndTailZeroFill) {
  auto old = Pattern(2 * kPage, 3);
  PutOnDisk(0, old);
  vnode_t vp = File(2 * kPage);
  char x = 'Y';
  Uio uio(5000, &x, 1, UIO_WRITE);
  // The zero ranges are [1000, 5000) before the data and [5001, 9000) after it. Bytes 0 to 999 and
  // from 9000 on share the page with them, so the old page must be read in first for them to
  // survive.
  ASSERT_EQ(0, cluster_write(vp, uio.u, 2 * kPage, 2 * kPage, 1000, 9000,
                             IO_HEADZEROFILL | IO_TAILZEROFILL));
  std::vector<uint8_t> buf(2 * kPage);
  Uio r(0, buf.data(), buf.size(), UIO_READ);
  ASSERT_EQ(0, cluster_read(vp, r.u, 2 * kPage, 0));
  for (int i = 0; i < 2 * kPage; ++i) {
    uint8_t want = i == 5000 ? 'Y' : (i >= 1000 && i < 9000) ? 0 : old[i];
    ASSERT_EQ(want, buf[i]) << i;
  }
  vnode_put(vp);
}

// A write into pages not in the cache: every byte of them reads as the old
// file below its old end (where the write leaves it), the data, or zero.
// Pages of another file, filled with 0xEE and dropped first, leave their
// memory to the allocator, which a new page may get back as it was.
TEST_F(ClusterTest, WritesIntoPagesNotCachedLeaveTheOldBytesTheDataOrZero) {
  struct Case {
    const char* what;
    int64_t old_eof;   // the file's bytes on the disk below it
    int64_t offset;    // the data written
    int64_t length;
    int64_t new_eof;
    int flags;         // zero fill of [head, offset) or [offset + length, tail)
    int64_t head;
    int64_t tail;
  } cases[] = {
      {"a small file's first write", 0, 0, 3000, 3000, 0, 0, 0},
      {"a write into an empty file past its start", 0, 5000, 100, 5100, 0, 0, 0},
      {"a write over two pages", 0, kPage - 100, 200, kPage + 100, 0, 0, 0},
      {"a write of whole pages", 0, 0, 2 * kPage, 2 * kPage, 0, 0, 0},
      {"an append to a page on the disk", 3000, 3000, 1000, 4000, 0, 0, 0},
      {"an append in the page after the old end", kPage, kPage + 10, 10, kPage + 20, 0, 0, 0},
      {"a write in the middle of the old bytes", 3 * kPage / 2, 100, 100, 3 * kPage / 2, 0, 0, 0},
      {"a write over every old byte of its page", 3000, 0, 5000, 5000, 0, 0, 0},
      {"head zero fill", 0, 6000, 10, 6010, IO_HEADZEROFILL, 2000, 0},
      {"tail zero fill", 0, 10, 10, 9000, IO_TAILZEROFILL, 0, 9000},
      {"head zero fill over old bytes", 4000, 6000, 10, 6010, IO_HEADZEROFILL, 2000, 0},
  };
  constexpr int64_t kSpan = 2 * kPage;  // every case stays within the first two pages
  const auto old = Pattern(kSpan, 21);
  for (const Case& c : cases) {
    vnode_t litter = File(0);
    std::vector<uint8_t> ee(4 * kPage, 0xEE);
    Uio lw(0, ee.data(), ee.size(), UIO_WRITE);
    ASSERT_EQ(0, cluster_write(litter, lw.u, 0, static_cast<off_t>(ee.size()), 0, 0, 0)) << c.what;
    ubc_msync(litter, 0, static_cast<off_t>(ee.size()), nullptr, UBC_INVALIDATE);
    vnode_put(litter);

    // Fills both pages on the device, even past old_eof. With old_eof 3000 the bytes from 3000 on
    // are stale pattern, which would show if the write trusted device bytes beyond the old end.
    PutOnDisk(0, old);
    vnode_t vp = File(c.old_eof);
    const auto data = Pattern(static_cast<size_t>(c.length), 99);
    std::vector<uint8_t> want(kSpan, 0);
    std::copy(old.begin(), old.begin() + c.old_eof, want.begin());
    if ((c.flags & IO_HEADZEROFILL) != 0) {
      std::fill(want.begin() + c.head, want.begin() + c.offset, 0);
    }
    if ((c.flags & IO_TAILZEROFILL) != 0) {
      std::fill(want.begin() + c.offset + c.length, want.begin() + c.tail, 0);
    }
    // The expected bytes are built in layers: old bytes below old_eof, then the zero fill over
    // them, then the data. For the last case, old bytes stay in [0, 2000), zeros follow up to
    // 6000, then ten data bytes.
    std::copy(data.begin(), data.end(), want.begin() + c.offset);
    std::fill(want.begin() + c.new_eof, want.end(), 0);

    Uio uio(c.offset, const_cast<uint8_t*>(data.data()), data.size(), UIO_WRITE);
    ubc_setsize(vp, c.new_eof);
    ASSERT_EQ(0, cluster_write(vp, uio.u, c.old_eof, c.new_eof, c.head, c.tail, c.flags)) << c.what;
    EXPECT_EQ(0, uio_resid(uio.u)) << c.what;
    // Read the pages the write made from the cache as they are, whole
    // pages (past the end of file too).
    const int64_t start = (c.flags & IO_HEADZEROFILL) != 0 ? c.head : c.offset;
    // Rounds out to the pages the write touched. The append at 16394 gives 16384 to 32768, leaving
    // out page 0, which that write has no reason to cache.
    const int64_t first = start / kPage * kPage;
    const int64_t last = (std::max(c.offset + c.length, c.tail) + kPage - 1) / kPage * kPage;
    std::vector<uint8_t> got(static_cast<size_t>(last - first), 0x5A);
    Uio r(first, got.data(), got.size(), UIO_READ);
    // Passing kSpan as the file size instead of new_eof keeps the read from being cut short, so
    // the bytes after the end of file in the last page are compared too.
    ASSERT_EQ(0, cluster_read(vp, r.u, kSpan, 0)) << c.what;
    for (int64_t i = first; i < last; ++i) {
      ASSERT_EQ(want[i], got[i - first]) << c.what << " at " << i;
    }
    // And from the disk once written out and dropped.
    ASSERT_EQ(0, ubc_msync(vp, 0, kSpan, nullptr, UBC_PUSHDIRTY | UBC_SYNC | UBC_INVALIDATE))
        << c.what;
    std::vector<uint8_t> back(static_cast<size_t>(c.new_eof), 0x5A);
    Uio rb(0, back.data(), back.size(), UIO_READ);
    ASSERT_EQ(0, cluster_read(vp, rb.u, c.new_eof, 0)) << c.what;
    EXPECT_TRUE(std::equal(back.begin(), back.end(), want.begin())) << c.what;
    vnode_put(vp);
  }
}

TEST_F(ClusterTest, PageinAndPageoutCommitOrAbortTheirPages) {
  struct Case {
    const char* what;
    bool out;
    bool fail;
    int flags;
    // A failed page-in leaves no page, since its contents are unknown. A failed page-out leaves
    // the page dirty, so the data is kept and can be written again.
    int state_after;
  } cases[] = {
      {"pagein", false, false, 0, 0},
      {"pagein error", false, true, 0, -1},
      {"pageout", true, false, 0, 0},
      {"pageout error", true, true, 0, UPL_POP_DIRTY},
  };
  for (const Case& c : cases) {
    vnode_t vp = File(kPage);
    if (c.out) {
      upl_t w;
      ASSERT_EQ(0, ubc_create_upl(vp, 0, kPage, &w, nullptr, 0));
      // Makes a resident dirty page without any device I/O, so that the page-out case has
      // something to write.
      ubc_upl_commit_range(w, 0, kPage, UPL_COMMIT_SET_DIRTY | UPL_COMMIT_FREE_ON_EMPTY);
    }
    if (c.fail) dev_->FailAfter(c.out ? TestDevice::kWrite : TestDevice::kRead, 0, Q_EIO);
    upl_t upl;
    ASSERT_EQ(0, ubc_create_upl(vp, 0, kPage, &upl, nullptr, 0));
    // The flags lack UPL_NOCOMMIT, so the call itself commits or aborts the list; the test must
    // not do so again.
    int e = c.out ? cluster_pageout(vp, upl, 0, 0, kPage, kPage, c.flags)
                  : cluster_pagein(vp, upl, 0, 0, kPage, kPage, c.flags);
    EXPECT_EQ(c.fail ? Q_EIO : 0, e) << c.what;
    EXPECT_EQ(c.state_after, State(vp, 0)) << c.what;
    ubc_msync(vp, 0, kPage, nullptr, UBC_INVALIDATE);
    vnode_put(vp);
  }
  // With UPL_NOCOMMIT the pages stay with the list.
  vnode_t vp = File(kPage);
  upl_t upl;
  ASSERT_EQ(0, ubc_create_upl(vp, 0, kPage, &upl, nullptr, 0));
  EXPECT_EQ(0, cluster_pagein(vp, upl, 0, 0, kPage, kPage, UPL_NOCOMMIT));
  // Until the list is committed its page is busy and still counts as absent, even though the data
  // has been read. The commit below turns it into a clean resident page.
  EXPECT_EQ(UPL_POP_BUSY | UPL_POP_ABSENT, State(vp, 0));
  ubc_upl_commit(upl);
  EXPECT_EQ(0, State(vp, 0));
  vnode_put(vp);
}

TEST_F(ClusterTest, CopyFromCachedPagesStopsAtTheFirstAbsentPage) {
  auto data = Pattern(2 * kPage, 5);
  PutOnDisk(0, data);
  vnode_t vp = File(2 * kPage);
  ASSERT_EQ(0, advisory_read(vp, 2 * kPage, 0, 1));  // page 0 only
  EXPECT_EQ(0, State(vp, 0));
  EXPECT_EQ(-1, State(vp, 1));
  std::vector<uint8_t> buf(2 * kPage);
  Uio r(100, buf.data(), buf.size(), UIO_READ);
  int resid = static_cast<int>(buf.size());
  EXPECT_EQ(0, cluster_copy_ubc_data(vp, r.u, &resid, 0));
  // Starting at offset 100, only 16384 - 100 = 16284 bytes can come from page 0. Meeting the
  // absent page 1 is not an error: the call answers 0 and leaves 16484 in resid.
  EXPECT_EQ(static_cast<int>(buf.size()) - (kPage - 100), resid);
  EXPECT_EQ(0, memcmp(data.data() + 100, buf.data(), kPage - 100));
  // Copying into a cached page can mark it dirty.
  char z = 'Z';
  Uio w(7, &z, 1, UIO_WRITE);
  resid = 1;
  // The last argument asks for the page to be marked dirty; without the flag a later push would
  // not know about the changed byte.
  EXPECT_EQ(0, cluster_copy_ubc_data(vp, w.u, &resid, 1));
  EXPECT_EQ(0, resid);
  EXPECT_EQ(UPL_POP_DIRTY, State(vp, 0));
  vnode_put(vp);
}

TEST_F(ClusterTest, AdvisoryReadFillsOnlyAbsentPagesWithinTheFile) {
  auto data = Pattern(4 * kPage, 2);
  PutOnDisk(0, data);
  vnode_t vp = File(4 * kPage);
  // One byte is enough to bring in all of page 1. This splits the absent pages into two runs
  // around a cached one.
  ASSERT_EQ(0, advisory_read(vp, 4 * kPage, kPage, 1));
  dev_->ResetCounters();
  ASSERT_EQ(0, advisory_read(vp, 4 * kPage, 0, 4 * kPage));
  for (int p = 0; p < 4; ++p) EXPECT_EQ(0, State(vp, p)) << p;
  auto reads = dev_->ops();
  ASSERT_EQ(2u, reads.size());  // page 0, then pages 2 and 3 together
  EXPECT_EQ(kBase, reads[0].offset);
  EXPECT_EQ(kBase + 2 * kPage, reads[1].offset);
  EXPECT_EQ(2u * kPage, reads[1].length);
  dev_->ResetCounters();
  // A start at the end of file, a negative offset and a zero length each succeed without touching
  // the device.
  for (auto range : {std::pair<off_t, int>{4 * kPage, 10}, {-1, 10}, {0, 0}}) {
    EXPECT_EQ(0, advisory_read(vp, 4 * kPage, range.first, range.second));
  }
  EXPECT_TRUE(dev_->ops().empty());
  vnode_put(vp);
}

TEST_F(ClusterTest, ACallbackReceivesTheTransferAsAClusterBuffer) {
  auto data = Pattern(kPage, 4);
  PutOnDisk(0, data);
  vnode_t vp = File(kPage);
  struct Seen {
    uint32_t flags = 0;
    daddr64_t blkno = 0;
    uint32_t count = 0;
    uint8_t first = 0;
    int answer = 0;
  } seen;
  auto cb = [](buf_t bp, void* arg) -> int {
    auto* s = static_cast<Seen*>(arg);
    s->flags = buf_flags(bp);
    s->blkno = buf_blkno(bp);
    s->count = buf_count(bp);
    // The callback sees the buffer after the data has arrived: this byte is compared with the
    // first one of the file.
    s->first = reinterpret_cast<uint8_t*>(buf_dataptr(bp))[0];
    return s->answer;
  };
  std::vector<uint8_t> buf(kPage);
  Uio r(0, buf.data(), buf.size(), UIO_READ);
  // Both the request and the file are one page long, so a single callback covers the transfer and
  // the fields in seen are not overwritten by a second one.
  ASSERT_EQ(0, cluster_read_ext(vp, r.u, kPage, 0, cb, &seen));
  EXPECT_EQ(B_READ | B_CLUSTER, seen.flags);
  EXPECT_EQ(static_cast<daddr64_t>(kBase / 512), seen.blkno);
  EXPECT_EQ(static_cast<uint32_t>(kPage), seen.count);
  EXPECT_EQ(data[0], seen.first);
  // A callback's error fails the transfer and nothing is cached.
  ubc_msync(vp, 0, kPage, nullptr, UBC_INVALIDATE);
  // The cache was just emptied, so this read has to go through the callback again instead of being
  // answered from the page.
  seen.answer = Q_EIO;
  Uio r2(0, buf.data(), buf.size(), UIO_READ);
  EXPECT_EQ(Q_EIO, cluster_read_ext(vp, r2.u, kPage, 0, cb, &seen));
  EXPECT_EQ(-1, State(vp, 0));
  vnode_put(vp);
}

// A file of `runs` pieces of `piece` bytes each, laid out on the device
// back to front (so that no two neighbours in the file are neighbours on
// the device), with the pieces listed in `holes` left as holes; its data,
// holes as zeros, in `content`; the pieces are written to `dev`.
struct ScatteredFile {
  std::vector<TestExtent> extents;
  std::vector<uint8_t> content;
  uint64_t reads = 0;  // device reads a whole read of it takes, one per piece not a hole
};

// Piece i goes to slot runs - 1 - i, and the slots lie two pieces apart. For 32768 bytes in pieces
// of 4096 there are 8 runs: piece 0 sits at kBase + 57344 and piece 7 at kBase, so no two runs can
// be joined into one read.
ScatteredFile Scatter(TestDevice* dev, uint64_t size, uint64_t piece, std::vector<uint64_t> holes) {
  ScatteredFile f;
  f.content = Pattern(size, 11);
  const uint64_t runs = (size + piece - 1) / piece;
  for (uint64_t i = 0; i < runs; ++i) {
    const uint64_t len = std::min(piece, size - i * piece);
    const bool hole = std::find(holes.begin(), holes.end(), i) != holes.end();
    // Whole pieces on the device: the last one's device blocks past the end of file hold
    // something else, which a read must not show.
    const uint64_t where = kBase + (runs - 1 - i) * piece * 2;
    if (hole) {
      f.extents.push_back({i * piece, len, TestExtent::kHole});
      std::fill(f.content.begin() + static_cast<long>(i * piece),
                f.content.begin() + static_cast<long>(i * piece + len), 0);
    } else {
      // The extent covers whole 512-byte blocks even when the file ends inside one: a last piece
      // of 724 bytes gets an extent of 1024, with 0xCD filler after the data.
      f.extents.push_back({i * piece, (len + 511) / 512 * 512, where});
      std::vector<uint8_t> on_disk(piece, 0xCD);
      memcpy(on_disk.data(), f.content.data() + i * piece, len);
      dev->Poke(where, on_disk.data(), piece);
      ++f.reads;
    }
  }
  return f;
}

TEST_F(ClusterTest, AReadOverManyRunsPutsEveryRunInItsPlace) {
  struct Case {
    const char* what;
    uint64_t size;
    uint64_t piece;
    std::vector<uint64_t> holes;
    uint32_t align;
  } cases[] = {
      {"index blocks of 4 KiB, one a hole", 2 * kPage, 4096, {2}, 512},
      {"more runs than go to the device at once, the file ending mid-block",
       3 * kPage - 300, 1024, {0, 17, 46}, 512},
      {"runs smaller than the host's alignment", 2 * kPage, 1024, {5}, 4096},
  };
  for (const Case& c : cases) {
    // Each case needs its own alignment, hence a device and mount of its own, taken down by hand
    // at the end of the loop in the same order as in TearDown.
    auto dev = TestDevice::Memory(8 << 20, c.align);
    mount_t mp = NewMount(dev.get());
    ScatteredFile f = Scatter(dev.get(), c.size, c.piece, c.holes);
    VnodeSpec spec;
    spec.size = static_cast<off_t>(c.size);
    spec.extents = f.extents;
    vnode_t vp = NewVnode(mp, spec);
    // The buffer is 100 bytes longer than the file, so exactly 100 must remain in the resid.
    std::vector<uint8_t> buf(c.size + 100, 0xEE);
    Uio r(0, buf.data(), buf.size(), UIO_READ);
    ASSERT_EQ(0, cluster_read(vp, r.u, static_cast<off_t>(c.size), 0)) << c.what;
    EXPECT_EQ(100, uio_resid(r.u)) << c.what;
    buf.resize(c.size);
    EXPECT_EQ(f.content, buf) << c.what;
    // One device read per run that is not a hole. This holds for runs below the alignment too, as
    // each is widened to whole device blocks in a bounce buffer of its own.
    EXPECT_EQ(f.reads, dev->reads()) << c.what;
    // The cached pages hold zeros past the end of file, not the device's bytes there.
    std::vector<uint8_t> tail(kPage, 0xEE);
    const uint64_t last_page = (c.size - 1) / kPage * kPage;
    Uio t(static_cast<int64_t>(last_page), tail.data(), kPage, UIO_READ);
    int resid = kPage;
    ASSERT_EQ(0, cluster_copy_ubc_data(vp, t.u, &resid, 0)) << c.what;
    // Only the second case gets here with work to do: its size 48852 ends 16084 bytes into the
    // last page, leaving 300 bytes to check. The other two sizes end on a page boundary.
    for (uint64_t i = c.size - last_page; i < static_cast<uint64_t>(kPage); ++i) {
      ASSERT_EQ(0, tail[i]) << c.what << " byte " << last_page + i;
    }
    vnode_put(vp);
    EXPECT_EQ(0, vflush(mp, nullptr, FORCECLOSE));
    kshim_devvp_free(mp->mnt_devvp);
    EXPECT_EQ(0, kshim_mount_free(mp));
  }
}

TEST_F(ClusterTest, OneFailedRunFailsTheWholeRead) {
  ScatteredFile f = Scatter(dev_.get(), 2 * kPage, 4096, {});
  VnodeSpec spec;
  spec.size = 2 * kPage;
  spec.extents = f.extents;
  vnode_t vp = NewVnode(mp_, spec);
  // The counters are reset before each FailNth, so n counts from the next read. The file has 32768
  // / 4096 = 8 runs.
  for (uint64_t n : {1, 5, 8}) {  // the first, a middle and the last run
    dev_->ResetCounters();
    dev_->FailNth(TestDevice::kRead, n, Q_EIO);
    std::vector<uint8_t> buf(2 * kPage);
    Uio r(0, buf.data(), buf.size(), UIO_READ);
    EXPECT_EQ(Q_EIO, cluster_read(vp, r.u, 2 * kPage, 0)) << n;
    // Four runs make up a page, so one failed run touches just one of the two pages; still,
    // neither may stay cached.
    EXPECT_EQ(-1, State(vp, 0)) << n;  // nothing cached from the failed read
    EXPECT_EQ(-1, State(vp, 1)) << n;
    upl_t upl;
    // The same fault is tried again through the page-in path, where the pages already belong to a
    // list and the failure has to abort them.
    ASSERT_EQ(0, ubc_create_upl(vp, 0, 2 * kPage, &upl, nullptr, 0));
    dev_->ResetCounters();
    dev_->FailNth(TestDevice::kRead, n, Q_EIO);
    EXPECT_EQ(Q_EIO, cluster_pagein(vp, upl, 0, 0, 2 * kPage, 2 * kPage, 0)) << n;
    EXPECT_EQ(-1, State(vp, 0)) << n;
  }
  dev_->ClearFault();
  std::vector<uint8_t> buf(2 * kPage);
  Uio r(0, buf.data(), buf.size(), UIO_READ);
  // With the fault gone, a full read must match, which shows that the failed attempts left no
  // partly filled page behind.
  ASSERT_EQ(0, cluster_read(vp, r.u, 2 * kPage, 0));
  EXPECT_EQ(f.content, buf);
  vnode_put(vp);
}

TEST_F(ClusterTest, TheRunsOfOneReadAreInFlightTogether) {
  ScatteredFile f = Scatter(dev_.get(), kPage, 4096, {});
  VnodeSpec spec;
  spec.size = kPage;
  spec.extents = f.extents;
  vnode_t vp = NewVnode(mp_, spec);
  dev_->Hold(TestDevice::kRead);
  std::vector<uint8_t> buf(kPage);
  std::atomic<int> answer{-1};
  // The read needs a thread of its own: it cannot finish while the device holds its requests, and
  // this thread has to release them.
  std::thread reader([&] {
    Uio r(0, buf.data(), buf.size(), UIO_READ);
    answer = cluster_read(vp, r.u, kPage, 0);
  });
  // Every run is at the device before any of them has come back.
  const bool all_held = dev_->WaitHeld(static_cast<int>(f.reads));
  // Release and join come before any check, so the reader always ends, whatever all_held says. If
  // the four runs were sent one after another, only one would be held at a time.
  dev_->Release();
  reader.join();
  EXPECT_TRUE(all_held);
  EXPECT_EQ(0, answer.load());
  EXPECT_EQ(f.content, buf);
  vnode_put(vp);
}

TEST_F(ClusterTest, WithoutADeviceVnodeTransfersAnswerEnxio) {
  mount_t bare = NewMount(nullptr);
  VnodeSpec s;
  s.size = kPage;
  vnode_t vp = NewVnode(bare, s);
  std::vector<uint8_t> buf(kPage);
  Uio r(0, buf.data(), buf.size(), UIO_READ);
  EXPECT_EQ(Q_ENXIO, cluster_read(vp, r.u, kPage, 0));
  EXPECT_EQ(-1, State(vp, 0));
  vnode_put(vp);
  // No FORCECLOSE is needed, since the only vnode was put back above. This mount was made without
  // a device, so there is no device vnode to free.
  EXPECT_EQ(0, vflush(bare, nullptr, 0));
  EXPECT_EQ(0, kshim_mount_free(bare));
}

}  // namespace
}  // namespace kshim_test
