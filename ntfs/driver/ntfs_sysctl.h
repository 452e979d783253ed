// The driver's sysctl tree "vfs.generic.quillmere.<name>": its tunables and
// its statistics, shared by every volume of the process.
//
// Tunables are plain 32-bit globals read at their moment of use, so that a
// change takes effect at the next operation; each has a documented range and
// ntfs_tunable() clamps what it reads to it (the registry writes without a
// range check).  Statistics are 32-bit counters and last-value records,
// changed only atomically and never reset; four 64-bit records, three texts
// and the diagnostic ring complete the tree.
//
// The tree: one node "quillmere" under "vfs.generic" and 372 leaves (371 in
// shipped builds):
//   55 read-write leaves: the 54 integer tunables below and "journal_jdiag"
//      (handler only: switches the diagnostic ring);
//   317 read-only leaves: the 309 counters below, the 64-bit records
//      journal_ckpt_lsn, text_ref, mkspace_dist and mkspace_caller, the texts
//      journal_busy, journal_wal_callers (handlers) and dbg_errors_file, and
//      the opaque journal_jdiag_ring (handler).  text_ref, a code address,
//      exists only in builds made for testing (QM_TEST_CHANNEL): a shipped
//      build does not publish where its code lies.
// Leaves reached only through a handler have no variable: the registry's
// kvfs_sysctl_get answers ENOENT for them.

#ifndef QM_NTFS_DRIVER_NTFS_SYSCTL_H_
#define QM_NTFS_DRIVER_NTFS_SYSCTL_H_

#include <cstdint>

#include "kvfs/kpi/kern_misc.h"

// X(name, default, minimum, maximum, description): the read-write tunables.
#define NTFS_TUNABLES(X) \
  X(c3_order, 2043, 0, 2047, "write-ordering choices: 1 durable $MFT growth, 2 sync new directories, 4 device cache flush during $MFT growth, 8 fail fast when the device is gone, 16 free removed directories at once, 32 remove a directory after its contents, 64 sync directories after a rename, 128 reads rarely change metadata (relative access times); 0x100 the idle timer waits for unlinked inodes not yet freed, 0x400 it then recycles their vnodes; 0x200 recycles the idle stream vnodes of a file whose last link a remove or rename took") \
  X(c3_mft_chunk, 64, 16, 1024, "$MFT growth step in records with c3_order bit 1 (16 to 1024)") \
  X(mft_grow, 7, 0, 7, "$MFT growth: 1 restore the MFT zone, 2 grow by 1/8 of $MFT, 4 place $MFT/$DATA extents in records 16-23") \
  X(journal, 2047, 0, 2047, "1: a read-write mount keeps and continues a clean $LogFile and unmount writes a clean checkpoint; 3: also capture and commit transactions (J3a); 7: also commit under load (J3b1); 15: also write-ahead, unlogged blocks go home as their shadows (J3b3); 31: also the log in use (replayed after a crash) and fsync = a waited commit (J3b5); 63: also $LogFile written with FUA, no barrier per commit; 127: also fuzzy checkpoints and undo; +0x80: frees as Windows, cleared at once and reused once durable (F1); +0x100: a removed file nobody holds is freed in the remove (F2, needs 0x80); +0x200: a file removed while open waits in $Extend\\$Deleted for its last close (F3, needs 0x80 and $Deleted); +0x400: mft record bits cleared at once, reused once durable (F1b, needs 0x80); 2047: all of it (the default; without the frees bits a remove makes the volume dirty until idle, F4); 0: the log is emptied") \
  X(journal_period_ms, 1000, 0, INT32_MAX, "commit at least this often, ms") \
  X(journal_bmp_wt, 1, 0, 1, "under the journal a resident index bitmap goes to its mft record at once (0: at pageout)") \
  X(journal_bufrec, 1, 0, 1, "an mft record changed directly in its $MFT buffer is captured before and after") \
  X(journal_nodirty, 1, 0, 1, "no dirty bit on disk while the live journal protects the volume; read at mount") \
  X(journal_split, 15, 0, 15, "file data written outside the journal's transactions: 1 per-inode brackets in sync and VDL passes, 2 in fsync, 4 those brackets wait at the journal gate, 8 a sync writes bitmaps and $MFT home before its tail bracket") \
  X(journal_dbt_pageout, 1, 0, 1, "index and bitmap entries leave the dirty-block table only after a waited pageout of their newest content (0: after a waited msync)") \
  X(journal_dbt_eof, 1, 0, 1, "a page past the page-cache size keeps its dirty-block entry") \
  X(journal_shrink, 1, 0, 1, "an index shrink keeps the blocks the journal tracks (0: checks only)") \
  X(journal_review, 32767, 0, 32767, "review fixes, one bit each (list below)") \
  X(journal_log_max_ms, 0, 0, INT32_MAX, "longest wait from a pool swap to its commit written, ms; writing 0 resets it") \
  X(journal_want_max_ms, 0, 0, INT32_MAX, "longest wait from a wanted snapshot to its pool swap, ms; writing 0 resets it") \
  X(journal_stuck, 3, 0, 3, "full log: 1 a dirty block that holds the log base through two space rounds is written home alone; 2 an index block past its vnode's page-cache size first gets that size set to the data size") \
  X(journal_hole_rounds, 8, 0, INT32_MAX, "sync-and-checkpoint rounds before a full log or a dropped snapshot gives up (0: give up at once and mark the log clean)") \
  X(journal_stuck_tries, 25, 0, INT32_MAX, "tries of that home write while the inode lock is taken (ENXIO), 2 ms apart") \
  X(journal_atomic, 1, 0, 1, "a commit is all or nothing: its first log page is written last, after a barrier (0: in order)") \
  X(journal_undo, 1, 0, 1, "page records carry undo images, so a cut-off commit is rolled back (0: no-op undo and the gate)") \
  X(journal_ra, 4096, 0, INT32_MAX, "KiB of $LogFile read ahead of the log head after a commit, asynchronously (0: off)") \
  X(journal_trap_cut, 0, 0, INT32_MAX, "test trap, one shot: cut the next undo commit (1 before its end, N after N - 1 records), flush, and wait") \
  X(journal_trap_cut_wait, 15, 0, 3600, "seconds the cut commit waits") \
  X(journal_skip_seq, 1, 0, 1, "a skipped deleted stream refuses a clean checkpoint only when its delete was not logged before the sync (0: any refuses)") \
  X(journal_skip_dirty, 1, 0, 1, "such a round writes the dirty bit and checkpoints (0: it refuses)") \
  X(c3_mkdir_async, 1, 0, 1, "a new directory's record is written without waiting; later $MFT writes wait for it (0: written synchronously)") \
  X(d_fullfsync, 3, 0, 3, "full fsync: 1 also writes the name in the parent directory, 2 flushes the device cache") \
  X(pageout_mst_init, 1, 0, 1, "an index pageout past the initialized size writes the used blocks below it (0: refused with ENOTSUP)") \
  X(bulk, 1, 0, 2, "bulk attribute listing: 0 by the emulation layer, 1 native from mft records, 2 native from index entries only") \
  X(bulk_reuse, 1, 0, 1, "keep spare work areas and $MFT buffer snapshots between calls (0: allocate per call)") \
  X(bulk_mftref, 1, 0, 1, "one $MFT vnode I/O reference per call (0: one per record copy)") \
  X(fsync_lazy, 1, 0, 1, "fsync syncs the whole file only when pages may be dirty outside the cluster layer (0: always)") \
  X(idle_ms, 2000, 10, INT32_MAX, "the dirty window's idle period: the idle timer commits, syncs and marks the volume clean once it has been quiet this long (tests that count a call's own work set it out of their way)") \
  X(close_sync, 2, 0, 2, "last close: 0 write data and record and wait, 1 start the data writes and leave the record to the sync, 2 leave both to the sync (the idle timer)") \
  X(lazy_size, 1, 0, 1, "an append within the allocation updates sizes in memory only; the mft record follows later") \
  X(write_ubc, 16384, 0, INT32_MAX, "overwrites of initialized data up to this many bytes are copied straight into resident pages (0: off)") \
  X(prealloc, 16777216, 0, INT32_MAX, "a file growing by appends gets up to this many bytes allocated ahead, doubling with its allocation, given back at idle and at unmount once closed (0: off)") \
  X(idx_copy, 2, 0, 2, "directory listing: 2 keep index page copies across the calls of one listing, 1 copy each page once per call, 0 map it at every visit") \
  X(page_copy, 7, 0, 7, "read-only page copies instead of mappings: 1 the lookup index walk, 2 the cluster allocator's $Bitmap reads") \
  X(idx_ubc, 1, 0, 1, "copy resident index pages from the page cache without a page list (0: always map)") \
  X(idx_ra, 16, 0, 64, "index pages read ahead in one page-in when a node is not resident (at most 64; 0: off)") \
  X(d3b, 3, 0, 3, "bitmaps on disk: 1 written before mft records, 2 frees cleared only after the records that freed them") \
  X(trim, 1048576, 0, INT32_MAX, "TRIM freed cluster runs of at least this many bytes when their frees are cleared (0: off)") \
  X(al, 3, 0, 3, "cluster policy: 1 files from al_threshold up take whole runs, 2 smaller requests take one run that holds them") \
  X(al_strategy, 2, 0, 2, "0 next fit, 1 best fit, 2 largest run") \
  X(al_threshold, 262144, 0, INT32_MAX, "file size in bytes from which runs are whole") \
  X(al_fill, 0, 0, 100, "from this percentage of the volume in use only the old allocator runs (0: off)") \
  X(al_vdl_zero, 0, 0, 1, "zero past the initialized size when a truncate grows a file (0: reads past it give zeros)") \
  X(al_inval_skip, 1, 0, 1, "skip invalidating device buffers of new clusters when the device vnode has none") \
  X(xattr_fastneg, 1, 0, 1, "answer a get of a missing extended attribute from the mft record") \
  X(mft_ra, 32, 0, 64, "$MFT buffers per read-ahead I/O (0: the old 4 KiB read-ahead)") \
  X(mft_ra_alloc, 0, 0, 1, "read ahead also for the buffer of a new mft record (the emulation layer sets it to 1 right after start unless told otherwise)") \
  X(mft_mirr_keep_usn, 1, 0, 1, "mft records 0-3 written unchanged keep their update sequence number, so the mirror stays byte-for-byte equal") \
  X(names_defer, 1, 0, 1, "syncs of recycled vnodes leave the directory-name updates to a thread call") \
  X(inode_wakeup_locked, 1, 0, 1, "a loaded inode is unlocked and its waiters woken under the hash lock (0: the platform's usual order)")

// X(name): the 32-bit read-only counters and last-value records.
#define NTFS_STATS(X) \
  X(c3_mft_ext_syncs) \
  X(mft_zone_restores) \
  X(mft_grow_big) \
  X(mft_grow_big_frag) \
  X(mft_rec0_full) \
  X(mft_ext_splits) \
  X(mft_ext_none) \
  X(mft_ext_errors) \
  X(c3_mft_ext_records) \
  X(c3_mft_ext_gone) \
  X(c3_mkdir_syncs) \
  X(c3_errors) \
  X(c3_trap_clean_writes) \
  X(c3_trap_clean_last) \
  X(c3_trap_free_outside) \
  X(c3_trap_free_owner) \
  X(c3_trap_free_last) \
  X(c3_trap_free_state) \
  X(c3_trap_cleaning_writes) \
  X(c3_dirty_enter_errors) \
  X(c3_unlink_waits) \
  X(c3_unlink_lost) \
  X(c3_unlink_kicks) \
  X(c3_unlink_kick_last) \
  X(c3_unlink_kick_refs) \
  X(c3_unlink_kick_children) \
  X(c3_unlink_kick_novn) \
  X(c3_trap_reclaim_nolock) \
  X(c3_trap_reclaim_wait) \
  X(reclaim_wait_max_ms) \
  X(c3_dead_volumes) \
  X(c3_dead_fails) \
  X(c3_rmdir_recycles) \
  X(c3_mkdir_async_writes) \
  X(c3_fly_waits) \
  X(c3_fly_full) \
  X(c3_rmdir_flushes) \
  X(c3_rename_syncs) \
  X(journal_opens) \
  X(journal_fallbacks) \
  X(journal_last_err) \
  X(journal_checkpoints) \
  X(journal_unclean_commits) \
  X(journal_ckpt_errors) \
  X(journal_commits) \
  X(journal_tx_records) \
  X(journal_tx_pages) \
  X(journal_incomplete) \
  X(journal_overflows) \
  X(journal_unresolved) \
  X(journal_unsupported) \
  X(journal_commit_errors) \
  X(journal_dbg_trylock) \
  X(journal_dbg_lcn) \
  X(journal_dbg_ino) \
  X(journal_dbg_type) \
  X(journal_quiet_swaps) \
  X(journal_async_commits) \
  X(journal_gate_on) \
  X(journal_gate_waits) \
  X(journal_gate_timeouts) \
  X(journal_uncounted) \
  X(journal_dbg_unc_ino) \
  X(journal_space_ckpts) \
  X(journal_space_syncs) \
  X(journal_space_sync_errs) \
  X(journal_log_full) \
  X(journal_gate_to_active) \
  X(journal_gate_to_busy) \
  X(journal_ovf_attr) \
  X(journal_ovf_rec) \
  X(journal_ovf_pg) \
  X(journal_ovf_map) \
  X(journal_attr_compacts) \
  X(journal_attr_max) \
  X(journal_wal_rec_async) \
  X(journal_wal_rec_sync) \
  X(journal_wal_pg_async) \
  X(journal_wal_pg_sync) \
  X(journal_wal_mft_pageout) \
  X(journal_wal_dbg_ino) \
  X(journal_lsn_stamps) \
  X(journal_wal_rec_shadows) \
  X(journal_wal_pg_shadows) \
  X(journal_wal_pg_defers) \
  X(journal_wal_violations) \
  X(journal_wal_save_waits) \
  X(journal_wal_settles) \
  X(journal_wal_settle_fails) \
  X(journal_wal_idle_ckpts) \
  X(journal_wal_pins) \
  X(journal_wal_unpins) \
  X(journal_wal_pin_fails) \
  X(journal_wal_unquiet) \
  X(journal_in_use_marks) \
  X(journal_fsync_commits) \
  X(journal_fsync_timeouts) \
  X(journal_fsync_wait_us) \
  X(journal_holes) \
  X(journal_barriers) \
  X(journal_full_flushes) \
  X(journal_fua_writes) \
  X(journal_attr_inactive_skips) \
  X(journal_bmp_wt_writes) \
  X(journal_bmp_wt_errs) \
  X(journal_bmp_wt_nested) \
  X(journal_bufrec_caps) \
  X(journal_nodirty_enters) \
  X(journal_nodirty_mounts) \
  X(journal_dirty_now) \
  X(journal_dirty_now_errs) \
  X(journal_nodirty_risks) \
  X(journal_log_overlap) \
  X(journal_ckpt_late) \
  X(journal_ckpt_late_home) \
  X(journal_hole_fuzzy_ends) \
  X(journal_dbt_n) \
  X(journal_dbt_max) \
  X(journal_dbt_lost) \
  X(journal_dbt_homed) \
  X(journal_dbt_pgout) \
  X(journal_dbt_async) \
  X(journal_dbt_clean) \
  X(journal_dbt_eof_keeps) \
  X(journal_shrink_held) \
  X(journal_shrink_unsafe) \
  X(journal_dbt_drops) \
  X(journal_dbt_idle_left) \
  X(journal_fuzzy_ckpts) \
  X(journal_fuzzy_big) \
  X(journal_fuzzy_last) \
  X(journal_fuzzy_errs) \
  X(journal_fuzzy_room) \
  X(journal_fuzzy_noroom) \
  X(journal_fsync_unrepl) \
  X(journal_fsync_eio) \
  X(journal_home_data_skips) \
  X(journal_attr_presyncs) \
  X(journal_fsync_long) \
  X(journal_fsync_home_waits) \
  X(journal_fsync_intr) \
  X(journal_stuck_mftbuf) \
  X(journal_uncounted_owner) \
  X(dirty_set_active) \
  X(dirty_n4_skips) \
  X(journal_clean_busy) \
  X(ff_rollback_now) \
  X(journal_stuck_mft_homed) \
  X(journal_hole_umount) \
  X(journal_hole_safe) \
  X(journal_hole_lossy) \
  X(journal_hole_lossy_home) \
  X(journal_hole_lossy_ioerr) \
  X(journal_hole_lossy_dead) \
  X(journal_room_rounds) \
  X(journal_fsync_dropped) \
  X(journal_stuck_seen) \
  X(journal_stuck_ok) \
  X(journal_stuck_busy) \
  X(journal_stuck_err) \
  X(journal_stuck_nocore) \
  X(journal_stuck_moved) \
  X(journal_stuck_mft) \
  X(journal_stuck_type) \
  X(journal_stuck_vcn) \
  X(journal_stuck_errno) \
  X(journal_stuck_ubc) \
  X(journal_stuck_ds) \
  X(journal_stuck_ubc_fix) \
  X(journal_stuck_ubc_busy) \
  X(journal_dev_features) \
  X(journal_gated) \
  X(journal_undo_commits) \
  X(journal_undo_missing) \
  X(journal_break_dead) \
  X(journal_break_deferred) \
  X(journal_dirty_deferred) \
  X(journal_ra_calls) \
  X(journal_trap_cut_fired) \
  X(journal_risk_why) \
  X(journal_ff_waits) \
  X(journal_ckpt_dbt_left) \
  X(journal_free_risks) \
  X(journal_d3b_idle_waits) \
  X(journal_ckpt_home_skips) \
  X(journal_ckpt_skip_ok) \
  X(journal_ckpt_skip_dirty) \
  X(journal_fua_off) \
  X(journal_space_sync_errno) \
  X(journal_revoke_waits) \
  X(journal_revoke_applies) \
  X(f2_deletes) \
  X(f2_busy) \
  X(xattr_deletes) \
  X(xattr_delete_busy) \
  X(f3_parks) \
  X(f3_unparks) \
  X(f3_fails) \
  X(f1b_frees) \
  X(f1b_overflows) \
  X(f1b_skips) \
  X(f1b_resets) \
  X(ff_adds) \
  X(ff_promoted) \
  X(ff_overflows) \
  X(ff_n) \
  X(ff_meta) \
  X(ff_enospc) \
  X(d_fullfsyncs) \
  X(d_fullfsync_flushes) \
  X(d_fullfsync_errors) \
  X(d_fullfsync_retries) \
  X(d_msync_lock_busy) \
  X(pageout_mst_init_clips) \
  X(pageout_mst_init_clean) \
  X(d_mftbmp_stale) \
  X(dbg_idle_errors) \
  X(dbg_idle_busy) \
  X(dbg_idle_recent) \
  X(dbg_idle_sync_err) \
  X(dbg_idle_sync_errno) \
  X(dbg_idle_gen) \
  X(dbg_idle_owner_ops) \
  X(dbg_idle_vdl_fails) \
  X(dbg_idle_active) \
  X(dbg_errors_line) \
  X(dbg_errors_count) \
  X(bulk_calls) \
  X(bulk_entries) \
  X(bulk_cached) \
  X(bulk_mft) \
  X(bulk_index) \
  X(bulk_inode) \
  X(bulk_lost) \
  X(bulk_skipped) \
  X(bulk_snap_hits) \
  X(fsync_lazy_skips) \
  X(close_async) \
  X(vdl_lags) \
  X(vdl_commits) \
  X(vdl_commit_errors) \
  X(vdl_lost) \
  X(lazy_size_hits) \
  X(lazy_size_catch_ups) \
  X(vdl_load_commits) \
  X(vdl_sync_commits) \
  X(vdl_sync_fails) \
  X(vdl_passes) \
  X(vdl_conv_writes) \
  X(write_ubc_hits) \
  X(write_ubc_partial) \
  X(prealloc_hits) \
  X(prealloc_fails) \
  X(prealloc_trims) \
  X(prealloc_marks) \
  X(prealloc_trim_errors) \
  X(prealloc_trim_dead) \
  X(page_copy_hits) \
  X(page_copy_misses) \
  X(idx_copy_hits) \
  X(idx_copy_misses) \
  X(idx_ubc_hits) \
  X(idx_ra_reads) \
  X(idx_ra_pages) \
  X(d3b_bitmap_syncs) \
  X(d3b_deferred) \
  X(d3b_applied) \
  X(d3b_overflows) \
  X(trim_calls) \
  X(trim_extents) \
  X(trim_mib) \
  X(trim_errors) \
  X(trim_errno) \
  X(trim_unsupported) \
  X(d3b_enospc_flushes) \
  X(d3b_trap_mft_early) \
  X(al_runs) \
  X(al_fallbacks) \
  X(al_fill_skips) \
  X(al_maps) \
  X(al_errors) \
  X(al_vdl_zeros) \
  X(al_vdl_zero_mib) \
  X(al_vdl_zero_errors) \
  X(al_vdl_write_chunks) \
  X(al_vdl_write_intr) \
  X(al_inval_skips) \
  X(mkspace_bad) \
  X(mkspace_muse) \
  X(mkspace_aofs) \
  X(mkspace_mftno) \
  X(mft_mirr_usn_kept) \
  X(names_queued) \
  X(names_done) \
  X(names_failed) \
  X(rl_shrink_keeps) \
  X(vn_reclaims) \
  X(vn_reclaims_nested) \
  X(attr_stale_drops) \
  X(attr_stale_lookups) \
  X(attr_stale_last) \
  X(unmount_refused) \
  X(unmount_forced_busy) \
  X(unmount_sync_retries) \
  X(unmount_gate_timeouts) \
  X(inode_wait_timeouts) \
  X(inode_wait_lost) \
  X(vn_selfdeadlocks) \
  X(mft_ra_reads) \
  X(mrec_waits_unlocked) \
  X(mft_ra_bufs) \
  X(mft_ra_skips) \
  X(mft_ra_aborts) \
  X(xattr_fastneg_hits) \
  X(mrec_copies_held) \
  X(fsync_lazy_dirty_left) \
  X(sync_visits)

// Turns the two name lists above into ids and declares the variables and functions that work on
// them. One entry in NTFS_TUNABLES yields an id here and, through the same list in
// ntfs_sysctl.cpp, a variable holding its default, a row with its range and a sysctl leaf, so
// these stay in step. Settings flow inward: a write lands unchecked in ntfs_tunables and is
// clamped when the driver calls ntfs_tunable(). Statistics flow outward: the helpers below change
// ntfs_stats, and read-only leaves show the published part of it. An id does not say which volume
// is meant.
enum ntfs_tunable_id : int {
#define NTFS_X(name, dflt, lo, hi, descr) NTFS_TUN_##name,
  // Several entries are bit sets whose maximum is the sum of their bits, yet clamping treats them
  // as plain numbers. If journal is written as 2048, ntfs_tunable() returns 2047, which is every
  // bit on; if it is written as -1, the result is 0, every bit off. Bits that need another bit are
  // not checked either: 0x100 without 0x80 is within the range and comes back as it is, so that
  // test belongs to the code that uses the bit.
  NTFS_TUNABLES(NTFS_X)
#undef NTFS_X
  NTFS_TUN_COUNT
};

// A value belongs in this list when users of the tree may only read it. journal_log_max_ms and
// journal_want_max_ms are records as well, but they stand among the tunables: by their
// descriptions a write of 0 resets them, which the read-only leaves made from this list would not
// allow.
enum ntfs_stat_id : int {
// A counter has no default or range, so its list entry carries the name alone. That name does
// three jobs: it forms the id here, it names the leaf, and as a string it is the leaf's
// description. Renaming an entry therefore changes what users of the sysctl tree see, as well as
// the code that counts.
#define NTFS_X(name) NTFS_STAT_##name,
  // Adding a name here is enough to publish a counter, since the storage, the leaf and its place
  // in the registration table all come from this list. A name put in the middle shifts every later
  // id by one, so all code that includes this header has to be rebuilt together. The leaves are
  // still found by name, because their numbers are assigned automatically.
  NTFS_STATS(NTFS_X)
#undef NTFS_X
  NTFS_STAT_COUNT,  // the published counters, one leaf each
  // Counted for the driver's own tests and traces but not published: the
  // tunables tree keeps its fixed list of leaves.  (NTFS_STAT_COUNT itself
  // stays free: tests use it for "no counter".)
  NTFS_STAT_al_inval_loops = NTFS_STAT_COUNT + 1,
  // Takes the next value, NTFS_STAT_COUNT + 2. Being outside NTFS_STATS it gets neither a node nor
  // a table entry, so ntfs_stat_get() is the way to read it. A further unpublished counter goes
  // between this one and NTFS_STAT_ALL; placed after NTFS_STAT_ALL it would have no storage.
  NTFS_STAT_mrec_copies_dropped,  // private record copies freed while their inode lives
  // The size of the array, not a counter. It comes to NTFS_STAT_COUNT + 3: the published counters,
  // the slot at NTFS_STAT_COUNT that belongs to no counter, and the two unpublished ones. With 300
  // published names the ids would end at 299, the free slot would be 300, the unpublished pair 301
  // and 302, and the size 303. Because the free slot has storage, passing NTFS_STAT_COUNT to a
  // helper stays inside the array and disturbs no real counter.
  NTFS_STAT_ALL
};

// The variables behind the leaves.
extern int32_t ntfs_tunables[NTFS_TUN_COUNT];
// Sized by NTFS_STAT_ALL rather than NTFS_STAT_COUNT, since the unpublished counters lie past the
// published ones. The entries start at zero as static storage does. Change them through the
// helpers below: a plain increment from two threads can lose a count, and threads of different
// volumes share the same entry.
extern int32_t ntfs_stats[NTFS_STAT_ALL];
// These are kept apart from ntfs_stats because log sequence numbers and code addresses need 64
// bits, while the array and its helpers work on 32. None of the helpers below reaches them, so
// whoever stores one must write the whole value at once for a reader not to see half of it.
// ntfs_text_ref is declared in every build; only its leaf depends on QM_TEST_CHANNEL.
extern int64_t ntfs_journal_ckpt_lsn, ntfs_text_ref, ntfs_mkspace_dist, ntfs_mkspace_caller;
// Room for 31 characters and the terminating NUL. The leaf reads this buffer directly as a string,
// so a longer text has to be cut before it is stored, and the NUL must stay in place. The leaf
// takes its length from the definition with sizeof, so a new size has to be given both here and
// there.
extern char ntfs_dbg_errors_file[32];

// A tunable as read at its moment of use: its variable clamped to its range.
int32_t ntfs_tunable(ntfs_tunable_id id);
// The default, range and name of a tunable.
int32_t ntfs_tunable_default(ntfs_tunable_id id);
// The smallest value ntfs_tunable() can return for this id. It is not 0 for every tunable:
// c3_mft_chunk starts at 16 and idle_ms at 10, so writing 0 to either gives that minimum and does
// not switch anything off.
int32_t ntfs_tunable_min(ntfs_tunable_id id);
// The largest value ntfs_tunable() can return for this id. Entries without a practical limit use
// INT32_MAX, which no 32-bit value can exceed, so for them only the lower bound ever takes effect.
// As with the other lookups, the id must be below NTFS_TUN_COUNT, because it indexes the table
// without a check.
int32_t ntfs_tunable_max(ntfs_tunable_id id);
// Returns the list name as a string literal, so it stays valid for the life of the program and
// must not be freed. It equals the last part of the leaf's sysctl name, because both are made from
// the same macro argument; "vfs.generic.quillmere." in front of it gives the full name.
const char* ntfs_tunable_name(ntfs_tunable_id id);

// Statistics, atomically.
inline void ntfs_stat_inc(ntfs_stat_id id) {
  // Reading, adding and storing have to be one step here. With separate steps two threads could
  // both read 5 and both store 6, and one event would be missing from the count. The cast adds
  // only volatile to the pointer type; the entry is an int32_t already.
  kshim_atomic_inc32(reinterpret_cast<volatile int32_t*>(&ntfs_stats[id]));
}
// Meant for events that come in groups, where one addition replaces a loop of increments. The
// amount is signed, so a negative n lowers the entry. Nothing here limits the result, and a caller
// that counts in larger units has to convert before the call.
inline void ntfs_stat_add(ntfs_stat_id id, int32_t n) {
  // The amount comes first and the address second, unlike the increment and decrement calls, which
  // take the address alone.
  kshim_atomic_add32(n, reinterpret_cast<volatile int32_t*>(&ntfs_stats[id]));
}
// Suits entries that hold a current number rather than a running total. Each call should answer an
// earlier increment or addition, because there is no floor at zero: one decrement too many turns 0
// into -1, and the leaf shows it so.
inline void ntfs_stat_dec(ntfs_stat_id id) {
  // Since this is an atomic change like the increment, a matching pair cancels out in whatever
  // order threads run them. Lowering the entry with ntfs_stat_get() and ntfs_stat_set() instead
  // would overwrite a change made between the two calls.
  kshim_atomic_dec32(reinterpret_cast<volatile int32_t*>(&ntfs_stats[id]));
}
// Stores a last-value record.
void ntfs_stat_set(ntfs_stat_id id, int32_t value);
// Raises a maximum record to `value` when larger.
void ntfs_stat_max(ntfs_stat_id id, int32_t value);
// Works for the unpublished counters as well, which have no leaf to read. The load is atomic but
// relaxed and covers one entry only, so two counters read one after the other may belong to
// different moments. To measure what one operation adds, read the counter before and after it and
// take the difference; the entries are not cleared in between.
int32_t ntfs_stat_get(ntfs_stat_id id);

// Registers every node of the tree with the layer's registry, parent first
// (and creates the log lock); unregisters them all.
void ntfs_sysctl_register(void);
// Undoes ntfs_sysctl_register() and also releases the diagnostic ring. The variables are left as
// they are: a later registration shows tunables as last written, not at their defaults, and
// counters go on from their old values. The exception is journal_dev_features, which each
// registration sets back to -1.
void ntfs_sysctl_unregister(void);
// Nodes of the tree: 379 (380 in builds with the test channel).
int ntfs_sysctl_node_count(void);

#endif  // QM_NTFS_DRIVER_NTFS_SYSCTL_H_
