// An index node: the first byte picks the index kind, the collation rule and
// whether the node is the root; the rest is an "INDX" block (or, for the root,
// an index root value).  Entries that pass the walk are collated pairwise.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "ntfs/layout/ntfs_collate.h"
#include "ntfs/layout/ntfs_index.h"
#include "ntfs/layout/ntfs_usa.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 65537) return 0;
  static const uint32_t kRules[] = {COLLATION_BINARY, COLLATION_FILENAME, COLLATION_NTOFS_ULONG,
                                    COLLATION_NTOFS_SID, COLLATION_NTOFS_SECURITY_HASH,
                                    COLLATION_NTOFS_ULONGS, COLLATION_UNICODE_STRING, 0x20};
  const uint8_t sel = data[0];
  const uint32_t rule = kRules[sel & 7];
  const bool root = (sel & 8) != 0;
  const ntfs_index_kind kind = rule == COLLATION_FILENAME ? NTFS_INDEX_DIRECTORY : NTFS_INDEX_VIEW;
  std::vector<uint8_t> b(data + 1, data + size);
  const uint8_t* ih;
  size_t ih_len;
  if (root) {
    if (b.size() < sizeof(ntfs_index_root)) return 0;
    ih = b.data() + 16;
    ih_len = b.size() - 16;
  } else {
    if (ntfs_usa_check_after_read(b.data(), b.size()) != 0) return 0;
    if (b.size() < sizeof(ntfs_index_block)) return 0;
    ih = b.data() + 24;
    ih_len = b.size() - 24;
  }
  const ntfs_index_entry* entries[64];
  size_t count = 0;
  const int r = ntfs_index_node_walk(ih, ih_len, kind, rule, root, entries, 64, &count);
  if (r == NTFS_INDEX_NODE_OK || r == NTFS_INDEX_NODE_EMPTY_LEAF) {
    const uint8_t* end = ih + reinterpret_cast<const ntfs_index_header*>(ih)->index_length;
    for (size_t i = 0; i < count; i++) {
      const uint8_t* e = reinterpret_cast<const uint8_t*>(entries[i]);
      if (!ntfs_index_entry_check(e, ih, end)) __builtin_trap();
      ntfs_index_entry_check_filename(e, ih, end);
      if (entries[i]->flags & INDEX_ENTRY_NODE) (void)ntfs_index_entry_child_vcn(entries[i]);
      if (i + 1 < count && !(entries[i + 1]->flags & INDEX_ENTRY_END)) {
        int res;
        ntfs_collate(rule, ntfs_index_entry_key(entries[i]), entries[i]->key_length,
                     ntfs_index_entry_key(entries[i + 1]), entries[i + 1]->key_length, nullptr, 0, &res);
      }
    }
  }
  return 0;
}
