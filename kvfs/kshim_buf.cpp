// The buffer cache: per-vnode hashed buffers, the global clean LRU under its
// byte budget, delayed writes and busy waits.
//
// One internal mutex (the cache mutex) guards every buffer's state, the
// vnode buffer lists and hashes and the LRU.  Device I/O and completion
// callbacks run without it.  A buffer is busy from buf_getblk (or buf_alloc)
// until its release; its owner reads and writes its data and flags without
// the mutex.  A thread waiting for a buffer (busy, or its I/O not done)
// waits on the condition of the buffer's slot in a small table, and a
// buffer's completion, release or free wakes only the waiters of its slot:
// a release no longer wakes every waiter of every other buffer.

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#include "kvfs/kpi/buf.h"
#include "kvfs/kpi/locks.h"
#include "kvfs/kpi/vnode.h"
#include "kvfs/kpi/vnode_if.h"
#include "kvfs/kshim_dio.h"
#include "kvfs/kshim_fatal.h"
#include "kvfs/kshim_internal.h"
#include "kvfs/kshim_lock_owners.h"
#include "kvfs/kshim_objects.h"
#include "kvfs/kshim_wait.h"
#include "platform/errno/qerrno.h"

namespace {

constexpr uint32_t kFirstBuckets = 64;
constexpr size_t kFlushStart = 64;

KshimGlobal<kshim_mutex_t> g_cmu;

constexpr uint32_t kWaitSlotShift = 6;  // 64 slots

// The conditions of the buffer waits, one per slot.
struct WaitSlots {
  kshim_cond slot[1u << kWaitSlotShift];
};
KshimGlobal<WaitSlots> g_waits;  // guarded by g_cmu
// A list of clean cached buffers, oldest first.
struct BufLru {
  buf_t head = nullptr;
  buf_t* tail = &head;
  uint64_t bytes = 0;
};
// Clean buffers come in two lists, as the page cache's pages do: a buffer
// that its write made clean and that nobody read since (the $MFT blocks of
// an untar's new records, written once by a sync) is on the written-back
// list, which holds at most a quarter of the budget and gives way first;
// every other clean buffer is on the used list, within the budget.
BufLru g_used;                 // guarded by g_cmu
BufLru g_written;              // guarded by g_cmu
constexpr uint8_t kBufLruUsed = 1;
constexpr uint8_t kBufLruWritten = 2;
// b_written: written by the caller holding it, or since then only written.
constexpr uint8_t kBufWrittenNow = 2;
constexpr uint8_t kBufWrittenBack = 1;
std::atomic<uint64_t> g_total_bytes{0};
std::atomic<uint64_t> g_budget{KVFS_BUF_START_BUDGET};
std::atomic<uint64_t> g_evictions{0};

uint32_t Bucket(daddr64_t lblkno, uint32_t nbuckets) {
  uint64_t h = static_cast<uint64_t>(lblkno) * 0x9E3779B97F4A7C15ull;
  return static_cast<uint32_t>((h >> 32) % nbuckets);
}

// The condition that the waiters of buffer `bp` wait on (the buffer need not
// exist any more: only its address is used).
kshim_cond* CondOf(const void* bp) {
  uint64_t h = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(bp)) * 0x9E3779B97F4A7C15ull;
  return &g_waits->slot[h >> (64 - kWaitSlotShift)];
}

// All helpers below REQUIRE g_cmu.

// Wakes the threads waiting for buffer `bp`: call when it completes, is
// released or is freed (before it is).
void WakeWaiters(const void* bp) { kshim_cond_broadcast(CondOf(bp)); }

buf_t Lookup(vnode_t vp, daddr64_t lblkno) {
  bufhead* bh = vp->v_bufs;
  if (bh == nullptr || bh->bh_buckets == nullptr) return nullptr;
  for (buf_t bp = bh->bh_buckets[Bucket(lblkno, bh->bh_nbuckets)]; bp != nullptr;
       bp = bp->b_hashnext) {
    if (bp->b_lblkno == lblkno) return bp;
  }
  return nullptr;
}

void HashInsert(bufhead* bh, buf_t bp) {
  buf_t* head = &bh->bh_buckets[Bucket(bp->b_lblkno, bh->bh_nbuckets)];
  bp->b_hashnext = *head;
  *head = bp;
}

bool HashRemove(bufhead* bh, buf_t bp) {
  if (bh == nullptr || bh->bh_buckets == nullptr) return false;
  buf_t* link = &bh->bh_buckets[Bucket(bp->b_lblkno, bh->bh_nbuckets)];
  while (*link != nullptr && *link != bp) link = &(*link)->b_hashnext;
  if (*link == nullptr) return false;
  *link = bp->b_hashnext;
  bp->b_hashnext = nullptr;
  return true;
}

// Makes room for one more hashed buffer: the table grows fourfold when the
// count would pass twice the bucket count.  A table that cannot grow stays
// (slower, still right).
void HashGrow(bufhead* bh) {
  if (bh->bh_nhashed + 1 <= 2 * bh->bh_nbuckets || bh->bh_nbuckets > UINT32_MAX / 4) return;
  uint32_t n = bh->bh_nbuckets * 4;
  auto* buckets = static_cast<buf_t*>(calloc(n, sizeof(buf_t)));
  if (buckets == nullptr) return;
  free(bh->bh_buckets);
  bh->bh_buckets = buckets;
  bh->bh_nbuckets = n;
  for (buf_t bp = bh->bh_first; bp != nullptr; bp = bp->b_vnnext) HashInsert(bh, bp);
}

void LruRemove(buf_t bp) {
  if (!bp->b_onlru) return;
  BufLru& lru = bp->b_onlru == kBufLruWritten ? g_written : g_used;
  if (bp->b_lrunext != nullptr) {
    bp->b_lrunext->b_lruprev = bp->b_lruprev;
  } else {
    lru.tail = bp->b_lruprev;
  }
  *bp->b_lruprev = bp->b_lrunext;
  bp->b_lrunext = nullptr;
  bp->b_lruprev = nullptr;
  bp->b_onlru = 0;
  lru.bytes -= bp->b_bufsize;
}

void FreeCached(buf_t bp) {
  LruRemove(bp);
  g_total_bytes.fetch_sub(bp->b_bufsize);
  bufhead* bh = bp->b_vp->v_bufs;
  if ((bp->b_flags & B_DELWRI) != 0) {
    bp->b_flags &= ~B_DELWRI;
    if (bh != nullptr && bh->bh_delwri > 0) --bh->bh_delwri;
  }
  if (!HashRemove(bh, bp)) {
    panic("buf: %p (lblkno %lld) missing from its vnode's hash", static_cast<void*>(bp),
          static_cast<long long>(bp->b_lblkno));
  }
  --bh->bh_nhashed;
  if (bp->b_vnnext != nullptr) {
    bp->b_vnnext->b_vnprev = bp->b_vnprev;
  } else {
    bh->bh_tail = bp->b_vnprev;
  }
  *bp->b_vnprev = bp->b_vnnext;
  if (bp->b_ownsdata) kshim_io_block_free(bp->b_data);
  delete bp;
}

// Puts a clean buffer at the tail of its list, then frees from the heads
// while the written-back list holds more than its share or the two more than
// the budget, written-back buffers first (never the buffer just added).
void LruAdd(buf_t bp) {
  LruRemove(bp);
  BufLru& lru = bp->b_written ? g_written : g_used;
  bp->b_lrunext = nullptr;
  bp->b_lruprev = lru.tail;
  *lru.tail = bp;
  lru.tail = &bp->b_lrunext;
  bp->b_onlru = bp->b_written ? kBufLruWritten : kBufLruUsed;
  lru.bytes += bp->b_bufsize;
  const uint64_t budget = g_budget.load();
  while (g_written.bytes > budget / KVFS_BUF_WRITTEN_SHARE && g_written.head != bp) {
    FreeCached(g_written.head);
    g_evictions.fetch_add(1);
  }
  while (g_used.bytes + g_written.bytes > budget) {
    buf_t victim = g_written.head != nullptr && g_written.head != bp ? g_written.head : g_used.head;
    if (victim == nullptr || victim == bp) break;
    FreeCached(victim);
    g_evictions.fetch_add(1);
  }
}

void MarkDelwri(buf_t bp) {
  if ((bp->b_flags & B_DELWRI) != 0) return;
  bp->b_flags |= B_DELWRI;
  LruRemove(bp);
  if ((bp->b_state & BS_CACHED) != 0 && bp->b_vp->v_bufs != nullptr) {
    ++bp->b_vp->v_bufs->bh_delwri;
  }
}

void UnmarkDelwri(buf_t bp) {
  if ((bp->b_flags & B_DELWRI) == 0) return;
  bp->b_flags &= ~B_DELWRI;
  if ((bp->b_state & BS_CACHED) != 0 && bp->b_vp->v_bufs != nullptr &&
      bp->b_vp->v_bufs->bh_delwri > 0) {
    --bp->b_vp->v_bufs->bh_delwri;
  }
}

// One slice of a busy-buffer wait.  REQUIRES: g_cmu.
void WaitBusy(buf_t bp, daddr64_t lblkno, kshim_wait_start* start) {
  uint32_t waited;
  if (kshim_busy_wait_over(start->ns(), &waited)) {
    if (kvfs_poisoned() == 0) kshim_lock_log_threads();
    panic("K2: waited %u s for busy buffer %p (lblkno %lld)", waited, static_cast<void*>(bp),
          static_cast<long long>(lblkno));
  }
  kshim_wait_note("busy buffer", bp, __builtin_return_address(0));
  kshim_cond_wait_slice(CondOf(bp), g_cmu.get());
  kshim_wait_note(nullptr, nullptr, nullptr);
}

bufhead* HeadFor(vnode_t vp) {
  if (vp->v_bufs != nullptr) return vp->v_bufs;
  auto* bh = new (std::nothrow) bufhead();
  if (bh == nullptr) return nullptr;
  bh->bh_buckets = static_cast<buf_t*>(calloc(kFirstBuckets, sizeof(buf_t)));
  if (bh->bh_buckets == nullptr) {
    delete bh;
    return nullptr;
  }
  bh->bh_nbuckets = kFirstBuckets;
  bh->bh_tail = &bh->bh_first;
  vp->v_bufs = bh;
  return bh;
}

// The body of buf_getblk; with `busy` non-null a buffer another thread
// holds busy is not waited for: *busy is set and the answer is null.
buf_t GetBlock(vnode_t vp, daddr64_t lblkno, int size, int operation, bool* busy) {
  if (vp == nullptr || size < 0) return nullptr;
  thread_t self = current_thread();
  kshim_wait_start start;
  kshim_mutex_lock(g_cmu.get());
  for (;;) {
    buf_t bp = Lookup(vp, lblkno);
    if (bp == nullptr) break;
    if ((bp->b_state & BS_BUSY) != 0) {
      if (bp->b_owner == self) {
        panic("buf_getblk: buffer %p (lblkno %lld) already ours", static_cast<void*>(bp),
              static_cast<long long>(lblkno));
      }
      if (busy != nullptr) {
        *busy = true;
        kshim_mutex_unlock(g_cmu.get());
        return nullptr;
      }
      WaitBusy(bp, lblkno, &start);
      continue;
    }
    LruRemove(bp);
    bp->b_state |= BS_BUSY | BS_FOUND;
    bp->b_state &= ~BS_INVALID;
    bp->b_owner = self;
    bp->b_error = 0;
    bp->b_flags &= ~(B_READ | B_ASYNC | B_NOCACHE);
    uint32_t usize = static_cast<uint32_t>(size);
    if (usize != bp->b_bufsize) {
      uint8_t* data = kshim_io_block_resize(bp->b_data, bp->b_bufsize, usize);
      if (data == nullptr) panic("buf_getblk: cannot resize buffer %p", static_cast<void*>(bp));
      g_total_bytes.fetch_add(usize);
      g_total_bytes.fetch_sub(bp->b_bufsize);
      bp->b_data = data;
      bp->b_bufsize = usize;
    }
    bp->b_bcount = usize;
    kshim_mutex_unlock(g_cmu.get());
    return bp;
  }
  if ((operation & BLK_ONLYVALID) != 0) {
    kshim_mutex_unlock(g_cmu.get());
    return nullptr;
  }
  bufhead* bh = HeadFor(vp);
  auto* bp = new (std::nothrow) buf();
  uint8_t* data = bp != nullptr ? kshim_io_block(static_cast<size_t>(size), true) : nullptr;
  if (bh == nullptr || data == nullptr) {
    delete bp;
    panic("buf_getblk: out of memory for a %d-byte buffer", size);
  }
  bp->b_vp = vp;
  bp->b_lblkno = lblkno;
  bp->b_blkno = lblkno;
  bp->b_bufsize = static_cast<uint32_t>(size);
  bp->b_bcount = static_cast<uint32_t>(size);
  bp->b_data = data;
  bp->b_ownsdata = 1;
  bp->b_state = BS_BUSY | BS_CACHED;
  if ((operation & BLK_META) != 0) bp->b_flags |= B_META;
  bp->b_owner = self;
  // Grow before the new buffer joins the vnode's list: the grow rehashes that
  // list, and the buffer must be hashed exactly once (twice makes its chain
  // loop on itself).
  HashGrow(bh);
  bp->b_vnprev = bh->bh_tail;
  *bh->bh_tail = bp;
  bh->bh_tail = &bp->b_vnnext;
  HashInsert(bh, bp);
  ++bh->bh_nhashed;
  g_total_bytes.fetch_add(bp->b_bufsize);
  kshim_mutex_unlock(g_cmu.get());
  return bp;
}

}  // namespace

buf_t buf_getblk(vnode_t vp, daddr64_t lblkno, int size, int slpflag, int slptimeo,
                 int operation) {
  (void)slpflag;
  (void)slptimeo;
  return GetBlock(vp, lblkno, size, operation, nullptr);
}

int kshim_buf_getblk_nowait(vnode_t vp, daddr64_t lblkno, int size, int operation, buf_t* bpp) {
  bool busy = false;
  *bpp = GetBlock(vp, lblkno, size, operation, &busy);
  return busy ? Q_EBUSY : 0;
}

namespace {

// `blkno`: the device block to read from, or -1 for the vnode's mapping.
int ReadBlock(vnode_t vp, daddr64_t lblkno, int size, buf_t* bpp, int op, daddr64_t blkno = -1) {
  if (bpp == nullptr) return Q_EINVAL;
  buf_t bp = buf_getblk(vp, lblkno, size, 0, 0, op);
  *bpp = bp;
  if (bp == nullptr) return Q_EINVAL;
  kshim_mutex_lock(g_cmu.get());
  bool done = (bp->b_state & BS_DONE) != 0;
  kshim_mutex_unlock(g_cmu.get());
  if (done) return 0;
  if (blkno >= 0) bp->b_blkno = blkno;
  bp->b_flags &= ~B_ASYNC;
  bp->b_flags |= B_READ;
  int error = VNOP_STRATEGY(bp);
  if (error != 0) return error;
  return buf_biowait(bp);
}

}  // namespace

int buf_bread(vnode_t vp, daddr64_t lblkno, int size, kauth_cred_t cred, buf_t* bpp) {
  (void)cred;
  return ReadBlock(vp, lblkno, size, bpp, BLK_READ);
}

int buf_meta_bread(vnode_t vp, daddr64_t lblkno, int size, kauth_cred_t cred, buf_t* bpp) {
  (void)cred;
  return ReadBlock(vp, lblkno, size, bpp, BLK_META);
}

int kshim_buf_meta_bread_at(vnode_t vp, daddr64_t lblkno, int size, daddr64_t blkno, buf_t* bpp) {
  if (blkno < 0) {
    if (bpp != nullptr) *bpp = nullptr;
    return Q_EINVAL;
  }
  return ReadBlock(vp, lblkno, size, bpp, BLK_META, blkno);
}

int buf_meta_breadn(vnode_t vp, daddr64_t lblkno, int size, daddr64_t* rablks, int* rasizes,
                    int nrablks, kauth_cred_t cred, buf_t* bpp) {
  (void)rablks;
  (void)rasizes;
  (void)nrablks;
  (void)cred;
  return ReadBlock(vp, lblkno, size, bpp, BLK_META);
}

int buf_bwrite(buf_t bp) {
  kshim_mutex_lock(g_cmu.get());
  UnmarkDelwri(bp);
  bp->b_written = kBufWrittenNow;
  bp->b_flags &= ~B_READ;
  bp->b_state &= ~BS_DONE;
  kshim_mutex_unlock(g_cmu.get());
  bool async = (bp->b_flags & B_ASYNC) != 0;
  int error = VNOP_STRATEGY(bp);
  if (async) return error;
  if (error != 0) {
    // The strategy refused before starting: nothing will complete the buffer.
    kshim_mutex_lock(g_cmu.get());
    bool done = (bp->b_state & BS_DONE) != 0;
    kshim_mutex_unlock(g_cmu.get());
    if (!done) {
      bp->b_error = error;
      buf_brelse(bp);
      return error;
    }
  }
  int io_error = buf_biowait(bp);
  buf_brelse(bp);
  return io_error != 0 ? io_error : error;
}

int buf_bawrite(buf_t bp) {
  bp->b_flags |= B_ASYNC;
  return buf_bwrite(bp);
}

void kshim_buf_redirty(buf_t bp) {
  kshim_mutex_lock(g_cmu.get());
  MarkDelwri(bp);
  bp->b_state |= BS_DONE;
  kshim_mutex_unlock(g_cmu.get());
}

int buf_bdwrite(buf_t bp) {
  kshim_buf_redirty(bp);
  buf_brelse(bp);
  return 0;
}

int VNOP_STRATEGY(buf_t bp) {
  vnode_t vp = bp->b_vp;
  if (vp != nullptr && vp->v_type == VBLK) {
    kshim_device_strategy(vp, bp);
    return 0;
  }
  vnop_strategy_args a{nullptr, bp};
  return kshim_vop_call(vp != nullptr ? vp->v_op : nullptr, &vnop_strategy_desc, &a);
}

int VNOP_BWRITE(buf_t bp) {
  vnode_t vp = bp->b_vp;
  if (vp != nullptr && vp->v_type == VBLK) return buf_bwrite(bp);
  vnop_bwrite_args a{nullptr, bp};
  return kshim_vop_call(vp != nullptr ? vp->v_op : nullptr, &vnop_bwrite_desc, &a);
}

int vn_bwrite(struct vnop_bwrite_args* ap) { return buf_bwrite(ap->a_bp); }

int buf_strategy(vnode_t devvp, void* ap) {
  if (devvp == nullptr || ap == nullptr) return Q_EINVAL;
  kshim_device_strategy(devvp, static_cast<vnop_strategy_args*>(ap)->a_bp);
  return 0;
}

int buf_biowait(buf_t bp) {
  kshim_wait_start start;
  kshim_mutex_lock(g_cmu.get());
  while ((bp->b_state & BS_DONE) == 0) WaitBusy(bp, bp->b_lblkno, &start);
  int error = bp->b_error;
  kshim_mutex_unlock(g_cmu.get());
  return error;
}

void buf_biodone(buf_t bp) {
  kshim_mutex_lock(g_cmu.get());
  if ((bp->b_state & BS_CALLBACK) != 0) {
    bp->b_state &= ~BS_CALLBACK;
    bp->b_state |= BS_DONE;
    buf_callback_t fn = bp->b_iodone;
    void* arg = bp->b_iodone_arg;
    WakeWaiters(bp);
    kshim_mutex_unlock(g_cmu.get());
    fn(bp, arg);
    return;
  }
  bp->b_state |= BS_DONE;
  bool async = (bp->b_flags & B_ASYNC) != 0;
  WakeWaiters(bp);
  kshim_mutex_unlock(g_cmu.get());
  if (async) buf_brelse(bp);
}

int buf_setcallback(buf_t bp, buf_callback_t callback, void* arg) {
  kshim_mutex_lock(g_cmu.get());
  if (callback != nullptr) {
    bp->b_flags |= B_ASYNC;
    bp->b_iodone = callback;
    bp->b_iodone_arg = arg;
    bp->b_state |= BS_CALLBACK;
  } else {
    bp->b_iodone = nullptr;
    bp->b_iodone_arg = nullptr;
    bp->b_state &= ~BS_CALLBACK;
  }
  kshim_mutex_unlock(g_cmu.get());
  return 0;
}

buf_callback_t buf_callback(buf_t bp) { return bp->b_iodone; }

void buf_brelse(buf_t bp) {
  kshim_mutex_lock(g_cmu.get());
  if ((bp->b_state & BS_CACHED) == 0) {
    bp->b_state &= ~(BS_BUSY | BS_CACHED);
    bp->b_owner = nullptr;
    WakeWaiters(bp);
    kshim_mutex_unlock(g_cmu.get());
    return;
  }
  bool delwri = (bp->b_flags & B_DELWRI) != 0;
  bool done = (bp->b_state & BS_DONE) != 0;
  if ((bp->b_state & BS_INVALID) != 0 ||
      (!delwri && (!done || bp->b_error != 0 || (bp->b_flags & B_NOCACHE) != 0))) {
    WakeWaiters(bp);
    FreeCached(bp);
    kshim_mutex_unlock(g_cmu.get());
    return;
  }
  bp->b_owner = nullptr;
  bp->b_flags &= ~(B_READ | B_ASYNC | B_FUA);
  bp->b_state &= ~(BS_BUSY | BS_FOUND | BS_INVALID);
  // Written by its holder, it stays written back; given back clean
  // otherwise (read, or looked at), it is wanted.
  if (bp->b_written == kBufWrittenNow) {
    bp->b_written = kBufWrittenBack;
  } else if (!delwri) {
    bp->b_written = 0;
  }
  if (done && !delwri && bp->b_error == 0) LruAdd(bp);
  WakeWaiters(bp);
  kshim_mutex_unlock(g_cmu.get());
}

buf_t buf_alloc(vnode_t vp) {
  auto* bp = new (std::nothrow) buf();
  if (bp == nullptr) panic("buf_alloc: out of memory");
  bp->b_vp = vp;
  bp->b_state = BS_BUSY;
  bp->b_owner = current_thread();
  return bp;
}

void buf_free(buf_t bp) {
  kshim_mutex_lock(g_cmu.get());
  bool cached = (bp->b_state & BS_CACHED) != 0;
  kshim_mutex_unlock(g_cmu.get());
  if (cached) panic("buf_free of cached buffer %p", static_cast<void*>(bp));
  if (bp->b_ownsdata) kshim_io_block_free(bp->b_data);
  delete bp;
}

void buf_flushdirtyblks(vnode_t vp, int wait, int flags, const char* msg) {
  (void)flags;
  (void)msg;
  struct Item {
    buf_t bp;
    daddr64_t lblkno;
  };
  thread_t self = current_thread();
  kshim_mutex_lock(g_cmu.get());
  bufhead* bh = vp->v_bufs;
  if (bh == nullptr || bh->bh_delwri == 0) {
    kshim_mutex_unlock(g_cmu.get());
    if (wait) kshim_wait_vnode_writes(vp, 0);
    return;
  }
  size_t cap = kFlushStart;
  size_t n = 0;
  auto* items = static_cast<Item*>(malloc(cap * sizeof(Item)));
  if (items == nullptr) panic("buf_flushdirtyblks: out of memory");
  for (buf_t bp = bh->bh_first; bp != nullptr; bp = bp->b_vnnext) {
    if ((bp->b_flags & B_DELWRI) == 0) continue;
    if (n == cap) {
      auto* bigger = static_cast<Item*>(realloc(items, 2 * cap * sizeof(Item)));
      if (bigger == nullptr) panic("buf_flushdirtyblks: out of memory");
      items = bigger;
      cap *= 2;
    }
    items[n++] = Item{bp, bp->b_lblkno};
  }
  for (size_t i = 0; i < n; ++i) {
    kshim_wait_start start;
    for (;;) {
      // The buffer may have been written and freed meanwhile: find it again
      // by its block number before touching it.
      buf_t bp = Lookup(vp, items[i].lblkno);
      if (bp != items[i].bp || (bp->b_flags & B_DELWRI) == 0) break;
      if ((bp->b_state & BS_BUSY) != 0) {
        if (!wait) break;
        WaitBusy(bp, items[i].lblkno, &start);
        continue;
      }
      bp->b_state |= BS_BUSY;
      bp->b_owner = self;
      LruRemove(bp);
      bp->b_flags |= B_ASYNC;
      kshim_mutex_unlock(g_cmu.get());
      VNOP_BWRITE(bp);
      kshim_mutex_lock(g_cmu.get());
      break;
    }
  }
  kshim_mutex_unlock(g_cmu.get());
  free(items);
  if (wait) kshim_wait_vnode_writes(vp, 0);
}

int buf_invalidateblks(vnode_t vp, int flags, int slpflag, int slptimeo) {
  (void)slpflag;
  (void)slptimeo;
  if (vp == nullptr) return Q_EINVAL;
  if ((flags & BUF_WRITE_DATA) != 0) buf_flushdirtyblks(vp, 1, 0, "buf_invalidateblks");
  kshim_wait_start start;
  kshim_mutex_lock(g_cmu.get());
  while (vp->v_bufs != nullptr && vp->v_bufs->bh_first != nullptr) {
    buf_t bp = vp->v_bufs->bh_first;
    if ((bp->b_state & BS_BUSY) != 0) {
      WaitBusy(bp, bp->b_lblkno, &start);
      continue;
    }
    WakeWaiters(bp);
    FreeCached(bp);
  }
  kshim_mutex_unlock(g_cmu.get());
  return 0;
}

int buf_invalblkno(vnode_t vp, daddr64_t lblkno, int flags) {
  kshim_wait_start start;
  kshim_mutex_lock(g_cmu.get());
  for (;;) {
    buf_t bp = Lookup(vp, lblkno);
    if (bp == nullptr) break;
    if ((bp->b_state & BS_BUSY) != 0) {
      if ((flags & BUF_WAIT) == 0) {
        kshim_mutex_unlock(g_cmu.get());
        return Q_EBUSY;
      }
      WaitBusy(bp, lblkno, &start);
      continue;
    }
    WakeWaiters(bp);
    FreeCached(bp);
    break;
  }
  kshim_mutex_unlock(g_cmu.get());
  return 0;
}

void buf_setlblkno(buf_t bp, daddr64_t lblkno) {
  kshim_mutex_lock(g_cmu.get());
  if ((bp->b_state & BS_CACHED) != 0 && bp->b_vp->v_bufs != nullptr) {
    bufhead* bh = bp->b_vp->v_bufs;
    HashRemove(bh, bp);
    bp->b_lblkno = lblkno;
    HashInsert(bh, bp);
  } else {
    bp->b_lblkno = lblkno;
  }
  kshim_mutex_unlock(g_cmu.get());
}

void buf_setdataptr(buf_t bp, uintptr_t data) {
  if (bp->b_ownsdata) panic("buf_setdataptr on a cache buffer %p", static_cast<void*>(bp));
  bp->b_data = reinterpret_cast<uint8_t*>(data);
}

vnode_t buf_vnode(buf_t bp) { return bp->b_vp; }
daddr64_t buf_lblkno(buf_t bp) { return bp->b_lblkno; }
daddr64_t buf_blkno(buf_t bp) { return bp->b_blkno; }
void buf_setblkno(buf_t bp, daddr64_t blkno) { bp->b_blkno = blkno; }
uint32_t buf_count(buf_t bp) { return bp->b_bcount; }
void buf_setcount(buf_t bp, uint32_t count) { bp->b_bcount = count; }
uint32_t buf_size(buf_t bp) { return bp->b_bufsize; }
void buf_setsize(buf_t bp, uint32_t size) { bp->b_bufsize = size; }
uintptr_t buf_dataptr(buf_t bp) { return reinterpret_cast<uintptr_t>(bp->b_data); }
uint32_t buf_flags(buf_t bp) { return bp->b_flags; }
void buf_setflags(buf_t bp, uint32_t flags) { bp->b_flags |= flags; }
void buf_clearflags(buf_t bp, uint32_t flags) { bp->b_flags &= ~flags; }
int buf_error(buf_t bp) { return bp->b_error; }
void buf_seterror(buf_t bp, int error) { bp->b_error = error; }
void* buf_fsprivate(buf_t bp) { return bp->b_fsprivate; }
void buf_setfsprivate(buf_t bp, void* fsprivate) { bp->b_fsprivate = fsprivate; }

int buf_valid(buf_t bp) {
  kshim_mutex_lock(g_cmu.get());
  int valid = (bp->b_state & BS_DONE) != 0 ? 1 : 0;
  kshim_mutex_unlock(g_cmu.get());
  return valid;
}

int buf_fromcache(buf_t bp) {
  kshim_mutex_lock(g_cmu.get());
  int found = (bp->b_state & BS_FOUND) != 0 ? 1 : 0;
  kshim_mutex_unlock(g_cmu.get());
  return found;
}

void buf_markinvalid(buf_t bp) {
  kshim_mutex_lock(g_cmu.get());
  bp->b_state |= BS_INVALID;
  kshim_mutex_unlock(g_cmu.get());
}

void buf_clear(buf_t bp) {
  if (bp->b_data != nullptr) memset(bp->b_data, 0, bp->b_bcount);
  bp->b_error = 0;
}

int buf_map(buf_t bp, caddr_t* address) {
  *address = reinterpret_cast<caddr_t>(bp->b_data);
  return 0;
}

int buf_unmap(buf_t bp) {
  (void)bp;
  return 0;
}

void kvfs_set_buf_budget(uint64_t bytes) { g_budget.store(bytes); }

uint64_t kvfs_buf_give_back() {
  kshim_mutex_lock(g_cmu.get());
  uint64_t freed = 0;
  for (BufLru* lru : {&g_written, &g_used}) {
    while (lru->head != nullptr) {
      freed += lru->head->b_bufsize;
      FreeCached(lru->head);
      g_evictions.fetch_add(1);
    }
  }
  kshim_mutex_unlock(g_cmu.get());
  return freed;
}

void kvfs_buf_stats(uint64_t out[4]) {
  out[0] = g_total_bytes.load();
  kshim_mutex_lock(g_cmu.get());
  out[1] = g_used.bytes + g_written.bytes;
  kshim_mutex_unlock(g_cmu.get());
  out[2] = g_budget.load();
  out[3] = g_evictions.load();
}

bool kshim_buf_has_delwri(vnode_t vp) {
  kshim_mutex_lock(g_cmu.get());
  bool dirty = vp->v_bufs != nullptr && vp->v_bufs->bh_delwri > 0;
  kshim_mutex_unlock(g_cmu.get());
  return dirty;
}

int kshim_vnode_has_buffers(vnode_t vp) {
  kshim_mutex_lock(g_cmu.get());
  int has = vp->v_bufs != nullptr ? 1 : 0;
  kshim_mutex_unlock(g_cmu.get());
  return has;
}

void kshim_buf_list_destroy(vnode_t vp) {
  kshim_mutex_lock(g_cmu.get());
  bufhead* bh = vp->v_bufs;
  if (bh != nullptr && bh->bh_first != nullptr) {
    panic("kshim_buf_list_destroy: vnode %p still has buffers", static_cast<void*>(vp));
  }
  vp->v_bufs = nullptr;
  kshim_mutex_unlock(g_cmu.get());
  if (bh != nullptr) {
    free(bh->bh_buckets);
    delete bh;
  }
}

bool kshim_buf_prepare_gather(buf_t bp) {
  kshim_mutex_lock(g_cmu.get());
  bool ok = (bp->b_state & BS_CALLBACK) == 0 || bp->b_iodone_arg == nullptr;
  if (ok) bp->b_owner = nullptr;
  kshim_mutex_unlock(g_cmu.get());
  return ok;
}
