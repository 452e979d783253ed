// $LogFile reader and state.
//
// Classifies the log (empty, clean, in use, unreadable), reads LFS records by
// LSN across pages, wrap-around and tail copies, and makes the small in-place
// changes the checker's modes need (mark clean, empty, version, half-emptied
// log, torn restart page).
//
// The log is reached by byte offset through an `lfs_io`: the checker builds
// one over the $LogFile runlist of its volume (MFT record 2, first unnamed
// non-resident $DATA, size = data size cut to the bytes the runlist covers).
// Passing no io (nullptr, or one without a read callback) means the log could
// not be located: the state is then "unreadable".
//
// Single-threaded; every call frees what it allocated before it returns
// except `lfs_begin`, whose reader must be released with `lfs_close`.

#ifndef QM_FSCK_LOGFILE_LFS_READER_H_
#define QM_FSCK_LOGFILE_LFS_READER_H_

#include <cstddef>
#include <cstdint>

#include "fsck/logfile/lfs_format.h"

// Byte access to the located $LogFile.  Callbacks answer 0 on success.
// `write` and `flush` may be null for a read-only log; the calls that change
// the log then fail.
struct lfs_io {
  void* ctx;
  int (*read)(void* ctx, uint64_t offset, void* buf, uint32_t len);
  int (*write)(void* ctx, uint64_t offset, const void* buf, uint32_t len);
  int (*flush)(void* ctx);
  uint64_t size;  // bytes of the log
};

// State codes of `lfs_begin` and `logfile_state`.
enum : int {
  LFS_STATE_NOTHING = 0,  // empty, clean, checked by chkdsk
  LFS_STATE_IDLE = 1,     // in use but nothing to replay
  LFS_STATE_REPLAY = 2,   // records to replay (lfs_begin: every log in use)
  LFS_STATE_UNUSABLE = 3, // unreadable or not usable
};

// One opened log.  Zero-initialise, then `lfs_begin`; release with `lfs_close`.
struct lfs_reader {
  lfs_io io;
  uint64_t size;
  uint32_t page_size;   // 4096
  uint32_t seqbits;
  uint32_t data_ofs;    // log page data offset (64)
  int major;
  uint32_t first_page;  // 4 (1.x) or 34 (2.0)
  uint8_t* page;        // page_size bytes: the page image last fetched
  uint64_t page_index;  // which page `page` holds (UINT64_MAX: none)
  int page_from_tail;   // that image came from a tail copy
  uint32_t tail_count;
  uint8_t* tail[LFS_MAX_TAIL];      // fixed-up tail-copy images
  uint64_t tail_home[LFS_MAX_TAIL]; // the record page each stands for
  uint64_t current_lsn;
  uint64_t restart_lsn;  // client restart LSN (last checkpoint)
  uint64_t oldest_lsn;
  int torn;              // one restart page damaged, the other used
  uint8_t* record;
  uint32_t record_size;
};

// One record as read.
struct lfs_record_info {
  uint64_t lsn;
  uint64_t previous_lsn;
  uint64_t undo_next_lsn;
  uint32_t data_length;    // 8-aligned, from the header
  uint32_t client_id;      // client sequence number | client index << 16
  uint32_t type;
  uint32_t transaction_id;
  uint16_t flags;
  const uint8_t* data;     // client data inside the reader; valid until the next read
  uint64_t next_lsn;       // where the next record would start
};

// Opens the log: 0 (nothing to do), 2 (in use) or 3 (unusable), with a short
// text ("empty", "clean", "in use", ...) cut to `text_size`.  On 2 the reader
// is ready for `lfs_record`.  Always call `lfs_close` afterwards.
int lfs_begin(const lfs_io* io, lfs_reader* r, char* text, size_t text_size);

// Results of `lfs_record` (private to the log code; never an errno).
enum : int {
  LFS_RECORD_OK = 0,
  LFS_RECORD_MISSING = -1,   // no valid record carries that LSN
  LFS_RECORD_TOO_LONG = -2,  // its data length exceeds the log size, or memory ran out
};

// Reads the record at `lsn`: LFS_RECORD_OK, LFS_RECORD_MISSING or
// LFS_RECORD_TOO_LONG.
int lfs_record(lfs_reader* r, uint64_t lsn, lfs_record_info* out);

// Frees the reader's buffers; safe on a zeroed or already closed reader.
void lfs_close(lfs_reader* r);

// The log's state 0..3 with its text (the exact texts are listed in
// lfs_reader.cpp); refines `lfs_begin`'s 2 into 1, 2 or 3.
int logfile_state(const lfs_io* io, char* text, size_t text_size);

// Sets the clean flag in every valid "RSTR" restart page, in place: 0 when at
// least one page was marked, else -1 (also -1 on a write failure).
int logfile_mark_clean(const lfs_io* io);

// Highest major version of the structurally valid restart pages, 0 when none.
int logfile_version(const lfs_io* io);

// Writes 0xFF over the record and tail pages, flushes, then over both restart
// pages: 0 or -1.
int logfile_empty(const lfs_io* io);

// 1 when exactly one restart page is entirely 0xFF, else 0.
int logfile_emptying(const lfs_io* io);

// 1 when exactly one restart page is a valid "RSTR" page and the other is
// damaged (unreadable, or not all 0xFF), else 0.
int logfile_one_restart(const lfs_io* io);

#endif  // QM_FSCK_LOGFILE_LFS_READER_H_
