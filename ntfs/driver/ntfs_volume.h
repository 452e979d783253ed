// The driver's record of one mounted NTFS volume (the mount's file-system
// private data), its flag bits and the error marking every part of the driver
// uses when it finds on-disk corruption.
//
// Lifetime: created zeroed by the mount (ntfs_vfsops.cpp), owned by the mount
// until unmount frees it, or until the last inode leaving `inodes` frees it
// when unmount set NTFS_VOL_FREE_WITH_LAST_INODE (ntfs_inode.cpp).
//
// Locks of the volume, outermost first (a thread takes them in this order
// only; the per-inode locks of ntfs_inode.h sit between as noted):
//   dirty_lock            dirty-window state (ntfs_dirty.cpp); never held
//                         across disk I/O
//   (a mapped record's mutex, mrec_lock of ntfs_inode.h: a thread with a
//   record mapped allocates extension records under the locks below)
//   mftbmp_lock (rw)      nr_mft_records, nr_free_mft_records, the $MFT bitmap
//   (the $MFT/$BITMAP inode's runlist lock)
//   (the $MFT inode's runlist lock, taken by record mapping)
//                         before any $MFT buffer held busy, never after one:
//                         holders wait for a busy $MFT buffer with the lock
//                         held (a record map's read, a record write's lookup,
//                         a growth's formatting and record 0), so no thread
//                         waits for the lock, shared or exclusive, with a
//                         $MFT buffer busy.  A record unmap putting a copy
//                         back into an evicted buffer reads it from the
//                         device block its map noted (no block mapping), or
//                         takes the lock shared before the buffer; a $MFT
//                         write maps nothing for a buffer this mount read or
//                         formatted; the log thread's push only tries both.
//                         Under the lock (exclusively, growing $MFT) a
//                         thread waits for $MFT's own records' mutexes and
//                         $Volume's: their unmaps take no lock (their
//                         buffers' blocks are always noted).  Record 0 is
//                         looked up through $MFT's list outside the lock
//                         only by the MFT bitmap's growth, under the MFT
//                         bitmap lock every such waiter (a growth) holds;
//                         $Volume's flag write and the volume rename map
//                         and look up under a hold of the lock (their
//                         extensions' maps take none); the rename allocates
//                         and frees no record with $Volume's record mapped
//   lcnbmp_lock (rw)      nr_clusters, nr_free_clusters, the cluster bitmap
//   (the $Bitmap inode's runlist lock)
//   mft_ra_lock           the $MFT read-ahead window (ntfs_mft.cpp)
//   inodes_lock           the `inodes` list; taken after the inode-hash mutex
//                         is released
//   secure_lock (rw), secure_spin   default security ids
// `flags` is changed only with atomic OR/AND (NVolSet*/NVolClear*).
//
// The driver keeps kernel-style names (ntfs_*, NVol*, AT_*, MFT_RECORD_*);
// results are the platform's errno values (platform/errno/qerrno.h).

#ifndef QM_NTFS_DRIVER_NTFS_VOLUME_H_
#define QM_NTFS_DRIVER_NTFS_VOLUME_H_

#include <atomic>
#include <cstdint>

#include "kvfs/kpi/buf.h"
#include "kvfs/kpi/kern_misc.h"
#include "kvfs/kpi/locks.h"
#include "kvfs/kpi/thread_call.h"
#include "kvfs/kpi/vfs.h"
#include "kvfs/kpi/vnode.h"
#include "ntfs/core/ntfs_unistr.h"

struct ntfs_inode;
struct ntfs_name_update;
struct ntfs_journal;
struct ntfs_mft_splits;

// Volume flag bits (`flags`).
enum : uint32_t {
  NTFS_VOL_ERRORS = 0x001,            // errors found: stays marked dirty at unmount
  NTFS_VOL_CASE_SENSITIVE = 0x002,    // names compare exactly (mount option bit 0)
  NTFS_VOL_QUOTA_OUT_OF_DATE = 0x008, // $Quota absent: nothing to mark out of date
  NTFS_VOL_USNJRNL_STAMPED = 0x010,   // $UsnJrnl absent, being deleted or empty
  NTFS_VOL_SPARSE_ENABLED = 0x020,    // sparse files allowed
  NTFS_VOL_COMPRESSION_ENABLED = 0x040,  // compression allowed
  NTFS_VOL_READONLY = 0x080,          // read-only (mount or a decision at mount)
  NTFS_VOL_SECURE_HANDLED = 0x100,    // $Secure loaded, absent or a pre-3.0 volume
  NTFS_VOL_FREE_WITH_LAST_INODE = 0x200,  // the last inode leaving `inodes` frees the record
  NTFS_VOL_UUID_VALID = 0x400,        // `uuid` is valid ($Volume's $OBJECT_ID)
  NTFS_VOL_UUID_FROM_SERIAL = 0x1000, // no object id: the UUID is derived from `serial_no` when asked
  NTFS_VOL_WRITE_DIRTY = 0x800,       // write even though the volume is dirty (option bit 1)
  NTFS_VOL_LOGFILE_EMPTY = 0x004,     // $LogFile is empty (found so, or emptied)
};

// `on_errors` policy bits (0x24 at creation, never changed).
enum : uint8_t {
  ON_ERRORS_REMOUNT_RO = 0x02,
  ON_ERRORS_CONTINUE = 0x04,
  ON_ERRORS_FAIL_MOUNT = 0x20,
  ON_ERRORS_RECOVER = 0x10,
};

// $Volume information flags (`vol_flags`).
enum : uint16_t {
  VOLUME_IS_DIRTY = 0x0001,
  VOLUME_RESIZE_LOG_FILE = 0x0002,
  VOLUME_UPGRADE_ON_MOUNT = 0x0004,
  VOLUME_MOUNTED_ON_NT4 = 0x0008,
  VOLUME_DELETE_USN_UNDERWAY = 0x0010,
  VOLUME_REPAIR_OBJECT_ID = 0x0020,
  VOLUME_MODIFIED_BY_CHKDSK = 0x8000,
};

// Dirty-window states (`dirty_state`).
enum : uint32_t {
  NTFS_DIRTY_OFF = 0,       // read-only volume, or stopped
  NTFS_DIRTY_DIRTY = 1,     // the bit is set on disk (or the journal protects)
  NTFS_DIRTY_CLEAN = 2,     // the bit is clear on disk
  NTFS_DIRTY_SETTING = 3,   // a thread is writing the bit
  NTFS_DIRTY_CLEANING = 4,  // the idle timer is clearing it
};

// Busy-bracket kinds, in index order.
enum ntfs_busy_kind : int {
  NTFS_BUSY_SYNC = 0,
  NTFS_BUSY_SYNC_IDLE,
  NTFS_BUSY_SYNC_HOME,
  NTFS_BUSY_VDL,
  NTFS_BUSY_PREALLOC,
  NTFS_BUSY_CLOSE,
  NTFS_BUSY_FSYNC,
  NTFS_BUSY_IOCTL,
  NTFS_BUSY_EXCHANGE,
  NTFS_BUSY_SYNC_PRE,
  NTFS_BUSY_SYNC_TAIL,
  NTFS_BUSY_KINDS,
};

// The saved unprotected image of one of $MFT records 0..3, kept by the $MFT
// write path so that a record written unchanged keeps its update sequence
// number (and $MFTMirr stays byte for byte equal to $MFT).
struct ntfs_mirr_image {
  uint8_t bytes[4096];
  uint32_t size;
  uint16_t usn;
  uint8_t valid;
};

struct ntfs_volume {
  mount_t mp;          // the platform mount; cleared at unmount
  dev_t dev;           // device number of the device vnode
  vnode_t dev_vp;      // the device vnode (block I/O and ioctls)
  int64_t nr_blocks;   // device size in device blocks
  std::atomic<uint32_t> flags;  // NTFS_VOL_*; atomic OR/AND only

  uint32_t uid, gid;               // owner and group of every inode: 0, 0
  uint16_t fmask, dmask;           // permission masks: 022 octal each
  uint8_t mft_zone_multiplier;     // 1
  uint8_t on_errors;               // ON_ERRORS_*: 0x24

  // Geometry (ntfs_boot.cpp).
  uint32_t sector_size, sector_size_mask;
  uint8_t sector_size_shift;
  uint32_t cluster_size, cluster_size_mask;
  uint8_t cluster_size_shift;
  uint32_t mft_record_size, mft_record_size_mask;
  uint8_t mft_record_size_shift;
  int64_t mft_record_sector_mask;  // records smaller than a sector: record-in-sector bits, else 0
  uint32_t mft_io_size;            // bytes of one $MFT buffer
  int64_t mft_io_records_mask;     // records per $MFT buffer - 1
  uint8_t index_block_clusters;    // clusters per index block, or its size / sector size
  uint32_t index_block_size, index_block_size_mask;
  uint8_t index_block_size_shift;
  uint8_t blocknr_shift;           // block-map block numbers (sectors) to bytes
  int64_t mft_lcn, mftmirr_lcn;    // first clusters of $MFT and $MFTMirr
  uint64_t serial_no;

  // Tables of the volume (ntfs_sysfiles.cpp).
  uint32_t upcase_len;             // entries of `upcase`
  ntfschar* upcase;                // the volume's table, or the shared default one
  uint8_t upcase_is_default;       // `upcase` is the driver's shared default table
  int32_t attrdef_size;            // bytes of `attrdef`
  uint8_t* attrdef;                // $AttrDef image (160-byte entries)
  char* name;                      // volume name, UTF-8 as stored, NUL-terminated
  uint32_t name_len;               // including the terminator
  uint8_t uuid[16];                // valid with NTFS_VOL_UUID_VALID (ntfs_volume_uuid answers)

  // Cluster allocator positions (set at mount, ntfs_boot.cpp; then moved by
  // ntfs_lcnalloc.cpp under lcnbmp_lock, mft_data_pos under mftbmp_lock).
  int64_t mft_data_pos;            // first mft record the allocator tries: 24
  int64_t mft_zone_start, mft_zone_end, mft_zone_pos;
  int64_t data1_zone_pos, data2_zone_pos;
  int64_t lcn_alloc_pos, lcn_alloc_last;
  int64_t mft_zone_start_mount, mft_zone_end_mount;  // the zone as set at mount

  // Allocation state (ntfs_lcnalloc.h, ntfs_deferred_free.h); null when off.
  struct ntfs_lcnalloc* lcnalloc;  // lcnbmp_lock
  struct ntfs_deferred* deferred;
  // +1 by every allocation of clusters or record bits; the value the last
  // bitmap sync started from.
  std::atomic<uint32_t> bitmap_generation;
  std::atomic<uint32_t> bitmap_generation_synced;

  // System inodes.  Each holds a use reference on its vnode while mounted.
  ntfs_inode* mft_ni;              // $MFT (record 0)
  ntfs_inode* mftbmp_ni;           // $MFT/$BITMAP attribute inode
  lck_rw_t* mftbmp_lock;           // nr_mft_records, nr_free_mft_records, the mft bitmap
  int64_t nr_mft_records;          // guarded by mftbmp_lock
  int64_t nr_free_mft_records;     // guarded by mftbmp_lock
  ntfs_inode* mftmirr_ni;          // $MFTMirr (record 1)
  uint32_t mftmirr_size;           // records mirrored (ntfs_mft_mirror_records)
  ntfs_inode* logfile_ni;          // $LogFile (record 2)
  ntfs_journal* journal;           // the live journal, or null (none in this build)
  ntfs_inode* lcnbmp_ni;           // $Bitmap (record 6)
  lck_rw_t* lcnbmp_lock;           // nr_clusters, nr_free_clusters, the cluster bitmap
  int64_t nr_clusters;             // guarded by lcnbmp_lock (fixed after mount)
  int64_t nr_free_clusters;        // guarded by lcnbmp_lock
  ntfs_inode* vol_ni;              // $Volume (record 3)
  std::atomic<uint16_t> vol_flags;  // $Volume information flags, as last read or written
  uint8_t major_ver, minor_ver;    // NTFS version from $Volume
  ntfs_inode* root_ni;             // root directory (record 5)
  ntfs_inode* secure_ni;           // $Secure and its $SDS stream, $SDH and $SII indexes
  ntfs_inode* secure_sds_ni;
  ntfs_inode* secure_sdh_ni;
  ntfs_inode* secure_sii_ni;
  lck_rw_t* secure_lock;           // default security ids (exclusive to re-read)
  lck_spin_t* secure_spin;
  uint32_t default_dir_security_id, default_file_security_id;
  uint32_t next_security_id;       // found at a read-write mount (ntfs_secure.h); 0: none free
  ntfs_inode* extend_ni;           // $Extend and its files and indexes
  ntfs_inode* objid_ni;
  ntfs_inode* objid_o_ni;
  ntfs_inode* quota_ni;
  ntfs_inode* quota_q_ni;
  ntfs_inode* reparse_ni;
  ntfs_inode* reparse_r_ni;
  // $Extend\$Deleted; also the inode the diagnostic ring traces: the events
  // of its index (pages, blocks, syncs, vnode) are written for it alone
  // (ntfs_page_is_deleted_index).
  ntfs_inode* deleted_ni;
  ntfs_inode* usnjrnl_ni;
  ntfs_inode* usnjrnl_max_ni;
  ntfs_inode* usnjrnl_j_ni;

  // Spare work areas of the bulk attribute listing (ntfs_bulk.cpp), taken
  // and given back by exchange; freed with the volume.
  std::atomic<void*> bulk_spare[2];

  // Inodes of this volume (ntfs_inode.cpp).
  ntfs_inode* inodes;              // list head; guarded by inodes_lock
  lck_mtx_t* inodes_lock;
  std::atomic<int32_t> nr_pending_free;  // inodes with NInoPendingFree

  // Serialises renames between two directories (ntfs_link.cpp), so that
  // the ancestry test stays true until the move is done.  Taken before any
  // inode lock.
  lck_mtx_t* rename_lock;

  // Dirty window and journal gate (ntfs_dirty.cpp); guarded by dirty_lock
  // unless noted.
  lck_mtx_t* dirty_lock;
  thread_call_t idle_timer;        // runs ntfs_dirty_window_cb
  // Both are changed under dirty_lock and read without it too (the
  // strategy routine, a read's access time, the journal), hence atomic.
  std::atomic<thread_t> dirty_owner;  // the thread in a SETTING/CLEANING transition or idle sync
  std::atomic<uint32_t> dirty_state;  // NTFS_DIRTY_*
  int32_t dirty_holders;           // operations inside the window
  int32_t dirty_changes;           // window entries since mount
  int32_t owner_ops;               // entries by dirty_owner during its transition
  int32_t timer_pending;           // armed idle-timer calls not yet finished
  // Idle looks in a row that found only removed files still waiting for
  // their last reference; at the bound the timer parks (idle_parked) until
  // the next window entry arms it again.
  int32_t idle_unlink_looks;
  bool idle_parked;
  uint32_t nodirty;                // no dirty bit while the journal protects
  int32_t busy_brackets;           // open busy brackets
  int32_t busy_open[NTFS_BUSY_KINDS];
  uint32_t jnl_gate;               // non-zero while the journal holds operations back
  uint32_t vdl_pending;            // some initialized size lags (vnode layer sets it)
  uint32_t vdl_failures;
  std::atomic<uint32_t> giveback_pending;
  uint64_t last_activity;          // absolute time of the last window exit
  std::atomic<uint32_t> lag_pending;  // some inode gained NInoVdlLagging
  std::atomic<uint32_t> dead;      // the device is gone
  std::atomic<uint32_t> unmounting;   // unmount started: new operations are refused
  std::atomic<int32_t> ops_in_flight; // operations inside a volume entry point

  // Deferred directory-name updates (ntfs_name_updates.cpp); guarded by
  // names_lock, which is taken after any inode lock and held across no
  // other lock.  No mutex: the machinery is absent (nothing is deferred).
  lck_mtx_t* names_lock;
  struct ntfs_name_update* names_queue;  // newest first
  thread_call_t names_call;        // runs the queue
  int32_t names_pending;           // thread-call runs asked for and not finished
  uint8_t names_halted;            // unmount: no thread call is entered

  // $MFT read-ahead (ntfs_mft.cpp); guarded by mft_ra_lock.
  lck_mtx_t* mft_ra_lock;
  thread_call_t mft_ra_call;
  int64_t mft_ra_start;            // first record of the scheduled window
  int64_t mft_ra_end;              // end of the current window (records); 0: none
  int64_t mft_ra_win;              // buffers in the last window scheduled; 0: none yet
  int64_t mft_ra_used;             // reads that found a buffer of that window cached
  int32_t mft_ra_inflight;
  uint8_t mft_ra_stopped;

  // The $MFT write path (ntfs_strategy.cpp).  The in-flight table holds
  // asynchronous new-directory record writes not finished yet; it and its
  // count are guarded by the driver's I/O mutex.
  struct {
    buf_t bp;
    uint64_t seq;
  } fly[32];
  int32_t fly_count;
  uint64_t fly_seq;
  std::atomic<uint32_t> mft_writes_started;
  std::atomic<uint32_t> mft_writes_completed;
  std::atomic<uint32_t> mft_writes_failed;
  ntfs_mirr_image* mirr_images;    // records 0..3, allocated at mount
  // The device pieces of the $MFT buffers that span runs (clusters smaller
  // than a buffer, $MFT fragmented), which cannot keep one device block:
  // noted where a one-run buffer's block is kept, so that their writes too
  // map nothing under $MFT's runlist lock (ntfs_mft_grow.cpp).
  lck_spin_t* mft_splits_lock;
  ntfs_mft_splits* mft_splits;
};

// ---- flags ----------------------------------------------------------------------

inline bool NVolErrors(const ntfs_volume* vol) { return vol->flags.load() & NTFS_VOL_ERRORS; }
inline bool NVolCaseSensitive(const ntfs_volume* vol) {
  return vol->flags.load() & NTFS_VOL_CASE_SENSITIVE;
}
inline bool NVolReadOnly(const ntfs_volume* vol) { return vol->flags.load() & NTFS_VOL_READONLY; }
inline bool NVolCompressionEnabled(const ntfs_volume* vol) {
  return vol->flags.load() & NTFS_VOL_COMPRESSION_ENABLED;
}
inline void NVolSetFlags(ntfs_volume* vol, uint32_t bits) { vol->flags.fetch_or(bits); }
inline void NVolClearFlags(ntfs_volume* vol, uint32_t bits) { vol->flags.fetch_and(~bits); }

// Marks the volume as having errors (flag 0x001, so that it stays dirty at
// unmount) and records the site: `module` (at most 31 characters kept, e.g.
// "ntfs_attr", "ntfs_vfsops") in the sysctl `dbg_errors_file`, `site` in
// `dbg_errors_line`, and counts `dbg_errors_count`.  Cannot fail.
void NVolSetErrors(ntfs_volume* vol, const char* module, int site);

// Whether new work must fail because the device is gone (only while
// `c3_order` has the bit of value 8) or a forced unmount runs.
bool ntfs_volume_dead(const ntfs_volume* vol);
// Records that the device is gone, once, for ENODEV and ENXIO only.
void ntfs_volume_set_dead(ntfs_volume* vol, int error);

// Frees the volume record and what it owns (ntfs_vfsops.cpp): by unmount, or
// by the reclaim of the last inode once unmount set
// NTFS_VOL_FREE_WITH_LAST_INODE.
void ntfs_volume_free(ntfs_volume* vol);

// The volume of a mount.
inline ntfs_volume* NTFS_MP(mount_t mp) { return static_cast<ntfs_volume*>(vfs_fsprivate(mp)); }

// The device block (in sectors) of byte `in_cluster` of cluster `lcn`.
inline daddr64_t ntfs_device_block(const ntfs_volume* vol, int64_t lcn, int64_t in_cluster) {
  return ((lcn << vol->cluster_size_shift) + in_cluster) >> vol->sector_size_shift;
}

#endif  // QM_NTFS_DRIVER_NTFS_VOLUME_H_
