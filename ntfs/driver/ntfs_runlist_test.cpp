/*
 * Checks the runlist functions on small hand-computed inputs: mapping pairs are decoded and
 * merged, VCNs looked up, runs encoded again, arrays resized, and data moved through an in-memory
 * device. Decoding tests wrap their pairs in an attribute record built in memory, and resulting
 * runlists are compared as text with the expected runs. The base fixture supplies a volume with
 * fixed geometry and captures the log, so that failures can be checked by message as well as by
 * result; the derived fixture adds a device. Runlists filled by the driver own their array and go
 * to ntfs_rl_free, while those laid over a vector borrow its memory and must not.
 */
#include "ntfs/driver/ntfs_runlist.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kvfs/kpi/buf.h"
#include "kvfs/kpi/vnode.h"
#include "kvfs/kshim_objects.h"
#include "kvfs/kshim_test_device.h"
#include "ntfs/driver/ntfs_sysctl.h"
#include "ntfs/driver/ntfs_volume.h"
#include "ntfs/layout/ntfs_attr_record.h"
#include "platform/errno/qerrno.h"
#include "platform/log/log.h"

namespace {

using Runs = std::vector<ntfs_run_entry>;

// Writes all three fields of each run, so equal strings mean equal runs and a failed EXPECT_EQ
// prints both lists readably.
std::string Show(const Runs& r) {
  std::string s;
  for (const auto& e : r) {
    s += "{" + std::to_string(e.vcn) + "," + std::to_string(e.lcn) + "," + std::to_string(e.length) + "}";
  }
  return s;
}

// Copies the elements in use and leaves out spare slots. An empty runlist has a null array and 0
// elements, which gives an empty vector.
Runs Of(const ntfs_runlist& rl) {
  return Runs(rl.rl, rl.rl + rl.elements);
}

// A non-resident $DATA record (unnamed) holding `pairs` from offset 64.
// `pad`: bytes after the pairs inside the record (0 puts the record's end
// right after them).
std::vector<uint8_t> Record(const std::vector<uint8_t>& pairs, int64_t lowest, int64_t highest,
                            int64_t allocated, uint32_t pad = 8) {
  // The zero fill matters: fields not set below, such as the name length and the flags, stay 0,
  // and the pad bytes read as zeros. Four bytes of pairs with the default pad make a record of 64
  // + 4 + 8 = 76 bytes.
  std::vector<uint8_t> rec(64 + pairs.size() + pad, 0);
  auto* a = reinterpret_cast<ntfs_attr_record*>(rec.data());
  a->type = AT_DATA;
  a->length = static_cast<uint32_t>(rec.size());
  a->non_resident = 1;
  a->nonres.lowest_vcn = lowest;
  a->nonres.highest_vcn = highest;
  a->nonres.mapping_pairs_offset = 64;
  // The decoder compares this with the runs only for the extent that starts at VCN 0, so the tests
  // pass 0 for later extents.
  a->nonres.allocated_size = allocated;
  a->nonres.data_size = allocated;
  a->nonres.initialized_size = allocated;
  memcpy(rec.data() + 64, pairs.data(), pairs.size());
  return rec;
}

// The result points into `rec`, which must outlive it and must not be resized meanwhile.
const ntfs_attr_record* Attr(const std::vector<uint8_t>& rec) {
  return reinterpret_cast<const ntfs_attr_record*>(rec.data());
}

// Gives the tests a volume of 4096-byte clusters and 512-byte sectors without mounting anything.
// The shift and mask fields have to agree with the sizes (1 << 12 = 4096, 1 << 9 = 512), so change
// them together.
class NtfsRunlistTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vol_.cluster_size = 4096;
    vol_.cluster_size_shift = 12;
    vol_.cluster_size_mask = 4095;
    vol_.sector_size = 512;
    vol_.sector_size_shift = 9;
    // Version 3 encodes a hole by leaving out its LCN change; the encoding tests overwrite this
    // with 1 to get the explicit form.
    vol_.major_ver = 3;
    vol_.minor_ver = 1;
    capture_ = std::make_shared<qm::log::CaptureSink>();
    qm::log::AddSink(capture_);
  }
  void TearDown() override { qm::log::RemoveSink(capture_); }

  ntfs_volume vol_{};
  std::shared_ptr<qm::log::CaptureSink> capture_;
};

// ---- decoding -------------------------------------------------------------------------

struct DecodeCase {
  const char* what;
  std::vector<uint8_t> pairs;
  // Lowest and highest are inclusive VCNs, allocated is in bytes: runs covering VCNs 0 to 3 go
  // with 4 * 4096.
  int64_t lowest, highest, allocated;
  int error;           // expected result
  Runs runs;           // expected runlist on success
  const char* message; // a log text expected on failure (or null)
};

TEST_F(NtfsRunlistTest, DecodesTheTableOfMappingPairs) {
  // In a pair's header byte the low nibble is the byte count of the length and the high nibble
  // that of the LCN change, both little-endian and signed. So 0x11 0x04 0x10 is 4 clusters at LCN
  // 16. Changes add up: after LCN 32 a change of 0xF8 (-8) gives 24. In the older hole, 5 and 0xFA
  // (-6) give -1, and 0x0B (+11) then leads to 10. Where 10 clusters are decoded out of an
  // allocation of 16, the missing 6 become a not-mapped run before the end marker.
  const DecodeCase cases[] = {
      {"one run", {0x11, 0x04, 0x10, 0x00}, 0, 3, 4 * 4096, 0, {{0, 16, 4}, {4, LCN_ENOENT, 0}}, nullptr},
      {"length 0x80 takes two bytes", {0x12, 0x80, 0x00, 0x10, 0x00}, 0, 127, 128 * 4096, 0,
       {{0, 16, 128}, {128, LCN_ENOENT, 0}}, nullptr},
      {"one-byte length 0x80 is negative", {0x11, 0x80, 0x10, 0x00}, 0, 127, 128 * 4096, Q_EIO, {},
       "Invalid length in mapping pairs array."},
      {"length zero", {0x11, 0x00, 0x10, 0x00}, 0, 0, 4096, Q_EIO, {},
       "Invalid length in mapping pairs array."},
      {"header without a length", {0x10, 0x10, 0x00}, 0, 0, 4096, Q_EIO, {},
       "Missing length entry in mapping pairs array."},
      {"relative LCNs, negative change", {0x11, 0x02, 0x20, 0x11, 0x03, 0xF8, 0x00}, 0, 4, 5 * 4096, 0,
       {{0, 32, 2}, {2, 24, 3}, {5, LCN_ENOENT, 0}}, nullptr},
      {"hole without an LCN change", {0x11, 0x02, 0x20, 0x01, 0x03, 0x11, 0x01, 0x05, 0x00}, 0, 5,
       6 * 4096, 0, {{0, 32, 2}, {2, LCN_HOLE, 3}, {5, 37, 1}, {6, LCN_ENOENT, 0}}, nullptr},
      {"older hole: a change to LCN -1, the next from -1",
       {0x11, 0x01, 0x05, 0x11, 0x02, 0xFA, 0x11, 0x01, 0x0B, 0x00}, 0, 3, 4 * 4096, 0,
       {{0, 5, 1}, {1, LCN_HOLE, 2}, {3, 10, 1}, {4, LCN_ENOENT, 0}}, nullptr},
      {"LCN below -1", {0x11, 0x01, 0x05, 0x11, 0x01, 0xF8, 0x00}, 0, 1, 2 * 4096, Q_EIO, {},
       "Invalid LCN < -1 in mapping pairs array."},
      {"later extent", {0x11, 0x06, 0x40, 0x00}, 4, 9, 0, 0,
       {{0, LCN_RL_NOT_MAPPED, 4}, {4, 64, 6}, {10, LCN_RL_NOT_MAPPED, 0}}, nullptr},
      {"first extent short of the allocation", {0x11, 0x0A, 0x40, 0x00}, 0, 9, 16 * 4096, 0,
       {{0, 64, 10}, {10, LCN_RL_NOT_MAPPED, 6}, {16, LCN_ENOENT, 0}}, nullptr},
      {"first extent past the allocation", {0x11, 0x0A, 0x40, 0x00}, 0, 9, 8 * 4096, Q_EIO, {},
       "Corrupt attribute.  deltaxcn = 0x9, max_cluster = 0x7"},
      {"highest VCN does not match the runs", {0x11, 0x04, 0x10, 0x00}, 0, 5, 6 * 4096, Q_EIO, {},
       "Corrupt mapping pairs array in non-resident attribute."},
      {"no terminator before the record's end", {0x11, 0x04, 0x10}, 0, 3, 4 * 4096, Q_EIO, {},
       "Corrupt mapping pairs array in non-resident attribute."},
      {"LCN change runs past the record", {0x31, 0x04, 0x10}, 0, 3, 4 * 4096, Q_EIO, {},
       "Corrupt mapping pairs array in non-resident attribute."},
      {"nine-byte number", {0x19, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0x00}, 0, 0, 4096, Q_EIO, {}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    capture_->Clear();
    // Pairs that do not end in 0 get no padding, because the first zero pad byte would act as the
    // terminator. With padding, {0x11, 0x04, 0x10} would decode cleanly and the missing-terminator
    // case would test nothing.
    auto rec = Record(c.pairs, c.lowest, c.highest, c.allocated, c.pairs.back() == 0 ? 8 : 0);
    ntfs_runlist rl;
    ntfs_rl_init(&rl);
    EXPECT_EQ(c.error, ntfs_mapping_pairs_decompress(&vol_, Attr(rec), &rl));
    if (c.error == 0) {
      EXPECT_EQ(Show(c.runs), Show(Of(rl)));
      EXPECT_GE(rl.alloc_count, rl.elements);
      // Sized to the runs: a power of two of room below a KiB, whole KiB above.
      EXPECT_LE(rl.alloc_count, std::max(2 * (rl.elements + 3), rl.elements + 3 + NTFS_RL_SLOTS_PER_KIB));
    } else {
      // A failed decode must not leave a partial list behind, even when the error shows up only
      // after some runs were read, as with an LCN below -1 in the second pair.
      EXPECT_EQ(0u, rl.elements);
      EXPECT_EQ(nullptr, rl.rl);
      if (c.message != nullptr) {
        EXPECT_TRUE(capture_->Contains(c.message)) << c.message;
      }
    }
    ntfs_rl_free(&rl);
  }
}

// Breaks one field of a good record at a time and mostly restores it before the next step, so that
// each refusal has a single cause. A record of the wrong kind gives EINVAL, while an impossible
// layout inside a non-resident record gives EIO.
TEST_F(NtfsRunlistTest, RefusesRecordsThatCannotHoldMappingPairs) {
  auto rec = Record({0x11, 0x04, 0x10, 0x00}, 0, 3, 4 * 4096);
  ntfs_runlist rl;
  ntfs_rl_init(&rl);
  auto* a = reinterpret_cast<ntfs_attr_record*>(rec.data());
  a->non_resident = 0;
  EXPECT_EQ(Q_EINVAL, ntfs_mapping_pairs_decompress(&vol_, a, &rl));
  a->non_resident = 1;
  a->nonres.lowest_vcn = -1;
  EXPECT_EQ(Q_EINVAL, ntfs_mapping_pairs_decompress(&vol_, a, &rl));
  a->nonres.lowest_vcn = 0;
  // 56 is the 0x38 in the expected message; the pairs may not begin before the 64-byte header
  // ends.
  a->nonres.mapping_pairs_offset = 56;  // inside the header
  EXPECT_EQ(Q_EIO, ntfs_mapping_pairs_decompress(&vol_, a, &rl));
  EXPECT_TRUE(capture_->Contains("Corrupt attribute (mapping pairs offset 0x38)."));
  a->nonres.mapping_pairs_offset = 64;
  // The same offset of 64 that was good a moment ago now falls inside the longer header.
  a->flags = ATTR_IS_SPARSE;  // a sparse record has the 72-byte header
  EXPECT_EQ(Q_EIO, ntfs_mapping_pairs_decompress(&vol_, a, &rl));
  a->flags = 0;
  // Four UTF-16 characters take 8 bytes, so the name occupies bytes 64 to 71 and collides with
  // pairs at 64.
  a->name_length = 4;
  a->name_offset = 64;  // the pairs would start inside the name
  EXPECT_EQ(Q_EIO, ntfs_mapping_pairs_decompress(&vol_, a, &rl));
  a->name_length = 0;
  // The record is 76 bytes long, so the pairs would begin at 84, past its end.
  a->nonres.mapping_pairs_offset = static_cast<uint16_t>(a->length + 8);
  EXPECT_EQ(Q_EIO, ntfs_mapping_pairs_decompress(&vol_, a, &rl));
  EXPECT_EQ(0u, rl.elements);
}

// A lone terminator with highest VCN -1 and no allocation describes an attribute without clusters.
// That is a success which allocates nothing, hence no ntfs_rl_free here.
TEST_F(NtfsRunlistTest, AnEmptyFirstExtentLeavesTheRunlistAlone) {
  auto rec = Record({0x00}, 0, -1, 0);
  ntfs_runlist rl;
  ntfs_rl_init(&rl);
  EXPECT_EQ(0, ntfs_mapping_pairs_decompress(&vol_, Attr(rec), &rl));
  EXPECT_EQ(0u, rl.elements);
  EXPECT_EQ(nullptr, rl.rl);
}

// ---- merging extents -------------------------------------------------------------------

TEST_F(NtfsRunlistTest, ExtentsMergeInEitherOrder) {
  // An attribute of 16 clusters in three extents: 0-3, 4-9, 10-15.
  auto e0 = Record({0x11, 0x04, 0x10, 0x00}, 0, 3, 16 * 4096);
  // A later extent's first LCN change counts from 0, not from the last LCN of the extent before
  // it, so 0x40 is LCN 64 itself.
  auto e1 = Record({0x11, 0x06, 0x40, 0x00}, 4, 9, 0);
  auto e2 = Record({0x01, 0x02, 0x11, 0x04, 0x50, 0x00}, 10, 15, 0);
  // The allocation in e0 fixes the end at VCN 16 and leaves 4 to 15 not mapped until e1 and e2
  // fill them. If e1 comes first, VCNs 0 to 3 are the not-mapped part instead. The final list must
  // not show which way it was built.
  const Runs want = {{0, 16, 4}, {4, 64, 6}, {10, LCN_HOLE, 2}, {12, 80, 4}, {16, LCN_ENOENT, 0}};
  const std::vector<std::vector<const std::vector<uint8_t>*>> orders = {
      {&e0, &e1, &e2}, {&e1, &e0, &e2}, {&e2, &e1, &e0}, {&e0, &e2, &e1}, {&e2, &e0, &e1}};
  for (const auto& order : orders) {
    ntfs_runlist rl;
    ntfs_rl_init(&rl);
    for (const auto* rec : order) ASSERT_EQ(0, ntfs_mapping_pairs_decompress(&vol_, Attr(*rec), &rl));
    EXPECT_EQ(Show(want), Show(Of(rl)));
    ntfs_rl_free(&rl);
  }
}

// e1 begins at LCN 0x14 = 20, just where e0's four clusters from 16 end, and at VCN 4, where e0
// stops. Runs adjacent in both numberings become one run of 8. The later extent goes in first, so
// the join happens when e0 replaces the not-mapped front.
TEST_F(NtfsRunlistTest, ContiguousRunsOfNeighbouringExtentsAreJoined) {
  auto e0 = Record({0x11, 0x04, 0x10, 0x00}, 0, 3, 8 * 4096);
  auto e1 = Record({0x11, 0x04, 0x14, 0x00}, 4, 7, 0);
  ntfs_runlist rl;
  ntfs_rl_init(&rl);
  ASSERT_EQ(0, ntfs_mapping_pairs_decompress(&vol_, Attr(e1), &rl));
  ASSERT_EQ(0, ntfs_mapping_pairs_decompress(&vol_, Attr(e0), &rl));
  EXPECT_EQ(Show({{0, 16, 8}, {8, LCN_ENOENT, 0}}), Show(Of(rl)));
  ntfs_rl_free(&rl);
}

// After e0, VCNs 0 to 3 are mapped and 4 to 7 are not mapped. Merging is allowed only into the
// not-mapped part, so even an identical copy of e0 is refused. The text taken beforehand proves
// that neither failed merge altered a run.
TEST_F(NtfsRunlistTest, OverlappingExtentsAreRefusedAndLeaveTheRunlistAsItWas) {
  auto e0 = Record({0x11, 0x04, 0x10, 0x00}, 0, 3, 8 * 4096);
  auto again = Record({0x11, 0x02, 0x30, 0x00}, 2, 3, 0);  // claims VCNs 2-3 once more
  ntfs_runlist rl;
  ntfs_rl_init(&rl);
  ASSERT_EQ(0, ntfs_mapping_pairs_decompress(&vol_, Attr(e0), &rl));
  const std::string before = Show(Of(rl));
  EXPECT_EQ(Q_ERANGE, ntfs_mapping_pairs_decompress(&vol_, Attr(e0), &rl));
  EXPECT_EQ(Q_ERANGE, ntfs_mapping_pairs_decompress(&vol_, Attr(again), &rl));
  EXPECT_TRUE(capture_->Contains("Runlists overlap.  Cannot merge!"));
  EXPECT_TRUE(capture_->Contains("Failed to merge runlists."));
  EXPECT_EQ(before, Show(Of(rl)));
  ntfs_rl_free(&rl);
}

// ---- lookups ---------------------------------------------------------------------------

TEST_F(NtfsRunlistTest, VcnToLcnAnswersRunsHolesAndTheEnd) {
  // Holds one run of each kind. Inside an allocated run the LCN advances with the VCN: VCN 4 is 2
  // past the run's start, so 100 + 2 = 102, with 5 - 4 = 1 cluster left. In holes and not-mapped
  // runs the special value stays the same and only the count shrinks.
  const Runs r = {{0, LCN_RL_NOT_MAPPED, 2}, {2, 100, 3}, {5, LCN_HOLE, 4}, {9, 200, 1}, {10, LCN_ENOENT, 0}};
  struct Case {
    VCN vcn;
    LCN lcn;
    int64_t left;
  } cases[] = {{0, LCN_RL_NOT_MAPPED, 2}, {2, 100, 3}, {4, 102, 1}, {5, LCN_HOLE, 4},
               {8, LCN_HOLE, 1},          {9, 200, 1}, {10, LCN_ENOENT, 0}, {50, LCN_ENOENT, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.vcn);
    // A value no lookup returns, so that an expected 0 at the end shows the count was really
    // written.
    int64_t left = -7;
    EXPECT_EQ(c.lcn, ntfs_rl_vcn_to_lcn(r.data(), c.vcn, &left));
    EXPECT_EQ(c.left, left);
  }
  EXPECT_EQ(LCN_RL_NOT_MAPPED, ntfs_rl_vcn_to_lcn(nullptr, 3, nullptr));
  // This array starts at VCN 4 and ends in a not-mapped marker. VCN 1 lies before its first
  // element and gives LCN_ENOENT, while VCN 9 lies past the end and takes the marker's own value.
  const Runs late = {{4, 7, 2}, {6, LCN_RL_NOT_MAPPED, 0}};
  EXPECT_EQ(LCN_ENOENT, ntfs_rl_vcn_to_lcn(late.data(), 1, nullptr));
  EXPECT_EQ(LCN_RL_NOT_MAPPED, ntfs_rl_vcn_to_lcn(late.data(), 9, nullptr));

  // The search returns a pointer into the array it is given, so a writable copy is used and
  // elements are compared by address.
  Runs m = r;
  EXPECT_EQ(nullptr, ntfs_rl_find_vcn_nolock(m.data(), 1));  // not mapped
  EXPECT_EQ(&m[1], ntfs_rl_find_vcn_nolock(m.data(), 3));
  EXPECT_EQ(&m[2], ntfs_rl_find_vcn_nolock(m.data(), 5));
  EXPECT_EQ(&m[4], ntfs_rl_find_vcn_nolock(m.data(), 10));  // the end marker
}

TEST_F(NtfsRunlistTest, CountsAllocatedClusters) {
  Runs r = {{0, 100, 3}, {3, LCN_HOLE, 4}, {7, 200, 5}, {12, LCN_ENOENT, 0}};
  // This runlist borrows the vector's memory; passing it to ntfs_rl_free or to a function that
  // resizes it would release memory that it does not own.
  ntfs_runlist rl{r.data(), static_cast<uint32_t>(r.size()), static_cast<uint32_t>(r.size())};
  // To the end: 3 + 5 = 8. From VCN 1 for 5 clusters, only 1 and 2 count, as 3 to 5 are in the
  // hole. From 9 for 10 clusters, the count stops at the end, VCN 12, leaving 3.
  EXPECT_EQ(8, ntfs_rl_count_allocated(&rl, 0, -1));
  EXPECT_EQ(2, ntfs_rl_count_allocated(&rl, 1, 5));
  EXPECT_EQ(3, ntfs_rl_count_allocated(&rl, 9, 10));
  EXPECT_EQ(0, ntfs_rl_count_allocated(&rl, -1, 4));
  EXPECT_EQ(0, ntfs_rl_count_allocated(&rl, 0, 0));
  EXPECT_EQ(0, ntfs_rl_count_allocated(&rl, 0, -2));
  Runs late = {{0, LCN_RL_NOT_MAPPED, 4}, {4, 9, 2}, {6, LCN_ENOENT, 0}};
  ntfs_runlist lrl{late.data(), 3, 3};
  // A start in a not-mapped run yields 0, although VCNs 4 and 5 behind it are allocated.
  EXPECT_EQ(0, ntfs_rl_count_allocated(&lrl, 1, -1));
}

// ---- encoding --------------------------------------------------------------------------

TEST_F(NtfsRunlistTest, EncodingRoundTripsThroughTheDecoder) {
  // Chosen for field widths and signs: a length of 128 needs a second byte to stay positive, LCN 5
  // after 0x123456 needs a negative change, and 70000 and 0x7FFFFFFF need several bytes. One list
  // is nothing but a hole.
  const std::vector<Runs> lists = {
      {{0, 16, 128}, {128, LCN_ENOENT, 0}},
      {{0, 0x123456, 3}, {3, LCN_HOLE, 70000}, {70003, 5, 1}, {70004, 0x7FFFFFFF, 2}, {70006, LCN_ENOENT, 0}},
      {{0, LCN_HOLE, 9}, {9, LCN_ENOENT, 0}},
  };
  for (uint8_t major : {uint8_t{1}, uint8_t{3}}) {
    vol_.major_ver = major;
    for (const auto& r : lists) {
      SCOPED_TRACE(Show(r) + " v" + std::to_string(major));
      uint32_t size = 0;
      ASSERT_EQ(0, ntfs_get_size_for_mapping_pairs(&vol_, r.data(), 0, -1, &size));
      // Three guard bytes follow the measured size. The builder is told only `size`, so the first
      // guard byte must survive and the last measured byte must be the terminator. The first list
      // takes 5 bytes: header, two for the length, one for the LCN, terminator.
      std::vector<uint8_t> pairs(size + 3, 0xEE);
      VCN stop = -1;
      ASSERT_EQ(0, ntfs_mapping_pairs_build(&vol_, pairs.data(), size, r.data(), 0, -1, &stop));
      EXPECT_EQ(r.back().vcn, stop);
      EXPECT_EQ(0, pairs[size - 1]);
      EXPECT_EQ(0xEE, pairs[size]);  // nothing past the measured size
      pairs.resize(size);
      // Highest VCN and allocation are derived from the end marker's VCN, because the decoder
      // rejects a record whose runs do not add up to them.
      auto rec = Record(pairs, 0, r.back().vcn - 1, r.back().vcn * 4096);
      ntfs_runlist back;
      ntfs_rl_init(&back);
      ASSERT_EQ(0, ntfs_mapping_pairs_decompress(&vol_, Attr(rec), &back));
      EXPECT_EQ(Show(r), Show(Of(back)));
      ntfs_rl_free(&back);
    }
  }
}

TEST_F(NtfsRunlistTest, AHoleIsAnOmittedChangeOnVersion3AndAnExplicitOneBefore) {
  const Runs r = {{0, 5, 1}, {1, LCN_HOLE, 2}, {3, 10, 1}, {4, LCN_ENOENT, 0}};
  uint8_t buf[32];
  // With the change left out, the hole does not move the base: the run after it is stored as 10 -
  // 5 = 5.
  vol_.major_ver = 3;
  ASSERT_EQ(0, ntfs_mapping_pairs_build(&vol_, buf, sizeof buf, r.data(), 0, -1, nullptr));
  EXPECT_EQ((std::vector<uint8_t>{0x11, 0x01, 0x05, 0x01, 0x02, 0x11, 0x01, 0x05, 0x00}),
            std::vector<uint8_t>(buf, buf + 9));
  // Here the hole is a change to -1, stored as -1 - 5 = -6 (0xFA), and it becomes the base for the
  // next run: 10 - (-1) = 11 (0x0B).
  vol_.major_ver = 1;
  ASSERT_EQ(0, ntfs_mapping_pairs_build(&vol_, buf, sizeof buf, r.data(), 0, -1, nullptr));
  EXPECT_EQ((std::vector<uint8_t>{0x11, 0x01, 0x05, 0x11, 0x02, 0xFA, 0x11, 0x01, 0x0B, 0x00}),
            std::vector<uint8_t>(buf, buf + 10));
}

TEST_F(NtfsRunlistTest, EncodingIntoAShortBufferStopsBeforeTheRunThatDoesNotFit) {
  // The first two runs take 3 bytes each. The third changes the LCN by 0x10000 - 32 = 0xFFE0,
  // which needs a third byte to stay positive, so it takes 5. With the terminator that makes 12
  // bytes, and the buffer has 11.
  const Runs r = {{0, 16, 4}, {4, 32, 4}, {8, 0x10000, 4}, {12, LCN_ENOENT, 0}};
  uint32_t size = 0;
  ASSERT_EQ(0, ntfs_get_size_for_mapping_pairs(&vol_, r.data(), 0, -1, &size));
  std::vector<uint8_t> buf(size - 1, 0xEE);
  VCN stop = -1;
  EXPECT_EQ(Q_ENOSPC, ntfs_mapping_pairs_build(&vol_, buf.data(), size - 1, r.data(), 0, -1, &stop));
  // VCN 8 is where the unwritten run starts, so a caller can go on from there in another record.
  // The 7 bytes checked next are the two complete runs and a terminator.
  EXPECT_EQ(8, stop);
  EXPECT_EQ((std::vector<uint8_t>{0x11, 0x04, 0x10, 0x11, 0x04, 0x10, 0x00}),
            std::vector<uint8_t>(buf.begin(), buf.begin() + 7));
}

TEST_F(NtfsRunlistTest, EncodesAPartOfTheRunlist) {
  const Runs r = {{0, 16, 8}, {8, 100, 8}, {16, LCN_ENOENT, 0}};
  uint8_t buf[16];
  VCN stop = 0;
  // The range starts in the middle of the first run, so its LCN moves along: 16 + 4 = 20. last_vcn
  // is inclusive, and the stop VCN is therefore 9 + 1 = 10.
  ASSERT_EQ(0, ntfs_mapping_pairs_build(&vol_, buf, sizeof buf, r.data(), 4, 9, &stop));
  EXPECT_EQ(10, stop);
  // 4 clusters from LCN 20, then 2 from LCN 100 (change 80).
  EXPECT_EQ((std::vector<uint8_t>{0x11, 0x04, 0x14, 0x11, 0x02, 0x50, 0x00}), std::vector<uint8_t>(buf, buf + 7));
  uint32_t size = 0;
  EXPECT_EQ(Q_EINVAL, ntfs_get_size_for_mapping_pairs(&vol_, r.data(), 17, -1, &size));
  const Runs unmapped = {{0, LCN_RL_NOT_MAPPED, 4}, {4, LCN_ENOENT, 0}};
  EXPECT_EQ(Q_EINVAL, ntfs_get_size_for_mapping_pairs(&vol_, unmapped.data(), 0, -1, &size));
  // A null array is valid input and needs just the terminator byte.
  EXPECT_EQ(0, ntfs_get_size_for_mapping_pairs(&vol_, nullptr, 0, -1, &size));
  EXPECT_EQ(1u, size);
}

// ---- cutting and extending ---------------------------------------------------------------

TEST_F(NtfsRunlistTest, TruncatesAndExtends) {
  // An empty `before` stands for a runlist with no array at all. Lengths are in clusters:
  // extending the hole at VCN 4 to length 9 makes it 9 - 4 = 5 long without a new element, while
  // extending after an allocated run needs one more.
  struct Case {
    const char* what;
    Runs before;
    int64_t length;
    Runs after;
  } cases[] = {
      {"empty becomes a hole", {}, 5, {{0, LCN_HOLE, 5}, {5, LCN_ENOENT, 0}}},
      {"cut inside a run", {{0, 10, 4}, {4, 20, 4}, {8, LCN_ENOENT, 0}}, 6, {{0, 10, 4}, {4, 20, 2}, {6, LCN_ENOENT, 0}}},
      {"cut at a run's start", {{0, 10, 4}, {4, 20, 4}, {8, LCN_ENOENT, 0}}, 4, {{0, 10, 4}, {4, LCN_ENOENT, 0}}},
      {"to the current end re-marks the end", {{0, 10, 4}, {4, LCN_RL_NOT_MAPPED, 0}}, 4, {{0, 10, 4}, {4, LCN_ENOENT, 0}}},
      {"extending a trailing hole lengthens it", {{0, 10, 4}, {4, LCN_HOLE, 2}, {6, LCN_ENOENT, 0}}, 9,
       {{0, 10, 4}, {4, LCN_HOLE, 5}, {9, LCN_ENOENT, 0}}},
      {"extending after a run adds a hole", {{0, 10, 4}, {4, LCN_ENOENT, 0}}, 7, {{0, 10, 4}, {4, LCN_HOLE, 3}, {7, LCN_ENOENT, 0}}},
      {"to zero empties", {{0, 10, 4}, {4, LCN_ENOENT, 0}}, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ntfs_runlist rl;
    ntfs_rl_init(&rl);
    if (!c.before.empty()) {
      // A tight array, so that extending must grow it.
      ASSERT_EQ(0, ntfs_rl_grow(&rl, static_cast<uint32_t>(c.before.size())));
      // ntfs_rl_grow leaves its new slots uninitialised, so they must be filled before anything
      // reads them.
      memcpy(rl.rl, c.before.data(), c.before.size() * sizeof(ntfs_run_entry));
      ntfs_rl_compact(&rl);
    }
    ASSERT_EQ(0, ntfs_rl_truncate_nolock(&vol_, &rl, c.length));
    EXPECT_EQ(Show(c.after), Show(Of(rl)));
    // Checks the rule that the array pointer is null exactly when no slots are allocated, which
    // matters most for the case cut to zero.
    EXPECT_EQ(rl.rl == nullptr, rl.alloc_count == 0);
    ntfs_rl_free(&rl);
  }
}

// Arrays hold what they need: a power of two of slots below a KiB (a file
// of one run, two elements, holds 48 bytes), whole KiB from there; they give
// memory back when cut to half their room or less.
TEST_F(NtfsRunlistTest, SlotsGrowInPowersOfTwoThenKibStepsAndShrinkByHalves) {
  ntfs_runlist rl;
  ntfs_rl_init(&rl);
  // Element by element, as the cluster allocator appends runs.
  const struct {
    // A slot is 24 bytes, so 32 slots take 768 bytes and the next step is a full KiB of 42. 43
    // elements need 1032 bytes, hence 2 KiB or 85 slots, and 86 need 2064, hence 3 KiB or 128.
    uint32_t elements;
    uint32_t slots;
  } growth[] = {{1, 1}, {2, 2}, {3, 4}, {4, 4}, {5, 8}, {9, 16}, {17, 32}, {32, 32},
                {33, 42}, {42, 42}, {43, 85}, {85, 85}, {86, 128}};
  for (const auto& g : growth) {
    SCOPED_TRACE(g.elements);
    ASSERT_EQ(0, ntfs_rl_grow(&rl, g.elements - rl.elements));
    // Fills the uninitialised slots with their own index as VCN, so that a later check can tell
    // which element ended up where.
    for (uint32_t i = 0; i < rl.elements; i++) rl.rl[i] = {i, i, 1};
    EXPECT_EQ(g.elements, rl.elements);
    EXPECT_EQ(g.slots, rl.alloc_count);
  }
  ASSERT_EQ(0, ntfs_rl_ins(&rl, 1, 2));
  EXPECT_EQ(88u, rl.elements);
  EXPECT_EQ(1, rl.rl[3].vcn);  // the old element 1 moved up by two
  const struct {
    // 60 elements fit 2 KiB, which saves one of the 3 KiB held. 30 elements would fit 32 slots,
    // but the array stays at 42, since below a KiB it shrinks only when cut to half or less; 16
    // elements qualify. Likewise 9 keeps 16 slots and 8 does not. At 0 the array itself is gone.
    uint32_t elements;
    uint32_t slots;
  } shrink[] = {{60, 85}, {40, 42}, {30, 42}, {16, 16}, {9, 16}, {8, 8}, {1, 1}, {0, 0}};
  for (const auto& c : shrink) {
    SCOPED_TRACE(c.elements);
    ntfs_rl_shrink(&rl, c.elements);
    EXPECT_EQ(c.elements, rl.elements);
    EXPECT_EQ(c.slots, rl.alloc_count);
    if (c.elements > 0) {
      EXPECT_EQ(0, rl.rl[0].vcn);
    }
  }
  EXPECT_EQ(nullptr, rl.rl);
  ntfs_rl_free(&rl);
}

// A quiet inode's array sized to its elements: only fewer than a KiB of
// them, never an empty one; whatever comes next (growing, inserting, cutting,
// extending) works on it as on a KiB array.
TEST_F(NtfsRunlistTest, ACompactedArrayHoldsItsElementsAndServesEveryChange) {
  const Runs one = {{0, 100, 2}, {2, LCN_ENOENT, 0}};
  // `change` returns 0 or an error like the driver functions, and runs on an array that has no
  // spare slot, so adding an element has to reallocate.
  struct Case {
    const char* what;
    std::function<int(ntfs_runlist*)> change;
    Runs after;
  } cases[] = {
      {"nothing", [](ntfs_runlist*) { return 0; }, one},
      {"a run appended",
       [](ntfs_runlist* rl) {
         if (int e = ntfs_rl_grow(rl, 1)) return e;
         // Slot 1 held the old end marker. It becomes the new run, and the marker is written again
         // behind it at 2 + 3 = 5.
         rl->rl[1] = {2, 300, 3};
         rl->rl[2] = {5, LCN_ENOENT, 0};
         return 0;
       },
       {{0, 100, 2}, {2, 300, 3}, {5, LCN_ENOENT, 0}}},
      {"a run inserted first",
       [](ntfs_runlist* rl) {
         if (int e = ntfs_rl_ins(rl, 0, 1)) return e;
         rl->rl[0] = {0, 50, 1};
         // The old first run now sits in slot 1 and gives up one cluster at its front, so that
         // VCNs stay without gaps: it covers VCN 1 alone and the end marker at 2 remains right.
         rl->rl[1].vcn = 1;
         rl->rl[1].length = 1;
         return 0;
       },
       {{0, 50, 1}, {1, 100, 1}, {2, LCN_ENOENT, 0}}},
      {"extended with a hole", [this](ntfs_runlist* rl) { return ntfs_rl_truncate_nolock(&vol_, rl, 9); },
       {{0, 100, 2}, {2, LCN_HOLE, 7}, {9, LCN_ENOENT, 0}}},
      {"cut", [this](ntfs_runlist* rl) { return ntfs_rl_truncate_nolock(&vol_, rl, 1); },
       {{0, 100, 1}, {1, LCN_ENOENT, 0}}},
      {"emptied", [this](ntfs_runlist* rl) { return ntfs_rl_truncate_nolock(&vol_, rl, 0); }, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ntfs_runlist rl;
    ntfs_rl_init(&rl);
    // A KiB array holding two elements (as one reserved for extending).
    ASSERT_EQ(0, ntfs_rl_grow(&rl, NTFS_RL_SLOTS_PER_KIB));
    // Sets the count directly, because ntfs_rl_shrink would also cut the array and leave nothing
    // to compact. 42 slots holding 2 elements then give back 40 slots, or 960 bytes.
    rl.elements = static_cast<uint32_t>(one.size());
    memcpy(rl.rl, one.data(), one.size() * sizeof(ntfs_run_entry));
    EXPECT_EQ(40 * sizeof(ntfs_run_entry), ntfs_rl_compact(&rl));
    EXPECT_EQ(2u, rl.alloc_count);
    EXPECT_EQ(0u, ntfs_rl_compact(&rl)) << "already tight";
    // The counter is shared with other tests, so only its change across the call is compared.
    const auto keeps = ntfs_stat_get(NTFS_STAT_rl_shrink_keeps);
    ASSERT_EQ(0, c.change(&rl));
    EXPECT_EQ(Show(c.after), Show(Of(rl)));
    EXPECT_GE(rl.alloc_count, rl.elements);
    EXPECT_EQ(rl.rl == nullptr, rl.alloc_count == 0);
    EXPECT_EQ(keeps, ntfs_stat_get(NTFS_STAT_rl_shrink_keeps)) << "a tight array is no odd one";
    ntfs_rl_free(&rl);
  }
  // An empty runlist and one of a KiB of elements or more are left alone.
  ntfs_runlist rl;
  ntfs_rl_init(&rl);
  EXPECT_EQ(0u, ntfs_rl_compact(&rl));
  // 42 elements are not fewer than a KiB's worth, so this array is outside what compacting
  // handles.
  ASSERT_EQ(0, ntfs_rl_grow(&rl, NTFS_RL_SLOTS_PER_KIB));
  EXPECT_EQ(0u, ntfs_rl_compact(&rl));
  EXPECT_EQ(NTFS_RL_SLOTS_PER_KIB, rl.alloc_count);
  ntfs_rl_free(&rl);
}

// ---- data through the device ------------------------------------------------------------

class NtfsRunlistDeviceTest : public NtfsRunlistTest {
 protected:
  // Adds a 1 MiB memory device (256 clusters) behind a device vnode, so reads and writes pass
  // through the buffer layer. The mount must exist before the vnode that is created on it.
  void SetUp() override {
    NtfsRunlistTest::SetUp();
    dev_ = kshim_test::TestDevice::Memory(1 << 20);
    mp_ = kshim_mount_alloc();
    vol_.dev_vp = kshim_devvp_create(mp_, dev_->host());
    vol_.mp = mp_;
  }
  // Undoes SetUp backwards: buffers are dropped while their vnode still exists, then the vnode
  // goes before its mount. The device is a member and so lives until after this function.
  void TearDown() override {
    buf_invalidateblks(vol_.dev_vp, BUF_WRITE_DATA, 0, 0);
    kshim_devvp_free(vol_.dev_vp);
    kshim_mount_free(mp_);
    NtfsRunlistTest::TearDown();
  }
  std::unique_ptr<kshim_test::TestDevice> dev_;
  mount_t mp_ = nullptr;
};

TEST_F(NtfsRunlistDeviceTest, ReadsRunsAndZeroFillsPastTheInitializedSize) {
  std::vector<uint8_t> c3(4096), c7(4096);
  for (int i = 0; i < 4096; i++) {
    // The two patterns differ at every offset, because i and i * 7 + 1 always have opposite
    // parity; a swapped or repeated cluster cannot pass.
    c3[i] = static_cast<uint8_t>(i);
    c7[i] = static_cast<uint8_t>(i * 7 + 1);
  }
  dev_->Poke(3 * 4096, c3.data(), 4096);
  dev_->Poke(7 * 4096, c7.data(), 4096);
  Runs r = {{0, 3, 1}, {1, 7, 1}, {2, LCN_ENOENT, 0}};
  ntfs_runlist rl{r.data(), 3, 3};
  // Prefilled with 0xAB, so zeros found later were written by the read. The buffer spans three
  // clusters and the runlist only two, which is fine because the runs are needed just for the
  // first 4196 bytes.
  std::vector<uint8_t> out(3 * 4096, 0xAB);
  ASSERT_EQ(0, ntfs_rl_read(&vol_, &rl, out.data(), static_cast<int64_t>(out.size()), 4096 + 100));
  EXPECT_EQ(0, memcmp(out.data(), c3.data(), 4096));
  EXPECT_EQ(0, memcmp(out.data() + 4096, c7.data(), 100));
  for (size_t i = 4096 + 100; i < out.size(); i++) ASSERT_EQ(0, out[i]) << i;

  EXPECT_EQ(Q_EINVAL, ntfs_rl_read(&vol_, &rl, out.data(), 100, 101));
  Runs holey = {{0, LCN_HOLE, 1}, {1, LCN_ENOENT, 0}};
  ntfs_runlist hrl{holey.data(), 2, 2};
  EXPECT_EQ(Q_EIO, ntfs_rl_read(&vol_, &hrl, out.data(), 100, 100));
  EXPECT_TRUE(capture_->Contains("Runlist is invalid, not mapped, or sparse.  Cannot read data."));
  ntfs_runlist none{nullptr, 0, 0};
  // With nothing initialized the whole result is zeros and no run is needed; asking for 50 bytes
  // from the same empty runlist is an error.
  EXPECT_EQ(0, ntfs_rl_read(&vol_, &none, out.data(), 100, 0));  // nothing initialized
  EXPECT_EQ(Q_EIO, ntfs_rl_read(&vol_, &none, out.data(), 100, 50));
}

TEST_F(NtfsRunlistDeviceTest, WritesTheSectorsOfARange) {
  Runs r = {{0, 3, 1}, {1, 7, 1}, {2, LCN_ENOENT, 0}};
  ntfs_runlist rl{r.data(), 3, 3};
  // One full cluster and 700 bytes, so the value ends inside the second sector of its second
  // cluster.
  std::vector<uint8_t> src(4096 + 700);
  for (size_t i = 0; i < src.size(); i++) src[i] = static_cast<uint8_t>(i * 13 + 5);
  const int32_t errors_before = ntfs_stat_get(NTFS_STAT_dbg_errors_count);
  // Bytes 4000..4200 lie in the last sector of cluster 3 and the first of 7.
  ASSERT_EQ(0, ntfs_rl_write(&vol_, src.data(), static_cast<int64_t>(src.size()), &rl, 4000, 200));
  std::vector<uint8_t> disk(4096);
  dev_->Peek(3 * 4096, disk.data(), 4096);
  // Bytes 4000 to 4199 widen to whole sectors, 3584 to 4607 of the value. That is the last sector
  // of LCN 3 and the first of LCN 7, filled from `src` and not just with the 200 bytes asked for.
  EXPECT_EQ(0, memcmp(disk.data() + 3584, src.data() + 3584, 512));
  EXPECT_EQ(0, disk[0]);  // sectors outside the range untouched
  dev_->Peek(7 * 4096, disk.data(), 4096);
  EXPECT_EQ(0, memcmp(disk.data(), src.data() + 4096, 512));
  EXPECT_EQ(0, disk[600]);
  // The whole value: the tail of the last sector is zero-filled.
  ASSERT_EQ(0, ntfs_rl_write(&vol_, src.data(), static_cast<int64_t>(src.size()), &rl, 0, 0));
  dev_->Peek(7 * 4096, disk.data(), 4096);
  EXPECT_EQ(0, memcmp(disk.data(), src.data() + 4096, 700));
  // The value ends at 700 of this cluster, and its sector ends at 1024.
  for (int i = 700; i < 1024; i++) ASSERT_EQ(0, disk[i]) << i;
  EXPECT_EQ(errors_before, ntfs_stat_get(NTFS_STAT_dbg_errors_count));

  // A runlist that stops short marks the volume.
  Runs shorter = {{0, 3, 1}, {1, LCN_ENOENT, 0}};
  ntfs_runlist srl{shorter.data(), 2, 2};
  EXPECT_EQ(Q_EIO, ntfs_rl_write(&vol_, src.data(), static_cast<int64_t>(src.size()), &srl, 0, 0));
  EXPECT_TRUE(capture_->Contains("Runlist does not reach offset 0x1000."));
  EXPECT_TRUE(NVolErrors(&vol_));
  EXPECT_EQ(errors_before + 1, ntfs_stat_get(NTFS_STAT_dbg_errors_count));
  // 50 + 51 = 101 reaches past the 100 bytes of the value, which is a bad argument and not an I/O
  // failure.
  EXPECT_EQ(Q_EINVAL, ntfs_rl_write(&vol_, src.data(), 100, &rl, 50, 51));
}

}  // namespace
