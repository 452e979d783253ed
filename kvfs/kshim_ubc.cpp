// The page cache: per-vnode hashes of 16 KiB pages, the clean-page LRU under
// its byte budget, page lists (UPLs), and the page-cache walks (ubc_msync,
// cluster_copy_ubc_data) that need its internals.
//
// One internal mutex (the page-cache mutex) guards every page's state, the
// page-cache infos and the LRU.  A busy page belongs to the page list (or the
// copy) that holds it, so its data is read and written without the mutex.

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "kvfs/kpi/kern_misc.h"
#include "kvfs/kpi/vnode.h"
#include "kvfs/kshim_fatal.h"
#include "kvfs/kshim_internal.h"
#include "kvfs/kshim_lock_owners.h"
#include "kvfs/kshim_objects.h"
#include "kvfs/kshim_ubc.h"
#include "kvfs/kshim_wait.h"
#include "platform/errno/qerrno.h"

namespace {

constexpr uint64_t kPage = static_cast<uint64_t>(PAGE_SIZE);
// A file's first page-hash table: small, since most files have a page or
// two (a table is made for every file with a page cached, and a table of
// 256 slots made 2 KiB of fresh memory per file in a tree of small files);
// it grows four-fold whenever the pages reach twice the slots.
constexpr uint32_t kFirstBuckets = 4;
constexpr uint32_t kMaxIo = 1024 * 1024;
constexpr uint64_t kMaxRunPages = kMaxIo / kPage;
constexpr uint8_t kPageLruUsed = 1;
constexpr uint8_t kPageLruWritten = 2;
// p_written: made clean by the page list holding it, or since then only
// written back (rewritten and pushed again, never read).
constexpr uint8_t kPageWrittenNow = 2;
constexpr uint8_t kPageWrittenBack = 1;

KshimGlobal<kshim_mutex_t> g_pmu;
KshimGlobal<kshim_cond> g_pcond;              // guarded by g_pmu
// A list of clean, valid, idle pages, oldest first.
struct PageLru {
  kpage* head = nullptr;
  kpage** tail = &head;
  uint64_t bytes = 0;
};
// Clean pages come in two lists.  A page that a write-back made clean and
// that nobody took since is seldom wanted again (an untar's or a copy's
// pages; the kernel above keeps what a file still open just wrote): those
// pages are on the written-back list, which holds at most a quarter of the
// budget and is the first to give way.  Every other clean page (read, or
// taken again after its write-back) is on the used list, bounded by the
// budget alone.  Without this, a write load filled the budget with pages
// written once (an untar of 10,000 small files: 14 of the cache's 16 MiB).
PageLru g_used;                  // guarded by g_pmu
PageLru g_written;               // guarded by g_pmu
uint64_t g_cached_bytes;         // guarded by g_pmu
std::atomic<uint64_t> g_budget{KVFS_UBC_START_BUDGET};
std::atomic<uint64_t> g_evictions{0};
// Every live page list, so that one a fatal interrupted stays accounted for.
upl_t g_upls;                    // guarded by g_pmu

// All helpers below REQUIRE g_pmu.

kpage* Lookup(ubc_info* ui, uint64_t index) {
  if (ui->ui_buckets == nullptr) return nullptr;
  for (kpage* p = ui->ui_buckets[index % ui->ui_nbuckets]; p != nullptr; p = p->p_hnext) {
    if (p->p_index == index) return p;
  }
  return nullptr;
}

void Rehash(ubc_info* ui, uint32_t nbuckets) {
  auto* buckets = static_cast<kpage**>(calloc(nbuckets, sizeof(kpage*)));
  if (buckets == nullptr) return;  // keep the smaller table: slower, still right
  for (uint32_t b = 0; b < ui->ui_nbuckets; ++b) {
    kpage* p = ui->ui_buckets[b];
    while (p != nullptr) {
      kpage* next = p->p_hnext;
      kpage** head = &buckets[p->p_index % nbuckets];
      p->p_hnext = *head;
      *head = p;
      p = next;
    }
  }
  free(ui->ui_buckets);
  ui->ui_buckets = buckets;
  ui->ui_nbuckets = nbuckets;
}

void LruRemove(kpage* p) {
  if (!p->p_onlru) return;
  PageLru& lru = p->p_onlru == kPageLruWritten ? g_written : g_used;
  if (p->p_lrunext != nullptr) {
    p->p_lrunext->p_lruprev = p->p_lruprev;
  } else {
    lru.tail = p->p_lruprev;
  }
  *p->p_lruprev = p->p_lrunext;
  p->p_lrunext = nullptr;
  p->p_lruprev = nullptr;
  p->p_onlru = 0;
  lru.bytes -= kPage;
}

void Unhash(kpage* p) {
  ubc_info* ui = p->p_owner;
  kpage** link = &ui->ui_buckets[p->p_index % ui->ui_nbuckets];
  while (*link != p) link = &(*link)->p_hnext;
  *link = p->p_hnext;
  p->p_hnext = nullptr;
}

void FreePage(kpage* p) {
  ubc_info* ui = p->p_owner;
  Unhash(p);
  LruRemove(p);
  if (p->p_dirty) --ui->ui_ndirty;
  --ui->ui_npages;
  g_cached_bytes -= kPage;
  kshim_io_block_free(p->p_data);
  delete p;
}

// Frees clean pages from the LRU head while the whole cache, with `incoming`
// bytes about to be added, is over the budget; never `keep`.  The budget
// bounds the cache's memory: dirty and busy pages cannot go, so clean ones
// give way to them (else a write-behind push, up to half the budget of
// dirty pages turning clean at once, held the budget and half again).
// The written-back pages go first.
void EvictOverBudget(const kpage* keep, uint64_t incoming) {
  const uint64_t budget = g_budget.load();
  while (g_cached_bytes + incoming > budget) {
    kpage* victim = g_written.head != nullptr && g_written.head != keep ? g_written.head : g_used.head;
    if (victim == nullptr || victim == keep) break;
    FreePage(victim);
    g_evictions.fetch_add(1);
  }
}

// Puts a clean, valid, idle page at the tail of its list (the written-back
// one while it is only written back), then evicts from the heads while the
// written-back list holds more than its share or the cache is over budget
// (never the page just added).
void LruAdd(kpage* p) {
  LruRemove(p);
  PageLru& lru = p->p_written ? g_written : g_used;
  p->p_lrunext = nullptr;
  p->p_lruprev = lru.tail;
  *lru.tail = p;
  lru.tail = &p->p_lrunext;
  p->p_onlru = p->p_written ? kPageLruWritten : kPageLruUsed;
  lru.bytes += kPage;
  if (p->p_written) {
    const uint64_t share = g_budget.load() / KVFS_UBC_WRITTEN_SHARE;
    while (g_written.bytes > share && g_written.head != p) {
      FreePage(g_written.head);
      g_evictions.fetch_add(1);
    }
  }
  EvictOverBudget(p, 0);
}

void SetDirty(kpage* p) {
  if (p->p_dirty) return;
  p->p_dirty = 1;
  ++p->p_owner->ui_ndirty;
  LruRemove(p);
  if (p->p_owner->ui_vnode != nullptr) vnode_sync_wanted(p->p_owner->ui_vnode);
}

void ClearDirty(kpage* p) {
  if (!p->p_dirty) return;
  p->p_dirty = 0;
  p->p_written = kPageWrittenNow;
  --p->p_owner->ui_ndirty;
}

void MakeBusy(kpage* p) {
  p->p_busy = 1;
  LruRemove(p);
}

// A page written back by the list that held it stays written back; one
// taken and given back clean otherwise (read, or looked at) is wanted.
void Release(kpage* p) {
  p->p_busy = 0;
  if (p->p_written == kPageWrittenNow) {
    p->p_written = kPageWrittenBack;
  } else if (!p->p_dirty) {
    p->p_written = 0;
  }
  if (p->p_valid && !p->p_dirty) LruAdd(p);
}

// A new zeroed, not valid page, hashed; null when memory is short.  A clean
// page over the budget goes first, so that the new one takes memory the
// cache just had rather than memory never touched.
kpage* NewPage(ubc_info* ui, uint64_t index) {
  EvictOverBudget(nullptr, kPage);
  if (ui->ui_buckets == nullptr) {
    ui->ui_buckets = static_cast<kpage**>(calloc(kFirstBuckets, sizeof(kpage*)));
    if (ui->ui_buckets == nullptr) return nullptr;
    ui->ui_nbuckets = kFirstBuckets;
  }
  auto* p = new (std::nothrow) kpage();
  if (p == nullptr) return nullptr;
  p->p_data = kshim_io_block(kPage, true);
  if (p->p_data == nullptr) {
    delete p;
    return nullptr;
  }
  p->p_owner = ui;
  p->p_index = index;
  kpage** head = &ui->ui_buckets[index % ui->ui_nbuckets];
  p->p_hnext = *head;
  *head = p;
  ++ui->ui_npages;
  g_cached_bytes += kPage;
  if (ui->ui_npages >= 2ull * ui->ui_nbuckets && ui->ui_nbuckets <= UINT32_MAX / 4) {
    Rehash(ui, ui->ui_nbuckets * 4);
  }
  return p;
}

// Waits one slice for a busy page.  REQUIRES: g_pmu.
void WaitBusyPage(vnode_t vp, kshim_wait_start* start) {
  uint32_t waited;
  if (kshim_busy_wait_over(start->ns(), &waited)) {
    if (kvfs_poisoned() == 0) kshim_lock_log_threads();
    panic("K2: waited %u s for busy page of vnode %p", waited, static_cast<void*>(vp));
  }
  kshim_wait_note("busy page of vnode", vp, __builtin_return_address(0));
  kshim_cond_wait_slice(g_pcond.get(), g_pmu.get());
  kshim_wait_note(nullptr, nullptr, nullptr);
}

upl_t NewUpl(vnode_t vp, int64_t offset, int32_t count) {
  auto* u = new (std::nothrow) upl();
  if (u == nullptr) return nullptr;
  u->u_pages = static_cast<kpage**>(kshim_alloc(static_cast<size_t>(count) * sizeof(kpage*)));
  u->u_info = static_cast<upl_page_info_t*>(
      kshim_alloc(static_cast<size_t>(count) * sizeof(upl_page_info_t)));
  if (u->u_pages == nullptr || u->u_info == nullptr) {
    free(u->u_pages);
    free(u->u_info);
    delete u;
    return nullptr;
  }
  u->u_vp = vp;
  u->u_offset = offset;
  u->u_count = count;
  return u;
}

// Puts a new page list on the list of live ones.  REQUIRES: g_pmu.
void Track(upl_t u) {
  u->u_next = g_upls;
  u->u_prev = &g_upls;
  if (g_upls != nullptr) g_upls->u_prev = &u->u_next;
  g_upls = u;
}

// The page buffers a thread gave back, freed when the thread ends.
struct PageBuffers {
  static constexpr int kKept = 4;
  uint8_t* kept[kKept] = {};
  int count = 0;
  ~PageBuffers() {
    while (count > 0) kshim_io_block_free(kept[--count]);
  }
};

thread_local PageBuffers t_page_buffers;

// Frees a list's mapping (a one-page one goes back to the thread's stock).
void FreeMap(upl_t u) {
  if (u->u_count == 1) {
    kshim_page_buffer_put(u->u_map);
  } else {
    kshim_io_block_free(u->u_map);
  }
  u->u_map = nullptr;
}

// REQUIRES: g_pmu not held.  A tracked list's links change under g_pmu
// whenever a neighbour comes or goes, so they are read under it too.
void FreeUpl(upl_t u) {
  kshim_mutex_lock(g_pmu.get());
  if (u->u_prev != nullptr) {
    *u->u_prev = u->u_next;
    if (u->u_next != nullptr) u->u_next->u_prev = u->u_prev;
  }
  kshim_mutex_unlock(g_pmu.get());
  FreeMap(u);
  free(u->u_pages);
  free(u->u_info);
  delete u;
}

// Takes page `p` busy into slot `i`.  REQUIRES: g_pmu.
void Attach(upl_t u, int32_t i, kpage* p) {
  MakeBusy(p);
  u->u_pages[i] = p;
  ++u->u_held;
  uint64_t bits = UPL_PI_PRESENT;
  if (p->p_valid) bits |= UPL_PI_VALID;
  if (p->p_dirty) bits |= UPL_PI_DIRTY;
  u->u_info[i].bits = bits;
}

// Slots [first, last) of a byte range of a page list.
void SlotRange(upl_t u, uint64_t offset, uint64_t size, int32_t* first, int32_t* last) {
  uint64_t f = offset / kPage;
  uint64_t end = offset + size;
  if (end < offset) end = UINT64_MAX;
  uint64_t l = end / kPage + (end % kPage != 0 ? 1 : 0);
  uint64_t count = static_cast<uint64_t>(u->u_count);
  *first = static_cast<int32_t>(std::min(f, count));
  *last = static_cast<int32_t>(std::min(l, count));
}

void CopyMapToPages(upl_t u, int32_t first, int32_t last) {
  for (int32_t i = first; i < last; ++i) {
    if (u->u_pages[i] != nullptr) {
      memcpy(u->u_pages[i]->p_data, u->u_map + static_cast<uint64_t>(i) * kPage, kPage);
    }
  }
}

}  // namespace

int kshim_ubc_info_create(vnode_t vp, off_t size) {
  auto* ui = new (std::nothrow) ubc_info();
  if (ui == nullptr) return Q_ENOMEM;
  ui->ui_size = size < 0 ? 0 : size;
  ui->ui_vnode = vp;
  kshim_mutex_lock(g_pmu.get());
  vp->v_ubcinfo = ui;
  kshim_mutex_unlock(g_pmu.get());
  return 0;
}

off_t ubc_getsize(vnode_t vp) {
  kshim_mutex_lock(g_pmu.get());
  off_t size = vp->v_ubcinfo != nullptr ? vp->v_ubcinfo->ui_size : 0;
  kshim_mutex_unlock(g_pmu.get());
  return size;
}

int ubc_setsize(vnode_t vp, off_t size) {
  if (size < 0) return 0;
  kshim_mutex_lock(g_pmu.get());
  ubc_info* ui = vp->v_ubcinfo;
  if (ui == nullptr) {
    kshim_mutex_unlock(g_pmu.get());
    return 0;
  }
  int64_t old = ui->ui_size;
  ui->ui_size = size;
  uint64_t usize = static_cast<uint64_t>(size);
  if (size < old) {
    uint64_t keep = usize / kPage + (usize % kPage != 0 ? 1 : 0);
    kshim_wait_start start;
    for (;;) {
      bool busy = false;
      for (uint32_t b = 0; ui->ui_buckets != nullptr && b < ui->ui_nbuckets; ++b) {
        kpage* p = ui->ui_buckets[b];
        while (p != nullptr) {
          kpage* next = p->p_hnext;
          if (p->p_index >= keep) {
            if (p->p_busy) {
              busy = true;
            } else {
              FreePage(p);
            }
          }
          p = next;
        }
      }
      if (!busy) break;
      WaitBusyPage(vp, &start);
      ui = vp->v_ubcinfo;
      if (ui == nullptr) {
        kshim_mutex_unlock(g_pmu.get());
        return 1;
      }
    }
  }
  if (usize % kPage != 0) {
    kpage* p = Lookup(ui, usize / kPage);
    if (p != nullptr && p->p_valid && !p->p_busy) {
      memset(p->p_data + usize % kPage, 0, kPage - usize % kPage);
    }
  }
  kshim_mutex_unlock(g_pmu.get());
  return 1;
}

int ubc_create_upl(vnode_t vp, off_t offset, int size, upl_t* uplp, upl_page_info_t** plp,
                   int flags) {
  if (uplp == nullptr) return Q_EINVAL;
  *uplp = nullptr;
  if (size <= 0 || offset < 0 || (static_cast<uint64_t>(offset) % kPage) != 0) return Q_EIO;
  uint64_t count = (static_cast<uint64_t>(size) + kPage - 1) / kPage;
  if (static_cast<uint64_t>(offset) > static_cast<uint64_t>(INT64_MAX) - count * kPage) {
    return Q_EIO;
  }
  upl_t u = NewUpl(vp, offset, static_cast<int32_t>(count));
  if (u == nullptr) return Q_ENOMEM;
  uint64_t first = static_cast<uint64_t>(offset) / kPage;
  kshim_mutex_lock(g_pmu.get());
  ubc_info* ui = vp->v_ubcinfo;
  if (ui == nullptr) {
    kshim_mutex_unlock(g_pmu.get());
    FreeUpl(u);
    return Q_EIO;
  }
  // A fatal in a busy-page wait unwinds from here: the pages taken so far
  // stay busy (the volume is poisoned) and the list stays on the live list.
  Track(u);
  kshim_wait_start start;
  for (int32_t i = 0; i < u->u_count; ++i) {
    kpage* p;
    for (;;) {
      p = Lookup(ui, first + static_cast<uint64_t>(i));
      if (p == nullptr || !p->p_busy) break;
      WaitBusyPage(vp, &start);
    }
    if (p == nullptr) {
      p = NewPage(ui, first + static_cast<uint64_t>(i));
      if (p == nullptr) {
        // Give back what this list took: new pages go, the others stay.
        for (int32_t k = 0; k < i; ++k) {
          kpage* q = u->u_pages[k];
          if (q == nullptr) continue;
          if (!q->p_valid) {
            FreePage(q);
          } else {
            Release(q);
          }
        }
        kshim_cond_broadcast(g_pcond.get());
        kshim_mutex_unlock(g_pmu.get());
        FreeUpl(u);
        return Q_ENOMEM;
      }
    } else if (p->p_valid && (flags & UPL_RET_ONLY_ABSENT) != 0) {
      continue;
    }
    Attach(u, i, p);
  }
  kshim_mutex_unlock(g_pmu.get());
  *uplp = u;
  if (plp != nullptr) *plp = u->u_info;
  return 0;
}

int upl_page_present(upl_page_info_t* pl, int index) {
  return (pl[index].bits & UPL_PI_PRESENT) != 0 ? 1 : 0;
}
int upl_valid_page(upl_page_info_t* pl, int index) {
  return (pl[index].bits & UPL_PI_VALID) != 0 ? 1 : 0;
}
int upl_dirty_page(upl_page_info_t* pl, int index) {
  return (pl[index].bits & UPL_PI_DIRTY) != 0 ? 1 : 0;
}

upl_page_info_t* ubc_upl_pageinfo(upl_t upl) { return upl != nullptr ? upl->u_info : nullptr; }

namespace {

// Makes the mapping of a page list; with `skip_unfilled` the slots of
// present, not valid pages are not copied.
int MapUpl(upl_t upl, vm_offset_t* address, bool skip_unfilled) {
  if (upl == nullptr) return Q_EINVAL;
  if (upl->u_map == nullptr) {
    uint64_t bytes = static_cast<uint64_t>(upl->u_count) * kPage;
    auto* map = upl->u_count == 1 ? kshim_page_buffer_get() : kshim_io_block(bytes, false);
    if (map == nullptr) return Q_ENOMEM;
    for (int32_t i = 0; i < upl->u_count; ++i) {
      uint8_t* dst = map + static_cast<uint64_t>(i) * kPage;
      if (upl->u_pages[i] == nullptr) {
        memset(dst, 0, kPage);
      } else if (!skip_unfilled || (upl->u_info[i].bits & UPL_PI_VALID) != 0) {
        memcpy(dst, upl->u_pages[i]->p_data, kPage);
      }
    }
    upl->u_map = map;
  }
  if (address != nullptr) *address = reinterpret_cast<vm_offset_t>(upl->u_map);
  return 0;
}

}  // namespace

int ubc_upl_map(upl_t upl, vm_offset_t* address) { return MapUpl(upl, address, false); }

int kshim_upl_map_for_fill(upl_t upl, vm_offset_t* address) { return MapUpl(upl, address, true); }

int ubc_upl_unmap(upl_t upl) {
  if (upl == nullptr || upl->u_map == nullptr) return Q_EIO;
  CopyMapToPages(upl, 0, upl->u_count);
  FreeMap(upl);
  return 0;
}

int ubc_upl_commit_range(upl_t upl, upl_offset_t offset, uint32_t size, int flags) {
  if (upl == nullptr) return Q_EINVAL;
  int32_t first, last;
  SlotRange(upl, offset, size, &first, &last);
  if (upl->u_map != nullptr) CopyMapToPages(upl, first, last);
  kshim_mutex_lock(g_pmu.get());
  for (int32_t i = first; i < last; ++i) {
    kpage* p = upl->u_pages[i];
    if (p == nullptr) continue;
    p->p_valid = 1;
    if ((flags & UPL_COMMIT_SET_DIRTY) != 0) SetDirty(p);
    if ((flags & UPL_COMMIT_CLEAR_DIRTY) != 0) ClearDirty(p);
    upl->u_pages[i] = nullptr;
    --upl->u_held;
    Release(p);
  }
  kshim_cond_broadcast(g_pcond.get());
  bool free_it = (flags & UPL_COMMIT_FREE_ON_EMPTY) != 0 && upl->u_held == 0;
  kshim_mutex_unlock(g_pmu.get());
  if (free_it) FreeUpl(upl);
  return 0;
}

int ubc_upl_commit(upl_t upl) {
  if (upl == nullptr) return Q_EINVAL;
  return ubc_upl_commit_range(upl, 0, static_cast<uint32_t>(upl->u_count) * kPage,
                              UPL_COMMIT_FREE_ON_EMPTY);
}

void ubc_upl_abort_range(upl_t upl, upl_offset_t offset, uint32_t size, int flags) {
  if (upl == nullptr) return;
  int32_t first, last;
  SlotRange(upl, offset, size, &first, &last);
  kshim_mutex_lock(g_pmu.get());
  for (int32_t i = first; i < last; ++i) {
    kpage* p = upl->u_pages[i];
    if (p == nullptr) continue;
    upl->u_pages[i] = nullptr;
    --upl->u_held;
    if (!p->p_valid || ((flags & UPL_ABORT_DUMP_PAGES) != 0 && !p->p_dirty)) {
      FreePage(p);
    } else {
      Release(p);
    }
  }
  kshim_cond_broadcast(g_pcond.get());
  bool free_it = (flags & UPL_ABORT_FREE_ON_EMPTY) != 0 && upl->u_held == 0;
  kshim_mutex_unlock(g_pmu.get());
  if (free_it) FreeUpl(upl);
}

int ubc_upl_abort(upl_t upl, int flags) {
  if (upl == nullptr) return Q_EINVAL;
  ubc_upl_abort_range(upl, 0, static_cast<uint32_t>(upl->u_count) * kPage,
                      flags | UPL_ABORT_FREE_ON_EMPTY);
  return 0;
}

uint32_t kshim_max_io_size(void) { return kMaxIo; }

uint8_t* kshim_page_buffer_get(void) {
  PageBuffers& b = t_page_buffers;
  if (b.count > 0) return b.kept[--b.count];
  return kshim_io_block(kPage, false);
}

void kshim_page_buffer_put(uint8_t* buffer) {
  if (buffer == nullptr) return;
  PageBuffers& b = t_page_buffers;
  if (b.count < PageBuffers::kKept) {
    b.kept[b.count++] = buffer;
  } else {
    kshim_io_block_free(buffer);
  }
}

int ubc_page_op(vnode_t vp, off_t f_offset, int ops, void* phys_entryp, int* flagsp) {
  (void)ops;
  (void)phys_entryp;
  if (f_offset < 0) return Q_EIO;
  kshim_mutex_lock(g_pmu.get());
  ubc_info* ui = vp->v_ubcinfo;
  kpage* p = ui != nullptr ? Lookup(ui, static_cast<uint64_t>(f_offset) / kPage) : nullptr;
  if (p == nullptr) {
    kshim_mutex_unlock(g_pmu.get());
    return Q_EIO;
  }
  int f = 0;
  if (p->p_dirty) f |= UPL_POP_DIRTY;
  if (!p->p_valid) f |= UPL_POP_ABSENT;
  if (p->p_busy) f |= UPL_POP_BUSY;
  kshim_mutex_unlock(g_pmu.get());
  if (flagsp != nullptr) *flagsp = f;
  return 0;
}

int kshim_ubc_has_dirty(vnode_t vp) {
  kshim_mutex_lock(g_pmu.get());
  int dirty = vp->v_ubcinfo != nullptr && vp->v_ubcinfo->ui_ndirty > 0 ? 1 : 0;
  kshim_mutex_unlock(g_pmu.get());
  return dirty;
}

void ubc_destroy(vnode_t vp) {
  kshim_mutex_lock(g_pmu.get());
  ubc_info* ui = vp->v_ubcinfo;
  if (ui == nullptr) {
    kshim_mutex_unlock(g_pmu.get());
    return;
  }
  for (uint32_t b = 0; ui->ui_buckets != nullptr && b < ui->ui_nbuckets; ++b) {
    for (kpage* p = ui->ui_buckets[b]; p != nullptr; p = p->p_hnext) {
      if (p->p_busy) panic("ubc_destroy: busy page");
    }
  }
  vp->v_ubcinfo = nullptr;
  kpage* doomed = nullptr;
  for (uint32_t b = 0; ui->ui_buckets != nullptr && b < ui->ui_nbuckets; ++b) {
    kpage* p = ui->ui_buckets[b];
    while (p != nullptr) {
      kpage* next = p->p_hnext;
      LruRemove(p);
      g_cached_bytes -= kPage;
      p->p_hnext = doomed;
      doomed = p;
      p = next;
    }
  }
  kshim_mutex_unlock(g_pmu.get());
  while (doomed != nullptr) {
    kpage* next = doomed->p_hnext;
    kshim_io_block_free(doomed->p_data);
    delete doomed;
    doomed = next;
  }
  free(ui->ui_buckets);
  delete ui;
}

void kvfs_set_ubc_budget(uint64_t bytes) { g_budget.store(bytes); }

uint64_t kvfs_ubc_give_back() {
  kshim_mutex_lock(g_pmu.get());
  uint64_t freed = 0;
  for (PageLru* lru : {&g_written, &g_used}) {
    while (lru->head != nullptr) {
      FreePage(lru->head);
      g_evictions.fetch_add(1);
      freed += kPage;
    }
  }
  kshim_mutex_unlock(g_pmu.get());
  return freed;
}

void kvfs_ubc_stats(uint64_t out[4]) {
  kshim_mutex_lock(g_pmu.get());
  out[0] = g_cached_bytes;
  out[1] = g_used.bytes + g_written.bytes;
  kshim_mutex_unlock(g_pmu.get());
  out[2] = g_budget.load();
  out[3] = g_evictions.load();
}

void kshim_upl_zero(upl_t upl, uint64_t offset, uint64_t length) {
  uint64_t total = static_cast<uint64_t>(upl->u_count) * kPage;
  if (offset >= total || length == 0) return;
  length = std::min(length, total - offset);
  if (upl->u_map != nullptr) {
    memset(upl->u_map + offset, 0, length);
    return;
  }
  while (length > 0) {
    uint64_t slot = offset / kPage;
    uint64_t in = offset % kPage;
    uint64_t n = std::min(length, kPage - in);
    kpage* p = upl->u_pages[slot];
    if (p != nullptr) memset(p->p_data + in, 0, n);
    offset += n;
    length -= n;
  }
}

uint64_t kshim_ubc_absent_run(vnode_t vp, uint64_t from, uint64_t to, uint64_t max,
                              uint64_t* count) {
  *count = 0;
  kshim_mutex_lock(g_pmu.get());
  ubc_info* ui = vp->v_ubcinfo;
  if (ui == nullptr) {
    kshim_mutex_unlock(g_pmu.get());
    return to;
  }
  uint64_t idx = from;
  while (idx < to && Lookup(ui, idx) != nullptr) ++idx;
  uint64_t first = idx;
  while (idx < to && *count < max && Lookup(ui, idx) == nullptr) {
    ++idx;
    ++*count;
  }
  kshim_mutex_unlock(g_pmu.get());
  return first;
}

int ubc_msync(vnode_t vp, off_t start, off_t end, off_t* resid, int flags) {
  if (resid != nullptr) *resid = 0;
  if (vp == nullptr) return Q_EINVAL;
  if (start < 0) start = 0;
  if (end <= start) return 0;
  uint64_t first = static_cast<uint64_t>(start) / kPage;
  uint64_t uend = static_cast<uint64_t>(end);
  uint64_t last = uend / kPage + (uend % kPage != 0 ? 1 : 0);
  bool sync = (flags & UBC_SYNC) != 0;
  int error = 0;
  vfs_context_t ctx = kshim_vfs_context();

  if ((flags & (UBC_PUSHDIRTY | UBC_PUSHALL)) != 0) {
    uint64_t cursor = first;
    kshim_mutex_lock(g_pmu.get());
    bool more = true;
    while (more) {
      // One round: the dirty pages at or after the cursor, in index order.
      ubc_info* ui = vp->v_ubcinfo;
      if (ui == nullptr || ui->ui_ndirty == 0) break;
      uint64_t cap = ui->ui_ndirty;
      std::unique_ptr<uint64_t, decltype(&free)> order_holder(
          static_cast<uint64_t*>(malloc(cap * sizeof(uint64_t))), &free);
      uint64_t* order = order_holder.get();
      if (order == nullptr) panic("ubc_msync: allocation failed");
      uint64_t n = 0;
      if (last - cursor <= ui->ui_nbuckets) {
        // A range smaller than the table: look its pages up, in order.
        for (uint64_t idx = cursor; idx < last && n < cap; ++idx) {
          kpage* p = Lookup(ui, idx);
          if (p != nullptr && p->p_dirty) order[n++] = idx;
        }
      } else {
        for (uint32_t b = 0; b < ui->ui_nbuckets && n < cap; ++b) {
          for (kpage* p = ui->ui_buckets[b]; p != nullptr && n < cap; p = p->p_hnext) {
            if (p->p_dirty && p->p_index >= cursor && p->p_index < last) order[n++] = p->p_index;
          }
        }
      }
      std::sort(order, order + n);
      more = n > 0;
      for (uint64_t k = 0; k < n; ++k) {
        uint64_t idx = order[k];
        if (idx < cursor) continue;
        ui = vp->v_ubcinfo;
        if (ui == nullptr) {
          more = false;
          break;
        }
        kpage* p = Lookup(ui, idx);
        kshim_wait_start waited_start;
        while (p != nullptr && p->p_dirty && p->p_busy && sync) {
          WaitBusyPage(vp, &waited_start);
          ui = vp->v_ubcinfo;
          p = ui != nullptr ? Lookup(ui, idx) : nullptr;
        }
        if (p == nullptr || !p->p_dirty || p->p_busy) {
          // Passed over for good (a push that does not wait leaves a busy
          // page to its holder): the next round starts after it, or a busy
          // last page would be looked for again and again while this thread
          // holds the lock its holder needs to let it go.
          cursor = idx + 1;
          continue;
        }
        // A run of consecutive dirty idle pages, taken busy at once so that
        // nothing changes them between the choice and the pageout.
        uint64_t run = 1;
        while (run < kMaxRunPages && idx + run < last) {
          kpage* q = Lookup(ui, idx + run);
          if (q == nullptr || !q->p_dirty || q->p_busy) break;
          ++run;
        }
        upl_t u = NewUpl(vp, static_cast<int64_t>(idx * kPage), static_cast<int32_t>(run));
        if (u == nullptr) {
          if (error == 0) error = Q_EIO;
          more = false;
          break;
        }
        Track(u);
        for (uint64_t r = 0; r < run; ++r) Attach(u, static_cast<int32_t>(r), Lookup(ui, idx + r));
        uint64_t size = static_cast<uint64_t>(ui->ui_size);
        kshim_mutex_unlock(g_pmu.get());

        uint64_t run_off = idx * kPage;
        uint64_t run_len = run * kPage;
        uint64_t valid_end = size / kPage * kPage + (size % kPage != 0 ? kPage : 0);
        uint64_t valid = valid_end > run_off ? std::min(run_len, valid_end - run_off) : 0;
        if (valid == 0) {
          ubc_upl_commit_range(u, 0, static_cast<uint32_t>(run_len),
                               UPL_COMMIT_FREE_ON_EMPTY | UPL_COMMIT_CLEAR_DIRTY);
        } else {
          if (valid < run_len) {
            ubc_upl_commit_range(u, static_cast<upl_offset_t>(valid),
                                 static_cast<uint32_t>(run_len - valid), UPL_COMMIT_CLEAR_DIRTY);
          }
          int r = VNOP_PAGEOUT(vp, u, 0, static_cast<off_t>(run_off), valid,
                               UPL_MSYNC | (sync ? UPL_IOSYNC : 0), ctx);
          if (r != 0 && error == 0) error = r;
        }
        kshim_mutex_lock(g_pmu.get());
        cursor = idx + run;
      }
    }
    kshim_mutex_unlock(g_pmu.get());
  }

  if ((flags & UBC_INVALIDATE) != 0) {
    // A caller that asked for the push wants the data on the device before
    // the pages go: when the push failed, the pages still dirty keep the only
    // copy of their bytes and stay.  A plain invalidate drops them.
    const bool keep_dirty = error != 0 && (flags & (UBC_PUSHDIRTY | UBC_PUSHALL)) != 0;
    auto droppable = [keep_dirty](const kpage* p) { return !p->p_busy && !(keep_dirty && p->p_dirty); };
    kshim_mutex_lock(g_pmu.get());
    ubc_info* ui = vp->v_ubcinfo;
    if (ui != nullptr && ui->ui_buckets != nullptr && last - first <= ui->ui_nbuckets) {
      for (uint64_t idx = first; idx < last; ++idx) {
        kpage* p = Lookup(ui, idx);
        if (p != nullptr && droppable(p)) FreePage(p);
      }
    } else {
      for (uint32_t b = 0; ui != nullptr && ui->ui_buckets != nullptr && b < ui->ui_nbuckets; ++b) {
        kpage* p = ui->ui_buckets[b];
        while (p != nullptr) {
          kpage* next = p->p_hnext;
          if (p->p_index >= first && p->p_index < last && droppable(p)) FreePage(p);
          p = next;
        }
      }
    }
    kshim_mutex_unlock(g_pmu.get());
  }
  return error;
}

int kshim_ubc_drop_clean(vnode_t vp, off_t start, off_t end) {
  if (vp == nullptr) return Q_EINVAL;
  if (start < 0) start = 0;
  if (end <= start) return 0;
  const uint64_t first = static_cast<uint64_t>(start) / kPage;
  const uint64_t uend = static_cast<uint64_t>(end);
  const uint64_t last = uend / kPage + (uend % kPage != 0 ? 1 : 0);
  kshim_mutex_lock(g_pmu.get());
  // The range's cached pages, from lookups when the range is smaller than
  // the table, else from a walk of it.
  std::vector<uint64_t> cached;
  ubc_info* ui = vp->v_ubcinfo;
  if (ui != nullptr && ui->ui_buckets != nullptr) {
    if (last - first <= ui->ui_nbuckets) {
      for (uint64_t idx = first; idx < last; ++idx) {
        if (Lookup(ui, idx) != nullptr) cached.push_back(idx);
      }
    } else {
      for (uint32_t b = 0; b < ui->ui_nbuckets; ++b) {
        for (kpage* p = ui->ui_buckets[b]; p != nullptr; p = p->p_hnext) {
          if (p->p_index >= first && p->p_index < last) cached.push_back(p->p_index);
        }
      }
    }
  }
  for (uint64_t idx : cached) {
    kshim_wait_start waited_start;
    ui = vp->v_ubcinfo;
    kpage* p = ui != nullptr ? Lookup(ui, idx) : nullptr;
    while (p != nullptr && p->p_busy) {
      WaitBusyPage(vp, &waited_start);
      ui = vp->v_ubcinfo;
      p = ui != nullptr ? Lookup(ui, idx) : nullptr;
    }
    if (p != nullptr && !p->p_dirty) FreePage(p);
  }
  kshim_mutex_unlock(g_pmu.get());
  return 0;
}

kpage* kshim_ubc_page_borrow(vnode_t vp, uint64_t index) {
  kshim_mutex_lock(g_pmu.get());
  ubc_info* ui = vp->v_ubcinfo;
  kpage* p = ui != nullptr ? Lookup(ui, index) : nullptr;
  if (p != nullptr && (!p->p_valid || p->p_busy)) p = nullptr;
  if (p != nullptr) MakeBusy(p);
  kshim_mutex_unlock(g_pmu.get());
  return p;
}

void kshim_ubc_page_return(kpage* p, bool dirty) {
  kshim_mutex_lock(g_pmu.get());
  if (dirty) SetDirty(p);
  Release(p);
  kshim_cond_broadcast(g_pcond.get());
  kshim_mutex_unlock(g_pmu.get());
}
