// Page effects of NTFS log operations.  See lfs_page_ops.h.
//
// Positions are computed in 64 bits from 16- and 32-bit fields, so no sum of
// hostile values can wrap; every check compares against the page length (and
// in a FILE record against its bytes in use) before a byte moves.

#include "fsck/logfile/lfs_page_ops.h"

#include <cstring>

#include "fsck/logfile/lfs_format.h"
#include "ntfs/layout/ntfs_mapping_pairs.h"
#include "platform/errno/qerrno.h"

namespace {

constexpr uint32_t kSeq = 16, kFirstAttr = 20, kFlags = 22, kInUse = 24, kAllocated = 28, kNextInstance = 40;
constexpr uint32_t kMinChangePoint = 48;
constexpr uint32_t kEndMarker = 0xFFFFFFFF;
constexpr uint32_t kIndexRoot = 0x90;
constexpr uint32_t kIndxHeader = 24;
constexpr uint16_t kEntryNode = 1;

uint64_t align8(uint64_t n) { return (n + 7) & ~uint64_t{7}; }

// Moves the tail of a FILE record at a change point: delta > 0 opens a gap of
// delta bytes at `at`; delta < 0 removes the -delta bytes from `at`, zeroing
// the freed end.  Bytes in use follows.  The change point must lie from byte
// 48 to bytes in use, and the record must stay within bytes allocated and the
// page.
bool file_resize(uint8_t* page, uint32_t page_len, uint64_t at, int64_t delta) {
  uint64_t used = lfs_ld32(page + kInUse);
  uint64_t allocated = lfs_ld32(page + kAllocated);
  if (at < kMinChangePoint || at > used || used > page_len) return false;
  if (delta >= 0) {
    uint64_t grown = used + static_cast<uint64_t>(delta);
    if (grown > allocated || grown > page_len) return false;
    std::memmove(page + at + delta, page + at, used - at);
    lfs_st32(page + kInUse, static_cast<uint32_t>(grown));
    return true;
  }
  uint64_t cut = static_cast<uint64_t>(-delta);
  if (cut > used - at) return false;
  std::memmove(page + at, page + at + cut, used - at - cut);
  std::memset(page + used - cut, 0, cut);
  lfs_st32(page + kInUse, static_cast<uint32_t>(used - cut));
  return true;
}

// The attribute at R: a multiple of 8, from the first attribute to bytes in
// use, not the end marker, its length at least 24, a multiple of 8, inside
// bytes in use (which lie inside the page).
bool attribute_ok(const uint8_t* page, uint32_t page_len, uint64_t r, uint32_t* len) {
  uint64_t used = lfs_ld32(page + kInUse);
  if (used > page_len || r % 8 != 0 || r < lfs_ld16(page + kFirstAttr) || r + 24 > used) return false;
  if (lfs_ld32(page + r) == kEndMarker) return false;
  *len = lfs_ld32(page + r + 4);
  return *len >= 24 && *len % 8 == 0 && r + *len <= used;
}

bool resident(const uint8_t* page, uint64_t r) { return page[r + 8] == 0; }

// An $INDEX_ROOT attribute at R and the bounds of its index: the index header
// 16 bytes into the value, first entry and used end from it.
struct Root {
  uint64_t header, first, used_end;
  uint32_t len;
};

bool root_ok(const uint8_t* page, uint32_t page_len, uint64_t r, Root* out) {
  if (!attribute_ok(page, page_len, r, &out->len)) return false;
  if (lfs_ld32(page + r) != kIndexRoot || !resident(page, r)) return false;
  uint64_t vo = lfs_ld16(page + r + 20), vl = lfs_ld32(page + r + 16);
  if (vl < 32 || out->len < vo + vl || out->len < vo + 32) return false;
  out->header = r + vo + 16;
  out->first = out->header + lfs_ld32(page + out->header);
  out->used_end = out->header + lfs_ld32(page + out->header + 4);
  // The entries moved or written must lie in the record's bytes in use.
  return out->used_end <= lfs_ld32(page + kInUse);
}

// An index entry at E that a delete or an update may touch.
bool entry_ok(const uint8_t* page, uint64_t e, uint64_t first, uint64_t used_end, uint32_t* len) {
  if (e < first || used_end < e + 16) return false;
  *len = lfs_ld16(page + e + 8);
  return *len >= 16 && *len % 8 == 0 && e + *len <= used_end;
}

void add32(uint8_t* p, int64_t delta) { lfs_st32(p, static_cast<uint32_t>(lfs_ld32(p) + delta)); }

// An entry of the root grew or shrank: the attribute, its value, the index
// length and the allocated size follow.
void root_lengths(uint8_t* page, uint64_t r, const Root& root, int64_t delta) {
  add32(page + r + 4, delta);
  add32(page + r + 16, delta);
  add32(page + root.header + 4, delta);
  add32(page + root.header + 8, delta);
}

// SetIndexEntryVcn and UpdateFileName on a valid entry of `len` bytes at E:
// the child VCN in the entry's last 8 bytes (a node entry only), or the
// data at E + 24.
bool entry_update(const lfs_page_op* op, uint8_t* page, uint64_t e, uint32_t len, bool vcn) {
  uint64_t d = op->length;
  if (vcn) {
    if (d != 8 || (lfs_ld16(page + e + 12) & kEntryNode) == 0) return false;
    std::memcpy(page + e + len - 8, op->data, 8);
    return true;
  }
  if (len < d + 24) return false;
  std::memcpy(page + e + 24, op->data, d);
  return true;
}

// Op 7 with a new length, and op 9: the attribute at R becomes
// align8(A + D) bytes long, the data goes to R + A and the padding is zeroed.
bool resize_attribute_value(const lfs_page_op* op, uint8_t* page, uint32_t page_len, uint64_t r, uint32_t len) {
  uint64_t a = op->attr_ofs;
  uint64_t new_len = align8(a + op->length);
  if (new_len < 24) return false;
  int64_t delta = static_cast<int64_t>(new_len) - static_cast<int64_t>(len);
  uint64_t at = r + (delta >= 0 ? len : new_len);
  if (!file_resize(page, page_len, at, delta)) return false;
  lfs_st32(page + r + 4, static_cast<uint32_t>(new_len));
  std::memcpy(page + r + a, op->data, op->length);
  std::memset(page + r + a + op->length, 0, new_len - a - op->length);
  return true;
}

bool file_op(const lfs_page_op* op, uint8_t* page, uint32_t page_len) {
  const uint64_t r = op->record_ofs, a = op->attr_ofs, d = op->length;
  switch (op->op) {
    case LOG_InitializeFileRecordSegment:
      if (d < 24 || d > page_len || std::memcmp(op->data, "FILE", 4) != 0) return false;
      if (d < 48 && std::memcmp(page, "FILE", 4) != 0) return false;
      if (d >= 48) std::memset(page, 0, page_len);
      std::memcpy(page, op->data, d);
      return true;

    case LOG_DeallocateFileRecordSegment:
      lfs_st16(page + kFlags, static_cast<uint16_t>(lfs_ld16(page + kFlags) & ~1u));
      lfs_st16(page + kSeq, static_cast<uint16_t>(lfs_ld16(page + kSeq) + 1));
      return true;

    case LOG_CreateAttribute: {
      if (d < 24 || lfs_ld32(op->data + 4) != d) return false;
      uint64_t used = lfs_ld32(page + kInUse);
      if (r < lfs_ld16(page + kFirstAttr) || r > used || r + d < 48) return false;
      if (!file_resize(page, page_len, r, static_cast<int64_t>(d))) return false;
      std::memcpy(page + r, op->data, d);
      uint16_t instance = lfs_ld16(op->data + 14);
      if (instance >= lfs_ld16(page + kNextInstance))
        lfs_st16(page + kNextInstance, static_cast<uint16_t>(instance + 1));
      return true;
    }

    case LOG_UpdateNonresidentValue:
    case LOG_ZeroEndOfFileRecord:
      if (r + a + d > page_len) return false;
      if (op->op == LOG_UpdateNonresidentValue)
        std::memcpy(page + r + a, op->data, d);
      else
        std::memset(page + r + a, 0, d);
      return true;

    case LOG_DeleteAttribute: {
      uint32_t len;
      if (!attribute_ok(page, page_len, r, &len)) return false;
      return file_resize(page, page_len, r, -static_cast<int64_t>(len));
    }

    case LOG_UpdateResidentValue: {
      uint32_t len;
      if (!attribute_ok(page, page_len, r, &len) || !resident(page, r)) return false;
      if (d == op->other_length) {
        if (a + d > len) return false;
        std::memcpy(page + r + a, op->data, d);
        return true;
      }
      uint64_t vo = lfs_ld16(page + r + 20), vl = lfs_ld32(page + r + 16);
      if (a < vo || a + op->other_length != vo + vl) return false;
      if (!resize_attribute_value(op, page, page_len, r, len)) return false;
      lfs_st32(page + r + 16, static_cast<uint32_t>(a + d - vo));
      return true;
    }

    case LOG_UpdateMappingPairs: {
      uint32_t len;
      if (!attribute_ok(page, page_len, r, &len) || resident(page, r) || len < 64) return false;
      uint64_t mp = lfs_ld16(page + r + 32);
      if (a < mp || len < a + op->other_length) return false;
      // Check the result before anything moves: the new pairs are the old
      // bytes from mp to A followed by the data.
      uint64_t new_len = align8(a + d);
      if (new_len < 64 || mp >= new_len) return false;
      uint8_t pairs[65536 + 8];
      if (new_len - mp > sizeof pairs) return false;
      std::memset(pairs, 0, new_len - mp);
      std::memcpy(pairs, page + r + mp, a - mp);
      std::memcpy(pairs + (a - mp), op->data, d);
      const int64_t lowest = static_cast<int64_t>(lfs_ld64(page + r + 16));
      uint64_t clusters = 0;
      if (!lfs_mapping_pairs_clusters(pairs, pairs + (new_len - mp), lowest, &clusters)) return false;
      const int64_t highest = lowest + static_cast<int64_t>(clusters) - 1;  // the walk kept the VCNs in range
      if (!resize_attribute_value(op, page, page_len, r, len)) return false;
      lfs_st64(page + r + 24, static_cast<uint64_t>(highest));
      return true;
    }

    case LOG_SetNewAttributeSizes: {
      uint32_t len;
      if (!attribute_ok(page, page_len, r, &len) || resident(page, r) || d < 24 || len < 64) return false;
      lfs_st64(page + r + 40, lfs_ld64(op->data));       // allocated size
      lfs_st64(page + r + 56, lfs_ld64(op->data + 8));   // initialized size
      lfs_st64(page + r + 48, lfs_ld64(op->data + 16));  // data size
      // A header long enough for a compressed size (mapping pairs after 71).
      if (d >= 32 && lfs_ld16(page + r + 32) > 71 && len >= 72) lfs_st64(page + r + 64, lfs_ld64(op->data + 24));
      return true;
    }

    case LOG_AddIndexEntryRoot: {
      Root root;
      if (!root_ok(page, page_len, r, &root)) return false;
      uint64_t e = r + a;
      if (d < 16 || lfs_ld16(op->data + 8) != d || e < root.first || e > root.used_end) return false;
      if (!file_resize(page, page_len, e, static_cast<int64_t>(d))) return false;
      std::memcpy(page + e, op->data, d);
      root_lengths(page, r, root, static_cast<int64_t>(d));
      return true;
    }

    case LOG_DeleteIndexEntryRoot:
    case LOG_SetIndexEntryVcnRoot:
    case LOG_UpdateFileNameRoot: {
      Root root;
      uint32_t len;
      uint64_t e = r + a;
      if (!root_ok(page, page_len, r, &root) || !entry_ok(page, e, root.first, root.used_end, &len)) return false;
      if (op->op == LOG_DeleteIndexEntryRoot) {
        if (!file_resize(page, page_len, e, -static_cast<int64_t>(len))) return false;
        root_lengths(page, r, root, -static_cast<int64_t>(len));
        return true;
      }
      return entry_update(op, page, e, len, op->op == LOG_SetIndexEntryVcnRoot);
    }

    default:
      return false;
  }
}

bool index_op(const lfs_page_op* op, uint8_t* page, uint32_t page_len) {
  const uint64_t e = static_cast<uint64_t>(op->record_ofs) + op->attr_ofs, d = op->length;
  if (page_len < kIndxHeader + 16) return false;
  uint64_t first = kIndxHeader + static_cast<uint64_t>(lfs_ld32(page + kIndxHeader));
  uint64_t used_end = kIndxHeader + static_cast<uint64_t>(lfs_ld32(page + kIndxHeader + 4));
  uint64_t alloc_end = kIndxHeader + static_cast<uint64_t>(lfs_ld32(page + kIndxHeader + 8));
  uint8_t* length_field = page + kIndxHeader + 4;
  switch (op->op) {
    case LOG_UpdateNonresidentValue:
      if (e + d > page_len) return false;
      std::memcpy(page + e, op->data, d);
      return true;

    case LOG_AddIndexEntryAllocation:
      if (d < 16 || lfs_ld16(op->data + 8) != d || e < first || e > used_end) return false;
      if (used_end + d > alloc_end || alloc_end > page_len) return false;
      std::memmove(page + e + d, page + e, used_end - e);
      std::memcpy(page + e, op->data, d);
      add32(length_field, static_cast<int64_t>(d));
      return true;

    case LOG_WriteEndOfIndexBuffer:
      if (e < first || e > used_end || used_end > page_len || alloc_end > page_len || alloc_end < e + d)
        return false;
      if (used_end > e + d) std::memset(page + e + d, 0, used_end - e - d);
      std::memcpy(page + e, op->data, d);
      lfs_st32(length_field, static_cast<uint32_t>(e + d - kIndxHeader));
      return true;

    case LOG_DeleteIndexEntryAllocation:
    case LOG_SetIndexEntryVcnAllocation:
    case LOG_UpdateFileNameAllocation: {
      uint32_t len;
      if (used_end > page_len || !entry_ok(page, e, first, used_end, &len)) return false;
      if (op->op == LOG_DeleteIndexEntryAllocation) {
        std::memmove(page + e, page + e + len, used_end - e - len);
        std::memset(page + used_end - len, 0, len);
        add32(length_field, -static_cast<int64_t>(len));
        return true;
      }
      return entry_update(op, page, e, len, op->op == LOG_SetIndexEntryVcnAllocation);
    }

    default:
      return false;
  }
}

}  // namespace

bool lfs_mapping_pairs_clusters(const uint8_t* p, const uint8_t* end, int64_t lowest_vcn, uint64_t* clusters) {
  if (lowest_vcn < 0) return false;
  ntfs_mp_cursor cur;
  ntfs_mp_cursor_init(&cur, p, end, lowest_vcn);
  ntfs_mp_run run;
  int err;
  while ((err = ntfs_mp_next_run(&cur, &run)) == 0) {
  }
  if (err != Q_ENOENT) return false;
  *clusters = static_cast<uint64_t>(cur.vcn - lowest_vcn);
  return true;
}

bool lfs_file_record_op(const lfs_page_op* op, uint8_t* page, uint32_t page_len) {
  if (page_len < kMinChangePoint) return false;
  return file_op(op, page, page_len);
}

bool lfs_index_block_op(const lfs_page_op* op, uint8_t* page, uint32_t page_len) {
  return index_op(op, page, page_len);
}
