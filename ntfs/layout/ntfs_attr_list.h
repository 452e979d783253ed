// The $ATTRIBUTE_LIST value: one entry per attribute record of an inode (base
// and extension records), in the order the records sort.  Each entry is
// 26 bytes plus the name, rounded up to 8.

#ifndef QM_NTFS_LAYOUT_NTFS_ATTR_LIST_H_
#define QM_NTFS_LAYOUT_NTFS_ATTR_LIST_H_

#include <cstddef>
#include <cstdint>

#include "ntfs/layout/ntfs_endian.h"

#pragma pack(push, 1)
struct ntfs_attr_list_entry {
  uint32_t type;           // 0x00: attribute type
  uint16_t length;         // 0x04: entry length, a multiple of 8
  uint8_t name_length;     // 0x06: UTF-16 units
  uint8_t name_offset;     // 0x07: always 0x1A when the driver writes an entry
  int64_t lowest_vcn;      // 0x08: first VCN of the extent (0 for resident / first extents)
  uint64_t mft_reference;  // 0x10: MFT reference of the record holding the attribute
  uint16_t instance;       // 0x18: instance of the attribute record in that record
  // 0x1A: name
};
#pragma pack(pop)

static_assert(sizeof(ntfs_attr_list_entry) == 26);
static_assert(offsetof(ntfs_attr_list_entry, lowest_vcn) == 0x08);
static_assert(offsetof(ntfs_attr_list_entry, mft_reference) == 0x10);
static_assert(offsetof(ntfs_attr_list_entry, instance) == 0x18);

inline constexpr uint32_t NTFS_ATTR_LIST_ENTRY_HEADER_SIZE = 26;
inline constexpr uint8_t NTFS_ATTR_LIST_NAME_OFFSET = 0x1A;
// An attribute list value never exceeds this many bytes.
inline constexpr uint32_t NTFS_MAX_ATTR_LIST_SIZE = 0x40000;

// Length of a new entry with a name of name_length units: 26 + 2 * units,
// rounded up to 8.
inline constexpr uint32_t ntfs_attr_list_entry_size(uint32_t name_length) {
  return ntfs_align8(NTFS_ATTR_LIST_ENTRY_HEADER_SIZE + 2 * name_length);
}

// Checks the entry at `offset` of a list of list_len bytes: at least 26 bytes
// left, a length of at least 26 that fits in what is left, and a name
// (name_offset + 2 * name_length) inside the entry.  0 or Q_EIO.
int ntfs_attr_list_entry_check(const uint8_t* list, size_t list_len, size_t offset);

#endif  // QM_NTFS_LAYOUT_NTFS_ATTR_LIST_H_
