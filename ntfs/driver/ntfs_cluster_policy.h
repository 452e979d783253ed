// The cluster run policy: before the zone allocator (ntfs_lcnalloc.h) walks
// $Bitmap cluster by cluster, a data allocation may take whole free runs:
// files of at least `al_threshold` bytes get runs at least that long (by
// default the largest free run), and smaller requests, when `al` has bit 2,
// one run that holds all of them.
//
// To find long runs without scanning the bitmap, the volume keeps a summary
// of every chunk of 8 * PAGE_SIZE clusters (one page of $Bitmap):
//
//   chunk c = clusters [c << 17, (c + 1) << 17)
//   entry   = { free clusters, longest free run, free run at its start,
//               free run at its end (0 for a last chunk that is not full) }
//
// A free count of NTFS_AL_UNKNOWN marks an entry to be computed again from
// its page; every change of $Bitmap bits invalidates the entries it touches.
// An entry may still be stale (a change made elsewhere): runs put together
// from entries are measured on the page before they are taken.
//
// Locking: everything here runs under the cluster bitmap lock (exclusive for
// allocation; the summary is changed only under it) and $Bitmap's runlist
// lock shared.

#ifndef QM_NTFS_DRIVER_NTFS_CLUSTER_POLICY_H_
#define QM_NTFS_DRIVER_NTFS_CLUSTER_POLICY_H_

#include <cstdint>

#include "ntfs/driver/ntfs_bitmap.h"

struct ntfs_volume;

inline constexpr uint32_t NTFS_AL_UNKNOWN = 0xFFFFFFFF;

// One chunk's counts (16 bytes).
struct ntfs_al_entry {
  uint32_t free;     // NTFS_AL_UNKNOWN: not known
  uint32_t longest;
  uint32_t head;     // free run at the chunk's start
  uint32_t tail;     // free run at its end
};
static_assert(sizeof(ntfs_al_entry) == 16);

struct ntfs_al_summary {
  ntfs_al_entry* entries;
  uint64_t nr_entries;
  int64_t nr_clusters;
  uint32_t chunk_shift;   // PAGE_SHIFT + 3
  uint32_t computed;      // entries computed from their page
  uint32_t invalidated;   // entries invalidated
};

// A summary of `nr_clusters` clusters with every entry unknown; null when
// memory is short.
ntfs_al_summary* ntfs_al_summary_create(int64_t nr_clusters);
void ntfs_al_summary_free(ntfs_al_summary* s);
// Marks the entries of the chunks of [first, first + count) unknown.
void ntfs_al_summary_invalidate_range(ntfs_al_summary* s, int64_t first, int64_t count);
// The same on the volume's summary, when it has one.
void ntfs_al_summary_invalidate(ntfs_volume* vol, int64_t first, int64_t count);

// Strategies (`al_strategy`).
enum : int { NTFS_AL_NEXT_FIT = 0, NTFS_AL_BEST_FIT = 1, NTFS_AL_LARGEST = 2 };

struct ntfs_al_zone {
  int64_t start, end;  // clusters [start, end)
};

struct ntfs_al_request {
  int64_t wanted;   // clusters still to allocate
  int64_t min_run;  // the shortest run taken
  int64_t hint;     // cluster to try first, or -1
  int strategy;     // NTFS_AL_*
  int nr_zones;     // 0..4, searched in order
  ntfs_al_zone zones[4];
};

// Finds a free run for `req` in the bitmap read through `pages` (mapped read
// only), using and refreshing the summary `s`: 0 with *start and *length (at
// most req->wanted, at least req->min_run), 1 when there is none, or a
// negative errno when a page cannot be read.
int ntfs_al_find_run(ntfs_al_summary* s, const ntfs_bitmap_pages* pages, const ntfs_al_request* req,
                     int64_t* start, int64_t* length);

// Computes entry `chunk` of `s` from `page` (the chunk's page of $Bitmap).
void ntfs_al_entry_compute(ntfs_al_summary* s, uint64_t chunk, const uint8_t* page);

#endif  // QM_NTFS_DRIVER_NTFS_CLUSTER_POLICY_H_
