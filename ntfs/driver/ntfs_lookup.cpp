// Name lookup: one path component in a directory to a vnode ("." and "..",
// names found through a DOS alias handed back under the file's WIN32 name,
// the on-disk spelling of names found ignoring case, hidden system files,
// and the answers create and rename expect for a missing name).
//
// ENOENT means the name is not in the directory's index (or names a hidden
// system file) and nothing else.  An entry whose record is free, of another
// sequence number or unreadable is damage on the volume: EIO, as the
// listing's rule says (ntfs_dir.h).
//
// Locks: the directory's lock shared from the index search until the found
// inode is locked (so the entry cannot go in between); the found inode is
// taken shared and returned unlocked with an I/O reference.

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "kvfs/kpi/kern_misc.h"
#include "kvfs/kpi/vnode.h"
#include "kvfs/kpi/vnode_if.h"
#include "ntfs/core/ntfs_log.h"
#include "ntfs/core/ntfs_unistr.h"
#include "ntfs/driver/ntfs_attr.h"
#include "ntfs/driver/ntfs_dir.h"
#include "ntfs/driver/ntfs_inode.h"
#include "ntfs/driver/ntfs_mft.h"
#include "ntfs/driver/ntfs_names.h"
#include "ntfs/driver/ntfs_vnops.h"
#include "ntfs/driver/ntfs_volume.h"
#include "ntfs/layout/ntfs_attr_record.h"
#include "platform/errno/qerrno.h"

namespace {

using ull = unsigned long long;
constexpr const char* kFn = "ntfs_vnop_lookup";

// Absent: create and rename may make the name (last component); else ENOENT.
int Absent(componentname* cn) {
  if ((cn->cn_flags & ISLASTCN) && (cn->cn_nameiop == CREATE || cn->cn_nameiop == RENAME)) {
    return Q_EJUSTRETURN;
  }
  cn->cn_flags &= ~MAKEENTRY;
  return Q_ENOENT;
}

// The ".." of a directory whose vnode has no live parent.
int DotDotFromRecord(ntfs_inode* dir_ni, vnode_t* vpp) {
  ntfs_volume* vol = dir_ni->vol;
  uint64_t pref = 0;
  int err = ntfs_inode_get_name_and_parent_mref(dir_ni, false, &pref, nullptr);
  if (err) {
    ntfs_log_error(kFn, vol->mp, "Failed to obtain parent mft reference for directory 0x%llx (error %d).",
                   static_cast<ull>(dir_ni->mft_no), err);
    lck_rw_unlock_shared(dir_ni->lock);
    return err == Q_ENOENT ? Q_EIO : err;  // a directory without a name is damaged
  }
  lck_rw_unlock_shared(dir_ni->lock);
  ntfs_inode* pni = nullptr;
  err = ntfs_inode_get(vol, ntfs_mref_record(pref), false, NTFS_LOCK_SHARED, &pni, nullptr, nullptr);
  if (err) {
    ntfs_log_error(kFn, vol->mp, "Failed to obtain parent inode 0x%llx for directory 0x%llx (error %d).",
                   static_cast<ull>(ntfs_mref_record(pref)), static_cast<ull>(dir_ni->mft_no), err);
    return err == Q_ENOENT ? Q_EIO : err;
  }
  if (ntfs_mref_seq(pref) != pni->seq_no) {
    ntfs_log_error(kFn, vol->mp,
                   "Found stale parent mft reference in filename of directory 0x%llx.  Volume is corrupt.  Run chkdsk.",
                   static_cast<ull>(dir_ni->mft_no));
    err = Q_EIO;
  } else if (!S_ISDIR(pni->mode)) {
    ntfs_log_error(kFn, vol->mp,
                   "Found non-directory parent for filename of directory 0x%llx.  Volume is corrupt.  Run chkdsk.",
                   static_cast<ull>(dir_ni->mft_no));
    err = Q_EIO;
  }
  lck_rw_unlock_shared(pni->lock);
  if (err) {
    vnode_put(pni->vn);
    return err;
  }
  *vpp = pni->vn;
  return 0;
}

// A match through a DOS alias: names the vnode with the file's WIN32 name.
int NameFromWin32(ntfs_inode* ni, componentname* cn) {
  ntfs_volume* vol = ni->vol;
  ntfs_mft_record* m = nullptr;
  int err = ntfs_mft_record_map(ni, &m);
  if (err) {
    ntfs_log_error(kFn, vol->mp, "Failed to map mft record (error %d).", err);
    return err;
  }
  ntfs_attr_cursor* ctx = ntfs_attr_cursor_open(ni, m);
  if (ctx == nullptr) {
    ntfs_log_error(kFn, vol->mp, "Failed to allocate search context.");
    ntfs_mft_record_unmap(ni);
    return Q_ENOMEM;
  }
  char name[NTFS_NAME_BUFFER];
  ssize_t len = -1;
  for (;;) {
    err = ntfs_attr_lookup(AT_FILE_NAME, nullptr, 0, 0, nullptr, 0, ctx);
    if (err == Q_ENOENT) {
      ntfs_log_error(kFn, vol->mp, "WIN32 namespace name is missing from inode.  Run chkdsk.");
      err = Q_EIO;
      break;
    }
    if (err) {
      ntfs_log_error(kFn, vol->mp, "Failed to find WIN32 namespace name in inode (error %d).", err);
      break;
    }
    const ntfs_attr_record* a = ctx->a;
    const auto* fna = reinterpret_cast<const ntfs_file_name_attr*>(ntfs_attr_value(a));
    if (a->non_resident || a->flags != 0 ||
        uint64_t{a->resident.value_offset} + a->resident.value_length > a->length ||
        a->resident.value_length < NTFS_FILE_NAME_ATTR_HEADER_SIZE ||
        a->resident.value_length < NTFS_FILE_NAME_ATTR_HEADER_SIZE + 2u * fna->file_name_length) {
      ntfs_log_error(kFn, vol->mp, "Filename attribute is corrupt.  Run chkdsk.");
      err = Q_EIO;
      break;
    }
    if (fna->file_name_type != FILE_NAME_WIN32) continue;
    uint8_t* out = reinterpret_cast<uint8_t*>(name);
    size_t size = sizeof(name);
    len = ntfs_to_utf8(vol,
                       reinterpret_cast<const ntfschar*>(reinterpret_cast<const uint8_t*>(fna) +
                                                         NTFS_FILE_NAME_ATTR_HEADER_SIZE),
                       2u * fna->file_name_length, &out, &size);
    if (len < 0) {
      err = static_cast<int>(-len);
      ntfs_log_error(kFn, vol->mp, "Failed to convert inode name to UTF-8 (error %d).", err);
    }
    break;
  }
  ntfs_attr_cursor_close(ctx);
  ntfs_mft_record_unmap(ni);
  if (err) return err;
  const char* cur = vnode_getname(ni->vn);
  const bool rename = cur == nullptr ||
                      (ni->link_count >= 2 &&
                       (std::strlen(cur) != static_cast<size_t>(len) || std::memcmp(cur, name, static_cast<size_t>(len)) != 0));
  if (cur != nullptr) vnode_putname(cur);
  if (rename) vnode_update_identity(ni->vn, nullptr, name, static_cast<int>(len), 0, VNODE_UPDATE_NAME);
  cn->cn_flags &= ~MAKEENTRY;
  return 0;
}

}  // namespace

bool ntfs_name_sfm_plain_form(ntfschar* name, uint32_t len) {
  static const ntfschar kPlain[] = {'"', '*', ':', '<', '>', '?', '\\', '|', ' ', '.'};
  bool changed = false;
  for (uint32_t i = 0; i < len; i++) {
    const ntfschar c = name[i];
    if (c >= 0xF001 && c <= 0xF01F) {
      name[i] = static_cast<ntfschar>(c - 0xF000);
      changed = true;
    } else if (c >= 0xF020 && c <= 0xF029) {
      name[i] = kPlain[c - 0xF020];
      changed = true;
    }
  }
  return changed;
}

int ntfs_vnop_lookup(struct vnop_lookup_args* ap) {
  vnode_t dvp = ap->a_dvp;
  componentname* cn = ap->a_cnp;
  ntfs_inode* dir_ni = NTFS_I(dvp);
  if (dir_ni == nullptr) return Q_EINVAL;
  ntfs_volume* vol = dir_ni->vol;
  if (!S_ISDIR(dir_ni->mode)) {
    ntfs_log_error(kFn, vol->mp, "Not a directory.");
    return Q_ENOTDIR;
  }
  if (dir_ni == vol->deleted_ni) return Q_EPERM;
  lck_rw_lock_shared(dir_ni->lock);
  if (NIno(dir_ni, NInoDeleted)) {
    lck_rw_unlock_shared(dir_ni->lock);
    return Q_ENOENT;
  }
  const char* nm = cn->cn_nameptr;
  const int nlen = cn->cn_namelen;
  if (nlen == 1 && nm[0] == '.') {
    cn->cn_flags &= ~MAKEENTRY;
    lck_rw_unlock_shared(dir_ni->lock);
    if (cn->cn_nameiop == RENAME) return Q_EISDIR;
    const int err = vnode_get(dir_ni->vn);
    if (err) {
      ntfs_log_error(kFn, vol->mp, "Failed to get iocount reference on current directory (error %d).", err);
      return err;
    }
    *ap->a_vpp = dir_ni->vn;
    return 0;
  }
  if (cn->cn_flags & ISDOTDOT) {
    cn->cn_flags &= ~MAKEENTRY;
    vnode_t pvp = vnode_getparent(dir_ni->vn);
    if (pvp != nullptr) {
      lck_rw_unlock_shared(dir_ni->lock);
      *ap->a_vpp = pvp;
      return 0;
    }
    return DotDotFromRecord(dir_ni, ap->a_vpp);  // unlocks the directory
  }
  // Other names.
  ntfschar* uname = nullptr;
  size_t usize = 0;
  const ssize_t ulen = utf8_to_ntfs(vol, reinterpret_cast<const uint8_t*>(nm), static_cast<size_t>(nlen), &uname, &usize);
  if (ulen < 0) {
    lck_rw_unlock_shared(dir_ni->lock);
    const int err = static_cast<int>(-ulen);
    if (err != Q_ENAMETOOLONG) ntfs_log_error(kFn, vol->mp, "Failed to convert name to Unicode (error %d).", err);
    return err;
  }
  uint64_t mref = 0;
  ntfs_lookup_name* found = nullptr;
  int err = ntfs_lookup_inode_by_name(dir_ni, uname, static_cast<uint32_t>(ulen), &mref, &found);
  if (err == Q_ENOENT && ntfs_name_sfm_plain_form(uname, static_cast<uint32_t>(ulen))) {
    err = ntfs_lookup_inode_by_name(dir_ni, uname, static_cast<uint32_t>(ulen), &mref, &found);
  }
  kshim_free(uname);
  if (err == Q_ENOENT && std::any_of(nm, nm + nlen, [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
    // Names are stored as written: the name may be stored in another
    // normalisation form than the one asked for.
    err = ntfs_lookup_inode_by_equivalent_name(dir_ni, nm, static_cast<size_t>(nlen), &mref, &found);
  }
  if (err == Q_ENOENT) {
    lck_rw_unlock_shared(dir_ni->lock);
    return Absent(cn);
  }
  if (err) {
    ntfs_log_error(kFn, vol->mp, "Failed to find name in directory (error %d).", err);
    lck_rw_unlock_shared(dir_ni->lock);
    return err;
  }
  const uint64_t m = ntfs_mref_record(mref);
  if (m < 16 || ntfs_mft_is_hidden_system(vol, m)) {
    kshim_free(found);
    lck_rw_unlock_shared(dir_ni->lock);
    return Absent(cn);
  }
  const bool last = cn->cn_flags & ISLASTCN;
  if (last && (cn->cn_nameiop == DELETE || cn->cn_nameiop == RENAME)) cn->cn_flags &= ~MAKEENTRY;
  const bool dos = found != nullptr && found->type == FILE_NAME_DOS;
  // The on-disk spelling names the vnode when the match ignored case.
  std::unique_ptr<char[]> spelled;
  componentname temp{};
  componentname* use_cn = dos ? nullptr : cn;
  if (found != nullptr && !dos) {
    spelled.reset(new char[NTFS_NAME_BUFFER]);
    uint8_t* out = reinterpret_cast<uint8_t*>(spelled.get());
    size_t size = NTFS_NAME_BUFFER;
    const ssize_t len = ntfs_to_utf8(vol, found->name, 2u * found->len, &out, &size);
    if (len < 0) {
      err = static_cast<int>(-len);
      ntfs_log_error(kFn, vol->mp, "Failed to convert inode name to UTF-8 (error %d).", err);
      kshim_free(found);
      lck_rw_unlock_shared(dir_ni->lock);
      return err;
    }
    temp = *cn;
    temp.cn_nameptr = spelled.get();
    temp.cn_pnbuf = spelled.get();
    temp.cn_pnlen = NTFS_NAME_BUFFER;
    temp.cn_namelen = static_cast<int>(len);
    use_cn = &temp;
  }
  kshim_free(found);
  ntfs_inode* ni = nullptr;
  err = ntfs_inode_get(vol, m, false, NTFS_LOCK_SHARED, &ni, dvp, use_cn);
  lck_rw_unlock_shared(dir_ni->lock);
  if (use_cn == &temp) cn->cn_flags = temp.cn_flags;
  if (err) {
    // The index holds the name, so a record that is free, an extent or
    // unreadable is damage; ENOENT would say the name is not there.
    ntfs_log_error(kFn, vol->mp, "Failed to get inode 0x%llx (error %d).", static_cast<ull>(m), err);
    return err == Q_ENOENT ? Q_EIO : err;
  }
  const uint16_t seq = ntfs_mref_seq(mref);
  if (seq != 0 && seq != ni->seq_no) {
    // The directory was locked from the index search on, so the entry
    // cannot have gone stale meanwhile: it is damage on the volume.
    ntfs_log_error(kFn, vol->mp,
                   "Index entry in directory 0x%llx names inode 0x%llx with sequence number %u but the inode "
                   "has %u.  Volume is corrupt.  Run chkdsk.",
                   static_cast<ull>(dir_ni->mft_no), static_cast<ull>(m), seq, ni->seq_no);
    lck_rw_unlock_shared(ni->lock);
    vnode_put(ni->vn);
    return Q_EIO;
  }
  if (!last && !S_ISDIR(ni->mode) && !S_ISLNK(ni->mode)) {
    lck_rw_unlock_shared(ni->lock);
    vnode_put(ni->vn);
    return Q_ENOTDIR;
  }
  if (dos) {
    err = NameFromWin32(ni, cn);
    if (err) {
      lck_rw_unlock_shared(ni->lock);
      vnode_put(ni->vn);
      return err;
    }
  }
  lck_rw_unlock_shared(ni->lock);
  *ap->a_vpp = ni->vn;
  return 0;
}
