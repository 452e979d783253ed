// Cluster allocation on a volume mounted read-write through the kvfs calls,
// over the shared test device: volumes made by the formatter and fixture
// images.  Every scenario gives back what it took before it unmounts, and
// the checker (`-n -f`) must then call the volume consistent: an allocated
// cluster that belongs to nothing would be a fault it reports.

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <chrono>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kvfs/kpi/buf.h"
#include "kvfs/kpi/kern_misc.h"
#include "kvfs/kpi/locks.h"
#include "kvfs/kpi/sysctl.h"
#include "kvfs/kpi/ubc.h"
#include "kvfs/kpi/vnode_attr.h"
#include "kvfs/kshim_fatal.h"
#include "kvfs/kshim_test_device.h"
#include "kvfs/kshim_testing.h"
#include "kvfs/kshim_wait.h"
#include "kvfs/kvfs_fileops.h"
#include "kvfs/kvfs_host.h"
#include "ntfs/driver/ntfs_attr.h"
#include "ntfs/driver/ntfs_deferred_free.h"
#include "ntfs/driver/ntfs_index.h"
#include "ntfs/driver/ntfs_inode.h"
#include "ntfs/driver/ntfs_inode_write.h"
#include "ntfs/driver/ntfs_journal.h"
#include "ntfs/driver/ntfs_lcnalloc.h"
#include "ntfs/driver/ntfs_mft.h"
#include "ntfs/driver/ntfs_runlist.h"
#include "ntfs/driver/ntfs_sysctl.h"
#include "ntfs/driver/ntfs_vfsops.h"
#include "ntfs/driver/ntfs_volume.h"
#include "ntfs/driver/testing/alloc_testing.h"
#include "ntfs/layout/ntfs_endian.h"
#include "platform/errno/qerrno.h"
#include "platform/log/log.h"
#include "tests/support/test_support.h"

namespace {

using kshim_test::TestDevice;
constexpr auto kWrite = qm::blockdev::TestDevice::kWrite;
constexpr auto kRead = qm::blockdev::TestDevice::kRead;

// A volume to mount: an image of the fixtures, or one the formatter makes.
struct Volume {
  const char* name;
  const char* image;       // fixture, or null to format
  uint64_t size;           // of a formatted volume
  uint32_t cluster_size;   // of a formatted volume
};

const Volume kVolumes[] = {
    {"formatted_4k", nullptr, 32u << 20, 4096},
    {"formatted_16k", nullptr, 64u << 20, 16384},
    {"plain", "plain", 0, 0},
    {"fragmented", "fragmented", 0, 0},
    {"c512", "c512", 0, 0},
    {"c1k", "c1k", 0, 0},
    {"c2k", "c2k", 0, 0},
    {"c8k", "c8k", 0, 0},
    {"c64k", "c64k", 0, 0},
};

void Collect(void* ctx, const char* line) { *static_cast<std::string*>(ctx) += std::string(line) + "\n"; }

// The allocator's bits reach the disk with a plain sync only without
// write-ahead (which sends a bitmap page home as its logged content until
// the journal commits it): the volumes run at a journal level that commits
// but keeps no write-ahead order.
class DriverAllocTest : public ::testing::TestWithParam<Volume> {
 protected:
  void SetUp() override {
    kvfs_set_fatal_mode(1);
    ASSERT_EQ(0, kvfs_driver_start());
    kvfs_sysctl_get("vfs.generic.quillmere.journal", &journal_);
    ASSERT_EQ(0, kvfs_sysctl_set("vfs.generic.quillmere.journal", 7));
    const Volume& v = GetParam();
    if (v.image == nullptr) {
      dev_ = TestDevice::Memory(v.size);
      ASSERT_EQ(kvfs_format_host(dev_->host(), "Alloc", v.cluster_size, 0), 0);
    } else {
      const std::string bytes = qm::testing::ReadFile(qm::testing::FixturePath(v.image));
      dev_ = TestDevice::Memory(bytes.size());
      dev_->Poke(0, bytes.data(), bytes.size());
    }
    Mount();
  }
  void TearDown() override {
    if (handle_ != nullptr) {
      EXPECT_EQ(kvfs_unmount(handle_, 0), 0);
    }
    kvfs_sysctl_set("vfs.generic.quillmere.journal", journal_);
  }
  void Mount() {
    ASSERT_EQ(kvfs_mount_host(dev_->host(), "alloc", 1, &handle_), 0);
    vol_ = NTFS_MP(handle_->mp);
    ASSERT_NE(vol_->lcnalloc, nullptr);
  }
  void Unmount() {
    ASSERT_EQ(kvfs_unmount(handle_, 0), 0);
    handle_ = nullptr;
    vol_ = nullptr;
  }
  // The checker's exit code over the unmounted device; its lines in *out.
  int Check(std::string* out) {
    dev_->ClearFault();
    return kvfs_check_host(dev_->host(), "alloc", 'n', 1, Collect, out);
  }
  // Where $MFT and $MFTMirr lie, noted while mounted.
  struct Geometry {
    uint64_t mft, mirror;
    uint32_t record, cluster;
  };
  Geometry Geo() const {
    return {static_cast<uint64_t>(vol_->mft_lcn) * vol_->cluster_size,
            static_cast<uint64_t>(vol_->mftmirr_lcn) * vol_->cluster_size, vol_->mft_record_size,
            vol_->cluster_size};
  }
  // Whether the records $MFTMirr holds (0 to 3, up to 15 where a cluster
  // holds more) on the (unmounted) device are the same bytes in $MFT and
  // $MFTMirr; the records that differ are reported.
  bool SystemRecordsMirrored(const Geometry& g) {
    const uint32_t n = std::clamp(g.cluster / g.record, 4u, 16u);
    std::vector<uint8_t> in_mft(size_t{n} * g.record), in_mirror(size_t{n} * g.record);
    dev_->Peek(g.mft, in_mft.data(), in_mft.size());
    dev_->Peek(g.mirror, in_mirror.data(), in_mirror.size());
    bool same = true;
    for (uint32_t i = 0; i < n; i++) {
      const bool equal = std::equal(in_mft.begin() + i * g.record, in_mft.begin() + (i + 1) * g.record,
                                    in_mirror.begin() + i * g.record);
      EXPECT_TRUE(equal) << "record " << i;
      same &= equal;
    }
    return same;
  }
  // The device's bytes in an image file of the fixture's temporary
  // directory, for the outside tools.
  std::string SaveImage() {
    std::string bytes(dev_->size(), '\0');
    dev_->Peek(0, bytes.data(), bytes.size());
    const std::string path = tmp_.Join("volume.img");
    FILE* f = fopen(path.c_str(), "wb");
    EXPECT_NE(f, nullptr);
    if (f != nullptr) {
      EXPECT_EQ(fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
      fclose(f);
    }
    return path;
  }
  // $Bitmap as the driver sees it (page cache first).
  std::vector<uint8_t> Bitmap() {
    ntfs_inode* ni = vol_->lcnbmp_ni;
    std::vector<uint8_t> map(static_cast<size_t>((vol_->nr_clusters + 7) / 8));
    EXPECT_EQ(ntfs_attr_read_bytes(ni, 0, static_cast<uint32_t>(map.size()), map.data()), 0);
    return map;
  }
  static bool Bit(const std::vector<uint8_t>& map, int64_t lcn) { return (map[lcn >> 3] >> (lcn & 7)) & 1; }
  // The clusters of a runlist, after checking its form: runs from `vcn`,
  // inside the volume, ended by an element of length 0.
  std::vector<int64_t> Clusters(const ntfs_runlist& rl, VCN vcn, LCN end_lcn) {
    std::vector<int64_t> out;
    EXPECT_GE(rl.elements, 1u);
    for (uint32_t i = 0; i + 1 < rl.elements; i++) {
      const ntfs_run_entry& r = rl.rl[i];
      EXPECT_EQ(r.vcn, vcn);
      EXPECT_GE(r.lcn, 0);
      EXPECT_LE(r.lcn + r.length, vol_->nr_clusters);
      if (i > 0) {
        EXPECT_NE(rl.rl[i - 1].lcn + rl.rl[i - 1].length, r.lcn) << "adjacent runs not merged";
      }
      for (int64_t c = 0; c < r.length; c++) out.push_back(r.lcn + c);
      vcn += r.length;
    }
    if (rl.elements > 0) {
      EXPECT_EQ(rl.rl[rl.elements - 1].length, 0);
      EXPECT_EQ(rl.rl[rl.elements - 1].lcn, end_lcn);
      EXPECT_EQ(rl.rl[rl.elements - 1].vcn, vcn);
    }
    return out;
  }
  int Free(const ntfs_runlist& rl) {
    int64_t freed = 0;
    const int e = ntfs_cluster_free_from_rl(vol_, rl.rl, rl.rl[0].vcn, -1, &freed);
    return e;
  }

  int64_t journal_ = 2047;
  std::unique_ptr<TestDevice> dev_;
  qm::testing::TempDir tmp_;
  kvfs* handle_ = nullptr;
  ntfs_volume* vol_ = nullptr;
};

// Runs taken from both zones are clear before and set after, each cluster
// once; the free count follows; the bits reach the disk with a sync; freed
// again, the volume unmounts consistent and its bitmap is what it was.
TEST_P(DriverAllocTest, AllocatedRunsAreMarkedAndGivenBack) {
  const std::vector<uint8_t> before = Bitmap();
  const int64_t free_before = vol_->nr_free_clusters;
  struct Request {
    VCN vcn;
    int64_t count;
    LCN hint;
    int zone;
    bool extension;
  };
  const int64_t n = vol_->nr_clusters;
  const Request requests[] = {
      {0, 1, -1, DATA_ZONE, false},
      {0, 100, -1, DATA_ZONE, true},
      {7, 33, n / 2, DATA_ZONE, true},   // a hint in the middle
      {0, 20, n - 1, DATA_ZONE, false},  // a hint at the volume's last cluster
      {0, 8, -1, MFT_ZONE, false},
      {0, 0, -1, DATA_ZONE, false},      // nothing: an empty runlist
  };
  std::vector<ntfs_runlist> lists;
  std::vector<bool> taken(static_cast<size_t>(n), false);
  int64_t total = 0;
  for (const Request& r : requests) {
    SCOPED_TRACE(testing::Message() << "request " << r.count << " from vcn " << r.vcn << " zone " << r.zone);
    ntfs_runlist rl{};
    ASSERT_EQ(ntfs_cluster_alloc(vol_, r.vcn, r.count, r.hint, r.zone, r.extension, &rl), 0);
    if (r.count == 0) {
      EXPECT_EQ(rl.elements, 0u);
      continue;
    }
    const std::vector<int64_t> clusters = Clusters(rl, r.vcn, r.extension ? LCN_ENOENT : LCN_RL_NOT_MAPPED);
    EXPECT_EQ(static_cast<int64_t>(clusters.size()), r.count);
    for (int64_t c : clusters) {
      EXPECT_FALSE(Bit(before, c)) << "cluster " << c << " was in use";
      EXPECT_FALSE(taken[c]) << "cluster " << c << " given twice";
      taken[c] = true;
    }
    total += r.count;
    lists.push_back(rl);
  }
  EXPECT_EQ(vol_->nr_free_clusters, free_before - total);
  const std::vector<uint8_t> during = Bitmap();
  for (int64_t c = 0; c < n; c++) EXPECT_EQ(Bit(during, c), Bit(before, c) || taken[c]) << "cluster " << c;

  // After a sync the checker finds the clusters that belong to nothing:
  // the bits are on the disk.
  ASSERT_EQ(kvfs_sync(handle_, 1), 0);
  std::string lines;
  EXPECT_NE(kvfs_check_host(dev_->host(), "alloc", 'n', 1, Collect, &lines), 0) << lines;

  for (ntfs_runlist& rl : lists) {
    EXPECT_EQ(Free(rl), 0);
    ntfs_rl_free(&rl);
  }
  EXPECT_EQ(vol_->nr_free_clusters, free_before);
  Unmount();
  lines.clear();
  EXPECT_EQ(Check(&lines), 0) << lines;
  Mount();
  EXPECT_EQ(Bitmap(), before);
  EXPECT_EQ(vol_->nr_free_clusters, free_before);
}

// A request larger than the free space fails with ENOSPC and takes nothing:
// the free count at once, the bitmap once the waiting frees are settled.  A
// request of exactly the free space then succeeds, and an MFT-zone request
// on the full volume fails.
TEST_P(DriverAllocTest, NoSpaceLeavesTheVolumeAsItWas) {
  const std::vector<uint8_t> before = Bitmap();
  const int64_t free_before = vol_->nr_free_clusters;
  ASSERT_GT(free_before, 0);
  // The free count is the volume's clear bits (not the clear bits that pad
  // $Bitmap past the last cluster).
  int64_t clear = 0;
  for (int64_t c = 0; c < vol_->nr_clusters; c++) clear += !Bit(before, c);
  EXPECT_EQ(clear, free_before);
  ntfs_runlist rl{};
  EXPECT_EQ(ntfs_cluster_alloc(vol_, 0, free_before + 1, -1, DATA_ZONE, false, &rl), Q_ENOSPC);
  EXPECT_EQ(rl.elements, 0u);
  EXPECT_EQ(vol_->nr_free_clusters, free_before);
  ntfs_volume_settle(vol_);
  EXPECT_EQ(Bitmap(), before);
  EXPECT_FALSE(NVolErrors(vol_));

  ASSERT_EQ(ntfs_cluster_alloc(vol_, 0, free_before, -1, DATA_ZONE, false, &rl), 0);
  EXPECT_EQ(static_cast<int64_t>(Clusters(rl, 0, LCN_RL_NOT_MAPPED).size()), free_before);
  EXPECT_EQ(vol_->nr_free_clusters, 0);
  ntfs_runlist more{};
  EXPECT_EQ(ntfs_cluster_alloc(vol_, 0, 1, -1, MFT_ZONE, false, &more), Q_ENOSPC);
  EXPECT_EQ(ntfs_cluster_alloc(vol_, 0, 1, -1, DATA_ZONE, false, &more), Q_ENOSPC);
  EXPECT_EQ(Free(rl), 0);
  ntfs_rl_free(&rl);
  EXPECT_EQ(vol_->nr_free_clusters, free_before);
  Unmount();
  std::string lines;
  EXPECT_EQ(Check(&lines), 0) << lines;
  Mount();
  EXPECT_EQ(Bitmap(), before);
}

// A block of a free cluster cached on the device (read when it belonged to
// something else) must not outlive the cluster's allocation, or a later
// write of that stale block would land on the new owner's data: each
// allocation drops the device's cached blocks of its runs, whether or not
// the skip of that step is allowed (the device has a buffer now).
TEST_P(DriverAllocTest, NewRunsDropTheDevicesCachedBlocksOfThem) {
  const std::vector<uint8_t> before = Bitmap();
  for (const int32_t skip : {0, 1}) {
    SCOPED_TRACE(testing::Message() << "al_inval_skip " << skip);
    ntfs_test::TunableGuard guard(NTFS_TUN_al_inval_skip, skip);
    LCN lcn = std::max<int64_t>(vol_->mft_zone_end, vol_->nr_clusters / 2) + skip * 64;
    while (lcn < vol_->nr_clusters && Bit(before, lcn)) lcn++;
    ASSERT_LT(lcn, vol_->nr_clusters);
    // A block of each of the clusters from there on, so that the one the
    // allocation takes is among them.
    const int64_t sectors = vol_->cluster_size / vol_->sector_size;
    const int size = static_cast<int>(vol_->sector_size);
    constexpr int64_t kCached = 16;
    buf_t bp = nullptr;
    for (int64_t c = lcn; c < std::min(lcn + kCached, vol_->nr_clusters); c++) {
      ASSERT_EQ(buf_meta_bread(vol_->dev_vp, c * sectors, size, nullptr, &bp), 0);
      buf_brelse(bp);
    }
    const int32_t loops = ntfs_stat_get(NTFS_STAT_al_inval_loops);
    ntfs_runlist rl{};
    ASSERT_EQ(ntfs_cluster_alloc(vol_, 0, 1, lcn, DATA_ZONE, false, &rl), 0);
    ASSERT_GE(rl.elements, 1u);
    const LCN got = rl.rl[0].lcn;
    ASSERT_TRUE(got >= lcn && got < lcn + kCached) << got << " outside " << lcn << " + " << kCached;
    EXPECT_GT(ntfs_stat_get(NTFS_STAT_al_inval_loops), loops);
    // Read again: from the device, not the cache.
    ASSERT_EQ(buf_meta_bread(vol_->dev_vp, got * sectors, size, nullptr, &bp), 0);
    EXPECT_EQ(buf_fromcache(bp), 0);
    buf_markinvalid(bp);
    buf_brelse(bp);
    EXPECT_EQ(Free(rl), 0);
    ntfs_rl_free(&rl);
  }
}

// A device write of the bitmap that fails: the sync answers the error and
// the page stays dirty, so that the next sync writes it.  When the bitmaps
// cannot be written at unmount, the volume is marked with errors (it stays
// dirty) rather than called clean.
TEST_P(DriverAllocTest, FailedBitmapWriteIsReportedAndMarksTheVolume) {
  ntfs_runlist rl{};
  ASSERT_EQ(ntfs_cluster_alloc(vol_, 0, 50, -1, DATA_ZONE, false, &rl), 0);
  dev_->ResetCounters();
  dev_->FailAfter(kWrite, 0, Q_EIO, -1);
  EXPECT_NE(kvfs_sync(handle_, 1), 0);
  dev_->ClearFault();
  // The failed writes covered $Bitmap.
  const ntfs_runlist& bmp = vol_->lcnbmp_ni->rl.rl;
  bool bitmap_write = false;
  for (const auto& op : dev_->writes_log()) {
    for (uint32_t i = 0; i < bmp.elements && bmp.rl[i].length > 0; i++) {
      const uint64_t first = static_cast<uint64_t>(bmp.rl[i].lcn) * vol_->cluster_size;
      const uint64_t end = first + static_cast<uint64_t>(bmp.rl[i].length) * vol_->cluster_size;
      if (bmp.rl[i].lcn >= 0 && op.offset < end && op.offset + op.length > first) bitmap_write = true;
    }
  }
  EXPECT_TRUE(bitmap_write);
  EXPECT_EQ(kvfs_sync(handle_, 1), 0);
  std::string lines;
  EXPECT_NE(kvfs_check_host(dev_->host(), "alloc", 'n', 1, Collect, &lines), 0) << "bits not written";

  EXPECT_EQ(Free(rl), 0);
  ntfs_rl_free(&rl);
  EXPECT_FALSE(NVolErrors(vol_));
  dev_->FailAfter(kWrite, 0, Q_EIO, -1);
  ntfs_volume_settle(vol_);
  EXPECT_TRUE(NVolErrors(vol_));
  dev_->ClearFault();
}

// ---- MFT records ------------------------------------------------------------------

// The MFT bitmap as the driver sees it.
std::vector<uint8_t> MftBitmap(ntfs_volume* vol) {
  ntfs_inode* ni = vol->mftbmp_ni;
  std::vector<uint8_t> map(static_cast<size_t>(ni->initialized_size));
  EXPECT_EQ(ntfs_attr_read_bytes(ni, 0, static_cast<uint32_t>(map.size()), map.data()), 0);
  return map;
}

// Frees extension record `mft_no` of `base`.
void FreeExtension(ntfs_inode* base, uint64_t mft_no) {
  ntfs_inode* ni = nullptr;
  ntfs_mft_record* m = nullptr;
  ASSERT_EQ(ntfs_extent_mft_record_map_ext(base, ntfs_mref_make(mft_no, 0), &ni, &m, false), 0);
  EXPECT_EQ(ntfs_extent_mft_record_free(base, ni, m), 0);
}

// Extension records come from the first free bit from record 24, laid out
// empty, in use, naming their base; freed, the bit clears once the frees are
// settled and the sequence number is raised; the record given out again
// keeps that number and its update sequence number goes on.
TEST_P(DriverAllocTest, ExtensionRecordsAreGivenOutAndFreed) {
  ntfs_inode* base = vol_->root_ni;
  const std::vector<uint8_t> before = MftBitmap(vol_);
  const int64_t free_before = vol_->nr_free_mft_records;
  std::vector<uint64_t> records;
  std::vector<uint16_t> seqs;
  for (int i = 0; i < 3; i++) {
    ntfs_inode* ni = nullptr;
    ntfs_mft_record* m = nullptr;
    ntfs_attr_record* a = nullptr;
    ASSERT_EQ(ntfs_mft_record_alloc(vol_, nullptr, nullptr, base, &ni, &m, &a), 0);
    const uint64_t no = ni->mft_no;
    EXPECT_GE(no, 24u);
    EXPECT_FALSE((before[no >> 3] >> (no & 7)) & 1) << "record " << no << " was in use";
    if (!records.empty()) {
      EXPECT_GT(no, records.back());
    }
    EXPECT_EQ(m->flags & MFT_RECORD_IN_USE, MFT_RECORD_IN_USE);
    EXPECT_EQ(m->base_mft_record, ntfs_mref_make(base->mft_no, base->seq_no));
    EXPECT_EQ(reinterpret_cast<uint8_t*>(a), reinterpret_cast<uint8_t*>(m) + m->attrs_offset);
    EXPECT_EQ(a->type, 0xFFFFFFFFu);
    EXPECT_EQ(m->bytes_in_use, m->attrs_offset + 8u);
    records.push_back(no);
    seqs.push_back(m->sequence_number);
    ntfs_mft_record_unmap(ni);
  }
  EXPECT_EQ(vol_->nr_free_mft_records, free_before - 3);
  const std::vector<uint8_t> during = MftBitmap(vol_);
  for (uint64_t no : records) EXPECT_TRUE((during[no >> 3] >> (no & 7)) & 1) << no;
  for (uint64_t no : records) FreeExtension(base, no);
  EXPECT_EQ(base->nr_extents, 0);
  EXPECT_EQ(vol_->nr_free_mft_records, free_before);
  ntfs_volume_settle(vol_);
  EXPECT_EQ(MftBitmap(vol_), before);
  Unmount();
  std::string lines;
  EXPECT_EQ(Check(&lines), 0) << lines;

  // The first record again, from a fresh mount: its sequence number is the
  // raised one and its update sequence number goes on.
  Mount();
  base = vol_->root_ni;
  std::vector<uint8_t> raw(vol_->mft_record_size);
  ASSERT_EQ(ntfs_mft_record_copy_raw(vol_, records[0], raw.data()), 0);
  const auto* freed = reinterpret_cast<const ntfs_mft_record*>(raw.data());
  EXPECT_EQ(freed->flags & MFT_RECORD_IN_USE, 0);
  EXPECT_EQ(freed->sequence_number, static_cast<uint16_t>(seqs[0] + 1));
  ntfs_inode* ni = nullptr;
  ntfs_mft_record* m = nullptr;
  ntfs_attr_record* a = nullptr;
  ASSERT_EQ(ntfs_mft_record_alloc(vol_, nullptr, nullptr, base, &ni, &m, &a), 0);
  EXPECT_EQ(ni->mft_no, records[0]);
  EXPECT_EQ(m->sequence_number, static_cast<uint16_t>(seqs[0] + 1));
  ntfs_mft_record_unmap(ni);
  FreeExtension(base, records[0]);
  Unmount();
  lines.clear();
  EXPECT_EQ(Check(&lines), 0) << lines;
  Mount();
}

// ---- new base records --------------------------------------------------------------

// A new file's record and inode as the create path leaves them when it
// gives the file up before linking it: the record free on disk with its
// sequence number raised, the inode out of the cache, its bit freed.
void GiveUpNewFile(ntfs_volume* vol, ntfs_inode* ni) {
  ntfs_mft_record* m = nullptr;
  ASSERT_EQ(ntfs_mft_record_map(ni, &m), 0);
  m->flags &= static_cast<uint16_t>(~MFT_RECORD_IN_USE);
  m->sequence_number = static_cast<uint16_t>(m->sequence_number == 0xFFFF ? 1 : m->sequence_number + 1);
  NInoSet(ni, NInoRecordDirty);
  ntfs_mft_record_unmap(ni);
  const int64_t record = static_cast<int64_t>(ni->mft_no);
  vnode_t vn = ni->vn;
  ntfs_inode_mark_deleted(ni);
  ntfs_inode_wakeup(ni);
  vnode_recycle(vn);
  vnode_put(vn);
  lck_rw_lock_exclusive(vol->mftbmp_lock);
  lck_rw_lock_shared(vol->mftbmp_ni->rl.lock);
  EXPECT_EQ(ntfs_mft_bit_free(vol, vol->mftbmp_ni, record, true), 0);
  lck_rw_unlock_shared(vol->mftbmp_ni->rl.lock);
  vol->nr_free_mft_records++;
  lck_rw_unlock_exclusive(vol->mftbmp_lock);
}

// The attributes of a record in order: (type, resident value length or -1).
std::vector<std::pair<uint32_t, int64_t>> AttributesOf(const ntfs_mft_record* m) {
  std::vector<std::pair<uint32_t, int64_t>> out;
  const auto* p = reinterpret_cast<const uint8_t*>(m);
  for (uint32_t ofs = m->attrs_offset; ofs + 8 <= m->bytes_in_use;) {
    const auto* a = reinterpret_cast<const ntfs_attr_record*>(p + ofs);
    if (a->type == AT_TERMINATOR || a->length == 0) break;
    out.emplace_back(a->type, a->non_resident ? -1 : int64_t{a->resident.value_length});
    ofs += a->length;
  }
  return out;
}

// New files of every type the driver creates: each record is laid out with
// its first attributes in order (the slot after $STANDARD_INFORMATION left
// for $FILE_NAME), in use, a directory where the type asks, link count 0;
// the inode and the caller's attributes carry the mode, the type, the sizes
// and the flags derived from the parent's; the records reach the disk with
// a sync; given up again, the volume is consistent and its MFT bitmap is
// what it was.
TEST_P(DriverAllocTest, NewBaseRecordsAreLaidOutForTheirType) {
  ntfs_inode* root = vol_->root_ni;
  const std::vector<uint8_t> before = MftBitmap(vol_);
  const int64_t free_before = vol_->nr_free_mft_records;
  const uint32_t parent_attrs = root->file_attributes;
  struct Case {
    const char* what;
    enum vtype type;
    bool dir_link;
    uint16_t mode;           // before the volume's masks
    uint32_t data;           // resident $DATA bytes, or ~0u for an index root
    uint32_t attrs;          // file attributes beyond the parent's inherited ones
  } cases[] = {
      {"regular file", VREG, false, 0x81FF, 0, FILE_ATTR_ARCHIVE},
      {"directory", VDIR, false, 0x41FF, ~0u, 0},
      {"symbolic link", VLNK, false, 0xA1FF, 0, FILE_ATTR_ARCHIVE},
      {"symbolic link laid out as a directory", VLNK, true, 0xA1FF, ~0u, 0},
      {"block device", VBLK, false, 0x61FF, 24, FILE_ATTR_ARCHIVE | FILE_ATTR_SYSTEM},
      {"character device", VCHR, false, 0x21FF, 24, FILE_ATTR_ARCHIVE | FILE_ATTR_SYSTEM},
      {"socket", VSOCK, false, 0xC1FF, 1, FILE_ATTR_ARCHIVE | FILE_ATTR_SYSTEM},
      {"fifo", VFIFO, false, 0x11FF, 0, FILE_ATTR_ARCHIVE | FILE_ATTR_SYSTEM},
  };
  const struct timespec created = {1700000000, 123456789};
  const uint64_t ntfs_created = 1700000000ull * 10000000u + 1234567u + NTFS_TIME_OFFSET;
  std::vector<ntfs_inode*> made;
  std::vector<uint16_t> seqs;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    vnode_attr va{};
    VATTR_INIT(&va);
    va.va_type = c.type;
    va.va_active |= VNODE_ATTR_va_create_time;
    va.va_create_time = created;
    va.va_rdev = makedev(7, 0x123456);
    ntfs_inode* ni = nullptr;
    ntfs_mft_record* m = nullptr;
    ntfs_attr_record* a = nullptr;
    ASSERT_EQ(ntfs_mft_record_alloc_ext(vol_, &va, nullptr, root, &ni, &m, &a, c.dir_link), 0);
    const uint64_t no = ni->mft_no;
    EXPECT_GE(no, 24u);
    EXPECT_FALSE((before[no >> 3] >> (no & 7)) & 1) << "record " << no << " was in use";
    if (!made.empty()) {
      EXPECT_GT(no, made.back()->mft_no);
    }
    const bool dir_layout = c.data == ~0u;
    EXPECT_EQ(m->flags, MFT_RECORD_IN_USE | (dir_layout ? MFT_RECORD_IS_DIRECTORY : 0));
    EXPECT_EQ(m->link_count, 0);
    EXPECT_EQ(m->base_mft_record, 0u);
    EXPECT_EQ(ni->seq_no, m->sequence_number);
    // $STANDARD_INFORMATION (48 bytes without a security id), the default
    // descriptor in its place, then the index root or the data.
    std::vector<std::pair<uint32_t, int64_t>> expect = {{AT_STANDARD_INFORMATION, 48}, {AT_SECURITY_DESCRIPTOR, 72}};
    expect.emplace_back(dir_layout ? AT_INDEX_ROOT : AT_DATA, dir_layout ? 48 : int64_t{c.data});
    EXPECT_EQ(AttributesOf(m), expect);
    const auto* si = reinterpret_cast<const ntfs_attr_record*>(reinterpret_cast<uint8_t*>(m) + m->attrs_offset);
    EXPECT_EQ(reinterpret_cast<uint8_t*>(a), reinterpret_cast<const uint8_t*>(si) + si->length);
    const uint8_t* v = ntfs_attr_value(si);
    const uint32_t inherited = parent_attrs & (c.type == VDIR ? 0x6A00u : 0x2200u);
    EXPECT_EQ(ntfs_get_le32(v + 32), inherited | c.attrs);
    for (int t = 0; t < 4; t++) EXPECT_EQ(ntfs_get_le64(v + 8 * t), ntfs_created) << "time " << t;
    if (c.type == VBLK || c.type == VCHR) {
      // The data follows the descriptor, which follows the $FILE_NAME slot.
      const auto* d = reinterpret_cast<const ntfs_attr_record*>(reinterpret_cast<uint8_t*>(a) + a->length);
      const uint8_t* dv = ntfs_attr_value(d);
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(dv), 8),
                std::string(c.type == VBLK ? "IntxBLK" : "IntxCHR", 8));
      EXPECT_EQ(ntfs_get_le64(dv + 8), 7u);
      EXPECT_EQ(ntfs_get_le64(dv + 16), 0x123456u);
      EXPECT_EQ(ni->rdev, makedev(7, 0x123456));
    }
    // The inode and what the caller gets back.
    const uint16_t mask = c.type == VLNK ? 0 : c.type == VDIR ? vol_->dmask : vol_->fmask;
    EXPECT_EQ(ni->mode, c.mode & ~mask);
    EXPECT_EQ(va.va_mode, ni->mode);
    EXPECT_EQ(va.va_flags, ((inherited | c.attrs) & FILE_ATTR_ARCHIVE) ? 0u : SF_ARCHIVED);
    EXPECT_EQ(ni->type, c.type == VDIR ? uint32_t{AT_INDEX_ALLOCATION} : uint32_t{AT_DATA});
    EXPECT_EQ(ni->data_size, dir_layout ? 0 : int64_t{c.data});
    EXPECT_EQ(ni->creation_time.tv_sec, created.tv_sec);
    EXPECT_EQ(ni->last_access_time.tv_nsec, created.tv_nsec);
    EXPECT_TRUE(NIno(ni, NInoAlloc)) << "woken only by the caller";
    ASSERT_NE(ni->vn, nullptr);
    EXPECT_EQ(vnode_vtype(ni->vn), c.type);
    if (c.type == VLNK) {
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(ni->finder_info), 8), "slnkrhap");
    }
    seqs.push_back(m->sequence_number);
    ntfs_mft_record_unmap(ni);
    made.push_back(ni);
  }
  EXPECT_EQ(vol_->nr_free_mft_records, free_before - static_cast<int64_t>(made.size()));

  // On the disk after a sync, each record as it was handed out.
  ASSERT_EQ(kvfs_sync(handle_, 1), 0);
  std::vector<uint8_t> raw(vol_->mft_record_size);
  for (size_t i = 0; i < made.size(); i++) {
    ASSERT_EQ(ntfs_mft_record_copy_raw(vol_, made[i]->mft_no, raw.data()), 0);
    const auto* m = reinterpret_cast<const ntfs_mft_record*>(raw.data());
    EXPECT_EQ(m->magic, NTFS_MAGIC_FILE);
    EXPECT_TRUE(m->flags & MFT_RECORD_IN_USE) << made[i]->mft_no;
    EXPECT_EQ(m->sequence_number, seqs[i]);
    EXPECT_EQ(AttributesOf(m).size(), 3u);
  }
  // ntfs-3g's ntfsinfo reads each record and its attributes.  (It also
  // compares every record of $MFTMirr's first cluster with $MFT.)
  const std::string img = SaveImage();
  for (ntfs_inode* ni : made) {
    const auto r = qm::testing::RunCommand({"ntfsinfo", "-f", "-i", std::to_string(ni->mft_no), img});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    for (const char* attr : {"$STANDARD_INFORMATION", "$SECURITY_DESCRIPTOR",
                             (ni->mft_no == made[1]->mft_no || ni->mft_no == made[3]->mft_no) ? "$INDEX_ROOT" : "$DATA"}) {
      EXPECT_NE(r.out.find(std::string("Dumping attribute ") + attr), std::string::npos)
          << "record " << ni->mft_no << " " << attr << "\n" << r.out;
    }
  }
  for (ntfs_inode* ni : made) GiveUpNewFile(vol_, ni);
  EXPECT_EQ(vol_->nr_free_mft_records, free_before);
  ntfs_volume_settle(vol_);
  EXPECT_EQ(MftBitmap(vol_), before);
  EXPECT_FALSE(NVolErrors(vol_));
  Unmount();
  std::string lines;
  EXPECT_EQ(Check(&lines), 0) << lines;
  Mount();
}

// The failures of a record allocation, for an extension record and for a
// new file: a device read that fails after the bit was set gives the bit
// back (and leaves no inode of the new file cached); a record found in use
// although its bit is clear, or whose inode is cached, keeps its bit, marks
// the volume and the search takes the next one.
TEST_P(DriverAllocTest, FailedRecordAllocationsGiveBackWhatTheyTook) {
  ntfs_inode* base = vol_->root_ni;
  const std::vector<uint8_t> before = MftBitmap(vol_);
  const int64_t free_before = vol_->nr_free_mft_records;
  const int64_t pos_before = vol_->mft_data_pos;
  ntfs_inode* ni = nullptr;
  ntfs_mft_record* m = nullptr;
  ntfs_attr_record* a = nullptr;
  vnode_attr va{};
  va.va_type = VREG;
  for (vnode_attr* kind : {static_cast<vnode_attr*>(nullptr), &va}) {
    SCOPED_TRACE(kind == nullptr ? "extension record" : "new file");
    // The record's buffer cannot be read.
    ASSERT_EQ(kvfs_sync(handle_, 1), 0);
    ASSERT_EQ(buf_invalidateblks(vol_->mft_ni->vn, 0, 0, 0), 0);
    dev_->FailAfter(qm::blockdev::TestDevice::kRead, 0, Q_EIO, -1);
    EXPECT_NE(ntfs_mft_record_alloc(vol_, kind, nullptr, base, &ni, &m, &a), 0);
    dev_->ClearFault();
    EXPECT_EQ(vol_->nr_free_mft_records, free_before);
    EXPECT_EQ(vol_->mft_data_pos, pos_before);
    // The record the allocation took and gave back: the first free one from
    // mft_data_pos.
    uint64_t taken = static_cast<uint64_t>(std::max<int64_t>(pos_before, 24));
    while ((before[taken >> 3] >> (taken & 7)) & 1) taken++;
    ntfs_inode_peek peek{};
    const ntfs_inode_key key{taken, nullptr, 0, 0, 0};
    EXPECT_FALSE(ntfs_inode_hash_peek(vol_, &key, &peek)) << "the new file's inode stayed cached";
    ntfs_volume_settle(vol_);
    EXPECT_EQ(MftBitmap(vol_), before);
    EXPECT_FALSE(NVolErrors(vol_));
  }

  // A record in use behind a clear bit.
  ASSERT_EQ(ntfs_mft_record_alloc(vol_, nullptr, nullptr, base, &ni, &m, &a), 0);
  const uint64_t first = ni->mft_no;
  ntfs_mft_record_unmap(ni);
  lck_rw_lock_exclusive(vol_->mftbmp_lock);
  ASSERT_EQ(ntfs_mftbmp_bits_set(vol_, static_cast<int64_t>(first), 1, 0, false), 0);
  vol_->mft_data_pos = 24;
  lck_rw_unlock_exclusive(vol_->mftbmp_lock);
  ASSERT_EQ(ntfs_mft_record_alloc(vol_, nullptr, nullptr, base, &ni, &m, &a), 0);
  EXPECT_GT(ni->mft_no, first);
  EXPECT_TRUE(NVolErrors(vol_));
  std::vector<uint8_t> after = MftBitmap(vol_);
  EXPECT_TRUE((after[first >> 3] >> (first & 7)) & 1);
  const uint64_t second = ni->mft_no;
  ntfs_mft_record_unmap(ni);
  FreeExtension(base, second);
  FreeExtension(base, first);

  // A new file whose record's inode is cached behind a clear bit.
  NVolClearFlags(vol_, NTFS_VOL_ERRORS);
  ASSERT_EQ(ntfs_mft_record_alloc(vol_, &va, nullptr, base, &ni, &m, &a), 0);
  ntfs_inode* cached = ni;
  ntfs_mft_record_unmap(cached);
  ntfs_inode_wakeup(cached);  // as its creator does once it is linked
  lck_rw_lock_exclusive(vol_->mftbmp_lock);
  ASSERT_EQ(ntfs_mftbmp_bits_set(vol_, static_cast<int64_t>(cached->mft_no), 1, 0, false), 0);
  vol_->mft_data_pos = static_cast<int64_t>(cached->mft_no);
  lck_rw_unlock_exclusive(vol_->mftbmp_lock);
  ASSERT_EQ(ntfs_mft_record_alloc(vol_, &va, nullptr, base, &ni, &m, &a), 0);
  EXPECT_GT(ni->mft_no, cached->mft_no);
  EXPECT_TRUE(NVolErrors(vol_));
  after = MftBitmap(vol_);
  EXPECT_TRUE((after[cached->mft_no >> 3] >> (cached->mft_no & 7)) & 1);
  ntfs_mft_record_unmap(ni);
  GiveUpNewFile(vol_, ni);
  GiveUpNewFile(vol_, cached);
  ntfs_volume_settle(vol_);
  EXPECT_EQ(MftBitmap(vol_), before);
}

// ---- $MFT growth ----------------------------------------------------------------------

// Takes every free cluster and gives back every other one, so that the
// volume's free space is single clusters: the clusters $MFT grows by then
// each become a run of their own (and where a record is larger than a
// cluster, every new record lies in two runs or more).  The clusters kept
// are in *held.
void FragmentFreeSpace(ntfs_volume* vol, ntfs_runlist* held) {
  ntfs_runlist all{};
  ASSERT_EQ(ntfs_cluster_alloc(vol, 0, vol->nr_free_clusters, -1, DATA_ZONE, false, &all), 0);
  std::vector<ntfs_run_entry> keep;
  VCN vcn = 0;
  int64_t n = 0;
  for (uint32_t i = 0; i + 1 < all.elements; i++) {
    for (int64_t c = 0; c < all.rl[i].length; c++, n++) {
      const LCN lcn = all.rl[i].lcn + c;
      if (n % 2 == 0) {
        const ntfs_run_entry one[2] = {{0, lcn, 1}, {1, LCN_ENOENT, 0}};
        ASSERT_EQ(ntfs_cluster_free_from_rl_kind(vol, one, 0, 1, nullptr, NTFS_FREE_NOW), 0);
      } else {
        keep.push_back({vcn, lcn, 1});
        vcn += 1;
      }
    }
  }
  ntfs_rl_free(&all);
  keep.push_back({vcn, LCN_RL_NOT_MAPPED, 0});
  held->rl = static_cast<ntfs_run_entry*>(kshim_alloc(keep.size() * sizeof(ntfs_run_entry)));
  std::copy(keep.begin(), keep.end(), held->rl);
  held->elements = held->alloc_count = static_cast<uint32_t>(keep.size());
}

// New files until $MFT's $DATA has moved into extension records `splits`
// times (or `limit` files were made): the inodes made.
std::vector<ntfs_inode*> FilesUntilSplit(ntfs_volume* vol, int32_t splits, size_t limit) {
  std::vector<ntfs_inode*> made;
  const int32_t base = ntfs_stat_get(NTFS_STAT_mft_ext_splits);
  while (ntfs_stat_get(NTFS_STAT_mft_ext_splits) - base < splits && made.size() < limit) {
    vnode_attr va{};
    va.va_type = VREG;
    ntfs_inode* ni = nullptr;
    ntfs_mft_record* m = nullptr;
    ntfs_attr_record* a = nullptr;
    const int err = ntfs_mft_record_alloc(vol, &va, nullptr, vol->root_ni, &ni, &m, &a);
    EXPECT_EQ(err, 0) << "file " << made.size();
    if (err != 0) break;
    ntfs_mft_record_unmap(ni);
    made.push_back(ni);
  }
  return made;
}

// What the create path does with a new file after the allocation, done by
// hand: `name` (ASCII) in the root directory, with `content` as its
// resident data, one link, its entry in the root's index, woken.
void LinkNewFile(ntfs_volume* vol, ntfs_inode* ni, const std::string& name, const std::string& content) {
  ntfs_mft_record* m = nullptr;
  ASSERT_EQ(ntfs_mft_record_map(ni, &m), 0);
  auto* si = reinterpret_cast<ntfs_attr_record*>(reinterpret_cast<uint8_t*>(m) + m->attrs_offset);
  const uint8_t* times = ntfs_attr_value(si);
  std::vector<uint8_t> key(NTFS_FILE_NAME_ATTR_HEADER_SIZE + 2 * name.size(), 0);
  ntfs_put_le64(key.data(), ntfs_mref_make(vol->root_ni->mft_no, vol->root_ni->seq_no));
  std::memcpy(key.data() + 8, times, 32);
  ntfs_put_le64(key.data() + 40, ntfs_align8(static_cast<uint32_t>(content.size())));
  ntfs_put_le64(key.data() + 48, content.size());
  ntfs_put_le32(key.data() + 56, ntfs_get_le32(times + 32));
  key[64] = static_cast<uint8_t>(name.size());
  for (size_t k = 0; k < name.size(); k++) ntfs_put_le16(key.data() + 66 + 2 * k, static_cast<uint8_t>(name[k]));
  auto* fn = reinterpret_cast<ntfs_attr_record*>(reinterpret_cast<uint8_t*>(si) + si->length);
  ASSERT_EQ(ntfs_attr_record_put(m, fn, AT_FILE_NAME, nullptr, 0, static_cast<uint32_t>(key.size())), 0);
  std::memcpy(reinterpret_cast<uint8_t*>(fn) + fn->resident.value_offset, key.data(), key.size());
  ntfs_attr_cursor ctx;
  ntfs_attr_cursor_init(&ctx, ni, m);
  ASSERT_EQ(ntfs_attr_lookup(AT_DATA, AT_NO_NAME, 0, 0, nullptr, 0, &ctx), 0);
  ASSERT_EQ(ntfs_attr_value_resize(m, ctx.a, static_cast<uint32_t>(content.size())), 0);
  std::memcpy(reinterpret_cast<uint8_t*>(ctx.a) + ctx.a->resident.value_offset, content.data(), content.size());
  ni->data_size = ni->initialized_size = static_cast<int64_t>(content.size());
  ni->allocated_size = ctx.a->length - ctx.a->resident.value_offset;
  ntfs_attr_cursor_release(&ctx);
  m->link_count = 1;
  ni->link_count = 1;
  NInoSet(ni, NInoRecordDirty);
  ntfs_mft_record_unmap(ni);
  ntfs_inode* idx = nullptr;
  ASSERT_EQ(ntfs_index_inode_get(vol->root_ni, NTFS_I30, NTFS_I30_LEN, false, &idx), 0);
  lck_rw_lock_exclusive(idx->lock);
  ntfs_index_cursor* c = ntfs_index_cursor_open(idx);
  int err = ntfs_index_lookup(key.data(), static_cast<int>(key.size()), &c);
  EXPECT_EQ(err, Q_ENOENT) << name;
  if (err == Q_ENOENT) {
    err = ntfs_index_entry_add_or_node_split(c, false, 0, key.data(), static_cast<int>(key.size()),
                                             ntfs_mref_make(ni->mft_no, ni->seq_no), nullptr, 0);
  }
  ntfs_index_cursor_free(c);
  lck_rw_unlock_exclusive(idx->lock);
  ntfs_inode_put(idx);
  EXPECT_EQ(err, 0) << name;
  ntfs_inode_wakeup(ni);
  vnode_put(ni->vn);
}

// The records ntfsinfo names for the attributes of `type` ("$DATA") it
// dumps, in order.
std::vector<uint64_t> RecordsOf(const std::string& ntfsinfo_out, const std::string& type) {
  std::vector<uint64_t> out;
  const std::string head = "Dumping attribute " + type + " (";
  for (size_t pos = ntfsinfo_out.find(head); pos != std::string::npos; pos = ntfsinfo_out.find(head, pos + 1)) {
    const size_t at = ntfsinfo_out.find("from mft record ", pos);
    if (at == std::string::npos) break;
    out.push_back(std::stoull(ntfsinfo_out.substr(at + 16)));
  }
  return out;
}

// $MFT grown on a volume whose free space is single clusters, until its
// $DATA no longer fits in record 0 and has moved on into records 16-23
// twice: the new files' records are all different, past 23, in use in the
// MFT bitmap.  Three files of the last records are linked in the root, the
// others given up, the clusters given back: the checker finds the volume
// consistent and $MFT still grown; ntfsinfo shows record 0 with an
// attribute list and $MFT's $DATA in record 0 then in records 16-23; records
// 0-3 are equal in $MFT and $MFTMirr; ntfs-3g reads the linked files.
TEST_P(DriverAllocTest, MftGrowsIntoItsOwnExtensionRecords) {
  if (vol_->nr_free_clusters < 2000) GTEST_SKIP() << "too little free space to fragment";
  const int64_t records_before = vol_->nr_mft_records;
  ntfs_runlist held{};
  FragmentFreeSpace(vol_, &held);
  const std::vector<ntfs_inode*> made = FilesUntilSplit(vol_, 2, 20000);
  ASSERT_TRUE(NIno(vol_->mft_ni, NInoAttrList)) << made.size() << " files";
  EXPECT_GT(vol_->nr_mft_records, records_before);
  EXPECT_GE(vol_->mft_ni->rl.rl.elements, 100u) << "runs of $MFT";
  const std::vector<uint8_t> during = MftBitmap(vol_);
  std::vector<uint64_t> numbers;
  for (ntfs_inode* ni : made) {
    numbers.push_back(ni->mft_no);
    EXPECT_TRUE((during[ni->mft_no >> 3] >> (ni->mft_no & 7)) & 1) << ni->mft_no;
  }
  std::sort(numbers.begin(), numbers.end());
  EXPECT_EQ(std::adjacent_find(numbers.begin(), numbers.end()), numbers.end()) << "a record given twice";
  EXPECT_GE(numbers.front(), 24u);
  EXPECT_FALSE(NVolErrors(vol_));

  // The files of the last records (described by extents in records 16-23)
  // are linked in the root with a content of their own; the others go.
  std::vector<ntfs_inode*> order = made;
  std::sort(order.begin(), order.end(), [](ntfs_inode* x, ntfs_inode* y) { return x->mft_no > y->mft_no; });
  std::map<std::string, std::string> linked;
  for (size_t i = 0; i < order.size(); i++) {
    if (i >= 3) {
      GiveUpNewFile(vol_, order[i]);
      continue;
    }
    const std::string name = "grown-" + std::to_string(order[i]->mft_no) + ".txt";
    linked[name] = "record " + std::to_string(order[i]->mft_no) + " of a grown $MFT\n";
    LinkNewFile(vol_, order[i], name, linked[name]);
  }
  ASSERT_EQ(ntfs_cluster_free_from_rl_kind(vol_, held.rl, 0, -1, nullptr, NTFS_FREE_NOW), 0);
  ntfs_rl_free(&held);
  const int64_t grown = vol_->nr_mft_records;
  const Geometry geo = Geo();
  Unmount();
  std::string lines;
  EXPECT_EQ(Check(&lines), 0) << lines;
  Mount();
  EXPECT_EQ(vol_->nr_mft_records, grown);
  EXPECT_TRUE(NIno(vol_->mft_ni, NInoAttrList));
  Unmount();

  EXPECT_TRUE(SystemRecordsMirrored(geo));
  {
    const std::string img = SaveImage();
    const auto info = qm::testing::RunCommand({"ntfsinfo", "-f", "-i", "0", img});
    ASSERT_EQ(info.exit_code, 0) << info.err;
    EXPECT_EQ(RecordsOf(info.out, "$ATTRIBUTE_LIST"), std::vector<uint64_t>{0}) << info.out;
    const std::vector<uint64_t> data = RecordsOf(info.out, "$DATA");
    ASSERT_GE(data.size(), 3u) << info.out;
    EXPECT_EQ(data[0], 0u);
    for (size_t i = 1; i < data.size(); i++) {
      EXPECT_GE(data[i], 16u);
      EXPECT_LE(data[i], 23u);
    }
    for (const auto& [name, content] : linked) {
      const auto cat = qm::testing::RunCommand({"ntfscat", "-f", img, name});
      EXPECT_EQ(cat.exit_code, 0) << name << ": " << cat.err;
      EXPECT_EQ(cat.out, content) << name;
      EXPECT_EQ(cat.err.find("multi-sector"), std::string::npos) << name << ": " << cat.err;
    }
  }
  Mount();
}

// The MFT bitmap grows by one cluster: elsewhere, as a run of its own, when
// the cluster after its last run is in use, and then in place after that
// new run; the allocated size in record 0 and the inode follow each time,
// the clusters are marked in $Bitmap, and the volume stays consistent.
TEST_P(DriverAllocTest, MftBitmapGrowsByACluster) {
  ntfs_inode* bmp = vol_->mftbmp_ni;
  auto last_run = [&]() { return bmp->rl.rl.rl[bmp->rl.rl.elements - 2]; };
  auto grow = [&]() {
    lck_rw_lock_exclusive(vol_->mftbmp_lock);
    lck_rw_lock_exclusive(bmp->rl.lock);
    const int err = ntfs_mft_bitmap_extend_allocation_nolock(vol_);
    lck_rw_unlock_exclusive(bmp->rl.lock);
    lck_rw_unlock_exclusive(vol_->mftbmp_lock);
    return err;
  };
  const int64_t alloc = bmp->allocated_size;
  const int64_t free_clusters = vol_->nr_free_clusters;
  // The cluster after the last run, taken for the first growth.
  const ntfs_run_entry before = last_run();
  const LCN next = before.lcn + before.length;
  ASSERT_LT(next, vol_->nr_clusters);
  const bool was_used = Bit(Bitmap(), next);
  if (!was_used) {
    lck_rw_lock_exclusive(vol_->lcnbmp_lock);
    EXPECT_EQ(ntfs_lcn_bits_set(vol_, next, 1, 1, false), 0);
    lck_rw_unlock_exclusive(vol_->lcnbmp_lock);
  }

  ASSERT_EQ(grow(), 0);
  const ntfs_run_entry elsewhere = last_run();
  EXPECT_NE(elsewhere.lcn, next);
  EXPECT_EQ(elsewhere.length, 1);
  EXPECT_EQ(elsewhere.vcn, before.vcn + before.length);
  ASSERT_EQ(grow(), 0);
  const ntfs_run_entry in_place = last_run();
  EXPECT_EQ(in_place.lcn, elsewhere.lcn) << "the second cluster follows the first";
  EXPECT_EQ(in_place.length, 2);
  EXPECT_EQ(bmp->allocated_size, alloc + 2 * vol_->cluster_size);
  const std::vector<uint8_t> map = Bitmap();
  EXPECT_TRUE(Bit(map, in_place.lcn) && Bit(map, in_place.lcn + 1));
  EXPECT_EQ(vol_->nr_free_clusters, free_clusters - 2);
  if (!was_used) {
    lck_rw_lock_exclusive(vol_->lcnbmp_lock);
    EXPECT_EQ(ntfs_lcn_bits_set(vol_, next, 1, 0, false), 0);
    lck_rw_unlock_exclusive(vol_->lcnbmp_lock);
  }
  // Record 0 says so after a fresh mount.
  Unmount();
  std::string lines;
  EXPECT_EQ(Check(&lines), 0) << lines;
  Mount();
  EXPECT_EQ(vol_->mftbmp_ni->allocated_size, alloc + 2 * vol_->cluster_size);
}

// Growth that fails.  With every cluster taken, the allocation that has to
// grow $MFT answers ENOSPC and leaves $MFT's sizes and runlist, the free
// record count and the MFT bitmap's bits as they were.  With the device
// failing writes, the durable write of a growth fails: the record is still
// handed out but the volume is marked with errors and c3_errors counts it;
// once the device works again the records reach it and, given up, leave a
// consistent volume.
TEST_P(DriverAllocTest, FailedMftGrowthIsReportedAndUndone) {
  // A journal commit in the window where writes fail below would break the
  // journal and fail the volume's later changes (the journal's tests judge
  // that): this test keeps to $MFT growth, on a volume whose journal only
  // keeps its log.
  int64_t level = 0;
  ASSERT_EQ(kvfs_sysctl_get("vfs.generic.quillmere.journal", &level), 0);
  Unmount();
  ASSERT_EQ(kvfs_sysctl_set("vfs.generic.quillmere.journal", 1), 0);
  Mount();
  ASSERT_EQ(kvfs_sysctl_set("vfs.generic.quillmere.journal", level), 0);
  ntfs_inode* mft = vol_->mft_ni;
  ntfs_runlist all{};
  ASSERT_EQ(ntfs_cluster_alloc(vol_, 0, vol_->nr_free_clusters, -1, DATA_ZONE, false, &all), 0);
  std::vector<ntfs_inode*> made;
  vnode_attr va{};
  va.va_type = VREG;
  int err = 0;
  while (made.size() < 20000) {
    const int64_t alloc = mft->allocated_size, data = mft->data_size, init = mft->initialized_size;
    const uint32_t runs = mft->rl.rl.elements;
    const int64_t free_records = vol_->nr_free_mft_records;
    const std::vector<uint8_t> bits = MftBitmap(vol_);
    ntfs_inode* ni = nullptr;
    ntfs_mft_record* m = nullptr;
    ntfs_attr_record* a = nullptr;
    err = ntfs_mft_record_alloc(vol_, &va, nullptr, vol_->root_ni, &ni, &m, &a);
    if (err != 0) {
      EXPECT_EQ(mft->allocated_size, alloc);
      EXPECT_EQ(mft->data_size, data);
      EXPECT_EQ(mft->initialized_size, init);
      EXPECT_EQ(mft->rl.rl.elements, runs);
      EXPECT_EQ(vol_->nr_free_mft_records, free_records);
      ntfs_volume_settle(vol_);
      std::vector<uint8_t> after = MftBitmap(vol_);
      ASSERT_GE(after.size(), bits.size());
      EXPECT_TRUE(std::all_of(after.begin() + static_cast<std::ptrdiff_t>(bits.size()), after.end(),
                              [](uint8_t b) { return b == 0; }));
      after.resize(bits.size());
      EXPECT_EQ(after, bits);
      break;
    }
    ntfs_mft_record_unmap(ni);
    made.push_back(ni);
  }
  EXPECT_EQ(err, Q_ENOSPC);
  EXPECT_FALSE(NVolErrors(vol_));
  ASSERT_EQ(ntfs_cluster_free_from_rl_kind(vol_, all.rl, 0, -1, nullptr, NTFS_FREE_NOW), 0);
  ntfs_rl_free(&all);

  // Writes fail while $MFT grows.
  ASSERT_EQ(kvfs_sync(handle_, 1), 0);
  const int32_t errors = ntfs_stat_get(NTFS_STAT_c3_errors);
  const int32_t syncs = ntfs_stat_get(NTFS_STAT_c3_mft_ext_syncs);
  dev_->FailAfter(kWrite, 0, Q_EIO, -1);
  while (ntfs_stat_get(NTFS_STAT_c3_errors) == errors && ntfs_stat_get(NTFS_STAT_c3_mft_ext_syncs) == syncs &&
         made.size() < 20000) {
    ntfs_inode* ni = nullptr;
    ntfs_mft_record* m = nullptr;
    ntfs_attr_record* a = nullptr;
    ASSERT_EQ(ntfs_mft_record_alloc(vol_, &va, nullptr, vol_->root_ni, &ni, &m, &a), 0);
    ntfs_mft_record_unmap(ni);
    made.push_back(ni);
  }
  dev_->ClearFault();
  EXPECT_EQ(ntfs_stat_get(NTFS_STAT_c3_errors), errors + 1);
  EXPECT_EQ(ntfs_stat_get(NTFS_STAT_c3_mft_ext_syncs), syncs);
  EXPECT_TRUE(NVolErrors(vol_));
  for (ntfs_inode* ni : made) GiveUpNewFile(vol_, ni);
  EXPECT_EQ(kvfs_sync(handle_, 1), 0);
  Unmount();
  // Left dirty for the checker, which finds nothing else wrong; its repair
  // run makes the volume mountable read-write again.
  std::string lines;
  EXPECT_EQ(Check(&lines), 0) << lines;
  EXPECT_NE(lines.find("volume is dirty"), std::string::npos) << lines;
  lines.clear();
  EXPECT_EQ(kvfs_check_host(dev_->host(), "alloc", 'y', 1, Collect, &lines), 0) << lines;
  Mount();
}

// The system records rewritten through the driver reach $MFTMirr byte for
// byte as they reach $MFT: records 0 to 3 ($MFT, $MFTMirr, $LogFile,
// $Volume) and, where a cluster holds more than four records, the system
// records of $MFTMirr's cluster (the root and $Bitmap among them), which
// ntfs-3g compares too.
TEST_P(DriverAllocTest, RewrittenSystemRecordsAreMirroredByteForByte) {
  const uint32_t size = vol_->mft_record_size;
  const uint32_t mirrored = std::clamp(vol_->cluster_size / size, 4u, 16u);
  EXPECT_EQ(vol_->mftmirr_size, mirrored);
  const uint64_t mft = static_cast<uint64_t>(vol_->mft_lcn) * vol_->cluster_size;
  const uint64_t mirror = static_cast<uint64_t>(vol_->mftmirr_lcn) * vol_->cluster_size;
  ASSERT_EQ(kvfs_sync(handle_, 1), 0);
  dev_->ResetCounters();
  for (ntfs_inode* ni : {vol_->mft_ni, vol_->mftmirr_ni, vol_->logfile_ni, vol_->vol_ni, vol_->root_ni, vol_->lcnbmp_ni}) {
    ASSERT_NE(ni, nullptr);
    ntfs_mft_record* m = nullptr;
    ASSERT_EQ(ntfs_mft_record_map(ni, &m), 0) << ni->mft_no;
    NInoSet(ni, NInoRecordDirty);
    ntfs_mft_record_unmap(ni);
  }
  ASSERT_EQ(kvfs_sync(handle_, 1), 0);
  // Both copies were written.
  bool wrote_mft = false, wrote_mirror = false;
  for (const auto& op : dev_->writes_log()) {
    wrote_mft |= op.offset < mft + 4 * size && op.offset + op.length > mft;
    wrote_mirror |= op.offset < mirror + 4 * size && op.offset + op.length > mirror;
  }
  EXPECT_TRUE(wrote_mft);
  EXPECT_TRUE(wrote_mirror);
  Unmount();
  std::vector<uint8_t> in_mft(size_t{mirrored} * size), in_mirror(size_t{mirrored} * size);
  dev_->Peek(mft, in_mft.data(), in_mft.size());
  dev_->Peek(mirror, in_mirror.data(), in_mirror.size());
  for (uint32_t i = 0; i < mirrored; i++) {
    EXPECT_TRUE(std::equal(in_mft.begin() + i * size, in_mft.begin() + (i + 1) * size, in_mirror.begin() + i * size))
        << "record " << i << " of " << mirrored;
  }
  std::string lines;
  EXPECT_EQ(Check(&lines), 0) << lines;
  // ntfs-3g opens the volume (it refuses one whose mirror differs).
  const auto fix = qm::testing::RunCommand({"ntfsfix", "-n", SaveImage()});
  EXPECT_EQ(fix.exit_code, 0) << fix.out << fix.err;
  Mount();
}

// A changed record that lives in its private copy (several records per
// $MFT buffer) goes back into its buffer at the unmap.  When the buffer
// cannot be read back, the inode's sync answers the error instead of writing
// the buffer without the change; the inode and the record stay dirty and the
// volume is marked.  Once the device reads again, the next sync puts the
// change on the disk, where a fresh mount finds it and the checker calls the
// volume consistent.
TEST_P(DriverAllocTest, ARecordKeptOutOfItsBufferFailsTheSyncAndGoesBackLater) {
  if (vol_->mft_io_records_mask == 0) GTEST_SKIP() << "one record per $MFT buffer: no private copy";
  ntfs_test::TunableGuard no_read_ahead(NTFS_TUN_mft_ra, 0);
  ntfs_inode* root = vol_->root_ni;
  ntfs_mft_record* m = nullptr;
  ASSERT_EQ(ntfs_mft_record_map(root, &m), 0);  // the private copy exists from here on
  EXPECT_EQ(ntfs_mft_record_unmap(root), 0);
  ASSERT_NE(root->mrec_copy, nullptr);
  ntfs_volume_settle(vol_);
  buf_flushdirtyblks(vol_->mft_ni->vn, 1, 0, "test");
  // Every read of the root's $MFT buffer fails from before it is dropped
  // (it lies in $MFT's first run), so no other thread of the volume can
  // read it back first.
  const int64_t first = static_cast<int64_t>(root->mft_no) & ~vol_->mft_io_records_mask;
  const uint64_t block_bytes = static_cast<uint64_t>(vol_->mft_io_records_mask + 1) * vol_->mft_record_size;
  dev_->FailRange(kRead, (static_cast<uint64_t>(vol_->mft_lcn) << vol_->cluster_size_shift) +
                             (static_cast<uint64_t>(first) << vol_->mft_record_size_shift),
                  block_bytes, Q_EIO, -1);
  ASSERT_EQ(buf_invalblkno(vol_->mft_ni->vn, first, 0), 0);
  const ntfs_time when{1500000000, 0};
  root->last_data_change_time = when;
  NInoSet(root, NInoTimesDirty);
  EXPECT_EQ(ntfs_inode_sync(root, NTFS_SYNC_WAIT, false), Q_EIO);
  dev_->ClearFault();
  EXPECT_TRUE(NIno(root, NInoTimesDirty));
  EXPECT_TRUE(NIno(root, NInoRecordDirty));
  EXPECT_TRUE(NVolErrors(vol_));
  EXPECT_EQ(ntfs_inode_sync(root, NTFS_SYNC_WAIT, false), 0);
  EXPECT_FALSE(NIno(root, NInoRecordDirty));
  NVolClearFlags(vol_, NTFS_VOL_ERRORS);
  Unmount();
  std::string lines;
  EXPECT_EQ(Check(&lines), 0) << lines;
  Mount();
  EXPECT_EQ(vol_->root_ni->last_data_change_time.tv_sec, when.tv_sec);
}

// Record allocation holds the MFT bitmap's runlist lock while it waits for a
// bitmap page; a sync writing that bitmap holds its pages busy while it maps
// them.  The write must not wait for the lock: it answers ENXIO with the
// pages still dirty (so that the allocation gets its page), and succeeds
// once the lock is free.
TEST_P(DriverAllocTest, ABitmapWriteDoesNotWaitForARecordAllocation) {
  ntfs_inode* bmp = vol_->mftbmp_ni;
  ntfs_volume_settle(vol_);
  const int64_t last = vol_->nr_mft_records - 1;  // its bit turned and turned back
  const uint8_t bit = (MftBitmap(vol_)[last >> 3] >> (last & 7)) & 1;
  lck_rw_lock_exclusive(vol_->mftbmp_lock);
  ASSERT_EQ(ntfs_mftbmp_bits_set(vol_, last, 1, bit ^ 1, false), 0);
  ASSERT_EQ(ntfs_mftbmp_bits_set(vol_, last, 1, bit, false), 0);
  lck_rw_unlock_exclusive(vol_->mftbmp_lock);
  ASSERT_TRUE(kshim_ubc_has_dirty(bmp->vn));
  auto write_bitmap = [&] {
    return std::async(std::launch::async, [&] {
      off_t resid = 0;
      return ubc_msync(bmp->vn, 0, ubc_getsize(bmp->vn), &resid, UBC_PUSHDIRTY | UBC_SYNC);
    });
  };
  lck_rw_lock_exclusive(bmp->rl.lock);
  auto busy = write_bitmap();
  const bool done = busy.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  lck_rw_unlock_exclusive(bmp->rl.lock);
  ASSERT_TRUE(done) << "the bitmap write waited for the runlist lock";
  EXPECT_EQ(busy.get(), Q_ENXIO);
  EXPECT_TRUE(kshim_ubc_has_dirty(bmp->vn));
  EXPECT_EQ(write_bitmap().get(), 0);
  EXPECT_FALSE(kshim_ubc_has_dirty(bmp->vn));
  EXPECT_FALSE(NVolErrors(vol_));
  Unmount();
  std::string lines;
  EXPECT_EQ(Check(&lines), 0) << lines;
  Mount();
}

// A growth of $MFT formats its new records holding $MFT's runlist lock
// exclusively, and waits for each record's buffer.  A flush that takes such
// a buffer meanwhile must write it without waiting for that lock, or the
// two wait for each other until the wait limit poisons the volume.
TEST_P(DriverAllocTest, AnMftBufferWriteDoesNotWaitForAGrowth) {
  ntfs_inode* mft = vol_->mft_ni;
  ntfs_volume_settle(vol_);
  const int64_t record = ntfs_inode_sizes_get(mft).initialized >> vol_->mft_record_size_shift;
  if (record >= vol_->mftbmp_ni->initialized_size * 8) GTEST_SKIP() << "no MFT bitmap bit for a new record";
  lck_rw_lock_exclusive(vol_->mftbmp_lock);
  lck_rw_lock_exclusive(mft->rl.lock);
  int64_t first = -1, end = -1;
  const int grown = ntfs_mft_grow_to(vol_, record, &first, &end);
  auto flush = std::async(std::launch::async, [&] { buf_flushdirtyblks(mft->vn, 1, 0, "test"); });
  const bool done = flush.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  lck_rw_unlock_exclusive(mft->rl.lock);
  lck_rw_unlock_exclusive(vol_->mftbmp_lock);
  ASSERT_EQ(grown, 0);
  EXPECT_LE(first, record);
  EXPECT_GT(end, record);
  ASSERT_TRUE(done) << "the write of new records [" << first << ", " << end << ") waited for $MFT's runlist lock";
  EXPECT_FALSE(NVolErrors(vol_));
  Unmount();
  std::string lines;
  EXPECT_EQ(Check(&lines), 0) << lines;
  Mount();
}

// The same for an $MFT buffer that spans two runs, which cannot keep one
// device block: clusters smaller than a buffer, and a growth whose new
// clusters come in pieces (the cluster after $MFT's end free, the next one
// taken), so that the buffer at the old end of the allocation lies half in
// each piece.
TEST_P(DriverAllocTest, AnMftBufferOverTwoRunsWritesWithoutWaitingForAGrowth) {
  ntfs_inode* mft = vol_->mft_ni;
  if (vol_->cluster_size >= vol_->mft_io_size) GTEST_SKIP() << "every $MFT buffer lies in one cluster";
  ntfs_volume_settle(vol_);
  const ntfs_inode_sizes sizes = ntfs_inode_sizes_get(mft);
  const int64_t record = sizes.allocated >> vol_->mft_record_size_shift;
  if (record >= vol_->mftbmp_ni->initialized_size * 8) GTEST_SKIP() << "no MFT bitmap bit for a new record";
  lck_rw_lock_exclusive(vol_->mftbmp_lock);
  lck_rw_lock_exclusive(mft->rl.lock);
  const VCN last = (sizes.allocated - 1) >> vol_->cluster_size_shift;
  int64_t left = 0;
  const LCN end = ntfs_attr_vcn_to_lcn_nolock(mft, last, true, &left) + 1;
  ntfs_runlist taken{};
  const int took = ntfs_cluster_alloc(vol_, 0, 1, end + 1, MFT_ZONE, false, &taken);
  const bool placed = took == 0 && taken.rl[0].lcn == end + 1;
  int grown = -1;
  int64_t first = -1, last_new = -1;
  std::string runs;
  bool done = false;
  std::future<void> flush;  // waited for once the lock is free
  if (placed) {
    grown = ntfs_mft_grow_to(vol_, record, &first, &last_new);
    runs = ntfs_test::ShowRuns(mft->rl.rl);
    flush = std::async(std::launch::async, [&] { buf_flushdirtyblks(mft->vn, 1, 0, "test"); });
    done = flush.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  }
  lck_rw_unlock_exclusive(mft->rl.lock);
  lck_rw_unlock_exclusive(vol_->mftbmp_lock);
  if (flush.valid()) flush.wait();
  if (took == 0) {
    EXPECT_EQ(ntfs_cluster_free_from_rl_kind(vol_, taken.rl, 0, -1, nullptr, NTFS_FREE_NOW), 0);
    ntfs_rl_free(&taken);
  }
  ASSERT_TRUE(placed) << "the cluster after $MFT's end + 1 (" << end + 1 << ") was not free";
  ASSERT_EQ(grown, 0);
  bool split = false;
  const int64_t per_buffer = vol_->mft_io_size >> vol_->cluster_size_shift;
  for (uint32_t i = 1; i < mft->rl.rl.elements; i++) split |= mft->rl.rl.rl[i].vcn % per_buffer != 0;
  EXPECT_TRUE(split) << "no buffer over two runs: " << runs;
  ASSERT_TRUE(done) << "the write of new records [" << first << ", " << last_new << ") waited for $MFT's runlist lock; runs " << runs;
  EXPECT_FALSE(NVolErrors(vol_));
  Unmount();
  std::string lines;
  EXPECT_EQ(Check(&lines), 0) << lines;
  Mount();
}

// The same for a buffer over two runs that this mount did not make: the
// split is made by a growth (as above), then the volume is mounted again, so
// that the buffer comes from the disk with nothing noted for it.  Read once
// and changed, it is written while another thread holds $MFT's runlist lock
// exclusively (as a growth does, which may wait for the buffer, and as a
// mapper of one of its records and a growth waiting for the lock do
// together): the write waited for the lock until the wait limit before.
TEST_P(DriverAllocTest, AnMftBufferOverTwoRunsReadFromTheDiskWritesWithoutTheRunlistLock) {
  if (vol_->cluster_size >= vol_->mft_io_size) GTEST_SKIP() << "every $MFT buffer lies in one cluster";
  ntfs_volume_settle(vol_);
  {
    ntfs_inode* mft = vol_->mft_ni;
    const ntfs_inode_sizes sizes = ntfs_inode_sizes_get(mft);
    const int64_t record = sizes.allocated >> vol_->mft_record_size_shift;
    if (record >= vol_->mftbmp_ni->initialized_size * 8) GTEST_SKIP() << "no MFT bitmap bit for a new record";
    lck_rw_lock_exclusive(vol_->mftbmp_lock);
    lck_rw_lock_exclusive(mft->rl.lock);
    int64_t left = 0;
    const LCN end = ntfs_attr_vcn_to_lcn_nolock(mft, (sizes.allocated - 1) >> vol_->cluster_size_shift, true, &left) + 1;
    ntfs_runlist taken{};
    const int took = ntfs_cluster_alloc(vol_, 0, 1, end + 1, MFT_ZONE, false, &taken);
    const bool placed = took == 0 && taken.rl[0].lcn == end + 1;
    int64_t first = -1, last_new = -1;
    const int grown = placed ? ntfs_mft_grow_to(vol_, record, &first, &last_new) : -1;
    lck_rw_unlock_exclusive(mft->rl.lock);
    lck_rw_unlock_exclusive(vol_->mftbmp_lock);
    if (took == 0) {
      EXPECT_EQ(ntfs_cluster_free_from_rl_kind(vol_, taken.rl, 0, -1, nullptr, NTFS_FREE_NOW), 0);
      ntfs_rl_free(&taken);
    }
    ASSERT_TRUE(placed) << "the cluster after $MFT's end + 1 (" << end + 1 << ") was not free";
    ASSERT_EQ(grown, 0);
  }
  Unmount();
  Mount();
  ntfs_inode* mft = vol_->mft_ni;
  const int64_t per_buffer = vol_->mft_io_size >> vol_->cluster_size_shift;
  int64_t split = -1;
  for (uint32_t i = 1; i < mft->rl.rl.elements && split < 0; i++) {
    const ntfs_run_entry& r = mft->rl.rl.rl[i];
    if (r.lcn >= 0 && r.vcn % per_buffer != 0) split = r.vcn << vol_->cluster_size_shift;
  }
  ASSERT_GE(split, 0) << "no buffer over two runs: " << ntfs_test::ShowRuns(mft->rl.rl);
  const daddr64_t block = (split & ~static_cast<int64_t>(vol_->mft_io_size - 1)) >> vol_->mft_record_size_shift;
  ASSERT_EQ(vnode_get(mft->vn), 0);
  buf_t bp = nullptr;
  lck_rw_lock_shared(mft->rl.lock);
  ASSERT_EQ(buf_meta_bread(mft->vn, block, static_cast<int>(vol_->mft_io_size), nullptr, &bp), 0);
  lck_rw_unlock_shared(mft->rl.lock);
  EXPECT_EQ(buf_blkno(bp), buf_lblkno(bp)) << "the buffer kept one device block";
  ASSERT_EQ(buf_bdwrite(bp), 0);
  ASSERT_EQ(kvfs_set_wait_limit(5), 0);
  lck_rw_lock_exclusive(mft->rl.lock);
  int flushed = -1;
  std::thread flusher([&] {
    flushed = kshim_guard(Q_EIO, [&] {
      buf_flushdirtyblks(mft->vn, 1, 0, "test");
      return 0;
    });
  });
  flusher.join();
  lck_rw_unlock_exclusive(mft->rl.lock);
  vnode_put(mft->vn);
  kvfs_set_wait_limit(60);
  EXPECT_EQ(flushed, 0) << kvfs_fatal_reason();
  ASSERT_EQ(kvfs_poisoned(), 0) << kvfs_fatal_reason();
  EXPECT_FALSE(NVolErrors(vol_));
  Unmount();
  std::string lines;
  EXPECT_EQ(Check(&lines), 0) << lines;
  Mount();
}

// ---- a volume filled and freed ------------------------------------------------------

// Writes `name` in the root until the volume is full (or `limit` bytes).
void WriteUntilFull(vnode* root, const char* name, uint64_t limit) {
  vnode* vp = nullptr;
  EXPECT_EQ(kvfs_create(root, name, 0644, &vp), 0) << name;
  if (vp == nullptr) return;
  const std::string chunk(256 * 1024, 'f');
  uint64_t size = 0;
  int err = 0;
  while (size < limit && (err = kvfs_write(vp, size, chunk.data(), chunk.size(), 0)) == 0) size += chunk.size();
  if (size < limit) {
    EXPECT_EQ(err, Q_ENOSPC) << name;
  }
  kvfs_put(vp);
}

// A volume written full and then freed takes new files again in the same
// mount, as soon as the space is freed: the clusters freed while the frees
// wait for their records reach the bitmap when an operation runs out of
// space, and $MFT grows where the space is when its zone is still full of
// data (without reading past its data, which would log an error).  The
// space freed is the file that took the MFT zone, or a file that lay
// outside it.  Every new file, its name, its record and its data fit; the
// checker calls the volume consistent afterwards.
TEST_P(DriverAllocTest, FreedSpaceServesNewFilesAfterTheVolumeWasFull) {
  struct Case {
    const char* what;
    const char* freed;  // the file removed
    const char* kept;   // the other one
  };
  const Case cases[] = {
      {"the file that filled the MFT zone removed", "rest.bin", "first.bin"},
      {"a file outside the MFT zone removed", "first.bin", "rest.bin"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    vnode* root = nullptr;
    ASSERT_EQ(kvfs_root(handle_, &root), 0);
    const int64_t free_before = vol_->nr_free_clusters;
    WriteUntilFull(root, "first.bin", static_cast<uint64_t>(free_before / 4) * vol_->cluster_size);
    WriteUntilFull(root, "rest.bin", UINT64_MAX);
    EXPECT_LT(vol_->nr_free_clusters, free_before / 10);
    ASSERT_EQ(kvfs_remove(root, c.freed), 0);
    // More files than $MFT has free records, each with a name in the root's
    // index; the first ones with a cluster of data, the others with a few
    // bytes kept in their records.
    const int64_t files = vol_->nr_free_mft_records + 40;
    const std::string data(vol_->cluster_size, 'n');
    // $MFT grows without reading past its data.
    auto log = std::make_shared<qm::log::CaptureSink>();
    qm::log::AddSink(log);
    int64_t made = 0;
    for (; made < files; made++) {
      const std::string name = "new" + std::to_string(made);
      vnode* vp = nullptr;
      EXPECT_EQ(kvfs_create(root, name.c_str(), 0644, &vp), 0) << name;
      if (vp == nullptr) break;
      EXPECT_EQ(kvfs_write(vp, 0, data.data(), made < 20 ? data.size() : 100, 0), 0) << name;
      kvfs_put(vp);
    }
    qm::log::RemoveSink(log);
    EXPECT_FALSE(log->Contains("out of range"));
    EXPECT_FALSE(NVolErrors(vol_));
    for (int64_t i = 0; i < made; i++) EXPECT_EQ(kvfs_remove(root, ("new" + std::to_string(i)).c_str()), 0);
    EXPECT_EQ(kvfs_remove(root, c.kept), 0);
    kvfs_put(root);
    Unmount();
    std::string lines;
    EXPECT_EQ(Check(&lines), 0) << lines;
    Mount();
  }
}

// Frees queued by a removal on a journaled volume reach the bitmap after
// two $MFT flushes once the removal is durable, also when nothing changes
// between the flushes: the first flush's transaction then stays empty, and
// the one before it, which holds the removal, decides.
TEST_P(DriverAllocTest, QueuedFreesOfAQuietVolumeReachTheBitmapAfterTwoFlushes) {
  if (j_commit_ticket(vol_) == 0) GTEST_SKIP() << "no journal commits on this volume";
  vnode* root = nullptr;
  ASSERT_EQ(kvfs_root(handle_, &root), 0);
  vnode* vp = nullptr;
  ASSERT_EQ(kvfs_create(root, "gone.bin", 0644, &vp), 0);
  const std::string data(16 * vol_->cluster_size, 'g');
  ASSERT_EQ(kvfs_write(vp, 0, data.data(), data.size(), 0), 0);
  kvfs_put(vp);
  ASSERT_EQ(kvfs_sync(handle_, 1), 0);
  const std::vector<uint8_t> with_file = Bitmap();
  ASSERT_EQ(kvfs_remove(root, "gone.bin"), 0);
  kvfs_put(root);
  ntfs_deferred* d = vol_->deferred;
  ASSERT_GT(d->counts[NTFS_D3B_CLUSTERS], 0u);
  // The removal committed, home and checkpointed (a sync may capture again:
  // the next round commits that): the volume is quiet.
  int checkpoint = Q_EAGAIN;
  for (int round = 0; round < 5 && checkpoint == Q_EAGAIN; round++) {
    j_flush(vol_);
    ASSERT_EQ(kvfs_sync(handle_, 1), 0);
    checkpoint = j_idle_checkpoint(vol_);
  }
  ASSERT_EQ(checkpoint, 0);
  ntfs_mft_flush_dirty(vol_);
  EXPECT_EQ(d->counts[NTFS_D3B_CLUSTERS], 0u);
  EXPECT_GT(d->counts[NTFS_D3B_CLUSTERS_IN_FLIGHT], 0u);
  EXPECT_EQ(Bitmap(), with_file) << "cleared after one flush";
  ntfs_mft_flush_dirty(vol_);
  EXPECT_EQ(d->counts[NTFS_D3B_CLUSTERS_IN_FLIGHT], 0u);
  int64_t clear = 0;
  const std::vector<uint8_t> after = Bitmap();
  for (int64_t c = 0; c < vol_->nr_clusters; c++) clear += !Bit(after, c);
  EXPECT_EQ(clear, vol_->nr_free_clusters);
  EXPECT_FALSE(NVolErrors(vol_));
}

INSTANTIATE_TEST_SUITE_P(Volumes, DriverAllocTest, ::testing::ValuesIn(kVolumes),
                         [](const testing::TestParamInfo<Volume>& info) { return std::string(info.param.name); });

// A fatal elsewhere poisons the volume while a growth of the MFT bitmap has
// record 0 of $MFT mapped and changed, and the growth waits to put the
// record back into its buffer (held busy here): the wait gives up, the
// growth unwinds to its guard, which answers EIO, and the process lives on
// (a fatal raised while unmapping from a destructor would end it).
using DriverAllocPoisonTest = DriverAllocTest;

TEST_P(DriverAllocPoisonTest, AGrowthUnwindsWhenTheVolumeIsPoisonedWhileRecordZeroIsMapped) {
  ntfs_inode* mft = vol_->mft_ni;
  ntfs_inode* bmp = vol_->mftbmp_ni;
  const bool in_copy = vol_->mft_record_size < vol_->mft_io_size && mft->mrec_copy != nullptr;
  if (!in_copy) GTEST_SKIP() << "record 0 of $MFT is not kept in a copy of its own";
  buf_t held = nullptr;
  ASSERT_EQ(ntfs_mft_buffer_read(vol_, mft, 0, vol_->mft_io_size, &held, false), 0);
  auto grow = std::async(std::launch::async, [&] {
    return kshim_guard(Q_EIO, [&] {
      lck_rw_lock_exclusive(vol_->mftbmp_lock);
      lck_rw_lock_exclusive(bmp->rl.lock);
      const int err = ntfs_mft_bitmap_extend_allocation_nolock(vol_);
      lck_rw_unlock_exclusive(bmp->rl.lock);
      lck_rw_unlock_exclusive(vol_->mftbmp_lock);
      return err;
    });
  });
  const bool waited = grow.wait_for(std::chrono::milliseconds(300)) == std::future_status::timeout;
  EXPECT_EQ(kshim_guard(Q_EIO, []() -> int { panic("test: a fatal on another thread"); }), Q_EIO);
  const bool ended = grow.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  buf_brelse(held);
  ASSERT_TRUE(ended) << "the growth did not give up its wait on a poisoned volume";
  EXPECT_TRUE(waited) << "the growth did not wait for the buffer of record 0";
  EXPECT_EQ(grow.get(), Q_EIO);
  EXPECT_EQ(kvfs_poisoned(), 1);
  EXPECT_NE(std::string(kvfs_fatal_reason()).find("test: a fatal on another thread"), std::string::npos)
      << kvfs_fatal_reason();
  // A poisoned volume cannot be unmounted cleanly: it is left behind.
  EXPECT_NE(kvfs_unmount(handle_, 0), 0);
  handle_ = nullptr;
  vol_ = nullptr;
  kshim_fatal_test_reset();
  kvfs_host_test_reset();
}

INSTANTIATE_TEST_SUITE_P(Volumes, DriverAllocPoisonTest, ::testing::Values(kVolumes[0]),
                         [](const testing::TestParamInfo<Volume>& info) { return std::string(info.param.name); });

}  // namespace
