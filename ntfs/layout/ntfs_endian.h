// Little-endian field access and overflow-checked arithmetic for on-disk
// structures.
//
// Every multi-byte NTFS field is little-endian.  The packed structs of this
// folder overlay on-disk bytes directly, which is only correct on a
// little-endian host; the static_assert below makes that assumption explicit.
// Code that reads a field at a computed offset inside an untrusted buffer uses
// the ntfs_get_le*/ntfs_put_le* accessors (memcpy, no alignment needs) after
// checking the offset against the buffer's length.

#ifndef QM_NTFS_LAYOUT_NTFS_ENDIAN_H_
#define QM_NTFS_LAYOUT_NTFS_ENDIAN_H_

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

static_assert(std::endian::native == std::endian::little,
              "the on-disk structs overlay little-endian bytes directly");

inline uint16_t ntfs_get_le16(const void* p) {
  uint16_t v;
  std::memcpy(&v, p, sizeof(v));
  return v;
}
inline uint32_t ntfs_get_le32(const void* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof(v));
  return v;
}
inline uint64_t ntfs_get_le64(const void* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof(v));
  return v;
}
inline void ntfs_put_le16(void* p, uint16_t v) { std::memcpy(p, &v, sizeof(v)); }
inline void ntfs_put_le32(void* p, uint32_t v) { std::memcpy(p, &v, sizeof(v)); }
inline void ntfs_put_le64(void* p, uint64_t v) { std::memcpy(p, &v, sizeof(v)); }

// True when [offset, offset + len) lies inside a buffer of buf_len bytes,
// without overflowing.
inline bool ntfs_range_ok(uint64_t offset, uint64_t len, uint64_t buf_len) {
  return offset <= buf_len && len <= buf_len - offset;
}

// Overflow-checked arithmetic: false on overflow, *out untouched then.
inline bool ntfs_add_u64(uint64_t a, uint64_t b, uint64_t* out) {
  return !__builtin_add_overflow(a, b, out);
}
inline bool ntfs_mul_u64(uint64_t a, uint64_t b, uint64_t* out) {
  return !__builtin_mul_overflow(a, b, out);
}
inline bool ntfs_add_s64(int64_t a, int64_t b, int64_t* out) {
  return !__builtin_add_overflow(a, b, out);
}
inline bool ntfs_mul_s64(int64_t a, int64_t b, int64_t* out) {
  return !__builtin_mul_overflow(a, b, out);
}

// x rounded up to a multiple of 8 (x must be below UINT32_MAX - 7).
inline constexpr uint32_t ntfs_align8(uint32_t x) { return (x + 7u) & ~7u; }

#endif  // QM_NTFS_LAYOUT_NTFS_ENDIAN_H_
