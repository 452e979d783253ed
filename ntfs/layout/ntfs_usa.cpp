/*
 * Implements the update sequence array: stamping a block before it is written, restoring the
 * caller's copy afterwards, and checking and undoing the stamp after a read. The stamp moves each
 * unit's last word into the array and puts the USN in its place; the other functions copy the
 * words back. The strict fixup applies its own header rules, while the rest share one helper.
 */
#include "ntfs/layout/ntfs_usa.h"

#include "ntfs/layout/ntfs_endian.h"
#include "ntfs/layout/ntfs_mft_record.h"
#include "platform/errno/qerrno.h"

namespace {

// Whether the header describes a usable array for a block of `size` bytes.
// The rule shared by the check, the stamp and the restore.
bool ArrayUsable(const uint8_t* block, size_t size, uint16_t* ofs, uint16_t* count) {
  // At least 8 bytes are needed before the offset and count at bytes 4 to 7 can be read.
  if (size < 8 || size % NTFS_BLOCK_SIZE != 0) return false;
  *ofs = ntfs_get_le16(block + 4);
  *count = ntfs_get_le16(block + 6);
  if ((*ofs & 1) != 0) return false;
  if (static_cast<size_t>(*ofs) + 2u * *count > size) return false;
  // The zero test comes first so that the subtraction cannot wrap. A 1024-byte block needs a count
  // of 3.
  if (*count == 0 || static_cast<size_t>(*count) - 1 != size / NTFS_BLOCK_SIZE) return false;
  return true;
}

}  // namespace

int ntfs_usa_check_after_read(uint8_t* block, size_t size) {
  uint16_t ofs, count;
  if (block == nullptr || !ArrayUsable(block, size, &ofs, &count) || count == 1) return 0;
  const uint16_t usn = ntfs_get_le16(block + ofs);
  // All units are compared before any is restored, so a torn block keeps its contents apart from
  // the magic.
  for (uint32_t k = 0; k + 1 < count; k++) {
    // Unit 0 ends in the word at 510, unit 1 in the word at 1022.
    const size_t last = (k + 1) * size_t{NTFS_BLOCK_SIZE} - 2;
    if (ntfs_get_le16(block + last) != usn) {
      ntfs_put_le32(block, NTFS_MAGIC_BAAD);
      return Q_EIO;
    }
  }
  for (uint32_t k = 0; k + 1 < count; k++) {
    const size_t last = (k + 1) * size_t{NTFS_BLOCK_SIZE} - 2;
    ntfs_put_le16(block + last, ntfs_get_le16(block + ofs + 2 + 2 * k));
  }
  return 0;
}

int ntfs_usa_stamp_before_write(uint8_t* block, size_t size) {
  if (block == nullptr || size == 0) return Q_EINVAL;
  if (size >= 4) {
    const uint32_t magic = ntfs_get_le32(block);
    if (magic == NTFS_MAGIC_BAAD || magic == NTFS_MAGIC_HOLE) return Q_EINVAL;
  }
  uint16_t ofs, count;
  if (!ArrayUsable(block, size, &ofs, &count)) return Q_EINVAL;
  uint16_t usn = ntfs_get_le16(block + ofs);
  // So 7 becomes 8 and 0xFFFD becomes 0xFFFE, but 0xFFFE wraps to 1.
  usn = (usn == 0xFFFE || usn == 0xFFFF) ? 1 : static_cast<uint16_t>(usn + 1);
  ntfs_put_le16(block + ofs, usn);
  for (uint32_t k = 0; k + 1 < count; k++) {
    const size_t last = (k + 1) * size_t{NTFS_BLOCK_SIZE} - 2;
    // The data word must be saved before the USN overwrites it.
    ntfs_put_le16(block + ofs + 2 + 2 * k, ntfs_get_le16(block + last));
    ntfs_put_le16(block + last, usn);
  }
  return 0;
}

void ntfs_usa_restore_after_write(uint8_t* block, size_t size) {
  uint16_t ofs, count;
  if (block == nullptr || !ArrayUsable(block, size, &ofs, &count)) return;
  // The renewed USN stays in the array, so the next stamp counts on from it.
  for (uint32_t k = 0; k + 1 < count; k++) {
    const size_t last = (k + 1) * size_t{NTFS_BLOCK_SIZE} - 2;
    ntfs_put_le16(block + last, ntfs_get_le16(block + ofs + 2 + 2 * k));
  }
}

int ntfs_usa_fixup_strict(uint8_t* block, size_t len) {
  if (block == nullptr || len <= 7) return Q_EIO;
  const uint16_t ofs = ntfs_get_le16(block + 4);
  const uint16_t count = ntfs_get_le16(block + 6);
  if ((ofs & 1) != 0 || ofs <= 7 || count <= 1) return Q_EIO;
  if (len != (static_cast<size_t>(count) - 1) * NTFS_BLOCK_SIZE) return Q_EIO;
  if (len < static_cast<size_t>(ofs) + 2u * count) return Q_EIO;
  const uint16_t usn = ntfs_get_le16(block + ofs);
  for (uint32_t k = 0; k + 1 < count; k++) {
    const size_t last = (k + 1) * size_t{NTFS_BLOCK_SIZE} - 2;
    // Comparing and restoring share one pass, so a mismatch in unit 2 leaves units 0 and 1 already
    // restored. The magic is not changed.
    if (ntfs_get_le16(block + last) != usn) return Q_EIO;
    ntfs_put_le16(block + last, ntfs_get_le16(block + ofs + 2 + 2 * k));
  }
  return 0;
}
