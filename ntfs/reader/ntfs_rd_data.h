// File data of the read-only reader: plain, sparse and resident data,
// LZNT1-compressed attributes, files compressed by Windows' WOF file provider
// (a reparse point plus the named stream "WofCompressedData"), the refusal to
// invent data for offline (deduplicated or cloud) files, and device extents
// for files whose data lies plainly on the device.

#ifndef QM_NTFS_READER_NTFS_RD_DATA_H_
#define QM_NTFS_READER_NTFS_RD_DATA_H_

#include <cstdint>

#include "ntfs/reader/ntfs_reader.h"

struct ntfs_rd_stat;

// One device extent of a file (filled by `qntfs_koio_extent`).
struct qntfs_extent {
  uint64_t file_offset;
  uint64_t device_offset;  // 0 for a hole
  uint64_t length;         // at most 0xFFFFFFFF
  uint8_t hole;
};

// Reads from the file's unnamed $DATA (`data`, found on `inode`):
// offset + len must lie within the data size.  WOF files decode their chunks;
// offline files whose clusters are absent give EIO instead of zeros.
int ntfs_rd_file_read(ntfs_reader* reader, const ntfs_reader_inode* inode, const ntfs_reader_attr* data,
                   uint64_t offset, void* buf, uint64_t len);

// The volume's read: clamps to the file size; *done gets the bytes read.
int qntfs_file_read(ntfs_reader* reader, uint64_t reference, uint64_t offset, void* buf, uint64_t len,
                    uint64_t* done);

// 1 or 0; errors count as 0.
int ntfs_rd_is_wof(ntfs_reader* reader, const ntfs_reader_inode* inode);
int ntfs_rd_is_offline(ntfs_reader* reader, const ntfs_reader_inode* inode);
int ntfs_rd_is_recall(ntfs_reader* reader, const ntfs_reader_inode* inode);

// Whether a regular file's data may be read through device extents: its
// unnamed $DATA goes into *attr (the caller closes it) and *eligible is 1
// when it is non-resident, neither compressed nor encrypted, and fully
// initialized.  Only status->mode is read.
int qntfs_koio_open(ntfs_reader* reader, uint64_t reference, const ntfs_rd_stat* status,
                    ntfs_reader_attr* attr, uint8_t* eligible);
// The device extent at `offset`, up to `limit` (and the data size).
int qntfs_koio_extent(const ntfs_reader_attr* attr, uint32_t cluster_size, uint64_t offset,
                      uint64_t limit, qntfs_extent* out);

#endif  // QM_NTFS_READER_NTFS_RD_DATA_H_
