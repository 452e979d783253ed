/*
 * Bounds-checks one list entry before a caller relies on its length fields.
 */
#include "ntfs/layout/ntfs_attr_list.h"

#include "platform/errno/qerrno.h"

int ntfs_attr_list_entry_check(const uint8_t* list, size_t list_len, size_t offset) {
  // Testing offset first keeps list_len - offset from wrapping below zero.
  if (list == nullptr || offset > list_len || list_len - offset < NTFS_ATTR_LIST_ENTRY_HEADER_SIZE) {
    return Q_EIO;
  }
  const auto* e = reinterpret_cast<const ntfs_attr_list_entry*>(list + offset);
  if (e->length < NTFS_ATTR_LIST_ENTRY_HEADER_SIZE || e->length > list_len - offset) return Q_EIO;
  if (uint32_t{e->name_offset} + 2u * e->name_length > e->length) return Q_EIO;
  return 0;
}
