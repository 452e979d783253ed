// Index lookup through paths of index contexts (see ntfs_index.h).

#include "ntfs/driver/ntfs_index.h"

#include <algorithm>
#include <cstring>

#include "kvfs/kpi/kern_misc.h"
#include "kvfs/kshim_fatal.h"
#include "ntfs/core/ntfs_log.h"
#include "ntfs/driver/ntfs_attr.h"
#include "ntfs/driver/ntfs_inode.h"
#include "ntfs/driver/ntfs_mft.h"
#include "ntfs/driver/ntfs_page.h"
#include "ntfs/driver/ntfs_read.h"
#include "ntfs/driver/ntfs_sysctl.h"
#include "ntfs/driver/ntfs_volume.h"
#include "ntfs/layout/ntfs_attr_record.h"
#include "ntfs/layout/ntfs_collate.h"
#include "ntfs/layout/ntfs_mft_record.h"
#include "platform/errno/qerrno.h"

namespace {

using ull = unsigned long long;

mount_t Mp(const ntfs_index_cursor* c) { return c->idx_ni->vol->mp; }

bool IsDirectoryIndex(const ntfs_inode* idx_ni) {
  // Equal pointers settle the question at once; a name stored elsewhere is compared by length
  // first, so memcmp reads no further than the name reaches.
  return idx_ni->name == NTFS_I30 ||
         (idx_ni->name_len == NTFS_I30_LEN &&
          std::memcmp(idx_ni->name, NTFS_I30, NTFS_I30_LEN * sizeof(ntfschar)) == 0);
}

// Corruption: logged with the inode, marked on the volume, EIO.
int Corrupt(ntfs_index_cursor* c, const char* fn, int site, const char* what) {
  ntfs_log_error(fn, Mp(c), "%s.  Inode 0x%llx is corrupt.  Run chkdsk.", what,
                 static_cast<ull>(c->idx_ni->mft_no));
  // The site number goes into the volume's error mark and tells the failed checks of this file
  // apart.
  NVolSetErrors(c->idx_ni->vol, "ntfs_index", site);
  return Q_EIO;
}

bool IsEnd(const ntfs_index_entry* e) { return (e->flags & INDEX_ENTRY_END) != 0; }
bool HasChild(const ntfs_index_entry* e) { return (e->flags & INDEX_ENTRY_NODE) != 0; }

// Keeps entry_nr and entry in step. There is no range check: nr must lie in 0 to nr_entries - 1,
// where the last one is the end entry.
void Select(ntfs_index_cursor* c, int32_t nr) {
  c->entry_nr = nr;
  c->entry = c->entries[nr];
}

// Moves every pointer into the node by `delta` bytes.
void Rebase(ntfs_index_cursor* c, intptr_t delta) {
  if (delta == 0) return;
  auto move = [delta](auto* p) {
    // The sum is done on unsigned integers, so a negative delta works by wrapping: a node that
    // moved from 0x5000 to 0x3000 has delta -0x2000, and a pointer to 0x5040 becomes 0x3040.
    return reinterpret_cast<decltype(p)>(reinterpret_cast<uintptr_t>(p) + static_cast<uintptr_t>(delta));
  };
  c->block = move(c->block);
  c->index = move(c->index);
  // No entry is selected yet while a node is fresh, and a null pointer must stay null instead of
  // turning into the delta.
  if (c->entry != nullptr) c->entry = move(c->entry);
  for (int32_t i = 0; i < c->nr_entries; i++) c->entries[i] = move(c->entries[i]);
}

// Builds the entry array of the node the context describes.
int GetEntries(ntfs_index_cursor* c, size_t ih_len) {
  // The array is allocated once for a context and kept until its release, so that relocking can
  // adjust the pointers in it. max_entries bounds both the allocation and the walk that fills it.
  if (c->entries == nullptr) {
    c->entries = static_cast<ntfs_index_entry**>(
        kshim_alloc(static_cast<size_t>(c->max_entries) * sizeof(ntfs_index_entry*)));
    if (c->entries == nullptr) return Q_ENOMEM;
  }
  size_t count = 0;
  const int r = ntfs_index_node_walk(reinterpret_cast<const uint8_t*>(c->index), ih_len,
                                     IsDirectoryIndex(c->idx_ni) ? NTFS_INDEX_DIRECTORY : NTFS_INDEX_VIEW,
                                     c->idx_ni->collation_rule, ntfs_ictx_is(c, NTFS_ICTX_ROOT),
                                     const_cast<const ntfs_index_entry**>(c->entries),
                                     static_cast<size_t>(c->max_entries), &count);
  if (r == NTFS_INDEX_NODE_EMPTY_LEAF) {
    ntfs_log_error("ntfs_index_get_entries", Mp(c), "Illegal empty leaf node found in index.");
    NVolSetErrors(c->idx_ni->vol, "ntfs_index", 1);
    return Q_EIO;
  }
  // A count of zero is refused even when the walk succeeds: the searches take nr_entries - 1 as
  // the end entry and would index before the array.
  if (r != NTFS_INDEX_NODE_OK || count == 0) {
    ntfs_log_error("ntfs_index_get_entries", Mp(c), "Corrupt index in inode 0x%llx.  Run chkdsk.",
                   static_cast<ull>(c->idx_ni->mft_no));
    NVolSetErrors(c->idx_ni->vol, "ntfs_index", 2);
    return Q_EIO;
  }
  c->nr_entries = static_cast<int32_t>(count);
  return 0;
}

// Both length helpers measure from the index header, not from the start of the block or of the
// root value, because the node walk starts at c->index.
size_t BlockIhLen(const ntfs_index_cursor* c) { return c->idx_ni->block_size - NTFS_INDEX_BLOCK_HEADER_SIZE; }

// Maps the root: record, search context, the $INDEX_ROOT value.
int MapRoot(ntfs_index_cursor* c, const char* fn, bool relock) {
  ntfs_mft_record* m = nullptr;
  int err = ntfs_mft_record_map(c->base_ni, &m);
  if (err) {
    if (relock) {
      ntfs_log_error(fn, Mp(c), "Failed to lock index root because ntfs_mft_record_map() failed (error %d).", err);
    } else {
      ntfs_log_error(fn, Mp(c), "Failed to map mft record (error %d.", err);
    }
    return err;
  }
  c->actx = ntfs_attr_cursor_open(c->base_ni, m);
  if (c->actx == nullptr) {
    if (relock) ntfs_log_error(fn, Mp(c), "Failed to allocate attribute search context.");
    ntfs_mft_record_unmap(c->base_ni);
    return Q_ENOMEM;
  }
  const ntfs_inode* idx_ni = c->idx_ni;
  err = ntfs_attr_lookup(AT_INDEX_ROOT, idx_ni->name, idx_ni->name_len, 0, nullptr, 0, c->actx);
  if (err == 0) {
    const ntfs_attr_record* a = c->actx->a;
    // The size check comes before RootValue and RootIhLen are used: a value shorter than the root
    // header would make the subtraction in RootIhLen wrap to a huge length.
    if (a->non_resident || a->resident.value_length < sizeof(ntfs_index_root)) err = Q_EIO;
  }
  if (err) {
    if (err == Q_ENOENT || err == Q_EIO) {
      if (relock) {
        ntfs_log_error(fn, Mp(c), "Failed to look up index root attribute (error %d).", err);
      } else {
        ntfs_log_error(fn, Mp(c), "Index root attribute missing in inode 0x%llx.  Inode is corrupt.  Run chkdsk.",
                       static_cast<ull>(c->base_ni->mft_no));
      }
      NVolSetErrors(c->idx_ni->vol, "ntfs_index", 3);
      // A missing root must not leave here as ENOENT, since the lookups answer ENOENT for a key
      // that is not in the index.
      err = Q_EIO;
    } else if (relock) {
      ntfs_log_error(fn, Mp(c), "Failed to look up index root attribute (error %d).", err);
    }
    ntfs_attr_cursor_close(c->actx);
    c->actx = nullptr;
    ntfs_mft_record_unmap(c->base_ni);
    return err;
  }
  const ntfs_mft_record* rec = c->actx->m;
  // For the root, the free space is that of the whole MFT record; for an index block, Descend
  // takes it from the block's own header.
  c->bytes_free = rec->bytes_allocated - rec->bytes_in_use;
  return 0;
}

uint8_t* RootValue(const ntfs_index_cursor* c) {
  return const_cast<uint8_t*>(ntfs_attr_value(c->actx->a));
}
size_t RootIhLen(const ntfs_index_cursor* c) {
  return c->actx->a->resident.value_length - offsetof(ntfs_index_root, index);
}

// Whether a slot's copy is the current page of a locked context of the path
// that holds no page list (and so must not be reused now).
bool SlotBusy(const ntfs_index_cursor* c, const uint8_t* copy) {
  const ntfs_index_cursor* p = c;
  // The ring is walked from c through down until it closes, so c itself is tested too. A null upl
  // on a locked block means that page points into a slot's copy instead of a mapping.
  do {
    if (ntfs_ictx_is(p, NTFS_ICTX_LOCKED) && !ntfs_ictx_is(p, NTFS_ICTX_ROOT) && p->upl == nullptr &&
        p->page == copy) {
      return true;
    }
    p = p->down;
  } while (p != c);
  return false;
}

// Reads the pages around `ofs` into the page cache in one page-in when the
// page is not resident: up to idx_ra pages, cut at the end of the index.
void ReadAhead(ntfs_inode* ni, int64_t ofs) {
  const int32_t ra = std::min<int32_t>(ntfs_tunable(NTFS_TUN_idx_ra), 64);
  if (ra <= 1) return;
  lck_spin_lock(ni->size_lock);
  const int64_t data_size = ni->data_size;
  lck_spin_unlock(ni->size_lock);
  const int64_t index_end = (std::min<int64_t>(ubc_getsize(ni->vn), data_size) + PAGE_MASK) & ~PAGE_MASK;
  const int64_t window = int64_t{ra} * PAGE_SIZE;
  // An offset inside the first window pulls the start back to 0, so small indexes are read from
  // their beginning. With a window of 8 pages, page 3 gives the range 0 to 7, and page 9 gives 9
  // to 16, each cut at the index end.
  const int64_t start = ofs < window ? 0 : ofs;
  const int64_t end = std::min<int64_t>(start + window, index_end);
  const int npages = static_cast<int>((end - start) / PAGE_SIZE);
  // This also covers an offset at or past the index end, where the difference is zero or negative.
  if (npages < 2) return;
  upl_t upl = nullptr;
  upl_page_info_t* pl = nullptr;
  if (ubc_create_upl(ni->vn, start, static_cast<int>(end - start), &upl, &pl, UPL_SET_LITE) != 0) return;
  const int want = static_cast<int>((ofs - start) / PAGE_SIZE);
  // The wanted page is already resident, so there is nothing to read and the whole range is given
  // back.
  if (upl_valid_page(pl, want)) {
    ubc_upl_abort_range(upl, 0, static_cast<uint32_t>(end - start), UPL_ABORT_FREE_ON_EMPTY);
    return;
  }
  // Grows the run of non-resident pages around the wanted one. With want = 3 in 8 pages and pages
  // 1 and 6 valid, first becomes 2 and last becomes 6: pages 2 to 5 are read, while 0 to 1 and 6
  // to 7 are given back first.
  int first = want, last = want + 1;
  while (first > 0 && !upl_valid_page(pl, first - 1)) first--;
  while (last < npages && !upl_valid_page(pl, last)) last++;
  const uint32_t run_ofs = static_cast<uint32_t>(first) * static_cast<uint32_t>(PAGE_SIZE);
  const uint32_t run_len = static_cast<uint32_t>(last - first) * static_cast<uint32_t>(PAGE_SIZE);
  if (first > 0) ubc_upl_abort_range(upl, 0, run_ofs, UPL_ABORT_FREE_ON_EMPTY);
  if (last < npages) {
    ubc_upl_abort_range(upl, run_ofs + run_len, static_cast<uint32_t>(end - start) - run_ofs - run_len,
                        UPL_ABORT_FREE_ON_EMPTY);
  }
  // A run of one page gains nothing over the ordinary mapping in PageGet, so it is given back
  // unread.
  if (last - first >= 2) {
    if (ntfs_pagein(ni, start + run_ofs, run_len, upl, run_ofs, int{UPL_IOSYNC} | int{NTFS_PAGEIN_LOCKED}) == 0) {
      ntfs_stat_inc(NTFS_STAT_idx_ra_reads);
      ntfs_stat_add(NTFS_STAT_idx_ra_pages, last - first);
    }
  } else {
    ubc_upl_abort_range(upl, run_ofs, run_len, UPL_ABORT_FREE_ON_EMPTY);
  }
}

// Maps (or copies) the page at `ofs` for context c: c->upl, c->pl, c->page.
int PageGet(ntfs_index_cursor* c, int64_t ofs) {
  ntfs_inode* ni = c->idx_ni;
  ntfs_index_page_copies* copies = c->copies;
  c->upl = nullptr;
  c->pl = nullptr;
  int slot = -1;
  if (copies != nullptr && ntfs_tunable(NTFS_TUN_idx_copy) != 0) {
    for (int i = 0; i < 8; i++) {
      if (copies->slot[i].ofs == ofs && copies->slot[i].copy != nullptr) {
        copies->slot[i].used = ++copies->use_counter;
        ntfs_stat_inc(NTFS_STAT_idx_copy_hits);
        c->page = copies->slot[i].copy;
        return 0;
      }
    }
    // A negative offset marks a slot whose content is not valid. Such slots are taken before a
    // filled one is evicted.
    for (int i = 0; i < 8 && slot < 0; i++) {
      if (copies->slot[i].ofs < 0) slot = i;
    }
    if (slot < 0) {
      uint32_t oldest = 0;
      for (int i = 0; i < 8; i++) {
        if (SlotBusy(c, copies->slot[i].copy)) continue;
        // The unsigned difference stays right when the counter wraps: with the counter at 3 and a
        // slot last used at 0xFFFFFFFE, the age is 5. The largest age is evicted.
        const uint32_t age = copies->use_counter - copies->slot[i].used;
        if (slot < 0 || age > oldest) {
          slot = i;
          oldest = age;
        }
      }
    }
  }
  // Reached without copies, with copying turned off, or when each slot is busy: the page is then
  // mapped directly and stays mapped while the context is locked.
  if (slot < 0) {
    uint8_t* addr = nullptr;
    const int err = ntfs_page_map(ni, ofs, &c->upl, &c->pl, &addr, false);
    if (err) return err;
    c->page = addr;
    return 0;
  }
  auto& s = copies->slot[slot];
  if (s.copy == nullptr) {
    s.copy = kshim_page_buffer_get();
    if (s.copy == nullptr) return Q_ENOMEM;
  }
  // The old label goes before the buffer is overwritten. If the mapping below fails, the slot
  // counts as free and no later call can take its mixed content for the old page.
  s.ofs = -1;
  bool copied = false;
  if (ntfs_tunable(NTFS_TUN_idx_ubc)) {
    // The cheapest source is tried first: a copy from the page cache, then the same copy after a
    // read-ahead, and at last a mapping that is held just for the memcpy.
    copied = ntfs_page_copy(ni, copies->uio, ofs, s.copy);
    if (!copied && ntfs_tunable(NTFS_TUN_idx_ra) != 0) {
      ReadAhead(ni, ofs);
      copied = ntfs_page_copy(ni, copies->uio, ofs, s.copy);
    }
    if (copied) ntfs_stat_inc(NTFS_STAT_idx_ubc_hits);
  }
  if (!copied) {
    upl_t upl;
    upl_page_info_t* pl;
    uint8_t* addr;
    const int err = ntfs_page_map(ni, ofs, &upl, &pl, &addr, false);
    if (err) return err;
    std::memcpy(s.copy, addr, PAGE_SIZE);
    ntfs_page_unmap(ni, upl, pl, false);
  }
  // The slot gets its offset once the copy is complete, which is what makes it a hit for later
  // calls.
  s.ofs = ofs;
  s.used = ++copies->use_counter;
  ntfs_stat_inc(NTFS_STAT_idx_copy_misses);
  c->page = s.copy;
  return 0;
}

void PageRelease(ntfs_index_cursor* c) {
  if (c->upl != nullptr) {
    // The dirty flag travels to the unmap, which is where a change to the block is reported to the
    // page layer. It is cleared below in both cases, so it does not carry over to the next lock.
    ntfs_page_unmap(c->idx_ni, c->upl, c->pl, ntfs_ictx_is(c, NTFS_ICTX_DIRTY));
    c->upl = nullptr;
    c->pl = nullptr;
  }
  c->flags &= static_cast<uint16_t>(~NTFS_ICTX_DIRTY);
}

// Takes `c` out of its ring and frees it.
void Unlink(ntfs_index_cursor* c) {
  c->up->down = c->down;
  c->down->up = c->up;
  ntfs_index_cursor_release(c);
  kshim_free(c);
}

int LookupInit(ntfs_index_cursor* c, int key_len) {
  const char* fn = "ntfs_index_lookup_init";
  if (c->base_ni == nullptr) panic("%s(): !ictx->base_ni\n", fn);
  ntfs_inode* idx_ni = c->idx_ni;
  if (idx_ni->type != AT_INDEX_ALLOCATION) panic("%s(): idx_ni->type != AT_INDEX_ALLOCATION\n", fn);
  // A context is good for one search: max_entries is set further down and stays set, even after a
  // later failure, until ntfs_index_cursor_reset clears it.
  if (c->up != c || c->max_entries != 0) panic("%s(): Called for already used index context.\n", fn);
  const uint32_t rule = idx_ni->collation_rule;
  // Refused before the root is mapped, so there is nothing to undo. From 0x10 upwards, the rules
  // 0x10 to 0x13 are accepted.
  if (rule == COLLATION_UNICODE_STRING || (rule >= 3 && rule <= 0x0F) || rule > 0x13) {
    ntfs_log_error(fn, Mp(c), "Index uses unsupported collation rule 0x%x.  Aborting.", rule);
    return Q_ENOTSUP;
  }
  int err = MapRoot(c, fn, false);
  if (err) {
    ntfs_log_error(fn, Mp(c), "Failed (error %d).", err);
    return err;
  }
  const ntfs_volume* vol = idx_ni->vol;
  // The divisor is an entry size, and a smaller one gives more room in the array. The other rules
  // derive it from the caller's key length.
  const uint32_t e = rule == COLLATION_FILENAME ? 82u : rule == COLLATION_NTOFS_SID ? 28u
                                                                                      : static_cast<uint32_t>(key_len) + 16u;
  // For 4096-byte blocks and e = 82, this is 4040 / 82 + 1 = 50 entries.
  int32_t cap = static_cast<int32_t>((idx_ni->block_size - 56) / e + 1);
  // The root lives in the MFT record, which can be larger than a block, and children inherit this
  // capacity, so it must suit both. With a 1024-byte record, attributes at 56, 512-byte blocks and
  // e = 82, the block gives 6, the record 11, and 11 is used.
  if (vol->mft_record_size > idx_ni->block_size) {
    const uint32_t attrs = c->actx->m->attrs_offset;
    cap = std::max<int32_t>(cap, static_cast<int32_t>((vol->mft_record_size - attrs - 72) / e + 1));
  }
  c->max_entries = cap;
  c->block = RootValue(c);
  c->index = &reinterpret_cast<ntfs_index_root*>(c->block)->index;
  // Both flags must be set before GetEntries: it passes the root flag to the walk, and the unlock
  // on the error path panics on a context that is not locked.
  c->flags |= NTFS_ICTX_ROOT | NTFS_ICTX_LOCKED;
  err = GetEntries(c, RootIhLen(c));
  if (err) {
    ntfs_index_ctx_unlock(c);
    ntfs_log_error(fn, Mp(c), "Failed (error %d).", err);
  }
  return err;
}

// Moves the path one level down, into the child of the selected entry.
int Descend(ntfs_index_cursor** pctx) {
  const char* fn = "ntfs_index_descend_into_child_node";
  ntfs_index_cursor* c = *pctx;
  if (!ntfs_ictx_is(c, NTFS_ICTX_LOCKED)) panic("%s(): !ictx->is_locked\n", fn);
  if (!HasChild(c->entry)) panic("%s(): !(ictx->entry->flags & INDEX_ENTRY_NODE)\n", fn);
  ntfs_inode* idx_ni = c->idx_ni;
  if (!(c->index->flags & INDEX_NODE)) return Corrupt(c, fn, 10, "Index entry with child node found in a leaf node");
  const int64_t vcn = ntfs_index_entry_child_vcn(c->entry);
  if (vcn < 0) return Corrupt(c, fn, 11, "Negative child node VCN");
  // Tested before the shift, which could otherwise overflow and turn a huge VCN into a plausible
  // offset.
  if (vcn > (INT64_MAX >> idx_ni->index_vcn_size_shift)) return Corrupt(c, fn, 12, "Misaligned child node VCN");
  const int64_t byte = vcn << idx_ni->index_vcn_size_shift;
  // A VCN unit can be smaller than a block. With a shift of 9 and 4096-byte blocks, VCN 8 gives
  // byte 4096 and passes, while VCN 3 gives 1536 and fails.
  if (byte & (idx_ni->block_size - 1)) return Corrupt(c, fn, 12, "Misaligned child node VCN");
  int depth = 0;
  // Compares the child with the current block and the blocks above it, and counts them on the way.
  // The root ends the walk and is left out, as it has no VCN of its own. Without this test a
  // damaged index could send a search round in circles.
  for (const ntfs_index_cursor* p = c; !ntfs_ictx_is(p, NTFS_ICTX_ROOT); p = p->up) {
    if (p->vcn == vcn) return Corrupt(c, fn, 13, "Index node points back to a node above it (loop)");
    depth++;
  }
  if (depth >= NTFS_MAX_INDEX_DEPTH) return Corrupt(c, fn, 14, "Index deeper than NTFS_MAX_INDEX_DEPTH");
  if (ntfs_ictx_is(c, NTFS_ICTX_ROOT) && !NIno(idx_ni, NInoNonResident)) {
    ntfs_log_error(fn, Mp(c),
                   "No index allocation attribute but index root entry requires one.  Inode 0x%llx is "
                   "corrupt.  Run chkdsk.",
                   static_cast<ull>(idx_ni->mft_no));
    NVolSetErrors(idx_ni->vol, "ntfs_index", 15);
    return Q_EIO;
  }
  lck_spin_lock(idx_ni->size_lock);
  const int64_t alloc_data_size = idx_ni->data_size;
  lck_spin_unlock(idx_ni->size_lock);
  // A child past the allocation's end is damage, not a page the page layer
  // may refuse with an error of its own (EINVAL would read as a bad call).
  if (byte > alloc_data_size - idx_ni->block_size) {
    return Corrupt(c, fn, 22, "Child node VCN beyond the end of the index allocation");
  }
  auto* child = static_cast<ntfs_index_cursor*>(kshim_alloc(sizeof(ntfs_index_cursor)));
  if (child == nullptr) {
    ntfs_log_error(fn, Mp(c), "Failed to allocate index context.");
    return Q_ENOMEM;
  }
  child->idx_ni = idx_ni;
  child->base_ni = c->base_ni;
  child->max_entries = c->max_entries;
  child->copies = c->copies;
  child->vcn = vcn;
  child->upl_ofs = byte & ~static_cast<int64_t>(PAGE_MASK);
  child->up = child->down = child;
  // Release the current node; a block in the same page hands its page over.
  int err = 0;
  // When blocks are smaller than a page, parent and child can share one. The mapping then changes
  // owner instead of being released and made again, and the dirty flag goes with it so that the
  // final unmap still reports the parent's changes.
  if (!ntfs_ictx_is(c, NTFS_ICTX_ROOT) && c->upl_ofs == child->upl_ofs) {
    child->upl = c->upl;
    child->pl = c->pl;
    child->page = c->page;
    child->flags |= c->flags & NTFS_ICTX_DIRTY;
    c->upl = nullptr;
    c->pl = nullptr;
    c->flags &= static_cast<uint16_t>(~(NTFS_ICTX_LOCKED | NTFS_ICTX_DIRTY));
  } else {
    // The parent is released before the child's page is taken, so a descent holds one node at a
    // time. The parent's entry pointers go stale here, and relocking it adjusts them.
    ntfs_index_ctx_unlock(c);
    err = PageGet(child, child->upl_ofs);
    if (err) {
      ntfs_log_error(fn, Mp(c), "Failed to map index page (error %d).", err);
      // The child is not in the ring yet and owns no page or entry array, so freeing the structure
      // is enough.
      kshim_free(child);
      return err;
    }
  }
  child->flags |= NTFS_ICTX_LOCKED;
  // Link below c (c is the deepest context).
  child->up = c;
  // c was the deepest context, so c->down is the root, and the child goes between the two to keep
  // the ring closed.
  child->down = c->down;
  c->down->up = child;
  c->down = child;
  *pctx = child;
  const uint32_t in_page = static_cast<uint32_t>(byte & PAGE_MASK);
  // The block must lie within the one page that was obtained; the header fields are read after
  // this.
  if (in_page + idx_ni->block_size > PAGE_SIZE) return Corrupt(child, fn, 16, "Out of bounds check failed");
  child->block = child->page + in_page;
  auto* ib = reinterpret_cast<ntfs_index_block*>(child->block);
  child->index = &ib->index;
  if (ib->magic != NTFS_MAGIC_INDX) {
    ntfs_log_error(fn, Mp(c), "Index record with VCN 0x%llx is corrupt.  Inode 0x%llx is corrupt.  Run chkdsk.",
                   static_cast<ull>(vcn), static_cast<ull>(idx_ni->mft_no));
    NVolSetErrors(idx_ni->vol, "ntfs_index", 17);
    return Q_EIO;
  }
  // A block stores its own VCN, so this catches an intact block that sits at the wrong place.
  if (ib->index_block_vcn != vcn) {
    ntfs_log_error(fn, Mp(c),
                   "Actual VCN (0x%llx) of index buffer is different from expected VCN (0x%llx).  Inode "
                   "0x%llx is corrupt.  Run chkdsk.",
                   static_cast<ull>(ib->index_block_vcn), static_cast<ull>(vcn), static_cast<ull>(idx_ni->mft_no));
    NVolSetErrors(idx_ni->vol, "ntfs_index", 18);
    return Q_EIO;
  }
  if (ib->index.allocated_size != idx_ni->block_size - NTFS_INDEX_BLOCK_HEADER_SIZE) {
    ntfs_log_error(fn, Mp(c),
                   "Index buffer (VCN 0x%llx) of inode 0x%llx has a size (%u) differing from the index "
                   "specified size (%u).  Inode is corrupt.  Run chkdsk.",
                   static_cast<ull>(vcn), static_cast<ull>(idx_ni->mft_no),
                   ib->index.allocated_size + NTFS_INDEX_BLOCK_HEADER_SIZE, idx_ni->block_size);
    NVolSetErrors(idx_ni->vol, "ntfs_index", 19);
    return Q_EIO;
  }
  // This bound also keeps the bytes_free subtraction below from going under zero.
  if (ib->index.index_length > ib->index.allocated_size) {
    ntfs_log_error(fn, Mp(c), "Size of index buffer (VCN 0x%llx) of inode 0x%llx exceeds maximum size.",
                   static_cast<ull>(vcn), static_cast<ull>(idx_ni->mft_no));
    NVolSetErrors(idx_ni->vol, "ntfs_index", 20);
    return Q_EIO;
  }
  child->bytes_free = ib->index.allocated_size - ib->index.index_length;
  err = GetEntries(child, BlockIhLen(child));
  return err;
}

// From the deepest context, climbs while the selected entry is an end entry:
// 0 on the first ancestor standing on a real entry (relocked, matched);
// ENOENT at the root's end entry (relocked).  An unlocked ancestor's entry
// pointers lead into a node that is no longer mapped: only its entry number
// may be read until it is relocked.
int Climb(ntfs_index_cursor** pctx) {
  ntfs_index_cursor* c = *pctx;
  while (c->entry_nr == c->nr_entries - 1) {
    if (ntfs_ictx_is(c, NTFS_ICTX_ROOT)) {
      if (!ntfs_ictx_is(c, NTFS_ICTX_LOCKED)) {
        const int err = ntfs_index_ctx_relock(c);
        if (err) return err;
      }
      *pctx = c;
      return Q_ENOENT;
    }
    // Read before Unlink frees c. *pctx follows at each step, so the caller is not left with a
    // freed context if a relock fails.
    ntfs_index_cursor* parent = c->up;
    Unlink(c);
    c = parent;
    *pctx = c;
  }
  if (!ntfs_ictx_is(c, NTFS_ICTX_LOCKED)) {
    const int err = ntfs_index_ctx_relock(c);
    if (err) return err;
  }
  c->flags |= NTFS_ICTX_MATCH;
  return 0;
}

int KeyCheck(ntfs_index_cursor* c, const uint8_t* key, int key_len) {
  bool bad = key_len <= 0;
  if (!bad && IsDirectoryIndex(c->idx_ni)) {
    // The order matters: the name length at byte 64 is read after the first test has shown that
    // the key is long enough. A name of 5 characters then needs 10 bytes beyond the minimum.
    bad = key_len < static_cast<int>(NTFS_INDEX_FILENAME_KEY_MIN) ||
          key_len < static_cast<int>(NTFS_INDEX_FILENAME_KEY_MIN + 2u * key[64]);
  }
  if (bad) {
    ntfs_log_error("ntfs_index_lookup", Mp(c), "Invalid index key (length %d) for inode 0x%llx.  Run chkdsk.",
                   key_len, static_cast<ull>(c->idx_ni->mft_no));
    NVolSetErrors(c->idx_ni->vol, "ntfs_index", 21);
    return Q_EIO;
  }
  return 0;
}

// Whether the entry's key matches: same bytes, same name for "$I30", or
// collating equal.  *cmp: the key's order against the entry's.
int Compare(ntfs_index_cursor* c, const uint8_t* key, int key_len, const ntfs_index_entry* e, int* cmp) {
  const uint8_t* ekey = ntfs_index_entry_key(e);
  if (IsDirectoryIndex(c->idx_ni)) {
    // For directories the name alone decides: the length at byte 64 and the characters from byte
    // 66. The other bytes of the key may differ and it still matches.
    if (key[64] == ekey[64] && std::memcmp(key + 66, ekey + 66, 2u * key[64]) == 0) {
      *cmp = 0;
      return 0;
    }
  } else if (e->key_length == key_len && std::memcmp(key, ekey, static_cast<size_t>(key_len)) == 0) {
    *cmp = 0;
    return 0;
  }
  const ntfs_volume* vol = c->idx_ni->vol;
  const int err = ntfs_collate(c->idx_ni->collation_rule, key, static_cast<size_t>(key_len), ekey,
                               e->key_length, vol->upcase, vol->upcase_len, cmp);
  // Whatever the collation's own error is, the caller sees EIO, so it cannot be mistaken for a
  // search result.
  return err ? Q_EIO : 0;
}

}  // namespace

ntfs_index_cursor* ntfs_index_cursor_open(ntfs_inode* idx_ni) {
  auto* c = static_cast<ntfs_index_cursor*>(kshim_alloc(sizeof(ntfs_index_cursor)));
  if (c == nullptr) return nullptr;
  // A lone context is a ring of one that points to itself, which LookupInit demands and which ends
  // the ring walks at once.
  c->up = c->down = c;
  c->idx_ni = idx_ni;
  // For an attribute inode, the MFT record with the index root is that of its base inode; MapRoot
  // maps the record through base_ni.
  c->base_ni = NIno(idx_ni, NInoAttr) && idx_ni->base_ni != nullptr ? idx_ni->base_ni : idx_ni;
  return c;
}

// Frees what the context holds but not the context, and leaves its ring links alone. Unlink and
// reset build on this.
void ntfs_index_cursor_release(ntfs_index_cursor* c) {
  if (ntfs_ictx_is(c, NTFS_ICTX_LOCKED)) ntfs_index_ctx_unlock(c);
  kshim_free(c->entries);
  c->entries = nullptr;
  c->nr_entries = 0;
}

// The context passed in survives and the others in the ring are freed, wherever in the path it
// stood. A caller that keeps a pointer to another context of the path must drop it.
void ntfs_index_cursor_reset(ntfs_index_cursor* c) {
  while (c->down != c) Unlink(c->down);
  ntfs_index_cursor_release(c);
  ntfs_index_page_copies* copies = c->copies;
  ntfs_inode* idx_ni = c->idx_ni;
  ntfs_inode* base_ni = c->base_ni;
  // Clearing the structure sets max_entries and the flags back to zero, which LookupInit needs.
  // The inodes and the page copies are saved around it, so the cursor can start a new search at
  // once.
  std::memset(static_cast<void*>(c), 0, sizeof(*c));
  c->up = c->down = c;
  c->idx_ni = idx_ni;
  c->base_ni = base_ni;
  c->copies = copies;
}

void ntfs_index_cursor_free(ntfs_index_cursor* c) {
  if (c == nullptr) return;
  ntfs_index_cursor_reset(c);
  kshim_free(c);
}

// On success the cursor stands on the matching entry, and on ENOENT on the leaf entry before which
// the key would go. In both cases that node stays locked. The context must be fresh or reset.
int ntfs_index_lookup(const void* key_arg, int key_len, ntfs_index_cursor** pctx) {
  const char* fn = "ntfs_index_lookup";
  if (key_arg == nullptr) panic("%s(): !key\n", fn);
  const auto* key = static_cast<const uint8_t*>(key_arg);
  ntfs_index_cursor* c = *pctx;
  int err = KeyCheck(c, key, key_len);
  if (err) return err;
  err = LookupInit(c, key_len);
  if (err) return err;
  for (;;) {
    // The end entry has no key and is left out of the search. In a node with nothing else, hi is
    // -1, the loop is skipped and lo = 0 selects the end entry.
    int32_t lo = 0, hi = c->nr_entries - 2;
    while (lo <= hi) {
      const int32_t mid = lo + (hi - lo) / 2;
      int cmp = 0;
      err = Compare(c, key, key_len, c->entries[mid], &cmp);
      if (err) goto failed;
      if (cmp == 0) {
        Select(c, mid);
        c->flags |= NTFS_ICTX_MATCH;
        *pctx = c;
        return 0;
      }
      if (cmp < 0) {
        hi = mid - 1;
      } else {
        lo = mid + 1;
      }
    }
    // lo is now the first entry that sorts after the key, or the end entry. With keys 10, 20, 30
    // and a search for 25, the probes at 1 and 2 leave lo = 2, and the child of 30 holds the keys
    // between 20 and 30.
    Select(c, lo);
    if (!HasChild(c->entry)) {
      *pctx = c;
      return Q_ENOENT;
    }
    err = Descend(&c);
    if (err) goto failed;
  }
// The path may have grown before the failure, so the deepest context is handed back for the caller
// to reset or free.
failed:
  *pctx = c;
  ntfs_log_error(fn, Mp(c), "Failed (error %d).", err);
  return err;
}

int ntfs_index_lookup_copy(const void* key, int key_len, ntfs_index_cursor** pctx) {
  ntfs_index_cursor* c = *pctx;
  // A cursor that already has copies keeps them; their owner may outlive this call, unlike the
  // local set below.
  if (!(ntfs_tunable(NTFS_TUN_page_copy) & 4) || c->copies != nullptr) {
    return ntfs_index_lookup(key, key_len, pctx);
  }
  ntfs_index_page_copies local;
  if (ntfs_index_copies_init(&local) != 0) return ntfs_index_lookup(key, key_len, pctx);
  ntfs_index_cursor_set_copies(c, &local);
  int err = ntfs_index_lookup(key, key_len, pctx);
  c = *pctx;
  // The local copies end with this function, so each context of the path must forget them. This
  // also makes the relock below map the real page, because PageGet finds no copies.
  ntfs_index_cursor_set_copies(c, nullptr);
  if (ntfs_ictx_is(c, NTFS_ICTX_LOCKED) && !ntfs_ictx_is(c, NTFS_ICTX_ROOT) && c->upl == nullptr) {
    // The node's pointers still lead into a local buffer. Dropping the flag by hand releases
    // nothing, since a copy has no mapping, and the relock then moves the pointers to the mapped
    // page. It must happen before the buffers are given back below.
    c->flags &= static_cast<uint16_t>(~NTFS_ICTX_LOCKED);
    const int rerr = ntfs_index_ctx_relock(c);
    if (rerr) {
      ntfs_log_error("ntfs_index_lookup_copy", Mp(c), "Failed to map index node after lookup (error %d).", rerr);
      // A failed relock replaces a success or a not-found answer, as the cursor is not locked on
      // its entry; an earlier error is kept.
      if (err == 0 || err == Q_ENOENT) err = rerr;
    }
  }
  ntfs_index_copies_clear(&local);
  return err;
}

int ntfs_index_lookup_next(ntfs_index_cursor** pctx) {
  const char* fn = "ntfs_index_lookup_next";
  ntfs_index_cursor* c = *pctx;
  if (c->base_ni == nullptr) panic("%s(): !ictx->base_ni\n", fn);
  if (c->max_entries == 0) panic("%s(): Called for uninitialized index context.\n", fn);
  // A node with a current entry has at least that entry and the end entry. A cursor on an empty
  // index must not come here.
  if (c->nr_entries < 2) panic("%s(): ictx->nr_entries < 2\n", fn);
  int err = 0;
  if (HasChild(c->entry)) {
    // The first entry of the leftmost leaf under the following entry.
    Select(c, c->entry_nr + 1);
    // Going down through entry 0 each time ends in a leaf. Its first entry is a real one, because
    // GetEntries fails on an empty leaf.
    while (HasChild(c->entry)) {
      err = Descend(&c);
      if (err) goto failed;
      Select(c, 0);
    }
    c->flags |= NTFS_ICTX_MATCH;
    *pctx = c;
    return 0;
  }
  if (c->entry_nr + 1 < c->nr_entries - 1) {
    Select(c, c->entry_nr + 1);
    c->flags |= NTFS_ICTX_MATCH;
    *pctx = c;
    return 0;
  }
  // The last real entry of a leaf: climb.
  Select(c, c->nr_entries - 1);
  err = Climb(&c);
  *pctx = c;
  // ENOENT is the normal end of an iteration and is not logged.
  if (err == 0 || err == Q_ENOENT) return err;
failed:
  *pctx = c;
  ntfs_log_error(fn, Mp(c), "Failed (error %d).", err);
  return err;
}

// Meant for a cursor on an end entry. On another entry it does not move, but relocks the node if
// needed and marks a match.
int ntfs_index_climb_to_next(ntfs_index_cursor** pctx) { return Climb(pctx); }

// pos counts entries from 0 in index order. There are no subtree counts to use, so the walk starts
// at the leftmost leaf and its cost grows with pos.
int ntfs_index_lookup_by_position(int64_t pos, int key_len, ntfs_index_cursor** pctx) {
  const char* fn = "ntfs_index_lookup_by_position";
  if (pos < 0) panic("%s(): pos < 0\n", fn);
  ntfs_index_cursor* c = *pctx;
  int err = LookupInit(c, key_len);
  if (err) return err;
  Select(c, 0);
  while (HasChild(c->entry)) {
    err = Descend(&c);
    if (err) goto failed;
    Select(c, 0);
  }
  for (int64_t current = 0;;) {
    if (IsEnd(c->entry)) {
      *pctx = c;
      return Q_ENOENT;  // an empty index
    }
    if (!HasChild(c->entry) && c->entry_nr == 0) {
      const int32_t n = c->nr_entries - 1;
      // Skips over a leaf in one step. With pos = 7 and a first leaf of 5 entries, 0 + 5 <= 7
      // moves current to 4 on the last entry; the next step reaches 5 in the parent, then 6 and 7
      // in the following leaf.
      if (current + n <= pos) {
        current += n - 1;
        Select(c, n - 1);
      }
    }
    if (current > pos) panic("%s(): current_pos > pos\n", fn);
    if (current == pos) {
      c->flags |= NTFS_ICTX_MATCH;
      *pctx = c;
      return 0;
    }
    err = ntfs_index_lookup_next(&c);
    // A position past the last entry ends here with ENOENT. Other errors were already logged by
    // ntfs_index_lookup_next.
    if (err) {
      *pctx = c;
      return err;
    }
    current++;
  }
failed:
  *pctx = c;
  ntfs_log_error(fn, Mp(c), "Failed (error %d).", err);
  return err;
}

// The block, index and entry pointers are kept although they no longer lead to mapped memory:
// ntfs_index_ctx_relock needs the old block address to work out how far the node moved.
void ntfs_index_ctx_unlock(ntfs_index_cursor* c) {
  if (!ntfs_ictx_is(c, NTFS_ICTX_LOCKED)) panic("%s(): !ictx->is_locked\n", "ntfs_index_ctx_unlock");
  if (ntfs_ictx_is(c, NTFS_ICTX_ROOT)) {
    // Undone in the reverse order of MapRoot: the search context works on the mapped record, so it
    // is closed first.
    ntfs_attr_cursor_close(c->actx);
    c->actx = nullptr;
    ntfs_mft_record_unmap(c->base_ni);
  } else {
    PageRelease(c);
  }
  c->flags &= static_cast<uint16_t>(~NTFS_ICTX_LOCKED);
}

// Maps the node again and shifts the old pointers; the entries are not walked or checked again.
// The node's layout must therefore be the same as when it was unlocked. On failure the context
// stays unlocked.
int ntfs_index_ctx_relock(ntfs_index_cursor* c) {
  const char* fn = "ntfs_index_ctx_relock";
  if (ntfs_ictx_is(c, NTFS_ICTX_LOCKED)) panic("%s(): ictx->is_locked\n", fn);
  uint8_t* old_block = c->block;
  uint8_t* new_block;
  if (ntfs_ictx_is(c, NTFS_ICTX_ROOT)) {
    const int err = MapRoot(c, fn, true);
    if (err) return err;
    new_block = RootValue(c);
  } else {
    if (c->upl != nullptr || ntfs_ictx_is(c, NTFS_ICTX_DIRTY)) panic("%s(): ictx->upl\n", fn);
    const int err = PageGet(c, c->upl_ofs);
    if (err) {
      ntfs_log_error(fn, Mp(c), "Failed to map index page (error %d).", err);
      return err;
    }
    // Finds the block inside its page: with a shift of 9 and 4096-byte pages, VCN 6 is byte 3072
    // of the page.
    new_block = c->page + ((c->vcn << c->idx_ni->index_vcn_size_shift) & PAGE_MASK);
  }
  Rebase(c, reinterpret_cast<intptr_t>(new_block) - reinterpret_cast<intptr_t>(old_block));
  c->flags |= NTFS_ICTX_LOCKED;
  return 0;
}

// Locks in a fixed order, so that two threads that want the same pair do not wait for each other:
// an index page before the root's record, and the lower page offset before the higher. b must come
// in unlocked, while a may be locked. If the second lock fails, the first one stays held.
int ntfs_index_ctx_lock_two(ntfs_index_cursor* a, ntfs_index_cursor* b) {
  const char* fn = "ntfs_index_ctx_lock_two";
  if (ntfs_ictx_is(b, NTFS_ICTX_LOCKED)) panic("%s(): b->is_locked\n", fn);
  int err = 0;
  if (ntfs_ictx_is(a, NTFS_ICTX_ROOT)) {
    // a was possibly taken first, against the order, so it is given up and taken again after b.
    if (ntfs_ictx_is(a, NTFS_ICTX_LOCKED)) ntfs_index_ctx_unlock(a);
    err = ntfs_index_ctx_relock(b);
    if (err == 0) err = ntfs_index_ctx_relock(a);
    return err;
  }
  if (ntfs_ictx_is(b, NTFS_ICTX_ROOT)) {
    if (!ntfs_ictx_is(a, NTFS_ICTX_LOCKED)) err = ntfs_index_ctx_relock(a);
    if (err == 0) err = ntfs_index_ctx_relock(b);
    return err;
  }
  // Both blocks lie in one page, which is mapped once, through a.
  if (a->upl_ofs == b->upl_ofs) {
    if (!ntfs_ictx_is(a, NTFS_ICTX_LOCKED)) err = ntfs_index_ctx_relock(a);
    if (err) return err;
    // b shares a's mapping without being locked.
    uint8_t* new_block = a->page + ((b->vcn << b->idx_ni->index_vcn_size_shift) & PAGE_MASK);
    // b's pointers are valid just as long as a keeps the page. b stays marked as unlocked, so the
    // page is not released twice; ntfs_index_ctx_transfer_lock can pass the ownership over.
    Rebase(b, reinterpret_cast<intptr_t>(new_block) - reinterpret_cast<intptr_t>(b->block));
    b->page = a->page;
    return 0;
  }
  if (a->upl_ofs > b->upl_ofs) {
    if (ntfs_ictx_is(a, NTFS_ICTX_LOCKED)) ntfs_index_ctx_unlock(a);
    err = ntfs_index_ctx_relock(b);
    if (err == 0) err = ntfs_index_ctx_relock(a);
    return err;
  }
  if (!ntfs_ictx_is(a, NTFS_ICTX_LOCKED)) err = ntfs_index_ctx_relock(a);
  if (err == 0) err = ntfs_index_ctx_relock(b);
  return err;
}

// Passes a page from one context to another without unmapping it, so it keeps a single owner. The
// pointers of dst are not adjusted and must already lead into this page, as
// ntfs_index_ctx_lock_two arranges.
void ntfs_index_ctx_transfer_lock(ntfs_index_cursor* dst, ntfs_index_cursor* src) {
  const char* fn = "ntfs_index_ctx_transfer_lock";
  if (ntfs_ictx_is(dst, NTFS_ICTX_ROOT) || ntfs_ictx_is(src, NTFS_ICTX_ROOT)) panic("%s(): root index context\n", fn);
  if (ntfs_ictx_is(dst, NTFS_ICTX_LOCKED) || !ntfs_ictx_is(src, NTFS_ICTX_LOCKED)) {
    panic("%s(): bad lock state (dst %d, src %d)\n", fn, ntfs_ictx_is(dst, NTFS_ICTX_LOCKED),
          ntfs_ictx_is(src, NTFS_ICTX_LOCKED));
  }
  if (dst->upl_ofs != src->upl_ofs) panic("%s(): dst->upl_ofs != src->upl_ofs\n", fn);
  if (dst->upl != nullptr) panic("%s(): dst->upl\n", fn);
  dst->upl = src->upl;
  dst->pl = src->pl;
  dst->page = src->page;
  // The dirty state moves with the page, because the owner at unmap time is the one that reports
  // it.
  dst->flags |= (src->flags & NTFS_ICTX_DIRTY) | NTFS_ICTX_LOCKED;
  src->upl = nullptr;
  src->pl = nullptr;
  src->flags &= static_cast<uint16_t>(~(NTFS_ICTX_LOCKED | NTFS_ICTX_DIRTY));
}

void ntfs_index_entry_mark_dirty(ntfs_index_cursor* c) {
  const char* fn = "ntfs_index_entry_mark_dirty";
  if (!ntfs_ictx_is(c, NTFS_ICTX_LOCKED)) panic("%s(): Index context is not locked.\n", fn);
  if (ntfs_ictx_is(c, NTFS_ICTX_ROOT)) {
    if (c->actx == nullptr) panic("%s(): Attribute context is missing from index context.\n", fn);
    // The root is part of the MFT record, so the mark goes on the inode right away. For a block,
    // the flag set below waits until PageRelease unmaps the page.
    NInoSet(c->actx->ni, NInoRecordDirty);
    return;
  }
  // A node without a page list may be a private copy, and changes made there would not reach the
  // index.
  if (c->upl == nullptr) panic("%s(): Page list is missing from index context.\n", fn);
  c->flags |= NTFS_ICTX_DIRTY;
}

int ntfs_index_copies_init(ntfs_index_page_copies* copies) {
  std::memset(static_cast<void*>(copies), 0, sizeof(*copies));
  // Zero is a valid page offset, so the cleared slots need -1 to count as free. Their buffers are
  // allocated by PageGet on first use.
  for (auto& s : copies->slot) s.ofs = -1;
  copies->uio = uio_create(1, 0, UIO_SYSSPACE, UIO_READ);
  return copies->uio == nullptr ? Q_ENOMEM : 0;
}

// No context may still point into a buffer by now, which is why ntfs_index_lookup_copy remaps its
// node first.
void ntfs_index_copies_clear(ntfs_index_page_copies* copies) {
  for (auto& s : copies->slot) {
    kshim_page_buffer_put(s.copy);
    s.copy = nullptr;
    s.ofs = -1;
  }
  kshim_free(copies->uio);
  copies->uio = nullptr;
}

ntfs_index_page_copies* ntfs_index_copies_get(ntfs_inode* idx_ni) {
  // Loaded before the copies are examined or created, so a change that comes later differs from
  // the stamp and is noticed at the next call.
  const uint32_t changes = idx_ni->page_changes.load();
  ntfs_index_page_copies* copies = idx_ni->page_copies;
  if (copies != nullptr) {
    if (copies->stamp != changes) {
      // The stamp is out of date, so the contents are discarded, but the buffers stay allocated
      // for the next pages.
      for (auto& s : copies->slot) s.ofs = -1;
      copies->stamp = changes;
    }
    return copies;
  }
  copies = static_cast<ntfs_index_page_copies*>(kshim_alloc(sizeof(ntfs_index_page_copies)));
  if (copies == nullptr) return nullptr;
  if (ntfs_index_copies_init(copies) != 0) {
    kshim_free(copies);
    return nullptr;
  }
  copies->stamp = changes;
  // The inode owns the set from here on, until ntfs_index_copies_free.
  idx_ni->page_copies = copies;
  return copies;
}

void ntfs_index_copies_free(ntfs_inode* idx_ni) {
  if (idx_ni->page_copies == nullptr) return;
  ntfs_index_copies_clear(idx_ni->page_copies);
  kshim_free(idx_ni->page_copies);
  idx_ni->page_copies = nullptr;
}

void ntfs_index_cursor_set_copies(ntfs_index_cursor* c, ntfs_index_page_copies* copies) {
  // PageGet looks at the copies of the context it is given, so the whole ring has to agree.
  // Contexts added later inherit the pointer in Descend.
  ntfs_index_cursor* p = c;
  do {
    p->copies = copies;
    p = p->down;
  } while (p != c);
}
