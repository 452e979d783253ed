/*
 * Validates the metadata of a WOF-compressed file without decoding any chunk. The reparse data
 * yields the algorithm and chunk size, the chunk size and file size give the layout of the chunk
 * table, and two table entries give the stored span of one chunk. Each function returns 0 or an
 * error and writes its outputs only on success.
 */
#include "ntfs/layout/ntfs_compressed.h"

#include "platform/errno/qerrno.h"

int ntfs_wof_reparse_parse(const uint8_t* buf, size_t len, uint32_t* algorithm,
                           uint32_t* chunk_size) {
  if (buf == nullptr || len < sizeof(ntfs_wof_reparse)) return Q_EIO;
  const auto* r = reinterpret_cast<const ntfs_wof_reparse*>(buf);
  if (r->reparse_tag != IO_REPARSE_TAG_WOF || r->reparse_data_length != NTFS_WOF_REPARSE_DATA_LENGTH ||
      r->reserved != 0 || r->wof_version != NTFS_WOF_VERSION) {
    return Q_EIO;
  }
  if (r->provider != NTFS_WOF_PROVIDER_FILE) return Q_ENOTSUP;
  if (r->file_provider_version != NTFS_WOF_FILE_PROVIDER_VERSION) return Q_EIO;
  const uint32_t k = ntfs_wof_chunk_size(r->algorithm);
  if (k == 0) return Q_ENOTSUP;
  if (algorithm) *algorithm = r->algorithm;
  if (chunk_size) *chunk_size = k;
  return 0;
}

int ntfs_wof_table_geometry(uint64_t size, uint32_t chunk_size, ntfs_wof_table* out) {
  if (chunk_size == 0 || out == nullptr) return Q_EINVAL;
  // Rounds up through the remainder because adding chunk_size - 1 to size could wrap; 8193 / 4096
  // gives 2, plus 1.
  out->chunks = size / chunk_size + (size % chunk_size ? 1 : 0);
  out->entry_size = size > 0xFFFFFFFFull ? 8 : 4;
  out->table_size = out->chunks > 1 ? (out->chunks - 1) * out->entry_size : 0;
  return 0;
}

int ntfs_wof_chunk_span(uint64_t start, uint64_t end, uint64_t data_area, uint64_t decoded,
                        uint64_t* stored) {
  // Testing start <= end first keeps end - start from wrapping.
  if (start > end || end > data_area || end - start > decoded) return Q_EINVAL;
  if (stored) *stored = end - start;
  return 0;
}
