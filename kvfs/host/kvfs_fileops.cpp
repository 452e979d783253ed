// The layer's file calls (kvfs/kvfs_fileops.h): requests turned into vnode
// operations with the platform's argument records.

#include "kvfs/kvfs_fileops.h"

#include <sys/stat.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <optional>

#include "kvfs/kpi/kern_misc.h"
#include "kvfs/kpi/ubc.h"
#include "kvfs/kpi/vfs.h"
#include "kvfs/kpi/uio.h"
#include "kvfs/kpi/vfs_attr.h"
#include "kvfs/kpi/vnode.h"
#include "kvfs/kpi/vnode_attr.h"
#include "kvfs/kpi/vnode_if.h"
#include "kvfs/kshim_fatal.h"
#include "kvfs/kshim_log.h"
#include "kvfs/kvfs_host.h"
#include "kvfs/host/kvfs_host_internal.h"
#include "ntfs/driver/ntfs_inode.h"
#include "ntfs/driver/ntfs_vfsops.h"
#include "ntfs/driver/ntfs_vnops.h"
#include "ntfs/layout/ntfs_attr_record.h"
#include "ntfs/layout/ntfs_compressed.h"
#include "platform/errno/qerrno.h"

namespace {

// A component name's bytes: the file system judges its own limit (NTFS: 255
// UTF-16 units, up to 765 bytes of UTF-8); longer names than the buffer
// holds answer ENAMETOOLONG here.
constexpr size_t kNameBuffer = DIRENTRY_NAME_MAX + 1;
// One byte of the buffer is kept for the terminating NUL, so a name of exactly kNameBuffer bytes
// is already too long.
constexpr size_t kNameMax = kNameBuffer - 1;
constexpr size_t kXattrNameMax = 255;  // bytes, as the platform's extended attributes
// Batch size of the whole-directory listings, with and without status. kvfs_readdir_at uses the
// smaller buffer below. Both come from kshim_alloc because they are too large for the stack.
constexpr size_t kReaddirBuffer = 64 * 1024;
constexpr size_t kReaddirAtBuffer = 32 * 1024;
// Extended-attribute option added to every call: no security checks.
constexpr int kXattrNoSecurity = 0x8;


// A component name for one lookup: LOOKUP, last component, make an entry,
// and ".." marked.  It points into itself, so it is made in place (on the
// caller's stack: at over 1 KiB it would be one of the allocator's slow
// sizes on every lookup) and never copied.
struct Component {
  // cn_pnbuf and cn_nameptr both point here, so the name lives exactly as long as the Component
  // does.
  char buf[kNameBuffer];
  componentname cn{};
  // Copies len bytes without checking them: the caller must have refused len > kNameMax first. The
  // name needs no terminating NUL, which lets kvfs_namei pass a slice of a path.
  Component(const char* name, size_t len, uint32_t op) {
    std::memcpy(buf, name, len);
    buf[len] = 0;
    cn.cn_nameiop = op;
    // Only a plain LOOKUP asks for a name cache entry. For CREATE, DELETE and RENAME the name is
    // about to change, so an entry made now would soon be wrong.
    cn.cn_flags = ISLASTCN | (op == LOOKUP ? uint32_t{MAKEENTRY} : 0u);
    if (len == 2 && name[0] == '.' && name[1] == '.') cn.cn_flags |= ISDOTDOT;
    cn.cn_context = vfs_context_current();
    cn.cn_pnbuf = buf;
    cn.cn_pnlen = static_cast<int>(sizeof(buf));
    cn.cn_nameptr = buf;
    cn.cn_namelen = static_cast<int>(len);
  }
  Component(const Component&) = delete;
  Component& operator=(const Component&) = delete;
};

int GetattrRecord(vnode* vp, kvfs_attr* out);

// On success the caller owns one I/O reference on *out and must drop it with vnode_put. On failure
// *out is null. The name is given by length, not by a terminator.
int DoLookup(vnode* dvp, const char* name, size_t len, vnode** out) {
  *out = nullptr;
  if (len > kNameMax) return Q_ENAMETOOLONG;
  if (len == 1 && name[0] == '.') {
    // "." is answered without asking the file system: the directory itself, with a reference of
    // its own, so that callers can release the result like that of another lookup.
    const int err = vnode_get(dvp);
    if (err == 0) *out = dvp;
    return err;
  }
  Component comp(name, len, LOOKUP);
  // The file system fills a local, so *out stays null on failure whatever the operation left in
  // it.
  vnode* vp = nullptr;
  const int err = VNOP_LOOKUP(dvp, &vp, &comp.cn, vfs_context_current());
  if (err == 0) *out = vp;
  return err;
}

// Looks `name` up in dvp for a change (CREATE, DELETE or RENAME), leaving the
// component name in *comp for the operation that follows.  *out = the vnode
// found, with an I/O reference, or null.  With `absent_ok`, a name that does
// not exist (ENOENT, or EJUSTRETURN: the file system is ready to create it)
// answers 0 with *out null.
int LookupFor(vnode* dvp, const char* name, uint32_t op, bool absent_ok,
              std::optional<Component>* comp, vnode** out) {
  *out = nullptr;
  const size_t len = std::strlen(name);
  // This has to come before emplace, since the Component constructor copies the name unchecked.
  if (len > kNameMax) return Q_ENAMETOOLONG;
  // Built in place inside the caller's optional: the component name's pointers into its own buffer
  // stay valid for the operation that follows this lookup.
  comp->emplace(name, len, op);
  vnode* vp = nullptr;
  const int err = VNOP_LOOKUP(dvp, &vp, &(*comp)->cn, vfs_context_current());
  if (err == 0) {
    *out = vp;
    return 0;
  }
  if (absent_ok && (err == Q_ENOENT || err == Q_EJUSTRETURN)) return 0;
  return err;
}

// The create operations' common body: a CREATE lookup that must find
// nothing, then `make` with an attribute record naming type and mode.
template <typename Make>
int CreateNamed(vnode* dvp, const char* name, vtype type, uint32_t mode, vnode** out, Make make) {
  *out = nullptr;
  std::optional<Component> comp;
  vnode* found = nullptr;
  int err = LookupFor(dvp, name, CREATE, true, &comp, &found);
  if (err) return err;
  // The lookup succeeded, so the name is taken. Its reference has to be dropped here because the
  // caller learns only EEXIST.
  if (found != nullptr) {
    vnode_put(found);
    return Q_EEXIST;
  }
  vnode_attr va;
  // Zeroed first, so that the file system sees just the attributes marked in va_active. `make` may
  // add more before its operation, as kvfs_mknod does with the device number.
  std::memset(&va, 0, sizeof(va));
  va.va_active = VNODE_ATTR_va_type | VNODE_ATTR_va_mode;
  va.va_type = type;
  // Keeps the twelve permission bits and drops the file type bits, which travel in va_type
  // instead: 0104644 becomes 04644.
  va.va_mode = static_cast<uint16_t>(mode & 0xFFFu);
  vnode* vp = nullptr;
  err = make(&comp->cn, &va, &vp);
  if (err == 0) *out = vp;
  return err;
}

// One count for the whole process, not one per volume. Relaxed order is enough because no other
// data is published through it.
std::atomic<uint64_t> g_remove_mismatches{0};

// kvfs_remove and kvfs_rmdir.  A removal that answers 0 while the name is
// still found is logged and counted; the answer stays 0.
int RemoveNamed(vnode* dvp, const char* name, bool dir) {
  std::optional<Component> comp;
  vnode* vp = nullptr;
  int err = LookupFor(dvp, name, DELETE, false, &comp, &vp);
  if (err) return err;
  // The kind is checked before the file system is asked: remove of a directory answers EPERM,
  // rmdir of anything else ENOTDIR.
  if ((vnode_vtype(vp) == VDIR) != dir) {
    vnode_put(vp);
    return dir ? Q_ENOTDIR : Q_EPERM;
  }
  err = dir ? VNOP_RMDIR(dvp, vp, &comp->cn, vfs_context_current())
            : VNOP_REMOVE(dvp, vp, &comp->cn, 0, vfs_context_current());
  if (err == 0) {
    // Done while this function still holds its reference, ahead of the vnode_put at the end.
    vnode_setneedinactive(vp);
    vnode* again = nullptr;
    if (DoLookup(dvp, name, std::strlen(name), &again) == 0 && again != nullptr) {
      // Both records start zeroed and the getattr results are ignored, so one that cannot be read
      // is logged as record 0 instead of failing the removal.
      kvfs_attr removed{}, found{};
      (void)GetattrRecord(vp, &removed);
      (void)GetattrRecord(again, &found);
      g_remove_mismatches.fetch_add(1, std::memory_order_relaxed);
      // An NTFS file reference holds the record number in its low 48 bits and the sequence number
      // in the high 16. For example 0x0003000000000040 is logged as record 64.
      constexpr uint64_t kRecordMask = (uint64_t{1} << 48) - 1;
      kshim_printf("kvfs: %s '%s' returned 0 but the name is still there: removed rec %llu, found rec %llu (same vnode %d)\n",
                   dir ? "rmdir" : "remove", name,
                   static_cast<unsigned long long>(removed.fileid & kRecordMask),
                   static_cast<unsigned long long>(found.fileid & kRecordMask), again == vp ? 1 : 0);
      vnode_put(again);
    }
  }
  // Released only after the check above, which still reads the removed vnode's attributes and
  // compares its address with the one found.
  vnode_put(vp);
  return err;
}

uint8_t DirentType(uint32_t mode);

// The type of an entry the file system lists without one (DT_UNKNOWN: NTFS
// keeps no type in a directory, and reparse points and short files, which may
// be links or special files, are typed only by their records): the type its
// vnode has, as getattr gives it.  Still unknown when the lookup fails.
uint8_t ResolvedType(vnode* dvp, const char* name, size_t len, uint8_t type) {
  // A type the file system did list is trusted as it stands, so the cost of a lookup and a getattr
  // falls only on untyped entries.
  if (type != KVFS_DT_UNKNOWN || dvp == nullptr) return type;
  // Both dot names are directories by definition and need no lookup.
  if (name[0] == '.' && (len == 1 || (len == 2 && name[1] == '.'))) return KVFS_DT_DIR;
  vnode* vp = nullptr;
  // An entry may vanish between the listing and this lookup. It is then still listed, with its
  // type unknown.
  if (DoLookup(dvp, name, len, &vp) != 0 || vp == nullptr) return type;
  kvfs_attr a;
  if (GetattrRecord(vp, &a) == 0) type = DirentType(a.mode);
  vnode_put(vp);
  return type;
}

// Walks the `direntry` records (VNODE_READDIR_EXTENDED) of one readdir batch
// (bytes of `buf`) of directory dvp, calling cb for each with its type
// resolved.  *accepted = records the callback took, *taken = their bytes.
// Answers the callback's refusal, or 0.
int WalkBatch(vnode* dvp, const uint8_t* buf, size_t bytes, kvfs_readdir_cb cb, void* ctx, size_t* accepted,
              size_t* taken) {
  *accepted = 0;
  *taken = 0;
  size_t pos = 0;
  char name[kNameBuffer];
  // pos cannot pass `bytes`, since a record is accepted only if it fits in what is left. The
  // subtraction therefore does not wrap.
  while (bytes - pos >= DIRENTRY_NAME_OFFSET) {
    const uint8_t* rec = buf + pos;
    uint64_t fileno;
    uint16_t reclen, namlen;
    // Fields are copied out because a record need not be aligned for them. The file number is at
    // byte 0, the record length at 16, the name length at 18 and the type at 20.
    std::memcpy(&fileno, rec, 8);
    std::memcpy(&reclen, rec + 16, 2);
    std::memcpy(&namlen, rec + 18, 2);
    // A length below the header size would advance too little, and a length of 0 would loop for
    // ever. Such a record, or one reaching past the batch, ends the walk with answer 0.
    if (reclen < DIRENTRY_NAME_OFFSET || reclen > bytes - pos) break;
    // The name length is the smallest of three: the room in the record, the length it states, and
    // what the local buffer holds. The first includes padding, which the stated length cuts off.
    size_t n = reclen - DIRENTRY_NAME_OFFSET;
    if (namlen < n) n = namlen;
    if (n > kNameMax) n = kNameMax;
    std::memcpy(name, rec + DIRENTRY_NAME_OFFSET, n);
    name[n] = 0;
    const int r = cb(ctx, name, ResolvedType(dvp, name, n, rec[20]), fileno);
    // Returns before the counts move, so *accepted and *taken leave out the refused record.
    // kvfs_readdir_at relies on this to find the cookie of that record.
    if (r != 0) return r;
    pos += reclen;
    ++*accepted;
    *taken = pos;
  }
  return 0;
}

// One readdir operation into buf at `cookie`: *got = bytes returned, *next
// the next cookie, *eof the end mark.
int ReadBatch(vnode* vp, uint64_t cookie, uint8_t* buf, size_t size, size_t* got,
              uint64_t* next, int* eof) {
  // The cookie travels as the uio's offset. The file system starts there and leaves the offset at
  // the cookie for the next batch, which need not be a count of bytes.
  uio_t uio = uio_create(1, static_cast<int64_t>(cookie), UIO_SYSSPACE, UIO_READ);
  if (uio == nullptr) return Q_ENOMEM;
  uio_addiov(uio, CAST_USER_ADDR_T(buf), size);
  int numdirent = 0;
  *eof = 0;
  // The bytes returned are what the uio no longer has room for: a 65536-byte buffer with 65000
  // left over holds 536 bytes of records.
  const int err = VNOP_READDIR(vp, uio, VNODE_READDIR_EXTENDED, eof, &numdirent, vfs_context_current());
  *got = size - static_cast<size_t>(uio_resid(uio));
  *next = static_cast<uint64_t>(uio_offset(uio));
  // The remaining count and the offset must both be read before this. The uio belongs to this
  // function even when the operation failed.
  kshim_free(uio);
  return err;
}

// Despite its name this performs no operation: it builds the read request shared by readlink,
// getxattr and listxattr. The caller must free *out with kshim_free. On ENOMEM *out is not set.
int ReadOrXattr(vnode* vp, void* buffer, size_t length, int64_t offset, uio_t* out) {
  uio_t uio = uio_create(1, offset, UIO_SYSSPACE, UIO_READ);
  if (uio == nullptr) return Q_ENOMEM;
  if (buffer != nullptr && length != 0) uio_addiov(uio, CAST_USER_ADDR_T(buffer), length);
  (void)vp;
  *out = uio;
  return 0;
}

kvfs_time Time(const timespec& t) { return {static_cast<int64_t>(t.tv_sec), static_cast<int64_t>(t.tv_nsec)}; }

// The NTFS driver's view of files whose data lies elsewhere: a base inode
// with a reparse point that is offline (deduplicated or a cloud file) loses
// its permission bits; WOF, deduplicated and cloud files are flagged.  The
// one rule of kvfs_getattr and of the listing with status.
void AdjustForReparse(vnode* vp, vnode_attr* va) {
  // The private data is an ntfs_inode only on an NTFS vnode, so the tag has to be tested before
  // NTFS_I is used.
  if (vnode_tag(vp) != NTFS_VNODE_TAG) return;
  const ntfs_inode* ni = NTFS_I(vp);
  // Inodes that stand for a single attribute, and raw ones, are left as they are.
  if (ni == nullptr || NIno(ni, NInoAttr) || NIno(ni, NInoRaw)) return;
  const uint32_t fa = ntfs_inode_attributes(ni);
  if (!(fa & FILE_ATTR_REPARSE_POINT)) return;
  const uint32_t tag = ni->reparse_tag;
  const bool offline = fa & (FILE_ATTR_OFFLINE | FILE_ATTR_RECALL_ON_OPEN | FILE_ATTR_RECALL_ON_DATA_ACCESS);
  // Needs both an offline or recall attribute and an offline reparse tag. Only the permission bits
  // go: 0100644 becomes 0100000.
  if (offline && ntfs_reparse_tag_is_offline(tag)) va->va_mode &= static_cast<uint16_t>(~0xFFFu);
  // The flag depends on the tag alone, so a file whose offline attributes are clear is still
  // marked, with its permissions kept.
  if (tag == IO_REPARSE_TAG_WOF || ntfs_reparse_tag_is_offline(tag)) {
    va->va_flags |= KVFS_ATTR_DATA_ELSEWHERE;
  }
}

// The attributes of a listing with status.
constexpr attrgroup_t kListCommon = ATTR_CMN_RETURNED_ATTRS | ATTR_CMN_NAME | ATTR_CMN_OBJTYPE |
                                    ATTR_CMN_CRTIME | ATTR_CMN_MODTIME | ATTR_CMN_CHGTIME |
                                    ATTR_CMN_ACCTIME | ATTR_CMN_ACCESSMASK | ATTR_CMN_FLAGS |
                                    ATTR_CMN_FILEID | ATTR_CMN_PARENTID;
// Attributes are packed in the order of their bits, so a directory's allocated size comes before
// its data length while a file's comes after. UnpackBatch reads them in that fixed order: a change
// to these sets must be matched there.
constexpr attrgroup_t kListDir = ATTR_DIR_LINKCOUNT | ATTR_DIR_ALLOCSIZE | ATTR_DIR_DATALENGTH;
constexpr attrgroup_t kListFile = ATTR_FILE_LINKCOUNT | ATTR_FILE_DATALENGTH | ATTR_FILE_DATAALLOCSIZE;

// Maps the file type bits of a mode to a directory entry type. 0x81A4 (a regular file, 0644) has
// 0x8000 in the top four bits and gives KVFS_DT_REG.
uint8_t DirentType(uint32_t mode) {
  switch (mode & 0xF000) {
    case 0x1000: return KVFS_DT_FIFO;
    case 0x2000: return KVFS_DT_CHR;
    case 0x4000: return KVFS_DT_DIR;
    case 0x6000: return KVFS_DT_BLK;
    case 0x8000: return KVFS_DT_REG;
    case 0xA000: return KVFS_DT_LNK;
    case 0xC000: return KVFS_DT_SOCK;
    default: return KVFS_DT_UNKNOWN;
  }
}

// Reads the packed entries of one bulk batch (bytes of `buf`) into records,
// calling cb for each.  EIO for an entry that does not hold together.
int UnpackBatch(const uint8_t* buf, size_t bytes, int32_t count, kvfs_readdir_attr_cb cb, void* ctx) {
  size_t pos = 0;
  for (int32_t i = 0; i < count; i++) {
    uint32_t len;
    if (bytes - pos < 4) return Q_EIO;
    std::memcpy(&len, buf + pos, 4);
    // The length counts the whole entry, itself included. The lower bound guarantees progress, and
    // the upper one keeps the next `bytes - pos` from wrapping.
    if (len < 4 + sizeof(attribute_set_t) || len > bytes - pos) return Q_EIO;
    const uint8_t* e = buf + pos;
    // Starts behind the length and the returned-attributes set. That set is skipped, not
    // consulted: every requested attribute is expected at its place.
    size_t at = 4 + sizeof(attribute_set_t);
    // Copies the next field and steps over it. Fields are packed without regard to their natural
    // alignment, so they cannot be read through typed pointers.
    auto take = [&](auto* v) {
      std::memcpy(v, e + at, sizeof(*v));
      at += sizeof(*v);
    };
    auto time = [&](kvfs_time* t) {
      take(&t->sec);
      take(&t->nsec);
    };
    attrreference_t name_ref;
    // Remembered because the name's offset counts from the name reference itself, not from the
    // start of the entry.
    const size_t name_at = at;
    uint32_t objtype, mask, flags, nlink;
    // Zeroed because a bulk entry has no generation or device number: those stay 0 here, unlike in
    // a record from GetattrRecord.
    kvfs_attr a{};
    // From here on the order of the calls is the packed layout. Swapping two of them would shift
    // or mix up the fields after them.
    take(&name_ref);
    take(&objtype);
    time(&a.crtime);
    time(&a.mtime);
    time(&a.ctime);
    time(&a.atime);
    take(&mask);
    take(&flags);
    take(&a.fileid);
    take(&a.parentid);
    take(&nlink);
    int64_t size = 0, alloc = 0;
    if (objtype == VDIR) {
      take(&alloc);
      take(&size);
    } else {
      take(&size);
      take(&alloc);
    }
    // The name must lie inside the entry. With the reference at byte 24, an offset of 100 and a
    // length of 3 ("f0" and its NUL), the entry must be at least 127 bytes long.
    if (at > len || name_ref.attr_dataoffset < 0 || name_ref.attr_length == 0 ||
        name_at + static_cast<size_t>(name_ref.attr_dataoffset) + name_ref.attr_length > len) {
      return Q_EIO;
    }
    const char* name = reinterpret_cast<const char*>(e + name_at + name_ref.attr_dataoffset);
    // The stated length includes the terminating NUL. Without it the callback would read past the
    // name.
    if (name[name_ref.attr_length - 1] != 0) return Q_EIO;
    a.mode = (mask & 0xFFFu) | vttoif(static_cast<vtype>(objtype));
    a.flags = flags;
    a.nlink = nlink;
    a.size = static_cast<uint64_t>(size);
    a.alloc_size = static_cast<uint64_t>(alloc);
    const int r = cb(ctx, name, DirentType(a.mode), &a);
    if (r != 0) return r;
    pos += len;
  }
  return 0;
}

// Carries the directory and the caller's own callback through ReaddirAll, whose callback gets a
// single context pointer.
struct GenericListing {
  vnode* dir;
  kvfs_readdir_attr_cb cb;
  void* ctx;
};

// The listing with status without the file system's bulk listing: a lookup
// and a getattr per entry.
int GenericEntry(void* ctx, const char* name, uint8_t type, uint64_t) {
  auto* g = static_cast<GenericListing*>(ctx);
  // "." and ".." are left out of this listing. The tests stop at the first mismatch, so a short
  // name is not read past its NUL.
  if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) return 0;
  vnode* vp = nullptr;
  kvfs_attr a;
  // Getattr runs only after a successful lookup. If either fails the entry is still reported, with
  // the listed type and a null record, so callbacks must accept null attributes.
  const bool have = DoLookup(g->dir, name, std::strlen(name), &vp) == 0 && GetattrRecord(vp, &a) == 0;
  if (vp != nullptr) vnode_put(vp);
  return g->cb(g->ctx, name, have ? DirentType(a.mode) : type, have ? &a : nullptr);
}

// *out is written only after the file system has answered, so a failure leaves the caller's record
// untouched.
int GetattrRecord(vnode* vp, kvfs_attr* out) {
  vnode_attr va;
  std::memset(&va, 0, sizeof(va));
  va.va_active = VNODE_ATTR_va_nlink | VNODE_ATTR_va_data_size | VNODE_ATTR_va_data_alloc |
                 VNODE_ATTR_va_mode | VNODE_ATTR_va_flags | VNODE_ATTR_va_create_time |
                 VNODE_ATTR_va_access_time | VNODE_ATTR_va_modify_time |
                 VNODE_ATTR_va_change_time | VNODE_ATTR_va_fileid | VNODE_ATTR_va_parentid |
                 VNODE_ATTR_va_type | VNODE_ATTR_va_rdev | VNODE_ATTR_va_gen;
  const int err = VNOP_GETATTR(vp, &va, vfs_context_current());
  if (err) return err;
  // Must come before the copy below, which takes over the changed mode and flags.
  AdjustForReparse(vp, &va);
  std::memset(out, 0, sizeof(*out));
  out->fileid = va.va_fileid;
  // Copied only if the file system marked it as supported, otherwise 0. The same goes for the
  // device number below.
  if (VATTR_IS_SUPPORTED(&va, va_gen)) out->generation = va.va_gen;
  out->parentid = va.va_parentid;
  out->size = va.va_data_size;
  out->alloc_size = va.va_data_alloc;
  // The type comes from the vnode, and the type bits the file system may have put into va_mode are
  // masked off.
  out->mode = (va.va_mode & 0xFFFu) | vttoif(vnode_vtype(vp));
  out->nlink = static_cast<uint32_t>(va.va_nlink);
  out->flags = va.va_flags;
  if (VATTR_IS_SUPPORTED(&va, va_rdev)) out->rdev = static_cast<uint64_t>(va.va_rdev);
  out->mtime = Time(va.va_modify_time);
  out->ctime = Time(va.va_change_time);
  out->atime = Time(va.va_access_time);
  out->crtime = Time(va.va_create_time);
  return 0;
}

// kvfs_readdir's body, for callers already inside the entry guard.
int ReaddirAll(vnode* vp, kvfs_readdir_cb cb, void* ctx) {
  auto* buf = static_cast<uint8_t*>(kshim_alloc(kReaddirBuffer));
  if (buf == nullptr) return Q_ENOMEM;
  uint64_t cookie = 0;
  int err = 0;
  for (;;) {
    size_t got = 0, accepted, taken;
    uint64_t next;
    int eof = 0;
    err = ReadBatch(vp, cookie, buf, kReaddirBuffer, &got, &next, &eof);
    if (err) break;
    err = WalkBatch(vp, buf, got, cb, ctx, &accepted, &taken);
    // Ends on an error or a refusal by the callback, whose answer becomes the result. An empty
    // batch also ends it, in case the file system gives no end mark.
    if (err || got == 0 || eof) break;
    cookie = next;
  }
  kshim_free(buf);
  return err;
}

}  // namespace

// Runs inside kshim_guard, like the other operations here: after a fatal has poisoned the volume,
// the guard answers its first argument, here EIO. On success the caller owns an I/O reference on
// *out.
int kvfs_vget(kvfs* handle, uint64_t fileid, uint32_t generation, vnode** out) {
  return kshim_guard(Q_EIO, [&]() -> int {
    *out = nullptr;
    // The cast below keeps 16 bits, so without this 0x10005 would ask for generation 5.
    if (generation > UINT16_MAX) return Q_ESTALE;  // no sequence number is that large
    vnode* vp = nullptr;
    int err = ntfs_vget_file(handle->mp, fileid, static_cast<uint16_t>(generation), &vp);
    if (err) return err;
    kvfs_attr a{};
    err = GetattrRecord(vp, &a);
    // Checks the vnode found against the full identity asked for, so that a record since reused
    // for another file answers ESTALE.
    if (err == 0 && (a.fileid != fileid || a.generation != generation)) err = Q_ESTALE;
    if (err) {
      vnode_put(vp);
      return err;
    }
    *out = vp;
    return 0;
  });
}

int kvfs_lookup(vnode* dvp, const char* name, vnode** out) {
  return kshim_guard(Q_EIO, [&] { return DoLookup(dvp, name, std::strlen(name), out); });
}

// Walks the path from the volume's root, one DoLookup per component. Repeated and trailing slashes
// are skipped: "/a//b/" looks up "a", then "b", while "" and "/" answer the root. Symbolic links
// are not followed.
int kvfs_namei(kvfs* handle, const char* path, vnode** out) {
  return kshim_guard(Q_EIO, [&]() -> int {
    *out = nullptr;
    const vfsops* ops = kshim_vfsops();
    if (ops == nullptr || ops->vfs_root == nullptr) return Q_ENOTSUP;
    vnode* cur = nullptr;
    int err = ops->vfs_root(handle->mp, &cur, vfs_context_current());
    if (err) return err;
    const char* p = path;
    while (*p) {
      while (*p == '/') p++;
      if (!*p) break;
      const char* end = std::strchr(p, '/');
      const size_t len = end ? static_cast<size_t>(end - p) : std::strlen(p);
      vnode* next = nullptr;
      err = DoLookup(cur, p, len, &next);
      // The parent is released only after the child has been looked up in it, and before the error
      // test, so a failed step leaves no reference behind.
      vnode_put(cur);
      if (err) return err;
      cur = next;
      p += len;
    }
    *out = cur;
    return 0;
  });
}

int kvfs_create(vnode* dvp, const char* name, uint32_t mode, vnode** out) {
  return kshim_guard(Q_EIO, [&] {
    return CreateNamed(dvp, name, VREG, mode, out, [&](componentname* cn, vnode_attr* va, vnode** vpp) {
      return VNOP_CREATE(dvp, vpp, cn, va, vfs_context_current());
    });
  });
}

int kvfs_mkdir(vnode* dvp, const char* name, uint32_t mode, vnode** out) {
  return kshim_guard(Q_EIO, [&] {
    return CreateNamed(dvp, name, VDIR, mode, out, [&](componentname* cn, vnode_attr* va, vnode** vpp) {
      return VNOP_MKDIR(dvp, vpp, cn, va, vfs_context_current());
    });
  });
}

int kvfs_symlink(vnode* dvp, const char* name, const char* target, vnode** out) {
  return kshim_guard(Q_EIO, [&] {
    // The mode is fixed because the call takes none. The cast is needed since the operation's
    // argument record has a non-const target.
    return CreateNamed(dvp, name, VLNK, 0755, out, [&](componentname* cn, vnode_attr* va, vnode** vpp) {
      return VNOP_SYMLINK(dvp, vpp, cn, va, const_cast<char*>(target), vfs_context_current());
    });
  });
}

int kvfs_mknod(vnode* dvp, const char* name, uint32_t mode, uint64_t rdev, vnode** out) {
  return kshim_guard(Q_EIO, [&]() -> int {
    *out = nullptr;
    vtype type;
    // Only FIFOs, sockets and devices are made here. Regular files, directories and links have
    // their own calls and answer EINVAL, as does a mode without type bits.
    switch (mode & S_IFMT) {
      case S_IFIFO: type = VFIFO; break;
      case S_IFSOCK: type = VSOCK; break;
      case S_IFCHR: type = VCHR; break;
      case S_IFBLK: type = VBLK; break;
      default: return Q_EINVAL;
    }
    return CreateNamed(dvp, name, type, mode, out, [&](componentname* cn, vnode_attr* va, vnode** vpp) {
      // Only device nodes have a device number. The file system would not look at the value
      // without its bit in va_active.
      if (type == VCHR || type == VBLK) {
        va->va_rdev = static_cast<dev_t>(rdev);
        va->va_active |= VNODE_ATTR_va_rdev;
      }
      return VNOP_MKNOD(dvp, vpp, cn, va, vfs_context_current());
    });
  });
}

int kvfs_remove(vnode* dvp, const char* name) {
  return kshim_guard(Q_EIO, [&] { return RemoveNamed(dvp, name, false); });
}

int kvfs_rmdir(vnode* dvp, const char* name) {
  return kshim_guard(Q_EIO, [&] { return RemoveNamed(dvp, name, true); });
}

uint64_t kvfs_remove_mismatches() { return g_remove_mismatches.load(std::memory_order_relaxed); }

int kvfs_rename(vnode* fdvp, const char* fname, vnode* tdvp, const char* tname) {
  return kshim_guard(Q_EIO, [&]() -> int {
    // Two components, because the rename needs both names at once.
    std::optional<Component> fcomp, tcomp;
    vnode* fvp = nullptr;
    vnode* tvp = nullptr;
    // The source must exist and is looked up for DELETE, since its old name goes away. The target
    // is looked up for RENAME and may be absent, which leaves tvp null.
    int err = LookupFor(fdvp, fname, DELETE, false, &fcomp, &fvp);
    if (err) return err;
    err = LookupFor(tdvp, tname, RENAME, true, &tcomp, &tvp);
    if (err) {
      vnode_put(fvp);
      return err;
    }
    err = VNOP_RENAME(fdvp, fvp, &fcomp->cn, tdvp, tvp, &tcomp->cn, vfs_context_current());
    vnode_put(fvp);
    if (tvp != nullptr) {
      // A file that stood at the target name has lost that name, so it is marked just as
      // RemoveNamed marks a removed one.
      if (err == 0) vnode_setneedinactive(tvp);
      vnode_put(tvp);
    }
    return err;
  });
}

int kvfs_link(vnode* vp, vnode* tdvp, const char* name) {
  return kshim_guard(Q_EIO, [&]() -> int {
    std::optional<Component> comp;
    vnode* found = nullptr;
    const int err = LookupFor(tdvp, name, CREATE, true, &comp, &found);
    if (err) return err;
    // As in CreateNamed, an existing name is refused. No vnode is made here, so there is no
    // attribute record and nothing to hand back.
    if (found != nullptr) {
      vnode_put(found);
      return Q_EEXIST;
    }
    return VNOP_LINK(vp, tdvp, &comp->cn, vfs_context_current());
  });
}

int kvfs_open(vnode* vp, int rw) {
  return kshim_guard(Q_EIO, [&]() -> int {
    // The use count is taken before the file system's open and held until kvfs_close. It is given
    // back at once if the open fails.
    int err = vnode_ref(vp);
    if (err) return err;
    err = VNOP_OPEN(vp, rw ? (FREAD | FWRITE) : FREAD, vfs_context_current());
    if (err) vnode_rele(vp);
    return err;
  });
}

int kvfs_close(vnode* vp, int rw) {
  return kshim_guard(Q_EIO, [&]() -> int {
    const int err = VNOP_CLOSE(vp, rw ? (FREAD | FWRITE) : FREAD, vfs_context_current());
    // Released even when the close reports an error: the file counts as closed either way, and a
    // second kvfs_close would drop a count it does not own.
    vnode_rele(vp);
    return err;
  });
}

int kvfs_read(vnode* vp, uint64_t offset, void* buffer, uint64_t length, uint64_t* done) {
  return kshim_guard(Q_EIO, [&]() -> int {
    if (done) *done = 0;
    uio_t uio = uio_create(1, static_cast<int64_t>(offset), UIO_SYSSPACE, UIO_READ);
    if (uio == nullptr) return Q_ENOMEM;
    int err = uio_addiov(uio, CAST_USER_ADDR_T(buffer), length);
    if (err == 0) err = VNOP_READ(vp, uio, 0, vfs_context_current());
    // Set on failure too, so a partial transfer is reported. Reading 16 bytes at offset 1 of a
    // 2-byte file leaves 15 over and gives 1, with answer 0.
    if (done) *done = length - static_cast<uint64_t>(uio_resid(uio));
    kshim_free(uio);
    return err;
  });
}

int kvfs_readdir(vnode* vp, kvfs_readdir_cb cb, void* ctx) {
  return kshim_guard(Q_EIO, [&] { return ReaddirAll(vp, cb, ctx); });
}

// Lists from `cookie` until the directory ends or the callback refuses an entry. A refusal is no
// error here: the answer is 0 with *end 0, and *next names the refused entry for the next call.
int kvfs_readdir_at(vnode* vp, uint64_t cookie, kvfs_readdir_cb cb, void* ctx, uint64_t* next,
                    int* end) {
  return kshim_guard(Q_EIO, [&]() -> int {
    *end = 0;
    *next = cookie;
    auto* buf = static_cast<uint8_t*>(kshim_alloc(kReaddirAtBuffer));
    if (buf == nullptr) return Q_ENOMEM;
    int err = 0;
    for (;;) {
      size_t got = 0, accepted = 0, taken = 0;
      uint64_t after;
      int eof = 0;
      // Kept because a refusal makes the same batch be read again from its beginning.
      const uint64_t start = *next;
      err = ReadBatch(vp, start, buf, kReaddirAtBuffer, &got, &after, &eof);
      if (err) break;
      if (WalkBatch(vp, buf, got, cb, ctx, &accepted, &taken) == 0) {
        *next = after;
        if (got == 0 || eof) {
          *end = 1;
          break;
        }
        continue;
      }
      // The callback refused an entry: resume at it.  The cookie after the
      // accepted entries comes from reading them again into exactly their
      // bytes.
      if (accepted > 0) {
        // If the third entry of a batch is refused, `taken` covers the first two. A buffer of just
        // that size makes the file system stop behind them, and its cookie is the one wanted. With
        // nothing accepted *next already is right.
        size_t again = 0;
        uint64_t resume;
        err = ReadBatch(vp, start, buf, taken, &again, &resume, &eof);
        // A different byte count means the directory changed between the two reads, and the cookie
        // would not match the entries delivered. *next then stays at the start of the batch.
        if (err == 0 && again != taken) err = Q_EIO;
        if (err == 0) *next = resume;
      }
      break;
    }
    kshim_free(buf);
    return err;
  });
}

int kvfs_getattr(vnode* vp, kvfs_attr* out) {
  return kshim_guard(Q_EIO, [&] { return GetattrRecord(vp, out); });
}

int kvfs_readdir_attr(vnode* vp, kvfs_readdir_attr_cb cb, void* ctx) {
  return kshim_guard(Q_EIO, [&]() -> int {
    // Hands the bulk listing the same adjustment that GetattrRecord applies, so both ways of
    // reading attributes agree on reparse points.
    kvfs_set_attr_adjust(AdjustForReparse);
    auto* buf = static_cast<uint8_t*>(kshim_alloc(kReaddirBuffer));
    if (buf == nullptr) return Q_ENOMEM;
    // The fields in order: bitmap count, reserved, then the common, volume, directory, file and
    // fork sets. No volume or fork attributes are requested.
    attrlist al{ATTR_BIT_MAP_COUNT, 0, kListCommon, 0, kListDir, kListFile, 0};
    auto* va = static_cast<vnode_attr*>(kshim_alloc(sizeof(vnode_attr)));
    // A failed allocation keeps the loop from starting, and control still reaches the common
    // cleanup.
    int err = va == nullptr ? Q_ENOMEM : 0;
    for (uint64_t cookie = 0; err == 0;) {
      uio_t uio = uio_create(1, static_cast<int64_t>(cookie), UIO_SYSSPACE, UIO_READ);
      if (uio == nullptr) {
        err = Q_ENOMEM;
        break;
      }
      uio_addiov(uio, CAST_USER_ADDR_T(buf), kReaddirBuffer);
      int32_t eof = 0, count = 0;
      // Cleared for every batch, so nothing from the previous call carries over.
      std::memset(va, 0, sizeof(*va));
      err = VNOP_GETATTRLISTBULK(vp, &al, va, uio, nullptr, 0, &eof, &count, vfs_context_current());
      const size_t got = kReaddirBuffer - static_cast<size_t>(uio_resid(uio));
      const uint64_t next = static_cast<uint64_t>(uio_offset(uio));
      kshim_free(uio);
      // Falls back to single lookups only on the first batch. Later on, entries have already been
      // delivered and a fresh listing would repeat them.
      if (err == Q_ENOTSUP && cookie == 0) {
        GenericListing g{vp, cb, ctx};
        err = ReaddirAll(vp, GenericEntry, &g);
        break;
      }
      if (err == 0) err = UnpackBatch(buf, got, count, cb, ctx);
      // A batch may pack nothing and still move on (its entries vanished
      // meanwhile); only a cookie that does not move ends the listing early.
      if (err || eof || next == cookie) break;
      cookie = next;
    }
    kshim_free(va);
    kshim_free(buf);
    return err;
  });
}

int kvfs_write(vnode* vp, uint64_t offset, const void* buffer, uint64_t length, int sync) {
  return kshim_guard(Q_EIO, [&]() -> int {
    uio_t uio = uio_create(1, static_cast<int64_t>(offset), UIO_SYSSPACE, UIO_WRITE);
    if (uio == nullptr) return Q_ENOMEM;
    int err = uio_addiov(uio, CAST_USER_ADDR_T(buffer), length);
    if (err == 0) err = VNOP_WRITE(vp, uio, sync ? IO_SYNC : 0, vfs_context_current());
    // A write that claims success but leaves bytes over is turned into an error, since this call
    // has no way to report a short count.
    if (err == 0 && uio_resid(uio) != 0) err = Q_EIO;
    kshim_free(uio);
    // EIO counts as written too: the short write above has stored some of its bytes, and a later
    // fsync must know of them.
    if (err == 0 || err == Q_EIO) kvfs_fsync_note_written(vp);
    return err;
  });
}

// The same request as kvfs_setattr with KVFS_SET_SIZE alone.
int kvfs_truncate(vnode* vp, uint64_t size) {
  return kshim_guard(Q_EIO, [&]() -> int {
    vnode_attr va;
    std::memset(&va, 0, sizeof(va));
    va.va_active = VNODE_ATTR_va_data_size;
    va.va_data_size = size;
    return VNOP_SETATTR(vp, &va, vfs_context_current());
  });
}

int kvfs_fsync(vnode* vp) {
  // MNT_WAIT makes the call return after the writes have finished, not just been started.
  return kshim_guard(Q_EIO, [&] { return VNOP_FSYNC(vp, MNT_WAIT, vfs_context_current()); });
}

// Collects the fields named by mask into one attribute record and one VNOP_SETATTR. Fields of
// *attr outside the mask are not read.
int kvfs_setattr(vnode* vp, uint32_t mask, const kvfs_attr* attr) {
  return kshim_guard(Q_EIO, [&]() -> int {
    vnode_attr va;
    std::memset(&va, 0, sizeof(va));
    auto ts = [](const kvfs_time& t) {
      timespec out;
      out.tv_sec = static_cast<time_t>(t.sec);
      out.tv_nsec = static_cast<long>(t.nsec);
      return out;
    };
    if (mask & KVFS_SET_SIZE) {
      va.va_active |= VNODE_ATTR_va_data_size;
      va.va_data_size = attr->size;
      // Looked at only together with a new size. Without KVFS_SET_SIZE this bit has no effect.
      if (mask & KVFS_SET_NOZEROFILL) va.va_vaflags |= VA_NOZERO_FILL;
    }
    if (mask & KVFS_SET_MODE) {
      va.va_active |= VNODE_ATTR_va_mode;
      va.va_mode = static_cast<uint16_t>(attr->mode & 0xFFFu);
    }
    if (mask & KVFS_SET_FLAGS) {
      va.va_active |= VNODE_ATTR_va_flags;
      va.va_flags = attr->flags;
    }
    if (mask & KVFS_SET_MTIME) {
      va.va_active |= VNODE_ATTR_va_modify_time;
      va.va_modify_time = ts(attr->mtime);
    }
    if (mask & KVFS_SET_ATIME) {
      va.va_active |= VNODE_ATTR_va_access_time;
      va.va_access_time = ts(attr->atime);
    }
    if (mask & KVFS_SET_CRTIME) {
      va.va_active |= VNODE_ATTR_va_create_time;
      va.va_create_time = ts(attr->crtime);
    }
    if (mask & KVFS_SET_CTIME) {
      va.va_active |= VNODE_ATTR_va_change_time;
      va.va_change_time = ts(attr->ctime);
    }
    return VNOP_SETATTR(vp, &va, vfs_context_current());
  });
}

// The target is returned as *out_len bytes. This layer adds no terminating NUL, so callers must
// use the length.
int kvfs_readlink(vnode* vp, char* buffer, size_t length, size_t* out_len) {
  return kshim_guard(Q_EIO, [&]() -> int {
    *out_len = 0;
    uio_t uio;
    int err = ReadOrXattr(vp, buffer, length, 0, &uio);
    if (err) return err;
    err = VNOP_READLINK(vp, uio, vfs_context_current());
    *out_len = length - static_cast<size_t>(uio_resid(uio));
    kshim_free(uio);
    return err;
  });
}

int kvfs_getxattr(vnode* vp, const char* name, void* buffer, size_t length, size_t* size) {
  return kshim_guard(Q_EIO, [&]() -> int {
    *size = 0;
    if (std::strlen(name) > kXattrNameMax) return Q_ENAMETOOLONG;
    // A null buffer asks for the value's size, which the file system writes to *size. With a
    // buffer, *size is instead worked out from the bytes moved into it.
    if (buffer == nullptr) return VNOP_GETXATTR(vp, name, nullptr, size, kXattrNoSecurity,
                                                vfs_context_current());
    uio_t uio;
    int err = ReadOrXattr(vp, buffer, length, 0, &uio);
    if (err) return err;
    err = VNOP_GETXATTR(vp, name, uio, nullptr, kXattrNoSecurity, vfs_context_current());
    *size = length - static_cast<size_t>(uio_resid(uio));
    kshim_free(uio);
    return err;
  });
}

// Works like kvfs_getxattr: the size alone for a null buffer, otherwise the names themselves. A
// buffer the file system finds too small fails with its own error, such as ERANGE.
int kvfs_listxattr(vnode* vp, char* buffer, size_t length, size_t* size) {
  return kshim_guard(Q_EIO, [&]() -> int {
    *size = 0;
    if (buffer == nullptr) {
      return VNOP_LISTXATTR(vp, nullptr, size, kXattrNoSecurity, vfs_context_current());
    }
    uio_t uio;
    int err = ReadOrXattr(vp, buffer, length, 0, &uio);
    if (err) return err;
    err = VNOP_LISTXATTR(vp, uio, nullptr, kXattrNoSecurity, vfs_context_current());
    *size = length - static_cast<size_t>(uio_resid(uio));
    kshim_free(uio);
    return err;
  });
}

int kvfs_setxattr(vnode* vp, const char* name, const void* buffer, size_t length, int options) {
  return kshim_guard(Q_EIO, [&]() -> int {
    // Noted ahead of every check, so even a call that is then refused has been recorded for fsync.
    kvfs_fsync_note_everything();
    if (std::strlen(name) > kXattrNameMax) return Q_ENAMETOOLONG;
    uio_t uio = uio_create(1, 0, UIO_SYSSPACE, UIO_WRITE);
    if (uio == nullptr) return Q_ENOMEM;
    // An empty value gets no buffer, but the operation is still called and can store an attribute
    // of length 0.
    if (buffer != nullptr && length != 0) uio_addiov(uio, CAST_USER_ADDR_T(buffer), length);
    int err = VNOP_SETXATTR(vp, name, uio, options | kXattrNoSecurity, vfs_context_current());
    // All of the value must have been taken: if the file system accepts 4 of 6 bytes, the caller
    // gets EIO.
    if (err == 0 && uio_resid(uio) != 0) err = Q_EIO;
    kshim_free(uio);
    return err;
  });
}

int kvfs_removexattr(vnode* vp, const char* name) {
  return kshim_guard(Q_EIO, [&]() -> int {
    if (std::strlen(name) > kXattrNameMax) return Q_ENAMETOOLONG;
    return VNOP_REMOVEXATTR(vp, name, kXattrNoSecurity, vfs_context_current());
  });
}

// Takes a use count, to be dropped with kvfs_rele. This differs from the I/O reference that
// lookups return and kvfs_put drops. Any failure is answered as ENOENT.
int kvfs_ref(vnode* vp) {
  return kshim_guard(Q_EIO, [&] { return vnode_ref(vp) == 0 ? 0 : Q_ENOENT; });
}

void kvfs_rele(vnode* vp) {
  if (vp == nullptr) return;
  // There is no result to give, so the guard's answer is 0. On a poisoned volume the release is
  // not carried out.
  kshim_guard(0, [&] {
    vnode_rele(vp);
    return 0;
  });
}

void kvfs_put(vnode* vp) {
  if (vp == nullptr) return;
  kshim_guard(0, [&] {
    vnode_put(vp);
    return 0;
  });
}

// Takes a new I/O reference on a vnode remembered without one. vid must have been read with
// kvfs_vid while a reference was held: if the vnode was recycled since, the ids differ and the
// answer is ESTALE.
int kvfs_get(vnode* vp, uint32_t vid) {
  return kshim_guard(Q_EIO, [&] { return vnode_getwithvid(vp, vid) == 0 ? 0 : Q_ESTALE; });
}

// Not guarded, unlike the calls above, so it still answers on a poisoned volume.
uint32_t kvfs_vid(vnode* vp) { return vnode_vid(vp); }

int kvfs_isdir(vnode* vp) { return vnode_isdir(vp); }
