// getattr: an inode in the platform's vnode attribute record (sizes, times,
// flags from the NTFS file attributes, ids).

#include <sys/stat.h>

#include <cstring>

#include "kvfs/kpi/vnode.h"
#include "kvfs/kpi/vnode_attr.h"
#include "kvfs/kshim_fatal.h"
#include "ntfs/core/ntfs_log.h"
#include "ntfs/driver/ntfs_afpinfo.h"
#include "ntfs/driver/ntfs_inode.h"
#include "ntfs/driver/ntfs_names.h"
#include "ntfs/driver/ntfs_vnops.h"
#include "ntfs/driver/ntfs_volume.h"
#include "ntfs/layout/ntfs_attr_record.h"
#include "platform/errno/qerrno.h"

namespace {

using ull = unsigned long long;

timespec Ts(const ntfs_time& t) {
  timespec ts;
  ts.tv_sec = static_cast<time_t>(t.tv_sec);
  ts.tv_nsec = static_cast<long>(t.tv_nsec);
  return ts;
}

}  // namespace

// Fills the record under shared locks. Sizes, mode and owner come from the inode asked about, but
// times, flags and sequence numbers come from `base`, so a named attribute reports those of the
// file that holds it. A vnode without an inode returns 0 with nothing filled in.
int ntfs_vnop_getattr(struct vnop_getattr_args* ap) {
  const char* fn = "ntfs_vnop_getattr";
  ntfs_inode* ni = NTFS_I(ap->a_vp);
  if (ni == nullptr) return 0;
  vnode_attr* va = ap->a_vap;
  ntfs_volume* vol = ni->vol;
  ntfs_inode* base = ni;
  // The base is locked before the attribute inode, and the relocking for the backup time below
  // keeps that order. Without a base inode, `base` stays `ni` and only one lock is taken.
  if (NIno(ni, NInoAttr) && ni->base_ni != nullptr) {
    base = ni->base_ni;
    lck_rw_lock_shared(base->lock);
  }
  lck_rw_lock_shared(ni->lock);
  int err = 0;
  bool base_exclusive = false;
  const bool root = base->mft_no == FILE_root;
  // Tested only once the lock is held, so the answer cannot change while the fields are read.
  if (NIno(ni, NInoDeleted)) {
    err = Q_ENOENT;
    goto out;
  }
  {
    // Directories report one link whatever their link count says.
    VATTR_RETURN(va, va_nlink, S_ISDIR(ni->mode) ? 1 : ni->link_count);
    VATTR_RETURN(va, va_rdev, 0);
    const uint16_t type = ni->mode & S_IFMT;
    uint64_t size = 0, alloc = 0;
    // Pipes and sockets keep size and allocation 0.
    if (type == S_IFIFO || type == S_IFSOCK) {
    } else if (type == S_IFCHR || type == S_IFBLK) {
      // Replaces the 0 stored above; size and allocation stay 0 for devices.
      VATTR_RETURN(va, va_rdev, static_cast<dev_t>(ni->rdev));
    } else if (ni->symlink_target != nullptr) {
      size = ni->symlink_target_len;
    } else {
      // Size and allocation are read under one hold of the spin lock, so that they belong to the
      // same moment.
      lck_spin_lock(ni->size_lock);
      size = static_cast<uint64_t>(ni->data_size);
      // Resident data lies inside the MFT record and has no clusters of its own.
      if (!NIno(ni, NInoNonResident)) {
        alloc = 0;
      } else if (ni->type == AT_DATA && (NIno(ni, NInoCompressed) || NIno(ni, NInoSparse))) {
        // For compressed or sparse data allocated_size also spans the holes; compressed_size
        // counts only the clusters really in use.
        alloc = static_cast<uint64_t>(ni->compressed_size);
      } else {
        alloc = static_cast<uint64_t>(ni->allocated_size);
      }
      lck_spin_unlock(ni->size_lock);
    }
    VATTR_RETURN(va, va_total_size, size);
    VATTR_RETURN(va, va_data_size, size);
    VATTR_RETURN(va, va_total_alloc, alloc);
    VATTR_RETURN(va, va_data_alloc, alloc);
    VATTR_RETURN(va, va_iosize, 1u << 20);
    VATTR_RETURN(va, va_uid, ni->uid);
    VATTR_RETURN(va, va_gid, ni->gid);
    VATTR_RETURN(va, va_mode, ni->mode);
    uint32_t flags = 0;
    const uint32_t fa = ntfs_inode_attributes(base);
    const bool dir = S_ISDIR(base->mode);
    // On a directory UF_IMMUTABLE would block creating and removing entries, so the read-only
    // attribute is not passed on there.
    if ((fa & FILE_ATTR_READONLY) && !dir) flags |= UF_IMMUTABLE;
    if ((fa & FILE_ATTR_HIDDEN) && !root) flags |= UF_HIDDEN;
    // The two flags have opposite senses: the NTFS bit means "needs archiving", SF_ARCHIVED means
    // "already archived". With fa = 0 a file gets SF_ARCHIVED and a directory does not; a
    // directory needs the encrypted attribute as well.
    if (!(fa & FILE_ATTR_ARCHIVE) && (!dir || (fa & FILE_ATTR_ENCRYPTED))) flags |= SF_ARCHIVED;
    VATTR_RETURN(va, va_flags, flags);
    VATTR_RETURN(va, va_create_time, Ts(ntfs_time_get(base->creation_time)));
    VATTR_RETURN(va, va_access_time, Ts(ntfs_time_get(base->last_access_time)));
    VATTR_RETURN(va, va_modify_time, Ts(ntfs_time_get(base->last_data_change_time)));
    VATTR_RETURN(va, va_change_time, Ts(ntfs_time_get(base->last_mft_change_time)));
    VATTR_RETURN(va, va_fileid, root ? 2 : ni->mft_no);
    VATTR_RETURN(va, va_fsid, static_cast<uint32_t>(vol->dev));
    VATTR_RETURN(va, va_filerev, base->seq_no);
    VATTR_RETURN(va, va_gen, base->seq_no);
    VATTR_RETURN(va, va_encoding, 126);
    VATTR_RETURN(va, va_type, vnode_vtype(ap->a_vp));
    va->va_supported |= 0xF2F7FF;
    bool name_filled = false;
    if (VATTR_IS_ACTIVE(va, va_parentid)) {
      uint64_t parent = 0;
      if (root) {
        // The root's id is 2, and 1 stands for the parent above it.
        parent = 1;
      } else if (NIno(ni, NInoAttr)) {
        parent = base->mft_no;
      } else {
        // A parent vnode comes back with a reference, which vnode_put must drop; without one, the
        // parent is looked up through the inode's name.
        vnode_t pvp = vnode_getparent(ni->vn);
        if (pvp != nullptr) {
          const ntfs_inode* pni = NTFS_I(pvp);
          parent = pni != nullptr ? pni->mft_no : 0;
          vnode_put(pvp);
        } else {
          uint64_t pref = 0;
          // The same lookup can deliver the name, which saves a second one below.
          char* name = VATTR_IS_ACTIVE(va, va_name) ? va->va_name : nullptr;
          err = ntfs_inode_get_name_and_parent_mref(ni, false, &pref, name);
          if (err) {
            ntfs_log_error(fn, vol->mp, "Failed to obtain parent mft reference for mft_no 0x%llx (error %d).",
                           static_cast<ull>(ni->mft_no), err);
            goto out;
          }
          name_filled = name != nullptr;
          parent = ntfs_mref_record(pref);
        }
      }
      // Children of the root must name the same id that va_fileid gives the root itself.
      if (parent == FILE_root) parent = 2;
      VATTR_RETURN(va, va_parentid, parent);
      if (name_filled) VATTR_SET_SUPPORTED(va, va_name);
    }
    if (VATTR_IS_ACTIVE(va, va_name) && !name_filled && !NIno(ni, NInoAttr) && !root && va->va_name != nullptr) {
      const char* cached = vnode_getname(ni->vn);
      if (cached != nullptr) {
        std::strncpy(va->va_name, cached, 1023);
        // strncpy leaves no terminator when the name fills all 1023 bytes; the caller's buffer
        // must hold 1024.
        va->va_name[1023] = 0;
        vnode_putname(cached);
        VATTR_SET_SUPPORTED(va, va_name);
      } else {
        uint64_t pref = 0;
        err = ntfs_inode_get_name_and_parent_mref(ni, false, &pref, va->va_name);
        if (err) {
          ntfs_log_error(fn, vol->mp, "Failed to obtain parent mft reference for mft_no 0x%llx (error %d).",
                         static_cast<ull>(ni->mft_no), err);
          goto out;
        }
        VATTR_SET_SUPPORTED(va, va_name);
      }
    }
    if (VATTR_IS_ACTIVE(va, va_backup_time)) {
      if (!NIno(base, NInoValidBackupTime)) {
        // Loading AFP_AfpInfo needs the base exclusively.
        lck_rw_unlock_shared(ni->lock);
        // `ni` is released first, because waiting for the base while holding it would reverse the
        // lock order. A failed upgrade has already dropped the shared lock, hence the fresh
        // exclusive one.
        if (base != ni) {
          if (!lck_rw_lock_shared_to_exclusive(base->lock)) lck_rw_lock_exclusive(base->lock);
        } else {
          lck_rw_lock_exclusive(base->lock);
        }
        base_exclusive = true;
        // Taken again so that the exit path finds both locks held.
        if (base != ni) lck_rw_lock_shared(ni->lock);
        // The lock may have been let go in between, so the file can have been deleted since the
        // first check.
        if (NIno(base, NInoDeleted)) {
          err = Q_ENOENT;
          goto out;
        }
        err = ntfs_inode_afpinfo_read(base);
        if (err) {
          ntfs_log_error(fn, vol->mp, "Failed to read AFP_AfpInfo attribute from inode 0x%llx (error %d).",
                         static_cast<ull>(base->mft_no), err);
          goto out;
        }
        if (!NIno(base, NInoValidBackupTime)) panic("%s(): !NInoValidBackupTime(base_ni)\n", fn);
      }
      VATTR_RETURN(va, va_backup_time, Ts(base->backup_time));
    }
  }
out:
  // `base_exclusive` picks the unlock that matches how the base is held now; when `base` is `ni`
  // there is a single lock to release.
  if (base != ni) {
    lck_rw_unlock_shared(ni->lock);
    if (base_exclusive) {
      lck_rw_unlock_exclusive(base->lock);
    } else {
      lck_rw_unlock_shared(base->lock);
    }
  } else if (base_exclusive) {
    lck_rw_unlock_exclusive(ni->lock);
  } else {
    lck_rw_unlock_shared(ni->lock);
  }
  return err;
}
