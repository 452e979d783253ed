// Remove and rmdir, and the removal of one name of an inode from a directory
// that they share with rename and parking.
//
// A name lives twice: as an entry of the directory's $I30 index and as a
// $FILE_NAME attribute of the file's record.  A WIN32 name may have a DOS
// partner (two attributes, two entries); both go together, the DOS name
// first.  The last name of a file stays in its record, which is marked not
// in use: freeing the rest waits until nobody holds the file (ntfs_unlink.h).
//
// Once an index entry or an attribute was changed nothing is rolled back: a
// later failure is logged ("Leaving inconsistent metadata.  Run chkdsk."),
// marks the volume and is answered.

#include <sys/stat.h>

#include <algorithm>
#include <cstring>

#include "kvfs/kpi/kern_misc.h"
#include "kvfs/kpi/vnode.h"
#include "kvfs/kshim_fatal.h"
#include "ntfs/core/ntfs_log.h"
#include "ntfs/core/ntfs_unistr.h"
#include "ntfs/driver/ntfs_attr.h"
#include "ntfs/driver/ntfs_deferred_free.h"
#include "ntfs/driver/ntfs_dir.h"
#include "ntfs/driver/ntfs_index.h"
#include "ntfs/driver/ntfs_inode.h"
#include "ntfs/driver/ntfs_journal.h"
#include "ntfs/driver/ntfs_mft.h"
#include "ntfs/driver/ntfs_sysctl.h"
#include "ntfs/driver/ntfs_unlink.h"
#include "ntfs/driver/ntfs_vnops.h"
#include "ntfs/driver/ntfs_volume.h"
#include "ntfs/layout/ntfs_attr_record.h"
#include "ntfs/layout/ntfs_index.h"
#include "ntfs/layout/ntfs_mft_record.h"
#include "platform/errno/qerrno.h"

namespace {

using ull = unsigned long long;

constexpr char kModule[] = "ntfs_vnops";
constexpr uint32_t kFileNameHeader = 66;  // bytes of a $FILE_NAME value before the name

// The $FILE_NAME value of the attribute a cursor stands on, or null when the
// record does not hold a whole one.
const ntfs_file_name_attr* FileNameOf(const ntfs_attr_record* a) {
  if (a->non_resident != 0 || a->resident.value_length < kFileNameHeader ||
      static_cast<uint32_t>(a->resident.value_offset) + a->resident.value_length > a->length) {
    return nullptr;
  }
  const auto* fn = reinterpret_cast<const ntfs_file_name_attr*>(reinterpret_cast<const uint8_t*>(a) +
                                                                a->resident.value_offset);
  if (kFileNameHeader + 2u * fn->file_name_length > a->resident.value_length) return nullptr;
  return fn;
}

const ntfschar* NameOf(const ntfs_file_name_attr* fn) {
  return reinterpret_cast<const ntfschar*>(reinterpret_cast<const uint8_t*>(fn) + kFileNameHeader);
}

// Maps the record of `ni` again after it was let go half-way through a
// removal: 0, or EIO with the volume marked (what changed stays changed).
int Remap(ntfs_inode* ni, ntfs_mft_record** m, int site) {
  const int err = ntfs_mft_record_map(ni, m);
  if (err == 0) return 0;
  *m = nullptr;
  ntfs_log_error("ntfs_unlink_internal", ni->vol->mp,
                 "Failed to re-map mft record 0x%llx (error %d).  Leaving inconsistent metadata.  Run chkdsk.",
                 static_cast<ull>(ni->mft_no), err);
  NVolSetErrors(ni->vol, kModule, site);
  return Q_EIO;
}

// What a pass over the record's names looks for.
struct NameTarget {
  uint8_t type;           // the namespace of the attribute to remove; POSIX: by name
  const ntfschar* name;   // compared when not null
  uint32_t len;
  uint64_t dir_no;        // the parent's record number
};

bool Matches(const ntfs_file_name_attr* fn, const NameTarget& t) {
  if (ntfs_mref_record(fn->parent_directory) != t.dir_no) return false;
  if (t.type != FILE_NAME_POSIX && fn->file_name_type != t.type) return false;
  if (t.name == nullptr) return true;
  return fn->file_name_length == t.len && std::memcmp(NameOf(fn), t.name, 2u * t.len) == 0;
}

// Deletes `key` from the locked index inode `idx`, looking it up again when
// the deletion had to restart: 0, ENOENT (*looked_up false: the lookup
// failed), or the error.
int IndexKeyDelete(ntfs_inode* idx, const void* key, int key_len, bool* lookup_failed) {
  *lookup_failed = false;
  ntfs_index_cursor* ictx = ntfs_index_cursor_open(idx);
  if (ictx == nullptr) return Q_ENOMEM;
  int err;
  for (;;) {
    err = ntfs_index_lookup(key, key_len, &ictx);
    if (err != 0) {
      *lookup_failed = true;
      break;
    }
    err = ntfs_index_entry_delete(ictx);
    if (err != NTFS_INDEX_RESTART) break;
    ntfs_index_cursor_reset(ictx);
  }
  ntfs_index_cursor_free(ictx);
  return err;
}

// Removes the object id of `ni` from $ObjId/$O and its $OBJECT_ID attribute.
// Entered and left with the base record mapped as *m (it is unmapped in
// between); on a failure after the index changed *m may be null.
int ObjectIdRemove(ntfs_inode* ni, ntfs_mft_record** m) {
  static const char fn[] = "ntfs_unlink_internal";
  ntfs_volume* vol = ni->vol;
  ntfs_attr_cursor* ctx = ntfs_attr_cursor_open(ni, *m);
  if (ctx == nullptr) return Q_ENOMEM;
  int err = ntfs_attr_lookup(AT_OBJECT_ID, AT_UNNAMED, 0, 0, nullptr, 0, ctx);
  if (err == Q_ENOENT) {
    ntfs_attr_cursor_close(ctx);
    return 0;
  }
  if (err != 0) {
    ntfs_log_error(fn, vol->mp, "Failed to look up object id in mft_no 0x%llx (error %d).", static_cast<ull>(ni->mft_no),
                   err);
    ntfs_attr_cursor_close(ctx);
    return err;
  }
  uint8_t guid[16];
  const ntfs_attr_record* a = ctx->a;
  if (a->non_resident != 0 || a->resident.value_length < 16 ||
      static_cast<uint32_t>(a->resident.value_offset) + 16 > a->length) {
    ntfs_attr_cursor_close(ctx);
    ntfs_log_error(fn, vol->mp, "Failed to look up object id in mft_no 0x%llx (error %d).", static_cast<ull>(ni->mft_no),
                   Q_EIO);
    NVolSetErrors(vol, kModule, __LINE__);
    return Q_EIO;
  }
  std::memcpy(guid, reinterpret_cast<const uint8_t*>(a) + a->resident.value_offset, 16);
  ntfs_attr_cursor_close(ctx);
  ntfs_mft_record_unmap(ni);
  *m = nullptr;

  ntfs_inode* o = vol->objid_o_ni;
  if (o->vn == nullptr || vnode_get(o->vn) != 0) {
    ntfs_log_error(fn, vol->mp, "Failed to get index vnode for $ObjId/$O.");
    return Q_EIO;
  }
  lck_rw_lock_exclusive(o->lock);
  bool lookup_failed = false;
  err = IndexKeyDelete(o, guid, 16, &lookup_failed);
  lck_rw_unlock_exclusive(o->lock);
  vnode_put(o->vn);
  if (err == Q_ENOMEM && !lookup_failed) {
    ntfs_log_error(fn, vol->mp, "Failed to get index context.");
    return err;
  }
  if (err == Q_ENOENT && lookup_failed) {
    ntfs_log_error(fn, vol->mp,
                   "Failed to delete object id of target inode 0x%llx from object id index because the object id was "
                   "not found in the object id index.  Volume is corrupt.  Run chkdsk.",
                   static_cast<ull>(ni->mft_no));
    NVolSetErrors(vol, kModule, __LINE__);
    return Q_EIO;
  }
  if (err != 0) {
    ntfs_log_error(fn, vol->mp,
                   lookup_failed ? "Failed to delete object id of target inode 0x%llx from object id index because "
                                   "looking up the object id in the object id index failed (error %d)."
                                 : "Failed to delete object id of target inode 0x%llx from object id index (error %d).",
                   static_cast<ull>(ni->mft_no), err);
    return err;
  }

  err = Remap(ni, m, __LINE__);
  if (err != 0) return err;
  ctx = ntfs_attr_cursor_open(ni, *m);
  if (ctx == nullptr) {
    ntfs_log_error(fn, vol->mp,
                   "Failed to re-get attribute search context for mft record 0x%llx (error %d).  Leaving inconstent "
                   "metadata.  Run chkdsk.",
                   static_cast<ull>(ni->mft_no), Q_ENOMEM);
    NVolSetErrors(vol, kModule, __LINE__);
    return Q_EIO;
  }
  err = ntfs_attr_lookup(AT_OBJECT_ID, AT_UNNAMED, 0, 0, nullptr, 0, ctx);
  if (err != 0) {
    ntfs_log_error(fn, vol->mp,
                   "Failed to re-look up object id in mft_no 0x%llx (error %d).  Leaving inconsistent metadata.  Run "
                   "chkdsk.",
                   static_cast<ull>(ni->mft_no), err);
  } else {
    err = ntfs_attr_record_delete(ni, ctx);
    if (err != 0) {
      ntfs_log_error(fn, vol->mp,
                     "Failed to delete object id in mft_no 0x%llx (error %d).  Leaving inconsistent metadata.  Run "
                     "chkdsk.",
                     static_cast<ull>(ni->mft_no), err);
    }
  }
  ntfs_attr_cursor_close(ctx);
  NInoSet(ni, NInoRecordDirty);
  if (err != 0) {
    NVolSetErrors(vol, kModule, __LINE__);
    return Q_EIO;
  }
  return 0;
}

// The namespace the POSIX rule really removes: a WIN32 name found by its
// characters still has its DOS partner, which must go with it.
int NamespaceOfExactName(ntfs_inode* ni, ntfs_mft_record* m, const NameTarget& t, uint8_t* type) {
  ntfs_attr_cursor* ctx = ntfs_attr_cursor_open(ni, m);
  if (ctx == nullptr) return Q_ENOMEM;
  int err;
  while ((err = ntfs_attr_lookup(AT_FILE_NAME, nullptr, 0, 0, nullptr, 0, ctx)) == 0) {
    const ntfs_file_name_attr* fn = FileNameOf(ctx->a);
    if (fn != nullptr && Matches(fn, t)) {
      *type = fn->file_name_type;
      break;
    }
  }
  ntfs_attr_cursor_close(ctx);
  return err == Q_ENOENT ? 0 : err;
}

}  // namespace

int ntfs_reparse_index_delete(ntfs_volume* vol, uint32_t tag, uint64_t mref) {
  static const char fn[] = "ntfs_reparse_index_delete";
  ntfs_inode* r = vol->reparse_r_ni;
  if (r == nullptr || r->vn == nullptr || vnode_get(r->vn) != 0) {
    ntfs_log_error(fn, vol->mp, "Failed to get index vnode for $Reparse/$R.");
    return Q_EIO;
  }
  // The key: the tag, then the file's reference.
  uint8_t key[12];
  std::memcpy(key, &tag, 4);
  std::memcpy(key + 4, &mref, 8);
  lck_rw_lock_exclusive(r->lock);
  bool lookup_failed = false;
  int err = IndexKeyDelete(r, key, 12, &lookup_failed);
  lck_rw_unlock_exclusive(r->lock);
  vnode_put(r->vn);
  if (err == Q_ENOENT && lookup_failed) {
    ntfs_log_error(fn, vol->mp, "Mft_no 0x%llx was not in the reparse point index.  Run chkdsk.",
                   static_cast<ull>(ntfs_mref_record(mref)));
    return 0;
  }
  if (err != 0) {
    ntfs_log_error(fn, vol->mp,
                   lookup_failed ? "Failed to look up mft_no 0x%llx in the reparse point index (error %d)."
                                 : "Failed to delete mft_no 0x%llx from the reparse point index (error %d).",
                   static_cast<ull>(ntfs_mref_record(mref)), err);
  }
  return err;
}

int ntfs_unlink_internal(ntfs_inode* dir_ni, ntfs_inode* ni, const ntfschar* name, uint32_t name_len,
                         uint8_t name_type, bool is_rename) {
  static const char fn[] = "ntfs_unlink_internal";
  if (NIno(ni, NInoAttr)) panic("%s(): Target inode is an attribute inode.\n", fn);
  ntfs_volume* vol = ni->vol;
  const uint32_t raised = is_rename ? 1 : 0;
  ntfs_mft_record* m = nullptr;
  int err = ntfs_mft_record_map(ni, &m);
  if (err != 0) {
    ntfs_log_error(fn, vol->mp, "Failed to map mft record 0x%llx (error %d).", static_cast<ull>(ni->mft_no), err);
    return err;
  }
  if (ni->link_count != static_cast<uint32_t>(m->link_count) + raised) {
    ntfs_log_error(fn, vol->mp, "Link count of mft_no 0x%llx (%u) is out of step with its mft record (%u).  Run chkdsk.",
                   static_cast<ull>(ni->mft_no), ni->link_count, static_cast<unsigned>(m->link_count));
    NVolSetErrors(vol, kModule, __LINE__);
    ntfs_mft_record_unmap(ni);
    return Q_EIO;
  }

  // The passes: one name, or a DOS name and then its WIN32 partner.
  NameTarget target{name_type, name, name_len, dir_ni->mft_no};
  if (name_type == FILE_NAME_POSIX) {
    uint8_t found = FILE_NAME_POSIX;
    err = NamespaceOfExactName(ni, m, target, &found);
    if (err != 0) {
      ntfs_mft_record_unmap(ni);
      return err;
    }
    if (found == FILE_NAME_WIN32) target.type = FILE_NAME_WIN32;
  }
  const ntfschar* win32_name = target.type == FILE_NAME_WIN32 ? name : nullptr;
  if (target.type == FILE_NAME_WIN32 || target.type == FILE_NAME_DOS) {
    // The DOS partner goes first; a WIN32 name without one goes alone.
    target.type = FILE_NAME_DOS;
    target.name = name_type == FILE_NAME_DOS ? name : nullptr;
  }
  bool reparse_done = false;
  bool win32_pass = false;
  bool dos_removed = false;
  for (;;) {
    const bool last_going = ni->link_count < 2 || ni->rename_or_park != 0;
    // The object id and the reparse point index entry go with the last name.
    if (vol->objid_o_ni != nullptr && last_going) {
      err = ObjectIdRemove(ni, &m);
      if (err != 0) {
        if (m != nullptr) ntfs_mft_record_unmap(ni);
        return err;
      }
    }
    if (vol->reparse_r_ni != nullptr && (ni->file_attributes & FILE_ATTR_REPARSE_POINT) && last_going &&
        !reparse_done) {
      reparse_done = true;
      NInoSet(ni, NInoRecordDirty);
      ntfs_mft_record_unmap(ni);
      ntfs_reparse_index_delete(vol, ni->reparse_tag, ntfs_mref_make(ni->mft_no, ni->seq_no));
      err = Remap(ni, &m, __LINE__);
      if (err != 0) return err;
    }

    // Find the name, counting the $FILE_NAME attributes passed.
    ntfs_attr_cursor* ctx = ntfs_attr_cursor_open(ni, m);
    if (ctx == nullptr) {
      NInoSet(ni, NInoRecordDirty);
      ntfs_mft_record_unmap(ni);
      return Q_ENOMEM;
    }
    uint32_t passed = 0;
    ntfs_attr_record* a = nullptr;
    ntfs_file_name_attr* found = nullptr;
    while ((err = ntfs_attr_lookup(AT_FILE_NAME, nullptr, 0, 0, nullptr, 0, ctx)) == 0) {
      passed++;
      auto* cand = const_cast<ntfs_file_name_attr*>(FileNameOf(ctx->a));
      if (cand != nullptr && Matches(cand, target)) {
        a = ctx->a;
        found = cand;
        break;
      }
    }
    if (found == nullptr && target.type == FILE_NAME_DOS && !win32_pass && name_type != FILE_NAME_DOS) {
      // No DOS partner: the WIN32 name alone.
      ntfs_attr_cursor_close(ctx);
      target.type = FILE_NAME_WIN32;
      target.name = win32_name;
      win32_pass = true;
      continue;
    }
    if (found == nullptr) {
      ntfs_attr_cursor_close(ctx);
      NInoSet(ni, NInoRecordDirty);
      ntfs_mft_record_unmap(ni);
      if (err != Q_ENOENT) return err;
      ntfs_log_error(fn, vol->mp,
                     "The target filename was not found in the mft record 0x%llx.  This is not possible.  This is "
                     "either due to corruption or due to a driver bug.  Run chkdsk.",
                     static_cast<ull>(ni->mft_no));
      NVolSetErrors(vol, kModule, __LINE__);
      return Q_EIO;
    }
    if (target.type == FILE_NAME_POSIX && found->file_name_type == FILE_NAME_DOS) {
      ntfs_attr_cursor_close(ctx);
      NInoSet(ni, NInoRecordDirty);
      ntfs_mft_record_unmap(ni);
      ntfs_log_error(fn, vol->mp,
                     "Filename is in DOS namespace.  This is not possible.  This is either due to corruption or due to "
                     "a driver bug.  Run chkdsk.");
      NVolSetErrors(vol, kModule, __LINE__);
      return Q_EIO;
    }
    if (dos_removed && found->file_name_type == FILE_NAME_WIN32) {
      // Reached through its DOS partner, which is gone: a WIN32 name without
      // one is a POSIX name (so also if its own removal fails below).
      found->file_name_type = FILE_NAME_POSIX;
      NInoSet(ctx->ni, NInoRecordDirty);
    }
    const uint8_t removed_type = found->file_name_type;
    const bool removed_dos = removed_type == FILE_NAME_DOS;
    const uint32_t value_len = a->resident.value_length;
    auto* copy = static_cast<ntfs_file_name_attr*>(kshim_alloc(value_len));
    if (copy == nullptr) {
      ntfs_attr_cursor_close(ctx);
      NInoSet(ni, NInoRecordDirty);
      ntfs_mft_record_unmap(ni);
      ntfs_log_error(fn, vol->mp,
                     "Failed to allocate memory for temporary filename attribute.  Leaving inconsistent metadata.  "
                     "Run chkdsk.");
      NVolSetErrors(vol, kModule, __LINE__);
      return Q_EIO;
    }
    std::memcpy(copy, found, value_len);
    ntfs_attr_cursor_close(ctx);
    NInoSet(ni, NInoRecordDirty);
    ntfs_mft_record_unmap(ni);

    err = ntfs_dir_entry_delete(dir_ni, ni, copy, value_len);
    kshim_free(copy);
    if (err != 0) {
      ntfs_log_error(fn, vol->mp, "Failed to delete directory index entry (error %d).", err);
      return err;
    }

    err = Remap(ni, &m, __LINE__);
    if (err != 0) return err;
    ctx = ntfs_attr_cursor_open(ni, m);
    if (ctx == nullptr) {
      ntfs_log_error(fn, vol->mp,
                     "Failed to re-get attribute search context for mft record 0x%llx (error %d).  Leaving "
                     "inconsitent metadata.  Run chkdsk.",
                     static_cast<ull>(ni->mft_no), Q_ENOMEM);
      NVolSetErrors(vol, kModule, __LINE__);
      ntfs_mft_record_unmap(ni);
      return Q_EIO;
    }
    if (removed_dos || ni->link_count > 1) {
      for (uint32_t i = 0; i < passed; i++) {
        err = ntfs_attr_lookup(AT_FILE_NAME, nullptr, 0, 0, nullptr, 0, ctx);
        if (err != 0) break;
      }
      if (err != 0) {
        ntfs_log_error(fn, vol->mp, "Failed to re-look up target filename in mft_no 0x%llx (error %d).",
                       static_cast<ull>(ni->mft_no), err);
        NVolSetErrors(vol, kModule, __LINE__);
        ntfs_attr_cursor_close(ctx);
        ntfs_mft_record_unmap(ni);
        return Q_EIO;
      }
      if (ctx->a->type != AT_FILE_NAME) panic("%s(): a->type (0x%x) != AT_FILENAME (0x30)\n", fn, ctx->a->type);
      const ntfs_file_name_attr* again = FileNameOf(ctx->a);
      if (again == nullptr || again->file_name_type != removed_type) panic("%s(): fn_type != fn->filename_type\n", fn);
      err = ntfs_attr_record_delete(ni, ctx);
      if (err != 0) {
        ntfs_log_error(fn, vol->mp, "Failed to delete filename attribute from mft_no 0x%llx (error %d).",
                       static_cast<ull>(ni->mft_no), err);
        NVolSetErrors(vol, kModule, __LINE__);
        ntfs_attr_cursor_close(ctx);
        NInoSet(ni, NInoRecordDirty);
        ntfs_mft_record_unmap(ni);
        return Q_EIO;
      }
      m->link_count = static_cast<uint16_t>(ni->link_count - 1 - raised);
    } else {
      // The last name: it stays in the record, which is no longer in use.
      m->flags &= static_cast<uint16_t>(~MFT_RECORD_IN_USE);
      ntfs_inode_pending_free_set(ni);
    }
    ntfs_attr_cursor_close(ctx);
    NInoSet(ni, NInoRecordDirty);
    ni->link_count--;
    ntfs_time_set(ni->last_mft_change_time, ntfs_time_get(dir_ni->last_mft_change_time));
    NInoSet(ni, NInoTimesDirty);
    if (removed_dos && !win32_pass) {
      dos_removed = true;
      target.type = FILE_NAME_WIN32;
      target.name = win32_name;
      win32_pass = true;
      continue;
    }
    break;
  }
  if (!is_rename && ni->link_count > 0 && ni->vn != nullptr) {
    vnode_update_identity(ni->vn, nullptr, nullptr, 0, 0, VNODE_UPDATE_PARENT | VNODE_UPDATE_NAME);
  }
  ntfs_mft_record_unmap(ni);
  return 0;
}

int ntfs_unlink(ntfs_inode* dir_ni, ntfs_inode* ni, componentname* cn, int flags, bool is_rmdir) {
  static const char fn[] = "ntfs_unlink";
  ntfs_volume* vol = ni->vol;
  if (NIno(ni, NInoAttr)) return Q_EPERM;
  if (!S_ISDIR(dir_ni->mode)) return Q_ENOTDIR;
  if (dir_ni == ni) return Q_EINVAL;
  lck_rw_lock_exclusive(dir_ni->lock);
  lck_rw_lock_exclusive(ni->lock);
  int err = 0;
  ntfschar* uname = nullptr;
  ntfs_lookup_name* found = nullptr;
  const uint32_t fa = ni->file_attributes;
  if (dir_ni->link_count == 0 || ni->link_count == 0) {
    err = Q_ENOENT;
  } else if (is_rmdir && (err = ntfs_dir_is_empty(ni)) != 0) {
    if (err != Q_ENOTEMPTY) {
      ntfs_log_error(fn, vol->mp, "Failed to determine if target directory %.*s, mft_no 0x%llx is empty (error %d).",
                     cn->cn_namelen, cn->cn_nameptr, static_cast<ull>(ni->mft_no), err);
    }
  } else if (!is_rmdir && S_ISDIR(ni->mode)) {
    err = Q_EPERM;
  } else if ((fa & FILE_ATTR_SYSTEM) &&
             (ni->mft_no < (vol->major_ver >= 2 ? 12u : 11u) ||
              (dir_ni == vol->extend_ni && (ni == vol->objid_ni || ni == vol->quota_ni || ni == vol->deleted_ni ||
                                            ni == vol->usnjrnl_ni)))) {
    // $UsnJrnl too: Windows deletes a change journal through its own
    // control call, never by name.
    err = Q_EPERM;
  } else if ((fa & FILE_ATTR_READONLY) && !S_ISDIR(ni->mode)) {
    err = Q_EPERM;
  } else if ((fa & FILE_ATTR_OFFLINE) || ((fa & FILE_ATTR_REPARSE_POINT) && !S_ISLNK(ni->mode))) {
    ntfs_log_error(fn, vol->mp,
                   "Target %.*s, mft_no 0x%llx is %s.  Deleting names from such inodes is not supported yet, returning "
                   "ENOTSUP.",
                   cn->cn_namelen, cn->cn_nameptr, static_cast<ull>(ni->mft_no),
                   (fa & FILE_ATTR_REPARSE_POINT) ? "a reparse point" : "offline");
    err = Q_ENOTSUP;
  } else if ((flags & NTFS_REMOVE_NODELETEBUSY) && __atomic_load_n(&ni->nr_opens, __ATOMIC_SEQ_CST) != 0) {
    err = Q_EBUSY;
  } else {
    size_t usize = 0;
    const ssize_t ulen = utf8_to_ntfs(vol, reinterpret_cast<const uint8_t*>(cn->cn_nameptr),
                                      static_cast<size_t>(cn->cn_namelen), &uname, &usize);
    if (ulen < 0) {
      err = static_cast<int>(-ulen);
      if (err != Q_ENAMETOOLONG) ntfs_log_error(fn, vol->mp, "Failed to convert name to Unicode (error %d).", err);
    } else {
      uint64_t mref = 0;
      err = ntfs_lookup_inode_by_name(dir_ni, uname, static_cast<uint32_t>(ulen), &mref, &found);
      if (err == Q_ENOENT && ntfs_name_sfm_plain_form(uname, static_cast<uint32_t>(ulen))) {
        err = ntfs_lookup_inode_by_name(dir_ni, uname, static_cast<uint32_t>(ulen), &mref, &found);
      }
      if (err == Q_ENOENT && std::any_of(cn->cn_nameptr, cn->cn_nameptr + cn->cn_namelen,
                                         [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
        // The lookup found the name in another normalisation form.
        err = ntfs_lookup_inode_by_equivalent_name(dir_ni, cn->cn_nameptr, static_cast<size_t>(cn->cn_namelen),
                                                   &mref, &found);
      }
      if (err != 0) {
        if (err != Q_ENOENT) ntfs_log_error(fn, vol->mp, "Failed to find name in directory (error %d).", err);
      } else if (mref != ntfs_mref_make(ni->mft_no, ni->seq_no)) {
        err = Q_ENOENT;  // the vnode is stale: the name is another file's now
      } else {
        const ntfschar* nm = found != nullptr ? found->name : uname;
        const uint32_t nlen = found != nullptr ? found->len : static_cast<uint32_t>(ulen);
        const uint8_t ntype = found != nullptr ? found->type : static_cast<uint8_t>(FILE_NAME_POSIX);
        err = ntfs_f3_unlink(dir_ni, ni, nm, nlen, ntype);
        if (err != 0) {
          ntfs_log_error(fn, vol->mp, "Failed to unlink %.*s with mft_no 0x%llx from directory mft_no 0x%llx (error %d).",
                         cn->cn_namelen, cn->cn_nameptr, static_cast<ull>(ni->mft_no), static_cast<ull>(dir_ni->mft_no),
                         err);
        }
      }
    }
  }
  if (found != nullptr) kshim_free(found);
  if (uname != nullptr) kshim_free(uname);
  lck_rw_unlock_exclusive(ni->lock);
  lck_rw_unlock_exclusive(dir_ni->lock);
  return err;
}

namespace {

// Whether the idle stream vnodes of a file about to lose its last name are
// recycled first, so that they do not count as holders of the file when it
// is parked.
bool RecycleStreamsFirst(ntfs_inode* ni) {
  ntfs_volume* vol = ni->vol;
  // A listing of a directory may be attaching its index inode meanwhile.
  lck_mtx_lock(ni->attr_inodes_lock);
  const bool streams = ni->nr_attr_inodes > 0;
  lck_mtx_unlock(ni->attr_inodes_lock);
  return streams && (ntfs_tunable(NTFS_TUN_journal) & NTFS_JOURNAL_PARK_OPEN) && vol->deleted_ni != nullptr &&
         !NVolReadOnly(vol) && j_wal_active(vol);
}

}  // namespace

int ntfs_vnop_remove(vnop_remove_args* ap) {
  ntfs_inode* dir_ni = ap->a_dvp != nullptr ? NTFS_I(ap->a_dvp) : nullptr;
  ntfs_inode* ni = ap->a_vp != nullptr ? NTFS_I(ap->a_vp) : nullptr;
  if (dir_ni == nullptr || ni == nullptr) return Q_EINVAL;
  if (ni->link_count == 1 && RecycleStreamsFirst(ni)) ntfs_recycle_attr_vnodes(ni);
  const int err = ntfs_unlink(dir_ni, ni, ap->a_cnp, ap->a_flags, false);
  if (err != 0) return err;
  if (ni->link_count == 0) {
    if (ntfs_tunable(NTFS_TUN_c3_order) & 0x200) ntfs_recycle_attr_vnodes(ni);
    ntfs_f2_free(ni, ap->a_vp);
  }
  return 0;
}

int ntfs_vnop_rmdir(vnop_rmdir_args* ap) {
  ntfs_inode* dir_ni = ap->a_dvp != nullptr ? NTFS_I(ap->a_dvp) : nullptr;
  ntfs_inode* ni = ap->a_vp != nullptr ? NTFS_I(ap->a_vp) : nullptr;
  if (dir_ni == nullptr || ni == nullptr) return Q_EINVAL;
  ntfs_volume* vol = ni->vol;
  // The removal of the directory's contents reaches the disk before the
  // removal of the directory.
  if ((ntfs_tunable(NTFS_TUN_c3_order) & 0x20) && !j_fsync_commit_active(vol)) {
    ntfs_stat_inc(NTFS_STAT_c3_rmdir_flushes);
    ntfs_mft_flush_dirty(vol);
  }
  if (RecycleStreamsFirst(ni)) ntfs_recycle_attr_vnodes(ni);
  const int err = ntfs_unlink(dir_ni, ni, ap->a_cnp, 0, true);
  if (err != 0) return err;
  if (ntfs_tunable(NTFS_TUN_c3_order) & 0x10) ntfs_recycle_attr_vnodes(ni);
  if (ni->link_count == 0) ntfs_f2_free(ni, ap->a_vp);
  return 0;
}
