// Attribute search: the search context, finding an attribute in one MFT
// record, and finding it through the base inode's attribute list across
// extent records.
//
// Order of attribute records in a record (and of attribute-list entries):
// by type, then unnamed before named, then by name collated through the
// upcase table (exactly on ties), then by value.  A search stops at the first
// record that sorts after what it looks for, which is where an insertion
// would go.

#include "ntfs/driver/ntfs_attr.h"

#include <algorithm>
#include <cstring>

#include "kvfs/kpi/kern_misc.h"
#include "kvfs/kshim_fatal.h"
#include "ntfs/core/ntfs_log.h"
#include "ntfs/driver/ntfs_inode.h"
#include "ntfs/driver/ntfs_mft.h"
#include "ntfs/driver/ntfs_volume.h"
#include "ntfs/layout/ntfs_collate.h"
#include "platform/errno/qerrno.h"

const ntfschar AT_UNNAMED[1] = {0};

namespace {

constexpr char kChkdsk[] = " Unmount and run chkdsk.";

ntfs_attr_record* FirstAttr(ntfs_mft_record* m) {
  return reinterpret_cast<ntfs_attr_record*>(reinterpret_cast<uint8_t*>(m) + m->attrs_offset);
}

mount_t MountOf(const ntfs_inode* ni) { return ni->vol != nullptr ? ni->vol->mp : nullptr; }

// Where the attributes of `m` may lie: bytes in use and the bound of the
// record (the smaller of bytes allocated and the volume's record size).
struct RecordBounds {
  uint32_t in_use;
  uint32_t end;
};

RecordBounds BoundsOf(const ntfs_volume* vol, const ntfs_mft_record* m) {
  const uint32_t end = std::min<uint32_t>(m->bytes_allocated, vol->mft_record_size);
  return {std::min(m->bytes_in_use, end), end};
}

// Rules 1 to 3 of an attribute record at `offset`: its type and length lie
// in the record, and a non-end record of non-zero length ends inside it.
bool HeaderFits(const ntfs_mft_record* m, const RecordBounds& b, uint32_t offset) {
  if (uint64_t{offset} + 8 > b.end || uint64_t{offset} + 8 > b.in_use) return false;
  const auto* a = reinterpret_cast<const ntfs_attr_record*>(reinterpret_cast<const uint8_t*>(m) + offset);
  if (a->type == AT_TERMINATOR) return true;
  return a->length != 0 && uint64_t{offset} + a->length <= b.end && uint64_t{offset} + a->length <= b.in_use;
}

// The full check of a record that is not the end marker (rules 2, 4, 5 and
// the form's header).
bool RecordSound(const ntfs_mft_record* m, const RecordBounds& b, uint32_t offset) {
  return ntfs_attr_record_check(reinterpret_cast<const uint8_t*>(m), b.end, b.in_use, b.end, offset) == 0;
}

uint32_t OffsetIn(const ntfs_mft_record* m, const ntfs_attr_record* a) {
  return static_cast<uint32_t>(reinterpret_cast<const uint8_t*>(a) - reinterpret_cast<const uint8_t*>(m));
}

const ntfschar* RecordName(const ntfs_attr_record* a) {
  return reinterpret_cast<const ntfschar*>(ntfs_attr_name(a));
}

// Name comparison in the sort order: -1 when the sought name sorts before
// the record's, 1 after, 0 equal (under the volume's case rule; on ties of
// the case-insensitive order the exact order decides).
int CompareNames(const ntfs_volume* vol, const ntfschar* name, uint32_t name_len,
                 const ntfschar* rname, uint32_t rname_len) {
  const bool cs = NVolCaseSensitive(vol);
  if (ntfs_names_equal(name, name_len, rname, rname_len, cs, vol->upcase, vol->upcase_len)) return 0;
  int rc = ntfs_name_collate(name, name_len, rname, rname_len, 1, false, vol->upcase, vol->upcase_len);
  if (rc != 0) return rc;
  rc = ntfs_name_collate(name, name_len, rname, rname_len, 1, true, vol->upcase, vol->upcase_len);
  return rc == 0 ? 1 : rc;  // exactly equal yet not "equal": cannot happen; keep searching
}

void Corrupt(ntfs_inode* ni, int site) {
  ntfs_log_error("ntfs_attr_find_in_mft_record", MountOf(ni), "Inode is corrupt.  Run chkdsk.");
  NVolSetErrors(ni->vol, "ntfs_attr", site);
}

// Whether the resident value of `a` equals `value`: -1 the sought value
// sorts before, 1 after, 0 equal.  A non-resident record never equals.
int CompareValue(const ntfs_attr_record* a, const void* value, uint32_t value_len) {
  if (a->non_resident) return 1;
  const uint32_t vlen = a->resident.value_length;
  const int rc = memcmp(value, ntfs_attr_value(a), std::min(value_len, vlen));
  if (rc != 0) return rc < 0 ? -1 : 1;
  if (value_len == vlen) return 0;
  return value_len < vlen ? -1 : 1;
}

}  // namespace

// ---- the search context ---------------------------------------------------------------

void ntfs_attr_cursor_init(ntfs_attr_cursor* ctx, ntfs_inode* ni, ntfs_mft_record* m) {
  *ctx = ntfs_attr_cursor{};
  ctx->m = m;
  ctx->a = FirstAttr(m);
  ctx->flags = NTFS_CURSOR_IS_FIRST;
  ctx->ni = ni;
}

ntfs_attr_cursor* ntfs_attr_cursor_open(ntfs_inode* ni, ntfs_mft_record* m) {
  auto* ctx = static_cast<ntfs_attr_cursor*>(kshim_alloc(sizeof(ntfs_attr_cursor)));
  if (ctx != nullptr) ntfs_attr_cursor_init(ctx, ni, m);
  return ctx;
}

void ntfs_attr_cursor_rewind(ntfs_attr_cursor* ctx) {
  if (ctx->base_ni != nullptr) {
    if (ctx->ni != ctx->base_ni) ntfs_mft_record_unmap(ctx->ni);
    ctx->m = ctx->base_m;
    ctx->a = FirstAttr(ctx->m);
    ctx->ni = ctx->base_ni;
    ctx->error = 0;
    ctx->al_entry = nullptr;
    ctx->base_ni = nullptr;
    ctx->base_m = nullptr;
    ctx->base_a = nullptr;
    ctx->flags = static_cast<uint8_t>(NTFS_CURSOR_IS_FIRST | (ctx->flags & NTFS_CURSOR_MFT_LOCKED));
    return;
  }
  ctx->a = FirstAttr(ctx->m);
  ctx->al_entry = nullptr;
  ctx->flags = static_cast<uint8_t>((ctx->flags | NTFS_CURSOR_IS_FIRST) & ~NTFS_CURSOR_IS_ITERATION);
}

void ntfs_attr_cursor_release(ntfs_attr_cursor* ctx) {
  if (ctx->base_ni != nullptr && ctx->base_ni != ctx->ni) {
    ntfs_mft_record_unmap(ctx->ni);
    ctx->ni = ctx->base_ni;
    ctx->m = ctx->base_m;
  }
}

void ntfs_attr_cursor_close(ntfs_attr_cursor* ctx) {
  if (ctx == nullptr) return;
  ntfs_attr_cursor_release(ctx);
  kshim_free(ctx);
}

// ---- finding in one record ---------------------------------------------------------

int ntfs_attr_find_in_mft_record(uint32_t type, const ntfschar* name, uint32_t name_len,
                                 const void* value, uint32_t value_len, ntfs_attr_cursor* ctx) {
  ntfs_inode* ni = ctx->ni;
  const ntfs_volume* vol = ni->vol;
  ntfs_mft_record* m = ctx->m;
  const RecordBounds b = BoundsOf(vol, m);
  const bool iterating = (ctx->flags & NTFS_CURSOR_IS_ITERATION) != 0;
  uint64_t offset = OffsetIn(m, ctx->a);
  if (ctx->flags & NTFS_CURSOR_IS_FIRST) {
    ctx->flags &= static_cast<uint8_t>(~NTFS_CURSOR_IS_FIRST);
  } else {
    offset += ctx->a->length;
  }
  for (;; offset += ctx->a->length) {
    if (offset < m->attrs_offset || offset > b.end || !HeaderFits(m, b, static_cast<uint32_t>(offset))) {
      Corrupt(ni, __LINE__);
      return Q_EIO;
    }
    ntfs_attr_record* a = reinterpret_cast<ntfs_attr_record*>(reinterpret_cast<uint8_t*>(m) + offset);
    ctx->a = a;
    if (a->type == AT_TERMINATOR) return Q_ENOENT;
    if ((!iterating || type != AT_ANY) && a->type > type) return Q_ENOENT;
    if (!RecordSound(m, b, static_cast<uint32_t>(offset))) {
      Corrupt(ni, __LINE__);
      return Q_EIO;
    }
    if (iterating) {
      if (type == AT_ANY || type == a->type) return 0;
      continue;
    }
    if (a->type != type) continue;
    if (name == AT_NO_NAME) {
      if (a->name_length != 0) return Q_ENOENT;
    } else if (name != nullptr) {
      const int rc = CompareNames(vol, name, name_len, RecordName(a), a->name_length);
      if (rc < 0) return Q_ENOENT;
      if (rc > 0) continue;
    }
    if (value == nullptr) return 0;
    const int rc = CompareValue(a, value, value_len);
    if (rc < 0) return Q_ENOENT;
    if (rc == 0) return 0;
  }
}

// ---- finding through the attribute list --------------------------------------------------

namespace {

// The attribute list entry at `offset` of the base's list, checked: null
// when it does not fit.  `hdr` gets a copy of its fixed part.
const ntfs_attr_list_entry* ListEntry(const ntfs_inode* base, size_t offset, ntfs_attr_list_entry* hdr) {
  if (ntfs_attr_list_entry_check(base->attr_list, base->attr_list_size, offset) != 0) return nullptr;
  memcpy(hdr, base->attr_list + offset, sizeof *hdr);
  return reinterpret_cast<const ntfs_attr_list_entry*>(base->attr_list + offset);
}

const ntfschar* EntryName(const ntfs_attr_list_entry* e, const ntfs_attr_list_entry& hdr) {
  return reinterpret_cast<const ntfschar*>(reinterpret_cast<const uint8_t*>(e) + hdr.name_offset);
}

// Back on the base record at the remembered attribute.
void BackToBase(ntfs_attr_cursor* ctx) {
  if (ctx->ni != ctx->base_ni) ntfs_mft_record_unmap(ctx->ni);
  ctx->ni = ctx->base_ni;
  ctx->m = ctx->base_m;
  ctx->a = ctx->base_a != nullptr ? ctx->base_a : FirstAttr(ctx->base_m);
}

int ListCorrupt(ntfs_attr_cursor* ctx, int err, int site) {
  ntfs_inode* base = ctx->base_ni;
  ntfs_log_error("ntfs_attr_find_in_attribute_list", MountOf(base),
                 "Base inode 0x%llx contains corrupt attribute list attribute.%s",
                 static_cast<unsigned long long>(base->mft_no), kChkdsk);
  BackToBase(ctx);
  if (err != Q_ENOMEM) NVolSetErrors(base->vol, "ntfs_attr_list", site);
  return err;
}

int FindInAttributeList(uint32_t type, const ntfschar* name, uint32_t name_len, VCN lowest_vcn,
                        const void* value, uint32_t value_len, ntfs_attr_cursor* ctx) {
  if (ctx->flags & NTFS_CURSOR_IS_ITERATION) {
    panic("%s(): Called for an iterating search.\n", "ntfs_attr_find_in_attribute_list");
  }
  if (ctx->base_ni == nullptr) {
    ctx->base_ni = ctx->ni;
    ctx->base_m = ctx->m;
  }
  ntfs_inode* base = ctx->base_ni;
  ntfs_volume* vol = base->vol;
  if (ctx->ni == base) ctx->base_a = ctx->a;
  if (type == AT_TERMINATOR) {
    const uint8_t locked = ctx->flags & NTFS_CURSOR_MFT_LOCKED;
    ntfs_attr_cursor_rewind(ctx);
    ctx->flags |= locked;
    return ntfs_attr_find_in_mft_record(type, name, name_len, value, value_len, ctx);
  }
  const bool cs = NVolCaseSensitive(vol);
  const uint8_t* list = base->attr_list;
  size_t offset;
  if (ctx->al_entry == nullptr) {
    // A fresh walk starts at the first entry; once it stands on an entry,
    // the next call goes on after it.
    offset = 0;
    ctx->flags &= static_cast<uint8_t>(~NTFS_CURSOR_IS_FIRST);
  } else {
    offset = static_cast<size_t>(reinterpret_cast<const uint8_t*>(ctx->al_entry) - list);
    if (ctx->flags & NTFS_CURSOR_IS_FIRST) {
      ctx->flags &= static_cast<uint8_t>(~NTFS_CURSOR_IS_FIRST);
    } else {
      ntfs_attr_list_entry hdr;
      if (ListEntry(base, offset, &hdr) == nullptr) return ListCorrupt(ctx, Q_EIO, __LINE__);
      offset += hdr.length;
    }
  }
  for (;;) {
    if (offset >= base->attr_list_size) break;  // the list is exhausted
    ntfs_attr_list_entry hdr;
    const ntfs_attr_list_entry* e = ListEntry(base, offset, &hdr);
    if (e == nullptr) return ListCorrupt(ctx, Q_EIO, __LINE__);
    ctx->al_entry = const_cast<ntfs_attr_list_entry*>(e);
    const size_t next = offset + hdr.length;
    if (hdr.type < type) {
      offset = next;
      continue;
    }
    if (hdr.type > type) break;
    if (name == AT_NO_NAME) {
      if (hdr.name_length != 0) break;
    } else if (name != nullptr) {
      const int rc = CompareNames(vol, name, name_len, EntryName(e, hdr), hdr.name_length);
      if (rc < 0) break;
      if (rc > 0) {
        offset = next;
        continue;
      }
    }
    // The VCN lies in a later extent when the next entry of the same
    // attribute starts at or before it.
    if (lowest_vcn != 0 && next < base->attr_list_size) {
      ntfs_attr_list_entry nhdr;
      const ntfs_attr_list_entry* n = ListEntry(base, next, &nhdr);
      if (n != nullptr && nhdr.type == type && nhdr.name_length == hdr.name_length &&
          ntfs_names_equal(EntryName(n, nhdr), nhdr.name_length, EntryName(e, hdr), hdr.name_length,
                           cs, vol->upcase, vol->upcase_len) &&
          nhdr.lowest_vcn <= lowest_vcn) {
        offset = next;
        continue;
      }
    }
    // The record holding the attribute.
    const uint64_t rec_no = ntfs_mref_record(hdr.mft_reference);
    if (rec_no != ctx->ni->mft_no) {
      if (ctx->ni != base) ntfs_mft_record_unmap(ctx->ni);
      ctx->ni = base;
      ctx->m = ctx->base_m;
      if (rec_no != base->mft_no) {
        ntfs_inode* ext = nullptr;
        ntfs_mft_record* em = nullptr;
        int err = ntfs_extent_mft_record_map_ext(base, hdr.mft_reference, &ext, &em,
                                                 (ctx->flags & NTFS_CURSOR_MFT_LOCKED) != 0);
        if (err != 0) {
          ntfs_log_error("ntfs_attr_find_in_attribute_list", MountOf(base),
                         "Failed to map extent mft record 0x%llx of base inode 0x%llx.%s",
                         static_cast<unsigned long long>(rec_no),
                         static_cast<unsigned long long>(base->mft_no), kChkdsk);
          if (err == Q_ENOENT) err = Q_EIO;
          return ListCorrupt(ctx, err, __LINE__);
        }
        ctx->ni = ext;
        ctx->m = em;
      }
    } else if (ntfs_mref_seq(hdr.mft_reference) != 0 &&
               ntfs_mref_seq(hdr.mft_reference) != ctx->ni->seq_no) {
      ntfs_log_error("ntfs_attr_find_in_attribute_list", MountOf(base),
                     "Found stale mft reference in attribute list of base inode 0x%llx.%s",
                     static_cast<unsigned long long>(base->mft_no), kChkdsk);
      return ListCorrupt(ctx, Q_EIO, __LINE__);
    }
    // The record with the entry's instance.
    ntfs_mft_record* m = ctx->m;
    const RecordBounds b = BoundsOf(vol, m);
    bool found = false;
    for (uint32_t off = m->attrs_offset;;) {
      if (!HeaderFits(m, b, off)) return ListCorrupt(ctx, Q_EIO, __LINE__);
      auto* a = reinterpret_cast<ntfs_attr_record*>(reinterpret_cast<uint8_t*>(m) + off);
      if (a->type == AT_TERMINATOR) break;
      if (!RecordSound(m, b, off)) return ListCorrupt(ctx, Q_EIO, __LINE__);
      if (a->instance == hdr.instance) {
        if (a->type != hdr.type || a->name_length != hdr.name_length ||
            !ntfs_names_equal(RecordName(a), a->name_length, EntryName(e, hdr), hdr.name_length, cs,
                              vol->upcase, vol->upcase_len)) {
          return ListCorrupt(ctx, Q_EIO, __LINE__);
        }
        ctx->a = a;
        found = true;
        break;
      }
      off += a->length;
    }
    if (found) {
      if (value == nullptr) return 0;
      if (!ctx->a->non_resident && ctx->a->resident.value_length == value_len &&
          memcmp(ntfs_attr_value(ctx->a), value, value_len) == 0) {
        return 0;
      }
    }
    offset = next;
  }
  // Not found: leave the cursor at the insertion point in the base record
  // (passing over matches there) and the list position where an entry would
  // go.
  if (ctx->ni != base) ntfs_mft_record_unmap(ctx->ni);
  ctx->ni = base;
  ctx->m = ctx->base_m;
  ctx->a = FirstAttr(ctx->m);
  ctx->flags |= NTFS_CURSOR_IS_FIRST;
  if (offset >= base->attr_list_size) {
    ctx->al_entry = reinterpret_cast<ntfs_attr_list_entry*>(const_cast<uint8_t*>(list) + base->attr_list_size);
  }
  int rc;
  do {
    rc = ntfs_attr_find_in_mft_record(type, name, name_len, value, value_len, ctx);
  } while (rc == 0);
  ctx->base_a = ctx->a;
  return rc;
}

}  // namespace

int ntfs_attr_lookup(uint32_t type, const ntfschar* name, uint32_t name_len, VCN lowest_vcn,
                     const void* value, uint32_t value_len, ntfs_attr_cursor* ctx) {
  ntfs_inode* base = ctx->base_ni != nullptr ? ctx->base_ni : ctx->ni;
  if (base == nullptr) panic("%s(): !base_ni\n", "ntfs_attr_lookup");
  if (type == AT_ATTRIBUTE_LIST || !NIno(base, NInoAttrList) || base->attr_list == nullptr) {
    return ntfs_attr_find_in_mft_record(type, name, name_len, value, value_len, ctx);
  }
  return FindInAttributeList(type, name, name_len, lowest_vcn, value, value_len, ctx);
}
