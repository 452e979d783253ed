// Lost names, orphans and directory loops.  Two passes that change where
// names point without touching any index; the index rebuild, after a fresh
// check, makes the indexes agree.
//
// fsck_repair_dirloop removes the $FILE_NAME attributes that break the
// directory tree.  fsck_repair_relink gives lost names a parent again under
// a new directory in the root, found.NNN (one dirNNNN.chk in it per former
// parent), and names the records that have no name at all.  New directory
// records are written empty and unlisted: the next check finds them in use
// but clear in the $MFT bitmap and missing from their parent's index, and
// the bitmap pass and the rebuild put that right.

#include <algorithm>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fsck/fsck_check.h"
#include "fsck/fsck_recedit.h"
#include "fsck/fsck_repair.h"

namespace {

using ull = unsigned long long;
using units = std::u16string;

// The root directory's fixed MFT record number.
constexpr uint64_t kRoot = 5;
constexpr uint32_t kDirAttr = FILE_ATTR_DUP_FILE_NAME_INDEX_PRESENT;
// Namespaces of a $FILE_NAME.
constexpr uint8_t kPosix = 0, kDos = 2;

// The mask takes in four flags but the result must equal two, so a record passes only when it is
// sound and in use and is neither an extension nor corrupt.
bool usable(const fsck_record& r) {
  return (r.flags & (FSCK_REC_SOUND | FSCK_REC_IN_USE | FSCK_REC_EXTENSION | FSCK_REC_CORRUPT)) ==
         (FSCK_REC_SOUND | FSCK_REC_IN_USE);
}

// Attribute lengths must be multiples of 8: 108 becomes 112, and 112 stays.
uint32_t align8(uint32_t v) { return (v + 7) & ~7u; }

units name_units(const fsck_volume* vol, const fsck_name& s) {
  return units(reinterpret_cast<const char16_t*>(vol->name_pool.data() + s.chars), s.name_length);
}

// Each char is widened to one unit, which is right only for ASCII; the callers pass names and
// suffixes they have formatted themselves.
units ascii_units(const std::string& s) { return units(s.begin(), s.end()); }

std::string utf8(const units& u) {
  // A name has at most 255 units, which take at most 765 bytes as UTF-8.
  char out[1100];
  fsck_name_to_utf8(reinterpret_cast<const uint16_t*>(u.data()), u.size(), out, sizeof out);
  return out;
}

// Compares names without regard to case, through the volume's own upcase table. A unit past the
// table's end stands for itself. The table must be loaded, which fsck_repair_relink checks before
// it starts.
bool same_upcased(const fsck_volume* vol, const units& a, const units& b) {
  if (a.size() != b.size()) return false;
  auto up = [vol](char16_t c) -> uint16_t { return c < vol->upcase_len ? vol->upcase[c] : c; };
  for (size_t i = 0; i < a.size(); i++)
    if (up(a[i]) != up(b[i])) return false;
  return true;
}

// NTFS time now: 100-ns units since 1601.
uint64_t ntfs_now() { return static_cast<uint64_t>(std::time(nullptr)) * 10000000ull + 116444736000000000ull; }

// The first resident $FILE_NAME of the record image that is this name slot:
// same parent reference, namespace, length and characters.
uint8_t* find_name_attr(const fsck_volume* vol, uint8_t* rec, size_t rs, const fsck_name& s) {
  for (const uint8_t* a = fsck_attr_next(rec, rs, nullptr); a; a = fsck_attr_next(rec, rs, a)) {
    // The corruption test comes first because the lines below read the value through offsets and
    // lengths held in the attribute.
    if (fsck_attr_type(a) != AT_FILE_NAME || fsck_fn_attr_corrupt(a)) continue;
    const uint8_t* v = a + fsck_attr_value_ofs(a);
    // The whole parent reference is compared, sequence number included. The slot must therefore
    // still hold what is on disk, which is why callers change s.parent_ref only after the record
    // has been written.
    if (FSCK_GET(ntfs_file_name_attr, parent_directory, v) != s.parent_ref || fsck_fn_name_space(v) != s.name_space ||
        fsck_fn_name_len(v) != s.name_length)
      continue;
    bool same = true;
    for (unsigned i = 0; i < s.name_length && same; i++)
      same = ntfs_get_le16(fsck_fn_name(v) + 2 * i) == vol->name_pool[s.chars + i];
    if (same) return const_cast<uint8_t*>(a);
  }
  return nullptr;
}

// Fills the header of a resident attribute at `a` in a zeroed record: type,
// length, instance, value length, and the name (when given) after the 24
// header bytes, with the value after it at the next multiple of 8.  Answers
// where the value goes.
uint8_t* put_resident(uint8_t* a, uint32_t type, uint32_t len, uint16_t instance, uint32_t value_len,
                      std::u16string_view name = {}) {
  // The value follows the name, rounded up to 8: "$I30" takes 8 bytes, so the value goes to 32;
  // without a name it goes to 24.
  const uint16_t value_at = static_cast<uint16_t>((24 + 2 * name.size() + 7) & ~size_t{7});
  // Fields not set here, such as the non-resident flag and the attribute flags, depend on the
  // zeroed bytes the caller provides.
  FSCK_PUT(ntfs_attr_record, type, a, type);
  FSCK_PUT(ntfs_attr_record, length, a, len);
  FSCK_PUT(ntfs_attr_record, name_length, a, static_cast<uint8_t>(name.size()));
  FSCK_PUT(ntfs_attr_record, name_offset, a, static_cast<uint16_t>(24));
  FSCK_PUT(ntfs_attr_record, instance, a, instance);
  FSCK_PUT(ntfs_attr_record, resident.value_length, a, value_len);
  FSCK_PUT(ntfs_attr_record, resident.value_offset, a, value_at);
  for (size_t i = 0; i < name.size(); i++) ntfs_put_le16(a + 24 + 2 * i, static_cast<uint16_t>(name[i]));
  return a + value_at;
}

// The four times of a $STANDARD_INFORMATION or $FILE_NAME value.
template <typename Value>
void put_times(uint8_t* v, uint64_t time) {
  FSCK_PUT(Value, creation_time, v, time);
  FSCK_PUT(Value, last_data_change_time, v, time);
  FSCK_PUT(Value, last_mft_change_time, v, time);
  FSCK_PUT(Value, last_access_time, v, time);
}

// Writes a new empty directory record named `name` under `parent` into the
// first free record from 24 up; its reference, or 0.
uint64_t dir_record_new(fsck_volume* vol, uint64_t parent, const std::string& name, uint32_t security_id) {
  // The name length is stored in a single byte.
  if (name.size() > 255) return 0;
  uint64_t n = 24;
  for (; n < vol->record_count; n++) {
    const fsck_record& r = vol->records[n];
    // A record is taken only if both the record table and the $MFT bitmap image show it free;
    // either one alone may be wrong on a damaged volume. Record 24 is bit 0 of byte 3.
    if (!(r.flags & (FSCK_REC_IN_BITMAP | FSCK_REC_IN_USE)) && !(vol->mft_bitmap[n >> 3] & (1u << (n & 7)))) break;
  }
  if (n >= vol->record_count) return 0;
  const size_t rs = vol->record_size;
  std::vector<uint8_t> buf(rs);
  uint8_t* rec = buf.data();
  uint16_t seq = 1;
  if (fsck_mft_read_record(vol, n, rec, 0) == 0 && fsck_rec_sane(rec, rs)) {
    uint16_t old = fsck_rec_sequence(rec);
    // Going one past the old sequence number keeps stale references to the record's former file
    // from matching the new directory. 7 becomes 8, while 0 and 0xFFFF give 1, since 0 in a
    // reference means that the sequence is not checked. An unreadable record also starts at 1.
    seq = old == 0 || old == 0xFFFF ? 1 : static_cast<uint16_t>(old + 1);
  }
  // The old contents were needed only for the sequence number. Fields not written below rely on
  // being zero, as does put_resident.
  memset(rec, 0, rs);
  // One entry for the update sequence number and one per 512-byte sector: 3 for a 1 KiB record.
  const uint16_t usa_count = static_cast<uint16_t>(rs / 512 + 1);
  // The attributes start after the update sequence array (56 for records of
  // 1 KiB; later for larger records, whose array is longer).
  const uint32_t first = align8(NTFS_MFT_RECORD_USA_OFFSET + 2u * usa_count);
  const uint32_t nl = static_cast<uint32_t>(name.size());
  const uint32_t si_len = 24 + sizeof(ntfs_standard_information);
  // For "found.000" this is 24 + 66 + 18 = 108, rounded up to 112.
  const uint32_t fn_len = align8(24 + sizeof(ntfs_file_name_attr) + 2 * nl);
  // 24 header bytes, 8 for the name "$I30" and the 48-byte value of an empty index root.
  const uint32_t root_len = 80;
  // The last 8 bytes hold the 4-byte end marker, padded to keep the used size a multiple of 8.
  const uint32_t used = first + si_len + fn_len + root_len + 8;
  if (used > rs) return 0;
  memcpy(rec, "FILE", 4);
  FSCK_PUT(ntfs_mft_record, usa_ofs, rec, NTFS_MFT_RECORD_USA_OFFSET);
  FSCK_PUT(ntfs_mft_record, usa_count, rec, usa_count);
  FSCK_PUT(ntfs_mft_record, sequence_number, rec, seq);
  FSCK_PUT(ntfs_mft_record, link_count, rec, static_cast<uint16_t>(1));
  FSCK_PUT(ntfs_mft_record, attrs_offset, rec, static_cast<uint16_t>(first));
  FSCK_PUT(ntfs_mft_record, flags, rec, static_cast<uint16_t>(MFT_RECORD_IN_USE | MFT_RECORD_IS_DIRECTORY));
  FSCK_PUT(ntfs_mft_record, bytes_in_use, rec, used);
  FSCK_PUT(ntfs_mft_record, bytes_allocated, rec, static_cast<uint32_t>(rs));
  // Instances 0, 1 and 2 are given out below, so the next free one is 3.
  FSCK_PUT(ntfs_mft_record, next_attr_instance, rec, static_cast<uint16_t>(3));
  FSCK_PUT(ntfs_mft_record, mft_record_number, rec, static_cast<uint32_t>(n));
  const uint64_t now = ntfs_now();

  uint8_t* a = rec + first;  // $STANDARD_INFORMATION
  uint8_t* v = put_resident(a, AT_STANDARD_INFORMATION, si_len, 0, sizeof(ntfs_standard_information));
  put_times<ntfs_standard_information>(v, now);
  FSCK_PUT(ntfs_standard_information, file_attributes, v, kDirAttr);
  FSCK_PUT(ntfs_standard_information, security_id, v, security_id);

  a += si_len;  // $FILE_NAME
  v = put_resident(a, AT_FILE_NAME, fn_len, 2, static_cast<uint32_t>(sizeof(ntfs_file_name_attr) + 2 * nl));
  FSCK_PUT(ntfs_attr_record, resident.resident_flags, a, static_cast<uint8_t>(RESIDENT_ATTR_IS_INDEXED));
  FSCK_PUT(ntfs_file_name_attr, parent_directory, v, parent);
  put_times<ntfs_file_name_attr>(v, now);
  FSCK_PUT(ntfs_file_name_attr, file_attributes, v, kDirAttr);
  FSCK_PUT(ntfs_file_name_attr, file_name_length, v, static_cast<uint8_t>(nl));
  FSCK_PUT(ntfs_file_name_attr, file_name_type, v, kPosix);
  // The cast to uint8_t keeps a char with its top bit set from being sign-extended into the 16-bit
  // unit.
  for (uint32_t i = 0; i < nl; i++) ntfs_put_le16(v + sizeof(ntfs_file_name_attr) + 2 * i, static_cast<uint8_t>(name[i]));

  a += fn_len;  // $INDEX_ROOT "$I30", empty
  v = put_resident(a, AT_INDEX_ROOT, root_len, 1, 48, u"$I30");
  fsck_put_empty_i30_root(v, vol->index_block_size, vol->cluster_size);

  ntfs_put_le32(a + root_len, AT_TERMINATOR);
  if (fsck_mft_write_record(vol, n, rec) != 0) return 0;
  // The table changes only after the write has succeeded. The in-use flag makes the next call pass
  // over this record, since the bitmap image is left as it is, and the made flag keeps the orphan
  // scan from giving the directory a second name.
  fsck_record& t = vol->records[n];
  t.flags = FSCK_REC_SOUND | FSCK_REC_IN_USE | FSCK_REC_DIRECTORY | FSCK_REC_MADE;
  t.sequence = seq;
  // The new name gets no slot in vol->names, so the loops over name slots do not visit it.
  t.name_count = 0;
  return ntfs_mref_make(n, seq);
}

// State of one relink call.
struct relink {
  fsck_volume* vol;
  int target = 0;  // 0 none yet, 1 made, -1 failed
  uint64_t found_ref = 0;
  std::string found_name;
  uint32_t security_id = 0;
  // An entry's position here is also the number in its directory's name, because move_name adds
  // the entry and advances chk_next together. Orphan directories advance chk_next alone, but they
  // are named only after the moves are finished.
  std::vector<std::pair<uint64_t, uint64_t>> parents;  // former parent reference, its chk directory
  // Starts with the names listed in the root, the fallback target, and is emptied once the found
  // directory becomes the target.
  std::vector<units> collisions;                       // names the current target holds
  int chk_next = 0;
  int file_next = 0;
  uint64_t moved = 0;
  // Turns the pass's answer into -1; after a name that cannot be moved the work still goes on with
  // the next one.
  bool failed = false;

  // Built from the root's current sequence number, so that the reference matches the record as it
  // stands.
  uint64_t root_ref() const { return ntfs_mref_make(kRoot, vol->records[kRoot].sequence); }
};

// Picks the first free found.NNN name and creates that directory in the root, setting the target
// to 1, or to -1 on failure. As callers act only on a target of 0, it is tried once per pass.
bool make_found_dir(relink& r) {
  fsck_volume* vol = r.vol;
  // The security id of the first sound directory from 24 up.
  std::vector<uint8_t> rec(vol->record_size);
  for (uint64_t n = 24; n < vol->record_count; n++) {
    const fsck_record& t = vol->records[n];
    if (!usable(t) || !(t.flags & FSCK_REC_DIRECTORY) || !t.si_valid) continue;
    if (fsck_mft_read_record(vol, n, rec.data(), 0) != 0 || !fsck_rec_sane(rec.data(), rec.size())) continue;
    const uint8_t* si = fsck_attr_find(rec.data(), rec.size(), AT_STANDARD_INFORMATION);
    // The security id lies in bytes 52 to 55 of the value, so a shorter value, such as the old
    // 48-byte form, has none. If no directory provides one, the id stays 0.
    if (!si || fsck_attr_nonres(si) || fsck_attr_value_len(si) <= 55) continue;
    r.security_id = FSCK_GET(ntfs_standard_information, security_id, si + fsck_attr_value_ofs(si));
    break;
  }
  for (int i = 0; i < 1000; i++) {
    char name[24];
    snprintf(name, sizeof name, "found.%03d", i);
    units u = ascii_units(name);
    bool taken = false;
    // Any slot whose parent is record 5 counts, whether or not an index lists it, because the
    // index rebuild may list it later. The sequence number is ignored, which can only rule out
    // more candidates.
    for (const fsck_name& s : vol->names)
      if (ntfs_mref_record(s.parent_ref) == kRoot && same_upcased(vol, name_units(vol, s), u)) taken = true;
    if (taken) continue;
    uint64_t ref = dir_record_new(vol, r.root_ref(), name, r.security_id);
    // Failure here means no free record, no room or a failed write, and another number would cure
    // none of these.
    if (ref == 0) break;
    r.found_ref = ref;
    r.found_name = name;
    r.target = 1;
    return true;
  }
  r.target = -1;
  return false;
}

bool lost(const fsck_volume* vol, const fsck_name& s) {
  // A name used twice is lost in either case. Otherwise a found name stays where it is, and one
  // not found is lost only if its parent fails a test below.
  if (s.found) return s.used_twice;
  if (s.used_twice) return true;
  uint64_t p = ntfs_mref_record(s.parent_ref);
  // This bound must come before the table lookup that follows.
  if (p >= vol->record_count) return true;
  const fsck_record& pr = vol->records[p];
  if (!usable(pr) || !(pr.flags & FSCK_REC_DIRECTORY)) return true;
  // A reference with sequence 0 matches any sequence, so only a nonzero one is compared.
  if (ntfs_mref_seq(s.parent_ref) && ntfs_mref_seq(s.parent_ref) != pr.sequence) return true;
  // A parent with no index root on hand cannot list the name. One that passes all these tests
  // keeps it, and the index rebuild can put the entry back.
  return pr.dir_slot < 0 || vol->dirs[static_cast<size_t>(pr.dir_slot)].root_record < 0;
}

// Moves one lost name; false when it could not be moved.
bool move_name(relink& r, fsck_name& s, uint64_t base) {
  fsck_volume* vol = r.vol;
  uint64_t chk = 0;
  // The key is the full reference, so two former parents that used the same record number under
  // different sequences get separate directories.
  for (auto& p : r.parents)
    if (p.first == s.parent_ref) chk = p.second;
  // The target is chosen in steps: a directory for the former parent, else found.NNN itself, else
  // the root. A target of -1 skips straight to the root.
  if (chk == 0 && r.target >= 0) {
    // The list held the root's names up to here; the new directory is empty, so none of them can
    // collide in it.
    if (r.target == 0 && make_found_dir(r)) r.collisions.clear();
    if (r.target == 1) {
      char name[24];
      snprintf(name, sizeof name, "dir%04d.chk", r.chk_next);
      uint64_t ref = dir_record_new(vol, r.found_ref, name, r.security_id);
      // If this directory cannot be made, chk stays 0 and the name goes directly into found.NNN.
      if (ref != 0) {
        r.parents.emplace_back(s.parent_ref, ref);
        r.chk_next++;
        chk = ref;
      }
    }
  }
  std::string dest_text;
  uint64_t dest;
  if (chk != 0) {
    dest = chk;
    char t[64];
    int number = 0;
    // The directory's number is its position in the list, so the first one added is dir0000.chk.
    for (size_t i = 0; i < r.parents.size(); i++)
      if (r.parents[i].second == chk) number = static_cast<int>(i);
    snprintf(t, sizeof t, "%s/dir%04d.chk", r.found_name.c_str(), number);
    dest_text = t;
  } else if (r.target == 1) {
    dest = r.found_ref;
    dest_text = r.found_name;
  } else {
    dest = r.root_ref();
    dest_text = "the root directory";
  }
  std::vector<uint8_t> buf(vol->record_size);
  uint8_t* rec = buf.data();
  const size_t rs = buf.size();
  // The attribute may lie in an extension record, so the holder is read and written here, while
  // base serves for the messages and the suffix.
  if (fsck_mft_read_record(vol, s.holder, rec, 0) != 0 || !fsck_rec_sane(rec, rs)) return false;
  uint8_t* fn = find_name_attr(vol, rec, rs, s);
  if (!fn) return false;
  units old_name = name_units(vol, s), new_name = old_name;
  // Collisions are looked for only in the shared targets, found.NNN and the root, where names from
  // different parents meet.
  if (chk == 0) {
    bool collides = false;
    for (const units& c : r.collisions) collides = collides || same_upcased(vol, c, old_name);
    if (collides) {
      // A suffix would break the 8.3 form of a DOS name, so such a name is left where it is and
      // counted as a failure.
      if (s.name_space == kDos) return false;
      char suffix[24];
      // The base record number makes the suffix distinct for each file: record 0x1a3 gives "~1a3".
      snprintf(suffix, sizeof suffix, "~%llx", static_cast<ull>(base));
      units sfx = ascii_units(suffix);
      // The old name is cut so that the result fits in 255 units: 254 units with a 4-unit suffix
      // keep 251.
      size_t keep = old_name.size() + sfx.size() > 255 ? 255 - sfx.size() : old_name.size();
      new_name = old_name.substr(0, keep) + sfx;
      const uint32_t vo = fsck_attr_value_ofs(fn);
      const uint32_t vlen = static_cast<uint32_t>(sizeof(ntfs_file_name_attr) + 2 * new_name.size());
      // Only bytes after the attribute move, so fn stays valid. A 10-unit name at value offset 24
      // needs 24 + 66 + 20 = 110 bytes, rounded up to 112.
      if (fsck_rec_attr_set_len(rec, rs, fn, align8(vo + vlen)) != 0) return false;
      FSCK_PUT(ntfs_attr_record, resident.value_length, fn, vlen);
      uint8_t* v = fn + vo;
      FSCK_PUT(ntfs_file_name_attr, file_name_length, v, static_cast<uint8_t>(new_name.size()));
      for (size_t i = 0; i < new_name.size(); i++)
        ntfs_put_le16(v + sizeof(ntfs_file_name_attr) + 2 * i, static_cast<uint16_t>(new_name[i]));
    }
  }
  // A new name and the new parent reach the disk in the same record write, so neither is there
  // without the other.
  FSCK_PUT(ntfs_file_name_attr, parent_directory, fn + fsck_attr_value_ofs(fn), dest);
  if (fsck_mft_write_record(vol, s.holder, rec) != 0) return false;
  // The message below needs the old parent and the old mark, so both are saved before the slot
  // changes.
  const uint64_t former = ntfs_mref_record(s.parent_ref);
  const bool twice = s.used_twice;
  s.parent_ref = dest;
  // With the mark cleared and a live parent set, the slot no longer counts as lost.
  s.used_twice = 0;
  // Later names bound for the same shared target are checked against this one as well.
  if (chk == 0) r.collisions.push_back(new_name);
  r.moved++;
  bool renamed = new_name != old_name;
  fsck_out_printf("Record 0x%llx \"%s\": moved to %s%s%s%s (%s0x%llx%s).\n", static_cast<ull>(base),
                  utf8(old_name).c_str(), dest_text.c_str(), renamed ? " as \"" : "",
                  renamed ? utf8(new_name).c_str() : "", renamed ? "\"" : "",
                  twice ? "another record has the name in " : "parent ", static_cast<ull>(former),
                  twice ? "" : " is gone");
  return true;
}

// Gives an orphan record a name in the found directory; false on failure.
bool name_orphan(relink& r, uint64_t n) {
  fsck_volume* vol = r.vol;
  // Orphan directories continue the dirNNNN.chk numbers that move_name began, so the two kinds
  // cannot clash inside found.NNN.
  const bool dir = vol->records[n].flags & FSCK_REC_DIRECTORY;
  char name[24];
  if (dir)
    snprintf(name, sizeof name, "dir%04d.chk", r.chk_next);
  else
    snprintf(name, sizeof name, "file%04d.chk", r.file_next);
  std::vector<uint8_t> buf(vol->record_size);
  uint8_t* rec = buf.data();
  const size_t rs = buf.size();
  if (fsck_mft_read_record(vol, n, rec, 0) != 0 || !fsck_rec_sane(rec, rs)) return false;
  const uint8_t* si = nullptr;
  int64_t alloc = 0, size = 0;
  for (const uint8_t* a = fsck_attr_next(rec, rs, nullptr); a; a = fsck_attr_next(rec, rs, a)) {
    // 36 bytes cover the four 8-byte times and the 4-byte file attributes, the only fields read
    // from this value.
    if (fsck_attr_type(a) == AT_STANDARD_INFORMATION && !fsck_attr_nonres(a) && fsck_attr_value_len(a) >= 36 && !si)
      si = a;
    // Only the unnamed data stream gives the file's sizes; named streams are passed over.
    if (!dir && fsck_attr_type(a) == AT_DATA && fsck_attr_name_len(a) == 0) {
      if (!fsck_attr_nonres(a)) {
        alloc = size = fsck_attr_value_len(a);
      } else if (fsck_attr_lowest_vcn(a) == 0) {
        // The sizes are valid only in the piece that starts at VCN 0, so a later extent of the
        // stream is ignored.
        alloc = fsck_attr_alloc_size(a);
        size = fsck_attr_data_size(a);
      }
    }
  }
  const uint32_t nl = static_cast<uint32_t>(strlen(name));
  const uint32_t len = align8(24 + sizeof(ntfs_file_name_attr) + 2 * nl);
  // The limit is the smaller of the record's own allocated size and the buffer, so a wrong size
  // field cannot carry the insertion past the buffer.
  const uint32_t room = std::min<uint32_t>(fsck_rec_bytes_alloc(rec), static_cast<uint32_t>(rs));
  if (!si || fsck_rec_bytes_in_use(rec) + len > room) {
    fsck_out_printf("Record 0x%llx has no name and no room for one.\n", static_cast<ull>(n));
    return false;
  }
  const uint8_t* sv = si + fsck_attr_value_ofs(si);
  // The times are copied out now because the insertion below moves bytes within the record that si
  // points into.
  uint64_t times[4] = {FSCK_GET(ntfs_standard_information, creation_time, sv),
                       FSCK_GET(ntfs_standard_information, last_data_change_time, sv),
                       FSCK_GET(ntfs_standard_information, last_mft_change_time, sv),
                       FSCK_GET(ntfs_standard_information, last_access_time, sv)};
  uint32_t attrs = FSCK_GET(ntfs_standard_information, file_attributes, sv) | (dir ? kDirAttr : 0);
  size_t pos = fsck_rec_attr_insert_pos(rec, rs, AT_FILE_NAME);
  // The gap comes back zeroed, so header fields not set below, the non-resident flag among them,
  // are 0.
  if (fsck_rec_attr_insert(rec, rs, pos, len) != 0) return false;
  uint8_t* a = rec + pos;
  // The counter's value becomes this attribute's instance and the counter then goes up by one,
  // which keeps it above the instances in use.
  uint16_t instance = fsck_rec_next_instance(rec);
  FSCK_PUT(ntfs_attr_record, type, a, static_cast<uint32_t>(AT_FILE_NAME));
  FSCK_PUT(ntfs_attr_record, length, a, len);
  FSCK_PUT(ntfs_attr_record, name_offset, a, static_cast<uint16_t>(24));
  FSCK_PUT(ntfs_attr_record, instance, a, instance);
  FSCK_PUT(ntfs_attr_record, resident.value_length, a, static_cast<uint32_t>(sizeof(ntfs_file_name_attr) + 2 * nl));
  FSCK_PUT(ntfs_attr_record, resident.value_offset, a, static_cast<uint16_t>(24));
  FSCK_PUT(ntfs_attr_record, resident.resident_flags, a, static_cast<uint8_t>(RESIDENT_ATTR_IS_INDEXED));
  uint8_t* v = a + 24;
  // An orphan has no former parent to be grouped by, so it goes directly into the found directory.
  FSCK_PUT(ntfs_file_name_attr, parent_directory, v, r.found_ref);
  FSCK_PUT(ntfs_file_name_attr, creation_time, v, times[0]);
  FSCK_PUT(ntfs_file_name_attr, last_data_change_time, v, times[1]);
  FSCK_PUT(ntfs_file_name_attr, last_mft_change_time, v, times[2]);
  FSCK_PUT(ntfs_file_name_attr, last_access_time, v, times[3]);
  // Directories carry zero sizes in their names; for a file with no usable unnamed data attribute
  // the sizes also stay 0.
  FSCK_PUT(ntfs_file_name_attr, allocated_size, v, dir ? 0 : alloc);
  FSCK_PUT(ntfs_file_name_attr, data_size, v, dir ? 0 : size);
  FSCK_PUT(ntfs_file_name_attr, file_attributes, v, attrs);
  FSCK_PUT(ntfs_file_name_attr, file_name_length, v, static_cast<uint8_t>(nl));
  FSCK_PUT(ntfs_file_name_attr, file_name_type, v, kPosix);
  for (uint32_t i = 0; i < nl; i++) ntfs_put_le16(v + sizeof(ntfs_file_name_attr) + 2 * i, static_cast<uint8_t>(name[i]));
  FSCK_PUT(ntfs_mft_record, next_attr_instance, rec, static_cast<uint16_t>(instance + 1));
  // The record had no name before, so the one added here is its only link.
  FSCK_PUT(ntfs_mft_record, link_count, rec, static_cast<uint16_t>(1));
  // The file and directory numbers advance only after a successful write, so a number that failed
  // goes to the next orphan of that kind.
  if (fsck_mft_write_record(vol, n, rec) != 0) return false;
  (dir ? r.chk_next : r.file_next)++;
  r.moved++;
  fsck_out_printf("Record 0x%llx (no name): moved to %s as \"%s\".\n", static_cast<ull>(n), r.found_name.c_str(), name);
  return true;
}

// Gives a record that lost every $FILE_NAME the one its directory entry
// holds, as a new resident attribute.
bool restore_name(fsck_volume* vol, uint8_t* rec, size_t rs, const fsck_name_restore& k) {
  // The fixed part of the key must be complete, since the name length and the characters are read
  // through it further down.
  if (k.key.size() < sizeof(ntfs_file_name_attr) || fsck_mft_read_record(vol, k.record, rec, 0) != 0 ||
      !fsck_rec_sane(rec, rs))
    return false;
  const uint32_t vlen = static_cast<uint32_t>(k.key.size());
  const uint32_t len = align8(24 + vlen);
  const size_t pos = fsck_rec_attr_insert_pos(rec, rs, AT_FILE_NAME);
  // The insertion checks the room itself and refuses before it changes anything, so a full record
  // stays as it was on disk.
  if (fsck_rec_attr_insert(rec, rs, pos, len) != 0) {
    fsck_out_printf("Record 0x%llx has no name and no room for its entry's.\n", static_cast<ull>(k.record));
    return false;
  }
  const uint16_t instance = fsck_rec_next_instance(rec);
  uint8_t* v = put_resident(rec + pos, AT_FILE_NAME, len, instance, vlen);
  FSCK_PUT(ntfs_attr_record, resident.resident_flags, rec + pos, static_cast<uint8_t>(RESIDENT_ATTR_IS_INDEXED));
  // The key has the same layout as a $FILE_NAME value, so parent, times, sizes and name come over
  // in one copy.
  memcpy(v, k.key.data(), vlen);
  FSCK_PUT(ntfs_mft_record, next_attr_instance, rec, static_cast<uint16_t>(instance + 1));
  if (fsck_mft_write_record(vol, k.record, rec) != 0) return false;
  units name;
  for (size_t i = 0; i < fsck_fn_name_len(k.key.data()); i++)
    name.push_back(static_cast<char16_t>(ntfs_get_le16(k.key.data() + sizeof(ntfs_file_name_attr) + 2 * i)));
  fsck_out_printf("Record 0x%llx: its name \"%s\" was given back from its directory entry.\n",
                  static_cast<ull>(k.record), utf8(name).c_str());
  return true;
}

}  // namespace

bool fsck_system_name_breaks_tree(const fsck_volume* vol) {
  // The same two conditions select the names that fsck_repair_system_parents works on, so true
  // means that pass has something to do.
  return std::any_of(vol->names.begin(), vol->names.end(),
                     [](const fsck_name& s) { return s.breaks_tree && fsck_is_system_record(s.base); });
}

int fsck_repair_system_parents(fsck_volume* vol, uint64_t* count) {
  *count = 0;
  return fsck_guard(vol, [&] {
    int rc = 0;
    std::vector<uint8_t> buf(vol->record_size);
    uint8_t* rec = buf.data();
    const uint64_t root = ntfs_mref_make(kRoot, vol->records[kRoot].sequence);
    for (fsck_name& s : vol->names) {
      if (!s.breaks_tree || !fsck_is_system_record(s.base)) continue;
      uint8_t* fn = nullptr;
      if (fsck_mft_read_record(vol, s.holder, rec, 0) != 0 || !fsck_rec_sane(rec, buf.size()) ||
          (fn = find_name_attr(vol, rec, buf.size(), s)) == nullptr) {
        rc = -1;
        continue;
      }
      // The parent field has a fixed size and is overwritten in place; no attribute moves and no
      // length changes.
      FSCK_PUT(ntfs_file_name_attr, parent_directory, fn + fsck_attr_value_ofs(fn), root);
      if (fsck_mft_write_record(vol, s.holder, rec) != 0) {
        rc = -1;
        continue;
      }
      fsck_out_printf("Record 0x%llx (%s) \"%s\": its parent 0x%llx set to the root directory.\n",
                      static_cast<ull>(s.base), fsck_mirrored_name(s.base), utf8(name_units(vol, s)).c_str(),
                      static_cast<ull>(ntfs_mref_record(s.parent_ref)));
      // The slot is updated only after the message, which still prints the old parent.
      s.parent_ref = root;
      s.breaks_tree = 0;
      (*count)++;
    }
    return rc;
  });
}

int fsck_repair_dirloop(fsck_volume* vol, uint64_t* count) {
  *count = 0;
  return fsck_guard(vol, [&] {
    int rc = 0;
    std::vector<uint8_t> buf(vol->record_size);
    uint8_t* rec = buf.data();
    for (fsck_name& s : vol->names) {
      // A system file is never unlinked (fsck_repair_system_parents).
      if (!s.breaks_tree || fsck_is_system_record(s.base)) continue;
      uint8_t* fn = nullptr;
      // The write comes last in this chain, so a failed read, search or removal leaves the record
      // on disk as it was; the name keeps its mark and the loop goes on.
      if (fsck_mft_read_record(vol, s.holder, rec, 0) != 0 || !fsck_rec_sane(rec, buf.size()) ||
          (fn = find_name_attr(vol, rec, buf.size(), s)) == nullptr ||
          fsck_rec_attr_remove(rec, buf.size(), fn) != 0 || fsck_mft_write_record(vol, s.holder, rec) != 0) {
        rc = -1;
        continue;
      }
      s.breaks_tree = 0;
      (*count)++;
    }
    return rc;
  });
}

int fsck_repair_relink(fsck_volume* vol, uint64_t* count) {
  *count = 0;
  // Only records from 24 up are handled, so with fewer than 25 records there is nothing to do.
  if (vol->record_count < 25) return 0;
  if (!vol->upcase) return -1;
  return fsck_guard(vol, [&] {
    relink r{vol};
    // These names matter only if no found directory can be made and lost names have to go into the
    // root.
    for (const fsck_name& s : vol->names)
      if (ntfs_mref_record(s.parent_ref) == kRoot && s.found) r.collisions.push_back(name_units(vol, s));
    // Lost names go before orphans, because move_name needs the directory numbers to match the
    // positions in r.parents. Slots and records are changed in place and none are added, so the
    // references held here stay valid.
    for (uint64_t n = 24; n < vol->record_count; n++) {
      const fsck_record& t = vol->records[n];
      if (!usable(t)) continue;
      for (int32_t i = 0; i < t.name_count; i++) {
        fsck_name& s = vol->names[static_cast<size_t>(t.first_name + i)];
        if (lost(vol, s) && !move_name(r, s, n)) r.failed = true;
      }
    }
    for (uint64_t n = 24; n < vol->record_count; n++) {
      const fsck_record& t = vol->records[n];
      if (!usable(t) || (t.flags & (FSCK_REC_NAMED | FSCK_REC_MADE)) || t.name_count != 0) continue;
      // The found directory is made on first need, so a volume with no lost names and no orphans
      // gets none.
      if (r.target == 0 && make_found_dir(r)) r.collisions.clear();
      // Orphans have no fallback to the root: without a found directory the rest would fail in the
      // same way, so the loop ends.
      if (r.target != 1 || ntfs_mref_record(r.found_ref) == n) {
        r.failed = true;
        break;
      }
      if (!name_orphan(r, n)) r.failed = true;
    }
    if (r.target == 1)
      fsck_out_printf("** Lost names are in \\%s (%d directories).\n", r.found_name.c_str(), r.chk_next);
    *count = r.moved;
    return r.failed ? -1 : 0;
  });
}

int fsck_repair_entry_names(fsck_volume* vol, uint64_t* count) {
  *count = 0;
  return fsck_guard(vol, [&] {
    int rc = 0;
    std::vector<uint8_t> buf(vol->record_size);
    uint8_t* rec = buf.data();
    const size_t rs = buf.size();
    for (const fsck_name_keep& k : vol->name_keep_list) {
      // An entry that points past the name table, or whose key is too short, is passed over
      // without counting as a failure.
      if (k.name >= vol->names.size() || k.key.size() < sizeof(ntfs_file_name_attr)) continue;
      const fsck_name& s = vol->names[k.name];
      uint8_t* fn = nullptr;
      if (fsck_mft_read_record(vol, s.holder, rec, 0) != 0 || !fsck_rec_sane(rec, rs) ||
          (fn = find_name_attr(vol, rec, rs, s)) == nullptr) {
        rc = -1;
        continue;
      }
      const uint32_t vo = fsck_attr_value_ofs(fn);
      const uint32_t vlen = static_cast<uint32_t>(k.key.size());
      // The attribute is fitted to the entry's key, longer or shorter. A 5-unit name at value
      // offset 24 needs 24 + 66 + 10 = 100 bytes, so the length becomes 104.
      if (fsck_rec_attr_set_len(rec, rs, fn, align8(vo + vlen)) != 0) {
        rc = -1;
        continue;
      }
      // The length had to be set first, so that the copy of a longer key cannot run into the next
      // attribute; set_len leaves the value length to its caller.
      FSCK_PUT(ntfs_attr_record, resident.value_length, fn, vlen);
      memcpy(fn + vo, k.key.data(), vlen);
      if (fsck_mft_write_record(vol, s.holder, rec) != 0) {
        rc = -1;
        continue;
      }
      // The slot is not updated by this pass, so it still gives the damaged name and the old
      // parent for the messages.
      const units old_name = name_units(vol, s);
      units kept_le;
      for (size_t i = 0; i < fsck_fn_name_len(k.key.data()); i++)
        kept_le.push_back(static_cast<char16_t>(ntfs_get_le16(k.key.data() + sizeof(ntfs_file_name_attr) + 2 * i)));
      // Equal names mean that the difference lay elsewhere in the value, so the message gives the
      // two parents instead.
      if (old_name == kept_le)
        fsck_out_printf("Record 0x%llx: its $FILE_NAME \"%s\" had parent 0x%llx; its directory entry's 0x%llx was "
                        "written in.\n",
                        static_cast<ull>(s.base), utf8(old_name).c_str(),
                        static_cast<ull>(ntfs_mref_record(s.parent_ref)),
                        static_cast<ull>(ntfs_mref_record(FSCK_GET(ntfs_file_name_attr, parent_directory, k.key.data()))));
      else
        fsck_out_printf("Record 0x%llx: its $FILE_NAME \"%s\" was replaced by its directory entry's \"%s\".\n",
                        static_cast<ull>(s.base), utf8(old_name).c_str(), utf8(kept_le).c_str());
      (*count)++;
    }
    // These records have no name attribute to overwrite, so they get a new one; the buffer is
    // reused because restore_name reads its own record into it.
    for (const fsck_name_restore& k : vol->name_restore_list) {
      if (restore_name(vol, rec, rs, k))
        (*count)++;
      else
        rc = -1;
    }
    return rc;
  });
}
