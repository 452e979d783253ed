// Record and attribute repairs: each pass takes one list or count of the
// check and mends the records on it, one record image at a time.  A record
// that no longer reads, fails the pass's own test or holds nothing to mend is
// passed over silently; a failed write makes the pass answer -1 and the pass
// goes on with the next record.

#include <algorithm>
#include <cstring>
#include <ctime>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include "fsck/fsck_check.h"
#include "fsck/fsck_recedit.h"
#include "fsck/fsck_repair.h"
#include "ntfs/layout/ntfs_attr_list.h"
#include "ntfs/layout/ntfs_mapping_pairs.h"

namespace {

using ull = unsigned long long;

// What a pass decided about one record image.
enum class verdict {
  leave,  // nothing to mend: not written
  write,  // mended in the image: written and counted
  fail,   // the edit was refused: not written, the pass answers -1
};

// The records a pass looks at: those of one of the check's lists, or
// (kEveryRecord) every record of the check's table, in record order.
const std::vector<uint64_t>* const kEveryRecord = nullptr;

// The routine every pass shares: each record number of `records` that `pick`
// takes is read (and must pass fsck_rec_sane when `sane`), `decide` looks at
// the image and may change it, and a changed image is written and counted.  A
// record that does not read is passed over; a refused edit or a failed write
// makes the pass answer -1 and it goes on with the next record.  Memory that
// runs out ends the pass through fsck_guard.
template <typename Pick, typename Decide>
int repair_each(fsck_volume* vol, uint64_t* count, const std::vector<uint64_t>* records, Pick&& pick, bool sane,
                Decide&& decide) {
  *count = 0;
  int rc = 0;
  return fsck_guard(vol, [&] {
    std::vector<uint8_t> image(vol->record_size);
    uint8_t* r = image.data();
    const uint64_t total = records != nullptr ? records->size() : vol->record_count;
    for (uint64_t i = 0; i < total; i++) {
      const uint64_t n = records != nullptr ? (*records)[i] : i;
      if (!pick(n)) continue;
      if (fsck_mft_read_record(vol, n, r, 0) != 0 || (sane && !fsck_rec_sane(r, image.size()))) continue;
      verdict v = decide(n, r, image.size());
      if (v == verdict::leave) continue;
      if (v == verdict::fail || fsck_mft_write_record(vol, n, r) != 0) {
        rc = -1;
        continue;
      }
      (*count)++;
    }
    return rc;
  });
}

bool any(uint64_t) { return true; }

// A table entry whose state bits, within `mask`, are `want`.
bool table_state(const fsck_volume* vol, uint64_t n, uint32_t mask, uint32_t want) {
  return (vol->records[n].flags & mask) == want;
}

uint16_t next_sequence(uint16_t s) { return s == 0xFFFF || s == 0 ? 1 : static_cast<uint16_t>(s + 1); }

// Frees a record in its image: in-use flag off, sequence number raised.
void free_in_image(uint8_t* rec) {
  FSCK_PUT(ntfs_mft_record, flags, rec, static_cast<uint16_t>(fsck_rec_flags(rec) & ~MFT_RECORD_IN_USE));
  FSCK_PUT(ntfs_mft_record, sequence_number, rec, next_sequence(fsck_rec_sequence(rec)));
}

uint8_t* mut(const uint8_t* p) { return const_cast<uint8_t*>(p); }

bool is_system(uint64_t n) { return n <= 23; }

// Mends a file record's broken attribute chain in its image as the check
// did (fsck_chain_mend_record), each mend on a line; true when it changed.
bool mend_chain(fsck_volume* vol, uint64_t n, const std::string& path, uint8_t* r, size_t size) {
  if (!(fsck_rec_flags(r) & MFT_RECORD_IN_USE)) return false;
  const std::vector<fsck_chain_mend> mends = fsck_chain_mend_record(vol, n, r, size);
  for (const fsck_chain_mend& m : mends)
    fsck_out_printf("Record 0x%llx \"%s\": attribute 0x%x: %s.\n", static_cast<ull>(n), path.c_str(), m.type,
                    m.done.c_str());
  return !mends.empty();
}

}  // namespace

int fsck_repair_used(fsck_volume* vol, uint64_t* count) {
  return repair_each(vol, count, &vol->used_fix_list, any, false, [vol](uint64_t n, uint8_t* r, size_t size) {
    bool changed = false;
    if (!is_system(n) && (fsck_rec_flags(r) & MFT_RECORD_IN_USE)) {
      if (const uint32_t home = fsck_rec_attrs_home(r, size)) {
        fsck_out_printf("Record 0x%llx \"%s\": its attributes offset 0x%x set to 0x%x, where they start; the %s are "
                        "kept.\n",
                        static_cast<ull>(n), fsck_record_path(vol, n).c_str(), fsck_rec_attrs_ofs(r), home,
                        (fsck_rec_flags(r) & MFT_RECORD_IS_DIRECTORY) ? "directory and its entries"
                                                                      : "file and its data");
        FSCK_PUT(ntfs_mft_record, attrs_offset, r, static_cast<uint16_t>(home));
        changed = true;
      }
    }
    uint32_t end = fsck_rec_used_end(r, size);
    if (end == 0) return changed && fsck_rec_sane(r, size) ? verdict::write : verdict::leave;
    if (fsck_rec_bytes_in_use(r) != end) {
      FSCK_PUT(ntfs_mft_record, bytes_in_use, r, end);
      changed = true;
    }
    if (fsck_rec_usa_ofs(r) >= sizeof(ntfs_mft_record) &&
        FSCK_GET(ntfs_mft_record, mft_record_number, r) != static_cast<uint32_t>(n)) {
      FSCK_PUT(ntfs_mft_record, mft_record_number, r, static_cast<uint32_t>(n));
      changed = true;
    }
    return changed && fsck_rec_sane(r, size) ? verdict::write : verdict::leave;
  });
}

int fsck_repair_bad_attrs(fsck_volume* vol, uint64_t* count) {
  return repair_each(vol, count, &vol->removable_list, any, true, [vol](uint64_t n, uint8_t* r, size_t size) {
    const bool mended = mend_chain(vol, n, fsck_record_path(vol, n), r, size);
    uint8_t* bad = mut(fsck_attr_bad_removable(r, size));
    if (!bad) return mended ? verdict::write : verdict::leave;
    uint32_t type = fsck_attr_type(bad);
    fsck_out_printf("Record 0x%llx: removed corrupt attribute 0x%x%s.\n", static_cast<ull>(n), type,
                    type == AT_SECURITY_DESCRIPTOR
                        ? " (its security falls back to the default); the file and its data are kept"
                        : "");
    // A record's last name keeps its count: the directory entry that still
    // names the record gives the name back.
    int names = 0;
    for (const uint8_t* a = fsck_attr_next(r, size, nullptr); a; a = fsck_attr_next(r, size, a))
      names += fsck_attr_type(a) == AT_FILE_NAME ? 1 : 0;
    if (type == AT_FILE_NAME && names > 1 && fsck_rec_link_count(r) > 0)
      FSCK_PUT(ntfs_mft_record, link_count, r, static_cast<uint16_t>(fsck_rec_link_count(r) - 1));
    return fsck_rec_attr_remove(r, size, bad) == 0 ? verdict::write : verdict::fail;
  });
}

int fsck_repair_cross_links(fsck_volume* vol, uint64_t* count) {
  auto file = [](uint64_t n) { return !is_system(n); };
  return repair_each(vol, count, &vol->crosslink_list, file, true, [vol](uint64_t n, uint8_t* r, size_t size) {
    if (fsck_rec_base_ref(r) != 0 || !(fsck_rec_flags(r) & MFT_RECORD_IN_USE)) return verdict::leave;
    uint8_t* data = nullptr;
    bool has_list = false;
    for (const uint8_t* a = fsck_attr_next(r, size, nullptr); a; a = fsck_attr_next(r, size, a)) {
      if (fsck_attr_type(a) == AT_ATTRIBUTE_LIST) has_list = true;
      if (fsck_attr_type(a) == AT_DATA && fsck_attr_nonres(a) && fsck_attr_name_len(a) == 0) data = mut(a);
    }
    if (!data || has_list || fsck_attr_flags(data) != 0) return verdict::leave;
    // An empty resident $DATA in its place, with its instance.
    uint16_t instance = fsck_attr_instance(data);
    if (fsck_rec_attr_set_len(r, size, data, NTFS_ATTR_RESIDENT_HEADER_SIZE) != 0) return verdict::fail;
    memset(data + 8, 0, NTFS_ATTR_RESIDENT_HEADER_SIZE - 8);
    FSCK_PUT(ntfs_attr_record, name_offset, data, static_cast<uint16_t>(NTFS_ATTR_RESIDENT_HEADER_SIZE));
    FSCK_PUT(ntfs_attr_record, instance, data, instance);
    FSCK_PUT(ntfs_attr_record, resident.value_offset, data, static_cast<uint16_t>(NTFS_ATTR_RESIDENT_HEADER_SIZE));
    fsck_out_printf(
        "Record 0x%llx \"%s\": its data shared clusters with another file and was given up; kept: the file, "
        "its data attribute replaced by an empty one (as chkdsk).\n",
        static_cast<ull>(n), fsck_record_path(vol, n).c_str());
    return verdict::write;
  });
}

namespace {

// A non-resident attribute whose header holds the compressed size (sparse or
// compressed data, with its pairs after the field).
bool has_compressed_size(const uint8_t* a) {
  return ntfs_attr_nonres_header_size(fsck_attr_flags(a)) > NTFS_ATTR_NONRES_HEADER_SIZE && fsck_attr_mp_ofs(a) >= 72;
}

// Cuts a non-resident attribute to its first `keep` VCNs, mapped by `runs`
// (the runs before its damage, in order from VCN 0): its mapping pairs are
// written anew for those VCNs, its highest VCN and allocated size follow,
// its data and initialized sizes are clamped, and a compressed or sparse
// one's compressed size counts the clusters kept.  False when the pairs do
// not fit where the old ones lay (the attribute is then as it was).
bool cut_data(const fsck_volume* vol, uint8_t* a, const std::vector<fsck_run>& runs, int64_t keep) {
  const uint32_t mp = fsck_attr_mp_ofs(a), len = fsck_attr_len(a);
  if (mp >= len) return false;
  std::vector<uint8_t> pairs(len - mp, 0);
  size_t at = 0;
  int64_t prev_lcn = 0, real = 0;
  for (const fsck_run& r : runs) {
    if (r.vcn >= keep) break;
    const int64_t length = std::min(r.length, keep - r.vcn);
    const bool hole = r.lcn < 0;
    // One byte stays for the end marker.
    const unsigned put = ntfs_mp_pair_encode(pairs.data() + at, pairs.size() - at - 1, length, !hole,
                                             hole ? 0 : r.lcn - prev_lcn);
    if (put == 0 || at + put >= pairs.size()) return false;
    at += put;
    if (!hole) {
      prev_lcn = r.lcn;
      real += length;
    }
  }
  memcpy(a + mp, pairs.data(), pairs.size());
  const int64_t cs = vol->cluster_size;
  const int64_t alloc = keep * cs;
  const int64_t data = std::clamp<int64_t>(fsck_attr_data_size(a), 0, alloc);
  const int64_t init = std::clamp<int64_t>(fsck_attr_init_size(a), 0, data);
  FSCK_PUT(ntfs_attr_record, nonres.highest_vcn, a, static_cast<uint64_t>(keep - 1));
  FSCK_PUT(ntfs_attr_record, nonres.allocated_size, a, static_cast<uint64_t>(alloc));
  FSCK_PUT(ntfs_attr_record, nonres.data_size, a, static_cast<uint64_t>(data));
  FSCK_PUT(ntfs_attr_record, nonres.initialized_size, a, static_cast<uint64_t>(init));
  if (has_compressed_size(a)) FSCK_PUT(ntfs_attr_record, nonres.compressed_size, a, static_cast<uint64_t>(real * cs));
  return true;
}

// Data whose runs end short of its allocation (fsck_runs_short_by), as the
// check judged it: the run proven short is grown and the data kept whole,
// or the runs that may have moved are given up.  Each on a line.
bool mend_short_runs(const fsck_volume* vol, uint64_t n, uint8_t* a, const fsck_data_cut& cut) {
  const std::vector<fsck_run> runs = fsck_runs_grown(cut.runs, cut.short_run, cut.short_by);
  if (!cut_data(vol, a, runs, cut.keep_clusters)) return false;
  if (cut.short_run >= 0) {
    const fsck_run& r = cut.runs[static_cast<size_t>(cut.short_run)];
    fsck_out_printf(
        "Record 0x%llx \"%s\": its data's run at VCN %lld set from %lld to %lld clusters, the length its "
        "allocation and the clusters after it prove; kept: the file, its name and its %lld bytes.\n",
        static_cast<ull>(n), fsck_record_path(vol, n).c_str(), static_cast<long long>(r.vcn),
        static_cast<long long>(r.length), static_cast<long long>(r.length + cut.short_by),
        static_cast<long long>(fsck_attr_data_size(a)));
    return true;
  }
  fsck_out_printf(
      "Record 0x%llx \"%s\": its data's runs ended short of its allocation and the runs that may have moved "
      "were given up; kept: the file, its name and %lld bytes of its %lld.\n",
      static_cast<ull>(n), fsck_record_path(vol, n).c_str(), static_cast<long long>(fsck_attr_data_size(a)),
      static_cast<long long>(cut.data_size));
  return true;
}

// A record image of a listed cut, read once and written once.
struct cut_image {
  std::vector<uint8_t> bytes;
  bool changed = false;
};

// The $DATA extent named `name` (empty: the unnamed one) of an image with
// that instance (and, when lowest >= 0, that lowest VCN), or nullptr.
uint8_t* data_extent(uint8_t* r, size_t size, const std::vector<uint16_t>& name, uint16_t instance, int64_t lowest) {
  for (const uint8_t* a = fsck_attr_next(r, size, nullptr); a; a = fsck_attr_next(r, size, a))
    if (fsck_attr_type(a) == AT_DATA && fsck_attr_nonres(a) && fsck_attr_instance(a) == instance &&
        (lowest < 0 || fsck_attr_lowest_vcn(a) == lowest) && fsck_attr_name_units(a) == name)
      return mut(a);
  return nullptr;
}

// The clusters of data (holes not counted) of a list of runs, up to VCN `end`.
int64_t clusters_mapped(const fsck_run* runs, size_t count, int64_t end) {
  int64_t real = 0;
  for (size_t i = 0; i < count; i++)
    if (runs[i].lcn >= 0 && runs[i].vcn < end) real += std::min(runs[i].length, end - runs[i].vcn);
  return real;
}

// An extent of data spread over records (attribute a of the image rec of
// record cut.record) whose pairs the check mends (cut.mend): its pairs are
// written again from the runs proven, its sizes (the file's, in the first
// extent) stay as they were, and the other extents are as they were.
int mend_listed_extent(fsck_volume* vol, const fsck_data_cut& cut, uint8_t* rec, uint8_t* a) {
  const int64_t alloc = fsck_attr_alloc_size(a), data = fsck_attr_data_size(a), init = fsck_attr_init_size(a);
  const int64_t compressed = fsck_attr_compressed_size(a);
  const bool has_compressed = has_compressed_size(a);
  if (!cut_data(vol, a, cut.mends[static_cast<size_t>(cut.mend)], cut.keep_clusters)) return -1;
  FSCK_PUT(ntfs_attr_record, nonres.allocated_size, a, static_cast<uint64_t>(alloc));
  FSCK_PUT(ntfs_attr_record, nonres.data_size, a, static_cast<uint64_t>(data));
  FSCK_PUT(ntfs_attr_record, nonres.initialized_size, a, static_cast<uint64_t>(init));
  if (has_compressed) FSCK_PUT(ntfs_attr_record, nonres.compressed_size, a, static_cast<uint64_t>(compressed));
  if (fsck_mft_write_record(vol, cut.record, rec) != 0) return -1;
  const long long vcn = fsck_mend_pair_vcn(cut.runs, cut.mends[static_cast<size_t>(cut.mend)]);
  char name[256 * 3 + 1] = "";
  fsck_name_to_utf8(cut.name.data(), cut.name.size(), name, sizeof name);
  fsck_out_printf(
      "Record 0x%llx \"%s\": %s%s%s mapping pairs written again with the pair of VCN %lld that its bytes, its "
      "extent and the clusters in use prove; kept: the file, its name and its %lld bytes%s.\n",
      static_cast<ull>(cut.base), fsck_record_path(vol, cut.base).c_str(), cut.name.empty() ? "its data's" : "its stream \"",
      name, cut.name.empty() ? "" : "\"'s", vcn, static_cast<long long>(cut.data_size),
      cut.name.empty() ? "" : " of the stream");
  return 0;
}

// Cuts data an attribute list spreads over records where one extent's
// mapping pairs break (a listed fsck_data_cut): that extent keeps its runs
// before the damage (or goes, when none is kept and it is not the first),
// the extents after it go from their records and from the list, the first
// extent's sizes end where the kept runs do, and an extension record left
// without attributes is freed.  0, 1 when the records are no longer as the
// check saw them (nothing written), or -1.
int cut_listed_data(fsck_volume* vol, const fsck_data_cut& cut) {
  const size_t rs = vol->record_size;
  std::unordered_map<uint64_t, cut_image> images;
  const auto image = [&](uint64_t n) -> uint8_t* {
    auto it = images.find(n);
    if (it == images.end()) {
      cut_image im;
      im.bytes.assign(rs, 0);
      if (n >= vol->record_count || fsck_mft_read_record(vol, n, im.bytes.data(), 0) != 0 ||
          !fsck_rec_sane(im.bytes.data(), rs) || !(fsck_rec_flags(im.bytes.data()) & MFT_RECORD_IN_USE))
        return nullptr;
      it = images.emplace(n, std::move(im)).first;
    }
    return it->second.bytes.data();
  };
  uint8_t* base = image(cut.base);
  uint8_t* list = base ? mut(fsck_attr_find(base, rs, AT_ATTRIBUTE_LIST)) : nullptr;
  if (!list) return 1;
  fsck_runlist list_runs;
  std::vector<uint8_t> value;
  if ((fsck_attr_nonres(list) && fsck_rl_decode(list, &list_runs) != 0) ||
      fsck_attr_value_read(vol, list, &list_runs, &value) != 0)
    return 1;
  // The list's entries: those of the extents after the damaged one go.
  struct extent {
    uint64_t record;
    uint16_t instance;
    int64_t lowest;
  };
  std::vector<extent> gone, before;
  std::vector<uint8_t> kept_entries;
  bool damaged_listed = false;
  const extent* first = nullptr;
  std::vector<extent> firsts;
  for (size_t off = 0; off < value.size() && ntfs_attr_list_entry_check(value.data(), value.size(), off) == 0;) {
    const uint8_t* e = value.data() + off;
    const uint16_t len = FSCK_GET(ntfs_attr_list_entry, length, e);
    const extent p{ntfs_mref_record(FSCK_GET(ntfs_attr_list_entry, mft_reference, e)),
                 FSCK_GET(ntfs_attr_list_entry, instance, e), FSCK_GET(ntfs_attr_list_entry, lowest_vcn, e)};
    const uint8_t units = FSCK_GET(ntfs_attr_list_entry, name_length, e);
    const uint8_t name_at = FSCK_GET(ntfs_attr_list_entry, name_offset, e);
    bool named = units == cut.name.size() && name_at + 2u * units <= len;
    for (size_t i = 0; named && i < units; i++) named = ntfs_get_le16(e + name_at + 2 * i) == cut.name[i];
    const bool data = FSCK_GET(ntfs_attr_list_entry, type, e) == AT_DATA && named;
    if (data && p.lowest == cut.lowest_vcn && p.record == cut.record && p.instance == cut.instance)
      damaged_listed = true;
    if (data && p.lowest == 0) firsts.push_back(p);
    const bool goes = data && (p.lowest > cut.lowest_vcn ||
                               (p.lowest == cut.lowest_vcn && p.record == cut.record && p.instance == cut.instance &&
                                cut.keep_clusters == cut.lowest_vcn && cut.lowest_vcn > 0));
    if (data && p.lowest < cut.lowest_vcn) before.push_back(p);
    if (goes) gone.push_back(p);
    else kept_entries.insert(kept_entries.end(), e, e + len);
    off += len;
  }
  if (!damaged_listed || firsts.size() != 1) return 1;
  first = &firsts[0];
  // The damaged extent, as the check judged it.
  uint8_t* rec = image(cut.record);
  uint8_t* a = rec ? data_extent(rec, rs, cut.name, cut.instance, cut.lowest_vcn) : nullptr;
  if (!a) return 1;
  fsck_runlist whole;
  std::vector<fsck_run> runs;
  fsck_rl_decode_prefix(vol, a, &runs);
  const bool same = (fsck_rl_decode(a, &whole) != 0 || fsck_rl_leaves_volume(vol, &whole)) &&
                    runs.size() == cut.runs.size() &&
                    std::equal(runs.begin(), runs.end(), cut.runs.begin(), [](const fsck_run& x, const fsck_run& y) {
                      return x.vcn == y.vcn && x.lcn == y.lcn && x.length == y.length;
                    });
  if (!same) return 1;
  if (cut.mend >= 0) return mend_listed_extent(vol, cut, rec, a);
  if (cut.keep_clusters > cut.lowest_vcn || cut.lowest_vcn == 0) {
    const int64_t alloc = fsck_attr_alloc_size(a), data = fsck_attr_data_size(a), init = fsck_attr_init_size(a);
    const int64_t compressed = fsck_attr_compressed_size(a);
    const bool has_compressed = has_compressed_size(a);
    if (!cut_data(vol, a, runs, cut.keep_clusters)) return -1;
    if (cut.lowest_vcn > 0) {
      // A later extent's sizes are not its own: they stay as they were.
      FSCK_PUT(ntfs_attr_record, nonres.allocated_size, a, static_cast<uint64_t>(alloc));
      FSCK_PUT(ntfs_attr_record, nonres.data_size, a, static_cast<uint64_t>(data));
      FSCK_PUT(ntfs_attr_record, nonres.initialized_size, a, static_cast<uint64_t>(init));
      if (has_compressed) FSCK_PUT(ntfs_attr_record, nonres.compressed_size, a, static_cast<uint64_t>(compressed));
    }
    images[cut.record].changed = true;
  }
  for (const extent& p : gone) {
    uint8_t* r = image(p.record);
    uint8_t* x = r ? data_extent(r, rs, cut.name, p.instance, p.lowest) : nullptr;
    if (!x) return 1;
    if (fsck_rec_attr_remove(r, rs, x) != 0) return -1;
    images[p.record].changed = true;
  }
  // The first extent's sizes end where the kept runs do.
  uint8_t* fr = image(first->record);
  uint8_t* f = fr ? data_extent(fr, rs, cut.name, first->instance, 0) : nullptr;
  if (!f) return 1;
  const int64_t alloc = cut.keep_clusters * static_cast<int64_t>(vol->cluster_size);
  const int64_t data = std::clamp<int64_t>(fsck_attr_data_size(f), 0, alloc);
  FSCK_PUT(ntfs_attr_record, nonres.allocated_size, f, static_cast<uint64_t>(alloc));
  FSCK_PUT(ntfs_attr_record, nonres.data_size, f, static_cast<uint64_t>(data));
  FSCK_PUT(ntfs_attr_record, nonres.initialized_size, f,
           static_cast<uint64_t>(std::clamp<int64_t>(fsck_attr_init_size(f), 0, data)));
  // Sparse or compressed: the clusters the kept extents map, holes left out.
  if (has_compressed_size(f)) {
    int64_t real = clusters_mapped(runs.data(), runs.size(), cut.keep_clusters);
    for (const extent& p : before) {
      uint8_t* r = image(p.record);
      const uint8_t* x = r ? data_extent(r, rs, cut.name, p.instance, p.lowest) : nullptr;
      fsck_runlist rl;
      if (!x || fsck_rl_decode(x, &rl) != 0) return 1;
      real += clusters_mapped(rl.runs, static_cast<size_t>(rl.count), cut.lowest_vcn);
    }
    FSCK_PUT(ntfs_attr_record, nonres.compressed_size, f, static_cast<uint64_t>(real * vol->cluster_size));
  }
  images[first->record].changed = true;
  // The list without the entries of the extents that went.
  base = image(cut.base);
  list = mut(fsck_attr_find(base, rs, AT_ATTRIBUTE_LIST));
  if (!gone.empty()) {
    const int32_t shrink = static_cast<int32_t>(value.size() - kept_entries.size());
    if (!fsck_attr_nonres(list)) {
      memcpy(list + fsck_attr_value_ofs(list), kept_entries.data(), kept_entries.size());
      if (shrink % 8 != 0 || fsck_rec_attr_resize(base, rs, list, -shrink) != 0) return -1;
    } else {
      std::vector<uint8_t> bytes(value.size(), 0);
      memcpy(bytes.data(), kept_entries.data(), kept_entries.size());
      if (fsck_rl_rw(vol, &list_runs, 0, bytes.data(), bytes.size(), 1) != 0) return -1;
      FSCK_PUT(ntfs_attr_record, nonres.data_size, list, static_cast<uint64_t>(kept_entries.size()));
      FSCK_PUT(ntfs_attr_record, nonres.initialized_size, list, static_cast<uint64_t>(kept_entries.size()));
    }
    images[cut.base].changed = true;
  }
  // Extension records left without attributes are freed; the base last.
  int rc = 0;
  for (auto& [n, im] : images) {
    uint8_t* r = im.bytes.data();
    if (n == cut.base || !im.changed) continue;
    if (fsck_attr_next(r, rs, nullptr) == nullptr) free_in_image(r);
    if (fsck_mft_write_record(vol, n, r) != 0) rc = -1;
  }
  if (fsck_mft_write_record(vol, cut.base, base) != 0) rc = -1;
  if (rc == 0 && cut.name.empty())
    fsck_out_printf(
        "Record 0x%llx \"%s\": its data's mapping pairs did not decode to their end and the runs after the damage "
        "were given up; kept: the file, its name and %lld bytes of its %lld.\n",
        static_cast<ull>(cut.base), fsck_record_path(vol, cut.base).c_str(), static_cast<long long>(data),
        static_cast<long long>(cut.data_size));
  char name[256 * 3 + 1] = "";
  fsck_name_to_utf8(cut.name.data(), cut.name.size(), name, sizeof name);
  if (rc == 0 && !cut.name.empty())
    fsck_out_printf(
        "Record 0x%llx \"%s\": its stream \"%s\": its mapping pairs did not decode to their end and the runs after "
        "the damage were given up; kept: the file, its name, its data and %lld bytes of the stream's %lld.\n",
        static_cast<ull>(cut.base), fsck_record_path(vol, cut.base).c_str(), name, static_cast<long long>(data),
        static_cast<long long>(cut.data_size));
  return rc;
}

}  // namespace

int fsck_repair_data_cuts(fsck_volume* vol, uint64_t* count) {
  std::vector<uint64_t> records;
  for (const fsck_data_cut& c : vol->data_cut_list)
    if (!c.listed && (records.empty() || records.back() != c.record)) records.push_back(c.record);
  int rc = repair_each(vol, count, &records, any, true, [vol](uint64_t n, uint8_t* r, size_t size) {
    bool changed = false;
    for (const fsck_data_cut& cut : vol->data_cut_list) {
      if (cut.record != n || cut.listed) continue;
      uint8_t* a = nullptr;
      for (const uint8_t* x = fsck_attr_next(r, size, nullptr); x && !a; x = fsck_attr_next(r, size, x))
        if (fsck_attr_type(x) == AT_DATA && fsck_attr_nonres(x) && fsck_attr_instance(x) == cut.instance) a = mut(x);
      if (!a || fsck_attr_lowest_vcn(a) != 0) continue;
      fsck_runlist whole;
      if (fsck_rl_decode(a, &whole) == 0 && !fsck_rl_leaves_volume(vol, &whole) && cut.crossed_vcn < 0) continue;
      // Only the runs the check judged are cut to.
      std::vector<fsck_run> runs;
      fsck_rl_decode_prefix(vol, a, &runs);
      const bool same = runs.size() == cut.runs.size() &&
                        std::equal(runs.begin(), runs.end(), cut.runs.begin(), [](const fsck_run& x, const fsck_run& y) {
                          return x.vcn == y.vcn && x.lcn == y.lcn && x.length == y.length;
                        });
      if (!same) continue;
      if (cut.short_by > 0) {
        if (!mend_short_runs(vol, n, a, cut)) return verdict::fail;
        changed = true;
        continue;
      }
      if (cut.mend >= 0) {
        const std::vector<fsck_run>& m = cut.mends[static_cast<size_t>(cut.mend)];
        if (!cut_data(vol, a, m, cut.keep_clusters)) return verdict::fail;
        changed = true;
        if (cut.crossed_vcn >= 0) {
          fsck_out_printf(
              "Record 0x%llx \"%s\": its data's run at VCN %lld lay on another file's clusters; its mapping pairs "
              "written again with the LCN that one byte of it, its allocation and the clusters in use prove; kept: "
              "the file, its name and its %lld bytes, and the other file's.\n",
              static_cast<ull>(n), fsck_record_path(vol, n).c_str(), static_cast<long long>(cut.crossed_vcn),
              static_cast<long long>(fsck_attr_data_size(a)));
          continue;
        }
        fsck_out_printf(
            "Record 0x%llx \"%s\": its data's mapping pairs written again with the pair of VCN %lld that its "
            "bytes, its allocation and the clusters in use prove; kept: the file, its name and its %lld bytes.\n",
            static_cast<ull>(n), fsck_record_path(vol, n).c_str(),
            static_cast<long long>(fsck_mend_pair_vcn(runs, m)),
            static_cast<long long>(fsck_attr_data_size(a)));
        continue;
      }
      if (!cut_data(vol, a, runs, cut.keep_clusters)) return verdict::fail;
      fsck_out_printf(
          "Record 0x%llx \"%s\": its data's mapping pairs did not decode to their end and the runs after the damage "
          "were given up; kept: the file, its name and %lld bytes of its %lld.\n",
          static_cast<ull>(n), fsck_record_path(vol, n).c_str(), static_cast<long long>(fsck_attr_data_size(a)),
          static_cast<long long>(cut.data_size));
      changed = true;
    }
    return changed ? verdict::write : verdict::leave;
  });
  // Data spread over records: the records of each file are read, cut and
  // written together.
  for (const fsck_data_cut& cut : vol->data_cut_list) {
    if (!cut.listed) continue;
    const int done = fsck_guard(vol, [&] { return cut_listed_data(vol, cut); });
    if (done < 0) rc = -1;
    if (done == 0) (*count)++;
  }
  return rc;
}

namespace {

// The unnamed $DATA of a corrupt record when it can be kept: the first
// attribute of that record (as far as the walker reaches) whose value lies
// in the record or whose runs, all inside the volume, cover the whole
// allocation in this one extent; neither compressed nor encrypted.  One
// whose mapping pairs break (a pair does not decode, or a run leaves the
// volume) is written again, in *cut, with the one reading at the break, of
// its header byte or of one byte of its LCN change or length
// (fsck_rl_pair_mends), that alone maps the whole allocation to clusters in
// use and no other file's (fsck_header_mend_proven; *mended_at is then the
// VCN of that pair, else -1), or else cut to the runs before the damage that
// no other file claims (fsck_runs_keepable), and *whole is its data size as
// it stood (else -1).  Or nullptr.
const uint8_t* keepable_data(const fsck_volume* vol, const uint8_t* r, size_t size, std::vector<uint8_t>* cut,
                             int64_t* whole, int64_t* mended_at) {
  *whole = -1;
  *mended_at = -1;
  for (const uint8_t* a = fsck_attr_next(r, size, nullptr); a; a = fsck_attr_next(r, size, a)) {
    if (fsck_attr_type(a) != AT_DATA || fsck_attr_name_len(a) != 0) continue;
    if (!fsck_attr_nonres(a)) return a;
    if ((fsck_attr_flags(a) & (ATTR_COMPRESSION_MASK | ATTR_IS_ENCRYPTED)) != 0 || fsck_attr_lowest_vcn(a) != 0) return nullptr;
    const int64_t alloc = fsck_attr_alloc_size(a), size_b = fsck_attr_data_size(a);
    if (alloc < 0 || size_b < 0 || size_b > alloc || fsck_attr_init_size(a) > size_b ||
        alloc % vol->cluster_size != 0 || fsck_attr_highest_vcn(a) + 1 != alloc / vol->cluster_size)
      return nullptr;
    fsck_runlist rl;
    if (fsck_rl_decode(a, &rl) != 0 || fsck_rl_leaves_volume(vol, &rl)) {
      std::vector<fsck_run> runs;
      fsck_rl_decode_prefix(vol, a, &runs);
      const uint8_t* bitmap = vol->bitmap.empty() ? nullptr : vol->bitmap.data();
      cut->assign(a, a + fsck_attr_len(a));
      *whole = size_b;
      const std::vector<std::vector<fsck_run>> mends = fsck_rl_pair_mends(vol, a, true);
      const int32_t proven = fsck_header_mend_proven(vol, bitmap, mends, 1);
      if (proven >= 0) {
        const std::vector<fsck_run>& m = mends[static_cast<size_t>(proven)];
        if (cut_data(vol, cut->data(), m, m.back().vcn + m.back().length)) {
          *mended_at = fsck_mend_pair_vcn(runs, m);
          return cut->data();
        }
        cut->assign(a, a + fsck_attr_len(a));
      }
      // Runs that end short of the allocation keep only what cannot have moved.
      const int64_t short_by = fsck_runs_short_by(vol, a, runs);
      int32_t grown = -1;
      const int64_t keep = short_by > 0 ? fsck_short_runs_keepable(vol, bitmap, runs, short_by, 1, &grown)
                                        : fsck_runs_keepable(vol, bitmap, runs, 1);
      runs = fsck_runs_grown(runs, grown, short_by);
      if (!cut_data(vol, cut->data(), runs, keep)) return nullptr;
      return cut->data();
    }
    return fsck_rl_bytes(vol, &rl) >= alloc ? a : nullptr;
  }
  return nullptr;
}

// Rewrites a corrupt file record in its image as a nameless file that holds
// only a fresh $STANDARD_INFORMATION and the data attribute `data` copied
// whole.  The next check
// finds it unnamed and the relink names it in the recovered-files folder.
// False when it does not fit (the image is then as it was).
bool keep_data_only(uint8_t* r, size_t size, const uint8_t* data) {
  std::vector<uint8_t> attr(data, data + fsck_attr_len(data));
  // The times of the old $STANDARD_INFORMATION where its value reads (its
  // header may be what is damaged), else now.
  const uint64_t now = static_cast<uint64_t>(std::time(nullptr)) * 10000000ull + 116444736000000000ull;
  uint64_t times[4] = {now, now, now, now};
  for (const uint8_t* a = fsck_attr_next(r, size, nullptr); a; a = fsck_attr_next(r, size, a)) {
    if (fsck_attr_type(a) != AT_STANDARD_INFORMATION || fsck_attr_nonres(a) || fsck_attr_value_len(a) < 48) continue;
    const uint8_t* v = a + fsck_attr_value_ofs(a);
    times[0] = FSCK_GET(ntfs_standard_information, creation_time, v);
    times[1] = FSCK_GET(ntfs_standard_information, last_data_change_time, v);
    times[2] = FSCK_GET(ntfs_standard_information, last_mft_change_time, v);
    times[3] = FSCK_GET(ntfs_standard_information, last_access_time, v);
    break;
  }
  const uint32_t first = fsck_rec_attrs_ofs(r);
  const uint32_t si_len = NTFS_ATTR_RESIDENT_HEADER_SIZE + 48;
  const uint32_t used = first + si_len + static_cast<uint32_t>(attr.size()) + 8;
  if (used > size) return false;
  memset(r + first, 0, size - first);
  uint8_t* a = r + first;
  FSCK_PUT(ntfs_attr_record, type, a, static_cast<uint32_t>(AT_STANDARD_INFORMATION));
  FSCK_PUT(ntfs_attr_record, length, a, si_len);
  FSCK_PUT(ntfs_attr_record, name_offset, a, static_cast<uint16_t>(NTFS_ATTR_RESIDENT_HEADER_SIZE));
  FSCK_PUT(ntfs_attr_record, resident.value_length, a, static_cast<uint32_t>(48));
  FSCK_PUT(ntfs_attr_record, resident.value_offset, a, static_cast<uint16_t>(NTFS_ATTR_RESIDENT_HEADER_SIZE));
  uint8_t* v = a + NTFS_ATTR_RESIDENT_HEADER_SIZE;
  FSCK_PUT(ntfs_standard_information, creation_time, v, times[0]);
  FSCK_PUT(ntfs_standard_information, last_data_change_time, v, times[1]);
  FSCK_PUT(ntfs_standard_information, last_mft_change_time, v, times[2]);
  FSCK_PUT(ntfs_standard_information, last_access_time, v, times[3]);
  FSCK_PUT(ntfs_standard_information, file_attributes, v, static_cast<uint32_t>(FILE_ATTR_ARCHIVE));
  a += si_len;
  memcpy(a, attr.data(), attr.size());
  FSCK_PUT(ntfs_attr_record, flags, a, static_cast<uint16_t>(fsck_attr_flags(a) & ATTR_IS_SPARSE));
  FSCK_PUT(ntfs_attr_record, instance, a, static_cast<uint16_t>(1));
  ntfs_put_le32(a + attr.size(), AT_TERMINATOR);
  FSCK_PUT(ntfs_mft_record, bytes_in_use, r, used);
  FSCK_PUT(ntfs_mft_record, next_attr_instance, r, static_cast<uint16_t>(2));
  FSCK_PUT(ntfs_mft_record, link_count, r, static_cast<uint16_t>(0));
  FSCK_PUT(ntfs_mft_record, flags, r, static_cast<uint16_t>(MFT_RECORD_IN_USE));
  return true;
}

}  // namespace

int fsck_repair_bad_records(fsck_volume* vol, uint64_t* count) {
  // Corrupt records named from $Extend are left to the $Extend checks.
  auto deletable = [vol](uint64_t n) {
    if (is_system(n)) return false;
    for (uint64_t x : vol->extend_corrupt_list) {
      if (x == n) return false;
    }
    return true;
  };
  return repair_each(vol, count, &vol->deletable_list, deletable, false, [vol](uint64_t n, uint8_t* r, size_t size) {
    if (fsck_rec_base_ref(r) != 0 || !(fsck_rec_flags(r) & MFT_RECORD_IN_USE)) return verdict::leave;
    const std::string path = fsck_record_path(vol, n);
    // A file's data is kept where it can be: the record is rewritten to hold
    // it alone, and the relink puts it in the recovered-files folder.  A
    // data attribute after a break in the chain is found as the check found
    // it.  A record that says directory but holds no index is given up as
    // the file its data makes it.
    const bool sane = fsck_rec_sane(r, size);
    const bool flagged = fsck_rec_flags(r) & MFT_RECORD_IS_DIRECTORY;
    const bool as_file = sane && (!flagged || !fsck_rec_i30_find(r, size, AT_INDEX_ROOT));
    if (as_file) fsck_chain_mend_all(vol, r, size, false);
    std::vector<uint8_t> cut;
    int64_t whole = -1, mended_at = -1;
    const uint8_t* data = as_file ? keepable_data(vol, r, size, &cut, &whole, &mended_at) : nullptr;
    const bool dir = flagged && !data;
    if (data) {
      const long long bytes = fsck_attr_nonres(data) ? fsck_attr_data_size(data) : fsck_attr_value_len(data);
      if (keep_data_only(r, size, data)) {
        if (mended_at >= 0) {
          fsck_out_printf(
              "Record 0x%llx \"%s\": the record is corrupt and the file was given up; kept: its data (%lld bytes), "
              "its mapping pairs written again with the pair of VCN %lld that its bytes, its allocation and the "
              "clusters in use prove, which goes to the recovered-files folder.\n",
              static_cast<ull>(n), path.c_str(), bytes, static_cast<long long>(mended_at));
        } else if (whole >= 0) {
          fsck_out_printf(
              "Record 0x%llx \"%s\": the record is corrupt and the file was given up; kept: %lld bytes of its data's "
              "%lld (its mapping pairs did not decode to their end), which go to the recovered-files folder.\n",
              static_cast<ull>(n), path.c_str(), bytes, static_cast<long long>(whole));
        } else {
          fsck_out_printf(
              "Record 0x%llx \"%s\": the record is corrupt and the file was given up; kept: its data (%lld bytes), "
              "which goes to the recovered-files folder.\n",
              static_cast<ull>(n), path.c_str(), bytes);
        }
        return verdict::write;
      }
    }
    free_in_image(r);
    fsck_out_printf("Record 0x%llx \"%s\": the record is corrupt and the %s was deleted; kept: %s.\n",
                    static_cast<ull>(n), path.c_str(), dir ? "directory" : "file",
                    dir ? "its entries, which go to the recovered-files folder" : "nothing");
    return verdict::write;
  });
}

int fsck_repair_base_refs(fsck_volume* vol, uint64_t* count) {
  return repair_each(vol, count, &vol->base_ref_fix_list, any, true, [vol](uint64_t n, uint8_t* r, size_t) {
    if (fsck_rec_base_ref(r) == 0) return verdict::leave;
    fsck_out_printf("Record 0x%llx \"%s\": base-record reference 0x%llx set to 0 (the record is a base record%s).\n",
                    static_cast<ull>(n), fsck_record_path(vol, n).c_str(), static_cast<ull>(fsck_rec_base_ref(r)),
                    (vol->records[n].flags & FSCK_REC_NAMED) ? ", named by its directory entry" : "");
    FSCK_PUT(ntfs_mft_record, base_mft_record, r, static_cast<uint64_t>(0));
    return verdict::write;
  });
}

int fsck_repair_sequences(fsck_volume* vol, uint64_t* count) {
  std::vector<uint64_t> records;
  std::unordered_map<uint64_t, uint16_t> want;
  for (const fsck_seq_fix& f : vol->seq_fix_list) {
    records.push_back(f.record);
    want.emplace(f.record, f.sequence);
  }
  return repair_each(vol, count, &records, any, true, [vol, &want](uint64_t n, uint8_t* r, size_t) {
    auto f = want.find(n);
    if (f == want.end() || fsck_rec_sequence(r) == f->second) return verdict::leave;
    fsck_out_printf("Record 0x%llx \"%s\": sequence number %u set to %u, as every reference to it gives.\n",
                    static_cast<ull>(n), fsck_record_path(vol, n).c_str(), fsck_rec_sequence(r), f->second);
    FSCK_PUT(ntfs_mft_record, sequence_number, r, f->second);
    return verdict::write;
  });
}

namespace {

// Moves each misplaced attribute of a record image to just before the first
// attribute that sorts after it, among those that stay; the bytes in use and
// every attribute's bytes are unchanged.
int reorder_attrs(const fsck_volume* vol, uint64_t n, const std::string& path, uint8_t* r, size_t size,
                  const std::vector<fsck_misplaced_attr>& misplaced) {
  std::vector<const uint8_t*> order;
  const uint8_t* first = nullptr;
  for (const uint8_t* a = fsck_attr_next(r, size, nullptr); a; a = fsck_attr_next(r, size, a)) {
    if (!first) first = a;
    const bool out = std::any_of(misplaced.begin(), misplaced.end(), [a](const fsck_misplaced_attr& m) { return m.attr == a; });
    if (!out) order.push_back(a);
  }
  if (!first) return -1;
  for (const fsck_misplaced_attr& m : misplaced) {
    auto at = std::find_if(order.begin(), order.end(), [&](const uint8_t* o) { return fsck_attr_order(vol, m.attr, o) < 0; });
    order.insert(at, m.attr);
  }
  std::vector<uint8_t> area;
  for (const uint8_t* a : order) area.insert(area.end(), a, a + fsck_attr_len(a));
  if (static_cast<size_t>(first - r) + area.size() > size) return -1;
  for (const fsck_misplaced_attr& m : misplaced)
    fsck_out_printf("Record 0x%llx \"%s\": moved attribute 0x%x back to its place by type and name, its bytes "
                    "unchanged.\n",
                    static_cast<ull>(n), path.c_str(), fsck_attr_type(m.attr));
  memcpy(mut(first), area.data(), area.size());
  return 0;
}

// Gives a directory record image an empty $I30 index root (the record's
// next instance); false when it does not fit.
bool insert_empty_root(const fsck_volume* vol, uint8_t* r, size_t size) {
  constexpr uint32_t len = kFsckEmptyI30RootLen, value_at = 24 + 8;  // header, "$I30"
  const size_t pos = fsck_rec_attr_insert_pos(r, size, AT_INDEX_ROOT);
  if (fsck_rec_attr_insert(r, size, pos, len) != 0) return false;
  uint8_t* a = r + pos;
  const uint16_t instance = fsck_rec_next_instance(r);
  FSCK_PUT(ntfs_attr_record, type, a, static_cast<uint32_t>(AT_INDEX_ROOT));
  FSCK_PUT(ntfs_attr_record, length, a, len);
  FSCK_PUT(ntfs_attr_record, name_length, a, static_cast<uint8_t>(4));
  FSCK_PUT(ntfs_attr_record, name_offset, a, static_cast<uint16_t>(24));
  FSCK_PUT(ntfs_attr_record, instance, a, instance);
  FSCK_PUT(ntfs_attr_record, resident.value_length, a, static_cast<uint32_t>(len - value_at));
  FSCK_PUT(ntfs_attr_record, resident.value_offset, a, static_cast<uint16_t>(value_at));
  const char16_t name[] = u"$I30";
  for (int i = 0; i < 4; i++) ntfs_put_le16(a + 24 + 2 * i, static_cast<uint16_t>(name[i]));
  uint8_t* v = a + value_at;
  fsck_put_empty_i30_root(v, vol->index_block_size, vol->cluster_size);
  FSCK_PUT(ntfs_mft_record, next_attr_instance, r, static_cast<uint16_t>(instance + 1));
  return true;
}

enum class index_step { none, renamed, dropped };

// A directory's own index attribute as fsck_index_attr_fault judges it,
// beyond a fault of form that the form repair mends (a $FILE_NAME's name is
// one, but for the index root it may be): named "$I30" or typed an index
// root again here (and said), or to be dropped by the caller.
index_step index_attr_mend(fsck_volume* vol, uint64_t n, const std::string& path, uint8_t* r, size_t size,
                           uint8_t* a) {
  fsck_form_remedy remedy;
  const uint32_t type = fsck_attr_type(a);
  const char* form_why = fsck_attr_form_fault(vol, a, &remedy, r, size);
  if (!fsck_index_attr_decides(a, form_why, remedy)) return index_step::none;
  const char* why = nullptr;
  const fsck_index_attr_remedy what = fsck_index_attr_fault(vol, r, size, a, &why);
  if (what == fsck_index_attr_remedy::none) return index_step::none;
  if (what == fsck_index_attr_remedy::drop) return index_step::dropped;
  if (!fsck_index_attr_mend(a, what)) return index_step::none;
  fsck_out_printf("Record 0x%llx \"%s\": attribute 0x%x: %s (%s).\n", static_cast<ull>(n), path.c_str(), type,
                  what == fsck_index_attr_remedy::retype_root         ? "gave it its type $INDEX_ROOT back"
                  : what == fsck_index_attr_remedy::retype_allocation ? "gave it its type $INDEX_ALLOCATION back"
                  : what == fsck_index_attr_remedy::retype_bitmap     ? "gave it its type $BITMAP back"
                                                                      : "named it $I30 again",
                  why);
  return index_step::renamed;
}

// Sets a record image's directory flag as fsck_dir_flag_fault judges it (a
// directory entry that says directory, entry_dir, keeps a record with data
// from being taken for a file); true when it changed.
bool mend_dir_flag(const fsck_volume* vol, uint64_t n, const std::string& path, uint8_t* r, size_t size, bool entry_dir) {
  const uint16_t flags = fsck_rec_flags(r);
  switch (fsck_dir_flag_fault(r, size, entry_dir)) {
    case fsck_dir_flag_remedy::set_flag:
      FSCK_PUT(ntfs_mft_record, flags, r, static_cast<uint16_t>(flags | MFT_RECORD_IS_DIRECTORY));
      fsck_out_printf("Record 0x%llx \"%s\": set the directory flag of its header (it holds a $I30 index and no "
                      "data); the directory and its entries are kept.\n",
                      static_cast<ull>(n), path.c_str());
      return true;
    case fsck_dir_flag_remedy::clear_flag:
      FSCK_PUT(ntfs_mft_record, flags, r, static_cast<uint16_t>(flags & ~MFT_RECORD_IS_DIRECTORY));
      fsck_out_printf("Record 0x%llx \"%s\": cleared the directory flag of its header (it holds data and no "
                      "index); the file and its data are kept.\n",
                      static_cast<ull>(n), path.c_str());
      return true;
    case fsck_dir_flag_remedy::empty_root:
      if (!insert_empty_root(vol, r, size)) return false;
      fsck_out_printf("Record 0x%llx \"%s\": the directory had no index; gave it an empty one, which the names of "
                      "its children then fill.\n",
                      static_cast<ull>(n), path.c_str());
      return true;
    case fsck_dir_flag_remedy::none:
      break;
  }
  return false;
}

// The attributes whose type field was damaged get back the type the record
// shows they held (fsck_attr_lost_type): the file keeps its standard
// information or its data, bytes unchanged.  True when one did.
bool give_lost_types_back(fsck_volume* vol, uint64_t n, const std::string& path, uint8_t* r, size_t size) {
  bool changed = false;
  for (const uint8_t* a = fsck_attr_next(r, size, nullptr); a; a = fsck_attr_next(r, size, a)) {
    const uint32_t lost = fsck_attr_lost_type(vol, r, size, a);
    if (lost == 0) continue;
    fsck_out_printf("Record 0x%llx \"%s\": attribute 0x%x at %u holds its %s: gave it its type 0x%x back; the file "
                    "and its data are kept.\n",
                    static_cast<ull>(n), path.c_str(), fsck_attr_type(a), static_cast<unsigned>(a - r),
                    lost == AT_DATA ? "unnamed $DATA" : "$STANDARD_INFORMATION", lost);
    FSCK_PUT(ntfs_attr_record, type, mut(a), lost);
    changed = true;
  }
  return changed;
}

}  // namespace

int fsck_repair_attr_forms(fsck_volume* vol, uint64_t* count) {
  return repair_each(vol, count, &vol->attr_mend_list, any, true, [vol](uint64_t n, uint8_t* r, size_t size) {
    const std::string path = fsck_record_path(vol, n);
    bool changed = mend_chain(vol, n, path, r, size);
    if (n > 23 && give_lost_types_back(vol, n, path, r, size)) changed = true;
    // A dropped attribute moves those after it: the walk starts again.
    for (int round = 0; round < 64; round++) {
      uint8_t* drop = nullptr;
      bool index_drop = false;
      for (const uint8_t* a = fsck_attr_next(r, size, nullptr); a && !drop; a = fsck_attr_next(r, size, a)) {
        fsck_form_remedy remedy;
        if (n > 23 || n == 5) {  // the root directory's index as any directory's
          switch (index_attr_mend(vol, n, path, r, size, mut(a))) {
            case index_step::dropped:
              drop = mut(a);
              index_drop = true;
              continue;
            case index_step::renamed:
              changed = true;
              break;
            case index_step::none:
              break;
          }
        }
        for (int fault = 0; fault < 4 && fsck_attr_form_fault(vol, a, &remedy, r, size); fault++) {
          if (remedy == fsck_form_remedy::drop) {
            drop = mut(a);
            index_drop = fsck_attr_type(a) == AT_INDEX_ROOT;
            break;
          }
          const uint32_t type = fsck_attr_type(a);
          if (remedy == fsck_form_remedy::clear_name && type == AT_DATA && fsck_other_unnamed_data(r, size, a))
            return changed ? verdict::write : verdict::leave;
          if (!fsck_attr_form_mend(vol, mut(a), remedy, r, size)) return changed ? verdict::write : verdict::leave;
          fsck_out_printf("Record 0x%llx \"%s\": attribute 0x%x: %s.\n", static_cast<ull>(n), path.c_str(), type,
                          remedy == fsck_form_remedy::clear_flags
                              ? (type == AT_STANDARD_INFORMATION || type == AT_BITMAP || type == AT_FILE_NAME ||
                                         type == AT_INDEX_ALLOCATION
                                     ? "cleared its flags"
                                     : "cleared its unknown flag bits")
                          : remedy == fsck_form_remedy::clear_name
                              ? (type == AT_DATA ? "cleared the name that lay on its header or value"
                                                 : "cleared the name its type never has")
                          : remedy == fsck_form_remedy::initialized_size ? "set its initialized size to its data size"
                          : remedy == fsck_form_remedy::allocated_size   ? "set its allocated size to the clusters its runs map"
                          : remedy == fsck_form_remedy::highest_vcn      ? "set its highest VCN to the last VCN its runs map"
                          : remedy == fsck_form_remedy::lowest_vcn
                              ? "set its lowest VCN to where its attribute list entry and the extent before it say "
                                "it starts"
                          : remedy == fsck_form_remedy::lowest_vcn_zero  ? "set its lowest VCN to 0, where its only extent starts"
                          : remedy == fsck_form_remedy::data_size        ? "set its data size to its initialized size"
                          : remedy == fsck_form_remedy::si_value_length  ? "set its value length to the value it holds"
                          : remedy == fsck_form_remedy::reparse_value_length
                              ? "set its value length to the reparse data its header gives; the link is kept"
                          : remedy == fsck_form_remedy::root_value_length
                              ? "set its value length to the length its node gives"
                          : remedy == fsck_form_remedy::root_sizes
                              ? "set its node's index length and allocated size to what its entries fill"
                          : remedy == fsck_form_remedy::retype_name      ? "gave the $FILE_NAME it holds its type back"
                          : remedy == fsck_form_remedy::name_offset
                              ? "set its name offset to the end of its header, where its name lies"
                                                                         : "set its compression unit from its flags");
          changed = true;
        }
      }
      if (!drop) break;
      const uint32_t type = fsck_attr_type(drop);
      if (fsck_rec_attr_remove(r, size, drop) != 0) return verdict::fail;
      changed = true;
      if (index_drop) {
        fsck_out_printf("Record 0x%llx \"%s\": removed attribute 0x%x of its index, which did not read; the directory "
                        "is kept and its index is laid out again from the names of its children.\n",
                        static_cast<ull>(n), path.c_str(), type);
        continue;
      }
      fsck_out_printf("Record 0x%llx \"%s\": removed the faulty attribute 0x%x%s; the file and its data are kept.\n",
                      static_cast<ull>(n), path.c_str(), type,
                      type == AT_SECURITY_DESCRIPTOR ? " (its security falls back to the default)" : "");
      changed = true;
    }
    // An attribute standing twice under one type and name: a security
    // descriptor takes its type back, another stray one goes.
    for (fsck_misplaced_attr twice = n > 23 ? fsck_attr_twice(r, size) : fsck_misplaced_attr{nullptr, false};
         twice.attr; twice = fsck_attr_twice(r, size)) {
      const uint32_t type = fsck_attr_type(twice.attr);
      if (twice.retyped_sd) {
        FSCK_PUT(ntfs_attr_record, type, mut(twice.attr), static_cast<uint32_t>(AT_SECURITY_DESCRIPTOR));
        fsck_out_printf("Record 0x%llx \"%s\": attribute 0x%x stood twice under one type and name and holds a "
                        "security descriptor: gave it its type $SECURITY_DESCRIPTOR back; the file and its data are "
                        "kept.\n",
                        static_cast<ull>(n), path.c_str(), type);
      } else {
        if (fsck_rec_attr_remove(r, size, mut(twice.attr)) != 0) return verdict::fail;
        fsck_out_printf("Record 0x%llx \"%s\": removed a second attribute 0x%x of one type and name, which is not "
                        "the file's; the file and its data are kept.\n",
                        static_cast<ull>(n), path.c_str(), type);
      }
      changed = true;
    }
    // Attributes out of their place: a security descriptor under another
    // type goes, the others are moved back, their bytes unchanged.
    for (std::vector<fsck_misplaced_attr> misplaced = fsck_attrs_misplaced(vol, r, size); !misplaced.empty();
         misplaced = fsck_attrs_misplaced(vol, r, size)) {
      auto sd = std::find_if(misplaced.begin(), misplaced.end(), [](const fsck_misplaced_attr& m) { return m.retyped_sd; });
      if (sd == misplaced.end()) {
        if (reorder_attrs(vol, n, path, r, size, misplaced) != 0) return changed ? verdict::write : verdict::leave;
        changed = true;
        break;
      }
      const uint32_t type = fsck_attr_type(sd->attr);
      if (fsck_rec_attr_remove(r, size, mut(sd->attr)) != 0) return verdict::fail;
      fsck_out_printf("Record 0x%llx \"%s\": removed attribute 0x%x, a security descriptor under another type (its "
                      "security falls back to the default); the file and its data are kept.\n",
                      static_cast<ull>(n), path.c_str(), type);
      changed = true;
    }
    const bool root_lacks_index = n == 5 && fsck_dir_flag_fault(r, size, true) == fsck_dir_flag_remedy::empty_root;
    if ((n > 23 || root_lacks_index) && mend_dir_flag(vol, n, path, r, size, vol->records[n].flags & FSCK_REC_ENTRY_DIR))
      changed = true;
    const uint8_t* fn = nullptr;
    bool has_si = false;
    for (const uint8_t* a = fsck_attr_next(r, size, nullptr); a; a = fsck_attr_next(r, size, a)) {
      has_si = has_si || fsck_attr_type(a) == AT_STANDARD_INFORMATION;
      if (!fn && fsck_attr_type(a) == AT_FILE_NAME && !fsck_fn_attr_corrupt(a)) fn = a + fsck_attr_value_ofs(a);
    }
    // Only a base record holds one: an extension record's attributes are
    // mended here too.
    if (n > 23 && !has_si && fsck_rec_base_ref(r) == 0) {
      // A new one, with the times and file attributes its $FILE_NAME keeps.
      constexpr uint32_t vlen = sizeof(ntfs_standard_information), len = (24 + vlen + 7) & ~7u;
      uint8_t times[32] = {};
      uint32_t attributes = FILE_ATTR_ARCHIVE;
      if (fn) {
        memcpy(times, fn + 8, sizeof times);
        attributes = FSCK_GET(ntfs_file_name_attr, file_attributes, fn) & 0xFFFF;
      }
      const size_t pos = fsck_rec_attr_insert_pos(r, size, AT_STANDARD_INFORMATION);
      if (fsck_rec_attr_insert(r, size, pos, len) != 0) return changed ? verdict::write : verdict::leave;
      const uint16_t instance = fsck_rec_next_instance(r);
      FSCK_PUT(ntfs_attr_record, type, r + pos, static_cast<uint32_t>(AT_STANDARD_INFORMATION));
      FSCK_PUT(ntfs_attr_record, length, r + pos, len);
      FSCK_PUT(ntfs_attr_record, name_offset, r + pos, static_cast<uint16_t>(24));
      FSCK_PUT(ntfs_attr_record, instance, r + pos, instance);
      FSCK_PUT(ntfs_attr_record, resident.value_length, r + pos, vlen);
      FSCK_PUT(ntfs_attr_record, resident.value_offset, r + pos, static_cast<uint16_t>(24));
      memcpy(r + pos + 24, times, sizeof times);
      FSCK_PUT(ntfs_standard_information, file_attributes, r + pos + 24, attributes);
      FSCK_PUT(ntfs_mft_record, next_attr_instance, r, static_cast<uint16_t>(instance + 1));
      fsck_out_printf("Record 0x%llx \"%s\": it had no $STANDARD_INFORMATION; gave it one with its $FILE_NAME's times "
                      "and attributes.\n",
                      static_cast<ull>(n), path.c_str());
      changed = true;
    }
    if (n > 23 && fsck_file_lacks_data(r, size)) {
      const size_t pos = fsck_rec_attr_insert_pos(r, size, AT_DATA);
      if (fsck_rec_attr_insert(r, size, pos, 24) != 0) return changed ? verdict::write : verdict::leave;
      const uint16_t instance = fsck_rec_next_instance(r);
      FSCK_PUT(ntfs_attr_record, type, r + pos, static_cast<uint32_t>(AT_DATA));
      FSCK_PUT(ntfs_attr_record, length, r + pos, static_cast<uint32_t>(24));
      FSCK_PUT(ntfs_attr_record, name_offset, r + pos, static_cast<uint16_t>(24));
      FSCK_PUT(ntfs_attr_record, instance, r + pos, instance);
      FSCK_PUT(ntfs_attr_record, resident.value_offset, r + pos, static_cast<uint16_t>(24));
      FSCK_PUT(ntfs_mft_record, next_attr_instance, r, static_cast<uint16_t>(instance + 1));
      fsck_out_printf("Record 0x%llx \"%s\": the file had no unnamed $DATA attribute; gave it an empty one.\n",
                      static_cast<ull>(n), path.c_str());
      changed = true;
    }
    uint32_t have = 0, want = 0;
    if (fsck_si_flags_expected(r, size, &have, &want)) {
      // The record's $FILE_NAME copies of the flags follow.
      for (const uint8_t* a = fsck_attr_next(r, size, nullptr); a; a = fsck_attr_next(r, size, a)) {
        const uint32_t t = fsck_attr_type(a);
        if (t == AT_STANDARD_INFORMATION) {
          FSCK_PUT(ntfs_standard_information, file_attributes, mut(a) + fsck_attr_value_ofs(a), want);
        } else if (t == AT_FILE_NAME && !fsck_fn_attr_corrupt(a)) {
          uint8_t* v = mut(a) + fsck_attr_value_ofs(a);
          const uint32_t mask = FILE_ATTR_REPARSE_POINT | FILE_ATTR_SPARSE_FILE | FILE_ATTR_COMPRESSED | FILE_ATTR_ENCRYPTED;
          const uint32_t was = FSCK_GET(ntfs_file_name_attr, file_attributes, v);
          FSCK_PUT(ntfs_file_name_attr, file_attributes, v, (was & ~mask) | (want & mask));
          // Without the flag the field holds no tag.
          if ((was & FILE_ATTR_REPARSE_POINT) && !(want & FILE_ATTR_REPARSE_POINT))
            FSCK_PUT(ntfs_file_name_attr, reparse_tag, v, static_cast<uint32_t>(0));
        }
      }
      fsck_out_printf("Record 0x%llx \"%s\": file attributes 0x%x set to 0x%x.\n", static_cast<ull>(n), path.c_str(),
                      have, want);
      changed = true;
    }
    return changed ? verdict::write : verdict::leave;
  });
}

int fsck_repair_value_offsets(fsck_volume* vol, uint64_t* count) {
  return repair_each(vol, count, &vol->empty_value_list, any, true, [vol](uint64_t n, uint8_t* r, size_t size) {
    bool changed = false;
    for (const uint8_t* a = fsck_attr_next(r, size, nullptr); a; a = fsck_attr_next(r, size, a)) {
      const uint32_t at = fsck_value_home(a);
      if (at == 0) continue;
      if (fsck_attr_value_len(a) != 0)
        fsck_out_printf("Record 0x%llx \"%s\": attribute 0x%x: its value offset %u set to %u.\n", static_cast<ull>(n),
                        fsck_record_path(vol, n).c_str(), fsck_attr_type(a), fsck_attr_value_ofs(a), at);
      FSCK_PUT(ntfs_attr_record, resident.value_offset, mut(a), static_cast<uint16_t>(at));
      changed = true;
    }
    return changed ? verdict::write : verdict::leave;
  });
}

int fsck_repair_instances(fsck_volume* vol, uint64_t* count) {
  auto in_use = [vol](uint64_t n) {
    return table_state(vol, n, FSCK_REC_SOUND | FSCK_REC_IN_USE, FSCK_REC_SOUND | FSCK_REC_IN_USE);
  };
  return repair_each(vol, count, kEveryRecord, in_use, true, [](uint64_t, uint8_t* r, size_t rs) {
    if (!fsck_attr_next(r, rs, nullptr)) return verdict::leave;
    uint32_t highest = 0;
    bool listed = fsck_rec_base_ref(r) != 0;  // an extension: its instances are in a list
    for (const uint8_t* a = fsck_attr_next(r, rs, nullptr); a; a = fsck_attr_next(r, rs, a)) {
      if (fsck_attr_instance(a) > highest) highest = fsck_attr_instance(a);
      if (fsck_attr_type(a) == AT_ATTRIBUTE_LIST) listed = true;
    }
    bool changed = false;
    uint32_t next = fsck_rec_next_instance(r);
    if (highest >= next) {
      next = highest + 1;
      changed = true;
    }
    // Two attributes with one instance: the later one takes a new number,
    // unless an attribute list names the instances (it would then point
    // at the wrong attribute).
    if (!listed) {
      for (const uint8_t* a = fsck_attr_next(r, rs, nullptr); a; a = fsck_attr_next(r, rs, a)) {
        for (const uint8_t* b = fsck_attr_next(r, rs, a); b; b = fsck_attr_next(r, rs, b)) {
          if (fsck_attr_instance(b) != fsck_attr_instance(a) || next > 0xFFFF) continue;
          FSCK_PUT(ntfs_attr_record, instance, mut(b), static_cast<uint16_t>(next++));
          changed = true;
        }
      }
    }
    if (!changed || next > 0xFFFF) return verdict::leave;
    FSCK_PUT(ntfs_mft_record, next_attr_instance, r, static_cast<uint16_t>(next));
    return verdict::write;
  });
}

int fsck_repair_orphan_exts(fsck_volume* vol, uint64_t* count) {
  auto orphan = [vol](uint64_t n) {
    if (!table_state(vol, n, FSCK_REC_SOUND | FSCK_REC_IN_USE | FSCK_REC_EXTENSION | FSCK_REC_CORRUPT,
                     FSCK_REC_SOUND | FSCK_REC_IN_USE | FSCK_REC_EXTENSION))
      return false;
    const fsck_record& x = vol->records[n];
    uint64_t b = ntfs_mref_record(x.base_ref);
    if (b >= vol->record_count) return true;
    const fsck_record& base = vol->records[b];
    if (base.flags & FSCK_REC_CORRUPT) return false;
    bool good = table_state(vol, b, FSCK_REC_SOUND | FSCK_REC_IN_USE | FSCK_REC_EXTENSION,
                            FSCK_REC_SOUND | FSCK_REC_IN_USE) &&
                (ntfs_mref_seq(x.base_ref) == 0 || ntfs_mref_seq(x.base_ref) == base.sequence);
    if (!good) return true;
    for (uint64_t u : vol->unlisted_ext_list) {
      if (u == n) return true;
    }
    return false;
  };
  return repair_each(vol, count, kEveryRecord, orphan, true, [](uint64_t, uint8_t* r, size_t) {
    free_in_image(r);
    return verdict::write;
  });
}

int fsck_repair_mftmirr(fsck_volume* vol) {
  if (fsck_mftmirr_sync(vol) != 0) return -1;
  fsck_out_printf("** Copied $MFT records 0-%d to $MFTMirr.\n", vol->mirror_records - 1);
  return 0;
}
