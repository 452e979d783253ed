// The journal's life: opening the log at a read-write mount, the log
// writer's I/O through $LogFile's page cache, stopping and closing, breaking,
// and the predicates the rest of the driver asks (see ntfs_journal.h).

#include "ntfs/driver/ntfs_journal.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>

#include "kvfs/kpi/disk.h"
#include "kvfs/kpi/kern_misc.h"
#include "kvfs/kpi/vnode_if.h"
#include "kvfs/kshim_wait.h"
#include "ntfs/core/ntfs_log.h"
#include "ntfs/driver/ntfs_dirty.h"
#include "ntfs/driver/ntfs_inode.h"
#include "ntfs/driver/ntfs_journal_state.h"
#include "ntfs/driver/ntfs_page.h"
#include "ntfs/driver/ntfs_sysctl.h"
#include "ntfs/driver/ntfs_vfsops.h"
#include "ntfs/driver/ntfs_volume.h"
#include "platform/errno/qerrno.h"

namespace {

constexpr uint64_t kLogPage = 4096;  // the log's own page: a page-cache page holds four

// Notes the log pages of [offset, offset + len) as changed since they last
// went to the device (see j_log_pageout).
void NoteLogChanged(ntfs_volume* vol, uint64_t offset, uint32_t len) {
  ntfs_journal* j = vol->journal;
  if (j == nullptr || j->log_changed == nullptr || len == 0) return;
  for (uint64_t p = offset / kLogPage; p <= (offset + len - 1) / kLogPage; p++) {
    if (p / 64 < j->log_changed_words) j->log_changed[p / 64].fetch_or(uint64_t{1} << (p % 64));
  }
}

// The log writer reaches $LogFile through the page cache, one page at a time.
int LogIo(void* ctx, uint64_t offset, void* buf, uint32_t len, bool write) {
  auto* vol = static_cast<ntfs_volume*>(ctx);
  ntfs_inode* ni = vol->logfile_ni;
  if (ni == nullptr || ni->vn == nullptr || vnode_get(ni->vn) != 0) return -1;
  int rc = 0;
  auto* p = static_cast<uint8_t*>(buf);
  while (len > 0 && rc == 0) {
    const int64_t page = static_cast<int64_t>(offset & ~static_cast<uint64_t>(PAGE_SIZE - 1));
    const uint32_t in = static_cast<uint32_t>(offset - static_cast<uint64_t>(page));
    const uint32_t n = std::min<uint32_t>(len, static_cast<uint32_t>(PAGE_SIZE) - in);
    upl_t upl = nullptr;
    upl_page_info_t* pl = nullptr;
    uint8_t* addr = nullptr;
    lck_rw_lock_shared(ni->lock);
    if (ntfs_page_map_ext(ni, page, &upl, &pl, &addr, true, write) != 0) {
      rc = -1;
    } else {
      if (write) {
        memcpy(addr + in, p, n);
        // Noted while the page is held, so that a page-out that takes the
        // page next takes the note with it.
        NoteLogChanged(vol, offset, n);
      } else {
        memcpy(p, addr + in, n);
      }
      ntfs_page_unmap(ni, upl, pl, write);
    }
    lck_rw_unlock_shared(ni->lock);
    offset += n;
    p += n;
    len -= n;
  }
  vnode_put(ni->vn);
  return rc;
}

int LogRead(void* ctx, uint64_t offset, void* buf, uint32_t len) { return LogIo(ctx, offset, buf, len, false); }
int LogWrite(void* ctx, uint64_t offset, const void* buf, uint32_t len) {
  return LogIo(ctx, offset, const_cast<void*>(buf), len, true);
}
void* LogAlloc(void* /*ctx*/, uint64_t size) { return kshim_alloc(size); }
void LogFree(void* /*ctx*/, void* buf, uint64_t /*size*/) { kshim_free(buf); }

// Pushes $LogFile's dirty pages to the device and waits.
int PushLogPages(ntfs_volume* vol) {
  ntfs_inode* ni = vol->logfile_ni;
  if (ni == nullptr || ni->vn == nullptr || vnode_get(ni->vn) != 0) return -1;
  const int64_t size = ntfs_inode_sizes_get(ni).data;
  const int err = ubc_msync(ni->vn, 0, size, nullptr, UBC_PUSHDIRTY | UBC_SYNC);
  vnode_put(ni->vn);
  return err != 0 ? -1 : 0;
}

// The ordering the level asks for after the log's pages are down; with
// `defer`, a barrier asked for inside a commit is issued when it ends.
int LogOrder(ntfs_journal* j, bool defer) {
  const uint32_t level = j_level();
  if ((level & J_LEVEL_IN_USE) != 0 && (level & J_LEVEL_FUA) != 0 && j->fua) return 0;
  if ((level & J_LEVEL_IN_USE) != 0) {
    if (defer && j->commit_writing) {
      j->barrier_owed = 1;
      return 0;
    }
    return j_dev_barrier(j) != 0 ? -1 : 0;
  }
  return j_device_flush(j->vol) != 0 ? -1 : 0;
}

int LogBarrier(void* ctx) {
  auto* vol = static_cast<ntfs_volume*>(ctx);
  if (vol->journal == nullptr) return j_device_flush(vol) != 0 ? -1 : 0;
  if (PushLogPages(vol) != 0) return -1;
  return LogOrder(vol->journal, false);
}

void DirtyCall(thread_call_param_t p0, thread_call_param_t /*p1*/) {
  auto* j = static_cast<ntfs_journal*>(p0);
  const int err = ntfs_dirty_now(j->vol);
  if (err == Q_ENXIO || err == Q_ENODEV) ntfs_volume_set_dead(j->vol, err);
}

void JTimer(thread_call_param_t p0, thread_call_param_t /*p1*/) { j_timer_run(static_cast<ntfs_journal*>(p0)); }
void JLogThread(thread_call_param_t p0, thread_call_param_t /*p1*/) {
  j_run_log_thread(static_cast<ntfs_journal*>(p0));
}
void JHomeCall(thread_call_param_t p0, thread_call_param_t /*p1*/) { j_home_call_run(static_cast<ntfs_journal*>(p0)); }

void JFree(ntfs_journal* j) {
  j_stop(j);
  for (thread_call_t* c : {&j->timer, &j->log_call, &j->dirty_call, &j->home_call}) {
    if (*c != nullptr) {
      thread_call_cancel_wait(*c);
      thread_call_free(*c);
      *c = nullptr;
    }
  }
  j_wal_free(j);
  j_capture_free(j);
  kshim_free(j->log_changed);
  j->log_changed = nullptr;
  if (j->state_lock != nullptr) lck_mtx_free(j->state_lock, ntfs_lock_grp);
  if (j->commit_lock != nullptr) lck_mtx_free(j->commit_lock, ntfs_lock_grp);
  j->~ntfs_journal();
  kshim_free(j);
}

ntfs_journal* JNew(ntfs_volume* vol) {
  void* mem = kshim_alloc(sizeof(ntfs_journal));
  if (mem == nullptr) return nullptr;
  auto* j = new (mem) ntfs_journal();
  j->vol = vol;
  j->state_lock = lck_mtx_alloc_init(ntfs_lock_grp, ntfs_lock_attr);
  j->commit_lock = lck_mtx_alloc_init(ntfs_lock_grp, ntfs_lock_attr);
  j->timer = thread_call_allocate(JTimer, j);
  j->log_call = thread_call_allocate(JLogThread, j);
  j->dirty_call = thread_call_allocate(DirtyCall, j);
  j->home_call = thread_call_allocate(JHomeCall, j);
  if (j->state_lock == nullptr || j->commit_lock == nullptr || j->timer == nullptr || j->log_call == nullptr ||
      j->dirty_call == nullptr || j->home_call == nullptr) {
    JFree(j);
    return nullptr;
  }
  return j;
}

}  // namespace

// ---- shared helpers -------------------------------------------------------------------

uint32_t j_level(void) { return static_cast<uint32_t>(ntfs_tunable(NTFS_TUN_journal)); }

uint64_t j_now_ns(void) { return kshim_now_ns(); }

void j_raise_max(ntfs_tunable_id id, int32_t value) {
  auto* word = reinterpret_cast<std::atomic<int32_t>*>(&ntfs_tunables[id]);
  int32_t cur = word->load();
  while (value > cur && !word->compare_exchange_weak(cur, value)) {
  }
}

int j_device_flush(ntfs_volume* vol) {
  const int err = VNOP_IOCTL(vol->dev_vp, DKIOCSYNCHRONIZECACHE, nullptr, 0, vfs_context_current());
  if (err != 0 && err != Q_ENOTTY && err != Q_ENOTSUP) return err;
  ntfs_stat_inc(NTFS_STAT_journal_full_flushes);
  return 0;
}

int j_log_flush(void* ctx) {
  auto* vol = static_cast<ntfs_volume*>(ctx);
  if (PushLogPages(vol) != 0) return -1;
  if (vol->journal == nullptr) return j_device_flush(vol) != 0 ? -1 : 0;
  return LogOrder(vol->journal, true);
}

int j_dev_barrier(ntfs_journal* j) {
  uint64_t options = 2;  // a barrier, not a cache flush
  const int err = VNOP_IOCTL(j->vol->dev_vp, DKIOCSYNCHRONIZE, reinterpret_cast<caddr_t>(&options), 0,
                             vfs_context_current());
  if (err == 0) {
    ntfs_stat_inc(NTFS_STAT_journal_barriers);
    return 0;
  }
  return j_device_flush(j->vol);
}

void j_stop(ntfs_journal* j) {
  lck_mtx_lock(j->state_lock);
  j->flags |= J_STOPPING;
  lck_mtx_unlock(j->state_lock);
  // A run that started before the flag may enter another call once; two
  // passes catch it.
  for (int pass = 0; pass < 2; pass++) {
    for (thread_call_t c : {j->timer, j->log_call, j->dirty_call, j->home_call}) {
      if (c != nullptr) thread_call_cancel_wait(c);
    }
  }
  lck_mtx_lock(j->state_lock);
  j->flags &= ~(J_TIMER_ARMED | J_SNAPSHOT_WANTED);
  j->home_call_busy = 0;  // a home call cancelled before it ran never clears it
  j->home_busy_since = 0;
  lck_mtx_unlock(j->state_lock);
  ntfs_volume* vol = j->vol;
  if (vol->dirty_lock != nullptr) {
    lck_mtx_lock(vol->dirty_lock);
    if (vol->jnl_gate != 0) {
      vol->jnl_gate = 0;
      wakeup(&vol->jnl_gate);
    }
    lck_mtx_unlock(vol->dirty_lock);
  }
}

void j_kick_dirty(ntfs_volume* vol) {
  ntfs_journal* j = vol->journal;
  if (j == nullptr || j->dirty_call == nullptr) return;
  // j_stop waited for the calls a stopping journal had: one entered after
  // it would write the volume's flags while the unmount puts the inodes
  // it writes them through.  Taken after dirty_lock, as the timer does.
  lck_mtx_lock(j->state_lock);
  if ((j->flags & J_STOPPING) == 0) thread_call_enter(j->dirty_call);
  lck_mtx_unlock(j->state_lock);
}

void j_drop_protection(ntfs_journal* j, uint32_t reason) {
  if (j->protection_dropped || !j->vol->nodirty || j->dirty_call == nullptr) return;
  kshim_atomic_or32(reason, reinterpret_cast<volatile uint32_t*>(&ntfs_stats[NTFS_STAT_journal_risk_why]));
  j->protection_dropped = 1;
  ntfs_stat_inc(NTFS_STAT_journal_nodirty_risks);
  if ((j->flags & J_STOPPING) == 0) thread_call_enter(j->dirty_call);
}

void j_free_risk(ntfs_volume* vol, uint32_t reasons) {
  ntfs_journal* j = vol->journal;
  if (j == nullptr) return;
  ntfs_stat_inc(NTFS_STAT_journal_free_risks);
  kshim_atomic_or32(reasons, reinterpret_cast<volatile uint32_t*>(&ntfs_stats[NTFS_STAT_journal_risk_why]));
  lck_mtx_lock(j->state_lock);
  if (j->free_risk == 0) {
    j->free_risk = 1;
    if (vol->nodirty && j->dirty_call != nullptr && (j->flags & J_STOPPING) == 0) thread_call_enter(j->dirty_call);
  }
  lck_mtx_unlock(j->state_lock);
}

bool j_commits_on(const ntfs_journal* j) {
  return j != nullptr && (j->flags & J_CAPTURE_ON) != 0 && !j->broken && (j_level() & J_LEVEL_COMMIT) != 0;
}

namespace {

bool WalEnabled(ntfs_volume* vol, uint32_t also_level) {
  ntfs_journal* j = vol->journal;
  if (j == nullptr || (j_level() & also_level) != also_level) return false;
  lck_mtx_lock(j->state_lock);
  const bool on = j_wal_enabled_locked(j);
  lck_mtx_unlock(j->state_lock);
  return on;
}

}  // namespace

bool j_wal_enabled(ntfs_volume* vol) { return WalEnabled(vol, 0); }

bool j_wal_active(ntfs_volume* vol) { return WalEnabled(vol, J_LEVEL_WAL_ACTIVE); }

bool j_fsync_commit_active(ntfs_volume* vol) { return WalEnabled(vol, J_LEVEL_IN_USE); }

bool j_nodirty_ok(ntfs_volume* vol) {
  ntfs_journal* j = vol->journal;
  if (j == nullptr || !vol->nodirty || (j_level() & J_LEVEL_IN_USE) == 0) return false;
  lck_mtx_lock(j->state_lock);
  const bool ok = j_wal_enabled_locked(j) && !j->hole && !j->protection_dropped && !j->free_risk;
  lck_mtx_unlock(j->state_lock);
  return ok;
}

// ---- mount and unmount ---------------------------------------------------------------

int ntfs_journal_mount(ntfs_volume* vol) {
  const char* fn = "ntfs_journal_mount";
  const uint32_t level = j_level();
  if (level == 0 || vol->logfile_ni == nullptr) return Q_ENOTSUP;
  if (vol->journal != nullptr && vol->journal->log.open) return 0;
  if (vol->flags.load() & NTFS_VOL_LOGFILE_EMPTY) {
    ntfs_stat_set(NTFS_STAT_journal_last_err, LFSW_EUNUSABLE);
    ntfs_stat_inc(NTFS_STAT_journal_fallbacks);
    return Q_ENOTSUP;
  }
  ntfs_journal* j = vol->journal;
  const bool made = j == nullptr;
  if (made) {
    j = JNew(vol);
    if (j == nullptr) return Q_ENOMEM;
  }
  uint32_t features = 0;
  if (VNOP_IOCTL(vol->dev_vp, DKIOCGETFEATURES, reinterpret_cast<caddr_t>(&features), 0, vfs_context_current()) !=
      0) {
    features = 0;
  }
  ntfs_stat_set(NTFS_STAT_journal_dev_features, static_cast<int32_t>(features));
  j->fua = (features & DK_FEATURE_FORCE_UNIT_ACCESS) != 0;
  if ((level & (J_LEVEL_IN_USE | J_LEVEL_FUA)) == (J_LEVEL_IN_USE | J_LEVEL_FUA) && !j->fua) {
    ntfs_stat_inc(NTFS_STAT_journal_fua_off);
  }
  const int64_t size = ntfs_inode_sizes_get(vol->logfile_ni).data;
  if (j->log_changed == nullptr && size > 0) {
    // Without it (no memory) page-outs write whole page-cache pages.
    const uint64_t words = (static_cast<uint64_t>(size) / kLogPage + 63) / 64;
    j->log_changed = static_cast<std::atomic<uint64_t>*>(kshim_alloc(words * sizeof(std::atomic<uint64_t>)));
    if (j->log_changed != nullptr) {
      for (uint64_t w = 0; w < words; w++) new (&j->log_changed[w]) std::atomic<uint64_t>(0);
      j->log_changed_words = static_cast<uint32_t>(words);
    }
  }
  const lfsw_io io{vol, LogRead, LogWrite, j_log_flush, LogAlloc, LogFree, LogBarrier};
  const int e = size > 0 ? nl_vol_open(&j->log, &io, static_cast<uint64_t>(size), vol->cluster_size) : LFSW_EUNUSABLE;
  if (e != 0) {
    ntfs_stat_set(NTFS_STAT_journal_last_err, e);
    ntfs_stat_inc(NTFS_STAT_journal_fallbacks);
    ntfs_log_warning(fn, vol->mp, "Cannot continue journal $LogFile (%d), emptying it.", e);
    if (made) JFree(j);
    return Q_EINVAL;
  }
  // The log ends at a clean checkpoint: nothing of an earlier mount counts.
  lck_mtx_lock(j->state_lock);
  j->flags &= ~J_STOPPING;
  j->broken = 0;
  j->wal_stopped = 0;
  j->in_use = 0;
  j->hole = 0;
  j->protection_dropped = 0;
  j->free_risk = 0;
  j->commit_lsn = j->log.writer.last_lsn;
  j->restart_lsn = j->log.writer.last_lsn;
  j->stuck_base = 0;
  j->ra_start = j->ra_end = 0;
  j->sync_start_ns = 0;
  lck_mtx_unlock(j->state_lock);
  if ((j->flags & J_CAPTURE_ON) == 0 && (level & J_LEVEL_CAPTURE) != 0) {
    const int ce = j_capture_setup(j);
    const int we = ce == 0 ? j_wal_setup(j) : 0;
    if ((ce != 0 && ce != Q_ENOTSUP) || we != 0) {
      ntfs_log_warning(fn, vol->mp, "No memory for journal capture (%d).", ce != 0 ? ce : we);
      j_capture_free(j);
    }
  }
  vol->journal = j;
  ntfs_stat_inc(NTFS_STAT_journal_opens);
  return 0;
}

void ntfs_journal_unmount(ntfs_volume* vol, int clean) {
  const char* fn = "ntfs_journal_unmount";
  ntfs_journal* j = vol->journal;
  if (j == nullptr) return;
  j_stop(j);
  ntfs_wal_unpin(j);
  if (!j->broken) {
    if (clean) {
      j_flush(vol);
    } else if (!ntfs_volume_dead(vol) && vol->dead.load() == 0) {
      if ((j->flags & J_CAPTURE_ON) != 0 && j->log.open) ntfs_stat_inc(NTFS_STAT_journal_unclean_commits);
      j_flush(vol);
    }
  }
  lck_mtx_lock(j->commit_lock);
  lck_mtx_lock(j->state_lock);
  j->flags &= ~J_CAPTURE_ON;
  j->nr_mapped = 0;
  lck_mtx_unlock(j->state_lock);
  int e = 0;
  // A broken journal whose log could not be made clean then (the device
  // failed) tries again: its in-use restart area, still in the page cache,
  // would otherwise reach the disk and be replayed over newer metadata.
  if (j->log.open && j->broken && j->in_use) (void)j_mark_clean(j);
  if (j->log.open) e = nl_vol_close(&j->log, clean && !j->broken);
  lck_mtx_unlock(j->commit_lock);
  if (clean && e == 0) (void)j_device_flush(vol);
  if (e != 0) {
    ntfs_stat_set(NTFS_STAT_journal_last_err, e);
    ntfs_stat_inc(NTFS_STAT_journal_ckpt_errors);
    ntfs_log_warning(fn, vol->mp, "Failed to write a clean checkpoint to journal $LogFile (%d).", e);
  } else if (clean) {
    ntfs_stat_inc(NTFS_STAT_journal_checkpoints);
  }
}

int j_log_pageout(ntfs_volume* vol, vnode_t vp, upl_t upl, upl_offset_t upl_ofs, int64_t size, int64_t ofs,
                  int64_t end, int flags) {
  ntfs_journal* j = vol->journal;
  const uint64_t first = static_cast<uint64_t>(ofs) / kLogPage;
  const uint64_t count = static_cast<uint64_t>(size) / kLogPage;
  if (j == nullptr || j->log_changed == nullptr || ofs < 0 || static_cast<uint64_t>(ofs) % kLogPage != 0 ||
      static_cast<uint64_t>(size) % kLogPage != 0 || (first + count + 63) / 64 > j->log_changed_words) {
    return cluster_pageout_ext(vp, upl, upl_ofs, ofs, static_cast<int>(size), end, flags, nullptr, nullptr);
  }
  // Take the notes of the range, one page-cache page at a time.  A dirty
  // page with no note was changed by someone other than the writer (the
  // log emptied before the journal opened): it goes out whole.
  constexpr uint64_t kPer = static_cast<uint64_t>(PAGE_SIZE) / kLogPage;
  static_assert(64 % kPer == 0, "a page-cache page's notes lie in one word");
  auto take = [&](uint64_t p) {
    const uint64_t mask = ((uint64_t{1} << kPer) - 1) << (p % 64);
    const uint64_t got = j->log_changed[p / 64].fetch_and(~mask) & mask;
    return got != 0 ? got >> (p % 64) : (uint64_t{1} << kPer) - 1;
  };
  int err = 0;
  uint64_t run = 0, run_len = 0;  // log pages to write together
  auto write_run = [&]() {
    if (run_len == 0 || err != 0) return;
    const uint64_t at = run * kLogPage;
    err = cluster_pageout_ext(vp, upl, upl_ofs + static_cast<upl_offset_t>(at - static_cast<uint64_t>(ofs)),
                              static_cast<off_t>(at), static_cast<int>(run_len * kLogPage), end,
                              flags | UPL_NOCOMMIT, nullptr, nullptr);
    run_len = 0;
  };
  for (uint64_t p = first; p < first + count && err == 0; p += kPer) {
    const uint64_t bits = take(p);
    for (uint64_t i = 0; i < kPer && err == 0; i++) {
      if ((bits & (uint64_t{1} << i)) == 0) {
        write_run();
        continue;
      }
      // The two restart pages never go out in one write: a torn write may
      // spoil one of them, never both.
      if (run_len != 0 && (run + run_len != p + i || p + i == 1)) write_run();
      if (run_len == 0) run = p + i;
      run_len++;
    }
  }
  write_run();
  if (err != 0) {
    // What reached the disk is not known: the whole range goes out at the
    // next page-out.
    for (uint64_t p = first; p < first + count; p += kPer) {
      j->log_changed[p / 64].fetch_or(((uint64_t{1} << kPer) - 1) << (p % 64));
    }
    if ((flags & UPL_NOCOMMIT) == 0) {
      ubc_upl_abort_range(upl, upl_ofs, static_cast<uint32_t>(size), UPL_ABORT_FREE_ON_EMPTY);
    }
    return err;
  }
  if ((flags & UPL_NOCOMMIT) == 0) {
    ubc_upl_commit_range(upl, upl_ofs, static_cast<uint32_t>(size), UPL_COMMIT_FREE_ON_EMPTY | UPL_COMMIT_CLEAR_DIRTY);
  }
  return 0;
}

void j_close(ntfs_volume* vol) {
  ntfs_journal* j = vol->journal;
  if (j == nullptr) return;
  vol->journal = nullptr;
  if (j->log.open) nl_vol_close(&j->log, 0);
  JFree(j);
}
