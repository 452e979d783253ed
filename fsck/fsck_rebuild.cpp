// Directory index rebuild.
//
// Every directory the check marked (or that holds a dangling entry) gets an
// $I30 index with exactly one entry per name that names it as parent, in
// collation order, laid out afresh: all in the index root when it fits, else
// as a B-tree of "INDX" blocks under a root.  What the old index said about a
// name (its creation time, its file attributes) is kept where the old index
// still holds that name; times and sizes come from the file's own record.
//
// Order of writes for one directory: clusters taken for a bigger allocation
// are marked in $Bitmap (and flushed) first; then the blocks; then the
// $BITMAP of the index; the record with the root last.  A directory left
// half-way keeps its old root, so its old index stays what the record says;
// the next check finds what is amiss and the next run mends it.
//
// Plan of the tree (one level at a time, leaves first): entries fill a block
// while they fit; the first that does not closes the block and goes up as a
// separator with the closed block as its child, the closed block's END entry
// taking the separator's own child.  The last block of a level ends with an
// END entry that points at the last block of the level below.  A level whose
// separators, with a 24-byte END entry, fit the root room is the root's.
//
//     root:  [ s1 | s2 | END ]
//              |    |     |
//     leaves: [a b] [c d]  [e f]       (s1 > b, s2 > d; END -> the last leaf)

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "fsck/fsck_check.h"
#include "fsck/fsck_recedit.h"
#include "fsck/fsck_repair.h"

namespace {

using ull = unsigned long long;
using bytes = std::vector<uint8_t>;

constexpr int kMaxLevels = 16;
constexpr int kMaxDepth = 32;

uint32_t align8(uint32_t v) { return (v + 7) & ~7u; }
bool bit(const uint8_t* map, uint64_t i) { return map[i >> 3] & (1u << (i & 7)); }
void set_bit(uint8_t* map, uint64_t i) { map[i >> 3] = static_cast<uint8_t>(map[i >> 3] | (1u << (i & 7))); }

// One entry of the new index: header and key, without a child pointer.
struct entry {
  bytes b;
  uint8_t name_space() const { return fsck_fn_name_space(b.data() + 16); }
};

struct item {
  int e;      // entry index
  int child;  // block below, -1 none
};

struct block_plan {
  std::vector<item> items;
  int end_child = -1;
  bool node = false;
};

struct plan {
  std::vector<block_plan> blocks;
  std::vector<item> root;
  int root_end_child = -1;
};

// Everything one directory's rebuild works with.
struct job {
  fsck_volume* vol;
  uint64_t dir;
  fsck_dir* slot;
  bytes rec;  // the directory's record image
  uint32_t bs = 0;
  uint32_t unit = 0;  // VCN unit of the index allocation
  uint32_t entries_start = 0;
  bool grown = false;
};

uint8_t* root_of(job& j) { return fsck_rec_i30_find(j.rec.data(), j.rec.size(), AT_INDEX_ROOT); }

int64_t blocks_have(const job& j) {
  return j.slot->alloc_runs.count > 0 && j.bs ? j.slot->alloc_size / j.bs : 0;
}

// ---- the old index ----------------------------------------------------------------------------

// Copies the valid leaf-form entries of the old tree under hdr.
void harvest(job& j, const uint8_t* hdr, size_t room, int depth, std::vector<entry>* out) {
  fsck_volume* vol = j.vol;
  for (const uint8_t* e = fsck_ie_next(hdr, room, nullptr); e; e = fsck_ie_next(hdr, room, e)) {
    if (fsck_ie_flags(e) & INDEX_ENTRY_NODE) {
      int64_t vcn = fsck_ie_vcn(e);
      // A VCN read from the disk: checked against the allocation before it
      // is turned into a byte offset.
      int64_t off = vcn >= 0 && j.unit > 0 && vcn <= j.slot->alloc_size / j.unit ? vcn * j.unit : -1;
      bytes blk(j.bs);
      if (depth < kMaxDepth && vcn >= 0 && off >= 0 && off + j.bs <= j.slot->alloc_size &&
          fsck_rl_rw(vol, &j.slot->alloc_runs, off, blk.data(), blk.size(), 0) == 0 &&
          memcmp(blk.data(), "INDX", 4) == 0 && fsck_mst_unfix(blk.data(), blk.size()) == 0 &&
          FSCK_GET(ntfs_index_block, index_block_vcn, blk.data()) == vcn)
        harvest(j, blk.data() + offsetof(ntfs_index_block, index), blk.size() - offsetof(ntfs_index_block, index),
                depth + 1, out);
    }
    if (fsck_ie_flags(e) & INDEX_ENTRY_END) return;
    int dangling = 0;
    if (fsck_entry_check(vol, j.dir, e, &dangling)) continue;
    entry x;
    uint32_t len = align8(16u + fsck_ie_key_len(e));
    x.b.assign(e, e + 16 + fsck_ie_key_len(e));
    x.b.resize(len, 0);
    FSCK_PUT(ntfs_index_entry, length, x.b.data(), static_cast<uint16_t>(len));
    FSCK_PUT(ntfs_index_entry, flags, x.b.data(), static_cast<uint16_t>(0));
    out->push_back(std::move(x));
  }
}

// ---- the new entries ------------------------------------------------------------------------

bool same_name(const fsck_volume* vol, const fsck_name& s, const uint8_t* key) {
  if (fsck_fn_name_space(key) != s.name_space || fsck_fn_name_len(key) != s.name_length) return false;
  for (unsigned i = 0; i < s.name_length; i++)
    if (ntfs_get_le16(fsck_fn_name(key) + 2 * i) != vol->name_pool[s.chars + i]) return false;
  return true;
}

// The tag of record n's reparse point, as its value starts (the first bytes
// of a non-resident one are read from its first cluster), or 0 when it has
// none or it does not read.
uint32_t record_reparse_tag(fsck_volume* vol, uint64_t n) {
  std::vector<uint8_t> rec(vol->record_size);
  if (fsck_mft_read_record(vol, n, rec.data(), 0) != 0) return 0;
  for (const uint8_t* a = fsck_attr_next(rec.data(), rec.size(), nullptr); a;
       a = fsck_attr_next(rec.data(), rec.size(), a)) {
    if (fsck_attr_type(a) != AT_REPARSE_POINT) continue;
    uint8_t tag[4];
    if (!fsck_attr_nonres(a)) {
      const uint32_t vo = fsck_attr_value_ofs(a);
      if (fsck_attr_value_len(a) < sizeof tag || static_cast<uint64_t>(vo) + sizeof tag > fsck_attr_len(a)) return 0;
      memcpy(tag, a + vo, sizeof tag);
    } else {
      if (fsck_attr_lowest_vcn(a) != 0 || fsck_attr_data_size(a) < static_cast<int64_t>(sizeof tag) ||
          (fsck_attr_flags(a) & (ATTR_COMPRESSION_MASK | ATTR_IS_ENCRYPTED)))
        return 0;
      fsck_runlist rl;
      const bool read = fsck_rl_decode(a, &rl) == 0 && fsck_rl_rw(vol, &rl, 0, tag, sizeof tag, 0) == 0;
      fsck_rl_free(&rl);
      if (!read) return 0;
    }
    return ntfs_get_le32(tag);
  }
  return 0;
}

void gather(job& j, const std::vector<entry>& old, std::vector<entry>* out) {
  fsck_volume* vol = j.vol;
  const uint16_t dir_seq = vol->records[j.dir].sequence;
  for (uint64_t n = 0; n < vol->record_count; n++) {
    const fsck_record& r = vol->records[n];
    if ((r.flags & (FSCK_REC_SOUND | FSCK_REC_IN_USE | FSCK_REC_EXTENSION | FSCK_REC_CORRUPT | FSCK_REC_MADE)) !=
        (FSCK_REC_SOUND | FSCK_REC_IN_USE))
      continue;
    for (int32_t i = 0; i < r.name_count; i++) {
      const fsck_name& s = vol->names[static_cast<size_t>(r.first_name + i)];
      if (ntfs_mref_record(s.parent_ref) != j.dir ||
          (ntfs_mref_seq(s.parent_ref) && ntfs_mref_seq(s.parent_ref) != dir_seq))
        continue;
      entry x;
      const entry* kept = nullptr;
      for (const entry& o : old)
        if (ntfs_mref_record(fsck_ie_ref(o.b.data())) == n && same_name(vol, s, o.b.data() + 16)) kept = &o;
      uint8_t* key;
      if (kept) {
        x.b = kept->b;
        key = x.b.data() + 16;
        if (r.si_valid) {
          FSCK_PUT(ntfs_file_name_attr, last_data_change_time, key, static_cast<uint64_t>(r.si_times[1]));
          FSCK_PUT(ntfs_file_name_attr, last_mft_change_time, key, static_cast<uint64_t>(r.si_times[2]));
          FSCK_PUT(ntfs_file_name_attr, last_access_time, key, static_cast<uint64_t>(r.si_times[3]));
        }
        // A key that claims a reparse point the file does not have takes the
        // record's flags and tag field.
        if ((FSCK_GET(ntfs_file_name_attr, file_attributes, key) & FILE_ATTR_REPARSE_POINT) &&
            !(r.flags & FSCK_REC_HAS_REPARSE)) {
          FSCK_PUT(ntfs_file_name_attr, file_attributes, key, FSCK_GET(ntfs_file_name_attr, file_attributes, s.value));
          FSCK_PUT(ntfs_file_name_attr, reparse_tag, key, FSCK_GET(ntfs_file_name_attr, reparse_tag, s.value));
        }
      } else {
        const uint32_t klen = sizeof(ntfs_file_name_attr) + 2u * s.name_length;
        x.b.assign(align8(16 + klen), 0);
        key = x.b.data() + 16;
        memcpy(key, s.value, sizeof(ntfs_file_name_attr));
        for (unsigned c = 0; c < s.name_length; c++) ntfs_put_le16(key + sizeof(ntfs_file_name_attr) + 2 * c, vol->name_pool[s.chars + c]);
        FSCK_PUT(ntfs_index_entry, key_length, x.b.data(), static_cast<uint16_t>(klen));
        if (r.si_valid) {
          FSCK_PUT(ntfs_file_name_attr, creation_time, key, static_cast<uint64_t>(r.si_times[0]));
          FSCK_PUT(ntfs_file_name_attr, last_data_change_time, key, static_cast<uint64_t>(r.si_times[1]));
          FSCK_PUT(ntfs_file_name_attr, last_mft_change_time, key, static_cast<uint64_t>(r.si_times[2]));
          FSCK_PUT(ntfs_file_name_attr, last_access_time, key, static_cast<uint64_t>(r.si_times[3]));
        }
        // A name's own copy of the file attributes is not kept up to date:
        // a file made a link after it was named has the reparse flag and tag
        // only in its entry, and a listing takes it from there.
        const uint32_t tag = (r.flags & FSCK_REC_HAS_REPARSE) ? record_reparse_tag(vol, n) : 0;
        if (tag != 0) {
          FSCK_PUT(ntfs_file_name_attr, file_attributes, key,
                   FSCK_GET(ntfs_file_name_attr, file_attributes, key) | FILE_ATTR_REPARSE_POINT);
          FSCK_PUT(ntfs_file_name_attr, reparse_tag, key, tag);
        }
      }
      if (!(r.flags & FSCK_REC_DIRECTORY) && r.data_valid) {
        FSCK_PUT(ntfs_file_name_attr, allocated_size, key, r.data_alloc);
        FSCK_PUT(ntfs_file_name_attr, data_size, key, r.data_size);
      }
      FSCK_PUT(ntfs_index_entry, indexed_file, x.b.data(), ntfs_mref_make(n, r.sequence));
      FSCK_PUT(ntfs_index_entry, length, x.b.data(), static_cast<uint16_t>(x.b.size()));
      FSCK_PUT(ntfs_index_entry, flags, x.b.data(), static_cast<uint16_t>(0));
      out->push_back(std::move(x));
    }
  }
}

// ---- planning -------------------------------------------------------------------------------

uint32_t entries_size(const std::vector<entry>& es, const std::vector<item>& items, uint32_t extra) {
  uint32_t sum = 0;
  for (const item& i : items) sum += static_cast<uint32_t>(es[static_cast<size_t>(i.e)].b.size()) + extra;
  return sum;
}

// Lays the sorted entries out as a tree; false when no plan of at most 16
// levels exists.
bool make_plan(const std::vector<entry>& es, uint32_t block_room, uint32_t root_room, plan* p) {
  p->blocks.clear();
  std::vector<item> cur;
  for (size_t i = 0; i < es.size(); i++) cur.push_back(item{static_cast<int>(i), -1});
  int below_final = -1;
  for (int level = 0; level < kMaxLevels; level++) {
    const uint32_t end_size = level == 0 ? 16 : 24, extra = level == 0 ? 0 : 8;
    std::vector<item> seps;
    block_plan b;
    b.node = level > 0;
    uint32_t size = end_size;
    for (const item& it : cur) {
      uint32_t el = static_cast<uint32_t>(es[static_cast<size_t>(it.e)].b.size()) + extra;
      if (size + el <= block_room) {
        b.items.push_back(it);
        size += el;
        continue;
      }
      if (b.items.empty()) return false;  // an entry larger than a block
      b.end_child = it.child;
      p->blocks.push_back(b);
      seps.push_back(item{it.e, static_cast<int>(p->blocks.size() - 1)});
      b = block_plan();
      b.node = level > 0;
      size = end_size;
    }
    if (b.items.empty() && !cur.empty() && !seps.empty() && seps.back().e == cur.back().e &&
        p->blocks.back().items.size() > 1) {
      // The last entry went up and left nothing for a final block: its left
      // neighbour goes up instead, and it fills the final block alone.
      block_plan& left = p->blocks.back();
      item x = left.items.back();
      left.items.pop_back();
      left.end_child = x.child;
      seps.back() = item{x.e, static_cast<int>(p->blocks.size() - 1)};
      b.items.push_back(cur.back());
    }
    b.end_child = below_final;
    p->blocks.push_back(b);
    below_final = static_cast<int>(p->blocks.size() - 1);
    if (entries_size(es, seps, 8) + 24 <= root_room) {
      p->root = seps;
      p->root_end_child = below_final;
      return true;
    }
    cur = seps;
  }
  return false;
}

// ---- writing nodes ---------------------------------------------------------------------------

// Writes the entries of one node at dst; answers the bytes written.
uint32_t node_fill(const job& j, const std::vector<entry>& es, const std::vector<item>& items, bool node,
                   int end_child, uint8_t* dst) {
  uint32_t at = 0;
  for (const item& it : items) {
    const bytes& b = es[static_cast<size_t>(it.e)].b;
    memcpy(dst + at, b.data(), b.size());
    uint32_t len = static_cast<uint32_t>(b.size());
    if (node) {
      FSCK_PUT(ntfs_index_entry, length, dst + at, static_cast<uint16_t>(len + 8));
      FSCK_PUT(ntfs_index_entry, flags, dst + at, static_cast<uint16_t>(INDEX_ENTRY_NODE));
      ntfs_put_le64(dst + at + len, static_cast<uint64_t>(it.child) * j.bs / j.unit);
      len += 8;
    }
    at += len;
  }
  uint8_t* end = dst + at;
  memset(end, 0, node ? 24 : 16);
  FSCK_PUT(ntfs_index_entry, length, end, static_cast<uint16_t>(node ? 24 : 16));
  FSCK_PUT(ntfs_index_entry, flags, end, static_cast<uint16_t>(node ? INDEX_ENTRY_END | INDEX_ENTRY_NODE : INDEX_ENTRY_END));
  if (node) ntfs_put_le64(end + 16, static_cast<uint64_t>(end_child) * j.bs / j.unit);
  return at + (node ? 24 : 16);
}

// ---- the index's $BITMAP -------------------------------------------------------------------

// Sets bits 0..n-1 of the index's $BITMAP and clears the others.
bool bitmap_set(job& j, uint64_t n) {
  fsck_volume* vol = j.vol;
  const uint64_t blocks = static_cast<uint64_t>(blocks_have(j));
  if (j.slot->bitmap_resident) {
    bytes other;
    uint8_t* rec = j.rec.data();
    uint64_t holder = static_cast<uint64_t>(j.slot->bitmap_record);
    if (holder != j.dir) {
      other.assign(vol->record_size, 0);
      rec = other.data();
      if (fsck_mft_read_record(vol, holder, rec, 0) != 0 || !fsck_rec_sane(rec, other.size())) return false;
    }
    uint8_t* bm = fsck_rec_i30_find(rec, vol->record_size, AT_BITMAP);
    if (!bm || fsck_attr_nonres(bm) || static_cast<uint64_t>(fsck_attr_value_len(bm)) * 8 < blocks) return false;
    uint8_t* v = bm + fsck_attr_value_ofs(bm);
    memset(v, 0, fsck_attr_value_len(bm));
    for (uint64_t i = 0; i < n; i++) set_bit(v, i);
    j.slot->bitmap_bytes.assign(v, v + fsck_attr_value_len(bm));
    return holder == j.dir || fsck_mft_write_record(vol, holder, rec) == 0;
  }
  if (j.slot->bitmap_runs.count > 0) {
    bytes v((blocks + 7) / 8, 0);
    for (uint64_t i = 0; i < n; i++) set_bit(v.data(), i);
    return v.empty() || fsck_rl_rw(vol, &j.slot->bitmap_runs, 0, v.data(), v.size(), 1) == 0;
  }
  return blocks == 0;
}

// ---- growing the allocation ------------------------------------------------------------------

// Mapping pairs of a runlist (holes have no offset field); false when they
// would pass 511 bytes.
bool encode_pairs(const fsck_runlist& rl, bytes* out) {
  auto width = [](int64_t v) {
    unsigned n = 1;
    while (n < 8 && !(v >= -(int64_t{1} << (8 * n - 1)) && v < (int64_t{1} << (8 * n - 1)))) n++;
    return n;
  };
  out->clear();
  int64_t prev = 0;
  for (int32_t i = 0; i < rl.count; i++) {
    const fsck_run& r = rl.runs[i];
    unsigned lb = width(r.length), ob = r.lcn < 0 ? 0 : width(r.lcn - prev);
    out->push_back(static_cast<uint8_t>(lb | (ob << 4)));
    for (unsigned k = 0; k < lb; k++) out->push_back(static_cast<uint8_t>(static_cast<uint64_t>(r.length) >> (8 * k)));
    for (unsigned k = 0; k < ob; k++)
      out->push_back(static_cast<uint8_t>(static_cast<uint64_t>(r.lcn - prev) >> (8 * k)));
    if (r.lcn >= 0) prev = r.lcn;
    if (out->size() > 511) return false;
  }
  out->push_back(0);
  return true;
}

// Takes `clusters` free clusters for the index: marked in the check's map
// and in $Bitmap (written and flushed at once).  The first LCN, or -1.
int64_t take_clusters(fsck_volume* vol, int64_t clusters) {
  if (vol->bitmap.empty() || vol->total_clusters <= 0 || clusters <= 0) return -1;
  const uint8_t* map = vol->cluster_map.data();
  uint8_t* bm = vol->bitmap.data();
  int64_t run = 0;
  for (int64_t c = 0; c < vol->total_clusters; c++) {
    if (bit(map, static_cast<uint64_t>(c)) || bit(bm, static_cast<uint64_t>(c))) {
      run = 0;
      continue;
    }
    if (++run < clusters) continue;
    int64_t first = c - clusters + 1;
    for (int64_t k = first; k <= c; k++) {
      set_bit(vol->cluster_map.data(), static_cast<uint64_t>(k));
      set_bit(bm, static_cast<uint64_t>(k));
    }
    size_t b0 = static_cast<size_t>(first / 8), b1 = static_cast<size_t>(c / 8);
    if (fsck_rl_rw(vol, &vol->bitmap_runs, static_cast<int64_t>(b0), bm + b0, b1 - b0 + 1, 1) != 0 ||
        fsck_dev_flush(vol) != 0)
      return -1;
    return first;
  }
  return -1;
}

// Opens room for a new attribute named "$I30" in its place by type and fills
// its header up to the name: type, length, form, the name (after a resident
// header of 24 bytes or a non-resident one of 64), and the record's next
// instance, which moves on by one.  The fields after the name are the
// caller's.  nullptr when the record has no room.
uint8_t* i30_insert(uint8_t* rec, size_t rs, uint32_t type, uint32_t len, bool nonresident) {
  static const char16_t kI30[] = u"$I30";
  const uint16_t name_at = nonresident ? 64 : 24;
  size_t pos = fsck_rec_attr_insert_pos(rec, rs, type);
  if (fsck_rec_attr_insert(rec, rs, pos, len) != 0) return nullptr;
  uint8_t* a = rec + pos;
  uint16_t instance = fsck_rec_next_instance(rec);
  FSCK_PUT(ntfs_attr_record, type, a, type);
  FSCK_PUT(ntfs_attr_record, length, a, len);
  FSCK_PUT(ntfs_attr_record, non_resident, a, static_cast<uint8_t>(nonresident ? 1 : 0));
  FSCK_PUT(ntfs_attr_record, name_length, a, static_cast<uint8_t>(4));
  FSCK_PUT(ntfs_attr_record, name_offset, a, name_at);
  FSCK_PUT(ntfs_attr_record, instance, a, instance);
  for (int i = 0; i < 4; i++) ntfs_put_le16(a + name_at + 2 * i, static_cast<uint16_t>(kI30[i]));
  FSCK_PUT(ntfs_mft_record, next_attr_instance, rec, static_cast<uint16_t>(instance + 1));
  return a;
}

// Gives the index's $BITMAP "$I30" one bit for each of `blocks` blocks, in
// whole 64-bit words: a resident one in the directory's record grows (or is
// made) in the record image; a resident one in another record must already
// be long enough (one with runs elsewhere is written as bitmap_set finds it).
// False when it cannot be, before any block of the index is written.
bool bitmap_cover(job& j, int64_t blocks) {
  uint8_t* rec = j.rec.data();
  const size_t rs = j.rec.size();
  const uint32_t need = static_cast<uint32_t>((blocks + 63) / 64 * 8);
  uint8_t* bm = fsck_rec_i30_find(rec, rs, AT_BITMAP);
  if (!bm) {
    if (j.slot->bitmap_runs.count > 0 || (j.slot->bitmap_resident && j.slot->bitmap_record != static_cast<int64_t>(j.dir)))
      return j.slot->bitmap_runs.count > 0 || static_cast<int64_t>(j.slot->bitmap_bytes.size()) * 8 >= blocks;
    bm = i30_insert(rec, rs, AT_BITMAP, align8(32 + need), false);
    if (!bm) return false;
    FSCK_PUT(ntfs_attr_record, resident.value_length, bm, need);
    FSCK_PUT(ntfs_attr_record, resident.value_offset, bm, static_cast<uint16_t>(32));
  } else if (fsck_attr_nonres(bm)) {
    return fsck_attr_data_size(bm) * 8 >= blocks;
  } else if (fsck_attr_value_len(bm) < need) {
    uint32_t vo = fsck_attr_value_ofs(bm);
    if (fsck_rec_attr_set_len(rec, rs, bm, align8(vo + need)) != 0) return false;
    FSCK_PUT(ntfs_attr_record, resident.value_length, bm, need);
  }
  j.slot->bitmap_resident = 1;
  j.slot->bitmap_record = static_cast<int64_t>(j.dir);
  j.slot->bitmap_bytes.assign(fsck_attr_value_len(bm), 0);
  return true;
}

bool alloc_grow(job& j, int64_t blocks) {
  fsck_volume* vol = j.vol;
  uint8_t* rec = j.rec.data();
  const size_t rs = j.rec.size();
  const int64_t cs = vol->cluster_size;
  uint8_t* ia = fsck_rec_i30_find(rec, rs, AT_INDEX_ALLOCATION);
  if (!ia && j.slot->alloc_runs.count > 0) return false;  // it lives in another record
  if (ia && !fsck_attr_nonres(ia)) return false;
  int64_t covered = 0;
  for (int32_t i = 0; i < j.slot->alloc_runs.count; i++) covered += j.slot->alloc_runs.runs[i].length;
  int64_t want = (blocks * j.bs + cs - 1) / cs;
  if (want > covered) {
    int64_t lcn = take_clusters(vol, want - covered);
    if (lcn < 0) {
      fsck_out_printf("No room for %lld clusters of index.\n", static_cast<long long>(want - covered));
      return false;
    }
    j.grown = true;
    fsck_rl_append(&j.slot->alloc_runs, covered, lcn, want - covered);
    covered = want;
  }
  bytes pairs;
  if (!encode_pairs(j.slot->alloc_runs, &pairs)) return false;
  if (ia) {
    uint32_t mp = fsck_attr_mp_ofs(ia);
    if (fsck_rec_attr_set_len(rec, rs, ia, align8(mp + static_cast<uint32_t>(pairs.size()))) != 0) return false;
    memset(ia + mp, 0, fsck_attr_len(ia) - mp);
    memcpy(ia + mp, pairs.data(), pairs.size());
  } else {
    ia = i30_insert(rec, rs, AT_INDEX_ALLOCATION, align8(72 + static_cast<uint32_t>(pairs.size())), true);
    if (!ia) return false;
    FSCK_PUT(ntfs_attr_record, nonres.mapping_pairs_offset, ia, static_cast<uint16_t>(72));
    memcpy(ia + 72, pairs.data(), pairs.size());
  }
  FSCK_PUT(ntfs_attr_record, nonres.lowest_vcn, ia, int64_t{0});
  FSCK_PUT(ntfs_attr_record, nonres.highest_vcn, ia, covered - 1);
  FSCK_PUT(ntfs_attr_record, nonres.allocated_size, ia, covered * cs);
  FSCK_PUT(ntfs_attr_record, nonres.data_size, ia, blocks * j.bs);
  FSCK_PUT(ntfs_attr_record, nonres.initialized_size, ia, blocks * j.bs);
  j.slot->alloc_size = blocks * j.bs;
  return bitmap_cover(j, blocks);
}

// ---- one directory --------------------------------------------------------------------------

// An index block size readers take: a power of two from 512 bytes to 64 KiB.
bool block_size_valid(uint32_t bs) { return bs >= 512 && bs <= 65536 && (bs & (bs - 1)) == 0; }

// Whether a cluster of the directory's index allocation is one another
// attribute claims as well: blocks written there would overwrite the other's.
bool alloc_shared(const job& j) {
  const std::vector<uint8_t>& twice = j.vol->cluster_twice;
  if (twice.empty()) return false;
  const fsck_runlist& rl = j.slot->alloc_runs;
  for (int32_t i = 0; i < rl.count; i++)
    for (int64_t c = rl.runs[i].lcn; rl.runs[i].lcn >= 0 && c - rl.runs[i].lcn < rl.runs[i].length; c++)
      if (c < 0 || static_cast<uint64_t>(c >> 3) >= twice.size() || bit(twice.data(), static_cast<uint64_t>(c)))
        return true;
  return false;
}

// Whether a resident root's value reads as one: 8-aligned past its header,
// inside the attribute, whole 8-byte words of at least the fixed fields and
// a node header.
bool root_value_reads(const uint8_t* root) {
  const uint32_t vo = fsck_attr_value_ofs(root), vl = fsck_attr_value_len(root);
  return vo % 8 == 0 && vo >= fsck_attr_header_end(root) && vl >= 32 && vl % 8 == 0 &&
         static_cast<uint64_t>(vo) + vl <= fsck_attr_len(root);
}

// Makes the value of root (named "$I30", its header otherwise the caller's)
// an empty root of the job's block size, right after its name; false when
// the record has no room.
bool root_put_empty(job& j, uint8_t* root) {
  const uint32_t vo = align8(fsck_attr_header_end(root));
  constexpr uint32_t kEmptyRoot = sizeof(ntfs_index_root) + 16;  // the root and its END entry
  if (fsck_rec_attr_set_len(j.rec.data(), j.rec.size(), root, vo + kEmptyRoot) != 0) return false;
  FSCK_PUT(ntfs_attr_record, resident.value_offset, root, static_cast<uint16_t>(vo));
  FSCK_PUT(ntfs_attr_record, resident.value_length, root, kEmptyRoot);
  memset(root + vo, 0, kEmptyRoot);
  fsck_put_empty_i30_root(root + vo, j.bs, j.vol->cluster_size);
  return true;
}

// The root's room for entries: the record's free space plus what the root's
// index takes now.
uint32_t root_room(job& j) {
  const uint8_t* root = root_of(j);
  uint32_t il = fsck_ih_index_len(root + fsck_attr_value_ofs(root) + offsetof(ntfs_index_root, index));
  return fsck_rec_bytes_alloc(j.rec.data()) - fsck_rec_bytes_in_use(j.rec.data()) + il - 16;
}

// Shrinks the root in the image to an empty one (one END entry).
bool root_empty(job& j) {
  uint8_t* root = root_of(j);
  uint8_t* ih = root + fsck_attr_value_ofs(root) + offsetof(ntfs_index_root, index);
  int32_t delta = 32 - static_cast<int32_t>(fsck_ih_index_len(ih));
  if (fsck_rec_attr_resize(j.rec.data(), j.rec.size(), root, delta) != 0) return false;
  root = root_of(j);
  ih = root + fsck_attr_value_ofs(root) + offsetof(ntfs_index_root, index);
  FSCK_PUT(ntfs_index_header, entries_offset, ih, static_cast<uint32_t>(16));
  FSCK_PUT(ntfs_index_header, index_length, ih, static_cast<uint32_t>(32));
  FSCK_PUT(ntfs_index_header, allocated_size, ih, static_cast<uint32_t>(32));
  FSCK_PUT(ntfs_index_header, flags, ih, static_cast<uint8_t>(0));
  memset(ih + 16, 0, 16);
  FSCK_PUT(ntfs_index_entry, length, ih + 16, static_cast<uint16_t>(16));
  FSCK_PUT(ntfs_index_entry, flags, ih + 16, static_cast<uint16_t>(INDEX_ENTRY_END));
  return true;
}

// Writes the planned blocks; false on a failure.
bool write_blocks(job& j, const std::vector<entry>& es, const plan& p) {
  fsck_volume* vol = j.vol;
  const uint16_t usa_count = static_cast<uint16_t>(j.bs / 512 + 1);
  bytes old(j.bs), blk(j.bs);
  for (size_t b = 0; b < p.blocks.size(); b++) {
    const int64_t off = static_cast<int64_t>(b) * j.bs;
    uint16_t usn = 0;
    if (fsck_rl_rw(vol, &j.slot->alloc_runs, off, old.data(), old.size(), 0) == 0 &&
        memcmp(old.data(), "INDX", 4) == 0 && fsck_rec_usa_ofs(old.data()) < j.bs - 2)
      usn = ntfs_get_le16(old.data() + fsck_rec_usa_ofs(old.data()));
    std::fill(blk.begin(), blk.end(), 0);
    uint8_t* x = blk.data();
    memcpy(x, "INDX", 4);
    FSCK_PUT(ntfs_index_block, usa_ofs, x, NTFS_INDEX_BLOCK_USA_OFFSET);
    FSCK_PUT(ntfs_index_block, usa_count, x, usa_count);
    ntfs_put_le16(x + NTFS_INDEX_BLOCK_USA_OFFSET, usn);
    FSCK_PUT(ntfs_index_block, index_block_vcn, x, off / j.unit);
    const block_plan& bp = p.blocks[b];
    uint32_t size = node_fill(j, es, bp.items, bp.node, bp.end_child, x + j.entries_start);
    const uint32_t eo = j.entries_start - offsetof(ntfs_index_block, index);
    FSCK_PUT(ntfs_index_block, index.entries_offset, x, eo);
    FSCK_PUT(ntfs_index_block, index.index_length, x, eo + size);
    FSCK_PUT(ntfs_index_block, index.allocated_size, x, j.bs - static_cast<uint32_t>(offsetof(ntfs_index_block, index)));
    FSCK_PUT(ntfs_index_block, index.flags, x, static_cast<uint8_t>(bp.node ? INDEX_NODE : 0));
    // Fixups go on just before the write.
    if (fsck_mst_fix(x, blk.size()) != 0 || fsck_rl_rw(vol, &j.slot->alloc_runs, off, x, blk.size(), 1) != 0)
      return false;
  }
  return true;
}

// 1 rebuilt, 0 left as it was (after saying why, where there is a line).
int rebuild_one(fsck_volume* vol, uint64_t dir) {
  fsck_record& r = vol->records[dir];
  job j{vol, dir, &vol->dirs[static_cast<size_t>(r.dir_slot)], bytes(vol->record_size)};
  auto leave = [&j]() {
    if (j.grown)
      fsck_out_printf("Directory 0x%llx: index clusters allocated but not used (a leak, fixed by the next run).\n",
                      static_cast<ull>(j.dir));
    return 0;
  };
  if (fsck_mft_read_record(vol, dir, j.rec.data(), 0) != 0 || !fsck_rec_sane(j.rec.data(), j.rec.size())) return 0;
  uint8_t* root = root_of(j);
  if (!root || fsck_attr_nonres(root)) return 0;
  const uint32_t old_vo = fsck_attr_value_ofs(root), old_vl = fsck_attr_value_len(root);
  const bool readable = root_value_reads(root);
  const uint32_t stored = readable ? FSCK_GET(ntfs_index_root, index_block_size, root + old_vo) : 0;
  // Every directory's index is in blocks of the volume's index block size:
  // a root that gives another had that field damaged, and is laid out again
  // with the volume's (a volume that gives none leaves the root's own).
  j.bs = block_size_valid(vol->index_block_size) ? vol->index_block_size : stored;
  // A value that does not read as a root at all is made an empty root: the
  // names come from the children's records all the same.
  if (!block_size_valid(j.bs) || (!readable && !root_put_empty(j, root))) {
    fsck_out_printf("Directory 0x%llx: $INDEX_ROOT is damaged; not rebuilt.\n", static_cast<ull>(dir));
    return 0;
  }
  // An allocation that shares clusters with another attribute is given up
  // (blocks written there would overwrite the other's): the index is laid
  // out in the root or in clusters of its own.
  const bool shared = alloc_shared(j);
  if (shared) {
    uint8_t* ia = fsck_rec_i30_find(j.rec.data(), j.rec.size(), AT_INDEX_ALLOCATION);
    if (!ia || fsck_rec_attr_remove(j.rec.data(), j.rec.size(), ia) != 0) {
      fsck_out_printf("Directory 0x%llx: its index allocation shares clusters with another attribute; not rebuilt.\n",
                      static_cast<ull>(dir));
      return 0;
    }
    fsck_rl_free(&j.slot->alloc_runs);
    j.slot->alloc_size = 0;
  }
  root = root_of(j);
  const uint32_t vo = fsck_attr_value_ofs(root), vl = fsck_attr_value_len(root);
  j.slot->block_size = j.bs;
  j.unit = j.bs < vol->cluster_size ? 512 : vol->cluster_size;
  j.entries_start = align8(40 + 2 * (j.bs / 512 + 1));
  // The fixed fields of a directory's root (the indexed type, the order, the
  // block size in units) are laid out again with the rest.
  uint8_t* rv = root + vo;
  FSCK_PUT(ntfs_index_root, type, rv, static_cast<uint32_t>(AT_FILE_NAME));
  FSCK_PUT(ntfs_index_root, collation_rule, rv, static_cast<uint32_t>(COLLATION_FILENAME));
  FSCK_PUT(ntfs_index_root, index_block_size, rv, j.bs);
  FSCK_PUT(ntfs_index_root, clusters_per_index_block, rv, static_cast<uint8_t>(j.bs / j.unit));
  const bool had_alloc = blocks_have(j) > 0;
  uint8_t* ih = root + vo + offsetof(ntfs_index_root, index);
  FSCK_PUT(ntfs_index_header, index_length, ih, vl - 16);

  std::vector<entry> old, es;
  harvest(j, ih, vl - 16, 0, &old);
  gather(j, old, &es);
  std::sort(es.begin(), es.end(), [vol](const entry& a, const entry& b) {
    return fsck_collate_fn(vol, a.b.data() + 16, b.b.data() + 16) < 0;
  });
  for (size_t i = 1; i < es.size(); i++) {
    const uint8_t* a = es[i - 1].b.data() + 16;
    if (fsck_collate_fn(vol, a, es[i].b.data() + 16) == 0 && es[i - 1].name_space() == es[i].name_space()) {
      char name[256];
      fsck_name_to_utf8_le(fsck_fn_name(a), fsck_fn_name_len(a), name, sizeof name);
      fsck_out_printf("Directory 0x%llx: name \"%s\" is used twice; not rebuilt.\n", static_cast<ull>(dir), name);
      return 0;
    }
  }

  uint32_t all = 0;
  for (const entry& e : es) all += static_cast<uint32_t>(e.b.size());
  plan p;
  bool in_root = all + 16 <= root_room(j);
  if (!in_root) {
    const uint32_t block_room = j.bs - j.entries_start;
    if (!make_plan(es, block_room, root_room(j), &p)) return leave();
    for (int growth = 0; static_cast<int64_t>(p.blocks.size()) > blocks_have(j) && growth < 2; growth++) {
      if (j.slot->alloc_size == 0 && fsck_ih_index_len(root_of(j) + vo + offsetof(ntfs_index_root, index)) > 32 &&
          !root_empty(j))
        return leave();
      int n = static_cast<int>(p.blocks.size());
      if (!alloc_grow(j, n + n / 4 + 1)) {
        fsck_out_printf("Directory 0x%llx: cannot grow its index to %d blocks; not rebuilt.\n", static_cast<ull>(dir), n);
        return leave();
      }
      if (!make_plan(es, block_room, root_room(j), &p)) return leave();
    }
    if (static_cast<int64_t>(p.blocks.size()) > blocks_have(j)) {
      fsck_out_printf("Directory 0x%llx: needs %d index blocks, has %lld; not rebuilt.\n", static_cast<ull>(dir),
                      static_cast<int>(p.blocks.size()), static_cast<long long>(blocks_have(j)));
      return leave();
    }
    // The blocks are written over the old ones: the $BITMAP that must mark
    // them is made long enough first, or nothing is written.
    if (!bitmap_cover(j, blocks_have(j))) {
      fsck_out_printf("Directory 0x%llx: its index's $BITMAP cannot cover its %lld blocks; not rebuilt.\n",
                      static_cast<ull>(dir), static_cast<long long>(blocks_have(j)));
      return leave();
    }
    if (!write_blocks(j, es, p) || !bitmap_set(j, p.blocks.size())) return leave();
  } else if (had_alloc && !bitmap_set(j, 0)) {
    return leave();
  }

  // The root.
  std::vector<item> root_items;
  if (in_root)
    for (size_t i = 0; i < es.size(); i++) root_items.push_back(item{static_cast<int>(i), -1});
  else
    root_items = p.root;
  const uint32_t size = entries_size(es, root_items, in_root ? 0 : 8) + (in_root ? 16 : 24);
  root = root_of(j);
  const uint32_t present = fsck_ih_index_len(root + vo + offsetof(ntfs_index_root, index));
  if (fsck_rec_attr_resize(j.rec.data(), j.rec.size(), root,
                           static_cast<int32_t>(size + 16) - static_cast<int32_t>(present)) != 0)
    return leave();
  root = root_of(j);
  ih = root + vo + offsetof(ntfs_index_root, index);
  FSCK_PUT(ntfs_index_header, entries_offset, ih, static_cast<uint32_t>(16));
  FSCK_PUT(ntfs_index_header, index_length, ih, size + 16);
  FSCK_PUT(ntfs_index_header, allocated_size, ih, size + 16);
  FSCK_PUT(ntfs_index_header, flags, ih, static_cast<uint8_t>(in_root ? 0 : INDEX_NODE));
  node_fill(j, es, root_items, !in_root, p.root_end_child, ih + 16);
  if (in_root && !had_alloc) {
    // Nothing in the record may claim an allocation that holds nothing.
    if (uint8_t* ia = fsck_rec_i30_find(j.rec.data(), j.rec.size(), AT_INDEX_ALLOCATION))
      if (fsck_rec_attr_remove(j.rec.data(), j.rec.size(), ia) != 0) return leave();
    uint8_t* bm = fsck_rec_i30_find(j.rec.data(), j.rec.size(), AT_BITMAP);
    if (bm && !fsck_attr_nonres(bm) && fsck_rec_attr_remove(j.rec.data(), j.rec.size(), bm) != 0) return leave();
  }
  if (fsck_mft_write_record(vol, dir, j.rec.data()) != 0) return leave();
  if (shared)
    fsck_out_printf(
        "Directory 0x%llx: its index allocation shared clusters with another attribute and was given up; the index is "
        "laid out again without it.\n",
        static_cast<ull>(dir));
  if (!readable)
    fsck_out_printf(
        "Directory 0x%llx: its $INDEX_ROOT's value (offset %u, %u bytes) did not read as an index root; the root is "
        "laid out again whole.\n",
        static_cast<ull>(dir), old_vo, old_vl);
  else if (stored != j.bs)
    fsck_out_printf(
        "Directory 0x%llx: its $INDEX_ROOT's block size 0x%x is not the volume's 0x%x; the root is laid out again "
        "with the volume's.\n",
        static_cast<ull>(dir), stored, j.bs);
  fsck_out_printf("Directory 0x%llx: index rebuilt with %d names (%d index blocks).\n", static_cast<ull>(dir),
                  static_cast<int>(es.size()), in_root ? 0 : static_cast<int>(p.blocks.size()));
  return 1;
}

}  // namespace

int fsck_repair_rebuild(fsck_volume* vol, uint64_t* count) {
  *count = 0;
  if (!vol->upcase) return -1;
  return fsck_guard(vol, [&] {
    for (const fsck_dangling& d : vol->dangling_list)
      if (d.dir < vol->record_count && vol->records[d.dir].dir_slot >= 0)
        vol->dirs[static_cast<size_t>(vol->records[d.dir].dir_slot)].rebuild = 1;
    int rc = 0;
    for (uint64_t n = 0; n < vol->record_count; n++) {
      const fsck_record& r = vol->records[n];
      if (r.dir_slot < 0 || !vol->dirs[static_cast<size_t>(r.dir_slot)].rebuild) continue;
      if ((r.flags & (FSCK_REC_SOUND | FSCK_REC_IN_USE | FSCK_REC_DIRECTORY | FSCK_REC_EXTENSION | FSCK_REC_CORRUPT)) !=
              (FSCK_REC_SOUND | FSCK_REC_IN_USE | FSCK_REC_DIRECTORY) ||
          vol->dirs[static_cast<size_t>(r.dir_slot)].root_record != static_cast<int64_t>(n)) {
        rc = -1;
        continue;
      }
      if (rebuild_one(vol, n) == 1)
        (*count)++;
      else
        rc = -1;
    }
    return rc;
  });
}
