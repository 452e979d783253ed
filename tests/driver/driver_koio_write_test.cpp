// Offloaded writes through the kvfs calls on read-write mounts of the plain
// fixture, as the FUSE host does them: kvfs_koio_map for writing, the bytes
// written to the device at the extents it reported, kvfs_koio_done.  The
// sizes, the allocation, the page cache around the device write, the
// answers to bad calls, and what a cut of the power leaves: a completed and
// committed write is on the media with its sizes, a write never completed
// exposes nothing past the old initialized size.

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kvfs/kshim_test_device.h"
#include "kvfs/kvfs_fileops.h"
#include "kvfs/kvfs_host.h"
#include "kvfs/kvfs_koio.h"
#include "platform/blockdev/blockdev.h"
#include "platform/blockdev/testing/crash_device.h"
#include "platform/errno/qerrno.h"
#include "tests/driver/kvfs_rw_fixture.h"
#include "tests/support/test_support.h"

namespace {

using qm::testing::FixturePath;
using qm::testing::RunCommand;

// Deterministic bytes: differ by seed and position.
std::string Pattern(uint64_t length, int seed) {
  std::string s(length, '\0');
  for (uint64_t i = 0; i < length; i++) s[i] = static_cast<char>((seed * 71 + i * 13 + (i >> 11)) & 0xFF);
  return s;
}

void ApplyToModel(std::string* model, uint64_t offset, const std::string& bytes) {
  if (model->size() < offset + bytes.size()) model->resize(offset + bytes.size(), '\0');
  model->replace(offset, bytes.size(), bytes);
}

bool Collect(void* ctx, const kvfs_koio_extent* x) {
  static_cast<std::vector<kvfs_koio_extent>*>(ctx)->push_back(*x);
  return true;
}

enum { kMaps, kWriteMaps, kDones, kGrows, kGaps, kLags, kNonres, kErrors };

class KoioWriteTest : public KvfsCrashCopyFixture {
 protected:
  void SetUp() override {
    KvfsCrashCopyFixture::SetUp();
    image_ = qm::testing::ReadFile(FixturePath("plain"));
    ASSERT_FALSE(image_.empty());
    data_ = RunCommand({"ntfscat", FixturePath("plain"), "dir/data.bin"}).out;
    ASSERT_EQ(100000u, data_.size());
  }
  // A fresh copy of the image under a crash device, mounted read-write (with
  // the journal when `journal`), `path` looked up into vp_.
  void Mount(const std::string& path, bool journal = false) {
    if (journal) {
      unsetenv("KVFS_NO_LOG_PREPARE");
    } else {
      setenv("KVFS_NO_LOG_PREPARE", "1", 1);
    }
    MountCrashCopy(image_, "koio", path);
  }
  // Mounts the media read-only after the checker (replaying the journal
  // after a cut) found it consistent, and reads the file whole.
  std::string ReadBack(const std::string& path, bool after_cut = false) {
    EXPECT_EQ(0, MountMediaBack("koio", path, after_cut));
    return Contents();
  }
  // The volume-wide fsync, the unmount, and the file as ReadBack reads it.
  std::string CommittedAndRead(const std::string& path) {
    EXPECT_EQ(0, kvfs_fsync_commit(h_));
    Release();
    return ReadBack(path);
  }
  std::string Contents() {
    kvfs_attr a{};
    EXPECT_EQ(0, kvfs_getattr(vp_, &a));
    std::string got(a.size, '\0');
    uint64_t done = 0;
    EXPECT_EQ(0, kvfs_read(vp_, 0, got.data(), got.size(), &done));
    got.resize(done);
    return got;
  }
  kvfs_attr Attr() {
    kvfs_attr a{};
    EXPECT_EQ(0, kvfs_getattr(vp_, &a));
    return a;
  }
  // The device side of an offloaded write: a write map of the range, then
  // `bytes` written to the device where its extents say.  The map's answer.
  int MapAndWrite(uint64_t offset, const std::string& bytes, std::vector<kvfs_koio_extent>* xs = nullptr) {
    std::vector<kvfs_koio_extent> local;
    if (xs == nullptr) xs = &local;
    xs->clear();
    const int err = kvfs_koio_map(vp_, offset, bytes.size(), 1, Collect, xs);
    if (err != 0) return err;
    const uint64_t end = offset + bytes.size();
    uint64_t covered = xs->empty() ? offset : xs->front().file_offset;
    EXPECT_LE(covered, offset);
    for (const kvfs_koio_extent& x : *xs) {
      EXPECT_EQ(covered, x.file_offset) << "extents in order, without gaps";
      EXPECT_EQ(0, x.hole);
      const uint64_t from = std::max(x.file_offset, offset);
      const uint64_t to = std::min(x.file_offset + x.length, end);
      if (from < to) {
        EXPECT_EQ(0, dev_->Write(x.device_offset + (from - x.file_offset), bytes.data() + (from - offset), to - from));
      }
      covered = x.file_offset + x.length;
    }
    EXPECT_GE(covered, end) << "the extents cover the range";
    return 0;
  }
  int Done(uint64_t offset, uint64_t length, int error = 0) {
    return kvfs_koio_done(vp_, offset, length, error, KVFS_KOIO_WRITE);
  }
  static std::vector<uint64_t> Counters() {
    std::vector<uint64_t> c(8);
    kvfs_koio_counters(c.data());
    return c;
  }

  std::string image_, data_;
};

// Writes inside the file, across and past its end, after a gap, and a
// completion that never had a map: what the file reads and how big it is
// after the completion, and which counter says what happened.
TEST_F(KoioWriteTest, CompletionMovesTheSizesOverTheWrittenRange) {
  struct Case {
    const char* name;
    uint64_t offset, length;
    bool map;              // a write map came first (else only the completion)
    uint64_t size_after;   // the file's size after the completion
    bool bytes_visible;    // the written bytes read back
    int counter;           // raised by the completion
  } cases[] = {
      {"overwrite inside", 3000, 20000, true, 100000, true, -1},
      {"across the end", 90000, 30000, true, 120000, true, kGrows},
      {"at the end", 100000, 8192, true, 108192, true, kGrows},
      {"after a gap", 200000, 4096, true, 100000, false, kLags},
      {"no map before", 100000, 4096, false, 100000, false, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Mount("dir/data.bin");
    const std::string bytes = Pattern(c.length, static_cast<int>(c.offset % 97));
    const auto before = Counters();
    if (c.map) {
      ASSERT_EQ(0, MapAndWrite(c.offset, bytes));
      const kvfs_attr mapped = Attr();
      EXPECT_EQ(100000u, mapped.size) << "a map moves no size";
      EXPECT_GE(mapped.alloc_size, c.offset + c.length) << "a map allocates the range";
    }
    ASSERT_EQ(0, Done(c.offset, c.length));
    const auto after = Counters();
    EXPECT_EQ(before[kDones] + 1, after[kDones]);
    if (c.counter >= 0) {
      EXPECT_EQ(before[c.counter] + 1, after[c.counter]);
    }
    EXPECT_EQ(before[kGrows] + (c.counter == kGrows), after[kGrows]);
    std::string model = data_;
    if (c.bytes_visible) ApplyToModel(&model, c.offset, bytes);
    EXPECT_EQ(c.size_after, Attr().size);
    EXPECT_TRUE(Contents() == model);
    EXPECT_TRUE(CommittedAndRead("dir/data.bin") == model);
    Release();
  }
}

// A write map of a small resident file makes it non-resident, keeps its
// bytes (on their cluster, under the written range) and allocates the range.
TEST_F(KoioWriteTest, ResidentFileBecomesNonResidentWithItsBytes) {
  Mount("hello.txt");
  const std::string old = Contents();
  ASSERT_FALSE(old.empty());
  const auto before = Counters();
  const std::string bytes = Pattern(1 << 20, 3);
  std::vector<kvfs_koio_extent> xs;
  ASSERT_EQ(0, MapAndWrite(2, bytes, &xs));
  EXPECT_EQ(before[kNonres] + 1, Counters()[kNonres]);
  EXPECT_GE(Attr().alloc_size, (1u << 20) + 2);
  EXPECT_EQ(old.size(), Attr().size);
  ASSERT_EQ(0, Done(2, bytes.size()));
  std::string model = old;
  ApplyToModel(&model, 2, bytes);
  EXPECT_TRUE(Contents() == model);
  EXPECT_TRUE(CommittedAndRead("hello.txt") == model);
}

// The page cache never serves bytes older than the device's: a page read
// before the offloaded write is dropped, and a page dirtied by an ordinary
// write before it is pushed first (not written later over the new bytes).
TEST_F(KoioWriteTest, CachedPagesOfTheRangeAreNeverStale) {
  Mount("dir/data.bin");
  std::string model = data_;
  // Cached clean (read) and cached dirty (written through the volume).
  EXPECT_TRUE(Contents() == model);
  const std::string through_volume = Pattern(6000, 7);
  ASSERT_EQ(0, kvfs_write(vp_, 40000, through_volume.data(), through_volume.size(), 0));
  ApplyToModel(&model, 40000, through_volume);
  const std::string a = Pattern(4096, 8), b = Pattern(4096, 9);
  ASSERT_EQ(0, MapAndWrite(8192, a));
  ASSERT_EQ(0, Done(8192, a.size()));
  ApplyToModel(&model, 8192, a);
  ASSERT_EQ(0, MapAndWrite(41000, b));
  // A read between the device write and the completion caches the page again.
  std::string mid(10, '\0');
  ASSERT_EQ(0, kvfs_read(vp_, 40000, mid.data(), mid.size(), nullptr));
  ASSERT_EQ(0, Done(41000, b.size()));
  ApplyToModel(&model, 41000, b);
  EXPECT_TRUE(Contents() == model);
  EXPECT_TRUE(CommittedAndRead("dir/data.bin") == model);
}

// Calls that change nothing: a failed transfer, a zero length, an overflow,
// a file that does not take part.
TEST_F(KoioWriteTest, BadCallsChangeNothing) {
  Mount("dir/data.bin");
  const std::string bytes = Pattern(8192, 4);
  ASSERT_EQ(0, MapAndWrite(100000, bytes));
  struct Case {
    const char* name;
    uint64_t offset, length;
    int error;
    int answer;
  } cases[] = {
      {"failed transfer", 100000, 8192, Q_EIO, 0},
      {"zero length", 100000, 0, 0, 0},
      {"overflow", ~0ull - 100, 4096, 0, Q_EINVAL},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.answer, Done(c.offset, c.length, c.error)) << c.name;
    EXPECT_EQ(100000u, Attr().size) << c.name;
  }
  std::vector<kvfs_koio_extent> xs;
  EXPECT_EQ(Q_EINVAL, kvfs_koio_map(vp_, ~0ull - 100, 4096, 1, Collect, &xs));
  EXPECT_EQ(0, kvfs_koio_map(vp_, 0, 0, 1, Collect, &xs));
  EXPECT_TRUE(xs.empty());
  vnode* dir = nullptr;
  ASSERT_EQ(0, kvfs_namei(h_, "dir", &dir));
  EXPECT_EQ(Q_EINVAL, kvfs_koio_map(dir, 0, 4096, 1, Collect, &xs));
  EXPECT_EQ(Q_EINVAL, kvfs_koio_done(dir, 0, 4096, 0, KVFS_KOIO_WRITE));
  kvfs_put(dir);
  // Nothing can be allocated at the offset (1 GiB on a 16 MiB volume):
  // refused, and what the attempt allocated is given back.
  const uint64_t alloc = Attr().alloc_size;
  ASSERT_EQ(0, Done(100000, bytes.size()));  // the first map's range is complete
  const int far = kvfs_koio_map(vp_, 1ull << 30, 4096, 1, Collect, &xs);
  EXPECT_TRUE(far == Q_ENOSPC || far == Q_EFBIG) << far;
  EXPECT_EQ(108192u, Attr().size);
  EXPECT_LE(Attr().alloc_size, alloc);
}

// A cut of the power after the volume-wide fsync: a completed write is on
// the media with the size it reached; a write whose completion never came
// leaves the file as it was (its bytes past the old initialized size are
// not readable).  With and without the journal.
TEST_F(KoioWriteTest, CommittedWritesSurviveACutAndUncompletedOnesExposeNothing) {
  struct Case {
    const char* name;
    bool journal;
    uint64_t offset, length;
    bool complete;
  } cases[] = {
      {"inside, completed", false, 3000, 20000, true},
      {"past the end, completed", false, 96000, 40000, true},
      {"past the end, never completed", false, 100000, 40000, false},
      {"inside, completed, journal", true, 3000, 20000, true},
      {"past the end, completed, journal", true, 96000, 40000, true},
      {"past the end, never completed, journal", true, 100000, 40000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Mount("dir/data.bin", c.journal);
    const std::string bytes = Pattern(c.length, 5);
    ASSERT_EQ(0, MapAndWrite(c.offset, bytes));
    if (c.complete) {
      ASSERT_EQ(0, Done(c.offset, c.length));
    }
    ASSERT_EQ(0, kvfs_fsync_commit(h_));
    dev_->Crash(qm::blockdev::CrashPolicy::Drop());
    UnmountAfterCut();
    std::string model = data_;
    if (c.complete) ApplyToModel(&model, c.offset, bytes);
    const std::string got = ReadBack("dir/data.bin", true);
    EXPECT_EQ(model.size(), got.size());
    EXPECT_TRUE(got == model);
    Release();
  }
}

// Offloaded writes from four threads, each into its own part of one file,
// while another reads the file through the page cache and another commits:
// every part holds what its thread wrote, reads after the writes see no
// older bytes, and the volume is consistent.
TEST_F(KoioWriteTest, ConcurrentWritesReadsAndCommits) {
  Mount("dir/data.bin");
  constexpr uint64_t kPart = 256 << 10, kBlock = 4096;
  std::string model = Pattern(4 * kPart, 1);
  ASSERT_EQ(0, kvfs_write(vp_, 0, model.data(), model.size(), 0));
  std::vector<std::string> parts(4);
  for (int t = 0; t < 4; t++) parts[t] = model.substr(t * kPart, kPart);
  std::atomic<bool> stop{false};
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; t++) {
    writers.emplace_back([&, t] {
      std::mt19937 rng(t);
      for (int i = 0; i < 40; i++) {
        const uint64_t length = kBlock * (1 + rng() % 4);
        const uint64_t at = (rng() % (kPart / kBlock - 4)) * kBlock;
        const std::string bytes = Pattern(length, t * 100 + i);
        EXPECT_EQ(0, MapAndWrite(t * kPart + at, bytes));
        EXPECT_EQ(0, Done(t * kPart + at, length));
        parts[t].replace(at, length, bytes);
      }
    });
  }
  std::thread reader([&] {
    std::mt19937 rng(9);
    std::string buf(64 << 10, '\0');
    while (!stop.load()) {
      EXPECT_EQ(0, kvfs_read(vp_, (rng() % 15) * buf.size(), buf.data(), buf.size(), nullptr));
    }
  });
  std::thread committer([&] {
    while (!stop.load()) EXPECT_EQ(0, kvfs_fsync_commit(h_));
  });
  for (auto& w : writers) w.join();
  stop.store(true);
  reader.join();
  committer.join();
  model.clear();
  for (const std::string& p : parts) model += p;
  EXPECT_TRUE(Contents() == model);
  EXPECT_TRUE(CommittedAndRead("dir/data.bin") == model);
}

// A write map whose transfer failed leaves the end it kept behind: no
// completion reaches it.  It goes with the file's vnode when that is
// reclaimed, and with the volume at its unmount, so that the file found
// again (in the vnode reused, or another) has no end from before: a
// completion without a map of its own changes no size.
TEST_F(KoioWriteTest, AFailedTransfersPendingRangeGoesWithItsVnodeAndVolume) {
  for (const bool reclaim : {true, false}) {
    SCOPED_TRACE(reclaim ? "vnode reclaimed" : "volume unmounted");
    Mount("dir/data.bin");
    const size_t before = kvfs_koio_pending_ranges();
    const std::string bytes = Pattern(8192, 6);
    ASSERT_EQ(0, MapAndWrite(100000, bytes));
    EXPECT_EQ(before + 1, kvfs_koio_pending_ranges());
    ASSERT_EQ(0, Done(100000, bytes.size(), Q_EIO));
    EXPECT_EQ(before + 1, kvfs_koio_pending_ranges()) << "a failed transfer reaches nothing";
    if (!reclaim) {
      Release();
      EXPECT_EQ(before, kvfs_koio_pending_ranges());
      continue;
    }
    vnode* const old = vp_;
    const uint32_t vid = kvfs_vid(old);
    EXPECT_EQ(0, vnode_recycle(old)) << "reclaimed at its last reference";
    kvfs_put(vp_);
    vp_ = nullptr;
    EXPECT_EQ(70, kvfs_get(old, vid)) << "the vnode was reclaimed";
    EXPECT_EQ(before, kvfs_koio_pending_ranges());
    ASSERT_EQ(0, kvfs_namei(h_, "dir/data.bin", &vp_));
    ASSERT_EQ(0, Done(100000, bytes.size()));
    EXPECT_EQ(100000u, Attr().size) << "no end from before the reclaim";
    EXPECT_TRUE(Contents() == data_);
    Release();
  }
}

}  // namespace
