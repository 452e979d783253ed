// Write-ahead at the default journal level on read-write mounts of copies of
// "plain": the order in which blocks reach the device (a recording device:
// every record or index block that goes home is described by log records
// flushed before it, so keeping it and losing every unflushed write still
// replays to a consistent volume), that the $Volume dirty bit is never
// written during the run, that a clean unmount leaves a clean log, and a
// power cut at every device flush of a short workload (the checker's replay
// brings the volume back consistent with every fsync'ed file intact).

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kvfs/kpi/locks.h"
#include "kvfs/kshim_fatal.h"
#include "kvfs/kshim_testing.h"
#include "kvfs/kshim_test_device.h"
#include "kvfs/kvfs_fileops.h"
#include "kvfs/kvfs_host.h"
#include "ntfs/driver/ntfs_attr.h"
#include "ntfs/driver/ntfs_home_image.h"
#include "ntfs/driver/ntfs_inode.h"
#include "ntfs/driver/ntfs_journal.h"
#include "ntfs/driver/ntfs_sysctl.h"
#include "ntfs/driver/ntfs_volume.h"
#include "platform/blockdev/blockdev.h"
#include "platform/blockdev/testing/crash_device.h"
#include "tests/driver/kvfs_rw_fixture.h"
#include "tests/support/test_support.h"

namespace {

using qm::testing::RunCommand;
using qm::testing::TempDir;

uint16_t Le16(const std::string& b, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(b[at]) | static_cast<uint8_t>(b[at + 1]) << 8);
}
uint32_t Le32(const std::string& b, size_t at) { return Le16(b, at) | uint32_t{Le16(b, at + 2)} << 16; }
uint64_t Le64(const std::string& b, size_t at) { return Le32(b, at) | uint64_t{Le32(b, at + 4)} << 32; }

// Every write and flush that reaches the media, in order.
class RecordingDevice : public qm::blockdev::ForwardingDevice {
 public:
  struct Event {
    uint64_t offset;
    std::string bytes;
    bool flush;
  };
  using ForwardingDevice::ForwardingDevice;
  int Write(uint64_t offset, const void* buffer, uint64_t length) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      events_.push_back({offset, std::string(static_cast<const char*>(buffer), length), false});
    }
    return ForwardingDevice::Write(offset, buffer, length);
  }
  int Flush() override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      events_.push_back({0, {}, true});
    }
    return ForwardingDevice::Flush();
  }
  std::vector<Event> events() {
    std::lock_guard<std::mutex> lock(mu_);
    return events_;
  }

 private:
  std::mutex mu_;
  std::vector<Event> events_;
};

std::string Pattern(size_t n, int seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = static_cast<char>('a' + (i * 7 + seed * 13) % 26);
  return s;
}

// Waits (bounded, about `ms` milliseconds) until `done` holds; the journal
// and the idle timer work on their own threads.
template <class Done>
bool Eventually(Done done, int ms = 5000) {
  for (int i = 0; i < ms && !done(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return done();
}

// A file the workload made durable with fsync, and its content then.
struct Durable {
  std::string path;
  std::string bytes;
};

class JournalWalTest : public KvfsJournalFixture {
 protected:
  void SetUp() override {
    KvfsJournalFixture::SetUp();
    SaveTunables({"journal", "journal_period_ms"});
    SetTunable("journal", 2047);
    image_ = qm::testing::ReadFile(qm::testing::FixturePath("plain"));
  }

  // A file written whole (created when new), then fsync'ed as the module
  // does (the volume-wide commit); a durable expectation unless the device
  // had crashed by the time fsync answered.
  void PutFile(const char* path, const std::string& bytes, qm::blockdev::CrashDevice* dev) {
    vnode* vp = nullptr;
    if (kvfs_namei(h_, path, &vp) != 0) {
      std::string p(path);
      const size_t slash = p.rfind('/');
      vnode* dir = nullptr;
      if (kvfs_namei(h_, slash == std::string::npos ? "" : p.substr(0, slash).c_str(), &dir) != 0) return;
      const int err = kvfs_create(dir, p.substr(slash + 1).c_str(), 0644, &vp);
      kvfs_put(dir);
      if (err != 0) return;
    }
    const bool ok = kvfs_write(vp, 0, bytes.data(), bytes.size(), 0) == 0 && kvfs_fsync_commit(h_) == 0;
    if (ok && (dev == nullptr || !dev->crashed())) durable_.push_back({path, bytes});
    kvfs_put(vp);
  }

  // Creates, writes with fsync, a directory with enough names to need index
  // blocks, a rename across directories, removes and a truncation; the
  // volume is synced in between while the journal still holds changes.
  void Workload(qm::blockdev::CrashDevice* dev) {
    PutFile("dir/new.bin", Pattern(30000, 1), dev);
    vnode* dir = nullptr;
    vnode* sub = nullptr;
    vnode* root = nullptr;
    if (kvfs_namei(h_, "dir", &dir) == 0 && kvfs_mkdir(dir, "sub", 0755, &sub) == 0) {
      for (int i = 0; i < 40; i++) {
        vnode* vp = nullptr;
        const std::string name = "a-rather-long-file-name-to-fill-index-blocks-" + std::to_string(i);
        if (kvfs_create(sub, name.c_str(), 0644, &vp) == 0) kvfs_put(vp);
      }
    }
    kvfs_sync(h_, 1);
    PutFile("dir/sub/fsynced.txt", Pattern(5000, 2), dev);
    if (kvfs_namei(h_, "", &root) == 0 && sub != nullptr) kvfs_rename(root, "hello.txt", sub, "hello.txt");
    if (dir != nullptr) kvfs_remove(dir, "small.txt");
    if (sub != nullptr) {
      for (int i = 0; i < 40; i += 3) {
        kvfs_remove(sub, ("a-rather-long-file-name-to-fill-index-blocks-" + std::to_string(i)).c_str());
      }
    }
    kvfs_sync(h_, 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    kvfs_sync(h_, 1);
    PutFile("dir/data.bin", Pattern(250000, 3), dev);
    vnode* vp = nullptr;
    if (kvfs_namei(h_, "dir/sub/hello.txt", &vp) == 0) {
      kvfs_truncate(vp, 3);
      kvfs_put(vp);
    }
    kvfs_put(root);
    kvfs_put(sub);
    kvfs_put(dir);
  }

  // Mounts a copy of "plain" (its path in *img) with commits as soon as the
  // volume is quiet, and fills a new directory dir/t (*t) with names enough
  // for index blocks, until the commits that log them are done and the dirty
  // block table tracks them.
  void TrackedIndex(std::string* img, vnode** dir, vnode** t) {
    *img = qm::testing::ScratchImage("plain", dir_);
    SetTunable("journal_period_ms", 0);
    ASSERT_EQ(0, kvfs_mount(img->c_str(), 1, &h_));
    ASSERT_EQ(0, kvfs_namei(h_, "dir", dir));
    ASSERT_EQ(0, kvfs_mkdir(*dir, "t", 0755, t));
    for (int i = 0; i < 60; i++) {
      vnode* vp = nullptr;
      ASSERT_EQ(0, kvfs_create(*t, IndexName(i).c_str(), 0644, &vp));
      kvfs_put(vp);
    }
    // Everything captured is committed now, not when the log thread comes
    // to it: on a busy machine a wait for the commits to stop may end before
    // the last one, whose pages the delete of the directory then discards.
    j_flush(NTFS_MP(h_->mp));
    ASSERT_GT(ntfs_stat_get(NTFS_STAT_journal_dbt_n), 0) << "committed blocks are tracked";
    ASSERT_TRUE(IndexTracked(*t)) << "among them the index's";
  }
  // Whether blocks of directory `t`'s index are in the dirty block table
  // (or captured for the next commit).
  static bool IndexTracked(vnode* t) {
    ntfs_inode* idx = nullptr;
    EXPECT_EQ(0, ntfs_index_inode_get(NTFS_I(t), NTFS_I30, NTFS_I30_LEN, false, &idx));
    if (idx == nullptr) return false;
    lck_rw_lock_shared(idx->lock);
    const bool tracked = j_truncate_floor(idx, 0) > 0;
    lck_rw_unlock_shared(idx->lock);
    ntfs_inode_put(idx);
    return tracked;
  }
  static std::string IndexName(int i) { return "an-index-block-filling-name-" + std::to_string(i); }

  // The checker's replay of `img`, then its forced check: both must pass.
  void ReplayConsistent(const std::string& img) {
    auto replay = RunCommand({FSCK_QUILLMERE_BIN, "-R", img});
    EXPECT_EQ(0, replay.exit_code) << replay.out << replay.err;
    auto check = RunCommand({FSCK_QUILLMERE_BIN, "-n", "-f", img});
    EXPECT_EQ(0, check.exit_code) << check.out << check.err;
  }

  // Every durable file reads back whole from `img`.
  void DurableIntact(const std::string& img) {
    kvfs* h = nullptr;
    ASSERT_EQ(0, kvfs_mount(img.c_str(), 0, &h));
    for (const Durable& d : durable_) {
      SCOPED_TRACE(d.path);
      vnode* vp = nullptr;
      ASSERT_EQ(0, kvfs_namei(h, d.path.c_str(), &vp));
      std::string got(d.bytes.size(), '\0');
      uint64_t done = 0;
      EXPECT_EQ(0, kvfs_read(vp, 0, got.data(), got.size(), &done));
      EXPECT_EQ(d.bytes.size(), done);
      EXPECT_TRUE(got == d.bytes);
      kvfs_put(vp);
    }
    EXPECT_EQ(0, kvfs_unmount(h, 0));
  }

  std::string image_;
  std::vector<Durable> durable_;
  TempDir dir_;
};

// Where the $Volume record lives: in $MFT and in $MFTMirr.
std::vector<uint64_t> VolumeRecordOffsets(const std::string& image) {
  const uint64_t cluster = uint64_t{Le16(image, 0x0B)} * static_cast<uint8_t>(image[0x0D]);
  return {Le64(image, 0x30) * cluster + 3 * 1024, Le64(image, 0x38) * cluster + 3 * 1024};
}

// The $VOLUME_INFORMATION flags of a 1 KiB record image (fixups undone), or
// -1 when the record holds none.
int VolumeFlags(std::string rec) {
  if (rec.compare(0, 4, "FILE") != 0) return -1;
  const uint16_t usa = Le16(rec, 4), count = Le16(rec, 6);
  for (uint16_t i = 1; i < count && i * 512u <= rec.size(); i++) {
    rec[i * 512 - 2] = rec[usa + 2 * i];
    rec[i * 512 - 1] = rec[usa + 2 * i + 1];
  }
  for (size_t at = Le16(rec, 0x14); at + 16 <= rec.size();) {
    const uint32_t type = Le32(rec, at), len = Le32(rec, at + 4);
    if (type == 0xFFFFFFFF || len == 0) break;
    if (type == 0x70 && rec[at + 8] == 0) return Le16(rec, at + Le16(rec, at + 0x14) + 10);
    at += len;
  }
  return -1;
}

// Whether a write carries a record or an index block going home.
bool HomeMetadata(const RecordingDevice::Event& e) {
  if (e.flush) return false;
  for (size_t at = 0; at + 4 <= e.bytes.size(); at += 1024) {
    if (((e.offset + at) & 1023) != 0) continue;
    if (e.bytes.compare(at, 4, "FILE") == 0 || e.bytes.compare(at, 4, "INDX") == 0) return true;
  }
  return false;
}

// Every record or index block that reaches the device is described by log
// records flushed before it: a device that keeps it and loses every write
// since the last flush before it leaves a volume the checker's replay makes
// consistent.  The $Volume dirty bit is never written, and the clean
// unmount leaves a clean log.
TEST_F(JournalWalTest, HomeBlocksNeverRunAheadOfTheLog) {
  qm::blockdev::MemoryDevice media(image_.size());
  ASSERT_EQ(0, media.Write(0, image_.data(), image_.size()));
  SetTunable("journal_period_ms", 100);
  const int32_t shadows = ntfs_stat_get(NTFS_STAT_journal_wal_rec_shadows);
  const int32_t commits = ntfs_stat_get(NTFS_STAT_journal_commits);
  std::vector<RecordingDevice::Event> events;
  {
    RecordingDevice dev(&media);
    kvfs_host host = kshim_test::HostFor(&dev);
    ASSERT_EQ(0, kvfs_mount_host(&host, "order", 1, &h_));
    Workload(nullptr);
    ASSERT_EQ(0, kvfs_unmount(h_, 0));
    h_ = nullptr;
    events = dev.events();
  }
  EXPECT_GT(ntfs_stat_get(NTFS_STAT_journal_commits), commits);
  EXPECT_GT(ntfs_stat_get(NTFS_STAT_journal_wal_rec_shadows), shadows) << "records went home as their shadows";

  // The dirty bit, in $MFT and in $MFTMirr.
  for (const RecordingDevice::Event& e : events) {
    for (uint64_t at : VolumeRecordOffsets(image_)) {
      if (e.flush || at < e.offset || at + 1024 > e.offset + e.bytes.size()) continue;
      const int flags = VolumeFlags(e.bytes.substr(at - e.offset, 1024));
      EXPECT_EQ(0, flags & 1) << "the dirty bit written at offset " << at;
    }
  }

  // The clean log.
  const std::string end_img = dir_.Join("end.img");
  {
    std::string bytes(image_.size(), '\0');
    ASSERT_EQ(0, media.Read(0, bytes.data(), bytes.size()));
    std::ofstream(end_img, std::ios::binary) << bytes;
  }
  auto check = RunCommand({FSCK_QUILLMERE_BIN, "-n", "-f", end_img});
  EXPECT_EQ(0, check.exit_code) << check.out << check.err;
  EXPECT_NE(std::string::npos, check.out.find("** $LogFile: clean")) << check.out;
  auto recover = RunCommand({"ntfsrecover", "-n", end_img});
  EXPECT_EQ(0, recover.exit_code) << recover.out << recover.err;

  // Each home write on top of what was flushed before it.
  std::vector<size_t> home;
  for (size_t i = 0; i < events.size(); i++) {
    if (HomeMetadata(events[i])) home.push_back(i);
  }
  ASSERT_FALSE(home.empty());
  const size_t samples = std::min<size_t>(home.size(), 40);
  const std::string img = dir_.Join("cut.img");
  for (size_t s = 0; s < samples; s++) {
    const size_t i = home[s * home.size() / samples];
    SCOPED_TRACE(testing::Message() << "home write " << i << " of " << events.size() << " at offset "
                                    << events[i].offset);
    size_t flushed = 0;
    for (size_t k = 0; k < i; k++) {
      if (events[k].flush) flushed = k;
    }
    std::string bytes = image_;
    auto apply = [&](const RecordingDevice::Event& e) {
      if (!e.flush) bytes.replace(e.offset, e.bytes.size(), e.bytes);
    };
    for (size_t k = 0; k < flushed; k++) apply(events[k]);
    apply(events[i]);
    std::ofstream(img, std::ios::binary | std::ios::trunc) << bytes;
    ReplayConsistent(img);
    if (HasFailure()) break;
  }
}

// The content of a protected block as it is on disk (`bytes`, whose update
// sequence array says how long it is), without its LSN field and its array:
// what a write changes when it changes the block.  Empty for a block whose
// protection is broken or that has none.
std::string Content(const std::string& bytes, size_t at) {
  if (at + 8 > bytes.size()) return "";
  const uint16_t usa = Le16(bytes, at + 4), count = Le16(bytes, at + 6);
  const size_t size = (count - size_t{1}) * 512;
  if (count < 2 || at + size > bytes.size() || usa < 16 || usa + 2u * count > size) return "";
  std::string b = bytes.substr(at, size);
  for (uint16_t i = 1; i < count; i++) {
    if (Le16(b, i * 512 - 2) != Le16(b, usa)) return "";
    b[i * 512 - 2] = b[usa + 2 * i];
    b[i * 512 - 1] = b[usa + 2 * i + 1];
  }
  return b.substr(0, 8) + b.substr(16, usa - 16) + b.substr(usa + 2 * count);
}

// A record or index block that a home write carries but did not change goes
// out byte for byte as the disk holds it (its update sequence number and LSN
// too): a write torn between sectors then leaves it whole, though no
// transaction since the last checkpoint holds it to redo.  A block whose
// content changed carries the LSN of the last commit.
TEST_F(JournalWalTest, HomeWritesChangeOnDiskOnlyTheBlocksWhoseContentChanged) {
  qm::blockdev::MemoryDevice media(image_.size());
  ASSERT_EQ(0, media.Write(0, image_.data(), image_.size()));
  SetTunable("journal_period_ms", 100);
  std::vector<RecordingDevice::Event> events;
  {
    RecordingDevice dev(&media);
    kvfs_host host = kshim_test::HostFor(&dev);
    ASSERT_EQ(0, kvfs_mount_host(&host, "identical", 1, &h_));
    Workload(nullptr);
    // What is kept of the disk's records: a few dozen bytes each, not their
    // images.
    ntfs_inode* mft = NTFS_MP(h_->mp)->mft_ni;
    lck_spin_lock(mft->size_lock);
    const int64_t records = mft->data_size >> mft->block_size_shift;
    lck_spin_unlock(mft->size_lock);
    EXPECT_GT(ntfs_home_bytes(mft), 0u);
    EXPECT_LE(ntfs_home_bytes(mft), static_cast<size_t>(records) * 64 + 2048);
    ASSERT_EQ(0, kvfs_unmount(h_, 0));
    h_ = nullptr;
    events = dev.events();
  }
  std::string disk = image_;
  int unchanged = 0, changed = 0, stamped = 0;
  for (const RecordingDevice::Event& e : events) {
    if (e.flush) continue;
    for (size_t at = (1024 - e.offset % 1024) % 1024; at + 1024 <= e.bytes.size(); at += 1024) {
      const bool record = e.bytes.compare(at, 4, "FILE") == 0, index = e.bytes.compare(at, 4, "INDX") == 0;
      if (!record && !index) continue;
      const std::string now = Content(e.bytes, at), before = Content(disk, e.offset + at);
      if (now.empty() || before.empty() || disk.compare(e.offset + at, 4, e.bytes, at, 4) != 0) continue;
      const size_t size = (Le16(e.bytes, at + 6) - size_t{1}) * 512;
      if (now == before) {
        unchanged++;
        EXPECT_EQ(0, disk.compare(e.offset + at, size, e.bytes, at, size))
            << (record ? "record" : "index block") << " at offset " << e.offset + at << " rewritten unchanged"
            << " (update sequence number " << Le16(disk, e.offset + at + Le16(disk, e.offset + at + 4)) << " -> "
            << Le16(e.bytes, at + Le16(e.bytes, at + 4)) << ")";
      } else {
        changed++;
        stamped += Le64(e.bytes, at + 8) != Le64(disk, e.offset + at + 8) ? 1 : 0;
      }
    }
    disk.replace(e.offset, e.bytes.size(), e.bytes);
  }
  EXPECT_GT(unchanged, 0) << "buffers carried records they did not change";
  EXPECT_GT(changed, 0);
  EXPECT_GT(stamped, 0) << "changed blocks carry a new LSN";
}

// The traps count records that go home while captured and not yet logged:
// without write-ahead (journal level 7) a waited write of a new file's record
// does, and notes who asked for it; with write-ahead such a record goes as
// its shadow, or its commit comes first, and is not counted.
TEST_F(JournalWalTest, TrapsCountRecordsGoingHomeUnloggedAndNoteTheirCallers) {
  const struct {
    int64_t level;
    bool counted;
  } cases[] = {{7, true}, {2047, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "level " << c.level);
    TempDir dir;
    const std::string img = qm::testing::ScratchImage("plain", dir);
    SetTunable("journal", c.level);
    SetTunable("journal_period_ms", 600000);
    ASSERT_EQ(0, kvfs_mount(img.c_str(), 1, &h_));
    const int32_t waited = ntfs_stat_get(NTFS_STAT_journal_wal_rec_sync);
    vnode* d = nullptr;
    vnode* vp = nullptr;
    ASSERT_EQ(0, kvfs_namei(h_, "dir", &d));
    ASSERT_EQ(0, kvfs_create(d, "trapped", 0644, &vp));
    ASSERT_EQ(0, kvfs_write(vp, 0, "x", 1, 0));
    ASSERT_EQ(0, kvfs_fsync(vp));
    kvfs_put(vp);
    kvfs_put(d);
    EXPECT_EQ(c.counted, ntfs_stat_get(NTFS_STAT_journal_wal_rec_sync) > waited);
    if (c.counted) {
      char report[1024];
      const int n = j_wal_callers_report(report, sizeof report);
      ASSERT_GT(n, 0);
      EXPECT_EQ(static_cast<size_t>(n), std::strlen(report));
      // One line per caller pair: "kind count caller caller".
      int records = 0;
      for (const char* line = report; *line != '\0'; line = std::strchr(line, '\n') + 1) {
        char kind = 0;
        unsigned count = 0;
        unsigned long long first = 0, second = 0;
        ASSERT_EQ(4, std::sscanf(line, "%c %u 0x%llx 0x%llx", &kind, &count, &first, &second)) << report;
        ASSERT_NE(nullptr, std::strchr(line, '\n')) << report;
        EXPECT_TRUE(kind == 'r' || kind == 'p') << report;
        EXPECT_GT(count, 0u);
        EXPECT_NE(0u, first);
        if (kind == 'r') records++;
      }
      EXPECT_GT(records, 0) << report;
    }
    ASSERT_EQ(0, kvfs_unmount(h_, 0));
    h_ = nullptr;
  }
}

// A read-write mount left idle over a log that the last clean close left:
// the unmount writes no new checkpoint (it would say the same again), so the
// device sees no write, and the log stays clean for the next mount.  (The
// first round's mount starts the fixture's log over.)
TEST_F(JournalWalTest, AnIdleMountAndUnmountWriteNothing) {
  qm::blockdev::MemoryDevice media(image_.size());
  ASSERT_EQ(0, media.Write(0, image_.data(), image_.size()));
  for (int round = 0; round < 3; round++) {
    SCOPED_TRACE(round);
    qm::blockdev::CrashDevice dev(&media);
    kvfs_host host = kshim_test::HostFor(&dev);
    ASSERT_EQ(0, kvfs_mount_host(&host, "idle", 1, &h_));
    ASSERT_EQ(0, kvfs_unmount(h_, 0));
    h_ = nullptr;
    if (round > 0) {
      EXPECT_EQ(0u, dev.writes());
      EXPECT_LE(dev.flushes(), 2u);
    }
  }
  const std::string img = dir_.Join("idle.img");
  {
    std::string bytes(image_.size(), '\0');
    ASSERT_EQ(0, media.Read(0, bytes.data(), bytes.size()));
    std::ofstream(img, std::ios::binary) << bytes;
  }
  auto check = RunCommand({FSCK_QUILLMERE_BIN, "-n", "-f", img});
  EXPECT_EQ(0, check.exit_code) << check.out << check.err;
  EXPECT_NE(std::string::npos, check.out.find("** $LogFile: clean")) << check.out;
}

// A power cut at every device flush of the workload: the checker's replay
// brings the volume back consistent, with every file fsync'ed before the cut
// intact.
TEST_F(JournalWalTest, ACutAtEveryFlushReplaysToAConsistentVolume) {
  SetTunable("journal_period_ms", 100);
  uint64_t flushes = 0;
  {
    qm::blockdev::MemoryDevice media(image_.size());
    ASSERT_EQ(0, media.Write(0, image_.data(), image_.size()));
    qm::blockdev::CrashDevice dev(&media);
    kvfs_host host = kshim_test::HostFor(&dev);
    ASSERT_EQ(0, kvfs_mount_host(&host, "count", 1, &h_));
    Workload(&dev);
    ASSERT_EQ(0, kvfs_unmount(h_, 0));
    h_ = nullptr;
    flushes = dev.flushes();
  }
  ASSERT_GT(flushes, 2u);
  durable_.clear();
  const std::string img = dir_.Join("cut.img");
  // Every other flush unless the whole sweep was asked for.
  for (const uint64_t n : qm::testing::SweepPoints(flushes, 2)) {
    SCOPED_TRACE(testing::Message() << "cut at flush " << n << " of " << flushes);
    qm::blockdev::MemoryDevice media(image_.size());
    ASSERT_EQ(0, media.Write(0, image_.data(), image_.size()));
    durable_.clear();
    {
      qm::blockdev::CrashDevice dev(&media);
      dev.CrashAtFlush(n, qm::blockdev::CrashPolicy::Drop());
      kshim_test::GatedHost host(&dev);
      if (kvfs_mount_host(host.host(), "cut", 1, &h_) != 0) {
        // The cut came during the mount.
        kshim_fatal_test_reset();
        kvfs_host_test_reset();
        h_ = nullptr;
      } else {
        Workload(&dev);
        UnmountAfterCut();
      }
    }
    std::string bytes(image_.size(), '\0');
    ASSERT_EQ(0, media.Read(0, bytes.data(), bytes.size()));
    std::ofstream(img, std::ios::binary | std::ios::trunc) << bytes;
    ReplayConsistent(img);
    DurableIntact(img);
    if (HasFailure()) break;
  }
}

// The dirty block table: the blocks commits log are tracked until a waited
// sync makes them home (records by the $MFT flush, index blocks by their
// pages).
TEST_F(JournalWalTest, TheDirtyBlockTableFollowsCommitsAndSyncs) {
  std::string img;
  vnode* dir = nullptr;
  vnode* t = nullptr;
  TrackedIndex(&img, &dir, &t);
  ASSERT_FALSE(HasFatalFailure());
  auto stat = [](ntfs_stat_id id) { return ntfs_stat_get(id); };
  const int32_t tracked = stat(NTFS_STAT_journal_dbt_n);
  const int32_t homed = stat(NTFS_STAT_journal_dbt_homed) + stat(NTFS_STAT_journal_dbt_clean);
  ASSERT_EQ(0, kvfs_sync(h_, 1));
  EXPECT_LT(stat(NTFS_STAT_journal_dbt_n), tracked);
  EXPECT_GT(stat(NTFS_STAT_journal_dbt_homed) + stat(NTFS_STAT_journal_dbt_clean), homed);

  kvfs_put(t);
  kvfs_put(dir);
  ASSERT_EQ(0, kvfs_unmount(h_, 0));
  h_ = nullptr;
  auto check = RunCommand({FSCK_QUILLMERE_BIN, "-n", "-f", img});
  EXPECT_EQ(0, check.exit_code) << check.out << check.err;
}

// Resizing a journaled stream: a cut that keeps every block the log may
// still redo is not counted; one below them is counted as unsafe and still
// cuts to the size asked for (only the index code keeps to the floor, and
// counts that as held).  The index is emptied before the unsafe cut, so that
// the volume stays consistent.
TEST_F(JournalWalTest, AResizeBelowTheJournalsFloorIsCountedAndStillCuts) {
  std::string img;
  vnode* dir = nullptr;
  vnode* t = nullptr;
  TrackedIndex(&img, &dir, &t);
  ASSERT_FALSE(HasFatalFailure());
  auto stat = [](ntfs_stat_id id) { return ntfs_stat_get(id); };
  ntfs_inode* idx = nullptr;
  ASSERT_EQ(0, ntfs_index_inode_get(NTFS_I(t), NTFS_I30, NTFS_I30_LEN, false, &idx));
  const int64_t block = idx->block_size;
  const int32_t unsafe = stat(NTFS_STAT_journal_shrink_unsafe);

  // Grown by two blocks the log knows nothing of, and cut back to the size
  // the tracked blocks need.
  lck_rw_lock_exclusive(idx->lock);
  const int64_t size = ntfs_inode_sizes_get(idx).data;
  EXPECT_EQ(size, j_truncate_floor(idx, size)) << "the tracked blocks lie inside the index";
  EXPECT_EQ(0, ntfs_attr_resize(idx, size + 2 * block, nullptr));
  EXPECT_EQ(size + 2 * block, ntfs_inode_sizes_get(idx).data);
  EXPECT_EQ(0, ntfs_attr_resize(idx, size, nullptr));
  EXPECT_EQ(size, ntfs_inode_sizes_get(idx).data);
  lck_rw_unlock_exclusive(idx->lock);
  EXPECT_EQ(unsafe, stat(NTFS_STAT_journal_shrink_unsafe)) << "a cut down to the floor is safe";

  // Emptied, the index keeps its allocation for the blocks still tracked.
  const int32_t held = stat(NTFS_STAT_journal_shrink_held);
  for (int i = 0; i < 60; i++) ASSERT_EQ(0, kvfs_remove(t, IndexName(i).c_str()));
  EXPECT_GT(stat(NTFS_STAT_journal_shrink_held), held);
  EXPECT_EQ(unsafe, stat(NTFS_STAT_journal_shrink_unsafe)) << "the index code keeps to the floor";

  lck_rw_lock_exclusive(idx->lock);
  const int64_t floor = j_truncate_floor(idx, 0);
  EXPECT_GT(floor, 0) << "blocks of the index are still tracked";
  EXPECT_GE(ntfs_inode_sizes_get(idx).data, floor);
  EXPECT_EQ(0, ntfs_attr_resize(idx, 0, nullptr));
  const ntfs_inode_sizes cut = ntfs_inode_sizes_get(idx);
  lck_rw_unlock_exclusive(idx->lock);
  if (floor > 0) {
    EXPECT_EQ(unsafe + 1, stat(NTFS_STAT_journal_shrink_unsafe));
  }
  EXPECT_EQ(0, cut.data) << "not held at the floor";
  EXPECT_EQ(0, cut.allocated);

  ntfs_inode_put(idx);
  kvfs_put(t);
  kvfs_put(dir);
  ASSERT_EQ(0, kvfs_unmount(h_, 0));
  h_ = nullptr;
  auto check = RunCommand({FSCK_QUILLMERE_BIN, "-n", "-f", img});
  EXPECT_EQ(0, check.exit_code) << check.out << check.err;
}

// Whether the $Volume record in $MFT of the image file `img` says dirty.
bool DirtyOnDisk(const std::string& img, const std::string& image) {
  std::ifstream f(img, std::ios::binary);
  f.seekg(static_cast<std::streamoff>(VolumeRecordOffsets(image)[0]));
  std::string rec(1024, '\0');
  f.read(rec.data(), static_cast<std::streamsize>(rec.size()));
  const int flags = VolumeFlags(rec);
  EXPECT_GE(flags, 0) << "no volume information in the $Volume record";
  return flags > 0 && (flags & 1) != 0;
}

// A file removed while open on a volume without $Extend\$Deleted is freed at
// its last close, and until then its record is free only in memory: a free
// the log cannot describe.  The dirty bit goes to disk at once and stays
// while the file is open, also through an idle settle; once the file is
// closed and freed, the idle settle clears it.
TEST_F(JournalWalTest, AFileFreedAtItsLastCloseKeepsTheVolumeMarkedDirtyUntilThen) {
  const std::string img = qm::testing::ScratchImage("plain", dir_);
  ASSERT_EQ(0, kvfs_mount(img.c_str(), 1, &h_));
  auto stat = [](ntfs_stat_id id) { return ntfs_stat_get(id); };
  PutFile("open.bin", Pattern(50000, 4), nullptr);
  vnode* root = nullptr;
  vnode* vp = nullptr;
  ASSERT_EQ(0, kvfs_namei(h_, "", &root));
  ASSERT_EQ(0, kvfs_namei(h_, "open.bin", &vp));
  ASSERT_EQ(0, kvfs_open(vp, 1));
  ASSERT_FALSE(DirtyOnDisk(img, image_)) << "the journal protects the volume";

  const int32_t risks = stat(NTFS_STAT_journal_free_risks);
  ASSERT_EQ(0, kvfs_remove(root, "open.bin"));
  kvfs_put(root);
  EXPECT_EQ(risks + 1, stat(NTFS_STAT_journal_free_risks));
  EXPECT_NE(0, stat(NTFS_STAT_journal_risk_why) & 0x800);
  EXPECT_TRUE(Eventually([&] { return DirtyOnDisk(img, image_); })) << "the dirty bit at once";
  // The idle settle commits and checkpoints, and leaves the bit.
  const int32_t settles = stat(NTFS_STAT_journal_wal_idle_ckpts);
  EXPECT_TRUE(Eventually([&] { return stat(NTFS_STAT_journal_wal_idle_ckpts) > settles; }, 20000));
  EXPECT_TRUE(DirtyOnDisk(img, image_)) << "the file is still open";
  const std::string bytes = Pattern(50000, 4);
  std::string got(bytes.size(), '\0');
  uint64_t done = 0;
  ASSERT_EQ(0, kvfs_read(vp, 0, got.data(), got.size(), &done));
  EXPECT_TRUE(got == bytes);

  ASSERT_EQ(0, kvfs_close(vp, 1));
  kvfs_put(vp);
  EXPECT_TRUE(Eventually([&] { return !DirtyOnDisk(img, image_); }, 20000)) << "clean once the file is freed";
  ASSERT_EQ(0, kvfs_unmount(h_, 0));
  h_ = nullptr;
  auto check = RunCommand({FSCK_QUILLMERE_BIN, "-n", "-f", img});
  EXPECT_EQ(0, check.exit_code) << check.out << check.err;
}

// A directory removed while blocks of its index wait in the dirty block
// table: no sync can write them any more, so they leave the table with the
// commit after the delete; the volume still settles to a clean checkpoint
// and is consistent.
TEST_F(JournalWalTest, ADeletedIndexLeavesTheDirtyBlockTable) {
  std::string img;
  vnode* dir = nullptr;
  vnode* t = nullptr;
  TrackedIndex(&img, &dir, &t);
  ASSERT_FALSE(HasFatalFailure());
  const int32_t drops = ntfs_stat_get(NTFS_STAT_journal_dbt_drops);
  auto stat = [](ntfs_stat_id id) { return ntfs_stat_get(id); };
  // The settle after the delete may come before the drop is seen.
  const int32_t settles = stat(NTFS_STAT_journal_wal_idle_ckpts);
  for (int i = 0; i < 60; i++) ASSERT_EQ(0, kvfs_remove(t, IndexName(i).c_str()));
  kvfs_put(t);
  ASSERT_EQ(0, kvfs_rmdir(dir, "t"));
  kvfs_put(dir);
  EXPECT_TRUE(Eventually([&] { return stat(NTFS_STAT_journal_dbt_drops) > drops; }, 20000))
      << "the deleted index's blocks dropped";
  EXPECT_TRUE(Eventually([&] { return stat(NTFS_STAT_journal_wal_idle_ckpts) > settles; }, 20000));
  EXPECT_EQ(0, stat(NTFS_STAT_journal_dbt_n)) << "the clean checkpoint emptied the table";
  EXPECT_FALSE(DirtyOnDisk(img, image_));
  ASSERT_EQ(0, kvfs_unmount(h_, 0));
  h_ = nullptr;
  auto check = RunCommand({FSCK_QUILLMERE_BIN, "-n", "-f", img});
  EXPECT_EQ(0, check.exit_code) << check.out << check.err;
}

}  // namespace
