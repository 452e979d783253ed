// Many threads on one mounted volume (also run under ThreadSanitizer, where
// no data race may show): lookups, listings (with and without status), reads
// and attribute reads of a read-only mount give what they give from one
// thread; writers and name changes on a read-write mount leave every file as
// written and the volume consistent.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kvfs/kpi/buf.h"
#include "kvfs/kpi/locks.h"
#include "kvfs/kpi/vfs_attr.h"
#include "kvfs/kshim_fatal.h"
#include "kvfs/kshim_lock_owners.h"
#include "kvfs/kshim_test_device.h"
#include "kvfs/kvfs_fileops.h"
#include "kvfs/kshim_wait.h"
#include "kvfs/kvfs_host.h"
#include "ntfs/driver/ntfs_attr.h"
#include "ntfs/driver/ntfs_attr_list.h"
#include "ntfs/driver/ntfs_dirty.h"
#include "ntfs/driver/ntfs_inode.h"
#include "ntfs/driver/ntfs_mft.h"
#include "ntfs/driver/ntfs_vfsops.h"
#include "ntfs/driver/ntfs_volume.h"
#include "ntfs/layout/ntfs_endian.h"
#include "platform/blockdev/blockdev.h"
#include "platform/errno/qerrno.h"
#include "tests/driver/kvfs_rw_fixture.h"
#include "tests/support/test_support.h"

namespace {

int Collect(void* ctx, const char* name, uint8_t, uint64_t) {
  static_cast<std::vector<std::string>*>(ctx)->push_back(name);
  return 0;
}

int CollectStatus(void* ctx, const char* name, uint8_t type, const kvfs_attr* a) {
  std::string line = std::string(name) + " " + std::to_string(type);
  if (a != nullptr) {
    line += " " + std::to_string(a->fileid) + " " + std::to_string(a->size) + " " + std::to_string(a->nlink) +
            " " + std::to_string(a->mtime.sec) + " " + std::to_string(a->mode);
  }
  static_cast<std::vector<std::string>*>(ctx)->push_back(line);
  return 0;
}

struct Snapshot {
  std::vector<std::string> listing;  // dir2000
  std::vector<std::string> status;   // dir2000, with every entry's status
  std::vector<std::string> names;    // names/unicode
  std::string text;                  // compressed/text.txt
  std::string big;                   // plain/size-1048589.bin, the first 256 KiB
  uint64_t big_size = 0;
};

std::string ReadAll(vnode* vp, uint64_t limit) {
  kvfs_attr a{};
  if (kvfs_getattr(vp, &a) != 0) return "<getattr>";
  std::string data(std::min<uint64_t>(a.size, limit), '\0');
  uint64_t off = 0;
  while (off < data.size()) {
    uint64_t done = 0;
    if (kvfs_read(vp, off, data.data() + off, data.size() - off, &done) != 0 || done == 0) return "<read>";
    off += done;
  }
  return data;
}

int Take(kvfs* h, const std::string& path, Snapshot* s) {
  vnode* vp = nullptr;
  int err = kvfs_namei(h, path.c_str(), &vp);
  if (err) return err;
  if (path == "dir2000") err = kvfs_readdir(vp, Collect, &s->listing);
  if (path == "dir2000" && err == 0) err = kvfs_readdir_attr(vp, CollectStatus, &s->status);
  if (path == "names/unicode") err = kvfs_readdir(vp, Collect, &s->names);
  if (path == "compressed/text.txt") s->text = ReadAll(vp, UINT64_MAX);
  if (path == "plain/size-1048589.bin") {
    s->big = ReadAll(vp, 256 * 1024);
    kvfs_attr a{};
    err = kvfs_getattr(vp, &a);
    s->big_size = a.size;
  }
  kvfs_put(vp);
  return err;
}

const char* const kPaths[] = {"dir2000", "names/unicode", "compressed/text.txt", "plain/size-1048589.bin"};

TEST(DriverConcurrencyTest, EightThreadsSeeWhatOneSees) {
  kvfs_set_fatal_mode(1);
  kvfs* h = nullptr;
  ASSERT_EQ(kvfs_mount(qm::testing::FixturePath("rich").c_str(), 0, &h), 0);
  Snapshot want;
  for (const char* p : kPaths) ASSERT_EQ(Take(h, p, &want), 0) << p;
  ASSERT_EQ(want.listing.size(), 2002u);
  ASSERT_EQ(want.status.size(), 2000u);
  ASSERT_EQ(want.text.size(), 300000u);

  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; t++) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 6; round++) {
        Snapshot got;
        // Each thread takes the paths in its own order.
        for (size_t i = 0; i < std::size(kPaths); i++) {
          const char* p = kPaths[(i + static_cast<size_t>(t + round)) % std::size(kPaths)];
          if (Take(h, p, &got) != 0) failures++;
        }
        // Single lookups in the 2000-entry directory meanwhile.
        vnode* vp = nullptr;
        const std::string name = "dir2000/entry-" + std::to_string(1000 + t * 100 + round) + ".txt";
        if (kvfs_namei(h, name.c_str(), &vp) != 0) failures++;
        kvfs_put(vp);
        if (got.listing != want.listing || got.status != want.status || got.names != want.names || got.text != want.text ||
            got.big != want.big || got.big_size != want.big_size) {
          failures++;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(kvfs_unmount(h, 0), 0);
}

// A volume whose $MFT goes on in extension records (bigdir: records 15 and
// 17) mounted again and again: the mount reads those records through $MFT
// while it adds their runs to $MFT's runlist, and the read-ahead that the
// reads ask for must not read the runlist beside it; it starts once the
// runlist is whole.  Every mount finds a file and marks no error, and
// records are read ahead.
TEST(DriverConcurrencyTest, MountsOfAnMftWithExtensionRecordsReadAheadOnceItsRunlistIsWhole) {
  kvfs_set_fatal_mode(1);
  const std::string img = qm::testing::FixturePath("bigdir");
  int64_t reads = -1;
  for (int i = 0; i < 20; i++) {
    kvfs* h = nullptr;
    ASSERT_EQ(0, kvfs_mount(img.c_str(), 0, &h)) << i;
    if (reads < 0) reads = Tunable("mft_ra_reads");
    vnode* vp = nullptr;
    EXPECT_EQ(0, kvfs_namei(h, ("big/entry-" + std::to_string(40000 + i) + ".txt").c_str(), &vp)) << i;
    kvfs_put(vp);
    EXPECT_FALSE(NVolErrors(NTFS_MP(h->mp))) << i;
    ASSERT_EQ(0, kvfs_unmount(h, 0)) << i;
  }
  EXPECT_GT(Tunable("mft_ra_reads"), reads) << "records are read ahead after the mount";
}

// Eight threads change one read-write volume at once: four write files of
// their own at random offsets (syncing now and then, as fsync and the
// write-behind do), four create, write, rename and remove names in one
// directory.  Afterwards every file reads back as written, the volume is not
// poisoned, and after unmount the checker finds it consistent.  The journal
// is on: its commits run beside the changes they log.
class ConcurrentWritersTest : public KvfsRwFixture {
 protected:
  void SetUp() override {
    KvfsRwFixture::SetUp();
    unsetenv("KVFS_NO_LOG_PREPARE");
  }
};

TEST_F(ConcurrentWritersTest, WritersAndNamersLeaveEveryFileAsWrittenAndTheVolumeConsistent) {
  qm::testing::TempDir dir;
  const std::string img = qm::testing::ScratchImage("rich", dir);
  ASSERT_EQ(0, kvfs_mount(img.c_str(), 1, &h_));
  vnode* root = nullptr;
  ASSERT_EQ(0, kvfs_root(h_, &root));
  vnode* shared = nullptr;
  ASSERT_EQ(0, kvfs_mkdir(root, "shared", 0755, &shared));

  constexpr size_t kFileSize = 2 * 1024 * 1024;
  std::vector<std::string> written(4, std::string(kFileSize, '\0'));
  std::vector<uint64_t> sizes(4, 0);
  std::vector<std::map<std::string, std::string>> named(4);  // name in shared -> content
  std::mutex errors_lock;
  std::vector<std::string> errors;
  auto fail = [&](const std::string& what, int err) {
    std::lock_guard<std::mutex> g(errors_lock);
    errors.push_back(what + ": " + std::to_string(err));
  };

  auto writer = [&](int i) {
    std::mt19937 rng(static_cast<uint32_t>(i));
    vnode* vp = nullptr;
    const std::string name = "w" + std::to_string(i) + ".bin";
    if (int e = kvfs_create(root, name.c_str(), 0644, &vp); e != 0) return fail("create " + name, e);
    std::string& data = written[static_cast<size_t>(i)];
    const size_t lengths[] = {1, 512, 4096, 65536};
    for (int k = 0; k < 300; k++) {
      const size_t off = rng() % (kFileSize - 65536);
      const size_t n = lengths[rng() % 4];
      const std::string block(n, static_cast<char>(rng()));
      if (int e = kvfs_write(vp, off, block.data(), n, 0); e != 0) {
        fail("write " + name, e);
        break;
      }
      data.replace(off, n, block);
      sizes[static_cast<size_t>(i)] = std::max<uint64_t>(sizes[static_cast<size_t>(i)], off + n);
      // A sync that does not wait may answer 6: busy, left for later.
      int e = 0;
      if (k % 50 == 0) e = kvfs_fsync_commit(h_);
      if (k % 100 == 25) e = kvfs_sync(h_, 1);
      if (k % 100 == 75 && (e = kvfs_sync(h_, 0)) == Q_ENXIO) e = 0;
      if (e != 0) fail("sync after a write to " + name, e);
    }
    kvfs_put(vp);
  };

  auto namer = [&](int i) {
    std::deque<std::string> mine;
    auto& kept = named[static_cast<size_t>(i)];
    for (int k = 0; k < 400; k++) {
      char base[32];
      std::snprintf(base, sizeof base, "t%d-%04d", i, k);
      std::string name = base;
      std::string body;
      for (int r = 0; r < k % 7 + 1; r++) body += "file " + std::to_string(k) + " of namer " + std::to_string(i) + "\n";
      vnode* vp = nullptr;
      if (int e = kvfs_create(shared, name.c_str(), 0644, &vp); e != 0) return fail("create " + name, e);
      int e = kvfs_write(vp, 0, body.data(), body.size(), 0);
      kvfs_put(vp);
      if (e != 0) return fail("write " + name, e);
      if (k % 3 == 0) {
        if ((e = kvfs_rename(shared, name.c_str(), shared, (name + ".r").c_str())) != 0) {
          return fail("rename " + name, e);
        }
        name += ".r";
      }
      kept[name] = body;
      mine.push_back(name);
      if (k % 5 == 0) {
        if ((e = kvfs_remove(shared, mine.front().c_str())) != 0) return fail("remove " + mine.front(), e);
        kept.erase(mine.front());
        mine.pop_front();
      }
    }
  };

  std::vector<std::thread> threads;
  for (int i = 0; i < 4; i++) threads.emplace_back(writer, i);
  for (int i = 0; i < 4; i++) threads.emplace_back(namer, i);
  for (auto& t : threads) t.join();
  EXPECT_TRUE(errors.empty()) << ::testing::PrintToString(errors) << "\n" << kvfs_fatal_reason();
  EXPECT_EQ(0, kvfs_poisoned()) << kvfs_fatal_reason();

  auto read_back = [&](vnode* dvp, const std::string& name, const std::string& want) {
    vnode* vp = nullptr;
    ASSERT_EQ(0, kvfs_lookup(dvp, name.c_str(), &vp)) << name;
    kvfs_attr a{};
    EXPECT_EQ(0, kvfs_getattr(vp, &a));
    std::string got(a.size, '\0');
    uint64_t done = 0;
    EXPECT_EQ(0, kvfs_read(vp, 0, got.data(), got.size(), &done));
    kvfs_put(vp);
    EXPECT_EQ(want.size(), done) << name;
    EXPECT_TRUE(got == want) << name << " differs";
  };
  for (size_t i = 0; i < 4; i++) {
    read_back(root, "w" + std::to_string(i) + ".bin", written[i].substr(0, sizes[i]));
  }
  std::set<std::string> want_names;
  for (const auto& m : named) {
    for (const auto& [name, body] : m) {
      want_names.insert(name);
      read_back(shared, name, body);
    }
  }
  std::vector<std::string> listed;
  ASSERT_EQ(0, kvfs_readdir(shared, Collect, &listed));
  std::set<std::string> got_names(listed.begin(), listed.end());
  got_names.erase(".");
  got_names.erase("..");
  EXPECT_EQ(want_names, got_names);

  kvfs_put(shared);
  kvfs_put(root);
  ASSERT_EQ(0, kvfs_unmount(h_, 0));
  h_ = nullptr;
  std::unique_ptr<qm::blockdev::BlockDevice> file;
  ASSERT_EQ(0, qm::blockdev::OpenFile(img, {true, 0}, &file));
  const kvfs_host host = kshim_test::HostFor(file.get());
  std::string lines;
  EXPECT_EQ(0, Check(host, 'n', &lines)) << lines;
}

// Overwrites inside a file's initialized data hold its lock only shared, so
// four of them stamp the file's times at once, while fsync writes the times
// back, getattr reads them and reads stamp the access time, all under the
// same shared hold.  Afterwards the file reads back as written, and the times
// getattr shows are those the record got: after a remount getattr shows the
// same ones.
TEST_F(ConcurrentWritersTest, OverwritesStampTimesBesideWriteBackAndGetattr) {
  qm::testing::TempDir dir;
  const std::string img = qm::testing::ScratchImage("rich", dir);
  ASSERT_EQ(0, kvfs_mount(img.c_str(), 1, &h_));
  vnode* root = nullptr;
  ASSERT_EQ(0, kvfs_root(h_, &root));
  vnode* vp = nullptr;
  ASSERT_EQ(0, kvfs_create(root, "stamped.bin", 0644, &vp));
  constexpr size_t kSlice = 64 * 1024;
  std::string data(4 * kSlice, 'x');
  ASSERT_EQ(0, kvfs_write(vp, 0, data.data(), data.size(), 0));
  ASSERT_EQ(0, kvfs_fsync(vp));

  std::atomic<int> writers_left{4};
  std::mutex errors_lock;
  std::vector<std::string> errors;
  auto fail = [&](const std::string& what, int err) {
    std::lock_guard<std::mutex> g(errors_lock);
    errors.push_back(what + ": " + std::to_string(err));
  };
  auto writer = [&](int i) {
    std::mt19937 rng(static_cast<uint32_t>(i) + 7);
    const size_t lengths[] = {1, 100, 512, 4096};
    for (int k = 0; k < 400; k++) {
      const size_t n = lengths[rng() % 4];
      const size_t off = static_cast<size_t>(i) * kSlice + rng() % (kSlice - n);
      const std::string block(n, static_cast<char>('a' + rng() % 26));
      if (int e = kvfs_write(vp, off, block.data(), n, 0); e != 0) {
        fail("write", e);
        break;
      }
      std::memcpy(data.data() + off, block.data(), n);  // each writer owns its slice
    }
    writers_left--;
  };
  auto syncer = [&] {
    while (writers_left.load() > 0) {
      if (int e = kvfs_fsync(vp); e != 0) fail("fsync", e);
    }
  };
  auto looker = [&] {
    std::string buf(4096, '\0');
    while (writers_left.load() > 0) {
      kvfs_attr a{};
      if (int e = kvfs_getattr(vp, &a); e != 0) fail("getattr", e);
      uint64_t done = 0;
      if (int e = kvfs_read(vp, a.mtime.nsec % (4 * kSlice - buf.size()), buf.data(), buf.size(), &done); e != 0) {
        fail("read", e);
      }
    }
  };
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; i++) threads.emplace_back(writer, i);
  threads.emplace_back(syncer);
  threads.emplace_back(looker);
  for (auto& t : threads) t.join();
  EXPECT_TRUE(errors.empty()) << ::testing::PrintToString(errors);
  EXPECT_EQ(0, kvfs_poisoned()) << kvfs_fatal_reason();

  ASSERT_EQ(0, kvfs_fsync(vp));
  kvfs_attr before{};
  ASSERT_EQ(0, kvfs_getattr(vp, &before));
  std::string got(data.size(), '\0');
  uint64_t done = 0;
  ASSERT_EQ(0, kvfs_read(vp, 0, got.data(), got.size(), &done));
  EXPECT_EQ(data.size(), done);
  EXPECT_TRUE(got == data) << "the overwrites differ";
  kvfs_put(vp);
  kvfs_put(root);
  ASSERT_EQ(0, kvfs_unmount(h_, 0));
  h_ = nullptr;

  ASSERT_EQ(0, kvfs_mount(img.c_str(), 0, &h_));
  ASSERT_EQ(0, kvfs_namei(h_, "stamped.bin", &vp_));
  kvfs_attr after{};
  ASSERT_EQ(0, kvfs_getattr(vp_, &after));
  EXPECT_EQ(before.mtime.sec, after.mtime.sec);
  EXPECT_EQ(before.mtime.nsec, after.mtime.nsec);
  EXPECT_EQ(before.ctime.sec, after.ctime.sec);
  EXPECT_EQ(before.ctime.nsec, after.ctime.nsec);
}

// A record map waits for a record another thread has mapped without holding
// $MFT's runlist lock.  Seen as a lookup's 60 s wait for its directory, held
// by a create in the three-way cycle: a writer with its file's record mapped
// grows the file's attribute list into an extension record and waits for the
// MFT bitmap lock; the create holds that lock and waits for $MFT's runlist
// lock exclusively to grow $MFT; a sync mapping the writer's record held the
// runlist lock shared while it waited for the record.  Here the test thread
// plays the writer and the create at once: with the record mapped it takes
// the runlist lock exclusively while another thread's map of the record
// waits, which never succeeded before (the wait gave up at the limit).
class MftLockOrderTest : public KvfsRwFixture {
 protected:
  void TearDown() override {
    kvfs_set_wait_limit(60);
    KvfsRwFixture::TearDown();
  }
  // Runs `op` (`what`: a flag write, a rename), which maps $Volume's record
  // and then, through its attribute list, the extension record `holder`,
  // while the test holds that record's mutex: once `op` waits for it, another
  // map of $Volume's record comes to wait for that record (holding $MFT's
  // runlist lock shared), then a growth of $MFT queues for the lock
  // exclusively, and the test lets the extension go.  Every thread must end
  // with 0, the volume neither poisoned nor marked.  false (the failure
  // added, the volume let go) where the volume was poisoned.
  bool ExtensionMapBesideAQueuedGrowth(ntfs_volume* vol, ntfs_inode* holder, const char* what,
                                       const std::function<int()>& op);
};

TEST_F(MftLockOrderTest, ARecordMapWaitsForAMappedRecordWithoutHoldingTheMftRunlistLock) {
  qm::testing::TempDir dir;
  const std::string img = qm::testing::ScratchImage("rich", dir);
  ASSERT_EQ(0, kvfs_mount(img.c_str(), 1, &h_));
  vnode* root = nullptr;
  ASSERT_EQ(0, kvfs_root(h_, &root));
  ASSERT_EQ(0, kvfs_create(root, "mapped.bin", 0644, &vp_));
  kvfs_put(root);
  ntfs_inode* ni = NTFS_I(vp_);
  ntfs_volume* vol = ni->vol;
  ASSERT_GT(vol->mft_io_records_mask, 0) << "the image's $MFT buffers hold one record each";
  lck_rw_t* mft_runlist = vol->mft_ni->rl.lock;
  ASSERT_EQ(0, kvfs_set_wait_limit(5));

  ntfs_mft_record* m = nullptr;
  ASSERT_EQ(0, kshim_guard(Q_EIO, [&] { return ntfs_mft_record_map(ni, &m); }));
  int mapper_rc = -1;
  std::thread mapper([&] {
    mapper_rc = kshim_guard(Q_EIO, [&] {
      ntfs_mft_record* mine = nullptr;
      if (int err = ntfs_mft_record_map(ni, &mine); err != 0) return err;
      return ntfs_mft_record_unmap(ni);
    });
  });
  // The other map waits for the record (the mutex is marked waited for).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (ni->mrec_lock->state.load() != 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  ASSERT_EQ(2, ni->mrec_lock->state.load()) << "the second map never waited";
  const int rc = kshim_guard(Q_EIO, [&] {
    lck_rw_lock_exclusive(mft_runlist);
    lck_rw_unlock_exclusive(mft_runlist);
    return ntfs_mft_record_unmap(ni);
  });
  mapper.join();
  EXPECT_EQ(0, rc) << kvfs_fatal_reason();
  EXPECT_EQ(0, mapper_rc);
  EXPECT_EQ(0, kvfs_poisoned()) << kvfs_fatal_reason();
  EXPECT_GE(Tunable("mrec_waits_unlocked"), 1);
}

// A $MFT buffer read by a thread that holds $MFT's runlist lock shared (a
// record mapped, or copied out of its buffer, where the buffer is not in
// memory) is mapped to the device under that hold while a writer waits for
// the lock.  Seen as an untar's 60 s wait and its EIO: the dirty window's
// preallocation trim mapped a record with the runlist lock shared, the
// buffer's read took the lock shared again for its block mapping, and a
// create growing $MFT had come to wait for it exclusively in between, so the
// second take waited behind the writer and the writer for the first hold.
TEST_F(MftLockOrderTest, AnMftBufferReadUnderASharedHoldIsMappedWhileAWriterWaits) {
  qm::testing::TempDir dir;
  const std::string img = qm::testing::ScratchImage("rich", dir);
  ASSERT_EQ(0, kvfs_mount(img.c_str(), 1, &h_));
  ntfs_volume* vol = NTFS_MP(h_->mp);
  ntfs_inode* mft = vol->mft_ni;
  lck_rw_t* runlist = mft->rl.lock;
  ASSERT_EQ(0, kvfs_sync(h_, 1));
  ASSERT_EQ(0, buf_invalidateblks(mft->vn, 0, 0, 0)) << "no $MFT buffer stays in memory";
  ASSERT_EQ(0, kvfs_set_wait_limit(5));
  const int64_t buffer = 16 & ~vol->mft_io_records_mask;
  buf_t cached = buf_getblk(mft->vn, buffer, static_cast<int>(vol->mft_io_size), 0, 0, BLK_META | BLK_ONLYVALID);
  if (cached != nullptr) buf_brelse(cached);
  ASSERT_EQ(nullptr, cached) << "the buffer is read from the device, through its block mapping";
  std::thread writer;
  const int rc = kshim_guard(Q_EIO, [&] {
    if (int err = vnode_get(mft->vn); err != 0) return err;
    lck_rw_lock_shared(runlist);
    writer = std::thread([&] {
      kshim_guard(Q_EIO, [&] {
        lck_rw_lock_exclusive(runlist);
        lck_rw_unlock_exclusive(runlist);
        return 0;
      });
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::string counts;
    while (counts.find("1 writers waiting") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
      char text[128] = {};
      size_t used = 0;
      kshim_rw_counts_append(runlist, text, sizeof text, &used);
      counts = text;
    }
    EXPECT_NE(std::string::npos, counts.find("1 writers waiting")) << "the writer never waited: " << counts;
    buf_t bp = nullptr;
    const int err = buf_meta_bread(mft->vn, buffer, static_cast<int>(vol->mft_io_size), nullptr, &bp);
    if (bp != nullptr) buf_brelse(bp);
    lck_rw_unlock_shared(runlist);
    vnode_put(mft->vn);
    return err;
  });
  writer.join();
  EXPECT_EQ(0, rc) << kvfs_fatal_reason();
  EXPECT_EQ(0, kvfs_poisoned()) << kvfs_fatal_reason();
}

// Whether `lock` is held `how` ("shared", "exclusive") by thread `tid`,
// which waits for a busy buffer meanwhile (the lock-owner tables).
bool HeldWhileWaitingForABuffer(lck_rw_t* lock, const char* how, long tid) {
  char text[1024] = {};
  kshim_lock_holders(lock, text, sizeof text);
  const std::string s = text;
  const size_t at = s.find(std::string("held ") + how + " by thread " + std::to_string(tid) + " from ");
  if (at == std::string::npos) return false;
  const size_t wait = s.find(", which waits for busy buffer ", at);
  return wait != std::string::npos && wait < s.find("; ", at);
}

// Spins (yielding) until `done` answers true or a minute has passed: whether it did.
template <typename Pred>
bool Eventually(Pred done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

// A record's unmap whose changed copy must go back into a $MFT buffer that
// was evicted since the map reads the buffer again with the buffer busy;
// that read never waits for $MFT's runlist lock, which a thread may hold
// while it waits for the same buffer.  Two such threads: a record write
// (ntfs_mft_record_write) holding the lock shared while a growth of $MFT
// waits for it exclusively (the unmap's shared take waits behind the
// growth: writer preference), and a growth holding the lock exclusively
// that reads the buffer (record 0's sizes, a record it formats).  The test
// stops the unmap's read in $MFT's strategy (its size lock held) with the
// buffer busy, lets the other threads come to wait for the buffer, then
// lets the read go on.  Before, the read's block mapping took the lock and
// the threads waited for each other until the wait limit poisoned the
// volume.  Where the buffer's device block is not known, the unmap takes the
// lock shared before the buffer, and the write and the growth wait for it
// in turn.  The change made in the copy reaches the disk.
TEST_F(MftLockOrderTest, AnUnmapRereadingAnEvictedBufferNeverWaitsForTheMftRunlistLock) {
  struct Case {
    const char* what;
    bool growth_holds;  // the growth holds the lock and reads the buffer; else a record write holds it
    bool block_known;   // where the buffer lies was noted by the map (else the unmap takes the lock first)
  };
  const Case cases[] = {
      {"a record write holds the lock shared and a growth waits for it", false, true},
      {"a growth holds the lock exclusively and reads the buffer", true, true},
      {"the same write and growth, the buffer's device block not known", false, false},
  };
  // The last access time the unmap's copy carries to the disk: 2001-09-09.
  constexpr int64_t kAccessed = 1000000000;
  constexpr uint64_t kAccessedNtfs = (kAccessed + 11644473600ull) * 10000000ull;
  HoldIdleTimer();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    qm::testing::TempDir dir;
    const std::string img = qm::testing::ScratchImage("rich", dir);
    ASSERT_EQ(0, kvfs_mount(img.c_str(), 1, &h_));
    ntfs_volume* vol = NTFS_MP(h_->mp);
    ASSERT_GT(vol->mft_io_records_mask, 0) << "the image's $MFT buffers hold one record each";
    ntfs_inode* mft = vol->mft_ni;
    lck_rw_t* runlist = mft->rl.lock;
    const auto buffer_of = [&](const ntfs_inode* ni) { return static_cast<daddr64_t>(ni->mft_no) & ~vol->mft_io_records_mask; };
    // Two new files whose records share a $MFT buffer.
    vnode* root = nullptr;
    ASSERT_EQ(0, kvfs_root(h_, &root));
    std::vector<vnode*> files;
    ntfs_inode* unmapped = nullptr;
    ntfs_inode* written = nullptr;
    for (int i = 0; i < 8 && written == nullptr; i++) {
      vnode* vp = nullptr;
      ASSERT_EQ(0, kvfs_create(root, ("f" + std::to_string(i)).c_str(), 0644, &vp));
      files.push_back(vp);
      for (vnode* other : files) {
        if (other != vp && buffer_of(NTFS_I(other)) == buffer_of(NTFS_I(vp))) {
          unmapped = NTFS_I(other);
          written = NTFS_I(vp);
        }
      }
    }
    kvfs_put(root);
    ASSERT_NE(nullptr, written) << "no two new records in one $MFT buffer";
    const std::string name = "f" + std::to_string(std::find(files.begin(), files.end(), unmapped->vn) - files.begin());
    const daddr64_t buffer = buffer_of(unmapped);
    const int size = static_cast<int>(vol->mft_io_size);
    ASSERT_EQ(0, kvfs_sync(h_, 1));
    ntfs_mft_ra_pause(vol);  // no read-ahead thread reads beside the unmap
    ASSERT_EQ(0, kvfs_set_wait_limit(3));

    std::promise<void> mapped, go;
    std::shared_future<void> go_now = go.get_future().share();
    int unmap_rc = -1;
    std::thread unmapper([&] {
      unmap_rc = kshim_guard(Q_EIO, [&] {
        ntfs_mft_record* m = nullptr;
        int err = ntfs_mft_record_map(unmapped, &m);
        if (err == 0) {
          ntfs_attr_cursor ctx;
          ntfs_attr_cursor_init(&ctx, unmapped, m);
          err = ntfs_attr_lookup(AT_STANDARD_INFORMATION, AT_NO_NAME, 0, 0, nullptr, 0, &ctx);
          if (err == 0) {
            ntfs_put_le64(reinterpret_cast<uint8_t*>(ctx.a) + ctx.a->resident.value_offset + 24, kAccessedNtfs);
            NInoSet(unmapped, NInoRecordDirty);
          }
          if (!c.block_known) unmapped->mrec_block = 0;
          ntfs_attr_cursor_release(&ctx);
        }
        mapped.set_value();
        go_now.wait();
        const int unmapped_rc = m != nullptr ? ntfs_mft_record_unmap(unmapped) : 0;
        return err != 0 ? err : unmapped_rc;
      });
    });
    mapped.get_future().wait();
    // The buffer leaves the cache (it is clean: its records were written).
    kvfs_buf_give_back();
    buf_t cached = nullptr;
    const int probe = kshim_buf_getblk_nowait(mft->vn, buffer, size, BLK_META | BLK_ONLYVALID, &cached);
    if (cached != nullptr) buf_brelse(cached);
    const bool evicted = probe == 0 && cached == nullptr;
    // The unmap's read stops in the strategy with the buffer busy.
    lck_spin_lock(mft->size_lock);
    go.set_value();
    const bool busy = evicted && Eventually([&] {
      buf_t bp = nullptr;
      return kshim_buf_getblk_nowait(mft->vn, buffer, size, BLK_META | BLK_ONLYVALID, &bp) == Q_EBUSY;
    });
    std::atomic<long> holder{0};
    int holder_rc = -1, waiter_rc = -1;
    std::thread other, growth;
    bool waiting = false;
    if (!c.growth_holds) {
      other = std::thread([&] {
        holder = kshim_thread_number();
        holder_rc = kshim_guard(Q_EIO, [&] { return ntfs_mft_record_write(written, false); });
      });
      waiting = busy && Eventually([&] { return holder != 0 && HeldWhileWaitingForABuffer(runlist, "shared", holder); });
      growth = std::thread([&] {
        waiter_rc = kshim_guard(Q_EIO, [&] {
          lck_rw_lock_exclusive(runlist);
          lck_rw_unlock_exclusive(runlist);
          return 0;
        });
      });
      waiting = waiting && Eventually([&] {
        char counts[128] = {};
        size_t used = 0;
        kshim_rw_counts_append(runlist, counts, sizeof counts, &used);
        return std::string(counts).find("1 writers waiting") != std::string::npos;
      });
    } else {
      waiter_rc = 0;
      other = std::thread([&] {
        holder = kshim_thread_number();
        holder_rc = kshim_guard(Q_EIO, [&] {
          lck_rw_lock_exclusive(runlist);
          buf_t bp = nullptr;
          const int err = ntfs_mft_buffer_read(vol, mft, buffer, vol->mft_io_size, &bp, false);
          if (bp != nullptr) buf_brelse(bp);
          lck_rw_unlock_exclusive(runlist);
          return err;
        });
      });
      waiting = busy && Eventually([&] { return holder != 0 && HeldWhileWaitingForABuffer(runlist, "exclusive", holder); });
    }
    lck_spin_unlock(mft->size_lock);
    unmapper.join();
    other.join();
    if (growth.joinable()) growth.join();
    kvfs_set_wait_limit(60);
    ntfs_mft_ra_resume(vol);
    for (vnode* vp : files) kvfs_put(vp);
    EXPECT_TRUE(evicted) << "the buffer stayed in memory";
    EXPECT_TRUE(busy) << "the unmap never read the buffer";
    EXPECT_TRUE(waiting) << "the other threads never came to wait";
    EXPECT_EQ(0, unmap_rc) << kvfs_fatal_reason();
    EXPECT_EQ(0, holder_rc) << kvfs_fatal_reason();
    EXPECT_EQ(0, waiter_rc) << kvfs_fatal_reason();
    if (kvfs_poisoned() != 0) {
      ADD_FAILURE() << "poisoned: " << kvfs_fatal_reason();
      UnmountAfterCut();
      return;
    }
    EXPECT_FALSE(NVolErrors(vol));
    ASSERT_EQ(0, kvfs_unmount(h_, 0));
    h_ = nullptr;
    // The change made in the copy is on the disk.
    ASSERT_EQ(0, kvfs_mount(img.c_str(), 1, &h_));
    vnode* vp = nullptr;
    ASSERT_EQ(0, kvfs_namei(h_, name.c_str(), &vp));
    kvfs_attr a{};
    EXPECT_EQ(0, kvfs_getattr(vp, &a));
    kvfs_put(vp);
    EXPECT_EQ(kAccessed, a.atime.sec);
    ASSERT_EQ(0, kvfs_unmount(h_, 0));
    h_ = nullptr;
    std::unique_ptr<qm::blockdev::BlockDevice> file;
    ASSERT_EQ(0, qm::blockdev::OpenFile(img, {true, 0}, &file));
    const kvfs_host host = kshim_test::HostFor(file.get());
    std::string lines;
    EXPECT_EQ(0, Check(host, 'n', &lines)) << lines;
  }
}

// Gives $Volume of the mounted `h` an attribute list and moves its
// attribute of `type` ($VOLUME_INFORMATION unless told) into an extension
// record (*holder), syncs the volume and clears the dirty bit.
void MoveVolumeInformationOut(kvfs* h, ntfs_inode** holder, uint32_t type = AT_VOLUME_INFORMATION) {
  ntfs_volume* vol = NTFS_MP(h->mp);
  ntfs_inode* vni = vol->vol_ni;
  ASSERT_NE(nullptr, vni);
  const int built = kshim_guard(Q_EIO, [&] {
    lck_rw_lock_exclusive(vni->lock);
    ntfs_mft_record* m = nullptr;
    int err = ntfs_mft_record_map(vni, &m);
    if (err == 0) {
      err = NIno(vni, NInoAttrList) ? 0 : ntfs_attr_list_add(vni, m, nullptr);
      ntfs_attr_cursor ctx;
      ntfs_attr_cursor_init(&ctx, vni, m);
      if (err == 0) err = ntfs_attr_lookup(type, AT_NO_NAME, 0, 0, nullptr, 0, &ctx);
      if (err == 0 && ctx.ni == vni) {
        lck_rw_lock_shared(vni->attr_list_lock);
        err = ntfs_attr_record_move(&ctx);
        lck_rw_unlock_shared(vni->attr_list_lock);
      }
      if (err == 0) *holder = ctx.ni;
      ntfs_attr_cursor_release(&ctx);
      ntfs_mft_record_unmap(vni);
    }
    lck_rw_unlock_exclusive(vni->lock);
    return err;
  });
  ASSERT_EQ(0, built) << kvfs_fatal_reason();
  ASSERT_NE(vni, *holder) << "the attribute stayed in $Volume's base record";
  ASSERT_EQ(0, kvfs_sync(h, 1));
  ASSERT_EQ(0, kshim_guard(Q_EIO, [&] {
    return ntfs_volume_flags_write(vol, static_cast<uint16_t>(vol->vol_flags & ~VOLUME_IS_DIRTY), true);
  }));
  ASSERT_FALSE(vol->vol_flags & VOLUME_IS_DIRTY);
}

// $Volume's flags written where its $VOLUME_INFORMATION lies in an extension
// record (its attribute list names one): the lookup maps that record with
// $Volume's record mapped.  The dirty bit's write for the journal's log
// thread (ntfs_dirty_now_nowait) holds $MFT's runlist lock exclusively
// from before the map: its lookup maps the extension record under that
// hold, and its waited write is the write of the record that holds the
// flags.  Before, the extension's map took the lock shared again in the
// same thread (a fatal "held exclusive by caller", the volume poisoned);
// the ordinary flag write maps it with no lock held and is the case beside
// it.  Each case clears the bit first, then sets it and finds the changed
// record written (its buffer not left for a later flush); the volume
// mounts again with $Volume's list.
TEST_F(MftLockOrderTest, VolumeFlagsInAnExtensionRecordAreWrittenUnderTheMftRunlistLock) {
  struct Case {
    const char* what;
    bool under_lock;  // ntfs_dirty_now_nowait; else ntfs_volume_flags_write
  };
  const Case cases[] = {
      {"the dirty bit written holding $MFT's runlist lock exclusively", true},
      {"the flags written with no lock held", false},
  };
  HoldIdleTimer();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    qm::testing::TempDir dir;
    const std::string img = qm::testing::ScratchImage("rich", dir);
    ASSERT_EQ(0, kvfs_mount(img.c_str(), 1, &h_));
    ntfs_volume* vol = NTFS_MP(h_->mp);
    ntfs_inode* holder = nullptr;
    ASSERT_NO_FATAL_FAILURE(MoveVolumeInformationOut(h_, &holder));
    ASSERT_EQ(0, kvfs_set_wait_limit(3));
    const int rc = kshim_guard(Q_EIO, [&] {
      return c.under_lock ? ntfs_dirty_now_nowait(vol)
                          : ntfs_volume_flags_write(vol, static_cast<uint16_t>(vol->vol_flags | VOLUME_IS_DIRTY), true);
    });
    kvfs_set_wait_limit(60);
    EXPECT_EQ(0, rc) << kvfs_fatal_reason();
    if (kvfs_poisoned() != 0) {
      ADD_FAILURE() << "poisoned: " << kvfs_fatal_reason();
      UnmountAfterCut();
      return;
    }
    EXPECT_TRUE(vol->vol_flags & VOLUME_IS_DIRTY);
    const daddr64_t buffer = static_cast<daddr64_t>(holder->mft_no) & ~vol->mft_io_records_mask;
    buf_t bp = buf_getblk(vol->mft_ni->vn, buffer, static_cast<int>(vol->mft_io_size), 0, 0, BLK_META | BLK_ONLYVALID);
    const bool delayed = bp != nullptr && (buf_flags(bp) & B_DELWRI) != 0;
    if (bp != nullptr) buf_brelse(bp);
    EXPECT_FALSE(delayed) << "the record holding the flags was left for a later flush";
    EXPECT_FALSE(NVolErrors(vol));
    ASSERT_EQ(0, kvfs_unmount(h_, 0));
    h_ = nullptr;
    ASSERT_EQ(0, kvfs_mount(img.c_str(), 0, &h_));
    EXPECT_TRUE(NIno(NTFS_MP(h_->mp)->vol_ni, NInoAttrList));
    ASSERT_EQ(0, kvfs_unmount(h_, 0));
    h_ = nullptr;
  }
}

// A flag write with $Volume's record mapped whose lookup maps the extension
// record holding $VOLUME_INFORMATION while a growth of $MFT is queued for
// $MFT's runlist lock exclusively, and another map of $Volume's record waits
// for it holding the lock shared (a mapper of $Volume waits for its record
// with the lock held, for the dirty bit's write under the lock).  The test
// holds the extension record's mutex, so that the flag write stops at its
// map with $Volume's record mapped; then the other map and the growth come
// to wait, and the test lets the extension go.  Before, the flag write took
// the lock shared again for the extension's map, behind the queued growth,
// which waited for the other map's hold, which waited for $Volume's record:
// the wait limit poisoned the volume.  Now the flag write holds the lock
// shared from before $Volume's record, as that other map does, and maps the
// extension under that hold.
TEST_F(MftLockOrderTest, AFlagWriteWithVolumesRecordMappedMapsItsExtensionUnderTheHoldItTookFirst) {
  HoldIdleTimer();
  qm::testing::TempDir dir;
  const std::string img = qm::testing::ScratchImage("rich", dir);
  ASSERT_EQ(0, kvfs_mount(img.c_str(), 1, &h_));
  ntfs_volume* vol = NTFS_MP(h_->mp);
  ASSERT_GT(vol->mft_io_records_mask, 0) << "the image's $MFT buffers hold one record each";
  ntfs_inode* holder = nullptr;
  ASSERT_NO_FATAL_FAILURE(MoveVolumeInformationOut(h_, &holder));
  if (!ExtensionMapBesideAQueuedGrowth(vol, holder, "the flag write", [&] {
        return ntfs_volume_flags_write(vol, static_cast<uint16_t>(vol->vol_flags | VOLUME_IS_DIRTY), true);
      })) {
    return;
  }
  EXPECT_TRUE(vol->vol_flags & VOLUME_IS_DIRTY);
}

bool MftLockOrderTest::ExtensionMapBesideAQueuedGrowth(ntfs_volume* vol, ntfs_inode* holder, const char* what,
                                                       const std::function<int()>& op) {
  ntfs_inode* vni = vol->vol_ni;
  lck_rw_t* runlist = vol->mft_ni->rl.lock;
  EXPECT_EQ(0, kvfs_set_wait_limit(3));
  int op_rc = -1, map_rc = -1, growth_rc = -1;
  std::thread actor, mapper, growth;
  lck_mtx_lock(holder->mrec_lock);
  actor = std::thread([&] { op_rc = kshim_guard(Q_EIO, op); });
  const bool actor_waits = Eventually([&] { return holder->mrec_lock->state.load() == 2; });
  mapper = std::thread([&] {
    map_rc = kshim_guard(Q_EIO, [&] {
      ntfs_mft_record* m = nullptr;
      if (int err = ntfs_mft_record_map(vni, &m); err != 0) return err;
      return ntfs_mft_record_unmap(vni);
    });
  });
  const bool mapper_waits = actor_waits && Eventually([&] { return vni->mrec_lock->state.load() == 2; });
  growth = std::thread([&] {
    growth_rc = kshim_guard(Q_EIO, [&] {
      lck_rw_lock_exclusive(runlist);
      lck_rw_unlock_exclusive(runlist);
      return 0;
    });
  });
  const bool growth_waits = mapper_waits && Eventually([&] {
    char counts[128] = {};
    size_t used = 0;
    kshim_rw_counts_append(runlist, counts, sizeof counts, &used);
    return std::string(counts).find("1 writers waiting") != std::string::npos;
  });
  lck_mtx_unlock(holder->mrec_lock);
  actor.join();
  mapper.join();
  growth.join();
  kvfs_set_wait_limit(60);
  EXPECT_TRUE(actor_waits) << what << " never came to the extension record";
  EXPECT_TRUE(mapper_waits) << "the other map never waited for $Volume's record";
  EXPECT_TRUE(growth_waits) << "the growth never waited for the lock";
  EXPECT_EQ(0, op_rc) << what << ": " << kvfs_fatal_reason();
  EXPECT_EQ(0, map_rc) << kvfs_fatal_reason();
  EXPECT_EQ(0, growth_rc) << kvfs_fatal_reason();
  if (kvfs_poisoned() != 0) {
    ADD_FAILURE() << "poisoned: " << kvfs_fatal_reason();
    UnmountAfterCut();
    return false;
  }
  EXPECT_FALSE(NVolErrors(vol));
  return true;
}

// The volume's name set through the mount, and read back.
int RenameVolume(mount_t mp, std::string name) {
  vfs_attr fsa{};
  fsa.f_active = VFSATTR_f_vol_name;
  fsa.f_vol_name = name.data();
  return ntfs_vfsops.vfs_setattr(mp, &fsa, nullptr);
}

std::string VolumeName(mount_t mp) {
  std::vector<char> name(1024, '\0');
  vfs_attr fsa{};
  fsa.f_active = VFSATTR_f_vol_name;
  fsa.f_vol_name = name.data();
  EXPECT_EQ(0, ntfs_vfsops.vfs_getattr(mp, &fsa, nullptr));
  return name.data();
}

// The name ntfs-3g's ntfsinfo reads from the unmounted image.
std::string VolumeNameSeenByNtfsinfo(const std::string& img) {
  auto info = qm::testing::RunCommand({"ntfsinfo", "-m", img});
  EXPECT_EQ(0, info.exit_code) << info.err;
  const std::string key = "\tVolume Name: ";
  const size_t at = info.out.find(key);
  if (at == std::string::npos) return "<none>";
  return info.out.substr(at + key.size(), info.out.find('\n', at) - at - key.size());
}

// The rename's look-up of $VOLUME_NAME where $Volume's attribute list puts
// it into an extension record, with $Volume's record mapped, while a growth
// of $MFT is queued for $MFT's runlist lock exclusively and another map of
// $Volume's record waits for it holding the lock shared (as a flag write
// does).  The test holds the extension record's mutex, so that the rename
// stops at its map with $Volume's record mapped; then the other map and the
// growth come to wait, and the test lets the extension go.  Before, the
// rename took the lock shared for the extension's map, behind the queued
// growth, which waited for the other map's hold, which waited for
// $Volume's record: the wait limit poisoned the volume.  Now the rename
// holds the lock shared from before $Volume's record and maps the
// extension under that hold.  The new name reads back after the unmount
// (ntfsinfo, and our driver mounted again).
TEST_F(MftLockOrderTest, ARenameWithVolumesRecordMappedMapsTheNamesExtensionUnderTheHoldItTookFirst) {
  HoldIdleTimer();
  qm::testing::TempDir dir;
  const std::string img = qm::testing::ScratchImage("rich", dir);
  ASSERT_EQ(0, kvfs_mount(img.c_str(), 1, &h_));
  ntfs_volume* vol = NTFS_MP(h_->mp);
  ASSERT_GT(vol->mft_io_records_mask, 0) << "the image's $MFT buffers hold one record each";
  ASSERT_EQ(0, RenameVolume(h_->mp, "Before the list"));
  ntfs_inode* holder = nullptr;
  ASSERT_NO_FATAL_FAILURE(MoveVolumeInformationOut(h_, &holder, AT_VOLUME_NAME));
  if (!ExtensionMapBesideAQueuedGrowth(vol, holder, "the rename", [&] { return RenameVolume(h_->mp, "Renamed"); })) {
    return;
  }
  ASSERT_EQ(0, kvfs_unmount(h_, 0));
  h_ = nullptr;
  EXPECT_EQ("Renamed", VolumeNameSeenByNtfsinfo(img));
  ASSERT_EQ(0, kvfs_mount(img.c_str(), 0, &h_));
  EXPECT_EQ("Renamed", VolumeName(h_->mp));
  ASSERT_EQ(0, kvfs_unmount(h_, 0));
  h_ = nullptr;
}

// Renames of a volume whose $Volume has an attribute list, each on a mount of
// its own: the name is changed in the record that holds it (no record is
// allocated or freed with $Volume's record mapped, no list entry edited),
// and reads back after the unmount (ntfsinfo, and our driver mounted
// again); a name that would need a new attribute record (none there) is
// refused with ENOSPC and the volume keeps its name.  Before, the last case
// inserted the record and an attribute list entry with $Volume's record
// mapped and no hold of $MFT's runlist lock (a growth or the new entry's
// record taken behind a queued growth, as above).
TEST_F(MftLockOrderTest, RenamesOfAVolumeWithAListChangeTheNameWhereItIsOrRefuseIt) {
  struct Case {
    const char* what;
    bool named;         // $Volume has a $VOLUME_NAME (in an extension record)
    std::string name;   // asked for
    int err;            // the rename's answer
    std::string shown;  // the name after the unmount
  };
  const std::string longest(128, 'n');
  const Case cases[] = {
      {"longer, in the extension record", true, "A rather longer volume name", 0, "A rather longer volume name"},
      {"the longest, in the extension record", true, longest, 0, longest},
      {"empty: a zero-length name stays", true, "", 0, ""},
      {"no $VOLUME_NAME to change", false, "Named", Q_ENOSPC, ""},
  };
  HoldIdleTimer();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    qm::testing::TempDir dir;
    const std::string img = qm::testing::ScratchImage("rich", dir);
    ASSERT_EQ(0, kvfs_mount(img.c_str(), 1, &h_));
    ASSERT_EQ(0, RenameVolume(h_->mp, c.named ? "Short" : ""));
    ntfs_inode* holder = nullptr;
    ASSERT_NO_FATAL_FAILURE(MoveVolumeInformationOut(h_, &holder, c.named ? AT_VOLUME_NAME : AT_VOLUME_INFORMATION));
    testing::internal::CaptureStderr();
    EXPECT_EQ(c.err, kshim_guard(Q_EIO, [&] { return RenameVolume(h_->mp, c.name); })) << kvfs_fatal_reason();
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(c.err == Q_ENOSPC, log.find("No room for the new volume name") != std::string::npos) << log;
    ASSERT_EQ(0, kvfs_poisoned()) << kvfs_fatal_reason();
    EXPECT_FALSE(NVolErrors(NTFS_MP(h_->mp)));
    EXPECT_EQ(c.shown, VolumeName(h_->mp));
    ASSERT_EQ(0, kvfs_unmount(h_, 0));
    h_ = nullptr;
    EXPECT_EQ(c.shown, VolumeNameSeenByNtfsinfo(img));
    ASSERT_EQ(0, kvfs_mount(img.c_str(), 0, &h_));
    EXPECT_EQ(c.shown, VolumeName(h_->mp));
    EXPECT_TRUE(NIno(NTFS_MP(h_->mp)->vol_ni, NInoAttrList));
    ASSERT_EQ(0, kvfs_unmount(h_, 0));
    h_ = nullptr;
  }
}

}  // namespace
