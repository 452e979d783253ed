// Making symbolic links, in the form each target needs so that Windows and
// other NTFS implementations (ntfs-3g among them) read the link.  On a volume
// with $Reparse, a target that names an existing regular file of the volume
// is stored as a Windows symbolic-link reparse point (tag 0xA000000C), and an
// existing directory as one on a directory-type record:
//
//    0  tag 0xA000000C           4  data length (size - 8)   6  reserved
//    8  substitute name offset  10  substitute name length
//   12  print name offset (0)   14  print name length
//   16  flags: 1 relative       20  print name, then substitute name (UTF-16)
//
// The print name is the target as given; the substitute name is the target
// as a relative path joined by backslashes.  Every other target (one that
// does not exist yet, lies outside the volume or goes through a link) is
// stored as a Linux symbolic-link reparse point (tag 0xA000001D), which a
// Windows reader cannot resolve against its own namespace either way:
//
//    0  tag 0xA000001D           4  data length (size - 8)   6  reserved
//    8  version 2               12  the target, UTF-8, no NUL
//
// Either is entered in $Extend\$Reparse's $R index under {tag, file
// reference}.  A link whose reparse point does not fit in its record, or on a
// volume without $Reparse, is an Interix link: a system file whose data is
// "IntxLNK\1" and the target in UTF-16.

#include <sys/stat.h>

#include <cstring>
#include <string_view>

#include "kvfs/kpi/kern_misc.h"
#include "kvfs/kpi/uio.h"
#include "kvfs/kpi/utfconv.h"
#include "kvfs/kpi/vfs.h"
#include "kvfs/kpi/vnode.h"
#include "kvfs/kpi/vnode_attr.h"
#include "kvfs/kshim_fatal.h"
#include "ntfs/core/ntfs_log.h"
#include "ntfs/driver/ntfs_create.h"
#include "ntfs/driver/ntfs_attr.h"
#include "ntfs/driver/ntfs_index.h"
#include "ntfs/driver/ntfs_inode.h"
#include "ntfs/driver/ntfs_unlink.h"
#include "ntfs/driver/ntfs_volume.h"
#include "ntfs/driver/ntfs_vnops.h"
#include "ntfs/driver/ntfs_write.h"
#include "ntfs/layout/ntfs_compressed.h"
#include "ntfs/layout/ntfs_endian.h"
#include "platform/errno/qerrno.h"

namespace {

using ull = unsigned long long;

constexpr uint32_t kLinuxSymlinkVersion = 2;
constexpr char kInterixLinkMagic[] = "IntxLNK\1";
constexpr size_t kInterixLinkMagicLen = 8;
constexpr uint32_t kSymlinkRelative = 1;
constexpr size_t kPathMax = 1024;        // a target, and each work path
constexpr size_t kReparseHeader = 20;    // up to the path buffer
constexpr int kSiteReparseIndex = 1;     // marked when $R misses a link
constexpr int kSiteHalfLink = 2;         // marked when a half-made link stays

// Calls `each` with every component of `path` (empty ones skipped); stops
// at the first false answer and answers it.
template <class Each>
bool Components(std::string_view path, Each&& each) {
  size_t i = 0;
  while (i < path.size()) {
    while (i < path.size() && path[i] == '/') i++;
    size_t j = i;
    while (j < path.size() && path[j] != '/') j++;
    if (j > i && !each(path.substr(i, j - i))) return false;
    i = j;
  }
  return true;
}

// The relative path from directory `dir` to `target`, both normalised paths
// inside the volume ("/" or "/a/b"), in `out`: false when it does not fit.
bool RelativePath(std::string_view dir, std::string_view target, char* out) {
  std::string_view d = dir, t = target;
  // Drop the components the two share.
  for (;;) {
    while (!d.empty() && d[0] == '/') d.remove_prefix(1);
    while (!t.empty() && t[0] == '/') t.remove_prefix(1);
    const size_t dl = d.find('/'), tl = t.find('/');
    const std::string_view dc = d.substr(0, dl), tc = t.substr(0, tl);
    if (dc.empty() || dc != tc) break;
    d.remove_prefix(dc.size());
    t.remove_prefix(tc.size());
  }
  size_t len = 0;
  const bool fits = Components(d, [&](std::string_view) {
    if (len + 3 >= kPathMax - 3) return false;
    if (len != 0) out[len++] = '/';
    out[len++] = '.';
    out[len++] = '.';
    return true;
  });
  if (!fits) return false;
  if (!t.empty()) {
    if (len + 1 + t.size() >= kPathMax) return false;
    if (len != 0) out[len++] = '/';
    std::memcpy(out + len, t.data(), t.size());
    len += t.size();
  }
  if (len == 0) out[len++] = '.';
  out[len] = '\0';
  return true;
}

// The Windows reparse buffer for `target`, with the relative substitute
// path `rel`.  0 and *buf (kshim_free) and *size; EINVAL for a target that is
// not UTF-8, an unusable relative path or a buffer too big.
int ReparseBuild(const char* target, size_t target_len, const char* rel, uint8_t** buf, uint32_t* size) {
  constexpr size_t kUnits = 2 * kPathMax + 8;
  auto* print = static_cast<uint16_t*>(kshim_alloc(2 * kUnits));
  auto* subst = static_cast<uint16_t*>(kshim_alloc(2 * kUnits));
  int err = print != nullptr && subst != nullptr ? 0 : Q_ENOMEM;
  size_t print_bytes = 0, subst_bytes = 0;
  if (err == 0) {
    err = utf8_decodestr(reinterpret_cast<const uint8_t*>(target), target_len, print, &print_bytes, 2 * kUnits, 0, 0);
    if (err) err = Q_EINVAL;
  }
  if (err == 0) {
    const bool ok = Components(rel, [&](std::string_view c) {
      if (subst_bytes != 0) {
        if (subst_bytes + 2 > 2 * kUnits) return false;
        subst[subst_bytes / 2] = '\\';
        subst_bytes += 2;
      }
      size_t n = 0;
      if (c == "." || c == "..") {
        if (subst_bytes + 2 * c.size() > 2 * kUnits) return false;
        for (char ch : c) subst[subst_bytes / 2 + n++] = static_cast<uint16_t>(ch);
        n *= 2;
      } else if (utf8_decodestr(reinterpret_cast<const uint8_t*>(c.data()), c.size(), subst + subst_bytes / 2, &n,
                                2 * kUnits - subst_bytes, 0, UTF_PRECOMPOSED | UTF_SFM_CONVERSIONS) != 0) {
        return false;
      }
      subst_bytes += n;
      return true;
    });
    if (!ok || subst_bytes == 0) err = Q_EINVAL;
  }
  const size_t total = kReparseHeader + print_bytes + subst_bytes;
  if (err == 0 && total - 8 >= 65536) err = Q_EINVAL;
  uint8_t* b = nullptr;
  if (err == 0) {
    b = static_cast<uint8_t*>(kshim_alloc(total));
    if (b == nullptr) err = Q_ENOMEM;
  }
  if (err == 0) {
    ntfs_put_le32(b, IO_REPARSE_TAG_SYMLINK);
    ntfs_put_le16(b + 4, static_cast<uint16_t>(total - 8));
    ntfs_put_le16(b + 8, static_cast<uint16_t>(print_bytes));
    ntfs_put_le16(b + 10, static_cast<uint16_t>(subst_bytes));
    ntfs_put_le16(b + 12, 0);
    ntfs_put_le16(b + 14, static_cast<uint16_t>(print_bytes));
    ntfs_put_le32(b + 16, kSymlinkRelative);
    for (size_t k = 0; k < print_bytes / 2; k++) ntfs_put_le16(b + kReparseHeader + 2 * k, print[k]);
    for (size_t k = 0; k < subst_bytes / 2; k++) ntfs_put_le16(b + kReparseHeader + print_bytes + 2 * k, subst[k]);
    *buf = b;
    *size = static_cast<uint32_t>(total);
  }
  kshim_free(print);
  kshim_free(subst);
  return err;
}

// 0 when `len` bytes of `s` are well-formed UTF-8 of at most kPathMax
// units; EINVAL when not, ENOMEM.
int Utf8Check(const char* s, size_t len) {
  auto* units = static_cast<uint16_t*>(kshim_alloc(2 * kPathMax));
  if (units == nullptr) return Q_ENOMEM;
  size_t bytes = 0;
  const bool ok = utf8_decodestr(reinterpret_cast<const uint8_t*>(s), len, units, &bytes, 2 * kPathMax, 0, 0) == 0;
  kshim_free(units);
  return ok ? 0 : Q_EINVAL;
}

// What a link's target names in the volume.
enum class TargetKind { kNothing, kFile, kDirectory };

// Looks the volume path `inside` ("/" or "/a/b", normalised) up from the
// root, component by component, without following links.
TargetKind KindOf(ntfs_volume* vol, std::string_view inside) {
  if (vol->root_ni == nullptr || vol->root_ni->vn == nullptr || vnode_get(vol->root_ni->vn) != 0) {
    return TargetKind::kNothing;
  }
  vnode_t vp = vol->root_ni->vn;
  const bool found = Components(inside, [&](std::string_view c) {
    if (!vnode_isdir(vp) || c.size() > 255 * 3) return false;
    char name[255 * 3 + 1];
    std::memcpy(name, c.data(), c.size());
    name[c.size()] = '\0';
    componentname cn{};
    cn.cn_nameiop = LOOKUP;
    cn.cn_flags = ISLASTCN;
    cn.cn_context = vfs_context_current();
    cn.cn_pnbuf = name;
    cn.cn_pnlen = static_cast<int>(sizeof name);
    cn.cn_nameptr = name;
    cn.cn_namelen = static_cast<int>(c.size());
    vnode_t next = nullptr;
    const int err = VNOP_LOOKUP(vp, &next, &cn, vfs_context_current());
    vnode_put(vp);
    vp = err == 0 ? next : nullptr;
    return vp != nullptr;
  });
  TargetKind kind = TargetKind::kNothing;
  if (found && vp != nullptr) {
    if (vnode_isdir(vp)) {
      kind = TargetKind::kDirectory;
    } else if (vnode_isreg(vp)) {
      kind = TargetKind::kFile;
    }
  }
  if (vp != nullptr) vnode_put(vp);
  return kind;
}

// The relative substitute path of `target` created in `dvp` in `rel`
// (kPathMax + 1 bytes, a whole target and its NUL), and what it names, when
// it leads to a file or directory of the volume; kNothing otherwise.  `work`
// holds 2 paths.
TargetKind SubstitutePath(ntfs_volume* vol, vnode_t dvp, const char* target, size_t target_len, char* rel,
                          char* work) {
  const bool relative = target[0] != '/';
  if (relative) {
    std::memcpy(rel, target, target_len);
    rel[target_len] = '\0';
  }
  char* dir = work;
  char* abs = work + kPathMax;
  int dlen = static_cast<int>(kPathMax);
  if (vn_getpath(dvp, dir, &dlen) != 0 || dir[0] != '/') return TargetKind::kNothing;
  const size_t dir_len = std::strlen(dir);
  char norm[kPathMax];
  if (relative) {
    if (dir_len + 1 + target_len >= kPathMax - 1) return TargetKind::kNothing;
    std::memcpy(abs, dir, dir_len);
    abs[dir_len] = '/';
    std::memcpy(abs + dir_len + 1, target, target_len);
    abs[dir_len + 1 + target_len] = '\0';
  } else {
    std::memcpy(abs, target, target_len);
    abs[target_len] = '\0';
  }
  if (ntfs_path_normalize(abs, norm) == 0) return TargetKind::kNothing;
  const char* mnt = vol->mp != nullptr ? vfs_statfs(vol->mp)->f_mntonname : "/";
  const char* inside = ntfs_path_under(norm, mnt);
  if (inside == nullptr) return TargetKind::kNothing;
  if (!relative) {
    char dnorm[kPathMax];
    const char* dir_inside = ntfs_path_normalize(dir, dnorm) != 0 ? ntfs_path_under(dnorm, mnt) : nullptr;
    if (dir_inside == nullptr || !RelativePath(dir_inside, inside, rel)) return TargetKind::kNothing;
  }
  return KindOf(vol, *inside != '\0' ? inside : "/");
}

// The Linux reparse buffer for `target`: 0 and *buf (kshim_free) and *size.
int LinuxReparseBuild(const char* target, size_t target_len, uint8_t** buf, uint32_t* size) {
  const size_t total = 12 + target_len;
  auto* b = static_cast<uint8_t*>(kshim_alloc(total));
  if (b == nullptr) return Q_ENOMEM;
  ntfs_put_le32(b, IO_REPARSE_TAG_LX_SYMLINK);
  ntfs_put_le16(b + 4, static_cast<uint16_t>(total - 8));
  ntfs_put_le16(b + 6, 0);
  ntfs_put_le32(b + 8, kLinuxSymlinkVersion);
  std::memcpy(b + 12, target, target_len);
  *buf = b;
  *size = static_cast<uint32_t>(total);
  return 0;
}

// Enters the link in $R: 0, EEXIST, or the index layer's error.
int ReparseIndexAdd(ntfs_volume* vol, ntfs_inode* ni) {
  ntfs_inode* idx = vol->reparse_r_ni;
  if (idx == nullptr || idx->vn == nullptr || vnode_get(idx->vn) != 0) {
    ntfs_log_error("ntfs_vnop_symlink", vol->mp, "Failed to get index vnode for $Reparse/$R.");
    return Q_EIO;
  }
  uint8_t key[12];
  ntfs_put_le32(key, ni->reparse_tag);
  ntfs_put_le64(key + 4, ntfs_mref_make(ni->mft_no, ni->seq_no));
  lck_rw_lock_exclusive(idx->lock);
  int err = Q_ENOMEM;
  ntfs_index_cursor* ictx = ntfs_index_cursor_open(idx);
  if (ictx != nullptr) {
    err = ntfs_index_lookup(key, sizeof key, &ictx);
    if (err == 0) {
      err = Q_EEXIST;
    } else if (err == Q_ENOENT) {
      err = ntfs_index_entry_add_or_node_split(ictx, false, 0, key, sizeof key, 0, nullptr, 0);
    }
    ntfs_index_cursor_free(ictx);
  }
  lck_rw_unlock_exclusive(idx->lock);
  vnode_put(idx->vn);
  return err;
}

// Writes `len` bytes of `data` as the link's data, through the raw inode of
// its unnamed $DATA (a link's own vnode is no regular file), and gives the
// link the sizes that leaves.  REQUIRES: the new link locked exclusive.
int LinkDataWrite(ntfs_inode* ni, const uint8_t* data, size_t len) {
  const char* fn = "ntfs_vnop_symlink";
  ntfs_volume* vol = ni->vol;
  uio_t uio = uio_create(1, 0, UIO_SYSSPACE, UIO_WRITE);
  if (uio == nullptr) {
    ntfs_log_error(fn, vol->mp, "Failed to allocate UIO.");
    return Q_ENOMEM;
  }
  if (uio_addiov(uio, CAST_USER_ADDR_T(data), len) != 0) panic("%s(): uio_addiov() failed.\n", fn);
  ntfs_inode* raw = nullptr;
  int err = ntfs_attr_inode_get(ni, AT_DATA, AT_NO_NAME, 0, false, true, &raw);
  if (err) {
    ntfs_log_error(fn, vol->mp, "Failed to get raw inode (error %d).", err);
    kshim_free(uio);
    return err;
  }
  if (!NIno(raw, NInoRaw)) panic("%s(): !NInoRaw(raw_ni)\n", fn);
  lck_rw_lock_exclusive(raw->lock);
  err = ntfs_write(raw, uio, 0, true);
  if (err == 0 && uio_resid(uio) != 0) err = Q_EIO;
  if (err) {
    ntfs_log_error(fn, vol->mp, "Failed to write target path to symbolic link inode (error %d).", err);
  } else {
    lck_spin_lock(raw->size_lock);
    const ntfs_inode_sizes sizes{raw->allocated_size, raw->data_size, raw->initialized_size};
    const int64_t compressed = raw->compressed_size;
    lck_spin_unlock(raw->size_lock);
    lck_spin_lock(ni->size_lock);
    ni->allocated_size = sizes.allocated;
    ni->data_size = sizes.data;
    ni->initialized_size = sizes.initialized;
    ni->compressed_size = compressed;
    lck_spin_unlock(ni->size_lock);
    if (NIno(raw, NInoNonResident)) NInoSet(ni, NInoNonResident);
    NInoSet(ni, NInoSizesDirty);
  }
  lck_rw_unlock_exclusive(raw->lock);
  ntfs_inode_put(raw);
  kshim_free(uio);
  return err;
}

// Writes the target as an Interix link's data: "IntxLNK\1" and the target in
// UTF-16.  EINVAL for a target that is not UTF-8.  REQUIRES: the new link
// locked exclusive.
int InterixTargetWrite(ntfs_inode* ni, const char* target, size_t target_len) {
  auto* units = static_cast<uint16_t*>(kshim_alloc(2 * kPathMax));
  auto* data = static_cast<uint8_t*>(kshim_alloc(kInterixLinkMagicLen + 2 * kPathMax));
  int err = units != nullptr && data != nullptr ? 0 : Q_ENOMEM;
  size_t bytes = 0;
  if (err == 0 && utf8_decodestr(reinterpret_cast<const uint8_t*>(target), target_len, units, &bytes, 2 * kPathMax,
                                 0, 0) != 0) {
    err = Q_EINVAL;
  }
  if (err == 0) {
    std::memcpy(data, kInterixLinkMagic, kInterixLinkMagicLen);
    for (size_t k = 0; k < bytes / 2; k++) ntfs_put_le16(data + kInterixLinkMagicLen + 2 * k, units[k]);
    err = LinkDataWrite(ni, data, kInterixLinkMagicLen + bytes);
  }
  kshim_free(units);
  kshim_free(data);
  return err;
}

}  // namespace

size_t ntfs_path_normalize(const char* path, char* out) {
  size_t len = 0;
  const bool fits = Components(path, [&](std::string_view c) {
    if (c == ".") return true;
    if (c == "..") {
      while (len > 0 && out[len - 1] != '/') len--;
      if (len > 0) len--;
      return true;
    }
    if (len + c.size() >= kPathMax - 1) return false;
    out[len++] = '/';
    std::memcpy(out + len, c.data(), c.size());
    len += c.size();
    return true;
  });
  if (!fits) return 0;
  if (len == 0) out[len++] = '/';
  out[len] = '\0';
  return len;
}

const char* ntfs_path_under(const char* path, const char* mount_point) {
  if (std::strcmp(mount_point, "/") == 0) return path;
  const size_t n = std::strlen(mount_point);
  if (std::strncmp(path, mount_point, n) != 0) return nullptr;
  if (path[n] != '/' && path[n] != '\0') return nullptr;
  return path + n;
}

int ntfs_vnop_symlink(vnop_symlink_args* ap) {
  const char* fn = "ntfs_vnop_symlink";
  ntfs_inode* dir_ni = ap->a_dvp != nullptr ? NTFS_I(ap->a_dvp) : nullptr;
  if (dir_ni == nullptr) return Q_EINVAL;
  ntfs_volume* vol = dir_ni->vol;
  const char* target = ap->a_target;
  const size_t target_len = std::strlen(target);
  if (target_len == 0 || target_len > kPathMax) {
    const bool empty = target_len == 0;
    ntfs_log_error(fn, vol->mp, "Invalid symbolic link target length %d, returning %s.",
                   static_cast<int>(target_len), empty ? "EINVAL" : "ENAMETOOLONG");
    return empty ? Q_EINVAL : Q_ENAMETOOLONG;
  }
  if (const int uerr = Utf8Check(target, target_len)) {
    if (uerr == Q_EINVAL) ntfs_log_error(fn, vol->mp, "Symbolic link target is not valid UTF-8, returning EINVAL.");
    return uerr;
  }
  uint8_t* rp = nullptr;
  uint32_t rp_size = 0;
  bool dir_link = false;
  if (vol->reparse_r_ni != nullptr) {
    char* work = static_cast<char*>(kshim_alloc(3 * kPathMax + 1));
    if (work == nullptr) return Q_ENOMEM;
    char* rel = work + 2 * kPathMax;
    const TargetKind kind = SubstitutePath(vol, ap->a_dvp, target, target_len, rel, work);
    int err = Q_EINVAL;
    if (kind != TargetKind::kNothing) {
      err = ReparseBuild(target, target_len, rel, &rp, &rp_size);
      dir_link = err == 0 && kind == TargetKind::kDirectory;
    }
    if (err == Q_EINVAL) err = LinuxReparseBuild(target, target_len, &rp, &rp_size);
    kshim_free(work);
    if (err) return err;
  }
  int err = 0;
  ntfs_inode* ni = nullptr;
  for (;;) {
    ap->a_vap->va_type = VLNK;
    err = ntfs_create(ap->a_dvp, ap->a_vpp, ap->a_cnp, ap->a_vap, true, rp, rp_size, dir_link);
    if (err == Q_ENOSPC && dir_link) {
      // No room for a directory-type record: the Linux form.
      dir_link = false;
      kshim_free(rp);
      rp = nullptr;
      err = LinuxReparseBuild(target, target_len, &rp, &rp_size);
      if (err) return err;
      continue;
    }
    if (err) {
      if (err != Q_EEXIST) {
        ntfs_log_error(fn, vol->mp,
                       "Failed to create symbolic link named %.*s in directory mft_no 0x%llx and pointing to path "
                       "\"%s\" (error %d).",
                       ap->a_cnp->cn_namelen, ap->a_cnp->cn_nameptr, static_cast<ull>(dir_ni->mft_no), target, err);
      }
      kshim_free(rp);
      return err;
    }
    ni = NTFS_I(*ap->a_vpp);
    if (!NIno(ni, NInoDeleted)) break;
    // Removed before it was ours: make it again.
    lck_rw_unlock_exclusive(ni->lock);
    vnode_put(*ap->a_vpp);
    *ap->a_vpp = nullptr;
  }
  kshim_free(rp);
  char* cached = static_cast<char*>(kshim_alloc(target_len + 1));
  if (cached == nullptr) {
    ntfs_log_error(fn, vol->mp, "Failed to allocate the symbolic link target cache.");
  } else {
    std::memcpy(cached, target, target_len + 1);
    if (ni->symlink_target != nullptr) kshim_free(ni->symlink_target);
    ni->symlink_target = cached;
    ni->symlink_target_len = static_cast<uint32_t>(target_len);
  }
  if (ni->file_attributes & FILE_ATTR_REPARSE_POINT) {
    err = ReparseIndexAdd(vol, ni);
    if (err) {
      ntfs_log_error(fn, vol->mp, "Failed to add mft_no 0x%llx to the reparse point index (error %d).  Run chkdsk.",
                     static_cast<ull>(ni->mft_no), err);
      NVolSetErrors(vol, "ntfs_symlink", kSiteReparseIndex);
      err = 0;
    }
  } else {
    err = InterixTargetWrite(ni, target, target_len);
    if (err) {
      // The half-made link goes again.
      lck_rw_unlock_exclusive(ni->lock);
      const int uerr = ntfs_unlink(dir_ni, ni, ap->a_cnp, 0, false);
      if (uerr) {
        ntfs_log_error(fn, vol->mp, "Failed to unlink symbolic link inode in error code path (error %d).  Run chkdsk.",
                       uerr);
        NVolSetErrors(vol, "ntfs_symlink", kSiteHalfLink);
      }
      vnode_put(*ap->a_vpp);
      *ap->a_vpp = nullptr;
      return err;
    }
  }
  lck_rw_unlock_exclusive(ni->lock);
  return err;
}
