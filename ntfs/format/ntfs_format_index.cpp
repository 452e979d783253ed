// Index roots, entries and blocks of a new volume, written through
// ntfs_index_root, ntfs_index_entry and ntfs_index_block.

#include <cstring>

#include "ntfs/format/ntfs_format_internal.h"
#include "ntfs/layout/ntfs_index.h"
#include "ntfs/layout/ntfs_mft_record.h"
#include "ntfs/layout/ntfs_usa.h"
#include "platform/errno/qerrno.h"

namespace ntfs_fmt {
namespace {

// Writes the end entry at `at`: 16 bytes, or 24 with room for a child VCN.
void EndEntry(uint8_t* at, bool with_child) {
  // Only length and flags are set, so `at` must already be zero. The child VCN in the last 8 bytes
  // of a 24-byte entry then stays 0, the VCN of the block that IndexBlock fills.
  auto* e = reinterpret_cast<ntfs_index_entry*>(at);
  e->length = with_child ? 24 : 16;
  e->flags = with_child ? INDEX_ENTRY_END | INDEX_ENTRY_NODE : INDEX_ENTRY_END;
}

}  // namespace

std::vector<uint8_t> IndexRoot(uint32_t type, uint32_t collation, uint8_t clusters_per_block, bool large,
                               const std::vector<uint8_t>& entries) {
  const uint32_t end_length = large ? 24 : 16;
  // Counted from the index header, not from the start of the value. Without entries a small index
  // gives 16 + 16 = 32 in a 48-byte value, a large one 16 + 24 = 40 in 56 bytes.
  const uint32_t index_length =
      static_cast<uint32_t>(sizeof(ntfs_index_header) + entries.size() + end_length);
  std::vector<uint8_t> v(offsetof(ntfs_index_root, index) + index_length, 0);
  auto* root = reinterpret_cast<ntfs_index_root*>(v.data());
  root->type = type;
  root->collation_rule = collation;
  root->index_block_size = kIndexBlockSize;
  root->clusters_per_index_block = clusters_per_block;
  root->index.entries_offset = sizeof(ntfs_index_header);
  root->index.index_length = index_length;
  root->index.allocated_size = index_length;
  root->index.flags = large ? INDEX_NODE : 0;
  if (!entries.empty()) std::memcpy(v.data() + sizeof(ntfs_index_root), entries.data(), entries.size());
  EndEntry(v.data() + sizeof(ntfs_index_root) + entries.size(), large);
  return v;
}

// Entries land in call order with no sorting, so the caller must add names in the index's
// collation order.
void AppendNameEntry(std::vector<uint8_t>& out, uint64_t mref, const std::vector<uint8_t>& file_name) {
  const uint32_t length = ntfs_index_dir_entry_size(static_cast<uint32_t>(file_name.size()), false);
  const size_t at = out.size();
  out.resize(at + length, 0);
  // Taken after the resize, which may move the buffer and would leave an earlier pointer dangling.
  auto* e = reinterpret_cast<ntfs_index_entry*>(&out[at]);
  e->indexed_file = mref;
  e->length = static_cast<uint16_t>(length);
  e->key_length = static_cast<uint16_t>(file_name.size());
  std::memcpy(&out[at + NTFS_INDEX_ENTRY_HEADER_SIZE], file_name.data(), file_name.size());
}

// The caller must choose offsets so that the key ends by data_offset and the data by `length`. For
// $SDH the key fills bytes 16 to 23 and the data 24 to 43; the resize leaves 44 to 47 zero.
void AppendViewEntry(std::vector<uint8_t>& out, const void* key, uint32_t key_length, const void* data,
                     uint32_t data_length, uint32_t data_offset, uint32_t length) {
  const size_t at = out.size();
  out.resize(at + length, 0);
  auto* e = reinterpret_cast<ntfs_index_entry*>(&out[at]);
  e->view.data_offset = static_cast<uint16_t>(data_offset);
  e->view.data_length = static_cast<uint16_t>(data_length);
  e->length = static_cast<uint16_t>(length);
  e->key_length = static_cast<uint16_t>(key_length);
  std::memcpy(&out[at + NTFS_INDEX_ENTRY_HEADER_SIZE], key, key_length);
  std::memcpy(&out[at + data_offset], data, data_length);
}

// `block` must come in zeroed: fields not set here, such as the VCN, keep what they held. Q_ENOSPC
// is returned before anything is written.
int IndexBlock(uint8_t* block, uint32_t entries_offset, const std::vector<uint8_t>& entries) {
  const uint32_t first = NTFS_INDEX_BLOCK_HEADER_SIZE + entries_offset;
  // The entries, the end entry and the last unit's sequence word must fit.
  if (first + entries.size() + 16 > kIndexBlockSize - 8) return Q_ENOSPC;
  auto* b = reinterpret_cast<ntfs_index_block*>(block);
  b->magic = NTFS_MAGIC_INDX;
  b->usa_ofs = NTFS_INDEX_BLOCK_USA_OFFSET;
  // One word for the sequence number and one per 512-byte unit: 4096 / 512 + 1 = 9.
  b->usa_count = kIndexBlockSize / NTFS_BLOCK_SIZE + 1;
  b->index.entries_offset = entries_offset;
  b->index.allocated_size = kIndexBlockSize - NTFS_INDEX_BLOCK_HEADER_SIZE;
  if (!entries.empty()) std::memcpy(block + first, entries.data(), entries.size());
  uint8_t* end = block + first + entries.size();
  EndEntry(end, false);
  // Includes the gap before the first entry. The two 48-byte $SDH entries start at 64, so this is
  // 64 + 96 + 16 - 24 = 152.
  b->index.index_length = static_cast<uint32_t>(end + 16 - block - NTFS_INDEX_BLOCK_HEADER_SIZE);
  // The array holds 0 here, so the stamp gives update sequence number 1.
  ntfs_usa_stamp_before_write(block, kIndexBlockSize);
  return 0;
}

}  // namespace ntfs_fmt
