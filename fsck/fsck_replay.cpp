// $LogFile replay: the redo and undo pass over in-memory copies of the
// volume's clusters, and the write-back.  See fsck_replay.h.
//
// Order of one pass:
//   1. redo, over the walked records in LSN order: a page change is applied
//      when its page is in the dirty page table (from the checkpoint, or
//      dirtied since) and the page's own LSN is older than the record;
//   2. undo, over the transactions that never finished, each along its
//      undo-next chain; undone pages carry undo_mark (log end + 1) as their
//      LSN, so that a replay cut short and run again skips them;
//   3. page images that changed get their fixups and go into their clusters;
//      $MFTMirr's copies of records 0..3 are brought in line with $MFT.
// Only when the whole pass succeeded does fsck_replay_volume write the dirty
// clusters; a failure leaves the volume as it was.
//
// Pages are FILE records of $MFT and INDX blocks of an $INDEX_ALLOCATION;
// other attributes take byte writes (UpdateNonresidentValue) and bitmap
// changes (Set/ClearBitsInNonresidentBitMap) through the cluster cache.

#include "fsck/fsck_replay.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "fsck/fsck_check.h"
#include "fsck/logfile/lfs_page_ops.h"

namespace {

// The pass keeps at most this many bytes of clusters in memory: a log that
// names more (a hostile one: a record may claim any LCN) fails the pass as
// out of memory instead of exhausting the machine.
constexpr uint64_t kCacheLimit = 1ull << 30;
constexpr uint64_t kRecordNumberMask = 0xFFFFFFFFFFFFull;

unsigned long long ull(uint64_t v) { return static_cast<unsigned long long>(v); }

void redo_fail(fsck_redo_state* s, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void redo_fail(fsck_redo_state* s, const char* fmt, ...) {
  if (s->failed) return;  // the first error is kept
  s->failed = true;
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(s->error, sizeof s->error, fmt, ap);
  va_end(ap);
}

void reset(fsck_redo_state* s, lfs_analysis* a, fsck_volume* vol) {
  fsck_redo_free(s);
  *s = fsck_redo_state{};
  s->analysis = a;
  s->vol = vol;
  s->cluster_size = vol->cluster_size;
}

// The cached copy of a cluster, read on first use; nullptr when the LCN lies
// outside the volume, the read fails or the cache is full (oom set).
fsck_redo_cluster* get_cluster(fsck_redo_state* s, int64_t lcn, bool* oom) {
  *oom = false;
  if (lcn < 0 || lcn >= s->vol->total_clusters) return nullptr;
  auto it = s->clusters.find(lcn);
  if (it != s->clusters.end()) return &it->second;
  if (s->cached_bytes + s->cluster_size > kCacheLimit) {
    *oom = true;
    return nullptr;
  }
  fsck_redo_cluster c;
  c.bytes.resize(s->cluster_size);
  if (fsck_dev_read(s->vol, lcn * static_cast<int64_t>(s->cluster_size), c.bytes.data(), c.bytes.size()) != 0)
    return nullptr;
  s->clusters_read++;
  s->cached_bytes += s->cluster_size;
  return &s->clusters.emplace(lcn, std::move(c)).first->second;
}

// Copies `len` bytes into a cached cluster, marking it dirty when a byte
// differs.
void cluster_put(fsck_redo_cluster* c, uint32_t ofs, const uint8_t* src, uint32_t len) {
  if (std::memcmp(c->bytes.data() + ofs, src, len) == 0) return;
  std::memcpy(c->bytes.data() + ofs, src, len);
  c->dirty = true;
}

struct Target {
  enum Kind { kFile, kIndex, kOther } kind;
  uint32_t page_len;
};

Target target_of(const fsck_redo_state* s, const lfs_open_attr* oa) {
  if (oa->type == AT_DATA && (oa->file_ref & kRecordNumberMask) == 0 && oa->name.empty())
    return {Target::kFile, s->vol->record_size};
  if (oa->type == AT_INDEX_ALLOCATION) {
    uint32_t ib = oa->index_buffer_size;
    bool pow2 = ib >= 512 && ib <= 65536 && (ib & (ib - 1)) == 0;
    return {Target::kIndex, pow2 ? ib : s->vol->index_block_size};
  }
  return {Target::kOther, 0};
}

// The operation as one side (redo or undo) of a record.
struct Side {
  bool redo;
  uint16_t op;
  uint32_t length, other_length;
  std::vector<uint8_t> data;
};

const char* verb(const Side& side) { return side.redo ? "redo" : "undo"; }

void cannot(fsck_redo_state* s, uint64_t lsn, const lfs_client_record& c, const Side& side) {
  redo_fail(s, "record 0x%llx: cannot %s %s (target 0x%x vcn 0x%llx)", ull(lsn), verb(side), lfs_op_name(side.op),
            c.target_attr, ull(c.target_vcn));
}

// Byte writes and bitmap changes to an attribute that is not paged: `pos` is
// the byte position counted from the first listed cluster.
bool cluster_bytes(fsck_redo_state* s, const lfs_client_record& c, uint64_t pos, uint64_t len,
                   std::vector<uint8_t>* inout, bool write) {
  uint64_t listed = static_cast<uint64_t>(c.lcn_count) * s->cluster_size;
  if (pos > listed || len > listed - pos) return false;
  uint64_t done = 0;
  while (done < len) {
    uint64_t at = pos + done;
    uint32_t k = static_cast<uint32_t>(at / s->cluster_size);
    uint32_t ofs = static_cast<uint32_t>(at % s->cluster_size);
    uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(len - done, s->cluster_size - ofs));
    bool oom = false;
    fsck_redo_cluster* cl = get_cluster(s, lfs_client_lcn(&c, k), &oom);
    if (cl == nullptr) {
      if (oom) redo_fail(s, "out of memory");
      return false;
    }
    if (cl->pinned) return false;
    if (write)
      cluster_put(cl, ofs, inout->data() + done, n);
    else
      std::memcpy(inout->data() + done, cl->bytes.data() + ofs, n);
    done += n;
  }
  return true;
}

bool apply_to_attribute(fsck_redo_state* s, const lfs_client_record& c, uint64_t p, const Side& side) {
  if (side.op == LOG_UpdateNonresidentValue) {
    std::vector<uint8_t> data = side.data;
    return cluster_bytes(s, c, p + c.record_ofs + c.attr_ofs, side.length, &data, true);
  }
  if (side.op != LOG_SetBitsInNonresidentBitMap && side.op != LOG_ClearBitsInNonresidentBitMap) return false;
  if (side.length < 8) return false;
  uint64_t first = lfs_ld32(side.data.data()), count = lfs_ld32(side.data.data() + 4);
  uint64_t listed = static_cast<uint64_t>(c.lcn_count) * s->cluster_size;
  if (count == 0 || p > listed || first + count > (listed - p) * 8) return false;
  uint64_t byte0 = first / 8, byte1 = (first + count - 1) / 8;
  std::vector<uint8_t> bytes(byte1 - byte0 + 1);
  if (!cluster_bytes(s, c, p + byte0, bytes.size(), &bytes, false)) return false;
  for (uint64_t b = first; b < first + count; b++) {
    uint8_t mask = static_cast<uint8_t>(1u << (b % 8));
    uint8_t& byte = bytes[b / 8 - byte0];
    if (side.op == LOG_SetBitsInNonresidentBitMap)
      byte |= mask;
    else
      byte = static_cast<uint8_t>(byte & ~mask);
  }
  return cluster_bytes(s, c, p + byte0, bytes.size(), &bytes, true);
}

// The page image for a record's target, built on first use.  nullptr when
// the record does not list the page's clusters or a cluster is unreadable.
fsck_redo_page* get_page(fsck_redo_state* s, const lfs_client_record& c, uint64_t p, const Target& t) {
  uint32_t cs = s->cluster_size;
  uint64_t first_index = p / cs;
  uint32_t offset = static_cast<uint32_t>(p % cs);
  uint64_t count = (static_cast<uint64_t>(t.page_len) + offset + cs - 1) / cs;
  if (first_index + count > c.lcn_count) return nullptr;
  std::vector<int64_t> lcns(count);
  for (uint64_t k = 0; k < count; k++) lcns[k] = lfs_client_lcn(&c, static_cast<uint32_t>(first_index + k));
  bool file = t.kind == Target::kFile;
  auto range = s->pages_by_lcn.equal_range(lcns[0]);
  for (auto it = range.first; it != range.second; ++it) {
    fsck_redo_page& pg = s->pages[it->second];
    if (pg.offset == offset && pg.length == t.page_len && pg.file == file && pg.lcns == lcns) return &pg;
  }
  fsck_redo_page pg;
  pg.first_lcn = lcns[0];
  pg.offset = offset;
  pg.length = t.page_len;
  pg.file = file;
  pg.lcns = lcns;
  pg.image.resize(t.page_len);
  for (uint32_t done = 0; done < t.page_len;) {
    uint64_t at = static_cast<uint64_t>(offset) + done;
    bool oom = false;
    fsck_redo_cluster* cl = get_cluster(s, lcns[at / cs], &oom);
    if (cl == nullptr) {
      if (oom) redo_fail(s, "out of memory");
      return nullptr;
    }
    cl->pinned = true;
    uint32_t in = static_cast<uint32_t>(at % cs);
    uint32_t n = std::min<uint32_t>(t.page_len - done, cs - in);
    std::memcpy(pg.image.data() + done, cl->bytes.data() + in, n);
    done += n;
  }
  const char* magic = file ? "FILE" : "INDX";
  if (std::memcmp(pg.image.data(), magic, 4) == 0) {
    std::vector<uint8_t> copy = pg.image;
    if (fsck_mst_unfix(copy.data(), copy.size()) == 0) {
      pg.image.swap(copy);
      pg.valid = true;
      pg.lsn_at_load = lfs_ld64(pg.image.data() + 8);
    } else {
      pg.torn = true;
    }
  }
  pg.as_read = pg.image;
  s->pages.push_back(std::move(pg));
  s->pages_by_lcn.emplace(lcns[0], s->pages.size() - 1);
  return &s->pages.back();
}

// Applies one side of a record (steps 1 to 7 of an operation).  Answers
// false after recording the failure.
bool apply_op(fsck_redo_state* s, const lfs_record_info& rec, const lfs_client_record& c, const Side& side) {
  lfs_analysis* a = s->analysis;
  const lfs_open_attr* oa = lfs_find_open_attr(a, c.target_attr);
  if (oa == nullptr) {
    redo_fail(s, "record 0x%llx: no open attribute 0x%x", ull(rec.lsn), c.target_attr);
    return false;
  }
  uint64_t p = static_cast<uint64_t>(c.cluster_block_ofs) * 512;
  Target t = target_of(s, oa);
  if (t.kind == Target::kOther) {
    if (!apply_to_attribute(s, c, p, side)) {
      cannot(s, rec.lsn, c, side);
      return false;
    }
    (side.redo ? s->redo_counts : s->undo_counts)[side.op]++;
    return true;
  }
  fsck_redo_page* pg = get_page(s, c, p, t);
  if (pg == nullptr) {
    cannot(s, rec.lsn, c, side);
    return false;
  }
  const char* kind = pg->file ? "FILE" : "INDX";
  bool undo_checks = false;
  if (pg->torn) {
    // Only a redo that lays down the whole page mends a torn one: a record's
    // initialization, or a byte write of the whole block (how index blocks
    // are logged).
    const bool whole = side.op == LOG_UpdateNonresidentValue && c.record_ofs == 0 && c.attr_ofs == 0 &&
                       side.length == pg->length;
    if (!(side.redo && (side.op == LOG_InitializeFileRecordSegment || whole))) {
      redo_fail(s, "record 0x%llx: torn %s page", ull(rec.lsn), kind);
      return false;
    }
  } else if (!pg->valid) {
    if (side.redo) {
      if (side.op != LOG_InitializeFileRecordSegment && side.op != LOG_UpdateNonresidentValue) {
        redo_fail(s, "record 0x%llx: %s on a page never written", ull(rec.lsn), kind);
        return false;
      }
    } else {
      undo_checks = true;
    }
  } else {
    uint64_t current = lfs_ld64(pg->image.data() + 8);
    if (current > a->log_end && current != s->undo_mark) {
      redo_fail(s, "page LSN 0x%llx past the end of the log (torn image?)", ull(current));
      return false;
    }
    if (side.redo) {
      if (current >= rec.lsn) {
        s->skipped_page_newer++;
        return true;
      }
    } else {
      undo_checks = true;
    }
  }
  if (undo_checks) {
    if (pg->lsn_at_load == s->undo_mark) {
      s->skipped_page_newer++;
      return true;
    }
    if (pg->file && side.op == LOG_InitializeFileRecordSegment &&
        (side.length < 24 || std::memcmp(side.data.data(), "FILE", 4) != 0)) {
      if (side.length > pg->length) {
        cannot(s, rec.lsn, c, side);
        return false;
      }
      std::fill(pg->image.begin(), pg->image.end(), 0);
      std::memcpy(pg->image.data(), side.data.data(), side.length);
      pg->valid = false;
      pg->torn = false;
      s->undo_counts[side.op]++;
      return true;
    }
    if (!pg->valid) {
      if (side.op == LOG_DeallocateFileRecordSegment) return true;
      redo_fail(s, "record 0x%llx: %s on a page never written", ull(rec.lsn), kind);
      return false;
    }
  }
  lfs_page_op op{side.op, c.record_ofs, c.attr_ofs, side.data.data(), side.length, side.other_length};
  bool ok = pg->file ? lfs_file_record_op(&op, pg->image.data(), pg->length)
                     : lfs_index_block_op(&op, pg->image.data(), pg->length);
  if (!ok) {
    cannot(s, rec.lsn, c, side);
    return false;
  }
  pg->valid = std::memcmp(pg->image.data(), kind, 4) == 0;
  pg->torn = false;
  if (pg->valid) {
    if (!side.redo)
      lfs_st64(pg->image.data() + 8, s->undo_mark);
    else if (side.op != LOG_UpdateFileNameRoot && side.op != LOG_UpdateFileNameAllocation)
      lfs_st64(pg->image.data() + 8, rec.lsn);
  }
  (side.redo ? s->redo_counts : s->undo_counts)[side.op]++;
  return true;
}

Side side_of(const lfs_record_info& rec, const lfs_client_record& c, bool redo) {
  Side side;
  side.redo = redo;
  side.op = redo ? c.redo_op : c.undo_op;
  side.length = redo ? c.redo_len : c.undo_len;
  side.other_length = redo ? c.undo_len : c.redo_len;
  // Padded so that a short operation can still read its fixed fields.
  side.data.assign(std::max<uint32_t>(side.length, 64), 0);
  lfs_client_bytes(&rec, redo ? c.redo_ofs : c.undo_ofs, side.length, side.data.data());
  return side;
}

bool does_nothing(uint16_t op) {
  return op == LOG_Noop || op == LOG_DeleteDirtyClusters ||
         (op >= LOG_EndTopLevelAction && op <= LOG_TransactionTableDump);
}

struct PageKey {
  uint32_t target;
  uint64_t vcn;
  bool operator==(const PageKey& o) const { return target == o.target && vcn == o.vcn; }
};
struct PageKeyHash {
  size_t operator()(const PageKey& k) const { return std::hash<uint64_t>()(k.vcn * 0x9E3779B97F4A7C15ull ^ k.target); }
};

void redo_records(fsck_redo_state* s) {
  lfs_analysis* a = s->analysis;
  // The most recent not-dropped dirty page of each target and VCN.
  std::unordered_map<PageKey, const lfs_dirty_page*, PageKeyHash> dirty;
  for (const lfs_dirty_page& p : a->dirty_pages) {
    if (!p.dropped) dirty[PageKey{p.target, p.vcn}] = &p;
  }
  for (const lfs_walked_record& r : a->records) {
    if (s->failed) return;
    if (r.tx_index >= 0) {
      const lfs_transaction& t = a->transactions[static_cast<size_t>(r.tx_index)];
      if (!t.finished && t.records_with_undo == 0) {
        s->cut_records++;
        continue;
      }
    }
    lfs_record_info rec{};
    if (lfs_record(&a->reader, r.lsn, &rec) != LFS_RECORD_OK) {
      redo_fail(s, "record 0x%llx unreadable", ull(r.lsn));
      return;
    }
    lfs_client_record c{};
    if (!lfs_parse_client(&rec, &c)) continue;
    if (lfs_op_is_page(c.redo_op)) {
      auto it = dirty.find(PageKey{c.target_attr, c.target_vcn});
      if (it == dirty.end() || rec.lsn < it->second->oldest_lsn) {
        s->skipped_not_dirty++;
        continue;
      }
      Side side = side_of(rec, c, true);
      apply_op(s, rec, c, side);
    } else if (!does_nothing(c.redo_op)) {
      redo_fail(s, "record 0x%llx: redo of %s not supported", ull(rec.lsn), lfs_op_name(c.redo_op));
    }
  }
}

void undo_transactions(fsck_redo_state* s) {
  lfs_analysis* a = s->analysis;
  for (const lfs_transaction& t : a->transactions) {
    if (s->failed) return;
    if (t.finished) continue;
    if (t.records_with_undo == 0) {
      s->cut_transactions++;
      continue;
    }
    if (t.prepared || t.state == 2) {
      redo_fail(s, "transaction 0x%x is prepared (TxF)", t.id);
      return;
    }
    uint64_t lsn = t.last_lsn, previous = 0;
    bool first = true;
    while (lsn != 0 && lsn >= t.first_lsn) {
      if (!first && lsn >= previous) {
        redo_fail(s, "transaction 0x%x: undo chain loops", t.id);
        return;
      }
      first = false;
      previous = lsn;
      lfs_record_info rec{};
      if (lfs_record(&a->reader, lsn, &rec) != LFS_RECORD_OK) {
        redo_fail(s, "transaction 0x%x: record 0x%llx unreadable", t.id, ull(lsn));
        return;
      }
      if (rec.transaction_id != t.id) {
        redo_fail(s, "transaction 0x%x: record 0x%llx is of 0x%x", t.id, ull(lsn), rec.transaction_id);
        return;
      }
      lfs_client_record c{};
      if (lfs_parse_client(&rec, &c)) {
        if (c.undo_op == LOG_CompensationLogRecord || does_nothing(c.undo_op)) {
          // nothing to undo
        } else if (lfs_op_is_page(c.undo_op)) {
          Side side = side_of(rec, c, false);
          if (!apply_op(s, rec, c, side)) return;
        } else {
          redo_fail(s, "record 0x%llx: undo of %s not supported", ull(lsn), lfs_op_name(c.undo_op));
          return;
        }
      }
      lsn = rec.undo_next_lsn;
    }
    s->undone_transactions++;
  }
}

// Page images that changed go into their clusters, with fresh fixups when
// they carry their magic.
void write_pages(fsck_redo_state* s) {
  uint32_t cs = s->cluster_size;
  for (fsck_redo_page& pg : s->pages) {
    if (s->failed) return;
    if (pg.image == pg.as_read) continue;
    std::vector<uint8_t> out = pg.image;
    if (std::memcmp(out.data(), pg.file ? "FILE" : "INDX", 4) == 0 && fsck_mst_fix(out.data(), out.size()) != 0) {
      redo_fail(s, "page at LCN 0x%llx: bad fixups", ull(static_cast<uint64_t>(pg.first_lcn)));
      return;
    }
    for (uint32_t done = 0; done < pg.length;) {
      uint64_t at = static_cast<uint64_t>(pg.offset) + done;
      auto it = s->clusters.find(pg.lcns[at / cs]);
      if (it == s->clusters.end()) {
        redo_fail(s, "page at LCN 0x%llx unwritable", ull(static_cast<uint64_t>(pg.first_lcn)));
        return;
      }
      uint32_t in = static_cast<uint32_t>(at % cs);
      uint32_t n = std::min<uint32_t>(pg.length - done, cs - in);
      cluster_put(&it->second, in, out.data() + done, n);
      done += n;
    }
  }
}

// Moves `len` bytes between a byte position of the volume and `buf` through
// the cluster cache.
bool volume_bytes(fsck_redo_state* s, uint64_t pos, uint8_t* buf, uint32_t len, bool write) {
  uint32_t cs = s->cluster_size;
  for (uint32_t done = 0; done < len;) {
    uint64_t at = pos + done;
    bool oom = false;
    fsck_redo_cluster* cl = get_cluster(s, static_cast<int64_t>(at / cs), &oom);
    if (cl == nullptr) {
      redo_fail(s, oom ? "out of memory" : "$MFT or $MFTMirr unreadable");
      return false;
    }
    uint32_t in = static_cast<uint32_t>(at % cs);
    uint32_t n = std::min<uint32_t>(len - done, cs - in);
    if (write)
      cluster_put(cl, in, buf + done, n);
    else
      std::memcpy(buf + done, cl->bytes.data() + in, n);
    done += n;
  }
  return true;
}

// $MFTMirr's copies of the records it holds (0..3, or up to 15 in its cluster)
// follow $MFT's, byte for byte, wherever
// $MFT's copy is a sound FILE record.  Records the mirror does not hold
// (mirror_records) are left alone, and so are records beyond $MFT's first run.
void align_mirror(fsck_redo_state* s) {
  fsck_volume* vol = s->vol;
  uint32_t rs = vol->record_size;
  int32_t n = vol->mirror_records;
  uint64_t first_run = vol->mft_runs.count > 0 && vol->mft_runs.runs[0].vcn == 0 && vol->mft_runs.runs[0].lcn == vol->mft_lcn
                           ? static_cast<uint64_t>(vol->mft_runs.runs[0].length) * s->cluster_size
                           : 0;
  std::vector<uint8_t> rec(rs), check(rs), mirror(rs);
  for (int32_t k = 0; k < n && (static_cast<uint64_t>(k) + 1) * rs <= first_run; k++) {
    uint64_t at = static_cast<uint64_t>(vol->mft_lcn) * s->cluster_size + static_cast<uint64_t>(k) * rs;
    uint64_t mat = static_cast<uint64_t>(vol->mftmirr_lcn) * s->cluster_size + static_cast<uint64_t>(k) * rs;
    if (!volume_bytes(s, at, rec.data(), rs, false)) return;
    check = rec;
    if (std::memcmp(rec.data(), "FILE", 4) != 0 || fsck_mst_unfix(check.data(), check.size()) != 0) continue;
    if (!volume_bytes(s, mat, mirror.data(), rs, false)) return;
    if (mirror != rec && !volume_bytes(s, mat, rec.data(), rs, true)) return;
  }
}

void count_changed(fsck_redo_state* s) {
  s->clusters_changed = 0;
  for (const auto& [lcn, c] : s->clusters) {
    if (c.dirty) s->clusters_changed++;
  }
}

// Writes every dirty cluster, in LCN order, then flushes.
int write_back(fsck_redo_state* s) {
  std::vector<int64_t> lcns;
  for (const auto& [lcn, c] : s->clusters) {
    if (c.dirty) lcns.push_back(lcn);
  }
  std::sort(lcns.begin(), lcns.end());
  for (int64_t lcn : lcns) {
    const fsck_redo_cluster& c = s->clusters[lcn];
    if (lcn < 0 || lcn >= s->vol->total_clusters ||
        fsck_dev_write(s->vol, lcn * static_cast<int64_t>(s->cluster_size), c.bytes.data(), c.bytes.size()) != 0)
      return -1;
  }
  return fsck_dev_flush(s->vol) == 0 ? 0 : -1;
}

}  // namespace

int fsck_redo_run(lfs_analysis* analysis, fsck_volume* vol, fsck_redo_state* s) {
  reset(s, analysis, vol);
  if (analysis->failed) {
    redo_fail(s, "analysis incomplete: %s", analysis->error);
    return -1;
  }
  s->undo_mark = analysis->log_end + 1;
  try {
    redo_records(s);
    if (!s->failed) undo_transactions(s);
    if (!s->failed) write_pages(s);
    if (!s->failed) align_mirror(s);
  } catch (const std::bad_alloc&) {
    redo_fail(s, "out of memory");
  }
  count_changed(s);
  return s->failed ? -1 : 0;
}

void fsck_redo_report(const fsck_redo_state* s) {
  if (s->failed) {
    fsck_out_printf("redo: FAILED: %s\n", s->error);
    return;
  }
  fsck_out_printf("redo: %u clusters changed (%u read); skipped %u (not dirty), %u (page newer)\n",
                  s->clusters_changed, s->clusters_read, s->skipped_not_dirty, s->skipped_page_newer);
  for (uint16_t op = 0; op <= LOG_MAX_OP; op++) {
    if (s->redo_counts[op] != 0) fsck_out_printf("redo %s %u\n", lfs_op_name(op), s->redo_counts[op]);
  }
  if (s->cut_transactions != 0) {
    fsck_out_printf("cut off: %u unfinished transaction(s) without undo left out (%u records)\n",
                    s->cut_transactions, s->cut_records);
  }
  if (s->undone_transactions != 0) fsck_out_printf("undo: %u unfinished transaction(s)\n", s->undone_transactions);
  for (uint16_t op = 0; op <= LOG_MAX_OP; op++) {
    if (s->undo_counts[op] != 0) fsck_out_printf("undo %s %u\n", lfs_op_name(op), s->undo_counts[op]);
  }
}

void fsck_redo_free(fsck_redo_state* s) {
  std::unordered_map<int64_t, fsck_redo_cluster>().swap(s->clusters);
  std::vector<fsck_redo_page>().swap(s->pages);
  std::unordered_multimap<int64_t, size_t>().swap(s->pages_by_lcn);
  s->cached_bytes = 0;
}

void fsck_note_out_of_memory(fsck_volume* vol, const lfs_analysis* analysis, const fsck_redo_state* state) {
  // Memory that ran out is no verdict on the log: the run that asked for the
  // replay ends with status 8 (fsck_volume.h).
  if ((analysis != nullptr && analysis->failed && std::strcmp(analysis->error, "out of memory") == 0) ||
      (state != nullptr && state->failed && std::strcmp(state->error, "out of memory") == 0))
    vol->out_of_memory = 1;
}

void fsck_replay_end_hook(lfs_analysis* analysis) {
#ifdef QM_TEST_CHANNEL
  // Only in builds made for testing: a shipped checker must never replay a
  // log partly because of a stray environment variable.
  const char* v = std::getenv("QUILLMERE_REPLAY_END");
  if (v != nullptr) {
    analysis->end_set = true;
    analysis->end_lsn = std::strtoull(v, nullptr, 0);
  }
#else
  (void)analysis;
#endif
}

namespace {

// One in-memory pass; a failed one is reported, and memory that ran out is
// noted on the volume.
bool pass_ok(lfs_analysis* analysis, fsck_volume* vol, fsck_redo_state* state) {
  if (fsck_redo_run(analysis, vol, state) == 0) return true;
  fsck_redo_report(state);
  fsck_note_out_of_memory(vol, analysis, state);
  return false;
}

}  // namespace

int fsck_replay_volume(fsck_volume* vol, int set_dirty) {
  fsck_log_access log;
  fsck_log_access_open(vol, &log);
  auto* analysis = new (std::nothrow) lfs_analysis;
  auto* state = new (std::nothrow) fsck_redo_state;
  int result = FSCK_REPLAY_REFUSED;
  char text[96];
  if (analysis == nullptr || state == nullptr) {
    vol->out_of_memory = 1;
    goto out;
  }
  fsck_replay_end_hook(analysis);
  {
    int code = lfs_analyse(log.found ? &log.io : nullptr, analysis, text, sizeof text);
    if (code != LFS_STATE_REPLAY) {
      fsck_out_printf("** $LogFile: %s; nothing to replay.\n", text);
      result = code == LFS_STATE_NOTHING ? FSCK_REPLAY_NOTHING : FSCK_REPLAY_REFUSED;
      goto out;
    }
  }
  if (!pass_ok(analysis, vol, state)) {
    result = FSCK_REPLAY_REFUSED;
    goto out;
  }
  if (set_dirty && (vol->volume_flags & 1) == 0) {
    fsck_redo_free(state);
    if (fsck_volume_flags_write(vol, static_cast<uint16_t>(vol->volume_flags | 1)) != 0 ||
        fsck_dev_flush(vol) != 0) {
      fsck_out_fprintf(stderr, "fsck_quillmere: cannot set the dirty flag\n");
      result = FSCK_REPLAY_WRITE_FAILED;
      goto out;
    }
    // $Volume's record changed under the pass: run it again from the disk.
    if (!pass_ok(analysis, vol, state)) {
      result = FSCK_REPLAY_WRITE_FAILED;
      goto out;
    }
  }
  if (write_back(state) != 0) {
    fsck_out_fprintf(stderr, "fsck_quillmere: redo: write failed\n");
    fsck_redo_report(state);
    result = FSCK_REPLAY_WRITE_FAILED;
    goto out;
  }
  fsck_redo_report(state);
  result = FSCK_REPLAY_DONE;
out:
  if (state != nullptr) fsck_redo_free(state);
  delete state;
  if (analysis != nullptr) lfs_analysis_free(analysis);
  delete analysis;
  fsck_log_access_close(&log);
  return result;
}
