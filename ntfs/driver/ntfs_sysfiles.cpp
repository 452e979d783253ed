// System files at mount: the root, the $MFTMirr check, $MFT/$BITMAP,
// $UpCase, $AttrDef, $Bitmap, $Volume, the $LogFile state, hibernation, the
// dirty bit, $Secure and the $Extend files; and their release at unmount.
//
// A problem found here is judged by the volume's error policy: on a
// read-only volume it is a warning and the mount goes on; on a read-write
// volume the policy (on_errors 0x24: refuse) fails the mount.

#include "ntfs/driver/ntfs_sysfiles.h"

#include <algorithm>
#include <cstring>

#include "kvfs/kpi/buf.h"
#include "kvfs/kpi/kern_misc.h"
#include "kvfs/kpi/vfs.h"
#include "kvfs/kpi/vnode.h"
#include "kvfs/kshim_log.h"
#include "ntfs/core/ntfs_log.h"
#include "ntfs/core/ntfs_unistr.h"
#include "ntfs/driver/ntfs_attr.h"
#include "ntfs/driver/ntfs_dirty.h"
#include "ntfs/driver/ntfs_inode.h"
#include "ntfs/driver/ntfs_journal.h"
#include "ntfs/driver/ntfs_logfile.h"
#include "ntfs/driver/ntfs_index.h"
#include "ntfs/driver/ntfs_mft.h"
#include "ntfs/driver/ntfs_page.h"
#include "ntfs/driver/ntfs_secure.h"
#include "ntfs/driver/ntfs_sysctl.h"
#include "ntfs/driver/ntfs_vfsops.h"
#include "ntfs/driver/ntfs_volume.h"
#include "ntfs/layout/ntfs_collate.h"
#include "ntfs/layout/ntfs_index.h"
#include "ntfs/layout/ntfs_mft_record.h"
#include "ntfs/layout/ntfs_quota.h"
#include "ntfs/layout/ntfs_usa.h"
#include "platform/errno/qerrno.h"

namespace {

constexpr char kFn[] = "ntfs_system_inodes_get";
// These names have no terminator; callers pass the length next to them, 4 for $SDS and 2 for $J.
constexpr ntfschar kSDS[] = {'$', 'S', 'D', 'S'};
constexpr ntfschar kSDH[] = {'$', 'S', 'D', 'H'};
constexpr ntfschar kSII[] = {'$', 'S', 'I', 'I'};
constexpr ntfschar kMax[] = {'$', 'M', 'a', 'x'};
constexpr ntfschar kJ[] = {'$', 'J'};
constexpr ntfschar kO[] = {'$', 'O'};
constexpr ntfschar kQ[] = {'$', 'Q'};
constexpr ntfschar kR[] = {'$', 'R'};

unsigned long long U(uint64_t v) { return static_cast<unsigned long long>(v); }

// The UTF-16 form of an ASCII name.
struct Name16 {
  ntfschar units[32];
  uint32_t len;
};
// Widens one char to one unit and does not add a terminator. Input past 32 characters is dropped
// without notice, so a longer name would be searched for in its cut form. "hiberfil.sys" gives len
// 12.
Name16 Ascii(const char* s) {
  Name16 n{};
  while (s[n.len] != '\0' && n.len < 32) {
    n.units[n.len] = static_cast<ntfschar>(s[n.len]);
    n.len++;
  }
  return n;
}

// The error reaction to a problem `p` with advice `a`: 0 to go on (the
// volume marked at `line` when given), or `refusal` to fail the mount.
int React(ntfs_volume* vol, const char* p, const char* a, int line, int refusal) {
  // Read-only is tested first, so on such a volume on_errors is not looked at and the mount is
  // never refused from here.
  if (NVolReadOnly(vol)) {
    ntfs_log_warning(kFn, vol->mp, "%s.  Will not be able to remount read-write%s", p, a);
  } else if (vol->on_errors & ON_ERRORS_FAIL_MOUNT) {
    ntfs_log_error(kFn, vol->mp, "%s%s", p, a);
    return refusal;
  } else if (vol->on_errors & (ON_ERRORS_REMOUNT_RO | ON_ERRORS_CONTINUE)) {
    // Both the mount and the volume are marked, because the later steps ask the volume: once it is
    // read-only, the steps that set the dirty bit, empty the log, mark quotas and stamp the change
    // journal are passed over.
    vfs_setflags(vol->mp, MNT_RDONLY);
    NVolSetFlags(vol, NTFS_VOL_READONLY);
    ntfs_log_error(kFn, vol->mp, "%s.  Mounting read-only%s", p, a);
  } else {
    ntfs_log_error(kFn, vol->mp, "%s and neither on_errors=continue nor on_errors=remount-ro was specified%s", p, a);
    return refusal;
  }
  // A line of 0 lets the mount go on without recording an error on the volume. That matters to
  // step 14, which sets the dirty bit whenever errors are recorded.
  if (line != 0) NVolSetErrors(vol, "ntfs_vfsops", line);
  return 0;
}

// ---- attaching ------------------------------------------------------------------------

// Takes a use reference on an inode's vnode and drops the getter's I/O
// reference and lock.
void Keep(ntfs_inode* ni, int lock) {
  // The use reference is taken while the getter's I/O reference still holds the vnode. With the
  // order turned round, the vnode could be recycled between the two calls.
  if (vnode_ref(ni->vn) != 0) ntfs_log_error(kFn, ni->vol->mp, "vnode_ref() failed!");
  // Only an exclusive lock is dropped here. A caller whose getter returned no lock passes
  // NTFS_LOCK_NONE.
  if (lock == NTFS_LOCK_EXCLUSIVE) lck_rw_unlock_exclusive(ni->lock);
  vnode_put(ni->vn);
}

}  // namespace

int ntfs_inode_attach(ntfs_volume* vol, uint64_t mft_no, ntfs_inode** out, vnode_t parent) {
  ntfs_inode* ni = nullptr;
  // The getter returns the inode locked and with an I/O reference, and Keep trades both for a
  // lasting use reference. The caller's slot is written only on success, so a null slot later
  // means that the file did not load, which the mount uses to choose its message.
  int err = ntfs_inode_get(vol, mft_no, true, NTFS_LOCK_EXCLUSIVE, &ni, parent, nullptr);
  if (err != 0) {
    ntfs_log_error("ntfs_inode_attach", vol->mp, "Failed to load inode 0x%llx.", U(mft_no));
    return err;
  }
  Keep(ni, NTFS_LOCK_EXCLUSIVE);
  *out = ni;
  return 0;
}

int ntfs_attr_inode_attach(ntfs_inode* base, uint32_t type, const ntfschar* name, uint32_t name_len,
                           ntfs_inode** out) {
  ntfs_inode* ni = nullptr;
  // The attribute inode is held by a use reference on its own vnode, separate from the base's. It
  // therefore needs its own slot and its own ntfs_inode_detach.
  int err = ntfs_attr_inode_get_or_create(base, type, name, name_len, true, false, NTFS_XATTR_REPLACE,
                                          NTFS_LOCK_EXCLUSIVE, &ni);
  if (err != 0) {
    ntfs_log_error("ntfs_attr_inode_attach", base->vol->mp,
                   "Failed to load attribute inode 0x%llx, attribute type 0x%x, name length 0x%x.", U(base->mft_no),
                   type, name_len);
    return err;
  }
  Keep(ni, NTFS_LOCK_EXCLUSIVE);
  *out = ni;
  return 0;
}

int ntfs_index_inode_attach(ntfs_inode* base, const ntfschar* name, uint32_t name_len, ntfs_inode** out) {
  ntfs_inode* ni = nullptr;
  // Unlike the two getters above, this one hands back no lock, only the I/O reference, hence
  // NTFS_LOCK_NONE below.
  int err = ntfs_index_inode_get(base, name, name_len, true, &ni);
  if (err != 0) {
    ntfs_log_error("ntfs_index_inode_attach", base->vol->mp, "Failed to load index inode 0x%llx, name length 0x%x.",
                   U(base->mft_no), name_len);
    return err;
  }
  Keep(ni, NTFS_LOCK_NONE);
  *out = ni;
  return 0;
}

// Gives back what Keep took and empties the slot. A null slot is skipped, so a volume whose mount
// stopped halfway can be released with the same calls, and a second detach of one slot does
// nothing.
void ntfs_inode_detach(ntfs_inode** slot) {
  ntfs_inode* ni = *slot;
  if (ni == nullptr) return;
  *slot = nullptr;
  vnode_t vn = ni->vn;
  // With no vnode there is no vnode reclaim to free the inode later, so it is reclaimed directly.
  if (vn == nullptr) {
    ntfs_inode_reclaim(ni);
    return;
  }
  // The short I/O reference keeps the vnode valid while the use reference goes and the recycle is
  // requested; the put comes last so that the vnode can then be reclaimed. If the vnode can no
  // longer be got, just the use reference is dropped.
  if (vnode_get(vn) == 0) {
    vnode_rele(vn);
    vnode_recycle(vn);
    vnode_put(vn);
  } else {
    vnode_rele(vn);
  }
}

// ---- names in a directory at mount ---------------------------------------------------

namespace {

// Walks one index node's entries for `name`: 0 with *mref on a match, 1 with
// *child the VCN to descend into, ENOENT at a leaf without a match, EIO.
int SearchNode(ntfs_volume* vol, const uint8_t* hdr, const uint8_t* node_end, const Name16& name, uint64_t* mref,
               int64_t* child) {
  // Both numbers count from hdr, not from the start of the block: the offset of the first entry
  // and the end of the used area. An offset at or past the end leaves no room even for the end
  // entry, and a length beyond node_end would lead the walk out of the buffer.
  const uint32_t entries = ntfs_get_le32(hdr);
  const uint32_t length = ntfs_get_le32(hdr + 4);
  if (uint64_t{entries} >= length || hdr + length > node_end) return Q_EIO;
  const uint8_t* end = hdr + length;
  for (const uint8_t* e = hdr + entries; e < end;) {
    // This must come before the entry's fields are read, as the key, the child VCN and the step to
    // the next entry below all rely on it.
    if (!ntfs_index_entry_check_filename(e, hdr, end)) return Q_EIO;
    const uint16_t elen = ntfs_get_le16(e + 8);
    const uint16_t flags = ntfs_get_le16(e + 12);
    // The end entry has no key and sorts after every name, so it keeps this -1 and is treated as
    // the first entry greater than the name.
    int rc = -1;
    if (!(flags & INDEX_ENTRY_END)) {
      const uint8_t* key = e + NTFS_INDEX_ENTRY_HEADER_SIZE;
      // In a file name key the length in UTF-16 units is at byte 64 and the name itself starts at
      // byte 66.
      const uint8_t klen = key[64];
      const auto* kname = reinterpret_cast<const ntfschar*>(key + 66);
      // Collation uses the volume's upcase table, so lookups belong after step 4 of the mount,
      // which loads it. The first one there is the search for hiberfil.sys in step 13.
      rc = ntfs_name_collate(name.units, name.len, kname, klen, 1, false, vol->upcase, vol->upcase_len);
      if (rc == 0) {
        *mref = ntfs_get_le64(e);
        return 0;
      }
    }
    // Entries are sorted, so once the name sorts before an entry it can only be in the subtree
    // below that entry, and without a subtree it is absent. The child's VCN is the last 8 bytes of
    // the entry, so the entry must hold at least its header and those 8 bytes.
    if (rc < 0) {
      if (!(flags & INDEX_ENTRY_NODE)) return Q_ENOENT;
      if (elen < NTFS_INDEX_ENTRY_HEADER_SIZE + 8) return Q_EIO;
      *child = static_cast<int64_t>(ntfs_get_le64(e + elen - 8));
      return 1;
    }
    if (flags & INDEX_ENTRY_END) return Q_ENOENT;
    e += elen;
  }
  // The walk ran out of entries without meeting an end entry, which a sound node always has.
  return Q_EIO;
}

}  // namespace

// Searches the index root first and then goes down one block per level. Q_ENOENT means only that
// the name is absent; damage gives Q_EIO, so callers can treat a missing file as normal. The
// callers here hold the directory's lock, shared, across the call.
int ntfs_sysfile_lookup(ntfs_inode* dir, const char* ascii_name, uint64_t* mref) {
  ntfs_volume* vol = dir->vol;
  const Name16 name = Ascii(ascii_name);
  ntfs_mft_record* m = nullptr;
  int err = ntfs_mft_record_map(dir, &m);
  if (err != 0) return err;
  uint8_t* root = nullptr;
  uint32_t root_len = 0;
  {
    ntfs_attr_cursor ctx;
    ntfs_attr_cursor_init(&ctx, dir, m);
    err = ntfs_attr_lookup(AT_INDEX_ROOT, NTFS_I30, NTFS_I30_LEN, 0, nullptr, 0, &ctx);
    // The value must hold the 16 bytes of the index root and the 16 of the index header that
    // follows, which is where the search below begins.
    if (err == 0 && (ctx.a->non_resident || ctx.a->resident.value_length < 32)) err = Q_EIO;
    if (err == 0) {
      root_len = ctx.a->resident.value_length;
      // The root is copied so that the mft record can be unmapped before the search and before the
      // index inode is opened and its blocks are read.
      root = static_cast<uint8_t*>(kshim_alloc(root_len));
      if (root == nullptr) {
        err = Q_ENOMEM;
      } else {
        memcpy(root, ntfs_attr_value(ctx.a), root_len);
      }
    }
    ntfs_attr_cursor_release(&ctx);
  }
  ntfs_mft_record_unmap(dir);
  // A directory without an index root is damaged. Passing Q_ENOENT on would read as "no such
  // name", and a caller would take the file for absent.
  if (err != 0) return err == Q_ENOENT ? Q_EIO : err;
  int64_t child = -1;
  err = SearchNode(vol, root + 16, root + root_len, name, mref, &child);
  kshim_free(root);
  // The value 1 means "descend". A name found or ruled out in the root ends here, so a small
  // directory never needs its index inode.
  if (err != 1) return err;
  ntfs_inode* idx = nullptr;
  const int ierr = ntfs_index_inode_get(dir, NTFS_I30, NTFS_I30_LEN, false, &idx);
  if (ierr != 0) return ierr;
  const uint32_t bsize = idx->block_size;
  auto* block = static_cast<uint8_t*>(kshim_alloc(bsize));
  if (block == nullptr) {
    vnode_put(idx->vn);
    return Q_ENOMEM;
  }
  // A B-tree of depth above 32 is a loop.
  for (int depth = 0; err == 1; depth++) {
    // Blocks are read at depths 0 to 32, 33 in all, before the walk gives up. A negative child VCN
    // is refused before it is turned into a position.
    if (depth > 32 || child < 0) {
      err = Q_EIO;
      break;
    }
    // Child VCNs count in the index's own unit, which the shift turns into bytes: with a shift of
    // 12, child 3 begins at byte 12288.
    const int64_t pos = child << idx->index_vcn_size_shift;
    err = ntfs_attr_read_bytes(idx, pos, bsize, block);
    if (err != 0) break;
    // A block records its own VCN. Comparing it with the one asked for catches a block that is
    // well formed but belongs elsewhere, which the magic alone would let through.
    if (ntfs_get_le32(block) != NTFS_MAGIC_INDX ||
        static_cast<int64_t>(ntfs_get_le64(block + 16)) != child) {
      err = Q_EIO;
      break;
    }
    err = SearchNode(vol, block + NTFS_INDEX_BLOCK_HEADER_SIZE, block + bsize, name, mref, &child);
  }
  kshim_free(block);
  vnode_put(idx->vn);
  return err;
}

// ---- the steps ------------------------------------------------------------------------

namespace {

// Compares the records $MFTMirr holds with those of $MFT (step 2).
int CheckMirror(ntfs_volume* vol) {
  // Works on private copies of both sets of records. All loops stop at the first error, and both
  // buffers are freed at the single exit.
  const uint32_t rs = vol->mft_record_size;
  const uint32_t n = vol->mftmirr_size;
  auto* mirr = static_cast<uint8_t*>(kshim_alloc(size_t{rs} * n));
  auto* mft = static_cast<uint8_t*>(kshim_alloc(size_t{rs} * n));
  if (mirr == nullptr || mft == nullptr) {
    ntfs_log_error(kFn, vol->mp, "Failed to allocate temporary mft mirror buffer.");
    kshim_free(mirr);
    kshim_free(mft);
    return Q_ENOMEM;
  }
  int err = 0;
  ntfs_inode* mi = vol->mftmirr_ni;
  // The runlist: first run at mftmirr_lcn, covering those records.
  lck_rw_lock_shared(mi->rl.lock);
  int64_t clusters = 0;
  // This variant takes no lock itself, so the runlist lock is held around it. It also returns how
  // many clusters follow in the same run.
  const LCN lcn = ntfs_attr_vcn_to_lcn_nolock(mi, 0, false, &clusters);
  lck_rw_unlock_shared(mi->rl.lock);
  // The first run alone must cover the mirrored records. Four records of 1024 bytes need 4096
  // bytes, so one 4096-byte cluster is enough, while with 512-byte clusters a first run of 7 would
  // be refused.
  if (lcn == LCN_RL_NOT_MAPPED || lcn == LCN_ENOENT) {
    ntfs_log_error(kFn, vol->mp, "$MFTMirr run list is NULL.");
    err = Q_EIO;
  } else if (lcn != vol->mftmirr_lcn ||
             (clusters << vol->cluster_size_shift) < static_cast<int64_t>(uint64_t{rs} * n)) {
    ntfs_log_error(kFn, vol->mp, "$MFTMirr location mismatch.  Run chkdsk.");
    err = Q_EIO;
  }
  if (err == 0) {
    err = ntfs_attr_read_bytes(mi, 0, rs * n, mirr);
    if (err != 0) ntfs_log_error(kFn, vol->mp, "Failed to read $MFTMirr records %d-%d (error %d).", 0, n - 1, err);
  }
  for (uint32_t i = 0; err == 0 && i < n; i++) {
    uint8_t* r = mirr + size_t{i} * rs;
    // The flags are read before the fixup, which changes only the last two bytes of a sector and
    // so not byte 22. A record that is not in use may fail the fixup without failing the check.
    const bool in_use = ntfs_get_le16(r + 22) & MFT_RECORD_IN_USE;
    if (ntfs_usa_check_after_read(r, rs) != 0 && in_use) {
      ntfs_log_error(kFn, vol->mp, "Incomplete multi sector transfer detected in mft mirror record %d.", i);
      err = Q_EIO;
    } else if (in_use && ntfs_get_le32(r) == NTFS_MAGIC_BAAD) {
      ntfs_log_error(kFn, vol->mp, "Incomplete multi sector transfer detected in mft mirror record %d.", i);
      err = Q_EIO;
    }
  }
  for (uint32_t i = 0; err == 0 && i < n; i++) {
    err = ntfs_mft_record_copy_raw(vol, i, mft + size_t{i} * rs);
    if (err != 0) ntfs_log_error(kFn, vol->mp, "Failed to read $MFT records %d (error %d).", i, err);
  }
  for (uint32_t i = 0; err == 0 && i < n; i++) {
    const uint8_t* a = mft + size_t{i} * rs;
    const uint8_t* b = mirr + size_t{i} * rs;
    const bool a_in_use = ntfs_get_le16(a + 22) & MFT_RECORD_IN_USE;
    if (a_in_use && ntfs_get_le32(a) == NTFS_MAGIC_BAAD) {
      ntfs_log_error(kFn, vol->mp, "Incomplete multi sector transfer detected in mft record %d.", i);
      err = Q_EIO;
      break;
    }
    // Only the bytes in use are compared, since what lies behind them may differ harmlessly. The
    // length comes from the $MFT record, else from the mirror's, if it lies between 48 and the
    // record size; otherwise the whole record counts. With 416 bytes used of 1024, 416 are
    // compared.
    uint32_t len = rs;
    const uint32_t la = ntfs_get_le32(a + 24), lb = ntfs_get_le32(b + 24);
    if (ntfs_get_le32(a) != NTFS_MAGIC_BAAD && la >= 48 && la <= rs) {
      len = la;
    } else if (ntfs_get_le32(b) != NTFS_MAGIC_BAAD && lb >= 48 && lb <= rs) {
      len = lb;
    }
    if (memcmp(a, b, len) != 0) {
      ntfs_log_error(kFn, vol->mp, "$MFT and $MFTMirr (record %d) do not match.  Run chkdsk.", i);
      err = Q_EIO;
    }
  }
  kshim_free(mirr);
  kshim_free(mft);
  return err;
}

// Leaves the volume with a table of its own or with the driver's shared default. A volume table
// that cannot be read is not fatal as long as the default exists.
int LoadUpcase(ntfs_volume* vol) {
  ntfs_inode* ni = nullptr;
  int err = ntfs_inode_get(vol, FILE_UpCase, true, NTFS_LOCK_EXCLUSIVE, &ni, vol->root_ni->vn, nullptr);
  ntfschar* table = nullptr;
  uint32_t len = 0;
  if (err == 0) {
    lck_spin_lock(ni->size_lock);
    const int64_t size = ni->data_size;
    lck_spin_unlock(ni->size_lock);
    // 0x20000 bytes are 65536 units of two bytes, one for each UTF-16 value. An odd size would cut
    // a unit in half.
    if (size < 1 || size > 0x20000 || (size & 1) != 0) {
      err = Q_EINVAL;
    } else {
      len = static_cast<uint32_t>(size / 2);
      table = static_cast<ntfschar*>(kshim_alloc(static_cast<size_t>(size)));
      err = table == nullptr ? Q_ENOMEM : ntfs_attr_read_bytes(ni, 0, static_cast<uint32_t>(size), reinterpret_cast<uint8_t*>(table));
    }
    lck_rw_unlock_exclusive(ni->lock);
    vnode_put(ni->vn);
  }
  // Held from fetching the default table until ntfs_default_upcase_take has counted this volume as
  // a user, so that the shared table cannot go away in between.
  lck_mtx_lock(ntfs_lock);
  const ntfschar* dflt = ntfs_default_upcase_get();
  // If the two agree over the shorter of their lengths, the private copy is freed and the default
  // is shared, with the default's length.
  if (err == 0 && dflt != nullptr &&
      memcmp(table, dflt, sizeof(ntfschar) * std::min<uint32_t>(len, NTFS_DEFAULT_UPCASE_LEN)) == 0) {
    kshim_free(table);
    table = nullptr;
  }
  if (err == 0 && table != nullptr) {
    vol->upcase = table;
    vol->upcase_len = len;
    // Records who owns the table: 0 for the volume's own allocation, 1 for the shared default,
    // which must not be freed as if it belonged to the volume.
    vol->upcase_is_default = 0;
  } else if (dflt != nullptr) {
    if (err != 0) {
      kshim_free(table);
      ntfs_log_error("ntfs_upcase_load", vol->mp,
                     "Failed to load $UpCase from the volume (error %d).  Using NTFS driver default upcase table instead.",
                     err);
    }
    ntfs_default_upcase_take();
    vol->upcase = const_cast<ntfschar*>(dflt);
    vol->upcase_len = NTFS_DEFAULT_UPCASE_LEN;
    vol->upcase_is_default = 1;
    // The default stands in for the failed load, so the error is cleared and the mount goes on.
    err = 0;
  } else {
    kshim_free(table);
    ntfs_log_error(kFn, vol->mp, "Failed to initialize upcase table.");
  }
  lck_mtx_unlock(ntfs_lock);
  return err;
}

// There is no built-in table to fall back on here, so in contrast to $UpCase a failure ends the
// mount.
int LoadAttrdef(ntfs_volume* vol) {
  ntfs_inode* ni = nullptr;
  int err = ntfs_inode_get(vol, FILE_AttrDef, true, NTFS_LOCK_EXCLUSIVE, &ni, vol->root_ni->vn, nullptr);
  if (err == 0) {
    lck_spin_lock(ni->size_lock);
    const int64_t size = ni->data_size;
    lck_spin_unlock(ni->size_lock);
    // The upper bound keeps the size within the 32-bit attrdef_size.
    if (size < 1 || size > INT32_MAX) {
      err = Q_EINVAL;
    } else {
      vol->attrdef = static_cast<uint8_t*>(kshim_alloc(static_cast<size_t>(size)));
      err = vol->attrdef == nullptr ? Q_ENOMEM : ntfs_attr_read_bytes(ni, 0, static_cast<uint32_t>(size), vol->attrdef);
      // The size is stored only after the whole table was read. On an error the buffer is freed
      // and the pointer cleared, so no half-read table stays on the volume.
      if (err == 0) vol->attrdef_size = static_cast<int32_t>(size);
    }
    lck_rw_unlock_exclusive(ni->lock);
    vnode_put(ni->vn);
  }
  if (err != 0) {
    kshim_free(vol->attrdef);
    vol->attrdef = nullptr;
    ntfs_log_error(kFn, vol->mp, "Failed to initialize attribute definitions table.");
  }
  return err;
}

// Takes the version, flags, name and UUID source from the $Volume record. Once the record is
// mapped, failures only set err, so that the cursor release and the unmap at the end run on every
// path.
int LoadVolume(ntfs_volume* vol) {
  const char* fn = "ntfs_volume_load";
  int err = ntfs_inode_attach(vol, FILE_Volume, &vol->vol_ni, vol->root_ni->vn);
  if (err != 0) {
    ntfs_log_error(fn, vol->mp, "Failed to load $Volume.");
    return err;
  }
  ntfs_inode* ni = vol->vol_ni;
  ntfs_mft_record* m = nullptr;
  err = ntfs_mft_record_map(ni, &m);
  if (err != 0) {
    ntfs_log_error(fn, vol->mp, "Failed to map mft record for $Volume.");
    return err;
  }
  ntfs_attr_cursor ctx;
  ntfs_attr_cursor_init(&ctx, ni, m);
  err = ntfs_attr_lookup(AT_VOLUME_INFORMATION, AT_NO_NAME, 0, 0, nullptr, 0, &ctx);
  if (err != 0) {
    ntfs_log_error(fn, vol->mp, "Failed to lookup volume information attribute in $Volume.");
  } else {
    const ntfs_attr_record* a = ctx.a;
    const uint64_t aofs = static_cast<uint64_t>(reinterpret_cast<const uint8_t*>(a) - reinterpret_cast<const uint8_t*>(ctx.m));
    // The value must reach 12 bytes, because the flags read below are at bytes 10 and 11. Value,
    // attribute and record are each checked to contain the part inside before the value is
    // touched.
    if (a->non_resident || a->resident.value_length < 12 ||
        uint64_t{a->resident.value_offset} + a->resident.value_length > a->length ||
        aofs + a->length > vol->mft_record_size) {
      ntfs_log_error(fn, vol->mp, "Volume information attribute in $Volume is corrupt.  Run chkdsk.");
      err = Q_EIO;
    } else {
      const uint8_t* v = ntfs_attr_value(a);
      vol->major_ver = v[8];
      vol->minor_ver = v[9];
      vol->vol_flags = ntfs_get_le16(v + 10);
    }
  }
  if (err == 0) {
    // Attributes are stored in order of type and the volume name comes before the volume
    // information, so the search has to start again from the front.
    ntfs_attr_cursor_rewind(&ctx);
    const int nerr = ntfs_attr_lookup(AT_VOLUME_NAME, AT_NO_NAME, 0, 0, nullptr, 0, &ctx);
    uint8_t* utf8 = nullptr;
    size_t utf8_size = 0;
    // A volume without a name is normal. It gets a one-byte buffer, and name_len is 1 because the
    // length includes the terminator.
    if (nerr == Q_ENOENT) {
      utf8 = static_cast<uint8_t*>(kshim_alloc(1));
      utf8_size = 1;
      if (utf8 == nullptr) err = Q_ENOMEM;
    } else if (nerr != 0) {
      ntfs_log_error(fn, vol->mp, "Failed to lookup volume name attribute in $Volume.");
      err = nerr;
    } else if (ctx.a->non_resident || uint64_t{ctx.a->resident.value_offset} + ctx.a->resident.value_length > ctx.a->length ||
               (ctx.a->resident.value_length & 1)) {
      ntfs_log_error(fn, vol->mp, "Volume name attribute in $Volume is corrupt.  Run chkdsk.");
      err = Q_EIO;
    } else {
      // The result is the length in bytes without the terminator, or a negative errno. A name of
      // four ASCII letters returns 4 and is stored with name_len 5.
      const ssize_t n = ntfs_to_utf8(vol, reinterpret_cast<const ntfschar*>(ntfs_attr_value(ctx.a)),
                                     ctx.a->resident.value_length, &utf8, &utf8_size);
      if (n < 0) {
        ntfs_log_error(fn, vol->mp, "Failed to convert volume name to UTF-8 (error %d).", static_cast<int>(-n));
        err = static_cast<int>(-n);
      } else {
        utf8_size = static_cast<size_t>(n) + 1;
      }
    }
    if (err == 0) {
      vol->name = reinterpret_cast<char*>(utf8);
      vol->name_len = static_cast<uint32_t>(utf8_size);
    } else {
      kshim_free(utf8);
    }
  }
  if (err == 0) {
    // The UUID: from $OBJECT_ID, else derived from the serial number.
    ntfs_attr_cursor_rewind(&ctx);
    // A missing or malformed object id is not an error; the UUID then comes from the serial
    // number, if there is one.
    const int oerr = ntfs_attr_lookup(AT_OBJECT_ID, AT_NO_NAME, 0, 0, nullptr, 0, &ctx);
    if (oerr == 0 && !ctx.a->non_resident && ctx.a->resident.value_length >= 16 &&
        uint64_t{ctx.a->resident.value_offset} + ctx.a->resident.value_length <= ctx.a->length) {
      const uint8_t* g = ntfs_attr_value(ctx.a);
      // The first three fields of a GUID are stored little-endian, while a UUID is big-endian
      // throughout. Stored bytes 33 22 11 00 become 00 11 22 33; the last eight bytes keep their
      // order.
      const uint8_t swapped[16] = {g[3], g[2], g[1], g[0], g[5], g[4], g[7], g[6],
                                   g[8], g[9], g[10], g[11], g[12], g[13], g[14], g[15]};
      memcpy(vol->uuid, swapped, 16);
      NVolSetFlags(vol, NTFS_VOL_UUID_VALID);
    } else if (vol->serial_no != 0) {
      NVolSetFlags(vol, NTFS_VOL_UUID_FROM_SERIAL);  // derived when asked (ntfs_volume_uuid)
    }
  }
  ntfs_attr_cursor_release(&ctx);
  ntfs_mft_record_unmap(ni);
  return err;
}

}  // namespace

// Returns the stored UUID if there is one, else builds one from the serial number, which gives the
// same result at each call. Returns false, with uuid untouched, when the volume has neither.
bool ntfs_volume_uuid(const ntfs_volume* vol, uint8_t uuid[16]) {
  const uint32_t flags = vol->flags.load();
  if ((flags & NTFS_VOL_UUID_VALID) != 0) {
    memcpy(uuid, vol->uuid, 16);
    return true;
  }
  if ((flags & NTFS_VOL_UUID_FROM_SERIAL) == 0) return false;
  static const uint8_t ns[16] = {0xb3, 0xe2, 0x0f, 0x39, 0xf2, 0x92, 0x11, 0xd6,
                                 0x97, 0xa4, 0x00, 0x30, 0x65, 0x43, 0xec, 0xac};
  uint8_t serial[8];
  // The serial number is put into a fixed byte order first, so the hash does not depend on the
  // machine.
  ntfs_put_le64(serial, vol->serial_no);
  CC_SHA1_CTX sha;
  unsigned char digest[CC_SHA1_DIGEST_LENGTH];
  CC_SHA1_Init(&sha);
  CC_SHA1_Update(&sha, ns, sizeof ns);
  CC_SHA1_Update(&sha, "NTFS", 4);
  CC_SHA1_Update(&sha, serial, sizeof serial);
  CC_SHA1_Final(digest, &sha);
  // Only the first 16 of the 20 digest bytes are used. The two lines below set the version to 5
  // and the variant bits of a name-based UUID: 0x3C in byte 6 becomes 0x5C, and 0xC7 in byte 8
  // becomes 0x87.
  memcpy(uuid, digest, 16);
  uuid[6] = static_cast<uint8_t>((uuid[6] & 0x0F) | 0x50);
  uuid[8] = static_cast<uint8_t>((uuid[8] & 0x3F) | 0x80);
  return true;
}

namespace {

// Hibernation (step 13): 0 and *hibernated, or an errno.
int HibernationStatus(ntfs_volume* vol, bool* hibernated) {
  *hibernated = false;
  const char* fn = "ntfs_windows_hibernation_status_check";
  uint64_t mref = 0;
  lck_rw_lock_shared(vol->root_ni->lock);
  int err = ntfs_sysfile_lookup(vol->root_ni, "hiberfil.sys", &mref);
  lck_rw_unlock_shared(vol->root_ni->lock);
  // Without the file Windows cannot be hibernated, so this is the normal answer and not a failure.
  if (err == Q_ENOENT) return 0;
  if (err != 0) {
    ntfs_log_error(fn, vol->mp, "Failed to find inode number for hiberfil.sys.");
    return err;
  }
  ntfs_inode* ni = nullptr;
  // The index gives a full reference with a sequence number in its top 16 bits, and the inode is
  // found by the record number alone: 0x0005000000000123 names record 0x123.
  err = ntfs_inode_get(vol, ntfs_mref_record(mref), false, NTFS_LOCK_SHARED, &ni, vol->root_ni->vn, nullptr);
  if (err != 0) {
    ntfs_log_error(fn, vol->mp, "Failed to load hiberfil.sys.");
    return err;
  }
  int result = 0;
  *hibernated = true;
  lck_spin_lock(ni->size_lock);
  const int64_t size = ni->data_size;
  lck_spin_unlock(ni->size_lock);
  // The answer was set to hibernated before this, so a file too short to hold the 4096-byte header
  // counts as hibernated.
  if (size >= 4096) {
    auto* page = static_cast<uint8_t*>(kshim_alloc(4096));
    err = page == nullptr ? Q_ENOMEM : ntfs_attr_read_bytes(ni, 0, 4096, page);
    if (err != 0) {
      ntfs_log_error(fn, vol->mp, "Failed to read from hiberfil.sys.");
      result = err;
    } else if (memcmp(page, "hibr", 4) == 0) {
      *hibernated = true;
    } else if (memcmp(page, "wake", 4) == 0 || memcmp(page, "WAKE", 4) == 0 || memcmp(page, "RSTR", 4) == 0) {
      *hibernated = false;
    } else {
      *hibernated = false;
      // The header carries no known mark. It counts as not hibernated only if all 1024 words, the
      // whole 4096 bytes, are zero; any other content is taken as a hibernated system.
      for (uint32_t i = 0; i < 1024; i++) {
        if (ntfs_get_le32(page + 4 * i) != 0) {
          *hibernated = true;
          break;
        }
      }
    }
    kshim_free(page);
  }
  lck_rw_unlock_shared(ni->lock);
  vnode_put(ni->vn);
  return result;
}

// $Secure (step 17).
int LoadSecure(ntfs_volume* vol) {
  const char* fn = "ntfs_secure_load";
  int err = ntfs_inode_attach(vol, FILE_Secure, &vol->secure_ni, vol->root_ni->vn);
  if (err != 0) {
    ntfs_log_error(fn, vol->mp, "Failed to load $Secure.");
    return err;
  }
  ntfs_inode* ni = vol->secure_ni;
  ntfs_mft_record* m = nullptr;
  err = ntfs_mft_record_map(ni, &m);
  if (err != 0) {
    ntfs_log_error(fn, vol->mp, "Failed to map mft record for $Secure.");
    return err;
  }
  // Stays false when the record is not in use or its file name is not $Secure. The streams are
  // then not opened and their slots stay null, yet the load succeeds.
  bool named = false;
  if (m->flags & MFT_RECORD_IN_USE) {
    ntfs_attr_cursor ctx;
    ntfs_attr_cursor_init(&ctx, ni, m);
    const int lerr = ntfs_attr_lookup(AT_FILE_NAME, nullptr, 0, 0, nullptr, 0, &ctx);
    if (lerr != 0 && lerr != Q_ENOENT) {
      ntfs_log_error(fn, vol->mp, "Failed to look up filename attribute in $Secure (error %d).", lerr);
      err = lerr;
    } else if (lerr == 0 && !ctx.a->non_resident && ctx.a->resident.value_length >= 66 &&
               uint64_t{ctx.a->resident.value_offset} + ctx.a->resident.value_length <= ctx.a->length) {
      const uint8_t* v = ntfs_attr_value(ctx.a);
      // The length byte is checked against the value before the name is compared: the seven units
      // of "$Secure" need 66 + 14 = 80 bytes.
      const Name16 want = Ascii("$Secure");
      named = v[64] == want.len && uint32_t{66} + 2u * v[64] <= ctx.a->resident.value_length &&
              ntfs_names_equal(reinterpret_cast<const ntfschar*>(v + 66), v[64], want.units, want.len,
                               NVolCaseSensitive(vol), vol->upcase, vol->upcase_len);
    }
    ntfs_attr_cursor_release(&ctx);
  }
  ntfs_mft_record_unmap(ni);
  if (err == 0 && named) {
    // The stream and the two indexes are opened in turn, and the first failure stops the rest.
    // Those already open stay in their slots for ntfs_system_inodes_put.
    err = ntfs_attr_inode_attach(ni, AT_DATA, kSDS, 4, &vol->secure_sds_ni);
    if (err != 0) ntfs_log_error(fn, vol->mp, "Failed to load $Secure/$SDS data attribute (error %d).", err);
    if (err == 0) {
      err = ntfs_index_inode_attach(ni, kSDH, 4, &vol->secure_sdh_ni);
      if (err != 0) ntfs_log_error(fn, vol->mp, "Failed to load $Secure/$SDH index (error %d).", err);
    }
    if (err == 0) {
      err = ntfs_index_inode_attach(ni, kSII, 4, &vol->secure_sii_ni);
      if (err != 0) ntfs_log_error(fn, vol->mp, "Failed to load $Secure/$SII index (error %d).", err);
    }
    // Only a writable volume hands out new ids; a read-only mount does not
    // depend on $SII being sound.
    if (err == 0 && !NVolReadOnly(vol)) {
      err = ntfs_next_security_id_init(vol, &vol->next_security_id);
      if (err != 0) ntfs_log_error(fn, vol->mp, "Failed to determine next security_id (error %d).", err);
    }
  }
  if (err == 0) NVolSetFlags(vol, NTFS_VOL_SECURE_HANDLED);
  return err;
}

// One $Extend file: 0 (possibly absent: *slot stays null), or an errno.
int LoadExtendFile(ntfs_volume* vol, const char* name, ntfs_inode** slot, const char* fn) {
  uint64_t mref = 0;
  // The directory lock covers only the lookup. It is dropped before the attach, which takes the
  // lock of the file's own inode.
  lck_rw_lock_shared(vol->extend_ni->lock);
  int err = ntfs_sysfile_lookup(vol->extend_ni, name, &mref);
  lck_rw_unlock_shared(vol->extend_ni->lock);
  if (err == Q_ENOENT) return 0;
  if (err != 0) {
    ntfs_log_error(fn, vol->mp, "Failed to find inode number for %s.", name);
    return err;
  }
  err = ntfs_inode_attach(vol, ntfs_mref_record(mref), slot, vol->extend_ni->vn);
  if (err != 0) ntfs_log_error(fn, vol->mp, "Failed to load %s.", name);
  return err;
}

int LoadUsnJrnl(ntfs_volume* vol) {
  const char* fn = "ntfs_usnjrnl_load";
  int err = LoadExtendFile(vol, "$UsnJrnl", &vol->usnjrnl_ni, fn);
  if (err != 0) return err;
  // With no journal, or one that is being deleted, there is nothing to stamp. Setting the flag
  // makes ntfs_usnjrnl_stamp return at once; without it the null slots would make that call fail
  // with Q_EINVAL.
  if (vol->usnjrnl_ni == nullptr || (vol->vol_flags & VOLUME_DELETE_USN_UNDERWAY)) {
    NVolSetFlags(vol, NTFS_VOL_USNJRNL_STAMPED);
    return 0;
  }
  err = ntfs_attr_inode_attach(vol->usnjrnl_ni, AT_DATA, kMax, 4, &vol->usnjrnl_max_ni);
  if (err != 0) {
    ntfs_log_error(fn, vol->mp, "Failed to load $UsnJrnl/$DATA/$Max attribute.");
    return err;
  }
  ntfs_inode* mx = vol->usnjrnl_max_ni;
  lck_spin_lock(mx->size_lock);
  const int64_t msize = mx->data_size;
  lck_spin_unlock(mx->size_lock);
  if (msize < 32) {
    ntfs_log_error(fn, vol->mp, "Found corrupt $UsnJrnl/$DATA/$Max attribute (size is 0x%llx but should be at least 0x%x bytes).",
                   U(static_cast<uint64_t>(msize)), 32u);
    return Q_EIO;
  }
  // The header holds four 64-bit fields: maximum size at 0, allocation delta at 8, journal id at
  // 16 and lowest valid usn at 24. The id is not needed here.
  uint8_t hdr[32];
  err = ntfs_attr_read_bytes(mx, 0, sizeof hdr, hdr);
  if (err != 0) {
    ntfs_log_error(fn, vol->mp, "Failed to read from $UsnJrnl/$DATA/$Max attribute.");
    return err;
  }
  const uint64_t max_size = ntfs_get_le64(hdr), delta = ntfs_get_le64(hdr + 8);
  const int64_t lowest = static_cast<int64_t>(ntfs_get_le64(hdr + 24));
  if (delta > max_size) {
    ntfs_log_error(fn, vol->mp, "Allocation delta (0x%llx) exceeds maximum size (0x%llx).  $UsnJrnl is corrupt.",
                   U(delta), U(max_size));
    return Q_EIO;
  }
  err = ntfs_attr_inode_attach(vol->usnjrnl_ni, AT_DATA, kJ, 2, &vol->usnjrnl_j_ni);
  if (err != 0) {
    ntfs_log_error(fn, vol->mp, "Failed to load $UsnJrnl/$DATA/$J attribute.");
    return err;
  }
  ntfs_inode* j = vol->usnjrnl_j_ni;
  // The journal only grows at its end while its old front is deallocated, so a sound $J has
  // clusters of its own and holes.
  if (!NIno(j, NInoNonResident) || !NIno(j, NInoSparse)) {
    ntfs_log_error(fn, vol->mp, "$UsnJrnl/$DATA/$J attribute is resident and/or not sparse.");
    return Q_EIO;
  }
  lck_spin_lock(j->size_lock);
  const int64_t jsize = j->data_size;
  lck_spin_unlock(j->size_lock);
  // A usn is a byte offset into $J. With a size of 0x5000, a lowest valid usn of 0x5000 means that
  // no record is valid and the stamp is already in place, 0x4000 leaves the stamp to be made, and
  // 0x6000 is corrupt.
  if (lowest == jsize) {
    NVolSetFlags(vol, NTFS_VOL_USNJRNL_STAMPED);
  } else if (lowest > jsize) {
    ntfs_log_error(fn, vol->mp, "$UsnJrnl has lowest valid usn (0x%llx) which is out of bounds (0x%llx).  $UsnJrnl is corrupt.",
                   U(static_cast<uint64_t>(lowest)), U(static_cast<uint64_t>(jsize)));
    return Q_EIO;
  }
  return 0;
}

}  // namespace

// ---- changes a read-write mount makes ------------------------------------------------

int ntfs_usnjrnl_stamp(ntfs_volume* vol) {
  const char* fn = "ntfs_usnjrnl_stamp";
  if (vol->flags.load() & NTFS_VOL_USNJRNL_STAMPED) return 0;
  ntfs_inode* j = vol->usnjrnl_j_ni;
  ntfs_inode* mx = vol->usnjrnl_max_ni;
  if (j == nullptr || mx == nullptr) return Q_EINVAL;
  // The present end of $J becomes the lowest valid usn, so all records written before count as
  // invalid, and the new journal id tells readers to start afresh.
  lck_spin_lock(j->size_lock);
  const int64_t jsize = j->data_size;
  lck_spin_unlock(j->size_lock);
  if (mx->vn == nullptr || vnode_get(mx->vn) != 0) {
    ntfs_log_error(fn, vol->mp, "Failed to get vnode for $UsnJrnl/$DATA/$Max.");
    return Q_EIO;
  }
  timespec now;
  kshim_nanotime(&now);
  // These 16 bytes replace bytes 16 to 31 of $Max. The maximum size and the allocation delta in
  // front of them stay as they are.
  uint8_t stamp[16];
  ntfs_put_le64(stamp, utc2ntfs(ntfs_time{now.tv_sec, now.tv_nsec}));  // journal id
  ntfs_put_le64(stamp + 8, static_cast<uint64_t>(jsize));              // lowest valid usn
  lck_rw_lock_shared(mx->lock);
  int err;
  // A resident $Max is changed inside its mft record, and a non-resident one through its first
  // page. Both write at offset 16.
  if (!NIno(mx, NInoNonResident)) {
    int changed = 0;
    err = ntfs_resident_attr_write(mx, stamp, sizeof stamp, 16, &changed);
  } else {
    upl_t upl = nullptr;
    upl_page_info_t* pl = nullptr;
    uint8_t* addr = nullptr;
    err = ntfs_page_map(mx, 0, &upl, &pl, &addr, true);
    if (err == 0) {
      memcpy(addr + 16, stamp, sizeof stamp);
      ntfs_page_unmap(mx, upl, pl, true);
    }
  }
  lck_rw_unlock_shared(mx->lock);
  vnode_put(mx->vn);
  if (err != 0) {
    ntfs_log_error(fn, vol->mp, "Failed to read from $UsnJrnl/$DATA/$Max attribute.");
    return err;
  }
  // Set only after the write succeeded, so a stamp that failed can be tried again by a later call.
  NVolSetFlags(vol, NTFS_VOL_USNJRNL_STAMPED);
  return 0;
}

int ntfs_quotas_mark_out_of_date(ntfs_volume* vol) {
  const char* fn = "ntfs_quotas_mark_out_of_date";
  // Step 20 sets this flag also when the volume has no $Quota. Null inodes past this point are
  // therefore an error and not the normal case of a volume without quotas.
  if (vol->flags.load() & NTFS_VOL_QUOTA_OUT_OF_DATE) return 0;
  ntfs_inode* q = vol->quota_q_ni;
  if (vol->quota_ni == nullptr || q == nullptr) {
    ntfs_log_error(fn, vol->mp, "Quota inodes are not open.");
    return Q_EINVAL;
  }
  if (q->vn == nullptr || vnode_get(q->vn) != 0) {
    ntfs_log_error(fn, vol->mp, "Failed to get index vnode for $Quota/$Q.");
    return Q_EIO;
  }
  // The exclusive lock covers both the lookup and the change of the entry, and the cursor is freed
  // before it is released.
  lck_rw_lock_exclusive(q->lock);
  int err = 0;
  bool marked = false;
  ntfs_index_cursor* ictx = ntfs_index_cursor_open(q);
  if (ictx == nullptr) {
    ntfs_log_error(fn, vol->mp, "Failed to get index context.");
    err = Q_ENOMEM;
  } else {
    uint8_t key[4];
    ntfs_put_le32(key, NTFS_QUOTA_DEFAULTS_ID);
    // The cursor is passed by address; the entry used below and the cursor freed at the end are
    // those the lookup leaves in it.
    err = ntfs_index_lookup(key, sizeof key, &ictx);
    if (err == Q_ENOENT) {
      ntfs_log_error(fn, vol->mp, "Quota defaults entry is not present.");
    } else if (err != 0) {
      ntfs_log_error(fn, vol->mp, "Lookup of quota defaults entry failed.");
    } else {
      ntfs_index_entry* ie = ictx->entry;
      uint8_t* data = reinterpret_cast<uint8_t*>(ie) + ie->view.data_offset;
      // The entry must be long enough and of the known version before the flags in it are read or
      // changed.
      if (ie->view.data_length < NTFS_QUOTA_DEFAULTS_MIN_SIZE) {
        ntfs_log_error(fn, vol->mp, "Quota defaults entry size is invalid.  Run chkdsk.");
        err = Q_EIO;
      } else if (ntfs_get_le32(data) != NTFS_QUOTA_VERSION) {
        ntfs_log_error(fn, vol->mp, "Quota defaults entry version 0x%x is not supported.", ntfs_get_le32(data));
        err = Q_EIO;
      } else {
        const uint32_t flags = ntfs_get_le32(data + NTFS_QUOTA_FLAGS_OFFSET);
        // The entry is changed only if quotas are tracked, requested or have deletes pending, and
        // are not marked yet. In other cases nothing is written, but the volume flag below is
        // still set, so the work is not repeated.
        if (!(flags & NTFS_QUOTA_OUT_OF_DATE) && (flags & (NTFS_QUOTA_TRACKING_ENABLED | NTFS_QUOTA_TRACKING_REQUESTED | NTFS_QUOTA_PENDING_DELETES))) {
          ntfs_put_le32(data + NTFS_QUOTA_FLAGS_OFFSET, flags | NTFS_QUOTA_OUT_OF_DATE);
          ntfs_index_entry_mark_dirty(ictx);
          marked = true;
        }
      }
    }
    ntfs_index_cursor_free(ictx);
  }
  lck_rw_unlock_exclusive(q->lock);
  vnode_put(q->vn);
  if (err != 0) return err;
  if (marked) {
    ntfs_inode* ni = vol->quota_ni;
    timespec now;
    kshim_nanotime(&now);
    // NTFS keeps time in units of 100 ns, so the rest is cut off: 123456789 ns becomes 123456700.
    // The times change only if the entry did.
    const ntfs_time t{now.tv_sec, now.tv_nsec / 100 * 100};
    ni->last_data_change_time = ni->last_mft_change_time = ni->last_access_time = t;
    NInoSet(ni, NInoTimesDirty);
  }
  NVolSetFlags(vol, NTFS_VOL_QUOTA_OUT_OF_DATE);
  return 0;
}

// The steps depend on their order, since later ones use inodes, tables, the version and the
// read-only state left by earlier ones. Some failures return at once, others go through React, and
// those of $Reparse and $Deleted are only warned about. On an error return the slots filled so far
// keep their references, for ntfs_system_inodes_put to release.
int ntfs_system_inodes_get(ntfs_volume* vol) {
  int err;
  // 1. The root directory.
  err = ntfs_inode_attach(vol, FILE_root, &vol->root_ni, nullptr);
  if (err != 0) {
    ntfs_log_error(kFn, vol->mp, "Failed to load root directory.");
    return err;
  }
  // $MFT was opened before there was a root directory, so it gets its parent now.
  vnode_update_identity(vol->mft_ni->vn, vol->root_ni->vn, nullptr, 0, 0, VNODE_UPDATE_PARENT);
  // 2. $MFTMirr and the mirror check.
  {
    ntfs_inode* mi = nullptr;
    // Opened without ntfs_inode_attach, because the mode and block size below are set while the
    // getter's exclusive lock is still held; Keep drops it afterwards.
    err = ntfs_inode_get(vol, FILE_MFTMirr, true, NTFS_LOCK_EXCLUSIVE, &mi, vol->root_ni->vn, nullptr);
    if (err != 0) {
      ntfs_log_error(kFn, vol->mp, "Failed to load inode 0x%llx.", 1ull);
    } else {
      NInoSet(mi, NInoSystemFile);
      // 0x81FF is a regular file with all permission bits set, less those in fmask: a mask of
      // octal 022 leaves 0x81ED, which is mode 755.
      mi->mode = static_cast<uint16_t>(0x81FF & ~vol->fmask);
      mi->block_size = vol->mft_record_size;
      mi->block_size_shift = vol->mft_record_size_shift;
      Keep(mi, NTFS_LOCK_EXCLUSIVE);
      vol->mftmirr_ni = mi;
      // Space is allocated in whole clusters, while the data and initialized sizes must be whole
      // mft records.
      if ((mi->allocated_size & vol->cluster_size_mask) || (mi->data_size & vol->mft_record_size_mask) ||
          (mi->initialized_size & vol->mft_record_size_mask)) {
        ntfs_log_error(kFn, vol->mp, "$DATA attribute contains invalid size.  $MFTMirr is corrupt.  Run chkdsk.");
        err = Q_EIO;
      } else {
        // The records compared here and written later: those the boot
        // sector's geometry names, within what $MFTMirr's $DATA holds.
        lck_spin_lock(mi->size_lock);
        vol->mftmirr_size = ntfs_mft_mirror_records(vol->cluster_size, vol->mft_record_size, mi->allocated_size,
                                                    mi->data_size, mi->initialized_size);
        lck_spin_unlock(mi->size_lock);
        err = CheckMirror(vol);
      }
    }
    if (err != 0) {
      // The slot is filled before the sizes and contents are checked, so a non-null slot here
      // means that the file was opened and found bad.
      err = React(vol, vol->mftmirr_ni != nullptr ? "$MFTMirr does not match $MFT" : "Failed to load $MFTMirr",
                  ".  Run ntfsfix and/or chkdsk.", 3029, Q_EIO);
      if (err != 0) return err;
    }
  }
  // 3. $MFT/$BITMAP.
  err = ntfs_attr_inode_attach(vol->mft_ni, AT_BITMAP, AT_NO_NAME, 0, &vol->mftbmp_ni);
  if (err != 0) {
    ntfs_log_error(kFn, vol->mp, "Failed to load $MFT/$BITMAP attribute.");
    return err;
  }
  NInoSet(vol->mftbmp_ni, NInoSystemFile);
  // The runlist is mapped at mount and a failure ends it. A resident bitmap has no runlist to map.
  if (NIno(vol->mftbmp_ni, NInoNonResident)) {
    err = ntfs_attr_map_runlist(vol->mftbmp_ni);
    if (err != 0) {
      ntfs_log_error(kFn, vol->mp, "Failed to map runlist of $MFT/$BITMAP attribute.");
      return err;
    }
  }
  // 4. $UpCase and 5. $AttrDef.
  err = LoadUpcase(vol);
  if (err != 0) return err;
  err = LoadAttrdef(vol);
  if (err != 0) return err;
  // 6. $Bitmap.
  err = ntfs_inode_attach(vol, FILE_Bitmap, &vol->lcnbmp_ni, vol->root_ni->vn);
  if (err != 0) {
    ntfs_log_error(kFn, vol->mp, "Failed to load $Bitmap.");
    return err;
  }
  NInoSet(vol->lcnbmp_ni, NInoSystemFile);
  // One bit stands for one cluster, rounded up to whole bytes: 1001 clusters need 126 bytes. A
  // longer $Bitmap is accepted.
  if (vol->lcnbmp_ni->data_size < (vol->nr_clusters + 7) >> 3) {
    ntfs_log_error(kFn, vol->mp,
                   "$Bitmap (%lld) is shorter than required length of volume (%lld) as specified in the boot sector.  Run chkdsk.",
                   static_cast<long long>(vol->lcnbmp_ni->data_size), static_cast<long long>((vol->nr_clusters + 7) >> 3));
    return Q_EIO;
  }
  if (NIno(vol->lcnbmp_ni, NInoNonResident)) {
    err = ntfs_attr_map_runlist(vol->lcnbmp_ni);
    if (err != 0) {
      ntfs_log_error(kFn, vol->mp, "Failed to map runlist of $Bitmap/$DATA attribute.");
      return err;
    }
  }
  // 7. $Volume and 8.
  err = LoadVolume(vol);
  if (err != 0) return err;
  kshim_printf("NTFS volume name %s, version %u.%u.\n", vol->name != nullptr ? vol->name : "", vol->major_ver,
               vol->minor_ver);
  // 9.
  if (vol->major_ver < 3 && (vol->flags.load() & NTFS_VOL_SPARSE_ENABLED)) {
    ntfs_log_warning(kFn, vol->mp, "Disabling sparse support due to NTFS volume version %u.%u (need at least version 3.0).",
                     vol->major_ver, vol->minor_ver);
    NVolClearFlags(vol, NTFS_VOL_SPARSE_ENABLED);
  }
  // 10. A dirty volume.
  if (vol->vol_flags & VOLUME_IS_DIRTY) {
    // The error policy is not asked here. A volume already read-only, or one mounted to be written
    // although dirty, gets a warning; any other becomes read-only.
    if (vol->flags.load() & (NTFS_VOL_READONLY | NTFS_VOL_WRITE_DIRTY)) {
      ntfs_log_warning(kFn, vol->mp, "NTFS volume is dirty.  You should unmount it and run fsck_quillmere -y.");
    } else {
      vfs_setflags(vol->mp, MNT_RDONLY);
      NVolSetFlags(vol, NTFS_VOL_READONLY);
      ntfs_log_error(kFn, vol->mp,
                     "NTFS volume is dirty.  Mounting read-only.  Run fsck_quillmere -y, or mount with -o force to write anyway.");
    }
    // Recorded in both cases, so that step 14 cannot leave out the dirty bit on a volume that was
    // dirty when it was mounted.
    NVolSetErrors(vol, "ntfs_vfsops", 3133);
  }
  // 11. Unsupported volume flags.
  if (vol->vol_flags & (VOLUME_RESIZE_LOG_FILE | VOLUME_REPAIR_OBJECT_ID)) {
    ntfs_log_warning(kFn, vol->mp, "Unsupported volume flags 0x%x encountered.", vol->vol_flags.load());
    // The line is 0, so no error is recorded on the volume if the mount goes on.
    err = React(vol, "Volume has unsupported flags set",
                ".  To fix this problem boot into Windows, run chkdsk c: /f /v /x from the command prompt (replace c: "
                "with the drive letter of this volume), then reboot into Mac OS X and mount the volume again.",
                0, Q_EINVAL);
    if (err != 0) return err;
  }
  // 12. $LogFile.
  {
    err = ntfs_inode_attach(vol, FILE_LogFile, &vol->logfile_ni, vol->root_ni->vn);
    if (err == 0) {
      uint8_t* rp = nullptr;
      lck_rw_lock_shared(vol->logfile_ni->lock);
      err = ntfs_logfile_check(vol->logfile_ni, &rp);
      // A log that is readable but not clean is turned into an error, to meet the same reaction as
      // one that failed to load. The restart page from the check is needed for this test and freed
      // just after it.
      if (err == 0 && !ntfs_logfile_is_clean(vol->logfile_ni, rp)) err = Q_EINVAL;
      lck_rw_unlock_shared(vol->logfile_ni->lock);
      kshim_free(rp);
    }
    if (err != 0) {
      err = React(vol, vol->logfile_ni != nullptr ? "$LogFile is not clean" : "Failed to load $LogFile", ".  Mount in Windows.",
                  3222, Q_EROFS);
      if (err != 0) return err;
    }
  }
  // 13. Hibernation.
  {
    bool hibernated = false;
    const int h = HibernationStatus(vol, &hibernated);
    // Not being able to tell counts the same as being hibernated. A hibernated Windows resumes
    // with its old view of the volume, and changes made in the meantime would corrupt it.
    if (h != 0 || hibernated) {
      err = React(vol, h == 0 ? "Windows is hibernated" : "Failed to determine if Windows is hibernated", ".  Run chkdsk.",
                  3264, Q_EROFS);
      if (err != 0) return err;
    }
  }
  // 14. The dirty bit, unless the journal protects the volume without it.
  vol->nodirty = ntfs_tunable(NTFS_TUN_journal_nodirty) != 0;
  // Asked only now, because any of the steps above may have made the volume read-only.
  if (!NVolReadOnly(vol)) {
    bool skip = false;
    // The dirty bit is left out only if no error was recorded, the tunable asks for it, the
    // journal mounts and the journal agrees. If one of these fails, the bit is written, so that an
    // interrupted mount leaves the volume marked for a check.
    if (!NVolErrors(vol) && vol->nodirty && ntfs_journal_mount(vol) == 0 && j_nodirty_ok(vol)) {
      ntfs_stat_inc(NTFS_STAT_journal_nodirty_mounts);
      skip = true;
    }
    if (!skip) {
      err = ntfs_volume_flags_write(vol, static_cast<uint16_t>(vol->vol_flags | VOLUME_IS_DIRTY), true);
      if (err != 0) {
        err = React(vol, "Failed to set dirty bit in volume information flags", ".  Run chkdsk.", 0, Q_EIO);
        if (err != 0) return err;
      }
    }
    // 15. The journal keeps the log; without one the log is emptied.
    if (ntfs_journal_mount(vol) != 0) {
      // The inode is present here: when step 12 could not load it, the mount either failed or
      // became read-only and did not enter this block. Emptying the log keeps old records from
      // being replayed over changes that this mount makes.
      lck_rw_lock_shared(vol->logfile_ni->lock);
      err = ntfs_logfile_empty(vol->logfile_ni);
      lck_rw_unlock_shared(vol->logfile_ni->lock);
      if (err != 0) {
        err = React(vol, "Failed to empty journal $LogFile", ".  Mount in Windows.", 3329, Q_EIO);
        if (err != 0) return err;
      }
    }
  }
  // 16.
  if (vol->major_ver < 3) {
    // Volumes before version 3.0 have no $Secure or $Extend files, so the mount is complete here
    // and the slots of the steps below stay null.
    NVolSetFlags(vol, NTFS_VOL_SECURE_HANDLED);
    return 0;
  }
  // 17 and 18.
  err = LoadSecure(vol);
  // A failure to load $Secure or $Extend itself ends the mount without asking the error policy;
  // the files inside $Extend are judged more leniently below.
  if (err != 0) return err;
  err = ntfs_inode_attach(vol, FILE_Extend, &vol->extend_ni, vol->root_ni->vn);
  if (err != 0) {
    ntfs_log_error(kFn, vol->mp, "Failed to load $Extend directory.");
    return err;
  }
  // 19. $ObjId.
  err = LoadExtendFile(vol, "$ObjId", &vol->objid_ni, "ntfs_objid_load");
  if (err == 0 && vol->objid_ni != nullptr) {
    err = ntfs_index_inode_attach(vol->objid_ni, kO, 2, &vol->objid_o_ni);
    if (err != 0) ntfs_log_error("ntfs_objid_load", vol->mp, "Failed to load $ObjId/$O index (error %d).", err);
  }
  // The error itself is passed as the refusal, so a refused mount returns the real cause. When
  // React allows the mount, err becomes 0 again.
  if (err != 0 && (err = React(vol, "Failed to load $ObjId", ".  Run chkdsk.", 3383, err)) != 0) return err;
  // 20. $Quota.
  err = LoadExtendFile(vol, "$Quota", &vol->quota_ni, "ntfs_quota_load");
  // With no quota file there is nothing to mark, and this makes step 23 return at once.
  if (err == 0 && vol->quota_ni == nullptr) NVolSetFlags(vol, NTFS_VOL_QUOTA_OUT_OF_DATE);
  if (err == 0 && vol->quota_ni != nullptr) {
    err = ntfs_index_inode_attach(vol->quota_ni, kQ, 2, &vol->quota_q_ni);
    if (err != 0) ntfs_log_error("ntfs_quota_load", vol->mp, "Failed to load $Quota/$Q index (error %d).", err);
  }
  if (err != 0 && (err = React(vol, "Failed to load $Quota", ".  Run chkdsk.", 3413, err)) != 0) return err;
  // 21. $Reparse: a failure only costs symbolic links in the reparse format.
  err = LoadExtendFile(vol, "$Reparse", &vol->reparse_ni, "ntfs_reparse_load");
  if (err == 0 && vol->reparse_ni != nullptr) {
    err = ntfs_index_inode_attach(vol->reparse_ni, kR, 2, &vol->reparse_r_ni);
    if (err != 0) ntfs_log_error("ntfs_reparse_load", vol->mp, "Failed to load $Reparse/$R index (error %d).", err);
  }
  if (err != 0) {
    ntfs_log_warning(kFn, vol->mp, "Failed to load $Reparse (error %d).  Symbolic links will be created in the SFM format.", err);
    // The index goes before the file it belongs to. One failure clears both slots, so $Reparse is
    // either wholly open or absent.
    ntfs_inode_detach(&vol->reparse_r_ni);
    ntfs_inode_detach(&vol->reparse_ni);
  }
  // 22. $Deleted.
  err = LoadExtendFile(vol, "$Deleted", &vol->deleted_ni, "ntfs_deleted_load");
  // The file type bits must say directory. Anything else under this name is given up like a failed
  // load, and the mount goes on without it.
  if (err == 0 && vol->deleted_ni != nullptr && (vol->deleted_ni->mode & 0xF000) != 0x4000) err = Q_EINVAL;
  if (err != 0) {
    ntfs_log_warning(kFn, vol->mp, "Failed to load $Deleted (error %d).  Files deleted while open are freed at their last close as before.", err);
    ntfs_inode_detach(&vol->deleted_ni);
  }
  // 23. Quotas out of date: Windows recounts them at its next mount.
  if (!NVolReadOnly(vol)) {
    err = ntfs_quotas_mark_out_of_date(vol);
    if (err != 0 && (err = React(vol, "Failed to mark quotas out of date", ".  Run chkdsk.", 3459, err)) != 0) return err;
  }
  // 24. $UsnJrnl.
  err = LoadUsnJrnl(vol);
  if (err != 0 && (err = React(vol, "Failed to load $UsnJrnl", ".  Run chkdsk.", 3492, err)) != 0) return err;
  // 25. The change journal: Windows learns it missed this mount's changes.
  if (!NVolReadOnly(vol)) {
    // Needs the $J and $Max inodes from step 24, or the flag that step sets when there is nothing
    // to stamp.
    err = ntfs_usnjrnl_stamp(vol);
    if (err != 0 && (err = React(vol, "Failed to stamp transaction log ($UsnJrnl)", ".  Run chkdsk.", 3516, err)) != 0) {
      return err;
    }
  }
  return 0;
}

// Releases attribute and index inodes before the file they belong to, and the files of $Extend
// before $Extend itself. Slots that were not filled are skipped. The references in root_ni and
// mftmirr_ni are not dropped here.
void ntfs_system_inodes_put(ntfs_volume* vol) {
  ntfs_inode_detach(&vol->usnjrnl_j_ni);
  ntfs_inode_detach(&vol->usnjrnl_max_ni);
  ntfs_inode_detach(&vol->usnjrnl_ni);
  ntfs_inode_detach(&vol->deleted_ni);
  ntfs_inode_detach(&vol->reparse_r_ni);
  ntfs_inode_detach(&vol->reparse_ni);
  ntfs_inode_detach(&vol->quota_q_ni);
  ntfs_inode_detach(&vol->quota_ni);
  ntfs_inode_detach(&vol->objid_o_ni);
  ntfs_inode_detach(&vol->objid_ni);
  ntfs_inode_detach(&vol->extend_ni);
  ntfs_inode_detach(&vol->secure_sds_ni);
  ntfs_inode_detach(&vol->secure_sdh_ni);
  ntfs_inode_detach(&vol->secure_sii_ni);
  ntfs_inode_detach(&vol->secure_ni);
  ntfs_inode_detach(&vol->vol_ni);
  ntfs_inode_detach(&vol->lcnbmp_ni);
  ntfs_inode_detach(&vol->mftbmp_ni);
  ntfs_inode_detach(&vol->logfile_ni);
}
