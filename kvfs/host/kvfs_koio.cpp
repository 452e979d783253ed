// Kernel-offloaded I/O (kvfs/kvfs_koio.h): which files take part, the
// mapping of a file range to device extents through the block map (for
// writes after the range was allocated), and the completion that moves the
// sizes over a written range.
//
// Map and done of one file serialize on the inode's lock (exclusive); the
// pending write ranges have a mutex of their own, a leaf.

#include "kvfs/kvfs_koio.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <new>
#include <unordered_map>

#include "kvfs/host/kvfs_host_internal.h"
#include "kvfs/kpi/locks.h"
#include "kvfs/kpi/ubc.h"
#include "kvfs/kpi/vfs.h"
#include "kvfs/kpi/vnode.h"
#include "kvfs/kpi/vnode_if.h"
#include "kvfs/kshim_fatal.h"
#include "kvfs/kshim_objects.h"
#include "kvfs/kshim_ubc.h"
#include "ntfs/driver/ntfs_attr.h"
#include "ntfs/driver/ntfs_dirty.h"
#include "ntfs/driver/ntfs_inode.h"
#include "ntfs/driver/ntfs_vnops.h"
#include "ntfs/driver/ntfs_volume.h"
#include "ntfs/driver/ntfs_write.h"
#include "ntfs/layout/ntfs_attr_record.h"
#include "ntfs/layout/ntfs_compressed.h"
#include "platform/errno/qerrno.h"

namespace {

constexpr uint64_t kMaxExtent = 0x40000000;  // 1 GiB per block-map question
constexpr uint32_t kNotPlain = NInoAttr | NInoMstRecords | NInoCompressed | NInoEncrypted | NInoSparse;

enum Counter { kMaps, kWriteMaps, kDones, kGrows, kGaps, kLags, kNonres, kErrors, kCounters };
std::atomic<uint64_t> g_counters[kCounters];

void Count(Counter c) { g_counters[c].fetch_add(1, std::memory_order_relaxed); }

// The driver inode of a file that takes part, or null.
ntfs_inode* Participant(vnode* vp) {
  if (vp == nullptr || vnode_tag(vp) != NTFS_VNODE_TAG || vnode_vtype(vp) != VREG) return nullptr;
  ntfs_inode* ni = NTFS_I(vp);
  if (ni == nullptr || ni->vn != vp || NIno(ni, kNotPlain)) return nullptr;
  if (!NIno(ni, NInoRaw) && (ntfs_inode_attributes(ni) & FILE_ATTR_REPARSE_POINT)) {
    const uint32_t tag = ni->reparse_tag;
    if (tag == IO_REPARSE_TAG_WOF || ntfs_reparse_tag_is_offline(tag)) return nullptr;
  }
  return ni->mft_no >= NTFS_SYSTEM_RECORDS ? ni : nullptr;
}

// Reports the extents of [start, end) for reading or (`write`) writing.
int ReportExtents(vnode* vp, ntfs_inode* ni, uint64_t start, uint64_t end, bool write, kvfs_koio_extent_cb cb,
                  void* ctx) {
  mount_t mp = vnode_mount(vp);
  const uint64_t block = mp != nullptr && mp->mnt_devvp != nullptr && mp->mnt_devvp->v_devblocksize != 0
                             ? mp->mnt_devvp->v_devblocksize
                             : 512;
  const int flags = write ? VNODE_WRITE : VNODE_READ;
  uint64_t pos = start & ~static_cast<uint64_t>(ni->vol->cluster_size_mask);
  bool first = true;
  while (pos < end) {
    daddr64_t bn = -1;
    size_t run = 0;
    int err = VNOP_BLOCKMAP(vp, static_cast<off_t>(pos), kMaxExtent, &bn, &run, nullptr, flags,
                            vfs_context_current());
    if (err == 0 && !write && first && pos != start && pos + run <= start) {
      pos = start;
      err = VNOP_BLOCKMAP(vp, static_cast<off_t>(pos), kMaxExtent, &bn, &run, nullptr, flags,
                          vfs_context_current());
    }
    first = false;
    if (err) return err;
    if (run == 0 || pos + run <= start) return Q_EIO;
    if (write && bn == -1) return Q_EIO;  // nowhere to put the bytes
    const uint64_t len = pos + run > end ? end - pos : run;
    kvfs_koio_extent x{pos, bn == -1 ? 0 : static_cast<uint64_t>(bn) * block, len, bn == -1 ? uint8_t{1} : uint8_t{0}};
    if (!cb(ctx, &x)) return 0;
    pos += len;
  }
  return 0;
}

// ---- pending write ranges

// The end a file's mapped-but-not-completed writes may reach, by inode,
// record number and vid (a recycled vnode or a reused inode never matches).
// A range whose transfer failed is never reached by a completion: it goes
// when its vnode is reclaimed (the entry names the vnode's inode and vid
// until then) or, at the latest, when its volume is unmounted.
struct PendingKey {
  const ntfs_inode* ni;
  uint64_t mft_no;
  uint32_t vid;
  bool operator==(const PendingKey&) const = default;
};
struct PendingHash {
  size_t operator()(const PendingKey& k) const {
    const auto a = reinterpret_cast<uintptr_t>(k.ni);
    return static_cast<size_t>(k.mft_no ^ a ^ (a >> 17) ^ (uint64_t{k.vid} << 32));
  }
};
struct PendingRange {
  int64_t end;
  const mount* mp;
};
using PendingMap = std::unordered_map<PendingKey, PendingRange, PendingHash>;
std::mutex g_pending_lock;
PendingMap* g_pending = nullptr;     // guarded by g_pending_lock
std::atomic<size_t> g_pending_count;  // its size, read without the lock

PendingKey KeyOf(vnode* vp, const ntfs_inode* ni) { return {ni, ni->mft_no, vnode_vid(vp)}; }

// REQUIRES: g_pending_lock.
void PendingErase(PendingMap::iterator it) {
  g_pending->erase(it);
  g_pending_count.store(g_pending->size(), std::memory_order_relaxed);
}

// Raises the pending end of the file to `end`: 0, or ENOMEM.
int PendingRaise(vnode* vp, const PendingKey& k, int64_t end) {
  std::lock_guard<std::mutex> lock(g_pending_lock);
  try {
    if (g_pending == nullptr) g_pending = new PendingMap();
    PendingRange& e = (*g_pending)[k];
    e.end = std::max(e.end, end);
    e.mp = vnode_mount(vp);
  } catch (const std::bad_alloc&) {
    return Q_ENOMEM;
  }
  g_pending_count.store(g_pending->size(), std::memory_order_relaxed);
  return 0;
}

// The pending end of the file, 0 when there is none.
int64_t PendingEnd(const PendingKey& k) {
  std::lock_guard<std::mutex> lock(g_pending_lock);
  if (g_pending == nullptr) return 0;
  auto it = g_pending->find(k);
  return it == g_pending->end() ? 0 : it->second.end;
}

// Drops the file's pending range once `reached` has come up to its end.
void PendingDrop(const PendingKey& k, int64_t reached) {
  std::lock_guard<std::mutex> lock(g_pending_lock);
  if (g_pending == nullptr) return;
  auto it = g_pending->find(k);
  if (it != g_pending->end() && reached >= it->second.end) PendingErase(it);
}

// Pushes the cache's dirty pages of [start, end) (from its page on) and
// waits for them, retried while a page-out found the inode's lock taken by
// another map or completion of the file (6), 5 ms apart, at most 200 times,
// unless the device is gone; then frees the range's clean pages (waiting
// for busy ones).  A page whose push failed stays, with its bytes.
int PushAndDrop(vnode* vp, ntfs_inode* ni, uint64_t start, uint64_t end) {
  const off_t from = static_cast<off_t>(start & ~static_cast<uint64_t>(PAGE_MASK));
  const off_t to = static_cast<off_t>(std::min<uint64_t>(end, INT64_MAX));
  int err = ubc_msync(vp, from, to, nullptr, UBC_PUSHDIRTY | UBC_SYNC);
  for (int retries = 0; err == Q_ENXIO && retries < 200 && !ntfs_volume_dead(ni->vol); retries++) {
    IOSleep(5);
    err = ubc_msync(vp, from, to, nullptr, UBC_PUSHDIRTY | UBC_SYNC);
  }
  kshim_ubc_drop_clean(vp, from, to);
  return err;
}

// The write side of kvfs_koio_map, in the dirty window: [offset, offset +
// length) allocated, the cache pushed and dropped there, the pending end
// kept, the extents reported.
int MapForWrite(vnode* vp, ntfs_inode* ni, uint64_t offset, uint64_t length, kvfs_koio_extent_cb cb, void* ctx) {
  ntfs_volume* vol = ni->vol;
  const uint64_t cmask = vol->cluster_size_mask;
  uint64_t wend = offset + length;
  if (wend > static_cast<uint64_t>(INT64_MAX) - cmask) return Q_EINVAL;
  lck_rw_lock_exclusive(ni->lock);
  if (NIno(ni, NInoDeleted)) {
    lck_rw_unlock_exclusive(ni->lock);
    return Q_ENOENT;
  }
  bool held_data = false;
  if (!NIno(ni, NInoNonResident)) {
    held_data = ntfs_inode_sizes_get(ni).data > 0;
    const int err = ntfs_attr_make_non_resident(ni);
    if (err != 0) {
      lck_rw_unlock_exclusive(ni->lock);
      return err;
    }
    Count(kNonres);
  }
  ntfs_inode_sizes s = ntfs_inode_sizes_get(ni);
  if (static_cast<uint64_t>(s.initialized) < offset) Count(kGaps);
  if (static_cast<uint64_t>(s.allocated) < wend) {
    // From the old end on, every new cluster is real: a write has nowhere to
    // put its bytes in a hole.
    const int err = ntfs_attr_extend_allocation(ni, static_cast<int64_t>(wend), -1, 0, nullptr, nullptr);
    s = ntfs_inode_sizes_get(ni);
    if (static_cast<uint64_t>(s.allocated) <= offset) {
      // Give back what the attempt took, unless a mapped write still needs
      // the allocation past the data size.
      if (PendingEnd(KeyOf(vp, ni)) == 0) (void)ntfs_attr_resize(ni, s.data, nullptr);
      lck_rw_unlock_exclusive(ni->lock);
      return err != 0 ? err : Q_ENOSPC;
    }
    wend = std::min(wend, static_cast<uint64_t>(s.allocated));
  }
  const uint64_t alloc = static_cast<uint64_t>(s.allocated);
  lck_rw_unlock_exclusive(ni->lock);
  // The page-outs below take the inode's lock themselves.
  if (held_data && PushAndDrop(vp, ni, 0, PAGE_SIZE) != 0) return Q_EIO;
  if (PushAndDrop(vp, ni, offset, wend) != 0) return Q_EIO;
  const uint64_t end = std::max(wend, std::min(alloc, (wend + cmask) & ~cmask));
  if (int err = PendingRaise(vp, KeyOf(vp, ni), static_cast<int64_t>(end)); err != 0) return err;
  return ReportExtents(vp, ni, offset, end, true, cb, ctx);
}

// Moves the sizes of a non-resident file over a completed write of [offset,
// end).  REQUIRES: ni's lock held exclusive.
int GrowOver(vnode* vp, ntfs_inode* ni, uint64_t offset, uint64_t end) {
  const ntfs_inode_sizes s = ntfs_inode_sizes_get(ni);
  const PendingKey key = KeyOf(vp, ni);
  const int64_t pending = PendingEnd(key);
  if (pending != 0 && s.initialized >= pending) PendingDrop(key, s.initialized);
  int64_t target = std::min(static_cast<int64_t>(end), s.allocated);
  if (s.initialized >= target) return 0;
  // Never past what the write maps allocated and kept.
  if (pending < target) target = std::max(s.initialized, pending);
  if (s.initialized >= target) return 0;
  if (static_cast<uint64_t>(s.initialized) < offset) {
    Count(kLags);  // the bytes before the range were never written
    return 0;
  }
  Count(kGrows);
  if (ntfs_attr_vdl_may_lag(ni, target)) {
    lck_spin_lock(ni->size_lock);
    const bool grew = ni->data_size < target;
    if (grew) ni->data_size = target;
    ni->initialized_size = target;
    lck_spin_unlock(ni->size_lock);
    NInoSet(ni, NInoSizeLagging);
    NInoSet(ni, NInoVdlLagging);
    ni->vol->lag_pending.store(1);
    if (grew) {
      NInoSet(ni, NInoSizesDirty);
      if (ubc_setsize(vp, target) == 0) NVolSetErrors(ni->vol, "kvfs_koio", __LINE__);
    }
  } else if (int err = ntfs_attr_set_initialized_size(ni, target); err != 0) {
    return err;
  }
  PendingDrop(key, target);
  return 0;
}

}  // namespace

int kvfs_koio_eligible(vnode* vp) {
  return kshim_guard(0, [&]() -> int {
    ntfs_inode* ni = Participant(vp);
    if (ni == nullptr || NIno(ni, NInoDeleted)) return 0;
    lck_spin_lock(ni->size_lock);
    const bool ok = NIno(ni, NInoNonResident) ? ni->data_size == ni->initialized_size : ni->data_size == 0;
    lck_spin_unlock(ni->size_lock);
    return ok ? 1 : 0;
  });
}

int kvfs_koio_map(vnode* vp, uint64_t offset, uint64_t length, int write, kvfs_koio_extent_cb cb, void* ctx) {
  return kshim_guard(Q_EIO, [&]() -> int {
    ntfs_inode* ni = Participant(vp);
    if (ni == nullptr) return Q_EINVAL;
    if (length == 0) return 0;
    if (offset + length < offset) return Q_EINVAL;
    Count(kMaps);
    if (write) {
      Count(kWriteMaps);
      ntfs_volume* vol = ni->vol;
      if (NVolReadOnly(vol)) return Q_EROFS;
      int err = 0;
      if (ntfs_volume_dead(vol)) {
        err = Q_ENXIO;
      } else {
        int token = NTFS_DIRTY_TOKEN_NONE;
        err = ntfs_dirty_enter(vol, &token);
        if (err == 0) {
          err = MapForWrite(vp, ni, offset, length, cb, ctx);
          ntfs_dirty_exit(vol, token);
        }
      }
      if (err) Count(kErrors);
      return err;
    }
    lck_spin_lock(ni->size_lock);
    const uint64_t size = static_cast<uint64_t>(ni->data_size);
    lck_spin_unlock(ni->size_lock);
    if (!NIno(ni, NInoNonResident)) return offset < size ? Q_EIO : 0;
    if (offset >= size) return 0;
    const int err = ReportExtents(vp, ni, offset, size, false, cb, ctx);
    if (err) Count(kErrors);
    return err;
  });
}

int kvfs_koio_done(vnode* vp, uint64_t offset, uint64_t length, int error, uint32_t flags) {
  return kshim_guard(Q_EIO, [&]() -> int {
    ntfs_inode* ni = Participant(vp);
    if (ni == nullptr) return Q_EINVAL;
    Count(kDones);
    if (length == 0 || error != 0 || NVolReadOnly(ni->vol)) return 0;
    if (offset + length < offset) return Q_EINVAL;
    const bool write = (flags & KVFS_KOIO_WRITE) != 0;
    ntfs_volume* vol = ni->vol;
    int token = NTFS_DIRTY_TOKEN_NONE;
    if (write) (void)ntfs_dirty_enter(vol, &token);
    int err = 0;
    lck_rw_lock_exclusive(ni->lock);
    if (NIno(ni, NInoNonResident) && !NIno(ni, NInoDeleted)) {
      if (write) err = GrowOver(vp, ni, offset, offset + length);
      if (err != 0) Count(kErrors);
      if (write && err == 0) {
        if (!(flags & KVFS_KOIO_NO_FSYNC)) kvfs_fsync_note_completed(vp, ntfs_inode_sizes_get(ni).initialized);
        ntfs_write_stamp(ni);
      }
    }
    lck_rw_unlock_exclusive(ni->lock);
    // A read of the range since the map may have brought older bytes into
    // the cache, or be bringing them now.
    if (write && err == 0 && PushAndDrop(vp, ni, offset, offset + length) != 0) err = Q_EIO;
    if (write) ntfs_dirty_exit(vol, token);
    return err;
  });
}

void kvfs_koio_forget_vnode(vnode* vp) {
  if (g_pending_count.load(std::memory_order_relaxed) == 0) return;
  if (vp == nullptr || vnode_tag(vp) != NTFS_VNODE_TAG || NTFS_I(vp) == nullptr) return;
  const ntfs_inode* ni = NTFS_I(vp);
  std::lock_guard<std::mutex> lock(g_pending_lock);
  if (g_pending == nullptr) return;
  auto it = g_pending->find(KeyOf(vp, ni));
  if (it != g_pending->end()) PendingErase(it);
}

void kvfs_koio_forget_mount(const mount* mp) {
  std::lock_guard<std::mutex> lock(g_pending_lock);
  if (g_pending == nullptr) return;
  std::erase_if(*g_pending, [mp](const PendingMap::value_type& e) { return e.second.mp == mp; });
  g_pending_count.store(g_pending->size(), std::memory_order_relaxed);
}

size_t kvfs_koio_pending_ranges(void) { return g_pending_count.load(std::memory_order_relaxed); }

void kvfs_koio_counters(uint64_t out[8]) {
  for (int i = 0; i < kCounters; i++) out[i] = g_counters[i].load(std::memory_order_relaxed);
}
