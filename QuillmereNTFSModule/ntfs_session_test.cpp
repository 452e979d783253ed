// Reader sessions: geometry checks, the volume identifier and name, device
// reads with their 30-second limit, and sessions over real images.

#include "QuillmereNTFSModule/ntfs_session.h"

#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "QuillmereNTFSModule/ntfs_counters.h"
#include "QuillmereNTFSModule/testing/fake_device.h"
#include "ntfs/reader/testing/rd_test_util.h"

namespace qm::module {
namespace {

using fakes::FakeDevice;

TEST(NTFSSession, IdentifierText) {
  EXPECT_EQ(NTFSSession::IdentifierText(0x0123456789ABCDEFull), "514E5446-5300-4000-0123-456789ABCDEF");
  EXPECT_EQ(NTFSSession::IdentifierText(0), "514E5446-5300-4000-0000-000000000000");
  EXPECT_EQ(NTFSSession::IdentifierText(~0ull), "514E5446-5300-4000-FFFF-FFFFFFFFFFFF");
}

TEST(NTFSSession, LabelsBecomeWellFormedUtf8) {
  EXPECT_EQ(NTFSSession::WellFormedUtf8(""), "");
  EXPECT_EQ(NTFSSession::WellFormedUtf8("Data"), "Data");
  EXPECT_EQ(NTFSSession::WellFormedUtf8("caf\xC3\xA9"), "caf\xC3\xA9");
  EXPECT_EQ(NTFSSession::WellFormedUtf8("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(NTFSSession::WellFormedUtf8("\xC0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(NTFSSession::WellFormedUtf8("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(NTFSSession::WellFormedUtf8("x\xE2\x82"), "x\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(NTFSSession, BadGeometryFailsWithEioAndCountsMdF111) {
  const struct {
    uint64_t logical, physical, count;
  } cases[] = {
      {0, 0, 100},               // no block size
      {3, 2, 100},               // not a power of two
      {512, 512, ~0ull / 256},   // the size overflows
  };
  for (const auto& c : cases) {
    uint64_t before = codeCount("MD-F111");
    auto r = NTFSSession::Open(std::make_shared<FakeDevice>(c.logical, c.physical, c.count));
    EXPECT_EQ(r.session, nullptr);
    EXPECT_EQ(r.error, Q_EIO);
    EXPECT_EQ(codeCount("MD-F111"), before + 1);
  }
}

TEST(NTFSSession, NotNtfsFailsWithTheReadersErrnoAndNoCode) {
  uint64_t before111 = codeCount("MD-F111"), before112 = codeCount("MD-F112");
  auto r = NTFSSession::Open(std::make_shared<FakeDevice>(512, 512, 2048, std::vector<uint8_t>(1 << 20)));
  EXPECT_EQ(r.session, nullptr);
  EXPECT_EQ(r.error, Q_EINVAL);
  EXPECT_EQ(codeCount("MD-F111"), before111);
  EXPECT_EQ(codeCount("MD-F112"), before112);
}

std::vector<uint8_t> Image(const std::string& name) {
  return rdtest::ReadFile(rdtest::MakeImage(name, "v1", 16 << 20, "-L Vol -c 4096"));
}

TEST(NTFSSession, OpensAnImageAndUsesThePhysicalBlockSize) {
  std::vector<uint8_t> bytes = Image("session16");
  const uint64_t count = bytes.size() / 512;
  auto r = NTFSSession::Open(std::make_shared<FakeDevice>(512, 4096, count, bytes));
  ASSERT_NE(r.session, nullptr) << r.error;
  const NTFSSession& s = *r.session;
  EXPECT_EQ(s.source()->block_size, 4096u);
  EXPECT_EQ(s.source()->device_size, count * 512);
  EXPECT_NE(s.cache(), nullptr);
  EXPECT_GE(qntfs_cache_mft_ranges(s.cache()), 1u);
  EXPECT_EQ(s.name(), "Vol");
  EXPECT_EQ(s.info().cluster_size, 4096u);
  EXPECT_TRUE(s.prefetchOn.load());
  uint64_t serial;
  std::memcpy(&serial, bytes.data() + 72, 8);
  EXPECT_EQ(s.identifierText(), NTFSSession::IdentifierText(serial));
}

// The open reads the $UpCase table and the $Bitmap it counts once and keeps
// only the table and the count: the session's cache holds none of their
// blocks (every mount opens three sessions, and each took the 128 KiB table
// through the cache, a second copy with its page faults, to drop it at the
// session's close), the table's bytes the host holds go straight into the
// block it is kept in (no bounce buffer of its size), and what the session
// keeps is what the disk holds.
TEST(NTFSSession, TheUpcaseTableAndTheBitmapAreReadPastTheCache) {
  std::vector<uint8_t> bytes = Image("session16");
  auto fake = std::make_shared<FakeDevice>(512, 4096, bytes.size() / 512, bytes);
  fake->inMemory = true;
  auto r = NTFSSession::Open(fake);
  ASSERT_NE(r.session, nullptr) << r.error;
  EXPECT_LT(r.session->device()->giveBackBounceBuffers(), uint64_t{r.session->core()->upcase_len} * 2);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(r.session->core()->upcase) % 4096, 0u);
  ntfs_reader* core = r.session->core();
  const uint64_t cs = core->info.cluster_size;
  for (uint64_t record : {uint64_t{NTFS_RD_UPCASE}, uint64_t{NTFS_RD_BITMAP}}) {
    SCOPED_TRACE(record);
    ntfs_reader_inode ino{};
    ASSERT_EQ(ntfs_rd_inode_open(core, record, &ino), 0);
    ntfs_reader_attr data{};
    ASSERT_EQ(ntfs_rd_attr_find(core, &ino, 0x80, nullptr, 0, &data), 0);
    ASSERT_FALSE(data.resident);
    ASSERT_EQ(data.run_count, 1u) << "a fresh volume's system files are in one run";
    const uint64_t at = static_cast<uint64_t>(data.runs[0].lcn) * cs;
    const uint64_t size = data.data_size;
    ntfs_rd_attr_close(core, &data);
    ntfs_rd_inode_close(core, &ino);
    ASSERT_LE(at + size, bytes.size());
    EXPECT_EQ(qntfs_cached(r.session->source(), at, size), 0) << "its blocks are in the cache";
    for (uint64_t b = at; b < at + size; b += 4096) {
      EXPECT_EQ(qntfs_cached(r.session->source(), b, 1), 0) << "block at " << b;
    }
    if (record == NTFS_RD_UPCASE) {
      ASSERT_EQ(uint64_t{core->upcase_len} * 2, size);
      EXPECT_EQ(std::memcmp(core->upcase, bytes.data() + at, size), 0);
    } else {
      const uint64_t total = core->info.total_clusters;
      uint64_t set = 0;
      for (uint64_t c = 0; c < total; c++) set += (bytes[at + c / 8] >> (c % 8)) & 1;
      EXPECT_EQ(core->info.free_clusters, total - set);
    }
  }
}

// A device cut short (an image copied in part) keeps its session, so that
// what lies before the end can be read; both sizes say what is missing, and
// nothing past the device's end is read.
TEST(NTFSSession, VolumeLargerThanTheDeviceOpensWithBothSizes) {
  std::vector<uint8_t> bytes = Image("session16");
  uint64_t before = codeCount("MD-F111");
  const uint64_t device = bytes.size() / 2;
  // The device claims fewer blocks than the volume's clusters need.
  auto r = NTFSSession::Open(std::make_shared<FakeDevice>(512, 512, device / 512, bytes));
  ASSERT_NE(r.session, nullptr) << r.error;
  EXPECT_EQ(r.deviceBytes, device);
  uint64_t sectors;
  std::memcpy(&sectors, bytes.data() + 40, 8);
  EXPECT_EQ(r.volumeBytes, sectors * (bytes[11] | bytes[12] << 8)) << "the boot sector's sectors";
  EXPECT_EQ(codeCount("MD-F111"), before);
  uint8_t buf[512];
  EXPECT_EQ(qntfs_read(r.session->source(), device, buf, sizeof buf), Q_EIO);
  EXPECT_EQ(qntfs_read(r.session->source(), device - sizeof buf, buf, sizeof buf), 0);
}

TEST(NTFSDevice, FailedAndShortReadsAreEioWithMdF112) {
  std::vector<uint8_t> bytes(8192, 0x5A);
  for (auto mode : {FakeDevice::Mode::kError, FakeDevice::Mode::kShort}) {
    auto fake = std::make_shared<FakeDevice>(512, 512, 16, bytes);
    fake->mode = mode;
    auto dev = std::make_shared<NTFSDevice>(fake);
    std::vector<uint8_t> buf(4096, 0x11);
    uint64_t before = codeCount("MD-F112");
    EXPECT_EQ(dev->read(0, buf.data(), 4096), Q_EIO);
    EXPECT_EQ(codeCount("MD-F112"), before + 1);
    EXPECT_EQ(buf[0], 0x11);  // left as it was
  }
  auto fake = std::make_shared<FakeDevice>(512, 512, 16, bytes);
  auto dev = std::make_shared<NTFSDevice>(fake);
  std::vector<uint8_t> buf(4096);
  EXPECT_EQ(NTFSSession::alignedRead(dev.get(), 0, buf.data(), 4096), 0);
  EXPECT_EQ(buf[100], 0x5A);
  EXPECT_EQ(NTFSSession::alignedRead(nullptr, 0, buf.data(), 4096), Q_EIO);
  EXPECT_EQ(NTFSSession::alignedRead(dev.get(), 0, nullptr, 4096), Q_EIO);
}

// Bytes the host holds in memory are read on the caller's thread, with no
// device read; anything else goes to the device as before, and a read that
// fails there leaves the caller's buffer as it was even when the read
// without waiting filled part of its own buffer first.
TEST(NTFSDevice, BytesInMemoryAreReadWithoutADeviceRead) {
  std::vector<uint8_t> bytes(8192);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 13);
  struct Case {
    const char* name;
    bool inMemory, part;
    FakeDevice::Mode mode;
    int result;
    uint64_t deviceReads;
  } cases[] = {
      {"in memory", true, false, FakeDevice::Mode::kError, 0, 0},
      {"not in memory", false, false, FakeDevice::Mode::kComplete, 0, 1},
      {"part in memory", false, true, FakeDevice::Mode::kComplete, 0, 1},
      {"part in memory, device fails", false, true, FakeDevice::Mode::kError, Q_EIO, 1},
      {"not in memory, read short", false, false, FakeDevice::Mode::kShort, Q_EIO, 1},
  };
  for (const auto& c : cases) {
    auto fake = std::make_shared<FakeDevice>(512, 512, 16, bytes);
    fake->inMemory = c.inMemory;
    fake->inMemoryPart = c.part;
    fake->mode = c.mode;
    auto dev = std::make_shared<NTFSDevice>(fake);
    std::vector<uint8_t> buf(1024, 0x33);
    EXPECT_EQ(dev->read(2048, buf.data(), buf.size()), c.result) << c.name;
    EXPECT_EQ(fake->readsWithoutWaiting.load(), 1u) << c.name;
    EXPECT_EQ(fake->reads.load(), c.deviceReads) << c.name;
    if (c.result == 0) {
      EXPECT_EQ(0, std::memcmp(buf.data(), bytes.data() + 2048, buf.size())) << c.name;
    } else {
      EXPECT_EQ(buf, std::vector<uint8_t>(1024, 0x33)) << c.name;
    }
  }
}

TEST(NTFSDevice, BounceBufferIsAligned) {
  std::vector<uint8_t> bytes(8192);
  for (uint64_t physical : {1u, 8u, 4096u}) {
    auto fake = std::make_shared<FakeDevice>(1, physical, 8192, bytes);
    auto dev = std::make_shared<NTFSDevice>(fake);
    std::vector<uint8_t> buf(512);
    ASSERT_EQ(dev->read(0, buf.data(), 512), 0);
    uint64_t align = physical <= 8 ? 8 : physical;
    EXPECT_EQ(reinterpret_cast<uintptr_t>(fake->last_buffer) % align, 0u) << physical;
  }
}

// A read into the cache's own run buffer of bytes the host holds goes
// straight into that buffer: no bounce buffer, no device read.  A buffer not
// aligned as the device's bounce buffers are, and bytes not in memory, take
// the bounce path as a plain read does.
TEST(NTFSDevice, ScratchReadsOfBytesInMemoryTakeNoBounceBuffer) {
  std::vector<uint8_t> bytes(16384);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7);
  struct Case {
    const char* name;
    bool inMemory;
    size_t misalign;
    // The bounce bytes kept afterwards; UINT64_MAX: not looked at (a device read's
    // bounce buffer is kept or given back as the device's keeping decides,
    // which a run under load does not fix).
    uint64_t bounceBytes, deviceReads;
  } cases[] = {
      {"in memory, aligned", true, 0, 0, 0},
      {"in memory, not aligned", true, 512, 4096, 0},
      {"not in memory", false, 0, UINT64_MAX, 1},
  };
  for (const auto& c : cases) {
    auto fake = std::make_shared<FakeDevice>(512, 4096, 32, bytes);
    fake->inMemory = c.inMemory;
    auto dev = std::make_shared<NTFSDevice>(fake);
    auto* run = static_cast<uint8_t*>(std::aligned_alloc(4096, 8192));
    ASSERT_NE(run, nullptr);
    EXPECT_EQ(NTFSSession::scratchRead(dev.get(), 4096, run + c.misalign, 4096), 0) << c.name;
    EXPECT_EQ(0, std::memcmp(run + c.misalign, bytes.data() + 4096, 4096)) << c.name;
    EXPECT_EQ(fake->reads.load(), c.deviceReads) << c.name;
    const uint64_t kept = dev->giveBackBounceBuffers();
    if (c.bounceBytes != UINT64_MAX) {
      EXPECT_EQ(kept, c.bounceBytes) << c.name;
    }
    std::free(run);
  }
}

TEST(NTFSDevice, BounceBuffersAreKeptAndGivenBackPerDevice) {
  std::vector<uint8_t> bytes(1 << 20, 0x5A);
  auto fake = std::make_shared<FakeDevice>(512, 512, bytes.size() / 512, bytes);
  fake->inMemory = true;
  auto first = std::make_shared<NTFSDevice>(fake);
  auto second = std::make_shared<NTFSDevice>(fake);
  std::vector<uint8_t> buf(256 << 10);
  ASSERT_EQ(first->read(0, buf.data(), buf.size()), 0);
  // The buffer the first device keeps is not the second's to free (nor to
  // reuse): two volumes in one process each give back only their own.
  EXPECT_EQ(second->giveBackBounceBuffers(), 0u);
  EXPECT_EQ(first->giveBackBounceBuffers(), buf.size());
  EXPECT_EQ(first->giveBackBounceBuffers(), 0u);
  // A device that goes with a buffer kept frees it (the sanitizer's leak
  // check would say otherwise).
  ASSERT_EQ(second->read(4096, buf.data(), buf.size()), 0);
  second.reset();
  EXPECT_EQ(first->giveBackBounceBuffers(), 0u);
}

TEST(NTFSDevice, ReadNeverCompletedTimesOutAfterThirtySeconds) {
  clock::ManualClock clock;
  auto fake = std::make_shared<FakeDevice>(512, 512, 16, std::vector<uint8_t>(8192));
  fake->mode = FakeDevice::Mode::kNever;
  auto dev = std::make_shared<NTFSDevice>(fake, &clock);
  std::vector<uint8_t> buf(512, 0x33);
  uint64_t before = codeCount("MD-F112");
  int result = -1;
  std::thread reader([&]() { result = dev->read(0, buf.data(), 512); });
  ASSERT_TRUE(clock.AwaitWaiters(1));
  clock.Advance(30 * clock::kNanosPerSecond - 1);
  // Still waiting one nanosecond before the limit.
  EXPECT_TRUE(clock.AwaitWaiters(1));
  clock.Advance(1);
  reader.join();
  EXPECT_EQ(result, Q_EIO);
  EXPECT_EQ(codeCount("MD-F112"), before + 1);
  EXPECT_EQ(buf[0], 0x33);
  // The late completion finds its transfer alive, even with the device
  // gone, and changes nothing else.
  dev.reset();
  fake->CompleteLate();
  EXPECT_EQ(buf[0], 0x33);
}

TEST(NTFSSession, OpensFixtureImagesThroughFileDevices) {
  for (const char* name : {"plain", "rich", "sector4k", "c64k"}) {
    SCOPED_TRACE(name);
    const char* dir = std::getenv("QM_FIXTURE_DIR");
    ASSERT_NE(dir, nullptr);
    auto dev = fskit::FileBlockDeviceResource::Open(std::string(dir) + "/" + name + ".img", {});
    ASSERT_TRUE(dev.ok()) << dev.error().description();
    auto r = NTFSSession::Open(dev.value());
    ASSERT_NE(r.session, nullptr) << r.error;
    EXPECT_FALSE(r.session->name().empty());
    EXPECT_GT(qntfs_cache_stat(r.session->cache(), QNTFS_STAT_READS), 0u);
  }
}

}  // namespace
}  // namespace qm::module
