// Deferred directory-name updates (see ntfs_name_updates.h).

#include "ntfs/driver/ntfs_name_updates.h"

#include <new>

#include "kvfs/kpi/kern_misc.h"
#include "kvfs/kpi/locks.h"
#include "kvfs/kpi/thread_call.h"
#include "ntfs/driver/ntfs_dirty.h"
#include "ntfs/driver/ntfs_inode.h"
#include "ntfs/driver/ntfs_inode_write.h"
#include "ntfs/driver/ntfs_sysctl.h"
#include "ntfs/driver/ntfs_volume.h"
#include "platform/errno/qerrno.h"

namespace {

constexpr int kPriorityInode = 16;

// Asks for a run of the thread call unless one is pending or running.
// REQUIRES: names_lock.
void EnterCall(ntfs_volume* vol) {
  if (vol->names_pending != 0) return;
  vol->names_pending = 1;
  if (thread_call_enter(vol->names_call)) vol->names_pending--;
}

// The thread call: runs the queue, then either asks for another run (new
// entries arrived and no unmount halted the machinery) or gives up its
// pending count.
void NamesCall(thread_call_param_t p0, thread_call_param_t /*p1*/) {
  auto* vol = static_cast<ntfs_volume*>(p0);
  ntfs_names_run(vol);
  lck_mtx_lock(vol->names_lock);
  if (vol->names_queue != nullptr && !vol->names_halted) {
    // Entering a call that is still pending does not add a run.
    if (thread_call_enter(vol->names_call)) vol->names_pending--;
  } else {
    vol->names_pending--;
  }
  wakeup(&vol->names_pending);
  lck_mtx_unlock(vol->names_lock);
}

// Sets the halted flag and waits until no thread call runs or is pending.
void Stop(ntfs_volume* vol) {
  lck_mtx_lock(vol->names_lock);
  vol->names_halted = 1;
  if (thread_call_cancel(vol->names_call)) vol->names_pending--;
  while (vol->names_pending > 0) {
    msleep(&vol->names_pending, vol->names_lock, kPriorityInode, "ntfs_names_halt", nullptr);
  }
  lck_mtx_unlock(vol->names_lock);
}

// Gets the inode again and syncs its names with the parts the entry names.
void RunOne(ntfs_volume* vol, const ntfs_name_update* e) {
  int token = 0;
  if (ntfs_dirty_enter(vol, &token) != 0) {
    ntfs_stat_inc(NTFS_STAT_names_failed);
    return;
  }
  ntfs_inode* ni = nullptr;
  int err = ntfs_inode_get(vol, e->mft_no, false, NTFS_LOCK_SHARED, &ni, nullptr, nullptr);
  if (err == 0) {
    // A file deleted, or a record reused, since the entry was queued.
    const bool gone = NIno(ni, NInoDeleted) || ni->seq_no != e->seq_no || ni->link_count == 0;
    if (!gone) {
      NInoSet(ni, (e->times ? NInoTimesDirty : 0u) | (e->attributes ? NInoAttributesDirty : 0u) |
                      (e->sizes ? NInoSizesDirty : 0u));
    }
    lck_rw_unlock_shared(ni->lock);
    if (!gone) {
      err = ntfs_inode_sync(ni, 0, true);
      ntfs_stat_inc(err == 0 || err == Q_ENOENT ? NTFS_STAT_names_done : NTFS_STAT_names_failed);
    }
    ntfs_inode_put(ni);
  } else if (err != Q_ENOENT) {
    ntfs_stat_inc(NTFS_STAT_names_failed);
  }
  ntfs_dirty_exit(vol, token);
}

}  // namespace

int ntfs_names_init(ntfs_volume* vol) {
  vol->names_queue = nullptr;
  vol->names_pending = 0;
  vol->names_halted = 0;
  vol->names_lock = lck_mtx_alloc_init(nullptr, nullptr);
  vol->names_call = thread_call_allocate(NamesCall, vol);
  if (vol->names_lock == nullptr || vol->names_call == nullptr) {
    ntfs_names_destroy(vol);
    return Q_ENOMEM;
  }
  return 0;
}

bool ntfs_names_should_defer(ntfs_volume* vol, bool recycled) {
  if (ntfs_tunable(NTFS_TUN_names_defer) != 1 || vol->names_lock == nullptr || vol->names_call == nullptr ||
      vol->unmounting.load() != 0) {
    return false;
  }
  return recycled || ntfs_inode_in_own_vnode_create(vol, 0, true);
}

void ntfs_names_queue(ntfs_volume* vol, uint64_t mft_no, uint16_t seq_no, bool times, bool attributes, bool sizes) {
  auto* e = new (std::nothrow) ntfs_name_update{nullptr, mft_no, seq_no, times, attributes, sizes};
  if (e == nullptr) {
    ntfs_stat_inc(NTFS_STAT_names_failed);
    return;
  }
  lck_mtx_lock(vol->names_lock);
  e->next = vol->names_queue;
  vol->names_queue = e;
  if (!vol->names_halted) EnterCall(vol);
  lck_mtx_unlock(vol->names_lock);
  ntfs_stat_inc(NTFS_STAT_names_queued);
}

bool ntfs_names_run(ntfs_volume* vol) {
  if (vol->names_lock == nullptr) return false;
  lck_mtx_lock(vol->names_lock);
  ntfs_name_update* list = vol->names_queue;
  vol->names_queue = nullptr;
  lck_mtx_unlock(vol->names_lock);
  while (list != nullptr) {
    ntfs_name_update* e = list;
    list = e->next;
    RunOne(vol, e);
    delete e;
  }
  lck_mtx_lock(vol->names_lock);
  const bool more = vol->names_queue != nullptr;
  lck_mtx_unlock(vol->names_lock);
  return more;
}

void ntfs_names_halt(ntfs_volume* vol) {
  if (vol->names_lock == nullptr) return;
  Stop(vol);
  for (int pass = 0; pass < 3 && ntfs_names_run(vol); pass++) {
  }
}

void ntfs_names_resume(ntfs_volume* vol) {
  if (vol->names_lock == nullptr) return;
  lck_mtx_lock(vol->names_lock);
  vol->names_halted = 0;
  // What the flush of the failed unmount queued.
  if (vol->names_queue != nullptr) EnterCall(vol);
  lck_mtx_unlock(vol->names_lock);
}

void ntfs_names_destroy(ntfs_volume* vol) {
  if (vol->names_lock != nullptr && vol->names_call != nullptr) Stop(vol);
  while (vol->names_queue != nullptr) {
    ntfs_name_update* e = vol->names_queue;
    vol->names_queue = e->next;
    delete e;
  }
  if (vol->names_call != nullptr) {
    thread_call_cancel_wait(vol->names_call);
    thread_call_free(vol->names_call);
    vol->names_call = nullptr;
  }
  if (vol->names_lock != nullptr) lck_mtx_free(vol->names_lock, nullptr);
  vol->names_lock = nullptr;
}
