// The write side of extended attributes and named streams: setxattr,
// removexattr, makenamedstream and removenamedstream (names as in
// ntfs_xattr.h).
//
// Setting an attribute replaces its whole value; only the resource fork is
// written piecewise (at the uio's offset, never cut short).  A removed
// stream loses its link at once and its attribute record when nobody holds
// it any more: now, or at its last close.
//
// Locks: the base inode exclusive, then the stream inode (exclusive, shared
// for makenamedstream).  The Finder information and its loaded and dirty bits
// change only under the base inode's exclusive lock.

#include <sys/stat.h>

#include <cstring>

#include "kvfs/kpi/kern_misc.h"
#include "kvfs/kpi/uio.h"
#include "kvfs/kpi/vnode.h"
#include "kvfs/kshim_fatal.h"
#include "ntfs/core/ntfs_log.h"
#include "ntfs/driver/ntfs_afpinfo.h"
#include "ntfs/driver/ntfs_attr.h"
#include "ntfs/driver/ntfs_inode.h"
#include "ntfs/driver/ntfs_read.h"
#include "ntfs/driver/ntfs_sysctl.h"
#include "ntfs/driver/ntfs_unlink.h"
#include "ntfs/driver/ntfs_vnops.h"
#include "ntfs/driver/ntfs_volume.h"
#include "ntfs/driver/ntfs_write.h"
#include "ntfs/driver/ntfs_xattr.h"
#include "ntfs/layout/ntfs_attr_record.h"
#include "platform/errno/qerrno.h"

namespace {

using ull = unsigned long long;

constexpr int kCreateReplace = NTFS_XATTR_CREATE | NTFS_XATTR_REPLACE;

// Loads the Finder information of `ni` (locked exclusive) when it is not.
int LoadFinderInfo(ntfs_inode* ni, const char* fn) {
  if (NIno(ni, NInoValidFinderInfo)) return 0;
  const int err = ntfs_inode_afpinfo_read(ni);
  if (err) {
    ntfs_log_error(fn, ni->vol->mp, "Failed to obtain AfpInfo for mft_no 0x%llx (error %d).",
                   static_cast<ull>(ni->mft_no), err);
    return err;
  }
  if (!NIno(ni, NInoValidFinderInfo)) panic("%s(): !NInoValidFinderInfo(ni)\n", fn);
  return 0;
}

// Stores a new Finder information: the root never keeps the invisible flag,
// a symbolic link keeps its type and creator; the hidden attribute follows
// the invisible flag (the root's is left alone).
void StoreFinderInfo(ntfs_inode* ni, const uint8_t fi[32]) {
  std::memcpy(ni->finder_info, fi, 32);
  const bool root = ni->mft_no == FILE_root;
  if (root) ni->finder_info[8] &= static_cast<uint8_t>(~NTFS_FINDER_INVISIBLE);
  if (S_ISLNK(ni->mode)) std::memcpy(ni->finder_info, "slnkrhap", 8);
  if (!root) {
    const bool invisible = ni->finder_info[8] & NTFS_FINDER_INVISIBLE;
    if (invisible != ((ntfs_inode_attributes(ni) & FILE_ATTR_HIDDEN) != 0)) {
      ntfs_inode_attributes_set(ni, FILE_ATTR_HIDDEN, invisible);
      NInoSet(ni, NInoAttributesDirty);
    }
  }
}

// Marks the new Finder information loaded and dirty, the file's
// modification and change times now, and writes the stream.  `verb` names
// the change in the failure message ("create", "delete").
int CommitFinderInfo(ntfs_inode* ni, const char* fn, const char* verb) {
  NInoSet(ni, NInoValidFinderInfo | NInoFinderInfoDirty);
  const ntfs_time now = ntfs_time_now();
  ntfs_time_set(ni->last_data_change_time, now);
  ntfs_time_set(ni->last_mft_change_time, now);
  NInoSet(ni, NInoTimesDirty);
  const int err = ntfs_inode_afpinfo_write(ni);
  if (err) {
    ntfs_log_error(fn, ni->vol->mp, "Failed to write/%s AFP_AfpInfo attribute in inode 0x%llx (error %d).", verb,
                   static_cast<ull>(ni->mft_no), err);
  }
  return err;
}

}  // namespace

bool ntfs_xattr_stream_unlink(ntfs_inode* ni, ntfs_inode* sni) {
  sni->link_count = 0;
  ntfs_inode_metadata_changed(ni);
  if (vnode_isinuse(sni->vn, 0)) return false;
  // Freed now; the freeing releases both locks, and the base's is taken
  // again for the caller.
  ntfs_inode_delete_body(sni, ni, sni->vn, false);
  lck_rw_lock_exclusive(ni->lock);
  return true;
}

namespace {


int SetFinderInfo(ntfs_inode* ni, uio_t uio, int options) {
  const char* fn = "ntfs_vnop_setxattr";
  if (uio == nullptr || uio_resid(uio) != 32) return Q_ERANGE;
  if (options & kCreateReplace) {
    const int err = LoadFinderInfo(ni, fn);
    if (err) return err;
    uint8_t cur[32];
    const bool present = ntfs_finder_info_copy(ni, cur);
    if (present && (options & NTFS_XATTR_CREATE)) return Q_EEXIST;
    if (!present && (options & NTFS_XATTR_REPLACE)) return Q_ENOATTR;
  }
  uint8_t fi[32];
  int err = uiomove(reinterpret_cast<char*>(fi), 32, uio);
  if (err) {
    ntfs_log_error(fn, ni->vol->mp, "uiomove() failed (error %d).", err);
    return err;
  }
  StoreFinderInfo(ni, fi);
  return CommitFinderInfo(ni, fn, "create");
}

// The stream inode of attribute `name` (not the Finder information's),
// locked exclusive, got (NTFS_XATTR_REPLACE) or created as `options` say.
// 0; ENOATTR for a missing one; EEXIST; the name's refusals; other failures,
// logged under `fn`.
int StreamInode(ntfs_inode* ni, const char* name, uio_t uio, int options, const char* fn, ntfs_inode** sni,
                bool* resource_fork) {
  ntfs_xattr_stream st;
  int err = ntfs_xattr_stream_name(ni, name, uio, fn, &st);
  if (err) return err;
  *resource_fork = st.resource_fork;
  err = ntfs_attr_inode_get_or_create(ni, AT_DATA, st.name, st.len, false, false, options, NTFS_LOCK_EXCLUSIVE, sni);
  ntfs_xattr_stream_release(&st);
  if (err == Q_ENOENT || err == Q_ENOATTR) return Q_ENOATTR;
  if (err && err != Q_EEXIST) {
    ntfs_log_error(fn, ni->vol->mp, "Failed to %s $DATA/%s attribute inode mft_no 0x%llx (error %d).",
                   (options & NTFS_XATTR_REPLACE) ? "get" : "get or create", name, static_cast<ull>(ni->mft_no), err);
  }
  return err;
}

int SetStream(ntfs_inode* ni, const char* name, uio_t uio, int options) {
  const char* fn = "ntfs_vnop_setxattr";
  ntfs_volume* vol = ni->vol;
  ntfs_inode* sni = nullptr;
  bool resource_fork = false;
  int err = StreamInode(ni, name, uio, options, fn, &sni, &resource_fork);
  if (err) return err;
  const int64_t start_offset = uio_offset(uio);
  const int64_t start_resid = uio_resid(uio);
  err = ntfs_write(sni, uio, 0, true);
  if (err == 0 && uio_resid(uio) != 0) err = Q_EIO;
  if (err == 0 && !resource_fork) {
    // The value replaces the whole old one.
    const int64_t length = uio_offset(uio);
    const ntfs_inode_sizes sizes = ntfs_inode_sizes_get(sni);
    if (sizes.data > length && ubc_getsize(sni->vn) > length) {
      err = ntfs_attr_resize(sni, length, nullptr);
      if (err) ntfs_log_error(fn, vol->mp, "Failed to resize extended attribute to its new size (error %d).", err);
    }
  }
  if (err) {
    uio_setoffset(uio, start_offset);
    uio_setresid(uio, start_resid);
    bool unlink = !(options & NTFS_XATTR_REPLACE);
    if (!unlink) {
      const int terr = ntfs_attr_resize(sni, 0, nullptr);
      if (terr) {
        ntfs_log_error(fn, vol->mp,
                       "Failed to truncate extended attribute to zero size in error code path (error %d), attempting "
                       "to delete it instead.",
                       terr);
        unlink = true;
      }
    }
    if (unlink && ntfs_xattr_stream_unlink(ni, sni)) {
      vnode_put(sni->vn);
      return err;
    }
  }
  lck_rw_unlock_exclusive(sni->lock);
  vnode_put(sni->vn);
  return err;
}

int RemoveFinderInfo(ntfs_inode* ni) {
  const char* fn = "ntfs_vnop_removexattr";
  int err = LoadFinderInfo(ni, fn);
  if (err) return err;
  uint8_t cur[32];
  if (!ntfs_finder_info_copy(ni, cur)) return Q_ENOATTR;
  std::memset(ni->finder_info, 0, 32);
  if (ntfs_inode_attributes(ni) & FILE_ATTR_HIDDEN) ni->finder_info[8] |= NTFS_FINDER_INVISIBLE;
  if (S_ISLNK(ni->mode)) std::memcpy(ni->finder_info, "slnkrhap", 8);
  return CommitFinderInfo(ni, fn, "delete");
}

// Removes the stream of attribute `name`.
int RemoveStream(ntfs_inode* ni, const char* name) {
  ntfs_inode* sni = nullptr;
  bool resource_fork = false;
  const int err = StreamInode(ni, name, nullptr, NTFS_XATTR_REPLACE, "ntfs_vnop_removexattr", &sni, &resource_fork);
  if (err) return err;
  if (ntfs_xattr_stream_unlink(ni, sni)) {
    ntfs_stat_inc(NTFS_STAT_xattr_deletes);
  } else {
    ntfs_stat_inc(NTFS_STAT_xattr_delete_busy);
    lck_rw_unlock_exclusive(sni->lock);
  }
  vnode_put(sni->vn);
  return 0;
}

// Attributes belong to files that exist, never to their streams.
int InodeRefusal(const ntfs_inode* ni) {
  if (NIno(ni, NInoDeleted)) return Q_ENOENT;
  if (NIno(ni, NInoAttr)) return Q_EPERM;
  return 0;
}

}  // namespace

int ntfs_vnop_setxattr(struct vnop_setxattr_args* ap) {
  ntfs_inode* ni = NTFS_I(ap->a_vp);
  const char* name = ap->a_name;
  if (ni == nullptr || name == nullptr || name[0] == 0) return Q_EINVAL;
  const int options = ap->a_options & kCreateReplace;
  lck_rw_lock_exclusive(ni->lock);
  int err = InodeRefusal(ni);
  if (err == 0 && options == kCreateReplace) err = Q_EINVAL;
  if (err == 0) {
    if (std::strcmp(name, NTFS_XATTR_FINDER_INFO) == 0) {
      err = SetFinderInfo(ni, ap->a_uio, options);
    } else {
      err = ap->a_uio == nullptr ? Q_EINVAL : SetStream(ni, name, ap->a_uio, options);
    }
  }
  lck_rw_unlock_exclusive(ni->lock);
  return err;
}

int ntfs_vnop_removexattr(struct vnop_removexattr_args* ap) {
  ntfs_inode* ni = NTFS_I(ap->a_vp);
  const char* name = ap->a_name;
  if (ni == nullptr || name == nullptr || name[0] == 0) return Q_EINVAL;
  lck_rw_lock_exclusive(ni->lock);
  int err = InodeRefusal(ni);
  if (err == 0) err = std::strcmp(name, NTFS_XATTR_FINDER_INFO) == 0 ? RemoveFinderInfo(ni) : RemoveStream(ni, name);
  lck_rw_unlock_exclusive(ni->lock);
  return err;
}

int ntfs_vnop_makenamedstream(struct vnop_makenamedstream_args* ap) {
  const char* fn = "ntfs_vnop_makenamedstream";
  ntfs_inode* ni = NTFS_I(ap->a_vp);
  if (ni == nullptr) return Q_EINVAL;
  int err = ntfs_named_stream_refusal(ni, ap->a_name, fn);
  if (err) return err;
  lck_rw_lock_exclusive(ni->lock);
  if (NIno(ni, NInoDeleted)) {
    err = Q_ENOENT;
  } else {
    ntfs_inode* sni = nullptr;
    err = ntfs_attr_inode_get_or_create(ni, AT_DATA, NTFS_AFP_RESOURCE, NTFS_AFP_RESOURCE_LEN, false, false, 0,
                                        NTFS_LOCK_SHARED, &sni);
    if (err == 0) {
      lck_rw_unlock_shared(sni->lock);
      *ap->a_svpp = sni->vn;
    } else if (err != Q_EEXIST) {
      ntfs_log_error(fn, ni->vol->mp, "Failed to create named stream %s in mft_no 0x%llx (error %d).", ap->a_name,
                     static_cast<ull>(ni->mft_no), err);
    }
  }
  lck_rw_unlock_exclusive(ni->lock);
  return err;
}

int ntfs_vnop_removenamedstream(struct vnop_removenamedstream_args* ap) {
  const char* fn = "ntfs_vnop_removenamedstream";
  ntfs_inode* ni = NTFS_I(ap->a_vp);
  ntfs_inode* sni = ap->a_svp != nullptr ? NTFS_I(ap->a_svp) : nullptr;
  if (ni == nullptr || sni == nullptr) return Q_EINVAL;
  int err = ntfs_named_stream_refusal(ni, ap->a_name, fn);
  if (err) return err;
  lck_rw_lock_exclusive(ni->lock);
  if (NIno(ni, NInoDeleted)) {
    lck_rw_unlock_exclusive(ni->lock);
    return Q_ENOATTR;
  }
  lck_rw_lock_exclusive(sni->lock);
  if (NIno(sni, NInoDeleted)) {
    err = Q_ENOATTR;
  } else {
    if (!NIno(sni, NInoAttr) || sni->base_ni != ni) panic("%s(): !NInoAttr(sni) || sni->base_ni != ni\n", fn);
    // Freed at its last close.
    if (sni->link_count != 0) {
      sni->link_count = 0;
      ntfs_inode_metadata_changed(ni);
    }
  }
  lck_rw_unlock_exclusive(sni->lock);
  lck_rw_unlock_exclusive(ni->lock);
  return err;
}
