// Attribute records: walking, parsing, mapping pairs, extent merging, find
// and read.
//
// An attribute record is parsed in one of two forms: a full parse copies a
// resident value into memory of its own, a shallow parse (used while
// searching) leaves it pointing into the record.  Mapping pairs are decoded
// (by the shared walk of ntfs/layout) into a runlist of {vcn, length, lcn,
// hole}; the extents of one attribute
// spread over several records are merged into one runlist sorted by vcn.

#include <algorithm>

#include "ntfs/layout/ntfs_mapping_pairs.h"
#include "ntfs/reader/ntfs_rd_internal.h"
#include "ntfs/reader/ntfs_rd_names.h"

namespace ntfs_rd {
namespace {

constexpr uint64_t kMaxRuns = 0x1FFFFF;

int AppendRun(ntfs_reader* r, ntfs_reader_attr* a, const ntfs_reader_run& run) {
  if (a->run_count >= kMaxRuns) return Q_EFBIG;
  if (a->run_count == a->run_capacity) {
    // Grows geometrically: a runlist of many runs must not cost quadratic time.
    uint64_t cap = a->run_capacity ? a->run_capacity * 2 : 8;
    if (cap > kMaxRuns) cap = kMaxRuns;
    auto* n = static_cast<ntfs_reader_run*>(ntfs_rd_alloc(r, cap * sizeof(ntfs_reader_run)));
    if (!n) return Q_ENOMEM;
    if (a->run_count) std::memcpy(n, a->runs, a->run_count * sizeof(ntfs_reader_run));
    ntfs_rd_free(r, a->runs);
    a->runs = n;
    a->run_capacity = cap;
  }
  a->runs[a->run_count++] = run;
  return 0;
}

// Decodes the mapping pairs of a non-resident record into a->runs.  The pairs
// follow the system's one rule (ntfs/layout/ntfs_mapping_pairs.h); on top of
// it the reader wants every run inside the volume and the runs to end where
// the record says.
int DecodeMappingPairs(ntfs_reader* r, const uint8_t* rec, uint32_t length, uint32_t mp_offset,
                       int64_t lowest_vcn, int64_t highest_vcn, ntfs_reader_attr* a) {
  ntfs_mp_cursor c;
  ntfs_mp_cursor_init(&c, rec + mp_offset, rec + length, lowest_vcn);
  const uint64_t total = r->info.total_clusters;
  ntfs_mp_run mp;
  int err;
  while ((err = ntfs_mp_next_run(&c, &mp)) == 0) {
    ntfs_reader_run run{mp.vcn, mp.length, -1, 1};
    if (!mp.hole) {
      uint64_t end;
      if (AddOverflow(static_cast<uint64_t>(mp.lcn), static_cast<uint64_t>(mp.length), &end) ||
          end > total) {
        return Q_EIO;
      }
      run.lcn = mp.lcn;
      run.hole = 0;
    }
    err = AppendRun(r, a, run);
    if (err) return err;
  }
  if (err != Q_ENOENT) return Q_EIO;  // a malformed pair, or no terminating 0 inside the record
  // The runs must cover exactly lowest..highest, or the record maps nothing.
  const int64_t vcn = c.vcn;
  bool ok = (highest_vcn != INT64_MAX && vcn == highest_vcn + 1) || highest_vcn == -1 ||
            (vcn == 0 && highest_vcn == 0);
  return ok ? 0 : Q_EIO;
}

}  // namespace

int NextAttrInRecord(const uint8_t* rec, uint32_t record_size, uint32_t* offset, uint32_t* length) {
  uint32_t in_use = Le32(rec + kRecBytesInUse);
  if (in_use > record_size) return Q_EIO;
  uint32_t off = *offset ? *offset : Le16(rec + kRecAttrOffset);
  if (static_cast<uint64_t>(off) + 4 > in_use) return Q_EIO;
  uint32_t type = Le32(rec + off);
  if (type == kAtEnd) return Q_ENOENT;
  if (static_cast<uint64_t>(off) + 24 > in_use) return Q_EIO;
  uint32_t len = Le32(rec + off + 4);
  if (len < 24 || (len & 7) || static_cast<uint64_t>(off) + len > in_use) return Q_EIO;
  *offset = off;
  *length = len;
  return 0;
}

int AttrRecordName(const uint8_t* a, uint32_t length, const uint8_t** name, uint32_t* name_len) {
  uint32_t n = a[9];
  uint32_t off = Le16(a + 10);
  if (n == 0) {
    *name = nullptr;
    *name_len = 0;
    return 0;
  }
  if (off < 24 || static_cast<uint64_t>(off) + 2ull * n > length) return Q_EIO;
  *name = a + off;
  *name_len = n;
  return 0;
}

int AttrParse(ntfs_reader* r, const uint8_t* a, uint32_t length, bool full, ntfs_reader_attr* out) {
  std::memset(out, 0, sizeof(*out));
  if (length <= 23) return Q_EIO;
  const uint8_t* name;
  uint32_t name_len;
  if (AttrRecordName(a, length, &name, &name_len)) return Q_EIO;
  out->type = Le32(a);
  out->flags = Le16(a + 12);
  out->name_len = static_cast<uint8_t>(name_len);
  UnitsFromDisk(name, name_len, out->name);
  uint8_t non_resident = a[8];
  if (non_resident == 0) {
    uint32_t vlen = Le32(a + 16);
    uint32_t voff = Le16(a + 20);
    if (voff <= 23 || static_cast<uint64_t>(voff) + vlen > length) return Q_EIO;
    out->resident = 1;
    out->data_size = out->initialized_size = vlen;
    out->allocated_size = 0;
    out->value = const_cast<uint8_t*>(a + voff);
    out->has_sizes = 1;
    if (full) {
      int err = AttrOwnValue(r, out);
      if (err) {
        std::memset(out, 0, sizeof(*out));
        return err;
      }
    }
    return 0;
  }
  if (length < 64) return Q_EIO;
  int64_t lowest = Les64(a + 16);
  int64_t highest = Les64(a + 24);
  uint32_t mp = Le16(a + 32);
  if (lowest < 0 || mp < 64 || mp >= length) return Q_EIO;
  out->compression_unit = a[34];
  out->lowest_vcn = lowest;
  out->highest_vcn = highest;
  if (lowest == 0) {
    int64_t alloc = Les64(a + 40);
    int64_t data = Les64(a + 48);
    int64_t init = Les64(a + 56);
    if (out->flags & (kAttrCompressionMask | kAttrSparse)) {
      if (length < 72) return Q_EIO;
      alloc = Les64(a + 64);
    }
    if (data < 0 || init < 0 || data < init || alloc < 0) return Q_EIO;
    out->allocated_size = static_cast<uint64_t>(alloc);
    out->data_size = static_cast<uint64_t>(data);
    out->initialized_size = static_cast<uint64_t>(init);
    out->has_sizes = 1;
  }
  int err = DecodeMappingPairs(r, a, length, mp, lowest, highest, out);
  if (err) {
    ntfs_rd_free(r, out->runs);
    std::memset(out, 0, sizeof(*out));
    return err;
  }
  // An extent that maps nothing carries the sizes as well (it stands alone).
  if (out->run_count == 0) out->has_sizes = 1;
  return 0;
}

int AttrOwnValue(ntfs_reader* r, ntfs_reader_attr* a) {
  if (!a->resident || a->value_owned) return 0;
  auto* copy = static_cast<uint8_t*>(ntfs_rd_alloc(r, a->data_size));
  if (!copy) return Q_ENOMEM;
  if (a->data_size) std::memcpy(copy, a->value, a->data_size);
  a->value = copy;
  a->value_owned = 1;
  return 0;
}

int RunlistMerge(ntfs_reader* r, ntfs_reader_attr* into, const ntfs_reader_attr* extent) {
  if (into->resident || extent->resident) return Q_EIO;
  uint64_t before = into->run_count;
  for (uint64_t i = 0; i < extent->run_count; i++) {
    int err = AppendRun(r, into, extent->runs[i]);
    if (err) return err;
  }
  // Each extent's own runs are in vcn order, so sorting the whole list is a
  // merge of two sorted ranges; extents found in order need nothing at all.
  if (before && into->run_count > before &&
      into->runs[before].vcn < into->runs[before - 1].vcn) {
    auto by_vcn = [](const ntfs_reader_run& x, const ntfs_reader_run& y) { return x.vcn < y.vcn; };
    std::inplace_merge(into->runs, into->runs + before, into->runs + into->run_count, by_vcn);
  }
  for (uint64_t i = 1; i < into->run_count; i++) {
    const ntfs_reader_run& p = into->runs[i - 1];
    if (into->runs[i].vcn < p.vcn + p.length) return Q_EIO;
  }
  return 0;
}

bool RunlistValid(const ntfs_reader* r, const ntfs_reader_attr* a) {
  int64_t next = 0;
  for (uint64_t i = 0; i < a->run_count; i++) {
    if (a->runs[i].vcn != next) return false;
    next += a->runs[i].length;  // no overflow: checked while decoding
  }
  uint64_t cs = r->info.cluster_size;
  uint64_t need = a->data_size / cs + (a->data_size % cs ? 1 : 0);
  return static_cast<uint64_t>(next) >= need;
}

const ntfs_reader_run* RunFind(const ntfs_reader_attr* a, int64_t vcn) {
  uint64_t lo = 0, hi = a->run_count;
  while (lo < hi) {
    uint64_t mid = lo + (hi - lo) / 2;
    const ntfs_reader_run& run = a->runs[mid];
    if (vcn < run.vcn) {
      hi = mid;
    } else if (vcn - run.vcn >= run.length) {
      lo = mid + 1;
    } else {
      return &run;
    }
  }
  return nullptr;
}

void UnitsFromDisk(const uint8_t* disk, uint32_t n, uint16_t* out) {
  for (uint32_t i = 0; i < n; i++) out[i] = Le16(disk + 2 * i);
}

int NameCompare(const ntfs_reader* r, const uint16_t* a, uint32_t a_len, const uint16_t* b,
                uint32_t b_len, bool exact) {
  return ntfs_rd_name_compare_upcase(r->upcase, r->upcase_len, a, a_len, b, b_len, exact);
}

bool NameEqualsDisk(const ntfs_reader* r, const uint8_t* disk, uint32_t disk_len,
                    const uint16_t* name, uint32_t name_len, bool exact) {
  if (disk_len != name_len) return false;
  for (uint32_t i = 0; i < name_len; i++) {
    uint16_t x = Le16(disk + 2 * i), y = name[i];
    if (!exact) {
      if (x < r->upcase_len) x = r->upcase[x];
      if (y < r->upcase_len) y = r->upcase[y];
    }
    if (x != y) return false;
  }
  return true;
}

void CollectorInit(Collector* c) { std::memset(c, 0, sizeof(*c)); }

void CollectorAdd(ntfs_reader* r, Collector* c, const uint8_t* a, uint32_t length) {
  if (c->err) return;
  const uint32_t type = Le32(a);
  if (c->found && type == kAtFileName && a[8] == 0) return;  // the first $FILE_NAME wins
  ntfs_reader_attr ext;
  int err = AttrParse(r, a, length, false, &ext);
  if (err) {
    c->err = err;
    return;
  }
  if (!c->found) {
    c->attr = ext;
    c->found = true;
    c->sized = ext.has_sizes;
    return;
  }
  if (ext.has_sizes) {
    if (c->sized) {
      ntfs_rd_attr_close(r, &ext);
      c->err = Q_EIO;
      return;
    }
    c->sized = true;
    c->attr.data_size = ext.data_size;
    c->attr.initialized_size = ext.initialized_size;
    c->attr.allocated_size = ext.allocated_size;
    c->attr.flags = ext.flags;
    c->attr.compression_unit = ext.compression_unit;
    c->attr.lowest_vcn = ext.lowest_vcn;
  }
  c->err = RunlistMerge(r, &c->attr, &ext);
  ntfs_rd_attr_close(r, &ext);
}

int CollectorFinish(ntfs_reader* r, Collector* c) {
  int err = c->err;
  if (!err && !c->found) err = Q_ENOENT;
  if (!err && !c->sized) err = Q_EIO;
  if (!err && c->attr.resident) err = AttrOwnValue(r, &c->attr);
  if (!err && !c->attr.resident && !RunlistValid(r, &c->attr)) err = Q_EIO;
  if (!err) c->attr.has_sizes = 1;
  c->err = err;
  return err;
}

}  // namespace ntfs_rd

using namespace ntfs_rd;

void ntfs_rd_attr_close(ntfs_reader* reader, ntfs_reader_attr* attr) {
  if (!attr) return;
  if (reader) {
    if (attr->value_owned) ntfs_rd_free(reader, attr->value);
    ntfs_rd_free(reader, attr->runs);
  }
  std::memset(attr, 0, sizeof(*attr));
}

int ntfs_rd_attr_find(ntfs_reader* reader, const ntfs_reader_inode* inode, uint32_t type,
                   const uint16_t* name, uint32_t name_len, ntfs_reader_attr* attr) {
  if (!reader || !inode || !attr || (name_len && !name) || name_len > 255) return Q_EINVAL;
  std::memset(attr, 0, sizeof(*attr));
  const uint32_t rs = reader->info.record_size;
  Collector c;
  CollectorInit(&c);
  int err = 0;
  for (uint32_t i = 0; i < inode->record_count && !err && !c.err; i++) {
    const uint8_t* rec = InodeRecord(reader, inode, i);
    uint32_t off = 0, len = 0;
    for (;;) {
      err = NextAttrInRecord(rec, rs, &off, &len);
      if (err == Q_ENOENT) {
        err = 0;
        break;
      }
      if (err) break;
      const uint8_t* a = rec + off;
      off += len;
      if (Le32(a) != type) continue;
      const uint8_t* an;
      uint32_t anl;
      if (AttrRecordName(a, len, &an, &anl)) {
        err = Q_EIO;
        break;
      }
      if (anl != name_len || !NameEqualsDisk(reader, an, anl, name, name_len, true)) continue;
      CollectorAdd(reader, &c, a, len);
      if (c.err) break;
    }
  }
  if (!err) err = CollectorFinish(reader, &c);
  if (err) {
    ntfs_rd_attr_close(reader, &c.attr);
    return err;
  }
  *attr = c.attr;
  return 0;
}

int ntfs_rd_attr_next(ntfs_reader* reader, const ntfs_reader_inode* inode, uint64_t* cursor,
                   ntfs_reader_attr* attr) {
  if (!reader || !inode || !cursor || !attr) return Q_EINVAL;
  std::memset(attr, 0, sizeof(*attr));
  const uint32_t rs = reader->info.record_size;
  uint64_t index = *cursor / rs;
  uint32_t off = static_cast<uint32_t>(*cursor % rs);
  while (index < inode->record_count) {
    const uint8_t* rec = InodeRecord(reader, inode, static_cast<uint32_t>(index));
    uint32_t len = 0;
    int err = NextAttrInRecord(rec, rs, &off, &len);
    if (err == Q_ENOENT) {
      index++;
      off = 0;
      continue;
    }
    if (err) return err;
    err = AttrParse(reader, rec + off, len, true, attr);
    if (err) return err;
    *cursor = index * rs + off + len;
    return 0;
  }
  *cursor = index * rs;
  return Q_ENOENT;
}

int ntfs_rd_attr_read(ntfs_reader* reader, const ntfs_reader_attr* attr, uint64_t offset, void* buf,
                   uint64_t len) {
  if (!reader || !attr || (len && !buf)) return Q_EINVAL;
  uint64_t end;
  if (AddOverflow(offset, len, &end) || end > attr->data_size) return Q_EINVAL;
  if (attr->flags & kAttrEncrypted) return Q_EACCES;
  if (len == 0) return 0;
  auto* out = static_cast<uint8_t*>(buf);
  if (attr->resident) {
    if (!attr->value) return Q_EIO;
    std::memcpy(out, attr->value + offset, len);
    return 0;
  }
  if (attr->flags & kAttrCompressionMask) return CompressedRead(reader, attr, offset, out, len);
  // Bytes at and past the initialized size read as zeros.
  uint64_t init_end = end < attr->initialized_size ? end : attr->initialized_size;
  if (offset < init_end) {
    const uint64_t cs = reader->info.cluster_size;
    uint64_t pos = offset;
    while (pos < init_end) {
      int64_t vcn = static_cast<int64_t>(pos / cs);
      const ntfs_reader_run* run = RunFind(attr, vcn);
      if (!run) return Q_EIO;
      uint64_t run_end_byte;
      if (MulOverflow(static_cast<uint64_t>(run->vcn + run->length), cs, &run_end_byte)) {
        run_end_byte = UINT64_MAX;
      }
      uint64_t piece_end = run_end_byte < init_end ? run_end_byte : init_end;
      uint64_t piece = piece_end - pos;
      if (run->hole) {
        std::memset(out + (pos - offset), 0, piece);
      } else {
        uint64_t dev;
        uint64_t within = pos - static_cast<uint64_t>(run->vcn) * cs;
        if (MulOverflow(static_cast<uint64_t>(run->lcn), cs, &dev) || AddOverflow(dev, within, &dev)) {
          return Q_EIO;
        }
        int err = DeviceRead(reader, dev, out + (pos - offset), piece);
        if (err) return err;
      }
      pos = piece_end;
    }
  }
  if (init_end < end) {
    uint64_t from = init_end > offset ? init_end : offset;
    std::memset(out + (from - offset), 0, end - from);
  }
  return 0;
}
