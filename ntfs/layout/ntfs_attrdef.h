// $AttrDef: the attribute definition table, an array of 160-byte entries
// sorted by ascending type, followed by zeros.  It bounds the size of each
// attribute type and says which types must stay resident.

#ifndef QM_NTFS_LAYOUT_NTFS_ATTRDEF_H_
#define QM_NTFS_LAYOUT_NTFS_ATTRDEF_H_

#include <cstddef>
#include <cstdint>

#include "ntfs/layout/ntfs_endian.h"

// $AttrDef entry flags.
enum : uint32_t {
  ATTR_DEF_INDEXABLE = 0x02,         // carried as stored
  ATTR_DEF_MUST_BE_RESIDENT = 0x40,  // the attribute must stay resident
  ATTR_DEF_MAY_BE_NON_RESIDENT = 0x80,  // carried as stored
};

#pragma pack(push, 1)
struct ntfs_attrdef_entry {
  uint16_t name[64];      // 0: UTF-16 name, zero-padded
  uint32_t type;          // 128: attribute type
  uint32_t display_rule;  // 132: carried as stored (the formatter writes 0)
  uint32_t collation_rule;  // 136: carried as stored (the formatter writes 0)
  uint32_t flags;         // 140: ATTR_DEF_*
  int64_t min_size;       // 144: <= 0 means no minimum
  int64_t max_size;       // 152: <= 0 means no maximum (-1 in the default table)
};
#pragma pack(pop)

static_assert(sizeof(ntfs_attrdef_entry) == 160);
static_assert(offsetof(ntfs_attrdef_entry, type) == 128);
static_assert(offsetof(ntfs_attrdef_entry, flags) == 140);
static_assert(offsetof(ntfs_attrdef_entry, min_size) == 144);
static_assert(offsetof(ntfs_attrdef_entry, max_size) == 152);

// One row of the default table the formatter writes.
struct ntfs_attrdef_default {
  const char* name;  // ASCII, e.g. "$STANDARD_INFORMATION"
  uint32_t type;
  uint32_t flags;
  int64_t min_size;
  int64_t max_size;  // -1 = no limit
};
extern const ntfs_attrdef_default ntfs_attrdef_defaults[];
extern const size_t ntfs_attrdef_default_count;  // 15
// Byte size of the formatter's $AttrDef stream (15 entries, then zeros).
inline constexpr uint32_t NTFS_ATTRDEF_DEFAULT_SIZE = 2560;

// Writes the default table (entries then zeros) into out, which has room for
// out_len bytes; returns the bytes needed (2560), writing nothing when out is
// too small.
size_t ntfs_attrdef_default_build(uint8_t* out, size_t out_len);

// Searches a table of table_size bytes for `type`: walks entries from the
// first while a whole entry fits; an entry of type 0 or of a greater type ends
// the search.  0 and *out set, or Q_ENOENT.
int ntfs_attr_find_in_attrdef(const ntfs_attrdef_entry* table, size_t table_size, uint32_t type,
                              const ntfs_attrdef_entry** out);

// Size bounds of `type` against the table: type 0x20 above
// NTFS_MAX_ATTR_LIST_SIZE is Q_ERANGE at once; a type not in the table
// Q_ENOENT; a positive minimum above size or a positive maximum below it
// Q_ERANGE; else 0.  Q_EINVAL for a missing table, type 0 or a negative size
// (programming errors; the driver makes them fatal).
int ntfs_attrdef_size_bounds_check(const ntfs_attrdef_entry* table, size_t table_size,
                                   uint32_t type, int64_t size);

#endif  // QM_NTFS_LAYOUT_NTFS_ATTRDEF_H_
