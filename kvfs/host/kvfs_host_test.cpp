#include "kvfs/kvfs_host.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "kvfs/kpi/sysctl.h"
#include "kvfs/kpi/ubc.h"
#include "kvfs/kpi/locks.h"
#include "kvfs/kpi/vfs.h"
#include "kvfs/kpi/vnode.h"
#include "kvfs/kshim_fatal.h"
#include "kvfs/kvfs_fileops.h"
#include "kvfs/kshim_test_device.h"
#include "ntfs/driver/ntfs_attr.h"
#include "ntfs/driver/ntfs_inode.h"
#include "ntfs/driver/ntfs_sysctl.h"
#include "ntfs/driver/ntfs_volume.h"
#include "ntfs/layout/ntfs_boot_sector.h"
#include "ntfs/layout/ntfs_usa.h"
#include "platform/errno/qerrno.h"
#include "platform/log/log.h"
#include "tests/support/test_support.h"

namespace {

using qm::testing::FixturePath;
using qm::testing::ForgePath;
using qm::testing::RunCommand;
using qm::testing::ScratchImage;
using qm::testing::TempDir;

class KvfsHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kvfs_set_fatal_mode(1);
    // The checker's pre-mount steps are switched off: these tests are about
    // the driver's own decisions (the $Extend\$Deleted clean-up would also
    // refresh the $MFTMirr that a mount decision forges to differ).  The
    // tests of the steps switch them on.
    setenv("KVFS_NO_DELETED", "1", 1);
    setenv("KVFS_NO_LOG_PREPARE", "1", 1);
    capture_ = std::make_shared<qm::log::CaptureSink>();
    qm::log::AddSink(capture_);
  }
  void TearDown() override { qm::log::RemoveSink(capture_); }

  void Forge(const std::vector<std::string>& args) {
    std::vector<std::string> argv{ForgePath()};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = RunCommand(argv);
    ASSERT_EQ(0, r.exit_code) << r.err;
  }

  std::shared_ptr<qm::log::CaptureSink> capture_;
};

// The geometry a test needs to find records on an image.
struct Geometry {
  uint64_t cluster;
  uint64_t record;
  uint64_t mft, mftmirr;  // byte offsets
};

Geometry GeometryOf(const std::string& image) {
  const std::string bs = qm::testing::ReadAt(image, 0, 512);
  ntfs_driver_geometry g{};
  EXPECT_EQ(NTFS_GEOMETRY_OK, ntfs_boot_sector_driver_geometry(reinterpret_cast<const uint8_t*>(bs.data()), 512, &g));
  return {g.cluster_size, g.mft_record_size, static_cast<uint64_t>(g.mft_lcn) * g.cluster_size,
          static_cast<uint64_t>(g.mftmirr_lcn) * g.cluster_size};
}

// The driver's tunables answer before anything was mounted: reading or
// setting one starts the driver (each test runs in a process of its own, so
// nothing started it earlier).
TEST_F(KvfsHostTest, TunablesAnswerBeforeTheFirstMount) {
  int64_t journal = -1;
  ASSERT_EQ(0, kvfs_sysctl_get("journal", &journal));
  EXPECT_EQ(2047, journal);
  ASSERT_EQ(0, kvfs_sysctl_set("vfs.generic.quillmere.close_sync", 1));
  int64_t close_sync = -1;
  ASSERT_EQ(0, kvfs_sysctl_get("close_sync", &close_sync));
  EXPECT_EQ(1, close_sync);
  EXPECT_EQ(0, kvfs_sysctl_set("close_sync", 2));
  EXPECT_EQ(Q_ENOENT, kvfs_sysctl_get("no_such_tunable", &journal));
}

TEST_F(KvfsHostTest, MountsAnImageReadOnlyAndAnswersItsRootAndStatistics) {
  struct kvfs* h = nullptr;
  ASSERT_EQ(0, kvfs_mount(FixturePath("plain").c_str(), 0, &h));
  vnode_t root = nullptr;
  ASSERT_EQ(0, kvfs_root(h, &root));
  EXPECT_TRUE(vnode_isdir(root));
  vnode_put(root);
  uint64_t st[5] = {};
  ASSERT_EQ(0, kvfs_statfs(h, st));
  EXPECT_EQ(4096u, st[0]);
  EXPECT_EQ(16u * 1024 * 1024 / 4096 - 1, st[1]);
  EXPECT_GT(st[2], 0u);
  EXPECT_LT(st[2], st[1]);
  EXPECT_GT(st[3], st[4]);
  EXPECT_TRUE(capture_->Contains("NTFS volume name Plain, version 3.1."));
  EXPECT_EQ(0, kvfs_unmount(h, 0));
}

// A file taken by its number: only while the number still names the same
// file (its generation, the record's sequence number, is the one asked
// for); otherwise nothing is handed out.
TEST_F(KvfsHostTest, FilesAreTakenByNumberOnlyWithTheirGeneration) {
  TempDir dir;
  const std::string image = dir.Join("image.img");
  qm::testing::CopySparse(FixturePath("plain"), image);
  struct kvfs* h = nullptr;
  ASSERT_EQ(0, kvfs_mount(image.c_str(), 1, &h));
  kvfs_attr hello{}, root{};
  vnode_t vp = nullptr;
  ASSERT_EQ(0, kvfs_namei(h, "hello.txt", &vp));
  ASSERT_EQ(0, kvfs_getattr(vp, &hello));
  kvfs_put(vp);
  ASSERT_EQ(0, kvfs_namei(h, "/", &vp));
  ASSERT_EQ(0, kvfs_getattr(vp, &root));
  kvfs_put(vp);
  EXPECT_NE(hello.generation, 0u) << "the sequence number is reported";
  struct Case {
    const char* what;
    uint64_t fileid;
    uint32_t generation;
    int error;
  } cases[] = {
      {"the file", hello.fileid, hello.generation, 0},
      {"the root", root.fileid, root.generation, 0},
      {"an earlier file of the record", hello.fileid, hello.generation - 1, Q_ESTALE},
      {"a later file of the record", hello.fileid, hello.generation + 1, Q_ESTALE},
      {"a system file", 0, 1, Q_ENOENT},
      {"a number past the records", uint64_t{1} << 40, 1, Q_ESTALE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    vp = reinterpret_cast<vnode_t>(&root);  // must come back null on an error
    EXPECT_EQ(c.error, kvfs_vget(h, c.fileid, c.generation, &vp));
    if (c.error != 0) {
      EXPECT_EQ(vp, nullptr);
      continue;
    }
    ASSERT_NE(vp, nullptr);
    kvfs_attr a{};
    EXPECT_EQ(0, kvfs_getattr(vp, &a));
    EXPECT_EQ(a.fileid, c.fileid);
    kvfs_put(vp);
  }
  // A file gone: its record is no longer in use.
  vnode_t rootvp = nullptr;
  ASSERT_EQ(0, kvfs_root(h, &rootvp));
  EXPECT_EQ(0, kvfs_remove(rootvp, "hello.txt"));
  kvfs_put(rootvp);
  vp = nullptr;
  EXPECT_EQ(Q_ESTALE, kvfs_vget(h, hello.fileid, hello.generation, &vp));
  EXPECT_EQ(vp, nullptr);
  EXPECT_FALSE(capture_->Contains("Run chkdsk")) << "a file gone is not damage";
  EXPECT_EQ(0, kvfs_unmount(h, 0));
}

// The device offsets of $LogFile's restart pages ("RSTR" at a 4 KiB
// boundary), in order.
std::vector<uint64_t> RestartPages(const std::string& image) {
  const std::string bytes = qm::testing::ReadFile(image);
  std::vector<uint64_t> pages;
  for (size_t at = 0; at + 4 <= bytes.size(); at += 4096) {
    if (bytes.compare(at, 4, "RSTR") == 0) pages.push_back(at);
  }
  return pages;
}

// A device whose reads that touch [start, start + length) fail with EIO.
class FailingRange : public qm::blockdev::ForwardingDevice {
 public:
  FailingRange(qm::blockdev::BlockDevice* target, uint64_t start, uint64_t length)
      : ForwardingDevice(target), start_(start), end_(start + length) {}
  int Read(uint64_t offset, void* buffer, uint64_t length) override {
    if (offset < end_ && offset + length > start_) return Q_EIO;
    return ForwardingDevice::Read(offset, buffer, length);
  }

 private:
  uint64_t start_, end_;
};

uint64_t AttrOffset(const std::string& image, uint64_t record, const std::string& type);

// Every state a volume can be found in, and what the mount makes of it.
struct Decision {
  const char* what;
  const char* image;
  std::vector<std::vector<std::string>> forge;  // forge commands on a copy ("IMG" = the copy)
  int rw;
  int error;           // kvfs_mount's answer
  bool read_only;      // after a successful mount: the volume went read-only
  const char* line;    // a log line the decision writes (null: none expected)
  bool log_unreadable = false;  // every device read of $LogFile's first pages fails
};

TEST_F(KvfsHostTest, MountDecisions) {
  const Decision decisions[] = {
      {"clean, read-only", "plain", {}, 0, 0, true, nullptr},
      {"clean, read-write", "plain", {}, 1, 0, false, nullptr},
      {"dirty, read-write: goes read-only", "forged/dirty", {}, 1, 0, true,
       "NTFS volume is dirty.  Mounting read-only.  Run fsck_quillmere -y, or mount with -o force to write anyway."},
      {"dirty, read-only", "forged/dirty", {}, 0, 0, true,
       "NTFS volume is dirty.  You should unmount it and run fsck_quillmere -y."},
      {"hibernated, read-write", "hiber", {}, 1, Q_EROFS, false, "Windows is hibernated.  Run chkdsk."},
      {"hibernated, read-only", "hiber", {}, 0, 0, true,
       "Windows is hibernated.  Will not be able to remount read-write.  Run chkdsk."},
      {"hiberfil.sys shorter than a page", "hiber-short", {}, 1, Q_EROFS, false, "Windows is hibernated.  Run chkdsk."},
      {"hiberfil.sys woken", "hiber-wake", {}, 1, 0, false, nullptr},
      {"hiberfil.sys of zeros", "hiber-zero", {}, 1, 0, false, nullptr},
      {"$MFTMirr not matching, read-write", "plain", {{"corrupt", "IMG", "3", "byte@200", "0x55", "--no-mirror"}}, 1,
       Q_EIO, false, "$MFTMirr does not match $MFT.  Run ntfsfix and/or chkdsk."},
      {"$MFTMirr not matching, read-only", "plain", {{"corrupt", "IMG", "3", "byte@200", "0x55", "--no-mirror"}}, 0, 0,
       true, "$MFT and $MFTMirr (record 3) do not match.  Run chkdsk."},
      {"$LogFile in use", "forged/replay", {}, 1, Q_EROFS, false, "$LogFile is not clean.  Mount in Windows."},
      {"$LogFile without restart pages", "plain", {{"log", "IMG", "no-restart"}}, 1, Q_EROFS, false,
       "Did not find any restart pages in $LogFile and it was not empty."},
      {"$LogFile too small to hold a log", "plain", {{"log", "IMG", "too-small"}}, 1, Q_EROFS, false,
       "$LogFile is not clean.  Mount in Windows."},
      {"clusters above 64 KiB", "plain", {{"set-field", "IMG", "--offset", "13", "--bytes", "f8"}, {"set-field", "IMG", "--offset", "BACKUP+13", "--bytes", "f8"}}, 0, Q_EIO, false,
       "Primary boot sector is invalid."},
      {"not NTFS at all", "plain", {{"set-field", "IMG", "--offset", "3", "--bytes", "4641543332202020"}}, 0, Q_EIO,
       false, "Not an NTFS volume."},
      {"records larger than a page", "plain", {{"set-field", "IMG", "--offset", "64", "--bytes", "f1"}, {"set-field", "IMG", "--offset", "BACKUP+64", "--bytes", "f1"}}, 0,
       Q_ENOTSUP, false, "Unsupported NTFS file system."},
      // The boot sector's own checks: a bad checksum or end marker only
      // warns; a field out of its range fails when the backup boot sector
      // (the device's last sector) is damaged too, and gives way to it when
      // it is not.
      {"boot sector checksum wrong", "plain", {{"set-field", "IMG", "--offset", "80", "--bytes", "01000000"}}, 0, 0,
       true, "Invalid boot sector checksum."},
      {"no end-of-sector marker", "plain", {{"set-field", "IMG", "--offset", "510", "--bytes", "0000"}}, 0, 0, true,
       "Invalid end of sector marker."},
      {"reserved sectors set", "plain", {{"set-field", "IMG", "--offset", "14", "--bytes", "0100"}, {"set-field", "IMG", "--offset", "BACKUP+14", "--bytes", "0100"}}, 0, Q_EIO, false,
       "No usable backup boot sector either.  Aborting."},
      {"reserved sectors set, backup intact", "plain", {{"set-field", "IMG", "--offset", "14", "--bytes", "0100"}}, 1, 0,
       false, "Primary boot sector is damaged.  Using the backup boot sector; run fsck_quillmere -y to restore the primary."},
      {"128-byte sectors", "plain", {{"set-field", "IMG", "--offset", "11", "--bytes", "8000"}, {"set-field", "IMG", "--offset", "BACKUP+11", "--bytes", "8000"}}, 0, Q_EIO, false,
       "Primary boot sector is invalid."},
      {"3 clusters per index block", "plain", {{"set-field", "IMG", "--offset", "68", "--bytes", "03"}, {"set-field", "IMG", "--offset", "BACKUP+68", "--bytes", "03"}}, 0, Q_EIO,
       false, "Primary boot sector is invalid."},
      {"index blocks smaller than a sector", "sector4k", {{"set-field", "IMG", "--offset", "68", "--bytes", "f7"}, {"set-field", "IMG", "--offset", "BACKUP+68", "--bytes", "f7"}},
       0, Q_ENOTSUP, false, "Index block size (512) is smaller than the sector size (4096).  This is not supported.  Sorry."},
      {"2^32 clusters", "plain", {{"set-field", "IMG", "--offset", "40", "--bytes", "0000000008000000"}, {"set-field", "IMG", "--offset", "BACKUP+40", "--bytes", "0000000008000000"}}, 0,
       Q_EINVAL, false,
       "Volume specifies 64-bit clusters but only 32-bit clusters are allowed by Microsoft Windows.  Weird."},
      {"$MFT past the end", "plain", {{"set-field", "IMG", "--offset", "48", "--bytes", "ffffff0000000000"}, {"set-field", "IMG", "--offset", "BACKUP+48", "--bytes", "ffffff0000000000"}}, 0,
       Q_EINVAL, false, "MFT LCN (16777215, 0xffffff) is beyond end of volume.  Weird."},
      {"$MFT past the end, backup intact", "plain", {{"set-field", "IMG", "--offset", "48", "--bytes", "ffffff0000000000"}},
       0, 0, true, "Primary boot sector is damaged.  Using the backup boot sector; run fsck_quillmere -y to restore the primary."},
      {"$MFTMirr past the end", "plain", {{"set-field", "IMG", "--offset", "56", "--bytes", "ffffff0000000000"}, {"set-field", "IMG", "--offset", "BACKUP+56", "--bytes", "ffffff0000000000"}}, 0,
       Q_EINVAL, false, "MFTMirr LCN (16777215, 0xffffff) is beyond end of volume.  Weird."},
      // $MFT's record 0, read before $MFT can be read through itself.
      {"$MFT record 0 not a FILE record", "plain", {{"corrupt", "IMG", "0", "magic", "BAAD", "--no-mirror"}}, 0, Q_EIO,
       false, "$MFT record 0 is corrupt.  $MFT is corrupt.  Run chkdsk."},
      {"$MFT record 0 torn", "plain", {{"tear", "IMG", "0"}}, 0, Q_EIO, false,
       "MST fixup failed.  $MFT is corrupt.  Run chkdsk."},
      {"$MFT data marked compressed", "plain", {{"corrupt", "IMG", "0", "u16@ATTR0x80+12", "0x0001", "--no-mirror"}},
       0, Q_EIO, false,
       "$MFT must be uncompressed, non-sparse, and unencrypted but a compressed/sparse/encrypted extent was found.  "
       "$MFT is corrupt.  Run chkdsk."},
      {"$MFT initialized size not whole records", "plain",
       {{"corrupt", "IMG", "0", "u64@ATTR0x80+56", "0x1001", "--no-mirror"}}, 0, Q_EIO, false,
       "$DATA attribute contains invalid size.  $MFT is corrupt.  Run chkdsk."},
      {"$LogFile of an unsupported version, read-write", "plain",
       {{"log", "IMG", "clean"},
        {"set-field", "IMG", "--offset", "RSTR0+28", "--bytes", "0300"},
        {"set-field", "IMG", "--offset", "RSTR1+28", "--bytes", "0300"}},
       1, Q_EROFS, false, "$LogFile version 3.1 is not supported.  (This driver supports versions 1.1 and 2.0.)"},
      {"$LogFile of an unsupported version, read-only", "plain",
       {{"log", "IMG", "clean"},
        {"set-field", "IMG", "--offset", "RSTR0+28", "--bytes", "0300"},
        {"set-field", "IMG", "--offset", "RSTR1+28", "--bytes", "0300"}},
       0, 0, true, "$LogFile is not clean.  Will not be able to remount read-write.  Mount in Windows."},
      // The data length of the last record (restart area + 32) need not be a
      // multiple of 8; the header length and page data offset after it must.
      {"$LogFile whose last record's data length is not a multiple of 8", "plain",
       {{"log", "IMG", "clean"},
        {"set-field", "IMG", "--offset", "RSTR0+80", "--bytes", "05000000"},
        {"set-field", "IMG", "--offset", "RSTR1+80", "--bytes", "05000000"}},
       1, 0, false, nullptr},
      {"$LogFile whose page data offset is not a multiple of 8", "plain",
       {{"log", "IMG", "clean"},
        {"set-field", "IMG", "--offset", "RSTR0+86", "--bytes", "4400"},
        {"set-field", "IMG", "--offset", "RSTR1+86", "--bytes", "4400"}},
       1, Q_EROFS, false, "$LogFile restart area specifies inconsistent log page data offset."},
      {"$LogFile unreadable, read-write", "plain", {{"log", "IMG", "clean"}}, 1, Q_EROFS, false,
       "Error reading $LogFile.", true},
      {"$LogFile unreadable, read-only", "plain", {{"log", "IMG", "clean"}}, 0, 0, true,
       "$LogFile is not clean.  Will not be able to remount read-write.  Mount in Windows.", true},
      {"unsupported volume flags, read-write", "plain", {{"corrupt", "IMG", "3", "u16@ATTR0x70+34", "0x0002"}}, 1,
       Q_EINVAL, false,
       "Volume has unsupported flags set.  To fix this problem boot into Windows, run chkdsk c: /f /v /x from the "
       "command prompt (replace c: with the drive letter of this volume), then reboot into Mac OS X and mount the "
       "volume again."},
      {"unsupported volume flags, read-only", "plain", {{"corrupt", "IMG", "3", "u16@ATTR0x70+34", "0x0002"}}, 0, 0,
       true, "Unsupported volume flags 0x2 encountered."},
  };
  for (const auto& d : decisions) {
    SCOPED_TRACE(d.what);
    capture_->Clear();
    TempDir dir;
    const std::string image = dir.Join("image.img");
    qm::testing::CopySparse(FixturePath(d.image), image);
    // The backup boot sector: the start of the image's last sector.
    const std::string boot = qm::testing::ReadAt(image, 0, 512);
    const uint64_t sector = static_cast<uint8_t>(boot[11]) | static_cast<uint64_t>(static_cast<uint8_t>(boot[12])) << 8;
    const uint64_t backup = std::filesystem::file_size(image) - sector;
    for (auto cmd : d.forge) {
      for (auto& a : cmd) {
        if (a == "IMG") a = image;
        if (a.rfind("BACKUP+", 0) == 0) a = std::to_string(backup + std::stoull(a.substr(7)));
        if (a.rfind("RSTR", 0) == 0) {
          const std::vector<uint64_t> pages = RestartPages(image);
          const size_t i = std::stoul(a.substr(4, 1));
          ASSERT_LT(i, pages.size());
          a = std::to_string(pages[i] + std::stoull(a.substr(a.find('+') + 1)));
        }
        const size_t at = a.find("ATTR");
        if (at != std::string::npos) {
          const size_t plus = a.find('+', at);
          const uint64_t ofs = AttrOffset(image, std::stoull(cmd[2]), a.substr(at + 4, plus - at - 4));
          a = a.substr(0, at) + std::to_string(ofs + std::stoull(a.substr(plus + 1)));
        }
      }
      Forge(cmd);
    }
    struct kvfs* h = nullptr;
    std::unique_ptr<qm::blockdev::BlockDevice> file;
    std::unique_ptr<FailingRange> failing;
    int err;
    if (d.log_unreadable) {
      const std::vector<uint64_t> pages = RestartPages(image);
      ASSERT_FALSE(pages.empty());
      qm::blockdev::FileOptions options;
      options.writable = d.rw != 0;
      ASSERT_EQ(0, qm::blockdev::OpenFile(image, options, &file));
      failing = std::make_unique<FailingRange>(file.get(), pages[0], 2 * 4096);
      const kvfs_host host = kshim_test::HostFor(failing.get());
      err = kvfs_mount_host(&host, image.c_str(), d.rw, &h);
    } else {
      err = kvfs_mount(image.c_str(), d.rw, &h);
    }
    EXPECT_EQ(d.error, err);
    if (d.line != nullptr) {
      EXPECT_TRUE(capture_->Contains(d.line)) << d.line;
    }
    if (err == 0) {
      ASSERT_NE(nullptr, h);
      EXPECT_EQ(d.read_only, vfs_isrdonly(h->mp) != 0);
      EXPECT_EQ(0, kvfs_unmount(h, 0));
    } else {
      EXPECT_TRUE(capture_->Contains("Mount failed (error")) << "every refusal says so";
    }
  }
}

TEST_F(KvfsHostTest, AReadOnlyDeviceIsNotMountedReadWrite) {
  auto dev = kshim_test::TestDevice::Memory(16 << 20);
  dev->DropWrite();
  struct kvfs* h = nullptr;
  EXPECT_EQ(Q_EINVAL, kvfs_mount_host(dev->host(), "ro-device", 1, &h));
  kvfs_host bad = *dev->host();
  bad.align = 3;
  EXPECT_EQ(Q_EINVAL, kvfs_mount_host(&bad, "odd", 0, &h));
  bad.align = 0;
  bad.size = 0;
  EXPECT_EQ(Q_EINVAL, kvfs_mount_host(&bad, "empty", 0, &h));
}

TEST_F(KvfsHostTest, OneVolumePerProcess) {
  struct kvfs* first = nullptr;
  ASSERT_EQ(0, kvfs_mount(FixturePath("plain").c_str(), 0, &first));
  struct kvfs* second = nullptr;
  EXPECT_EQ(Q_EBUSY, kvfs_mount(FixturePath("hiber-wake").c_str(), 0, &second));
  EXPECT_EQ(nullptr, second);
  EXPECT_TRUE(capture_->Contains("kvfs: one volume per process: " + FixturePath("hiber-wake") + " refused while " +
                                 FixturePath("plain") + " is mounted"));
  EXPECT_EQ(0, kvfs_unmount(first, 0));
  // Once unmounted, another volume may come.
  ASSERT_EQ(0, kvfs_mount(FixturePath("hiber-wake").c_str(), 0, &second));
  EXPECT_EQ(0, kvfs_unmount(second, 0));
}

// The record of a volume that a test abandons reaches its device through a
// gate: a call in flight when the gate shuts finishes first, and every later
// call answers EIO without reaching the device, also once the device is
// gone (AddressSanitizer would catch a touch).
TEST(GatedHostTest, NoCallReachesTheDeviceAfterTheGateShut) {
  auto mem = std::make_unique<qm::blockdev::MemoryDevice>(1 << 20);
  auto dev = std::make_unique<qm::blockdev::TestDevice>(mem.get());
  auto gate = std::make_unique<kshim_test::GatedHost>(dev.get());
  const kvfs_host kept = *gate->host();  // as the layer keeps it
  char byte = 'x';
  ASSERT_EQ(0, kept.write(kept.ctx, 512, &byte, 1));
  ASSERT_EQ(0, kept.flush(kept.ctx));

  dev->Hold(qm::blockdev::TestDevice::kRead);
  auto in_flight = std::async(std::launch::async, [&] {
    char b = 0;
    const int rc = kept.read(kept.ctx, 512, &b, 1);
    return rc == 0 ? b : '!';
  });
  ASSERT_TRUE(dev->WaitHeld(1));
  auto shut = std::async(std::launch::async, [&] { gate->Shut(); });
  EXPECT_EQ(std::future_status::timeout, shut.wait_for(std::chrono::milliseconds(200)))
      << "the gate shut under a call in flight";
  dev->Release();
  EXPECT_EQ('x', in_flight.get());
  ASSERT_EQ(std::future_status::ready, shut.wait_for(std::chrono::seconds(20)));

  auto calls = [&] { return dev->reads() + dev->writes() + dev->flushes() + dev->unmaps(); };
  EXPECT_EQ(3u, calls()) << "a write, a flush and the read in flight";
  EXPECT_EQ(Q_EIO, kept.read(kept.ctx, 512, &byte, 1));
  EXPECT_EQ(Q_EIO, kept.write(kept.ctx, 512, &byte, 1));
  EXPECT_EQ(Q_EIO, kept.flush(kept.ctx));
  EXPECT_EQ(Q_EIO, kept.unmap(kept.ctx, 0, 4096));
  EXPECT_EQ(3u, calls());
  gate.reset();
  dev.reset();
  mem.reset();
  EXPECT_EQ(Q_EIO, kept.read(kept.ctx, 512, &byte, 1));
  EXPECT_EQ(Q_EIO, kept.write(kept.ctx, 512, &byte, 1));
}

TEST_F(KvfsHostTest, PreMountStepsRunOnlyForReadWriteAndSayWhenTheyAreOff) {
  int rc = 99;
  char text[160];
  TempDir dir;
  const std::string image = ScratchImage("plain", dir);
  struct kvfs* h = nullptr;
  ASSERT_EQ(0, kvfs_mount(image.c_str(), 1, &h));
  EXPECT_EQ(0, kvfs_unmount(h, 0));
  kvfs_deleted_result(&rc, text, sizeof text);
  EXPECT_STREQ("off (KVFS_NO_DELETED)", text);
  EXPECT_TRUE(capture_->Contains("kvfs: K12 -D: off (KVFS_NO_DELETED) (rc 0)"));
  kvfs_log_prepare_result(&rc, text, sizeof text);
  EXPECT_STREQ("off (KVFS_NO_LOG_PREPARE)", text);
  // Switched on, the clean-up runs and says what it found.
  unsetenv("KVFS_NO_DELETED");
  ASSERT_EQ(0, kvfs_mount(image.c_str(), 1, &h));
  EXPECT_EQ(0, kvfs_unmount(h, 0));
  kvfs_deleted_result(&rc, text, sizeof text);
  EXPECT_EQ(0, rc);
  EXPECT_EQ(0u, std::string(text).rfind("$Extend\\$Deleted empty", 0)) << text;
  EXPECT_TRUE(capture_->Contains(std::string("kvfs: K12 -D: ") + text + " (rc 0)"));
  // A read-only mount runs neither: the results stay as they were.
  capture_->Clear();
  ASSERT_EQ(0, kvfs_mount(image.c_str(), 0, &h));
  EXPECT_EQ(0, kvfs_unmount(h, 0));
  EXPECT_FALSE(capture_->Contains("kvfs: K12"));
  char after[160];
  kvfs_deleted_result(&rc, after, sizeof after);
  EXPECT_STREQ(text, after);
}

// Files parked in $Extend\$Deleted (deleted while open) are freed before a
// read-write mount when nothing else names them (their clusters come back);
// one that still has another name stays.
TEST_F(KvfsHostTest, AReadWriteMountFreesTheParkedFilesFirst) {
  TempDir dir;
  const std::string image = ScratchImage("deleted", dir);
  auto free_blocks = [&](int rw) {
    struct kvfs* h = nullptr;
    EXPECT_EQ(0, kvfs_mount(image.c_str(), rw, &h));
    uint64_t st[5] = {};
    EXPECT_EQ(0, kvfs_statfs(h, st));
    EXPECT_EQ(0, kvfs_unmount(h, 0));
    return st[2];
  };
  const uint64_t before = free_blocks(0);
  unsetenv("KVFS_NO_DELETED");
  capture_->Clear();
  const uint64_t during = free_blocks(1);
  int rc = 99;
  char text[160];
  kvfs_deleted_result(&rc, text, sizeof text);
  EXPECT_EQ(0, rc) << text;
  EXPECT_EQ(0u, std::string(text).rfind("$Extend\\$Deleted had entries (", 0)) << text;
  EXPECT_TRUE(capture_->Contains(std::string("kvfs: K12 -D: ") + text + " (rc 0)"));
  // The 5,000-byte parked file's two clusters are free before the mount.
  EXPECT_GE(during, before + 2);
  EXPECT_EQ(during, free_blocks(0));
  // The parked file that still has a name reads as before.
  struct kvfs* h = nullptr;
  ASSERT_EQ(0, kvfs_mount(image.c_str(), 0, &h));
  struct vnode* vp = nullptr;
  ASSERT_EQ(0, kvfs_namei(h, "f2b", &vp));
  kvfs_attr a{};
  EXPECT_EQ(0, kvfs_getattr(vp, &a));
  EXPECT_EQ(300u, a.size);
  EXPECT_EQ(2u, a.nlink);
  kvfs_put(vp);
  EXPECT_EQ(0, kvfs_unmount(h, 0));
}

// The $LogFile preparation before a read-write mount: it runs when the
// driver's journal is on, and a log that Windows left in use with nothing
// to replay is marked clean so that the mount may write; a log that needs
// replay is left alone and the mount refuses to write.
TEST_F(KvfsHostTest, TheLogPreparationRunsBeforeAReadWriteMount) {
  struct Case {
    const char* what;
    const char* image;
    const char* log_state;  // forged into the copy (null: as made)
    bool prepare;           // KVFS_NO_LOG_PREPARE unset
    int64_t journal;        // the driver's journal level
    int error;              // of the read-write mount
    const char* text;       // the step's text starts so
    int rc;                 // the step's result (when it ran)
  } cases[] = {
      {"clean log", "plain", nullptr, true, 2047, 0, "$LogFile", 0},
      {"in use, nothing to replay", "plain", "idle", true, 2047, 0, "$LogFile in use, nothing to replay: marked clean",
       0},
      {"in use, step switched off", "plain", "idle", false, 2047, Q_EROFS, "off (KVFS_NO_LOG_PREPARE)", -1},
      {"in use, journal off", "plain", "idle", true, 0, Q_EROFS, "journal off: not needed", -1},
      {"needs replay", "forged/replay", nullptr, true, 2047, Q_EROFS, "$LogFile", 0},
  };
  ASSERT_EQ(0, kvfs_driver_start());  // the journal level is the driver's
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    capture_->Clear();
    TempDir dir;
    const std::string image = dir.Join("image.img");
    qm::testing::CopySparse(FixturePath(c.image), image);
    if (c.log_state != nullptr) Forge({"log", image, c.log_state});
    if (c.prepare) unsetenv("KVFS_NO_LOG_PREPARE");
    ASSERT_EQ(0, kvfs_sysctl_set("journal", c.journal));
    // The result code keeps its last value where the step does not run.
    int rc_before = 0;
    char text[160];
    kvfs_log_prepare_result(&rc_before, text, sizeof text);
    struct kvfs* h = nullptr;
    EXPECT_EQ(c.error, kvfs_mount(image.c_str(), 1, &h));
    setenv("KVFS_NO_LOG_PREPARE", "1", 1);
    ASSERT_EQ(0, kvfs_sysctl_set("journal", 2047));
    int rc = 99;
    kvfs_log_prepare_result(&rc, text, sizeof text);
    EXPECT_EQ(0, strncmp(text, c.text, strlen(c.text))) << text;
    const bool ran = strncmp(c.text, "$LogFile", 8) == 0;
    EXPECT_EQ(ran ? c.rc : rc_before, rc);
    EXPECT_EQ(ran, capture_->Contains(std::string("kvfs: K12 log prepare: ") + text + " (rc " + std::to_string(rc) + ")"));
    if (h != nullptr) {
      EXPECT_FALSE(vfs_isrdonly(h->mp));
      EXPECT_EQ(0, kvfs_unmount(h, 0));
    }
    // A mount that writes keeps the log as its journal and leaves it clean
    // at unmount; a refused mount leaves the log as it was.  Either way log
    // pages stay on the volume.
    const std::string bytes = qm::testing::ReadFile(image);
    size_t log_pages = 0;
    for (size_t at = 0; at + 4 <= bytes.size(); at += 4096) {
      if (bytes.compare(at, 4, "RSTR") == 0 || bytes.compare(at, 4, "RCRD") == 0) log_pages++;
    }
    EXPECT_GT(log_pages, 0u);
    if (c.error == 0) {
      auto r = RunCommand({std::string(QM_TEST_BUILD_DIR) + "/fsck/fsck_quillmere", "-n", "-f", image});
      EXPECT_EQ(0, r.exit_code) << r.out << r.err;
      EXPECT_NE(std::string::npos, r.out.find("** $LogFile: clean")) << r.out;
    }
  }
}

// A read-write mount that changes nothing: only the dirty flag of $Volume
// goes to disk and back, so $MFT record 3 and its mirror copy are the only
// bytes that differ, and they differ only in their update sequence.
TEST_F(KvfsHostTest, AReadWriteMountWithNoChangeLeavesAConsistentVolume) {
  TempDir dir;
  const std::string image = ScratchImage("plain", dir);
  const std::string before = qm::testing::ReadFile(image);
  struct kvfs* h = nullptr;
  ASSERT_EQ(0, kvfs_mount(image.c_str(), 1, &h));
  EXPECT_FALSE(vfs_isrdonly(h->mp));
  ASSERT_EQ(0, kvfs_unmount(h, 0));
  const std::string after = qm::testing::ReadFile(image);
  ASSERT_EQ(before.size(), after.size());
  const Geometry g = GeometryOf(image);
  const uint64_t rec3[2] = {g.mft + 3 * g.record, g.mftmirr + 3 * g.record};
  // Outside record 3 (both copies) nothing changed.
  size_t diff_outside = 0;
  for (size_t i = 0; i < before.size(); i++) {
    const bool in_rec3 = (i >= rec3[0] && i < rec3[0] + g.record) || (i >= rec3[1] && i < rec3[1] + g.record);
    if (!in_rec3 && before[i] != after[i]) diff_outside++;
  }
  EXPECT_EQ(0u, diff_outside);
  // Record 3 holds the same bytes once the update sequence is taken off.
  for (uint64_t at : rec3) {
    std::string a = before.substr(at, g.record), b = after.substr(at, g.record);
    ASSERT_EQ(0, ntfs_usa_check_after_read(reinterpret_cast<uint8_t*>(a.data()), g.record));
    ASSERT_EQ(0, ntfs_usa_check_after_read(reinterpret_cast<uint8_t*>(b.data()), g.record));
    const uint16_t usa = static_cast<uint16_t>(static_cast<uint8_t>(a[4]) | (static_cast<uint8_t>(a[5]) << 8));
    const size_t usa_len = 2 * (g.record / 512 + 1);
    a.replace(usa, usa_len, usa_len, '\0');
    b.replace(usa, usa_len, usa_len, '\0');
    EXPECT_EQ(a, b);
  }
  // The checker agrees, and ntfs-3g mounts the volume read-write.
  const std::string fsck = std::string(QM_TEST_BUILD_DIR) + "/fsck/fsck_quillmere";
  auto r = RunCommand({fsck, "-n", "-f", image});
  EXPECT_EQ(0, r.exit_code) << r.out << r.err;
  EXPECT_NE(std::string::npos, r.out.find("The volume appears to be consistent.")) << r.out;
  r = RunCommand({fsck, "-q", image});
  EXPECT_EQ(0, r.exit_code) << r.out << r.err;
  const std::string mnt = dir.Join("mnt");
  ASSERT_EQ(0, mkdir(mnt.c_str(), 0700));
  r = RunCommand({"timeout", "60", "ntfs-3g", "-o", "rw", image, mnt});
  ASSERT_EQ(0, r.exit_code) << r.out << r.err;
  EXPECT_EQ(0, access((mnt + "/hello.txt").c_str(), R_OK));
  r = RunCommand({"timeout", "60", "umount", mnt});
  EXPECT_EQ(0, r.exit_code) << r.err;
}

// The record number ntfs-3g's ntfsls gives a name in a directory.
uint64_t RecordOf(const std::string& image, const std::string& dir, const std::string& name) {
  auto r = RunCommand({"ntfsls", "-f", "-i", "-p", dir, image});
  EXPECT_EQ(0, r.exit_code) << r.err;
  size_t pos = 0;
  while (pos < r.out.size()) {
    const size_t end = r.out.find('\n', pos);
    const std::string line = r.out.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    pos = end == std::string::npos ? r.out.size() : end + 1;
    const size_t sp = line.find_first_not_of(' ');
    const size_t gap = line.find(' ', sp);
    if (sp != std::string::npos && gap != std::string::npos && line.substr(gap + 1) == name) {
      return std::stoull(line.substr(sp, gap - sp));
    }
  }
  ADD_FAILURE() << name << " not found in " << dir;
  return 0;
}

// The offset of an attribute of a record (the first of its type) as the
// forge tool reports it.
uint64_t AttrOffset(const std::string& image, uint64_t record, const std::string& type) {
  auto r = RunCommand({ForgePath(), "dump-record", image, std::to_string(record)});
  EXPECT_EQ(0, r.exit_code) << r.err;
  const std::string key = " type " + type + " ";
  for (size_t pos = r.out.find("attr offset "); pos != std::string::npos; pos = r.out.find("attr offset ", pos + 1)) {
    const size_t eol = r.out.find('\n', pos);
    const std::string line = r.out.substr(pos, eol - pos);
    if (line.find(key) != std::string::npos) return std::stoull(line.substr(12));
  }
  ADD_FAILURE() << "no attribute " << type << " in record " << record;
  return 0;
}

// Damage to one file costs that file: its get or its read fails with EIO
// (or ENOENT where the record is not a file), the volume is marked as having
// errors where the damage is to metadata, nothing is poisoned, and the other
// files stay readable.
TEST_F(KvfsHostTest, DamagedRecordsFailTheirOwnFileOnly) {
  struct Damage {
    const char* what;
    const char* name;  // in the root of plain.img
    // Forge arguments after "IMG RECORD"; "ATTR<type>+N" is the offset of
    // that attribute plus N.
    std::vector<std::string> forge;
    const char* command;
    int get_error;     // of the file's get
    int read_error;    // of reading its data when the get succeeded
    const char* line;
  } cases[] = {
      {"torn record", "hello.txt", {}, "tear", Q_EIO, 0, "Mft record 0x40 is corrupt.  Run chkdsk."},
      {"record not in use", "hello.txt", {"flags", "0"}, "corrupt", Q_ENOENT, 0, "Inode is not in use."},
      {"record claims to be an extent", "hello.txt", {"base-record", "65"}, "corrupt", Q_ENOENT, 0,
       "Inode is an extent inode."},
      {"attribute of length 0", "hello.txt", {"u32@ATTR0x30+4", "0"}, "corrupt", Q_EIO, 0,
       "Inode is corrupt.  Run chkdsk."},
      {"$STANDARD_INFORMATION non-resident", "hello.txt", {"byte@ATTR0x10+8", "1"}, "corrupt", Q_EIO, 0,
       "Inode is corrupt.  Run chkdsk."},
      {"link count 0", "hello.txt", {"link-count", "0"}, "corrupt", Q_ENOENT, 0, "Inode had been deleted."},
      {"$STANDARD_INFORMATION missing", "hello.txt", {"u32@ATTR0x10+0", "0x11"}, "corrupt", Q_ENOENT, 0,
       "Standard information attribute is missing."},
      {"$STANDARD_INFORMATION with a flag", "hello.txt", {"u16@ATTR0x10+12", "0x0001"}, "corrupt", Q_EIO, 0,
       "Standard information attribute is corrupt."},
      {"$STANDARD_INFORMATION too short", "hello.txt", {"u32@ATTR0x10+16", "16"}, "corrupt", Q_EIO, 0,
       "Standard information attribute is corrupt."},
      {"runlist with a length field missing", "dir/data.bin", {"byte@ATTR0x80+64", "0x10"}, "corrupt", 0, Q_EIO,
       "Missing length entry in mapping pairs array."},
      {"index root of a directory cut short", "dir", {"u32@ATTR0x90+52", "0"}, "corrupt", Q_EIO, 0,
       "Index root attribute is corrupt."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    capture_->Clear();
    TempDir dir;
    const std::string image = dir.Join("image.img");
    qm::testing::CopySparse(FixturePath("plain"), image);
    const std::string name = c.name;
    const size_t slash = name.find('/');
    const uint64_t rec = slash == std::string::npos ? RecordOf(image, "/", name)
                                                     : RecordOf(image, "/" + name.substr(0, slash), name.substr(slash + 1));
    const uint64_t other = RecordOf(image, "/dir", "small.txt");
    std::vector<std::string> argv{c.command, image, std::to_string(rec)};
    for (std::string a : c.forge) {
      const size_t at = a.find("ATTR");
      if (at != std::string::npos) {
        const size_t plus = a.find('+', at);
        const uint64_t ofs = AttrOffset(image, rec, a.substr(at + 4, plus - at - 4));
        a = a.substr(0, at) + std::to_string(ofs + std::stoull(a.substr(plus + 1)));
      }
      argv.push_back(a);
    }
    Forge(argv);
    const int32_t errors_before = ntfs_stat_get(NTFS_STAT_dbg_errors_count);
    struct kvfs* h = nullptr;
    ASSERT_EQ(0, kvfs_mount(image.c_str(), 0, &h));
    vnode_t vp = nullptr;
    int err = kshim_guard(Q_EIO, [&] { return kshim_vfsops()->vfs_vget(h->mp, rec, &vp, kshim_vfs_context()); });
    EXPECT_EQ(c.get_error, err);
    if (err == 0) {
      std::vector<uint8_t> buf(4096);
      const int rerr = kshim_guard(Q_EIO, [&] { return ntfs_attr_read_bytes(NTFS_I(vp), 0, 4096, buf.data()); });
      EXPECT_EQ(c.read_error, rerr);
      vnode_put(vp);
    }
    if (c.line != nullptr) {
      EXPECT_TRUE(capture_->Contains(c.line)) << c.line;
    }
    // A record that cannot be read marks the volume; corrupt mapping pairs
    // are only reported (the runlist decoder never marks).
    if (c.get_error != 0) {
      EXPECT_GT(ntfs_stat_get(NTFS_STAT_dbg_errors_count), errors_before) << "the volume is marked";
    } else {
      EXPECT_EQ(ntfs_stat_get(NTFS_STAT_dbg_errors_count), errors_before);
    }
    EXPECT_EQ(0, kvfs_poisoned());
    // Another file of the volume is still there.
    err = kshim_guard(Q_EIO, [&] { return kshim_vfsops()->vfs_vget(h->mp, other, &vp, kshim_vfs_context()); });
    EXPECT_EQ(0, err);
    if (err == 0) vnode_put(vp);
    EXPECT_EQ(0, kvfs_unmount(h, 0));
  }
}

// An attribute list entry of a later extent that names the base record
// itself (where no attribute of that instance lives): the extent is not
// found and reading the part of the file it holds is EIO; the rest reads.
TEST_F(KvfsHostTest, AnAttributeListEntryPointingAtItsOwnRecordCostsOnlyThatExtent) {
  TempDir dir;
  const std::string image = dir.Join("image.img");
  qm::testing::CopySparse(FixturePath("fragmented"), image);
  const uint64_t rec = RecordOf(image, "/", "big.bin");
  // The list is non-resident: find it on the device by its first entry, the
  // unnamed $STANDARD_INFORMATION of the base record.
  const std::string bytes = qm::testing::ReadFile(image);
  const uint32_t seq = 1;
  std::string first(26, '\0');
  first[0] = 0x10;
  first[4] = 0x20;
  first[7] = 0x1A;
  for (int i = 0; i < 6; i++) first[16 + i] = static_cast<char>((rec >> (8 * i)) & 0xFF);
  first[22] = static_cast<char>(seq & 0xFF);
  const size_t list = bytes.find(first);
  ASSERT_NE(std::string::npos, list);
  // The second $DATA entry: a later extent, in another record.
  size_t at = list, data_entries = 0, target = 0;
  while (at + 26 < bytes.size() && data_entries < 2) {
    const uint32_t type = static_cast<uint8_t>(bytes[at]) | (static_cast<uint8_t>(bytes[at + 1]) << 8);
    const uint16_t len = static_cast<uint16_t>(static_cast<uint8_t>(bytes[at + 4]) | (static_cast<uint8_t>(bytes[at + 5]) << 8));
    ASSERT_GE(len, 26);
    if (type == 0x80 && ++data_entries == 2) target = at;
    at += len;
  }
  ASSERT_NE(0u, target);
  char ref[8];
  for (int i = 0; i < 8; i++) ref[i] = static_cast<char>(((rec | (uint64_t{seq} << 48)) >> (8 * i)) & 0xFF);
  char hex[17];
  std::string hexs;
  for (char b : ref) {
    snprintf(hex, sizeof hex, "%02x", static_cast<uint8_t>(b));
    hexs += hex;
  }
  Forge({"set-field", image, "--offset", std::to_string(target + 16), "--bytes", hexs});
  struct kvfs* h = nullptr;
  ASSERT_EQ(0, kvfs_mount(image.c_str(), 0, &h));
  vnode_t vp = nullptr;
  ASSERT_EQ(0, kshim_guard(Q_EIO, [&] { return kshim_vfsops()->vfs_vget(h->mp, rec, &vp, kshim_vfs_context()); }));
  ntfs_inode* ni = NTFS_I(vp);
  std::vector<uint8_t> buf(4096);
  EXPECT_EQ(0, kshim_guard(Q_EIO, [&] { return ntfs_attr_read_bytes(ni, 0, 4096, buf.data()); }));
  const int64_t size = ni->data_size;
  EXPECT_EQ(Q_EIO, kshim_guard(Q_EIO, [&] { return ntfs_attr_read_bytes(ni, size - 4096, 4096, buf.data()); }));
  EXPECT_EQ(0, kvfs_poisoned());
  vnode_put(vp);
  EXPECT_EQ(0, kvfs_unmount(h, 0));
}

// Filling a byte range of a file's data through the page cache: pages the
// range covers in part are read first, whole ones are not, and the next
// sync writes them; nothing outside the range changes.
TEST_F(KvfsHostTest, FillingARangeOfAFileWritesExactlyThatRange) {
  struct Fill {
    const char* what;
    int64_t offset, count;
    int error;
  } fills[] = {
      {"across one page boundary", PAGE_SIZE - 6, 10, 0},
      {"part, two whole pages, part", PAGE_SIZE - 4, 2 * PAGE_SIZE + 100, 0},
      {"up to the end of the data", 100000 - 1500, 1500, 0},
      {"an empty range", 5, 0, 0},
      {"past the end of the data", 100000 - 10, 11, Q_ESPIPE},
  };
  TempDir dir;
  const std::string image = dir.Join("image.img");
  qm::testing::CopySparse(FixturePath("plain"), image);
  const uint64_t rec = RecordOf(image, "/dir", "data.bin");
  auto read_all = [&](struct kvfs* h) {
    vnode_t vp = nullptr;
    std::vector<uint8_t> data(100000);
    EXPECT_EQ(0, kshim_guard(Q_EIO, [&] { return kshim_vfsops()->vfs_vget(h->mp, rec, &vp, kshim_vfs_context()); }));
    if (vp == nullptr) return data;
    EXPECT_EQ(0, kshim_guard(Q_EIO, [&] {
                return ntfs_attr_read_bytes(NTFS_I(vp), 0, static_cast<uint32_t>(data.size()), data.data());
              }));
    vnode_put(vp);
    return data;
  };
  struct kvfs* h = nullptr;
  ASSERT_EQ(0, kvfs_mount(image.c_str(), 0, &h));
  std::vector<uint8_t> expected = read_all(h);
  ASSERT_EQ(0, kvfs_unmount(h, 0));
  uint8_t value = 0xA0;
  for (const auto& f : fills) {
    SCOPED_TRACE(f.what);
    ASSERT_EQ(0, kvfs_mount(image.c_str(), 1, &h));
    vnode_t vp = nullptr;
    ASSERT_EQ(0, kshim_guard(Q_EIO, [&] { return kshim_vfsops()->vfs_vget(h->mp, rec, &vp, kshim_vfs_context()); }));
    ntfs_inode* ni = NTFS_I(vp);
    EXPECT_EQ(f.error, kshim_guard(Q_EIO, [&] {
                lck_rw_lock_shared(ni->lock);
                const int err = ntfs_attr_set(ni, f.offset, f.count, value);
                lck_rw_unlock_shared(ni->lock);
                return err;
              }));
    vnode_put(vp);
    ASSERT_EQ(0, kvfs_unmount(h, 0));
    if (f.error == 0) std::fill(expected.begin() + f.offset, expected.begin() + f.offset + f.count, value);
    ASSERT_EQ(0, kvfs_mount(image.c_str(), 0, &h));
    EXPECT_TRUE(read_all(h) == expected);
    ASSERT_EQ(0, kvfs_unmount(h, 0));
    value++;
  }
  EXPECT_EQ(0, kvfs_poisoned());
  auto r = RunCommand({std::string(QM_TEST_BUILD_DIR) + "/fsck/fsck_quillmere", "-n", "-f", image});
  EXPECT_EQ(0, r.exit_code) << r.out << r.err;
}

// Every image of the fixture set mounts read-only, and read-write with its
// checker verdict unchanged.
TEST_F(KvfsHostTest, EveryFixtureImageMounts) {
  const std::string fsck = std::string(QM_TEST_BUILD_DIR) + "/fsck/fsck_quillmere";
  for (const char* name : {"rich", "fragmented", "bigdir", "plain", "deleted", "c512", "c1k", "c2k", "c8k", "c64k",
                           "sector4k", "hiber-wake", "hiber-zero"}) {
    SCOPED_TRACE(name);
    TempDir dir;
    const std::string image = dir.Join("image.img");
    qm::testing::CopySparse(FixturePath(name), image);
    struct kvfs* h = nullptr;
    ASSERT_EQ(0, kvfs_mount(image.c_str(), 0, &h));
    uint64_t st[5];
    EXPECT_EQ(0, kvfs_statfs(h, st));
    EXPECT_EQ(0, kvfs_unmount(h, 0));
    ASSERT_EQ(0, kvfs_mount(image.c_str(), 1, &h));
    EXPECT_FALSE(vfs_isrdonly(h->mp));
    EXPECT_EQ(0, kvfs_unmount(h, 0));
    auto r = RunCommand({fsck, "-n", "-f", image});
    EXPECT_EQ(0, r.exit_code) << r.out << r.err;
  }
}

}  // namespace
