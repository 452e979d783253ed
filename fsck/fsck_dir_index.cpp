// The attributes of a directory's own index ($INDEX_ROOT, $INDEX_ALLOCATION
// and $BITMAP, all named "$I30") damaged in their headers.  See
// fsck_check.h (fsck_index_attr_fault).
//
// A directory loses nothing when its index goes: every child's record names
// it in its own $FILE_NAME, and the rebuild lays the index out again from
// those names.  So an allocation or a bitmap that does not read is dropped
// rather than the whole directory given up, and a name that was damaged is
// put back where the record leaves no doubt which attribute it was.

#include <cstring>
#include <vector>

#include "fsck/fsck_check.h"
#include "ntfs/layout/ntfs_attr_list.h"

namespace {

const char16_t kI30[] = u"$I30";

// The attributes of an index, and a $FILE_NAME (an index root's type may
// have been damaged to that of a name).
bool index_part(uint32_t t) {
  return t == AT_INDEX_ROOT || t == AT_INDEX_ALLOCATION || t == AT_BITMAP || t == AT_FILE_NAME;
}

// Where a name of 4 units goes in a's header: right after the fixed header,
// before the value or the mapping pairs; 0 when there is no room.
uint32_t name_room(const uint8_t* a) {
  const bool nonres = fsck_attr_nonres(a);
  const uint32_t at = nonres ? ntfs_attr_nonres_header_size(fsck_attr_flags(a)) : NTFS_ATTR_RESIDENT_HEADER_SIZE;
  const uint32_t limit = nonres ? fsck_attr_mp_ofs(a) : fsck_attr_value_ofs(a);
  return at + 8 <= limit && limit <= fsck_attr_len(a) ? at : 0;
}

void put_i30(uint8_t* a, uint32_t at) {
  FSCK_PUT(ntfs_attr_record, name_length, a, static_cast<uint8_t>(4));
  FSCK_PUT(ntfs_attr_record, name_offset, a, static_cast<uint16_t>(at));
  for (int i = 0; i < 4; i++) ntfs_put_le16(a + at + 2 * i, static_cast<uint16_t>(kI30[i]));
}

// A resident index root whose value is a directory's: it indexes file
// names in their collation order, and its node lies inside it.
bool holds_file_name_root(const uint8_t* a) {
  if (fsck_attr_nonres(a)) return false;
  const uint32_t vo = fsck_attr_value_ofs(a), vl = fsck_attr_value_len(a);
  if (vo < fsck_attr_header_end(a) || vl < 32 || static_cast<uint64_t>(vo) + vl > fsck_attr_len(a)) return false;
  const uint8_t* v = a + vo;
  return FSCK_GET(ntfs_index_root, type, v) == AT_FILE_NAME &&
         FSCK_GET(ntfs_index_root, collation_rule, v) == COLLATION_FILENAME;
}

// Whether the allocation or bitmap a, as it stands, reads as its directory's:
// a sound header and value or runs (fsck_attr_sound), an allocation
// non-resident, and either one mapped from VCN 0 (the record holds its one
// segment).
bool part_reads(const fsck_volume* vol, const uint8_t* a) {
  if (!fsck_attr_sound(vol, a)) return false;
  if (fsck_attr_type(a) == AT_INDEX_ALLOCATION && !fsck_attr_nonres(a)) return false;
  return !fsck_attr_nonres(a) || fsck_attr_lowest_vcn(a) == 0;
}

// Whether a, an attribute list named "$I30", may be the record's own list
// after all: its value starts with an entry of the record's
// $STANDARD_INFORMATION, as every list does.  A value that cannot be read
// shows no list.  *block is set when its value starts with an index block's
// "INDX" magic instead.
bool may_be_own_list(const fsck_volume* vol, const uint8_t* a, bool* block) {
  *block = false;
  uint8_t head[sizeof(ntfs_attr_list_entry)];
  if (fsck_attr_nonres(a)) {
    if (fsck_attr_lowest_vcn(a) != 0 || fsck_attr_data_size(a) < static_cast<int64_t>(sizeof head) ||
        (fsck_attr_flags(a) & (ATTR_COMPRESSION_MASK | ATTR_IS_ENCRYPTED)))
      return true;
    fsck_runlist rl;
    // A read leaves the volume as it is.
    const bool read = fsck_rl_decode(a, &rl) == 0 &&
                      fsck_rl_rw(const_cast<fsck_volume*>(vol), &rl, 0, head, sizeof head, 0) == 0;
    fsck_rl_free(&rl);
    if (!read) return false;
  } else {
    const uint32_t vo = fsck_attr_value_ofs(a), vl = fsck_attr_value_len(a);
    if (vo < fsck_attr_header_end(a) || static_cast<uint64_t>(vo) + vl > fsck_attr_len(a)) return true;
    if (vl < sizeof head) return false;  // too short for one entry
    memcpy(head, a + vo, sizeof head);
  }
  *block = ntfs_get_le32(head) == NTFS_MAGIC_INDX;
  const uint16_t length = FSCK_GET(ntfs_attr_list_entry, length, head);
  return FSCK_GET(ntfs_attr_list_entry, type, head) == AT_STANDARD_INFORMATION && length >= sizeof head &&
         length % 8 == 0;
}

}  // namespace

bool fsck_index_attr_decides(const uint8_t* a, const char* form_why, fsck_form_remedy form_remedy) {
  const uint32_t t = fsck_attr_type(a);
  return !form_why || form_remedy == fsck_form_remedy::none || t == AT_FILE_NAME ||
         (t == AT_INDEX_ROOT && fsck_attr_nonres(a)) ||
         ((fsck_type_never_named(t) || t == AT_ATTRIBUTE_LIST) && fsck_attr_name_is(a, kI30, 4));
}

fsck_index_attr_remedy fsck_index_attr_fault(const fsck_volume* vol, const uint8_t* rec, size_t rs, const uint8_t* a,
                                             const char** why) {
  *why = nullptr;
  // A directory's base record only.
  if (!fsck_index_attr_record(rec)) return fsck_index_attr_remedy::none;
  const uint32_t t = fsck_attr_type(a);
  const bool named = fsck_attr_name_is(a, kI30, 4);
  if (!(index_part(t) || (named && (fsck_type_never_named(t) || t == AT_ATTRIBUTE_LIST))))
    return fsck_index_attr_remedy::none;
  int roots = 0, i30_roots = 0, same_type = 0, i30_allocations = 0, i30_bitmaps = 0;
  uint32_t block_size = 0;  // of the resident $I30 root
  bool large = false;        // that root says the index has blocks
  for (const uint8_t* o = fsck_attr_next(rec, rs, nullptr); o; o = fsck_attr_next(rec, rs, o)) {
    const uint32_t ot = fsck_attr_type(o);
    const bool i30 = fsck_attr_name_is(o, kI30, 4);
    // The record's parts may lie elsewhere; a list is never named, though.
    if (ot == AT_ATTRIBUTE_LIST && !i30) return fsck_index_attr_remedy::none;
    if (ot == AT_INDEX_ROOT) {
      roots++;
      if (i30) i30_roots++;
      if (i30 && holds_file_name_root(o)) {
        const uint8_t* v = o + fsck_attr_value_ofs(o);
        block_size = FSCK_GET(ntfs_index_root, index_block_size, v);
        large = FSCK_GET(ntfs_index_root, index.flags, v) & INDEX_NODE;
      }
    }
    if (ot == AT_INDEX_ALLOCATION && i30) i30_allocations++;
    if (ot == AT_BITMAP && i30) i30_bitmaps++;
    if (ot == t) same_type++;
  }
  // An allocation or bitmap whose type was damaged to one that cannot stand
  // as it is: a second index root or bitmap beside the directory's own, or a
  // type that never has a name.
  // So is an attribute list named "$I30" (a list never has a name) whose
  // value does not start as the record's own list does.
  bool block = false;  // its value starts with an index block
  const bool posing_list =
      t == AT_ATTRIBUTE_LIST && named && same_type == 1 && !may_be_own_list(vol, a, &block);
  const bool cannot_stand =
      named && (((t == AT_INDEX_ROOT || t == AT_BITMAP) && same_type == 2) || fsck_type_never_named(t) || posing_list);
  // Non-resident, where the record holds no allocation: it maps whole index
  // blocks (a list, besides, holds an index block, or the root says the
  // index has blocks).
  if (cannot_stand && fsck_attr_nonres(a) && i30_allocations == 0 && block_size != 0 &&
      fsck_attr_lowest_vcn(a) == 0 && fsck_attr_data_size(a) > 0 &&
      fsck_attr_data_size(a) % block_size == 0 && (!posing_list || block || large)) {
    std::vector<uint8_t> retyped(a, a + fsck_attr_len(a));
    FSCK_PUT(ntfs_attr_record, type, retyped.data(), static_cast<uint32_t>(AT_INDEX_ALLOCATION));
    if (part_reads(vol, retyped.data())) {
      *why = t == AT_INDEX_ROOT ? "it is a second index root named $I30, non-resident, that maps whole index "
                                  "blocks, and the record holds no index allocation"
             : t == AT_BITMAP ? "it is a second bitmap named $I30 that maps whole index blocks, and the record "
                                "holds no index allocation"
             : posing_list && block
                 ? "it is an attribute list named $I30 whose first block is an index block, and the record holds "
                   "no index allocation"
             : posing_list ? "it is an attribute list named $I30 that maps whole index blocks and lists none of "
                             "the record's attributes, its index root says the index has blocks, and the record "
                             "holds no index allocation"
                              : "its type never has a name, but it is named $I30 and maps whole index blocks, and "
                                "the record holds no index allocation";
      return fsck_index_attr_remedy::retype_allocation;
    }
  }
  // The one of its type in a directory whose one index root is (or is
  // named again) its $I30 root: its name can only have been "$I30".
  const bool only_one = same_type == 1 && roots == 1;
  std::vector<uint8_t> renamed;
  if (!named && only_one && name_room(a) != 0) {
    renamed.assign(a, a + fsck_attr_len(a));
    put_i30(renamed.data(), name_room(a));
  }
  // An index root whose type was damaged to that of a name, a list or any
  // other type that never has a name: none of them holds an index root's
  // value either.
  if ((fsck_type_never_named(t) || posing_list) && named && roots == 0 && holds_file_name_root(a)) {
    *why = t == AT_FILE_NAME ? "it is a $FILE_NAME named $I30 that holds a directory's index root, and the record "
                               "holds no index root"
           : posing_list     ? "it is an attribute list named $I30 that holds a directory's index root, and the "
                               "record holds no index root"
                             : "its type never has a name, but it is named $I30 and holds a directory's index root, "
                               "and the record holds no index root";
    return fsck_index_attr_remedy::retype_root;
  }
  // Resident, where the record holds no bitmap (and not the root itself): a
  // value of whole 8-byte words inside the attribute.
  if (cannot_stand && !fsck_attr_nonres(a) && t != AT_BITMAP && i30_bitmaps == 0 &&
      !(t == AT_INDEX_ROOT && holds_file_name_root(a))) {
    const uint32_t vo = fsck_attr_value_ofs(a), vl = fsck_attr_value_len(a);
    if (vo >= fsck_attr_header_end(a) && vl != 0 && vl % 8 == 0 && static_cast<uint64_t>(vo) + vl <= fsck_attr_len(a)) {
      *why = "its type never has a name or stands twice, but it is named $I30 and holds a bitmap's whole words, and "
             "the record holds no index bitmap";
      return fsck_index_attr_remedy::retype_bitmap;
    }
  }
  if (t == AT_FILE_NAME || !index_part(t)) return fsck_index_attr_remedy::none;
  if (t == AT_INDEX_ROOT) {
    if (named || i30_roots != 0 || renamed.empty() || !holds_file_name_root(renamed.data()))
      return fsck_index_attr_remedy::none;
    *why = "it is the directory's only index root, an index of file names, but its name is not $I30";
    return fsck_index_attr_remedy::rename;
  }
  if (named && part_reads(vol, a)) return fsck_index_attr_remedy::none;
  if (!named && !renamed.empty() && part_reads(vol, renamed.data())) {
    *why = t == AT_BITMAP ? "it is the directory's only bitmap, beside its only index root, but its name is not $I30"
                          : "it is the directory's only index allocation, beside its only index root, but its name "
                            "is not $I30";
    return fsck_index_attr_remedy::rename;
  }
  if (!named && !only_one) return fsck_index_attr_remedy::none;
  *why = t == AT_BITMAP ? "it is the directory's index bitmap, but it does not read"
                        : "it is the directory's index allocation, but its runs do not read";
  return fsck_index_attr_remedy::drop;
}

bool fsck_index_attr_mend(uint8_t* a, fsck_index_attr_remedy remedy) {
  if (remedy == fsck_index_attr_remedy::retype_root || remedy == fsck_index_attr_remedy::retype_allocation ||
      remedy == fsck_index_attr_remedy::retype_bitmap) {
    FSCK_PUT(ntfs_attr_record, type, a,
             static_cast<uint32_t>(remedy == fsck_index_attr_remedy::retype_root         ? AT_INDEX_ROOT
                                   : remedy == fsck_index_attr_remedy::retype_allocation ? AT_INDEX_ALLOCATION
                                                                                         : AT_BITMAP));
    return true;
  }
  const uint32_t at = name_room(a);
  if (remedy != fsck_index_attr_remedy::rename || at == 0) return false;
  put_i30(a, at);
  return true;
}
