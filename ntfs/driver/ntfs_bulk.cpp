// The bulk attribute listing: names with their attributes, most of them
// without loading an inode.
//
// A call collects up to 128 entries of the directory from its cookie (the
// directory walk of ntfs_dir.h), then describes each from the cheapest
// source that can:
//
//   1. an inode already cached with a vnode        (bulk_cached)
//   2. the index entry's $FILE_NAME key, mode 2     (bulk_index)
//   3. a private copy of the entry's MFT record     (bulk_mft)
//   4. the inode, loaded                            (bulk_inode)
//
// Sources 2 and 3 answer EAGAIN for what they cannot describe (directories,
// attribute lists, reparse points, system, encrypted, compressed or sparse
// data, symbolic links in the SFM form...), which sends the entry on to the
// next source.  An entry that vanished between the walk and its turn is
// skipped (bulk_skipped).  Records are copied from a snapshot of their whole
// $MFT buffer when consecutive entries share one, and the work area (entry
// array, record buffer, snapshot) is kept in one of two spare slots of the
// volume between calls.

#include <sys/stat.h>

#include <cstring>

#include "kvfs/kpi/kern_misc.h"
#include "kvfs/kpi/uio.h"
#include "kvfs/kpi/vfs.h"
#include "kvfs/kpi/vfs_attr.h"
#include "kvfs/kpi/vnode.h"
#include "kvfs/kpi/vnode_attr.h"
#include "kvfs/kpi/vnode_if.h"
#include "ntfs/core/ntfs_unistr.h"
#include "ntfs/driver/ntfs_dir.h"
#include "ntfs/driver/ntfs_inode.h"
#include "ntfs/driver/ntfs_mft.h"
#include "ntfs/driver/ntfs_read.h"
#include "ntfs/driver/ntfs_sysctl.h"
#include "ntfs/driver/ntfs_vnops.h"
#include "ntfs/driver/ntfs_volume.h"
#include "ntfs/layout/ntfs_attr_record.h"
#include "ntfs/layout/ntfs_index.h"
#include "ntfs/layout/ntfs_mft_record.h"
#include "platform/errno/qerrno.h"

namespace {

constexpr uint32_t kMaxEntries = 128;
constexpr size_t kKeyBytes = NTFS_FILE_NAME_ATTR_HEADER_SIZE;  // parent .. namespace
constexpr uint32_t kIndexDeclines = FILE_ATTR_SYSTEM | FILE_ATTR_SPARSE_FILE | FILE_ATTR_REPARSE_POINT |
                                    FILE_ATTR_COMPRESSED | FILE_ATTR_ENCRYPTED |
                                    FILE_ATTR_DUP_FILE_NAME_INDEX_PRESENT;
constexpr uint32_t kRecordDeclines = FILE_ATTR_SYSTEM | FILE_ATTR_REPARSE_POINT | FILE_ATTR_ENCRYPTED;
constexpr int64_t kSmallFile = 1024;  // a file this small may be an SFM symbolic link
constexpr int64_t kAfpEpoch = 946684800;           // 2000-01-01 in Unix seconds
constexpr int32_t kAfpNever = INT32_MIN;           // 0x80000000: no backup
constexpr uint16_t kFinderInvisible = 0x4000;      // Finder flags (big-endian, offset 8)
constexpr uint32_t kWriteBarringFlags = 0x60006;   // UF_IMMUTABLE | UF_APPEND | SF_IMMUTABLE | SF_APPEND
constexpr uint32_t kVaEncoding = 0x7E;

// One collected name: its reference, its $FILE_NAME key header (in key
// order) and its UTF-8 form.
struct BulkEntry {
  uint64_t mref;
  uint8_t key[kKeyBytes];
  uint16_t name_len;
  char name[256];

  const ntfs_file_name_attr* Key() const { return reinterpret_cast<const ntfs_file_name_attr*>(key); }
};
static_assert(sizeof(BulkEntry) == 336);

// A work area: the entries, then (a spare area only) a record buffer and a
// $MFT buffer snapshot.
struct BulkArea {
  BulkEntry entries[kMaxEntries];
  uint8_t* record;       // mft_record_size bytes, or null
  uint8_t* snapshot;     // mft_io_size bytes, or null
  int64_t snap_buffer;   // the buffer the snapshot holds, -1 none
  bool spare;            // goes back into a spare slot
};

BulkArea* AreaGet(ntfs_volume* vol) {
  if (ntfs_tunable(NTFS_TUN_bulk_reuse) != 0) {
    for (auto& slot : vol->bulk_spare) {
      void* a = slot.exchange(nullptr);
      if (a != nullptr) return static_cast<BulkArea*>(a);
    }
    const size_t bytes = sizeof(BulkArea) + vol->mft_record_size + vol->mft_io_size;
    auto* a = static_cast<BulkArea*>(kshim_alloc(bytes));
    if (a == nullptr) return nullptr;
    a->record = reinterpret_cast<uint8_t*>(a + 1);
    a->snapshot = a->record + vol->mft_record_size;
    a->snap_buffer = -1;
    a->spare = true;
    return a;
  }
  auto* a = static_cast<BulkArea*>(kshim_alloc(sizeof(BulkArea)));
  if (a == nullptr) return nullptr;
  a->snap_buffer = -1;
  return a;
}

void AreaPut(ntfs_volume* vol, BulkArea* a) {
  if (a->spare) {
    // A snapshot is not kept across calls: the buffer may change meanwhile.
    a->snap_buffer = -1;
    for (auto& slot : vol->bulk_spare) {
      void* none = nullptr;
      if (slot.compare_exchange_strong(none, a)) return;
    }
  } else {
    kshim_free(a->record);
  }
  kshim_free(a);
}

struct Collector {
  BulkArea* area;
  uint32_t held;
  int64_t budget;   // bytes the uio can still take, as estimated
  size_t fixed;     // the larger fixed entry size (directory or file)
};

int Collect(ntfs_volume* vol, const ntfs_index_entry* ie, void* ctx, uint32_t* count, void*) {
  auto* c = static_cast<Collector*>(ctx);
  const auto* fn = reinterpret_cast<const ntfs_file_name_attr*>(ntfs_index_entry_key(ie));
  if (fn->file_name_type == FILE_NAME_DOS) return 0;
  const uint64_t mft_no = ntfs_mref_record(ie->indexed_file);
  if (mft_no < FILE_reserved12 + 4 || ntfs_mft_is_hidden_system(vol, mft_no)) return 0;
  if (c->held == kMaxEntries) return -1;
  BulkEntry* e = &c->area->entries[c->held];
  uint8_t* out = reinterpret_cast<uint8_t*>(e->name);
  size_t size = sizeof(e->name);
  const auto* uname = reinterpret_cast<const ntfschar*>(reinterpret_cast<const uint8_t*>(fn) + kKeyBytes);
  const ssize_t len = ntfs_to_utf8(vol, uname, 2u * fn->file_name_length, &out, &size);
  if (len <= 0 || len > 255) return 0;
  const int64_t estimate = static_cast<int64_t>((c->fixed + (static_cast<size_t>(len) + 1 + 3) / 4 * 4 + 7) / 8 * 8);
  if (estimate > c->budget && c->held > 0) return -1;
  c->budget -= estimate;
  e->name[len] = 0;
  e->name_len = static_cast<uint16_t>(len);
  e->mref = ie->indexed_file;
  std::memcpy(e->key, fn, kKeyBytes);
  c->held++;
  (*count)++;
  return 0;
}

timespec TimeOf(uint64_t ntfs_time_value) {
  const ntfs_time t = ntfs2utc(ntfs_time_value);
  timespec ts;
  ts.tv_sec = static_cast<time_t>(t.tv_sec);
  ts.tv_nsec = static_cast<long>(t.tv_nsec);
  return ts;
}

uint32_t FlagsOf(uint32_t file_attributes, bool finder_invisible) {
  uint32_t flags = 0;
  if (file_attributes & FILE_ATTR_READONLY) flags |= UF_IMMUTABLE;
  if ((file_attributes & FILE_ATTR_HIDDEN) || finder_invisible) flags |= UF_HIDDEN;
  if (!(file_attributes & FILE_ATTR_ARCHIVE)) flags |= SF_ARCHIVED;
  return flags;
}

// The attributes every inode-free source shares: flags, times and sizes.
void FillCommon(vnode_attr* va, uint32_t file_attributes, bool finder_invisible, uint64_t crtime,
                uint64_t mtime, uint64_t ctime, uint64_t atime, int64_t data_size, int64_t alloc_size) {
  VATTR_RETURN(va, va_flags, FlagsOf(file_attributes, finder_invisible));
  VATTR_RETURN(va, va_create_time, TimeOf(crtime));
  VATTR_RETURN(va, va_modify_time, TimeOf(mtime));
  VATTR_RETURN(va, va_change_time, TimeOf(ctime));
  VATTR_RETURN(va, va_access_time, TimeOf(atime));
  VATTR_RETURN(va, va_data_size, static_cast<uint64_t>(data_size));
  VATTR_RETURN(va, va_total_size, static_cast<uint64_t>(data_size));
  VATTR_RETURN(va, va_data_alloc, static_cast<uint64_t>(alloc_size));
  VATTR_RETURN(va, va_total_alloc, static_cast<uint64_t>(alloc_size));
}

// From the index entry alone (mode 2).
int FillIndex(const BulkEntry* e, const attrlist* al, vnode_attr* va) {
  const ntfs_file_name_attr* fn = e->Key();
  if ((fn->file_attributes & kIndexDeclines) || fn->data_size <= kSmallFile ||
      (al->commonattr & (ATTR_CMN_BKUPTIME | ATTR_CMN_FNDRINFO))) {
    return Q_EAGAIN;
  }
  VATTR_RETURN(va, va_nlink, 1);
  FillCommon(va, fn->file_attributes, false, fn->creation_time, fn->last_data_change_time,
             fn->last_mft_change_time, fn->last_access_time, fn->data_size, fn->allocated_size);
  VATTR_RETURN(va, va_filerev, ntfs_mref_seq(e->mref));
  VATTR_RETURN(va, va_gen, ntfs_mref_seq(e->mref));
  ntfs_stat_inc(NTFS_STAT_bulk_index);
  return 0;
}

bool NameIs(const ntfs_attr_record* a, const ntfschar* name, uint32_t len) {
  if (a->name_length != len) return false;
  return std::memcmp(reinterpret_cast<const uint8_t*>(a) + a->name_offset, name, 2u * len) == 0;
}

// From a copy of the entry's MFT record.
int FillRecord(const BulkEntry* e, const uint8_t* rec, uint32_t rec_size, vnode_attr* va) {
  const auto* m = reinterpret_cast<const ntfs_mft_record*>(rec);
  if (!(m->flags & MFT_RECORD_IN_USE) || m->link_count == 0 || m->sequence_number != ntfs_mref_seq(e->mref)) {
    return Q_ENOENT;
  }
  if (m->flags & MFT_RECORD_IS_DIRECTORY) return Q_EAGAIN;
  const uint32_t in_use = m->bytes_in_use < rec_size ? m->bytes_in_use : rec_size;
  const ntfs_standard_information* si = nullptr;
  const ntfs_attr_record* data = nullptr;
  const uint8_t* afp = nullptr;
  uint32_t afp_len = 0;
  bool first = true;
  for (uint32_t off = m->attrs_offset; off + 4 <= in_use;) {
    const auto* a = reinterpret_cast<const ntfs_attr_record*>(rec + off);
    if (a->type == AT_TERMINATOR) break;
    if (a->length < 16 || a->length > in_use - off) return Q_EAGAIN;
    if (a->type == AT_ATTRIBUTE_LIST || a->type == AT_REPARSE_POINT) return Q_EAGAIN;
    const bool resident_fits = a->non_resident == 0 && a->length >= 24 &&
                               a->resident.value_offset <= a->length &&
                               a->resident.value_length <= a->length - a->resident.value_offset;
    if (a->type == AT_STANDARD_INFORMATION) {
      if (!first || a->non_resident || a->flags != 0 || !resident_fits || a->resident.value_length < 36) {
        return Q_EAGAIN;
      }
      si = reinterpret_cast<const ntfs_standard_information*>(reinterpret_cast<const uint8_t*>(a) +
                                                              a->resident.value_offset);
    } else if (a->type == AT_DATA) {
      if (a->name_length != 0 && (a->name_offset > a->length || 2u * a->name_length > a->length - a->name_offset)) {
        return Q_EAGAIN;
      }
      if (a->name_length == 0) {
        if (data != nullptr || a->flags != 0) return Q_EAGAIN;
        if (a->non_resident) {
          if (a->length < 64 || a->nonres.lowest_vcn != 0 || a->nonres.initialized_size < 0 ||
              a->nonres.data_size < a->nonres.initialized_size || a->nonres.allocated_size < a->nonres.data_size) {
            return Q_EAGAIN;
          }
        } else if (!resident_fits) {
          return Q_EAGAIN;
        }
        data = a;
      } else if (NameIs(a, NTFS_AFP_AFPINFO, NTFS_AFP_AFPINFO_LEN)) {
        if (a->non_resident || a->flags != 0 || !resident_fits) return Q_EAGAIN;
        afp = reinterpret_cast<const uint8_t*>(a) + a->resident.value_offset;
        afp_len = a->resident.value_length;
      }
    }
    first = false;
    off += a->length;
  }
  if (si == nullptr || data == nullptr || (si->file_attributes & kRecordDeclines)) return Q_EAGAIN;
  const int64_t data_size = data->non_resident ? data->nonres.data_size : data->resident.value_length;
  const int64_t alloc_size = data->non_resident ? data->nonres.allocated_size : 0;
  if (afp != nullptr && data_size <= kSmallFile) return Q_EAGAIN;
  uint32_t afp_version = 0;
  if (afp != nullptr && afp_len >= 64) std::memcpy(&afp_version, afp + 4, 4);
  const bool afp_valid = afp != nullptr && afp_len >= 64 && std::memcmp(afp, "AFP\0", 4) == 0 &&
                         afp_version == 0x00010000;
  int32_t backup = kAfpNever;
  bool invisible = false;
  if (afp_valid) {
    std::memcpy(&backup, afp + 12, 4);
    invisible = ((afp[16 + 8] << 8 | afp[16 + 9]) & kFinderInvisible) != 0;
  }
  VATTR_RETURN(va, va_nlink, m->link_count);
  FillCommon(va, si->file_attributes, invisible, si->creation_time, si->last_data_change_time,
             si->last_mft_change_time, si->last_access_time, data_size, alloc_size);
  if (VATTR_IS_ACTIVE(va, va_backup_time)) {
    timespec bt{};
    bt.tv_sec = static_cast<time_t>(static_cast<int64_t>(backup) + kAfpEpoch);
    VATTR_RETURN(va, va_backup_time, bt);
  }
  VATTR_RETURN(va, va_filerev, ntfs_mref_seq(e->mref));
  VATTR_RETURN(va, va_gen, ntfs_mref_seq(e->mref));
  ntfs_stat_inc(NTFS_STAT_bulk_mft);
  return 0;
}

// Through the vnode's getattr; name and parent are the listing's.
// XXX: Finder information is not among the attributes the layer packs; once
// it is, this fill reads it under the inode's shared lock, loading
// AFP_AfpInfo first (under the exclusive lock) when it is not loaded yet.
int FillVnode(vnode_t vp, vnode_attr* va) {
  const uint64_t active = va->va_active;
  va->va_active &= ~(VNODE_ATTR_va_name | VNODE_ATTR_va_parentid);
  vnop_getattr_args a{nullptr, vp, va, kshim_vfs_context()};
  const int err = ntfs_vnop_getattr(&a);
  va->va_active = active;
  if (err == 0) VATTR_RETURN(va, va_user_access, 7u);
  return err;
}

// What the inode-free sources add: owner, mode, ids, I/O size.
void FillFixed(ntfs_volume* vol, uint64_t mft_no, vnode_attr* va) {
  VATTR_RETURN(va, va_uid, vol->uid);
  VATTR_RETURN(va, va_gid, vol->gid);
  VATTR_RETURN(va, va_mode, static_cast<uint16_t>(S_IFREG | (0777 & ~vol->fmask)));
  VATTR_RETURN(va, va_fileid, mft_no);
  VATTR_RETURN(va, va_iosize, 1u << 20);
  VATTR_RETURN(va, va_fsid, static_cast<uint32_t>(vol->dev));
  VATTR_RETURN(va, va_rdev, 0);
  VATTR_RETURN(va, va_encoding, kVaEncoding);
  if (VATTR_IS_ACTIVE(va, va_user_access)) {
    uint32_t access = (va->va_mode & 0111) ? 7 : 6;
    if (NVolReadOnly(vol) || (va->va_flags & kWriteBarringFlags)) access &= ~2u;
    VATTR_RETURN(va, va_user_access, access);
  }
}

// The inode of an entry that no cheaper source describes: the record must
// still be the entry's, in use and linked.  0 with *out (an I/O reference).
int LoadInode(ntfs_inode* dir_ni, vnode_t dvp, const BulkEntry* e, uint8_t* rec, ntfs_inode** out) {
  ntfs_volume* vol = dir_ni->vol;
  const uint64_t mft_no = ntfs_mref_record(e->mref);
  lck_rw_lock_shared(dir_ni->lock);
  int err = NIno(dir_ni, NInoDeleted) ? Q_ENOENT : ntfs_mft_record_copy(vol, mft_no, rec, false);
  if (err == 0) {
    const auto* m = reinterpret_cast<const ntfs_mft_record*>(rec);
    if (!(m->flags & MFT_RECORD_IN_USE) || m->link_count == 0 ||
        m->sequence_number != ntfs_mref_seq(e->mref)) {
      err = Q_ENOENT;
    }
  }
  if (err == 0) {
    err = ntfs_inode_get(vol, mft_no, false, NTFS_LOCK_SHARED, out, dvp, nullptr);
    if (err == 0) lck_rw_unlock_shared((*out)->lock);
  }
  lck_rw_unlock_shared(dir_ni->lock);
  if (err == 0 && (*out)->seq_no != ntfs_mref_seq(e->mref)) {
    ntfs_inode_put(*out);
    err = Q_ENOENT;
  }
  return err;
}

}  // namespace

void ntfs_bulk_spares_free(ntfs_volume* vol) {
  for (auto& slot : vol->bulk_spare) kshim_free(slot.exchange(nullptr));
}

int ntfs_vnop_getattrlistbulk(struct vnop_getattrlistbulk_args* ap) {
  vnode_t dvp = ap->a_vp;
  ntfs_inode* dir_ni = NTFS_I(dvp);
  if (dir_ni == nullptr) return Q_EINVAL;
  ntfs_volume* vol = dir_ni->vol;
  if (dir_ni == vol->deleted_ni) return Q_EPERM;
  if (ap->a_eofflag != nullptr) *ap->a_eofflag = 0;
  if (ap->a_actualcount != nullptr) *ap->a_actualcount = 0;
  attrlist* al = ap->a_alist;
  const int32_t mode = ntfs_tunable(NTFS_TUN_bulk);
  if ((mode != 1 && mode != 2) || !vnode_isdir(dvp) || (al->commonattr & ATTR_CMN_FULLPATH) ||
      ((ap->a_options & FSOPT_ATTR_CMN_EXTENDED) &&
       (al->forkattr & (ATTR_CMNEXT_RELPATH | ATTR_CMNEXT_NOFIRMLINKPATH)))) {
    return Q_ENOTSUP;
  }
  ntfs_stat_inc(NTFS_STAT_bulk_calls);
  auto* va = static_cast<vnode_attr*>(kshim_alloc(sizeof(vnode_attr) + MAXPATHLEN));
  if (va == nullptr) return Q_ENOMEM;
  char* name_buf = reinterpret_cast<char*>(va + 1);
  BulkArea* area = AreaGet(vol);
  if (area == nullptr) {
    kshim_free(va);
    return Q_ENOMEM;
  }
  uio_t uio = ap->a_uio;
  const uint32_t cookie = static_cast<uint32_t>(uio_offset(uio));
  uint32_t next = cookie;
  int eof = 0;
  int err;
  uint32_t packed = 0;
  uint64_t wanted = 0;
  bool mft_ref = false;
  Collector c{area, 0, uio_resid(uio), 0};
  {
    ssize_t dir_fixed = 0, file_fixed = 0;
    vnode_attr probe{};
    err = vfs_setup_vattr_from_attrlist(al, &probe, VDIR, &dir_fixed, kshim_vfs_context());
    if (err == 0) err = vfs_setup_vattr_from_attrlist(al, &probe, VREG, &file_fixed, kshim_vfs_context());
    if (err) goto out;
    wanted = probe.va_active;
    c.fixed = static_cast<size_t>(dir_fixed > file_fixed ? dir_fixed : file_fixed);
  }

  lck_rw_lock_shared(dir_ni->lock);
  if (NIno(dir_ni, NInoDeleted)) {
    err = Q_ENOENT;
  } else {
    uint32_t count = 0;
    err = ntfs_readdir_cb(dir_ni, cookie, &next, Collect, &c, &eof, &count);
    if (err == Q_EINVAL && c.held == 0) err = 0;
    if (c.held > 0 && !NVolReadOnly(vol) && vol->mp != nullptr && !(vfs_flags(vol->mp) & MNT_NOATIME) &&
        ntfs_atime_should_update(vol, dir_ni)) {
      ntfs_time_set(dir_ni->last_access_time, ntfs_time_now());
      NInoSet(dir_ni, NInoTimesDirty);
    }
  }
  lck_rw_unlock_shared(dir_ni->lock);
  if (err) goto out;

  if (c.held > 0 && area->record == nullptr) {
    area->record = static_cast<uint8_t*>(kshim_alloc(vol->mft_record_size));
    if (area->record == nullptr) {
      err = Q_ENOMEM;
      goto out;
    }
  }
  if (c.held > 0 && ntfs_tunable(NTFS_TUN_bulk_mftref) == 1 && vol->mft_ni != nullptr &&
      vol->mft_ni->vn != nullptr) {
    mft_ref = vnode_get(vol->mft_ni->vn) == 0;
  }

  for (uint32_t i = 0; i < c.held; i++) {
    const BulkEntry* e = &area->entries[i];
    const uint64_t mft_no = ntfs_mref_record(e->mref);
    std::memset(va, 0, sizeof(*va));
    va->va_active = wanted;
    va->va_name = name_buf;
    ntfs_inode* ni = nullptr;
    vnode_t vp = nullptr;
    int r = Q_EAGAIN;

    const ntfs_inode_key key{mft_no, nullptr, 0, 0, 0};
    ntfs_inode* cached = ntfs_inode_hash_lookup(vol, &key);
    if (cached != nullptr && cached->vn != nullptr) {
      if (cached->seq_no != ntfs_mref_seq(e->mref) || NIno(cached, NInoDeleted)) {
        vnode_put(cached->vn);
        ntfs_stat_inc(NTFS_STAT_bulk_skipped);
        continue;
      }
      ntfs_stat_inc(NTFS_STAT_bulk_cached);
      ni = cached;
    } else if (!(e->Key()->file_attributes & FILE_ATTR_DUP_FILE_NAME_INDEX_PRESENT)) {
      if (mode == 2) r = FillIndex(e, al, va);
      if (r == Q_EAGAIN) {
        // Read the whole $MFT buffer into the snapshot only when the next
        // entry's record lies in it too.
        bool same_next = false;
        if (i + 1 < c.held) {
          const uint64_t n = ntfs_mref_record(area->entries[i + 1].mref);
          same_next = (n & ~static_cast<uint64_t>(vol->mft_io_records_mask)) ==
                      (mft_no & ~static_cast<uint64_t>(vol->mft_io_records_mask));
        }
        bool from_snapshot = false;
        r = ntfs_mft_record_copy_snap(vol, mft_no, area->record, area->snapshot, &area->snap_buffer,
                                      same_next, &from_snapshot, mft_ref);
        if (from_snapshot) ntfs_stat_inc(NTFS_STAT_bulk_snap_hits);
        if (r == 0) r = FillRecord(e, area->record, vol->mft_record_size, va);
        if (r != 0 && r != Q_EAGAIN) {
          ntfs_stat_inc(NTFS_STAT_bulk_skipped);
          continue;
        }
      }
      if (r == Q_EAGAIN) {
        std::memset(va, 0, sizeof(*va));
        va->va_active = wanted;
        va->va_name = name_buf;
      }
    }
    if (ni == nullptr && r == Q_EAGAIN) {
      if (LoadInode(dir_ni, dvp, e, area->record, &ni) != 0) {
        ntfs_stat_inc(NTFS_STAT_bulk_skipped);
        continue;
      }
      ntfs_stat_inc(NTFS_STAT_bulk_inode);
    }
    if (ni != nullptr) {
      vp = ni->vn;
      r = FillVnode(vp, va);
      if (r != 0) {
        vnode_put(vp);
        ntfs_stat_inc(NTFS_STAT_bulk_skipped);
        continue;
      }
    } else {
      FillFixed(vol, mft_no, va);
    }
    VATTR_RETURN(va, va_type, vp != nullptr ? vnode_vtype(vp) : VREG);
    VATTR_RETURN(va, va_parentid, dir_ni->mft_no == FILE_root ? 2 : dir_ni->mft_no);
    std::memcpy(name_buf, e->name, e->name_len + 1u);
    VATTR_SET_SUPPORTED(va, va_name);
    const user_ssize_t before = uio_resid(uio);
    r = vfs_attr_pack(vol->mp, vp, uio, al, ap->a_options, va, nullptr, kshim_vfs_context());
    if (vp != nullptr) vnode_put(vp);
    if (r != 0) {
      err = r;
      goto out;
    }
    if (uio_resid(uio) == before) {
      // No room: the collection's estimate was short.
      if (packed > 0) ntfs_stat_add(NTFS_STAT_bulk_lost, static_cast<int32_t>(c.held - i));
      eof = 0;
      if (packed == 0) next = cookie;
      break;
    }
    packed++;
  }
  ntfs_stat_add(NTFS_STAT_bulk_entries, static_cast<int32_t>(packed));
  uio_setoffset(uio, static_cast<off_t>(next));
  if (ap->a_eofflag != nullptr) *ap->a_eofflag = eof;
  if (ap->a_actualcount != nullptr) *ap->a_actualcount = static_cast<int32_t>(packed);
out:
  if (mft_ref) vnode_put(vol->mft_ni->vn);
  AreaPut(vol, area);
  kshim_free(va);
  return err;
}
