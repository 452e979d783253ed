// Runlists: decoding mapping pairs, merging extents, lookups, encoding,
// cutting and extending, and moving runlist data to and from the device.
//
// Arrays below a KiB are sized to a power of two of elements, from a KiB on
// in whole KiB (42 elements); decoding builds its array in those steps apart
// from the destination and merges it only when the whole extent decoded, so a
// corrupt extent never leaves a half-merged runlist behind.

#include "ntfs/driver/ntfs_runlist.h"

#include <algorithm>
#include <cstring>

#include "kvfs/kpi/buf.h"
#include "kvfs/kpi/kern_misc.h"
#include "kvfs/kshim_fatal.h"
#include "ntfs/core/ntfs_log.h"
#include "ntfs/driver/ntfs_sysctl.h"
#include "ntfs/driver/ntfs_volume.h"
#include "ntfs/layout/ntfs_attr_record.h"
#include "ntfs/layout/ntfs_endian.h"
#include "ntfs/layout/ntfs_mapping_pairs.h"
#include "platform/errno/qerrno.h"

namespace {

constexpr uint32_t kSlots = NTFS_RL_SLOTS_PER_KIB;  // 42

mount_t MountOf(const ntfs_volume* vol) { return vol != nullptr ? vol->mp : nullptr; }

// Slots of an array holding n elements: the power of two at or above n below
// a KiB (a file of one run holds 2 elements, 48 bytes, not a KiB), else
// 24 * n bytes rounded up to whole KiB.  Growing element by element thus
// reallocates log2 times up to a KiB, then once a KiB.
uint32_t SlotsFor(uint64_t n) {
  if (n == 0) return 0;
  if (n < kSlots) {
    // Doubling stops at 42 slots: 5 elements get 8 slots, 20 get 32, but 33 to 41 would round up
    // to 64 and are capped at 42, which is what one KiB holds.
    uint32_t slots = 1;
    while (slots < n) slots <<= 1;
    return std::min(slots, kSlots);
  }
  // The division drops the odd bytes at the end of the last KiB. 43 elements need 1032 bytes,
  // which rounds up to 2048 and gives 85 slots; three KiB give 128.
  uint64_t bytes = (n * sizeof(ntfs_run_entry) + 1023) & ~uint64_t{1023};
  return static_cast<uint32_t>(bytes / sizeof(ntfs_run_entry));
}

ntfs_run_entry* AllocElements(uint32_t slots) {
  return static_cast<ntfs_run_entry*>(kshim_alloc(size_t{slots} * sizeof(ntfs_run_entry)));
}

// Makes room for `need` elements in an array built by decoding (the steps
// of SlotsFor): false when memory is short.
bool Reserve(ntfs_run_entry** rl, uint32_t* slots, uint32_t need) {
  // On failure the old array and slot count stay as they were, so the caller still owns the array
  // and has to free it.
  if (need <= *slots) return true;
  const uint32_t n = SlotsFor(need);
  ntfs_run_entry* bigger = AllocElements(n);
  if (bigger == nullptr) return false;
  if (*rl != nullptr) {
    // Copies the whole old capacity, since the number of elements in use is not known here. Slots
    // past that number hold no meaningful data.
    memcpy(bigger, *rl, size_t{*slots} * sizeof(ntfs_run_entry));
    kshim_free(*rl);
  }
  *rl = bigger;
  *slots = n;
  return true;
}

// Whether b may be joined to a (a directly before it).
bool CanMerge(const ntfs_run_entry& a, const ntfs_run_entry& b) {
  // An entry of length 0 is an end marker and must stay an entry of its own, because lookups stop
  // at it.
  if (a.length == 0 || b.length == 0) return false;
  if (a.lcn == LCN_RL_NOT_MAPPED && b.lcn == LCN_RL_NOT_MAPPED) return true;
  if (a.vcn + a.length != b.vcn) return false;
  if (a.lcn == LCN_HOLE && b.lcn == LCN_HOLE) return true;
  // Real runs join only if they follow each other both in the file and on the device: {vcn 0, lcn
  // 100, length 8} takes {8, 108, 4} and becomes 12 clusters long, while {8, 200, 4} stays
  // separate. The sign tests keep negative LCN codes out of the sum.
  return a.lcn >= 0 && b.lcn >= 0 && a.lcn + a.length == b.lcn;
}

// Says why the walk refused the pair the cursor stands at (the record's
// corruption message follows).
void LogRefusedPair(mount_t mp, const char* fn, const ntfs_mp_cursor& cur) {
  // At the end of the record there is no header byte to look at, so nothing is read or logged.
  if (cur.p >= cur.end) return;
  // The low four bits of a pair's header byte give the size of its length field, and a pair
  // without a length is not valid.
  if ((*cur.p & 0x0F) == 0) {
    ntfs_log_error(fn, mp, "Missing length entry in mapping pairs array.");
    ntfs_log_error(fn, mp, "Invalid length in mapping pairs array.");
    return;
  }
  ntfs_mp_pair pair;
  if (ntfs_mp_pair_decode(cur.p, static_cast<size_t>(cur.end - cur.p), &pair) != 0) return;
  int64_t lcn = 0;
  if (pair.length < 1) {
    ntfs_log_error(fn, mp, "Invalid length in mapping pairs array.");
  } else if (pair.has_lcn && ntfs_add_s64(cur.lcn, pair.lcn_delta, &lcn) && lcn < LCN_HOLE) {
    ntfs_log_error(fn, mp, "Invalid LCN < -1 in mapping pairs array.");
  }
}

}  // namespace

void ntfs_rl_free(ntfs_runlist* runlist) {
  if (runlist->rl != nullptr) kshim_free(runlist->rl);
  ntfs_rl_init(runlist);
}

// ---- decoding -----------------------------------------------------------------------

int ntfs_mapping_pairs_decompress(const ntfs_volume* vol, const ntfs_attr_record* a,
                                  ntfs_runlist* runlist) {
  const char* fn = "ntfs_mapping_pairs_decompress";
  mount_t mp = MountOf(vol);
  // A null volume is allowed: it costs the mount point in the log messages and makes the cluster
  // shift 0 further down. A null or resident attribute, or a negative lowest VCN, is refused.
  if (a == nullptr || a->non_resident == 0 || a->nonres.lowest_vcn < 0 || runlist == nullptr) {
    ntfs_log_error(fn, mp, "Invalid arguments.");
    return Q_EINVAL;
  }
  const uint32_t attr_len = a->length;
  const uint16_t mp_ofs = a->nonres.mapping_pairs_offset;
  // The non-resident header is 8 bytes longer for compressed or sparse attributes, which carry a
  // compressed size too. The pairs may start neither inside the header nor, when there is a name,
  // before the end of its 2-byte characters.
  uint32_t min_ofs = (a->flags & (ATTR_COMPRESSION_MASK | ATTR_IS_SPARSE)) ? 72u : 64u;
  if (a->name_length != 0) {
    min_ofs = std::max<uint32_t>(min_ofs, uint32_t{a->name_offset} + 2u * a->name_length);
  }
  if (mp_ofs < min_ofs || mp_ofs > attr_len) {
    ntfs_log_error(fn, mp, "Corrupt attribute (mapping pairs offset 0x%x).", mp_ofs);
    return Q_EIO;
  }
  const uint8_t* base = reinterpret_cast<const uint8_t*>(a);
  const uint8_t* buf = base + mp_ofs;
  const uint8_t* end = base + attr_len;
  const VCN lowest = a->nonres.lowest_vcn;
  // A first extent that starts with the terminator has no runs. That is success, and the caller's
  // runlist is left untouched.
  if (lowest == 0 && buf < end && *buf == 0) return 0;

  // Room for one run and the end markers; more as the runs come.
  uint32_t slots = 4;
  ntfs_run_entry* rl = AllocElements(slots);
  if (rl == nullptr) return Q_ENOMEM;
  uint32_t n = 0;
  // A later extent says nothing about the VCNs before it, so an unmapped run covers them and the
  // array still starts at VCN 0.
  if (lowest != 0) rl[n++] = {0, LCN_RL_NOT_MAPPED, lowest};
  ntfs_mp_cursor cur;
  ntfs_mp_cursor_init(&cur, buf, end, lowest);
  ntfs_mp_run run;
  int err;
  while ((err = ntfs_mp_next_run(&cur, &run)) == 0) {
    // Three slots are one for this run and two for the closing entries added after the loop, which
    // therefore need no check of their own. With 2 elements stored, 5 are asked for and the array
    // grows from 4 to 8 slots.
    if (!Reserve(&rl, &slots, n + 3)) {
      err = Q_ENOMEM;
      break;
    }
    rl[n++] = {run.vcn, run.hole ? LCN_HOLE : run.lcn, run.length};
  }
  bool corrupt = false;
  // Bad pairs and the terminator both end the walk and are sorted out here. Running out of memory
  // keeps its code, so it skips the closing steps and is not reported as corruption.
  if (err == Q_EIO) {
    LogRefusedPair(mp, fn, cur);
    corrupt = true;
    err = 0;
  } else if (err == Q_ENOENT) {
    err = 0;
  }
  const VCN vcn = cur.vcn;
  if (err == 0 && !corrupt) {
    // At the terminator (running past the record is corruption).
    const VCN highest = a->nonres.highest_vcn;
    // The highest VCN is inclusive, so pairs for VCNs 0 to 15 must leave the cursor at 16. The
    // INT64_MAX test comes first because adding 1 to that value would overflow.
    if (highest == INT64_MAX || vcn != highest + 1) {
      corrupt = true;
    } else if (lowest != 0) {
      // A later extent cannot tell where the attribute ends, so the array is closed as "not
      // mapped" and the allocated size is not consulted.
      rl[n++] = {vcn, LCN_RL_NOT_MAPPED, 0};
    } else {
      const uint32_t shift = vol != nullptr ? vol->cluster_size_shift : 0;
      const int64_t alloc = a->nonres.allocated_size;
      // The last VCN the allocated size covers, rounded up to whole clusters: 65536 bytes with a
      // shift of 12 give 16 clusters and a result of 15. Nothing allocated gives -1.
      const int64_t max_cluster =
          alloc <= 0 ? -1 : static_cast<int64_t>((static_cast<uint64_t>(alloc) + (uint64_t{1} << shift) - 1) >> shift) - 1;
      // The record describes less than the attribute's allocation, so the rest belongs to other
      // extents. With a highest VCN of 9 and a last cluster of 15, the entries added are {10, not
      // mapped, 6} and the end marker at 16.
      if (highest < max_cluster) {
        rl[n++] = {vcn, LCN_RL_NOT_MAPPED, max_cluster - highest};
        rl[n++] = {max_cluster + 1, LCN_ENOENT, 0};
      } else if (highest == max_cluster) {
        rl[n++] = {vcn, LCN_ENOENT, 0};
      } else {
        ntfs_log_error(fn, mp, "Corrupt attribute.  deltaxcn = 0x%llx, max_cluster = 0x%llx",
                       static_cast<unsigned long long>(highest),
                       static_cast<unsigned long long>(max_cluster));
        corrupt = true;
      }
    }
  }
  if (corrupt) {
    ntfs_log_error(fn, mp, "Corrupt mapping pairs array in non-resident attribute.");
    err = Q_EIO;
  }
  if (err != 0) {
    kshim_free(rl);
    return err;
  }
  // With nothing to merge into, the caller's runlist takes over the decoded array; a buffer it may
  // still hold without elements is freed first.
  if (runlist->elements == 0) {
    if (runlist->rl != nullptr) kshim_free(runlist->rl);
    runlist->rl = rl;
    runlist->elements = n;
    runlist->alloc_count = slots;
    return 0;
  }
  // A successful merge consumes the source. A failed one leaves it with its array, which is why it
  // is freed here on that path, while the destination keeps its former contents.
  ntfs_runlist src{rl, n, slots};
  err = ntfs_rl_merge(runlist, &src);
  if (err != 0) {
    ntfs_log_error(fn, mp, "Failed to merge runlists.");
    ntfs_rl_free(&src);
  }
  return err;
}

// ---- merging ------------------------------------------------------------------------

// Overlays the runs of `src` onto `dst`: the part of dst before the source's
// first run, the source's runs (and holes), and the part of dst after them,
// then joins neighbours that may be joined and brings the end marker to where
// the source says the attribute ends.  The source may replace only parts of
// dst that are not mapped: a real run or hole of dst under the source's runs
// means two extents claim the same VCNs, which is refused as an overlap.
int ntfs_rl_merge(ntfs_runlist* dst, ntfs_runlist* src) {
  const char* fn = "ntfs_rl_merge";
  if (dst == nullptr) panic("%s(): No %s runlist was supplied.\n", fn, "destination");
  if (src == nullptr) panic("%s(): No %s runlist was supplied.\n", fn, "source");
  if (src->elements == 0) {
    ntfs_rl_free(src);
    return 0;
  }
  ntfs_run_entry* s = src->rl;
  const uint32_t sn = src->elements;
  if (dst->elements == 0) {
    // Take the source over, behind a "not mapped" head when it starts late.
    if (s[0].vcn != 0) {
      // Works on a copy because the insertion may replace the array. If it fails, the source still
      // describes its old array and the caller can free it; if it succeeds, the source must take
      // over the new pointer.
      ntfs_runlist tmp = *src;
      int err = ntfs_rl_ins(&tmp, 0, 1);
      if (err != 0) return err;
      tmp.rl[0] = {0, LCN_RL_NOT_MAPPED, tmp.rl[1].vcn};
      *src = tmp;
    }
    if (dst->rl != nullptr) kshim_free(dst->rl);
    *dst = *src;
    // The array now belongs to the destination. Clearing the source keeps a later ntfs_rl_free on
    // it from freeing the same memory again.
    ntfs_rl_init(src);
    return 0;
  }
  // The source's runs: [first, last] with an LCN of -1 or more.
  uint32_t first = sn, last = 0;
  // Skips the unmapped head and tail that decoding puts around an extent, so that they cannot hide
  // runs the destination already knows. The value sn in `first` stands for "none found".
  for (uint32_t i = 0; i < sn; i++) {
    if (s[i].length > 0 && s[i].lcn >= LCN_HOLE) {
      if (first == sn) first = i;
      last = i;
    }
  }
  if (first == sn) return Q_EIO;
  const VCN s_start = s[first].vcn;
  const VCN s_end = s[last].vcn + s[last].length;
  // Where the source says the attribute ends, when it says so.
  bool has_end = false;
  VCN end_vcn = 0;
  // An end marker of LCN_ENOENT fixes the attribute's size; one of "not mapped" leaves it open.
  if (s[sn - 1].length == 0 && s[sn - 1].lcn == LCN_ENOENT) {
    has_end = true;
    end_vcn = s[sn - 1].vcn;
  }
  ntfs_run_entry* d = dst->rl;
  const uint32_t dn = dst->elements;
  const VCN d_end = d[dn - 1].vcn;
  for (uint32_t i = 0; i + 1 < dn; i++) {
    const VCN a = d[i].vcn, b = d[i].vcn + d[i].length;
    // Both ranges exclude their end, so a run over VCNs 0 to 15 (b = 16) does not collide with a
    // source that starts at 16.
    if (b <= s_start || a >= s_end || d[i].lcn == LCN_RL_NOT_MAPPED) continue;
    ntfs_log_error(fn, nullptr, "Runlists overlap.  Cannot merge!");
    return Q_ERANGE;
  }
  // A destination closed with LCN_ENOENT knows its end, and runs beyond that contradict it.
  if (d[dn - 1].lcn == LCN_ENOENT && s_end > d_end) {
    ntfs_log_error(fn, nullptr, "Runlists overlap.  Cannot merge!");
    return Q_ERANGE;
  }

  // An unmapped run with the source in its middle leaves two pieces, and a filler and the end
  // marker may follow. That is at most dn + sn + 2 entries, even if nothing can be joined.
  uint32_t slots = SlotsFor(uint64_t{dn} + sn + 3);
  ntfs_run_entry* out = AllocElements(slots);
  if (out == nullptr) return Q_ENOMEM;
  uint32_t n = 0;
  auto push = [&](ntfs_run_entry e) {
    if (n > 0 && CanMerge(out[n - 1], e)) {
      out[n - 1].length += e.length;
    } else {
      out[n++] = e;
    }
  };
  // dst before the source.
  for (uint32_t i = 0; i + 1 < dn && d[i].vcn < s_start; i++) {
    ntfs_run_entry e = d[i];
    // Keeps the part in front of the source. An unmapped run over VCNs 0 to 63 and a source over
    // 16 to 31 leave 0 to 15 here, and the loop after the source adds 32 to 63.
    if (e.vcn + e.length > s_start) e.length = s_start - e.vcn;
    push(e);
  }
  for (uint32_t i = first; i <= last; i++) push(s[i]);
  // dst after the source.
  for (uint32_t i = 0; i + 1 < dn; i++) {
    ntfs_run_entry e = d[i];
    if (e.vcn + e.length <= s_end) continue;
    // The run starts under the source and reaches past it, so its front is cut off. After the
    // overlap check above this can only be an unmapped run.
    if (e.vcn < s_end) {
      const int64_t cut = s_end - e.vcn;
      if (e.lcn >= 0) e.lcn += cut;
      e.vcn = s_end;
      e.length -= cut;
    }
    push(e);
  }
  // The end marker.
  VCN tail = n > 0 ? out[n - 1].vcn + out[n - 1].length : 0;
  LCN tail_lcn = d[dn - 1].lcn;
  if (s_end > d_end) {
    // The source reaches past dst's end: its own closing decides.
    tail_lcn = LCN_RL_NOT_MAPPED;
    tail = s_end;
  } else {
    tail = std::max(tail, d_end);
  }
  if (has_end) {
    // The source knows the end but the merged runs stop short of it, so the difference becomes
    // unmapped: a tail at 64 and an end at 100 add {64, not mapped, 36}.
    if (tail < end_vcn) {
      push({tail, LCN_RL_NOT_MAPPED, end_vcn - tail});
      tail = end_vcn;
    }
    if (tail == end_vcn) tail_lcn = LCN_ENOENT;
  }
  out[n++] = {tail, tail_lcn, 0};
  if (n > slots) panic("%s(): Runlist element reserve too small (slots %d).\n", fn, slots);
  // The old array goes only now, when nothing can fail any more. The error returns above leave
  // both runlists usable.
  kshim_free(d);
  dst->rl = out;
  dst->elements = n;
  dst->alloc_count = slots;
  ntfs_rl_free(src);
  // The room was for the runs before joining: joined runs (a file extended
  // run by run onto its last one) need far less.
  ntfs_rl_shrink(dst, n);
  return 0;
}

// ---- lookups ------------------------------------------------------------------------

LCN ntfs_rl_vcn_to_lcn(const ntfs_run_entry* rl, VCN vcn, int64_t* clusters) {
  if (vcn < 0) panic("%s(): vcn < 0\n", "ntfs_rl_vcn_to_lcn");
  // Set before the early returns, so a caller that gets an error code also sees a count of 0.
  if (clusters != nullptr) *clusters = 0;
  if (rl == nullptr) return LCN_RL_NOT_MAPPED;
  if (vcn < rl[0].vcn) return LCN_ENOENT;
  for (; rl->length != 0; rl++) {
    // A run ends where the next entry begins. Reading rl[1] is valid because an entry with a
    // length is followed by another one, at the latest by the end marker.
    if (vcn < rl[1].vcn) {
      // The count runs from vcn to the end of the run, not over the whole run. For {16, lcn 500,
      // 8}, VCN 20 gives LCN 504 and 4 clusters. Negative codes such as a hole are returned
      // without an offset.
      if (clusters != nullptr) *clusters = rl[1].vcn - vcn;
      return rl->lcn >= 0 ? rl->lcn + (vcn - rl->vcn) : rl->lcn;
    }
  }
  // At or past the end the marker's own code is the answer: LCN_ENOENT if the attribute ends
  // there, "not mapped" if more extents may follow.
  return rl->lcn < 0 ? rl->lcn : LCN_ENOENT;
}

ntfs_run_entry* ntfs_rl_find_vcn_nolock(ntfs_run_entry* rl, VCN vcn) {
  // The pointer returned points into the array, so it is stale once a merge, insertion, truncation
  // or compaction has replaced that array. Null stands for an unmapped VCN as well as one before
  // the first run.
  if (rl == nullptr || vcn < rl[0].vcn) return nullptr;
  for (; rl->length != 0; rl++) {
    if (vcn < rl[1].vcn) return rl->lcn >= LCN_HOLE ? rl : nullptr;
  }
  // Past a known end the marker itself is returned, so callers must check for a length of 0 before
  // using the result as a run.
  return rl->lcn == LCN_ENOENT ? rl : nullptr;
}

// ---- measuring and encoding ------------------------------------------------------------

namespace {

// One run of an encoding walk.
struct EncRun {
  int64_t length;
  LCN lcn;      // LCN_HOLE for a hole
  VCN vcn;
};

// The walk both the size and the encoder take.  Calls emit(run) for each
// run in [first_vcn, last_vcn] and stops early when emit answers false.
// 0, EINVAL or EIO.
template <class Emit>
int EncodeWalk(const char* fn, const ntfs_run_entry* rl, VCN first_vcn, VCN last_vcn, Emit emit) {
  if (first_vcn < 0) panic("%s(): first_vcn < 0\n", fn);
  if (last_vcn < -1) panic("%s(): last_vcn < -1\n", fn);
  if (last_vcn >= 0 && first_vcn > last_vcn) panic("%s(): last_vcn >= 0 && first_vcn > last_vcn\n", fn);
  // A null array is an empty attribute, which emits nothing and is still a success.
  if (rl == nullptr) {
    if (first_vcn != 0) panic("%s(): first_vcn\n", fn);
    if (last_vcn > 0) panic("%s(): last_vcn > 0\n", fn);
    return 0;
  }
  if (first_vcn < rl[0].vcn) return Q_EINVAL;
  while (rl->length != 0 && first_vcn >= rl[1].vcn) rl++;
  // A start exactly at the end marker is accepted and emits nothing; a start beyond it is an
  // error.
  if (rl->length == 0 && first_vcn > rl->vcn) return Q_EINVAL;
  for (bool first = true; rl->length != 0; rl++, first = false) {
    VCN vcn = rl->vcn;
    int64_t length = rl->length;
    LCN lcn = rl->lcn;
    if (last_vcn >= 0 && vcn > last_vcn) break;
    // Unmapped runs have no on-disk form and must be mapped before encoding, hence EINVAL. Other
    // negative codes mean a damaged runlist and give EIO.
    if (length < 0 || lcn < LCN_HOLE) return lcn == LCN_RL_NOT_MAPPED ? Q_EINVAL : Q_EIO;
    // The first run may begin before the range asked for. {10, lcn 200, 20} with a start of 14 is
    // emitted as 16 clusters at LCN 204.
    if (first && first_vcn > vcn) {
      const int64_t delta = first_vcn - vcn;
      length -= delta;
      if (lcn >= 0) lcn += delta;
      vcn = first_vcn;
    }
    bool stop = false;
    // last_vcn is inclusive: a run from VCN 10 with 20 clusters and a last VCN of 24 is cut to 15
    // clusters. A last_vcn of -1 means up to the end marker.
    if (last_vcn >= 0 && vcn + length > last_vcn + 1) {
      length = last_vcn + 1 - vcn;
      stop = true;
    }
    // An early stop counts as success here, so an emitter that needs to tell the difference must
    // keep its own flag, as the encoder does with `full`.
    if (!emit(EncRun{length, lcn, vcn})) return 0;
    if (stop) break;
  }
  return 0;
}

// Encoded form of one run given the previous LCN (updated).
void PairFields(const ntfs_volume* vol, const EncRun& r, LCN* prev, bool* has_lcn,
                int64_t* delta) {
  // Volumes before version 3 store a hole with an explicit LCN of -1, newer ones leave the LCN
  // out. Runs at 100, hole, 150 give the deltas 100, none, 50 on a new volume and 100, -101, 151
  // on an old one.
  const bool old_holes = vol != nullptr && vol->major_ver < 3;
  if (r.lcn == LCN_HOLE && !old_holes) {
    *has_lcn = false;
    *delta = 0;
    return;
  }
  *has_lcn = true;
  *delta = r.lcn - *prev;
  *prev = r.lcn;
}

}  // namespace

int ntfs_get_size_for_mapping_pairs(const ntfs_volume* vol, const ntfs_run_entry* rl, VCN first_vcn,
                                    VCN last_vcn, uint32_t* size) {
  uint64_t total = 1;  // the terminator
  LCN prev = 0;
  // Takes the same walk and the same pair fields as ntfs_mapping_pairs_build, so a buffer of this
  // size holds the whole result for the same arguments. Change the two together.
  int err = EncodeWalk("ntfs_get_size_for_mapping_pairs", rl, first_vcn, last_vcn,
                       [&](const EncRun& r) {
                         bool has_lcn;
                         int64_t delta;
                         PairFields(vol, r, &prev, &has_lcn, &delta);
                         total += ntfs_mp_pair_size(r.length, has_lcn, delta);
                         return true;
                       });
  if (err != 0) return err;
  if (total > UINT32_MAX) return Q_EIO;
  *size = static_cast<uint32_t>(total);
  return 0;
}

int ntfs_mapping_pairs_build(const ntfs_volume* vol, uint8_t* dst, uint32_t dst_len,
                             const ntfs_run_entry* rl, VCN first_vcn, VCN last_vcn,
                             VCN* stop_vcn) {
  const char* fn = "ntfs_mapping_pairs_build";
  if (dst_len < 1) panic("%s(): dst_len < 1\n", fn);
  uint32_t pos = 0;
  LCN prev = 0;
  VCN next = first_vcn;
  bool full = false;
  int err = EncodeWalk(fn, rl, first_vcn, last_vcn, [&](const EncRun& r) {
    bool has_lcn;
    int64_t delta;
    LCN before = prev;
    PairFields(vol, r, &prev, &has_lcn, &delta);
    // Keep one byte for the terminator.
    unsigned put = ntfs_mp_pair_encode(dst + pos, dst_len - pos - 1, r.length, has_lcn, delta);
    // Pairs are written whole or not at all. The run that did not fit becomes the stop VCN, from
    // which the caller can go on in another extent.
    if (put == 0) {
      prev = before;
      full = true;
      next = r.vcn;
      return false;
    }
    pos += put;
    next = r.vcn + r.length;
    return true;
  });
  if (err != 0) return err;
  // Written on ENOSPC too, so the part that did fit is a complete, terminated array. On the error
  // return above neither the terminator nor stop_vcn is written.
  dst[pos] = 0;
  if (stop_vcn != nullptr) *stop_vcn = next;
  return full ? Q_ENOSPC : 0;
}

// ---- cutting, extending and slot management ----------------------------------------------

void ntfs_rl_shrink(ntfs_runlist* runlist, uint32_t new_elements) {
  const char* fn = "ntfs_rl_shrink";
  if (new_elements > runlist->elements) panic("%s(): new_elements > runlist->elements\n", fn);
  if (runlist->alloc_count == 0 || runlist->rl == nullptr) panic("%s(): !count || !runlist->rl\n", fn);
  const uint32_t want = SlotsFor(new_elements);
  // Below a KiB an array gives memory back only when it is twice the size
  // it needs, so that an exactly sized (compacted) one is kept and a runlist
  // cut and extended by one run does not reallocate each time.
  const bool saves = want >= kSlots ? want < runlist->alloc_count : uint64_t{want} * 2 <= runlist->alloc_count;
  if (saves) {
    if (want == 0) {
      kshim_free(runlist->rl);
      ntfs_rl_init(runlist);
      return;
    }
    ntfs_run_entry* smaller = AllocElements(want);
    // Failing to get the smaller array is harmless: the larger one stays and only the element
    // count drops, so shrinking cannot fail.
    if (smaller != nullptr) {
      memcpy(smaller, runlist->rl, size_t{new_elements} * sizeof(ntfs_run_entry));
      kshim_free(runlist->rl);
      runlist->rl = smaller;
      runlist->alloc_count = want;
    }
  } else if (want > runlist->alloc_count && runlist->alloc_count >= kSlots) {
    ntfs_stat_inc(NTFS_STAT_rl_shrink_keeps);
  }
  runlist->elements = new_elements;
}

size_t ntfs_rl_compact(ntfs_runlist* runlist) {
  const uint32_t n = runlist->elements;
  // From a KiB on arrays stay in KiB steps and are left alone, as are those already tight. 0 also
  // means that memory was short and nothing changed.
  if (runlist->rl == nullptr || n == 0 || n >= kSlots || runlist->alloc_count <= n) return 0;
  ntfs_run_entry* tight = AllocElements(n);
  if (tight == nullptr) return 0;
  memcpy(tight, runlist->rl, size_t{n} * sizeof(ntfs_run_entry));
  kshim_free(runlist->rl);
  // 5 elements in 8 slots give back 3 * 24 = 72 bytes. The next insertion then has to reallocate,
  // so this suits runlists that are not about to grow.
  const size_t freed = size_t{runlist->alloc_count - n} * sizeof(ntfs_run_entry);
  runlist->rl = tight;
  runlist->alloc_count = n;
  return freed;
}

int ntfs_rl_ins(ntfs_runlist* runlist, uint32_t pos, uint32_t count) {
  if (pos > runlist->elements) panic("%s(): pos > runlist->elements\n", "ntfs_rl_ins");
  if (count == 0) return 0;
  // Summed in 64 bits so that a large count cannot wrap and pass for one that fits.
  const uint64_t need = uint64_t{runlist->elements} + count;
  if (need > runlist->alloc_count) {
    const uint32_t slots = SlotsFor(need);
    ntfs_run_entry* bigger = AllocElements(slots);
    if (bigger == nullptr) return Q_ENOMEM;
    if (runlist->rl != nullptr) {
      memcpy(bigger, runlist->rl, size_t{pos} * sizeof(ntfs_run_entry));
      // Moves the tail behind the gap. The `count` new entries at pos are not initialised,
      // although the element count already includes them, so the caller must fill them before the
      // runlist is used.
      memcpy(bigger + pos + count, runlist->rl + pos,
             size_t{runlist->elements - pos} * sizeof(ntfs_run_entry));
      kshim_free(runlist->rl);
    }
    runlist->rl = bigger;
    runlist->alloc_count = slots;
  } else {
    // Source and target overlap when the tail moves within the same array, so memcpy would not do.
    memmove(runlist->rl + pos + count, runlist->rl + pos,
            size_t{runlist->elements - pos} * sizeof(ntfs_run_entry));
  }
  runlist->elements += count;
  return 0;
}

int ntfs_rl_grow(ntfs_runlist* runlist, uint32_t count) {
  // Adds uninitialised entries behind the old end marker; the caller has to turn that marker into
  // a run and write a new one.
  return ntfs_rl_ins(runlist, runlist->elements, count);
}

int ntfs_rl_truncate_nolock(const ntfs_volume* vol, ntfs_runlist* runlist, int64_t new_length) {
  const char* fn = "ntfs_rl_truncate_nolock";
  if (runlist == nullptr) panic("%s(): !runlist\n", fn);
  ntfs_run_entry* rl = runlist->rl;
  if (rl != nullptr && runlist->alloc_count == 0) panic("%s(): rl && !runlist->alloc_count\n", fn);
  if (rl == nullptr && runlist->alloc_count != 0) panic("%s(): !rl && runlist->alloc_count\n", fn);
  if (new_length < 0) panic("%s(): new_length < 0\n", fn);
  // Lengths are in clusters. Cutting edits only the runlist and frees no clusters on the volume.
  if (new_length == 0) {
    ntfs_rl_free(runlist);
    return 0;
  }
  if (runlist->elements == 0) {
    if (runlist->alloc_count < 2) {
      ntfs_run_entry* fresh = AllocElements(2);
      if (fresh == nullptr) {
        ntfs_log_error(fn, MountOf(vol), "Not enough memory to allocate runlist element buffer.");
        return Q_ENOMEM;
      }
      if (runlist->rl != nullptr) kshim_free(runlist->rl);
      runlist->rl = fresh;
      runlist->alloc_count = 2;
    }
    // An attribute without runs starts out as one hole over the whole new length, closed by an end
    // marker.
    runlist->rl[0] = {0, LCN_HOLE, new_length};
    runlist->rl[1] = {new_length, LCN_ENOENT, 0};
    runlist->elements = 2;
    return 0;
  }
  if (new_length < rl[0].vcn) panic("%s(): new_length < rl->vcn\n", fn);
  uint32_t last = runlist->elements - 1;
  if (rl[last].length != 0) panic("%s(): rl[element].length\n", fn);
  const VCN end = rl[last].vcn;
  if (new_length < end) {
    uint32_t i = 0;
    while (rl[i + 1].vcn <= new_length) i++;
    // rl[i] holds new_length.
    if (rl[i].vcn == new_length) {
      // The cut falls on the start of a run, so that entry turns into the marker. Runs 0 to 9 and
      // 10 to 19 cut to 10 keep 2 entries; cut to 15 they take the other branch, shorten the
      // second run to 5 and keep 3.
      rl[i] = {new_length, LCN_ENOENT, 0};
      ntfs_rl_shrink(runlist, i + 1);
    } else {
      rl[i].length = new_length - rl[i].vcn;
      rl[i + 1] = {new_length, LCN_ENOENT, 0};
      ntfs_rl_shrink(runlist, i + 2);
    }
    return 0;
  }
  if (new_length == end) {
    // The length already fits, but a marker that said "not mapped" must now say that the attribute
    // ends here.
    rl[last].lcn = LCN_ENOENT;
    return 0;
  }
  // Extend with a hole.
  if (last > 0 && rl[last - 1].lcn == LCN_HOLE) {
    rl[last - 1].length += new_length - end;
    rl[last] = {new_length, LCN_ENOENT, 0};
    return 0;
  }
  if (runlist->elements + 1 > runlist->alloc_count) {
    int err = ntfs_rl_grow(runlist, 1);
    if (err != 0) {
      ntfs_log_error(fn, MountOf(vol), "Not enough memory to expand runlist element buffer.");
      return err;
    }
    // Growing replaced the array, so the old pointer is stale.
    rl = runlist->rl;
  }
  // The old end marker becomes the hole, and the new marker goes one slot further.
  rl[last] = {end, LCN_HOLE, new_length - end};
  rl[last + 1] = {new_length, LCN_ENOENT, 0};
  // Set outright, because the element count was raised by ntfs_rl_grow on one path and not on the
  // other.
  runlist->elements = last + 2;
  return 0;
}

int64_t ntfs_rl_count_allocated(const ntfs_runlist* runlist, VCN start_vcn, int64_t count) {
  if (runlist == nullptr || runlist->elements == 0 || start_vcn < 0 || count == 0 || count < -1) {
    return 0;
  }
  const ntfs_run_entry* rl = runlist->rl;
  const VCN end = count == -1 ? INT64_MAX : start_vcn + count;
  // Nothing is known about an unmapped start, so the answer is 0. Unmapped runs further on add
  // nothing either.
  if (ntfs_rl_vcn_to_lcn(rl, start_vcn, nullptr) == LCN_RL_NOT_MAPPED) return 0;
  int64_t total = 0;
  for (; rl->length != 0; rl++) {
    // Clips each run to the range: a run over VCNs 10 to 29 with a start of 15 and a count of 10
    // adds 10. Holes take up no clusters and are left out.
    const VCN a = std::max(rl->vcn, start_vcn);
    const VCN b = std::min(rl->vcn + rl->length, end);
    if (a < b && rl->lcn >= 0) total += b - a;
  }
  return total;
}

// ---- runlist data -------------------------------------------------------------------------

int ntfs_rl_read(ntfs_volume* vol, const ntfs_runlist* runlist, uint8_t* dst, int64_t size,
                 int64_t initialized_size) {
  const char* fn = "ntfs_rl_read";
  if (vol == nullptr || runlist == nullptr || dst == nullptr || size <= 0 || initialized_size < 0 ||
      initialized_size > size) {
    ntfs_log_error(fn, MountOf(vol), "Received invalid arguments.");
    return Q_EINVAL;
  }
  if (initialized_size == 0) {
    memset(dst, 0, static_cast<size_t>(size));
    return 0;
  }
  if (runlist->rl == nullptr) {
    ntfs_log_error(fn, vol->mp, "Cannot read attribute list since runlist is missing.");
    return Q_EIO;
  }
  const uint32_t bsize = vol->sector_size;
  // Turns cluster numbers into device blocks of one sector. Cluster shift 12 and sector shift 9
  // give 3, so LCN 100 starts at block 800.
  const uint8_t shift = vol->cluster_size_shift - vol->sector_size_shift;
  int64_t done = 0;
  int err = 0;
  for (const ntfs_run_entry* rl = runlist->rl; rl->length != 0 && done < initialized_size; rl++) {
    // Holes are refused as well as unmapped runs: this path serves data that must be fully
    // allocated, and does not read a hole as zeros.
    if (rl->lcn < 0) {
      ntfs_log_error(fn, vol->mp, "Runlist is invalid, not mapped, or sparse.  Cannot read data.");
      err = Q_EIO;
      break;
    }
    const daddr64_t first = rl->lcn << shift;
    const daddr64_t blocks = rl->length << shift;
    for (daddr64_t b = 0; b < blocks && done < initialized_size; b++) {
      buf_t bp = nullptr;
      err = buf_meta_bread(vol->dev_vp, first + b, static_cast<int>(bsize), nullptr, &bp);
      if (err != 0) {
        ntfs_log_error(fn, vol->mp, "buf_meta_bread() failed (error %d).  Cannot read data.", err);
        // A failed read can still hand back a buffer, which must be released or it leaks.
        if (bp != nullptr) buf_brelse(bp);
        break;
      }
      buf_setflags(bp, B_NOCACHE);
      caddr_t data = nullptr;
      err = buf_map(bp, &data);
      if (err != 0 || data == nullptr) {
        if (err == 0) err = Q_EIO;
        ntfs_log_error(fn, vol->mp, "buf_map() failed (error %d).  Cannot read data.", err);
        buf_brelse(bp);
        break;
      }
      // The last sector may be needed only in part; with 700 initialised bytes and 512-byte
      // sectors the second copy takes 188.
      const int64_t n = std::min<int64_t>(bsize, initialized_size - done);
      memcpy(dst + done, data, static_cast<size_t>(n));
      done += n;
      int uerr = buf_unmap(bp);
      if (uerr != 0) ntfs_log_error(fn, vol->mp, "buf_unmap() failed (error %d).", uerr);
      buf_brelse(bp);
    }
    if (err != 0) break;
  }
  // After an error dst may hold the sectors read so far, so the caller must not use it.
  if (err != 0) return err;
  // Whatever was not copied is cleared, so the caller gets no leftover memory between the
  // initialised size and the full size.
  memset(dst + done, 0, static_cast<size_t>(size - done));
  return 0;
}

int ntfs_rl_write(ntfs_volume* vol, const uint8_t* src, int64_t size, const ntfs_runlist* runlist,
                  int64_t offset, int64_t count) {
  const char* fn = "ntfs_rl_write";
  if (vol == nullptr || src == nullptr || size <= 0 || offset < 0 || count < 0 ||
      runlist == nullptr || runlist->rl == nullptr || runlist->elements == 0) {
    ntfs_log_error(fn, MountOf(vol), "Received invalid arguments.");
    return Q_EINVAL;
  }
  // A count of 0 does not mean "nothing" but "from offset to the end of src".
  const int64_t stop = count == 0 ? size : offset + count;
  if (stop > size || stop < offset) {
    ntfs_log_error(fn, vol->mp, "Received invalid arguments.");
    return Q_EINVAL;
  }
  const uint32_t bsize = vol->sector_size;
  // The range is widened to whole sectors: offset 700 and count 100 with 512-byte sectors rewrite
  // bytes 512 to 1023. So src must hold the whole value from byte 0, not just the changed part.
  const int64_t first_block = offset / bsize;
  const int64_t end_block = (stop + bsize - 1) / bsize;
  int err = 0;
  for (int64_t blk = first_block; blk < end_block; blk++) {
    const int64_t byte = blk * bsize;
    const VCN vcn = byte >> vol->cluster_size_shift;
    const LCN lcn = ntfs_rl_vcn_to_lcn(runlist->rl, vcn, nullptr);
    if (lcn == LCN_ENOENT || lcn == LCN_RL_NOT_MAPPED) {
      ntfs_log_error(fn, vol->mp, "Runlist does not reach offset 0x%llx.",
                     static_cast<unsigned long long>(byte));
      err = Q_EIO;
      break;
    }
    // This leaves holes. Writing one would need new clusters, and nothing is allocated here.
    if (lcn < 0) {
      ntfs_log_error(fn, vol->mp, "Vcn 0x%llx is not allocated (lcn %lld).",
                     static_cast<unsigned long long>(vcn), static_cast<long long>(lcn));
      err = Q_EIO;
      break;
    }
    const int64_t in_cluster = byte & vol->cluster_size_mask;
    const daddr64_t dblk = ntfs_device_block(vol, lcn, in_cluster);
    // The old contents are not read first, because the full sector is overwritten below.
    buf_t bp = buf_getblk(vol->dev_vp, dblk, static_cast<int>(bsize), 0, 0, BLK_META);
    if (bp == nullptr) {
      ntfs_log_error(fn, vol->mp, "buf_getblk() failed.");
      err = Q_EIO;
      break;
    }
    buf_setflags(bp, B_NOCACHE);
    caddr_t data = nullptr;
    int e = buf_map(bp, &data);
    if (e != 0 || data == nullptr) {
      ntfs_log_error(fn, vol->mp, "buf_map() failed (error %d).", e != 0 ? e : Q_EIO);
      buf_brelse(bp);
      err = Q_EIO;
      break;
    }
    // The last sector is padded with zeros: with a size of 1300, the sector at 1024 takes 276
    // bytes and 236 zeros.
    const int64_t have = std::min<int64_t>(bsize, size - byte);
    memcpy(data, src + byte, static_cast<size_t>(have));
    if (have < bsize) memset(data + have, 0, static_cast<size_t>(bsize - have));
    buf_unmap(bp);
    // Waits for the write and releases the buffer whether or not it succeeded, so there is no
    // buf_brelse after it.
    e = buf_bwrite(bp);
    if (e != 0) {
      ntfs_log_error(fn, vol->mp, "buf_bwrite() failed (error %d).", e);
      ntfs_log_error(fn, vol->mp,
                     "Failed to update attribute list attribute on disk due to i/o error on "
                     "buffer write.  Leaving inconsistent metadata.  Run chkdsk.");
      err = Q_EIO;
      break;
    }
  }
  // Sectors written before the failure stay on disk, so the value there may be half old and half
  // new, and the volume is flagged. Argument errors return earlier and do not get here.
  if (err != 0) NVolSetErrors(vol, "ntfs_runlist", __LINE__);
  return err;
}
