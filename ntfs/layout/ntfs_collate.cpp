/*
 * Orders two index keys by the rule number that comes with them. ntfs_collate checks the key
 * lengths a rule depends on before a helper reads the bytes, and its return code says whether the
 * comparison was possible, while the order itself goes to *result. File-name keys pass through
 * ntfs_name_collate, which also works on bare names.
 */
#include "ntfs/layout/ntfs_collate.h"

#include <algorithm>
#include <cstring>

#include "ntfs/layout/ntfs_endian.h"
#include "ntfs/layout/ntfs_index.h"
#include "platform/errno/qerrno.h"

namespace {

inline uint16_t Unit(const uint16_t* name, uint32_t i) { return ntfs_get_le16(name + i); }

// Without a table units stay as they are, so a case-insensitive comparison becomes an exact one.
inline uint16_t Upcase(uint16_t c, const uint16_t* upcase, uint32_t upcase_len) {
  return (upcase != nullptr && c < upcase_len) ? ntfs_get_le16(upcase + c) : c;
}

int CollateBinary(const uint8_t* k1, size_t l1, const uint8_t* k2, size_t l2) {
  const size_t n = std::min(l1, l2);
  // An empty key may come with a null pointer, so memcmp is skipped when there is nothing to
  // compare.
  const int c = n ? std::memcmp(k1, k2, n) : 0;
  if (c != 0) return c < 0 ? -1 : 1;
  if (l1 < l2) return -1;
  return l1 == l2 ? 0 : 1;
}

// Compares by value, not by byte: 00 01 00 00 is 256 and sorts after 02 00 00 00, which is 2. Both
// lengths must be multiples of 4, or the last read would pass the end.
int CollateUlongs(const uint8_t* k1, size_t l1, const uint8_t* k2, size_t l2) {
  const size_t n = std::min(l1, l2);
  for (size_t i = 0; i < n; i += 4) {
    const uint32_t a = ntfs_get_le32(k1 + i);
    const uint32_t b = ntfs_get_le32(k2 + i);
    if (a != b) return a < b ? -1 : 1;
  }
  if (l1 < l2) return -1;
  return l1 == l2 ? 0 : 1;
}

}  // namespace

int ntfs_name_collate(const uint16_t* name1, uint32_t length1, const uint16_t* name2,
                      uint32_t length2, int error_value, bool case_sensitive,
                      const uint16_t* upcase, uint32_t upcase_len) {
  const uint32_t n = std::min(length1, length2);
  for (uint32_t i = 0; i < n; i++) {
    uint16_t c1 = Unit(name1, i);
    uint16_t c2 = Unit(name2, i);
    if (!case_sensitive) {
      c1 = Upcase(c1, upcase, upcase_len);
      c2 = Upcase(c2, upcase, upcase_len);
    }
    // Tested before the comparison, so even two identical wildcards give error_value. Wildcards in
    // name2 are not looked for.
    if (ntfs_is_collate_wildcard(c1)) return error_value;
    if (c1 < c2) return -1;
    if (c1 > c2) return 1;
  }
  if (length1 < length2) return -1;
  if (length1 == length2) return 0;
  for (uint32_t i = n; i < length1; i++) {
    uint16_t c1 = Unit(name1, i);
    if (!case_sensitive) c1 = Upcase(c1, upcase, upcase_len);
    if (ntfs_is_collate_wildcard(c1)) return error_value;
  }
  return 1;
}

int ntfs_collate(uint32_t rule, const uint8_t* key1, size_t len1, const uint8_t* key2, size_t len2,
                 const uint16_t* upcase, uint32_t upcase_len, int* result) {
  if (result == nullptr || (len1 && key1 == nullptr) || (len2 && key2 == nullptr)) return Q_EINVAL;
  switch (rule) {
    case COLLATION_BINARY:
    case COLLATION_NTOFS_SID:
      *result = CollateBinary(key1, len1, key2, len2);
      return 0;
    case COLLATION_FILENAME: {
      // Must come before byte 64, the name length in 16-bit units, is read.
      if (len1 < NTFS_INDEX_FILENAME_KEY_MIN || len2 < NTFS_INDEX_FILENAME_KEY_MIN) return Q_EINVAL;
      const uint32_t n1 = key1[64];
      const uint32_t n2 = key2[64];
      // A 3-unit name needs 66 + 6 = 72 bytes.
      if (len1 < NTFS_INDEX_FILENAME_KEY_MIN + 2 * n1 || len2 < NTFS_INDEX_FILENAME_KEY_MIN + 2 * n2) {
        return Q_EINVAL;
      }
      const auto* a = reinterpret_cast<const uint16_t*>(key1 + NTFS_INDEX_FILENAME_KEY_MIN);
      const auto* b = reinterpret_cast<const uint16_t*>(key2 + NTFS_INDEX_FILENAME_KEY_MIN);
      int r = ntfs_name_collate(a, n1, b, n2, 1, false, upcase, upcase_len);
      // Only a tie gets the exact pass, so names differing just in case still have a fixed order.
      // A wildcard in key1 yields 1 and counts as sorting after.
      if (r == 0) r = ntfs_name_collate(a, n1, b, n2, 1, true, upcase, upcase_len);
      *result = r;
      return 0;
    }
    case COLLATION_NTOFS_ULONG:
    case COLLATION_NTOFS_SECURITY_HASH:
    case COLLATION_NTOFS_ULONGS:
      if ((len1 & 3) != 0 || (len2 & 3) != 0) return Q_EINVAL;
      *result = CollateUlongs(key1, len1, key2, len2);
      return 0;
    // *result is left untouched.
    default:
      return Q_EINVAL;
  }
}
