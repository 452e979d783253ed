// Offloaded reads: which files take part, and that the extents the mapping
// reports hold the file's bytes on the device, as kvfs_read reads them.

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kvfs/kshim_fatal.h"
#include "kvfs/kvfs_fileops.h"
#include "kvfs/kvfs_host.h"
#include "kvfs/kvfs_koio.h"
#include "ntfs/driver/ntfs_inode.h"
#include "ntfs/driver/ntfs_vfsops.h"
#include "ntfs/driver/ntfs_volume.h"
#include "platform/errno/qerrno.h"
#include "tests/support/test_support.h"

namespace {

using qm::testing::FixturePath;

bool Collect(void* ctx, const kvfs_koio_extent* x) {
  static_cast<std::vector<kvfs_koio_extent>*>(ctx)->push_back(*x);
  return true;
}

bool TakeOne(void* ctx, const kvfs_koio_extent* x) {
  static_cast<std::vector<kvfs_koio_extent>*>(ctx)->push_back(*x);
  return false;
}

class DriverKoioTest : public ::testing::Test {
 protected:
  void SetUp() override { kvfs_set_fatal_mode(1); }
  void TearDown() override {
    for (vnode* vp : held_) kvfs_put(vp);
    if (handle_ != nullptr) {
      EXPECT_EQ(kvfs_unmount(handle_, 0), 0);
    }
    if (fd_ >= 0) ::close(fd_);
  }
  void Mount(const std::string& image) {
    ASSERT_EQ(kvfs_mount(FixturePath(image).c_str(), 0, &handle_), 0);
    fd_ = ::open(FixturePath(image).c_str(), O_RDONLY);
    ASSERT_GE(fd_, 0);
  }
  vnode* Get(const std::string& path) {
    vnode* vp = nullptr;
    EXPECT_EQ(kvfs_namei(handle_, path.c_str(), &vp), 0) << path;
    if (vp != nullptr) held_.push_back(vp);
    return vp;
  }
  // The file's bytes from `offset` on, as the extents of a mapping say.
  std::vector<uint8_t> ThroughExtents(vnode* vp, uint64_t offset, uint64_t size, int* err) {
    std::vector<kvfs_koio_extent> xs;
    *err = kvfs_koio_map(vp, offset, size - offset, 0, Collect, &xs);
    std::vector<uint8_t> out;
    uint64_t expect = xs.empty() ? offset : xs.front().file_offset;
    for (const kvfs_koio_extent& x : xs) {
      EXPECT_EQ(x.file_offset, expect);
      EXPECT_LE(x.length, 1ull << 30);
      std::vector<uint8_t> part(x.length, 0);
      if (!x.hole) {
        EXPECT_EQ(::pread(fd_, part.data(), x.length, static_cast<off_t>(x.device_offset)),
                  static_cast<ssize_t>(x.length));
      }
      out.insert(out.end(), part.begin(), part.end());
      expect += x.length;
    }
    EXPECT_EQ(expect, size);
    if (!xs.empty()) out.erase(out.begin(), out.begin() + static_cast<long>(offset - xs.front().file_offset));
    return out;
  }
  std::vector<uint8_t> Read(vnode* vp, uint64_t offset, uint64_t size) {
    std::vector<uint8_t> out(size - offset);
    uint64_t done = 0;
    EXPECT_EQ(kvfs_read(vp, offset, out.data(), out.size(), &done), 0);
    EXPECT_EQ(done, out.size());
    return out;
  }

  kvfs* handle_ = nullptr;
  int fd_ = -1;
  std::vector<vnode*> held_;
};

// Plain non-resident files, contiguous and fragmented, from the start and
// from inside a cluster: the extents hold what kvfs_read reads.
TEST_F(DriverKoioTest, ExtentsHoldTheBytesKvfsReadReads) {
  struct Case {
    const char* image;
    const char* path;
    uint64_t offset;
  } cases[] = {
      {"rich", "plain/size-65537.bin", 0},
      {"rich", "plain/size-65537.bin", 5000},  // the first extent starts at the cluster below
      {"rich", "plain/size-4097.bin", 4096},
      {"fragmented", "big.bin", 0},
      {"fragmented", "big.bin", 3 * 1024 * 1024 + 17},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.image) + " " + c.path + " @" + std::to_string(c.offset));
    Mount(c.image);
    vnode* vp = Get(c.path);
    ASSERT_NE(vp, nullptr);
    EXPECT_EQ(kvfs_koio_eligible(vp), 1);
    kvfs_attr a{};
    ASSERT_EQ(kvfs_getattr(vp, &a), 0);
    int err = -1;
    const std::vector<uint8_t> mapped = ThroughExtents(vp, c.offset, a.size, &err);
    EXPECT_EQ(err, 0);
    EXPECT_TRUE(mapped == Read(vp, c.offset, a.size));
    std::vector<kvfs_koio_extent> one;
    EXPECT_EQ(kvfs_koio_map(vp, c.offset, 1, 0, TakeOne, &one), 0);
    EXPECT_EQ(one.size(), 1u);
    for (vnode* h : held_) kvfs_put(h);
    held_.clear();
    ASSERT_EQ(kvfs_unmount(handle_, 0), 0);
    handle_ = nullptr;
    ::close(fd_);
    fd_ = -1;
  }
}

// Files whose bytes are not plain extents are left to kvfs_read.
TEST_F(DriverKoioTest, FilesThatDoNotTakePartAreRefused) {
  Mount("rich");
  struct Case {
    const char* path;
    uint64_t offset, length;
    int write;
    int eligible, map;
  } cases[] = {
      {"compressed/text.txt", 0, 4096, 0, 0, Q_EINVAL},
      {"sparse/islands.bin", 0, 4096, 0, 0, Q_EINVAL},
      {"plain/size-511.bin", 0, 100, 0, 0, Q_EIO},     // resident: its bytes are in its record
      {"plain/size-511.bin", 511, 100, 0, 0, 0},       // at its end: nothing to map
      {"plain/size-0.bin", 0, 100, 0, 1, 0},
      {"plain/size-65537.bin", 0, 0, 0, 1, 0},         // an empty range
      {"plain/size-65537.bin", ~0ull - 10, 100, 0, 1, Q_EINVAL},  // overflow
      {"plain/size-65537.bin", 0, 4096, 1, 1, Q_EROFS},  // a write map on a read-only mount
      {"plain", 0, 4096, 0, 0, Q_EINVAL},              // a directory
  };
  for (const Case& c : cases) {
    vnode* vp = Get(c.path);
    ASSERT_NE(vp, nullptr) << c.path;
    EXPECT_EQ(kvfs_koio_eligible(vp), c.eligible) << c.path;
    std::vector<kvfs_koio_extent> xs;
    EXPECT_EQ(kvfs_koio_map(vp, c.offset, c.length, c.write, Collect, &xs), c.map) << c.path;
    if (c.map != 0) {
      EXPECT_TRUE(xs.empty()) << c.path;
    }
  }
  // $MFT (record 0) never takes part.
  ntfs_volume* vol = NTFS_MP(handle_->mp);
  std::vector<kvfs_koio_extent> xs;
  EXPECT_EQ(kvfs_koio_eligible(vol->mft_ni->vn), 0);
  EXPECT_EQ(kvfs_koio_map(vol->mft_ni->vn, 0, 4096, 0, Collect, &xs), Q_EINVAL);
}

}  // namespace
