// When the journal cannot go on as usual, and fsync's wait for a commit.
//
// A broken journal (j_break) follows a failed log write or checkpoint, or a
// commit that cannot be logged whole: capture stops for the rest of the
// mount, the volume's dirty bit goes to disk at once, and a log marked in
// use is rewritten clean, because replaying it later would lay old images
// over metadata that goes home meanwhile.
//
// A hole (j_hole) follows a snapshot that cannot be logged: the log stays
// full after every sync and checkpoint round, or the pool overflowed or holds
// a block with no known cluster.  The snapshot is dropped, the dirty bit goes
// to disk, and the log is kept clean until the next clean checkpoint, since
// replaying later transactions without the dropped one would be wrong.
// Nothing is lost silently: a hole that leaves logged transactions not home
// is counted and logged as an error.
//
// Both run on the log thread (or a flush in its stead), and a thread that
// holds $MFT's runlist lock may be waiting for the commit: the dirty bit is
// written only where that needs no long wait for the lock
// (j_dirty_now_deferred).  Otherwise the dirty call writes it once the lock
// is free, and a log in use, which may not be made clean before it, stays in
// use with the journal broken and new changes failing.
//
// An fsync at level 0x10 under write-ahead waits for the transaction that
// holds its changes (j_fsync_ticket, then ntfs_fsync_commit) instead of
// writing the file's metadata home; a ticket whose commit cannot be replayed
// answers EAGAIN and the caller writes the file home after all.

#include <algorithm>

#include "kvfs/kpi/kern_misc.h"
#include "kvfs/kpi/vfs.h"
#include "ntfs/core/ntfs_log.h"
#include "ntfs/driver/ntfs_dirty.h"
#include "ntfs/driver/ntfs_journal_state.h"
#include "ntfs/driver/ntfs_sysctl.h"
#include "ntfs/driver/ntfs_vfsops.h"
#include "ntfs/driver/ntfs_volume.h"
#include "platform/errno/qerrno.h"

namespace {

constexpr int kJournalErrorSite = 3096;
constexpr uint32_t kRoundSleepMs = 20;
constexpr uint32_t kSliceMs = 20;
constexpr uint32_t kSlicesShort = 250;    // 5 s
constexpr uint32_t kSlicesLong = 3000;    // 60 s
constexpr uint32_t kFreshFreeSlices = 50; // 1 s
constexpr int32_t kReviewFsyncLogged = 1;
constexpr int32_t kReviewFsyncProgress = 4096;
constexpr int32_t kReviewFsyncHomeProgress = 16384;
constexpr uint64_t kUnmountSyncNs = 10ull * 1000 * 1000 * 1000;  // rounds give up this long after one
constexpr uint32_t kDirtyTries = 50;  // one a millisecond

}  // namespace

bool j_dirty_now_deferred(ntfs_journal* j) {
  ntfs_volume* vol = j->vol;
  // A short wait rides out an ordinary holder of the lock (or a dirty call
  // writing the bit at this moment); a holder waiting for this thread would
  // hold it for good.
  int err = Q_EBUSY;
  for (uint32_t t = 0; t < kDirtyTries && (err = ntfs_dirty_now_nowait(vol)) == Q_EBUSY; t++) IOSleep(1);
  if (err == 0) return false;
  if (err != Q_EBUSY) {
    NVolSetErrors(vol, "ntfs_journal", kJournalErrorSite);
    ntfs_volume_set_dead(vol, err);
    return false;
  }
  lck_mtx_lock(j->state_lock);
  const bool stopping = (j->flags & J_STOPPING) != 0;
  lck_mtx_unlock(j->state_lock);
  if (!stopping) j_kick_dirty(vol);
  return true;
}

int j_mark_clean(ntfs_journal* j) {
  const int e = nl_mark_clean_last(&j->log.writer);
  if (e == 0) {
    lck_mtx_lock(j->state_lock);
    j->in_use = 0;
    lck_mtx_unlock(j->state_lock);
  }
  return e;
}

namespace {

bool Ended(const ntfs_journal* j) { return j->broken || !j->log.open; }

// Whether the journal can still give the commit an fsync waits for.
// REQUIRES: state_lock.
bool Live(const ntfs_journal* j) {
  return (j->flags & (J_CAPTURE_ON | J_STOPPING)) == J_CAPTURE_ON && !j->broken && j->log.open && !j->wal_stopped &&
         (j_level() & (J_LEVEL_COMMIT | J_LEVEL_WAL)) == (J_LEVEL_COMMIT | J_LEVEL_WAL);
}

// Whether the commit of `ticket` would not come back after a crash: it went
// into a log that is not replayed (or was dropped), and no clean checkpoint
// has covered it since.  REQUIRES: state_lock.
bool Unreplayable(const ntfs_journal* j, uint64_t ticket) {
  if (j->checkpoint_ticket >= ticket) return false;
  for (uint64_t t : j->unreplayable) {
    if (t == ticket) return true;
  }
  return false;
}

}  // namespace

uint64_t j_log_room(const ntfs_journal* j) { return lfsw_room(&j->log.writer); }

void j_break(ntfs_journal* j) {
  ntfs_volume* vol = j->vol;
  // The caller is the log thread (or a flush in its stead), and a thread
  // that holds $MFT's runlist lock may be waiting for its commit: the bit is
  // written here only where that needs no wait for the lock.  Otherwise the
  // dirty call writes it once the lock is free, and the log, which must not
  // be made clean before the bit is on disk, stays in use: new changes fail
  // rather than go home where a replay would lay older images over them.
  const bool deferred = j_dirty_now_deferred(j);
  if (deferred) ntfs_stat_inc(NTFS_STAT_journal_break_deferred);
  lck_mtx_lock(j->state_lock);
  const bool clean_it = j->in_use && !j->broken;
  lck_mtx_unlock(j->state_lock);
  if (clean_it && j->log.open && deferred) {
    ntfs_stat_inc(NTFS_STAT_journal_break_dead);
    ntfs_log_warning("j_break", vol->mp,
                     "The volume's dirty bit must wait for $MFT, the broken journal $LogFile stays in use, failing "
                     "new changes.");
    ntfs_volume_set_dead(vol, Q_ENXIO);
  } else if (clean_it && j->log.open) {
    const int e = j_mark_clean(j);
    if (e != 0) {
      // A log left in use would be replayed over newer metadata: new
      // changes must fail rather than be made.
      ntfs_stat_inc(NTFS_STAT_journal_break_dead);
      ntfs_stat_set(NTFS_STAT_journal_last_err, e);
      ntfs_log_warning("j_break", vol->mp, "Cannot mark the broken journal $LogFile clean (%d), failing new changes.",
                       e);
      ntfs_volume_set_dead(vol, Q_ENXIO);
    }
  }
  lck_mtx_lock(j->state_lock);
  j->broken = 1;
  j->flags &= ~J_SNAPSHOT_WANTED;
  wakeup(&j->committed_ticket);
  wakeup(&j->processed_ticket);
  lck_mtx_unlock(j->state_lock);
}

j_round j_hole_round(ntfs_journal* j, bool final, uint32_t round) {
  ntfs_volume* vol = j->vol;
  lck_mtx_lock(j->state_lock);
  uint64_t before = j->processed_ticket;
  const uint64_t ticket = j->committing_ticket;
  lck_mtx_unlock(j->state_lock);
  if (!final) {
    const uint64_t sync_start = j->sync_start_ns.load();
    if (vol->unmounting.load() != 0 || (sync_start != 0 && j_now_ns() - sync_start < kUnmountSyncNs)) {
      ntfs_stat_inc(NTFS_STAT_journal_hole_umount);
      return j_round::given_up;
    }
    lck_mtx_unlock(j->commit_lock);
    if (round > 0) {
      IOSleep(kRoundSleepMs);
      (void)j_stuck_block(j);
    }
    lck_mtx_lock(j->state_lock);
    before = j->processed_ticket;
    lck_mtx_unlock(j->state_lock);
    const int err = j_log_home_sync(j);
    lck_mtx_lock(j->commit_lock);
    lck_mtx_lock(j->state_lock);
    const bool changed = (j->flags & J_COMMITTING) == 0 || j->committing_ticket != ticket;
    lck_mtx_unlock(j->state_lock);
    if (changed) return j_round::taken_over;
    if (err != 0) {
      ntfs_stat_set(NTFS_STAT_journal_space_sync_errno, err);
      ntfs_stat_inc(NTFS_STAT_journal_space_sync_errs);
      (void)j_fuzzy_checkpoint(j);
      return Ended(j) ? j_round::ended : j_round::done;
    }
    ntfs_stat_inc(NTFS_STAT_journal_space_syncs);
  }
  lck_mtx_lock(j->state_lock);
  const bool unchanged = j->processed_ticket == before;
  lck_mtx_unlock(j->state_lock);
  if (unchanged) {
    (void)j_space_checkpoint(j, before, true);
  } else {
    ntfs_stat_inc(NTFS_STAT_journal_ckpt_late);
  }
  return Ended(j) ? j_round::ended : j_round::done;
}

j_round j_hole(ntfs_journal* j, bool final) {
  ntfs_volume* vol = j->vol;
  const int32_t sync_errs = ntfs_stat_get(NTFS_STAT_journal_space_sync_errs);
  uint32_t rounds = 0;
  bool given_up = false;
  lck_mtx_lock(j->state_lock);
  bool in_use = j->in_use != 0;
  // A forced commit runs at most one round, and none while logged blocks
  // wait to go home under write-ahead (only a home sync could help).
  uint32_t max = static_cast<uint32_t>(std::max<int32_t>(ntfs_tunable(NTFS_TUN_journal_hole_rounds), 0));
  if (final) max = std::min<uint32_t>(max, 1);
  if (final && !j->wal_stopped && j->dbt != nullptr && (j->dbt_lost || j->nr_dbt > 0)) max = 0;
  lck_mtx_unlock(j->state_lock);
  while (in_use && !Ended(j) && rounds < max) {
    const j_round r = j_hole_round(j, final, rounds);
    rounds++;
    if (r == j_round::taken_over) return r;
    if (r == j_round::given_up) {
      given_up = true;
      break;
    }
    lck_mtx_lock(j->state_lock);
    in_use = j->in_use != 0;
    lck_mtx_unlock(j->state_lock);
  }
  if (!given_up) {
    if (in_use) {
      // Transactions in the log describe blocks that are not home, and the
      // log is about to be made clean: the checker must look at the volume.
      const bool errs = ntfs_stat_get(NTFS_STAT_journal_space_sync_errs) != sync_errs;
      const bool gone = vol->dead.load() != 0;
      ntfs_stat_inc(NTFS_STAT_journal_hole_lossy);
      if (rounds == 0) ntfs_stat_inc(NTFS_STAT_journal_hole_lossy_home);
      if (errs) ntfs_stat_inc(NTFS_STAT_journal_hole_lossy_ioerr);
      if (gone) ntfs_stat_inc(NTFS_STAT_journal_hole_lossy_dead);
      ntfs_log_error("j_hole_safe", vol->mp,
                     "Journal hole with logged transactions not home (home %d, round tried %d, rounds %d, sync errors "
                     "%d, last errno %d, device gone %d).",
                     final ? 1 : 0, rounds > 0 ? 1 : 0, static_cast<int>(rounds), errs ? 1 : 0,
                     ntfs_stat_get(NTFS_STAT_journal_space_sync_errno), gone ? 1 : 0);
    } else {
      ntfs_stat_inc(NTFS_STAT_journal_hole_safe);
    }
  }
  lck_mtx_lock(j->state_lock);
  if (!j->hole) ntfs_stat_inc(NTFS_STAT_journal_holes);
  lck_mtx_unlock(j->state_lock);
  const bool deferred = j_dirty_now_deferred(j);
  if (deferred) ntfs_stat_inc(NTFS_STAT_journal_dirty_deferred);
  lck_mtx_lock(j->state_lock);
  j->hole = 1;
  in_use = j->in_use != 0;
  lck_mtx_unlock(j->state_lock);
  if (in_use && !Ended(j) && deferred) {
    // The log may not be made clean before the bit is on disk, and a log
    // left in use must take no commit that a replay would lay over the
    // dropped one: the journal breaks, with the bit still to come.
    ntfs_stat_inc(NTFS_STAT_journal_commit_errors);
    ntfs_log_warning("j_hole", vol->mp,
                     "The volume's dirty bit must wait for $MFT after a dropped transaction, journal capture stopped.");
    j_break(j);
  } else if (in_use && !Ended(j)) {
    const int e = j_mark_clean(j);
    if (e != 0) {
      lck_mtx_lock(j->state_lock);
      j->broken = 1;
      wakeup(&j->committed_ticket);
      lck_mtx_unlock(j->state_lock);
      ntfs_stat_set(NTFS_STAT_journal_last_err, e);
      ntfs_stat_inc(NTFS_STAT_journal_commit_errors);
      ntfs_log_warning("j_hole", vol->mp,
                       "Cannot mark journal $LogFile clean after a dropped transaction (%d), journal capture stopped.",
                       e);
    }
  }
  return j_round::done;
}

// ---- fsync ------------------------------------------------------------------------

uint64_t j_fsync_ticket(ntfs_volume* vol) {
  ntfs_journal* j = vol->journal;
  if (j == nullptr || (j_level() & J_LEVEL_IN_USE) == 0 || !j_wal_enabled(vol)) return 0;
  lck_mtx_lock(j->state_lock);
  uint64_t ticket = 0;
  if (!j_pool_is_empty(j->current)) {
    ticket = j->tx_count + 1;
    if ((j->flags & J_SNAPSHOT_WANTED) == 0) {
      j->flags |= J_SNAPSHOT_WANTED;
      j->wanted_at_ns = j_now_ns();
      // The timer looks for the quiet moment now, not when the period's
      // look was due: a caller outside every bracket (no exit of its own
      // makes the moment) would otherwise wait for the period (or for the
      // next operation, or the idle timer).
      j_arm_timer(j, 0);
    } else if ((j->flags & J_TIMER_ARMED) == 0) {
      j_arm_timer(j, 0);
    }
  } else if ((j->flags & J_COMMITTING) != 0) {
    ticket = j->committing_ticket;
  } else if (j->committed_ticket != 0 && Unreplayable(j, j->committed_ticket)) {
    // Nothing new, but the last commit would not be replayed: the wait
    // answers EAGAIN and the caller writes home what it needs.
    ticket = j->committed_ticket;
  }
  if (ticket != 0) j->fsync_waiters++;
  lck_mtx_unlock(j->state_lock);
  return ticket;
}

int ntfs_fsync_commit(ntfs_volume* vol, uint64_t ticket, bool waited) {
  ntfs_journal* j = vol->journal;
  if (ticket == 0 || j == nullptr) return 0;
  const int32_t review = ntfs_tunable(NTFS_TUN_journal_review);
  const bool logged_only = waited && (review & kReviewFsyncLogged) != 0;
  const bool by_progress = logged_only && (review & kReviewFsyncProgress) != 0;
  const uint64_t start = j_now_ns();
  lck_mtx_lock(j->state_lock);
  uint32_t slices = 0, stalled = 0;
  uint64_t progress = j->progress;
  bool home_kept = false, interrupted = false;
  while (j->committed_ticket < ticket && Live(j)) {
    if (by_progress) {
      // Waits while the journal moves; a running home sync counts as moving.
      const bool home = (review & kReviewFsyncHomeProgress) != 0 && j->home_running != 0;
      if (j->progress != progress || home) {
        if (home && j->progress == progress && stalled >= kSlicesShort && !home_kept) {
          home_kept = true;
          ntfs_stat_inc(NTFS_STAT_journal_fsync_home_waits);
        }
        progress = j->progress;
        stalled = 0;
      }
      if (stalled == kSlicesShort) ntfs_stat_inc(NTFS_STAT_journal_fsync_timeouts);
      if (stalled >= kSlicesLong) {
        ntfs_stat_inc(NTFS_STAT_journal_fsync_long);
        break;
      }
    } else if (logged_only) {
      if (slices == kSlicesShort) ntfs_stat_inc(NTFS_STAT_journal_fsync_timeouts);
      if (slices >= kSlicesLong) break;
    } else if (slices >= kSlicesShort) {
      break;
    }
    struct timespec ts = {0, kSliceMs * 1000 * 1000};
    // A wait that counts progress may take long: a signal ends it.
    if (msleep(&j->committed_ticket, j->state_lock, by_progress ? PCATCH : 0, "ntfs_fsync_commit", &ts) == Q_EINTR) {
      interrupted = true;
      ntfs_stat_inc(NTFS_STAT_journal_fsync_intr);
      break;
    }
    slices++;
    stalled++;
  }
  if (j->fsync_waiters > 0) j->fsync_waiters--;
  const bool reached = j->committed_ticket >= ticket;
  const bool broken = j->broken != 0;
  const bool unreplayable = reached && Unreplayable(j, ticket);
  const bool live = Live(j);
  lck_mtx_unlock(j->state_lock);
  ntfs_stat_max(NTFS_STAT_journal_fsync_wait_us, static_cast<int32_t>(std::min<uint64_t>(
                                                     (j_now_ns() - start) / 1000, INT32_MAX)));
  if (!logged_only) {
    ntfs_stat_inc(reached ? NTFS_STAT_journal_fsync_commits : NTFS_STAT_journal_fsync_timeouts);
  } else if (reached) {
    ntfs_stat_inc(NTFS_STAT_journal_fsync_commits);
  }
  if (broken) return Q_EAGAIN;
  if (reached) return unreplayable ? Q_EAGAIN : 0;
  if (interrupted) return Q_EINTR;
  if (!logged_only) return 0;
  if (!live) return Q_EAGAIN;
  ntfs_stat_inc(NTFS_STAT_journal_fsync_eio);
  return Q_EIO;
}

void j_note_sync_start(ntfs_volume* vol) {
  ntfs_journal* j = vol->journal;
  if (j != nullptr) j->sync_start_ns.store(std::max<uint64_t>(j_now_ns(), 1));
}

int j_fsync_wait(ntfs_volume* vol, uint64_t ticket) { return ntfs_fsync_commit(vol, ticket, true); }

bool ntfs_ff_wait(ntfs_volume* vol) {
  ntfs_journal* j = vol->journal;
  if (j == nullptr || !j_wal_active(vol)) return false;
  ntfs_stat_inc(NTFS_STAT_journal_ff_waits);
  const uint64_t ticket = j_fsync_ticket(vol);
  if (ticket != 0) ntfs_fsync_commit(vol, ticket, false);
  lck_mtx_lock(j->state_lock);
  const uint64_t target = ticket != 0 ? ticket : j->processed_ticket;
  // In a hole no commit is durable: the frees wait for the clean checkpoint
  // that ends it, which the log thread's space round writes, or the idle
  // checkpoint once the volume settles (2 s after its last change, and the
  // callers that ran out of space wait here, outside the dirty window).
  const uint32_t slices = j->hole ? kSlicesShort : kFreshFreeSlices;
  for (uint32_t i = 0; i < slices; i++) {
    if (std::max(j->durable_ticket, j->checkpoint_ticket) >= target) break;
    if ((j->flags & (J_CAPTURE_ON | J_STOPPING)) != J_CAPTURE_ON || j->broken) break;
    struct timespec ts = {0, kSliceMs * 1000 * 1000};
    msleep(&j->committed_ticket, j->state_lock, 0, "ntfs_ff_wait", &ts);
  }
  lck_mtx_unlock(j->state_lock);
  return true;
}

void j_fsync_home_done(ntfs_volume* vol) {
  ntfs_journal* j = vol->journal;
  if (j == nullptr) return;
  // Home blocks may run ahead of the log without write-ahead; once what was
  // captured so far is committed, a replay lays nothing older over what the
  // fsync wrote.  The log thread commits it (its room rounds sync home
  // before they checkpoint).
  uint64_t ticket = 0;
  lck_mtx_lock(j->state_lock);
  if (j->in_use && j->wal_stopped && !j->broken && j_commits_on(j) && (j->flags & J_STOPPING) == 0) {
    if (!j_pool_is_empty(j->current)) {
      ticket = j->tx_count + 1;
      if ((j->flags & J_SNAPSHOT_WANTED) == 0) {
        j->flags |= J_SNAPSHOT_WANTED;
        j->wanted_at_ns = j_now_ns();
      }
      j_arm_timer(j, 0);
    } else if ((j->flags & J_COMMITTING) != 0) {
      ticket = j->committing_ticket;
    }
  }
  // The wait is bounded: a caller inside the dirty window keeps the volume
  // from the quiet moment the snapshot needs.
  for (uint32_t slice = 0; ticket != 0 && j->processed_ticket < ticket && slice < kSlicesShort; slice++) {
    if (j->broken || (j->flags & (J_CAPTURE_ON | J_STOPPING)) != J_CAPTURE_ON) break;
    struct timespec ts = {0, kSliceMs * 1000 * 1000};
    msleep(&j->processed_ticket, j->state_lock, 0, "j_fsync_home_done", &ts);
  }
  lck_mtx_unlock(j->state_lock);
}
