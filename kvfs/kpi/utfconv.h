// The kernel's UTF-8 <-> UTF-16 name conversion, with canonical decomposition
// or precomposition and, on request, the Services for Macintosh (SFM) mapping
// that carries characters NTFS names may not hold as private-use code points:
//   U+0001..U+001F        <-> U+F001..U+F01F
//   " * : < > ? \ |       <-> U+F020..U+F027
//   space, full stop      <-> U+F028, U+F029   (only as a name's last character)
// Canonical decomposition leaves U+2000..U+2FFF and U+F900..U+FAFF alone.

#ifndef QM_KVFS_KPI_UTFCONV_H_
#define QM_KVFS_KPI_UTFCONV_H_

#include <cstddef>
#include <cstdint>

enum : int {
  UTF_REVERSE_ENDIAN = 0x01,  // UTF-16 in the other byte order
  UTF_NO_NULL_TERM = 0x02,    // no NUL after the UTF-8 output
  UTF_DECOMPOSED = 0x04,      // canonical decomposition (NFD)
  UTF_PRECOMPOSED = 0x08,     // canonical composition (NFC; UTF-8 to UTF-16 only)
  UTF_SFM_CONVERSIONS = 0x20, // the SFM mapping
};

// The UTF-8 byte count (without NUL) of a UTF-16 name of `ucslen` bytes
// converted with `flags` (of its valid prefix when the UTF-16 is malformed).  '/' converts to `altslash`
// ('_' when altslash is 0).
size_t utf8_encodelen(const uint16_t* ucsp, size_t ucslen, uint16_t altslash, int flags);

// UTF-16 (`ucslen` bytes) to UTF-8 in `utf8p` (`buflen` bytes, a NUL
// included unless UTF_NO_NULL_TERM); *utf8len gets the bytes written without
// the NUL.  0; 22 (EINVAL) for bad arguments or malformed UTF-16 (the valid
// prefix is still written); 63 (ENAMETOOLONG) when the output does not fit.
int utf8_encodestr(const uint16_t* ucsp, size_t ucslen, uint8_t* utf8p, size_t* utf8len,
                   size_t buflen, uint16_t altslash, int flags);

// UTF-8 (`utf8len` bytes or up to a NUL) to UTF-16 in `ucsp` (`buflen`
// bytes); *ucslen gets the bytes written.  `altslash` (when not 0) converts
// to '/'.  0; 22 for bad arguments (also both UTF_DECOMPOSED and
// UTF_PRECOMPOSED) or malformed UTF-8 (overlong forms, surrogates, values
// above U+10FFFF, truncated sequences); 63 when the output does not fit.
int utf8_decodestr(const uint8_t* utf8p, size_t utf8len, uint16_t* ucsp, size_t* ucslen,
                   size_t buflen, uint16_t altslash, int flags);

#endif  // QM_KVFS_KPI_UTFCONV_H_
