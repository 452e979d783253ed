// The read side of extended attributes, named streams and symbolic links:
// getxattr, listxattr, getnamedstream and readlink; and the name rules the
// write side shares (ntfs_xattr.h).

#include <sys/stat.h>

#include <algorithm>
#include <cstring>

#include "kvfs/kpi/kern_misc.h"
#include "kvfs/kpi/uio.h"
#include "kvfs/kpi/vnode.h"
#include "kvfs/kshim_fatal.h"
#include "ntfs/core/ntfs_log.h"
#include "ntfs/core/ntfs_unistr.h"
#include "ntfs/driver/ntfs_afpinfo.h"
#include "ntfs/driver/ntfs_attr.h"
#include "ntfs/driver/ntfs_compress.h"
#include "ntfs/driver/ntfs_dirty.h"
#include "ntfs/driver/ntfs_inode.h"
#include "ntfs/driver/ntfs_mft.h"
#include "ntfs/driver/ntfs_read.h"
#include "ntfs/driver/ntfs_sysctl.h"
#include "ntfs/driver/ntfs_vnops.h"
#include "ntfs/driver/ntfs_volume.h"
#include "ntfs/driver/ntfs_xattr.h"
#include "ntfs/layout/ntfs_attr_record.h"
#include "platform/errno/qerrno.h"

namespace {

using ull = unsigned long long;

// References to the arrays rather than pointers, so sizeof still gives 21 and 23 bytes with the
// terminator; listxattr counts and copies by these sizes.
constexpr const auto& kFinderInfo = NTFS_XATTR_FINDER_INFO;
constexpr const auto& kResourceFork = NTFS_XATTR_RESOURCE_FORK;
// Names with this prefix are left out of listxattr only; getxattr does not filter them.
constexpr char kSystemPrefix[] = "com.apple.system.";
// Limits, in bytes, only a link whose target is read from $DATA; a target already held in
// symlink_target is not checked against it.
constexpr uint32_t kSymlinkMax = 1024;

// These arrays have no terminator; ntfs_is_sfm_name passes their lengths (11, 11 and 8) as
// literals, which must change with them.
constexpr ntfschar kDesktop[] = {'A', 'F', 'P', '_', 'D', 'e', 's', 'k', 'T', 'o', 'p'};
constexpr ntfschar kIdIndex[] = {'A', 'F', 'P', '_', 'I', 'd', 'I', 'n', 'd', 'e', 'x'};
constexpr ntfschar kComments[] = {'C', 'o', 'm', 'm', 'e', 'n', 't', 's'};

bool NamesEqual(const ntfs_volume* vol, const ntfschar* a, uint32_t alen, const ntfschar* b, uint32_t blen) {
  return ntfs_names_equal(a, alen, b, blen, NVolCaseSensitive(vol), vol->upcase, vol->upcase_len);
}

// Loads the Finder information under the inode's lock held shared; the lock
// is held shared again on return.  ENOENT when the inode went meanwhile.
int LoadFinderInfo(ntfs_inode* ni, const char* fn) {
  if (NIno(ni, NInoValidFinderInfo)) return 0;
  // A failed upgrade has already dropped the shared lock, so the exclusive one is taken afresh.
  // The inode may have been deleted in that gap, hence the second look at NInoDeleted; a
  // successful upgrade leaves no gap.
  if (!lck_rw_lock_shared_to_exclusive(ni->lock)) {
    lck_rw_lock_exclusive(ni->lock);
    if (NIno(ni, NInoDeleted)) {
      lck_rw_lock_exclusive_to_shared(ni->lock);
      return Q_ENOENT;
    }
  }
  int err = ntfs_inode_afpinfo_read(ni);
  if (err) {
    ntfs_log_error(fn, ni->vol->mp, "Failed to obtain AfpInfo for mft_no 0x%llx (error %d).",
                   static_cast<ull>(ni->mft_no), err);
  }
  // Downgrading instead of unlocking leaves no moment in which another thread could change the
  // Finder information before the caller copies it. It happens on failure too, since callers
  // unlock shared either way.
  lck_rw_lock_exclusive_to_shared(ni->lock);
  if (err == 0 && !NIno(ni, NInoValidFinderInfo)) panic("%s(): !NInoValidFinderInfo(ni)\n", fn);
  return err;
}

}  // namespace

bool ntfs_finder_info_copy(const ntfs_inode* ni, uint8_t out[32]) {
  std::memcpy(out, ni->finder_info, 32);
  // Only the copy is masked; the inode keeps its own bytes.
  if (ni->mft_no == FILE_root) out[8] &= static_cast<uint8_t>(~NTFS_FINDER_INVISIBLE);
  // The write side stores "slnkrhap" in these 8 bytes of a symbolic link. Clearing them here means
  // a link with nothing else set counts as having no Finder information.
  if (S_ISLNK(ni->mode)) std::memset(out, 0, 8);
  // Tested after the masking: a root directory whose only set bit is the invisible flag gives
  // false, and getxattr then answers ENOATTR.
  for (int i = 0; i < 32; i++) {
    if (out[i] != 0) return true;
  }
  return false;
}

int ntfs_xattr_stream_name(ntfs_inode* ni, const char* name, uio_t uio, const char* fn, ntfs_xattr_stream* out) {
  ntfs_volume* vol = ni->vol;
  *out = ntfs_xattr_stream{NTFS_AFP_RESOURCE, NTFS_AFP_RESOURCE_LEN, true, nullptr};
  // An exact comparison, unlike those by stream name: another spelling of the case is mapped as an
  // ordinary attribute name. The preset answer has a null `owned` because its name is a static
  // array that must not be freed.
  if (std::strcmp(name, kResourceFork) == 0) return 0;
  out->resource_fork = false;
  if (uio != nullptr && uio_offset(uio) != 0) return Q_EINVAL;
  size_t usize = 0;
  // A negative result is a negated error number, otherwise it is the length in NTFS characters.
  // The converted name lands in `owned`, which the caller frees through ntfs_xattr_stream_release.
  const ssize_t ulen =
      utf8_to_ntfs(vol, reinterpret_cast<const uint8_t*>(name), std::strlen(name) + 1, &out->owned, &usize);
  if (ulen < 0) {
    const int err = static_cast<int>(-ulen);
    if (err != Q_ENAMETOOLONG) ntfs_log_error(fn, vol->mp, "Failed to convert name to Unicode (error %d).", err);
    out->owned = nullptr;
    return err;
  }
  out->name = out->owned;
  out->len = static_cast<uint32_t>(ulen);
  // Refusing these keeps the special streams behind their own attribute names: asking for
  // "AFP_Resource" gives EINVAL, while "com.apple.ResourceFork" reaches that stream. The name is
  // released here because callers do not release after an error.
  if (ntfs_is_sfm_name(vol, out->name, out->len) || ntfs_is_wof_stream(ni, out->name, out->len)) {
    ntfs_xattr_stream_release(out);
    return Q_EINVAL;
  }
  return 0;
}

int ntfs_named_stream_refusal(ntfs_inode* ni, const char* name, const char* fn) {
  ntfs_volume* vol = ni->vol;
  // The name is judged before the file type, so a wrong name on a directory gives ENOATTR, not
  // EPERM.
  if (name == nullptr || std::strcmp(name, kResourceFork) != 0) {
    ntfs_log_warning(fn, vol->mp,
                     "Unsupported named stream %s specified, only the resource fork named stream (%s) is "
                     "supported at present.  Returning ENOATTR.",
                     name != nullptr ? name : "(null)", kResourceFork);
    return Q_ENOATTR;
  }
  if (!S_ISREG(ni->mode)) {
    ntfs_log_warning(fn, vol->mp,
                     "The resource fork may only be attached to regular files and mft_no 0x%llx is not a "
                     "regular file.  Returning EPERM.",
                     static_cast<ull>(ni->mft_no));
    return Q_EPERM;
  }
  return 0;
}

void ntfs_xattr_stream_release(ntfs_xattr_stream* s) {
  // `name` is left as it was and may point at the freed memory, so it must not be used after the
  // release.
  kshim_free(s->owned);
  s->owned = nullptr;
}

bool ntfs_is_sfm_name(const ntfs_volume* vol, const ntfschar* name, uint32_t len) {
  return NamesEqual(vol, name, len, NTFS_AFP_AFPINFO, NTFS_AFP_AFPINFO_LEN) ||
         NamesEqual(vol, name, len, kDesktop, 11) || NamesEqual(vol, name, len, kIdIndex, 11) ||
         NamesEqual(vol, name, len, NTFS_AFP_RESOURCE, NTFS_AFP_RESOURCE_LEN) ||
         NamesEqual(vol, name, len, kComments, 8);
}

// True means the lookup found no such stream. False only means "not known": the tunable is not 1,
// the record or cursor could not be had, or the lookup ended in anything but ENOENT. The caller
// then takes the full path, which finds the stream or reports the real error.
bool ntfs_xattr_fast_absent(ntfs_inode* ni, const ntfschar* name, uint32_t len) {
  if (ntfs_tunable(NTFS_TUN_xattr_fastneg) != 1) return false;
  ntfs_mft_record* m = nullptr;
  if (ntfs_mft_record_map(ni, &m) != 0) return false;
  ntfs_attr_cursor* ctx = ntfs_attr_cursor_open(ni, m);
  bool absent = false;
  if (ctx != nullptr) {
    absent = ntfs_attr_lookup(AT_DATA, name, len, 0, nullptr, 0, ctx) == Q_ENOENT;
    ntfs_attr_cursor_close(ctx);
  }
  ntfs_mft_record_unmap(ni);
  if (absent) ntfs_stat_inc(NTFS_STAT_xattr_fastneg_hits);
  return absent;
}

int ntfs_vnop_getxattr(struct vnop_getxattr_args* ap) {
  const char* fn = "ntfs_vnop_getxattr";
  ntfs_inode* ni = NTFS_I(ap->a_vp);
  const char* name = ap->a_name;
  if (ni == nullptr || name == nullptr || name[0] == 0) return Q_EINVAL;
  ntfs_volume* vol = ni->vol;
  uio_t uio = ap->a_uio;
  lck_rw_lock_shared(ni->lock);
  int err = 0;
  if (NIno(ni, NInoDeleted)) {
    err = Q_ENOENT;
    goto out;
  }
  if (NIno(ni, NInoAttr)) {
    err = Q_EPERM;
    goto out;
  }
  // Finder information is served from the inode, not through a stream inode. Its absence is
  // reported before the uio is looked at, so ENOATTR wins over EINVAL and ERANGE.
  if (std::strcmp(name, kFinderInfo) == 0) {
    err = LoadFinderInfo(ni, fn);
    if (err) goto out;
    uint8_t fi[32];
    if (!ntfs_finder_info_copy(ni, fi)) {
      err = Q_ENOATTR;
    } else if (uio == nullptr) {
      *ap->a_size = 32;
    } else if (uio_offset(uio) != 0) {
      err = Q_EINVAL;
    } else if (uio_resid(uio) < 32) {
      err = Q_ERANGE;
    } else {
      err = uiomove(reinterpret_cast<const char*>(fi), 32, uio);
      if (err) ntfs_log_error(fn, vol->mp, "uiomove() failed (error %d).", err);
    }
    goto out;
  }
  {
    ntfs_xattr_stream st;
    err = ntfs_xattr_stream_name(ni, name, uio, fn, &st);
    if (err) goto out;
    const bool rsrc = st.resource_fork;
    // Spares a missing attribute the cost of setting up a stream inode.
    if (ntfs_xattr_fast_absent(ni, st.name, st.len)) {
      ntfs_xattr_stream_release(&st);
      err = Q_ENOATTR;
      goto out;
    }
    ntfs_inode* sni = nullptr;
    // NTFS_XATTR_REPLACE asks for an existing stream only, so a read never creates one. On success
    // the stream inode comes back locked shared and with a vnode reference, both given up below.
    err = ntfs_attr_inode_get_or_create(ni, AT_DATA, st.name, st.len, false, false, NTFS_XATTR_REPLACE,
                                        NTFS_LOCK_SHARED, &sni);
    ntfs_xattr_stream_release(&st);
    if (err == Q_ENOENT || err == Q_ENOATTR) {
      err = Q_ENOATTR;
      goto out;
    }
    if (err) {
      ntfs_log_error(fn, vol->mp, "Failed to get $DATA/%s attribute inode mft_no 0x%llx (error %d).", name,
                     static_cast<ull>(ni->mft_no), err);
      goto out;
    }
    lck_spin_lock(sni->size_lock);
    // The smaller of the page cache's size and the data size is the length reported and the end
    // the read below is checked against.
    const int64_t e = std::min<int64_t>(ubc_getsize(sni->vn), sni->data_size);
    lck_spin_unlock(sni->size_lock);
    if (uio == nullptr) {
      *ap->a_size = static_cast<size_t>(e);
    } else if (!rsrc && uio_resid(uio) < e) {
      // An ordinary value is handed out whole or not at all, while the fork may be read in pieces:
      // with 100 bytes stored and room for 64, an ordinary attribute gives ERANGE and the fork its
      // first 64 bytes.
      err = Q_ERANGE;
    } else {
      const int64_t start_off = uio_offset(uio);
      const int64_t start_resid = uio_resid(uio);
      err = ntfs_read(sni, uio, 1, true);
      const int64_t moved = start_resid - uio_resid(uio);
      // Room left over is right only if the read reached the end. With e = 100, offset 40 and room
      // for 100, 60 bytes must have moved; if 50 did, the uio is put back and the result is EIO.
      // An offset at or past the end expects 0.
      if (uio_resid(uio) > 0 && moved != std::max<int64_t>(e - start_off, 0)) {
        uio_setoffset(uio, start_off);
        uio_setresid(uio, start_resid);
        if (err == 0) err = Q_EIO;
      }
    }
    lck_rw_unlock_shared(sni->lock);
    vnode_put(sni->vn);
  }
out:
  lck_rw_unlock_shared(ni->lock);
  return err;
}

int ntfs_vnop_listxattr(struct vnop_listxattr_args* ap) {
  const char* fn = "ntfs_vnop_listxattr";
  ntfs_inode* ni = NTFS_I(ap->a_vp);
  if (ni == nullptr) return Q_EINVAL;
  ntfs_volume* vol = ni->vol;
  uio_t uio = ap->a_uio;
  size_t total = 0;
  lck_rw_lock_shared(ni->lock);
  int err = 0;
  // Declared before the first goto, since C++ forbids jumping forward over an initialization into
  // its scope.
  ntfs_mft_record* m = nullptr;
  ntfs_attr_cursor* ctx = nullptr;
  char* buf = nullptr;
  if (NIno(ni, NInoDeleted)) {
    err = Q_ENOENT;
    goto unlock;
  }
  if (NIno(ni, NInoAttr)) {
    err = Q_EPERM;
    goto unlock;
  }
  // This may drop the inode's lock for a moment, so it comes before the record is mapped and
  // walked.
  err = LoadFinderInfo(ni, fn);
  if (err) goto unlock;
  {
    uint8_t fi[32];
    if (ntfs_finder_info_copy(ni, fi)) {
      if (uio == nullptr) {
        total += sizeof(kFinderInfo);
      } else if (uio_resid(uio) <= 20) {
        err = Q_ERANGE;
        goto unlock;
      } else {
        err = uiomove(kFinderInfo, sizeof(kFinderInfo), uio);
        if (err) goto unlock;
      }
    }
  }
  err = ntfs_mft_record_map(ni, &m);
  if (err) {
    ntfs_log_error(fn, vol->mp, "Failed to map mft record (error %d).", err);
    goto unlock;
  }
  ctx = ntfs_attr_cursor_open(ni, m);
  if (ctx == nullptr) {
    ntfs_log_error(fn, vol->mp, "Failed to allocate search context.");
    err = Q_ENOMEM;
    goto unmap;
  }
  buf = static_cast<char*>(kshim_alloc(1021));
  if (buf == nullptr) {
    ntfs_log_error(fn, vol->mp, "Failed to allocate name buffer.");
    err = Q_ENOMEM;
    goto unmap;
  }
  for (;;) {
    // Each call goes on from where the cursor stands, so every `continue` below moves to the next
    // $DATA attribute; ENOENT is the normal end of the list.
    err = ntfs_attr_lookup(AT_DATA, nullptr, 0, 0, nullptr, 0, ctx);
    if (err == Q_ENOENT) {
      err = 0;
      break;
    }
    if (err) {
      ntfs_log_error(fn, vol->mp, "Failed to iterate over named $DATA attributes (error %d).", err);
      break;
    }
    const ntfs_attr_record* a = ctx->a;
    // The unnamed $DATA is the file's contents, not an attribute.
    if (a->name_length == 0) continue;
    // The name must end inside its attribute record before it is copied: at offset 24, 12
    // characters need a length of at least 48.
    if (uint64_t{a->name_offset} + 2u * a->name_length > a->length) {
      ntfs_log_error(fn, vol->mp, "Found corrupt named $DATA attribute.  Run chkdsk.");
      NVolSetErrors(vol, "ntfs_vnops", 1);
      err = Q_EIO;
      break;
    }
    // Extents after the first of a non-resident stream name it again.
    if (a->non_resident && a->nonres.lowest_vcn != 0) continue;
    ntfschar aname[255];
    std::memcpy(aname, ntfs_attr_name(a), 2u * a->name_length);
    const uint32_t alen = a->name_length;
    const bool is_rsrc = NamesEqual(vol, aname, alen, NTFS_AFP_RESOURCE, NTFS_AFP_RESOURCE_LEN);
    ntfs_inode_peek peek;
    const ntfs_inode_key key{ni->mft_no, aname, alen, AT_DATA, 0};
    // The inode in memory can be ahead of the record: a removed stream still in use keeps its
    // record until its last close but must no longer be listed. An entry belonging to another base
    // inode is only counted, and the record decides.
    if (ntfs_inode_hash_peek(vol, &key, &peek)) {
      if (peek.base_ni != ni) {
        ntfs_stat_inc(NTFS_STAT_attr_stale_lookups);
      } else if (peek.deleted || peek.link_count == 0 || (is_rsrc && peek.data_size == 0)) {
        continue;
      }
    }
    if (is_rsrc) {
      const int64_t size = a->non_resident ? a->nonres.data_size : a->resident.value_length;
      // An empty resource fork is treated as absent here, though getxattr would still find the
      // stream.
      if (size == 0) continue;
      if (uio == nullptr) {
        total += sizeof(kResourceFork);
      } else if (uio_resid(uio) <= 22) {
        err = Q_ERANGE;
        break;
      } else {
        err = uiomove(kResourceFork, sizeof(kResourceFork), uio);
        if (err) break;
      }
      continue;
    }
    // The same tests as in ntfs_xattr_stream_name, so no name is listed that getxattr would refuse
    // as reserved.
    if (ntfs_is_sfm_name(vol, aname, alen) || ntfs_is_wof_stream(ni, aname, alen)) continue;
    uint8_t* out = reinterpret_cast<uint8_t*>(buf);
    // Set anew for each name because it is passed by pointer; it must match the size `buf` was
    // allocated with.
    size_t size = 1021;
    const ssize_t n = ntfs_to_utf8(vol, aname, 2u * alen, &out, &size);
    if (n < 0) {
      // One name that cannot be converted does not fail the whole list.
      ntfs_log_warning(fn, vol->mp, "Skipping unrepresentable name in mft_no 0x%llx (error %d).",
                       static_cast<ull>(ni->mft_no), static_cast<int>(-n));
      continue;
    }
    if (std::strncmp(buf, kSystemPrefix, sizeof(kSystemPrefix) - 1) == 0) continue;
    if (uio == nullptr) {
      total += static_cast<size_t>(n) + 1;
    } else if (uio_resid(uio) < n + 1) {
      // Names already copied stay in the caller's buffer; the uio is not put back.
      err = Q_ERANGE;
      break;
    } else {
      err = uiomove(buf, static_cast<int>(n) + 1, uio);
      if (err) break;
    }
  }
  if (err == 0 && uio == nullptr) *ap->a_size = total;
unmap:
  // The cursor works on the mapped record, so it is closed before the record is unmapped.
  kshim_free(buf);
  ntfs_attr_cursor_close(ctx);
  ntfs_mft_record_unmap(ni);
unlock:
  lck_rw_unlock_shared(ni->lock);
  return err;
}

int ntfs_vnop_getnamedstream(struct vnop_getnamedstream_args* ap) {
  const char* fn = "ntfs_vnop_getnamedstream";
  ntfs_inode* ni = NTFS_I(ap->a_vp);
  if (ni == nullptr) return Q_EINVAL;
  ntfs_volume* vol = ni->vol;
  if (const int err = ntfs_named_stream_refusal(ni, ap->a_name, fn)) return err;
  const bool open = ap->a_operation == 0;
  // Creating the stream (an open of a missing fork) changes the volume: not
  // on a read-only one.
  const bool create = open && !NVolReadOnly(vol);
  // Creating the fork changes the base inode, which needs the lock exclusive. `create` is fixed
  // beforehand so that the unlock at the end matches the lock taken here.
  if (create) {
    lck_rw_lock_exclusive(ni->lock);
  } else {
    lck_rw_lock_shared(ni->lock);
  }
  int err = 0;
  if (NIno(ni, NInoDeleted)) {
    err = Q_ENOENT;
  } else {
    ntfs_inode* sni = nullptr;
    // Options of 0 get the fork or create it when missing; NTFS_XATTR_REPLACE only gets it.
    err = ntfs_attr_inode_get_or_create(ni, AT_DATA, NTFS_AFP_RESOURCE, NTFS_AFP_RESOURCE_LEN, false, false,
                                        create ? 0 : NTFS_XATTR_REPLACE, NTFS_LOCK_SHARED, &sni);
    if (err == Q_ENOENT) {
      err = Q_ENOATTR;
    } else if (err) {
      ntfs_log_error(fn, vol->mp, "Failed to get named stream %s, mft_no 0x%llx (error %d).", ap->a_name,
                     static_cast<ull>(ni->mft_no), err);
    } else {
      // Only the lock is dropped: the vnode reference passes to the caller along with the vnode.
      lck_rw_unlock_shared(sni->lock);
      *ap->a_svpp = sni->vn;
    }
  }
  if (create) {
    lck_rw_unlock_exclusive(ni->lock);
  } else {
    lck_rw_unlock_shared(ni->lock);
  }
  return err;
}

int ntfs_vnop_readlink(struct vnop_readlink_args* ap) {
  const char* fn = "ntfs_vnop_readlink";
  ntfs_inode* ni = NTFS_I(ap->a_vp);
  if (ni == nullptr) return Q_EINVAL;
  ntfs_volume* vol = ni->vol;
  uio_t uio = ap->a_uio;
  lck_rw_lock_shared(ni->lock);
  int err = 0;
  if (ni->link_count == 0 || NIno(ni, NInoDeleted)) {
    err = Q_ENOENT;
  } else if (!S_ISLNK(ni->mode)) {
    err = Q_EINVAL;
  } else if (uio_offset(uio) != 0) {
    ntfs_log_error(fn, vol->mp, "uio_offset(uio) is not zero, returning EINVAL.");
    err = Q_EINVAL;
  } else if (ni->symlink_target != nullptr) {
    // A buffer shorter than the target gets a truncated target, not an error.
    const int64_t n = std::min<int64_t>(uio_resid(uio), ni->symlink_target_len);
    err = uiomove(ni->symlink_target, static_cast<int>(n), uio);
  } else {
    // The SFM form: the target is the unnamed $DATA, read raw.
    lck_spin_lock(ni->size_lock);
    const int64_t s = ni->data_size;
    lck_spin_unlock(ni->size_lock);
    const int64_t start_resid = uio_resid(uio);
    if (s <= 0 || s > kSymlinkMax) {
      ntfs_log_error(fn, vol->mp, "Invalid symbolic link size %lld in mft_no 0x%llx, returning EINVAL.",
                     static_cast<long long>(s), static_cast<ull>(ni->mft_no));
      err = Q_EINVAL;
    } else {
      ntfs_inode* raw = nullptr;
      err = ntfs_raw_inode_get(ni, NTFS_LOCK_SHARED, &raw);
      if (err) {
        ntfs_log_error(fn, vol->mp, "Failed to get raw inode (error %d).", err);
      } else {
        if (!NIno(raw, NInoRaw)) panic("%s(): Requested raw inode but got non-raw one.\n", fn);
        lck_spin_lock(raw->size_lock);
        const int64_t raw_size = raw->data_size;
        lck_spin_unlock(raw->size_lock);
        // Both sizes of the raw inode must agree with the link's before its data is read as the
        // target.
        if (ubc_getsize(raw->vn) < s || raw_size != s) {
          ntfs_log_error(fn, vol->mp, "Symbolic link size 0x%llx does not match its raw data size 0x%llx in mft_no 0x%llx.",
                         static_cast<ull>(s), static_cast<ull>(raw_size), static_cast<ull>(ni->mft_no));
          err = Q_EIO;
        } else {
          err = ntfs_read(raw, uio, 0, true);
          const int64_t moved = start_resid - uio_resid(uio);
          // A full buffer is fine even if the target is longer. With room left, the whole target
          // must have moved: for s = 20 and a 64-byte buffer, 12 bytes moved gives EIO.
          if (err == 0 && uio_resid(uio) != 0 && moved != s) err = Q_EIO;
        }
        ntfs_raw_inode_put(raw, NTFS_LOCK_SHARED);
      }
      if (err) {
        // Zero is the starting offset, as any other was refused above; after a failure the caller
        // sees the uio as it passed it.
        uio_setoffset(uio, 0);
        uio_setresid(uio, start_resid);
        ntfs_log_error(fn, vol->mp, "Failed to read symbolic link data (error %d).", err);
      }
    }
  }
  lck_rw_unlock_shared(ni->lock);
  return err;
}
