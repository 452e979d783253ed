// Dangling directory entries: each directory of the check's dangling list
// has its bad $I30 entries removed by the index engine (fsck_idxedit.h).  An
// entry is bad when it names something that is not, or no longer, the file
// it claims; entries whose record is corrupt, or whose file lacks the name,
// stay for the record repairs and the index rebuild.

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
