// Geometry and layout of a new volume.
//
//   LCN 0        $Boot (8 KiB), $MFTMirr (1 cluster), $UpCase (128 KiB),
//                $AttrDef (1), root index block (1) [, 2nd $MFT bitmap cluster]
//   S            $SDS, after a reserve that grows with the device
//   ...          the $SDH index block (far out, or right after $SDS)
//   ...          $LogFile | $Bitmap | first $MFT bitmap cluster | M: $MFT
//
// $MFT sits a third of the way into the volume (at most 3 GiB in), with
// $Bitmap and $LogFile packed right before it.

#include <cstdint>

#include "ntfs/format/ntfs_format.h"
#include "platform/errno/qerrno.h"

namespace {

constexpr uint64_t kMiB = 1024 * 1024;

struct Point {
  uint64_t x, y;
};

// A straight line through the two points of `pts` around x, the segment
// being the first whose upper point is above x (or, with `upper_inclusive`,
// not below it).  x lies within [pts[0].x, pts[n-1].x].
uint64_t interpolate(const Point* pts, int n, uint64_t x, bool upper_inclusive) {
  int seg = 0;
  while (seg < n - 2 && !(upper_inclusive ? pts[seg + 1].x >= x : pts[seg + 1].x > x)) seg++;
  const Point& a = pts[seg];
  const Point& b = pts[seg + 1];
  __extension__ typedef unsigned __int128 u128;  // dy * dx can pass 2^64
  u128 dy = b.y - a.y;
  u128 dx = b.x - a.x;
  return a.y + static_cast<uint64_t>(dy * (x - a.x) / dx);
}

uint64_t log_size_for(uint64_t dev) {
  static const Point kPts[] = {{62 * kMiB, 2 * kMiB},
                               {510 * kMiB, 4341760},
                               {2046 * kMiB, 6356992},
                               {16382 * kMiB, 25149440},
                               {65534 * kMiB, 64 * kMiB}};
  if (dev <= kPts[0].x) return kPts[0].y;
  if (dev >= kPts[4].x) return kPts[4].y;
  return interpolate(kPts, 5, dev, false) & ~static_cast<uint64_t>(4095);
}

uint64_t sds_reserve_for(uint64_t dev) {
  static const Point kPts[] = {
      {16382 * kMiB, 0}, {65534 * kMiB, 3076096}, {262142 * kMiB, 3993600}, {1023998 * kMiB, 13312000}};
  if (dev <= kPts[0].x) return 0;
  if (dev >= kPts[3].x) return kPts[3].y;
  return interpolate(kPts, 4, dev, true) & ~static_cast<uint64_t>(4095);
}

uint64_t sdh_gap_for(uint64_t dev) {
  static const Point kPts[] = {{2046 * kMiB, 2 * kMiB}, {16382 * kMiB, 9 * kMiB}, {65534 * kMiB, 10 * kMiB}};
  if (dev <= kPts[0].x) return kPts[0].y;
  if (dev >= kPts[2].x) return kPts[2].y;
  return interpolate(kPts, 3, dev, false) & ~(kMiB - 1);
}

}  // namespace

int ntfs_format_plan(uint64_t device_size, uint32_t sector_size, uint64_t hidden_sectors,
                     uint32_t cluster_size, ntfs_format_layout* out) {
  *out = ntfs_format_layout{};
  if (sector_size != 512 && sector_size != 4096) return Q_EINVAL;
  if (device_size < NTFS_FORMAT_MIN_DEVICE_SIZE || device_size % sector_size != 0 || hidden_sectors >= (1ull << 32))
    return Q_EINVAL;
  uint64_t total_sectors = device_size / sector_size - 1;
  uint64_t l = cluster_size;
  if (l == 0) {
    l = 4096;
    while (total_sectors / (l / sector_size) >= (1ull << 32) && l < 2 * kMiB) l *= 2;
  }
  if (l < 4096 || l > 2 * kMiB || (l & (l - 1)) != 0 || l < sector_size) return Q_EINVAL;
  uint64_t u = total_sectors / (l / sector_size);
  if (u >= (1ull << 32)) return Q_EFBIG;

  ntfs_format_layout& g = *out;
  g.cluster_size = static_cast<uint32_t>(l);
  g.shift = static_cast<uint32_t>(__builtin_ctzll(l));
  g.total_sectors = total_sectors;
  g.clusters = u;
  auto clusters = [l](uint64_t bytes) { return (bytes + l - 1) / l; };
  g.mft_size = l < 65536 ? 262144 : l;
  g.mft_bitmap_size = l < 65536 ? 4104 : 8;
  g.bitmap_size = ((u + 7) / 8 + 7) & ~static_cast<uint64_t>(7);
  g.log_size = clusters(log_size_for(device_size)) * l;

  g.boot_lcn = 0;
  g.mftmirr_lcn = clusters(8192);
  g.upcase_lcn = g.mftmirr_lcn + 1;
  g.attrdef_lcn = g.upcase_lcn + clusters(131072);
  g.root_index_lcn = g.attrdef_lcn + 1;
  g.mft_bitmap2_lcn = l == 4096 ? static_cast<int64_t>(g.root_index_lcn + 1) : -1;

  uint64_t third = u / 3;
  third += third & 1;
  uint64_t cap = 3221225472ull >> g.shift;
  g.mft_lcn = third < cap ? third : cap;
  // Signed arithmetic below: a device too small for the layout must fail
  // the checks, not wrap around.
  int64_t m = static_cast<int64_t>(g.mft_lcn);
  int64_t bitmap = m - 1 - static_cast<int64_t>(clusters(g.bitmap_size));
  int64_t log = bitmap - static_cast<int64_t>(g.log_size / l);
  g.mft_bitmap_lcn = g.mft_lcn - 1;

  uint64_t sds = g.attrdef_lcn + (l == 4096 ? 3 : 2) + clusters(sds_reserve_for(device_size)) + clusters(65536);
  uint64_t sdh = sds + clusters(262392) + clusters(1048576) + clusters(65536) + 2 * clusters(sdh_gap_for(device_size));
  if (device_size < 62 * kMiB && static_cast<int64_t>(sdh + 1) >= log) sdh = sds + clusters(262392);
  g.sds_lcn = sds;
  g.sdh_lcn = sdh;

  if (m < 1 || bitmap >= m || log >= bitmap || log < 0 || bitmap < 0 || static_cast<int64_t>(sdh + 1) >= log ||
      g.mft_lcn + clusters(g.mft_size) >= u)
    return Q_ENOSPC;
  g.bitmap_lcn = static_cast<uint64_t>(bitmap);
  g.log_lcn = static_cast<uint64_t>(log);
  return 0;
}
