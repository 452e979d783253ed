// XXX Temporary plain name conversion (no normalisation, no private-use
// mapping); replaced by the reader's real name conversion.

#include <cstring>

#include "ntfs/reader/ntfs_rd_internal.h"
#include "ntfs/reader/ntfs_rd_names_pending.h"

// Copies one code point at a time. After an error buf may hold part of the name without a NUL, so
// its text counts only when 0 is returned.
int ntfs_utf8(ntfs_reader* reader, const uint16_t* units, uint32_t count, char* buf, uint64_t buf_len) {
  (void)reader;
  if (!buf || !buf_len || (!units && count)) return Q_EINVAL;
  uint64_t o = 0;
  for (uint32_t i = 0; i < count; i++) {
    uint32_t c = units[i];
    if (c == 0) return Q_EILSEQ;
    if (c >= 0xD800 && c <= 0xDBFF) {
      // The count is tested first, so that a high surrogate in the last unit does not lead to a
      // read past the name.
      if (i + 1 >= count || units[i + 1] < 0xDC00 || units[i + 1] > 0xDFFF) return Q_EILSEQ;
      // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = U+1F600. The ++i consumes the low surrogate,
      // which the next round would otherwise refuse as unpaired.
      c = 0x10000 + ((c - 0xD800) << 10) + (units[++i] - 0xDC00);
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      return Q_EILSEQ;
    }
    if (c == '/') c = '_';
    uint8_t tmp[4];
    int n;
    if (c < 0x80) { tmp[0] = static_cast<uint8_t>(c); n = 1; }
    else if (c < 0x800) { tmp[0] = static_cast<uint8_t>(0xC0 | (c >> 6)); tmp[1] = static_cast<uint8_t>(0x80 | (c & 0x3F)); n = 2; }
    else if (c < 0x10000) { tmp[0] = static_cast<uint8_t>(0xE0 | (c >> 12)); tmp[1] = static_cast<uint8_t>(0x80 | ((c >> 6) & 0x3F)); tmp[2] = static_cast<uint8_t>(0x80 | (c & 0x3F)); n = 3; }
    else { tmp[0] = static_cast<uint8_t>(0xF0 | (c >> 18)); tmp[1] = static_cast<uint8_t>(0x80 | ((c >> 12) & 0x3F)); tmp[2] = static_cast<uint8_t>(0x80 | ((c >> 6) & 0x3F)); tmp[3] = static_cast<uint8_t>(0x80 | (c & 0x3F)); n = 4; }
    // The extra 1 keeps room for the NUL at every step, so the final write after the loop stays
    // inside buf, also for an empty name.
    if (o + n + 1 > buf_len) return Q_ENAMETOOLONG;
    std::memcpy(buf + o, tmp, n);
    o += n;
  }
  buf[o] = 0;
  return 0;
}

// *capacity stays the room until the loop has ended and changes only on success; units may be
// partly written after an error.
int ntfs_utf16(ntfs_reader* reader, const char* utf8, uint16_t* units, uint32_t* capacity) {
  (void)reader;
  if (!utf8 || !units || !capacity) return Q_EINVAL;
  const auto* s = reinterpret_cast<const uint8_t*>(utf8);
  uint32_t n = 0;
  while (*s) {
    uint32_t c = *s++;
    int more = 0;
    if (c >= 0xF0 && c <= 0xF4) { c &= 7; more = 3; }
    else if (c >= 0xE0 && c <= 0xEF) { c &= 15; more = 2; }
    else if (c >= 0xC2 && c <= 0xDF) { c &= 31; more = 1; }
    else if (c >= 0x80) return Q_EILSEQ;
    for (int k = 0; k < more; k++) {
      // The terminating NUL fails this test too, so a sequence cut off by the end of the string
      // stops here and nothing after the NUL is read.
      if ((*s & 0xC0) != 0x80) return Q_EILSEQ;
      c = (c << 6) | (*s++ & 0x3F);
    }
    if (c > 0xFFFF) {
      // Both units must fit before either is written, so a pair is not split at the end of the
      // room.
      if (n + 2 > *capacity) return Q_ENAMETOOLONG;
      c -= 0x10000;
      units[n++] = static_cast<uint16_t>(0xD800 + (c >> 10));
      units[n++] = static_cast<uint16_t>(0xDC00 + (c & 0x3FF));
    } else {
      if (n + 1 > *capacity) return Q_ENAMETOOLONG;
      units[n++] = static_cast<uint16_t>(c);
    }
  }
  *capacity = n;
  return 0;
}

int ntfs_name_compare(ntfs_reader* reader, const uint16_t* a, uint32_t a_len, const uint16_t* b,
                      uint32_t b_len, int exact) {
  return ntfs_rd::NameCompare(reader, a, a_len, b, b_len, exact != 0);
}
