/*
 * Converts between runs of clusters and their packed byte form. Sizing, reading and writing of
 * signed numbers form the base, on which single pairs are decoded and encoded. The run walk
 * decodes one pair at a time and turns its relative LCN into an absolute one, with all state
 * between calls held in the caller's cursor. Runs must therefore be taken in order from a freshly
 * set cursor.
 */
#include "ntfs/layout/ntfs_mapping_pairs.h"

#include "ntfs/layout/ntfs_endian.h"
#include "platform/errno/qerrno.h"

unsigned ntfs_mp_signed_size(int64_t v) {
  // Stops at 7, since the bound for 8 bytes would not fit in int64_t. For 128, one byte reaches
  // 127, so the answer is 2.
  for (unsigned n = 1; n < 8; n++) {
    const int64_t lo = -(int64_t{1} << (8 * n - 1));
    const int64_t hi = (int64_t{1} << (8 * n - 1)) - 1;
    if (v >= lo && v <= hi) return n;
  }
  return 8;
}

int64_t ntfs_mp_get_signed(const uint8_t* p, unsigned n) {
  uint64_t v = 0;
  for (unsigned i = 0; i < n; i++) v |= static_cast<uint64_t>(p[i]) << (8 * i);
  // Eight bytes need no extension, and shifting by 64 would be undefined. The single byte C8
  // becomes -56.
  if (n < 8 && (p[n - 1] & 0x80)) v |= ~uint64_t{0} << (8 * n);
  return static_cast<int64_t>(v);
}

void ntfs_mp_put_signed(uint8_t* p, unsigned n, int64_t v) {
  const auto u = static_cast<uint64_t>(v);
  for (unsigned i = 0; i < n; i++) p[i] = static_cast<uint8_t>(u >> (8 * i));
}

int ntfs_mp_pair_decode(const uint8_t* p, size_t avail, ntfs_mp_pair* out) {
  if (p == nullptr || avail == 0) return Q_EIO;
  const uint8_t h = p[0];
  if (h == 0) return Q_ENOENT;
  const unsigned L = h & 0x0F;
  const unsigned F = h >> 4;
  if (L == 0 || L > 8 || F > 8) return Q_EIO;
  // Must precede the field reads. Header 0x21 has L = 1 and F = 2, so 4 bytes are needed.
  if (1u + L + F > avail) return Q_EIO;
  out->length = ntfs_mp_get_signed(p + 1, L);
  out->has_lcn = F != 0;
  out->lcn_delta = F ? ntfs_mp_get_signed(p + 1 + L, F) : 0;
  out->size = 1 + L + F;
  return 0;
}

unsigned ntfs_mp_pair_size(int64_t length, bool has_lcn, int64_t lcn_delta) {
  return 1 + ntfs_mp_signed_size(length) + (has_lcn ? ntfs_mp_signed_size(lcn_delta) : 0);
}

unsigned ntfs_mp_pair_encode(uint8_t* out, size_t cap, int64_t length, bool has_lcn,
                             int64_t lcn_delta) {
  const unsigned L = ntfs_mp_signed_size(length);
  const unsigned F = has_lcn ? ntfs_mp_signed_size(lcn_delta) : 0;
  if (out == nullptr || cap < 1u + L + F) return 0;
  out[0] = static_cast<uint8_t>((F << 4) | L);
  ntfs_mp_put_signed(out + 1, L, length);
  if (F) ntfs_mp_put_signed(out + 1 + L, F, lcn_delta);
  return 1 + L + F;
}

int ntfs_mp_next_run(ntfs_mp_cursor* c, ntfs_mp_run* run) {
  if (c == nullptr || c->p == nullptr || c->end == nullptr || c->p >= c->end) return Q_EIO;
  ntfs_mp_pair pair;
  const int err = ntfs_mp_pair_decode(c->p, static_cast<size_t>(c->end - c->p), &pair);
  if (err != 0) return err;
  if (pair.length < 1) return Q_EIO;
  int64_t next_vcn;
  if (!ntfs_add_s64(c->vcn, pair.length, &next_vcn)) return Q_EIO;
  run->vcn = c->vcn;
  run->length = pair.length;
  if (!pair.has_lcn) {
    run->lcn = -1;
    run->hole = true;
  } else {
    int64_t lcn;
    if (!ntfs_add_s64(c->lcn, pair.lcn_delta, &lcn) || lcn < -1) return Q_EIO;
    c->lcn = lcn;
    run->lcn = lcn;
    run->hole = lcn == -1;
    int64_t lcn_end;
    if (!run->hole && !ntfs_add_s64(lcn, pair.length, &lcn_end)) return Q_EIO;
  }
  // The position moves only after the checks pass, and a terminator leaves it in place, so asking
  // again gives Q_ENOENT again.
  c->vcn = next_vcn;
  c->p += pair.size;
  return 0;
}
