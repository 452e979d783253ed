/*
 * Validates attribute records inside an MFT record and steps through them. Init copies the limits
 * from the record header, then each step runs the check at the current offset and advances by the
 * length just verified, so init must come before next.
 */
#include "ntfs/layout/ntfs_attr_record.h"

#include <algorithm>

#include "ntfs/layout/ntfs_mft_record.h"
#include "platform/errno/qerrno.h"

int ntfs_attr_record_check(const uint8_t* rec, size_t rec_len, uint32_t bytes_in_use,
                           uint32_t end_bound, uint32_t offset) {
  if (rec == nullptr) return Q_EIO;
  // Never look past what the caller holds, whatever the header says.
  const uint64_t bound = std::min<uint64_t>(end_bound, rec_len);
  // The sums below are 64-bit so that they cannot wrap: offset 0xFFFFFFFC plus 8 would be 4 in 32
  // bits and pass.
  const uint64_t in_use = std::min<uint64_t>(bytes_in_use, rec_len);
  // Rules 1 and 3 (the 8 bytes of the type and length fields).
  if (uint64_t{offset} + 8 > bound || uint64_t{offset} + 8 > in_use) return Q_EIO;
  const uint8_t* p = rec + offset;
  const uint32_t type = ntfs_get_le32(p);
  // Decided before the length is read, because the end marker has no meaningful one.
  if (type == AT_TERMINATOR) return Q_ENOENT;
  const uint32_t length = ntfs_get_le32(p + 4);
  // Rule 2 and 3.
  if (length == 0 || uint64_t{offset} + length > bound || uint64_t{offset} + length > in_use) {
    return Q_EIO;
  }
  // The common header (16 bytes) and the form's header must be inside.
  if (length < NTFS_ATTR_RESIDENT_HEADER_SIZE) return Q_EIO;
  const auto* a = reinterpret_cast<const ntfs_attr_record*>(p);
  if (a->name_length != 0 &&
      uint32_t{a->name_offset} + 2u * a->name_length > length) {
    return Q_EIO;
  }
  // Rule 4.
  if (a->non_resident > 1) return Q_EIO;
  if (a->non_resident) {
    if (type == AT_STANDARD_INFORMATION || type == AT_FILE_NAME || type == AT_INDEX_ROOT) {
      return Q_EIO;
    }
    // The flags lie within the 24 bytes already checked. A sparse record of length 64 is refused
    // here, as it needs 72.
    if (length < ntfs_attr_nonres_header_size(a->flags)) return Q_EIO;
  } else {
    // Rule 5.
    if (uint64_t{a->resident.value_offset} + a->resident.value_length > length) return Q_EIO;
  }
  return 0;
}

int ntfs_attr_iter_init(ntfs_attr_iter* it, const uint8_t* rec, size_t rec_len,
                        uint32_t mft_record_size) {
  if (it == nullptr || rec == nullptr || rec_len < sizeof(ntfs_mft_record)) return Q_EIO;
  const auto* m = reinterpret_cast<const ntfs_mft_record*>(rec);
  it->rec = rec;
  it->rec_len = rec_len;
  it->bytes_in_use = m->bytes_in_use;
  // The smallest of three limits wins: 4096 allocated, a record size of 1024 and 1024 bytes held
  // give 1024.
  uint64_t bound = std::min<uint64_t>(m->bytes_allocated, mft_record_size);
  bound = std::min<uint64_t>(bound, rec_len);
  it->end_bound = static_cast<uint32_t>(bound);
  // Zero means not started; next replaces it with attrs_offset.
  it->offset = 0;
  return 0;
}

int ntfs_attr_iter_next(ntfs_attr_iter* it, const ntfs_attr_record** out) {
  if (it == nullptr || it->rec == nullptr) return Q_EIO;
  if (it->offset == 0) {
    const auto* m = reinterpret_cast<const ntfs_mft_record*>(it->rec);
    it->offset = m->attrs_offset;
    if (it->offset == 0) return Q_EIO;  // a zero first-attribute offset would walk the header
  }
  const int err =
      ntfs_attr_record_check(it->rec, it->rec_len, it->bytes_in_use, it->end_bound, it->offset);
  if (err != 0) return err;
  const auto* a = reinterpret_cast<const ntfs_attr_record*>(it->rec + it->offset);
  // A null out just steps over the record.
  if (out) *out = a;
  it->offset += a->length;  // length > 0 and offset + length <= end_bound: no overflow
  return 0;
}
