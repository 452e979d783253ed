// The NTFS boot sector: the first 512 bytes of a volume (a backup copy lies in
// the volume's last sector, an older backup location is its middle sector).
//
// Two acceptance rules exist side by side and both are kept here:
//  - the driver's (`ntfs_boot_sector_is_valid`): strict about the legacy BPB
//    fields, refuses the negative sectors-per-cluster form and clusters above
//    64 KiB, and only warns about a bad checksum or a missing end marker;
//  - the read-only reader's (`ntfs_boot_sector_reader_check`): requires the
//    end marker, accepts clusters up to 2 MiB (the negative form), and derives
//    the geometry the reader works with.
// Quirks: sectors-per-cluster 244..255 is a signed byte -12..-1 meaning a
// cluster of 2^-v sectors; the record and index-block size bytes at 64 and 68
// are signed: v > 0 means v clusters, v <= 0 means 2^-v bytes.

#ifndef QM_NTFS_LAYOUT_NTFS_BOOT_SECTOR_H_
#define QM_NTFS_LAYOUT_NTFS_BOOT_SECTOR_H_

#include <cstddef>
#include <cstdint>

#include "ntfs/layout/ntfs_endian.h"

#pragma pack(push, 1)
struct ntfs_boot_sector {
  uint8_t jump[3];                   // 0: the formatter writes EB 52 90
  char oem_id[8];                    // 3: "NTFS    "; anything else is not NTFS
  uint16_t bytes_per_sector;         // 11: 256..4096, a power of two
  uint8_t sectors_per_cluster;       // 13: 1..128 (power of two) or 244..255 = 2^-(signed v)
  uint16_t reserved_sectors;         // 14: 0
  uint8_t fats;                      // 16: FAT count, 0
  uint16_t root_entries;             // 17: 0
  uint16_t sectors;                  // 19: 16-bit sector count, 0
  uint8_t media_type;                // 21: media descriptor, the formatter writes 0xF8
  uint16_t sectors_per_fat;          // 22: 0
  uint16_t sectors_per_track;        // 24: the formatter writes 63
  uint16_t heads;                    // 26: the formatter writes 255
  uint32_t hidden_sectors;           // 28: partition offset in sectors as the caller passes it
  uint32_t large_sectors;            // 32: 32-bit sector count, 0
  uint8_t physical_drive;            // 36: the formatter writes 0x80
  uint8_t current_head;              // 37: 0
  uint8_t extended_boot_signature;   // 38: the formatter writes 0x80
  uint8_t reserved2;                 // 39: 0
  int64_t number_of_sectors;         // 40: signed; device sectors minus one
  int64_t mft_lcn;                   // 48: first cluster of $MFT
  int64_t mftmirr_lcn;               // 56: first cluster of $MFTMirr
  int8_t clusters_per_mft_record;    // 64: v > 0: v clusters; v <= 0: 2^-v bytes
  uint8_t reserved0[3];              // 65: 0
  int8_t clusters_per_index_block;   // 68: same encoding as clusters_per_mft_record
  uint8_t reserved1[3];              // 69: 0
  uint64_t volume_serial_number;     // 72
  uint32_t checksum;                 // 80: 0 = none, else sum of the 20 u32 words at 0..79
  uint8_t bootstrap[426];            // 84: boot code / "Not a bootable disk" stub
  uint16_t end_of_sector_marker;     // 510: bytes 55 AA (0xAA55 little-endian)
};
#pragma pack(pop)

static_assert(sizeof(ntfs_boot_sector) == 512);
static_assert(offsetof(ntfs_boot_sector, bytes_per_sector) == 11);
static_assert(offsetof(ntfs_boot_sector, sectors_per_cluster) == 13);
static_assert(offsetof(ntfs_boot_sector, hidden_sectors) == 28);
static_assert(offsetof(ntfs_boot_sector, number_of_sectors) == 40);
static_assert(offsetof(ntfs_boot_sector, mft_lcn) == 48);
static_assert(offsetof(ntfs_boot_sector, mftmirr_lcn) == 56);
static_assert(offsetof(ntfs_boot_sector, clusters_per_mft_record) == 64);
static_assert(offsetof(ntfs_boot_sector, clusters_per_index_block) == 68);
static_assert(offsetof(ntfs_boot_sector, volume_serial_number) == 72);
static_assert(offsetof(ntfs_boot_sector, checksum) == 80);
static_assert(offsetof(ntfs_boot_sector, bootstrap) == 84);
static_assert(offsetof(ntfs_boot_sector, end_of_sector_marker) == 510);

inline constexpr size_t NTFS_BOOT_SECTOR_SIZE = 512;
inline constexpr char NTFS_OEM_ID[9] = "NTFS    ";          // 8 bytes, no NUL on disk
inline constexpr uint16_t NTFS_BOOT_END_MARKER = 0xAA55;    // bytes 55 AA
inline constexpr uint8_t NTFS_BOOT_JUMP[3] = {0xEB, 0x52, 0x90};
inline constexpr uint8_t NTFS_BOOT_MEDIA_TYPE = 0xF8;
inline constexpr uint16_t NTFS_BOOT_SECTORS_PER_TRACK = 63;
inline constexpr uint16_t NTFS_BOOT_HEADS = 255;
inline constexpr uint8_t NTFS_BOOT_PHYSICAL_DRIVE = 0x80;
inline constexpr uint8_t NTFS_BOOT_EXTENDED_SIGNATURE = 0x80;
inline constexpr int8_t NTFS_BOOT_MFT_RECORD_1024 = -10;   // the formatter's record size byte
inline constexpr char NTFS_BOOT_NOT_BOOTABLE_TEXT[] = "Not a bootable disk\r\n";

// Warning bits of ntfs_boot_sector_is_valid (the sector is still accepted).
enum : uint32_t {
  NTFS_BOOT_WARN_CHECKSUM = 1u << 0,    // "Invalid boot sector checksum."
  NTFS_BOOT_WARN_END_MARKER = 1u << 1,  // "Invalid end of sector marker."
};
inline constexpr char NTFS_BOOT_WARN_CHECKSUM_TEXT[] = "Invalid boot sector checksum.";
inline constexpr char NTFS_BOOT_WARN_END_MARKER_TEXT[] = "Invalid end of sector marker.";

// The sum of the twenty little-endian 32-bit words at offsets 0..79.
// REQUIRES: sector holds at least 80 bytes.
uint32_t ntfs_boot_sector_checksum(const uint8_t* sector);

// Size in bytes encoded by a record / index-block size byte (offsets 64, 68):
// v > 0 means v clusters, v <= 0 means 2^-v bytes.  Returns false when the
// result does not fit in 64 bits (-v >= 64).  No range policy is applied.
bool ntfs_boot_size_decode(int8_t v, uint32_t cluster_size, uint64_t* bytes);

// Sectors per cluster as a count (1..2^12 for the negative form), or 0 for a
// byte that is neither 1..128 as a power of two nor 244..255.
uint32_t ntfs_boot_sectors_per_cluster(uint8_t raw);

// The backup boot sector lies at the start of the volume's last sector, the
// one the number of sectors leaves out: at number_of_sectors *
// bytes_per_sector.  While the primary is damaged neither is known, so each
// sector size of NTFS_BOOT_BACKUP_SECTOR_SIZES gives one place at the end of
// the device (ntfs_boot_backup_offset), and a sector read there is the backup
// only when it names that place itself (ntfs_boot_backup_in_place).
inline constexpr uint32_t NTFS_BOOT_BACKUP_SECTOR_SIZES[] = {512, 1024, 2048, 4096};
// The offset of the last whole sector of sector_size bytes on a device of
// device_bytes; 0 when the device holds fewer than two such sectors.
uint64_t ntfs_boot_backup_offset(uint64_t device_bytes, uint32_t sector_size);
// True when the sector read at offset says that offset is its volume's last
// sector.  REQUIRES: sector holds at least 512 bytes.
bool ntfs_boot_backup_in_place(const uint8_t* sector, uint64_t offset);

// The driver's acceptance (see the file comment).  buf must hold at least 512
// bytes (fewer is refused).  *warnings (optional) receives NTFS_BOOT_WARN_*
// bits for conditions the caller should log without refusing.
bool ntfs_boot_sector_is_valid(const uint8_t* buf, size_t len, uint32_t* warnings);

// Geometry the read-only reader takes from an accepted boot sector.
struct ntfs_boot_geometry {
  uint32_t sector_size;     // bytes per sector
  uint32_t cluster_size;    // bytes per cluster (at most 2 MiB)
  uint32_t record_size;     // MFT record size, a power of two 512..65536
  uint32_t index_size;      // index block size, a power of two 512..65536
  uint64_t total_clusters;  // number of sectors / sectors per cluster
  int64_t mft_lcn;          // 0 < mft_lcn < total_clusters
  int64_t mftmirr_lcn;      // as stored, not checked
  uint64_t serial;          // volume serial number
};

// The read-only reader's acceptance: the OEM id and the end marker; bytes per
// sector 256..4096 and a power of two; sectors per cluster a power of two up
// to 128 or 244..255 with a cluster of at most 2 MiB; a non-zero number of
// sectors not above (2^63-1) / bytes per sector; record and index sizes from
// bytes -16..-9 or 1..64, each a power of two 512..65536; a $MFT LCN above 0
// and below the cluster count.  Returns 0 and fills *out, or Q_EINVAL.
int ntfs_boot_sector_reader_check(const uint8_t* buf, size_t len, ntfs_boot_geometry* out);

// Geometry the driver derives from a sector that passed
// ntfs_boot_sector_is_valid.  Sizes are powers of two; each has a mask
// (size - 1) and a shift (log2) derivable with std::countr_zero.
struct ntfs_driver_geometry {
  uint32_t sector_size;           // bytes per sector
  uint32_t cluster_size;          // sector size * sectors per cluster
  uint32_t mft_record_size;       // from offset 64
  uint32_t index_block_size;      // from offset 68
  uint32_t blocks_per_index_block;  // v for a positive byte v, else index size / sector size
  uint64_t nr_clusters;           // number of sectors >> log2(sectors per cluster)
  int64_t mft_lcn;
  int64_t mftmirr_lcn;
  uint32_t mft_mirror_records;    // at most: ntfs_mft_mirror_records without $MFTMirr's sizes
  uint32_t mft_buffer_size;       // max(record size, sector size, min(cluster size, page size))
  uint32_t mft_records_per_buffer;
};

// The page size of the kernel emulation layer, which bounds MFT records.
inline constexpr uint32_t NTFS_DRIVER_PAGE_SIZE = 16384;

// Refusals of the driver's geometry, in the order they are checked; each has
// the message the driver logs (format arguments in brackets) and its errno.
enum ntfs_geometry_verdict : int {
  NTFS_GEOMETRY_OK = 0,
  NTFS_GEOMETRY_SECTOR_BELOW_DEVICE,   // ENOTSUP "Sector size (%u) is smaller than the device block size (%d).  This is not supported.  Sorry." [sector, device]
  NTFS_GEOMETRY_CLUSTER_BELOW_SECTOR,  // ENOTSUP "Cluster size (%u) is smaller than the sector size (%u).  This is not supported.  Sorry." [cluster, sector]
  NTFS_GEOMETRY_RECORD_ABOVE_PAGE,     // ENOTSUP "Mft record size (%u) exceeds the PAGE_SIZE on your system (%u).  This is not supported.  Sorry." [record, 16384]
  NTFS_GEOMETRY_INDEX_BELOW_SECTOR,    // ENOTSUP "Index block size (%u) is smaller than the sector size (%u).  This is not supported.  Sorry." [index, sector]
  NTFS_GEOMETRY_64BIT_CLUSTERS,        // EINVAL "Volume specifies 64-bit clusters but only 32-bit clusters are allowed by Microsoft Windows.  Weird."
  NTFS_GEOMETRY_MFT_BEYOND_END,        // EINVAL "MFT LCN (%lld, 0x%llx) is beyond end of volume.  Weird." [lcn, lcn]
  NTFS_GEOMETRY_MFTMIRR_BEYOND_END,    // EINVAL "MFTMirr LCN (%lld, 0x%llx) is beyond end of volume.  Weird." [lcn, lcn]
};

// The errno of a verdict (0, Q_ENOTSUP or Q_EINVAL).
int ntfs_geometry_errno(ntfs_geometry_verdict v);

// Derives the driver's geometry.  REQUIRES: ntfs_boot_sector_is_valid(buf).
// *out is filled as far as the checks got.
ntfs_geometry_verdict ntfs_boot_sector_driver_geometry(const uint8_t* buf, uint32_t device_block_size,
                                                       ntfs_driver_geometry* out);

#endif  // QM_NTFS_LAYOUT_NTFS_BOOT_SECTOR_H_
