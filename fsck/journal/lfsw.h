// Log-file writer: appends LFS records to a $LogFile, keeps the working
// record page and the restart area, and decides the order in which pages
// reach the disk.  It knows nothing of NTFS operations (see nl_log.h).
//
// It reaches the log only through the caller's callbacks, so one writer
// serves the checker's re-formatting, the driver's journal and the volume
// formatter.  A full page is written once, at its home position; a flush
// writes the partial working page to a tail copy (pages 2/3 in a 1.x log,
// 2/18 in a 2.0 log), never home, so that a torn flush cannot damage records
// already on disk.  With `hold_first` set (the journal), the first page a
// batch completes is held back and written last, after a barrier, so a batch
// becomes visible only when all its pages are down.
//
// Calling order: lfsw_format or lfsw_open; any number of lfsw_append with
// lfsw_flush and lfsw_restart between them; lfsw_close (also after a failed
// open or format).  One state is used by one thread at a time; the writer
// takes no locks and allocates nothing after format or open.

#ifndef QM_FSCK_JOURNAL_LFSW_H_
#define QM_FSCK_JOURNAL_LFSW_H_

#include <cstdint>

// Results: 0 or one of these.  They are the writer's own codes, kept as
// they are in its counters and messages ("cannot format $LogFile (-6)"); their
// numbers overlap kernel-internal errno values (-1 and -2 are ERESTART and
// EJUSTRETURN), so a caller that answers errno converts with lfsw_errno and
// never passes one on as it is.
enum : int {
  LFSW_OK = 0,
  LFSW_EIO = -1,       // a callback failed
  LFSW_EUNUSABLE = -2, // no valid restart page, wrong version or geometry, client not "NTFS"
  LFSW_EINUSE = -3,    // the log is in use, or does not end at its restart record
  LFSW_EFULL = -4,     // the log is full
  LFSW_ENOMEM = -5,
  LFSW_EINVAL = -6,    // bad size or version, record larger than half the log, ...
};

// The platform errno (platform/errno/qerrno.h) for a writer result: 0 stays
// 0; EIO for a failed callback, EFTYPE for a log that is not usable, EBUSY for
// one in use, ENOSPC for a full one, ENOMEM, EINVAL; any other value (not a
// writer result) becomes EIO.  The one place where writer results meet errno.
int lfsw_errno(int code);

struct lfsw_io {
  void* ctx;
  int (*read)(void* ctx, uint64_t offset, void* buf, uint32_t len);
  int (*write)(void* ctx, uint64_t offset, const void* buf, uint32_t len);
  int (*flush)(void* ctx);                      // makes the writes so far durable
  void* (*alloc)(void* ctx, uint64_t size);     // a page buffer, or null
  void (*free)(void* ctx, void* buf, uint64_t size);
  int (*barrier)(void* ctx);                    // may be null: flush serves
};

struct lfsw_state {
  lfsw_io io;
  uint64_t size;          // log bytes, a multiple of 4096
  int16_t major, minor;   // 1.1 or 2.0
  uint32_t seqbits;
  uint32_t first_page;    // 4 or 34
  uint64_t seq;           // current sequence number
  uint64_t pos;           // byte offset where the next byte goes
  uint64_t last_lsn;      // last record appended (0: none since format)
  uint32_t last_len;      // its 8-aligned data length
  uint64_t flushed_lsn;   // last_lsn as of the last completed flush
  uint64_t oldest_lsn;    // oldest LSN still needed (0: unknown, all free but one page)
  uint16_t client_seq;

  uint8_t* restart_page;  // restart page image (area at 48 after format)
  uint32_t restart_area_ofs, client_ofs;
  uint16_t usn;           // last update sequence number used

  uint8_t* page;          // the working record page
  uint64_t page_no;
  uint64_t page_last_lsn, page_end_lsn;
  uint32_t page_end_ofs;
  uint32_t page_dirty;
  uint32_t page_flags;
  uint32_t tail_toggle;
  uint8_t* scratch;       // page image with fixups applied, as written

  uint32_t hold_first;    // hold-first-page setting; 0 after open and format
  uint32_t batch_open;
  uint64_t batch_first_page;
  uint8_t* held;
  uint64_t held_page_no;
  uint32_t held_pending;
  uint64_t behind_first;
  uint32_t behind_count;
  uint64_t held_writes;   // held pages written so far

  uint64_t writes;        // log writes since format or open
  uint32_t settled;       // open found both restart pages alike and clean,
                          // naming the checkpoint record the log ends at
};

// Prepares a fresh log of `size` bytes, version (1, 1) or (2, 0), whose
// sequence numbers start above `highest_lsn`; writes nothing.
int lfsw_format(lfsw_state* s, const lfsw_io* io, uint64_t size, int major, int minor,
                uint64_t highest_lsn);

// Opens an existing clean log at its end; copies up to `restart_len` bytes of
// the last checkpoint record's data into `restart_data` when given.  Sets
// `settled` when the disk already holds what a clean close would write: two
// restart pages alike but for their update sequence numbers, clean, whose
// restart LSN is the checkpoint record the log ends at.
int lfsw_open(lfsw_state* s, const lfsw_io* io, uint64_t size, void* restart_data,
              uint32_t restart_len);

int lfsw_append(lfsw_state* s, uint32_t type, uint32_t transaction_id, uint64_t previous_lsn,
                uint64_t undo_next_lsn, uint16_t flags, const void* data, uint32_t length,
                uint64_t* lsn);

// Makes every record up to `upto` (0: all) durable.
int lfsw_flush(lfsw_state* s, uint64_t upto);

// Flushes, then writes the restart area to both restart pages.
int lfsw_restart(lfsw_state* s, uint64_t restart_lsn, uint64_t oldest_lsn, int clean);

uint64_t lfsw_room(const lfsw_state* s);
uint64_t lfsw_next_lsn(const lfsw_state* s);
uint64_t lfsw_lsn(const lfsw_state* s, uint64_t seq, uint64_t offset);
uint64_t lfsw_lsn_off(const lfsw_state* s, uint64_t lsn);
void lfsw_set_base(lfsw_state* s, uint64_t oldest_lsn);

// Frees the page buffers through the free callback.
void lfsw_close(lfsw_state* s);

#endif  // QM_FSCK_JOURNAL_LFSW_H_
