// Volume load: boot sector geometry, every extent of $MFT, the $MFT bitmap,
// the $MFTMirr size, the $Volume flags and version, and $UpCase.  Also the one
// routine that changes the $Volume flags.

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "fsck/fsck_check.h"
#include "fsck/fsck_out.h"
#include "fsck/fsck_volume.h"
#include "ntfs/layout/ntfs_attr_list.h"
#include "ntfs/layout/ntfs_attrdef.h"
#include "ntfs/layout/ntfs_boot_sector.h"
#include "ntfs/layout/ntfs_mft_record.h"

namespace {

int fail(const char* msg) {
  fsck_out_fprintf(stderr, "%s", msg);
  return -1;
}

bool pow2(uint64_t v) { return v && !(v & (v - 1)); }

// Clusters-per-record / per-index-block byte: -16..-9 is 2^-c bytes, 1..64
// clusters.  0 when the value is not accepted.
uint64_t unit_size(int8_t c, uint64_t cluster) {
  if (c >= -16 && c <= -9) return 1ull << (-c);
  if (c >= 1 && c <= 64) return static_cast<uint64_t>(c) * cluster;
  return 0;
}

// The resident $VOLUME_INFORMATION of a sound record 3 image, or nullptr.
const uint8_t* volume_information(const fsck_volume* vol, const uint8_t* rec) {
  if (!fsck_rec_sane(rec, vol->record_size)) return nullptr;
  const uint8_t* vi = fsck_attr_find(rec, vol->record_size, AT_VOLUME_INFORMATION);
  return vi != nullptr && !fsck_attr_nonres(vi) && fsck_attr_value_len(vi) >= 12 ? vi : nullptr;
}

// Reads the record image at a device offset, removes its fixups and requires
// a sound record.
bool record_whole_at(fsck_volume* vol, int64_t pos, uint8_t* rec) {
  return fsck_dev_read(vol, pos, rec, vol->record_size) == 0 && fsck_mst_unfix(rec, vol->record_size) == 0 &&
         fsck_rec_sane(rec, vol->record_size);
}

// A system record image (fixups removed) that can stand for record n: sound,
// in use and, where its header has room for it, naming record n.
bool system_record_sound(const fsck_volume* vol, uint64_t n, const uint8_t* rec) {
  return fsck_rec_sane(rec, vol->record_size) && (fsck_rec_flags(rec) & MFT_RECORD_IN_USE) &&
         (fsck_rec_usa_ofs(rec) < sizeof(ntfs_mft_record) ||
          FSCK_GET(ntfs_mft_record, mft_record_number, rec) == static_cast<uint32_t>(n));
}

// $MFTMirr's unnamed non-resident $DATA in a sound record 1 image, or nullptr.
const uint8_t* mirror_data(const fsck_volume* vol, const uint8_t* rec) {
  if (!system_record_sound(vol, 1, rec)) return nullptr;
  const uint8_t* a = fsck_attr_find(rec, vol->record_size, AT_DATA);
  return a != nullptr && fsck_attr_nonres(a) ? a : nullptr;
}

void warn_from_mirror(uint64_t n) {
  fsck_out_fprintf(stderr, "warning: %s is damaged in $MFT; its $MFTMirr copy is used\n", fsck_mirrored_name(n));
}

// $MFTMirr's runlist and size from record 1, read from $MFT, or from the
// mirror itself when record 1 is damaged in $MFT: the mirror's first records
// lie at the boot sector's $MFTMirr cluster, and a copy read there is taken
// only when its own runlist starts at that cluster and holds both records.
int load_mirror(fsck_volume* vol, uint8_t* rec) {
  fsck_rl_free(&fsck_mirror_runs);
  vol->mirror_records = 0;
  const uint8_t* a = fsck_mft_read_record(vol, 1, rec, 0) == 0 ? mirror_data(vol, rec) : nullptr;
  // A $MFT copy whose runs do not decode is as damaged as one that does not
  // read: the mirror's own copy may stand for it.
  if (a != nullptr && fsck_rl_decode(a, &fsck_mirror_runs) != 0) {
    fsck_rl_free(&fsck_mirror_runs);
    a = nullptr;
  }
  if (a == nullptr) {
    a = fsck_mirror_read_raw(vol, 1, rec) == 0 && fsck_mst_unfix(rec, vol->record_size) == 0 ? mirror_data(vol, rec)
                                                                                               : nullptr;
    if (a == nullptr || fsck_rl_decode(a, &fsck_mirror_runs) != 0 || fsck_mirror_runs.count == 0 ||
        fsck_mirror_runs.runs[0].vcn != 0 || fsck_mirror_runs.runs[0].lcn != vol->mftmirr_lcn ||
        fsck_mirror_runs.runs[0].length * static_cast<int64_t>(vol->cluster_size) < 2 * int64_t{vol->record_size}) {
      fsck_rl_free(&fsck_mirror_runs);
      return -1;
    }
    vol->from_mirror |= 1u << 1;
    warn_from_mirror(1);
  }
  // Four records, or those of $MFTMirr's cluster when it holds more, up to
  // the system records 0..15, within what its $DATA holds: the driver
  // compares and writes the same records.
  vol->mirror_records = static_cast<int32_t>(ntfs_mft_mirror_records(
      vol->cluster_size, vol->record_size, fsck_attr_alloc_size(a), fsck_attr_data_size(a), fsck_attr_init_size(a)));
  return 0;
}

// The other mirrored records: one damaged in $MFT (unreadable, torn, not
// sound, not in use, or $Volume without its volume information) whose
// mirror copy is sound is read from the mirror from now on.
void load_mirrored_records(fsck_volume* vol, uint8_t* rec) {
  auto usable = [vol](uint64_t n, const uint8_t* r) {
    return system_record_sound(vol, n, r) && (n != 3 || volume_information(vol, r) != nullptr);
  };
  for (int32_t i = 2; i < vol->mirror_records; i++) {
    const uint64_t n = static_cast<uint64_t>(i);
    if (fsck_mft_read_record(vol, n, rec, 0) == 0 && usable(n, rec)) continue;
    if (fsck_mirror_read_raw(vol, n, rec) != 0 || memcmp(rec, "FILE", 4) != 0 ||
        fsck_mst_unfix(rec, vol->record_size) != 0 || !usable(n, rec))
      continue;
    vol->from_mirror = static_cast<uint16_t>(vol->from_mirror | (1u << n));
    warn_from_mirror(n);
  }
}

void load_upcase(fsck_volume* vol, uint8_t* rec) {
  fsck_runlist rl;
  const uint8_t* a = nullptr;
  const bool ok = fsck_mft_read_record(vol, 10, rec, 0) == 0 && fsck_rec_sane(rec, vol->record_size) &&
                  (a = fsck_attr_find(rec, vol->record_size, AT_DATA)) != nullptr && fsck_attr_nonres(a) &&
                  fsck_rl_decode(a, &rl) == 0 && fsck_attr_data_size(a) >= 0 &&
                  fsck_attr_data_size(a) <= 0x20000 && fsck_rl_bytes(vol, &rl) >= fsck_attr_data_size(a);
  const size_t size = ok ? static_cast<size_t>(fsck_attr_data_size(a)) : 0;
  if (size >= 2) {
    // Read straight into the table and made host units where it lies (each
    // unit read before it is written over; on a little-endian host the
    // disk's units are the host's already): a load before every read-write
    // mount took a second 128 KiB block, each page of it fresh, and a pass
    // over it.
    std::unique_ptr<uint8_t, decltype(&free)> table(static_cast<uint8_t*>(fsck_malloc(size)), &free);
    if (fsck_rl_rw(vol, &rl, 0, table.get(), size, 0) == 0) {
      const uint32_t units = static_cast<uint32_t>(size / 2);
      if constexpr (std::endian::native != std::endian::little) {
        for (uint32_t i = 0; i < units; i++) {
          const uint16_t u = ntfs_get_le16(table.get() + 2 * i);
          memcpy(table.get() + 2 * i, &u, sizeof u);
        }
      }
      vol->upcase = reinterpret_cast<uint16_t*>(table.release());
      vol->upcase_len = units;
      return;
    }
  }
  fsck_out_fprintf(stderr,
                   "warning: $UpCase unreadable; index order is not checked and no index is "
                   "rebuilt\n");
}

// $AttrDef (record 4): the types a record may hold.  An unreadable table
// leaves the formatter's default one, which lists every type NTFS 3.1 knows.
void load_attrdef(fsck_volume* vol, uint8_t* rec) {
  fsck_runlist rl;
  std::vector<uint8_t> v;
  const uint8_t* a = nullptr;
  bool ok = fsck_mft_read_record(vol, 4, rec, 0) == 0 && fsck_rec_sane(rec, vol->record_size) &&
            (a = fsck_attr_find(rec, vol->record_size, AT_DATA)) != nullptr &&
            (!fsck_attr_nonres(a) || fsck_rl_decode(a, &rl) == 0) &&
            (!fsck_attr_nonres(a) || (fsck_attr_data_size(a) >= 0 && fsck_attr_data_size(a) <= 0x10000)) &&
            fsck_attr_value_read(vol, a, &rl, &v) == 0 && v.size() >= sizeof(ntfs_attrdef_entry);
  fsck_rl_free(&rl);
  if (ok) {
    vol->attrdef.swap(v);
    return;
  }
  fsck_out_fprintf(stderr, "warning: $AttrDef unreadable; attribute types are checked against the standard table\n");
  vol->attrdef.assign(NTFS_ATTRDEF_DEFAULT_SIZE, 0);
  ntfs_attrdef_default_build(vol->attrdef.data(), vol->attrdef.size());
}

// Reads the $MFT attribute list and appends the runs of the $DATA and $BITMAP
// extents that lie in other records.
int load_mft_extents(fsck_volume* vol, const uint8_t* list_attr, uint8_t* rec) {
  fsck_runlist lrl;
  std::vector<uint8_t> v;
  if (fsck_attr_nonres(list_attr) && fsck_rl_decode(list_attr, &lrl) != 0) {
    fsck_rl_free(&lrl);
    return fail("$MFT $ATTRIBUTE_LIST is unreadable\n");
  }
  int r = fsck_attr_value_read(vol, list_attr, &lrl, &v);
  fsck_rl_free(&lrl);
  if (r != 0) return fail("$MFT $ATTRIBUTE_LIST is unreadable\n");
  size_t off = 0;
  while (v.size() - off >= 26) {
    const uint8_t* e = v.data() + off;
    uint16_t elen = FSCK_GET(ntfs_attr_list_entry, length, e);
    if (elen < 26) break;
    uint32_t type = FSCK_GET(ntfs_attr_list_entry, type, e);
    uint64_t n = ntfs_mref_record(FSCK_GET(ntfs_attr_list_entry, mft_reference, e));
    int64_t lowest = FSCK_GET(ntfs_attr_list_entry, lowest_vcn, e);
    if ((type == AT_DATA || type == AT_BITMAP) && FSCK_GET(ntfs_attr_list_entry, name_length, e) == 0 &&
        n != 0) {
      if (fsck_mft_read_record(vol, n, rec, 0) != 0 || !fsck_rec_sane(rec, vol->record_size)) {
        fsck_out_fprintf(stderr, "$MFT extent record %llu unreadable\n",
                         static_cast<unsigned long long>(n));
        return -1;
      }
      for (const uint8_t* a = fsck_attr_next(rec, vol->record_size, nullptr); a;
           a = fsck_attr_next(rec, vol->record_size, a)) {
        if (fsck_attr_type(a) != type || fsck_attr_name_len(a) != 0 || !fsck_attr_nonres(a) ||
            fsck_attr_lowest_vcn(a) != lowest)
          continue;
        fsck_runlist* dst = type == AT_DATA ? &vol->mft_runs : &vol->mft_bitmap_runs;
        if (fsck_rl_decode(a, dst) != 0) return fail("$MFT extent runlist corrupt\n");
        if (type == AT_BITMAP && lowest == 0) vol->mft_bitmap_size = fsck_attr_data_size(a);
      }
    }
    off += elen;
    if (off > v.size()) break;
  }
  return 0;
}

// The geometry one boot sector gives, when the checker accepts it.
struct boot_geometry {
  uint32_t bps = 0;
  uint64_t cluster = 0, rsize = 0, isize = 0, total_sectors = 0;
  int64_t mft_lcn = 0, mftmirr_lcn = 0;
};

constexpr char kLargerThanDevice[] = "boot sector: the volume is larger than the device\n";

// Accepts or refuses one boot sector: nullptr and its geometry, or the
// reason (a whole message line).
const char* boot_parse(const fsck_volume* vol, const uint8_t* bs, boot_geometry* g) {
  if (memcmp(bs + offsetof(ntfs_boot_sector, oem_id), NTFS_OEM_ID, 8) != 0 ||
      FSCK_GET(ntfs_boot_sector, end_of_sector_marker, bs) != NTFS_BOOT_END_MARKER)
    return "no NTFS boot sector\n";
  const char* geo = "boot sector: unsupported geometry\n";
  g->bps = FSCK_GET(ntfs_boot_sector, bytes_per_sector, bs);
  if (!pow2(g->bps) || g->bps < 256 || g->bps > 4096) return geo;
  uint8_t spc = FSCK_GET(ntfs_boot_sector, sectors_per_cluster, bs);
  if (spc == 0) return geo;
  if (spc <= 128) {
    if (!pow2(spc)) return geo;
    g->cluster = static_cast<uint64_t>(spc) * g->bps;
  } else if (spc >= 244) {
    g->cluster = static_cast<uint64_t>(g->bps) << (256 - spc);
  } else {
    return geo;
  }
  g->rsize = unit_size(FSCK_GET(ntfs_boot_sector, clusters_per_mft_record, bs), g->cluster);
  g->isize = unit_size(FSCK_GET(ntfs_boot_sector, clusters_per_index_block, bs), g->cluster);
  g->total_sectors = static_cast<uint64_t>(FSCK_GET(ntfs_boot_sector, number_of_sectors, bs));
  if (g->cluster > 2097152 || !pow2(g->rsize) || g->rsize < 512 || g->rsize > 4096 || !pow2(g->isize) ||
      g->isize < 512 || g->isize > 65536 || g->total_sectors == 0 || g->total_sectors > (1ull << 62))
    return geo;
  g->mft_lcn = FSCK_GET(ntfs_boot_sector, mft_lcn, bs);
  g->mftmirr_lcn = FSCK_GET(ntfs_boot_sector, mftmirr_lcn, bs);
  const int64_t total_clusters = static_cast<int64_t>(g->total_sectors / (g->cluster / g->bps));
  if (g->mft_lcn <= 0 || g->mft_lcn >= total_clusters || g->mftmirr_lcn <= 0 || g->mftmirr_lcn >= total_clusters)
    return "boot sector: $MFT or $MFTMirr outside the volume\n";
  // Checked last: a boot sector refused for this alone is still the
  // volume's when the device was cut short (load_boot_sector).
  if (vol->dev_size > 0 && static_cast<uint64_t>(vol->dev_size - vol->part_offset) / g->bps < g->total_sectors)
    return kLargerThanDevice;
  return nullptr;
}

// A primary boot sector refused only because the device ends before the
// volume does: the device was cut short (an image copied in part).  What is
// there is read; device_end_cluster says where it ends.
int load_cut_short(fsck_volume* vol, const boot_geometry& g) {
  const uint64_t bytes = static_cast<uint64_t>(vol->dev_size - vol->part_offset);
  const uint64_t end = bytes / g.cluster;
  if (end <= static_cast<uint64_t>(g.mft_lcn)) return fail("the device ends before $MFT begins\n");
  vol->device_end_cluster = static_cast<int64_t>(end);
  return 0;
}

// A volume taken for cut short must be one whose $Bitmap maps the clusters
// the boot sector counts (rounded up to whole 8-byte words): a sector count
// damaged upward, with no backup boot sector to correct it, is refused.
bool bitmap_maps_volume(fsck_volume* vol, uint8_t* rec) {
  if (fsck_mft_read_record(vol, 6, rec, 0) != 0 || !fsck_rec_sane(rec, vol->record_size)) return false;
  const uint8_t* data = fsck_attr_find(rec, vol->record_size, AT_DATA);
  if (data == nullptr) return false;
  const uint64_t bytes = fsck_attr_nonres(data) ? static_cast<uint64_t>(fsck_attr_data_size(data))
                                                : fsck_attr_value_len(data);
  const uint64_t total = static_cast<uint64_t>(vol->total_clusters);
  return bytes <= (uint64_t{1} << 56) && bytes * 8 >= total && bytes * 8 - total < 64;
}

// The primary boot sector, or the backup at the volume's last sector when the
// primary is refused and the backup is not (boot_from_backup then set).  A
// primary that names another file system is never passed over: a volume
// formatted (or wiped) over an NTFS one keeps the old backup.
int load_boot_sector(fsck_volume* vol, boot_geometry* g) {
  uint8_t bs[NTFS_BOOT_SECTOR_SIZE];
  const bool read = fsck_dev_read(vol, 0, bs, sizeof bs) == 0;
  const char* why = read ? boot_parse(vol, bs, g) : "no NTFS boot sector\n";
  vol->boot_from_backup = 0;
  vol->device_end_cluster = 0;
  if (why == nullptr) return 0;
  if (read && memcmp(bs + offsetof(ntfs_boot_sector, oem_id), NTFS_OEM_ID, 8) != 0) return fail(why);
  const boot_geometry primary = *g;
  int64_t at = 0;
  *g = boot_geometry{};
  if (fsck_boot_backup_read(vol, bs, &at) != 0 || boot_parse(vol, bs, g) != nullptr) {
    if (why != kLargerThanDevice) return fail(why);
    *g = primary;
    return load_cut_short(vol, primary);
  }
  vol->boot_from_backup = 1;
  std::string reason(why);
  reason.pop_back();
  fsck_out_fprintf(stderr, "warning: the primary boot sector is damaged (%s); the backup boot sector is used\n",
                   reason.c_str());
  return 0;
}

int load(fsck_volume* vol) {
  boot_geometry g;
  if (load_boot_sector(vol, &g) != 0) return -1;
  const uint64_t cluster = g.cluster;
  vol->bytes_per_sector = g.bps;
  vol->cluster_size = static_cast<uint32_t>(cluster);
  vol->record_size = static_cast<uint32_t>(g.rsize);
  vol->index_block_size = static_cast<uint32_t>(g.isize);
  vol->mft_lcn = g.mft_lcn;
  vol->mftmirr_lcn = g.mftmirr_lcn;
  vol->total_clusters = static_cast<int64_t>(g.total_sectors / (cluster / g.bps));
  const uint64_t boot_total_sectors = g.total_sectors;

  std::vector<uint8_t> recbuf(vol->record_size), rec2(vol->record_size);
  uint8_t* rec = recbuf.data();
  // Record 0 torn in $MFT (a write cut by a power loss), or whose $DATA's
  // or non-resident $BITMAP's runs do not decode there, is read from its
  // $MFTMirr copy, at the start of the mirror; the repair then puts it back.
  vol->from_mirror = 0;
  const auto runs_decode = [vol](const uint8_t* r) {
    fsck_rl_free(&vol->mft_runs);
    const uint8_t* d = fsck_attr_find(r, vol->record_size, AT_DATA);
    const uint8_t* b = fsck_attr_find(r, vol->record_size, AT_BITMAP);
    fsck_runlist bitmap_runs;
    return d != nullptr && fsck_attr_nonres(d) && fsck_rl_decode(d, &vol->mft_runs) == 0 &&
           (b == nullptr || !fsck_attr_nonres(b) || fsck_rl_decode(b, &bitmap_runs) == 0);
  };
  const bool whole = record_whole_at(vol, vol->mft_lcn * static_cast<int64_t>(cluster), rec);
  if (!whole || !runs_decode(rec)) {
    if (!record_whole_at(vol, vol->mftmirr_lcn * static_cast<int64_t>(cluster), rec) || !runs_decode(rec))
      return fail(whole ? "$MFT $DATA is unreadable\n" : "$MFT record 0 is unreadable\n");
    vol->from_mirror = 1;
    warn_from_mirror(0);
  }
  const uint8_t* data = fsck_attr_find(rec, vol->record_size, AT_DATA);
  vol->mft_data_size = fsck_attr_data_size(data);
  const uint8_t* list = fsck_attr_find(rec, vol->record_size, AT_ATTRIBUTE_LIST);
  if (list && load_mft_extents(vol, list, rec2.data()) != 0) return -1;
  if (vol->mft_data_size < static_cast<int64_t>(vol->record_size) ||
      vol->mft_data_size > fsck_rl_bytes(vol, &vol->mft_runs))
    return fail("$MFT $DATA size is damaged\n");
  vol->record_count = static_cast<uint64_t>(vol->mft_data_size) / vol->record_size;

  const uint8_t* bm = fsck_attr_find(rec, vol->record_size, AT_BITMAP);
  if (bm && !fsck_attr_nonres(bm)) {
    vol->mft_bitmap_resident = 1;
    vol->mft_bitmap_size = fsck_attr_value_len(bm);
    vol->mft_bitmap = static_cast<uint8_t*>(fsck_calloc(static_cast<size_t>(vol->mft_bitmap_size) + 8, 1));
    memcpy(vol->mft_bitmap, bm + fsck_attr_value_ofs(bm), static_cast<size_t>(vol->mft_bitmap_size));
  } else {
    if (bm) {
      if (fsck_rl_decode(bm, &vol->mft_bitmap_runs) != 0) return -1;
      vol->mft_bitmap_size = fsck_attr_data_size(bm);
    }
    if (vol->mft_bitmap_runs.count == 0) return fail("$MFT $BITMAP not found\n");
    if (vol->mft_bitmap_size < 0 || vol->mft_bitmap_size > fsck_rl_bytes(vol, &vol->mft_bitmap_runs) ||
        vol->mft_bitmap_size > (int64_t{1} << 30))
      return fail("$MFT $BITMAP size is damaged\n");
    vol->mft_bitmap = static_cast<uint8_t*>(fsck_calloc(static_cast<size_t>(vol->mft_bitmap_size) + 8, 1));
    if (fsck_rl_rw(vol, &vol->mft_bitmap_runs, 0, vol->mft_bitmap,
              static_cast<size_t>(vol->mft_bitmap_size), 0) != 0)
      return fail("$MFT $BITMAP unreadable\n");
  }
  uint64_t bits = static_cast<uint64_t>(vol->mft_bitmap_size) * 8;
  if (bits < vol->record_count) vol->record_count = bits;

  if (load_mirror(vol, rec) != 0) {
    fsck_out_fprintf(stderr, "warning: $MFTMirr unreadable\n");
    vol->mirror_records = 0;
  }
  // Records torn or damaged in $MFT are read from their $MFTMirr copies,
  // which the repair then puts back.
  load_mirrored_records(vol, rec);
  if (vol->device_end_cluster > 0) {
    if (!bitmap_maps_volume(vol, rec)) return fail(kLargerThanDevice);
    fsck_out_fprintf(stderr,
                     "warning: the device holds %llu bytes, but the volume needs %llu: it was cut short; what lies "
                     "beyond its end is missing\n",
                     static_cast<unsigned long long>(vol->dev_size - vol->part_offset),
                     static_cast<unsigned long long>(boot_total_sectors * vol->bytes_per_sector));
  }

  const uint8_t* vi = fsck_mft_read_record(vol, 3, rec, 0) == 0 ? volume_information(vol, rec) : nullptr;
  if (vi == nullptr) return fail("$Volume is unreadable\n");
  const uint8_t* val = vi + fsck_attr_value_ofs(vi);
  vol->major = val[8];
  vol->minor = val[9];
  vol->volume_flags = ntfs_get_le16(val + 10);

  load_upcase(vol, rec);
  load_attrdef(vol, rec);
  return 0;
}

}  // namespace

const char* fsck_mirrored_name(uint64_t n) {
  static const char* const kNames[16] = {
      "$MFT record 0", "$MFTMirr's own record", "$LogFile",       "$Volume",        "$AttrDef",       "the root directory",
      "$Bitmap",       "$Boot",          "$BadClus",       "$Secure",        "$UpCase",        "$Extend",
      "$MFT record 12", "$MFT record 13", "$MFT record 14", "$MFT record 15"};
  return n < 16 ? kNames[n] : "a record";
}

// Memory that runs out fails the load without a message.
int fsck_vol_load(fsck_volume* vol) { return fsck_guard(vol, [vol] { return load(vol); }); }

int fsck_volume_flags_write(fsck_volume* vol, uint16_t flags) {
  return fsck_guard(vol, [&] {
    std::vector<uint8_t> buf(vol->record_size);
    uint8_t* rec = buf.data();
    if (fsck_mft_read_record(vol, 3, rec, 1) != 0 || memcmp(rec, "FILE", 4) != 0 ||
        fsck_mst_unfix(rec, vol->record_size) != 0 || !fsck_rec_sane(rec, vol->record_size))
      return -1;
    const uint8_t* vi = nullptr;
    for (const uint8_t* a = fsck_attr_next(rec, vol->record_size, nullptr); a;
         a = fsck_attr_next(rec, vol->record_size, a)) {
      if (fsck_attr_type(a) == AT_VOLUME_INFORMATION && fsck_attr_name_len(a) == 0) {
        vi = a;
        break;
      }
    }
    if (!vi || fsck_attr_nonres(vi) || fsck_attr_value_len(vi) < 12) return -1;
    uint8_t* val = rec + (vi - rec) + fsck_attr_value_ofs(vi);
    ntfs_put_le16(val + 10, flags);
    // The primary copy is the first to say dirty and the last to say clean.
    int mode = (flags & 1) ? 1 : 2;
    if (fsck_mft_write_record_mode(vol, 3, rec, mode) != 0) return -1;
    vol->volume_flags = flags;
    return 0;
  });
}
