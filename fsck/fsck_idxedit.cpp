// Removal or mending of bad index entries in place.  See fsck_idxedit.h.
//
// A node is the index root (block -1: its header lies in the root's value in
// the record image) or a cached block (its header at byte 24 of the block).
// Locations point into those images; the images never move while a run
// lasts (the cache holds each block's bytes in a buffer of its own).

#include "fsck/fsck_idxedit.h"

#include <cstring>

#include "fsck/fsck_check.h"

namespace {

using ull = unsigned long long;

constexpr size_t kMaxBlocks = 4096;
constexpr int kMaxDepth = 32;

struct location {
  int block = -1;  // -1: the root
  uint8_t* hdr = nullptr;
  size_t room = 0;
  uint8_t* entry = nullptr;
};

uint8_t* root_attr(fsck_idx_handle* h) {
  uint8_t* rec = h->rec.data();
  const size_t rs = h->rec.size();
  static const char16_t kI30[] = u"$I30", kR[] = u"$R", kO[] = u"$O";
  for (const uint8_t* a = fsck_attr_next(rec, rs, nullptr); a; a = fsck_attr_next(rec, rs, a)) {
    if (fsck_attr_type(a) != AT_INDEX_ROOT) continue;
    if (h->kind == FSCK_IDX_I30 && fsck_attr_name_is(a, kI30, 4)) return const_cast<uint8_t*>(a);
    if (h->kind == FSCK_IDX_R && fsck_attr_name_is(a, kR, 2)) return const_cast<uint8_t*>(a);
    if (h->kind == FSCK_IDX_O && fsck_attr_name_is(a, kO, 2) && !fsck_attr_nonres(a) &&
        fsck_attr_value_len(a) >= 8 &&
        FSCK_GET(ntfs_index_root, collation_rule, a + fsck_attr_value_ofs(a)) == COLLATION_NTOFS_ULONGS)
      return const_cast<uint8_t*>(a);
  }
  return nullptr;
}

// The index header of a node and the bytes it may span.
bool node_of(fsck_idx_handle* h, int block, uint8_t** hdr, size_t* room) {
  if (block < 0) {
    uint8_t* root = root_attr(h);
    if (!root || fsck_attr_nonres(root) || fsck_attr_value_len(root) < sizeof(ntfs_index_root)) return false;
    *hdr = root + fsck_attr_value_ofs(root) + offsetof(ntfs_index_root, index);
    *room = fsck_attr_value_len(root) - offsetof(ntfs_index_root, index);
    return true;
  }
  fsck_idx_block& b = h->cache[static_cast<size_t>(block)];
  *hdr = b.image.data() + offsetof(ntfs_index_block, index);
  *room = b.image.size() - offsetof(ntfs_index_block, index);
  return true;
}

uint8_t* step(const fsck_idx_handle* h, uint8_t* hdr, size_t room, const uint8_t* prev) {
  const uint8_t* e = fsck_ie_next(hdr, room, prev, h->kind != FSCK_IDX_I30);
  return const_cast<uint8_t*>(e);
}

// The cache slot of the block with this VCN, reading it on first use; -1
// when it cannot be had.
int block_get(fsck_idx_handle* h, int64_t vcn) {
  for (size_t i = 0; i < h->cache.size(); i++)
    if (h->cache[i].vcn == vcn) return static_cast<int>(i);
  fsck_volume* vol = h->vol;
  const int64_t bs = h->block_size;
  const int64_t unit = bs < static_cast<int64_t>(vol->cluster_size) ? 512 : vol->cluster_size;
  int64_t off = 0;
  if (h->cache.size() >= kMaxBlocks || !h->alloc || vcn < 0 || __builtin_mul_overflow(vcn, unit, &off) ||
      off > h->alloc_size - bs)
    return -1;
  fsck_idx_block b;
  b.vcn = vcn;
  b.image.assign(static_cast<size_t>(bs), 0);
  uint8_t* p = b.image.data();
  if (fsck_rl_rw(vol, h->alloc, off, p, b.image.size(), 0) != 0 || memcmp(p, "INDX", 4) != 0 ||
      fsck_mst_unfix(p, b.image.size()) != 0 || FSCK_GET(ntfs_index_block, index_block_vcn, p) != vcn ||
      FSCK_GET(ntfs_index_block, index.allocated_size, p) > bs - offsetof(ntfs_index_block, index))
    return -1;
  h->cache.push_back(std::move(b));
  return static_cast<int>(h->cache.size() - 1);
}

// Depth first, in order: 1 with the first bad entry, 0 none, -1 malformed.
int find_bad(fsck_idx_handle* h, int block, int depth, location* loc) {
  if (depth > kMaxDepth) return -1;
  uint8_t* hdr;
  size_t room;
  if (!node_of(h, block, &hdr, &room)) return -1;
  for (uint8_t* e = step(h, hdr, room, nullptr);; e = step(h, hdr, room, e)) {
    if (!e) return -1;
    uint16_t fl = fsck_ie_flags(e);
    if (fl & INDEX_ENTRY_NODE) {
      int child = block_get(h, fsck_ie_vcn(e));
      if (child < 0) return -1;
      int r = find_bad(h, child, depth + 1, loc);
      if (r != 0) return r;
      // The search below may have read blocks; this node's bytes stay put.
    }
    if (fl & INDEX_ENTRY_END) return 0;
    if (h->bad(h->vol, h, e)) {
      *loc = location{block, hdr, room, e};
      return 1;
    }
  }
}

// Puts entry (len bytes; nullptr removes) in the place of the located one.
int replace(fsck_idx_handle* h, const location& loc, const uint8_t* entry, uint32_t len) {
  const uint32_t old_len = fsck_ie_len(loc.entry);
  const int64_t delta = static_cast<int64_t>(entry ? len : 0) - old_len;
  if (delta % 8 != 0) return -1;
  if (loc.block < 0) {
    uint8_t* rec = h->rec.data();
    uint8_t* root = root_attr(h);
    const int64_t biu = fsck_rec_bytes_in_use(rec);
    if (!root || biu + delta > fsck_rec_bytes_alloc(rec) || biu + delta > static_cast<int64_t>(h->rec.size()))
      return -1;
    const size_t at = static_cast<size_t>(loc.entry - rec), tail = at + old_len;
    memmove(rec + at + (entry ? len : 0), rec + tail, static_cast<size_t>(biu) - tail);
    if (delta < 0) memset(rec + biu + delta, 0, static_cast<size_t>(-delta));
    if (entry) memcpy(rec + at, entry, len);
    FSCK_PUT(ntfs_attr_record, length, root, static_cast<uint32_t>(fsck_attr_len(root) + delta));
    FSCK_PUT(ntfs_attr_record, resident.value_length, root, static_cast<uint32_t>(fsck_attr_value_len(root) + delta));
    FSCK_PUT(ntfs_index_header, index_length, loc.hdr, static_cast<uint32_t>(fsck_ih_index_len(loc.hdr) + delta));
    FSCK_PUT(ntfs_index_header, allocated_size, loc.hdr, static_cast<uint32_t>(fsck_ih_alloc_size(loc.hdr) + delta));
    FSCK_PUT(ntfs_mft_record, bytes_in_use, rec, static_cast<uint32_t>(biu + delta));
    h->root_changed = true;
    return 0;
  }
  uint8_t* hdr = loc.hdr;
  const int64_t il = fsck_ih_index_len(hdr);
  if (il + delta > static_cast<int64_t>(fsck_ih_alloc_size(hdr)) || il + delta > static_cast<int64_t>(loc.room))
    return -1;
  const size_t at = static_cast<size_t>(loc.entry - hdr), tail = at + old_len;
  memmove(hdr + at + (entry ? len : 0), hdr + tail, static_cast<size_t>(il) - tail);
  if (delta < 0) memset(hdr + il + delta, 0, static_cast<size_t>(-delta));
  if (entry) memcpy(hdr + at, entry, len);
  FSCK_PUT(ntfs_index_header, index_length, hdr, static_cast<uint32_t>(il + delta));
  h->cache[static_cast<size_t>(loc.block)].changed = true;
  return 0;
}

// Takes the bad node entry at loc out of the tree: its predecessor (the last
// entry of the rightmost leaf under its child) moves up in its place, or,
// when that entry is bad itself, it simply leaves its leaf.  0, or -1.
int remove_node_entry(fsck_idx_handle* h, const location& bad) {
  int block = block_get(h, fsck_ie_vcn(bad.entry));
  for (int depth = 0; block >= 0 && depth <= kMaxDepth; depth++) {
    uint8_t* hdr;
    size_t room;
    if (!node_of(h, block, &hdr, &room)) return -1;
    uint8_t* last = nullptr;
    uint8_t* e = step(h, hdr, room, nullptr);
    for (; e && !(fsck_ie_flags(e) & INDEX_ENTRY_END); e = step(h, hdr, room, e)) last = e;
    if (!e) return -1;
    if (fsck_ie_flags(e) & INDEX_ENTRY_NODE) {
      block = block_get(h, fsck_ie_vcn(e));
      continue;
    }
    if (!last) return -1;  // an empty leaf
    location leaf{block, hdr, room, last};
    if (h->bad(h->vol, h, last)) return replace(h, leaf, nullptr, 0);
    const uint32_t len = fsck_ie_len(last);
    std::vector<uint8_t> up(len + 8u);
    memcpy(up.data(), last, len);
    FSCK_PUT(ntfs_index_entry, length, up.data(), static_cast<uint16_t>(len + 8));
    FSCK_PUT(ntfs_index_entry, flags, up.data(), static_cast<uint16_t>(fsck_ie_flags(last) | INDEX_ENTRY_NODE));
    ntfs_put_le64(up.data() + len, static_cast<uint64_t>(fsck_ie_vcn(bad.entry)));
    if (replace(h, bad, up.data(), len + 8) != 0) return -1;
    return replace(h, leaf, nullptr, 0);
  }
  return -1;
}

int write_back(fsck_idx_handle* h) {
  fsck_volume* vol = h->vol;
  const int64_t bs = h->block_size;
  const int64_t unit = bs < static_cast<int64_t>(vol->cluster_size) ? 512 : vol->cluster_size;
  for (fsck_idx_block& b : h->cache) {
    if (!b.changed) continue;
    std::vector<uint8_t> copy = b.image;
    if (fsck_mst_fix(copy.data(), copy.size()) != 0 ||
        fsck_rl_rw(vol, h->alloc, b.vcn * unit, copy.data(), copy.size(), 1) != 0)
      return -1;
    uint16_t usa = fsck_rec_usa_ofs(copy.data());
    memcpy(b.image.data() + usa, copy.data() + usa, 2);  // the cache follows the disk
    b.changed = false;
  }
  if (h->root_changed && fsck_mft_write_record(vol, h->record, h->rec.data()) != 0) return -1;
  h->root_changed = false;
  return 0;
}

}  // namespace

namespace {

// Reads the index's record, then takes each bad entry in tree order to
// act (0, or -1 to stop with nothing written) until none is left or limit
// entries were taken; writes the changes back.
template <typename Act>
int each_bad(fsck_idx_handle* h, uint64_t limit, uint64_t* count, Act act) {
  fsck_volume* vol = h->vol;
  return fsck_guard(vol, [&] {
    h->rec.assign(vol->record_size, 0);
    h->cache.clear();
    h->root_changed = false;
    if (fsck_mft_read_record(vol, h->record, h->rec.data(), 0) != 0 || !fsck_rec_sane(h->rec.data(), h->rec.size()))
      return -1;
    uint8_t* root = root_attr(h);
    if (!root || fsck_attr_nonres(root) || fsck_attr_value_len(root) < sizeof(ntfs_index_root)) return -1;
    h->block_size = FSCK_GET(ntfs_index_root, index_block_size, root + fsck_attr_value_ofs(root));
    if (h->block_size < 512 || h->block_size > 65536 || (h->block_size & (h->block_size - 1))) h->alloc = nullptr;
    for (uint64_t done = 0; done < limit; done++) {
      location loc;
      int found = find_bad(h, -1, 0, &loc);
      if (found < 0) return -1;  // malformed: left for the rebuild, silently
      if (found == 0) break;
      if (act(loc) != 0) return -1;
      (*count)++;
    }
    return write_back(h);
  });
}

}  // namespace

int fsck_idx_remove_bad(fsck_idx_handle* h, uint64_t limit, uint64_t* count) {
  return each_bad(h, limit, count, [h](const location& loc) {
    int rc = (fsck_ie_flags(loc.entry) & INDEX_ENTRY_NODE) ? remove_node_entry(h, loc) : replace(h, loc, nullptr, 0);
    if (rc != 0) fsck_out_printf("Index in record 0x%llx: cannot remove an entry here.\n", static_cast<ull>(h->record));
    return rc;
  });
}

int fsck_idx_mend_bad(fsck_idx_handle* h, uint64_t limit, uint64_t* count) {
  return each_bad(h, limit, count, [h](const location& loc) {
    // A mend that leaves the entry bad would find it again: it stops here.
    if (!h->mend(h->vol, h, loc.entry) || h->bad(h->vol, h, loc.entry)) return -1;
    if (loc.block < 0)
      h->root_changed = true;
    else
      h->cache[static_cast<size_t>(loc.block)].changed = true;
    return 0;
  });
}
