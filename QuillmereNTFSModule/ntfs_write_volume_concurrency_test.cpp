// The read-write volume driven by eight threads at once, as the framework's
// threads would, with the work run on the calling threads (no lanes, as a
// release build does) and on the sixteen lanes: four threads write files of
// their own at random offsets and sync now and then, four create, write,
// rename, remove and reclaim items in one directory, and one reads the
// image's own files while only one quiet file may keep its vnode (the
// others let theirs go, the layer recycles them, and the next read takes the
// file again by its number).  Afterwards every file
// reads back as written, the directory lists exactly the names kept, the
// volume is not poisoned, and after deactivation the checker finds the
// image consistent.  Also run under ThreadSanitizer.

#include <algorithm>
#include <cstdio>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "QuillmereNTFSModule/ntfs_write_volume.h"
#include "QuillmereNTFSModule/testing/volume_fixture.h"
#include "QuillmereNTFSModule/testing/watch_env.h"
#include "kvfs/kshim_fatal.h"
#include "kvfs/kpi/ubc.h"
#include "kvfs/kshim_test_device.h"
#include "kvfs/kshim_testing.h"
#include "kvfs/kvfs_host.h"
#include "platform/blockdev/blockdev.h"
#include "platform/errno/qerrno.h"
#include "tests/support/test_support.h"

namespace qm::module {
namespace {

using fakes::Call;
using fskit::ItemPtr;

// Offsets are drawn below this minus 65536, the longest block, so no write ends past it: the
// highest offset is 458751, and 458751 + 65536 = 524287. A writer's file is as long as its
// furthest write, not this size.
constexpr size_t kFileSize = 512 * 1024;

// The parameter is the lane count. The helpers turn each reply-style request into a returned
// result and only read the fixture's fields, so the test's threads may call them side by side once
// SetUp is done.
class WriteVolumeConcurrencyTest : public ::testing::TestWithParam<int64_t> {
 protected:
  void SetUp() override {
    env_ = std::make_unique<fakes::WatchEnv>();
    image_ = qm::testing::ScratchImage("plain", dir_);
    fskit::FileBlockDeviceResource::Options o;
    o.writable = true;
    auto dev = fskit::FileBlockDeviceResource::Open(image_, o);
    ASSERT_TRUE(dev.ok());
    // If the activation below fails, SetUp stops with vol_ inactive and budget_ still 0, and
    // TearDown skips both the deactivation and the budget.
    vol_ = NTFSWriteVolume::Create(dev.value(), "Plain", fskit::Uuid::Random(), std::make_shared<NTFSCounters>());
    auto root = Call<ItemPtr>([&](fskit::Reply<ItemPtr> reply) {
      vol_->activate(fskit::TaskOptions{{"-o", "rw"}}, reply);
    });
    ASSERT_TRUE(root.ok()) << root.error().description();
    root_ = root.value();
    vol_->setLaneCount(GetParam());
    // A page cache of 1 MiB: the writes pass its write-behind mark again
    // and again, so its syncs run beside the writers and namers.
    uint64_t u[4] = {};
    // The budget call takes no volume, so the value found here is kept for TearDown to put back;
    // otherwise the small cache would stay in force for the tests that follow in this process.
    kvfs_ubc_stats(u);
    budget_ = u[2];
    kvfs_set_ubc_budget(1 << 20);
  }
  void TearDown() override {
    // The test deactivates the volume itself before the checker runs; this is for a test that an
    // assertion ended early. The volume is dropped before the environment it was made under.
    if (vol_ && vol_->isActive()) Deactivate();
    vol_.reset();
    env_.reset();
    if (budget_ != 0) kvfs_set_ubc_budget(budget_);
  }
  void Deactivate() {
    auto r = Call<void>([&](fskit::Reply<void> reply) { vol_->deactivate(fskit::DeactivateOptions::kNone, reply); });
    EXPECT_TRUE(r.ok());
  }

  fskit::Result<fskit::CreateResult> Create(const ItemPtr& dir, const std::string& name,
                                            fskit::ItemType type = fskit::ItemType::kFile) {
    return Call<fskit::CreateResult>([&](fskit::Reply<fskit::CreateResult> reply) {
      vol_->createItem(fskit::FileName(name), type, dir, fskit::SetAttributesRequest{}, fskit::OperationContext{},
                       reply);
    });
  }
  fskit::Result<fskit::LookupResult> Lookup(const ItemPtr& dir, const std::string& name) {
    return Call<fskit::LookupResult>([&](fskit::Reply<fskit::LookupResult> reply) {
      vol_->lookupItem(fskit::FileName(name), dir, fskit::OperationContext{}, reply);
    });
  }
  // The count of bytes written is not passed on, so a short write that reports success shows only
  // when the contents are compared at the end.
  fskit::Status Write(const ItemPtr& item, int64_t offset, const std::string& data) {
    auto r = Call<fskit::WriteResult>([&](fskit::Reply<fskit::WriteResult> reply) {
      vol_->write(std::vector<uint8_t>(data.begin(), data.end()), item, offset, reply);
    });
    if (!r.ok()) return r.error();
    return {};
  }
  // The same directory is given as source and destination, so the item changes only its name.
  fskit::Status Rename(const ItemPtr& item, const ItemPtr& dir, const std::string& from, const std::string& to) {
    auto r = Call<fskit::FileName>([&](fskit::Reply<fskit::FileName> reply) {
      vol_->renameItem(item, dir, fskit::FileName(from), fskit::FileName(to), dir, nullptr,
                       fskit::OperationContext{}, reply);
    });
    if (!r.ok()) return r.error();
    return {};
  }
  fskit::Status Remove(const ItemPtr& item, const ItemPtr& dir, const std::string& name) {
    return Call<void>([&](fskit::Reply<void> reply) {
      vol_->removeItem(item, fskit::FileName(name), dir, fskit::OperationContext{}, reply);
    });
  }
  // A reclaimed item answers ESTALE from then on, so whoever needs the file again must look it up
  // for a new item.
  fskit::Status Reclaim(const ItemPtr& item) {
    return Call<void>([&](fskit::Reply<void> reply) { vol_->reclaimItem(item, reply); });
  }
  fskit::Status Sync() {
    return Call<void>([&](fskit::Reply<void> reply) { vol_->synchronize(fskit::SyncFlags::kWait, reply); });
  }
  // Looks the name up afresh on each call, so it works after the caller's own item was reclaimed,
  // and takes the buffer's size from the attributes that lookup returned. A failed lookup is
  // recorded and gives "<missing>", a failed read gives an empty string; neither stops the calling
  // thread.
  std::string ReadAll(const ItemPtr& dir, const std::string& name) {
    auto item = Lookup(dir, name);
    EXPECT_TRUE(item.ok()) << name;
    if (!item.ok()) return "<missing>";
    std::string buf(item.value().attributes.size, '\0');
    auto r = Call<fskit::ReadResult>([&](fskit::Reply<fskit::ReadResult> reply) {
      vol_->read(item.value().item, 0, static_cast<int64_t>(buf.size()), fskit::MutableBuffer{buf.data(), buf.size()},
                 reply);
    });
    EXPECT_TRUE(r.ok()) << name;
    return buf.substr(0, r.ok() ? r.value().bytesRead : 0);
  }
  // The names in `dir`.  A directory that changes between two pages of its
  // listing answers the framework's invalid cookie for the second one; a
  // client then lists it again from the start, and so does this.
  std::set<std::string> Names(const ItemPtr& dir) {
    for (int attempt = 0; attempt < 100; attempt++) {
      std::set<std::string> names;
      uint64_t cookie = 0, verifier = 0;
      bool changed = false;
      for (;;) {
        fskit::VectorEntryPacker p;
        auto r = Call<uint64_t>([&](fskit::Reply<uint64_t> reply) {
          vol_->enumerateDirectory(dir, cookie, verifier, nullptr, p, fskit::OperationContext{}, reply);
        });
        // Only this error means that the directory changed between pages. Another error is
        // recorded as a failure below and ends the listing with the names gathered so far.
        if (!r.ok() && r.error().isFSKit(fskit::kErrorInvalidDirectoryCookie)) {
          changed = true;
          break;
        }
        EXPECT_TRUE(r.ok()) << r.error().description();
        if (!r.ok() || p.entries.empty()) break;
        // The verifier and the last entry's cookie go into the next call: the cookie says where to
        // go on, and the verifier lets the volume notice a change since this page. Both start at
        // 0, which asks for a listing from the beginning.
        verifier = r.value();
        for (const auto& e : p.entries) names.insert(e.name.bytes());
        cookie = p.entries.back().nextCookie;
      }
      // The break above left only the page loop. The next attempt starts with an empty set, so a
      // name removed in the meantime is not carried over from the abandoned listing.
      if (changed) continue;
      // A listing asked for without attributes includes the two dot entries; callers count and
      // compare real names only.
      names.erase(".");
      names.erase("..");
      return names;
    }
    ADD_FAILURE() << "the directory changed during each of 100 listings";
    return {};
  }

  qm::testing::TempDir dir_;
  std::unique_ptr<fakes::WatchEnv> env_;
  std::string image_;
  std::shared_ptr<NTFSWriteVolume> vol_;
  ItemPtr root_;
  // Zero means that SetUp never read the old budget, so there is nothing to restore.
  uint64_t budget_ = 0;
};

TEST_P(WriteVolumeConcurrencyTest, WritersAndNamersLeaveEveryFileAsWrittenAndTheImageConsistent) {
  ASSERT_TRUE(Call<fskit::CreateResult>([&](fskit::Reply<fskit::CreateResult> reply) {
                vol_->createItem(fskit::FileName("shared"), fskit::ItemType::kDirectory, root_,
                                 fskit::SetAttributesRequest{}, fskit::OperationContext{}, reply);
              }).ok());
  const ItemPtr dir = Lookup(root_, "shared").value().item;

  std::mutex lock;
  std::vector<std::string> errors;
  // Threads report through this and return, and the main thread judges the list after joining
  // them. The lock also guards `kept`, which the namers fill.
  auto fail = [&](const std::string& what, const fskit::Error& e) {
    std::lock_guard<std::mutex> g(lock);
    errors.push_back(what + ": " + e.description());
  };
  // Sized before the threads start; each writer assigns only its own slot, so no lock is needed.
  std::vector<std::string> written(4);
  std::map<std::string, std::string> kept;  // name in shared -> content

  auto writer = [&](int i) {
    // Seeded with the writer's number, so each writer draws the same sequence of numbers in every
    // run; only the interleaving of the threads varies.
    std::mt19937 rng(static_cast<uint32_t>(i));
    const std::string name = "w" + std::to_string(i) + ".bin";
    auto made = Create(root_, name);
    if (!made.ok()) return fail("create " + name, made.error());
    const ItemPtr item = made.value().item;
    std::string data;
    const size_t lengths[] = {1, 512, 4096, 65536};
    for (int k = 0; k < 150; k++) {
      const size_t off = rng() % (kFileSize - 65536);
      const std::string block(lengths[rng() % 4], static_cast<char>(rng()));
      if (fskit::Status s = Write(item, static_cast<int64_t>(off), block); !s.ok()) return fail("write " + name, s.error());
      // The model follows the file: a write past the end leaves a gap that must read as zeros. A
      // first write of 512 bytes at 1000 makes it 1512 bytes long, the first 1000 of them zero.
      // Later blocks replace what they overlap, and as no other thread writes this file, their
      // order is known.
      if (data.size() < off + block.size()) data.resize(off + block.size(), '\0');
      data.replace(off, block.size(), block);
      // True for k = 0, 50 and 100: three syncs per writer, while the other threads are at work.
      if (k % 50 == 0) {
        if (fskit::Status s = Sync(); !s.ok()) return fail("sync after writing " + name, s.error());
      }
    }
    written[static_cast<size_t>(i)] = data;
  };

  auto namer = [&](int i) {
    // `mine` holds the names in order of creation, to pick the oldest for removal; `own` maps the
    // names still present to their contents. Both must change together.
    std::deque<std::string> mine;
    std::map<std::string, std::string> own;
    for (int k = 0; k < 200; k++) {
      char base[32];
      // The namer's number is part of the name, so namers share the directory but never a name.
      // Namer 2 at k = 15 makes "t2-0015" with 15 % 7 + 1 = 2 lines, then renames it to
      // "t2-0015.r" as 15 is a multiple of 3.
      std::snprintf(base, sizeof base, "t%d-%04d", i, k);
      std::string name = base;
      std::string body;
      for (int r = 0; r < k % 7 + 1; r++) body += "file " + std::to_string(k) + " of namer " + std::to_string(i) + "\n";
      auto made = Create(dir, name);
      if (!made.ok()) return fail("create " + name, made.error());
      const ItemPtr item = made.value().item;
      if (fskit::Status s = Write(item, 0, body); !s.ok()) return fail("write " + name, s.error());
      if (k % 3 == 0) {
        if (fskit::Status s = Rename(item, dir, name, name + ".r"); !s.ok()) return fail("rename " + name, s.error());
        // From here on the new name is the one recorded, since the later lookup, removal and final
        // listing go by it.
        name += ".r";
      }
      // The framework lets go of items it no longer needs.
      if (fskit::Status s = Reclaim(item); !s.ok()) return fail("reclaim " + name, s.error());
      own[name] = body;
      mine.push_back(name);
      // Every fifth step removes the oldest file left: k = 0 removes the one just made, and k =
      // 15, the fourth removal, takes "t2-0003.r". That is 40 removals in 200 steps, so each namer
      // leaves 160 files.
      if (k % 5 == 0) {
        const std::string gone = mine.front();
        mine.pop_front();
        // The item from the creation was reclaimed above, so the removal needs a new one.
        auto found = Lookup(dir, gone);
        if (!found.ok()) return fail("lookup " + gone, found.error());
        if (fskit::Status s = Remove(found.value().item, dir, gone); !s.ok()) return fail("remove " + gone, s.error());
        (void)Reclaim(found.value().item);
        own.erase(gone);
      }
    }
    std::lock_guard<std::mutex> g(lock);
    kept.insert(own.begin(), own.end());
  };

  // A walk beside them: listing a directory that the root's listing named
  // warms its subdirectories in the background, while one of them is
  // removed and made again.
  auto walker = [&] {
    auto walk = Create(root_, "walk", fskit::ItemType::kDirectory);
    if (!walk.ok()) return fail("mkdir walk", walk.error());
    const ItemPtr w = walk.value().item;
    for (int k = 0; k < 8; k++) {
      auto sub = Create(w, "s" + std::to_string(k), fskit::ItemType::kDirectory);
      if (!sub.ok()) return fail("mkdir s" + std::to_string(k), sub.error());
      (void)Create(sub.value().item, "inner", fskit::ItemType::kDirectory);
    }
    for (int k = 0; k < 30; k++) {
      // The root is listed first because a directory's subdirectories are warmed only when an
      // earlier listing named that directory.
      Names(root_);
      // No other thread touches "walk", and each round puts back the subdirectory it removed, so
      // all 8 must be there whatever the read-ahead is doing.
      if (Names(w).size() != 8) return fail("list walk", fskit::PosixError(Q_EIO));
      const std::string name = "s" + std::to_string(k % 8);
      auto found = Lookup(w, name);
      if (!found.ok()) return fail("lookup " + name, found.error());
      // A directory must be empty before it can be removed. On its first visit it holds "inner";
      // once made again it is empty, so this loop then does nothing.
      for (const std::string& n : Names(found.value().item)) {
        auto inner = Lookup(found.value().item, n);
        if (inner.ok()) (void)Remove(inner.value().item, found.value().item, n);
      }
      if (fskit::Status s = Remove(found.value().item, w, name); !s.ok()) return fail("rmdir " + name, s.error());
      if (auto again = Create(w, name, fskit::ItemType::kDirectory); !again.ok()) {
        return fail("mkdir " + name, again.error());
      }
    }
  };

  auto reader = [&] {
    const std::pair<std::string, std::string> files[] = {{"", "hello.txt"}, {"dir", "small.txt"}, {"dir", "data.bin"}};
    std::map<std::string, std::string> first;
    for (int k = 0; k < 60; k++) {
      for (const auto& [d, n] : files) {
        ItemPtr in = root_;
        if (!d.empty()) {
          auto found = Lookup(root_, d);
          if (!found.ok()) return fail("lookup " + d, found.error());
          in = found.value().item;
        }
        const std::string got = ReadAll(in, n);
        // emplace keeps the content of the first read and never overwrites it, so each later read
        // is compared with that one. The file name alone serves as the key because the three names
        // differ.
        auto [seen, fresh] = first.emplace(n, got);
        if (!fresh && seen->second != got) return fail("read " + n + " again", fskit::PosixError(Q_EIO));
      }
      // Recycles the vnodes that were let go, on every tenth round, so that later reads have to
      // take their files again while the other threads run.
      if (k % 10 == 0) kshim_test_trim_free_vnodes(0);
    }
  };

  vol_->setAttachedFileLimit(1);
  // One reader, four writers, four namers and the walker: ten threads in all.
  std::vector<std::thread> threads;
  threads.emplace_back(reader);
  for (int i = 0; i < 4; i++) threads.emplace_back(writer, i);
  for (int i = 0; i < 4; i++) threads.emplace_back(namer, i);
  threads.emplace_back(walker);
  for (auto& t : threads) t.join();
  // The read-ahead runs in the background and may outlast the walker, so it is waited for before
  // its count is read.
  vol_->waitForDirPrefetches();
  EXPECT_GT(vol_->dirPrefetches(), 0u) << "the walk warmed no subdirectory";
  // This stops the test: a thread that gave up left its slot in `written` or its names in `kept`
  // unfilled, and the comparisons below would mean nothing.
  ASSERT_TRUE(errors.empty()) << ::testing::PrintToString(errors) << "\n" << kvfs_fatal_reason();
  EXPECT_EQ(0, kvfs_poisoned()) << kvfs_fatal_reason();
  // The newline put in front lets the search match a whole line even if it is the first of the
  // text.
  const std::string stats = "\n" + vol_->statisticsText();
  EXPECT_EQ(stats.find("\nsync_flush 0\n"), std::string::npos) << "no write-behind sync ran";

  for (size_t i = 0; i < 4; i++) {
    const std::string name = "w" + std::to_string(i) + ".bin";
    // Compared inside EXPECT_TRUE, so a mismatch prints the file's name and not up to half a
    // mebibyte of binary data.
    EXPECT_TRUE(ReadAll(root_, name) == written[i]) << name << " differs";
  }
  std::set<std::string> want;
  for (const auto& [name, body] : kept) {
    want.insert(name);
    EXPECT_EQ(ReadAll(dir, name), body) << name;
  }
  // Set equality works both ways: it catches a lost file as well as a removed file or an old name
  // that is still listed.
  EXPECT_EQ(Names(dir), want);

  // The checker reads the image file itself, so the volume has to write out its last changes and
  // let go first.
  Deactivate();
  std::unique_ptr<qm::blockdev::BlockDevice> file;
  ASSERT_EQ(0, qm::blockdev::OpenFile(image_, {true, 0}, &file));
  // The host is built on the device that `file` owns, so `file` must live until the check returns.
  const kvfs_host host = kshim_test::HostFor(file.get());
  std::string lines;
  // The callback captures nothing and gets the string through its context pointer; the collected
  // lines are printed only if the check does not answer 0.
  EXPECT_EQ(0, kvfs_check_host(&host, "check", 'n', 1, [](void* ctx, const char* line) {
    *static_cast<std::string*>(ctx) += std::string(line) + "\n";
  }, &lines)) << lines;
}

INSTANTIATE_TEST_SUITE_P(CallingThreadsAndLanes, WriteVolumeConcurrencyTest, ::testing::Values(0, 16),
                         [](const ::testing::TestParamInfo<int64_t>& info) {
                           return info.param == 0 ? std::string("OnTheCallingThreads") : std::string("OnSixteenLanes");
                         });

}  // namespace
}  // namespace qm::module
