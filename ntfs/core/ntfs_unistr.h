// NTFS names: equality through the upcase table, conversion between the
// UTF-16 names NTFS stores and the host's UTF-8, and the driver's built-in
// default upcase table.
//
// A name is an array of little-endian 16-bit code units with an explicit
// length (at most 255 units) and no terminator.  The upcase table maps a unit
// c below its length to table[c]; units at or above its length upcase to
// themselves.  Collation (ntfs_name_collate) lives with the index layouts in
// ntfs/layout/ntfs_collate.h.

#ifndef QM_NTFS_CORE_NTFS_UNISTR_H_
#define QM_NTFS_CORE_NTFS_UNISTR_H_

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "ntfs/layout/ntfs_attr_record.h"  // NTFS_MAX_NAME_LEN
#include "ntfs/layout/ntfs_collate.h"

typedef uint16_t ntfschar;
struct ntfs_volume;

enum : uint32_t {
  NTFS_DEFAULT_UPCASE_LEN = 65536,           // entries
  NTFS_DEFAULT_UPCASE_SIZE = 65536 * 2,      // bytes
};

// Whether two names are equal: never for different lengths; unit by unit
// (upcased unless case_sensitive); a NUL unit both names share at the same
// place ends the comparison as equal.  Works in place, without copies.
bool ntfs_names_equal(const ntfschar* name1, size_t length1, const ntfschar* name2,
                      size_t length2, bool case_sensitive, const ntfschar* upcase,
                      uint32_t upcase_len);

// What a directory walk asks of every entry it passes, in one pass over the
// names instead of three: `exact` = ntfs_names_equal(case-sensitive),
// `folded` = ntfs_names_equal(upcased) and `collated` =
// ntfs_name_collate(upcased, error value 1), each answered exactly as those
// calls answer it.
struct ntfs_name_match {
  bool exact;
  bool folded;
  int collated;
};
ntfs_name_match ntfs_names_match(const ntfschar* name1, uint32_t length1, const ntfschar* name2,
                                 uint32_t length2, const ntfschar* upcase, uint32_t upcase_len);

// Converts the NUL-terminated UTF-8 `utf8` (at most `size` bytes) to an NTFS
// name: as given (no Unicode normalisation: a name is stored and found as it
// was written), with the SFM mapping of characters NTFS names cannot hold.  With *name null a 510-byte buffer is allocated (kshim_alloc; the
// caller frees it with kshim_free) and *name_size set to 510; otherwise
// *name holds *name_size bytes.  Answers the name's length in units, or a
// negative errno (-ENAMETOOLONG for more than the buffer holds, without a
// log line; -EINVAL for malformed UTF-8; -ENOMEM).
ssize_t utf8_to_ntfs(const ntfs_volume* vol, const uint8_t* utf8, size_t size, ntfschar** name,
                     size_t* name_size);

// utf8_to_ntfs, precomposed (NFC, as Windows writes names): the second form a
// lookup tries when the name as given is not there.
ssize_t utf8_to_ntfs_composed(const ntfs_volume* vol, const uint8_t* utf8, size_t size, ntfschar** name,
                              size_t* name_size);

// Converts the NTFS name `name` (`name_bytes` bytes) to NUL-terminated UTF-8,
// as stored (no Unicode normalisation), with the SFM mapping reversed.  With *utf8 null a buffer of the
// exact size is allocated (kshim_alloc) and *utf8_size set; otherwise *utf8
// holds *utf8_size bytes.  Answers the bytes written without the NUL, or a
// negative errno.
ssize_t ntfs_to_utf8(const ntfs_volume* vol, const ntfschar* name, size_t name_bytes,
                     uint8_t** utf8, size_t* utf8_size);

// Fills `table` (size_in_bytes bytes; the default table is
// NTFS_DEFAULT_UPCASE_SIZE) with the driver's default upcase table.
void ntfs_default_upcase_build(ntfschar* table, size_t size_in_bytes);

#endif  // QM_NTFS_CORE_NTFS_UNISTR_H_
