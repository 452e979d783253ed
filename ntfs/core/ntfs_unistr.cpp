// NTFS names: equality, UTF-8 conversion and the default upcase table.

#include "ntfs/core/ntfs_unistr.h"

#include <cstdint>

#include "kvfs/kpi/kern_misc.h"
#include "kvfs/kpi/utfconv.h"
#include "ntfs/core/ntfs_log.h"
#include "ntfs/layout/ntfs_endian.h"
#include "platform/errno/qerrno.h"

namespace {

// Compares NTFS names, converts them to and from UTF-8, and builds the default upcase table. Both
// comparison functions walk little-endian units in step and fold case through a table the caller
// passes in, so no state is shared between calls. The two UTF-8 to NTFS entry points differ in
// their conversion flags and share one helper; the opposite direction measures its output before
// allocating. The table builder starts from the identity map and applies three constant lists of
// changes to it.
constexpr size_t kNameBufferSize = NTFS_MAX_NAME_LEN * sizeof(ntfschar);  // 510

// The bound is tested before the table is read, so a null table is acceptable as long as
// upcase_len is 0.
inline ntfschar Upcase(ntfschar c, const ntfschar* upcase, uint32_t upcase_len) {
  return c < upcase_len ? ntfs_get_le16(upcase + c) : c;
}

// The default upcase table, as three lists of changes to the identity map.
struct Run {
  // Both ends are inclusive: a run with first equal to last changes one entry.
  uint16_t first, last;
  int16_t delta;
};
// Deltas are added to the identity value. For example 0x0061 - 32 gives 0x0041, and 0x2D00 - 7264
// gives 0x10A0.
constexpr Run kRuns[] = {
    {0x0061, 0x007A, -32},   {0x00E0, 0x00F6, -32},   {0x00F8, 0x00FE, -32},
    {0x0256, 0x0257, -205},  {0x028A, 0x028B, -217},  {0x037B, 0x037D, 130},
    {0x03AC, 0x03AC, -38},   {0x03AD, 0x03AF, -37},   {0x03B1, 0x03C1, -32},
    {0x03C2, 0x03C2, -31},   {0x03C3, 0x03CB, -32},   {0x03CC, 0x03CC, -64},
    {0x03CD, 0x03CE, -63},   {0x0430, 0x044F, -32},   {0x0450, 0x045F, -80},
    {0x0561, 0x0586, -48},   {0x1F00, 0x1F07, 8},     {0x1F10, 0x1F15, 8},
    {0x1F20, 0x1F27, 8},     {0x1F30, 0x1F37, 8},     {0x1F40, 0x1F45, 8},
    {0x1F51, 0x1F51, 8},     {0x1F53, 0x1F53, 8},     {0x1F55, 0x1F55, 8},
    {0x1F57, 0x1F57, 8},     {0x1F60, 0x1F67, 8},     {0x1F70, 0x1F71, 74},
    {0x1F72, 0x1F75, 86},    {0x1F76, 0x1F77, 100},   {0x1F78, 0x1F79, 128},
    {0x1F7A, 0x1F7B, 112},   {0x1F7C, 0x1F7D, 126},   {0x1F80, 0x1F87, 8},
    {0x1F90, 0x1F97, 8},     {0x1FA0, 0x1FA7, 8},     {0x1FB0, 0x1FB1, 8},
    {0x1FB3, 0x1FB3, 9},     {0x1FCC, 0x1FCC, -9},    {0x1FD0, 0x1FD1, 8},
    {0x1FE0, 0x1FE1, 8},     {0x1FE5, 0x1FE5, 7},     {0x1FFC, 0x1FFC, -9},
    {0x2170, 0x217F, -16},   {0x24D0, 0x24E9, -26},   {0x2C30, 0x2C5E, -48},
    {0x2D00, 0x2D25, -7264}, {0xFF41, 0xFF5A, -32},
};
// Pins the row count, so a row lost or added by accident stops the build.
static_assert(sizeof kRuns / sizeof kRuns[0] == 47);

// For k = first, first + 2, ... up to last, entry k + 1 takes k's letter.
struct Pair {
  uint16_t first, last;
};
// The parity of last does not matter: {0x0139, 0x0148} steps k through 0x0139, 0x013B, ... 0x0147
// and so changes entries 0x013A to 0x0148. Rows need not be sorted, because no entry is changed by
// two of them.
constexpr Pair kPairs[] = {
    {0x0100, 0x012E}, {0x0132, 0x0136}, {0x0139, 0x0148}, {0x014A, 0x0177}, {0x0179, 0x017D},
    {0x01A0, 0x01A5}, {0x01B3, 0x01B6}, {0x01CD, 0x01DC}, {0x01DE, 0x01EE}, {0x01F4, 0x01F4},
    {0x01F8, 0x01F8}, {0x01FA, 0x021F}, {0x0222, 0x0233}, {0x023B, 0x023B}, {0x0241, 0x0241},
    {0x0246, 0x024E}, {0x03D8, 0x03EE}, {0x03F7, 0x03F7}, {0x03FA, 0x03FA}, {0x0460, 0x0480},
    {0x048A, 0x04BE}, {0x04C1, 0x04C3}, {0x04C5, 0x04C7}, {0x04C9, 0x04CD}, {0x04EC, 0x04EC},
    {0x04D0, 0x04EA}, {0x04EE, 0x04F4}, {0x04F6, 0x0512}, {0x1E00, 0x1E94}, {0x1EA0, 0x1EF8},
    {0x2183, 0x2183}, {0x2C60, 0x2C60}, {0x2C67, 0x2C6B}, {0x2C75, 0x2C75}, {0x2C80, 0x2CE2},
};
static_assert(sizeof kPairs / sizeof kPairs[0] == 35);

struct Single {
  uint16_t index, value;
};
// Isolated entries, stored as final values and not as offsets: entry 0x00FF becomes 0x0178
// whatever it held before.
constexpr Single kSingles[] = {
    {0x00FF, 0x0178}, {0x0180, 0x0243}, {0x0183, 0x0182}, {0x0185, 0x0184}, {0x0188, 0x0187},
    {0x018C, 0x018B}, {0x0192, 0x0191}, {0x0195, 0x01F6}, {0x0199, 0x0198}, {0x019A, 0x023D},
    {0x019E, 0x0220}, {0x01A8, 0x01A7}, {0x01AD, 0x01AC}, {0x01B0, 0x01AF}, {0x01B9, 0x01B8},
    {0x01BD, 0x01BC}, {0x01BF, 0x01F7}, {0x01C6, 0x01C4}, {0x01C9, 0x01C7}, {0x01CC, 0x01CA},
    {0x01DD, 0x018E}, {0x01F3, 0x01F1}, {0x023A, 0x2C65}, {0x023E, 0x2C66}, {0x0253, 0x0181},
    {0x0254, 0x0186}, {0x0259, 0x018F}, {0x025B, 0x0190}, {0x0260, 0x0193}, {0x0263, 0x0194},
    {0x0268, 0x0197}, {0x0269, 0x0196}, {0x026B, 0x2C62}, {0x026F, 0x019C}, {0x0272, 0x019D},
    {0x0275, 0x019F}, {0x027D, 0x2C64}, {0x0280, 0x01A6}, {0x0283, 0x01A9}, {0x0288, 0x01AE},
    {0x0289, 0x0244}, {0x028C, 0x0245}, {0x0292, 0x01B7}, {0x03F2, 0x03F9}, {0x04CF, 0x04C0},
    {0x1D7D, 0x2C63}, {0x214E, 0x2132},
};
static_assert(sizeof kSingles / sizeof kSingles[0] == 47);

}  // namespace

// The table is not touched when case_sensitive is set. Otherwise it must be readable for
// upcase_len entries.
bool ntfs_names_equal(const ntfschar* name1, size_t length1, const ntfschar* name2,
                      size_t length2, bool case_sensitive, const ntfschar* upcase,
                      uint32_t upcase_len) {
  // Settling the lengths first also lets one index stay in bounds for both names.
  if (length1 != length2) return false;
  for (size_t i = 0; i < length1; ++i) {
    ntfschar c1 = ntfs_get_le16(name1 + i);
    ntfschar c2 = ntfs_get_le16(name2 + i);
    if (!case_sensitive) {
      c1 = Upcase(c1, upcase, upcase_len);
      c2 = Upcase(c2, upcase, upcase_len);
    }
    if (c1 != c2) return false;
    // Reached with c1 equal to c2, so testing one of them is enough. "A\0X" and "A\0Y" are equal
    // here: the walk ends at the second unit and the third is not compared.
    if (c1 == 0) return true;
  }
  return true;
}

// A null upcase makes units stand for themselves, so folded then follows the same rule as exact.
// The result must stay in agreement with ntfs_names_equal and ntfs_name_collate; the unit test
// compares them pair by pair.
ntfs_name_match ntfs_names_match(const ntfschar* name1, uint32_t length1, const ntfschar* name2,
                                 uint32_t length2, const ntfschar* upcase, uint32_t upcase_len) {
  // Each answer is settled at the first unit that decides it; the walk stops
  // once all three are.  Different lengths are never equal.
  enum : int { kOpen = 2 };
  const bool same_length = length1 == length2;
  // With different lengths both equality answers are settled before the loop, which then runs for
  // the collation alone.
  int exact = same_length ? kOpen : 0;
  int folded = same_length ? kOpen : 0;
  int collated = kOpen;
  const uint32_t n = length1 < length2 ? length1 : length2;
  // The shorter length bounds the walk, so neither name is read past its end.
  for (uint32_t i = 0; i < n && (exact == kOpen || folded == kOpen || collated == kOpen); ++i) {
    const ntfschar c1 = ntfs_get_le16(name1 + i);
    const ntfschar c2 = ntfs_get_le16(name2 + i);
    const ntfschar u1 = upcase != nullptr ? Upcase(c1, upcase, upcase_len) : c1;
    const ntfschar u2 = upcase != nullptr ? Upcase(c2, upcase, upcase_len) : c2;
    // The mismatch test comes before the NUL test. Once it has set 0 the answer is no longer open,
    // so the next line sees a NUL only where both names have one.
    if (exact == kOpen && c1 != c2) exact = 0;
    if (exact == kOpen && c1 == 0) exact = 1;
    if (folded == kOpen && u1 != u2) folded = 0;
    if (folded == kOpen && u1 == 0) folded = 1;
    if (collated == kOpen) {
      // A wildcard in name1 decides before the units are compared, so a name holding one collates
      // as 1 even against itself, while exact and folded can still be true.
      if (ntfs_is_collate_wildcard(u1)) {
        collated = 1;
      } else if (u1 != u2) {
        // Order is by numeric value of the folded units: "abc" against "ABD" reaches C < D and
        // gives -1. A shared NUL does not settle the collation: "a\0x" against "a\0y" is exact at
        // the second unit but collates -1 at the third.
        collated = u1 < u2 ? -1 : 1;
      }
    }
  }
  // Still open here means equal lengths and no differing unit, which includes two empty names.
  if (exact == kOpen) exact = 1;
  if (folded == kOpen) folded = 1;
  // Equal up to the shorter length: the shorter sorts first; a longer name1
  // sorts after (a wildcard in its tail answers the error value, also 1).
  if (collated == kOpen) collated = length1 < length2 ? -1 : length1 == length2 ? 0 : 1;
  return {exact == 1, folded == 1, collated};
}

namespace {

// Shared by both UTF-8 entry points; fn is the name their log lines carry. *name and *name_size
// are written only on success with a buffer allocated here, so a failing call leaves the caller's
// values as they were.
ssize_t Utf8ToNtfs(const char* fn, const uint8_t* utf8, size_t size, ntfschar** name, size_t* name_size,
                   int flags) {
  ntfschar* out = *name;
  size_t out_size = *name_size;
  bool allocated = false;
  if (out == nullptr) {
    out = static_cast<ntfschar*>(kshim_alloc(kNameBufferSize));
    if (out == nullptr) {
      ntfs_log_error(fn, nullptr, "Failed to allocate memory for output string.");
      return -Q_ENOMEM;
    }
    out_size = kNameBufferSize;
    allocated = true;
  }
  size_t res_size = 0;
  int err = utf8_decodestr(utf8, size, out, &res_size, out_size, 0, flags);
  if (err != 0) {
    // An overlong name is an ordinary answer to the caller, not an event to log: 256 ASCII
    // characters need 512 bytes and the allocated buffer has 510.
    if (err != Q_ENAMETOOLONG) {
      // XXX: name the volume's device once ntfs_volume carries its mount.
      ntfs_log_error(fn, nullptr,
                     "Failed to convert NUL terminated UTF-8 input string '%s' "
                     "(size %lu) to NTFS string (error %d, res_size %lu, ntfs_size %lu).",
                     utf8 != nullptr ? reinterpret_cast<const char*>(utf8) : "",
                     static_cast<unsigned long>(size), err, static_cast<unsigned long>(res_size),
                     static_cast<unsigned long>(out_size));
    }
    // A buffer the caller supplied remains the caller's, even on failure.
    if (allocated) kshim_free(out);
    return -err;
  }
  if (allocated) {
    *name = out;
    *name_size = out_size;
  }
  // The decoder counts bytes and callers expect units: 14 bytes are a name of 7 units.
  return static_cast<ssize_t>(res_size / sizeof(ntfschar));
}

}  // namespace

ssize_t utf8_to_ntfs(const ntfs_volume* /*vol*/, const uint8_t* utf8, size_t size, ntfschar** name,
                     size_t* name_size) {
  // __func__ is expanded here, not in the helper, so the log names the function that was called.
  return Utf8ToNtfs(__func__, utf8, size, name, name_size, UTF_SFM_CONVERSIONS);
}

ssize_t utf8_to_ntfs_composed(const ntfs_volume* /*vol*/, const uint8_t* utf8, size_t size,
                              ntfschar** name, size_t* name_size) {
  return Utf8ToNtfs(__func__, utf8, size, name, name_size, UTF_PRECOMPOSED | UTF_SFM_CONVERSIONS);
}

// With a null *utf8 the name is encoded twice, first to measure and then to write. Both passes
// must use the same flags or the sizes would disagree.
ssize_t ntfs_to_utf8(const ntfs_volume* /*vol*/, const ntfschar* name, size_t name_bytes,
                     uint8_t** utf8, size_t* utf8_size) {
  constexpr int kFlags = UTF_SFM_CONVERSIONS;
  uint8_t* out = *utf8;
  size_t out_size = *utf8_size;
  bool allocated = false;
  if (out == nullptr) {
    // One extra byte for the NUL: three ASCII letters, a two-byte letter and a mapped unit that
    // becomes ':' make 6 bytes, so 7 are allocated.
    size_t length = utf8_encodelen(name, name_bytes, 0, kFlags) + 1;
    if (length > UINT32_MAX) {
      ntfs_log_error(__func__, nullptr, "Output string is longer than UINT32_MAX.");
      return -Q_EINVAL;
    }
    out = static_cast<uint8_t*>(kshim_alloc(length));
    if (out == nullptr) {
      ntfs_log_error(__func__, nullptr, "Failed to allocate memory for output string.");
      return -Q_ENOMEM;
    }
    out_size = length;
    allocated = true;
  }
  size_t res_size = 0;
  int err = utf8_encodestr(name, name_bytes, out, &res_size, out_size, 0, kFlags);
  if (err != 0) {
    ntfs_log_error(__func__, nullptr,
                   "Failed to convert NTFS input string to NUL terminated UTF-8 string (error %d).",
                   err);
    if (allocated) kshim_free(out);
    return -err;
  }
  if (allocated) {
    // Checks the measuring pass against the writing pass. It applies to the allocated buffer
    // alone, since a caller's buffer may rightly be larger than the text.
    if (res_size + 1 != out_size) {
      ntfs_log_error(__func__, nullptr, "res_size (%lu) + 1 != utf8_size (%lu)",
                     static_cast<unsigned long>(res_size), static_cast<unsigned long>(out_size));
      kshim_free(out);
      return -Q_EILSEQ;
    }
    *utf8 = out;
    *utf8_size = out_size;
  }
  return static_cast<ssize_t>(res_size);
}

void ntfs_default_upcase_build(ntfschar* table, size_t size_in_bytes) {
  // A table shorter than the default one gets the changes that fall inside it.
  size_t entries = size_in_bytes / sizeof(ntfschar);
  auto set = [&](size_t i, uint32_t value) {
    if (i < entries) ntfs_put_le16(table + i, static_cast<uint16_t>(value));
  };
  // Has no bound check of its own, unlike set: the loops below compare the index with entries
  // before calling it.
  auto get = [&](size_t i) -> uint32_t { return ntfs_get_le16(table + i); };
  // Cleared byte by byte so that an odd size is covered too: with 5 bytes there are two entries,
  // and the fifth byte is still zeroed.
  for (size_t i = 0; i < size_in_bytes; ++i) reinterpret_cast<uint8_t*>(table)[i] = 0;
  // The identity map has to be complete first, because runs and pairs adjust the value already in
  // the table.
  for (size_t i = 0; i < entries; ++i) set(i, static_cast<uint32_t>(i));
  for (const Run& r : kRuns) {
    for (uint32_t i = r.first; i <= r.last && i < entries; ++i) {
      set(i, static_cast<uint32_t>(static_cast<int32_t>(get(i)) + r.delta) & 0xFFFF);
    }
  }
  for (const Pair& p : kPairs) {
    for (uint32_t k = p.first; k <= p.last; k += 2) {
      // The entry still holds its own index, so subtracting 1 yields k: entry 0x0101 becomes
      // 0x0100.
      if (k + 1 < entries) set(k + 1, (get(k + 1) - 1) & 0xFFFF);
    }
  }
  for (const Single& s : kSingles) set(s.index, s.value);
}
