// Frees that wait: the bitmaps must not show a cluster or an MFT record free
// on disk before the $MFT records that freed it are written, and under the
// journal a freed cluster or record is not handed out again before the
// transaction that freed it is durable.  Three mechanisms:
//
//  - the deferred clear (`d3b` bit 2): frees are queued and reach the bitmap
//    only after two $MFT flushes, in two stages:
//
//        free --> queued --(apply after a flush)--> in flight
//                        --(the next apply)--> cleared in the bitmap
//
//    (under the journal an apply waits until the transaction of the
//    previous one is durable); the settle at mount and unmount clears
//    everything at once;
//  - fresh frees (full write-ahead logging): freed cluster runs are cleared
//    at once but listed, and the allocator treats them as used until the
//    journal reports them durable (checkpointed, for metadata);
//  - the fresh record table (journal bit 0x400): the same for MFT records.
//
// When queued cluster frees are cleared, runs of at least `trim` bytes are
// unmapped on the device first (TRIM), while they are still marked in use.
//
// Locking: the cluster lists (queued and in flight) are guarded by the
// cluster bitmap lock, the record lists and the fresh record table by the
// MFT bitmap lock, the fresh-free list (ntfs_lcnalloc.h) by the cluster
// bitmap lock.  A cluster apply holds the TRIM mutex across the TRIM, which
// runs as a thread call; the last-apply number changes by compare-and-swap so
// that concurrent flushes apply once per transaction.

#ifndef QM_NTFS_DRIVER_NTFS_DEFERRED_FREE_H_
#define QM_NTFS_DRIVER_NTFS_DEFERRED_FREE_H_

#include <atomic>
#include <cstdint>

#include "kvfs/kpi/disk.h"
#include "kvfs/kpi/locks.h"
#include "kvfs/kpi/thread_call.h"
#include "ntfs/driver/ntfs_bitmap.h"

struct ntfs_volume;
struct ntfs_inode;

// The four lists.
enum : int {
  NTFS_D3B_CLUSTERS = 0,            // cluster frees queued
  NTFS_D3B_CLUSTERS_IN_FLIGHT = 1,  // queued before the previous flush
  NTFS_D3B_RECORDS = 2,             // MFT record frees queued
  NTFS_D3B_RECORDS_IN_FLIGHT = 3,
};
inline constexpr uint32_t NTFS_D3B_LIST_MAX = 2048;

struct ntfs_d3b_entry {
  uint64_t first;   // cluster or record number
  uint64_t count;
  uint64_t ticket;  // transaction number of the free (0: none)
};

// A slot of the fresh record table.
struct ntfs_fresh_record {
  uint64_t record_plus_one;  // 0: empty
  uint64_t ticket;
};
inline constexpr uint32_t NTFS_FRESH_RECORD_SLOTS = 16384;
inline constexpr uint32_t NTFS_FRESH_RECORD_PROBES = 64;

// TRIM states.
enum : uint8_t { NTFS_TRIM_UNKNOWN = 0, NTFS_TRIM_SUPPORTED = 1, NTFS_TRIM_OFF = 2 };
inline constexpr uint32_t NTFS_TRIM_EXTENTS_MAX = 4096;
inline constexpr uint32_t NTFS_TRIM_BATCH = 256;

// The per-volume state (`vol->deferred`), made by ntfs_d3b_init.  A part that
// could not be had is null and its mechanism off.
struct ntfs_deferred {
  ntfs_d3b_entry* lists[4];  // NTFS_D3B_LIST_MAX entries each, or all null
  uint32_t counts[4];
  std::atomic<uint64_t> last_apply;  // transaction of the last apply; 0: none
  ntfs_fresh_record* fresh_records;  // NTFS_FRESH_RECORD_SLOTS, or null
  uint64_t fresh_records_max;        // the largest transaction number stored
  lck_mtx_t* trim_lock;              // held across a TRIM by the applying thread
  thread_call_t trim_call;
  dk_extent_t* trim_extents;         // NTFS_TRIM_EXTENTS_MAX, or null
  uint32_t trim_count;
  uint8_t trim_state;                // NTFS_TRIM_*
  uint8_t trim_done;                 // the thread call finished (msleep channel)
  // The pages of the MFT bitmap: its page cache (set at mount), or memory in
  // tests.
  ntfs_bitmap_pages mftbmp_pages;
};

// Creates and frees the state (mount, unmount).
int ntfs_d3b_init(ntfs_volume* vol);
void ntfs_d3b_destroy(ntfs_volume* vol);

// Queues a free of `count` from `first` on list NTFS_D3B_CLUSTERS or
// NTFS_D3B_RECORDS: 1 when queued, 0 when the caller must clear at once (the
// deferral is off or the list full).  REQUIRES: that list's bitmap lock held
// exclusive.
int ntfs_d3b_queue(ntfs_volume* vol, int list, uint64_t first, uint64_t count);

// Clears the in-flight list of clusters (NTFS_D3B_CLUSTERS) or records
// (NTFS_D3B_RECORDS) in its bitmap, TRIMming cluster runs first; without
// `force` the queued list then becomes the in-flight list, with it the queued
// runs are cleared too.  Answers how many entries were pending.  Takes the
// bitmap's lock.
uint32_t ntfs_trim(ntfs_volume* vol, int list, bool force);
// Applies both kinds after an $MFT flush, once per durable transaction.
void ntfs_d3b_apply(ntfs_volume* vol, bool force);
// Bitmaps first, then $MFT's dirty buffers, then ntfs_d3b_apply.
void ntfs_mft_flush_dirty(ntfs_volume* vol);
// For an operation that ran out of space: when cluster frees wait, flushes
// $MFT twice so that they reach the bitmap (under the journal waiting, a
// bounded time, until the first stage is durable) and answers 1 (retry);
// else 0.  Called outside the dirty window (each flush enters it), which
// must be free to close for the journal's idle commit.
int ntfs_d3b_enospc_flush(ntfs_volume* vol);
// At mount and unmount: flush, clear every waiting free, sync the bitmaps
// (a bitmap that cannot be written sets the volume's error flag).
void ntfs_volume_settle(ntfs_volume* vol);
// Writes both bitmaps (waited) when forced or with `d3b` bit 1: 0, EIO
// without a bitmap inode, or the write's error.
int ntfs_bitmaps_sync(ntfs_volume* vol, bool force);
// Starts writing both bitmaps' dirty pages through their page caches.
int ntfs_bitmaps_msync(ntfs_volume* vol);

// The clear of a freed cluster run (kind NTFS_FREE_*): fresh free, queued,
// or at once.  REQUIRES: the cluster bitmap lock held exclusive.
int ntfs_cluster_bits_free(ntfs_volume* vol, int64_t first, int64_t count, int kind);
// The clear of a freed record bit: fresh record, queued (when `may_defer`),
// or at once.  REQUIRES: the MFT bitmap lock held exclusive.
int ntfs_mft_bit_free(ntfs_volume* vol, ntfs_inode* mftbmp_ni, int64_t record, bool may_defer);

// Fresh frees (REQUIRES: the cluster bitmap lock held exclusive): drops the
// entries the journal made durable; whether a cluster is covered by one;
// whether any wait.
void ntfs_fresh_frees_promote(ntfs_volume* vol);
bool ntfs_fresh_free_contains(ntfs_volume* vol, int64_t cluster);
bool ntfs_fresh_frees_pending(ntfs_volume* vol);
// The count of fresh frees made usable so far (no lock needed).
uint64_t ntfs_fresh_frees_promoted(ntfs_volume* vol);
// For an operation that ran out of space, under the cluster bitmap lock
// (taken here): whether room may come from fresh frees, that is whether some
// still wait after the durable ones were dropped, or some were made usable
// since the count `promoted` read before the operation (the journal made
// them durable while it ran, and an allocation or free dropped them).
bool ntfs_fresh_frees_left(ntfs_volume* vol, uint64_t promoted);

// Fresh records (REQUIRES: the MFT bitmap lock held): empties the table when
// every entry is durable (before a search); whether record `record`, clear in
// the MFT bitmap, must still be taken as in use.
void ntfs_fresh_records_reset_if_durable(ntfs_volume* vol);
bool ntfs_fresh_record_busy(ntfs_volume* vol, int64_t record);
// Sets or clears [first, first + count) in the MFT bitmap through its pages:
// 0, ENXIO without them, or a page error.  REQUIRES: the MFT bitmap lock.
int ntfs_mftbmp_bits_set(ntfs_volume* vol, int64_t first, int64_t count, uint8_t value,
                         bool is_rollback);
// Drops from the record lists every entry at or beyond `end` (an entry that
// straddles it is cut): before stale MFT bitmap bits are cleared.
void ntfs_d3b_records_cut(ntfs_volume* vol, int64_t end);

#endif  // QM_NTFS_DRIVER_NTFS_DEFERRED_FREE_H_
