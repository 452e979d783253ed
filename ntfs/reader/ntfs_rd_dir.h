// Directories of the read-only reader: listing with cookies, lookup by name
// and path resolution over a directory's "$I30" index.
//
// Listings are a flat scan of the index nodes (the root, then the allocation
// blocks in ascending order); entries come out in key order only within each
// node.  System files (records 0 to 15), the reader's hidden references
// ($Extend and its children) and DOS-namespace names are never listed; the
// first two are never found either.

#ifndef QM_NTFS_READER_NTFS_RD_DIR_H_
#define QM_NTFS_READER_NTFS_RD_DIR_H_

#include <cstdint>

#include "ntfs/reader/ntfs_reader.h"
#include "ntfs/reader/qntfs_cache.h"

// One directory entry, taken from the index entry's $FILE_NAME key (not from
// the file's own record).
struct ntfs_rd_dirent {
  uint64_t reference;  // 48-bit record number, 16-bit sequence number
  uint64_t parent;     // the key's parent directory reference
  char name[4096];     // NUL-terminated UTF-8
  uint16_t uname[255];  // the name as stored
  uint8_t name_len;    // units in uname
  uint8_t namespace_id;  // 0 POSIX, 1 Win32, 2 DOS, 3 Win32 and DOS
  uint64_t allocated;
  uint64_t size;
  int64_t birthtime_ns;
  int64_t mtime_ns;
  int64_t ctime_ns;
  int64_t atime_ns;
  uint32_t attributes;
  uint32_t reparse_tag;
};

// The end of a directory in a cookie.
inline constexpr uint64_t NTFS_RD_COOKIE_END = ~0ull;

// Batch callback: a non-zero result refuses the entry (it is offered again
// by the next call).  `cookie` is this entry's position, `next` the one after.
typedef int (*ntfs_rd_dirent_fn)(void* handler, const ntfs_rd_dirent* entry, uint64_t cookie,
                              uint64_t next);

// The rule of every listing in this system (this one, the read-only
// volume's and the driver's): a listing reaches the end of its directory
// with every entry the index holds, or fails with EIO; ENOENT means the end
// and nothing else, and no error may read as the end.  Damage to one
// entry's own record costs that entry's attributes, never its directory:
// the entry is listed from its index key (and counted and logged once per
// directory with its record number by whoever reads the records).
//
// Delivers entries from *cookie on until fn refuses one (0, *cookie at the
// refused entry) or the directory ends (ENOENT, *cookie NTFS_RD_COOKIE_END).
// A directory whose record or index is missing is EIO.
int ntfs_rd_readdir_batch(ntfs_reader* reader, uint64_t dir, uint64_t* cookie, ntfs_rd_dirent_fn fn,
                       void* handler);
// One entry per call: 0 and *cookie after it, or ENOENT at the end.
int ntfs_rd_readdir(ntfs_reader* reader, uint64_t dir, uint64_t* cookie, ntfs_rd_dirent* out);

// Looks a UTF-8 name up in a directory, case-insensitively through the
// volume's upcase table (an exact match wins; among case-insensitive matches
// a Win32 name is preferred; a DOS name yields its long name).  A name
// stored in decomposed or otherwise unnormalised form, as any listing shows
// it, is found as well.  ENOENT only for a name that is not there: a
// directory whose record or index is missing is EIO.
int ntfs_rd_lookup(ntfs_reader* reader, uint64_t dir, const char* name, ntfs_rd_dirent* out);

// Resolves a '/'-separated UTF-8 path from the root; links are not followed.
int ntfs_rd_resolve(ntfs_reader* reader, const char* path, uint64_t* out);

// Where the next index blocks of a listing from `cookie` lie on the device:
// the allocation blocks from the cookie's node on (the first one for a
// cookie in the index root), at most `limit` bytes of them, as device byte
// ranges in listing order (holes left out, ranges that touch on the device
// joined), at most `max` of them in out[] and their number in *count.  The
// end cookie, or a directory without an allocation, gives none.  0 or an errno; the caller
// reads them ahead of the listing (a fragmented index is a read per run).
int qntfs_index_ranges(ntfs_reader* reader, uint64_t dir, uint64_t cookie, uint64_t limit,
                       qntfs_range* out, uint32_t max, uint32_t* count);

// The parent record number (48 bits) from the first $FILE_NAME.
int qntfs_parent(ntfs_reader* reader, uint64_t reference, uint64_t* parent);

#endif  // QM_NTFS_READER_NTFS_RD_DIR_H_
