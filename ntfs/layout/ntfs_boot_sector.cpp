/*
 * Decodes and checks the NTFS boot sector under two separate sets of rules.
 * ntfs_boot_sector_is_valid applies the driver's rules, and ntfs_boot_sector_driver_geometry then
 * derives sizes and limits from a sector that has passed them. ntfs_boot_sector_reader_check
 * stands alone, checking and decoding in one step with its own limits. Smaller helpers handle the
 * checksum, the encoded size bytes and the backup sector's position.
 */
#include "ntfs/layout/ntfs_boot_sector.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "ntfs/layout/ntfs_mft_record.h"
#include "platform/errno/qerrno.h"

// Adds the first 20 little-endian words, wrapping at 32 bits. The stored checksum follows these 80
// bytes and so is not part of its own sum.
uint32_t ntfs_boot_sector_checksum(const uint8_t* sector) {
  uint32_t sum = 0;
  for (size_t i = 0; i < 80; i += 4) sum += ntfs_get_le32(sector + i);
  return sum;
}

// A positive v counts clusters, and any other value is a negated power of two: -10 gives 1 << 10 =
// 1024 bytes. On failure *bytes is left as it was.
bool ntfs_boot_size_decode(int8_t v, uint32_t cluster_size, uint64_t* bytes) {
  if (v > 0) {
    *bytes = static_cast<uint64_t>(v) * cluster_size;
    return true;
  }
  // Widening to int first lets -128 become 128, which the next line refuses, as a shift of 64 or
  // more is undefined.
  int shift = -static_cast<int>(v);
  if (shift >= 64) return false;
  *bytes = uint64_t{1} << shift;
  return true;
}

// Values from 244 up are negated shifts: 244 gives 1 << 12 = 4096 sectors. Lower ones must be a
// power of two up to 128. The result 0 means invalid.
uint32_t ntfs_boot_sectors_per_cluster(uint8_t raw) {
  if (raw >= 244) return 1u << (256 - raw);
  if (raw != 0 && raw <= 128 && (raw & (raw - 1)) == 0) return raw;
  return 0;
}

// Gives the start of the last whole sector, or 0 when there are fewer than two. For 1 MiB with
// 512-byte sectors that is 2047 * 512 = 1048064.
uint64_t ntfs_boot_backup_offset(uint64_t device_bytes, uint32_t sector_size) {
  if (sector_size == 0 || device_bytes / sector_size < 2) return 0;
  return (device_bytes / sector_size - 1) * sector_size;
}

// The sector count in the boot sector excludes the backup, so count times sector size must land
// exactly on offset. An offset of 0 means there is no backup place.
bool ntfs_boot_backup_in_place(const uint8_t* sector, uint64_t offset) {
  const auto* b = reinterpret_cast<const ntfs_boot_sector*>(sector);
  uint64_t at;
  return offset != 0 && std::memcmp(b->oem_id, NTFS_OEM_ID, 8) == 0 && b->number_of_sectors > 0 &&
         !__builtin_mul_overflow(static_cast<uint64_t>(b->number_of_sectors), uint64_t{b->bytes_per_sector}, &at) &&
         at == offset;
}

namespace {

bool IsPow2(uint64_t v) { return v != 0 && (v & (v - 1)) == 0; }

// 1, 2, 4, 8, 16, 32 or 64 clusters, or 2^9..2^31 bytes.
bool DriverSizeByteOk(int8_t v) {
  if (v > 0) return v <= 64 && IsPow2(static_cast<uint64_t>(v));
  return v >= -31 && v <= -9;
}

// Reader: -16..-9 (2^9..2^16 bytes) or 1..64 clusters; the result a power of
// two from 512 to 65536.
bool ReaderSize(int8_t v, uint32_t cluster_size, uint32_t* out) {
  uint64_t bytes;
  if (v > 0) {
    if (v > 64) return false;
  } else if (v < -16 || v > -9) {
    return false;
  }
  if (!ntfs_boot_size_decode(v, cluster_size, &bytes)) return false;
  // The range test above lets cluster counts such as 3 through. With 4096-byte clusters that makes
  // 12288, which is refused here as no power of two.
  if (!IsPow2(bytes) || bytes < 512 || bytes > 65536) return false;
  *out = static_cast<uint32_t>(bytes);
  return true;
}

}  // namespace

bool ntfs_boot_sector_is_valid(const uint8_t* buf, size_t len, uint32_t* warnings) {
  if (warnings) *warnings = 0;
  if (buf == nullptr || len < NTFS_BOOT_SECTOR_SIZE) return false;
  const auto* b = reinterpret_cast<const ntfs_boot_sector*>(buf);
  if (std::memcmp(b->oem_id, NTFS_OEM_ID, 8) != 0) return false;
  uint16_t bps = b->bytes_per_sector;
  if (bps < 256 || bps > 4096 || !IsPow2(bps)) return false;
  uint8_t spc = b->sectors_per_cluster;
  if (spc == 0 || spc > 128 || !IsPow2(spc)) return false;  // negative form refused
  if (static_cast<uint32_t>(bps) * spc > 65536) return false;
  if (b->reserved_sectors != 0 || b->fats != 0 || b->root_entries != 0 || b->sectors != 0 ||
      b->sectors_per_fat != 0 || b->large_sectors != 0) {
    return false;
  }
  if (!DriverSizeByteOk(b->clusters_per_mft_record) ||
      !DriverSizeByteOk(b->clusters_per_index_block)) {
    return false;
  }
  if (warnings) {
    // A stored checksum of 0 counts as not set. A mismatch only raises a warning and does not make
    // the sector invalid.
    if (b->checksum != 0 && b->checksum != ntfs_boot_sector_checksum(buf)) {
      *warnings |= NTFS_BOOT_WARN_CHECKSUM;
    }
    if (b->end_of_sector_marker != NTFS_BOOT_END_MARKER) *warnings |= NTFS_BOOT_WARN_END_MARKER;
  }
  return true;
}

// Unlike ntfs_boot_sector_is_valid, this insists on the end marker, takes the negated form of
// sectors per cluster and allows clusters up to 2 MiB. *out is written only after every check has
// passed.
int ntfs_boot_sector_reader_check(const uint8_t* buf, size_t len, ntfs_boot_geometry* out) {
  if (buf == nullptr || out == nullptr || len < NTFS_BOOT_SECTOR_SIZE) return Q_EINVAL;
  const auto* b = reinterpret_cast<const ntfs_boot_sector*>(buf);
  if (std::memcmp(b->oem_id, NTFS_OEM_ID, 8) != 0) return Q_EINVAL;
  if (buf[510] != 0x55 || buf[511] != 0xAA) return Q_EINVAL;
  uint32_t bps = b->bytes_per_sector;
  if (bps < 256 || bps > 4096 || !IsPow2(bps)) return Q_EINVAL;
  uint32_t spc = ntfs_boot_sectors_per_cluster(b->sectors_per_cluster);
  if (spc == 0) return Q_EINVAL;
  uint64_t cluster = static_cast<uint64_t>(bps) * spc;
  if (cluster > (uint64_t{2} << 20)) return Q_EINVAL;
  int64_t nsec = b->number_of_sectors;
  // Dividing the limit by bps ensures that the volume size in bytes fits in an int64_t.
  if (nsec <= 0 || static_cast<uint64_t>(nsec) > static_cast<uint64_t>(INT64_MAX) / bps) {
    return Q_EINVAL;
  }
  uint64_t total_clusters = static_cast<uint64_t>(nsec) / spc;
  uint32_t record_size, index_size;
  if (!ReaderSize(b->clusters_per_mft_record, static_cast<uint32_t>(cluster), &record_size) ||
      !ReaderSize(b->clusters_per_index_block, static_cast<uint32_t>(cluster), &index_size)) {
    return Q_EINVAL;
  }
  if (b->mft_lcn <= 0 || static_cast<uint64_t>(b->mft_lcn) >= total_clusters) return Q_EINVAL;
  out->sector_size = bps;
  out->cluster_size = static_cast<uint32_t>(cluster);
  out->record_size = record_size;
  out->index_size = index_size;
  out->total_clusters = total_clusters;
  out->mft_lcn = b->mft_lcn;
  out->mftmirr_lcn = b->mftmirr_lcn;
  out->serial = b->volume_serial_number;
  return 0;
}

int ntfs_geometry_errno(ntfs_geometry_verdict v) {
  switch (v) {
    case NTFS_GEOMETRY_OK: return 0;
    case NTFS_GEOMETRY_SECTOR_BELOW_DEVICE:
    case NTFS_GEOMETRY_CLUSTER_BELOW_SECTOR:
    case NTFS_GEOMETRY_RECORD_ABOVE_PAGE:
    case NTFS_GEOMETRY_INDEX_BELOW_SECTOR: return Q_ENOTSUP;
    default: return Q_EINVAL;
  }
}

// Expects a sector that ntfs_boot_sector_is_valid has accepted, since it tests no pointers and
// ignores the results of the size decoding. Fields are filled as the checks proceed, so an early
// verdict leaves the later ones zero.
ntfs_geometry_verdict ntfs_boot_sector_driver_geometry(const uint8_t* buf, uint32_t device_block_size,
                                                       ntfs_driver_geometry* out) {
  const auto* b = reinterpret_cast<const ntfs_boot_sector*>(buf);
  *out = ntfs_driver_geometry{};
  out->sector_size = b->bytes_per_sector;
  if (out->sector_size < device_block_size) return NTFS_GEOMETRY_SECTOR_BELOW_DEVICE;
  const uint32_t spc = b->sectors_per_cluster;
  out->cluster_size = out->sector_size * spc;
  if (out->cluster_size < out->sector_size) return NTFS_GEOMETRY_CLUSTER_BELOW_SECTOR;
  uint64_t record = 0, index = 0;
  ntfs_boot_size_decode(b->clusters_per_mft_record, out->cluster_size, &record);
  ntfs_boot_size_decode(b->clusters_per_index_block, out->cluster_size, &index);
  out->mft_record_size = static_cast<uint32_t>(record);
  if (record > NTFS_DRIVER_PAGE_SIZE) return NTFS_GEOMETRY_RECORD_ABOVE_PAGE;
  out->index_block_size = index > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(index);
  // A positive size byte is used directly as a count of clusters; otherwise the count is in
  // sectors. For -12 and 512-byte sectors it is 4096 / 512 = 8.
  out->blocks_per_index_block = b->clusters_per_index_block > 0
                                    ? static_cast<uint32_t>(b->clusters_per_index_block)
                                    : out->index_block_size / out->sector_size;
  if (index < out->sector_size) return NTFS_GEOMETRY_INDEX_BELOW_SECTOR;
  const int64_t nsec = b->number_of_sectors;
  // The shift replaces a division and needs spc to be a power of two: 8 sectors per cluster shift
  // by 3. A negative sector count is taken as 0, so the mft_lcn check below then fails.
  out->nr_clusters = static_cast<uint64_t>(nsec < 0 ? 0 : nsec) >> std::countr_zero(spc);
  if (out->nr_clusters >= (uint64_t{1} << 32)) return NTFS_GEOMETRY_64BIT_CLUSTERS;
  out->mft_lcn = b->mft_lcn;
  out->mftmirr_lcn = b->mftmirr_lcn;
  if (b->mft_lcn < 0 || static_cast<uint64_t>(b->mft_lcn) >= out->nr_clusters) return NTFS_GEOMETRY_MFT_BEYOND_END;
  if (b->mftmirr_lcn < 0 || static_cast<uint64_t>(b->mftmirr_lcn) >= out->nr_clusters) {
    return NTFS_GEOMETRY_MFTMIRR_BEYOND_END;
  }
  // The most records $MFTMirr may hold; its $DATA, read later, may hold fewer.
  out->mft_mirror_records = ntfs_mft_mirror_records(out->cluster_size, out->mft_record_size, INT64_MAX, INT64_MAX,
                                                    INT64_MAX);
  const uint32_t cluster_or_page = out->cluster_size < NTFS_DRIVER_PAGE_SIZE ? out->cluster_size : NTFS_DRIVER_PAGE_SIZE;
  // The buffer is never smaller than one record, so the division below gives at least 1. With
  // 512-byte sectors and clusters and 1024-byte records, it is 1024 bytes and holds one.
  out->mft_buffer_size = std::max({out->mft_record_size, out->sector_size, cluster_or_page});
  out->mft_records_per_buffer = out->mft_buffer_size / out->mft_record_size;
  return NTFS_GEOMETRY_OK;
}
