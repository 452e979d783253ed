// The checker's device layer: open, transfers, flushes, fixups, runlists and
// MFT records.  See fsck_volume.h.

#include "fsck/fsck_volume.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "fsck/fsck_out.h"
#include "ntfs/layout/ntfs_boot_sector.h"
#include "ntfs/layout/ntfs_mapping_pairs.h"
#include "ntfs/layout/ntfs_mbr.h"
#include "platform/errno/qerrno.h"

fsck_runlist fsck_mirror_runs;
bool fsck_ro_write_aborts = false;

namespace {

#ifdef QM_TEST_CHANNEL
// Test hook: QUILLMERE_FLUSH_STOP=N ends the process with status 99 at the
// N-th successful flush, to cut a repair at a chosen point.  Only in builds
// made for testing: a shipped checker must never stop half-way because of a
// stray environment variable.
long g_flush_count = 0;
void flush_stop_hook() {
  const char* v = getenv("QUILLMERE_FLUSH_STOP");
  if (!v || !*v) return;
  g_flush_count++;
  if (g_flush_count == strtol(v, nullptr, 10)) {
    fflush(stdout);
    _exit(99);
  }
}
#else
void flush_stop_hook() {}
#endif

int ro_write_trap(fsck_volume* vol) {
  fsck_out_fprintf(stderr, "BUG: write in read-only mode\n");
  if (fsck_ro_write_aborts) abort();
  vol->ro_write_refused = 1;
  return -1;
}

// One raw transfer at an absolute device position.  Answers 0, or an error
// text in *why (strerror, or "short").
int raw_io(fsck_volume* vol, uint64_t pos, void* buf, size_t len, int write, const char** why) {
  if (vol->host_io) {
    int e = vol->host_io(vol->host_ctx, write ? 1 : 0, pos, buf, len);
    if (e != 0) {
      *why = q_strerror(e);
      return -1;
    }
    return 0;
  }
  if (pos > static_cast<uint64_t>(INT64_MAX)) {
    *why = strerror(EINVAL);
    return -1;
  }
  size_t done = 0;
  while (done < len) {
    ssize_t n = write ? pwrite(vol->descriptor, static_cast<const uint8_t*>(buf) + done, len - done,
                               static_cast<off_t>(pos + done))
                      : pread(vol->descriptor, static_cast<uint8_t*>(buf) + done, len - done,
                              static_cast<off_t>(pos + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      *why = strerror(errno);
      return -1;
    }
    if (n == 0) {
      *why = "short";
      return -1;
    }
    done += static_cast<size_t>(n);
  }
  return 0;
}

int dev_io(fsck_volume* vol, int64_t offset, void* buf, size_t len, int write) {
  const char* why = "invalid offset";
  uint64_t pos = 0, end = 0;
  if (offset < 0 || __builtin_add_overflow(static_cast<uint64_t>(offset),
                                           static_cast<uint64_t>(vol->part_offset), &pos) ||
      __builtin_add_overflow(pos, static_cast<uint64_t>(len), &end)) {
    fsck_out_fprintf(stderr, "%s at %lld (%zu bytes): %s\n", write ? "write" : "read",
                     static_cast<long long>(offset), len, why);
    return -1;
  }
  if (len == 0) return 0;
  // Nothing is written outside the volume, whatever a runlist on the disk
  // says (the volume's size is known once the boot sector is loaded).
  uint64_t limit = 0;
  if (write && vol->total_clusters > 0 &&
      (__builtin_mul_overflow(static_cast<uint64_t>(vol->total_clusters), vol->cluster_size, &limit) ||
       static_cast<uint64_t>(offset) + len > limit)) {
    fsck_out_fprintf(stderr, "write at %lld (%zu bytes): outside the volume\n", static_cast<long long>(offset),
                     len);
    return -1;
  }
  uint64_t ss = vol->sector_size ? vol->sector_size : 1;
  if (pos % ss == 0 && end % ss == 0) {
    if (raw_io(vol, pos, buf, len, write, &why) != 0) {
      fsck_out_fprintf(stderr, "%s at %lld (%zu bytes): %s\n", write ? "write" : "read",
                       static_cast<long long>(offset), len, why);
      return -1;
    }
    return 0;
  }
  // Unaligned: read the covering aligned range, copy, and write it back.
  uint64_t a0 = pos - pos % ss;
  uint64_t a1 = end % ss ? end + (ss - end % ss) : end;
  if (a1 < end || a1 - a0 > (1ull << 31)) {
    fsck_out_fprintf(stderr, "read at %lld: %s\n", static_cast<long long>(offset), strerror(EINVAL));
    return -1;
  }
  std::vector<uint8_t> bounce(a1 - a0);
  if (raw_io(vol, a0, bounce.data(), bounce.size(), 0, &why) != 0) {
    fsck_out_fprintf(stderr, "read at %lld: %s\n", static_cast<long long>(offset), why);
    return -1;
  }
  if (!write) {
    memcpy(buf, bounce.data() + (pos - a0), len);
    return 0;
  }
  memcpy(bounce.data() + (pos - a0), buf, len);
  if (raw_io(vol, a0, bounce.data(), bounce.size(), 1, &why) != 0) {
    fsck_out_fprintf(stderr, "write at %lld: %s\n", static_cast<long long>(offset), why);
    return -1;
  }
  return 0;
}

// Reads 512 bytes at 0 and finds where the NTFS volume starts and ends: the
// whole device, or the MBR's first NTFS partition (which then also bounds the
// device, so that the backup boot sector is looked for at its end).
int find_volume_start(fsck_volume* vol, const char* name) {
  uint8_t sec[NTFS_MBR_SECTOR_SIZE];
  vol->part_offset = 0;
  if (dev_io(vol, 0, sec, sizeof sec, 0) != 0) return -1;
  ntfs_mbr_volume where{};
  if (!ntfs_mbr_find_volume(sec, &where) || where.offset > static_cast<uint64_t>(INT64_MAX) ||
      where.bytes > static_cast<uint64_t>(INT64_MAX) - where.offset) {
    fsck_out_fprintf(stderr, "%s: no NTFS boot sector\n", name);
    return -1;
  }
  vol->part_offset = static_cast<int64_t>(where.offset);
  if (where.bytes != 0) {
    const int64_t end = static_cast<int64_t>(where.offset + where.bytes);
    if (vol->dev_size == 0 || vol->dev_size > end) vol->dev_size = end;
  }
  return 0;
}

}  // namespace

// ---- memory ------------------------------------------------------------------

#ifdef QM_TEST_CHANNEL
uint64_t fsck_alloc_fail_at = 0;
uint64_t fsck_alloc_count = 0;
bool fsck_alloc_should_fail() {
  return fsck_alloc_fail_at != 0 && ++fsck_alloc_count == fsck_alloc_fail_at;
}
#define FSCK_INJECTED_FAILURE() fsck_alloc_should_fail()
#else
#define FSCK_INJECTED_FAILURE() false
#endif

void* fsck_malloc(size_t size) {
  void* p = FSCK_INJECTED_FAILURE() ? nullptr : malloc(size ? size : 1);
  if (!p) throw std::bad_alloc();
  return p;
}

void* fsck_calloc(size_t count, size_t size) {
  void* p = FSCK_INJECTED_FAILURE() ? nullptr : calloc(count ? count : 1, size ? size : 1);
  if (!p) throw std::bad_alloc();
  return p;
}

void* fsck_realloc(void* old, size_t size) {
  void* p = FSCK_INJECTED_FAILURE() ? nullptr : realloc(old, size ? size : 1);
  if (!p) throw std::bad_alloc();
  return p;
}

// ---- runlists -------------------------------------------------------------------

void fsck_rl_free(fsck_runlist* rl) {
  free(rl->runs);
  rl->runs = nullptr;
  rl->count = 0;
  rl->capacity = 0;
}

int fsck_rl_append(fsck_runlist* rl, int64_t vcn, int64_t lcn, int64_t length) {
  if (rl->count == rl->capacity) {
    if (rl->capacity > (1 << 28)) return -1;
    int32_t cap = rl->capacity ? rl->capacity * 2 : 16;
    void* p = fsck_realloc(rl->runs, static_cast<size_t>(cap) * sizeof(fsck_run));
    rl->runs = static_cast<fsck_run*>(p);
    rl->capacity = cap;
  }
  rl->runs[rl->count++] = fsck_run{vcn, lcn, length};
  return 0;
}

// The pairs follow the system's one rule (ntfs/layout/ntfs_mapping_pairs.h):
// signed lengths of at least 1, a hole for F = 0 or for a change that brings
// the LCN to exactly -1 (lcn -1 here), nothing below -1.  The checker's own
// part is the end: the runs must reach highest VCN + 1, unless the record
// says 0 or -1.
int fsck_rl_decode(const uint8_t* attr, fsck_runlist* rl) {
  if (!fsck_attr_nonres(attr)) return -1;
  uint32_t len = fsck_attr_len(attr);
  uint32_t pos = fsck_attr_mp_ofs(attr);
  if (pos >= len) return -1;
  int64_t highest = fsck_attr_highest_vcn(attr);
  if (fsck_attr_lowest_vcn(attr) < 0) return -1;
  ntfs_mp_cursor c;
  ntfs_mp_cursor_init(&c, attr + pos, attr + len, fsck_attr_lowest_vcn(attr));
  ntfs_mp_run run;
  int err;
  while ((err = ntfs_mp_next_run(&c, &run)) == 0) {
    if (fsck_rl_append(rl, run.vcn, run.hole ? -1 : run.lcn, run.length) != 0) return -1;
  }
  if (err != Q_ENOENT) return -1;
  if (c.vcn - 1 != highest && highest != 0 && highest != -1) return -1;
  std::sort(rl->runs, rl->runs + rl->count,
            [](const fsck_run& a, const fsck_run& b) { return a.vcn < b.vcn; });
  return 0;
}

bool fsck_rl_leaves_volume(const fsck_volume* vol, const fsck_runlist* rl) {
  for (int32_t i = 0; i < rl->count; i++) {
    const fsck_run& r = rl->runs[i];
    if (r.lcn >= 0 && (r.length > vol->total_clusters || r.lcn > vol->total_clusters - r.length)) return true;
  }
  return false;
}

void fsck_rl_decode_prefix(const fsck_volume* vol, const uint8_t* attr, std::vector<fsck_run>* runs) {
  runs->clear();
  const uint32_t len = fsck_attr_len(attr), pos = fsck_attr_mp_ofs(attr);
  if (!fsck_attr_nonres(attr) || pos >= len || fsck_attr_lowest_vcn(attr) < 0 || vol->cluster_size == 0) return;
  const int64_t highest = fsck_attr_highest_vcn(attr), alloc = fsck_attr_alloc_size(attr);
  int64_t cap = highest >= 0 && highest < INT64_MAX ? highest + 1 : 0;
  if (alloc > 0 && alloc / vol->cluster_size > cap) cap = alloc / vol->cluster_size;
  ntfs_mp_cursor c;
  ntfs_mp_cursor_init(&c, attr + pos, attr + len, fsck_attr_lowest_vcn(attr));
  ntfs_mp_run run;
  while (ntfs_mp_next_run(&c, &run) == 0) {
    if (run.vcn >= cap) return;
    const bool past = run.length > cap - run.vcn;
    if (past) run.length = cap - run.vcn;
    if (!run.hole && (run.lcn < 0 || run.length > vol->total_clusters || run.lcn > vol->total_clusters - run.length))
      return;
    runs->push_back(fsck_run{run.vcn, run.hole ? -1 : run.lcn, run.length});
    if (past) return;
  }
}

namespace {

// Mapping pairs that break at one pair, as bytes that a mend may change.
struct broken_pairs {
  std::vector<uint8_t> bytes;  // from the mapping pairs' offset to the attribute's end
  size_t at = 0;               // the pair where the decode breaks
  int64_t lcn = 0;             // the running LCN before it
  int64_t lowest = 0, highest = 0;
  bool holes = false;          // sparse or compressed: holes are runs
};

bool run_on_volume(const fsck_volume* vol, const broken_pairs& b, const ntfs_mp_run& r) {
  return r.hole ? b.holes : (r.lcn >= 0 && r.length <= vol->total_clusters && r.lcn <= vol->total_clusters - r.length);
}

// Fills *b with an extent's pairs while their VCNs can be judged: the
// extent's lowest and highest VCN sound (with whole, the extent is the only
// one and its allocation covers exactly those VCNs).  False otherwise.
bool pairs_judgeable(const fsck_volume* vol, const uint8_t* attr, bool whole, broken_pairs* b) {
  const uint32_t len = fsck_attr_len(attr), pos = fsck_attr_mp_ofs(attr);
  const int64_t cs = vol->cluster_size, lowest = fsck_attr_lowest_vcn(attr), highest = fsck_attr_highest_vcn(attr);
  if (!fsck_attr_nonres(attr) || pos >= len || lowest < 0 || (whole && lowest != 0) || cs <= 0 || highest < lowest ||
      highest >= INT64_MAX / cs - 1 || (whole && fsck_attr_alloc_size(attr) != (highest + 1) * cs))
    return false;
  b->lowest = lowest;
  b->highest = highest;
  // Only sparse or compressed data has holes.
  b->holes = fsck_attr_flags(attr) & (ATTR_IS_SPARSE | ATTR_COMPRESSION_MASK);
  b->bytes.assign(attr + pos, attr + len);
  return true;
}

// Fills *b for pairs that break (a pair does not decode, or its run leaves
// the volume) while their VCNs can be judged (pairs_judgeable).  Pairs that
// run to the attribute's end without an end marker break at their last
// pair: a header byte there that took too many bytes swallowed the marker.
// False otherwise.
bool find_break(const fsck_volume* vol, const uint8_t* attr, bool whole, broken_pairs* b) {
  if (!pairs_judgeable(vol, attr, whole, b)) return false;
  const uint8_t* const end = b->bytes.data() + b->bytes.size();
  ntfs_mp_cursor c;
  ntfs_mp_cursor_init(&c, b->bytes.data(), end, b->lowest);
  ntfs_mp_run run;
  int err;
  // A run that leaves the volume has moved the cursor past its pair.
  const uint8_t* at = nullptr;
  const uint8_t* last = nullptr;
  int64_t lcn = 0, last_lcn = 0;
  do {
    last = at;
    last_lcn = lcn;
    at = c.p;
    lcn = c.lcn;
  } while ((err = ntfs_mp_next_run(&c, &run)) == 0 && (run.hole || run_on_volume(vol, *b, run)));
  if (err == Q_ENOENT) return false;
  if (at == end) {
    if (last == nullptr) return false;
    at = last;
    lcn = last_lcn;
  }
  b->at = static_cast<size_t>(at - b->bytes.data());
  b->lcn = lcn;
  return true;
}

// The runs of b's bytes as they stand, when they decode to their end marker
// with every run on the volume and the VCNs exactly those of the extent.
bool decode_whole(const fsck_volume* vol, const broken_pairs& b, std::vector<fsck_run>* runs) {
  runs->clear();
  ntfs_mp_cursor c;
  ntfs_mp_cursor_init(&c, b.bytes.data(), b.bytes.data() + b.bytes.size(), b.lowest);
  ntfs_mp_run run;
  int err;
  while ((err = ntfs_mp_next_run(&c, &run)) == 0 && run_on_volume(vol, b, run) && c.vcn <= b.highest + 1)
    runs->push_back(fsck_run{run.vcn, run.hole ? -1 : run.lcn, run.length});
  return err == Q_ENOENT && c.vcn == b.highest + 1;
}

// Appends to *out the runs of each value of each one byte of the LCN change
// of the pair at b->at that makes b's pairs decode whole (decode_whole).
// Each one-byte change gives the run its own LCN: the readings are
// distinct.  b's bytes are as they were after.
void lcn_byte_readings(const fsck_volume* vol, broken_pairs* b, std::vector<std::vector<fsck_run>>* out) {
  const size_t first = b->at + 1 + (b->bytes[b->at] & 15), count = b->bytes[b->at] >> 4;
  for (size_t i = first; i < first + count && i < b->bytes.size(); i++) {
    const uint8_t was = b->bytes[i];
    for (unsigned v = 0; v <= 255; v++) {
      if (v == was) continue;
      b->bytes[i] = static_cast<uint8_t>(v);
      std::vector<fsck_run> runs;
      if (decode_whole(vol, *b, &runs)) out->push_back(std::move(runs));
    }
    b->bytes[i] = was;
  }
}

}  // namespace

std::vector<std::vector<fsck_run>> fsck_rl_header_mends(const fsck_volume* vol, const uint8_t* attr, bool whole) {
  std::vector<std::vector<fsck_run>> mends;
  broken_pairs b;
  if (!find_break(vol, attr, whole, &b)) return mends;
  for (unsigned f = 0; f <= 8; f++) {
    for (unsigned l = 1; l <= 8; l++) {
      b.bytes[b.at] = static_cast<uint8_t>(f << 4 | l);
      std::vector<fsck_run> runs;
      if (decode_whole(vol, b, &runs) &&
          std::none_of(mends.begin(), mends.end(), [&runs](const std::vector<fsck_run>& m) {
            return std::equal(m.begin(), m.end(), runs.begin(), runs.end(), [](const fsck_run& x, const fsck_run& y) {
              return x.vcn == y.vcn && x.lcn == y.lcn && x.length == y.length;
            });
          }))
        mends.push_back(std::move(runs));
    }
  }
  return mends;
}

std::vector<std::vector<fsck_run>> fsck_rl_lcn_byte_mends(const fsck_volume* vol, const uint8_t* attr, bool whole) {
  std::vector<std::vector<fsck_run>> mends;
  broken_pairs b;
  if (!find_break(vol, attr, whole, &b)) return mends;
  // The pair itself reads: only where its LCN lands is wrong.
  ntfs_mp_pair pair;
  if (ntfs_mp_pair_decode(b.bytes.data() + b.at, b.bytes.size() - b.at, &pair) != 0 || !pair.has_lcn ||
      pair.length < 1 || pair.length > vol->total_clusters)
    return mends;
  int64_t lcn;
  if (__builtin_add_overflow(b.lcn, pair.lcn_delta, &lcn)) return mends;
  if (lcn >= 0 && lcn <= vol->total_clusters - pair.length) return mends;
  lcn_byte_readings(vol, &b, &mends);
  return mends;
}

std::vector<std::vector<fsck_run>> fsck_rl_length_byte_mends(const fsck_volume* vol, const uint8_t* attr,
                                                            bool whole) {
  std::vector<std::vector<fsck_run>> mends;
  broken_pairs b;
  if (!find_break(vol, attr, whole, &b)) return mends;
  // The pair itself reads and its LCN lands on the volume: only its length,
  // below one cluster or reaching past the volume's end, is wrong.
  ntfs_mp_pair pair;
  if (ntfs_mp_pair_decode(b.bytes.data() + b.at, b.bytes.size() - b.at, &pair) != 0) return mends;
  int64_t lcn = -1;
  if (pair.has_lcn && (__builtin_add_overflow(b.lcn, pair.lcn_delta, &lcn) || lcn < 0 || lcn >= vol->total_clusters))
    return mends;
  if (pair.length >= 1 && (!pair.has_lcn || pair.length <= vol->total_clusters - lcn)) return mends;
  const size_t first = b.at + 1, count = b.bytes[b.at] & 15;
  for (size_t i = first; i < first + count && i < b.bytes.size(); i++) {
    const uint8_t was = b.bytes[i];
    for (unsigned v = 0; v <= 255; v++) {
      if (v == was) continue;
      b.bytes[i] = static_cast<uint8_t>(v);
      std::vector<fsck_run> runs;
      if (decode_whole(vol, b, &runs)) mends.push_back(std::move(runs));
    }
    b.bytes[i] = was;
  }
  return mends;
}

std::vector<std::vector<fsck_run>> fsck_rl_pair_mends(const fsck_volume* vol, const uint8_t* attr, bool whole,
                                                      size_t* lcn_from, size_t* length_from) {
  std::vector<std::vector<fsck_run>> mends = fsck_rl_header_mends(vol, attr, whole);
  const auto add = [&mends](std::vector<std::vector<fsck_run>> readings) {
    for (std::vector<fsck_run>& m : readings)
      if (std::none_of(mends.begin(), mends.end(), [&m](const std::vector<fsck_run>& h) {
            return std::equal(h.begin(), h.end(), m.begin(), m.end(), [](const fsck_run& x, const fsck_run& y) {
              return x.vcn == y.vcn && x.lcn == y.lcn && x.length == y.length;
            });
          }))
        mends.push_back(std::move(m));
  };
  if (lcn_from) *lcn_from = mends.size();
  add(fsck_rl_lcn_byte_mends(vol, attr, whole));
  if (length_from) *length_from = mends.size();
  add(fsck_rl_length_byte_mends(vol, attr, whole));
  return mends;
}

int64_t fsck_mend_pair_vcn(const std::vector<fsck_run>& before, const std::vector<fsck_run>& mend) {
  size_t i = 0;
  while (i < before.size() && i < mend.size() && before[i].vcn == mend[i].vcn && before[i].lcn == mend[i].lcn &&
         before[i].length == mend[i].length)
    i++;
  if (i < mend.size()) return mend[i].vcn;
  return before.empty() ? 0 : before.back().vcn;
}

std::vector<std::vector<fsck_run>> fsck_rl_lcn_byte_readings(const fsck_volume* vol, const uint8_t* attr,
                                                             size_t pair) {
  std::vector<std::vector<fsck_run>> readings;
  broken_pairs b;
  if (!pairs_judgeable(vol, attr, true, &b)) return readings;
  // The pairs as they stand decode whole; the one asked for is found by
  // walking its header bytes.
  std::vector<fsck_run> as_is;
  if (!decode_whole(vol, b, &as_is) || pair >= as_is.size() || as_is[pair].lcn < 0) return readings;
  size_t at = 0;
  for (size_t k = 0; k < pair; k++) at += 1 + (b.bytes[at] & 15) + (b.bytes[at] >> 4);
  b.at = at;
  lcn_byte_readings(vol, &b, &readings);
  return readings;
}

int64_t fsck_rl_bytes(const fsck_volume* vol, const fsck_runlist* rl) {
  int64_t sum = 0;
  for (int32_t i = 0; i < rl->count; i++) {
    int64_t l = rl->runs[i].length;
    if (l <= 0 || l > vol->total_clusters) return 0;
    sum += l;
    if (sum > vol->total_clusters) return 0;
  }
  int64_t bytes;
  if (__builtin_mul_overflow(sum, static_cast<int64_t>(vol->cluster_size), &bytes)) return 0;
  return bytes;
}

int fsck_rl_rw(fsck_volume* vol, const fsck_runlist* rl, int64_t offset, void* buf, size_t len,
          int write) {
  if (len == 0) return 0;
  if (write && vol->read_only) return ro_write_trap(vol);
  if (offset < 0 || vol->cluster_size == 0) return -1;
  uint8_t* out = static_cast<uint8_t*>(buf);
  const int64_t cs = vol->cluster_size;
  while (len > 0) {
    int64_t vcn = offset / cs;
    const fsck_run* r = nullptr;
    for (int32_t i = 0; i < rl->count; i++) {
      const fsck_run& c = rl->runs[i];
      if (vcn >= c.vcn && vcn - c.vcn < c.length) {
        r = &c;
        break;
      }
    }
    if (!r) return -1;
    // Bytes left in this run from offset.
    int64_t run_end_vcn = r->vcn + r->length;  // cannot overflow: decode checked it
    int64_t room;
    if (__builtin_mul_overflow(run_end_vcn, cs, &room)) room = INT64_MAX;
    room -= offset;
    size_t piece = room > 0 && static_cast<uint64_t>(room) < len ? static_cast<size_t>(room) : len;
    if (r->lcn < 0) {
      if (write) return -1;
      memset(out, 0, piece);
    } else {
      int64_t pos;
      if (__builtin_mul_overflow(vcn - r->vcn + r->lcn, cs, &pos) ||
          __builtin_add_overflow(pos, offset % cs, &pos))
        return -1;
      if (dev_io(vol, pos, out, piece, write) != 0) return -1;
    }
    out += piece;
    len -= piece;
    offset += static_cast<int64_t>(piece);
  }
  return 0;
}

// ---- open and close ---------------------------------------------------------

int fsck_vol_open(fsck_volume* vol, const char* path, int read_only) {
  vol->read_only = read_only ? 1 : 0;
  vol->descriptor = -1;
  struct stat st;
  if (stat(path, &st) != 0) {
    fsck_out_fprintf(stderr, "%s: %s\n", path, strerror(errno));
    return -1;
  }
  vol->is_image = S_ISREG(st.st_mode) ? 1 : 0;
  int fd;
  if (!read_only) {
    // One writer per volume: the claim (O_EXCL on a block device, the lock
    // on an image, loop devices resolved to their images) is held while the
    // volume is open; our mount helper and the check and format tools take
    // the same one.
    std::string holder;
    if (vol->claim.Take(path, &holder) == Q_EBUSY) {
      fsck_out_fprintf(stderr, "%s: in use (%s)\n", path, holder.c_str());
      return -1;
    }
    fd = open(path, O_RDWR | O_CLOEXEC);
  } else {
    fd = open(path, O_RDONLY | O_CLOEXEC);
  }
  if (fd < 0) {
    fsck_out_fprintf(stderr, "%s: %s\n", path, strerror(errno));
    return -1;
  }
  vol->descriptor = fd;
  vol->sector_size = 1;
  vol->dev_size = 0;
  if (!vol->is_image) {
    int bs = 0;
    if (ioctl(fd, BLKSSZGET, &bs) != 0 || bs < 2) bs = 512;
    vol->sector_size = static_cast<uint32_t>(bs);
    uint64_t bytes = 0;
    if (ioctl(fd, BLKGETSIZE64, &bytes) == 0 && bytes <= static_cast<uint64_t>(INT64_MAX))
      vol->dev_size = static_cast<int64_t>(bytes);
  } else {
    struct stat fst;
    if (fstat(fd, &fst) == 0) vol->dev_size = fst.st_size;
  }
  if (find_volume_start(vol, path) != 0) {
    close(fd);
    vol->descriptor = -1;
    return -1;
  }
  return 0;
}

int fsck_vol_open_host(fsck_volume* vol, void* host_ctx, fsck_host_io_fn host_io,
                  fsck_host_flush_fn host_flush, uint64_t size, uint32_t sector, int read_only) {
  vol->descriptor = -1;
  vol->is_image = 0;
  vol->read_only = read_only ? 1 : 0;
  vol->host_ctx = host_ctx;
  vol->host_io = host_io;
  vol->host_flush = host_flush;
  vol->dev_size = size > static_cast<uint64_t>(INT64_MAX) ? 0 : static_cast<int64_t>(size);
  vol->sector_size = sector < 2 ? 512 : sector;
  if (!host_io) return -1;
  return find_volume_start(vol, "host volume");
}

void fsck_vol_close(fsck_volume* vol) {
  if (vol->descriptor >= 0) close(vol->descriptor);
  vol->descriptor = -1;
  vol->claim.Release();
  fsck_rl_free(&vol->mft_runs);
  fsck_rl_free(&vol->mft_bitmap_runs);
  fsck_rl_free(&vol->bitmap_runs);
  free(vol->mft_bitmap);
  vol->mft_bitmap = nullptr;
  free(vol->upcase);
  vol->upcase = nullptr;
  vol->upcase_len = 0;
  std::vector<uint8_t>().swap(vol->attrdef);
}

int fsck_dev_read(fsck_volume* vol, int64_t offset, void* buf, size_t len) {
  return dev_io(vol, offset, buf, len, 0);
}

int fsck_dev_write(fsck_volume* vol, int64_t offset, const void* buf, size_t len) {
  if (vol->read_only) return ro_write_trap(vol);
  return dev_io(vol, offset, const_cast<void*>(buf), len, 1);
}

int fsck_boot_backup_read(fsck_volume* vol, uint8_t* sec, int64_t* offset) {
  if (vol->dev_size <= vol->part_offset) return -1;
  const uint64_t bytes = static_cast<uint64_t>(vol->dev_size - vol->part_offset);
  for (uint32_t size : NTFS_BOOT_BACKUP_SECTOR_SIZES) {
    const uint64_t at = ntfs_boot_backup_offset(bytes, size);
    if (at == 0 || at > static_cast<uint64_t>(INT64_MAX)) continue;
    if (dev_io(vol, static_cast<int64_t>(at), sec, NTFS_BOOT_SECTOR_SIZE, 0) == 0 &&
        ntfs_boot_backup_in_place(sec, at)) {
      *offset = static_cast<int64_t>(at);
      return 0;
    }
  }
  return -1;
}

int fsck_dev_flush(fsck_volume* vol) {
  if (vol->read_only) return 0;
  int err = 0;
  if (vol->host_io) {
    if (vol->host_flush) err = vol->host_flush(vol->host_ctx);
  } else if (vol->descriptor >= 0) {
    // On Linux fsync pushes the data through the device's write cache, which
    // is what the platform's full-sync control asks for.
    if (fsync(vol->descriptor) != 0) err = q_errno_from_host(errno);
  }
  if (err == 0) flush_stop_hook();
  return err;
}

// ---- fixups --------------------------------------------------------------

namespace {
int usa_header_ok(const uint8_t* rec, size_t size) {
  if (size < 512) return 0;
  uint16_t ofs = fsck_rec_usa_ofs(rec), count = fsck_rec_usa_count(rec);
  if (ofs & 1 || count < 2) return 0;
  if (static_cast<size_t>(count - 1) != size / 512) return 0;
  if (static_cast<size_t>(ofs) + 2u * count > size) return 0;
  return 1;
}
}  // namespace

int fsck_mst_unfix(uint8_t* rec, size_t size) {
  if (!usa_header_ok(rec, size)) return -1;
  uint16_t ofs = fsck_rec_usa_ofs(rec), count = fsck_rec_usa_count(rec);
  uint16_t usn = ntfs_get_le16(rec + ofs);
  for (unsigned i = 1; i < count; i++)
    if (ntfs_get_le16(rec + i * 512 - 2) != usn) return -1;
  for (unsigned i = 1; i < count; i++) memcpy(rec + i * 512 - 2, rec + ofs + 2 * i, 2);
  return 0;
}

int fsck_mst_fix(uint8_t* rec, size_t size) {
  if (!usa_header_ok(rec, size)) return -1;
  uint16_t ofs = fsck_rec_usa_ofs(rec), count = fsck_rec_usa_count(rec);
  uint16_t usn = ntfs_get_le16(rec + ofs);
  usn = (usn >= 0xFFFE) ? 1 : static_cast<uint16_t>(usn + 1);
  ntfs_put_le16(rec + ofs, usn);
  for (unsigned i = 1; i < count; i++) {
    memcpy(rec + ofs + 2 * i, rec + i * 512 - 2, 2);
    ntfs_put_le16(rec + i * 512 - 2, usn);
  }
  return 0;
}

int fsck_log_page_unfix(uint8_t* page) {
  uint16_t ofs = fsck_rec_usa_ofs(page), count = fsck_rec_usa_count(page);
  if (count != 9 || ofs & 1 || ofs < 8 || ofs > 492) return -1;
  uint16_t usn = ntfs_get_le16(page + ofs);
  for (unsigned i = 1; i < 9; i++)
    if (ntfs_get_le16(page + i * 512 - 2) != usn) return -1;
  for (unsigned i = 1; i < 9; i++) memcpy(page + i * 512 - 2, page + ofs + 2 * i, 2);
  return 0;
}

// ---- MFT records ---------------------------------------------------------------

int fsck_mirror_read_raw(fsck_volume* vol, uint64_t n, uint8_t* buf) {
  const int64_t at = static_cast<int64_t>(n) * vol->record_size;
  if (n >= 16 || vol->record_size == 0) return -1;
  if (fsck_mirror_runs.count > 0) return fsck_rl_rw(vol, &fsck_mirror_runs, at, buf, vol->record_size, 0);
  return fsck_dev_read(vol, vol->mftmirr_lcn * static_cast<int64_t>(vol->cluster_size) + at, buf, vol->record_size);
}

int fsck_mft_read_record(fsck_volume* vol, uint64_t n, uint8_t* buf, int raw) {
  uint64_t off;
  if (vol->record_size == 0 || __builtin_mul_overflow(n, vol->record_size, &off) ||
      off > static_cast<uint64_t>(INT64_MAX))
    return -1;
  if (n < 16 && (vol->from_mirror >> n) & 1) {
    if (fsck_mirror_read_raw(vol, n, buf) != 0) return -1;
  } else if (fsck_rl_rw(vol, &vol->mft_runs, static_cast<int64_t>(off), buf, vol->record_size, 0) != 0) {
    return -1;
  }
  if (raw) return 0;
  if (memcmp(buf, "FILE", 4) != 0) return -3;
  if (fsck_mst_unfix(buf, vol->record_size) != 0) return -2;
  return 0;
}

int fsck_mft_write_record_mode(fsck_volume* vol, uint64_t n, uint8_t* rec, int mode) {
  if (vol->read_only) return ro_write_trap(vol);
  // No repair frees a system file: an image of one of the system records
  // without its in-use flag is refused unless the record is free already
  // (and reads so).  A damaged system record is the mirror restore's or
  // stops the repair.
  if (fsck_is_system_record(n) && !(fsck_rec_flags(rec) & MFT_RECORD_IN_USE)) {
    std::vector<uint8_t> now(vol->record_size);
    if (fsck_mft_read_record(vol, n, now.data(), 0) != 0 || (fsck_rec_flags(now.data()) & MFT_RECORD_IN_USE)) {
      fsck_out_printf("System record 0x%llx: not freed; a repair never deletes a system file.\n",
                      static_cast<unsigned long long>(n));
      return -1;
    }
  }
  std::vector<uint8_t> copy(rec, rec + vol->record_size);
  if (fsck_mst_fix(copy.data(), copy.size()) != 0) return -1;
  uint16_t ofs = fsck_rec_usa_ofs(rec);
  memcpy(rec + ofs, copy.data() + ofs, 2);  // the caller's record follows the disk
  uint64_t off;
  if (__builtin_mul_overflow(n, vol->record_size, &off) || off > static_cast<uint64_t>(INT64_MAX))
    return -1;
  bool mirrored = n < static_cast<uint64_t>(vol->mirror_records) && fsck_mirror_runs.count > 0;
  auto w_mft = [&] {
    return fsck_rl_rw(vol, &vol->mft_runs, static_cast<int64_t>(off), copy.data(), copy.size(), 1);
  };
  auto w_mirror = [&] {
    return fsck_rl_rw(vol, &fsck_mirror_runs, static_cast<int64_t>(off), copy.data(), copy.size(), 1);
  };
  switch (mode) {
    case 1:
      if (w_mft() != 0 || fsck_dev_flush(vol) != 0) return -1;
      if (mirrored && w_mirror() != 0) return -1;
      return 0;
    case 2:
      if (mirrored && (w_mirror() != 0 || fsck_dev_flush(vol) != 0)) return -1;
      return w_mft() != 0 ? -1 : 0;
    default:
      if (w_mft() != 0) return -1;
      if (mirrored && w_mirror() != 0) return -1;
      return 0;
  }
}

int fsck_mft_write_record(fsck_volume* vol, uint64_t n, uint8_t* rec) {
  return fsck_mft_write_record_mode(vol, n, rec, 0);
}

// A record is copied to the mirror only when its $MFT copy is a whole
// record (fixups, header and attributes sound): a damaged one never
// overwrites what may be the only good copy.  Such a record that differs from
// its mirror copy makes the answer -1 after the others are copied.
int fsck_mftmirr_sync(fsck_volume* vol) {
  if (fsck_mirror_runs.count == 0) return -1;
  std::vector<uint8_t> buf(vol->record_size), check(vol->record_size), mirror(vol->record_size);
  int rc = 0;
  for (int32_t n = 0; n < vol->mirror_records; n++) {
    int64_t off = static_cast<int64_t>(n) * vol->record_size;
    if (fsck_rl_rw(vol, &vol->mft_runs, off, buf.data(), buf.size(), 0) != 0) return -1;
    check = buf;
    if (memcmp(check.data(), "FILE", 4) != 0 || fsck_mst_unfix(check.data(), check.size()) != 0 ||
        !fsck_rec_sane(check.data(), check.size())) {
      if (fsck_rl_rw(vol, &fsck_mirror_runs, off, mirror.data(), mirror.size(), 0) != 0 || mirror != buf) rc = -1;
      continue;
    }
    if (fsck_rl_rw(vol, &fsck_mirror_runs, off, buf.data(), buf.size(), 1) != 0) return -1;
  }
  return rc;
}
