// The buffer cache: metadata blocks of a vnode, found by logical block number.
//
// Each vnode owns a hash of its cached buffers.  A buffer is busy (owned by
// one thread) from buf_getblk until its release.  Clean released buffers wait
// on one global least-recently-used list under a byte budget
// (KVFS_BUF_START_BUDGET at start); delayed-write buffers (buf_bdwrite) stay off that list until they
// are written.  Device I/O of a buffer is the strategy's business: the
// vnode's strategy operation, or the device strategy for the device vnode.
// Every wait for a busy buffer obeys the wait limit (kvfs/kshim_wait.h).

#ifndef QM_KVFS_KPI_BUF_H_
#define QM_KVFS_KPI_BUF_H_

#include <cstdint>

#include "kvfs/kpi/vfs.h"

// Buffer flags (buf_flags).
enum : uint32_t {
  B_READ = 0x1,
  B_ASYNC = 0x2,
  B_NOCACHE = 0x4,
  B_DELWRI = 0x8,
  B_CLUSTER = 0x40,  // cluster I/O: blkno is a device block already
  B_META = 0x100,
  B_FUA = 0x400,     // cleared at release
};
// buf_getblk operations (BLK_ONLYVALID is bit 31, 0x80000000).
enum : int { BLK_READ = 0x1, BLK_WRITE = 0x2, BLK_META = 0x10, BLK_ONLYVALID = INT32_MIN };
// buf_invalidateblks / buf_invalblkno flags.
enum : int { BUF_WRITE_DATA = 0x1, BUF_SKIP_META = 0x2, BUF_WAIT = 0x1 };

// Finds or creates the buffer of a block and takes it busy (waiting while
// another thread holds it).  With BLK_ONLYVALID an uncached block answers
// null.  A busy buffer the caller already holds is fatal.
buf_t buf_getblk(vnode_t vp, daddr64_t lblkno, int size, int slpflag, int slptimeo,
                 int operation);
// buf_getblk that never waits: EBUSY at once (and *bpp null) while another
// thread holds the buffer busy, else 0 and *bpp what buf_getblk answers
// (null for an uncached block with BLK_ONLYVALID).  For a caller that some
// holder of the buffer may be waiting for.
int kshim_buf_getblk_nowait(vnode_t vp, daddr64_t lblkno, int size, int operation, buf_t* bpp);
// Get the buffer and read it unless its data is valid; the buffer stays busy
// (release it with buf_brelse) whatever the answer.
int buf_bread(vnode_t vp, daddr64_t lblkno, int size, kauth_cred_t cred, buf_t* bpp);
int buf_meta_bread(vnode_t vp, daddr64_t lblkno, int size, kauth_cred_t cred, buf_t* bpp);
// buf_meta_bread for a caller that knows where the buffer lies on the
// device: a buffer that must be read is read from device block `blkno` (in
// the units VNOP_BLOCKMAP answers) without asking the vnode's block mapping,
// and keeps that block for its later I/O; a buffer with valid data is
// answered as buf_meta_bread answers it.  EINVAL (nothing held) for a
// negative block.  For a caller that holds the buffer
// busy where the mapping would wait for a lock whose holder may wait for the
// buffer.
int kshim_buf_meta_bread_at(vnode_t vp, daddr64_t lblkno, int size, daddr64_t blkno, buf_t* bpp);
int buf_meta_breadn(vnode_t vp, daddr64_t lblkno, int size, daddr64_t* rablks, int* rasizes,
                    int nrablks, kauth_cred_t cred, buf_t* bpp);
// Writes the buffer; waits and releases it unless B_ASYNC (then the
// completion releases it).
int buf_bwrite(buf_t bp);
int buf_bawrite(buf_t bp);
// Marks the buffer for delayed write and releases it; 0.
int buf_bdwrite(buf_t bp);
// The delayed-write marking of buf_bdwrite without the release.
void kshim_buf_redirty(buf_t bp);
// The buffer's error once its I/O is done.
int buf_biowait(buf_t bp);
// Completes buffer I/O: runs the armed completion, or wakes waiters and
// releases an asynchronous buffer.
void buf_biodone(buf_t bp);
typedef void (*buf_callback_t)(buf_t bp, void* arg);
int buf_setcallback(buf_t bp, buf_callback_t callback, void* arg);
buf_callback_t buf_callback(buf_t bp);
void buf_brelse(buf_t bp);
// A buffer outside the cache: zeroed, busy, owned by the caller; free it
// with buf_free.
buf_t buf_alloc(vnode_t vp);
void buf_free(buf_t bp);
// Writes every delayed-write buffer of the vnode; with `wait`, waits for busy
// ones and for the gathered writes to finish.
void buf_flushdirtyblks(vnode_t vp, int wait, int flags, const char* msg);
// Drops every buffer of the vnode (writing delayed writes first with
// BUF_WRITE_DATA); 0.
int buf_invalidateblks(vnode_t vp, int flags, int slpflag, int slptimeo);
// Drops one cached idle buffer: 0, or 16 (EBUSY) for a busy one without
// BUF_WAIT.
int buf_invalblkno(vnode_t vp, daddr64_t lblkno, int flags);
void buf_setlblkno(buf_t bp, daddr64_t lblkno);
void buf_setdataptr(buf_t bp, uintptr_t data);

// Plain field accessors.
vnode_t buf_vnode(buf_t bp);
daddr64_t buf_lblkno(buf_t bp);
daddr64_t buf_blkno(buf_t bp);
void buf_setblkno(buf_t bp, daddr64_t blkno);
uint32_t buf_count(buf_t bp);
void buf_setcount(buf_t bp, uint32_t count);
uint32_t buf_size(buf_t bp);
void buf_setsize(buf_t bp, uint32_t size);
uintptr_t buf_dataptr(buf_t bp);
uint32_t buf_flags(buf_t bp);
void buf_setflags(buf_t bp, uint32_t flags);
void buf_clearflags(buf_t bp, uint32_t flags);
int buf_error(buf_t bp);
void buf_seterror(buf_t bp, int error);
void* buf_fsprivate(buf_t bp);
void buf_setfsprivate(buf_t bp, void* fsprivate);
int buf_valid(buf_t bp);
int buf_fromcache(buf_t bp);
void buf_markinvalid(buf_t bp);
void buf_clear(buf_t bp);
int buf_map(buf_t bp, caddr_t* address);
int buf_unmap(buf_t bp);

// The device I/O of a buffer through the device vnode `devvp` (mapping file
// blocks through the buffer vnode's block map when needed); completes the
// buffer.  `ap` is the strategy argument record.
int buf_strategy(vnode_t devvp, void* ap);

// The buffer cache's budget at start: 8 MiB.  A walk reads a directory's
// index blocks and its files' records close together, so a directory's
// worth of blocks is the working set (a directory of 1,000 files: about
// 1 MiB of records); a block evicted and read again comes from the host's
// page cache.  A listing of 100,000 files and an untar of 10,000 took as long
// with 16 MiB as with 64 MiB, and with 8 MiB as with 16 MiB, which left the
// listing's mount 7-8 MiB smaller at its peak (bench/RESULTS.md,
// 2026-12-19).  Busy and delayed-write buffers stay whatever the budget.
inline constexpr uint64_t KVFS_BUF_START_BUDGET = uint64_t{8} << 20;
// Clean buffers that their write made clean and nobody read since hold at
// most this part of the budget (a quarter: 2 MiB of 8) and give way first:
// an untar's $MFT blocks of new records are written once by a sync and read
// again only by the next walk, and they kept the budget full (5.5-7.6 of its
// 8 MiB at the untar's peak).  A read makes such a buffer an ordinary clean
// one.
inline constexpr uint64_t KVFS_BUF_WRITTEN_SHARE = 4;
// Budget of clean cached buffers in bytes (taken as given).  No guard.
void kvfs_set_buf_budget(uint64_t bytes);
// Frees every clean buffer on the LRU list (each counted as an eviction)
// and answers the bytes freed: the host gives the cache's memory back once
// requests have stopped.  Busy and delayed-write buffers stay.
uint64_t kvfs_buf_give_back(void);
// out[0] total bytes, out[1] LRU bytes, out[2] budget, out[3] evictions.
void kvfs_buf_stats(uint64_t out[4]);

#endif  // QM_KVFS_KPI_BUF_H_
