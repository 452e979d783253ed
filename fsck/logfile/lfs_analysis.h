// $LogFile analysis: the first pass of a log replay.
//
// Reads the last checkpoint record and its tables (open attributes, attribute
// names, dirty pages, transactions), chooses where redo must begin, walks the
// log record by record to its end, learns the attributes opened and the pages
// dirtied since the checkpoint, and reconstructs the transactions with their
// state.  It only reads.  The result feeds the redo and undo pass and the log
// dump of the checker; an analysis that met an error is marked incomplete
// (`failed`, with the first error kept in `error`) and is never replayed, but
// its tables and walk still finish so that the dump can show them.
//
// Every number taken from the log (LSNs, lengths, offsets, counts) is
// hostile: tables are bounds-checked against their own size, the walk holds
// at most LFS_WALK_LIMIT records and stops where the LSNs stop increasing.
//
// Single-threaded; the caller owns the analysis and releases it with
// `lfs_analysis_free`.

#ifndef QM_FSCK_LOGFILE_LFS_ANALYSIS_H_
#define QM_FSCK_LOGFILE_LFS_ANALYSIS_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include "fsck/logfile/lfs_reader.h"

inline constexpr uint32_t LFS_WALK_LIMIT = 2000000;
inline constexpr uint16_t LFS_NO_OP = 0xFFFF;  // a record that is not a parsed client record

// The fixed part of an NTFS client record (`ntfs_log_record`), parsed from a
// type-1 record of at least 32 data bytes.
struct lfs_client_record {
  uint16_t redo_op, undo_op;
  uint16_t redo_ofs, redo_len;
  uint16_t undo_ofs, undo_len;
  uint16_t target_attr;
  uint16_t lcns_declared;     // "LCNs to follow"
  uint16_t record_ofs, attr_ofs, cluster_block_ofs;
  uint64_t target_vcn;
  uint32_t lcn_count;         // LCNs actually present: min(declared, (length - 32) / 8)
  const uint8_t* lcns;        // lcn_count little-endian u64 values
};

// False when the record is not a type-1 record with at least 32 data bytes.
bool lfs_parse_client(const lfs_record_info* rec, lfs_client_record* out);
// The i-th LCN of a parsed record (i < lcn_count).
int64_t lfs_client_lcn(const lfs_client_record* c, uint32_t i);
// Copies `len` bytes of the record's client data at `ofs` into `out`,
// zero-filling what lies past the data.
void lfs_client_bytes(const lfs_record_info* rec, uint32_t ofs, uint32_t len, uint8_t* out);

struct lfs_open_attr {
  uint32_t target;            // byte offset of its entry in the open attribute table
  int32_t index;              // entry index in the checkpoint table; -1 when learnt from the walk
  uint32_t type;              // attribute type code
  uint64_t file_ref;          // MFT record number in the low 48 bits
  uint32_t index_buffer_size; // bytes per index buffer
  std::vector<uint16_t> name; // UTF-16 units; empty when unnamed
  bool named;                 // a name was given (table or walk)
};

struct lfs_dirty_page {
  uint32_t target;
  uint32_t transfer_len;
  uint32_t lcn_count;
  uint64_t vcn;
  uint64_t oldest_lsn;        // first LSN that dirtied the page
  std::vector<int64_t> lcns;
  bool dropped;               // by a DeleteDirtyClusters record
};

struct lfs_table_tx {
  uint32_t id;                // byte offset of the entry in the table
  uint8_t state;              // 2 prepared, 3 committed
  uint64_t first_lsn, previous_lsn, undo_next_lsn;
  uint32_t undo_records, undo_bytes;
};

struct lfs_walked_record {
  uint64_t lsn;
  uint32_t transaction_id;
  uint32_t type;
  uint16_t redo_op, undo_op;  // LFS_NO_OP when not a parsed client record
  uint16_t target_attr;
  int32_t tx_index;           // into `transactions`, -1 for none
};

struct lfs_transaction {
  uint32_t id;
  uint32_t records;
  uint32_t records_with_undo;
  uint64_t first_lsn, last_lsn;
  bool committed, forgotten, prepared;
  int32_t state;              // from the transaction table; -1 unknown
  bool finished;
};

struct lfs_analysis {
  lfs_reader reader{};
  bool failed = false;
  char error[128] = {};

  // Test hook (set by the caller before lfs_analyse): the last LSN the walk
  // may read; end_set says the hook is in force (a value of 0: no limit).
  bool end_set = false;
  uint64_t end_lsn = 0;

  bool have_checkpoint = false;
  uint32_t cp_major = 0, cp_minor = 0;
  uint64_t cp_start_lsn = 0;
  uint64_t cp_table_lsn[4] = {};  // open attributes, names, dirty pages, transactions
  uint32_t cp_table_len[4] = {};

  std::vector<lfs_open_attr> open_attrs;
  uint32_t open_attr_entries = 0, name_entries = 0;
  std::vector<lfs_dirty_page> dirty_pages;
  uint32_t table_dirty_pages = 0;
  std::vector<lfs_table_tx> table_transactions;

  uint64_t redo_start = 0;
  uint64_t log_end = 0;       // LSN of the last record read
  uint64_t walk_next = 0;     // LSN at which the walk stopped
  char walk_text[96] = {};
  std::vector<lfs_walked_record> records;
  uint32_t op_counts[LOG_MAX_OP + 2] = {};  // per redo op 0..37, then codes above 37
  std::vector<lfs_transaction> transactions;
};

// Checkpoint table slots of cp_table_lsn / cp_table_len.
enum : int { LFS_TABLE_OPEN_ATTRS = 0, LFS_TABLE_NAMES = 1, LFS_TABLE_DIRTY_PAGES = 2, LFS_TABLE_TRANSACTIONS = 3 };

// Resets the analysis (keeping end_set and end_lsn) and analyses the log:
// the code of `lfs_begin` (0 or 3, with its text) when the log is not in use,
// else 2 after the walk, complete or not.  `text` takes at most text_size
// bytes (96 are enough).
int lfs_analyse(const lfs_io* io, lfs_analysis* a, char* text, size_t text_size);

// Frees every list and closes the reader; the analysis can be reused.
void lfs_analysis_free(lfs_analysis* a);

// A zero-filled copy of the checkpoint table at `lsn` (the redo data of a
// type-1 record whose redo op is `op`), at least one byte long; false when
// the record does not hold one.
bool lfs_read_table(lfs_analysis* a, uint64_t lsn, uint16_t op, std::vector<uint8_t>* table);

// The open attribute whose table offset is `target`, or nullptr.
const lfs_open_attr* lfs_find_open_attr(const lfs_analysis* a, uint32_t target);

#endif  // QM_FSCK_LOGFILE_LFS_ANALYSIS_H_
