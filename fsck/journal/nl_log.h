// NTFS log-record layer: turns NTFS operations into LFS client records for
// the log-file writer (lfsw.h).  It encodes `ntfs_log_record` data, chains the
// records of one transaction, logs the opening of attributes, writes
// checkpoints (table dumps, a checkpoint record, the restart area) and marks
// the log clean or in use.
//
// Results are those of the writer (0, or LFSW_E*); an encode that does not
// fit, a table of 65536 bytes or more, a checkpoint before any record and a
// mark from a client record without a restart LSN give LFSW_EINVAL.

#ifndef QM_FSCK_JOURNAL_NL_LOG_H_
#define QM_FSCK_JOURNAL_NL_LOG_H_

#include <cstdint>

#include "fsck/journal/lfsw.h"

// The caller's description of one record.
struct nl_record {
  uint16_t redo_op, undo_op;
  uint16_t target_attr;        // byte offset of the open attribute entry
  uint16_t record_ofs, attr_ofs, cluster_block_ofs;
  uint16_t target_block_size;  // target page size in 512-byte units
  uint64_t target_vcn;
  uint32_t lcn_count;          // at most 16
  uint64_t lcns[16];
  const void* redo_data;
  uint32_t redo_len;
  const void* undo_data;
  uint32_t undo_len;
};

// One transaction being logged; owned by the caller.
struct nl_tx {
  lfsw_state* writer;
  uint32_t id;
  uint64_t last_lsn;   // the transaction's last record (0 before the first)
  uint64_t first_lsn;
  uint8_t* buffer;     // encode buffer for the client data
  uint32_t buffer_size;
};

// A volume's open log.
struct nl_vol {
  lfsw_state writer;
  uint8_t checkpoint[112];  // copy of the last checkpoint record, taken at open
  uint32_t bytes_per_cluster;
  uint32_t open;
};

// Checkpoint tables: pointer and length of each (null or 0: absent).
struct nl_tables {
  const void* open_attrs;
  uint32_t open_attrs_len;
  const void* attr_names;
  uint32_t attr_names_len;
  const void* dirty_pages;
  uint32_t dirty_pages_len;
};

// Encodes `rec` into `out`: the encoded length, 0 when it does not fit or is
// malformed.  *flags receives the LFS header flags (redo/undo empty).
uint32_t nl_encode(const nl_record* rec, uint8_t* out, uint32_t out_size, uint16_t* flags);

void nl_tx_begin(nl_tx* tx, lfsw_state* writer, uint32_t id, uint8_t* buffer, uint32_t buffer_size);
int nl_tx_log(nl_tx* tx, const nl_record* rec, uint64_t* lsn);
// Logs OpenNonresidentAttribute for an attribute: the 40-byte open attribute
// entry as redo data, its UTF-16 name as undo data.
int nl_tx_open_attr(nl_tx* tx, uint16_t target_attr, uint64_t file_reference, uint32_t attr_type,
                    const void* name, uint32_t name_bytes, uint32_t index_buffer_size, uint64_t* lsn);
// ForgetTransaction: the transaction has nothing left to undo.
int nl_tx_end(nl_tx* tx, uint64_t* lsn);

// A Noop record and a checkpoint record with no tables, then a clean restart
// area.  `carried` is 40 bytes copied into the checkpoint at 64, or null.
int nl_clean_checkpoint(lfsw_state* w, const uint8_t* carried, uint32_t bytes_per_cluster, uint64_t* lsn);
// A fuzzy checkpoint: the table dumps, the checkpoint record, and an in-use
// restart area.  `work` is the encode buffer for the dumps.
int nl_checkpoint(lfsw_state* w, const uint8_t* carried, uint32_t bytes_per_cluster, const nl_tables* tables,
                  uint64_t oldest_lsn, uint8_t* work, uint32_t work_size, uint64_t* lsn);

int nl_mark_in_use(lfsw_state* w, uint64_t restart_lsn, uint64_t oldest_lsn);
int nl_mark_clean_last(lfsw_state* w);
int nl_mark_in_use_last(lfsw_state* w);

// Opens the clean log of a volume at its end (size rounded down to 4096).
int nl_vol_open(nl_vol* v, const lfsw_io* io, uint64_t log_size, uint32_t bytes_per_cluster);
// With `clean`, writes a clean checkpoint carrying the last one's bytes, unless
// the log is as the open found it and that was already a clean close's (the
// writer's `settled`, no write since): then it writes and flushes nothing.
// Always frees the writer's buffers.  0 when the log was not open.
int nl_vol_close(nl_vol* v, int clean);

// Re-creates a log in place: a fresh log of `size` (rounded down to 4096)
// bytes, version 1 (1.1) or 2 (2.0), whose LSNs start above `highest_lsn`,
// holding one clean checkpoint.  On failure prints "fsck_quillmere: cannot
// format $LogFile (%d)" through `message` (null: standard error) and
// returns -1.  *lsn receives the checkpoint's LSN.
int logfile_format_io(const lfsw_io* io, uint64_t size, uint32_t bytes_per_cluster, uint64_t highest_lsn,
                      int version, uint64_t* lsn, void (*message)(void* ctx, const char* line),
                      void* message_ctx);

#endif  // QM_FSCK_JOURNAL_NL_LOG_H_
