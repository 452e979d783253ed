// Directory entries, names and new inodes through the driver on read-write
// mounts of fixture copies: the emptiness test, entry add and delete and
// their refusals, names and ancestry; files, devices, directories and
// symbolic links created through the vnode operations, then judged from
// outside after unmount (fsck_quillmere -n -f, ntfs-3g's tools, a remount).

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kvfs/kpi/buf.h"
#include "kvfs/kpi/locks.h"
#include "kvfs/kpi/vfs.h"
#include "kvfs/kpi/vnode.h"
#include "kvfs/kpi/vnode_attr.h"
#include "kvfs/kpi/vnode_if.h"
#include "kvfs/kshim_fatal.h"
#include "kvfs/kvfs_fileops.h"
#include "kvfs/kvfs_host.h"
#include "ntfs/driver/ntfs_dir.h"
#include "ntfs/driver/ntfs_inode.h"
#include "ntfs/driver/ntfs_mft.h"
#include "ntfs/driver/ntfs_names.h"
#include "ntfs/driver/ntfs_sysctl.h"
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

// ---- new inodes -------------------------------------------------------------------

// What a create is asked for: a name in a directory, the kind, and for a
// symbolic link its target.
struct MakeCase {
  const char* dir;
  std::string name;
  vtype type;
  int want;
  int vaflags = 0;
  std::string target = "t";
  bool rdev = true;
};

// The buffers of new records are read ahead only with the tunable
// mft_ra_alloc: with it off, creating files whose records' buffers are not
// cached starts no read-ahead; with it on, it does.
//
// Read-ahead runs on a thread of its own, so the measurement holds it still
// where timing would decide: a window the mount or the sync started and
// that is still in flight at the invalidation would put $MFT's buffers back
// in the cache afterwards (the creates then find theirs there, and its read
// may count in the phase measured), so the invalidation runs with
// read-ahead paused, after the reads in flight; and a window a create
// started is waited for before the next create, which would otherwise read
// the buffer itself first when the thread runs late (the window then finds
// it cached and stops without a read).
TEST_F(DriverCreateTest, NewRecordsAreReadAheadOnlyWithMftRaAlloc) {
  const int64_t saved = Tunable("mft_ra_alloc");
  int32_t reads[2] = {};
  for (int on = 0; on < 2; on++) {
    SCOPED_TRACE(on ? "mft_ra_alloc 1" : "mft_ra_alloc 0");
    MountCopy("plain");
    SetTunable("mft_ra_alloc", on);
    vnode* root = nullptr;
    ASSERT_EQ(0, kvfs_root(h_, &root));
    auto settle = [&] {
      for (int i = 0; i < 2000 && vol_->mft_ra_inflight != 0; i++) usleep(1000);
      EXPECT_EQ(0, vol_->mft_ra_inflight) << "a read-ahead still in flight";
    };
    // Everything written, then no $MFT buffer cached: each new record's
    // buffer is read from the disk.
    ASSERT_EQ(0, kvfs_sync(h_, 1));
    ASSERT_EQ(0, kshim_guard(Q_EIO, [&] {
                ntfs_mft_ra_pause(vol_);
                const int err = buf_invalidateblks(vol_->mft_ni->vn, BUF_WRITE_DATA, 0, 0);
                ntfs_mft_ra_resume(vol_);
                return err;
              }));
    const int32_t before = ntfs_stats[NTFS_STAT_mft_ra_reads];
    for (int i = 0; i < 20; i++) {
      vnode* vp = nullptr;
      ASSERT_EQ(0, kvfs_create(root, ("new-" + std::to_string(i)).c_str(), 0644, &vp)) << i;
      kvfs_put(vp);
      settle();
    }
    reads[on] = ntfs_stats[NTFS_STAT_mft_ra_reads] - before;
    kvfs_put(root);
    Unmount();
    ExpectConsistent();
  }
  SetTunable("mft_ra_alloc", saved);
  EXPECT_EQ(0, reads[0]);
  EXPECT_GT(reads[1], 0);
}

class DriverNewInodeTest : public DriverCreateTest {
 protected:
  vnode* Dir(const std::string& path) {
    vnode* vp = nullptr;
    EXPECT_EQ(0, kvfs_namei(h_, path.c_str(), &vp)) << path;
    if (vp != nullptr) held_.push_back(vp);
    return vp;
  }
  // Hands a new vnode to the caller (kept until the test's end), or drops it
  // when the caller does not want it; answers `err`.
  int Keep(vnode* vp, vnode** out, int err) {
    if (vp != nullptr && out == nullptr) {
      kvfs_put(vp);
    } else if (vp != nullptr) {
      held_.push_back(vp);
    }
    if (out != nullptr) *out = vp;
    return err;
  }
  // Makes `name` in `dvp` through the vnode operations (mknod's kinds go
  // through create, whose body it shares): the error, and *out with a
  // reference dropped at the test's end.
  int Make(vnode* dvp, const std::string& name, vtype type, vnode** out = nullptr, int vaflags = 0,
           const std::string& target = "t", bool rdev = true, const timespec* created = nullptr) {
    std::string buf = name;
    componentname cn{};
    cn.cn_nameiop = CREATE;
    cn.cn_flags = ISLASTCN | MAKEENTRY;
    cn.cn_nameptr = cn.cn_pnbuf = buf.data();
    cn.cn_namelen = static_cast<int>(buf.size());
    cn.cn_pnlen = static_cast<int>(buf.size() + 1);
    vnode_attr va{};
    VATTR_INIT(&va);
    va.va_type = type;
    va.va_mode = 0644;
    VATTR_WANTED(&va, va_type);
    VATTR_WANTED(&va, va_mode);
    va.va_vaflags = vaflags;
    if (created != nullptr) {
      va.va_create_time = *created;
      VATTR_WANTED(&va, va_create_time);
    }
    if (rdev && (type == VBLK || type == VCHR)) {
      va.va_rdev = makedev(8, 17);
      VATTR_WANTED(&va, va_rdev);
    }
    std::string tgt = target;
    vnode* vp = nullptr;
    const int err = kshim_guard(Q_EIO, [&] {
      switch (type) {
        case VDIR: return VNOP_MKDIR(dvp, &vp, &cn, &va, vfs_context_current());
        case VLNK: return VNOP_SYMLINK(dvp, &vp, &cn, &va, tgt.data(), vfs_context_current());
        default: return VNOP_CREATE(dvp, &vp, &cn, &va, vfs_context_current());
      }
    });
    return Keep(vp, out, err);
  }
  // Makes `name` through the kvfs calls a host uses (which look the name up
  // first): the error, and *out as Make does.
  int Named(vnode* dvp, const std::string& name, vtype type, vnode** out = nullptr, const std::string& target = "") {
    vnode* vp = nullptr;
    const int err = type == VDIR   ? kvfs_mkdir(dvp, name.c_str(), 0755, &vp)
                    : type == VLNK ? kvfs_symlink(dvp, name.c_str(), target.c_str(), &vp)
                                   : kvfs_create(dvp, name.c_str(), 0644, &vp);
    return Keep(vp, out, err);
  }
  std::string Readlink(vnode* vp) {
    char buf[2048];
    size_t len = 0;
    EXPECT_EQ(0, kvfs_readlink(vp, buf, sizeof buf, &len));
    return std::string(buf, len);
  }
  int64_t RecordsInUse() { return vol_->nr_mft_records - vol_->nr_free_mft_records; }
};

// The refusals and the answers for names that exist, each through the
// operation a caller would use; the volume stays consistent, and every
// record a refused create took is given back.
TEST_F(DriverNewInodeTest, CreateAnswersForRefusedAndExistingNames) {
  MountCopy("plain");
  const int64_t in_use = RecordsInUse();
  const std::string long_target(1025, 'a');
  const MakeCase cases[] = {
      {"/", "$Boot", VREG, Q_EPERM},                 // a core system file's name in the root
      {"/", "$MFT", VDIR, Q_EPERM},
      {"/", "hello.txt", VREG, Q_EEXIST, VA_EXCLUSIVE},
      {"/", "dir", VREG, Q_EEXIST},                  // not a regular file: not opened
      {"/", "dir", VDIR, Q_EEXIST},
      {"/", "hello.txt", VLNK, Q_EEXIST},
      {"/", std::string(256, 'n'), VREG, Q_ENAMETOOLONG},
      {"/", "blk", VBLK, Q_EINVAL, 0, "t", false},    // a device needs its number
      {"/hello.txt", "x", VREG, Q_ENOTDIR},
      {"/", "empty-target", VLNK, Q_EINVAL, 0, ""},
      {"/", "long-target", VLNK, Q_ENAMETOOLONG, 0, long_target},
      {"/", "bad-target", VLNK, Q_EINVAL, 0, "a\xff"},
      {"/", "bad-target2", VLNK, Q_EINVAL, 0, "a\xc3"},
  };
  for (const MakeCase& c : cases) {
    vnode* vp = nullptr;
    EXPECT_EQ(c.want, Make(Dir(c.dir), c.name, c.type, &vp, c.vaflags, c.target, c.rdev))
        << c.dir << " " << c.name.substr(0, 20);
    EXPECT_EQ(vp, nullptr) << c.name;
  }
  EXPECT_FALSE(NVolErrors(vol_));
  // An existing regular file is opened by a create that is not exclusive.
  vnode* hello = Dir("/hello.txt");
  vnode* opened = nullptr;
  EXPECT_EQ(0, Make(Dir("/"), "hello.txt", VREG, &opened));
  ASSERT_NE(opened, nullptr);
  EXPECT_EQ(NTFS_I(hello)->mft_no, NTFS_I(opened)->mft_no);
  // The same answers through the calls a host uses.
  EXPECT_EQ(Q_EPERM, Named(Dir("/"), "$Boot", VREG));
  EXPECT_EQ(Q_EEXIST, Named(Dir("/"), "hello.txt", VDIR));
  EXPECT_EQ(Q_EEXIST, Named(Dir("/"), "HELLO.TXT", VREG));  // names are found ignoring case
  EXPECT_EQ(Q_ENAMETOOLONG, Named(Dir("/"), std::string(256, 'n'), VLNK, nullptr, "t"));
  // The same core names are ordinary below the root; 255 units is the limit.
  EXPECT_EQ(0, Named(Dir("/dir"), "$Boot", VREG));
  EXPECT_EQ(0, Named(Dir("/dir"), "$MFT", VDIR));
  EXPECT_EQ(0, Named(Dir("/"), std::string(255, 'n'), VREG));
  Unmount();
  ExpectConsistent();
  Mount();
  EXPECT_EQ(in_use + 3, RecordsInUse()) << "records taken by refused creates were not given back";
  for (const char* path : {"/dir/$Boot", "/dir/$MFT"}) {
    vnode* vp = nullptr;
    EXPECT_EQ(0, kvfs_namei(h_, path, &vp)) << path;
    if (vp != nullptr) kvfs_put(vp);
  }
}

// A read-only mount refuses every kind of new inode.
TEST_F(DriverNewInodeTest, ReadOnlyMountRefusesNewInodes) {
  img_ = ScratchImage("plain", dir_);
  Mount(0);
  for (vtype type : {VREG, VDIR, VLNK, VCHR, VFIFO}) {
    EXPECT_EQ(Q_EROFS, Make(Dir("/"), "new", type)) << type;
  }
}

// A read-only ntfs-3g mount of an image for the length of a scope.
class Ntfs3gMount {
 public:
  Ntfs3gMount(const std::string& img, const std::string& dir) : dir_(dir) {
    ::mkdir(dir.c_str(), 0755);
    const auto r = RunCommand({"ntfs-3g", "-o", "ro", img, dir});
    ok_ = r.exit_code == 0;
    error_ = r.out + r.err;
  }
  ~Ntfs3gMount() {
    if (ok_) RunCommand({"umount", dir_});
  }
  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }
  std::string Path(const std::string& rel) const { return dir_ + "/" + rel; }

 private:
  std::string dir_;
  bool ok_ = false;
  std::string error_;
};

// UTF-16 of well-formed UTF-8 (characters above U+FFFF as surrogate pairs).
std::u16string Utf16(const std::string& utf8) {
  std::u16string out;
  for (size_t i = 0; i < utf8.size();) {
    const auto c = static_cast<unsigned char>(utf8[i]);
    const int n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    uint32_t cp = n == 1 ? c : c & (0x3F >> (n - 1));
    for (int k = 1; k < n; k++) cp = cp << 6 | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
    if (cp > 0xFFFF) {
      out += static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10));
      out += static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
    } else {
      out += static_cast<char16_t>(cp);
    }
    i += static_cast<size_t>(n);
  }
  return out;
}

// The names of a symbolic-link reparse buffer.
struct ReparseNames {
  uint32_t tag = 0, flags = 0;
  std::u16string print, substitute;
};
ReparseNames ParseReparse(const std::string& b) {
  ReparseNames r;
  if (b.size() < 4) return r;
  const auto* p = reinterpret_cast<const uint8_t*>(b.data());
  r.tag = ntfs_get_le32(p);
  if (b.size() < 20) return r;
  const uint16_t sub_ofs = ntfs_get_le16(p + 8), sub_len = ntfs_get_le16(p + 10);
  const uint16_t pr_ofs = ntfs_get_le16(p + 12), pr_len = ntfs_get_le16(p + 14);
  r.flags = ntfs_get_le32(p + 16);
  auto text = [&](uint16_t ofs, uint16_t len) {
    std::u16string s;
    for (size_t k = 0; k + 1 < len && 20u + ofs + k + 1 < b.size(); k += 2) s += static_cast<char16_t>(ntfs_get_le16(p + 20 + ofs + k));
    return s;
  };
  r.print = text(pr_ofs, pr_len);
  r.substitute = text(sub_ofs, sub_len);
  return r;
}

// Files, a device of each kind, a FIFO, a socket, nested directories and
// symbolic links of each form, made through the vnode operations; after
// unmount the checker finds the volume consistent, ntfs-3g sees every kind
// with its type, reads the links as links (with the reparse buffer the
// Windows form has), and a remount reads the same back.
TEST_F(DriverNewInodeTest, NewInodesAreSeenFromOutside) {
  MountCopy("plain");
  vnode* root = Dir("/");
  vnode* file = nullptr;
  ASSERT_EQ(0, Named(root, "new.txt", VREG, &file));
  const std::string text = "written into a new file\n";
  ASSERT_EQ(0, kvfs_write(file, 0, text.data(), text.size(), 0));
  vnode* newdir = nullptr;
  vnode* inner = nullptr;
  ASSERT_EQ(0, Named(root, "newdir", VDIR, &newdir));
  ASSERT_EQ(0, Named(newdir, "inner", VDIR, &inner));
  ASSERT_EQ(0, Named(inner, "deeper.txt", VREG));
  struct Kind {
    const char* name;
    vtype type;
    mode_t ifmt;
  } kinds[] = {{"chr", VCHR, S_IFCHR}, {"blk", VBLK, S_IFBLK}, {"fifo", VFIFO, S_IFIFO}, {"sock", VSOCK, S_IFSOCK}};
  for (const Kind& k : kinds) ASSERT_EQ(0, Make(root, k.name, k.type)) << k.name;
  // Targets that name a file or directory of the volume are Windows links
  // (0xA000000C, substitute relative); others are Linux links (0xA000001D,
  // the target's bytes), since ntfs-3g resolves Windows links against the
  // volume and reads neither a dangling nor an outside one.
  struct Link {
    const char* name;
    std::string target;
    uint32_t tag;
    std::u16string substitute;  // Windows links
    const char* seen_by_ntfs3g;
  } links[] = {
      {"rel", "../hello.txt", 0xA000000C, u"..\\hello.txt", "../hello.txt"},
      {"rel-slashes", "..//./hello.txt", 0xA000000C, u"..\\.\\hello.txt", ".././hello.txt"},
      {"abs-in", "/kvfs/dir/small.txt", 0xA000000C, u"small.txt", "small.txt"},
      {"abs-here", "/kvfs/dir", 0xA000000C, u".", "."},
      {"abs-up", "/kvfs/hello.txt", 0xA000000C, u"..\\hello.txt", "../hello.txt"},
      {"abs-out", "/etc/hosts", 0xA000001D, u"", "/etc/hosts"},
      {"astral", "\xF0\x9F\x98\x80/x", 0xA000001D, u"", "\xF0\x9F\x98\x80/x"},
      {"dangling", "nowhere", 0xA000001D, u"", "nowhere"},
  };
  vnode* dir = Dir("/dir");
  for (const Link& l : links) {
    vnode* vp = nullptr;
    ASSERT_EQ(0, Named(dir, l.name, VLNK, &vp, l.target)) << l.name;
    EXPECT_EQ(l.target, Readlink(vp)) << l.name;
  }
  for (const char* path : {"/new.txt", "/newdir", "/chr", "/fifo", "/dir/rel"}) {
    kvfs_attr a{};
    vnode* vp = Dir(path);
    ASSERT_EQ(0, kvfs_getattr(vp, &a)) << path;
    EXPECT_EQ(1u, a.nlink) << path;
  }
  EXPECT_FALSE(NVolErrors(vol_));
  Unmount();
  ExpectConsistent();

  const auto ls = RunCommand({"ntfsls", "-f", img_});
  for (const char* name : {"new.txt", "newdir", "chr", "blk", "fifo", "sock"}) {
    EXPECT_NE(std::string::npos, ls.out.find(name)) << name << "\n" << ls.out;
  }
  {
    Ntfs3gMount m(img_, dir_.Join("mnt"));
    ASSERT_TRUE(m.ok()) << m.error();
    struct stat st {};
    ASSERT_EQ(0, ::lstat(m.Path("new.txt").c_str(), &st));
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(text, qm::testing::ReadFile(m.Path("new.txt")));
    ASSERT_EQ(0, ::lstat(m.Path("newdir/inner/deeper.txt").c_str(), &st));
    EXPECT_TRUE(S_ISREG(st.st_mode));
    for (const Kind& k : kinds) {
      ASSERT_EQ(0, ::lstat(m.Path(k.name).c_str(), &st)) << k.name;
      EXPECT_EQ(k.ifmt, st.st_mode & S_IFMT) << k.name;
      if (k.type == VCHR || k.type == VBLK) {
        EXPECT_EQ(makedev(8, 17), st.st_rdev) << k.name;
      }
    }
    for (const Link& l : links) {
      const std::string path = m.Path(std::string("dir/") + l.name);
      ASSERT_EQ(0, ::lstat(path.c_str(), &st)) << l.name;
      EXPECT_TRUE(S_ISLNK(st.st_mode)) << l.name;
      char buf[4096];
      const ssize_t n = ::lgetxattr(path.c_str(), "system.ntfs_reparse_data", buf, sizeof buf);
      ASSERT_GT(n, 0) << l.name;
      const std::string value(buf, static_cast<size_t>(n));
      const ReparseNames r = ParseReparse(value);
      EXPECT_EQ(l.tag, r.tag) << l.name;
      if (l.tag == 0xA000000C) {
        EXPECT_EQ(1u, r.flags) << l.name;
        EXPECT_TRUE(r.substitute == l.substitute) << l.name;
        EXPECT_TRUE(r.print == Utf16(l.target)) << l.name;
      } else {
        EXPECT_EQ(l.target, value.substr(12)) << l.name;
      }
      const ssize_t k = ::readlink(path.c_str(), buf, sizeof buf);
      EXPECT_EQ(l.seen_by_ntfs3g, std::string(buf, k > 0 ? static_cast<size_t>(k) : 0)) << l.name;
    }
  }
  Mount();
  for (const Link& l : links) {
    EXPECT_EQ(l.target, Readlink(Dir(std::string("/dir/") + l.name))) << l.name;
  }
  vnode* again = Dir("/new.txt");
  std::string back(text.size(), '\0');
  uint64_t done = 0;
  ASSERT_EQ(0, kvfs_read(again, 0, back.data(), back.size(), &done));
  EXPECT_EQ(text, back);
  kvfs_attr a{};
  ASSERT_EQ(0, kvfs_getattr(Dir("/newdir/inner/deeper.txt"), &a));
  EXPECT_EQ(0x8000u, a.mode & 0xF000);
}

// Thousands of names in one directory (its index splits into blocks and
// levels) and directories 24 deep: all consistent, listed by ntfs-3g and
// found again after a remount.
TEST_F(DriverNewInodeTest, ThousandsOfNamesAndDeepNesting) {
  MountCopy("plain");
  vnode* many = nullptr;
  ASSERT_EQ(0, Named(Dir("/"), "many", VDIR, &many));
  std::vector<std::string> names;
  for (int i = 0; i < 3000; i++) {
    char b[32];
    std::snprintf(b, sizeof b, "%s-%05d", i % 3 ? "File" : "dir", i);
    names.push_back(b + std::string(static_cast<size_t>(i % 41), i % 2 ? 'x' : 'Y'));
    ASSERT_EQ(0, Named(many, names.back(), i % 3 ? VREG : VDIR)) << names.back();
  }
  vnode* cur = Dir("/");
  std::string deep;
  for (int level = 1; level <= 24; level++) {
    const std::string name = "level" + std::to_string(level);
    ASSERT_EQ(0, Named(cur, name, VDIR, &cur)) << level;
    deep += "/" + name;
  }
  ASSERT_EQ(0, Named(cur, "leaf.txt", VREG));
  ntfs_inode* many_ni = NTFS_I(many);
  EXPECT_EQ(Q_ENOTEMPTY, Locked(many_ni, [&] { return ntfs_dir_is_empty(many_ni); }));
  Unmount();
  ExpectConsistent();
  const auto ls = RunCommand({"ntfsls", "-f", "-p", "/many", img_});
  std::vector<std::string> listed;
  std::istringstream in(ls.out);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line != "." && line != "..") listed.push_back(line);
  }
  std::vector<std::string> want = names;
  std::sort(want.begin(), want.end());
  std::sort(listed.begin(), listed.end());
  EXPECT_TRUE(want == listed) << listed.size() << " names listed of " << want.size();
  Mount();
  for (const std::string& name : names) {
    vnode* vp = nullptr;
    ASSERT_EQ(0, kvfs_namei(h_, ("/many/" + name).c_str(), &vp)) << name;
    kvfs_put(vp);
  }
  vnode* leaf = nullptr;
  EXPECT_EQ(0, kvfs_namei(h_, (deep + "/leaf.txt").c_str(), &leaf));
  if (leaf != nullptr) kvfs_put(leaf);
}

// A small volume filled with new names until a create answers ENOSPC: the
// records of the creates that failed are given back, and the volume stays
// consistent with every name made before.
TEST_F(DriverNewInodeTest, FullVolumeAnswersEnospcAndStaysConsistent) {
  img_ = dir_.Join("small.img");
  {
    FILE* f = std::fopen(img_.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    ASSERT_EQ(0, ::truncate(img_.c_str(), 6 << 20));
  }
  const auto mk = RunCommand({"mkntfs", "-F", "-Q", "-q", "-c", "4096", img_});
  ASSERT_EQ(0, mk.exit_code) << mk.err;
  Mount();
  vnode* fill = nullptr;
  ASSERT_EQ(0, Make(Dir("/"), "fill", VDIR, &fill));
  int err = 0;
  int made = 0;
  for (; made < 50000; made++) {
    err = Named(fill, "name-" + std::to_string(made) + std::string(100, 'p'), VREG);
    if (err) break;
  }
  EXPECT_EQ(Q_ENOSPC, err) << made << " made";
  const int64_t in_use = RecordsInUse();
  for (int k = 0; k < 5; k++) EXPECT_EQ(Q_ENOSPC, Named(fill, "again-" + std::to_string(k), VREG));
  EXPECT_FALSE(NVolErrors(vol_));
  Unmount();
  ExpectConsistent();
  Mount();
  EXPECT_EQ(in_use, RecordsInUse());
  for (int k : {0, made / 2, made - 1}) {
    vnode* vp = nullptr;
    EXPECT_EQ(0, kvfs_namei(h_, ("/fill/name-" + std::to_string(k) + std::string(100, 'p')).c_str(), &vp)) << k;
    if (vp != nullptr) kvfs_put(vp);
  }
}

// A name that the directory's index has no room for (every cluster is
// taken, so the index cannot grow a block) fails with ENOSPC after its
// record was taken: the record is given back and no entry stays.
TEST_F(DriverNewInodeTest, NameTheIndexCannotTakeGivesItsRecordBack) {
  MountCopy("plain");
  vnode* crowded = nullptr;
  vnode* filler = nullptr;
  ASSERT_EQ(0, Make(Dir("/"), "crowded", VDIR, &crowded));
  ASSERT_EQ(0, Make(Dir("/"), "filler.bin", VREG, &filler));
  const std::vector<char> chunk(1 << 20, 'f');
  uint64_t end = 0;
  for (size_t n = chunk.size(); n >= 4096; n /= 2) {
    while (kvfs_write(filler, end, chunk.data(), n, 0) == 0) end += n;
  }
  ASSERT_GT(vol_->nr_free_mft_records, 4) << "the test needs free records with no free clusters";
  const int64_t in_use = RecordsInUse();
  int made = 0;
  int err = 0;
  for (; made < 20; made++) {
    err = Named(crowded, "n" + std::to_string(made) + std::string(200, 'q'), VREG);
    if (err) break;
  }
  EXPECT_EQ(Q_ENOSPC, err);
  const std::string refused = "n" + std::to_string(made) + std::string(200, 'q');
  EXPECT_FALSE(NVolErrors(vol_));
  Unmount();
  ExpectConsistent();
  Mount();
  EXPECT_EQ(in_use + made, RecordsInUse()) << "the record of the refused name was not given back";
  vnode* vp = nullptr;
  EXPECT_EQ(Q_ENOENT, kvfs_namei(h_, ("/crowded/" + refused).c_str(), &vp));
  if (vp != nullptr) kvfs_put(vp);
}

// With new directories synced (the default write order) and the
// asynchronous write turned off, mkdir writes the new directory's record
// before it returns: ntfsinfo reads it from the image at once.  A creation
// time given by the caller is kept, to 100 ns.
TEST_F(DriverNewInodeTest, MkdirWritesTheNewRecordWhenAskedTo) {
  MountCopy("plain");
  const int32_t saved = ntfs_tunables[NTFS_TUN_c3_mkdir_async];
  ntfs_tunables[NTFS_TUN_c3_mkdir_async] = 0;
  const int32_t syncs = ntfs_stat_get(NTFS_STAT_c3_mkdir_syncs);
  const int32_t errors = ntfs_stat_get(NTFS_STAT_c3_errors);
  const timespec created{1234567890, 123456789};
  vnode* d = nullptr;
  const int err = Make(Dir("/"), "synced", VDIR, &d, 0, "", true, &created);
  ntfs_tunables[NTFS_TUN_c3_mkdir_async] = saved;
  ASSERT_EQ(0, err);
  EXPECT_EQ(syncs + 1, ntfs_stat_get(NTFS_STAT_c3_mkdir_syncs));
  EXPECT_EQ(errors, ntfs_stat_get(NTFS_STAT_c3_errors));
  const auto info = RunCommand({"ntfsinfo", "-f", "-i", std::to_string(NTFS_I(d)->mft_no), img_});
  EXPECT_NE(std::string::npos, info.out.find("synced")) << info.out << info.err;
  kvfs_attr a{};
  ASSERT_EQ(0, kvfs_getattr(d, &a));
  EXPECT_EQ(0x4000u, a.mode & 0xF000);
  EXPECT_EQ(1234567890, a.crtime.sec);
  EXPECT_EQ(123456700, a.crtime.nsec);
  Unmount();
  ExpectConsistent();
  Mount();
  ASSERT_EQ(0, kvfs_getattr(Dir("/synced"), &a));
  EXPECT_EQ(123456700, a.crtime.nsec);
}

// A target whose reparse point does not fit in the new record, up to the
// 1024-byte limit, makes an Interix link: a system file whose data is
// "IntxLNK\1" and the target in UTF-16 (ntfs-3g's own form).  It reads back
// as the same link before and after a remount, ntfs-3g reads it as that
// link, and the volume is consistent.
TEST_F(DriverNewInodeTest, LongTargetsAreStoredAsInterixLinks) {
  MountCopy("plain");
  // Components of up to 200 bytes (a longer one cannot be a name, EINVAL);
  // the first target is too long for the record in either reparse form, the
  // second is exactly 1024 bytes.
  std::string exact;
  for (int k = 0; k < 5; k++) exact += std::string(200, static_cast<char>('c' + k)) + "/";
  exact += std::string(1024 - exact.size(), 'z');
  std::string most;
  for (int k = 0; k < 4; k++) most += std::string(200, static_cast<char>('a' + k)) + "/";
  most += std::string(50, 'e');
  const std::string targets[] = {most, exact};
  ASSERT_EQ(1024u, exact.size());
  vnode* dir = Dir("/dir");
  for (size_t k = 0; k < 2; k++) {
    vnode* vp = nullptr;
    ASSERT_EQ(0, Named(dir, "long" + std::to_string(k), VLNK, &vp, targets[k])) << k;
    EXPECT_EQ(targets[k], Readlink(vp)) << k;
    kvfs_attr a{};
    ASSERT_EQ(0, kvfs_getattr(vp, &a));
    EXPECT_EQ(0xA000u, a.mode & 0xF000) << k;
    EXPECT_EQ(targets[k].size(), a.size) << k;
  }
  EXPECT_FALSE(NVolErrors(vol_));
  Unmount();
  ExpectConsistent();
  for (size_t k = 0; k < 2; k++) {
    const auto cat = RunCommand({"ntfscat", "-f", img_, "dir/long" + std::to_string(k)});
    std::string interix("IntxLNK\1", 8);
    for (char16_t c : Utf16(targets[k])) interix += {static_cast<char>(c & 0xFF), static_cast<char>(c >> 8)};
    EXPECT_TRUE(cat.out == interix) << k << cat.err;
  }
  {
    Ntfs3gMount m(img_, dir_.Join("mnt"));
    ASSERT_TRUE(m.ok()) << m.error();
    for (size_t k = 0; k < 2; k++) {
      char buf[2048];
      const ssize_t n = ::readlink(m.Path("dir/long" + std::to_string(k)).c_str(), buf, sizeof buf);
      EXPECT_EQ(targets[k], std::string(buf, n > 0 ? static_cast<size_t>(n) : 0)) << k;
    }
  }
  Mount();
  for (size_t k = 0; k < 2; k++) {
    EXPECT_EQ(targets[k], Readlink(Dir("/dir/long" + std::to_string(k)))) << k;
  }
}

}  // namespace
