// The device I/O engine, aligned device I/O, the device strategy and the
// asynchronous write gatherer.
//
// Engine: every host callback runs either directly on the calling thread or
// on a pool of worker threads (created on demand, at most 64).  Modes:
//   0  direct: always on the caller's thread;
//   1  queued: workers; the caller sleeps until done;
//   2  queued with a spin (the value at start): the caller of a read or a
//      write spins for the spin time (300 µs at start) before sleeping (the
//      caller of a cache flush sleeps at once), and keeps one reusable request
//      per thread; an idle worker spins too before sleeping (but not right
//      after a flush, and only one at a time), and a caller wakes a sleeping
//      worker only for a request that no spinning worker can take.  A thread
//      outside
//      every guarded kvfs call calls the host itself instead, under a watch
//      that keeps the time-out (see kshim_dio.cpp);
//   4  direct outside guarded kvfs calls, queued (as 2) inside them.
// A queued or watched request that does not come back within the wait limit
// ends in the K13 fatal; any other direct request has no time-out.  In
// every mode but 0 a read is first offered to the host's read_cached (when it
// has one): what the host answers from memory is done on the caller's thread,
// since it cannot hang, and only the rest is queued or watched.  A spin that finds it lost its
// processor for more than 0.5 ms (the machine is busier than its processors)
// pauses the engine's spinning, for 1 ms at first and up to 64 ms while such
// losses go on: callers and workers then sleep and are woken, which on a busy
// machine is far quicker than waiting for a yielded processor to come back.
// A spin looks for its answer between processor pause hints and yields the
// processor every 20 µs, or at every look while the thread it waits for last
// ran on the same processor (so that the two take turns on it).  Callers and
// idle workers each learn whether their spins pay: after spins that mostly
// ran out they sleep at once (spinning again now and then to look), and a
// spin lasts no longer than a few times what the last answers it saw needed.
//
// Aligned device I/O widens a request to the host's alignment with
// read-modify-write (a process-wide reader-writer lock keeps a widened write
// apart from every other device write), refuses requests past the device end,
// and can trace every request to a file.
//
// Gatherer: asynchronous writes of the device strategy can be handed to one
// thread that waits for the burst to settle (50 µs at start; asleep, in
// steps of a quarter of that, while writes still arrive), sorts by device
// offset and merges contiguous writes into device writes of at most 1 MiB
// (never merging when two of them overlap).

#ifndef QM_KVFS_KSHIM_DIO_H_
#define QM_KVFS_KSHIM_DIO_H_

#include <cstddef>
#include <cstdint>

#include "kvfs/kpi/vfs.h"
#include "kvfs/kvfs_host.h"

enum : int { KSHIM_DIO_READ = 0, KSHIM_DIO_WRITE = 1, KSHIM_DIO_FLUSH = 2, KSHIM_DIO_UNMAP = 3 };

// One piece of a transfer that goes to the device together with others.
struct kshim_dio_piece {
  uint64_t offset;
  void* buffer;
  uint64_t length;
};
// The most pieces that the engine has in flight for one caller at once.
enum : size_t { KSHIM_DIO_MAX_PIECES = 16 };

// The engine: runs one host callback of `kind`.  A write, flush or unmap on a
// host without a write callback answers 30 (EROFS); a flush without a flush
// callback answers 0; an unmap without an unmap callback 45 (ENOTSUP).
int kshim_dio_engine(const struct kvfs_host* host, int kind, uint64_t offset, void* buffer,
                     uint64_t length);
// The engine for several reads or writes at once: queued, each piece is
// handed to a worker of its own (KSHIM_DIO_MAX_PIECES at a time) and the
// caller waits once for all of them, with the time-out of a single request;
// direct, they run one after another on the caller's thread.  Answers the
// first error in the order of the pieces, 0 when all succeeded.
int kshim_dio_engine_many(const struct kvfs_host* host, int kind, const kshim_dio_piece* pieces,
                          size_t count);
// The entry for the checker's and the formatter's I/O: 5 when poisoned, 30
// for writes and flushes when the host has no write callback, else the engine.
int kshim_dio(const struct kvfs_host* host, int kind, uint64_t offset, void* buffer,
              uint64_t length);
// The host's flush through the engine, or 0 when it has none.
int kshim_dio_flush(const struct kvfs_host* host);
// The driver's names for the same two calls.
int kshim_dev_io(const struct kvfs_host* host, int kind, uint64_t offset, void* buffer,
                 uint64_t length);
int kshim_dev_flush(const struct kvfs_host* host);

// Aligned device I/O on a device vnode: 5 past the device end or when
// poisoned, 12 when a bounce buffer cannot be had, else the engine's answer.
int kshim_device_io(vnode_t devvp, int write, uint64_t offset, void* buffer, uint64_t length);
// Reads every piece as kshim_device_io would, with the pieces in flight
// together (kshim_dio_engine_many).  Nothing is read when a piece lies past
// the device end (5).  A failed piece fails the whole read: the answer is
// the first error in the order of the pieces, and the other pieces' buffers
// may hold device data or not.
int kshim_device_read_pieces(vnode_t devvp, const kshim_dio_piece* pieces, size_t count);
// Carries out a buffer's I/O on the device vnode and completes the buffer.
void kshim_device_strategy(vnode_t devvp, buf_t bp);

// Waits until the vnode has at most max(target, 0) gathered writes queued or
// in flight; past the wait limit the fatal
// "K2: %u async writes of vnode %p not done in %u s".  0.
int kshim_wait_vnode_writes(vnode_t vp, int target);
// Waits until no gathered write is queued or in flight ("K2: async writes not
// done in %u s" past the wait limit).
void kshim_wait_all_writes(void);

// Settings and statistics (no guard).
int kvfs_set_dio_mode(int mode);          // 0, 1, 2 or 4; else 22
int kvfs_dio_mode(void);
int kvfs_set_dio_spin(uint32_t microseconds);  // at most 10000; else 22
void kvfs_set_dio_passive(int on);
// out: requests, slow (a wait reached 5 s), timed out, done while spinning.
void kvfs_dio_counters(uint64_t out[4]);
uint64_t kvfs_dio_direct(void);
// The reads the host answered from memory (kvfs_host::read_cached) on the
// caller's thread; kvfs_dio_direct counts them too.
uint64_t kvfs_dio_from_memory(void);
// out: quality-of-service class of the last caller, of the last worker run.
void kvfs_dio_diag(int32_t out[2]);
void kvfs_set_awrite(int on);
void kvfs_set_aw_gather(uint64_t nanoseconds);
// out: writes queued, batches written, gather time in ns.
void kvfs_aw_stats(uint64_t out[3]);
// Opens (or with null closes) the device I/O trace file: 0 or an errno.  The
// file is opened without following links, created 0600, and only inside a
// directory that belongs to the caller and that no one else can write to.
// KSHIM_DIO_TRACE, when set and not empty, opens it at the first device I/O.
int kvfs_set_dio_trace(const char* path);

// For tests: replaces the clock that spins measure (nullptr: steady real
// time) and ends any pause of spinning.
void kshim_dio_test_spin_clock(uint64_t (*now)(void));
// 1 while spinning is paused because a spin lost its processor, else 0.
int kshim_dio_spin_paused(void);
// For tests: tells the spin rule of callers (side 0) or of idle workers
// (side 1) how one of their spins ended: it saw its answer after `ns`
// (paid), or it ran out.
void kshim_dio_test_spin_outcome(int side, int paid, uint64_t ns);
// For tests: out: the engine's workers, how many of them sleep, and how many
// spin for work.
void kshim_dio_test_workers(int out[3]);
// For tests: how many times a caller of the spinning modes woke a sleeping
// worker for its requests.
uint64_t kshim_dio_test_wakeups(void);
// For tests: how long that side's next wait spins, in ns, with the spin
// setting as the limit (0: it sleeps at once).  Counts as one wait.
uint64_t kshim_dio_test_spin_length(int side);

#endif  // QM_KVFS_KSHIM_DIO_H_
