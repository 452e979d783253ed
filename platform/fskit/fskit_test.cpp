// Tests of the framework stand-in: replies, identifiers, errors, items,
// block-device resources over image files, and the mount table.

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/dispatch/dispatch.h"
#include "platform/fskit/fskit_filesystem.h"
#include "platform/fskit/fskit_idle.h"
#include "platform/fskit/fskit_reply.h"
#include "platform/fskit/fskit_resource.h"
#include "platform/fskit/fskit_volume.h"
#include "platform/log/log.h"

namespace qm::fskit {
namespace {

TEST(ReplyTest, AnswersExactlyOnceAndDroppedRepliesAnswerEIO) {
  log::ScopedCapture capture;
  std::vector<Result<int>> got;
  {
    Reply<int> reply([&](Result<int> r) { got.push_back(r); });
    Reply<int> copy = reply;  // copies share the one answer
    EXPECT_TRUE(reply(7));
    EXPECT_FALSE(copy(PosixError(Q_EIO)));
    EXPECT_TRUE(copy.replied());
  }
  ASSERT_EQ(got.size(), 1u);
  ASSERT_TRUE(got[0].ok());
  EXPECT_EQ(got[0].value(), 7);
  EXPECT_TRUE(capture->Contains("answered twice"));

  std::vector<Status> statuses;
  { Reply<void> dropped([&](Status s) { statuses.push_back(s); }); }
  ASSERT_EQ(statuses.size(), 1u);
  ASSERT_FALSE(statuses[0].ok());
  EXPECT_TRUE(statuses[0].error().isPosix(Q_EIO));
  EXPECT_TRUE(capture->Contains("dropped without a reply"));
}

TEST(ErrorTest, HostErrnoTranslatesOnlyAtTheEdge) {
  struct Case {
    Error error;
    int host;
  } cases[] = {
      {PosixError(Q_ESTALE), ESTALE},      {PosixError(Q_ENOATTR), ENODATA},
      {PosixError(Q_ENOTSUP), EOPNOTSUPP}, {PosixError(Q_EILSEQ), EILSEQ},
      {PosixError(Q_ENAMETOOLONG), ENAMETOOLONG},
      {PosixError(Q_EROFS), EROFS},        {FSKitError(kErrorInvalidDirectoryCookie), EINVAL},
      {FSKitError(kErrorResourceUnrecognized), ENODEV},
      {FSKitError(kErrorResourceDamaged), EIO},
  };
  for (const auto& c : cases) EXPECT_EQ(HostErrno(c.error), c.host) << c.error.description();
  EXPECT_EQ(FSKitError(kErrorResourceDamaged).description(), "resource damaged (FSKit 4502)");
}

TEST(UuidTest, ParsesPrintsAndDrawsVersion4) {
  auto u = Uuid::Parse("514e5446-5300-4000-0123-456789abcdef");
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(u->text(), "514E5446-5300-4000-0123-456789ABCDEF");
  for (const char* bad : {"", "514E5446-5300-4000-0123-456789ABCDE", "514E5446+5300-4000-0123-456789ABCDEF",
                          "514E5446-5300-4000-0123-456789ABCDEG"}) {
    EXPECT_FALSE(Uuid::Parse(bad).has_value()) << bad;
  }
  Uuid a = Uuid::Random(), b = Uuid::Random();
  EXPECT_FALSE(a == b);
  EXPECT_EQ(a.bytes()[6] >> 4, 4);
  EXPECT_EQ(a.bytes()[8] & 0xC0, 0x80);
}

TEST(ItemTest, ReclaimRunsOnlyWithoutFrameworkReferences) {
  Item item;
  int runs = 0;
  item.frameworkRetain(2);
  EXPECT_FALSE(item.tryReclaim([&] { ++runs; }));
  item.frameworkRelease(5);  // never below zero
  EXPECT_EQ(item.frameworkReferences(), 0u);
  EXPECT_TRUE(item.tryReclaim([&] { ++runs; }));
  EXPECT_EQ(runs, 1);
}

TEST(PackerTest, VectorPackersAreFullAtCapacity) {
  VectorEntryPacker entries(1);
  ItemAttributes attrs;
  attrs.size = 9;
  EXPECT_TRUE(entries.packEntry(FileName("a"), ItemType::kFile, 7, 8, &attrs));
  EXPECT_FALSE(entries.packEntry(FileName("b"), ItemType::kFile, 9, 10, nullptr));
  ASSERT_EQ(entries.entries.size(), 1u);
  EXPECT_EQ(entries.entries[0].attributes->size, 9u);
  VectorExtentPacker extents(0);
  EXPECT_FALSE(extents.packExtent(nullptr, ExtentType::kData, 0, 0, 1));
}

TEST(TaskTest, KeepsLinesAndTheFirstCompletion) {
  Task task;
  task.logMessage("one");
  task.didComplete(PosixError(Q_EIO));
  task.didComplete(std::nullopt);
  EXPECT_EQ(task.messages(), std::vector<std::string>{"one"});
  ASSERT_TRUE(task.completionError().has_value());
  EXPECT_TRUE(task.completionError()->isPosix(Q_EIO));
}

class ImageResourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/fskit-image-XXXXXX";
    int fd = ::mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    path_ = tmpl;
    // 8 KiB + 100 bytes: the odd tail is not a whole block.
    std::vector<unsigned char> data(8192 + 100);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i * 7);
    ASSERT_EQ(::write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    ::close(fd);
    data_ = data;
  }
  void TearDown() override { ::unlink(path_.c_str()); }

  std::string path_;
  std::vector<unsigned char> data_;
};

TEST_F(ImageResourceTest, GeometryAndBoundedReads) {
  auto r = FileBlockDeviceResource::Open(path_, {});
  ASSERT_TRUE(r.ok()) << r.error().description();
  auto dev = r.value();
  EXPECT_EQ(dev->bsdName(), path_);  // an image is named by its path
  EXPECT_EQ(DevicePath(dev->bsdName()), path_);
  EXPECT_EQ(DevicePath("loop3"), "/dev/loop3");
  EXPECT_FALSE(dev->isWritable());
  EXPECT_EQ(dev->blockSize(), 512u);
  EXPECT_EQ(dev->physicalBlockSize(), 512u);
  EXPECT_EQ(dev->blockCount(), 16u);  // the tail is cut off

  std::vector<unsigned char> buf(1024);
  auto got = dev->read(buf.data(), 7000, 1024);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got.value(), 1024u);
  EXPECT_EQ(0, std::memcmp(buf.data(), data_.data() + 7000, 1024));

  struct Bad {
    uint64_t offset, length;
  } bad[] = {{8192, 1}, {8000, 200}, {~0ull - 10, 20}, {1ull << 63, 1}};
  for (const auto& b : bad) {
    auto e = dev->read(buf.data(), b.offset, b.length);
    ASSERT_FALSE(e.ok()) << b.offset;
    EXPECT_TRUE(e.error().isPosix(Q_EINVAL));
  }
  auto w = dev->write(buf.data(), 0, 512);
  ASSERT_FALSE(w.ok());
  EXPECT_TRUE(w.error().isPosix(Q_EROFS));
  EXPECT_TRUE(dev->metadataRead(buf.data(), 512, 512).ok());
  EXPECT_FALSE(dev->metadataRead(buf.data(), 100, 512).ok());
}

TEST_F(ImageResourceTest, AsyncReadsCompleteOnAnotherThread) {
  auto dev = FileBlockDeviceResource::Open(path_, {.logicalBlockSize = 4096}).value();
  EXPECT_EQ(dev->blockCount(), 2u);
  std::vector<unsigned char> buf(4096);
  dispatch::Semaphore done;
  std::atomic<uint64_t> bytes{0};
  std::atomic<bool> failed{false};
  std::thread::id caller = std::this_thread::get_id(), completer;
  dev->readAsync(buf.data(), 4096, 4096, [&](uint64_t n, std::optional<Error> e) {
    bytes = n;
    failed = e.has_value();
    completer = std::this_thread::get_id();
    done.Signal();
  });
  ASSERT_TRUE(done.WaitFor(30ull * 1000 * 1000 * 1000));
  EXPECT_EQ(bytes.load(), 4096u);
  EXPECT_FALSE(failed.load());
  EXPECT_NE(completer, caller);
  EXPECT_EQ(0, std::memcmp(buf.data(), data_.data() + 4096, 4096));

  dev->readAsync(buf.data(), 8192, 4096, [&](uint64_t n, std::optional<Error> e) {
    bytes = n;
    failed = e.has_value() && e->isPosix(Q_EINVAL);
    done.Signal();
  });
  ASSERT_TRUE(done.WaitFor(30ull * 1000 * 1000 * 1000));
  EXPECT_TRUE(failed.load());
}

// A read without waiting answers only with bytes the host holds: the
// image's pages, just written, are in memory; a range that is not the
// device's and a device let go are not.  Pages the host dropped may go
// either way: the kernel starts reading them back itself and answers when
// that read is done before it returns (a fast disk), else refuses; either
// way what it answers is the image's, and once read they are held.
TEST_F(ImageResourceTest, ReadsWithoutWaitingAnswerOnlyFromMemory) {
  auto dev = FileBlockDeviceResource::Open(path_, {}).value();
  std::vector<unsigned char> buf(1024);
  ASSERT_TRUE(dev->readWithoutWaiting(buf.data(), 7000, 1024));
  EXPECT_EQ(0, std::memcmp(buf.data(), data_.data() + 7000, 1024));
  struct Bad {
    uint64_t offset, length;
  } bad[] = {{8192, 1}, {8000, 200}, {~0ull - 10, 20}, {1ull << 63, 1}};
  for (const auto& b : bad) EXPECT_FALSE(dev->readWithoutWaiting(buf.data(), b.offset, b.length)) << b.offset;
  EXPECT_FALSE(dev->readWithoutWaiting(nullptr, 0, 512));

  int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::fdatasync(fd), 0);
  ASSERT_EQ(::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED), 0);
  void* map = ::mmap(nullptr, 8192, PROT_READ, MAP_SHARED, fd, 0);
  ASSERT_NE(map, MAP_FAILED);
  unsigned char resident[2] = {1, 1};
  ASSERT_EQ(::mincore(map, 8192, resident), 0);
  ::munmap(map, 8192);
  ::close(fd);
  if ((resident[1] & 1) == 0) {  // a file system that keeps its files in memory never drops them
    std::fill(buf.begin(), buf.end(), 0xEE);
    if (dev->readWithoutWaiting(buf.data(), 4096, 1024)) {
      EXPECT_EQ(0, std::memcmp(buf.data(), data_.data() + 4096, 1024));
    } else {
      auto got = dev->read(buf.data(), 4096, 1024);  // which brings them back
      ASSERT_TRUE(got.ok());
    }
    std::fill(buf.begin(), buf.end(), 0xEE);
    ASSERT_TRUE(dev->readWithoutWaiting(buf.data(), 4096, 1024));
    EXPECT_EQ(0, std::memcmp(buf.data(), data_.data() + 4096, 1024));
  }

  dev->closeDevice();
  EXPECT_FALSE(dev->readWithoutWaiting(buf.data(), 7000, 1024));
}

// Direct reads come from the device past the host's page cache: the
// image's bytes, its pages left out of memory (a plain read brings them
// in), several in flight at once and waited for in any order, each ticket
// once.  A read that is not aligned, not the device's range or has no
// buffer starts nothing; a resource opened for writing, or let go, has no
// direct reads.
TEST_F(ImageResourceTest, DirectReadsPassThePageCache) {
  auto dev = FileBlockDeviceResource::Open(path_, {}).value();
  const uint64_t a = dev->directAlignment();
  if (a == 0) GTEST_SKIP() << "the file system of " << path_ << " has no direct I/O";
  ASSERT_LE(a, 4096u);
  int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::fdatasync(fd), 0);
  ASSERT_EQ(::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED), 0);
  auto resident = [&](size_t page) {
    void* map = ::mmap(nullptr, 8192, PROT_READ, MAP_SHARED, fd, 0);
    EXPECT_NE(map, MAP_FAILED);
    unsigned char in[2] = {1, 1};
    EXPECT_EQ(::mincore(map, 8192, in), 0);
    ::munmap(map, 8192);
    return (in[page] & 1) != 0;
  };
  const bool drops = !resident(1);  // a file system that keeps its files in memory never drops them
  // The host counts a range's cached pages from Linux 6.5 on (cachestat,
  // by number); before, hostHolds answers false.
  struct {
    uint64_t off, len;
  } range{0, 4096};
  uint64_t counted[5] = {};
  const bool counts = ::syscall(451, fd, &range, counted, 0) == 0;
  EXPECT_EQ(dev->hostHolds(4096, 4096), counts && !drops);

  void* p = nullptr;
  ASSERT_EQ(::posix_memalign(&p, 4096, 3 * 4096), 0);
  std::unique_ptr<unsigned char, decltype(&std::free)> buf(static_cast<unsigned char*>(p), &std::free);
  const uint64_t first = dev->startDirectRead(buf.get(), 4096, 4096);
  const uint64_t second = dev->startDirectRead(buf.get() + 4096, 0, 2048);
  ASSERT_NE(first, 0u);
  ASSERT_NE(second, 0u);
  auto got = dev->waitDirectRead(second);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got.value(), 2048u);
  got = dev->waitDirectRead(first);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got.value(), 4096u);
  EXPECT_EQ(0, std::memcmp(buf.get(), data_.data() + 4096, 4096));
  EXPECT_EQ(0, std::memcmp(buf.get() + 4096, data_.data(), 2048));
  EXPECT_EQ(dev->directReads(), 2u);
  got = dev->waitDirectRead(first);  // waited for already
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error().isPosix(Q_EINVAL));
  if (drops) {
    EXPECT_FALSE(resident(1));
    EXPECT_FALSE(dev->hostHolds(4096, 4096));
    ASSERT_TRUE(dev->read(buf.get(), 4096, 4096).ok());
    EXPECT_TRUE(resident(1));
  }
  EXPECT_EQ(dev->hostHolds(4096, 4096), counts);

  struct Bad {
    const char* what;
    unsigned char* buffer;
    uint64_t offset, length;
  } bad[] = {
      {"offset", buf.get(), 4096 + a / 2, a}, {"length", buf.get(), 4096, a + a / 2},
      {"buffer", buf.get() + a / 2, 4096, a},  {"past the end", buf.get(), 8192, a},
      {"no buffer", nullptr, 0, a},            {"nothing", buf.get(), 0, 0},
  };
  for (const auto& b : bad) {
    if (a == 1 && b.buffer != nullptr && b.length != 0 && b.offset != 8192) continue;  // nothing is unaligned
    EXPECT_EQ(dev->startDirectRead(b.buffer, b.offset, b.length), 0u) << b.what;
  }
  EXPECT_EQ(dev->directReads(), 2u);

  auto writable = FileBlockDeviceResource::Open(path_, {.writable = true}).value();
  EXPECT_EQ(writable->directAlignment(), 0u);
  EXPECT_EQ(writable->startDirectRead(buf.get(), 0, 4096), 0u);
  dev->closeDevice();
  EXPECT_EQ(dev->directAlignment(), 0u);
  EXPECT_EQ(dev->startDirectRead(buf.get(), 0, 4096), 0u);
  ::close(fd);
}

// A flush reaches the host (fsync) the first time and whenever a write has
// completed since the last one that did; otherwise it has nothing to make
// durable.  A write refused before the device (out of range) adds nothing.
TEST_F(ImageResourceTest, FlushesReachTheHostOnlyWithWritesSinceTheLastOne) {
  auto dev = FileBlockDeviceResource::Open(path_, {.writable = true}).value();
  std::vector<unsigned char> block(512, 0xA5);
  enum Step { kFlush, kWrite, kRefusedWrite };
  struct Case {
    Step step;
    uint64_t host_flushes_after;
  } steps[] = {
      {kFlush, 1},         // the first flush always goes through
      {kFlush, 1},         // nothing written since
      {kWrite, 1},         //
      {kFlush, 2},         //
      {kRefusedWrite, 2},  //
      {kFlush, 2},         // the refused write never reached the device
      {kWrite, 2},         //
      {kWrite, 2},         //
      {kFlush, 3},         // one flush covers both
      {kFlush, 3},         //
  };
  int i = 0;
  for (const auto& c : steps) {
    switch (c.step) {
      case kFlush:
        EXPECT_TRUE(dev->flush().ok()) << "step " << i;
        break;
      case kWrite:
        ASSERT_TRUE(dev->write(block.data(), 512, 512).ok()) << "step " << i;
        break;
      case kRefusedWrite:
        EXPECT_FALSE(dev->write(block.data(), 8192, 512).ok()) << "step " << i;
        break;
    }
    EXPECT_EQ(c.host_flushes_after, dev->hostFlushes()) << "step " << i;
    ++i;
  }
}

TEST(ResourceOpenTest, RefusesWhatIsNeitherDeviceNorImage) {
  struct Case {
    const char* path;
    FileBlockDeviceResource::Options options;
    int error;
  } cases[] = {
      {"/nonexistent/x.img", {}, Q_ENOENT},
      {"/tmp", {}, Q_EINVAL},
      {"/dev/null", {}, Q_EINVAL},
  };
  for (const auto& c : cases) {
    auto r = FileBlockDeviceResource::Open(c.path, c.options);
    ASSERT_FALSE(r.ok()) << c.path;
    EXPECT_TRUE(r.error().isPosix(c.error)) << c.path << " " << r.error().description();
  }
}

// Give-backs run together and answer the bytes they freed; a key holds one
// (added again, the newer replaces it) until it is removed, and removing an
// unknown key changes nothing.
TEST(IdleGiveBackTest, EachKeyHoldsOneUntilRemoved) {
  IdleGiveBacks registry;
  int a = 0, b = 0;
  std::vector<int> ran;
  registry.Add(&a, [&ran] { ran.push_back(1); return uint64_t{100}; });
  registry.Add(&b, [&ran] { ran.push_back(2); return uint64_t{20}; });
  EXPECT_EQ(registry.Run(), 120u);
  registry.Add(&a, [&ran] { ran.push_back(3); return uint64_t{5}; });
  EXPECT_EQ(registry.Run(), 25u);
  registry.Remove(&b);
  registry.Remove(&ran);
  EXPECT_EQ(registry.Run(), 5u);
  registry.Remove(&a);
  EXPECT_EQ(registry.Run(), 0u);
  std::sort(ran.begin(), ran.end());
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 2, 3, 3}));
}

// Each served volume has a registry of its own: a give-back runs only with
// the registry it is in, moves when attached to another, and leaves when
// detached or when its owner goes (a registry that ran it afterwards would
// reach freed memory).
TEST(IdleGiveBackTest, AGiveBackRunsOnlyWithTheRegistryItIsIn) {
  auto first = std::make_shared<IdleGiveBacks>();
  auto second = std::make_shared<IdleGiveBacks>();
  int runs = 0;
  auto owner = std::make_unique<IdleGiveBack>([&runs] {
    ++runs;
    return uint64_t{7};
  });
  EXPECT_EQ(first->Run() + second->Run(), 0u) << "in a registry before it was attached";
  owner->Attach(first);
  EXPECT_EQ(first->Run(), 7u);
  EXPECT_EQ(second->Run(), 0u);
  owner->Attach(second);
  EXPECT_EQ(first->Run(), 0u) << "still in the registry it was moved out of";
  EXPECT_EQ(second->Run(), 7u);
  owner->Attach(nullptr);
  EXPECT_EQ(second->Run(), 0u);
  owner->Attach(first);
  owner.reset();
  EXPECT_EQ(first->Run(), 0u) << "left in its registry after its owner went";
  EXPECT_EQ(runs, 2);
}

}  // namespace
}  // namespace qm::fskit
