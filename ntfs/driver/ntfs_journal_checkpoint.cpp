// Journal checkpoints: how log space comes back.
//
// A clean checkpoint (j_space_checkpoint) may be written only when every
// block the journal logged is home, that is when the dirty block table is
// empty: the log can then start again at the checkpoint.  A fuzzy checkpoint
// (j_fuzzy_checkpoint, level bit 0x40) dumps the streams that the records a
// replay reads name (the open attribute table, every entry up to the last one
// in use) and the dirty block table as a dirty page table, so
// the log base moves up to the oldest block not home without waiting for the
// blocks to go.  The log thread tries a fuzzy checkpoint, then a home sync
// and a clean checkpoint, when the log is more than half full; a block that
// keeps the log base where it is through two space rounds is written home
// alone (j_stuck_block).
//
// Checkpoints run under the commit mutex; the dumps are built under the
// state mutex and written without it.  The stuck-block rule holds no journal
// mutex while it writes, and takes inode locks and $MFT's runlist lock only
// by trying.
//
// A thread that holds $MFT's runlist lock may be waiting for the log (a
// growth of $MFT does), so the log thread never waits for that lock: its
// home syncs, which map records through it, run on the journal's home call
// (j_log_home_sync), and the log thread stops waiting for one once the lock
// has stayed busy for 50 ms; the round then counts as a failed sync.

#include <algorithm>
#include <cstring>

#include "fsck/logfile/lfs_format.h"
#include "kvfs/kpi/buf.h"
#include "kvfs/kpi/disk.h"
#include "kvfs/kpi/kern_misc.h"
#include "kvfs/kpi/vfs.h"
#include "kvfs/kpi/vnode_if.h"
#include "ntfs/core/ntfs_log.h"
#include "ntfs/driver/ntfs_dirty.h"
#include "ntfs/driver/ntfs_inode.h"
#include "ntfs/driver/ntfs_jdiag.h"
#include "ntfs/driver/ntfs_journal_state.h"
#include "ntfs/driver/ntfs_sysctl.h"
#include "ntfs/driver/ntfs_vfsops.h"
#include "ntfs/driver/ntfs_volume.h"
#include "ntfs/layout/ntfs_attr_record.h"
#include "ntfs/layout/ntfs_mft_record.h"
#include "platform/errno/qerrno.h"

namespace {

constexpr uint32_t kJdiagSpaceCheckpoint = 20;
constexpr uint32_t kJdiagFuzzyCheckpoint = 21;
constexpr uint32_t kJdiagHomeSyncStart = 45;
constexpr uint32_t kJdiagHomeSyncEnd = 46;  // a: the sync's answer
constexpr uint32_t kJdiagFuzzyOldest = 56;
constexpr uint32_t kJdiagFuzzyOldestCommit = 57;
constexpr uint32_t kEntry = 40;              // open attribute and dirty page entries
constexpr uint32_t kRoomSpare = 16880;       // the checkpoint record and restart area, with margin
constexpr uint32_t kReviewStuckMftBuffer = 16;
constexpr uint32_t kReviewStuckMftForget = 1024;
constexpr uint32_t kStuckWriteAlone = 1;
constexpr uint32_t kStuckIndexSize = 2;

void Put16(uint8_t* p, uint16_t v) { memcpy(p, &v, 2); }
void Put32(uint8_t* p, uint32_t v) { memcpy(p, &v, 4); }
void Put64(uint8_t* p, uint64_t v) { memcpy(p, &v, 8); }

// The restart table header of `entries` entries of 40 bytes.
void TableHeader(uint8_t* t, uint32_t entries, uint32_t allocated, uint32_t first_free, uint32_t last_free) {
  memset(t, 0, RT_HEADER);
  Put16(t + RT_ENTRY_SIZE, kEntry);
  Put16(t + RT_ENTRY_COUNT, static_cast<uint16_t>(entries));
  Put16(t + RT_ALLOCATED, static_cast<uint16_t>(allocated));
  Put32(t + 12, 0xFFFFFFFF);  // free goal
  Put32(t + 16, first_free);
  Put32(t + 20, last_free);
}

// After a clean checkpoint nothing in the log names a stream any more: the
// table keeps entry 0 ($MFT) and the streams captured pages still refer to,
// renumbered densely in their old order.  REQUIRES: state_lock; the dirty
// block table is empty.
void CompactAttributes(ntfs_journal* j) {
  if (j->attrs == nullptr || j->current == nullptr || j->committing == nullptr) return;
  const bool committing = (j->flags & J_COMMITTING) != 0;
  if (!committing) j_pool_empty(j->committing);
  // The scratch holds 1 for a stream to keep, then its new number + 1.
  uint16_t* renumber = j->attr_scratch;
  memset(renumber, 0, sizeof j->attr_scratch);
  if (j->nr_attrs > 0) renumber[0] = 1;
  for (const j_pool* p : {j->current, j->committing}) {
    for (uint32_t k = 0; k < p->pages; k++) {
      if (p->page[k].attr < j->nr_attrs) renumber[p->page[k].attr] = 1;
    }
  }
  uint32_t kept = 0, kept_at_swap = 0;
  for (uint32_t i = 0; i < j->nr_attrs; i++) {
    if (renumber[i] == 0) continue;
    renumber[i] = static_cast<uint16_t>(kept + 1);
    if (kept != i) j->attrs[kept] = j->attrs[i];
    j->attrs[kept].open_logged = 0;
    j->attrs[kept].named_lsn = 0;
    if (i < j->swap_attrs) kept_at_swap++;
    kept++;
  }
  j->nr_attrs = kept;
  if (committing) j->swap_attrs = kept_at_swap;
  for (j_pool* p : {j->current, j->committing}) {
    p->mft_attr = 0;
    memset(p->page_hash, 0, sizeof p->page_hash);
    for (uint32_t k = 0; k < p->pages; k++) {
      j_page& pg = p->page[k];
      pg.attr = static_cast<uint16_t>(renumber[pg.attr] - 1);
      uint32_t s = static_cast<uint32_t>(((pg.attr * 433u) ^ ((pg.offset >> PAGE_SHIFT) * 619u)) & (J_PAGE_HASH - 1));
      while (p->page_hash[s] != 0) s = (s + 1) & (J_PAGE_HASH - 1);
      p->page_hash[s] = k + 1;
    }
  }
  j->flags &= ~J_ATTRS_FULLISH;
  ntfs_stat_inc(NTFS_STAT_journal_attr_compacts);
}

// The dumps of a fuzzy checkpoint, built under the state mutex into the
// first dump buffer.
struct FuzzyDumps {
  nl_tables tables{};
  uint64_t oldest_lsn = 0;
  uint32_t entries = 0;    // open attribute entries (E)
  uint32_t blocks = 0;     // dirty page entries (M)
};

// The open attribute table a replay starts from: every stream a record at
// or after the replay's start names (the records of the commits before the
// checkpoint are replayed from the oldest block not home on, and name
// streams whose blocks all went home since), and every stream with blocks.
// It is dumped dense, entries 0 to the highest of those, every one in use:
// a replayer may take the table's allocated count for the number of its
// first entries in use, so a free entry below one in use would hide that
// one; and a stream below the highest is a real one, opened in the log, that
// a replay may name too.  EAGAIN when the table cannot be dumped.
// REQUIRES: state_lock (and commit_lock, which the commit holds while it
// writes the entries' LSNs).
int BuildDumps(ntfs_journal* j, FuzzyDumps* d) {
  const uint32_t m = j->nr_dbt;
  uint64_t oldest = 0;
  uint32_t oldest_at = 0;
  uint32_t highest = 0;
  for (uint32_t i = 0; i < m; i++) {
    const j_dbt_entry& b = j->dbt[i];
    if (b.attr >= j->nr_attrs) return Q_EAGAIN;
    highest = std::max<uint32_t>(highest, b.attr);
    if (oldest == 0 || b.first_lsn < oldest) {
      oldest = b.first_lsn;
      oldest_at = i;
    }
  }
  for (uint32_t a = highest + 1; a < j->nr_attrs; a++) {
    if (j->attrs[a].named_lsn != 0 && j->attrs[a].named_lsn >= oldest) highest = a;
  }
  for (uint32_t a = 1; a <= highest; a++) {
    // A stream whose opening is not in the log cannot be named by the dump.
    if (!j->attrs[a].open_logged) {
      ntfs_stat_inc(NTFS_STAT_journal_fuzzy_big);
      return Q_EAGAIN;
    }
  }
  const uint32_t e = highest + 1;
  uint8_t* oat = j->dump;
  const uint32_t oat_len = RT_HEADER + kEntry * e;
  uint8_t* names = oat + oat_len;
  uint32_t names_len = 0;
  uint8_t* dpt = nullptr;
  const uint32_t dpt_len = RT_HEADER + kEntry * m;
  if (oat_len >= 65536) return Q_EAGAIN;
  for (uint32_t i = 0; i < e; i++) {
    uint8_t* en = oat + RT_HEADER + kEntry * i;
    memset(en, 0, kEntry);
    const uint32_t at = RT_HEADER + kEntry * i;
    const j_attr& a = j->attrs[i];
    Put32(en, RT_IN_USE);
    Put32(en + 4, a.index_block_size);
    Put32(en + 8, a.type);
    en[12] = 1;  // dirty pages seen
    Put64(en + 16, a.file_reference);
    Put64(en + 24, a.open_lsn);
    if (a.name_bytes != 0) {
      if (names_len + 6 + a.name_bytes + 4 >= 65536) return Q_EAGAIN;
      uint8_t* n = names + names_len;
      Put16(n, static_cast<uint16_t>(at));
      Put16(n + 2, static_cast<uint16_t>(a.name_bytes));
      memcpy(n + 4, a.name, a.name_bytes);
      Put16(n + 4 + a.name_bytes, 0);
      names_len += 6 + a.name_bytes;
    }
  }
  TableHeader(oat, e, e, 0, 0);
  if (names_len != 0) {
    Put32(names + names_len, 0);
    names_len += 4;
  }
  dpt = names + names_len;
  if (oat_len >= 65536 || dpt_len >= 65536 || dpt + dpt_len > j->dump + J_DUMP_BYTES) return Q_EAGAIN;
  TableHeader(dpt, m, m, 0, 0);
  for (uint32_t i = 0; i < m; i++) {
    const j_dbt_entry& b = j->dbt[i];
    uint8_t* en = dpt + RT_HEADER + kEntry * i;
    Put32(en, RT_IN_USE);
    Put32(en + 4, 24 + kEntry * b.attr);
    Put32(en + 8, 4096);
    Put32(en + 12, 1);
    Put64(en + 16, b.vcn);
    Put64(en + 24, b.first_lsn);
    Put64(en + 32, b.lcn);
  }
  if (m > 0) {
    const j_dbt_entry& b = j->dbt[oldest_at];
    const j_attr& a = j->attrs[b.attr];
    jdiag_event(kJdiagFuzzyOldest, b.attr, (uint64_t{a.type / 16} << 48) | a.file_reference, b.vcn);
    jdiag_event(kJdiagFuzzyOldestCommit, static_cast<uint32_t>(j->durable_ticket), 0, b.commit_lsn);
  }
  d->tables = nl_tables{oat, oat_len, names_len != 0 ? names : nullptr, names_len, dpt, dpt_len};
  d->oldest_lsn = oldest;
  d->entries = e;
  d->blocks = m;
  return 0;
}

// The dirty block entry with the oldest first LSN, or -1.  REQUIRES: state_lock.
int64_t OldestBlock(const ntfs_journal* j) {
  int64_t at = -1;
  for (uint32_t i = 0; i < j->nr_dbt; i++) {
    if (at < 0 || j->dbt[i].first_lsn < j->dbt[at].first_lsn) at = i;
  }
  return at;
}

// Writes the $MFT buffer holding cluster `vcn` of $MFT home through the
// buffer cache: 0, ENXIO while the buffer is busy, EBUSY while $MFT's
// runlist lock is, or the write's error.  The caller is the log thread, and
// a thread that holds the lock may be waiting for the log: the lock is only
// tried, and a buffer that keeps no device block (its write would map it
// through the lock) is left to the home sync.  Nor is a busy buffer waited
// for while the lock is held shared here: its holder may be mapping it
// through the lock (a record's unmap reads the buffer again when it was
// evicted, with the buffer busy), behind a growth of $MFT that waits for
// the lock exclusively, behind this hold.
int PushMftBlock(ntfs_volume* vol, uint64_t vcn) {
  ntfs_inode* mft = vol->mft_ni;
  if (mft == nullptr || mft->vn == nullptr || vnode_get(mft->vn) != 0) return Q_ENXIO;
  const uint64_t first = (vcn << vol->cluster_size_shift) / vol->mft_record_size;
  const uint64_t per_buffer = vol->mft_io_size / vol->mft_record_size;
  const daddr64_t block = static_cast<daddr64_t>(first - first % std::max<uint64_t>(per_buffer, 1));
  if (!lck_rw_try_lock(mft->rl.lock, LCK_RW_TYPE_SHARED)) {
    vnode_put(mft->vn);
    return Q_EBUSY;
  }
  buf_t bp = nullptr;
  int err = kshim_buf_getblk_nowait(mft->vn, block, static_cast<int>(vol->mft_io_size), BLK_META | BLK_ONLYVALID, &bp);
  lck_rw_unlock_shared(mft->rl.lock);
  if (err == Q_EBUSY) {
    err = Q_ENXIO;
  } else if (bp != nullptr) {
    if ((buf_flags(bp) & B_DELWRI) == 0) {
      buf_brelse(bp);
    } else if (buf_blkno(bp) == buf_lblkno(bp)) {
      buf_brelse(bp);
      err = Q_EBUSY;
    } else {
      err = buf_bwrite(bp);
    }
  }
  vnode_put(mft->vn);
  return err;
}

// Whether a fuzzy checkpoint may end the hole: the log may be marked in use,
// and every block of the table was first logged after `floor` (non-zero),
// when everything the hole dropped was home.  REQUIRES: state_lock.
bool HoleMayEnd(const ntfs_journal* j, uint64_t floor) {
  if (floor == 0 || (j_level() & J_LEVEL_IN_USE) == 0 || j->dbt_lost) return false;
  for (uint32_t i = 0; i < j->nr_dbt; i++) {
    if (j->dbt[i].first_lsn <= floor) return false;
  }
  return true;
}

}  // namespace

int j_home_sync(ntfs_journal* j) {
  ntfs_volume* vol = j->vol;
  // Not beside an unmount's own passes (they run without entering the
  // volume), and not on a volume that takes no writes.
  if (vol->mp == nullptr || NVolReadOnly(vol) || vol->unmounting.load() != 0) return Q_ENXIO;
  lck_mtx_lock(j->state_lock);
  j->home_running++;
  j->home_skips = 0;
  j->home_skip_ticket = 0;
  lck_mtx_unlock(j->state_lock);
  __atomic_store_n(&j->home_thread, current_thread(), __ATOMIC_RELEASE);
  jdiag_event(kJdiagHomeSyncStart, 0, 0, 0);
  int err = ntfs_sync(vol->mp, MNT_WAIT, vfs_context_current());
  jdiag_event(kJdiagHomeSyncEnd, 0, static_cast<uint64_t>(static_cast<uint32_t>(err)), 0);
  if (vol->unmounting.load() != 0) err = Q_ENXIO;  // an unmount began meanwhile
  __atomic_store_n(&j->home_thread, nullptr, __ATOMIC_RELEASE);
  lck_mtx_lock(j->state_lock);
  j->home_running--;
  j->progress++;
  wakeup(&j->committed_ticket);  // fsync waiters see the progress
  lck_mtx_unlock(j->state_lock);
  return err;
}

namespace {

constexpr uint64_t kHomeLockBusyNs = uint64_t{J_RUNLIST_LOCK_MS} * 1000 * 1000;
constexpr uint32_t kHomeWaitSliceNs = 5 * 1000 * 1000;  // ten looks at the lock in that time

// Whether $MFT's runlist lock is held exclusively, or a writer waits for it:
// a record map of the home sync would wait.
bool MftLockBusy(ntfs_volume* vol) {
  ntfs_inode* mft = vol->mft_ni;
  if (mft == nullptr || mft->rl.lock == nullptr) return false;
  if (!lck_rw_try_lock(mft->rl.lock, LCK_RW_TYPE_SHARED)) return true;
  lck_rw_unlock_shared(mft->rl.lock);
  return false;
}

// Waits while a home call is queued or running: true once none is, false
// when $MFT's runlist lock has stayed busy for kHomeLockBusyNs meanwhile (a
// wait given up on before counts: the rounds of one full log do not wait
// again for a lock their first one found held) or the journal stops.
// REQUIRES: state_lock.
bool WaitHomeCall(ntfs_journal* j) {
  while (j->home_call_busy) {
    if ((j->flags & J_STOPPING) != 0) return false;
    struct timespec ts = {0, kHomeWaitSliceNs};
    msleep(&j->home_call_busy, j->state_lock, 0, "j_log_home_sync", &ts);
    if (!j->home_call_busy) break;
    // A try never waits: the state mutex may be held around it.
    if (!MftLockBusy(j->vol)) {
      j->home_busy_since = 0;
    } else if (j->home_busy_since == 0) {
      j->home_busy_since = std::max<uint64_t>(j_now_ns(), 1);
    } else if (j_now_ns() - j->home_busy_since >= kHomeLockBusyNs) {
      return false;
    }
  }
  return true;
}

}  // namespace

void j_home_call_run(ntfs_journal* j) {
  const int err = j_home_sync(j);
  lck_mtx_lock(j->state_lock);
  j->home_call_err = err;
  j->home_call_busy = 0;
  j->home_busy_since = 0;
  wakeup(&j->home_call_busy);
  lck_mtx_unlock(j->state_lock);
}

int j_log_home_sync(ntfs_journal* j) {
  lck_mtx_lock(j->state_lock);
  // A sync given up on earlier may still run: it began before what is
  // logged now, so a new one follows it.
  bool done = false;
  int err = 0;
  if (WaitHomeCall(j) && (j->flags & J_STOPPING) == 0) {
    j->home_call_busy = 1;
    j->home_call_err = 0;
    thread_call_enter(j->home_call);
    done = WaitHomeCall(j);
    err = j->home_call_err;
  }
  const bool stopping = (j->flags & J_STOPPING) != 0;
  lck_mtx_unlock(j->state_lock);
  if (done) return err;
  return stopping ? Q_ENXIO : Q_EBUSY;
}

bool j_home_sync_here(ntfs_volume* vol) {
  const ntfs_journal* j = vol->journal;
  return j != nullptr && __atomic_load_n(&j->home_thread, __ATOMIC_ACQUIRE) == current_thread();
}

void j_home_skipped(ntfs_inode* ni) {
  ntfs_journal* j = ni->vol->journal;
  if (j == nullptr || !NIno(ni, NInoAttr) || (ni->type != AT_INDEX_ALLOCATION && ni->type != AT_BITMAP)) return;
  // The delete's ticket is stamped on the inode freed: the stream's base.
  const ntfs_inode* base = ni->base_ni != nullptr ? ni->base_ni : ni;
  const uint64_t ticket = std::max(ni->journal_ticket, base->journal_ticket);
  lck_mtx_lock(j->state_lock);
  if (__atomic_load_n(&j->home_thread, __ATOMIC_ACQUIRE) == current_thread()) {
    j->home_skips++;
    j->home_skip_ticket = std::max(j->home_skip_ticket, ticket);
  }
  lck_mtx_unlock(j->state_lock);
}

void j_dbt_empty(ntfs_journal* j, bool tables_zero) {
  if (!tables_zero && j->dbt_hash != nullptr) memset(j->dbt_hash, 0, sizeof(uint32_t) * J_DBT_HASH);
  if (!tables_zero && j->dbt_heads != nullptr) memset(j->dbt_heads, 0, sizeof(uint32_t) * J_ATTRS);
  j->nr_dbt = 0;
  j->dbt_lost = 0;
  // The notes name streams by their place in the attribute table, which the
  // clean checkpoint renumbers.
  j->nr_deleted = 0;
  ntfs_stat_set(NTFS_STAT_journal_dbt_n, 0);
}

int j_space_checkpoint(ntfs_journal* j, uint64_t ticket, bool in_hole_round) {
  ntfs_volume* vol = j->vol;
  if (!j->log.open || j->broken) return LFSW_EINVAL;
  lck_mtx_lock(j->state_lock);
  const bool blocks_left = j->dbt != nullptr && !j->dbt_lost && j->nr_dbt > 0;
  const bool skipped = j->dbt != nullptr && j->dbt_lost && j->home_skips > 0;
  const uint64_t skip_ticket = j->home_skip_ticket;
  lck_mtx_unlock(j->state_lock);
  if (blocks_left) {
    // Logged blocks are not home: only a fuzzy checkpoint may move the base.
    ntfs_stat_inc(NTFS_STAT_journal_ckpt_dbt_left);
    return j_fuzzy_checkpoint(j);
  }
  if (skipped) {
    // The table lost track, and the home sync passed over deleted index or
    // bitmap streams whose blocks no sync writes.  A checkpoint after their
    // deletes were logged leaves nothing for a replay to lay over freed
    // space; otherwise only a volume already marked dirty may checkpoint.
    if (ntfs_tunable(NTFS_TUN_journal_skip_seq) != 0 && ticket >= skip_ticket) {
      ntfs_stat_inc(NTFS_STAT_journal_ckpt_skip_ok);
    } else if (in_hole_round && ntfs_tunable(NTFS_TUN_journal_skip_dirty) != 0 && ntfs_dirty_now(vol) == 0) {
      ntfs_stat_inc(NTFS_STAT_journal_ckpt_skip_dirty);
    } else {
      ntfs_stat_inc(NTFS_STAT_journal_ckpt_home_skips);
      return Q_EAGAIN;
    }
  }
  if (j_log_flush(vol) != 0 || j_device_flush(vol) != 0) return LFSW_EIO;
  uint64_t lsn = 0;
  const int e = nl_clean_checkpoint(&j->log.writer, j->log.checkpoint + CP_CARRIED, j->log.bytes_per_cluster, &lsn);
  if (e != 0) {
    j_break(j);
    ntfs_stat_set(NTFS_STAT_journal_last_err, e);
    ntfs_stat_inc(NTFS_STAT_journal_ckpt_errors);
    ntfs_log_warning("j_space_checkpoint", vol->mp, "Journal checkpoint failed (%d), journal capture stopped.", e);
    return e;
  }
  ntfs_journal_ckpt_lsn = static_cast<int64_t>(j->log.writer.oldest_lsn);
  j->restart_lsn = lsn;
  lck_mtx_lock(j->state_lock);
  j->in_use = 0;
  j->hole = 0;
  j->commit_lsn = lsn;
  j_dbt_empty(j);
  j->nr_marks = 0;
  // A replay starts at this checkpoint: every stream is opened again.
  CompactAttributes(j);
  j->checkpoint_ticket = std::max(j->checkpoint_ticket, ticket);
  const uint64_t count = j->tx_count;
  wakeup(&j->checkpoint_ticket);
  lck_mtx_unlock(j->state_lock);
  ntfs_stat_inc(NTFS_STAT_journal_space_ckpts);
  jdiag_event(kJdiagSpaceCheckpoint, static_cast<uint32_t>(count), ticket, lsn);
  return 0;
}

int j_fuzzy_checkpoint(ntfs_journal* j, uint64_t hole_floor) {
  ntfs_volume* vol = j->vol;
  const uint32_t want = J_LEVEL_FUZZY | J_LEVEL_COMMIT | J_LEVEL_WAL;
  if ((j_level() & want) != want || j->dbt == nullptr || j->dump == nullptr || !j->log.open || j->broken) {
    return Q_EAGAIN;
  }
  FuzzyDumps d;
  lck_mtx_lock(j->state_lock);
  int err = 0;
  const bool in_hole = j->hole != 0;
  if ((j->flags & J_CAPTURE_ON) == 0 || j->wal_stopped || (in_hole && !HoleMayEnd(j, hole_floor)) ||
      (j->flags & J_ATTRS_FULLISH) != 0 || j->log.writer.last_lsn == j->restart_lsn) {
    err = Q_EAGAIN;
  } else if (in_hole && j->nr_dbt == 0) {
    err = Q_EAGAIN;  // the caller's clean checkpoint ends the hole
  } else if (j->dbt_lost || j->nr_dbt > J_FUZZY_MAX) {
    ntfs_stat_inc(NTFS_STAT_journal_fuzzy_big);
    err = Q_EAGAIN;
  } else if (j->nr_dbt == 0) {
    const uint64_t ticket = j->processed_ticket;
    lck_mtx_unlock(j->state_lock);
    return j_space_checkpoint(j, ticket, false);
  } else {
    err = BuildDumps(j, &d);
  }
  lck_mtx_unlock(j->state_lock);
  if (err != 0) return err;
  if (j_log_flush(vol) != 0 || j_device_flush(vol) != 0) return Q_EAGAIN;
  const uint64_t need = uint64_t{d.tables.attr_names_len} + (kEntry * d.entries + RT_HEADER) +
                        (kEntry * d.blocks + RT_HEADER) + kRoomSpare;
  if (j_log_room(j) < need) {
    ntfs_stat_inc(NTFS_STAT_journal_fuzzy_noroom);
    return Q_EAGAIN;
  }
  uint64_t lsn = 0;
  const int e = nl_checkpoint(&j->log.writer, j->log.checkpoint + CP_CARRIED, j->log.bytes_per_cluster, &d.tables,
                              d.oldest_lsn, j->dump_scratch, J_DUMP_SCRATCH, &lsn);
  if (e == LFSW_EFULL) {
    ntfs_stat_inc(NTFS_STAT_journal_fuzzy_noroom);
    return Q_EAGAIN;
  }
  if (e != 0) {
    j_break(j);
    ntfs_stat_set(NTFS_STAT_journal_last_err, e);
    ntfs_stat_inc(NTFS_STAT_journal_fuzzy_errs);
    ntfs_log_warning("j_fuzzy_checkpoint", vol->mp, "Journal fuzzy checkpoint failed (%d), journal capture stopped.",
                     e);
    return e;
  }
  const uint64_t base = j->log.writer.oldest_lsn;
  ntfs_journal_ckpt_lsn = static_cast<int64_t>(base);
  j->restart_lsn = lsn;
  lck_mtx_lock(j->state_lock);
  // The log stays (or, ending a hole, is from now on) marked in use: the
  // dump is what a replay starts from.
  if (in_hole) {
    j->hole = 0;
    j->in_use = 1;
    ntfs_stat_inc(NTFS_STAT_journal_hole_fuzzy_ends);
  }
  j->commit_lsn = lsn;
  for (uint32_t k = 0, i = j->marks_head; k < j->nr_marks; k++) {
    i = (i + J_CKPT_MARKS - 1) % J_CKPT_MARKS;
    if (j->marks[i].commit_lsn < base) j->checkpoint_ticket = std::max(j->checkpoint_ticket, j->marks[i].ticket);
  }
  // Streams the dump did not name (those past it) must be opened again
  // before use.
  for (uint32_t i = d.entries; i < j->nr_attrs; i++) j->attrs[i].open_logged = 0;
  const uint64_t count = j->tx_count, durable = j->checkpoint_ticket;
  wakeup(&j->checkpoint_ticket);
  lck_mtx_unlock(j->state_lock);
  ntfs_stat_set(NTFS_STAT_journal_fuzzy_last, static_cast<int32_t>(d.blocks));
  ntfs_stat_inc(NTFS_STAT_journal_fuzzy_ckpts);
  jdiag_event(kJdiagFuzzyCheckpoint, static_cast<uint32_t>(count), durable, base);
  return 0;
}

j_round_start j_round_begin(ntfs_journal* j) {
  j_round_start start{};
  lck_mtx_lock(j->state_lock);
  start.ticket = j->processed_ticket;
  start.lsn = j->commit_lsn;
  start.untracked = j->untracked;
  lck_mtx_unlock(j->state_lock);
  return start;
}

void j_round_checkpoint(ntfs_journal* j, const j_round_start& start) {
  if (j_fuzzy_checkpoint(j) != Q_EAGAIN) return;
  lck_mtx_lock(j->state_lock);
  const bool moved = j->processed_ticket != start.ticket || (j->flags & J_COMMITTING) != 0;
  // The table knows every block logged since `start` and whether it is
  // home, unless it missed a commit; a snapshot dropped meanwhile may have
  // missed the sync.
  const bool tracked =
      j->dbt != nullptr && !j->dbt_lost && j->untracked == start.untracked && j_wal_enabled_locked(j);
  const bool blocks_left = j->dbt != nullptr && j->nr_dbt > 0;
  const bool hole = j->hole != 0;
  lck_mtx_unlock(j->state_lock);
  if (!moved) {
    (void)j_space_checkpoint(j, start.ticket, false);
    return;
  }
  if (tracked && !blocks_left) {
    ntfs_stat_inc(NTFS_STAT_journal_ckpt_late_home);
    (void)j_space_checkpoint(j, start.ticket, false);
    return;
  }
  if (tracked && hole && start.lsn != 0 && j_fuzzy_checkpoint(j, start.lsn) == 0) return;
  ntfs_stat_inc(NTFS_STAT_journal_ckpt_late);
}

bool j_stuck_block(ntfs_journal* j) {
  ntfs_volume* vol = j->vol;
  const int32_t mode = ntfs_tunable(NTFS_TUN_journal_stuck);
  if ((mode & kStuckWriteAlone) == 0 || vol->dead.load() != 0) return false;
  lck_mtx_lock(j->state_lock);
  const int64_t at = j->dbt != nullptr ? OldestBlock(j) : -1;
  if (at < 0) {
    lck_mtx_unlock(j->state_lock);
    return false;
  }
  const j_dbt_entry b = j->dbt[at];
  if (b.first_lsn != j->stuck_base) {
    j->stuck_base = b.first_lsn;
    lck_mtx_unlock(j->state_lock);
    return false;
  }
  // The stream's name only: a commit on another thread writes the entry's
  // LSNs under the commit mutex alone, which this thread does not hold.
  const j_attr& entry = j->attrs[b.attr];
  j_attr a{};
  a.file_reference = entry.file_reference;
  a.type = entry.type;
  a.name_bytes = std::min<uint32_t>(entry.name_bytes, sizeof a.name);
  memcpy(a.name, entry.name, a.name_bytes);
  lck_mtx_unlock(j->state_lock);
  // The same block held the base through the last round too.
  ntfs_stat_inc(NTFS_STAT_journal_stuck_seen);
  const uint64_t mft_no = a.file_reference & 0xFFFFFFFFFFFFull;
  ntfs_stat_set(NTFS_STAT_journal_stuck_mft, static_cast<int32_t>(mft_no));
  ntfs_stat_set(NTFS_STAT_journal_stuck_type, static_cast<int32_t>(a.type));
  ntfs_stat_set(NTFS_STAT_journal_stuck_vcn, static_cast<int32_t>(b.vcn));
  const int32_t tries = std::max<int32_t>(ntfs_tunable(NTFS_TUN_journal_stuck_tries), 1);
  const bool is_mft = b.attr == 0;
  if (is_mft && (ntfs_tunable(NTFS_TUN_journal_review) & kReviewStuckMftBuffer) != 0) {
    // What the push writes is as new as the last commit now (records not
    // logged go as their shadows).
    const uint64_t home = vol->mft_ni != nullptr ? j_home_mark(vol->mft_ni) : 0;
    int err = Q_ENXIO;
    for (int32_t t = 0; t < tries && err == Q_ENXIO && vol->dead.load() == 0 && vol->unmounting.load() == 0; t++) {
      if (t > 0) IOSleep(2);
      err = PushMftBlock(vol, b.vcn);
    }
    if (err != 0) {
      // (EBUSY: no more tries while the lock is held; the next round tries again.)
      ntfs_stat_set(NTFS_STAT_journal_stuck_errno, err);
      ntfs_stat_inc(err == Q_ENXIO || err == Q_EBUSY ? NTFS_STAT_journal_stuck_busy : NTFS_STAT_journal_stuck_err);
      return false;
    }
    ntfs_stat_inc(NTFS_STAT_journal_stuck_mftbuf);
    if ((ntfs_tunable(NTFS_TUN_journal_review) & kReviewStuckMftForget) != 0 && home != 0) {
      lck_mtx_lock(j->state_lock);
      if (j_dbt_block_home(j, 0, b.vcn, home)) ntfs_stat_set(NTFS_STAT_journal_dbt_n, static_cast<int32_t>(j->nr_dbt));
      lck_mtx_unlock(j->state_lock);
      ntfs_stat_inc(NTFS_STAT_journal_stuck_mft_homed);
    }
    ntfs_stat_inc(NTFS_STAT_journal_stuck_ok);
    return true;
  }
  ntfs_inode* ni = nullptr;
  if (is_mft) {
    ni = vol->mft_ni;
    if (ni == nullptr || ni->vn == nullptr || vnode_get(ni->vn) != 0) ni = nullptr;
  } else {
    const ntfs_inode_key key{mft_no, reinterpret_cast<const ntfschar*>(a.name), a.name_bytes / 2, a.type, 0};
    ni = ntfs_inode_hash_lookup(vol, &key);
    if (ni != nullptr) {
      const ntfs_inode* base = NInoAttrInode(ni) && ni->base_ni != nullptr ? ni->base_ni : ni;
      if (ni->vn == nullptr || base->seq_no != (a.file_reference >> 48) || NIno(ni, NInoDeleted)) {
        if (ni->vn != nullptr) vnode_put(ni->vn);
        ni = nullptr;
      }
    }
  }
  if (ni == nullptr) {
    ntfs_stat_inc(NTFS_STAT_journal_stuck_nocore);
    return false;
  }
  const ntfs_inode_sizes sizes = ntfs_inode_sizes_get(ni);
  const int64_t ubc = ubc_getsize(ni->vn);
  ntfs_stat_set(NTFS_STAT_journal_stuck_ubc, static_cast<int32_t>(ubc));
  ntfs_stat_set(NTFS_STAT_journal_stuck_ds, static_cast<int32_t>(sizes.data));
  const int64_t at_byte = static_cast<int64_t>(b.vcn << vol->cluster_size_shift);
  if ((mode & kStuckIndexSize) != 0 && a.type == AT_INDEX_ALLOCATION && ubc < sizes.data && at_byte < sizes.data) {
    // A page past the page-cache size is never pushed: the size comes first.
    bool set = false;
    for (int32_t t = 0; t < tries && !set; t++) {
      if (t > 0) IOSleep(2);
      if (lck_rw_try_lock(ni->lock, LCK_RW_TYPE_EXCLUSIVE)) {
        ubc_setsize(ni->vn, sizes.data);
        lck_rw_unlock_exclusive(ni->lock);
        set = true;
      }
    }
    ntfs_stat_inc(set ? NTFS_STAT_journal_stuck_ubc_fix : NTFS_STAT_journal_stuck_ubc_busy);
  }
  const int64_t page = at_byte & ~static_cast<int64_t>(PAGE_SIZE - 1);
  int err = Q_ENXIO;
  for (int32_t t = 0; t < tries && err == Q_ENXIO && vol->dead.load() == 0 && vol->unmounting.load() == 0; t++) {
    if (t > 0) IOSleep(2);
    err = ubc_msync(ni->vn, page, page + PAGE_SIZE, nullptr, UBC_PUSHDIRTY | UBC_SYNC);
  }
  vnode_put(ni->vn);
  if (err == 0) {
    ntfs_stat_inc(NTFS_STAT_journal_stuck_ok);
    return true;
  }
  if (err == Q_ENXIO) {
    ntfs_stat_inc(NTFS_STAT_journal_stuck_busy);
  } else {
    ntfs_stat_set(NTFS_STAT_journal_stuck_errno, err);
    ntfs_stat_inc(NTFS_STAT_journal_stuck_err);
  }
  return false;
}
