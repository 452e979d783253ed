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
#include "ntfs/driver/ntfs_mft.h"
#include "ntfs/driver/ntfs_runlist.h"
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

constexpr char kInconsistent[] = "  Leaving inconsistent metadata.  Unmount and run chkdsk.";

unsigned long long MftNo(const ntfs_inode* ni) { return static_cast<unsigned long long>(ni->mft_no); }

ntfs_attr_record* FirstAttr(ntfs_mft_record* m) {
  return reinterpret_cast<ntfs_attr_record*>(Bytes(m) + m->attrs_offset);
}

// The reference naming the record `ni` has mapped as `m` (the inode's
// sequence number, or the record's when the inode has none yet).
uint64_t RefOf(const ntfs_inode* ni, const ntfs_mft_record* m) {
  return ntfs_mref_make(ni->mft_no, ni->seq_no != 0 ? ni->seq_no : m->sequence_number);
}

// Takes the record's next instance for a record placed in it.
uint16_t TakeInstance(ntfs_mft_record* m) {
  const uint16_t instance = m->next_attr_instance;
  m->next_attr_instance = static_cast<uint16_t>(instance + 1);
  return instance;
}

// The base inode of a cursor that stands on an inode with an attribute list.
ntfs_inode* CursorBase(const ntfs_attr_cursor* ctx) { return ctx->base_ni != nullptr ? ctx->base_ni : ctx->ni; }
ntfs_mft_record* CursorBaseRecord(const ntfs_attr_cursor* ctx) {
  return ctx->base_ni != nullptr && ctx->ni != ctx->base_ni ? ctx->base_m : ctx->m;
}

// Writes the changed entry at `offset` (`length` bytes) of base_ni's list
// into its stored attribute in the base record `base_m`: patched in a
// resident value, written to the clusters of a non-resident one.  0 or EIO.
// REQUIRES: the attribute-list lock held (shared is enough).
int StoreListEntry(ntfs_inode* base_ni, ntfs_mft_record* base_m, uint32_t offset, uint32_t length) {
  ntfs_attr_cursor lctx;
  ntfs_attr_cursor_init(&lctx, base_ni, base_m);
  if (ntfs_attr_find_in_mft_record(AT_ATTRIBUTE_LIST, AT_NO_NAME, 0, nullptr, 0, &lctx) != 0) return Q_EIO;
  ntfs_attr_record* la = lctx.a;
  if (!la->non_resident) {
    if (uint64_t{offset} + length > la->resident.value_length) return Q_EIO;
    memcpy(Bytes(base_m) + OffsetIn(base_m, la) + la->resident.value_offset + offset, base_ni->attr_list + offset,
           length);
    NInoSet(base_ni, NInoRecordDirty);
    return 0;
  }
  return ntfs_rl_write(base_ni->vol, base_ni->attr_list, base_ni->attr_list_size, &base_ni->attr_list_rl.rl, offset,
                       length);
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

// ---- moving records into extension records -------------------------------------------

int ntfs_attr_record_move(ntfs_attr_cursor* ctx) {
  const char* fn = "ntfs_attr_record_move";
  ntfs_inode* base_ni = CursorBase(ctx);
  if (!NIno(base_ni, NInoAttrList) || ctx->al_entry == nullptr) panic("%s(): no attribute list", fn);
  ntfs_volume* vol = base_ni->vol;
  ntfs_mft_record* m = ctx->m;
  ntfs_attr_record* a = ctx->a;
  if (ntfs_attr_is_only_record(m, a)) {
    ntfs_log_error(fn, vol->mp, "Attribute type 0x%x is the only one in mft_no 0x%llx, not moving it.", a->type,
                   MftNo(ctx->ni));
    return Q_ENOSPC;
  }
  const uint32_t len = a->length;
  auto* copy = static_cast<uint8_t*>(kshim_alloc(len));
  if (copy == nullptr) {
    ntfs_log_error(fn, vol->mp, "Not enough memory to allocate temporary attribute buffer.");
    return Q_ENOMEM;
  }
  memcpy(copy, a, len);
  if (ctx->base_ni == nullptr) {
    ctx->base_ni = base_ni;
    ctx->base_m = m;
  }
  ntfs_mft_record* base_m = CursorBaseRecord(ctx);
  const uint32_t pos = OffsetIn(m, a);
  ntfs_inode* from_ni = ctx->ni;
  const uint64_t from_ref = ntfs_mref_make(from_ni->mft_no, m->sequence_number);
  ntfs_attr_record_cut(m, a);
  NInoSet(from_ni, NInoRecordDirty);
  if (from_ni != base_ni) {
    ntfs_mft_record_unmap(from_ni);
    ctx->ni = base_ni;
    ctx->m = base_m;
    ctx->a = FirstAttr(base_m);
  }

  ntfs_inode* ext_ni = nullptr;
  ntfs_mft_record* em = nullptr;
  ntfs_attr_record* ea = nullptr;
  int err = ntfs_mft_record_alloc(vol, nullptr, nullptr, base_ni, &ext_ni, &em, &ea);
  if (err != 0) {
    ntfs_log_error(fn, vol->mp,
                   "Failed to move attribute to a new mft record because allocation of the new mft record failed "
                   "(error %d).",
                   err);
    // The record goes back where it was.
    ntfs_mft_record* back = base_m;
    if (from_ni != base_ni) {
      ntfs_inode* again = nullptr;
      const int merr = ntfs_extent_mft_record_map_ext(base_ni, from_ref, &again, &back, false);
      if (merr != 0) {
        ntfs_log_error(fn, vol->mp, "Failed to restore attribute in mft_no 0x%llx after allocation failure (error %d).%s",
                       MftNo(from_ni), merr, kInconsistent);
        NVolSetErrors(vol, "ntfs_attr_edit", __LINE__);
        kshim_free(copy);
        return err;
      }
      ctx->ni = again;
      ctx->m = back;
    }
    ctx->a = reinterpret_cast<ntfs_attr_record*>(Bytes(back) + pos);
    if (ntfs_attr_record_make_space(back, ctx->a, len) != 0) panic("%s(): the record does not fit back", fn);
    memcpy(ctx->a, copy, len);
    NInoSet(ctx->ni, NInoRecordDirty);
    kshim_free(copy);
    return err;
  }
  if (ntfs_attr_record_make_space(em, ea, len) != 0) panic("%s(): the record does not fit a new record", fn);
  memcpy(ea, copy, len);
  kshim_free(copy);
  ea->instance = TakeInstance(em);
  NInoSet(ext_ni, NInoRecordDirty);
  ctx->ni = ext_ni;
  ctx->m = em;
  ctx->a = ea;
  ntfs_attr_list_entry* e = ctx->al_entry;
  e->mft_reference = RefOf(ext_ni, em);
  e->instance = ea->instance;
  const uint32_t offset = static_cast<uint32_t>(reinterpret_cast<uint8_t*>(e) - base_ni->attr_list);
  err = StoreListEntry(base_ni, base_m, offset, e->length);
  if (err != 0) {
    ntfs_log_error(fn, vol->mp, "Failed to update on-disk attribute list attribute of mft_no 0x%llx (error %d).%s",
                   MftNo(base_ni), err, kInconsistent);
    NVolSetErrors(vol, "ntfs_attr_edit", __LINE__);
  }
  return err;
}

int ntfs_attr_record_move_for_attr_list_attribute(ntfs_attr_cursor* list_ctx, ntfs_attr_list_entry* al_entry,
                                                  ntfs_attr_cursor* ctx, bool* remap) {
  const char* fn = "ntfs_attr_record_move_for_attr_list_attribute";
  ntfs_inode* base_ni = list_ctx->ni;
  ntfs_volume* vol = base_ni->vol;
  ntfs_inode* ext_ni = nullptr;
  ntfs_mft_record* em = nullptr;
  ntfs_attr_record* ea = nullptr;
  const int err = ntfs_mft_record_alloc(vol, nullptr, nullptr, base_ni, &ext_ni, &em, &ea);
  if (err != 0) {
    ntfs_log_error(fn, vol->mp,
                   "Failed to move attribute to a new mft record because allocation of the new mft record failed "
                   "(error %d).",
                   err);
    return err;
  }
  ntfs_mft_record* m = list_ctx->m;
  ntfs_attr_record* a = list_ctx->a;
  const uint32_t len = a->length;
  if (ntfs_attr_record_make_space(em, ea, len) != 0) panic("%s(): the record does not fit a new record", fn);
  memcpy(ea, a, len);
  ntfs_attr_record_cut(m, a);
  list_ctx->flags |= NTFS_CURSOR_IS_FIRST;
  NInoSet(base_ni, NInoRecordDirty);
  ea->instance = TakeInstance(em);
  al_entry->mft_reference = RefOf(ext_ni, em);
  al_entry->instance = ea->instance;
  NInoSet(ext_ni, NInoRecordDirty);
  ntfs_mft_record_unmap(ext_ni);
  if (ctx != nullptr && ctx->m == m && ctx->ni == base_ni) {
    if (ctx->a == a) {
      // The caller's record went: the cursor names the new record, to be
      // mapped again (it is its first attribute).
      if (ctx->base_ni == nullptr) {
        ctx->base_ni = base_ni;
        ctx->base_m = m;
      }
      ctx->ni = ext_ni;
      ctx->m = nullptr;
      ctx->a = nullptr;
      ctx->al_entry = al_entry;
      *remap = true;
    } else if (ctx->a > a) {
      ctx->a = reinterpret_cast<ntfs_attr_record*>(reinterpret_cast<uint8_t*>(ctx->a) - len);
    }
  }
  return 0;
}

int ntfs_attr_cursor_remap(ntfs_attr_cursor* ctx) {
  ntfs_inode* ni = ctx->ni;
  ntfs_mft_record* m = nullptr;
  int err = ntfs_mft_record_map(ni, &m);
  if (err != 0) {
    ctx->flags |= NTFS_CURSOR_IS_ERROR;
    ctx->error = err;
    ctx->ni = ctx->base_ni;
    ctx->m = ctx->base_m;
    ctx->a = FirstAttr(ctx->m);
    return err;
  }
  ctx->m = m;
  ctx->a = FirstAttr(m);
  return 0;
}

// ---- inserting and deleting an inode's records ---------------------------------------

namespace {

// ctx stands on the only attribute of an extension record of base_ni, which
// is going: the record is freed, ctx moves to the base record, and the list
// goes too when no entry but `skip_entry` lies outside the base record.
// Answers whether the list went; `fallback` ends the warning of a list that
// could not be deleted.
bool FreeLoneExtension(ntfs_inode* base_ni, ntfs_attr_cursor* ctx, const ntfs_attr_list_entry* skip_entry,
                       const char* fn, const char* fallback) {
  ntfs_volume* vol = base_ni->vol;
  ntfs_inode* ext_ni = ctx->ni;
  ntfs_mft_record* em = ctx->m;
  ctx->ni = base_ni;
  ctx->m = ctx->base_m;
  ctx->a = FirstAttr(ctx->m);
  ntfs_extent_mft_record_free(base_ni, ext_ni, em);
  bool needed = true;
  int err = ntfs_attr_list_is_needed(base_ni, skip_entry, &needed);
  if (err != 0) {
    ntfs_log_warning(fn, vol->mp,
                     "Failed to determine if attribute list attribute of mft_no 0x%llx if still needed (error %d).  "
                     "Assuming it is still needed and continuing.",
                     MftNo(base_ni), err);
    return false;
  }
  if (needed) return false;
  ntfs_attr_cursor_rewind(ctx);
  err = ntfs_attr_list_delete(base_ni, ctx);
  if (err == 0) return true;
  ntfs_log_warning(fn, vol->mp, "Failed to delete attribute list attribute of mft_no 0x%llx (error %d).  %s",
                   MftNo(base_ni), err, fallback);
  return false;
}

// Undoes a resident insert that could not complete: the record `a` in the
// record of ctx->ni goes (freeing an extension record that held only it, and
// the list when nothing needs it any more), and the entry at `entry_offset`
// (of entry_len bytes, 0 when none was added) leaves the list.
void UndoInsert(ntfs_inode* ni, ntfs_attr_cursor* ctx, uint32_t entry_offset, uint32_t entry_len) {
  const char* fn = "ntfs_resident_attr_record_insert";
  ntfs_volume* vol = ni->vol;
  ntfs_attr_list_entry* entry =
      entry_len != 0 ? reinterpret_cast<ntfs_attr_list_entry*>(ni->attr_list + entry_offset) : nullptr;
  if (ctx->ni != ni && ntfs_attr_is_only_record(ctx->m, ctx->a)) {
    if (FreeLoneExtension(ni, ctx, entry, fn, "Continuing using alternative error recovery method.")) return;
  } else {
    ntfs_attr_record_cut(ctx->m, ctx->a);
    NInoSet(ctx->ni, NInoRecordDirty);
    if (ctx->ni != ni) {
      ntfs_mft_record_unmap(ctx->ni);
      ctx->ni = ni;
      ctx->m = ctx->base_m;
      ctx->a = FirstAttr(ctx->m);
    }
  }
  if (entry != nullptr) {
    ntfs_attr_list_entries_delete(
        ni, entry, reinterpret_cast<ntfs_attr_list_entry*>(ni->attr_list + entry_offset + entry_len));
    ntfs_attr_cursor_rewind(ctx);
    const int err = ntfs_attr_list_sync_shrink(ni, 0, ctx);
    if (err != 0) {
      ntfs_log_error(fn, vol->mp,
                     "Failed to restore attribute list attribute in base mft_no 0x%llx (error %d).  Leaving "
                     "inconsistent metadata.  Unmount and run chkdsk.",
                     MftNo(ni), err);
      NVolSetErrors(vol, "ntfs_attr_edit", __LINE__);
    }
  }
  NInoSet(ni, NInoRecordDirty);
}

}  // namespace

int ntfs_resident_attr_record_insert(ntfs_inode* ni, ntfs_attr_cursor* ctx, uint32_t type,
                                     const ntfschar* name, uint32_t name_len, const void* value,
                                     uint32_t value_len) {
  const char* fn = "ntfs_resident_attr_record_insert";
  ntfs_volume* vol = ni->vol;
  if (ctx->ni != ni) panic("%s(): the cursor is not on the base inode", fn);
  const uint32_t size = NTFS_ATTR_RESIDENT_HEADER_SIZE + ntfs_align8(2 * name_len) + value_len;
  // A record no MFT record can hold is refused before anything moves (an
  // empty extension record could not take it either).
  if (uint64_t{ntfs_align8(size)} + 8 > uint64_t{ctx->m->bytes_allocated} - ctx->m->attrs_offset) {
    ntfs_log_error(fn, MountOf(ni), "Attribute type 0x%x of %u bytes does not fit in an mft record of mft_no 0x%llx.",
                   type, size, MftNo(ni));
    return Q_ENOSPC;
  }
  int err;
  for (;;) {
    err = ntfs_attr_record_make_space(ctx->m, ctx->a, size);
    if (err != Q_ENOSPC) break;
    if (ntfs_attr_is_only_record(ctx->m, ctx->a)) {
      ntfs_log_error(fn, MountOf(ni), "No space for attribute type 0x%x in mft_no 0x%llx holding a single attribute.",
                     type, MftNo(ni));
      return err;
    }
    if (NIno(ni, NInoAttrList)) {
      // A new extension record takes the attribute.
      ntfs_inode* ext_ni = nullptr;
      ntfs_mft_record* em = nullptr;
      ntfs_attr_record* ea = nullptr;
      err = ntfs_mft_record_alloc(vol, nullptr, nullptr, ni, &ext_ni, &em, &ea);
      if (err != 0) {
        ntfs_log_error(fn, vol->mp,
                       "Failed to add attribute type 0x%x to mft_no 0x%llx because allocating a new extent mft record "
                       "failed (error %d).",
                       type, MftNo(ni), err);
        return err;
      }
      if (ctx->base_ni == nullptr) {
        ctx->base_ni = ni;
        ctx->base_m = ctx->m;
      }
      ctx->ni = ext_ni;
      ctx->m = em;
      ctx->a = ea;
      err = ntfs_attr_record_make_space(em, ea, size);
      if (err != 0) panic("%s(): a new extension record has no room (error %d)", fn, err);
      break;
    }
    // The first extension: the base record gets an attribute list (moving
    // records out to make room for it), and the search runs again.
    err = ntfs_attr_list_add(ni, ctx->m, ctx);
    if (err != 0) {
      ntfs_log_error(fn, vol->mp, "Failed to add attribute list attribute to mft_no 0x%llx (error %d).", MftNo(ni), err);
      return err;
    }
    ntfs_mft_record* base_m = CursorBaseRecord(ctx);
    ntfs_attr_cursor_rewind(ctx);
    err = ntfs_attr_lookup(type, name, name_len, 0, value, value_len, ctx);
    if (err == 0) {
      NVolSetErrors(vol, "ntfs_attr_edit", __LINE__);
      return Q_EIO;
    }
    if (err != Q_ENOENT) {
      ntfs_log_error(fn, vol->mp,
                     "Failed to add attribute type 0x%x to mft_no 0x%llx because looking up the attribute failed "
                     "(error %d).",
                     type, MftNo(ni), err);
      return err;
    }
    if (ctx->ni != ni || ctx->m != base_m) panic("%s(): the look-up left the base record", fn);
  }
  if (err != 0) return err;
  ntfs_attr_record* a = ctx->a;
  a->type = type;
  a->non_resident = 0;
  a->name_length = static_cast<uint8_t>(name_len);
  a->name_offset = NTFS_ATTR_RESIDENT_HEADER_SIZE;
  a->flags = 0;
  a->instance = TakeInstance(ctx->m);
  a->resident.value_length = value_len;
  a->resident.value_offset = static_cast<uint16_t>(NTFS_ATTR_RESIDENT_HEADER_SIZE + ntfs_align8(2 * name_len));
  a->resident.resident_flags = type == AT_FILE_NAME ? RESIDENT_ATTR_IS_INDEXED : 0;
  a->resident.reserved = 0;
  if (name_len != 0) memcpy(reinterpret_cast<uint8_t*>(a) + NTFS_ATTR_RESIDENT_HEADER_SIZE, name, 2 * name_len);
  if (value != nullptr && value_len != 0) memcpy(reinterpret_cast<uint8_t*>(a) + a->resident.value_offset, value, value_len);
  if (ctx->ni != ni) NInoSet(ctx->ni, NInoRecordDirty);
  if (!NIno(ni, NInoAttrList)) return 0;

  // The entry goes where the look-up left the list position, naming the
  // record that now holds the attribute.
  if (ctx->al_entry == nullptr) panic("%s(): no list position in the cursor", fn);
  const uint32_t offset = static_cast<uint32_t>(reinterpret_cast<uint8_t*>(ctx->al_entry) - ni->attr_list);
  err = ntfs_attr_list_entry_insert(ni, offset, type, name, name_len, 0, RefOf(ctx->ni, ctx->m), a->instance);
  if (err != 0) {
    UndoInsert(ni, ctx, offset, 0);
    return err;
  }
  ctx->al_entry = reinterpret_cast<ntfs_attr_list_entry*>(ni->attr_list + offset);
  err = ntfs_attr_list_sync_extend(ni, CursorBaseRecord(ctx), offset, ctx);
  if (err == 0) return 0;
  ntfs_log_error(fn, vol->mp, "Failed to extend attribute list attribute of mft_no 0x%llx (error %d).", MftNo(ni), err);
  if (ctx->flags & NTFS_CURSOR_IS_ERROR) {
    // The cursor lost its record: the record stays where it is, described
    // by the in-memory list only.
    NVolSetErrors(vol, "ntfs_attr_edit", __LINE__);
    return err;
  }
  UndoInsert(ni, ctx, offset, ntfs_attr_list_entry_size(name_len));
  return err;
}

int ntfs_attr_record_delete(ntfs_inode* base_ni, ntfs_attr_cursor* ctx) {
  const char* fn = "ntfs_attr_record_delete";
  ntfs_volume* vol = base_ni->vol;
  if (!NIno(base_ni, NInoAttrList)) {
    ntfs_attr_record_cut(ctx->m, ctx->a);
    NInoSet(base_ni, NInoRecordDirty);
    return 0;
  }
  if (ctx->a->type == AT_ATTRIBUTE_LIST || ctx->al_entry == nullptr) {
    panic("%s(): deleting the attribute list itself, or no list entry", fn);
  }
  ntfs_attr_list_entry* e = ctx->al_entry;
  if (ctx->ni != base_ni && ntfs_attr_is_only_record(ctx->m, ctx->a)) {
    // The extension record held only this attribute: it goes, and the list
    // with it when no other entry lies outside the base record.
    if (FreeLoneExtension(base_ni, ctx, e, fn,
                          "Continuing by trying to delete the attribute list entry of the deleted attribute instead.")) {
      return 0;
    }
  } else {
    ntfs_attr_record_cut(ctx->m, ctx->a);
    NInoSet(ctx->ni, NInoRecordDirty);
  }
  const uint32_t offset = static_cast<uint32_t>(reinterpret_cast<uint8_t*>(e) - base_ni->attr_list);
  ntfs_attr_list_entries_delete(
      base_ni, e, reinterpret_cast<ntfs_attr_list_entry*>(reinterpret_cast<uint8_t*>(e) + e->length));
  ntfs_attr_cursor_rewind(ctx);
  const int err = ntfs_attr_list_sync_shrink(base_ni, offset, ctx);
  if (err != 0) {
    NInoSet(base_ni, NInoRecordDirty);
    ntfs_log_error(fn, vol->mp,
                   "Failed to delete attribute list attribute entry in base mft_no 0x%llx (error %d).  Leaving "
                   "inconsistent metadata.  Unmount and run chkdsk.",
                   MftNo(base_ni), err);
    NVolSetErrors(vol, "ntfs_attr_edit", __LINE__);
  }
  return err;
}
