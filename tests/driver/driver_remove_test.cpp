// Remove and rmdir through read-write mounts of fixture copies: files of
// every shape (resident, non-resident, compressed, sparse, with named
// streams, with a DOS name, with an attribute list, hard-linked, symbolic
// links) and directories, the refusals, files removed while open, their
// parking in $Extend\$Deleted, and a cut of the power before an open removed
// file is closed.
//
// Judged from outside after the unmount: fsck_quillmere -n -f says the volume
// is consistent, ntfs-3g's ntfsls no longer lists the name, the other names
// of a hard-linked file still read their bytes, ntfs-3g mounts the volume
// read-write, and the space comes back (free clusters and free records).

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kvfs/kpi/ubc.h"
#include "kvfs/kpi/vfs.h"
#include "kvfs/kpi/vnode.h"
#include "kvfs/kpi/vnode_if.h"
#include "kvfs/kshim_fatal.h"
#include "kvfs/kshim_test_device.h"
#include "kvfs/kvfs_fileops.h"
#include "kvfs/kvfs_host.h"
#include "ntfs/driver/ntfs_dirty.h"
#include "ntfs/driver/ntfs_inode.h"
#include "ntfs/driver/ntfs_jdiag.h"
#include "ntfs/driver/ntfs_journal.h"
#include "ntfs/driver/ntfs_sysctl.h"
#include "ntfs/driver/ntfs_unlink.h"
#include "ntfs/driver/ntfs_volume.h"
#include "ntfs/layout/ntfs_attr_record.h"
#include "platform/blockdev/blockdev.h"
#include "platform/blockdev/testing/crash_device.h"
#include "platform/errno/qerrno.h"
#include "tests/driver/kvfs_rw_fixture.h"
#include "tests/support/test_support.h"

namespace driver_remove_test {
namespace {

using qm::testing::RunCommand;
using qm::testing::ScratchImage;
using qm::testing::Sha256Hex;
using qm::testing::TempDir;

// Refuse to remove an open file (the remove operation's flag).
constexpr int kNoDeleteBusy = 0x1;

std::string Parent(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? "" : path.substr(0, slash);
}
std::string Leaf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The names ntfs-3g lists in directory `dir` of the image (DOS names instead
// of their long partners with `dos`).
std::set<std::string> Listed(const std::string& img, const std::string& dir, bool dos = false) {
  std::vector<std::string> argv{"ntfsls", "-f", "-a", "-s"};
  if (dos) argv.push_back("-x");
  argv.insert(argv.end(), {"-p", "/" + dir, img});
  auto ls = RunCommand(argv);
  EXPECT_EQ(0, ls.exit_code) << ls.err;
  std::set<std::string> names;
  std::istringstream lines(ls.out);
  for (std::string line; std::getline(lines, line);) {
    if (line != "." && line != "..") names.insert(line);
  }
  return names;
}

// Whether ntfs-3g's ntfsinfo finds record `mft_no` in use.
bool InUse(const std::string& img, uint64_t mft_no) {
  auto info = RunCommand({"ntfsinfo", "-f", "-i", std::to_string(mft_no), img});
  return info.out.find("MFT Record Flags:\t IN_USE") != std::string::npos;
}

// The clusters the attributes of `path` hold, as ntfs-3g's ntfsinfo shows
// them: the allocated (or, compressed or sparse, the compressed) size of every
// non-resident attribute.
uint64_t OwnedClusters(const std::string& img, const std::string& path) {
  auto info = RunCommand({"ntfsinfo", "-f", "-F", "/" + path, img});
  EXPECT_EQ(0, info.exit_code) << info.err;
  auto m = RunCommand({"ntfsinfo", "-f", "-m", img});
  const size_t at = m.out.find("Cluster Size:");
  EXPECT_NE(std::string::npos, at);
  const uint64_t cluster = std::stoull(m.out.substr(at + 13));
  uint64_t bytes = 0, allocated = 0, compressed = 0;
  bool non_resident = false;
  auto end_block = [&] {
    if (non_resident) bytes += compressed != 0 ? compressed : allocated;
    non_resident = false;
    allocated = compressed = 0;
  };
  std::istringstream lines(info.out);
  for (std::string line; std::getline(lines, line);) {
    auto value = [&] { return std::stoull(line.substr(line.find(':') + 1)); };
    if (line.rfind("Dumping attribute", 0) == 0) end_block();
    if (line.find("Resident:") != std::string::npos) non_resident = line.find("No") != std::string::npos;
    if (line.find("Allocated size:") != std::string::npos) allocated = value();
    if (line.find("Compressed size:") != std::string::npos) compressed = value();
  }
  end_block();
  return bytes / cluster;
}

void ExpectConsistent(const std::string& img) {
  auto fsck = RunCommand({FSCK_QUILLMERE_BIN, "-n", "-f", img});
  EXPECT_EQ(0, fsck.exit_code) << fsck.out << fsck.err;
  EXPECT_NE(std::string::npos, fsck.out.find("The volume appears to be consistent.")) << fsck.out;
}

// ntfs-3g mounts the image read-write, lists `dir`, and lets go of it.
void ExpectNtfs3gMountsReadWrite(const std::string& img, const TempDir& tmp, const std::string& dir) {
  const std::string mnt = tmp.Join("ntfs3g-mnt");
  mkdir(mnt.c_str(), 0700);
  auto mount = RunCommand({"ntfs-3g", "-o", "rw", img, mnt});
  ASSERT_EQ(0, mount.exit_code) << mount.err;
  auto ls = RunCommand({"ls", "-la", mnt + "/" + dir});
  EXPECT_EQ(0, ls.exit_code) << ls.err;
  auto touch = RunCommand({"touch", mnt + "/written-by-ntfs-3g"});
  EXPECT_EQ(0, touch.exit_code) << touch.err;
  EXPECT_EQ(0, RunCommand({"umount", mnt}).exit_code);
  // ntfs-3g writes the rest after the kernel let go of the mount.
  for (int i = 0; i < 500 && qm::testing::ReadFile("/proc/mounts").find(" " + mnt + " ") != std::string::npos; i++) {
    usleep(10000);
  }
  for (int i = 0; i < 500 && RunCommand({"fuser", "-s", img}).exit_code == 0; i++) usleep(10000);
}

class RemoveFixture : public KvfsRwFixture {
 protected:
  void Mount(const std::string& img, int rw) { ASSERT_EQ(0, kvfs_mount(img.c_str(), rw, &h_)); }
  void Unmount() {
    if (vp_ != nullptr) kvfs_put(vp_);
    vp_ = nullptr;
    ASSERT_EQ(0, kvfs_unmount(h_, 0));
    h_ = nullptr;
  }
  // Removes `path` with kvfs_remove (or, with `dir`, kvfs_rmdir); with
  // `flags`, through the remove operation of its directory itself.
  int Remove(const std::string& path, bool dir, int flags = 0) {
    vnode* dvp = nullptr;
    int err = kvfs_namei(h_, Parent(path).c_str(), &dvp);
    if (err != 0) return err;
    std::string name = Leaf(path);
    if (flags == 0) {
      err = dir ? kvfs_rmdir(dvp, name.c_str()) : kvfs_remove(dvp, name.c_str());
    } else {
      vnode* vp = nullptr;
      err = kvfs_lookup(dvp, name.c_str(), &vp);
      if (err == 0) {
        componentname cn{};
        cn.cn_nameiop = DELETE;
        cn.cn_flags = ISLASTCN;
        cn.cn_nameptr = name.data();
        cn.cn_namelen = static_cast<int>(name.size());
        err = kshim_guard(Q_EIO, [&] { return VNOP_REMOVE(dvp, vp, &cn, flags, vfs_context_current()); });
        kvfs_put(vp);
      }
    }
    kvfs_put(dvp);
    return err;
  }
  // Free clusters as the mounted volume counts them.
  uint64_t Free() {
    uint64_t s[5] = {};
    EXPECT_EQ(0, kvfs_statfs(h_, s));
    return s[2];
  }
  // Mounts "deleted" over a crash device, runs `work` on the mount, cuts
  // the power, closes the open file (vp_) and lets go of the mount: the
  // bytes that reached the media.
  std::string CutAfter(const std::function<void()>& work) {
    const std::string image = qm::testing::ReadFile(qm::testing::FixturePath("deleted"));
    qm::blockdev::MemoryDevice media(image.size());
    EXPECT_EQ(0, media.Write(0, image.data(), image.size()));
    {
      qm::blockdev::CrashDevice dev(&media);
      kshim_test::GatedHost host(&dev);
      EXPECT_EQ(0, kvfs_mount_host(host.host(), "crash", 1, &h_));
      if (h_ != nullptr) {
        work();
        dev.Crash(qm::blockdev::CrashPolicy::Drop());
        if (vp_ != nullptr) kvfs_close(vp_, 1);
        UnmountAfterCut();
      }
    }
    std::string bytes(image.size(), '\0');
    EXPECT_EQ(0, media.Read(0, bytes.data(), bytes.size()));
    return bytes;
  }
  // The record number of `path`.
  uint64_t RecordOf(const std::string& path) {
    vnode* vp = nullptr;
    EXPECT_EQ(0, kvfs_namei(h_, path.c_str(), &vp));
    kvfs_attr a{};
    EXPECT_EQ(0, kvfs_getattr(vp, &a));
    kvfs_put(vp);
    return a.fileid;
  }
};

// ---- removing files and directories of every shape ----------------------------------

struct Case {
  const char* name;
  const char* image;
  const char* path;
  bool dir;
  bool last_name;                 // the file's last name: the file is freed
  std::vector<std::string> kept;  // other names that must keep their bytes
};

class DriverRemoveTest : public RemoveFixture, public ::testing::WithParamInterface<Case> {};

TEST_P(DriverRemoveTest, TheNameGoesAndTheSpaceComesBack) {
  const Case& c = GetParam();
  TempDir tmp;
  const std::string img = ScratchImage(c.image, tmp);
  const std::string parent = Parent(c.path);
  std::set<std::string> names = Listed(img, parent);
  ASSERT_EQ(1u, names.count(Leaf(c.path))) << "fixture";
  std::vector<std::string> kept_bytes;
  for (const auto& k : c.kept) kept_bytes.push_back(RunCommand({"ntfscat", "-f", img, k}).out);

  const uint64_t clusters = c.last_name ? OwnedClusters(img, c.path) : 0;
  Mount(img, 1);
  const uint64_t record = RecordOf(c.path);
  const auto before = Free();
  ASSERT_EQ(0, Remove(c.path, c.dir));
  // Gone, or (ignoring case) another file's name.
  vnode* other = nullptr;
  const int looked_up = kvfs_namei(h_, c.path, &other);
  if (looked_up == 0) {
    kvfs_attr a{};
    EXPECT_EQ(0, kvfs_getattr(other, &a));
    EXPECT_NE(record, a.fileid);
    kvfs_put(other);
  } else {
    EXPECT_EQ(Q_ENOENT, looked_up);
  }
  Unmount();

  ExpectConsistent(img);
  names.erase(Leaf(c.path));
  EXPECT_EQ(names, Listed(img, parent));
  for (size_t i = 0; i < c.kept.size(); i++) {
    auto cat = RunCommand({"ntfscat", "-f", img, c.kept[i]});
    EXPECT_EQ(0, cat.exit_code) << c.kept[i] << cat.err;
    EXPECT_EQ(Sha256Hex(kept_bytes[i]), Sha256Hex(cat.out)) << c.kept[i];
  }
  // The settle at unmount has cleared every deferred free: a new mount
  // counts the space.
  EXPECT_EQ(!c.last_name, InUse(img, record)) << "record " << record;
  Mount(img, 0);
  EXPECT_EQ(before + clusters, Free()) << "clusters";
  Unmount();
  ExpectNtfs3gMountsReadWrite(img, tmp, parent);
  ExpectConsistent(img);
}

const Case kCases[] = {
    {"resident_file", "rich", "plain/size-700.bin", false, true, {}},
    {"non_resident_file", "rich", "plain/size-3145735.bin", false, true, {}},
    {"compressed_file", "rich", "compressed/text.txt", false, true, {}},
    {"sparse_file", "rich", "sparse/islands.bin", false, true, {}},
    {"file_with_named_streams", "rich", "streams/file.txt", false, true, {}},
    {"file_with_finder_info_and_resource_fork", "rich", "streams/finder.txt", false, true, {}},
    {"win32_name_with_its_dos_name", "rich", "names/Long File Name.text", false, true, {}},
    {"name_differing_only_in_case_from_another", "rich", "names/case/readme.txt", false, true,
     {"names/case/Readme.txt"}},
    {"symbolic_link_reparse_point", "rich", "reparse/sym-rel-file", false, true, {"reparse/target.txt"}},
    {"one_of_three_links", "rich", "links/pair-a.txt", false, false, {"links/pair-b.txt", "links/other/pair-c.txt"}},
    {"file_with_an_attribute_list", "fragmented", "big.bin", false, true, {}},
    {"small_clusters_non_resident", "c1k", "files/size-200000.bin", false, true, {}},
    {"hard_link_of_a_small_file", "c1k", "files/link-to-100.bin", false, false, {"files/size-100.bin"}},
    {"empty_directory", "rich", "reparse/targetdir", true, true, {}},
};

INSTANTIATE_TEST_SUITE_P(Shapes, DriverRemoveTest, ::testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// The last of three names: every name gone, the file freed once.
TEST_F(RemoveFixture, AllNamesOfAHardLinkedFileRemovedFreeItOnce) {
  TempDir tmp;
  const std::string img = ScratchImage("rich", tmp);
  Mount(img, 1);
  const uint64_t record = RecordOf("links/pair-a.txt");
  ASSERT_EQ(0, Remove("links/pair-b.txt", false));
  ASSERT_EQ(0, Remove("links/other/pair-c.txt", false));
  vnode* vp = nullptr;
  ASSERT_EQ(0, kvfs_namei(h_, "links/pair-a.txt", &vp));
  kvfs_attr a{};
  ASSERT_EQ(0, kvfs_getattr(vp, &a));
  EXPECT_EQ(1u, a.nlink);
  kvfs_put(vp);
  ASSERT_EQ(0, Remove("links/pair-a.txt", false));
  Unmount();
  ExpectConsistent(img);
  EXPECT_EQ((std::set<std::string>{"many", "other"}), Listed(img, "links"));
  EXPECT_TRUE(Listed(img, "links/other").empty());
  EXPECT_FALSE(InUse(img, record));
}

// A directory of 2,000 names (an index with several blocks) emptied name by
// name: rmdir refuses it until the last one went, then frees its index.
TEST_F(RemoveFixture, ALargeDirectoryEmptiedNameByNameIsRemoved) {
  TempDir tmp;
  const std::string img = ScratchImage("rich", tmp);
  Mount(img, 1);
  const uint64_t record = RecordOf("dir2000");
  const auto before = Free();
  for (int i = 0; i < 2000; i++) {
    char name[64];
    snprintf(name, sizeof(name), "dir2000/entry-%04d.txt", (i * 7) % 2000);
    ASSERT_EQ(0, Remove(name, false)) << name;
    if (i == 1998) {
      EXPECT_EQ(Q_ENOTEMPTY, Remove("dir2000", true));
    }
  }
  ASSERT_EQ(0, Remove("dir2000", true));
  Unmount();
  ExpectConsistent(img);
  EXPECT_EQ(0u, Listed(img, "").count("dir2000"));
  EXPECT_FALSE(InUse(img, record));
  Mount(img, 0);
  EXPECT_GT(Free(), before) << "the index blocks";
  Unmount();
  ExpectNtfs3gMountsReadWrite(img, tmp, "");
}

// ---- refusals ---------------------------------------------------------------------------

struct Refusal {
  const char* what;
  const char* path;
  bool dir;
  int expected;
};

TEST_F(RemoveFixture, RefusalsChangeNothing) {
  const Refusal kRefusals[] = {
      {"rmdir of a directory with names", "dir2000", true, Q_ENOTEMPTY},
      {"remove of a directory", "names/case", false, Q_EPERM},
      {"rmdir of a file", "plain/size-1.bin", true, Q_ENOTDIR},
      {"a read-only file", "attrs/readonly.txt", false, Q_EPERM},
      {"a junction", "reparse/junction", true, Q_ENOTSUP},
      {"an offline file", "reparse/offline-cloud", false, Q_ENOTSUP},
      {"a file compressed by Windows", "reparse/wof-1.bin", false, Q_ENOTSUP},
      {"a system file of the volume, hidden from lookups", "$MFT", false, Q_ENOENT},
      {"the directory itself (.)", "plain/.", true, Q_EINVAL},
      {"a name that is not there", "plain/no-such-file", false, Q_ENOENT},
  };
  TempDir tmp;
  const std::string img = ScratchImage("rich", tmp);
  Mount(img, 1);
  for (const Refusal& r : kRefusals) {
    EXPECT_EQ(r.expected, Remove(r.path, r.dir)) << r.what << ": " << r.path;
  }
  Unmount();
  ExpectConsistent(img);
  for (const Refusal& r : kRefusals) {
    if (r.expected == Q_ENOENT || r.expected == Q_EINVAL || r.path[0] == '$') continue;
    EXPECT_EQ(1u, Listed(img, Parent(r.path)).count(Leaf(r.path))) << r.what;
  }
}

TEST_F(RemoveFixture, AReadOnlyMountRefusesWithEROFS) {
  TempDir tmp;
  const std::string img = ScratchImage("rich", tmp);
  Mount(img, 0);
  EXPECT_EQ(Q_EROFS, Remove("plain/size-700.bin", false));
  EXPECT_EQ(Q_EROFS, Remove("reparse/targetdir", true));
  Unmount();
  EXPECT_EQ(1u, Listed(img, "plain").count("size-700.bin"));
}

// ---- files removed while open ------------------------------------------------------------

class RemoveOpenTest : public RemoveFixture, public ::testing::WithParamInterface<const char*> {};

// The name goes at once; the open file keeps its bytes, takes writes, and
// holds its space until the last close frees it.  A volume with
// $Extend\$Deleted keeps its parked entries as they were.
TEST_P(RemoveOpenTest, AnOpenFileLivesUntilItsLastClose) {
  TempDir tmp;
  const std::string image = GetParam();
  const std::string img = ScratchImage(image, tmp);
  const std::string path = image == "rich" ? "plain/size-1048589.bin" : "keep.txt";
  const std::string original = RunCommand({"ntfscat", "-f", img, path}).out;
  const std::set<std::string> parked =
      image == "deleted" ? Listed(img, "$Extend/$Deleted") : std::set<std::string>{};
  const uint64_t clusters = OwnedClusters(img, path);
  Mount(img, 1);
  ASSERT_EQ(0, kvfs_namei(h_, path.c_str(), &vp_));
  ASSERT_EQ(0, kvfs_open(vp_, 1));
  const auto before = Free();
  const uint64_t record = RecordOf(path);

  EXPECT_EQ(Q_EBUSY, Remove(path, false, kNoDeleteBusy)) << "refused while open";
  ASSERT_EQ(0, Remove(path, false));
  vnode* gone = nullptr;
  EXPECT_EQ(Q_ENOENT, kvfs_namei(h_, path.c_str(), &gone));
  std::string got(original.size(), '\0');
  uint64_t done = 0;
  ASSERT_EQ(0, kvfs_read(vp_, 0, got.data(), got.size(), &done));
  EXPECT_EQ(Sha256Hex(original), Sha256Hex(got.substr(0, done)));
  // Writes within what it holds.
  const std::string more(std::min<size_t>(original.size(), 5000), 'x');
  EXPECT_EQ(0, kvfs_write(vp_, 0, more.data(), more.size(), 0));
  got.assign(more.size(), '\0');
  ASSERT_EQ(0, kvfs_read(vp_, 0, got.data(), more.size(), &done));
  EXPECT_EQ(more, got.substr(0, done));
  ASSERT_EQ(0, kvfs_sync(h_, 1));
  EXPECT_EQ(before, Free()) << "the open file keeps its clusters";

  ASSERT_EQ(0, kvfs_close(vp_, 1));
  kvfs_put(vp_);
  vp_ = nullptr;
  Unmount();
  ExpectConsistent(img);
  EXPECT_EQ(0u, Listed(img, Parent(path)).count(Leaf(path)));
  if (image == "deleted") {
    EXPECT_EQ(parked, Listed(img, "$Extend/$Deleted"));
  }
  EXPECT_FALSE(InUse(img, record));
  Mount(img, 0);
  EXPECT_EQ(before + clusters, Free());
  Unmount();
}

INSTANTIATE_TEST_SUITE_P(Volumes, RemoveOpenTest, ::testing::Values("rich", "deleted"),
                         [](const testing::TestParamInfo<const char*>& info) {
                           return std::string(info.param) == "rich" ? "WithoutDeletedDirectory" : "WithDeletedDirectory";
                         });

// The power goes after the removal of an open file reached the disk and
// before its last close: the checker's repair leaves a consistent volume
// without the name and with the file's space free.
TEST_F(RemoveFixture, ACutBeforeTheLastCloseIsRepairedByTheChecker) {
  uint64_t free_before = 0;
  const std::string bytes = CutAfter([&] {
    free_before = Free();
    ASSERT_EQ(0, kvfs_namei(h_, "keep.txt", &vp_));
    ASSERT_EQ(0, kvfs_open(vp_, 1));
    const std::string more(20000, 'y');
    ASSERT_EQ(0, kvfs_write(vp_, 0, more.data(), more.size(), 0));
    ASSERT_EQ(0, kvfs_fsync(vp_));
    ASSERT_EQ(0, Remove("keep.txt", false));
    ASSERT_EQ(0, kvfs_fsync_commit(h_));
  });
  ASSERT_FALSE(HasFatalFailure());
  qm::blockdev::MemoryDevice media(bytes.size());
  ASSERT_EQ(0, media.Write(0, bytes.data(), bytes.size()));
  kvfs_host host = kshim_test::HostFor(&media);
  std::string lines;
  // Nothing was parked: the repair alone frees what the open file held.
  Check(host, 'y', &lines);
  std::string verdict;
  EXPECT_EQ(0, Check(host, 'n', &verdict)) << lines << verdict;
  ASSERT_EQ(0, kvfs_mount_host(&host, "crash", 0, &h_));
  vnode* gone = nullptr;
  EXPECT_EQ(Q_ENOENT, kvfs_namei(h_, "keep.txt", &gone)) << lines;
  EXPECT_GE(Free(), free_before) << lines;
  Unmount();
}

// ---- parking in $Extend\$Deleted ---------------------------------------------------------
//
// Whether a remove parks an open file is the journal's choice (full
// write-ahead logging): ParkTest parks through the parking step itself,
// ParkJournalTest through the remove with the journal at work.

class ParkTest : public RemoveFixture {
 protected:
  // Parks the open file `name` of the root as the remove would.
  int Park(const std::string& name) {
    vnode* dvp = nullptr;
    int err = kvfs_namei(h_, "", &dvp);
    if (err != 0) return err;
    err = kshim_guard(Q_EIO, [&]() -> int {
      ntfs_inode* dir_ni = NTFS_I(dvp);
      ntfs_inode* ni = NTFS_I(vp_);
      std::vector<ntfschar> uname(name.begin(), name.end());
      int token = 0;
      int e = ntfs_dirty_enter(ni->vol, &token);
      if (e != 0) return e;
      lck_rw_lock_exclusive(dir_ni->lock);
      lck_rw_lock_exclusive(ni->lock);
      e = ntfs_f3_park(dir_ni, ni, uname.data(), static_cast<uint32_t>(uname.size()), FILE_NAME_POSIX);
      lck_rw_unlock_exclusive(ni->lock);
      lck_rw_unlock_exclusive(dir_ni->lock);
      ntfs_dirty_exit(ni->vol, token);
      return e;
    });
    kvfs_put(dvp);
    return err;
  }
  // The last close of the parked file vp_ (record `record`) takes it out of
  // $Deleted, which holds `parked` again, and frees it; after the unmount
  // the volume is consistent.
  void CloseParked(const std::string& img, const std::set<std::string>& parked, uint64_t record) {
    const int32_t unparks = ntfs_stats[NTFS_STAT_f3_unparks];
    ASSERT_EQ(0, kvfs_close(vp_, 1));
    kvfs_put(vp_);
    vp_ = nullptr;
    EXPECT_EQ(unparks + 1, ntfs_stats[NTFS_STAT_f3_unparks]);
    Unmount();
    ExpectConsistent(img);
    EXPECT_EQ(parked, Listed(img, "$Extend/$Deleted"));
    EXPECT_FALSE(InUse(img, record));
  }
  // The names $Deleted holds that the volume did not hold before.
  static std::set<std::string> NewlyParked(const std::string& img, const std::set<std::string>& before) {
    std::set<std::string> now = Listed(img, "$Extend/$Deleted");
    for (const auto& n : before) now.erase(n);
    return now;
  }
};

// Parked under its 24-digit name while open, readable there; the last close
// takes the name out of $Deleted and frees the file.
TEST_F(ParkTest, AParkedFileIsFreedAtItsLastClose) {
  TempDir tmp;
  const std::string img = ScratchImage("deleted", tmp);
  const std::set<std::string> parked = Listed(img, "$Extend/$Deleted");
  Mount(img, 1);
  ASSERT_EQ(0, kvfs_namei(h_, "keep.txt", &vp_));
  ASSERT_EQ(0, kvfs_open(vp_, 1));
  const uint64_t record = RecordOf("keep.txt");
  const std::string more(9000, 'p');  // non-resident: clusters to free
  ASSERT_EQ(0, kvfs_write(vp_, 0, more.data(), more.size(), 0));
  const int32_t parks = ntfs_stats[NTFS_STAT_f3_parks];
  ASSERT_EQ(0, Park("keep.txt"));
  EXPECT_EQ(parks + 1, ntfs_stats[NTFS_STAT_f3_parks]);
  vnode* gone = nullptr;
  EXPECT_EQ(Q_ENOENT, kvfs_namei(h_, "keep.txt", &gone));
  std::string got(more.size(), '\0');
  uint64_t done = 0;
  ASSERT_EQ(0, kvfs_read(vp_, 0, got.data(), got.size(), &done));
  EXPECT_EQ(more, got.substr(0, done));
  ASSERT_EQ(0, kvfs_fsync_commit(h_));
  const std::set<std::string> added = NewlyParked(img, parked);
  ASSERT_EQ(1u, added.size());
  const std::string entry = *added.begin();
  EXPECT_EQ(24u, entry.size());
  EXPECT_EQ(entry.find_first_not_of("0123456789ABCDEF"), std::string::npos) << entry;
  EXPECT_EQ(record, std::stoull(entry.substr(4, 12), nullptr, 16)) << entry;
  EXPECT_EQ(0u, Listed(img, "").count("keep.txt"));
  CloseParked(img, parked, record);
}

// The power goes while a parked file is still open: it is a valid file in
// $Deleted, and the checker's clean-up frees it.
TEST_F(ParkTest, ACutBeforeTheLastCloseLeavesAParkedFileTheCheckerFrees) {
  TempDir tmp;
  const std::string cut_img = tmp.Join("cut.img");
  uint64_t record = 0;
  std::ofstream(cut_img, std::ios::binary) << CutAfter([&] {
    record = RecordOf("keep.txt");
    ASSERT_EQ(0, kvfs_namei(h_, "keep.txt", &vp_));
    ASSERT_EQ(0, kvfs_open(vp_, 1));
    const std::string more(20000, 'y');
    ASSERT_EQ(0, kvfs_write(vp_, 0, more.data(), more.size(), 0));
    ASSERT_EQ(0, Park("keep.txt"));
    ASSERT_EQ(0, kvfs_fsync_commit(h_));
  });
  ASSERT_FALSE(HasFatalFailure());
  const std::set<std::string> before = Listed(qm::testing::FixturePath("deleted"), "$Extend/$Deleted");
  const std::set<std::string> added = NewlyParked(cut_img, before);
  ASSERT_EQ(1u, added.size()) << "parked on the disk";

  // The clean-up leaves a dirty volume to the repair, and runs after it.
  auto repair = RunCommand({FSCK_QUILLMERE_BIN, "-y", cut_img});
  auto cleanup = RunCommand({FSCK_QUILLMERE_BIN, "-D", cut_img});
  const std::string lines = repair.out + repair.err + cleanup.out + cleanup.err;
  EXPECT_EQ(0, cleanup.exit_code) << lines;
  EXPECT_EQ(0u, Listed(cut_img, "$Extend/$Deleted").count(*added.begin())) << lines;
  EXPECT_FALSE(InUse(cut_img, record)) << lines;
  ExpectConsistent(cut_img);
}

// The sequence number ntfs-3g's ntfsinfo finds in record `mft_no`.
uint64_t SequenceOf(const std::string& img, uint64_t mft_no) {
  auto info = RunCommand({"ntfsinfo", "-f", "-i", std::to_string(mft_no), img});
  const size_t at = info.out.find("MFT Record Seq. Numb.:");
  EXPECT_NE(std::string::npos, at) << info.out << info.err;
  return at == std::string::npos ? 0 : std::stoull(info.out.substr(at + 22));
}

// The remove parks an open file itself: the journal runs at its default
// level over the log that the mount's preparation left clean.
class ParkJournalTest : public ParkTest {
 protected:
  void SetUp() override {
    ParkTest::SetUp();
    unsetenv("KVFS_NO_LOG_PREPARE");
    ASSERT_EQ(0, kvfs_driver_start());
    journal_ = Tunable("journal");
    SetTunable("journal", 2047);
  }
  void TearDown() override {
    ParkTest::TearDown();
    SetTunable("journal", journal_);
  }
  // Closes the parked files, unmounts, and checks the volume consistent with
  // $Deleted holding again just what it held before (`parked`).
  void CloseUnmountAndCheck(const std::vector<vnode*>& open, const std::string& img,
                            const std::set<std::string>& parked) {
    for (vnode* vp : open) {
      ASSERT_EQ(0, kvfs_close(vp, 1));
      kvfs_put(vp);
    }
    Unmount();
    ExpectConsistent(img);
    EXPECT_EQ(parked, Listed(img, "$Extend/$Deleted"));
  }
  // Creates "parked<i>" in the root, writes its name into it and removes it
  // while open (the vnode kept open in *open): the file is parked.
  void CreateAndPark(vnode* root, int i, std::vector<vnode*>* open) {
    const std::string name = "parked" + std::to_string(i);
    vnode* vp = nullptr;
    ASSERT_EQ(0, kvfs_create(root, name.c_str(), 0644, &vp)) << name;
    open->push_back(vp);
    ASSERT_EQ(0, kvfs_open(vp, 1));
    ASSERT_EQ(0, kvfs_write(vp, 0, name.data(), name.size(), 0));
    ASSERT_EQ(0, Remove(name, false)) << name;
  }
  // Opens `name` of the root, writes `bytes` into it and removes it while
  // open: the file is parked (its name gone, a name of its own in $Deleted)
  // and no free the log cannot describe was done.
  void RemoveOpen(const std::string& name, const std::string& bytes) {
    ASSERT_EQ(0, kvfs_namei(h_, name.c_str(), &vp_));
    ASSERT_EQ(0, kvfs_open(vp_, 1));
    ASSERT_EQ(0, kvfs_write(vp_, 0, bytes.data(), bytes.size(), 0));
    const int32_t parks = ntfs_stats[NTFS_STAT_f3_parks], risks = ntfs_stats[NTFS_STAT_journal_free_risks];
    ASSERT_EQ(0, Remove(name, false));
    EXPECT_EQ(parks + 1, ntfs_stats[NTFS_STAT_f3_parks]) << "parked by the remove";
    EXPECT_EQ(risks, ntfs_stats[NTFS_STAT_journal_free_risks]) << "a parked file is a linked file";
    vnode* gone = nullptr;
    EXPECT_EQ(Q_ENOENT, kvfs_namei(h_, name.c_str(), &gone));
  }
  // Waits for the idle timer to write everything home and checkpoint the
  // log (under write-ahead a sync may send blocks home as their logged
  // versions; the settle leaves the newest on the disk).
  static void Settle() {
    const int32_t settles = ntfs_stats[NTFS_STAT_journal_wal_idle_ckpts];
    for (int i = 0; i < 2000 && ntfs_stats[NTFS_STAT_journal_wal_idle_ckpts] == settles; i++) usleep(10000);
    ASSERT_GT(ntfs_stats[NTFS_STAT_journal_wal_idle_ckpts], settles) << "no idle settle";
  }
  int64_t journal_ = 2047;
};

// While open the file lives in $Deleted under the 24 hexadecimal digits of
// its reference and a hash, reads and writes through its handle, and holds
// its space; the last close takes the name out and frees the record and the
// clusters.  Judged by ntfs-3g's tools while mounted and by the checker
// after.
TEST_F(ParkJournalTest, AFileRemovedWhileOpenWaitsInDeletedUntilItsLastClose) {
  TempDir tmp;
  const std::string img = ScratchImage("deleted", tmp);
  const std::set<std::string> parked = Listed(img, "$Extend/$Deleted");
  const uint64_t owned = OwnedClusters(img, "keep.txt");
  Mount(img, 1);
  const uint64_t record = RecordOf("keep.txt");
  const uint64_t free_before = Free();
  std::string bytes(9000, '\0');  // non-resident
  for (size_t i = 0; i < bytes.size(); i++) bytes[i] = static_cast<char>('a' + i * 7 % 26);
  RemoveOpen("keep.txt", bytes);
  std::string got(bytes.size(), '\0');
  uint64_t done = 0;
  ASSERT_EQ(0, kvfs_read(vp_, 0, got.data(), got.size(), &done));
  EXPECT_EQ(Sha256Hex(bytes), Sha256Hex(got.substr(0, done)));
  const std::string more(3000, 'q');
  ASSERT_EQ(0, kvfs_write(vp_, bytes.size(), more.data(), more.size(), 0));
  // What the journal logged goes home, so that ntfs-3g sees it.
  Settle();

  const std::set<std::string> added = NewlyParked(img, parked);
  ASSERT_EQ(1u, added.size());
  const std::string entry = *added.begin();
  ASSERT_EQ(24u, entry.size());
  EXPECT_EQ(std::string::npos, entry.find_first_not_of("0123456789ABCDEF")) << entry;
  EXPECT_EQ(SequenceOf(img, record), std::stoull(entry.substr(0, 4), nullptr, 16)) << entry;
  EXPECT_EQ(record, std::stoull(entry.substr(4, 12), nullptr, 16)) << entry;
  EXPECT_EQ(0u, Listed(img, "").count("keep.txt"));
  auto cat = RunCommand({"ntfscat", "-f", img, "$Extend/$Deleted/" + entry});
  EXPECT_EQ(Sha256Hex(bytes + more), Sha256Hex(cat.out)) << "the parked name reaches the file's bytes";
  EXPECT_LT(Free(), free_before) << "the open file holds its clusters";
  CloseParked(img, parked, record);
  Mount(img, 0);
  EXPECT_EQ(free_before + owned, Free());
  Unmount();
}

// The diagnostic ring follows the $Extend\$Deleted index once enough open
// files are parked for it to need index blocks: each sync of those blocks
// leaves its answer, the blocks' kind and the home mark (48), and a block
// that a page-out sent home leaves the table with its commit LSN (50).
TEST_F(ParkJournalTest, TheRingFollowsTheSyncsOfTheDeletedIndex) {
  TempDir tmp;
  const std::string img = ScratchImage("deleted", tmp);
  const std::set<std::string> parked = Listed(img, "$Extend/$Deleted");
  Mount(img, 1);
  ASSERT_EQ(0, kvfs_jdiag_set(1));
  vnode* root = nullptr;
  ASSERT_EQ(0, kvfs_namei(h_, "", &root));
  std::vector<vnode*> open;
  for (int i = 0; i < 16; i++) ASSERT_NO_FATAL_FAILURE(CreateAndPark(root, i, &open));
  kvfs_put(root);
  Settle();
  const uint64_t deleted = NTFS_MP(h_->mp)->deleted_ni->mft_no;
  uint32_t head = 0;
  const jdiag_event_rec* ring = jdiag_snapshot(&head);
  ASSERT_NE(nullptr, ring);
  int syncs = 0, homed_syncs = 0, removed = 0;
  for (uint32_t n = 0; n < head && n < JDIAG_SLOTS; n++) {
    const jdiag_event_rec& e = ring[n];
    if (e.kind == 50 && e.a >> 24 == deleted) {
      removed++;
      EXPECT_NE(0u, e.b) << "the block's commit LSN, event " << n;
      EXPECT_NE(0u, e.value) << "the page-out's LSN, event " << n;
      continue;
    }
    if (e.kind != 48 || e.a >> 24 != deleted) continue;
    syncs++;
    EXPECT_NE(0u, e.b >> 16 & 0xFFFFFF) << "the index's data size, event " << n;
    EXPECT_EQ(0u, e.b & 0xFF) << "the sync's answer, event " << n;
    EXPECT_EQ(256u, e.b & 256) << "index blocks are multi-sector records, event " << n;
    if ((e.b & 512) != 0) homed_syncs++;
  }
  EXPECT_GT(syncs, 0) << "no sync of the index marked";
  EXPECT_GT(homed_syncs, 0) << "no sync with a home mark";
  EXPECT_GT(removed, 0) << "no block of the index sent home by a page-out";
  kvfs_jdiag_set(0);
  CloseUnmountAndCheck(open, img, parked);
}

// The ring follows the $Extend\$Deleted index and no other inode: every
// page of it given back after a change (51: valid, dirty or marked dirty,
// with the index's size then) names its vnode and record, while the pages of
// the root's index, changed as much, leave nothing.
TEST_F(ParkJournalTest, TheRingFollowsThePagesOfTheDeletedIndexOnly) {
  TempDir tmp;
  const std::string img = ScratchImage("deleted", tmp);
  const std::set<std::string> parked = Listed(img, "$Extend/$Deleted");
  Mount(img, 1);
  ntfs_volume* vol = NTFS_MP(h_->mp);
  ASSERT_EQ(0, kvfs_jdiag_set(1));
  vnode* root = nullptr;
  ASSERT_EQ(0, kvfs_namei(h_, "", &root));
  std::vector<vnode*> open;
  for (int i = 0; i < 16; i++) ASSERT_NO_FATAL_FAILURE(CreateAndPark(root, i, &open));
  for (int i = 0; i < 40; i++) {
    vnode* vp = nullptr;
    ASSERT_EQ(0, kvfs_create(root, ("a-name-long-enough-for-index-blocks-" + std::to_string(i)).c_str(), 0644, &vp));
    kvfs_put(vp);
  }
  kvfs_put(root);
  ntfs_inode* idx = nullptr;
  ASSERT_EQ(0, ntfs_index_inode_get(vol->deleted_ni, NTFS_I30, NTFS_I30_LEN, false, &idx));
  const uint32_t vn32 = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(idx->vn));
  const uint64_t deleted = vol->deleted_ni->mft_no;
  const uint64_t size = static_cast<uint64_t>(ntfs_inode_sizes_get(idx).data);
  ASSERT_GT(size, 0u) << "the index has blocks";
  uint32_t head = 0;
  const jdiag_event_rec* ring = jdiag_snapshot(&head);
  ASSERT_NE(nullptr, ring);
  int changed = 0;
  for (uint32_t n = 0; n < head && n < JDIAG_SLOTS; n++) {
    const jdiag_event_rec& e = ring[n];
    if (e.kind != '3') continue;
    EXPECT_EQ(vn32, e.value) << "only the index's pages, event " << n;
    EXPECT_EQ(deleted, e.a >> 24) << "event " << n;
    EXPECT_LE(e.b >> 16 & 0xFFFFFF, size) << "the index's size then, event " << n;
    if ((e.b & 6) != 0) changed++;
  }
  EXPECT_GT(changed, 0) << "no changed page of the index given back";
  kvfs_jdiag_set(0);
  vnode_put(idx->vn);
  CloseUnmountAndCheck(open, img, parked);
}

// Under write-ahead the ring follows the $Extend\$Deleted index's blocks and
// page-outs, each event naming the index's vnode, record and page:
// - a new block ('5') lies inside the index's data size, each block once;
// - every page-out leaves '7' with its flags, and one past the end is marked
//   refused;
// - a waited page-out of a page changed since the last commit writes its
//   logged shadow ('*'), one of logged pages their newest content ('+'); with
//   nothing unlogged the page-out is marked once ('+' with 0x100);
// - an asynchronous page-out of an unlogged page leaves it dirty (',').
TEST_F(ParkJournalTest, TheRingFollowsTheBlocksAndPageOutsOfTheDeletedIndex) {
  struct Period {
    int64_t before = Tunable("journal_period_ms");
    ~Period() { SetTunable("journal_period_ms", before); }
  } period;
  SetTunable("journal_period_ms", 600000);  // commits only when asked for
  TempDir tmp;
  const std::string img = ScratchImage("deleted", tmp);
  const std::set<std::string> parked = Listed(img, "$Extend/$Deleted");
  Mount(img, 1);
  ntfs_volume* vol = NTFS_MP(h_->mp);
  ASSERT_EQ(0, kvfs_jdiag_set(1));
  vnode* root = nullptr;
  ASSERT_EQ(0, kvfs_namei(h_, "", &root));
  std::vector<vnode*> open;
  auto park = [&](int i) { CreateAndPark(root, i, &open); };
  auto commit = [&] {
    const uint64_t ticket = j_commit_ticket(vol);
    j_request_commit(vol, 0);
    ASSERT_EQ(0, j_wait_logged(vol, ticket));
  };
  constexpr int kParked = 160;  // index blocks over more than one page
  for (int i = 0; i < kParked; i++) ASSERT_NO_FATAL_FAILURE(park(i));
  ntfs_inode* idx = nullptr;
  ASSERT_EQ(0, ntfs_index_inode_get(vol->deleted_ni, NTFS_I30, NTFS_I30_LEN, false, &idx));
  const uint32_t vn32 = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(idx->vn));
  // The events of the index since event `from`, kind by kind.
  uint32_t head = 0;
  auto events = [&](uint32_t from) {
    std::map<uint32_t, std::vector<jdiag_event_rec>> by_kind;
    const jdiag_event_rec* ring = jdiag_snapshot(&head);
    for (uint32_t n = from; n < head && n < JDIAG_SLOTS; n++) {
      const jdiag_event_rec& e = ring[n];
      if (e.value != vn32 || e.a >> 24 != vol->deleted_ni->mft_no) continue;
      by_kind[e.kind].push_back(e);
    }
    return by_kind;
  };
  auto page = [](const jdiag_event_rec& e) { return e.a & 0xFFFFFF; };
  auto word = [](const jdiag_event_rec& e) { return e.b & 0xFFFF; };
  auto data_size = [](const jdiag_event_rec& e) { return e.b >> 16 & 0xFFFFFF; };

  auto seen = events(0);
  ASSERT_FALSE(seen['5'].empty()) << "no block of the index allocated";
  std::set<uint64_t> blocks;
  for (const jdiag_event_rec& e : seen['5']) {
    EXPECT_LT(page(e) << JDIAG_PAGE_SHIFT, data_size(e)) << "the block lies inside the index";
    EXPECT_EQ(0u, word(e) & ~uint64_t{3}) << "bitmap grew | root moved";
    EXPECT_TRUE(blocks.insert(page(e)).second) << "a block allocated twice: " << page(e);
  }
  const int64_t size = ubc_getsize(idx->vn);
  const int pages = static_cast<int>((size + PAGE_MASK) >> PAGE_SHIFT);
  ASSERT_GE(pages, 2) << "the index fills more than one page";
  // A page-out of every page of the index, as the pager sends it.
  auto pageout = [&](int flags, off_t at) {
    upl_t upl = nullptr;
    upl_page_info_t* pl = nullptr;
    const int len = pages * static_cast<int>(PAGE_SIZE);
    EXPECT_EQ(0, kshim_guard(Q_EIO, [&] { return ubc_create_upl(idx->vn, 0, len, &upl, &pl, UPL_SET_LITE); }));
    for (int i = 0; i < pages; i++) EXPECT_TRUE(upl_valid_page(pl, i)) << "page " << i << " not in the cache";
    return kshim_guard(Q_EIO, [&] { return VNOP_PAGEOUT(idx->vn, upl, 0, at, len, flags, vfs_context_current()); });
  };

  // Everything logged; one more park changes a page of the index after it.
  ASSERT_NO_FATAL_FAILURE(commit());
  ASSERT_NO_FATAL_FAILURE(park(kParked));
  uint32_t mark = head;
  const int32_t shadows = ntfs_stats[NTFS_STAT_journal_wal_pg_shadows];
  ASSERT_EQ(0, pageout(UPL_IOSYNC, 0));
  seen = events(mark);
  ASSERT_FALSE(seen['*'].empty()) << "no shadow written";
  EXPECT_FALSE(seen['+'].empty()) << "no logged page written beside it";
  EXPECT_EQ(static_cast<int32_t>(seen['*'].size()), ntfs_stats[NTFS_STAT_journal_wal_pg_shadows] - shadows);
  std::set<uint64_t> written;
  for (uint32_t kind : {uint32_t{'*'}, uint32_t{'+'}}) {
    for (const jdiag_event_rec& e : seen[kind]) {
      EXPECT_EQ(0u, word(e)) << "the write's answer, kind " << static_cast<char>(kind);
      EXPECT_EQ(0u, (page(e) << JDIAG_PAGE_SHIFT) % PAGE_SIZE) << "a page of the cache: " << page(e);
      written.insert(page(e));
    }
  }
  EXPECT_EQ(static_cast<size_t>(pages), written.size()) << "each page marked once";
  EXPECT_EQ(static_cast<size_t>(pages), seen['*'].size() + seen['+'].size());
  ASSERT_EQ(1u, seen['7'].size());
  EXPECT_EQ(0u, page(seen['7'][0]));
  EXPECT_EQ(uint64_t{UPL_IOSYNC}, word(seen['7'][0])) << "the request's flags, not refused";
  EXPECT_TRUE(vnode_hasdirtyblks(idx->vn)) << "the page that went as its shadow stays dirty";

  // Its newest content is still unlogged: a page-out that does not wait
  // leaves the pages dirty.
  mark = head;
  ASSERT_EQ(0, pageout(0, 0));
  seen = events(mark);
  ASSERT_EQ(1u, seen[','].size()) << "no deferral marked";
  EXPECT_EQ(0u, page(seen[','][0]));
  EXPECT_EQ(0u, word(seen[','][0])) << "answered 0, not waited";
  EXPECT_TRUE(seen['*'].empty() && seen['+'].empty()) << "nothing written";

  // Once logged, a waited page-out writes the newest content, marked once.
  ASSERT_NO_FATAL_FAILURE(commit());
  mark = head;
  ASSERT_EQ(0, ubc_msync(idx->vn, 0, size, nullptr, UBC_PUSHDIRTY | UBC_SYNC));
  seen = events(mark);
  EXPECT_TRUE(seen['*'].empty());
  ASSERT_FALSE(seen['+'].empty()) << "no page-out with nothing unlogged marked";
  for (const jdiag_event_rec& e : seen['+']) EXPECT_EQ(0x100u, word(e));

  // A page-out past the index's end is refused and marked so.
  mark = head;
  const off_t past = static_cast<off_t>(pages) * PAGE_SIZE;
  EXPECT_EQ(Q_EINVAL, pageout(UPL_IOSYNC, past));
  seen = events(mark);
  ASSERT_EQ(1u, seen['7'].size());
  EXPECT_EQ(static_cast<uint64_t>(past) >> JDIAG_PAGE_SHIFT, page(seen['7'][0]));
  EXPECT_EQ(0x100u | UPL_IOSYNC, word(seen['7'][0])) << "refused";

  kvfs_jdiag_set(0);
  vnode_put(idx->vn);
  kvfs_put(root);
  CloseUnmountAndCheck(open, img, parked);
}

// A cut of the power after the remove and before the last close.  Cut once
// the volume settled (the parked name home, the log clean), the file is a
// valid file in $Deleted that the checker's clean-up frees; cut while the
// remove is only in the log, the checker's replay brings the parked name
// back and frees it in the same run.  Either way the volume is consistent.
struct ParkCut {
  const char* name;
  int64_t journal;
  bool settled;      // cut after an idle settle, else right after the commit
  const char* mode;  // the checker's run after the cut
};

class ParkCutTest : public ParkJournalTest, public ::testing::WithParamInterface<ParkCut> {};

TEST_P(ParkCutTest, TheCheckerFreesTheParkedFile) {
  const ParkCut& c = GetParam();
  SetTunable("journal", c.journal);
  TempDir tmp;
  const std::string cut_img = tmp.Join("cut.img");
  uint64_t record = 0;
  std::ofstream(cut_img, std::ios::binary) << CutAfter([&] {
    record = RecordOf("keep.txt");
    RemoveOpen("keep.txt", std::string(20000, 'y'));
    ASSERT_EQ(0, kvfs_fsync_commit(h_));
    if (c.settled) Settle();
  });
  ASSERT_FALSE(HasFatalFailure());
  const std::set<std::string> before = Listed(qm::testing::FixturePath("deleted"), "$Extend/$Deleted");
  if (c.settled) {
    EXPECT_EQ(1u, NewlyParked(cut_img, before).size()) << "parked on the disk";
    EXPECT_TRUE(InUse(cut_img, record));
  }
  auto run = RunCommand({FSCK_QUILLMERE_BIN, c.mode, cut_img});
  const std::string lines = run.out + run.err;
  EXPECT_EQ(0, run.exit_code) << lines;
  // The clean-up also frees what the fixture parked with no other name.
  for (const std::string& name : Listed(cut_img, "$Extend/$Deleted")) {
    EXPECT_EQ(1u, before.count(name)) << name << " left\n" << lines;
  }
  EXPECT_FALSE(InUse(cut_img, record)) << lines;
  ExpectConsistent(cut_img);
}

// 0x39F: the log written with barriers instead of FUA, no fuzzy checkpoints.
INSTANTIATE_TEST_SUITE_P(Levels, ParkCutTest,
                         ::testing::Values(ParkCut{"SettledThenCleanedUp", 2047, true, "-D"},
                                           ParkCut{"SettledThenCleanedUpWithBarriers", 0x39F, true, "-D"},
                                           ParkCut{"LoggedThenReplayed", 2047, false, "-R"},
                                           ParkCut{"LoggedThenReplayedWithBarriers", 0x39F, false, "-R"}),
                         [](const testing::TestParamInfo<ParkCut>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace driver_remove_test
