// Making a new inode with its first name: the record (ntfs_mft_record_alloc_ext
// lays out its first attributes), its $FILE_NAME, a symbolic link's
// $REPARSE_POINT, and the entry in the parent directory's index.  A failure
// after the record was taken gives it back (see Undo below): nothing stays
// allocated and no half entry stays in the directory.

#include "ntfs/driver/ntfs_create.h"

#include <sys/stat.h>

#include <cstring>

#include "kvfs/kpi/kern_misc.h"
#include "kvfs/kpi/vnode.h"
#include "kvfs/kpi/vnode_attr.h"
#include "kvfs/kshim_fatal.h"
#include "ntfs/core/ntfs_log.h"
#include "ntfs/core/ntfs_unistr.h"
#include "ntfs/driver/ntfs_attr.h"
#include "ntfs/driver/ntfs_deferred_free.h"
#include "ntfs/driver/ntfs_dir.h"
#include "ntfs/driver/ntfs_inode.h"
#include "ntfs/driver/ntfs_journal.h"
#include "ntfs/driver/ntfs_mft.h"
#include "ntfs/driver/ntfs_sysctl.h"
#include "ntfs/driver/ntfs_volume.h"
#include "ntfs/driver/ntfs_vnops.h"
#include "ntfs/layout/ntfs_attr_record.h"
#include "ntfs/layout/ntfs_endian.h"
#include "platform/errno/qerrno.h"

namespace {

using ull = unsigned long long;

// The temporary $FILE_NAME: header and at most 255 units of name.
constexpr size_t kFileNameBuffer = 576;
// The limit keeps the name to 510 bytes, which leaves 66 of the 576-byte buffer for the header,
// and it is also the largest count the 8-bit file_name_length can hold.
constexpr uint32_t kMaxNameUnits = 255;

// Error site marked when a record given back cannot be mapped.
constexpr int kSiteUndoMap = 1;

// Names of the core system files, refused in the root directory.
const char* const kCoreNames[] = {"$MFT",    "$MFTMirr", "$LogFile", "$Volume", "$AttrDef", "$Bitmap", "$Boot",
                                  "$BadClus", "$Secure",  "$UpCase",  "$Extend", "$Quota",   "."};

// Compares exact bytes, length first, so "$mft" does not match and the name needs no terminator.
bool IsCoreName(const componentname* cn) {
  for (const char* name : kCoreNames) {
    const size_t len = std::strlen(name);
    if (static_cast<size_t>(cn->cn_namelen) == len && std::memcmp(cn->cn_nameptr, name, len) == 0) return true;
  }
  return false;
}

ntfschar* NameOf(ntfs_file_name_attr* fn) {
  return reinterpret_cast<ntfschar*>(reinterpret_cast<uint8_t*>(fn) + NTFS_FILE_NAME_ATTR_HEADER_SIZE);
}

// Bytes in use, not the buffer's size: a name of 5 units gives the header plus 10. Both the
// record's value and the index key are written with this length.
uint32_t FileNameLength(const ntfs_file_name_attr* fn) {
  return NTFS_FILE_NAME_ATTR_HEADER_SIZE + 2u * fn->file_name_length;
}

// Adds the $REPARSE_POINT of a symbolic link to the new, mapped record and
// marks the file as a reparse point in $STANDARD_INFORMATION, $FILE_NAME and
// the inode.  ENOSPC when the value does not fit in the record.
int ReparsePointAdd(ntfs_inode* ni, ntfs_mft_record* m, const void* rp, uint32_t rp_size) {
  const char* fn = "ntfs_create_reparse_point";
  const uint32_t free_bytes = m->bytes_allocated - m->bytes_in_use;
  // The new attribute takes its header and value rounded up to 8 bytes: with a 24-byte header, a
  // 50-byte value needs 80. Testing this before anything is changed lets the caller fall back to
  // another form of link.
  if (free_bytes < ((rp_size + NTFS_ATTR_RESIDENT_HEADER_SIZE + 7) & ~7u)) return Q_ENOSPC;
  ntfs_attr_cursor* ctx = ntfs_attr_cursor_open(ni, m);
  if (ctx == nullptr) return Q_ENOMEM;
  // Here ENOENT is the good answer: the insert then uses the cursor as the failed lookup left it.
  // A hit becomes EEXIST, so a record never gets a second reparse point from here.
  int err = ntfs_attr_lookup(AT_REPARSE_POINT, AT_NO_NAME, 0, 0, nullptr, 0, ctx);
  if (err == 0) err = Q_EEXIST;
  if (err == Q_ENOENT) err = ntfs_resident_attr_record_insert(ni, ctx, AT_REPARSE_POINT, AT_NO_NAME, 0, rp, rp_size);
  if (err) {
    ntfs_attr_cursor_close(ctx);
    return err;
  }
  // The tag is the first four bytes of the reparse data, little-endian, so `rp` must hold at least
  // those.
  const uint32_t tag = ntfs_get_le32(static_cast<const uint8_t*>(rp));
  // $STANDARD_INFORMATION sorts ahead of $REPARSE_POINT in a record, so the search has to start
  // again from the front.
  ntfs_attr_cursor_rewind(ctx);
  err = ntfs_attr_lookup(AT_STANDARD_INFORMATION, AT_NO_NAME, 0, 0, nullptr, 0, ctx);
  if (err) panic("%s(): Standard information attribute not found in new mft record (error %d).\n", fn, err);
  auto* si = reinterpret_cast<ntfs_standard_information*>(const_cast<uint8_t*>(ntfs_attr_value(ctx->a)));
  si->file_attributes |= FILE_ATTR_REPARSE_POINT;
  ntfs_attr_cursor_rewind(ctx);
  err = ntfs_attr_lookup(AT_FILE_NAME, AT_NO_NAME, 0, 0, nullptr, 0, ctx);
  if (err) panic("%s(): Filename attribute not found in new mft record (error %d).\n", fn, err);
  // This is the copy inside the record, so ntfs_create must have put $FILE_NAME there before the
  // call. Its own temporary copy, which becomes the index entry, is updated separately after the
  // return.
  auto* fna = reinterpret_cast<ntfs_file_name_attr*>(const_cast<uint8_t*>(ntfs_attr_value(ctx->a)));
  fna->file_attributes |= FILE_ATTR_REPARSE_POINT;
  fna->reparse_tag = tag;
  ntfs_attr_cursor_close(ctx);
  ni->file_attributes |= FILE_ATTR_REPARSE_POINT;
  ni->reparse_tag = tag;
  return 0;
}

// Marks the new, mapped record a system file in $STANDARD_INFORMATION,
// $FILE_NAME and the inode.
void SystemAttributeSet(ntfs_inode* ni, ntfs_mft_record* m) {
  const char* fn = "ntfs_create_system_attribute";
  ntfs_attr_cursor* ctx = ntfs_attr_cursor_open(ni, m);
  if (ctx == nullptr) panic("%s(): Failed to allocate an attribute cursor.\n", fn);
  int err = ntfs_attr_lookup(AT_STANDARD_INFORMATION, AT_NO_NAME, 0, 0, nullptr, 0, ctx);
  if (err) panic("%s(): Standard information attribute not found in new mft record (error %d).\n", fn, err);
  auto* si = reinterpret_cast<ntfs_standard_information*>(const_cast<uint8_t*>(ntfs_attr_value(ctx->a)));
  si->file_attributes |= FILE_ATTR_SYSTEM;
  ntfs_attr_cursor_rewind(ctx);
  err = ntfs_attr_lookup(AT_FILE_NAME, AT_NO_NAME, 0, 0, nullptr, 0, ctx);
  if (err) panic("%s(): Filename attribute not found in new mft record (error %d).\n", fn, err);
  auto* fna = reinterpret_cast<ntfs_file_name_attr*>(const_cast<uint8_t*>(ntfs_attr_value(ctx->a)));
  fna->file_attributes |= FILE_ATTR_SYSTEM;
  ntfs_attr_cursor_close(ctx);
  ni->file_attributes |= FILE_ATTR_SYSTEM;
}

// Gives back a new inode whose name could not be entered: the record is
// marked free and the inode pending free, so that its last release frees the
// record and its bit.  `locked`: the new inode is locked exclusive.
void Undo(ntfs_inode* dir_ni, ntfs_inode* ni, bool locked) {
  const char* fn = "ntfs_create";
  ntfs_volume* vol = ni->vol;
  if (locked) lck_rw_unlock_exclusive(ni->lock);
  ntfs_mft_record* m = nullptr;
  const int err = ntfs_mft_record_map(ni, &m);
  if (err) {
    ntfs_log_error(fn, vol->mp,
                   "Failed to map mft record in error code path (error %d).  Run chkdsk to recover the lost mft "
                   "record.",
                   err);
    NVolSetErrors(vol, "ntfs_create", kSiteUndoMap);
  } else {
    // Only a record that could be mapped is marked free and its inode set pending free. When
    // mapping fails the record stays in use on disk, and the volume is flagged with errors
    // instead.
    m->flags &= static_cast<uint16_t>(~MFT_RECORD_IN_USE);
    NInoSet(ni, NInoRecordDirty);
    ntfs_mft_record_unmap(ni);
    ntfs_inode_pending_free_set(ni);
  }
  // Cleared before the wakeup, so that a thread waiting for this inode finds it without links.
  ni->link_count = 0;
  lck_rw_unlock_exclusive(dir_ni->lock);
  ntfs_inode_wakeup(ni);
  vnode_t vn = ni->vn;
  // Taking and dropping a use reference makes the vnode layer run its last-use handling, which a
  // vnode that was never opened would not otherwise get. It is skipped when the record was not
  // marked free.
  if (err == 0 && vnode_ref(vn) == 0) vnode_rele(vn);
  vnode_put(vn);
}

}  // namespace

// Builds one $FILE_NAME in a temporary buffer and uses it twice, as the value in the new record
// and as the key in the parent's index, so the two must be kept equal. Each pass of the loop locks
// the parent, takes a record, fills it and adds the entry. `va` is changed along the way: type,
// mode, creation time and supported bits.
int ntfs_create(vnode_t dvp, vnode_t* vpp, componentname* cn, vnode_attr* va, bool keep_locked, const void* rp,
                uint32_t rp_size, bool dir_link) {
  const char* fn = "ntfs_create";
  ntfs_inode* dir_ni = NTFS_I(dvp);
  if (dir_ni == nullptr) return Q_EINVAL;
  ntfs_volume* vol = dir_ni->vol;
  if (!S_ISDIR(dir_ni->mode)) return Q_ENOTDIR;
  if (dir_ni->file_attributes & FILE_ATTR_REPARSE_POINT) {
    ntfs_log_error(fn, vol->mp, "Parent inode is a reparse point and not a regular directory, returning ENOTSUP.");
    return Q_ENOTSUP;
  }
  auto* fna = static_cast<ntfs_file_name_attr*>(kshim_alloc(kFileNameBuffer));
  if (fna == nullptr) {
    ntfs_log_error(fn, vol->mp, "Failed to allocate memory for temporary filename attribute.");
    return Q_ENOMEM;
  }
  fna->parent_directory = ntfs_mref_make(dir_ni->mft_no, dir_ni->seq_no);
  ntfschar* uname = NameOf(fna);
  // The capacity is given in bytes, and the conversion writes straight into the buffer behind the
  // header. The result is a count of units, or a negative error number.
  size_t usize = 2 * kMaxNameUnits;
  const ssize_t ulen = utf8_to_ntfs(vol, reinterpret_cast<const uint8_t*>(cn->cn_nameptr),
                                    static_cast<size_t>(cn->cn_namelen), &uname, &usize);
  int err = 0;
  if (ulen < 0) {
    err = static_cast<int>(-ulen);
    if (err != Q_ENAMETOOLONG) ntfs_log_error(fn, vol->mp, "Failed to convert name to Unicode (error %d).", err);
    kshim_free(fna);
    return err;
  }
  fna->file_name_length = static_cast<uint8_t>(ulen);
  fna->file_name_type = FILE_NAME_POSIX;

  if (va->va_type == VNON) va->va_type = VREG;
  const enum vtype type = va->va_type;
  // Relies on the order of the vnode types: VFIFO is the last one handled, and VBAD and those
  // after it are refused.
  if (type > VFIFO) {
    ntfs_log_error(fn, vol->mp, "Tried to create inode of type 0x%x which is not supported at present.",
                   static_cast<unsigned>(type));
    kshim_free(fna);
    return Q_ENOTSUP;
  }
  if ((type == VBLK || type == VCHR) && !VATTR_IS_ACTIVE(va, va_rdev)) {
    ntfs_log_error(fn, vol->mp, "va_type is %s but va_rdev is not specified!", type == VBLK ? "VBLK" : "VCHR");
    kshim_free(fna);
    return Q_EINVAL;
  }
  // Adds the file type bits to the permissions: a directory asked for with 0755 becomes 040755.
  va->va_mode = static_cast<mode_t>(va->va_mode | vttoif(type));
  if (!VATTR_IS_ACTIVE(va, va_create_time)) {
    kshim_nanotime(&va->va_create_time);
    VATTR_WANTED(va, va_create_time);
  }
  // NTFS counts time in 100 ns steps, so the caller's value is cut to match what is stored:
  // 123456789 ns becomes 123456700.
  va->va_create_time.tv_nsec = va->va_create_time.tv_nsec / 100 * 100;
  const uint64_t created = utc2ntfs({va->va_create_time.tv_sec, va->va_create_time.tv_nsec});
  fna->creation_time = fna->last_data_change_time = fna->last_mft_change_time = fna->last_access_time = created;
  va->va_supported |= VNODE_ATTR_va_create_time | VNODE_ATTR_va_mode | VNODE_ATTR_va_flags | VNODE_ATTR_va_type;
  const bool is_dir = type == VDIR;
  const bool symlink = type == VLNK;

  // Only one case comes round again: the entry was refused as a duplicate, yet the lookup that
  // followed did not find the name. Everything else returns or breaks.
  for (int lookups = 0;;) {
    lck_rw_lock_exclusive(dir_ni->lock);
    // Tested under the lock in every pass, since the directory may have been deleted while the
    // lock was not held.
    if (dir_ni->link_count == 0) {
      lck_rw_unlock_exclusive(dir_ni->lock);
      kshim_free(fna);
      return Q_ENOENT;
    }
    ntfs_inode* ni = nullptr;
    ntfs_mft_record* m = nullptr;
    ntfs_attr_record* a = nullptr;
    err = ntfs_mft_record_alloc_ext(vol, va, cn, dir_ni, &ni, &m, &a, dir_link);
    if (err) {
      if (err != Q_ENOSPC) ntfs_log_error(fn, vol->mp, "Failed to allocate a new on-disk inode (error %d).", err);
      lck_rw_unlock_exclusive(dir_ni->lock);
      kshim_free(fna);
      return err;
    }
    // A symbolic link is locked while its record is filled even if the caller did not ask for it.
    // That lock is dropped again before the entry is added.
    const bool locked = keep_locked || symlink;
    if (locked) lck_rw_lock_exclusive(ni->lock);
    const uint32_t fn_len = FileNameLength(fna);
    bool undo = false;        // give the record back before the entry is added
    bool entry_failed = false;
    // Makes room for the value only; the bytes are copied in below, once the attributes and sizes
    // are known.
    err = ntfs_attr_record_put(m, a, AT_FILE_NAME, AT_NO_NAME, 0, fn_len);
    if (err) {
      // A name that does not fit in the new record: give the record back.
      ntfs_log_error(fn, vol->mp, "Failed to add the filename attribute to mft_no 0x%llx (error %d).",
                     static_cast<ull>(ni->mft_no), err);
      undo = true;
    } else {
      // The index-present bit goes into the name's attributes only, not into the inode's. A
      // `dir_link` gets it as well, though it is not a directory. The assignment also clears flags
      // left by an earlier pass.
      fna->file_attributes =
          ni->file_attributes | (is_dir || dir_link ? uint32_t{FILE_ATTR_DUP_FILE_NAME_INDEX_PRESENT} : 0u);
      fna->reparse_tag = 0;
      const ntfs_inode_sizes sizes = ntfs_inode_sizes_get(ni);
      fna->data_size = is_dir ? 0 : sizes.data;
      fna->allocated_size = is_dir ? 0 : sizes.allocated;
      std::memcpy(const_cast<uint8_t*>(ntfs_attr_value(a)), fna, fn_len);
    }
    if (!undo && symlink && rp != nullptr) {
      err = ReparsePointAdd(ni, m, rp, rp_size);
      if (err == 0) {
        // The record's copy was already changed by ReparsePointAdd; this repeats it in the copy
        // meant for the index.
        fna->file_attributes |= FILE_ATTR_REPARSE_POINT;
        fna->reparse_tag = ni->reparse_tag;
      } else if (dir_link) {
        // A link that must look like a directory has no other form to fall back to, so the error
        // stands.
        undo = true;
      } else {
        // ENOSPC only means the target is too long for the record, an ordinary case that needs no
        // warning.
        if (err != Q_ENOSPC) {
          ntfs_log_warning(fn, vol->mp,
                           "Failed to add reparse point to mft_no 0x%llx (error %d), creating the symbolic link in "
                           "Interix format.",
                           static_cast<ull>(ni->mft_no), err);
        }
        err = 0;
      }
    }
    // Covers both a link given no reparse data and one whose reparse point could not be added.
    if (!undo && symlink && !(ni->file_attributes & FILE_ATTR_REPARSE_POINT)) {
      // A link without a reparse point is an Interix link: a system file
      // whose data (the caller writes it) holds the target.
      SystemAttributeSet(ni, m);
      fna->file_attributes |= FILE_ATTR_SYSTEM;
    }
    if (!undo) {
      m->link_count = 1;
      ni->link_count = 1;
    }
    // Marked while still mapped, and on the failure path too. Undo maps the record again for
    // itself.
    NInoSet(ni, NInoRecordDirty);
    ntfs_mft_record_unmap(ni);
    if (!undo) {
      if (locked && !keep_locked) lck_rw_unlock_exclusive(ni->lock);
      err = ntfs_dir_entry_add(dir_ni, fna, fn_len, ntfs_mref_make(ni->mft_no, ni->seq_no));
      if (err == 0) {
        kshim_free(fna);
        lck_rw_unlock_exclusive(dir_ni->lock);
        ntfs_inode_wakeup(ni);
        *vpp = ni->vn;
        return 0;
      }
      entry_failed = true;
      // Passes `keep_locked`, not `locked`: a link's own lock is already released here, and Undo
      // would otherwise unlock it twice.
      Undo(dir_ni, ni, keep_locked);
    } else {
      Undo(dir_ni, ni, locked);
    }
    // Past this point the error is EEXIST from the index, and the parent is no longer locked.
    if (!entry_failed || err != Q_EEXIST) {
      if (entry_failed) ntfs_log_error(fn, vol->mp, "Failed to add directory entry (error %d).", err);
      break;
    }
    if (dir_ni == vol->root_ni && IsCoreName(cn)) {
      ntfs_log_error(fn, vol->mp,
                     "Cannot create inode with name %.*s in the volume root directory as the name clashes with the "
                     "name of a core system file.  Returning EPERM.",
                     cn->cn_namelen, cn->cn_nameptr);
      err = Q_EPERM;
      break;
    }
    if (type != VREG || (va->va_vaflags & VA_EXCLUSIVE)) break;
    // Open the file that holds the name.
    componentname look = *cn;
    // Works on a copy, so the caller's component name keeps its create operation.
    look.cn_nameiop = LOOKUP;
    vnop_lookup_args la{};
    la.a_dvp = dvp;
    la.a_vpp = vpp;
    la.a_cnp = &look;
    la.a_context = nullptr;
    err = ntfs_vnop_lookup(&la);
    if (err == 0) {
      if (vnode_vtype(*vpp) == VREG) break;
      // The name belongs to something other than a regular file, so the reference from the lookup
      // is given back.
      vnode_put(*vpp);
      *vpp = nullptr;
      err = Q_EEXIST;
      break;
    }
    // Either code means the name has gone since the entry was refused, so creating it is worth
    // another try.
    if (err != Q_ENOENT && err != Q_EJUSTRETURN) break;
    // Two failed lookups lead to a retry and the third gives up, which bounds the records taken
    // and given back to three.
    if (++lookups == 3) {
      ntfs_log_error(fn, vol->mp,
                     "Cannot create inode with name %.*s because the directory has an entry with that name which "
                     "cannot be looked up.",
                     cn->cn_namelen, cn->cn_nameptr);
      err = Q_EIO;
      break;
    }
  }
  kshim_free(fna);
  return err;
}

int ntfs_vnop_mkdir(vnop_mkdir_args* ap) {
  const char* fn = "ntfs_vnop_mkdir";
  ap->a_vap->va_type = VDIR;
  const int err = ntfs_create(ap->a_dvp, ap->a_vpp, ap->a_cnp, ap->a_vap, false, nullptr, 0, false);
  ntfs_inode* dir_ni = NTFS_I(ap->a_dvp);
  if (err || !(ntfs_tunable(NTFS_TUN_c3_order) & 2) || j_fsync_commit_active(dir_ni->vol)) return err;
  // The new directory's record reaches the disk before anything made in it.
  ntfs_inode* ni = NTFS_I(*ap->a_vpp);
  ntfs_volume* vol = ni->vol;
  int werr = 0;
  if (ntfs_tunable(NTFS_TUN_c3_mkdir_async)) {
    werr = ntfs_mft_record_write_async(ni);
    if (werr) ntfs_log_error(fn, vol->mp, "Failed to start writing the mft record of a new directory (error %d).", werr);
  } else {
    // The bitmaps are pushed ahead of the record because its in-use bit lives in one of them.
    // Forcing this skips the tunable that could otherwise turn it off.
    ntfs_bitmaps_sync(vol, true);
    werr = ntfs_mft_record_sync(ni);
    if (werr == 0) {
      ntfs_stat_inc(NTFS_STAT_c3_mkdir_syncs);
    } else {
      ntfs_log_error(fn, vol->mp, "Failed to write the mft record of a new directory (error %d).", werr);
    }
  }
  // A failed write is counted and logged but not returned: the directory exists by now and the
  // caller holds its vnode.
  if (werr) ntfs_stat_inc(NTFS_STAT_c3_errors);
  return 0;
}
