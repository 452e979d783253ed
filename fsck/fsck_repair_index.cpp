// Directory index entries mended in place by the index engine
// (fsck_idxedit.h).
//
// Dangling entries: each directory of the check's dangling list has its bad
// $I30 entries removed.  An entry is bad when it names something that is
// not, or no longer, the file it claims; entries whose record is corrupt, or
// whose file lacks the name, stay for the record repairs and the index
// rebuild.
//
// Entries that claim a reparse point their file does not have (readers that
// take a file's type from the listing show it as a link) take the record's
// flags where they lie; every other entry and the tree stay as they were.

#include <cstring>
#include <set>

#include "fsck/fsck_check.h"
#include "fsck/fsck_idxedit.h"
#include "fsck/fsck_repair.h"

namespace {

bool dangling_entry(fsck_volume* vol, const fsck_idx_handle* h, const uint8_t* e) {
  static const char* const kRemovable[] = {"beyond $MFT", "record not in use", "not a base record",
                                           "sequence number mismatch", "wrong parent reference in the key"};
  int dangling = 0;
  const char* why = fsck_entry_check(vol, h->dir, e, &dangling);
  if (!why) return false;
  for (const char* r : kRemovable)
    if (strcmp(why, r) == 0) return true;
  return false;
}

}  // namespace

int fsck_repair_dangling(fsck_volume* vol, uint64_t* count) {
  *count = 0;
  return fsck_guard(vol, [&] {
    int rc = 0;
    std::set<uint64_t> done;
    const uint64_t limit = vol->dangling_list.size() + 8;
    for (const fsck_dangling& d : vol->dangling_list) {
      if (!done.insert(d.dir).second) continue;
      if (d.dir >= vol->record_count || vol->records[d.dir].dir_slot < 0) {
        rc = -1;
        continue;
      }
      const fsck_dir& slot = vol->dirs[static_cast<size_t>(vol->records[d.dir].dir_slot)];
      if (slot.root_record < 0) {
        rc = -1;
        continue;
      }
      fsck_idx_handle h;
      h.vol = vol;
      h.record = static_cast<uint64_t>(slot.root_record);
      h.dir = d.dir;
      h.kind = FSCK_IDX_I30;
      h.alloc = slot.alloc_runs.count > 0 ? &slot.alloc_runs : nullptr;
      h.alloc_size = slot.alloc_size;
      h.bad = dangling_entry;
      if (fsck_idx_remove_bad(&h, limit, count) != 0) rc = -1;
    }
    return rc;
  });
}

// ---- entries that claim a reparse point their file does not have ----------------------

namespace {

bool claims_absent_reparse(fsck_volume* vol, const fsck_idx_handle* h, const uint8_t* e) {
  int dangling = 0;
  return !fsck_entry_check(vol, h->dir, e, &dangling) && fsck_entry_claims_absent_reparse(vol, e);
}

// The key takes the file attributes and the field after them (a reparse tag,
// or the extended attributes' size) from the record's own copy of the name,
// without the reparse flag.
bool take_record_flags(fsck_volume* vol, const fsck_idx_handle* h, uint8_t* e) {
  uint8_t* key = e + sizeof(ntfs_index_entry);
  const fsck_record& r = vol->records[ntfs_mref_record(fsck_ie_ref(e))];
  for (int32_t i = 0; i < r.name_count; i++) {
    const fsck_name& s = vol->names[static_cast<size_t>(r.first_name + i)];
    if (ntfs_mref_record(s.parent_ref) != h->dir || s.name_space != fsck_fn_name_space(key) ||
        s.name_length != fsck_fn_name_len(key))
      continue;
    bool same = true;
    for (unsigned c = 0; c < s.name_length && same; c++)
      same = ntfs_get_le16(fsck_fn_name(key) + 2 * c) == vol->name_pool[s.chars + c];
    if (!same) continue;
    const uint32_t flags = FSCK_GET(ntfs_file_name_attr, file_attributes, s.value);
    const bool tag = flags & FILE_ATTR_REPARSE_POINT;
    FSCK_PUT(ntfs_file_name_attr, file_attributes, key, flags & ~static_cast<uint32_t>(FILE_ATTR_REPARSE_POINT));
    FSCK_PUT(ntfs_file_name_attr, reparse_tag, key, tag ? 0u : FSCK_GET(ntfs_file_name_attr, reparse_tag, s.value));
    return true;
  }
  return false;
}

}  // namespace

int fsck_repair_reparse_claims(fsck_volume* vol, uint64_t* count) {
  *count = 0;
  return fsck_guard(vol, [&] {
    int rc = 0;
    for (uint64_t dir : vol->reparse_claim_list) {
      const fsck_dir* slot = dir < vol->record_count && vol->records[dir].dir_slot >= 0
                                 ? &vol->dirs[static_cast<size_t>(vol->records[dir].dir_slot)]
                                 : nullptr;
      fsck_idx_handle h;
      h.vol = vol;
      h.dir = dir;
      h.kind = FSCK_IDX_I30;
      h.bad = claims_absent_reparse;
      h.mend = take_record_flags;
      if (slot && slot->root_record >= 0) {
        h.record = static_cast<uint64_t>(slot->root_record);
        h.alloc = slot->alloc_runs.count > 0 ? &slot->alloc_runs : nullptr;
        h.alloc_size = slot->alloc_size;
      }
      uint64_t mended = 0;
      if (slot && slot->root_record >= 0 && fsck_idx_mend_bad(&h, vol->record_count, &mended) == 0) {
        *count += mended;
        continue;
      }
      // Left to the index rebuild, which the next check asks for.
      fsck_out_printf("Directory 0x%llx: its entries cannot be mended in place; the index will be rebuilt.\n",
                      static_cast<unsigned long long>(dir));
      vol->reparse_claim_unmended.push_back(dir);
      rc = -1;
    }
    return rc;
  });
}
