// Mounts and vnodes: the life cycle of a vnode and its references.
//
// One internal mutex (the vnode mutex) with one condition guards every
// reference count, the life-cycle flags, the free list, the dead list and the
// mounts' vnode lists.  File-system operations (inactive, fsync, reclaim) run
// with the mutex dropped; the reclaiming and in-inactive marks and an extra
// I/O reference keep the vnode in place meanwhile.  Waiters for a vnode that
// another thread reclaims sleep on the condition, bounded by the wait limit.

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <memory>
#include <new>

#include "kvfs/kpi/buf.h"
#include "kvfs/kpi/locks.h"
#include "kvfs/kpi/ubc.h"
#include "kvfs/kpi/vnode.h"
#include "kvfs/kshim_dio.h"
#include "kvfs/kshim_fatal.h"
#include "kvfs/kshim_lock_owners.h"
#include "kvfs/kshim_log.h"
#include "kvfs/kshim_objects.h"
#include "kvfs/kshim_testing.h"
#include "kvfs/kshim_wait.h"
#include "platform/dispatch/dispatch.h"
#include "platform/errno/qerrno.h"

namespace {

constexpr uint64_t kFreeTarget = 8192;
constexpr size_t kSnapshotStart = 256;
constexpr int kMaxPathDepth = 256;
constexpr dev_t kDeviceNumber = 0x7f000000;

KshimGlobal<kshim_mutex_t> g_vmu;
KshimGlobal<kshim_cond> g_vcond;           // guarded by g_vmu
// The mounts' wanted lists (mnt_wanted, v_want*).  Lock order: after g_vmu
// and the page-cache mutex; nothing is taken under it.
KshimGlobal<std::mutex> g_wantmu;
// The vnode a wanted walk of this thread is visiting: its callout's own
// references given back do not put it on the list again.
thread_local vnode_t t_visiting;

// Free list: vnodes without references that keep their identity.  Dead list:
// reclaimed vnodes ready for reuse.  Both use v_freenext/v_freeprev; a vnode
// is on at most one of them.  Guarded by g_vmu.
vnode_t g_free_head;
vnode_t* g_free_tail = &g_free_head;
uint64_t g_free_count;
vnode_t g_dead_head;
vnode_t* g_dead_tail = &g_dead_head;
uint64_t g_dead_count;
bool g_trim_scheduled;

std::atomic<int> g_namenocache_compat{0};
std::atomic<uint64_t> g_reclaims{0};
std::atomic<uint64_t> g_trims{0};
std::atomic<uint64_t> g_reclaim_dropped{0};
std::atomic<void (*)(vnode_t)> g_reclaim_observer{nullptr};

uint32_t Flags(vnode_t vp) { return vp->v_lflag.load(std::memory_order_acquire); }
void SetFlags(vnode_t vp, uint32_t bits) { vp->v_lflag.fetch_or(bits); }
void ClearFlags(vnode_t vp, uint32_t bits) { vp->v_lflag.fetch_and(~bits); }

// The vnode lists (free and dead, a mount's, a mount's wanted) are threaded
// through a pair of members: the next vnode, and the address of the link
// that points at this one; each list keeps the address of its last link.
template <vnode_t vnode::*Next, vnode_t* vnode::*Prev>
void Link(vnode_t vp, vnode_t** tail) {
  vp->*Next = nullptr;
  vp->*Prev = *tail;
  **tail = vp;
  *tail = &(vp->*Next);
}

template <vnode_t vnode::*Next, vnode_t* vnode::*Prev>
void Unlink(vnode_t vp, vnode_t** tail) {
  if (vp->*Next != nullptr) {
    (vp->*Next)->*Prev = vp->*Prev;
  } else {
    *tail = vp->*Prev;
  }
  *(vp->*Prev) = vp->*Next;
  vp->*Next = nullptr;
  vp->*Prev = nullptr;
}

void ListAppend(vnode_t vp, vnode_t** tail, uint64_t* count) {
  Link<&vnode::v_freenext, &vnode::v_freeprev>(vp, tail);
  ++*count;
}

void ListRemove(vnode_t vp, vnode_t** tail, uint64_t* count) {
  Unlink<&vnode::v_freenext, &vnode::v_freeprev>(vp, tail);
  --*count;
}

// REQUIRES: g_vmu.
void FreeListRemove(vnode_t vp) {
  if ((Flags(vp) & VL_ONFREELIST) == 0) return;
  ListRemove(vp, &g_free_tail, &g_free_count);
  ClearFlags(vp, VL_ONFREELIST);
}

// The wanted list.  REQUIRES: g_wantmu.
void WantedLink(vnode_t vp) {
  Link<&vnode::v_wantnext, &vnode::v_wantprev>(vp, &vp->v_wantmount->mnt_wanted_tail);
  vp->v_wanted.store(1);
}

void WantedUnlink(vnode_t vp) {
  Unlink<&vnode::v_wantnext, &vnode::v_wantprev>(vp, &vp->v_wantmount->mnt_wanted_tail);
  vp->v_wanted.store(0);
}

// A walk's callout found the vnode with nothing left to write: it leaves the
// list unless it was marked since `gen` was read (at the walk's start).  The
// mark is cleared before the count is looked at, and a marker raises the count
// before it looks at the mark (all sequentially consistent): a marker that
// the look misses finds the mark clear and links the vnode again itself.
void WantedSettle(vnode_t vp, uint32_t gen) {
  std::lock_guard<std::mutex> g(*g_wantmu);
  if (vp->v_wanted.load() == 0) return;
  vp->v_wanted.store(0);
  if (vp->v_wantgen.load() == gen) {
    WantedUnlink(vp);
  } else {
    vp->v_wanted.store(1);
  }
}

void MountListAppend(vnode_t vp) {
  mount_t mp = vp->v_mount;
  Link<&vnode::v_mntnext, &vnode::v_mntprev>(vp, &mp->mnt_vnodes_tail);
  // A new vnode is wanted: its file system may have changed it already.
  std::lock_guard<std::mutex> g(*g_wantmu);
  vp->v_wantmount = mp;
  vp->v_wantgen.fetch_add(1);
  if (vp->v_wanted.load() == 0) WantedLink(vp);
}

void MountListRemove(vnode_t vp) {
  mount_t mp = vp->v_mount;
  if (mp == nullptr || vp->v_mntprev == nullptr) return;
  {
    std::lock_guard<std::mutex> g(*g_wantmu);
    if (vp->v_wanted.load() != 0) WantedUnlink(vp);
    vp->v_wantmount = nullptr;
  }
  Unlink<&vnode::v_mntnext, &vnode::v_mntprev>(vp, &mp->mnt_vnodes_tail);
}

// Takes an I/O reference, waiting while another thread reclaims the vnode.
// 0, or 2 when the vnode is dead or (with check_vid) no longer has `vid`.
// REQUIRES: g_vmu (released while waiting).
int GetLocked(vnode_t vp, bool check_vid, uint32_t vid) {
  kshim_wait_start start;
  for (;;) {
    uint32_t fl = Flags(vp);
    if ((check_vid && vp->v_id.load() != vid) || (fl & VL_DEAD) != 0) return Q_ENOENT;
    if ((fl & VL_RECLAIMING) == 0 || vp->v_owner == current_thread()) break;
    uint32_t waited;
    if (kshim_busy_wait_over(start.ns(), &waited)) {
      if (kvfs_poisoned() == 0) kshim_lock_log_threads();
      panic("K2: waited %u s for vnode %p (flags 0x%x) to terminate", waited,
            static_cast<void*>(vp), fl);
    }
    kshim_wait_note("reclaim of vnode", vp, __builtin_return_address(0));
    kshim_cond_wait_slice(g_vcond.get(), g_vmu.get());
    kshim_wait_note(nullptr, nullptr, nullptr);
  }
  FreeListRemove(vp);
  ++vp->v_iocount;
  return 0;
}

void Reclaim(vnode_t vp);

// Takes a vnode nobody uses off the free list and reclaims it.  Called with
// the vnode mutex held; returns with it released.
void ReclaimIdle(vnode_t vp) {
  FreeListRemove(vp);
  vp->v_iocount = 1;
  SetFlags(vp, VL_RECLAIMING);
  vp->v_owner = current_thread();
  kshim_mutex_unlock(g_vmu.get());
  Reclaim(vp);
}

void ScheduleTrim();

// Whether the vnode's mount is gone (kshim_mount_retire): its vnodes are
// never reclaimed through it again.  With `abandoned_too` also a mount made
// before the last reset of the poison: its volume is abandoned, and retired
// a moment later (the host's reset follows the poison's).  REQUIRES: g_vmu.
bool MountGone(vnode_t vp, bool abandoned_too) {
  mount_t mp = vp->v_mount;
  return mp != nullptr && (mp->mnt_gone || (abandoned_too && mp->mnt_poison_gen != kshim_poison_resets()));
}

enum RefKind { kIoRef, kUseRef };

// Drops the last reference of `kind`.  REQUIRES: g_vmu (dropped and taken
// again around file-system operations).
void LastRef(vnode_t vp, RefKind kind) {
  for (;;) {
    uint32_t fl = Flags(vp);
    if ((fl & VL_NEEDINACTIVE) == 0 ||
        (fl & (VL_RECLAIMING | VL_DEAD | VL_ININACTIVE | VL_ONFREELIST)) != 0) {
      break;
    }
    ClearFlags(vp, VL_NEEDINACTIVE);
    SetFlags(vp, VL_ININACTIVE);
    if (kind == kUseRef) ++vp->v_iocount;
    kshim_mutex_unlock(g_vmu.get());
    VNOP_INACTIVE(vp, kshim_vfs_context());
    kshim_mutex_lock(g_vmu.get());
    if (kind == kUseRef) --vp->v_iocount;
    ClearFlags(vp, VL_ININACTIVE);
    kshim_cond_broadcast(g_vcond.get());
    if (vp->v_iocount + vp->v_usecount != 1) break;  // another reference appeared
  }
  if (kind == kIoRef) {
    --vp->v_iocount;
  } else {
    --vp->v_usecount;
  }
  if (vp->v_iocount != 0 || vp->v_usecount != 0) return;
  uint32_t fl = Flags(vp);
  if ((fl & VL_RECYCLE) != 0 && (fl & (VL_RECLAIMING | VL_DEAD)) == 0) {
    ReclaimIdle(vp);
    kshim_mutex_lock(g_vmu.get());
    return;
  }
  if ((fl & (VL_DEAD | VL_ONFREELIST | VL_SYSTEM | VL_RECLAIMING)) != 0) return;
  if (MountGone(vp, false)) return;  // kept as it is: nothing may reclaim it now
  uint64_t before = g_free_count;
  ListAppend(vp, &g_free_tail, &g_free_count);
  SetFlags(vp, VL_ONFREELIST);
  if (before >= kFreeTarget && !g_trim_scheduled) {
    g_trim_scheduled = true;
    ScheduleTrim();
  }
}

// REQUIRES: g_vmu.
void PutLocked(vnode_t vp) {
  if (vp->v_iocount <= 0) panic("vnode_put: %p iocount %d", static_cast<void*>(vp), vp->v_iocount);
  if (vp->v_iocount == 1 && vp->v_usecount == 0) {
    LastRef(vp, kIoRef);
  } else {
    --vp->v_iocount;
  }
}

// Drops a use reference (and with `kernel` a kernel use).  REQUIRES: g_vmu.
void ReleLocked(vnode_t vp, bool kernel) {
  if (vp->v_usecount <= 0) {
    panic("vnode_rele: %p usecount %d", static_cast<void*>(vp), vp->v_usecount);
  }
  if (kernel && vp->v_kusecount > 0) --vp->v_kusecount;
  if (vp->v_usecount == 1) SetFlags(vp, VL_NEEDINACTIVE);
  // Only the true last reference runs the last-reference path: an inactive
  // call while others still hold the vnode would act on a file in use.
  if (vp->v_iocount == 0 && vp->v_usecount == 1) {
    LastRef(vp, kUseRef);
  } else {
    --vp->v_usecount;
  }
}

// Reclaims a vnode whose only reference is the I/O reference of this thread,
// which has marked it reclaiming.  Called without g_vmu.
void Reclaim(vnode_t vp) {
  vfs_context_t ctx = kshim_vfs_context();
  kshim_mutex_lock(g_vmu.get());
  bool inactive = (Flags(vp) & VL_NEEDINACTIVE) != 0;
  ClearFlags(vp, VL_NEEDINACTIVE);
  kshim_mutex_unlock(g_vmu.get());
  if (inactive) VNOP_INACTIVE(vp, ctx);
  if (vp->v_op != nullptr) VNOP_FSYNC(vp, MNT_WAIT, ctx);
  if (vp->v_type == VREG || vp->v_type == VLNK) {
    ubc_msync(vp, 0, INT64_MAX, nullptr, UBC_PUSHALL | UBC_SYNC);
    if (kshim_ubc_has_dirty(vp)) {
      g_reclaim_dropped.fetch_add(1);
      kshim_printf("kshim: reclaim drops dirty pages of vnode %p (type %d, system %d)\n",
                   static_cast<void*>(vp), static_cast<int>(vp->v_type),
                   (Flags(vp) & VL_SYSTEM) != 0 ? 1 : 0);
    }
    ubc_msync(vp, 0, INT64_MAX, nullptr, UBC_INVALIDATE);
  }
  if (kshim_vnode_has_buffers(vp)) buf_invalidateblks(vp, BUF_WRITE_DATA, 0, 0);
  if (auto observer = g_reclaim_observer.load(std::memory_order_acquire)) observer(vp);
  if (vp->v_op != nullptr) VNOP_RECLAIM(vp, ctx);
  ubc_destroy(vp);
  kshim_buf_list_destroy(vp);

  kshim_mutex_lock(g_vmu.get());
  --vp->v_iocount;
  if (vp->v_iocount != 0 || vp->v_usecount != 0) {
    panic("vnode %p referenced during reclaim (io %d use %d)", static_cast<void*>(vp),
          vp->v_iocount, vp->v_usecount);
  }
  MountListRemove(vp);
  vnode_t parent = vp->v_parent;
  free(vp->v_name);
  vp->v_name = nullptr;
  vp->v_parent = nullptr;
  vp->v_mount = nullptr;
  vp->v_data = nullptr;
  vp->v_owner = nullptr;
  vp->v_lflag.store(VL_DEAD);
  vp->v_id.fetch_add(1);
  ListAppend(vp, &g_dead_tail, &g_dead_count);
  g_reclaims.fetch_add(1);
  kshim_cond_broadcast(g_vcond.get());
  if (parent != nullptr) ReleLocked(parent, true);
  kshim_mutex_unlock(g_vmu.get());
}

// Reclaims free vnodes, oldest first, until `keep` are left: how many.
// REQUIRES: g_vmu (dropped and taken again around each reclaim).
uint64_t TrimLocked(uint64_t keep) {
  uint64_t n = 0;
  while (g_free_count > keep && kvfs_poisoned() == 0) {
    vnode_t vp = g_free_head;
    if (MountGone(vp, true)) {
      // Of a volume abandoned since it went on the list: kept off the list,
      // never reclaimed.
      FreeListRemove(vp);
      continue;
    }
    ReclaimIdle(vp);
    g_trims.fetch_add(1);
    ++n;
    kshim_mutex_lock(g_vmu.get());
  }
  return n;
}

void TrimJob() {
  kshim_mutex_lock(g_vmu.get());
  TrimLocked(kFreeTarget);
  g_trim_scheduled = false;
  kshim_mutex_unlock(g_vmu.get());
}

void ScheduleTrim() {
  qm::dispatch::Global(qm::dispatch::Qos::kUtility).Async([] {
    try {
      TrimJob();
    } catch (...) {
      kshim_fatal("vnode free-list trim: unexpected exception");
    }
  });
}

struct Snap {
  vnode_t vp;
  uint32_t vid;
};

// The mount's vnodes with their vids, skipping as vflush asks (flags < 0:
// skip nothing).  Null (and *count 0) when memory is short.
Snap* Snapshot(mount_t mp, vnode_t skipvp, int flags, size_t* count, bool* failed) {
  *count = 0;
  *failed = false;
  size_t cap = kSnapshotStart;
  auto* snap = static_cast<Snap*>(malloc(cap * sizeof(Snap)));
  if (snap == nullptr) {
    *failed = true;
    return nullptr;
  }
  kshim_mutex_lock(g_vmu.get());
  for (vnode_t vp = mp->mnt_vnodes; vp != nullptr; vp = vp->v_mntnext) {
    uint32_t fl = Flags(vp);
    if (vp == skipvp) continue;
    if (flags > 0 && (flags & SKIPSYSTEM) != 0 && (fl & VL_SYSTEM) != 0) continue;
    if (flags > 0 && (flags & SKIPROOT) != 0 && (fl & VL_ROOT) != 0) continue;
    if (*count == cap) {
      auto* bigger = static_cast<Snap*>(realloc(snap, 2 * cap * sizeof(Snap)));
      if (bigger == nullptr) {
        kshim_mutex_unlock(g_vmu.get());
        free(snap);
        *count = 0;
        *failed = true;
        return nullptr;
      }
      snap = bigger;
      cap *= 2;
    }
    snap[(*count)++] = Snap{vp, vp->v_id.load()};
  }
  kshim_mutex_unlock(g_vmu.get());
  return snap;
}

char* CopyName(const char* name, size_t len) {
  auto* copy = static_cast<char*>(malloc(len + 1));
  if (copy == nullptr) return nullptr;
  memcpy(copy, name, len);
  copy[len] = '\0';
  return copy;
}

}  // namespace

int vnode_create(uint32_t flavor, uint32_t size, void* data, vnode_t* vpp) {
  (void)flavor;
  if (size != sizeof(vnode_fsparam) || data == nullptr || vpp == nullptr) return Q_EINVAL;
  const auto* p = static_cast<const vnode_fsparam*>(data);

  char* name = nullptr;
  if (p->vnfs_cnp != nullptr && p->vnfs_cnp->cn_nameptr != nullptr &&
      p->vnfs_cnp->cn_namelen > 0) {
    name = CopyName(p->vnfs_cnp->cn_nameptr, static_cast<size_t>(p->vnfs_cnp->cn_namelen));
    if (name == nullptr) return Q_ENOMEM;
  }

  vnode_t fresh = nullptr;
  kshim_mutex_lock(g_vmu.get());
  if (g_dead_head == nullptr) {
    kshim_mutex_unlock(g_vmu.get());
    fresh = new (std::nothrow) vnode();
    if (fresh == nullptr) {
      free(name);
      return Q_ENOMEM;
    }
    fresh->v_id.store(1);
    kshim_mutex_lock(g_vmu.get());
  }
  vnode_t vp = fresh;
  if (vp == nullptr) {
    vp = g_dead_head;
    ListRemove(vp, &g_dead_tail, &g_dead_count);
  }
  // Everything but the vid starts over, under the vnode mutex: a stale
  // pointer to the dead vnode may still be looked at.
  vp->v_mntnext = nullptr;
  vp->v_mntprev = nullptr;
  vp->v_freenext = nullptr;
  vp->v_freeprev = nullptr;
  vp->v_mount = p->vnfs_mp;
  vp->v_type = p->vnfs_vtype;
  vp->v_data = p->vnfs_fsnode;
  vp->v_op = p->vnfs_vops;
  vp->v_iocount = 1;
  vp->v_usecount = 0;
  vp->v_kusecount = 0;
  vp->v_aw_inflight = 0;
  vp->v_owner = nullptr;
  vp->v_parent = nullptr;
  vp->v_name = name;
  vp->v_rdev = p->vnfs_rdev;
  vp->v_tag = 0;
  vp->v_devblocksize = 0;
  vp->v_devsize = 0;
  vp->v_host = nullptr;
  vp->v_physblksize = 0;
  vp->v_ubcinfo = nullptr;
  vp->v_bufs = nullptr;
  uint32_t fl = 0;
  if (p->vnfs_markroot) fl |= VL_ROOT;
  if (p->vnfs_marksystem) fl |= VL_SYSTEM;
  if ((p->vnfs_flags & VNFS_NOCACHE) != 0) fl |= VL_NONAMECACHE;
  vp->v_lflag.store(fl);
  kshim_mutex_unlock(g_vmu.get());

  if (vp->v_type == VREG || vp->v_type == VLNK) {
    if (kshim_ubc_info_create(vp, p->vnfs_filesize) != 0) {
      kshim_mutex_lock(g_vmu.get());
      free(name);
      vp->v_name = nullptr;
      vp->v_lflag.store(VL_DEAD);
      ListAppend(vp, &g_dead_tail, &g_dead_count);
      kshim_mutex_unlock(g_vmu.get());
      return Q_ENOMEM;
    }
  }

  kshim_mutex_lock(g_vmu.get());
  vnode_t dvp = p->vnfs_dvp;
  if (dvp != nullptr && (Flags(dvp) & VL_DEAD) == 0) {
    ++dvp->v_usecount;
    ++dvp->v_kusecount;
    FreeListRemove(dvp);
    vp->v_parent = dvp;
  }
  if (vp->v_mount != nullptr) MountListAppend(vp);
  kshim_mutex_unlock(g_vmu.get());
  *vpp = vp;
  return 0;
}

int vnode_get(vnode_t vp) {
  if (vp == nullptr) return Q_EINVAL;
  kshim_mutex_lock(g_vmu.get());
  int r = GetLocked(vp, false, 0);
  kshim_mutex_unlock(g_vmu.get());
  return r;
}

int vnode_getwithvid(vnode_t vp, uint32_t vid) {
  if (vp == nullptr) return Q_EINVAL;
  kshim_mutex_lock(g_vmu.get());
  int r = GetLocked(vp, true, vid);
  kshim_mutex_unlock(g_vmu.get());
  return r;
}

void vnode_sync_wanted(vnode_t vp) {
  if (vp == nullptr) return;
  vp->v_wantgen.fetch_add(1);
  if (vp->v_wanted.load() != 0) return;
  std::lock_guard<std::mutex> g(*g_wantmu);
  if (vp->v_wanted.load() == 0 && vp->v_wantmount != nullptr) WantedLink(vp);
}

int vnode_put(vnode_t vp) {
  if (vp == nullptr) return 0;
  if (vp != t_visiting) vnode_sync_wanted(vp);  // still held: not reclaimed meanwhile
  kshim_mutex_lock(g_vmu.get());
  PutLocked(vp);
  kshim_mutex_unlock(g_vmu.get());
  return 0;
}

int vnode_ref(vnode_t vp) {
  if (vp == nullptr) return Q_EINVAL;
  kshim_mutex_lock(g_vmu.get());
  if ((Flags(vp) & VL_DEAD) != 0) {
    kshim_mutex_unlock(g_vmu.get());
    return Q_ENOENT;
  }
  FreeListRemove(vp);
  ++vp->v_usecount;
  kshim_mutex_unlock(g_vmu.get());
  return 0;
}

void vnode_rele(vnode_t vp) {
  if (vp == nullptr) return;
  if (vp != t_visiting) vnode_sync_wanted(vp);
  kshim_mutex_lock(g_vmu.get());
  ReleLocked(vp, false);
  kshim_mutex_unlock(g_vmu.get());
}

int vnode_recycle(vnode_t vp) {
  kshim_mutex_lock(g_vmu.get());
  if ((Flags(vp) & (VL_RECLAIMING | VL_DEAD)) != 0) {
    kshim_mutex_unlock(g_vmu.get());
    return 0;
  }
  SetFlags(vp, VL_RECYCLE);
  if (vp->v_iocount != 0 || vp->v_usecount != 0) {
    kshim_mutex_unlock(g_vmu.get());
    return 0;
  }
  ReclaimIdle(vp);
  return 1;
}

int vnode_isrecycled(vnode_t vp) {
  return (Flags(vp) & (VL_RECYCLE | VL_RECLAIMING | VL_DEAD)) != 0 ? 1 : 0;
}

void vnode_setneedinactive(vnode_t vp) {
  kshim_mutex_lock(g_vmu.get());
  SetFlags(vp, VL_NEEDINACTIVE);
  kshim_mutex_unlock(g_vmu.get());
}

int vflush(mount_t mp, vnode_t skipvp, int flags) {
  if (mp == nullptr) return Q_EINVAL;
  int busy = 0;
  for (;;) {
    size_t n;
    bool failed;
    Snap* snap = Snapshot(mp, skipvp, flags, &n, &failed);
    if (failed) return Q_ENOMEM;
    bool reclaimed = false;
    busy = 0;
    for (size_t i = 0; i < n; ++i) {
      vnode_t vp = snap[i].vp;
      kshim_mutex_lock(g_vmu.get());
      if (GetLocked(vp, true, snap[i].vid) != 0) {
        kshim_mutex_unlock(g_vmu.get());
        continue;
      }
      bool in_use = vp->v_usecount > vp->v_kusecount;
      if ((flags & FORCECLOSE) != 0 && in_use) {
        // The user uses are dropped: the file is closed under its users, and
        // its inactive operation runs at the reclaim.
        vp->v_usecount = vp->v_kusecount;
        SetFlags(vp, VL_NEEDINACTIVE);
        in_use = false;
      }
      if (vp->v_kusecount > 0 || in_use) {
        if (in_use) ++busy;
        PutLocked(vp);
        kshim_mutex_unlock(g_vmu.get());
        continue;
      }
      uint32_t vid = vp->v_id.load();
      if ((Flags(vp) & (VL_RECLAIMING | VL_DEAD)) == 0) SetFlags(vp, VL_RECYCLE);
      PutLocked(vp);
      if (vp->v_id.load() != vid) reclaimed = true;
      kshim_mutex_unlock(g_vmu.get());
    }
    free(snap);
    if (!reclaimed) break;
  }
  return busy != 0 ? Q_EBUSY : 0;
}

namespace {

struct WantedSnap {
  vnode_t vp;
  uint32_t vid;
  uint32_t gen;
};

// The vnodes on the mount's wanted list, with their identities and mark
// counts; null (count 0) when the list is empty, null with *failed when
// there is no memory for the copy.
WantedSnap* SnapshotWanted(mount_t mp, size_t* count, bool* failed) {
  *count = 0;
  *failed = false;
  kshim_mutex_lock(g_vmu.get());
  std::unique_lock<std::mutex> g(*g_wantmu);
  size_t n = 0;
  for (vnode_t vp = mp->mnt_wanted; vp != nullptr; vp = vp->v_wantnext) ++n;
  WantedSnap* snap = nullptr;
  if (n != 0) {
    snap = static_cast<WantedSnap*>(malloc(n * sizeof(WantedSnap)));
    if (snap == nullptr) {
      *failed = true;
    } else {
      for (vnode_t vp = mp->mnt_wanted; vp != nullptr; vp = vp->v_wantnext) {
        snap[(*count)++] = WantedSnap{vp, vp->v_id.load(), vp->v_wantgen.load()};
      }
    }
  }
  g.unlock();
  kshim_mutex_unlock(g_vmu.get());
  return snap;
}

// Calls the callout for a vnode the walk holds; its own references given
// back (the walk's among them) do not mark the vnode: only what others do
// meanwhile, and the changes that ask for it, do.  Answers the callout's.
// A fatal inside the callout unwinds through here: the thread's visited
// vnode is put back on the way out, or every later reference the thread gives
// back to that vnode would be taken for the walk's own.
int Visit(vnode_t vp, int (*callout)(vnode_t vp, void* arg), void* arg) {
  struct Visiting {
    vnode_t outer = t_visiting;
    ~Visiting() { t_visiting = outer; }
  } visiting;
  t_visiting = vp;
  return callout(vp, arg);
}

// A walk's copy of a list, freed however the walk ends (a fatal in a callout
// unwinds through the walk).
struct FreeSnap {
  void operator()(void* p) const { free(p); }
};

void VisitDone(vnode_t vp, int r) {
  if (r != VNODE_RETURNED && r != VNODE_RETURNED_DONE && r != VNODE_RETURNED_CLEAN) return;
  vnode_t outer = t_visiting;
  t_visiting = vp;
  vnode_put(vp);
  t_visiting = outer;
}

// A walk over the wanted list.
int IterateWanted(mount_t mp, int (*callout)(vnode_t vp, void* arg), void* arg, bool* failed) {
  size_t n;
  const std::unique_ptr<WantedSnap, FreeSnap> held(SnapshotWanted(mp, &n, failed));
  if (*failed) return Q_ENOMEM;
  WantedSnap* snap = held.get();
  for (size_t i = 0; i < n; ++i) {
    vnode_t vp = snap[i].vp;
    if (vnode_getwithvid(vp, snap[i].vid) != 0) continue;
    int r = Visit(vp, callout, arg);
    if (r == VNODE_RETURNED_CLEAN) WantedSettle(vp, snap[i].gen);
    VisitDone(vp, r);
    if (r == VNODE_RETURNED_DONE || r == VNODE_CLAIMED_DONE) break;
  }
  return 0;
}

}  // namespace

int vnode_iterate(mount_t mp, int flags, int (*callout)(vnode_t vp, void* arg), void* arg) {
  if (mp == nullptr || callout == nullptr) return Q_EINVAL;
  bool failed = false;
  // Without memory for the wanted list's copy, the walk visits every vnode.
  if ((flags & VNODE_ITERATE_WANTED) != 0 && IterateWanted(mp, callout, arg, &failed) == 0) return 0;
  size_t n;
  const std::unique_ptr<Snap, FreeSnap> held(Snapshot(mp, nullptr, -1, &n, &failed));
  if (failed) return Q_ENOMEM;
  Snap* snap = held.get();
  for (size_t i = 0; i < n; ++i) {
    vnode_t vp = snap[i].vp;
    if (vnode_getwithvid(vp, snap[i].vid) != 0) continue;
    int r = Visit(vp, callout, arg);
    VisitDone(vp, r);
    if (r == VNODE_RETURNED_DONE || r == VNODE_CLAIMED_DONE) break;
  }
  return 0;
}

vnode_t vnode_getparent(vnode_t vp) {
  if (vp == nullptr) return nullptr;
  kshim_mutex_lock(g_vmu.get());
  vnode_t parent = vp->v_parent;
  if (parent != nullptr && GetLocked(parent, false, 0) != 0) parent = nullptr;
  kshim_mutex_unlock(g_vmu.get());
  return parent;
}

const char* vnode_getname(vnode_t vp) {
  if (vp == nullptr) return nullptr;
  kshim_mutex_lock(g_vmu.get());
  char* copy = vp->v_name != nullptr ? CopyName(vp->v_name, strlen(vp->v_name)) : nullptr;
  kshim_mutex_unlock(g_vmu.get());
  return copy;
}

void vnode_putname(const char* name) { free(const_cast<char*>(name)); }

void vnode_update_identity(vnode_t vp, vnode_t dvp, const char* name, int name_len,
                           uint32_t name_hashval, int flags) {
  (void)name_hashval;
  char* copy = nullptr;
  if ((flags & VNODE_UPDATE_NAME) != 0 && name != nullptr && name_len >= 0) {
    copy = CopyName(name, static_cast<size_t>(name_len));
    // Without memory the old name stays.
  }
  kshim_mutex_lock(g_vmu.get());
  if ((flags & VNODE_UPDATE_PARENT) != 0 && dvp != vp->v_parent) {
    vnode_t added = nullptr;
    if (dvp != nullptr && (Flags(dvp) & VL_DEAD) == 0) {
      ++dvp->v_usecount;
      ++dvp->v_kusecount;
      FreeListRemove(dvp);
      added = dvp;
    }
    vnode_t old = vp->v_parent;
    vp->v_parent = added;
    if (old != nullptr) ReleLocked(old, true);
  }
  if (copy != nullptr) {
    free(vp->v_name);
    vp->v_name = copy;
  }
  kshim_mutex_unlock(g_vmu.get());
}

int vn_getpath(vnode_t vp, char* buffer, int* len) {
  if (vp == nullptr || buffer == nullptr || len == nullptr || *len <= 0) return Q_EINVAL;
  const char* names[kMaxPathDepth];
  int depth = 0;
  size_t cap = static_cast<size_t>(*len);
  kshim_mutex_lock(g_vmu.get());
  vnode_t v = vp;
  mount_t mp = vp->v_mount;
  while ((Flags(v) & VL_ROOT) == 0) {
    if (depth == kMaxPathDepth || v->v_name == nullptr || v->v_parent == nullptr) {
      kshim_mutex_unlock(g_vmu.get());
      return Q_ENOENT;
    }
    names[depth++] = v->v_name;
    v = v->v_parent;
  }
  const char* on = mp != nullptr ? mp->mnt_vfsstat.f_mntonname : "";
  size_t used = strnlen(on, MAXPATHLEN);
  int error = 0;
  if (used + 1 > cap) {
    error = Q_ENOSPC;
  } else {
    memcpy(buffer, on, used);
  }
  for (int i = depth - 1; i >= 0 && error == 0; --i) {
    size_t n = strlen(names[i]);
    bool slash = used == 0 || buffer[used - 1] != '/';
    if (used + (slash ? 1 : 0) + n + 1 > cap) {
      error = Q_ENOSPC;
      break;
    }
    if (slash) buffer[used++] = '/';
    memcpy(buffer + used, names[i], n);
    used += n;
  }
  kshim_mutex_unlock(g_vmu.get());
  if (error != 0) return error;
  if (used == 0) {
    if (cap < 2) return Q_ENOSPC;
    buffer[used++] = '/';
  }
  buffer[used] = '\0';
  *len = static_cast<int>(used + 1);
  return 0;
}

int vnode_waitforwrites(vnode_t vp, int target, int slpflag, int slptimeout,
                        const char* msg) {
  (void)slpflag;
  (void)slptimeout;
  (void)msg;
  return kshim_wait_vnode_writes(vp, target);
}

void* vnode_fsnode(vnode_t vp) { return vp->v_data; }
void vnode_clearfsnode(vnode_t vp) { vp->v_data = nullptr; }
enum vtype vnode_vtype(vnode_t vp) { return static_cast<enum vtype>(vp->v_type); }
uint32_t vnode_vid(vnode_t vp) { return vp->v_id.load(); }
mount_t vnode_mount(vnode_t vp) { return vp->v_mount; }
int vnode_isreg(vnode_t vp) { return vp->v_type == VREG ? 1 : 0; }
int vnode_isdir(vnode_t vp) { return vp->v_type == VDIR ? 1 : 0; }
int vnode_isblk(vnode_t vp) { return vp->v_type == VBLK ? 1 : 0; }
int vnode_ischr(vnode_t vp) { return vp->v_type == VCHR ? 1 : 0; }
int vnode_islnk(vnode_t vp) { return vp->v_type == VLNK ? 1 : 0; }
int vnode_issystem(vnode_t vp) { return (Flags(vp) & VL_SYSTEM) != 0 ? 1 : 0; }
int vnode_isvroot(vnode_t vp) { return (Flags(vp) & VL_ROOT) != 0 ? 1 : 0; }

int vnode_isnocache(vnode_t vp) {
  uint32_t fl = Flags(vp);
  if ((fl & VL_NOCACHE) != 0) return 1;
  return g_namenocache_compat.load() != 0 && (fl & VL_NONAMECACHE) != 0 ? 1 : 0;
}

int kshim_vnode_namenocache(vnode_t vp) { return (Flags(vp) & VL_NONAMECACHE) != 0 ? 1 : 0; }

int vnode_isinuse(vnode_t vp, int refcnt) {
  kshim_mutex_lock(g_vmu.get());
  int in_use = vp->v_usecount - vp->v_kusecount > refcnt ? 1 : 0;
  kshim_mutex_unlock(g_vmu.get());
  return in_use;
}

int vnode_hasdirtyblks(vnode_t vp) {
  return kshim_buf_has_delwri(vp) || kshim_ubc_has_dirty(vp) ? 1 : 0;
}

dev_t vnode_specrdev(vnode_t vp) { return vp->v_rdev; }
void vnode_settag(vnode_t vp, int tag) { vp->v_tag = static_cast<uint32_t>(tag); }
int vnode_tag(vnode_t vp) { return static_cast<int>(vp->v_tag); }

void kvfs_set_namenocache_compat(int on) { g_namenocache_compat.store(on != 0 ? 1 : 0); }

uint64_t vfs_flags(mount_t mp) { return mp->mnt_flag.load(); }
void vfs_setflags(mount_t mp, uint64_t flags) { mp->mnt_flag.fetch_or(flags); }
void vfs_clearflags(mount_t mp, uint64_t flags) { mp->mnt_flag.fetch_and(~flags); }
int vfs_isrdonly(mount_t mp) { return (mp->mnt_flag.load() & MNT_RDONLY) != 0 ? 1 : 0; }
int vfs_isrdwr(mount_t mp) { return (mp->mnt_flag.load() & MNT_RDONLY) == 0 ? 1 : 0; }
int vfs_isupdate(mount_t mp) { return (mp->mnt_flag.load() & MNT_UPDATE) != 0 ? 1 : 0; }
int vfs_isreload(mount_t mp) { return (mp->mnt_flag.load() & MNT_RELOAD) != 0 ? 1 : 0; }
int vfs_isforce(mount_t mp) {
  return (mp->mnt_flag.load() & MNT_FORCE) != 0 || mp->mnt_forced.load() != 0 ? 1 : 0;
}
int vfs_isunmount(mount_t mp) { return mp->mnt_unmounting.load() != 0 ? 1 : 0; }
void* vfs_fsprivate(mount_t mp) { return mp->mnt_data; }
void vfs_setfsprivate(mount_t mp, void* data) { mp->mnt_data = data; }
int vfs_devblocksize(mount_t mp) { return static_cast<int>(mp->mnt_ioattr.io_devblocksize); }
void vfs_ioattr(mount_t mp, struct vfsioattr* ioattrp) { *ioattrp = mp->mnt_ioattr; }
void vfs_setioattr(mount_t mp, struct vfsioattr* ioattrp) { mp->mnt_ioattr = *ioattrp; }
struct vfsstatfs* vfs_statfs(mount_t mp) { return &mp->mnt_vfsstat; }
int vfs_typenum(mount_t mp) {
  (void)mp;
  return 29;
}

mount_t kshim_mount_alloc(void) {
  mount_t mp = new (std::nothrow) mount();
  if (mp == nullptr) return nullptr;
  mp->mnt_vnodes = nullptr;
  mp->mnt_vnodes_tail = &mp->mnt_vnodes;
  mp->mnt_wanted = nullptr;
  mp->mnt_wanted_tail = &mp->mnt_wanted;
  mp->mnt_gone = false;
  mp->mnt_poison_gen = kshim_poison_resets();
  return mp;
}

uint64_t kshim_mount_retire(mount_t mp) {
  if (mp == nullptr) return 0;
  kshim_mutex_lock(g_vmu.get());
  mp->mnt_gone = true;
  // Reclaims in flight (a trim's, or a last reference's on another thread)
  // finish first: they still use the file system and its device.
  kshim_wait_start start;
  for (;;) {
    vnode_t busy = nullptr;
    for (vnode_t vp = mp->mnt_vnodes; vp != nullptr && busy == nullptr; vp = vp->v_mntnext) {
      if ((Flags(vp) & (VL_RECLAIMING | VL_ININACTIVE)) != 0 && vp->v_owner != current_thread()) busy = vp;
    }
    if (busy == nullptr) break;
    uint32_t waited = 0;
    if (kshim_busy_wait_over(start.ns(), &waited)) {
      kshim_printf("kshim: a gone mount's vnode %p (flags 0x%x) is still being reclaimed after %u s\n",
                   static_cast<void*>(busy), Flags(busy), waited);
      break;
    }
    kshim_wait_note("reclaim of a gone mount's vnode", busy, __builtin_return_address(0));
    kshim_cond_wait_slice(g_vcond.get(), g_vmu.get());
    kshim_wait_note(nullptr, nullptr, nullptr);
  }
  uint64_t kept = 0;
  for (vnode_t vp = mp->mnt_vnodes; vp != nullptr; vp = vp->v_mntnext) {
    FreeListRemove(vp);
    ++kept;
  }
  kshim_mutex_unlock(g_vmu.get());
  return kept;
}

int kshim_mount_free(mount_t mp) {
  if (mp == nullptr) return 0;
  kshim_mutex_lock(g_vmu.get());
  vnode_t left = mp->mnt_vnodes;
  kshim_mutex_unlock(g_vmu.get());
  // Vnodes still on the mount point at it: keep the mount rather than leave
  // them a dangling pointer.
  if (left != nullptr) return Q_EBUSY;
  delete mp;
  return 0;
}

vnode_t kshim_devvp_create(mount_t mp, const struct kvfs_host* host) {
  vnode_t vp = new (std::nothrow) vnode();
  if (vp == nullptr) return nullptr;
  vp->v_id.store(1);
  vp->v_mount = mp;
  vp->v_type = VBLK;
  vp->v_rdev = kDeviceNumber;
  vp->v_devblocksize = 512;
  vp->v_devsize = host != nullptr ? host->size : 0;
  vp->v_host = host;
  vp->v_usecount = 1;
  if (mp != nullptr) mp->mnt_devvp = vp;
  return vp;
}

void kshim_devvp_free(vnode_t devvp) {
  if (devvp == nullptr) return;
  buf_invalidateblks(devvp, BUF_WRITE_DATA, 0, 0);
  kshim_buf_list_destroy(devvp);
  if (devvp->v_mount != nullptr && devvp->v_mount->mnt_devvp == devvp) {
    devvp->v_mount->mnt_devvp = nullptr;
  }
  delete devvp;
}

void kshim_vnode_set_reclaim_observer(void (*observer)(vnode_t vp)) {
  g_reclaim_observer.store(observer, std::memory_order_release);
}

void kshim_vnode_stats_get(struct kshim_vnode_stats* out) {
  kshim_mutex_lock(g_vmu.get());
  out->freelist = g_free_count;
  out->deadlist = g_dead_count;
  kshim_mutex_unlock(g_vmu.get());
  out->reclaims = g_reclaims.load();
  out->trims = g_trims.load();
  out->reclaim_dropped = g_reclaim_dropped.load();
}

uint64_t kshim_test_trim_free_vnodes(uint64_t keep) {
  kshim_mutex_lock(g_vmu.get());
  const uint64_t n = TrimLocked(keep);
  kshim_mutex_unlock(g_vmu.get());
  return n;
}
