// The reader's name conversion: NTFS names (UTF-16 as stored) to UTF-8 as
// stored (a listing shows names exactly as they were written, composed as
// Windows writes them or decomposed as another system may), host names to
// composed NTFS names for lookups, the decomposed form for comparing names in
// different normalisation forms, and name comparison through the volume's
// upcase table.
//
// Characters that Windows forbids in names travel as private-use units:
//   1..31 <-> U+F001..U+F01F     " * : < > ? \ |  <-> U+F020..U+F027
//   a space / period as the last character of a name <-> U+F028 / U+F029
// "/" in a stored name is shown as "_".  The decomposed form decomposes
// canonically (except U+2000..U+2FFF and U+F900..U+FAFF, which stay as they
// are) in a work area of 2048 code points.  Pure functions over the caller's buffers and the
// read-only Unicode tables: nothing is allocated, any thread may call them.

#ifndef QM_NTFS_READER_NTFS_RD_NAMES_H_
#define QM_NTFS_READER_NTFS_RD_NAMES_H_

#include <cstddef>
#include <cstdint>

struct ntfs_reader;

// Code points a name may decompose to.
inline constexpr uint32_t NTFS_RD_NAME_MAX_CODE_POINTS = 2048;

// NTFS name (count units) to NUL-terminated UTF-8 in buf (buf_len bytes).
// Pure ASCII names (units 1..127, at most 2048 and fewer than buf_len) are
// copied directly; others go through ntfs_rd_utf8_full.  Q_EINVAL for a null
// buf, a buf_len of 0, or null units with a non-zero count.
int ntfs_rd_utf8(ntfs_reader* reader, const uint16_t* units, uint32_t count, char* buf, uint64_t buf_len);

// The conversion without the ASCII fast path: Q_EILSEQ for an unpaired
// surrogate or a unit 0; Q_ENAMETOOLONG when its UTF-8 and NUL do not fit in
// buf_len.  An empty name gives "".
int ntfs_rd_utf8_full(ntfs_reader* reader, const uint16_t* units, uint32_t count, char* buf,
                   uint64_t buf_len);

// The name decomposed (NFD), for comparing names written in different
// normalisation forms: as ntfs_rd_utf8_full, and Q_ENAMETOOLONG when the name
// decomposes to more than 2048 code points; Q_EILSEQ for a decomposition
// nested 9 levels deep.
int ntfs_rd_utf8_decomposed(ntfs_reader* reader, const uint16_t* units, uint32_t count, char* buf,
                            uint64_t buf_len);

// NUL-terminated UTF-8 to an NTFS name: decoded strictly (Q_EILSEQ for
// invalid, overlong, surrogate or above-U+10FFFF sequences), decomposed,
// canonically ordered and composed (NFC), then mapped to private-use units
// and UTF-16.  *capacity is read as the room in `units` and set to the units
// written; more units than the room is Q_ENAMETOOLONG.  Q_EINVAL for a null
// pointer.  Lookups pass a capacity of 255.
int ntfs_rd_utf16(ntfs_reader* reader, const char* utf8, uint16_t* units, uint32_t* capacity);

// Compares two NTFS names: the first min(a_len, b_len) units in order, each
// first replaced by its upcase value (units below the upcase table's length)
// unless `exact`; the first difference decides as unsigned numbers; with none
// the shorter name is smaller.  Returns -1, 0 or 1.
int ntfs_rd_name_compare(ntfs_reader* reader, const uint16_t* a, uint32_t a_len, const uint16_t* b,
                      uint32_t b_len, int exact);

// The same over an explicit upcase table (upcase may be null: no upcasing).
int ntfs_rd_name_compare_upcase(const uint16_t* upcase, uint32_t upcase_len, const uint16_t* a,
                             uint32_t a_len, const uint16_t* b, uint32_t b_len, int exact);

// Whether an NTFS name equals an ASCII name: equal lengths below 256, and
// equal unit by unit through the upcase table.
bool ntfs_rd_name_equals_ascii(ntfs_reader* reader, const uint16_t* name, uint32_t len, const char* ascii);

#endif  // QM_NTFS_READER_NTFS_RD_NAMES_H_
