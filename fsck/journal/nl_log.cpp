// NTFS log-record layer.  See nl_log.h.

#include "fsck/journal/nl_log.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "fsck/logfile/lfs_format.h"

namespace {

// Operations whose redo or undo part is meaningful even when it carries no
// data; for the others an empty part is flagged in the LFS header.
bool empty_is_meaningful(uint16_t op) {
  // With empty parts, `nl_tx_end` gets only LFS_FLAG_REDO_EMPTY: its redo op ForgetTransaction is
  // not listed here, while its undo op CompensationLogRecord is.
  return op == LOG_CompensationLogRecord || op == LOG_WriteEndOfFileRecordSegment ||
         op == LOG_CreateAttribute || op == LOG_UpdateResidentValue || op == LOG_UpdateNonresidentValue ||
         op == LOG_SetNewAttributeSizes;
}

constexpr uint16_t kTableTarget = 24;  // the first entry of a restart table
// Transaction id under which `nl_checkpoint` logs its table dumps.
constexpr uint32_t kCheckpointTx = 24;

// Encodes into the transaction's buffer, appends, and moves `first_lsn` and `last_lsn` only once
// the append has succeeded, so a failure leaves the chain ending at the last record written.
int append_tx(nl_tx* tx, const nl_record* rec, uint64_t undo_next, uint64_t* lsn) {
  uint16_t flags = 0;
  uint32_t len = nl_encode(rec, tx->buffer, tx->buffer_size, &flags);
  if (len == 0) return LFSW_EINVAL;
  uint64_t out = 0;
  int rc = lfsw_append(tx->writer, LFS_RECORD_CLIENT, tx->id, tx->last_lsn, undo_next, flags, tx->buffer, len, &out);
  if (rc != 0) return rc;
  if (tx->first_lsn == 0) tx->first_lsn = out;
  tx->last_lsn = out;
  if (lsn != nullptr) *lsn = out;
  return 0;
}

// Zeroing first matters: the table LSN and length fields stay 0, meaning no table, unless
// `nl_checkpoint` fills them in afterwards.
void put_checkpoint(uint8_t* cp, uint64_t start, const uint8_t* carried, uint32_t bytes_per_cluster) {
  std::memset(cp, 0, CP_SIZE);
  lfs_st32(cp + CP_MAJOR, 1);
  lfs_st32(cp + CP_MINOR, 0);
  lfs_st64(cp + CP_START_LSN, start);
  if (carried != nullptr) std::memcpy(cp + CP_CARRIED, carried, CP_CARRIED_LEN);
  lfs_st32(cp + CP_BYTES_PER_CLUSTER, bytes_per_cluster);
  lfs_st64(cp + CP_START_LSN2, start);
}

// Rewrites the restart area with the restart and oldest LSNs already held in the writer's restart
// page, so the caller changes only the clean state and supplies no LSNs.
int mark_last(lfsw_state* w, int clean) {
  const uint8_t* cr = w->restart_page + w->restart_area_ofs + w->client_ofs;
  uint64_t restart = lfs_ld64(cr + CR_RESTART_LSN);
  if (restart == 0) return LFSW_EINVAL;
  return lfsw_restart(w, restart, lfs_ld64(cr + CR_OLDEST_LSN), clean);
}

void* heap_alloc(void*, uint64_t size) { return new (std::nothrow) uint8_t[size]; }
void heap_free(void*, void* buf, uint64_t) { delete[] static_cast<uint8_t*>(buf); }

}  // namespace

// Lays out header, LCN array, redo data and undo data, each data part padded to 8 bytes. With no
// LCNs, 40 redo bytes and 10 undo bytes, redo starts at LR_LCNS + 8, undo at LR_LCNS + 48, and the
// total is LR_LCNS + 64. A valid record is never empty, so 0 can stand for failure.
uint32_t nl_encode(const nl_record* rec, uint8_t* out, uint32_t out_size, uint16_t* flags) {
  if (rec->lcn_count > LR_MAX_LCNS) return 0;
  // One LCN slot is kept even when the count is 0; it then stays zero.
  uint64_t redo_ofs = LR_LCNS + 8ull * (rec->lcn_count > 0 ? rec->lcn_count : 1);
  uint64_t undo_ofs = redo_ofs + lfs_align8(rec->redo_len);
  uint64_t total = undo_ofs + lfs_align8(rec->undo_len);
  // Offsets and lengths are 16-bit fields of the record.
  if (rec->redo_len > 0xFFFF || rec->undo_len > 0xFFFF || undo_ofs > 0xFFFF) return 0;
  // Must come before the memset below, which writes `total` bytes to `out`.
  if (rec->redo_len > 0xFFFFFFF0u || rec->undo_len > 0xFFFFFFF0u || total > out_size) return 0;
  if ((rec->redo_len != 0 && rec->redo_data == nullptr) || (rec->undo_len != 0 && rec->undo_data == nullptr))
    return 0;
  // Clears the padding and any unused LCN slot too, so bytes of an earlier record in a reused
  // buffer don't reach the log.
  std::memset(out, 0, total);
  lfs_st16(out + LR_REDO_OP, rec->redo_op);
  lfs_st16(out + LR_UNDO_OP, rec->undo_op);
  lfs_st16(out + LR_REDO_OFS, static_cast<uint16_t>(redo_ofs));
  lfs_st16(out + LR_REDO_LEN, static_cast<uint16_t>(rec->redo_len));
  lfs_st16(out + LR_UNDO_OFS, static_cast<uint16_t>(undo_ofs));
  lfs_st16(out + LR_UNDO_LEN, static_cast<uint16_t>(rec->undo_len));
  lfs_st16(out + LR_TARGET_ATTR, rec->target_attr);
  lfs_st16(out + LR_LCN_COUNT, static_cast<uint16_t>(rec->lcn_count));
  lfs_st16(out + LR_RECORD_OFS, rec->record_ofs);
  lfs_st16(out + LR_ATTR_OFS, rec->attr_ofs);
  lfs_st16(out + LR_CLUSTER_BLOCK_OFS, rec->cluster_block_ofs);
  lfs_st16(out + LR_TARGET_BLOCK_SIZE, rec->target_block_size);
  lfs_st64(out + LR_TARGET_VCN, rec->target_vcn);
  for (uint32_t i = 0; i < rec->lcn_count; i++) lfs_st64(out + LR_LCNS + 8 * i, rec->lcns[i]);
  if (rec->redo_len != 0) std::memcpy(out + redo_ofs, rec->redo_data, rec->redo_len);
  if (rec->undo_len != 0) std::memcpy(out + undo_ofs, rec->undo_data, rec->undo_len);
  uint16_t f = 0;
  if (rec->redo_len == 0 && !empty_is_meaningful(rec->redo_op)) f |= LFS_FLAG_REDO_EMPTY;
  if (rec->undo_len == 0 && !empty_is_meaningful(rec->undo_op)) f |= LFS_FLAG_UNDO_EMPTY;
  if (flags != nullptr) *flags = f;
  return static_cast<uint32_t>(total);
}

// Drops any earlier chain, so the next record starts with a previous LSN of 0. The writer and
// buffer are only borrowed and must outlast the transaction's logging.
void nl_tx_begin(nl_tx* tx, lfsw_state* writer, uint32_t id, uint8_t* buffer, uint32_t buffer_size) {
  *tx = nl_tx{};
  tx->writer = writer;
  tx->id = id;
  tx->buffer = buffer;
  tx->buffer_size = buffer_size;
}

// The previous record serves as both the previous and the undo-next LSN, so undo walks back
// through the records one by one.
int nl_tx_log(nl_tx* tx, const nl_record* rec, uint64_t* lsn) { return append_tx(tx, rec, tx->last_lsn, lsn); }

int nl_tx_open_attr(nl_tx* tx, uint16_t target_attr, uint64_t file_reference, uint32_t attr_type,
                    const void* name, uint32_t name_bytes, uint32_t index_buffer_size, uint64_t* lsn) {
  uint8_t entry[OAT_ENTRY_SIZE] = {};
  lfs_st32(entry + 0, RT_IN_USE);
  lfs_st32(entry + 4, index_buffer_size);
  lfs_st32(entry + 8, attr_type);
  entry[12] = 1;  // dirty pages seen
  lfs_st64(entry + 16, file_reference);
  // Holds only while nothing else is appended to the writer between this call and the append at
  // the end of the function.
  lfs_st64(entry + 24, lfsw_next_lsn(tx->writer));  // the LSN this very record receives
  nl_record rec{};
  rec.redo_op = LOG_OpenNonresidentAttribute;
  rec.undo_op = LOG_Noop;
  rec.target_attr = target_attr;
  rec.redo_data = entry;
  rec.redo_len = sizeof entry;
  rec.undo_data = name;
  rec.undo_len = name_bytes;
  return append_tx(tx, &rec, tx->last_lsn, lsn);
}

int nl_tx_end(nl_tx* tx, uint64_t* lsn) {
  nl_record rec{};
  rec.redo_op = LOG_ForgetTransaction;
  rec.undo_op = LOG_CompensationLogRecord;
  rec.target_attr = kTableTarget;
  // Undo-next is 0, though the previous LSN still links to the last record. The nl_tx itself is
  // not reset; call `nl_tx_begin` before using it for another transaction.
  return append_tx(tx, &rec, 0, lsn);
}

int nl_clean_checkpoint(lfsw_state* w, const uint8_t* carried, uint32_t bytes_per_cluster, uint64_t* lsn) {
  // A Noop record naming the oldest and the last LSN, then the checkpoint.
  uint8_t noop[56] = {};
  uint64_t next = lfsw_next_lsn(w);
  // Where the writer has no oldest or last LSN yet, the Noop names itself through `next`, which
  // therefore has to be read before the append.
  lfs_st64(noop + 40, w->oldest_lsn != 0 ? w->oldest_lsn : next);
  lfs_st64(noop + 48, w->last_lsn != 0 ? w->last_lsn : next);
  uint64_t l = 0;
  if (int rc = lfsw_append(w, LFS_RECORD_CLIENT, 0, 0, 0, 0, noop, sizeof noop, &l)) return rc;
  uint8_t cp[CP_SIZE];
  put_checkpoint(cp, l, carried, bytes_per_cluster);
  uint64_t cp_lsn = 0;
  if (int rc = lfsw_append(w, LFS_RECORD_RESTART, 0, 0, 0, 0, cp, sizeof cp, &cp_lsn)) return rc;
  // The Noop's LSN is both the checkpoint's start and the oldest LSN, so nothing before it is
  // needed. The restart area is written last because it names the record just appended; an earlier
  // failure returns without touching it.
  if (int rc = lfsw_restart(w, cp_lsn, l, 1)) return rc;
  if (lsn != nullptr) *lsn = cp_lsn;
  return 0;
}

int nl_checkpoint(lfsw_state* w, const uint8_t* carried, uint32_t bytes_per_cluster, const nl_tables* tables,
                  uint64_t oldest_lsn, uint8_t* work, uint32_t work_size, uint64_t* lsn) {
  // `lsn_at` and `len_at` are byte offsets in the checkpoint record where this table's dump LSN
  // and length go.
  struct Dump {
    uint16_t op;
    const void* data;
    uint32_t len;
    uint32_t lsn_at, len_at;
  } dumps[3] = {
      {LOG_OpenAttributeTableDump, tables ? tables->open_attrs : nullptr, tables ? tables->open_attrs_len : 0,
       CP_OAT_LSN, CP_OAT_LEN},
      {LOG_AttributeNamesDump, tables ? tables->attr_names : nullptr, tables ? tables->attr_names_len : 0,
       CP_NAMES_LSN, CP_NAMES_LEN},
      {LOG_DirtyPageTableDump, tables ? tables->dirty_pages : nullptr, tables ? tables->dirty_pages_len : 0,
       CP_DPT_LSN, CP_DPT_LEN},
  };
  // Checked for all tables before the first append, so an oversized one is refused with nothing
  // logged.
  for (const Dump& d : dumps) {
    if (d.data != nullptr && d.len >= 65536) return LFSW_EINVAL;
  }
  if (w->last_lsn == 0) return LFSW_EINVAL;
  // Taken before the dumps are appended, so the checkpoint starts at the last record preceding its
  // own.
  uint64_t start = w->last_lsn;
  uint8_t cp[CP_SIZE];
  put_checkpoint(cp, start, carried, bytes_per_cluster);
  uint64_t previous = 0;
  for (const Dump& d : dumps) {
    if (d.data == nullptr || d.len == 0) continue;
    nl_record rec{};
    rec.redo_op = d.op;
    rec.undo_op = LOG_Noop;
    rec.target_attr = kTableTarget;
    rec.redo_data = d.data;
    rec.redo_len = d.len;
    uint16_t flags = 0;
    uint32_t n = nl_encode(&rec, work, work_size, &flags);
    if (n == 0) return LFSW_EINVAL;
    uint64_t at = 0;
    // Dumps are chained to each other, skipping absent tables: with no attribute names, the dirty
    // page dump links straight to the open attribute dump.
    if (int rc = lfsw_append(w, LFS_RECORD_CLIENT, kCheckpointTx, previous, previous, flags, work, n, &at))
      return rc;
    lfs_st64(cp + d.lsn_at, at);
    lfs_st32(cp + d.len_at, d.len);
    previous = at;
  }
  uint64_t cp_lsn = 0;
  if (int rc = lfsw_append(w, LFS_RECORD_RESTART, 0, 0, 0, 0, cp, sizeof cp, &cp_lsn)) return rc;
  // Picks the lower LSN, with 0 meaning none given: for a start of 5000, 4200 gives 4200, while 0
  // or 6000 gives 5000.
  uint64_t oldest = oldest_lsn != 0 && oldest_lsn < start ? oldest_lsn : start;
  if (int rc = lfsw_restart(w, cp_lsn, oldest, 0)) return rc;
  if (lsn != nullptr) *lsn = cp_lsn;
  return 0;
}

// Appends no record; only the restart area is rewritten, with the caller's LSNs.
int nl_mark_in_use(lfsw_state* w, uint64_t restart_lsn, uint64_t oldest_lsn) {
  return lfsw_restart(w, restart_lsn, oldest_lsn, 0);
}

int nl_mark_clean_last(lfsw_state* w) { return mark_last(w, 1); }
int nl_mark_in_use_last(lfsw_state* w) { return mark_last(w, 0); }

int nl_vol_open(nl_vol* v, const lfsw_io* io, uint64_t log_size, uint32_t bytes_per_cluster) {
  std::memset(v, 0, sizeof(*v));
  v->bytes_per_cluster = bytes_per_cluster;
  int rc = lfsw_open(&v->writer, io, log_size & ~static_cast<uint64_t>(LFS_PAGE_SIZE - 1), v->checkpoint,
                     sizeof v->checkpoint);
  if (rc != 0) {
    // Releases what the failed open may have allocated. `open` stays 0, so a later `nl_vol_close`
    // returns at once and does not close the writer twice.
    lfsw_close(&v->writer);
    return rc;
  }
  v->open = 1;
  return 0;
}

int nl_vol_close(nl_vol* v, int clean) {
  if (!v->open) return 0;
  int rc = 0;
  // Nothing written since an open that found the log as a clean close leaves
  // it: a new checkpoint would only say the same again.
  const bool untouched = v->writer.settled && v->writer.writes == 0 && v->writer.last_lsn == v->writer.flushed_lsn;
  if (clean && !untouched) {
    rc = nl_clean_checkpoint(&v->writer, v->checkpoint + CP_CARRIED, v->bytes_per_cluster, nullptr);
  }
  // Runs even when the checkpoint failed, so the buffers are freed and `rc` still reports the
  // error.
  lfsw_close(&v->writer);
  v->open = 0;
  return rc;
}

int logfile_format_io(const lfsw_io* io, uint64_t size, uint32_t bytes_per_cluster, uint64_t highest_lsn,
                      int version, uint64_t* lsn, void (*message)(void* ctx, const char* line),
                      void* message_ctx) {
  lfsw_io own = *io;
  // Both callbacks are replaced together, since memory must be freed by the counterpart of what
  // allocated it. The caller's `io` is left unchanged.
  if (own.alloc == nullptr || own.free == nullptr) {
    own.alloc = heap_alloc;
    own.free = heap_free;
  }
  lfsw_state w;
  int rc;
  if (version == 1) rc = lfsw_format(&w, &own, size & ~static_cast<uint64_t>(LFS_PAGE_SIZE - 1), 1, 1, highest_lsn);
  else if (version == 2) rc = lfsw_format(&w, &own, size & ~static_cast<uint64_t>(LFS_PAGE_SIZE - 1), 2, 0, highest_lsn);
  else {
    // No format ran to set up `w`, yet the shared `lfsw_close` below still reads it.
    std::memset(&w, 0, sizeof w);
    rc = LFSW_EINVAL;
  }
  if (rc == 0) rc = nl_clean_checkpoint(&w, nullptr, bytes_per_cluster, lsn);
  lfsw_close(&w);
  if (rc == 0) return 0;
  // Room enough for the longest int: the text with an 11-character number takes 54 bytes including
  // the terminator.
  char line[64];
  std::snprintf(line, sizeof line, "fsck_quillmere: cannot format $LogFile (%d)\n", rc);
  if (message != nullptr) message(message_ctx, line);
  else std::fputs(line, stderr);
  return -1;
}
