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

// One record image with its fixups removed.
struct image {
  explicit image(fsck_volume* v) : vol(v), bytes(v->record_size) {}
  uint8_t* rec() { return bytes.data(); }
  size_t size() const { return bytes.size(); }
  bool read(uint64_t n) { return fsck_mft_read_record(vol, n, bytes.data(), 0) == 0; }
  bool read_sane(uint64_t n) { return read(n) && fsck_rec_sane(bytes.data(), bytes.size()); }
  bool write(uint64_t n) { return fsck_mft_write_record(vol, n, bytes.data()) == 0; }
  fsck_volume* vol;
  std::vector<uint8_t> bytes;
};

uint16_t next_sequence(uint16_t s) { return s == 0xFFFF || s == 0 ? 1 : static_cast<uint16_t>(s + 1); }

// Frees a record in its image: in-use flag off, sequence number raised.
void free_in_image(uint8_t* rec) {
  FSCK_PUT(ntfs_mft_record, flags, rec, static_cast<uint16_t>(fsck_rec_flags(rec) & ~MFT_RECORD_IN_USE));
  FSCK_PUT(ntfs_mft_record, sequence_number, rec, next_sequence(fsck_rec_sequence(rec)));
}

uint8_t* mut(const uint8_t* p) { return const_cast<uint8_t*>(p); }

}  // namespace

int fsck_repair_used(fsck_volume* vol, uint64_t* count) {
  *count = 0;
  int rc = 0;
  return fsck_guard(vol, [&] {
    image im(vol);
    for (uint64_t n : vol->used_fix_list) {
      if (!im.read(n)) continue;
      uint8_t* r = im.rec();
      uint32_t end = fsck_rec_used_end(r, im.size());
      if (end == 0) continue;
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
      if (!changed || !fsck_rec_sane(r, im.size())) continue;
      if (!im.write(n)) {
        rc = -1;
        continue;
      }
      (*count)++;
    }
    return rc;
  });
}

int fsck_repair_bad_attrs(fsck_volume* vol, uint64_t* count) {
  *count = 0;
  int rc = 0;
  return fsck_guard(vol, [&] {
    image im(vol);
    for (uint64_t n : vol->removable_list) {
      if (!im.read_sane(n)) continue;
      uint8_t* r = im.rec();
      uint8_t* bad = mut(fsck_attr_bad_removable(r, im.size()));
      if (!bad) continue;
      uint32_t type = fsck_attr_type(bad);
      fsck_out_printf("Record 0x%llx: removed corrupt attribute 0x%x.\n", static_cast<ull>(n), type);
      if (type == AT_FILE_NAME && fsck_rec_link_count(r) > 0)
        FSCK_PUT(ntfs_mft_record, link_count, r, static_cast<uint16_t>(fsck_rec_link_count(r) - 1));
      if (fsck_rec_attr_remove(r, im.size(), bad) != 0 || !im.write(n)) {
        rc = -1;
        continue;
      }
      (*count)++;
    }
    return rc;
  });
}

int fsck_repair_cross_links(fsck_volume* vol, uint64_t* count) {
  *count = 0;
  int rc = 0;
  return fsck_guard(vol, [&] {
    image im(vol);
    for (uint64_t n : vol->crosslink_list) {
      if (n <= 23 || !im.read_sane(n)) continue;
      uint8_t* r = im.rec();
      if (fsck_rec_base_ref(r) != 0 || !(fsck_rec_flags(r) & MFT_RECORD_IN_USE)) continue;
      uint8_t* data = nullptr;
      bool has_list = false;
      for (const uint8_t* a = fsck_attr_next(r, im.size(), nullptr); a; a = fsck_attr_next(r, im.size(), a)) {
        if (fsck_attr_type(a) == AT_ATTRIBUTE_LIST) has_list = true;
        if (fsck_attr_type(a) == AT_DATA && fsck_attr_nonres(a) && fsck_attr_name_len(a) == 0) data = mut(a);
      }
      if (!data || has_list || fsck_attr_flags(data) != 0) continue;
      // An empty resident $DATA in its place, with its instance.
      uint16_t instance = fsck_attr_instance(data);
      if (fsck_rec_attr_set_len(r, im.size(), data, NTFS_ATTR_RESIDENT_HEADER_SIZE) != 0) {
        rc = -1;
        continue;
      }
      memset(data + 8, 0, NTFS_ATTR_RESIDENT_HEADER_SIZE - 8);
      FSCK_PUT(ntfs_attr_record, name_offset, data, static_cast<uint16_t>(NTFS_ATTR_RESIDENT_HEADER_SIZE));
      FSCK_PUT(ntfs_attr_record, instance, data, instance);
      FSCK_PUT(ntfs_attr_record, resident.value_offset, data, static_cast<uint16_t>(NTFS_ATTR_RESIDENT_HEADER_SIZE));
      fsck_out_printf(
          "Record 0x%llx: its data shared clusters with another file; the data attribute was replaced "
          "by an empty one (as chkdsk).\n",
          static_cast<ull>(n));
      if (!im.write(n)) {
        rc = -1;
        continue;
      }
      (*count)++;
    }
    return rc;
  });
}

int fsck_repair_bad_records(fsck_volume* vol, uint64_t* count) {
  *count = 0;
  int rc = 0;
  return fsck_guard(vol, [&] {
    image im(vol);
    for (uint64_t n : vol->deletable_list) {
      if (n <= 23) continue;
      bool from_extend = false;
      for (uint64_t x : vol->extend_corrupt_list) from_extend = from_extend || x == n;
      if (from_extend || !im.read(n)) continue;
      uint8_t* r = im.rec();
      if (fsck_rec_base_ref(r) != 0 || !(fsck_rec_flags(r) & MFT_RECORD_IN_USE)) continue;
      free_in_image(r);
      fsck_out_printf("Record 0x%llx: deleted the corrupt record.\n", static_cast<ull>(n));
      if (!im.write(n)) {
        rc = -1;
        continue;
      }
      (*count)++;
    }
    return rc;
  });
}

int fsck_repair_value_offsets(fsck_volume* vol, uint64_t* count) {
  *count = 0;
  int rc = 0;
  return fsck_guard(vol, [&] {
    image im(vol);
    for (uint64_t n : vol->empty_value_list) {
      if (!im.read_sane(n)) continue;
      uint8_t* r = im.rec();
      bool changed = false;
      for (const uint8_t* a = fsck_attr_next(r, im.size(), nullptr); a; a = fsck_attr_next(r, im.size(), a)) {
        if (fsck_attr_nonres(a) || fsck_attr_value_len(a) != 0) continue;
        uint32_t end = fsck_attr_header_end(a);
        if (fsck_attr_value_ofs(a) >= end) continue;
        uint32_t at = (end + 7) & ~7u;
        if (at > fsck_attr_len(a)) continue;
        FSCK_PUT(ntfs_attr_record, resident.value_offset, mut(a), static_cast<uint16_t>(at));
        changed = true;
      }
      if (!changed) continue;
      if (!im.write(n)) {
        rc = -1;
        continue;
      }
      (*count)++;
    }
    return rc;
  });
}

int fsck_repair_instances(fsck_volume* vol, uint64_t* count) {
  *count = 0;
  int rc = 0;
  return fsck_guard(vol, [&] {
    image im(vol);
    for (uint64_t n = 0; n < vol->record_count; n++) {
      const fsck_record& t = vol->records[n];
      if ((t.flags & (FSCK_REC_SOUND | FSCK_REC_IN_USE)) != (FSCK_REC_SOUND | FSCK_REC_IN_USE)) continue;
      if (!im.read_sane(n)) continue;
      uint8_t* r = im.rec();
      const size_t rs = im.size();
      if (!fsck_attr_next(r, rs, nullptr)) continue;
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
      if (!changed || next > 0xFFFF) continue;
      FSCK_PUT(ntfs_mft_record, next_attr_instance, r, static_cast<uint16_t>(next));
      if (!im.write(n)) {
        rc = -1;
        continue;
      }
      (*count)++;
    }
    return rc;
  });
}

int fsck_repair_orphan_exts(fsck_volume* vol, uint64_t* count) {
  *count = 0;
  int rc = 0;
  return fsck_guard(vol, [&] {
    image im(vol);
    for (uint64_t n = 0; n < vol->record_count; n++) {
      const fsck_record& x = vol->records[n];
      if ((x.flags & (FSCK_REC_SOUND | FSCK_REC_IN_USE | FSCK_REC_EXTENSION | FSCK_REC_CORRUPT)) !=
          (FSCK_REC_SOUND | FSCK_REC_IN_USE | FSCK_REC_EXTENSION))
        continue;
      uint64_t b = ntfs_mref_record(x.base_ref);
      bool free_it;
      if (b >= vol->record_count) {
        free_it = true;
      } else {
        const fsck_record& base = vol->records[b];
        bool good = (base.flags & (FSCK_REC_SOUND | FSCK_REC_IN_USE | FSCK_REC_EXTENSION)) ==
                        (FSCK_REC_SOUND | FSCK_REC_IN_USE) &&
                    (ntfs_mref_seq(x.base_ref) == 0 || ntfs_mref_seq(x.base_ref) == base.sequence);
        if (base.flags & FSCK_REC_CORRUPT) {
          free_it = false;
        } else if (good) {
          free_it = false;
          for (uint64_t u : vol->unlisted_ext_list) free_it = free_it || u == n;
        } else {
          free_it = true;
        }
      }
      if (!free_it || !im.read_sane(n)) continue;
      free_in_image(im.rec());
      if (!im.write(n)) {
        rc = -1;
        continue;
      }
      (*count)++;
    }
    return rc;
  });
}

int fsck_repair_mftmirr(fsck_volume* vol) {
  if (fsck_mftmirr_sync(vol) != 0) return -1;
  fsck_out_printf("** Copied $MFT records 0-%d to $MFTMirr.\n", vol->mirror_records - 1);
  return 0;
}
