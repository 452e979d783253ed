// The boot sector, the volume geometry, the cluster allocator's zones and
// the $MFT bootstrap: record 0 read straight from the device, because $MFT
// cannot be read through itself before its runlist is known.

#include "ntfs/driver/ntfs_boot.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "kvfs/kpi/buf.h"
#include "kvfs/kpi/kern_misc.h"
#include "kvfs/kpi/vfs.h"
#include "kvfs/kpi/vnode.h"
#include "ntfs/core/ntfs_log.h"
#include "ntfs/driver/ntfs_attr.h"
#include "ntfs/driver/ntfs_inode.h"
#include "ntfs/driver/ntfs_mft.h"
#include "ntfs/driver/ntfs_runlist.h"
#include "ntfs/driver/ntfs_volume.h"
#include "ntfs/layout/ntfs_attr_list.h"
#include "ntfs/layout/ntfs_boot_sector.h"
#include "ntfs/layout/ntfs_mft_record.h"
#include "ntfs/layout/ntfs_usa.h"
#include "platform/errno/qerrno.h"

namespace {

// Takes a mount from the raw device to a readable $MFT. First a boot sector is chosen, the primary
// or its backup, and its geometry is copied into the volume; the allocator zones and the read of
// record 0 both depend on those sizes and shifts. Record 0 is then read into a private buffer,
// checked, and used to fill the $MFT inode: times, attribute list, sizes and runlist. Once the
// first $DATA extent is in the runlist and the inode has a vnode, later extents can be looked up
// through $MFT itself. Failures there undo the inode and, if it exists, the vnode.
constexpr char kMftCorrupt[] = "  $MFT is corrupt.  Run chkdsk.";
constexpr uint32_t kMaxAttrList = 0x40000;

// For a power of two the count of trailing zero bits is its shift, so 4096 gives 12. Zero has no
// shift and gives 255.
uint8_t Shift(uint64_t size) { return size == 0 ? 255 : static_cast<uint8_t>(std::countr_zero(size)); }

}  // namespace

namespace {

// A sector the mount can work from: valid, and with a geometry the driver
// takes (the geometry's own refusals are logged later, by the parse).
bool BootSectorUsable(ntfs_volume* vol, const uint8_t* sector, size_t len, int bsize) {
  ntfs_driver_geometry g{};
  // The validity check comes first, so the geometry is worked out only from a sector that passed
  // it. This overload also logs checksum and end marker warnings.
  return ntfs_boot_sector_is_valid(vol, sector, len) &&
         ntfs_boot_sector_driver_geometry(sector, static_cast<uint32_t>(bsize), &g) == NTFS_GEOMETRY_OK;
}

// Reads device block blkno and maps it: 0 with the busy buffer and its data.
int ReadBlock(ntfs_volume* vol, daddr64_t blkno, int bsize, buf_t* bpp, const uint8_t** data) {
  buf_t bp = nullptr;
  int err = buf_meta_bread(vol->dev_vp, blkno, bsize, nullptr, &bp);
  caddr_t mapped = nullptr;
  if (err == 0) {
    err = buf_map(bp, &mapped);
    // A map call that succeeds but yields no address is turned into an error, so callers can use
    // the data pointer whenever the result is 0.
    if (err == 0 && mapped == nullptr) err = Q_EIO;
  }
  if (err != 0) {
    // A failed read can still hand back a buffer, which has to be released as well.
    if (bp != nullptr) buf_brelse(bp);
    return err;
  }
  *bpp = bp;
  *data = reinterpret_cast<const uint8_t*>(mapped);
  return 0;
}

void ReleaseBlock(buf_t bp) {
  buf_unmap(bp);
  buf_brelse(bp);
}

// The backup boot sector at the start of the device's last sector (its place
// as ntfs/layout finds it), when it is usable: 0 with the busy buffer.
int BackupBootSectorRead(ntfs_volume* vol, int bsize, buf_t* bpp, const uint8_t** sector) {
  uint64_t bytes;
  // Rejects an unknown device size, and a byte size that does not fit in 64 bits, before any
  // offset is derived from it.
  if (vol->nr_blocks <= 0 || __builtin_mul_overflow(static_cast<uint64_t>(vol->nr_blocks), uint64_t(bsize), &bytes))
    return Q_EIO;
  // The sector size is not known without a good boot sector, so each candidate size is tried. A
  // read failure or an unusable sector moves on to the next size.
  for (uint32_t size : NTFS_BOOT_BACKUP_SECTOR_SIZES) {
    const uint64_t at = ntfs_boot_backup_offset(bytes, size);
    // Sizes below the device block size are passed over, as is a size for which no backup offset
    // exists.
    if (size < static_cast<uint32_t>(bsize) || at == 0) continue;
    buf_t bp = nullptr;
    const uint8_t* data = nullptr;
    if (ReadBlock(vol, static_cast<daddr64_t>(at / static_cast<uint32_t>(bsize)), bsize, &bp, &data) != 0) continue;
    // The sector must both belong at this offset and be usable. On success the buffer stays busy
    // and mapped, and the caller takes it over.
    if (ntfs_boot_backup_in_place(data, at) && BootSectorUsable(vol, data, static_cast<size_t>(bsize), bsize)) {
      *bpp = bp;
      *sector = data;
      return 0;
    }
    ReleaseBlock(bp);
  }
  return Q_EIO;
}

}  // namespace

// The primary boot sector is used when it is usable.  A primary that still
// names NTFS (or that cannot be read) but is damaged gives way to the backup
// in the device's last sector; a sector that names another file system never
// does (a volume formatted over an NTFS one keeps the old backup).  Without a
// usable backup a valid primary is returned anyway, for the parse to say
// what is wrong with its geometry.
int ntfs_boot_sector_read(ntfs_volume* vol, buf_t* bpp, const uint8_t** sector) {
  const char* fn = "ntfs_boot_sector_read";
  *bpp = nullptr;
  // Falls back to 512 when the mount reports no block size. The parse uses the same fallback, so
  // both judge the geometry by the same size.
  const int bsize = vfs_devblocksize(vol->mp) > 0 ? vfs_devblocksize(vol->mp) : 512;
  buf_t bp = nullptr;
  const uint8_t* data = nullptr;
  int err = buf_meta_bread(vol->dev_vp, 0, bsize, nullptr, &bp);
  bool valid = false, names_ntfs = false;
  if (err != 0) {
    ntfs_log_error(fn, vol->mp, "Unable to read %s boot sector (error %d).", "primary", err);
  } else {
    caddr_t mapped = nullptr;
    err = buf_map(bp, &mapped);
    if (err != 0 || mapped == nullptr) {
      if (err == 0) err = Q_EIO;
      ntfs_log_error(fn, vol->mp, "Failed to map buffer of primary boot sector (error %d).", err);
    } else {
      data = reinterpret_cast<const uint8_t*>(mapped);
      if (BootSectorUsable(vol, data, static_cast<size_t>(bsize), bsize)) {
        *bpp = bp;
        *sector = data;
        return 0;
      }
      // Asks again without the geometry, to tell a damaged sector from a sound one whose geometry
      // is refused. Passing no warnings pointer keeps the warnings from being logged twice.
      valid = ntfs_boot_sector_is_valid(data, static_cast<size_t>(bsize), nullptr);
      names_ntfs = std::memcmp(data + offsetof(ntfs_boot_sector, oem_id), NTFS_OEM_ID, 8) == 0;
      if (!valid) ntfs_log_error(fn, vol->mp, "Primary boot sector is invalid.");
    }
  }
  // data is set only after a successful map, so this covers both a failed read and a failed map.
  // The cleanup below unmaps the primary only when it is false.
  const bool unread = data == nullptr;
  if (unread || names_ntfs) {
    buf_t backup = nullptr;
    const uint8_t* bdata = nullptr;
    if (BackupBootSectorRead(vol, bsize, &backup, &bdata) == 0) {
      // The primary buffer is given up before the backup is handed out, so the caller has exactly
      // one buffer to unmap and release.
      if (!unread) ReleaseBlock(bp);
      else if (bp != nullptr) buf_brelse(bp);
      ntfs_log_warning(fn, vol->mp, "Primary boot sector is damaged.  Using the backup boot sector; run fsck_quillmere -y to restore the primary.");
      *bpp = backup;
      *sector = bdata;
      return 0;
    }
  }
  // Reached when the geometry was refused and no backup took over. The caller gets 0 here, so it
  // has to run the parse and heed its result.
  if (valid) {
    *bpp = bp;
    *sector = data;
    return 0;
  }
  if (!unread) buf_unmap(bp);
  if (bp != nullptr) buf_brelse(bp);
  if (unread || names_ntfs) {
    ntfs_log_error(fn, vol->mp, "No usable backup boot sector either.  Aborting.");
  } else {
    ntfs_log_error(fn, vol->mp, "Mount option errors=recover not used.  Aborting without trying to recover.");
  }
  // err is 0 when the sector was read and mapped but its contents were rejected; that case becomes
  // Q_EIO.
  return err != 0 ? err : Q_EIO;
}

bool ntfs_boot_sector_is_valid(ntfs_volume* vol, const uint8_t* sector, size_t len) {
  uint32_t warnings = 0;
  const bool ok = ntfs_boot_sector_is_valid(sector, len, &warnings);
  // Warnings are logged only for a sector that is accepted. They do not change the result.
  if (ok && (warnings & NTFS_BOOT_WARN_CHECKSUM)) {
    ntfs_log_warning("ntfs_boot_sector_is_valid", vol->mp, "%s", NTFS_BOOT_WARN_CHECKSUM_TEXT);
  }
  if (ok && (warnings & NTFS_BOOT_WARN_END_MARKER)) {
    ntfs_log_warning("ntfs_boot_sector_is_valid", vol->mp, "%s", NTFS_BOOT_WARN_END_MARKER_TEXT);
  }
  return ok;
}

int ntfs_boot_sector_parse(ntfs_volume* vol, const uint8_t* sector) {
  const char* fn = "ntfs_boot_sector_parse";
  ntfs_driver_geometry g{};
  const int devbs = vfs_devblocksize(vol->mp) > 0 ? vfs_devblocksize(vol->mp) : 512;
  // g is filled in even for refused geometries as far as the messages below print it, while the
  // volume is left untouched until the verdict is known.
  const ntfs_geometry_verdict v = ntfs_boot_sector_driver_geometry(sector, static_cast<uint32_t>(devbs), &g);
  switch (v) {
    case NTFS_GEOMETRY_OK:
      break;
    case NTFS_GEOMETRY_SECTOR_BELOW_DEVICE:
      ntfs_log_error(fn, vol->mp, "Sector size (%u) is smaller than the device block size (%d).  This is not supported.  Sorry.",
                     g.sector_size, devbs);
      break;
    case NTFS_GEOMETRY_CLUSTER_BELOW_SECTOR:
      ntfs_log_error(fn, vol->mp, "Cluster size (%u) is smaller than the sector size (%u).  This is not supported.  Sorry.",
                     g.cluster_size, g.sector_size);
      break;
    case NTFS_GEOMETRY_RECORD_ABOVE_PAGE:
      ntfs_log_error(fn, vol->mp, "Mft record size (%u) exceeds the PAGE_SIZE on your system (%u).  This is not supported.  Sorry.",
                     g.mft_record_size, NTFS_DRIVER_PAGE_SIZE);
      break;
    case NTFS_GEOMETRY_INDEX_BELOW_SECTOR:
      ntfs_log_error(fn, vol->mp, "Index block size (%u) is smaller than the sector size (%u).  This is not supported.  Sorry.",
                     g.index_block_size, g.sector_size);
      break;
    case NTFS_GEOMETRY_64BIT_CLUSTERS:
      ntfs_log_error(fn, vol->mp, "Volume specifies 64-bit clusters but only 32-bit clusters are allowed by Microsoft Windows.  Weird.");
      break;
    case NTFS_GEOMETRY_MFT_BEYOND_END:
      ntfs_log_error(fn, vol->mp, "MFT LCN (%lld, 0x%llx) is beyond end of volume.  Weird.", static_cast<long long>(g.mft_lcn),
                     static_cast<unsigned long long>(g.mft_lcn));
      break;
    case NTFS_GEOMETRY_MFTMIRR_BEYOND_END:
      ntfs_log_error(fn, vol->mp, "MFTMirr LCN (%lld, 0x%llx) is beyond end of volume.  Weird.",
                     static_cast<long long>(g.mftmirr_lcn), static_cast<unsigned long long>(g.mftmirr_lcn));
      break;
  }
  // Nothing has been written to the volume yet, so a refused geometry leaves its old fields as
  // they were.
  if (v != NTFS_GEOMETRY_OK) return ntfs_geometry_errno(v);
  vol->sector_size = g.sector_size;
  // The masks and shifts below stand in for modulo and division, which holds only for sizes that
  // are powers of two.
  vol->sector_size_mask = g.sector_size - 1;
  vol->sector_size_shift = Shift(g.sector_size);
  vol->cluster_size = g.cluster_size;
  vol->cluster_size_mask = g.cluster_size - 1;
  vol->cluster_size_shift = Shift(g.cluster_size);
  vol->mft_record_size = g.mft_record_size;
  vol->mft_record_size_mask = g.mft_record_size - 1;
  vol->mft_record_size_shift = Shift(g.mft_record_size);
  // Number of records in a sector, less one, when records are smaller than sectors: 4096-byte
  // sectors with 1024-byte records give 3. Otherwise it is 0.
  vol->mft_record_sector_mask =
      g.mft_record_size < g.sector_size ? static_cast<int64_t>(g.sector_size / g.mft_record_size) - 1 : 0;
  vol->mft_io_size = g.mft_buffer_size;
  vol->mft_io_records_mask = static_cast<int64_t>(g.mft_records_per_buffer) - 1;
  vol->index_block_size = g.index_block_size;
  vol->index_block_size_mask = g.index_block_size - 1;
  vol->index_block_size_shift = Shift(g.index_block_size);
  vol->index_block_clusters = static_cast<uint8_t>(g.blocks_per_index_block);
  vol->blocknr_shift = vol->sector_size_shift;
  vol->nr_clusters = static_cast<int64_t>(g.nr_clusters);
  vol->mft_lcn = g.mft_lcn;
  vol->mftmirr_lcn = g.mftmirr_lcn;
  vol->mftmirr_size = g.mft_mirror_records;
  vol->serial_no = ntfs_get_le64(sector + offsetof(ntfs_boot_sector, volume_serial_number));
  return 0;
}

void ntfs_setup_allocator(ntfs_volume* vol) {
  // The default zone is an eighth of the volume. Multipliers 2, 3 and 4 make it a quarter, three
  // eighths and a half; other values keep the eighth.
  int64_t zone = vol->nr_clusters >> 3;
  switch (vol->mft_zone_multiplier) {
    case 2: zone = vol->nr_clusters >> 2; break;
    case 3: zone = (vol->nr_clusters * 3) >> 3; break;
    case 4: zone = vol->nr_clusters >> 1; break;
    default: break;
  }
  vol->mft_zone_start = vol->mft_zone_pos = vol->mft_lcn;
  const uint32_t cs = vol->cluster_size;
  // Works out how many clusters cover the first 16 KiB: 4 for 4096-byte clusters, 32 for 512-byte
  // ones. If $MFT starts no later than that, the zone is stretched back to cluster 0, while
  // mft_zone_pos stays at the start of $MFT.
  int64_t n = (8192 / cs) * cs > 16383 ? 2 + 8191 / cs : 1 + 16383 / cs;
  if (n >= vol->mft_lcn) vol->mft_zone_start = 0;
  vol->mft_zone_end = vol->mft_lcn + zone;
  // Halves the zone until it ends inside the volume. With 1000 clusters and $MFT at 900, 125 would
  // end at 1025, so it becomes 62 and ends at 962. If it shrinks to 0, the zone ends where $MFT
  // starts.
  while (zone > 0 && vol->mft_zone_end >= vol->nr_clusters) {
    zone >>= 1;
    vol->mft_zone_end = vol->mft_lcn + zone;
  }
  // The data zones take their positions from the final zone bounds, so these lines must follow the
  // shrinking above. General allocation starts just behind the $MFT zone.
  vol->data2_zone_pos = vol->mft_zone_start;
  vol->data1_zone_pos = vol->mft_zone_end;
  vol->lcn_alloc_pos = vol->mft_zone_end;
  vol->lcn_alloc_last = 0;
  vol->mft_data_pos = 24;
}

// ---- $MFT -------------------------------------------------------------------------------

namespace {

// Reads record 0 from the device at mft_lcn into `rec`, sector by sector.
int ReadRecordZero(ntfs_volume* vol, uint8_t* rec) {
  const char* fn = "ntfs_mft_inode_get";
  const uint32_t ss = vol->sector_size;
  const uint32_t rs = vol->mft_record_size;
  // Turns a cluster number into a sector number by way of bytes. Cluster 4 with 4096-byte clusters
  // and 512-byte sectors gives sector 32.
  const daddr64_t first = (vol->mft_lcn << vol->cluster_size_shift) >> vol->sector_size_shift;
  // A record smaller than a sector makes the division 0, yet one sector still has to be read.
  const uint32_t blocks = std::max<uint32_t>(1, rs / ss);
  for (uint32_t i = 0; i < blocks; i++) {
    buf_t bp = nullptr;
    int err = buf_meta_bread(vol->dev_vp, first + i, static_cast<int>(ss), nullptr, &bp);
    if (err != 0) {
      ntfs_log_error(fn, vol->mp, "Failed to read $MFT record 0 (block %u, physical block 0x%llx, physical block size %d).",
                     i, static_cast<unsigned long long>(first + i), static_cast<int>(ss));
      if (bp != nullptr) buf_brelse(bp);
      return err;
    }
    caddr_t data = nullptr;
    err = buf_map(bp, &data);
    if (err != 0 || data == nullptr) {
      ntfs_log_error(fn, vol->mp, "Failed to map buffer of mft record 0 (block %u, physical block 0x%llx, physical block size %d).",
                     i, static_cast<unsigned long long>(first + i), static_cast<int>(ss));
      buf_brelse(bp);
      return err != 0 ? err : Q_EIO;
    }
    // Copies no more than a record, so a 1024-byte record in a 4096-byte sector brings along none
    // of the records behind it.
    memcpy(rec + size_t{i} * ss, data, std::min(ss, rs));
    buf_unmap(bp);
    buf_brelse(bp);
  }
  return 0;
}

}  // namespace

int ntfs_mft_inode_get(ntfs_volume* vol) {
  const char* fn = "ntfs_mft_inode_get";
  const ntfs_inode_key key{FILE_MFT, nullptr, 0, 0, 0};
  ntfs_inode* ni = ntfs_inode_hash_get(vol, &key);
  if (ni == nullptr) {
    ntfs_log_error(fn, vol->mp, "Failed to allocate new inode.");
    return Q_ENOMEM;
  }
  // The lookup must have created the inode. One without NInoAlloc was already in the cache, so it
  // is put back rather than filled a second time.
  if (!NIno(ni, NInoAlloc)) {
    ntfs_log_error(fn, vol->mp, "Failed (found stale inode in cache).");
    ntfs_inode_put(ni);
    return Q_ESTALE;
  }
  NInoSet(ni, NInoNonResident | NInoMstRecords | NInoSystemFile);
  ni->type = AT_DATA;
  ni->mode = 0x81FF & ~vol->fmask;
  ni->block_size = vol->mft_record_size;
  ni->block_size_shift = vol->mft_record_size_shift;
  const uint32_t rs = vol->mft_record_size;
  auto* rec = static_cast<uint8_t*>(kshim_alloc(std::max(rs, vol->sector_size)));
  if (rec == nullptr) {
    ntfs_log_error(fn, vol->mp, "Failed to allocate buffer for $MFT record 0.");
    ntfs_inode_reclaim(ni);
    return Q_ENOMEM;
  }
  auto* m = reinterpret_cast<ntfs_mft_record*>(rec);
  // The result is checked only after the cursor is set up, because the fail label releases the
  // cursor. The locals that follow are also declared before the first goto, since C++ forbids
  // jumping over their initialisation.
  int err = ReadRecordZero(vol, rec);
  ntfs_attr_cursor ctx;
  ntfs_attr_cursor_init(&ctx, ni, m);
  const ntfs_attr_record* a = nullptr;
  VCN next_vcn = 0, last_vcn = -1;
  int64_t alloc = 0;
  if (err != 0) goto fail;
  // Must come before any field is trusted: on disk, the last two bytes of each protected block
  // hold the update sequence number in place of the real data.
  if (ntfs_usa_check_after_read(rec, rs) != 0) {
    ntfs_log_error(fn, vol->mp, "MST fixup failed.%s", kMftCorrupt);
    err = Q_EIO;
    goto fail;
  }
  if (m->magic != NTFS_MAGIC_FILE || m->bytes_allocated > rs || !ntfs_mft_record_is_valid(rec, rs, rs)) {
    ntfs_log_error(fn, vol->mp, "$MFT record 0 is corrupt.%s", kMftCorrupt);
    err = Q_EIO;
    goto fail;
  }
  // The cursor searches the private copy: map calls are never made for it
  // because $MFT has no attribute list lookups until its list is loaded.
  ctx.a = reinterpret_cast<ntfs_attr_record*>(rec + m->attrs_offset);
  // Searches this one record directly. The general lookup follows the attribute list, which is not
  // loaded yet.
  err = ntfs_attr_find_in_mft_record(AT_STANDARD_INFORMATION, AT_NO_NAME, 0, nullptr, 0, &ctx);
  if (err != 0) {
    ntfs_log_error(fn, vol->mp, err == Q_ENOENT ? "Standard information attribute is missing."
                                                : "Failed to lookup standard information attribute.");
    // A missing attribute is corruption here, so Q_ENOENT is not passed on to the caller.
    err = Q_EIO;
    goto fail;
  }
  a = ctx.a;
  // The sum is done in 64 bits so that a huge value length cannot wrap round and pass. The 32
  // bytes required are the four 8-byte times read below.
  if (a->non_resident || uint64_t{a->resident.value_offset} + a->resident.value_length > a->length ||
      a->resident.value_length < 32) {
    ntfs_log_error(fn, vol->mp, "Standard information attribute is corrupt.");
    err = Q_EIO;
    goto fail;
  }
  {
    const uint8_t* v = ntfs_attr_value(a);
    ni->creation_time = ntfs2utc(ntfs_get_le64(v));
    ni->last_data_change_time = ntfs2utc(ntfs_get_le64(v + 8));
    ni->last_mft_change_time = ntfs2utc(ntfs_get_le64(v + 16));
    ni->last_access_time = ntfs2utc(ntfs_get_le64(v + 24));
  }
  // Kept before the attribute list is read, as the check of its first $DATA entry compares against
  // this number.
  ni->seq_no = m->sequence_number;
  ni->link_count = m->link_count;
  // The attribute list.
  ntfs_attr_cursor_rewind(&ctx);
  err = ntfs_attr_find_in_mft_record(AT_ATTRIBUTE_LIST, AT_NO_NAME, 0, nullptr, 0, &ctx);
  // Q_ENOENT is fine here: without a list, the extent lookup below works from record 0 alone.
  if (err != 0 && err != Q_ENOENT) {
    ntfs_log_error(fn, vol->mp, "Failed to lookup attribute list attribute.%s", kMftCorrupt);
    goto fail;
  }
  if (err == 0) {
    a = ctx.a;
    NInoSet(ni, NInoAttrList);
    if (a->flags & ATTR_COMPRESSION_MASK) {
      ntfs_log_error(fn, vol->mp, "Attribute list attribute is compressed.  Not allowed.%s", kMftCorrupt);
      err = Q_EIO;
      goto fail;
    }
    // The flags are tolerated on a resident list, whose bytes are copied as they stand, but
    // refused on a non-resident one.
    if (a->flags & (ATTR_IS_ENCRYPTED | ATTR_IS_SPARSE)) {
      if (a->non_resident) {
        ntfs_log_error(fn, vol->mp, "Non-resident attribute list attribute is encrypted/sparse.  Not allowed.%s", kMftCorrupt);
        err = Q_EIO;
        goto fail;
      }
      ntfs_log_warning(fn, vol->mp,
                       "Resident attribute list attribute is marked encrypted/sparse which is not true.  However, "
                       "Windows allows this and chkdsk does not detect or correct it so we will just ignore the "
                       "invalid flags and pretend they are not set.");
    }
    // The size comes from the disk and sets the allocation, so it is held between 1 and
    // kMaxAttrList. A resident value must also lie inside its attribute.
    const int64_t size = a->non_resident ? a->nonres.data_size : a->resident.value_length;
    if (size < 1 || size > kMaxAttrList ||
        (!a->non_resident && uint64_t{a->resident.value_offset} + a->resident.value_length > a->length)) {
      ntfs_log_error(fn, vol->mp, "$MFT attribute list attribute has invalid size.%s", kMftCorrupt);
      err = Q_EIO;
      goto fail;
    }
    ni->attr_list_size = static_cast<uint32_t>(size);
    // Rounds up to a multiple of 1024, so a list of 1500 bytes gets 2048. attr_list_size keeps the
    // exact length for the walk below.
    ni->attr_list_alloc = (ni->attr_list_size + 1023) & ~1023u;
    ni->attr_list = static_cast<uint8_t*>(kshim_alloc(ni->attr_list_alloc));
    if (ni->attr_list == nullptr) {
      ntfs_log_error(fn, vol->mp, "Not enough memory to allocate buffer for attribute list.");
      err = Q_ENOMEM;
      goto fail;
    }
    if (!a->non_resident) {
      memcpy(ni->attr_list, ntfs_attr_value(a), ni->attr_list_size);
    } else {
      NInoSet(ni, NInoAttrListNonRes);
      if (a->nonres.lowest_vcn != 0) {
        ntfs_log_error(fn, vol->mp, "Attribute list has non-zero lowest_vcn.%s", kMftCorrupt);
        err = Q_EIO;
        goto fail;
      }
      // The list's own runlist is needed first, as the read after it finds the clusters through
      // it.
      err = ntfs_mapping_pairs_decompress(vol, a, &ni->attr_list_rl.rl);
      if (err != 0) {
        ntfs_log_error(fn, vol->mp, "Mapping pairs decompression failed with error code %d.%s", err, kMftCorrupt);
        goto fail;
      }
      // The initialized size is also from the disk, so it is clamped to between 0 and the list
      // size before use.
      err = ntfs_rl_read(vol, &ni->attr_list_rl.rl, ni->attr_list, size,
                         std::clamp<int64_t>(a->nonres.initialized_size, 0, size));
      if (err != 0) {
        ntfs_log_error(fn, vol->mp, "Failed to load attribute list attribute with error code %d.", err);
        goto fail;
      }
    }
    // The first $DATA entry must name record 0 itself.
    bool found = false;
    for (size_t ofs = 0; ofs < ni->attr_list_size;) {
      // Each entry is checked before it is copied. A bad one ends the walk with found still false,
      // which is reported as corruption below.
      if (ntfs_attr_list_entry_check(ni->attr_list, ni->attr_list_size, ofs) != 0) break;
      ntfs_attr_list_entry e;
      memcpy(&e, ni->attr_list + ofs, sizeof e);
      // The walk relies on entries being ordered by type: lower types are skipped, and a higher
      // one means there is no $DATA entry.
      if (e.type < AT_DATA) {
        ofs += e.length;
        continue;
      }
      if (e.type > AT_DATA) break;
      if (e.name_length != 0 || e.lowest_vcn != 0) break;
      // Both the record number and the sequence number must match. If the first extent lived in
      // another record, finding that record would need the very runlist being built.
      if (ntfs_mref_record(e.mft_reference) != FILE_MFT || ntfs_mref_seq(e.mft_reference) != ni->seq_no) {
        ntfs_log_error(fn, vol->mp,
                       "BUG: The first $DATA extent of $MFT is not in the base mft record.  Please report you saw "
                       "this message to %s.",
                       "the maintainers of this driver");
        err = Q_EIO;
        goto fail;
      }
      found = true;
      break;
    }
    if (!found) {
      ntfs_log_error(fn, vol->mp, "Could not find first extent of $DATA attribute in attribute list.%s", kMftCorrupt);
      err = Q_EIO;
      goto fail;
    }
  }
  // The $DATA extents.  Records of later extents are mapped through $MFT
  // itself, which works once the first extent is in the runlist.
  ntfs_attr_cursor_rewind(&ctx);
  for (;;) {
    // Asks for the extent that starts at next_vcn. With 256 clusters in extents 0 to 99 and 100 to
    // 255, the loop asks for 0, then 100, and leaves once next_vcn is 256.
    err = ntfs_attr_lookup(AT_DATA, AT_NO_NAME, 0, next_vcn, nullptr, 0, &ctx);
    if (err != 0) {
      if (err == Q_ENOENT) {
        // With no extent at all the error stands. After at least one, it only means the end, and
        // the check behind the loop decides whether the runlist is complete.
        if (next_vcn == 0) {
          ntfs_log_error(fn, vol->mp, "$MFT/$DATA attribute not found.%s", kMftCorrupt);
        } else {
          err = 0;  // no further extent: checked below
        }
      } else {
        ntfs_log_error(fn, vol->mp, "Failed to lookup $MFT/$DATA attribute extent.%s", kMftCorrupt);
      }
      break;
    }
    a = ctx.a;
    if (!a->non_resident) {
      ntfs_log_error(fn, vol->mp, "$MFT must be non-resident but a resident extent was found.%s", kMftCorrupt);
      err = Q_EIO;
      break;
    }
    if (a->flags & (ATTR_COMPRESSION_MASK | ATTR_IS_ENCRYPTED | ATTR_IS_SPARSE)) {
      ntfs_log_error(fn, vol->mp,
                     "$MFT must be uncompressed, non-sparse, and unencrypted but a compressed/sparse/encrypted "
                     "extent was found.%s",
                     kMftCorrupt);
      err = Q_EIO;
      break;
    }
    if (a->nonres.lowest_vcn != next_vcn) {
      if (next_vcn == 0) {
        ntfs_log_error(fn, vol->mp, "$MFT/$DATA attribute not found.%s", kMftCorrupt);
        err = Q_ENOENT;
      } else {
        err = 0;  // the list holds no extent starting there
      }
      break;
    }
    // Record reads through $MFT take its runlist lock shared; the runlist
    // grows under it held exclusive (the record just found is mapped, not
    // locked).
    lck_rw_lock_exclusive(ni->rl.lock);
    // Passes the runlist gathered so far, so the runs of this extent are added to those of the
    // earlier ones.
    err = ntfs_mapping_pairs_decompress(vol, a, &ni->rl.rl);
    lck_rw_unlock_exclusive(ni->rl.lock);
    if (err != 0) {
      ntfs_log_error(fn, vol->mp, "Mapping pairs decompression failed with error code %d.%s", err, kMftCorrupt);
      break;
    }
    // Sizes are taken from the first extent alone. Allocation must be in whole clusters, the other
    // two in whole records, and initialized <= data <= allocated must hold.
    if (next_vcn == 0) {
      const int64_t as = a->nonres.allocated_size, ds = a->nonres.data_size, is = a->nonres.initialized_size;
      if ((as & vol->cluster_size_mask) || (ds & vol->mft_record_size_mask) || (is & vol->mft_record_size_mask) ||
          is < 0 || as < ds || ds < is) {
        ntfs_log_error(fn, vol->mp, "$DATA attribute contains invalid size.%s", kMftCorrupt);
        err = Q_EIO;
        break;
      }
      // Keeps record numbers within 32 bits. With 1024-byte records the limit is reached at 4 TiB
      // of $MFT data.
      if ((static_cast<uint64_t>(ds) >> vol->mft_record_size_shift) >= (uint64_t{1} << 32)) {
        ntfs_log_error(fn, vol->mp, "$MFT is too big.  Aborting.");
        err = Q_EFBIG;
        break;
      }
      ni->allocated_size = as;
      ni->data_size = ds;
      ni->initialized_size = is;
      alloc = as;
      // The system vnode of $MFT: record reads through it need it from now on.
      vol->mft_ni = ni;
      err = ntfs_inode_vnode_create(ni, true, nullptr, nullptr, true);
      if (err != 0) {
        ntfs_log_error(fn, vol->mp, "Failed to create a system vnode for $MFT (error %d).", err);
        // Clearing this makes the failure path take its branch without a vnode and reclaim the
        // inode directly.
        vol->mft_ni = nullptr;
        break;
      }
      // This lasting reference is separate from the one that came with the new vnode, which is
      // dropped by vnode_put at the end.
      vnode_ref(ni->vn);
    }
    const VCN highest = a->nonres.highest_vcn;
    // Rejects an extent that covers no clusters, which would otherwise leave next_vcn where it
    // was.
    if (highest < a->nonres.lowest_vcn) {
      ntfs_log_error(fn, vol->mp, "Invalid highest vcn in attribute extent.%s", kMftCorrupt);
      err = Q_EIO;
      break;
    }
    if (highest <= last_vcn) {
      ntfs_log_error(fn, vol->mp, "Corrupt attribute extent would cause endless loop, aborting.%s", kMftCorrupt);
      err = Q_EIO;
      break;
    }
    last_vcn = highest;
    next_vcn = highest + 1;
    if (next_vcn >= (alloc >> vol->cluster_size_shift)) break;
  }
  // Released here for success and loop errors alike, which is why errors from now on go to
  // fail_vnode and not to fail. It also comes before rec is freed, as the cursor points into that
  // buffer.
  ntfs_attr_cursor_release(&ctx);
  // The last extent must end exactly on the last allocated cluster: 1 MiB with 4096-byte clusters
  // needs last_vcn 255. A gap or an overrun both count as failure.
  if (err == 0 && last_vcn != (alloc >> vol->cluster_size_shift) - 1) {
    ntfs_log_error(fn, vol->mp,
                   "Failed to load the complete runlist for $MFT/$DATA.  Driver bug or corrupt $MFT.  Run chkdsk.");
    err = Q_EIO;
  }
  if (err != 0) goto fail_vnode;
  kshim_free(rec);
  ntfs_inode_wakeup(ni);
  vnode_put(ni->vn);  // the system reference stays (vnode_ref above)
  // The runlist is whole, but the read-ahead stays stopped until the mount
  // has loaded the system files (ntfs_mount resumes it).
  return 0;
fail:
  ntfs_attr_cursor_release(&ctx);
fail_vnode:
  kshim_free(rec);
  // With a vnode in place, the inode has to go by way of it. The pointer is kept in a local
  // because ni may be gone once the vnode is let go.
  if (vol->mft_ni == ni && ni->vn != nullptr) {
    vnode_t vn = ni->vn;
    vol->mft_ni = nullptr;
    ntfs_inode_wakeup(ni);
    // Undoes the lasting reference first, marks the vnode for recycling, and then drops the
    // remaining hold so that it can be reclaimed.
    vnode_rele(vn);
    vnode_recycle(vn);
    vnode_put(vn);
  } else {
    vol->mft_ni = nullptr;
    ntfs_inode_reclaim(ni);
  }
  return err;
}
