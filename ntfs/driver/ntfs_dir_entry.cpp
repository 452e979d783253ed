// Changing a directory's entries: whether it is empty, adding the entry of a
// new name, deleting the entry of a name (see ntfs_dir.h).  The B+tree work
// (splits, merges, moving the root) is the index layer's; this file checks
// that the entry it finds is the one meant and stamps the directory's times.

#include <sys/stat.h>

#include <cstring>

#include "kvfs/kpi/kern_misc.h"
#include "kvfs/kshim_fatal.h"
#include "ntfs/core/ntfs_log.h"
#include "ntfs/driver/ntfs_attr.h"
#include "ntfs/driver/ntfs_dir.h"
#include "ntfs/driver/ntfs_index.h"
#include "ntfs/driver/ntfs_inode.h"
#include "ntfs/driver/ntfs_mft.h"
#include "ntfs/driver/ntfs_page.h"
#include "ntfs/driver/ntfs_read.h"
#include "ntfs/driver/ntfs_volume.h"
#include "ntfs/layout/ntfs_attr_record.h"
#include "ntfs/layout/ntfs_index.h"
#include "ntfs/layout/ntfs_mft_record.h"
#include "platform/errno/qerrno.h"

namespace {

using ull = unsigned long long;

// Error sites marked on the volume.
enum : int {
  kSiteRootMissing = 1713,
  kSiteCorruptDirectory = 1925,
  kSiteCorruptBlock = 1947,
  kSiteParentMismatch = 2003,
  kSiteNameMissing = 2038,
  kSiteEntryParentMismatch = 2066,
  kSiteEntryFileMismatch = 2085,
  kSiteNamespaceSwitch = 2148,
  kSiteIndexOverfull = 2171,
};

const char kCorruptSuffix[] = " is corrupt.  Run chkdsk.";
const char kDirPrefix[] = ".  Directory mft_no 0x";

uint64_t RefOf(const ntfs_inode* ni) { return ntfs_mref_make(ni->mft_no, ni->seq_no); }

// Both change times of the directory to now; written by the inode sync.
void StampTimes(ntfs_inode* dir_ni) {
  const ntfs_time now = ntfs_time_now();
  ntfs_time_set(dir_ni->last_data_change_time, now);
  ntfs_time_set(dir_ni->last_mft_change_time, now);
  NInoSet(dir_ni, NInoTimesDirty);
}

void CorruptDirectory(ntfs_inode* dir_ni, const char* fn) {
  ntfs_log_error(fn, dir_ni->vol->mp, "Corrupt directory inode 0x%llx.  Run chkdsk.",
                 static_cast<ull>(dir_ni->mft_no));
  NVolSetErrors(dir_ni->vol, "ntfs_dir", kSiteCorruptDirectory);
}

// The first entry of a node must lie inside it: its header within `avail`
// bytes of the index header and its length inside the node.
const ntfs_index_entry* FirstEntry(const ntfs_index_header* ih, size_t avail) {
  const auto* base = reinterpret_cast<const uint8_t*>(ih);
  if (ih->entries_offset > avail || ih->index_length > avail || ih->entries_offset > ih->index_length ||
      ih->index_length - ih->entries_offset < NTFS_INDEX_ENTRY_HEADER_SIZE) {
    return nullptr;
  }
  const auto* e = reinterpret_cast<const ntfs_index_entry*>(base + ih->entries_offset);
  if (e->length < NTFS_INDEX_ENTRY_HEADER_SIZE || ih->entries_offset + e->length > ih->index_length) return nullptr;
  return e;
}

// The page of the index allocation mapped last.
struct PageHold {
  upl_t upl = nullptr;
  upl_page_info_t* pl = nullptr;
  uint8_t* addr = nullptr;
  int64_t ofs = -1;
};

// Examines the index block at byte `ofs` of the index inode, mapping its page
// when it is not the one mapped: 0 when its first entry is the end entry,
// ENOTEMPTY when it holds a name, EIO for damage (marked).
int BlockIsEmpty(ntfs_inode* dir_ni, ntfs_inode* idx_ni, int64_t ofs, PageHold* ph) {
  const char* fn = "ntfs_dir_is_empty";
  ntfs_volume* vol = dir_ni->vol;
  const ull dir_no = dir_ni->mft_no;
  const int64_t page_ofs = ofs & ~static_cast<int64_t>(PAGE_MASK);
  const uint32_t bsize = idx_ni->block_size;
  const ntfs_inode_sizes sizes = ntfs_inode_sizes_get(idx_ni);
  if (ofs < 0 || ofs + bsize > sizes.data) {
    ntfs_log_error(fn, vol->mp, "%s%s%llx%s", "Out of bounds check failed", kDirPrefix, dir_no, kCorruptSuffix);
    NVolSetErrors(vol, "ntfs_dir", kSiteCorruptBlock);
    return Q_EIO;
  }
  if (page_ofs != ph->ofs) {
    if (ph->upl != nullptr) ntfs_page_unmap(idx_ni, ph->upl, ph->pl, false);
    ph->upl = nullptr;
    ph->ofs = -1;
    const int err = ntfs_page_map(idx_ni, page_ofs, &ph->upl, &ph->pl, &ph->addr, false);
    if (err) {
      ph->upl = nullptr;
      ntfs_log_error(fn, vol->mp, "Failed to read directory index allocation page (error %d).", err);
      return err;
    }
    ph->ofs = page_ofs;
  }
  const uint32_t in_page = static_cast<uint32_t>(ofs & PAGE_MASK);
  if (in_page + sizeof(ntfs_index_block) > PAGE_SIZE) {
    ntfs_log_error(fn, vol->mp, "%s%s%llx%s", "Out of bounds check failed", kDirPrefix, dir_no, kCorruptSuffix);
    NVolSetErrors(vol, "ntfs_dir", kSiteCorruptBlock);
    return Q_EIO;
  }
  const auto* ib = reinterpret_cast<const ntfs_index_block*>(ph->addr + in_page);
  const int64_t vcn = ofs >> idx_ni->index_vcn_size_shift;
  int err = 0;
  if (ib->magic != NTFS_MAGIC_INDX) {
    ntfs_log_error(fn, vol->mp, "Multi sector transfer error detected in index record vcn 0x%llx%s%llx%s",
                   static_cast<ull>(vcn), kDirPrefix, dir_no, kCorruptSuffix);
    err = Q_EIO;
  } else if (ib->index_block_vcn != vcn) {
    ntfs_log_error(fn, vol->mp, "Actual VCN (0x%llx) of index record is different from expected VCN (0x%llx)%s%llx%s",
                   static_cast<ull>(ib->index_block_vcn), static_cast<ull>(vcn), kDirPrefix, dir_no, kCorruptSuffix);
    err = Q_EIO;
  } else if (ib->index.allocated_size + NTFS_INDEX_BLOCK_HEADER_SIZE != bsize) {
    ntfs_log_error(fn, vol->mp,
                   "Index buffer (VCN 0x%llx) has a size (%u) differing from the directory specified size (%u)%s%llx%s",
                   static_cast<ull>(vcn), ib->index.allocated_size + NTFS_INDEX_BLOCK_HEADER_SIZE, bsize,
                   kDirPrefix, dir_no, kCorruptSuffix);
    err = Q_EIO;
  } else if (in_page + bsize > PAGE_SIZE) {
    ntfs_log_error(fn, vol->mp,
                   "Index buffer (VCN 0x%llx) of directory inode 0x%llx crosses page boundary.  This cannot happen "
                   "and points either to memory corruption or to a driver bug.",
                   static_cast<ull>(vcn), dir_no);
    err = Q_EIO;
  } else if (ib->index.index_length > ib->index.allocated_size) {
    ntfs_log_error(fn, vol->mp, "Size of index block (VCN 0x%llx) exceeds maximum size%s%llx%s", static_cast<ull>(vcn),
                   kDirPrefix, dir_no, kCorruptSuffix);
    err = Q_EIO;
  }
  if (err) {
    NVolSetErrors(vol, "ntfs_dir", kSiteCorruptBlock);
    return err;
  }
  const ntfs_index_entry* e = FirstEntry(&ib->index, bsize - NTFS_INDEX_BLOCK_HEADER_SIZE);
  if (e == nullptr) {
    CorruptDirectory(dir_ni, fn);
    return Q_EIO;
  }
  return (e->flags & INDEX_ENTRY_END) ? 0 : Q_ENOTEMPTY;
}

// Walks the index bitmap: every block in use must start with its end entry.
int AllocationIsEmpty(ntfs_inode* dir_ni, ntfs_inode* idx_ni, ntfs_inode* bmp_ni) {
  const char* fn = "ntfs_dir_is_empty";
  const int64_t bytes = ntfs_inode_sizes_get(bmp_ni).data;
  PageHold blocks;
  int err = 0;
  for (int64_t page_ofs = 0; err == 0 && page_ofs < bytes; page_ofs += PAGE_SIZE) {
    upl_t upl = nullptr;
    upl_page_info_t* pl = nullptr;
    uint8_t* bits = nullptr;
    err = ntfs_page_map(bmp_ni, page_ofs, &upl, &pl, &bits, false);
    if (err) {
      ntfs_log_error(fn, dir_ni->vol->mp, "Failed to read directory index bitmap buffer (error %d).", err);
      break;
    }
    const int64_t in_page = bytes - page_ofs < PAGE_SIZE ? bytes - page_ofs : PAGE_SIZE;
    for (int64_t b = 0; err == 0 && b < in_page; b++) {
      if (bits[b] == 0) continue;
      for (int bit = 0; bit < 8 && err == 0; bit++) {
        if (!(bits[b] & (1u << bit))) continue;
        const int64_t block = (page_ofs + b) * 8 + bit;
        err = BlockIsEmpty(dir_ni, idx_ni, block << idx_ni->block_size_shift, &blocks);
      }
    }
    ntfs_page_unmap(bmp_ni, upl, pl, false);
  }
  if (blocks.upl != nullptr) ntfs_page_unmap(idx_ni, blocks.upl, blocks.pl, false);
  return err;
}

// The index inode of the directory, for add and delete (logged on failure).
int IndexOf(ntfs_inode* dir_ni, const char* fn, ntfs_inode** idx_ni) {
  if (!S_ISDIR(dir_ni->mode)) panic("%s(): !S_ISDIR(dir_ni->mode\n", fn);
  const int err = ntfs_index_inode_get(dir_ni, NTFS_I30, NTFS_I30_LEN, false, idx_ni);
  if (err) ntfs_log_error(fn, dir_ni->vol->mp, "Failed to get index vnode (error %d).", err);
  return err;
}

const ntfs_file_name_attr* KeyOf(const ntfs_index_entry* e) {
  return reinterpret_cast<const ntfs_file_name_attr*>(ntfs_index_entry_key(e));
}

// A directory whose index is damaged takes no new entry and loses none.  A
// change touches only the nodes on its key's path, so it could land in a
// sound part of a damaged tree and succeed, leaving a name that no listing
// shows.  The first change after the index inode is loaded therefore walks
// the whole tree once, as a listing does (the index layer marks the volume
// with errors where it finds damage, so that unmount leaves it dirty for the
// checker); a sound walk is remembered until the inode goes.  A failed walk
// is not remembered: the next change walks again (a read error may pass).
// REQUIRES: idx_ni->lock held exclusive.  0, EIO, ENOMEM or a mapping error.
int IndexSound(ntfs_inode* dir_ni, ntfs_inode* idx_ni, const char* fn) {
  if (NIno(idx_ni, NInoIndexSound)) return 0;
  ntfs_volume* vol = dir_ni->vol;
  ntfs_index_cursor* ictx = ntfs_index_cursor_open(idx_ni);
  if (ictx == nullptr) return Q_ENOMEM;
  lck_spin_lock(idx_ni->size_lock);
  const int64_t alloc_size = idx_ni->allocated_size;
  lck_spin_unlock(idx_ni->size_lock);
  // More entries than the index can hold (82 bytes at least each, as the
  // listing counts) means keys out of order or a loop between nodes.
  const int64_t capacity = (alloc_size + vol->mft_record_size) / 82 + 2;
  int64_t seen = 0;
  int err = ntfs_index_lookup_by_position(0, 0, &ictx);
  while (err == 0) {
    if (++seen > capacity) {
      ntfs_log_error(fn, vol->mp, "Directory inode 0x%llx holds more entries than its index can hold.  Run chkdsk.",
                     static_cast<ull>(dir_ni->mft_no));
      NVolSetErrors(vol, "ntfs_dir", kSiteIndexOverfull);
      err = Q_EIO;
      break;
    }
    err = ntfs_index_lookup_next(&ictx);
  }
  ntfs_index_cursor_free(ictx);
  if (err == Q_ENOENT) err = 0;
  if (err == 0) {
    NInoSet(idx_ni, NInoIndexSound);
  } else {
    ntfs_log_error(fn, vol->mp, "Directory inode 0x%llx is not changed: its index could not be walked whole (error %d).",
                   static_cast<ull>(dir_ni->mft_no), err);
  }
  return err;
}

}  // namespace

int ntfs_dir_is_empty(ntfs_inode* dir_ni) {
  const char* fn = "ntfs_dir_is_empty";
  if (!S_ISDIR(dir_ni->mode)) return Q_ENOTDIR;
  ntfs_volume* vol = dir_ni->vol;
  ntfs_inode* idx_ni = nullptr;
  int err = ntfs_index_inode_get(dir_ni, NTFS_I30, NTFS_I30_LEN, false, &idx_ni);
  if (err) {
    ntfs_log_error(fn, vol->mp, "Failed to get index inode (error %d).", err);
    return err == Q_ENOENT ? Q_EIO : err;
  }
  lck_rw_lock_shared(idx_ni->lock);
  ntfs_inode* bmp_ni = nullptr;
  bool root_has_child = false;
  if (NIno(idx_ni, NInoNonResident)) {
    err = ntfs_attr_inode_get(dir_ni, AT_BITMAP, NTFS_I30, NTFS_I30_LEN, false, false, &bmp_ni);
    if (err) {
      ntfs_log_error(fn, vol->mp, "Failed to get index bitmap inode (error %d).", err);
      if (err == Q_ENOENT) err = Q_EIO;
      goto out;
    }
    lck_rw_lock_shared(bmp_ni->lock);
  }
  {
    ntfs_attr_cursor* actx = nullptr;
    err = ntfs_dir_root_get(dir_ni, fn, &actx);
    if (err == Q_ENOENT) {
      ntfs_log_error(fn, vol->mp, "Index root attribute missing in directory inode 0x%llx.",
                     static_cast<ull>(dir_ni->mft_no));
      NVolSetErrors(vol, "ntfs_dir", kSiteRootMissing);
      err = Q_EIO;
    } else if (err) {
      ntfs_log_error(fn, vol->mp, "Failed to lookup index root attribute in directory inode 0x%llx (error %d).",
                     static_cast<ull>(dir_ni->mft_no), err);
    } else {
      const auto* ir = reinterpret_cast<const ntfs_index_root*>(ntfs_attr_value(actx->a));
      const ntfs_index_entry* e =
          FirstEntry(&ir->index, actx->a->resident.value_length - offsetof(ntfs_index_root, index));
      if (e == nullptr) {
        CorruptDirectory(dir_ni, fn);
        err = Q_EIO;
      } else if (!(e->flags & INDEX_ENTRY_END)) {
        err = Q_ENOTEMPTY;
      } else if (e->flags & INDEX_ENTRY_NODE) {
        root_has_child = true;
      }
      ntfs_attr_cursor_close(actx);
      ntfs_mft_record_unmap(dir_ni);
    }
  }
  if (err == 0 && root_has_child) {
    if (bmp_ni == nullptr) {
      ntfs_log_error(fn, vol->mp,
                     "No index allocation attribute but index entry requires one.  Directory inode 0x%llx is "
                     "corrupt or driver bug.",
                     static_cast<ull>(dir_ni->mft_no));
      CorruptDirectory(dir_ni, fn);
      err = Q_EIO;
    } else {
      err = AllocationIsEmpty(dir_ni, idx_ni, bmp_ni);
    }
  }
out:
  if (bmp_ni != nullptr) {
    lck_rw_unlock_shared(bmp_ni->lock);
    ntfs_inode_put(bmp_ni);
  }
  lck_rw_unlock_shared(idx_ni->lock);
  ntfs_inode_put(idx_ni);
  return err;
}

int ntfs_dir_entry_add(ntfs_inode* dir_ni, const ntfs_file_name_attr* fn_attr, uint32_t fn_len, uint64_t mref) {
  const char* fn = "ntfs_dir_entry_add";
  ntfs_inode* idx_ni = nullptr;
  int err = IndexOf(dir_ni, fn, &idx_ni);
  if (err) return err;
  lck_rw_lock_exclusive(idx_ni->lock);
  err = IndexSound(dir_ni, idx_ni, fn);
  ntfs_index_cursor* ictx = nullptr;
  if (err == 0 && (ictx = ntfs_index_cursor_open(idx_ni)) == nullptr) {
    ntfs_log_error(fn, dir_ni->vol->mp, "Not enough memory to allocate index context.");
    err = Q_ENOMEM;
  }
  if (err == 0) {
    err = ntfs_index_lookup(fn_attr, static_cast<int>(fn_len), &ictx);
    if (err == 0) {
      err = Q_EEXIST;
    } else if (err == Q_ENOENT) {
      err = ntfs_index_entry_add_or_node_split(ictx, false, 0, fn_attr, static_cast<int>(fn_len), mref, nullptr, 0);
    } else {
      ntfs_log_error(fn, dir_ni->vol->mp,
                     "Failed to add directory index entry of mft_no 0x%llx to directory mft_no 0x%llx because "
                     "looking up the filename in the directory index failed (error %d).",
                     static_cast<ull>(ntfs_mref_record(mref)), static_cast<ull>(dir_ni->mft_no), err);
    }
  }
  ntfs_index_cursor_free(ictx);
  lck_rw_unlock_exclusive(idx_ni->lock);
  ntfs_inode_put(idx_ni);
  if (err == 0) StampTimes(dir_ni);
  return err;
}

int ntfs_dir_entry_delete(ntfs_inode* dir_ni, ntfs_inode* ni, const ntfs_file_name_attr* fn_attr, uint32_t fn_len) {
  const char* fn = "ntfs_dir_entry_delete";
  ntfs_volume* vol = dir_ni->vol;
  ntfs_inode* idx_ni = nullptr;
  if (IndexOf(dir_ni, fn, &idx_ni) != 0) return Q_EIO;
  if (fn_attr->parent_directory != RefOf(dir_ni)) {
    ntfs_log_error(fn, vol->mp,
                   "The reference of the parent directory specified in the filename to be removed does not match "
                   "the reference of the parent directory inode.  Volume is corrupt.  Run chkdsk.");
    NVolSetErrors(vol, "ntfs_dir", kSiteParentMismatch);
    ntfs_inode_put(idx_ni);
    return Q_EIO;
  }
  lck_rw_lock_exclusive(idx_ni->lock);
  uint8_t found_type = 0;
  ntfs_index_cursor* ictx = nullptr;
  int err = IndexSound(dir_ni, idx_ni, fn);
  if (err != 0) goto out;
  ictx = ntfs_index_cursor_open(idx_ni);
  if (ictx == nullptr) {
    ntfs_log_error(fn, vol->mp, "Not enough memory to allocate index context.");
    err = Q_ENOMEM;
    goto out;
  }
  for (;;) {
    err = ntfs_index_lookup(fn_attr, static_cast<int>(fn_len), &ictx);
    if (err == Q_ENOENT) {
      ntfs_log_error(fn, vol->mp,
                     "Failed to delete directory index entry of mft_no 0x%llx because the filename was not found in "
                     "its parent directory index.  Directory 0x%llx is corrupt.  Run chkdsk.",
                     static_cast<ull>(ni->mft_no), static_cast<ull>(dir_ni->mft_no));
      NVolSetErrors(vol, "ntfs_dir", kSiteNameMissing);
      goto out;
    }
    if (err) {
      ntfs_log_error(fn, vol->mp,
                     "Failed to delete directory index entry of mft_no 0x%llx because looking up the filename in its "
                     "parent directory 0x%llx failed (error %d).",
                     static_cast<ull>(ni->mft_no), static_cast<ull>(dir_ni->mft_no), err);
      goto out;
    }
    const ntfs_index_entry* e = ictx->entry;
    const ntfs_file_name_attr* key = KeyOf(e);
    if (key->parent_directory != fn_attr->parent_directory) {
      ntfs_log_error(fn, vol->mp,
                     "The reference of the parent directory (0x%llx) specified in the filename to be removed does not "
                     "match the reference of the parent directory (0x%llx) specified in the matching directory index "
                     "entry.  Volume is corrupt.  Run chkdsk.",
                     static_cast<ull>(fn_attr->parent_directory), static_cast<ull>(key->parent_directory));
      NVolSetErrors(vol, "ntfs_dir", kSiteEntryParentMismatch);
      err = Q_EIO;
      goto out;
    }
    if (e->indexed_file != RefOf(ni)) {
      ntfs_log_error(fn, vol->mp,
                     "The reference of the inode (0x%llx) to which the filename to be removed belongs does not match "
                     "the reference of the inode (0x%llx) specified in the matching directory index entry.  Volume "
                     "is corrupt.  Run chkdsk.",
                     static_cast<ull>(RefOf(ni)), static_cast<ull>(e->indexed_file));
      NVolSetErrors(vol, "ntfs_dir", kSiteEntryFileMismatch);
      err = Q_EIO;
      goto out;
    }
    found_type = key->file_name_type;
    err = ntfs_index_entry_delete(ictx);
    if (err != NTFS_INDEX_RESTART) break;
    ntfs_index_cursor_reset(ictx);
  }
  if (err == 0) {
    StampTimes(dir_ni);
  } else if (found_type == FILE_NAME_WIN32 && fn_attr->file_name_type == FILE_NAME_POSIX) {
    // The caller has already turned the file's own name into a POSIX name:
    // the entry that stays must say so too.
    ntfs_index_cursor_reset(ictx);
    const int lerr = ntfs_index_lookup(fn_attr, static_cast<int>(fn_len), &ictx);
    if (lerr == 0) {
      auto* key = reinterpret_cast<ntfs_file_name_attr*>(reinterpret_cast<uint8_t*>(ictx->entry) +
                                                         NTFS_INDEX_ENTRY_HEADER_SIZE);
      key->file_name_type = FILE_NAME_POSIX;
      ntfs_index_entry_mark_dirty(ictx);
      StampTimes(dir_ni);
    } else {
      ntfs_log_error(fn, vol->mp,
                     "Failed to switch namespace of directory index entry of inode 0x%llx from WIN32 to POSIX because "
                     "re-looking up the filename in its parent directory inode 0x%llx failed (error %d).  Leaving "
                     "inconsistent metadata.  Run chkdsk.",
                     static_cast<ull>(ni->mft_no), static_cast<ull>(dir_ni->mft_no), lerr);
      NVolSetErrors(vol, "ntfs_dir", kSiteNamespaceSwitch);
    }
  }
out:
  ntfs_index_cursor_free(ictx);
  lck_rw_unlock_exclusive(idx_ni->lock);
  ntfs_inode_put(idx_ni);
  return err;
}
