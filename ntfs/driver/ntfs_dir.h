// Directories: finding a name in a directory's "$I30" index, and listing a
// directory into dirent records (with "." and "..") or through a callback.
//
// A listing's position is a 32-bit cookie:
//
//    31        26 25                                  0
//   +------------+-------------------------------------+
//   |    tag     |              position               |   0xFFFFFFFF: the end
//   +------------+-------------------------------------+
//   position 0 ".", 1 "..", n + 2 the n-th entry in collation order;
//   tag 1..62 names a hint on the index inode that holds a copy of the key
//   of the next entry, so that a listing goes on by name after the directory
//   changed (counting positions is only the fallback).
//
// Locks: a lookup holds the index inode's lock shared while it walks; a
// listing holds it exclusive (it changes the hints and page copies kept on
// the index inode).  The directory's MFT record is mapped only while the
// root is read.
//
// Damage: structural damage on the way (a node that fails its checks, a
// child past the allocation, a loop) answers EIO for the directory; an entry
// that cannot be shown (a name with no UTF-8 form, a record number past 32
// bits) costs that entry only, with a warning naming its record.

#ifndef QM_NTFS_DRIVER_NTFS_DIR_H_
#define QM_NTFS_DRIVER_NTFS_DIR_H_

#include <cstdint>

#include "kvfs/kpi/uio.h"
#include "ntfs/core/ntfs_unistr.h"

struct ntfs_inode;
struct ntfs_volume;
struct ntfs_index_entry;
struct ntfs_file_name_attr;
struct ntfs_attr_cursor;

// The name a lookup matched, when the caller must see the on-disk spelling.
struct ntfs_lookup_name {
  uint64_t mref;
  uint8_t type;  // FILE_NAME_POSIX, _WIN32, _DOS, _WIN32_AND_DOS
  uint8_t len;   // units
  ntfschar name[255];
};

// A listing position kept on the index inode: the key of the next entry.
struct ntfs_dirhint {
  ntfs_dirhint* next;   // most recently used first
  uint32_t cookie;      // the cookie it belongs to (tag | position)
  uint32_t time;        // seconds of the monotonic clock at the last use
  uint32_t key_len;
  uint8_t* key;         // a copy of the $FILE_NAME key, or null
};

inline constexpr uint32_t NTFS_DIR_COOKIE_END = 0xFFFFFFFF;
inline constexpr uint32_t NTFS_DIR_POS_MASK = 0x3FFFFFF;
inline constexpr uint32_t NTFS_MAX_DIRHINTS = 32;
inline constexpr uint32_t NTFS_DIRHINT_EXPIRY = 45;  // seconds

// Looks the UTF-16 name up in directory `dir_ni`: an exact match, else (on a
// volume without case-sensitive names) one that differs only in case,
// preferring the WIN32 name.  0 with *mref; *name (when asked) is set when
// the match came from ignoring case or lies in the DOS name space (the caller
// frees it with kshim_free), else null.  ENOENT without a match; EIO for
// damage; ENOMEM.
int ntfs_lookup_inode_by_name(ntfs_inode* dir_ni, const ntfschar* uname, uint32_t uname_len,
                              uint64_t* mref, ntfs_lookup_name** name);

// Turns the private-use units of the SFM mapping (U+F001..U+F029, which
// stand for the characters Windows forbids in names) in `name` back into
// those characters: true when there were any.  Volumes written by other
// systems store such characters plainly, so a name not found in the one form
// is looked up in the other.
bool ntfs_name_sfm_plain_form(ntfschar* name, uint32_t len);

// Finds the entry whose name is canonically equivalent to the UTF-8 `name`
// (`len` bytes): the same name in another Unicode normalisation form (names
// are stored as written, so a composed name may be sought decomposed and the
// other way round, or stored in a mix of both).  The lookup by name tries the
// name as given; this tries its composed form by name, then walks the
// directory comparing decomposed forms (ntfs_lookup_inode_by_equivalent_scan).
// DOS names are passed over.  0 with *mref and *found (the stored name,
// always set; the caller frees it), ENOENT, or the listing's error.
int ntfs_lookup_inode_by_equivalent_name(ntfs_inode* dir_ni, const char* name, size_t len, uint64_t* mref,
                                         ntfs_lookup_name** found);
int ntfs_lookup_inode_by_equivalent_scan(ntfs_inode* dir_ni, const char* name, size_t len, uint64_t* mref,
                                         ntfs_lookup_name** found);

// Called for every index entry of a callback listing: a negative answer stops
// the walk as a full buffer would, a positive one is an error.
typedef int (*ntfs_readdir_cb_t)(ntfs_volume* vol, const ntfs_index_entry* ie, void* ctx,
                                 uint32_t* count, void* reserved);

// The rule of every listing in this system (this one, the reader's and the
// read-only volume's): a listing reaches the end of its directory with every
// entry the index holds, or fails with EIO; ENOENT means the end and nothing
// else, and no error may read as the end.  Damage to one entry's own record
// costs that entry's attributes, never its directory: the entry is listed
// from its index key (a listing here never reads the records), and a lookup
// of its name answers EIO (a record that is free, unreadable or of another
// sequence number than the entry says is damage, not a missing name and not
// a stale handle).
//
// Lists the directory into `uio` from its offset (the cookie) and sets the
// offset to the next cookie; *eof at the end; *count records written
// (`direntry` records when `extended`, else `dirent`: see
// VNODE_READDIR_EXTENDED).
int ntfs_readdir(ntfs_inode* dir_ni, uio_t uio, bool extended, int* eof, int* count);
// The same walk without "." and ".." and without filtering: every index entry
// is handed to `cb`.
int ntfs_readdir_cb(ntfs_inode* dir_ni, uint32_t cookie, uint32_t* next, ntfs_readdir_cb_t cb,
                    void* ctx, int* eof, uint32_t* count);

// Frees the listing hints of an index inode: only those unused for 45
// seconds when `expired_only`; with all of them gone, its page copies too.
void ntfs_dir_hints_free(ntfs_inode* idx_ni, bool expired_only);

// ---- changing a directory's entries (ntfs_dir_entry.cpp) ----
//
// The caller holds the directory inode exclusive (shared for the emptiness
// test); these take the "$I30" index inode's lock themselves.  Add and delete
// stamp the directory's data and MFT change times (NInoTimesDirty); a
// mismatch between the name to remove and the index is damage: nothing is
// deleted, EIO, and the volume is marked ("ntfs_dir").

// 0 when the directory indexes no name, ENOTEMPTY when it does, ENOTDIR for
// a non-directory, EIO for a damaged index (marked), ENOMEM or a page error.
int ntfs_dir_is_empty(ntfs_inode* dir_ni);
// Indexes the $FILE_NAME value `fn` (`fn_len` bytes: its header and name)
// as a name of the file `mref` in directory `dir_ni`.  EEXIST when the name
// is indexed already (the directory unchanged); the index layer's errors
// (ENOSPC, ENOMEM, ...) with the index as it was.
int ntfs_dir_entry_add(ntfs_inode* dir_ni, const ntfs_file_name_attr* fn, uint32_t fn_len, uint64_t mref);
// Removes the entry of the name `fn` (`fn_len` bytes) of file `ni` from
// directory `dir_ni`.  The name's parent must be the directory and the entry
// must index `ni` (EIO otherwise); ENOENT when the name is not indexed
// (damage: marked).
int ntfs_dir_entry_delete(ntfs_inode* dir_ni, ntfs_inode* ni, const ntfs_file_name_attr* fn, uint32_t fn_len);

// Maps the directory's record and finds its "$I30" index root: 0 and *actx
// standing on it (the caller closes the cursor, then unmaps the record);
// ENOENT for a root that is missing or too small to hold its header; the
// mapping's error or ENOMEM (logged under `fn`).  Nothing is held on
// failure.
int ntfs_dir_root_get(ntfs_inode* dir_ni, const char* fn, ntfs_attr_cursor** actx);

// Whether record `mft_no` is one of $Extend's files hidden from listings and
// lookups ($Extend, $ObjId, $Quota, $Reparse, $UsnJrnl).
bool ntfs_mft_is_hidden_system(const ntfs_volume* vol, uint64_t mft_no);

#endif  // QM_NTFS_DRIVER_NTFS_DIR_H_
