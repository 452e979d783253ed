// Collation: the orders in which index keys and attribute names sort.
//
// Rules: 0 binary; 1 file names ($FILE_NAME keys, through the upcase table,
// then exactly); 0x10, 0x12, 0x13 arrays of unsigned 32-bit values; 0x11
// (security identifiers) binary.  Rule 2 (Unicode strings) is not supported.

#ifndef QM_NTFS_LAYOUT_NTFS_COLLATE_H_
#define QM_NTFS_LAYOUT_NTFS_COLLATE_H_

#include <cstddef>
#include <cstdint>

// Wildcard characters of name collation: the units below 64 whose bit is
// clear in this mask (0x22 " 0x2A * 0x3C < 0x3E > 0x3F ?).
inline constexpr uint64_t NTFS_COLLATE_LEGAL_ANSI_MASK = 0x2FFFFBFBFFFFFFFFull;

inline bool ntfs_is_collate_wildcard(uint16_t c) {
  return c < 64 && !((NTFS_COLLATE_LEGAL_ANSI_MASK >> c) & 1);
}

// Collates two UTF-16 names (units read little-endian, no alignment needed):
// the first min(length1, length2) units in order, upcased first unless
// case_sensitive (a unit at or above upcase_len upcases to itself); before
// each pair, a wildcard in name1 answers error_value; name1's unit smaller
// -1, larger 1; all equal: a shorter name1 -1, equal lengths 0, a longer name1
// error_value when any unit of its tail is a wildcard, else 1.
int ntfs_name_collate(const uint16_t* name1, uint32_t length1, const uint16_t* name2,
                      uint32_t length2, int error_value, bool case_sensitive,
                      const uint16_t* upcase, uint32_t upcase_len);

// Compares key1 with key2 under `rule`: *result < 0, 0 or > 0 as key1 sorts
// before, equal to or after key2.  Returns 0, or Q_EINVAL for what the driver
// treats as a programming error: an unknown rule or rule 2, a file-name key
// shorter than 66 bytes (or too short for its name length), 32-bit-value keys
// whose lengths are not multiples of 4.  File-name keys compare their names
// case-insensitively and, when equal so, exactly, with error value 1.
int ntfs_collate(uint32_t rule, const uint8_t* key1, size_t len1, const uint8_t* key2, size_t len2,
                 const uint16_t* upcase, uint32_t upcase_len, int* result);

#endif  // QM_NTFS_LAYOUT_NTFS_COLLATE_H_
