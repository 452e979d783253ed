// The dirty window and journal gate (see ntfs_dirty.h).

#include "ntfs/driver/ntfs_dirty.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "kvfs/kpi/disk.h"
#include "kvfs/kpi/kern_misc.h"
#include "kvfs/kpi/thread_call.h"
#include "kvfs/kpi/vnode_if.h"
#include "kvfs/kshim_wait.h"
#include "ntfs/core/ntfs_log.h"
#include "ntfs/driver/ntfs_attr.h"
#include "ntfs/driver/ntfs_inode.h"
#include "ntfs/driver/ntfs_inode_write.h"
#include "ntfs/driver/ntfs_journal.h"
#include "ntfs/driver/ntfs_mft.h"
#include "ntfs/driver/ntfs_read.h"
#include "ntfs/driver/ntfs_sysctl.h"
#include "ntfs/driver/ntfs_vfsops.h"
#include "ntfs/driver/ntfs_vnops.h"
#include "ntfs/driver/ntfs_write.h"
#include "platform/errno/qerrno.h"

namespace {

constexpr uint64_t kIdleMinRearmNs = 10000000ull;  // 10 ms
constexpr int kIdleRounds = 5;
constexpr int kPriorityInode = 16;

const char* const kKindNames[NTFS_BUSY_KINDS] = {"sync", "sync_idle", "sync_home", "vdl", "prealloc", "close",
                                                  "fsync", "ioctl", "exchange", "sync_pre", "sync_tail"};

// Busy-bracket statistics, global across volumes.
struct KindStats {
  std::atomic<uint32_t> count{0}, gate_timeouts{0}, overflows{0};
  std::atomic<uint64_t> max_captures{0}, max_ms{0};
};
KindStats g_kind[NTFS_BUSY_KINDS];
std::atomic<uint32_t> g_ovf{0}, g_ovf_active{0}, g_gate_waits{0}, g_gate_timeouts{0};
std::atomic<int64_t> g_want_ms{0};

bool Transition(uint32_t state) { return state == NTFS_DIRTY_SETTING || state == NTFS_DIRTY_CLEANING; }

void WaitTransitions(ntfs_volume* vol, const char* wmesg) {
  while (Transition(vol->dirty_state)) msleep(&vol->dirty_state, vol->dirty_lock, kPriorityInode, wmesg, nullptr);
}

// The idle period (the tunable idle_ms, 2 s unless set).
uint64_t IdleNs() { return static_cast<uint64_t>(ntfs_tunable(NTFS_TUN_idle_ms)) * 1000000ull; }

void ArmTimer(ntfs_volume* vol) {
  if (vol->idle_timer == nullptr) return;
  uint64_t deadline = 0;
  kshim_interval_to_deadline(IdleNs(), 1, &deadline);
  if (!thread_call_enter_delayed(vol->idle_timer, deadline)) vol->timer_pending++;
}

// A quiet moment: the journal may take its snapshot.
void QuietIfIdle(ntfs_volume* vol) { j_quiet_swap(vol); }

constexpr int64_t kGateWaitNs = 20000000;

// Sleeps on the journal gate for at most 20 ms.  REQUIRES: dirty_lock.
// Answers whether the sleep timed out.
bool GateWait(ntfs_volume* vol, const char* wmesg) {
  g_gate_waits.fetch_add(1);
  ntfs_stat_inc(NTFS_STAT_journal_gate_waits);
  struct timespec ts = {0, kGateWaitNs};
  return msleep(&vol->jnl_gate, vol->dirty_lock, kPriorityInode, wmesg, &ts) == Q_EAGAIN;
}

}  // namespace

int ntfs_volume_enter(ntfs_volume* vol) {
  if (vol == nullptr) return Q_ENXIO;
  vol->ops_in_flight.fetch_add(1, std::memory_order_seq_cst);
  if (vol->unmounting.load(std::memory_order_seq_cst) != 0) {
    vol->ops_in_flight.fetch_sub(1);
    ntfs_stat_inc(NTFS_STAT_unmount_refused);
    return Q_ENXIO;
  }
  return 0;
}

void ntfs_volume_exit(ntfs_volume* vol) { vol->ops_in_flight.fetch_sub(1); }

namespace {

// The write of ntfs_volume_flags_write; `mft_locked`: the caller holds
// $MFT's runlist lock exclusively.  $Volume's record is mapped and its
// attributes looked up under a hold of that lock (the caller's, or one
// taken shared before the record, as every mapper of $Volume waits for its
// record under the lock): where $Volume's attribute list puts
// $VOLUME_INFORMATION into an extension record, that record's map takes
// the lock no more (it would wait behind a growth queued for it with
// $Volume's record mapped, while another mapper of $Volume held it waiting
// for the record).  The waited write is the write of the record holding
// the flags.
int FlagsWrite(ntfs_volume* vol, uint16_t flags, bool wait, bool mft_locked) {
  const char* fn = "ntfs_volume_flags_write";
  if (flags == vol->vol_flags) return 0;
  ntfs_inode* ni = vol->vol_ni;
  if (ni == nullptr) {
    ntfs_log_error(fn, vol->mp, "Volume inode is not loaded.");
    return Q_ENXIO;
  }
  ntfs_inode* mft = vol->mft_ni;
  const bool hold = !mft_locked && mft != nullptr && mft->rl.lock != nullptr;  // else the map says why not
  ntfs_inode* holder = ni;  // the record with the flags
  ntfs_mft_record* m = nullptr;
  if (hold) lck_rw_lock_shared(mft->rl.lock);
  int err = ntfs_mft_record_map_ext(ni, &m, true);
  if (err == 0) {
    ntfs_attr_cursor ctx;
    ntfs_attr_cursor_init(&ctx, ni, m);
    ctx.flags |= NTFS_CURSOR_MFT_LOCKED;
    err = ntfs_attr_lookup(AT_VOLUME_INFORMATION, AT_NO_NAME, 0, 0, nullptr, 0, &ctx);
    if (err == 0 && (ctx.a->non_resident || ctx.a->resident.value_length < 12)) err = Q_EIO;
    if (err == 0) {
      uint8_t* v = reinterpret_cast<uint8_t*>(ctx.a) + ctx.a->resident.value_offset;
      ntfs_put_le16(v + 10, flags);
      vol->vol_flags = flags;
      NInoSet(ctx.ni, NInoRecordDirty);
      holder = ctx.ni;
    }
    ntfs_attr_cursor_release(&ctx);
    ntfs_mft_record_unmap(ni);
  }
  if (hold) lck_rw_unlock_shared(mft->rl.lock);
  if (err == 0 && wait) {
    err = ntfs_mft_record_write(holder, false, mft_locked);
    if (err == 0) {
      const int ferr = VNOP_IOCTL(vol->dev_vp, DKIOCSYNCHRONIZECACHE, nullptr, 0, vfs_context_current());
      if (ferr != 0 && ferr != Q_ENOTTY && ferr != Q_ENOTSUP) {
        ntfs_log_warning(fn, vol->mp, "Failed to flush device cache (error %d).", ferr);
      }
    }
  }
  if (err != 0) ntfs_log_error(fn, vol->mp, "Failed with error code %d.", err);
  return err;
}

}  // namespace

int ntfs_volume_flags_write(ntfs_volume* vol, uint16_t flags, bool wait) {
  return FlagsWrite(vol, flags, wait, false);
}

int ntfs_dirty_now_nowait(ntfs_volume* vol) {
  if ((vol->vol_flags & VOLUME_IS_DIRTY) || NVolReadOnly(vol) || vol->vol_ni == nullptr) return 0;
  ntfs_inode* mft = vol->mft_ni;
  if (mft == nullptr || mft->rl.lock == nullptr) return Q_ENXIO;
  // Held exclusively, the lock covers the record's mapping, its buffer's
  // block mapping and its write: nothing below waits for it.  A flag write
  // of another thread that has the record mapped may need the lock to put
  // the record back: it is not waited for either.
  if (!lck_rw_try_lock(mft->rl.lock, LCK_RW_TYPE_EXCLUSIVE)) return Q_EBUSY;
  int err = Q_EBUSY;
  if (vol->vol_ni->mrec == nullptr) {
    err = FlagsWrite(vol, static_cast<uint16_t>(vol->vol_flags | VOLUME_IS_DIRTY), true, true);
    ntfs_stat_inc(err == 0 ? NTFS_STAT_journal_dirty_now : NTFS_STAT_journal_dirty_now_errs);
  }
  lck_rw_unlock_exclusive(mft->rl.lock);
  return err;
}

int ntfs_dirty_enter(ntfs_volume* vol, int* token) {
  *token = NTFS_DIRTY_TOKEN_NONE;
  if (vol->dirty_lock == nullptr) return 0;
  lck_mtx_lock(vol->dirty_lock);
  if (vol->dirty_owner == current_thread()) {
    vol->owner_ops++;
    if (ntfs_tunable(NTFS_TUN_journal_review) & 0x20) {
      vol->busy_brackets++;
      vol->busy_open[NTFS_BUSY_SYNC_IDLE]++;
      *token = NTFS_DIRTY_TOKEN_OWNER;
    }
    lck_mtx_unlock(vol->dirty_lock);
    return 0;
  }
  WaitTransitions(vol, "ntfs_dirty_enter");
  if (vol->jnl_gate != 0 && vol->dirty_holders > 0) {
    // The journal waits for a quiet moment: new operations hold back.
    GateWait(vol, "ntfs_jnl_gate");
    WaitTransitions(vol, "ntfs_dirty_enter");
  }
  if (vol->dirty_state == NTFS_DIRTY_OFF) {
    lck_mtx_unlock(vol->dirty_lock);
    return 0;
  }
  const bool bit_clear = (vol->vol_flags & VOLUME_IS_DIRTY) == 0 && !NVolReadOnly(vol);
  if (vol->dirty_state == NTFS_DIRTY_DIRTY && vol->nodirty && bit_clear && !j_nodirty_ok(vol)) {
    // The journal stopped protecting a volume it kept without the bit: the
    // bit goes to disk now.
    if (vol->dirty_holders == 0) {
      vol->dirty_state = NTFS_DIRTY_CLEAN;
    } else if (ntfs_tunable(NTFS_TUN_journal_review) & 0x40) {
      ntfs_stat_inc(NTFS_STAT_dirty_n4_skips);
      j_kick_dirty(vol);
    } else {
      ntfs_stat_inc(NTFS_STAT_dirty_set_active);
      vol->dirty_state = NTFS_DIRTY_CLEAN;
    }
  }
  if (vol->dirty_state == NTFS_DIRTY_CLEAN && vol->nodirty && j_nodirty_ok(vol)) {
    // The journal protects the volume: no bit on disk.
    vol->dirty_state = NTFS_DIRTY_DIRTY;
    ntfs_stat_inc(NTFS_STAT_journal_nodirty_enters);
    ArmTimer(vol);
  }
  if (vol->dirty_state == NTFS_DIRTY_CLEAN) {
    vol->dirty_state = NTFS_DIRTY_SETTING;
    vol->dirty_owner = current_thread();
    lck_mtx_unlock(vol->dirty_lock);
    const int err = ntfs_volume_flags_write(vol, static_cast<uint16_t>(vol->vol_flags | VOLUME_IS_DIRTY), true);
    lck_mtx_lock(vol->dirty_lock);
    vol->dirty_owner = nullptr;
    vol->dirty_state = err == 0 ? NTFS_DIRTY_DIRTY : NTFS_DIRTY_CLEAN;
    wakeup(&vol->dirty_state);
    if (err != 0) {
      ntfs_stat_inc(NTFS_STAT_c3_dirty_enter_errors);
      ntfs_log_error("ntfs_dirty_enter", vol->mp, "Failed to set dirty bit in volume information flags (error %d).", err);
      if (err == Q_ENXIO || err == Q_ENODEV) ntfs_volume_set_dead(vol, err);
      lck_mtx_unlock(vol->dirty_lock);
      return err;
    }
    ArmTimer(vol);
  }
  if (vol->idle_parked && vol->dirty_state == NTFS_DIRTY_DIRTY) {
    // The timer parked while removed files waited for their last close:
    // this entry may be that close.
    vol->idle_parked = false;
    vol->idle_unlink_looks = 0;
    ArmTimer(vol);
  }
  vol->dirty_holders++;
  vol->dirty_changes++;
  *token = NTFS_DIRTY_TOKEN_HOLDER;
  lck_mtx_unlock(vol->dirty_lock);
  return 0;
}

void ntfs_dirty_exit(ntfs_volume* vol, int token) {
  if (token == NTFS_DIRTY_TOKEN_NONE) return;
  lck_mtx_lock(vol->dirty_lock);
  if (token == NTFS_DIRTY_TOKEN_OWNER) {
    vol->busy_brackets--;
    vol->busy_open[NTFS_BUSY_SYNC_IDLE]--;
  } else {
    vol->dirty_holders--;
    kshim_uptime_abs(&vol->last_activity);
  }
  if (vol->dirty_holders == 0 && vol->busy_brackets == 0) QuietIfIdle(vol);
  lck_mtx_unlock(vol->dirty_lock);
}

thread_t ntfs_dirty_owner_touch(ntfs_volume* vol) {
  lck_mtx_lock(vol->dirty_lock);
  const thread_t me = current_thread();
  if (vol->dirty_owner == me) vol->owner_ops++;
  lck_mtx_unlock(vol->dirty_lock);
  return me;
}

void ntfs_dirty_window_start(ntfs_volume* vol) {
  if (NVolReadOnly(vol)) return;
  lck_mtx_lock(vol->dirty_lock);
  vol->dirty_state = (vol->vol_flags & VOLUME_IS_DIRTY) ? NTFS_DIRTY_DIRTY : NTFS_DIRTY_CLEAN;
  kshim_uptime_abs(&vol->last_activity);
  vol->idle_parked = false;
  vol->idle_unlink_looks = 0;
  ArmTimer(vol);
  lck_mtx_unlock(vol->dirty_lock);
}

void ntfs_dirty_window_stop(ntfs_volume* vol) {
  if (vol->dirty_lock == nullptr) return;
  lck_mtx_lock(vol->dirty_lock);
  WaitTransitions(vol, "ntfs_dirty_window_stop");
  // A volume the journal protects stays without the bit: the journal's
  // clean checkpoint at unmount decides.
  const bool writable = !NVolReadOnly(vol) && !(vol->nodirty && j_nodirty_ok(vol));
  if (writable && vol->vol_ni != nullptr &&
      (vol->dirty_state == NTFS_DIRTY_CLEAN ||
       (vol->dirty_state == NTFS_DIRTY_DIRTY && !(vol->vol_flags & VOLUME_IS_DIRTY)))) {
    // Set the bit so that unmount's final clear decides it.
    vol->dirty_state = NTFS_DIRTY_SETTING;
    vol->dirty_owner = current_thread();
    lck_mtx_unlock(vol->dirty_lock);
    const int err = ntfs_volume_flags_write(vol, static_cast<uint16_t>(vol->vol_flags | VOLUME_IS_DIRTY), true);
    if (err != 0) ntfs_log_warning("ntfs_dirty_window_stop", vol->mp, "Failed to set dirty bit in volume information flags.");
    lck_mtx_lock(vol->dirty_lock);
    vol->dirty_owner = nullptr;
  }
  vol->dirty_state = NTFS_DIRTY_OFF;
  wakeup(&vol->dirty_state);
  if (vol->idle_timer != nullptr && thread_call_cancel(vol->idle_timer)) vol->timer_pending--;
  while (vol->timer_pending > 0) msleep(&vol->timer_pending, vol->dirty_lock, kPriorityInode, "ntfs_dirty_window_stop", nullptr);
  lck_mtx_unlock(vol->dirty_lock);
}

namespace {

struct GiveBackPass {
  ntfs_volume* vol;
  int given;
  int busy;
  bool gone;
};

// A file that holds clusters ahead and that nobody has open (beyond the one
// use reference a host keeps on every file it knows: a FUSE host never tells
// the volume of opens and closes) gives them back.
int GiveBackStep(vnode_t vp, void* p) {
  auto* a = static_cast<GiveBackPass*>(p);
  if (a->gone) return VNODE_RETURNED_DONE;
  ntfs_inode* ni = NTFS_I(vp);
  if (ni == nullptr || NIno(ni, NInoAttr) || !NIno(ni, NInoPreallocated)) return VNODE_RETURNED;
  if (vnode_isinuse(vp, 1)) {
    a->busy++;
    return VNODE_RETURNED;
  }
  int token = 0;
  if (ntfs_dirty_enter(a->vol, &token) != 0) return VNODE_RETURNED;
  ntfs_prealloc_trim(ni);
  ntfs_dirty_exit(a->vol, token);
  if (ntfs_volume_dead(a->vol)) {
    a->gone = true;
    return VNODE_RETURNED_DONE;
  }
  a->given++;
  return VNODE_RETURNED;
}

}  // namespace

int ntfs_prealloc_pass(ntfs_volume* vol) {
  if (vol->giveback_pending.load() == 0 || NVolReadOnly(vol) || ntfs_volume_dead(vol)) return 0;
  vol->giveback_pending.store(0);
  if (ntfs_volume_enter(vol) != 0) {
    vol->giveback_pending.store(1);
    return 0;
  }
  ntfs_busy_bracket b{};
  ntfs_busy_enter(vol, NTFS_BUSY_PREALLOC, &b);
  GiveBackPass a{vol, 0, 0, false};
  vnode_iterate(vol->mp, 0, GiveBackStep, &a);
  ntfs_busy_exit(vol, &b);
  ntfs_volume_exit(vol);
  if (a.busy > 0) vol->giveback_pending.store(1);
  return a.given;
}

int ntfs_dirty_now(ntfs_volume* vol) {
  if ((vol->vol_flags & VOLUME_IS_DIRTY) || NVolReadOnly(vol) || vol->vol_ni == nullptr) return 0;
  const int err = ntfs_volume_flags_write(vol, static_cast<uint16_t>(vol->vol_flags | VOLUME_IS_DIRTY), true);
  ntfs_stat_inc(err == 0 ? NTFS_STAT_journal_dirty_now : NTFS_STAT_journal_dirty_now_errs);
  return err;
}

namespace {

// journal_split bits the idle timer's passes follow.
constexpr uint32_t kSplitPerInode = 1;  // each size commit in a gated bracket of its own
constexpr uint32_t kSplitGated = 8;     // the commit's record change at the gate
// journal_review: the idle timer waits while a bracket is open.
constexpr int32_t kReviewIdleBracket = 0x200;
// c3_order: the idle timer waits for removed files not freed yet, and
// recycles their vnodes.
constexpr int32_t kOrderUnlinkWait = 0x100;
constexpr int32_t kOrderUnlinkKick = 0x400;
// How many idle looks in a row wait for removed files not freed yet (their
// vnodes may just be idle, and the wait recycles them).  After that the
// quiet volume settles all the same, keeping the dirty bit, and the timer
// parks: a removed file held open for hours must not keep the volume
// syncing every two seconds.  The next window entry (the last close that
// frees the file is one) arms the timer again.
constexpr int32_t kIdleUnlinkLooks = 3;

// Whether a file counts as in use for the busy volume's passes: open beyond
// the one use reference a host keeps on every file it knows (a FUSE host
// never tells the volume of opens and closes), or written within the last
// idle period (its writer may still be extending it between two writes).
bool InUseForPass(vnode_t vp, ntfs_inode* ni) {
  if (vnode_isinuse(vp, 1)) return true;
  const ntfs_time written = ntfs_time_get(ni->last_data_change_time);
  const ntfs_time now = ntfs_time_now();
  const int64_t since_ns = (now.tv_sec - written.tv_sec) * 1000000000 + (now.tv_nsec - written.tv_nsec);
  return since_ns >= 0 && since_ns < static_cast<int64_t>(IdleNs());
}

struct VdlPass {
  ntfs_volume* vol;
  uint32_t mode;  // journal_split bits 1 and 8, or 0
  int committed;
  int left;
};

// A file not in use whose initialized size lags its data gets its data
// written and the size into its record; one in use waits for a later pass.
int VdlStep(vnode_t vp, void* p) {
  auto* a = static_cast<VdlPass*>(p);
  ntfs_inode* ni = NTFS_I(vp);
  if (ni == nullptr || NIno(ni, NInoAttr) || !NIno(ni, NInoVdlLagging)) return VNODE_RETURNED;
  if (InUseForPass(vp, ni)) {
    a->left++;
    return VNODE_RETURNED;
  }
  int err = 0;
  if ((a->mode & kSplitGated) != 0) {
    err = ntfs_inode_vdl_commit_gated(ni);
  } else if (a->mode != 0) {
    // The data first, outside any bracket; then the record change in a
    // gated bracket of its own.
    err = ntfs_inode_data_sync(ni, NTFS_SYNC_WAIT);
    if (err == 0) {
      ntfs_busy_bracket b{};
      ntfs_busy_enter_gated(a->vol, NTFS_BUSY_VDL, &b);
      err = ntfs_inode_vdl_commit(ni);
      ntfs_busy_exit(a->vol, &b);
    }
  } else {
    err = ntfs_inode_vdl_commit(ni);
  }
  if (err == 0) {
    a->committed++;
    return VNODE_RETURNED;
  }
  a->left++;
  if (a->mode != 0) {
    // The quiet volume's settle waits out a round in which a split commit failed.
    lck_mtx_lock(a->vol->dirty_lock);
    a->vol->vdl_failures++;
    lck_mtx_unlock(a->vol->dirty_lock);
  }
  return VNODE_RETURNED;
}

// Commits the lagging initialized sizes of the files of a busy volume that
// are not in use, so that a file closed while other writes go on reaches its
// record now and not only at the next quiet spell.  Whether something was
// committed.  REQUIRES: dirty_lock not held.
bool VdlPassRun(ntfs_volume* vol) {
  if (ntfs_tunable(NTFS_TUN_close_sync) == 0 || vol->lag_pending.exchange(0) == 0) return false;
  if (ntfs_volume_enter(vol) != 0) {
    vol->lag_pending.store(1);
    return false;
  }
  const uint32_t split = j_split_mode(vol);
  VdlPass a{vol, (split & kSplitPerInode) != 0 ? split & (kSplitPerInode | kSplitGated) : 0, 0, 0};
  ntfs_busy_bracket b{};
  if (a.mode == 0) ntfs_busy_enter(vol, NTFS_BUSY_VDL, &b);
  vnode_iterate(vol->mp, 0, VdlStep, &a);
  if (a.mode == 0) ntfs_busy_exit(vol, &b);
  ntfs_volume_exit(vol);
  if (a.left > 0) vol->lag_pending.store(1);
  ntfs_stat_inc(NTFS_STAT_vdl_passes);
  return a.committed > 0;
}

// The sync pass after a busy volume's pass changed records: started, not
// waited for.  REQUIRES: dirty_lock not held.
void SyncStart(ntfs_volume* vol) {
  if (vol->mp == nullptr) return;
  if (vol->unmounting.load() != 0) j_note_sync_start(vol);
  ntfs_sync(vol->mp, 0, vfs_context_current());
}

// The busy volume: what closed files left lagging or hold ahead goes to the
// records now, not at a quiet spell that may never come.
// REQUIRES: dirty_lock (dropped around the passes).
void BusyPasses(ntfs_volume* vol) {
  lck_mtx_unlock(vol->dirty_lock);
  if (VdlPassRun(vol)) SyncStart(vol);
  if (vol->giveback_pending.load() != 0 && ntfs_prealloc_pass(vol) > 0) SyncStart(vol);
  lck_mtx_lock(vol->dirty_lock);
}

// Marks the settled idle volume clean: the journal's clean checkpoint, a
// device cache flush, then the bit.  With `keep_dirty` (removed files still
// wait to be freed, so their records are free only in memory) the journal
// gets its checkpoint but the bit stays: EAGAIN.  0 once the volume is clean.
// REQUIRES: dirty_lock (dropped while writing).
int MarkClean(ntfs_volume* vol, bool keep_dirty) {
  vol->dirty_state = NTFS_DIRTY_CLEANING;
  vol->dirty_owner = current_thread();
  lck_mtx_unlock(vol->dirty_lock);
  // The log starts again at a clean checkpoint before the bit goes.
  int err = j_idle_checkpoint(vol);
  if (err == 0 && keep_dirty) err = Q_EAGAIN;
  if (err == 0) {
    err = VNOP_IOCTL(vol->dev_vp, DKIOCSYNCHRONIZECACHE, nullptr, 0, vfs_context_current());
    if (err == Q_ENOTSUP || err == Q_ENOTTY) err = 0;
  }
  if (err == 0) err = ntfs_volume_flags_write(vol, static_cast<uint16_t>(vol->vol_flags & ~VOLUME_IS_DIRTY), true);
  lck_mtx_lock(vol->dirty_lock);
  vol->dirty_owner = nullptr;
  if (err == 0) {
    vol->dirty_state = NTFS_DIRTY_CLEAN;
  } else {
    if (err != Q_EAGAIN) {
      ntfs_log_warning("ntfs_dirty_window_cb", vol->mp, "Failed to mark idle volume clean (error %d).", err);
    }
    vol->dirty_state = NTFS_DIRTY_DIRTY;
  }
  wakeup(&vol->dirty_state);
  return err;
}

// What an idle look decided.
enum class IdleNext { kFinish, kRearm, kPark };

// The quiet volume: what closed files hold ahead goes back, then up to five
// rounds of commit, wait and sync, then the clean bit.
// REQUIRES: dirty_lock (dropped around the passes).
IdleNext IdleSettle(ntfs_volume* vol) {
  if (vol->giveback_pending.load() != 0) {
    lck_mtx_unlock(vol->dirty_lock);
    ntfs_prealloc_pass(vol);
    lck_mtx_lock(vol->dirty_lock);
    if (vol->dirty_state != NTFS_DIRTY_DIRTY) return IdleNext::kFinish;
    if (vol->dirty_holders > 0) return IdleNext::kRearm;
  }
  const int32_t order = ntfs_tunable(NTFS_TUN_c3_order);
  bool unlink_wait = false;
  bool settled = false;
  IdleNext next = IdleNext::kRearm;
  // Everything on disk first, then the clean bit: each round commits what
  // the journal captured, waits for it, and syncs the volume (which may
  // capture again: the next round logs that).
  for (int round = 0; round < kIdleRounds; round++) {
    const int32_t changes = vol->dirty_changes;
    const uint32_t vdl_failures = vol->vdl_failures;
    const uint64_t ticket = vol->dirty_holders == 0 && vol->busy_brackets == 0 ? j_snapshot_now(vol) : 0;
    vol->owner_ops = 0;
    vol->dirty_owner = current_thread();
    lck_mtx_unlock(vol->dirty_lock);
    int err = j_wait_logged(vol, ticket);
    const int serr = vol->mp != nullptr ? ntfs_sync(vol->mp, MNT_WAIT, vfs_context_current()) : 0;
    if (serr != 0) err = serr;
    lck_mtx_lock(vol->dirty_lock);
    vol->dirty_owner = nullptr;
    if (vol->dirty_state != NTFS_DIRTY_DIRTY) return IdleNext::kFinish;  // stopped meanwhile
    if (err != 0) {
      ntfs_stat_inc(NTFS_STAT_dbg_idle_sync_err);
      ntfs_stat_set(NTFS_STAT_dbg_idle_sync_errno, err);
      break;
    }
    if ((ntfs_tunable(NTFS_TUN_journal_review) & kReviewIdleBracket) != 0 && vol->busy_brackets > 0 &&
        vol->dirty_holders == 0 && vol->dirty_changes == changes) {
      // A pass still writes outside the journal: not quiet yet.
      ntfs_stat_inc(NTFS_STAT_dbg_idle_gen);
      break;
    }
    if (vol->vdl_failures != vdl_failures) {
      ntfs_stat_inc(NTFS_STAT_dbg_idle_vdl_fails);
      break;
    }
    if (vol->dirty_holders > 0 || vol->dirty_changes != changes) {
      ntfs_stat_inc(NTFS_STAT_dbg_idle_gen);
      break;
    }
    if (vol->owner_ops > 0 && round == kIdleRounds - 1) {
      ntfs_stat_inc(NTFS_STAT_dbg_idle_owner_ops);
      break;
    }
    if (vol->nr_pending_free.load() > 0 && (order & kOrderUnlinkWait) != 0 &&
        vol->idle_unlink_looks < kIdleUnlinkLooks) {
      // Removed files whose records are not freed yet: the volume is not
      // clean until they are; their vnodes may just be idle.
      ntfs_stat_inc(NTFS_STAT_c3_unlink_waits);
      unlink_wait = true;
      if ((order & kOrderUnlinkKick) != 0) {
        lck_mtx_unlock(vol->dirty_lock);
        // Not beside an unmount's own passes over the vnodes.
        if (ntfs_volume_enter(vol) == 0) {
          ntfs_unlink_kick(vol);
          ntfs_volume_exit(vol);
        }
        lck_mtx_lock(vol->dirty_lock);
        if (vol->dirty_state != NTFS_DIRTY_DIRTY) return IdleNext::kFinish;
      }
      break;
    }
    if (vol->owner_ops > 0) continue;
    if (j_capture_idle(vol)) {
      settled = true;
      break;
    }
    if (round == kIdleRounds - 1) ntfs_stat_inc(NTFS_STAT_journal_wal_settle_fails);
  }
  const bool frees_wait = vol->nr_pending_free.load() > 0 && (order & kOrderUnlinkWait) != 0;
  if (unlink_wait) {
    vol->idle_unlink_looks++;
  } else if (!frees_wait) {
    vol->idle_unlink_looks = 0;
  }
  if (settled) {
    const int err = MarkClean(vol, frees_wait);
    if (err == 0) {
      next = IdleNext::kFinish;
    } else if (frees_wait && err == Q_EAGAIN) {
      // Settled as far as it can be while a removed file is held: the look
      // that finds it freed comes with the entry that freed it.
      next = IdleNext::kPark;
    }
  }
  return next;
}

}  // namespace

void ntfs_dirty_window_cb(void* p, void* /*unused*/) {
  auto* vol = static_cast<ntfs_volume*>(p);
  lck_mtx_lock(vol->dirty_lock);
  IdleNext next = IdleNext::kFinish;
  // The next look: a whole idle period away, or, when the volume was only
  // recently active, the moment its idle period ends (so that it is marked
  // clean two seconds after its last change, not up to four).
  const uint64_t idle_ns = IdleNs();
  uint64_t rearm_ns = idle_ns;
  const bool dead = ntfs_volume_dead(vol);
  if (vol->dirty_state != NTFS_DIRTY_DIRTY || NVolErrors(vol) || dead) {
    // A volume with errors stays dirty: no re-arm.
    if (vol->dirty_state == NTFS_DIRTY_DIRTY) ntfs_stat_inc(NTFS_STAT_dbg_idle_errors);
    if (NVolErrors(vol) && !dead && !(vol->vol_flags & VOLUME_IS_DIRTY) && !NVolReadOnly(vol)) {
      lck_mtx_unlock(vol->dirty_lock);
      ntfs_dirty_now(vol);
      lck_mtx_lock(vol->dirty_lock);
    }
  } else {
    ntfs_stat_set(NTFS_STAT_dbg_idle_active, vol->dirty_holders);
    uint64_t now = 0;
    kshim_uptime_abs(&now);
    uint64_t since_ns = 0;
    kshim_abs_to_ns(now - vol->last_activity, &since_ns);
    if (vol->dirty_holders > 0 || since_ns < idle_ns) {
      ntfs_stat_inc(vol->dirty_holders > 0 ? NTFS_STAT_dbg_idle_busy : NTFS_STAT_dbg_idle_recent);
      if (vol->dirty_holders == 0) rearm_ns = std::max(idle_ns - since_ns, kIdleMinRearmNs);
      next = IdleNext::kRearm;
      BusyPasses(vol);
    } else {
      next = IdleSettle(vol);
    }
  }
  if (next == IdleNext::kPark && vol->dirty_state == NTFS_DIRTY_DIRTY) {
    vol->idle_parked = true;
  } else if (next == IdleNext::kRearm && vol->dirty_state != NTFS_DIRTY_OFF) {
    uint64_t deadline = 0;
    kshim_interval_to_deadline(rearm_ns, 1, &deadline);
    if (!thread_call_enter_delayed(vol->idle_timer, deadline)) vol->timer_pending++;
  }
  vol->timer_pending--;
  wakeup(&vol->timer_pending);
  lck_mtx_unlock(vol->dirty_lock);
}

// ---- busy brackets ----------------------------------------------------------------------

void ntfs_busy_enter(ntfs_volume* vol, int kind, ntfs_busy_bracket* b) {
  b->kind = kind;
  b->captures = j_capture_count(vol);
  b->start_ns = kshim_now_ns();
  lck_mtx_lock(vol->dirty_lock);
  vol->busy_brackets++;
  vol->busy_open[kind]++;
  lck_mtx_unlock(vol->dirty_lock);
}

void ntfs_busy_enter_gated(ntfs_volume* vol, int kind, ntfs_busy_bracket* b) {
  if ((j_split_mode(vol) & 4) != 0) {
    lck_mtx_lock(vol->dirty_lock);
    if (vol->jnl_gate != 0 && (vol->dirty_holders > 0 || vol->busy_brackets > 0) &&
        vol->dirty_owner != current_thread() && GateWait(vol, "ntfs_jnl_gate_b")) {
      g_gate_timeouts.fetch_add(1);
    }
    lck_mtx_unlock(vol->dirty_lock);
  }
  ntfs_busy_enter(vol, kind, b);
}

void ntfs_busy_note_gate_timeout(ntfs_volume* vol) {
  for (int i = 0; i < NTFS_BUSY_KINDS; i++) {
    if (vol->busy_open[i] > 0) g_kind[i].gate_timeouts.fetch_add(1);
  }
}

void ntfs_busy_exit(ntfs_volume* vol, ntfs_busy_bracket* b) {
  lck_mtx_lock(vol->dirty_lock);
  vol->busy_brackets--;
  vol->busy_open[b->kind]--;
  if (vol->dirty_holders == 0 && vol->busy_brackets == 0) QuietIfIdle(vol);
  lck_mtx_unlock(vol->dirty_lock);
  KindStats& k = g_kind[b->kind];
  k.count.fetch_add(1);
  const uint64_t caps = j_capture_count(vol) - b->captures;
  uint64_t most = k.max_captures.load();
  while (caps > most && !k.max_captures.compare_exchange_weak(most, caps)) {
  }
  const uint64_t ms = (kshim_now_ns() - b->start_ns) / 1000000;
  uint64_t cur = k.max_ms.load();
  while (ms > cur && !k.max_ms.compare_exchange_weak(cur, ms)) {
  }
}

int ntfs_journal_busy_report(char* buf, int size) {
  int n = snprintf(buf, static_cast<size_t>(size), "kind n maxcap maxms gto ovf\n");
  bool room = true;
  for (int i = 0; i < NTFS_BUSY_KINDS; i++) {
    if (size - n < 96) {
      room = false;
      break;
    }
    const KindStats& k = g_kind[i];
    n += snprintf(buf + n, static_cast<size_t>(size - n), "%s %u %llu %llu %u %u\n", kKindNames[i], k.count.load(),
                  static_cast<unsigned long long>(k.max_captures.load()),
                  static_cast<unsigned long long>(k.max_ms.load()), k.gate_timeouts.load(), k.overflows.load());
  }
  if (room && size - n >= 96) {
    n += snprintf(buf + n, static_cast<size_t>(size - n),
                  "ovf %u ovf_active %u ovf_want_ms %lld gate_waits %u gate_timeouts %u\n", g_ovf.load(),
                  g_ovf_active.load(), static_cast<long long>(g_want_ms.load()), g_gate_waits.load(),
                  g_gate_timeouts.load());
  }
  return n;
}
