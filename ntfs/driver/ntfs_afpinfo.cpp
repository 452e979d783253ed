// The "AFP_AfpInfo" stream: a file's Finder information and backup time,
// read into the inode when they were not cached while the inode was read, and
// written back when they change.  (Caching a value is
// ntfs_inode_afpinfo_cache, with the inode reader.)

#include <algorithm>
#include <cstring>

#include "kvfs/kpi/ubc.h"
#include "kvfs/kshim_fatal.h"
#include "ntfs/core/ntfs_log.h"
#include "ntfs/driver/ntfs_afpinfo.h"
#include "ntfs/driver/ntfs_attr.h"
#include "ntfs/driver/ntfs_inode.h"
#include "ntfs/driver/ntfs_page.h"
#include "ntfs/driver/ntfs_volume.h"
#include "ntfs/driver/ntfs_xattr.h"
#include "ntfs/layout/ntfs_attr_record.h"
#include "ntfs/layout/ntfs_endian.h"
#include "platform/errno/qerrno.h"

namespace {

using ull = unsigned long long;

// The stored form of a backup time: "never" below the smallest time the
// 32-bit field holds.
uint32_t StoredBackupTime(int64_t unix_seconds) {
  // 0x80000000 is the stored "never", the same value ntfs_inode_afpinfo_write puts into a fresh
  // record.
  if (unix_seconds < NTFS_BACKUP_TIME_NEVER + 1) return 0x80000000u;
  return static_cast<uint32_t>(unix_seconds - NTFS_AFP_EPOCH);
}

// Whether the stream would carry nothing: no backup time and no Finder
// information besides the invisible flag (which the hidden attribute keeps).
bool FinderInfoIsUnused(const ntfs_inode* ni) {
  // The Finder information must already be cached. ntfs_inode_afpinfo_write sees to that by
  // reading the stream first.
  if (!NIno(ni, NInoValidFinderInfo)) panic("%s(): !NInoValidFinderInfo(ni)\n", "ntfs_finder_info_is_unused");
  if (StoredBackupTime(ni->backup_time.tv_sec) != 0x80000000u) return false;
  // Works on a copy, so masking the invisible flag leaves the inode's cached bytes alone.
  uint8_t fi[32];
  std::memcpy(fi, ni->finder_info, 32);
  fi[8] &= static_cast<uint8_t>(~NTFS_FINDER_INVISIBLE);
  for (uint8_t b : fi) {
    if (b != 0) return false;
  }
  return true;
}

}  // namespace

// Does nothing when both values are cached already. Otherwise it opens the stream under a shared
// lock, passes its first page to ntfs_inode_afpinfo_cache, and gives back the lock and the vnode
// reference before returning.
int ntfs_inode_afpinfo_read(ntfs_inode* ni) {
  const char* fn = "ntfs_inode_afpinfo_read";
  if (NIno(ni, NInoValidBackupTime) && NIno(ni, NInoValidFinderInfo)) return 0;
  ntfs_volume* vol = ni->vol;
  ntfs_inode* afp = nullptr;
  int err = ntfs_attr_inode_get_or_create(ni, AT_DATA, NTFS_AFP_AFPINFO, NTFS_AFP_AFPINFO_LEN, false, false,
                                          NTFS_XATTR_REPLACE, NTFS_LOCK_SHARED, &afp);
  if (err) {
    ntfs_log_error(fn, vol->mp, "Failed to get $DATA/AFP_AfpInfo attribute inode mft_no 0x%llx (error %d).",
                   static_cast<unsigned long long>(ni->mft_no), err);
    return err;
  }
  // data_size is read under the size lock and copied, so the tests below work on one consistent
  // value.
  lck_spin_lock(afp->size_lock);
  const int64_t data_size = afp->data_size;
  lck_spin_unlock(afp->size_lock);
  // An empty stream has no bytes to map; the cache function is told so with a null value and size
  // 0.
  if (data_size == 0) {
    ntfs_inode_afpinfo_cache(ni, nullptr, 0);
  } else {
    upl_t upl;
    upl_page_info_t* pl;
    uint8_t* addr;
    err = ntfs_page_map(afp, 0, &upl, &pl, &addr, false);
    if (err) {
      ntfs_log_error(fn, vol->mp, "Failed to read AfpInfo from $DATA/AFP_AfpInfo attribute inode mft_no 0x%llx (error %d).",
                     static_cast<unsigned long long>(ni->mft_no), err);
    } else {
      // Just the page at offset 0 is mapped, so the length handed on must not exceed PAGE_SIZE
      // however long the stream is.
      ntfs_inode_afpinfo_cache(ni, addr, static_cast<uint32_t>(std::min<int64_t>(PAGE_SIZE, data_size)));
      ntfs_page_unmap(afp, upl, pl, false);
    }
  }
  // A failed page mapping arrives here as well, so the lock and the reference are released on both
  // outcomes.
  lck_rw_unlock_shared(afp->lock);
  vnode_put(afp->vn);
  return err;
}

// Copies the dirty values into the record at value: the backup time at byte 12, the 32 bytes of
// Finder information from byte 16. Each dirty bit is cleared as it is tested, so a clean value
// leaves its bytes in the record untouched.
void ntfs_inode_afpinfo_sync(uint8_t* value, uint32_t size, ntfs_inode* ni) {
  if (NInoTestClear(ni, NInoBackupTimeDirty)) ntfs_put_le32(value + 12, StoredBackupTime(ni->backup_time.tv_sec));
  if (NInoTestClear(ni, NInoFinderInfoDirty)) {
    if (size < NTFS_AFPINFO_SIZE) panic("%s(): afp_size < sizeof(ni->finder_info)!\n", "ntfs_inode_afpinfo_sync");
    std::memcpy(value + 16, ni->finder_info, 32);
    // The invisible flag is kept as the hidden file attribute. Here it can turn that attribute on
    // but does not turn it off.
    if ((ni->finder_info[8] & NTFS_FINDER_INVISIBLE) && !(ntfs_inode_attributes(ni) & FILE_ATTR_HIDDEN)) {
      ntfs_inode_attributes_set(ni, FILE_ATTR_HIDDEN, true);
      NInoSet(ni, NInoAttributesDirty);
    }
    // Finder byte 8 lands at record byte 24. The flag is dropped from the stored copy only;
    // ni->finder_info keeps it.
    value[16 + 8] &= static_cast<uint8_t>(~NTFS_FINDER_INVISIBLE);
  }
}

// Brings the stream into line with the inode's cached values: it is removed when they carry
// nothing, otherwise created or resized as needed and updated in place. The stream's inode is
// locked exclusively throughout the change.
int ntfs_inode_afpinfo_write(ntfs_inode* ni) {
  const char* fn = "ntfs_inode_afpinfo_write";
  ntfs_volume* vol = ni->vol;
  int err = 0;
  ntfs_inode* afp = nullptr;
  bool unused;
  bool resized = false;
  upl_t upl;
  upl_page_info_t* pl;
  uint8_t* addr;
  int64_t data_size;
  if (NIno(ni, NInoEncrypted)) {
    ntfs_log_warning(fn, vol->mp,
                     "Inode 0x%llx is encrypted thus cannot write AFP_AfpInfo attribute.  Pretending the update "
                     "succeeded to keep the system happy.",
                     static_cast<ull>(ni->mft_no));
    goto out;
  }
  // Both values must be valid before going on, because FinderInfoIsUnused panics without the
  // Finder information.
  if (!NIno(ni, NInoValidBackupTime) || !NIno(ni, NInoValidFinderInfo)) {
    err = ntfs_inode_afpinfo_read(ni);
    if (err) {
      ntfs_log_error(fn, vol->mp, "Failed to read AFP_AfpInfo attribute from inode mft_no 0x%llx (error %d).",
                     static_cast<ull>(ni->mft_no), err);
      goto out;
    }
  }
  unused = FinderInfoIsUnused(ni);
  // With nothing to store, the call asks for an existing stream, so none is created just to be
  // removed again.
  err = ntfs_attr_inode_get_or_create(ni, AT_DATA, NTFS_AFP_AFPINFO, NTFS_AFP_AFPINFO_LEN, false, false,
                                      unused ? NTFS_XATTR_REPLACE : 0, NTFS_LOCK_EXCLUSIVE, &afp);
  if (err) {
    // Nothing to store and no stream present is already the wanted state, hence success.
    if (unused && err == Q_ENOENT) {
      err = 0;
    } else {
      ntfs_log_error(fn, vol->mp, "Failed to get or create $DATA/AFP_AfpInfo attribute inode mft_no 0x%llx (error %d).",
                     static_cast<ull>(ni->mft_no), err);
    }
    goto out;
  }
  // The lock is released here only if ntfs_xattr_stream_unlink answers false; the vnode reference
  // is dropped in either case.
  if (unused) {
    // Nothing left to keep: the stream goes.
    if (!ntfs_xattr_stream_unlink(ni, afp)) lck_rw_unlock_exclusive(afp->lock);
    vnode_put(afp->vn);
    return 0;
  }
  data_size = ntfs_inode_sizes_get(afp).data;
  // A stream of another size is set to the record size, and resized then makes the code below
  // rebuild the record from scratch.
  if (data_size != NTFS_AFPINFO_SIZE) {
    err = ntfs_attr_resize(afp, NTFS_AFPINFO_SIZE, nullptr);
    if (err) {
      ntfs_log_warning(fn, vol->mp,
                       "Failed to set size of $DATA/AFP_AfpInfo attribute inode mft_no 0x%llx (error %d).  Cannot "
                       "update AfpInfo.",
                       static_cast<ull>(ni->mft_no), err);
      goto put;
    }
    if (ntfs_inode_sizes_get(afp).data != NTFS_AFPINFO_SIZE) panic("%s(): afp_size != sizeof(AFPINFO)\n", fn);
    resized = true;
  }
  err = ntfs_page_map_ext(afp, 0, &upl, &pl, &addr, !resized, true);
  if (err) {
    ntfs_log_error(fn, vol->mp, "Failed to map AfpInfo data of $DATA/AFP_AfpInfo attribute inode mft_no 0x%llx (error %d).",
                   static_cast<ull>(ni->mft_no), err);
    goto put;
  }
  if (resized) {
    // The fresh record is laid down before the sync call, since clearing the page afterwards would
    // wipe the values just copied.
    std::memset(addr, 0, PAGE_SIZE);
    std::memcpy(addr, "AFP\0", 4);
    ntfs_put_le32(addr + 4, 0x00010000);
    // Starts the backup time as "never"; left at zero it would read as a real time. The sync call
    // replaces it if the inode's backup time is dirty.
    ntfs_put_le32(addr + 12, 0x80000000u);
  }
  ntfs_inode_afpinfo_sync(addr, NTFS_AFPINFO_SIZE, ni);
  if (NIno(afp, NInoNonResident)) {
    const ntfs_inode_sizes sizes = ntfs_inode_sizes_get(afp);
    // NTFS reads bytes past the initialized size as zeros, so that size must reach the data size
    // for the record to be visible.
    if (sizes.initialized < sizes.data) {
      err = ntfs_attr_set_initialized_size(afp, sizes.data);
      if (err) {
        ntfs_log_error(fn, vol->mp, "Failed to set the initialized size of $DATA/AFP_AfpInfo in mft_no 0x%llx (error %d).",
                       static_cast<ull>(ni->mft_no), err);
        ntfs_page_unmap(afp, upl, pl, false);
        goto put;
      }
    }
  }
  ntfs_page_unmap(afp, upl, pl, true);
  lck_rw_unlock_exclusive(afp->lock);
  vnode_put(afp->vn);
  return 0;
// Failures after the stream was locked come here, release it, and fall through to the common exit.
put:
  lck_rw_unlock_exclusive(afp->lock);
  vnode_put(afp->vn);
out:
  // Paths that end here drop the dirty marks, so a failed or skipped update is not left pending.
  NInoClear(ni, NInoBackupTimeDirty | NInoFinderInfoDirty);
  return err;
}
