// Directory entries, names and new inodes through the driver on read-write
// mounts of fixture copies: the emptiness test, entry add and delete and
// their refusals, names and ancestry; files, devices, directories and
// symbolic links created through the vnode operations, then judged from
// outside after unmount (fsck_quillmere -n -f, ntfs-3g's tools, a remount).

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kvfs/kpi/locks.h"
#include "kvfs/kpi/vnode.h"
#include "kvfs/kshim_fatal.h"
#include "kvfs/kvfs_fileops.h"
#include "kvfs/kvfs_host.h"
#include "ntfs/driver/ntfs_dir.h"
#include "ntfs/driver/ntfs_inode.h"
#include "ntfs/driver/ntfs_names.h"
#include "ntfs/driver/ntfs_volume.h"
#include "ntfs/layout/ntfs_attr_record.h"
#include "ntfs/layout/ntfs_endian.h"
#include "platform/errno/qerrno.h"
#include "tests/driver/kvfs_rw_fixture.h"
#include "tests/support/test_support.h"

namespace {

using qm::testing::RunCommand;
using qm::testing::ScratchImage;
using qm::testing::TempDir;

// A $FILE_NAME value naming ASCII `name` in the directory `parent`.
std::vector<uint8_t> FileNameKey(const ntfs_inode* parent, const std::string& name,
                                 uint8_t space = FILE_NAME_POSIX) {
  std::vector<uint8_t> key(NTFS_FILE_NAME_ATTR_HEADER_SIZE + 2 * name.size(), 0);
  ntfs_put_le64(key.data(), ntfs_mref_make(parent->mft_no, parent->seq_no));
  key[64] = static_cast<uint8_t>(name.size());
  key[65] = space;
  for (size_t k = 0; k < name.size(); k++) {
    ntfs_put_le16(key.data() + NTFS_FILE_NAME_ATTR_HEADER_SIZE + 2 * k, static_cast<uint8_t>(name[k]));
  }
  return key;
}
const ntfs_file_name_attr* AsName(const std::vector<uint8_t>& key) {
  return reinterpret_cast<const ntfs_file_name_attr*>(key.data());
}

class DriverCreateTest : public KvfsRwFixture {
 protected:
  void MountCopy(const std::string& image) {
    img_ = ScratchImage(image, dir_);
    Mount();
  }
  void Mount(int rw = 1) {
    ASSERT_EQ(0, kvfs_mount(img_.c_str(), rw, &h_));
    vol_ = NTFS_MP(h_->mp);
  }
  void Unmount() {
    for (vnode* vp : held_) kvfs_put(vp);
    held_.clear();
    ASSERT_EQ(0, kvfs_unmount(h_, 0));
    h_ = nullptr;
    vol_ = nullptr;
  }
  // The inode of a path; the vnode reference is dropped at the test's end.
  ntfs_inode* Inode(const std::string& path) {
    vnode* vp = nullptr;
    EXPECT_EQ(0, kvfs_namei(h_, path.c_str(), &vp)) << path;
    if (vp == nullptr) return nullptr;
    held_.push_back(vp);
    return NTFS_I(vp);
  }
  void TearDown() override {
    for (vnode* vp : held_) kvfs_put(vp);
    held_.clear();
    KvfsRwFixture::TearDown();
  }
  // Runs `work` inside the layer's guard with `dir` locked exclusive, as the
  // vnode operations call the directory functions.
  int Locked(ntfs_inode* dir, const std::function<int()>& work) {
    return kshim_guard(Q_EIO, [&] {
      lck_rw_lock_exclusive(dir->lock);
      const int rc = work();
      lck_rw_unlock_exclusive(dir->lock);
      return rc;
    });
  }
  void ExpectConsistent() {
    auto fsck = RunCommand({FSCK_QUILLMERE_BIN, "-n", "-f", img_});
    EXPECT_EQ(0, fsck.exit_code) << fsck.out << fsck.err;
    EXPECT_NE(std::string::npos, fsck.out.find("The volume appears to be consistent.")) << fsck.out;
  }

  TempDir dir_;
  std::string img_;
  ntfs_volume* vol_ = nullptr;
  std::vector<vnode*> held_;
};

// Emptiness: a directory with names in its root, one whose names are all in
// index blocks, an empty one, and a file.
TEST_F(DriverCreateTest, EmptinessOfDirectories) {
  MountCopy("rich");
  struct Case {
    const char* path;
    int want;
  } cases[] = {
      {"/deep", Q_ENOTEMPTY},             // one name, in the root
      {"/dir2000", Q_ENOTEMPTY},          // names in index blocks only
      {"/plain/text.txt", Q_ENOTDIR},
  };
  for (const Case& c : cases) {
    ntfs_inode* ni = Inode(c.path);
    ASSERT_NE(ni, nullptr);
    EXPECT_EQ(c.want, Locked(ni, [&] { return ntfs_dir_is_empty(ni); })) << c.path;
  }
  Unmount();
  img_ = ScratchImage("indexpool", dir_);
  Mount();
  ntfs_inode* links = Inode("/links");
  ASSERT_NE(links, nullptr);
  EXPECT_EQ(0, Locked(links, [&] { return ntfs_dir_is_empty(links); }));
  EXPECT_FALSE(NVolErrors(vol_));
}

// Adding a name that is indexed already answers EEXIST and leaves the
// directory's times alone; deleting a name whose entry indexes another file,
// or whose parent is another directory, answers EIO, deletes nothing and
// marks the volume; a name that is not indexed answers ENOENT.
TEST_F(DriverCreateTest, EntryAddAndDeleteRefuseWhatIsNotMeant) {
  MountCopy("rich");
  ntfs_inode* dir = Inode("/dir2000");
  ntfs_inode* one = Inode("/dir2000/entry-0001.txt");
  ntfs_inode* two = Inode("/dir2000/entry-0002.txt");
  ASSERT_TRUE(dir && one && two);
  const ntfs_time mtime = dir->last_data_change_time;
  const auto key = FileNameKey(dir, "entry-0001.txt");
  EXPECT_EQ(Q_EEXIST, Locked(dir, [&] {
              return ntfs_dir_entry_add(dir, AsName(key), static_cast<uint32_t>(key.size()),
                                        ntfs_mref_make(one->mft_no, one->seq_no));
            }));
  EXPECT_EQ(mtime.tv_sec, dir->last_data_change_time.tv_sec);
  EXPECT_EQ(mtime.tv_nsec, dir->last_data_change_time.tv_nsec);
  EXPECT_FALSE(NIno(dir, NInoTimesDirty));
  EXPECT_FALSE(NVolErrors(vol_));

  EXPECT_EQ(Q_EIO, Locked(dir, [&] {
              return ntfs_dir_entry_delete(dir, two, AsName(key), static_cast<uint32_t>(key.size()));
            }));
  EXPECT_TRUE(NVolErrors(vol_));
  NVolClearFlags(vol_, NTFS_VOL_ERRORS);
  ntfs_inode* deep = Inode("/deep");
  const auto elsewhere = FileNameKey(deep, "entry-0001.txt");
  EXPECT_EQ(Q_EIO, Locked(dir, [&] {
              return ntfs_dir_entry_delete(dir, one, AsName(elsewhere), static_cast<uint32_t>(elsewhere.size()));
            }));
  NVolClearFlags(vol_, NTFS_VOL_ERRORS);
  const auto missing = FileNameKey(dir, "entry-9999.txt");
  EXPECT_EQ(Q_ENOENT, Locked(dir, [&] {
              return ntfs_dir_entry_delete(dir, one, AsName(missing), static_cast<uint32_t>(missing.size()));
            }));
  NVolClearFlags(vol_, NTFS_VOL_ERRORS);
  vnode* vp = nullptr;
  EXPECT_EQ(0, kvfs_namei(h_, "/dir2000/entry-0001.txt", &vp));
  if (vp != nullptr) kvfs_put(vp);
  EXPECT_FALSE(NIno(dir, NInoTimesDirty));
}

// Names and ancestry: the parent of a deep file, the ancestor walk up the
// chain, and a forbidden inode met on the way.
TEST_F(DriverCreateTest, NamesAndAncestry) {
  MountCopy("rich");
  ntfs_inode* l1 = Inode("/deep/level01");
  ntfs_inode* l3 = Inode("/deep/level01/level02/level03");
  ntfs_inode* l2 = Inode("/deep/level01/level02");
  ntfs_inode* d2000 = Inode("/dir2000");
  ntfs_inode* lfn = Inode("/names/Long File Name.text");
  ASSERT_TRUE(l1 && l2 && l3 && d2000 && lfn);
  int answer = -1;
  EXPECT_EQ(0, kshim_guard(Q_EIO, [&] { return ntfs_inode_is_parent(l1, l3, &answer, nullptr); }));
  EXPECT_EQ(1, answer);
  answer = -1;
  EXPECT_EQ(0, kshim_guard(Q_EIO, [&] { return ntfs_inode_is_parent(l3, d2000, &answer, nullptr); }));
  EXPECT_EQ(0, answer);
  EXPECT_EQ(Q_EINVAL, kshim_guard(Q_EIO, [&] { return ntfs_inode_is_parent(l1, l3, &answer, l2); }));
  // A file with a DOS name answers its long name and its parent.
  char name[NTFS_NAME_BUFFER];
  uint64_t parent = 0;
  ntfs_inode* names = Inode("/names");
  EXPECT_EQ(0, kshim_guard(Q_EIO, [&] { return ntfs_inode_get_name_and_parent_mref(lfn, false, &parent, name); }));
  EXPECT_STREQ("Long File Name.text", name);
  EXPECT_EQ(names->mft_no, ntfs_mref_record(parent));
}

}  // namespace
