// Vnode operation argument records and the VNOP_ calls that dispatch them.
//
// Each record starts with the operation descriptor (kshim_vop_call stores it);
// the fields after it are the platform's, in the platform's order.  A VNOP_
// call builds the record for its operation and dispatches it through the
// vnode's operation vector; a missing handler answers 45 (ENOTSUP).

#ifndef QM_KVFS_KPI_VNODE_IF_H_
#define QM_KVFS_KPI_VNODE_IF_H_

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "kvfs/kpi/vfs.h"

// Carries a vnode operation from a caller to a file system's handler as one record. The caller's
// arguments are gathered into the operation's record, pass through the vector as an untyped
// pointer, and are turned back into the typed record by the entry's thunk before the handler runs.
// The int a handler returns is the error code, so results travel through pointer fields such as
// a_vpp or a_eofflag. One operation name ties the record, handler type and descriptor together by
// token pasting, so the spellings must agree. Some operations, revoke and pathconf among them,
// have a record and a handler type but no VNOP_ call here.
struct vnode_attr;  // vnode attributes (getattr, setattr, create)
struct attrlist;
struct flock;
// 32 bits wide, so it measures a place inside a page list and not in a file; pagein and pageout
// carry the file position separately as an off_t.
typedef uint32_t upl_offset_t;

// Component name: one path component handed to lookup, create and friends.
struct componentname {
  // Holds one value, not a set of bits: compare it with ==.
  uint32_t cn_nameiop;   // LOOKUP, CREATE, DELETE, RENAME
  // Holds a set of bits: test each with &.
  uint32_t cn_flags;     // ISDOTDOT, MAKEENTRY, ISLASTCN, ...
  vfs_context_t cn_context;
  void* cn_ndp;
  char* cn_pnbuf;        // the buffer holding the name
  int cn_pnlen;          // its size
  // Bound every read by cn_namelen, since a string function that looks for a NUL could run past
  // the component.
  char* cn_nameptr;      // the name (not NUL-terminated necessarily)
  int cn_namelen;        // its length in bytes
  uint32_t cn_hash;
  uint32_t cn_consume;
};

// These are values, not bits. LOOKUP is 0, so a mask test can never find it, and RENAME (3) equals
// CREATE | DELETE, so a mask test for CREATE would also match a rename.
enum : uint32_t { LOOKUP = 0, CREATE = 1, DELETE = 2, RENAME = 3 };
// Independent bits that may be set together: a last component that is also ".." carries 0x2000 |
// 0x8000 = 0xa000.
enum : uint32_t { ISDOTDOT = 0x2000, MAKEENTRY = 0x4000, ISLASTCN = 0x8000 };

// Block-map direction flags.
enum : int { VNODE_READ = 0x1, VNODE_WRITE = 0x2 };

// Open modes.
enum : int { FREAD = 0x1, FWRITE = 0x2 };

// The prefix shared by the records below. Code that holds a record of unknown type can read its
// descriptor through this shape, which is why a_desc must stay the first field everywhere.
struct vnop_generic_args {
  struct vnodeop_desc* a_desc;
};
// Looks up the name in a_cnp within directory a_dvp; the vnode found goes out through a_vpp.
struct vnop_lookup_args {
  struct vnodeop_desc* a_desc;
  vnode_t a_dvp;
  vnode_t* a_vpp;
  struct componentname* a_cnp;
  vfs_context_t a_context;
};
// In a_vap only the fields whose va_active bit is set hold a requested value; the others may be
// uninitialised, because VATTR_INIT clears only the masks and va_vaflags.
struct vnop_create_args {
  struct vnodeop_desc* a_desc;
  vnode_t a_dvp;
  vnode_t* a_vpp;
  struct componentname* a_cnp;
  struct vnode_attr* a_vap;
  vfs_context_t a_context;
};
// Has the same fields as vnop_create_args but is a separate type, so VNOP_ENTRY rejects a create
// handler listed under mknod.
struct vnop_mknod_args {
  struct vnodeop_desc* a_desc;
  vnode_t a_dvp;
  vnode_t* a_vpp;
  struct componentname* a_cnp;
  struct vnode_attr* a_vap;
  vfs_context_t a_context;
};
struct vnop_mkdir_args {
  struct vnodeop_desc* a_desc;
  vnode_t a_dvp;
  vnode_t* a_vpp;
  struct componentname* a_cnp;
  struct vnode_attr* a_vap;
  vfs_context_t a_context;
};
// a_target comes without a length, so the link text must be NUL-terminated.
struct vnop_symlink_args {
  struct vnodeop_desc* a_desc;
  vnode_t a_dvp;
  vnode_t* a_vpp;
  struct componentname* a_cnp;
  struct vnode_attr* a_vap;
  char* a_target;
  vfs_context_t a_context;
};
struct vnop_whiteout_args {
  struct vnodeop_desc* a_desc;
  vnode_t a_dvp;
  struct componentname* a_cnp;
  int a_flags;
  vfs_context_t a_context;
};
// a_mode combines FREAD and FWRITE; a file opened for both carries 3.
struct vnop_open_args {
  struct vnodeop_desc* a_desc;
  vnode_t a_vp;
  int a_mode;
  vfs_context_t a_context;
};
struct vnop_close_args {
  struct vnodeop_desc* a_desc;
  vnode_t a_vp;
  int a_fflag;
  vfs_context_t a_context;
};
struct vnop_access_args {
  struct vnodeop_desc* a_desc;
  vnode_t a_vp;
  int a_action;
  vfs_context_t a_context;
};
// a_vap goes both ways: the caller marks what it wants in va_active, and the handler stores values
// and marks them in va_supported. A value without its supported bit must not be used.
struct vnop_getattr_args {
  struct vnodeop_desc* a_desc;
  vnode_t a_vp;
  struct vnode_attr* a_vap;
  vfs_context_t a_context;
};
// The handler marks in va_supported what it honoured, so a caller that depends on an attribute
// checks that bit as well as the return code.
struct vnop_setattr_args {
  struct vnodeop_desc* a_desc;
  vnode_t a_vp;
  struct vnode_attr* a_vap;
  vfs_context_t a_context;
};
// Position, length and destination are all in a_uio, and the amount read shows only as the drop in
// its residual count: 4096 before and 1096 after means 3000 bytes.
struct vnop_read_args {
  struct vnodeop_desc* a_desc;
  vnode_t a_vp;
  uio_t a_uio;
  int a_ioflag;
  vfs_context_t a_context;
};
struct vnop_write_args {
  struct vnodeop_desc* a_desc;
  vnode_t a_vp;
  uio_t a_uio;
  int a_ioflag;
  vfs_context_t a_context;
};
// The meaning and size of what a_data points to depend on a_command.
struct vnop_ioctl_args {
  struct vnodeop_desc* a_desc;
  vnode_t a_vp;
  unsigned long a_command;
  caddr_t a_data;
  int a_fflag;
  vfs_context_t a_context;
};
struct vnop_select_args {
  struct vnodeop_desc* a_desc;
  vnode_t a_vp;
  int a_which;
  int a_fflags;
  void* a_wql;
  vfs_context_t a_context;
};
struct vnop_exchange_args {
  struct vnodeop_desc* a_desc;
  vnode_t a_fvp;
  vnode_t a_tvp;
  int a_options;
  vfs_context_t a_context;
};
struct vnop_revoke_args {
  struct vnodeop_desc* a_desc;
  vnode_t a_vp;
  int a_flags;
  vfs_context_t a_context;
};
struct vnop_mmap_args {
  struct vnodeop_desc* a_desc;
  vnode_t a_vp;
  int a_fflags;
  vfs_context_t a_context;
};
struct vnop_mnomap_args {
  struct vnodeop_desc* a_desc;
  vnode_t a_vp;
  vfs_context_t a_context;
};
struct vnop_fsync_args {
  struct vnodeop_desc* a_desc;
  vnode_t a_vp;
  int a_waitfor;
  vfs_context_t a_context;
};
// a_cnp is needed beside a_vp because a file with several hard links has several names, and the
// vnode alone does not tell which one to remove.
struct vnop_remove_args {
  struct vnodeop_desc* a_desc;
  vnode_t a_dvp;
  vnode_t a_vp;
  struct componentname* a_cnp;
  int a_flags;
  vfs_context_t a_context;
};
struct vnop_rmdir_args {
  struct vnodeop_desc* a_desc;
  vnode_t a_dvp;
  vnode_t a_vp;
  struct componentname* a_cnp;
  vfs_context_t a_context;
};
// The existing file comes first and the directory that receives the new name second, the reverse
// of remove. Both are vnode_t, so the compiler does not notice a swap.
struct vnop_link_args {
  struct vnodeop_desc* a_desc;
  vnode_t a_vp;
  vnode_t a_tdvp;
  struct componentname* a_cnp;
  vfs_context_t a_context;
};
// The f fields name the source and the t fields the destination. a_tvp is null when the
// destination name does not exist yet, and a_fdvp and a_tdvp are the same vnode for a rename
// within one directory, which matters to a handler that locks both.
struct vnop_rename_args {
  struct vnodeop_desc* a_desc;
  vnode_t a_fdvp;
  vnode_t a_fvp;
  struct componentname* a_fcnp;
  vnode_t a_tdvp;
  vnode_t a_tvp;
  struct componentname* a_tcnp;
  vfs_context_t a_context;
};
// Entries go out through a_uio; the end of the directory and the entry count are reported through
// the two pointers.
struct vnop_readdir_args {
  struct vnodeop_desc* a_desc;
  vnode_t a_vp;
  uio_t a_uio;
  int a_flags;
  int* a_eofflag;
  int* a_numdirent;
  vfs_context_t a_context;
};
struct vnop_readdirattr_args {
  struct vnodeop_desc* a_desc;
  vnode_t a_vp;
  struct attrlist* a_alist;
  uio_t a_uio;
  uint32_t a_maxcount;
  uint32_t a_options;
  uint32_t* a_newstate;
  int* a_eofflag;
  uint32_t* a_actualcount;
  vfs_context_t a_context;
};
// A handler can turn a_alist into va_active bits with vfs_setup_vattr_from_attrlist, fill a_vap
// for each object and pack it with vfs_attr_pack. That call also returns 0 when the entry does not
// fit, so the residual count of a_uio must be compared before and after to decide whether to count
// the entry or stop.
struct vnop_getattrlistbulk_args {
  struct vnodeop_desc* a_desc;
  vnode_t a_vp;
  struct attrlist* a_alist;
  struct vnode_attr* a_vap;
  uio_t a_uio;
  void* a_private;
  uint64_t a_options;
  int32_t* a_eofflag;
  int32_t* a_actualcount;
  vfs_context_t a_context;
};
// The link text goes out through a_uio, so its length is the drop in the residual count.
struct vnop_readlink_args {
  struct vnodeop_desc* a_desc;
  vnode_t a_vp;
  uio_t a_uio;
  vfs_context_t a_context;
};
// Signals that the last user has let go; the vnode may still be used again afterwards, unlike
// after reclaim.
struct vnop_inactive_args {
  struct vnodeop_desc* a_desc;
  vnode_t a_vp;
  vfs_context_t a_context;
};
// Ends the vnode's tie to the file system, so the handler must release the private data it
// attached.
struct vnop_reclaim_args {
  struct vnodeop_desc* a_desc;
  vnode_t a_vp;
  vfs_context_t a_context;
};
struct vnop_pathconf_args {
  struct vnodeop_desc* a_desc;
  vnode_t a_vp;
  int a_name;
  int32_t* a_retval;
  vfs_context_t a_context;
};
// The one record whose context is not the last field: a_timeout follows it, which matters to
// positional initialisers.
struct vnop_advlock_args {
  struct vnodeop_desc* a_desc;
  vnode_t a_vp;
  caddr_t a_id;
  int a_op;
  struct flock* a_fl;
  int a_flags;
  vfs_context_t a_context;
  void* a_timeout;
};
// a_length comes before a_offset and both are off_t, so exchanged values would compile.
struct vnop_allocate_args {
  struct vnodeop_desc* a_desc;
  vnode_t a_vp;
  off_t a_length;
  uint32_t a_flags;
  off_t* a_bytesallocated;
  off_t a_offset;
  vfs_context_t a_context;
};
// Two offsets describe one transfer. With a_pl_offset 0x1000, a_f_offset 0x5000 and a_size 0x2000,
// file bytes 0x5000 to 0x6fff fill page list bytes 0x1000 to 0x2fff.
struct vnop_pagein_args {
  struct vnodeop_desc* a_desc;
  vnode_t a_vp;
  upl_t a_pl;
  upl_offset_t a_pl_offset;
  off_t a_f_offset;
  size_t a_size;
  int a_flags;
  vfs_context_t a_context;
};
// Same fields as pagein, with the data going from the page list to the file.
struct vnop_pageout_args {
  struct vnodeop_desc* a_desc;
  vnode_t a_vp;
  upl_t a_pl;
  upl_offset_t a_pl_offset;
  off_t a_f_offset;
  size_t a_size;
  int a_flags;
  vfs_context_t a_context;
};
// Converts a logical block number to a byte offset; with 4096-byte blocks, block 3 gives 12288.
// There is no context field.
struct vnop_blktooff_args {
  struct vnodeop_desc* a_desc;
  vnode_t a_vp;
  daddr64_t a_lblkno;
  off_t* a_offset;
};
// The inverse of blktooff; with 4096-byte blocks, offsets 12288 and 12290 both give block 3.
struct vnop_offtoblk_args {
  struct vnodeop_desc* a_desc;
  vnode_t a_vp;
  off_t a_offset;
  daddr64_t* a_lblkno;
};
// *a_run may be less than a_size, so a caller advances by it and asks again: if 16384 bytes are
// asked and 8192 are mapped, the next call starts at a_foffset + 8192.
struct vnop_blockmap_args {
  struct vnodeop_desc* a_desc;
  vnode_t a_vp;
  off_t a_foffset;
  size_t a_size;
  daddr64_t* a_bpn;   // device block, -1 for a hole
  size_t* a_run;      // bytes mapped contiguously from a_foffset
  void* a_poff;
  int a_flags;        // VNODE_READ or VNODE_WRITE
  vfs_context_t a_context;
};
// Has neither vnode nor context; the vnode is found through the buffer.
struct vnop_strategy_args {
  struct vnodeop_desc* a_desc;
  buf_t a_bp;
};
struct vnop_bwrite_args {
  struct vnodeop_desc* a_desc;
  buf_t a_bp;
};
struct vnop_getnamedstream_args {
  struct vnodeop_desc* a_desc;
  vnode_t a_vp;
  vnode_t* a_svpp;
  const char* a_name;
  int a_operation;
  int a_flags;
  vfs_context_t a_context;
};
// Here a_svpp precedes a_vp, unlike in vnop_getnamedstream_args.
struct vnop_makenamedstream_args {
  struct vnodeop_desc* a_desc;
  vnode_t* a_svpp;
  vnode_t a_vp;
  const char* a_name;
  int a_flags;
  vfs_context_t a_context;
};
struct vnop_removenamedstream_args {
  struct vnodeop_desc* a_desc;
  vnode_t a_vp;
  vnode_t a_svp;
  const char* a_name;
  int a_flags;
  vfs_context_t a_context;
};
// A null a_uio asks only for the size of the value, which comes back through a_size.
struct vnop_getxattr_args {
  struct vnodeop_desc* a_desc;
  vnode_t a_vp;
  const char* a_name;
  uio_t a_uio;
  size_t* a_size;
  int a_options;
  vfs_context_t a_context;
};
// There is no size field: the length of the new value is the residual count of a_uio.
struct vnop_setxattr_args {
  struct vnodeop_desc* a_desc;
  vnode_t a_vp;
  const char* a_name;
  uio_t a_uio;
  int a_options;
  vfs_context_t a_context;
};
struct vnop_removexattr_args {
  struct vnodeop_desc* a_desc;
  vnode_t a_vp;
  const char* a_name;
  int a_options;
  vfs_context_t a_context;
};
// The names go out one after another, each ended by a NUL; a_size serves the query for the space
// needed.
struct vnop_listxattr_args {
  struct vnodeop_desc* a_desc;
  vnode_t a_vp;
  uio_t a_uio;
  size_t* a_size;
  int a_options;
  vfs_context_t a_context;
};

// Typed handlers.  Each operation has its handler type, `vnop_<op>_t`, taking
// its own argument record; a file system declares its handlers with them
// (`static vnop_read_t myfs_read;`) and lists them in its vector description
// with VNOP_ENTRY(op, handler), which pairs the operation's descriptor with a
// handler of exactly that type: a handler of another operation's type does
// not compile.  The vector keeps untyped slots; the entry's thunk turns the
// record back into its type, so no call goes through a mismatched pointer.
#define KSHIM_VNOP_TYPES(X)                                                             \
  X(lookup) X(create) X(whiteout) X(mknod) X(open) X(close) X(access) X(getattr)        \
  X(setattr) X(read) X(write) X(ioctl) X(select) X(exchange) X(revoke) X(mmap)         \
  X(mnomap) X(fsync) X(remove) X(link) X(rename) X(mkdir) X(rmdir) X(symlink)          \
  X(readdir) X(readdirattr) X(getattrlistbulk) X(readlink) X(inactive) X(reclaim)      \
  X(pathconf) X(advlock) X(allocate) X(pagein) X(pageout) X(blktooff) X(offtoblk)      \
  X(blockmap) X(strategy) X(bwrite) X(getnamedstream) X(makenamedstream)               \
  X(removenamedstream) X(getxattr) X(setxattr) X(removexattr) X(listxattr)
// Defines a function type, not a pointer type, which is what lets a file system declare a handler
// with it. X(read) yields typedef int vnop_read_t(struct vnop_read_args*).
#define KSHIM_VNOP_TYPEDEF(op) typedef int vnop_##op##_t(struct vnop_##op##_args*);
KSHIM_VNOP_TYPES(KSHIM_VNOP_TYPEDEF)
#undef KSHIM_VNOP_TYPEDEF

template <class Args, int (*Handler)(Args*)>
int kshim_vop_typed(void* args) {
  // Valid only if args points to a record of exactly this type, which holds when the slot's
  // descriptor and Args come from the same VNOP_ENTRY.
  return Handler(static_cast<Args*>(args));
}
// VNOP_ENTRY(read, myfs_read) gives { &vnop_read_desc, &kshim_vop_typed<struct vnop_read_args,
// myfs_read> }. The handler is a template argument, so it must be known at compile time.
#define VNOP_ENTRY(op, handler) \
  { &vnop_##op##_desc, &kshim_vop_typed<struct vnop_##op##_args, handler> }

// Dispatchers (kvfs/kshim_vfs.cpp), each through the vnode's vector.
int VNOP_LOOKUP(vnode_t dvp, vnode_t* vpp, struct componentname* cnp, vfs_context_t ctx);
int VNOP_CREATE(vnode_t dvp, vnode_t* vpp, struct componentname* cnp, struct vnode_attr* vap,
                vfs_context_t ctx);
int VNOP_MKNOD(vnode_t dvp, vnode_t* vpp, struct componentname* cnp, struct vnode_attr* vap,
               vfs_context_t ctx);
int VNOP_MKDIR(vnode_t dvp, vnode_t* vpp, struct componentname* cnp, struct vnode_attr* vap,
               vfs_context_t ctx);
int VNOP_SYMLINK(vnode_t dvp, vnode_t* vpp, struct componentname* cnp, struct vnode_attr* vap,
                 char* target, vfs_context_t ctx);
int VNOP_OPEN(vnode_t vp, int mode, vfs_context_t ctx);
int VNOP_CLOSE(vnode_t vp, int fflag, vfs_context_t ctx);
int VNOP_GETATTR(vnode_t vp, struct vnode_attr* vap, vfs_context_t ctx);
int VNOP_SETATTR(vnode_t vp, struct vnode_attr* vap, vfs_context_t ctx);
int VNOP_READ(vnode_t vp, uio_t uio, int ioflag, vfs_context_t ctx);
int VNOP_WRITE(vnode_t vp, uio_t uio, int ioflag, vfs_context_t ctx);
int VNOP_FSYNC(vnode_t vp, int waitfor, vfs_context_t ctx);
int VNOP_REMOVE(vnode_t dvp, vnode_t vp, struct componentname* cnp, int flags,
                vfs_context_t ctx);
int VNOP_RMDIR(vnode_t dvp, vnode_t vp, struct componentname* cnp, vfs_context_t ctx);
int VNOP_LINK(vnode_t vp, vnode_t tdvp, struct componentname* cnp, vfs_context_t ctx);
// The source triple comes before the destination triple, as in the record.
int VNOP_RENAME(vnode_t fdvp, vnode_t fvp, struct componentname* fcnp, vnode_t tdvp,
                vnode_t tvp, struct componentname* tcnp, vfs_context_t ctx);
int VNOP_READDIR(vnode_t vp, uio_t uio, int flags, int* eofflag, int* numdirent,
                 vfs_context_t ctx);
int VNOP_GETATTRLISTBULK(vnode_t vp, struct attrlist* alist, struct vnode_attr* vap, uio_t uio,
                         void* private_data, uint64_t options, int32_t* eofflag,
                         int32_t* actualcount, vfs_context_t ctx);
int VNOP_READLINK(vnode_t vp, uio_t uio, vfs_context_t ctx);
int VNOP_INACTIVE(vnode_t vp, vfs_context_t ctx);
int VNOP_RECLAIM(vnode_t vp, vfs_context_t ctx);
int VNOP_PAGEIN(vnode_t vp, upl_t pl, upl_offset_t pl_offset, off_t f_offset, size_t size,
                int flags, vfs_context_t ctx);
int VNOP_PAGEOUT(vnode_t vp, upl_t pl, upl_offset_t pl_offset, off_t f_offset, size_t size,
                 int flags, vfs_context_t ctx);
// Takes no context, since its record has no field for one; the same goes for VNOP_OFFTOBLK.
int VNOP_BLKTOOFF(vnode_t vp, daddr64_t lblkno, off_t* offset);
int VNOP_OFFTOBLK(vnode_t vp, off_t offset, daddr64_t* lblkno);
int VNOP_BLOCKMAP(vnode_t vp, off_t foffset, size_t size, daddr64_t* bpn, size_t* run,
                  void* poff, int flags, vfs_context_t ctx);
int VNOP_GETXATTR(vnode_t vp, const char* name, uio_t uio, size_t* size, int options,
                  vfs_context_t ctx);
int VNOP_SETXATTR(vnode_t vp, const char* name, uio_t uio, int options, vfs_context_t ctx);
int VNOP_REMOVEXATTR(vnode_t vp, const char* name, int options, vfs_context_t ctx);
int VNOP_LISTXATTR(vnode_t vp, uio_t uio, size_t* size, int options, vfs_context_t ctx);
// The device strategy for block-device vnodes, else the vnode's strategy
// (kvfs/kshim_buf.cpp).
int VNOP_STRATEGY(buf_t bp);
// buf_bwrite for block-device vnodes, else the vnode's bwrite operation.
int VNOP_BWRITE(buf_t bp);
// The layer answers disk ioctls of block-device vnodes itself
// (kvfs/kpi/disk.h); other vnodes get their ioctl operation.
int VNOP_IOCTL(vnode_t vp, unsigned long command, caddr_t data, int fflag, vfs_context_t ctx);

// The stock bwrite operation: buf_bwrite of the record's buffer.
int vn_bwrite(struct vnop_bwrite_args* ap);

#endif  // QM_KVFS_KPI_VNODE_IF_H_
