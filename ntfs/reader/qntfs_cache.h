// The reader's block cache over a device source, with read-ahead, prefetch,
// per-thread bulk sections, statistics, and a table of timed operation
// counters for the module glue.
//
// `qntfs_read` is the `read` callback that the session hands to the reader
// (`ntfs_rd_io_ops`, with the source as its context): a cache of fixed-size
// blocks B = max(device block size, 4096), in 64 shards each with its own
// mutex, hash buckets and LRU list.  A miss reads the whole missing run with
// one device read; requests above 256 KiB bypass the cache so that large
// file reads do not evict metadata.  Read-ahead after a miss depends on the
// mode: "seq" (continuing one of four sequential streams), "none", "always",
// "bulk" (inside a bulk section of the calling thread) or "mft" (in one of
// $MFT's extents; the default).  Entries are never invalidated: the volume
// is read-only.
//
// Threading: any number of threads may read at once.  A shard's mutex is
// held only for lookup, LRU update, insert (with the first touch of a block's
// bytes) and eviction, never across a device read or a free, and no code
// holds two.  Statistics and counters are
// atomic; mode, window and stream slots are relaxed atomics.

#ifndef QM_NTFS_READER_QNTFS_CACHE_H_
#define QM_NTFS_READER_QNTFS_CACHE_H_

#include <cstdint>

#include "ntfs/reader/ntfs_reader.h"

struct qntfs_cache;

// A device the reader reads through (owned by the session).
struct qntfs_source {
  void* device;          // context handed to aligned_read
  uint64_t block_size;   // the device's block size in bytes (non-zero)
  uint64_t device_size;  // bytes
  // Reads the device; offset and length are multiples of block_size.
  int (*aligned_read)(void* device, uint64_t offset, void* buf, uint64_t len);
  qntfs_cache* cache;  // null for uncached reads
  // Optional: aligned_read into a buffer of the cache's own (a run read to
  // fill blocks), whose bytes nobody reads after a failure; null: aligned_read.
  int (*scratch_read)(void* device, uint64_t offset, void* buf, uint64_t len);
};

struct qntfs_range {
  uint64_t offset;
  uint64_t length;
};

// Read-ahead modes.
enum : uint32_t {
  QNTFS_RA_SEQ = 0,
  QNTFS_RA_NONE = 1,
  QNTFS_RA_ALWAYS = 2,
  QNTFS_RA_BULK = 3,
  QNTFS_RA_MFT = 4,
};

// Statistics indexes.
enum : uint32_t {
  QNTFS_STAT_HITS = 0,        // "cache_hits": blocks served from the cache
  QNTFS_STAT_MISSES = 1,      // "cache_misses": requested blocks not cached
  QNTFS_STAT_READS = 2,       // "device_reads": calls of aligned_read
  QNTFS_STAT_BYPASS = 3,      // "cache_bypass": requests above 256 KiB
  QNTFS_STAT_EVICTIONS = 4,   // "cache_evictions"
  QNTFS_STAT_BLOCKS = 5,      // "cache_blocks": blocks held now (a level)
  QNTFS_STAT_DEVICE_NS = 6,   // "device_ns": time in aligned_read
  QNTFS_STAT_MISS_NS = 7,     // "miss_ns": miss read through insert and copy
  QNTFS_STAT_DEVICE_BYTES = 8,  // "device_bytes": bytes asked of aligned_read
  QNTFS_STAT_INSERT_NS = 9,   // "insert_ns": inserting and copying after a miss
  QNTFS_STAT_ALLOC_NS = 10,   // "alloc_ns": taking the miss buffer
  QNTFS_STAT_COUNT = 11,
};

// The statistic names, in index order.
extern const char* const qntfs_cache_stat_names[QNTFS_STAT_COUNT];

// Null when the block size is 0, above 1 MiB or not a power of two, or when
// memory runs out.
qntfs_cache* qntfs_cache_create(uint64_t block_size, uint64_t budget);
void qntfs_cache_destroy(qntfs_cache* cache);
// Mode (values above 4 leave it), window in bytes (0 leaves it), budget in
// bytes (0 leaves it).
void qntfs_cache_tune(qntfs_cache* cache, uint32_t mode, uint64_t window, uint64_t budget);
void qntfs_cache_tuning(qntfs_cache* cache, uint32_t* mode, uint64_t* window, uint64_t* budget);
// Empties the cache and gives its memory back to the system (each block
// dropped counts as an eviction); the settings and the other statistics
// stay.  Answers the bytes of block data dropped.  Null: 0.
uint64_t qntfs_cache_give_back(qntfs_cache* cache);
// Records the extents of $MFT, for the "mft" read-ahead.
void qntfs_cache_set_mft(qntfs_cache* cache, ntfs_reader* reader);
uint32_t qntfs_cache_mft_ranges(qntfs_cache* cache);
// The end (a byte offset, exclusive) of the $MFT extent that holds the byte
// at `offset`, as qntfs_cache_set_mft recorded it; 0 when none holds it.
uint64_t qntfs_cache_mft_extent_end(qntfs_cache* cache, uint64_t offset);
uint64_t qntfs_cache_stat(qntfs_cache* cache, uint32_t index);
// Zeroes every statistic except "cache_blocks".
void qntfs_cache_stat_reset(qntfs_cache* cache);

// The calling thread's bulk sections (depth never below 0).
void qntfs_bulk_begin();
void qntfs_bulk_end();
// The calling thread's exact sections (depth never below 0): inside one a
// miss reads the blocks asked for and no more, in every read-ahead mode
// (a directory's own record, whose neighbours in $MFT its listing reads
// for itself).
void qntfs_exact_begin();
void qntfs_exact_end();
// The calling thread's overlay: bytes of the device it read itself.  While
// one is set, a cached read that lies whole within one of its ranges (of
// that range's source) is served from the range's bytes, neither from the
// cache nor into it (the index blocks a listing read for itself).  The
// ranges and their bytes must outlive the setting; null or 0 clears it.
struct qntfs_overlay {
  const qntfs_source* source;  // only reads of this source
  uint64_t offset;             // device bytes
  uint64_t length;
  const uint8_t* bytes;
};
void qntfs_overlay_set(const qntfs_overlay* ranges, uint32_t count);

// The cached read: the `read` member of ntfs_rd_io_ops, the source as context.
int qntfs_read(void* source, uint64_t offset, void* buf, uint64_t len);
// The `read_once` member: the same bounds, the device read past the cache
// (straight into buf where the range is whole device blocks, through
// scratch_read: the reader never reads such a buffer after a failure); the
// cache neither serves nor keeps the bytes.
int qntfs_read_once(void* source, uint64_t offset, void* buf, uint64_t len);
// Fills the cache for byte ranges; the number of device reads issued.
uint64_t qntfs_prefetch(qntfs_source* source, const qntfs_range* ranges, uint64_t count);
// 1 when every cache block of the range is present (also for a missing
// source, cache or length), else 0.
int qntfs_cached(qntfs_source* source, uint64_t offset, uint64_t len);

// The process allocator, for ntfs_rd_io_ops (the context is not used).
// Blocks of 64 KiB or more are page-aligned, so that a device read can go
// straight into them (the open's $UpCase table and $Bitmap pieces).
void* qntfs_alloc(void* ctx, uint64_t size);
void qntfs_free(void* ctx, void* p);

// Nanoseconds of the raw monotonic clock (not advancing while suspended).
uint64_t qntfs_uptime_ns();

// Timed operation counters: 32 slots of {count, total ns, maximum ns}.
struct qntfs_counters;
qntfs_counters* qntfs_counters_create();
void qntfs_counters_destroy(qntfs_counters* table);
void qntfs_count(qntfs_counters* table, uint32_t slot);
void qntfs_count_add(qntfs_counters* table, uint32_t slot, uint64_t n);
void qntfs_count_time(qntfs_counters* table, uint32_t slot, uint64_t ns);
uint64_t qntfs_count_get(qntfs_counters* table, uint32_t slot);
uint64_t qntfs_count_ns(qntfs_counters* table, uint32_t slot);
uint64_t qntfs_count_max_ns(qntfs_counters* table, uint32_t slot);
void qntfs_count_reset(qntfs_counters* table);

#endif  // QM_NTFS_READER_QNTFS_CACHE_H_
