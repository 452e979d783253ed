// One table of mapping-pair inputs (ntfs/layout/testing) run through every
// decoder that reads them: the shared layout walk, the reader's attribute
// parse, the checker's runlist decode and the driver's runlist decode (and
// the log replay's check of logged pairs).  They must agree row by row, so
// that a volume never decodes one way in one program and another way in the
// next.  A new decoder joins by adding an entry to Decoders().

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "fsck/fsck_volume.h"
#include "fsck/logfile/lfs_page_ops.h"
#include "ntfs/driver/ntfs_runlist.h"
#include "ntfs/driver/ntfs_volume.h"
#include "ntfs/layout/ntfs_attr_record.h"
#include "ntfs/layout/ntfs_mapping_pairs.h"
#include "ntfs/layout/testing/ntfs_mapping_pairs_cases.h"
#include "ntfs/reader/ntfs_rd_internal.h"
#include "platform/errno/qerrno.h"

namespace {

using ntfs_mp_cases::Case;
using ntfs_mp_cases::kHole;
using ntfs_mp_cases::DecodedRun;

constexpr uint32_t kClusterSize = 4096;

// A non-resident unnamed $DATA record: the 64-byte header, then the row's
// pairs, and nothing after them.
std::vector<uint8_t> Record(const Case& c) {
  std::vector<uint8_t> rec(NTFS_ATTR_NONRES_HEADER_SIZE + c.pairs.size(), 0);
  auto* a = reinterpret_cast<ntfs_attr_record*>(rec.data());
  a->type = AT_DATA;
  a->length = static_cast<uint32_t>(rec.size());
  a->non_resident = 1;
  a->nonres.lowest_vcn = c.lowest_vcn;
  a->nonres.highest_vcn = c.highest_vcn;
  a->nonres.mapping_pairs_offset = NTFS_ATTR_NONRES_HEADER_SIZE;
  if (c.lowest_vcn == 0 && c.highest_vcn >= 0) {
    const int64_t bytes = (c.highest_vcn + 1) * kClusterSize;
    a->nonres.allocated_size = a->nonres.data_size = a->nonres.initialized_size = bytes;
  }
  std::copy(c.pairs.begin(), c.pairs.end(), rec.begin() + NTFS_ATTR_NONRES_HEADER_SIZE);
  return rec;
}

// What a decoder made of a record: its runs, or a refusal.
struct Decoded {
  bool refused = false;
  std::vector<DecodedRun> runs;
};

using Decoder = std::function<Decoded(const std::vector<uint8_t>& record, int64_t lowest_vcn)>;

Decoded LayoutDecode(const std::vector<uint8_t>& rec, int64_t lowest_vcn) {
  Decoded d;
  ntfs_mp_cursor c;
  ntfs_mp_cursor_init(&c, rec.data() + NTFS_ATTR_NONRES_HEADER_SIZE, rec.data() + rec.size(),
                      lowest_vcn);
  ntfs_mp_run r;
  int err;
  while ((err = ntfs_mp_next_run(&c, &r)) == 0) {
    d.runs.push_back(DecodedRun{r.vcn, r.length, r.hole ? kHole : r.lcn});
  }
  d.refused = err != Q_ENOENT;
  return d;
}

Decoded ReaderDecode(const std::vector<uint8_t>& rec, int64_t) {
  ntfs_reader r{};
  r.ops = ntfs_rd_io_ops{nullptr, nullptr, [](void*, uint64_t n) { return std::malloc(n); },
                      [](void*, void* p) { std::free(p); }, nullptr};
  r.info.cluster_size = kClusterSize;
  r.info.total_clusters = ntfs_mp_cases::kVolumeClusters;
  ntfs_reader_attr a;
  Decoded d;
  if (ntfs_rd::AttrParse(&r, rec.data(), static_cast<uint32_t>(rec.size()), true, &a) != 0) {
    d.refused = true;
    return d;
  }
  for (uint64_t i = 0; i < a.run_count; i++) {
    const ntfs_reader_run& run = a.runs[i];
    d.runs.push_back(DecodedRun{run.vcn, run.length, run.hole ? kHole : run.lcn});
  }
  ntfs_rd_attr_close(&r, &a);
  return d;
}

Decoded CheckerDecode(const std::vector<uint8_t>& rec, int64_t) {
  fsck_runlist rl;
  Decoded d;
  d.refused = fsck_rl_decode(rec.data(), &rl) != 0;
  if (!d.refused) {
    for (int32_t i = 0; i < rl.count; i++) {
      const fsck_run& run = rl.runs[i];
      d.runs.push_back(DecodedRun{run.vcn, run.length, run.lcn < 0 ? kHole : run.lcn});
    }
  }
  fsck_rl_free(&rl);
  return d;
}

// The driver's runlist of the extent: its runs and holes, without the
// "not mapped" parts before and after the extent or the end marker.
Decoded DriverDecode(const std::vector<uint8_t>& rec, int64_t) {
  static ntfs_volume vol{};
  vol.cluster_size = kClusterSize;
  vol.cluster_size_shift = 12;
  vol.cluster_size_mask = kClusterSize - 1;
  vol.major_ver = 3;
  ntfs_runlist rl;
  ntfs_rl_init(&rl);
  Decoded d;
  d.refused = ntfs_mapping_pairs_decompress(&vol, reinterpret_cast<const ntfs_attr_record*>(rec.data()), &rl) != 0;
  for (uint32_t i = 0; i < rl.elements; i++) {
    const ntfs_run_entry& e = rl.rl[i];
    if (e.length == 0 || e.lcn < LCN_HOLE) continue;
    d.runs.push_back(DecodedRun{e.vcn, e.length, e.lcn == LCN_HOLE ? kHole : e.lcn});
  }
  ntfs_rl_free(&rl);
  return d;
}

struct NamedDecoder {
  const char* name;
  Decoder decode;
};

const std::vector<NamedDecoder>& Decoders() {
  static const std::vector<NamedDecoder> decoders = {
      {"layout", LayoutDecode},
      {"reader", ReaderDecode},
      {"checker", CheckerDecode},
      {"driver", DriverDecode},
  };
  return decoders;
}

std::string Show(const std::vector<DecodedRun>& runs) {
  std::string s;
  for (const DecodedRun& r : runs) {
    s += "{" + std::to_string(r.vcn) + "," + std::to_string(r.length) + "," +
         (r.lcn == kHole ? std::string("hole") : std::to_string(r.lcn)) + "}";
  }
  return s;
}

TEST(MappingPairsDecodersTest, EveryDecoderFollowsTheOneRule) {
  for (const NamedDecoder& dec : Decoders()) {
    for (const Case& c : ntfs_mp_cases::Cases()) {
      SCOPED_TRACE(std::string(dec.name) + ": " + c.what);
      const Decoded d = dec.decode(Record(c), c.lowest_vcn);
      EXPECT_EQ(d.refused, c.refused) << "runs " << Show(d.runs);
      if (!c.refused && !d.refused) {
        EXPECT_EQ(Show(d.runs), Show(c.runs));
      }
    }
  }
}

// The log replay checks the pairs a logged update leaves and takes the
// extent's highest VCN from their clusters: it accepts exactly the rows the
// walk accepts, and counts every cluster of the extent.
TEST(MappingPairsDecodersTest, TheLogReplayAcceptsWhatTheWalkAccepts) {
  for (const Case& c : ntfs_mp_cases::Cases()) {
    SCOPED_TRACE(c.what);
    uint64_t clusters = 0;
    const bool ok = lfs_mapping_pairs_clusters(c.pairs.data(), c.pairs.data() + c.pairs.size(), c.lowest_vcn, &clusters);
    EXPECT_EQ(ok, !c.refused);
    if (ok && !c.refused) {
      EXPECT_EQ(clusters, static_cast<uint64_t>(c.highest_vcn + 1 - c.lowest_vcn));
    }
  }
}

// The rows themselves: every accepted row covers lowest..highest exactly and
// lies inside the volume, so a refusal can only come from the pairs.
TEST(MappingPairsDecodersTest, AcceptedRowsAreWholeExtents) {
  for (const Case& c : ntfs_mp_cases::Cases()) {
    if (c.refused) continue;
    SCOPED_TRACE(c.what);
    int64_t vcn = c.lowest_vcn;
    for (const DecodedRun& r : c.runs) {
      EXPECT_EQ(r.vcn, vcn);
      EXPECT_GE(r.length, 1);
      EXPECT_TRUE(r.lcn == kHole || (r.lcn >= 0 && r.lcn + r.length <= ntfs_mp_cases::kVolumeClusters));
      vcn += r.length;
    }
    EXPECT_EQ(vcn, c.highest_vcn + 1);
  }
}

}  // namespace
