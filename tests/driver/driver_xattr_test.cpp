// Extended attributes and named streams written through the driver on
// read-write mounts of the "rich" fixture: set, replace and remove with their
// errno answers, values on both sides of the resident limit, many streams on
// one file and on a directory, the resource fork written piecewise and as a
// stream vnode, the Finder information and the backup time kept in
// AFP_AfpInfo, and a read-only mount.  After the unmount the image is judged
// from outside: fsck_quillmere -n -f says consistent, ntfs-3g (streams shown
// as "user." attributes) lists the same streams with the same bytes, and our
// own driver, mounted again, lists and reads them.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kvfs/kpi/kern_misc.h"
#include "kvfs/kpi/uio.h"
#include "kvfs/kpi/vfs.h"
#include "kvfs/kpi/vnode_attr.h"
#include "kvfs/kpi/vnode_if.h"
#include "kvfs/kshim_fatal.h"
#include "kvfs/kvfs_fileops.h"
#include "kvfs/kvfs_host.h"
#include "ntfs/driver/ntfs_inode.h"
#include "ntfs/driver/ntfs_vfsops.h"
#include "ntfs/layout/ntfs_endian.h"
#include "platform/errno/qerrno.h"
#include "tests/driver/kvfs_rw_fixture.h"
#include "tests/support/test_support.h"

namespace driver_xattr_test {
namespace {

using qm::testing::RunCommand;
using qm::testing::ScratchImage;
using qm::testing::TempDir;

using Streams = std::map<std::string, std::string>;

// Runs attribute calls against a mounted scratch image and compares the results with values held
// in memory, for most tests a name-to-bytes map updated beside the driver. A test that changes the
// volume runs in a fixed order: Mount, Get the vnodes, change them, Unmount, then hand the image
// file to the outside tools, and in several tests Mount it again read-only. The outside tools open
// the image themselves, so they must come after Unmount. Unmount also puts the vnodes collected in
// held_, so a pointer taken before it must not be used afterwards; look the path up again instead.
constexpr int kCreate = NTFS_XATTR_CREATE;
constexpr int kReplace = NTFS_XATTR_REPLACE;
constexpr char kFinderInfo[] = "com.apple.FinderInfo";
constexpr char kResourceFork[] = "com.apple.ResourceFork";

std::string Pattern(size_t length, int seed) {
  std::string s(length, '\0');
  // The term i * 7 repeats after 256 bytes, and i >> 9 adds one per 512-byte block, so
  // neighbouring blocks differ and a misplaced one shows up. With seed 1, byte 0 is 131 and byte
  // 512 is 131 + 3584 + 1, which is 132 after the mask.
  for (size_t i = 0; i < length; i++) s[i] = static_cast<char>((seed * 131 + i * 7 + (i >> 9)) & 0xFF);
  return s;
}

// 32 bytes of Finder information: type, creator and the flags word.
std::string FinderInfo(const char* type, const char* creator, uint16_t flags) {
  std::string fi(32, '\0');
  // Exactly four bytes are copied whatever they hold, so a type of four NULs works, but the
  // argument must have at least four bytes.
  std::memcpy(fi.data(), type, 4);
  std::memcpy(fi.data() + 4, creator, 4);
  // The flags word is stored big-endian: 0x4000 becomes the bytes 0x40, 0x00 at offsets 8 and 9.
  fi[8] = static_cast<char>(flags >> 8);
  fi[9] = static_cast<char>(flags);
  return fi;
}

// Adds to the base fixture a scratch image that outlives a single mount, and a list of vnode
// references to be put before the volume is unmounted.
class DriverXattrTest : public KvfsRwFixture {
 protected:
  void TearDown() override {
    // The base TearDown unmounts whatever h_ still names, so the references go first. This matters
    // when a failed ASSERT leaves a test before its own Unmount.
    for (vnode* vp : held_) kvfs_put(vp);
    held_.clear();
    KvfsRwFixture::TearDown();
  }

  void Mount(int rw) {
    // The image is copied once per test; a later Mount reopens the same file, which is how a test
    // sees what its earlier mount wrote.
    if (img_.empty()) img_ = ScratchImage("rich", dir_);
    ASSERT_EQ(0, kvfs_mount(img_.c_str(), rw, &h_));
  }
  void Unmount() {
    for (vnode* vp : held_) kvfs_put(vp);
    held_.clear();
    ASSERT_EQ(0, kvfs_unmount(h_, 0));
    // With h_ null the base TearDown does not unmount a second time.
    h_ = nullptr;
  }
  vnode* Get(const std::string& path) {
    vnode* vp = nullptr;
    EXPECT_EQ(0, kvfs_namei(h_, path.c_str(), &vp)) << path;
    // Each successful lookup adds its own entry, so a path looked up twice is put twice. A failed
    // lookup returns null and leaves nothing to put.
    if (vp != nullptr) held_.push_back(vp);
    return vp;
  }

  static int Set(vnode* vp, const std::string& name, const std::string& value, int options) {
    return kvfs_setxattr(vp, name.c_str(), value.data(), value.size(), options);
  }
  // A value written at an offset (only the resource fork takes one): straight
  // to the vnode operation.
  static int SetAt(vnode* vp, const std::string& name, const std::string& value, int64_t offset) {
    return kshim_guard(Q_EIO, [&] {
      // The uio describes one buffer whose file position is the attribute offset; UIO_WRITE makes
      // the driver take bytes from it. The const_cast is there because the address type is not
      // const.
      uio_t uio = uio_create(1, offset, UIO_SYSSPACE, UIO_WRITE);
      uio_addiov(uio, CAST_USER_ADDR_T(const_cast<char*>(value.data())), value.size());
      int err = VNOP_SETXATTR(vp, name.c_str(), uio, 0, vfs_context_current());
      // A call that reports success but leaves bytes unconsumed becomes Q_EIO, so a short write
      // cannot pass for a whole one.
      if (err == 0 && uio_resid(uio) != 0) err = Q_EIO;
      kshim_free(uio);
      return err;
    });
  }
  static int Remove(vnode* vp, const std::string& name) { return kvfs_removexattr(vp, name.c_str()); }
  // Sends an argument block through the driver's operation table, for the named stream operations
  // that the tests call by descriptor.
  static int Vop(vnodeop_desc* desc, void* args) {
    return kshim_guard(Q_EIO, [&] { return kshim_vop_call(ntfs_vnodeop_p, desc, args); });
  }

  // getxattr: 0 and the value, or the error.
  static int GetX(vnode* vp, const std::string& name, std::string* value) {
    size_t size = 0;
    // The first call, with no buffer, asks for the size; the second fetches the bytes. If the
    // first fails, *value keeps its old contents, so callers look at the error before the value.
    int err = kvfs_getxattr(vp, name.c_str(), nullptr, 0, &size);
    if (err) return err;
    value->assign(size, '\0');
    err = kvfs_getxattr(vp, name.c_str(), value->data(), size, &size);
    value->resize(size);
    return err;
  }
  static std::vector<std::string> List(vnode* vp) {
    size_t size = 0;
    EXPECT_EQ(0, kvfs_listxattr(vp, nullptr, 0, &size));
    std::string buf(size, '\0');
    EXPECT_EQ(0, kvfs_listxattr(vp, buf.data(), size, &size));
    std::vector<std::string> names;
    // The names come packed, each ended by a NUL. For "big" and "empty" the size is 10: pos goes
    // from 0 to 4, then to 10, and the loop ends.
    for (size_t pos = 0; pos < size;) {
      names.emplace_back(buf.c_str() + pos);
      pos += names.back().size() + 1;
    }
    // Sorting makes comparisons independent of the driver's order while keeping duplicates, so a
    // name listed twice still shows.
    std::sort(names.begin(), names.end());
    return names;
  }
  // Every listed attribute with its value.
  static Streams All(vnode* vp) {
    Streams all;
    for (const std::string& name : List(vp)) EXPECT_EQ(0, GetX(vp, name, &all[name])) << name;
    return all;
  }

  // --- from outside -------------------------------------------------------------------

  void ExpectConsistent() {
    auto fsck = RunCommand({FSCK_QUILLMERE_BIN, "-n", "-f", img_});
    // Both the exit code and the verdict line are required, so a checker that ends quietly without
    // judging the volume does not count as a pass.
    EXPECT_EQ(0, fsck.exit_code) << fsck.out << fsck.err;
    EXPECT_NE(std::string::npos, fsck.out.find("The volume appears to be consistent.")) << fsck.out;
  }
  // The named streams of `path` as ntfs-3g shows them: the names from
  // getfattr on a read-only mount with streams as "user." attributes, the
  // bytes from ntfscat (values above 64 KiB do not pass getfattr).
  Streams Ntfs3gStreams(const std::string& path) {
    const std::string mnt = dir_.Join("ntfs-3g");
    // The tests call this several times and the directory stays between calls, so mkdir may find
    // it already there.
    mkdir(mnt.c_str(), 0700);
    Streams out;
    auto m = RunCommand({"ntfs-3g", "-o", "ro,streams_interface=xattr", img_, mnt});
    EXPECT_EQ(0, m.exit_code) << m.err;
    if (m.exit_code != 0) return out;
    auto names = RunCommand({"getfattr", "--absolute-names", "-m", "^user\\.", mnt + "/" + path});
    // The mount was needed for the names alone; ntfscat below reads the image file directly, so
    // the mount is taken down first.
    RunCommand({"umount", mnt});
    // The ntfs-3g process can outlive umount for a moment. fuser exits with 0 while a process
    // still has the image open, so this polls every 10 ms, up to 500 times, or about 5 seconds of
    // sleeping.
    for (int i = 0; i < 500 && RunCommand({"fuser", "-s", img_}).exit_code == 0; i++) usleep(10000);
    EXPECT_EQ(0, names.exit_code) << names.err;
    std::istringstream lines(names.out);
    for (std::string line; std::getline(lines, line);) {
      // getfattr also prints a header line with the file name and blank lines; the prefix test
      // skips them.
      if (line.compare(0, 5, "user.") != 0) continue;
      const std::string name = line.substr(5);
      // 0x80 is the NTFS type of data attributes, and -n picks the named one; without a name
      // ntfscat would print the file's main data.
      auto cat = RunCommand({"ntfscat", "-f", "-a", "0x80", "-n", name, img_, path});
      EXPECT_EQ(0, cat.exit_code) << name << cat.err;
      out[name] = cat.out;
    }
    return out;
  }

  TempDir dir_;
  std::string img_;
  // One entry per reference to give back, including vnodes that tests obtain from mkdir, the root
  // call or the stream operations and push here themselves.
  std::vector<vnode*> held_;
};

// One step on streams/file.txt, done to the file and to the model of its
// attributes.
struct Step {
  enum Op { kSet, kRemove } op;
  std::string name;
  std::string value;
  int options;
  // The answer expected from the driver. The model follows the step when this is 0; any other
  // value means the attributes must stay as they were.
  int err;
  const char* why;
};

TEST_F(DriverXattrTest, SetReplaceAndRemoveKeepTheStreamsAsTheModelSays) {
  Mount(1);
  vnode* file = Get("streams/file.txt");
  ASSERT_NE(file, nullptr);
  // The model starts from what the driver reads, so streams already in the fixture and untouched
  // by the steps are also compared at the end.
  Streams model = All(file);
  ASSERT_EQ((std::vector<std::string>{"big", "empty", "huge", "small"}), List(file));

  const std::string long_name(255, 'n');
  // The steps build on one another and cannot be reordered freely: the second "note" create fails
  // because the first succeeded, and the last succeeds because "note" was removed in between.
  const std::vector<Step> steps = {
      {Step::kSet, "note", "hello", kCreate, 0, "a new attribute"},
      {Step::kSet, "note", "again", kCreate, Q_EEXIST, "create of an existing one"},
      {Step::kSet, "absent", "x", kReplace, Q_ENOATTR, "replace of a missing one"},
      {Step::kSet, "note", "hi", kReplace, 0, "a shorter value replaces the whole old one"},
      {Step::kSet, "note", "", 0, 0, "an empty value"},
      {Step::kSet, "both", "x", kCreate | kReplace, Q_EINVAL, "create and replace together"},
      {Step::kSet, "small", Pattern(600, 1), kReplace, 0, "a resident value grown in its record"},
      {Step::kSet, "big", "tiny", 0, 0, "a non-resident value cut to 4 bytes"},
      {Step::kSet, "huge", Pattern(5000, 2), 0, 0, "a non-resident value cut below a page"},
      {Step::kSet, "grown", Pattern(200000, 3), kCreate, 0, "a new value far past the resident limit"},
      {Step::kSet, "名前 ✓", "u", 0, 0, "a name beyond ASCII"},
      {Step::kSet, long_name, "255 units", 0, 0, "the longest name"},
      {Step::kSet, long_name + "n", "x", 0, Q_ENAMETOOLONG, "a name of 256 units"},
      {Step::kSet, "AFP_AfpInfo", "x", 0, Q_EINVAL, "a reserved stream"},
      {Step::kSet, "afp_resource", "x", 0, Q_EINVAL, "a reserved stream in another case"},
      {Step::kSet, "Comments", "x", 0, Q_EINVAL, "a reserved stream"},
      {Step::kRemove, "note", "", 0, 0, "remove"},
      {Step::kRemove, "note", "", 0, Q_ENOATTR, "remove of a removed one"},
      {Step::kRemove, "AFP_DeskTop", "", 0, Q_EINVAL, "remove of a reserved stream"},
      {Step::kRemove, "empty", "", 0, 0, "remove of an empty stream"},
      {Step::kSet, "note", "back", kCreate, 0, "a removed name made again"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.why);
    if (s.op == Step::kSet) {
      EXPECT_EQ(s.err, Set(file, s.name, s.value, s.options));
      if (s.err == 0) model[s.name] = s.value;
    } else {
      EXPECT_EQ(s.err, Remove(file, s.name));
      if (s.err == 0) model.erase(s.name);
    }
    std::string value;
    // Steps refused for their name or options are not read back one by one; the full comparison
    // after the loop would still reveal a stream they had left behind.
    if (s.err == Q_ENAMETOOLONG || s.err == Q_EINVAL) continue;
    // This also checks that failed steps change nothing: after the refused create of "note" the
    // model still says "hello", and so must the driver.
    if (model.count(s.name)) {
      ASSERT_EQ(0, GetX(file, s.name, &value));
      EXPECT_EQ(model[s.name].size(), value.size());
      // A plain truth test keeps a mismatch in a 200000-byte value from being dumped into the log;
      // the size check before it tells a truncated value from a corrupt one.
      EXPECT_TRUE(model[s.name] == value);
    } else {
      EXPECT_EQ(Q_ENOATTR, GetX(file, s.name, &value));
    }
  }
  const Streams listed = All(file);
  // Equal counts, together with finding each model entry in the listing, make the two sets equal;
  // the loop alone would miss an extra stream.
  EXPECT_EQ(model.size(), listed.size());
  for (const auto& [name, value] : model) EXPECT_TRUE(listed.count(name) && listed.at(name) == value) << name;
  // The buffer is larger than the 10 bytes expected, so data wrongly appended to the file would
  // show up too.
  std::string data(64, '\0');
  uint64_t done = 0;
  ASSERT_EQ(0, kvfs_read(file, 0, data.data(), data.size(), &done));
  EXPECT_EQ("main data\n", data.substr(0, done)) << "the unnamed data is untouched";
  Unmount();

  ExpectConsistent();
  const Streams seen = Ntfs3gStreams("streams/file.txt");
  EXPECT_EQ(model.size(), seen.size());
  for (const auto& [name, value] : model) {
    auto it = seen.find(name);
    ASSERT_NE(it, seen.end()) << name << " (ntfs-3g saw " << seen.size() << ")";
    EXPECT_TRUE(value == it->second) << name;
  }
  Mount(0);
  EXPECT_TRUE(model == All(Get("streams/file.txt"))) << "after a remount";
}

// Setting the fork overwrites bytes in place and does not truncate, unlike the replacement of
// ordinary attributes. Three overlapping and distant writes show this, and an offset on another
// name must be refused.
TEST_F(DriverXattrTest, TheResourceForkIsWrittenPiecewiseAndOtherValuesOnlyWhole) {
  Mount(1);
  vnode* file = Get("streams/target.txt");
  ASSERT_NE(file, nullptr);
  ASSERT_EQ(0, Set(file, kResourceFork, "abc", 0));
  ASSERT_EQ(0, SetAt(file, kResourceFork, "xyz", 4096));
  ASSERT_EQ(0, Set(file, kResourceFork, "Z", 0));
  std::string fork;
  ASSERT_EQ(0, GetX(file, kResourceFork, &fork));
  // "abc" fills bytes 0 to 2 and "xyz" bytes 4096 to 4098, leaving a gap of 4093 zeros; the later
  // "Z" replaces byte 0 alone. The length is 3 + 4093 + 3 = 4099.
  EXPECT_EQ("Zbc" + std::string(4093, '\0') + "xyz", fork) << "written at its offsets, never cut short";
  EXPECT_EQ(Q_EINVAL, SetAt(file, "other", "x", 4096)) << "only the resource fork takes an offset";
  // The refused write must not leave an empty "other" stream behind.
  EXPECT_EQ(Q_ENOATTR, GetX(file, "other", &fork));
  EXPECT_EQ((std::vector<std::string>{kResourceFork}), List(file));
  Unmount();

  ExpectConsistent();
  const Streams seen = Ntfs3gStreams("streams/target.txt");
  // On disk the fork is a stream under a different name from the one the driver shows.
  ASSERT_EQ(1u, seen.count("AFP_Resource"));
  EXPECT_EQ(4099u, seen.at("AFP_Resource").size());
}

// Finder information and backup time share one 64-byte stream, while the invisible flag lives in
// the file's hidden attribute. The test changes each part and checks that the others survive,
// first through the driver and then in the stored bytes.
TEST_F(DriverXattrTest, FinderInformationAndBackupTimeLiveInAfpInfo) {
  Mount(1);
  vnode* plain = Get("streams/target.txt");
  vnode* hidden = Get("plain/text.txt");
  vnode* finder = Get("streams/finder.txt");
  vnode* root = Get("/");
  ASSERT_TRUE(plain != nullptr && hidden != nullptr && finder != nullptr && root != nullptr);
  std::string fi;
  EXPECT_EQ(Q_ENOATTR, GetX(plain, kFinderInfo, &fi)) << "no Finder information yet";
  EXPECT_EQ(Q_ENOATTR, Remove(plain, kFinderInfo));
  EXPECT_EQ(Q_ENOATTR, Set(plain, kFinderInfo, FinderInfo("TEXT", "ttxt", 0), kReplace));
  // The value must be exactly 32 bytes long; one byte less and one byte more are both refused.
  EXPECT_EQ(Q_ERANGE, Set(plain, kFinderInfo, std::string(31, 'x'), 0));
  EXPECT_EQ(Q_ERANGE, Set(plain, kFinderInfo, std::string(33, 'x'), 0));

  // A plain file: type and creator, then replaced; with the invisible flag
  // it turns hidden, without it visible again.
  ASSERT_EQ(0, Set(plain, kFinderInfo, FinderInfo("TEXT", "ttxt", 0x4000), kCreate));
  kvfs_attr a{};
  ASSERT_EQ(0, kvfs_getattr(plain, &a));
  EXPECT_TRUE(a.flags & UF_HIDDEN) << "the invisible flag hides the file";
  EXPECT_EQ(Q_EEXIST, Set(plain, kFinderInfo, FinderInfo("TEXT", "ttxt", 0), kCreate));
  ASSERT_EQ(0, Set(plain, kFinderInfo, FinderInfo("R*ch", "BOBO", 0x0100), kReplace));
  ASSERT_EQ(0, GetX(plain, kFinderInfo, &fi));
  EXPECT_EQ(FinderInfo("R*ch", "BOBO", 0x0100), fi);
  ASSERT_EQ(0, kvfs_getattr(plain, &a));
  EXPECT_FALSE(a.flags & UF_HIDDEN) << "a value without the invisible flag shows the file again";

  // The backup time, set and read through the attribute record.
  const auto set_backup = [](vnode* vp, int64_t t) {
    return kshim_guard(Q_EIO, [&] {
      vnode_attr va;
      VATTR_INIT(&va);
      va.va_backup_time = {static_cast<time_t>(t), 0};
      // This marks the field as active in the record; assigning the value alone would leave it out
      // of the request.
      VATTR_WANTED(&va, va_backup_time);
      return VNOP_SETATTR(vp, &va, vfs_context_current());
    });
  };
  const auto backup = [](vnode* vp) -> int64_t {
    int64_t t = 0;
    kshim_guard(Q_EIO, [&] {
      vnode_attr va;
      VATTR_INIT(&va);
      VATTR_WANTED(&va, va_backup_time);
      const int err = VNOP_GETATTR(vp, &va, vfs_context_current());
      EXPECT_EQ(0, err);
      // The driver marks the fields it filled in. Without this check an untouched zero could be
      // taken for a real time.
      EXPECT_TRUE(VATTR_IS_SUPPORTED(&va, va_backup_time));
      t = va.va_backup_time.tv_sec;
      return err;
    });
    return t;
  };
  // The stored time is a signed 32-bit count of seconds from the start of 2000, and its lowest
  // value means no backup: 946684800 - 2147483648 = -1200798848.
  EXPECT_EQ(-1200798848, backup(hidden)) << "never backed up";
  // The file already has Finder information in the same stream, so this write must keep it; the
  // stored bytes are checked for both after the unmount.
  ASSERT_EQ(0, set_backup(plain, 1700000000));
  EXPECT_EQ(1700000000, backup(plain));

  // Another file hidden through the Finder: the flag stays out of the stream.
  ASSERT_EQ(0, Set(hidden, kFinderInfo, FinderInfo("TEXT", "ttxt", 0x4000), 0));
  // The root never keeps the invisible flag.
  ASSERT_EQ(0, Set(root, kFinderInfo, FinderInfo("\0\0\0\0", "\0\0\0\0", 0x4100), 0));
  ASSERT_EQ(0, GetX(root, kFinderInfo, &fi));
  // Just the invisible bit is dropped: 0x4100 without 0x4000 leaves 0x0100.
  EXPECT_EQ(FinderInfo("\0\0\0\0", "\0\0\0\0", 0x0100), fi);
  // A stream of the wrong size counts as none and is rewritten whole; removing
  // the only thing it carried then deletes it.
  EXPECT_EQ(Q_ENOATTR, GetX(finder, kFinderInfo, &fi)) << "60 bytes are not a valid value";
  // kCreate succeeds although a stream of that name is on disk, because the 60-byte one does not
  // count as an existing value.
  ASSERT_EQ(0, Set(finder, kFinderInfo, FinderInfo("TEXT", "ttxt", 0), kCreate));
  ASSERT_EQ(0, Remove(finder, kFinderInfo));
  EXPECT_EQ(Q_ENOATTR, GetX(finder, kFinderInfo, &fi));
  EXPECT_EQ(Q_ENOATTR, Remove(finder, kFinderInfo));
  Unmount();

  ExpectConsistent();
  const std::string stored = Ntfs3gStreams("streams/target.txt")["AFP_AfpInfo"];
  // A missing stream gives an empty string from the map lookup and stops the test here, before the
  // fixed offsets below are read.
  ASSERT_EQ(64u, stored.size());
  // The length is given explicitly because the fourth byte is a NUL, which a plain literal would
  // lose.
  EXPECT_EQ(std::string("AFP\0", 4), stored.substr(0, 4));
  EXPECT_EQ(0x00010000u, ntfs_get_le32(stored.data() + 4));
  // The time is stored relative to 2000: 1700000000 - 946684800 = 753315200, little-endian at
  // offset 12.
  EXPECT_EQ(static_cast<uint32_t>(1700000000 - 946684800), ntfs_get_le32(stored.data() + 12));
  EXPECT_EQ(FinderInfo("R*ch", "BOBO", 0x0100), stored.substr(16, 32));
  EXPECT_EQ(std::string(16, '\0'), stored.substr(48));
  const std::string hidden_stored = Ntfs3gStreams("plain/text.txt")["AFP_AfpInfo"];
  ASSERT_EQ(64u, hidden_stored.size());
  EXPECT_EQ(FinderInfo("TEXT", "ttxt", 0), hidden_stored.substr(16, 32)) << "the invisible flag is not stored";
  EXPECT_EQ(0x80000000u, ntfs_get_le32(hidden_stored.data() + 12)) << "never backed up";
  EXPECT_EQ(0u, Ntfs3gStreams("streams/finder.txt").count("AFP_AfpInfo")) << "the emptied stream is gone";

  Mount(0);
  ASSERT_EQ(0, GetX(Get("plain/text.txt"), kFinderInfo, &fi));
  // The stream holds flags of 0, so the 0x4000 read here is put back from the hidden attribute.
  EXPECT_EQ(FinderInfo("TEXT", "ttxt", 0x4000), fi) << "the hidden attribute shows as the invisible flag";
  // held_.back() is the vnode of plain/text.txt that Get has just added, so this must run before
  // the next Get.
  ASSERT_EQ(0, kvfs_getattr(held_.back(), &a));
  EXPECT_TRUE(a.flags & UF_HIDDEN);
  EXPECT_EQ(1700000000, backup(Get("streams/target.txt")));
  EXPECT_EQ(Q_ENOATTR, GetX(Get("streams/finder.txt"), kFinderInfo, &fi));
}

// Creates many streams, removes every third one and compares the rest, so both the growth of the
// metadata and the holes left in it are exercised.
TEST_F(DriverXattrTest, ManyStreamsOnAFileAndOnADirectory) {
  Mount(1);
  // Enough streams that the file's record overflows into extension records.
  struct Target {
    const char* path;
    int count;
  };
  const Target targets[] = {{"plain/size-1.bin", 160}, {"streams/dir-with-stream", 40}};
  std::map<std::string, Streams> model;
  for (const Target& t : targets) {
    vnode* vp = Get(t.path);
    ASSERT_NE(vp, nullptr);
    // Streams already on the target stay in the model, since the outside listing will show them
    // too.
    model[t.path] = All(vp);
    for (int i = 0; i < t.count; i++) {
      const std::string name = "stream-" + std::to_string(1000 + i);
      // Every seventh value has 5000 bytes and the others 100 + i: i = 0 gives 5000, i = 1 gives
      // 101, i = 14 gives 5000 again. Large and small values are thus interleaved.
      const std::string value = Pattern(i % 7 == 0 ? 5000 : 100 + i, i);
      ASSERT_EQ(0, Set(vp, name, value, kCreate)) << t.path << " " << name;
      model[t.path][name] = value;
    }
    // Of the 160 new streams 54 go and 106 stay; of the 40 on the directory 14 go and 26 stay.
    // Multiples of 21 are removed large values, so both sizes are deleted.
    for (int i = 0; i < t.count; i += 3) {
      const std::string name = "stream-" + std::to_string(1000 + i);
      ASSERT_EQ(0, Remove(vp, name)) << t.path << " " << name;
      model[t.path].erase(name);
    }
    EXPECT_TRUE(model[t.path] == All(vp)) << t.path;
  }
  Unmount();

  ExpectConsistent();
  for (const Target& t : targets) {
    const Streams seen = Ntfs3gStreams(t.path);
    EXPECT_EQ(model[t.path].size(), seen.size()) << t.path;
    EXPECT_TRUE(model[t.path] == seen) << t.path;
  }
  Mount(0);
  for (const Target& t : targets) EXPECT_TRUE(model[t.path] == All(Get(t.path))) << t.path << " after a remount";
}

// A directory whose record fills with index entries takes an attribute
// list when a large value arrives; the listing walks the list from then on
// and must name each stream once, as a remount (reading the list from the
// disk) does.
TEST_F(DriverXattrTest, ADirectoryThatJustTookAnAttributeListListsEachStreamOnce) {
  Mount(1);
  vnode* root = nullptr;
  ASSERT_EQ(0, kvfs_root(h_, &root));
  held_.push_back(root);
  vnode* dir = nullptr;
  ASSERT_EQ(0, kvfs_mkdir(root, "listed", 0755, &dir));
  held_.push_back(dir);
  // This small value goes in before the directory entries, so it already exists when the later
  // large value arrives.
  ASSERT_EQ(0, Set(dir, "bb", Pattern(300, 1), 0));
  for (int i = 0; i < 60; i++) {
    vnode* f = nullptr;
    ASSERT_EQ(0, kvfs_create(dir, ("n" + std::to_string(100 + i)).c_str(), 0644, &f));
    // Just the directory entry is needed, so the new file's vnode is put at once and not kept in
    // held_.
    kvfs_put(f);
  }
  const Streams model = {{"bb", Pattern(300, 1)}, {"long-name-attribute", Pattern(4000, 2)}};
  ASSERT_EQ(0, Set(dir, "long-name-attribute", model.at("long-name-attribute"), 0));
  const std::vector<std::string> want = {"bb", "long-name-attribute"};
  // The vector comparison is what catches a name listed twice; the map built by All would merge
  // the duplicates.
  EXPECT_EQ(want, List(dir));
  EXPECT_TRUE(model == All(dir));
  Unmount();

  ExpectConsistent();
  Mount(0);
  EXPECT_EQ(want, List(Get("listed"))) << "after a remount";
}

// Reaches the fork through a vnode of its own and checks that this route and the attribute calls
// on the file see the same bytes and the same removals.
TEST_F(DriverXattrTest, TheResourceForkAsAStreamVnode) {
  Mount(1);
  vnode* file = Get("streams/target.txt");
  vnode* dir = Get("streams");
  ASSERT_TRUE(file != nullptr && dir != nullptr);
  vnode* svp = nullptr;
  vnop_makenamedstream_args mk{&vnop_makenamedstream_desc, &svp, dir, kResourceFork, 0, vfs_context_current()};
  EXPECT_EQ(Q_EPERM, Vop(&vnop_makenamedstream_desc, &mk)) << "only regular files have one";
  // The same argument block is reused with one field changed at a time, so each refusal has a
  // single cause: first the directory, then the name.
  mk.a_vp = file;
  mk.a_name = "com.apple.other";
  EXPECT_EQ(Q_ENOATTR, Vop(&vnop_makenamedstream_desc, &mk)) << "no other named stream";
  mk.a_name = kResourceFork;
  ASSERT_EQ(0, Vop(&vnop_makenamedstream_desc, &mk));
  // The stream vnode comes with a reference, which held_ gives back before the unmount.
  held_.push_back(svp);
  EXPECT_EQ(std::vector<std::string>{}, List(file)) << "an empty fork is not listed";

  const std::string bytes = Pattern(70000, 9);
  ASSERT_EQ(0, kvfs_open(svp, 1));
  ASSERT_EQ(0, kvfs_write(svp, 0, bytes.data(), bytes.size(), 0));
  std::string fork;
  // Written through the stream vnode, read through the file's attribute: the two must agree while
  // the stream is still open.
  ASSERT_EQ(0, GetX(file, kResourceFork, &fork));
  EXPECT_TRUE(bytes == fork);
  EXPECT_EQ((std::vector<std::string>{kResourceFork}), List(file));

  // Removed while open: gone at once for every name-based call.
  ASSERT_EQ(0, Remove(file, kResourceFork));
  EXPECT_EQ(Q_ENOATTR, GetX(file, kResourceFork, &fork));
  EXPECT_EQ(std::vector<std::string>{}, List(file));
  // The removal came between open and close, and the close must still succeed.
  EXPECT_EQ(0, kvfs_close(svp, 1));

  // Made again and removed through its stream vnode.
  svp = nullptr;
  // Setting the attribute makes a new fork after the removal, while the first stream vnode is
  // still held by the test.
  ASSERT_EQ(0, Set(file, kResourceFork, "fork", 0));
  vnop_getnamedstream_args get{&vnop_getnamedstream_desc, file, &svp, kResourceFork, 1, 0, vfs_context_current()};
  ASSERT_EQ(0, Vop(&vnop_getnamedstream_desc, &get));
  held_.push_back(svp);
  vnop_removenamedstream_args rm{&vnop_removenamedstream_desc, file, svp, kResourceFork, 0, vfs_context_current()};
  ASSERT_EQ(0, Vop(&vnop_removenamedstream_desc, &rm));
  EXPECT_EQ(Q_ENOATTR, GetX(file, kResourceFork, &fork));
  Unmount();

  ExpectConsistent();
  // Neither the fork removed while open nor the one removed through its vnode may leave a stream
  // on disk.
  EXPECT_EQ(0u, Ntfs3gStreams("streams/target.txt").count("AFP_Resource"));
}

// Each kind of change gets Q_EROFS: setting an ordinary value, setting Finder information,
// removing, and making a stream vnode.
TEST_F(DriverXattrTest, AReadOnlyMountRefusesEveryChange) {
  Mount(0);
  vnode* file = Get("streams/file.txt");
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(Q_EROFS, Set(file, "small", "x", 0));
  EXPECT_EQ(Q_EROFS, Set(file, kFinderInfo, FinderInfo("TEXT", "ttxt", 0), 0));
  EXPECT_EQ(Q_EROFS, Remove(file, "small"));
  vnode* svp = nullptr;
  vnop_makenamedstream_args mk{&vnop_makenamedstream_desc, &svp, file, kResourceFork, 0, vfs_context_current()};
  EXPECT_EQ(Q_EROFS, Vop(&vnop_makenamedstream_desc, &mk));
  std::string value;
  // Reading still works on this mount, and the value shows that the refused set and remove had no
  // effect.
  ASSERT_EQ(0, GetX(file, "small", &value));
  EXPECT_EQ("a small stream", value);
}

}  // namespace
}  // namespace driver_xattr_test
