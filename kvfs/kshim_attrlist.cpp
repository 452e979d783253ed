// Attribute lists: which vnode attributes a list needs, and the packing of
// one bulk-listing entry (layout in kvfs/kpi/vfs_attr.h).

#include <algorithm>
#include <atomic>
#include <cstring>
#include <iterator>

#include "kvfs/kpi/uio.h"
#include "kvfs/kpi/vfs_attr.h"
#include "kvfs/kpi/vnode_attr.h"
#include "platform/errno/qerrno.h"

namespace {

// Turns an attribute list into a request for vnode attributes, and later packs the answers into
// one entry. The tables drive both the size calculation and the packing, so the two must agree on
// every slot. A caller first runs vfs_setup_vattr_from_attrlist, has the file system fill the
// record, then calls vfs_attr_pack, which builds the entry on the stack and moves it out. An
// attribute that was not supplied keeps its slot, zeroed, and is left out of the returned set. The
// adjust hook is the only shared mutable state.
constexpr size_t kTimeBytes = 16;

// One attribute of a group: its bit, the vnode attributes it needs and the
// bytes of its slot.
struct Slot {
  attrgroup_t bit;
  uint64_t needs;
  // Must equal what the packing step writes for this attribute; otherwise later slots and the name
  // land in the wrong place.
  size_t bytes;
};

// In bit order: the packing order.
constexpr Slot kCommon[] = {
    {ATTR_CMN_NAME, VNODE_ATTR_va_name, sizeof(attrreference_t)},
    {ATTR_CMN_DEVID, VNODE_ATTR_va_fsid, 4},
    {ATTR_CMN_FSID, VNODE_ATTR_va_fsid, 8},
    {ATTR_CMN_OBJTYPE, VNODE_ATTR_va_type, 4},
    {ATTR_CMN_CRTIME, VNODE_ATTR_va_create_time, kTimeBytes},
    {ATTR_CMN_MODTIME, VNODE_ATTR_va_modify_time, kTimeBytes},
    {ATTR_CMN_CHGTIME, VNODE_ATTR_va_change_time, kTimeBytes},
    {ATTR_CMN_ACCTIME, VNODE_ATTR_va_access_time, kTimeBytes},
    {ATTR_CMN_BKUPTIME, VNODE_ATTR_va_backup_time, kTimeBytes},
    {ATTR_CMN_OWNERID, VNODE_ATTR_va_uid, 4},
    {ATTR_CMN_GRPID, VNODE_ATTR_va_gid, 4},
    {ATTR_CMN_ACCESSMASK, VNODE_ATTR_va_mode, 4},
    {ATTR_CMN_FLAGS, VNODE_ATTR_va_flags, 4},
    {ATTR_CMN_USERACCESS, VNODE_ATTR_va_user_access, 4},
    {ATTR_CMN_FILEID, VNODE_ATTR_va_fileid, 8},
    {ATTR_CMN_PARENTID, VNODE_ATTR_va_parentid, 8},
};
constexpr Slot kDir[] = {
    {ATTR_DIR_LINKCOUNT, VNODE_ATTR_va_nlink, 4},
    {ATTR_DIR_ALLOCSIZE, VNODE_ATTR_va_data_alloc, 8},
    {ATTR_DIR_IOBLOCKSIZE, VNODE_ATTR_va_iosize, 4},
    {ATTR_DIR_DATALENGTH, VNODE_ATTR_va_data_size, 8},
};
constexpr Slot kFile[] = {
    {ATTR_FILE_LINKCOUNT, VNODE_ATTR_va_nlink, 4},
    {ATTR_FILE_TOTALSIZE, VNODE_ATTR_va_total_size, 8},
    {ATTR_FILE_ALLOCSIZE, VNODE_ATTR_va_total_alloc, 8},
    {ATTR_FILE_IOBLOCKSIZE, VNODE_ATTR_va_iosize, 4},
    {ATTR_FILE_DATALENGTH, VNODE_ATTR_va_data_size, 8},
    {ATTR_FILE_DATAALLOCSIZE, VNODE_ATTR_va_data_alloc, 8},
};

// Atomic, so the hook can be replaced while other threads are packing.
std::atomic<kvfs_attr_adjust_t> g_adjust{nullptr};

// Rounds n up to a multiple of to, which must not be 0: Round(6, 4) = 9 / 4 * 4 = 8.
size_t Round(size_t n, size_t to) { return (n + to - 1) / to * to; }

// One unsupported bit refuses the whole list: slots carry no tags, so a skipped one would shift
// everything the reader expects after it.
bool Packable(const attrlist* alp) {
  return alp != nullptr && alp->bitmapcount == ATTR_BIT_MAP_COUNT &&
         (alp->commonattr & ~KVFS_ATTR_CMN_SUPPORTED) == 0 && alp->volattr == 0 &&
         (alp->dirattr & ~KVFS_ATTR_DIR_SUPPORTED) == 0 &&
         (alp->fileattr & ~KVFS_ATTR_FILE_SUPPORTED) == 0 && alp->forkattr == 0;
}

// Adds to *needs without clearing it, so the caller starts it at 0.
template <size_t N>
size_t FixedBytes(const Slot (&slots)[N], attrgroup_t asked, uint64_t* needs) {
  size_t n = 0;
  for (const Slot& s : slots) {
    if ((asked & s.bit) == 0) continue;
    n += s.bytes;
    *needs |= s.needs;
  }
  return n;
}

// The fixed part of an entry of a directory or not, and the vnode
// attributes it needs.
size_t EntryFixedBytes(const attrlist* alp, bool dir, uint64_t* needs) {
  // The 4 bytes are the length word at the front. For a file asked for object type, file id and
  // data length, the result is 4 + 4 + 8 + 8 = 24.
  size_t n = 4;
  if (alp->commonattr & ATTR_CMN_RETURNED_ATTRS) n += sizeof(attribute_set_t);
  n += FixedBytes(kCommon, alp->commonattr, needs);
  n += dir ? FixedBytes(kDir, alp->dirattr, needs) : FixedBytes(kFile, alp->fileattr, needs);
  return n;
}

// Writes one entry into `out` (zeroed, `bytes` long).
struct Packer {
  uint8_t* out;
  size_t at = 0;
  attribute_set_t returned{};

  // The width written is that of T, hence the casts at the calls. memcpy is used because slots are
  // not aligned: an 8-byte value may follow a 4-byte one. Bounds are the caller's duty.
  template <class T>
  void Put(const T& v) {
    std::memcpy(out + at, &v, sizeof(v));
    at += sizeof(v);
  }
  void Time(const timespec& t) {
    Put(static_cast<int64_t>(t.tv_sec));
    Put(static_cast<int64_t>(t.tv_nsec));
  }
};

}  // namespace

// A null pointer turns the hook off.
void kvfs_set_attr_adjust(kvfs_attr_adjust_t adjust) { g_adjust.store(adjust); }

int vfs_setup_vattr_from_attrlist(struct attrlist* alp, struct vnode_attr* vap, enum vtype obj_vtype,
                                  ssize_t* attr_fixed_sizep, vfs_context_t) {
  if (!Packable(alp) || vap == nullptr) return Q_EINVAL;
  uint64_t needs = 0;
  const size_t n = EntryFixedBytes(alp, obj_vtype == VDIR, &needs);
  // Bits are added, so requests already in va_active survive. A list asking for the name also
  // needs va_name to point to the caller's buffer.
  vap->va_active |= needs;
  if (attr_fixed_sizep != nullptr) *attr_fixed_sizep = static_cast<ssize_t>(n);
  return 0;
}

// Returns 0 both when the entry was moved and when it did not fit; only the residual count of uio
// tells them apart.
int vfs_attr_pack(mount_t, vnode_t vp, uio_t uio, struct attrlist* alp, uint64_t, struct vnode_attr* vap,
                  void*, vfs_context_t) {
  if (!Packable(alp) || vap == nullptr || uio == nullptr) return Q_EINVAL;
  vtype type = VREG;
  if (VATTR_IS_SUPPORTED(vap, va_type)) {
    type = vap->va_type;
  } else if (vp != nullptr) {
    type = vnode_vtype(vp);
  }
  const bool dir = type == VDIR;
  const kvfs_attr_adjust_t adjust = g_adjust.load();
  // Runs before the name is measured, so a name changed by the hook gets the right size.
  if (adjust != nullptr && vp != nullptr) adjust(vp, vap);
  uint64_t needs = 0;
  const size_t fixed = EntryFixedBytes(alp, dir, &needs);
  const bool with_name = (alp->commonattr & ATTR_CMN_NAME) != 0 && vap->va_name != nullptr &&
                         VATTR_IS_SUPPORTED(vap, va_name);
  const size_t name_len = with_name ? std::strlen(vap->va_name) : 0;
  const size_t name_bytes = with_name ? Round(name_len + 1, 4) : 0;
  // With a fixed part of 28 and a 5-character name, the name takes Round(6, 4) = 8 and the entry
  // Round(36, 8) = 40, so the next entry starts on a multiple of 8.
  const size_t total = Round(fixed + name_bytes, 8);
  if (uio_resid(uio) < static_cast<user_ssize_t>(total)) return 0;

  // Zeroed, so the padding and the NUL after the name need no writes and no stale stack bytes go
  // out.
  uint8_t entry[4 + sizeof(attribute_set_t) + 256 + MAXPATHLEN + 8] = {};
  // The only bound on the writes below, so it must come before them.
  if (total > sizeof(entry)) return Q_EINVAL;
  Packer p{entry};
  p.Put(static_cast<uint32_t>(total));
  size_t returned_at = 0;
  if (alp->commonattr & ATTR_CMN_RETURNED_ATTRS) {
    // The set is known only once all slots are done, so its place is reserved now and filled at
    // the end. The length word comes first, so 0 can mean "not asked".
    returned_at = p.at;
    p.at += sizeof(attribute_set_t);
    p.returned.commonattr |= ATTR_CMN_RETURNED_ATTRS;
  }
  auto supported = [&](const Slot& s) { return (vap->va_supported & s.needs) == s.needs; };
  for (const Slot& s : kCommon) {
    if ((alp->commonattr & s.bit) == 0) continue;
    const size_t slot = p.at;
    bool filled = supported(s);
    switch (s.bit) {
      case ATTR_CMN_NAME: {
        attrreference_t ref{};
        if (with_name) {
          // Counted from the reference itself, not from the entry: with the slot at 4 and the name
          // at 28, the offset is 24.
          ref.attr_dataoffset = static_cast<int32_t>(fixed - slot);
          ref.attr_length = static_cast<uint32_t>(name_len + 1);
          std::memcpy(entry + fixed, vap->va_name, name_len);
        }
        filled = with_name;
        p.Put(ref);
        break;
      }
      case ATTR_CMN_DEVID: p.Put(vap->va_fsid); break;
      case ATTR_CMN_FSID:
        p.Put(static_cast<int32_t>(vap->va_fsid));
        p.Put(int32_t{0});
        break;
      case ATTR_CMN_OBJTYPE:
        p.Put(static_cast<uint32_t>(type));
        // The type has a fallback, so it counts as returned even without va_type support.
        filled = true;
        break;
      case ATTR_CMN_CRTIME: p.Time(vap->va_create_time); break;
      case ATTR_CMN_MODTIME: p.Time(vap->va_modify_time); break;
      case ATTR_CMN_CHGTIME: p.Time(vap->va_change_time); break;
      case ATTR_CMN_ACCTIME: p.Time(vap->va_access_time); break;
      case ATTR_CMN_BKUPTIME: p.Time(vap->va_backup_time); break;
      case ATTR_CMN_OWNERID: p.Put(vap->va_uid); break;
      case ATTR_CMN_GRPID: p.Put(vap->va_gid); break;
      // Drops the file type bits (0100644 becomes 0644) and widens the 16-bit mode to its 4-byte
      // slot.
      case ATTR_CMN_ACCESSMASK: p.Put(static_cast<uint32_t>(vap->va_mode & 07777)); break;
      case ATTR_CMN_FLAGS: p.Put(vap->va_flags); break;
      case ATTR_CMN_USERACCESS: p.Put(vap->va_user_access); break;
      case ATTR_CMN_FILEID: p.Put(vap->va_fileid); break;
      case ATTR_CMN_PARENTID: p.Put(vap->va_parentid); break;
      default: break;
    }
    if (!filled) {
      // The value copied may never have been set, as VATTR_INIT leaves the fields alone; clearing
      // it keeps the slot's width and the positions after it.
      std::memset(entry + slot, 0, p.at - slot);
    } else {
      p.returned.commonattr |= s.bit;
    }
  }
  const Slot* slots = dir ? kDir : kFile;
  const size_t nslots = dir ? std::size(kDir) : std::size(kFile);
  const attrgroup_t asked = dir ? alp->dirattr : alp->fileattr;
  for (size_t i = 0; i < nslots; i++) {
    const Slot& s = slots[i];
    if ((asked & s.bit) == 0) continue;
    const size_t slot = p.at;
    // Switching on needs lets both tables share the cases. A new row needs a case here, or its
    // slot is not written and later ones shift.
    switch (s.needs) {
      case VNODE_ATTR_va_nlink: p.Put(static_cast<uint32_t>(vap->va_nlink)); break;
      case VNODE_ATTR_va_iosize: p.Put(vap->va_iosize); break;
      case VNODE_ATTR_va_total_size: p.Put(static_cast<int64_t>(vap->va_total_size)); break;
      case VNODE_ATTR_va_total_alloc: p.Put(static_cast<int64_t>(vap->va_total_alloc)); break;
      case VNODE_ATTR_va_data_size: p.Put(static_cast<int64_t>(vap->va_data_size)); break;
      case VNODE_ATTR_va_data_alloc: p.Put(static_cast<int64_t>(vap->va_data_alloc)); break;
      default: break;
    }
    if (!supported(s)) {
      std::memset(entry + slot, 0, p.at - slot);
    } else if (dir) {
      p.returned.dirattr |= s.bit;
    } else {
      p.returned.fileattr |= s.bit;
    }
  }
  if (returned_at != 0) std::memcpy(entry + returned_at, &p.returned, sizeof(p.returned));
  // The cast cannot overflow, since total is at most sizeof(entry).
  return uiomove(reinterpret_cast<const char*>(entry), static_cast<int>(total), uio);
}
