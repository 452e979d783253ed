// MFT records ("FILE" records), MFT references and the system record numbers.
//
// Record n of the master file table lies at byte n * record size of $MFT's
// unnamed $DATA.  Each record starts with the header below, is protected by
// the update sequence array (ntfs_usa.h), and holds attribute records from
// attrs_offset up to the 0xFFFFFFFF end marker (ntfs_attr_record.h).
//
// An MFT reference is 64 bits: the record number in the low 48 bits and the
// record's sequence number (reuse count) in the high 16.  A sequence number of
// 0 in a reference matches any record.

#ifndef QM_NTFS_LAYOUT_NTFS_MFT_RECORD_H_
#define QM_NTFS_LAYOUT_NTFS_MFT_RECORD_H_

#include <cstddef>
#include <cstdint>

#include "ntfs/layout/ntfs_endian.h"
#include "ntfs/layout/ntfs_usa.h"

// Block magics (the first four bytes, read as a little-endian u32).
enum : uint32_t {
  NTFS_MAGIC_FILE = 0x454c4946,  // "FILE": MFT record
  NTFS_MAGIC_INDX = 0x58444e49,  // "INDX": index block
  NTFS_MAGIC_BAAD = 0x44414142,  // "BAAD": multi-sector check failed (torn write)
  NTFS_MAGIC_HOLE = 0x454c4f48,  // "HOLE": never written back
  NTFS_MAGIC_RSTR = 0x52545352,  // "RSTR": $LogFile restart page
  NTFS_MAGIC_RCRD = 0x44524352,  // "RCRD": $LogFile record page
  NTFS_MAGIC_CHKD = 0x444b4843,  // "CHKD": $LogFile restart page modified by chkdsk
};

// MFT record header flags.
enum : uint16_t {
  MFT_RECORD_IN_USE = 0x0001,
  MFT_RECORD_IS_DIRECTORY = 0x0002,
  MFT_RECORD_IS_4 = 0x0004,           // set on $Extend's view-index files
  MFT_RECORD_IS_VIEW_INDEX = 0x0008,  // the record holds a view index ($Secure, $Quota, ...)
};

#pragma pack(push, 1)
struct ntfs_mft_record {
  uint32_t magic;               // 0: "FILE" ("BAAD" after a detected torn write)
  uint16_t usa_ofs;             // 4: update sequence array offset
  uint16_t usa_count;           // 6: update sequence array count (1 + record size / 512)
  uint64_t lsn;                 // 8: $LogFile sequence number of the last logged change
  uint16_t sequence_number;     // 16: reuse count
  uint16_t link_count;          // 18: hard link count
  uint16_t attrs_offset;        // 20: offset of the first attribute (8-byte aligned)
  uint16_t flags;               // 22: MFT_RECORD_IN_USE, MFT_RECORD_IS_DIRECTORY
  uint32_t bytes_in_use;        // 24: bytes in use
  uint32_t bytes_allocated;     // 28: bytes allocated (the record size)
  uint64_t base_mft_record;     // 32: base record's MFT reference for an extension, else 0
  uint16_t next_attr_instance;  // 40: next attribute instance number
  uint16_t reserved;            // 42: (3.1+) reserved
  uint32_t mft_record_number;   // 44: (3.1+) this record's number
};
#pragma pack(pop)

static_assert(sizeof(ntfs_mft_record) == 48);
static_assert(offsetof(ntfs_mft_record, usa_ofs) == 4);
static_assert(offsetof(ntfs_mft_record, lsn) == 8);
static_assert(offsetof(ntfs_mft_record, sequence_number) == 16);
static_assert(offsetof(ntfs_mft_record, attrs_offset) == 20);
static_assert(offsetof(ntfs_mft_record, flags) == 22);
static_assert(offsetof(ntfs_mft_record, bytes_in_use) == 24);
static_assert(offsetof(ntfs_mft_record, bytes_allocated) == 28);
static_assert(offsetof(ntfs_mft_record, base_mft_record) == 32);
static_assert(offsetof(ntfs_mft_record, next_attr_instance) == 40);
static_assert(offsetof(ntfs_mft_record, mft_record_number) == 44);

// The update sequence array of a freshly laid-out record starts here on
// every volume version; the record-number field at 44 exists on 3.1 and later.
inline constexpr uint16_t NTFS_MFT_RECORD_USA_OFFSET = 48;
// The older (3.0) header ends at 42.
inline constexpr uint16_t NTFS_MFT_RECORD_HEADER_SIZE_V30 = 42;

// System files: $MFT records with fixed numbers.
enum ntfs_system_file : uint32_t {
  FILE_MFT = 0,       // $MFT
  FILE_MFTMirr = 1,   // $MFTMirr
  FILE_LogFile = 2,   // $LogFile
  FILE_Volume = 3,    // $Volume
  FILE_AttrDef = 4,   // $AttrDef
  FILE_root = 5,      // root directory
  FILE_Bitmap = 6,    // $Bitmap
  FILE_Boot = 7,      // $Boot
  FILE_BadClus = 8,   // $BadClus
  FILE_Secure = 9,    // $Secure
  FILE_UpCase = 10,   // $UpCase
  FILE_Extend = 11,   // $Extend
  FILE_reserved12 = 12,            // 12..15 reserved, never given to files
  FILE_mft_data_extension = 16,    // 16..23 reserved for $MFT's own $DATA extension records
  FILE_first_user = 24,            // first record given to files and directories
};

// Records below this number are the system files (0..15).
inline constexpr uint32_t NTFS_SYSTEM_RECORDS = FILE_mft_data_extension;

// $MFT records 0..3 are mirrored in $MFTMirr (and the rest of its cluster when
// a cluster holds more records, up to the system records 0..15, which ntfs-3g
// compares).
inline constexpr uint32_t NTFS_MFT_MIRROR_RECORDS = 4;
inline constexpr uint32_t NTFS_MFT_MIRROR_MAX_RECORDS = 16;

// The number of $MFT records compared with and written to $MFTMirr: four, or
// a cluster's worth up to 16, but never more than $MFTMirr's $DATA holds
// (whole records within the smallest of its allocated, data and initialized
// sizes), since past those sizes a read of the mirror gives zeros.  The
// checker and the driver both use this.
uint32_t ntfs_mft_mirror_records(uint32_t cluster_size, uint32_t record_size, int64_t allocated_size,
                                 int64_t data_size, int64_t initialized_size);
// This system never creates a record number of 2^32 or more.
inline constexpr uint64_t NTFS_MAX_MFT_RECORD_NUMBER = 0xFFFFFFFFull;

inline constexpr uint64_t NTFS_MREF_MASK = 0x0000FFFFFFFFFFFFull;

// Record number (low 48 bits) of an MFT reference.
inline constexpr uint64_t ntfs_mref_record(uint64_t ref) { return ref & NTFS_MREF_MASK; }
// Sequence number (high 16 bits) of an MFT reference.
inline constexpr uint16_t ntfs_mref_seq(uint64_t ref) { return static_cast<uint16_t>(ref >> 48); }
// Builds a reference from a record number (truncated to 48 bits) and a sequence number.
inline constexpr uint64_t ntfs_mref_make(uint64_t record, uint16_t seq) {
  return (record & NTFS_MREF_MASK) | (static_cast<uint64_t>(seq) << 48);
}
// Whether a reference names a record with the given sequence number: a
// reference sequence number of 0 matches any.
inline constexpr bool ntfs_mref_seq_matches(uint64_t ref, uint16_t record_seq) {
  return ntfs_mref_seq(ref) == 0 || ntfs_mref_seq(ref) == record_seq;
}

// Record validity as the driver applies it after the multi-sector check: the
// magic is "FILE", bytes allocated <= mft_record_size, bytes in use <= bytes
// allocated, and attrs_offset + 8 <= bytes in use.  rec must hold len bytes; a
// len below 48 or below bytes_allocated is refused too.
bool ntfs_mft_record_is_valid(const uint8_t* rec, size_t len, uint32_t mft_record_size);

// The read-only reader's record check: magic "FILE"; attrs_offset >= 42 and a
// multiple of 8; attrs_offset + 8 <= bytes in use <= record_size; bytes
// allocated == record_size.  rec holds record_size bytes.  0 or Q_EIO.
int ntfs_mft_record_reader_check(const uint8_t* rec, uint32_t record_size);

// Writes a fresh, empty record into buf (record_size bytes): zeroed, "FILE",
// update sequence array at 48 with count record_size / 512 + 1 and USN 1,
// sequence number 1, first attribute at the array's end rounded up to 8 with
// the end marker there, bytes in use = that offset + 8, bytes allocated =
// record_size; on version 3.1 and later (major > 3, or 3 with minor != 0) the
// record number at 44.  Q_ERANGE for a record number of 2^32 or more (the
// driver's lay-out over a volume logs "Mft record number 0x%llx exceeds
// maximum of 2^32."); Q_EINVAL for a record size below 512, above 65536 or
// not a multiple of 512 (the driver treats a record size below 512 as fatal).
int ntfs_mft_record_lay_out(uint8_t* buf, uint32_t record_size, uint64_t mft_no,
                            uint8_t major_ver, uint8_t minor_ver);

#endif  // QM_NTFS_LAYOUT_NTFS_MFT_RECORD_H_
