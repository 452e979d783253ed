// Multi-sector protection (the update sequence array, "USA").
//
// A protected block (an MFT record, an index block) is divided into 512-byte
// units whatever the device's sector size.  The header's usa_ofs/usa_count
// (bytes 4 and 6 of every protected block) locate an array of usa_count
// 16-bit words: the update sequence number (USN), then one saved word per
// unit.  On disk the last word of every unit holds the USN instead of its
// data, so a write torn between units shows up as a mismatch.
//
//   unit 0                       unit 1
//   +-------------------------+--+-------------------------+--+
//   | header .. USA [usn|s0|s1]|US| ...                      |US|
//   +-------------------------+--+-------------------------+--+
//   after the check/restore:  ..|s0|                         |s1|
//
// The count is always 1 + block size / 512.

#ifndef QM_NTFS_LAYOUT_NTFS_USA_H_
#define QM_NTFS_LAYOUT_NTFS_USA_H_

#include <cstddef>
#include <cstdint>

inline constexpr uint32_t NTFS_BLOCK_SIZE = 512;
inline constexpr uint32_t NTFS_BLOCK_SIZE_SHIFT = 9;

// Check after read (the driver's rule).  When the block does not describe a
// usable array (size not a multiple of 512, odd usa_ofs, array not inside the
// block, usa_count - 1 != size / 512, or usa_count == 1) returns 0 and leaves
// the block untouched: the caller's record checks then judge it.  Otherwise
// every unit's last word must equal the USN: at the first mismatch the magic
// becomes "BAAD" and Q_EIO is returned; else the saved words are put back and
// 0 is returned.
int ntfs_usa_check_after_read(uint8_t* block, size_t size);

// Stamp before write: Q_EINVAL for a null or empty block, magic "BAAD" or
// "HOLE", a size not a multiple of 512, an odd usa_ofs, an array not inside
// the block or usa_count - 1 != size / 512.  Otherwise renews the USN (USN + 1,
// or 1 after 0xFFFE and 0xFFFF, so never 0 or 0xFFFF) and, for every unit,
// saves its last word into the array and stores the USN there.  A count of 1
// only renews the USN.
int ntfs_usa_stamp_before_write(uint8_t* block, size_t size);

// Restore after write: puts every saved word back into its unit's last word,
// undoing ntfs_usa_stamp_before_write.  Only units whose word and saved slot
// lie inside the block are touched (an unusable header does nothing).
void ntfs_usa_restore_after_write(uint8_t* block, size_t size);

// The read-only reader's strict fixup: requires len > 7, usa_ofs even and
// above 7, usa_count > 1, len == (usa_count - 1) * 512 and
// len >= usa_ofs + 2 * usa_count; every unit's last word must equal the USN,
// and is replaced by its saved word.  Any failure is Q_EIO, the block possibly
// partly restored.
int ntfs_usa_fixup_strict(uint8_t* block, size_t len);

#endif  // QM_NTFS_LAYOUT_NTFS_USA_H_
