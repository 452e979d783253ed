// File-system registration, vnode-operation dispatch and small kernel
// services.
//
// Slots are process-wide: the first registration numbers the descriptors in
// the order its vector descriptions first list them, and every vector is an
// array of 128 handlers indexed by slot.  A description that lists
// "vnop_default" has that handler in every slot it does not list itself.

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "kvfs/kpi/kern_misc.h"
#include "kvfs/kpi/vfs.h"
#include "kvfs/kpi/vnode_if.h"
#include "kvfs/kshim_fatal.h"
#include "kvfs/kshim_objects.h"
#include "platform/errno/qerrno.h"

// A descriptor starts with slot -1, meaning not yet numbered, and the operation's own name as
// text. vfs_fsadd replaces the -1 when a vector description first lists the operation; until then
// kshim_vop_call answers Q_ENOTSUP for it.
#define KSHIM_VNOP_DESC(name) struct vnodeop_desc name##_desc = {-1, #name};
KSHIM_VNOP_DESC(vnop_default)
KSHIM_VNOP_DESC(vnop_lookup)
KSHIM_VNOP_DESC(vnop_create)
KSHIM_VNOP_DESC(vnop_whiteout)
KSHIM_VNOP_DESC(vnop_mknod)
KSHIM_VNOP_DESC(vnop_open)
KSHIM_VNOP_DESC(vnop_close)
KSHIM_VNOP_DESC(vnop_access)
KSHIM_VNOP_DESC(vnop_getattr)
KSHIM_VNOP_DESC(vnop_setattr)
KSHIM_VNOP_DESC(vnop_read)
KSHIM_VNOP_DESC(vnop_write)
KSHIM_VNOP_DESC(vnop_ioctl)
KSHIM_VNOP_DESC(vnop_select)
KSHIM_VNOP_DESC(vnop_exchange)
KSHIM_VNOP_DESC(vnop_revoke)
KSHIM_VNOP_DESC(vnop_mmap_check)
KSHIM_VNOP_DESC(vnop_mmap)
KSHIM_VNOP_DESC(vnop_mnomap)
KSHIM_VNOP_DESC(vnop_fsync)
KSHIM_VNOP_DESC(vnop_remove)
KSHIM_VNOP_DESC(vnop_link)
KSHIM_VNOP_DESC(vnop_rename)
KSHIM_VNOP_DESC(vnop_renamex)
KSHIM_VNOP_DESC(vnop_mkdir)
KSHIM_VNOP_DESC(vnop_rmdir)
KSHIM_VNOP_DESC(vnop_symlink)
KSHIM_VNOP_DESC(vnop_readdir)
KSHIM_VNOP_DESC(vnop_readdirattr)
KSHIM_VNOP_DESC(vnop_getattrlistbulk)
KSHIM_VNOP_DESC(vnop_readlink)
KSHIM_VNOP_DESC(vnop_inactive)
KSHIM_VNOP_DESC(vnop_reclaim)
KSHIM_VNOP_DESC(vnop_print)
KSHIM_VNOP_DESC(vnop_pathconf)
KSHIM_VNOP_DESC(vnop_advlock)
KSHIM_VNOP_DESC(vnop_truncate)
KSHIM_VNOP_DESC(vnop_allocate)
KSHIM_VNOP_DESC(vnop_pagein)
KSHIM_VNOP_DESC(vnop_pageout)
KSHIM_VNOP_DESC(vnop_searchfs)
KSHIM_VNOP_DESC(vnop_copyfile)
KSHIM_VNOP_DESC(vnop_clonefile)
KSHIM_VNOP_DESC(vnop_blktooff)
KSHIM_VNOP_DESC(vnop_offtoblk)
KSHIM_VNOP_DESC(vnop_blockmap)
KSHIM_VNOP_DESC(vnop_strategy)
KSHIM_VNOP_DESC(vnop_bwrite)
KSHIM_VNOP_DESC(vnop_monitor)
KSHIM_VNOP_DESC(vnop_getnamedstream)
KSHIM_VNOP_DESC(vnop_makenamedstream)
KSHIM_VNOP_DESC(vnop_removenamedstream)
KSHIM_VNOP_DESC(vnop_getxattr)
KSHIM_VNOP_DESC(vnop_setxattr)
KSHIM_VNOP_DESC(vnop_removexattr)
KSHIM_VNOP_DESC(vnop_listxattr)
#undef KSHIM_VNOP_DESC

struct vnodeop_desc* const kshim_vnop_descs[] = {
    &vnop_default_desc,       &vnop_lookup_desc,          &vnop_create_desc,
    &vnop_whiteout_desc,      &vnop_mknod_desc,           &vnop_open_desc,
    &vnop_close_desc,         &vnop_access_desc,          &vnop_getattr_desc,
    &vnop_setattr_desc,       &vnop_read_desc,            &vnop_write_desc,
    &vnop_ioctl_desc,         &vnop_select_desc,          &vnop_exchange_desc,
    &vnop_revoke_desc,        &vnop_mmap_check_desc,      &vnop_mmap_desc,
    &vnop_mnomap_desc,        &vnop_fsync_desc,           &vnop_remove_desc,
    &vnop_link_desc,          &vnop_rename_desc,          &vnop_renamex_desc,
    &vnop_mkdir_desc,         &vnop_rmdir_desc,           &vnop_symlink_desc,
    &vnop_readdir_desc,       &vnop_readdirattr_desc,     &vnop_getattrlistbulk_desc,
    &vnop_readlink_desc,      &vnop_inactive_desc,        &vnop_reclaim_desc,
    &vnop_print_desc,         &vnop_pathconf_desc,        &vnop_advlock_desc,
    &vnop_truncate_desc,      &vnop_allocate_desc,        &vnop_pagein_desc,
    &vnop_pageout_desc,       &vnop_searchfs_desc,        &vnop_copyfile_desc,
    &vnop_clonefile_desc,     &vnop_blktooff_desc,        &vnop_offtoblk_desc,
    &vnop_blockmap_desc,      &vnop_strategy_desc,        &vnop_bwrite_desc,
    &vnop_monitor_desc,       &vnop_getnamedstream_desc,  &vnop_makenamedstream_desc,
    &vnop_removenamedstream_desc, &vnop_getxattr_desc,    &vnop_setxattr_desc,
    &vnop_removexattr_desc,   &vnop_listxattr_desc,
};
// Derived from the array, so a descriptor added to the list above is counted without another edit.
const int kshim_vnop_desc_count =
    static_cast<int>(sizeof kshim_vnop_descs / sizeof kshim_vnop_descs[0]);

// The layer's single VFS context; nothing looks inside it.
struct vfs_context {
  // The member makes the type complete so that g_context can be defined. Callers need only its
  // address, a stable non-null handle.
  int unused;
};

namespace {

// One bound serves three places that must agree: the size of each vector, the fill for
// "vnop_default" and the range check in kshim_vop_call. A vector built with fewer entries would be
// read past its end.
constexpr int kSlots = 128;

vfs_context g_context;

// The registration.  Descriptor slots and published vectors are read without
// the mutex (atomically), so calls may run while nothing registers.
std::mutex g_reg_mu;
const vfsops* g_vfsops;      // guarded by g_reg_mu (and read atomically)
char g_fsname[MFSTYPENAMELEN];
// Only ever goes up, and vfs_fsremove does not reset it. A number once given to an operation
// therefore stays valid for older vectors that are still in use.
int g_next_slot;             // guarded by g_reg_mu
// Vectors of a removed registration stay allocated: live vnodes may still
// point at them.
std::vector<vnop_handler_t*>* g_retired;

// Gives -1 for an operation that has no slot yet. The const is cast away only because atomic_ref
// needs a non-const object; nothing is written here. The acquire load pairs with the release store
// in vfs_fsadd.
int LoadSlot(const vnodeop_desc* desc) {
  return std::atomic_ref<int>(const_cast<vnodeop_desc*>(desc)->vdesc_offset)
      .load(std::memory_order_acquire);
}

}  // namespace

// Works in two passes. The first allocates and fills every vector, and the second publishes them,
// so a failure in the first leaves the callers' vector pointers as they were. Slot numbers handed
// out before a failure are kept. A null entry, a negative count, or a positive count without a
// table gives Q_EINVAL.
int vfs_fsadd(struct vfs_fsentry* entry, vfstable_t* handle) {
  if (entry == nullptr) return Q_EINVAL;
  std::lock_guard<std::mutex> lock(g_reg_mu);
  // Only one file system can be registered at a time. The test comes before any allocation or
  // numbering, so a refused call changes nothing.
  if (std::atomic_ref<const vfsops*>(g_vfsops).load() != nullptr) return Q_EEXIST;
  if (entry->vfe_vopcnt < 0 || (entry->vfe_vopcnt > 0 && entry->vfe_opvdescs == nullptr)) {
    return Q_EINVAL;
  }
  // The vectors built so far go if anything fails, a fatal included.
  struct Built {
    std::vector<vnop_handler_t*> v;
    // While false, the destructor frees everything in v, which covers the early return for
    // Q_ENOMEM as well.
    bool kept = false;
    ~Built() {
      if (!kept) {
        for (vnop_handler_t* p : v) free(p);
      }
    }
  } built;
  for (int i = 0; i < entry->vfe_vopcnt; ++i) {
    vnodeopv_desc* d = entry->vfe_opvdescs[i];
    // Descriptions with nowhere to publish a vector are skipped. The publishing loop below must
    // skip by the same condition, because it matches vectors to descriptions by counting.
    if (d == nullptr || d->opv_desc_vector_p == nullptr) continue;
    // Zeroed memory means a null handler in each slot, which kshim_vop_call reports as Q_ENOTSUP.
    // A vector without "vnop_default" depends on this for the operations it does not list.
    auto* slots = static_cast<vnop_handler_t*>(calloc(kSlots, sizeof(vnop_handler_t)));
    if (slots == nullptr) return Q_ENOMEM;
    // Handed to the guard at once, before the panic further down can be reached.
    built.v.push_back(slots);
    if (d->opv_desc_ops != nullptr) {
      // The default handler is spread over the whole vector in a pass of its own, so the result
      // does not depend on where the list puts it. With default, read and lookup listed, all 128
      // slots get the default first, and then the slots of read and lookup are overwritten.
      for (const vnodeopv_entry_desc* e = d->opv_desc_ops; e->opve_op != nullptr; ++e) {
        if (e->opve_op == &vnop_default_desc) {
          for (int s = 0; s < kSlots; ++s) slots[s] = e->opve_impl;
        }
      }
      // This pass numbers operations and places their handlers. "vnop_default" goes through it too
      // and so gets a slot of its own. If a list names an operation twice, the later handler
      // stays.
      for (const vnodeopv_entry_desc* e = d->opv_desc_ops; e->opve_op != nullptr; ++e) {
        int slot = LoadSlot(e->opve_op);
        // Only an operation never listed before gets a new number; one known from an earlier
        // description or registration keeps its slot.
        if (slot < 0) {
          // Slots 0 to 127 can be handed out; the 129th distinct operation ends here. The check
          // comes before the increment, so no slot number ever reaches kSlots.
          if (g_next_slot >= kSlots) panic("too many vnode operations");
          slot = g_next_slot++;
          // The number becomes visible before the new vectors are published. A concurrent call
          // that sees it indexes an existing vector, where the slot holds either that vector's
          // default handler or null.
          std::atomic_ref<int>(e->opve_op->vdesc_offset).store(slot, std::memory_order_release);
        }
        slots[slot] = e->opve_impl;
      }
    }
  }
  // Counts only the descriptions that got a vector, so built.v[k] belongs to the description being
  // handled.
  int k = 0;
  for (int i = 0; i < entry->vfe_vopcnt; ++i) {
    vnodeopv_desc* d = entry->vfe_opvdescs[i];
    if (d == nullptr || d->opv_desc_vector_p == nullptr) continue;
    // The vector is completely filled before this exchange makes it visible, so a reader that
    // loads the pointer with acquire never sees a half-built one. The previous pointer comes back
    // in the same step and cannot be lost.
    vnop_handler_t* old = std::atomic_ref<vnop_handler_t*>(*d->opv_desc_vector_p)
                              .exchange(built.v[k++], std::memory_order_acq_rel);
    if (old != nullptr) {
      // Created on first need and held through a plain pointer, so no destructor releases the list
      // at process exit while vnodes may still be in use.
      if (g_retired == nullptr) g_retired = new std::vector<vnop_handler_t*>;
      g_retired->push_back(old);
    }
  }
  // The vectors now belong to the published pointers, and the guard must not free them.
  built.kept = true;
  // Copies the whole fixed-size field whatever the length of the name, so vfe_fsname has to be at
  // least MFSTYPENAMELEN bytes. The forced NUL below cuts a name that fills the field.
  memcpy(g_fsname, entry->vfe_fsname, sizeof g_fsname);
  g_fsname[sizeof g_fsname - 1] = '\0';
  // Stored last, so whoever sees a non-null table from kshim_vfsops finds the vectors and the name
  // already in place.
  std::atomic_ref<const vfsops*>(g_vfsops).store(entry->vfe_vfsops);
  // The handle is just the address of the global, the same for each registration. vfs_fsremove
  // does not look at it.
  if (handle != nullptr) *handle = reinterpret_cast<vfstable_t>(&g_vfsops);
  return 0;
}

// Clears the operations table and the name, which lets vfs_fsadd accept a new registration.
// Published vectors and slot numbers stay, so calls on existing vnodes still reach their handlers.
// Returns 0 even when nothing is registered.
int vfs_fsremove(vfstable_t handle) {
  (void)handle;
  std::lock_guard<std::mutex> lock(g_reg_mu);
  std::atomic_ref<const vfsops*>(g_vfsops).store(nullptr);
  g_fsname[0] = '\0';
  return 0;
}

// Null means that no file system is registered.
const struct vfsops* kshim_vfsops(void) {
  return std::atomic_ref<const vfsops*>(g_vfsops).load();
}

// Returns the shared buffer and not a copy: the text becomes empty on removal and changes with the
// next registration.
const char* kshim_vfs_fsname(void) { return g_fsname; }

// The vector must have kSlots entries, and the record must begin with a descriptor pointer,
// because the call writes through args as if it pointed to one. Every way of having no handler
// gives the same Q_ENOTSUP: a null argument, an unnumbered operation or an empty slot.
int kshim_vop_call(vnop_handler_t* vector, struct vnodeop_desc* desc, void* args) {
  if (vector == nullptr || desc == nullptr || args == nullptr) return Q_ENOTSUP;
  int slot = LoadSlot(desc);
  if (slot < 0 || slot >= kSlots) return Q_ENOTSUP;
  vnop_handler_t handler = vector[slot];
  if (handler == nullptr) return Q_ENOTSUP;
  *static_cast<vnodeop_desc**>(args) = desc;
  // The descriptor stored just above lets one function serve several slots: a default handler can
  // read from the record which operation was asked for. The handler's result is returned
  // unchanged.
  return handler(args);
}

vfs_context_t vfs_context_current(void) { return &g_context; }
vfs_context_t kshim_vfs_context(void) { return &g_context; }

// The table gets the largest power of two not above count, so that "hash & mask" picks a bucket. A
// count of 100 goes 1, 2, 4 up to 64, because 128 exceeds 100, and the mask is 63; a count of 1
// gives one bucket and mask 0.
void* hashinit(int count, int type, unsigned long* mask) {
  (void)type;
  // Zero or less has no usable size; the loop below would otherwise still produce a table of one
  // bucket.
  if (count <= 0) panic("hashinit: bad count %d", count);
  unsigned long size = 1;
  while (size * 2 <= static_cast<unsigned long>(count)) size *= 2;
  void* table = kshim_alloc(size * sizeof(void*));
  // The mask is left untouched when allocation fails, so callers must test the table before using
  // it.
  if (table == nullptr) return nullptr;
  if (mask != nullptr) *mask = size - 1;
  return table;
}

// The user address is used directly as a pointer in this process. Only address 0 is refused, and
// that test comes first, so it gives Q_EFAULT even for a length of 0.
int copyin(user_addr_t source, void* destination, size_t length) {
  if (source == 0) return Q_EFAULT;
  // A zero length skips memcpy, whose pointers must be valid even when nothing is copied.
  if (length != 0) memcpy(destination, reinterpret_cast<const void*>(source), length);
  return 0;
}

int xattr_protected(const char* name) {
  static const char kPrefix[] = "com.apple.system.";
  // sizeof counts the terminating NUL, so subtracting one compares the 17 characters of the
  // prefix. The bare prefix matches, a name one character shorter does not, and null gives 0.
  return name != nullptr && strncmp(name, kPrefix, sizeof kPrefix - 1) == 0 ? 1 : 0;
}

int kshim_selfpid(void) { return static_cast<int>(getpid()); }
int kshim_return_one(void) { return 1; }

// The uid is taken from the first four bytes of the credential, so whatever is passed must begin
// with it. memcpy reads it without assuming alignment or the object's real type. A null credential
// gives 0.
uint32_t kshim_cred_uid(kauth_cred_t credential) {
  if (credential == nullptr) return 0;
  uint32_t uid;
  memcpy(&uid, credential, sizeof uid);
  return uid;
}

// No path is ever found. Clearing *vpp keeps a caller from going on with an old vnode pointer.
int vnode_lookup(const char*, int, vnode_t* vpp, vfs_context_t) {
  if (vpp != nullptr) *vpp = nullptr;
  return Q_ENOENT;
}
// 0 is the kernel's answer for a cache miss, so callers go on to their own directory lookup. The
// enter and purge functions can be empty because no entry is ever held.
int cache_lookup(vnode_t, vnode_t*, struct componentname*) { return 0; }
void cache_enter(vnode_t, vnode_t, struct componentname*) {}
void cache_purge(vnode_t) {}
void cache_purge_negatives(vnode_t) {}

// This and the next function have the handler signature, so they can stand directly in a vector
// description.
int kshim_vop_enotsup(void*) { return Q_ENOTSUP; }
int kshim_vop_nop(void*) { return 0; }

int kshim_vop_readdirattr_none(void* args) {
  auto* ap = static_cast<vnop_readdirattr_args*>(args);
  // Reporting the end together with zero entries lets a caller that loops until the end stop after
  // one call. Either pointer may be null.
  if (ap->a_eofflag != nullptr) *ap->a_eofflag = 1;
  if (ap->a_actualcount != nullptr) *ap->a_actualcount = 0;
  return 0;
}

// Reports success with zero bytes allocated, so callers must look at the count and not only at the
// result.
int kshim_vop_allocate_none(void* args) {
  auto* ap = static_cast<vnop_allocate_args*>(args);
  if (ap->a_bytesallocated != nullptr) *ap->a_bytesallocated = 0;
  return 0;
}

// The VNOP_ dispatchers.  Each builds its record and calls through the
// vnode's vector.

namespace {
// A null vnode gives a null vector, which kshim_vop_call turns into Q_ENOTSUP, so the dispatchers
// need no check of their own.
vnop_handler_t* Vector(vnode_t vp) { return vp != nullptr ? vp->v_op : nullptr; }
}  // namespace

// The record's first field starts null and is filled in by kshim_vop_call. The other values are
// positional and must follow the field order of the args struct. The record lives on this stack
// frame, so a handler must not keep its address after returning.
int VNOP_LOOKUP(vnode_t dvp, vnode_t* vpp, struct componentname* cnp, vfs_context_t ctx) {
  vnop_lookup_args a{nullptr, dvp, vpp, cnp, ctx};
  return kshim_vop_call(Vector(dvp), &vnop_lookup_desc, &a);
}
// The new object has no vnode yet, so the parent directory's vector decides who handles the call.
// The same holds for mknod, mkdir and symlink below.
int VNOP_CREATE(vnode_t dvp, vnode_t* vpp, struct componentname* cnp, struct vnode_attr* vap,
                vfs_context_t ctx) {
  vnop_create_args a{nullptr, dvp, vpp, cnp, vap, ctx};
  return kshim_vop_call(Vector(dvp), &vnop_create_desc, &a);
}
int VNOP_MKNOD(vnode_t dvp, vnode_t* vpp, struct componentname* cnp, struct vnode_attr* vap,
               vfs_context_t ctx) {
  vnop_mknod_args a{nullptr, dvp, vpp, cnp, vap, ctx};
  return kshim_vop_call(Vector(dvp), &vnop_mknod_desc, &a);
}
int VNOP_MKDIR(vnode_t dvp, vnode_t* vpp, struct componentname* cnp, struct vnode_attr* vap,
               vfs_context_t ctx) {
  vnop_mkdir_args a{nullptr, dvp, vpp, cnp, vap, ctx};
  return kshim_vop_call(Vector(dvp), &vnop_mkdir_desc, &a);
}
int VNOP_SYMLINK(vnode_t dvp, vnode_t* vpp, struct componentname* cnp, struct vnode_attr* vap,
                 char* target, vfs_context_t ctx) {
  vnop_symlink_args a{nullptr, dvp, vpp, cnp, vap, target, ctx};
  return kshim_vop_call(Vector(dvp), &vnop_symlink_desc, &a);
}
int VNOP_OPEN(vnode_t vp, int mode, vfs_context_t ctx) {
  vnop_open_args a{nullptr, vp, mode, ctx};
  return kshim_vop_call(Vector(vp), &vnop_open_desc, &a);
}
int VNOP_CLOSE(vnode_t vp, int fflag, vfs_context_t ctx) {
  vnop_close_args a{nullptr, vp, fflag, ctx};
  return kshim_vop_call(Vector(vp), &vnop_close_desc, &a);
}
int VNOP_GETATTR(vnode_t vp, struct vnode_attr* vap, vfs_context_t ctx) {
  vnop_getattr_args a{nullptr, vp, vap, ctx};
  return kshim_vop_call(Vector(vp), &vnop_getattr_desc, &a);
}
int VNOP_SETATTR(vnode_t vp, struct vnode_attr* vap, vfs_context_t ctx) {
  vnop_setattr_args a{nullptr, vp, vap, ctx};
  return kshim_vop_call(Vector(vp), &vnop_setattr_desc, &a);
}
int VNOP_READ(vnode_t vp, uio_t uio, int ioflag, vfs_context_t ctx) {
  vnop_read_args a{nullptr, vp, uio, ioflag, ctx};
  return kshim_vop_call(Vector(vp), &vnop_read_desc, &a);
}
int VNOP_WRITE(vnode_t vp, uio_t uio, int ioflag, vfs_context_t ctx) {
  vnop_write_args a{nullptr, vp, uio, ioflag, ctx};
  return kshim_vop_call(Vector(vp), &vnop_write_desc, &a);
}
int VNOP_FSYNC(vnode_t vp, int waitfor, vfs_context_t ctx) {
  vnop_fsync_args a{nullptr, vp, waitfor, ctx};
  return kshim_vop_call(Vector(vp), &vnop_fsync_desc, &a);
}
// Both vnodes go into the record, but the directory's vector is the one used; rmdir does the same.
int VNOP_REMOVE(vnode_t dvp, vnode_t vp, struct componentname* cnp, int flags,
                vfs_context_t ctx) {
  vnop_remove_args a{nullptr, dvp, vp, cnp, flags, ctx};
  return kshim_vop_call(Vector(dvp), &vnop_remove_desc, &a);
}
int VNOP_RMDIR(vnode_t dvp, vnode_t vp, struct componentname* cnp, vfs_context_t ctx) {
  vnop_rmdir_args a{nullptr, dvp, vp, cnp, ctx};
  return kshim_vop_call(Vector(dvp), &vnop_rmdir_desc, &a);
}
// Goes through the vector of the existing file, not that of the directory receiving the new name.
int VNOP_LINK(vnode_t vp, vnode_t tdvp, struct componentname* cnp, vfs_context_t ctx) {
  vnop_link_args a{nullptr, vp, tdvp, cnp, ctx};
  return kshim_vop_call(Vector(vp), &vnop_link_desc, &a);
}
// The source directory alone selects the handler. The target directory and both file vnodes are
// passed on unexamined.
int VNOP_RENAME(vnode_t fdvp, vnode_t fvp, struct componentname* fcnp, vnode_t tdvp,
                vnode_t tvp, struct componentname* tcnp, vfs_context_t ctx) {
  vnop_rename_args a{nullptr, fdvp, fvp, fcnp, tdvp, tvp, tcnp, ctx};
  return kshim_vop_call(Vector(fdvp), &vnop_rename_desc, &a);
}
// The output pointers go straight to the handler. If none answers, the caller gets Q_ENOTSUP and
// its eofflag and numdirent keep their old values.
int VNOP_READDIR(vnode_t vp, uio_t uio, int flags, int* eofflag, int* numdirent,
                 vfs_context_t ctx) {
  vnop_readdir_args a{nullptr, vp, uio, flags, eofflag, numdirent, ctx};
  return kshim_vop_call(Vector(vp), &vnop_readdir_desc, &a);
}
int VNOP_GETATTRLISTBULK(vnode_t vp, struct attrlist* alist, struct vnode_attr* vap, uio_t uio,
                         void* private_data, uint64_t options, int32_t* eofflag,
                         int32_t* actualcount, vfs_context_t ctx) {
  vnop_getattrlistbulk_args a{nullptr, vp,          alist,      vap, uio, private_data,
                              options, eofflag, actualcount, ctx};
  return kshim_vop_call(Vector(vp), &vnop_getattrlistbulk_desc, &a);
}
int VNOP_READLINK(vnode_t vp, uio_t uio, vfs_context_t ctx) {
  vnop_readlink_args a{nullptr, vp, uio, ctx};
  return kshim_vop_call(Vector(vp), &vnop_readlink_desc, &a);
}
int VNOP_INACTIVE(vnode_t vp, vfs_context_t ctx) {
  vnop_inactive_args a{nullptr, vp, ctx};
  return kshim_vop_call(Vector(vp), &vnop_inactive_desc, &a);
}
// The handler is found through vp->v_op, so the vnode must still have its vector when this runs. A
// vnode reclaimed after vfs_fsremove relies on the vectors not having been freed.
int VNOP_RECLAIM(vnode_t vp, vfs_context_t ctx) {
  vnop_reclaim_args a{nullptr, vp, ctx};
  return kshim_vop_call(Vector(vp), &vnop_reclaim_desc, &a);
}
int VNOP_PAGEIN(vnode_t vp, upl_t pl, upl_offset_t pl_offset, off_t f_offset, size_t size,
                int flags, vfs_context_t ctx) {
  vnop_pagein_args a{nullptr, vp, pl, pl_offset, f_offset, size, flags, ctx};
  return kshim_vop_call(Vector(vp), &vnop_pagein_desc, &a);
}
int VNOP_PAGEOUT(vnode_t vp, upl_t pl, upl_offset_t pl_offset, off_t f_offset, size_t size,
                 int flags, vfs_context_t ctx) {
  vnop_pageout_args a{nullptr, vp, pl, pl_offset, f_offset, size, flags, ctx};
  return kshim_vop_call(Vector(vp), &vnop_pageout_desc, &a);
}
// This call and the next take no context, and their records have no field for one.
int VNOP_BLKTOOFF(vnode_t vp, daddr64_t lblkno, off_t* offset) {
  vnop_blktooff_args a{nullptr, vp, lblkno, offset};
  return kshim_vop_call(Vector(vp), &vnop_blktooff_desc, &a);
}
int VNOP_OFFTOBLK(vnode_t vp, off_t offset, daddr64_t* lblkno) {
  vnop_offtoblk_args a{nullptr, vp, offset, lblkno};
  return kshim_vop_call(Vector(vp), &vnop_offtoblk_desc, &a);
}
int VNOP_BLOCKMAP(vnode_t vp, off_t foffset, size_t size, daddr64_t* bpn, size_t* run,
                  void* poff, int flags, vfs_context_t ctx) {
  vnop_blockmap_args a{nullptr, vp, foffset, size, bpn, run, poff, flags, ctx};
  return kshim_vop_call(Vector(vp), &vnop_blockmap_desc, &a);
}
int VNOP_GETXATTR(vnode_t vp, const char* name, uio_t uio, size_t* size, int options,
                  vfs_context_t ctx) {
  vnop_getxattr_args a{nullptr, vp, name, uio, size, options, ctx};
  return kshim_vop_call(Vector(vp), &vnop_getxattr_desc, &a);
}
int VNOP_SETXATTR(vnode_t vp, const char* name, uio_t uio, int options, vfs_context_t ctx) {
  vnop_setxattr_args a{nullptr, vp, name, uio, options, ctx};
  return kshim_vop_call(Vector(vp), &vnop_setxattr_desc, &a);
}
int VNOP_REMOVEXATTR(vnode_t vp, const char* name, int options, vfs_context_t ctx) {
  vnop_removexattr_args a{nullptr, vp, name, options, ctx};
  return kshim_vop_call(Vector(vp), &vnop_removexattr_desc, &a);
}
int VNOP_LISTXATTR(vnode_t vp, uio_t uio, size_t* size, int options, vfs_context_t ctx) {
  vnop_listxattr_args a{nullptr, vp, uio, size, options, ctx};
  return kshim_vop_call(Vector(vp), &vnop_listxattr_desc, &a);
}
