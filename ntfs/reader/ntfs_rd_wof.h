// The reader's WOF chunk reader: reads a byte range of a file that Windows'
// overlay filter compressed, from its "WofCompressedData" stream.
//
// The stream holds a table of (N - 1) chunk end offsets (4 bytes each, 8 when
// the file is larger than 0xFFFFFFFF bytes; measured from the table's end),
// then N chunks, each the compressed (or, at full size, plain) form of
// chunk-size bytes of the file.  Only the chunks a request touches are read
// and decoded, and only the table entries that bound them.

#ifndef QM_NTFS_READER_NTFS_RD_WOF_H_
#define QM_NTFS_READER_NTFS_RD_WOF_H_

#include <cstddef>
#include <cstdint>

// The "WofCompressedData" stream as the caller reads it.
struct ntfs_rd_wof_stream {
  void* ctx;
  // Reads len bytes at offset of the stream; 0 or an errno.
  int (*read)(void* ctx, uint64_t offset, void* buf, size_t len);
  uint64_t size;  // the stream's data size
};

// Work area one read needs: one chunk of stored input and one decoded chunk.
inline constexpr size_t NTFS_RD_WOF_WORK_SIZE = 2 * 32768;

// Reads [offset, offset + len) of a file of file_size bytes compressed with
// WOF `algorithm` (0..3) into buf, using `work` (at least
// NTFS_RD_WOF_WORK_SIZE bytes).  Returns 0; Q_ENOTSUP for an unknown
// algorithm; Q_ENOMEM or Q_ENOTSUP as the stream read returns them; Q_EIO for
// everything else: a range outside the file, a table that does not fit in the
// stream, chunk bounds out of order or outside the data area, a chunk stored
// larger than it decodes, a chunk that does not decode, a failed stream read.
int ntfs_rd_wof_read(const ntfs_rd_wof_stream* stream, uint32_t algorithm, uint64_t file_size,
                     uint64_t offset, uint8_t* buf, uint64_t len, uint8_t* work, size_t work_len);

#endif  // QM_NTFS_READER_NTFS_RD_WOF_H_
