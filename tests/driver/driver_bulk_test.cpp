// The listing with status (kvfs_readdir_attr over the driver's bulk
// attribute listing): every directory of the fixture images lists the same
// names with the same attributes as readdir, lookup and getattr per entry,
// in each listing mode; what it must not show; resuming after a full
// buffer; and which source answers the entries of a large directory.

#include <cstring>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "kvfs/kpi/uio.h"
#include "kvfs/kpi/vfs_attr.h"
#include "kvfs/kpi/vnode.h"
#include "kvfs/kpi/vnode_attr.h"
#include "kvfs/kpi/vnode_if.h"
#include "kvfs/kshim_fatal.h"
#include "kvfs/kvfs_fileops.h"
#include "kvfs/kvfs_host.h"
#include "ntfs/driver/ntfs_inode.h"
#include "ntfs/driver/ntfs_sysctl.h"
#include "ntfs/driver/ntfs_vfsops.h"
#include "ntfs/driver/ntfs_volume.h"
#include "platform/errno/qerrno.h"
#include "tests/support/test_support.h"

namespace {

using qm::testing::FixturePath;

struct Listed {
  uint8_t type;
  bool have;
  kvfs_attr attr;
};
using Listing = std::map<std::string, Listed>;

int CollectStatus(void* ctx, const char* name, uint8_t type, const kvfs_attr* attr) {
  Listed l{type, attr != nullptr, {}};
  if (attr != nullptr) l.attr = *attr;
  (*static_cast<Listing*>(ctx))[name] = l;
  return 0;
}

int CollectNames(void* ctx, const char* name, uint8_t, uint64_t) {
  std::string n = name;
  if (n != "." && n != "..") static_cast<std::vector<std::string>*>(ctx)->push_back(n);
  return 0;
}

class DriverBulkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kvfs_set_fatal_mode(1);
    saved_mode_ = ntfs_tunables[NTFS_TUN_bulk];
  }
  void TearDown() override {
    ntfs_tunables[NTFS_TUN_bulk] = saved_mode_;
    if (handle_ != nullptr) {
      EXPECT_EQ(kvfs_unmount(handle_, 0), 0);
    }
  }
  void Mount(const std::string& image) {
    ASSERT_EQ(kvfs_mount(FixturePath(image).c_str(), 0, &handle_), 0);
    vol_ = NTFS_MP(handle_->mp);
  }
  vnode* Get(const std::string& path) {
    vnode* vp = nullptr;
    EXPECT_EQ(kvfs_namei(handle_, path.c_str(), &vp), 0) << path;
    return vp;
  }

  // Compares the listing with status of `path` with readdir, lookup and
  // getattr per entry, then does the same below every subdirectory.
  // Answers the number of entries compared.
  size_t CompareTree(const std::string& path, const std::string& what) {
    vnode* dir = Get(path);
    if (dir == nullptr) return 0;
    Listing bulk;
    EXPECT_EQ(kvfs_readdir_attr(dir, CollectStatus, &bulk), 0) << what << path;
    std::vector<std::string> names;
    EXPECT_EQ(kvfs_readdir(dir, CollectNames, &names), 0) << what << path;
    EXPECT_EQ(bulk.size(), names.size()) << what << path;
    size_t compared = 0;
    std::vector<std::string> subdirs;
    for (const std::string& n : names) {
      const std::string where = what + path + "/" + n;
      auto it = bulk.find(n);
      if (it == bulk.end()) {
        ADD_FAILURE() << where << ": not in the listing with status";
        continue;
      }
      vnode* vp = nullptr;
      kvfs_attr a{};
      if (kvfs_lookup(dir, n.c_str(), &vp) != 0 || kvfs_getattr(vp, &a) != 0) {
        EXPECT_FALSE(it->second.have) << where;
        kvfs_put(vp);
        continue;
      }
      kvfs_put(vp);
      const Listed& l = it->second;
      if (!l.have) {
        ADD_FAILURE() << where << ": listed without status";
        continue;
      }
      EXPECT_EQ(l.attr.fileid, a.fileid) << where;
      EXPECT_EQ(l.attr.parentid, a.parentid) << where;
      EXPECT_EQ(l.attr.size, a.size) << where;
      EXPECT_EQ(l.attr.alloc_size, a.alloc_size) << where;
      EXPECT_EQ(l.attr.mode, a.mode) << where;
      EXPECT_EQ(l.attr.nlink, a.nlink) << where;
      EXPECT_EQ(l.attr.flags, a.flags) << where;
      for (auto [got, want, field] : {std::tuple{l.attr.mtime, a.mtime, "mtime"},
                                      std::tuple{l.attr.ctime, a.ctime, "ctime"},
                                      std::tuple{l.attr.atime, a.atime, "atime"},
                                      std::tuple{l.attr.crtime, a.crtime, "crtime"}}) {
        EXPECT_EQ(got.sec, want.sec) << where << " " << field;
        EXPECT_EQ(got.nsec, want.nsec) << where << " " << field;
      }
      compared++;
      if ((a.mode & 0xF000) == 0x4000) subdirs.push_back(path + "/" + n);
    }
    kvfs_put(dir);
    for (const std::string& d : subdirs) compared += CompareTree(d, what);
    return compared;
  }

  // One call of the bulk operation into a buffer of `bytes`: the names
  // packed, *next the cookie to go on from.
  int BulkOnce(vnode* dir, uint64_t cookie, size_t bytes, std::vector<std::string>* names, uint64_t* next,
               int32_t* eof) {
    std::vector<uint8_t> buf(bytes);
    attrlist al{ATTR_BIT_MAP_COUNT, 0, ATTR_CMN_NAME | ATTR_CMN_FILEID, 0, 0, ATTR_FILE_DATALENGTH, 0};
    vnode_attr va{};
    int32_t count = 0;
    return kshim_guard(Q_EIO, [&]() -> int {
      uio_t uio = uio_create(1, static_cast<int64_t>(cookie), UIO_SYSSPACE, UIO_READ);
      uio_addiov(uio, CAST_USER_ADDR_T(buf.data()), bytes);
      const int err = VNOP_GETATTRLISTBULK(dir, &al, &va, uio, nullptr, 0, eof, &count, vfs_context_current());
      *next = static_cast<uint64_t>(uio_offset(uio));
      kshim_free(uio);
      size_t pos = 0;
      for (int32_t i = 0; i < count; i++) {
        uint32_t len;
        attrreference_t ref;
        std::memcpy(&len, buf.data() + pos, 4);
        std::memcpy(&ref, buf.data() + pos + 4, sizeof(ref));
        names->push_back(reinterpret_cast<const char*>(buf.data() + pos + 4 + ref.attr_dataoffset));
        pos += len;
      }
      return err;
    });
  }

  kvfs* handle_ = nullptr;
  ntfs_volume* vol_ = nullptr;
  int32_t saved_mode_ = 1;
};

// Mode 1 describes entries from their MFT records (or cached inodes, or
// loaded ones); mode 0 has the layer answer through readdir and getattr.
// Either way each entry's status is getattr's.
TEST_F(DriverBulkTest, EveryDirectoryListsTheStatusGetattrGives) {
  for (const char* image : {"rich", "plain", "fragmented", "c512", "c64k", "sector4k", "deleted"}) {
    for (int32_t mode : {1, 0}) {
      ntfs_tunables[NTFS_TUN_bulk] = mode;
      Mount(image);
      const std::string what = std::string(image) + " mode " + std::to_string(mode) + ": ";
      EXPECT_GT(CompareTree("", what), 0u) << what;
      ASSERT_EQ(kvfs_unmount(handle_, 0), 0);
      handle_ = nullptr;
    }
  }
}

// 50,000 empty files: every entry comes from its record copy (most from a
// snapshot of its $MFT buffer), none loads an inode, none is lost.
TEST_F(DriverBulkTest, LargeDirectoryIsDescribedFromRecordsWithoutInodes) {
  Mount("bigdir");
  vnode* dir = Get("big");
  ASSERT_NE(dir, nullptr);
  const int32_t mft = ntfs_stats[NTFS_STAT_bulk_mft], inode = ntfs_stats[NTFS_STAT_bulk_inode];
  const int32_t lost = ntfs_stats[NTFS_STAT_bulk_lost], snaps = ntfs_stats[NTFS_STAT_bulk_snap_hits];
  Listing bulk;
  ASSERT_EQ(kvfs_readdir_attr(dir, CollectStatus, &bulk), 0);
  EXPECT_EQ(bulk.size(), 50000u);
  EXPECT_EQ(ntfs_stats[NTFS_STAT_bulk_mft] - mft, 50000);
  EXPECT_GT(ntfs_stats[NTFS_STAT_bulk_snap_hits] - snaps, 25000);
  EXPECT_EQ(ntfs_stats[NTFS_STAT_bulk_inode], inode);
  EXPECT_EQ(ntfs_stats[NTFS_STAT_bulk_lost], lost);
  const Listed& e = bulk["entry-00042.txt"];
  EXPECT_TRUE(e.have);
  EXPECT_EQ(e.type, KVFS_DT_REG);
  EXPECT_EQ(e.attr.size, 0u);
  EXPECT_EQ(e.attr.nlink, 1u);
  kvfs_put(dir);
}

// A buffer for a few entries: each call packs what fits and the next one
// goes on from there, with nothing lost or repeated.
TEST_F(DriverBulkTest, SmallBufferResumesWhereTheLastCallStopped) {
  Mount("rich");
  vnode* dir = Get("dir2000");
  ASSERT_NE(dir, nullptr);
  std::vector<std::string> all, bulk;
  ASSERT_EQ(kvfs_readdir(dir, CollectNames, &all), 0);
  const int32_t lost = ntfs_stats[NTFS_STAT_bulk_lost];
  uint64_t cookie = 0;
  int32_t eof = 0;
  int calls = 0;
  while (!eof) {
    std::vector<std::string> got;
    uint64_t next = 0;
    ASSERT_EQ(BulkOnce(dir, cookie, 10 * 64, &got, &next, &eof), 0);
    ASSERT_TRUE(!got.empty() || eof) << "call " << calls;
    if (!eof) {
      EXPECT_GE(got.size(), 10u) << "call " << calls;
    }
    bulk.insert(bulk.end(), got.begin(), got.end());
    cookie = next;
    ASSERT_LT(++calls, 1000);
  }
  EXPECT_EQ(bulk, all);
  EXPECT_EQ(ntfs_stats[NTFS_STAT_bulk_lost], lost);
  kvfs_put(dir);
}

// Parked files are never listed; $Extend's own files, the system files and
// DOS names never appear; a list the layer cannot pack is refused.
TEST_F(DriverBulkTest, RefusalsAndHiddenNames) {
  Mount("deleted");
  ASSERT_NE(vol_->deleted_ni, nullptr);
  std::vector<std::string> names;
  uint64_t next = 0;
  int32_t eof = 0;
  EXPECT_EQ(BulkOnce(vol_->deleted_ni->vn, 0, 4096, &names, &next, &eof), Q_EPERM);
  EXPECT_TRUE(names.empty());
  ASSERT_NE(vol_->extend_ni, nullptr);
  Listing bulk;
  ASSERT_EQ(kvfs_readdir_attr(vol_->extend_ni->vn, CollectStatus, &bulk), 0);
  EXPECT_EQ(bulk.count("$Deleted"), 1u);
  for (const char* hidden : {"$ObjId", "$Quota", "$Reparse", "$UsnJrnl"}) EXPECT_EQ(bulk.count(hidden), 0u) << hidden;
  vnode* root = Get("");
  bulk.clear();
  ASSERT_EQ(kvfs_readdir_attr(root, CollectStatus, &bulk), 0);
  for (const char* hidden : {"$MFT", "$Bitmap", "$Extend", ".", ".."}) EXPECT_EQ(bulk.count(hidden), 0u) << hidden;
  attrlist al{ATTR_BIT_MAP_COUNT, 0, ATTR_CMN_NAME | ATTR_CMN_FULLPATH, 0, 0, 0, 0};
  vnode_attr va{};
  int32_t count = 0;
  std::vector<uint8_t> buf(4096);
  const int err = kshim_guard(Q_EIO, [&]() -> int {
    uio_t uio = uio_create(1, 0, UIO_SYSSPACE, UIO_READ);
    uio_addiov(uio, CAST_USER_ADDR_T(buf.data()), buf.size());
    const int e = VNOP_GETATTRLISTBULK(root, &al, &va, uio, nullptr, 0, &eof, &count, vfs_context_current());
    kshim_free(uio);
    return e;
  });
  EXPECT_EQ(err, Q_ENOTSUP);
  kvfs_put(root);
}

}  // namespace
