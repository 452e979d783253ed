// The read-only NTFS reader: volume open, MFT records and attributes.
//
// A small, self-contained reader that shares no code with the read-write
// driver.  It is handed I/O callbacks (`ntfs_rd_io_ops`), checks the boot
// sector, bootstraps $MFT (including $MFT's own attribute list), loads
// $UpCase, $Volume and $Bitmap, and then reads MFT records and attributes on
// request.  Directories, file data, status and the volume state probe are
// built on top of it (ntfs_rd_dir.h, ntfs_rd_data.h, ntfs_rd_stat.h,
// ntfs_rd_probe.h).
//
// Conventions:
//  - Names: everything the reader exports starts with `ntfs_rd_` (`NTFS_RD_`
//    for constants), `ntfs_reader` for the handle and its records, or `qntfs_`
//    for the block cache and the module's helpers; bare `ntfs_` names belong
//    to the read-write driver, which links into the same process.
//  - Every function returns 0 or a platform errno (platform/errno/qerrno.h).
//    Malformed on-disk structures give EIO; a boot sector that is not NTFS,
//    an extent record opened as an inode and bad arguments EINVAL; a missing
//    or free record ENOENT (but not where ENOENT means the end of a listing
//    or a missing name: ntfs_rd_dir.h); a reference of another generation ESTALE; size
//    limits EFBIG; allocation failures ENOMEM; unsupported layouts ENOTSUP.
//  - All memory is taken and returned through the `alloc` and `free`
//    callbacks.  The reader keeps no global state apart from two per-thread
//    counters (the device read count here and the bulk depth of the cache).
//  - Every offset and length read from disk is checked before use; a hostile
//    image yields an error for the object concerned, never a crash or a hang.
//
// Threading: after `ntfs_rd_open` returns, the handle never changes; any number
// of threads may use it at once as long as each call has its own inode and
// attribute records.  The callbacks must be callable from several threads.

#ifndef QM_NTFS_READER_NTFS_READER_H_
#define QM_NTFS_READER_NTFS_READER_H_

#include <cstdint>

#include "platform/errno/qerrno.h"

// Device and memory callbacks, copied into the handle by `ntfs_rd_open`.
struct ntfs_rd_io_ops {
  void* ctx;  // given back to every callback
  // Reads len bytes of the device at a byte offset: 0 or a positive errno; a
  // negative result is taken as EIO.
  int (*read)(void* ctx, uint64_t offset, void* buf, uint64_t len);
  void* (*alloc)(void* ctx, uint64_t size);  // memory or null
  void (*free)(void* ctx, void* p);
  void (*log)(void* ctx, const char* text);  // optional: one line of text
  // Optional: the bytes the device holds.  Where it is given, a damaged
  // primary boot sector gives way to the backup in the device's last sector.
  uint64_t device_size;
  // Optional: `read` for bytes the handle keeps once read and never asks for
  // again (the open's $UpCase table and its count of $Bitmap), so that a
  // cache behind `read` need not hold them too; buf is never read after a
  // failure.  Without it, `read`.
  int (*read_once)(void* ctx, uint64_t offset, void* buf, uint64_t len);
};

// Volume geometry and facts, filled once by `ntfs_rd_open`.
struct ntfs_rd_info {
  uint32_t sector_size;     // bytes per sector from the boot sector
  uint32_t cluster_size;    // bytes per cluster
  uint32_t record_size;     // MFT record size
  uint32_t index_size;      // index block size from the boot sector
  uint64_t total_clusters;  // number of sectors / sectors per cluster
  uint64_t free_clusters;   // clusters whose $Bitmap bit is clear
  uint64_t serial;          // volume serial number (boot sector byte 0x48)
  uint16_t flags;           // $VOLUME_INFORMATION flags (bit 0: dirty)
  uint8_t major;            // NTFS major version
  uint8_t minor;            // NTFS minor version
  char name[4096];          // volume label as NUL-terminated UTF-8; "" if none
};

// One run of a decoded runlist.  A hole has no clusters on the device (its
// lcn is meaningless).
struct ntfs_reader_run {
  int64_t vcn;
  int64_t length;  // clusters, at least 1
  int64_t lcn;
  uint8_t hole;
};

// An attribute as parsed from one attribute record (`ntfs_rd_attr_next`) or as
// merged over all its extents (`ntfs_rd_attr_find`).  Storage belongs to the
// caller; all zero when empty; emptied by `ntfs_rd_attr_close`.
struct ntfs_reader_attr {
  uint32_t type;
  uint16_t flags;  // compression method in bits 0-7, 0x4000 encrypted, 0x8000 sparse
  uint16_t name[255];
  uint8_t name_len;
  uint8_t compression_unit;
  uint8_t resident;
  uint8_t value_owned;  // value is an owned copy (else it points into an inode's records)
  uint8_t* value;       // resident attributes only
  uint64_t data_size;
  uint64_t initialized_size;
  // For a non-resident attribute with compression or sparse flags, the
  // compressed size; else the allocated size (0 for resident attributes).
  uint64_t allocated_size;
  ntfs_reader_run* runs;
  uint64_t run_count;
  // Internal bookkeeping of the parse and the merge.
  uint64_t run_capacity;
  int64_t lowest_vcn;
  int64_t highest_vcn;
  uint8_t has_sizes;  // the extent that carries the sizes has been seen
};

// An opened inode: the base record followed by every extent record named by
// its attribute list, each `record_size` bytes and already fixed up.
// Storage belongs to the caller; all zero when empty.
struct ntfs_reader_inode {
  uint8_t* records;
  uint32_t record_count;
  uint64_t mft_no;  // 48-bit record number
  // Internal: record numbers of the loaded records and the buffers' capacity.
  uint64_t* record_numbers;
  uint32_t record_capacity;
};

// The reader handle.  Created by `ntfs_rd_open`, released by `ntfs_rd_close`;
// never changes in between (apart from its internal, locked directory
// cache).  Other reader files read its fields; callers
// outside the reader use the functions below.
struct ntfs_reader {
  ntfs_rd_io_ops ops;
  ntfs_rd_info info;
  ntfs_reader_attr mft;  // unnamed $DATA of $MFT with its complete runlist
  uint16_t* upcase;      // $UpCase table
  uint32_t upcase_len;   // in UTF-16 units
  uint64_t hidden[8];    // record numbers that listings and lookups never return
  uint32_t hidden_count;
  // Internal: set while `ntfs_rd_open` bootstraps $MFT.
  uint8_t opening;
  // Internal: set while `ntfs_rd_open` reads what it keeps (ops.read_once).
  uint8_t reading_once;
  // Internal: the decoded indexes of recently used directories (a small,
  // bounded cache with its own lock; null when it could not be made).
  void* dir_cache;
};

// MFT record numbers of the system files.
enum : uint64_t {
  NTFS_RD_MFT = 0,
  NTFS_RD_LOGFILE = 2,
  NTFS_RD_VOLUME = 3,
  NTFS_RD_ROOT = 5,
  NTFS_RD_BITMAP = 6,
  NTFS_RD_UPCASE = 10,
  NTFS_RD_EXTEND = 11,
};

// Opens a volume; on success *out receives the handle, else null.
int ntfs_rd_open(const ntfs_rd_io_ops* ops, ntfs_reader** out);
// Null is ignored.
void ntfs_rd_close(ntfs_reader* reader);
ntfs_rd_info* ntfs_rd_volume_info(ntfs_reader* reader);
// Device reads issued by the calling thread through the reader so far.
uint64_t ntfs_rd_read_count();

// `alloc` with a size of 0 raised to 1; `free` ignoring null.
void* ntfs_rd_alloc(ntfs_reader* reader, uint64_t size);
void ntfs_rd_free(ntfs_reader* reader, void* p);

// Multi-sector fixup of a protected block in place (512-byte strides).
int ntfs_rd_fixup(ntfs_reader* reader, uint8_t* buf, uint64_t len);
// Reads and checks one MFT record into buf (record_size bytes).
int ntfs_rd_record_read(ntfs_reader* reader, uint64_t reference, uint8_t* buf);
// Device byte offset of an MFT record.
int ntfs_rd_mft_record_offset(ntfs_reader* reader, uint64_t reference, uint64_t* out);

int ntfs_rd_inode_open(ntfs_reader* reader, uint64_t reference, ntfs_reader_inode* inode);
void ntfs_rd_inode_close(ntfs_reader* reader, ntfs_reader_inode* inode);

// The whole attribute of a type and name (exact match; null name with length
// 0 for unnamed), with all its extents merged.
int ntfs_rd_attr_find(ntfs_reader* reader, const ntfs_reader_inode* inode, uint32_t type,
                   const uint16_t* name, uint32_t name_len, ntfs_reader_attr* attr);
// The next attribute record of the inode, one extent at a time; ENOENT after
// the last.  *cursor is record index * record_size + byte offset; 0 starts
// at the first attribute of the base record.
int ntfs_rd_attr_next(ntfs_reader* reader, const ntfs_reader_inode* inode, uint64_t* cursor,
                   ntfs_reader_attr* attr);
// Reads len bytes at offset of the attribute's value.  Past the initialized
// size reads zeros; past the data size is EINVAL; encrypted data EACCES.
int ntfs_rd_attr_read(ntfs_reader* reader, const ntfs_reader_attr* attr, uint64_t offset, void* buf,
                   uint64_t len);
void ntfs_rd_attr_close(ntfs_reader* reader, ntfs_reader_attr* attr);

// NTFS time (100 ns units since 1601) to nanoseconds since 1970, saturating.
int64_t ntfs_rd_time(ntfs_reader* reader, uint64_t t);

// File counts for volume statistics: total files and free files.
int qntfs_file_counts(ntfs_reader* reader, uint64_t* files, uint64_t* free_files);

#endif  // QM_NTFS_READER_NTFS_READER_H_
