/*
 * Maps a byte range of the file to the chunks that cover it and handles them one at a time. For
 * each chunk it reads the table entries that bound it, then the stored bytes, decodes them if
 * needed and copies the requested part to buf. The first half of the work area holds stored bytes
 * and the second half decoded ones, so nothing is allocated. An error midway can leave earlier
 * chunks already copied into buf.
 */
#include "ntfs/reader/ntfs_rd_wof.h"

#include <cstring>

#include "ntfs/layout/ntfs_compressed.h"
#include "ntfs/layout/ntfs_endian.h"
#include "ntfs/reader/ntfs_rd_lzx.h"
#include "ntfs/reader/ntfs_rd_xpress.h"
#include "platform/errno/qerrno.h"

namespace {

// Errors of the stream read other than ENOTSUP and ENOMEM become EIO.
int StreamError(int err) { return (err == Q_ENOTSUP || err == Q_ENOMEM) ? err : Q_EIO; }

int ReadEntry(const ntfs_rd_wof_stream* s, const ntfs_wof_table* t, uint64_t index, uint64_t* out) {
  uint8_t b[8] = {};
  const int err = s->read(s->ctx, ntfs_wof_entry_offset(t, index), b, t->entry_size);
  if (err != 0) return StreamError(err);
  *out = t->entry_size == 8 ? ntfs_get_le64(b) : ntfs_get_le32(b);
  return 0;
}

}  // namespace

int ntfs_rd_wof_read(const ntfs_rd_wof_stream* stream, uint32_t algorithm, uint64_t file_size,
                     uint64_t offset, uint8_t* buf, uint64_t len, uint8_t* work, size_t work_len) {
  const uint32_t chunk = ntfs_wof_chunk_size(algorithm);
  if (chunk == 0) return Q_ENOTSUP;
  if (stream == nullptr || stream->read == nullptr || work == nullptr ||
      work_len < NTFS_RD_WOF_WORK_SIZE || (buf == nullptr && len != 0)) {
    return Q_EIO;
  }
  // Compared by subtraction so that offset + len cannot overflow here or in the sums below.
  if (offset > file_size || len > file_size - offset) return Q_EIO;
  if (len == 0) return 0;
  ntfs_wof_table t;
  if (ntfs_wof_table_geometry(file_size, chunk, &t) != 0) return Q_EIO;
  if (stream->size < t.table_size) return Q_EIO;
  const uint64_t data_area = stream->size - t.table_size;
  uint8_t* stored = work;
  uint8_t* decoded = work + 32768;

  const uint64_t first = offset / chunk;
  const uint64_t last = (offset + len - 1) / chunk;
  for (uint64_t n = first; n <= last; n++) {
    // The table has no entry for the start of the first chunk or the end of the last; these
    // defaults stand in for them.
    uint64_t start = 0, end = data_area;
    int err;
    if (n > 0 && (err = ReadEntry(stream, &t, n - 1, &start)) != 0) return err;
    if (n + 1 < t.chunks && (err = ReadEntry(stream, &t, n, &end)) != 0) return err;
    const uint64_t chunk_start = n * chunk;
    const uint64_t decoded_size = file_size - chunk_start < chunk ? file_size - chunk_start : chunk;
    uint64_t stored_size;
    if (ntfs_wof_chunk_span(start, end, data_area, decoded_size, &stored_size) != 0) return Q_EIO;
    err = stream->read(stream->ctx, t.table_size + start, stored, static_cast<size_t>(stored_size));
    if (err != 0) return StreamError(err);
    const uint8_t* plain = stored;
    // Equal sizes are the only mark of a chunk stored plainly; there is no flag.
    if (stored_size != decoded_size) {
      const auto in_len = static_cast<size_t>(stored_size);
      const auto out_len = static_cast<size_t>(decoded_size);
      err = algorithm == NTFS_WOF_LZX32K ? ntfs_rd_lzx_decode(stored, in_len, decoded, out_len)
                                         : ntfs_rd_xpress_decode(stored, in_len, decoded, out_len);
      if (err != 0) return Q_EIO;
      plain = decoded;
    }
    // The requested part of this chunk.
    const uint64_t from = offset > chunk_start ? offset - chunk_start : 0;
    // With 4096-byte chunks, offset 4000 and len 200, chunk 0 gives bytes 4000..4095 to buf + 0
    // and chunk 1 gives its bytes 0..103 to buf + 96.
    const uint64_t to_end = offset + len - chunk_start;
    const uint64_t to = to_end < decoded_size ? to_end : decoded_size;
    std::memcpy(buf + (chunk_start + from - offset), plain + from, static_cast<size_t>(to - from));
  }
  return 0;
}
