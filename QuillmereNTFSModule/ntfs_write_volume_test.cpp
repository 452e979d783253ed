// The read-write volume driven directly, as the framework would, over a
// scratch copy of a fixture image: activation and its options, items and
// lookup, reads and writes, attribute changes, listings with cookies and
// verifiers, syncs, deactivation, the statistics text and the control
// attributes, and the device callbacks' refusals.  After a deactivation the
// image is judged from outside: the checker and ntfs-3g's ntfscat.

#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "QuillmereNTFSModule/ntfs_glue.h"
#include "QuillmereNTFSModule/ntfs_kv_device.h"
#include "QuillmereNTFSModule/ntfs_write_volume.h"
#include "QuillmereNTFSModule/testing/fake_device.h"
#include "QuillmereNTFSModule/testing/volume_fixture.h"
#include "QuillmereNTFSModule/testing/watch_env.h"
#include "kvfs/kpi/vnode.h"
#include "kvfs/kshim_dio.h"
#include "kvfs/kshim_testing.h"
#include "kvfs/kshim_wait.h"
#include "platform/errno/qerrno.h"
#include "tests/support/test_support.h"

namespace qm::module {
namespace {

using fakes::Call;
using fskit::ItemPtr;
using qm::testing::RunCommand;

std::vector<uint8_t> Bytes(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

class WriteVolumeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_ = std::make_unique<fakes::WatchEnv>();
    image_ = qm::testing::ScratchImage("plain", dir_);
  }
  void TearDown() override {
    if (vol_ && vol_->isActive()) Deactivate();
    vol_.reset();
    env_.reset();
  }

  // Makes the volume over the scratch image (writable unless said), or over
  // `device`, and activates it with `options`.
  fskit::Result<ItemPtr> Activate(std::vector<std::string> options = {"-o", "rw"},
                                  bool writable = true,
                                  std::shared_ptr<fskit::BlockDeviceResource> device = nullptr) {
    if (device == nullptr) {
      fskit::FileBlockDeviceResource::Options o;
      o.writable = writable;
      auto dev = fskit::FileBlockDeviceResource::Open(image_, o);
      EXPECT_TRUE(dev.ok());
      device = dev.value();
    }
    counters_ = std::make_shared<NTFSCounters>();
    vol_ = NTFSWriteVolume::Create(device, "Plain", fskit::Uuid::Random(), counters_);
    auto r = Call<ItemPtr>([&](fskit::Reply<ItemPtr> reply) {
      vol_->activate(fskit::TaskOptions{options}, reply);
    });
    if (r.ok()) root_ = r.value();
    return r;
  }
  void Deactivate() {
    auto r = Call<void>([&](fskit::Reply<void> reply) { vol_->deactivate(fskit::DeactivateOptions::kNone, reply); });
    EXPECT_TRUE(r.ok());
  }
  // Deactivates with the process's temporary folder in dir_, where every
  // deactivation leaves its outcome: the answer, and *outcome the log.
  fskit::Status DeactivateLogged(std::string* outcome) {
    const char* tmp = std::getenv("TMPDIR");
    const std::string savedTmp = tmp ? tmp : "";
    ::setenv("TMPDIR", dir_.path().c_str(), 1);
    auto r = Call<void>([&](fskit::Reply<void> reply) { vol_->deactivate(fskit::DeactivateOptions::kNone, reply); });
    if (savedTmp.empty()) {
      ::unsetenv("TMPDIR");
    } else {
      ::setenv("TMPDIR", savedTmp.c_str(), 1);
    }
    *outcome = qm::testing::ReadFile(dir_.Join("qntfs-deactivate.log"));
    return r;
  }

  // A deactivated volume is let go: inactive, no items, the ones handed out
  // stale, and a second deactivation harmless.
  void ExpectLetGo() {
    EXPECT_FALSE(vol_->isActive());
    EXPECT_EQ(vol_->itemCount(), 0u);
    auto stale = Attrs(root_);
    ASSERT_FALSE(stale.ok());
    EXPECT_TRUE(stale.error().isPosix(Q_ESTALE));
    Deactivate();
  }

  fskit::Result<fskit::LookupResult> Lookup(const ItemPtr& dir, const std::string& name) {
    return Call<fskit::LookupResult>([&](fskit::Reply<fskit::LookupResult> reply) {
      vol_->lookupItem(fskit::FileName(name), dir, fskit::OperationContext{}, reply);
    });
  }
  ItemPtr Item(const std::string& path) {
    ItemPtr at = root_;
    size_t i = 0;
    while (i < path.size()) {
      size_t j = path.find('/', i);
      if (j == std::string::npos) j = path.size();
      auto r = Lookup(at, path.substr(i, j - i));
      EXPECT_TRUE(r.ok()) << path;
      if (!r.ok()) return nullptr;
      at = r.value().item;
      i = j + 1;
    }
    return at;
  }
  fskit::Result<fskit::ItemAttributes> Attrs(const ItemPtr& item) {
    return Call<fskit::ItemAttributes>([&](fskit::Reply<fskit::ItemAttributes> reply) {
      vol_->getAttributes(fskit::AttributeRequest{}, item, fskit::OperationContext{}, reply);
    });
  }
  fskit::Result<fskit::WriteResult> Write(const ItemPtr& item, int64_t offset, const std::string& data) {
    return Call<fskit::WriteResult>([&](fskit::Reply<fskit::WriteResult> reply) {
      vol_->write(Bytes(data), item, offset, reply);
    });
  }
  // Reads `length` bytes into a buffer of `capacity` bytes first filled
  // with 0xAA; *buffer gets the whole buffer.
  fskit::Result<fskit::ReadResult> Read(const ItemPtr& item, int64_t offset, int64_t length,
                                        size_t capacity, std::string* buffer) {
    buffer->assign(capacity, '\xAA');
    return Call<fskit::ReadResult>([&](fskit::Reply<fskit::ReadResult> reply) {
      vol_->read(item, offset, length, fskit::MutableBuffer{buffer->data(), capacity}, reply);
    });
  }
  std::string ReadAll(const ItemPtr& item) {
    auto a = Attrs(item);
    EXPECT_TRUE(a.ok());
    std::string buf;
    auto r = Read(item, 0, static_cast<int64_t>(a.value().size), a.value().size, &buf);
    EXPECT_TRUE(r.ok());
    return buf.substr(0, r.ok() ? r.value().bytesRead : 0);
  }
  fskit::Result<fskit::ItemAttributes> SetSize(const ItemPtr& item, uint64_t size) {
    fskit::SetAttributesRequest req;
    req.set = fskit::kAttrSize;
    req.values.size = size;
    return Call<fskit::ItemAttributes>([&](fskit::Reply<fskit::ItemAttributes> reply) {
      vol_->setAttributes(req, item, fskit::OperationContext{}, reply);
    });
  }
  fskit::Status SetXattr(const ItemPtr& item, const std::string& name, const std::string& value) {
    auto r = Call<fskit::SpaceResult>([&](fskit::Reply<fskit::SpaceResult> reply) {
      vol_->setXattr(fskit::FileName(name), Bytes(value), item, fskit::SetXattrPolicy::kAlwaysSet,
                     fskit::OperationContext{}, reply);
    });
    if (!r.ok()) return r.error();
    return {};
  }
  void ExpectImageHolds(const std::string& path, const std::string& model) {
    auto fsck = RunCommand({std::string(QM_BUILD_DIR_FOR_TESTS) + "/fsck/fsck_quillmere", "-n", "-f", image_});
    EXPECT_EQ(fsck.exit_code, 0) << fsck.out << fsck.err;
    auto cat = RunCommand({"ntfscat", "-f", image_, path});
    EXPECT_EQ(cat.exit_code, 0) << cat.err;
    EXPECT_EQ(qm::testing::Sha256Hex(cat.out), qm::testing::Sha256Hex(model)) << path;
  }

  qm::testing::TempDir dir_;
  std::unique_ptr<fakes::WatchEnv> env_;
  std::string image_;
  std::shared_ptr<NTFSCounters> counters_;
  std::shared_ptr<NTFSWriteVolume> vol_;
  ItemPtr root_;
};

TEST_F(WriteVolumeTest, ActivationFollowsTheOptionsAndTheDevice) {
  struct Case {
    std::vector<std::string> options;
    bool writableDevice;
    bool writes;  // a write succeeds (else EROFS)
  } cases[] = {
      {{}, true, true},
      {{"-o", "rw"}, true, true},
      {{"--rdonly"}, true, false},
      {{"-o", "rdonly,rw"}, true, true},
      {{"-o", "rw,ro"}, true, false},
      {{"-ordonly"}, true, false},
      {{"-o", "rw"}, false, false},  // "rw" cannot make a write-protected device writable
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.options) + (c.writableDevice ? " writable" : " protected"));
    auto root = Activate(c.options, c.writableDevice);
    ASSERT_TRUE(root.ok()) << root.error().description();
    EXPECT_TRUE(vol_->isActive());
    auto w = Write(Item("hello.txt"), 0, "H");
    EXPECT_EQ(w.ok(), c.writes);
    if (!c.writes) {
      EXPECT_TRUE(w.error().isPosix(Q_EROFS)) << w.error().description();
    }
    Deactivate();
    EXPECT_FALSE(vol_->isActive());
  }

  const uint64_t bad = codeCount("MD-F139");
  auto r = Activate({"-o"});
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().isPosix(Q_EINVAL));
  EXPECT_EQ(codeCount("MD-F139"), bad + 1);
  EXPECT_FALSE(vol_->isActive());
}

// Names compare exactly unless the activation asks to ignore case; the
// capabilities say which.
TEST_F(WriteVolumeTest, NamesCompareExactlyUnlessTheMountIgnoresCase) {
  struct Case {
    std::vector<std::string> options;
    bool ignoresCase;
  } cases[] = {
      {{"-o", "rw"}, false},
      {{"-o", "rw,ignore_case"}, true},
      {{"-o", "ignore_case", "--rdonly"}, true},
      {{"-oignore_case,rw"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.options));
    ASSERT_TRUE(Activate(c.options).ok());
    EXPECT_EQ(vol_->supportedVolumeCapabilities().caseFormat,
              c.ignoresCase ? fskit::CaseFormat::kInsensitiveCasePreserving : fskit::CaseFormat::kSensitive);
    auto exact = Lookup(root_, "hello.txt");
    auto other = Lookup(root_, "HELLO.TXT");
    ASSERT_TRUE(exact.ok());
    ASSERT_EQ(other.ok(), c.ignoresCase);
    if (c.ignoresCase) {
      EXPECT_EQ(other.value().item, exact.value().item);
    } else {
      EXPECT_TRUE(other.error().isPosix(Q_ENOENT)) << other.error().description();
    }
    Deactivate();
  }
}

TEST_F(WriteVolumeTest, AVolumeThatNeedsRepairIsRefusedEvenReadOnly) {
  qm::testing::CopySparse(qm::testing::FixturePath("forged/dirty"), image_);
  auto r = Activate({"--rdonly"});
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().isFSKit(fskit::kErrorResourceDamaged)) << r.error().description();
  EXPECT_FALSE(vol_->isActive());
}

TEST_F(WriteVolumeTest, ItemsAreOnePerFileAndChecked) {
  ASSERT_TRUE(Activate().ok());
  auto root = Attrs(root_);
  ASSERT_TRUE(root.ok());
  EXPECT_EQ(root.value().fileID, fskit::kItemRootDirectory);
  EXPECT_EQ(root.value().parentID, fskit::kItemParentOfRoot);
  EXPECT_EQ(root.value().type, fskit::ItemType::kDirectory);

  auto a = Lookup(root_, "hello.txt");
  auto b = Lookup(root_, "hello.txt");
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a.value().item, b.value().item);
  EXPECT_EQ(a.value().attributes.parentID, fskit::kItemRootDirectory);
  EXPECT_EQ(a.value().attributes.uid, 99u);
  auto dir = Lookup(root_, "dir");
  auto dot = Lookup(dir.value().item, ".");
  ASSERT_TRUE(dot.ok());
  EXPECT_EQ(dot.value().item, dir.value().item);

  struct Bad {
    std::string name;
    int err;
  } bad[] = {{"a/b", Q_EILSEQ},
             {std::string("a\0b", 3), Q_EILSEQ},
             {"\xff\xfe", Q_EILSEQ},
             {"no-such-file", Q_ENOENT},
             {std::string(256, 'n'), Q_ENAMETOOLONG}};
  for (const auto& c : bad) {
    auto r = Lookup(root_, c.name);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_TRUE(r.error().isPosix(c.err)) << c.name << ": " << r.error().description();
  }

  // A reclaimed item is stale; a new lookup makes a new one.
  ItemPtr file = a.value().item;
  auto rc = Call<void>([&](fskit::Reply<void> reply) { vol_->reclaimItem(file, reply); });
  EXPECT_TRUE(rc.ok());
  auto stale = Attrs(file);
  ASSERT_FALSE(stale.ok());
  EXPECT_TRUE(stale.error().isPosix(Q_ESTALE));
  auto again = Lookup(root_, "hello.txt");
  ASSERT_TRUE(again.ok());
  EXPECT_NE(again.value().item, file);
  EXPECT_TRUE(Attrs(again.value().item).ok());
}

// Items handed back together, as the unmount hands back the ones the host
// held: each goes stale, the volume keeps none of them, the caller hears one
// answer; an empty list is answered as well, and after a deactivation the
// list (the root last) still goes through.
TEST_F(WriteVolumeTest, ItemsReclaimedTogetherGoStaleWithOneAnswer) {
  ASSERT_TRUE(Activate().ok());
  auto reclaimTogether = [&](std::vector<ItemPtr> items, int* answers) {
    return Call<void>([&](fskit::Reply<void> reply) {
      vol_->reclaimItems(std::move(items), fskit::Reply<void>([answers, reply](fskit::Result<void> r) {
                           ++*answers;
                           reply(std::move(r));
                         }));
    });
  };
  const std::vector<ItemPtr> items = {Item("hello.txt"), Item("dir"), Item("dir/data.bin")};
  for (const auto& item : items) ASSERT_NE(item, nullptr);
  const size_t held = vol_->itemCount();
  int answers = 0;
  EXPECT_TRUE(reclaimTogether(items, &answers).ok());
  EXPECT_EQ(answers, 1);
  EXPECT_EQ(vol_->itemCount(), held - items.size());
  for (const auto& item : items) {
    auto stale = Attrs(item);
    ASSERT_FALSE(stale.ok());
    EXPECT_TRUE(stale.error().isPosix(Q_ESTALE));
  }
  ItemPtr again = Item("dir/data.bin");
  ASSERT_NE(again, nullptr);
  EXPECT_NE(again, items[2]);
  EXPECT_TRUE(Attrs(again).ok());

  answers = 0;
  EXPECT_TRUE(reclaimTogether({}, &answers).ok());
  EXPECT_EQ(answers, 1);

  ItemPtr hello = Item("hello.txt");
  Deactivate();
  answers = 0;
  EXPECT_TRUE(reclaimTogether({again, hello, root_}, &answers).ok());
  EXPECT_EQ(answers, 1);
  EXPECT_EQ(vol_->itemCount(), 0u);
}

// A reclaim waits for the requests in flight (they hold the volume's guard
// until they reply) on the environment's clock: the last request to let go
// wakes it, and past 10 s of that clock it gives up and leaves the item as it
// was.
TEST_F(WriteVolumeTest, AReclaimWaitsOnTheClockForTheRequestsInFlight) {
  ASSERT_TRUE(Activate().ok());
  struct Case {
    const char* name;
    bool released;  // the request lets go, else the clock passes 10 s
  } cases[] = {{"the request lets go", true}, {"the volume stays busy", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ItemPtr file = Item("hello.txt");
    ASSERT_NE(file, nullptr);
    std::mutex mu;
    std::condition_variable cv;
    bool inReply = false, letGo = false, reclaimed = false;
    // A lookup that holds the guard: its reply waits until it is let go.
    std::thread request([&] {
      vol_->lookupItem(fskit::FileName("dir"), root_, fskit::OperationContext{},
                       fskit::Reply<fskit::LookupResult>([&](fskit::Result<fskit::LookupResult>) {
                         std::unique_lock<std::mutex> lock(mu);
                         inReply = true;
                         cv.notify_all();
                         cv.wait(lock, [&] { return letGo; });
                       }));
    });
    {
      std::unique_lock<std::mutex> lock(mu);
      ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return inReply; }));
    }
    const int waiters = env_->clock().Waiters();
    std::thread reclaim([&] {
      vol_->reclaimItem(file, fskit::Reply<void>([&](fskit::Result<void>) {
                          std::lock_guard<std::mutex> g(mu);
                          reclaimed = true;
                          cv.notify_all();
                        }));
    });
    // The reclaim waits on the clock, not in a loop of its own.
    EXPECT_TRUE(env_->clock().AwaitWaiters(waiters + 1, 5000));
    if (c.released) {
      {
        std::lock_guard<std::mutex> g(mu);
        letGo = true;
        cv.notify_all();
      }
      request.join();
      reclaim.join();
    } else {
      env_->Advance(10);
      reclaim.join();
      {
        std::lock_guard<std::mutex> g(mu);
        letGo = true;
        cv.notify_all();
      }
      request.join();
    }
    EXPECT_TRUE(reclaimed);
    auto attrs = Attrs(file);
    if (c.released) {
      ASSERT_FALSE(attrs.ok());
      EXPECT_TRUE(attrs.error().isPosix(Q_ESTALE));
    } else {
      EXPECT_TRUE(attrs.ok());
    }
  }
}

// Past the limit of attached files, the oldest file that was only looked up
// and read lets its vnode go; the layer may recycle it, and every later
// request on the item takes the file again by its record number: the same
// item, the same answers.  A file made or changed here keeps its vnode.  A file
// gone meanwhile answers ESTALE (a record holding another file by then: the
// kvfs_vget test).
TEST_F(WriteVolumeTest, QuietFilesLetTheirVnodesGoAndAreTakenAgainByNumber) {
  ASSERT_TRUE(Activate().ok());
  vol_->setAttachedFileLimit(1);
  auto kv = [](const ItemPtr& item) { return std::dynamic_pointer_cast<KVItem>(item); };
  auto create = [&](const std::string& name) {
    return Call<fskit::CreateResult>([&](fskit::Reply<fskit::CreateResult> reply) {
      vol_->createItem(fskit::FileName(name), fskit::ItemType::kFile, root_, fskit::SetAttributesRequest{},
                       fskit::OperationContext{}, reply);
    });
  };
  auto remove = [&](const ItemPtr& item, const std::string& name) {
    return Call<void>([&](fskit::Reply<void> reply) {
      vol_->removeItem(item, fskit::FileName(name), root_, fskit::OperationContext{}, reply);
    });
  };

  ItemPtr hello = Item("hello.txt");
  ASSERT_NE(hello, nullptr);
  const std::string helloData = ReadAll(hello);
  const auto helloAttrs = Attrs(hello);
  ASSERT_TRUE(helloAttrs.ok());
  const auto helloVnode = kv(hello)->identity();
  ItemPtr small = Item("dir/small.txt");  // the second file: hello lets go
  ASSERT_NE(small, nullptr);
  EXPECT_EQ(vol_->attachedFileCount(), 1u);
  kshim_test_trim_free_vnodes(0);

  EXPECT_EQ(ReadAll(hello), helloData);
  EXPECT_NE(kv(hello)->identity(), helloVnode) << "taken again on a new vnode";
  auto again = Attrs(hello);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again.value().fileID, helloAttrs.value().fileID);
  EXPECT_EQ(again.value().size, helloAttrs.value().size);
  auto found = Lookup(root_, "hello.txt");
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(found.value().item, hello) << "one item per file, detached or not";
  EXPECT_EQ(vol_->attachedFileCount(), 1u);

  // Written here: kept, whatever else is looked up.
  ASSERT_TRUE(Write(small, 0, "changed").ok());
  const auto smallVnode = kv(small)->identity();
  ASSERT_NE(Item("dir/data.bin"), nullptr);
  ASSERT_NE(Item("hello.txt"), nullptr);
  kshim_test_trim_free_vnodes(0);
  EXPECT_EQ(ReadAll(small).substr(0, 7), "changed");
  EXPECT_EQ(kv(small)->identity(), smallVnode) << "kept its vnode";

  // hello goes quiet again, then its name goes without the volume hearing
  // of it through hello's item (the item decides the call, the name what
  // goes).
  ASSERT_NE(Item("dir/data.bin"), nullptr);
  kshim_test_trim_free_vnodes(0);
  ASSERT_TRUE(remove(small, "hello.txt").ok());
  auto made = create("newcomer.txt");
  ASSERT_TRUE(made.ok());
  EXPECT_NE(made.value().item, hello);
  auto stale = Attrs(hello);
  ASSERT_FALSE(stale.ok());
  // ENOENT when hello's let-go vnode was not recycled yet (the trim passes
  // over a vnode a background sync holds a moment): the item takes it
  // again, and the file on it is removed.
  EXPECT_TRUE(stale.error().isPosix(Q_ESTALE) || stale.error().isPosix(Q_ENOENT)) << stale.error().description();
  std::string buf;
  EXPECT_FALSE(Read(hello, 0, 1, 1, &buf).ok());
  EXPECT_TRUE(Attrs(made.value().item).ok());
  // Made here: kept as well.
  const auto madeVnode = kv(made.value().item)->identity();
  ASSERT_NE(Item("dir/data.bin"), nullptr);
  kshim_test_trim_free_vnodes(0);
  EXPECT_TRUE(Attrs(made.value().item).ok());
  EXPECT_EQ(kv(made.value().item)->identity(), madeVnode) << "kept its vnode";
}

// A quiet file's item may be given back while the kernel remembers the
// file: the volume drops it (and its vnode) only when nothing else holds it
// and the file has a name, and takes the file again by its reference (the
// same item while it is in the table, a new one after, ESTALE once the
// file is gone).
TEST_F(WriteVolumeTest, ItemsLetGoAreDroppedWhenUnheldAndTakenAgainByReference) {
  using LetGo = fskit::Item::LetGo;
  ASSERT_TRUE(Activate().ok());
  auto kv = [](const ItemPtr& item) { return std::dynamic_pointer_cast<KVItem>(item); };
  auto byReference = [&](uint64_t ref) {
    return Call<fskit::LookupResult>([&](fskit::Reply<fskit::LookupResult> reply) {
      vol_->itemForReference(ref, fskit::OperationContext{}, reply);
    });
  };

  ItemPtr hello = Item("hello.txt");
  ASSERT_NE(hello, nullptr);
  const std::string helloData = ReadAll(hello);
  const auto helloAttrs = Attrs(hello);
  ASSERT_TRUE(helloAttrs.ok());
  const auto ref = hello->reference();
  ASSERT_TRUE(ref.has_value());
  EXPECT_EQ(hello->mayLetGo(), LetGo::kMay);
  EXPECT_EQ(root_->mayLetGo(), LetGo::kKeep);
  EXPECT_FALSE(root_->reference().has_value());
  {
    // In the table: the same item, with the file's attributes.
    auto same = byReference(*ref);
    ASSERT_TRUE(same.ok()) << same.error().description();
    EXPECT_EQ(same.value().item, hello);
    EXPECT_EQ(same.value().attributes.fileID, helloAttrs.value().fileID);
  }
  const size_t items = vol_->itemCount();
  {
    // Held by someone else too: kept.
    ItemPtr other = hello;
    EXPECT_FALSE(vol_->letItemGo(hello));
    EXPECT_EQ(vol_->itemCount(), items);
    EXPECT_TRUE(kv(hello)->isLive());
  }
  // Held by nobody else: dropped with its vnode; the file is taken again
  // on a new vnode.
  const auto vnode = kv(hello)->identity();
  EXPECT_TRUE(vol_->letItemGo(hello));
  EXPECT_EQ(vol_->itemCount(), items - 1);
  EXPECT_FALSE(kv(hello)->isLive());
  hello.reset();
  kshim_test_trim_free_vnodes(0);
  {
    auto again = byReference(*ref);
    ASSERT_TRUE(again.ok()) << again.error().description();
    hello = again.value().item;
    EXPECT_EQ(again.value().attributes.fileID, helloAttrs.value().fileID);
    EXPECT_EQ(again.value().attributes.size, helloAttrs.value().size);
  }
  // (A new vnode may carry the old one's number: the pair differs.)
  EXPECT_NE(kv(hello)->identity(), vnode) << "taken again on a new vnode";
  EXPECT_EQ(ReadAll(hello), helloData);

  // Written here: kept for good.
  ItemPtr small = Item("dir/small.txt");
  ASSERT_NE(small, nullptr);
  ASSERT_TRUE(Write(small, 0, "changed").ok());
  EXPECT_EQ(small->mayLetGo(), LetGo::kKeep);
  EXPECT_FALSE(vol_->letItemGo(small));

  // Its name removed while its item is held (the kernel may have it open):
  // kept.  Reclaimed, then its record given to a new file: gone.
  ASSERT_TRUE(Call<void>([&](fskit::Reply<void> reply) {
                vol_->removeItem(hello, fskit::FileName("hello.txt"), root_, fskit::OperationContext{}, reply);
              }).ok());
  EXPECT_FALSE(vol_->letItemGo(hello));
  EXPECT_TRUE(kv(hello)->isLive());
  const uint64_t helloRecord = kv(hello)->record;
  ASSERT_TRUE(Call<void>([&](fskit::Reply<void> reply) { vol_->reclaimItem(hello, reply); }).ok());
  hello.reset();
  // (A record is handed out again once its free is on the disk, lowest
  // first: new files fill the free records below it first.)
  ASSERT_TRUE(Call<void>([&](fskit::Reply<void> reply) { vol_->synchronize(fskit::SyncFlags::kWait, reply); }).ok());
  ItemPtr newcomer;
  for (int i = 0; i < 256 && newcomer == nullptr; i++) {
    auto made = Call<fskit::CreateResult>([&](fskit::Reply<fskit::CreateResult> reply) {
      vol_->createItem(fskit::FileName("newcomer-" + std::to_string(i)), fskit::ItemType::kFile, root_,
                       fskit::SetAttributesRequest{}, fskit::OperationContext{}, reply);
    });
    ASSERT_TRUE(made.ok()) << made.error().description();
    if (kv(made.value().item)->record == helloRecord) newcomer = made.value().item;
  }
  ASSERT_NE(newcomer, nullptr) << "no new file took the removed file's record";
  kshim_test_trim_free_vnodes(0);
  auto gone = byReference(*ref);
  ASSERT_FALSE(gone.ok());
  EXPECT_TRUE(gone.error().isPosix(Q_ESTALE)) << gone.error().description();

  // The removed file's record left the traced set when the new file took
  // it: the new file's requests are not traced.
  log::ScopedCapture capture;
  EXPECT_TRUE(Attrs(newcomer).ok());
  EXPECT_TRUE(Write(newcomer, 0, "new").ok());
  for (const std::string& line : capture->Messages(kLogSubsystem, "ops")) {
    EXPECT_EQ(line.find("qntfs watch"), std::string::npos) << line;
  }
}

TEST_F(WriteVolumeTest, WritesReadBackAndReachTheDisk) {
  ASSERT_TRUE(Activate().ok());
  ItemPtr data = Item("dir/data.bin");
  ItemPtr hello = Item("hello.txt");
  std::string model = ReadAll(data);
  ASSERT_EQ(model.size(), 100000u);

  // Overwrite inside, then grow past the end with a gap that reads as zeros.
  std::string patch(5000, 'p');
  ASSERT_TRUE(Write(data, 4090, patch).ok());
  model.replace(4090, patch.size(), patch);
  auto w = Write(data, 150000, "tail");
  ASSERT_TRUE(w.ok());
  EXPECT_EQ(w.value().bytesWritten, 4u);
  EXPECT_EQ(w.value().attributes.size, 150004u);
  model.resize(150000, '\0');
  model += "tail";
  EXPECT_EQ(ReadAll(data), model);

  // A short file read into a larger buffer: the rest of the buffer is zero.
  std::string buf;
  auto r = Read(hello, 0, 4096, 8192, &buf);
  ASSERT_TRUE(r.ok());
  const uint64_t n = r.value().bytesRead;
  EXPECT_GT(n, 0u);
  EXPECT_EQ(buf.find_first_not_of('\0', n), std::string::npos);

  struct BadIO {
    int64_t offset, length;
    size_t capacity;
  } bad[] = {{-1, 10, 10}, {0, -1, 10}, {0, 11, 10}};
  for (const auto& c : bad) {
    auto e = Read(hello, c.offset, c.length, c.capacity, &buf);
    ASSERT_FALSE(e.ok());
    EXPECT_TRUE(e.error().isPosix(Q_EINVAL));
  }
  auto neg = Write(hello, -5, "x");
  ASSERT_FALSE(neg.ok());
  EXPECT_TRUE(neg.error().isPosix(Q_EINVAL));
  auto none = Write(hello, 0, "");
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none.value().bytesWritten, 0u);

  // Truncate down, then up: the grown range reads as zeros.
  ASSERT_TRUE(SetSize(hello, 3).ok());
  auto grown = SetSize(hello, 70000);
  ASSERT_TRUE(grown.ok());
  EXPECT_EQ(grown.value().size, 70000u);
  std::string helloModel = ReadAll(hello).substr(0, 3);
  helloModel.resize(70000, '\0');
  EXPECT_EQ(ReadAll(hello), helloModel);

  // Owners are not kept: a change of only uid and gid succeeds and changes nothing.
  fskit::SetAttributesRequest owners;
  owners.set = fskit::kAttrUid | fskit::kAttrGid;
  owners.values.uid = 501;
  auto o = Call<fskit::ItemAttributes>([&](fskit::Reply<fskit::ItemAttributes> reply) {
    vol_->setAttributes(owners, hello, fskit::OperationContext{}, reply);
  });
  ASSERT_TRUE(o.ok());
  EXPECT_EQ(o.value().uid, 99u);

  auto synced = Call<void>([&](fskit::Reply<void> reply) { vol_->synchronize(fskit::SyncFlags::kWait, reply); });
  EXPECT_TRUE(synced.ok());
  Deactivate();
  ExpectImageHolds("dir/data.bin", model);
  ExpectImageHolds("hello.txt", helloModel);
}

TEST_F(WriteVolumeTest, ListingsResumeByCookieAndCheckTheirVerifier) {
  ASSERT_TRUE(Activate().ok());
  auto list = [&](const ItemPtr& dir, uint64_t cookie, uint64_t verifier, bool attrs,
                  fskit::VectorEntryPacker* packer) {
    fskit::AttributeRequest req;
    return Call<uint64_t>([&](fskit::Reply<uint64_t> reply) {
      vol_->enumerateDirectory(dir, cookie, verifier, attrs ? &req : nullptr, *packer,
                               fskit::OperationContext{}, reply);
    });
  };
  fskit::VectorEntryPacker all;
  auto v = list(root_, 0, 0, false, &all);
  ASSERT_TRUE(v.ok());
  ASSERT_GE(all.entries.size(), 4u);
  EXPECT_EQ(all.entries[0].name.bytes(), ".");
  EXPECT_EQ(all.entries[1].name.bytes(), "..");
  for (size_t i = 0; i < all.entries.size(); ++i) EXPECT_EQ(all.entries[i].nextCookie, i + 1);
  bool sawHello = false;
  for (const auto& e : all.entries) sawHello |= e.name.bytes() == "hello.txt";
  EXPECT_TRUE(sawHello);

  // In pieces of two, each call going on from the last cookie.
  std::vector<std::string> pieces;
  uint64_t cookie = 0;
  for (int guard = 0; guard < 1000; ++guard) {
    fskit::VectorEntryPacker two(2);
    auto r = list(root_, cookie, v.value(), false, &two);
    ASSERT_TRUE(r.ok());
    if (two.entries.empty()) break;
    for (const auto& e : two.entries) pieces.push_back(e.name.bytes());
    cookie = two.entries.back().nextCookie;
  }
  ASSERT_EQ(pieces.size(), all.entries.size());
  for (size_t i = 0; i < pieces.size(); ++i) EXPECT_EQ(pieces[i], all.entries[i].name.bytes());

  // With attributes the dots are left out and every entry carries them.
  fskit::VectorEntryPacker withAttrs;
  ASSERT_TRUE(list(root_, 0, 0, true, &withAttrs).ok());
  ASSERT_EQ(withAttrs.entries.size(), all.entries.size() - 2);
  EXPECT_EQ(withAttrs.entries[0].nextCookie, 3u);
  for (const auto& e : withAttrs.entries) EXPECT_TRUE(e.attributes.has_value()) << e.name.bytes();

  // A verifier that is not the directory's: the framework's invalid cookie.
  fskit::VectorEntryPacker none;
  auto stale = list(root_, 2, v.value() + 7, false, &none);
  ASSERT_FALSE(stale.ok());
  EXPECT_TRUE(stale.error().isFSKit(fskit::kErrorInvalidDirectoryCookie));
  // A cookie past the end packs nothing.
  fskit::VectorEntryPacker past;
  ASSERT_TRUE(list(root_, 100000, 0, false, &past).ok());
  EXPECT_TRUE(past.entries.empty());
}

// The kernel layer's caches start at budgets sized to a walk's working set
// (8 MiB of buffers, 16 MiB of pages), not to the mount process's whole
// memory.
TEST_F(WriteVolumeTest, CachesStartAtBudgetsOfAWalksWorkingSet) {
  ASSERT_TRUE(Activate().ok());
  const std::string stats = vol_->statisticsText();
  for (const char* line : {"\nbuf_budget 8388608\n", "\nubc_budget 16777216\n"}) {
    EXPECT_NE(stats.find(line), std::string::npos) << line << stats;
  }
}

TEST_F(WriteVolumeTest, SyncsAndDeactivation) {
  ASSERT_TRUE(Activate().ok());
  ASSERT_TRUE(Write(Item("hello.txt"), 0, "synced").ok());
  auto sync = [&](fskit::SyncFlags f) {
    return Call<void>([&](fskit::Reply<void> reply) { vol_->synchronize(f, reply); });
  };
  EXPECT_TRUE(sync(fskit::SyncFlags::kWait).ok());
  EXPECT_TRUE(sync(fskit::SyncFlags::kDWait).ok());
  // Syncs that do not wait share one deferred flush.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(sync(fskit::SyncFlags::kNoWait).ok());
  std::string stats = vol_->statisticsText();
  EXPECT_NE(stats.find("\nsync_nowait 3\n"), std::string::npos) << stats;
  EXPECT_NE(stats.find("\nsync 2\n"), std::string::npos) << stats;
  env_->Advance(1);
  // Every deactivation leaves its outcome in the process's temporary folder.
  std::string outcome;
  EXPECT_TRUE(DeactivateLogged(&outcome).ok());
  EXPECT_NE(outcome.find(" pid " + std::to_string(::getpid()) + " unmount error 0 fatal \n"),
            std::string::npos)
      << outcome;
  ExpectLetGo();
  ExpectImageHolds("hello.txt", "synced" + std::string("hello, world\n").substr(6));
}

// The threads of this process named `name` (what each one's comm says).
size_t ThreadsNamed(const std::string& name) {
  size_t n = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::string comm = qm::testing::ReadFile(task.path().string() + "/comm");
    while (!comm.empty() && comm.back() == '\n') comm.pop_back();
    if (comm == name) ++n;
  }
  return n;
}

// The deactivation waits for the flushes already asked for; with none asked
// for (an idle mount) it starts no flush thread to learn that, a start the
// idle unmount paid for on every read-write mount.
TEST_F(WriteVolumeTest, AnIdleDeactivationStartsNoFlushThread) {
  ASSERT_TRUE(Activate().ok());
  Deactivate();
  ExpectLetGo();
  EXPECT_EQ(0u, ThreadsNamed("qntfs.flush"));
}

// A deactivation whose last writes fail (the device stopped taking them):
// the volume is let go all the same, without a forced second unmount (items
// stale, a second deactivation harmless), the answer is EIO and the outcome
// says so.  The image is left dirty for the checker or consistent (here the
// unwritten data were a file's bytes only), never clean and wrong.
TEST_F(WriteVolumeTest, ADeactivationWhoseLastWritesFailAnswersEIOAndLetsTheVolumeGo) {
  fskit::FileBlockDeviceResource::Options o;
  o.writable = true;
  auto file = fskit::FileBlockDeviceResource::Open(image_, o);
  ASSERT_TRUE(file.ok());
  auto device = std::make_shared<fakes::CountingDevice>(file.value());
  ASSERT_TRUE(Activate({"-o", "rw"}, true, device).ok());
  ASSERT_TRUE(Write(Item("hello.txt"), 0, "unsynced").ok());
  device->failWrites = true;
  const int writes = device->writes.load();
  std::string outcome;
  const fskit::Status r = DeactivateLogged(&outcome);
  EXPECT_GT(device->writes.load(), writes) << "the unmount wrote nothing";
  ASSERT_FALSE(r.ok()) << "failed writes answered as success";
  EXPECT_TRUE(r.error().isPosix(Q_EIO)) << r.error().description();
  EXPECT_NE(outcome.find(" unmounted, but the last writes failed: error 5\n"), std::string::npos) << outcome;
  EXPECT_NE(outcome.find(" unmount error 5 fatal \n"), std::string::npos) << outcome;
  EXPECT_EQ(outcome.find("forcing"), std::string::npos) << outcome;
  ExpectLetGo();
  device->failWrites = false;
  const std::string fsck = std::string(QM_BUILD_DIR_FOR_TESTS) + "/fsck/fsck_quillmere";
  if (RunCommand({fsck, "-q", image_}).exit_code != 3) {
    auto full = RunCommand({fsck, "-n", "-f", image_});
    EXPECT_EQ(full.exit_code, 0) << "left clean and wrong\n" << full.out << full.err;
  }
}

TEST_F(WriteVolumeTest, StatisticsAndControlAttributes) {
  ASSERT_TRUE(Activate().ok());
  ItemPtr hello = Item("hello.txt");
  auto stats = Call<std::vector<uint8_t>>([&](fskit::Reply<std::vector<uint8_t>> reply) {
    vol_->getXattr(fskit::FileName("qntfs.stats"), hello, fskit::OperationContext{}, reply);
  });
  ASSERT_TRUE(stats.ok());
  std::string text(stats.value().begin(), stats.value().end());
  EXPECT_EQ(text.find("\n\n"), std::string::npos) << "padded";
  EXPECT_EQ(text.back(), '\n');
  EXPECT_NE(text.find("\nk6_poisoned 0\n"), std::string::npos);
  EXPECT_NE(text.find("\nlanes 0\n"), std::string::npos);

  auto st = vol_->volumeStatistics();
  EXPECT_EQ(st.fileSystemTypeName, "qntfs");
  EXPECT_GT(st.totalBytes, st.freeBytes);
  EXPECT_EQ(st.usedBytes, st.totalBytes - st.freeBytes);

  if (!TestChannel()) GTEST_SKIP() << "control attributes need the test channel";
  struct Case {
    const char* value;
    bool ok;
  } lanes[] = {{"17", false}, {"-1", false}, {"x", false}, {"  8\n", true}, {"16", true}};
  for (const auto& c : lanes) {
    fskit::Status s = SetXattr(hello, "qntfs.lanes", c.value);
    EXPECT_EQ(s.ok(), c.ok) << c.value;
    if (!c.ok) {
      EXPECT_TRUE(s.error().isPosix(Q_EINVAL)) << c.value;
    }
  }
  EXPECT_EQ(vol_->laneCount(), 16);
  // On lanes, operations on one file keep their order.
  std::string model;
  for (int i = 0; i < 20; ++i) {
    std::string piece = "piece" + std::to_string(i) + ";";
    ASSERT_TRUE(Write(hello, static_cast<int64_t>(model.size()), piece).ok());
    model += piece;
  }
  EXPECT_EQ(ReadAll(hello).substr(0, model.size()), model);
  ASSERT_TRUE(SetXattr(hello, "qntfs.lanes", "0").ok());
  EXPECT_EQ(vol_->laneCount(), 0);

  // The write log: one line as a write comes in, one as it answers.
  ASSERT_TRUE(SetXattr(hello, "qntfs.wlog", "1").ok());
  log::ScopedCapture capture;
  ASSERT_TRUE(Write(hello, 7, "logged").ok());
  ASSERT_TRUE(SetXattr(hello, "qntfs.wlog", "0").ok());
  ASSERT_TRUE(Write(hello, 7, "quiet").ok());
  auto lines = capture->Messages(kLogSubsystem, "wlog");
  ASSERT_EQ(lines.size(), 2u);
  const std::string rec = std::to_string(std::dynamic_pointer_cast<KVItem>(hello)->record);
  EXPECT_EQ(lines[0], "wlog in rec " + rec + " off 7 len 6");
  EXPECT_EQ(lines[1], "wlog out rec " + rec + " off 7 err nil");
  // A value out of range is refused, not stored.
  EXPECT_FALSE(SetXattr(hello, "qntfs.wlog", "2").ok());
}

// The engine's controls: each takes its value or refuses it with the
// engine's or the parser's answer, none is stored on the file, the ring is
// read in chunks from a decimal offset, and the statistics text shows the
// device I/O engine's mode and the write gatherer.
TEST_F(WriteVolumeTest, EngineControlsActAndStoreNothing) {
  ASSERT_TRUE(Activate().ok());
  if (!TestChannel()) GTEST_SKIP() << "control attributes need the test channel";
  ItemPtr hello = Item("hello.txt");
  const int dioMode = kvfs_dio_mode();
  const uint32_t waitLimit = kshim_wait_limit();
  struct Case {
    const char* name;
    const char* value;
    int error;  // 0: taken
  } cases[] = {
      {"qntfs.dio", "2", 0},          {"qntfs.dio", "3", Q_EINVAL},      {"qntfs.dio", "two", Q_EINVAL},
      {"qntfs.tcqos", "0x19", 0},     {"qntfs.tcqos", "25", 0},          {"qntfs.tcqos", "0x", Q_EINVAL},
      {"qntfs.tcqos", "0x11", 0},     {"qntfs.tcqos", "7", Q_EINVAL},    {"qntfs.diospin", "10001", Q_EINVAL},
      {"qntfs.diospin", "-1", Q_EINVAL}, {"qntfs.awgather", "100001", Q_EINVAL}, {"qntfs.awrite", "2", Q_EINVAL},
      {"qntfs.diopassive", "x", Q_EINVAL}, {"qntfs.namenocache", "1", 0}, {"qntfs.namenocache", "no", 0},
      // Fault injection: kind and count, and a third number sets the wait
      // limit first (0 is refused by the engine, so the kind is not armed).
      {"qntfs.k6", "0", Q_EINVAL},    {"qntfs.k6", "0 5", 0},            {"qntfs.k6", "0 x\n5", 0},
      {"qntfs.k6", "0 5 0", Q_EINVAL}, {"qntfs.k6", "9 5", Q_EINVAL},    {"qntfs.k6", "0 0 60", 0},
      {"qntfs.jdiag", "1", 0},
  };
  for (const auto& c : cases) {
    fskit::Status st = SetXattr(hello, c.name, c.value);
    EXPECT_EQ(st.ok(), c.error == 0) << c.name << " " << c.value;
    if (!st.ok()) {
      EXPECT_TRUE(st.error().isPosix(c.error)) << c.name << " " << c.value;
    }
    if (std::string(c.name) == "qntfs.dio" && c.error == 0) {
      EXPECT_EQ(kvfs_dio_mode(), 2);
    }
  }
  auto get = [&](const std::string& name) {
    auto r = Call<std::vector<uint8_t>>([&](fskit::Reply<std::vector<uint8_t>> reply) {
      vol_->getXattr(fskit::FileName(name), hello, fskit::OperationContext{}, reply);
    });
    EXPECT_TRUE(r.ok()) << name;
    return r.ok() ? r.value() : std::vector<uint8_t>();
  };
  // The ring, switched on: its header and the first events, then nothing
  // past its end.
  const std::vector<uint8_t> first = get("qntfs.jdiag.ring.");
  ASSERT_EQ(first.size(), 245760u);
  uint32_t slots = 0;
  std::memcpy(&slots, first.data() + 4, 4);
  EXPECT_EQ(slots, 131072u);
  EXPECT_EQ(get("qntfs.jdiag.ring.2949120").size(), 196616u) << "the short last chunk";
  EXPECT_EQ(get("qntfs.jdiag.ring.3145736").size(), 0u) << "past the image";
  EXPECT_EQ(get("qntfs.jdiag.ring.3145735").size(), 1u) << "its last byte";
  ASSERT_TRUE(SetXattr(hello, "qntfs.jdiag", "x").ok()) << "not a number: off";
  EXPECT_EQ(get("qntfs.jdiag.ring.0").size(), 245760u) << "the last run's events stay";

  const std::string stats = [&] {
    auto v = get("qntfs.stats");
    return std::string(v.begin(), v.end());
  }();
  EXPECT_NE(stats.find("\ndio_mode 2\n"), std::string::npos) << stats;
  EXPECT_NE(stats.find("\ndio_diag caller_qos 0x"), std::string::npos) << stats;
  for (const char* line : {"\ndio_direct ", "\ndio_from_memory ", "\naw_queued ", "\naw_calls ", "\naw_gather_ns "}) {
    EXPECT_NE(stats.find(line), std::string::npos) << line;
  }
  EXPECT_EQ(stats.find("\nitems "), std::string::npos) << "not a line of the text";
  EXPECT_LT(stats.find("\ndio_mode "), stats.find("\ndio_calls ")) << "in the text's order";
  EXPECT_LT(stats.find("\nbuf_evicted "), stats.find("\naw_queued ")) << "in the text's order";
  kvfs_set_dio_mode(dioMode);
  kvfs_set_namenocache_compat(0);
  kvfs_set_wait_limit(waitLimit);

  auto names = Call<std::vector<fskit::FileName>>([&](fskit::Reply<std::vector<fskit::FileName>> reply) {
    vol_->listXattrs(hello, fskit::OperationContext{}, reply);
  });
  ASSERT_TRUE(names.ok());
  for (const auto& n : names.value()) EXPECT_NE(n.bytes().rfind("qntfs.", 0), 0u) << n.bytes() << " stored";
}

// The device I/O trace goes to the temporary folder under the process's id,
// and is said in the mount log; any other value stops it.
TEST_F(WriteVolumeTest, TheDeviceTraceGoesToTheTemporaryFolder) {
  ASSERT_TRUE(Activate().ok());
  if (!TestChannel()) GTEST_SKIP() << "control attributes need the test channel";
  ItemPtr hello = Item("hello.txt");
  const char* tmp = std::getenv("TMPDIR");
  const std::string savedTmp = tmp ? tmp : "";
  ::setenv("TMPDIR", dir_.path().c_str(), 1);
  log::ScopedCapture capture;
  const fskit::Status on = SetXattr(hello, "qntfs.diotrace", " 1\n");
  ASSERT_TRUE(Write(hello, 0, "traced").ok());
  const fskit::Status off = SetXattr(hello, "qntfs.diotrace", "0");
  if (savedTmp.empty()) {
    ::unsetenv("TMPDIR");
  } else {
    ::setenv("TMPDIR", savedTmp.c_str(), 1);
  }
  EXPECT_TRUE(on.ok());
  EXPECT_TRUE(off.ok());
  const std::string path = dir_.Join("qntfs-dio-" + std::to_string(::getpid()) + ".txt");
  EXPECT_EQ(::access(path.c_str(), F_OK), 0) << path;
  auto lines = capture->Messages(kLogSubsystem, "mount");
  EXPECT_NE(std::find(lines.begin(), lines.end(), "qntfs: dio trace " + path), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "qntfs: dio trace off"), lines.end());
}

TEST_F(WriteVolumeTest, ARemovalChangesItsDirectorysVerifier) {
  ASSERT_TRUE(Activate().ok());
  ItemPtr dir = Item("dir"), small = Item("dir/small.txt"), hello = Item("hello.txt");
  auto list = [&](uint64_t verifier, fskit::VectorEntryPacker* packer) {
    return Call<uint64_t>([&](fskit::Reply<uint64_t> reply) {
      vol_->enumerateDirectory(dir, 0, verifier, nullptr, *packer, fskit::OperationContext{}, reply);
    });
  };
  auto remove = [&](const ItemPtr& item, const std::string& name, const ItemPtr& from) {
    return Call<void>([&](fskit::Reply<void> reply) {
      vol_->removeItem(item, fskit::FileName(name), from, fskit::OperationContext{}, reply);
    });
  };
  fskit::VectorEntryPacker before;
  auto v = list(0, &before);
  ASSERT_TRUE(v.ok());

  // The item decides the call, the name what goes: a file's item with a
  // directory's name is refused by the driver (and counted).
  const uint64_t perm = codeCount("MD-F134");
  auto wrong = remove(hello, "dir", root_);
  ASSERT_FALSE(wrong.ok());
  EXPECT_TRUE(wrong.error().isPosix(Q_EPERM)) << wrong.error().description();
  EXPECT_EQ(codeCount("MD-F134"), perm + 1);
  auto full = remove(dir, "dir", root_);
  ASSERT_FALSE(full.ok());
  EXPECT_TRUE(full.error().isPosix(Q_ENOTEMPTY)) << full.error().description();
  fskit::VectorEntryPacker same;
  EXPECT_TRUE(list(v.value(), &same).ok());  // failures change nothing

  ASSERT_TRUE(remove(small, "small.txt", dir).ok());
  fskit::VectorEntryPacker stale;
  auto old = list(v.value(), &stale);
  ASSERT_FALSE(old.ok());
  EXPECT_TRUE(old.error().isFSKit(fskit::kErrorInvalidDirectoryCookie));
  fskit::VectorEntryPacker after;
  auto fresh = list(0, &after);
  ASSERT_TRUE(fresh.ok());
  EXPECT_NE(fresh.value(), v.value());
  EXPECT_EQ(after.entries.size(), before.entries.size() - 1);
  for (const auto& e : after.entries) EXPECT_NE(e.name.bytes(), "small.txt");
  auto gone = Lookup(dir, "small.txt");
  ASSERT_FALSE(gone.ok());
  EXPECT_TRUE(gone.error().isPosix(Q_ENOENT));
  // The removed file's item stays usable until the framework reclaims it,
  // and what is done with it is traced; an item never removed is not.
  log::ScopedCapture capture;
  EXPECT_TRUE(Attrs(small).ok());
  EXPECT_TRUE(Attrs(hello).ok());
  auto ops = capture->Messages(kLogSubsystem, "ops");
  ASSERT_EQ(ops.size(), 1u);
  EXPECT_EQ(ops[0].rfind("qntfs watch getattr item=", 0), 0u) << ops[0];
  EXPECT_NE(ops[0].find(" live=true"), std::string::npos) << ops[0];

  const std::string data = ReadAll(Item("dir/data.bin"));
  Deactivate();
  ExpectImageHolds("dir/data.bin", data);
}

// A walk's read-ahead warms the subdirectories of a directory that an earlier
// listing named; a listing always shows the directory as it is, whether it
// changed before, while or after its read-ahead ran.
TEST_F(WriteVolumeTest, AWalkWarmsSubdirectoriesAndTheirListingsStayCurrent) {
  ASSERT_TRUE(Activate().ok());
  auto create = [&](const ItemPtr& in, const std::string& name, fskit::ItemType type) {
    auto r = Call<fskit::CreateResult>([&](fskit::Reply<fskit::CreateResult> reply) {
      vol_->createItem(fskit::FileName(name), type, in, fskit::SetAttributesRequest{},
                       fskit::OperationContext{}, reply);
    });
    EXPECT_TRUE(r.ok()) << name << ": " << (r.ok() ? "" : r.error().description());
    return r.ok() ? r.value().item : nullptr;
  };
  auto remove = [&](const ItemPtr& item, const std::string& name, const ItemPtr& from) {
    return Call<void>([&](fskit::Reply<void> reply) {
      vol_->removeItem(item, fskit::FileName(name), from, fskit::OperationContext{}, reply);
    });
  };
  auto names = [&](const ItemPtr& dir) {
    fskit::VectorEntryPacker p;
    auto r = Call<uint64_t>([&](fskit::Reply<uint64_t> reply) {
      vol_->enumerateDirectory(dir, 0, 0, nullptr, p, fskit::OperationContext{}, reply);
    });
    EXPECT_TRUE(r.ok());
    std::set<std::string> out;
    for (const auto& e : p.entries) {
      if (e.name.bytes() != "." && e.name.bytes() != "..") out.insert(e.name.bytes());
    }
    return out;
  };
  ItemPtr dir = Item("dir");
  ItemPtr sub = create(dir, "sub", fskit::ItemType::kDirectory);
  ItemPtr other = create(dir, "other", fskit::ItemType::kDirectory);
  ASSERT_TRUE(sub && other);
  ASSERT_TRUE(create(sub, "a.txt", fskit::ItemType::kFile));

  // Whether a listing warms: `dir` is named by the root's listing; the
  // root and a directory listed first on its own are not.
  struct Case {
    const char* what;
    bool on;
    bool listRootFirst;
    uint64_t warmed;
  };
  const Case cases[] = {
      {"a directory listed on its own", true, false, 0},
      {"the read-ahead turned off", false, true, 0},
      {"a directory its parent's listing named", true, true, 2},
  };
  for (const Case& c : cases) {
    vol_->setDirPrefetch(c.on);  // also forgets what earlier listings named
    const uint64_t before = vol_->dirPrefetches();
    if (c.listRootFirst) names(root_);
    names(dir);
    vol_->waitForDirPrefetches();
    EXPECT_EQ(vol_->dirPrefetches() - before, c.warmed) << c.what;
  }

  // Changes made after the read-ahead, and changes racing it: every listing
  // of `sub` matches the model.
  std::set<std::string> model = {"a.txt"};
  for (int round = 0; round < 12; ++round) {
    names(dir);  // warms sub and other again
    if (round % 2 == 0) vol_->waitForDirPrefetches();
    const std::string added = "f" + std::to_string(round) + ".txt";
    ASSERT_TRUE(create(sub, added, fskit::ItemType::kFile));
    model.insert(added);
    if (round % 3 == 0) {
      const std::string gone = *model.begin();
      auto r = Lookup(sub, gone);
      ASSERT_TRUE(r.ok()) << gone;
      ASSERT_TRUE(remove(r.value().item, gone, sub).ok()) << gone;
      model.erase(gone);
    }
    EXPECT_EQ(names(sub), model) << "round " << round;
  }
  // A directory being warmed can be removed at once.
  names(dir);
  ASSERT_TRUE(remove(other, "other", dir).ok());
  vol_->waitForDirPrefetches();
  EXPECT_EQ(names(dir).count("other"), 0u);
  EXPECT_EQ(names(dir).count("sub"), 1u);

  const std::string data = ReadAll(Item("dir/data.bin"));
  Deactivate();
  ExpectImageHolds("dir/data.bin", data);
}

TEST_F(WriteVolumeTest, CreatesTouchTheirDirectoryAndAreLogged) {
  // Names found in any case: a create under another spelling is refused.
  ASSERT_TRUE(Activate({"-o", "rw,ignore_case"}).ok());
  auto create = [&](const std::string& name, fskit::ItemType type) {
    return Call<fskit::CreateResult>([&](fskit::Reply<fskit::CreateResult> reply) {
      vol_->createItem(fskit::FileName(name), type, root_, fskit::SetAttributesRequest{},
                       fskit::OperationContext{}, reply);
    });
  };
  auto symlink = [&](const std::string& name, const std::string& target) {
    return Call<fskit::CreateResult>([&](fskit::Reply<fskit::CreateResult> reply) {
      vol_->createSymbolicLink(fskit::FileName(name), root_, fskit::SetAttributesRequest{},
                               fskit::FileName(target), fskit::OperationContext{}, reply);
    });
  };
  auto verifier = [&] {
    fskit::VectorEntryPacker p;
    return Call<uint64_t>([&](fskit::Reply<uint64_t> reply) {
      vol_->enumerateDirectory(root_, 0, 0, nullptr, p, fskit::OperationContext{}, reply);
    });
  };
  log::ScopedCapture capture;
  const uint64_t v0 = verifier().value();
  auto file = create("new.txt", fskit::ItemType::kFile);
  ASSERT_TRUE(file.ok()) << file.error().description();
  EXPECT_EQ(file.value().attributes.type, fskit::ItemType::kFile);
  EXPECT_EQ(file.value().attributes.size, 0u);
  EXPECT_EQ(Lookup(root_, "NEW.TXT").value().item, file.value().item);
  const uint64_t v1 = verifier().value();
  EXPECT_NE(v1, v0);
  const std::string rec = std::to_string(std::dynamic_pointer_cast<KVItem>(file.value().item)->record);
  // The root's events are always logged (the driver numbers it as the
  // platform's root, 2).
  const std::string dirRec = std::to_string(std::dynamic_pointer_cast<KVItem>(root_)->record);
  auto ops = capture->Messages(kLogSubsystem, "ops");
  ASSERT_EQ(ops.size(), 2u);
  EXPECT_EQ(ops[0].rfind("qntfs made dir=" + dirRec + " name=", 0), 0u) << ops[0];
  EXPECT_NE(ops[0].find(" item=" + rec + "/vid"), std::string::npos) << ops[0];
  EXPECT_EQ(ops[1].rfind("qntfs create dir=" + dirRec + " ", 0), 0u) << ops[1];
  EXPECT_NE(ops[1].find(" item=0/vid0 err=0"), std::string::npos) << ops[1];

  // Refusals change nothing in the directory.
  capture->Clear();
  const uint64_t unsupported = codeCount("MD-F149");
  struct Refused {
    std::string name;
    fskit::ItemType type;
    int err;
  } refused[] = {{"new.txt", fskit::ItemType::kFile, Q_EEXIST},
                 {"NEW.TXT", fskit::ItemType::kDirectory, Q_EEXIST},
                 {"unknown-kind", fskit::ItemType::kUnknown, Q_ENOTSUP},
                 {"a/b", fskit::ItemType::kFile, Q_EILSEQ}};
  for (const auto& c : refused) {
    auto r = create(c.name, c.type);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_TRUE(r.error().isPosix(c.err)) << c.name << ": " << r.error().description();
  }
  EXPECT_EQ(codeCount("MD-F149"), unsupported + 1);
  auto bad = symlink("bad-link", "\xff\xfe");
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().isPosix(Q_EINVAL));
  EXPECT_EQ(verifier().value(), v1);
  EXPECT_TRUE(capture->Contains("qntfs create dir=" + dirRec + " name=<private> item=0/vid0 err=17"));

  auto dir = create("folder", fskit::ItemType::kDirectory);
  ASSERT_TRUE(dir.ok());
  EXPECT_EQ(dir.value().attributes.type, fskit::ItemType::kDirectory);
  auto link = symlink("link", "folder/../new.txt");
  ASSERT_TRUE(link.ok()) << link.error().description();
  EXPECT_EQ(link.value().attributes.type, fskit::ItemType::kSymlink);
  auto target = Call<fskit::SymlinkResult>([&](fskit::Reply<fskit::SymlinkResult> reply) {
    vol_->readSymbolicLink(link.value().item, fskit::OperationContext{}, reply);
  });
  ASSERT_TRUE(target.ok());
  EXPECT_EQ(target.value().target.bytes(), "folder/../new.txt");
  ASSERT_TRUE(Write(file.value().item, 0, "fresh").ok());
  Deactivate();
  ExpectImageHolds("new.txt", "fresh");
  auto ls = RunCommand({"ntfsls", "-f", image_});
  EXPECT_NE(ls.out.find("folder\n"), std::string::npos) << ls.out;
  EXPECT_NE(ls.out.find("link\n"), std::string::npos) << ls.out;
}

TEST_F(WriteVolumeTest, OffloadedIOMapsAndTheInlineSafetyRule) {
  ASSERT_TRUE(Activate().ok());
  // dir/data.bin (100,000 bytes) is non-resident: its extents cover it.
  fskit::VectorExtentPacker packer;
  auto found = Call<fskit::LookupResult>([&](fskit::Reply<fskit::LookupResult> reply) {
    vol_->lookupItem(fskit::FileName("data.bin"), Item("dir"), packer, fskit::OperationContext{}, reply);
  });
  ASSERT_TRUE(found.ok());
  ItemPtr data = found.value().item;
  EXPECT_FALSE(found.value().attributes.inhibitKernelOffloadedIO);
  ASSERT_FALSE(packer.extents.empty());
  uint64_t covered = 0;
  for (const auto& x : packer.extents) {
    EXPECT_EQ(x.logicalOffset, covered);
    covered += x.length;
  }
  EXPECT_GE(covered, 100000u);
  // The device holds the file's bytes where the extents say.
  std::string model = ReadAll(data);
  std::string onDevice(4096, '\0');
  ASSERT_EQ(packer.extents[0].type, fskit::ExtentType::kData);
  auto got = packer.extents[0].resource->read(onDevice.data(), packer.extents[0].physicalOffset, 4096);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(onDevice, model.substr(0, 4096));

  auto blockmap = [&](int64_t off, int64_t len, uint32_t flags, fskit::VectorExtentPacker* p) {
    return Call<fskit::SpaceResult>([&](fskit::Reply<fskit::SpaceResult> reply) {
      vol_->blockmapFile(data, off, len, flags, 1, *p, reply);
    });
  };
  fskit::VectorExtentPacker none, one(1);
  EXPECT_TRUE(blockmap(0, 0, fskit::kBlockmapRead, &none).ok());
  EXPECT_TRUE(none.extents.empty());
  EXPECT_TRUE(blockmap(0, 100000, fskit::kBlockmapRead, &one).ok());
  EXPECT_EQ(one.extents.size(), 1u);
  auto neg = blockmap(-1, 10, fskit::kBlockmapRead, &none);
  ASSERT_FALSE(neg.ok());
  EXPECT_TRUE(neg.error().isPosix(Q_EINVAL));
  // A resident file's bytes lie in its record, in no extent: the engine's EIO.
  fskit::VectorExtentPacker small;
  auto resident = Call<fskit::SpaceResult>([&](fskit::Reply<fskit::SpaceResult> reply) {
    vol_->blockmapFile(Item("hello.txt"), 0, 5, fskit::kBlockmapRead, 2, small, reply);
  });
  ASSERT_FALSE(resident.ok());
  EXPECT_TRUE(resident.error().isPosix(Q_EIO)) << resident.error().description();

  // Files that cannot be offloaded are immutable while inline writes are
  // unsafe; directories never are.
  vol_->setLifsSource([] {
    LifsLimits l;
    l.maxInlineIOSize = 1 << 20;
    l.maxWriteSize = 1 << 20;  // a chunk as large as the inline limit: unsafe
    return l;
  });
  EXPECT_FALSE(vol_->lifsSafe());
  EXPECT_NE(Attrs(Item("hello.txt")).value().flags & 0x2, 0u);
  EXPECT_EQ(Attrs(data).value().flags & 0x2, 0u);  // offloaded: not affected
  EXPECT_EQ(Attrs(Item("dir")).value().flags & 0x2, 0u);
  vol_->setLifsSource([] { return LifsLimits{}; });  // nothing readable: unsafe too
  EXPECT_FALSE(vol_->lifsSafe());
  vol_->setLifsSource([] {
    LifsLimits l;
    l.maxInlineIOSize = 1 << 20;
    l.maxSSDWriteSize = 1 << 16;
    return l;
  });
  EXPECT_TRUE(vol_->lifsSafe());
  EXPECT_EQ(Attrs(Item("hello.txt")).value().flags & 0x2, 0u);
}

TEST(KVDeviceTest, RangesNoSignedOffsetCarriesAreRefused) {
  qm::testing::TempDir dir;
  std::string image = qm::testing::ScratchImage("plain", dir);
  fskit::FileBlockDeviceResource::Options o;
  o.writable = true;
  auto dev = fskit::FileBlockDeviceResource::Open(image, o);
  ASSERT_TRUE(dev.ok());
  KVDevice device(dev.value());
  kvfs_host host{};
  // Every record can flush; only a writing one can write.
  ASSERT_EQ(MakeDeviceHost(&device, false, &host), 0);
  EXPECT_EQ(host.write, nullptr);
  EXPECT_NE(host.flush, nullptr);
  ASSERT_EQ(MakeDeviceHost(&device, true, &host), 0);
  EXPECT_NE(host.write, nullptr);
  EXPECT_NE(host.flush, nullptr);
  char buf[512] = {};
  struct Case {
    uint64_t offset, length;
  } cases[] = {{~0ull - 100, 512}, {1ull << 63, 512}, {0, ~0ull}, {(1ull << 63) - 256, 512}};
  for (const auto& c : cases) {
    const uint64_t before = codeCount("MD-F112");
    EXPECT_EQ(host.read(host.ctx, c.offset, buf, c.length), Q_EIO);
    EXPECT_EQ(host.write(host.ctx, c.offset, buf, c.length), Q_EIO);
    EXPECT_NE(host.read_cached(host.ctx, c.offset, buf, c.length), 0) << "refused; the device then judges it";
    EXPECT_EQ(codeCount("MD-F112"), before + 2);
  }
  EXPECT_EQ(host.read(host.ctx, 0, buf, sizeof buf), 0);
  // What was just read lies in the host's page cache: the same bytes from
  // memory.
  char cached[512];
  std::memset(cached, 0x5A, sizeof cached);
  EXPECT_EQ(host.read_cached(host.ctx, 0, cached, sizeof cached), 0);
  EXPECT_EQ(std::memcmp(buf, cached, sizeof buf), 0);
  EXPECT_EQ(host.flush(host.ctx), 0);
}

}  // namespace
}  // namespace qm::module
