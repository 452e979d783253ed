// Directory lookup and listing (see ntfs_dir.h).

#include "ntfs/driver/ntfs_dir.h"

#include <sys/stat.h>
#include <sys/time.h>

#include <algorithm>
#include <cstring>

#include "kvfs/kpi/kern_misc.h"
#include "kvfs/kpi/utfconv.h"
#include "kvfs/kpi/vnode.h"
#include "kvfs/kshim_fatal.h"
#include "ntfs/core/ntfs_log.h"
#include "ntfs/core/ntfs_unistr.h"
#include "ntfs/driver/ntfs_attr.h"
#include "ntfs/driver/ntfs_index.h"
#include "ntfs/driver/ntfs_inode.h"
#include "ntfs/driver/ntfs_mft.h"
#include "ntfs/driver/ntfs_names.h"
#include "ntfs/driver/ntfs_page.h"
#include "ntfs/driver/ntfs_sysctl.h"
#include "ntfs/driver/ntfs_volume.h"
#include "ntfs/layout/ntfs_attr_record.h"
#include "ntfs/layout/ntfs_collate.h"
#include "ntfs/layout/ntfs_mft_record.h"
#include "platform/errno/qerrno.h"

namespace {

using ull = unsigned long long;

// Bounds the descent in ntfs_lookup_inode_by_name: 64 child blocks may be read and the next one is
// refused, so child pointers that form a loop cannot keep the search running with the index lock
// held.
constexpr int kMaxLookupDepth = 64;
// Where the name starts in the short record: 4 bytes of inode number, 2 of record length, 1 of
// type and 1 of name length.
constexpr uint32_t kDirentHeader = 8;
constexpr uint8_t kDtUnknown = 0, kDtDir = 4, kDtReg = 8;


// Must not be used on an entry flagged INDEX_ENTRY_END, which carries no file name; the callers
// here test that flag or take entries that have passed the test.
const ntfs_file_name_attr* KeyOf(const ntfs_index_entry* e) {
  return reinterpret_cast<const ntfs_file_name_attr*>(ntfs_index_entry_key(e));
}
// The name follows the fixed header directly and has no terminator, so it must be read together
// with file_name_length, which counts 16-bit units, not bytes.
const ntfschar* NameOf(const ntfs_file_name_attr* fn) {
  return reinterpret_cast<const ntfschar*>(reinterpret_cast<const uint8_t*>(fn) +
                                           NTFS_FILE_NAME_ATTR_HEADER_SIZE);
}

// What the walk of one node decided.
enum Step { kNext, kMatch, kStop };

// The best inexact match so far. It survives from node to node during a descent, because a better
// spelling may still turn up further down.
struct Candidate {
  ntfs_lookup_name* name = nullptr;
};

// Copies reference, name space and spelling out of the entry, because the entry's memory goes away
// when its record or page is unmapped. The first call allocates and later calls overwrite the same
// record, so a search holds at most one. On Q_ENOMEM the candidate stays null.
int Remember(Candidate* cand, const ntfs_index_entry* e) {
  const ntfs_file_name_attr* fn = KeyOf(e);
  if (cand->name == nullptr) {
    cand->name = static_cast<ntfs_lookup_name*>(kshim_alloc(sizeof(ntfs_lookup_name)));
    if (cand->name == nullptr) return Q_ENOMEM;
  }
  cand->name->mref = e->indexed_file;
  cand->name->type = fn->file_name_type;
  cand->name->len = fn->file_name_length;
  std::memcpy(cand->name->name, NameOf(fn), 2u * fn->file_name_length);
  return 0;
}

// Walks the entries of one node (index header `ih`, `ih_bytes` available).
// *stop: the entry where the walk stopped (match or the first that sorts
// after the name), *match set on a match.
int WalkNode(ntfs_inode* dir_ni, const uint8_t* ih, size_t ih_bytes, const ntfschar* uname,
             uint32_t uname_len, Candidate* cand, const ntfs_index_entry** stop, bool* match) {
  ntfs_volume* vol = dir_ni->vol;
  const auto* h = reinterpret_cast<const ntfs_index_header*>(ih);
  *match = false;
  // Both offsets count from the index header, not from the start of the block. Checking them first
  // keeps the start and end pointers below within the bytes the caller vouched for.
  if (h->entries_offset >= ih_bytes || h->index_length > ih_bytes || h->entries_offset > h->index_length) {
    return Q_EIO;
  }
  const uint8_t* end = ih + h->index_length;
  const uint8_t* p = ih + h->entries_offset;
  const bool case_sensitive = NVolCaseSensitive(vol);
  for (;;) {
    // Each entry is checked against the node's bounds before any of its fields are read, since the
    // flags, the name length and the step to the next entry all come from disk.
    if (!ntfs_index_entry_check_filename(p, ih, end)) return Q_EIO;
    const auto* e = reinterpret_cast<const ntfs_index_entry*>(p);
    // The end entry has no name and sorts after everything, so reaching it means the name is not
    // in this node. It may still have a child, which the caller follows.
    if (e->flags & INDEX_ENTRY_END) {
      *stop = e;
      return 0;
    }
    const ntfs_file_name_attr* fn = KeyOf(e);
    const ntfschar* ename = NameOf(fn);
    const uint32_t elen = fn->file_name_length;
    // Equal as given, equal upcased, and the upcased order, in one pass.
    const ntfs_name_match m = ntfs_names_match(uname, uname_len, ename, elen, vol->upcase, vol->upcase_len);
    // An exact spelling wins at once, even over a candidate remembered earlier and whatever the
    // volume's case setting.
    if (m.exact) {
      *stop = e;
      *match = true;
      return 0;
    }
    // A match that differs only in case is remembered but does not end the walk, as the exact
    // spelling may come later. The first one found is kept until a Win32 name replaces it: with a
    // POSIX "README" and then a Win32 "ReadMe", a search for "readme" ends up with "ReadMe".
    if (!case_sensitive && m.folded &&
        (cand->name == nullptr || fn->file_name_type == FILE_NAME_WIN32 ||
         fn->file_name_type == FILE_NAME_WIN32_AND_DOS)) {
      const int err = Remember(cand, e);
      if (err) return err;
    }
    int r = m.collated;
    // The upcased order ties for names that differ only in case. The second collation breaks the
    // tie, so the walk still knows on which side of this entry the sought name belongs.
    if (r == 0) r = ntfs_name_collate(uname, uname_len, ename, elen, 1, true, vol->upcase, vol->upcase_len);
    // Entries are sorted, so nothing later in this node can match. Names between the previous
    // entry and this one live in this entry's child, which is why this entry is handed back.
    if (r < 0) {
      *stop = e;
      return 0;
    }
    if (r == 0) {
      *stop = e;
      *match = true;
      return 0;
    }
    p += e->length;
  }
}

}  // namespace

// On success the MFT record stays mapped and the cursor open, and the caller must close the cursor
// and then unmap the record. On failure both are already released and *actx is untouched.
int ntfs_dir_root_get(ntfs_inode* dir_ni, const char* fn, ntfs_attr_cursor** actx) {
  ntfs_volume* vol = dir_ni->vol;
  ntfs_mft_record* m = nullptr;
  int err = ntfs_mft_record_map(dir_ni, &m);
  if (err) {
    ntfs_log_error(fn, vol->mp, "Failed to map mft record for directory (error %d).", err);
    return err;
  }
  ntfs_attr_cursor* ctx = ntfs_attr_cursor_open(dir_ni, m);
  if (ctx == nullptr) {
    ntfs_log_error(fn, vol->mp, "Failed to get attribute search context.");
    ntfs_mft_record_unmap(dir_ni);
    return Q_ENOMEM;
  }
  err = ntfs_attr_lookup(AT_INDEX_ROOT, NTFS_I30, NTFS_I30_LEN, 0, nullptr, 0, ctx);
  // A root that is non-resident or too short for its fixed header is reported like a missing one.
  // Callers may therefore subtract the header offset from value_length without going below zero.
  if (err == 0 && (ctx->a->non_resident || ctx->a->resident.value_length < sizeof(ntfs_index_root))) err = Q_ENOENT;
  if (err) {
    ntfs_attr_cursor_close(ctx);
    ntfs_mft_record_unmap(dir_ni);
    return err;
  }
  *actx = ctx;
  return 0;
}

// Compares by record number with the system files the volume has opened. A null pointer means
// there is nothing to compare with, so it is passed over.
bool ntfs_mft_is_hidden_system(const ntfs_volume* vol, uint64_t mft_no) {
  const ntfs_inode* hidden[] = {vol->extend_ni, vol->objid_ni, vol->quota_ni, vol->reparse_ni,
                                vol->usnjrnl_ni};
  for (const ntfs_inode* ni : hidden) {
    if (ni != nullptr && ni->mft_no == mft_no) return true;
  }
  return false;
}

// Searches from the root in the MFT record down through the index blocks. An exact match wins;
// otherwise the remembered case-insensitive candidate answers, and without one the result is
// Q_ENOENT. *name_out stays null when the name is stored as given, and is set for a candidate or
// for an exact match of a DOS name. The caller then owns that record and must free it.
int ntfs_lookup_inode_by_name(ntfs_inode* dir_ni, const ntfschar* uname, uint32_t uname_len,
                              uint64_t* mref, ntfs_lookup_name** name_out) {
  const char* fn = "ntfs_lookup_inode_by_name";
  ntfs_volume* vol = dir_ni->vol;
  if (!S_ISDIR(dir_ni->mode)) panic("%s(): !S_ISDIR(dir_ni->mode\n", fn);
  if (NIno(dir_ni, NInoAttr)) panic("%s(): NInoAttr(dir_ni)\n", fn);
  if (name_out != nullptr) *name_out = nullptr;
  ntfs_inode* idx_ni = nullptr;
  int err = ntfs_index_inode_get(dir_ni, NTFS_I30, NTFS_I30_LEN, false, &idx_ni);
  if (err) {
    ntfs_log_error(fn, vol->mp, "Failed to get index vnode (error %d).", err);
    // A directory without its index is damaged: never "no such name" nor
    // the end of a listing.
    return err == Q_ENOENT ? Q_EIO : err;
  }
  uint8_t* copy = nullptr;
  uio_t uio = nullptr;
  // Copying pages is optional and useful only when the index has blocks outside the record. If
  // either the buffer or the uio is missing, the descent below maps pages instead.
  if ((ntfs_tunable(NTFS_TUN_page_copy) & 1) && NIno(idx_ni, NInoNonResident)) {
    copy = kshim_page_buffer_get();
    uio = uio_create(1, 0, UIO_SYSSPACE, UIO_READ);
  }
  // Held over the whole descent, so that a child VCN taken from one node still fits the block read
  // next. The listing code takes the same lock exclusively.
  lck_rw_lock_shared(idx_ni->lock);
  Candidate cand;
  const ntfs_index_entry* stop = nullptr;
  const ntfs_index_entry* matched = nullptr;
  bool match = false;
  upl_t upl = nullptr;
  upl_page_info_t* pl = nullptr;
  uint8_t* page = nullptr;
  // The value -1 means that no page is loaded, so the first block always loads one.
  int64_t page_ofs = -1;
  bool page_is_copy = false;
  int64_t vcn = -1;
  int depth = 0;

  {
    ntfs_attr_cursor* actx = nullptr;
    err = ntfs_dir_root_get(dir_ni, fn, &actx);
    if (err) {
      // A directory must have an index root, so its absence is damage. Passing Q_ENOENT on would
      // tell the caller that the name does not exist.
      if (err == Q_ENOENT) {
        ntfs_log_error(fn, vol->mp, "Index root attribute missing in directory inode 0x%llx.",
                       static_cast<ull>(dir_ni->mft_no));
        err = Q_EIO;
      }
      goto out;
    }
    {
      const uint8_t* value = ntfs_attr_value(actx->a);
      const uint8_t* ih = value + offsetof(ntfs_index_root, index);
      err = WalkNode(dir_ni, ih, actx->a->resident.value_length - offsetof(ntfs_index_root, index), uname,
                     uname_len, &cand, &stop, &match);
      if (err == Q_EIO) {
        ntfs_log_error(fn, vol->mp, "Corrupt directory inode 0x%llx.  Run chkdsk.",
                       static_cast<ull>(dir_ni->mft_no));
      }
      if (err == 0 && match) {
        // Copy what the answer needs before the record goes.
        if (Remember(&cand, stop) != 0) err = Q_ENOMEM;
        // This pointer dangles once the record is unmapped below. From then on it is only tested
        // for null, and the answer is read from the candidate copy.
        matched = stop;
      } else if (err == 0 && (stop->flags & INDEX_ENTRY_NODE)) {
        // The entry points to a child, but a resident index has no blocks to hold one. The two
        // facts contradict each other, so the volume is marked as having errors.
        if (!NIno(idx_ni, NInoNonResident)) {
          ntfs_log_error(fn, vol->mp,
                         "No index allocation attribute but index entry requires one.  Directory inode "
                         "0x%llx is corrupt or driver bug.",
                         static_cast<ull>(dir_ni->mft_no));
          NVolSetErrors(vol, "ntfs_dir", 375);
          err = Q_EIO;
        } else {
          // When the stop entry has no child, vcn keeps its -1, the loop below is not entered, and
          // the candidate alone decides the result.
          vcn = ntfs_index_entry_child_vcn(stop);
        }
      }
    }
    // The cursor refers to the mapped record, so it is closed before the record is unmapped.
    ntfs_attr_cursor_close(actx);
    ntfs_mft_record_unmap(dir_ni);
  }
  // Down the allocation's blocks.
  while (err == 0 && !match && vcn >= 0) {
    if (++depth > kMaxLookupDepth) {
      ntfs_log_error(fn, vol->mp, "Directory index of inode 0x%llx is deeper than %d levels (a loop?).  Run chkdsk.",
                     static_cast<ull>(dir_ni->mft_no), kMaxLookupDepth);
      err = Q_EIO;
      break;
    }
    // Tested before shifting, since a large VCN would overflow the byte offset. With a shift of 12
    // the largest value accepted is 2^51 - 1.
    if (vcn > (INT64_MAX >> idx_ni->index_vcn_size_shift)) {
      ntfs_log_error(fn, vol->mp, "Out of bounds check failed.  Corrupt directory inode 0x%llx or driver bug.",
                     static_cast<ull>(dir_ni->mft_no));
      err = Q_EIO;
      break;
    }
    const int64_t byte = vcn << idx_ni->index_vcn_size_shift;
    // The size is copied under its own spin lock, so the check below works on one consistent
    // value.
    lck_spin_lock(idx_ni->size_lock);
    const int64_t alloc_data_size = idx_ni->data_size;
    lck_spin_unlock(idx_ni->size_lock);
    // The whole block must lie inside the data, not just its first byte. The subtraction is
    // signed, so data shorter than one block gives a negative limit and refuses even offset 0:
    // with size 0 and 4096-byte blocks, 0 > -4096 holds.
    if (byte > alloc_data_size - static_cast<int64_t>(idx_ni->block_size)) {
      // Past the allocation: damage, not an offset the page layer refuses.
      ntfs_log_error(fn, vol->mp, "Out of bounds check failed.  Corrupt directory inode 0x%llx or driver bug.",
                     static_cast<ull>(dir_ni->mft_no));
      err = Q_EIO;
      break;
    }
    // Rounds down to the page. Where blocks are smaller than a page, a parent and its child may
    // share one, and the loaded page is then used again.
    const int64_t ofs = byte & ~static_cast<int64_t>(PAGE_MASK);
    if (ofs != page_ofs) {
      // The old page is released before the new one is requested. Clearing upl and page_ofs at
      // once keeps the exit path from unmapping it a second time if loading fails.
      if (upl != nullptr) ntfs_page_unmap(idx_ni, upl, pl, false);
      upl = nullptr;
      page_ofs = -1;
      // A failed copy is not an error; the page is then mapped in the usual way. In the copy case
      // upl stays null, so there is nothing to unmap later.
      page_is_copy = copy != nullptr && uio != nullptr && ntfs_page_copy(idx_ni, uio, ofs, copy);
      if (page_is_copy) {
        page = copy;
      } else {
        err = ntfs_page_map(idx_ni, ofs, &upl, &pl, &page, false);
        if (err) {
          ntfs_log_error(fn, vol->mp, "Failed to map directory index page (error %d).", err);
          break;
        }
      }
      page_ofs = ofs;
    }
    const uint32_t in_page = static_cast<uint32_t>(byte & PAGE_MASK);
    const uint32_t bsize = idx_ni->block_size;
    // The block header has to fit in the page before the magic and the fields behind it may be
    // read.
    if (in_page + sizeof(ntfs_index_block) > PAGE_SIZE) {
      ntfs_log_error(fn, vol->mp, "Out of bounds check failed.  Corrupt directory inode 0x%llx or driver bug.",
                     static_cast<ull>(dir_ni->mft_no));
      err = Q_EIO;
      break;
    }
    const auto* ib = reinterpret_cast<const ntfs_index_block*>(page + in_page);
    if (ib->magic != NTFS_MAGIC_INDX) {
      ntfs_log_error(fn, vol->mp, "Directory index record with VCN 0x%llx is corrupt.  Corrupt inode 0x%llx.  Run chkdsk.",
                     static_cast<ull>(vcn), static_cast<ull>(dir_ni->mft_no));
      err = Q_EIO;
      break;
    }
    // Each block records its own VCN. A mismatch means a stale or misplaced block, whose entries
    // would lead the search to wrong answers even though they look well formed.
    if (ib->index_block_vcn != vcn) {
      ntfs_log_error(fn, vol->mp,
                     "Actual VCN (0x%llx) of index buffer is different from expected VCN (0x%llx).  "
                     "Directory inode 0x%llx is corrupt or driver bug.",
                     static_cast<ull>(ib->index_block_vcn), static_cast<ull>(vcn),
                     static_cast<ull>(dir_ni->mft_no));
      err = Q_EIO;
      break;
    }
    // allocated_size counts from the index header, so the part of the block before it is added to
    // compare with the full block size.
    if (ib->index.allocated_size + NTFS_INDEX_BLOCK_HEADER_SIZE != bsize) {
      ntfs_log_error(fn, vol->mp,
                     "Index buffer (VCN 0x%llx) of directory inode 0x%llx has a size (%u) differing from "
                     "the directory specified size (%u).  Directory inode is corrupt or driver bug.",
                     static_cast<ull>(vcn), static_cast<ull>(dir_ni->mft_no),
                     ib->index.allocated_size + NTFS_INDEX_BLOCK_HEADER_SIZE, bsize);
      err = Q_EIO;
      break;
    }
    // Only one page is available at a time, so a block that runs into the next page could not be
    // read whole.
    if (in_page + bsize > PAGE_SIZE) {
      ntfs_log_error(fn, vol->mp,
                     "Index buffer (VCN 0x%llx) of directory inode 0x%llx crosses page boundary.  "
                     "Impossible! Cannot access!  This is probably a bug in the driver.",
                     static_cast<ull>(vcn), static_cast<ull>(dir_ni->mft_no));
      err = Q_EIO;
      break;
    }
    if (ib->index.index_length > ib->index.allocated_size) {
      ntfs_log_error(fn, vol->mp, "Size of index buffer (VCN 0x%llx) of directory inode 0x%llx exceeds maximum size.",
                     static_cast<ull>(vcn), static_cast<ull>(dir_ni->mft_no));
      err = Q_EIO;
      break;
    }
    const uint8_t* ih = reinterpret_cast<const uint8_t*>(&ib->index);
    // The walk gets the space behind the block header as its limit, because its offsets are
    // relative to the index header.
    err = WalkNode(dir_ni, ih, bsize - NTFS_INDEX_BLOCK_HEADER_SIZE, uname, uname_len, &cand, &stop, &match);
    if (err == Q_EIO) {
      ntfs_log_error(fn, vol->mp, "Index entry out of bounds in directory inode 0x%llx.",
                     static_cast<ull>(dir_ni->mft_no));
    }
    if (err) break;
    if (match) {
      err = Remember(&cand, stop);
      matched = stop;
      break;
    }
    // A stop entry without a child ends the search at a leaf. A candidate found at any level on
    // the way down can still answer.
    if (!(stop->flags & INDEX_ENTRY_NODE)) break;
    // The entry claims a child while its node says it is a leaf, so the VCN in the entry cannot be
    // relied on.
    if (!(ib->index.flags & INDEX_NODE)) {
      ntfs_log_error(fn, vol->mp, "Index entry with child node found in a leaf node in directory inode 0x%llx.",
                     static_cast<ull>(dir_ni->mft_no));
      err = Q_EIO;
      break;
    }
    vcn = ntfs_index_entry_child_vcn(stop);
    // Without this test a negative VCN would simply end the loop, and damage would be reported as
    // a name that was not found.
    if (vcn < 0) {
      ntfs_log_error(fn, vol->mp, "Negative child node vcn in directory inode 0x%llx.",
                     static_cast<ull>(dir_ni->mft_no));
      err = Q_EIO;
      break;
    }
  }
  if (err == 0) {
    if (matched != nullptr) {
      // Remember() copied the matched entry into the candidate record.
      *mref = cand.name->mref;
      // An exact match is returned by name only when it is a short DOS name, so that the caller
      // learns which kind of name it hit.
      if (cand.name->type == FILE_NAME_DOS && name_out != nullptr) {
        *name_out = cand.name;
        cand.name = nullptr;
      }
    } else if (cand.name != nullptr) {
      *mref = cand.name->mref;
      // The match was inexact, so the caller is given the stored spelling, which differs from the
      // one it asked for.
      if (name_out != nullptr) {
        *name_out = cand.name;
        // Clearing the pointer passes ownership to the caller; otherwise the exit path would free
        // the record just handed out.
        cand.name = nullptr;
      }
    } else {
      err = Q_ENOENT;
    }
  }
// Successes and failures both leave through here. The page is released first, then the lock, and
// the vnode reference last, because the lock belongs to the inode that the reference keeps alive.
out:
  if (upl != nullptr) ntfs_page_unmap(idx_ni, upl, pl, false);
  kshim_free(cand.name);
  lck_rw_unlock_shared(idx_ni->lock);
  vnode_put(idx_ni->vn);
  kshim_page_buffer_put(copy);
  kshim_free(uio);
  return err;
}

// ---- listing ------------------------------------------------------------------

namespace {

// Uptime rather than wall-clock time, so setting the clock does not age the hints. The value is
// cut to 32 bits, and ages must be taken by unsigned subtraction.
uint32_t NowSeconds() {
  timeval tv;
  kshim_microuptime(&tv);
  return static_cast<uint32_t>(tv.tv_sec);
}

// A new cookie tag (bits 26..31), never 0 or 63.
uint32_t NewTag(ntfs_inode* idx_ni) {
  // Tags run through 1 to 62 and start again. When the counter reaches 63 it is set back to 1, and
  // the result is 1 << 26, or 0x4000000. Tag 0 is kept free because ReaddirCommon reads it as "no
  // hint".
  idx_ni->dirhint_tag++;
  uint32_t tag = idx_ni->dirhint_tag & 0x3F;
  if (tag == 0 || tag == 63) {
    idx_ni->dirhint_tag = 1;
    tag = 1;
  }
  return tag << 26;
}

// The hint must already be out of the list, as nothing here corrects the links or the count.
void HintFree(ntfs_dirhint* h) {
  kshim_free(h->key);
  kshim_free(h);
}

// Follows the address of each link, so the head needs no special case. The hint is not freed, and
// one that is not in the list changes nothing.
void HintUnlink(ntfs_inode* idx_ni, ntfs_dirhint* h) {
  for (ntfs_dirhint** pp = &idx_ni->dirhints; *pp != nullptr; pp = &(*pp)->next) {
    if (*pp == h) {
      *pp = h->next;
      idx_ni->nr_dirhints--;
      return;
    }
  }
}

// The hint of `cookie` (tag set), made first in the list; a new or reused
// hint when none has it; null when there is none at all.
ntfs_dirhint* HintGet(ntfs_inode* idx_ni, uint32_t cookie) {
  ntfs_dirhint* h = nullptr;
  for (ntfs_dirhint* p = idx_ni->dirhints; p != nullptr; p = p->next) {
    if (p->cookie == cookie) {
      h = p;
      break;
    }
  }
  if (h != nullptr) {
    // Taken out here and put back at the head below, which marks it as the most recently used; the
    // count goes down and up again.
    HintUnlink(idx_ni, h);
  } else {
    // A new hint is allocated only below the limit. At the limit, or when memory is short, the
    // tail of the list is reused, and the listing that relied on it falls back to its position.
    if (idx_ni->nr_dirhints < NTFS_MAX_DIRHINTS) {
      h = static_cast<ntfs_dirhint*>(kshim_alloc(sizeof(ntfs_dirhint)));
    }
    if (h == nullptr && idx_ni->dirhints != nullptr) {
      // Reuse the least recently used one.
      ntfs_dirhint* last = idx_ni->dirhints;
      while (last->next != nullptr) last = last->next;
      h = last;
      HintUnlink(idx_ni, h);
    }
    if (h == nullptr) return nullptr;
    // A reused hint still has the key of another listing. Left in place, it would make this
    // listing continue from the wrong name.
    kshim_free(h->key);
    h->key = nullptr;
    h->key_len = 0;
    h->cookie = cookie;
  }
  // Inserting at the head together with the fresh time keeps the list ordered from newest to
  // oldest. Both the reuse of the tail above and the expiry in ntfs_dir_hints_free depend on that
  // order.
  h->next = idx_ni->dirhints;
  idx_ni->dirhints = h;
  idx_ni->nr_dirhints++;
  h->time = NowSeconds();
  return h;
}

// What stays the same during one listing call, plus the running count. Entries go either to uio as
// records or, when cb is set, to the callback.
struct Listing {
  ntfs_inode* dir_ni;
  uio_t uio;
  ntfs_readdir_cb_t cb;
  void* cb_ctx;
  uint32_t count;
  const char* fn;
  bool extended;  // `direntry` records (VNODE_READDIR_EXTENDED), else `dirent`
};

// The longest name a listing's records carry.
size_t NameMax(const Listing* l) { return l->extended ? DIRENTRY_NAME_MAX : 255; }

// Writes one record (see VNODE_READDIR_EXTENDED); ENOSPC when it does not
// fit (the walk stops).
int PutDirent(Listing* l, uint32_t ino, uint8_t type, const char* name, uint32_t len) {
  // Callers must have filtered out names that are too long. The limit also keeps the copies below
  // inside rec.
  if (len > NameMax(l)) panic("%s(): res_size (0x%x) does not fit in the record.  This is a bug!\n", "ntfs_do_dirent", len);
  // Cleared first, so that padding and unset fields reach the caller as zeros and not as leftover
  // stack contents.
  uint8_t rec[DIRENTRY_RECLEN(DIRENTRY_NAME_MAX)] = {};
  uint32_t reclen;
  if (l->extended) {
    reclen = static_cast<uint32_t>(DIRENTRY_RECLEN(len));
    const uint64_t ino64 = ino;
    const uint16_t rl = static_cast<uint16_t>(reclen), nl = static_cast<uint16_t>(len);
    // Fields are copied to fixed byte offsets: inode number at 0, record length at 16, name length
    // at 18, type at 20. Bytes 8 to 15 are left zero.
    std::memcpy(rec, &ino64, 8);
    std::memcpy(rec + 16, &rl, 2);
    std::memcpy(rec + 18, &nl, 2);
    rec[20] = type;
    std::memcpy(rec + DIRENTRY_NAME_OFFSET, name, len);
  } else {
    // Room for the 8-byte header, the name and a terminating zero, rounded up to 4 bytes. Lengths
    // 1 and 3 both give 12, and length 4 gives 16.
    reclen = (len & ~3u) + 12;
    std::memcpy(rec, &ino, 4);
    const uint16_t rl = static_cast<uint16_t>(reclen);
    std::memcpy(rec + 4, &rl, 2);
    rec[6] = type;
    rec[7] = static_cast<uint8_t>(len);
    std::memcpy(rec + kDirentHeader, name, len);
  }
  // Tested for the whole record before anything is copied, so the caller's buffer never receives
  // part of one for lack of room.
  if (uio_resid(l->uio) < reclen) return Q_ENOSPC;
  return uiomove(reinterpret_cast<const char*>(rec), static_cast<int>(reclen), l->uio);
}

// One index entry of a listing: 0 shown or skipped, ENOSPC full (stop),
// another error.
int DoDirent(Listing* l, const ntfs_index_entry* e, bool in_root) {
  ntfs_volume* vol = l->dir_ni->vol;
  // The callback sees entries unfiltered, DOS names and system files included, and must do its own
  // skipping. A negative result becomes Q_ENOSPC, which the walk treats as a stop and not as a
  // failure.
  if (l->cb != nullptr) {
    const int r = l->cb(vol, e, l->cb_ctx, &l->count, nullptr);
    if (r < 0) return Q_ENOSPC;
    return r;
  }
  const ntfs_file_name_attr* fn = KeyOf(e);
  // A DOS name is a second name for a file that is listed under its long name, so showing it would
  // list the file twice.
  if (fn->file_name_type == FILE_NAME_DOS) return 0;
  const uint64_t mft_no = ntfs_mref_record(e->indexed_file);
  // The lowest record numbers belong to the file system's own metadata files. Skipped entries
  // return 0, so the walk still counts their position.
  if (mft_no < FILE_reserved12 + 4 || ntfs_mft_is_hidden_system(vol, mft_no)) return 0;
  if (mft_no > 0xFFFFFFFFull) {
    ntfs_log_warning("ntfs_do_dirent", vol->mp, "Skipping dirent because its inode number 0x%llx does not fit in 32-bits.",
                     static_cast<ull>(mft_no));
    return 0;
  }
  char name[NTFS_NAME_BUFFER];
  uint8_t* out = reinterpret_cast<uint8_t*>(name);
  size_t size = sizeof(name);
  const ssize_t len = ntfs_to_utf8(vol, NameOf(fn), 2u * fn->file_name_length, &out, &size);
  // One name that cannot be shown is skipped with a warning and does not fail the listing. This
  // can happen to valid names: 255 units may need up to 765 bytes of UTF-8, while a short record
  // holds 255.
  if (len < 0 || static_cast<size_t>(len) > NameMax(l)) {
    ntfs_log_warning("ntfs_do_dirent", vol->mp, "Skipping unrepresentable inode 0x%llx (error %d).",
                     static_cast<ull>(mft_no), len < 0 ? static_cast<int>(-len) : Q_ENAMETOOLONG);
    return 0;
  }
  uint8_t type;
  // Tested before the directory flag, because a reparse point may carry that flag too and still be
  // something other than a plain directory.
  if (fn->file_attributes & FILE_ATTR_REPARSE_POINT) {
    type = kDtUnknown;
  } else if (fn->file_attributes & FILE_ATTR_DUP_FILE_NAME_INDEX_PRESENT) {
    type = kDtDir;
  } else if (fn->file_attributes & FILE_ATTR_SYSTEM) {
    type = kDtUnknown;  // an Interix link or special file, whatever its size
  } else {
    // The index entry alone does not settle what a small file is, so only a size above 1024 bytes
    // is reported as a regular file. For 1024 bytes or less the type is left unknown.
    type = fn->data_size > 1024 ? kDtReg : kDtUnknown;
  }
  const int err = PutDirent(l, static_cast<uint32_t>(mft_no), type, name, static_cast<uint32_t>(len));
  if (err == 0) {
    // Only records actually delivered are counted. ReaddirCommon uses a zero count to detect a
    // buffer too small for the next entry.
    l->count++;
  } else if (err != Q_ENOSPC) {
    ntfs_log_error("ntfs_do_dirent", vol->mp, "uiomove() failed for index %s entry (error %d).",
                   in_root ? "root" : "allocation", err);
  }
  return err;
}

// Produces entries from the cookie onward until the buffer is full, the callback stops or the
// index ends. Position 0 is ".", 1 is "..", and position p from 2 up is index entry p - 2. The
// cookie holds this position in its low 26 bits and the tag of a hint above them. The hint
// remembers the next entry's key, so a listing continues correctly even if names were added or
// removed between calls.
int ReaddirCommon(ntfs_inode* dir_ni, uio_t uio, bool extended, uint32_t cookie, uint32_t* next,
                  ntfs_readdir_cb_t cb, void* cb_ctx, int* eof, uint32_t* count) {
  const char* fn = "ntfs_readdir_common";
  ntfs_volume* vol = dir_ni->vol;
  *eof = 0;
  *count = 0;
  if (cookie == NTFS_DIR_COOKIE_END) {
    *eof = 1;
    *next = NTFS_DIR_COOKIE_END;
    return 0;
  }
  // Too little room for even the shortest record is an error, since an empty reply without end of
  // file would make the caller ask again without progress.
  if (uio != nullptr && uio_resid(uio) < (extended ? static_cast<int64_t>(DIRENTRY_RECLEN(1)) : 12)) return Q_EINVAL;
  Listing l{dir_ni, uio, cb, cb_ctx, 0, fn, extended};
  // For example, cookie 0x0C000005 splits into tag bits 0x0C000000, which is tag 3, and position
  // 5, which is index entry 3.
  uint32_t tag = cookie & ~NTFS_DIR_POS_MASK;
  int64_t pos = cookie & NTFS_DIR_POS_MASK;

  // "." and "..".
  while (uio != nullptr && pos < 2 && dir_ni->link_count != 0) {
    uint64_t ino;
    bool skip = false;
    if (pos == 0) {
      // The root directory is shown as inode 2 and its parent as 1, in place of its MFT number.
      // The ".." entry of a directory directly below the root is mapped to 2 in the same way
      // further down.
      ino = dir_ni->mft_no == FILE_root ? 2 : dir_ni->mft_no;
      if (ino > 0xFFFFFFFFull) {
        ntfs_log_warning(fn, vol->mp, "Skipping emulated dirent for \".\" because its inode number 0x%llx does not fit in 32-bits.",
                         static_cast<ull>(ino));
        skip = true;
      }
    } else if (dir_ni->mft_no == FILE_root) {
      ino = 1;
    } else {
      // The parent vnode is asked first. Only without one is the parent reference looked up
      // through the directory's own name. The vnode reference is dropped as soon as the number is
      // read.
      vnode_t pvp = vnode_getparent(dir_ni->vn);
      if (pvp != nullptr) {
        const ntfs_inode* pni = NTFS_I(pvp);
        ino = pni != nullptr ? pni->mft_no : 0;
        vnode_put(pvp);
      } else {
        uint64_t pref = 0;
        const int err = ntfs_inode_get_name_and_parent_mref(dir_ni, false, &pref, nullptr);
        if (err) {
          ntfs_log_warning(fn, vol->mp, "Skipping emulated dirent for \"..\" because its inode number could not be determined (error %d).",
                           err);
          skip = true;
        }
        ino = ntfs_mref_record(pref);
      }
      if (ino == FILE_root) ino = 2;
      if (!skip && ino > 0xFFFFFFFFull) {
        ntfs_log_warning(fn, vol->mp, "Skipping emulated dirent for \"..\" because its inode number 0x%llx does not fit in 32-bits.",
                         static_cast<ull>(ino));
        skip = true;
      }
    }
    if (!skip) {
      // One string serves both entries: length 1 writes "." and length 2 writes "..".
      const int err = PutDirent(&l, static_cast<uint32_t>(ino), kDtDir, "..", pos == 0 ? 1 : 2);
      if (err) {
        ntfs_log_error(fn, vol->mp, "uiomove() failed for emulated entry (error %d).", err);
        return err;
      }
      l.count++;
    }
    // The position advances for a skipped entry too, so that the next call does not try it again.
    pos++;
    if (uio_resid(uio) < 12) {
      *next = tag | static_cast<uint32_t>(pos);
      *count = l.count;
      return 0;
    }
  }
  // Callback listings and directories with no links left get no "." and "..", and start at the
  // first index entry even with cookie 0.
  if (pos < 2) pos = 2;

  ntfs_inode* idx_ni = nullptr;
  int err = ntfs_index_inode_get(dir_ni, NTFS_I30, NTFS_I30_LEN, false, &idx_ni);
  if (err) {
    ntfs_log_error(fn, vol->mp, "Failed to get index vnode (error %d).", err);
    // A directory without its index is damaged: never "no such name" nor
    // the end of a listing.
    return err == Q_ENOENT ? Q_EIO : err;
  }
  // Exclusive although the index itself is only read, because the hint list, the tag counter and
  // the kept page copies on the index inode are changed here.
  lck_rw_lock_exclusive(idx_ni->lock);
  lck_spin_lock(idx_ni->size_lock);
  const int64_t alloc_size = idx_ni->allocated_size;
  lck_spin_unlock(idx_ni->size_lock);
  bool at_end = false;
  ntfs_dirhint* hint = nullptr;
  ntfs_index_page_copies local_copies;
  bool local = false;
  ntfs_index_page_copies* copies = nullptr;
  ntfs_index_cursor* ictx = ntfs_index_cursor_open(idx_ni);
  if (ictx == nullptr) {
    ntfs_log_error(fn, vol->mp, "Not enough memory to allocate index context.");
    err = Q_ENOMEM;
    goto unlock;
  }
  {
    // Mode 2 keeps page copies on the index inode between calls and falls back to a local set if
    // that fails. Mode 1 uses a local set for this call only. Any other value uses none. Outside
    // mode 2, copies kept by an earlier call are dropped.
    const int32_t copy_mode = ntfs_tunable(NTFS_TUN_idx_copy);
    if (copy_mode == 2) {
      copies = ntfs_index_copies_get(idx_ni);
      if (copies == nullptr && ntfs_index_copies_init(&local_copies) == 0) {
        copies = &local_copies;
        local = true;
      }
    } else {
      ntfs_index_copies_free(idx_ni);
      if (copy_mode == 1 && ntfs_index_copies_init(&local_copies) == 0) {
        copies = &local_copies;
        local = true;
      }
    }
    ictx->copies = copies;
  }
  {
    // An upper limit on the entries the index can hold, used to stop a walk that goes round in
    // circles. With 8192 bytes allocated and 1024-byte records this is 9216 / 82 + 2 = 114.
    const int64_t capacity = (alloc_size + vol->mft_record_size) / 82 + 2;
    // The whole cookie is looked up, not just its tag. If no hint has it, the hint returned has no
    // key yet, and the listing continues by position.
    if (tag != 0) hint = HintGet(idx_ni, cookie);
    if (hint == nullptr) tag = 0;
    // Where to start.
    bool started = false;
    if (hint != nullptr && hint->key != nullptr) {
      err = ntfs_index_lookup(hint->key, static_cast<int>(hint->key_len), &ictx);
      if (err == 0) {
        started = true;
      } else if (err == Q_ENOENT) {
        err = 0;
        // The remembered name is gone and the cursor stands where it would have been. If that is
        // the end of a leaf, the next entry in order is found by climbing to a parent; with none
        // above, the listing is complete.
        if (ictx->entry->flags & INDEX_ENTRY_END) {
          if (ictx->entry->flags & INDEX_ENTRY_NODE) panic("%s(): ictx->entry->flags & INDEX_ENTRY_NODE\n", fn);
          err = ntfs_index_climb_to_next(&ictx);
          if (err == Q_ENOENT) {
            err = 0;
            at_end = true;
          }
        }
        started = err == 0;
      } else {
        // The key is only the better way to resume, so a failed lookup is not fatal and the
        // position takes over.
        ntfs_log_warning(fn, vol->mp,
                         "Failed to look up filename from directory hint (error %d), using position in "
                         "the B+tree to continue the lookup.",
                         err);
        err = 0;
      }
      if (!started) {
        // The failed lookup may have left the cursor part way down the tree. It is reset before
        // the search by position, and the page copies are attached again.
        ntfs_index_cursor_reset(ictx);
        ictx->copies = copies;
      }
    }
    if (!started && !at_end && err == 0) {
      // Counts entries from the start of the index, so the result shifts if names were added or
      // removed before this point since the last call.
      err = ntfs_index_lookup_by_position(pos - 2, 0, &ictx);
      if (err == Q_ENOENT) {
        err = 0;
        at_end = true;
      } else if (err) {
        ntfs_log_error(fn, vol->mp, "Failed to look up index entry with position 0x%llx.",
                       static_cast<ull>(pos - 2));
      }
    }
    // The walk.
    while (err == 0 && !at_end) {
      const int r = DoDirent(&l, ictx->entry, ntfs_ictx_is(ictx, NTFS_ICTX_ROOT));
      if (r == Q_ENOSPC) break;  // full: the current entry is the next to return
      if (r) {
        err = r;
        break;
      }
      // Positions include skipped entries, as the capacity covers every entry in the index. Above
      // 0x3FFFFFD, where the cookie's position field is running out, the limit is no longer
      // applied.
      if (pos < capacity || pos > 0x3FFFFFD) {
        pos++;
        err = ntfs_index_lookup_next(&ictx);
        if (err == Q_ENOENT) {
          err = 0;
          at_end = true;
        }
      } else {
        ntfs_log_error(fn, vol->mp,
                       "Directory inode 0x%llx returns more entries than its index can hold (out of order "
                       "keys?).  Run chkdsk.",
                       static_cast<ull>(dir_ni->mft_no));
        NVolSetErrors(vol, "ntfs_dir", 1470);
        err = Q_EIO;
      }
    }
    // The position no longer fits its 26 bits and is held at the maximum. Clearing the tag makes
    // the hint below take a new one, so that successive cookies with the same position still
    // differ.
    if (pos > NTFS_DIR_POS_MASK) {
      pos = NTFS_DIR_POS_MASK;
      tag = 0;
    }
    // Not even one entry fitted, so the call fails rather than return an empty reply that looks
    // like progress. A callback listing has no buffer and may stop without counting anything.
    if (err == 0 && !at_end && l.count == 0 && uio != nullptr) err = Q_EINVAL;
    // After the end or an error nothing will resume from this hint, so it is freed now and does
    // not take up a place in the limited list.
    if (at_end || err) {
      if (hint != nullptr) {
        HintUnlink(idx_ni, hint);
        HintFree(hint);
        hint = nullptr;
      }
    } else if (hint != nullptr || (hint = HintGet(idx_ni, 0)) != nullptr) {
      // Save the key of the next entry to return.
      const ntfs_index_entry* e = ictx->entry;
      kshim_free(hint->key);
      hint->key = static_cast<uint8_t*>(kshim_alloc(e->key_length));
      // Without memory for the key the listing still works: the hint is dropped and the cookie
      // carries the position alone.
      if (hint->key == nullptr) {
        HintUnlink(idx_ni, hint);
        HintFree(hint);
        hint = nullptr;
        tag = 0;
      } else {
        std::memcpy(hint->key, ntfs_index_entry_key(e), e->key_length);
        hint->key_len = e->key_length;
        // A listing keeps its tag from call to call and gets a new one only when it has none,
        // which tells apart listings that stand at the same position.
        if (tag == 0) tag = NewTag(idx_ni);
        // Must equal the value returned in *next, since HintGet compares whole cookies. Tag 3 at
        // position 50 gives 0x0C000032.
        hint->cookie = tag | static_cast<uint32_t>(pos);
      }
    }
    // A tag without a hint behind it would only make the next call create an empty hint, so the
    // cookie goes out untagged.
    if (hint == nullptr && !at_end) tag = 0;
  }
  *next = at_end ? NTFS_DIR_COOKIE_END : tag | static_cast<uint32_t>(pos);
  // The cursor refers to the page copies, so it is freed before they are cleared below.
  ntfs_index_cursor_free(ictx);
unlock:
  if (local) ntfs_index_copies_clear(&local_copies);
  // Copies kept on the index inode serve the next call of a running listing, and after the end or
  // an error there is none to serve.
  if (at_end || err) ntfs_index_copies_free(idx_ni);
  lck_rw_unlock_exclusive(idx_ni->lock);
  vnode_put(idx_ni->vn);
  *eof = at_end ? 1 : 0;
  *count = l.count;
  return err;
}

}  // namespace

// The uio offset carries the cookie in and out and is not a byte position. It moves only on
// success, so a failed call can be repeated from the same place.
int ntfs_readdir(ntfs_inode* dir_ni, uio_t uio, bool extended, int* eof, int* count) {
  uint32_t next = 0, n = 0;
  const uint32_t cookie = static_cast<uint32_t>(uio_offset(uio));
  const int err = ReaddirCommon(dir_ni, uio, extended, cookie, &next, nullptr, nullptr, eof, &n);
  if (err == 0) uio_setoffset(uio, next);
  *count = static_cast<int>(n);
  return err;
}

// Without a uio there is no "." or ".." and no buffer to fill, so one call runs until the callback
// stops it, the index ends or an error occurs. *next is preset because some error paths return
// before setting it.
int ntfs_readdir_cb(ntfs_inode* dir_ni, uint32_t cookie, uint32_t* next, ntfs_readdir_cb_t cb, void* ctx,
                    int* eof, uint32_t* count) {
  *next = cookie;
  return ReaddirCommon(dir_ni, nullptr, false, cookie, next, cb, ctx, eof, count);
}

// Takes no lock itself, while ReaddirCommon changes the same list with the index lock held
// exclusively. With expired_only the hints go from the oldest end, and the first one still young
// ends the work.
void ntfs_dir_hints_free(ntfs_inode* idx_ni, bool expired_only) {
  if (expired_only) {
    const uint32_t now = NowSeconds();
    for (;;) {
      ntfs_dirhint* last = idx_ni->dirhints;
      if (last == nullptr) break;
      while (last->next != nullptr) last = last->next;
      // The unsigned difference stays right when the seconds wrap: now 5 and time 0xFFFFFFFB give
      // an age of 10. This return also leaves the page copies in place, as a listing may still be
      // running.
      if (now - last->time < NTFS_DIRHINT_EXPIRY) return;
      HintUnlink(idx_ni, last);
      HintFree(last);
    }
  } else {
    while (idx_ni->dirhints != nullptr) {
      ntfs_dirhint* h = idx_ni->dirhints;
      HintUnlink(idx_ni, h);
      HintFree(h);
    }
  }
  // Reached only when no hint is left, in either mode.
  ntfs_index_copies_free(idx_ni);
}

namespace {

// Canonically equivalent names compare equal in their decomposed (NFD)
// UTF-8 form, with the SFM mapping reversed.  A name decomposes to at most
// a few times its length; kEquivalentBuffer bytes hold the longest.
constexpr size_t kEquivalentBuffer = 8 * NTFS_NAME_BUFFER;
constexpr int kEquivalentFlags = UTF_DECOMPOSED | UTF_SFM_CONVERSIONS;

// State shared between the directory scan and its callback. The callback can only say "stop", so
// its result and any memory error travel back in here.
struct EquivalentSearch {
  const char* name;  // the sought name, decomposed
  size_t len;
  char* shown;       // a work buffer of kEquivalentBuffer bytes
  ntfs_lookup_name* found;
  int err;
};

// Runs for each index entry and brings its name to the same decomposed form as the sought one, so
// a plain byte comparison decides. Returning 0 moves on to the next entry.
int EquivalentCompare(ntfs_volume*, const ntfs_index_entry* e, void* ctx, uint32_t*, void*) {
  auto* s = static_cast<EquivalentSearch*>(ctx);
  const ntfs_file_name_attr* fn = KeyOf(e);
  if (fn->file_name_type == FILE_NAME_DOS) return 0;
  size_t n = 0;
  // A stored name that cannot be converted counts as no match and does not end the scan. The
  // lengths are compared first, so memcmp reads only bytes that both names have.
  if (utf8_encodestr(NameOf(fn), 2u * fn->file_name_length, reinterpret_cast<uint8_t*>(s->shown), &n,
                     kEquivalentBuffer, 0, kEquivalentFlags) != 0 ||
      n != s->len || std::memcmp(s->shown, s->name, s->len) != 0) {
    return 0;
  }
  Candidate cand;
  // The entry is valid only during the walk, so it is copied now. If that fails, found stays null
  // and err tells the caller why.
  s->err = Remember(&cand, e);
  s->found = cand.name;
  return -1;  // found: stop the walk
}

}  // namespace

// Tries the cheap index search with the composed form and reads the whole directory only if that
// finds nothing. On success *found is always set, unlike in ntfs_lookup_inode_by_name, and the
// caller must free it.
int ntfs_lookup_inode_by_equivalent_name(ntfs_inode* dir_ni, const char* name, size_t len, uint64_t* mref,
                                         ntfs_lookup_name** found) {
  // The composed form first: one index search finds what Windows wrote.
  ntfschar* uname = nullptr;
  size_t usize = 0;
  const ssize_t ulen = utf8_to_ntfs_composed(dir_ni->vol, reinterpret_cast<const uint8_t*>(name), len, &uname, &usize);
  // A name too long in composed form goes on to the scan; any other conversion error is final.
  if (ulen < 0 && ulen != -Q_ENAMETOOLONG) return static_cast<int>(-ulen);
  if (ulen >= 0) {
    int err = ntfs_lookup_inode_by_name(dir_ni, uname, static_cast<uint32_t>(ulen), mref, found);
    if (err == Q_ENOENT && ntfs_name_sfm_plain_form(uname, static_cast<uint32_t>(ulen))) {
      err = ntfs_lookup_inode_by_name(dir_ni, uname, static_cast<uint32_t>(ulen), mref, found);
    }
    if (err == 0 && *found == nullptr) {
      // An exact match of the composed form: it is the stored spelling (in
      // the POSIX name space as far as the caller needs to know: a removal
      // matches it by its characters).
      *found = static_cast<ntfs_lookup_name*>(kshim_alloc(sizeof(ntfs_lookup_name)));
      if (*found == nullptr) {
        err = Q_ENOMEM;
      } else {
        (*found)->mref = *mref;
        (*found)->type = FILE_NAME_POSIX;
        (*found)->len = static_cast<uint8_t>(ulen);
        std::memcpy((*found)->name, uname, 2u * static_cast<size_t>(ulen));
      }
    }
    kshim_free(uname);
    // Success and real errors both end here. Only a missing name is worth the cost of the scan.
    if (err != Q_ENOENT) return err;
  }
  return ntfs_lookup_inode_by_equivalent_scan(dir_ni, name, len, mref, found);
}

// Compares the sought name with every long name in the directory, so the cost grows with the
// directory's size. On success the caller owns *found; on failure *mref and *found are untouched.
int ntfs_lookup_inode_by_equivalent_scan(ntfs_inode* dir_ni, const char* name, size_t len, uint64_t* mref,
                                         ntfs_lookup_name** found) {
  // The sought name decomposed: to units (decomposed) and back to UTF-8.
  auto* units = static_cast<ntfschar*>(kshim_alloc(kEquivalentBuffer));
  auto* want = static_cast<char*>(kshim_alloc(kEquivalentBuffer));
  auto* shown = static_cast<char*>(kshim_alloc(kEquivalentBuffer));
  int err = units == nullptr || want == nullptr || shown == nullptr ? Q_ENOMEM : 0;
  size_t ubytes = 0, wlen = 0;
  if (err == 0) {
    err = utf8_decodestr(reinterpret_cast<const uint8_t*>(name), len, units, &ubytes, kEquivalentBuffer, 0,
                         kEquivalentFlags);
  }
  if (err == 0) {
    // The way to units and back uses the same flags as EquivalentCompare, so both sides end up in
    // the same form and can be compared byte by byte.
    err = utf8_encodestr(units, ubytes, reinterpret_cast<uint8_t*>(want), &wlen, kEquivalentBuffer, 0,
                         kEquivalentFlags);
  }
  EquivalentSearch s{want, wlen, shown, nullptr, 0};
  if (err == 0) {
    uint32_t next = 0, count = 0;
    int eof = 0;
    // Cookie 2 is the first index entry with no hint. A stop by the callback comes back as 0, so
    // s.err and s.found must be checked to tell a match from a memory error or a full scan without
    // a match.
    err = ntfs_readdir_cb(dir_ni, 2, &next, EquivalentCompare, &s, &eof, &count);
    if (err == 0) err = s.err;
    if (err == 0 && s.found == nullptr) err = Q_ENOENT;
  } else if (err == Q_EINVAL || err == Q_ENAMETOOLONG) {
    err = Q_ENOENT;  // no stored name can be equivalent to it
  }
  kshim_free(units);
  kshim_free(want);
  kshim_free(shown);
  if (err) {
    // Until success is certain the found record belongs to this function; after that it passes to
    // the caller.
    kshim_free(s.found);
    return err;
  }
  *mref = s.found->mref;
  *found = s.found;
  return 0;
}
