// Frees that wait: the deferred clear with its two stages, fresh cluster
// frees, the fresh record table, and the TRIM of cleared runs.

#include "ntfs/driver/ntfs_deferred_free.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "kvfs/kpi/buf.h"
#include "kvfs/kpi/locks.h"
#include "kvfs/kpi/ubc.h"
#include "kvfs/kpi/vfs.h"
#include "kvfs/kpi/vnode.h"
#include "kvfs/kpi/vnode_if.h"
#include "ntfs/core/ntfs_log.h"
#include "ntfs/driver/ntfs_cluster_policy.h"
#include "ntfs/driver/ntfs_dirty.h"
#include "ntfs/driver/ntfs_inode.h"
#include "ntfs/driver/ntfs_jdiag.h"
#include "ntfs/driver/ntfs_journal.h"
#include "ntfs/driver/ntfs_lcnalloc.h"
#include "ntfs/driver/ntfs_sysctl.h"
#include "ntfs/driver/ntfs_vfsops.h"
#include "ntfs/driver/ntfs_volume.h"
#include "platform/errno/qerrno.h"

namespace {

// Journal diagnostic events of record frees: queued, or cleared at once
// because the list was full.
constexpr uint32_t kJdiagRecordFreeQueued = 1;
constexpr uint32_t kJdiagRecordFreeListFull = 2;

constexpr size_t kListsBytes = size_t{4} * NTFS_D3B_LIST_MAX * sizeof(ntfs_d3b_entry);
constexpr size_t kFreshRecordsBytes = size_t{NTFS_FRESH_RECORD_SLOTS} * sizeof(ntfs_fresh_record);
constexpr size_t kTrimExtentsBytes = size_t{NTFS_TRIM_EXTENTS_MAX} * sizeof(dk_extent_t);

// The bitmap a list belongs to.
bool IsClusterList(int list) { return list == NTFS_D3B_CLUSTERS || list == NTFS_D3B_CLUSTERS_IN_FLIGHT; }

lck_rw_t* ListLock(ntfs_volume* vol, int list) {
  return IsClusterList(list) ? vol->lcnbmp_lock : vol->mftbmp_lock;
}

// Clears a run in the bitmap of `list`.
int ClearRun(ntfs_volume* vol, int list, uint64_t first, uint64_t count) {
  if (IsClusterList(list)) {
    return ntfs_lcn_bits_set(vol, static_cast<int64_t>(first), static_cast<int64_t>(count), 0, false);
  }
  return ntfs_mftbmp_bits_set(vol, static_cast<int64_t>(first), static_cast<int64_t>(count), 0, false);
}

// Slot of record `record` in the fresh record table.
uint32_t FreshRecordSlot(int64_t record) {
  const uint64_t h = static_cast<uint64_t>(record) * 0x3779B97F4A7C15ULL;
  return static_cast<uint32_t>((h >> 40) % NTFS_FRESH_RECORD_SLOTS);
}

// A free about to be cleared at once under full write-ahead logging, its
// fresh-free list and its queue full: the space may be handed out again
// before the transaction that freed it is durable, which the log cannot
// describe.  The journal commits soon and the volume's dirty bit goes to
// disk until a clean checkpoint.
void FreedAtOnceUnderTheLog(ntfs_volume* vol) {
  if ((ntfs_tunable(NTFS_TUN_journal_review) & 0x100) == 0 || !j_wal_active(vol)) return;
  j_request_commit(vol, J_COMMIT_IMMEDIATE_FREE);
  j_free_risk(vol, J_FREE_RISK_AT_ONCE);
}

int64_t DurableTransaction(ntfs_volume* vol) {
  int64_t durable = -1, checkpointed = -1;
  j_commit_progress(vol, &durable, &checkpointed);
  return durable;
}

// The TRIM thread call: sends the collected extents to the device in
// batches, learning once per mount whether the device can unmap.
void TrimCall(thread_call_param_t param0, thread_call_param_t /*param1*/) {
  auto* vol = static_cast<ntfs_volume*>(param0);
  ntfs_deferred* d = vol->deferred;
  vfs_context_t ctx = vfs_context_current();
  if (d->trim_state == NTFS_TRIM_UNKNOWN) {
    uint32_t features = 0;
    int e = VNOP_IOCTL(vol->dev_vp, DKIOCGETFEATURES, reinterpret_cast<caddr_t>(&features), 0, ctx);
    if (e != 0 || (features & DK_FEATURE_UNMAP) == 0) {
      d->trim_state = NTFS_TRIM_OFF;
      ntfs_stat_inc(NTFS_STAT_trim_unsupported);
    } else {
      d->trim_state = NTFS_TRIM_SUPPORTED;
    }
  }
  if (d->trim_state == NTFS_TRIM_SUPPORTED) {
    uint64_t total = 0;
    for (uint32_t i = 0; i < d->trim_count; i += NTFS_TRIM_BATCH) {
      const uint32_t n = std::min(NTFS_TRIM_BATCH, d->trim_count - i);
      dk_unmap_t unmap{d->trim_extents + i, n, 0};
      int e = VNOP_IOCTL(vol->dev_vp, DKIOCUNMAP, reinterpret_cast<caddr_t>(&unmap), 0, ctx);
      if (e != 0) {
        ntfs_stat_inc(NTFS_STAT_trim_errors);
        ntfs_stat_set(NTFS_STAT_trim_errno, e);
        d->trim_state = NTFS_TRIM_OFF;
        break;
      }
      ntfs_stat_inc(NTFS_STAT_trim_calls);
      ntfs_stat_add(NTFS_STAT_trim_extents, static_cast<int32_t>(n));
      for (uint32_t j = 0; j < n; j++) total += d->trim_extents[i + j].length;
    }
    ntfs_stat_add(NTFS_STAT_trim_mib, static_cast<int32_t>(total >> 20));
  }
  lck_mtx_lock(d->trim_lock);
  d->trim_done = 1;
  wakeup(&d->trim_done);
  lck_mtx_unlock(d->trim_lock);
}

// Step 1 of a cluster clear, with the TRIM mutex held: unmaps on the device
// the runs about to be cleared that are long enough, while they are still
// marked in use.
void TrimRuns(ntfs_volume* vol, ntfs_deferred* d, bool force) {
  const int64_t min_bytes = ntfs_tunable(NTFS_TUN_trim);
  if (min_bytes <= 0 || d->trim_state == NTFS_TRIM_OFF || d->trim_call == nullptr ||
      d->trim_extents == nullptr || vol->dev_vp == nullptr || ntfs_volume_dead(vol)) {
    return;
  }
  const uint64_t cluster_size = vol->cluster_size;
  uint32_t n = 0;
  lck_rw_lock_shared(vol->lcnbmp_lock);
  const int lists[2] = {NTFS_D3B_CLUSTERS_IN_FLIGHT, NTFS_D3B_CLUSTERS};
  for (int k = 0; k < (force ? 2 : 1); k++) {
    const ntfs_d3b_entry* list = d->lists[lists[k]];
    for (uint32_t i = 0; i < d->counts[lists[k]] && n < NTFS_TRIM_EXTENTS_MAX; i++) {
      const uint64_t bytes = list[i].count * cluster_size;
      if (bytes < static_cast<uint64_t>(min_bytes)) continue;
      d->trim_extents[n++] = dk_extent_t{list[i].first * cluster_size, bytes};
    }
  }
  lck_rw_unlock_shared(vol->lcnbmp_lock);
  if (n == 0) return;
  d->trim_count = n;
  d->trim_done = 0;
  thread_call_enter(d->trim_call);
  while (d->trim_done == 0) msleep(&d->trim_done, d->trim_lock, 0, "ntfs_trim", nullptr);
}

}  // namespace

int ntfs_d3b_init(ntfs_volume* vol) {
  ntfs_d3b_destroy(vol);
  auto* d = new (std::nothrow) ntfs_deferred();
  if (d == nullptr) return Q_ENOMEM;
  // The lists, the fresh-record table and the TRIM's extents are pages of
  // their own, taken as they are written: a mount that frees nothing writes
  // none of them, and from the heap their 516 KiB were cleared by hand at
  // every read-write mount.
  auto* lists = static_cast<ntfs_d3b_entry*>(kshim_alloc_pages(kListsBytes));
  if (lists != nullptr) {
    for (size_t k = 0; k < 4; k++) d->lists[k] = lists + k * NTFS_D3B_LIST_MAX;
  }
  d->fresh_records = static_cast<ntfs_fresh_record*>(kshim_alloc_pages(kFreshRecordsBytes));
  d->trim_lock = lck_mtx_alloc_init(ntfs_lock_grp, nullptr);
  if (d->trim_lock != nullptr) {
    d->trim_call = thread_call_allocate(TrimCall, vol);
    d->trim_extents = static_cast<dk_extent_t*>(kshim_alloc_pages(kTrimExtentsBytes));
  }
  // The MFT bitmap's pages through its page cache; a test without the inode
  // gives pages of its own.
  if (vol->mftbmp_ni != nullptr) d->mftbmp_pages = ntfs_bitmap_pages_of(vol->mftbmp_ni);
  vol->deferred = d;
  return 0;
}

void ntfs_d3b_destroy(ntfs_volume* vol) {
  ntfs_deferred* d = vol->deferred;
  if (d == nullptr) return;
  vol->deferred = nullptr;
  if (d->trim_call != nullptr) {
    thread_call_cancel_wait(d->trim_call);
    thread_call_free(d->trim_call);
  }
  if (d->trim_lock != nullptr) lck_mtx_free(d->trim_lock, ntfs_lock_grp);
  kshim_free_pages(d->trim_extents, kTrimExtentsBytes);
  kshim_free_pages(d->fresh_records, kFreshRecordsBytes);
  kshim_free_pages(d->lists[0], kListsBytes);
  delete d;
}

int ntfs_d3b_queue(ntfs_volume* vol, int list, uint64_t first, uint64_t count) {
  ntfs_deferred* d = vol->deferred;
  if ((ntfs_tunable(NTFS_TUN_d3b) & 2) == 0 || count == 0 || d == nullptr || d->lists[list] == nullptr) {
    return 0;
  }
  const uint64_t ticket = j_commit_ticket(vol);
  ntfs_d3b_entry* entries = d->lists[list];
  uint32_t& n = d->counts[list];
  const bool records = list == NTFS_D3B_RECORDS;
  if (n > 0 && entries[n - 1].first + entries[n - 1].count == first && entries[n - 1].ticket == ticket) {
    entries[n - 1].count += count;
  } else if (n >= NTFS_D3B_LIST_MAX) {
    ntfs_stat_inc(NTFS_STAT_d3b_overflows);
    if (records) jdiag_event(kJdiagRecordFreeListFull, static_cast<uint32_t>(ticket), first, count);
    return 0;
  } else {
    entries[n++] = ntfs_d3b_entry{first, count, ticket};
  }
  if (records) jdiag_event(kJdiagRecordFreeQueued, static_cast<uint32_t>(ticket), first, count);
  ntfs_stat_inc(NTFS_STAT_d3b_deferred);
  if (ticket != 0) j_request_commit(vol, J_COMMIT_DEFERRED_FREE);
  return 1;
}

uint32_t ntfs_trim(ntfs_volume* vol, int list, bool force) {
  ntfs_deferred* d = vol->deferred;
  if (d == nullptr || d->lists[list] == nullptr) return 0;
  const bool clusters = list == NTFS_D3B_CLUSTERS;
  const int in_flight = list + 1;
  if (clusters && d->trim_lock != nullptr) {
    lck_mtx_lock(d->trim_lock);
    TrimRuns(vol, d, force);
  }
  lck_rw_t* lock = ListLock(vol, list);
  lck_rw_lock_exclusive(lock);
  const uint32_t pending = d->counts[list] + d->counts[in_flight];
  ntfs_inode* bitmap_ni = clusters ? vol->lcnbmp_ni : vol->mftbmp_ni;
  vnode_t vn = bitmap_ni != nullptr ? bitmap_ni->vn : nullptr;
  if (pending == 0 || (vn != nullptr && vnode_get(vn) != 0)) {
    lck_rw_unlock_exclusive(lock);
    if (clusters && d->trim_lock != nullptr) lck_mtx_unlock(d->trim_lock);
    return 0;
  }
  if (bitmap_ni != nullptr) lck_rw_lock_shared(bitmap_ni->rl.lock);
  auto clear_all = [&](int k) {
    for (uint32_t i = 0; i < d->counts[k]; i++) {
      const ntfs_d3b_entry& e = d->lists[k][i];
      if (ClearRun(vol, list, e.first, e.count) == 0) {
        ntfs_stat_inc(NTFS_STAT_d3b_applied);
      } else {
        // The run stays marked in use: lost space, never a double use.
        NVolSetErrors(vol, "ntfs_deferred_free", __LINE__);
      }
    }
  };
  clear_all(in_flight);
  if (force) {
    clear_all(list);
    d->counts[in_flight] = 0;
  } else {
    memcpy(d->lists[in_flight], d->lists[list], d->counts[list] * sizeof(ntfs_d3b_entry));
    d->counts[in_flight] = d->counts[list];
  }
  d->counts[list] = 0;
  if (bitmap_ni != nullptr) lck_rw_unlock_shared(bitmap_ni->rl.lock);
  if (vn != nullptr) vnode_put(vn);
  lck_rw_unlock_exclusive(lock);
  if (clusters && d->trim_lock != nullptr) lck_mtx_unlock(d->trim_lock);
  return pending;
}

namespace {

// Whether the transaction of the last apply is durable.  That transaction
// was the running one when the apply came; when it is running still and
// holds nothing, everything captured before the apply is in the one before
// it, and that one decides (else an apply followed by no further change
// would hold the frees back until the next mount).
bool LastApplyDurable(ntfs_volume* vol, uint64_t last) {
  if (last == 0 || j_ticket_durable(vol, last)) return true;
  return j_commit_ticket(vol) == last && j_capture_idle(vol) && j_ticket_durable(vol, last - 1);
}

}  // namespace

void ntfs_d3b_apply(ntfs_volume* vol, bool force) {
  ntfs_deferred* d = vol->deferred;
  if (d == nullptr || NVolReadOnly(vol)) return;
  const uint64_t t = j_commit_ticket(vol);
  if (force || t == 0) {
    d->last_apply.store(0);
  } else {
    uint64_t last = d->last_apply.load();
    if (!LastApplyDurable(vol, last)) return;
    if (!d->last_apply.compare_exchange_strong(last, t)) return;
  }
  const uint32_t clusters = ntfs_trim(vol, NTFS_D3B_CLUSTERS, false);
  const uint32_t records = ntfs_trim(vol, NTFS_D3B_RECORDS, false);
  if (clusters + records != 0) ntfs_dirty_owner_touch(vol);
}

int ntfs_cluster_bits_free(ntfs_volume* vol, int64_t first, int64_t count, int kind) {
  if (kind == NTFS_FREE_NOW) return ntfs_lcn_bits_set(vol, first, count, 0, false);
  ntfs_lcnalloc* la = vol->lcnalloc;
  if (la != nullptr && la->fresh != nullptr && j_wal_active(vol)) {
    if (la->nr_fresh < NTFS_FRESH_FREE_MAX) {
      int e = ntfs_lcn_bits_set(vol, first, count, 0, false);
      if (e != 0) return e;
      const uint64_t ticket = j_wal_ticket(vol);
      if (ticket != 0) {
        ntfs_fresh_free* last = la->nr_fresh > 0 ? &la->fresh[la->nr_fresh - 1] : nullptr;
        if (last != nullptr && last->first + last->count == static_cast<uint64_t>(first) &&
            last->ticket == ticket && last->kind == static_cast<uint32_t>(kind)) {
          last->count += static_cast<uint64_t>(count);
        } else {
          la->fresh[la->nr_fresh++] = ntfs_fresh_free{static_cast<uint64_t>(first),
                                                      static_cast<uint64_t>(count), ticket,
                                                      static_cast<uint32_t>(kind), 0};
        }
        ntfs_fresh_frees_changed(la);
        ntfs_stat_inc(NTFS_STAT_ff_adds);
        if (kind == NTFS_FREE_METADATA) ntfs_stat_inc(NTFS_STAT_ff_meta);
        ntfs_stat_set(NTFS_STAT_ff_n, static_cast<int32_t>(la->nr_fresh));
      }
      return 0;
    }
    ntfs_stat_inc(NTFS_STAT_ff_overflows);
  }
  if (ntfs_d3b_queue(vol, NTFS_D3B_CLUSTERS, static_cast<uint64_t>(first), static_cast<uint64_t>(count))) {
    return 0;
  }
  FreedAtOnceUnderTheLog(vol);
  return ntfs_lcn_bits_set(vol, first, count, 0, false);
}

void ntfs_fresh_frees_promote(ntfs_volume* vol) {
  ntfs_lcnalloc* la = vol->lcnalloc;
  if (la == nullptr || la->fresh == nullptr || la->nr_fresh == 0) return;
  int64_t durable = -1, checkpointed = -1;
  j_commit_progress(vol, &durable, &checkpointed);
  uint32_t kept = 0;
  for (uint32_t i = 0; i < la->nr_fresh; i++) {
    const ntfs_fresh_free& f = la->fresh[i];
    const int64_t bound = f.kind == NTFS_FREE_DATA ? durable : checkpointed;
    if (bound >= 0 && f.ticket <= static_cast<uint64_t>(bound)) {
      ntfs_al_summary_invalidate(vol, static_cast<int64_t>(f.first), static_cast<int64_t>(f.count));
      ntfs_stat_inc(NTFS_STAT_ff_promoted);
      continue;
    }
    la->fresh[kept++] = f;
  }
  if (kept != la->nr_fresh) {
    la->promoted.fetch_add(la->nr_fresh - kept, std::memory_order_relaxed);
    ntfs_fresh_frees_changed(la);
  }
  la->nr_fresh = kept;
  ntfs_stat_set(NTFS_STAT_ff_n, static_cast<int32_t>(kept));
}

bool ntfs_fresh_free_contains(ntfs_volume* vol, int64_t cluster) {
  const ntfs_lcnalloc* la = vol->lcnalloc;
  if (la == nullptr || la->fresh == nullptr) return false;
  for (uint32_t i = 0; i < la->nr_fresh; i++) {
    const ntfs_fresh_free& f = la->fresh[i];
    if (static_cast<uint64_t>(cluster) >= f.first && static_cast<uint64_t>(cluster) - f.first < f.count) return true;
  }
  return false;
}

bool ntfs_fresh_frees_pending(ntfs_volume* vol) {
  const ntfs_lcnalloc* la = vol->lcnalloc;
  return la != nullptr && la->fresh != nullptr && la->nr_fresh != 0;
}

uint64_t ntfs_fresh_frees_promoted(ntfs_volume* vol) {
  const ntfs_lcnalloc* la = vol->lcnalloc;
  return la != nullptr ? la->promoted.load(std::memory_order_relaxed) : 0;
}

bool ntfs_fresh_frees_left(ntfs_volume* vol, uint64_t promoted) {
  if (vol->lcnalloc == nullptr) return false;
  lck_rw_lock_exclusive(vol->lcnbmp_lock);
  ntfs_fresh_frees_promote(vol);
  const bool left = ntfs_fresh_frees_pending(vol) || ntfs_fresh_frees_promoted(vol) != promoted;
  lck_rw_unlock_exclusive(vol->lcnbmp_lock);
  return left;
}

int ntfs_mft_bit_free(ntfs_volume* vol, ntfs_inode* /*mftbmp_ni*/, int64_t record, bool may_defer) {
  ntfs_deferred* d = vol->deferred;
  bool table_full = false;
  if ((ntfs_tunable(NTFS_TUN_journal) & 0x400) != 0 && d != nullptr && d->fresh_records != nullptr &&
      j_wal_active(vol)) {
    const uint64_t t = j_wal_ticket(vol);
    if (t == 0) return ntfs_mftbmp_bits_set(vol, record, 1, 0, false);
    const int64_t durable = DurableTransaction(vol);
    if (durable >= 0 && d->fresh_records_max <= static_cast<uint64_t>(durable)) {
      ntfs_fresh_records_reset_if_durable(vol);
    }
    const uint32_t home = FreshRecordSlot(record);
    for (uint32_t p = 0; p < NTFS_FRESH_RECORD_PROBES; p++) {
      ntfs_fresh_record& slot = d->fresh_records[(home + p) % NTFS_FRESH_RECORD_SLOTS];
      const bool durable_slot = durable >= 0 && slot.ticket <= static_cast<uint64_t>(durable);
      if (slot.record_plus_one != 0 && slot.record_plus_one != static_cast<uint64_t>(record) + 1 &&
          !durable_slot) {
        continue;
      }
      slot = ntfs_fresh_record{static_cast<uint64_t>(record) + 1, t};
      d->fresh_records_max = std::max(d->fresh_records_max, t);
      int e = ntfs_mftbmp_bits_set(vol, record, 1, 0, false);
      if (e == 0) ntfs_stat_inc(NTFS_STAT_f1b_frees);
      return e;
    }
    ntfs_stat_inc(NTFS_STAT_f1b_overflows);
    table_full = true;
  }
  if (may_defer && ntfs_d3b_queue(vol, NTFS_D3B_RECORDS, static_cast<uint64_t>(record), 1)) return 0;
  if (table_full) FreedAtOnceUnderTheLog(vol);
  return ntfs_mftbmp_bits_set(vol, record, 1, 0, false);
}

void ntfs_fresh_records_reset_if_durable(ntfs_volume* vol) {
  ntfs_deferred* d = vol->deferred;
  if (d == nullptr || d->fresh_records == nullptr || d->fresh_records_max == 0) return;
  const int64_t durable = DurableTransaction(vol);
  if (durable < 0 || d->fresh_records_max > static_cast<uint64_t>(durable)) return;
  memset(d->fresh_records, 0, kFreshRecordsBytes);
  d->fresh_records_max = 0;
  ntfs_stat_inc(NTFS_STAT_f1b_resets);
}

bool ntfs_fresh_record_busy(ntfs_volume* vol, int64_t record) {
  const ntfs_deferred* d = vol->deferred;
  if (d == nullptr || d->fresh_records == nullptr || d->fresh_records_max == 0) return false;
  const int64_t durable = DurableTransaction(vol);
  const uint32_t home = FreshRecordSlot(record);
  for (uint32_t p = 0; p < NTFS_FRESH_RECORD_PROBES; p++) {
    const ntfs_fresh_record& slot = d->fresh_records[(home + p) % NTFS_FRESH_RECORD_SLOTS];
    if (slot.record_plus_one == 0) return false;
    if (slot.record_plus_one == static_cast<uint64_t>(record) + 1) {
      return durable < 0 || slot.ticket > static_cast<uint64_t>(durable);
    }
  }
  return false;
}

void ntfs_d3b_records_cut(ntfs_volume* vol, int64_t end) {
  ntfs_deferred* d = vol->deferred;
  if (d == nullptr || d->lists[NTFS_D3B_RECORDS] == nullptr) return;
  for (int k : {NTFS_D3B_RECORDS, NTFS_D3B_RECORDS_IN_FLIGHT}) {
    uint32_t kept = 0;
    for (uint32_t i = 0; i < d->counts[k]; i++) {
      ntfs_d3b_entry e = d->lists[k][i];
      if (static_cast<int64_t>(e.first) >= end) continue;
      if (static_cast<int64_t>(e.first + e.count) > end) e.count = static_cast<uint64_t>(end) - e.first;
      d->lists[k][kept++] = e;
    }
    d->counts[k] = kept;
  }
}

namespace {

// Whether cluster frees wait in the queue or in flight.
bool ClusterFreesWait(ntfs_volume* vol, ntfs_deferred* d) {
  lck_rw_lock_shared(vol->lcnbmp_lock);
  const bool waiting = d->counts[NTFS_D3B_CLUSTERS] != 0 || d->counts[NTFS_D3B_CLUSTERS_IN_FLIGHT] != 0;
  lck_rw_unlock_shared(vol->lcnbmp_lock);
  return waiting;
}

// How long a full volume waits for the journal to make the first stage of
// its frees durable: the idle commit and checkpoint come 2 s after the
// volume's last change.
constexpr int kEnospcWaitMs = 10;
constexpr int kEnospcWaitSteps = 600;

// An $MFT flush as a change of the volume: inside the dirty window (its
// apply clears bitmap bits).
void FlushInWindow(ntfs_volume* vol) {
  int token = 0;
  if (ntfs_dirty_enter(vol, &token) != 0) return;
  ntfs_mft_flush_dirty(vol);
  ntfs_dirty_exit(vol, token);
}

}  // namespace

int ntfs_d3b_enospc_flush(ntfs_volume* vol) {
  ntfs_deferred* d = vol->deferred;
  if (d == nullptr || d->lists[0] == nullptr || NVolReadOnly(vol)) return 0;
  if (!ClusterFreesWait(vol, d)) return 0;
  ntfs_stat_inc(NTFS_STAT_d3b_enospc_flushes);
  FlushInWindow(vol);
  FlushInWindow(vol);
  // Under the journal the second stage waits until the transaction of the
  // first is durable: ask for the commit and wait for it (outside the
  // window, so that the volume can go quiet for it), a bounded time,
  // flushing again whenever the gate opens.
  for (int i = 0; i < kEnospcWaitSteps && !ntfs_volume_dead(vol); i++) {
    if (LastApplyDurable(vol, d->last_apply.load())) FlushInWindow(vol);
    if (!ClusterFreesWait(vol, d)) break;
    j_request_commit(vol, J_COMMIT_DEFERRED_FREE | J_COMMIT_SPACE_WAIT);
    IOSleep(kEnospcWaitMs);
  }
  return 1;
}

namespace {

// Writes the dirty pages of bitmap inode `ni` (waited when `wait`): 0, EIO
// without the inode or its vnode, or the write's error.
// XXX: the inode sync of the write side, which also writes the record's
// sizes, replaces the msync once it exists; a bitmap's sizes change only in
// the $MFT growth, which writes its records itself.
int SyncBitmap(ntfs_inode* ni, bool wait) {
  if (ni == nullptr || ni->vn == nullptr || vnode_get(ni->vn) != 0) return Q_EIO;
  off_t resid = 0;
  int e = ubc_msync(ni->vn, 0, ubc_getsize(ni->vn), &resid, UBC_PUSHDIRTY | (wait ? UBC_SYNC : 0));
  // ENXIO: a record allocation held the MFT bitmap's runlist while it waited
  // for one of the pages written; the pages were let go, so it goes on and
  // the write can be tried again soon.
  for (int i = 0; e == Q_ENXIO && i < 200 && !ntfs_volume_dead(ni->vol); i++) {
    IOSleep(1);
    e = ubc_msync(ni->vn, 0, ubc_getsize(ni->vn), &resid, UBC_PUSHDIRTY | (wait ? UBC_SYNC : 0));
  }
  vnode_put(ni->vn);
  return e == Q_ENOENT ? 0 : e;
}

}  // namespace

int ntfs_bitmaps_sync(ntfs_volume* vol, bool force) {
  if (!force && ((ntfs_tunable(NTFS_TUN_d3b) & 1) == 0 || NVolReadOnly(vol))) return 0;
  const uint32_t generation = vol->bitmap_generation.load();
  int error = 0;
  for (ntfs_inode* ni : {vol->lcnbmp_ni, vol->mftbmp_ni}) {
    int e = SyncBitmap(ni, true);
    if (error == 0) error = e;
  }
  if (error == 0) vol->bitmap_generation_synced.store(generation);
  ntfs_stat_inc(NTFS_STAT_d3b_bitmap_syncs);
  return error;
}

int ntfs_bitmaps_msync(ntfs_volume* vol) {
  if ((ntfs_tunable(NTFS_TUN_d3b) & 1) == 0 || NVolReadOnly(vol)) return 0;
  int error = 0;
  for (ntfs_inode* ni : {vol->lcnbmp_ni, vol->mftbmp_ni}) {
    int e = SyncBitmap(ni, false);
    if (error == 0) error = e;
  }
  return error;
}

void ntfs_mft_flush_dirty(ntfs_volume* vol) {
  if (vol->mft_ni == nullptr || vol->mft_ni->vn == nullptr) return;
  ntfs_bitmaps_sync(vol, false);
  vnode_t vn = vol->mft_ni->vn;
  if (vnode_get(vn) != 0) return;
  buf_flushdirtyblks(vn, 1, 0, "ntfs_mft_flush_dirty");
  vnode_put(vn);
  ntfs_stat_inc(NTFS_STAT_c3_rmdir_flushes);
  ntfs_d3b_apply(vol, false);
}

void ntfs_volume_settle(ntfs_volume* vol) {
  if (NVolReadOnly(vol) || ntfs_volume_dead(vol)) return;
  ntfs_mft_flush_dirty(vol);
  if (vol->deferred != nullptr) vol->deferred->last_apply.store(0);
  const uint32_t clusters = ntfs_trim(vol, NTFS_D3B_CLUSTERS, true);
  const uint32_t records = ntfs_trim(vol, NTFS_D3B_RECORDS, true);
  if (clusters + records != 0) ntfs_dirty_owner_touch(vol);
  // Without a journal a bitmap that did not reach the disk leaves the
  // volume's records and bitmaps out of step: the volume stays dirty.
  if (const int e = ntfs_bitmaps_sync(vol, true)) {
    ntfs_log_error("ntfs_volume_settle", vol->mp, "Failed to write the bitmaps (error %d).  Unmount and run chkdsk.", e);
    NVolSetErrors(vol, "ntfs_deferred_free", __LINE__);
  }
}

int ntfs_mftbmp_bits_set(ntfs_volume* vol, int64_t first, int64_t count, uint8_t value, bool is_rollback) {
  ntfs_deferred* d = vol->deferred;
  if (d == nullptr || d->mftbmp_pages.map == nullptr) return Q_ENXIO;
  return ntfs_bitmap_pages_set_run(vol, &d->mftbmp_pages, first, count, value, is_rollback);
}
