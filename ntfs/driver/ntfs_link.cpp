// Hard links and rename: adding a name to an inode (a $FILE_NAME attribute in
// its record and an entry in the directory's $I30 index), the link operation,
// and rename, which takes the old name away and adds the new one on the same
// record, with a replaced target's name removed first.
//
// Rename, in outline:
//   1. checks that need no lock (same inode twice, types of the directories);
//   2. locks: one directory, or the volume's rename lock, the ancestry test
//      (a directory never moves below itself) and both directories, the one
//      above the other first; then the target inode;
//   3. checks under the locks (deleted inodes, type rules, protected files);
//   4. the source name looked up again: its on-disk spelling and name space;
//      the target name looked up: absent, the source itself (a change of
//      case), or another inode, whose name goes first;
//   5. the source's link count raised by one, its old name removed, the new
//      one added and the count lowered again, so that the record never
//      reaches zero links on the way.  A failed add puts the old name back.
//
// Lock order: the rename lock (two directories only), the directory above
// the other, the other, the target inode; the source inode after the
// target's lock was dropped.  Every inode lock is exclusive.

#include <sys/stat.h>

#include <cstring>

#include "kvfs/kpi/kern_misc.h"
#include "kvfs/kpi/locks.h"
#include "kvfs/kpi/vnode.h"
#include "kvfs/kpi/vnode_if.h"
#include "kvfs/kshim_fatal.h"
#include "ntfs/core/ntfs_log.h"
#include "ntfs/core/ntfs_unistr.h"
#include "ntfs/driver/ntfs_attr.h"
#include "ntfs/driver/ntfs_dir.h"
#include "ntfs/driver/ntfs_inode.h"
#include "ntfs/driver/ntfs_journal.h"
#include "ntfs/driver/ntfs_mft.h"
#include "ntfs/driver/ntfs_names.h"
#include "ntfs/driver/ntfs_sysctl.h"
#include "ntfs/driver/ntfs_unlink.h"
#include "ntfs/driver/ntfs_vnops.h"
#include "ntfs/driver/ntfs_volume.h"
#include "ntfs/layout/ntfs_attr_record.h"
#include "ntfs/layout/ntfs_mft_record.h"
#include "platform/errno/qerrno.h"

namespace {

using ull = unsigned long long;

constexpr uint32_t kMaxName = 255;                                            // UTF-16 units
constexpr uint32_t kNameBytes = NTFS_FILE_NAME_ATTR_HEADER_SIZE + 2 * kMaxName;  // 576
// Attributes that keep a file from gaining a link.
constexpr uint32_t kNoLinkAttrs = FILE_ATTR_READONLY | FILE_ATTR_REPARSE_POINT | FILE_ATTR_OFFLINE;

uint64_t MrefOf(const ntfs_inode* ni) { return ntfs_mref_make(ni->mft_no, ni->seq_no); }

// The first record of user files: 12 from NTFS 3.0 on, 11 before.
uint64_t FirstUserRecord(const ntfs_volume* vol) { return vol->major_ver >= 2 ? 12 : 11; }

// $ObjId, $Quota, $UsnJrnl and $Deleted of $Extend.
bool IsExtendFile(const ntfs_volume* vol, const ntfs_inode* ni) {
  return ni == vol->objid_ni || ni == vol->quota_ni || ni == vol->usnjrnl_ni || ni == vol->deleted_ni;
}

// A system file that keeps its names: marked system, and one of the records
// the volume's own files live in or one of $Extend's files.
bool IsProtectedSystem(const ntfs_volume* vol, const ntfs_inode* ni) {
  if (!(ni->file_attributes & FILE_ATTR_SYSTEM)) return false;
  return ni->mft_no < FirstUserRecord(vol) || (vol->major_ver >= 2 && IsExtendFile(vol, ni));
}

// Converts a component name: the length in units, or a negative errno.
ssize_t ConvertName(ntfs_volume* vol, const componentname* cn, ntfschar* out) {
  size_t size = 2 * kMaxName;
  ntfschar* p = out;
  return utf8_to_ntfs(vol, reinterpret_cast<const uint8_t*>(cn->cn_nameptr), static_cast<size_t>(cn->cn_namelen), &p,
                      &size);
}

// Finds a component name in `dir_ni` as the lookup operation does: as
// converted (`uname`), then with the private-use units in their plain form
// (volumes written elsewhere store those characters plainly), then in
// another normalisation form (names are stored as written).  0 with *mref and, in
// *found (the caller frees it), the name as spelled on disk with its name
// space, POSIX when the lookup did not report it (an exact match: the name
// removal then matches the name by its characters, and takes a WIN32 name's
// DOS partner with it); ENOENT or the lookup's error.
int FindComponent(ntfs_inode* dir_ni, const componentname* cn, const ntfschar* uname, uint32_t ulen, uint64_t* mref,
                  ntfs_lookup_name** found) {
  *found = nullptr;
  const ntfschar* spelled = uname;
  ntfschar plain[kMaxName];
  int err = ntfs_lookup_inode_by_name(dir_ni, uname, ulen, mref, found);
  if (err == Q_ENOENT) {
    std::memcpy(plain, uname, 2u * ulen);
    if (ntfs_name_sfm_plain_form(plain, ulen)) {
      err = ntfs_lookup_inode_by_name(dir_ni, plain, ulen, mref, found);
      spelled = plain;
    }
  }
  if (err == Q_ENOENT) {
    const auto* p = reinterpret_cast<const unsigned char*>(cn->cn_nameptr);
    bool wide = false;
    for (int i = 0; i < cn->cn_namelen && !wide; i++) wide = p[i] >= 0x80;
    if (wide) err = ntfs_lookup_inode_by_equivalent_name(dir_ni, cn->cn_nameptr, static_cast<size_t>(cn->cn_namelen), mref, found);
  }
  if (err || *found != nullptr) return err;
  *found = static_cast<ntfs_lookup_name*>(kshim_alloc(sizeof(ntfs_lookup_name)));
  if (*found == nullptr) return Q_ENOMEM;
  (*found)->mref = *mref;
  (*found)->type = FILE_NAME_POSIX;
  (*found)->len = static_cast<uint8_t>(ulen);
  std::memcpy((*found)->name, spelled, 2u * ulen);
  return 0;
}

bool SameName(const ntfs_lookup_name* a, const ntfs_lookup_name* b) {
  return a->len == b->len && std::memcmp(a->name, b->name, 2u * a->len) == 0;
}
bool SameName(const ntfs_lookup_name* a, const ntfschar* name, uint32_t len) {
  return a->len == len && std::memcmp(a->name, name, 2u * len) == 0;
}

// Fills a $FILE_NAME value for `ni` in directory `dir_ni` from the inode's
// times, sizes and attributes; answers its length in bytes.  The reparse
// tag goes into the index key only: the caller clears it for the record.
uint32_t BuildFileName(ntfs_inode* ni, ntfs_inode* dir_ni, const ntfschar* name, uint32_t len,
                       ntfs_file_name_attr* fn) {
  fn->parent_directory = MrefOf(dir_ni);
  fn->creation_time = utc2ntfs(ntfs_time_get(ni->creation_time));
  fn->last_data_change_time = utc2ntfs(ntfs_time_get(ni->last_data_change_time));
  fn->last_mft_change_time = utc2ntfs(ntfs_time_get(ni->last_mft_change_time));
  fn->last_access_time = utc2ntfs(ntfs_time_get(ni->last_access_time));
  fn->file_attributes = ni->file_attributes;
  if (S_ISDIR(ni->mode)) {
    fn->allocated_size = 0;
    fn->data_size = 0;
    fn->file_attributes |= FILE_ATTR_DUP_FILE_NAME_INDEX_PRESENT;
  } else {
    lck_spin_lock(ni->size_lock);
    fn->allocated_size = NIno(ni, NInoNonResident) && NIno(ni, NInoCompressed | NInoSparse) ? ni->compressed_size
                                                                                              : ni->allocated_size;
    fn->data_size = ni->data_size;
    lck_spin_unlock(ni->size_lock);
  }
  fn->reparse_tag = (ni->file_attributes & FILE_ATTR_REPARSE_POINT) ? ni->reparse_tag : 0;
  fn->file_name_length = static_cast<uint8_t>(len);
  fn->file_name_type = FILE_NAME_POSIX;
  std::memcpy(reinterpret_cast<uint8_t*>(fn) + NTFS_FILE_NAME_ATTR_HEADER_SIZE, name, 2u * len);
  return NTFS_FILE_NAME_ATTR_HEADER_SIZE + 2u * len;
}

// Puts the $FILE_NAME value into the inode's record: EEXIST when the very
// same value is there already.
int AddFileNameAttr(ntfs_inode* ni, const ntfs_file_name_attr* fn, uint32_t fn_len, bool is_rename) {
  const char* fnm = "ntfs_link_internal";
  ntfs_volume* vol = ni->vol;
  ntfs_mft_record* m = nullptr;
  int err = ntfs_mft_record_map(ni, &m);
  if (err) {
    ntfs_log_error(fnm, vol->mp, "Failed to map mft record 0x%llx (error %d).", static_cast<ull>(ni->mft_no), err);
    return err;
  }
  ntfs_attr_cursor* ctx = ntfs_attr_cursor_open(ni, m);
  if (ctx == nullptr) {
    ntfs_mft_record_unmap(ni);
    return Q_ENOMEM;
  }
  err = ntfs_attr_lookup(AT_FILE_NAME, AT_NO_NAME, 0, 0, fn, fn_len, ctx);
  if (err == 0) {
    err = Q_EEXIST;
  } else if (err != Q_ENOENT) {
    ntfs_log_error(fnm, vol->mp,
                   "Failed to add filename to mft_no 0x%llx because looking up the filename in the mft record "
                   "failed (error %d).",
                   static_cast<ull>(ni->mft_no), err);
  } else {
    err = ntfs_resident_attr_record_insert(ni, ctx, AT_FILE_NAME, AT_NO_NAME, 0, fn, fn_len);
    if (err) {
      ntfs_log_error(fnm, vol->mp,
                     "Failed to add filename to mft_no 0x%llx because inserting the filename attribute failed "
                     "(error %d).",
                     static_cast<ull>(ni->mft_no), err);
    } else {
      ni->link_count++;
      m->link_count = static_cast<uint16_t>(ni->link_count - (is_rename ? 1 : 0));
      NInoSet(ni, NInoRecordDirty);
    }
  }
  ntfs_attr_cursor_close(ctx);
  ntfs_mft_record_unmap(ni);
  return err;
}

}  // namespace

int ntfs_link_internal(ntfs_inode* ni, ntfs_inode* dir_ni, componentname* cn, bool is_rename,
                       const ntfschar* uname, uint32_t uname_len) {
  const char* fnm = "ntfs_link_internal";
  if (cn == nullptr && !is_rename) panic("%s(): !cn && !is_rename\n", fnm);
  if (NIno(ni, NInoAttr) || NIno(ni, NInoRaw)) panic("%s(): Inode to link to is an attribute/raw inode.\n", fnm);
  ntfs_volume* vol = ni->vol;
  ntfs_inode_mark_archive(ni);
  auto* fn = static_cast<ntfs_file_name_attr*>(kshim_alloc(kNameBytes));
  if (fn == nullptr) {
    ntfs_log_error(fnm, vol->mp, "Failed to allocate memory for temporary filename attribute.");
    return Q_ENOMEM;
  }
  ntfschar converted[kMaxName];
  const ntfschar* name = uname;
  uint32_t len = uname_len;
  if (!is_rename) {
    const ssize_t n = ConvertName(vol, cn, converted);
    if (n < 0) {
      const int err = static_cast<int>(-n);
      if (err != Q_ENAMETOOLONG) ntfs_log_error(fnm, vol->mp, "Failed to convert name to Unicode (error %d).", err);
      kshim_free(fn);
      return err;
    }
    name = converted;
    len = static_cast<uint32_t>(n);
  }
  if (len == 0 || len > kMaxName) {
    kshim_free(fn);
    return len == 0 ? Q_EINVAL : Q_ENAMETOOLONG;
  }
  const uint32_t fn_len = BuildFileName(ni, dir_ni, name, len, fn);
  int err = ntfs_dir_entry_add(dir_ni, fn, fn_len, MrefOf(ni));
  if (err) {
    if (err != Q_EEXIST) ntfs_log_error(fnm, vol->mp, "Failed (error %d).", err);
    kshim_free(fn);
    return err;
  }
  // The record's copy carries no reparse tag (the field is the extended-
  // attribute size there).
  const uint32_t tag = fn->reparse_tag;
  fn->reparse_tag = 0;
  err = AddFileNameAttr(ni, fn, fn_len, is_rename);
  if (err) {
    fn->reparse_tag = tag;
    const int err2 = ntfs_dir_entry_delete(dir_ni, ni, fn, fn_len);
    if (err2) {
      ntfs_log_error(fnm, vol->mp,
                     "Failed to rollback index entry creation in error handling code path (error %d).  Leaving "
                     "inconsistent metadata.  Run chkdsk.",
                     err2);
      NVolSetErrors(vol, "ntfs_vnops", __LINE__);
    }
    if (err != Q_EEXIST) ntfs_log_error(fnm, vol->mp, "Failed (error %d).", err);
    kshim_free(fn);
    return err;
  }
  kshim_free(fn);
  ntfs_time_set(ni->last_mft_change_time, ntfs_time_get(dir_ni->last_mft_change_time));
  NInoSet(ni, NInoTimesDirty);
  if (is_rename && cn != nullptr) {
    // The vnode follows its new name; the caller adds no cache entry.
    if (ni->vn != nullptr) {
      vnode_update_identity(ni->vn, dir_ni->vn, cn->cn_nameptr, cn->cn_namelen, cn->cn_hash,
                            VNODE_UPDATE_PARENT | VNODE_UPDATE_NAME);
    }
    cn->cn_flags &= ~MAKEENTRY;
  }
  return 0;
}

int ntfs_vnop_link(struct vnop_link_args* ap) {
  const char* fnm = "ntfs_vnop_link";
  ntfs_inode* ni = ap->a_vp != nullptr ? NTFS_I(ap->a_vp) : nullptr;
  ntfs_inode* dir_ni = ap->a_tdvp != nullptr ? NTFS_I(ap->a_tdvp) : nullptr;
  if (ni == nullptr || dir_ni == nullptr) return Q_EINVAL;
  if (NIno(ni, NInoAttr) || NIno(dir_ni, NInoAttr)) return Q_EPERM;
  if (!S_ISDIR(dir_ni->mode)) return Q_ENOTDIR;
  ntfs_volume* vol = dir_ni->vol;
  if (ni->vol != vol) return Q_EXDEV;
  lck_rw_lock_exclusive(dir_ni->lock);
  if (S_ISDIR(ni->mode)) {
    lck_rw_unlock_exclusive(dir_ni->lock);
    return Q_EPERM;
  }
  lck_rw_lock_exclusive(ni->lock);
  int err = 0;
  if (dir_ni->link_count == 0 || ni->link_count == 0) {
    err = Q_ENOENT;
  } else if ((ni->file_attributes & kNoLinkAttrs) || IsProtectedSystem(vol, ni)) {
    err = Q_EPERM;
  } else if (ni->link_count >= 0xFFFF) {
    err = Q_EMLINK;
  } else {
    err = ntfs_link_internal(ni, dir_ni, ap->a_cnp, false, nullptr, 0);
    if (err && err != Q_EEXIST) {
      ntfs_log_error(fnm, vol->mp,
                     "Failed to create hard link to mft_no 0x%llx, named %.*s, in directory mft_no 0x%llx (error %d).",
                     static_cast<ull>(ni->mft_no), ap->a_cnp->cn_namelen, ap->a_cnp->cn_nameptr,
                     static_cast<ull>(dir_ni->mft_no), err);
    }
  }
  lck_rw_unlock_exclusive(ni->lock);
  lck_rw_unlock_exclusive(dir_ni->lock);
  return err;
}

namespace {

// What a rename holds, released in reverse order by Unlock.
struct RenameLocks {
  ntfs_volume* vol = nullptr;
  bool rename_lock = false;
  ntfs_inode* first = nullptr;   // the directory locked first
  ntfs_inode* second = nullptr;  // the other one, or null
  ntfs_inode* target = nullptr;  // the target inode while locked
  ntfs_inode* source = nullptr;  // the source inode while locked

  void Unlock() {
    if (source != nullptr) lck_rw_unlock_exclusive(source->lock);
    if (target != nullptr) lck_rw_unlock_exclusive(target->lock);
    if (second != nullptr) lck_rw_unlock_exclusive(second->lock);
    if (first != nullptr) lck_rw_unlock_exclusive(first->lock);
    if (rename_lock) lck_mtx_unlock(vol->rename_lock);
    *this = RenameLocks{};
  }
};

// Whether F3 parking could take a replaced target (an open file then keeps
// its data under $Extend\$Deleted).
bool ParkingMayApply(ntfs_volume* vol) {
  return (ntfs_tunable(NTFS_TUN_journal) & NTFS_JOURNAL_PARK_OPEN) && vol->deleted_ni != nullptr && !NVolReadOnly(vol) &&
         j_wal_active(vol);
}

// Refusals of step 3, with the locks held: 0 or the errno.
int RenameChecks(ntfs_volume* vol, ntfs_inode* sdir, ntfs_inode* src, ntfs_inode* tdir, ntfs_inode** tgt_io,
                 RenameLocks* locks, const componentname* tcn) {
  const char* fnm = "ntfs_vnop_rename";
  if (sdir->link_count == 0 || tdir->link_count == 0) return Q_ENOENT;
  ntfs_inode* tgt = *tgt_io;
  if (NIno(src, NInoAttr) || (tgt != nullptr && NIno(tgt, NInoAttr))) return Q_EPERM;
  if (src->link_count == 0) return Q_ENOENT;
  if (tgt != nullptr && tgt->link_count == 0) {
    // Gone meanwhile: the name is free.
    if (locks->target != nullptr) lck_rw_unlock_exclusive(locks->target->lock);
    locks->target = nullptr;
    tgt = *tgt_io = nullptr;
  }
  if (tgt != nullptr && tgt != src) {
    const bool sd = S_ISDIR(src->mode), td = S_ISDIR(tgt->mode);
    if (sd && !td) return Q_ENOTDIR;
    if (!sd && td) return Q_EISDIR;
    if (sd && td) {
      const int err = ntfs_dir_is_empty(tgt);
      if (err == Q_ENOTEMPTY) return err;
      if (err) {
        ntfs_log_error(fnm, vol->mp, "Failed to determine if target directory %.*s, mft_no 0x%llx is empty (error %d).",
                       tcn->cn_namelen, tcn->cn_nameptr, static_cast<ull>(tgt->mft_no), err);
        return Q_EIO;
      }
    }
  }
  // A read-only file can be neither renamed nor replaced; a read-only
  // directory can be renamed.
  if (!S_ISDIR(src->mode) && (src->file_attributes & FILE_ATTR_READONLY)) return Q_EPERM;
  if (tgt != nullptr && !S_ISDIR(tgt->mode) && (tgt->file_attributes & FILE_ATTR_READONLY)) return Q_EPERM;
  if (IsProtectedSystem(vol, src) || (tgt != nullptr && IsProtectedSystem(vol, tgt))) return Q_EPERM;
  auto unsupported = [](const ntfs_inode* ni) {
    return (ni->file_attributes & FILE_ATTR_OFFLINE) ||
           ((ni->file_attributes & FILE_ATTR_REPARSE_POINT) && !S_ISLNK(ni->mode));
  };
  if (unsupported(src) || (tgt != nullptr && unsupported(tgt))) {
    ntfs_log_error(fnm, vol->mp,
                   "Source or target inode is a reparse point or offline, renaming such inodes is not supported "
                   "yet, returning ENOTSUP.");
    return Q_ENOTSUP;
  }
  return 0;
}

}  // namespace

int ntfs_vnop_rename_body(struct vnop_rename_args* ap) {
  const char* fnm = "ntfs_vnop_rename";
  ntfs_inode* sdir = ap->a_fdvp != nullptr ? NTFS_I(ap->a_fdvp) : nullptr;
  ntfs_inode* src = ap->a_fvp != nullptr ? NTFS_I(ap->a_fvp) : nullptr;
  ntfs_inode* tdir = ap->a_tdvp != nullptr ? NTFS_I(ap->a_tdvp) : nullptr;
  ntfs_inode* tgt = ap->a_tvp != nullptr ? NTFS_I(ap->a_tvp) : nullptr;
  componentname* scn = ap->a_fcnp;
  componentname* tcn = ap->a_tcnp;
  if (sdir == nullptr || src == nullptr || tdir == nullptr || (ap->a_tvp != nullptr && tgt == nullptr)) return Q_EINVAL;
  ntfs_volume* vol = sdir->vol;
  if (src->vol != vol || tdir->vol != vol || (tgt != nullptr && tgt->vol != vol)) return Q_EXDEV;
  // The idle vnodes of a replaced file's streams would count as holders
  // and keep it from being parked.
  if (tgt != nullptr && tgt != src && tgt->link_count == 1 && tgt->nr_attr_inodes > 0 && ParkingMayApply(vol)) {
    ntfs_recycle_attr_vnodes(tgt);
  }
  if (src == tgt && NVolCaseSensitive(vol)) return 0;  // two links of one file
  if (!S_ISDIR(sdir->mode) || !S_ISDIR(tdir->mode)) return Q_ENOTDIR;

  RenameLocks locks;
  locks.vol = vol;
  if (sdir == tdir) {
    lck_rw_lock_exclusive(sdir->lock);
    locks.first = sdir;
  } else {
    lck_mtx_lock(vol->rename_lock);
    locks.rename_lock = true;
    int above = 0;
    const int err = ntfs_inode_is_parent(sdir, tdir, &above, src);
    if (err) {
      if (err != Q_EINVAL) {
        ntfs_log_error(fnm, vol->mp,
                       "Failed to determine whether source directory mft_no 0x%llx is a parent of destination "
                       "directory mft_no 0x%llx (error %d).",
                       static_cast<ull>(sdir->mft_no), static_cast<ull>(tdir->mft_no), err);
      }
      locks.Unlock();
      return err;
    }
    locks.first = above ? sdir : tdir;
    locks.second = above ? tdir : sdir;
    lck_rw_lock_exclusive(locks.first->lock);
    lck_rw_lock_exclusive(locks.second->lock);
  }
  int err = 0;
  if (tgt == sdir) {
    err = Q_ENOTEMPTY;
  } else if (src == sdir || tgt == tdir) {
    err = Q_EINVAL;
  }
  if (err) {
    locks.Unlock();
    return err;
  }
  if (tgt != nullptr) {
    lck_rw_lock_exclusive(tgt->lock);
    locks.target = tgt;
  }
  err = RenameChecks(vol, sdir, src, tdir, &tgt, &locks, tcn);
  if (err) {
    locks.Unlock();
    return err;
  }

  // Both names in NTFS Unicode.
  auto* names = static_cast<ntfschar*>(kshim_alloc(2 * 2 * kMaxName));
  if (names == nullptr) {
    locks.Unlock();
    return Q_ENOMEM;
  }
  ntfschar* sname = names;
  ntfschar* tname = names + kMaxName;
  ntfs_lookup_name* sfound = nullptr;
  ntfs_lookup_name* tfound = nullptr;
  bool replaced = false;
  ssize_t slen = ConvertName(vol, scn, sname);
  ssize_t tlen = slen < 0 ? 0 : ConvertName(vol, tcn, tname);
  uint64_t mref = 0;
  if (slen < 0 || tlen < 0) {
    err = static_cast<int>(slen < 0 ? -slen : -tlen);
    if (err != Q_ENAMETOOLONG) {
      ntfs_log_error(fnm, vol->mp,
                     slen < 0 ? "Failed to convert name to Unicode (error %d)."
                              : "Failed to convert target name to Unicode (error %d).",
                     err);
    }
    goto out;
  }
  if (slen == 0 || tlen == 0) {
    err = Q_EINVAL;
    goto out;
  }
  // The source name: still this inode's, and how it is spelled on disk.
  err = FindComponent(sdir, scn, sname, static_cast<uint32_t>(slen), &mref, &sfound);
  if (err == 0 && !(ntfs_mref_record(mref) == src->mft_no && ntfs_mref_seq_matches(mref, src->seq_no))) err = Q_ENOENT;
  if (err) {
    if (err != Q_ENOENT) ntfs_log_error(fnm, vol->mp, "Failed to find source name in directory (error %d).", err);
    goto out;
  }
  // The target name.
  err = FindComponent(tdir, tcn, tname, static_cast<uint32_t>(tlen), &mref, &tfound);
  if (err == Q_ENOENT) {
    err = 0;
  } else if (err) {
    ntfs_log_error(fnm, vol->mp, "Failed to find target name in directory (error %d).", err);
    goto out;
  } else if (tgt == nullptr ||
             !(ntfs_mref_record(mref) == tgt->mft_no && ntfs_mref_seq_matches(mref, tgt->seq_no))) {
    err = Q_EEXIST;
    goto out;
  } else if (tgt == src) {
    // The target name is one of the source's own names.  Only a new
    // spelling of the very name being renamed is a rename; any other name
    // of the same file leaves everything as it is.
    if (sdir != tdir || !SameName(tfound, sfound) || SameName(tfound, tname, static_cast<uint32_t>(tlen))) goto out;
  } else {
    err = ntfs_f3_unlink(tdir, tgt, tfound->name, tfound->len, tfound->type);
    if (err) {
      ntfs_log_error(fnm, vol->mp,
                     "Rename failed because the target mft_no 0x%llx could not be removed from directory mft_no "
                     "0x%llx (error %d).",
                     static_cast<ull>(tgt->mft_no), static_cast<ull>(tdir->mft_no), err);
      goto out;
    }
    replaced = true;
  }

  // The move itself, with the source's link count one above its record's
  // so that the record never has zero links on the way.
  if (locks.target != nullptr) {
    lck_rw_unlock_exclusive(locks.target->lock);
    locks.target = nullptr;
  }
  lck_rw_lock_exclusive(src->lock);
  locks.source = src;
  src->link_count++;
  err = ntfs_unlink_internal(sdir, src, sfound->name, sfound->len, sfound->type, true);
  if (err) {
    ntfs_log_error(fnm, vol->mp,
                   "Rename failed because the source name, %.*s mft_no 0x%llx could not be removed from directory "
                   "mft_no 0x%llx (error %d).",
                   scn->cn_namelen, scn->cn_nameptr, static_cast<ull>(src->mft_no),
                   static_cast<ull>(sdir->mft_no), err);
    if (replaced) err = Q_EIO;
  } else {
    err = ntfs_link_internal(src, tdir, tcn, true, tname, static_cast<uint32_t>(tlen));
    if (err) {
      ntfs_log_error(fnm, vol->mp,
                     "Rename failed because the destination name %.*s, mft_no 0x%llx could not be added to "
                     "directory mft_no 0x%llx (error %d).",
                     tcn->cn_namelen, tcn->cn_nameptr, static_cast<ull>(src->mft_no),
                     static_cast<ull>(tdir->mft_no), err);
      const int err2 = ntfs_link_internal(src, sdir, scn, true, sname, static_cast<uint32_t>(slen));
      if (err2) {
        ntfs_log_error(fnm, vol->mp,
                       "Failed to roll back partially completed rename (error %d).  Leaving corrupt metadata and "
                       "returning EIO.  Unmount and run chkdsk.",
                       err2);
        NVolSetErrors(vol, "ntfs_vnops", __LINE__);
        err = Q_EIO;
      } else if (replaced) {
        err = Q_EIO;
      }
    }
  }
  src->link_count--;

out:
  kshim_free(sfound);
  kshim_free(tfound);
  kshim_free(names);
  locks.Unlock();
  if (err == 0 && replaced && tgt->link_count == 0 && !NIno(tgt, NInoAttr)) {
    if (ntfs_tunable(NTFS_TUN_c3_order) & 0x200) ntfs_recycle_attr_vnodes(tgt);
    ntfs_f2_free(tgt, ap->a_tvp);
  }
  return err;
}
