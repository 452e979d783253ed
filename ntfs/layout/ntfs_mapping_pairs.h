// Mapping pairs: the compact run encoding inside a non-resident attribute
// record, from its mapping_pairs_offset.
//
//   header byte: low nibble L = bytes of the run length,
//                high nibble F = bytes of the LCN change
//   L bytes:     run length in clusters, signed little-endian
//   F bytes:     LCN change, signed little-endian, added to the LCN of the
//                previous run that had one (the first run adds to 0)
//
// A header of 0 ends the list.  Each number is stored in the fewest bytes
// whose sign-extended value equals it: 0x80 -> 80 00, -1 -> FF, -256 -> 00 FF.
//
// The one decoding rule.  Every decoder of the system (the reader, the
// checker, the driver) walks pairs with ntfs_mp_next_run, so that one volume
// never decodes two ways:
//  - L must be 1 to 8 and F 0 to 8, and the pair must lie inside the record.
//  - The run length is signed: a stored value of 0 or below is refused.  A
//    one-byte length 0x80 is therefore -128 and refused; 128 is stored 80 00.
//  - F = 0 is a hole; the running LCN stays as it was.
//  - Older volumes (major version <= 2) write a hole as an LCN change that
//    brings the running LCN to exactly -1; that run is a hole too, and the
//    next change is taken from -1.
//  - A running LCN below -1, and VCN or LCN arithmetic that overflows, are
//    refused.
// What a decoder does around the walk stays its own: where the runs must end
// (the record's highest VCN), whether runs must lie inside the volume, and how
// extents are joined.

#ifndef QM_NTFS_LAYOUT_NTFS_MAPPING_PAIRS_H_
#define QM_NTFS_LAYOUT_NTFS_MAPPING_PAIRS_H_

#include <cstddef>
#include <cstdint>

// Fewest bytes (1..8) whose sign-extended little-endian value equals v.
unsigned ntfs_mp_signed_size(int64_t v);

// Sign-extending little-endian read of n bytes (1..8).  REQUIRES: p holds n bytes.
int64_t ntfs_mp_get_signed(const uint8_t* p, unsigned n);
// Writes the low n bytes of v, little-endian.  REQUIRES: p has room for n bytes.
void ntfs_mp_put_signed(uint8_t* p, unsigned n, int64_t v);

// One pair as stored.
struct ntfs_mp_pair {
  int64_t length;     // run length field (signed as stored)
  int64_t lcn_delta;  // LCN change (0 when has_lcn is false)
  bool has_lcn;       // F != 0
  uint32_t size;      // bytes taken: 1 + L + F
};

// Decodes the pair at p with avail bytes left.  0: *out filled; Q_ENOENT: the
// terminating 0 header; Q_EIO: L of 0 or above 8, F above 8, or the pair does
// not fit in avail (including avail == 0).
int ntfs_mp_pair_decode(const uint8_t* p, size_t avail, ntfs_mp_pair* out);

// Bytes the pair (length, and the LCN change when has_lcn) takes encoded.
unsigned ntfs_mp_pair_size(int64_t length, bool has_lcn, int64_t lcn_delta);
// Encodes one pair into out (cap bytes).  Returns its size, or 0 when it does
// not fit.
unsigned ntfs_mp_pair_encode(uint8_t* out, size_t cap, int64_t length, bool has_lcn,
                             int64_t lcn_delta);

// A run as decoded from mapping pairs.
struct ntfs_mp_run {
  int64_t vcn;     // first VCN
  int64_t length;  // clusters, >= 1
  int64_t lcn;     // first LCN, or -1 for a hole
  bool hole;       // no clusters (F = 0, or the older explicit LCN -1)
};

// Walks the mapping pairs of one attribute record.
struct ntfs_mp_cursor {
  const uint8_t* p;    // next pair
  const uint8_t* end;  // end of the bytes that may hold pairs (the record's end)
  int64_t vcn;         // VCN of the next run
  int64_t lcn;         // running LCN (starts at 0)
};

inline void ntfs_mp_cursor_init(ntfs_mp_cursor* c, const uint8_t* pairs, const uint8_t* end,
                                int64_t lowest_vcn) {
  c->p = pairs;
  c->end = end;
  c->vcn = lowest_vcn;
  c->lcn = 0;
}

// Next run: 0 and *run filled; Q_ENOENT at the terminating 0 (c->vcn is then
// the VCN after the last run); Q_EIO for a malformed pair, a run length below
// 1, VCN or LCN arithmetic that overflows, or an LCN below -1.
int ntfs_mp_next_run(ntfs_mp_cursor* c, ntfs_mp_run* run);

#endif  // QM_NTFS_LAYOUT_NTFS_MAPPING_PAIRS_H_
