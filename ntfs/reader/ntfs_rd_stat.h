// File status, symbolic links and extended attributes of the read-only
// reader.
//
// One pass over a file's attribute records gathers what the host's
// attributes need.  Symbolic links come from Windows symbolic-link reparse
// points, Linux-subsystem symbolic-link reparse points, and files marked as
// links in their Finder information ("slnk"/"rhap").  Extended attributes are
// the Finder information ("com.apple.FinderInfo", from the stream
// "AFP_AfpInfo"), the resource fork ("com.apple.ResourceFork", the stream
// "AFP_Resource") and the file's other named streams under their own names.

#ifndef QM_NTFS_READER_NTFS_RD_STAT_H_
#define QM_NTFS_READER_NTFS_RD_STAT_H_

#include <cstdint>

#include "ntfs/reader/ntfs_reader.h"

// Modes.
inline constexpr uint32_t NTFS_RD_MODE_FILE = 0x81ED;     // regular, rwxr-xr-x
inline constexpr uint32_t NTFS_RD_MODE_DIR = 0x41ED;      // directory, rwxr-xr-x
inline constexpr uint32_t NTFS_RD_MODE_SYMLINK = 0xA1FF;  // symbolic link, rwxrwxrwx

// BSD file flags (host values).
inline constexpr uint32_t NTFS_RD_UF_IMMUTABLE = 0x2;
inline constexpr uint32_t NTFS_RD_UF_HIDDEN = 0x8000;
inline constexpr uint32_t NTFS_RD_SF_ARCHIVED = 0x10000;

struct ntfs_rd_stat {
  uint64_t reference;  // sequence number << 48 | record number
  uint64_t size;       // data size; a directory's index allocation; a link's target length
  uint64_t allocated;  // allocated (compressed) size; 0 for a link
  uint32_t mode;
  uint32_t nlink;       // the record's link count; 1 for directories
  uint32_t attributes;  // $STANDARD_INFORMATION attributes (+0x2 when Finder-invisible)
  uint32_t flags;       // BSD file flags
  int64_t birthtime_ns;
  int64_t mtime_ns;
  int64_t ctime_ns;
  int64_t atime_ns;
  uint8_t resident;
  uint8_t compressed;
  uint8_t encrypted;
  uint8_t sparse;
  uint8_t reparse;
  // Filled only by ntfs_rd_entry_get (ntfs_rd_getattr leaves these untouched).
  uint64_t parent;  // parent record number from the first $FILE_NAME
  uint64_t data_size;
  uint64_t initialized_size;
  uint16_t data_flags;
  uint8_t data_resident;
  uint8_t direct;  // the data may be read through device extents
};

// The full status.  When `data` is given it is zeroed and, for a file,
// receives the unnamed $DATA (the caller closes it).  On failure the status
// may be partly filled.
int ntfs_rd_entry_get(ntfs_reader* reader, uint64_t reference, ntfs_rd_stat* out, ntfs_reader_attr* data);
// The mode that ntfs_rd_entry_get gives, with the same errors, for callers
// that need only the type (a listing of names): a plain file of one record
// is told from one walk over its attributes without copying them; any other
// record goes through the full status pass.
int ntfs_rd_entry_mode(ntfs_reader* reader, uint64_t reference, uint32_t* mode);
// The same from the record's bytes as the caller read them from the device
// (record_size bytes at ntfs_rd_mft_record_offset of `reference`, not fixed
// up; they are not changed): no read of the base record where $MFT holds
// it as plain device bytes, else (or for null bytes) ntfs_rd_entry_mode.
// The caller answers for the bytes being the device's at that offset.
int ntfs_rd_entry_mode_of(ntfs_reader* reader, uint64_t reference, const uint8_t* device_bytes, uint32_t* mode);
// Full status passes (every attribute gathered and copied) made by the
// calling thread so far, for every call above that makes one.
uint64_t ntfs_rd_status_pass_count();
// The status without $FILE_NAME: fills the fields up to `reparse`; on
// failure *out is untouched.
int ntfs_rd_getattr(ntfs_reader* reader, uint64_t reference, ntfs_rd_stat* out);
// A link's target: min(buf_len, length) bytes copied, NUL-terminated when
// shorter than buf_len; *length (optional) gets the target length.  A null
// buffer with buf_len 0 only reports the length.  EINVAL for a non-link.
int ntfs_rd_readlink(ntfs_reader* reader, uint64_t reference, char* buf, uint64_t buf_len,
                  uint64_t* length);
// The 32 bytes of Finder information, with the invisible bit following the
// hidden attribute in `attributes`.
int ntfs_rd_finderinfo(ntfs_reader* reader, const ntfs_reader_inode* inode, uint32_t attributes,
                    uint8_t encrypted, uint8_t out[32]);
// An extended attribute.  Without a buffer *length gets its size; with one,
// *length is the room in and the size out; ERANGE when it does not fit
// (except for the resource fork, which is read in part).  ENOATTR when absent.
int ntfs_rd_getxattr(ntfs_reader* reader, uint64_t reference, const char* name, void* buf,
                  uint64_t* length);
// NUL-separated names; *length is the room in and the total out (ERANGE when
// the buffer was too small; the names that fit whole are in it).
int ntfs_rd_listxattr(ntfs_reader* reader, uint64_t reference, char* buf, uint64_t* length);

#endif  // QM_NTFS_READER_NTFS_RD_STAT_H_
