// Kernel sysctl nodes and the registry that lets the module reach the
// driver's tunables by name.
//
// The driver declares its tree under "vfs.generic" with the macros below (a
// node "quillmere" and its integer leaves) and registers every node with
// sysctl_register_oid.  A name is found by its full path or by any suffix
// that ends at a dot: the leaf "journal" under "quillmere" answers to
// "journal", "quillmere.journal" and "vfs.generic.quillmere.journal" (not to
// "generic.quillmere.journal").  When two registered leaves share a name, the
// one registered last wins a bare-name lookup.  Values are read and written
// directly in the leaf's variable by kvfs_sysctl_get and kvfs_sysctl_set;
// kvfs_sysctl_call runs a leaf's handler instead, with a request record, for
// the leaves whose value is made by their handler (reports, switches).

#ifndef QM_KVFS_KPI_SYSCTL_H_
#define QM_KVFS_KPI_SYSCTL_H_

#include <cstddef>
#include <cstdint>

inline constexpr uint32_t CTLTYPE = 0xf;  // mask of the kind
inline constexpr uint32_t CTLTYPE_NODE = 1;
inline constexpr uint32_t CTLTYPE_INT = 2;
inline constexpr uint32_t CTLTYPE_STRING = 3;
inline constexpr uint32_t CTLTYPE_QUAD = 4;
inline constexpr uint32_t CTLTYPE_OPAQUE = 5;

inline constexpr uint32_t CTLFLAG_RD = 0x80000000u;
inline constexpr uint32_t CTLFLAG_WR = 0x40000000u;
inline constexpr uint32_t CTLFLAG_RW = CTLFLAG_RD | CTLFLAG_WR;
inline constexpr uint32_t CTLFLAG_ANYBODY = 0x10000000u;
inline constexpr uint32_t CTLFLAG_LOCKED = 0x00800000u;

inline constexpr int OID_AUTO = -1;

struct sysctl_oid;

// A request to a leaf's handler, in the kernel's shape.  The handler copies
// its value out with SYSCTL_OUT and, when newptr is set, takes the new value
// with SYSCTL_IN.  The output routine counts every byte offered in oldidx
// (so that a request without room measures the value) and answers ENOMEM
// when it had to cut them; the input routine answers EINVAL when fewer new
// bytes are left than asked for.
struct sysctl_req {
  void* oldptr;        // where the value goes, or null (measure only)
  size_t oldlen;       // room at oldptr
  size_t oldidx;       // bytes offered so far
  const void* newptr;  // the new value, or null
  size_t newlen;
  size_t newidx;       // new bytes taken so far
  int (*oldfunc)(struct sysctl_req* req, const void* p, size_t l);
  int (*newfunc)(struct sysctl_req* req, void* p, size_t l);
};
#define SYSCTL_OUT(r, p, l) (((r)->oldfunc)((r), (p), (l)))
#define SYSCTL_IN(r, p, l) (((r)->newfunc)((r), (p), (l)))

// A node's list of children.
struct sysctl_oid_list {
  struct sysctl_oid* first;
};

typedef int (*sysctl_handler_t)(struct sysctl_oid* oidp, void* arg1, int arg2,
                                struct sysctl_req* req);

struct sysctl_oid {
  struct sysctl_oid_list* oid_parent;
  struct sysctl_oid* oid_link;  // next sibling (unused by the registry)
  int oid_number;
  int oid_kind;                 // CTLTYPE_* in the low 4 bits, CTLFLAG_* above
  void* oid_arg1;               // the variable; a node's own child list
  int oid_arg2;
  const char* oid_name;
  sysctl_handler_t oid_handler;
  const char* oid_fmt;
  const char* oid_descr;
  int oid_version;
  int oid_refcnt;
};

// The child list of "vfs.generic", owned by this layer.
extern struct sysctl_oid_list sysctl__vfs_generic_children;

// The platform's integer, quad and string handlers: copy out the variable
// at arg1 (an integer leaf without one answers arg2) and, with a new value,
// store it there (EPERM without a variable; a string is cut to arg2 - 1
// bytes and terminated).
int sysctl_handle_int(struct sysctl_oid* oidp, void* arg1, int arg2, struct sysctl_req* req);
int sysctl_handle_quad(struct sysctl_oid* oidp, void* arg1, int arg2, struct sysctl_req* req);
int sysctl_handle_string(struct sysctl_oid* oidp, void* arg1, int arg2, struct sysctl_req* req);

// Declarations in the kernel's shape.  `parent` is the parent's path with
// underscores, e.g. _vfs_generic or _vfs_generic_quillmere.
#define SYSCTL_DECL(name) extern struct sysctl_oid_list sysctl_##name##_children
#define SYSCTL_OID(parent, nbr, name, kind, a1, a2, handler, fmt, descr)                   \
  struct sysctl_oid sysctl_##parent##_##name = {&sysctl_##parent##_children, nullptr, nbr, \
                                                (int)(kind), (void*)(a1), a2, #name,       \
                                                handler, fmt, descr, 1, 0}
#define SYSCTL_NODE(parent, nbr, name, access, handler, descr)                      \
  struct sysctl_oid_list sysctl_##parent##_##name##_children;                       \
  SYSCTL_OID(parent, nbr, name, CTLTYPE_NODE | (access),                            \
             &sysctl_##parent##_##name##_children, 0, handler, "N", descr)
#define SYSCTL_INT(parent, nbr, name, access, ptr, val, descr) \
  SYSCTL_OID(parent, nbr, name, CTLTYPE_INT | (access), ptr, val, sysctl_handle_int, "I", descr)
#define SYSCTL_UINT(parent, nbr, name, access, ptr, val, descr) \
  SYSCTL_OID(parent, nbr, name, CTLTYPE_INT | (access), ptr, val, sysctl_handle_int, "IU", descr)
#define SYSCTL_QUAD(parent, nbr, name, access, ptr, descr) \
  SYSCTL_OID(parent, nbr, name, CTLTYPE_QUAD | (access), ptr, 0, sysctl_handle_quad, "Q", descr)
#define SYSCTL_PROC(parent, nbr, name, access, ptr, arg, handler, fmt, descr) \
  SYSCTL_OID(parent, nbr, name, (access), ptr, arg, handler, fmt, descr)

SYSCTL_DECL(_vfs_generic);

// Registry.  Registering a node twice keeps one entry; registration memory
// failure is the fatal "kshim sysctl registration allocation failed".
void kshim_sysctl_register(struct sysctl_oid* oidp);
void kshim_sysctl_unregister(struct sysctl_oid* oidp);
// The node a name or name suffix denotes (see above), or null.
struct sysctl_oid* kshim_sysctl_lookup(const char* name);
// The kernel's names for registration.
void sysctl_register_oid(struct sysctl_oid* oidp);
void sysctl_unregister_oid(struct sysctl_oid* oidp);

// Reads a leaf: a CTLTYPE_QUAD leaf's 64-bit value, an integer leaf's 32-bit
// value sign-extended.  0, or 2 (ENOENT) when no node matches, the node has no
// variable, or it is not an integer leaf (a node or a string).  Starts the
// driver module first (once per process, where the module registered its
// start), so a tunable answers before the first mount.  No guard.
int kvfs_sysctl_get(const char* name, int64_t* value);
// Writes a leaf: 64 bits into a CTLTYPE_QUAD leaf, the low 32 bits otherwise.
// No range check.  0 or 2 as above.  Starts the driver first, as above.  No
// guard.
int kvfs_sysctl_set(const char* name, int64_t value);
// The same without starting anything: for the driver's own start.
int kshim_sysctl_get(const char* name, int64_t* value);
int kshim_sysctl_set(const char* name, int64_t value);
// Registers the module's once-only driver start that kvfs_sysctl_get and
// kvfs_sysctl_set run first (its result is not theirs: a driver that failed
// to start leaves its names unregistered, ENOENT).
void kshim_sysctl_set_start_hook(int (*start)(void));
// Runs a leaf's handler as the kernel's sysctl call would: the value it
// makes goes to `buffer` (`length` bytes of room; null only measures) and
// *size receives its whole length; with `new_value`, the handler also gets
// that value (32 bits for an integer leaf, 64 for a quad leaf).  0, the
// handler's error (ENOMEM: the value did not fit), 2 (ENOENT) when no leaf
// matches or it has no handler, 22 (EINVAL) for a new value given to a leaf
// that is not an integer, 1 (EPERM) for one given to a read-only leaf.  The
// registry stays locked while the handler runs, so a handler never calls
// back into it.  No guard.
int kvfs_sysctl_call(const char* name, void* buffer, size_t length, size_t* size, const int64_t* new_value);
// The kind of the node a name denotes (CTLTYPE_INT, CTLTYPE_STRING, ...), or
// 0 when none matches.  No guard.
uint32_t kvfs_sysctl_kind(const char* name);

#endif  // QM_KVFS_KPI_SYSCTL_H_
