// Attribute record editing: opening and closing space in an MFT record,
// resizing records and resident values, writing and cutting records, the
// $AttrDef size limits, and inserting and deleting resident records of an
// inode.
//
// The records of an MFT record lie back to back from attrs_offset; the end
// marker (type 0xFFFFFFFF) follows the last one and bytes_in_use reaches 8
// bytes past its start.  Opening space at a position moves every byte from
// there to bytes_in_use up; closing it moves them down.  bytes_in_use never
// passes bytes_allocated.

#include <cstring>

#include "kvfs/kshim_fatal.h"
#include "ntfs/core/ntfs_log.h"
#include "ntfs/driver/ntfs_attr.h"
#include "ntfs/driver/ntfs_attr_list.h"
#include "ntfs/driver/ntfs_inode.h"
#include "ntfs/driver/ntfs_sysctl.h"
#include "ntfs/driver/ntfs_volume.h"
#include "platform/errno/qerrno.h"

namespace {

// Fields of a 160-byte $AttrDef entry.
constexpr uint32_t kAttrDefEntrySize = 160;
constexpr uint32_t kAttrDefType = 128;
constexpr uint32_t kAttrDefMinSize = 144;
constexpr uint32_t kAttrDefMaxSize = 152;

uint8_t* Bytes(ntfs_mft_record* m) { return reinterpret_cast<uint8_t*>(m); }

uint32_t OffsetIn(const ntfs_mft_record* m, const ntfs_attr_record* a) {
  return static_cast<uint32_t>(reinterpret_cast<const uint8_t*>(a) - reinterpret_cast<const uint8_t*>(m));
}

mount_t MountOf(const ntfs_inode* ni) { return ni->vol != nullptr ? ni->vol->mp : nullptr; }

// Counts a make-space request outside the record's attributes; the first one
// is described in full for a developer to find.
void CountBadMakeSpace(const ntfs_mft_record* m, uint32_t offset, void* caller) {
  if (kshim_atomic_inc32(reinterpret_cast<volatile int32_t*>(&ntfs_stats[NTFS_STAT_mkspace_bad])) != 0) return;
  ntfs_mkspace_dist = offset;
  ntfs_mkspace_caller = static_cast<int64_t>(reinterpret_cast<uintptr_t>(caller));
  ntfs_stat_set(NTFS_STAT_mkspace_muse, static_cast<int32_t>(m->bytes_in_use));
  ntfs_stat_set(NTFS_STAT_mkspace_aofs, m->attrs_offset);
  ntfs_stat_set(NTFS_STAT_mkspace_mftno, static_cast<int32_t>(m->mft_record_number));
}

// Moves the bytes from `from` to bytes_in_use so that they start at `to`,
// and sets bytes_in_use accordingly.  REQUIRES: the result fits.
void ShiftTail(ntfs_mft_record* m, uint32_t from, uint32_t to) {
  const uint32_t in_use = m->bytes_in_use;
  memmove(Bytes(m) + to, Bytes(m) + from, in_use - from);
  m->bytes_in_use = in_use - from + to;
}

}  // namespace

// ---- $AttrDef limits ------------------------------------------------------------------

int ntfs_attr_find_in_attrdef(const ntfs_volume* vol, uint32_t type, const uint8_t** entry) {
  if (vol->attrdef == nullptr || type == AT_ANY) panic("ntfs_attr_find_in_attrdef: no table or type 0");
  const uint32_t size = static_cast<uint32_t>(vol->attrdef_size);
  for (uint32_t ofs = 0; ofs + kAttrDefEntrySize <= size; ofs += kAttrDefEntrySize) {
    const uint8_t* e = vol->attrdef + ofs;
    const uint32_t t = ntfs_get_le32(e + kAttrDefType);
    if (t == 0 || t > type) break;
    if (t == type) {
      *entry = e;
      return 0;
    }
  }
  return Q_ENOENT;
}

int ntfs_attr_size_bounds_check(const ntfs_volume* vol, uint32_t type, int64_t size) {
  if (size < 0) panic("ntfs_attr_size_bounds_check: negative size %lld", static_cast<long long>(size));
  if (type == AT_ATTRIBUTE_LIST && size > NTFS_MAX_ATTR_LIST_SIZE) return Q_ERANGE;
  const uint8_t* e = nullptr;
  const int err = ntfs_attr_find_in_attrdef(vol, type, &e);
  if (err != 0) return err;
  const int64_t min_size = static_cast<int64_t>(ntfs_get_le64(e + kAttrDefMinSize));
  const int64_t max_size = static_cast<int64_t>(ntfs_get_le64(e + kAttrDefMaxSize));
  if ((min_size > 0 && size < min_size) || (max_size > 0 && size > max_size)) return Q_ERANGE;
  return 0;
}

// ---- primitives on one record --------------------------------------------------------

int ntfs_attr_record_make_space(ntfs_mft_record* m, ntfs_attr_record* pos, uint32_t size) {
  const uint8_t* p = reinterpret_cast<const uint8_t*>(pos);
  const uint8_t* base = Bytes(m);
  const uint32_t in_use = m->bytes_in_use;
  // Compared as pointers first: a position before the record has no offset.
  if (p < base + m->attrs_offset || p + 8 > base + in_use) {
    const ptrdiff_t dist = p - base;
    CountBadMakeSpace(m, static_cast<uint32_t>(dist), __builtin_return_address(0));
    return Q_EIO;
  }
  size = ntfs_align8(size);
  if (uint64_t{in_use} + size > m->bytes_allocated) return Q_ENOSPC;
  const uint32_t ofs = OffsetIn(m, pos);
  ShiftTail(m, ofs, ofs + size);
  memset(Bytes(m) + ofs, 0, size);
  pos->length = size;
  return 0;
}

int ntfs_attr_record_resize(ntfs_mft_record* m, ntfs_attr_record* a, uint32_t new_size) {
  new_size = ntfs_align8(new_size);
  const uint32_t old_size = a->length;
  if (new_size == old_size) return 0;
  if (uint64_t{m->bytes_in_use} + new_size - old_size > m->bytes_allocated) return Q_ENOSPC;
  const uint32_t ofs = OffsetIn(m, a);
  ShiftTail(m, ofs + old_size, ofs + new_size);
  if (new_size != 0) a->length = new_size;
  return 0;
}

int ntfs_attr_value_resize(ntfs_mft_record* m, ntfs_attr_record* a, uint32_t new_value_length) {
  const uint32_t old_value_length = a->resident.value_length;
  const int err = ntfs_attr_record_resize(m, a, a->resident.value_offset + new_value_length);
  if (err != 0) return err;
  if (new_value_length > old_value_length) {
    memset(reinterpret_cast<uint8_t*>(a) + a->resident.value_offset + old_value_length, 0,
           new_value_length - old_value_length);
  }
  a->resident.value_length = new_value_length;
  return 0;
}

int ntfs_attr_record_put(ntfs_mft_record* m, ntfs_attr_record* pos, uint32_t type,
                         const ntfschar* name, uint32_t name_len, uint32_t value_length) {
  const uint32_t value_offset = NTFS_ATTR_RESIDENT_HEADER_SIZE + ntfs_align8(2 * name_len);
  const int err = ntfs_attr_record_make_space(m, pos, value_offset + value_length);
  if (err != 0) return err;
  pos->type = type;
  pos->non_resident = 0;
  pos->name_length = static_cast<uint8_t>(name_len);
  pos->name_offset = NTFS_ATTR_RESIDENT_HEADER_SIZE;
  pos->flags = 0;
  pos->instance = m->next_attr_instance;
  m->next_attr_instance = static_cast<uint16_t>(m->next_attr_instance + 1);
  pos->resident.value_length = value_length;
  pos->resident.value_offset = static_cast<uint16_t>(value_offset);
  pos->resident.resident_flags = type == AT_FILE_NAME ? RESIDENT_ATTR_IS_INDEXED : 0;
  pos->resident.reserved = 0;
  if (name_len != 0) memcpy(reinterpret_cast<uint8_t*>(pos) + NTFS_ATTR_RESIDENT_HEADER_SIZE, name, 2 * name_len);
  return 0;
}

void ntfs_attr_record_cut(ntfs_mft_record* m, ntfs_attr_record* a) {
  const uint32_t ofs = OffsetIn(m, a);
  ShiftTail(m, ofs + a->length, ofs);
}

bool ntfs_attr_is_only_record(const ntfs_mft_record* m, const ntfs_attr_record* a) {
  const uint8_t* base = reinterpret_cast<const uint8_t*>(m);
  if (reinterpret_cast<const uint8_t*>(a) != base + m->attrs_offset) return false;
  const uint64_t next = uint64_t{m->attrs_offset} + a->length;
  return next + 4 <= m->bytes_in_use && ntfs_get_le32(base + next) == AT_TERMINATOR;
}

// ---- inserting and deleting an inode's records ---------------------------------------

int ntfs_resident_attr_record_insert(ntfs_inode* ni, ntfs_attr_cursor* ctx, uint32_t type,
                                     const ntfschar* name, uint32_t name_len, const void* value,
                                     uint32_t value_len) {
  const char* fn = "ntfs_resident_attr_record_insert";
  if (ctx->ni != ni) panic("%s(): the cursor is not on the base inode", fn);
  const bool has_list = NIno(ni, NInoAttrList);
  if (has_list && ctx->al_entry == nullptr) panic("%s(): no list position in the cursor", fn);
  ntfs_mft_record* m = ctx->m;
  ntfs_attr_record* a = ctx->a;
  int err = ntfs_attr_record_put(m, a, type, name, name_len, value_len);
  if (err == Q_ENOSPC && ntfs_attr_is_only_record(m, a)) {
    ntfs_log_error(fn, MountOf(ni), "No space for attribute type 0x%x in mft_no 0x%llx holding a single attribute.",
                   type, static_cast<unsigned long long>(ni->mft_no));
  }
  // XXX: a full record would take a new extension record (creating the
  // attribute list first when there is none); that waits for
  // extension-record allocation, so a full record answers ENOSPC.
  if (err != 0) return err;
  if (value != nullptr && value_len != 0) {
    memcpy(reinterpret_cast<uint8_t*>(a) + a->resident.value_offset, value, value_len);
  }
  if (!has_list) return 0;

  // The entry goes where the look-up left the list position, naming the
  // record that now holds the attribute.
  const uint32_t offset = static_cast<uint32_t>(reinterpret_cast<uint8_t*>(ctx->al_entry) - ni->attr_list);
  err = ntfs_attr_list_entry_insert(ni, offset, type, name, name_len, 0,
                                    ntfs_mref_make(ctx->ni->mft_no, ctx->ni->seq_no), a->instance);
  if (err != 0) {
    ntfs_attr_record_cut(m, a);
    return err;
  }
  ctx->al_entry = reinterpret_cast<ntfs_attr_list_entry*>(ni->attr_list + offset);
  ntfs_mft_record* base_m = ctx->base_m != nullptr ? ctx->base_m : m;
  err = ntfs_attr_list_sync_extend(ni, base_m, offset, ctx);
  if (err == 0) return 0;
  ntfs_log_error(fn, MountOf(ni), "Failed to extend attribute list attribute of mft_no 0x%llx (error %d).",
                 static_cast<unsigned long long>(ni->mft_no), err);
  // Undo: the record (the cursor followed it), then the entry.
  ntfs_attr_record_cut(ctx->m, ctx->a);
  ntfs_attr_list_entries_delete(ni, ctx->al_entry,
                                reinterpret_cast<ntfs_attr_list_entry*>(ni->attr_list + offset +
                                                                        ntfs_attr_list_entry_size(name_len)));
  if (ntfs_attr_list_sync_shrink(ni, 0, ctx) != 0) {
    ntfs_log_error(fn, MountOf(ni),
                   "Failed to restore attribute list attribute in base mft_no 0x%llx (error %d).  Leaving "
                   "inconsistent metadata.  Unmount and run chkdsk.",
                   static_cast<unsigned long long>(ni->mft_no), err);
    NVolSetErrors(ni->vol, "ntfs_attr_edit", __LINE__);
  }
  NInoSet(ni, NInoRecordDirty);
  return err;
}

int ntfs_attr_record_delete(ntfs_inode* base_ni, ntfs_attr_cursor* ctx) {
  const char* fn = "ntfs_attr_record_delete";
  if (!NIno(base_ni, NInoAttrList)) {
    ntfs_attr_record_cut(ctx->m, ctx->a);
    NInoSet(base_ni, NInoRecordDirty);
    return 0;
  }
  if (ctx->a->type == AT_ATTRIBUTE_LIST || ctx->al_entry == nullptr) {
    panic("%s(): deleting the attribute list itself, or no list entry", fn);
  }
  // XXX: the last record of an extension record frees that record (and the
  // list when nothing else lies outside the base record); that waits for
  // extension-record free.  Refused before anything changes.
  if (ctx->ni != base_ni && ntfs_attr_is_only_record(ctx->m, ctx->a)) return Q_ENOTSUP;
  ntfs_attr_record_cut(ctx->m, ctx->a);
  NInoSet(ctx->ni, NInoRecordDirty);
  ntfs_attr_list_entry* e = ctx->al_entry;
  const uint32_t offset = static_cast<uint32_t>(reinterpret_cast<uint8_t*>(e) - base_ni->attr_list);
  ntfs_attr_list_entries_delete(
      base_ni, e, reinterpret_cast<ntfs_attr_list_entry*>(reinterpret_cast<uint8_t*>(e) + e->length));
  ntfs_attr_cursor_rewind(ctx);
  const int err = ntfs_attr_list_sync_shrink(base_ni, offset, ctx);
  if (err != 0) {
    NInoSet(base_ni, NInoRecordDirty);
    ntfs_log_error(fn, MountOf(base_ni),
                   "Failed to delete attribute list attribute entry in base mft_no 0x%llx (error %d).  Leaving "
                   "inconsistent metadata.  Unmount and run chkdsk.",
                   static_cast<unsigned long long>(base_ni->mft_no), err);
    NVolSetErrors(base_ni->vol, "ntfs_attr_edit", __LINE__);
  }
  return err;
}
