// Record and attribute repairs: each pass takes one list or count of the
// check and mends the records on it, one record image at a time.  A record
// that no longer reads, fails the pass's own test or holds nothing to mend is
// passed over silently; a failed write makes the pass answer -1 and the pass
// goes on with the next record.

#include <cstring>
#include <new>
#include <vector>

#include "fsck/fsck_check.h"
#include "fsck/fsck_recedit.h"
#include "fsck/fsck_repair.h"

namespace {

using ull = unsigned long long;

// What a pass decided about one record image.
enum class verdict {
  leave,  // nothing to mend: not written
  write,  // mended in the image: written and counted
  fail,   // the edit was refused: not written, the pass answers -1
};

// The records a pass looks at: those of one of the check's lists, or
// (kEveryRecord) every record of the check's table, in record order.
const std::vector<uint64_t>* const kEveryRecord = nullptr;

// The routine every pass shares: each record number of `records` that `pick`
// takes is read (and must pass fsck_rec_sane when `sane`), `decide` looks at
// the image and may change it, and a changed image is written and counted.  A
// record that does not read is passed over; a refused edit or a failed write
// makes the pass answer -1 and it goes on with the next record.  Memory that
// runs out ends the pass through fsck_guard.
template <typename Pick, typename Decide>
int repair_each(fsck_volume* vol, uint64_t* count, const std::vector<uint64_t>* records, Pick&& pick, bool sane,
                Decide&& decide) {
  *count = 0;
  int rc = 0;
  return fsck_guard(vol, [&] {
    std::vector<uint8_t> image(vol->record_size);
    uint8_t* r = image.data();
    const uint64_t total = records != nullptr ? records->size() : vol->record_count;
    for (uint64_t i = 0; i < total; i++) {
      const uint64_t n = records != nullptr ? (*records)[i] : i;
      if (!pick(n)) continue;
      if (fsck_mft_read_record(vol, n, r, 0) != 0 || (sane && !fsck_rec_sane(r, image.size()))) continue;
      verdict v = decide(n, r, image.size());
      if (v == verdict::leave) continue;
      if (v == verdict::fail || fsck_mft_write_record(vol, n, r) != 0) {
        rc = -1;
        continue;
      }
      (*count)++;
    }
    return rc;
  });
}

bool any(uint64_t) { return true; }

// A table entry whose state bits, within `mask`, are `want`.
bool table_state(const fsck_volume* vol, uint64_t n, uint32_t mask, uint32_t want) {
  return (vol->records[n].flags & mask) == want;
}

uint16_t next_sequence(uint16_t s) { return s == 0xFFFF || s == 0 ? 1 : static_cast<uint16_t>(s + 1); }

// Frees a record in its image: in-use flag off, sequence number raised.
void free_in_image(uint8_t* rec) {
  FSCK_PUT(ntfs_mft_record, flags, rec, static_cast<uint16_t>(fsck_rec_flags(rec) & ~MFT_RECORD_IN_USE));
  FSCK_PUT(ntfs_mft_record, sequence_number, rec, next_sequence(fsck_rec_sequence(rec)));
}

uint8_t* mut(const uint8_t* p) { return const_cast<uint8_t*>(p); }

bool is_system(uint64_t n) { return n <= 23; }

}  // namespace

int fsck_repair_used(fsck_volume* vol, uint64_t* count) {
  return repair_each(vol, count, &vol->used_fix_list, any, false, [](uint64_t n, uint8_t* r, size_t size) {
    uint32_t end = fsck_rec_used_end(r, size);
    if (end == 0) return verdict::leave;
    bool changed = false;
    if (fsck_rec_bytes_in_use(r) != end) {
      FSCK_PUT(ntfs_mft_record, bytes_in_use, r, end);
      changed = true;
    }
    if (fsck_rec_usa_ofs(r) >= sizeof(ntfs_mft_record) &&
        FSCK_GET(ntfs_mft_record, mft_record_number, r) != static_cast<uint32_t>(n)) {
      FSCK_PUT(ntfs_mft_record, mft_record_number, r, static_cast<uint32_t>(n));
      changed = true;
    }
    return changed && fsck_rec_sane(r, size) ? verdict::write : verdict::leave;
  });
}

int fsck_repair_bad_attrs(fsck_volume* vol, uint64_t* count) {
  return repair_each(vol, count, &vol->removable_list, any, true, [](uint64_t n, uint8_t* r, size_t size) {
    uint8_t* bad = mut(fsck_attr_bad_removable(r, size));
    if (!bad) return verdict::leave;
    uint32_t type = fsck_attr_type(bad);
    fsck_out_printf("Record 0x%llx: removed corrupt attribute 0x%x.\n", static_cast<ull>(n), type);
    if (type == AT_FILE_NAME && fsck_rec_link_count(r) > 0)
      FSCK_PUT(ntfs_mft_record, link_count, r, static_cast<uint16_t>(fsck_rec_link_count(r) - 1));
    return fsck_rec_attr_remove(r, size, bad) == 0 ? verdict::write : verdict::fail;
  });
}

int fsck_repair_cross_links(fsck_volume* vol, uint64_t* count) {
  auto file = [](uint64_t n) { return !is_system(n); };
  return repair_each(vol, count, &vol->crosslink_list, file, true, [](uint64_t n, uint8_t* r, size_t size) {
    if (fsck_rec_base_ref(r) != 0 || !(fsck_rec_flags(r) & MFT_RECORD_IN_USE)) return verdict::leave;
    uint8_t* data = nullptr;
    bool has_list = false;
    for (const uint8_t* a = fsck_attr_next(r, size, nullptr); a; a = fsck_attr_next(r, size, a)) {
      if (fsck_attr_type(a) == AT_ATTRIBUTE_LIST) has_list = true;
      if (fsck_attr_type(a) == AT_DATA && fsck_attr_nonres(a) && fsck_attr_name_len(a) == 0) data = mut(a);
    }
    if (!data || has_list || fsck_attr_flags(data) != 0) return verdict::leave;
    // An empty resident $DATA in its place, with its instance.
    uint16_t instance = fsck_attr_instance(data);
    if (fsck_rec_attr_set_len(r, size, data, NTFS_ATTR_RESIDENT_HEADER_SIZE) != 0) return verdict::fail;
    memset(data + 8, 0, NTFS_ATTR_RESIDENT_HEADER_SIZE - 8);
    FSCK_PUT(ntfs_attr_record, name_offset, data, static_cast<uint16_t>(NTFS_ATTR_RESIDENT_HEADER_SIZE));
    FSCK_PUT(ntfs_attr_record, instance, data, instance);
    FSCK_PUT(ntfs_attr_record, resident.value_offset, data, static_cast<uint16_t>(NTFS_ATTR_RESIDENT_HEADER_SIZE));
    fsck_out_printf(
        "Record 0x%llx: its data shared clusters with another file; the data attribute was replaced "
        "by an empty one (as chkdsk).\n",
        static_cast<ull>(n));
    return verdict::write;
  });
}

int fsck_repair_bad_records(fsck_volume* vol, uint64_t* count) {
  // Corrupt records named from $Extend are left to the $Extend checks.
  auto deletable = [vol](uint64_t n) {
    if (is_system(n)) return false;
    for (uint64_t x : vol->extend_corrupt_list) {
      if (x == n) return false;
    }
    return true;
  };
  return repair_each(vol, count, &vol->deletable_list, deletable, false, [](uint64_t n, uint8_t* r, size_t) {
    if (fsck_rec_base_ref(r) != 0 || !(fsck_rec_flags(r) & MFT_RECORD_IN_USE)) return verdict::leave;
    free_in_image(r);
    fsck_out_printf("Record 0x%llx: deleted the corrupt record.\n", static_cast<ull>(n));
    return verdict::write;
  });
}

int fsck_repair_value_offsets(fsck_volume* vol, uint64_t* count) {
  return repair_each(vol, count, &vol->empty_value_list, any, true, [](uint64_t, uint8_t* r, size_t size) {
    bool changed = false;
    for (const uint8_t* a = fsck_attr_next(r, size, nullptr); a; a = fsck_attr_next(r, size, a)) {
      if (fsck_attr_nonres(a) || fsck_attr_value_len(a) != 0) continue;
      uint32_t end = fsck_attr_header_end(a);
      if (fsck_attr_value_ofs(a) >= end) continue;
      uint32_t at = (end + 7) & ~7u;
      if (at > fsck_attr_len(a)) continue;
      FSCK_PUT(ntfs_attr_record, resident.value_offset, mut(a), static_cast<uint16_t>(at));
      changed = true;
    }
    return changed ? verdict::write : verdict::leave;
  });
}

int fsck_repair_instances(fsck_volume* vol, uint64_t* count) {
  auto in_use = [vol](uint64_t n) {
    return table_state(vol, n, FSCK_REC_SOUND | FSCK_REC_IN_USE, FSCK_REC_SOUND | FSCK_REC_IN_USE);
  };
  return repair_each(vol, count, kEveryRecord, in_use, true, [](uint64_t, uint8_t* r, size_t rs) {
    if (!fsck_attr_next(r, rs, nullptr)) return verdict::leave;
    uint32_t highest = 0;
    bool listed = fsck_rec_base_ref(r) != 0;  // an extension: its instances are in a list
    for (const uint8_t* a = fsck_attr_next(r, rs, nullptr); a; a = fsck_attr_next(r, rs, a)) {
      if (fsck_attr_instance(a) > highest) highest = fsck_attr_instance(a);
      if (fsck_attr_type(a) == AT_ATTRIBUTE_LIST) listed = true;
    }
    bool changed = false;
    uint32_t next = fsck_rec_next_instance(r);
    if (highest >= next) {
      next = highest + 1;
      changed = true;
    }
    // Two attributes with one instance: the later one takes a new number,
    // unless an attribute list names the instances (it would then point
    // at the wrong attribute).
    if (!listed) {
      for (const uint8_t* a = fsck_attr_next(r, rs, nullptr); a; a = fsck_attr_next(r, rs, a)) {
        for (const uint8_t* b = fsck_attr_next(r, rs, a); b; b = fsck_attr_next(r, rs, b)) {
          if (fsck_attr_instance(b) != fsck_attr_instance(a) || next > 0xFFFF) continue;
          FSCK_PUT(ntfs_attr_record, instance, mut(b), static_cast<uint16_t>(next++));
          changed = true;
        }
      }
    }
    if (!changed || next > 0xFFFF) return verdict::leave;
    FSCK_PUT(ntfs_mft_record, next_attr_instance, r, static_cast<uint16_t>(next));
    return verdict::write;
  });
}

int fsck_repair_orphan_exts(fsck_volume* vol, uint64_t* count) {
  auto orphan = [vol](uint64_t n) {
    if (!table_state(vol, n, FSCK_REC_SOUND | FSCK_REC_IN_USE | FSCK_REC_EXTENSION | FSCK_REC_CORRUPT,
                     FSCK_REC_SOUND | FSCK_REC_IN_USE | FSCK_REC_EXTENSION))
      return false;
    const fsck_record& x = vol->records[n];
    uint64_t b = ntfs_mref_record(x.base_ref);
    if (b >= vol->record_count) return true;
    const fsck_record& base = vol->records[b];
    if (base.flags & FSCK_REC_CORRUPT) return false;
    bool good = table_state(vol, b, FSCK_REC_SOUND | FSCK_REC_IN_USE | FSCK_REC_EXTENSION,
                            FSCK_REC_SOUND | FSCK_REC_IN_USE) &&
                (ntfs_mref_seq(x.base_ref) == 0 || ntfs_mref_seq(x.base_ref) == base.sequence);
    if (!good) return true;
    for (uint64_t u : vol->unlisted_ext_list) {
      if (u == n) return true;
    }
    return false;
  };
  return repair_each(vol, count, kEveryRecord, orphan, true, [](uint64_t, uint8_t* r, size_t) {
    free_in_image(r);
    return verdict::write;
  });
}

int fsck_repair_mftmirr(fsck_volume* vol) {
  if (fsck_mftmirr_sync(vol) != 0) return -1;
  fsck_out_printf("** Copied $MFT records 0-%d to $MFTMirr.\n", vol->mirror_records - 1);
  return 0;
}
