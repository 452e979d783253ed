/*
 * Checks index nodes and root values in memory without copying or changing them. EntryInNode is
 * the bounds test behind both single-entry checks, and the walk applies it to each entry before it
 * looks at key shape, node flags and view data. The walk hands back pointers into the caller's
 * buffer, so they are valid only while that buffer is. The root check covers the root's own fields
 * and the used length, and leaves the entries to the walk.
 */
#include "ntfs/layout/ntfs_index.h"

namespace {

// Entry bounds shared by the single-entry checks.
bool EntryInNode(const uint8_t* e, const uint8_t* node_start, const uint8_t* node_end) {
  if (e == nullptr || node_start == nullptr || node_end == nullptr) return false;
  // The 16-byte entry header must fit before its length fields can be read.
  if (e < node_start || e >= node_end || node_end - e <= 15) return false;
  const auto* ie = reinterpret_cast<const ntfs_index_entry*>(e);
  if (ie->length < NTFS_INDEX_ENTRY_HEADER_SIZE) return false;
  if (ie->length > node_end - e) return false;
  if (uint32_t{ie->key_length} + NTFS_INDEX_ENTRY_HEADER_SIZE > ie->length) return false;
  return true;
}

// Requires an entry that passed EntryInNode. The minimum of 66 comes first so that byte 64, the
// name length, lies inside the key; a name of 3 units then needs 66 + 6 = 72 bytes.
bool FilenameKeyOk(const ntfs_index_entry* ie) {
  if (ie->key_length < NTFS_INDEX_FILENAME_KEY_MIN) return false;
  const uint8_t name_len = ntfs_index_entry_key(ie)[64];
  return ie->key_length >= NTFS_INDEX_FILENAME_KEY_MIN + 2u * name_len;
}

}  // namespace

bool ntfs_index_entry_check(const uint8_t* e, const uint8_t* node_start, const uint8_t* node_end) {
  return EntryInNode(e, node_start, node_end);
}

bool ntfs_index_entry_check_filename(const uint8_t* e, const uint8_t* node_start,
                                     const uint8_t* node_end) {
  if (!EntryInNode(e, node_start, node_end)) return false;
  const auto* ie = reinterpret_cast<const ntfs_index_entry*>(e);
  if (ie->flags & INDEX_ENTRY_END) return true;
  return FilenameKeyOk(ie);
}

int ntfs_index_node_walk(const uint8_t* ih, size_t ih_len, ntfs_index_kind kind,
                         uint32_t collation_rule, bool is_root, const ntfs_index_entry** entries,
                         size_t max_entries, size_t* count) {
  // Cleared before the first check, so a node refused for its header reports 0 entries.
  if (count) *count = 0;
  if (ih == nullptr || ih_len < sizeof(ntfs_index_header)) return NTFS_INDEX_NODE_CORRUPT;
  const auto* h = reinterpret_cast<const ntfs_index_header*>(ih);
  // Bounding index_length by ih_len keeps the end pointer inside the caller's bytes, and bounding
  // entries_offset by index_length keeps the first entry from starting past that end.
  if (h->entries_offset < sizeof(ntfs_index_header) || h->index_length > h->allocated_size ||
      h->index_length > ih_len || h->entries_offset > h->index_length) {
    return NTFS_INDEX_NODE_CORRUPT;
  }
  const bool node = (h->flags & INDEX_NODE) != 0;
  const bool ulong_keys = kind == NTFS_INDEX_VIEW &&
                          (collation_rule == COLLATION_NTOFS_ULONG ||
                           collation_rule == COLLATION_NTOFS_SECURITY_HASH ||
                           collation_rule == COLLATION_NTOFS_ULONGS);
  const uint8_t* end = ih + h->index_length;
  const uint8_t* p = ih + h->entries_offset;
  size_t n = 0;
  for (;;) {
    // 1-2: inside the node.
    if (!EntryInNode(p, ih, end)) return NTFS_INDEX_NODE_CORRUPT;
    const auto* ie = reinterpret_cast<const ntfs_index_entry*>(p);
    const bool is_end = (ie->flags & INDEX_ENTRY_END) != 0;
    // 3-4: key shape.
    if (!is_end) {
      if (kind == NTFS_INDEX_DIRECTORY && !FilenameKeyOk(ie)) return NTFS_INDEX_NODE_CORRUPT;
      if (ulong_keys && (ie->key_length & 3) != 0) return NTFS_INDEX_NODE_CORRUPT;
    }
    // 5: agreement with the node header.
    if (node) {
      // The 24 is the 16-byte header plus the 8-byte child VCN, which must not overlap the key. A
      // key of 72 bytes therefore needs a length of at least 96.
      if (!(ie->flags & INDEX_ENTRY_NODE) || ie->length < uint32_t{ie->key_length} + 24) {
        return NTFS_INDEX_NODE_CORRUPT;
      }
    } else if (ie->flags & INDEX_ENTRY_NODE) {
      return NTFS_INDEX_NODE_CORRUPT;
    }
    // 6: view data.
    if (kind == NTFS_INDEX_VIEW && !is_end && ie->view.data_length != 0) {
      if (ie->view.data_offset < uint32_t{ie->key_length} + 16 ||
          uint32_t{ie->view.data_offset} + ie->view.data_length > ie->length) {
        return NTFS_INDEX_NODE_CORRUPT;
      }
    }
    // 7: room in the caller's array.
    if (n >= max_entries) return NTFS_INDEX_NODE_TOO_MANY;
    if (entries) entries[n] = ie;
    n++;
    if (count) *count = n;
    if (is_end) break;
    p += ie->length;  // length >= 16: progress
  }
  // The loop is left only through an end entry, so n == 1 means the node has no keys. An inner
  // node may look like this, since its end entry still carries a child.
  if (!is_root && !node && n == 1) return NTFS_INDEX_NODE_EMPTY_LEAF;
  return NTFS_INDEX_NODE_OK;
}

ntfs_index_root_verdict ntfs_index_root_check(const uint8_t* value, size_t value_len, ntfs_index_kind kind) {
  if (value == nullptr || value_len < sizeof(ntfs_index_root)) return NTFS_INDEX_ROOT_TOO_SHORT;
  const auto* r = reinterpret_cast<const ntfs_index_root*>(value);
  // index_length counts from the index header, 16 bytes into the value. The 64-bit sum keeps a
  // length near 0xFFFFFFFF from wrapping to a small number.
  if (uint64_t{r->index.index_length} + 16 > value_len) return NTFS_INDEX_ROOT_TOO_SHORT;
  if (kind == NTFS_INDEX_DIRECTORY) {
    if (r->type != 0x30) return NTFS_INDEX_ROOT_NOT_FILENAME_TYPE;
    if (r->collation_rule != COLLATION_FILENAME) return NTFS_INDEX_ROOT_NOT_FILENAME_RULE;
  } else {
    if (r->type != 0) return NTFS_INDEX_ROOT_VIEW_TYPE;
    const uint32_t c = r->collation_rule;
    if (c != COLLATION_BINARY && (c < COLLATION_NTOFS_ULONG || c > COLLATION_NTOFS_ULONGS)) {
      return NTFS_INDEX_ROOT_VIEW_RULE;
    }
  }
  const uint32_t bs = r->index_block_size;
  // A power of two has a single bit set, so 4096 & 4095 is 0 while 3000 & 2999 is 2992. Zero would
  // pass the bit test and needs its own check.
  if (bs == 0 || (bs & (bs - 1)) != 0) return NTFS_INDEX_ROOT_BLOCK_NOT_POW2;
  if (bs < 512) return NTFS_INDEX_ROOT_BLOCK_TOO_SMALL;
  if (bs > NTFS_INDEX_MAX_BLOCK_SIZE) return NTFS_INDEX_ROOT_BLOCK_TOO_LARGE;
  return NTFS_INDEX_ROOT_OK;
}
