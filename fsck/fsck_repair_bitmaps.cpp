// Link counts and bitmaps: each record's link count becomes the number of
// valid index entries that name it, the $MFT bitmap follows the records in
// use and $Bitmap the clusters the records claim.  Only the byte ranges that
// change are written.  Nothing is freed when the check's picture may be
// incomplete (corrupt records, read errors, index problems, clusters claimed
// twice): then bits are only set, never cleared.

#include <cstring>
#include <vector>

#include "fsck/fsck_check.h"
#include "fsck/fsck_repair.h"

namespace {

using ull = unsigned long long;

bool bit(const uint8_t* map, uint64_t i) { return map[i >> 3] & (1u << (i & 7)); }
void set_bit(uint8_t* map, uint64_t i, bool v) {
  if (v)
    map[i >> 3] = static_cast<uint8_t>(map[i >> 3] | (1u << (i & 7)));
  else
    map[i >> 3] = static_cast<uint8_t>(map[i >> 3] & ~(1u << (i & 7)));
}

// Writes the ranges of consecutive bytes where fresh differs from image, at
// most 4096 bytes each, at the same offsets through the runlist; the image
// follows every write and *count goes up by one per range.  -1 at the first
// failed write.
int bitmap_write_diff(fsck_volume* vol, const fsck_runlist* rl, uint8_t* image, const uint8_t* fresh,
                      size_t len, uint64_t* count) {
  constexpr size_t kRange = 4096;
  size_t i = 0;
  while (i < len) {
    if (image[i] == fresh[i]) {
      i++;
      continue;
    }
    size_t j = i;
    while (j < len && j - i < kRange && image[j] != fresh[j]) j++;
    if (fsck_rl_rw(vol, rl, static_cast<int64_t>(i), const_cast<uint8_t*>(fresh + i), j - i, 1) != 0) return -1;
    memcpy(image + i, fresh + i, j - i);
    (*count)++;
    i = j;
  }
  return 0;
}

int link_counts(fsck_volume* vol, uint64_t* count) {
  std::vector<uint8_t> rec(vol->record_size);
  for (uint64_t n = 0; n < vol->record_count; n++) {
    fsck_record& t = vol->records[n];
    if ((t.flags & (FSCK_REC_SOUND | FSCK_REC_IN_USE | FSCK_REC_EXTENSION | FSCK_REC_CORRUPT)) !=
            (FSCK_REC_SOUND | FSCK_REC_IN_USE) ||
        t.index_names == 0 || t.index_names == t.link_count)
      continue;
    if (fsck_mft_read_record(vol, n, rec.data(), 0) != 0 || !fsck_rec_sane(rec.data(), rec.size())) return -1;
    FSCK_PUT(ntfs_mft_record, link_count, rec.data(), t.index_names);
    if (fsck_mft_write_record(vol, n, rec.data()) != 0) return -1;
    t.link_count = t.index_names;
    (*count)++;
  }
  return 0;
}

int mft_bitmap(fsck_volume* vol, bool free_ok, uint64_t* count) {
  if (vol->mft_bitmap_resident) {
    fsck_out_printf("Resident $MFT bitmap: not repaired.\n");
    return -1;
  }
  const size_t len = static_cast<size_t>(vol->mft_bitmap_size);
  std::vector<uint8_t> fresh(vol->mft_bitmap, vol->mft_bitmap + len);
  for (uint64_t n = 16; n < vol->record_count; n++) {
    const fsck_record& t = vol->records[n];
    if ((t.flags & (FSCK_REC_SOUND | FSCK_REC_IN_USE)) == (FSCK_REC_SOUND | FSCK_REC_IN_USE))
      set_bit(fresh.data(), n, true);
    else if (free_ok && !(t.flags & FSCK_REC_NAMED))
      set_bit(fresh.data(), n, false);
  }
  for (uint64_t n = vol->record_count; n < static_cast<uint64_t>(len) * 8; n++) set_bit(fresh.data(), n, false);
  return bitmap_write_diff(vol, &vol->mft_bitmap_runs, vol->mft_bitmap, fresh.data(), len, count);
}

int cluster_bitmap(fsck_volume* vol, bool free_ok, uint64_t* count) {
  const uint64_t total = static_cast<uint64_t>(vol->total_clusters);
  const size_t len = static_cast<size_t>(vol->bitmap_size);
  uint8_t* image = vol->bitmap.data();
  const uint8_t* claimed = vol->cluster_map.data();
  uint64_t used = 0, to_free = 0;
  for (uint64_t c = 0; c < total; c++) {
    if (!bit(image, c)) continue;
    used++;
    if (!bit(claimed, c)) to_free++;
  }
  if (to_free > used / 2 && (vol->corrupt_records || vol->read_errors)) {
    fsck_out_printf("Refusing to free %llu of %lld used clusters.\n", static_cast<ull>(to_free),
                    static_cast<long long>(used));
    free_ok = false;
  }
  std::vector<uint8_t> fresh(image, image + len);
  for (uint64_t c = 0; c < total; c++) {
    if (bit(claimed, c))
      set_bit(fresh.data(), c, true);
    else if (free_ok)
      set_bit(fresh.data(), c, false);
  }
  return bitmap_write_diff(vol, &vol->bitmap_runs, image, fresh.data(), len, count);
}

}  // namespace

int fsck_repair_counts_and_bitmaps(fsck_volume* vol, uint64_t* count) {
  *count = 0;
  return fsck_guard(vol, [&] {
    bool free_ok = vol->corrupt_records == 0 && vol->read_errors == 0 && vol->structure == 0 &&
                   vol->clusters_bad == 0;
    if (link_counts(vol, count) != 0) return -1;
    if ((vol->rec_free_marked || vol->rec_used_unmarked || vol->rec_past_end) &&
        mft_bitmap(vol, free_ok, count) != 0)
      return -1;
    if ((vol->clusters_used_unmarked || vol->clusters_free_marked) && !vol->bitmap.empty() &&
        cluster_bitmap(vol, free_ok, count) != 0)
      return -1;
    return 0;
  });
}
