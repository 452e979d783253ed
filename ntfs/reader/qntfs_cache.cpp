// The reader's sharded block cache, read-ahead, prefetch and counters.

#include "ntfs/reader/qntfs_cache.h"

#include <sys/mman.h>
#include <time.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "ntfs/reader/ntfs_rd_internal.h"

namespace {

constexpr uint32_t kShards = 64;
constexpr uint64_t kMaxCachedRequest = 256 * 1024;
constexpr uint32_t kMaxMftRanges = 64;
constexpr int kStreams = 4;

thread_local uint32_t t_bulk_depth = 0;
thread_local uint32_t t_exact_depth = 0;
thread_local const qntfs_overlay* t_overlay = nullptr;
thread_local uint32_t t_overlay_count = 0;

struct Entry {
  uint64_t block;
  Entry* hash_next;
  Entry* lru_prev;  // towards the head (more recently used)
  Entry* lru_next;
  uint64_t valid;  // bytes of data that are valid
  uint8_t* bytes;  // the block's B bytes, from the cache's arena or allocated on their own
  uint8_t* data() { return bytes; }
};

// Entry records are kept apart from their data, in chunks per shard: the
// links and block numbers that every look-up, insert and eviction walks lie
// close together (tens of bytes per block rather than one record at the
// head of every 4 KiB), so a long read does not wait on memory for each of
// them.  Records are reused within their shard and freed with the cache.
constexpr uint32_t kRecordsPerChunk = 64;
struct RecordChunk {
  RecordChunk* next;
  Entry records[kRecordsPerChunk];
};

struct Shard {
  std::mutex mu;
  Entry** buckets = nullptr;  // guarded by mu
  uint64_t bucket_mask = 0;
  // Written under mu (plain stores: no read-modify-write needed there); read
  // without it only for Insert's guess whether the shard is full.
  std::atomic<uint64_t> count{0};
  std::atomic<uint64_t> capacity{0};
  Entry* head = nullptr;  // guarded by mu; most recently used
  Entry* tail = nullptr;  // guarded by mu
  Entry* spare = nullptr;          // guarded by mu; unused records, linked by hash_next
  RecordChunk* chunks = nullptr;  // guarded by mu
  uint8_t* free_bytes = nullptr;  // guarded by mu; unused block bytes, linked through their first bytes
};

// REQUIRES: s.mu held.  Null when memory runs out.
Entry* TakeRecordLocked(Shard& s) {
  if (!s.spare) {
    auto* ch = static_cast<RecordChunk*>(std::malloc(sizeof(RecordChunk)));
    if (!ch) return nullptr;
    ch->next = s.chunks;
    s.chunks = ch;
    for (Entry& r : ch->records) {
      r.hash_next = s.spare;
      s.spare = &r;
    }
  }
  Entry* e = s.spare;
  s.spare = e->hash_next;
  return e;
}

// REQUIRES: s.mu held.
void PutRecordLocked(Shard& s, Entry* e) {
  e->hash_next = s.spare;
  s.spare = e;
}

uint64_t Mix(uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdull;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ull;
  x ^= x >> 33;
  return x;
}

}  // namespace

// Block bytes come from one arena reserved for the whole budget when the
// cache is made, handed out in order and backed by huge pages where the
// system allows: a cold cache filling up (a first listing reads tens of
// megabytes of MFT records) would otherwise pay a heap allocation, heap
// growth and a page fault for every block.  Pages are only taken when a
// block is first filled.  Bytes of evicted blocks go to their shard's free
// list; blocks beyond the arena (a budget raised at run time) are allocated
// on their own.  All are released with the cache.
//
// The huge pages are asked for only once the blocks handed out have filled
// the arena's first kArenaAlign bytes: a huge page's first touch clears all
// of it, and a session that reads a few dozen blocks and ends (a probe, a
// mount's look at the volume before the driver takes it) would clear 2 MiB
// of fresh memory, milliseconds on a virtual machine, for 100 KiB of blocks.
constexpr uint64_t kArenaAlign = 2u << 20;

struct qntfs_cache {
  uint64_t block;  // B
  uint8_t* arena = nullptr;  // kArenaAlign-aligned start of the blocks
  uint64_t arena_blocks = 0;
  void* arena_map = nullptr;  // the whole mapping
  uint64_t arena_map_len = 0;
  std::atomic<uint64_t> arena_next{0};
  Shard shards[kShards];
  std::atomic<uint64_t> stats[QNTFS_STAT_COUNT];
  std::atomic<uint32_t> mode;
  std::atomic<uint64_t> window;  // blocks
  std::atomic<int64_t> streams[kStreams];
  std::atomic<uint32_t> round_robin;
  uint64_t mft_first[kMaxMftRanges];
  uint64_t mft_end[kMaxMftRanges];
  std::atomic<uint32_t> mft_count;
};

struct qntfs_counters {
  struct Slot {
    std::atomic<uint64_t> count;
    std::atomic<uint64_t> total_ns;
    std::atomic<uint64_t> max_ns;
  } slots[32];
};

const char* const qntfs_cache_stat_names[QNTFS_STAT_COUNT] = {
    "cache_hits",      "cache_misses", "device_reads", "cache_bypass", "cache_evictions", "cache_blocks",
    "device_ns",       "miss_ns",      "device_bytes", "insert_ns",    "alloc_ns",
};

namespace {

// REQUIRES: s.mu held.
void PutBytesLocked(Shard& s, uint8_t* bytes) {
  std::memcpy(bytes, &s.free_bytes, sizeof s.free_bytes);
  s.free_bytes = bytes;
}

// REQUIRES: s.mu held.  A block's bytes; null when memory runs out.
uint8_t* TakeBytesLocked(qntfs_cache* c, Shard& s) {
  if (s.free_bytes) {
    uint8_t* bytes = s.free_bytes;
    std::memcpy(&s.free_bytes, bytes, sizeof s.free_bytes);
    return bytes;
  }
  if (c->arena && c->arena_next.load(std::memory_order_relaxed) < c->arena_blocks) {
    uint64_t i = c->arena_next.fetch_add(1, std::memory_order_relaxed);
#ifdef MADV_HUGEPAGE
    if (i == kArenaAlign / c->block && c->arena_blocks > i) {  // once: the first huge page's worth is taken
      ::madvise(c->arena + kArenaAlign, (c->arena_blocks - i) * c->block, MADV_HUGEPAGE);  // a hint
    }
#endif
    if (i < c->arena_blocks) return c->arena + i * c->block;
  }
  return static_cast<uint8_t*>(std::malloc(c->block));
}

bool InArena(const qntfs_cache* c, const uint8_t* p) {
  return c->arena && p >= c->arena && p < c->arena + c->arena_blocks * c->block;
}

void Stat(qntfs_cache* c, uint32_t i, uint64_t n) { c->stats[i].fetch_add(n, std::memory_order_relaxed); }

Shard& ShardOf(qntfs_cache* c, uint64_t block, uint64_t* h) {
  *h = Mix(block);
  return c->shards[*h & (kShards - 1)];
}

// REQUIRES: s.mu held.
Entry* FindLocked(Shard& s, uint64_t h, uint64_t block) {
  for (Entry* e = s.buckets[(h >> 6) & s.bucket_mask]; e; e = e->hash_next) {
    if (e->block == block) return e;
  }
  return nullptr;
}

// REQUIRES: s.mu held.
void LruUnlink(Shard& s, Entry* e) {
  if (e->lru_prev) e->lru_prev->lru_next = e->lru_next;
  else s.head = e->lru_next;
  if (e->lru_next) e->lru_next->lru_prev = e->lru_prev;
  else s.tail = e->lru_prev;
  e->lru_prev = e->lru_next = nullptr;
}

// REQUIRES: s.mu held.
void LruPushHead(Shard& s, Entry* e) {
  e->lru_prev = nullptr;
  e->lru_next = s.head;
  if (s.head) s.head->lru_prev = e;
  s.head = e;
  if (!s.tail) s.tail = e;
}

// REQUIRES: s.mu held.
void HashUnlink(Shard& s, uint64_t h, Entry* e) {
  Entry** p = &s.buckets[(h >> 6) & s.bucket_mask];
  while (*p && *p != e) p = &(*p)->hash_next;
  if (*p) *p = e->hash_next;
}

bool Present(qntfs_cache* c, uint64_t block) {
  uint64_t h;
  Shard& s = ShardOf(c, block, &h);
  std::lock_guard<std::mutex> lock(s.mu);
  return FindLocked(s, h, block) != nullptr;
}

// Copies [from, to) of a block out when it is cached with enough valid
// bytes, and makes it the most recently used.
bool Hit(qntfs_cache* c, uint64_t block, uint64_t from, uint64_t to, uint8_t* out) {
  uint64_t h;
  Shard& s = ShardOf(c, block, &h);
  std::lock_guard<std::mutex> lock(s.mu);
  Entry* e = FindLocked(s, h, block);
  if (!e || e->valid < to) return false;
  std::memcpy(out, e->data() + from, to - from);
  LruUnlink(s, e);
  LruPushHead(s, e);
  return true;
}

void Insert(qntfs_cache* c, uint64_t block, const uint8_t* data, uint64_t valid) {
  uint64_t h;
  Shard& s = ShardOf(c, block, &h);
  // A shard that is full gives its least recently used entry (record and
  // bytes) to the new block: in a long sequential read every insert evicts.
  // A shard with room takes a record from its chunks and bytes from its
  // free list or the arena.
  uint64_t evictions = 0;
  bool inserted = false;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    if (!FindLocked(s, h, block)) {  // else another thread read the same block first
      Entry* e = nullptr;
      while (s.count.load(std::memory_order_relaxed) >= s.capacity.load(std::memory_order_relaxed) && s.tail) {
        Entry* victim = s.tail;
        LruUnlink(s, victim);
        HashUnlink(s, Mix(victim->block), victim);
        s.count.store(s.count.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
        evictions++;
        if (!e) {
          e = victim;  // recycled with its bytes
        } else {
          PutBytesLocked(s, victim->bytes);
          PutRecordLocked(s, victim);
        }
      }
      if (!e) {
        uint8_t* bytes = TakeBytesLocked(c, s);
        if (bytes) {
          e = TakeRecordLocked(s);
          if (e) {
            e->bytes = bytes;
          } else {
            PutBytesLocked(s, bytes);  // simply not cached
          }
        }
      }
      if (e) {
        std::memcpy(e->bytes, data, valid);
        e->block = block;
        e->valid = valid;
        uint64_t b = (h >> 6) & s.bucket_mask;
        e->hash_next = s.buckets[b];
        s.buckets[b] = e;
        LruPushHead(s, e);
        s.count.store(s.count.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
        inserted = true;
      }
    }
  }
  if (evictions) Stat(c, QNTFS_STAT_EVICTIONS, evictions);
  if (inserted || evictions) {
    c->stats[QNTFS_STAT_BLOCKS].fetch_add(static_cast<uint64_t>(inserted) - evictions, std::memory_order_relaxed);
  }
}

// The calling thread's buffer for miss and prefetch runs, kept between
// reads: a run of up to the read-ahead window would otherwise cost an
// allocation (for large runs a mapping and its page faults) per miss.
// Runs larger than kKeptRunBytes get a buffer of their own.
constexpr uint64_t kKeptRunBytes = (4u << 20) + (1u << 20);

struct RunBuffer {
  uint8_t* p = nullptr;
  uint64_t capacity = 0;
  ~RunBuffer() { std::free(p); }
};
thread_local RunBuffer t_run;

// Runs are aligned to 4 KiB, so that a device that reads into aligned
// buffers only can read straight into them (qntfs_source::scratch_read).
constexpr size_t kRunAlign = 4096;

// Reader blocks from this size on are aligned as runs are (qntfs_alloc).
constexpr uint64_t kAlignedAllocBytes = 64 * 1024;

uint8_t* AlignedRun(uint64_t len) {
  void* p = nullptr;
  return posix_memalign(&p, kRunAlign, len ? len : 1) == 0 ? static_cast<uint8_t*>(p) : nullptr;
}

// A buffer of `len` bytes for one run; *owned says whether the caller must
// free it (false: it is the thread's kept buffer).
uint8_t* TakeRun(uint64_t len, bool* owned) {
  if (len > kKeptRunBytes) {
    *owned = true;
    return AlignedRun(len);
  }
  *owned = false;
  if (t_run.capacity < len) {
    uint8_t* p = AlignedRun(len);
    if (!p) return nullptr;
    std::free(t_run.p);
    t_run.p = p;
    t_run.capacity = len;
  }
  return t_run.p;
}

void GiveRun(uint8_t* p, bool owned) {
  if (owned) std::free(p);
}

// A device read; `run`: into a run buffer of the cache's own.
int TimedRead(qntfs_source* src, uint64_t offset, void* buf, uint64_t len, bool run = false) {
  qntfs_cache* c = src->cache;
  uint64_t t0 = qntfs_uptime_ns();
  auto* read = run && src->scratch_read ? src->scratch_read : src->aligned_read;
  int err = read(src->device, offset, buf, len);
  if (c) {
    Stat(c, QNTFS_STAT_DEVICE_NS, qntfs_uptime_ns() - t0);
    Stat(c, QNTFS_STAT_DEVICE_BYTES, len);
  }
  return err;
}

uint64_t AlignedEnd(const qntfs_source* src) { return src->device_size - src->device_size % src->block_size; }

// `kept`: out is the caller's buffer that it never reads after a failure
// (qntfs_read_once), which whole device blocks are read into through
// scratch_read.
int UncachedRead(qntfs_source* src, uint64_t offset, uint8_t* out, uint64_t len, bool kept = false) {
  const uint64_t bs = src->block_size;
  uint64_t start = offset - offset % bs;
  uint64_t end;
  if (ntfs_rd::AddOverflow(offset, len, &end)) return Q_EIO;
  if (end % bs && ntfs_rd::AddOverflow(end, bs - end % bs, &end)) return Q_EIO;
  if (end > src->device_size) return Q_EIO;
  if (start == offset && end - start == len) {
    // Already whole device blocks: read straight into the caller's buffer
    // (large file reads take this path; a bounce copy would halve them).
    if (src->cache) Stat(src->cache, QNTFS_STAT_READS, 1);
    return TimedRead(src, offset, out, len, kept) ? Q_EIO : 0;
  }
  auto* buf = static_cast<uint8_t*>(std::malloc(end - start ? end - start : 1));
  if (!buf) return Q_ENOMEM;
  if (src->cache) Stat(src->cache, QNTFS_STAT_READS, 1);
  int err = TimedRead(src, start, buf, end - start);
  if (!err) std::memcpy(out, buf + (offset - start), len);
  std::free(buf);
  return err ? Q_EIO : 0;
}

bool InMft(qntfs_cache* c, uint64_t block) {
  uint32_t n = c->mft_count.load(std::memory_order_acquire);
  for (uint32_t i = 0; i < n; i++) {
    if (block >= c->mft_first[i] && block < c->mft_end[i]) return true;
  }
  return false;
}

// Frees what one shard holds outside the arena: its blocks' bytes, its free
// byte list and its record chunks; answers how many blocks it held.  The
// shard's lists are left dangling for the caller to reset or drop.
uint64_t FreeShardMemory(qntfs_cache* cache, Shard& s) {
  uint64_t blocks = 0;
  for (Entry* e = s.head; e; e = e->lru_next) {
    if (!InArena(cache, e->bytes)) std::free(e->bytes);
    blocks++;
  }
  for (uint8_t* p = s.free_bytes; p;) {
    uint8_t* n;
    std::memcpy(&n, p, sizeof n);
    if (!InArena(cache, p)) std::free(p);
    p = n;
  }
  for (RecordChunk* ch = s.chunks; ch;) {
    RecordChunk* n = ch->next;
    std::free(ch);
    ch = n;
  }
  return blocks;
}

}  // namespace

qntfs_cache* qntfs_cache_create(uint64_t block_size, uint64_t budget) {
  if (block_size == 0 || block_size > (1u << 20) || (block_size & (block_size - 1))) return nullptr;
  auto* c = new (std::nothrow) qntfs_cache;
  if (!c) return nullptr;
  c->block = block_size > 4096 ? block_size : 4096;
  uint64_t blocks = budget / c->block;
  uint64_t cap = (blocks > 64 ? blocks : 64) / 64;
  uint64_t nb = 1;
  while (nb < 2 * cap) nb *= 2;
  for (uint32_t i = 0; i < kShards; i++) {
    Shard& s = c->shards[i];
    s.buckets = static_cast<Entry**>(std::calloc(nb, sizeof(Entry*)));
    if (!s.buckets) {
      qntfs_cache_destroy(c);
      return nullptr;
    }
    s.bucket_mask = nb - 1;
    s.capacity = cap;
  }
  // The arena: address space only, until blocks are filled.  Without it
  // every block is allocated on its own.
  const uint64_t arena_blocks = cap * kShards;
  uint64_t len;
  if (!ntfs_rd::MulOverflow(arena_blocks, c->block, &len) && len <= (1ull << 40) &&
      !ntfs_rd::AddOverflow(len, kArenaAlign, &len)) {
    void* map = ::mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (map != MAP_FAILED) {
      auto start = reinterpret_cast<uintptr_t>(map);
      uintptr_t aligned = (start + kArenaAlign - 1) & ~static_cast<uintptr_t>(kArenaAlign - 1);
      c->arena_map = map;
      c->arena_map_len = len;
      c->arena = reinterpret_cast<uint8_t*>(aligned);
      c->arena_blocks = arena_blocks;
    }
  }
  for (auto& st : c->stats) st.store(0);
  c->mode.store(QNTFS_RA_MFT);
  c->window.store(c->block > kMaxCachedRequest ? 1 : kMaxCachedRequest / c->block);
  for (auto& s : c->streams) s.store(-1);
  c->round_robin.store(0);
  c->mft_count.store(0);
  return c;
}

void qntfs_cache_destroy(qntfs_cache* cache) {
  if (!cache) return;
  for (Shard& s : cache->shards) {
    FreeShardMemory(cache, s);
    std::free(s.buckets);
  }
  if (cache->arena_map) ::munmap(cache->arena_map, cache->arena_map_len);
  delete cache;
}

void qntfs_cache_tune(qntfs_cache* cache, uint32_t mode, uint64_t window, uint64_t budget) {
  if (!cache) return;
  if (mode <= QNTFS_RA_MFT) cache->mode.store(mode, std::memory_order_relaxed);
  if (window) {
    uint64_t w = (window < (4u << 20) ? window : (4u << 20)) / cache->block;
    cache->window.store(w ? w : 1, std::memory_order_relaxed);
  }
  if (budget) {
    uint64_t blocks = budget / cache->block;
    uint64_t cap = (blocks > 64 ? blocks : 64) / 64;
    for (Shard& s : cache->shards) {
      std::lock_guard<std::mutex> lock(s.mu);
      s.capacity = cap;
    }
  }
}

uint64_t qntfs_cache_give_back(qntfs_cache* cache) {
  if (!cache) return 0;
  // Every shard at once: block bytes are taken from the arena and filled
  // only under their shard's lock, so with all of them held no block is
  // being filled and the arena can start over from its first block.
  for (Shard& s : cache->shards) s.mu.lock();
  uint64_t dropped = 0;
  for (Shard& s : cache->shards) {
    dropped += FreeShardMemory(cache, s);
    std::memset(s.buckets, 0, (s.bucket_mask + 1) * sizeof(Entry*));
    s.head = s.tail = s.spare = nullptr;
    s.chunks = nullptr;
    s.free_bytes = nullptr;
    s.count.store(0, std::memory_order_relaxed);
  }
  uint64_t used = cache->arena_next.load(std::memory_order_relaxed);
  if (used > cache->arena_blocks) used = cache->arena_blocks;
  if (used) ::madvise(cache->arena, used * cache->block, MADV_DONTNEED);
  cache->arena_next.store(0, std::memory_order_relaxed);
  for (Shard& s : cache->shards) s.mu.unlock();
  if (dropped) {
    Stat(cache, QNTFS_STAT_EVICTIONS, dropped);
    cache->stats[QNTFS_STAT_BLOCKS].fetch_sub(dropped, std::memory_order_relaxed);
  }
  return dropped * cache->block;
}

void qntfs_cache_tuning(qntfs_cache* cache, uint32_t* mode, uint64_t* window, uint64_t* budget) {
  if (!cache) {
    if (mode) *mode = QNTFS_RA_NONE;
    if (window) *window = 0;
    if (budget) *budget = 0;
    return;
  }
  if (mode) *mode = cache->mode.load(std::memory_order_relaxed);
  if (window) *window = cache->window.load(std::memory_order_relaxed) * cache->block;
  if (budget) {
    std::lock_guard<std::mutex> lock(cache->shards[0].mu);
    *budget = cache->shards[0].capacity * cache->block * kShards;
  }
}

void qntfs_cache_set_mft(qntfs_cache* cache, ntfs_reader* reader) {
  if (!cache || !reader) return;
  ntfs_reader_inode ino;
  if (ntfs_rd_inode_open(reader, NTFS_RD_MFT, &ino)) return;
  ntfs_reader_attr data;
  int err = ntfs_rd_attr_find(reader, &ino, 0x80, nullptr, 0, &data);
  ntfs_rd_inode_close(reader, &ino);
  if (err) return;
  const uint64_t cs = reader->info.cluster_size;
  const uint64_t B = cache->block;
  uint32_t n = cache->mft_count.load();
  for (uint64_t i = 0; i < data.run_count && n < kMaxMftRanges; i++) {
    const ntfs_reader_run& run = data.runs[i];
    if (run.hole || run.length == 0) continue;
    uint64_t first = static_cast<uint64_t>(run.lcn) * cs / B;
    uint64_t end_byte = static_cast<uint64_t>(run.lcn + run.length) * cs;
    cache->mft_first[n] = first;
    cache->mft_end[n] = (end_byte + B - 1) / B;
    n++;
  }
  ntfs_rd_attr_close(reader, &data);
  cache->mft_count.store(n, std::memory_order_release);
  if (n && cache->mode.load() == QNTFS_RA_MFT) {
    cache->window.store(B > 64 * 1024 ? 1 : 64 * 1024 / B);
  }
}

uint32_t qntfs_cache_mft_ranges(qntfs_cache* cache) { return cache ? cache->mft_count.load() : 0; }

uint64_t qntfs_cache_mft_extent_end(qntfs_cache* cache, uint64_t offset) {
  if (!cache) return 0;
  const uint64_t block = offset / cache->block;
  const uint32_t n = cache->mft_count.load(std::memory_order_acquire);
  for (uint32_t i = 0; i < n; i++) {
    if (block >= cache->mft_first[i] && block < cache->mft_end[i]) return cache->mft_end[i] * cache->block;
  }
  return 0;
}

uint64_t qntfs_cache_stat(qntfs_cache* cache, uint32_t index) {
  if (!cache || index >= QNTFS_STAT_COUNT) return 0;
  return cache->stats[index].load(std::memory_order_relaxed);
}

void qntfs_cache_stat_reset(qntfs_cache* cache) {
  if (!cache) return;
  for (uint32_t i = 0; i < QNTFS_STAT_COUNT; i++) {
    if (i != QNTFS_STAT_BLOCKS) cache->stats[i].store(0, std::memory_order_relaxed);
  }
}

void qntfs_bulk_begin() { t_bulk_depth++; }
void qntfs_bulk_end() {
  if (t_bulk_depth) t_bulk_depth--;
}

void qntfs_overlay_set(const qntfs_overlay* ranges, uint32_t count) {
  t_overlay = count ? ranges : nullptr;
  t_overlay_count = ranges ? count : 0;
}

void qntfs_exact_begin() { t_exact_depth++; }
void qntfs_exact_end() {
  if (t_exact_depth) t_exact_depth--;
}

namespace {

// The source of a read of `len` (> 0) bytes at `offset` into `buf`, or null
// when the source cannot read or the range is not on the device.
qntfs_source* ReadableSource(void* source, uint64_t offset, const void* buf, uint64_t len) {
  auto* src = static_cast<qntfs_source*>(source);
  if (!src || !src->aligned_read || src->block_size == 0 || !buf) return nullptr;
  uint64_t end;
  if (ntfs_rd::AddOverflow(offset, len, &end) || end > src->device_size) return nullptr;
  return src;
}

}  // namespace

int qntfs_read(void* source, uint64_t offset, void* buf, uint64_t len) {
  if (len == 0) return 0;
  qntfs_source* src = ReadableSource(source, offset, buf, len);
  if (!src) return Q_EIO;
  const uint64_t end = offset + len;  // checked above
  auto* out = static_cast<uint8_t*>(buf);
  for (uint32_t k = 0; k < t_overlay_count; k++) {
    const qntfs_overlay& o = t_overlay[k];
    if (o.source == src && o.bytes && offset >= o.offset && offset - o.offset <= o.length &&
        len <= o.length - (offset - o.offset)) {
      std::memcpy(out, o.bytes + (offset - o.offset), len);
      return 0;
    }
  }
  qntfs_cache* c = src->cache;
  const uint64_t aligned_end = AlignedEnd(src);
  if (!c || len > kMaxCachedRequest || end > aligned_end) {
    if (c && len > kMaxCachedRequest) Stat(c, QNTFS_STAT_BYPASS, 1);
    return UncachedRead(src, offset, out, len);
  }
  const uint64_t B = c->block;
  const uint64_t last = (end - 1) / B;
  uint64_t i = offset / B;
  while (i <= last) {
    const uint64_t bstart = i * B;
    const uint64_t from = offset > bstart ? offset - bstart : 0;
    const uint64_t to = end - bstart < B ? end - bstart : B;
    if (Hit(c, i, from, to, out + (bstart + from - offset))) {
      Stat(c, QNTFS_STAT_HITS, 1);
      i++;
      continue;
    }
    const uint64_t t_miss = qntfs_uptime_ns();
    uint64_t j = i;
    while (j < last && !Present(c, j + 1)) j++;
    Stat(c, QNTFS_STAT_MISSES, j - i + 1);
    // Read-ahead.
    const uint32_t mode = c->mode.load(std::memory_order_relaxed);
    const uint64_t window = c->window.load(std::memory_order_relaxed);
    bool ahead = false;
    int slot = -1;
    switch (mode) {
      case QNTFS_RA_SEQ:
        for (int k = 0; k < kStreams; k++) {
          int64_t s = c->streams[k].load(std::memory_order_relaxed);
          if (s >= 0 && static_cast<uint64_t>(s) <= i && i < static_cast<uint64_t>(s) + window) {
            slot = k;
            ahead = true;
            break;
          }
        }
        if (slot < 0) slot = static_cast<int>(c->round_robin.fetch_add(1) & 3);
        break;
      case QNTFS_RA_ALWAYS: ahead = true; break;
      case QNTFS_RA_BULK: ahead = t_bulk_depth > 0; break;
      case QNTFS_RA_MFT: ahead = InMft(c, i); break;
      default: break;
    }
    if (t_exact_depth > 0) ahead = false;
    if (ahead) {
      while (j - i + 1 < window && (j + 2) * B <= aligned_end && !Present(c, j + 1)) j++;
    }
    if (slot >= 0) c->streams[slot].store(static_cast<int64_t>(j + 1), std::memory_order_relaxed);
    const uint64_t rend = (j + 1) * B < aligned_end ? (j + 1) * B : aligned_end;
    const uint64_t t_alloc = qntfs_uptime_ns();
    bool owned = false;
    uint8_t* run = TakeRun(rend - bstart, &owned);
    Stat(c, QNTFS_STAT_ALLOC_NS, qntfs_uptime_ns() - t_alloc);
    if (!run) return Q_ENOMEM;
    Stat(c, QNTFS_STAT_READS, 1);
    int err = TimedRead(src, bstart, run, rend - bstart, true);
    if (err) {
      GiveRun(run, owned);
      return Q_EIO;
    }
    const uint64_t t_insert = qntfs_uptime_ns();
    for (uint64_t k = i; k <= j; k++) {
      const uint64_t kstart = k * B;
      const uint64_t valid = rend - kstart < B ? rend - kstart : B;
      Insert(c, k, run + (kstart - bstart), valid);
      if (k <= last) {
        const uint64_t f = offset > kstart ? offset - kstart : 0;
        const uint64_t t = end - kstart < B ? end - kstart : B;
        if (valid < t) {
          GiveRun(run, owned);
          return Q_EIO;
        }
        std::memcpy(out + (kstart + f - offset), run + (kstart - bstart) + f, t - f);
      }
    }
    GiveRun(run, owned);
    const uint64_t t_done = qntfs_uptime_ns();
    Stat(c, QNTFS_STAT_INSERT_NS, t_done - t_insert);
    Stat(c, QNTFS_STAT_MISS_NS, t_done - t_miss);
    i = j + 1;
  }
  return 0;
}

int qntfs_read_once(void* source, uint64_t offset, void* buf, uint64_t len) {
  if (len == 0) return 0;
  qntfs_source* src = ReadableSource(source, offset, buf, len);
  if (!src) return Q_EIO;
  return UncachedRead(src, offset, static_cast<uint8_t*>(buf), len, true);
}

uint64_t qntfs_prefetch(qntfs_source* source, const qntfs_range* ranges, uint64_t count) {
  if (!source || !source->cache || !source->aligned_read || !ranges || !source->block_size || !count) return 0;
  qntfs_cache* c = source->cache;
  const uint64_t B = c->block;
  const uint64_t per_read = B > kMaxCachedRequest ? 1 : kMaxCachedRequest / B;
  const uint64_t aligned_end = AlignedEnd(source);
  uint64_t reads = 0;
  for (uint64_t r = 0; r < count; r++) {
    const qntfs_range& range = ranges[r];
    if (range.length == 0 || range.offset >= aligned_end || range.length > aligned_end - range.offset) continue;
    const uint64_t last = (range.offset + range.length - 1) / B;
    for (uint64_t j = range.offset / B; j <= last;) {
      if (Present(c, j)) {
        j++;
        continue;
      }
      uint64_t e = j + 1;  // end of the run, exclusive
      while (e <= last && e - j < per_read && !Present(c, e)) e++;
      const uint64_t start = j * B;
      const uint64_t stop = e * B < aligned_end ? e * B : aligned_end;
      if (stop <= start) break;
      bool owned = false;
      uint8_t* buf = TakeRun(stop - start, &owned);
      if (!buf) break;
      Stat(c, QNTFS_STAT_READS, 1);
      reads++;
      if (TimedRead(source, start, buf, stop - start, true) == 0) {
        for (uint64_t k = j; k < e; k++) {
          const uint64_t ks = k * B;
          Insert(c, k, buf + (ks - start), stop - ks < B ? stop - ks : B);
        }
      }
      GiveRun(buf, owned);
      j = e;
    }
  }
  return reads;
}

int qntfs_cached(qntfs_source* source, uint64_t offset, uint64_t len) {
  if (!source || !source->cache || !len) return 1;
  qntfs_cache* c = source->cache;
  uint64_t end;
  if (ntfs_rd::AddOverflow(offset, len, &end)) return 0;
  for (uint64_t b = offset / c->block; b <= (end - 1) / c->block; b++) {
    if (!Present(c, b)) return 0;
  }
  return 1;
}

void* qntfs_alloc(void*, uint64_t size) {
  if (size >= kAlignedAllocBytes) {
    void* p = nullptr;
    return posix_memalign(&p, kRunAlign, size) == 0 ? p : nullptr;
  }
  return std::malloc(size ? size : 1);
}
void qntfs_free(void*, void* p) { std::free(p); }

uint64_t qntfs_uptime_ns() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC_RAW, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

qntfs_counters* qntfs_counters_create() {
  auto* t = new (std::nothrow) qntfs_counters;
  if (t) qntfs_count_reset(t);
  return t;
}

void qntfs_counters_destroy(qntfs_counters* table) { delete table; }

void qntfs_count(qntfs_counters* table, uint32_t slot) { qntfs_count_add(table, slot, 1); }

void qntfs_count_add(qntfs_counters* table, uint32_t slot, uint64_t n) {
  if (!table || slot >= 32) return;
  table->slots[slot].count.fetch_add(n, std::memory_order_relaxed);
}

void qntfs_count_time(qntfs_counters* table, uint32_t slot, uint64_t ns) {
  if (!table || slot >= 32) return;
  auto& s = table->slots[slot];
  s.total_ns.fetch_add(ns, std::memory_order_relaxed);
  uint64_t cur = s.max_ns.load(std::memory_order_relaxed);
  while (ns > cur && !s.max_ns.compare_exchange_weak(cur, ns, std::memory_order_relaxed)) {
  }
  s.count.store(s.count.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

uint64_t qntfs_count_get(qntfs_counters* table, uint32_t slot) {
  return table && slot < 32 ? table->slots[slot].count.load(std::memory_order_relaxed) : 0;
}
uint64_t qntfs_count_ns(qntfs_counters* table, uint32_t slot) {
  return table && slot < 32 ? table->slots[slot].total_ns.load(std::memory_order_relaxed) : 0;
}
uint64_t qntfs_count_max_ns(qntfs_counters* table, uint32_t slot) {
  return table && slot < 32 ? table->slots[slot].max_ns.load(std::memory_order_relaxed) : 0;
}

void qntfs_count_reset(qntfs_counters* table) {
  if (!table) return;
  for (auto& s : table->slots) {
    s.count.store(0, std::memory_order_relaxed);
    s.total_ns.store(0, std::memory_order_relaxed);
    s.max_ns.store(0, std::memory_order_relaxed);
  }
}
