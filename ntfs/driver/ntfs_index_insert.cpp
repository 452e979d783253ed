// Index insertion: node splits planned on copies, the move of a full root
// into an index block (creating $INDEX_ALLOCATION and $BITMAP the first
// time), and index block allocation in the index bitmap (see ntfs_index.h and
// ntfs_index_private.h).
//
// An insertion goes up from the leaf: a node with room takes the entry; a
// full node splits around its median, which goes up to the parent with the
// left half (the node itself) as its child, while the parent's entry that
// pointed to the node now points to the right half (a new block).  A full
// root first moves into a block of its own; the lookup is then repeated on
// the taller tree.  Right-hand blocks are allocated before any node is
// written, so a failure up to then changes nothing.

#include <algorithm>
#include <atomic>
#include <cstring>

#include "kvfs/kpi/kern_misc.h"
#include "kvfs/kpi/locks.h"
#include "kvfs/kpi/ubc.h"
#include "kvfs/kshim_fatal.h"
#include "ntfs/core/ntfs_log.h"
#include "ntfs/driver/ntfs_attr.h"
#include "ntfs/driver/ntfs_bitmap.h"
#include "ntfs/driver/ntfs_index.h"
#include "ntfs/driver/ntfs_index_private.h"
#include "ntfs/driver/ntfs_inode.h"
#include "ntfs/driver/ntfs_jdiag.h"
#include "ntfs/driver/ntfs_lcnalloc.h"
#include "ntfs/driver/ntfs_mft.h"
#include "ntfs/driver/ntfs_page.h"
#include "ntfs/driver/ntfs_runlist.h"
#include "ntfs/driver/ntfs_volume.h"
#include "ntfs/layout/ntfs_attr_record.h"
#include "ntfs/layout/ntfs_mft_record.h"
#include "ntfs/layout/ntfs_usa.h"
#include "platform/errno/qerrno.h"

namespace ntfs_index_edit {

namespace {

using ull = unsigned long long;

bool IsDirectoryIndex(const ntfs_inode* idx_ni) {
  return idx_ni->name == NTFS_I30 ||
         (idx_ni->name_len == NTFS_I30_LEN &&
          std::memcmp(idx_ni->name, NTFS_I30, NTFS_I30_LEN * sizeof(ntfschar)) == 0);
}
bool IsSdh(const ntfs_inode* idx_ni) {
  static const ntfschar kSdh[] = {'$', 'S', 'D', 'H'};
  return idx_ni->name_len == 4 && std::memcmp(idx_ni->name, kSdh, sizeof(kSdh)) == 0;
}

int Damaged(ntfs_inode* idx_ni, const char* fn, int site) {
  ntfs_log_error(fn, Mp(idx_ni), "Corrupt index in inode 0x%llx.  Run chkdsk.", static_cast<ull>(idx_ni->mft_no));
  NVolSetErrors(idx_ni->vol, "ntfs_index", site);
  return Q_EIO;
}

void SetSizes(ntfs_inode* ni, int64_t alloc, int64_t data, int64_t init) {
  lck_spin_lock(ni->size_lock);
  ni->allocated_size = alloc;
  ni->data_size = data;
  ni->initialized_size = init;
  lck_spin_unlock(ni->size_lock);
  // A directory's sizes follow those of its $I30 allocation.
  if (IsDirectoryIndex(ni) && NIno(ni, NInoAttr) && ni->base_ni != nullptr) {
    ntfs_inode* dir = ni->base_ni;
    lck_spin_lock(dir->size_lock);
    dir->allocated_size = alloc;
    dir->data_size = data;
    dir->initialized_size = init;
    lck_spin_unlock(dir->size_lock);
  }
}
int64_t DataSize(ntfs_inode* ni) {
  lck_spin_lock(ni->size_lock);
  const int64_t v = ni->data_size;
  lck_spin_unlock(ni->size_lock);
  return v;
}

// The base record mapped with a cursor on the index root.
struct RootMap {
  ntfs_inode* base = nullptr;
  ntfs_mft_record* m = nullptr;
  ntfs_attr_cursor* ctx = nullptr;
};
int RootMapOpen(ntfs_inode* idx_ni, RootMap* r, const char* fn) {
  r->base = Base(idx_ni);
  int err = ntfs_mft_record_map(r->base, &r->m);
  if (err) {
    ntfs_log_error(fn, Mp(idx_ni), "ntfs_mft_record_map() failed (error %d).", err);
    return err;
  }
  r->ctx = ntfs_attr_cursor_open(r->base, r->m);
  if (r->ctx == nullptr) {
    ntfs_mft_record_unmap(r->base);
    return Q_ENOMEM;
  }
  err = ntfs_attr_lookup(AT_INDEX_ROOT, idx_ni->name, idx_ni->name_len, 0, nullptr, 0, r->ctx);
  if (err == 0 && (r->ctx->a->non_resident || r->ctx->a->resident.value_length < sizeof(ntfs_index_root) + 16)) {
    err = Q_ENOENT;
  }
  if (err) {
    if (err == Q_ENOENT) {
      ntfs_log_error(fn, Mp(idx_ni), "Index root attribute missing in inode 0x%llx.  Run chkdsk.",
                     static_cast<ull>(r->base->mft_no));
      NVolSetErrors(idx_ni->vol, "ntfs_index", 30);
      err = Q_EIO;
    }
    ntfs_attr_cursor_close(r->ctx);
    ntfs_mft_record_unmap(r->base);
    r->ctx = nullptr;
    return err;
  }
  return 0;
}
void RootMapClose(RootMap* r, bool dirty) {
  if (dirty) NInoSet(r->ctx->ni, NInoRecordDirty);
  ntfs_attr_cursor_close(r->ctx);
  ntfs_mft_record_unmap(r->base);
  r->ctx = nullptr;
}
uint8_t* RootValue(const RootMap& r) { return const_cast<uint8_t*>(ntfs_attr_value(r.ctx->a)); }

// The first entry of a block / of a root value.  (Computed from the node's
// start: the entries lie beyond the header structs.)
uint8_t* BlockEntries(uint8_t* block) {
  return block + NTFS_INDEX_BLOCK_HEADER_SIZE + ntfs_get_le32(block + NTFS_INDEX_BLOCK_HEADER_SIZE);
}
uint8_t* RootEntries(uint8_t* value) {
  return value + offsetof(ntfs_index_root, index) + ntfs_get_le32(value + offsetof(ntfs_index_root, index));
}

// Checks the entries of a node whose index header is at `ih`: *count gets
// their number, end entry included, and `ptrs` (when given, room for
// ih_len / 16 + 1) the entries.  0, or EIO (damage, marked on the volume).
int WalkEntries(ntfs_inode* idx_ni, const uint8_t* ih, size_t ih_len, bool is_root, const ntfs_index_entry** ptrs,
                size_t* count) {
  const int r = ntfs_index_node_walk(ih, ih_len, IsDirectoryIndex(idx_ni) ? NTFS_INDEX_DIRECTORY : NTFS_INDEX_VIEW,
                                     idx_ni->collation_rule, is_root, ptrs, ih_len / 16 + 1, count);
  if (r != NTFS_INDEX_NODE_OK || *count == 0) return Damaged(idx_ni, "ntfs_index_get_entries", 31);
  return 0;
}

// Copies a node's entries out of its index header, checking them.
int CopyEntries(ntfs_inode* idx_ni, const uint8_t* ih, size_t ih_len, bool is_root, Node* out) {
  // The thread's scratch list, kept: a fresh 2 KiB list per node read was
  // the larger part of a removal that reshapes the tree.
  thread_local std::vector<const ntfs_index_entry*> ptrs;
  if (ptrs.size() < ih_len / 16 + 1) ptrs.resize(ih_len / 16 + 1);
  size_t count = 0;
  const int err = WalkEntries(idx_ni, ih, ih_len, is_root, ptrs.data(), &count);
  if (err) return err;
  out->entries.clear();
  out->entries.reserve(count);
  for (size_t i = 0; i < count; i++) {
    const auto* p = reinterpret_cast<const uint8_t*>(ptrs[i]);
    out->entries.emplace_back(p, p + ptrs[i]->length);
  }
  out->is_node = (reinterpret_cast<const ntfs_index_header*>(ih)->flags & INDEX_NODE) != 0;
  return 0;
}

// Maps the page holding block `vcn`: *block is the block in it.
int BlockMap(ntfs_inode* idx_ni, int64_t vcn, bool uptodate, upl_t* upl, upl_page_info_t** pl, uint8_t** block) {
  const int64_t ofs = vcn << idx_ni->index_vcn_size_shift;
  if (vcn < 0 || (ofs & (idx_ni->block_size - 1)) != 0 || ofs + idx_ni->block_size > DataSize(idx_ni)) {
    return Damaged(idx_ni, "ntfs_index_block_map", 32);
  }
  uint8_t* page = nullptr;
  const int err = ntfs_page_map_ext(idx_ni, ofs & ~static_cast<int64_t>(PAGE_MASK), upl, pl, &page, uptodate, true);
  if (err) {
    ntfs_log_error("ntfs_index_block_map", Mp(idx_ni), "Failed to map index page (error %d).", err);
    return err;
  }
  *block = page + (ofs & PAGE_MASK);
  return 0;
}

// BlockMap, then the block's header checked (`fn` names the caller in the
// damage mark); nothing stays mapped on failure.
int BlockMapChecked(ntfs_inode* idx_ni, int64_t vcn, const char* fn, upl_t* upl, upl_page_info_t** pl,
                    uint8_t** block) {
  const int err = BlockMap(idx_ni, vcn, true, upl, pl, block);
  if (err) return err;
  const auto* ib = reinterpret_cast<const ntfs_index_block*>(*block);
  if (ib->magic != NTFS_MAGIC_INDX || ib->index_block_vcn != vcn ||
      ib->index.allocated_size != idx_ni->block_size - NTFS_INDEX_BLOCK_HEADER_SIZE) {
    ntfs_page_unmap(idx_ni, *upl, *pl, false);
    return Damaged(idx_ni, fn, 33);
  }
  return 0;
}

}  // namespace

// ---- entries ---------------------------------------------------------------------

uint16_t Flags(const Entry& e) { return ntfs_get_le16(e.data() + 12); }
uint16_t Length(const Entry& e) { return ntfs_get_le16(e.data() + 8); }
bool IsEnd(const Entry& e) { return (Flags(e) & INDEX_ENTRY_END) != 0; }
bool HasChild(const Entry& e) { return (Flags(e) & INDEX_ENTRY_NODE) != 0; }
int64_t Child(const Entry& e) { return static_cast<int64_t>(ntfs_get_le64(e.data() + e.size() - 8)); }
void SetChild(Entry* e, int64_t vcn) { ntfs_put_le64(e->data() + e->size() - 8, static_cast<uint64_t>(vcn)); }
Entry WithChild(const Entry& e, int64_t vcn) {
  Entry out = e;
  if (!HasChild(out)) {
    out.resize(out.size() + 8, 0);
    ntfs_put_le16(out.data() + 8, static_cast<uint16_t>(out.size()));
    ntfs_put_le16(out.data() + 12, static_cast<uint16_t>(Flags(out) | INDEX_ENTRY_NODE));
  }
  SetChild(&out, vcn);
  return out;
}
Entry WithoutChild(const Entry& e) {
  Entry out = e;
  if (HasChild(out) && out.size() >= 24) {
    out.erase(out.end() - 8, out.end());
    ntfs_put_le16(out.data() + 8, static_cast<uint16_t>(out.size()));
    ntfs_put_le16(out.data() + 12, static_cast<uint16_t>(Flags(out) & ~INDEX_ENTRY_NODE));
  }
  return out;
}
uint32_t Bytes(const std::vector<Entry>& list, size_t from, size_t to) {
  uint32_t n = 0;
  for (size_t i = from; i < list.size() && i < to; i++) n += static_cast<uint32_t>(list[i].size());
  return n;
}

// ---- nodes ------------------------------------------------------------------------

int NodeRead(ntfs_inode* idx_ni, int64_t vcn, Node* out) {
  const char* fn = "ntfs_index_node_read";
  out->vcn = vcn;
  if (vcn == kRootVcn) {
    RootMap r;
    int err = RootMapOpen(idx_ni, &r, fn);
    if (err) return err;
    const uint8_t* value = RootValue(r);
    const uint32_t vlen = r.ctx->a->resident.value_length;
    const auto* ih = reinterpret_cast<const ntfs_index_header*>(value + offsetof(ntfs_index_root, index));
    err = CopyEntries(idx_ni, reinterpret_cast<const uint8_t*>(ih), vlen - offsetof(ntfs_index_root, index), true, out);
    if (err == 0) {
      const ntfs_mft_record* m = r.ctx->m;
      out->space = ih->index_length - ih->entries_offset + (m->bytes_allocated - m->bytes_in_use);
    }
    RootMapClose(&r, false);
    return err;
  }
  upl_t upl;
  upl_page_info_t* pl;
  uint8_t* b;
  int err = BlockMapChecked(idx_ni, vcn, fn, &upl, &pl, &b);
  if (err) return err;
  const auto* ib = reinterpret_cast<const ntfs_index_block*>(b);
  err = CopyEntries(idx_ni, b + NTFS_INDEX_BLOCK_HEADER_SIZE, idx_ni->block_size - NTFS_INDEX_BLOCK_HEADER_SIZE,
                    false, out);
  out->space = ib->index.allocated_size - ib->index.entries_offset;
  ntfs_page_unmap(idx_ni, upl, pl, false);
  return err;
}

int NodeReadCtx(ntfs_index_cursor* c, Node* out) {
  if (ntfs_ictx_is(c, NTFS_ICTX_LOCKED)) ntfs_index_ctx_unlock(c);
  return NodeRead(c->idx_ni, ntfs_ictx_is(c, NTFS_ICTX_ROOT) ? kRootVcn : c->vcn, out);
}

namespace {

void PutEntries(uint8_t* at, const std::vector<Entry>& list) {
  for (const Entry& e : list) {
    std::memcpy(at, e.data(), e.size());
    at += e.size();
  }
}

// Leaf entry `sel` of the checked node whose index header is at `ih`: its
// offset from the first entry (*at), its length (*len) and the bytes of all
// the node's entries, end entry included (*total).  EIO when the node is
// damaged (marked), 1 when `sel` is not a real leaf entry or a block would
// be left without a real entry.
int LocateLeafEntry(ntfs_inode* idx_ni, const uint8_t* ih, size_t ih_len, bool is_root, size_t sel, uint32_t* at,
                    uint32_t* len, uint32_t* total) {
  size_t count = 0;
  const int err = WalkEntries(idx_ni, ih, ih_len, is_root, nullptr, &count);
  if (err) return err;
  if (sel + 1 >= count || (!is_root && count < 3)) return 1;
  const uint8_t* first = ih + reinterpret_cast<const ntfs_index_header*>(ih)->entries_offset;
  uint32_t ofs = 0;
  for (size_t i = 0; i < count; i++) {
    const uint16_t elen = ntfs_get_le16(first + ofs + 8);
    if (i == sel) {
      if (ntfs_get_le16(first + ofs + 12) & (INDEX_ENTRY_NODE | INDEX_ENTRY_END)) return 1;
      *at = ofs;
      *len = elen;
    }
    ofs += elen;
  }
  *total = ofs;
  return 0;
}

}  // namespace

int NodeRemoveLeafEntry(ntfs_inode* idx_ni, int64_t vcn, size_t sel) {
  const char* fn = "ntfs_index_node_write";
  uint32_t at = 0, len = 0, total = 0;
  if (vcn == kRootVcn) {
    RootMap r;
    int err = RootMapOpen(idx_ni, &r, fn);
    if (err) return err;
    uint8_t* value = RootValue(r);
    const uint32_t ih_len = r.ctx->a->resident.value_length - static_cast<uint32_t>(offsetof(ntfs_index_root, index));
    err = LocateLeafEntry(idx_ni, value + offsetof(ntfs_index_root, index), ih_len, true, sel, &at, &len, &total);
    if (err) {
      RootMapClose(&r, false);
      return err;
    }
    uint8_t* e = RootEntries(value) + at;
    std::memmove(e, e + len, total - at - len);
    const uint32_t eo = reinterpret_cast<ntfs_index_root*>(value)->index.entries_offset;
    const uint32_t bytes = total - len;
    // Shrinking a resident value cannot fail.
    ntfs_attr_value_resize(r.ctx->m, r.ctx->a, static_cast<uint32_t>(offsetof(ntfs_index_root, index)) + eo + bytes);
    auto* root = reinterpret_cast<ntfs_index_root*>(RootValue(r));
    root->index.index_length = root->index.allocated_size = eo + bytes;
    RootMapClose(&r, true);
    return 0;
  }
  upl_t upl;
  upl_page_info_t* pl;
  uint8_t* b;
  int err = BlockMapChecked(idx_ni, vcn, fn, &upl, &pl, &b);
  if (err) return err;
  auto* ib = reinterpret_cast<ntfs_index_block*>(b);
  err = LocateLeafEntry(idx_ni, b + NTFS_INDEX_BLOCK_HEADER_SIZE, idx_ni->block_size - NTFS_INDEX_BLOCK_HEADER_SIZE,
                        false, sel, &at, &len, &total);
  if (err) {
    ntfs_page_unmap(idx_ni, upl, pl, false);
    return err;
  }
  uint8_t* first = BlockEntries(b);
  const uint32_t eo = ib->index.entries_offset;
  const uint32_t old_len = ib->index.index_length;
  std::memmove(first + at, first + at + len, total - at - len);
  const uint32_t bytes = total - len;
  if (old_len > eo + bytes) std::memset(first + bytes, 0, old_len - eo - bytes);
  ib->index.index_length = eo + bytes;
  ntfs_page_unmap(idx_ni, upl, pl, true);
  return 0;
}

int NodeWrite(ntfs_inode* idx_ni, const Node& n) {
  const char* fn = "ntfs_index_node_write";
  const uint32_t bytes = Bytes(n.entries);
  if (n.vcn == kRootVcn) {
    RootMap r;
    int err = RootMapOpen(idx_ni, &r, fn);
    if (err) return err;
    const uint32_t eo = reinterpret_cast<ntfs_index_root*>(RootValue(r))->index.entries_offset;
    const uint32_t len = static_cast<uint32_t>(offsetof(ntfs_index_root, index)) + eo + bytes;
    err = ntfs_attr_value_resize(r.ctx->m, r.ctx->a, len);
    if (err) {
      RootMapClose(&r, false);
      return err;
    }
    auto* root = reinterpret_cast<ntfs_index_root*>(RootValue(r));
    root->index.index_length = root->index.allocated_size = eo + bytes;
    root->index.flags = n.is_node ? INDEX_NODE : 0;
    PutEntries(RootEntries(RootValue(r)), n.entries);
    RootMapClose(&r, true);
    return 0;
  }
  upl_t upl;
  upl_page_info_t* pl;
  uint8_t* b;
  const int err = BlockMap(idx_ni, n.vcn, true, &upl, &pl, &b);
  if (err) return err;
  auto* ib = reinterpret_cast<ntfs_index_block*>(b);
  const uint32_t eo = ib->index.entries_offset;
  const uint32_t old_len = ib->index.index_length;
  uint8_t* at = BlockEntries(b);
  PutEntries(at, n.entries);
  if (old_len > eo + bytes) std::memset(at + bytes, 0, old_len - eo - bytes);
  ib->index.index_length = eo + bytes;
  ib->index.flags = n.is_node ? INDEX_NODE : 0;
  ntfs_page_unmap(idx_ni, upl, pl, true);
  return 0;
}

int Descend(ntfs_inode* idx_ni, const Entry& e, bool leftmost, std::vector<Node>* chain) {
  if (!HasChild(e)) return Damaged(idx_ni, "ntfs_index_descend", 34);
  int64_t vcn = Child(e);
  for (int depth = 0; depth <= NTFS_MAX_INDEX_DEPTH; depth++) {
    Node n;
    const int err = NodeRead(idx_ni, vcn, &n);
    if (err) return err;
    chain->push_back(std::move(n));
    const Node& last = chain->back();
    const Entry& next = leftmost ? last.entries.front() : last.entries.back();
    if (!HasChild(next)) return last.is_node ? Damaged(idx_ni, "ntfs_index_descend", 35) : 0;
    vcn = Child(next);
  }
  return Damaged(idx_ni, "ntfs_index_descend", 36);
}

void UnlockPath(ntfs_index_cursor* c) {
  ntfs_index_cursor* p = c;
  do {
    if (ntfs_ictx_is(p, NTFS_ICTX_LOCKED)) ntfs_index_ctx_unlock(p);
    p = p->down;
  } while (p != c);
}

// ---- index blocks ------------------------------------------------------------------

int BitmapGet(ntfs_inode* idx_ni, ntfs_inode** bmp, const char* fn) {
  const int err = ntfs_attr_inode_get(Base(idx_ni), AT_BITMAP, idx_ni->name, idx_ni->name_len, false, false, bmp);
  if (err) {
    ntfs_log_error(fn, Mp(idx_ni), "Failed to get index bitmap inode (error %d).", err);
    return err;
  }
  lck_rw_lock_exclusive((*bmp)->lock);
  return 0;
}

void BitmapPut(ntfs_inode* bmp) {
  lck_rw_unlock_exclusive(bmp->lock);
  ntfs_inode_put(bmp);
}

int BitmapRead(ntfs_inode* bmp, std::vector<uint8_t>* bits) {
  const int64_t size = DataSize(bmp);
  if (size < 0 || size > (int64_t{1} << 24)) return Q_EIO;
  bits->assign(static_cast<size_t>(size), 0);
  return size == 0 ? 0 : ntfs_attr_read_bytes(bmp, 0, static_cast<uint32_t>(size), bits->data());
}

int BitmapLoad(ntfs_inode* idx_ni, ntfs_inode** bmp, std::vector<uint8_t>* bits, const char* fn) {
  int err = BitmapGet(idx_ni, bmp, fn);
  if (err) return err;
  err = BitmapRead(*bmp, bits);
  if (err) {
    ntfs_log_error(fn, Mp(idx_ni), "Failed to read index bitmap (error %d).", err);
    BitmapPut(*bmp);
  }
  return err;
}

int BitmapWrite(ntfs_inode* idx_ni, ntfs_inode* bmp, const std::vector<uint8_t>& bits, size_t from, size_t to) {
  if (from >= to) return 0;
  if (NIno(bmp, NInoNonResident)) {
    for (size_t i = from; i < to; i++) {
      for (int b = 0; b < 8; b++) {
        const int err =
            __ntfs_bitmap_set_bits_in_run(bmp, static_cast<int64_t>(i) * 8 + b, 1, (bits[i] >> b) & 1, false);
        if (err) return err;
      }
    }
    return 0;
  }
  ntfs_inode* base = Base(idx_ni);
  ntfs_mft_record* m = nullptr;
  int err = ntfs_mft_record_map(base, &m);
  if (err) return err;
  ntfs_attr_cursor ctx;
  ntfs_attr_cursor_init(&ctx, base, m);
  err = ntfs_attr_lookup(AT_BITMAP, idx_ni->name, idx_ni->name_len, 0, nullptr, 0, &ctx);
  if (err == 0 && (ctx.a->non_resident || ctx.a->resident.value_length < to)) err = Q_EIO;
  if (err == 0) {
    std::memcpy(const_cast<uint8_t*>(ntfs_attr_value(ctx.a)) + from, bits.data() + from, to - from);
    NInoSet(ctx.ni, NInoRecordDirty);
  }
  ntfs_attr_cursor_release(&ctx);
  ntfs_mft_record_unmap(base);
  return err;
}

namespace {

// Sets or clears the bit of one block in a bitmap image and writes its byte.
int BitmapSetBit(ntfs_inode* idx_ni, ntfs_inode* bmp, std::vector<uint8_t>* bits, int64_t bit, bool value) {
  const size_t byte = static_cast<size_t>(bit >> 3);
  if (byte >= bits->size()) bits->resize(byte + 1, 0);
  const auto mask = static_cast<uint8_t>(1u << (bit & 7));
  (*bits)[byte] = value ? ((*bits)[byte] | mask) : ((*bits)[byte] & ~mask);
  return BitmapWrite(idx_ni, bmp, *bits, byte, byte + 1);
}

// Lays an empty block out: header, update sequence array (keeping a sane
// update sequence number found there) and one end entry.
void BlockInit(ntfs_inode* idx_ni, uint8_t* b, int64_t vcn, bool is_node) {
  const uint32_t bs = idx_ni->block_size;
  uint16_t usn = 1;
  const uint16_t usa_ofs = ntfs_get_le16(b + 4);
  if (usa_ofs <= 509) {
    const uint16_t old = ntfs_get_le16(b + usa_ofs);
    if (old >= 1 && old <= 0xFFFE) usn = old;
  }
  std::memset(b, 0, bs);
  auto* ib = reinterpret_cast<ntfs_index_block*>(b);
  ib->magic = NTFS_MAGIC_INDX;
  ib->usa_ofs = NTFS_INDEX_BLOCK_USA_OFFSET;
  ib->usa_count = static_cast<uint16_t>(bs / 512 + 1);
  ntfs_put_le16(b + NTFS_INDEX_BLOCK_USA_OFFSET, usn);
  ib->index_block_vcn = vcn;
  ib->index.entries_offset = ntfs_index_block_entries_offset(bs);
  ib->index.index_length = ib->index.entries_offset + 16;
  ib->index.allocated_size = bs - NTFS_INDEX_BLOCK_HEADER_SIZE;
  ib->index.flags = is_node ? INDEX_NODE : 0;
  uint8_t* end = BlockEntries(b);
  ntfs_put_le16(end + 8, 16);
  ntfs_put_le16(end + 12, INDEX_ENTRY_END);
}

}  // namespace

}  // namespace ntfs_index_edit

using namespace ntfs_index_edit;  // NOLINT: the file's own helpers

namespace ntfs_index_edit {
namespace {

// Grows the allocation (and its initialized size) to hold block `bit`.
int CoverBlock(ntfs_inode* idx_ni, int64_t bit, const char* fn) {
  const int64_t end = (bit + 1) << idx_ni->block_size_shift;
  int err = 0;
  if (end > DataSize(idx_ni)) {
    err = ntfs_attr_extend_allocation(idx_ni, end, end, -1, nullptr, nullptr);
    if (err) {
      ntfs_log_error(fn, Mp(idx_ni), "Failed to extend index allocation (error %d).", err);
      return err;
    }
  }
  lck_spin_lock(idx_ni->size_lock);
  const int64_t init = idx_ni->initialized_size;
  lck_spin_unlock(idx_ni->size_lock);
  if (init < end) {
    err = ntfs_attr_extend_initialized(idx_ni, end);
    if (err) ntfs_log_error(fn, Mp(idx_ni), "Failed to update initialized size of index allocation (error %d).", err);
  }
  return err;
}

// Lays block `vcn` out empty, or (with `entries`) holding them.
int BlockLayOut(ntfs_inode* idx_ni, int64_t vcn, bool is_node, const std::vector<Entry>* entries) {
  upl_t upl;
  upl_page_info_t* pl;
  uint8_t* b = nullptr;
  const int err = BlockMap(idx_ni, vcn, true, &upl, &pl, &b);
  if (err) {
    ntfs_log_error("ntfs_index_block_alloc", Mp(idx_ni), "Failed to read index allocation block (error %d).", err);
    return err;
  }
  BlockInit(idx_ni, b, vcn, is_node);
  if (entries != nullptr) {
    auto* ib = reinterpret_cast<ntfs_index_block*>(b);
    PutEntries(BlockEntries(b), *entries);
    ib->index.index_length = ib->index.entries_offset + Bytes(*entries);
  }
  ntfs_page_unmap(idx_ni, upl, pl, true);
  return 0;
}

Entry EndEntry(bool with_child, int64_t vcn) {
  Entry end(16, 0);
  ntfs_put_le16(end.data() + 8, 16);
  ntfs_put_le16(end.data() + 12, INDEX_ENTRY_END);
  return with_child ? WithChild(end, vcn) : end;
}

// Every move of a root, so that a plan made before one can tell.
std::atomic<uint64_t> g_root_moves{0};

// Puts the root's entries into block `vcn` (allocated, covered) and cuts the
// root to an end entry pointing at it.
int RootIntoBlock(ntfs_inode* idx_ni, Node root, int64_t vcn) {
  int err = BlockLayOut(idx_ni, vcn, root.is_node, &root.entries);
  if (err) return err;
  root.entries.assign(1, EndEntry(true, vcn));
  root.is_node = true;
  err = NodeWrite(idx_ni, root);
  if (err == 0) g_root_moves.fetch_add(1);
  return err;
}

// The base record has no room for a resident bitmap to grow: the root makes
// room by moving into the block that the grown bitmap's first new bit
// stands for (bit `nested`), and the bitmap grows.  The bit is set.
int GrowBitmapMovingRoot(ntfs_inode* idx_ni, ntfs_inode* bmp, std::vector<uint8_t>* bits, int64_t nested) {
  const char* fn = "ntfs_index_block_alloc";
  Node root;
  int err = NodeRead(idx_ni, kRootVcn, &root);
  if (err == 0 && !root.is_node && RealCount(root) == 0) err = Q_ENOSPC;  // nothing to move
  if (err) return err;
  const int64_t vcn = (nested << idx_ni->block_size_shift) >> idx_ni->index_vcn_size_shift;
  // The root is cut first: growing the allocation to hold the block needs
  // room in the record too.  Until the block is laid out the cut root points
  // at it in memory only (the index inode's lock keeps everyone out).
  Node cut = root;
  cut.entries.assign(1, EndEntry(true, vcn));
  cut.is_node = true;
  err = NodeWrite(idx_ni, cut);
  if (err) return err;
  err = CoverBlock(idx_ni, nested, fn);
  if (err == 0) err = BlockLayOut(idx_ni, vcn, root.is_node, &root.entries);
  if (err == 0) {
    g_root_moves.fetch_add(1);
    err = ntfs_attr_resize(bmp, static_cast<int64_t>(bits->size()) + 8, nullptr);
  }
  if (err == 0) err = BitmapSetBit(idx_ni, bmp, bits, nested, true);
  if (err) {
    // The root takes its entries back.
    if (NodeWrite(idx_ni, root) != 0) {
      ntfs_log_error(fn, Mp(idx_ni),
                     "Cannot rollback partial index upgrade because resizing the index root attribute failed (error "
                     "%d).  Leaving inconsistent metadata.  Run chkdsk.",
                     err);
      NVolSetErrors(idx_ni->vol, "ntfs_index", 48);
    }
    return err;
  }
  if (idx_ni->index_highest_block >= 0 && idx_ni->index_highest_block < nested) idx_ni->index_highest_block = nested;
  return 0;
}

}  // namespace
}  // namespace ntfs_index_edit

int ntfs_index_block_alloc(ntfs_inode* idx_ni, int64_t* vcn_out) {
  const char* fn = "ntfs_index_block_alloc";
  ntfs_inode* bmp = nullptr;
  std::vector<uint8_t> bits;
  int err = BitmapLoad(idx_ni, &bmp, &bits, fn);
  if (err) return err;
  int64_t bit = -1;
  uint64_t grew = 0;  // for the diagnostic ring: 1 the bitmap grew, 2 the root moved too
  for (size_t i = 0; i < bits.size() && bit < 0; i++) {
    if (bits[i] != 0xFF) bit = static_cast<int64_t>(i) * 8 + __builtin_ctz(static_cast<unsigned>(~bits[i]) & 0xFFu);
  }
  if (bit < 0) {
    // Every bit taken: the bitmap grows by 8 bytes and the first new bit is
    // the block, or the second one when the root had to move into the first
    // to make room for the growth.
    const int64_t old_size = static_cast<int64_t>(bits.size());
    err = ntfs_attr_resize(bmp, old_size + 8, nullptr);
    bit = old_size * 8;
    grew = 1;
    if (err == Q_ENOSPC && !NIno(bmp, NInoNonResident)) {
      err = GrowBitmapMovingRoot(idx_ni, bmp, &bits, bit);
      bit++;
      grew |= 2;
    }
    if (err == 0 && NIno(bmp, NInoNonResident)) {
      lck_spin_lock(bmp->size_lock);
      const int64_t init = bmp->initialized_size;
      lck_spin_unlock(bmp->size_lock);
      // Zeroed up to the data size: the new bytes, never beyond them.
      if (init < old_size + 8) err = ntfs_attr_extend_initialized(bmp, old_size + 8);
    }
    if (err) {
      ntfs_log_error(fn, Mp(idx_ni), "Failed to extend index bitmap (error %d).", err);
      BitmapPut(bmp);
      return err;
    }
  }
  err = BitmapSetBit(idx_ni, bmp, &bits, bit, true);
  if (err) {
    ntfs_log_error(fn, Mp(idx_ni), "Failed to set the bit of index block %lld (error %d).", static_cast<long long>(bit),
                   err);
    BitmapPut(bmp);
    return err;
  }
  const int64_t vcn = (bit << idx_ni->block_size_shift) >> idx_ni->index_vcn_size_shift;
  err = CoverBlock(idx_ni, bit, fn);
  if (err == 0) err = BlockLayOut(idx_ni, vcn, false, nullptr);
  if (err) {
    if (BitmapSetBit(idx_ni, bmp, &bits, bit, false) != 0) {
      ntfs_log_error(fn, Mp(idx_ni),
                     "Failed to undo index block allocation in index bitmap (error %d).  Leaving inconsistent "
                     "metadata.  Run chkdsk.",
                     err);
      NVolSetErrors(idx_ni->vol, "ntfs_index", 40);
    }
    BitmapPut(bmp);
    ntfs_log_error(fn, Mp(idx_ni), "Failed (error %d).", err);
    return err;
  }
  constexpr uint32_t kJdiagBlockAllocated = '5';
  ntfs_page_deleted_index_event(idx_ni, kJdiagBlockAllocated,
                                static_cast<uint64_t>(bit << idx_ni->block_size_shift) >> JDIAG_PAGE_SHIFT, grew);
  BitmapPut(bmp);
  if (idx_ni->index_highest_block >= 0 && idx_ni->index_highest_block < bit) idx_ni->index_highest_block = bit;
  *vcn_out = vcn;
  return 0;
}

// ---- moving the root into a block --------------------------------------------------

namespace ntfs_index_edit {
namespace {

// Leaves the root map's cursor where a record of `type` with the index's
// name would be inserted: 0, EIO when one is there already, or the search's
// error.
int FindInsertPosition(ntfs_inode* idx_ni, RootMap* r, uint32_t type, const char* what) {
  ntfs_attr_cursor_rewind(r->ctx);
  const int err = ntfs_attr_lookup(type, idx_ni->name, idx_ni->name_len, 0, nullptr, 0, r->ctx);
  if (err == Q_ENOENT) return 0;
  if (err == 0) {
    ntfs_log_error("ntfs_index_move_root_to_allocation_block", Mp(idx_ni),
                   "%s already present when it should not be.  Corrupt index or driver bug.  Run chkdsk.", what);
    return Q_EIO;
  }
  ntfs_log_error("ntfs_index_move_root_to_allocation_block", Mp(idx_ni),
                 "Failed to look up position at which to insert the %s (error %d).", what, err);
  return err;
}

// A first allocation for a root-only index: clusters for one block, the
// block (already holding the root's entries) in page 0, and then, in the base
// record, the root cut to an end entry pointing at VCN 0, the
// $INDEX_ALLOCATION record and a resident $BITMAP with bit 0 set.  With an
// attribute list both new records get their entries, and go into an
// extension record when the base record has no room.
int CreateAllocation(ntfs_inode* idx_ni, const Node& root) {
  const char* fn = "ntfs_index_move_root_to_allocation_block";
  ntfs_volume* vol = idx_ni->vol;
  ntfs_inode* base = Base(idx_ni);
  const uint32_t bs = idx_ni->block_size;
  const int64_t clusters = std::max<int64_t>(1, bs >> vol->cluster_size_shift);
  ntfs_runlist rl{};
  int err = ntfs_cluster_alloc(vol, 0, clusters, -1, DATA_ZONE, false, &rl);
  if (err) {
    ntfs_log_error(fn, Mp(idx_ni), "Failed to allocate %u clusters for the index allocation block (error %d).",
                   static_cast<unsigned>(clusters), err);
    return err;
  }
  uint32_t mp_size = 0;
  err = ntfs_get_size_for_mapping_pairs(vol, rl.rl, 0, -1, &mp_size);
  if (err) {
    int64_t freed = 0;
    ntfs_cluster_free_from_rl(vol, rl.rl, 0, -1, &freed);
    ntfs_rl_free(&rl);
    return err;
  }
  // The index inode takes the runlist and its sizes, so that page 0 exists.
  lck_rw_lock_exclusive(idx_ni->rl.lock);
  ntfs_rl_free(&idx_ni->rl.rl);
  idx_ni->rl.rl = rl;
  lck_rw_unlock_exclusive(idx_ni->rl.lock);
  const int64_t alloc = clusters << vol->cluster_size_shift;
  SetSizes(idx_ni, alloc, bs, bs);
  NInoSet(idx_ni, NInoNonResident);
  ubc_setsize(idx_ni->vn, bs);
  auto undo_inode = [&] {
    ubc_setsize(idx_ni->vn, 0);
    NInoClear(idx_ni, NInoNonResident);
    SetSizes(idx_ni, 0, 0, 0);
    lck_rw_lock_exclusive(idx_ni->rl.lock);
    int64_t freed = 0;
    if (ntfs_cluster_free_from_rl(vol, idx_ni->rl.rl.rl, 0, -1, &freed) != 0) {
      ntfs_log_error(fn, Mp(idx_ni), "Failed to rollback cluster allocation (error %d).  Run chkdsk to recover the lost space.",
                     Q_EIO);
      NVolSetErrors(vol, "ntfs_index", 41);
    }
    ntfs_rl_free(&idx_ni->rl.rl);
    lck_rw_unlock_exclusive(idx_ni->rl.lock);
  };
  upl_t upl;
  upl_page_info_t* pl;
  uint8_t* page = nullptr;
  err = ntfs_page_map_ext(idx_ni, 0, &upl, &pl, &page, false, true);
  if (err) {
    ntfs_log_error(fn, Mp(idx_ni), "Failed to grab first page.");
    undo_inode();
    return err;
  }
  std::memset(page, 0, PAGE_SIZE);
  BlockInit(idx_ni, page, 0, root.is_node);
  {
    auto* ib = reinterpret_cast<ntfs_index_block*>(page);
    PutEntries(BlockEntries(page), root.entries);
    ib->index.index_length = ib->index.entries_offset + Bytes(root.entries);
  }
  ntfs_page_unmap(idx_ni, upl, pl, true);

  RootMap r;
  err = RootMapOpen(idx_ni, &r, fn);
  if (err) {
    undo_inode();
    return err;
  }
  ntfs_mft_record* m = r.ctx->m;
  ntfs_inode* root_ni = r.ctx->ni;  // the record that holds the root
  const bool listed = NIno(base, NInoAttrList);
  const uint32_t old_vlen = r.ctx->a->resident.value_length;
  const std::vector<uint8_t> old_value(RootValue(r), RootValue(r) + old_vlen);
  const uint32_t eo = reinterpret_cast<ntfs_index_root*>(RootValue(r))->index.entries_offset;
  const Entry end = EndEntry(true, 0);
  bool root_cut = false;
  ntfs_attr_record* alloc_rec = nullptr;
  const uint32_t name_bytes = ntfs_align8(idx_ni->name_len * 2u);
  const uint32_t rec_len = 64 + name_bytes + ntfs_align8(mp_size);
  uint8_t bitmap[8] = {1, 0, 0, 0, 0, 0, 0, 0};
  err = ntfs_attr_value_resize(m, r.ctx->a, static_cast<uint32_t>(offsetof(ntfs_index_root, index)) + eo + 24);
  if (err == 0) {
    root_cut = true;
    auto* rv = reinterpret_cast<ntfs_index_root*>(RootValue(r));
    rv->index.index_length = rv->index.allocated_size = eo + 24;
    rv->index.flags = INDEX_NODE;
    std::memcpy(RootEntries(RootValue(r)), end.data(), end.size());
    err = FindInsertPosition(idx_ni, &r, AT_INDEX_ALLOCATION, "Index allocation attribute");
    if (err == 0 && listed) {
      // A resident record of the same length takes the place, its list
      // entry and, when the base record is full, an extension record; it is
      // rewritten as the non-resident record below (type, name, instance and
      // the entry stay).
      err = ntfs_resident_attr_record_insert(base, r.ctx, AT_INDEX_ALLOCATION, idx_ni->name, idx_ni->name_len,
                                             nullptr, rec_len - NTFS_ATTR_RESIDENT_HEADER_SIZE - name_bytes);
    } else if (err == 0) {
      err = ntfs_attr_record_make_space(m, r.ctx->a, rec_len);
    }
  }
  if (err == 0) {
    alloc_rec = r.ctx->a;
    const uint16_t instance = listed ? alloc_rec->instance : m->next_attr_instance++;
    std::memset(reinterpret_cast<uint8_t*>(alloc_rec) + 8, 0, rec_len - 8);
    alloc_rec->type = AT_INDEX_ALLOCATION;
    alloc_rec->non_resident = 1;
    alloc_rec->name_length = static_cast<uint8_t>(idx_ni->name_len);
    alloc_rec->name_offset = 64;
    alloc_rec->flags = 0;
    alloc_rec->instance = instance;
    alloc_rec->nonres.lowest_vcn = 0;
    alloc_rec->nonres.highest_vcn = clusters - 1;
    alloc_rec->nonres.mapping_pairs_offset = static_cast<uint16_t>(64 + name_bytes);
    alloc_rec->nonres.allocated_size = alloc;
    alloc_rec->nonres.data_size = bs;
    alloc_rec->nonres.initialized_size = bs;
    auto* rb = reinterpret_cast<uint8_t*>(alloc_rec);
    std::memcpy(rb + 64, idx_ni->name, idx_ni->name_len * 2u);
    err = ntfs_mapping_pairs_build(vol, rb + 64 + name_bytes, rec_len - 64 - name_bytes, idx_ni->rl.rl.rl, 0, -1,
                                   nullptr);
    if (err) {
      if (ntfs_attr_record_delete(base, r.ctx) != 0) NVolSetErrors(vol, "ntfs_index", 44);
      alloc_rec = nullptr;
    } else if (r.ctx->ni != base) {
      NInoSet(r.ctx->ni, NInoRecordDirty);
    }
  }
  if (err == 0) {
    err = FindInsertPosition(idx_ni, &r, AT_BITMAP, "Index bitmap attribute attribute");
    if (err == 0) {
      err = ntfs_resident_attr_record_insert(base, r.ctx, AT_BITMAP, idx_ni->name, idx_ni->name_len, bitmap, 8);
      if (err) {
        ntfs_log_error(fn, Mp(idx_ni), "Failed to %s mft_no 0x%llx (error %d).", "insert index bitmap attribute in",
                       static_cast<ull>(base->mft_no), err);
      }
    }
    if (err) {
      ntfs_attr_cursor_rewind(r.ctx);
      if (ntfs_attr_lookup(AT_INDEX_ALLOCATION, idx_ni->name, idx_ni->name_len, 0, nullptr, 0, r.ctx) != 0 ||
          ntfs_attr_record_delete(base, r.ctx) != 0) {
        ntfs_log_error(fn, Mp(idx_ni),
                       "Cannot rollback partial index upgrade because looking up the index allocation attribute "
                       "failed (error %d).  Leaving inconsistent metadata.  Run chkdsk.",
                       err);
        NVolSetErrors(vol, "ntfs_index", 42);
      }
    }
  }
  if (err && root_cut) {
    // The root gets its entries back.
    ntfs_attr_cursor_rewind(r.ctx);
    if (ntfs_attr_lookup(AT_INDEX_ROOT, idx_ni->name, idx_ni->name_len, 0, nullptr, 0, r.ctx) != 0 ||
        ntfs_attr_value_resize(r.ctx->m, r.ctx->a, old_vlen) != 0) {
      ntfs_log_error(fn, Mp(idx_ni),
                     "Cannot rollback partial index upgrade because resizing the index root attribute failed (error "
                     "%d).  Leaving inconsistent metadata.  Run chkdsk.",
                     err);
      NVolSetErrors(vol, "ntfs_index", 43);
    } else {
      std::memcpy(RootValue(r), old_value.data(), old_vlen);
    }
  }
  // The root's record and the base record (its list) changed; the cursor's
  // record is marked by the close.
  NInoSet(root_ni, NInoRecordDirty);
  NInoSet(base, NInoRecordDirty);
  RootMapClose(&r, true);
  if (err) {
    if (err != Q_ENOSPC) ntfs_log_error(fn, Mp(idx_ni), "Failed (error %d).", err);
    undo_inode();
    return err;
  }
  idx_ni->index_highest_block = 0;
  g_root_moves.fetch_add(1);
  return 0;
}

}  // namespace
}  // namespace ntfs_index_edit

namespace ntfs_index_edit {

// Moves the root's entries into a block; with `extra`, a new entry for a root
// that is a leaf goes into the block at `pos` with them when it fits there
// (*placed), so that no block is ever left empty.
int MoveRoot(ntfs_inode* idx_ni, const Entry* extra, size_t pos, bool* placed) {
  const char* fn = "ntfs_index_move_root_to_allocation_block";
  *placed = false;
  Node root;
  int err = NodeRead(idx_ni, kRootVcn, &root);
  if (err) return err;
  Node moved = root;
  bool with_extra = false;
  if (extra != nullptr && !root.is_node && pos < root.entries.size()) {
    moved.entries.insert(moved.entries.begin() + static_cast<ptrdiff_t>(pos), *extra);
    const uint32_t space = idx_ni->block_size - NTFS_INDEX_BLOCK_HEADER_SIZE -
                           ntfs_index_block_entries_offset(idx_ni->block_size);
    with_extra = Bytes(moved.entries) <= space;
    if (!with_extra) moved = root;
  }
  // A leaf root with nothing to move would leave an empty leaf block.
  if (!moved.is_node && RealCount(moved) == 0) return Q_ENOSPC;
  if (!NIno(idx_ni, NInoNonResident)) {
    err = CreateAllocation(idx_ni, moved);
    *placed = err == 0 && with_extra;
    return err;
  }
  // The allocation exists: a new block takes the root's entries.
  int64_t vcn = -1;
  const uint64_t moves = g_root_moves.load();
  err = ntfs_index_block_alloc(idx_ni, &vcn);
  if (err) {
    ntfs_log_error(fn, Mp(idx_ni), "Failed to allocate index allocation block (error %d).", err);
    return err;
  }
  if (g_root_moves.load() != moves) {
    // Allocating moved the root already (to grow the bitmap).
    return ntfs_index_block_free(idx_ni, vcn);
  }
  err = RootIntoBlock(idx_ni, moved, vcn);
  if (err) {
    ntfs_log_error(fn, Mp(idx_ni), "Failed (error %d).", err);
    ntfs_index_block_free(idx_ni, vcn);
    return err;
  }
  *placed = with_extra;
  return 0;
}

}  // namespace ntfs_index_edit

int ntfs_index_move_root_to_allocation_block(ntfs_inode* idx_ni) {
  bool placed = false;
  return MoveRoot(idx_ni, nullptr, 0, &placed);
}

// ---- splits and insertion ------------------------------------------------------------

namespace ntfs_index_edit {
namespace {

// One node of a planned change: its new contents, and for a split its new
// right-hand block (whose VCN is a negative placeholder until allocated).
struct Level {
  Node node;
  bool split = false;
  Node right;
};

enum class Plan { kDone, kNothing, kRootFull };

// The entry that goes up out of a split of `list` (end entry last): k as the
// median by count, moved when a half would not fit.  -1 when the node cannot
// be split into two halves holding real entries.
int SplitPoint(const std::vector<Entry>& list, size_t k, uint32_t space, bool is_node) {
  const size_t s = list.size();
  if (s < 4) return -1;
  auto fits = [&](size_t at) {
    const uint32_t end = is_node ? 24 : 16;
    return Bytes(list, 0, at) + end <= space && Bytes(list, at + 1) <= space;
  };
  k = std::clamp<size_t>(k, 1, s - 3);
  if (fits(k)) return static_cast<int>(k);
  for (size_t at = 1; at + 2 < s; at++) {
    if (fits(at)) return static_cast<int>(at);
  }
  return -1;
}

// Plans from the deepest context upwards: the entry `in` (or, split-only,
// `size` bytes of room) at the context's selected position.
int PlanInsert(ntfs_index_cursor* c, const Entry* incoming, uint32_t size, std::vector<Level>* levels, Plan* plan) {
  const char* fn = "ntfs_index_entry_add_or_node_split";
  ntfs_inode* idx_ni = c->idx_ni;
  Entry in = incoming != nullptr ? *incoming : Entry();
  bool have_in = incoming != nullptr;
  int64_t left_child = 0, right_marker = 0;
  size_t pos = static_cast<size_t>(c->entry_nr);
  for (ntfs_index_cursor* cur = c;; cur = cur->up) {
    Level lv;
    int err = NodeReadCtx(cur, &lv.node);
    if (err) return err;
    std::vector<Entry>& list = lv.node.entries;
    if (pos >= list.size()) return Damaged(idx_ni, fn, 44);
    const size_t count_before = list.size();
    if (have_in) {
      if (lv.node.is_node) {
        in = WithChild(in, left_child);
        if (right_marker != 0) {
          if (!HasChild(list[pos])) return Damaged(idx_ni, fn, 45);
          SetChild(&list[pos], right_marker);
        }
      } else if (right_marker != 0) {
        return Damaged(idx_ni, fn, 46);  // a split child under a leaf
      }
      list.insert(list.begin() + static_cast<ptrdiff_t>(pos), in);
      if (Bytes(list) <= lv.node.space) {
        levels->push_back(std::move(lv));
        *plan = Plan::kDone;
        return 0;
      }
    } else if (Bytes(list) + size <= lv.node.space) {
      *plan = Plan::kNothing;
      return 0;
    }
    if (ntfs_ictx_is(cur, NTFS_ICTX_ROOT)) {
      *plan = Plan::kRootFull;
      return 0;
    }
    const int k = SplitPoint(list, have_in ? (count_before - 1) / 2 : (count_before - 1) / 2, lv.node.space,
                             lv.node.is_node);
    if (k < 0) {
      ntfs_log_error(fn, Mp(idx_ni), "Cannot split index node VCN 0x%llx of inode 0x%llx.",
                     static_cast<ull>(lv.node.vcn), static_cast<ull>(idx_ni->mft_no));
      return Q_ENOSPC;
    }
    const size_t uk = static_cast<size_t>(k);
    const Entry up = list[uk];
    lv.split = true;
    lv.right.vcn = -static_cast<int64_t>(levels->size()) - 2;  // placeholder
    lv.right.is_node = lv.node.is_node;
    lv.right.space = lv.node.space;
    lv.right.entries.assign(list.begin() + k + 1, list.end());
    list.resize(uk);
    list.push_back(EndEntry(lv.node.is_node, lv.node.is_node ? Child(up) : 0));
    left_child = lv.node.vcn;
    right_marker = lv.right.vcn;
    in = WithoutChild(up);
    have_in = true;
    levels->push_back(std::move(lv));
    pos = static_cast<size_t>(cur->up->entry_nr);
  }
}

// Allocates the right-hand blocks of a plan, puts their VCNs where the
// placeholders stand, and writes every node.
int ExecutePlan(ntfs_inode* idx_ni, std::vector<Level>* levels) {
  const char* fn = "ntfs_index_entry_add_or_node_split";
  std::vector<std::pair<int64_t, int64_t>> vcns;  // placeholder, VCN
  const uint64_t root_moves = g_root_moves.load();
  for (Level& lv : *levels) {
    if (!lv.split) continue;
    int64_t vcn = -1;
    const int err = ntfs_index_block_alloc(idx_ni, &vcn);
    if (err) {
      ntfs_log_error(fn, Mp(idx_ni), "Failed to allocate index allocation block (error %d).", err);
      std::vector<int64_t> undo;
      for (const auto& p : vcns) undo.push_back(p.second);
      FreeBlocks(idx_ni, undo);
      return err;
    }
    vcns.emplace_back(lv.right.vcn, vcn);
    lv.right.vcn = vcn;
  }
  if (g_root_moves.load() != root_moves) {
    // An allocation moved the root to grow the bitmap: the plan is stale.
    std::vector<int64_t> undo;
    for (const auto& p : vcns) undo.push_back(p.second);
    FreeBlocks(idx_ni, undo);
    return NTFS_INDEX_RESTART;
  }
  for (Level& lv : *levels) {
    for (Node* n : {&lv.node, &lv.right}) {
      for (Entry& e : n->entries) {
        if (!HasChild(e) || Child(e) >= 0) continue;
        for (const auto& p : vcns) {
          if (p.first == Child(e)) SetChild(&e, p.second);
        }
      }
    }
  }
  for (Level& lv : *levels) {
    int err = NodeWrite(idx_ni, lv.node);
    if (err == 0 && lv.split) err = NodeWrite(idx_ni, lv.right);
    if (err) {
      ntfs_log_error(fn, Mp(idx_ni), "Failed to relock index context (error %d).  Leaving corrupt index.  Run chkdsk.",
                     err);
      NVolSetErrors(idx_ni->vol, "ntfs_index", 47);
      return err;
    }
  }
  return 0;
}

}  // namespace

int SplitForRoom(ntfs_index_cursor* c, uint32_t size) {
  std::vector<Level> levels;
  Plan plan = Plan::kNothing;
  int err = PlanInsert(c, nullptr, size, &levels, &plan);
  UnlockPath(c);
  if (err) return err;
  if (plan == Plan::kNothing) return 0;
  if (plan == Plan::kRootFull) {
    err = ntfs_index_move_root_to_allocation_block(c->idx_ni);
  } else {
    err = ExecutePlan(c->idx_ni, &levels);
  }
  return err ? err : NTFS_INDEX_RESTART;
}

}  // namespace ntfs_index_edit

int ntfs_index_entry_add_or_node_split(ntfs_index_cursor* ictx, bool split_only, uint32_t entry_size, const void* key,
                                       int key_len, uint64_t mref, const void* data, uint32_t data_len) {
  const char* fn = "ntfs_index_entry_add_or_node_split";
  if (!ntfs_ictx_is(ictx, NTFS_ICTX_LOCKED)) panic("%s(): !ictx->is_locked\n", fn);
  ntfs_inode* idx_ni = ictx->idx_ni;
  if (split_only) {
    const int err = SplitForRoom(ictx, entry_size);
    return err == NTFS_INDEX_RESTART ? 0 : err;
  }
  if (key == nullptr || key_len <= 0 || key_len > 0xFFFF) panic("%s(): bad key\n", fn);
  // The new entry, built from zeros.
  Entry e;
  const auto klen = static_cast<uint32_t>(key_len);
  if (IsDirectoryIndex(idx_ni)) {
    e.assign(ntfs_index_dir_entry_size(klen, false), 0);
    ntfs_put_le64(e.data(), mref);
  } else {
    const uint32_t doff = ntfs_index_view_data_offset(klen);
    e.assign(ntfs_index_view_entry_size(klen, data_len, IsSdh(idx_ni), false), 0);
    ntfs_put_le16(e.data(), static_cast<uint16_t>(doff));
    ntfs_put_le16(e.data() + 2, static_cast<uint16_t>(data_len));
    if (data_len != 0) std::memcpy(e.data() + doff, data, data_len);
  }
  ntfs_put_le16(e.data() + 8, static_cast<uint16_t>(e.size()));
  ntfs_put_le16(e.data() + 10, static_cast<uint16_t>(klen));
  std::memcpy(e.data() + 16, key, klen);
  ntfs_index_cursor* c = ictx;
  // A full root moves into a block and the lookup runs again on the taller
  // tree (so does a plan that a root move made stale); a few rounds are
  // enough for any entry that fits a block at all.
  for (int attempt = 0; attempt < 4; attempt++) {
    std::vector<Level> levels;
    Plan plan = Plan::kDone;
    int err = PlanInsert(c, &e, 0, &levels, &plan);
    UnlockPath(c);
    if (err == 0 && plan == Plan::kDone) err = ExecutePlan(idx_ni, &levels);
    if (err != NTFS_INDEX_RESTART && (err || plan == Plan::kDone)) {
      if (err) ntfs_log_error(fn, Mp(idx_ni), "Failed (error %d).", err);
      return err;
    }
    if (err != NTFS_INDEX_RESTART) {
      // A full root that is the leaf takes the new entry into its block.
      bool placed = false;
      err = MoveRoot(idx_ni, levels.empty() ? &e : nullptr, static_cast<size_t>(c->entry_nr), &placed);
      if (err) {
        ntfs_log_error(fn, Mp(idx_ni), "Failed to move index root to index allocation block (error %d).", err);
        return err;
      }
      if (placed) return 0;
    }
    // The caller's cursor heads the new lookup: a reset frees every other
    // cursor of the ring, and after a second round that would include the
    // caller's own (the first round's leaf is another cursor).
    ntfs_index_cursor_reset(ictx);
    c = ictx;
    err = ntfs_index_lookup(key, key_len, &c);
    if (err != Q_ENOENT) {
      UnlockPath(c);
      return err == 0 ? Q_EEXIST : err;
    }
  }
  UnlockPath(c);
  ntfs_log_error(fn, Mp(idx_ni), "Index entry of %u bytes does not fit in inode 0x%llx.", static_cast<unsigned>(e.size()),
                 static_cast<ull>(idx_ni->mft_no));
  return Q_ENOSPC;
}
