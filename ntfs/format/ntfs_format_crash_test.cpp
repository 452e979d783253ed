// The formatter's promise under power loss: a device that held a volume
// either still holds it, holds the complete new volume, or does not look like
// NTFS at all.  The format runs onto a crash device that is cut at each of
// its flushes and at each of its writes; what survives on the media is then
// judged, and opened with the reader where it claims to be NTFS.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "ntfs/format/ntfs_format.h"
#include "ntfs/format/testing/format_test_io.h"
#include "ntfs/reader/ntfs_reader.h"
#include "ntfs/reader/testing/rd_test_device.h"
#include "platform/blockdev/blockdev.h"
#include "platform/blockdev/testing/crash_device.h"
#include "platform/errno/qerrno.h"

namespace {

using qm::blockdev::CrashDevice;
using qm::blockdev::CrashPolicy;
using qm::blockdev::MemoryDevice;

constexpr uint64_t kSize = 20ull << 20;
constexpr uint32_t kSector = 512;
constexpr uint64_t kBootRegion = 8192;
constexpr uint64_t kTime = 132000000000000000ull;

ntfs_format_params Params(const char* label, uint64_t serial) {
  return ntfs_format_params{label, 0, 0, kSize, kSector, serial, kTime};
}

std::vector<uint8_t> Formatted(const std::vector<uint8_t>& start, const char* label, uint64_t serial) {
  MemoryDevice mem(start);
  ntfs_format_params p = Params(label, serial);
  ntfs_format_io io = FormatIoFor(&mem);
  EXPECT_EQ(ntfs_format(&p, &io), 0);
  return mem.bytes();
}

bool Equal(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b, uint64_t from, uint64_t to) {
  return std::memcmp(a.data() + from, b.data() + from, to - from) == 0;
}

// The volume label as the reader sees it, or "" with *rc set when the reader
// refuses the device.
std::string OpenLabel(MemoryDevice* mem, int* rc) {
  ntfs_rd_io_ops ops = rdtest::ReaderOpsFor(mem);
  ntfs_reader* r = nullptr;
  *rc = ntfs_rd_open(&ops, &r);
  std::string label = *rc == 0 ? r->info.name : "";
  ntfs_rd_close(r);
  return label;
}

class NtfsFormatCrashTest : public testing::Test {
 protected:
  void SetUp() override {
    old_ = Formatted(std::vector<uint8_t>(kSize, 0), "Old", 0x1111);
    new_ = Formatted(old_, "New", 0x2222);
  }

  // Judges what survived one cut on `media` and returns its name.
  std::string Judge(MemoryDevice* media, const std::string& cut) {
    SCOPED_TRACE(cut);
    const std::vector<uint8_t>& m = media->bytes();
    if (m == old_) return "old";
    int rc = 0;
    const std::string label = OpenLabel(media, &rc);
    // The new volume: the new boot sector implies everything else is durable.
    // Only the boot code behind the first sector may still be old (a torn
    // write of the boot region).
    if (Equal(m, new_, 0, kSector)) {
      EXPECT_TRUE(Equal(m, new_, kBootRegion, kSize)) << "new boot sector over unfinished metadata";
      EXPECT_EQ(rc, 0);
      EXPECT_EQ(label, "New");
      return "new";
    }
    // Anything else must not look like NTFS from its first sector ...
    EXPECT_NE(std::memcmp(m.data() + 3, "NTFS    ", 8), 0) << "a half-made volume looks like NTFS";
    EXPECT_NE(rc, 0) << "the reader opened a half-made volume, label " << label;
    // ... and its backup boot sector leads to a whole volume or to none: it
    // is zero, or the old volume's over the old volume, or the new one's over
    // the finished new metadata.
    const uint64_t last = kSize - kSector;
    const bool zero = std::vector<uint8_t>(m.begin() + last, m.end()) == std::vector<uint8_t>(kSector, 0);
    const bool old_backup = Equal(m, old_, last, kSize) && Equal(m, old_, kSector, last);
    const bool new_backup = Equal(m, new_, last, kSize) && Equal(m, new_, kBootRegion, last);
    EXPECT_TRUE(zero || old_backup || new_backup) << "the backup boot sector leads to a half-made volume";
    return "none";
  }

  std::vector<uint8_t> old_, new_;
};

// One format onto a crash device over a copy of the old volume; the media
// as the cut left it.
std::unique_ptr<MemoryDevice> FormatWithCut(const std::vector<uint8_t>& old, bool at_flush, uint64_t n,
                                            CrashPolicy policy, bool* crashed) {
  auto media = std::make_unique<MemoryDevice>(old);
  CrashDevice dev(media.get());
  if (at_flush) {
    dev.CrashAtFlush(n, policy);
  } else {
    dev.CrashAtWrite(n, policy);
  }
  ntfs_format_params p = Params("New", 0x2222);
  ntfs_format_io io = FormatIoFor(&dev);
  const int rc = ntfs_format(&p, &io);
  *crashed = dev.crashed();
  EXPECT_EQ(rc, *crashed ? Q_EIO : 0);
  return media;
}

TEST_F(NtfsFormatCrashTest, ACutAtAnyFlushLeavesTheOldVolumeTheNewOneOrNone) {
  // Nothing, the first write, everything, a tear of the first or second
  // write, and a few seeded choices.
  std::vector<CrashPolicy> policies = {CrashPolicy::Drop(), CrashPolicy::KeepPrefix(1),
                                       CrashPolicy::KeepPrefix(1000)};
  for (uint64_t seed = 0; seed < 2; seed++) {
    policies.push_back(CrashPolicy::Tear(0, seed));
    policies.push_back(CrashPolicy::Tear(1, seed));
  }
  for (uint64_t seed = 0; seed < 6; seed++) policies.push_back(CrashPolicy::Random(seed));
  std::set<std::string> seen;
  for (uint64_t flush = 1; flush <= 3; flush++) {
    for (const CrashPolicy& policy : policies) {
      bool crashed = false;
      auto media = FormatWithCut(old_, true, flush, policy, &crashed);
      ASSERT_TRUE(crashed) << "flush " << flush;
      seen.insert(Judge(media.get(), "flush " + std::to_string(flush) + " keep " +
                                         std::to_string(policy.keep) + " seed " + std::to_string(policy.seed)));
    }
  }
  // Every outcome the promise allows occurs: the cuts reach all three.
  EXPECT_EQ(seen, (std::set<std::string>{"old", "new", "none"}));
}

TEST_F(NtfsFormatCrashTest, ACutAtAnyWriteLeavesTheOldVolumeTheNewOneOrNone) {
  uint64_t n = 1;
  for (;; n++) {
    bool crashed = false;
    auto media = FormatWithCut(old_, false, n, CrashPolicy::Random(n * 7919), &crashed);
    if (!crashed) {
      EXPECT_TRUE(media->bytes() == new_) << "a format that ran to its end";
      break;
    }
    Judge(media.get(), "write " + std::to_string(n));
  }
  EXPECT_GT(n, 10u) << "the format wrote in more than ten steps";
}

}  // namespace
