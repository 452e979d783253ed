// Sanity tests and walkers over FILE records, attributes and index entries.
// Each takes the buffer and its size and never looks outside them.

#include <cstdlib>
#include <cstring>

#include "fsck/fsck_volume.h"

// The offset must be a multiple of 8 and at least 42, so 48 is the lowest one accepted. Only the
// header is judged here, not the attributes behind it.
bool fsck_rec_sane(const uint8_t* rec, size_t size) {
  if (size < 48 || memcmp(rec, "FILE", 4) != 0) return false;
  uint32_t ao = fsck_rec_attrs_ofs(rec);
  uint32_t biu = fsck_rec_bytes_in_use(rec);
  if (ao < 42 || ao % 8 != 0) return false;
  if (biu > size || biu < ao + 8) return false;
  return fsck_rec_bytes_alloc(rec) == size;
}

namespace {
// The end of the end marker that a walk of attribute lengths from ao
// reaches, or 0.
uint32_t used_end_from(const uint8_t* rec, size_t size, uint32_t ao) {
  if (size < 48 || memcmp(rec, "FILE", 4) != 0) return 0;
  if (ao < 42 || ao % 8 != 0 || fsck_rec_bytes_alloc(rec) != size) return 0;
  size_t off = ao;
  while (off + 8 <= size) {
    // With ao 56 and one attribute of 96 bytes, the marker is found at 152 and the result is 160.
    if (ntfs_get_le32(rec + off) == AT_TERMINATOR) return static_cast<uint32_t>(off + 8);
    uint32_t len = ntfs_get_le32(rec + off + 4);
    if (len < 24 || len % 8 != 0 || len > size - off) return 0;
    off += len;
  }
  return 0;
}
}  // namespace

uint32_t fsck_rec_used_end(const uint8_t* rec, size_t size) {
  return size < 48 ? 0 : used_end_from(rec, size, fsck_rec_attrs_ofs(rec));
}

// Looks for the attributes right behind the update sequence array when the header's own offset
// leads to no end marker. An array at 48 with 3 words ends at 54, which rounds up to 56. Returns 0
// when the header's offset already works or the guess fails.
uint32_t fsck_rec_attrs_home(const uint8_t* rec, size_t size) {
  if (size < 48 || fsck_rec_used_end(rec, size) != 0) return 0;
  const uint32_t usa_end = fsck_rec_usa_ofs(rec) + 2u * fsck_rec_usa_count(rec);
  const uint32_t home = (usa_end + 7) & ~7u;
  if (fsck_rec_usa_ofs(rec) < 40 || usa_end > size || home == fsck_rec_attrs_ofs(rec)) return 0;
  const uint32_t end = used_end_from(rec, size, home);
  // Bytes in use is the independent witness: the walk from the guessed start must end exactly
  // there.
  return end != 0 && end == fsck_rec_bytes_in_use(rec) ? home : 0;
}

const uint8_t* fsck_attr_find(const uint8_t* rec, size_t size, uint32_t type) {
  for (const uint8_t* a = fsck_attr_next(rec, size, nullptr); a; a = fsck_attr_next(rec, size, a))
    if (fsck_attr_type(a) == type && fsck_attr_name_len(a) == 0) return a;
  return nullptr;
}

namespace {
// The rules of fsck_attr_next on one attribute at off, plus the $FILE_NAME rules.
bool well_formed(const uint8_t* rec, uint32_t biu, size_t off) {
  if (off + 8 > biu) return false;
  const uint8_t* a = rec + off;
  uint32_t len = fsck_attr_len(a);
  if (len < 24 || len % 8 != 0 || len > biu - off) return false;
  if (!fsck_attr_nonres(a)) {
    // The sum is taken in 64 bits: offset 24 plus length 0xFFFFFFF0 would wrap to 8 in 32 bits and
    // pass.
    if (static_cast<uint64_t>(fsck_attr_value_ofs(a)) + fsck_attr_value_len(a) > len) return false;
  } else if (len < 64 || fsck_attr_mp_ofs(a) >= len) {
    return false;
  }
  if (fsck_attr_type(a) == AT_FILE_NAME && fsck_fn_attr_corrupt(a)) return false;
  return true;
}
}  // namespace

// Skips the well-formed attributes, judges the first bad one, then requires the rest to be good,
// so a record with two bad attributes gives null. The result points into rec.
const uint8_t* fsck_attr_bad_removable(const uint8_t* rec, size_t size) {
  uint32_t biu = fsck_rec_bytes_in_use(rec);
  if (biu > size || biu < 8) return nullptr;
  size_t off = fsck_rec_attrs_ofs(rec);
  while (off + 8 <= biu && ntfs_get_le32(rec + off) != AT_TERMINATOR && well_formed(rec, biu, off))
    off += fsck_attr_len(rec + off);
  if (off + 8 > biu || ntfs_get_le32(rec + off) == AT_TERMINATOR) return nullptr;  // nothing bad
  // The candidate must lie 24 bytes inside, with a sane length.
  if (off + 24 > biu) return nullptr;
  const uint8_t* c = rec + off;
  uint32_t len = fsck_attr_len(c);
  // The length of the bad attribute must still be believable, because it alone tells where the
  // next one starts.
  if (len < 24 || len % 8 != 0 || len > biu - off) return nullptr;
  uint32_t t = fsck_attr_type(c);
  if (t == AT_FILE_NAME) {
    // A $FILE_NAME that failed for some other reason, such as its value bounds, is not offered for
    // removal.
    if (!fsck_fn_attr_corrupt(c)) return nullptr;
  } else if (t == 0xF0 || t == 0x100 || t == AT_SECURITY_DESCRIPTOR) {
    // Attributes a file can lose: the security falls back to the default.
    if (fsck_attr_nonres(c)) return nullptr;
  } else {
    return nullptr;
  }
  // Everything after it must be well formed up to an end marker inside bytes in use.
  size_t o = off + len;
  for (;;) {
    if (o + 8 > biu) return nullptr;
    if (ntfs_get_le32(rec + o) == AT_TERMINATOR) return c;
    if (!well_formed(rec, biu, o)) return nullptr;
    o += fsck_attr_len(rec + o);
  }
}

namespace {

// The attribute's name is `units` long, lies inside the attribute and holds
// unit(i) at each place i.
template <typename Unit>
bool attr_name_equals(const uint8_t* a, size_t units, Unit unit) {
  if (fsck_attr_name_len(a) != units) return false;
  size_t no = fsck_attr_name_ofs(a);
  if (no + 2 * units > fsck_attr_len(a)) return false;
  for (size_t i = 0; i < units; i++)
    if (ntfs_get_le16(a + no + 2 * i) != unit(i)) return false;
  return true;
}

}  // namespace

bool fsck_attr_name_equals(const uint8_t* a, const char16_t* name, size_t units) {
  return attr_name_equals(a, units, [name](size_t i) { return static_cast<uint16_t>(name[i]); });
}

// An empty result means either an unnamed attribute or a name that runs past the attribute's
// length; the caller cannot tell which.
std::vector<uint16_t> fsck_attr_name_units(const uint8_t* a) {
  const size_t units = fsck_attr_name_len(a), no = fsck_attr_name_ofs(a);
  std::vector<uint16_t> name;
  if (no + 2 * units > fsck_attr_len(a)) return name;
  for (size_t i = 0; i < units; i++) name.push_back(ntfs_get_le16(a + no + 2 * i));
  return name;
}

// Each byte is widened as unsigned, so 0xE9 becomes 0x00E9 rather than 0xFFE9. The name is not
// decoded as UTF-8.
bool fsck_ext_name_is(const uint8_t* a, const char* name) {
  return attr_name_equals(a, strlen(name),
                          [name](size_t i) { return static_cast<uint16_t>(static_cast<uint8_t>(name[i])); });
}

// Pass null as prev for the first entry, then the entry last returned. Offsets count from hdr.
// With view set, the $FILE_NAME key rules and the flag checks are relaxed.
const uint8_t* fsck_ie_next(const uint8_t* hdr, size_t available, const uint8_t* prev, bool view) {
  uint32_t eo = fsck_ih_entries_ofs(hdr), il = fsck_ih_index_len(hdr);
  if (eo < 16 || il > available) return nullptr;
  size_t off = prev ? static_cast<size_t>(prev - hdr) + fsck_ie_len(prev) : eo;
  if (off + 16 > il) return nullptr;
  const uint8_t* e = hdr + off;
  uint16_t len = fsck_ie_len(e), klen = fsck_ie_key_len(e), fl = fsck_ie_flags(e);
  if (len < 16 || len % 8 != 0 || len > il - off) return nullptr;
  if ((fl & INDEX_ENTRY_NODE) && len < 24) return nullptr;
  if (!view && ((fl & ~(INDEX_ENTRY_NODE | INDEX_ENTRY_END)) || ((fl & INDEX_ENTRY_END) && klen != 0))) return nullptr;
  // The end entry is returned rather than null, so a caller can tell a finished list from a broken
  // one. The caller must stop on this flag itself.
  if (fl & INDEX_ENTRY_END) return e;
  // A 5-unit file name makes a key of 66 + 10 = 76 bytes, so the entry needs 92 bytes, or 100 with
  // a subnode VCN.
  if (klen < (view ? 12u : 66u) || len < 16u + klen + ((fl & INDEX_ENTRY_NODE) ? 8u : 0u)) return nullptr;
  if (!view && klen < 66u + 2u * fsck_fn_name_len(fsck_ie_key(e))) return nullptr;
  return e;
}

// Meaningful only for an entry with INDEX_ENTRY_NODE set; otherwise the last 8 bytes are not a
// VCN.
int64_t fsck_ie_vcn(const uint8_t* e) { return static_cast<int64_t>(ntfs_get_le64(e + fsck_ie_len(e) - 8)); }

int64_t fsck_idx_block_ofs(const fsck_volume* vol, int slot, int64_t vcn) {
  if (vcn < 0 || slot < 0 || static_cast<size_t>(slot) >= vol->dirs.size()) return -1;
  const fsck_dir& d = vol->dirs[static_cast<size_t>(slot)];
  // Blocks smaller than a cluster are numbered in 512-byte units: with 64 KiB clusters and 4 KiB
  // blocks, VCN 8 is byte 4096.
  int64_t unit = d.block_size < vol->cluster_size ? 512 : vol->cluster_size;
  if (unit <= 0 || vcn > d.alloc_size / unit) return -1;
  return vcn * unit;
}

int fsck_attr_value_read(fsck_volume* vol, const uint8_t* a, const fsck_runlist* rl,
                    std::vector<uint8_t>* out) {
  if (!fsck_attr_nonres(a)) {
    uint32_t vo = fsck_attr_value_ofs(a), vl = fsck_attr_value_len(a);
    out->assign(a + vo, a + vo + vl);
    // Gives an empty value storage too, so data() is not null after a resident read.
    out->reserve(1);
    return 0;
  }
  int64_t size = fsck_attr_data_size(a);
  if (size < 0) return -1;
  if (size == 0) {
    out->clear();
    return 0;
  }
  int64_t covered = fsck_rl_bytes(vol, rl);
  // Checked before the buffer is sized, so a damaged size field cannot ask for more than 1 GiB or
  // for bytes the runs do not cover.
  if (covered < size || size > (int64_t{1} << 30)) return -1;
  out->assign(static_cast<size_t>(size), 0);
  return fsck_rl_rw(vol, rl, 0, out->data(), out->size(), 0);
}

namespace {
char* to_utf8(const uint8_t* le, const uint16_t* ne, size_t units, char* out, size_t size) {
  if (size == 0) return out;
  size_t o = 0;
  auto unit = [&](size_t i) -> uint32_t { return le ? ntfs_get_le16(le + 2 * i) : ne[i]; };
  for (size_t i = 0; i < units; i++) {
    // Room for the longest sequence and the NUL is required before each character, so output never
    // ends mid-character. A buffer of 8 takes 4 ASCII letters, and one of 4 gives an empty string.
    if (o + 4 >= size) break;
    uint32_t c = unit(i);
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < units && unit(i + 1) >= 0xDC00 &&
        unit(i + 1) <= 0xDFFF) {
      // The pair D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
      c = 0x10000 + ((c - 0xD800) << 10) + (unit(i + 1) - 0xDC00);
      i++;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      // A surrogate without its partner becomes U+FFFD, so the original name cannot be recovered
      // from the text.
      c = 0xFFFD;
    }
    if (c < 0x80) {
      out[o++] = static_cast<char>(c);
    } else if (c < 0x800) {
      out[o++] = static_cast<char>(0xC0 | (c >> 6));
      out[o++] = static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out[o++] = static_cast<char>(0xE0 | (c >> 12));
      out[o++] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out[o++] = static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out[o++] = static_cast<char>(0xF0 | (c >> 18));
      out[o++] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out[o++] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out[o++] = static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  out[o] = '\0';
  return out;
}
}  // namespace

char* fsck_name_to_utf8(const uint16_t* name, size_t units, char* out, size_t size) {
  return to_utf8(nullptr, name, units, out, size);
}

char* fsck_name_to_utf8_le(const uint8_t* name, size_t units, char* out, size_t size) {
  return to_utf8(name, nullptr, units, out, size);
}
