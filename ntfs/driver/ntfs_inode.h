// The driver's in-memory record of one NTFS file, one attribute of a file, or
// one extent MFT record of a file, and the inode cache that keeps at most one
// record per identity.
//
// Three kinds of inode:
//   base inode       a file or directory, keyed by its MFT record number
//                    (key type 0);
//   attribute inode  (NInoAttr) one attribute of a base inode (a named $DATA
//                    stream, the $I30 index, an index bitmap, AFP_AfpInfo,
//                    AFP_Resource), keyed by record number, type and name;
//                    has its own vnode and points at its base;
//   extent inode     an extent MFT record of a base inode with an attribute
//                    list; keyed like a base inode, never given a vnode.
//
// The cache is one hash table of 8,192 chains shared by every mounted volume,
// guarded by one global mutex (the hash mutex), which also guards the
// NInoLoading, NInoAlloc, NInoDeleted and NInoReclaiming transitions.  The
// hash mutex is never held while sleeping or while taking vnode references.
//
// Locks of an inode, outermost first:
//   lock (rw)            the inode lock, taken by the vnode operations
//   rl.lock (rw)         the runlist; $MFT's is taken before a busy $MFT
//                        buffer, never after one (ntfs_volume.h)
//   mrec_lock            from record map to unmap, when $MFT buffers hold
//                        several records; held, a thread may allocate an
//                        extension record (the volume's MFT bitmap lock,
//                        then $MFT's runlist lock to grow $MFT), so a map
//                        waits for it without $MFT's runlist lock, except
//                        for $MFT's and $Volume's records, which callers
//                        holding that lock map (ntfs_mft.cpp)
//   extent_lock          nr_extents and extent_inodes of a base inode
//   attr_inodes_lock     the attribute-inode array of a base inode
//   attr_list_lock (rw)  the attribute list image
//   size_lock (spin)     allocated_size, data_size, initialized_size; never
//                        held across another lock
// A base inode is locked before its attribute inodes, an inode before its raw
// inode.  `state` changes only with atomic OR/AND (NIno*Set/Clear below).

#ifndef QM_NTFS_DRIVER_NTFS_INODE_H_
#define QM_NTFS_DRIVER_NTFS_INODE_H_

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <ctime>

#include "kvfs/kpi/buf.h"
#include "kvfs/kpi/locks.h"
#include "kvfs/kpi/vnode.h"
#include "ntfs/core/ntfs_unistr.h"
#include "ntfs/driver/ntfs_runlist.h"
#include "ntfs/layout/ntfs_mft_record.h"

struct ntfs_volume;
struct ntfs_attr_cursor;
struct ntfs_wof_state;
struct ntfs_dirhint;
struct ntfs_index_page_copies;

// State bits (`state`).
enum : uint32_t {
  NInoLoading = 0x1,                // being loaded; other getters wait
  NInoAlloc = 0x2,                  // newly allocated, not yet read
  NInoDeleted = 0x4,                // out of the cache; never found again
  NInoReclaiming = 0x8,             // being freed
  NInoAttrList = 0x10,              // the base record has an $ATTRIBUTE_LIST
  NInoAttrListNonRes = 0x20,        // the attribute list is non-resident
  NInoAttr = 0x40,                  // attribute inode
  NInoMstRecords = 0x80,            // data of multi-sector protected records (index allocation, $MFT)
  NInoNonResident = 0x100,          // data non-resident (index inode: $INDEX_ALLOCATION present)
  NInoCompressed = 0x200,
  NInoEncrypted = 0x400,
  NInoSparse = 0x800,
  NInoSystemFile = 0x1000,         // $MFT, $MFTMirr, $MFT/$BITMAP, $Bitmap: metadata of the volume itself
  NInoIndexSound = 0x2000,          // index inode: its whole B+tree walked without damage since it was loaded
  NInoRecordDirty = 0x4000,         // mark the mapped record dirty at unmap
  NInoRaw = 0x8000,                 // raw view of a compressed or encrypted stream (in the key)
  NInoTimesDirty = 0x10000,
  NInoAttributesDirty = 0x20000,
  NInoSizesDirty = 0x40000,
  NInoValidBackupTime = 0x100000,
  NInoBackupTimeDirty = 0x200000,
  NInoValidFinderInfo = 0x400000,
  NInoFinderInfoDirty = 0x800000,
  NInoPendingFree = 0x1000000,      // record released on disk while the inode lives
  NInoFullSyncNeeded = 0x2000000,
  NInoMappedWrite = 0x4000000,
  NInoVdlLagging = 0x8000000,       // on-disk initialized size lags the one in memory
  NInoPreallocated = 0x10000000,
  NInoSizeLagging = 0x20000000,     // on-disk data size lags the one in memory
  NInoParked = 0x40000000,          // parked in $Extend\$Deleted
};

// An inode's time: Unix seconds and nanoseconds.
struct ntfs_time {
  int64_t tv_sec;
  int64_t tv_nsec;
};

// An inode's times change while its lock is held only shared (a write inside
// the initialized data, the access time of a read or a listing) or not at
// all (a page-out of mapped pages, a named stream's write stamping its
// base), while write-back and getattr read them under a shared hold: every
// access that can meet such a change goes through these, one atomic access
// per half.  A reader can find the halves of two stamps only while the
// writer has yet to set NInoTimesDirty, and the write-back that mark asks
// for stores the whole time again.
inline ntfs_time ntfs_time_get(const ntfs_time& t) {
  auto& w = const_cast<ntfs_time&>(t);
  return {std::atomic_ref<int64_t>(w.tv_sec).load(std::memory_order_relaxed),
          std::atomic_ref<int64_t>(w.tv_nsec).load(std::memory_order_relaxed)};
}
inline void ntfs_time_set(ntfs_time& t, ntfs_time v) {
  std::atomic_ref<int64_t>(t.tv_sec).store(v.tv_sec, std::memory_order_relaxed);
  std::atomic_ref<int64_t>(t.tv_nsec).store(v.tv_nsec, std::memory_order_relaxed);
}

// The runlist of an inode's data, with its lock.
struct ntfs_rl {
  ntfs_runlist rl;
  lck_rw_t* lock;
};

// Members are ordered to leave next to no padding (the size is kept below):
// every file the kernel keeps has one.
struct ntfs_inode {
  ntfs_inode* hash_next;           // chain links; hash mutex
  ntfs_inode** hash_prev;
  ntfs_volume* vol;
  vnode_t vn;                      // the vnode, or null (extent inodes; before creation)
  uint64_t journal_ticket;
  std::atomic<struct ntfs_home_table*> home;  // its protected blocks as on disk, or null; set once (ntfs_home_image.h)
  uint32_t nr_opens;
  uint32_t wal_pin;                // 1-based place of its journal pin, 0 = none (journal state mutex)
  lck_rw_t* lock;                  // the inode lock
  lck_spin_t* size_lock;           // guards the three sizes
  int64_t allocated_size;          // size_lock
  int64_t data_size;               // size_lock
  int64_t initialized_size;        // size_lock
  std::atomic<uint32_t> state;     // NIno*; atomic OR/AND only
  uint32_t block_size;             // I/O block: the sector size; an index inode's block size
  uint64_t mft_no;                 // record number (48 bits)
  uint16_t seq_no;                 // sequence number of the record
  uint16_t mode;                   // S_IF* type and permission bits
  uint32_t link_count;             // hard links (0: deleted)
  uint32_t uid, gid;
  dev_t rdev;                      // block or character special files
  uint32_t file_attributes;        // FILE_ATTR_* as in $STANDARD_INFORMATION
  uint32_t reparse_tag;            // with FILE_ATTR_REPARSE_POINT
  ntfs_time creation_time, last_data_change_time, last_mft_change_time, last_access_time,
      backup_time;
  uint8_t finder_info[32];
  char* symlink_target;            // NUL-terminated UTF-8, or null
  uint32_t symlink_target_len;
  uint32_t park_hash;
  ntfs_wof_state* wof;             // WOF state, or null (freed at reclaim)
  ntfschar* name;                  // attribute name (shared constants are not copied)
  uint32_t name_len;               // units
  uint32_t type;                   // AT_DATA, AT_INDEX_ALLOCATION, or the attribute's type
  ntfs_rl rl;                      // runlist of the data

  // MFT record mapping (ntfs_mft.cpp).
  lck_mtx_t* mrec_lock;            // held from map to unmap with several records per buffer
  union {
    buf_t mrec_buf;                // one record per buffer: the $MFT buffer held busy while mapped
    daddr64_t mrec_block;          // several per buffer: the device block of the record's $MFT buffer, noted
                                   // when a map read it (0: not known); the unmap reads the buffer back from there
  };
  uint8_t* mrec_copy;              // private copy of the record (several per buffer); freed when the inode goes quiet
  ntfs_mft_record* mrec;           // the mapped record handed out, or null
  ntfs_inode* mrec_mft_ni;         // $MFT while mapped

  uint32_t attr_list_size;         // bytes of the attribute list
  uint32_t attr_list_alloc;        // its buffer size (multiple of 1024)
  uint8_t* attr_list;              // the $ATTRIBUTE_LIST value, with NInoAttrList
  ntfs_rl attr_list_rl;            // runlist of a non-resident list
  lck_rw_t* attr_list_lock;

  int64_t compressed_size;         // -1 at creation
  // Compressed or sparse data: 2^(cluster shift + compression unit) and its
  // shift and clusters (below).  Index inodes: bytes per index VCN and its
  // shift (below).
  uint32_t compression_block_size;
  uint32_t index_vcn_size;
  uint32_t collation_rule;         // index inodes
  std::atomic<uint32_t> page_changes;  // index inodes: dirty page unmaps and dumps
  int64_t index_highest_block;     // highest index block in use, -1 unknown
  ntfs_index_page_copies* page_copies; // kept across directory listings (index code)
  ntfs_dirhint* dirhints;          // readdir positions (directory code)
  uint16_t dirhint_tag;
  uint8_t nr_dirhints;
  uint8_t block_size_shift;        // of block_size
  uint8_t rename_or_park;
  uint8_t compression_block_size_shift;
  uint8_t compression_block_clusters;
  uint8_t index_vcn_size_shift;

  lck_mtx_t* extent_lock;          // nr_extents, extent_inodes
  // Base inode: attached extent inodes (0 none).  Extent or attribute inode:
  // -1 while base_ni is valid, 0 after it was detached.
  int32_t nr_extents;
  int32_t nr_attr_inodes;
  lck_mtx_t* attr_inodes_lock;     // the attribute-inode array of a base inode
  int32_t attr_inodes_alloc;       // bytes
  uint32_t vdl_takers;             // size_lock: syncs that took NInoVdlLagging and have not stored the size yet
  ntfs_inode** extent_inodes;      // base inode: its extent inodes
  ntfs_inode* base_ni;             // extent or attribute inode: its base
  ntfs_inode** attr_inodes;        // base inode: its attribute inodes
  lck_mtx_t* base_attr_lock;       // attribute inode: the base's attr_inodes_lock

  ntfs_inode* inodes_next;         // the volume's list; inodes_lock
  ntfs_inode** inodes_prev;
};
static_assert(sizeof(ntfs_inode) <= 544, "every kept file has an inode: keep it small");

// The three sizes of an inode, read together under its size lock.
struct ntfs_inode_sizes {
  int64_t allocated, data, initialized;
};
inline ntfs_inode_sizes ntfs_inode_sizes_get(ntfs_inode* ni) {
  lck_spin_lock(ni->size_lock);
  const ntfs_inode_sizes s{ni->allocated_size, ni->data_size, ni->initialized_size};
  lck_spin_unlock(ni->size_lock);
  return s;
}
inline void ntfs_inode_sizes_set(ntfs_inode* ni, const ntfs_inode_sizes& s) {
  lck_spin_lock(ni->size_lock);
  ni->allocated_size = s.allocated;
  ni->data_size = s.data;
  ni->initialized_size = s.initialized;
  lck_spin_unlock(ni->size_lock);
}

inline bool NIno(const ntfs_inode* ni, uint32_t bit) { return (ni->state.load() & bit) != 0; }

// `file_attributes` of a live inode: writes holding its lock shared, and
// page-outs holding none, mark the archive bit while others read or change
// the word; every such access is atomic.
inline uint32_t ntfs_inode_attributes(const ntfs_inode* ni) {
  return std::atomic_ref<uint32_t>(const_cast<ntfs_inode*>(ni)->file_attributes).load(std::memory_order_relaxed);
}
inline void ntfs_inode_attributes_set(ntfs_inode* ni, uint32_t bits, bool on) {
  std::atomic_ref<uint32_t> a(ni->file_attributes);
  if (on) {
    a.fetch_or(bits, std::memory_order_relaxed);
  } else {
    a.fetch_and(~bits, std::memory_order_relaxed);
  }
}
// The bits that give a sync pass something to write (with the dirty pages,
// which the page cache reports): setting one puts the inode's vnode on the
// list of those the next pass visits (vnode_sync_wanted), after the bit, so
// that a pass that looks at the inode after taking it off the list sees it.
inline constexpr uint32_t kNInoSyncPending = NInoTimesDirty | NInoAttributesDirty | NInoSizesDirty |
                                             NInoBackupTimeDirty | NInoFinderInfoDirty | NInoVdlLagging |
                                             NInoSizeLagging;
inline void NInoSyncWanted(ntfs_inode* ni, uint32_t bits) {
  if ((bits & kNInoSyncPending) != 0 && ni->vn != nullptr) vnode_sync_wanted(ni->vn);
}
inline void NInoSet(ntfs_inode* ni, uint32_t bits) {
  ni->state.fetch_or(bits);
  NInoSyncWanted(ni, bits);
}
inline void NInoClear(ntfs_inode* ni, uint32_t bits) { ni->state.fetch_and(~bits); }
// Atomically sets `bit` and answers whether it was set before.
inline bool NInoTestSet(ntfs_inode* ni, uint32_t bit) {
  const bool was = (ni->state.fetch_or(bit) & bit) != 0;
  NInoSyncWanted(ni, bit);
  return was;
}
inline bool NInoTestClear(ntfs_inode* ni, uint32_t bit) { return ni->state.fetch_and(~bit) & bit; }

inline bool NInoAttrInode(const ntfs_inode* ni) { return NIno(ni, NInoAttr); }
inline bool NInoNonResidentData(const ntfs_inode* ni) { return NIno(ni, NInoNonResident); }
// An extent inode: not an attribute inode, with a base.
inline bool ntfs_inode_is_extent(const ntfs_inode* ni) {
  return !NIno(ni, NInoAttr) && ni->nr_extents == -1;
}

// The inode of a vnode, and back.
inline ntfs_inode* NTFS_I(vnode_t vp) { return static_cast<ntfs_inode*>(vnode_fsnode(vp)); }

// The shared constant names: attribute inodes named so point at these
// instead of copies (compared by pointer in the size bookkeeping).
extern ntfschar NTFS_I30[5];          // "$I30"
extern ntfschar NTFS_AFP_AFPINFO[12]; // "AFP_AfpInfo"
extern ntfschar NTFS_AFP_RESOURCE[13];// "AFP_Resource"
enum : uint32_t { NTFS_I30_LEN = 4, NTFS_AFP_AFPINFO_LEN = 11, NTFS_AFP_RESOURCE_LEN = 12 };

// ---- the inode cache (ntfs_inode.cpp) ------------------------------------------

// Cache key: a base or extent inode has type 0 and no name.
struct ntfs_inode_key {
  uint64_t mft_no;
  const ntfschar* name;
  uint32_t name_len;
  uint32_t type;
  int32_t raw;
};

// Allocates the table and the hash mutex (driver start): 0 or ENOMEM
// ("Failed to allocate ntfs inode hash table.").
int ntfs_inode_hash_init(void);
void ntfs_inode_hash_deinit(void);

// A cached, ready inode with an I/O reference on its vnode (waiting while it
// loads or is reclaimed), or null.
ntfs_inode* ntfs_inode_hash_lookup(ntfs_volume* vol, const ntfs_inode_key* key);
// The cached inode (as lookup), or a new one in the cache with NInoLoading
// and NInoAlloc set and no vnode; null only when memory runs out.
ntfs_inode* ntfs_inode_hash_get(ntfs_volume* vol, const ntfs_inode_key* key);

// What ntfs_inode_hash_peek reports of a cached, ready inode.
struct ntfs_inode_peek {
  ntfs_inode* base_ni;
  int64_t data_size;
  uint32_t link_count;
  bool deleted;
};
// Without waiting or references: true and *out for a cached, ready inode.
bool ntfs_inode_hash_peek(ntfs_volume* vol, const ntfs_inode_key* key, ntfs_inode_peek* out);

// Creates the inode's vnode: regular for an attribute inode, else from
// `mode`; root for record 5; system when asked.  The vnode carries an I/O
// reference for the caller.  0 or vnode_create's error.
int ntfs_inode_vnode_create(ntfs_inode* ni, bool is_system, vnode_t parent,
                            struct componentname* cn, bool no_parent);
// Takes the inode out of the cache (NInoDeleted): it is never found again.
void ntfs_inode_mark_deleted(ntfs_inode* ni);
// Makes a loaded inode ready: clears NInoLoading and NInoAlloc and wakes the
// threads waiting for it.
void ntfs_inode_wakeup(ntfs_inode* ni);
// Frees an inode given up: by the vnode reclaim, or a read that failed.
// Accepts null; 0.
int ntfs_inode_reclaim(ntfs_inode* ni);
// Counts a vnode reclaim (vn_reclaims, vn_reclaims_nested).
void ntfs_vn_reclaim_count(void);
// Whether the calling thread is inside vnode_create for one of the driver's
// inodes (for (vol, mft_no) as parent unless `any`).
bool ntfs_inode_in_own_vnode_create(const ntfs_volume* vol, uint64_t mft_no, bool any);
void ntfs_inode_pending_free_set(ntfs_inode* ni);
// Marks a changed file for backup: sets FILE_ATTR_ARCHIVE (and
// NInoAttributesDirty) on a base inode that is not a directory (an encrypted
// directory counts as a file) and lies past the volume's own files.
void ntfs_inode_mark_archive(ntfs_inode* base);
void ntfs_inode_pending_free_clear(ntfs_inode* ni);
// A change of what a base inode holds besides its data (a stream added or
// removed): its status-change time to now, times dirty, the archive rule.
void ntfs_inode_metadata_changed(ntfs_inode* base);

// ---- reading inodes (ntfs_inode_read.cpp) --------------------------------------

// Lock modes of the getters.
enum : int { NTFS_LOCK_NONE = 0, NTFS_LOCK_SHARED = 1, NTFS_LOCK_EXCLUSIVE = 2 };
// Extended-attribute option bits of ntfs_attr_inode_get_or_create, with the
// platform's values (create: fail with EEXIST when present; replace: never
// create, ENOENT when absent).  Prefixed: the host's <sys/xattr.h> defines
// XATTR_CREATE and XATTR_REPLACE as macros with other numbers.
enum : int { NTFS_XATTR_NOFOLLOW = 0x1, NTFS_XATTR_CREATE = 0x2, NTFS_XATTR_REPLACE = 0x4 };

// The base inode of record `mft_no`, read and ready, with a vnode I/O
// reference for the caller and locked as asked.  ENOENT for a record not in
// use, an extent record or a deleted file; EIO for corruption (the volume is
// marked); ENOMEM.
int ntfs_inode_get(ntfs_volume* vol, uint64_t mft_no, bool is_system, int lock, ntfs_inode** out,
                   vnode_t parent, struct componentname* cn);
// The index inode (type $INDEX_ALLOCATION) of the named index of `base`, with
// a vnode I/O reference, not locked.
int ntfs_index_inode_get(ntfs_inode* base, const ntfschar* name, uint32_t name_len,
                         bool is_system, ntfs_inode** out);
// A cached attribute inode only: ENOENT when not cached or stale.
int ntfs_attr_inode_lookup(ntfs_inode* base, uint32_t type, const ntfschar* name,
                           uint32_t name_len, bool raw, ntfs_inode** out);
// The attribute inode of (type, name) of `base`, read (or, without
// NTFS_XATTR_REPLACE, created empty and resident), with a vnode I/O reference and
// locked as asked.
int ntfs_attr_inode_get_or_create(ntfs_inode* base, uint32_t type, const ntfschar* name,
                                  uint32_t name_len, bool is_system, bool raw, int options,
                                  int lock, ntfs_inode** out);
// Reads an existing attribute inode: ntfs_attr_inode_get_or_create with
// NTFS_XATTR_REPLACE and no lock.
int ntfs_attr_inode_get(ntfs_inode* base, uint32_t type, const ntfschar* name, uint32_t name_len,
                        bool is_system, bool raw, ntfs_inode** out);
// The extent inode of the extension record `mref` of `base`: 0, ENOMEM, or
// EIO for a sequence number that differs from the cached inode's.
int ntfs_extent_inode_get(ntfs_inode* base, uint64_t mref, ntfs_inode** out);
// Caches backup time and Finder information from an AFP_AfpInfo value
// (null: the defaults); an invalid value is warned about and taken as null.
void ntfs_inode_afpinfo_cache(ntfs_inode* ni, const uint8_t* value, uint32_t size);
// Sets up the inode's WOF state from a WOF reparse point (the compressed-data
// code).
int ntfs_wof_load(ntfs_inode* ni, ntfs_attr_cursor* ctx, const uint8_t* reparse, uint32_t size);
// Decodes the inode's reparse point (symbolic-link target, WOF state).
int ntfs_inode_reparse_read(ntfs_inode* ni, ntfs_attr_cursor* ctx);
// Whether one of the record's names lies in $Extend.
int ntfs_inode_is_extended_system(ntfs_attr_cursor* ctx, bool* is_system);

// Frees what the directory and data code keep on an inode (readdir hints,
// index page copies, WOF state); called by ntfs_inode_reclaim.  Defined by
// the directory code; a weak default that frees nothing stands in until it is
// linked.
void ntfs_inode_free_private(ntfs_inode* ni);

// Drops the I/O reference a getter returned (vnode_put; an inode without a
// vnode is reclaimed).
void ntfs_inode_put(ntfs_inode* ni);

// NTFS time (100 ns units since 1601) to Unix time and back; the round trip
// restores the stored value exactly, also before 1970.
ntfs_time ntfs2utc(uint64_t ntfs_time_value);
uint64_t utc2ntfs(ntfs_time t);

#endif  // QM_NTFS_DRIVER_NTFS_INODE_H_
