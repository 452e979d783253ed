// $LogFile analysis.  See lfs_analysis.h.
//
// Steps: open the log (lfs_begin); read the checkpoint record named by the
// client restart LSN and, for a version 1 checkpoint, its tables; choose the
// redo start (the restart LSN, lowered to the start of the checkpoint and to
// the oldest LSN of any dirty page); walk from there until no valid record is
// found; merge the transaction table into the transactions walked.
//
// Lookups that the walk repeats for every record (the dirty page of a target
// and VCN, the latest transaction of an id, the dirty pages holding an LCN)
// go through indexes, so that a log of two million records costs time in
// proportion to its length.

#include "fsck/logfile/lfs_analysis.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <new>
#include <unordered_map>

namespace {

// The attribute lets the compiler check arguments against the format. It needs a declaration of
// its own because GCC does not accept it after the declarator of a definition.
void fail(lfs_analysis* a, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// Records the error and returns; it does not stop the analysis. Callers decide whether to go on,
// so lists filled before or after a failure stay available. A message longer than the buffer is
// cut off.
void fail(lfs_analysis* a, const char* fmt, ...) {
  if (a->failed) return;  // only the first error is kept
  a->failed = true;
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(a->error, sizeof a->error, fmt, ap);
  va_end(ap);
}

void set_walk_text(lfs_analysis* a, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// Unlike fail, a later call replaces the earlier text.
void set_walk_text(lfs_analysis* a, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(a->walk_text, sizeof a->walk_text, fmt, ap);
  va_end(ap);
}

// uint64_t may be unsigned long, which does not match %llx; the cast makes it match on any
// platform.
unsigned long long ull(uint64_t v) { return static_cast<unsigned long long>(v); }

// These indexes follow the order of the LSN and length arrays in read_checkpoint and of kTableOps.
// Open attributes must precede names, because parse_names attaches names to entries that already
// exist.
constexpr uint32_t kOpenAttrs = 0, kNames = 1, kDirtyPages = 2, kTransactions = 3;
constexpr uint16_t kTableOps[4] = {LOG_OpenAttributeTableDump, LOG_AttributeNamesDump,
                                   LOG_DirtyPageTableDump, LOG_TransactionTableDump};

struct PageKey {
  uint32_t target;
  uint64_t vcn;
  bool operator==(const PageKey& o) const { return target == o.target && vcn == o.vcn; }
};
// The multiplication spreads neighbouring VCNs over the hash range before the target is mixed in.
// Different keys may still collide; operator== separates them.
struct PageKeyHash {
  size_t operator()(const PageKey& k) const {
    return std::hash<uint64_t>()(k.vcn * 0x9E3779B97F4A7C15ull ^ k.target);
  }
};

// The walk's working indexes over the analysis lists.
struct Walk {
  // The indexes below store positions in this object's vectors, not pointers, because push_back
  // may move the elements. Entries are therefore flagged as dropped and never erased from
  // dirty_pages.
  lfs_analysis* a;
  // Not-dropped dirty pages by target and VCN, oldest first.
  std::unordered_map<PageKey, std::vector<uint32_t>, PageKeyHash> pages;
  // Not-dropped dirty pages by LCN; built at the first DeleteDirtyClusters.
  bool lcn_index_built = false;
  // One LCN may belong to several pages, and drop_ranges needs the keys in order, hence a
  // multimap.
  std::multimap<int64_t, uint32_t> by_lcn;
  // The latest transaction item of each id.
  std::unordered_map<uint32_t, uint32_t> latest_tx;

  // The page must already be in dirty_pages. Until the LCN index exists its LCNs are skipped,
  // since drop_ranges later builds that index from the whole list.
  void index_page(uint32_t i) {
    const lfs_dirty_page& p = a->dirty_pages[i];
    pages[PageKey{p.target, p.vcn}].push_back(i);
    if (lcn_index_built) {
      for (int64_t lcn : p.lcns) by_lcn.emplace(lcn, i);
    }
  }

  // Dropping the last page of a key leaves an empty vector in the map, so finding the key is not
  // enough.
  bool has_page(uint32_t target, uint64_t vcn) const {
    auto it = pages.find(PageKey{target, vcn});
    return it != pages.end() && !it->second.empty();
  }

  // Takes a page out of both indexes but leaves it in the list, marked. A repeated call returns at
  // once, which drop_ranges relies on when several LCNs of one page fall in a range.
  void drop(uint32_t i) {
    lfs_dirty_page& p = a->dirty_pages[i];
    if (p.dropped) return;
    p.dropped = true;
    auto it = pages.find(PageKey{p.target, p.vcn});
    if (it != pages.end()) {
      std::vector<uint32_t>& v = it->second;
      for (size_t k = 0; k < v.size(); k++) {
        if (v[k] == i) {
          v.erase(v.begin() + static_cast<ptrdiff_t>(k));
          break;
        }
      }
    }
    // Each pass removes one entry, so an LCN listed twice by the page is removed twice. The loop
    // must leave right after the erase, which invalidates `r`. Before the index is built the range
    // is empty and nothing happens.
    for (int64_t lcn : p.lcns) {
      auto range = by_lcn.equal_range(lcn);
      for (auto r = range.first; r != range.second; ++r) {
        if (r->second == i) {
          by_lcn.erase(r);
          break;
        }
      }
    }
  }

  // DeleteDirtyClusters: every dirty page holding an LCN of a range is dropped.
  void drop_ranges(const std::vector<uint8_t>& ranges) {
    // Built on first use, so logs without DeleteDirtyClusters never pay for it. From here on
    // index_page and drop keep it up to date.
    if (!lcn_index_built) {
      lcn_index_built = true;
      for (uint32_t i = 0; i < a->dirty_pages.size(); i++) {
        if (a->dirty_pages[i].dropped) continue;
        for (int64_t lcn : a->dirty_pages[i].lcns) by_lcn.emplace(lcn, i);
      }
    }
    // Each range is 16 bytes, first LCN then cluster count; a shorter remainder at the end is
    // ignored.
    for (size_t at = 0; at + 16 <= ranges.size(); at += 16) {
      int64_t first = static_cast<int64_t>(lfs_ld64(ranges.data() + at));
      uint64_t count = lfs_ld64(ranges.data() + at + 8);
      if (count == 0) continue;
      // The last LCN of the range, clamped where it would pass INT64_MAX.
      int64_t last = INT64_MAX;
      // With first 100 and count 8 the span is 7 and last is 107. With first INT64_MAX - 2 and
      // count 10 the span 9 exceeds the 2 left, so last stays INT64_MAX. A negative first is
      // tested before the subtraction, which would overflow for it.
      uint64_t span = count - 1;
      if (first < 0 || span <= static_cast<uint64_t>(INT64_MAX - first)) {
        if (span <= static_cast<uint64_t>(INT64_MAX)) {
          int64_t l;
          if (!__builtin_add_overflow(first, static_cast<int64_t>(span), &l)) last = l;
        }
      }
      // Pages are collected before any is dropped, because drop erases from by_lcn and could
      // invalidate the iterator of this loop.
      std::vector<uint32_t> hit;
      for (auto it = by_lcn.lower_bound(first); it != by_lcn.end() && it->first <= last; ++it)
        hit.push_back(it->second);
      for (uint32_t i : hit) drop(i);
    }
  }
};

// On failure have_checkpoint stays false and the other checkpoint fields keep their initial
// values. lfs_analyse then reads no tables, and walk_record lets every record add or drop dirty
// pages.
void read_checkpoint(lfs_analysis* a) {
  lfs_reader* r = &a->reader;
  lfs_record_info rec{};
  if (lfs_record(r, r->restart_lsn, &rec) != LFS_RECORD_OK || rec.type != LFS_RECORD_RESTART ||
      rec.data_length < CP_MIN_SIZE) {
    fail(a, "checkpoint record 0x%llx unreadable", ull(r->restart_lsn));
    return;
  }
  const uint8_t* d = rec.data;
  a->have_checkpoint = true;
  a->cp_major = lfs_ld32(d + CP_MAJOR);
  a->cp_minor = lfs_ld32(d + CP_MINOR);
  a->cp_start_lsn = lfs_ld64(d + CP_START_LSN);
  const uint32_t lsn_at[4] = {CP_OAT_LSN, CP_NAMES_LSN, CP_DPT_LSN, CP_TT_LSN};
  const uint32_t len_at[4] = {CP_OAT_LEN, CP_NAMES_LEN, CP_DPT_LEN, CP_TT_LEN};
  for (int i = 0; i < 4; i++) {
    a->cp_table_lsn[i] = lfs_ld64(d + lsn_at[i]);
    a->cp_table_len[i] = lfs_ld32(d + len_at[i]);
  }
  // Another major version is an error, yet have_checkpoint stays true: the tables are skipped, but
  // the start LSN still counts in choose_redo_start and walk_record.
  if (a->cp_major != 1) fail(a, "checkpoint version %u.%u", a->cp_major, a->cp_minor);
}

// Checks a restart table's header: size >= 24, entry size >= min_entry and
// the entries inside the table.
bool table_header(const std::vector<uint8_t>& t, uint32_t min_entry, uint32_t* entry_size,
                  uint32_t* count) {
  // Returning here leaves the outputs unset, so callers must not use them after a false result.
  if (t.size() < RT_HEADER) return false;
  *entry_size = lfs_ld16(t.data() + RT_ENTRY_SIZE);
  *count = lfs_ld16(t.data() + RT_ENTRY_COUNT);
  if (*entry_size < min_entry) return false;
  // Three entries of 40 bytes need 24 + 120 = 144 bytes. A longer table is accepted and its extra
  // bytes are not looked at.
  return t.size() >= RT_HEADER + static_cast<uint64_t>(*entry_size) * *count;
}

// Calls entry(index, offset, bytes, entry size) for each in-use entry of a
// restart table, in order.  A header that does not hold fails the analysis with
// "<what> at <lsn> corrupt"; so does an entry that `entry` refuses (false),
// which ends the walk.
template <typename Entry>
void each_table_entry(lfs_analysis* a, const std::vector<uint8_t>& t, uint64_t lsn, uint32_t min_entry,
                      const char* what, Entry entry) {
  uint32_t es, count;
  bool ok = table_header(t, min_entry, &es, &count);
  // Testing `ok` first keeps an unset count from being read. Free entries are passed over but
  // still use up an index and an offset: with 40-byte entries, index 2 is at 24 + 80 = 104
  // whatever the state of the first two.
  for (uint32_t i = 0; ok && i < count; i++) {
    uint32_t at = RT_HEADER + i * es;
    const uint8_t* e = t.data() + at;
    if (lfs_ld32(e) == RT_IN_USE) ok = entry(i, at, e, es);
  }
  // Entries handled before the refused one stay in the analysis lists.
  if (!ok) fail(a, "%s at 0x%llx corrupt", what, ull(lsn));
}

// The pointer leads into the vector and is good only until an entry is added.
lfs_open_attr* find_attr(lfs_analysis* a, uint32_t target) {
  for (lfs_open_attr& o : a->open_attrs) {
    if (o.target == target) return &o;
  }
  return nullptr;
}

void parse_open_attrs(lfs_analysis* a, const std::vector<uint8_t>& t, uint64_t lsn) {
  auto entry = [a](uint32_t i, uint32_t at, const uint8_t* e, uint32_t) {
    a->open_attr_entries++;
    lfs_open_attr* o = find_attr(a, at);
    // A target already listed is overwritten in place, so open_attrs holds one entry per target.
    if (o == nullptr) {
      a->open_attrs.emplace_back();
      o = &a->open_attrs.back();
    }
    o->target = at;
    // The slot number marks the entry as coming from the table; attributes learned from log
    // records carry -1. Both parse_names and walk_record depend on the difference.
    o->index = static_cast<int32_t>(i);
    o->index_buffer_size = lfs_ld32(e + 4);
    o->type = lfs_ld32(e + 8);
    o->file_ref = lfs_ld64(e + 16);
    // The table carries no names. Clearing `named` allows parse_names to fill one in.
    o->name.clear();
    o->named = false;
    return true;
  };
  each_table_entry(a, t, lsn, OAT_ENTRY_SIZE, "open attribute table", entry);
}

void parse_names(lfs_analysis* a, const std::vector<uint8_t>& t, uint64_t lsn) {
  size_t p = 0;
  // The subtraction cannot wrap, because an entry is checked to lie inside the table before `p`
  // moves past it. A dump without its closing pair simply ends here.
  while (t.size() - p >= 4) {
    uint16_t target = lfs_ld16(t.data() + p);
    uint16_t len = lfs_ld16(t.data() + p + 2);
    if ((target == 0 && len == 0) || target == 0xFFFF) break;
    // An entry is a 4-byte head, the name and a 2-byte terminator: a four-character name has
    // length 8 and takes 14 bytes. An odd length cannot be UTF-16.
    if ((len & 1) != 0 || t.size() - p < 4u + len + 2u) {
      fail(a, "attribute names at 0x%llx corrupt", ull(lsn));
      return;
    }
    a->name_entries++;
    lfs_open_attr* o = find_attr(a, target);
    // A target that matches no table offset is tried as a slot number. If that fails too, the name
    // is counted and passed over.
    if (o == nullptr) {
      for (lfs_open_attr& x : a->open_attrs) {
        if (x.index == static_cast<int32_t>(target)) {
          o = &x;
          break;
        }
      }
    }
    // The first name given to an attribute wins; later ones for the same entry are ignored.
    if (o != nullptr && !o->named) {
      o->name.resize(len / 2);
      for (uint32_t k = 0; k < len / 2u; k++) o->name[k] = lfs_ld16(t.data() + p + 4 + 2 * k);
      o->named = true;
    }
    p += 4u + len + 2u;
  }
}

void parse_dirty_pages(lfs_analysis* a, const std::vector<uint8_t>& t, uint64_t lsn) {
  auto entry = [a](uint32_t, uint32_t, const uint8_t* e, uint32_t es) {
    uint32_t lcns = lfs_ld32(e + 12);
    // Checked before the resize, so a corrupt count cannot ask for a huge allocation: the entry
    // size comes from a 16-bit field. The product is 64-bit because a count of 0x20000000 times 8
    // would wrap to 0 in 32 bits.
    if (es < DPT_ENTRY_MIN + 8ull * lcns) return false;
    lfs_dirty_page p{};
    p.target = lfs_ld32(e + 4);
    p.transfer_len = lfs_ld32(e + 8);
    p.lcn_count = lcns;
    p.vcn = lfs_ld64(e + 16);
    p.oldest_lsn = lfs_ld64(e + 24);
    p.lcns.resize(lcns);
    for (uint32_t k = 0; k < lcns; k++) p.lcns[k] = static_cast<int64_t>(lfs_ld64(e + 32 + 8 * k));
    a->dirty_pages.push_back(std::move(p));
    a->table_dirty_pages++;
    return true;
  };
  each_table_entry(a, t, lsn, DPT_ENTRY_MIN, "dirty page table", entry);
}

void parse_transactions(lfs_analysis* a, const std::vector<uint8_t>& t, uint64_t lsn) {
  auto entry = [a](uint32_t, uint32_t at, const uint8_t* e, uint32_t) {
    lfs_table_tx x{};
    // A transaction's id is the offset of its table entry; merge_transaction_table matches it
    // against the ids carried by log records.
    x.id = at;
    x.state = e[4];
    x.first_lsn = lfs_ld64(e + 8);
    x.previous_lsn = lfs_ld64(e + 16);
    x.undo_next_lsn = lfs_ld64(e + 24);
    x.undo_records = lfs_ld32(e + 32);
    x.undo_bytes = lfs_ld32(e + 36);
    a->table_transactions.push_back(x);
    return true;
  };
  each_table_entry(a, t, lsn, TT_ENTRY_MIN, "transaction table", entry);
}

void read_tables(lfs_analysis* a) {
  std::vector<uint8_t> t;
  for (uint32_t i = 0; i < 4; i++) {
    uint64_t lsn = a->cp_table_lsn[i];
    // LSN 0, an all-ones LSN or a zero length each mean that the checkpoint has no such table,
    // which is not an error.
    if (lsn == 0 || lsn == UINT64_MAX || a->cp_table_len[i] == 0) continue;
    if (!lfs_read_table(a, lsn, kTableOps[i], &t)) {
      fail(a, "checkpoint table at 0x%llx unreadable", ull(lsn));
      // One unreadable table does not keep the others from being read.
      continue;
    }
    switch (i) {
      case kOpenAttrs:
        parse_open_attrs(a, t, lsn);
        break;
      case kNames:
        parse_names(a, t, lsn);
        break;
      case kDirtyPages:
        parse_dirty_pages(a, t, lsn);
        break;
      case kTransactions:
        parse_transactions(a, t, lsn);
        break;
    }
  }
}

// With restart LSN 0x500, checkpoint start 0x480 and a dirty page whose oldest LSN is 0x400, the
// walk starts at 0x400. An LSN of 0 means unset and must be skipped, or it would always win.
void choose_redo_start(lfs_analysis* a) {
  uint64_t start = a->reader.restart_lsn;
  if (a->cp_start_lsn != 0 && a->cp_start_lsn < start) start = a->cp_start_lsn;
  for (const lfs_dirty_page& p : a->dirty_pages) {
    if (p.oldest_lsn != 0 && p.oldest_lsn < start) start = p.oldest_lsn;
  }
  a->redo_start = start;
}

// One record of the walk (steps 5.5 to 5.10 of the analysis).
void walk_record(Walk& w, const lfs_record_info& rec) {
  lfs_analysis* a = w.a;
  // A record that does not parse as a client record, such as a checkpoint, is still listed, with
  // no-op operations and transaction index -1.
  lfs_walked_record item{rec.lsn, rec.transaction_id, rec.type, LFS_NO_OP, LFS_NO_OP, 0, -1};
  lfs_client_record c{};
  bool parsed = lfs_parse_client(&rec, &c);
  if (parsed) {
    item.redo_op = c.redo_op;
    item.undo_op = c.undo_op;
    item.target_attr = c.target_attr;
  }
  // Records before the checkpoint's start neither add nor drop dirty pages; its dirty page table
  // stands for them. Their operations, attributes and transactions are still processed.
  bool since_checkpoint = !a->have_checkpoint || rec.lsn >= a->cp_start_lsn;

  // Only the first record to touch a page adds it, so oldest_lsn is the earliest LSN that needs
  // redo. Once a page has been dropped, the next record for it starts a new entry with a later
  // oldest_lsn.
  if (parsed && since_checkpoint && lfs_op_is_page(c.redo_op) && !w.has_page(c.target_attr, c.target_vcn)) {
    // A page with only part of its LCNs is not added; the error is noted and the walk goes on.
    if (c.lcn_count < c.lcns_declared) {
      fail(a, "record 0x%llx: LCNs cut off", ull(rec.lsn));
    } else {
      lfs_dirty_page p{};
      p.target = c.target_attr;
      p.lcn_count = c.lcn_count;
      p.vcn = c.target_vcn;
      p.oldest_lsn = rec.lsn;
      p.lcns.resize(c.lcn_count);
      for (uint32_t k = 0; k < c.lcn_count; k++) p.lcns[k] = lfs_client_lcn(&c, k);
      a->dirty_pages.push_back(std::move(p));
      w.index_page(static_cast<uint32_t>(a->dirty_pages.size() - 1));
    }
  }
  // One range takes 16 bytes, so shorter data has nothing to drop. A range lying wholly past the
  // record's end reads as zeros, and drop_ranges skips its zero count.
  if (parsed && since_checkpoint && c.redo_op == LOG_DeleteDirtyClusters && c.redo_len >= 16) {
    std::vector<uint8_t> ranges(c.redo_len);
    lfs_client_bytes(&rec, c.redo_ofs, c.redo_len, ranges.data());
    w.drop_ranges(ranges);
  }
  if (parsed) {
    // Operation codes above LOG_MAX_OP share the one extra slot at the end.
    a->op_counts[c.redo_op <= LOG_MAX_OP ? c.redo_op : LOG_MAX_OP + 1]++;
  }
  if (parsed && c.redo_op == LOG_OpenNonresidentAttribute && c.redo_len >= OAT_ENTRY_SIZE) {
    lfs_open_attr* o = find_attr(a, c.target_attr);
    bool before = a->have_checkpoint && rec.lsn < a->cp_start_lsn;
    // A record older than the checkpoint must not overwrite what the checkpoint's table says,
    // which index >= 0 identifies. An entry that came from an earlier record, or a missing one, is
    // filled in regardless.
    if (!before || o == nullptr || o->index < 0) {
      uint8_t e[OAT_ENTRY_SIZE];
      lfs_client_bytes(&rec, c.redo_ofs, sizeof e, e);
      if (o == nullptr) {
        a->open_attrs.emplace_back();
        o = &a->open_attrs.back();
      }
      o->target = c.target_attr;
      o->index = -1;
      o->index_buffer_size = lfs_ld32(e + 4);
      o->type = lfs_ld32(e + 8);
      o->file_ref = lfs_ld64(e + 16);
      o->name.clear();
      o->named = false;
      // The undo data is the UTF-16 name. A single byte holds no character, and the last byte of
      // an odd length is dropped: 9 bytes give 4 units.
      if (c.undo_len > 1) {
        std::vector<uint8_t> name(c.undo_len);
        lfs_client_bytes(&rec, c.undo_ofs, c.undo_len, name.data());
        o->name.resize(c.undo_len / 2);
        for (size_t k = 0; k < o->name.size(); k++) o->name[k] = lfs_ld16(name.data() + 2 * k);
        o->named = true;
      }
    }
  }
  // Dumps can carry a nonzero transaction id, 24 in nl_test_log.h, without being part of a
  // transaction, so they are kept out of the list.
  bool table_dump = item.redo_op >= LOG_OpenAttributeTableDump && item.redo_op <= LOG_TransactionTableDump;
  if (rec.transaction_id != 0 && !table_dump) {
    uint32_t idx;
    auto it = w.latest_tx.find(rec.transaction_id);
    // Ids are reused once a transaction is forgotten, so a later record with the same id opens a
    // new item. A commit alone does not end the item.
    if (it != w.latest_tx.end() && !a->transactions[it->second].forgotten) {
      idx = it->second;
    } else {
      lfs_transaction t{};
      t.id = rec.transaction_id;
      t.first_lsn = rec.lsn;
      // -1 says that no transaction table entry has supplied a state; merge_transaction_table may
      // replace it.
      t.state = -1;
      a->transactions.push_back(t);
      idx = static_cast<uint32_t>(a->transactions.size() - 1);
      w.latest_tx[rec.transaction_id] = idx;
    }
    lfs_transaction& t = a->transactions[idx];
    t.records++;
    t.last_lsn = rec.lsn;
    if (item.redo_op == LOG_PrepareTransaction) t.prepared = true;
    if (item.redo_op == LOG_CommitTransaction) t.committed = true;
    if (item.redo_op == LOG_ForgetTransaction) t.forgotten = true;
    if (item.undo_op > LOG_CompensationLogRecord) t.records_with_undo++;
    item.tx_index = static_cast<int32_t>(idx);
  }
  a->records.push_back(item);
  // Set last, so it names the latest record processed to the end; lfs_analyse compares it with the
  // restart area's LSN.
  a->log_end = rec.lsn;
}

void walk(lfs_analysis* a) {
  Walk w{a};
  // Pages from the checkpoint's table must be indexed before the first record, or has_page would
  // miss them and they would be added twice.
  for (uint32_t i = 0; i < a->dirty_pages.size(); i++) {
    if (!a->dirty_pages[i].dropped) w.index_page(i);
  }
  uint64_t lsn = a->redo_start;
  a->records.reserve(4096);
  a->transactions.reserve(256);
  a->walk_next = lsn;
  while (true) {
    if (a->records.size() >= LFS_WALK_LIMIT) {
      fail(a, "more than %d records", static_cast<int>(LFS_WALK_LIMIT));
      set_walk_text(a, "record limit");
      break;
    }
    // The end is inclusive: a record exactly at end_lsn is still walked.
    if (a->end_set && a->end_lsn != 0 && lsn > a->end_lsn) {
      set_walk_text(a, "test end");
      break;
    }
    lfs_record_info rec{};
    int rc = lfs_record(&a->reader, lsn, &rec);
    if (rc != LFS_RECORD_OK) {
      if (rc == LFS_RECORD_MISSING)
        set_walk_text(a, "no record at 0x%llx", ull(lsn));
      else
        set_walk_text(a, "record at 0x%llx unreadable", ull(lsn));
      break;
    }
    try {
      walk_record(w, rec);
    } catch (const std::bad_alloc&) {
      fail(a, "out of memory");
      a->walk_text[0] = '\0';
      break;
    }
    // Without this check a next LSN equal to or below the current one could keep the loop running
    // until the record limit. The record itself has already been added to the list.
    if (rec.next_lsn <= lsn) {
      set_walk_text(a, "next LSN 0x%llx does not increase", ull(rec.next_lsn));
      fail(a, "LSNs stop increasing at 0x%llx", ull(lsn));
      break;
    }
    lsn = rec.next_lsn;
  }
  // Usually the LSN where no record was processed. When LSNs stop increasing it is that of the
  // last record walked, since `lsn` was not advanced.
  a->walk_next = lsn;
}

void merge_transaction_table(lfs_analysis* a) {
  std::vector<lfs_transaction> front;
  for (const lfs_table_tx& e : a->table_transactions) {
    lfs_transaction* walked = nullptr;
    for (lfs_transaction& t : a->transactions) {
      if (t.id == e.id) {
        walked = &t;
        break;
      }
    }
    // An entry with first LSN 0x300 and previous 0x380 matches a walked transaction that starts at
    // 0x350, and only its state is copied. One that starts at 0x400 is a later use of the same id,
    // so the table's transaction gets an item of its own.
    uint64_t bound = e.first_lsn > e.previous_lsn ? e.first_lsn : e.previous_lsn;
    if (walked != nullptr && walked->first_lsn <= bound) {
      walked->state = e.state;
      continue;
    }
    lfs_transaction t{};
    t.id = e.id;
    t.first_lsn = e.first_lsn;
    // No walked record belongs to this item, so its record count stays 0 and its LSNs come from
    // the table alone.
    t.last_lsn = e.previous_lsn;
    t.committed = e.state == 3;
    t.state = e.state;
    front.push_back(t);
  }
  if (!front.empty()) {
    // Each entry goes to the front of the list in turn: the last one first.
    std::vector<lfs_transaction> merged(front.rbegin(), front.rend());
    merged.insert(merged.end(), a->transactions.begin(), a->transactions.end());
    a->transactions.swap(merged);
    for (lfs_walked_record& r : a->records) {
      // Items put in front move the walked ones back: with two of them, index 0 becomes 2. Records
      // without a transaction keep -1.
      if (r.tx_index >= 0) r.tx_index += static_cast<int32_t>(front.size());
    }
  }
  // Runs after the merge because state 3 from the table finishes a transaction even if its commit
  // record was not walked.
  for (lfs_transaction& t : a->transactions) t.finished = t.committed || t.forgotten || t.state == 3;
}

}  // namespace

bool lfs_parse_client(const lfs_record_info* rec, lfs_client_record* out) {
  // The fixed part must be complete before any field is read. The redo and undo ranges are not
  // checked here, so their bytes should be fetched through lfs_client_bytes.
  if (rec->type != LFS_RECORD_CLIENT || rec->data_length < LR_LCNS) return false;
  const uint8_t* d = rec->data;
  out->redo_op = lfs_ld16(d + LR_REDO_OP);
  out->undo_op = lfs_ld16(d + LR_UNDO_OP);
  out->redo_ofs = lfs_ld16(d + LR_REDO_OFS);
  out->redo_len = lfs_ld16(d + LR_REDO_LEN);
  out->undo_ofs = lfs_ld16(d + LR_UNDO_OFS);
  out->undo_len = lfs_ld16(d + LR_UNDO_LEN);
  out->target_attr = lfs_ld16(d + LR_TARGET_ATTR);
  out->lcns_declared = lfs_ld16(d + LR_LCN_COUNT);
  out->record_ofs = lfs_ld16(d + LR_RECORD_OFS);
  out->attr_ofs = lfs_ld16(d + LR_ATTR_OFS);
  out->cluster_block_ofs = lfs_ld16(d + LR_CLUSTER_BLOCK_OFS);
  out->target_vcn = lfs_ld64(d + LR_TARGET_VCN);
  // Caps the LCN count at what the record can hold: 56 bytes leave (56 - 32) / 8 = 3, so a
  // declared 5 yields 3. Callers notice the cut by comparing lcn_count with lcns_declared.
  uint32_t room = (rec->data_length - LR_LCNS) / 8;
  out->lcn_count = out->lcns_declared < room ? out->lcns_declared : room;
  // Points into the record's data and is good only as long as that data is.
  out->lcns = d + LR_LCNS;
  return true;
}

// Does no bounds check; `i` must be below lcn_count.
int64_t lfs_client_lcn(const lfs_client_record* c, uint32_t i) {
  return static_cast<int64_t>(lfs_ld64(c->lcns + 8 * static_cast<size_t>(i)));
}

// Writes exactly `len` bytes to `out`, with zeros for what lies past the record. For 56 bytes of
// data, offset 48 and length 16 copy 8 bytes and clear 8. Comparing the remainder, not ofs + len,
// avoids a wrap.
void lfs_client_bytes(const lfs_record_info* rec, uint32_t ofs, uint32_t len, uint8_t* out) {
  uint32_t have = 0;
  if (ofs < rec->data_length) have = rec->data_length - ofs < len ? rec->data_length - ofs : len;
  if (have > 0) std::memcpy(out, rec->data + ofs, have);
  if (have < len) std::memset(out + have, 0, len - have);
}

bool lfs_read_table(lfs_analysis* a, uint64_t lsn, uint16_t op, std::vector<uint8_t>* table) {
  lfs_record_info rec{};
  lfs_client_record c{};
  if (lfs_record(&a->reader, lsn, &rec) != LFS_RECORD_OK || !lfs_parse_client(&rec, &c) || c.redo_op != op)
    return false;
  // An empty dump becomes a single zero byte, so data() is never null. For the tables with a
  // header that is too short and is reported as corrupt.
  table->assign(c.redo_len > 0 ? c.redo_len : 1, 0);
  lfs_client_bytes(&rec, c.redo_ofs, c.redo_len, table->data());
  return true;
}

const lfs_open_attr* lfs_find_open_attr(const lfs_analysis* a, uint32_t target) {
  for (const lfs_open_attr& o : a->open_attrs) {
    if (o.target == target) return &o;
  }
  return nullptr;
}

int lfs_analyse(const lfs_io* io, lfs_analysis* a, char* text, size_t text_size) {
  // The end settings are the caller's input and must survive the reset, which discards the results
  // of any earlier run.
  bool end_set = a->end_set;
  uint64_t end_lsn = a->end_lsn;
  lfs_analysis_free(a);
  *a = lfs_analysis{};
  a->end_set = end_set;
  a->end_lsn = end_lsn;

  int code = lfs_begin(io, &a->reader, text, text_size);
  // In any other state there is nothing to replay; the analysis stays empty and the caller gets
  // the code and text from lfs_begin.
  if (code != LFS_STATE_REPLAY) return code;
  try {
    read_checkpoint(a);
    if (a->have_checkpoint && a->cp_major == 1) read_tables(a);
    choose_redo_start(a);
  } catch (const std::bad_alloc&) {
    fail(a, "out of memory");
  }
  try {
    walk(a);
  } catch (const std::bad_alloc&) {
    // Building the walk's indexes ran out of memory.
    fail(a, "out of memory");
  }
  try {
    merge_transaction_table(a);
  } catch (const std::bad_alloc&) {
    fail(a, "out of memory");
  }
  // The restart area promises records up to current_lsn, so a walk that stops earlier lost part of
  // the log. A caller that set an end asked for a short walk and is exempt.
  if (a->log_end < a->reader.current_lsn && !a->end_set) {
    fail(a, "the log ends at 0x%llx, before the restart area's LSN 0x%llx", ull(a->log_end),
         ull(a->reader.current_lsn));
  }
  // Returned even after a failure; callers must check a->failed before relying on the lists.
  return LFS_STATE_REPLAY;
}

void lfs_analysis_free(lfs_analysis* a) {
  lfs_close(&a->reader);
  // Swapping with an empty temporary releases the memory, whereas clear() would keep the capacity.
  std::vector<lfs_open_attr>().swap(a->open_attrs);
  std::vector<lfs_dirty_page>().swap(a->dirty_pages);
  std::vector<lfs_table_tx>().swap(a->table_transactions);
  std::vector<lfs_walked_record>().swap(a->records);
  std::vector<lfs_transaction>().swap(a->transactions);
}
