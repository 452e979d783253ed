// Attribute records: the common header, the resident and non-resident forms,
// the attribute type codes and flags, and the values of $STANDARD_INFORMATION
// and $FILE_NAME.
//
// Attributes of an MFT record follow each other from the record's
// attrs_offset, sorted by type (then name, then value for equal names), and
// end with a 32-bit type of 0xFFFFFFFF (AT_TERMINATOR) of which only the type
// is read.  A resident record keeps its value inside itself (24-byte header);
// a non-resident one keeps mapping pairs (ntfs_mapping_pairs.h) that place its
// clusters (64-byte header, 72 when compressed or sparse: compressed_size).

#ifndef QM_NTFS_LAYOUT_NTFS_ATTR_RECORD_H_
#define QM_NTFS_LAYOUT_NTFS_ATTR_RECORD_H_

#include <cstddef>
#include <cstdint>

#include "ntfs/layout/ntfs_endian.h"

// Attribute type codes.
enum : uint32_t {
  AT_ANY = 0,  // any type, in an iterating search (not an attribute)
  AT_STANDARD_INFORMATION = 0x10,
  AT_ATTRIBUTE_LIST = 0x20,
  AT_FILE_NAME = 0x30,
  AT_OBJECT_ID = 0x40,
  AT_SECURITY_DESCRIPTOR = 0x50,
  AT_VOLUME_NAME = 0x60,
  AT_VOLUME_INFORMATION = 0x70,
  AT_DATA = 0x80,
  AT_INDEX_ROOT = 0x90,
  AT_INDEX_ALLOCATION = 0xA0,
  AT_BITMAP = 0xB0,
  AT_REPARSE_POINT = 0xC0,
  AT_EA_INFORMATION = 0xD0,
  AT_EA = 0xE0,
  AT_LOGGED_UTILITY_STREAM = 0x100,
  AT_TERMINATOR = 0xFFFFFFFF,  // end marker after the last attribute of a record
};

// Attribute record flags (offset 0x0C).
enum : uint16_t {
  ATTR_IS_COMPRESSED = 0x0001,     // LZNT1 (compression method 1)
  ATTR_COMPRESSION_MASK = 0x00FF,  // compression method bits
  ATTR_IS_ENCRYPTED = 0x4000,
  ATTR_IS_SPARSE = 0x8000,
};

// Resident flags (offset 0x16).
enum : uint8_t {
  RESIDENT_ATTR_IS_INDEXED = 0x01,  // set on every $FILE_NAME the driver writes
};

// File attribute bits ($STANDARD_INFORMATION and $FILE_NAME).
enum : uint32_t {
  FILE_ATTR_READONLY = 0x00000001,
  FILE_ATTR_HIDDEN = 0x00000002,
  FILE_ATTR_SYSTEM = 0x00000004,
  FILE_ATTR_DIRECTORY = 0x00000010,
  FILE_ATTR_ARCHIVE = 0x00000020,
  FILE_ATTR_DEVICE = 0x00000040,
  FILE_ATTR_NORMAL = 0x00000080,
  FILE_ATTR_TEMPORARY = 0x00000100,
  FILE_ATTR_SPARSE_FILE = 0x00000200,
  FILE_ATTR_REPARSE_POINT = 0x00000400,
  FILE_ATTR_COMPRESSED = 0x00000800,
  FILE_ATTR_OFFLINE = 0x00001000,
  FILE_ATTR_NOT_CONTENT_INDEXED = 0x00002000,
  FILE_ATTR_ENCRYPTED = 0x00004000,
  FILE_ATTR_RECALL_ON_OPEN = 0x00040000,
  FILE_ATTR_RECALL_ON_DATA_ACCESS = 0x00400000,
  FILE_ATTR_DUP_FILE_NAME_INDEX_PRESENT = 0x10000000,  // directory, in $FILE_NAME copies
  FILE_ATTR_DUP_VIEW_INDEX_PRESENT = 0x20000000,       // holds a view index ($Secure, $Quota, ...)
};

// $FILE_NAME name types.
enum : uint8_t {
  FILE_NAME_POSIX = 0,
  FILE_NAME_WIN32 = 1,
  FILE_NAME_DOS = 2,
  FILE_NAME_WIN32_AND_DOS = 3,
};

#pragma pack(push, 1)
// Fields of the resident form, at 0x10 of the record.
struct ntfs_attr_resident_part {
  uint32_t value_length;   // 0x10
  uint16_t value_offset;   // 0x14
  uint8_t resident_flags;  // 0x16: RESIDENT_ATTR_IS_INDEXED
  uint8_t reserved;        // 0x17: 0
};

// Fields of the non-resident form, at 0x10 of the record.
struct ntfs_attr_non_resident_part {
  int64_t lowest_vcn;             // 0x10: first VCN of this extent
  int64_t highest_vcn;            // 0x18: last VCN (lowest_vcn - 1 when it maps nothing)
  uint16_t mapping_pairs_offset;  // 0x20: header size + name bytes, rounded up to 8
  uint8_t compression_unit;       // 0x22: log2 of clusters per compression block, 0 = none
  uint8_t reserved[5];            // 0x23: 0
  int64_t allocated_size;         // 0x28: bytes allocated (first extent only)
  int64_t data_size;              // 0x30: (first extent only)
  int64_t initialized_size;       // 0x38: (first extent only)
  int64_t compressed_size;        // 0x40: only in the 72-byte header (compressed or sparse)
};

struct ntfs_attr_record {
  uint32_t type;           // 0x00: AT_*
  uint32_t length;         // 0x04: length of the whole record, a multiple of 8
  uint8_t non_resident;    // 0x08: 0 resident, 1 non-resident, others corrupt
  uint8_t name_length;     // 0x09: UTF-16 units, 0 = unnamed
  uint16_t name_offset;    // 0x0A: from the record's start
  uint16_t flags;          // 0x0C: ATTR_IS_COMPRESSED / _ENCRYPTED / _SPARSE
  uint16_t instance;       // 0x0E: unique within the MFT record
  union {
    ntfs_attr_resident_part resident;     // when non_resident == 0
    ntfs_attr_non_resident_part nonres;   // when non_resident == 1
  };
};

// $STANDARD_INFORMATION value (48 bytes, 72 with the security id and the rest).
struct ntfs_standard_information {
  uint64_t creation_time;          // 0
  uint64_t last_data_change_time;  // 8
  uint64_t last_mft_change_time;   // 16
  uint64_t last_access_time;       // 24
  uint32_t file_attributes;        // 32: FILE_ATTR_*
  uint32_t maximum_versions;       // 36
  uint32_t version_number;         // 40
  uint32_t class_id;               // 44
  uint32_t owner_id;               // 48: (72-byte form)
  uint32_t security_id;            // 52: (72-byte form)
  uint64_t quota_charged;          // 56: (72-byte form)
  uint64_t usn;                    // 64: (72-byte form)
};

// $FILE_NAME value (FILENAME_ATTR): 66 bytes followed by the UTF-16 name;
// also the key of a directory index entry.
struct ntfs_file_name_attr {
  uint64_t parent_directory;       // 0: parent's MFT reference
  uint64_t creation_time;          // 8
  uint64_t last_data_change_time;  // 16
  uint64_t last_mft_change_time;   // 24
  uint64_t last_access_time;       // 32
  int64_t allocated_size;          // 40: compressed size for compressed/sparse data; 0 for dirs
  int64_t data_size;               // 48: 0 for directories
  uint32_t file_attributes;        // 56: FILE_ATTR_*
  uint32_t reparse_tag;            // 60: with FILE_ATTR_REPARSE_POINT, else 0
  uint8_t file_name_length;        // 64: UTF-16 units
  uint8_t file_name_type;          // 65: FILE_NAME_*
  // 66: file_name_length UTF-16 units
};
#pragma pack(pop)

static_assert(sizeof(ntfs_attr_resident_part) == 8);
static_assert(sizeof(ntfs_attr_non_resident_part) == 56);
static_assert(sizeof(ntfs_attr_record) == 72);
static_assert(offsetof(ntfs_attr_record, non_resident) == 0x08);
static_assert(offsetof(ntfs_attr_record, name_offset) == 0x0A);
static_assert(offsetof(ntfs_attr_record, flags) == 0x0C);
static_assert(offsetof(ntfs_attr_record, instance) == 0x0E);
static_assert(offsetof(ntfs_attr_record, resident) + offsetof(ntfs_attr_resident_part, value_offset) == 0x14);
static_assert(offsetof(ntfs_attr_record, resident) + offsetof(ntfs_attr_resident_part, resident_flags) == 0x16);
static_assert(offsetof(ntfs_attr_record, nonres) + offsetof(ntfs_attr_non_resident_part, mapping_pairs_offset) == 0x20);
static_assert(offsetof(ntfs_attr_record, nonres) + offsetof(ntfs_attr_non_resident_part, compression_unit) == 0x22);
static_assert(offsetof(ntfs_attr_record, nonres) + offsetof(ntfs_attr_non_resident_part, allocated_size) == 0x28);
static_assert(offsetof(ntfs_attr_record, nonres) + offsetof(ntfs_attr_non_resident_part, initialized_size) == 0x38);
static_assert(offsetof(ntfs_attr_record, nonres) + offsetof(ntfs_attr_non_resident_part, compressed_size) == 0x40);
static_assert(sizeof(ntfs_standard_information) == 72);
static_assert(offsetof(ntfs_standard_information, file_attributes) == 32);
static_assert(offsetof(ntfs_standard_information, security_id) == 52);
static_assert(sizeof(ntfs_file_name_attr) == 66);
static_assert(offsetof(ntfs_file_name_attr, allocated_size) == 40);
static_assert(offsetof(ntfs_file_name_attr, file_attributes) == 56);
static_assert(offsetof(ntfs_file_name_attr, reparse_tag) == 60);
static_assert(offsetof(ntfs_file_name_attr, file_name_length) == 64);

inline constexpr uint32_t NTFS_ATTR_RESIDENT_HEADER_SIZE = 24;
inline constexpr uint32_t NTFS_ATTR_NONRES_HEADER_SIZE = 64;
inline constexpr uint32_t NTFS_ATTR_NONRES_COMPRESSED_HEADER_SIZE = 72;
inline constexpr uint32_t NTFS_STANDARD_INFORMATION_SIZE_V1 = 48;  // without security id
inline constexpr uint32_t NTFS_STANDARD_INFORMATION_SIZE_V3 = 72;
inline constexpr uint32_t NTFS_FILE_NAME_ATTR_HEADER_SIZE = 66;   // sizeof(FILENAME_ATTR)
inline constexpr uint32_t NTFS_MAX_NAME_LEN = 255;                 // UTF-16 units
inline constexpr uint32_t NTFS_FILE_NAME_ATTR_MAX_SIZE = 66 + 2 * 255;  // 576; $AttrDef allows 578

// NTFS time: 100 ns units since 1601-01-01; NTFS_TIME_OFFSET is 1970-01-01.
inline constexpr uint64_t NTFS_TIME_OFFSET = 116444736000000000ull;

// UTF-16 name of an attribute record (name_offset, name_length units).
// REQUIRES: the record passed ntfs_attr_record_check.
inline const uint8_t* ntfs_attr_name(const ntfs_attr_record* a) {
  return reinterpret_cast<const uint8_t*>(a) + a->name_offset;
}
// Resident value of an attribute record.  REQUIRES: checked, resident.
inline const uint8_t* ntfs_attr_value(const ntfs_attr_record* a) {
  return reinterpret_cast<const uint8_t*>(a) + a->resident.value_offset;
}
// Header size of a non-resident record: 72 with compression or sparse flags.
inline uint32_t ntfs_attr_nonres_header_size(uint16_t flags) {
  return (flags & (ATTR_COMPRESSION_MASK | ATTR_IS_SPARSE)) ? NTFS_ATTR_NONRES_COMPRESSED_HEADER_SIZE
                                                            : NTFS_ATTR_NONRES_HEADER_SIZE;
}
inline bool ntfs_attr_is_index_allocation(uint32_t type) { return type == AT_INDEX_ALLOCATION; }

// Checks the attribute at byte `offset` of an MFT record against the rules
// every stored attribute record obeys:
//  1. at least 8 bytes of it lie before end_bound (the smaller of the record's
//     bytes_allocated and the volume's MFT record size);
//  2. unless it is the end marker: length != 0 and offset + length <= end_bound;
//     a named record's name_offset + 2 * name_length <= length;
//  3. offset + 8 <= bytes_in_use and, unless the end marker, offset + length
//     <= bytes_in_use;
//  4. non_resident is 0 or 1; $STANDARD_INFORMATION, $FILE_NAME and
//     $INDEX_ROOT are resident;
//  5. resident: value_offset + value_length <= length.
// Also refused, so that callers may read the form's header: a record shorter
// than its form's header (24, or 64/72 for non-resident).
// rec is the record (rec_len bytes available).  Returns 0 for a valid record,
// Q_ENOENT for the end marker (valid), Q_EIO for a violation.
int ntfs_attr_record_check(const uint8_t* rec, size_t rec_len, uint32_t bytes_in_use,
                           uint32_t end_bound, uint32_t offset);

// Walks the attribute records of one MFT record with ntfs_attr_record_check
// on every step.
struct ntfs_attr_iter {
  const uint8_t* rec;     // the MFT record
  size_t rec_len;         // bytes available at rec
  uint32_t bytes_in_use;  // from the record header
  uint32_t end_bound;     // min(bytes_allocated, MFT record size, rec_len)
  uint32_t offset;        // next attribute's offset (0 before the first step)
};

// Sets up a walk over a record that passed ntfs_mft_record_is_valid (or the
// reader's check).  Q_EIO when the header does not fit in rec_len.
int ntfs_attr_iter_init(ntfs_attr_iter* it, const uint8_t* rec, size_t rec_len,
                        uint32_t mft_record_size);
// Next attribute: 0 and *out set, Q_ENOENT at the end marker, Q_EIO on a
// violation.  Always makes progress (length > 0), so a walk ends.
int ntfs_attr_iter_next(ntfs_attr_iter* it, const ntfs_attr_record** out);

#endif  // QM_NTFS_LAYOUT_NTFS_ATTR_RECORD_H_
