// Page-sized buffers (PAGE_SIZE bytes) for the page cache's pages, the
// mapping of a one-page list and the driver's page copies, carved from
// chunks of their own and handed back to a free list for the next caller.
//
// Why not malloc: these buffers come and go by the thousand (a page per
// small file written, a mapping per write, a copy per directory lookup) on
// every worker thread.  A freed 16 KiB heap block goes back to the arena of
// the thread that took it (or is split by small requests), so a page evicted
// on one thread did not serve the next page taken on another, which took
// memory from the top of its heap, never touched before: on a virtual
// machine a first touch of a 4 KiB page costs 10-60 us.  Buffers kept apart
// from the heap, on one list, are reused whole by any thread.
//
// The free list keeps at most the limit's worth of buffers (the page
// cache's budget sets it); a buffer given back beyond it has its memory
// returned to the system and is kept as known-zero address space.

#include <sys/mman.h>

#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

#include "kvfs/kpi/kern_misc.h"
#include "kvfs/kpi/ubc.h"
#include "kvfs/kshim_fatal.h"
#include "kvfs/kshim_objects.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define QM_POOL_POISON(p, n) ASAN_POISON_MEMORY_REGION((p), (n))
#define QM_POOL_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION((p), (n))
#else
#define QM_POOL_POISON(p, n) ((void)(p), (void)(n))
#define QM_POOL_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace {

constexpr size_t kPage = static_cast<size_t>(PAGE_SIZE);
constexpr size_t kChunkPages = 64;  // 1 MiB of address space per chunk

struct Pool {
  kshim_mutex_t mu;
  // Buffers given back whose memory is still there, and buffers whose
  // memory went back to the system (they read as zero).  Each has room for
  // every buffer carved, so that giving one back never allocates.  mu.
  std::vector<uint8_t*> kept;
  std::vector<uint8_t*> returned;
  uint8_t* chunk_next = nullptr;  // the current chunk's untouched rest; mu
  uint8_t* chunk_end = nullptr;
  size_t limit = (32u << 20) / kPage;  // most buffers in `kept`; mu
  uint64_t chunks = 0;                 // mu
};

KshimGlobal<Pool> g_pool;

// A buffer never handed out: from the current chunk or a new one.
// REQUIRES: mu.  Null when the system has no memory.
uint8_t* Carve(Pool* pool) {
  if (pool->chunk_next == pool->chunk_end) {
    void* m = mmap(nullptr, kChunkPages * kPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) return nullptr;
    const size_t total = static_cast<size_t>(pool->chunks + 1) * kChunkPages;
    try {
      pool->kept.reserve(total);
      pool->returned.reserve(total);
    } catch (const std::bad_alloc&) {
      munmap(m, kChunkPages * kPage);
      return nullptr;
    }
    pool->chunk_next = static_cast<uint8_t*>(m);
    pool->chunk_end = pool->chunk_next + kChunkPages * kPage;
    ++pool->chunks;
  }
  uint8_t* b = pool->chunk_next;
  pool->chunk_next += kPage;
  return b;
}

}  // namespace

uint8_t* kshim_page_buffer_alloc(bool zeroed) {
  Pool* pool = g_pool.get();
  uint8_t* b = nullptr;
  bool is_zero = false;
  kshim_mutex_lock(&pool->mu);
  if (!pool->kept.empty()) {
    b = pool->kept.back();
    pool->kept.pop_back();
  } else if (!pool->returned.empty()) {
    b = pool->returned.back();
    pool->returned.pop_back();
    is_zero = true;
  } else {
    b = Carve(pool);
    is_zero = true;
  }
  kshim_mutex_unlock(&pool->mu);
  if (b == nullptr) return nullptr;
  QM_POOL_UNPOISON(b, kPage);
  if (zeroed && !is_zero) std::memset(b, 0, kPage);
  return b;
}

void kshim_page_buffer_free(uint8_t* buffer) {
  if (buffer == nullptr) return;
  Pool* pool = g_pool.get();
  QM_POOL_POISON(buffer, kPage);
  kshim_mutex_lock(&pool->mu);
  if (pool->kept.size() < pool->limit) {
    pool->kept.push_back(buffer);
  } else {
    // Under the mutex: once listed the buffer may be handed out at once.
    madvise(buffer, kPage, MADV_DONTNEED);
    pool->returned.push_back(buffer);
  }
  kshim_mutex_unlock(&pool->mu);
}

void kshim_page_pool_set_limit(uint64_t bytes) {
  Pool* pool = g_pool.get();
  kshim_mutex_lock(&pool->mu);
  pool->limit = static_cast<size_t>(bytes / kPage);
  kshim_mutex_unlock(&pool->mu);
}

void kshim_page_pool_stats(uint64_t* kept, uint64_t* carved) {
  Pool* pool = g_pool.get();
  kshim_mutex_lock(&pool->mu);
  *kept = pool->kept.size();
  *carved = pool->chunks * kChunkPages - static_cast<uint64_t>(pool->chunk_end - pool->chunk_next) / kPage;
  kshim_mutex_unlock(&pool->mu);
}
