// The layer's file calls for the module glue and tools: each turns a plain
// request (a directory vnode and a name, a buffer and an offset) into the
// file system's vnode operation with the platform's argument records,
// component names, attribute records and uio, and answers errno values and
// plain records.
//
// Vnodes cross as opaque pointers.  A call that returns a vnode gives it with
// an I/O reference, which the caller drops with kvfs_put; a caller that keeps
// a vnode across calls keeps its identity number (kvfs_vid) and takes it again
// with kvfs_get, which answers 70 (ESTALE) once the vnode was recycled.
//
// Every call runs the entry guard (kvfs/kshim_fatal.h) except kvfs_vid and
// kvfs_isdir: a poisoned volume answers EIO at once (kvfs_put and kvfs_rele
// then do nothing).  Names of 256 bytes or more answer 63 (ENAMETOOLONG).
// Implemented in kvfs/host (library qm_kvfs_host), above the driver.
//

#ifndef QM_KVFS_KVFS_FILEOPS_H_
#define QM_KVFS_KVFS_FILEOPS_H_

#include <cstddef>
#include <cstdint>

struct kvfs;
struct vnode;

// A time: seconds and nanoseconds since 1970.
struct kvfs_time {
  int64_t sec;
  int64_t nsec;
};

// The attribute record of kvfs_getattr.
struct kvfs_attr {
  uint64_t fileid;      // the file's number
  uint64_t parentid;    // its parent directory's number
  uint64_t size;        // logical size
  uint64_t alloc_size;  // bytes allocated
  uint32_t mode;        // permission bits | type bits (0x8000 regular, 0x4000 directory, 0xA000 link, ...)
  uint32_t nlink;
  uint32_t flags;       // the file system's file flags, plus KVFS_ATTR_DATA_ELSEWHERE
  uint64_t rdev;        // a device node's number (the host's dev_t), else 0
  kvfs_time mtime;
  kvfs_time ctime;
  kvfs_time atime;
  kvfs_time crtime;
  uint32_t generation;  // the file system's generation of the file (NTFS: the record's sequence number)
};

// kvfs_attr.flags: the file's data is not on this volume or is stored
// compressed by a filter (WOF, deduplication, cloud files).
inline constexpr uint32_t KVFS_ATTR_DATA_ELSEWHERE = 0x2;

// Directory entry types handed to readdir callbacks (the dirent types).
enum : uint8_t {
  KVFS_DT_UNKNOWN = 0,
  KVFS_DT_FIFO = 1,
  KVFS_DT_CHR = 2,
  KVFS_DT_DIR = 4,
  KVFS_DT_BLK = 6,
  KVFS_DT_REG = 8,
  KVFS_DT_LNK = 10,
  KVFS_DT_SOCK = 12,
};

// Called for every directory entry with its NUL-terminated name and its type:
// the one lstat gives (an entry the file system lists without a type is
// looked up), unknown only when that lookup fails.  0 goes on, anything else
// stops the listing.
typedef int (*kvfs_readdir_cb)(void* ctx, const char* name, uint8_t type, uint64_t fileno);

// Looks `name` up in directory `dvp`: "." is dvp itself; ".." its parent.
int kvfs_lookup(struct vnode* dvp, const char* name, struct vnode** out);
// Looks a path up from the root, one component at a time ("/"-separated,
// empty components skipped); "" and "/" answer the root.
int kvfs_namei(struct kvfs* handle, const char* path, struct vnode** out);
// The file numbered `fileid` (the fileid of kvfs_getattr) with an I/O
// reference, only while its generation is still `generation`: a number
// whose file is gone or was given to another file since answers 70
// (ESTALE), hands out nothing, and is not taken for damage; a system file's
// number answers 2 (ENOENT).
int kvfs_vget(struct kvfs* handle, uint64_t fileid, uint32_t generation, struct vnode** out);

// Create a regular file, a directory or a symbolic link (to `target`) named
// `name` in `dvp`, with the permission bits of `mode` (links get 0755).  An
// existing name answers 17 (EEXIST) and is left alone.  The new vnode comes
// with an I/O reference.
int kvfs_create(struct vnode* dvp, const char* name, uint32_t mode, struct vnode** out);
int kvfs_mkdir(struct vnode* dvp, const char* name, uint32_t mode, struct vnode** out);
int kvfs_symlink(struct vnode* dvp, const char* name, const char* target, struct vnode** out);
// Creates a FIFO, a socket, or a character or block device numbered `rdev`
// (the host's dev_t), by the S_IF* type bits of `mode`; any other type
// answers 22 (EINVAL).
int kvfs_mknod(struct vnode* dvp, const char* name, uint32_t mode, uint64_t rdev, struct vnode** out);
// Removes a name that is not a directory (a directory answers 1, EPERM), or
// an empty directory (anything else answers 20, ENOTDIR).
int kvfs_remove(struct vnode* dvp, const char* name);
int kvfs_rmdir(struct vnode* dvp, const char* name);
// Renames fdvp/fname to tdvp/tname, replacing an existing target as the file
// system allows.
int kvfs_rename(struct vnode* fdvp, const char* fname, struct vnode* tdvp, const char* tname);
// Gives `vp` a further name in `tdvp`; an existing name answers 17.
int kvfs_link(struct vnode* vp, struct vnode* tdvp, const char* name);
// Times a remove or rmdir answered 0 while the name could still be found.
uint64_t kvfs_remove_mismatches(void);

// Open and close: a use reference for as long as the file is open, and the
// file system's open and close operations (read-only unless `rw`).
int kvfs_open(struct vnode* vp, int rw);
int kvfs_close(struct vnode* vp, int rw);

// Reads up to `length` bytes at `offset`; *done (optional) = bytes read.
int kvfs_read(struct vnode* vp, uint64_t offset, void* buffer, uint64_t length, uint64_t* done);

// Lists a whole directory, calling `cb` for every entry (with "." and "..").
// A callback's nonzero answer ends the call with that answer.
int kvfs_readdir(struct vnode* vp, kvfs_readdir_cb cb, void* ctx);
// Lists from `cookie` (0 = the start) until the callback refuses an entry or
// the directory ends: *next = the cookie to resume at (the refused entry),
// *end = 1 when the directory ended.
int kvfs_readdir_at(struct vnode* vp, uint64_t cookie, kvfs_readdir_cb cb, void* ctx,
                    uint64_t* next, int* end);

// Writes `length` bytes at `offset` (with IO_SYNC when `sync`).  A write the
// file system cut short answers 5 (EIO).  A write that answers 0 or 5 leaves
// the file on the list the next kvfs_fsync_commit syncs.
int kvfs_write(struct vnode* vp, uint64_t offset, const void* buffer, uint64_t length, int sync);
// Sets the data size (the setattr operation with only the size active).
int kvfs_truncate(struct vnode* vp, uint64_t size);
// Makes the file's data, sizes and times durable (the fsync operation,
// waited).
int kvfs_fsync(struct vnode* vp);

int kvfs_getattr(struct vnode* vp, kvfs_attr* out);
// kvfs_setattr mask bits: which fields of the record are set.
enum : uint32_t {
  KVFS_SET_SIZE = 0x1,
  KVFS_SET_MODE = 0x2,       // the permission bits of `mode`
  KVFS_SET_FLAGS = 0x4,
  KVFS_SET_MTIME = 0x8,
  KVFS_SET_ATIME = 0x10,
  KVFS_SET_CRTIME = 0x20,
  KVFS_SET_CTIME = 0x40,
  KVFS_SET_NOZEROFILL = 0x80,  // with KVFS_SET_SIZE: the grown range is not zeroed
};
// Sets the fields of `attr` that `mask` names (the setattr operation).
int kvfs_setattr(struct vnode* vp, uint32_t mask, const kvfs_attr* attr);

// Called for every entry of a listing with status, "." and ".." left out:
// its name, its type (a KVFS_DT_ value) and its attributes as kvfs_getattr
// gives them, or null when they could not be read.  0 goes on, anything else
// stops the listing.
typedef int (*kvfs_readdir_attr_cb)(void* ctx, const char* name, uint8_t type, const kvfs_attr* attr);
// Lists a whole directory with every entry's status.  The file system's bulk
// attribute listing answers most entries without a vnode of their own; one
// that has none (ENOTSUP) is answered by readdir, lookup and getattr per
// entry.  A callback's nonzero answer ends the call with that answer.
int kvfs_readdir_attr(struct vnode* vp, kvfs_readdir_attr_cb cb, void* ctx);
// The target of a symbolic link into buffer (not terminated); *out_len its length.
int kvfs_readlink(struct vnode* vp, char* buffer, size_t length, size_t* out_len);
// Extended attributes.  Without a buffer only *size is reported; with one,
// *size = bytes stored.  listxattr gives the names, each NUL-terminated.
int kvfs_getxattr(struct vnode* vp, const char* name, void* buffer, size_t length, size_t* size);
int kvfs_listxattr(struct vnode* vp, char* buffer, size_t length, size_t* size);
// Sets (options: 0, or XATTR_CREATE / XATTR_REPLACE of the platform) or removes
// an extended attribute.  A value stored short answers 5 (EIO).  Every
// setxattr makes the next kvfs_fsync_commit sync every named stream with
// dirty pages.
int kvfs_setxattr(struct vnode* vp, const char* name, const void* buffer, size_t length, int options);
int kvfs_removexattr(struct vnode* vp, const char* name);

// References.
int kvfs_ref(struct vnode* vp);    // a use reference: 0, or 2 for a dead vnode
void kvfs_rele(struct vnode* vp);
void kvfs_put(struct vnode* vp);   // drops an I/O reference; null ignored
int kvfs_get(struct vnode* vp, uint32_t vid);  // 0, or 70 (ESTALE) when recycled since
uint32_t kvfs_vid(struct vnode* vp);           // no guard
int kvfs_isdir(struct vnode* vp);              // no guard

#endif  // QM_KVFS_KVFS_FILEOPS_H_
