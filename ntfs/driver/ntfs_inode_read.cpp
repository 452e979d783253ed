// Reading inodes: a base inode from its MFT record ($STANDARD_INFORMATION,
// the attribute list, the unnamed $DATA or the $I30 index, the reparse point,
// AFP_AfpInfo, the file type and mode), index inodes, attribute inodes and
// extent inodes, and their attachment to the base inode.
//
// A reader holds the new inode's NInoLoading until its vnode exists; waiting
// getters see it only when ready.  Corruption fails the get with EIO, logs,
// marks the volume (not for ENOMEM or ENOTSUP) and reclaims the half-read
// inode.

#include <algorithm>
#include <cstring>

#include "kvfs/kpi/kern_misc.h"
#include "kvfs/kpi/ubc.h"
#include "kvfs/kpi/vnode.h"
#include "kvfs/kshim_fatal.h"
#include "ntfs/core/ntfs_log.h"
#include "ntfs/driver/ntfs_afpinfo.h"
#include "ntfs/driver/ntfs_attr.h"
#include "ntfs/driver/ntfs_inode.h"
#include "ntfs/driver/ntfs_mft.h"
#include "ntfs/driver/ntfs_runlist.h"
#include "ntfs/driver/ntfs_sysctl.h"
#include "ntfs/driver/ntfs_volume.h"
#include "ntfs/layout/ntfs_attr_record.h"
#include "ntfs/layout/ntfs_compressed.h"
#include "ntfs/layout/ntfs_endian.h"
#include "platform/errno/qerrno.h"

namespace {

// 256 KiB. ReadBase checks the size on disk against this before it allocates the buffer.
constexpr uint32_t kMaxAttrList = 0x40000;
// Counted in bytes of the finished target, without the closing NUL.
constexpr uint32_t kMaxSymlink = 1024;
// An Interix link: a system file whose data is this and the target.
constexpr char kInterixLinkMagic[] = "IntxLNK\1";
// Seven characters and the byte 1. The array itself is one byte longer because of its NUL, so its
// sizeof would be wrong here.
constexpr uint32_t kInterixLinkMagicLen = 8;

mount_t Mp(const ntfs_inode* ni) { return ni->vol->mp; }
// Gives "%llx" the type it expects, whatever type uint64_t is on the platform.
unsigned long long U(uint64_t v) { return static_cast<unsigned long long>(v); }

// A resident value lies in its record and the record in the MFT record.
bool ResidentSound(const ntfs_volume* vol, const ntfs_mft_record* m, const ntfs_attr_record* a) {
  // Where the attribute starts in its MFT record; `a` must point into `m`.
  const uint64_t aofs = static_cast<uint64_t>(reinterpret_cast<const uint8_t*>(a) - reinterpret_cast<const uint8_t*>(m));
  // The sums are made in 64 bits, so that large 32-bit values from the disk cannot wrap and pass.
  // A value of 0x30 bytes at offset 0x18 needs an attribute length of at least 0x48.
  return !a->non_resident && uint64_t{a->resident.value_offset} + a->resident.value_length <= a->length &&
         aofs + a->length <= vol->mft_record_size;
}

// Whether the MFT record holding `data` holds a second unnamed $DATA that
// starts the stream too (resident, or an extent from VCN 0): which of the
// two is the file's data cannot be told, and reading the first could give
// another attribute's bytes as the file's.
bool UnnamedDataTwice(const ntfs_volume* vol, const ntfs_mft_record* m, const ntfs_attr_record* data) {
  const auto* base = reinterpret_cast<const uint8_t*>(m);
  constexpr uint32_t kHead = 24;  // the type through the lowest VCN
  // The used size comes from the disk and is not believed beyond the real size of a record.
  const uint32_t end = std::min<uint32_t>(m->bytes_in_use, vol->mft_record_size);
  for (uint32_t off = m->attrs_offset; off + kHead <= end;) {
    const auto* a = reinterpret_cast<const ntfs_attr_record*>(base + off);
    // An unsound attribute ends the search with "no second one". This function answers only that
    // question; the soundness of `data` is checked by its reader.
    if (a->type == AT_TERMINATOR || a->length < kHead || a->length > end - off) return false;
    // `data` is told apart by its address, so it must point into this same record. A $DATA with a
    // lowest VCN above 0 is a later extent of the same stream, not a second stream.
    if (a != data && a->type == AT_DATA && a->name_length == 0 && (!a->non_resident || a->nonres.lowest_vcn == 0))
      return true;
    off += a->length;
  }
  return false;
}

// Reads a non-resident attribute's value (size bytes, zeros past its
// initialized size) through its mapping pairs, into a new buffer.
int ReadNonResidentValue(ntfs_volume* vol, const ntfs_attr_record* a, int64_t size, uint8_t** out) {
  ntfs_runlist rl;
  ntfs_rl_init(&rl);
  int err = ntfs_mapping_pairs_decompress(vol, a, &rl);
  if (err != 0) return err;
  // Asks for at least one byte, so a size of 0 still gives a buffer. On success the caller owns it
  // and frees it with kshim_free.
  auto* buf = static_cast<uint8_t*>(kshim_alloc(static_cast<size_t>(std::max<int64_t>(size, 1))));
  if (buf == nullptr) {
    ntfs_rl_free(&rl);
    return Q_ENOMEM;
  }
  // Kept between 0 and size. With size 64 and an initialized size of 40, 40 bytes come from the
  // disk and the last 24 are zeros.
  const int64_t init = std::min(a->nonres.initialized_size, size);
  err = ntfs_rl_read(vol, &rl, buf, size, std::max<int64_t>(init, 0));
  ntfs_rl_free(&rl);
  if (err != 0) {
    kshim_free(buf);
    return err;
  }
  *out = buf;
  return 0;
}

// Attaches an attribute or index inode to its base's attribute-inode array.
// Takes the compression unit and the sizes of the first extent of a
// non-resident attribute into `ni`, whose compressed and sparse bits are
// already set from the attribute's flags.  A data attribute keeps its
// compressed size even when its compression unit is 0
// (`compressed_size_without_unit`); other attributes only with a unit.
int ReadNonResidentHeader(const char* fn, ntfs_inode* ni, const ntfs_attr_record* a, const char* lowest_vcn_msg,
                          bool compressed_size_without_unit) {
  ntfs_volume* vol = ni->vol;
  const uint8_t unit = a->nonres.compression_unit;
  // Compressed data is handled only in units of 2^4 = 16 clusters. ENOTSUP, unlike EIO, does not
  // mark the volume as damaged.
  if (NIno(ni, NInoCompressed) && unit != 4) {
    ntfs_log_error(fn, vol->mp, "Found non-standard compression unit (%d instead of %d).  Cannot handle this.", unit, 4);
    return Q_ENOTSUP;
  }
  // Data that is sparse but not compressed may also have no unit at all.
  if (!NIno(ni, NInoCompressed) && NIno(ni, NInoSparse) && unit != 0 && unit != 4) {
    ntfs_log_error(fn, vol->mp, "Found non-standard compression unit (%d instead of 0 or %d).  Cannot handle this.",
                   unit, 4);
    return Q_ENOTSUP;
  }
  if (NIno(ni, NInoCompressed) || NIno(ni, NInoSparse)) {
    if (unit != 0) {
      // For unit 4 and 4096-byte clusters (shift 12): 16 clusters, shift 4 + 12 = 16, block size
      // 65536. Unit 0 leaves these fields alone.
      ni->compression_block_clusters = static_cast<uint8_t>(1u << unit);
      ni->compression_block_size_shift = static_cast<uint8_t>(unit + vol->cluster_size_shift);
      ni->compression_block_size = 1u << ni->compression_block_size_shift;
    }
    if (unit != 0 || compressed_size_without_unit) ni->compressed_size = a->nonres.compressed_size;
  }
  // The sizes are valid only in the first extent, so a later one cannot be used to fill the inode.
  if (a->nonres.lowest_vcn != 0) {
    ntfs_log_error(fn, vol->mp, "%s", lowest_vcn_msg);
    return Q_EIO;
  }
  const int64_t as = a->nonres.allocated_size, ds = a->nonres.data_size, is = a->nonres.initialized_size;
  // Requires 0 <= initialized <= data <= allocated. The sizes reach the inode only after this
  // test.
  if (is < 0 || ds < is || as < ds) {
    ntfs_log_error(fn, vol->mp,
                   "Invalid sizes for mft_no 0x%llx initialized_size 0x%llx data_size 0x%llx allocated_size 0x%llx.",
                   U(ni->mft_no), U(static_cast<uint64_t>(is)), U(static_cast<uint64_t>(ds)),
                   U(static_cast<uint64_t>(as)));
    return Q_EIO;
  }
  ni->allocated_size = as;
  ni->data_size = ds;
  ni->initialized_size = is;
  return 0;
}

// On success `ni` is in the base's array and points back to the base. Callers attach only after
// `ni` has been read, so an inode that failed to read never gets into the array.
int AttachToBase(ntfs_inode* base, ntfs_inode* ni) {
  lck_mtx_lock(base->attr_inodes_lock);
  // Tested under the array's lock: a base that is already deleted must not gain new attribute
  // inodes.
  if (NIno(base, NInoDeleted)) {
    lck_mtx_unlock(base->attr_inodes_lock);
    return Q_EDEADLK;
  }
  // Both this and attr_inodes_alloc are in bytes, while nr_attr_inodes counts pointers.
  const size_t need = sizeof(ntfs_inode*) * static_cast<size_t>(base->nr_attr_inodes + 1);
  if (need > static_cast<size_t>(base->attr_inodes_alloc)) {
    // Grows by 32 bytes, rounded down to a multiple of 8. With 8-byte pointers the first attach
    // gets room for 4, and the fifth needs 40 > 32 and grows the array to 64.
    const size_t grown_size = (static_cast<size_t>(base->attr_inodes_alloc) + 32) & ~size_t{7};
    auto* grown = static_cast<ntfs_inode**>(kshim_alloc(grown_size));
    // The old array is still in place and complete, so the base stays usable after this failure.
    if (grown == nullptr) {
      lck_mtx_unlock(base->attr_inodes_lock);
      ntfs_log_error("ntfs_inode_attach_to_base", Mp(base), "Failed to allocated internal buffer.");
      return Q_ENOMEM;
    }
    if (base->attr_inodes != nullptr) {
      memcpy(grown, base->attr_inodes, sizeof(ntfs_inode*) * static_cast<size_t>(base->nr_attr_inodes));
      kshim_free(base->attr_inodes);
    }
    base->attr_inodes = grown;
    base->attr_inodes_alloc = static_cast<int32_t>(grown_size);
  }
  base->attr_inodes[base->nr_attr_inodes++] = ni;
  // -1 marks an inode that belongs to a base and whose base_ni is set; EffectiveBase relies on it.
  ni->nr_extents = -1;
  ni->base_ni = base;
  ni->base_attr_lock = base->attr_inodes_lock;
  lck_mtx_unlock(base->attr_inodes_lock);
  return 0;
}

// NTFS_LOCK_NONE matches neither test and takes nothing. UnlockAs must be given the same mode.
void LockAs(ntfs_inode* ni, int lock) {
  if (lock == NTFS_LOCK_SHARED) lck_rw_lock_shared(ni->lock);
  if (lock == NTFS_LOCK_EXCLUSIVE) lck_rw_lock_exclusive(ni->lock);
}

void UnlockAs(ntfs_inode* ni, int lock) {
  if (lock == NTFS_LOCK_SHARED) lck_rw_unlock_shared(ni->lock);
  if (lock == NTFS_LOCK_EXCLUSIVE) lck_rw_unlock_exclusive(ni->lock);
}

// LockAs would silently take no lock for an unknown mode, so the getters check the mode first.
void CheckLockMode(int lock) {
  if (lock != NTFS_LOCK_NONE && lock != NTFS_LOCK_SHARED && lock != NTFS_LOCK_EXCLUSIVE) {
    panic("%s(): lock is 0x%x which is invalid!\n", "ntfs_inode_get", lock);
  }
}

// Gives up a getter's inode: drops the vnode reference, or reclaims an inode
// that never got a vnode.
void Drop(ntfs_inode* ni) {
  // Any lock on the inode must be released before this call, since it may be gone afterwards.
  if (ni->vn != nullptr) {
    vnode_put(ni->vn);
  } else {
    ntfs_inode_reclaim(ni);
  }
}

// A link target from `units` UTF-16 units at `name`: UTF-8 (surrogate pairs
// joined, backslashes as slashes when asked) in a new buffer.  EIO for a NUL
// unit, ENAMETOOLONG past kMaxSymlink bytes.
int Utf16Target(const uint8_t* name, uint32_t units, bool backslash_is_slash, char** target, uint32_t* target_len) {
  // The length is tested before each copy, so at most kMaxSymlink bytes are stored.
  char buf[kMaxSymlink + 4];
  uint32_t n = 0;
  for (uint32_t i = 0; i < units; i++) {
    uint32_t c = ntfs_get_le16(name + 2 * i);
    // The target is handed out as a C string, and an embedded NUL would cut it short.
    if (c == 0) return Q_EIO;
    // Joins a high surrogate with the low one after it: 0xD83D 0xDE00 gives 0x10000 + (0x3D << 10)
    // + 0x200 = 0x1F600. A surrogate without its partner is kept and encoded as three bytes like
    // any other unit.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < units) {
      const uint32_t d = ntfs_get_le16(name + 2 * (i + 1));
      if (d >= 0xDC00 && d <= 0xDFFF) {
        c = 0x10000 + ((c - 0xD800) << 10) + (d - 0xDC00);
        // The low surrogate has been used up; the loop must not read it again.
        i++;
      }
    }
    if (c == '\\' && backslash_is_slash) c = '/';
    uint8_t enc[4];
    uint32_t k;
    if (c < 0x80) {
      enc[0] = static_cast<uint8_t>(c);
      k = 1;
    } else if (c < 0x800) {
      enc[0] = static_cast<uint8_t>(0xC0 | (c >> 6));
      enc[1] = static_cast<uint8_t>(0x80 | (c & 0x3F));
      k = 2;
    } else if (c < 0x10000) {
      // For example 0x20AC becomes E2 82 AC: the top 4 bits, then twice 6 bits.
      enc[0] = static_cast<uint8_t>(0xE0 | (c >> 12));
      enc[1] = static_cast<uint8_t>(0x80 | ((c >> 6) & 0x3F));
      enc[2] = static_cast<uint8_t>(0x80 | (c & 0x3F));
      k = 3;
    } else {
      enc[0] = static_cast<uint8_t>(0xF0 | (c >> 18));
      enc[1] = static_cast<uint8_t>(0x80 | ((c >> 12) & 0x3F));
      enc[2] = static_cast<uint8_t>(0x80 | ((c >> 6) & 0x3F));
      enc[3] = static_cast<uint8_t>(0x80 | (c & 0x3F));
      k = 4;
    }
    // Checked with the whole character, so a target is refused and never cut in the middle of one.
    if (n + k > kMaxSymlink) return Q_ENAMETOOLONG;
    memcpy(buf + n, enc, k);
    n += k;
  }
  // One byte more for the NUL, which *target_len does not count. The outputs are written only on
  // success, and the caller owns the string.
  auto* t = static_cast<char*>(kshim_alloc(n + 1));
  if (t == nullptr) return Q_ENOMEM;
  memcpy(t, buf, n);
  t[n] = '\0';
  *target = t;
  *target_len = n;
  return 0;
}

// Reads the symbolic-link target of a reparse point's data, or nothing.
int DecodeSymlink(const uint8_t* data, uint32_t size, char** target, uint32_t* target_len) {
  *target = nullptr;
  // The caller must have made sure of the 8 header bytes read here.
  const uint32_t tag = ntfs_get_le32(data);
  const uint32_t dlen = ntfs_get_le16(data + 4);
  // Other tags are no error: *target stays null, which tells the caller that this is not a
  // symbolic link.
  if (tag != IO_REPARSE_TAG_SYMLINK && tag != IO_REPARSE_TAG_LX_SYMLINK) return 0;
  // The stated length counts what follows the 8-byte header and may not reach past the data really
  // read.
  if (uint64_t{dlen} + 8 > size) return Q_EIO;
  if (tag == IO_REPARSE_TAG_LX_SYMLINK) {
    if (dlen < 5) return Q_EIO;
    // Four bytes stand before the text, which therefore starts at 8 + 4 = 12. A length of 9 leaves
    // a target of 5 bytes; a length below 5 would leave none.
    const uint32_t n = dlen - 4;
    if (n > kMaxSymlink) return Q_ENAMETOOLONG;
    const uint8_t* p = data + 12;
    // This target is already in bytes and is copied as it is, so the test for NUL is made here and
    // not in Utf16Target.
    if (memchr(p, 0, n) != nullptr) return Q_EIO;
    auto* t = static_cast<char*>(kshim_alloc(n + 1));
    if (t == nullptr) return Q_ENOMEM;
    memcpy(t, p, n);
    *target = t;
    *target_len = n;
    return 0;
  }
  // The link header of offsets and lengths must be there before it is read.
  if (dlen < 12) return Q_EIO;
  const uint8_t* pb = data + 8;  // the path buffer follows the 12-byte link header at 8
  // Prefers the print name, the form meant for display, and falls back to the substitute name if
  // the print name is empty.
  uint32_t off = ntfs_get_le16(data + 12), len = ntfs_get_le16(data + 14);
  bool substitute = false;
  if (len == 0) {
    off = ntfs_get_le16(data + 8);
    len = ntfs_get_le16(data + 10);
    substitute = true;
  }
  // Lengths are in bytes and must be whole UTF-16 units. The names start at 8 + 12 = 20: with dlen
  // 40, a name at offset 8 may have 20 bytes (20 + 8 + 20 = 48) but not 22.
  if (len == 0 || (len & 1) != 0 || uint64_t{20} + off + len > uint64_t{dlen} + 8) return Q_EIO;
  const uint8_t* name = pb + 12 + off;
  uint32_t units = len / 2;
  if (substitute && units > 3 && ntfs_get_le16(name) == '\\' && ntfs_get_le16(name + 2) == '?' &&
      ntfs_get_le16(name + 4) == '?' && ntfs_get_le16(name + 6) == '\\') {
    // Four units are 8 bytes; the pointer counts bytes and `units` counts units.
    name += 8;
    units -= 4;
  }
  return Utf16Target(name, units, /*backslash_is_slash=*/true, target, target_len);
}

// Reads the target of an Interix link: "IntxLNK\1" and the target in UTF-16
// (slashes as slashes), or nothing when `data` is not one.
int DecodeInterixLink(const uint8_t* data, uint64_t size, char** target, uint32_t* target_len) {
  *target = nullptr;
  // Needs the magic and at least one unit. Anything else is ordinary data, reported as success
  // with a null target.
  if (size < kInterixLinkMagicLen + 2 || memcmp(data, kInterixLinkMagic, kInterixLinkMagicLen) != 0) return 0;
  if ((size - kInterixLinkMagicLen) % 2 != 0) return Q_EIO;
  // A file of 28 bytes holds (28 - 8) / 2 = 10 units.
  const uint64_t units = (size - kInterixLinkMagicLen) / 2;
  // A unit takes at least one byte in UTF-8, so more units than this cannot fit. The test also
  // keeps the cast below from losing bits.
  if (units > kMaxSymlink) return Q_ENAMETOOLONG;
  return Utf16Target(data + kInterixLinkMagicLen, static_cast<uint32_t>(units), /*backslash_is_slash=*/false, target,
                     target_len);
}

// Makes a regular system file whose data is an Interix link (resident, or
// non-resident and neither compressed nor encrypted) a symbolic link with
// that target.  A file that is no such link, or holds a target this driver
// cannot give, stays a regular file.  Fails only to read the data.
int InterixLinkLoad(ntfs_inode* ni, const ntfs_mft_record* m, const ntfs_attr_record* a) {
  ntfs_volume* vol = ni->vol;
  const int64_t size = ni->data_size;
  if (ni->mft_no < FILE_first_user) return 0;  // a metadata file
  // Tested on the size alone, before anything is read, so large system files cost nothing. The
  // upper bound is 8 + 2 * 1024 = 2056 bytes.
  if (size < kInterixLinkMagicLen + 2 || size > kInterixLinkMagicLen + 2 * int64_t{kMaxSymlink}) return 0;
  const uint8_t* data;
  uint8_t* owned = nullptr;
  if (!a->non_resident) {
    if (!ResidentSound(vol, m, a)) return 0;
    data = ntfs_attr_value(a);
  } else {
    // The bytes on disk are not the file's plain content in these cases, so the magic could not be
    // compared.
    if (a->flags & (ATTR_COMPRESSION_MASK | ATTR_IS_ENCRYPTED)) return 0;
    const int err = ReadNonResidentValue(vol, a, size, &owned);
    if (err != 0) {
      ntfs_log_error("ntfs_inode_read", vol->mp, "Failed to read the data of mft_no 0x%llx (error %d).",
                     U(ni->mft_no), err);
      return err;
    }
    data = owned;
  }
  char* target = nullptr;
  uint32_t len = 0;
  const int err = DecodeInterixLink(data, static_cast<uint64_t>(size), &target, &len);
  // The decoded target is a buffer of its own, so the raw data can go now, whether decoding worked
  // or not.
  if (owned != nullptr) kshim_free(owned);
  if (err != 0) {
    ntfs_log_warning("ntfs_inode_read", vol->mp,
                     "Failed to decode the Interix link of mft_no 0x%llx (error %d), not treating it as a symbolic "
                     "link.",
                     U(ni->mft_no), err);
    // A bad target must not make the file unreadable, so it keeps its regular mode and contents.
    return 0;
  }
  if (target == nullptr) return 0;
  // Replaces a target that an earlier step, such as the reparse point, may have left. The inode
  // owns the new one.
  if (ni->symlink_target != nullptr) kshim_free(ni->symlink_target);
  ni->symlink_target = target;
  ni->symlink_target_len = len;
  // 0xA1FF is a symbolic link with permissions 0777. With an fmask of 022 the mode becomes 0xA1ED,
  // a link with 0755.
  ni->mode = static_cast<uint16_t>(0xA1FF & ~vol->fmask);
  return 0;
}

}  // namespace

// ---- AFP_AfpInfo -------------------------------------------------------------------

void ntfs_inode_afpinfo_cache(ntfs_inode* ni, const uint8_t* value, uint32_t size) {
  // A null value asks for the defaults; a value that fails this test is treated in the same way
  // after a warning.
  if (value != nullptr &&
      (size < 64 || memcmp(value, "AFP\0", 4) != 0 || ntfs_get_le32(value + 4) != 0x00010000)) {
    ntfs_log_warning("ntfs_inode_afpinfo_cache", Mp(ni),
                     "AFP_AfpInfo data attribute of mft_no 0x%llx contains invalid data (wrong signature, "
                     "wrong version, or wrong size), ignoring and using defaults.",
                     U(ni->mft_no));
    value = nullptr;
  }
  // Each half has its own valid bit. A value already in the inode may be newer than the one on
  // disk and is not overwritten.
  if (!NIno(ni, NInoValidBackupTime)) {
    // The stored time is a signed 32-bit count of seconds from NTFS_AFP_EPOCH. The inner cast
    // keeps the sign when widening: 0xFFFFFFFF is -1, one second before that epoch, not some 136
    // years after it.
    ni->backup_time.tv_sec =
        value != nullptr ? static_cast<int64_t>(static_cast<int32_t>(ntfs_get_le32(value + 12))) + NTFS_AFP_EPOCH
                         : NTFS_BACKUP_TIME_NEVER;
    ni->backup_time.tv_nsec = 0;
    NInoSet(ni, NInoValidBackupTime);
  }
  if (NIno(ni, NInoValidFinderInfo)) return;
  if (value != nullptr) {
    memcpy(ni->finder_info, value + 16, 32);
  } else {
    memset(ni->finder_info, 0, 32);
  }
  // Keeps the hidden attribute and the Finder's invisible bit in agreement: either one sets the
  // other.
  if (ni->file_attributes & FILE_ATTR_HIDDEN) {
    ni->finder_info[8] |= NTFS_FINDER_INVISIBLE;
  } else if (ni->finder_info[8] & NTFS_FINDER_INVISIBLE) {
    ni->file_attributes |= FILE_ATTR_HIDDEN;
    // Only this direction changes the file attributes, which then have to be written back.
    NInoSet(ni, NInoAttributesDirty);
  }
  NInoSet(ni, NInoValidFinderInfo);
}

// ---- reparse points ---------------------------------------------------------------

int ntfs_inode_reparse_read(ntfs_inode* ni, ntfs_attr_cursor* ctx) {
  const char* fn = "ntfs_inode_reparse_read";
  ntfs_volume* vol = ni->vol;
  // The cursor is shared with the caller and may stand anywhere; the search must start from the
  // first attribute.
  ntfs_attr_cursor_rewind(ctx);
  int err = ntfs_attr_lookup(AT_REPARSE_POINT, AT_NO_NAME, 0, 0, nullptr, 0, ctx);
  // The flag without the attribute is tolerated: the inode is read on as an ordinary file or
  // directory.
  if (err == Q_ENOENT) {
    ntfs_log_warning(fn, vol->mp,
                     "Mft_no 0x%llx is marked as a reparse point but has no reparse point attribute.  Run chkdsk.",
                     U(ni->mft_no));
    return 0;
  }
  if (err != 0) {
    ntfs_log_error(fn, vol->mp, "Failed to look up reparse point attribute (error %d).", err);
    return err;
  }
  const ntfs_attr_record* a = ctx->a;
  uint8_t* owned = nullptr;
  const uint8_t* data;
  uint32_t size;
  if (a->non_resident) {
    const int64_t ds = a->nonres.data_size;
    // The 8-byte header must be there and the whole may not pass 16384 + 8 bytes. The bound limits
    // the allocation and makes the later cast to 32 bits exact.
    if (a->nonres.lowest_vcn != 0 || ds < 8 || ds > 16392 || ds < a->nonres.initialized_size ||
        ds > a->nonres.allocated_size || (a->flags & (ATTR_COMPRESSION_MASK | ATTR_IS_ENCRYPTED))) {
      ntfs_log_error(fn, vol->mp, "Non-resident reparse point attribute is corrupt.");
      return Q_EIO;
    }
    err = ReadNonResidentValue(vol, a, ds, &owned);
    if (err != 0) {
      ntfs_log_error(fn, vol->mp, "Failed to load reparse point attribute (error %d).", err);
      return err;
    }
    data = owned;
    size = static_cast<uint32_t>(ds);
  } else {
    if (!ResidentSound(vol, ctx->m, a)) {
      ntfs_log_error(fn, vol->mp, "Resident reparse point attribute is corrupt.");
      return Q_EIO;
    }
    size = a->resident.value_length;
    // The tag and the data length take the first 8 bytes, which DecodeSymlink reads without a test
    // of its own.
    if (size < 8) {
      ntfs_log_error(fn, vol->mp, "Reparse point attribute is too small.");
      return Q_EIO;
    }
    data = ntfs_attr_value(a);
  }
  // Kept for every kind of reparse point, also for those not interpreted here.
  ni->reparse_tag = ntfs_get_le32(data);
  if (ni->reparse_tag == IO_REPARSE_TAG_WOF && ni->wof == nullptr) {
    // Unlike a bad symbolic link, an error from here is returned and fails the read of the inode.
    err = ntfs_wof_load(ni, ctx, data, size);
    if (owned != nullptr) kshim_free(owned);
    return err;
  }
  char* target = nullptr;
  uint32_t len = 0;
  err = DecodeSymlink(data, size, &target, &len);
  // DecodeSymlink copied the target, so the raw buffer is no longer needed on either outcome.
  if (owned != nullptr) kshim_free(owned);
  if (err != 0) {
    ntfs_log_warning(fn, vol->mp,
                     "Failed to decode symbolic link reparse point of mft_no 0x%llx (error %d), not treating "
                     "it as a symbolic link.",
                     U(ni->mft_no), err);
    // A link that cannot be decoded leaves symlink_target unset, and the caller goes on to read
    // the inode by its record type.
    return 0;
  }
  if (target != nullptr) {
    if (ni->symlink_target != nullptr) kshim_free(ni->symlink_target);
    ni->symlink_target = target;
    ni->symlink_target_len = len;
  }
  return 0;
}

// Tells whether one of the file's names lies in the $Extend directory. ReadBase uses it to decide
// whether a missing $DATA is legal. The cursor is moved and stays wherever the search ended.
int ntfs_inode_is_extended_system(ntfs_attr_cursor* ctx, bool* is_system) {
  const char* fn = "ntfs_inode_is_extended_system";
  ntfs_inode* ni = ctx->ni;
  ntfs_volume* vol = ni->vol;
  *is_system = false;
  // A file without links has no name to judge by.
  if (ctx->m->link_count == 0) {
    ntfs_log_error(fn, vol->mp, "Hard link count is zero.");
    return Q_EIO;
  }
  ntfs_attr_cursor_rewind(ctx);
  uint32_t names = 0;
  for (;;) {
    // With a null name each call goes on to the next $FILE_NAME, until ENOENT tells that there are
    // no more.
    int err = ntfs_attr_lookup(AT_FILE_NAME, nullptr, 0, 0, nullptr, 0, ctx);
    if (err == Q_ENOENT) break;
    if (err != 0) {
      ntfs_log_error(fn, vol->mp, "Failed to lookup filename attribute.");
      return err;
    }
    const ntfs_attr_record* a = ctx->a;
    if (a->non_resident) {
      ntfs_log_error(fn, vol->mp, "Filename is non-resident.");
      return Q_EIO;
    }
    if (a->flags != 0) {
      ntfs_log_error(fn, vol->mp, "Filename has invalid flags.");
      return Q_EIO;
    }
    if (!(a->resident.resident_flags & RESIDENT_ATTR_IS_INDEXED)) {
      ntfs_log_error(fn, vol->mp, "Filename is not indexed.");
      return Q_EIO;
    }
    // The header must be complete before the parent reference, its first 8 bytes, is read.
    if (!ResidentSound(vol, ctx->m, a) || a->resident.value_length < NTFS_FILE_NAME_ATTR_HEADER_SIZE) {
      ntfs_log_error(fn, vol->mp, "Filename attribute is corrupt.");
      return Q_EIO;
    }
    names++;
    // Only the record number of the parent is compared. One match decides, and the remaining names
    // are neither read nor counted.
    if (ntfs_mref_record(ntfs_get_le64(ntfs_attr_value(a))) == FILE_Extend) {
      *is_system = true;
      return 0;
    }
  }
  // Reached only when no name lies in $Extend. A record with link count 2 but a single $FILE_NAME
  // is inconsistent, and "not a system file" would then be a guess.
  if (names != ctx->m->link_count) {
    ntfs_log_error(fn, vol->mp, "Hard link count does not match number of filename attributes.");
    return Q_EIO;
  }
  return 0;
}

// ---- base inodes --------------------------------------------------------------------

namespace {

// Steps R1-R11: reads a new base inode from its record.
int ReadBase(ntfs_inode* ni) {
  const char* fn = "ntfs_inode_read";
  ntfs_volume* vol = ni->vol;
  ntfs_mft_record* m = nullptr;
  // The record stays mapped until `unmap`, because the cursor and the attribute pointers below
  // point into it.
  int err = ntfs_mft_record_map(ni, &m);
  if (err != 0) {
    ntfs_log_error(fn, vol->mp, "Failed to map mft record.");
    goto failed;
  }
  {
    ntfs_attr_cursor ctx;
    ntfs_attr_cursor_init(&ctx, ni, m);
    const ntfs_attr_record* a;
    bool skip_data = false;
    if (!(m->flags & MFT_RECORD_IN_USE)) {
      ntfs_log_error(fn, vol->mp, "Inode is not in use.");
      err = Q_ENOENT;
      // Nothing has been looked up yet, so these early exits go past the release of the cursor.
      goto unmap;
    }
    // A base record has no base of its own. An extent record is only part of another file and
    // cannot be opened by number.
    if (m->base_mft_record != 0) {
      ntfs_log_error(fn, vol->mp, "Inode is an extent inode.");
      err = Q_ENOENT;
      goto unmap;
    }
    ni->seq_no = m->sequence_number;
    ni->link_count = m->link_count;
    if (ni->link_count == 0) {
      ntfs_log_error(fn, vol->mp, "Inode had been deleted.");
      err = Q_ENOENT;
      goto unmap;
    }
    // 0x41FF is a directory and 0x81FF a regular file, both with permissions 0777, from which the
    // mount's masks then take bits away. The later steps may still change the type.
    ni->mode = (m->flags & MFT_RECORD_IS_DIRECTORY) ? 0x41FF : 0x81FF;
    ni->mode &= static_cast<uint16_t>(~((ni->mode & 0x4000) ? vol->dmask : vol->fmask));
    // R4: $STANDARD_INFORMATION.
    err = ntfs_attr_lookup(AT_STANDARD_INFORMATION, AT_NO_NAME, 0, 0, nullptr, 0, &ctx);
    if (err != 0) {
      if (err == Q_ENOENT) {
        ntfs_log_error(fn, vol->mp, "Standard information attribute is missing.");
      } else {
        ntfs_log_error(fn, vol->mp, "Failed to lookup standard information attribute.");
      }
      goto cleanup;
    }
    a = ctx.a;
    // Reads below go up to byte 36 of the value, which the version 1 size covers.
    if (a->non_resident || a->flags != 0 || !ResidentSound(vol, ctx.m, a) ||
        a->resident.value_length < NTFS_STANDARD_INFORMATION_SIZE_V1) {
      ntfs_log_error(fn, vol->mp, "Standard information attribute is corrupt.");
      err = Q_EIO;
      goto cleanup;
    }
    {
      const uint8_t* v = ntfs_attr_value(a);
      // The value starts with four 8-byte times (creation, data change, record change, access),
      // and the attributes follow at byte 32.
      ni->file_attributes = ntfs_get_le32(v + 32);
      ni->creation_time = ntfs2utc(ntfs_get_le64(v));
      ni->last_data_change_time = ntfs2utc(ntfs_get_le64(v + 8));
      ni->last_mft_change_time = ntfs2utc(ntfs_get_le64(v + 16));
      ni->last_access_time = ntfs2utc(ntfs_get_le64(v + 24));
    }
    // R5: the attribute list.
    ntfs_attr_cursor_rewind(&ctx);
    err = ntfs_attr_lookup(AT_ATTRIBUTE_LIST, AT_NO_NAME, 0, 0, nullptr, 0, &ctx);
    if (err != 0 && err != Q_ENOENT) {
      ntfs_log_error(fn, vol->mp, "Failed to lookup attribute list attribute.");
      goto cleanup;
    }
    if (err == 0) {
      a = ctx.a;
      NInoSet(ni, NInoAttrList);
      if (a->flags & ATTR_COMPRESSION_MASK) {
        ntfs_log_error(fn, vol->mp, "Attribute list attribute is compressed.  Not allowed.");
        err = Q_EIO;
        goto cleanup;
      }
      // These flags matter only for a list outside the record, whose clusters would then not hold
      // its plain bytes.
      if (a->flags & (ATTR_IS_ENCRYPTED | ATTR_IS_SPARSE)) {
        if (a->non_resident) {
          ntfs_log_error(fn, vol->mp, "Non-resident attribute list attribute is encrypted/sparse.  Not allowed.");
          err = Q_EIO;
          goto cleanup;
        }
        ntfs_log_warning(fn, vol->mp,
                         "Resident attribute list attribute is marked encrypted/sparse which is not true.  "
                         "However, Windows allows this and chkdsk does not detect or correct it so we will "
                         "just ignore the invalid flags and pretend they are not set.");
      }
      const int64_t size = a->non_resident ? a->nonres.data_size : a->resident.value_length;
      // Bounds the size before it is cast to 32 bits and used for an allocation.
      if (size < 1 || size > kMaxAttrList) {
        ntfs_log_error(fn, vol->mp, "Attribute list attribute has invalid size 0x%llx.  Run chkdsk.",
                       U(static_cast<uint64_t>(size)));
        err = Q_EIO;
        goto cleanup;
      }
      ni->attr_list_size = static_cast<uint32_t>(size);
      // Rounded up to whole KiB: a list of 1500 bytes gets 2048. attr_list_size stays the exact
      // length.
      ni->attr_list_alloc = (ni->attr_list_size + 1023) & ~1023u;
      ni->attr_list = static_cast<uint8_t*>(kshim_alloc(ni->attr_list_alloc));
      if (ni->attr_list == nullptr) {
        ntfs_log_error(fn, vol->mp, "Not enough memory to allocate buffer for attribute list.");
        err = Q_ENOMEM;
        goto cleanup;
      }
      if (!a->non_resident) {
        if (!ResidentSound(vol, ctx.m, a)) {
          ntfs_log_error(fn, vol->mp, "Resident attribute list attribute is corrupt.");
          err = Q_EIO;
          goto cleanup;
        }
        // Copied, because the record is unmapped at the end while the inode keeps the list.
        memcpy(ni->attr_list, ntfs_attr_value(a), ni->attr_list_size);
      } else {
        NInoSet(ni, NInoAttrListNonRes);
        if (a->nonres.lowest_vcn != 0) {
          ntfs_log_error(fn, vol->mp, "Attribute list has non zero lowest_vcn.");
          err = Q_EIO;
          goto cleanup;
        }
        // Decoded into the inode itself, not into a local: the runs stay with the inode as well as
        // the contents.
        err = ntfs_mapping_pairs_decompress(vol, a, &ni->attr_list_rl.rl);
        if (err != 0) {
          ntfs_log_error(fn, vol->mp, "Mapping pairs decompression failed.");
          goto cleanup;
        }
        // The part beyond the initialized size reads as zeros; the clamp keeps a bad value from
        // the disk between 0 and size.
        const int64_t init = std::clamp<int64_t>(a->nonres.initialized_size, 0, size);
        err = ntfs_rl_read(vol, &ni->attr_list_rl.rl, ni->attr_list, size, init);
        if (err != 0) {
          ntfs_log_error(fn, vol->mp, "Failed to load attribute list attribute.");
          goto cleanup;
        }
      }
    }
    // R6: reparse point.
    if (ni->file_attributes & FILE_ATTR_REPARSE_POINT) {
      // Comes after the attribute list has been loaded and before the type is settled, because a
      // decoded target decides the mode below.
      err = ntfs_inode_reparse_read(ni, &ctx);
      if (err != 0) goto cleanup;
    }
    if (ni->symlink_target != nullptr) {
      // Remembered before the mode is overwritten, as the old type is still needed on the next
      // lines.
      const bool was_dir = (ni->mode & 0xF000) == 0x4000;
      ni->mode = static_cast<uint16_t>(0xA1FF & ~vol->fmask);
      if (was_dir) {
        ni->type = AT_DATA;
        // A directory that is a link has no unnamed $DATA, so looking for one would fail the read.
        // A file that is a link goes on to its $DATA as usual.
        skip_data = true;
      }
    }
    if (!skip_data && (ni->mode & 0xF000) == 0x4000) {
      // R7: a directory; its sizes come from the index inode.
      NInoSet(ni, NInoMstRecords);
      // Type and name are those of the directory's index. The index fields start at zero here, and
      // ReadIndex fills its own inode.
      ni->type = AT_INDEX_ALLOCATION;
      ni->name = NTFS_I30;
      ni->name_len = NTFS_I30_LEN;
      ni->index_vcn_size = 0;
      ni->collation_rule = 0;
      ni->index_vcn_size_shift = 0;
    } else if (!skip_data) {
      // R8: the unnamed $DATA.
      ni->type = AT_DATA;
      ntfs_attr_cursor_rewind(&ctx);
      err = ntfs_attr_lookup(AT_DATA, AT_NO_NAME, 0, 0, nullptr, 0, &ctx);
      if (err == Q_ENOENT) {
        err = 0;
        bool extended = false;
        // A missing unnamed $DATA is legal for $Secure and for the files in $Extend. For any other
        // file it is corruption.
        if (ni->mft_no != FILE_Secure) {
          err = ntfs_inode_is_extended_system(&ctx, &extended);
          if (err == 0 && !extended) {
            ntfs_log_error(fn, vol->mp, "Data attribute is missing.");
            err = Q_EIO;
          }
          if (err != 0) goto cleanup;
        }
      } else if (err != 0) {
        ntfs_log_error(fn, vol->mp, "Failed to lookup data attribute.");
        goto cleanup;
      } else {
        a = ctx.a;
        // Tested before anything is taken from `a`, since the choice between two streams would be
        // arbitrary.
        if (UnnamedDataTwice(vol, ctx.m, a)) {
          ntfs_log_error(fn, vol->mp, "Inode 0x%llx holds two unnamed data attributes.  Inode is corrupt.  Run chkdsk.",
                         U(ni->mft_no));
          err = Q_EIO;
          goto cleanup;
        }
        if (a->flags & ATTR_COMPRESSION_MASK) {
          NInoSet(ni, NInoCompressed);
          if (!NVolCompressionEnabled(vol)) {
            ntfs_log_error(fn, vol->mp,
                           "Found compressed data but compression is disabled on this volume and/or mount.");
            err = Q_EIO;
            goto cleanup;
          }
          // Of the possible methods in the mask only this one can be decompressed.
          if ((a->flags & ATTR_COMPRESSION_MASK) != ATTR_IS_COMPRESSED) {
            ntfs_log_error(fn, vol->mp, "Found unknown compression method or corrupt file.");
            err = Q_EIO;
            goto cleanup;
          }
        }
        if (a->flags & ATTR_IS_SPARSE) NInoSet(ni, NInoSparse);
        if (a->flags & ATTR_IS_ENCRYPTED) {
          // The compressed bit was set above, so this order finds the forbidden pair.
          if (NIno(ni, NInoCompressed)) {
            ntfs_log_error(fn, vol->mp, "Found encrypted and compressed data.");
            err = Q_EIO;
            goto cleanup;
          }
          NInoSet(ni, NInoEncrypted);
        }
        if (a->non_resident) {
          NInoSet(ni, NInoNonResident);
          // Needs the compressed and sparse bits set above, because they decide how the
          // compression unit is judged.
          err = ReadNonResidentHeader(fn, ni, a, "First extent of data attribute has non-zero lowest_vcn.",
                                      /*compressed_size_without_unit=*/true);
          if (err != 0) goto cleanup;
        } else {
          if (!ResidentSound(vol, ctx.m, a)) {
            ntfs_log_error(fn, vol->mp, "Resident data attribute is corrupt.");
            err = Q_EIO;
            goto cleanup;
          }
          ni->data_size = ni->initialized_size = a->resident.value_length;
          // What the attribute has room for from the start of the value: length 0x48 with the
          // value at 0x18 gives 0x30.
          ni->allocated_size = a->length - a->resident.value_offset;
          if ((ni->mode & 0xF000) == 0x8000 && (ni->file_attributes & FILE_ATTR_SYSTEM)) {
            // Interix special files.
            const uint8_t* v = ntfs_attr_value(a);
            const uint32_t len = a->resident.value_length;
            const uint16_t perm = ni->mode & 0x0FFF;
            // A device file is 24 bytes: the magic, the major number at 8 and the minor number at
            // 16. Each number has 8 bytes, of which the low 4 are used.
            if (len == 24 && memcmp(v, "IntxBLK\0", 8) == 0) {
              ni->mode = static_cast<uint16_t>(perm | 0x6000);
              ni->rdev = makedev(ntfs_get_le32(v + 8), ntfs_get_le32(v + 16));
            } else if (len == 24 && memcmp(v, "IntxCHR\0", 8) == 0) {
              ni->mode = static_cast<uint16_t>(perm | 0x2000);
              ni->rdev = makedev(ntfs_get_le32(v + 8), ntfs_get_le32(v + 16));
            } else if (len == 1) {
              // A system file of one byte stands for a socket (0xC000), an empty one for a FIFO
              // (0x1000). The permission bits stay as the mask left them.
              ni->mode = static_cast<uint16_t>(perm | 0xC000);
            } else if (len == 0) {
              ni->mode = static_cast<uint16_t>(perm | 0x1000);
            }
          }
        }
        // The mode is tested again because the special files above are no longer regular. This
        // also covers non-resident data, which the block above does not see.
        if ((ni->mode & 0xF000) == 0x8000 && (ni->file_attributes & FILE_ATTR_SYSTEM)) {
          err = InterixLinkLoad(ni, ctx.m, a);
          if (err != 0) goto cleanup;
        }
      }
    }
    // R9: AFP_AfpInfo.
    if (NIno(ni, NInoEncrypted)) {
      // Sets the defaults without looking for the stream, so the valid bits are set all the same.
      ntfs_inode_afpinfo_cache(ni, nullptr, 0);
    } else {
      ntfs_attr_cursor_rewind(&ctx);
      err = ntfs_attr_lookup(AT_DATA, NTFS_AFP_AFPINFO, NTFS_AFP_AFPINFO_LEN, 0, nullptr, 0, &ctx);
      if (err == Q_ENOENT) {
        // Most files have no such stream; its absence must not become the result of the read.
        err = 0;
        ntfs_inode_afpinfo_cache(ni, nullptr, 0);
      } else if (err != 0) {
        ntfs_log_error(fn, vol->mp, "Failed to lookup AfpInfo attribute (error %d).", err);
        goto cleanup;
      } else {
        a = ctx.a;
        if (!a->non_resident) {
          if (!ResidentSound(vol, ctx.m, a) || (a->flags & ATTR_IS_ENCRYPTED)) {
            ntfs_log_error(fn, vol->mp, "Resident AfpInfo attribute is corrupt.");
            err = Q_EIO;
            goto cleanup;
          }
          ntfs_inode_afpinfo_cache(ni, ntfs_attr_value(a), a->resident.value_length);
        } else {
          const int64_t ds = a->nonres.data_size;
          if (a->nonres.lowest_vcn != 0 || ds < a->nonres.initialized_size || ds > a->nonres.allocated_size) {
            ntfs_log_error(fn, vol->mp, "AfpInfo attribute is corrupt.");
            err = Q_EIO;
            goto cleanup;
          }
          // A value outside the record costs a disk read, so it is loaded only for the small
          // regular files that the link test below needs it for. For others the valid bits stay
          // clear.
          if ((ni->mode & 0xF000) == 0x8000 && ni->data_size <= 1024) {
            if (a->flags & ATTR_COMPRESSION_MASK) {
              ntfs_log_warning(fn, vol->mp, "AfpInfo is compressed, ignoring it.  %s",
                               "Please report this to the maintainers of this driver.");
              ntfs_inode_afpinfo_cache(ni, nullptr, 0);
            } else if (a->flags & ATTR_IS_ENCRYPTED) {
              ntfs_inode_afpinfo_cache(ni, nullptr, 0);
            } else {
              uint8_t* v = nullptr;
              // Only the first 64 bytes are used. A shorter stream passes its true length on, and
              // the cache function then rejects it and takes the defaults.
              const int64_t n = std::min<int64_t>(ds, 64);
              err = ReadNonResidentValue(vol, a, std::max<int64_t>(n, 1), &v);
              if (err != 0) {
                ntfs_log_error(fn, vol->mp, "Failed to load AfpInfo (error %d).", err);
                goto cleanup;
              }
              ntfs_inode_afpinfo_cache(ni, v, static_cast<uint32_t>(n));
              kshim_free(v);
            }
          }
        }
      }
    }
    // R10: Finder-info symbolic links.
    if ((ni->mode & 0xF000) == 0x8000 && ni->data_size <= 1024) {
      // Each way through the step above sets the Finder info for a regular file this small. If it
      // is missing, that rule has been broken.
      if (!NIno(ni, NInoValidFinderInfo)) panic("%s(): !NInoValidFinderInfo(ni)\n", fn);
      // The Finder's type and creator codes mark a file as a link. Here only the mode changes;
      // symlink_target is not set.
      if (memcmp(ni->finder_info, "slnk", 4) == 0 && memcmp(ni->finder_info + 4, "rhap", 4) == 0) {
        if (NIno(ni, NInoNonResident) && NIno(ni, NInoCompressed)) {
          ntfs_log_warning(fn, vol->mp, "Treating %s symbolic link mft_no 0x%llx as a regular file due to %s.",
                           "compressed", U(ni->mft_no), "its storage");
        } else if (NIno(ni, NInoEncrypted)) {
          ntfs_log_warning(fn, vol->mp, "Treating %s symbolic link mft_no 0x%llx as a regular file due to %s.",
                           "encrypted", U(ni->mft_no), "its storage");
        } else {
          ni->mode = static_cast<uint16_t>(0xA1FF & ~vol->fmask);
        }
      }
    }
    // Drops whatever the last look-up left, since the exits below are shared with the failures.
    err = 0;
  cleanup:
    ntfs_attr_cursor_release(&ctx);
  }
unmap:
  ntfs_mft_record_unmap(ni);
  // Success unwinds through the same labels as failure and leaves here.
  if (err == 0) return 0;
failed:
  ntfs_log_error(fn, vol->mp, "Failed (error %d) for inode 0x%llx.  Run chkdsk.", err, U(ni->mft_no));
  // Lack of memory and unsupported features say nothing about the state of the disk, so they do
  // not mark the volume.
  if (err != Q_ENOMEM && err != Q_ENOTSUP) NVolSetErrors(vol, "ntfs_inode", 3081);
  return err;
}

// Updates the identity of an existing vnode from the getter's parent and name.
void UpdateIdentity(ntfs_inode* ni, vnode_t parent, struct componentname* cn) {
  vnode_t vn = ni->vn;
  // The parent comes with a reference and the name with a hold; both are given back at the end of
  // the function.
  vnode_t cur_parent = vnode_getparent(vn);
  const char* cur_name = vnode_getname(vn);
  // With one link and a known parent and name the identity cannot have changed by the path taken.
  // With several links it should follow the name used last.
  if (ni->link_count > 1 || cur_parent == nullptr || cur_name == nullptr) {
    int flags = 0;
    if (parent != nullptr && parent != cur_parent) flags |= VNODE_UPDATE_PARENT;
    // Compared by length and bytes, because the component's name need not end in a NUL.
    if (cn != nullptr && (cur_name == nullptr || strlen(cur_name) != static_cast<size_t>(cn->cn_namelen) ||
                          memcmp(cur_name, cn->cn_nameptr, static_cast<size_t>(cn->cn_namelen)) != 0)) {
      flags |= VNODE_UPDATE_NAME | VNODE_UPDATE_CACHE;
    }
    if (flags != 0) {
      vnode_update_identity(vn, parent, cn != nullptr ? cn->cn_nameptr : nullptr,
                            cn != nullptr ? cn->cn_namelen : 0, cn != nullptr ? cn->cn_hash : 0, flags);
    }
  }
  if (cur_name != nullptr) vnode_putname(cur_name);
  if (cn != nullptr && (cn->cn_flags & MAKEENTRY)) {
    cache_enter(parent, vn, cn);
    // The entry has just been made; clearing the flag keeps the caller from making it a second
    // time.
    cn->cn_flags &= ~MAKEENTRY;
  }
  if (cur_parent != nullptr) vnode_put(cur_parent);
}

}  // namespace

// Returns the base inode of `mft_no` with a vnode reference and with ni->lock held as `lock` asks.
// A new inode is read and given its vnode by the getter that finds NInoAlloc set. The other
// getters get the finished inode and only check that it is still alive. On failure no lock or
// reference is left.
int ntfs_inode_get(ntfs_volume* vol, uint64_t mft_no, bool is_system, int lock, ntfs_inode** out,
                   vnode_t parent, struct componentname* cn) {
  const char* fn = "ntfs_inode_get";
  CheckLockMode(lock);
  // A null name and type 0 stand for the record itself; attribute and index inodes carry their
  // type in the key.
  const ntfs_inode_key key{mft_no, nullptr, 0, 0, 0};
  for (;;) {
    ntfs_inode* ni = ntfs_inode_hash_get(vol, &key);
    if (ni == nullptr) return Q_ENOMEM;
    LockAs(ni, lock);
    if (NIno(ni, NInoAlloc)) {
      // Filling a new inode needs its lock, so a caller that passes no lock must know that the
      // inode is already cached.
      if (lock == NTFS_LOCK_NONE) panic("%s(): !lock but NInoAlloc(ni)\n", fn);
      int err = ReadBase(ni);
      if (err == 0) err = ntfs_inode_vnode_create(ni, is_system, parent, cn, false);
      if (err != 0) {
        UnlockAs(ni, lock);
        // There is no vnode yet, so the inode is reclaimed directly and not through a vnode. The
        // lock goes first, as it is part of the inode.
        ntfs_inode_reclaim(ni);
        return err;
      }
      // A directory takes its sizes from its index inode, which needs the directory's vnode and so
      // can come only after it was created.
      if ((ni->mode & 0xF000) == 0x4000) {
        ntfs_inode* idx = nullptr;
        err = ntfs_index_inode_get(ni, NTFS_I30, NTFS_I30_LEN, is_system, &idx);
        if (err != 0) {
          ntfs_log_error(fn, vol->mp, "Failed to get index inode.");
          // The vnode exists by now and owns the inode, so it is marked for recycling and let go.
          // Waiters are woken before the last reference is dropped.
          vnode_recycle(ni->vn);
          UnlockAs(ni, lock);
          ntfs_inode_wakeup(ni);
          vnode_put(ni->vn);
          return err;
        }
        ntfs_inode_sizes_set(ni, ntfs_inode_sizes_get(idx));
        // Only the sizes were needed; the index inode is still in the cache for the next user.
        vnode_put(idx->vn);
      }
      // What a lookup needs of the record is in the inode now.
      ntfs_mft_record_copies_release(ni);
      // Wakes the waiting getters last, when vnode and sizes are in place.
      ntfs_inode_wakeup(ni);
      *out = ni;
      return 0;
    }
    // The file lost its last name but is still held by someone. To a new getter it does not exist.
    if (ni->link_count == 0) {
      UnlockAs(ni, lock);
      Drop(ni);
      return Q_ENOENT;
    }
    if (NIno(ni, NInoDeleted)) {
      UnlockAs(ni, lock);
      Drop(ni);
      // This inode is on its way out although its record has links, so the next round looks the
      // number up again.
      continue;
    }
    if (is_system && ni->vn != nullptr && !vnode_issystem(ni->vn)) {
      panic("%s(): mft_no 0x%llx, is_system is TRUE but vnode exists and is not marked VSYSTEM\n", fn,
            U(mft_no));
    }
    if (ni->vn != nullptr) UpdateIdentity(ni, parent, cn);
    *out = ni;
    return 0;
  }
}

// ---- stale attribute inodes ------------------------------------------------------------

namespace {

// An attribute inode can itself be passed as a base; its attributes then belong to the file's base
// inode. Other inodes are their own base.
ntfs_inode* EffectiveBase(ntfs_inode* base) {
  if (NIno(base, NInoAttr) && base->nr_extents == -1 && base->base_ni != nullptr) return base->base_ni;
  return base;
}

// True for a cached inode that hangs on some other base object than the present one, for instance
// one that was since replaced in the cache. A new inode has no base yet and is not stale.
bool Stale(ntfs_inode* base, ntfs_inode* ni) {
  return !NIno(ni, NInoAlloc) && ni->base_ni != EffectiveBase(base);
}

}  // namespace

// ---- index inodes ---------------------------------------------------------------------

namespace {

// Fills an index inode from three attributes of the base: $INDEX_ROOT gives the format,
// $INDEX_ALLOCATION the sizes, and $BITMAP must cover the blocks. A small index has the root
// alone. The record mapped is the base's, because an index has none of its own.
int ReadIndex(ntfs_inode* base, ntfs_inode* ni) {
  const char* fn = "ntfs_index_inode_read";
  ntfs_volume* vol = ni->vol;
  // The name is compared by address, so this holds only for callers that pass the NTFS_I30
  // constant itself.
  const bool dir_index = (base->mode & 0xF000) == 0x4000 && ni->name == NTFS_I30;
  ni->seq_no = base->seq_no;
  ni->uid = base->uid;
  ni->gid = base->gid;
  ni->link_count = 1;
  // Permission bits only: the file type bits stay zero, so an index inode is never taken for a
  // directory or a regular file.
  ni->mode = base->mode & 0x0FFF;
  ntfs_mft_record* m = nullptr;
  int err = ntfs_mft_record_map(base, &m);
  if (err != 0) goto failed;
  {
    ntfs_attr_cursor ctx;
    ntfs_attr_cursor_init(&ctx, base, m);
    const ntfs_attr_record* a = nullptr;
    uint32_t block_size = 0;
    bool large = false;
    err = ntfs_attr_lookup(AT_INDEX_ROOT, ni->name, ni->name_len, 0, nullptr, 0, &ctx);
    if (err != 0) {
      if (err == Q_ENOENT) {
        ntfs_log_error(fn, vol->mp, "$INDEX_ROOT attribute is missing.");
      } else {
        ntfs_log_error(fn, vol->mp, "Failed to lookup index root attribute.");
      }
      goto cleanup;
    }
    a = ctx.a;
    if (a->non_resident) {
      ntfs_log_error(fn, vol->mp, "Index root attribute is not resident.");
      err = Q_EIO;
      goto cleanup;
    }
    // The name is in 2-byte units. It has to end before the value begins, or the two would
    // overlap.
    if (a->name_length != 0 && uint32_t{a->name_offset} + 2u * a->name_length > a->resident.value_offset) {
      ntfs_log_error(fn, vol->mp, "Index root attribute name is placed after the attribute value.");
      err = Q_EIO;
      goto cleanup;
    }
    // On a directory these flags are taken over into the inode, while on any other index they are
    // an error. The root itself is resident and is read as it stands either way.
    if (dir_index) {
      if (a->flags & ATTR_COMPRESSION_MASK) NInoSet(ni, NInoCompressed);
      if ((a->flags & ATTR_IS_ENCRYPTED) && (a->flags & ATTR_COMPRESSION_MASK)) {
        ntfs_log_error(fn, vol->mp, "Found encrypted and compressed index root attribute.");
        err = Q_EIO;
        goto cleanup;
      }
      if (a->flags & ATTR_IS_SPARSE) NInoSet(ni, NInoSparse);
    } else if (a->flags & (ATTR_COMPRESSION_MASK | ATTR_IS_ENCRYPTED | ATTR_IS_SPARSE)) {
      ntfs_log_error(fn, vol->mp, "Found compressed/encrypted/sparse index root attribute on non-directory index.");
      err = Q_EIO;
      goto cleanup;
    }
    {
      const uint32_t vlen = a->resident.value_length;
      const uint8_t* v = ntfs_attr_value(a);
      // The 16-byte root header is followed by the index header, with the used length at 20 and
      // the allocated length at 24. Both count from byte 16 and must be equal: a value of 0x50
      // bytes allows at most 0x40.
      if (!ResidentSound(vol, ctx.m, a) || vlen < 32 ||
          uint64_t{16} + ntfs_get_le32(v + 16 + 4) > vlen ||
          ntfs_get_le32(v + 16 + 4) != ntfs_get_le32(v + 16 + 8)) {
        ntfs_log_error(fn, vol->mp, "Index root attribute is corrupt.");
        err = Q_EIO;
        goto cleanup;
      }
      const uint32_t indexed_type = ntfs_get_le32(v);
      const uint32_t rule = ntfs_get_le32(v + 4);
      if (dir_index) {
        // A directory indexes $FILE_NAME attributes in file name order; the lookups would go wrong
        // with any other order.
        if (indexed_type != AT_FILE_NAME) {
          ntfs_log_error(fn, vol->mp, "Indexed attribute is not the filename attribute.");
          err = Q_EIO;
          goto cleanup;
        }
        if (rule != 1) {
          ntfs_log_error(fn, vol->mp, "Index collation rule is not COLLATION_FILENAME.");
          err = Q_EIO;
          goto cleanup;
        }
      } else {
        if (indexed_type != 0) {
          ntfs_log_error(fn, vol->mp, "Index type is not 0 (type is 0x%x).", indexed_type);
          err = Q_EIO;
          goto cleanup;
        }
        // A view index may use rule 0 or the rules 0x10 to 0x13.
        if (rule != 0 && (rule < 0x10 || rule > 0x13)) {
          ntfs_log_error(fn, vol->mp, "Unsupported view index collation rule 0x%x.", rule);
          err = Q_EIO;
          goto cleanup;
        }
      }
      ni->collation_rule = rule;
      block_size = ntfs_get_le32(v + 8);
      // Bit 0 of the index header's flags says that the index has blocks outside the root. It is
      // compared below with what is really there.
      large = (v[16 + 12] & 1) != 0;
    }
    // A power of two shares no bit with itself minus one: 4096 & 4095 is 0, 3072 & 3071 is not.
    // Zero would pass that test and is refused by name.
    if ((block_size & (block_size - 1)) != 0 || block_size == 0) {
      ntfs_log_error(fn, vol->mp, "Index block size (%u) is not a power of two.", block_size);
      err = Q_EIO;
      goto cleanup;
    }
    // With the next test this allows 512 to 16384 bytes. Other sizes are unsupported rather than
    // corrupt, so the volume is not marked.
    if (block_size > 16384) {
      ntfs_log_error(fn, vol->mp, "Index block size (%u) > PAGE_SIZE (%u) is not supported.  Sorry.", block_size, 16384u);
      err = Q_ENOTSUP;
      goto cleanup;
    }
    if (block_size < 512) {
      ntfs_log_error(fn, vol->mp, "Index block size (%u) < NTFS_BLOCK_SIZE (%d) is not supported.  Sorry.", block_size, 512);
      err = Q_ENOTSUP;
      goto cleanup;
    }
    ni->block_size = block_size;
    // The number of trailing zeros of a power of two is its shift: 12 for 4096.
    ni->block_size_shift = static_cast<uint8_t>(__builtin_ctz(block_size));
    // Blocks smaller than a cluster cannot be numbered in clusters, so their VCNs count sectors.
    // 4096-byte blocks are numbered by sector on 64 KiB clusters, and by cluster on 4 KiB
    // clusters.
    if (block_size < vol->cluster_size) {
      ni->index_vcn_size = vol->sector_size;
      ni->index_vcn_size_shift = vol->sector_size_shift;
    } else {
      ni->index_vcn_size = vol->cluster_size;
      ni->index_vcn_size_shift = vol->cluster_size_shift;
    }
    ntfs_attr_cursor_rewind(&ctx);
    err = ntfs_attr_lookup(AT_INDEX_ALLOCATION, ni->name, ni->name_len, 0, nullptr, 0, &ctx);
    // Without $INDEX_ALLOCATION the whole index is in the root: no sizes to take and no bitmap to
    // check.
    if (err == Q_ENOENT) {
      if (large) {
        ntfs_log_error(fn, vol->mp,
                       "Index allocation attribute is not present but the index root attribute indicated it is.");
        goto cleanup;
      }
      err = 0;
      ntfs_attr_cursor_release(&ctx);
      ntfs_mft_record_unmap(base);
      return 0;
    }
    if (err != 0) {
      ntfs_log_error(fn, vol->mp, "Failed to lookup index allocation attribute.");
      goto cleanup;
    }
    a = ctx.a;
    NInoSet(ni, NInoNonResident);
    if (!a->non_resident) {
      ntfs_log_error(fn, vol->mp, "Index allocation attribute is resident.");
      err = Q_EIO;
      goto cleanup;
    }
    // The same overlap test as for the root, here against the mapping pairs, which follow the name
    // in a non-resident attribute.
    if (a->name_length != 0 && uint32_t{a->name_offset} + 2u * a->name_length > a->nonres.mapping_pairs_offset) {
      ntfs_log_error(fn, vol->mp, "Index allocation attribute name is placed after the mapping pairs array.");
      err = Q_EIO;
      goto cleanup;
    }
    if (a->flags & ATTR_IS_ENCRYPTED) {
      ntfs_log_error(fn, vol->mp, "Index allocation attribute is encrypted.");
      err = Q_EIO;
      goto cleanup;
    }
    if (a->flags & ATTR_IS_SPARSE) {
      ntfs_log_error(fn, vol->mp, "Index allocation attribute is sparse.");
      err = Q_EIO;
      goto cleanup;
    }
    if (a->flags & ATTR_COMPRESSION_MASK) {
      ntfs_log_error(fn, vol->mp, "Index allocation attribute is compressed.");
      err = Q_EIO;
      goto cleanup;
    }
    if (a->nonres.lowest_vcn != 0) {
      ntfs_log_error(fn, vol->mp, "First extent of index allocation attribute has non-zero lowest_vcn.");
      err = Q_EIO;
      goto cleanup;
    }
    {
      const int64_t as = a->nonres.allocated_size, ds = a->nonres.data_size, is = a->nonres.initialized_size;
      // Allocation comes in whole clusters, data in whole index blocks. Both masks work because
      // the sizes are powers of two.
      if ((as & vol->cluster_size_mask) != 0 || (ds & (block_size - 1)) != 0 || (is & (block_size - 1)) != 0 ||
          is < 0 || ds < is || as < ds) {
        ntfs_log_error(fn, vol->mp, "$INDEX_ALLOCATION attribute contains invalid size.  Inode 0x%llx is corrupt.  Run chkdsk.",
                       U(base->mft_no));
        err = Q_EIO;
        goto cleanup;
      }
      ni->allocated_size = as;
      ni->data_size = ds;
      ni->initialized_size = is;
    }
    // Released before the bitmap is fetched, because reading that attribute maps the base's record
    // itself. From here on errors go to `failed`, past the unmapping.
    ntfs_attr_cursor_release(&ctx);
    ntfs_mft_record_unmap(base);
    m = nullptr;
    {
      ntfs_inode* bmp = nullptr;
      // REPLACE asks for an existing bitmap and creates none. The inode comes back with a shared
      // lock and a vnode reference, both given back below.
      err = ntfs_attr_inode_get_or_create(base, AT_BITMAP, ni->name, ni->name_len, false, false,
                                          NTFS_XATTR_REPLACE, NTFS_LOCK_SHARED, &bmp);
      if (err != 0) {
        ntfs_log_error(fn, vol->mp, "Failed to get bitmap attribute.");
        goto failed;
      }
      if (NIno(bmp, NInoCompressed) || NIno(bmp, NInoEncrypted) || NIno(bmp, NInoSparse)) {
        ntfs_log_error(fn, vol->mp, "Bitmap attribute is compressed and/or encrypted and/or sparse.");
        err = Q_EIO;
      } else {
        // The size is read under its spin lock so that a change in progress is not seen half done.
        lck_spin_lock(bmp->size_lock);
        const int64_t bits = bmp->data_size << 3;
        lck_spin_unlock(bmp->size_lock);
        // One bit per block: a bitmap of 8 bytes covers 64 blocks, which is 256 KiB of 4096-byte
        // blocks. A larger bitmap is accepted.
        if (bits < (ni->data_size >> ni->block_size_shift)) {
          ntfs_log_error(fn, vol->mp, "Index bitmap too small (0x%llx) for index allocation (0x%llx).",
                         U(static_cast<uint64_t>(bits)), U(static_cast<uint64_t>(ni->data_size >> ni->block_size_shift)));
          err = Q_EIO;
        }
      }
      lck_rw_unlock_shared(bmp->lock);
      vnode_put(bmp->vn);
      if (err != 0) goto failed;
    }
    return 0;
  cleanup:
    ntfs_attr_cursor_release(&ctx);
  }
  ntfs_mft_record_unmap(base);
failed:
  ntfs_log_error(fn, vol->mp, "Failed (error %d) for index inode 0x%llx, index name_len 0x%x.  Run chkdsk.", err,
                 U(base->mft_no), ni->name_len);
  if (err != Q_ENOMEM && err != Q_ENOTSUP) NVolSetErrors(vol, "ntfs_inode", 3905);
  return err;
}

// Drops a stale cached attribute inode so that the next get reads afresh.
void DropStale(ntfs_inode* ni) {
  ntfs_inode_key key{ni->mft_no, ni->name, ni->name_len, ni->type, NIno(ni, NInoRaw) ? 1 : 0};
  (void)key;
  ntfs_stat_inc(NTFS_STAT_attr_stale_drops);
  ntfs_stat_set(NTFS_STAT_attr_stale_last, static_cast<int32_t>(ni->mft_no));
  if (ni->journal_ticket == 0) ni->journal_ticket = 1;
  // Marked before the reference is dropped, so another getter that still finds the inode sees that
  // it is dead.
  ntfs_inode_mark_deleted(ni);
  if (ni->vn != nullptr) {
    // Recycling takes effect when the last reference goes; the put gives up the one that came with
    // the hash lookup.
    vnode_recycle(ni->vn);
    vnode_put(ni->vn);
  } else {
    ntfs_inode_reclaim(ni);
  }
}

}  // namespace

// Returns the index inode unlocked and with a vnode reference. A missing one is read, attached to
// the base and given a vnode, in that order, and only then shown to the waiting getters.
int ntfs_index_inode_get(ntfs_inode* base, const ntfschar* name, uint32_t name_len, bool is_system,
                         ntfs_inode** out) {
  const char* fn = "ntfs_index_inode_get";
  // The base's vnode becomes the parent of the index's vnode, so it has to exist first.
  if (base->vn == nullptr) {
    ntfs_log_error(fn, Mp(base), "Base inode 0x%llx has no vnode attached.", U(base->mft_no));
    return Q_EIO;
  }
  const ntfs_inode_key key{base->mft_no, name, name_len, AT_INDEX_ALLOCATION, 0};
  for (;;) {
    ntfs_inode* ni = ntfs_inode_hash_get(base->vol, &key);
    if (ni == nullptr) return Q_ENOMEM;
    if (!NIno(ni, NInoAlloc)) {
      if (Stale(base, ni)) {
        DropStale(ni);
        // The stale inode is out of the way; the next round finds another or gets a new one to
        // fill.
        continue;
      }
      if (ni->link_count == 0) {
        Drop(ni);
        return Q_ENOENT;
      }
      *out = ni;
      return 0;
    }
    int err = ReadIndex(base, ni);
    // Attached to the file's own base inode even if `base` is an attribute inode, as the later
    // staleness test expects.
    if (err == 0) err = AttachToBase(EffectiveBase(base), ni);
    if (err == 0) err = ntfs_inode_vnode_create(ni, is_system, base->vn, nullptr, false);
    if (err != 0) {
      ntfs_inode_reclaim(ni);
      return err;
    }
    ntfs_inode_wakeup(ni);
    *out = ni;
    return 0;
  }
}

// ---- attribute inodes ------------------------------------------------------------------

int ntfs_attr_inode_lookup(ntfs_inode* base, uint32_t type, const ntfschar* name, uint32_t name_len, bool raw,
                           ntfs_inode** out) {
  // Index inodes are read differently and have their own getter, ntfs_index_inode_get.
  if (type == AT_INDEX_ALLOCATION) panic("%s() called for an index.\n", "ntfs_attr_inode_lookup");
  if (base->vn == nullptr) {
    ntfs_log_error("ntfs_attr_inode_lookup", Mp(base), "Base inode 0x%llx has no vnode attached.", U(base->mft_no));
    return Q_EIO;
  }
  const ntfs_inode_key key{base->mft_no, name, name_len, type, raw ? 1 : 0};
  // Looks in the cache only: nothing is read, and ENOENT does not mean that the attribute is
  // missing on the disk.
  ntfs_inode* ni = ntfs_inode_hash_lookup(base->vol, &key);
  if (ni == nullptr) return Q_ENOENT;
  if (Stale(base, ni)) {
    ntfs_stat_inc(NTFS_STAT_attr_stale_lookups);
    // Here the stale inode is only let go; the get functions are the ones that retire it.
    Drop(ni);
    return Q_ENOENT;
  }
  *out = ni;
  return 0;
}

namespace {

// Inserts an empty resident attribute of ni's type and name where the failed
// look-up left `ctx` (on the base record), and stamps the base as changed.
// On success ctx stands on the new record.
int CreateEmptyAttr(ntfs_inode* base, ntfs_inode* ni, ntfs_attr_cursor* ctx) {
  // A look-up may have stopped because an extent record could not be mapped again. The cursor then
  // stands on no valid place, and its stored error is returned instead of inserting there.
  const bool remap_failed = (ctx->flags & NTFS_CURSOR_IS_ERROR) != 0;
  int err = remap_failed ? ctx->error : 0;
  if (err == 0) err = ntfs_resident_attr_record_insert(base, ctx, ni->type, ni->name, ni->name_len, nullptr, 0);
  if (err != 0) {
    ntfs_log_error("ntfs_attr_inode_read_or_create", Mp(base), "Failed to %s mft_no 0x%llx (error %d).",
                   remap_failed ? "remap extent mft record of" : "add resident attribute to", U(base->mft_no), err);
    return err;
  }
  // The new attribute may have gone into an extent's record, so the inode that the cursor stands
  // on is marked as well as the base.
  NInoSet(ctx->ni, NInoRecordDirty);
  NInoSet(base, NInoRecordDirty);
  ntfs_inode_metadata_changed(base);
  return 0;
}

// Fills an attribute inode from the base's record, or creates the attribute if the options allow
// it. ENOENT and EEXIST are plain answers about the attribute; other errors are logged. The caller
// holds the lock of `ni` and attaches it afterwards.
int ReadAttr(ntfs_inode* base, ntfs_inode* ni, bool raw, int options) {
  const char* fn = "ntfs_attr_inode_read_or_create";
  ntfs_volume* vol = ni->vol;
  ni->seq_no = base->seq_no;
  ni->uid = base->uid;
  ni->gid = base->gid;
  ni->link_count = 1;
  ni->mode = base->mode & 0x0FFF;
  // A raw inode shows the stored bytes of the base's own stream, so all it needs is copied from
  // the base and the record is not read.
  if (raw) {
    ntfs_inode* real = EffectiveBase(base);
    if (NIno(real, NInoAttr)) panic("%s(): Called for non-raw attribute inode which does not have a base inode.", fn);
    NInoSet(ni, base->state.load() & (NInoCompressed | NInoSparse | NInoEncrypted | NInoNonResident));
    // Flags aside, the sizes and compression fields are taken in one piece under the base's size
    // lock.
    lck_spin_lock(base->size_lock);
    if (NIno(base, NInoCompressed) || NIno(base, NInoSparse)) {
      ni->compression_block_size = base->compression_block_size;
      ni->compression_block_size_shift = base->compression_block_size_shift;
      ni->compression_block_clusters = base->compression_block_clusters;
      ni->compressed_size = base->compressed_size;
    }
    ni->allocated_size = base->allocated_size;
    // A raw reader sees the whole allocation, so all three sizes become the allocated size. If the
    // base is a symbolic link (0xA000), its real sizes are kept.
    if ((base->mode & 0xF000) == 0xA000) {
      ni->data_size = base->data_size;
      ni->initialized_size = base->initialized_size;
    } else {
      ni->data_size = ni->initialized_size = ni->allocated_size;
    }
    lck_spin_unlock(base->size_lock);
    return 0;
  }
  ntfs_mft_record* m = nullptr;
  int err = ntfs_mft_record_map(base, &m);
  if (err != 0) {
    ntfs_log_error(fn, vol->mp, "Failed to map base mft record.");
    goto failed;
  }
  {
    ntfs_attr_cursor ctx;
    ntfs_attr_cursor_init(&ctx, base, m);
    const ntfs_attr_record* a = nullptr;
    bool empty_resource = false;
    err = ntfs_attr_lookup(ni->type, ni->name_len ? ni->name : AT_NO_NAME, ni->name_len, 0, nullptr, 0, &ctx);
    if (err == Q_ENOENT) {
      // The caller wanted an existing attribute only; ENOENT goes back without a log entry.
      if (options & NTFS_XATTR_REPLACE) goto cleanup;
      err = CreateEmptyAttr(base, ni, &ctx);
      if (err != 0) goto cleanup;
      a = ctx.a;
      ni->data_size = ni->initialized_size = 0;
      ni->allocated_size = a->length - a->resident.value_offset;
      // A freshly made attribute is resident, empty and without flags, so none of the checks below
      // apply. err is 0 here.
      goto cleanup;
    }
    if (err != 0) {
      ntfs_log_error(fn, vol->mp, "Failed to lookup attribute (error %d).", err);
      goto cleanup;
    }
    a = ctx.a;
    // An empty resource fork counts as absent: REPLACE gets ENOENT, and CREATE succeeds by using
    // the empty attribute. The name is compared by address with the constant.
    empty_resource = ni->name == NTFS_AFP_RESOURCE && !a->non_resident && a->resident.value_length == 0;
    if (!empty_resource && (options & NTFS_XATTR_CREATE)) {
      ntfs_attr_cursor_release(&ctx);
      ntfs_mft_record_unmap(base);
      return Q_EEXIST;
    }
    if (empty_resource && (options & NTFS_XATTR_REPLACE)) {
      err = Q_ENOENT;
      goto cleanup;
    }
    if (a->flags & ATTR_COMPRESSION_MASK) {
      NInoSet(ni, NInoCompressed);
      if (ni->type == AT_DATA) {
        if (!NVolCompressionEnabled(vol)) {
          ntfs_log_error(fn, vol->mp, "Found compressed data but compression is disabled on this volume and/or mount.");
          err = Q_EIO;
          goto cleanup;
        }
        if ((a->flags & ATTR_COMPRESSION_MASK) != ATTR_IS_COMPRESSED) {
          ntfs_log_error(fn, vol->mp, "Found unknown compression method or corrupt file.");
          err = Q_EIO;
          goto cleanup;
        }
      } else {
        // Only $DATA may be compressed, and the same goes for encryption below.
        ntfs_log_error(fn, vol->mp, "Found compressed non-data attribute.  Please report you saw this message to %s.",
                       "the maintainers of this driver");
        err = Q_EIO;
        goto cleanup;
      }
    }
    if (a->flags & ATTR_IS_SPARSE) NInoSet(ni, NInoSparse);
    // Records with multi-sector protection are fixed up block by block as they lie on the disk,
    // which fits neither compressed nor sparse storage.
    if ((NIno(ni, NInoCompressed) || NIno(ni, NInoSparse)) && NIno(ni, NInoMstRecords)) {
      ntfs_log_error(fn, vol->mp, "Found mst protected attribute but the attribute is %s.  Please report you saw this message to %s.",
                     NIno(ni, NInoCompressed) ? "compressed" : "sparse", "the maintainers of this driver");
      err = Q_EIO;
      goto cleanup;
    }
    if (a->flags & ATTR_IS_ENCRYPTED) {
      if (ni->type != AT_DATA) {
        ntfs_log_error(fn, vol->mp, "Found encrypted non-data attribute.  Please report you saw this message to %s.",
                       "the maintainers of this driver");
        err = Q_EIO;
        goto cleanup;
      }
      if (NIno(ni, NInoMstRecords)) {
        ntfs_log_error(fn, vol->mp, "Found mst protected attribute but the attribute is encrypted.  Please report you saw this message to %s.",
                       "the maintainers of this driver");
        err = Q_EIO;
        goto cleanup;
      }
      if (NIno(ni, NInoCompressed)) {
        ntfs_log_error(fn, vol->mp, "Found encrypted and compressed data.");
        err = Q_EIO;
        goto cleanup;
      }
      NInoSet(ni, NInoEncrypted);
    }
    if (a->non_resident) {
      NInoSet(ni, NInoNonResident);
      // A name that runs into the mapping pairs means that one of the offsets is wrong, so neither
      // can be relied on.
      if (a->name_length != 0 && uint32_t{a->name_offset} + 2u * a->name_length > a->nonres.mapping_pairs_offset) {
        ntfs_log_error(fn, vol->mp, "Attribute name is placed after the mapping pairs array.");
        err = Q_EIO;
        goto cleanup;
      }
      // False, because a sparse attribute without a compression unit is not given a compressed
      // size here.
      err = ReadNonResidentHeader(fn, ni, a, "First extent of attribute has non-zero lowest_vcn.",
                                  /*compressed_size_without_unit=*/false);
      if (err != 0) goto cleanup;
    } else {
      if (a->name_length != 0 && uint32_t{a->name_offset} + 2u * a->name_length > a->resident.value_offset) {
        ntfs_log_error(fn, vol->mp, "Attribute name is placed after the attribute value.");
        err = Q_EIO;
        goto cleanup;
      }
      if (NIno(ni, NInoMstRecords)) {
        ntfs_log_error(fn, vol->mp, "Found mst protected attribute but the attribute is resident.  Please report you saw this message to %s.",
                       "the maintainers of this driver");
        err = Q_EIO;
        goto cleanup;
      }
      if (!ResidentSound(vol, ctx.m, a)) {
        ntfs_log_error(fn, vol->mp, "Resident attribute is corrupt.");
        err = Q_EIO;
        goto cleanup;
      }
      ni->data_size = ni->initialized_size = a->resident.value_length;
      // Room from the start of the value to the end of the attribute: length 0x60 with the value
      // at 0x20 gives 0x40.
      ni->allocated_size = a->length - a->resident.value_offset;
    }
    err = 0;
  cleanup:
    ntfs_attr_cursor_release(&ctx);
  }
  ntfs_mft_record_unmap(base);
  // Asking for an attribute that is absent, or that exists already, is no damage: no log entry and
  // no mark on the volume.
  if (err == 0 || err == Q_ENOENT || err == Q_EEXIST) return err;
failed:
  ntfs_log_error(fn, vol->mp, "Failed (error %d) for attribute inode 0x%llx, attribute type 0x%x, name_len 0x%x.  Run chkdsk.",
                 err, U(base->mft_no), ni->type, ni->name_len);
  if (err != Q_ENOMEM && err != Q_ENOTSUP) NVolSetErrors(vol, "ntfs_inode", 3546);
  return err;
}

}  // namespace

// Gets an attribute inode, locked as `lock` asks. REPLACE demands an existing attribute, CREATE a
// new one, and neither flag accepts both. A new inode is read or created, attached to the base and
// given a vnode; a cached one is checked for staleness, removal and the options.
int ntfs_attr_inode_get_or_create(ntfs_inode* base, uint32_t type, const ntfschar* name, uint32_t name_len,
                                  bool is_system, bool raw, int options, int lock, ntfs_inode** out) {
  const char* fn = "ntfs_attr_inode_get_or_create";
  CheckLockMode(lock);
  if (type == AT_INDEX_ALLOCATION) panic("%s() called for an index.\n", fn);
  if (base->vn == nullptr) {
    ntfs_log_error(fn, Mp(base), "Base inode 0x%llx has no vnode attached.", U(base->mft_no));
    return Q_EIO;
  }
  const ntfs_inode_key key{base->mft_no, name, name_len, type, raw ? 1 : 0};
  for (;;) {
    ntfs_inode* ni = ntfs_inode_hash_get(base->vol, &key);
    if (ni == nullptr) return Q_ENOMEM;
    // When a lock is wanted, a stale inode is dropped before its lock is taken, so that there is
    // nothing to release.
    if (lock != NTFS_LOCK_NONE && !NIno(ni, NInoAlloc) && Stale(base, ni)) {
      DropStale(ni);
      continue;
    }
    LockAs(ni, lock);
    if (!NIno(ni, NInoAlloc)) {
      // The same test for callers without a lock, for whom LockAs above took nothing.
      if (lock == NTFS_LOCK_NONE && Stale(base, ni)) {
        DropStale(ni);
        continue;
      }
      if (NIno(ni, NInoDeleted) || ni->link_count == 0) {
        // The attribute is gone, and this caller must not bring it back.
        if (options & NTFS_XATTR_REPLACE) {
          UnlockAs(ni, lock);
          Drop(ni);
          return Q_ENOENT;
        }
        // A removed attribute still held open: bring it back empty, under
        // the exclusive lock.
        if (lock == NTFS_LOCK_SHARED && !lck_rw_lock_shared_to_exclusive(ni->lock)) {
          // A failed upgrade has already given up the shared lock, so the exclusive one is taken
          // from scratch. In between others may have run, hence the two tests below.
          lck_rw_lock_exclusive(ni->lock);
        } else if (lock == NTFS_LOCK_NONE) {
          lck_rw_lock_exclusive(ni->lock);
        }
        // Deleted meanwhile: this inode cannot be revived, and the next round gets another.
        if (NIno(ni, NInoDeleted)) {
          lck_rw_unlock_exclusive(ni->lock);
          Drop(ni);
          continue;
        }
        if (ni->link_count != 0) {
          // Linked again meanwhile: an existing attribute; look again.
          lck_rw_unlock_exclusive(ni->lock);
          Drop(ni);
          continue;
        }
        ni->link_count = 1;
        // The old contents must not come back with the name, so the stream is cut to zero.
        const int err = ntfs_attr_resize(ni, 0, nullptr);
        if (err != 0) {
          ntfs_log_error(fn, Mp(base), "Failed to truncate re-linked attribute in mft_no 0x%llx (error %d).",
                         U(base->mft_no), err);
          // Back to the removed state, so that later getters do not take the old contents for a
          // live attribute.
          ni->link_count = 0;
          lck_rw_unlock_exclusive(ni->lock);
          Drop(ni);
          return err;
        }
        // The caller gets the mode it asked for, not the exclusive lock used for the revival.
        if (lock == NTFS_LOCK_SHARED) lck_rw_lock_exclusive_to_shared(ni->lock);
        if (lock == NTFS_LOCK_NONE) lck_rw_unlock_exclusive(ni->lock);
        *out = ni;
        return 0;
      }
      if (ni->name == NTFS_AFP_RESOURCE) {
        // The vnode's size is the current one; data_size serves only while there is no vnode. As
        // in ReadAttr, an empty fork counts as absent.
        const int64_t size = ni->vn != nullptr ? ubc_getsize(ni->vn) : ni->data_size;
        if (size == 0 && (options & NTFS_XATTR_REPLACE)) {
          UnlockAs(ni, lock);
          Drop(ni);
          return Q_ENOENT;
        }
        if (size != 0 && (options & NTFS_XATTR_CREATE)) {
          UnlockAs(ni, lock);
          Drop(ni);
          return Q_EEXIST;
        }
      } else if (options & NTFS_XATTR_CREATE) {
        UnlockAs(ni, lock);
        Drop(ni);
        return Q_EEXIST;
      }
      *out = ni;
      return 0;
    }
    // ReadAttr fills the inode under its lock, so a caller without one may only ask for attributes
    // that are already cached.
    if (lock == NTFS_LOCK_NONE) panic("%s(): !lock but NInoAlloc(ni)\n", "ntfs_inode_get");
    if (!NIno(ni, NInoAttr)) panic("%s(): !NInoAttr(ni)\n", fn);
    int err = ReadAttr(base, ni, raw, options);
    // Order matters: read first, then attach, then create the vnode. An error at any step leaves
    // an inode that the reclaim below can take back.
    if (err == 0) err = AttachToBase(EffectiveBase(base), ni);
    if (err == 0) {
      const bool no_parent = ni->name == NTFS_AFP_RESOURCE;
      err = ntfs_inode_vnode_create(ni, is_system, base->vn, nullptr, no_parent);
    }
    if (err != 0) {
      UnlockAs(ni, lock);
      ntfs_inode_reclaim(ni);
      return err;
    }
    // A raw read did not map the base's record, so there are no copies to give up.
    if (!raw) ntfs_mft_record_copies_release(base);
    ntfs_inode_wakeup(ni);
    *out = ni;
    return 0;
  }
}

// Gets an existing attribute inode and returns it unlocked, with its vnode reference. The shared
// lock is taken for the call because a new inode cannot be filled without one. REPLACE makes a
// missing attribute ENOENT instead of creating it.
int ntfs_attr_inode_get(ntfs_inode* base, uint32_t type, const ntfschar* name, uint32_t name_len, bool is_system,
                        bool raw, ntfs_inode** out) {
  int err = ntfs_attr_inode_get_or_create(base, type, name, name_len, is_system, raw, NTFS_XATTR_REPLACE,
                                          NTFS_LOCK_SHARED, out);
  if (err == 0) lck_rw_unlock_shared((*out)->lock);
  return err;
}

// ---- extent inodes --------------------------------------------------------------------

int ntfs_extent_inode_get(ntfs_inode* base, uint64_t mref, ntfs_inode** out) {
  // The key has the same form as that of a base inode, so one record number has one inode,
  // whichever way it was reached. This is why the checks below can meet a base inode.
  const ntfs_inode_key key{ntfs_mref_record(mref), nullptr, 0, 0, 0};
  ntfs_inode* ni = ntfs_inode_hash_get(base->vol, &key);
  if (ni == nullptr) return Q_ENOMEM;
  const uint16_t seq = ntfs_mref_seq(mref);
  if (NIno(ni, NInoAlloc)) {
    // Nothing is read here: the sequence number is taken from the reference, and the inode gets no
    // vnode.
    ni->seq_no = seq;
    ni->nr_extents = -1;
    ni->base_ni = base;
    ntfs_inode_wakeup(ni);
    *out = ni;
    return 0;
  }
  // A cached extent must have no vnode, belong to this very base and match the sequence number. A
  // sequence number of 0 in the reference matches any.
  if (ni->vn != nullptr || ni->base_ni != base || (seq != 0 && seq != ni->seq_no)) {
    // A base inode of that number, another file's extent, or a stale
    // reference: let go of what was found without freeing it.
    if (ni->vn != nullptr) vnode_put(ni->vn);
    ntfs_log_error("ntfs_extent_inode_get", Mp(base),
                   "Found stale extent mft reference!  Corrupt file system.  Run chkdsk.");
    return Q_EIO;
  }
  *out = ni;
  return 0;
}
