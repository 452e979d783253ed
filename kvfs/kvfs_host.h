// The device below the emulated kernel: a record of callbacks that the module
// glue (or a test) hands to the layer.  Every byte the device I/O engine
// moves ends in `read`, `write` or `flush`, every TRIM in `unmap`
// (kvfs/kshim_dio.h).
//
// Callbacks answer platform errno values (0 success).  A callback must refuse
// an offset or length beyond `size` itself (EIO) rather than pass it on.
//
// The calls below are the layer's front door for the module glue and tools:
// mount a volume over a host (running the checker's pre-mount steps first for
// a read-write mount and starting the NTFS driver once per process), unmount,
// sync, root, statistics, and check or format a device over the same kind of
// callbacks.  They are implemented in kvfs/host (library qm_kvfs_host), which
// sits above the driver, the checker and the formatter.
//
// One volume per process.  The layer's state is process-wide: the fatal mode,
// the poisoned flag (a fatal poisons "the volume", i.e. the process), the
// buffer and page caches, the vnode pool, the registered file system.  The
// module process serves one device, so a second kvfs_mount_host while a
// volume is mounted is refused with EBUSY and the log line
// "kvfs: one volume per process: <name> refused while <name> is mounted".
// Check and format run over their own host and are not counted.  A test
// program that mounts several volumes one after the other unmounts each
// first; after a poisoning fatal it calls kshim_fatal_test_reset
// (kvfs/kshim_testing.h) and kvfs_host_test_reset below.
//
// Every call here except kvfs_set_fatal_mode and the two result calls runs
// the entry guard (kvfs/kshim_fatal.h): a poisoned volume answers EIO (a
// check 8) at once, and a shim fatal inside answers EIO (8).

#ifndef QM_KVFS_KVFS_HOST_H_
#define QM_KVFS_KVFS_HOST_H_

#include <cstdint>

struct kvfs_host {
  void* ctx;       // passed back to every callback
  uint64_t size;   // device size in bytes; 0 is refused
  uint32_t align;  // I/O alignment (the sector size): 0 (meaning 512) or a power of two
  // Reads `length` bytes at byte `offset`; required.
  int (*read)(void* ctx, uint64_t offset, void* buffer, uint64_t length);
  // Writes; required for read-write use.
  int (*write)(void* ctx, uint64_t offset, const void* buffer, uint64_t length);
  // Makes written data durable; may be null.
  int (*flush)(void* ctx);
  // Tells the device that `length` bytes at byte `offset` hold no data any
  // more (TRIM); may be null: the device vnode then reports no unmap feature
  // and refuses DKIOCUNMAP with 45 (ENOTSUP).
  int (*unmap)(void* ctx, uint64_t offset, uint64_t length);
  // Reads `length` bytes at byte `offset` only when the host can answer at
  // once from memory (the host system's page cache), never waiting for the
  // device: 0 when every byte was read, non-zero otherwise (the buffer then
  // holds nothing promised).  May be null.  The engine asks it first for a
  // read it would otherwise hand to a worker: an answer from memory cannot
  // hang, so it runs on the caller's thread without the time-out's watch.
  int (*read_cached)(void* ctx, uint64_t offset, void* buffer, uint64_t length);
};

// A mounted volume: created by kvfs_mount_host, freed by a successful
// kvfs_unmount.  Owned by the layer.
struct kvfs {
  struct mount* mp;      // the mount object
  struct vnode* devvp;   // the device vnode over `host`
  kvfs_host host;        // a copy of the caller's record
  int32_t fd;            // the descriptor opened by kvfs_mount, else -1
  uint8_t rw;            // mounted read-write
};

// Mounts the volume on `host` (copied) with mounted-from name `name` (null:
// "kvfs").  0 and *out; 6 (ENXIO) when the driver failed to start; 22 for a
// bad host record (no read, no write for rw, size 0, align not 0 or a power
// of two); 16 (EBUSY) while another volume is mounted; the driver's mount
// error; 5 after a shim fatal.
int kvfs_mount_host(const kvfs_host* host, const char* name, int rw, struct kvfs** out);
// kvfs_mount_host with the driver's mount option word (NTFS_MNT_OPT_* of
// ntfs/driver/ntfs_vfsops.h, e.g. names compared exactly); 0 is
// kvfs_mount_host.
int kvfs_mount_host_options(const kvfs_host* host, const char* name, int rw, uint32_t options,
                            struct kvfs** out);
// Mounts a device node or image file by path (an MBR's first NTFS partition
// when the first sector is an MBR and not a boot sector).  Results as
// kvfs_mount_host plus the errno of open, fstat and the size queries.
int kvfs_mount(const char* path, int rw, struct kvfs** out);
// Unmounts (forced: without the sync, with MNT_FORCE).  0: unmounted, the
// handle freed.  5 (EIO): the handle is gone too, never to be used again:
// either the unmount finished but its last writes (or the device's flush)
// failed, so what was written may not be on disk and the volume is left
// marked dirty where that could be written, or a shim fatal poisoned the
// volume (every later call answers 5 at once).  Any other error (16, EBUSY:
// files in use): still mounted, the handle valid, for a retry or a forced
// unmount.
int kvfs_unmount(struct kvfs* handle, int force);
// VFS sync, waited or not; a waited sync that answers 6 is retried (5 ms
// apart, at most 200 times; counted in kvfs_sync_retries).
int kvfs_sync(struct kvfs* handle, int waited);
// The root vnode with an I/O reference (drop it with kvfs_put).
int kvfs_root(struct kvfs* handle, struct vnode** out);
// out: block size, total blocks, free blocks, total files, free files.
int kvfs_statfs(struct kvfs* handle, uint64_t out[5]);
// Runs the checker over `host` with mode letter `mode`: its exit code (0, 3,
// 4 or 8); 8 for bad arguments and after a shim fatal.
int kvfs_check_host(const kvfs_host* host, const char* name, char mode, int force,
                    void (*line_cb)(void* ctx, const char* line), void* line_ctx);
// Formats the device: the formatter's result; 22 for bad arguments; 5 after
// a shim fatal.
int kvfs_format_host(const kvfs_host* host, const char* label, uint32_t cluster_size,
                     uint64_t hidden_sectors);
// The last results of the pre-mount steps: *rc and the text (truncated to
// `size`; the answer is the full length).  No guard.
int kvfs_log_prepare_result(int* rc_out, char* buf, unsigned long size);
int kvfs_deleted_result(int* rc_out, char* buf, unsigned long size);
// Waited syncs retried because the driver asked to (answer 6).
uint64_t kvfs_sync_retries(void);
// MFT records the driver holds changed since a sync last visited their
// files (the private copies of records that share an $MFT buffer): what a
// volume sync would write back and give back.  No guard.
uint64_t kvfs_records_unwritten(void);
// The volume-wide fsync of the read-write volume: the files written since
// the last commit are synced (after an extended-attribute write also every
// named stream with dirty pages) and a journal commit waited for; without a
// journal that can give one (or with the full setting) a waited volume sync
// and a flush of the device's cache instead.  The first error.
int kvfs_fsync_commit(struct kvfs* handle);
// 1: every commit is a full volume sync; 0: journal commits allowed.  No guard.
void kvfs_set_fsync_full(int on);
// Seven counters, in order: completed-write recordings, commits, size
// updates written, commit fallbacks, errors, files synced, full syncs.  No
// guard.
void kvfs_fsync_counters(uint64_t out[7]);
// Starts the NTFS driver once per process (kvfs_mount_host does it too):
// 0, or 6 (ENXIO) when the driver failed to start.  No guard.  The sysctl
// calls of kvfs/kpi/sysctl.h find the driver's tree only after it.
int kvfs_driver_start(void);
// The journal diagnostic ring: switched on (emptied) or off (0 or 12), and
// its image read from `offset` (*copied bytes; *image_size = 8 + slots * 24).
// No guard.
int kvfs_jdiag_set(int on);
int kvfs_jdiag_read(uint64_t offset, void* buffer, uint64_t length, uint64_t* copied, uint64_t* image_size);
// For test programs: forgets the mounted volume of a process whose volume
// was poisoned (it can never be unmounted cleanly), so that the next case
// may mount again; call after kshim_fatal_test_reset, with no thread inside
// the layer.  The abandoned volume's vnodes are kept as they are: a
// reclaim of one in flight ends first, and none is left for the free-list
// trim, so that the test may free the device once this returns.
void kvfs_host_test_reset(void);

#endif  // QM_KVFS_KVFS_HOST_H_
