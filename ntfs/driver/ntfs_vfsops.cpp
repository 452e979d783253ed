// The driver's start and the VFS operations: mount, unmount, root, volume
// attributes, sync and vget.  The table is at the end of the file.

#include "ntfs/driver/ntfs_vfsops.h"

#include <algorithm>
#include <cstring>

#include "kvfs/kpi/buf.h"
#include "kvfs/kpi/disk.h"
#include "kvfs/kpi/kern_misc.h"
#include "kvfs/kpi/sysctl.h"
#include "kvfs/kpi/thread_call.h"
#include "kvfs/kpi/ubc.h"
#include "kvfs/kpi/vfs_attr.h"
#include "kvfs/kpi/vnode.h"
#include "kvfs/kshim_fatal.h"
#include "kvfs/kshim_log.h"
#include "ntfs/core/ntfs_log.h"
#include "ntfs/driver/ntfs_attr.h"
#include "ntfs/driver/ntfs_attr_list.h"
#include "ntfs/driver/ntfs_boot.h"
#include "ntfs/driver/ntfs_deferred_free.h"
#include "ntfs/driver/ntfs_dirty.h"
#include "ntfs/driver/ntfs_inode.h"
#include "ntfs/driver/ntfs_journal.h"
#include "ntfs/driver/ntfs_inode_write.h"
#include "ntfs/driver/ntfs_lcnalloc.h"
#include "ntfs/driver/ntfs_logfile.h"
#include "ntfs/driver/ntfs_mft.h"
#include "ntfs/driver/ntfs_name_updates.h"
#include "ntfs/driver/ntfs_sysctl.h"
#include "ntfs/driver/ntfs_sysfiles.h"
#include "ntfs/driver/ntfs_vnops.h"
#include "ntfs/driver/ntfs_volume.h"
#include "ntfs/layout/ntfs_bitmap.h"
#include "platform/errno/qerrno.h"

lck_grp_t* ntfs_lock_grp;
lck_attr_t* ntfs_lock_attr;
lck_mtx_t* ntfs_lock;

namespace {

lck_grp_attr_t* g_grp_attr;
lck_mtx_t* g_lock2;  // the second global mutex, for other parts of the driver
vfstable_t g_vfs_handle;

// The default upcase table: built on first use, shared, freed at its last
// use.  ntfs_lock.
ntfschar* g_upcase;
int32_t g_upcase_users;
// The compression work buffer (64 KiB).  ntfs_lock.
void* g_compression_buffer;
int32_t g_compression_users;

unsigned long long U(uint64_t v) { return static_cast<unsigned long long>(v); }

}  // namespace

// ---- the default upcase table ---------------------------------------------------------

const ntfschar* ntfs_default_upcase_get(void) {
  if (g_upcase == nullptr) {
    g_upcase = static_cast<ntfschar*>(kshim_alloc(NTFS_DEFAULT_UPCASE_SIZE));
    if (g_upcase == nullptr) return nullptr;
    ntfs_default_upcase_build(g_upcase, NTFS_DEFAULT_UPCASE_SIZE);
  }
  return g_upcase;
}

void ntfs_default_upcase_take(void) { g_upcase_users++; }

void ntfs_default_upcase_drop(void) {
  if (--g_upcase_users <= 0 && g_upcase != nullptr) {
    kshim_free(g_upcase);
    g_upcase = nullptr;
    g_upcase_users = 0;
  }
}

// ---- driver start ---------------------------------------------------------------------

int ntfs_module_start(void*, void*) {
  kshim_printf("%s", NTFS_DRIVER_BANNER);
  if (ntfs_lock_grp != nullptr || g_grp_attr != nullptr || ntfs_lock_attr != nullptr) {
    panic("%s(): Lock(s) already initialized.\n", "ntfs_module_start");
  }
  g_grp_attr = lck_grp_attr_alloc_init();
  ntfs_lock_grp = g_grp_attr != nullptr ? lck_grp_alloc_init("com.marrowbylabs.quillmere.kext", g_grp_attr) : nullptr;
  ntfs_lock_attr = lck_attr_alloc_init();
  int err = 0;
  if (g_grp_attr == nullptr || ntfs_lock_grp == nullptr || ntfs_lock_attr == nullptr) {
    kshim_printf("NTFS: Failed to allocate a lock element.\n");
  } else {
    ntfs_lock = lck_mtx_alloc_init(ntfs_lock_grp, ntfs_lock_attr);
    g_lock2 = lck_mtx_alloc_init(ntfs_lock_grp, ntfs_lock_attr);
    ntfs_sysctl_register();
    ntfs_text_ref = static_cast<int64_t>(reinterpret_cast<uintptr_t>(&ntfs_mft_record_map_ext));
    // The default security descriptors of new files are built on first use
    // (ntfs_secure.cpp).
    err = ntfs_inode_hash_init();
    if (err == 0) {
      static vnodeopv_desc* opvs[] = {&ntfs_vnodeopv_desc};
      vfs_fsentry fe{};
      fe.vfe_vfsops = &ntfs_vfsops;
      fe.vfe_vopcnt = 1;
      fe.vfe_opvdescs = opvs;
      strncpy(fe.vfe_fsname, NTFS_FS_NAME, sizeof fe.vfe_fsname - 1);
      fe.vfe_flags = 0x7B;
      err = vfs_fsadd(&fe, &g_vfs_handle);
      if (err == 0) return 0;
      ntfs_log_error("ntfs_module_start", nullptr, "vfs_fsadd() failed (error %d).", err);
      ntfs_inode_hash_deinit();
    }
    ntfs_sysctl_unregister();
    lck_mtx_free(ntfs_lock, ntfs_lock_grp);
    lck_mtx_free(g_lock2, ntfs_lock_grp);
    ntfs_lock = g_lock2 = nullptr;
  }
  if (ntfs_lock_attr != nullptr) lck_attr_free(ntfs_lock_attr);
  if (ntfs_lock_grp != nullptr) lck_grp_free(ntfs_lock_grp);
  if (g_grp_attr != nullptr) lck_grp_attr_free(g_grp_attr);
  ntfs_lock_attr = nullptr;
  ntfs_lock_grp = nullptr;
  g_grp_attr = nullptr;
  kshim_printf("NTFS: Failed to register the NTFS driver.\n");
  return Q_EIO;
}

int ntfs_module_stop(void*, void*) {
  if (ntfs_lock_grp == nullptr) panic("%s(): Lock(s) not yet initialized.\n", "ntfs_module_stop");
  const int err = vfs_fsremove(g_vfs_handle);
  if (err == Q_EBUSY) {
    kshim_printf("NTFS: Failed to unregister the NTFS driver because there are mounted NTFS volumes.\n");
    return Q_EIO;
  }
  if (err != 0) {
    kshim_printf("NTFS: Failed to unregister the NTFS driver because vfs_fsremove() failed (error %d).\n", err);
    return Q_EIO;
  }
  ntfs_inode_hash_deinit();
  ntfs_sysctl_unregister();
  lck_mtx_free(ntfs_lock, ntfs_lock_grp);
  lck_mtx_free(g_lock2, ntfs_lock_grp);
  ntfs_lock = g_lock2 = nullptr;
  lck_attr_free(ntfs_lock_attr);
  lck_grp_free(ntfs_lock_grp);
  lck_grp_attr_free(g_grp_attr);
  ntfs_lock_attr = nullptr;
  ntfs_lock_grp = nullptr;
  g_grp_attr = nullptr;
  return 0;
}

// ---- the volume record ------------------------------------------------------------------

namespace {

ntfs_volume* NewVolume(mount_t mp, vnode_t devvp) {
  void* mem = kshim_alloc(sizeof(ntfs_volume));
  if (mem == nullptr) return nullptr;
  auto* vol = new (mem) ntfs_volume();
  vol->mp = mp;
  vol->dev_vp = devvp;
  vol->dev = vnode_specrdev(devvp);
  vol->on_errors = ON_ERRORS_FAIL_MOUNT | ON_ERRORS_CONTINUE;
  vol->mft_zone_multiplier = 1;
  vol->fmask = 022;
  vol->dmask = 022;
  vol->mftbmp_lock = lck_rw_alloc_init(ntfs_lock_grp, ntfs_lock_attr);
  vol->lcnbmp_lock = lck_rw_alloc_init(ntfs_lock_grp, ntfs_lock_attr);
  vol->secure_lock = lck_rw_alloc_init(ntfs_lock_grp, ntfs_lock_attr);
  vol->secure_spin = lck_spin_alloc_init(ntfs_lock_grp, ntfs_lock_attr);
  vol->inodes_lock = lck_mtx_alloc_init(ntfs_lock_grp, ntfs_lock_attr);
  vol->dirty_lock = lck_mtx_alloc_init(ntfs_lock_grp, ntfs_lock_attr);
  vol->rename_lock = lck_mtx_alloc_init(ntfs_lock_grp, ntfs_lock_attr);
  vol->idle_timer = thread_call_allocate(ntfs_dirty_window_cb, vol);
  vol->mirr_images = static_cast<ntfs_mirr_image*>(kshim_alloc(sizeof(ntfs_mirr_image) * NTFS_MFT_MIRROR_RECORDS));
  vol->mft_splits_lock = lck_spin_alloc_init(ntfs_lock_grp, ntfs_lock_attr);
  const bool ok = vol->mft_splits_lock && vol->mftbmp_lock && vol->lcnbmp_lock && vol->secure_lock && vol->secure_spin && vol->inodes_lock &&
                  vol->dirty_lock && vol->rename_lock && vol->idle_timer && vol->mirr_images && ntfs_mft_ra_init(vol) == 0 &&
                  ntfs_names_init(vol) == 0;
  if (!ok) {
    ntfs_volume_free(vol);
    return nullptr;
  }
  return vol;
}

}  // namespace

void ntfs_volume_free(ntfs_volume* vol) {
  if (ntfs_lock != nullptr) {
    lck_mtx_lock(ntfs_lock);
    if (vol->upcase_is_default) {
      ntfs_default_upcase_drop();
    } else if (vol->upcase != nullptr) {
      kshim_free(vol->upcase);
    }
    if (vol->flags.load() & NTFS_VOL_COMPRESSION_ENABLED && g_compression_buffer != nullptr) {
      if (--g_compression_users <= 0) {
        kshim_free(g_compression_buffer);
        g_compression_buffer = nullptr;
        g_compression_users = 0;
      }
    }
    lck_mtx_unlock(ntfs_lock);
  }
  vol->upcase = nullptr;
  kshim_free(vol->attrdef);
  kshim_free(vol->name);
  kshim_free(vol->mirr_images);
  ntfs_mft_splits_free(vol);
  ntfs_bulk_spares_free(vol);
  ntfs_mft_ra_stop(vol);
  ntfs_names_destroy(vol);
  if (vol->idle_timer != nullptr) {
    thread_call_cancel_wait(vol->idle_timer);
    thread_call_free(vol->idle_timer);
  }
  j_close(vol);
  ntfs_d3b_destroy(vol);
  ntfs_lcnalloc_destroy(vol);
  lck_rw_free(vol->mftbmp_lock, ntfs_lock_grp);
  lck_rw_free(vol->lcnbmp_lock, ntfs_lock_grp);
  lck_rw_free(vol->secure_lock, ntfs_lock_grp);
  lck_spin_free(vol->secure_spin, ntfs_lock_grp);
  lck_mtx_free(vol->inodes_lock, ntfs_lock_grp);
  lck_mtx_free(vol->dirty_lock, ntfs_lock_grp);
  lck_mtx_free(vol->rename_lock, ntfs_lock_grp);
  vol->~ntfs_volume();
  kshim_free(vol);
}

// ---- counting free space --------------------------------------------------------------

namespace {

// Set bits among the first `bits` bits of the attribute, read a page at a
// time; a page that cannot be read counts as all set.
int64_t CountSetBits(ntfs_inode* ni, int64_t bits) {
  int64_t set = 0;
  const int64_t bytes = (bits + 7) >> 3;
  auto* page = static_cast<uint8_t*>(kshim_alloc(PAGE_SIZE));
  if (page == nullptr) return bits;
  for (int64_t ofs = 0; ofs < bytes; ofs += PAGE_SIZE) {
    const int64_t n = std::min<int64_t>(PAGE_SIZE, bytes - ofs);
    if (ntfs_attr_read_bytes(ni, ofs, static_cast<uint32_t>(n), page) != 0) {
      set += std::min<int64_t>(n * 8, bits - ofs * 8);
      continue;
    }
    // Whole words of the volume's own bits first (one count a word, in
    // registers: byte by byte, or a word at a time with the builtin, the
    // count is a library call each on a processor this build does not assume
    // has the instruction), then the bytes left.
    const int64_t whole = std::min<int64_t>(n, (bits - ofs * 8) / 8);
    int64_t i = 0;
    for (; i + 8 <= whole; i += 8) {
      uint64_t w;
      memcpy(&w, page + i, sizeof w);
      set += static_cast<int64_t>(ntfs_bitmap_word_set_bits(w));
    }
    for (; i < n; i++) {
      uint8_t b = page[i];
      const int64_t first_bit = (ofs + i) * 8;
      if (first_bit + 8 > bits) b &= static_cast<uint8_t>((1u << (bits - first_bit)) - 1);
      set += __builtin_popcount(b);
    }
  }
  kshim_free(page);
  return set;
}

void FillStatfs(ntfs_volume* vol) {
  vfsstatfs* sf = vfs_statfs(vol->mp);
  sf->f_bsize = vol->cluster_size;
  sf->f_iosize = kshim_max_io_size();
  sf->f_blocks = static_cast<uint64_t>(vol->nr_clusters);
  sf->f_bfree = sf->f_bavail = static_cast<uint64_t>(vol->nr_free_clusters);
  sf->f_bused = static_cast<uint64_t>(vol->nr_clusters - vol->nr_free_clusters);
  sf->f_files = static_cast<uint64_t>(vol->nr_mft_records);
  sf->f_ffree = static_cast<uint64_t>(vol->nr_free_mft_records);
  sf->f_fssubtype = static_cast<uint32_t>(vol->major_ver) * 256 + vol->minor_ver;
}

}  // namespace

// ---- mount --------------------------------------------------------------------------

namespace {

// The last home sync under write-ahead: each round commits what the journal
// holds and syncs; once a round captured nothing new, everything logged is
// home and write-ahead ends (the journal's clean checkpoint may follow).
// 0 or the last sync's error.
int WalFinish(mount_t mp, ntfs_volume* vol, vfs_context_t ctx) {
  int err = 0;
  for (int round = 0; round < 3; round++) {
    j_flush(vol);
    const uint64_t captures = j_capture_count(vol);
    err = ntfs_sync(mp, MNT_WAIT, ctx);
    if (j_capture_count(vol) == captures) break;
  }
  j_wal_stop(vol);
  return err;
}

// The journal the remount closed opens again as the mount opens it: the log,
// left clean by the close, is continued and write-ahead resumes; a log that
// cannot be continued is emptied and the volume goes on without a journal,
// as after a mount.  0, or the error emptying the log.
int ReopenJournal(ntfs_volume* vol) {
  if (ntfs_journal_mount(vol) == 0) {
    j_wal_resume(vol);
    return 0;
  }
  if (vol->logfile_ni == nullptr) return 0;
  lck_rw_lock_shared(vol->logfile_ni->lock);
  const int err = ntfs_logfile_empty(vol->logfile_ni);
  lck_rw_unlock_shared(vol->logfile_ni->lock);
  return err;
}

// A writable volume made read-only in place: everything dirty written, the
// frees waiting for their records settled, the $Volume dirty bit cleared
// (unless the volume has errors) and written, then no more writes.  A failed
// sync leaves the volume writable (its dirty bit set) and answers the error;
// so does one that answered 0 while a write under it failed and marked the
// volume (the $MFTMirr copy of records 0-3 is written beside the sync's own
// writes): EIO.  A volume left writable is journalled as before: a sync that
// fails after the journal closed opens it again, and where it cannot be
// opened nor its log emptied the volume is made read-only after all, marked
// dirty and with errors (the answer is still the sync's error).
int RemountReadOnly(mount_t mp, ntfs_volume* vol, vfs_context_t ctx) {
  const char* fn = "ntfs_mount";
  ntfs_dirty_window_stop(vol);
  j_wal_quiesce(vol);
  const bool had_errors = NVolErrors(vol);
  int err = ntfs_sync(mp, MNT_WAIT, ctx);
  if (err == 0 && NVolErrors(vol) && !had_errors) err = Q_EIO;
  if (err != 0) {
    ntfs_log_error(fn, mp, "Failed to sync volume (error %d).  Cannot remount read-only.", err);
    j_wal_resume(vol);
    ntfs_dirty_window_start(vol);
    return err;
  }
  ntfs_volume_settle(vol);
  WalFinish(mp, vol, ctx);
  ntfs_journal_unmount(vol, NVolErrors(vol) ? 0 : 1);
  if (NVolErrors(vol)) {
    ntfs_dirty_now(vol);
    ntfs_log_warning(fn, mp, "Volume has errors.  Leaving volume marked dirty.  Run chkdsk.");
  } else {
    if (ntfs_volume_flags_write(vol, static_cast<uint16_t>(vol->vol_flags & ~VOLUME_IS_DIRTY), false) != 0) {
      ntfs_log_warning(fn, mp, "Failed to clear dirty bit in volume information flags.  Run chkdsk.");
    }
    err = ntfs_sync(mp, MNT_WAIT, ctx);
    // The cleared bit went out in record 3: a failed copy of it in $MFTMirr
    // would leave the volume clean with the two differing.
    if (err == 0 && NVolErrors(vol)) err = Q_EIO;
    if (err != 0) {
      ntfs_log_error(fn, mp, "Failed to sync volume (error %d).  Cannot remount read-only.", err);
      // The volume stays writable: it must stay marked dirty on disk, and
      // what is written from now on is journalled again.
      (void)ntfs_volume_flags_write(vol, static_cast<uint16_t>(vol->vol_flags | VOLUME_IS_DIRTY), true);
      const int jerr = ReopenJournal(vol);
      if (jerr != 0) {
        ntfs_log_error(fn, mp, "Failed to reopen journal $LogFile (error %d).  Volume is now read-only.  Run chkdsk.", jerr);
        NVolSetErrors(vol, "ntfs_vfsops", __LINE__);
        (void)ntfs_dirty_now(vol);
        NVolSetFlags(vol, NTFS_VOL_READONLY);
        return err;
      }
      ntfs_dirty_window_start(vol);
      return err;
    }
  }
  NVolSetFlags(vol, NTFS_VOL_READONLY);
  return 0;
}

}  // namespace

int ntfs_mount(mount_t mp, vnode_t devvp, user_addr_t data, vfs_context_t ctx) {
  const char* fn = "ntfs_mount";
  uint32_t options = 0;
  ntfs_mount_options_header hdr{};
  int err = data != 0 ? copyin(data, &hdr, sizeof hdr) : 0;
  if (err != 0) {
    ntfs_log_error(fn, mp, "Failed to copy mount options header from user space (error %d).", err);
    return err;
  }
  if (hdr.major_ver == 1) {
    if (hdr.minor_ver != 0) {
      ntfs_log_warning(fn, mp, "Your version of /sbin/mount_ntfs is newer than this driver, ignoring any new options.");
    }
    err = copyin(data + 8, &options, sizeof options);
    if (err != 0) {
      ntfs_log_error(fn, mp, "Failed to copy NTFS mount options from user space (error %d).", err);
      return err;
    }
  } else if (hdr.major_ver != 0) {
    ntfs_log_warning(fn, mp,
                     "Your version of /sbin/mount_ntfs is not compatible with this driver, ignoring NTFS specific mount options.");
  }
  vfs_setflags(mp, 0x200000);
  if (vfs_isreload(mp)) {
    ntfs_log_error(fn, mp, "MNT_RELOAD is not supported yet.");
    return Q_ENOTSUP;
  }
  if (vfs_isupdate(mp)) {
    // Remounting read-write is not supported; a read-only request of a
    // read-only volume has nothing to do.
    ntfs_volume* vol = NTFS_MP(mp);
    if (vol == nullptr) return Q_EINVAL;
    if (((options & NTFS_MNT_OPT_CASE_SENSITIVE) != 0) != NVolCaseSensitive(vol)) {
      ntfs_log_error(fn, mp,
                     "Cannot change case sensitivity semantics via remount.  You need to unmount and then mount again with the desired options.");
      return Q_EINVAL;
    }
    if (!vfs_isrdonly(mp) && NVolReadOnly(vol)) {
      ntfs_log_error(fn, mp, "Remounting read/write is not supported");
      return Q_EROFS;
    }
    if (vfs_isrdonly(mp) && !NVolReadOnly(vol)) return RemountReadOnly(mp, vol, ctx);
    return 0;
  }
  ntfs_volume* vol = NewVolume(mp, devvp);
  if (vol == nullptr) {
    ntfs_log_error(fn, mp, "Failed to allocate ntfs volume buffer.");
    return Q_ENOMEM;
  }
  vfs_setfsprivate(mp, vol);
  if (vfs_isrdonly(mp)) NVolSetFlags(vol, NTFS_VOL_READONLY);
  if (options & NTFS_MNT_OPT_CASE_SENSITIVE) NVolSetFlags(vol, NTFS_VOL_CASE_SENSITIVE);
  if (options & NTFS_MNT_OPT_WRITE_DIRTY) NVolSetFlags(vol, NTFS_VOL_WRITE_DIRTY);
  // A write or truncate past the end leaves holes, not zeroed clusters
  // (volumes before 3.0 have this cleared once their version is known).
  NVolSetFlags(vol, NTFS_VOL_SPARSE_ENABLED | NTFS_VOL_COMPRESSION_ENABLED);
  {
    uint32_t bsize = 0;
    uint64_t blocks = 0;
    buf_t bp = nullptr;
    const uint8_t* sector = nullptr;
    err = VNOP_IOCTL(devvp, DKIOCGETBLOCKSIZE, reinterpret_cast<caddr_t>(&bsize), 0, ctx);
    if (err == 0 && bsize > PAGE_SIZE) {
      ntfs_log_error(fn, mp, "Device has unsupported sector size (%u).  The maximum supported sector size on this system is %u bytes.",
                     bsize, static_cast<unsigned>(PAGE_SIZE));
      err = Q_ENOTSUP;
    }
    if (err == 0 && bsize < 512) {
      uint32_t v = 512;
      err = VNOP_IOCTL(devvp, DKIOCSETBLOCKSIZE, reinterpret_cast<caddr_t>(&v), 0, ctx);
      if (err != 0) {
        ntfs_log_error(fn, mp,
                       "Failed to set device block size to NTFS_BLOCK_SIZE (512 bytes) because the DKIOCSETBLOCKSIZE ioctl returned error %d).",
                       err);
      }
    }
    if (err == 0) {
      err = VNOP_IOCTL(devvp, DKIOCGETBLOCKCOUNT, reinterpret_cast<caddr_t>(&blocks), 0, ctx);
      if (err != 0) {
        ntfs_log_error(fn, mp, "Failed to determine the size of the device (DKIOCGETBLOCKCOUNT ioctl returned error %d).", err);
        err = Q_ENXIO;
      }
      vol->nr_blocks = static_cast<int64_t>(blocks);
    }
    if (err == 0) {
      err = ntfs_boot_sector_read(vol, &bp, &sector);
      if (err != 0) ntfs_log_error(fn, mp, "Not an NTFS volume.");
    }
    if (err == 0) {
      err = ntfs_boot_sector_parse(vol, sector);
      buf_unmap(bp);
      buf_brelse(bp);
      if (err != 0) ntfs_log_error(fn, mp, "%s NTFS file system.", err == Q_ENOTSUP ? "Unsupported" : "Invalid");
    }
    if (err == 0 && vol->sector_size > static_cast<uint32_t>(vfs_devblocksize(mp) > 0 ? vfs_devblocksize(mp) : 512)) {
      uint32_t v = vol->sector_size;
      err = VNOP_IOCTL(devvp, DKIOCSETBLOCKSIZE, reinterpret_cast<caddr_t>(&v), 0, ctx);
      if (err != 0) {
        ntfs_log_error(fn, mp,
                       "Failed to set device block size to sector size (%u bytes) because the DKIOCSETBLOCKSIZE ioctl returned error %d).",
                       v, err);
      } else {
        // Device buffers read so far were in 512-byte blocks.
        buf_invalidateblks(devvp, BUF_WRITE_DATA, 0, 0);
      }
    }
  }
  if (err == 0) {
    ntfs_setup_allocator(vol);
    err = ntfs_mft_inode_get(vol);
  }
  if (err == 0) {
    lck_mtx_lock(ntfs_lock);
    if (vol->cluster_size > 4096) {
      NVolClearFlags(vol, NTFS_VOL_COMPRESSION_ENABLED);
    } else {
      if (g_compression_buffer == nullptr) g_compression_buffer = kshim_alloc(65536);
      if (g_compression_buffer == nullptr) {
        ntfs_log_error(fn, mp, "Failed to allocate buffer for compression engine.");
        NVolClearFlags(vol, NTFS_VOL_COMPRESSION_ENABLED);
      } else {
        g_compression_users++;
      }
    }
    if (ntfs_default_upcase_get() == nullptr) {
      ntfs_log_error(fn, mp, "Failed to allocate memory for default upcase table.");
      err = Q_ENOMEM;
    } else {
      ntfs_default_upcase_take();
    }
    lck_mtx_unlock(ntfs_lock);
    if (err == 0) {
      // The system files compare names before $UpCase is loaded.
      vol->upcase = const_cast<ntfschar*>(ntfs_default_upcase_get());
      vol->upcase_len = NTFS_DEFAULT_UPCASE_LEN;
      vol->upcase_is_default = 0;
      err = ntfs_system_inodes_get(vol);
      lck_mtx_lock(ntfs_lock);
      // Loading stopped before $UpCase: the borrowed table is not the volume's.
      if (!vol->upcase_is_default && vol->upcase == g_upcase) {
        vol->upcase = nullptr;
        vol->upcase_len = 0;
      }
      ntfs_default_upcase_drop();
      lck_mtx_unlock(ntfs_lock);
      if (err != 0) ntfs_log_error(fn, mp, "Failed to load system files (error %d).", err);
    }
  }
  if (err == 0 && !NVolReadOnly(vol)) {
    // The cluster allocator's state and the deferral of frees; parts of
    // them that memory does not allow stay off.
    err = ntfs_lcnalloc_init(vol);
    if (err == 0) err = ntfs_d3b_init(vol);
  }
  if (err == 0) {
    lck_rw_lock_exclusive(vol->lcnbmp_lock);
    const int64_t set = CountSetBits(vol->lcnbmp_ni, vol->nr_clusters);
    // Only the volume's own clusters count: the bits past the last cluster
    // that pad $Bitmap may be clear.
    vol->nr_free_clusters = std::max<int64_t>(0, vol->nr_clusters - set);
    lck_rw_unlock_exclusive(vol->lcnbmp_lock);
    lck_rw_lock_exclusive(vol->mftbmp_lock);
    ntfs_inode* mft = vol->mft_ni;
    vol->nr_mft_records = mft->data_size >> vol->mft_record_size_shift;
    const int64_t used = CountSetBits(vol->mftbmp_ni, mft->initialized_size >> vol->mft_record_size_shift);
    int64_t free_records = std::max<int64_t>(0, vol->nr_mft_records - used);
    if (free_records > vol->nr_mft_records - NTFS_SYSTEM_RECORDS) {
      ntfs_log_error(fn, mp, "$MFT/$BITMAP marks system records free (%lld free of %lld).  Run chkdsk.",
                     static_cast<long long>(free_records), static_cast<long long>(vol->nr_mft_records));
      NVolSetErrors(vol, "ntfs_vfsops", 3731);
      free_records = std::max<int64_t>(0, vol->nr_mft_records - NTFS_SYSTEM_RECORDS);
    }
    vol->nr_free_mft_records = free_records;
    lck_rw_unlock_exclusive(vol->mftbmp_lock);
    FillStatfs(vol);
    ntfs_dirty_window_start(vol);
    // Record reads may read ahead from now on.  The mount's own reads do
    // not: it reads a few system records, each buffer of them once, and a
    // read-ahead would only start the thread-call worker and hand buffers
    // and locks back and forth with it.
    ntfs_mft_ra_resume(vol);
    return 0;
  }
  ntfs_log_error(fn, mp, "Mount failed (error %d).", err);
  ntfs_unmount(mp, MNT_FORCE, ctx);
  return err;
}

// ---- unmount ------------------------------------------------------------------------

namespace {

int RecycleUnused(vnode_t vp, void*) {
  if (!vnode_isinuse(vp, 0)) vnode_recycle(vp);
  return VNODE_RETURNED;
}

}  // namespace

int ntfs_unmount(mount_t mp, int mntflags, vfs_context_t ctx) {
  const char* fn = "ntfs_unmount";
  ntfs_volume* vol = NTFS_MP(mp);
  if (vol == nullptr) return 0;
  const bool force = (mntflags & MNT_FORCE) != 0;
  const bool writable = !NVolReadOnly(vol);
  int answer = 0;  // EIO once the final sync failed
  if (vol->mft_ni == nullptr) {
    vfs_setfsprivate(mp, nullptr);
    ntfs_volume_free(vol);
    return 0;
  }
  ntfs_dirty_window_stop(vol);
  ntfs_mft_ra_pause(vol);
  ntfs_names_halt(vol);
  if (vol->root_ni != nullptr) {
    if (force && writable) {
      ntfs_stat_inc(NTFS_STAT_unmount_forced_busy);
      NVolSetErrors(vol, "ntfs_vfsops", 4017);
    }
    // The journal's last snapshot is logged and its pins go: nothing holds
    // the vnodes flushed next.
    if (writable) ntfs_wal_release(vol);
    int err = vflush(mp, vol->root_ni->vn, SKIPSYSTEM | SKIPROOT | (force ? FORCECLOSE : 0));
    if (err == 0 && !force && vnode_isinuse(vol->root_ni->vn, 1)) {
      ntfs_log_warning(fn, mp, "root vnode is busy\n");
      err = Q_EBUSY;
    } else if (err != 0) {
      ntfs_log_warning(fn, mp, "Cannot unmount (vflush() returned error %d).  Are there open files keeping the volume busy?\n", err);
    }
    if (err != 0) {
      if (writable) j_wal_resume(vol);
      ntfs_dirty_window_start(vol);
      ntfs_mft_ra_resume(vol);
      ntfs_names_resume(vol);
      return err;
    }
    vol->unmounting.store(1, std::memory_order_seq_cst);
    int waits = 0;
    while (vol->ops_in_flight.load(std::memory_order_seq_cst) > 0 && waits < 10000) {
      IOSleep(1);
      waits++;
    }
    if (vol->ops_in_flight.load() > 0) ntfs_stat_inc(NTFS_STAT_unmount_gate_timeouts);
    if (writable) j_wal_quiesce(vol);
    vnode_iterate(mp, 0, RecycleUnused, nullptr);
    // The flush above queued the directory-name updates of the vnodes it
    // recycled (the recycles since the barrier write theirs at once): they
    // go into the records before the syncs below write them out.
    ntfs_names_halt(vol);
    if (writable && vol->vol_ni != nullptr) {
      // Frees still waiting for their records reach the bitmaps first.
      ntfs_volume_settle(vol);
      WalFinish(mp, vol, ctx);
      // The last snapshot is logged and the log closed with a clean
      // checkpoint: everything it describes is home now.
      ntfs_journal_unmount(vol, NVolErrors(vol) ? 0 : 1);
      if (NVolErrors(vol)) {
        // A volume the journal kept without the bit gets it now.
        ntfs_dirty_now(vol);
        ntfs_log_warning(fn, mp, force ? "Forced unmount: leaving volume marked dirty."
                                       : "Volume has errors.  Leaving volume marked dirty.  Run chkdsk.");
      } else if (ntfs_volume_flags_write(vol, static_cast<uint16_t>(vol->vol_flags & ~VOLUME_IS_DIRTY), false) != 0) {
        ntfs_log_warning(fn, mp, "Failed to clear dirty bit in volume information flags.  Run chkdsk.");
      }
      // The cleared bit goes to disk with the final flush of $MFT.  A write
      // that fails there (a record's $MFTMirr copy among them) leaves the
      // volume marked dirty instead of clean and wrong.
      const bool had_errors = NVolErrors(vol);
      const int serr = ntfs_sync(mp, MNT_WAIT, ctx);
      if ((serr != 0 || NVolErrors(vol)) && !had_errors) {
        ntfs_log_warning(fn, mp, "Final sync failed.  Leaving volume marked dirty.  Run chkdsk.");
        NVolSetErrors(vol, "ntfs_vfsops", __LINE__);
        (void)ntfs_dirty_now(vol);
      }
      // The unmount still finishes (nothing is left to retry it with), but
      // its caller learns that what it wrote may not be on disk.
      if (serr != 0 || (NVolErrors(vol) && !had_errors)) answer = Q_EIO;
    }
    ntfs_system_inodes_put(vol);
    // $MFT and $MFTMirr stop naming the root as their parent.
    vnode_update_identity(vol->mft_ni->vn, nullptr, nullptr, 0, 0, VNODE_UPDATE_PARENT);
    if (vol->mftmirr_ni != nullptr) vnode_update_identity(vol->mftmirr_ni->vn, nullptr, nullptr, 0, 0, VNODE_UPDATE_PARENT);
    ntfs_inode_detach(&vol->root_ni);
    vflush(mp, nullptr, 0);
    ntfs_inode_detach(&vol->mftmirr_ni);
  }
  // $MFT last: every other inode needed it to write its record.
  buf_flushdirtyblks(vol->mft_ni->vn, 1, 0, "ntfs_unmount");
  ntfs_inode_detach(&vol->mft_ni);
  int err = vflush(mp, nullptr, force ? FORCECLOSE : 0);
  if (err != 0 && !force) {
    ntfs_log_error(fn, mp, "There are busy vnodes after unmounting!  Forcibly closing and reclaiming them.");
    vflush(mp, nullptr, FORCECLOSE);
  }
  buf_flushdirtyblks(vol->dev_vp, 1, 0, "ntfs_unmount");
  ntfs_mft_ra_stop(vol);
  vol->mp = nullptr;
  vfs_setfsprivate(mp, nullptr);
  lck_mtx_lock(vol->inodes_lock);
  const bool listed = vol->inodes != nullptr;
  if (listed) NVolSetFlags(vol, NTFS_VOL_FREE_WITH_LAST_INODE);
  lck_mtx_unlock(vol->inodes_lock);
  if (!listed) ntfs_volume_free(vol);
  return answer;
}

// ---- root, attributes, sync, vget -------------------------------------------------------

int ntfs_root(mount_t mp, vnode_t* vpp, vfs_context_t) {
  ntfs_volume* vol = NTFS_MP(mp);
  int err = ntfs_volume_enter(vol);
  if (err != 0) return err;
  if (vol->root_ni != nullptr && vol->root_ni->vn != nullptr) {
    err = vnode_get(vol->root_ni->vn);
    if (err != 0) {
      ntfs_log_error("ntfs_root", mp, "Cannot return root vnode because vnode_get() failed (error %d).", err);
    } else {
      *vpp = vol->root_ni->vn;
    }
  } else {
    ntfs_log_error("ntfs_root", mp, "Root inode and/or vnode is not loaded.");
    err = Q_ENXIO;
  }
  ntfs_volume_exit(vol);
  return err;
}

int ntfs_vfs_getattr(mount_t mp, struct vfs_attr* fsa, vfs_context_t) {
  ntfs_volume* vol = NTFS_MP(mp);
  int err = ntfs_volume_enter(vol);
  if (err != 0) return err;
  lck_rw_lock_shared(vol->mftbmp_lock);
  lck_rw_lock_shared(vol->lcnbmp_lock);
  const uint64_t n = static_cast<uint64_t>(vol->nr_mft_records - vol->nr_free_mft_records);
  const uint64_t nr_clusters = static_cast<uint64_t>(vol->nr_clusters);
  const uint64_t free_clusters = static_cast<uint64_t>(vol->nr_free_clusters);
  uint64_t f = static_cast<uint64_t>(vol->nr_free_mft_records) +
               (free_clusters * vol->cluster_size / vol->mft_record_size);
  f = std::min<uint64_t>(f, (uint64_t{1} << 32) - n);
  lck_rw_unlock_shared(vol->lcnbmp_lock);
  lck_rw_unlock_shared(vol->mftbmp_lock);
  const uint64_t want = fsa->f_active;
  uint64_t got = 0;
  auto set = [&](uint64_t bit) {
    if (want & bit) got |= bit;
    return (want & bit) != 0;
  };
  if (set(VFSATTR_f_objcount)) fsa->f_objcount = n;
  if (set(VFSATTR_f_filecount)) fsa->f_filecount = n - n / 4;
  if (set(VFSATTR_f_dircount)) fsa->f_dircount = n / 4;
  if (set(VFSATTR_f_maxobjcount)) fsa->f_maxobjcount = uint64_t{1} << 32;
  if (set(VFSATTR_f_bsize)) fsa->f_bsize = vol->cluster_size;
  if (set(VFSATTR_f_iosize)) fsa->f_iosize = kshim_max_io_size();
  if (set(VFSATTR_f_blocks)) fsa->f_blocks = nr_clusters;
  if (set(VFSATTR_f_bfree)) fsa->f_bfree = free_clusters;
  if (set(VFSATTR_f_bavail)) fsa->f_bavail = free_clusters;
  if (set(VFSATTR_f_bused)) fsa->f_bused = nr_clusters - free_clusters;
  if (set(VFSATTR_f_files)) fsa->f_files = n + f;
  if (set(VFSATTR_f_ffree)) fsa->f_ffree = f;
  if (set(VFSATTR_f_fsid)) memcpy(fsa->f_fsid, vfs_statfs(mp)->f_fsid, sizeof fsa->f_fsid);
  if (set(VFSATTR_f_owner)) fsa->f_owner = vfs_statfs(mp)->f_owner;
  if (set(VFSATTR_f_capabilities)) {
    fsa->f_capabilities.capabilities[0] = NVolCaseSensitive(vol) ? 0x2FCF : 0x2ECF;
    fsa->f_capabilities.capabilities[1] = 0x6382;
    fsa->f_capabilities.capabilities[2] = fsa->f_capabilities.capabilities[3] = 0;
    fsa->f_capabilities.valid[0] = fsa->f_capabilities.valid[1] = 0x7FFF;
    fsa->f_capabilities.valid[2] = fsa->f_capabilities.valid[3] = 0;
  }
  if (set(VFSATTR_f_attributes)) {
    const uint32_t valid[5] = {0x627FFFF, 0x4003FFFF, 0x4, 0x363F, 0};
    const uint32_t native[5] = {0x7FFFFFF, 0x4003F9FF, 0x4, 0x3639, 0};
    memcpy(fsa->f_attributes.validattr, valid, sizeof valid);
    memcpy(fsa->f_attributes.nativeattr, native, sizeof native);
  }
  ntfs_inode* root = vol->root_ni;
  if (root != nullptr && (want & (VFSATTR_f_create_time | VFSATTR_f_modify_time | VFSATTR_f_access_time |
                                  VFSATTR_f_backup_time))) {
    lck_rw_lock_shared(root->lock);
    auto ts = [](const ntfs_time& t) {
      const ntfs_time v = ntfs_time_get(t);
      return vfs_attr_timespec{v.tv_sec, v.tv_nsec};
    };
    if (set(VFSATTR_f_create_time)) fsa->f_create_time = ts(root->creation_time);
    if (set(VFSATTR_f_modify_time)) fsa->f_modify_time = ts(root->last_data_change_time);
    if (set(VFSATTR_f_access_time)) fsa->f_access_time = ts(root->last_access_time);
    if ((want & VFSATTR_f_backup_time) && NIno(root, NInoValidBackupTime)) {
      got |= VFSATTR_f_backup_time;
      fsa->f_backup_time = {root->backup_time.tv_sec, root->backup_time.tv_nsec};
    }
    lck_rw_unlock_shared(root->lock);
  }
  if (set(VFSATTR_f_fssubtype)) fsa->f_fssubtype = static_cast<uint32_t>(vol->major_ver) * 256 + vol->minor_ver;
  if ((want & VFSATTR_f_vol_name) && fsa->f_vol_name != nullptr) {
    got |= VFSATTR_f_vol_name;
    lck_mtx_lock(ntfs_lock);  // a rename swaps the name under it
    strncpy(fsa->f_vol_name, vol->name != nullptr ? vol->name : "", 1023);
    lck_mtx_unlock(ntfs_lock);
    fsa->f_vol_name[1023] = '\0';
  }
  if (set(VFSATTR_f_signature)) fsa->f_signature = 0x4E54;
  if (set(VFSATTR_f_carbon_fsid)) fsa->f_carbon_fsid = 0;
  if ((want & VFSATTR_f_uuid) && ntfs_volume_uuid(vol, fsa->f_uuid)) got |= VFSATTR_f_uuid;
  fsa->f_supported |= got;
  ntfs_volume_exit(vol);
  return 0;
}

namespace {

constexpr uint32_t kSplitPerInode = 1;           // journal_split: a bracket per inode
constexpr int32_t kReviewPresyncStreams = 0x2000;  // journal_review: index and bitmap data before the bracket too

struct SyncArg {
  ntfs_volume* vol;
  bool wait;
  int kind;        // the pass's bracket kind
  bool per_inode;  // each inode in a gated bracket of its own, its data written before it
  int err;
};

void KeepError(SyncArg* a, int err) {
  if (err != 0 && err != Q_ENOENT && (a->err == 0 || a->err == Q_ENOTSUP)) a->err = err;
}

// Per-inode mode: what can go before the inode's bracket does, so that the
// bracket (which keeps the journal from its snapshot) holds little more than
// the record update: a lagging initialized size of a regular file (waited
// passes; its record change in a gated bracket of its own), and the data of
// a file the journal does not leave out (with journal_review 0x2000 also of
// an index or bitmap stream).  Answers whether the data was written.
bool Presync(SyncArg* a, ntfs_inode* ni, bool pages) {
  const bool file = vnode_isreg(ni->vn) && !NIno(ni, NInoAttr) && ni->mft_no >= NTFS_SYSTEM_RECORDS;
  if (a->wait && file && NIno(ni, NInoVdlLagging)) {
    const int err = ntfs_inode_vdl_commit_gated(ni);
    ntfs_stat_inc(err == 0 ? NTFS_STAT_vdl_sync_commits : NTFS_STAT_vdl_sync_fails);
    KeepError(a, err);
  }
  if (!pages) return false;
  const bool stream = (ni->type == AT_INDEX_ALLOCATION || ni->type == AT_BITMAP) &&
                      (ntfs_tunable(NTFS_TUN_journal_review) & kReviewPresyncStreams) != 0;
  const bool data = file && NIno(ni, NInoNonResident) && !NIno(ni, NInoCompressed) && !NIno(ni, NInoEncrypted);
  if ((!data && !stream) || j_home_skip_data(ni)) return false;
  const int err = ntfs_inode_data_sync(ni, a->wait ? NTFS_SYNC_WAIT : 0);
  KeepError(a, err);
  return err == 0;
}

// Another sync (an fsync, the idle timer's pass) took the lagging
// initialized size and has not stored it yet: the flag that says so is
// clear, and the inode may look clean.  A waited pass stores it itself (the
// inode sync does, after the data below it) rather than answer before the
// record covers the bytes written before it.
bool SizeTakenElsewhere(ntfs_inode* ni) {
  if (NIno(ni, NInoAttr)) return false;
  lck_spin_lock(ni->size_lock);
  const bool taken = ni->vdl_takers != 0;
  lck_spin_unlock(ni->size_lock);
  return taken;
}

// Whether the inode has something a pass writes (or, for a waited pass,
// stores: a size another sync took).
bool SyncPending(vnode_t vp, ntfs_inode* ni, bool wait, bool* pages) {
  const uint32_t pending = ntfs_inode_dirty_mask() | NInoVdlLagging | NInoSizeLagging;
  *pages = vnode_isreg(vp) && kshim_ubc_has_dirty(vp);
  return *pages || (ni->state.load() & pending) != 0 || (wait && SizeTakenElsewhere(ni));
}

int SyncVnode(vnode_t vp, void* p) {
  auto* a = static_cast<SyncArg*>(p);
  ntfs_stat_inc(NTFS_STAT_sync_visits);
  ntfs_inode* ni = NTFS_I(vp);
  if (ni == nullptr) return VNODE_RETURNED;
  if (ni == a->vol->mft_ni || ni == a->vol->mftmirr_ni) return VNODE_RETURNED_CLEAN;  // written below
  // An inode with something to write is written back whole: its dirty pages
  // through the page-out path, a lagging size (waited passes only), its
  // times and sizes into the record and its directory entries; records
  // reach the disk through $MFT below.
  bool pages;
  if (SyncPending(vp, ni, a->wait, &pages)) {
    ntfs_busy_bracket b{};
    if (a->per_inode) {
      if (Presync(a, ni, pages)) j_sync_presynced(ni);
      ntfs_busy_enter_gated(a->vol, a->kind, &b);
    }
    const int err = ntfs_inode_sync(ni, a->wait ? NTFS_SYNC_WAIT : 0, true);
    if (a->per_inode) {
      ntfs_busy_exit(a->vol, &b);
      j_sync_presynced(nullptr);
    }
    if (err == Q_ENOENT) j_home_skipped(ni);  // deleted: its blocks stay where they are
    KeepError(a, err);
    if (err != 0) return VNODE_RETURNED;  // the next pass visits it again
  }
  // Its records are in their buffers now (written below): a file the pass
  // wrote back, or found with nothing to write, keeps no copy of them and no
  // spare runlist slots, so that what a stream of new files holds goes with
  // each pass instead of with the files' vnodes.  Directories and system
  // files, few and changed all the time, keep theirs (their next change
  // would read the record's buffer again, from the disk once it has gone).
  if (vnode_isreg(vp) && ni->mft_no >= NTFS_SYSTEM_RECORDS) ntfs_inode_settle(ni);
  // Left with nothing to write (a size taken elsewhere counts for every
  // pass: a waited one must find it), the vnode leaves the list of those the
  // passes visit until something puts it back.
  return SyncPending(vp, ni, true, &pages) ? VNODE_RETURNED : VNODE_RETURNED_CLEAN;
}

// The device is gone: with c3_order 8 (fail fast) once the volume saw it
// go, and always under a forced unmount.
bool DeviceGone(mount_t mp, ntfs_volume* vol) {
  return ((ntfs_tunable(NTFS_TUN_c3_order) & 8) != 0 && ntfs_volume_dead(vol)) || (vfs_isunmount(mp) && vfs_isforce(mp));
}

int SyncPass(mount_t mp, ntfs_volume* vol, bool wait) {
  const char* fn = "ntfs_sync";
  // The unmount's own passes run after new operations were shut out.
  const bool entered = vol->unmounting.load() == 0;
  if (entered && ntfs_volume_enter(vol) != 0) return 0;
  ntfs_busy_bracket b;
  const int kind = vol->dirty_owner == current_thread() ? NTFS_BUSY_SYNC_IDLE
                   : j_home_sync_here(vol)              ? NTFS_BUSY_SYNC_HOME
                                                        : NTFS_BUSY_SYNC;
  // In per-inode mode the pass holds no bracket while it visits the inodes:
  // each inode has its own (the journal takes its snapshots in between).
  const bool per_inode = (j_split_mode(vol) & kSplitPerInode) != 0;
  ntfs_busy_enter(vol, per_inode ? NTFS_BUSY_SYNC_PRE : kind, &b);
  // The unmount's waited pass: the files nobody has open give back what
  // they hold ahead, so that their records go out once with the sizes they
  // keep.  Then the queued directory-name updates go into the directories,
  // so that the pass writes them too (not on the log thread: its home sync
  // must not wait for directory locks).
  if (wait && entered && vfs_isunmount(mp) && !vfs_isforce(mp)) ntfs_prealloc_pass(vol);
  if (kind != NTFS_BUSY_SYNC_HOME) ntfs_names_run(vol);
  SyncArg arg{vol, wait, kind, per_inode, 0};
  if (wait) j_wal_home_commit(vol);
  if (per_inode) ntfs_busy_exit(vol, &b);
  // The vnodes with something to write, or used since a pass last found them
  // with nothing (vnode_sync_wanted); the unmount's passes visit every one.
  vnode_iterate(mp, vfs_isunmount(mp) ? 0 : VNODE_ITERATE_WANTED, SyncVnode, &arg);
  if (per_inode) ntfs_busy_enter(vol, NTFS_BUSY_SYNC_TAIL, &b);
  if (wait) j_wal_home_commit(vol);
  int err = arg.err;
  // The records: every delayed-write $MFT buffer goes out, $MFTMirr's with it.
  // A waited sync reports a record write that failed (the completion has
  // marked the volume already).
  const uint32_t mft_failed = vol->mft_writes_failed.load();
  const uint64_t home = wait && vol->mft_ni != nullptr ? j_home_mark(vol->mft_ni) : 0;
  if (vol->mft_ni != nullptr && vol->mft_ni->vn != nullptr) buf_flushdirtyblks(vol->mft_ni->vn, wait ? 1 : 0, 0, fn);
  if (wait && err == 0 && vol->mft_writes_failed.load() != mft_failed) err = Q_EIO;
  if (home != 0 && vol->mft_writes_failed.load() == mft_failed) j_home_done(vol->mft_ni, home);
  if (vol->mftmirr_ni != nullptr && vol->mftmirr_ni->vn != nullptr) {
    buf_flushdirtyblks(vol->mftmirr_ni->vn, wait ? 1 : 0, 0, fn);
  }
  buf_flushdirtyblks(vol->dev_vp, wait ? 1 : 0, 0, fn);
  ntfs_busy_exit(vol, &b);
  if (err != 0 && (err != Q_ENXIO || DeviceGone(mp, vol))) {
    ntfs_log_error(fn, mp, "Failed to sync volume (error %d).", err);
  }
  if (entered) ntfs_volume_exit(vol);
  return err;
}

}  // namespace

int ntfs_sync(mount_t mp, int waitfor, vfs_context_t) {
  ntfs_volume* vol = NTFS_MP(mp);
  if (vol == nullptr || NVolReadOnly(vol)) return 0;
  const bool unmount = vfs_isunmount(mp) != 0;
  if (unmount) j_note_sync_start(vol);
  const bool wait = waitfor == MNT_WAIT;
  int err = SyncPass(mp, vol, wait);
  // An ordinary unmount's waited pass that found something busy (ENXIO)
  // tries again shortly, unless the device is gone.
  for (int retry = 0; retry < 3 && wait && unmount && err == Q_ENXIO && !vfs_isforce(mp) && !DeviceGone(mp, vol); retry++) {
    ntfs_stat_inc(NTFS_STAT_unmount_sync_retries);
    IOSleep(20);
    err = SyncPass(mp, vol, wait);
  }
  return err;
}

namespace {

// The $Extend system files are hidden from vget.
bool HiddenExtendFile(ntfs_volume* vol, uint64_t mft_no) {
  for (ntfs_inode* ni : {vol->objid_ni, vol->quota_ni, vol->reparse_ni, vol->deleted_ni, vol->usnjrnl_ni}) {
    if (ni != nullptr && ni->mft_no == mft_no) return true;
  }
  return false;
}

}  // namespace

int ntfs_vget(mount_t mp, uint64_t ino, vnode_t* vpp, vfs_context_t) {
  ntfs_volume* vol = NTFS_MP(mp);
  int err = ntfs_volume_enter(vol);
  if (err != 0) return err;
  if (ino == 2) ino = FILE_root;  // the root answers to 2
  else if (ino < NTFS_SYSTEM_RECORDS || HiddenExtendFile(vol, ino)) err = Q_ENOENT;
  if (err == 0 && ino == FILE_root && vol->root_ni != nullptr && vol->root_ni->vn != nullptr) {
    err = vnode_get(vol->root_ni->vn);
    if (err == 0) *vpp = vol->root_ni->vn;
  } else if (err == 0) {
    ntfs_inode* ni = nullptr;
    err = ntfs_inode_get(vol, ino, false, NTFS_LOCK_EXCLUSIVE, &ni, nullptr, nullptr);
    if (err == 0) {
      lck_rw_unlock_exclusive(ni->lock);
      *vpp = ni->vn;
    } else if (err != Q_ENOENT) {
      ntfs_log_error("ntfs_vget", mp, "Failed to get mft_no 0x%llx (error %d).", U(ino), err);
    }
  }
  ntfs_volume_exit(vol);
  return err;
}

int ntfs_vget_file(mount_t mp, uint64_t ino, uint16_t seq, vnode_t* vpp) {
  ntfs_volume* vol = NTFS_MP(mp);
  if (ino >= NTFS_SYSTEM_RECORDS) {
    int err = ntfs_volume_enter(vol);
    if (err != 0) return err;
    uint8_t* rec = static_cast<uint8_t*>(kshim_alloc(vol->mft_record_size));
    if (rec == nullptr) err = Q_ENOMEM;
    if (err == 0) err = ntfs_mft_record_copy(vol, ino, rec, false);
    if (err == Q_ENOENT) err = Q_ESTALE;  // beyond the end of $MFT
    if (err == 0) {
      const auto* m = reinterpret_cast<const ntfs_mft_record*>(rec);
      if (!(m->flags & MFT_RECORD_IN_USE) || m->sequence_number != seq || m->base_mft_record != 0) err = Q_ESTALE;
    }
    kshim_free(rec);
    ntfs_volume_exit(vol);
    if (err != 0) return err;
  }
  return ntfs_vget(mp, ino, vpp, nullptr);
}

// ---- renaming the volume ----------------------------------------------------------------

namespace {

// The refusal of a new name that $Volume's records cannot hold as they are.
int VolumeNameNoRoom(ntfs_volume* vol) {
  ntfs_log_error("ntfs_volume_rename", vol->mp,
                 "No room for the new volume name in the mft record of $Volume that would hold it, and $Volume is "
                 "given no new mft record or attribute list entry for it.  Choose a shorter name.");
  return Q_ENOSPC;
}

// Gives the sound resident $VOLUME_NAME that ctx stands on (in the base
// record of $Volume or, through the list, an extension record) the value
// `uname` of `bytes` bytes, in that record.  0 or an error, logged.
int VolumeNameResize(ntfs_volume* vol, ntfs_attr_cursor* ctx, const ntfschar* uname, uint32_t bytes) {
  const int err = ntfs_attr_value_resize(ctx->m, ctx->a, bytes);
  if (err == Q_ENOSPC) return VolumeNameNoRoom(vol);
  if (err != 0) {
    ntfs_log_error("ntfs_volume_rename", vol->mp, "Failed to resize volume name attribute (error %d).", err);
    return err;
  }
  if (bytes != 0) memcpy(const_cast<uint8_t*>(ntfs_attr_value(ctx->a)), uname, bytes);
  NInoSet(ctx->ni, NInoRecordDirty);
  return 0;
}

// The composed UTF-16 form of the new volume name `name` (`len` bytes of
// UTF-8): *units (kshim_free) and *count units, checked against $AttrDef.
// An empty name has no units.  0 or an error, logged.
int VolumeNameUnits(ntfs_volume* vol, const char* name, size_t len, ntfschar** units, uint32_t* count) {
  const char* fn = "ntfs_volume_rename";
  *units = nullptr;
  *count = 0;
  if (len == 0) return 0;
  size_t size = 0;
  const ssize_t n = utf8_to_ntfs_composed(vol, reinterpret_cast<const uint8_t*>(name), len + 1, units, &size);
  if (n == -Q_ENAMETOOLONG) {
    // More units than a name holds is as much too long as a name past the
    // table's limit.
    ntfs_log_error(fn, vol->mp, "Specified name is too long (more than 255 little endian, 2-byte, composed Unicode characters).");
    return Q_ENAMETOOLONG;
  }
  if (n < 0) {
    ntfs_log_error(fn, vol->mp, "Failed to convert volume name to little endian, 2-byte, composed Unicode (error %d).",
                   static_cast<int>(-n));
    return static_cast<int>(-n);
  }
  int err = ntfs_attr_size_bounds_check(vol, AT_VOLUME_NAME, 2 * n);
  if (err == Q_ERANGE) {
    ntfs_log_error(fn, vol->mp, "Specified name is too long (%d little endian, 2-byte, composed Unicode characters).",
                   static_cast<int>(n));
    err = Q_ENAMETOOLONG;
  } else if (err != 0) {
    ntfs_log_error(fn, vol->mp,
                   "$VOLUME_NAME attribute is not defined on the NTFS volume.  Possible corruption!  You should run chkdsk.");
    err = Q_EIO;
  }
  if (err != 0) {
    kshim_free(*units);
    *units = nullptr;
    return err;
  }
  *count = static_cast<uint32_t>(n);
  return 0;
}

// Puts `bytes` bytes of `units` as $Volume's $VOLUME_NAME into its mapped
// base record `m` (none when bytes is 0).  REQUIRES: $Volume's lock
// exclusive, and a hold of $MFT's runlist lock from before `m` was mapped
// (as every mapper of $Volume waits for its record under that lock): an
// extension record the look-up maps through $Volume's attribute list is
// mapped under that hold.  Nothing here allocates or frees an mft record
// or edits the attribute list (an allocation maps its new record and may
// grow $MFT, taking that lock again with $Volume's record mapped): the name
// is changed in the record that holds it, or inserted into a base record
// with no list and room for it, or refused (ENOSPC).  An empty name with
// the list leaves a zero-length attribute.  0 or an error, logged.
int VolumeNameStore(ntfs_volume* vol, ntfs_mft_record* m, const ntfschar* units, uint32_t bytes) {
  const char* fn = "ntfs_volume_rename";
  ntfs_inode* ni = vol->vol_ni;
  ntfs_attr_cursor ctx;
  ntfs_attr_cursor_init(&ctx, ni, m);
  ctx.flags |= NTFS_CURSOR_MFT_LOCKED;
  int err = ntfs_attr_lookup(AT_VOLUME_NAME, AT_NO_NAME, 0, 0, nullptr, 0, &ctx);
  if (err == Q_ENOENT) {
    err = 0;
    const uint64_t size = ntfs_align8(NTFS_ATTR_RESIDENT_HEADER_SIZE + bytes);
    if (bytes != 0 && (NIno(ni, NInoAttrList) || uint64_t{m->bytes_in_use} + size > m->bytes_allocated)) {
      err = VolumeNameNoRoom(vol);
    } else if (bytes != 0) {
      err = ntfs_resident_attr_record_insert(ni, &ctx, AT_VOLUME_NAME, AT_NO_NAME, 0, units, bytes);
      if (err != 0) {
        ntfs_log_error(fn, vol->mp, "Failed to %s $Volume (error %d).", "insert volume name attribute in", err);
      } else {
        NInoSet(ni, NInoRecordDirty);
      }
    }
  } else if (err != 0) {
    ntfs_log_error(fn, vol->mp, "Failed to lookup volume name attribute (error %d).", err);
  } else {
    const ntfs_attr_record* a = ctx.a;
    const uint64_t aofs = static_cast<uint64_t>(reinterpret_cast<const uint8_t*>(a) - reinterpret_cast<const uint8_t*>(ctx.m));
    if (a->non_resident || a->flags != 0 || uint64_t{a->resident.value_offset} + a->resident.value_length > a->length ||
        aofs + a->length > vol->mft_record_size) {
      ntfs_log_error(fn, vol->mp, "Volume name attribute is corrupt.  Run chkdsk.");
      NVolSetErrors(vol, "ntfs_vfsops", __LINE__);
      err = Q_EIO;
    } else if (bytes == 0 && !NIno(ni, NInoAttrList)) {
      err = ntfs_attr_record_delete(ni, &ctx);  // a cut in the base record
    } else {
      err = VolumeNameResize(vol, &ctx, units, bytes);
    }
  }
  ntfs_attr_cursor_release(&ctx);
  return err;
}

// Stores `name` (UTF-8, NUL-terminated) as the volume's name: composed UTF-16
// in $Volume's $VOLUME_NAME (none for an empty name), then in vol->name.
int VolumeRename(ntfs_volume* vol, const char* name) {
  const char* fn = "ntfs_volume_rename";
  const size_t len = strlen(name);
  lck_mtx_lock(ntfs_lock);
  const bool same = vol->name != nullptr && vol->name_len == len + 1 && memcmp(vol->name, name, len) == 0;
  lck_mtx_unlock(ntfs_lock);
  if (same) return 0;
  if (NVolReadOnly(vol)) return Q_EROFS;
  ntfschar* units = nullptr;
  uint32_t count = 0;
  int err = VolumeNameUnits(vol, name, len, &units, &count);
  if (err != 0) return err;
  auto* copy = static_cast<char*>(kshim_alloc(len + 1));
  if (copy == nullptr) {
    kshim_free(units);
    ntfs_log_error(fn, vol->mp, "Not enough memory to make a copy of the new name.");
    return Q_ENOMEM;
  }
  memcpy(copy, name, len + 1);
  ntfs_inode* ni = vol->vol_ni;
  const bool held = ni != nullptr && ni->vn != nullptr && vnode_get(ni->vn) == 0;
  int token = 0;
  if (!held) {
    ntfs_log_error(fn, vol->mp, "Failed to get vnode for $Volume.");
    err = Q_EIO;
  } else if ((err = ntfs_dirty_enter(vol, &token)) == 0) {
    lck_rw_lock_exclusive(ni->lock);
    // $MFT's runlist lock shared from before $Volume's record to its unmap,
    // as the flag write holds it (VolumeNameStore).
    ntfs_inode* mft = vol->mft_ni;
    const bool hold = mft != nullptr && mft->rl.lock != nullptr;  // else the map says why not
    if (hold) lck_rw_lock_shared(mft->rl.lock);
    ntfs_mft_record* m = nullptr;
    err = ntfs_mft_record_map_ext(ni, &m, true);
    if (err != 0) {
      ntfs_log_error(fn, vol->mp, "Failed to map mft record for $Volume (error %d).", err);
    } else {
      err = VolumeNameStore(vol, m, units, 2 * count);
      const int uerr = ntfs_mft_record_unmap(ni);
      if (err == 0) err = uerr;
    }
    if (hold) lck_rw_unlock_shared(mft->rl.lock);
    lck_rw_unlock_exclusive(ni->lock);
    ntfs_dirty_exit(vol, token);
  }
  if (held) vnode_put(ni->vn);
  kshim_free(units);
  if (err != 0) {
    kshim_free(copy);
    return err;
  }
  // getattr copies the name under the same mutex.
  lck_mtx_lock(ntfs_lock);
  char* old = vol->name;
  vol->name = copy;
  vol->name_len = static_cast<uint32_t>(len + 1);
  lck_mtx_unlock(ntfs_lock);
  kshim_free(old);
  return 0;
}

}  // namespace

int ntfs_vfs_setattr(mount_t mp, struct vfs_attr* fsa, vfs_context_t) {
  if ((fsa->f_active & VFSATTR_f_vol_name) == 0) return 0;
  if (fsa->f_vol_name == nullptr) panic("%s(): !fsa->f_vol_name\n", "ntfs_setattr");
  ntfs_volume* vol = NTFS_MP(mp);
  int err = ntfs_volume_enter(vol);
  if (err != 0) return err;
  err = VolumeRename(vol, fsa->f_vol_name);
  if (err != 0) {
    ntfs_log_error("ntfs_setattr", mp, "Failed to set the name of the volume to %s (error %d).", fsa->f_vol_name, err);
  } else {
    fsa->f_supported |= VFSATTR_f_vol_name;
  }
  ntfs_volume_exit(vol);
  return err;
}

// ---- the table ----------------------------------------------------------------------

struct vfsops ntfs_vfsops = {
    .vfs_mount = ntfs_mount,
    .vfs_start = nullptr,
    .vfs_unmount = ntfs_unmount,
    .vfs_root = ntfs_root,
    .vfs_quotactl = nullptr,
    .vfs_getattr = ntfs_vfs_getattr,
    .vfs_sync = ntfs_sync,
    .vfs_vget = ntfs_vget,
    .vfs_fhtovp = nullptr,
    .vfs_vptofh = nullptr,
    .vfs_init = nullptr,
    .vfs_sysctl = nullptr,
    .vfs_setattr = ntfs_vfs_setattr,
    .vfs_ioctl = nullptr,
    .vfs_vget_snapdir = nullptr,
    .vfs_reserved = {},
};
