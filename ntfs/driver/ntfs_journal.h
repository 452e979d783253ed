// The write-ahead journal of a read-write volume: the volume's $LogFile kept
// as a live NTFS log while the volume is mounted read-write.
//
// The tunable `journal` holds level bits (J_LEVEL_*), tested afresh at every
// use: 0x1 keeps and continues a clean log and writes a clean checkpoint at
// unmount; 0x2 captures changed MFT records and metadata pages in memory;
// 0x4 commits the captures as NTFS transactions under load and hands out
// transaction numbers (tickets); higher bits ask for write-ahead ordering,
// the log marked in use, FUA, fuzzy checkpoints and the fresh-free schemes.
// Capture structures are set up only at mount.
//
// A ticket is the 1-based number of a transaction; 0 means "no transaction"
// everywhere below.  A ticket is committed once its transaction is in the
// log, durable once it would be replayed after a crash or is home and
// covered by a checkpoint.
//
// Every call below answers as for a volume without a journal when `journal`
// is null (nothing protected, every ticket durable, nothing captured).
//
// Locks, outermost first: the volume's dirty-window mutex, the journal's
// commit mutex (writing to the log: commits, checkpoints, unmount), its state
// mutex (everything else; never held across I/O).
//
// Write-ahead (level bits 0x4 and 0x8): a captured block never reaches its
// home on disk before the transaction that logs it is in the log.  Writes
// are not held back; a block whose newest content is not logged yet goes
// home as its shadow, the last logged image the capture kept, and the newest
// content stays in memory, still dirty, until a later write after the
// commit.  $MFT buffers swap their unlogged records for their shadows in
// save slots around the device write; metadata pages are written as their
// shadows by waited page-outs and left dirty by asynchronous ones.  Vnodes
// whose captured pages are not logged yet are pinned (a use reference) so
// that those pages stay in memory until the commit.  At unmount and
// read-only remount write-ahead stops after a last logged snapshot.
// An fsync that wrote its file home commits everything captured so far
// (j_fsync_home_done), so that the replay lays nothing older over it.

#ifndef QM_NTFS_DRIVER_NTFS_JOURNAL_H_
#define QM_NTFS_DRIVER_NTFS_JOURNAL_H_

#include <cstdint>

#include "kvfs/kpi/buf.h"
#include "kvfs/kpi/ubc.h"

struct ntfs_volume;
struct ntfs_inode;
struct ntfs_mft_record;

// Bits of the `journal` tunable.
enum : uint32_t {
  J_LEVEL_KEEP = 0x1,       // keep and continue the log; 0 empties it at mount
  J_LEVEL_CAPTURE = 0x2,    // capture records and pages
  J_LEVEL_COMMIT = 0x4,     // commit under load; tickets
  J_LEVEL_WAL = 0x8,        // write-ahead: shadows and undo images
  J_LEVEL_IN_USE = 0x10,    // the log marked in use; fsync waits for a commit
  J_LEVEL_FUA = 0x20,       // $LogFile written with FUA instead of barriers
  J_LEVEL_FUZZY = 0x40,     // fuzzy checkpoints
  J_LEVEL_FREES = 0x80,     // fresh frees
  J_LEVEL_WAL_ACTIVE = 0x9E,  // every bit full write-ahead logging needs
};

// Reasons of a free the log cannot describe (bits).
enum : uint32_t {
  J_FREE_RISK_AT_ONCE = 0x400,   // a cluster or record bit cleared at once, its lists full
  J_FREE_RISK_AT_CLOSE = 0x800,  // a removed file left to its last close
};

// Reasons of a commit request (bits).
enum : uint32_t {
  J_COMMIT_DEFERRED_FREE = 0x400,   // a free went the deferred way
  J_COMMIT_IMMEDIATE_FREE = 0x1000, // a free the log cannot describe was done at once
  J_COMMIT_SPACE_WAIT = 0x2000,     // a caller waits for freed space
};

// ---- life (ntfs_journal.cpp) --------------------------------------------------------

// Opens the live journal at a read-write mount: 0 (live; a second call on an
// open log answers 0 at once); ENOTSUP (level 0, no $LogFile, or an empty
// log); EINVAL (the log cannot be continued: the caller empties it); ENOMEM.
int ntfs_journal_mount(ntfs_volume* vol);
// Stops the journal at unmount or read-only remount: with `clean` the last
// snapshot is committed and a clean checkpoint written; without, the last
// snapshot is committed only while the device is there.
void ntfs_journal_unmount(ntfs_volume* vol, int clean);
// Detaches the journal from the volume and frees it (volume release).
void j_close(ntfs_volume* vol);
// Writes the dirty pages of $LogFile's page list as cluster_pageout_ext
// would, but only the 4096-byte log pages the log writer changed since they
// last went out: a page-cache page spans four log pages, and rewriting the
// unchanged ones (the restart pages beside a tail copy) would put them at
// the mercy of a torn write.  The two restart pages never share a write.
// Commits or aborts the page list unless UPL_NOCOMMIT.
int j_log_pageout(ntfs_volume* vol, vnode_t vp, upl_t upl, upl_offset_t upl_ofs, int64_t size, int64_t ofs,
                  int64_t end, int flags);

// ---- capture (ntfs_journal_capture.cpp) ----------------------------------------------

// Captures the new image of MFT record `mft_no` (record size bytes, fixups
// removed); `previous` is the image it replaces, or null when unknown.
void j_capture_record(ntfs_volume* vol, uint64_t mft_no, const uint8_t* image, const uint8_t* previous);
// A page of `ni` at `offset` was mapped for change (its data at `data`), and
// given back (`dirty`: its content changed).
void j_page_mapped(ntfs_inode* ni, int64_t offset, upl_t upl, const uint8_t* data);
void j_page_unmapped(ntfs_inode* ni, upl_t upl, bool dirty);
// The volume became quiet (no operation in the dirty window, no busy
// bracket).  REQUIRES: the volume's dirty-window mutex.
void j_quiet_swap(ntfs_volume* vol);
// Commits everything captured so far, synchronously.
void j_flush(ntfs_volume* vol);
// Asks for a snapshot at the next quiet moment, and takes it now when the
// volume is quiet: the ticket that will carry what was captured, or 0.
// REQUIRES: the volume's dirty-window mutex.
uint64_t j_snapshot_now(ntfs_volume* vol);
// Captures since mount (0 without a journal).
uint64_t j_capture_count(ntfs_volume* vol);
// The `journal_split` bits while capture runs, else 0.
uint32_t j_split_mode(ntfs_volume* vol);

// ---- commit and tickets (ntfs_journal_commit.cpp) -----------------------------------

// The transaction number the next commit will cover, 0 when commits are off.
uint64_t j_commit_ticket(ntfs_volume* vol);
// The running snapshot's ticket whenever the journal exists.
uint64_t j_ticket_now(ntfs_volume* vol);
// The same as j_commit_ticket while full write-ahead logging is on, else 0.
uint64_t j_wal_ticket(ntfs_volume* vol);
// Whether full write-ahead logging is on.
bool j_wal_active(ntfs_volume* vol);
// The last durable and the last checkpointed transaction numbers; both -1
// when the journal is off or broken.
void j_commit_progress(ntfs_volume* vol, int64_t* durable, int64_t* checkpointed);
// Whether transaction `ticket` is covered by a checkpoint (true without a
// journal).
bool j_ticket_durable(ntfs_volume* vol, uint64_t ticket);
// Asks the log thread for a commit, for `reasons` (J_COMMIT_*).  A request
// for a deferred free alone is coalesced into the commit the journal's
// period brings; every other request asks for a snapshot at the next quiet
// moment.
void j_request_commit(ntfs_volume* vol, uint32_t reasons);
// A free the log cannot describe (J_FREE_RISK_*): while the journal keeps the
// volume without its dirty bit, the bit goes to disk (once, until the idle
// checkpoint of a volume with no inode left pending free clears the risk),
// and every commit from now on finds it there.
void j_free_risk(ntfs_volume* vol, uint32_t reasons);
// Waits until `ticket` is processed (logged or dropped): 0, or ENXIO when the
// journal stops or breaks first.
int j_wait_logged(ntfs_volume* vol, uint64_t ticket);
// The LSN of the last commit record while commits run, else 0.
uint64_t j_commit_lsn(ntfs_volume* vol);
// Counts a block written home with that LSN stamped into it.
void j_count_lsn_stamp(ntfs_volume* vol);

// ---- write-ahead (ntfs_journal_wal.cpp) -------------------------------------------

// Before the device write of an $MFT buffer (`data`: its `count` records
// from `first`, fixups not applied yet): unlogged records are replaced by
// their shadows, and *lsn (the LSN to stamp) is lowered to the last commit's
// when any record was captured.  1 when the buffer changed; then
// ntfs_journal_wal_buf_done must follow the write.
int ntfs_wal_save(ntfs_volume* vol, buf_t bp, uint8_t* data, uint64_t first, uint32_t count, uint64_t* lsn);
// After that write (fixups removed again): the newest records go back into
// the buffer.  1 when records were put back (the buffer must stay dirty).
int ntfs_journal_wal_buf_done(ntfs_volume* vol, buf_t bp, uint8_t* data);
// Before a page of a journaled stream goes home: 0 when its newest content
// may go (not captured, or logged); 1 when it must go as its shadow (copied
// to `shadow` when given); -1 when it is unlogged and has no shadow.
int j_page_shadow(ntfs_inode* ni, int64_t offset, uint8_t* shadow);
// Traps for home writes that bypass the shadows, diagnostic only: record
// `mft_no` of $MFT buffer `bp` (not counted when it went as its shadow), and
// the pages of [offset, offset + length) of `ni`, going home while captured
// and not yet logged.  They count such writes, waited (`waited`) and
// asynchronous apart, and note the callers of waited ones.
void j_wal_check_record(ntfs_volume* vol, buf_t bp, uint64_t mft_no, bool waited);
void j_wal_check_page(ntfs_inode* ni, int64_t offset, int64_t length, bool waited);
// The callers the traps noted, one line each: "kind count caller caller"
// (kind 'r' records, 'p' pages), into `buf`; the length written.
int j_wal_callers_report(char* buf, int size);
// Protection dropped by a caller outside the journal (reason bits).
void j_drop_protection_ext(ntfs_volume* vol, uint32_t reason);
// The inode goes (reclaim): it loses its pin.
void j_inode_gone(ntfs_inode* ni);
// Base inode `ni` is being freed (its records and clusters released): the
// blocks its index and bitmap streams hold in the dirty block table leave
// with the commit of the free, whether or not their inodes are loaded.
void j_inode_freed(ntfs_inode* ni);
// Before a waited write home at a level whose log is never replayed (no
// 0x10): commits what was captured, so that the newest content goes home
// and not its shadow.
void j_wal_home_commit(ntfs_volume* vol);
// Unmount and read-only remount close write-ahead in three steps.  First
// the last snapshot taken at a quiet moment is logged (ntfs_wal_release at
// unmount, j_wal_quiesce at remount, which commits at once) and the pins go;
// from then on nothing is pinned, and a page whose newest content is not
// logged is committed before it goes home, so that a vnode reclaimed on the
// way out loses nothing.  Last, once a sync after a commit captured nothing
// new, j_wal_stop ends write-ahead: everything logged is home, and the clean
// checkpoint may follow.  j_wal_resume undoes the first step when the
// unmount or remount fails.
void ntfs_wal_release(ntfs_volume* vol);
void j_wal_quiesce(ntfs_volume* vol);
bool j_wal_closing(ntfs_volume* vol);
void j_wal_stop(ntfs_volume* vol);
void j_wal_resume(ntfs_volume* vol);
// Whether the journal logs the pages of this stream.
bool j_journaled(const ntfs_inode* ni);
// Whether write-ahead is in force now.
bool j_wal_enabled(ntfs_volume* vol);

// ---- dirty block table (ntfs_journal_dbt.cpp) ---------------------------------------

// Before a waited sync of $MFT or of a journaled stream: the LSN of the last
// commit when the table tracks blocks (0: nothing to note); afterwards,
// j_home_done with it takes out the stream's blocks the sync made home.
uint64_t j_home_mark(ntfs_inode* ni);
void j_home_done(ntfs_inode* ni, uint64_t home);
// A sync met `ni` deleted and did not write it: when `ni` is an index or
// bitmap stream and the sync is the journal's home sync, its blocks may
// stay unwritten, which a clean checkpoint after a lost table must know.
void j_home_skipped(ntfs_inode* ni);
// Whether the table decides this stream's page-outs (they are then waited,
// and j_dbt_pageout_done reports the pages that reached the disk as new as
// commit LSN `lsn`).
bool j_dbt_tracks(ntfs_inode* ni);
void j_dbt_pageout_done(ntfs_inode* ni, int64_t offset, int64_t length, uint64_t lsn);
// Whether a sync leaves out this user data stream (not logged, so the log
// thread's home sync need not write it); the caller counts the skip.
bool j_home_skip_data(ntfs_inode* ni);
// Whether the calling thread runs the log thread's home sync.
bool j_home_sync_here(ntfs_volume* vol);
// The calling thread's sync pass wrote `ni`'s data before opening `ni`'s
// bracket (null: the bracket is closed).
void j_sync_presynced(ntfs_inode* ni);
// The smallest size a journaled stream may be cut to now: its blocks the
// log may still redo stay (INT64_MAX when the table lost track).
int64_t j_truncate_floor(ntfs_inode* ni, int64_t size);

// ---- idle ---------------------------------------------------------------------------

// Whether nothing is captured or committing (the volume may be marked clean).
bool j_capture_idle(ntfs_volume* vol);
// The clean checkpoint of an idle volume whose blocks are all home: 0, or
// EAGAIN when something was captured meanwhile (the idle timer tries again).
int j_idle_checkpoint(ntfs_volume* vol);

// Whether an fsync may be answered by a journal commit (the glue's fsync
// commit then waits for one instead of syncing the whole volume).
bool j_fsync_commit_active(ntfs_volume* vol);

// ---- fsync and unmount (ntfs_journal_hole.cpp) -----------------------------------------

// A volume sync starts while an unmount runs: for the next 10 s the log
// thread's sync and checkpoint rounds give up rather than sync the volume
// beside the unmount's own passes (the unmount commits and checkpoints what
// is left itself).
void j_note_sync_start(ntfs_volume* vol);

// The ticket an fsync must wait for (asking for a snapshot now when the
// running one holds changes), or 0: nothing to wait for, or fsync is not
// answered by the journal.  Every non-zero ticket is followed by one
// ntfs_fsync_commit or j_fsync_wait.
uint64_t j_fsync_ticket(ntfs_volume* vol);
// Waits for `ticket` to be committed: 0 once it is in a log that would be
// replayed; EAGAIN when the journal cannot cover it (the caller writes the
// file home instead); EIO when the commit did not come in time (waited
// form only); EINTR when a signal for the calling thread ended a waited wait
// that lasts while the journal makes progress.  Not `waited`: at most 5 s,
// and 0 even without the commit.
int ntfs_fsync_commit(ntfs_volume* vol, uint64_t ticket, bool waited);
// The waited form.
int j_fsync_wait(ntfs_volume* vol, uint64_t ticket);
// An operation ran out of space while fresh frees were pending: commits the
// running snapshot and waits (at most about 6 s; 10 s in a hole, where only
// the clean checkpoint that ends it makes them durable) until the frees made
// so far are durable, so that the allocator may hand them out again.  False when
// full write-ahead logging is off (no fresh frees to wait for); the caller
// then does not retry.  Counted in journal_ff_waits.
bool ntfs_ff_wait(ntfs_volume* vol);
// After an fsync wrote its file home outside the journal: while the log is
// marked in use but blocks may go home ahead of it (write-ahead stopped),
// waits until everything captured so far is committed, so that a replay
// after a crash never lays an older image over what the fsync wrote.
void j_fsync_home_done(ntfs_volume* vol);

#endif  // QM_NTFS_DRIVER_NTFS_JOURNAL_H_
