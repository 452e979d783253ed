// Index deletion: removing an entry, pulling a neighbour down where a node
// would be left without one, freeing the blocks that empty, and making the
// index root-only again when its last block goes (see ntfs_index.h and
// ntfs_index_private.h).
//
// Every entry of an index node needs a child, so:
//  - a leaf entry goes; a leaf that would be left empty is freed with every
//    ancestor that holds nothing but its end entry, and the entry of the
//    first ancestor with real entries that led there moves down: into the
//    leftmost leaf to its right, or (when it was the end entry) that node's
//    last real entry moves into the rightmost leaf of its own subtree;
//  - an entry with a child is replaced by its predecessor, the last entry of
//    the rightmost leaf of its subtree, and that leaf is then handled as
//    above.
// A node that must take an entry and has no room for it is split first and
// the caller starts again (NTFS_INDEX_RESTART); nothing has been deleted
// then.

#include <algorithm>
#include <cstring>

#include "kvfs/kpi/kern_misc.h"
#include "kvfs/kpi/locks.h"
#include "kvfs/kshim_fatal.h"
#include "ntfs/core/ntfs_log.h"
#include "ntfs/driver/ntfs_attr.h"
#include "ntfs/driver/ntfs_bitmap.h"
#include "ntfs/driver/ntfs_index.h"
#include "ntfs/driver/ntfs_index_private.h"
#include "ntfs/driver/ntfs_inode.h"
#include "ntfs/driver/ntfs_journal.h"
#include "ntfs/driver/ntfs_sysctl.h"
#include "ntfs/driver/ntfs_volume.h"
#include "platform/errno/qerrno.h"

namespace ntfs_index_edit {
namespace {

using ull = unsigned long long;

int64_t BlockOf(const ntfs_inode* idx_ni, int64_t vcn) {
  return (vcn << idx_ni->index_vcn_size_shift) >> idx_ni->block_size_shift;
}

int64_t HighestSet(const std::vector<uint8_t>& bits) {
  for (size_t i = bits.size(); i-- > 0;) {
    if (bits[i] != 0) return static_cast<int64_t>(i) * 8 + (31 - __builtin_clz(bits[i]));
  }
  return -1;
}

// Gives the space of the blocks past `highest` back: the allocation to
// (highest + 1) blocks in whole clusters, a non-resident bitmap to the bytes
// its remaining bits need in whole 8-byte words; each only when smaller.
void Shrink(ntfs_inode* idx_ni, ntfs_inode* bmp, int64_t highest) {
  const char* fn = "ntfs_index_block_free";
  const int64_t keep = (highest + 1) << idx_ni->block_size_shift;
  lck_spin_lock(idx_ni->size_lock);
  const int64_t data = idx_ni->data_size;
  lck_spin_unlock(idx_ni->size_lock);
  auto shrink = [&](ntfs_inode* ni, int64_t size, const char* what) {
    // Blocks the journal's log may still write stay allocated.
    const int64_t floor = j_truncate_floor(ni, size);
    if (floor != size) {
      ntfs_stat_inc(floor == INT64_MAX ? NTFS_STAT_journal_shrink_unsafe : NTFS_STAT_journal_shrink_held);
      lck_spin_lock(ni->size_lock);
      const int64_t now = ni->data_size;
      lck_spin_unlock(ni->size_lock);
      if (floor >= now) return 0;
      size = floor;
    }
    const int err = ntfs_attr_resize(ni, size, nullptr);
    if (err) {
      ntfs_log_error(fn, Mp(idx_ni), "Failed to shrink the index %s of inode 0x%llx (error %d).", what,
                     static_cast<ull>(idx_ni->mft_no), err);
    }
    return err;
  };
  if (keep < data && shrink(idx_ni, keep, "allocation") != 0) return;
  if (!NIno(bmp, NInoNonResident)) return;
  const int64_t bytes = ((highest + 1 + 63) / 64) * 8;
  lck_spin_lock(bmp->size_lock);
  const int64_t now = bmp->data_size;
  lck_spin_unlock(bmp->size_lock);
  if (bytes < now) shrink(bmp, bytes, "bitmap");
}

}  // namespace

void FreeBlocks(ntfs_inode* idx_ni, const std::vector<int64_t>& vcns) {
  for (const int64_t vcn : vcns) {
    const int err = ntfs_index_block_free(idx_ni, vcn);
    if (err) {
      ntfs_log_error("ntfs_index_entry_delete", Mp(idx_ni),
                     "Failed to deallocate no longer used index block VCN 0x%llx (error %d).  Run chkdsk to recover "
                     "the lost index block.",
                     static_cast<ull>(vcn), err);
      NVolSetErrors(idx_ni->vol, "ntfs_index", 60);
    }
  }
}

int MakeEmpty(ntfs_inode* idx_ni) {
  const char* fn = "ntfs_index_make_empty";
  ntfs_inode* bmp = nullptr;
  std::vector<uint8_t> bits;
  int err = BitmapLoad(idx_ni, &bmp, &bits, fn);
  if (err) return err;
  const std::vector<uint8_t> zero(bits.size(), 0);
  err = BitmapWrite(idx_ni, bmp, zero, 0, zero.size());
  if (err) {
    ntfs_log_error(fn, Mp(idx_ni), "Failed to deallocate index block(s) in index bitmap.");
    BitmapPut(bmp);
    return err;
  }
  // The root: its end entry loses its child, the root is a leaf again.
  Node root;
  err = NodeRead(idx_ni, kRootVcn, &root);
  if (err == 0) {
    root.entries.assign(1, WithoutChild(root.entries.back()));
    root.is_node = false;
    err = NodeWrite(idx_ni, root);
  }
  if (err) {
    if (BitmapWrite(idx_ni, bmp, bits, 0, bits.size()) != 0) {
      ntfs_log_error(fn, Mp(idx_ni),
                     "Failed to undo deallocation of index block in index bitmap (error %d) of inode 0x%llx.  "
                     "Leaving inconsistent metadata.  Run chkdsk.",
                     err, static_cast<ull>(idx_ni->mft_no));
      NVolSetErrors(idx_ni->vol, "ntfs_index", 61);
    }
    ntfs_log_error(fn, Mp(idx_ni), "Failed (error %d).", err);
    BitmapPut(bmp);
    return err;
  }
  // The space goes back, but for blocks the journal's log may still write;
  // a truncation that fails only leaves space unused.
  int terr = 0;
  const int64_t floor = j_truncate_floor(idx_ni, 0);
  if (floor != 0) ntfs_stat_inc(floor == INT64_MAX ? NTFS_STAT_journal_shrink_unsafe : NTFS_STAT_journal_shrink_held);
  if (floor == 0) {
    terr = ntfs_attr_resize(idx_ni, 0, nullptr);
    if (terr == 0 && NIno(bmp, NInoNonResident)) terr = ntfs_attr_resize(bmp, 0, nullptr);
  }
  if (terr) {
    ntfs_log_error(fn, Mp(idx_ni), "Failed to truncate the index allocation of inode 0x%llx (error %d).",
                   static_cast<ull>(idx_ni->mft_no), terr);
  }
  idx_ni->index_highest_block = -1;
  BitmapPut(bmp);
  return 0;
}

}  // namespace ntfs_index_edit

using namespace ntfs_index_edit;  // NOLINT: the file's own helpers

int ntfs_index_block_free(ntfs_inode* idx_ni, int64_t vcn) {
  const char* fn = "ntfs_index_block_free";
  ntfs_inode* bmp = nullptr;
  std::vector<uint8_t> bits;
  int err = BitmapLoad(idx_ni, &bmp, &bits, fn);
  if (err) return err;
  const int64_t block = BlockOf(idx_ni, vcn);
  if (err == 0 && (block < 0 || static_cast<size_t>(block >> 3) >= bits.size())) err = Q_EIO;
  if (err == 0) {
    bits[static_cast<size_t>(block >> 3)] &= static_cast<uint8_t>(~(1u << (block & 7)));
    err = BitmapWrite(idx_ni, bmp, bits, static_cast<size_t>(block >> 3), static_cast<size_t>(block >> 3) + 1);
  }
  if (err) {
    ntfs_log_error(fn, Mp(idx_ni), "Failed to deallocate index block in index bitmap (error %d).", err);
    BitmapPut(bmp);
    return err;
  }
  if (idx_ni->index_highest_block < 0 || block >= idx_ni->index_highest_block) {
    const int64_t highest = HighestSet(bits);
    idx_ni->index_highest_block = highest;
    // The last block in use never goes this way: the deletion that empties
    // the tree makes the index root-only (MakeEmpty) and truncates there.
    if (highest >= 0 && block > highest) Shrink(idx_ni, bmp, highest);
  }
  BitmapPut(bmp);
  return 0;
}

namespace {

// Splits `target` (a node reached outside the caller's path) so that it
// takes `size` more bytes: through a path of its own, found by looking up
// its first entry's key.
int SplitNodeForRoom(ntfs_inode* idx_ni, const Node& target, uint32_t size) {
  const Entry& first = target.entries.front();
  if (IsEnd(first)) return Q_EIO;
  const uint16_t klen = ntfs_get_le16(first.data() + 10);
  ntfs_index_cursor* c = ntfs_index_cursor_open(idx_ni);
  if (c == nullptr) return Q_ENOMEM;
  int err = ntfs_index_lookup(first.data() + 16, klen, &c);
  if (err == 0) {
    err = SplitForRoom(c, size);
    if (err == 0) err = NTFS_INDEX_RESTART;  // room now (nothing to do): look again
  } else if (err == Q_ENOENT) {
    err = Q_EIO;
  }
  ntfs_index_cursor_free(c);
  return err;
}

// Removes entry `at` of `n` (not the end entry).
void Remove(Node* n, size_t at) { n->entries.erase(n->entries.begin() + static_cast<ptrdiff_t>(at)); }

int WriteAll(ntfs_inode* idx_ni, std::initializer_list<const Node*> nodes) {
  for (const Node* n : nodes) {
    const int err = NodeWrite(idx_ni, *n);
    if (err) {
      ntfs_log_error("ntfs_index_entry_delete", Mp(idx_ni),
                     "Failed to relock index context (error %d).  Leaving corrupt index.  Run chkdsk.", err);
      NVolSetErrors(idx_ni->vol, "ntfs_index", 62);
      return err;
    }
  }
  return 0;
}

// The subtree under the selected entry of `p` (a non-root or root node with
// a real entry; `sel` its position) is gone: `p`'s entry moves down into a
// neighbouring leaf.  `freed` are the emptied blocks.
int PullDown(ntfs_inode* idx_ni, Node* p, size_t sel, const std::vector<int64_t>& freed) {
  const size_t last = p->entries.size() - 1;
  if (sel < last) {
    // A real entry: to the start of the leftmost leaf under the next entry.
    std::vector<Node> chain;
    int err = Descend(idx_ni, p->entries[sel + 1], true, &chain);
    if (err) return err;
    Node& leaf = chain.back();
    const Entry moved = WithoutChild(p->entries[sel]);
    if (Bytes(leaf.entries) + moved.size() > leaf.space) return SplitNodeForRoom(idx_ni, leaf, moved.size());
    leaf.entries.insert(leaf.entries.begin(), moved);
    Remove(p, sel);
    err = WriteAll(idx_ni, {&leaf, p});
    if (err == 0) FreeBlocks(idx_ni, freed);
    return err;
  }
  // The end entry: the last real entry L moves into the rightmost leaf of its
  // own subtree, and the end entry takes L's child.
  if (last == 0) return Q_EIO;
  const Entry l = p->entries[last - 1];
  std::vector<Node> chain;
  int err = Descend(idx_ni, l, false, &chain);
  if (err) return err;
  Node& leaf = chain.back();
  const Entry moved = WithoutChild(l);
  if (Bytes(leaf.entries) + moved.size() > leaf.space) return SplitNodeForRoom(idx_ni, leaf, moved.size());
  leaf.entries.insert(leaf.entries.end() - 1, moved);
  SetChild(&p->entries[last], Child(l));
  Remove(p, last - 1);
  err = WriteAll(idx_ni, {&leaf, p});
  if (err == 0) FreeBlocks(idx_ni, freed);
  return err;
}

}  // namespace

int ntfs_index_entry_delete(ntfs_index_cursor* ictx) {
  const char* fn = "ntfs_index_entry_delete";
  if (!ntfs_ictx_is(ictx, NTFS_ICTX_LOCKED)) panic("%s(): Index context is not locked.\n", fn);
  if (ictx->entry->flags & INDEX_ENTRY_END) panic("%s(): ie->flags & INDEX_ENTRY_END\n", fn);
  ntfs_inode* idx_ni = ictx->idx_ni;
  const size_t sel = static_cast<size_t>(ictx->entry_nr);
  const bool x_is_root = ntfs_ictx_is(ictx, NTFS_ICTX_ROOT);
  // Most often a leaf entry goes from a node that keeps others: in place,
  // without copying the node's entries out.
  if (!(ictx->entry->flags & INDEX_ENTRY_NODE) && (x_is_root || ictx->nr_entries >= 3)) {
    ntfs_index_ctx_unlock(ictx);
    const int err = NodeRemoveLeafEntry(idx_ni, x_is_root ? kRootVcn : ictx->vcn, sel);
    if (err != 1) {
      if (err) UnlockPath(ictx);
      return err;
    }
  }
  Node x;
  int err = NodeReadCtx(ictx, &x);
  if (err == 0 && (sel + 1 >= x.entries.size() || IsEnd(x.entries[sel]))) err = Q_EIO;
  if (err) {
    UnlockPath(ictx);
    return err;
  }
  const Entry e = x.entries[sel];
  if (!HasChild(e)) {
    // A leaf entry.
    if (x_is_root || RealCount(x) >= 2) {
      Remove(&x, sel);
      return WriteAll(idx_ni, {&x});
    }
    // The leaf's only entry: the leaf goes, with every ancestor left with
    // nothing but its end entry.
    std::vector<int64_t> freed{x.vcn};
    for (ntfs_index_cursor* cur = ictx->up;; cur = cur->up) {
      Node p;
      err = NodeReadCtx(cur, &p);
      if (err) {
        ntfs_log_error(fn, Mp(idx_ni), "Failed to relock the parent index node (error %d).", err);
        UnlockPath(ictx);
        return err;
      }
      if (RealCount(p) == 0) {
        if (ntfs_ictx_is(cur, NTFS_ICTX_ROOT)) {
          UnlockPath(ictx);
          return MakeEmpty(idx_ni);
        }
        freed.push_back(p.vcn);
        continue;
      }
      UnlockPath(ictx);
      err = PullDown(idx_ni, &p, static_cast<size_t>(cur->entry_nr), freed);
      if (err == NTFS_INDEX_RESTART) return err;
      if (err) ntfs_log_error(fn, Mp(idx_ni), "Failed (error %d).", err);
      return err;
    }
  }
  // An entry with a child: its predecessor, the last entry of the rightmost
  // leaf under it, takes its place.
  UnlockPath(ictx);
  std::vector<Node> chain;
  err = Descend(idx_ni, e, false, &chain);
  if (err) {
    ntfs_log_error(fn, Mp(idx_ni), "Failed to look up predecessor of index node entry to be deleted (error %d).", err);
    return err;
  }
  Node& leaf = chain.back();
  if (RealCount(leaf) == 0) return Q_EIO;
  const Entry pred = leaf.entries[leaf.entries.size() - 2];
  const Entry replacement = WithChild(pred, Child(e));
  const uint32_t grow = replacement.size() > e.size() ? static_cast<uint32_t>(replacement.size() - e.size()) : 0;
  if (RealCount(leaf) >= 2) {
    if (Bytes(x.entries) + grow > x.space) {
      err = SplitForRoom(ictx, grow);
      return err == 0 ? NTFS_INDEX_RESTART : err;
    }
    Remove(&leaf, leaf.entries.size() - 2);
    x.entries[sel] = replacement;
    return WriteAll(idx_ni, {&leaf, &x});
  }
  // The predecessor is alone in its leaf: the leaf and every emptied node
  // above it go, up to the first node Q of the chain with real entries.
  std::vector<int64_t> freed{leaf.vcn};
  size_t q = chain.size() - 1;
  while (q > 0 && RealCount(chain[q - 1]) == 0) {
    freed.push_back(chain[q - 1].vcn);
    q--;
  }
  if (q == 0) {
    // No such node below x: the predecessor goes to the start of the leftmost
    // leaf right of e, and e goes with its emptied subtree.
    std::vector<Node> right;
    err = Descend(idx_ni, x.entries[sel + 1], true, &right);
    if (err) return err;
    Node& target = right.back();
    const Entry moved = WithoutChild(pred);
    if (Bytes(target.entries) + moved.size() > target.space) {
      return SplitNodeForRoom(idx_ni, target, static_cast<uint32_t>(moved.size()));
    }
    target.entries.insert(target.entries.begin(), moved);
    Remove(&x, sel);
    err = WriteAll(idx_ni, {&target, &x});
    if (err == 0) FreeBlocks(idx_ni, freed);
    return err;
  }
  // Q's last real entry L moves into the rightmost leaf of its own subtree,
  // Q's end entry takes L's child, and the predecessor replaces e.
  Node& qn = chain[q - 1];
  const size_t qlast = qn.entries.size() - 1;
  const Entry l = qn.entries[qlast - 1];
  std::vector<Node> lchain;
  err = Descend(idx_ni, l, false, &lchain);
  if (err) {
    ntfs_log_error(fn, Mp(idx_ni),
                   "Failed to descend to node containing leaf predecessor entry of non-leaf predecessor entry of leaf "
                   "predecessor entry of entry to be deleted (error %d).",
                   err);
    return err;
  }
  Node& target = lchain.back();
  const Entry moved = WithoutChild(l);
  if (Bytes(target.entries) + moved.size() > target.space) {
    return SplitNodeForRoom(idx_ni, target, static_cast<uint32_t>(moved.size()));
  }
  if (Bytes(x.entries) + grow > x.space) {
    err = SplitForRoom(ictx, grow);
    return err == 0 ? NTFS_INDEX_RESTART : err;
  }
  target.entries.insert(target.entries.end() - 1, moved);
  SetChild(&qn.entries[qlast], Child(l));
  Remove(&qn, qlast - 1);
  x.entries[sel] = replacement;
  err = WriteAll(idx_ni, {&target, &qn, &x});
  if (err == 0) FreeBlocks(idx_ni, freed);
  return err;
}
