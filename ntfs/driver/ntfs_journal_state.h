// The state of one live journal (see ntfs_journal.h), shared by the journal's
// files: life and log I/O (ntfs_journal.cpp), capture pools and snapshots
// (ntfs_journal_capture.cpp), commits, the log thread and tickets
// (ntfs_journal_commit.cpp).

#ifndef QM_NTFS_DRIVER_NTFS_JOURNAL_STATE_H_
#define QM_NTFS_DRIVER_NTFS_JOURNAL_STATE_H_

#include <atomic>
#include <cstdint>

#include "fsck/journal/nl_log.h"
#include "kvfs/kpi/buf.h"
#include "kvfs/kpi/locks.h"
#include "kvfs/kpi/thread_call.h"
#include "kvfs/kpi/ubc.h"
#include "ntfs/driver/ntfs_journal.h"
#include "ntfs/driver/ntfs_sysctl.h"

struct ntfs_inode;
struct ntfs_volume;

// Limits.
inline constexpr uint32_t J_ATTRS = 1536;            // attribute table entries
inline constexpr uint32_t J_ATTRS_NEAR_FULL = 1152;
inline constexpr uint32_t J_POOL_RECORDS = 8192;     // records of one pool
inline constexpr uint32_t J_POOL_RECORDS_RISK = 6143;
// A snapshot is asked for past this many records: each takes 2 KiB of a
// pool's images (the record and its undo) until its commit ends.
inline constexpr uint32_t J_POOL_RECORDS_WANT = 2048;
inline constexpr uint32_t J_RECORD_HASH = 16384;
inline constexpr uint32_t J_POOL_PAGES = 512;        // pages of one pool
inline constexpr uint32_t J_POOL_PAGES_RISK = 382;
inline constexpr uint32_t J_POOL_PAGES_WANT = 256;
inline constexpr uint32_t J_PAGE_HASH = 1024;
// What a pool keeps of its image areas when its commit ends (the first this
// many records and pages of each): the next snapshots write them again
// without a page fault each.
inline constexpr uint32_t J_POOL_RECORDS_KEEP = 1024;
inline constexpr uint32_t J_POOL_PAGES_KEEP = 128;
inline constexpr uint32_t J_MAPPED = 64;             // pages mapped for change at once
inline constexpr uint32_t J_MAPPED_RISK = 48;
inline constexpr uint32_t J_RECORD_BYTES = 1024;     // the only record size captured
inline constexpr uint32_t J_CHUNK = 4096;            // log chunk of a page (the cluster size)
inline constexpr uint32_t J_UNREPLAYABLE = 64;
inline constexpr uint32_t J_TX_ID = 24;              // transaction id of every commit
inline constexpr uint32_t J_ENCODE_BYTES = 8704;
inline constexpr uint32_t J_STAGING = 11264;         // blocks one commit logs
inline constexpr uint32_t J_DELETED_NOTES = 256;     // deleted streams waiting for their commit
inline constexpr uint32_t J_DBT = 32768;             // dirty block table entries
inline constexpr uint32_t J_DBT_HASH = 65536;
inline constexpr uint32_t J_CKPT_MARKS = 256;        // commit marks kept
inline constexpr uint32_t J_FUZZY_MAX = 1637;        // dirty blocks a fuzzy checkpoint can dump
inline constexpr uint32_t J_DUMP_BYTES = 196605;     // the table dumps of a fuzzy checkpoint
inline constexpr uint32_t J_DUMP_SCRATCH = 65791;    // their encoding
inline constexpr uint32_t J_WAL_SLOTS = 32;          // $MFT buffers written as shadows at once
inline constexpr uint32_t J_PINS = 2048;             // vnodes held until their pages are logged

// Flags (`flags`, state mutex).
enum : uint32_t {
  J_CAPTURE_ON = 0x1,
  J_SNAPSHOT_WANTED = 0x2,
  J_COMMITTING = 0x4,     // a swap happened and its commit has not finished
  J_STOPPING = 0x8,
  J_TIMER_ARMED = 0x10,
  J_ATTRS_FULLISH = 0x20,
};

// Reasons of a protection drop (ORed into journal_risk_why).
enum : uint32_t {
  J_RISK_ATTR_FULLISH = 0x1,
  J_RISK_ATTR_SLOT_MFT = 0x2,
  J_RISK_RECORDS = 0x4,
  J_RISK_MAPS = 0x8,
  J_RISK_MAPS_FULL = 0x10,
  J_RISK_ATTR_SLOT = 0x20,
  J_RISK_PAGES = 0x40,
  J_RISK_WAL_RECORD = 0x80,    // a record went home newest before it was logged
  J_RISK_WAL_PAGE = 0x100,     // a page did, or a vnode could not be held
  J_RISK_POOL_OVERFLOW = 0x200,
};

// One stream the journal logs; its position is the attribute index, and the
// open-attribute offset of index i in log records is 24 + 40 i.  The commit
// writes open_logged, open_lsn and named_lsn of the entries below the count
// at its swap (commit_lock); checkpoints read and reset them under both
// mutexes.
struct j_attr {
  uint64_t file_reference;   // sequence number << 48 | base record number
  uint32_t type;
  uint32_t index_block_size; // $INDEX_ALLOCATION only
  uint32_t name_bytes;
  uint8_t name[510];         // UTF-16LE
  uint8_t open_logged;       // its open-attribute record is in the log since the last checkpoint
  uint64_t open_lsn;
  // The LSN of the newest record that names it (its open, a record or a
  // page), 0 for none: a fuzzy checkpoint whose replay starts at or before
  // it must dump the stream.
  uint64_t named_lsn;
};

// A captured page: its stream, its place and the LCN of each 4 KiB cluster.
struct j_page {
  uint16_t attr;
  uint8_t is_index;          // $INDEX_ALLOCATION
  uint32_t valid;            // bytes of the page below the stream's data size
  uint64_t offset;           // byte offset of the page in the stream
  int64_t lcn[4];            // -2 until known
};

// A capture pool: the records and pages changed since the last swap.
struct j_pool {
  uint32_t records, pages;
  uint32_t overflow;         // a capture was lost: never logged
  uint32_t unresolved;       // a page without a known LCN: never logged
  uint32_t mft_attr;         // attribute index of $MFT/$DATA
  uint32_t overflow_noted;
  uint64_t record_no[J_POOL_RECORDS];
  // The LCN of the $MFT cluster holding each record, taken when the record
  // came into the pool (LCN_RL_NOT_MAPPED when $MFT's runlist lock was busy
  // then).  A record's cluster never moves while the volume is mounted.
  int64_t record_lcn[J_POOL_RECORDS];
  uint32_t record_hash[J_RECORD_HASH];  // 0 empty, else position + 1
  j_page page[J_POOL_PAGES];
  uint32_t page_hash[J_PAGE_HASH];      // 0 empty, else position + 1
  uint8_t record_has_undo[J_POOL_RECORDS];
  uint8_t page_has_undo[J_POOL_PAGES];
  uint8_t* record_images;    // J_POOL_RECORDS x 1024
  uint8_t* record_undo;
  uint8_t* page_images;      // J_POOL_PAGES x page size
  uint8_t* page_undo;
};

// A block logged by a commit and not home yet.  Links are 1-based
// positions; `first_lsn` is the start LSN of the first commit that logged it
// since it was last home (where a replay must start for it).
struct j_dbt_entry {
  uint16_t attr;
  uint32_t next, prev;       // the chain of the same attribute (prev 0: the head)
  uint64_t vcn, lcn;
  uint64_t first_lsn;
  uint64_t commit_lsn;       // the newest commit that logged it
};

// One logged commit: its start and commit LSNs and its ticket.
struct j_ckpt_mark {
  uint64_t first_lsn, commit_lsn, ticket;
};

// A block the running commit logs, for the dirty block table.
struct j_staged {
  uint16_t attr;
  uint64_t vcn, lcn;
};

// A deleted stream: its blocks leave the dirty block table with the commit
// of `ticket`.
struct j_deleted_note {
  uint16_t attr;
  uint64_t ticket;
};

// A page mapped for change and not given back yet.
struct j_mapped_page {
  upl_t upl;
  ntfs_inode* ni;
  int64_t offset;
  const uint8_t* data;
  uint8_t* shadow;           // its content at map time, or null
};

// An $MFT buffer in flight whose unlogged records were replaced by their
// shadows for the write; the newest records wait in the save area.
struct j_wal_slot {
  buf_t bp;                  // null: the slot is free
  uint32_t mask;             // records replaced (bit i: record i of the buffer)
  uint64_t ticket;           // save ticket, for the drain
};

// A vnode held (use reference) until the transaction that logs its pages is
// processed, so that its newest pages stay in memory.
struct j_pin {
  ntfs_inode* ni;            // null once the inode went
  vnode_t vn;
  uint64_t ticket;
};

struct ntfs_journal {
  nl_vol log;                // the log writer (log.open: the log is open)
  ntfs_volume* vol;
  // One bit per 4096-byte log page that the writer changed in the page
  // cache since the page last went to the device: set by the writer's
  // write callback, taken by j_log_pageout.  Atomic words, no lock.
  std::atomic<uint64_t>* log_changed;
  uint32_t log_changed_words;

  // Guarded by `state_lock` unless said otherwise.
  std::atomic<uint32_t> flags;  // J_*; changed under state_lock, read anywhere
  uint64_t commit_lsn;       // LSN of the last commit record
  uint64_t tx_count;         // last ticket handed out by a swap
  uint64_t committing_ticket;
  uint64_t processed_ticket; // last ticket logged or dropped
  uint64_t committed_ticket;
  uint64_t durable_ticket;   // logged into a log that would be replayed
  uint64_t checkpoint_ticket;// home and covered by a checkpoint
  uint32_t swap_attrs;       // attribute count at the last swap
  uint64_t wanted_at_ns;     // when a snapshot was first wanted
  uint64_t gate_at_ns;
  uint64_t swap_at_ns;
  uint64_t progress;         // raised by every swap and commit
  uint64_t captures;         // records and pages captured

  thread_call_t timer;       // j_timer
  thread_call_t log_call;    // j_log_thread
  thread_call_t dirty_call;  // writes the dirty bit after protection was dropped
  lck_mtx_t* state_lock;
  lck_mtx_t* commit_lock;    // held while writing the log

  j_attr* attrs;             // J_ATTRS (kshim_alloc_pages)
  uint32_t nr_attrs;
  uint16_t attr_scratch[J_ATTRS];  // renumbering at a clean checkpoint (state_lock)
  j_pool* current;
  j_pool* committing;
  j_mapped_page mapped[J_MAPPED];
  uint32_t nr_mapped;
  uint8_t* spare[J_MAPPED];  // spare page buffers for shadows, pages of spare_pages
  uint32_t nr_spare;
  uint8_t* spare_pages;      // J_MAPPED pages (kshim_alloc_pages): a page takes memory once a shadow uses it

  uint32_t wal_stopped;
  uint32_t wal_closing;      // unmount or remount under way: no pins; a page goes home only logged
  j_wal_slot slots[J_WAL_SLOTS];
  uint8_t* save_area;        // J_WAL_SLOTS pages
  uint32_t slots_used;
  uint32_t save_waiter;
  uint64_t save_tickets;
  j_pin* pins;               // J_PINS
  uint32_t nr_pins;
  thread_call_t unpin_call;
  uint32_t unpin_running;
  std::atomic<uint32_t> broken;  // set once (state_lock), read anywhere
  uint32_t in_use;           // the log is marked in use
  uint32_t hole;             // the log is kept clean until the next checkpoint
  uint64_t untracked;        // commits the dirty block table missed: snapshots
                             // dropped, commits logged without write-ahead
                             // (state_lock)
  uint32_t protection_dropped;
  uint32_t free_risk;
  uint32_t commit_writing;   // commit_lock: a transaction is being written
  uint32_t barrier_owed;
  uint32_t fua;              // the device honours FUA
  uint64_t unreplayable[J_UNREPLAYABLE];
  uint32_t unreplayable_head;
  std::atomic<uint64_t> sync_start_ns;  // a volume sync last started during an unmount (0: never)
  uint32_t log_running;      // the log thread runs (state_lock)
  uint32_t log_again;        // it was entered again meanwhile
  uint64_t ra_start, ra_end; // last $LogFile read-ahead window (commit_lock)
  uint64_t commit_start_lsn;
  uint8_t encode[J_ENCODE_BYTES];  // commit_lock
  uint32_t fsync_waiters;    // fsyncs waiting for a commit
  uint32_t home_running;     // home syncs of the journal running now
  thread_t home_thread;      // the thread running the log thread's home sync, or null (atomic)
  thread_call_t home_call;   // runs the log thread's home syncs (j_log_home_sync)
  uint32_t home_call_busy;   // one is queued or running (state_lock)
  int home_call_err;         // the answer of the last one (state_lock)
  uint64_t home_busy_since;  // $MFT's runlist lock busy since then while a home call runs (0: not seen so)
  uint32_t home_skips;       // deleted index or bitmap streams the last home sync passed over
  uint64_t home_skip_ticket; // the highest ticket of their deletes

  // Dirty block table (state_lock): null until capture is set up.
  j_dbt_entry* dbt;          // J_DBT
  uint32_t* dbt_hash;        // J_DBT_HASH slots of position + 1
  uint32_t* dbt_heads;       // J_ATTRS chain heads
  uint32_t nr_dbt;
  uint32_t dbt_lost;         // a block could not be tracked: only a clean checkpoint helps
  j_ckpt_mark marks[J_CKPT_MARKS];  // ring of the last logged commits
  uint32_t marks_head, nr_marks;
  j_deleted_note deleted[J_DELETED_NOTES];
  uint32_t nr_deleted;
  j_staged* staging;         // J_STAGING (commit_lock)
  uint32_t nr_staged;
  uint32_t staging_lost;

  // Checkpoints (commit_lock).
  uint64_t restart_lsn;      // of the last checkpoint
  uint64_t stuck_base;       // oldest first LSN seen by the last space round
  uint8_t* dump;             // J_DUMP_BYTES: open attributes, names, dirty pages
  uint8_t* dump_scratch;     // J_DUMP_SCRATCH
};

// Level bits now.
uint32_t j_level(void);
// Whether the commit-under-load and write-ahead parts run (level and state).
bool j_commits_on(const ntfs_journal* j);
// Stops the thread calls; the journal accepts no new work.
void j_stop(ntfs_journal* j);
// Stops capture for good (ntfs_journal_hole.cpp): the dirty bit goes to
// disk now and a log marked in use is made clean, so that it is never
// replayed over what goes home later; where the bit must wait for $MFT's
// runlist lock (j_dirty_now_deferred), the log stays in use and new changes
// fail instead.  Never called with state_lock held.
void j_break(ntfs_journal* j);
// The end of a sync and checkpoint round (j_hole_round).
enum class j_round {
  done,        // the round ran (room may or may not have come back)
  taken_over,  // the committing pool changed meanwhile: another commit runs it
  ended,       // the journal broke or its log closed
  given_up,    // an unmount runs: no more rounds
};
// Drops the committing snapshot that cannot be logged (`final`: from a
// forced commit): sync and checkpoint rounds first, then the dirty bit and a
// clean log until the next checkpoint.  done, or taken_over when another
// commit took the pool meanwhile.  REQUIRES: commit_lock (released around
// the syncs).
j_round j_hole(ntfs_journal* j, bool final);
// One home sync and clean checkpoint round (not `final`: the round number
// `round` counts from 0, and from the second on the stuck-block rule runs
// first).  REQUIRES: commit_lock (released around the sync).
j_round j_hole_round(ntfs_journal* j, bool final, uint32_t round);
// Rewrites the restart area clean with the client record's own restart and
// oldest LSNs: 0 or the writer's error.  REQUIRES: commit_lock.
int j_mark_clean(ntfs_journal* j);
// Free room of the log in bytes.
uint64_t j_log_room(const ntfs_journal* j);

// Checkpoints (ntfs_journal_checkpoint.cpp), REQUIRES: commit_lock.
// A clean checkpoint covering `ticket` once every logged block is home: 0,
// EAGAIN, LFSW_EINVAL (log closed or journal broken) or the writer's error
// (the journal is then broken).
int j_space_checkpoint(ntfs_journal* j, uint64_t ticket, bool in_hole_round);
// A fuzzy checkpoint dumping the dirty block table: 0, EAGAIN when it cannot
// run now, or the writer's error (the journal is then broken).  None in a
// hole, unless `hole_floor` is given, the log may be in use, and every block
// of the table was first logged after that LSN (j_round_checkpoint); the
// log is then in use from the checkpoint on and the hole ends.
int j_fuzzy_checkpoint(ntfs_journal* j, uint64_t hole_floor = 0);
// Where a space round began: the last transaction processed then, the LSN
// of its commit record, and the commits the dirty block table missed so far.
struct j_round_start {
  uint64_t ticket;
  uint64_t lsn;
  uint64_t untracked;
};
// Notes it before the round's home sync.  REQUIRES: nothing held.
j_round_start j_round_begin(ntfs_journal* j);
// The checkpoint after a space round's home sync that began at `start`.
// What was logged before `start` is home; commits that came in since (the
// sync's own among them) may not be.  A fuzzy checkpoint when one can run;
// else a clean one when nothing came in, or when the dirty block table,
// which missed no commit (nor dropped snapshot) since `start`, finds
// everything home; else, in a hole, a fuzzy checkpoint whose base, the
// oldest block not home, lies after `start`: a replay from it redoes only
// what was logged after everything the hole dropped went home, and the hole
// ends.  The restart point never passes a transaction whose blocks are not
// home.  Counted in journal_ckpt_late when none can be written.
void j_round_checkpoint(ntfs_journal* j, const j_round_start& start);
// Writes home alone the block that held the log base through two space
// rounds; whether it wrote one.  Holds no journal mutex.
bool j_stuck_block(ntfs_journal* j);
// Empties the dirty block table (REQUIRES: state_lock).  With tables_zero
// the caller knows its hash and chain heads hold only zeroes (just
// allocated): they are left as they are.
void j_dbt_empty(ntfs_journal* j, bool tables_zero = false);
// Writes the dirty bit now from the log thread (or a flush in its stead),
// which a thread holding $MFT's runlist lock may be waiting for: only where
// that needs no long wait for the lock.  Otherwise the journal's dirty call
// writes it once the lock is free, and the answer is true: until then the
// log must not be made clean, nor a transaction that needs the bit first be
// logged.  A failed write marks the volume, and makes it dead.
bool j_dirty_now_deferred(ntfs_journal* j);
// The LCN of the $MFT cluster holding record `mft_no`, read without waiting
// for $MFT's runlist lock: LCN_RL_NOT_MAPPED when another thread holds it
// exclusively or a writer waits for it.
int64_t j_mft_record_lcn(ntfs_volume* vol, uint64_t mft_no);
// The journal's home sync: a waited sync of the volume that counts as a home
// round for fsync's progress and notes the deleted streams it passes over
// (j_home_skipped).  Answers the sync's error; ENXIO without a sync while
// an unmount runs or the volume is read-only, and ENXIO when an unmount
// began during the sync.
int j_home_sync(ntfs_journal* j);
// How long the log thread looks at a runlist lock it must never wait for
// (a holder may be waiting for the log) before it gives up on it.
constexpr uint32_t J_RUNLIST_LOCK_MS = 50;
// The log thread's home sync: j_home_sync on the journal's home call, waited
// for while it runs.  A thread that holds $MFT's runlist lock may be waiting
// for the log, and the sync maps records through that lock: the wait ends
// with EBUSY once the lock has been busy for J_RUNLIST_LOCK_MS on end (the sync then runs
// to its end alone; the next one waits for it first, and gives up at once
// while the lock has not been seen free since).  Holds no journal mutex.
int j_log_home_sync(ntfs_journal* j);
// The home call's work (the thread call of j_log_home_sync).
void j_home_call_run(ntfs_journal* j);
// Drops protection for `reason` (J_RISK_*): the dirty bit goes to disk.
// REQUIRES: state_lock.
void j_drop_protection(ntfs_journal* j, uint32_t reason);
// The timer and the log thread (thread calls).
void j_timer_run(ntfs_journal* j);
void j_run_log_thread(ntfs_journal* j);
// Commits the committing pool (REQUIRES: commit_lock).
void j_log_com(ntfs_journal* j, bool final);
// After a good commit: reads `journal_ra` KiB of $LogFile ahead of the
// writer's page into the page cache (wrapping to the first record page), so
// that the next commits' page writes find their pages there instead of
// reading each one from the device first.  Nothing while the head is still
// in the first half of the last read-ahead.  REQUIRES: commit_lock.
void j_log_readahead(ntfs_journal* j);
// Swaps the pools (REQUIRES: state_lock; nothing committing).
void j_swap(ntfs_journal* j);
// Arms the timer to run after `ms` milliseconds (REQUIRES: state_lock).
void j_arm_timer(ntfs_journal* j, uint32_t ms);
// Log I/O the commit path uses beyond the writer: a flush of $LogFile's
// pages and the device.
int j_log_flush(void* ctx);
int j_dev_barrier(ntfs_journal* j);
// A device cache flush: 0 (ENOTTY and ENOTSUP count as done) or the error.
int j_device_flush(ntfs_volume* vol);
// Allocation and release of the capture structures.
int j_capture_setup(ntfs_journal* j);
void j_capture_free(ntfs_journal* j);
// Empties a pool (REQUIRES: state_lock).
void j_pool_empty(j_pool* p);
inline bool j_pool_is_empty(const j_pool* p) { return p->records == 0 && p->pages == 0; }
// Gives the image areas of the empty pools back to the system (nothing while
// a pool commits); answers the bytes.  An empty pool's images are never read,
// and the next capture writes an image before it is read.  REQUIRES:
// state_lock.
size_t j_pools_give_back(ntfs_journal* j);
// Empties a pool whose images nobody reads any more (a pool whose commit
// ended: its images are read only while it commits) and gives back what its
// records and pages used of its image areas past their first
// J_POOL_RECORDS_KEEP records and J_POOL_PAGES_KEEP pages; answers the
// bytes.  REQUIRES: state_lock.
size_t j_pool_give_back(j_pool* p);
// Write-ahead (ntfs_journal_wal.cpp).  REQUIRES: state_lock.
bool j_wal_enabled_locked(const ntfs_journal* j);
// Holds the vnode of `ni` until the running snapshot is processed.
// REQUIRES: state_lock.
void j_wal_pin(ntfs_journal* j, ntfs_inode* ni);
// Starts the unpin thread when pins of processed tickets exist.
// REQUIRES: state_lock.
void j_wal_unpin_kick(ntfs_journal* j);
// Releases every pin (waits for a running unpin thread first).
void ntfs_wal_unpin(ntfs_journal* j);
// Waits until the $MFT buffers saved so far are written.  REQUIRES: state_lock.
void j_wal_drain_locked(ntfs_journal* j);
// Allocation and release of the write-ahead structures.
int j_wal_setup(ntfs_journal* j);
void j_wal_free(ntfs_journal* j);
// The dirty block table's merge (ntfs_journal_dbt.cpp).  A commit stages
// each block it logs (REQUIRES: commit_lock); a logged commit merges them
// with its start and commit LSNs, one that was not logged drops them
// (REQUIRES: state_lock for both).
int j_dbt_setup(ntfs_journal* j);
void j_dbt_free(ntfs_journal* j);
void j_dbt_stage(ntfs_journal* j, uint32_t attr, uint64_t vcn, int64_t lcn);
void j_dbt_merge(ntfs_journal* j, uint64_t start_lsn, uint64_t commit_lsn, uint64_t ticket);
void j_dbt_merge_none(ntfs_journal* j);
// Removes the entry in hash slot `slot`.  REQUIRES: state_lock.
void j_dbt_remove(ntfs_journal* j, uint32_t slot);
// Block `vcn` of stream `attr` went home as new as commit LSN `home`: its
// entry goes, or, logged again since, its recovery point moves past the
// commits the write covered.  Whether the entry went.  REQUIRES: state_lock.
bool j_dbt_block_home(ntfs_journal* j, uint16_t attr, uint64_t vcn, uint64_t home);
// A deleted stream's blocks go with the commit after its delete.
// REQUIRES: state_lock.
void j_dbt_note_deleted(ntfs_journal* j, ntfs_inode* ni);
// Pool and attribute-table lookups the write-ahead shares with capture
// (REQUIRES: state_lock): positions or -1.
int64_t j_pool_find_record(const j_pool* p, uint64_t mft_no);
int64_t j_pool_find_page(const j_pool* p, uint32_t attr, uint64_t offset);
int32_t j_attr_find(ntfs_journal* j, const ntfs_inode* ni);
// Nanoseconds now on the layer's clock.
uint64_t j_now_ns(void);
// Raises a longest-wait record kept in a tunable (writing 0 resets it).
void j_raise_max(ntfs_tunable_id id, int32_t value);

#endif  // QM_NTFS_DRIVER_NTFS_JOURNAL_STATE_H_
