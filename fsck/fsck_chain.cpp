// Attribute chains that break: a record whose walk stops at one attribute
// (its length, its value offset or length, or its form byte damaged) before
// the end marker.  The attributes after the break are found again from the
// other end: an anchor is an 8-aligned place from which attributes of known
// types, in type order, each well formed, lead to the end marker inside
// bytes in use.  The broken attribute spans from where the walk stopped to
// the first anchor whose span it fills soundly; one field of it (or of the
// attribute before it, when that one's length ran past an anchor) is put
// back, or, when no single field explains the damage, an attribute the file
// can do without (or whose content the repair gives back) is removed and
// the attributes after it are kept.  A data stream's resident value whose
// length does not fit its attribute, whether or not the walk stops there,
// has its length set from a witness (the file's directory entry or name) or
// from the room the attribute gives it.  See fsck_check.h.

#include <cstdio>
#include <cstring>
#include <vector>

#include "fsck/fsck_check.h"
#include "ntfs/layout/ntfs_attrdef.h"
#include "ntfs/layout/ntfs_index.h"
#include "ntfs/layout/ntfs_mapping_pairs.h"
#include "platform/errno/qerrno.h"

namespace {

constexpr uint32_t kMinAttr = NTFS_ATTR_RESIDENT_HEADER_SIZE;

uint64_t round8(uint64_t v) { return (v + 7) & ~uint64_t{7}; }

bool known_type(const fsck_volume* vol, uint32_t t) {
  const ntfs_attrdef_entry* def = nullptr;
  return ntfs_attr_find_in_attrdef(reinterpret_cast<const ntfs_attrdef_entry*>(vol->attrdef.data()),
                                   vol->attrdef.size(), t, &def) == 0;
}

bool always_resident(uint32_t t) {
  return t == AT_STANDARD_INFORMATION || t == AT_FILE_NAME || t == AT_INDEX_ROOT;
}

// The walker's own rules for the attribute at off (fsck_attr_next), with a
// form byte of 0 or 1 and a type $AttrDef knows.
bool walkable(const fsck_volume* vol, const uint8_t* rec, uint32_t biu, size_t off) {
  if (off + kMinAttr > biu) return false;
  const uint8_t* a = rec + off;
  const uint32_t len = fsck_attr_len(a);
  if (len < kMinAttr || len % 8 != 0 || len > biu - off) return false;
  const uint8_t form = FSCK_GET(ntfs_attr_record, non_resident, a);
  if (form > 1 || !known_type(vol, fsck_attr_type(a))) return false;
  if (form == 0) return static_cast<uint64_t>(fsck_attr_value_ofs(a)) + fsck_attr_value_len(a) <= len;
  return len >= NTFS_ATTR_NONRES_HEADER_SIZE && fsck_attr_mp_ofs(a) < len;
}

// anchor[off / 8]: from off, walkable attributes in type order lead to the
// end marker inside bytes in use.
std::vector<bool> find_anchors(const fsck_volume* vol, const uint8_t* rec, uint32_t biu, uint32_t first) {
  std::vector<bool> anchor(biu / 8 + 1, false);
  if (biu < 8) return anchor;
  for (size_t off = (biu - 8) & ~size_t{7}; off >= first; off -= 8) {
    if (fsck_attr_type(rec + off) == AT_TERMINATOR) {
      anchor[off / 8] = true;
    } else if (walkable(vol, rec, biu, off)) {
      const size_t next = off + fsck_attr_len(rec + off);
      anchor[off / 8] = next + 8 <= biu && anchor[next / 8] &&
                        (fsck_attr_type(rec + next) == AT_TERMINATOR ||
                         fsck_attr_type(rec + next) >= fsck_attr_type(rec + off));
    }
    if (off < 8) break;
  }
  return anchor;
}

// Whether the attribute a, read with length len and form byte form, is
// sound: its name in its header's room, and its value inside it (exact: up
// to the padding that rounds it to 8) or its mapping pairs decoding inside
// it to runs on the volume that cover its VCNs, with sizes that agree (the
// pairs may leave room after them).
bool sound_as(const fsck_volume* vol, const uint8_t* a, uint32_t len, uint8_t form, bool exact) {
  if (len < kMinAttr || len % 8 != 0 || form > 1) return false;
  std::vector<uint8_t> c(a, a + len);
  uint8_t* p = c.data();
  FSCK_PUT(ntfs_attr_record, length, p, len);
  FSCK_PUT(ntfs_attr_record, non_resident, p, form);
  const uint32_t t = fsck_attr_type(p);
  if (form == 1 && always_resident(t)) return false;
  const uint32_t header =
      form == 0 ? NTFS_ATTR_RESIDENT_HEADER_SIZE : ntfs_attr_nonres_header_size(fsck_attr_flags(p));
  if (len < header) return false;
  const uint32_t name_end = fsck_attr_name_ofs(p) + 2u * fsck_attr_name_len(p);
  if (fsck_attr_name_len(p) != 0 && (fsck_attr_name_ofs(p) < header || name_end > len)) return false;
  if (form == 0) {
    const uint32_t vo = fsck_attr_value_ofs(p), vl = fsck_attr_value_len(p);
    const uint64_t end = static_cast<uint64_t>(vo) + vl;
    if (vo < fsck_attr_header_end(p) || vo % 8 != 0 || end > len || (exact && round8(end) != len)) return false;
    if (t == AT_FILE_NAME) return !fsck_fn_attr_corrupt(p);
    // A value length short of the value the attribute holds whole is a
    // fault the form repair sets back (fsck_attr_form_fault): where only
    // the span is asked for, it does not make the attribute unsound.
    if (t == AT_STANDARD_INFORMATION)
      return (vl >= 48 && vl <= 72) || (!exact && vl < 48 && (len - vo == 48 || len - vo == 72));
    return true;
  }
  const uint32_t mp = fsck_attr_mp_ofs(p);
  const int64_t lowest = fsck_attr_lowest_vcn(p), highest = fsck_attr_highest_vcn(p);
  if (mp < header || mp < name_end || mp % 8 != 0 || mp >= len || lowest < 0 || highest < lowest - 1) return false;
  ntfs_mp_cursor cur;
  ntfs_mp_cursor_init(&cur, p + mp, p + len, lowest);
  ntfs_mp_run run;
  int err;
  while ((err = ntfs_mp_next_run(&cur, &run)) == 0) {
    if (!run.hole && (run.lcn < 0 || run.length > vol->total_clusters || run.lcn > vol->total_clusters - run.length))
      return false;
  }
  if (err != Q_ENOENT || cur.vcn - 1 != highest) return false;
  if (lowest != 0) return true;
  const int64_t alloc = fsck_attr_alloc_size(p), data = fsck_attr_data_size(p), init = fsck_attr_init_size(p);
  return alloc >= 0 && data >= 0 && init >= 0 && init <= data && data <= alloc && vol->cluster_size != 0 &&
         alloc % vol->cluster_size == 0;
}

// A non-resident attribute from VCN 0 whose allocated size strays from the
// clusters its runs map (its highest VCN plus one) while its data size ends
// in the last of them: the runs and the data size agree on the extent, and
// the allocated size alone was damaged.  It is set to that extent (the form
// repair sets it so once the form byte is).  Neither compressed nor sparse
// data, whose allocation is not its runs' extent.
void set_allocation_from_runs(const fsck_volume* vol, uint8_t* a) {
  const int64_t cs = vol->cluster_size, highest = fsck_attr_highest_vcn(a), data = fsck_attr_data_size(a);
  if (cs <= 0 || (fsck_attr_flags(a) & (ATTR_COMPRESSION_MASK | ATTR_IS_SPARSE)) || highest < 0 ||
      highest >= INT64_MAX / cs - 1)
    return;
  const int64_t extent = (highest + 1) * cs;
  if (fsck_attr_alloc_size(a) != extent && data > extent - cs && data <= extent)
    FSCK_PUT(ntfs_attr_record, nonres.allocated_size, a, static_cast<uint64_t>(extent));
}

// Whether the attribute a, of length len, is proven to be in form other and
// not merely to read there: sound exactly in it, and with what a header of
// that form always holds.  Read as resident, its flags are at most "indexed"
// and its reserved byte 0, and it is no index allocation (never resident).
// Read as non-resident, its compression unit is the one its flags give and,
// from VCN 0, its allocation is exactly the clusters its runs map.  A data
// or initialized size of its own fault, which the form repair sets back
// once the form byte is (fsck_attr_form_fault), does not stand in the way:
// the proof is in the runs and the allocation; nor does an allocated size
// of its own fault where the data size proves the runs' extent
// (set_allocation_from_runs).
bool proven_as(const fsck_volume* vol, const uint8_t* a, uint32_t len, uint8_t other) {
  std::vector<uint8_t> sized;
  if (other == 1 && len >= NTFS_ATTR_NONRES_HEADER_SIZE && fsck_attr_lowest_vcn(a) == 0) {
    sized.assign(a, a + len);
    uint8_t* p = sized.data();
    set_allocation_from_runs(vol, p);
    const int64_t alloc = fsck_attr_alloc_size(p), init = fsck_attr_init_size(p);
    if (fsck_attr_data_size(p) > alloc && init >= 0 && init <= alloc)
      FSCK_PUT(ntfs_attr_record, nonres.data_size, p, static_cast<uint64_t>(init));
    const int64_t data = fsck_attr_data_size(p);
    if (data >= 0 && data <= alloc && (init < 0 || init > data))
      FSCK_PUT(ntfs_attr_record, nonres.initialized_size, p, static_cast<uint64_t>(data));
    a = p;
  }
  if (!sound_as(vol, a, len, other, true)) return false;
  if (other == 0)
    return fsck_attr_type(a) != AT_INDEX_ALLOCATION &&
           FSCK_GET(ntfs_attr_record, resident.resident_flags, a) <= RESIDENT_ATTR_IS_INDEXED &&
           FSCK_GET(ntfs_attr_record, resident.reserved, a) == 0;
  if (FSCK_GET(ntfs_attr_record, nonres.compression_unit, a) != ((fsck_attr_flags(a) & ATTR_COMPRESSION_MASK) ? 4 : 0))
    return false;
  return fsck_attr_lowest_vcn(a) != 0 ||
         fsck_attr_alloc_size(a) == (fsck_attr_highest_vcn(a) + 1) * static_cast<int64_t>(vol->cluster_size);
}

// A resident value's length as its type gives it (an index root's node
// header, the whole words of a bitmap), for a value that fills len from its
// offset up to the padding; 0 when it gives none.
uint32_t value_len_of_type(const uint8_t* a, uint32_t len) {
  const uint64_t vo = fsck_attr_value_ofs(a);
  const auto fills = [vo, len](uint32_t vl) { return vo + vl <= len && round8(vo + vl) == len; };
  if (fsck_attr_type(a) == AT_FILE_NAME && vo + 66 <= len) {
    const uint32_t vl = 66u + 2u * fsck_fn_name_len(a + vo);
    return fills(vl) ? vl : 0;
  }
  if (fsck_attr_type(a) == AT_STANDARD_INFORMATION) {
    for (uint32_t vl : {72u, 48u})
      if (fills(vl)) return vl;
  }
  // An index root: its 16 bytes and the node its header sizes, whose index
  // length lies inside it.
  if (fsck_attr_type(a) == AT_INDEX_ROOT && vo + 32 <= len) {
    const uint32_t il = ntfs_get_le32(a + vo + 20), al = ntfs_get_le32(a + vo + 24);
    return il >= 16 && il <= al && al <= len && fills(16 + al) ? 16 + al : 0;
  }
  // A reparse point: its tag's header (8 bytes for a Microsoft tag, 24 with
  // the GUID of another's) and the data length that header gives.
  if (fsck_attr_type(a) == AT_REPARSE_POINT) return fsck_reparse_value_len(a, len);
  // An index's bitmap is whole 8-byte words: it fills the attribute.
  if (fsck_attr_type(a) == AT_BITMAP && vo < len && (len - vo) % 8 == 0) return len - static_cast<uint32_t>(vo);
  return 0;
}

// Attributes whose loss costs the file neither its data nor its name: the
// optional ones, and the standard information and a name, which the repair
// gives back (from the file's $FILE_NAME and from its directory entry).
bool droppable(uint32_t t) {
  return t == AT_SECURITY_DESCRIPTOR || t == AT_OBJECT_ID || t == AT_EA_INFORMATION || t == 0xF0 ||
         t == AT_LOGGED_UTILITY_STREAM || t == AT_STANDARD_INFORMATION || t == AT_FILE_NAME;
}

const char* form_word(uint8_t form) { return form == 0 ? "resident" : "non-resident"; }

// A mend whose texts each take the field's old and new value.
fsck_chain_mend mend_text(uint32_t type, const char* finding_fmt, const char* done_fmt, unsigned long long was,
                          unsigned long long now) {
  char finding[160], done[160];
  snprintf(finding, sizeof finding, finding_fmt, was, now);
  snprintf(done, sizeof done, done_fmt, was, now);
  return fsck_chain_mend{type, finding, done};
}

fsck_chain_mend form_mend(uint32_t type, uint8_t was, uint8_t now) {
  return fsck_chain_mend{type,
                         "its form byte " + std::to_string(was) + " is wrong: it is a sound " + form_word(now) +
                             " attribute",
                         "set its form byte from " + std::to_string(was) + " to " + std::to_string(now)};
}

// Whether a walked attribute may carry a wrong form byte, by its header
// alone: a form byte other than 0 and 1, a resident one with room for a
// non-resident header whose value starts inside its header, or a
// non-resident one of a type that is always resident or whose mapping pairs
// or VCNs are out of place.
bool form_suspect(const uint8_t* a) {
  const uint8_t form = FSCK_GET(ntfs_attr_record, non_resident, a);
  if (form > 1) return true;
  if (form == 0)
    return fsck_attr_len(a) >= NTFS_ATTR_NONRES_HEADER_SIZE && fsck_attr_value_ofs(a) < fsck_attr_header_end(a);
  const uint32_t mp = fsck_attr_mp_ofs(a);
  return always_resident(fsck_attr_type(a)) || mp < NTFS_ATTR_NONRES_HEADER_SIZE || mp % 8 != 0 ||
         fsck_attr_lowest_vcn(a) < 0 || fsck_attr_highest_vcn(a) < fsck_attr_lowest_vcn(a) - 1;
}

// The first attribute the walk accepts whose form byte is wrong: unsound in
// the form it claims, proven in the other.  Its form byte is set.
bool mend_form_in_walk(const fsck_volume* vol, uint8_t* rec, size_t size, fsck_chain_mend* m) {
  for (const uint8_t* a = fsck_attr_next(rec, size, nullptr); a; a = fsck_attr_next(rec, size, a)) {
    const uint8_t form = FSCK_GET(ntfs_attr_record, non_resident, a);
    const uint32_t len = fsck_attr_len(a);
    if (!form_suspect(a) || sound_as(vol, a, len, form, false)) continue;
    for (uint8_t other : {uint8_t{0}, uint8_t{1}}) {
      if (other == form || !proven_as(vol, a, len, other)) continue;
      // A resident attribute the walk accepts is sound but for its value's
      // place; only a value inside the header is a fault of the form byte.
      if (form == 0 && fsck_attr_value_ofs(a) >= fsck_attr_header_end(a)) continue;
      *m = form_mend(fsck_attr_type(a), form, other);
      FSCK_PUT(ntfs_attr_record, non_resident, const_cast<uint8_t*>(a), other);
      return true;
    }
  }
  return false;
}

// The index bitmap bit of block `block`, from the bitmap's value as read.
bool block_in_use(const std::vector<uint8_t>& bitmap, int64_t block) {
  const uint64_t byte = static_cast<uint64_t>(block) / 8;
  return byte < bitmap.size() && (bitmap[byte] >> (block % 8) & 1) != 0;
}

// The data size directory dir's entry for the name fn (a $FILE_NAME value
// of record n) gives, or -1 when no entry of its index that reads holds that
// name of that record.  The root and every block of the allocation the index
// bitmap marks in use are read in turn, not walked by collation: it is a
// witness, found wherever it lies.  A block the bitmap marks free keeps the
// entries it held when it was given up, sizes long out of date among them,
// so it is never read; nor is any block when the bitmap does not read.
int64_t entry_data_size(fsck_volume* vol, uint64_t dir, uint64_t n, const uint8_t* fn) {
  constexpr int64_t kMaxBlocks = 4096;
  constexpr int64_t kMaxBitmap = int64_t{1} << 20;  // bytes: far more blocks than any index holds
  static const char16_t kI30[] = u"$I30";
  std::vector<uint8_t> d(vol->record_size);
  if (d.empty() || fsck_mft_read_record(vol, dir, d.data(), 0) != 0 || !fsck_rec_sane(d.data(), d.size())) return -1;
  const uint8_t *root = nullptr, *alloc = nullptr, *bitmap = nullptr;
  for (const uint8_t* a = fsck_attr_next(d.data(), d.size(), nullptr); a; a = fsck_attr_next(d.data(), d.size(), a)) {
    if (!fsck_attr_name_is(a, kI30, 4)) continue;
    if (fsck_attr_type(a) == AT_INDEX_ROOT && !fsck_attr_nonres(a)) root = a;
    if (fsck_attr_type(a) == AT_INDEX_ALLOCATION && fsck_attr_nonres(a)) alloc = a;
    if (fsck_attr_type(a) == AT_BITMAP) bitmap = a;
  }
  if (!root || fsck_attr_value_len(root) < sizeof(ntfs_index_root)) return -1;
  const uint8_t nl = fsck_fn_name_len(fn);
  const auto find = [n, nl, fn](const uint8_t* hdr, size_t room) -> int64_t {
    for (const uint8_t* e = fsck_ie_next(hdr, room, nullptr); e; e = fsck_ie_next(hdr, room, e)) {
      if (fsck_ie_flags(e) & INDEX_ENTRY_END) break;
      const uint8_t* k = fsck_ie_key(e);
      if (ntfs_mref_record(fsck_ie_ref(e)) == n && fsck_fn_name_len(k) == nl &&
          memcmp(fsck_fn_name(k), fsck_fn_name(fn), 2u * nl) == 0)
        return FSCK_GET(ntfs_file_name_attr, data_size, k);
    }
    return -1;
  };
  const uint8_t* v = root + fsck_attr_value_ofs(root);
  int64_t found =
      find(v + offsetof(ntfs_index_root, index), fsck_attr_value_len(root) - offsetof(ntfs_index_root, index));
  const uint32_t bs = FSCK_GET(ntfs_index_root, index_block_size, v);
  if (found >= 0 || !alloc || !bitmap || bs < 512 || bs > 65536 || (bs & (bs - 1)) != 0) return found;
  std::vector<uint8_t> in_use;
  fsck_runlist bitmap_runs;
  if (fsck_attr_nonres(bitmap) &&
      (fsck_attr_data_size(bitmap) > kMaxBitmap || fsck_rl_decode(bitmap, &bitmap_runs) != 0))
    return -1;
  if (fsck_attr_value_read(vol, bitmap, &bitmap_runs, &in_use) != 0) return -1;
  fsck_runlist rl;
  if (fsck_rl_decode(alloc, &rl) != 0) return -1;
  const int64_t bytes = fsck_attr_data_size(alloc);
  std::vector<uint8_t> b(bs);
  for (int64_t off = 0; found < 0 && off + bs <= bytes && off / bs < kMaxBlocks; off += bs) {
    if (!block_in_use(in_use, off / bs)) continue;
    if (fsck_rl_rw(vol, &rl, off, b.data(), bs, 0) != 0 || memcmp(b.data(), "INDX", 4) != 0 ||
        fsck_mst_unfix(b.data(), bs) != 0)
      continue;
    found = find(b.data() + offsetof(ntfs_index_block, index), bs - offsetof(ntfs_index_block, index));
  }
  return found;
}

// The size of the record's unnamed data that a witness besides its value
// length gives, when it lies in [lo, hi]: a directory entry of one of the
// record's names (*from "its directory entry": the copy a writer may keep
// current while the record's own is not), else one of its $FILE_NAMEs; -1
// when none does.
int64_t witnessed_size(fsck_volume* vol, const uint8_t* rec, size_t size, int64_t lo, int64_t hi, const char** from) {
  const uint64_t n = FSCK_GET(ntfs_mft_record, mft_record_number, rec);
  int64_t own = -1;
  for (const uint8_t* a = fsck_attr_next(rec, size, nullptr); a; a = fsck_attr_next(rec, size, a)) {
    if (fsck_attr_type(a) != AT_FILE_NAME || fsck_attr_nonres(a) || fsck_fn_attr_corrupt(a)) continue;
    const uint8_t* fn = a + fsck_attr_value_ofs(a);
    const int64_t listed =
        entry_data_size(vol, ntfs_mref_record(FSCK_GET(ntfs_file_name_attr, parent_directory, fn)), n, fn);
    if (listed >= lo && listed <= hi) {
      *from = "its directory entry";
      return listed;
    }
    const int64_t named = FSCK_GET(ntfs_file_name_attr, data_size, fn);
    if (own < 0 && named >= lo && named <= hi) own = named;
  }
  if (own >= 0) *from = "its $FILE_NAME";
  return own;
}

// A data stream's resident value whose length does not fit its attribute:
// the value runs past the attribute's end, or stops short of it by more
// than the padding.  Its offset must be sound: the value starts after the
// header and inside the attribute.
bool data_value_len_off(const uint8_t* a, uint32_t len) {
  if (fsck_attr_type(a) != AT_DATA || FSCK_GET(ntfs_attr_record, non_resident, a) != 0) return false;
  const uint32_t vo = fsck_attr_value_ofs(a);
  if (vo < fsck_attr_header_end(a) || vo % 8 != 0 || vo > len) return false;
  return round8(static_cast<uint64_t>(vo) + fsck_attr_value_len(a)) != len;
}

// Sets such a value's length (data_value_len_off; a of length len).  A
// writer lays a resident attribute out to its value's end rounded to 8, so
// the true length lies in the room's last 8 bytes (the room: from the
// value's offset to the attribute's end): the size a witness gives there
// (witnessed_size), else the whole room, whose last bytes may be padding.
// The value's bytes are kept either way.
bool mend_data_value_len(fsck_volume* vol, const uint8_t* rec, size_t size, uint8_t* a, uint32_t len,
                         fsck_chain_mend* m) {
  if (!data_value_len_off(a, len)) return false;
  const uint32_t room = len - fsck_attr_value_ofs(a), was = fsck_attr_value_len(a);
  const char* from = nullptr;
  const int64_t witness = fsck_attr_name_len(a) == 0
                              ? witnessed_size(vol, rec, size, room >= 7 ? room - 7 : 0, room, &from)
                              : -1;
  // A value that stops short of its room with no witness is left as it is:
  // both readers read it so, and a writer that leaves room in an attribute
  // would otherwise have stale bytes added to its file.
  if (witness < 0 && was < room) return false;
  const uint32_t vl = witness >= 0 ? static_cast<uint32_t>(witness) : room;
  std::vector<uint8_t> c(a, a + len);
  FSCK_PUT(ntfs_attr_record, resident.value_length, c.data(), vl);
  if (!sound_as(vol, c.data(), len, 0, true)) return false;
  char finding[200], done[240];
  if (witness >= 0) {
    snprintf(finding, sizeof finding, "its value length %u does not fit the %u bytes its attribute holds; %s gives %u",
             was, room, from, vl);
    snprintf(done, sizeof done,
             "set its value length from %u to %u, the size %s gives; kept: the file and its %u bytes", was, vl, from,
             vl);
  } else {
    snprintf(finding, sizeof finding,
             "its value length %u does not fit the %u bytes its attribute holds, and no name gives a size that does",
             was, room);
    snprintf(done, sizeof done,
             "set its value length from %u to %u, all its attribute holds; kept: the file and its %u bytes, the last "
             "of which may be padding (its true length is not proven)",
             was, vl, vl);
  }
  *m = fsck_chain_mend{AT_DATA, finding, done};
  FSCK_PUT(ntfs_attr_record, resident.value_length, a, vl);
  return true;
}

}  // namespace

uint32_t fsck_reparse_value_len(const uint8_t* a, uint32_t len) {
  constexpr uint32_t kHeader = 8, kGuid = 16;
  const uint64_t vo = fsck_attr_value_ofs(a);
  if (vo + kHeader > len) return 0;
  const uint32_t vl = ((ntfs_get_le32(a + vo) & 0x80000000u) ? kHeader : kHeader + kGuid) + ntfs_get_le16(a + vo + 4);
  return vo + vl <= len && round8(vo + vl) == len ? vl : 0;
}

// Finds and makes one mend; false when the chain is whole or cannot be mended.
bool fsck_chain_mend_one(fsck_volume* vol, uint8_t* rec, size_t size, bool may_drop, fsck_chain_mend* m) {
  const uint32_t biu = fsck_rec_bytes_in_use(rec), first = fsck_rec_attrs_ofs(rec);
  if (biu > size || first % 8 != 0 || first + 8 > biu) return false;
  if (mend_form_in_walk(vol, rec, size, m)) return true;
  const uint8_t* prev = nullptr;
  bool listed = false;
  for (const uint8_t* a = fsck_attr_next(rec, size, nullptr); a; a = fsck_attr_next(rec, size, a)) {
    prev = a;
    listed = listed || fsck_attr_type(a) == AT_ATTRIBUTE_LIST;
  }
  const size_t at = prev ? static_cast<size_t>(prev - rec) + fsck_attr_len(prev) : first;
  if (at + 8 <= biu && fsck_attr_type(rec + at) == AT_TERMINATOR) {
    // The chain is whole: a data stream's value may still stop short of
    // its attribute's end.
    for (const uint8_t* a = fsck_attr_next(rec, size, nullptr); a; a = fsck_attr_next(rec, size, a))
      if (mend_data_value_len(vol, rec, size, const_cast<uint8_t*>(a), fsck_attr_len(a), m)) return true;
    return false;
  }
  // The end marker itself damaged: the walk stops in the last 8 bytes in
  // use, where no attribute fits and the marker (with its 4 bytes of
  // padding) lies, and one byte alone of the four there strays from it (no
  // attribute type does, so bytes in use cut short are not taken for it).
  const auto marker_bytes_off = [](uint32_t v) {
    int off = 0;
    for (int i = 0; i < 4; i++) off += ((v >> (8 * i)) & 0xFF) != 0xFF;
    return off;
  };
  if (at + 8 == biu && prev != nullptr && marker_bytes_off(fsck_attr_type(rec + at)) == 1) {
    *m = mend_text(AT_TERMINATOR, "the end marker, in the last 8 bytes in use after the last attribute, reads 0x%llx",
                   "wrote the end marker back over 0x%llx", fsck_attr_type(rec + at), 0);
    FSCK_PUT(ntfs_attr_record, type, rec + at, AT_TERMINATOR);
    return true;
  }
  const std::vector<bool> anchor = find_anchors(vol, rec, biu, first);
  // The attribute before the break ran past an anchor: its length is what broke.
  if (prev) {
    const size_t from = static_cast<size_t>(prev - rec);
    for (size_t p = from + kMinAttr; p < at && p + 8 <= biu; p += 8) {
      const uint32_t len = static_cast<uint32_t>(p - from);
      if (!anchor[p / 8] || !sound_as(vol, prev, len, FSCK_GET(ntfs_attr_record, non_resident, prev), false)) continue;
      *m = mend_text(fsck_attr_type(prev), "its length %llu runs past the attribute after it, %llu bytes on",
                     "set its length from %llu to %llu, where the attribute after it starts", fsck_attr_len(prev), len);
      FSCK_PUT(ntfs_attr_record, length, const_cast<uint8_t*>(prev), len);
      return true;
    }
  }
  if (at + kMinAttr > biu) return false;
  uint8_t* x = rec + at;
  const uint32_t type = fsck_attr_type(x), stored = fsck_attr_len(x);
  const uint8_t form = FSCK_GET(ntfs_attr_record, non_resident, x);
  size_t first_anchor = 0;
  for (size_t p = at + kMinAttr; p + 8 <= biu; p += 8) {
    if (!anchor[p / 8]) continue;
    if (first_anchor == 0) first_anchor = p;
    const uint32_t len = static_cast<uint32_t>(p - at);
    if (stored != len) {
      // Only the length was damaged: the attribute fills the span soundly.
      if (!sound_as(vol, x, len, form, false)) continue;
      *m = mend_text(type, "its length %llu is not where it ends; the attribute after it starts %llu bytes on",
                     "set its length from %llu to %llu, where the attribute after it starts", stored, len);
      FSCK_PUT(ntfs_attr_record, length, x, len);
      return true;
    }
    if (form == 0) {
      // The value's offset: the value starts where its header ends.
      std::vector<uint8_t> c(x, x + len);
      const uint32_t home = static_cast<uint32_t>(round8(fsck_attr_header_end(c.data())));
      FSCK_PUT(ntfs_attr_record, resident.value_offset, c.data(), static_cast<uint16_t>(home));
      if (home != fsck_attr_value_ofs(x) && sound_as(vol, c.data(), len, 0, true)) {
        *m = mend_text(type, "its value offset %llu runs its value out of the attribute; its header ends at %llu",
                       "set its value offset from %llu to %llu, the end of its header", fsck_attr_value_ofs(x), home);
        FSCK_PUT(ntfs_attr_record, resident.value_offset, x, static_cast<uint16_t>(home));
        return true;
      }
      // The value's length, where its type gives it.
      const uint32_t vl = value_len_of_type(x, len);
      memcpy(c.data(), x, len);
      FSCK_PUT(ntfs_attr_record, resident.value_length, c.data(), vl);
      if (vl != 0 && vl != fsck_attr_value_len(x) && sound_as(vol, c.data(), len, 0, true)) {
        *m = mend_text(type, "its value length %llu runs out of the attribute; the value it holds is %llu bytes",
                       "set its value length from %llu to %llu, the value it holds", fsck_attr_value_len(x), vl);
        FSCK_PUT(ntfs_attr_record, resident.value_length, x, vl);
        return true;
      }
      if (mend_data_value_len(vol, rec, size, x, len, m)) return true;
    }
    for (uint8_t other : {uint8_t{0}, uint8_t{1}}) {
      if (other == form || !proven_as(vol, x, len, other)) continue;
      *m = form_mend(type, form, other);
      FSCK_PUT(ntfs_attr_record, non_resident, x, other);
      return true;
    }
    break;  // its own length: no later anchor is its end
  }
  // A directory's index allocation or bitmap goes with the index, which the
  // names of its children give back.
  const char* why = nullptr;
  if (!may_drop || first_anchor == 0 ||
      !(droppable(type) || fsck_index_attr_fault(vol, rec, size, x, &why) == fsck_index_attr_remedy::drop))
    return false;
  const uint32_t after = fsck_attr_type(rec + first_anchor);
  if (after != AT_TERMINATOR && after < type) return false;
  for (size_t p = first_anchor; fsck_attr_type(rec + p) != AT_TERMINATOR; p += fsck_attr_len(rec + p))
    listed = listed || fsck_attr_type(rec + p) == AT_ATTRIBUTE_LIST;
  if (listed) return false;  // the list names what it holds
  const uint32_t len = static_cast<uint32_t>(first_anchor - at);
  *m = mend_text(type, "it does not read (its length %llu), but the %llu bytes up to the attribute after it can go",
                 "removed it (length %llu, %llu bytes up to the attribute after it); the attributes after it are kept",
                 stored, len);
  memmove(x, rec + first_anchor, biu - first_anchor);
  memset(rec + biu - len, 0, len);
  FSCK_PUT(ntfs_mft_record, bytes_in_use, rec, biu - len);
  return true;
}

bool fsck_attr_sound(const fsck_volume* vol, const uint8_t* a) {
  return sound_as(vol, a, fsck_attr_len(a), FSCK_GET(ntfs_attr_record, non_resident, a), false);
}

uint32_t fsck_chain_whole_end(const uint8_t* rec, size_t size, std::vector<const uint8_t*>* walked) {
  if (walked) walked->clear();
  const uint32_t biu = fsck_rec_bytes_in_use(rec);
  const uint8_t* last = nullptr;
  bool suspect = false;
  for (const uint8_t* a = fsck_attr_next(rec, size, nullptr); a && !suspect; a = fsck_attr_next(rec, size, a)) {
    last = a;
    suspect = form_suspect(a) || data_value_len_off(a, fsck_attr_len(a));
    if (walked) walked->push_back(a);
  }
  const size_t end = last ? static_cast<size_t>(last - rec) + fsck_attr_len(last) : fsck_rec_attrs_ofs(rec);
  if (!suspect && biu <= size && end + 8 <= biu && fsck_attr_type(rec + end) == AT_TERMINATOR)
    return static_cast<uint32_t>(end + 8);
  if (walked) walked->clear();
  return 0;
}

std::vector<fsck_chain_mend> fsck_chain_mend_all(fsck_volume* vol, uint8_t* rec, size_t size, bool may_drop,
                                                 std::vector<const uint8_t*>* walked) {
  std::vector<fsck_chain_mend> out;
  // The common case in one walk: every attribute read as its header says,
  // up to the end marker.
  if (fsck_chain_whole_end(rec, size, walked) != 0) return out;
  fsck_chain_mend m;
  // One mend a step; each leaves the chain further whole.
  for (int step = 0; step < 8 && fsck_chain_mend_one(vol, rec, size, may_drop, &m); step++) out.push_back(m);
  return out;
}

std::vector<fsck_chain_mend> fsck_chain_mend_record(fsck_volume* vol, uint64_t n, uint8_t* rec, size_t size,
                                                    std::vector<const uint8_t*>* walked) {
  const bool may_drop = fsck_rec_base_ref(rec) == 0;
  if (n > 23) return fsck_chain_mend_all(vol, rec, size, may_drop, walked);
  if (walked) walked->clear();
  std::vector<fsck_chain_mend> out;
  if (n != 5) return out;
  // Each mend made on a copy first: kept only when it is one of the index's.
  std::vector<uint8_t> c(size);
  fsck_chain_mend m;
  for (int step = 0; step < 8; step++) {
    memcpy(c.data(), rec, size);
    if (!fsck_chain_mend_one(vol, c.data(), size, may_drop, &m)) break;
    if (m.type != AT_INDEX_ROOT && m.type != AT_INDEX_ALLOCATION && m.type != AT_BITMAP) break;
    memcpy(rec, c.data(), size);
    out.push_back(m);
  }
  return out;
}
