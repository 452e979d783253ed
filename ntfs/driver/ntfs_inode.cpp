// The inode cache: one hash of 8,192 chains for every volume, creation and
// matching of inodes, their vnodes, and freeing them at reclaim.
//
// A getter that finds an inode still loading (NInoAlloc) or being reclaimed
// sleeps on the inode's address in slices of one second (each time-out
// counted) and walks the chain again; the loader wakes it with
// ntfs_inode_wakeup.  The hash mutex is released by every sleep and before
// any vnode reference is taken.

#include "ntfs/driver/ntfs_inode.h"

#include <sys/stat.h>

#include <atomic>
#include <cstddef>
#include <cstring>
#include <ctime>

#include "kvfs/kpi/kern_misc.h"
#include "kvfs/kpi/ubc.h"
#include "kvfs/kpi/vfs.h"
#include "kvfs/kshim_fatal.h"
#include "kvfs/kshim_wait.h"
#include "ntfs/core/ntfs_log.h"
#include "ntfs/driver/ntfs_home_image.h"
#include "ntfs/driver/ntfs_jdiag.h"
#include "ntfs/driver/ntfs_journal.h"
#include "ntfs/driver/ntfs_mft.h"
#include "ntfs/driver/ntfs_read.h"
#include "ntfs/driver/ntfs_sysctl.h"
#include "ntfs/driver/ntfs_vfsops.h"
#include "ntfs/driver/ntfs_vnops.h"
#include "ntfs/driver/ntfs_volume.h"
#include "ntfs/layout/ntfs_attr_record.h"
#include "platform/errno/qerrno.h"

// These three arrays are recognised by address, not by content: an inode whose key carries one of
// these pointers borrows the array, while the same text in another buffer is copied.
ntfschar NTFS_I30[5] = {'$', 'I', '3', '0', 0};
ntfschar NTFS_AFP_AFPINFO[12] = {'A', 'F', 'P', '_', 'A', 'f', 'p', 'I', 'n', 'f', 'o', 0};
ntfschar NTFS_AFP_RESOURCE[13] = {'A', 'F', 'P', '_', 'R', 'e', 's', 'o', 'u', 'r', 'c', 'e', 0};

namespace {

// Must stay a power of two: Bucket picks a chain by masking with kBuckets - 1, and
// ntfs_inode_hash_init refuses a table whose mask differs.
constexpr uint32_t kBuckets = 8192;
constexpr int kPriorityInode = 16;  // PINOD
constexpr int kOwnSlots = 64;

ntfs_inode** g_hash = nullptr;
lck_mtx_t* g_hash_lock = nullptr;

// Marks a thread that is inside vnode_create. A slot is claimed by swapping `thread` from null to
// the claimer. `parent` can be a plain pointer because only the claiming thread writes it, and
// readers look at it only after finding their own thread in the slot.
struct OwnSlot {
  std::atomic<thread_t> thread;
  const ntfs_inode* parent;
};
OwnSlot g_own[kOwnSlots];

bool IsConstantName(const ntfschar* name) {
  return name == NTFS_I30 || name == NTFS_AFP_AFPINFO || name == NTFS_AFP_RESOURCE;
}

// Only the record number and the device count, so an inode and its attribute inodes share one
// chain and Matches has to tell them apart. With dev 5, record 8190 gives 8195 & 8191 = chain 3.
uint32_t Bucket(const ntfs_volume* vol, uint64_t mft_no) {
  return static_cast<uint32_t>(mft_no + static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(vol->dev)))) &
         (kBuckets - 1);
}

// A key of type 0 asks for the inode itself, any other type for an attribute inode, which must
// also agree in name. The raw flag has to agree in both cases, so raw and plain inodes of one
// attribute are cached side by side.
bool Matches(const ntfs_inode* ni, const ntfs_volume* vol, const ntfs_inode_key* key) {
  if (ni->vol != vol || ni->mft_no != key->mft_no) return false;
  const bool raw = key->raw != 0;
  if (NIno(ni, NInoAttr)) {
    if (key->type == 0 || ni->type != key->type || NIno(ni, NInoRaw) != raw) return false;
    return ntfs_names_equal(ni->name, ni->name_len, key->name, key->name_len, NVolCaseSensitive(vol),
                            vol->upcase, vol->upcase_len);
  }
  return key->type == 0 && NIno(ni, NInoRaw) == raw;
}

lck_grp_t* Grp() { return ntfs_lock_grp; }
lck_attr_t* Attr() { return ntfs_lock_attr; }

// The locks of an inode, in one block of their own (one allocation instead
// of eight); the inode's lock pointers point into it, `lock` at its start.
struct InodeLocks {
  lck_rw_t lock;
  lck_rw_t rl;
  lck_rw_t attr_list_rl;
  lck_rw_t attr_list;
  lck_mtx_t mrec;
  lck_mtx_t extent;
  lck_mtx_t attr_inodes;
  lck_spin_t size;
};
// FreeLocks gets the whole block back from ni->lock alone, which works only while `lock` is the
// first member.
static_assert(offsetof(InodeLocks, lock) == 0);

// On failure the lock pointers are left unset, and FreeLocks takes a null ni->lock to mean that
// there is no block to destroy.
bool AllocLocks(ntfs_inode* ni) {
  auto* l = static_cast<InodeLocks*>(kshim_alloc(sizeof(InodeLocks)));
  if (l == nullptr) return false;
  lck_rw_init(&l->lock, Grp(), Attr());
  lck_rw_init(&l->rl, Grp(), Attr());
  lck_rw_init(&l->attr_list_rl, Grp(), Attr());
  lck_rw_init(&l->attr_list, Grp(), Attr());
  lck_mtx_init(&l->mrec, Grp(), Attr());
  lck_mtx_init(&l->extent, Grp(), Attr());
  lck_mtx_init(&l->attr_inodes, Grp(), Attr());
  lck_spin_init(&l->size, Grp(), Attr());
  ni->lock = &l->lock;
  ni->rl.lock = &l->rl;
  ni->attr_list_rl.lock = &l->attr_list_rl;
  ni->attr_list_lock = &l->attr_list;
  ni->mrec_lock = &l->mrec;
  ni->extent_lock = &l->extent;
  ni->attr_inodes_lock = &l->attr_inodes;
  ni->size_lock = &l->size;
  return true;
}

void FreeLocks(ntfs_inode* ni) {
  if (ni->lock == nullptr) return;
  auto* l = reinterpret_cast<InodeLocks*>(ni->lock);
  lck_rw_destroy(&l->lock, Grp());
  lck_rw_destroy(&l->rl, Grp());
  lck_rw_destroy(&l->attr_list_rl, Grp());
  lck_rw_destroy(&l->attr_list, Grp());
  lck_mtx_destroy(&l->mrec, Grp());
  lck_mtx_destroy(&l->extent, Grp());
  lck_mtx_destroy(&l->attr_inodes, Grp());
  lck_spin_destroy(&l->size, Grp());
  kshim_free(l);
}

// The destructor is called by hand because NewInode constructs the inode with placement new in
// kshim_alloc memory. The locks go first, since their block is reached through the inode.
void FreeInodeMemory(ntfs_inode* ni) {
  ntfs_home_free(ni);
  FreeLocks(ni);
  ni->~ntfs_inode();
  kshim_free(ni);
}

// A new inode for `key` (not in the cache yet), or null.
ntfs_inode* NewInode(ntfs_volume* vol, const ntfs_inode_key* key) {
  void* mem = kshim_alloc(sizeof(ntfs_inode));
  if (mem == nullptr) {
    ntfs_log_error("ntfs_inode_hash_get", vol->mp, "Failed to allocate new ntfs_inode.");
    return nullptr;
  }
  auto* ni = new (mem) ntfs_inode();
  // The inode is born busy: once it is chained, other getters sleep in FindLocked until
  // ntfs_inode_wakeup or reclaim clears these bits. NInoAlloc also shows the caller of
  // ntfs_inode_hash_get that it received a new inode and has to load it.
  ni->state.store(NInoLoading | NInoAlloc);
  ni->mft_no = key->mft_no;
  ni->type = key->type;
  ni->vol = vol;
  ni->block_size = vol->sector_size;
  ni->block_size_shift = vol->sector_size_shift;
  ni->uid = vol->uid;
  ni->gid = vol->gid;
  ni->compressed_size = -1;
  ni->index_highest_block = -1;
  // A failure is only noted here and in the name allocation below, so that one exit undoes
  // whatever was built.
  bool ok = AllocLocks(ni);
  if (key->type == AT_INDEX_ALLOCATION) NInoSet(ni, NInoMstRecords);
  if (key->raw) NInoSet(ni, NInoRaw);
  if (key->type != 0) NInoSet(ni, NInoAttr);
  if (ok && key->name_len != 0) {
    if (IsConstantName(key->name)) {
      // Borrowed, not copied: each place that frees a name tests IsConstantName first.
      ni->name = const_cast<ntfschar*>(key->name);
    } else {
      ni->name = static_cast<ntfschar*>(kshim_alloc((size_t{key->name_len} + 1) * sizeof(ntfschar)));
      if (ni->name == nullptr) {
        ok = false;
      } else {
        memcpy(ni->name, key->name, size_t{key->name_len} * sizeof(ntfschar));
      }
    }
    ni->name_len = key->name_len;
  }
  if (!ok) {
    ntfs_log_error("ntfs_inode_hash_get", vol->mp, "Failed to initialize new ntfs_inode.");
    if (ni->name != nullptr && !IsConstantName(ni->name)) kshim_free(ni->name);
    FreeInodeMemory(ni);
    return nullptr;
  }
  return ni;
}

// Walks the chain for a ready match.  REQUIRES: the hash mutex held; it is
// held again on return.  Busy matches are waited for.
ntfs_inode* FindLocked(ntfs_volume* vol, const ntfs_inode_key* key, const char* wmesg) {
  const uint32_t b = Bucket(vol, key->mft_no);
  for (;;) {
    ntfs_inode* ni = g_hash[b];
    for (; ni != nullptr; ni = ni->hash_next) {
      if (Matches(ni, vol, key)) break;
    }
    if (ni == nullptr) return nullptr;
    if (!NIno(ni, NInoAlloc) && !NIno(ni, NInoReclaiming)) return ni;
    struct timespec ts = {1, 0};
    // msleep drops the hash mutex while asleep and takes it again before returning. The chain may
    // have changed and `ni` may have been freed by then, so the search restarts from the head
    // whatever the result.
    const int rc = msleep(ni, g_hash_lock, kPriorityInode, wmesg, &ts);
    if (rc == Q_EWOULDBLOCK) {
      ntfs_stat_inc(NTFS_STAT_inode_wait_timeouts);
      bool still = false;
      // `ni` may be gone after the sleep, so it is first looked for by address alone. Its flags
      // are read only if it is still chained. An inode found ready after a time-out means that the
      // slice ran out without a wakeup reaching this thread, and that is counted separately.
      for (ntfs_inode* p = g_hash[b]; p != nullptr; p = p->hash_next) still |= p == ni;
      if (still && !NIno(ni, NInoAlloc) && !NIno(ni, NInoReclaiming)) ntfs_stat_inc(NTFS_STAT_inode_wait_lost);
    }
  }
}

// REQUIRES: the hash mutex held. hash_prev holds the address of the pointer that leads to this
// inode (the bucket head or the previous inode's hash_next), so Unchain needs neither the bucket
// nor a walk.
void Chain(ntfs_inode* ni) {
  const uint32_t b = Bucket(ni->vol, ni->mft_no);
  ni->hash_next = g_hash[b];
  if (ni->hash_next != nullptr) ni->hash_next->hash_prev = &ni->hash_next;
  ni->hash_prev = &g_hash[b];
  g_hash[b] = ni;
}

void Unchain(ntfs_inode* ni) {
  // Null means never chained or already taken out, which makes a second call harmless.
  if (ni->hash_prev == nullptr) return;
  *ni->hash_prev = ni->hash_next;
  if (ni->hash_next != nullptr) ni->hash_next->hash_prev = ni->hash_prev;
  ni->hash_next = nullptr;
  ni->hash_prev = nullptr;
}

// Uses the same back-pointer scheme as the hash chains, but under the volume's own mutex. The hash
// mutex is not held here or in reclaim's matching removal, so the two locks are never nested in
// this code.
void AddToVolume(ntfs_inode* ni) {
  ntfs_volume* vol = ni->vol;
  lck_mtx_lock(vol->inodes_lock);
  ni->inodes_next = vol->inodes;
  if (ni->inodes_next != nullptr) ni->inodes_next->inodes_prev = &ni->inodes_next;
  ni->inodes_prev = &vol->inodes;
  vol->inodes = ni;
  lck_mtx_unlock(vol->inodes_lock);
}

}  // namespace

// ---- the hash -------------------------------------------------------------------------

int ntfs_inode_hash_init(void) {
  unsigned long mask = 0;
  g_hash = static_cast<ntfs_inode**>(hashinit(static_cast<int>(kBuckets), 0, &mask));
  g_hash_lock = lck_mtx_alloc_init(Grp(), Attr());
  // The mask is checked because Bucket relies on kBuckets - 1 and not on what hashinit returned.
  // The deinit call copes with a half-built state, as it tests each pointer by itself.
  if (g_hash == nullptr || g_hash_lock == nullptr || mask != kBuckets - 1) {
    ntfs_log_error("ntfs_inode_hash_init", nullptr, "Failed to allocate ntfs inode hash table.");
    ntfs_inode_hash_deinit();
    return Q_ENOMEM;
  }
  return 0;
}

// Releases the table and its mutex only; inodes still chained are not visited. Both pointers are
// reset, so a repeated call does nothing.
void ntfs_inode_hash_deinit(void) {
  if (g_hash_lock != nullptr) lck_mtx_free(g_hash_lock, Grp());
  g_hash_lock = nullptr;
  if (g_hash != nullptr) kshim_free(g_hash);
  g_hash = nullptr;
}

// Returns null when nothing matches. An inode with a vnode comes back with a reference on that
// vnode; one without a vnode comes back with no reference at all.
ntfs_inode* ntfs_inode_hash_lookup(ntfs_volume* vol, const ntfs_inode_key* key) {
  for (;;) {
    lck_mtx_lock(g_hash_lock);
    ntfs_inode* ni = FindLocked(vol, key, "ntfs_inode_hash_list_find_nolock");
    if (ni == nullptr) {
      lck_mtx_unlock(g_hash_lock);
      return nullptr;
    }
    vnode_t vn = ni->vn;
    if (vn == nullptr) {
      lck_mtx_unlock(g_hash_lock);
      return ni;
    }
    // The id is read while the mutex keeps reclaim from detaching the vnode. Once the mutex is
    // dropped the vnode may be recycled for another file; vnode_getwithvid then fails on the
    // changed id and the search starts again.
    const uint32_t vid = vnode_vid(vn);
    lck_mtx_unlock(g_hash_lock);
    if (vnode_getwithvid(vn, vid) == 0) return ni;
  }
}

ntfs_inode* ntfs_inode_hash_get(ntfs_volume* vol, const ntfs_inode_key* key) {
  ntfs_inode* fresh = nullptr;
  for (;;) {
    lck_mtx_lock(g_hash_lock);
    ntfs_inode* ni = FindLocked(vol, key, "ntfs_inode_hash_list_find_nolock");
    if (ni == nullptr) {
      // The allocation is done with the mutex dropped, so the chain must be searched again before
      // inserting. If another thread got in first, `fresh` is surplus and that thread's inode is
      // returned.
      if (fresh == nullptr) {
        lck_mtx_unlock(g_hash_lock);
        fresh = NewInode(vol, key);
        if (fresh == nullptr) return nullptr;
        continue;  // look again: another thread may have inserted it meanwhile
      }
      // Inserted under the same hold of the mutex as the search that found nothing, so two threads
      // cannot both chain an inode for one key. Joining the volume's list can wait until after the
      // unlock, because finders still sleep on NInoAlloc.
      Chain(fresh);
      lck_mtx_unlock(g_hash_lock);
      AddToVolume(fresh);
      return fresh;
    }
    vnode_t vn = ni->vn;
    if (vn == nullptr) {
      lck_mtx_unlock(g_hash_lock);
      if (fresh != nullptr) FreeInodeMemory(fresh);
      return ni;
    }
    const uint32_t vid = vnode_vid(vn);
    lck_mtx_unlock(g_hash_lock);
    if (vnode_getwithvid(vn, vid) == 0) {
      if (fresh != nullptr) {
        if (fresh->name != nullptr && !IsConstantName(fresh->name)) kshim_free(fresh->name);
        FreeInodeMemory(fresh);
      }
      return ni;
    }
  }
}

// Unlike the getters, this neither sleeps nor takes a vnode reference. A busy match counts as not
// found, and *out is then left untouched. The base_ni handed out is not held by any reference.
bool ntfs_inode_hash_peek(ntfs_volume* vol, const ntfs_inode_key* key, ntfs_inode_peek* out) {
  lck_mtx_lock(g_hash_lock);
  ntfs_inode* ni = g_hash[Bucket(vol, key->mft_no)];
  for (; ni != nullptr; ni = ni->hash_next) {
    if (Matches(ni, vol, key)) break;
  }
  bool found = false;
  if (ni != nullptr && !NIno(ni, NInoAlloc) && !NIno(ni, NInoReclaiming)) {
    out->base_ni = NIno(ni, NInoAttr) ? ni->base_ni : ni;
    lck_spin_lock(ni->size_lock);
    out->data_size = ni->data_size;
    lck_spin_unlock(ni->size_lock);
    out->link_count = ni->link_count;
    out->deleted = NIno(ni, NInoDeleted);
    found = true;
  }
  lck_mtx_unlock(g_hash_lock);
  return found;
}

void ntfs_inode_mark_deleted(ntfs_inode* ni) {
  lck_mtx_lock(g_hash_lock);
  // The test-and-set makes the unchaining happen once, and reclaim uses the same test. From here
  // on a getter for this record number creates a new inode, while this one lives until it is
  // reclaimed.
  if (!NInoTestSet(ni, NInoDeleted)) Unchain(ni);
  lck_mtx_unlock(g_hash_lock);
}

void ntfs_inode_wakeup(ntfs_inode* ni) {
  // With the mutex held, the bits cannot be cleared between FindLocked's test and its msleep.
  // Without it, a waiter that misses the wakeup goes on when its one-second slice ends.
  const bool locked = ntfs_tunable(NTFS_TUN_inode_wakeup_locked) != 0;
  if (locked) lck_mtx_lock(g_hash_lock);
  NInoClear(ni, NInoLoading | NInoAlloc);
  wakeup(ni);
  if (locked) lck_mtx_unlock(g_hash_lock);
}

// ---- vnodes ---------------------------------------------------------------------------

namespace {

// Only the top four bits of the mode hold the file type: 0x81A4 (octal 100644) masks to 0x8000 and
// gives VREG. A mode with no known type gives VNON.
enum vtype VnodeTypeOfMode(uint16_t mode) {
  switch (mode & 0xF000) {
    case 0x1000: return VFIFO;
    case 0x2000: return VCHR;
    case 0x4000: return VDIR;
    case 0x6000: return VBLK;
    case 0x8000: return VREG;
    case 0xA000: return VLNK;
    case 0xC000: return VSOCK;
    default: return VNON;
  }
}

}  // namespace

int ntfs_inode_vnode_create(ntfs_inode* ni, bool is_system, vnode_t parent, struct componentname* cn,
                            bool no_parent) {
  ntfs_volume* vol = ni->vol;
  const bool attr = NIno(ni, NInoAttr);
  const enum vtype type = attr ? VREG : VnodeTypeOfMode(ni->mode);
  vnode_fsparam p{};
  p.vnfs_mp = vol->mp;
  p.vnfs_vtype = type;
  p.vnfs_str = NTFS_FS_NAME;
  p.vnfs_dvp = no_parent ? nullptr : parent;
  p.vnfs_fsnode = ni;
  p.vnfs_vops = ntfs_vnodeop_p;
  // Attribute inodes of the root directory carry the same record number, so they have to be
  // excluded or they would be marked as the root too.
  p.vnfs_markroot = ni->mft_no == FILE_root && !attr;
  p.vnfs_marksystem = is_system;
  p.vnfs_rdev = static_cast<dev_t>(ni->rdev);
  lck_spin_lock(ni->size_lock);
  p.vnfs_filesize = (type == VREG || type == VDIR || type == VLNK) ? ni->data_size : 0;
  lck_spin_unlock(ni->size_lock);
  p.vnfs_cnp = cn;
  p.vnfs_flags = VNFS_ADDFSREF;
  // Without VNFS_NOCACHE, vnode_create enters the name in the name cache itself. MAKEENTRY is
  // therefore cleared, so that the caller does not enter it a second time.
  if (parent != nullptr && !no_parent && cn != nullptr && (cn->cn_flags & MAKEENTRY)) {
    cn->cn_flags &= ~MAKEENTRY;
  } else {
    p.vnfs_flags |= VNFS_NOCACHE;
  }
  int slot = -1;
  const thread_t me = current_thread();
  // vnode_create may reclaim other vnodes on this same thread, and the slot lets that reclaim
  // notice where it is running. If all slots are taken, creation goes on unrecorded and
  // ntfs_inode_in_own_vnode_create answers false for it.
  for (int i = 0; i < kOwnSlots; i++) {
    thread_t expected = nullptr;
    if (g_own[i].thread.compare_exchange_strong(expected, me)) {
      slot = i;
      g_own[i].parent = parent != nullptr ? static_cast<const ntfs_inode*>(vnode_fsnode(parent)) : nullptr;
      break;
    }
  }
  vnode_t vn = nullptr;
  const int err = vnode_create(VNCREATE_FLAVOR, VCREATESIZE, &p, &vn);
  if (slot >= 0) {
    // `parent` is cleared before the slot is given up. The other way round, the store could wipe
    // the parent of the thread that claims the slot next.
    g_own[slot].parent = nullptr;
    g_own[slot].thread.store(nullptr);
  }
  // ni->vn is still null here, so the inode remains the caller's to dispose of.
  if (err != 0) return err;
  vnode_settag(vn, NTFS_VNODE_TAG);
  ni->vn = vn;
  // Record numbers are compared, not pointers, so attribute inodes of that record are logged as
  // well. In `bits`, the low three bits are flags, bits 16 to 39 the low 24 bits of the file size,
  // and the bits from 40 up the page-cache size. A directory of 0x1000 bytes contributes 2 |
  // 0x10000000.
  if (vol->deleted_ni != nullptr && ni->mft_no == vol->deleted_ni->mft_no) {
    uint64_t bits = 0;
    if (type == VDIR) bits |= 2;
    if (attr && ni->type == AT_INDEX_ALLOCATION) bits |= 1;
    if (is_system) bits |= 4;
    bits |= (static_cast<uint64_t>(p.vnfs_filesize) & 0xFFFFFF) << 16;
    bits |= static_cast<uint64_t>(ubc_getsize(vn)) << 40;
    jdiag_event(54, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(vn)), ni->mft_no << 24, bits);
  }
  return 0;
}

// With `any` set, vol and mft_no are ignored, which is why ntfs_vn_reclaim_count can pass null and
// 0. Otherwise the answer is whether the parent recorded by this thread's creation has that record
// number on that volume.
bool ntfs_inode_in_own_vnode_create(const ntfs_volume* vol, uint64_t mft_no, bool any) {
  const thread_t me = current_thread();
  for (auto& s : g_own) {
    if (s.thread.load() != me) continue;
    if (any) return true;
    return s.parent != nullptr && s.parent->vol == vol && s.parent->mft_no == mft_no;
  }
  return false;
}

void ntfs_vn_reclaim_count(void) {
  ntfs_stat_inc(NTFS_STAT_vn_reclaims);
  if (ntfs_inode_in_own_vnode_create(nullptr, 0, true)) ntfs_stat_inc(NTFS_STAT_vn_reclaims_nested);
}

void ntfs_inode_mark_archive(ntfs_inode* base) {
  // Records below this limit are never marked: on a volume of major version 3, record 11 is
  // skipped and record 12 qualifies. Directories qualify only when they are encrypted.
  const uint64_t first_user = base->vol->major_ver >= 2 ? 12 : 11;
  if ((!S_ISDIR(base->mode) || NIno(base, NInoEncrypted)) && base->mft_no >= first_user) {
    // Every write marks it, while page-outs of the same file read the
    // attributes (ntfs_vnop_blockmap) without the inode's lock.
    ntfs_inode_attributes_set(base, FILE_ATTR_ARCHIVE, true);
    NInoSet(base, NInoAttributesDirty);
  }
}

// The counter moves only when the flag really changes, here and in the clearing function, so
// repeated calls leave nr_pending_free equal to the number of flagged inodes.
void ntfs_inode_pending_free_set(ntfs_inode* ni) {
  if (!NInoTestSet(ni, NInoPendingFree)) ni->vol->nr_pending_free.fetch_add(1);
}

void ntfs_inode_pending_free_clear(ntfs_inode* ni) {
  if (NInoTestClear(ni, NInoPendingFree)) ni->vol->nr_pending_free.fetch_sub(1);
}

void ntfs_inode_metadata_changed(ntfs_inode* base) {
  ntfs_time_set(base->last_mft_change_time, ntfs_time_now());
  NInoSet(base, NInoTimesDirty);
  ntfs_inode_mark_archive(base);
}

// ---- reclaim ------------------------------------------------------------------------

int ntfs_inode_reclaim(ntfs_inode* ni) {
  if (ni == nullptr) return 0;
  ntfs_volume* vol = ni->vol;
  const bool attr = NIno(ni, NInoAttr);
  j_inode_gone(ni);
  // A base inode outlives its attribute inodes: ask each busy one to go.
  if (!attr && ni->nr_extents >= 0) {
    uint64_t start = 0;
    bool warned = false;
    for (;;) {
      // The array entry may be used only under this mutex: an attribute inode takes itself out of
      // the array under it, further down in its own reclaim, before its memory is freed.
      lck_mtx_lock(ni->attr_inodes_lock);
      if (ni->nr_attr_inodes == 0) {
        lck_mtx_unlock(ni->attr_inodes_lock);
        break;
      }
      ntfs_inode* a = ni->attr_inodes[ni->nr_attr_inodes - 1];
      const uint32_t atype = a->type;
      if (!NIno(a, NInoDeleted) && a->vn != nullptr && vnode_get(a->vn) == 0) {
        vnode_t avn = a->vn;
        // The reference is dropped only after the unlock, because the put may run the attribute
        // inode's reclaim on this thread, and that takes the same mutex.
        vnode_recycle(avn);
        lck_mtx_unlock(ni->attr_inodes_lock);
        vnode_put(avn);
      } else {
        lck_mtx_unlock(ni->attr_inodes_lock);
      }
      // One the journal holds until its pages are logged goes after the
      // next commit: ask for it now.
      if (start == 0) j_request_commit(vol, 0);
      kshim_yield();
      if (start == 0) start = kshim_now_ns();
      const uint64_t waited_ms = (kshim_now_ns() - start) / 1000000;
      if (waited_ms >= 2000 && !warned) {
        warned = true;
        ntfs_log_warning("ntfs_inode_reclaim", vol->mp,
                         "Reclaim of inode 0x%llx waits for its busy attribute inode (type 0x%x) for "
                         "%llu ms and goes on waiting.",
                         static_cast<unsigned long long>(ni->mft_no), atype,
                         static_cast<unsigned long long>(waited_ms));
        ntfs_stat_inc(NTFS_STAT_c3_trap_reclaim_wait);
      }
    }
    if (start != 0) {
      const uint64_t ms = (kshim_now_ns() - start) / 1000000;
      // Capped because the statistic is a signed 32-bit number.
      ntfs_stat_max(NTFS_STAT_reclaim_wait_max_ms, static_cast<int32_t>(ms > INT32_MAX ? INT32_MAX : ms));
    }
  }
  if (!attr && NIno(ni, NInoVdlLagging) && !NIno(ni, NInoDeleted) && ni->link_count != 0 &&
      !ntfs_volume_dead(vol)) {
    ntfs_stat_inc(NTFS_STAT_vdl_lost);
  }
  // The flag and the unchaining happen under one hold of the mutex, so no getter can pick up the
  // inode afterwards. An inode already marked deleted left its chain earlier.
  lck_mtx_lock(g_hash_lock);
  NInoSet(ni, NInoReclaiming);
  if (!NInoTestSet(ni, NInoDeleted)) Unchain(ni);
  NInoClear(ni, NInoLoading | NInoAlloc);
  lck_mtx_unlock(g_hash_lock);
  // Threads asleep on this address walk the chain again and no longer find the inode. Without the
  // wakeup they would sit out the rest of their slice.
  wakeup(ni);
  if (ni->vn != nullptr) {
    // Cuts the vnode's pointer back to the inode, which would otherwise dangle once the memory is
    // freed below.
    vnode_clearfsnode(ni->vn);
    ni->vn = nullptr;
  }
  // The flag must be given back before the inode disappears, or the volume's pending count would
  // stay too high for good.
  if (NIno(ni, NInoPendingFree)) {
    ntfs_stat_inc(NTFS_STAT_c3_unlink_lost);
    ntfs_inode_pending_free_clear(ni);
  }
  if (ni->nr_extents > 0) {
    for (int32_t i = 0; i < ni->nr_extents; i++) ntfs_inode_reclaim(ni->extent_inodes[i]);
    kshim_free(ni->extent_inodes);
    ni->extent_inodes = nullptr;
    ni->nr_extents = 0;
  }
  // Leaves the base's array, which is what the base's own reclaim waits for above. Later entries
  // move down to close the gap: removing index 1 of 4 moves two pointers.
  if (attr && ni->nr_extents == -1 && ni->base_ni != nullptr) {
    ntfs_inode* base = ni->base_ni;
    lck_mtx_lock(base->attr_inodes_lock);
    for (int32_t i = 0; i < base->nr_attr_inodes; i++) {
      if (base->attr_inodes[i] != ni) continue;
      memmove(&base->attr_inodes[i], &base->attr_inodes[i + 1],
              sizeof(ntfs_inode*) * static_cast<size_t>(base->nr_attr_inodes - i - 1));
      base->nr_attr_inodes--;
      break;
    }
    lck_mtx_unlock(base->attr_inodes_lock);
    ni->nr_extents = 0;
    ni->base_ni = nullptr;
  }
  ntfs_rl_free(&ni->rl.rl);
  ntfs_rl_free(&ni->attr_list_rl.rl);
  if (ni->attr_list != nullptr) kshim_free(ni->attr_list);
  if (ni->attr_inodes != nullptr) kshim_free(ni->attr_inodes);
  if (ni->symlink_target != nullptr) kshim_free(ni->symlink_target);
  ntfs_inode_free_private(ni);
  ntfs_mft_record_buffer_free(ni);
  if (ni->name != nullptr && !IsConstantName(ni->name)) kshim_free(ni->name);
  lck_mtx_lock(vol->inodes_lock);
  if (ni->inodes_prev != nullptr) {
    *ni->inodes_prev = ni->inodes_next;
    if (ni->inodes_next != nullptr) ni->inodes_next->inodes_prev = ni->inodes_prev;
  }
  // Whoever empties the list while the flag is set frees the volume. The flag is tested and
  // cleared under the mutex, so one thread alone sees `last` as true. The freeing waits until the
  // mutex, reached through the volume, is released and the inode is gone.
  const bool last = vol->inodes == nullptr && (vol->flags.load() & NTFS_VOL_FREE_WITH_LAST_INODE);
  if (last) NVolClearFlags(vol, NTFS_VOL_FREE_WITH_LAST_INODE);
  lck_mtx_unlock(vol->inodes_lock);
  FreeInodeMemory(ni);
  if (last) ntfs_volume_free(vol);
  return 0;
}

// With a vnode, only the reference is dropped and reclaim comes later through the vnode. Without
// one, the inode is reclaimed at once, except an extent inode, which its base reclaims.
void ntfs_inode_put(ntfs_inode* ni) {
  if (ni == nullptr) return;
  if (ni->vn != nullptr) {
    vnode_put(ni->vn);
  } else if (!ntfs_inode_is_extent(ni)) {
    ntfs_inode_reclaim(ni);
  }
}

// ---- times --------------------------------------------------------------------------

ntfs_time ntfs2utc(uint64_t t) {
  // The difference from 1970 is signed (times before 1970 have negative
  // seconds and nanoseconds from 0 up); the way back, in unsigned
  // arithmetic, restores every stored value.
  const auto d = static_cast<int64_t>(t - NTFS_TIME_OFFSET);
  // Division truncates toward zero, so a negative remainder borrows one second. One unit before
  // 1970, d = -1, gives sec 0 and rem -1, corrected to sec -1 and rem 9999999, that is 999999900
  // ns.
  int64_t sec = d / 10000000;
  int64_t rem = d % 10000000;
  if (rem < 0) {
    sec -= 1;
    rem += 10000000;
  }
  return ntfs_time{sec, rem * 100};
}

// Negative seconds wrap around in unsigned arithmetic and the sum still comes out right: {-1,
// 999999900} gives -10000000 + 9999999 = -1 relative to the offset. Nanoseconds below a full 100
// are dropped, so 199 counts as one unit.
uint64_t utc2ntfs(ntfs_time t) {
  return static_cast<uint64_t>(t.tv_sec) * 10000000u + static_cast<uint64_t>(t.tv_nsec / 100) +
         NTFS_TIME_OFFSET;
}
