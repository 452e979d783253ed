// The layer's front door: mount, unmount, sync, root and statistics of the
// one volume of the process, and check and format over host callbacks.  See
// kvfs/kvfs_host.h.

#include "kvfs/kvfs_host.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include "fsck/fsck_check.h"
#include "fsck/fsck_deleted.h"
#include "fsck/fsck_journal.h"
#include "kvfs/kpi/sysctl.h"
#include "kvfs/kpi/uio.h"
#include "kvfs/kpi/vfs.h"
#include "kvfs/kpi/vfs_attr.h"
#include "kvfs/kpi/vnode.h"
#include "kvfs/kshim_dio.h"
#include "kvfs/kshim_fatal.h"
#include "kvfs/host/kvfs_host_internal.h"
#include "kvfs/kpi/locks.h"
#include "kvfs/kshim_log.h"
#include "kvfs/kshim_objects.h"
#include "ntfs/driver/ntfs_jdiag.h"
#include "ntfs/driver/ntfs_sysctl.h"
#include "ntfs/driver/ntfs_vfsops.h"
#include "ntfs/format/ntfs_format.h"
#include "platform/errno/qerrno.h"

namespace {

// The driver module's start, once per process.
enum class Start { kNotRun, kStarted, kFailed };
std::once_flag g_start_once;
// Only kStarted counts as success, so kNotRun and kFailed both make kvfs_driver_start answer
// Q_ENXIO. A failed start is final for the process, since the once flag is spent either way.
std::atomic<Start> g_start{Start::kNotRun};

// The pre-mount steps' last results (written by the mounting thread).
struct K12Result {
  int rc;
  char text[160];
};
// A step that is switched off or not needed changes the text but leaves rc alone, so rc then still
// holds this starting value or an earlier mount's result.
K12Result g_deleted{0, "not run"};
K12Result g_prepare{-1, "not run"};

// The mounted volume of the process.
std::mutex g_one_lock;
// Guarded by g_one_lock, as is the name. Null means no volume, the value 1 means a mount is in
// progress, and anything else is a live handle. The value 1 must not be dereferenced.
kvfs* g_mounted = nullptr;
std::string g_mounted_name;

// Counts retries of the volume sync and, through kvfs_sync_retry_note, the retries of single files
// in the fsync commit.
std::atomic<uint64_t> g_sync_retries{0};

// Looks at the first character only, so "1" and "10" both match '1'. An unset or empty variable
// does not match.
bool EnvStartsWith(const char* name, char c) {
  const char* v = getenv(name);
  return v != nullptr && v[0] == c;
}

// Zero passes and later stands for 512. Otherwise exactly one bit may be set: 4096 & 4095 is 0 and
// passes, while 768 & 767 is 512 and is refused.
bool ValidAlign(uint32_t align) { return align == 0 || (align & (align - 1)) == 0; }

// The checker's I/O over a host record, through the device I/O engine.
int CheckIo(void* ctx, int kind, uint64_t offset, void* buf, uint64_t len) {
  return kshim_dio(static_cast<const kvfs_host*>(ctx), kind, offset, buf, len);
}
int CheckFlush(void* ctx) { return kshim_dio_flush(static_cast<const kvfs_host*>(ctx)); }

// The checker's pre-mount steps (its library entry points), in this order,
// whatever their results: a failing step never stops the mount (its code
// and text stay readable through kvfs_deleted_result and
// kvfs_log_prepare_result).  KVFS_NO_DELETED=1 and KVFS_NO_LOG_PREPARE=1
// switch a step off.
void RunPremountSteps(const kvfs_host* host) {
  const uint32_t align = host->align == 0 ? 512 : host->align;
  // The checker's context is an untyped, non-const pointer; CheckIo and CheckFlush cast it back to
  // a const host record.
  void* ctx = const_cast<kvfs_host*>(host);
  if (EnvStartsWith("KVFS_NO_DELETED", '1')) {
    snprintf(g_deleted.text, sizeof g_deleted.text, "off (KVFS_NO_DELETED)");
  } else {
    g_deleted.rc = quillmere_deleted_premount(ctx, CheckIo, host->flush != nullptr ? CheckFlush : nullptr, host->size,
                                              align, g_deleted.text, sizeof g_deleted.text);
  }
  kshim_printf("kvfs: K12 -D: %s (rc %d)\n", g_deleted.text, g_deleted.rc);
  if (EnvStartsWith("KVFS_NO_LOG_PREPARE", '1')) {
    snprintf(g_prepare.text, sizeof g_prepare.text, "off (KVFS_NO_LOG_PREPARE)");
    return;
  }
  int64_t journal = 0;
  // A setting that cannot be read is treated like a journal that is off, and the log is then left
  // as it is.
  if (kvfs_sysctl_get("journal", &journal) != 0 || journal == 0) {
    snprintf(g_prepare.text, sizeof g_prepare.text, "journal off: not needed");
    return;
  }
  g_prepare.rc = quillmere_log_prepare(ctx, CheckIo, host->flush != nullptr ? CheckFlush : nullptr, host->size,
                                       align, g_prepare.text, sizeof g_prepare.text);
  kshim_printf("kvfs: K12 log prepare: %s (rc %d)\n", g_prepare.text, g_prepare.rc);
}

// Serves both a failed mount and a finished unmount. The device vnode was created over the host
// record inside the handle, so it has to go before the handle's memory does. The destructor is
// called by hand because the handle was built with placement new in malloc memory.
void FreeHandle(kvfs* h) {
  // No reclaim of a vnode of it runs, or is left for a trim, once its device
  // goes.
  if (h->mp != nullptr) kshim_mount_retire(h->mp);
  if (h->devvp != nullptr) kshim_devvp_free(h->devvp);
  if (h->mp != nullptr) kshim_mount_free(h->mp);
  h->~kvfs();
  free(h);
}

// Claims the process's single volume slot, runs the pre-mount steps, builds the handle with its
// mount and device vnode, and lets the driver mount it. On failure all of that is undone and the
// slot is given back; *out is written only on success.
int MountHostBody(const kvfs_host* host, const char* name, int rw, uint32_t options, kvfs** out) {
  if (kvfs_driver_start() != 0) return Q_ENXIO;
  if (host == nullptr || host->read == nullptr || (rw && host->write == nullptr) || host->size == 0 ||
      !ValidAlign(host->align)) {
    return Q_EINVAL;
  }
  const char* from = name != nullptr ? name : "kvfs";
  {
    std::lock_guard<std::mutex> lock(g_one_lock);
    if (g_mounted != nullptr) {
      kshim_printf("kvfs: one volume per process: %s refused while %s is mounted\n", from, g_mounted_name.c_str());
      return Q_EBUSY;
    }
    // The claim lets the lock be dropped during the slow work below, while a second mount still
    // finds the slot taken and gets Q_EBUSY. Each error return after this point has to clear it
    // again.
    g_mounted = reinterpret_cast<kvfs*>(1);  // claimed while this mount runs
    g_mounted_name = from;
  }
  // Runs on the caller's host record before any device vnode exists, so the driver first reads the
  // volume after these steps have finished with it.
  if (rw) RunPremountSteps(host);
  int err = 0;
  kvfs* h = nullptr;
  if (err == 0) {
    void* mem = malloc(sizeof(kvfs));
    if (mem == nullptr) abort();
    h = new (mem) kvfs();
    // The device vnode is given the address of this copy, not the caller's record, so the caller's
    // structure need not outlive the call.
    h->host = *host;
    h->fd = -1;
    h->rw = rw ? 1 : 0;
    h->mp = kshim_mount_alloc();
    if (h->mp == nullptr) abort();
    vfs_setflags(h->mp, (rw ? uint64_t{0} : uint64_t{MNT_RDONLY}) | MNT_LOCAL);
    vfsstatfs* sf = vfs_statfs(h->mp);
    // The copies here stop one byte short of each field, so the terminator of a long name is the
    // zero already in the last byte.
    strncpy(sf->f_fstypename, NTFS_FS_NAME, sizeof sf->f_fstypename - 1);
    strncpy(sf->f_mntfromname, from, sizeof sf->f_mntfromname - 1);
    strncpy(sf->f_mntonname, "/kvfs", sizeof sf->f_mntonname - 1);
    vfsioattr io{};
    // One transfer is at most 0x100000 bytes, 1 MiB, in at most 256 segments, which comes to 4096
    // bytes a segment when both limits are reached.
    io.io_maxreadcnt = io.io_maxwritecnt = 0x100000;
    io.io_segreadcnt = io.io_segwritecnt = 256;
    io.io_devblocksize = 512;
    vfs_setioattr(h->mp, &io);
    h->devvp = kshim_devvp_create(h->mp, &h->host);
    if (h->devvp == nullptr) abort();
    // The driver's mount data: a version 1.0 header, the option word at 8.
    alignas(8) uint8_t data[12] = {1, 0};
    // The option word fills bytes 8 to 11, the end of the 12-byte buffer. The bytes between the
    // header and it stay zero.
    std::memcpy(data + 8, &options, sizeof options);
    // With no options set the driver gets a null data address instead of a header with a zero
    // word.
    err = kshim_vfsops()->vfs_mount(h->mp, h->devvp, options != 0 ? CAST_USER_ADDR_T(data) : 0,
                                    kshim_vfs_context());
  }
  std::lock_guard<std::mutex> lock(g_one_lock);
  if (err != 0) {
    // The handle is freed before the slot is cleared, under the same lock, so a new mount cannot
    // start while the failed one is still being taken down.
    if (h != nullptr) FreeHandle(h);
    g_mounted = nullptr;
    g_mounted_name.clear();
    return err;
  }
  g_mounted = h;
  *out = h;
  return 0;
}

}  // namespace

int kvfs_driver_start(void) {
  std::call_once(g_start_once, [] {
    const int err = ntfs_module_start(nullptr, nullptr);
    g_start.store(err == 0 ? Start::kStarted : Start::kFailed);
    if (err == 0) kshim_vnode_set_reclaim_observer(kvfs_koio_forget_vnode);
    // On unless the variable starts with '0'; unset also means on.
    if (err == 0) kshim_sysctl_set("mft_ra_alloc", EnvStartsWith("KVFS_MFT_RA_ALLOC", '0') ? 0 : 1);
  });
  return g_start.load() == Start::kStarted ? 0 : Q_ENXIO;
}

// The tunables answer from the start: reading or setting one starts the driver.
[[maybe_unused]] const bool g_start_hook_set = (kshim_sysctl_set_start_hook(kvfs_driver_start), true);

int kvfs_mount_host(const kvfs_host* host, const char* name, int rw, struct kvfs** out) {
  return kvfs_mount_host_options(host, name, rw, 0, out);
}

int kvfs_mount_host_options(const kvfs_host* host, const char* name, int rw, uint32_t options,
                            struct kvfs** out) {
  return kshim_guard(Q_EIO, [&] { return MountHostBody(host, name, rw, options, out); });
}

int kvfs_sync(struct kvfs* handle, int waited) {
  return kshim_guard(Q_EIO, [&]() -> int {
    const int flag = waited ? MNT_WAIT : MNT_NOWAIT;
    int err = kshim_vfsops()->vfs_sync(handle->mp, flag, kshim_vfs_context());
    // Q_ENXIO is taken as a passing condition, but only for a waited sync. It makes up to 200
    // further attempts 5 ms apart, about a second of sleeping, and then returns Q_ENXIO to the
    // caller. An unwaited sync tries once.
    for (int i = 0; waited && err == Q_ENXIO && i < 200; i++) {
      g_sync_retries.fetch_add(1);
      IOSleep(5);
      err = kshim_vfsops()->vfs_sync(handle->mp, flag, kshim_vfs_context());
    }
    return err;
  });
}

// On success, or once the driver has let the mount go, the handle is freed and must not be used
// again, even if an error is returned. If the driver keeps the mount, the handle stays valid and
// mounted.
int kvfs_unmount(struct kvfs* handle, int force) {
  return kshim_guard(Q_EIO, [&]() -> int {
    mount_t mp = handle->mp;
    mp->mnt_unmounting.store(1);
    if (force) mp->mnt_forced.store(1);
    // The result is not looked at here; the driver's unmount that follows decides the outcome. A
    // forced unmount skips this sync.
    if (!force && handle->rw) kvfs_sync(handle, 1);
    int err = kshim_vfsops()->vfs_unmount(mp, force ? static_cast<int>(MNT_FORCE) : 0, kshim_vfs_context());
    // Writes still in flight use the device vnode and the host record, both of which are freed
    // further down.
    kshim_wait_all_writes();
    // A file system that let the mount go (its private data cleared) has
    // finished the unmount whatever it answered: an error then says its last
    // writes failed, and the handle goes all the same.
    if (err != 0 && vfs_fsprivate(mp) != nullptr) {
      // The volume stays mounted, so both marks are taken back and the handle can be used or
      // unmounted again.
      mp->mnt_unmounting.store(0);
      mp->mnt_forced.store(0);
      return err;
    }
    if (err != 0) err = Q_EIO;
    // A failed flush changes the answer to Q_EIO but does not stop the teardown.
    if (handle->rw && handle->host.flush != nullptr && kshim_dev_flush(&handle->host) != 0) err = Q_EIO;
    kvfs_koio_forget_mount(mp);
    kvfs_mount_close_path(handle);
    {
      std::lock_guard<std::mutex> lock(g_one_lock);
      // kvfs_host_test_reset may have emptied the slot, and another volume may have taken it
      // since, so it is cleared only if it still holds this handle.
      if (g_mounted == handle) {
        g_mounted = nullptr;
        g_mounted_name.clear();
      }
    }
    FreeHandle(handle);
    return err;
  });
}

int kvfs_root(struct kvfs* handle, struct vnode** out) {
  return kshim_guard(Q_EIO, [&] { return kshim_vfsops()->vfs_root(handle->mp, out, kshim_vfs_context()); });
}

// Fills out with block size, total blocks, free blocks, total files and free files, in that order.
// On an error out is left untouched.
int kvfs_statfs(struct kvfs* handle, uint64_t out[5]) {
  return kshim_guard(Q_EIO, [&]() -> int {
    vfs_attr fsa{};
    fsa.f_active = VFSATTR_f_bsize | VFSATTR_f_blocks | VFSATTR_f_bfree | VFSATTR_f_bavail | VFSATTR_f_files |
                   VFSATTR_f_ffree;
    const int err = kshim_vfsops()->vfs_getattr(handle->mp, &fsa, kshim_vfs_context());
    if (err != 0) return err;
    out[0] = fsa.f_bsize;
    out[1] = fsa.f_blocks;
    out[2] = fsa.f_bfree;
    out[3] = fsa.f_files;
    out[4] = fsa.f_ffree;
    return 0;
  });
}

int kvfs_check_host(const kvfs_host* host, const char* name, char mode, int force,
                    void (*line_cb)(void* ctx, const char* line), void* line_ctx) {
  return kshim_guard(8, [&]() -> int {
    // Bad arguments give 8, the same value handed to the guard. Modes 'H', 'p' and 'y' also need a
    // write callback; other modes are accepted without one.
    if (host == nullptr || host->read == nullptr || host->size == 0 || !ValidAlign(host->align) ||
        ((mode == 'H' || mode == 'p' || mode == 'y') && host->write == nullptr)) {
      return 8;
    }
    return quillmere_check(const_cast<kvfs_host*>(host), CheckIo, host->flush != nullptr ? CheckFlush : nullptr,
                           host->size, host->align == 0 ? 512 : host->align, name, mode, force, line_cb, line_ctx);
  });
}

namespace {

int FormatWrite(void* ctx, uint64_t offset, const void* buf, size_t len) {
  // The device engine takes one non-const buffer type for both directions, hence the cast.
  return kshim_dio(static_cast<const kvfs_host*>(ctx), KSHIM_DIO_WRITE, offset, const_cast<void*>(buf), len);
}
int FormatFlush(void* ctx) { return kshim_dio_flush(static_cast<const kvfs_host*>(ctx)); }

}  // namespace

int kvfs_format_host(const kvfs_host* host, const char* label, uint32_t cluster_size, uint64_t hidden_sectors) {
  return kshim_guard(Q_EIO, [&]() -> int {
    if (host == nullptr || host->write == nullptr || host->size == 0) return Q_EINVAL;
    ntfs_format_params p{};
    p.label = label;
    p.cluster_size = cluster_size;
    p.hidden_sectors = hidden_sectors;
    p.device_size = host->size;
    // Only an alignment of exactly 4096 gives 4096-byte sectors; others, zero included, give 512.
    p.sector_size = host->align == 4096 ? 4096 : 512;
    ntfs_format_io io{const_cast<kvfs_host*>(host), FormatWrite, FormatFlush};
    return ntfs_format(&p, &io);
  });
}

int kvfs_log_prepare_result(int* rc_out, char* buf, unsigned long size) {
  *rc_out = g_prepare.rc;
  // Returns the full length of the text even when buf is too small: "not run" with a size of 4
  // stores "not" and returns 7.
  return snprintf(buf, size, "%s", g_prepare.text);
}

int kvfs_deleted_result(int* rc_out, char* buf, unsigned long size) {
  *rc_out = g_deleted.rc;
  return snprintf(buf, size, "%s", g_deleted.text);
}

uint64_t kvfs_sync_retries(void) { return g_sync_retries.load(); }

uint64_t kvfs_records_unwritten(void) {
  const int32_t held = ntfs_stat_get(NTFS_STAT_mrec_copies_held);
  // The statistic is signed, so a value below zero is reported as 0 rather than wrapping to a huge
  // unsigned number.
  return held > 0 ? static_cast<uint64_t>(held) : 0;
}

void kvfs_sync_retry_note(void) { g_sync_retries.fetch_add(1); }

void kvfs_host_test_reset(void) {
  std::lock_guard<std::mutex> lock(g_one_lock);
  // The volume that could not be unmounted is abandoned: its vnodes stay as
  // they are, and no trim reclaims one after its device has gone.
  if (g_mounted != nullptr && g_mounted != reinterpret_cast<kvfs*>(1) && g_mounted->mp != nullptr) {
    // Only the mount is retired; the handle itself is not freed. The test above leaves out the
    // placeholder value 1, which has no mount to read.
    kshim_mount_retire(g_mounted->mp);
  }
  g_mounted = nullptr;
  g_mounted_name.clear();
}

int kvfs_jdiag_set(int on) {
  if (kvfs_driver_start() != 0) return Q_ENXIO;
  return jdiag_switch(on != 0);
}

int kvfs_jdiag_read(uint64_t offset, void* buffer, uint64_t length, uint64_t* copied, uint64_t* image_size) {
  // The outcome is reported through copied and image_size; the return value is 0 in every case.
  jdiag_read_image(offset, buffer, length, copied, image_size);
  return 0;
}
