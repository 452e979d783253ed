/*
 * Holds the default $AttrDef rows, serializes them into the on-disk form, and looks up types and
 * size limits in such a table. The size check relies on the lookup, and the lookup relies on
 * entries being sorted by type and closed by an entry of type 0 or the end of the table.
 */
#include "ntfs/layout/ntfs_attrdef.h"

#include <cstring>

#include "ntfs/layout/ntfs_attr_list.h"
#include "ntfs/layout/ntfs_attr_record.h"
#include "platform/errno/qerrno.h"

// Keep the rows in ascending type order, because the lookup gives up at the first greater type.
const ntfs_attrdef_default ntfs_attrdef_defaults[] = {
    {"$STANDARD_INFORMATION", AT_STANDARD_INFORMATION, 0x40, 48, 72},
    {"$ATTRIBUTE_LIST", AT_ATTRIBUTE_LIST, 0x80, 0, -1},
    {"$FILE_NAME", AT_FILE_NAME, 0x42, 68, 578},
    {"$OBJECT_ID", AT_OBJECT_ID, 0x40, 0, 256},
    {"$SECURITY_DESCRIPTOR", AT_SECURITY_DESCRIPTOR, 0x80, 0, -1},
    {"$VOLUME_NAME", AT_VOLUME_NAME, 0x40, 2, 256},
    {"$VOLUME_INFORMATION", AT_VOLUME_INFORMATION, 0x40, 12, 12},
    {"$DATA", AT_DATA, 0, 0, -1},
    {"$INDEX_ROOT", AT_INDEX_ROOT, 0x40, 0, -1},
    {"$INDEX_ALLOCATION", AT_INDEX_ALLOCATION, 0x80, 0, -1},
    {"$BITMAP", AT_BITMAP, 0x80, 0, -1},
    {"$REPARSE_POINT", AT_REPARSE_POINT, 0x80, 0, 16384},
    {"$EA_INFORMATION", AT_EA_INFORMATION, 0x40, 8, 8},
    {"$EA", AT_EA, 0, 0, 65536},
    {"$LOGGED_UTILITY_STREAM", AT_LOGGED_UTILITY_STREAM, 0x80, 0, 65536},
};
const size_t ntfs_attrdef_default_count = sizeof(ntfs_attrdef_defaults) / sizeof(ntfs_attrdef_defaults[0]);

size_t ntfs_attrdef_default_build(uint8_t* out, size_t out_len) {
  if (out == nullptr || out_len < NTFS_ATTRDEF_DEFAULT_SIZE) return NTFS_ATTRDEF_DEFAULT_SIZE;
  // 15 entries of 160 bytes fill 2400 of the 2560 bytes, and the zeros left over form the entry
  // that ends a search.
  std::memset(out, 0, NTFS_ATTRDEF_DEFAULT_SIZE);
  for (size_t i = 0; i < ntfs_attrdef_default_count; i++) {
    const ntfs_attrdef_default& d = ntfs_attrdef_defaults[i];
    ntfs_attrdef_entry e{};
    for (size_t k = 0; d.name[k] != '\0' && k < 64; k++) e.name[k] = static_cast<uint8_t>(d.name[k]);
    e.type = d.type;
    e.flags = d.flags;
    e.min_size = d.min_size;
    e.max_size = d.max_size;
    std::memcpy(out + i * sizeof(e), &e, sizeof(e));
  }
  return NTFS_ATTRDEF_DEFAULT_SIZE;
}

int ntfs_attr_find_in_attrdef(const ntfs_attrdef_entry* table, size_t table_size, uint32_t type,
                              const ntfs_attrdef_entry** out) {
  if (table == nullptr) return Q_ENOENT;
  // Division drops a partial entry at the end, so it is never read.
  const size_t n = table_size / sizeof(ntfs_attrdef_entry);
  for (size_t i = 0; i < n; i++) {
    const ntfs_attrdef_entry* e = &table[i];
    if (e->type == 0 || e->type > type) break;
    if (e->type == type) {
      if (out) *out = e;
      return 0;
    }
  }
  return Q_ENOENT;
}

int ntfs_attrdef_size_bounds_check(const ntfs_attrdef_entry* table, size_t table_size,
                                   uint32_t type, int64_t size) {
  if (size < 0 || type == AT_ANY || table == nullptr) return Q_EINVAL;
  // This cap comes before the lookup, so it holds whatever maximum the table gives.
  if (type == AT_ATTRIBUTE_LIST && size > static_cast<int64_t>(NTFS_MAX_ATTR_LIST_SIZE)) {
    return Q_ERANGE;
  }
  const ntfs_attrdef_entry* e = nullptr;
  if (ntfs_attr_find_in_attrdef(table, table_size, type, &e) != 0) return Q_ENOENT;
  // A limit of 0 or less is switched off. $FILE_NAME accepts 68 to 578, while $DATA with 0 and -1
  // accepts every size that gets here.
  if ((e->min_size > 0 && size < e->min_size) || (e->max_size > 0 && size > e->max_size)) {
    return Q_ERANGE;
  }
  return 0;
}
