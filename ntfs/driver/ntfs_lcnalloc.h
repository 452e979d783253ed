// Cluster allocation and freeing on the cluster bitmap ($Bitmap).
//
// The volume's clusters fall into three zones:
//
//   0          mft_zone_start      mft_zone_end                nr_clusters
//   |  data zone 2  |    MFT zone     |        data zone 1          |
//
// The MFT zone is kept for $MFT growth; data goes to data zone 1 first, then
// to data zone 2, and only when both are full is the MFT zone halved to make
// room.  Each zone has a position where the next search starts
// (`mft_zone_pos`, `data1_zone_pos`, `data2_zone_pos`); a search that reaches
// the zone's end wraps once to its beginning.
//
// An allocation first asks the run policy (ntfs_cluster_policy.h) for whole
// free runs, then walks the bitmap bit by bit in zone order.  Freeing goes
// through the deferral of ntfs_deferred_free.h, which may keep freed clusters
// marked in use until the records that freed them (and, under the journal,
// their transaction) are on disk.
//
// Locking: the cluster bitmap lock (`lcnbmp_lock`) exclusive serialises
// allocation, freeing and the promotion of fresh frees; it guards the zone
// positions, the free cluster count and the allocator state below.  $Bitmap's
// runlist lock is held shared while its pages are mapped.  The MFT bitmap
// growth takes the cluster bitmap lock inside the MFT bitmap lock.

#ifndef QM_NTFS_DRIVER_NTFS_LCNALLOC_H_
#define QM_NTFS_DRIVER_NTFS_LCNALLOC_H_

#include <atomic>
#include <cstdint>

#include "kvfs/kpi/uio.h"
#include "ntfs/driver/ntfs_bitmap.h"
#include "ntfs/driver/ntfs_runlist.h"

struct ntfs_volume;
struct ntfs_inode;
struct ntfs_attr_cursor;
struct ntfs_al_summary;

// Zones of ntfs_cluster_alloc.
enum : int { MFT_ZONE = 0, DATA_ZONE = 1, LAST_ZONE = DATA_ZONE };

// Kinds of a cluster free: the data of a file (a $DATA attribute of a record
// numbered 16 or above), metadata (anything else), or at once.  Data and
// metadata frees go through the deferral (ntfs_deferred_free.h).
enum : int { NTFS_FREE_DATA = 0, NTFS_FREE_METADATA = 1, NTFS_FREE_NOW = 2 };

// A cluster run freed under full write-ahead logging, kept in use for the
// allocator until its transaction is durable (32 bytes).
struct ntfs_fresh_free {
  uint64_t first;
  uint64_t count;
  uint64_t ticket;  // transaction number of the free
  uint32_t kind;    // NTFS_FREE_DATA or NTFS_FREE_METADATA
  uint32_t unused;
};
static_assert(sizeof(ntfs_fresh_free) == 32);
inline constexpr uint32_t NTFS_FRESH_FREE_MAX = 16384;

// The allocator's state of a volume (`vol->lcnalloc`), made at mount by
// ntfs_lcnalloc_init.  Each part is optional: without the fresh-free list
// (and its scratch page, which go together) fresh frees are not tracked;
// without the summary or the copy page the run policy is off.  Guarded by the
// cluster bitmap lock.
struct ntfs_lcnalloc {
  ntfs_fresh_free* fresh;       // NTFS_FRESH_FREE_MAX entries, or null
  uint32_t nr_fresh;
  // Fresh frees made usable so far (only grows; written under the lock, read
  // without it): an operation that ran out of space compares it with the
  // count before it started.
  std::atomic<uint64_t> promoted{0};
  // Bumped at every change of the fresh-free list (ntfs_fresh_frees_changed).
  uint64_t fresh_gen = 1;
  // A page: the fresh frees that fall into $Bitmap's page at byte
  // `scratch_offset`, for the fresh-free list of generation `scratch_gen` (0:
  // nothing there yet); `scratch_any` false when none do (the page is then
  // not cleared).  Both stages of an allocation read it; it is made again
  // only when the page asked for or the list changed.
  uint8_t* scratch;
  int64_t scratch_offset = 0;
  uint64_t scratch_gen = 0;
  bool scratch_any = false;
  ntfs_al_summary* summary;     // or null
  uint8_t* copy;                // a page: $Bitmap's page with the fresh frees marked, for the policy
  uio_t copy_uio;               // the page-copy context
  // The pages of $Bitmap: its page cache (set at mount), or memory in
  // tests.  Every change of $Bitmap bits goes through them.
  ntfs_bitmap_pages pages;
};

// Records a change of `la`'s fresh-free list (an entry added, grown or
// dropped), so that the marks of fresh frees made for it are made again.
inline void ntfs_fresh_frees_changed(ntfs_lcnalloc* la) { la->fresh_gen++; }

// Sets up the state at mount, after the zones are set (keeping them as the
// mount-time zone), freeing what an earlier set-up made: 0; parts that
// cannot be had stay off.  ntfs_lcnalloc_destroy frees it all (unmount).
int ntfs_lcnalloc_init(ntfs_volume* vol);
void ntfs_lcnalloc_destroy(ntfs_volume* vol);

// Allocates `count` clusters for VCNs from `start_vcn`, near `start_lcn`
// (-1: the zone's position), from `zone` (MFT_ZONE or DATA_ZONE).  On
// success *runlist (its old array freed) holds the runs from start_vcn,
// adjacent runs merged, ended by an element of length 0 whose LCN is
// LCN_ENOENT when `is_extension` (the runs extend an attribute) else
// LCN_RL_NOT_MAPPED; a count of 0 gives an empty runlist.  ENOSPC when the
// zones cannot hold it (nothing stays allocated), ENOMEM, EIO, or a page
// error; ENXIO without $Bitmap.  A negative VCN or count, a hint below -1 or
// an unknown zone is fatal.
int ntfs_cluster_alloc(ntfs_volume* vol, VCN start_vcn, int64_t count, LCN start_lcn, int zone,
                       bool is_extension, ntfs_runlist* runlist);

// Frees the clusters of attribute inode `ni` from `start_vcn` (`count`
// clusters, -1: to the end); *nr_freed (optional) gets the clusters freed.
// `ctx` (optional) is a search cursor the caller holds on the attribute.
// Takes the cluster bitmap lock; the caller holds ni's runlist lock
// exclusively.  0 or an errno (every cluster freed so far is then taken back).
int ntfs_cluster_free(ntfs_inode* ni, VCN start_vcn, int64_t count, ntfs_attr_cursor* ctx,
                      int64_t* nr_freed);
// The same with the cluster bitmap lock held; `is_rollback` sets the bits
// again instead (the undo of a failed free), without messages.
int ntfs_cluster_free_nolock(ntfs_inode* ni, VCN start_vcn, int64_t count, ntfs_attr_cursor* ctx,
                             int64_t* nr_freed, bool is_rollback);

// The kind of the frees of attribute inode `ni`'s clusters: a file's data
// (which the log never describes) or metadata.
int ntfs_free_kind_of(const ntfs_inode* ni);

// Frees [start_vcn, start_vcn + count) (count -1: to the end) of a runlist
// without an inode, as `kind` (NTFS_FREE_*).  A bad run after the first is
// logged, marks the volume and is skipped: 0 once the first run was freed.
int ntfs_cluster_free_from_rl_kind(ntfs_volume* vol, const ntfs_run_entry* rl, VCN start_vcn,
                                   int64_t count, int64_t* nr_freed, int kind);
inline int ntfs_cluster_free_from_rl(ntfs_volume* vol, const ntfs_run_entry* rl, VCN start_vcn,
                                     int64_t count, int64_t* nr_freed) {
  return ntfs_cluster_free_from_rl_kind(vol, rl, start_vcn, count, nr_freed, NTFS_FREE_METADATA);
}
// The same with the cluster bitmap lock held, kind metadata.
int ntfs_cluster_free_from_rl_nolock(ntfs_volume* vol, const ntfs_run_entry* rl, VCN start_vcn,
                                     int64_t count, int64_t* nr_freed);

// ---- the parts of an allocation (ntfs_zone_alloc.cpp) -------------------------
// With the cluster bitmap lock held; `pages` are $Bitmap's.

// The runs taken so far by one allocation.
struct ntfs_alloc_runs {
  ntfs_runlist rl;    // the runs, without an end element
  VCN next_vcn;       // the VCN of the next cluster taken
  int64_t clusters;   // clusters taken
};
// Appends a run of clusters, merged with the last one when adjacent: 0 or
// ENOMEM.
int ntfs_alloc_runs_append(ntfs_alloc_runs* runs, LCN lcn, int64_t length);

// Restores a halved MFT zone to its mount-time size (before an MFT-zone
// allocation, with `mft_grow` bit 1).
void ntfs_mft_zone_restore(ntfs_volume* vol);

// The run policy: takes whole runs for a data allocation of `count` clusters
// from `start_vcn` near `hint`; answers the clusters still to allocate (the
// zone allocator's part) or a negative errno.
int64_t ntfs_al_allocate(ntfs_volume* vol, const ntfs_bitmap_pages* pages, ntfs_alloc_runs* runs,
                         VCN start_vcn, int64_t count, LCN hint);

// The zone allocator: takes `count` clusters bit by bit from `zone` near
// `hint` (-1: the zone's position), moving the zone positions, halving the
// MFT zone for a data request when the data zones are full.  0, ENOSPC,
// ENOMEM, or a page error (the clusters taken stay in *runs).
int ntfs_zone_alloc(ntfs_volume* vol, const ntfs_bitmap_pages* pages, ntfs_alloc_runs* runs,
                    int64_t count, LCN hint, int zone);

// Sets or clears [first, first + count) in $Bitmap through the allocator's
// pages, invalidating the policy's summary over it.
int ntfs_lcn_bits_set(ntfs_volume* vol, int64_t first, int64_t count, uint8_t value,
                      bool is_rollback);

#endif  // QM_NTFS_DRIVER_NTFS_LCNALLOC_H_
