// The consistency check: one pass over $MFT builds the record, name and
// directory tables and the cluster map; then the directory indexes, the name
// graph, $Bitmap, $MFTMirr and the $ObjId/$Reparse indexes are checked against
// them.  Every problem prints one line and raises a counter; the counters and
// lists are the work lists of the repairs.

#include <sys/mman.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <utility>

#include "fsck/fsck_check.h"
#include "fsck/fsck_recedit.h"
#include "ntfs/layout/ntfs_attr_list.h"
#include "ntfs/layout/ntfs_attrdef.h"
#include "ntfs/layout/ntfs_collate.h"
#include "ntfs/layout/ntfs_mapping_pairs.h"
#include "platform/errno/qerrno.h"

namespace {

constexpr int kCap = 20;  // lines per message kind without -v
// LZNT1 is the one compression method: other method bits are unknown ones.
constexpr uint16_t kKnownAttrFlags = ATTR_IS_COMPRESSED | ATTR_IS_ENCRYPTED | ATTR_IS_SPARSE;
const char16_t kI30[] = u"$I30";
// Clusters in a compression unit of compressed data (the one unit in use).
constexpr int64_t kCompressionUnit = 16;

// Empties the record scan's lists kept with the volume (pending_exts,
// list_refs): each check starts from none.
void scratch_free(fsck_volume* vol) {
  std::vector<fsck_pending_ext>().swap(vol->pending_exts);
  std::vector<std::pair<uint64_t, uint64_t>>().swap(vol->list_refs);
}

using ull = unsigned long long;

void push_once(fsck_reclist& l, uint64_t n) {
  if (l.empty() || l.back() != n) l.push_back(n);
}

bool bit(const uint8_t* map, uint64_t i) { return map[i >> 3] & (1u << (i & 7)); }

// Notes clusters (the bits of map byte at, as cluster_map) claimed again.
void clusters_twice(fsck_volume* vol, int64_t at, uint8_t bits) {
  if (vol->cluster_twice.empty()) vol->cluster_twice.assign(vol->cluster_map.size(), 0);
  vol->cluster_twice[static_cast<size_t>(at)] |= bits;
}

void clusters_mark(fsck_volume* vol, const fsck_runlist* rl, bool crosslink, uint64_t n) {
  uint8_t* map = vol->cluster_map.data();
  for (int32_t i = 0; i < rl->count; i++) {
    const fsck_run& r = rl->runs[i];
    if (r.lcn < 0 || r.length <= 0) continue;
    int64_t c = r.lcn, end;
    if (__builtin_add_overflow(r.lcn, r.length, &end)) end = INT64_MAX;
    if (vol->device_end_cluster > 0 && end > vol->device_end_cluster && c < vol->total_clusters)
      push_once(vol->beyond_end_list, n);
    while (c < end) {
      if (c >= vol->total_clusters) {
        vol->clusters_bad++;
        break;
      }
      // Whole bytes at once where the range allows.
      if ((c & 7) == 0 && end - c >= 8 && vol->total_clusters - c >= 8) {
        uint8_t& b = map[c >> 3];
        if (b) {
          vol->clusters_bad += static_cast<uint64_t>(__builtin_popcount(b));
          clusters_twice(vol, c >> 3, b);
          if (crosslink) push_once(vol->crosslink_list, n);
        }
        b = 0xFF;
        c += 8;
        continue;
      }
      uint8_t m = static_cast<uint8_t>(1u << (c & 7));
      if (map[c >> 3] & m) {
        vol->clusters_bad++;
        clusters_twice(vol, c >> 3, m);
        if (crosslink) push_once(vol->crosslink_list, n);
      } else {
        map[c >> 3] |= m;
      }
      c++;
    }
  }
}

// Whether a read of len bytes at offset through rl lies whole on the device
// (every piece, rounded out to sectors, before the device's end), as
// fsck_rl_rw maps it: such a read fails only on an error of the device
// itself.  Where it may not, the check reads as it always did, so that what
// a failed read says stays the same.
bool rl_on_device(const fsck_volume* vol, const fsck_runlist* rl, int64_t offset, uint64_t len) {
  const int64_t cs = vol->cluster_size;
  const uint64_t ss = vol->sector_size ? vol->sector_size : 1;
  if (offset < 0 || cs == 0 || vol->dev_size <= 0) return false;
  while (len > 0) {
    const int64_t vcn = offset / cs;
    const fsck_run* r = nullptr;
    for (int32_t i = 0; i < rl->count && r == nullptr; i++)
      if (vcn >= rl->runs[i].vcn && vcn - rl->runs[i].vcn < rl->runs[i].length) r = &rl->runs[i];
    if (r == nullptr) return false;
    int64_t room;
    if (__builtin_mul_overflow(r->vcn + r->length, cs, &room)) room = INT64_MAX;
    room -= offset;
    const uint64_t piece = room > 0 && static_cast<uint64_t>(room) < len ? static_cast<uint64_t>(room) : len;
    if (r->lcn >= 0) {
      int64_t pos;
      uint64_t end;
      if (__builtin_mul_overflow(vcn - r->vcn + r->lcn, cs, &pos) || __builtin_add_overflow(pos, offset % cs, &pos) ||
          __builtin_add_overflow(pos, vol->part_offset, &pos) ||
          __builtin_add_overflow(static_cast<uint64_t>(pos), piece + ss - 1, &end) ||
          end / ss * ss > static_cast<uint64_t>(vol->dev_size))
        return false;
    }
    offset += static_cast<int64_t>(piece);
    len -= piece;
  }
  return true;
}

int attr_list_collect(fsck_volume* vol, uint64_t base, const uint8_t* a) {
  std::vector<uint8_t> v;
  fsck_runlist rl;
  int rc = 0;
  if (fsck_attr_nonres(a)) {
    if (fsck_attr_data_size(a) > 67108864 || fsck_rl_decode(a, &rl) != 0) rc = -1;
  }
  if (rc == 0 && fsck_attr_value_read(vol, a, &rl, &v) != 0) rc = -1;
  fsck_rl_free(&rl);
  if (rc) return -1;
  size_t off = 0;
  while (v.size() - off >= 26) {
    const uint8_t* e = v.data() + off;
    uint16_t el = FSCK_GET(ntfs_attr_list_entry, length, e);
    if (el < 26 || el > v.size() - off) break;
    uint64_t ref = FSCK_GET(ntfs_attr_list_entry, mft_reference, e);
    if (ntfs_mref_record(ref) != base) vol->list_refs.emplace_back(base, ref);
    off += el;
  }
  return 0;
}

int dir_slot_for(fsck_volume* vol, uint64_t base) {
  fsck_record& r = vol->records[base];
  if (r.dir_slot < 0) {
    vol->dirs.emplace_back();
    r.dir_slot = static_cast<int32_t>(vol->dirs.size() - 1);
  }
  return r.dir_slot;
}

void add_name(fsck_volume* vol, uint64_t base, uint64_t holder, const uint8_t* val) {
  fsck_name& s = vol->names.emplace_back();
  s.parent_ref = FSCK_GET(ntfs_file_name_attr, parent_directory, val);
  s.name_length = fsck_fn_name_len(val);
  s.name_space = fsck_fn_name_space(val);
  s.holder = holder;
  s.base = base;
  memcpy(s.value, val, sizeof s.value);
  s.chars = static_cast<uint32_t>(vol->name_pool.size());
  // UTF-16 little-endian as on disk: the host's order (ntfs_endian.h).
  vol->name_pool.resize(s.chars + s.name_length);
  memcpy(vol->name_pool.data() + s.chars, fsck_fn_name(val), 2u * s.name_length);
}

// Attributes a file can lose without losing its data or its names: the
// security descriptor (the file falls back to its $Secure entry or the
// default), the object id (its $O entry then goes as stale), extended
// attribute information, the property set and the logged utility stream.
bool optional_attr(uint32_t t) {
  return t == AT_SECURITY_DESCRIPTOR || t == AT_OBJECT_ID || t == AT_EA_INFORMATION || t == 0xF0 ||
         t == AT_LOGGED_UTILITY_STREAM;
}

// A resident, unnamed attribute whose value is a $FILE_NAME value: longer
// than any object id, exactly as long as its name needs.
bool holds_file_name(const uint8_t* a) {
  if (fsck_attr_nonres(a) || fsck_attr_name_len(a) != 0) return false;
  const uint32_t vo = fsck_attr_value_ofs(a), vl = fsck_attr_value_len(a);
  if (vo < 24 || vl < 66 || static_cast<uint64_t>(vo) + vl > fsck_attr_len(a)) return false;
  const uint8_t nl = fsck_fn_name_len(a + vo);
  return nl != 0 && vl == 66u + 2u * nl;
}

// A reparse point's value starts with its tag, the length of its data and a
// reserved word (8 bytes); a tag without the Microsoft bit has a 16-byte GUID
// next.  True when the value is shorter than that header, or than the header
// and the data length it gives.  A non-resident value's first bytes are read
// from its first cluster (a value that is compressed, or whose first cluster
// cannot be read, is judged by its size alone); a resident one whose value does
// not lie inside the attribute is left to the value checks.
bool reparse_cut_short(fsck_volume* vol, const uint8_t* a) {
  constexpr uint32_t kHeader = 8, kGuid = 16;
  uint8_t head[kHeader];
  uint64_t vl;
  if (fsck_attr_nonres(a)) {
    const int64_t ds = fsck_attr_data_size(a);
    if (fsck_attr_lowest_vcn(a) != 0 || ds < 0) return false;
    if (ds < kHeader) return true;
    if (fsck_attr_flags(a) & (ATTR_IS_COMPRESSED | ATTR_IS_ENCRYPTED)) return false;
    fsck_runlist rl;
    const bool read = fsck_rl_decode(a, &rl) == 0 && fsck_rl_rw(vol, &rl, 0, head, sizeof head, 0) == 0;
    fsck_rl_free(&rl);
    if (!read) return false;
    vl = static_cast<uint64_t>(ds);
  } else {
    const uint32_t vo = fsck_attr_value_ofs(a);
    vl = fsck_attr_value_len(a);
    if (vo + vl > fsck_attr_len(a)) return false;
    if (vl < kHeader) return true;
    memcpy(head, a + vo, sizeof head);
  }
  const uint32_t header = (ntfs_get_le32(head) & 0x80000000u) ? kHeader : kHeader + kGuid;
  return vl < header + ntfs_get_le16(head + 4);
}

// The standard information's value as its attribute holds it: 72 bytes
// (48 on volumes of old versions); 0 when the attribute has no room for one.
uint32_t si_room(const uint8_t* a) {
  const uint32_t vo = fsck_attr_value_ofs(a), len = fsck_attr_len(a);
  if (vo < fsck_attr_header_end(a) || vo >= len) return 0;
  const uint32_t room = len - vo;
  return room >= 72 ? 72 : room >= 48 ? 48 : 0;
}

// The VCN after the last run a non-resident attribute's mapping pairs map
// (from its lowest VCN, or from `from` when given), where they decode to
// their terminator inside the attribute and every run lies on the volume;
// -1 otherwise.
int64_t runs_end(const fsck_volume* vol, const uint8_t* a, int64_t from = -1) {
  const uint32_t len = fsck_attr_len(a), pos = fsck_attr_mp_ofs(a);
  const int64_t lowest = from >= 0 ? from : fsck_attr_lowest_vcn(a);
  if (!fsck_attr_nonres(a) || pos >= len || lowest < 0) return -1;
  ntfs_mp_cursor c;
  ntfs_mp_cursor_init(&c, a + pos, a + len, lowest);
  ntfs_mp_run run;
  int err;
  while ((err = ntfs_mp_next_run(&c, &run)) == 0) {
    if (!run.hole && (run.lcn < 0 || run.length > vol->total_clusters || run.lcn > vol->total_clusters - run.length))
      return -1;
  }
  return err == Q_ENOENT ? c.vcn : -1;
}

// Whether a record holds an attribute list (its attributes may go on in
// extension records).
bool holds_attr_list(const uint8_t* rec, size_t rs) {
  for (const uint8_t* a = fsck_attr_next(rec, rs, nullptr); a; a = fsck_attr_next(rec, rs, a))
    if (fsck_attr_type(a) == AT_ATTRIBUTE_LIST) return true;
  return false;
}

// The name of the stream a non-resident $DATA belongs to, as its UTF-16
// units (none for the file's unnamed data); false when the name does not
// lie inside the attribute.
bool stream_name(const uint8_t* a, std::u16string* name) {
  const uint32_t nl = fsck_attr_name_len(a), no = fsck_attr_name_ofs(a);
  name->clear();
  if (nl == 0) return true;
  if (no < NTFS_ATTR_RESIDENT_HEADER_SIZE || no + 2u * nl > fsck_attr_len(a)) return false;
  for (uint32_t i = 0; i < nl; i++) name->push_back(static_cast<char16_t>(ntfs_get_le16(a + no + 2 * i)));
  return true;
}

// Whether attribute a is an extent of the $DATA stream `name`.
bool of_stream(const uint8_t* a, const std::u16string& name) {
  std::u16string own;
  return fsck_attr_type(a) == AT_DATA && fsck_attr_nonres(a) && stream_name(a, &own) && own == name;
}

// The clusters a $DATA's allocation comes in: compressed data is mapped a
// whole compression unit at a time (its clusters, then a hole for what
// compression saved), so its runs and its allocation end at a unit's end;
// other data in single clusters.  0 for a compression unit the driver does
// not read.
int64_t allocation_step(const uint8_t* a) {
  if (!(fsck_attr_flags(a) & ATTR_COMPRESSION_MASK)) return 1;
  return FSCK_GET(ntfs_attr_record, nonres.compression_unit, a) == 4 ? 16 : 0;
}

// Whether a (a non-resident attribute of the record rec, of rs bytes) is its
// attribute's only extent, the record a base record without an attribute
// list, whose lowest VCN alone strays: read from VCN 0, its runs end at its
// highest VCN, where its allocation ends.
bool lowest_vcn_strays(const fsck_volume* vol, const uint8_t* rec, size_t rs, const uint8_t* a) {
  const int64_t cs = vol->cluster_size, highest = fsck_attr_highest_vcn(a);
  if (rec == nullptr || !fsck_attr_nonres(a) || fsck_attr_lowest_vcn(a) == 0 || fsck_rec_base_ref(rec) != 0 ||
      holds_attr_list(rec, rs) || cs <= 0 || highest < 0 || highest >= INT64_MAX / cs - 1 ||
      fsck_attr_alloc_size(a) != (highest + 1) * cs)
    return false;
  std::vector<uint8_t> from_zero(a, a + fsck_attr_len(a));
  FSCK_PUT(ntfs_attr_record, nonres.lowest_vcn, from_zero.data(), uint64_t{0});
  return runs_end(vol, from_zero.data()) == highest + 1;
}

// The VCNs the extents of one $DATA stream of a file start at, as the
// attribute list of its base record (base, rs bytes) names them, and the
// sizes its first extent (in the base record) gives; false when the list
// does not read or the base record holds no first extent.
struct data_extents {
  std::vector<int64_t> lowest;
  int64_t alloc = -1, data = -1, init = -1;
  // The list's entry for the extent from the highest VCN: its record
  // (reference) and instance.
  uint64_t last_ref = 0;
  uint16_t last_instance = 0;
  // Every entry of the stream: its lowest VCN, record and instance.
  struct entry {
    int64_t lowest;
    uint64_t ref;
    uint16_t instance;
  };
  std::vector<entry> entries;
};
bool listed_data_extents(fsck_volume* vol, const uint8_t* base, size_t rs, const std::u16string& name,
                         data_extents* out) {
  const uint8_t* list = nullptr;
  for (const uint8_t* a = fsck_attr_next(base, rs, nullptr); a; a = fsck_attr_next(base, rs, a)) {
    if (fsck_attr_type(a) == AT_ATTRIBUTE_LIST) list = a;
    if (of_stream(a, name) && fsck_attr_lowest_vcn(a) == 0) {
      out->alloc = fsck_attr_alloc_size(a);
      out->data = fsck_attr_data_size(a);
      out->init = fsck_attr_init_size(a);
    }
  }
  if (list == nullptr || out->alloc < 0) return false;
  std::vector<uint8_t> v;
  fsck_runlist rl;
  const bool read =
      (!fsck_attr_nonres(list) || (fsck_attr_data_size(list) <= 67108864 && fsck_rl_decode(list, &rl) == 0)) &&
      fsck_attr_value_read(vol, list, &rl, &v) == 0;
  fsck_rl_free(&rl);
  if (!read) return false;
  for (size_t off = 0; v.size() - off >= 26;) {
    const uint8_t* e = v.data() + off;
    const uint16_t el = FSCK_GET(ntfs_attr_list_entry, length, e);
    if (el < 26 || el > v.size() - off) return false;
    const uint32_t nl = FSCK_GET(ntfs_attr_list_entry, name_length, e), no = FSCK_GET(ntfs_attr_list_entry, name_offset, e);
    bool named = FSCK_GET(ntfs_attr_list_entry, type, e) == AT_DATA && nl == name.size() &&
                 (nl == 0 || (no >= 26 && no + 2u * nl <= el));
    for (uint32_t i = 0; named && i < nl; i++) named = ntfs_get_le16(e + no + 2 * i) == name[i];
    if (named) {
      const int64_t lowest = static_cast<int64_t>(FSCK_GET(ntfs_attr_list_entry, lowest_vcn, e));
      if (out->lowest.empty() || lowest > *std::max_element(out->lowest.begin(), out->lowest.end())) {
        out->last_ref = FSCK_GET(ntfs_attr_list_entry, mft_reference, e);
        out->last_instance = FSCK_GET(ntfs_attr_list_entry, instance, e);
      }
      out->lowest.push_back(lowest);
      out->entries.push_back({lowest, FSCK_GET(ntfs_attr_list_entry, mft_reference, e),
                              FSCK_GET(ntfs_attr_list_entry, instance, e)});
    }
    off += el;
  }
  return true;
}

// The attribute of record image rec (rs bytes) that is the extent of the
// $DATA stream `name` with this instance, or nullptr.
const uint8_t* stream_extent(const uint8_t* rec, size_t rs, const std::u16string& name, uint16_t instance) {
  for (const uint8_t* e = fsck_attr_next(rec, rs, nullptr); e; e = fsck_attr_next(rec, rs, e))
    if (of_stream(e, name) && fsck_attr_instance(e) == instance) return e;
  return nullptr;
}

// The base record of record rec: rec itself, or its base read into *image
// (*size then the volume's record size); nullptr when the base does not
// read or is itself an extension.
const uint8_t* base_record(fsck_volume* vol, const uint8_t* rec, std::vector<uint8_t>* image, size_t* size) {
  if (fsck_rec_base_ref(rec) == 0) return rec;
  const uint64_t b = ntfs_mref_record(fsck_rec_base_ref(rec));
  image->resize(vol->record_size);
  if (b >= vol->record_count || fsck_mft_read_record(vol, b, image->data(), 0) != 0 ||
      fsck_rec_base_ref(image->data()) != 0)
    return nullptr;
  *size = vol->record_size;
  return image->data();
}

// The lowest VCN of a later extent of a $DATA stream an attribute list
// spreads over records (rec, the record that holds a, of rs bytes), where
// a's own field strays and the neighbours prove another: the list's entry
// for the extent (its record and instance) gives it, the extent before it
// ends its runs there (at its own highest VCN), and a's runs, decoded from
// there, end at a's highest VCN.  -1 when nothing proves one, or the field
// is the proven one.  The record's number is the one its header gives.
int64_t proven_lowest(fsck_volume* vol, const uint8_t* rec, size_t rs, const uint8_t* a) {
  std::u16string name;
  if (rec == nullptr || fsck_attr_type(a) != AT_DATA || !fsck_attr_nonres(a) || !stream_name(a, &name) ||
      rs < sizeof(ntfs_mft_record) || fsck_rec_usa_ofs(rec) < offsetof(ntfs_mft_record, mft_record_number) + 4)
    return -1;
  const uint64_t n = FSCK_GET(ntfs_mft_record, mft_record_number, rec);
  if (fsck_rec_base_ref(rec) == 0 && !holds_attr_list(rec, rs)) return -1;
  std::vector<uint8_t> base_image;
  size_t bs = rs;
  const uint8_t* base = base_record(vol, rec, &base_image, &bs);
  if (base == nullptr) return -1;
  data_extents x;
  if (!listed_data_extents(vol, base, bs, name, &x)) return -1;
  const data_extents::entry* own = nullptr;
  const data_extents::entry* before = nullptr;
  for (const data_extents::entry& e : x.entries)
    if (ntfs_mref_record(e.ref) == n && e.instance == fsck_attr_instance(a)) own = &e;
  if (own == nullptr || own->lowest <= 0 || own->lowest == fsck_attr_lowest_vcn(a)) return -1;
  for (const data_extents::entry& e : x.entries)
    if (e.lowest < own->lowest && (before == nullptr || e.lowest > before->lowest)) before = &e;
  if (before == nullptr || runs_end(vol, a, own->lowest) != fsck_attr_highest_vcn(a) + 1) return -1;
  // The extent before, as its record holds it.
  const uint64_t pn = ntfs_mref_record(before->ref);
  std::vector<uint8_t> prev_image;
  const uint8_t* prev_rec = nullptr;
  size_t ps = vol->record_size;
  if (pn == n) {
    prev_rec = rec;
    ps = rs;
  } else {
    prev_image.resize(vol->record_size);
    if (pn >= vol->record_count || fsck_mft_read_record(vol, pn, prev_image.data(), 0) != 0) return -1;
    prev_rec = prev_image.data();
  }
  const uint8_t* prev = stream_extent(prev_rec, ps, name, before->instance);
  if (prev == nullptr || fsck_attr_lowest_vcn(prev) != before->lowest) return -1;
  const int64_t prev_end = runs_end(vol, prev);
  return prev_end == own->lowest && fsck_attr_highest_vcn(prev) == prev_end - 1 ? own->lowest : -1;
}

// The highest VCN a non-resident $DATA extent's (or reparse point's, or
// bitmap's: $MFT's own, or an index's) runs prove, or -1 when they prove
// none.  The runs must decode to their end on the volume, map
// something and end where one other field says the extent ends: the
// allocation of an extent from VCN 0 that ends there; in a file whose data
// an attribute list spreads over records (rec, the record that holds a, of
// rs bytes, tells), the lowest VCN of the stream's extent the list names
// next, or, for the last extent, the allocation the first one gives.  The
// data and initialized sizes lie inside the allocation.  Any stream, named
// or not; sparse data maps its holes as runs, so its allocation is where
// its runs end too; compressed data's runs end at a compression unit's end.
int64_t proven_highest(fsck_volume* vol, const uint8_t* rec, size_t rs, const uint8_t* a) {
  const int64_t cs = vol->cluster_size, lowest = fsck_attr_lowest_vcn(a), end = runs_end(vol, a);
  const int64_t step = allocation_step(a);
  std::u16string name;
  const uint32_t t = fsck_attr_type(a);
  if ((t != AT_DATA && t != AT_REPARSE_POINT && t != AT_BITMAP) || !stream_name(a, &name) || step == 0 || cs <= 0 ||
      end <= lowest || end % step != 0 || end > INT64_MAX / cs)
    return -1;
  // Runs that end at the highest VCN need no other field.
  if (fsck_attr_highest_vcn(a) == end - 1) return end - 1;
  const auto sizes_inside = [end, cs](int64_t alloc, int64_t data, int64_t init) {
    return alloc == end * cs && data >= 0 && data <= alloc && init >= 0 && init <= data;
  };
  // A reparse point's value, and a bitmap, is one extent from VCN 0: its
  // allocation alone tells where its runs end.
  const bool listed =
      t == AT_DATA && rec != nullptr && (fsck_rec_base_ref(rec) != 0 || holds_attr_list(rec, rs));
  if (!listed)
    return lowest == 0 && sizes_inside(fsck_attr_alloc_size(a), fsck_attr_data_size(a), fsck_attr_init_size(a))
               ? end - 1
               : -1;
  std::vector<uint8_t> base_image;
  const uint8_t* base = base_record(vol, rec, &base_image, &rs);
  if (base == nullptr) return -1;
  data_extents x;
  if (!listed_data_extents(vol, base, rs, name, &x)) return -1;
  bool last = true;
  for (int64_t l : x.lowest) {
    if (l == end) return end - 1;
    if (l > lowest) last = false;
  }
  return last && sizes_inside(x.alloc, x.data, x.init) ? end - 1 : -1;
}

// The bytes a non-resident $DATA from VCN 0 allocates, judged by its runs
// where they end at its highest VCN: in a record that holds no attribute
// list the runs are all the attribute has; where an attribute list spreads
// the data over records (a then the first extent, in the base record), the
// last extent the list names ends its runs at its own highest VCN.  Only
// the allocated size then may stray.  The data and initialized sizes lie
// inside the runs.  Any stream; compressed data's runs must end at a
// compression unit's end (proven_highest).  A bitmap ($MFT's own, or an
// index's) likewise, in a record that holds no attribute list.  -1 when the
// runs are not proven so.  (A directory's index attribute that does not
// read is laid out again whole: fsck_index_attr_fault.)
int64_t runs_allocation(fsck_volume* vol, const uint8_t* rec, size_t rs, const uint8_t* a) {
  const int64_t cs = vol->cluster_size, step = allocation_step(a);
  int64_t end = runs_end(vol, a);
  std::u16string name;
  const bool bitmap = fsck_attr_type(a) == AT_BITMAP && rec != nullptr && !holds_attr_list(rec, rs);
  if ((fsck_attr_type(a) != AT_DATA && !bitmap) || !stream_name(a, &name) || fsck_attr_lowest_vcn(a) != 0 ||
      step == 0 || cs <= 0 || end <= 0 || rec == nullptr || fsck_rec_base_ref(rec) != 0 ||
      fsck_attr_highest_vcn(a) != end - 1)
    return -1;
  data_extents x;
  if (holds_attr_list(rec, rs)) {
    // The last extent, in the record the list names for it (the base
    // record itself holds the first).
    if (!listed_data_extents(vol, rec, rs, name, &x) || x.lowest.empty()) return -1;
    const int64_t last = *std::max_element(x.lowest.begin(), x.lowest.end());
    if (last > 0) {
      const uint64_t n = ntfs_mref_record(x.last_ref);
      std::vector<uint8_t> ext(vol->record_size);
      if (n >= vol->record_count || fsck_mft_read_record(vol, n, ext.data(), 0) != 0 ||
          fsck_rec_base_ref(ext.data()) == 0 || !(fsck_rec_flags(ext.data()) & MFT_RECORD_IN_USE))
        return -1;
      end = -1;
      for (const uint8_t* e = fsck_attr_next(ext.data(), ext.size(), nullptr); e;
           e = fsck_attr_next(ext.data(), ext.size(), e)) {
        if (!of_stream(e, name) || fsck_attr_instance(e) != x.last_instance || fsck_attr_lowest_vcn(e) != last)
          continue;
        const int64_t e_end = runs_end(vol, e);
        if (e_end > last && fsck_attr_highest_vcn(e) == e_end - 1) end = e_end;
      }
      if (end <= 0) return -1;
    }
  }
  if (end % step != 0 || end > INT64_MAX / cs) return -1;
  const int64_t bytes = end * cs, data = fsck_attr_data_size(a), init = fsck_attr_init_size(a);
  return data >= 0 && data <= bytes && init >= 0 && init <= data ? bytes : -1;
}

// Whether a non-resident reparse point's value cannot be read whole from
// its runs: its pairs break or end short of its highest VCN, a run leaves
// the volume, a hole lies in it (a reparse point is never sparse), or its
// data size reaches past the clusters its runs map.  No reader can follow
// such a link; the file is whole without it.  A value spread over records,
// or a compressed or encrypted one, is left to the other checks, and so are
// its sizes where the runs hold the value (they are mended from the runs).
// A highest VCN that alone strays from where the runs and the allocation
// end is set from the runs (proven_highest): the value is judged as the
// mend leaves it.
bool reparse_runs_unreadable(fsck_volume* vol, const uint8_t* a) {
  if (fsck_attr_lowest_vcn(a) != 0 || (fsck_attr_flags(a) & (ATTR_COMPRESSION_MASK | ATTR_IS_ENCRYPTED))) return false;
  std::vector<uint8_t> mended;
  const int64_t proven = proven_highest(vol, nullptr, 0, a);
  if (proven >= 0 && proven != fsck_attr_highest_vcn(a)) {
    mended.assign(a, a + fsck_attr_len(a));
    FSCK_PUT(ntfs_attr_record, nonres.highest_vcn, mended.data(), static_cast<uint64_t>(proven));
    a = mended.data();
  }
  const int64_t ds = fsck_attr_data_size(a);
  fsck_runlist rl;
  bool unreadable = fsck_rl_decode(a, &rl) != 0 || fsck_rl_leaves_volume(vol, &rl);
  int64_t end = 0;
  for (int32_t i = 0; !unreadable && i < rl.count; i++) {
    if (rl.runs[i].lcn < 0) unreadable = true;
    end = rl.runs[i].vcn + rl.runs[i].length;
  }
  fsck_rl_free(&rl);
  if (unreadable) return true;
  if (end != 0 && end - 1 != fsck_attr_highest_vcn(a)) return true;
  if (ds <= 0) return false;
  const int64_t cs = vol->cluster_size;
  return cs <= 0 || end < ds / cs + (ds % cs != 0 ? 1 : 0);
}

// The length of an index root's node as its entries give it (up to and
// with the END entry), or 0 when they do not reach one inside the value.
uint32_t root_walked_len(const uint8_t* a) {
  const uint32_t vo = fsck_attr_value_ofs(a), vl = fsck_attr_value_len(a);
  if (fsck_attr_nonres(a) || vl < 32 || vo < fsck_attr_header_end(a) || static_cast<uint64_t>(vo) + vl > fsck_attr_len(a))
    return 0;
  const uint8_t* v = a + vo;
  // The node's header with the index length the value leaves room for.
  std::vector<uint8_t> node(v + 16, v + vl);
  ntfs_put_le32(node.data() + 4, vl - 16);
  const bool view = ntfs_get_le32(v) != AT_FILE_NAME;
  for (const uint8_t* e = fsck_ie_next(node.data(), node.size(), nullptr, view); e;
       e = fsck_ie_next(node.data(), node.size(), e, view)) {
    if (fsck_ie_flags(e) & INDEX_ENTRY_END) return static_cast<uint32_t>(e - node.data()) + fsck_ie_len(e);
  }
  return 0;
}

// The bytes a single-extent non-resident attribute's runs cover (its highest
// VCN plus one, in clusters), or -1 when it is not the whole attribute.
int64_t runs_extent(const fsck_volume* vol, const uint8_t* a) {
  const int64_t last = static_cast<int64_t>(FSCK_GET(ntfs_attr_record, nonres.highest_vcn, a));
  if (fsck_attr_lowest_vcn(a) != 0 || last < -1 || vol->cluster_size == 0 || last >= (INT64_MAX / vol->cluster_size) - 1)
    return -1;
  return (last + 1) * static_cast<int64_t>(vol->cluster_size);
}

// The value length an index root's node gives (its 16-byte header and the
// node's allocated size), where the node's index length agrees and the
// attribute holds that much; 0 otherwise.
uint32_t root_node_value_len(const uint8_t* a) {
  const uint32_t vo = fsck_attr_value_ofs(a), len = fsck_attr_len(a);
  if (fsck_attr_nonres(a) || vo < fsck_attr_header_end(a) || static_cast<uint64_t>(vo) + 32 > len) return 0;
  const uint8_t* v = a + vo;
  const uint32_t il = ntfs_get_le32(v + 20), al = ntfs_get_le32(v + 24);
  if (il != al || al < 16 || 16ull + al > len - vo) return 0;
  return 16 + al;
}

// Types whose attributes are never compressed, encrypted or sparse: the
// driver refuses an index's bitmap or allocation that claims to be, and a
// directory whose $FILE_NAME does lists nothing.
bool never_flagged(uint32_t t) {
  return t == AT_STANDARD_INFORMATION || t == AT_BITMAP || t == AT_FILE_NAME || t == AT_INDEX_ALLOCATION;
}

// Where an attribute's name lies when only its name offset is damaged: at
// the end of its header, before its value or mapping pairs, with no zero
// unit in it; 0 when it does not lie there.
uint32_t name_at_header_end(const uint8_t* a) {
  const uint32_t nl = fsck_attr_name_len(a), len = fsck_attr_len(a);
  const bool nonres = fsck_attr_nonres(a);
  if (nl == 0) return 0;
  const uint32_t at = nonres ? ntfs_attr_nonres_header_size(fsck_attr_flags(a)) : NTFS_ATTR_RESIDENT_HEADER_SIZE;
  const uint32_t end = at + 2u * nl;
  if (end > len || end > (nonres ? fsck_attr_mp_ofs(a) : fsck_attr_value_ofs(a))) return 0;
  for (uint32_t i = 0; i < nl; i++)
    if (ntfs_get_le16(a + at + 2 * i) == 0) return 0;
  return at;
}

// Whether $AttrDef lists type t.  memo, when given, keeps the answer for
// each type code 0x10 to 0xFF0 (an entry per code / 16: 0 not asked yet,
// 1 listed, 2 not) while the table stays as it is, as through one scan.
bool attrdef_lists(const fsck_volume* vol, uint32_t t, uint8_t* memo) {
  uint8_t* known = memo != nullptr && t % 16 == 0 && t < 0x1000 ? &memo[t / 16] : nullptr;
  if (known != nullptr && *known != 0) return *known == 1;
  const ntfs_attrdef_entry* def = nullptr;
  const bool listed = ntfs_attr_find_in_attrdef(reinterpret_cast<const ntfs_attrdef_entry*>(vol->attrdef.data()),
                                                vol->attrdef.size(), t, &def) == 0;
  if (known != nullptr) *known = listed ? 1 : 2;
  return listed;
}

const char* attr_form_fault(fsck_volume* vol, const uint8_t* a, fsck_form_remedy* remedy, uint8_t* attrdef_memo,
                            const uint8_t* rec = nullptr, size_t rs = 0) {
  const uint32_t t = fsck_attr_type(a), len = fsck_attr_len(a);
  *remedy = fsck_form_remedy::none;
  // These types are never named: a name length is damage to the header
  // alone where the value still starts past the unnamed header (the value
  // is judged as it stands).
  if (fsck_attr_name_len(a) != 0 && fsck_type_never_named(t) && !fsck_attr_nonres(a) &&
      fsck_attr_value_ofs(a) >= NTFS_ATTR_RESIDENT_HEADER_SIZE) {
    *remedy = fsck_form_remedy::clear_name;
    return "it has a name, which its type never has";
  }
  // An object id is 16 or 64 bytes; one that holds a whole $FILE_NAME value
  // (a name whose length gives the value's) is a name whose type byte was
  // damaged.
  if (t == AT_OBJECT_ID && holds_file_name(a)) {
    *remedy = fsck_form_remedy::retype_name;
    return "it holds a $FILE_NAME value, not an object id";
  }
  // A reparse point is its header and exactly the data length it gives; a
  // longer one that holds a whole $FILE_NAME value is a name too.
  if (t == AT_REPARSE_POINT && holds_file_name(a)) {
    const uint8_t* v = a + fsck_attr_value_ofs(a);
    const uint32_t header = (ntfs_get_le32(v) & 0x80000000u) ? 8 : 24;
    if (fsck_attr_value_len(a) != header + ntfs_get_le16(v + 4)) {
      *remedy = fsck_form_remedy::retype_name;
      return "it holds a $FILE_NAME value, not a reparse point";
    }
  }
  if (!attrdef_lists(vol, t, attrdef_memo)) {
    // No reader knows what it holds: the record is whole without it.
    *remedy = fsck_form_remedy::drop;
    return "its type is not in $AttrDef";
  }
  if (fsck_attr_flags(a) & ~kKnownAttrFlags) {
    *remedy = fsck_form_remedy::clear_flags;
    return "its flags have unknown bits";
  }
  // The standard information and an index's bitmap are never compressed,
  // encrypted or sparse.
  if (never_flagged(t) && fsck_attr_flags(a) != 0) {
    *remedy = fsck_form_remedy::clear_flags;
    return "it has flags, which its type never has";
  }
  // A standard information shorter than its smallest form, where the
  // attribute holds one whole: only its value length was damaged.
  if (t == AT_STANDARD_INFORMATION && !fsck_attr_nonres(a) && fsck_attr_value_len(a) < 48 && si_room(a) != 0) {
    *remedy = fsck_form_remedy::si_value_length;
    return "its value length is shorter than a standard information";
  }
  // An index root whose value length alone strays from what its node's
  // header gives, the node whole inside the attribute.
  if (t == AT_INDEX_ROOT && !fsck_attr_nonres(a) && root_node_value_len(a) != 0 &&
      fsck_attr_value_len(a) != root_node_value_len(a) &&
      (fsck_attr_value_len(a) < 32 || static_cast<uint64_t>(fsck_attr_value_ofs(a)) + fsck_attr_value_len(a) > len ||
       16ull + ntfs_get_le32(a + fsck_attr_value_ofs(a) + 20) > fsck_attr_value_len(a))) {
    *remedy = fsck_form_remedy::root_value_length;
    return "its value length is not the length its node gives";
  }
  // An index root's node: its index length and allocated size are one
  // (the node fills its value); where one of them strays and the entries
  // still reach their END entry inside the value, they give the length.
  if (t == AT_INDEX_ROOT && !fsck_attr_nonres(a) && fsck_attr_value_len(a) >= 32 &&
      static_cast<uint64_t>(fsck_attr_value_ofs(a)) + fsck_attr_value_len(a) <= len) {
    const uint8_t* v = a + fsck_attr_value_ofs(a);
    const uint32_t il = ntfs_get_le32(v + 20), al = ntfs_get_le32(v + 24);
    if ((il != al || 16ull + il > fsck_attr_value_len(a)) && root_walked_len(a) != 0) {
      *remedy = fsck_form_remedy::root_sizes;
      return "its node's index length and allocated size disagree";
    }
  }
  // The driver's own record rules: the form byte is 0 or 1, the standard
  // information and an index root are resident, a compressed or sparse
  // attribute has room for its compressed size.
  if (FSCK_GET(ntfs_attr_record, non_resident, a) > 1) return "its form is neither resident nor non-resident";
  const bool nonres = fsck_attr_nonres(a);
  // A standard information is rebuilt, resident, from the $FILE_NAME (the
  // clusters it claimed go back to the free ones unless another file holds
  // them).
  if (nonres && t == AT_STANDARD_INFORMATION) {
    *remedy = fsck_form_remedy::drop;
    return "it must be resident";
  }
  // A directory's index root: the names of its children give the index
  // back, in an empty root the repair makes.
  if (nonres && t == AT_INDEX_ROOT) {
    if (fsck_attr_name_is(a, kI30, 4)) *remedy = fsck_form_remedy::drop;
    return "it must be resident";
  }
  if (nonres && len < ntfs_attr_nonres_header_size(fsck_attr_flags(a))) return "its header is cut short";
  if (nonres && t == AT_REPARSE_POINT && reparse_runs_unreadable(vol, a)) {
    *remedy = fsck_form_remedy::drop;
    return "its value cannot be read whole from its runs";
  }
  if (nonres) {
    uint8_t cu = FSCK_GET(ntfs_attr_record, nonres.compression_unit, a);
    if (cu != 0 && cu != 4) {
      *remedy = fsck_form_remedy::compression_unit;
      return "its compression unit is not 0 or 4";
    }
    // The driver maps the runs of an attribute only where they end at its
    // highest VCN, and takes its allocation for the whole of them.  Where
    // the runs prove the allocation, the field that strays from them alone
    // was damaged (an allocated size below the data is said as such below).
    // An extent's lowest VCN that strays from where its list entry and the
    // extent before it say it starts: its runs decode from there to its
    // highest VCN.
    if (proven_lowest(vol, rec, rs, a) >= 0) {
      *remedy = fsck_form_remedy::lowest_vcn;
      return "its lowest VCN is not where its attribute list entry and the extent before it say it starts";
    }
    if (lowest_vcn_strays(vol, rec, rs, a)) {
      *remedy = fsck_form_remedy::lowest_vcn_zero;
      return "its lowest VCN is not 0, where its only extent starts and its runs map its allocation";
    }
    const int64_t highest = proven_highest(vol, rec, rs, a);
    if (highest >= 0 && fsck_attr_highest_vcn(a) != highest) {
      *remedy = fsck_form_remedy::highest_vcn;
      return fsck_attr_lowest_vcn(a) == 0 && fsck_attr_alloc_size(a) == (highest + 1) * vol->cluster_size
                 ? "its highest VCN is not the last VCN its runs map, where its allocation ends"
                 : "its highest VCN is not the last VCN its runs map, where the extent after it starts or its "
                   "allocation ends";
    }
    const int64_t proven = runs_allocation(vol, rec, rs, a);
    // The clusters the runs map hold the data: an allocated size below the
    // data size (or not whole clusters) is damage to that one field where
    // the runs' extent holds the data.
    const int64_t alloc = fsck_attr_alloc_size(a), extent = runs_extent(vol, a);
    if (fsck_attr_lowest_vcn(a) == 0 && !(fsck_attr_flags(a) & (ATTR_COMPRESSION_MASK | ATTR_IS_SPARSE)) &&
        fsck_attr_data_size(a) >= 0 && extent >= fsck_attr_data_size(a) &&
        (alloc < fsck_attr_data_size(a) || (vol->cluster_size != 0 && alloc % vol->cluster_size != 0))) {
      *remedy = fsck_form_remedy::allocated_size;
      return "its allocated size is below its data size or not whole clusters";
    }
    if (proven >= 0 && alloc != proven) {
      *remedy = fsck_form_remedy::allocated_size;
      return "its allocated size is not the clusters its runs map";
    }
    // A data size beyond the clusters allocated (and mapped) where the
    // initialized size lies inside them: the data size alone was damaged,
    // and the initialized size is the length every byte of the data reads.
    // The field is unsigned on disk: one with its top bit set is beyond too.
    if (fsck_attr_lowest_vcn(a) == 0 && !(fsck_attr_flags(a) & (ATTR_COMPRESSION_MASK | ATTR_IS_SPARSE)) &&
        alloc >= 0 && extent == alloc && (fsck_attr_data_size(a) > alloc || fsck_attr_data_size(a) < 0) &&
        fsck_attr_init_size(a) >= 0 &&
        fsck_attr_init_size(a) <= alloc) {
      *remedy = fsck_form_remedy::data_size;
      return "its data size is beyond its allocated size";
    }
    // Bytes past the initialized size read as zeros; an initialized size
    // past the data size (or negative) leaves readers no size to trust.
    if (fsck_attr_lowest_vcn(a) == 0 && fsck_attr_data_size(a) >= 0 &&
        (fsck_attr_init_size(a) < 0 || fsck_attr_init_size(a) > fsck_attr_data_size(a))) {
      *remedy = fsck_form_remedy::initialized_size;
      return "its initialized size is beyond its data size";
    }
    // Every block of an index is written: an allocation initialized short
    // of its data size reads as zeros from there, and readers refuse it.
    if (t == AT_INDEX_ALLOCATION && fsck_attr_lowest_vcn(a) == 0 && fsck_attr_data_size(a) >= 0 &&
        fsck_attr_init_size(a) < fsck_attr_data_size(a)) {
      *remedy = fsck_form_remedy::initialized_size;
      return "its initialized size is short of its data size";
    }
  }
  if (t == AT_REPARSE_POINT && reparse_cut_short(vol, a)) {
    // Only the value length was cut where the data the header gives fills
    // the attribute up to its padding: the link is what it was.
    if (!nonres && fsck_attr_value_ofs(a) >= fsck_attr_header_end(a) &&
        fsck_reparse_value_len(a, len) > fsck_attr_value_len(a)) {
      *remedy = fsck_form_remedy::reparse_value_length;
      return "its value length is short of the reparse data its header gives, which the attribute holds";
    }
    // No reader can follow it; the file is whole without it.
    *remedy = fsck_form_remedy::drop;
    return "its value is too short for a reparse point";
  }
  if (fsck_attr_name_len(a) != 0) {
    uint32_t no = fsck_attr_name_ofs(a), ne = no + 2u * fsck_attr_name_len(a);
    uint32_t header = nonres ? NTFS_ATTR_NONRES_HEADER_SIZE : NTFS_ATTR_RESIDENT_HEADER_SIZE;
    if (no < header || ne > len || (nonres && ne > fsck_attr_mp_ofs(a))) {
      // The name where a header's name always lies: only the offset strays.
      if (name_at_header_end(a) != 0) {
        *remedy = fsck_form_remedy::name_offset;
        return "its name offset is not where its name lies";
      }
      // A stream's name that lies on its own header or value is no name:
      // the file's unnamed data is what it was (fsck_other_unnamed_data).
      if (optional_attr(t)) *remedy = fsck_form_remedy::drop;
      else if (t == AT_DATA) *remedy = fsck_form_remedy::clear_name;
      return "its name overlaps its header or value";
    }
  }
  return nullptr;
}

}  // namespace

const char* fsck_attr_form_fault(fsck_volume* vol, const uint8_t* a, fsck_form_remedy* remedy, const uint8_t* rec,
                                 size_t rs) {
  return attr_form_fault(vol, a, remedy, nullptr, rec, rs);
}

bool fsck_type_never_named(uint32_t t) {
  return t == AT_STANDARD_INFORMATION || t == AT_FILE_NAME || t == AT_OBJECT_ID || t == AT_SECURITY_DESCRIPTOR ||
         t == AT_VOLUME_NAME || t == AT_VOLUME_INFORMATION || t == AT_EA_INFORMATION || t == AT_EA ||
         t == AT_REPARSE_POINT;
}

bool fsck_other_unnamed_data(const uint8_t* rec, size_t rs, const uint8_t* a) {
  for (const uint8_t* o = fsck_attr_next(rec, rs, nullptr); o; o = fsck_attr_next(rec, rs, o))
    if (o != a && fsck_attr_type(o) == AT_DATA && fsck_attr_name_len(o) == 0) return true;
  return false;
}

bool fsck_attr_form_mend(fsck_volume* vol, uint8_t* a, fsck_form_remedy remedy, const uint8_t* rec,
                         size_t rs) {
  switch (remedy) {
    case fsck_form_remedy::lowest_vcn: {
      const int64_t lowest = proven_lowest(vol, rec, rs, a);
      if (lowest < 0) return false;
      FSCK_PUT(ntfs_attr_record, nonres.lowest_vcn, a, static_cast<uint64_t>(lowest));
      return true;
    }
    case fsck_form_remedy::highest_vcn: {
      const int64_t highest = proven_highest(vol, rec, rs, a);
      if (highest < 0) return false;
      FSCK_PUT(ntfs_attr_record, nonres.highest_vcn, a, static_cast<uint64_t>(highest));
      return true;
    }
    case fsck_form_remedy::lowest_vcn_zero:
      if (!lowest_vcn_strays(vol, rec, rs, a)) return false;
      FSCK_PUT(ntfs_attr_record, nonres.lowest_vcn, a, uint64_t{0});
      return true;
    case fsck_form_remedy::clear_flags:
      FSCK_PUT(ntfs_attr_record, flags, a,
               static_cast<uint16_t>(never_flagged(fsck_attr_type(a)) ? 0 : fsck_attr_flags(a) & kKnownAttrFlags));
      return true;
    case fsck_form_remedy::allocated_size: {
      const int64_t proven = runs_allocation(vol, rec, rs, a);
      const int64_t extent = proven >= 0 ? proven : runs_extent(vol, a);
      if (extent < fsck_attr_data_size(a)) return false;
      FSCK_PUT(ntfs_attr_record, nonres.allocated_size, a, static_cast<uint64_t>(extent));
      return true;
    }
    case fsck_form_remedy::data_size:
      FSCK_PUT(ntfs_attr_record, nonres.data_size, a, static_cast<uint64_t>(fsck_attr_init_size(a)));
      return true;
    case fsck_form_remedy::si_value_length:
      if (si_room(a) == 0) return false;
      FSCK_PUT(ntfs_attr_record, resident.value_length, a, si_room(a));
      return true;
    case fsck_form_remedy::reparse_value_length: {
      const uint32_t vl = fsck_reparse_value_len(a, fsck_attr_len(a));
      if (vl == 0) return false;
      FSCK_PUT(ntfs_attr_record, resident.value_length, a, vl);
      return true;
    }
    case fsck_form_remedy::root_value_length:
      if (root_node_value_len(a) == 0) return false;
      FSCK_PUT(ntfs_attr_record, resident.value_length, a, root_node_value_len(a));
      return true;
    case fsck_form_remedy::root_sizes: {
      const uint32_t walked = root_walked_len(a);
      if (walked == 0) return false;
      uint8_t* v = a + fsck_attr_value_ofs(a);
      ntfs_put_le32(v + 20, walked);
      ntfs_put_le32(v + 24, walked);
      return true;
    }
    case fsck_form_remedy::compression_unit:
      FSCK_PUT(ntfs_attr_record, nonres.compression_unit, a,
               static_cast<uint8_t>((fsck_attr_flags(a) & ATTR_COMPRESSION_MASK) ? 4 : 0));
      return true;
    case fsck_form_remedy::clear_name:
      FSCK_PUT(ntfs_attr_record, name_length, a, static_cast<uint8_t>(0));
      return true;
    case fsck_form_remedy::initialized_size:
      FSCK_PUT(ntfs_attr_record, nonres.initialized_size, a, static_cast<uint64_t>(fsck_attr_data_size(a)));
      return true;
    case fsck_form_remedy::retype_name:
      FSCK_PUT(ntfs_attr_record, type, a, static_cast<uint32_t>(AT_FILE_NAME));
      return true;
    case fsck_form_remedy::name_offset: {
      const uint32_t at = name_at_header_end(a);
      if (at == 0) return false;
      FSCK_PUT(ntfs_attr_record, name_offset, a, static_cast<uint16_t>(at));
      return true;
    }
    default:
      return false;
  }
}

namespace {

// The name length of an attribute in units, 0 when it has none or the name
// does not lie inside the attribute (such a name is not compared).
uint32_t attr_name_units(const uint8_t* a) {
  const uint32_t units = fsck_attr_name_len(a);
  return static_cast<uint64_t>(fsck_attr_name_ofs(a)) + 2u * units <= fsck_attr_len(a) ? units : 0;
}

// A resident, unnamed value that is a self-relative security descriptor:
// revision 1, the self-relative control bit, an owner, and the owner, group
// and both access lists each absent or starting 4-aligned inside the value
// past its 20-byte header.
bool holds_security_descriptor(const uint8_t* a) {
  // Revision, a zero byte, the control word, then the offsets of the owner,
  // the group, the system and the discretionary access lists.
  constexpr uint32_t kHeader = 20, kOwnerAt = 4;
  constexpr uint16_t kSelfRelative = 0x8000;
  if (fsck_attr_nonres(a) || fsck_attr_name_len(a) != 0) return false;
  const uint32_t vo = fsck_attr_value_ofs(a), vl = fsck_attr_value_len(a);
  if (vo < fsck_attr_header_end(a) || vl < kHeader || static_cast<uint64_t>(vo) + vl > fsck_attr_len(a)) return false;
  const uint8_t* v = a + vo;
  if (v[0] != 1 || v[1] != 0 || !(ntfs_get_le16(v + 2) & kSelfRelative) || ntfs_get_le32(v + kOwnerAt) == 0)
    return false;
  for (uint32_t field = kOwnerAt; field < kHeader; field += 4) {
    const uint32_t at = ntfs_get_le32(v + field);
    if (at != 0 && (at < kHeader || at >= vl || (at & 3) != 0)) return false;
  }
  return true;
}

}  // namespace

int fsck_attr_order(const fsck_volume* vol, const uint8_t* a, const uint8_t* b) {
  const uint32_t ta = fsck_attr_type(a), tb = fsck_attr_type(b);
  if (ta != tb) return ta < tb ? -1 : 1;
  const uint32_t la = attr_name_units(a), lb = attr_name_units(b);
  if (la == 0 || lb == 0) return la == lb ? 0 : (la == 0 ? -1 : 1);
  const auto* na = reinterpret_cast<const uint16_t*>(a + fsck_attr_name_ofs(a));
  const auto* nb = reinterpret_cast<const uint16_t*>(b + fsck_attr_name_ofs(b));
  const int rc = ntfs_name_collate(na, la, nb, lb, 1, false, vol->upcase, vol->upcase_len);
  return rc != 0 ? rc : ntfs_name_collate(na, la, nb, lb, 1, true, vol->upcase, vol->upcase_len);
}

std::vector<fsck_misplaced_attr> fsck_attrs_misplaced(const fsck_volume* vol, const uint8_t* rec, size_t rs) {
  // Nearly every record is in order: seen without gathering anything.
  bool in_order = true;
  for (const uint8_t *p = nullptr, *a = fsck_attr_next(rec, rs, nullptr); a && in_order;
       p = a, a = fsck_attr_next(rec, rs, a))
    in_order = p == nullptr || fsck_attr_order(vol, p, a) <= 0;
  if (in_order) return {};
  std::vector<const uint8_t*> all;
  bool has_sd = false;
  for (const uint8_t* a = fsck_attr_next(rec, rs, nullptr); a; a = fsck_attr_next(rec, rs, a)) {
    all.push_back(a);
    has_sd = has_sd || fsck_attr_type(a) == AT_SECURITY_DESCRIPTOR;
  }
  const size_t count = all.size();
  bool sorted = true;
  for (size_t i = 1; i < count && sorted; i++) sorted = fsck_attr_order(vol, all[i - 1], all[i]) <= 0;
  if (sorted) return {};
  std::vector<bool> sd(count);
  for (size_t i = 0; i < count; i++) {
    const uint32_t t = fsck_attr_type(all[i]);
    sd[i] = !has_sd && t != AT_SECURITY_DESCRIPTOR && t != AT_DATA && holds_security_descriptor(all[i]);
  }
  // The heaviest run in order stays (a record holds a few dozen attributes
  // at most).  A security descriptor under another type weighs less than an
  // attribute of its own type: on a tie it is the one out of place.
  std::vector<size_t> score(count), prev(count, count);
  size_t best = 0;
  for (size_t i = 0; i < count; i++) {
    const size_t weight = sd[i] ? 1 : 2;
    score[i] = weight;
    for (size_t j = 0; j < i; j++) {
      if (score[j] + weight > score[i] && fsck_attr_order(vol, all[j], all[i]) <= 0) {
        score[i] = score[j] + weight;
        prev[i] = j;
      }
    }
    if (score[i] > score[best]) best = i;
  }
  std::vector<bool> stays(count, false);
  for (size_t i = best; i < count; i = prev[i]) stays[i] = true;
  std::vector<fsck_misplaced_attr> out;
  for (size_t i = 0; i < count; i++)
    if (!stays[i]) out.push_back({all[i], sd[i]});
  return out;
}

namespace {

// fsck_attr_twice over a record's attributes in walk order.  What the
// record holds besides (a security descriptor, the sizes its name gives) is
// looked at only once a pair is found.
fsck_misplaced_attr attr_twice(const uint8_t* const* all, size_t count) {
  const auto judged = [](const uint8_t* a) {
    const uint32_t t = fsck_attr_type(a);
    if (t == AT_FILE_NAME || t == AT_INDEX_ROOT || t == AT_INDEX_ALLOCATION || t == AT_BITMAP) return false;
    return !fsck_attr_nonres(a) || fsck_attr_lowest_vcn(a) == 0;
  };
  const auto same = [](const uint8_t* a, const uint8_t* b) {
    const uint32_t la = attr_name_units(a);
    return fsck_attr_type(a) == fsck_attr_type(b) && la == attr_name_units(b) &&
           memcmp(a + fsck_attr_name_ofs(a), b + fsck_attr_name_ofs(b), 2u * la) == 0;
  };
  // Two of one type are a pair only: in nearly every record each type
  // stands once and the types rise, seen in one pass.
  bool types_rise = true;
  for (size_t i = 1; i < count && types_rise; i++) types_rise = fsck_attr_type(all[i - 1]) < fsck_attr_type(all[i]);
  if (types_rise) return {nullptr, false};
  for (size_t i = 0; i < count; i++) {
    const uint8_t* a = all[i];
    if (!judged(a)) continue;
    for (size_t j = i + 1; j < count; j++) {
      const uint8_t* b = all[j];
      if (fsck_attr_type(b) != fsck_attr_type(a) || !judged(b) || !same(a, b)) continue;
      bool has_sd = false;
      const uint8_t* fn = nullptr;
      for (size_t k = 0; k < count; k++) {
        const uint32_t t = fsck_attr_type(all[k]);
        has_sd = has_sd || t == AT_SECURITY_DESCRIPTOR;
        if (!fn && t == AT_FILE_NAME && !fsck_fn_attr_corrupt(all[k])) fn = all[k] + fsck_attr_value_ofs(all[k]);
      }
      if (!has_sd && holds_security_descriptor(a)) return {a, true};
      if (!has_sd && holds_security_descriptor(b)) return {b, true};
      // The sizes the $FILE_NAME keeps (either may be left 0 or stale)
      // against the data size and allocation of an attribute.
      const int64_t fn_size = fn ? FSCK_GET(ntfs_file_name_attr, data_size, fn) : 0;
      const int64_t fn_alloc = fn ? FSCK_GET(ntfs_file_name_attr, allocated_size, fn) : 0;
      const auto named = [fn_size, fn_alloc](const uint8_t* x) {
        const int64_t size = fsck_attr_nonres(x) ? fsck_attr_data_size(x) : fsck_attr_value_len(x);
        const int64_t alloc = fsck_attr_nonres(x) ? fsck_attr_alloc_size(x) : (size + 7) & ~int64_t{7};
        return (fn_size != 0 && size == fn_size) || (fn_alloc != 0 && alloc == fn_alloc);
      };
      if (fsck_attr_type(a) == AT_DATA && fsck_attr_name_len(a) == 0 && !named(a) && named(b)) return {a, false};
      return {b, false};
    }
  }
  return {nullptr, false};
}

}  // namespace

fsck_misplaced_attr fsck_attr_twice(const uint8_t* rec, size_t rs) {
  // The record's attributes: on the stack while it holds a few (a list on
  // the heap for every record was a fifth of the record scan's work), on
  // the heap past that.
  constexpr size_t kFew = 16;
  const uint8_t* few[kFew] = {};
  std::vector<const uint8_t*> many;
  size_t count = 0;
  for (const uint8_t* a = fsck_attr_next(rec, rs, nullptr); a; a = fsck_attr_next(rec, rs, a)) {
    if (count < kFew) {
      few[count] = a;
    } else {
      if (many.empty()) many.assign(few, few + kFew);
      many.push_back(a);
    }
    count++;
  }
  return attr_twice(count > kFew ? many.data() : few, count);
}

namespace {

// A record's attributes in the order fsck_attr_next walks them: the scan
// walks each record once and runs its checks over this list.
using attr_list = std::vector<const uint8_t*>;

void attrs_gather(const uint8_t* rec, size_t rs, attr_list* out) {
  out->clear();
  for (const uint8_t* a = fsck_attr_next(rec, rs, nullptr); a; a = fsck_attr_next(rec, rs, a)) out->push_back(a);
}

// What the checks of a file's data and of its file attributes read of a
// record's attributes (lacks_data, si_flags_differ), in one walk of
// them: the record scan asks both of every record.
struct attrs_seen {
  bool listed = false;        // an attribute list: what it lists may lie in other records
  bool unnamed_data = false;  // an unnamed $DATA
  bool i30_root = false;      // an index root named $I30
  bool named = false;         // a sound $FILE_NAME
  bool extend_named = false;  // a sound $FILE_NAME in $Extend
  bool reparse = false;       // a reparse point
  // The first resident standard information whose value lies past its
  // header and holds its file attributes, and the last unnamed $DATA whose
  // runs start at VCN 0 (or resident).
  const uint8_t* si = nullptr;
  const uint8_t* data = nullptr;
};

attrs_seen attrs_see(const attr_list& attrs) {
  attrs_seen s;
  for (const uint8_t* a : attrs) {
    const uint32_t t = fsck_attr_type(a);
    if (t == AT_ATTRIBUTE_LIST) s.listed = true;
    if (t == AT_DATA && fsck_attr_name_len(a) == 0) {
      s.unnamed_data = true;
      if (!fsck_attr_nonres(a) || fsck_attr_lowest_vcn(a) == 0) s.data = a;
    }
    if (t == AT_INDEX_ROOT && fsck_attr_name_is(a, kI30, 4)) s.i30_root = true;
    if (t == AT_FILE_NAME && !fsck_fn_attr_corrupt(a)) {
      s.named = true;
      if (ntfs_mref_record(FSCK_GET(ntfs_file_name_attr, parent_directory, a + fsck_attr_value_ofs(a))) == 11)
        s.extend_named = true;
    }
    // A value that starts inside its header is not read until it is moved.
    if (t == AT_STANDARD_INFORMATION && !s.si && !fsck_attr_nonres(a) && fsck_attr_value_len(a) >= 48 &&
        fsck_attr_value_ofs(a) >= fsck_attr_header_end(a))
      s.si = a;
    if (t == AT_REPARSE_POINT) s.reparse = true;
  }
  return s;
}

// A file's base record (not a directory's) with a name but without its
// unnamed data, whose data no attribute list may hold elsewhere; a file
// of $Extend's, a directory whose header lost its flag (an index root
// named $I30, fsck_dir_flag_fault) and a record without a sound name are
// not counted.
bool lacks_data(const uint8_t* rec, const attrs_seen& s) {
  if ((fsck_rec_flags(rec) & MFT_RECORD_IS_DIRECTORY) || fsck_rec_base_ref(rec) != 0) return false;
  return s.named && !s.listed && !s.unnamed_data && !s.i30_root && !s.extend_named;
}

}  // namespace

fsck_dir_flag_remedy fsck_dir_flag_fault(const uint8_t* rec, size_t rs, bool entry_says_directory) {
  if (fsck_rec_base_ref(rec) != 0 || !(fsck_rec_flags(rec) & MFT_RECORD_IN_USE)) return fsck_dir_flag_remedy::none;
  bool root = false, data = false, name_says = false;
  for (const uint8_t* a = fsck_attr_next(rec, rs, nullptr); a; a = fsck_attr_next(rec, rs, a)) {
    const uint32_t t = fsck_attr_type(a);
    if (t == AT_ATTRIBUTE_LIST) return fsck_dir_flag_remedy::none;
    // A non-resident root is none: the repair removes it.
    if (t == AT_INDEX_ROOT && !fsck_attr_nonres(a) && fsck_attr_name_is(a, kI30, 4)) root = true;
    if (t == AT_DATA && fsck_attr_name_len(a) == 0) data = true;
    if (t == AT_FILE_NAME && !fsck_fn_attr_corrupt(a) &&
        (FSCK_GET(ntfs_file_name_attr, file_attributes, a + fsck_attr_value_ofs(a)) &
         FILE_ATTR_DUP_FILE_NAME_INDEX_PRESENT))
      name_says = true;
  }
  if (!(fsck_rec_flags(rec) & MFT_RECORD_IS_DIRECTORY))
    return root && !data ? fsck_dir_flag_remedy::set_flag : fsck_dir_flag_remedy::none;
  if (root) return fsck_dir_flag_remedy::none;
  if (data) return name_says || entry_says_directory ? fsck_dir_flag_remedy::none : fsck_dir_flag_remedy::clear_flag;
  const uint32_t biu = fsck_rec_bytes_in_use(rec), alloc = fsck_rec_bytes_alloc(rec);
  return alloc <= rs && biu <= alloc && alloc - biu >= kFsckEmptyI30RootLen ? fsck_dir_flag_remedy::empty_root
                                                                             : fsck_dir_flag_remedy::none;
}

uint32_t fsck_value_home(const uint8_t* a) {
  if (fsck_attr_nonres(a)) return 0;
  const uint32_t end = fsck_attr_header_end(a), vl = fsck_attr_value_len(a), len = fsck_attr_len(a);
  const uint32_t at = (end + 7) & ~7u;
  if (fsck_attr_value_ofs(a) >= end || at > len) return 0;
  if (vl == 0) return at;
  return static_cast<uint64_t>(at) + vl <= len && len - (at + vl) < 8 ? at : 0;
}

namespace {

bool si_flags_differ(const uint8_t* rec, const attrs_seen& s, uint32_t* have, uint32_t* want) {
  if (s.listed || !s.si) return false;
  *have = FSCK_GET(ntfs_standard_information, file_attributes, s.si + fsck_attr_value_ofs(s.si));
  *want = *have;
  if (!s.reparse) *want &= ~static_cast<uint32_t>(FILE_ATTR_REPARSE_POINT);
  if (s.data && !(fsck_rec_flags(rec) & MFT_RECORD_IS_DIRECTORY)) {
    const uint16_t f = fsck_attr_flags(s.data);
    if (!(f & ATTR_IS_SPARSE)) *want &= ~static_cast<uint32_t>(FILE_ATTR_SPARSE_FILE);
    if (!(f & ATTR_COMPRESSION_MASK)) *want &= ~static_cast<uint32_t>(FILE_ATTR_COMPRESSED);
    if (!(f & ATTR_IS_ENCRYPTED)) *want &= ~static_cast<uint32_t>(FILE_ATTR_ENCRYPTED);
  }
  return *want != *have;
}

}  // namespace

bool fsck_file_lacks_data(const uint8_t* rec, size_t rs) {
  attr_list attrs;
  attrs_gather(rec, rs, &attrs);
  return lacks_data(rec, attrs_see(attrs));
}

uint32_t fsck_attr_lost_type(fsck_volume* vol, const uint8_t* rec, size_t rs, const uint8_t* a) {
  const uint32_t t = fsck_attr_type(a);
  if (fsck_rec_base_ref(rec) != 0 || fsck_attr_name_len(a) != 0 || t == AT_STANDARD_INFORMATION || t == AT_DATA)
    return 0;
  const uint8_t *prev = nullptr, *next = nullptr;
  bool found = false, has_si = false;
  for (const uint8_t* o = fsck_attr_next(rec, rs, nullptr); o; o = fsck_attr_next(rec, rs, o)) {
    if (o == a) {
      found = true;
      continue;
    }
    if (!found) prev = o;
    else if (!next) next = o;
    has_si = has_si || fsck_attr_type(o) == AT_STANDARD_INFORMATION;
  }
  if (!found) return 0;
  uint32_t lost = 0;
  if (!prev && !has_si && !fsck_attr_nonres(a)) {
    const uint32_t vo = fsck_attr_value_ofs(a), vl = fsck_attr_value_len(a);
    if ((vl == 48 || vl == 72) && vo >= fsck_attr_header_end(a) && static_cast<uint64_t>(vo) + vl <= fsck_attr_len(a))
      lost = AT_STANDARD_INFORMATION;
  }
  if (!lost && (!prev || fsck_attr_type(prev) < AT_DATA) && (!next || fsck_attr_type(next) >= AT_DATA) &&
      (!fsck_attr_nonres(a) || fsck_attr_lowest_vcn(a) == 0) && fsck_file_lacks_data(rec, rs))
    lost = AT_DATA;
  if (!lost) return 0;
  // The type it has cannot stand.
  fsck_form_remedy remedy;
  const bool cannot_stand = (t == AT_FILE_NAME && fsck_fn_attr_corrupt(a)) || !attrdef_lists(vol, t, nullptr) ||
                            (prev && fsck_attr_type(prev) > t) || (next && fsck_attr_type(next) < t) ||
                            attr_form_fault(vol, a, &remedy, nullptr, rec, rs) != nullptr;
  return cannot_stand ? lost : 0;
}

bool fsck_si_flags_expected(const uint8_t* rec, size_t rs, uint32_t* have, uint32_t* want) {
  attr_list attrs;
  attrs_gather(rec, rs, &attrs);
  return si_flags_differ(rec, attrs_see(attrs), have, want);
}

namespace {

// What the record scan keeps from one record to the next.
struct scan_state {
  attr_list attrs;                 // the attributes of the record at hand
  uint8_t attrdef_memo[256] = {};  // attrdef_lists' answers
  // Counted as the names come (name_counted): each base record's first
  // name and name count, the names per parent record (at the parent's
  // bucket + 1) and each name's bucket, the parent's record number or the
  // record count for a parent past the last record.  The first two hold
  // while the names come in order of base record, which names held by an
  // extension record ahead of its base break.
  bool names_by_base = true;
  std::vector<uint32_t> per_parent;
  std::vector<uint32_t> bucket;
};

void name_counted(fsck_volume* vol, scan_state& st) {
  const size_t i = vol->names.size() - 1;
  const fsck_name& s = vol->names[i];
  if (i > 0 && vol->names[i - 1].base > s.base) st.names_by_base = false;
  fsck_record& r = vol->records[s.base];
  if (r.name_count == 0) r.first_name = static_cast<int32_t>(i);
  r.name_count++;
  const auto b = static_cast<uint32_t>(std::min(ntfs_mref_record(s.parent_ref), vol->record_count));
  st.per_parent[b + 1]++;
  st.bucket.push_back(b);
}

// A resident $FILE_NAME that is sound but for a name in its header.
bool fn_named_only(const uint8_t* a) {
  if (fsck_attr_nonres(a) || fsck_attr_name_len(a) == 0) return false;
  const uint32_t vo = fsck_attr_value_ofs(a), vl = fsck_attr_value_len(a), len = fsck_attr_len(a);
  if (vo < 24 || vl < 66 || static_cast<uint64_t>(vo) + vl > len) return false;
  const uint8_t nl = fsck_fn_name_len(a + vo);
  return nl != 0 && vl >= 66u + 2u * nl;
}

// Whether decoded runs end at their attribute's highest VCN, as the driver
// wants of runs that map anything (fsck_rl_decode, which loads the system
// files, lets a highest VCN of 0 or -1 stand for any end).
bool runs_end_at_highest(const uint8_t* a, const fsck_runlist& rl) {
  if (rl.count == 0) return true;
  const fsck_run& last = rl.runs[rl.count - 1];
  return last.vcn + last.length - 1 == fsck_attr_highest_vcn(a);
}

// The readings that mend pairs broken at one pair (cut->mends): each of
// its header byte, then each of one byte of its LCN change, then each of
// one byte of its length (fsck_rl_pair_mends).
void find_pair_mends(const fsck_volume* vol, const uint8_t* a, bool whole, fsck_data_cut* cut) {
  cut->mends = fsck_rl_pair_mends(vol, a, whole, &cut->lcn_mends_from, &cut->length_mends_from);
}

// Walks one record's attributes (st.attrs, which the caller gathered);
// answers true when the record is corrupt.  *mendable is set when an attribute of faulty form can be mended or dropped
// (fsck_attr_form_fault), or the file attributes claim what the record lacks.
bool scan_attributes(fsck_volume* vol, uint64_t n, uint8_t* rec, uint64_t base, bool is_base, bool* mendable,
                     scan_state& st) {
  const size_t rs = vol->record_size;
  attr_list& attrs = st.attrs;
  fsck_record& b = vol->records[base];
  bool corrupt = false;
  bool empty_listed = false;
  const uint8_t* last = nullptr;
  bool has_si = false;
  // The driver's lookup stops at the first attribute that sorts after the
  // one it seeks: one out of place hides those after it.  The repair puts it
  // back in its place, or drops a security descriptor under another type;
  // such a one is not counted here.
  std::vector<const uint8_t*> retyped_sd;
  // Nearly every record is in order: seen from the list.
  bool in_order = true;
  for (size_t i = 1; i < attrs.size() && in_order; i++) in_order = fsck_attr_order(vol, attrs[i - 1], attrs[i]) <= 0;
  const std::vector<fsck_misplaced_attr> misplaced =
      in_order ? std::vector<fsck_misplaced_attr>{} : fsck_attrs_misplaced(vol, rec, rs);
  for (const fsck_misplaced_attr& m : misplaced) {
    fsck_out_printf("Record 0x%llx: attribute 0x%x is out of the order of type and name%s.\n", static_cast<ull>(n),
                    fsck_attr_type(m.attr), m.retyped_sd ? "; it holds a security descriptor" : "");
    if (n <= 3) corrupt = true;
    else *mendable = true;
    if (m.retyped_sd) retyped_sd.push_back(m.attr);
  }
  std::vector<uint8_t> mended;  // an attribute as the repair will leave it
  // Only a directory's base record has index attributes to judge: seen once
  // from its header, which the walk below leaves as it is.
  const bool index_record = (n > 23 || n == 5) && is_base && fsck_index_attr_record(rec);
  for (const uint8_t* walk : attrs) {
    last = walk;
    const uint8_t* a = walk;
    if (n > 3 && std::find(retyped_sd.begin(), retyped_sd.end(), a) != retyped_sd.end()) continue;
    uint32_t t = fsck_attr_type(a);
    fsck_form_remedy remedy;
    const char* why = attr_form_fault(vol, a, &remedy, st.attrdef_memo, rec, rs);
    // A directory's own index attribute that the repair names or types
    // again, or drops (the index then laid out again): counted as it will be.
    // The root directory's too: its children's names give its index back.
    const char* index_why = nullptr;
    const fsck_index_attr_remedy index_remedy =
        index_record && fsck_index_attr_decides(a, why, remedy)
            ? fsck_index_attr_fault(vol, rec, rs, a, &index_why)
            : fsck_index_attr_remedy::none;
    if (index_remedy != fsck_index_attr_remedy::none) {
      fsck_out_printf("Record 0x%llx: attribute 0x%x: %s.\n", static_cast<ull>(n), t, index_why);
      *mendable = true;
      if (index_remedy == fsck_index_attr_remedy::drop) continue;
      why = nullptr;
      mended.assign(a, a + fsck_attr_len(a));
      if (fsck_index_attr_mend(mended.data(), index_remedy)) a = mended.data();
      t = fsck_attr_type(a);
    }
    // A $FILE_NAME whose only fault is a name of its own is mended below.
    bool fn_bad = t == AT_FILE_NAME && fsck_fn_attr_corrupt(a) && !fn_named_only(a);
    if (fn_bad) corrupt = true;
    if (why) {
      fsck_out_printf("Record 0x%llx: attribute 0x%x: %s.\n", static_cast<ull>(n), t, why);
      // In the mirrored records ($MFT to $Volume) only a highest VCN or an
      // allocated size that the runs prove is set back, and only where the
      // mend goes to both copies ($MFTMirr's runs loaded: a record 1 whose
      // field kept them from loading stays corrupt): the load read their
      // runs whatever that field says, and the driver refuses it.  Any
      // other fault there leaves the record corrupt.
      if (remedy == fsck_form_remedy::none ||
          (n <= 3 && ((remedy != fsck_form_remedy::highest_vcn && remedy != fsck_form_remedy::allocated_size) ||
                      static_cast<int64_t>(n) >= vol->mirror_records)) ||
          (remedy == fsck_form_remedy::clear_name && t == AT_DATA && fsck_other_unnamed_data(rec, rs, a)) ||
          (remedy == fsck_form_remedy::drop && t == AT_STANDARD_INFORMATION && n <= 23) ||
          (remedy == fsck_form_remedy::drop && t == AT_INDEX_ROOT && n <= 23 && n != 5)) {
        corrupt = true;
        if (t == AT_REPARSE_POINT) b.flags |= FSCK_REC_HAS_REPARSE;
        continue;
      }
      // The one attribute is mended or dropped; the record and the rest of
      // its attributes are kept, and counted as they will be.
      *mendable = true;
      if (remedy == fsck_form_remedy::drop) continue;
      if (remedy == fsck_form_remedy::retype_name) t = AT_FILE_NAME;
      // A header field set back: the attribute is read as it will be.
      if (remedy == fsck_form_remedy::name_offset || remedy == fsck_form_remedy::highest_vcn ||
          remedy == fsck_form_remedy::lowest_vcn ||
          remedy == fsck_form_remedy::lowest_vcn_zero || remedy == fsck_form_remedy::allocated_size ||
          remedy == fsck_form_remedy::reparse_value_length) {
        mended.assign(a, a + fsck_attr_len(a));
        if (fsck_attr_form_mend(vol, mended.data(), remedy, rec, rs)) a = mended.data();
      }
    }
    // A reparse point the repair drops is not counted: its $R entry goes as stale.
    if (t == AT_REPARSE_POINT) b.flags |= FSCK_REC_HAS_REPARSE;
    if (t == AT_OBJECT_ID) b.flags |= FSCK_REC_HAS_OBJID;
    if (t == AT_STANDARD_INFORMATION) has_si = true;
    bool unnamed = fsck_attr_name_len(a) == 0;
    bool i30 = fsck_attr_name_is(a, kI30, 4) || index_remedy == fsck_index_attr_remedy::rename;
    if (!fsck_attr_nonres(a)) {
      uint32_t vo = fsck_attr_value_ofs(a), vl = fsck_attr_value_len(a);
      const uint8_t* val = a + vo;
      if (vo < fsck_attr_header_end(a)) {
        fsck_out_printf("Record 0x%llx: attribute 0x%x has its value inside its header.\n",
                        static_cast<ull>(n), t);
        if (vl == 0 || fsck_value_home(a) != 0) {
          if (!empty_listed) vol->empty_value_list.push_back(n);
          empty_listed = true;
        } else {
          vol->value_in_header++;
        }
      }
      if (t == AT_STANDARD_INFORMATION && vl >= 32) {
        b.si_times[0] = static_cast<int64_t>(FSCK_GET(ntfs_standard_information, creation_time, val));
        b.si_times[1] = static_cast<int64_t>(FSCK_GET(ntfs_standard_information, last_data_change_time, val));
        b.si_times[2] = static_cast<int64_t>(FSCK_GET(ntfs_standard_information, last_mft_change_time, val));
        b.si_times[3] = static_cast<int64_t>(FSCK_GET(ntfs_standard_information, last_access_time, val));
        b.si_valid = 1;
      } else if (t == AT_DATA && unnamed) {
        b.data_alloc = fsck_attr_len(a) - vo;
        b.data_size = vl;
        b.data_valid = 1;
      } else if (t == AT_ATTRIBUTE_LIST && is_base) {
        if (attr_list_collect(vol, n, a) != 0) corrupt = true;
      } else if (t == AT_FILE_NAME && !fn_bad) {
        if (vl < 66 || vl < 66u + 2u * fsck_fn_name_len(val))
          corrupt = true;
        else {
          add_name(vol, base, n, val);
          name_counted(vol, st);
        }
      } else if (t == AT_INDEX_ROOT && i30) {
        int s = dir_slot_for(vol, base);
        vol->dirs[static_cast<size_t>(s)].root_record = static_cast<int64_t>(n);
      } else if (t == AT_BITMAP && i30) {
        fsck_dir& d = vol->dirs[static_cast<size_t>(dir_slot_for(vol, base))];
        d.bitmap_bytes.assign(val, val + vl);
        d.bitmap_resident = 1;
        d.bitmap_record = static_cast<int64_t>(n);
      }
      continue;
    }
    // A file's data in one extent is cut where its pairs break (the runs
    // before the damage are judged once every file's clusters are known),
    // and so is one extent of data an attribute list spreads over records;
    // a run of theirs that leaves the volume breaks them too (one damaged
    // byte of an LCN change moves that run and every run after it).
    // Anything else whose pairs break makes the record corrupt.
    const bool one_extent =
        t == AT_DATA && is_base && n > 23 && fsck_attr_lowest_vcn(a) == 0 && !holds_attr_list(rec, rs);
    const bool listed_extent =
        t == AT_DATA && base > 23 && (!is_base || holds_attr_list(rec, rs)) &&
        (!(fsck_attr_flags(a) & ATTR_COMPRESSION_MASK) || fsck_attr_lowest_vcn(a) % kCompressionUnit == 0);
    fsck_runlist rl;
    const bool decoded = fsck_rl_decode(a, &rl) == 0 && runs_end_at_highest(a, rl);
    if (!decoded || ((one_extent || listed_extent) && fsck_rl_leaves_volume(vol, &rl))) {
      fsck_rl_free(&rl);
      if (one_extent) {
        fsck_data_cut cut;
        cut.record = n;
        cut.instance = fsck_attr_instance(a);
        cut.data_size = fsck_attr_data_size(a);
        if (fsck_attr_flags(a) & ATTR_COMPRESSION_MASK) cut.unit = kCompressionUnit;
        fsck_rl_decode_prefix(vol, a, &cut.runs);
        cut.short_by = fsck_runs_short_by(vol, a, cut.runs);
        if (cut.short_by == 0) find_pair_mends(vol, a, true, &cut);
        vol->data_cut_list.push_back(std::move(cut));
      } else if (listed_extent) {
        // One extent of data or of a named stream an attribute list spreads
        // over records: judged with its other extents (listed_cuts_judge).
        // Holes in sparse data are runs like any other; compressed data is
        // cut at a unit's edge, so an extent that starts inside a unit is
        // not cut (the record is corrupt); encrypted data keeps its bytes
        // as stored, as in one extent.
        fsck_data_cut cut;
        cut.record = n;
        cut.instance = fsck_attr_instance(a);
        cut.listed = true;
        cut.base = base;
        cut.name = fsck_attr_name_units(a);
        cut.lowest_vcn = fsck_attr_lowest_vcn(a);
        if (fsck_attr_flags(a) & ATTR_COMPRESSION_MASK) cut.unit = kCompressionUnit;
        if (cut.lowest_vcn == 0) cut.data_size = fsck_attr_data_size(a);
        fsck_rl_decode_prefix(vol, a, &cut.runs);
        find_pair_mends(vol, a, false, &cut);
        vol->data_cut_list.push_back(std::move(cut));
      } else {
        corrupt = true;
      }
      continue;
    }
    if (is_base) {
      clusters_mark(vol, &rl, t == AT_DATA && unnamed && n > 23, n);
    } else {
      fsck_runlist copy;
      for (int32_t i = 0; i < rl.count; i++)
        if (fsck_rl_append(&copy, rl.runs[i].vcn, rl.runs[i].lcn, rl.runs[i].length) != 0) corrupt = true;
      vol->pending_exts.push_back(fsck_pending_ext{n, std::move(copy)});
    }
    if (t == AT_ATTRIBUTE_LIST && is_base) {
      if (attr_list_collect(vol, n, a) != 0) corrupt = true;
    } else if (t == AT_BITMAP && i30) {
      fsck_dir& d = vol->dirs[static_cast<size_t>(dir_slot_for(vol, base))];
      fsck_rl_free(&d.bitmap_runs);
      std::swap(d.bitmap_runs, rl);
      d.bitmap_len = fsck_attr_data_size(a);
      d.bitmap_resident = 0;
      d.bitmap_bytes.clear();
      d.bitmap_record = static_cast<int64_t>(n);
    } else if (t == AT_INDEX_ALLOCATION && i30) {
      fsck_dir& d = vol->dirs[static_cast<size_t>(dir_slot_for(vol, base))];
      for (int32_t i = 0; i < rl.count; i++)
        if (fsck_rl_append(&d.alloc_runs, rl.runs[i].vcn, rl.runs[i].lcn, rl.runs[i].length) != 0)
          corrupt = true;
      if (fsck_attr_lowest_vcn(a) == 0) d.alloc_size = fsck_attr_data_size(a);
    } else if (n == 6 && t == AT_DATA && unnamed) {
      fsck_rl_free(&vol->bitmap_runs);
      std::swap(vol->bitmap_runs, rl);
      vol->bitmap_size = fsck_attr_data_size(a);
    }
    if (t == AT_DATA && !unnamed && fsck_attr_lowest_vcn(a) == 0)
      vol->stream_sizes[{base, fsck_attr_name_units(a)}] = fsck_attr_data_size(a);
    if (t == AT_DATA && unnamed && fsck_attr_lowest_vcn(a) == 0) {
      b.data_alloc = (fsck_attr_flags(a) & (ATTR_IS_COMPRESSED | ATTR_IS_SPARSE)) ? fsck_attr_compressed_size(a)
                                                                        : fsck_attr_alloc_size(a);
      b.data_size = fsck_attr_data_size(a);
      b.data_valid = 1;
    }
    fsck_rl_free(&rl);
  }
  if (is_base && n > 23 && !corrupt && !has_si) {
    fsck_out_printf("Record 0x%llx: it has no $STANDARD_INFORMATION attribute.\n", static_cast<ull>(n));
    *mendable = true;
  }
  // The checks of a file's data and of its file attributes read one walk of
  // the record's attributes.
  const attrs_seen seen = is_base && n > 3 && !corrupt ? attrs_see(attrs) : attrs_seen{};
  if (is_base && n > 23 && !corrupt && lacks_data(rec, seen)) {
    fsck_out_printf("Record 0x%llx: it is a file without an unnamed $DATA attribute.\n", static_cast<ull>(n));
    *mendable = true;
  }
  uint32_t have = 0, want = 0;
  if (is_base && n > 3 && !corrupt && si_flags_differ(rec, seen, &have, &want)) {
    fsck_out_printf("Record 0x%llx: its file attributes 0x%x claim what its attributes are not (0x%x).\n",
                    static_cast<ull>(n), have, want);
    *mendable = true;
  }
  // The end marker must follow the last attribute inside bytes in use.
  size_t end = last ? static_cast<size_t>(last - rec) + fsck_attr_len(last) : fsck_rec_attrs_ofs(rec);
  if (end + 4 > fsck_rec_bytes_in_use(rec) || ntfs_get_le32(rec + end) != AT_TERMINATOR) corrupt = true;
  uint16_t next = fsck_rec_next_instance(rec);
  for (const uint8_t* a : attrs) {
    if (fsck_attr_instance(a) >= next) {
      fsck_out_printf("Record 0x%llx: attribute 0x%x has instance %u, not below the next instance %u.\n",
                      static_cast<ull>(n), fsck_attr_type(a), fsck_attr_instance(a), next);
      vol->instance_bad++;
      break;
    }
  }
  // Two attributes of one record may not share an instance number.
  for (size_t i = 0; i < attrs.size(); i++) {
    const uint8_t* a = attrs[i];
    const uint8_t* twin = nullptr;
    for (size_t j = i + 1; j < attrs.size() && !twin; j++)
      if (fsck_attr_instance(attrs[j]) == fsck_attr_instance(a)) twin = attrs[j];
    if (twin) {
      fsck_out_printf("Record 0x%llx: attributes 0x%x and 0x%x share instance %u.\n", static_cast<ull>(n),
                      fsck_attr_type(a), fsck_attr_type(twin), fsck_attr_instance(a));
      vol->instance_bad++;
      break;
    }
  }
  // A corrupt record is given up whole (fsck_repair_bad_records): its data is not cut as well.
  while (corrupt && !vol->data_cut_list.empty() && vol->data_cut_list.back().record == n) vol->data_cut_list.pop_back();
  return corrupt;
}

// Marks record n corrupt and says what a repair can do with it: remove one
// bad attribute (rec, the record image, tells which), or delete the record.
void mark_corrupt(fsck_volume* vol, uint64_t n, const uint8_t* rec) {
  fsck_record& r = vol->records[n];
  r.flags |= FSCK_REC_CORRUPT;
  vol->corrupt_records++;
  fsck_out_printf("Record 0x%llx is corrupt.\n", static_cast<ull>(n));
  const uint8_t* bad = rec ? fsck_attr_bad_removable(rec, vol->record_size) : nullptr;
  if (bad && !(fsck_attr_type(bad) == AT_FILE_NAME && n <= 23)) {
    vol->removable_list.push_back(n);
    fsck_out_printf("Record 0x%llx: attribute 0x%x is corrupt and can be removed.\n",
                    static_cast<ull>(n), fsck_attr_type(bad));
  } else if (!bad && !(r.flags & FSCK_REC_EXTENSION) && n > 23) {
    vol->deletable_list.push_back(n);
    fsck_out_printf("Record 0x%llx can be deleted.\n", static_cast<ull>(n));
  }
}

// A record that holds a $STANDARD_INFORMATION and a sound $FILE_NAME of its
// own: only a base record does (an extension never holds the standard
// information), whatever its base-record reference says.
bool holds_own_identity(const uint8_t* rec, size_t rs) {
  bool si = false, fn = false;
  for (const uint8_t* a = fsck_attr_next(rec, rs, nullptr); a; a = fsck_attr_next(rec, rs, a)) {
    const uint32_t t = fsck_attr_type(a);
    if (t == AT_STANDARD_INFORMATION && !fsck_attr_nonres(a) && fsck_attr_value_len(a) >= 48) si = true;
    if (t == AT_FILE_NAME && !fsck_fn_attr_corrupt(a)) fn = true;
  }
  return si && fn;
}

// Gives the attributes of file record n whose type field was damaged the
// type the record shows they held (fsck_attr_lost_type), in the scan's copy:
// the rest of the check counts the record as the repair will leave it.
// True when one was given back.
bool restore_lost_types(fsck_volume* vol, uint64_t n, uint8_t* rec, const attr_list& attrs) {
  const size_t rs = vol->record_size;
  // Nearly every record holds its standard information and, unless it is a
  // directory, its unnamed data: seen in its attributes (attrs, as
  // attrs_gather walks them; giving a type back leaves that walk as it is).
  bool si = false, data = (fsck_rec_flags(rec) & MFT_RECORD_IS_DIRECTORY) != 0;
  for (const uint8_t* a : attrs) {
    si = si || fsck_attr_type(a) == AT_STANDARD_INFORMATION;
    data = data || (fsck_attr_type(a) == AT_DATA && fsck_attr_name_len(a) == 0);
  }
  if (si && data) return false;
  bool restored = false;
  for (uint8_t* a = const_cast<uint8_t*>(fsck_attr_next(rec, rs, nullptr)); a;
       a = const_cast<uint8_t*>(fsck_attr_next(rec, rs, a))) {
    const uint32_t lost = fsck_attr_lost_type(vol, rec, rs, a);
    if (lost == 0) continue;
    fsck_out_printf("Record 0x%llx: attribute 0x%x at %u holds the record's %s: its type was damaged.\n",
                    static_cast<ull>(n), fsck_attr_type(a), static_cast<unsigned>(a - rec),
                    lost == AT_DATA ? "unnamed $DATA" : "$STANDARD_INFORMATION");
    FSCK_PUT(ntfs_attr_record, type, a, lost);
    restored = true;
  }
  return restored;
}

// Settles the attributes of file record n that stand twice
// (fsck_attr_twice) in the scan's copy, as the repair will: the rest of the
// check counts the record as the repair leaves it.  True when one stood
// twice.  attrs holds the record's attributes (attrs_gather), and is
// gathered again after each change.
bool settle_attrs_twice(uint64_t n, uint8_t* rec, size_t rs, attr_list& attrs) {
  bool settled = false;
  for (fsck_misplaced_attr twice = attr_twice(attrs.data(), attrs.size()); twice.attr;
       twice = attr_twice(attrs.data(), attrs.size())) {
    const uint32_t t = fsck_attr_type(twice.attr);
    uint8_t* a = const_cast<uint8_t*>(twice.attr);  // an attribute of rec
    if (twice.retyped_sd) {
      fsck_out_printf("Record 0x%llx: attribute 0x%x at %u stands twice under one type and name, and holds the "
                      "record's security descriptor: its type was damaged.\n",
                      static_cast<ull>(n), t, static_cast<unsigned>(a - rec));
      FSCK_PUT(ntfs_attr_record, type, a, static_cast<uint32_t>(AT_SECURITY_DESCRIPTOR));
    } else {
      fsck_out_printf("Record 0x%llx: attribute 0x%x at %u stands twice under one type and name; the other is "
                      "the one the file keeps, and this one can go.\n",
                      static_cast<ull>(n), t, static_cast<unsigned>(a - rec));
      const int removed = fsck_rec_attr_remove(rec, rs, a);
      attrs_gather(rec, rs, &attrs);
      if (removed != 0) return true;
    }
    settled = true;
  }
  return settled;
}

void scan_one(fsck_volume* vol, uint64_t n, uint8_t* rec, scan_state& st) {
  const size_t rs = vol->record_size;
  fsck_record& r = vol->records[n];
  if (bit(vol->mft_bitmap, n)) r.flags |= FSCK_REC_IN_BITMAP;
  if (memcmp(rec, "FILE", 4) != 0 || fsck_mst_unfix(rec, rs) != 0) return;
  // A header whose offset to the attributes was damaged: they start where
  // they always start, and the record is counted from there.
  bool attrs_moved = false;
  // Where the attributes end, as the header places them: walked once here
  // for the files' records, and again below only where a mend changed them.
  // A sound header over a whole chain (nearly every file's record) gives
  // both at once: that walk ends where the walk of the lengths ends, and
  // takes the attributes the checks below take (st.attrs), with nothing to
  // mend.
  uint32_t used_end_seen = 0;
  bool chain_whole = false;
  st.attrs.clear();
  if (n > 23 && (fsck_rec_flags(rec) & MFT_RECORD_IN_USE)) {
    used_end_seen = fsck_rec_sane(rec, rs) ? fsck_chain_whole_end(rec, rs, &st.attrs) : 0;
    chain_whole = used_end_seen != 0;
    if (!chain_whole) used_end_seen = fsck_rec_used_end(rec, rs);
    if (const uint32_t home = used_end_seen != 0 ? 0 : fsck_rec_attrs_home(rec, rs)) {
      fsck_out_printf("Record 0x%llx: its attributes offset 0x%x is not where they start (0x%x).\n", static_cast<ull>(n),
                      fsck_rec_attrs_ofs(rec), home);
      vol->used_fix_list.push_back(n);
      FSCK_PUT(ntfs_mft_record, attrs_offset, rec, static_cast<uint16_t>(home));
      attrs_moved = true;
    }
  }
  // A file's attribute chain that breaks is mended first where the mend is
  // proven (the repair makes the same mends): the rest of the check then
  // counts the record as it will be, its attributes after the break kept.
  // A whole chain's walk gives the attributes the checks below take
  // (st.attrs), unless the record changes before them.
  std::vector<fsck_chain_mend> chain;
  if (!chain_whole && (fsck_rec_flags(rec) & MFT_RECORD_IN_USE) && fsck_rec_sane(rec, rs)) {
    chain = fsck_chain_mend_record(vol, n, rec, rs, &st.attrs);
    for (const fsck_chain_mend& m : chain)
      fsck_out_printf("Record 0x%llx: attribute 0x%x: %s.\n", static_cast<ull>(n), m.type, m.finding.c_str());
  }
  // Bytes in use must end right after the end marker (so they are a
  // multiple of 8 as well).
  const uint32_t used_end = used_end_seen != 0 && chain.empty() ? used_end_seen : fsck_rec_used_end(rec, rs);
  if (!fsck_rec_sane(rec, rs) || (used_end != 0 && used_end != fsck_rec_bytes_in_use(rec))) {
    uint32_t end = used_end;
    if (!end) return;
    fsck_out_printf("Record 0x%llx: bytes in use %u, its attributes end at %u.\n",
                    static_cast<ull>(n), fsck_rec_bytes_in_use(rec), end);
    if (!attrs_moved) vol->used_fix_list.push_back(n);
    FSCK_PUT(ntfs_mft_record, bytes_in_use, rec, end);
    st.attrs.clear();
  }
  r.flags |= FSCK_REC_SOUND;
  r.sequence = fsck_rec_sequence(rec);
  r.link_count = fsck_rec_link_count(rec);
  if (fsck_rec_flags(rec) & MFT_RECORD_IS_DIRECTORY) r.flags |= FSCK_REC_DIRECTORY;
  uint64_t bref = fsck_rec_base_ref(rec);
  if (bref && (fsck_rec_flags(rec) & MFT_RECORD_IN_USE) && holds_own_identity(rec, rs)) {
    fsck_out_printf(
        "Record 0x%llx: its base-record reference 0x%llx is stray: it holds its own $STANDARD_INFORMATION "
        "and $FILE_NAME, so it is a base record.\n",
        static_cast<ull>(n), static_cast<ull>(bref));
    vol->base_ref_fix_list.push_back(n);
    bref = 0;
  } else if (bref && (fsck_rec_flags(rec) & MFT_RECORD_IN_USE) && fsck_is_system_record(n) &&
             !fsck_system_record_may_extend(n, bref)) {
    // A system record is a base record whatever the field says (but for
    // $MFT's own extension records): never taken for an orphaned extension
    // and freed.
    fsck_out_printf("Record 0x%llx: its base-record reference 0x%llx is stray: a system record is a base record.\n",
                    static_cast<ull>(n), static_cast<ull>(bref));
    vol->base_ref_fix_list.push_back(n);
    bref = 0;
  }
  if (bref) {
    r.flags |= FSCK_REC_EXTENSION;
    r.base_ref = bref;
  }
  if (fsck_rec_flags(rec) & MFT_RECORD_IN_USE) r.flags |= FSCK_REC_IN_USE;
  if (!(r.flags & FSCK_REC_IN_USE)) return;
  // A header with room for it (update sequence at 48 or later) names its own
  // record; a wrong number is put right with the bytes in use.
  if (fsck_rec_usa_ofs(rec) >= sizeof(ntfs_mft_record) &&
      FSCK_GET(ntfs_mft_record, mft_record_number, rec) != static_cast<uint32_t>(n)) {
    fsck_out_printf("Record 0x%llx: its header names record 0x%x.\n", static_cast<ull>(n),
                    FSCK_GET(ntfs_mft_record, mft_record_number, rec));
    if (vol->used_fix_list.empty() || vol->used_fix_list.back() != n) vol->used_fix_list.push_back(n);
  }
  uint64_t base = bref ? ntfs_mref_record(bref) : n;
  if (base >= vol->record_count) return;
  bool mendable = !chain.empty();
  // The attributes as the checks below take them: those of the chain's
  // walk, or gathered here, and again where settling those that stand
  // twice changes the record.
  if (st.attrs.empty()) attrs_gather(rec, rs, &st.attrs);
  if (n > 23 && bref == 0 && restore_lost_types(vol, n, rec, st.attrs)) mendable = true;
  if (n > 23 && settle_attrs_twice(n, rec, rs, st.attrs)) mendable = true;
  if (scan_attributes(vol, n, rec, base, bref == 0, &mendable, st)) {
    mark_corrupt(vol, n, rec);
    return;
  }
  // The header's directory flag against what the record holds: the record
  // is counted as what it will be.  Only a record whose flag and index
  // disagree is looked at again.
  const bool has_root = r.dir_slot >= 0 && vol->dirs[static_cast<size_t>(r.dir_slot)].root_record >= 0;
  fsck_dir_flag_remedy dir_flag = (n > 23 || n == 5) && bref == 0 && has_root != ((r.flags & FSCK_REC_DIRECTORY) != 0)
                                      ? fsck_dir_flag_fault(rec, rs, false)
                                      : fsck_dir_flag_remedy::none;
  // The root directory stays one: it may only be given an empty index.
  if (n == 5 && dir_flag != fsck_dir_flag_remedy::empty_root) dir_flag = fsck_dir_flag_remedy::none;
  if (dir_flag == fsck_dir_flag_remedy::set_flag) {
    fsck_out_printf("Record 0x%llx: its header does not say directory, but it holds a $I30 index and no unnamed "
                    "$DATA: it is a directory.\n",
                    static_cast<ull>(n));
    r.flags |= FSCK_REC_DIRECTORY;
  } else if (dir_flag == fsck_dir_flag_remedy::clear_flag) {
    fsck_out_printf("Record 0x%llx: its header says directory, but it holds an unnamed $DATA and no $I30 index, and "
                    "no name of it says directory: it is a file.\n",
                    static_cast<ull>(n));
    r.flags &= static_cast<uint16_t>(~FSCK_REC_DIRECTORY);
  } else if (dir_flag == fsck_dir_flag_remedy::empty_root) {
    fsck_out_printf("Record 0x%llx: a directory without an index and without data; it can be given an empty index, "
                    "which the names of its children then fill.\n",
                    static_cast<ull>(n));
  }
  if (dir_flag != fsck_dir_flag_remedy::none) {
    r.flags |= FSCK_REC_DIR_FLAG_MEND;
    mendable = true;
  }
  if (mendable) {
    vol->attr_mend_list.push_back(n);
    fsck_out_printf("Record 0x%llx: its faulty attributes can be mended or removed; the file is kept.\n",
                    static_cast<ull>(n));
  }
}

// Asks for large pages under a table about to be filled: on a volume of
// many files the tables are megabytes, and every 4 KiB page of them first
// touched was a fault of its own (a tenth of the check's time on a virtual
// machine).  A hint: where the system gives none, nothing changes.
template <typename T>
void large_table_hint(std::vector<T>& table) {
#ifdef MADV_HUGEPAGE
  constexpr uintptr_t kLarge = uintptr_t{2} << 20;
  const auto from = reinterpret_cast<uintptr_t>(table.data());
  const uintptr_t to = from + table.capacity() * sizeof(T);
  const uintptr_t first = (from + kLarge - 1) & ~(kLarge - 1), last = to & ~(kLarge - 1);
  if (last > first) (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#else
  (void)table;
#endif
}

}  // namespace

int fsck_check_tables_alloc(fsck_volume* vol) {
  return fsck_guard(vol, [vol] {
    vol->records.reserve(vol->record_count);
    large_table_hint(vol->records);
    vol->records.assign(vol->record_count, fsck_record{});
    vol->cluster_map.assign(static_cast<size_t>(vol->total_clusters / 8 + 8), 0);
    std::vector<uint8_t>().swap(vol->cluster_twice);
    return 0;
  });
}

int fsck_record_scan(fsck_volume* vol) {
  const size_t rs = vol->record_size;
  // Records per read: 128 KiB, which the processor's second-level cache
  // still holds when the scan comes to the records the system copied
  // there (batches of 1 MiB left them to be fetched again from memory: a
  // tenth of the check's time on a volume of many files).  A group of
  // 1024 records that may not lie whole on the device is read in one, and
  // then record by record where that fails.
  constexpr uint64_t kGroup = 1024;
  const uint64_t batch = std::max<uint64_t>(1, (uint64_t{128} << 10) / std::max<size_t>(rs, 1));
  return fsck_guard(vol, [&] {
    // Not zeroed: every record is read into it (or zeroed after a failed read).
    fsck_io_buffer buf(static_cast<size_t>(std::min<uint64_t>(kGroup, vol->record_count) * rs));
    scan_state st;
    // Names already in the table (none, when the check's tables start
    // empty) are counted after the scan with the others.
    st.names_by_base = vol->names.empty();
    // Room for one name of 16 characters per record in use, the common
    // case: growing the table by doubling copied it and touched fresh
    // memory a quarter of the scan's time on a volume of many files.
    uint64_t in_use = 0;
    if (vol->mft_bitmap != nullptr) {
      const uint64_t bytes =
          std::min<uint64_t>(static_cast<uint64_t>(vol->mft_bitmap_size), (vol->record_count + 7) / 8);
      for (uint64_t i = 0; i < bytes; i++) in_use += static_cast<uint64_t>(__builtin_popcount(vol->mft_bitmap[i]));
    }
    in_use = std::max<uint64_t>(in_use, 4096);
    vol->names.reserve(static_cast<size_t>(in_use));
    vol->name_pool.reserve(static_cast<size_t>(in_use * 16));
    large_table_hint(vol->names);
    large_table_hint(vol->name_pool);
    st.per_parent.assign(static_cast<size_t>(vol->record_count) + 2, 0);
    st.bucket.reserve(static_cast<size_t>(in_use));
    uint64_t group_end = 0, step = batch;
    for (uint64_t first = 0, cnt = 0; first < vol->record_count; first += cnt) {
      if (first >= group_end) {
        group_end = std::min(first + kGroup, vol->record_count);
        const bool whole = rl_on_device(vol, &vol->mft_runs, static_cast<int64_t>(first * rs), (group_end - first) * rs);
        step = whole ? batch : group_end - first;
      }
      cnt = std::min(step, group_end - first);
      if (fsck_rl_rw(vol, &vol->mft_runs, static_cast<int64_t>(first * rs), buf.get(), cnt * rs, 0) !=
          0) {
        for (uint64_t i = 0; i < cnt; i++) {
          uint8_t* r = buf.get() + i * rs;
          if (fsck_rl_rw(vol, &vol->mft_runs, static_cast<int64_t>((first + i) * rs), r, rs, 0) != 0) {
            memset(r, 0, rs);
            vol->read_errors++;
          }
        }
      }
      // Records the load took from $MFTMirr are scanned as the mirror holds them.
      for (uint64_t n = first; n < first + cnt && n < 16; n++)
        if (((vol->from_mirror >> n) & 1) && fsck_mft_read_record(vol, n, buf.get() + (n - first) * rs, 1) != 0)
          memset(buf.get() + (n - first) * rs, 0, rs);
      for (uint64_t i = 0; i < cnt; i++) scan_one(vol, first + i, buf.get() + i * rs, st);
    }
    // Reorder the names by base record, keeping scan order within one base.
    // The scan meets them in that order but for names held by extension
    // records ahead of their base: most volumes need no sort (and its
    // buffer, a copy of the whole table).
    // The counts the scan kept hold when the names came in that order;
    // otherwise they are made again over the sorted table.
    const auto parent_of = [vol](size_t slot) { return ntfs_mref_record(vol->names[slot].parent_ref); };
    if (!st.names_by_base) {
      const auto by_base = [](const fsck_name& a, const fsck_name& b) { return a.base < b.base; };
      for (const fsck_name& s : vol->names) vol->records[s.base].name_count = 0;
      std::stable_sort(vol->names.begin(), vol->names.end(), by_base);
      std::fill(st.per_parent.begin(), st.per_parent.end(), 0);
      st.bucket.clear();
      for (size_t i = 0; i < vol->names.size(); i++) {
        fsck_record& r = vol->records[vol->names[i].base];
        if (r.name_count == 0) r.first_name = static_cast<int32_t>(i);
        r.name_count++;
        st.bucket.push_back(static_cast<uint32_t>(std::min(parent_of(i), vol->record_count)));
        st.per_parent[st.bucket.back() + 1]++;
      }
    }
    // The names in order of parent, keeping the scan order: counted out by
    // parent record, those naming a parent past the last record sorted
    // after them.
    std::vector<uint32_t>& at = st.per_parent;
    for (size_t i = 1; i < at.size(); i++) at[i] += at[i - 1];
    const auto beyond = static_cast<std::ptrdiff_t>(at[static_cast<size_t>(vol->record_count)]);
    vol->names_by_parent.resize(vol->names.size());
    for (size_t i = 0; i < vol->names.size(); i++) vol->names_by_parent[at[st.bucket[i]]++] = static_cast<uint32_t>(i);
    std::stable_sort(vol->names_by_parent.begin() + beyond, vol->names_by_parent.end(),
                     [&](uint32_t a, uint32_t b) { return parent_of(a) < parent_of(b); });
    return 0;
  });
}

// ---- directory indexes -----------------------------------------------------------

namespace {

struct walk_ctx {
  fsck_volume* vol;
  uint64_t dir;
  fsck_dir* slot;
  std::vector<uint8_t> used;  // blocks met by the walk
  uint64_t nblocks;
  uint8_t prev[578];
  size_t prev_len;
  bool bad;
  int stale_printed;
  // The directory's $INDEX_ALLOCATION read whole beforehand (one read in
  // place of one per block), or null: blocks are then read one by one.
  const uint8_t* alloc = nullptr;
  // The lines of names the walk chose to take from their entries, by the
  // name's slot: said once the walk is over, as an entry met later may
  // list the record by its own name and withdraw the choice
  // (withdraw_listed_keeps), which then is the one line of that entry.
  std::vector<std::pair<size_t, std::string>> keep_lines;
};

// The slots of the names whose parent is record dir (vol->names_by_parent).
std::pair<const uint32_t*, const uint32_t*> children_of(const fsck_volume* vol, uint64_t dir) {
  const uint32_t* first = vol->names_by_parent.data();
  const uint32_t* last = first + vol->names_by_parent.size();
  auto parent = [vol](uint32_t slot) { return ntfs_mref_record(vol->names[slot].parent_ref); };
  first = std::partition_point(first, last, [&](uint32_t slot) { return parent(slot) < dir; });
  return {first, std::partition_point(first, last, [&](uint32_t slot) { return parent(slot) == dir; })};
}

void key_name(const uint8_t* key, char* out, size_t size) {
  fsck_name_to_utf8_le(fsck_fn_name(key), fsck_fn_name_len(key), out, size);
}

void node_finding(walk_ctx& c, const char* fmt, uint64_t a = 0) {
  fsck_out_printf(fmt, static_cast<ull>(c.dir), static_cast<ull>(a));
  c.vol->structure++;
  c.bad = true;
}

// A name no reader can take: empty, an unknown namespace, a NUL or a slash,
// a lone surrogate; in the Win32 and DOS namespaces also a control
// character or one of "*:<>?\|.
const char* name_fault(const uint8_t* name_le, unsigned units, uint8_t name_space) {
  if (units == 0) return "empty";
  if (name_space > 3) return "in no known namespace";
  for (unsigned i = 0; i < units; i++) {
    const uint16_t ch = ntfs_get_le16(name_le + 2 * i);
    if (ch == 0 || ch == '/') return "not a valid name";
    if (ch >= 0xD800 && ch <= 0xDBFF) {
      if (i + 1 < units && ntfs_get_le16(name_le + 2 * i + 2) >= 0xDC00 && ntfs_get_le16(name_le + 2 * i + 2) <= 0xDFFF) {
        i++;
        continue;
      }
      return "not a valid name";
    }
    if (ch >= 0xDC00 && ch <= 0xDFFF) return "not a valid name";
    if (name_space != 0 && (ch < 0x20 || (ch < 0x80 && strchr("\"*:<>?\\|", ch) != nullptr))) return "not a valid name";
  }
  return nullptr;
}

// Two $FILE_NAME values (keys) in the same parent and namespace whose names
// have one length and differ in exactly one UTF-16 unit.
bool one_unit_apart(const uint8_t* a, const uint8_t* b) {
  const unsigned n = fsck_fn_name_len(a);
  if (n != fsck_fn_name_len(b) || fsck_fn_name_space(a) != fsck_fn_name_space(b) ||
      FSCK_GET(ntfs_file_name_attr, parent_directory, a) != FSCK_GET(ntfs_file_name_attr, parent_directory, b))
    return false;
  unsigned differ = 0;
  for (unsigned i = 0; i < n; i++)
    differ += ntfs_get_le16(fsck_fn_name(a) + 2 * i) != ntfs_get_le16(fsck_fn_name(b) + 2 * i) ? 1 : 0;
  return differ == 1;
}

// The base record of a file other than `self` whose $FILE_NAME puts it in
// directory dir under the very name of key, or self.  (Names equal only
// upper-cased are two files' in the POSIX namespace.)
uint64_t other_owner(const fsck_volume* vol, uint64_t dir, const uint8_t* key, uint64_t self) {
  const unsigned n = fsck_fn_name_len(key);
  const auto [first, last] = children_of(vol, dir);
  for (const uint32_t* it = first; it != last; it++) {
    const fsck_name& o = vol->names[*it];
    if (o.base == self || o.name_length != n) continue;
    bool same = true;
    for (unsigned k = 0; k < n && same; k++)
      same = vol->name_pool[o.chars + k] == ntfs_get_le16(fsck_fn_name(key) + 2 * k);
    if (same) return o.base;
  }
  return self;
}

void say_listed_name_kept(uint64_t dir, uint64_t record, const char* record_name, const char* entry_name) {
  fsck_out_printf("Directory 0x%llx: record 0x%llx keeps its $FILE_NAME \"%s\", which an entry of its own lists; "
                  "the entry \"%s\" goes.\n",
                  static_cast<ull>(dir), static_cast<ull>(record), record_name, entry_name);
}

// An entry whose key names no $FILE_NAME of its record, where the record has
// exactly one name in this directory and namespace (or in no known
// namespace, which only damage gives): the two copies of one name disagree.  The entry's copy is kept when it is a valid name and the
// record's is not, or the record's would not sit where the entry sits in the
// directory's collation order (between the entry before it, prev, and the
// one after it, next), or another file of the directory has that name, or
// the two are one character apart in a directory sound so far (a tie: the
// listed spelling is kept).  Otherwise the record's copy is kept and the
// index is rebuilt from it; so also, before any of these, where the entry's
// name is another file's or an entry of its own lists the record's name.
// True when the entry's copy is kept (queued for the repair).
bool choose_name(walk_ctx& c, const uint8_t* e, const uint8_t* prev, const uint8_t* next) {
  fsck_volume* vol = c.vol;
  const uint8_t* key = fsck_ie_key(e);
  const uint64_t r = ntfs_mref_record(fsck_ie_ref(e));
  const fsck_record& rec = vol->records[r];
  const uint8_t ns = fsck_fn_name_space(key);
  size_t slot = 0;
  int count = 0;
  for (int32_t i = 0; i < rec.name_count; i++) {
    const fsck_name& s = vol->names[static_cast<size_t>(rec.first_name + i)];
    if (ntfs_mref_record(s.parent_ref) != c.dir || (s.name_space != ns && s.name_space <= 3)) continue;
    slot = static_cast<size_t>(rec.first_name + i);
    count++;
  }
  if (count != 1 || !vol->upcase) return false;
  const fsck_name& s = vol->names[slot];
  // The record's copy as a key: its 66-byte header and its name.
  std::vector<uint8_t> own(sizeof s.value + 2u * s.name_length);
  memcpy(own.data(), s.value, sizeof s.value);
  for (unsigned i = 0; i < s.name_length; i++) ntfs_put_le16(own.data() + sizeof s.value + 2 * i, vol->name_pool[s.chars + i]);
  char entry_name[1100], record_name[1100];
  key_name(key, entry_name, sizeof entry_name);
  key_name(own.data(), record_name, sizeof record_name);
  // The entry's name is another file's: that file's $FILE_NAME puts it in
  // this directory under that very name.  Its reference, not the record's
  // copy of a name, is what went wrong; the record keeps its own name and
  // the index is laid out again from the records' names.
  const uint64_t owner = other_owner(vol, c.dir, key, s.base);
  if (owner != s.base) {
    fsck_out_printf("Directory 0x%llx: entry \"%s\" names record 0x%llx, whose $FILE_NAME is \"%s\", but the "
                    "name is record 0x%llx's; the $FILE_NAME's name is kept.\n",
                    static_cast<ull>(c.dir), entry_name, static_cast<ull>(r), record_name, static_cast<ull>(owner));
    return false;
  }
  // An entry met earlier lists the record by its own name: see
  // withdraw_listed_keeps for one met later.
  if (s.found) {
    say_listed_name_kept(c.dir, s.base, record_name, entry_name);
    return false;
  }
  const char* why = name_fault(fsck_fn_name(own.data()), s.name_length, s.name_space);
  if (!why && ((prev && fsck_collate_fn(vol, prev, own.data()) >= 0) ||
               (next && fsck_collate_fn(vol, own.data(), next) >= 0)))
    why = "out of the directory's collation order";
  const auto [first, last] = children_of(vol, c.dir);
  for (const uint32_t* it = first; !why && it != last; it++) {
    const fsck_name& o = vol->names[*it];
    if (*it == slot || o.base == s.base || o.name_length != s.name_length) continue;
    bool same = true;
    for (unsigned k = 0; k < o.name_length && same; k++) {
      const uint16_t x = vol->name_pool[o.chars + k], y = vol->name_pool[s.chars + k];
      same = (x < vol->upcase_len ? vol->upcase[x] : x) == (y < vol->upcase_len ? vol->upcase[y] : y);
    }
    if (same) why = "the name of another file in the directory";
  }
  // A tie: both spellings valid and in place.  Where they differ in one
  // character alone (same length, namespace and parent) and the directory's
  // walk has met nothing wrong so far, the spelling the directory lists is
  // kept: it is the path every reader found the file at before the repair.
  if (!why && !c.bad && one_unit_apart(key, own.data()) &&
      name_fault(fsck_fn_name(key), fsck_fn_name_len(key), ns) == nullptr)
    why = "one character off the entry's, the spelling the directory lists";
  if (!why || name_fault(fsck_fn_name(key), fsck_fn_name_len(key), ns) != nullptr) {
    fsck_out_printf("Directory 0x%llx: record 0x%llx is named \"%s\" by its entry and \"%s\" by its $FILE_NAME; "
                    "the $FILE_NAME's name is kept.\n",
                    static_cast<ull>(c.dir), static_cast<ull>(r), entry_name, record_name);
    return false;
  }
  char line[2600];
  snprintf(line, sizeof line,
           "Directory 0x%llx: record 0x%llx is named \"%s\" by its entry and \"%s\" by its $FILE_NAME, which is %s; "
           "the entry's name is kept.\n",
           static_cast<ull>(c.dir), static_cast<ull>(r), entry_name, record_name, why);
  c.keep_lines.emplace_back(slot, line);
  vol->name_keep_list.push_back(fsck_name_keep{c.dir, slot, std::vector<uint8_t>(key, key + fsck_ie_key_len(e))});
  return true;
}

// An entry whose key names its record by the very name the record's
// $FILE_NAME holds, in the same namespace, while that $FILE_NAME's parent
// reference names no directory in use (beyond $MFT, a free record, a file,
// another sequence number): the parent reference alone was damaged, and
// the entry that every reader found the file through says where it lives.
// The entry's key is written back over the record's copy (queued for the
// repair; true then) rather than the name sent to the recovered-files
// folder.
bool parent_from_entry(walk_ctx& c, const uint8_t* e) {
  fsck_volume* vol = c.vol;
  const uint8_t* key = fsck_ie_key(e);
  const uint64_t r = ntfs_mref_record(fsck_ie_ref(e));
  const fsck_record& rec = vol->records[r];
  const unsigned nl = fsck_fn_name_len(key);
  if (ntfs_mref_record(FSCK_GET(ntfs_file_name_attr, parent_directory, key)) != c.dir ||
      fsck_ie_key_len(e) < sizeof(ntfs_file_name_attr) + 2u * nl ||
      name_fault(fsck_fn_name(key), nl, fsck_fn_name_space(key)) != nullptr)
    return false;
  size_t slot = 0;
  int count = 0;
  for (int32_t i = 0; i < rec.name_count; i++) {
    const size_t at = static_cast<size_t>(rec.first_name + i);
    const fsck_name& s = vol->names[at];
    if (s.name_space != fsck_fn_name_space(key) || s.name_length != nl) continue;
    bool same = true;
    for (unsigned k = 0; k < nl && same; k++) same = vol->name_pool[s.chars + k] == ntfs_get_le16(fsck_fn_name(key) + 2 * k);
    if (!same) continue;
    const uint64_t p = ntfs_mref_record(s.parent_ref);
    if (p < vol->record_count) {
      const fsck_record& pr = vol->records[p];
      const bool dir = (pr.flags & (FSCK_REC_IN_USE | FSCK_REC_DIRECTORY | FSCK_REC_EXTENSION)) ==
                       (FSCK_REC_IN_USE | FSCK_REC_DIRECTORY);
      if (dir && (ntfs_mref_seq(s.parent_ref) == 0 || ntfs_mref_seq(s.parent_ref) == pr.sequence)) return false;
    }
    slot = at;
    count++;
  }
  if (count != 1) return false;
  char name[1100];
  key_name(key, name, sizeof name);
  fsck_out_printf("Directory 0x%llx: record 0x%llx is named \"%s\" by its entry and by its $FILE_NAME, whose parent "
                  "0x%llx is no directory; the entry's parent is kept.\n",
                  static_cast<ull>(c.dir), static_cast<ull>(r), name,
                  static_cast<ull>(ntfs_mref_record(vol->names[slot].parent_ref)));
  vol->name_keep_list.push_back(fsck_name_keep{c.dir, slot, std::vector<uint8_t>(key, key + fsck_ie_key_len(e))});
  return true;
}

// An entry naming a sound base record that has no $FILE_NAME left at all
// while its link count still counts names: the entry's key, a whole
// $FILE_NAME value with a valid name, is what the record lost.  Queued for
// the repair to give it back; true then.  (A record the repair rewrote to
// keep a given-up file's data has a link count of 0 and goes to the
// recovered-files folder.)
bool restore_name(walk_ctx& c, const uint8_t* e) {
  fsck_volume* vol = c.vol;
  const uint64_t r = ntfs_mref_record(fsck_ie_ref(e));
  const fsck_record& rec = vol->records[r];
  const uint8_t* key = fsck_ie_key(e);
  const uint8_t nl = fsck_fn_name_len(key);
  const size_t len = sizeof(ntfs_file_name_attr) + 2u * nl;
  if (rec.name_count != 0 || rec.link_count == 0 || (rec.flags & FSCK_REC_CORRUPT) || fsck_ie_key_len(e) < len ||
      name_fault(fsck_fn_name(key), nl, fsck_fn_name_space(key)) != nullptr)
    return false;
  char name[1100];
  key_name(key, name, sizeof name);
  fsck_out_printf("Directory 0x%llx: record 0x%llx has no $FILE_NAME left; its name \"%s\" can be taken from its "
                  "entry.\n",
                  static_cast<ull>(c.dir), static_cast<ull>(r), name);
  vol->name_restore_list.push_back(fsck_name_restore{r, std::vector<uint8_t>(key, key + len)});
  return true;
}

// An entry whose reference's sequence number is not its record's: when the
// record is a directory that no name of a child reaches with its present
// sequence number and at least one reaches with the entry's, the record's
// own sequence number is what was damaged (every reference agrees on
// another).  Queued for the repair; true then.  (A file's entry goes as
// dangling: the rebuild gives the name back from the file's $FILE_NAME.)
// The system directories too: $Extend's entries removed would send
// $ObjId, $Quota and $Reparse to the recovered-files folder.
bool sequence_damaged(fsck_volume* vol, const uint8_t* e) {
  const uint64_t r = ntfs_mref_record(fsck_ie_ref(e));
  const uint16_t want = ntfs_mref_seq(fsck_ie_ref(e));
  const fsck_record& rec = vol->records[r];
  if (!(rec.flags & FSCK_REC_DIRECTORY) || (rec.flags & FSCK_REC_EXTENSION)) return false;
  uint64_t agree = 0;
  const auto [first, last] = children_of(vol, r);
  for (const uint32_t* it = first; it != last; it++) {
    const fsck_name& s = vol->names[*it];
    if (ntfs_mref_seq(s.parent_ref) == rec.sequence) return false;
    if (ntfs_mref_seq(s.parent_ref) == want) agree++;
  }
  if (agree == 0) return false;
  if (rec.seq_fix != 0) return rec.seq_fix == want;
  fsck_out_printf("Record 0x%llx: its sequence number %u is not the %u that its directory entry and %llu names "
                  "of its children give.\n",
                  static_cast<ull>(r), rec.sequence, want, static_cast<ull>(agree));
  vol->seq_fix_list.push_back(fsck_seq_fix{r, want});
  vol->records[r].seq_fix = want;
  return true;
}

// next: the key of the entry that follows in the node, or nullptr.
void check_entry_name(walk_ctx& c, const uint8_t* e, const uint8_t* next) {
  fsck_volume* vol = c.vol;
  const uint8_t* key = fsck_ie_key(e);
  uint16_t klen = fsck_ie_key_len(e);
  c.vol->index_entries++;
  if (vol->upcase && c.prev_len && fsck_collate_fn(vol, c.prev, key) >= 0) {
    fsck_out_printf("Directory 0x%llx: index entries out of order.\n", static_cast<ull>(c.dir));
    vol->structure++;
    c.bad = true;
  }
  uint8_t prev[sizeof c.prev];
  const bool had_prev = c.prev_len != 0;
  memcpy(prev, c.prev, c.prev_len);  // a key is read no further than its length
  c.prev_len = std::min<size_t>(klen, sizeof c.prev);
  memcpy(c.prev, key, c.prev_len);
  if (c.dir == 5 && fsck_is_hiberfil_name(fsck_fn_name(key), fsck_fn_name_len(key)))
    fsck_hiber_probe_record(vol, ntfs_mref_record(fsck_ie_ref(e)), ntfs_mref_seq(fsck_ie_ref(e)));
  int dangling = 0;
  const char* why = fsck_entry_check(vol, c.dir, e, &dangling);
  char name[1100];
  if (why) {
    key_name(key, name, sizeof name);
    fsck_out_printf("Directory 0x%llx: entry \"%s\" -> record 0x%llx: %s.\n",
                    static_cast<ull>(c.dir), name, static_cast<ull>(ntfs_mref_record(fsck_ie_ref(e))), why);
    if (strcmp(why, "record corrupt") == 0)
      vol->corrupt_entry_names.push_back(fsck_entry_name{ntfs_mref_record(fsck_ie_ref(e)), c.dir, name});
    if (dangling && strcmp(why, "sequence number mismatch") == 0 && sequence_damaged(vol, e)) {
      // The record's sequence number is what changed: mended, not the entry removed.
    } else if (dangling) {
      vol->dangling++;
      fsck_dangling d{c.dir, fsck_ie_ref(e), {}};
      snprintf(d.reason, sizeof d.reason, "%s", why);
      vol->dangling_list.push_back(d);
    } else if (strcmp(why, "no matching $FILE_NAME") == 0 && parent_from_entry(c, e)) {
      // The record's parent reference is mended from the entry; the index stays.
    } else if (strcmp(why, "no matching $FILE_NAME") == 0 && restore_name(c, e)) {
      // The record gets its name back from the entry; the index stays.
    } else if (strcmp(why, "no matching $FILE_NAME") == 0 && choose_name(c, e, had_prev ? prev : nullptr, next)) {
      // The record's copy is mended from the entry; the index stays.
    } else {
      vol->structure++;
      c.bad = true;
    }
    return;
  }
  uint64_t r = ntfs_mref_record(fsck_ie_ref(e));
  fsck_record& rec = vol->records[r];
  rec.flags |= FSCK_REC_NAMED;
  rec.index_names++;
  // A key that claims a reparse point the file does not have: readers that
  // take the file's type from the listing show it as a link.  The entry is
  // mended where it lies; where that failed, the rebuild lays the keys out
  // again from the records' own names.
  if (fsck_entry_claims_absent_reparse(vol, e)) {
    key_name(key, name, sizeof name);
    fsck_out_printf("Directory 0x%llx: entry \"%s\" claims a reparse point that record 0x%llx does not have.\n",
                    static_cast<ull>(c.dir), name, static_cast<ull>(r));
    vol->structure++;
    const fsck_reclist& failed = vol->reparse_claim_unmended;
    if (std::find(failed.begin(), failed.end(), c.dir) != failed.end())
      c.bad = true;
    else if (vol->reparse_claim_list.empty() || vol->reparse_claim_list.back() != c.dir)
      vol->reparse_claim_list.push_back(c.dir);
  }
  if (rec.si_valid && r != c.dir && r >= 16) {
    bool stale = static_cast<int64_t>(FSCK_GET(ntfs_file_name_attr, last_data_change_time, key)) != rec.si_times[1] ||
                 static_cast<int64_t>(FSCK_GET(ntfs_file_name_attr, last_mft_change_time, key)) != rec.si_times[2] ||
                 static_cast<int64_t>(FSCK_GET(ntfs_file_name_attr, last_access_time, key)) != rec.si_times[3];
    if (!(rec.flags & FSCK_REC_DIRECTORY) && rec.data_valid)
      stale = stale || FSCK_GET(ntfs_file_name_attr, allocated_size, key) != rec.data_alloc ||
              FSCK_GET(ntfs_file_name_attr, data_size, key) != rec.data_size;
    if (stale) {
      if (vol->verbose || vol->stale_entries < 5) {
        key_name(key, name, sizeof name);
        fsck_out_printf("Directory 0x%llx: entry \"%s\" has stale times or sizes (minor).\n",
                        static_cast<ull>(c.dir), name);
      }
      vol->stale_entries++;
    }
  }
}

// The key of the entry at off in a node of index length il when it is a
// whole entry with a name, else nullptr.
const uint8_t* following_key(const uint8_t* hdr, uint32_t il, size_t off) {
  if (off + 16 > il) return nullptr;
  const uint8_t* e = hdr + off;
  const uint16_t klen = fsck_ie_key_len(e);
  if ((fsck_ie_flags(e) & INDEX_ENTRY_END) || klen < 66 || off + 16 + klen > il ||
      klen < 66u + 2u * fsck_fn_name_len(fsck_ie_key(e)))
    return nullptr;
  return fsck_ie_key(e);
}

void index_walk(walk_ctx& c, const uint8_t* hdr, size_t avail, int depth) {
  fsck_volume* vol = c.vol;
  uint32_t eo = fsck_ih_entries_ofs(hdr), il = fsck_ih_index_len(hdr);
  bool node = fsck_ih_flags(hdr) & INDEX_NODE;
  // Entries are 8-byte aligned: so are their offset and the length that ends them.
  if (avail < il || eo < 16 || eo % 8 != 0 || il % 8 != 0) {
    node_finding(c, "Directory 0x%llx: corrupt index node.\n");
    return;
  }
  const int64_t bs = c.slot->block_size;
  const int64_t unit = bs < static_cast<int64_t>(vol->cluster_size) ? 512 : vol->cluster_size;
  size_t off = eo;
  for (;;) {
    const uint8_t* e = hdr + off;
    if (off + 16 > il) {
      node_finding(c, "Directory 0x%llx: corrupt index node.\n");
      return;
    }
    uint16_t len = fsck_ie_len(e), klen = fsck_ie_key_len(e), fl = fsck_ie_flags(e);
    // Flags other than node and end, or an end entry with a key, are damage too.
    bool ok = len >= 16 && len % 8 == 0 && len <= il - off && (!(fl & INDEX_ENTRY_NODE) || len > 23) &&
              !(fl & ~(INDEX_ENTRY_NODE | INDEX_ENTRY_END)) && (!(fl & INDEX_ENTRY_END) || klen == 0);
    if (ok && !(fl & INDEX_ENTRY_END))
      ok = klen >= 66 && klen >= 66u + 2u * fsck_fn_name_len(fsck_ie_key(e)) &&
           len >= 16u + klen + ((fl & INDEX_ENTRY_NODE) ? 8u : 0u);
    if (!ok) {
      node_finding(c, "Directory 0x%llx: corrupt index node.\n");
      return;
    }
    if (static_cast<bool>(fl & INDEX_ENTRY_NODE) != node) {
      node_finding(c, "Directory 0x%llx: index entry node flag does not match its node.\n");
      return;
    }
    if (fl & INDEX_ENTRY_NODE) {
      int64_t vcn = fsck_ie_vcn(e);
      int64_t pos = 0;
      bool range = vcn >= 0 && depth < 32 && vcn <= c.slot->alloc_size / unit &&
                   !__builtin_mul_overflow(vcn, unit, &pos) && pos % bs == 0 &&
                   pos + bs <= c.slot->alloc_size;
      if (!range) {
        node_finding(c, "Directory 0x%llx: index block vcn 0x%llx out of range.\n",
                     static_cast<uint64_t>(vcn));
      } else if (bit(c.used.data(), static_cast<uint64_t>(pos / bs))) {
        node_finding(c, "Directory 0x%llx: index block vcn 0x%llx used twice.\n",
                     static_cast<uint64_t>(vcn));
      } else {
        uint64_t bi = static_cast<uint64_t>(pos / bs);
        c.used[bi >> 3] |= static_cast<uint8_t>(1u << (bi & 7));
        fsck_io_buffer blk(static_cast<size_t>(bs));
        if (c.alloc != nullptr) memcpy(blk.data(), c.alloc + pos, blk.size());
        if (c.alloc == nullptr && fsck_rl_rw(vol, &c.slot->alloc_runs, pos, blk.data(), blk.size(), 0) != 0) {
          vol->read_errors++;
          vol->structure++;
          c.bad = true;
        } else if (memcmp(blk.data(), "INDX", 4) != 0 || fsck_mst_unfix(blk.data(), blk.size()) != 0 ||
                   FSCK_GET(ntfs_index_block, index_block_vcn, blk.data()) != vcn ||
                   static_cast<int64_t>(FSCK_GET(ntfs_index_block, index.allocated_size, blk.data())) + 24 != bs) {
          node_finding(c, "Directory 0x%llx: index block vcn 0x%llx is corrupt.\n",
                       static_cast<uint64_t>(vcn));
        } else {
          const uint8_t* bh = blk.data() + offsetof(ntfs_index_block, index);
          uint32_t beo = fsck_ih_entries_ofs(bh);
          if (!(fsck_ih_flags(bh) & INDEX_NODE) && beo >= 16 && static_cast<size_t>(beo) + 16 <= blk.size() - 24 &&
              (fsck_ie_flags(bh + beo) & INDEX_ENTRY_END))
            node_finding(c, "Directory 0x%llx: index block vcn 0x%llx holds no entry.\n",
                         static_cast<uint64_t>(vcn));
          index_walk(c, bh, blk.size() - 24, depth + 1);
        }
      }
    }
    if (fl & INDEX_ENTRY_END) return;
    check_entry_name(c, e, following_key(hdr, il, off + len));
    off += len;
  }
}

// The header of a directory's $I30 root: it indexes $FILE_NAME by file name,
// in blocks of the volume's index block size (a power of two from 512 to
// 64 KiB), and its clusters per block count that size in clusters, or in
// 512-byte units or sectors (formatters differ on volumes whose clusters are
// smaller than a block).
bool root_header_sound(const fsck_volume* vol, const uint8_t* v) {
  const uint32_t bs = FSCK_GET(ntfs_index_root, index_block_size, v);
  if (FSCK_GET(ntfs_index_root, type, v) != AT_FILE_NAME ||
      FSCK_GET(ntfs_index_root, collation_rule, v) != COLLATION_FILENAME || bs < 512 || bs > 65536 ||
      (bs & (bs - 1)) || (vol->index_block_size != 0 && bs != vol->index_block_size))
    return false;
  const uint32_t cpb = FSCK_GET(ntfs_index_root, clusters_per_index_block, v);
  return (bs >= vol->cluster_size && cpb == bs / vol->cluster_size) || cpb == bs / 512 ||
         (vol->bytes_per_sector != 0 && cpb == bs / vol->bytes_per_sector);
}

// A name the walk of directory c.dir chose to take from an entry (queued
// from keeps_before on) whose record's own $FILE_NAME another entry of the
// directory lists as it is: the record's name is the one the index agrees
// with, and taking the odd entry's would leave that entry naming the record
// under a name it no longer carries.  The keep is withdrawn and the index
// laid out again from the records' names.
void withdraw_listed_keeps(walk_ctx& c, size_t keeps_before) {
  fsck_volume* vol = c.vol;
  std::vector<fsck_name_keep>& keeps = vol->name_keep_list;
  for (size_t i = keeps_before; i < keeps.size();) {
    const fsck_name& s = vol->names[keeps[i].name];
    if (keeps[i].dir != c.dir || ntfs_mref_record(s.parent_ref) != c.dir || !s.found) {
      i++;
      continue;
    }
    char entry_name[1100], record_name[1100];
    key_name(keeps[i].key.data(), entry_name, sizeof entry_name);
    fsck_name_to_utf8(&vol->name_pool[s.chars], s.name_length, record_name, sizeof record_name);
    say_listed_name_kept(c.dir, s.base, record_name, entry_name);
    const size_t slot = keeps[i].name;
    c.keep_lines.erase(std::remove_if(c.keep_lines.begin(), c.keep_lines.end(),
                                      [slot](const std::pair<size_t, std::string>& l) { return l.first == slot; }),
                       c.keep_lines.end());
    keeps.erase(keeps.begin() + static_cast<std::ptrdiff_t>(i));
    vol->structure++;
    c.bad = true;
  }
}

void check_directory(fsck_volume* vol, uint64_t n) {
  fsck_record& r = vol->records[n];
  fsck_dir& d = vol->dirs[static_cast<size_t>(r.dir_slot)];
  vol->directories++;
  std::vector<uint8_t> rec(vol->record_size);
  if (fsck_mft_read_record(vol, static_cast<uint64_t>(d.root_record), rec.data(), 0) != 0 ||
      !fsck_rec_sane(rec.data(), rec.size())) {
    vol->structure++;
    return;
  }
  // The record as the scan counted it: a broken attribute chain mended as
  // the repair will mend it (the scan said so), so that a dry run reports
  // the index the repair leaves, not the attributes the mend gives back.
  const uint64_t holder = static_cast<uint64_t>(d.root_record);
  if (!(vol->records[holder].flags & FSCK_REC_CORRUPT) && (fsck_rec_flags(rec.data()) & MFT_RECORD_IN_USE))
    fsck_chain_mend_record(vol, holder, rec.data(), rec.size());
  // A damaged name of its index attributes as the repair puts it back.
  if (holder > 23 && !(vol->records[holder].flags & FSCK_REC_CORRUPT))
    for (const uint8_t* a = fsck_attr_next(rec.data(), rec.size(), nullptr); a;
         a = fsck_attr_next(rec.data(), rec.size(), a)) {
      const char* why = nullptr;
      const fsck_index_attr_remedy remedy = fsck_index_attr_fault(vol, rec.data(), rec.size(), a, &why);
      if (remedy != fsck_index_attr_remedy::drop) fsck_index_attr_mend(const_cast<uint8_t*>(a), remedy);
    }
  const uint8_t* root = nullptr;
  for (const uint8_t* a = fsck_attr_next(rec.data(), rec.size(), nullptr); a;
       a = fsck_attr_next(rec.data(), rec.size(), a))
    if (fsck_attr_type(a) == AT_INDEX_ROOT && fsck_attr_name_is(a, kI30, 4)) {
      root = a;
      break;
    }
  if (!root || fsck_attr_nonres(root) || fsck_attr_value_len(root) < 32 || fsck_attr_value_ofs(root) % 8 != 0 ||
      !root_header_sound(vol, root + fsck_attr_value_ofs(root))) {
    fsck_out_printf("Directory 0x%llx: $INDEX_ROOT is corrupt.\n", static_cast<ull>(n));
    vol->structure++;
    return;
  }
  const uint32_t bsz = FSCK_GET(ntfs_index_root, index_block_size, root + fsck_attr_value_ofs(root));
  d.block_size = bsz;
  if (d.alloc_size < 0 || d.alloc_size > fsck_rl_bytes(vol, &d.alloc_runs)) {
    fsck_out_printf("Directory 0x%llx: $INDEX_ALLOCATION size is corrupt.\n", static_cast<ull>(n));
    vol->structure++;
    d.rebuild = 1;
    return;
  }
  walk_ctx c{vol, n, &d, {}, 0, {}, 0, false, 0};
  c.nblocks = static_cast<uint64_t>(d.alloc_size) / bsz;
  c.used.assign(static_cast<size_t>(c.nblocks / 8 + 2), 0);
  // A directory of up to 4 MiB of index blocks that lies whole on the
  // device is read in one go (the walk stays inside alloc_size); otherwise,
  // or where that read fails, block by block, each failure counted on its
  // own.
  constexpr int64_t kWholeAllocation = int64_t{4} << 20;
  std::unique_ptr<fsck_io_buffer> whole;
  if (d.alloc_size > 0 && d.alloc_size <= kWholeAllocation &&
      rl_on_device(vol, &d.alloc_runs, 0, static_cast<uint64_t>(d.alloc_size))) {
    whole = std::make_unique<fsck_io_buffer>(static_cast<size_t>(d.alloc_size));
    if (fsck_rl_rw(vol, &d.alloc_runs, 0, whole->data(), whole->size(), 0) == 0) c.alloc = whole->data();
  }
  const uint8_t* val = root + fsck_attr_value_ofs(root);
  const size_t keeps_before = vol->name_keep_list.size();
  index_walk(c, val + 16, fsck_attr_value_len(root) - 16, 0);
  withdraw_listed_keeps(c, keeps_before);
  for (const auto& [slot, line] : c.keep_lines) fsck_out_printf("%s", line.c_str());
  if (d.bitmap_resident) {
    for (uint64_t i = c.nblocks; i < d.bitmap_bytes.size() * 8; i++)
      if (bit(d.bitmap_bytes.data(), i)) {
        fsck_out_printf("Directory 0x%llx: $BITMAP marks index block %lld past the end of the allocation.\n",
                        static_cast<ull>(n), static_cast<long long>(i));
        vol->structure++;
        c.bad = true;
        break;
      }
  }
  // Readers refuse an allocation that no bitmap marks: the rebuild gives it one.
  if (d.alloc_size != 0 && !d.bitmap_resident && d.bitmap_runs.count == 0) {
    fsck_out_printf("Directory 0x%llx: its index allocation has no $BITMAP.\n", static_cast<ull>(n));
    vol->structure++;
    c.bad = true;
  }
  if (d.alloc_size != 0) {
    std::vector<uint8_t> bm;
    size_t need = static_cast<size_t>((c.nblocks + 7) / 8);
    bool have = false;
    if (d.bitmap_resident) {
      bm = d.bitmap_bytes;
      have = true;
    } else if (d.bitmap_runs.count > 0) {
      bm.assign(need, 0);
      have = fsck_rl_rw(vol, &d.bitmap_runs, 0, bm.data(), need, 0) == 0;
    }
    if (have) {
      bm.resize(std::max(bm.size(), need + 1), 0);
      for (uint64_t i = 0; i < c.nblocks; i++)
        if (bit(c.used.data(), i) && !bit(bm.data(), i)) {
          fsck_out_printf("Directory 0x%llx: index block %lld in use but free in $BITMAP.\n",
                          static_cast<ull>(n), static_cast<long long>(i));
          vol->structure++;
          c.bad = true;
        }
    }
  }
  if (c.bad) d.rebuild = 1;
}

void bitmap_compare(fsck_volume* vol, bool in_use) {
  const uint8_t* map = vol->cluster_map.data();
  const uint8_t* bm = vol->bitmap.data();
  uint64_t total = static_cast<uint64_t>(vol->total_clusters);
  int ranges = 0;
  uint64_t c = 0;
  while (c < total) {
    if ((c & 7) == 0 && c + 8 <= total) {
      uint8_t diff = in_use ? static_cast<uint8_t>(map[c >> 3] & ~bm[c >> 3])
                            : static_cast<uint8_t>(~map[c >> 3] & bm[c >> 3]);
      if (!diff) {
        c += 8;
        continue;
      }
    }
    bool hit = in_use ? bit(map, c) && !bit(bm, c) : !bit(map, c) && bit(bm, c);
    if (!hit) {
      c++;
      continue;
    }
    uint64_t first = c;
    while (c < total && (in_use ? bit(map, c) && !bit(bm, c) : !bit(map, c) && bit(bm, c))) c++;
    if (ranges < kCap || vol->verbose)
      fsck_out_printf("Clusters 0x%llx - 0x%llx are %s.\n", static_cast<ull>(first),
                      static_cast<ull>(c - 1),
                      in_use ? "in use but marked as free" : "free but marked as used");
    ranges++;
    (in_use ? vol->clusters_used_unmarked : vol->clusters_free_marked) += c - first;
  }
  if (ranges > kCap && !vol->verbose)
    fsck_out_printf("... %d more cluster ranges.\n", ranges - kCap);
}

// A data attribute whose runs end short of its allocation
// (fsck_runs_short_by): the run proven short is grown, or the runs that may
// have moved are given up; the clusters kept are marked as claimed, and a
// line says which.
void judge_short_runs(fsck_volume* vol, bool bitmap_read, fsck_data_cut& cut) {
  uint8_t* map = vol->cluster_map.data();
  cut.keep_clusters = fsck_short_runs_keepable(vol, bitmap_read ? vol->bitmap.data() : nullptr, cut.runs, cut.short_by,
                                               cut.unit, &cut.short_run);
  for (const fsck_run& r : fsck_runs_grown(cut.runs, cut.short_run, cut.short_by)) {
    for (int64_t v = r.vcn; r.lcn >= 0 && v < std::min(r.vcn + r.length, cut.keep_clusters); v++) {
      const int64_t c = r.lcn + (v - r.vcn);
      map[c >> 3] = static_cast<uint8_t>(map[c >> 3] | (1u << (c & 7)));
    }
  }
  if (cut.short_run >= 0) {
    fsck_out_printf("Record 0x%llx: attribute 0x80: its runs end %lld clusters short of its allocation; its run at "
                    "VCN %lld is that much short (the clusters after it are in use and no other file's), and its "
                    "data can be kept whole.\n",
                    static_cast<ull>(cut.record), static_cast<long long>(cut.short_by),
                    static_cast<long long>(cut.runs[static_cast<size_t>(cut.short_run)].vcn));
    return;
  }
  const int64_t kept = std::min(cut.data_size, cut.keep_clusters * static_cast<int64_t>(vol->cluster_size));
  fsck_out_printf("Record 0x%llx: attribute 0x80: its runs end %lld clusters short of its allocation, and no one run "
                  "is proven the short one; %lld of its %lld bytes lie in the runs that cannot have moved and can be "
                  "kept.\n",
                  static_cast<ull>(cut.record), static_cast<long long>(cut.short_by),
                  static_cast<long long>(std::max<int64_t>(kept, 0)), static_cast<long long>(cut.data_size));
}

bool judge_header_mends(fsck_volume* vol, bool bitmap_read, fsck_data_cut& cut);

// One extent of a file's data, spread over records, whose mapping pairs break:
// its runs before the damage are kept while keepable (fsck_runs_keepable;
// the extents before it decoded and are the file's), and marked as claimed.
void judge_listed_cut(fsck_volume* vol, bool bitmap_read, fsck_data_cut& cut) {
  uint8_t* map = vol->cluster_map.data();
  const fsck_record& b = vol->records[cut.base];
  if (cut.lowest_vcn > 0 && cut.name.empty()) cut.data_size = b.data_valid ? b.data_size : 0;
  if (cut.lowest_vcn > 0 && !cut.name.empty()) {
    auto it = vol->stream_sizes.find({cut.base, cut.name});
    cut.data_size = it == vol->stream_sizes.end() ? 0 : it->second;
  }
  if (judge_header_mends(vol, bitmap_read, cut)) return;
  // The extents before this one start and end on a unit's edge.
  cut.keep_clusters = std::max(
      cut.lowest_vcn, fsck_runs_keepable(vol, bitmap_read ? vol->bitmap.data() : nullptr, cut.runs, cut.unit));
  for (const fsck_run& r : cut.runs) {
    for (int64_t v = r.vcn; r.lcn >= 0 && v < std::min(r.vcn + r.length, cut.keep_clusters); v++) {
      const int64_t c = r.lcn + (v - r.vcn);
      map[c >> 3] = static_cast<uint8_t>(map[c >> 3] | (1u << (c & 7)));
    }
  }
  const int64_t kept = std::min(cut.data_size, cut.keep_clusters * static_cast<int64_t>(vol->cluster_size));
  char name[256 * 3 + 1] = "";
  fsck_name_to_utf8(cut.name.data(), cut.name.size(), name, sizeof name);
  fsck_out_printf("Record 0x%llx: attribute 0x80, the extent from VCN %lld of record 0x%llx's %s%s%s: its mapping "
                  "pairs do not decode to their end; %lld of its %lld bytes lie before the damage and can be kept.\n",
                  static_cast<ull>(cut.record), static_cast<long long>(cut.lowest_vcn), static_cast<ull>(cut.base),
                  cut.name.empty() ? "data" : "stream \"", name, cut.name.empty() ? "" : "\"",
                  static_cast<long long>(std::max<int64_t>(kept, 0)), static_cast<long long>(cut.data_size));
}

// Pairs that break at one pair whose header byte, or one byte of whose LCN
// change or of whose length, alone can be what was damaged: when exactly one of the readings
// that make them decode to the whole allocation (spread over records: the
// whole extent) maps every cluster to one in use and no other file's (its
// own runs included), the data is kept whole on those runs, and its
// clusters are marked as claimed.  False when none or more than one does.
bool judge_header_mends(fsck_volume* vol, bool bitmap_read, fsck_data_cut& cut) {
  if (cut.mends.empty() || !bitmap_read) return false;
  const int32_t found = fsck_header_mend_proven(vol, vol->bitmap.data(), cut.mends, cut.unit, cut.runs.size(),
                                                vol->cluster_map.empty() ? nullptr : vol->cluster_map.data());
  if (found < 0) return false;
  cut.mend = found;
  const std::vector<fsck_run>& m = cut.mends[static_cast<size_t>(found)];
  cut.keep_clusters = m.back().vcn + m.back().length;
  uint8_t* map = vol->cluster_map.data();
  for (const fsck_run& r : m)
    for (int64_t c = r.lcn; r.lcn >= 0 && c < r.lcn + r.length; c++)
      map[c >> 3] = static_cast<uint8_t>(map[c >> 3] | (1u << (c & 7)));
  fsck_out_printf("Record 0x%llx: attribute 0x80: its mapping pairs break at the pair of VCN %lld; one %s there "
                  "alone makes them map %s to clusters in use and no other file's, and its %lld bytes can be kept "
                  "whole.\n",
                  static_cast<ull>(cut.record),
                  static_cast<long long>(fsck_mend_pair_vcn(cut.runs, m)),
                  static_cast<size_t>(found) < cut.lcn_mends_from      ? "header byte"
                  : static_cast<size_t>(found) < cut.length_mends_from ? "byte of its LCN change"
                                                                       : "byte of its length",
                  cut.listed ? "every VCN of the extent" : "the whole allocation",
                  static_cast<long long>(cut.data_size));
  return true;
}

// Marks the clusters of a damaged data attribute's first `keep` VCNs as
// claimed, for the line that says what its cut keeps.  Those of the runs
// given up are then free unless a file claims them.
void judge_data_cuts(fsck_volume* vol, bool bitmap_read) {
  uint8_t* map = vol->cluster_map.data();
  for (fsck_data_cut& cut : vol->data_cut_list) {
    if (cut.short_by > 0) {
      judge_short_runs(vol, bitmap_read, cut);
      continue;
    }
    if (cut.listed) {
      judge_listed_cut(vol, bitmap_read, cut);
      continue;
    }
    if (judge_header_mends(vol, bitmap_read, cut)) continue;
    cut.keep_clusters = fsck_runs_keepable(vol, bitmap_read ? vol->bitmap.data() : nullptr, cut.runs, cut.unit);
    for (const fsck_run& r : cut.runs) {
      for (int64_t v = r.vcn; r.lcn >= 0 && v < std::min(r.vcn + r.length, cut.keep_clusters); v++) {
        const int64_t c = r.lcn + (v - r.vcn);
        map[c >> 3] = static_cast<uint8_t>(map[c >> 3] | (1u << (c & 7)));
      }
    }
    const int64_t kept = std::min(cut.data_size, cut.keep_clusters * static_cast<int64_t>(vol->cluster_size));
    fsck_out_printf(
        "Record 0x%llx: attribute 0x80: its mapping pairs do not decode to their end; %lld of its %lld bytes lie "
        "in the runs before the damage and can be kept.\n",
        static_cast<ull>(cut.record), static_cast<long long>(std::max<int64_t>(kept, 0)),
        static_cast<long long>(cut.data_size));
  }
}

// Files whose data shares clusters with another file's (crosslink_list):
// where one value of one byte of the LCN change of one run of a file's
// plain data, in one extent, alone moves that run and those after it onto
// clusters in use that nobody claims (fsck_crossed_readings_sound), every
// cluster it shares is another such file's, and no file it shares clusters
// with could be so moved as well, the data is kept
// whole on the runs so moved: the damage had put it on the other file's
// clusters.  Its clusters are marked as claimed, and those it leaves as
// free where nobody else claims them.
void judge_crossed_runs(fsck_volume* vol) {
  if (vol->crosslink_list.empty() || vol->cluster_twice.empty() || vol->cluster_map.empty() || vol->bitmap.empty())
    return;
  const uint8_t* bitmap = vol->bitmap.data();
  uint8_t* map = vol->cluster_map.data();
  const uint8_t* twice = vol->cluster_twice.data();
  // Data moved off its clusters leaves them in use and unclaimed.
  bool unclaimed = false;
  for (int64_t c = 0; c < vol->total_clusters && !unclaimed; c += 8) {
    const auto at = static_cast<size_t>(c >> 3);
    uint8_t live = static_cast<uint8_t>(bitmap[at] & ~map[at]);
    if (vol->total_clusters - c < 8) live &= static_cast<uint8_t>((1u << (vol->total_clusters - c)) - 1);
    unclaimed = live != 0;
  }
  if (!unclaimed) return;
  struct crossed {
    uint64_t record = 0;
    uint16_t instance = 0;
    int64_t data_size = 0;
    std::vector<uint8_t> attr;           // its $DATA as it stands
    std::vector<fsck_run> runs, proven;  // as they stand; the first reading proven
    size_t first = 0;                    // its first run on clusters claimed twice
    size_t moved = 0;                    // the first run the reading proven moves
    int sound = 0;                       // readings proven
  };
  // Every file of plain data in one extent with clusters claimed twice.
  std::vector<crossed> touching;
  const size_t rs = vol->record_size;
  std::vector<uint8_t> rec(rs);
  for (uint64_t n = 24; n < vol->record_count; n++) {
    const uint16_t fl = vol->records[n].flags;
    if ((fl & (FSCK_REC_SOUND | FSCK_REC_IN_USE | FSCK_REC_EXTENSION | FSCK_REC_CORRUPT | FSCK_REC_DIRECTORY)) !=
            (FSCK_REC_SOUND | FSCK_REC_IN_USE) ||
        std::any_of(vol->data_cut_list.begin(), vol->data_cut_list.end(),
                    [n](const fsck_data_cut& c) { return c.record == n || (c.listed && c.base == n); }))
      continue;
    if (fsck_mft_read_record(vol, n, rec.data(), 0) != 0 || !fsck_rec_sane(rec.data(), rs) ||
        holds_attr_list(rec.data(), rs))
      continue;
    const uint8_t* a = nullptr;
    for (const uint8_t* x = fsck_attr_next(rec.data(), rs, nullptr); x && !a; x = fsck_attr_next(rec.data(), rs, x))
      if (fsck_attr_type(x) == AT_DATA && fsck_attr_name_len(x) == 0 && fsck_attr_nonres(x)) a = x;
    if (!a || fsck_attr_flags(a) != 0 || fsck_attr_lowest_vcn(a) != 0) continue;
    fsck_runlist rl;
    if (fsck_rl_decode(a, &rl) != 0 || !runs_end_at_highest(a, rl) || fsck_rl_leaves_volume(vol, &rl)) continue;
    crossed x;
    x.runs.assign(rl.runs, rl.runs + rl.count);
    x.first = x.runs.size();
    for (size_t k = 0; k < x.runs.size() && x.first == x.runs.size(); k++)
      for (int64_t c = x.runs[k].lcn; x.runs[k].lcn >= 0 && c < x.runs[k].lcn + x.runs[k].length; c++)
        if (bit(twice, static_cast<uint64_t>(c))) {
          x.first = k;
          break;
        }
    if (x.first == x.runs.size()) continue;
    x.record = n;
    x.instance = fsck_attr_instance(a);
    x.data_size = fsck_attr_data_size(a);
    x.attr.assign(a, a + fsck_attr_len(a));
    touching.push_back(std::move(x));
  }
  // Only where each cluster a file shares is another such file's may the
  // other be the one moved onto it; an index, a system file or data spread
  // over records could as well have been, and is not judged here.
  const auto claimed_by_another = [&touching](size_t i, int64_t c) {
    for (size_t k = 0; k < touching.size(); k++)
      if (k != i && std::any_of(touching[k].runs.begin(), touching[k].runs.end(), [c](const fsck_run& r) {
            return r.lcn >= 0 && c >= r.lcn && c - r.lcn < r.length;
          }))
        return true;
    return false;
  };
  std::vector<crossed> found;
  for (size_t i = 0; i < touching.size(); i++) {
    crossed& x = touching[i];
    bool judged = true;
    for (const fsck_run& r : x.runs)
      for (int64_t c = r.lcn; judged && r.lcn >= 0 && c < r.lcn + r.length; c++)
        judged = !bit(twice, static_cast<uint64_t>(c)) || claimed_by_another(i, c);
    if (!judged) continue;
    // The damaged run is the first on clusters claimed twice or one before it.
    for (size_t j = 0; j <= x.first; j++) {
      if (x.runs[j].lcn < 0) continue;
      const std::vector<std::vector<fsck_run>> readings = fsck_rl_lcn_byte_readings(vol, x.attr.data(), j);
      int32_t at = -1;
      const int sound = fsck_crossed_readings_sound(vol, bitmap, x.runs, readings, j, &at);
      if (sound > 0 && x.sound == 0) {
        x.proven = readings[static_cast<size_t>(at)];
        x.moved = j;
      }
      x.sound += sound;
    }
    if (x.sound > 0) found.push_back(x);
  }
  const auto overlap = [](const std::vector<fsck_run>& p, const std::vector<fsck_run>& q) {
    for (const fsck_run& x : p)
      for (const fsck_run& y : q)
        if (x.lcn >= 0 && y.lcn >= 0 && x.lcn < y.lcn + y.length && y.lcn < x.lcn + x.length) return true;
    return false;
  };
  std::vector<size_t> proven;
  for (size_t i = 0; i < found.size(); i++) {
    const crossed& x = found[i];
    bool alone = x.sound == 1;
    for (size_t k = 0; alone && k < found.size(); k++)
      alone = k == i || (!overlap(x.runs, found[k].runs) && !overlap(x.proven, found[k].proven));
    if (alone) proven.push_back(i);
  }
  for (size_t i : proven) {
    crossed& x = found[i];
    // The clusters it leaves are nobody's unless claimed twice.
    for (size_t k = x.moved; k < x.runs.size(); k++)
      for (int64_t c = x.runs[k].lcn; x.runs[k].lcn >= 0 && c < x.runs[k].lcn + x.runs[k].length; c++)
        if (!bit(twice, static_cast<uint64_t>(c))) map[c >> 3] = static_cast<uint8_t>(map[c >> 3] & ~(1u << (c & 7)));
    for (const fsck_run& r : x.proven)
      for (int64_t c = r.lcn; r.lcn >= 0 && c < r.lcn + r.length; c++)
        map[c >> 3] = static_cast<uint8_t>(map[c >> 3] | (1u << (c & 7)));
    fsck_data_cut cut;
    cut.record = x.record;
    cut.instance = x.instance;
    cut.data_size = x.data_size;
    cut.crossed_vcn = x.runs[x.moved].vcn;
    cut.keep_clusters = x.proven.back().vcn + x.proven.back().length;
    cut.runs = std::move(x.runs);
    cut.mends.push_back(std::move(x.proven));
    cut.mend = 0;
    fsck_out_printf("Record 0x%llx: attribute 0x80: its run at VCN %lld lies on clusters another file claims; one "
                    "byte of its LCN change alone moves it and the runs after it onto clusters in use and no other "
                    "file's, and its %lld bytes can be kept whole.\n",
                    static_cast<ull>(cut.record), static_cast<long long>(cut.crossed_vcn),
                    static_cast<long long>(cut.data_size));
    vol->data_cut_list.push_back(std::move(cut));
  }
}

void check_bitmap(fsck_volume* vol) {
  int64_t size = vol->bitmap_size;
  int64_t total = vol->total_clusters;
  if (vol->bitmap_runs.count > 0 && size >= 0 && size <= total / 8 + vol->cluster_size + 8 &&
      size * 8 >= total) {
    vol->bitmap.assign(static_cast<size_t>(size) + 8, 0);
    if (fsck_rl_rw(vol, &vol->bitmap_runs, 0, vol->bitmap.data(), static_cast<size_t>(size), 0) != 0) {
      fsck_out_printf("$Bitmap is unreadable.\n");
      vol->read_errors++;
      judge_data_cuts(vol, false);
      return;
    }
    judge_data_cuts(vol, true);
    judge_crossed_runs(vol);
    bitmap_compare(vol, true);
    bitmap_compare(vol, false);
    return;
  }
  fsck_out_printf("$Bitmap is unreadable.\n");
  vol->structure++;
  judge_data_cuts(vol, false);
}

// Compares the two copies as stored: a record the load took from the mirror
// (from_mirror) differs here until the repair has copied it back.
void check_mirror(fsck_volume* vol) {
  std::vector<uint8_t> a(vol->record_size), b(vol->record_size);
  for (int32_t n = 0; n < vol->mirror_records; n++) {
    int64_t pos = vol->mftmirr_lcn * static_cast<int64_t>(vol->cluster_size) +
                  static_cast<int64_t>(n) * vol->record_size;
    if (fsck_rl_rw(vol, &vol->mft_runs, static_cast<int64_t>(n) * vol->record_size, a.data(), a.size(), 0) != 0 ||
        fsck_dev_read(vol, pos, b.data(), b.size()) != 0 || a == b)
      continue;
    fsck_out_printf("$MFTMirr record %d differs from $MFT.\n", n);
    vol->mirror_differs++;
    if (memcmp(a.data(), "FILE", 4) == 0 && fsck_mst_unfix(a.data(), a.size()) == 0)
      vol->mirror_fixable++;
  }
}

}  // namespace

int64_t fsck_runs_keepable(const fsck_volume* vol, const uint8_t* bitmap, const std::vector<fsck_run>& runs,
                           int64_t unit) {
  const uint8_t* map = vol->cluster_map.data();
  int64_t keep = 0;
  for (size_t i = 0; i < runs.size(); i++) {
    const fsck_run& r = runs[i];
    bool ok = r.lcn < 0 || (bitmap != nullptr && !vol->cluster_map.empty());
    for (int64_t c = r.lcn; ok && r.lcn >= 0 && c < r.lcn + r.length; c++)
      ok = bit(bitmap, static_cast<uint64_t>(c)) && !bit(map, static_cast<uint64_t>(c));
    // Nor two runs of its own on one cluster.
    for (size_t k = 0; ok && r.lcn >= 0 && k < i; k++)
      ok = runs[k].lcn < 0 || runs[k].lcn >= r.lcn + r.length || r.lcn >= runs[k].lcn + runs[k].length;
    if (!ok) break;
    keep = r.vcn + r.length;
  }
  return unit > 1 ? keep - keep % unit : keep;
}

int32_t fsck_header_mend_proven(const fsck_volume* vol, const uint8_t* bitmap,
                                const std::vector<std::vector<fsck_run>>& mends, int64_t unit, size_t shared,
                                const uint8_t* claimed) {
  if (bitmap == nullptr) return -1;
  int32_t found = -1;
  for (size_t i = 0; i < mends.size(); i++) {
    const std::vector<fsck_run>& m = mends[i];
    // The readings share their first `shared` runs: most fail at once on
    // the first cluster of the run after them.
    if (claimed != nullptr && shared < m.size() && m[shared].lcn >= 0 && m[shared].lcn < vol->total_clusters &&
        (!bit(bitmap, static_cast<uint64_t>(m[shared].lcn)) || bit(claimed, static_cast<uint64_t>(m[shared].lcn))))
      continue;
    if (m.empty() || fsck_runs_keepable(vol, bitmap, m, unit) != m.back().vcn + m.back().length) continue;
    if (found >= 0) return -1;
    found = static_cast<int32_t>(i);
  }
  return found;
}

int fsck_crossed_readings_sound(const fsck_volume* vol, const uint8_t* bitmap, const std::vector<fsck_run>& runs,
                                const std::vector<std::vector<fsck_run>>& readings, size_t moved, int32_t* found) {
  *found = -1;
  if (bitmap == nullptr || vol->cluster_map.empty() || moved >= runs.size()) return 0;
  const uint8_t* map = vol->cluster_map.data();
  const uint8_t* twice = vol->cluster_twice.empty() ? nullptr : vol->cluster_twice.data();
  // The clusters the moved runs hold as they stand, by LCN.
  std::vector<std::pair<int64_t, int64_t>> old;
  for (size_t k = moved; k < runs.size(); k++)
    if (runs[k].lcn >= 0) old.emplace_back(runs[k].lcn, runs[k].lcn + runs[k].length);
  std::sort(old.begin(), old.end());
  const auto held = [&old](int64_t c) {
    auto it = std::upper_bound(old.begin(), old.end(), std::make_pair(c, INT64_MAX));
    return it != old.begin() && c < std::prev(it)->second;
  };
  // In use and nobody's once the moved runs have left their clusters.
  const auto open = [&](int64_t c) {
    const auto u = static_cast<uint64_t>(c);
    return c >= 0 && c < vol->total_clusters && bit(bitmap, u) && !(twice && bit(twice, u)) && (!bit(map, u) || held(c));
  };
  int sound = 0;
  for (size_t i = 0; i < readings.size(); i++) {
    const std::vector<fsck_run>& m = readings[i];
    if (m.size() != runs.size()) continue;
    const auto mapped = [&m](int64_t c) {
      return std::any_of(m.begin(), m.end(), [c](const fsck_run& r) { return r.lcn >= 0 && c >= r.lcn && c - r.lcn < r.length; });
    };
    bool ok = true;
    for (size_t k = moved; ok && k < m.size(); k++) {
      const fsck_run& r = m[k];
      if (r.lcn < 0) continue;
      for (int64_t c = r.lcn; ok && c < r.lcn + r.length; c++) ok = open(c);
      for (size_t q = 0; ok && q < m.size(); q++)
        ok = q == k || m[q].lcn < 0 || m[q].lcn >= r.lcn + r.length || r.lcn >= m[q].lcn + m[q].length;
      // The stretch it lands in ends where it does (or where another of its runs goes on).
      ok = ok && (!open(r.lcn - 1) || mapped(r.lcn - 1)) && (!open(r.lcn + r.length) || mapped(r.lcn + r.length));
    }
    if (!ok) continue;
    if (sound++ == 0) *found = static_cast<int32_t>(i);
  }
  return sound;
}

int64_t fsck_runs_short_by(const fsck_volume* vol, const uint8_t* attr, const std::vector<fsck_run>& runs) {
  const int64_t cs = vol->cluster_size, highest = fsck_attr_highest_vcn(attr), alloc = fsck_attr_alloc_size(attr);
  if (!fsck_attr_nonres(attr) || fsck_attr_lowest_vcn(attr) != 0 || cs <= 0 || highest < 0 ||
      highest >= INT64_MAX / cs - 1 || alloc != (highest + 1) * cs)
    return 0;
  const uint32_t len = fsck_attr_len(attr), pos = fsck_attr_mp_ofs(attr);
  if (pos >= len) return 0;
  ntfs_mp_cursor c;
  ntfs_mp_cursor_init(&c, attr + pos, attr + len, 0);
  ntfs_mp_run run;
  size_t count = 0;
  int err;
  while ((err = ntfs_mp_next_run(&c, &run)) == 0) count++;
  // Every run decoded, and each on the volume (the prefix holds them all).
  if (err != Q_ENOENT || count == 0 || count != runs.size()) return 0;
  const int64_t end = runs.back().vcn + runs.back().length;
  return end < highest + 1 ? highest + 1 - end : 0;
}

std::vector<fsck_run> fsck_runs_grown(const std::vector<fsck_run>& runs, int32_t i, int64_t by) {
  std::vector<fsck_run> out = runs;
  if (i < 0 || static_cast<size_t>(i) >= out.size()) return out;
  out[static_cast<size_t>(i)].length += by;
  for (size_t k = static_cast<size_t>(i) + 1; k < out.size(); k++) out[k].vcn += by;
  return out;
}

int64_t fsck_short_runs_keepable(const fsck_volume* vol, const uint8_t* bitmap, const std::vector<fsck_run>& runs,
                                 int64_t short_by, int64_t unit, int32_t* grown) {
  *grown = -1;
  const uint8_t* map = vol->cluster_map.data();
  const bool judged = bitmap != nullptr && !vol->cluster_map.empty() && unit == 1;
  // The runs whose next short_by clusters could be the ones the damage cut off.
  std::vector<int32_t> could;
  for (size_t i = 0; i < runs.size(); i++) {
    const fsck_run& r = runs[i];
    const int64_t from = r.lcn + r.length;
    // Unjudged, any run could be; a hole always could.
    bool ok = r.lcn < 0 || !judged || from <= vol->total_clusters - short_by;
    for (int64_t c = from; ok && judged && r.lcn >= 0 && c < from + short_by; c++)
      ok = bit(bitmap, static_cast<uint64_t>(c)) && !bit(map, static_cast<uint64_t>(c));
    for (size_t k = 0; ok && judged && r.lcn >= 0 && k < runs.size(); k++)
      ok = runs[k].lcn < 0 || runs[k].lcn >= from + short_by || from >= runs[k].lcn + runs[k].length;
    if (ok) could.push_back(static_cast<int32_t>(i));
  }
  if (could.size() == 1 && runs[static_cast<size_t>(could[0])].lcn >= 0) {
    const std::vector<fsck_run> whole = fsck_runs_grown(runs, could[0], short_by);
    const int64_t keep = fsck_runs_keepable(vol, bitmap, whole, unit);
    if (keep == whole.back().vcn + whole.back().length) {
      *grown = could[0];
      return keep;
    }
  }
  // The first run that could be the short one keeps its VCNs; those after it may have moved.
  if (runs.empty()) return 0;
  const size_t first = could.empty() ? 0 : static_cast<size_t>(could[0]);
  const std::vector<fsck_run> before(runs.begin(), runs.begin() + static_cast<std::ptrdiff_t>(first) + 1);
  return fsck_runs_keepable(vol, bitmap, before, unit);
}

bool fsck_entry_claims_absent_reparse(const fsck_volume* vol, const uint8_t* entry) {
  const uint64_t r = ntfs_mref_record(fsck_ie_ref(entry));
  if (r >= vol->record_count) return false;
  const uint16_t flags = vol->records[r].flags;
  return (FSCK_GET(ntfs_file_name_attr, file_attributes, fsck_ie_key(entry)) & FILE_ATTR_REPARSE_POINT) &&
         (flags & (FSCK_REC_SOUND | FSCK_REC_CORRUPT | FSCK_REC_HAS_REPARSE)) == FSCK_REC_SOUND;
}

const char* fsck_entry_check(fsck_volume* vol, uint64_t dir, const uint8_t* e, int* dangling) {
  *dangling = 1;
  uint64_t ref = fsck_ie_ref(e);
  uint64_t r = ntfs_mref_record(ref);
  if (r >= vol->record_count) return "beyond $MFT";
  const fsck_record& rec = vol->records[r];
  if ((rec.flags & (FSCK_REC_SOUND | FSCK_REC_IN_USE)) != (FSCK_REC_SOUND | FSCK_REC_IN_USE)) return "record not in use";
  if (rec.flags & FSCK_REC_EXTENSION) return "not a base record";
  if (ntfs_mref_seq(ref) && ntfs_mref_seq(ref) != rec.sequence) return "sequence number mismatch";
  *dangling = 0;
  if (rec.flags & FSCK_REC_CORRUPT) {
    if (dir == 11) vol->extend_corrupt_list.push_back(r);
    return "record corrupt";
  }
  const uint8_t* key = fsck_ie_key(e);
  uint64_t pref = FSCK_GET(ntfs_file_name_attr, parent_directory, key);
  if (ntfs_mref_record(pref) != dir || (ntfs_mref_seq(pref) && ntfs_mref_seq(pref) != vol->records[dir].sequence)) {
    *dangling = 1;
    return "wrong parent reference in the key";
  }
  uint8_t nl = fsck_fn_name_len(key), ns = fsck_fn_name_space(key);
  for (int32_t i = 0; i < rec.name_count; i++) {
    fsck_name& s = vol->names[static_cast<size_t>(rec.first_name + i)];
    if (ntfs_mref_record(s.parent_ref) != dir || s.name_space != ns || s.name_length != nl) continue;
    bool same = true;
    for (unsigned k = 0; k < nl && same; k++)
      same = vol->name_pool[s.chars + k] == ntfs_get_le16(fsck_fn_name(key) + 2 * k);
    if (same) {
      s.found = 1;
      if (FSCK_GET(ntfs_file_name_attr, file_attributes, key) & FILE_ATTR_DUP_FILE_NAME_INDEX_PRESENT)
        vol->records[r].flags |= FSCK_REC_ENTRY_DIR;
      return nullptr;
    }
  }
  return "no matching $FILE_NAME";
}

int fsck_collate_fn(const fsck_volume* vol, const uint8_t* a, const uint8_t* b) {
  unsigned la = fsck_fn_name_len(a), lb = fsck_fn_name_len(b);
  unsigned m = std::min(la, lb);
  auto up = [vol](uint16_t c) -> uint16_t {
    return c < vol->upcase_len ? vol->upcase[c] : c;
  };
  for (unsigned i = 0; i < m; i++) {
    uint16_t ca = up(ntfs_get_le16(fsck_fn_name(a) + 2 * i)), cb = up(ntfs_get_le16(fsck_fn_name(b) + 2 * i));
    if (ca != cb) return ca < cb ? -1 : 1;
  }
  if (la != lb) return la < lb ? -1 : 1;
  for (unsigned i = 0; i < m; i++) {
    uint16_t ca = ntfs_get_le16(fsck_fn_name(a) + 2 * i), cb = ntfs_get_le16(fsck_fn_name(b) + 2 * i);
    if (ca != cb) return ca < cb ? -1 : 1;
  }
  return 0;
}

namespace {

// The steps of the check after the record scan.
// A device that ends inside the volume: the missing range, and every file
// with clusters in it (what a read of it cannot give back whole).
void report_beyond_end(fsck_volume* vol) {
  const uint64_t cs = vol->cluster_size;
  const uint64_t first = static_cast<uint64_t>(vol->device_end_cluster);
  const uint64_t total = static_cast<uint64_t>(vol->total_clusters);
  fsck_out_printf(
      "The device ends inside the volume: clusters %llu to %llu (bytes %llu to %llu, %llu bytes) lie beyond its "
      "end and are missing.\n",
      static_cast<ull>(first), static_cast<ull>(total - 1), static_cast<ull>(first * cs),
      static_cast<ull>(total * cs - 1), static_cast<ull>((total - first) * cs));
  std::set<uint64_t> files;
  for (uint64_t n : vol->beyond_end_list) {
    const fsck_record& r = vol->records[n];
    const uint64_t base = (r.flags & FSCK_REC_EXTENSION) ? ntfs_mref_record(r.base_ref) : n;
    if (base < vol->record_count) files.insert(base);
  }
  for (uint64_t n : files)
    fsck_out_printf("\"%s\" (record 0x%llx): part of its data lies beyond the end of the device.\n",
                    fsck_record_path(vol, n).c_str(), static_cast<ull>(n));
}

// The extents of data spread over records whose mapping pairs break: an extent
// is cut only where its base record is a sound file whose attribute list
// names the record, and only the file's first broken extent (those after it
// go with the cut).  Otherwise its record is corrupt, as any other whose
// pairs do not decode.
void listed_cuts_judge(fsck_volume* vol) {
  std::set<std::pair<uint64_t, uint64_t>> listed;
  for (const auto& p : vol->list_refs) listed.emplace(p.first, ntfs_mref_record(p.second));
  std::vector<fsck_data_cut>& cuts = vol->data_cut_list;
  std::vector<uint64_t> corrupt;
  for (size_t i = 0; i < cuts.size();) {
    const fsck_data_cut& c = cuts[i];
    bool keep = !c.listed;
    if (!keep) {
      const fsck_record* b = c.base < vol->record_count ? &vol->records[c.base] : nullptr;
      const bool sound = b != nullptr &&
                         (b->flags & (FSCK_REC_SOUND | FSCK_REC_IN_USE | FSCK_REC_CORRUPT | FSCK_REC_EXTENSION)) ==
                             (FSCK_REC_SOUND | FSCK_REC_IN_USE) &&
                         (c.record == c.base || listed.count({c.base, c.record}) != 0);
      bool first = true;
      for (size_t k = 0; first && k < cuts.size(); k++)
        first = k == i || !cuts[k].listed || cuts[k].base != c.base || cuts[k].name != c.name ||
                cuts[k].lowest_vcn > c.lowest_vcn ||
                (cuts[k].lowest_vcn == c.lowest_vcn && k > i);
      keep = sound && first;
      if (!sound) corrupt.push_back(c.record);
      // Another broken extent of the same data goes with the cut: this one
      // is then not mended alone.
      for (size_t k = 0; keep && k < cuts.size(); k++)
        if (k != i && cuts[k].listed && cuts[k].base == c.base && cuts[k].name == c.name) cuts[i].mends.clear();
    }
    if (keep) {
      i++;
      continue;
    }
    cuts.erase(cuts.begin() + static_cast<std::ptrdiff_t>(i));
  }
  for (uint64_t n : corrupt) {
    const bool marked = vol->records[n].flags & FSCK_REC_CORRUPT;
    if (!marked) mark_corrupt(vol, n, nullptr);
  }
}

// A file's data blamed for clusters (crosslink_list) that it shares only
// with directories' index allocations keeps them: such an allocation is
// given up and the index laid out again from the children's names
// (fsck_repair_rebuild), while the data has no other copy.
void crosslinks_with_indexes(fsck_volume* vol) {
  if (vol->crosslink_list.empty() || vol->cluster_twice.empty()) return;
  const uint64_t total = static_cast<uint64_t>(vol->total_clusters);
  std::vector<uint8_t> index_map(vol->cluster_map.size(), 0);
  auto each_cluster = [total](const fsck_runlist& rl, const std::function<void(uint64_t)>& fn) {
    for (int32_t i = 0; i < rl.count; i++)
      for (int64_t k = 0; rl.runs[i].lcn >= 0 && k < rl.runs[i].length; k++) {
        const uint64_t c = static_cast<uint64_t>(rl.runs[i].lcn + k);
        if (c >= total) break;
        fn(c);
      }
  };
  bool any = false;
  for (const fsck_dir& d : vol->dirs)
    each_cluster(d.alloc_runs, [&](uint64_t c) {
      index_map[c >> 3] = static_cast<uint8_t>(index_map[c >> 3] | (1u << (c & 7)));
      any = true;
    });
  if (!any) return;
  std::vector<uint8_t> rec(vol->record_size);
  auto& list = vol->crosslink_list;
  for (size_t i = 0; i < list.size();) {
    const uint64_t n = list[i];
    const uint8_t* data = nullptr;
    if (fsck_mft_read_record(vol, n, rec.data(), 0) == 0 && fsck_rec_sane(rec.data(), rec.size()))
      for (const uint8_t* a = fsck_attr_next(rec.data(), rec.size(), nullptr); a && !data;
           a = fsck_attr_next(rec.data(), rec.size(), a))
        if (fsck_attr_type(a) == AT_DATA && fsck_attr_nonres(a) && fsck_attr_name_len(a) == 0) data = a;
    fsck_runlist rl;
    bool index_only = data != nullptr && fsck_rl_decode(data, &rl) == 0;
    bool shares = false;
    if (index_only)
      each_cluster(rl, [&](uint64_t c) {
        if (!bit(vol->cluster_twice.data(), c)) return;
        if (bit(index_map.data(), c)) shares = true;
        else index_only = false;
      });
    if (index_only && shares)
      for (fsck_dir& d : vol->dirs)  // the directories that give them up
        each_cluster(d.alloc_runs, [&](uint64_t c) {
          for (int32_t k = 0; k < rl.count && !d.rebuild; k++)
            if (rl.runs[k].lcn >= 0 && static_cast<int64_t>(c) >= rl.runs[k].lcn &&
                static_cast<int64_t>(c) - rl.runs[k].lcn < rl.runs[k].length)
              d.rebuild = 1;
        });
    fsck_rl_free(&rl);
    if (!index_only || !shares) {
      i++;
      continue;
    }
    fsck_out_printf(
        "Record 0x%llx: its data shares clusters only with a directory's index allocation, which gives them up.\n",
        static_cast<ull>(n));
    list.erase(list.begin() + static_cast<std::ptrdiff_t>(i));
  }
}

int check_tables(fsck_volume* vol) {
  {
    // (base, record, sequence) of every attribute-list reference.
    std::set<std::tuple<uint64_t, uint64_t, uint16_t>> listed;
    for (auto& p : vol->list_refs) listed.emplace(p.first, ntfs_mref_record(p.second), ntfs_mref_seq(p.second));
    auto names_it = [&](uint64_t base, uint64_t n, uint16_t seq) {
      return listed.count({base, n, 0}) || listed.count({base, n, seq});
    };
    // Step 3: extension records and their clusters.
    uint64_t last_unlisted = UINT64_MAX;
    for (auto& p : vol->pending_exts) {
      const fsck_record& x = vol->records[p.record];
      uint64_t b = ntfs_mref_record(x.base_ref);
      bool base_ok = b < vol->record_count;
      if (base_ok) {
        const fsck_record& br = vol->records[b];
        base_ok = (br.flags & (FSCK_REC_SOUND | FSCK_REC_IN_USE)) == (FSCK_REC_SOUND | FSCK_REC_IN_USE) &&
                  !(br.flags & (FSCK_REC_CORRUPT | FSCK_REC_EXTENSION)) &&
                  (ntfs_mref_seq(x.base_ref) == 0 || ntfs_mref_seq(x.base_ref) == br.sequence);
      }
      if (!(x.flags & FSCK_REC_CORRUPT) && base_ok && !names_it(b, p.record, x.sequence)) {
        if (last_unlisted != p.record) {
          vol->unlisted_ext_list.push_back(p.record);
          fsck_out_printf("Extension record 0x%llx is not in the attribute list of its base record 0x%llx.\n",
                          static_cast<ull>(p.record), static_cast<ull>(b));
          vol->orphan_exts++;
          last_unlisted = p.record;
        }
        continue;
      }
      clusters_mark(vol, &p.rl, false, p.record);
    }
    // Step 4: attribute-list references that name no extension.
    std::set<uint64_t> marked;
    for (auto& p : vol->list_refs) {
      uint64_t r = ntfs_mref_record(p.second);
      bool ok = r < vol->record_count;
      if (ok) {
        const fsck_record& x = vol->records[r];
        ok = (x.flags & (FSCK_REC_IN_USE | FSCK_REC_EXTENSION)) == (FSCK_REC_IN_USE | FSCK_REC_EXTENSION) &&
             ntfs_mref_record(x.base_ref) == p.first &&
             (ntfs_mref_seq(p.second) == 0 || ntfs_mref_seq(p.second) == x.sequence);
      }
      if (ok) continue;
      fsck_out_printf("Record 0x%llx: $ATTRIBUTE_LIST names extension record 0x%llx, which is missing.\n",
                      static_cast<ull>(p.first), static_cast<ull>(r));
      // Nothing can rebuild the list: such a file can only be deleted, its
      // extensions then freed and its names taken out of the indexes.
      if (marked.insert(p.first).second && !(vol->records[p.first].flags & FSCK_REC_CORRUPT))
        mark_corrupt(vol, p.first, nullptr);
    }
  }
  listed_cuts_judge(vol);
  crosslinks_with_indexes(vol);
  // A record whose header says directory must hold a $I30 index.
  for (uint64_t n = 0; n < vol->record_count; n++) {
    fsck_record& r = vol->records[n];
    if ((r.flags & (FSCK_REC_SOUND | FSCK_REC_IN_USE | FSCK_REC_DIRECTORY | FSCK_REC_EXTENSION |
                    FSCK_REC_CORRUPT)) != (FSCK_REC_SOUND | FSCK_REC_IN_USE | FSCK_REC_DIRECTORY))
      continue;
    if (r.dir_slot >= 0 && vol->dirs[static_cast<size_t>(r.dir_slot)].root_record >= 0) continue;
    if (r.flags & FSCK_REC_DIR_FLAG_MEND) continue;  // it gets an empty index
    fsck_out_printf("Record 0x%llx: a directory without an index.\n", static_cast<ull>(n));
    mark_corrupt(vol, n, nullptr);
  }
  if (vol->device_end_cluster > 0) report_beyond_end(vol);
  if (vol->boot_from_backup) fsck_out_printf("The primary boot sector is damaged; the backup boot sector is used.\n");
  // The system files $MFT to $Extend: one that is neither sound nor in use
  // in $MFT nor in $MFTMirr cannot be made anew, and no repair may take its
  // names or its clusters (fsck_repair_unsafe).
  // A corrupt one is lost too unless one attribute can be dropped from it:
  // no repair may delete it, nor rebuild its directory without its name.
  for (uint64_t n = 0; n < 12 && n < vol->record_count; n++) {
    const uint16_t fl = vol->records[n].flags;
    const bool mendable = std::find(vol->removable_list.begin(), vol->removable_list.end(), n) !=
                          vol->removable_list.end();
    if ((fl & (FSCK_REC_SOUND | FSCK_REC_IN_USE | FSCK_REC_EXTENSION)) == (FSCK_REC_SOUND | FSCK_REC_IN_USE) &&
        (!(fl & FSCK_REC_CORRUPT) || mendable))
      continue;
    fsck_out_printf("System record 0x%llx (%s) is unreadable%s.\n", static_cast<ull>(n), fsck_mirrored_name(n),
                    static_cast<int32_t>(n) < std::max(vol->mirror_records, 4) ? " in $MFT and in $MFTMirr" : "");
    vol->system_lost++;
  }
  fsck_hiber_find(vol);
  for (const fsck_record& r : vol->records)
    if ((r.flags & (FSCK_REC_SOUND | FSCK_REC_IN_USE | FSCK_REC_EXTENSION)) == (FSCK_REC_SOUND | FSCK_REC_IN_USE))
      vol->records_in_use++;
  {
    for (uint64_t n = 0; n < vol->record_count; n++) {
      const fsck_record& r = vol->records[n];
      if ((r.flags & (FSCK_REC_SOUND | FSCK_REC_IN_USE | FSCK_REC_DIRECTORY | FSCK_REC_EXTENSION | FSCK_REC_CORRUPT)) ==
              (FSCK_REC_SOUND | FSCK_REC_IN_USE | FSCK_REC_DIRECTORY) &&
          r.dir_slot >= 0 && vol->dirs[static_cast<size_t>(r.dir_slot)].root_record >= 0)
        check_directory(vol, n);
    }
    // A record whose header says directory but that holds data and no index
    // is a file only when its directory entry does not say directory either.
    for (uint64_t n = 0; n < vol->record_count; n++) {
      const fsck_record& r = vol->records[n];
      if ((r.flags & (FSCK_REC_DIR_FLAG_MEND | FSCK_REC_DIRECTORY | FSCK_REC_ENTRY_DIR | FSCK_REC_CORRUPT)) !=
          (FSCK_REC_DIR_FLAG_MEND | FSCK_REC_ENTRY_DIR))
        continue;
      fsck_out_printf("Record 0x%llx: its directory entry says directory, but it holds data and no index.\n",
                      static_cast<ull>(n));
      // Given up as the file its data makes it, not mended.
      auto& mends = vol->attr_mend_list;
      mends.erase(std::remove(mends.begin(), mends.end(), n), mends.end());
      mark_corrupt(vol, n, nullptr);
    }
    fsck_check_names(vol);
    check_bitmap(vol);
    check_mirror(vol);
  }
  if (fsck_check_objid(vol) != 0) return -1;
  uint64_t fixed = 0;
  if (fsck_check_reparse(vol, 0, &fixed) != 0) return -1;
  return 0;
}

}  // namespace

int fsck_check_all(fsck_volume* vol) {
  scratch_free(vol);
  vol->stream_sizes.clear();
  if (fsck_check_tables_alloc(vol) != 0) return -1;
  if (fsck_record_scan(vol) != 0) return -1;
  return fsck_guard(vol, [vol] { return check_tables(vol); });
}

void fsck_check_report(fsck_volume* vol) {
  fsck_out_printf("%llu records in use (%llu directories), %llu index entries.\n",
                  static_cast<ull>(vol->records_in_use), static_cast<ull>(vol->directories),
                  static_cast<ull>(vol->index_entries));
  if (vol->clusters_bad)
    fsck_out_printf("%llu clusters are claimed twice or lie beyond the volume.\n",
                    static_cast<ull>(vol->clusters_bad));
  if (vol->hibernated) fsck_out_printf("Windows is hibernated on this volume.\n");
}

int fsck_analyse(fsck_volume* vol) {
  if (fsck_check_all(vol) != 0) {
    fsck_out_fprintf(stderr, "fsck_quillmere: analysis failed\n");
    return -1;
  }
  fsck_check_report(vol);
  return 0;
}

uint64_t fsck_check_problems(const fsck_volume* v) {
  return v->rec_free_marked + v->rec_used_unmarked + v->rec_past_end + v->reparse_bad_offset +
         v->reparse_stale + v->objid_stale + v->corrupt_records + v->value_in_header +
         v->orphans + v->orphan_exts + v->names_missing + v->parent_gone +
         v->parent_deleted_names + v->names_twice + v->tree_breaks + v->link_counts +
         v->dangling + v->structure + v->clusters_free_marked + v->clusters_used_unmarked +
         v->clusters_bad + v->mirror_differs + v->instance_bad + v->read_errors + v->system_lost +
         v->boot_from_backup + (v->device_end_cluster > 0 ? 1 : 0) +
         v->empty_value_list.size() + v->used_fix_list.size() + v->base_ref_fix_list.size() +
         v->attr_mend_list.size() + v->name_keep_list.size() + v->name_restore_list.size() + v->seq_fix_list.size() +
         v->data_cut_list.size();
}

void fsck_check_free(fsck_volume* vol) {
  for (fsck_dir& d : vol->dirs) {
    fsck_rl_free(&d.alloc_runs);
    fsck_rl_free(&d.bitmap_runs);
  }
  std::vector<fsck_dir>().swap(vol->dirs);
  std::vector<fsck_record>().swap(vol->records);
  std::vector<fsck_name>().swap(vol->names);
  std::vector<uint32_t>().swap(vol->names_by_parent);
  std::vector<uint16_t>().swap(vol->name_pool);
  std::vector<fsck_dangling>().swap(vol->dangling_list);
  std::vector<uint8_t>().swap(vol->cluster_map);
  std::vector<uint8_t>().swap(vol->cluster_twice);
  vol->stream_sizes.clear();
  std::vector<uint8_t>().swap(vol->bitmap);
  fsck_rl_free(&vol->bitmap_runs);
  vol->bitmap_size = 0;
  scratch_free(vol);
  for (fsck_reclist* l :
       {&vol->removable_list, &vol->deletable_list, &vol->extend_corrupt_list,
        &vol->empty_value_list, &vol->used_fix_list, &vol->unlisted_ext_list,
        &vol->crosslink_list, &vol->free_marked_list, &vol->used_unmarked_list, &vol->base_ref_fix_list,
        &vol->attr_mend_list, &vol->beyond_end_list})
    fsck_reclist().swap(*l);
  std::vector<fsck_name_keep>().swap(vol->name_keep_list);
  std::vector<fsck_name_restore>().swap(vol->name_restore_list);
  std::vector<fsck_entry_name>().swap(vol->corrupt_entry_names);
  std::vector<fsck_seq_fix>().swap(vol->seq_fix_list);
  std::vector<fsck_data_cut>().swap(vol->data_cut_list);
  fsck_reclist().swap(vol->reparse_claim_list);
  for (uint64_t* c :
       {&vol->rec_free_marked, &vol->rec_used_unmarked, &vol->rec_past_end, &vol->reparse_seen,
        &vol->reparse_bad_offset, &vol->reparse_stale, &vol->objid_stale, &vol->corrupt_records,
        &vol->value_in_header, &vol->orphans, &vol->orphan_exts, &vol->names_missing,
        &vol->parent_gone, &vol->parent_deleted_names, &vol->names_twice, &vol->tree_breaks,
        &vol->link_counts, &vol->dangling, &vol->structure, &vol->clusters_free_marked,
        &vol->clusters_used_unmarked, &vol->clusters_bad, &vol->mirror_differs,
        &vol->mirror_fixable, &vol->instance_bad, &vol->read_errors, &vol->system_lost, &vol->stale_entries,
        &vol->index_entries, &vol->records_in_use, &vol->directories})
    *c = 0;
  vol->mirror_copied = 0;
  vol->hibernated = 0;
  vol->hiber_unknown = 0;
}
