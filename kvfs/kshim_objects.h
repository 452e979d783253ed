// The layer's kernel objects (mounts, vnodes, buffers, pages, page lists) and
// the helpers its source files share.  Not for callers of the layer: they see
// only the handles of kvfs/kpi/.
//
// Locks, outermost first (a thread takes them only in this order):
//   vnode mutex (kshim_vnode.cpp)   life-cycle flags, reference counts, the
//                                   free and dead lists, mount vnode lists;
//   cache mutex (kshim_buf.cpp)     every buffer field, vnode buffer lists and
//                                   hashes, the buffer LRU;
//   page-cache mutex (kshim_ubc.cpp) pages, page-cache info, page lists' slots,
//                                   the page LRU;
//   gather mutex (kshim_dio.cpp)    the gather queue and in-flight counts;
//   engine mutex (kshim_dio.cpp)    the request queue and workers.
// None of them is held across a call into a file system or the host.

#ifndef QM_KVFS_KSHIM_OBJECTS_H_
#define QM_KVFS_KSHIM_OBJECTS_H_

#include <atomic>
#include <cstdint>
#include <new>

#include "kvfs/kpi/buf.h"
#include "kvfs/kpi/locks.h"
#include "kvfs/kpi/ubc.h"
#include "kvfs/kpi/vnode.h"
#include "kvfs/kshim_fatal.h"
#include "kvfs/kshim_wait.h"
#include "kvfs/kvfs_host.h"

struct bufhead;
struct ubc_info;

// A process-wide object that is never destroyed: worker threads that live
// for the process may still wait on it while the process exits (destroying a
// condition variable with waiters blocks).
template <class T>
class KshimGlobal {
 public:
  KshimGlobal() { new (storage_) T(); }
  KshimGlobal(const KshimGlobal&) = delete;
  KshimGlobal& operator=(const KshimGlobal&) = delete;
  T* get() { return std::launder(reinterpret_cast<T*>(storage_)); }
  T* operator->() { return get(); }
  T& operator*() { return *get(); }

 private:
  alignas(T) unsigned char storage_[sizeof(T)];
};

struct mount {
  struct vfsstatfs mnt_vfsstat;
  std::atomic<uint64_t> mnt_flag;
  void* mnt_data;                   // the file system's private pointer
  struct vfsioattr mnt_ioattr;
  vnode_t mnt_devvp;
  std::atomic<uint8_t> mnt_unmounting;
  std::atomic<uint8_t> mnt_forced;
  vnode_t mnt_vnodes;               // creation order; vnode mutex
  vnode_t* mnt_vnodes_tail;
  bool mnt_gone;                    // its unmount finished or its volume was abandoned; vnode mutex
  vnode_t mnt_wanted;               // vnodes a sync pass is to visit (vnode_sync_wanted); wanted mutex
  vnode_t* mnt_wanted_tail;
  uint64_t mnt_poison_gen;          // kshim_poison_resets() when it was made
};

// Vnode life-cycle flags (v_lflag).
enum : uint32_t {
  VL_RECYCLE = 0x1,
  VL_RECLAIMING = 0x2,
  VL_DEAD = 0x4,
  VL_NEEDINACTIVE = 0x8,
  VL_ININACTIVE = 0x10,
  VL_ONFREELIST = 0x20,
  VL_ROOT = 0x40,
  VL_SYSTEM = 0x80,
  VL_NOCACHE = 0x100,
  VL_NONAMECACHE = 0x200,
};

struct vnode {
  vnode_t v_mntnext;                // mount list; vnode mutex
  vnode_t* v_mntprev;
  vnode_t v_freenext;               // free or dead list; vnode mutex
  vnode_t* v_freeprev;
  mount_t v_mount;
  uint32_t v_type;                  // enum vtype
  void* v_data;                     // the file system's node
  vnop_handler_t* v_op;
  std::atomic<uint32_t> v_id;       // vid; raised at each reclaim
  int32_t v_iocount;                // vnode mutex
  int32_t v_usecount;               // vnode mutex
  int32_t v_kusecount;              // vnode mutex
  uint32_t v_aw_inflight;           // gathered writes in flight; gather mutex
  std::atomic<uint32_t> v_lflag;    // VL_*; changed under the vnode mutex
  thread_t v_owner;                 // reclaiming thread; vnode mutex
  vnode_t v_parent;                 // vnode mutex
  char* v_name;                     // own copy; vnode mutex
  dev_t v_rdev;
  uint32_t v_tag;
  uint32_t v_devblocksize;          // device vnode only
  uint64_t v_devsize;               // device vnode only
  const struct kvfs_host* v_host;   // device vnode only
  uint32_t v_physblksize;           // never set: 0
  struct ubc_info* v_ubcinfo;       // page-cache mutex
  struct bufhead* v_bufs;           // cache mutex
  // The mount's list of vnodes a sync pass is to visit (kshim_vnode.cpp):
  // links and the mount whose list it may join, under the wanted mutex
  // (innermost: taken under the vnode and page-cache mutexes, nothing under
  // it); the mark and its count are also read without it.
  vnode_t v_wantnext;
  vnode_t* v_wantprev;
  mount_t v_wantmount;              // set while on the mount's vnode list
  std::atomic<uint8_t> v_wanted;    // on the wanted list
  std::atomic<uint32_t> v_wantgen;  // raised at every vnode_sync_wanted
};

// Buffer state bits (b_state); cache mutex.
enum : uint32_t {
  BS_BUSY = 0x1,
  BS_DONE = 0x2,
  BS_CACHED = 0x4,
  BS_CALLBACK = 0x8,
  BS_FOUND = 0x10,
  BS_INVALID = 0x20,
};

struct buf {
  buf_t b_vnnext;                   // vnode buffer list
  buf_t* b_vnprev;
  buf_t b_hashnext;
  vnode_t b_vp;
  daddr64_t b_lblkno;
  daddr64_t b_blkno;
  uint32_t b_bufsize;
  uint32_t b_bcount;
  uint8_t* b_data;
  uint8_t b_ownsdata;
  // B_*: the owner's, except B_DELWRI, which changes only under the cache
  // mutex and is read under it by threads that do not own the buffer (a
  // flush looking for delayed writes) while the owner sets other bits:
  // hence atomic.
  std::atomic<uint32_t> b_flags{0};
  uint32_t b_state;                 // BS_*; cache mutex
  int32_t b_error;
  void* b_fsprivate;
  buf_callback_t b_iodone;
  void* b_iodone_arg;
  thread_t b_owner;
  buf_t b_lrunext;
  buf_t* b_lruprev;
  uint8_t b_onlru;    // 0, or the clean list it is on; cache mutex
  // Clean by its write and since then never read (cache mutex): it goes on
  // the written-back list.
  uint8_t b_written;
};

struct bufhead {
  buf_t bh_first;
  buf_t* bh_tail;
  uint32_t bh_delwri;               // buffers with B_DELWRI
  buf_t* bh_buckets;
  uint32_t bh_nbuckets;
  uint32_t bh_nhashed;
};

// Page-cache objects (kshim_ubc.cpp).
struct kpage {
  kpage* p_hnext;
  struct ubc_info* p_owner;
  kpage* p_lrunext;
  kpage** p_lruprev;
  uint64_t p_index;
  uint8_t* p_data;
  uint8_t p_valid;
  uint8_t p_dirty;
  uint8_t p_busy;
  uint8_t p_onlru;    // 0, or the clean list it is on (kPageLruUsed, kPageLruWritten)
  // Clean by a write-back and since then never read (page-cache mutex): it
  // goes on the written-back list.
  uint8_t p_written;
};

struct ubc_info {
  int64_t ui_size;
  kpage** ui_buckets;
  uint32_t ui_nbuckets;
  uint64_t ui_npages;
  uint64_t ui_ndirty;
  vnode_t ui_vnode;                 // its vnode (a page turning dirty asks for a sync pass's visit)
};

struct upl {
  upl_t u_next;                     // every live page list; page-cache mutex
  upl_t* u_prev;
  vnode_t u_vp;
  int64_t u_offset;                 // file offset of slot 0, page aligned
  int32_t u_count;                  // slots
  int32_t u_held;                   // pages still attached
  kpage** u_pages;
  upl_page_info_t* u_info;
  uint8_t* u_map;                   // contiguous copy, or null
};

// The busy waits of the caches and of vnodes: the whole seconds waited since
// `start_ns`, and whether the wait must give up (the volume is poisoned or
// more whole seconds than the wait limit have passed).
inline bool kshim_busy_wait_over(uint64_t start_ns, uint32_t* seconds) {
  uint64_t s = (kshim_now_ns() - start_ns) / qm::clock::kNanosPerSecond;
  *seconds = s > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(s);
  return kvfs_poisoned() != 0 || s > kshim_wait_limit();
}

// Shared between the layer's files.
bool kshim_buf_has_delwri(vnode_t vp);
// Readies an asynchronous write for the gatherer: false when its completion
// has an argument (it must run as the caller arranged); else clears the
// owner, so that the completion may release it on the gatherer's thread.
bool kshim_buf_prepare_gather(buf_t bp);
void kshim_buf_list_destroy(vnode_t vp);
// Creates the page-cache info of a regular file or symbolic link: 0 or 12.
int kshim_ubc_info_create(vnode_t vp, off_t size);
// Zeroes [offset, offset + length) of a page list, in its mapping when mapped
// and in the pages otherwise.  REQUIRES: the list holds the pages.
void kshim_upl_zero(upl_t upl, uint64_t offset, uint64_t length);
// Maps a page list about to be filled by kshim_cluster_fill: as ubc_upl_map,
// but the slots of present pages that are not valid are left as they come
// (the fill writes every byte of them), which spares their copy.  0 or 12.
int kshim_upl_map_for_fill(upl_t upl, vm_offset_t* address);
// Takes the cached, valid and idle page `index` busy (for a copy without the
// page-cache mutex), or answers null; kshim_ubc_page_return gives it back,
// dirtied when asked.
kpage* kshim_ubc_page_borrow(vnode_t vp, uint64_t index);
void kshim_ubc_page_return(kpage* p, bool dirty);
// The first run of absent pages at or after index `from` and below `to`,
// at most `max` pages: its first index (`to` when none) and length.
uint64_t kshim_ubc_absent_run(vnode_t vp, uint64_t from, uint64_t to, uint64_t max,
                              uint64_t* count);
// Cluster I/O of a page list's range (kshim_cluster.cpp), used by ubc_msync's
// helpers and advisory reads: fills the list's runs of present, not valid
// slots from the device (zeros past `filesize`).
int kshim_cluster_fill(vnode_t vp, upl_t upl, off_t filesize, cluster_callback_t callback,
                       void* arg);

// Mount and device-vnode objects for the host interface (and tests).
// A zeroed mount with empty lists, or null when memory is short.
mount_t kshim_mount_alloc(void);
// Frees a mount whose vnode list is empty: 0, or 16 (EBUSY, nothing freed)
// while vnodes remain on it.
int kshim_mount_free(mount_t mp);
// The mount is gone: its unmount finished, or its volume is abandoned (a
// poisoned volume that could not be unmounted; test programs).  Waits for
// the reclaims of its vnodes in flight (within the wait limit), then takes
// the vnodes still on it off the free list and keeps them there for good:
// neither the free-list trim nor a last reference reclaims a vnode of a gone
// mount, whose file system and device may be freed.  How many vnodes it kept
// (0 after a clean unmount).
uint64_t kshim_mount_retire(mount_t mp);
// The device vnode over `host` (type VBLK, device number 0x7f000000, block
// size 512, one use reference, identity 1), not on any mount list; null when
// memory is short.  `host` must outlive it.
vnode_t kshim_devvp_create(mount_t mp, const struct kvfs_host* host);
// Frees the device vnode after its buffers were written and dropped.
void kshim_devvp_free(vnode_t devvp);

// The front door's observer of reclaims: called for every vnode about to be
// reclaimed, on the reclaiming thread and without the layer's locks, after
// its pages and buffers went out and before the file system's reclaim (the
// vnode's identity and file-system node are still its own).  What the front
// door keeps by vnode goes there.  One observer; null removes it.
void kshim_vnode_set_reclaim_observer(void (*observer)(vnode_t vp));

// Statistics for tests and diagnostics.
struct kshim_vnode_stats {
  uint64_t freelist;        // vnodes on the free list now
  uint64_t deadlist;        // reclaimed vnodes waiting for reuse
  uint64_t reclaims;        // reclaims ever
  uint64_t trims;           // reclaims done by the free-list trim
  uint64_t reclaim_dropped; // reclaims that dropped dirty pages
};
void kshim_vnode_stats_get(struct kshim_vnode_stats* out);

#endif  // QM_KVFS_KSHIM_OBJECTS_H_
