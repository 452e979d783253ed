// Test support: writes $LogFile contents with our own writer and log-record
// layer, as the driver's journal would leave them after a crash: client
// records of chosen operations, checkpoints with or without tables (the
// transaction table included, which the record layer never writes), and the
// restart area marked in use.  Header-only; tests only.

#ifndef QM_FSCK_JOURNAL_NL_TEST_LOG_H_
#define QM_FSCK_JOURNAL_NL_TEST_LOG_H_

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <vector>

#include "fsck/journal/lfsw.h"
#include "fsck/journal/nl_log.h"
#include "fsck/logfile/lfs_format.h"

namespace nl_test {

inline void Check(int rc, const char* what) {
  if (rc != 0) throw std::runtime_error(std::string(what) + " failed: " + std::to_string(rc));
}

// A restart table (open attributes, dirty pages, transactions) under
// construction: a 24-byte header and fixed-size entries.
struct Table {
  uint16_t entry_size;
  std::vector<uint8_t> bytes;
  explicit Table(uint16_t es) : entry_size(es), bytes(RT_HEADER, 0) {
    lfs_st16(bytes.data() + RT_ENTRY_SIZE, es);
  }
  // Appends an entry (in use unless `free_entry`) and answers its offset.
  uint32_t Add(bool free_entry = false) {
    uint32_t at = static_cast<uint32_t>(bytes.size());
    bytes.resize(bytes.size() + entry_size, 0);
    lfs_st32(bytes.data() + at, free_entry ? 0 : RT_IN_USE);
    lfs_st16(bytes.data() + RT_ENTRY_COUNT, static_cast<uint16_t>((bytes.size() - RT_HEADER) / entry_size));
    return at;
  }
  uint8_t* At(uint32_t ofs) { return bytes.data() + ofs; }
};

inline uint32_t AddOpenAttr(Table* t, uint32_t type, uint64_t file_ref, uint32_t index_buffer = 0) {
  uint32_t at = t->Add();
  lfs_st32(t->At(at) + 4, index_buffer);
  lfs_st32(t->At(at) + 8, type);
  t->At(at)[12] = 1;
  lfs_st64(t->At(at) + 16, file_ref);
  return at;
}

inline uint32_t AddDirtyPage(Table* t, uint32_t target, uint64_t vcn, uint64_t oldest,
                             std::initializer_list<int64_t> lcns) {
  uint32_t at = t->Add();
  uint8_t* e = t->At(at);
  lfs_st32(e + 4, target);
  lfs_st32(e + 8, 4096);
  lfs_st32(e + 12, static_cast<uint32_t>(lcns.size()));
  lfs_st64(e + 16, vcn);
  lfs_st64(e + 24, oldest);
  uint32_t k = 0;
  for (int64_t l : lcns) lfs_st64(e + 32 + 8 * k++, static_cast<uint64_t>(l));
  return at;
}

inline uint32_t AddTransaction(Table* t, uint8_t state, uint64_t first, uint64_t previous, uint64_t undo_next) {
  uint32_t at = t->Add();
  uint8_t* e = t->At(at);
  e[4] = state;
  lfs_st64(e + 8, first);
  lfs_st64(e + 16, previous);
  lfs_st64(e + 24, undo_next);
  return at;
}

// Attribute names dump: {u16 target, u16 bytes, UTF-16 name, u16 0} entries
// and the closing {0, 0}.
inline std::vector<uint8_t> NamesDump(std::initializer_list<std::pair<uint16_t, std::u16string>> names) {
  std::vector<uint8_t> out;
  for (const auto& [target, name] : names) {
    size_t at = out.size();
    out.resize(at + 4 + 2 * name.size() + 2, 0);
    lfs_st16(out.data() + at, target);
    lfs_st16(out.data() + at + 2, static_cast<uint16_t>(2 * name.size()));
    for (size_t k = 0; k < name.size(); k++) lfs_st16(out.data() + at + 4 + 2 * k, name[k]);
  }
  out.resize(out.size() + 4, 0);
  return out;
}

// A client record description with its data kept alive.
struct Op {
  uint16_t redo_op = 0, undo_op = 0;
  uint16_t target_attr = 0;
  uint16_t record_ofs = 0, attr_ofs = 0, cluster_block_ofs = 0;
  uint64_t target_vcn = 0;
  std::vector<int64_t> lcns;
  std::vector<uint8_t> redo, undo;

  nl_record Record() const {
    nl_record r{};
    r.redo_op = redo_op;
    r.undo_op = undo_op;
    r.target_attr = target_attr;
    r.record_ofs = record_ofs;
    r.attr_ofs = attr_ofs;
    r.cluster_block_ofs = cluster_block_ofs;
    r.target_vcn = target_vcn;
    r.lcn_count = static_cast<uint32_t>(lcns.size());
    for (size_t i = 0; i < lcns.size() && i < 16; i++) r.lcns[i] = static_cast<uint64_t>(lcns[i]);
    r.redo_data = redo.data();
    r.redo_len = static_cast<uint32_t>(redo.size());
    r.undo_data = undo.data();
    r.undo_len = static_cast<uint32_t>(undo.size());
    return r;
  }
};

// OpenNonresidentAttribute of an attribute at a table offset: the 40-byte
// open attribute entry as redo data, the UTF-16 name as undo data.
inline Op OpenAttrOp(uint16_t target, uint64_t file_ref, uint32_t type, uint32_t index_buffer = 0,
                     const std::u16string& name = u"") {
  Op op;
  op.redo_op = LOG_OpenNonresidentAttribute;
  op.target_attr = target;
  op.redo.assign(OAT_ENTRY_SIZE, 0);
  lfs_st32(op.redo.data(), RT_IN_USE);
  lfs_st32(op.redo.data() + 4, index_buffer);
  lfs_st32(op.redo.data() + 8, type);
  op.redo[12] = 1;
  lfs_st64(op.redo.data() + 16, file_ref);
  for (char16_t c : name) {
    op.undo.push_back(static_cast<uint8_t>(c));
    op.undo.push_back(static_cast<uint8_t>(c >> 8));
  }
  return op;
}

// Our writer over caller callbacks, formatted fresh.  Append records, then
// Checkpoint and MarkInUse to leave a log that needs a replay.
class Writer {
 public:
  Writer(const lfsw_io& io, uint64_t size, int major = 1, uint64_t highest_lsn = 0) {
    Check(lfsw_format(&s_, &io, size, major, major == 1 ? 1 : 0, highest_lsn), "lfsw_format");
  }
  ~Writer() { lfsw_close(&s_); }
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  lfsw_state* state() { return &s_; }

  uint64_t CleanCheckpoint(uint32_t bytes_per_cluster = 4096) {
    uint64_t lsn = 0;
    Check(nl_clean_checkpoint(&s_, nullptr, bytes_per_cluster, &lsn), "nl_clean_checkpoint");
    return lsn;
  }

  // Appends one client record of transaction `tx` chained after `prev`.
  uint64_t Log(const Op& op, uint32_t tx, uint64_t prev, uint64_t undo_next) {
    nl_record r = op.Record();
    uint16_t flags = 0;
    uint32_t len = nl_encode(&r, buf_, sizeof buf_, &flags);
    if (len == 0) throw std::runtime_error("nl_encode failed");
    uint64_t lsn = 0;
    Check(lfsw_append(&s_, LFS_RECORD_CLIENT, tx, prev, undo_next, flags, buf_, len, &lsn), "lfsw_append");
    return lsn;
  }

  // A table dump record (op 29..32) and its LSN.
  uint64_t Dump(uint16_t op, const std::vector<uint8_t>& table) {
    Op d;
    d.redo_op = op;
    d.target_attr = 24;
    d.redo = table;
    return Log(d, 24, 0, 0);
  }

  // A checkpoint record naming the given table dumps (LSN 0: absent).
  uint64_t Checkpoint(uint64_t start, const uint64_t table_lsn[4], const uint32_t table_len[4],
                      uint32_t major = 1, uint32_t minor = 0) {
    uint8_t cp[CP_SIZE] = {};
    lfs_st32(cp + CP_MAJOR, major);
    lfs_st32(cp + CP_MINOR, minor);
    lfs_st64(cp + CP_START_LSN, start);
    const uint32_t lsn_at[4] = {CP_OAT_LSN, CP_NAMES_LSN, CP_DPT_LSN, CP_TT_LSN};
    const uint32_t len_at[4] = {CP_OAT_LEN, CP_NAMES_LEN, CP_DPT_LEN, CP_TT_LEN};
    for (int i = 0; i < 4; i++) {
      lfs_st64(cp + lsn_at[i], table_lsn[i]);
      lfs_st32(cp + len_at[i], table_len[i]);
    }
    lfs_st32(cp + CP_BYTES_PER_CLUSTER, 4096);
    lfs_st64(cp + CP_START_LSN2, start);
    uint64_t lsn = 0;
    Check(lfsw_append(&s_, LFS_RECORD_RESTART, 0, 0, 0, 0, cp, sizeof cp, &lsn), "checkpoint");
    return lsn;
  }

  // Flushes and writes the restart area in use, naming the checkpoint.
  void MarkInUse(uint64_t restart_lsn, uint64_t oldest_lsn) {
    Check(nl_mark_in_use(&s_, restart_lsn, oldest_lsn), "nl_mark_in_use");
  }

  void Flush() { Check(lfsw_flush(&s_, 0), "lfsw_flush"); }

 private:
  lfsw_state s_{};
  uint8_t buf_[65536 + 4096];
};

}  // namespace nl_test

#endif  // QM_FSCK_JOURNAL_NL_TEST_LOG_H_
