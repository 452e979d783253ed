// Unit tests of the checker's device layer: fixups, mapping pairs, transfers
// through runlists and through unaligned host sectors, MBR offsets, record
// write ordering, the read-only trap and the output sink.

#include "fsck/fsck_volume.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fsck/fsck_check.h"
#include "fsck/fsck_out.h"
#include "ntfs/layout/ntfs_attrdef.h"
#include "fsck/testing/fsck_test_host.h"
#include "platform/blockdev/blockdev.h"
#include "platform/blockdev/testing/test_device.h"

namespace fsck_volume_test {
namespace {

// A device in memory under the platform's test device, which records every
// transfer and flush.
struct MemDev {
  qm::blockdev::MemoryDevice mem;
  qm::blockdev::TestDevice dev{&mem};
  explicit MemDev(size_t size, uint8_t fill = 0) : mem(std::vector<uint8_t>(size, fill)) {}
  uint8_t* bytes() { return mem.data(); }
  size_t size() const { return mem.Size(); }
  // The calls so far: "R <offset> <length>", "W <offset> <length>" and "F".
  std::vector<std::string> log() const {
    std::vector<std::string> out;
    for (const auto& op : dev.ops()) {
      if (op.kind == qm::blockdev::TestDevice::kFlush) {
        out.push_back("F");
      } else {
        out.push_back((op.kind == qm::blockdev::TestDevice::kWrite ? "W " : "R ") + std::to_string(op.offset) +
                      " " + std::to_string(op.length));
      }
    }
    return out;
  }
  void ClearLog() { dev.ResetCounters(); }
};

// A 1024-byte record with two strides and update sequence number usn.
std::vector<uint8_t> Record(uint16_t usn) {
  std::vector<uint8_t> r(1024, 0);
  memcpy(r.data(), "FILE", 4);
  ntfs_put_le16(r.data() + 4, 48);
  ntfs_put_le16(r.data() + 6, 3);
  ntfs_put_le16(r.data() + 48, usn);
  r[510] = 0xAA;
  r[1022] = 0xBB;
  return r;
}

TEST(FixupTest, FixThenUnfixRestoresTheRecord) {
  auto r = Record(7);
  auto orig = r;
  ASSERT_EQ(fsck_mst_fix(r.data(), r.size()), 0);
  EXPECT_EQ(ntfs_get_le16(r.data() + 48), 8);
  EXPECT_EQ(ntfs_get_le16(r.data() + 510), 8);
  EXPECT_EQ(ntfs_get_le16(r.data() + 1022), 8);
  ASSERT_EQ(fsck_mst_unfix(r.data(), r.size()), 0);
  // Outside the update sequence array the record is as it was.
  memcpy(orig.data() + 48, r.data() + 48, 6);
  EXPECT_EQ(r, orig);
  EXPECT_EQ(ntfs_get_le16(r.data() + 50), 0x00AA);
}

TEST(FixupTest, SequenceNumberWrapsToOne) {
  for (uint16_t usn : {0xFFFE, 0xFFFF, 0x0000}) {
    auto r = Record(usn);
    ASSERT_EQ(fsck_mst_fix(r.data(), r.size()), 0);
    EXPECT_EQ(ntfs_get_le16(r.data() + 48), 1) << usn;
  }
}

TEST(FixupTest, BadHeadersAndTornSectorsAreRefused) {
  struct Case {
    const char* what;
    void (*edit)(std::vector<uint8_t>&);
  } cases[] = {
      {"torn second sector", [](std::vector<uint8_t>& r) { r[1022] ^= 1; }},
      {"odd offset", [](std::vector<uint8_t>& r) { ntfs_put_le16(r.data() + 4, 49); }},
      {"count too small", [](std::vector<uint8_t>& r) { ntfs_put_le16(r.data() + 6, 1); }},
      {"count not matching the size", [](std::vector<uint8_t>& r) { ntfs_put_le16(r.data() + 6, 4); }},
      {"array past the end", [](std::vector<uint8_t>& r) { ntfs_put_le16(r.data() + 4, 1020); }},
  };
  for (auto& c : cases) {
    auto r = Record(3);
    ASSERT_EQ(fsck_mst_fix(r.data(), r.size()), 0);
    c.edit(r);
    EXPECT_EQ(fsck_mst_unfix(r.data(), r.size()), -1) << c.what;
  }
}

TEST(FixupTest, LogPageNeedsNineEntries) {
  std::vector<uint8_t> p(4096, 0);
  ntfs_put_le16(p.data() + 4, 40);
  ntfs_put_le16(p.data() + 6, 9);
  ntfs_put_le16(p.data() + 40, 5);
  for (int i = 1; i <= 8; i++) ntfs_put_le16(p.data() + i * 512 - 2, 5);
  EXPECT_EQ(fsck_log_page_unfix(p.data()), 0);
  ntfs_put_le16(p.data() + 6, 8);
  EXPECT_EQ(fsck_log_page_unfix(p.data()), -1);
}

// A non-resident attribute record holding the given mapping pairs.
std::vector<uint8_t> NonRes(std::vector<uint8_t> pairs, int64_t lowest, int64_t highest) {
  std::vector<uint8_t> a(64 + pairs.size(), 0);
  std::copy(pairs.begin(), pairs.end(), a.begin() + 64);
  while (a.size() % 8) a.push_back(0);
  ntfs_put_le32(a.data(), AT_DATA);
  ntfs_put_le32(a.data() + 4, static_cast<uint32_t>(a.size()));
  a[8] = 1;
  ntfs_put_le64(a.data() + 16, static_cast<uint64_t>(lowest));
  ntfs_put_le64(a.data() + 24, static_cast<uint64_t>(highest));
  ntfs_put_le16(a.data() + 32, 64);
  return a;
}

TEST(RunlistTest, DecodeAcceptsTheRightEnd) {
  // 100 clusters at LCN 0x50: VCNs 0..99.
  std::vector<uint8_t> pairs = {0x11, 100, 0x50, 0x00};
  struct Case {
    int64_t highest;
    int rc;
  } cases[] = {{99, 0}, {0, 0}, {-1, 0}, {120, -1}};
  for (auto& c : cases) {
    fsck_runlist rl;
    EXPECT_EQ(fsck_rl_decode(NonRes(pairs, 0, c.highest).data(), &rl), c.rc) << c.highest;
    fsck_rl_free(&rl);
  }
}

TEST(RunlistTest, DecodeRunsHolesAndNegativeDeltas) {
  // 4 clusters at 100, a hole of 2, 3 clusters at 100 - 50 = 50.
  std::vector<uint8_t> pairs = {0x11, 4, 100, 0x01, 2, 0x11, 3, 0xCE, 0x00};
  fsck_runlist rl;
  ASSERT_EQ(fsck_rl_decode(NonRes(pairs, 0, 8).data(), &rl), 0);
  ASSERT_EQ(rl.count, 3);
  EXPECT_EQ(rl.runs[0].lcn, 100);
  EXPECT_EQ(rl.runs[1].lcn, -1);
  EXPECT_EQ(rl.runs[1].vcn, 4);
  EXPECT_EQ(rl.runs[2].lcn, 50);
  EXPECT_EQ(rl.runs[2].vcn, 6);
  fsck_rl_free(&rl);
}

// The runs before the damage: up to the first pair that does not decode or
// the first run off the volume (1000 clusters of 4096 bytes); a run past the
// VCNs the record gives (its highest VCN + 1, or its allocated clusters when
// more) is cut there and is the last.
TEST(RunlistTest, DecodePrefixStopsAtTheDamage) {
  struct Case {
    const char* what;
    std::vector<uint8_t> pairs;
    int64_t highest;
    int64_t alloc_clusters;
    std::vector<fsck_run> want;
  } cases[] = {
      {"the first header broken", {0x0F, 4, 100, 0x00}, 8, 9, {}},
      {"the second header broken", {0x11, 4, 100, 0x0F, 2, 0x00}, 8, 9, {{0, 100, 4}}},
      {"a hole before the damage", {0x11, 4, 100, 0x01, 2, 0x91, 3, 0x00}, 8, 9, {{0, 100, 4}, {4, -1, 2}}},
      {"a run off the volume", {0x11, 4, 100, 0x21, 3, 0xE8, 0x03, 0x00}, 6, 7, {{0, 100, 4}}},
      {"a run past the highest VCN, cut there", {0x11, 4, 100, 0x11, 9, 8, 0x11, 1, 20, 0x00}, 8, 9,
       {{0, 100, 4}, {4, 108, 5}}},
      {"runs short of the highest VCN", {0x11, 4, 100, 0x11, 2, 8, 0x00}, 8, 9, {{0, 100, 4}, {4, 108, 2}}},
      {"a highest VCN short of the runs the allocation covers", {0x11, 4, 100, 0x11, 5, 8, 0x00}, 3, 9,
       {{0, 100, 4}, {4, 108, 5}}},
  };
  fsck_volume vol;
  vol.cluster_size = 4096;
  vol.total_clusters = 1000;
  for (const Case& c : cases) {
    std::vector<uint8_t> a = NonRes(c.pairs, 0, c.highest);
    ntfs_put_le64(a.data() + 40, static_cast<uint64_t>(c.alloc_clusters * 4096));
    std::vector<fsck_run> runs = {{7, 7, 7}};
    fsck_rl_decode_prefix(&vol, a.data(), &runs);
    ASSERT_EQ(runs.size(), c.want.size()) << c.what;
    for (size_t i = 0; i < runs.size(); i++) {
      EXPECT_EQ(runs[i].vcn, c.want[i].vcn) << c.what << " run " << i;
      EXPECT_EQ(runs[i].lcn, c.want[i].lcn) << c.what << " run " << i;
      EXPECT_EQ(runs[i].length, c.want[i].length) << c.what << " run " << i;
    }
  }
}

// Pairs of an extent that break at one pair (at their last, where they run
// to the attribute's end without an end marker): each header byte there
// that makes them decode to their end, on the volume (1000 clusters), over
// exactly the extent's VCNs (and the allocation, for the only extent),
// gives its runs; headers that give the same runs count once; a hole only
// in sparse data.  Pairs that decode give none.
TEST(RunlistTest, HeaderMendsAreTheHeadersThatMapTheWholeAllocation) {
  struct Case {
    const char* what;
    std::vector<uint8_t> pairs;
    int64_t highest;
    bool sparse;
    std::vector<std::vector<fsck_run>> want;
    int64_t lowest = 0;
    bool whole = true;  // the only extent: its allocation (here right) counts
  } cases[] = {
      // After the header: 2 length bytes 0x0500, then 2 LCN bytes 0x0200;
      // three length bytes also read 0x0500 (with LCN 2).
      {"the only header broken, every reading off the volume", {0xB1, 0x00, 0x05, 0x00, 0x02, 0x00, 0x00}, 1279,
       false, {}},
      {"the only header broken", {0xB1, 0x00, 0x01, 0x00, 0x02, 0x00, 0x00}, 255, false,
       {{{0, 2, 256}}, {{0, 512, 256}}}},
      {"the second header broken", {0x11, 4, 100, 0x0F, 2, 8, 0x00}, 5, false, {{{0, 100, 4}, {4, 108, 2}}}},
      {"the second header broken, its LCN change read as one byte or two", {0x11, 4, 100, 0xF0, 1, 0xFE, 0x00, 0x00},
       4, false, {{{0, 100, 4}, {4, 98, 1}}, {{0, 100, 4}, {4, 354, 1}}}},
      {"a hole read in data that is not sparse", {0x11, 4, 100, 0x0F, 2, 0x00}, 5, false,
       {{{0, 100, 4}, {4, 100, 2}}}},
      {"a hole read in sparse data", {0x11, 4, 100, 0x0F, 2, 0x00}, 5, true,
       {{{0, 100, 4}, {4, -1, 2}}, {{0, 100, 4}, {4, 100, 2}}}},
      // The last header read with one length byte and two LCN bytes too
      // many (0x43 for 0x22: length 4, LCN 0x0100): its pair still maps
      // VCNs 0-3, to LCN 1, and takes the end marker with it.  Its header
      // byte is the one judged (readings at LCN 0, 1 and 256).
      {"the last header took the end marker", {0x43, 0x04, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00}, 3, false,
       {{{0, 0, 4}}, {{0, 1, 4}}, {{0, 256, 4}}}},
      {"pairs that decode", {0x11, 4, 100, 0x00}, 3, false, {}},
      // A later extent: its VCNs from its lowest to its highest, whatever
      // the allocation says; read as the only extent it gives none.
      {"a later extent's second header broken", {0x11, 4, 100, 0x0F, 2, 8, 0x00}, 15, false,
       {{{10, 100, 4}, {14, 108, 2}}}, 10, false},
      {"a later extent read as the only one", {0x11, 4, 100, 0x0F, 2, 8, 0x00}, 15, false, {}, 10, true},
  };
  fsck_volume vol;
  vol.cluster_size = 4096;
  vol.total_clusters = 1000;
  for (const Case& c : cases) {
    std::vector<uint8_t> a = NonRes(c.pairs, c.lowest, c.highest);
    ntfs_put_le64(a.data() + 40, static_cast<uint64_t>(c.whole ? (c.highest + 1) * 4096 : 0));
    if (c.sparse) ntfs_put_le16(a.data() + 12, ATTR_IS_SPARSE);
    const std::vector<std::vector<fsck_run>> mends = fsck_rl_header_mends(&vol, a.data(), c.whole);
    ASSERT_EQ(mends.size(), c.want.size()) << c.what;
    for (size_t m = 0; m < mends.size(); m++) {
      ASSERT_EQ(mends[m].size(), c.want[m].size()) << c.what << " mend " << m;
      for (size_t i = 0; i < mends[m].size(); i++) {
        EXPECT_EQ(mends[m][i].vcn, c.want[m][i].vcn) << c.what << " mend " << m << " run " << i;
        EXPECT_EQ(mends[m][i].lcn, c.want[m][i].lcn) << c.what << " mend " << m << " run " << i;
        EXPECT_EQ(mends[m][i].length, c.want[m][i].length) << c.what << " mend " << m << " run " << i;
      }
    }
  }
}

// Pairs that break at a pair that reads but whose run lies off the volume
// (1000 clusters): each value of each one byte of its LCN change that makes
// them decode to their end, on the volume, over exactly the extent's VCNs,
// gives its runs (the runs after it move with it); `count` readings in all,
// `want` among them.  A pair that does not read, a run longer than the
// volume and pairs that decode give none.
TEST(RunlistTest, LcnByteMendsAreTheOneByteChangesThatMapTheWholeAllocation) {
  struct Case {
    const char* what;
    std::vector<uint8_t> pairs;
    int64_t highest;
    size_t count;
    std::vector<std::vector<fsck_run>> want;
  } cases[] = {
      // LCN 300 (2C 01) with its high byte damaged (2C 81): below the
      // volume; the high byte reads 44, 300, 556 or 812, the low byte never
      // brings it onto the volume.
      {"the only pair's LCN below the volume",
       {0x21, 4, 0x2C, 0x81, 0x00},
       3,
       4,
       {{{0, 44, 4}}, {{0, 300, 4}}, {{0, 556, 4}}, {{0, 812, 4}}}},
      {"the only pair's LCN past the volume's end", {0x21, 4, 0x2C, 0x41, 0x00}, 3, 4, {{{0, 300, 4}}}},
      // The second pair's change of 8 (08 00) read as -248 (08 FF): the
      // high byte gives 108, 364, 620 or 876, the low byte LCNs 0-99; the
      // third run follows the second.
      {"a later pair's LCN below the volume",
       {0x11, 4, 100, 0x21, 2, 0x08, 0xFF, 0x11, 1, 10, 0x00},
       6,
       104,
       {{{0, 100, 4}, {4, 108, 2}, {6, 118, 1}}, {{0, 100, 4}, {4, 876, 2}, {6, 886, 1}}}},
      {"a header that does not read", {0xB1, 0x00, 0x01, 0x00, 0x02, 0x00, 0x00}, 255, 0, {}},
      {"a run longer than the volume", {0x12, 0x00, 0x04, 100, 0x00}, 1023, 0, {}},
      {"pairs that decode", {0x11, 4, 100, 0x00}, 3, 0, {}},
  };
  fsck_volume vol;
  vol.cluster_size = 4096;
  vol.total_clusters = 1000;
  const auto same = [](const fsck_run& x, const fsck_run& y) {
    return x.vcn == y.vcn && x.lcn == y.lcn && x.length == y.length;
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> a = NonRes(c.pairs, 0, c.highest);
    ntfs_put_le64(a.data() + 40, static_cast<uint64_t>((c.highest + 1) * 4096));
    const std::vector<std::vector<fsck_run>> mends = fsck_rl_lcn_byte_mends(&vol, a.data(), true);
    EXPECT_EQ(mends.size(), c.count) << c.what;
    for (const std::vector<fsck_run>& w : c.want)
      EXPECT_TRUE(std::any_of(mends.begin(), mends.end(), [&](const std::vector<fsck_run>& m) {
        return std::equal(m.begin(), m.end(), w.begin(), w.end(), same);
      })) << c.what << ": the reading with its run at LCN " << w.back().lcn;
    for (const std::vector<fsck_run>& m : mends) {
      ASSERT_FALSE(m.empty()) << c.what;
      EXPECT_EQ(m.back().vcn + m.back().length, c.highest + 1) << c.what;
      for (const fsck_run& r : m) EXPECT_TRUE(r.lcn >= 0 && r.lcn + r.length <= 1000) << c.what;
    }
  }
}

// Pairs that break at a pair that reads, its run starting on the volume
// (1000 clusters), but whose length is below one cluster or reaches past the
// volume's end: each value of each one byte of its length that makes them
// decode to their end, on the volume, over exactly the extent's VCNs, gives
// its runs (the runs after it start where it then ends).  A pair whose LCN
// lies off the volume, a header that does not read, a length that keeps
// the run on the volume and pairs that decode give none.
TEST(RunlistTest, LengthByteMendsAreTheOneByteChangesThatMapTheWholeAllocation) {
  struct Case {
    const char* what;
    std::vector<uint8_t> pairs;
    int64_t highest;
    std::vector<std::vector<fsck_run>> want;
    int64_t pair_vcn = 0;  // the VCN of the pair the mend writes again
  } cases[] = {
      {"the only pair's length negative", {0x11, 0x84, 100, 0x00}, 3, {{{0, 100, 4}}}},
      // 0x0804 clusters: the high byte reads 0 (4 clusters); no low byte
      // brings 0x08xx down to 4.
      {"the only pair's length past the volume's end", {0x12, 0x04, 0x08, 100, 0x00}, 3, {{{0, 100, 4}}}},
      // The runs before the damage hold the first run cut short at the
      // allocation's end: the pair written again is still the first.
      {"a first pair's length past the volume's end, a run after it",
       {0x12, 0x04, 0x08, 100, 0x11, 2, 10, 0x00},
       5,
       {{{0, 100, 4}, {4, 110, 2}}}},
      {"a later pair's length 0, the run after it following",
       {0x11, 4, 100, 0x11, 0, 8, 0x11, 1, 10, 0x00},
       6,
       {{{0, 100, 4}, {4, 108, 2}, {6, 118, 1}}},
       4},
      {"the pair's LCN below the volume", {0x21, 4, 0x2C, 0x81, 0x00}, 3, {}},
      {"a header that does not read", {0xB1, 0x00, 0x01, 0x00, 0x02, 0x00, 0x00}, 255, {}},
      {"a length on the volume past the highest VCN", {0x11, 6, 100, 0x00}, 3, {}},
      {"pairs that decode", {0x11, 4, 100, 0x00}, 3, {}},
  };
  fsck_volume vol;
  vol.cluster_size = 4096;
  vol.total_clusters = 1000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> a = NonRes(c.pairs, 0, c.highest);
    ntfs_put_le64(a.data() + 40, static_cast<uint64_t>((c.highest + 1) * 4096));
    const std::vector<std::vector<fsck_run>> mends = fsck_rl_length_byte_mends(&vol, a.data(), true);
    ASSERT_EQ(mends.size(), c.want.size());
    for (size_t m = 0; m < mends.size(); m++) {
      ASSERT_EQ(mends[m].size(), c.want[m].size()) << "mend " << m;
      for (size_t i = 0; i < mends[m].size(); i++) {
        EXPECT_EQ(mends[m][i].vcn, c.want[m][i].vcn) << "mend " << m << " run " << i;
        EXPECT_EQ(mends[m][i].lcn, c.want[m][i].lcn) << "mend " << m << " run " << i;
        EXPECT_EQ(mends[m][i].length, c.want[m][i].length) << "mend " << m << " run " << i;
      }
      std::vector<fsck_run> before;
      fsck_rl_decode_prefix(&vol, a.data(), &before);
      EXPECT_EQ(fsck_mend_pair_vcn(before, mends[m]), c.pair_vcn) << "mend " << m;
    }
  }
}

// A volume of 1,000 clusters whose clusters 100-199 are in use in $Bitmap
// and 150-159 claimed by another file.
struct ClaimedClusters {
  ClaimedClusters() {
    vol.cluster_size = 4096;
    vol.total_clusters = 1000;
    vol.cluster_map.assign(1000 / 8 + 8, 0);
    for (int c = 100; c < 200; c++) bitmap[c / 8] |= static_cast<uint8_t>(1u << (c % 8));
    for (int c = 150; c < 160; c++) vol.cluster_map[c / 8] |= static_cast<uint8_t>(1u << (c % 8));
  }
  fsck_volume vol;
  std::vector<uint8_t> bitmap = std::vector<uint8_t>(1000 / 8 + 8, 0);
};

// What of the runs before the damage can be kept: runs in order while
// every cluster is in use in $Bitmap and claimed by no other file nor by a
// run before it; compressed data in whole units of 16 clusters.  Clusters
// 100-199 are in use, 150-159 another file's.
TEST(RunlistTest, KeepableRunsNeedTheirClustersInUseAndUnclaimed) {
  struct Case {
    const char* what;
    std::vector<fsck_run> runs;
    int64_t unit;
    bool bitmap_read;
    int64_t keep;
  } cases[] = {
      {"two runs in use", {{0, 100, 4}, {4, 110, 6}}, 1, true, 10},
      {"the second run on another file's clusters", {{0, 100, 4}, {4, 148, 4}}, 1, true, 4},
      {"the first run free in $Bitmap", {{0, 90, 20}, {20, 110, 6}}, 1, true, 0},
      {"a hole, then a run", {{0, -1, 3}, {3, 120, 2}}, 1, true, 5},
      {"a run on its own first run's clusters", {{0, 100, 4}, {4, 102, 4}}, 1, true, 4},
      {"compressed: whole units only", {{0, 100, 10}, {10, -1, 6}, {16, 120, 5}}, 16, true, 16},
      {"compressed: a unit cut before its hole", {{0, 100, 10}, {10, -1, 6}, {16, 120, 5}, {21, 148, 11}}, 16,
       true, 16},
      {"$Bitmap unread: only leading holes", {{0, -1, 3}, {3, 120, 2}}, 1, false, 3},
  };
  ClaimedClusters v;
  fsck_volume& vol = v.vol;
  const std::vector<uint8_t>& bitmap = v.bitmap;
  for (const Case& c : cases)
    EXPECT_EQ(fsck_runs_keepable(&vol, c.bitmap_read ? bitmap.data() : nullptr, c.runs, c.unit), c.keep) << c.what;
}

// Pairs that decode whole to runs short of the allocation (which the
// highest VCN gives too): by how many clusters; pairs that break, a run off
// the volume, or a highest VCN and allocation that disagree are not that.
TEST(RunlistTest, RunsShortOfTheirAllocationAreCounted) {
  struct Case {
    const char* what;
    std::vector<uint8_t> pairs;
    int64_t highest;
    int64_t alloc_clusters;
    int64_t short_by;
  } cases[] = {
      {"one cluster short", {0x11, 4, 100, 0x11, 2, 8, 0x00}, 6, 7, 1},
      {"three clusters short", {0x11, 4, 100, 0x00}, 6, 7, 3},
      {"the runs reach the highest VCN", {0x11, 4, 100, 0x11, 2, 8, 0x00}, 5, 6, 0},
      {"the allocation and the highest VCN disagree", {0x11, 4, 100, 0x11, 2, 8, 0x00}, 6, 9, 0},
      {"the pairs break", {0x11, 4, 100, 0x0F, 2, 0x00}, 8, 9, 0},
      {"a run off the volume", {0x11, 4, 100, 0x21, 3, 0xE8, 0x03, 0x00}, 8, 9, 0},
  };
  fsck_volume vol;
  vol.cluster_size = 4096;
  vol.total_clusters = 1000;
  for (const Case& c : cases) {
    std::vector<uint8_t> a = NonRes(c.pairs, 0, c.highest);
    ntfs_put_le64(a.data() + 40, static_cast<uint64_t>(c.alloc_clusters * 4096));
    std::vector<fsck_run> runs;
    fsck_rl_decode_prefix(&vol, a.data(), &runs);
    EXPECT_EQ(fsck_runs_short_by(&vol, a.data(), runs), c.short_by) << c.what;
  }
}

// Runs one cluster short of their allocation: the one run whose next
// cluster is in use, claimed by no file and none of its own runs is the
// short one, grown when every cluster is then keepable; otherwise the runs
// up to the first that could be short (a hole always could) are kept.
// Clusters 100-199 are in use, 150-159 another file's.
TEST(RunlistTest, ShortRunsGrowOnlyTheOneRunProvenShort) {
  struct Case {
    const char* what;
    std::vector<fsck_run> runs;
    bool bitmap_read;
    int32_t grown;
    int64_t keep;
  } cases[] = {
      {"the first run, the next run's clusters another file's", {{0, 100, 4}, {4, 146, 4}}, true, 0, 9},
      {"the last run, the first run's next cluster free", {{0, 196, 4}, {4, 140, 9}}, true, 1, 14},
      {"the next cluster its own next run's", {{0, 100, 4}, {4, 104, 4}}, true, 1, 9},
      {"either run could be short", {{0, 100, 4}, {4, 110, 6}}, true, -1, 4},
      {"no run could be short", {{0, 196, 4}, {4, 146, 4}}, true, -1, 4},
      {"a hole before them could be short", {{0, -1, 3}, {3, 120, 2}, {5, 196, 4}}, true, -1, 3},
      {"$Bitmap unread", {{0, 100, 4}, {4, 146, 4}}, false, -1, 0},
  };
  ClaimedClusters v;
  fsck_volume& vol = v.vol;
  const std::vector<uint8_t>& bitmap = v.bitmap;
  for (const Case& c : cases) {
    int32_t grown = 7;
    EXPECT_EQ(fsck_short_runs_keepable(&vol, c.bitmap_read ? bitmap.data() : nullptr, c.runs, 1, 1, &grown), c.keep)
        << c.what;
    EXPECT_EQ(grown, c.grown) << c.what;
  }
  const std::vector<fsck_run> grown = fsck_runs_grown({{0, 100, 4}, {4, 146, 4}, {8, -1, 2}}, 0, 1);
  ASSERT_EQ(grown.size(), 3u);
  EXPECT_TRUE(grown[0].length == 5 && grown[1].vcn == 5 && grown[2].vcn == 9);
}

// A file's runs moved, by one damaged byte, onto another file's clusters:
// of the readings that move them back, those whose moved runs lie on
// clusters in use that nobody claims and take up whole the stretch of such
// clusters they land in.  Clusters 50-51 are the file's own first run,
// 100-103 in use and unclaimed, 200-219 another file's (205-208 claimed
// twice, where the damaged runs lie), 300-319 in use and unclaimed; the rest
// free.
TEST(RunlistTest, CrossedRunsMoveBackOnlyOntoAWholeStretchNobodyClaims) {
  const std::vector<fsck_run> second_moved = {{0, 50, 2}, {2, 205, 4}};
  struct Case {
    const char* what;
    std::vector<fsck_run> runs;  // as they stand
    size_t moved;
    std::vector<std::vector<fsck_run>> readings;
    int sound;
    int32_t found;
  } cases[] = {
      {"back onto the stretch that fits", second_moved, 1, {{{0, 50, 2}, {2, 100, 4}}}, 1, 0},
      {"into a longer stretch", second_moved, 1, {{{0, 50, 2}, {2, 302, 4}}}, 0, -1},
      {"onto free clusters", second_moved, 1, {{{0, 50, 2}, {2, 400, 4}}}, 0, -1},
      {"onto the other file's clusters", second_moved, 1, {{{0, 50, 2}, {2, 210, 4}}}, 0, -1},
      {"onto its own first run", second_moved, 1, {{{0, 50, 2}, {2, 50, 4}}}, 0, -1},
      {"one reading among others that do not fit",
       second_moved,
       1,
       {{{0, 50, 2}, {2, 400, 4}}, {{0, 50, 2}, {2, 100, 4}}, {{0, 50, 2}, {2, 302, 4}}},
       1,
       1},
      {"two runs moved together, the stretch ending where its next run goes on",
       {{0, 205, 2}, {2, 207, 2}},
       0,
       {{{0, 100, 2}, {2, 102, 2}}},
       1,
       0},
      {"two readings that fit", {{0, 205, 4}}, 0, {{{0, 100, 4}}, {{0, 100, 4}}}, 2, 0},
      {"a reading of another length of runs", second_moved, 1, {{{0, 100, 4}}}, 0, -1},
  };
  fsck_volume vol;
  vol.cluster_size = 4096;
  vol.total_clusters = 1000;
  std::vector<uint8_t> bitmap(1000 / 8 + 8, 0);
  vol.cluster_map.assign(bitmap.size(), 0);
  vol.cluster_twice.assign(bitmap.size(), 0);
  const auto set = [](std::vector<uint8_t>& map, int from, int to) {
    for (int c = from; c < to; c++) map[c / 8] = static_cast<uint8_t>(map[c / 8] | (1u << (c % 8)));
  };
  set(bitmap, 50, 52);
  set(bitmap, 100, 104);
  set(bitmap, 200, 220);
  set(bitmap, 300, 320);
  set(vol.cluster_map, 50, 52);
  set(vol.cluster_map, 200, 220);
  set(vol.cluster_twice, 205, 209);
  for (const Case& c : cases) {
    int32_t found = 7;
    EXPECT_EQ(fsck_crossed_readings_sound(&vol, bitmap.data(), c.runs, c.readings, c.moved, &found), c.sound) << c.what;
    EXPECT_EQ(found, c.found) << c.what;
  }
  int32_t found = 7;
  EXPECT_EQ(fsck_crossed_readings_sound(&vol, nullptr, second_moved, {{{0, 50, 2}, {2, 100, 4}}}, 1, &found), 0)
      << "$Bitmap unread";
}

// The readings of one byte of a later pair's LCN change, for pairs that
// decode whole on a volume of 1000 clusters: that run and the ones after it
// move together; a pair without an LCN, one past the last and pairs that
// break give none.
TEST(RunlistTest, LcnByteReadingsMoveTheRunAndThoseAfterIt) {
  // 4 clusters at 100, 2 at 108 (change 8), 1 at 118 (change 10).
  const std::vector<uint8_t> pairs = {0x11, 4, 100, 0x21, 2, 0x08, 0x00, 0x11, 1, 10, 0x00};
  fsck_volume vol;
  vol.cluster_size = 4096;
  vol.total_clusters = 1000;
  std::vector<uint8_t> a = NonRes(pairs, 0, 6);
  ntfs_put_le64(a.data() + 40, 7 * 4096);
  const std::vector<std::vector<fsck_run>> second = fsck_rl_lcn_byte_readings(&vol, a.data(), 1);
  // Low byte: LCNs 100-355 but 108, all on the volume; high byte: 108 + 256k
  // for k = 1..3 (the last run then at most 886).
  EXPECT_EQ(second.size(), 255u + 3u);
  for (const std::vector<fsck_run>& m : second) {
    ASSERT_EQ(m.size(), 3u);
    EXPECT_TRUE(m[0].vcn == 0 && m[0].lcn == 100 && m[0].length == 4) << "the first run stays";
    EXPECT_NE(m[1].lcn, 108);
    EXPECT_EQ(m[2].lcn, m[1].lcn + 10) << "the run after it moves with it";
  }
  EXPECT_TRUE(std::any_of(second.begin(), second.end(), [](const std::vector<fsck_run>& m) { return m[1].lcn == 364; }));
  // The first pair's one byte: LCNs 0-127 but 100 (from 128 on it reads below 0).
  EXPECT_EQ(fsck_rl_lcn_byte_readings(&vol, a.data(), 0).size(), 127u) << "the first pair";
  EXPECT_TRUE(fsck_rl_lcn_byte_readings(&vol, a.data(), 3).empty()) << "past the last pair";
  std::vector<uint8_t> broken = NonRes({0x11, 4, 100, 0x0F, 0x00}, 0, 6);
  ntfs_put_le64(broken.data() + 40, 7 * 4096);
  EXPECT_TRUE(fsck_rl_lcn_byte_readings(&vol, broken.data(), 0).empty()) << "pairs that break";
}

TEST(RunlistTest, DecodeRefusesBadPairs) {
  struct Case {
    const char* what;
    std::vector<uint8_t> pairs;
  } cases[] = {
      {"zero length", {0x11, 0, 5, 0x00}},
      {"LCN below zero", {0x11, 4, 0xF0, 0x00}},
      {"length bytes 0", {0x10, 5, 0x00}},
      {"header 0x90", {0x91, 1, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x00}},
      {"length top bit", {0x11, 0x80, 5, 0x00}},
      {"no end byte", {0x11, 4, 5, 0x11, 4, 5, 0x11, 4}},
  };
  for (auto& c : cases) {
    fsck_runlist rl;
    auto a = NonRes(c.pairs, 0, -1);
    // Fill the padding so that "no end byte" really runs off the attribute.
    if (std::string(c.what) == "no end byte")
      for (size_t i = 64 + c.pairs.size(); i < a.size(); i++) a[i] = 0x11;
    EXPECT_EQ(fsck_rl_decode(a.data(), &rl), -1) << c.what;
    fsck_rl_free(&rl);
  }
}

fsck_volume HostVolume(MemDev* d, uint32_t sector, int read_only) {
  fsck_volume v;
  v.host_ctx = fsck_test_host_ctx(&d->dev);
  v.host_io = fsck_test_host_io;
  v.host_flush = fsck_test_host_flush;
  v.sector_size = sector;
  v.read_only = static_cast<uint8_t>(read_only);
  v.cluster_size = 512;
  v.total_clusters = static_cast<int64_t>(d->size() / 512);
  v.dev_size = static_cast<int64_t>(d->size());
  return v;
}

// A resident attribute of a type holding `value`, padded to 8 bytes.
std::vector<uint8_t> Res(uint32_t type, const std::vector<uint8_t>& value) {
  std::vector<uint8_t> a(24 + value.size(), 0);
  std::copy(value.begin(), value.end(), a.begin() + 24);
  while (a.size() % 8) a.push_back(0);
  ntfs_put_le32(a.data(), type);
  ntfs_put_le32(a.data() + 4, static_cast<uint32_t>(a.size()));
  ntfs_put_le16(a.data() + 10, 24);
  ntfs_put_le32(a.data() + 16, static_cast<uint32_t>(value.size()));
  ntfs_put_le16(a.data() + 20, 24);
  return a;
}

// A base record of 1,024 bytes without an attribute list: its attributes'
// offset at 56, holding the end marker alone.
std::vector<uint8_t> EmptyBaseRecord() {
  std::vector<uint8_t> rec(1024, 0);
  ntfs_put_le16(rec.data() + 0x14, 56);  // the attributes' offset
  ntfs_put_le32(rec.data() + 0x18, 64);  // bytes in use: the end marker alone
  ntfs_put_le32(rec.data() + 56, AT_TERMINATOR);
  return rec;
}

// A volume of 4096-byte clusters, 1000 of them, with the default $AttrDef.
void FormTestVolume(fsck_volume* vol) {
  vol->cluster_size = 4096;
  vol->total_clusters = 1000;
  vol->attrdef.resize(ntfs_attrdef_default_build(nullptr, 0));
  vol->attrdef.resize(ntfs_attrdef_default_build(vol->attrdef.data(), vol->attrdef.size()));
}

// A name whose offset alone strays is found where a header's name lies; a
// name that is not there (a zero unit, or no room before the value) is not.
TEST(AttrFormTest, ANameOffsetIsSetOnlyWhereTheNameLies) {
  fsck_volume vol;
  FormTestVolume(&vol);
  const std::vector<uint8_t> i30 = {'$', 0, 'I', 0, '3', 0, '0', 0};
  auto root = [&](uint16_t name_ofs, const std::vector<uint8_t>& name) {
    std::vector<uint8_t> v(name);
    v.resize(8 + 48, 0);  // the name, then a value at 32
    std::vector<uint8_t> a = Res(AT_INDEX_ROOT, v);
    a[9] = 4;
    ntfs_put_le16(a.data() + 10, name_ofs);
    ntfs_put_le32(a.data() + 16, 48);
    ntfs_put_le16(a.data() + 20, 32);
    return a;
  };
  struct Case {
    const char* what;
    std::vector<uint8_t> attr;
    bool mended;
  } cases[] = {
      {"the name offset 0", root(0, i30), true},
      {"the name offset past the attribute", root(0x2000, i30), true},
      {"a zero unit where the name would lie", root(0, {'$', 0, 0, 0, '3', 0, '0', 0}), false},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    fsck_form_remedy remedy;
    fsck_attr_form_fault(&vol, c.attr.data(), &remedy);
    EXPECT_EQ(remedy == fsck_form_remedy::name_offset, c.mended);
    if (!c.mended) continue;
    ASSERT_TRUE(fsck_attr_form_mend(&vol, c.attr.data(), remedy));
    EXPECT_EQ(ntfs_get_le16(c.attr.data() + 10), 24);
    EXPECT_EQ(fsck_attr_form_fault(&vol, c.attr.data(), &remedy) == nullptr || remedy != fsck_form_remedy::name_offset,
              true);
  }
}

// A resident reparse point whose value length was cut: its header's data
// length gives the value back where that value fills the attribute up to
// its padding; where it does not, nothing proves it and the attribute goes.
TEST(AttrFormTest, AReparsePointsValueLengthIsSetOnlyWhereItsHeaderFillsTheAttribute) {
  fsck_volume vol;
  FormTestVolume(&vol);
  // tag, data length, reserved word, (a GUID,) then the data.
  auto reparse = [](uint32_t tag, uint16_t header_len, uint32_t value_len, size_t holds) {
    std::vector<uint8_t> v(holds, 0x41);
    ntfs_put_le32(v.data(), tag);
    ntfs_put_le16(v.data() + 4, header_len);
    ntfs_put_le16(v.data() + 6, 0);
    std::vector<uint8_t> a = Res(AT_REPARSE_POINT, v);
    ntfs_put_le32(a.data() + 16, value_len);
    return a;
  };
  constexpr uint32_t kLink = 0xA000000C, kOther = 0x25;
  struct Case {
    const char* what;
    std::vector<uint8_t> attr;
    fsck_form_remedy remedy;
    uint32_t want;  // the value length after the mend
  } cases[] = {
      {"a link's value length inside its header", reparse(kLink, 28, 6, 36), fsck_form_remedy::reparse_value_length, 36},
      {"a link's value length cut inside its data", reparse(kLink, 28, 20, 36), fsck_form_remedy::reparse_value_length,
       36},
      {"another's tag, its value cut inside the GUID", reparse(kOther, 4, 10, 28), fsck_form_remedy::reparse_value_length,
       28},
      {"the header's data length past the attribute", reparse(kLink, 0x100, 6, 36), fsck_form_remedy::drop, 0},
      {"the header's data length a word short of the attribute", reparse(kLink, 12, 6, 36), fsck_form_remedy::drop, 0},
      {"another's tag read as a link's (the GUID not counted)", reparse(kOther, 28, 6, 36), fsck_form_remedy::drop, 0},
      {"sound", reparse(kLink, 28, 36, 36), fsck_form_remedy::none, 36},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    fsck_form_remedy remedy = fsck_form_remedy::none;
    const char* why = fsck_attr_form_fault(&vol, c.attr.data(), &remedy);
    EXPECT_EQ(remedy, c.remedy) << (why ? why : "sound");
    if (c.remedy != fsck_form_remedy::reparse_value_length) continue;
    ASSERT_TRUE(fsck_attr_form_mend(&vol, c.attr.data(), remedy));
    EXPECT_EQ(ntfs_get_le32(c.attr.data() + 16), c.want);
    EXPECT_EQ(fsck_attr_form_fault(&vol, c.attr.data(), &remedy), nullptr) << "mended whole";
  }
}

// A non-resident $REPARSE_POINT from VCN 0 with these pairs, highest VCN,
// allocation and data (and initialized) size.
std::vector<uint8_t> NonResReparse(const std::vector<uint8_t>& pairs, int64_t highest, int64_t alloc, int64_t data) {
  std::vector<uint8_t> a = NonRes(pairs, 0, highest);
  ntfs_put_le32(a.data(), AT_REPARSE_POINT);
  ntfs_put_le64(a.data() + 40, static_cast<uint64_t>(alloc));
  ntfs_put_le64(a.data() + 48, static_cast<uint64_t>(data));
  ntfs_put_le64(a.data() + 56, static_cast<uint64_t>(data));
  return a;
}

// A non-resident reparse point (tag 0x25, 1,200 bytes of data: a value of
// 1,224 bytes in one 4096-byte cluster) goes where its runs cannot give its
// value whole; where they can, it is not judged by them.
TEST(AttrFormTest, ANonResidentReparsePointWhoseRunsCannotGiveItsValueWholeIsDropped) {
  fsck_volume vol;
  FormTestVolume(&vol);
  const std::vector<uint8_t> one = {0x11, 1, 0x50, 0x00};  // VCN 0 at LCN 0x50
  struct Case {
    const char* what;
    std::vector<uint8_t> pairs;
    int64_t highest, alloc, data;
    bool dropped;
  } cases[] = {
      {"the runs hold the value", one, 0, 4096, 1224, false},
      {"the only pair's length 0", {0x11, 0, 0x50, 0x00}, 0, 4096, 1224, true},
      {"the cluster a hole", {0x01, 1, 0x00}, 0, 4096, 1224, true},
      {"the runs end short of the highest VCN and the allocation", one, 3, 16384, 1224, true},
      {"the run past the volume", {0x21, 1, 0xE8, 0x03, 0x00}, 0, 4096, 1224, true},
      {"no runs", {0x00}, -1, 4096, 1224, true},
      {"the data size past the runs", one, 0, 8192, 4097, true},
      {"the data size the largest count", one, 0, INT64_MAX, INT64_MAX, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> a = NonResReparse(c.pairs, c.highest, c.alloc, c.data);
    fsck_form_remedy remedy = fsck_form_remedy::none;
    const char* why = fsck_attr_form_fault(&vol, a.data(), &remedy);
    const std::string said = why ? why : "sound";
    if (c.dropped) {
      EXPECT_EQ(remedy, fsck_form_remedy::drop) << said;
      EXPECT_EQ(said, "its value cannot be read whole from its runs");
    } else {
      EXPECT_EQ(remedy, fsck_form_remedy::none) << said;
    }
  }
}

// Judges attribute a (in record rec of rs bytes, nullptr when not known):
// with `want_remedy` none, no highest-VCN or allocation mend may be found;
// else that remedy is found, sets the field at offset `at` to want, and
// leaves nothing more to find.
void ExpectSizeMend(fsck_volume* vol, std::vector<uint8_t>& a, const uint8_t* rec, size_t rs,
                    fsck_form_remedy want_remedy, int at, int64_t want) {
  fsck_form_remedy remedy = fsck_form_remedy::none;
  const char* why = fsck_attr_form_fault(vol, a.data(), &remedy, rec, rs);
  if (want_remedy == fsck_form_remedy::none) {
    EXPECT_TRUE(why == nullptr ||
                (remedy != fsck_form_remedy::highest_vcn && remedy != fsck_form_remedy::allocated_size))
        << why;
    return;
  }
  ASSERT_NE(why, nullptr);
  EXPECT_EQ(remedy, want_remedy) << why;
  ASSERT_TRUE(fsck_attr_form_mend(vol, a.data(), remedy, rec, rs));
  EXPECT_EQ(static_cast<int64_t>(ntfs_get_le64(a.data() + at)), want);
  EXPECT_EQ(fsck_attr_form_fault(vol, a.data(), &remedy, rec, rs), nullptr) << "mended whole";
}

// A non-resident reparse point (tag 0x25, 1,200 bytes of data) whose runs
// hold its value and end where its allocation does, its highest VCN alone
// damaged: the highest VCN is set from the runs and the link is kept.
// Where the allocation agrees with neither, or the data lies past the runs,
// nothing proves the runs and the reparse point goes.
TEST(AttrFormTest, ANonResidentReparsePointsHighestVcnIsSetFromItsRunsWhereItsAllocationEndsThem) {
  fsck_volume vol;
  FormTestVolume(&vol);
  const std::vector<uint8_t> one = {0x11, 1, 0x50, 0x00}, two = {0x11, 2, 0x50, 0x00};
  struct Case {
    const char* what;
    std::vector<uint8_t> pairs;
    int64_t highest, alloc, data;
    fsck_form_remedy remedy;
    int64_t want;  // the highest VCN after the mend
  } cases[] = {
      {"one cluster, the highest VCN 3", one, 3, 4096, 1224, fsck_form_remedy::highest_vcn, 0},
      {"one cluster, the highest VCN -1", one, -1, 4096, 1224, fsck_form_remedy::highest_vcn, 0},
      {"one cluster, the highest VCN 2^40", one, int64_t{1} << 40, 4096, 1224, fsck_form_remedy::highest_vcn, 0},
      {"two clusters, the highest VCN 0", two, 0, 8192, 5000, fsck_form_remedy::highest_vcn, 1},
      {"two clusters, the highest VCN 0, the allocation one cluster", two, 0, 4096, 1224, fsck_form_remedy::drop, 0},
      {"two clusters, the highest VCN 0, the data past the runs", two, 0, 8192, 8193, fsck_form_remedy::drop, 0},
      {"sound", one, 0, 4096, 1224, fsck_form_remedy::none, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> a = NonResReparse(c.pairs, c.highest, c.alloc, c.data);
    fsck_form_remedy remedy = fsck_form_remedy::none;
    const char* why = fsck_attr_form_fault(&vol, a.data(), &remedy);
    EXPECT_EQ(remedy, c.remedy) << (why ? why : "sound");
    if (c.remedy != fsck_form_remedy::highest_vcn) continue;
    ASSERT_TRUE(fsck_attr_form_mend(&vol, a.data(), remedy));
    EXPECT_EQ(static_cast<int64_t>(ntfs_get_le64(a.data() + 24)), c.want);
    EXPECT_EQ(fsck_attr_form_fault(&vol, a.data(), &remedy), nullptr) << "mended whole";
  }
}

// A non-resident $DATA of 100 clusters at LCN 0x50 (4096-byte clusters),
// 400,000 bytes of data, whose highest VCN or allocated size strays from
// its runs.  rec, when given, is a base record without an attribute list:
// the runs are then all the attribute has.  Where the runs and one other
// field agree, the straying one is set from the runs; where neither
// agrees, or the data lies past the runs, nothing proves the runs.
TEST(AttrFormTest, AHighestVcnOrAllocatedSizeIsSetFromTheRunsWhereTheyAreProven) {
  fsck_volume vol;
  FormTestVolume(&vol);
  const std::vector<uint8_t> rec = EmptyBaseRecord();
  constexpr int64_t kRuns = 100 * 4096;
  struct Case {
    const char* what;
    int64_t highest, alloc, data;
    bool whole;  // the record is given
    fsck_form_remedy remedy;
    int at;  // the field the mend sets (24 highest VCN, 40 allocated size), to want
    int64_t want;
  } cases[] = {
      {"the highest VCN 0", 0, kRuns, 400000, false, fsck_form_remedy::highest_vcn, 24, 99},
      {"the highest VCN -1", -1, kRuns, 400000, false, fsck_form_remedy::highest_vcn, 24, 99},
      {"the highest VCN past the runs", 120, kRuns, 400000, true, fsck_form_remedy::highest_vcn, 24, 99},
      {"the allocated size a cluster past the runs", 99, kRuns + 4096, 400000, true,
       fsck_form_remedy::allocated_size, 40, kRuns},
      {"the allocated size 1 GiB", 99, int64_t{1} << 30, 400000, true, fsck_form_remedy::allocated_size, 40, kRuns},
      {"the allocated size past the runs, the record not known (a first extent's may be)", 99, kRuns + 4096, 400000,
       false, fsck_form_remedy::none, 0, 0},
      {"the highest VCN 0 and the allocated size past the runs", 0, kRuns + 4096, 400000, true,
       fsck_form_remedy::none, 0, 0},
      {"the highest VCN 0, the data past the runs", 0, kRuns, kRuns + 1, true, fsck_form_remedy::none, 0, 0},
      {"sound", 99, kRuns, 400000, true, fsck_form_remedy::none, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> a = NonRes({0x11, 100, 0x50, 0x00}, 0, c.highest);
    ntfs_put_le64(a.data() + 40, static_cast<uint64_t>(c.alloc));
    ntfs_put_le64(a.data() + 48, static_cast<uint64_t>(c.data));
    ntfs_put_le64(a.data() + 56, static_cast<uint64_t>(c.data));
    ExpectSizeMend(&vol, a, c.whole ? rec.data() : nullptr, rec.size(), c.remedy, c.at, c.want);
  }
}

// A non-resident bitmap ($MFT's own: two clusters at LCN 0x50, 48 bytes in
// use) is one extent from VCN 0 too: where its runs end at its allocation,
// a highest VCN that strays from them is set from the runs, and where they
// end at its highest VCN in a record without an attribute list (rec), an
// allocated size that strays is.  Where neither agrees, nothing proves the
// runs.
TEST(AttrFormTest, ABitmapsHighestVcnOrAllocationIsSetFromItsRunsWhereTheOtherFieldEndsThem) {
  fsck_volume vol;
  FormTestVolume(&vol);
  const std::vector<uint8_t> rec = EmptyBaseRecord();
  struct Case {
    const char* what;
    int64_t highest, alloc;
    bool whole;  // the record is given
    fsck_form_remedy remedy;
    int at;  // the field the mend sets (24 highest VCN, 40 allocated size), to want
    int64_t want;
  } cases[] = {
      {"the highest VCN -1", -1, 8192, false, fsck_form_remedy::highest_vcn, 24, 1},
      {"the highest VCN 0", 0, 8192, false, fsck_form_remedy::highest_vcn, 24, 1},
      {"the highest VCN past the runs", 7, 8192, true, fsck_form_remedy::highest_vcn, 24, 1},
      {"the allocated size 2^50", 1, int64_t{1} << 50, true, fsck_form_remedy::allocated_size, 40, 8192},
      {"the allocated size a cluster past the runs", 1, 12288, true, fsck_form_remedy::allocated_size, 40, 8192},
      {"the allocated size past the runs, the record not known", 1, 12288, false, fsck_form_remedy::none, 0, 0},
      {"the highest VCN -1, the allocation one cluster", -1, 4096, true, fsck_form_remedy::none, 0, 0},
      {"sound", 1, 8192, true, fsck_form_remedy::none, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> a = NonRes({0x11, 2, 0x50, 0x00}, 0, c.highest);
    ntfs_put_le32(a.data(), AT_BITMAP);
    ntfs_put_le64(a.data() + 40, static_cast<uint64_t>(c.alloc));
    ntfs_put_le64(a.data() + 48, 48);
    ntfs_put_le64(a.data() + 56, 48);
    ExpectSizeMend(&vol, a, c.whole ? rec.data() : nullptr, rec.size(), c.remedy, c.at, c.want);
  }
}

// The same mends for every kind of stream, where its runs prove the value:
// a named stream (whose name lies before its runs), sparse data (its holes
// mapped as runs, so its allocation ends where they do, not where its
// clusters do) and compressed data (mapped a whole compression unit of 16
// clusters at a time: its runs and allocation end at a unit's end).  Runs
// of compressed data that end inside a unit prove nothing.
TEST(AttrFormTest, TheRunsOfANamedSparseOrCompressedStreamProveItsHighestVcnAndAllocation) {
  fsck_volume vol;
  FormTestVolume(&vol);
  const std::vector<uint8_t> rec = EmptyBaseRecord();
  enum class Kind { named, sparse, compressed, compressed_cut };
  // Each kind's $DATA, 400,000 bytes of data; its runs end at VCN 100
  // (named, sparse: 50 clusters, then a hole of 50) or 112 (compressed:
  // 100 clusters, then the last unit's hole of 12), or, cut, at 100 inside
  // a unit.
  const auto build = [](Kind k, int64_t highest, int64_t alloc) {
    std::vector<uint8_t> a;
    switch (k) {
      case Kind::named:
        a = NonRes({'s', 0, 0, 0, 0, 0, 0, 0, 0x11, 100, 0x50, 0x00}, 0, highest);
        a[9] = 1;
        ntfs_put_le16(a.data() + 10, 64);
        ntfs_put_le16(a.data() + 32, 72);
        break;
      case Kind::sparse:
        a = NonRes({0, 0, 0, 0, 0, 0, 0, 0, 0x11, 50, 0x50, 0x01, 50, 0x00}, 0, highest);
        ntfs_put_le16(a.data() + 12, ATTR_IS_SPARSE);
        ntfs_put_le16(a.data() + 32, 72);
        ntfs_put_le64(a.data() + 64, 50 * 4096);
        break;
      case Kind::compressed:
      case Kind::compressed_cut:
        a = k == Kind::compressed ? NonRes({0, 0, 0, 0, 0, 0, 0, 0, 0x11, 100, 0x50, 0x01, 12, 0x00}, 0, highest)
                                  : NonRes({0, 0, 0, 0, 0, 0, 0, 0, 0x11, 100, 0x50, 0x00}, 0, highest);
        ntfs_put_le16(a.data() + 12, ATTR_IS_COMPRESSED);
        a[34] = 4;  // the compression unit
        ntfs_put_le16(a.data() + 32, 72);
        ntfs_put_le64(a.data() + 64, 100 * 4096);
        break;
    }
    ntfs_put_le64(a.data() + 40, static_cast<uint64_t>(alloc));
    ntfs_put_le64(a.data() + 48, 400000);
    ntfs_put_le64(a.data() + 56, 400000);
    return a;
  };
  constexpr int64_t k100 = 100 * 4096, k112 = 112 * 4096;
  struct Case {
    const char* what;
    Kind kind;
    int64_t highest, alloc;
    fsck_form_remedy remedy;
    int64_t want;  // the highest VCN or the allocated size the mend sets
  } cases[] = {
      {"a named stream, the highest VCN -1", Kind::named, -1, k100, fsck_form_remedy::highest_vcn, 99},
      {"a named stream, the allocated size 1 GiB", Kind::named, 99, int64_t{1} << 30,
       fsck_form_remedy::allocated_size, k100},
      {"a named stream, sound", Kind::named, 99, k100, fsck_form_remedy::none, 0},
      {"sparse data, the highest VCN 0", Kind::sparse, 0, k100, fsck_form_remedy::highest_vcn, 99},
      {"sparse data, the highest VCN where its clusters end", Kind::sparse, 49, k100, fsck_form_remedy::highest_vcn,
       99},
      {"sparse data, the allocated size its clusters alone", Kind::sparse, 99, 50 * 4096,
       fsck_form_remedy::allocated_size, k100},
      {"sparse data, the highest VCN 0 and the allocated size past the runs", Kind::sparse, 0, k100 + 4096,
       fsck_form_remedy::none, 0},
      {"sparse data, sound", Kind::sparse, 99, k100, fsck_form_remedy::none, 0},
      {"compressed data, the highest VCN -1", Kind::compressed, -1, k112, fsck_form_remedy::highest_vcn, 111},
      {"compressed data, the highest VCN where its clusters end, not its unit", Kind::compressed, 99, k112,
       fsck_form_remedy::highest_vcn, 111},
      {"compressed data, the allocated size not rounded to the unit", Kind::compressed, 111, k100,
       fsck_form_remedy::allocated_size, k112},
      {"compressed data, sound", Kind::compressed, 111, k112, fsck_form_remedy::none, 0},
      {"compressed data whose runs end inside a unit, the highest VCN -1", Kind::compressed_cut, -1, k100,
       fsck_form_remedy::none, 0},
      {"compressed data whose runs end inside a unit, the allocated size a unit more", Kind::compressed_cut, 99,
       k112, fsck_form_remedy::none, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> a = build(c.kind, c.highest, c.alloc);
    ExpectSizeMend(&vol, a, rec.data(), rec.size(), c.remedy, c.remedy == fsck_form_remedy::highest_vcn ? 24 : 40,
                   c.want);
  }
}

TEST(TransferTest, RunlistReadCrossesRunsAndHolesReadAsZero) {
  MemDev d(64 * 512);
  for (size_t i = 0; i < d.size(); i++) d.bytes()[i] = static_cast<uint8_t>(i / 512 + 1);
  fsck_volume v = HostVolume(&d, 512, 0);
  fsck_runlist rl;
  fsck_rl_append(&rl, 0, 10, 1);
  fsck_rl_append(&rl, 1, -1, 1);
  fsck_rl_append(&rl, 2, 20, 1);
  std::vector<uint8_t> buf(1536);
  ASSERT_EQ(fsck_rl_rw(&v, &rl, 0, buf.data(), buf.size(), 0), 0);
  EXPECT_EQ(buf[0], 11);
  EXPECT_EQ(buf[600], 0);
  EXPECT_EQ(buf[1535], 21);
  EXPECT_EQ(fsck_rl_rw(&v, &rl, 512, buf.data(), 10, 1), -1);   // a hole cannot be written
  EXPECT_EQ(fsck_rl_rw(&v, &rl, 1536, buf.data(), 10, 0), -1);  // past the runs
  fsck_rl_free(&rl);
}

TEST(TransferTest, UnalignedTransfersGoThroughWholeSectors) {
  MemDev d(16384, 0x5A);
  fsck_volume v = HostVolume(&d, 4096, 0);
  uint8_t buf[512];
  ASSERT_EQ(fsck_dev_read(&v, 100, buf, sizeof buf), 0);
  ASSERT_EQ(d.log().size(), 1u);
  EXPECT_EQ(d.log()[0], "R 0 4096");
  memset(buf, 0x11, sizeof buf);
  d.ClearLog();
  ASSERT_EQ(fsck_dev_write(&v, 100, buf, sizeof buf), 0);
  EXPECT_EQ(d.log(), (std::vector<std::string>{"R 0 4096", "W 0 4096"}));
  EXPECT_EQ(d.bytes()[99], 0x5A);
  EXPECT_EQ(d.bytes()[100], 0x11);
  EXPECT_EQ(d.bytes()[611], 0x11);
  EXPECT_EQ(d.bytes()[612], 0x5A);
}

// A runlist read from a hostile disk can point past the volume's end, into
// whatever the device holds there: nothing is written outside the volume.
TEST(TransferTest, WritesOutsideTheVolumeAreRefused) {
  MemDev d(64 * 512);
  fsck_volume v = HostVolume(&d, 512, 0);
  v.total_clusters = 32;  // the volume is the device's first half
  fsck_runlist rl;
  fsck_rl_append(&rl, 0, 30, 4);  // clusters 30..33: the last two lie outside
  std::vector<uint8_t> buf(4 * 512, 0x77);
  testing::internal::CaptureStderr();
  EXPECT_EQ(fsck_rl_rw(&v, &rl, 0, buf.data(), buf.size(), 1), -1);
  EXPECT_EQ(fsck_dev_write(&v, 32 * 512 - 100, buf.data(), 200), -1);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("outside the volume"), std::string::npos);
  for (size_t i = 32 * 512; i < d.size(); i++) ASSERT_EQ(d.bytes()[i], 0) << i;
  EXPECT_EQ(fsck_rl_rw(&v, &rl, 0, buf.data(), 1024, 1), 0);  // inside: written
  EXPECT_EQ(fsck_rl_rw(&v, &rl, 0, buf.data(), 1024, 0), 0);  // and reads are not limited
  fsck_rl_free(&rl);
}

TEST(TransferTest, MbrPartitionGivesTheVolumeOffset) {
  // Entries as {slot, type, first sector, sectors}; the volume is the first
  // NTFS entry, and it bounds the device.
  struct Entry {
    int slot;
    uint8_t type;
    uint32_t first, count;
  };
  struct Case {
    const char* what;
    std::vector<Entry> entries;
    int64_t offset, size;  // offset -1: refused
  } cases[] = {
      {"the first entry", {{0, 7, 2048, 2048}}, 1048576, 2 * 1048576},
      {"a smaller partition ends early", {{0, 7, 2048, 1024}}, 1048576, 1048576 + 524288},
      {"a Linux partition before it is skipped", {{0, 0x83, 64, 1984}, {1, 7, 2048, 2048}}, 1048576, 2 * 1048576},
      {"an entry without sectors is skipped", {{0, 7, 64, 0}, {2, 7, 2048, 2048}}, 1048576, 2 * 1048576},
      {"no NTFS entry", {{0, 0x83, 2048, 2048}}, -1, 0},
  };
  for (const auto& c : cases) {
    MemDev d(2 * 1048576);
    d.bytes()[510] = 0x55;
    d.bytes()[511] = 0xAA;
    for (const auto& e : c.entries) {
      uint8_t* p = d.bytes() + 446 + 16 * e.slot;
      p[4] = e.type;
      ntfs_put_le32(p + 8, e.first);
      ntfs_put_le32(p + 12, e.count);
    }
    fsck_volume v;
    testing::internal::CaptureStderr();
    const int r = fsck_vol_open_host(&v, fsck_test_host_ctx(&d.dev), fsck_test_host_io, fsck_test_host_flush,
                                     d.size(), 512, 1);
    testing::internal::GetCapturedStderr();
    if (c.offset < 0) {
      EXPECT_EQ(r, -1) << c.what;
      continue;
    }
    ASSERT_EQ(r, 0) << c.what;
    EXPECT_EQ(v.part_offset, c.offset) << c.what;
    EXPECT_EQ(v.dev_size, c.size) << c.what;
    fsck_vol_close(&v);
  }
  MemDev empty(4096);
  fsck_volume w;
  testing::internal::CaptureStderr();
  EXPECT_EQ(fsck_vol_open_host(&w, fsck_test_host_ctx(&empty.dev), fsck_test_host_io, nullptr, 4096, 0, 1),
            -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "host volume: no NTFS boot sector\n");
  EXPECT_EQ(w.sector_size, 512u);
}

TEST(RecordWriteTest, MirrorOrderFollowsTheMode) {
  // $MFT at cluster 8, $MFTMirr at cluster 40; 1024-byte records.
  MemDev d(64 * 512);
  fsck_volume v = HostVolume(&d, 512, 0);
  v.record_size = 1024;
  v.mirror_records = 4;
  fsck_rl_append(&v.mft_runs, 0, 8, 16);
  fsck_rl_free(&fsck_mirror_runs);
  fsck_rl_append(&fsck_mirror_runs, 0, 40, 8);
  auto rec = Record(1);
  ntfs_put_le16(rec.data() + 22, MFT_RECORD_IN_USE);
  struct Case {
    uint64_t n;
    int mode;
    std::vector<std::string> log;
  } cases[] = {
      {2, 1, {"W 6144", "F", "W 22528"}},
      {2, 2, {"W 22528", "F", "W 6144"}},
      {2, 0, {"W 6144", "W 22528"}},
      {7, 2, {"W 11264"}},
  };
  for (auto& c : cases) {
    d.ClearLog();
    ASSERT_EQ(fsck_mft_write_record_mode(&v, c.n, rec.data(), c.mode), 0);
    std::vector<std::string> got;
    for (auto& l : d.log()) got.push_back(l == "F" ? l : l.substr(0, l.rfind(' ')));
    EXPECT_EQ(got, c.log) << "record " << c.n << " mode " << c.mode;
  }
  EXPECT_EQ(ntfs_get_le16(rec.data() + 48), 5);  // the caller's record follows the disk
  fsck_rl_free(&fsck_mirror_runs);
  fsck_vol_close(&v);
}

// A write that would free a system record in use is refused and writes
// nothing; one that frees another record, or writes a system record that
// is free already, goes through.
TEST(RecordWriteTest, ASystemRecordInUseIsNeverWrittenFree) {
  MemDev d(64 * 512);
  fsck_volume v = HostVolume(&d, 512, 0);
  v.record_size = 1024;
  fsck_rl_free(&fsck_mirror_runs);
  fsck_rl_append(&v.mft_runs, 0, 8, 40);
  auto in_use = Record(1);
  ntfs_put_le16(in_use.data() + 22, MFT_RECORD_IN_USE);
  auto freed = Record(2);
  for (uint64_t n : {6, 9, 12, 15, 16}) {
    SCOPED_TRACE(n);
    ASSERT_EQ(fsck_mft_write_record(&v, n, in_use.data()), 0);
    d.ClearLog();
    auto image = freed;
    EXPECT_EQ(fsck_mft_write_record(&v, n, image.data()), n < 16 ? -1 : 0);
    const std::vector<std::string> log = d.log();
    const bool wrote = std::any_of(log.begin(), log.end(), [](const std::string& l) { return l[0] == 'W'; });
    EXPECT_EQ(wrote, n >= 16);
  }
  auto raw = freed;  // record 13 free on the disk already
  ASSERT_EQ(fsck_mst_fix(raw.data(), raw.size()), 0);
  ASSERT_EQ(fsck_rl_rw(&v, &v.mft_runs, 13 * 1024, raw.data(), raw.size(), 1), 0);
  auto image = freed;
  EXPECT_EQ(fsck_mft_write_record(&v, 13, image.data()), 0);
  fsck_vol_close(&v);
}

TEST(ReadOnlyTest, LibraryWriteFailsInsteadOfEndingTheProcess) {
  MemDev d(8192);
  fsck_volume v = HostVolume(&d, 512, 1);
  uint8_t b[512] = {};
  testing::internal::CaptureStderr();
  EXPECT_EQ(fsck_dev_write(&v, 0, b, sizeof b), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "BUG: write in read-only mode\n");
  EXPECT_EQ(v.ro_write_refused, 1);
  EXPECT_TRUE(d.log().empty());
  EXPECT_EQ(fsck_dev_flush(&v), 0);
}

TEST(ReadOnlyDeathTest, CommandLineWriteAborts) {
  MemDev d(8192);
  fsck_volume v = HostVolume(&d, 512, 1);
  uint8_t b[512] = {};
  EXPECT_DEATH(
      {
        fsck_ro_write_aborts = true;
        fsck_dev_write(&v, 0, b, sizeof b);
      },
      "BUG: write in read-only mode");
}

std::vector<std::string> g_lines;
void Collect(void*, const char* line) { g_lines.emplace_back(line); }

TEST(OutputSinkTest, LongLinesAreCutAndPartialLinesDelivered) {
  g_lines.clear();
  fsck_out_sink(Collect, nullptr);
  std::string big(3000, 'x');
  EXPECT_EQ(fsck_out_printf("%s\n", big.c_str()), 3001);
  ASSERT_EQ(g_lines.size(), 2u);
  EXPECT_EQ(g_lines[0].size(), 1023u);
  EXPECT_EQ(g_lines[1].size(), 1023u);
  fsck_out_fprintf(stderr, "tail");
  fsck_out_sink(nullptr, nullptr);
  ASSERT_EQ(g_lines.size(), 3u);
  EXPECT_EQ(g_lines[2], "xtail");  // the 2047th character waited for the next line
}

TEST(NameTest, Utf8ConversionJoinsSurrogatesAndStopsBeforeTheEnd) {
  const uint16_t name[] = {'a', 0xE9, 0xD83D, 0xDE00, 0xDC00, 'z'};
  char out[64];
  EXPECT_STREQ(fsck_name_to_utf8(name, 6, out, sizeof out), "a\xC3\xA9\xF0\x9F\x98\x80\xEF\xBF\xBDz");
  char small[6];
  EXPECT_STREQ(fsck_name_to_utf8(name, 6, small, sizeof small), "a\xC3\xA9");
}

}  // namespace
}  // namespace fsck_volume_test
