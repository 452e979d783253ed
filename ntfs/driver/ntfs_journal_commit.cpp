// Journal commits: a swapped capture pool is written to $LogFile as one NTFS
// transaction by the log thread (or synchronously by j_flush); a timer makes
// sure a snapshot is taken at least every `journal_period_ms` and, under
// load, holds new operations at the journal gate (at most 20 ms each) until
// a quiet moment lets the swap happen.  Every swap gets a ticket, the
// transaction number callers wait on.
//
// A transaction in the log, all records of transaction id 24, each chained to
// the one before it:
//   1. OpenNonresidentAttribute for every stream not opened in the log since
//      the last checkpoint (open-attribute offset 24 + 40 x its index);
//   2. InitializeFileRecordSegment with the 1 KiB image of each record;
//   3. UpdateNonresidentValue for each 4 KiB chunk of each captured page
//      (an index page only in whole "INDX" blocks, stamped with the LSN
//      their record gets);
//   4. ForgetTransaction, whose LSN is the commit LSN;
// then one flush, and a read-ahead of the log pages the next commits will
// fill (`journal_ra`).  In undo mode (level 0x8 and `journal_undo`, with an undo
// image for every block) the records carry undo images; otherwise the
// writer holds the transaction's first log page back and writes it last,
// after a barrier (`journal_atomic`), so that a torn commit is never seen.
//
// Log space comes back through checkpoints (ntfs_journal_checkpoint.cpp):
// when the log is half full the log thread syncs the volume home and writes
// one; the idle timer writes one when the volume settles.  A commit that
// finds no room tries a fuzzy checkpoint, then sync and checkpoint rounds,
// and drops its snapshot (a hole, ntfs_journal_hole.cpp) only when the log
// still has no room.

#include <algorithm>
#include <atomic>
#include <cstring>

#include "fsck/logfile/lfs_format.h"
#include "kvfs/kpi/disk.h"
#include "kvfs/kpi/kern_misc.h"
#include "kvfs/kpi/ubc.h"
#include "kvfs/kpi/vfs.h"
#include "kvfs/kpi/vnode_if.h"
#include "ntfs/core/ntfs_log.h"
#include "ntfs/driver/ntfs_dirty.h"
#include "ntfs/driver/ntfs_inode.h"
#include "ntfs/driver/ntfs_jdiag.h"
#include "ntfs/driver/ntfs_journal.h"
#include "ntfs/driver/ntfs_journal_state.h"
#include "ntfs/driver/ntfs_runlist.h"
#include "ntfs/driver/ntfs_sysctl.h"
#include "ntfs/driver/ntfs_vfsops.h"
#include "ntfs/driver/ntfs_volume.h"
#include "ntfs/layout/ntfs_mft_record.h"
#include "platform/errno/qerrno.h"

namespace {

constexpr uint32_t kJdiagMftRecordFree = 11;
constexpr uint32_t kJdiagMftBitmapChunk = 9;
constexpr uint32_t kJdiagCommit = 30;
constexpr uint32_t kJdiagTrapCut = 31;
constexpr uint32_t kJdiagIndexBlockLogged = 41;
constexpr uint16_t kOpNoop = 0x00;
constexpr uint16_t kOpInitializeFileRecordSegment = 0x02;
constexpr uint16_t kOpUpdateNonresidentValue = 0x08;
constexpr uint32_t kGateMs = 50;
constexpr uint32_t kGateAfterMs = 200;
constexpr uint32_t kTimerBusyMs = 20;
constexpr int kLockTries = J_RUNLIST_LOCK_MS;  // tries of a runlist lock, one a millisecond

uint64_t Ms(uint64_t ns) { return ns / 1000000; }

// The commit cut trap of test builds: `journal_trap_cut` N (read and reset
// when an undo transaction starts) cuts it after N - 1 records (1: just
// before its end): what is logged so far is flushed, and the commit waits
// up to `journal_trap_cut_wait` seconds for the device to go, then goes on.
// A shipped driver never stalls its commits for a stray tunable.
struct CutTrap {
  uint32_t at = 0;       // records logged when it fires (0: off)
  uint32_t logged = 0;
  bool before_end = false;
};

CutTrap CutTrapArm(bool undo) {
  CutTrap t;
#ifdef QM_TEST_CHANNEL
  if (undo) {
    auto* word = reinterpret_cast<std::atomic<int32_t>*>(&ntfs_tunables[NTFS_TUN_journal_trap_cut]);
    const int32_t n = word->exchange(0);
    if (n == 1) t.before_end = true;
    if (n >= 2) t.at = static_cast<uint32_t>(n - 1);
  }
#else
  (void)undo;
#endif
  return t;
}

void CutTrapFire(ntfs_journal* j, uint64_t ticket) {
  // The records so far reach the device: what a cut leaves is a
  // transaction without its end.
  (void)lfsw_flush(&j->log.writer, 0);
  if (j->barrier_owed) {
    j->barrier_owed = 0;
    (void)j_dev_barrier(j);
  }
  ntfs_stat_inc(NTFS_STAT_journal_trap_cut_fired);
  jdiag_event(kJdiagTrapCut, static_cast<uint32_t>(ticket), 0, 0);
  const int32_t polls = ntfs_tunable(NTFS_TUN_journal_trap_cut_wait) * 10;
  for (int32_t i = 0; i < polls && j->vol->dead.load() == 0; i++) IOSleep(100);
}

// Before each record of the transaction.
void CutTrapStep(ntfs_journal* j, CutTrap* t, uint64_t ticket) {
  if (t->at != 0 && t->logged++ == t->at) {
    t->at = 0;
    CutTrapFire(j, ticket);
  }
}

bool UndoWanted(void) {
  return ntfs_tunable(NTFS_TUN_journal_undo) != 0 && (j_level() & J_LEVEL_WAL) != 0;
}

void RememberUnreplayable(ntfs_journal* j, uint64_t ticket) {
  j->unreplayable[j->unreplayable_head++ % J_UNREPLAYABLE] = ticket;
}

// Writes the committing pool as one transaction: 0 and *commit_lsn, or the
// writer's error.  REQUIRES: commit_lock.
int TxWrite(ntfs_journal* j, const j_pool* p, uint64_t ticket, bool undo, uint64_t* commit_lsn) {
  const uint32_t t32 = static_cast<uint32_t>(ticket);
  ntfs_volume* vol = j->vol;
  lfsw_state* w = &j->log.writer;
  nl_tx tx;
  nl_tx_begin(&tx, w, J_TX_ID, j->encode, sizeof j->encode);
  j->commit_start_lsn = lfsw_next_lsn(w);
  lck_mtx_lock(j->state_lock);
  const uint32_t nattrs = std::min(j->swap_attrs, j->nr_attrs);
  lck_mtx_unlock(j->state_lock);
  CutTrap trap = CutTrapArm(undo);
  int rc = 0;
  // 1. Streams not opened in the log since the last checkpoint.  Entries
  //    below the count at the swap do not change while the commit runs.
  for (uint32_t i = 0; i < nattrs && rc == 0; i++) {
    j_attr& a = j->attrs[i];
    if (a.open_logged) continue;
    CutTrapStep(j, &trap, ticket);
    uint64_t lsn = 0;
    rc = nl_tx_open_attr(&tx, static_cast<uint16_t>(24 + 40 * i), a.file_reference, a.type, a.name, a.name_bytes,
                         a.index_block_size, &lsn);
    if (rc == 0) {
      a.open_logged = 1;
      a.open_lsn = lsn;
      a.named_lsn = lsn;
    }
  }
  // 2. Records (each one's cluster is known: see RecordLcnsKnown).
  const uint64_t per_cluster_mask = vol->cluster_size_mask >> 10;
  for (uint32_t r = 0; r < p->records && rc == 0; r++) {
    const uint64_t mft_no = p->record_no[r];
    const int64_t lcn = p->record_lcn[r];
    if (lcn < 0) {
      // Never a transaction without one of its records: the end record is
      // not written, and the failed commit breaks the journal.
      ntfs_stat_inc(NTFS_STAT_journal_unresolved);
      rc = LFSW_EINVAL;
      break;
    }
    const uint8_t* image = p->record_images + size_t(r) * J_RECORD_BYTES;
    CutTrapStep(j, &trap, ticket);
    nl_record rec{};
    rec.redo_op = kOpInitializeFileRecordSegment;
    rec.undo_op = undo ? kOpInitializeFileRecordSegment : kOpNoop;
    rec.target_attr = static_cast<uint16_t>(24 + 40 * p->mft_attr);
    rec.target_vcn = (mft_no * J_RECORD_BYTES) >> vol->cluster_size_shift;
    rec.lcn_count = 1;
    rec.lcns[0] = static_cast<uint64_t>(lcn);
    rec.cluster_block_ofs = static_cast<uint16_t>((mft_no & per_cluster_mask) * 2);
    rec.target_block_size = 2;
    rec.redo_data = image;
    rec.redo_len = J_RECORD_BYTES;
    if (undo) {
      rec.undo_data = p->record_undo + size_t(r) * J_RECORD_BYTES;
      rec.undo_len = J_RECORD_BYTES;
    }
    uint64_t lsn = 0;
    rc = nl_tx_log(&tx, &rec, &lsn);
    if (rc == 0) {
      j->attrs[p->mft_attr].named_lsn = lsn;
      j_dbt_stage(j, p->mft_attr, rec.target_vcn, lcn);
      ntfs_stat_inc(NTFS_STAT_journal_tx_records);
      if ((reinterpret_cast<const ntfs_mft_record*>(image)->flags & MFT_RECORD_IN_USE) == 0) {
        jdiag_event(kJdiagMftRecordFree, t32, mft_no, 0);
      }
    }
  }
  // 3. Pages, in 4 KiB chunks.
  for (uint32_t k = 0; k < p->pages && rc == 0; k++) {
    const j_page& pg = p->page[k];
    uint8_t* image = p->page_images + size_t(k) * PAGE_SIZE;
    const uint8_t* undo_image = p->page_undo + size_t(k) * PAGE_SIZE;
    for (uint32_t c = 0; c < 4 && c * J_CHUNK < pg.valid && rc == 0; c++) {
      if (pg.lcn[c] < 0) continue;
      const uint32_t at = c * J_CHUNK;
      const uint32_t len = std::min(J_CHUNK, pg.valid - at);
      nl_record rec{};
      if (pg.is_index) {
        if (len < J_CHUNK || memcmp(image + at, "INDX", 4) != 0) continue;
        rec.target_block_size = 8;
        // The block carries the LSN of the record that logs it.  A page
        // captured meanwhile copies this image as its undo under state_lock,
        // so the stamp goes in under it too.
        const uint64_t lsn = lfsw_next_lsn(w);
        lck_mtx_lock(j->state_lock);
        memcpy(image + at + 8, &lsn, 8);
        lck_mtx_unlock(j->state_lock);
      }
      CutTrapStep(j, &trap, ticket);
      rec.redo_op = kOpUpdateNonresidentValue;
      rec.undo_op = undo ? kOpUpdateNonresidentValue : kOpNoop;
      rec.target_attr = static_cast<uint16_t>(24 + 40 * pg.attr);
      rec.target_vcn = (pg.offset + at) >> vol->cluster_size_shift;
      rec.lcn_count = 1;
      rec.lcns[0] = static_cast<uint64_t>(pg.lcn[c]);
      rec.redo_data = image + at;
      rec.redo_len = len;
      if (undo) {
        rec.undo_data = undo_image + at;
        rec.undo_len = len;
      }
      uint64_t lsn = 0;
      rc = nl_tx_log(&tx, &rec, &lsn);
      if (rc == 0) {
        j->attrs[pg.attr].named_lsn = lsn;
        j_dbt_stage(j, pg.attr, rec.target_vcn, pg.lcn[c]);
        ntfs_stat_inc(NTFS_STAT_journal_tx_pages);
        const j_attr& a = j->attrs[pg.attr];
        const uint64_t page = ((pg.offset + at) >> 12) & 0xFFFFFF;
        if (pg.is_index) {
          jdiag_event(kJdiagIndexBlockLogged, t32, a.file_reference << 24 | page, lsn | uint64_t{c} << 60);
        } else if (a.type == AT_BITMAP && (a.file_reference & 0xFFFFFFFFFFFFull) == FILE_MFT) {
          jdiag_event(kJdiagMftBitmapChunk, t32, pg.offset + at, len);
        }
      }
    }
  }
  // 4. The end of the transaction.
  if (rc == 0 && trap.before_end) CutTrapFire(j, ticket);
  if (rc == 0) rc = nl_tx_end(&tx, commit_lsn);
  if (rc == 0) rc = lfsw_flush(w, 0);
  return rc;
}

// Pages captured while their stream's runlist lock was held have no LCNs
// yet: an $MFT record allocation holds $MFT/$BITMAP's, and a cluster
// allocation $Bitmap's, while it changes a page of the bitmap.  Their LCNs
// are looked up now, trying the lock for a while (the holder may wait for
// a page the log thread's home sync holds, so it is never waited for); a
// block still unknown leaves the pool unresolved.  REQUIRES: commit_lock.
void ResolveLcns(ntfs_journal* j, j_pool* p) {
  ntfs_volume* vol = j->vol;
  for (uint32_t k = 0; k < p->pages; k++) {
    j_page& pg = p->page[k];
    bool unknown = false;
    for (uint32_t c = 0; c < 4 && c * J_CHUNK < pg.valid; c++) unknown = unknown || pg.lcn[c] == LCN_RL_NOT_MAPPED;
    if (!unknown) continue;
    const j_attr& a = j->attrs[pg.attr];
    const uint64_t mft_no = a.file_reference & 0xFFFFFFFFFFFFull;
    ntfs_inode* ni = nullptr;
    if (mft_no == FILE_MFT && a.type == AT_BITMAP) ni = vol->mftbmp_ni;
    if (mft_no == FILE_Bitmap && a.type == AT_DATA) ni = vol->lcnbmp_ni;
    if (ni == nullptr) continue;
    bool locked = false;
    for (int t = 0; t < kLockTries && !(locked = lck_rw_try_lock(ni->rl.lock, LCK_RW_TYPE_SHARED)); t++) {
      IOSleep(1);
    }
    if (!locked) continue;
    for (uint32_t c = 0; c < 4 && c * J_CHUNK < pg.valid; c++) {
      if (pg.lcn[c] != LCN_RL_NOT_MAPPED) continue;
      pg.lcn[c] = ntfs_rl_vcn_to_lcn(ni->rl.rl.rl, static_cast<int64_t>((pg.offset + c * J_CHUNK) >> vol->cluster_size_shift),
                                     nullptr);
    }
    lck_rw_unlock_shared(ni->rl.lock);
  }
}

// Records whose cluster was not known when they were captured ($MFT's
// runlist lock was busy then) are looked up now, trying the lock for a while
// as for pages: its holder may be waiting for this very commit.  Whether
// every record's cluster is known; a pool with one unknown cannot be logged
// whole.  REQUIRES: commit_lock.
bool RecordLcnsKnown(ntfs_journal* j, j_pool* p) {
  ntfs_volume* vol = j->vol;
  for (int t = 0;; t++) {
    bool unknown = false;
    for (uint32_t r = 0; r < p->records; r++) {
      if (p->record_lcn[r] == LCN_RL_NOT_MAPPED) p->record_lcn[r] = j_mft_record_lcn(vol, p->record_no[r]);
      unknown = unknown || p->record_lcn[r] == LCN_RL_NOT_MAPPED;
    }
    if (!unknown || t == kLockTries) break;
    IOSleep(1);
  }
  for (uint32_t r = 0; r < p->records; r++) {
    if (p->record_lcn[r] < 0) return false;
  }
  return true;
}

// A commit that could not be logged: the journal breaks (j_break), and
// `rc`, a writer's error or 0, is noted.
void CommitFailed(ntfs_journal* j, int rc) {
  j_break(j);
  if (rc != 0) ntfs_stat_set(NTFS_STAT_journal_last_err, rc);
  ntfs_stat_inc(NTFS_STAT_journal_commit_errors);
}

// Bytes of log the pool needs, with room to spare; `attrs` is the attribute
// table's size, read under state_lock (a capture on another thread adds to
// the table while a commit sizes its room).
uint64_t NeedOf(const j_pool* p, uint32_t attrs, bool undo) {
  const uint64_t h = undo ? 2 : 1;
  uint64_t need = (1024 * h + 256) * p->records + 256 * uint64_t{attrs} + 8192 + 16384;
  for (uint32_t k = 0; k < p->pages; k++) need += (4096 * h + 256) * ((p->page[k].valid + J_CHUNK - 1) / J_CHUNK);
  return need;
}

// Arms the gate or gives it up, from the timer.  REQUIRES: the dirty-window
// mutex and state_lock.
void GateStep(ntfs_volume* vol, ntfs_journal* j, uint64_t now) {
  if (vol->jnl_gate != 0) {
    if (Ms(now - j->gate_at_ns) > kGateMs) {
      vol->jnl_gate = 0;
      wakeup(&vol->jnl_gate);
      j->wanted_at_ns = now;
      ntfs_stat_inc(NTFS_STAT_journal_gate_timeouts);
      ntfs_stat_inc(vol->busy_brackets == 0 ? NTFS_STAT_journal_gate_to_active : NTFS_STAT_journal_gate_to_busy);
      ntfs_busy_note_gate_timeout(vol);
    }
    return;
  }
  if ((j->flags & J_COMMITTING) != 0) return;
  const bool active = vol->dirty_holders > 0 ||
                      ((ntfs_tunable(NTFS_TUN_journal_split) & 0x10) != 0 && vol->busy_brackets > 0);
  // An fsync waiting for the snapshot does not wait the 200 ms.
  if (active && (j->fsync_waiters > 0 || Ms(now - j->wanted_at_ns) > kGateAfterMs) &&
      vol->dirty_state == NTFS_DIRTY_DIRTY) {
    vol->jnl_gate = 1;
    j->gate_at_ns = now;
    ntfs_stat_inc(NTFS_STAT_journal_gate_on);
  }
}

// The log thread's answer to a log more than half full: everything logged
// goes home, then a checkpoint (j_round_checkpoint); then the block that
// keeps the log base where it is, if one does, goes home alone.
void SpaceRound(ntfs_journal* j) {
  const j_round_start start = j_round_begin(j);
  const int err = j_log_home_sync(j);
  if (err != 0) {
    ntfs_stat_set(NTFS_STAT_journal_space_sync_errno, err);
    ntfs_stat_inc(NTFS_STAT_journal_space_sync_errs);
  } else {
    ntfs_stat_inc(NTFS_STAT_journal_space_syncs);
  }
  lck_mtx_lock(j->commit_lock);
  if (err == 0) {
    j_round_checkpoint(j, start);
  } else {
    (void)j_fuzzy_checkpoint(j);
  }
  lck_mtx_unlock(j->commit_lock);
  if (j_stuck_block(j)) {
    lck_mtx_lock(j->commit_lock);
    const uint64_t base = j->log.writer.oldest_lsn;
    if (j_fuzzy_checkpoint(j) == 0 && j->log.writer.oldest_lsn != base) ntfs_stat_inc(NTFS_STAT_journal_stuck_moved);
    lck_mtx_unlock(j->commit_lock);
  }
}

enum class Room { made, none, ended, taken_over };

// Room for `need` bytes of log: a fuzzy checkpoint, then sync and checkpoint
// rounds (one for a forced commit, none for a forced commit under full
// write-ahead, whose blocks only a home sync could free); when there is
// still none, the snapshot is dropped through j_hole.  REQUIRES: commit_lock.
Room MakeRoom(ntfs_journal* j, uint64_t need, bool final) {
  if (j_log_room(j) >= need) return Room::made;
  if (j_fuzzy_checkpoint(j) == 0 && j_log_room(j) >= need) {
    ntfs_stat_inc(NTFS_STAT_journal_fuzzy_room);
    return Room::made;
  }
  // A pool larger than the whole log never fits: no round can help it.
  const lfsw_state& w = j->log.writer;
  const uint64_t whole = (w.size / 4096 - w.first_page - 1) * 4032;
  if (need <= whole && (!final || !j_wal_active(j->vol))) {
    const uint32_t rounds = final ? 1u : static_cast<uint32_t>(std::max(ntfs_tunable(NTFS_TUN_journal_hole_rounds), 0));
    for (uint32_t k = 0; k < rounds; k++) {
      const j_round r = j_hole_round(j, final, k);
      if (r == j_round::taken_over) return Room::taken_over;
      if (r == j_round::ended) return Room::ended;
      if (r == j_round::given_up) break;
      if (j_log_room(j) >= need) {
        if (k > 0) ntfs_stat_inc(NTFS_STAT_journal_room_rounds);
        return Room::made;
      }
    }
  }
  if (j_log_room(j) >= need) return Room::made;
  ntfs_stat_inc(NTFS_STAT_journal_incomplete);
  return j_hole(j, final) == j_round::taken_over ? Room::taken_over : Room::none;
}

}  // namespace

// ---- timer and log thread ---------------------------------------------------------------

void j_arm_timer(ntfs_journal* j, uint32_t ms) {
  if ((j->flags & J_STOPPING) != 0) return;
  uint64_t deadline = 0;
  kshim_interval_to_deadline(ms, 1000000, &deadline);
  thread_call_enter_delayed(j->timer, deadline);
  j->flags |= J_TIMER_ARMED;
}

void j_timer_run(ntfs_journal* j) {
  ntfs_volume* vol = j->vol;
  lck_mtx_lock(vol->dirty_lock);
  lck_mtx_lock(j->state_lock);
  j->flags &= ~J_TIMER_ARMED;
  if ((j->flags & (J_STOPPING | J_CAPTURE_ON)) == J_CAPTURE_ON && !j->broken) {
    const uint64_t now = j_now_ns();
    if ((j->flags & J_SNAPSHOT_WANTED) == 0 && !j_pool_is_empty(j->current)) {
      j->flags |= J_SNAPSHOT_WANTED;
      j->wanted_at_ns = now;
    }
    if ((j->flags & J_SNAPSHOT_WANTED) != 0 && vol->dirty_holders == 0 && vol->busy_brackets == 0) {
      lck_mtx_unlock(j->state_lock);
      j_quiet_swap(vol);
      lck_mtx_lock(j->state_lock);
    }
    if ((j->flags & J_SNAPSHOT_WANTED) != 0) {
      GateStep(vol, j, now);
      j_arm_timer(j, kTimerBusyMs);
    } else if ((j->flags & J_TIMER_ARMED) == 0 && !j_pool_is_empty(j->current)) {
      j_arm_timer(j, static_cast<uint32_t>(ntfs_tunable(NTFS_TUN_journal_period_ms)));
    }
  }
  lck_mtx_unlock(j->state_lock);
  lck_mtx_unlock(vol->dirty_lock);
}

void j_run_log_thread(ntfs_journal* j) {
  ntfs_volume* vol = j->vol;
  lck_mtx_lock(j->state_lock);
  if (j->log_running) {
    j->log_again = 1;
    ntfs_stat_inc(NTFS_STAT_journal_log_overlap);
    lck_mtx_unlock(j->state_lock);
    return;
  }
  j->log_running = 1;
  lck_mtx_unlock(j->state_lock);
  for (;;) {
    lck_mtx_lock(j->commit_lock);
    const bool was_committing = (j->flags & J_COMMITTING) != 0;
    j_log_com(j, false);
    bool pressure = false;
    if (j->log.open && !j->broken) {
      pressure = j_log_room(j) < j->log.writer.size / 2 || (j->flags & J_ATTRS_FULLISH) != 0 || j->hole;
    }
    lck_mtx_unlock(j->commit_lock);
    if (was_committing) ntfs_stat_inc(NTFS_STAT_journal_async_commits);
    if (pressure && vol->mp != nullptr && vol->unmounting.load() == 0 && !NVolReadOnly(vol)) SpaceRound(j);
    lck_mtx_lock(vol->dirty_lock);
    if (vol->dirty_holders == 0 && vol->busy_brackets == 0) j_quiet_swap(vol);
    lck_mtx_unlock(vol->dirty_lock);
    lck_mtx_lock(j->state_lock);
    if (j->log_again && (j->flags & J_STOPPING) == 0) {
      j->log_again = 0;
      lck_mtx_unlock(j->state_lock);
      continue;
    }
    j->log_again = 0;
    j->log_running = 0;
    wakeup(&j->log_running);
    lck_mtx_unlock(j->state_lock);
    return;
  }
}

// ---- commit ----------------------------------------------------------------------------

void j_log_com(ntfs_journal* j, bool final) {
  ntfs_volume* vol = j->vol;
  lck_mtx_lock(j->state_lock);
  if ((j->flags & J_COMMITTING) == 0) {
    lck_mtx_unlock(j->state_lock);
    return;
  }
  j_pool* p = j->committing;
  const uint64_t ticket = j->committing_ticket;
  const uint64_t swap_at = j->swap_at_ns;
  lck_mtx_unlock(j->state_lock);
  bool logged = false;
  uint64_t commit_lsn = 0;
  if (!j->broken && j->log.open && !j_pool_is_empty(p)) {
    bool undo = UndoWanted();
    if (undo) {
      for (uint32_t r = 0; r < p->records && undo; r++) undo = p->record_has_undo[r] != 0;
      for (uint32_t k = 0; k < p->pages && undo; k++) undo = p->page_has_undo[k] != 0;
      ntfs_stat_inc(undo ? NTFS_STAT_journal_undo_commits : NTFS_STAT_journal_undo_missing);
    }
    // A pool that lost a capture, or holds a block with no known cluster,
    // cannot be described by the log.
    ResolveLcns(j, p);
    for (uint32_t k = 0; k < p->pages && !p->unresolved; k++) {
      const j_page& pg = p->page[k];
      for (uint32_t c = 0; c < 4 && c * J_CHUNK < pg.valid; c++) {
        if (pg.lcn[c] < LCN_HOLE) p->unresolved = 1;
      }
    }
    bool drop = p->overflow || p->unresolved;
    if (p->unresolved) ntfs_stat_inc(NTFS_STAT_journal_unresolved);
    // A transaction after a free the log cannot describe never reaches the
    // log before the dirty bit is on disk.
    lck_mtx_lock(j->state_lock);
    const bool risk = j->free_risk != 0;
    const uint32_t attrs = j->nr_attrs;
    lck_mtx_unlock(j->state_lock);
    if (!drop && !RecordLcnsKnown(j, p)) {
      // A record whose cluster stays unknown: a transaction without it
      // would be replayed as part of a change.  Dropping the snapshot would
      // sync the volume home through the $MFT lock its waiter may hold; the
      // commit fails instead.
      ntfs_stat_inc(NTFS_STAT_journal_unresolved);
      CommitFailed(j, 0);
      ntfs_log_warning("j_log_com", vol->mp,
                       "Journal commit failed: an $MFT record's cluster is unknown, journal capture stopped.");
      drop = true;
    } else if (!drop && risk && vol->nodirty && j_dirty_now_deferred(j)) {
      // (A dropped snapshot writes the bit in j_hole.)
      ntfs_stat_inc(NTFS_STAT_journal_dirty_deferred);
      CommitFailed(j, 0);
      ntfs_log_warning("j_log_com", vol->mp,
                       "Journal commit failed: the dirty bit it needs first must wait for $MFT, journal capture "
                       "stopped.");
      drop = true;
    } else if (!drop) {
      switch (MakeRoom(j, NeedOf(p, attrs, undo), final)) {
        case Room::made: break;
        case Room::ended: drop = true; break;
        case Room::taken_over: return;
        case Room::none:
          ntfs_stat_inc(NTFS_STAT_journal_log_full);
          drop = true;
          break;
      }
    } else {
      ntfs_stat_inc(NTFS_STAT_journal_incomplete);
      if (j_hole(j, final) == j_round::taken_over) return;
    }
    // A crash from here on is replayed, so the log is marked in use only
    // while write-ahead keeps every captured block from going home before
    // the transaction that logs it: without it (level 0x8 clear, or
    // write-ahead stopped) a home block may be newer than the log, and a
    // replay would lay the older logged image over it.  Such commits go
    // into a clean log and the dirty bit leaves the volume to the checker.
    lck_mtx_lock(j->state_lock);
    const bool wal = j_wal_enabled_locked(j);
    lck_mtx_unlock(j->state_lock);
    if (!drop && (j_level() & J_LEVEL_IN_USE) != 0 && wal && !j->hole && !j->in_use) {
      const int rc = nl_mark_in_use_last(&j->log.writer);
      if (rc != 0) {
        CommitFailed(j, rc);
        ntfs_log_warning("j_log_com", vol->mp, "Cannot mark journal $LogFile in use (%d), journal capture stopped.", rc);
        drop = true;
      } else {
        lck_mtx_lock(j->state_lock);
        j->in_use = 1;
        lck_mtx_unlock(j->state_lock);
        ntfs_stat_inc(NTFS_STAT_journal_in_use_marks);
      }
    }
    if (!drop) {
      const bool gated = !undo && ntfs_tunable(NTFS_TUN_journal_atomic) != 0;
      const uint64_t held_before = j->log.writer.held_writes;
      j->log.writer.hold_first = gated ? 1 : 0;
      j->commit_writing = 1;
      int rc = TxWrite(j, p, ticket, undo, &commit_lsn);
      j->commit_writing = 0;
      j->log.writer.hold_first = 0;
      if (gated && j->log.writer.held_writes != held_before) ntfs_stat_inc(NTFS_STAT_journal_gated);
      // The barrier the log's flush owes comes before anyone hears of the
      // commit: an fsync answered by it must find it on the device.
      if (rc == 0 && j->barrier_owed) {
        j->barrier_owed = 0;
        rc = j_dev_barrier(j);
      }
      if (rc == 0) {
        lck_mtx_lock(j->state_lock);
        if ((ntfs_tunable(NTFS_TUN_journal_review) & 1) != 0 && (!j->in_use || j->hole)) {
          RememberUnreplayable(j, ticket);
          ntfs_stat_inc(NTFS_STAT_journal_fsync_unrepl);
        }
        j->committed_ticket = std::max(j->committed_ticket, ticket);
        j->progress++;
        j_raise_max(NTFS_TUN_journal_log_max_ms, static_cast<int32_t>(Ms(j_now_ns() - swap_at)));
        wakeup(&j->committed_ticket);
        lck_mtx_unlock(j->state_lock);
      }
      if (rc != 0) {
        CommitFailed(j, rc);
        ntfs_log_warning("j_log_com", vol->mp, "Journal commit failed (%d), journal capture stopped.", rc);
      } else {
        logged = true;
        ntfs_stat_inc(NTFS_STAT_journal_commits);
        jdiag_event(kJdiagCommit, static_cast<uint32_t>(ticket), commit_lsn, 0);
        lck_mtx_lock(j->state_lock);
        if (j->in_use && !j->hole && !j->protection_dropped) {
          j->durable_ticket = std::max(j->durable_ticket, ticket);
          wakeup(&j->durable_ticket);
        }
        lck_mtx_unlock(j->state_lock);
        j_log_readahead(j);
      }
    }
  }
  lck_mtx_lock(j->state_lock);
  if (logged) {
    j->commit_lsn = commit_lsn;
    j_dbt_merge(j, j->commit_start_lsn, commit_lsn, ticket);
  } else {
    j_dbt_merge_none(j);
    if (!j_pool_is_empty(p)) {
      RememberUnreplayable(j, ticket);
      j->untracked++;
    }
  }
  // Logged or dropped, the pool's images are read no more: the next swap
  // empties it, and until then it would keep what the busiest snapshot
  // touched (up to 8 MiB of records and their undo, 4 MiB of pages) beside
  // the pool that fills.  Their first part stays for the next snapshots.
  j_pool_give_back(p);
  j->flags &= ~J_COMMITTING;
  j->processed_ticket = std::max(j->processed_ticket, ticket);
  j->committed_ticket = std::max(j->committed_ticket, ticket);
  wakeup(&j->processed_ticket);
  wakeup(&j->committed_ticket);
  j_wal_unpin_kick(j);
  lck_mtx_unlock(j->state_lock);
}

// ---- read-ahead of the log -------------------------------------------------------------

namespace {

// advisory_read of [from, from + length) of $LogFile, in pieces its int
// length can carry.
void ReadAhead(vnode_t vn, uint64_t size, uint64_t from, uint64_t length) {
  constexpr uint64_t kPiece = 1ull << 30;
  while (length > 0) {
    const uint64_t n = std::min(length, kPiece);
    if (advisory_read(vn, static_cast<off_t>(size), static_cast<off_t>(from), static_cast<int>(n)) != 0) return;
    from += n;
    length -= n;
  }
}

}  // namespace

void j_log_readahead(ntfs_journal* j) {
  const int64_t kib = ntfs_tunable(NTFS_TUN_journal_ra);
  if (kib <= 0 || !j->log.open || j->broken) return;
  const lfsw_state& w = j->log.writer;
  const uint64_t c = w.pos & ~static_cast<uint64_t>(LFS_PAGE_SIZE - 1);
  if (c >= j->ra_start && c < j->ra_end) return;
  ntfs_inode* ni = j->vol->logfile_ni;
  if (ni == nullptr || ni->vn == nullptr || vnode_get(ni->vn) != 0) return;
  // The pages the writer fills next: from the head to the end of the log,
  // then from the first record page on (never more than the record area).
  const uint64_t want = static_cast<uint64_t>(kib) * 1024;
  const uint64_t ahead = std::min(want, w.size - c);
  ReadAhead(ni->vn, w.size, c, ahead);
  if (want > ahead) {
    const uint64_t first = static_cast<uint64_t>(w.first_page) * LFS_PAGE_SIZE;
    ReadAhead(ni->vn, w.size, first, std::min(want - ahead, w.size - first));
  }
  vnode_put(ni->vn);
  ntfs_stat_inc(NTFS_STAT_journal_ra_calls);
  // The next read-ahead comes once the head has passed half of this one.
  j->ra_start = c;
  j->ra_end = std::min(c + static_cast<uint64_t>(kib) * 512, w.size);
}

// ---- tickets ---------------------------------------------------------------------------

uint64_t j_commit_ticket(ntfs_volume* vol) {
  ntfs_journal* j = vol->journal;
  if (!j_commits_on(j)) return 0;
  lck_mtx_lock(j->state_lock);
  const uint64_t t = j->tx_count + 1;
  lck_mtx_unlock(j->state_lock);
  return t;
}

uint64_t j_ticket_now(ntfs_volume* vol) {
  ntfs_journal* j = vol->journal;
  if (j == nullptr) return 0;
  lck_mtx_lock(j->state_lock);
  const uint64_t t = j->tx_count + 1;
  lck_mtx_unlock(j->state_lock);
  return t;
}

uint64_t j_wal_ticket(ntfs_volume* vol) { return j_wal_active(vol) ? j_ticket_now(vol) : 0; }

bool j_ticket_durable(ntfs_volume* vol, uint64_t ticket) {
  ntfs_journal* j = vol->journal;
  if (j == nullptr) return true;
  lck_mtx_lock(j->state_lock);
  const bool durable = j->checkpoint_ticket >= ticket;
  lck_mtx_unlock(j->state_lock);
  ntfs_stat_inc(durable ? NTFS_STAT_journal_revoke_applies : NTFS_STAT_journal_revoke_waits);
  return durable;
}

void j_commit_progress(ntfs_volume* vol, int64_t* durable, int64_t* checkpointed) {
  *durable = -1;
  *checkpointed = -1;
  ntfs_journal* j = vol->journal;
  if (j == nullptr) return;
  lck_mtx_lock(j->state_lock);
  if ((j->flags & J_CAPTURE_ON) != 0 && !j->broken) {
    *checkpointed = static_cast<int64_t>(j->checkpoint_ticket);
    *durable = static_cast<int64_t>(std::max(j->checkpoint_ticket, j->durable_ticket));
  }
  lck_mtx_unlock(j->state_lock);
}

void j_request_commit(ntfs_volume* vol, uint32_t reasons) {
  ntfs_journal* j = vol->journal;
  if (!j_commits_on(j)) return;
  lck_mtx_lock(j->state_lock);
  if (reasons == J_COMMIT_DEFERRED_FREE) {
    // The free reaches the bitmap once its transaction is durable; the
    // commit the period brings is soon enough unless a caller waits for the
    // space (J_COMMIT_SPACE_WAIT).  A snapshot asked for at once for every
    // file a remove frees would cut the running one into a commit per
    // quiet moment.
    if ((j->flags & J_TIMER_ARMED) == 0 && !j_pool_is_empty(j->current)) {
      j_arm_timer(j, static_cast<uint32_t>(ntfs_tunable(NTFS_TUN_journal_period_ms)));
    }
    lck_mtx_unlock(j->state_lock);
    return;
  }
  if ((j->flags & J_SNAPSHOT_WANTED) == 0 && !j_pool_is_empty(j->current)) {
    j->flags |= J_SNAPSHOT_WANTED;
    j->wanted_at_ns = j_now_ns();
  }
  j_arm_timer(j, 0);
  lck_mtx_unlock(j->state_lock);
}

int j_wait_logged(ntfs_volume* vol, uint64_t ticket) {
  ntfs_journal* j = vol->journal;
  if (j == nullptr || ticket == 0) return 0;
  int err = 0;
  lck_mtx_lock(j->state_lock);
  while (j->processed_ticket < ticket) {
    if (j->broken || (j->flags & (J_CAPTURE_ON | J_STOPPING)) != J_CAPTURE_ON) {
      err = Q_ENXIO;
      break;
    }
    struct timespec ts = {0, 100 * 1000 * 1000};
    msleep(&j->processed_ticket, j->state_lock, 0, "j_wait_logged", &ts);
  }
  lck_mtx_unlock(j->state_lock);
  return err;
}

uint64_t j_commit_lsn(ntfs_volume* vol) {
  ntfs_journal* j = vol->journal;
  if (!j_commits_on(j) || !j->log.open) return 0;
  lck_mtx_lock(j->state_lock);
  const uint64_t lsn = j->commit_lsn;
  lck_mtx_unlock(j->state_lock);
  return lsn;
}

void j_count_lsn_stamp(ntfs_volume* /*vol*/) { ntfs_stat_inc(NTFS_STAT_journal_lsn_stamps); }

// ---- idle ------------------------------------------------------------------------------

int j_idle_checkpoint(ntfs_volume* vol) {
  ntfs_journal* j = vol->journal;
  if (j == nullptr || !j->log.open || j->broken || (j->flags & J_CAPTURE_ON) == 0) return 0;
  if (vol->busy_brackets > 0) ntfs_stat_inc(NTFS_STAT_journal_clean_busy);
  // The volume is held in its clean transition: whatever is captured now
  // is committed, and a capture after that is a change the settle missed.
  const bool wal = j_wal_enabled(vol);
  const uint64_t captures = j_capture_count(vol);
  j_flush(vol);
  if (wal && !j_wal_enabled(vol)) return Q_EAGAIN;
  if (j_capture_count(vol) != captures) {
    ntfs_stat_inc(NTFS_STAT_journal_wal_settle_fails);
    return Q_EAGAIN;
  }
  lck_mtx_lock(j->commit_lock);
  lck_mtx_lock(j->state_lock);
  const bool busy = (j->flags & J_COMMITTING) != 0 || !j_pool_is_empty(j->current);
  const uint64_t ticket = j->processed_ticket;
  const bool nothing_new = j->checkpoint_ticket >= ticket && j->log.writer.last_lsn == j->commit_lsn;
  if (j->dbt != nullptr) ntfs_stat_max(NTFS_STAT_journal_dbt_idle_left, static_cast<int32_t>(j->nr_dbt));
  lck_mtx_unlock(j->state_lock);
  int err = 0;
  if (busy) {
    err = Q_EAGAIN;
  } else if (!nothing_new) {
    err = j_space_checkpoint(j, ticket, false);
    if (err == 0) ntfs_stat_inc(NTFS_STAT_journal_wal_idle_ckpts);
    if (err != 0 && err != Q_EAGAIN) err = 0;  // a broken journal writes the dirty bit itself
  }
  if (err == 0) {
    lck_mtx_lock(j->state_lock);
    if (j->hole) {
      err = Q_EAGAIN;
    } else if (j->free_risk && vol->nr_pending_free.load() > 0) {
      // A removed file still waits for its last close: its free is not
      // logged yet, and the dirty bit stays.
      err = Q_EAGAIN;
    } else {
      // Everything is logged and home: the journal protects the volume
      // again from its next change.
      j->protection_dropped = 0;
      j->free_risk = 0;
      // The volume is idle: what the busiest transaction touched of an
      // empty pool's images need not stay with the process (a committed
      // pool gave its images back when its commit ended).
      j_pools_give_back(j);
    }
    lck_mtx_unlock(j->state_lock);
  }
  lck_mtx_unlock(j->commit_lock);
  return err;
}
