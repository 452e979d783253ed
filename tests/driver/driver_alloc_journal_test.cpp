// Allocation and freeing under the journal at its default level (full
// write-ahead logging) on read-write mounts of formatted volumes.
//
// Allocations cut by a power loss.  One allocation runs over a crash device,
// followed by the module's fsync and an unmount; a first run without a cut
// counts its device writes, and then the power is cut at each write of the
// allocation, its commit and the unmount (every write before it kept), and
// at some of them torn at sector boundaries.  Each image is judged as the
// user would meet it after a replay:
//
//   1. the checker replays the log (fsck -R) and then finds the volume
//      consistent without a repair (fsck -n -f): both bitmaps match the
//      records, no cluster is lost or given twice;
//   2. the file is as it was before the allocation or as it is after it,
//      never a mix: its size, its bytes and its runs over that size are the
//      ones of the run without a cut, before or after; a cut after the
//      fsync answered gives the state after;
//   3. the free cluster count our driver reads is the one before or after.
//
// The allocations: a file extended by many runs on a volume whose free
// space is single clusters, the same grown until its runs need an
// attribute list, a file created on a volume whose $MFT has no free
// record left, and a hole written into a file whose base record is full.
// The default run takes an even sample of the cuts; every cut
// runs by hand:
//
//   QM_CRASH_SWEEP=1 build/asan/tests/driver/driver_alloc_journal_test
//
// QM_CRASH_CUT=prefix:N (or torn:N) runs that one cut, and QM_CRASH_KEEP=DIR
// keeps each cut's image there.
//
// Frees that neither the fresh-free list nor the deferral queue can hold
// are cleared at once, which the log cannot describe: they set the
// journal's free risk (the dirty bit goes to disk).  A volume that ran out
// of space while its fresh frees were not yet durable commits, waits for
// them and serves the write.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kvfs/kpi/locks.h"
#include "kvfs/kshim_fatal.h"
#include "kvfs/kshim_test_device.h"
#include "kvfs/kshim_testing.h"
#include "kvfs/kvfs_fileops.h"
#include "kvfs/kvfs_host.h"
#include "ntfs/driver/ntfs_attr.h"
#include "ntfs/driver/ntfs_deferred_free.h"
#include "ntfs/driver/ntfs_dirty.h"
#include "ntfs/driver/ntfs_journal.h"
#include "ntfs/driver/ntfs_journal_state.h"
#include "ntfs/driver/ntfs_lcnalloc.h"
#include "ntfs/driver/ntfs_mft.h"
#include "ntfs/driver/ntfs_sysctl.h"
#include "ntfs/driver/ntfs_inode.h"
#include "ntfs/driver/ntfs_runlist.h"
#include "ntfs/driver/ntfs_volume.h"
#include "platform/blockdev/blockdev.h"
#include "platform/blockdev/testing/crash_device.h"
#include "platform/errno/qerrno.h"
#include "tests/driver/kvfs_rw_fixture.h"
#include "tests/support/test_support.h"

namespace {

using qm::blockdev::CrashDevice;
using qm::blockdev::CrashPolicy;
using qm::blockdev::MemoryDevice;
using qm::testing::CrashSweep;
using qm::testing::RunCommand;
using qm::testing::Sha256Hex;
using qm::testing::TempDir;

constexpr uint64_t kVolumeSize = 32ull << 20;
constexpr uint32_t kCluster = 4096;

// Deterministic bytes: differ by seed and position.
std::string Pattern(uint64_t length, uint64_t seed) {
  std::string s(length, '\0');
  for (uint64_t i = 0; i < length; i++) s[i] = static_cast<char>((seed * 151 + i * 13 + (i >> 12)) & 0xFF);
  return s;
}

// ---- the state of a file and of the volume ---------------------------------------------------

struct FileState {
  bool exists = false;
  uint64_t size = 0;
  std::string sha;   // of the bytes
  std::string runs;  // "vcn:lcn+length " over the size
  bool operator==(const FileState& o) const {
    return exists == o.exists && size == o.size && sha == o.sha && runs == o.runs;
  }
};

std::string Describe(const FileState& f) {
  if (!f.exists) return "absent";
  return std::to_string(f.size) + " bytes, sha " + f.sha.substr(0, 12) + ", runs " + f.runs;
}

// The runs of `vp`'s data over its first `size` bytes.
std::string RunsOf(vnode* vp, uint64_t size) {
  ntfs_inode* ni = NTFS_I(vp);
  if (!NIno(ni, NInoNonResident)) return "resident";
  std::string out;
  const VCN end = static_cast<VCN>((size + kCluster - 1) / kCluster);
  lck_rw_lock_shared(ni->rl.lock);
  for (VCN vcn = 0; vcn < end;) {
    int64_t left = 0;
    const LCN lcn = ntfs_attr_vcn_to_lcn_nolock(ni, vcn, false, &left);
    if (lcn < LCN_HOLE || left <= 0) {
      out += std::to_string(vcn) + ":error" + std::to_string(lcn);
      break;
    }
    const int64_t n = std::min<int64_t>(left, end - vcn);
    out += std::to_string(vcn) + ":" + std::to_string(lcn) + "+" + std::to_string(n) + " ";
    vcn += n;
  }
  lck_rw_unlock_shared(ni->rl.lock);
  return out;
}

struct VolumeState {
  bool mounted = false;
  FileState file;
  uint64_t free_clusters = 0;
};

// What our driver, mounted read-only on the image `img`, finds of `path`
// and of the free space.
VolumeState ReadState(const std::string& img, const std::string& path) {
  VolumeState s;
  kvfs* h = nullptr;
  if (kvfs_mount(img.c_str(), 0, &h) != 0) {
    kshim_fatal_test_reset();
    kvfs_host_test_reset();
    return s;
  }
  s.mounted = true;
  uint64_t st[5] = {};
  if (kvfs_statfs(h, st) == 0) s.free_clusters = st[2] * st[0] / kCluster;
  vnode* vp = nullptr;
  if (kvfs_namei(h, path.c_str(), &vp) == 0) {
    kvfs_attr a{};
    s.file.exists = true;
    if (kvfs_getattr(vp, &a) == 0) {
      s.file.size = a.size;
      std::string bytes(a.size, '\0');
      uint64_t done = 0;
      if (!bytes.empty() && (kvfs_read(vp, 0, bytes.data(), bytes.size(), &done) != 0 || done != bytes.size())) {
        bytes = "unreadable";
      }
      s.file.sha = Sha256Hex(bytes);
      s.file.runs = RunsOf(vp, a.size);
    }
    kvfs_put(vp);
  }
  if (kvfs_unmount(h, 0) != 0) {
    kshim_fatal_test_reset();
    kvfs_host_test_reset();
  }
  return s;
}

// Writes the device's bytes into the image file `img`.
void SaveImage(MemoryDevice* media, const std::string& img) {
  std::ofstream out(img, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(media->data()), static_cast<std::streamsize>(kVolumeSize));
}

// ---- the mounted volume, for building a scenario's volume and running its allocation ----------

class Mounted {
 public:
  explicit Mounted(kvfs* h) : h_(h) {}
  kvfs* handle() const { return h_; }
  int64_t mark = 0;  // what a scenario's allocation notes for its check
  ntfs_volume* vol() const { return NTFS_MP(h_->mp); }

  int Create(const std::string& path, const std::string& bytes) {
    vnode* dvp = nullptr;
    vnode* vp = nullptr;
    const size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "" : path.substr(0, slash);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    int e = kvfs_namei(h_, dir.c_str(), &dvp);
    if (e == 0) e = kvfs_create(dvp, name.c_str(), 0644, &vp);
    if (e == 0 && !bytes.empty()) e = kvfs_write(vp, 0, bytes.data(), bytes.size(), 0);
    kvfs_put(vp);
    kvfs_put(dvp);
    return e;
  }
  int Mkdir(const std::string& name) {
    vnode* dvp = nullptr;
    vnode* vp = nullptr;
    int e = kvfs_namei(h_, "", &dvp);
    if (e == 0) e = kvfs_mkdir(dvp, name.c_str(), 0755, &vp);
    kvfs_put(vp);
    kvfs_put(dvp);
    return e;
  }
  int Append(const std::string& path, uint64_t at, const std::string& bytes) {
    vnode* vp = nullptr;
    int e = kvfs_namei(h_, path.c_str(), &vp);
    if (e == 0) e = kvfs_write(vp, at, bytes.data(), bytes.size(), 0);
    kvfs_put(vp);
    return e;
  }
  int Link(const std::string& path, const std::string& name) {
    vnode* vp = nullptr;
    vnode* dvp = nullptr;
    int e = kvfs_namei(h_, path.c_str(), &vp);
    if (e == 0) e = kvfs_namei(h_, "", &dvp);
    if (e == 0) e = kvfs_link(vp, dvp, name.c_str());
    kvfs_put(dvp);
    kvfs_put(vp);
    return e;
  }
  // The bytes free in the base record of `path`'s file.
  int RecordFree(const std::string& path, uint32_t* free) {
    vnode* vp = nullptr;
    int e = kvfs_namei(h_, path.c_str(), &vp);
    if (e != 0) return e;
    ntfs_inode* ni = NTFS_I(vp);
    ntfs_mft_record* m = nullptr;
    lck_rw_lock_shared(ni->lock);
    e = ntfs_mft_record_map(ni, &m);
    if (e == 0) {
      *free = m->bytes_allocated - m->bytes_in_use;
      ntfs_mft_record_unmap(ni);
    }
    lck_rw_unlock_shared(ni->lock);
    kvfs_put(vp);
    return e;
  }
  int Remove(const std::string& path) {
    vnode* dvp = nullptr;
    const size_t slash = path.rfind('/');
    int e = kvfs_namei(h_, path.substr(0, slash).c_str(), &dvp);
    if (e == 0) e = kvfs_remove(dvp, path.substr(slash + 1).c_str());
    kvfs_put(dvp);
    return e;
  }
  // Writes a file in pieces of 64 KiB until the volume is full.
  void FillUp(const std::string& path) {
    vnode* dvp = nullptr;
    vnode* vp = nullptr;
    ASSERT_EQ(0, kvfs_namei(h_, "", &dvp));
    ASSERT_EQ(0, kvfs_create(dvp, path.c_str(), 0644, &vp));
    const std::string piece = Pattern(64 << 10, 9);
    uint64_t at = 0;
    for (uint32_t size = 64 << 10; size >= kCluster;) {
      const int e = kvfs_write(vp, at, piece.data(), size, 0);
      if (e == 0) {
        at += size;
      } else {
        ASSERT_EQ(Q_ENOSPC, e);
        size /= 2;
      }
    }
    kvfs_put(vp);
    kvfs_put(dvp);
  }

 private:
  kvfs* h_;
};

// ---- scenarios -------------------------------------------------------------------------------

struct Scenario {
  const char* name;
  const char* path;  // the file the allocation changes
  // Builds the volume the allocation starts from.
  std::function<void(Mounted&)> build;
  // The allocation (the fsync and the unmount follow): 0 or an errno.
  std::function<int(Mounted&)> run;
  // Checked on the run without a cut: the allocation did what the scenario
  // is about.
  std::function<void(Mounted&)> expect;
};

constexpr uint64_t kVictimSize = 40 << 10;

// A file of 40 KiB, then single free clusters: 1-cluster files fill the
// volume after it (and the rest of the volume a file of its own), and every
// other one goes.
void BuildFragmented(Mounted& m, int holes) {
  ASSERT_EQ(0, m.Create("victim", Pattern(kVictimSize, 1)));
  ASSERT_EQ(0, m.Mkdir("holes"));
  for (int i = 0; i < 2 * holes; i++) {
    ASSERT_EQ(0, m.Create("holes/h" + std::to_string(i), Pattern(kCluster, 100 + i))) << i;
  }
  m.FillUp("filler");
  for (int i = 0; i < 2 * holes; i += 2) ASSERT_EQ(0, m.Remove("holes/h" + std::to_string(i))) << i;
}

// The appended victim has at least `runs` runs, and an attribute list or
// not.
void ExpectVictimRuns(Mounted& m, uint32_t runs, bool attribute_list) {
  vnode* vp = nullptr;
  ASSERT_EQ(0, kvfs_namei(m.handle(), "victim", &vp));
  kvfs_attr a{};
  EXPECT_EQ(0, kvfs_getattr(vp, &a));
  const std::string list = RunsOf(vp, a.size);
  EXPECT_GE(static_cast<uint32_t>(std::count(list.begin(), list.end(), ' ')), runs) << list;
  EXPECT_EQ(attribute_list, NIno(NTFS_I(vp), NInoAttrList)) << "whether the runs need an attribute list";
  kvfs_put(vp);
}

// Names for `path` (links in the root) until its base record keeps `left`
// bytes free: a $FILE_NAME record takes 90 bytes and two per character,
// rounded up to 8.
void FillWithNames(Mounted& m, const std::string& path, uint32_t left) {
  for (int i = 0;; i++) {
    uint32_t free = 0;
    ASSERT_EQ(0, m.RecordFree(path, &free));
    ASSERT_GE(free, left);
    const uint32_t rest = free - left;
    if (rest == 0) break;
    ASSERT_GE(rest, 96u) << "no name fills the rest";
    // A long name while one more still fits after it, else the last one.
    const uint32_t chars = rest >= 496 + 96 ? 200 : (rest - 90) / 2;
    ASSERT_EQ(0, m.Link(path, std::to_string(i) + "-" + std::string(chars - 1 - std::to_string(i).size(), 'n')));
  }
}

const Scenario kScenarios[] = {
    {"ManyRuns", "victim",
     [](Mounted& m) { BuildFragmented(m, 120); },
     [](Mounted& m) { return m.Append("victim", kVictimSize, Pattern(48 * kCluster, 2)); },
     [](Mounted& m) { ExpectVictimRuns(m, 40, false); }},
    {"AttributeList", "victim",
     [](Mounted& m) { BuildFragmented(m, 420); },
     [](Mounted& m) { return m.Append("victim", kVictimSize, Pattern(400 * kCluster, 3)); },
     [](Mounted& m) { ExpectVictimRuns(m, 300, true); }},
    {"MftGrowth", "grown",
     [](Mounted& m) {
       // Files until a create had to grow $MFT: the records still free then
       // are the ones files never get.  Then files until only those are
       // free again, so that the next create grows $MFT.
       ASSERT_EQ(0, m.Mkdir("files"));
       const int64_t records = m.vol()->nr_mft_records;
       int64_t unusable = -1;
       for (int i = 0;; i++) {
         ASSERT_LT(i, 20000);
         const int64_t free_before = m.vol()->nr_free_mft_records;
         if (unusable >= 0 && free_before <= unusable) break;
         ASSERT_EQ(0, m.Create("files/f" + std::to_string(i), ""));
         if (unusable < 0 && m.vol()->nr_mft_records != records) unusable = free_before;
       }
     },
     [](Mounted& m) {
       m.mark = m.vol()->nr_mft_records;
       return m.Create("grown", Pattern(6000, 4));
     },
     [](Mounted& m) { EXPECT_GT(m.vol()->nr_mft_records, m.mark) << "$MFT should have grown"; }},
    // A write past the end of a file whose base record is full of names
    // and has no attribute list: the hole makes the data sparse, and the
    // longer header needs the list and the names moved out.  The hole's and
    // the new cluster's runs take the record's last 8 bytes first.
    {"SparseInAFullRecord", "victim",
     [](Mounted& m) {
       ASSERT_EQ(0, m.Create("victim", Pattern(kVictimSize, 1)));
       FillWithNames(m, "victim", 8);
     },
     [](Mounted& m) { return m.Append("victim", kVictimSize + (1 << 20), Pattern(kCluster, 5)); },
     [](Mounted& m) {
       vnode* vp = nullptr;
       ASSERT_EQ(0, kvfs_namei(m.handle(), "victim", &vp));
       EXPECT_TRUE(NIno(NTFS_I(vp), NInoSparse)) << "the data should be sparse";
       EXPECT_TRUE(NIno(NTFS_I(vp), NInoAttrList)) << "the record needed an attribute list";
       kvfs_put(vp);
     }},
};

// ---- cuts ------------------------------------------------------------------------------------

struct Cut {
  uint64_t at;  // the write, from 1 since the device was made
  bool torn;
  std::string Describe() const { return std::string(torn ? "torn:" : "prefix:") + std::to_string(at); }
};

// `count` numbers spread evenly over [first, last] (all when there are no more).
std::vector<uint64_t> Spread(uint64_t first, uint64_t last, uint64_t count) {
  std::vector<uint64_t> out;
  if (last < first) return out;
  const uint64_t n = last - first + 1;
  for (uint64_t i = 0; i < std::min(n, count); i++) out.push_back(first + (n <= count ? i : (n - 1) * (2 * i + 1) / (2 * count)));
  return out;
}

class AllocCrashTest : public KvfsJournalFixture, public ::testing::WithParamInterface<Scenario> {
 protected:
  void SetUp() override {
    KvfsJournalFixture::SetUp();
    base_ = std::make_unique<MemoryDevice>(kVolumeSize);
    kvfs_host host = kshim_test::HostFor(base_.get());
    ASSERT_EQ(0, kvfs_format_host(&host, "Crash", kCluster, 0));
    ASSERT_EQ(0, kvfs_mount_host(&host, "base", 1, &h_));
    {
      Mounted m(h_);
      GetParam().build(m);
    }
    ASSERT_EQ(0, kvfs_fsync_commit(h_));
    ASSERT_EQ(0, kvfs_unmount(h_, 0));
    h_ = nullptr;
    std::string lines;
    ASSERT_EQ(0, Check(host, 'n', &lines)) << lines;
  }

  struct Run {
    uint64_t mounted = 0;  // writes when the mount answered
    uint64_t synced = 0;   // writes when the fsync answered 0 (0: it did not)
    uint64_t total = 0;    // writes when the unmount answered
    std::string error;     // an operation that failed before the cut
    std::string fatal;     // the fatal that poisoned the volume
  };

  // The allocation, its fsync and the unmount on a copy of the base
  // volume in `media`, `cut` armed (or none).
  Run RunOnce(const Cut* cut, MemoryDevice* media) {
    Run r;
    std::memcpy(media->data(), base_->data(), kVolumeSize);
    CrashDevice dev(media);
    if (cut != nullptr) {
      dev.CrashAtWrite(cut->at, cut->torn ? CrashPolicy::TearLast(cut->at) : CrashPolicy::KeepPrefix(SIZE_MAX));
    }
    kshim_test::GatedHost host(&dev);
    kvfs* h = nullptr;
    const int rc = kvfs_mount_host(host.host(), "crash", 1, &h);
    r.mounted = dev.writes();
    auto failed = [&](const char* what, int e) {
      if (e != 0 && !dev.crashed() && r.error.empty()) r.error = std::string(what) + ": " + std::to_string(e);
      return e != 0;
    };
    if (!failed("mount", rc)) {
      Mounted m(h);
      if (!failed("allocation", GetParam().run(m)) && !failed("fsync", kvfs_fsync_commit(h))) {
        r.synced = dev.writes();
        if (cut == nullptr) GetParam().expect(m);
      }
      if (kvfs_unmount(h, 0) == 0) {
        h = nullptr;
        r.total = dev.writes();
      } else {
        failed("unmount", Q_EIO);
      }
    }
    if (kvfs_poisoned()) r.fatal = kvfs_fatal_reason();
    if (rc != 0 || h != nullptr) {
      kshim_fatal_test_reset();
      kvfs_host_test_reset();
    }
    dev.Crash(CrashPolicy::Drop());
    return r;
  }

  std::unique_ptr<MemoryDevice> base_;
};

TEST_P(AllocCrashTest, EveryCutLeavesTheStateBeforeOrAfter) {
  const Scenario& sc = GetParam();
  auto media = std::make_unique<MemoryDevice>(kVolumeSize);
  TempDir tmp;
  const std::string img = tmp.Join("cut.img");
  SaveImage(base_.get(), img);
  const VolumeState before = ReadState(img, sc.path);
  ASSERT_TRUE(before.mounted);
  const Run plan = RunOnce(nullptr, media.get());
  ASSERT_EQ("", plan.error);
  ASSERT_EQ("", plan.fatal);
  ASSERT_NE(0u, plan.synced);
  ASSERT_GT(plan.synced, plan.mounted) << "the allocation wrote nothing";
  SaveImage(media.get(), img);
  const VolumeState after = ReadState(img, sc.path);
  ASSERT_TRUE(after.mounted);
  ASSERT_FALSE(before.file == after.file) << Describe(after.file);
  std::printf("%s: writes %llu at the mount, %llu at the fsync, %llu at the unmount\n", sc.name,
              static_cast<unsigned long long>(plan.mounted), static_cast<unsigned long long>(plan.synced),
              static_cast<unsigned long long>(plan.total));

  std::vector<Cut> cuts;
  if (const char* one = std::getenv("QM_CRASH_CUT")) {
    const std::string text(one);
    const uint64_t at = std::strtoull(text.c_str() + text.find(':') + 1, nullptr, 10);
    ASSERT_TRUE(at != 0 && (text.rfind("prefix:", 0) == 0 || text.rfind("torn:", 0) == 0))
        << "QM_CRASH_CUT=" << text << ": prefix:N or torn:N";
    cuts.push_back({at, text.rfind("torn:", 0) == 0});
  }
  const uint64_t prefixes = CrashSweep() ? UINT64_MAX : 24, torn = CrashSweep() ? UINT64_MAX : 8;
  for (uint64_t at : Spread(plan.mounted + 1, plan.total, cuts.empty() ? prefixes : 0)) cuts.push_back({at, false});
  for (uint64_t at : Spread(plan.mounted + 1, plan.synced, cuts.empty() ? torn : 0)) cuts.push_back({at, true});

  for (const Cut& cut : cuts) {
    SCOPED_TRACE(cut.Describe());
    const Run r = RunOnce(&cut, media.get());
    EXPECT_EQ("", r.error);
    EXPECT_EQ("", r.fatal);
    SaveImage(media.get(), img);
    if (const char* keep = std::getenv("QM_CRASH_KEEP")) {
      qm::testing::CopySparse(img, std::string(keep) + "/" + sc.name + "-" + cut.Describe() + ".img");
    }
    const auto replay = RunCommand({FSCK_QUILLMERE_BIN, "-R", img});
    EXPECT_EQ(0, replay.exit_code) << replay.out << replay.err;
    const auto check = RunCommand({FSCK_QUILLMERE_BIN, "-n", "-f", img});
    EXPECT_EQ(0, check.exit_code) << check.out << check.err;
    const VolumeState got = ReadState(img, sc.path);
    ASSERT_TRUE(got.mounted);
    const bool is_before = got.file == before.file, is_after = got.file == after.file;
    EXPECT_TRUE(is_before || is_after) << "a mix: " << Describe(got.file) << "\nbefore: " << Describe(before.file)
                                       << "\nafter: " << Describe(after.file);
    // Whether the fsync answered before the cut is this run's own: the
    // writes before it vary from run to run (the journal's timers).
    if (r.synced != 0) {
      EXPECT_TRUE(is_after) << "the fsync had answered (" << r.synced << " writes)";
    }
    EXPECT_EQ(got.free_clusters, is_after ? after.free_clusters : before.free_clusters)
        << "before " << before.free_clusters << ", after " << after.free_clusters;
  }
}

void PrintTo(const Scenario& sc, std::ostream* os) { *os << sc.name; }

std::string ScenarioName(const ::testing::TestParamInfo<Scenario>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(Allocations, AllocCrashTest, ::testing::ValuesIn(kScenarios), ScenarioName);

// ---- fresh frees and the free risk -----------------------------------------------------------

class FreshFreeTest : public KvfsJournalFixture {
 protected:
  void SetUp() override {
    KvfsJournalFixture::SetUp();
    // Commits come from the test's fsyncs, never from the timer in between.
    SaveTunables({"journal_period_ms", "journal_review", "d3b"});
    SetTunable("journal_period_ms", 60000);
    dev_ = std::make_unique<MemoryDevice>(volume_size_);
    host_ = kshim_test::HostFor(dev_.get());
    ASSERT_EQ(0, kvfs_format_host(&host_, "Fresh", kCluster, 0));
    ASSERT_EQ(0, kvfs_mount_host(&host_, "fresh", 1, &h_));
    ASSERT_TRUE(j_wal_active(vol())) << "the default level runs full write-ahead logging";
  }
  void TearDown() override {
    KvfsJournalFixture::TearDown();
    if (dev_ != nullptr && h_ == nullptr) {
      std::string lines;
      EXPECT_EQ(0, Check(host_, 'n', &lines)) << lines;
    }
  }
  ntfs_volume* vol() const { return NTFS_MP(h_->mp); }

  uint64_t volume_size_ = kVolumeSize;
  std::unique_ptr<MemoryDevice> dev_;
  kvfs_host host_{};
};

// The same on a 20 MiB volume, the smallest there is, whose log is small.
class SmallFreshFreeTest : public FreshFreeTest {
 protected:
  SmallFreshFreeTest() { volume_size_ = 20ull << 20; }
};

// A file's clusters freed while the fresh-free list is full (its slots
// taken by frees of a transaction far ahead) and the deferral queue is off:
// cleared at once, which sets the free risk when the review bit asks for
// it, and the volume no longer runs without its dirty bit.  With room in
// the list the free is recorded there and sets nothing.
TEST_F(FreshFreeTest, AFreeTheListsCannotHoldSetsTheFreeRisk) {
  struct Case {
    const char* name;
    bool list_full;
    int64_t review;
    bool risk;
  };
  const Case kCases[] = {
      {"list full", true, 32767, true},
      {"list full, review bit off", true, 32767 & ~0x100, false},
      {"room in the list", false, 32767, false},
  };
  SetTunable("d3b", 1);  // nothing queued: a free the list cannot hold is cleared at once
  Mounted m(h_);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    SetTunable("journal_review", c.review);
    ASSERT_EQ(0, m.Create(c.name, Pattern(20 * kCluster, 5)));
    ASSERT_EQ(0, kvfs_fsync_commit(h_));
    // A clean idle checkpoint takes any earlier risk back.
    ASSERT_EQ(0, j_idle_checkpoint(vol()));
    ASSERT_TRUE(j_nodirty_ok(vol()));
    ntfs_lcnalloc* la = vol()->lcnalloc;
    ASSERT_NE(nullptr, la->fresh);
    lck_rw_lock_exclusive(vol()->lcnbmp_lock);
    const uint32_t kept = la->nr_fresh;
    if (c.list_full) {
      for (uint32_t i = kept; i < NTFS_FRESH_FREE_MAX; i++) {
        la->fresh[i] = ntfs_fresh_free{static_cast<uint64_t>(vol()->nr_clusters) + 2 * i, 1, UINT64_MAX / 2, 0, 0};
      }
      la->nr_fresh = NTFS_FRESH_FREE_MAX;
      ntfs_fresh_frees_changed(la);
    }
    lck_rw_unlock_exclusive(vol()->lcnbmp_lock);
    const int64_t risks = Tunable("journal_free_risks");
    const int64_t overflows = Tunable("ff_overflows");
    ASSERT_EQ(0, m.Remove(std::string("/") + c.name));
    lck_rw_lock_exclusive(vol()->lcnbmp_lock);
    if (c.list_full) {
      la->nr_fresh = kept;
      ntfs_fresh_frees_changed(la);
    }
    lck_rw_unlock_exclusive(vol()->lcnbmp_lock);
    EXPECT_EQ(c.list_full, Tunable("ff_overflows") > overflows);
    EXPECT_EQ(c.risk, Tunable("journal_free_risks") > risks);
    EXPECT_EQ(c.risk, !j_nodirty_ok(vol()));
    if (c.risk) {
      EXPECT_NE(0, Tunable("journal_risk_why") & J_FREE_RISK_AT_ONCE);
    }
    ASSERT_EQ(0, kvfs_fsync_commit(h_));
  }
  ASSERT_EQ(0, kvfs_unmount(h_, 0));
  h_ = nullptr;
}

// A volume filled up, the filling file removed and its size written again
// at once: the space is held by fresh frees of a transaction not yet
// durable, so the write first runs out of space, then waits for the
// journal to make the frees durable and is served.  In a hole (a snapshot
// dropped for want of log space, the log kept clean) no commit is durable:
// the frees wait for the clean checkpoint that ends the hole, and the write
// still gets them rather than ENOSPC.
TEST_F(FreshFreeTest, AFullVolumeWaitsForItsFreshFrees) {
  struct Case {
    const char* name;
    bool hole;
  } cases[] = {
      {"logging as usual", false},
      {"in a hole", true},
  };
  Mounted m(h_);
  m.FillUp("filler");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vnode* vp = nullptr;
    ASSERT_EQ(0, kvfs_namei(h_, "filler", &vp));
    kvfs_attr a{};
    ASSERT_EQ(0, kvfs_getattr(vp, &a));
    kvfs_put(vp);
    ASSERT_EQ(0, kvfs_fsync_commit(h_));
    // Made before the remove: the idle settle commits a volume left alone for
    // two seconds, which would make the frees durable before the write.
    const std::string bytes = Pattern(a.size, 6);
    ASSERT_EQ(0, m.Remove("/filler"));
    if (c.hole) {
      // What a commit that finds no log space does last: the log is made
      // clean and stays so until the next clean checkpoint.
      ntfs_journal* j = vol()->journal;
      const int32_t holes = ntfs_stat_get(NTFS_STAT_journal_holes);
      lck_mtx_lock(j->commit_lock);
      const int clean = j_mark_clean(j);
      const j_round r = j_hole(j, false);
      lck_mtx_unlock(j->commit_lock);
      ASSERT_EQ(0, clean);
      ASSERT_EQ(j_round::done, r);
      ASSERT_GT(ntfs_stat_get(NTFS_STAT_journal_holes), holes);
    }
    const int64_t waits = Tunable("journal_ff_waits");
    const int64_t retries = Tunable("ff_enospc");
    lck_rw_lock_exclusive(vol()->lcnbmp_lock);
    ntfs_fresh_frees_promote(vol());
    const bool pending = ntfs_fresh_frees_pending(vol());
    lck_rw_unlock_exclusive(vol()->lcnbmp_lock);
    if (!pending) GTEST_SKIP() << "the frees became durable before the write (the machine held the test back)";
    ASSERT_EQ(0, m.Create("filler", bytes));
    EXPECT_EQ(waits + 1, Tunable("journal_ff_waits"));
    EXPECT_EQ(retries + 1, Tunable("ff_enospc"));
    ASSERT_EQ(0, kvfs_fsync_commit(h_));
    ASSERT_EQ(0, kvfs_namei(h_, "filler", &vp));
    std::string got(bytes.size(), '\0');
    uint64_t done = 0;
    EXPECT_EQ(0, kvfs_read(vp, 0, got.data(), got.size(), &done));
    EXPECT_TRUE(got == bytes);
    kvfs_put(vp);
  }
  ASSERT_EQ(0, kvfs_unmount(h_, 0));
  h_ = nullptr;
}

// A write that ran out of space while the frees were pending, and whose
// giving back of what it had taken found them durable and made them usable
// before it returned: nothing waits any more, but the write must still run
// again.  The room check counts the frees made usable since the write
// began as room, and only those.
TEST_F(FreshFreeTest, FreesMadeUsableWhileAWriteRanCountAsRoom) {
  Mounted m(h_);
  ASSERT_EQ(0, m.Create("freed", Pattern(40 * kCluster, 7)));
  ASSERT_EQ(0, kvfs_fsync_commit(h_));
  ASSERT_EQ(0, m.Remove("/freed"));
  const uint64_t before = ntfs_fresh_frees_promoted(vol());
  EXPECT_TRUE(ntfs_fresh_frees_left(vol(), before)) << "the frees wait for their commit";
  ASSERT_TRUE(ntfs_ff_wait(vol()));
  // What an allocation or a free does first under the cluster bitmap lock.
  lck_rw_lock_exclusive(vol()->lcnbmp_lock);
  ntfs_fresh_frees_promote(vol());
  EXPECT_FALSE(ntfs_fresh_frees_pending(vol()));
  lck_rw_unlock_exclusive(vol()->lcnbmp_lock);
  EXPECT_GT(ntfs_fresh_frees_promoted(vol()), before);
  EXPECT_TRUE(ntfs_fresh_frees_left(vol(), before)) << "made usable since the write began";
  EXPECT_FALSE(ntfs_fresh_frees_left(vol(), ntfs_fresh_frees_promoted(vol()))) << "nothing since";
  ASSERT_EQ(0, kvfs_unmount(h_, 0));
  h_ = nullptr;
}

// One file grown by truncation to 300000 bytes and cut back to nothing,
// again and again, without a commit in between: each cut leaves its
// clusters fresh frees, until the free space of the volume is all fresh
// frees and the next growth needs them.  The cut clusters are a file's
// data, usable once the cut is durable: the growth waits for the journal
// and is served every time; the file ends at its size, zeroed.
TEST_F(SmallFreshFreeTest, GrowthByTruncateAfterManyCutsGetsTheFreedClusters) {
  Mounted m(h_);
  // Growth by truncation takes clusters only where sparse files are off
  // (with them, it leaves a hole).
  vol()->flags.fetch_and(~uint32_t{NTFS_VOL_SPARSE_ENABLED});
  ASSERT_EQ(0, m.Create("cycled", ""));
  vnode* vp = nullptr;
  ASSERT_EQ(0, kvfs_namei(h_, "cycled", &vp));
  constexpr uint64_t kGrown = 300000;
  uint64_t st[5] = {};
  ASSERT_EQ(0, kvfs_statfs(h_, st));
  const uint64_t rounds = st[2] * st[0] / kGrown + 4;  // more than the volume holds at once
  const int64_t waits = Tunable("journal_ff_waits");
  for (uint64_t i = 0; i < rounds; i++) {
    ASSERT_EQ(0, kvfs_truncate(vp, kGrown)) << "round " << i;
    ASSERT_EQ(0, kvfs_truncate(vp, 0)) << "round " << i;
  }
  EXPECT_GT(Tunable("journal_ff_waits"), waits) << "the rounds outran the journal";
  ASSERT_EQ(0, kvfs_truncate(vp, kGrown));
  std::string got(kGrown, '\1');
  uint64_t done = 0;
  EXPECT_EQ(0, kvfs_read(vp, 0, got.data(), got.size(), &done));
  EXPECT_EQ(kGrown, done);
  EXPECT_EQ(std::string::npos, got.find_first_not_of('\0'));
  kvfs_put(vp);
  ASSERT_EQ(0, kvfs_unmount(h_, 0));
  h_ = nullptr;
}

}  // namespace
