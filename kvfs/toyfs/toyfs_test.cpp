// toyfs end to end, over a device image file: files and their vnodes from
// creation to reclaim, metadata through the buffer cache and data through
// the page cache, gathering of the metadata writes, device errors, hostile
// superblocks, and the fatal paths (EIO at the entry, a poisoned volume, no
// caller left waiting).

#include "kvfs/toyfs/toyfs.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kvfs/kpi/buf.h"
#include "kvfs/kpi/ubc.h"
#include "kvfs/kshim.h"
#include "kvfs/kshim_dio.h"
#include "kvfs/kshim_objects.h"
#include "kvfs/kshim_test_device.h"
#include "kvfs/kshim_testing.h"
#include "platform/clock/clock.h"
#include "platform/errno/qerrno.h"
#include "platform/log/log.h"

namespace toyfs {
namespace {

using kshim_test::TestDevice;

// Sixty-four inodes of 128 bytes fill exactly two table blocks, which the gathering test relies
// on.
constexpr uint32_t kInodes = 64;
constexpr uint32_t kFileBlocks = 64;  // 256 KiB a file
// 32 MiB is 8192 blocks. The layout needs 1 + 2 + 64 * 64 = 4099 of them, so every extent fits.
constexpr uint64_t kImageSize = 32 << 20;

// The i >> 9 term makes neighbouring 512-byte blocks differ, so a swapped or misplaced block shows
// up. With i * 7 alone the bytes repeat every 256: v[0] and v[512] would both be seed, but here
// v[512] is seed + 1.
std::vector<uint8_t> Pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 9));
  return v;
}

// The vector is allocated once and never destroyed, so the objects stay reachable and unfreed up
// to process exit.
void KeepForever(void* object) {
  static auto* kept = new std::vector<void*>();
  kept->push_back(object);
}

// Gives each test a freshly formatted image in its own temporary directory, mounted read-write as
// tm_. A test that unmounts must set tm_ to null or mount again, because TearDown unmounts
// whatever tm_ still points to.
class ToyfsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kvfs_set_fatal_mode(1);
    // The poisoned state belongs to the process, not to one mount. Left over from an earlier test,
    // it would make Mount below answer EIO.
    kshim_fatal_test_reset();
    kvfs_set_wait_limit(60);
    capture_ = std::make_shared<qm::log::CaptureSink>();
    qm::log::AddSink(capture_);
    const char* tmp = getenv("TMPDIR");
    std::string tmpl = std::string(tmp != nullptr ? tmp : "/tmp") + "/toyfs-XXXXXX";
    // mkdtemp replaces the X's in place, so it needs a writable copy with its own terminator.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    ASSERT_NE(nullptr, mkdtemp(buf.data()));
    dir_ = buf.data();
    image_ = dir_ + "/toyfs.img";
    dev_ = TestDevice::File(image_, kImageSize);
    ASSERT_NE(nullptr, dev_);
    ASSERT_EQ(0, Format(dev_->host(), kInodes, kFileBlocks));
    ASSERT_EQ(0, Mount(dev_->host(), true, &tm_));
  }
  void TearDown() override {
    // A test's manual clock is a local of the test body and is already destroyed here, so the shim
    // must drop its pointer before anything below can wait on it.
    kshim_set_clock(nullptr);
    // The gathering test raises this setting, which would otherwise carry over into the next test.
    kvfs_set_aw_gather(50000);
    // A poisoned volume answers EIO to Unmount, so the mount can't be taken down. It and the
    // device it uses are kept alive instead; release() leaves dev_ empty, which turns the reset
    // below into a no-op.
    if (kvfs_poisoned()) {
      KeepForever(tm_);
      KeepForever(dev_.release());
    } else if (tm_ != nullptr) {
      EXPECT_EQ(0, Unmount(tm_, false));
    }
    dev_.reset();
    std::string cmd = "rm -rf '" + dir_ + "'";
    EXPECT_EQ(0, system(cmd.c_str()));
    qm::log::RemoveSink(capture_);
  }
  void Remount() {
    ASSERT_EQ(0, Unmount(tm_, false));
    // Cleared between the two calls so that a failed Mount doesn't leave TearDown unmounting a
    // mount that is already gone.
    tm_ = nullptr;
    ASSERT_EQ(0, Mount(dev_->host(), true, &tm_));
  }
  // Device byte offset of a file's data.
  uint64_t DataOffset(uint32_t ino, uint64_t offset) const {
    uint64_t itable_blocks = (kInodes * kInodeSize + kBlock - 1) / kBlock;
    return ((1 + itable_blocks) + static_cast<uint64_t>(ino) * kFileBlocks) * kBlock + offset;
  }
  // The result is cut to the bytes really read, so comparing it with the expected data also
  // catches a short read.
  std::vector<uint8_t> ReadAll(vnode_t vp, uint64_t offset, uint64_t length) {
    std::vector<uint8_t> v(length);
    uint64_t done = 0;
    EXPECT_EQ(0, Read(vp, offset, v.data(), length, &done));
    v.resize(done);
    return v;
  }
  uint64_t DeviceReadsIn(uint64_t from, uint64_t to) const {
    uint64_t n = 0;
    for (const auto& op : dev_->ops()) {
      // Counts a read that overlaps the half-open range [from, to) even partly; one that ends
      // exactly at from doesn't count.
      if (op.kind == TestDevice::kRead && op.offset < to && op.offset + op.length > from) ++n;
    }
    return n;
  }

  std::shared_ptr<qm::log::CaptureSink> capture_;
  std::string dir_;
  std::string image_;
  std::unique_ptr<TestDevice> dev_;
  ToyMount* tm_ = nullptr;
};

TEST_F(ToyfsTest, DataReachesTheImageAndSurvivesARemount) {
  vnode_t vp;
  ASSERT_EQ(0, Create(tm_, "a", &vp));
  uint32_t ino = NodeOf(vp)->ino;
  auto data = Pattern(100000, 3);
  ASSERT_EQ(0, Write(vp, 0, data.data(), data.size(), false));
  EXPECT_EQ(data, ReadAll(vp, 0, data.size()));
  Put(vp);
  Remount();
  // The bytes sit in the file's extent of the image itself.
  std::vector<uint8_t> raw(data.size());
  dev_->Peek(DataOffset(ino, 0), raw.data(), raw.size());
  EXPECT_EQ(data, raw);
  ASSERT_EQ(0, Lookup(tm_, "a", &vp));
  EXPECT_EQ(data, ReadAll(vp, 0, data.size() + 5000));  // the read stops at the end of file
  Put(vp);
}

TEST_F(ToyfsTest, UnwrittenBlocksReadAsZerosWithoutDeviceReads) {
  vnode_t vp;
  ASSERT_EQ(0, Create(tm_, "sparse", &vp));
  uint32_t ino = NodeOf(vp)->ino;
  auto tail = Pattern(5000, 9);
  // The tail covers bytes 102400 to 107399, that is blocks 25 and 26 of the extent. Blocks 0 to 24
  // are never written by this call.
  ASSERT_EQ(0, Write(vp, 100 * 1024, tail.data(), tail.size(), true));
  Put(vp);
  // Starts again from a new mount, so the tail has to come from the device and the read counts
  // below mean something.
  Remount();
  ASSERT_EQ(0, Lookup(tm_, "sparse", &vp));
  dev_->ResetCounters();
  auto all = ReadAll(vp, 0, 100 * 1024 + tail.size());
  ASSERT_EQ(100 * 1024 + tail.size(), all.size());
  for (size_t i = 0; i < 100 * 1024; ++i) ASSERT_EQ(0, all[i]) << i;
  EXPECT_EQ(0, memcmp(tail.data(), all.data() + 100 * 1024, tail.size()));
  // Only the written blocks were read from the file's extent.
  EXPECT_EQ(0u, DeviceReadsIn(DataOffset(ino, 0), DataOffset(ino, 96 * 1024)));
  // Blocks 25 and 26 must arrive in a single device read. The range starts at 96 KiB, one block
  // before the data, so a read that begins slightly early is still counted here.
  EXPECT_EQ(1u, DeviceReadsIn(DataOffset(ino, 96 * 1024), DataOffset(ino, 256 * 1024)));
  Put(vp);
}

TEST_F(ToyfsTest, RepeatedReadsAndLookupsAreServedFromTheCaches) {
  vnode_t vp;
  ASSERT_EQ(0, Create(tm_, "cached", &vp));
  auto data = Pattern(3 * 16384, 1);
  ASSERT_EQ(0, Write(vp, 0, data.data(), data.size(), true));
  Put(vp);
  dev_->ResetCounters();
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(0, Lookup(tm_, "cached", &vp));
    EXPECT_EQ(data, ReadAll(vp, 0, data.size()));
    Put(vp);
  }
  EXPECT_EQ(0u, dev_->reads());  // inode table in buffers, data in pages
  uint64_t ubc[4];
  kvfs_ubc_stats(ubc);
  // The bound is the size of one pass, 49152 bytes. It is only a lower limit, since the test
  // doesn't reset these counters.
  EXPECT_GE(ubc[0], 3u * 16384);
}

TEST_F(ToyfsTest, ARemovedFileLivesUntilItsLastCloseThenItsInodeIsFreed) {
  vnode_t vp;
  ASSERT_EQ(0, Create(tm_, "doomed", &vp));
  uint32_t ino = NodeOf(vp)->ino;
  // Taken while the vnode is alive. After the reclaim, the pointer alone can't tell this file's
  // vnode from a later use of the same one; the vid can.
  uint32_t vid = vnode_vid(vp);
  auto data = Pattern(20000, 5);
  ASSERT_EQ(0, Write(vp, 0, data.data(), data.size(), false));
  // The use reference is taken before Put drops the I/O reference from Create, so vp stays valid
  // through the removal until Close.
  ASSERT_EQ(0, Open(vp));
  Put(vp);
  ASSERT_EQ(0, Remove(tm_, "doomed"));
  vnode_t gone;
  EXPECT_EQ(Q_ENOENT, Lookup(tm_, "doomed", &gone));
  EXPECT_EQ(data, ReadAll(vp, 0, data.size()));  // still readable while open
  uint64_t reclaims = tm_->stats.reclaims.load();
  ASSERT_EQ(0, Close(vp));
  // Checked right after Close, so the reclaim has to happen inside that call and not at some later
  // time.
  EXPECT_EQ(reclaims + 1, tm_->stats.reclaims.load());
  EXPECT_EQ(Q_ENOENT, vnode_getwithvid(vp, vid));
  // The inode is free: the next file takes it.
  vnode_t next;
  ASSERT_EQ(0, Create(tm_, "next", &next));
  EXPECT_EQ(ino, NodeOf(next)->ino);
  // The reused inode must start with size 0; none of the 20000 old bytes may show through.
  EXPECT_TRUE(ReadAll(next, 0, 100).empty());
  Put(next);
}

TEST_F(ToyfsTest, UnmountWaitsForOpenFilesUnlessForced) {
  vnode_t vp;
  ASSERT_EQ(0, Create(tm_, "open", &vp));
  ASSERT_EQ(0, Open(vp));
  Put(vp);
  // A refused unmount must leave tm_ fully usable, as the lookup below checks.
  EXPECT_EQ(Q_EBUSY, Unmount(tm_, false));
  vnode_t again;
  ASSERT_EQ(0, Lookup(tm_, "open", &again));  // still mounted and usable
  Put(again);
  uint64_t reclaims = tm_->stats.reclaims.load();
  EXPECT_EQ(0, Unmount(tm_, true));
  tm_ = nullptr;
  // The open reference doesn't keep the vnode alive through a forced unmount: getting it again
  // must fail, even though Close was never called.
  EXPECT_EQ(Q_ENOENT, vnode_get(vp));
  (void)reclaims;
  ASSERT_EQ(0, Mount(dev_->host(), true, &tm_));
  ASSERT_EQ(0, Lookup(tm_, "open", &again));
  Put(again);
}

TEST_F(ToyfsTest, MetadataWritesAreGatheredIntoOneDeviceWrite) {
  // Both inode-table blocks get dirty; the sync hands them to the gatherer,
  // which merges the two neighbours into one 8 KiB write.
  kvfs_set_aw_gather(400 * 1000 * 1000);
  // Writes out whatever is already dirty, so the counters below see only the blocks changed by the
  // creates.
  ASSERT_EQ(0, Sync(tm_, true));
  vnode_t vp;
  ASSERT_EQ(0, Create(tm_, "f1", &vp));
  Put(vp);
  // The root takes inode 0, so f1 to f31 complete the first 32 inodes, and f32 to f39 go to the
  // second table block.
  for (int i = 2; i < 40; ++i) {  // fills the first block, spills into the second
    std::string name = "f" + std::to_string(i);
    ASSERT_EQ(0, Create(tm_, name.c_str(), &vp));
    Put(vp);
  }
  uint64_t before[3];
  kvfs_aw_stats(before);
  dev_->ResetCounters();
  ASSERT_EQ(0, Sync(tm_, true));
  uint64_t after[3];
  kvfs_aw_stats(after);
  // Two blocks go into the gatherer and one device write comes out.
  EXPECT_EQ(before[0] + 2, after[0]);
  EXPECT_EQ(before[1] + 1, after[1]);
  bool merged = false;
  for (const auto& w : dev_->writes_log()) merged |= w.offset == kBlock && w.length == 2 * kBlock;
  EXPECT_TRUE(merged);
  Remount();
  // f39 has its inode in the second table block, so finding it shows that the second half of the
  // merged write is right too.
  ASSERT_EQ(0, Lookup(tm_, "f39", &vp));
  Put(vp);
}

TEST_F(ToyfsTest, ADeviceWriteErrorSurfacesAtFsyncAndTheDataStaysDirty) {
  vnode_t vp;
  ASSERT_EQ(0, Create(tm_, "f", &vp));
  auto data = Pattern(40000, 8);
  ASSERT_EQ(0, Write(vp, 0, data.data(), data.size(), false));
  // Fails only the next device write. The data was written without sync, so that write happens
  // inside the Fsync below.
  dev_->FailAfter(TestDevice::kWrite, 0, Q_EIO);
  EXPECT_EQ(Q_EIO, Fsync(vp));
  // Had the failed pages been marked clean, the second Fsync would return 0 without writing them,
  // and the data would be lost at the remount.
  EXPECT_EQ(1, vnode_hasdirtyblks(vp));
  EXPECT_EQ(0, Fsync(vp));  // the retry writes it
  EXPECT_EQ(0, kshim_ubc_has_dirty(vp));
  Put(vp);
  Remount();
  ASSERT_EQ(0, Lookup(tm_, "f", &vp));
  EXPECT_EQ(data, ReadAll(vp, 0, data.size()));
  Put(vp);
}

TEST_F(ToyfsTest, HostileSuperblocksAreRefused) {
  ASSERT_EQ(0, Unmount(tm_, false));
  tm_ = nullptr;
  ToySuper good;
  dev_->Peek(0, &good, sizeof good);
  // Each case spoils one field of a good copy, so a refusal can be traced to that field. For
  // example, 300 file blocks exceed the 256 bits of an inode's written map, and 8193 total blocks
  // are one more than the image holds.
  struct Case {
    const char* what;
    void (*spoil)(ToySuper*);
  } cases[] = {
      {"magic", [](ToySuper* s) { s->magic[0] = 'X'; }},
      {"block size", [](ToySuper* s) { s->block_size = 512; }},
      {"no inodes", [](ToySuper* s) { s->ninodes = 0; }},
      {"too many inodes", [](ToySuper* s) { s->ninodes = 100000; }},
      {"inode table size", [](ToySuper* s) { s->itable_blocks = 1000; }},
      {"data inside the table", [](ToySuper* s) { s->data_block = 1; }},
      {"extent too large", [](ToySuper* s) { s->file_blocks = 300; }},
      {"past the device", [](ToySuper* s) { s->total_blocks = (kImageSize / kBlock) + 1; }},
      {"extents past the end", [](ToySuper* s) { s->data_block = 0x7FFFFFFF; }},
  };
  for (const Case& c : cases) {
    ToySuper bad = good;
    c.spoil(&bad);
    dev_->Poke(0, &bad, sizeof bad);
    ToyMount* tm = nullptr;
    EXPECT_EQ(Q_EINVAL, Mount(dev_->host(), true, &tm)) << c.what;
    EXPECT_EQ(nullptr, tm) << c.what;
  }
  // Puts the good superblock back, so the volume mounts again and TearDown has a mount to take
  // down.
  dev_->Poke(0, &good, sizeof good);
  ASSERT_EQ(0, Mount(dev_->host(), true, &tm_));
}

TEST_F(ToyfsTest, AFatalInsideAnOperationAnswersEioAndPoisonsTheVolume) {
  vnode_t vp;
  ASSERT_EQ(0, Create(tm_, "f", &vp));
  // Read before the fatal, because the expected message contains the lock's address.
  lck_mtx_t* lock = NodeOf(vp)->lock;
  EXPECT_EQ(Q_EIO, Ioctl(vp, TOYFS_IOC_LOCK_TWICE));
  EXPECT_EQ(1, kvfs_poisoned());
  char reason[128];
  snprintf(reason, sizeof reason, "panic: lck_mtx_lock: recursive lock %p", static_cast<void*>(lock));
  EXPECT_STREQ(reason, kvfs_fatal_reason());
  uint64_t counters[4];
  kvfs_fatal_counters(counters);
  EXPECT_EQ(1u, counters[0]);
  EXPECT_EQ(1u, counters[1]);
  EXPECT_EQ(1u, counters[2]);
  EXPECT_EQ(0u, counters[3]);
  EXPECT_TRUE(capture_->Contains(std::string("kshim fatal: ") + reason +
                                 "; volume poisoned (K6): EIO from now on, left dirty for fsck"));
  // Every later entry answers EIO at once; dropping a reference does nothing.
  char byte = 0;
  uint64_t done;
  vnode_t other;
  EXPECT_EQ(Q_EIO, Read(vp, 0, &byte, 1, &done));
  EXPECT_EQ(Q_EIO, Write(vp, 0, &byte, 1, false));
  EXPECT_EQ(Q_EIO, Lookup(tm_, "f", &other));
  EXPECT_EQ(Q_EIO, Create(tm_, "g", &other));
  EXPECT_EQ(Q_EIO, Sync(tm_, true));
  EXPECT_EQ(Q_EIO, Unmount(tm_, false));
  Put(vp);
  // The reference from Create is still counted, which shows that Put left it alone.
  EXPECT_EQ(1, vp->v_iocount);
}

TEST_F(ToyfsTest, AFatalLeavesNoCallerWaitingForeverOnALockItHeld) {
  qm::clock::ManualClock clock;
  kshim_set_clock(&clock);
  vnode_t vp;
  ASSERT_EQ(0, Create(tm_, "f", &vp));
  lck_mtx_t* lock = NodeOf(vp)->lock;
  ASSERT_EQ(0, Ioctl(vp, TOYFS_IOC_LOCK));  // a caller that keeps the node lock
  std::atomic<bool> done{false};
  std::atomic<int> answer{0};
  std::string writer_fatal;
  std::thread writer([&] {  // waits for the node lock
    char byte = 1;
    answer = Write(vp, 0, &byte, 1, false);
    writer_fatal = kshim_test_last_fatal();
    done = true;
  });
  // The writer must already be waiting when the volume is poisoned. Arriving later, it would be
  // turned away at the entry, which is the separate case at the end of the test.
  ASSERT_TRUE(clock.AwaitWaiters(1));
  // An operation on another file fails fatally: the volume is poisoned, and
  // the lock holder's lock is never released.
  vnode_t other;
  ASSERT_EQ(0, Create(tm_, "g", &other));
  // Arms a fatal at a device write. The write below is synchronous, so it reaches the device, and
  // the fatal, within the call.
  ASSERT_EQ(0, kvfs_k6_inject(1, 0));
  char data[512] = {};
  EXPECT_EQ(Q_EIO, Write(other, 0, data, sizeof data, true));
  EXPECT_STREQ("K6 inject: fatal at a device write", kvfs_fatal_reason());
  // The waiter gives up at the end of its current wait slice.
  for (int i = 0; i < 10 && !done.load(); ++i) {
    clock.AwaitWaiters(1, 200);
    clock.Advance(qm::clock::kNanosPerSecond);
  }
  writer.join();
  EXPECT_EQ(Q_EIO, answer.load());
  char gave_up[128];
  snprintf(gave_up, sizeof gave_up, "K6: lck_mtx %p gave up (volume poisoned)", static_cast<void*>(lock));
  // The writer records its own fatal text, which differs from the volume's reason: that one names
  // the injected fault, this one the lock it gave up on.
  EXPECT_EQ(std::string(gave_up), writer_fatal);
  // A caller arriving now does not wait at all.
  char byte = 2;
  EXPECT_EQ(Q_EIO, Write(vp, 0, &byte, 1, false));
}

// Each thread owns one file, so any mix-up between files comes from shared state: the inode table,
// the caches or the block map.
TEST_F(ToyfsTest, ConcurrentWritersAndReadersKeepEveryFileIntact) {
  constexpr int kThreads = 4;
  constexpr size_t kSize = 200 * 1024;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::string name = "t" + std::to_string(t);
      vnode_t vp;
      if (Create(tm_, name.c_str(), &vp) != 0) {
        ++failures;
        return;
      }
      // Seeds 0, 40, 80 and 120 give each file different bytes, so data that lands in another
      // file's extent is noticed.
      auto data = Pattern(kSize, static_cast<uint8_t>(t * 40));
      // 7000 is no multiple of the block size, so successive writes share blocks. The 204800 bytes
      // take 30 writes, the last of 1800 bytes, and every fifth, starting with the first, is
      // synchronous.
      for (size_t off = 0; off < kSize; off += 7000) {
        size_t n = std::min<size_t>(7000, kSize - off);
        if (Write(vp, off, data.data() + off, n, (off / 7000) % 5 == 0) != 0) ++failures;
      }
      if (Fsync(vp) != 0) ++failures;
      if (ReadAll(vp, 0, kSize) != data) ++failures;
      Put(vp);
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(0, failures.load());
  // Reads the files back through a new mount, so the check covers what reached the image and not
  // just the cached pages.
  Remount();
  for (int t = 0; t < kThreads; ++t) {
    std::string name = "t" + std::to_string(t);
    vnode_t vp;
    ASSERT_EQ(0, Lookup(tm_, name.c_str(), &vp));
    EXPECT_EQ(Pattern(kSize, static_cast<uint8_t>(t * 40)), ReadAll(vp, 0, kSize)) << name;
    Put(vp);
  }
}

}  // namespace
}  // namespace toyfs
