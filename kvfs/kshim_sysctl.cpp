// The sysctl registry: the nodes the driver registers, found by full name or
// by a dotted suffix.

#include <atomic>
#include <cstring>
#include <mutex>
#include <new>

#include "kvfs/kpi/sysctl.h"
#include "kvfs/kshim_fatal.h"
#include "platform/errno/qerrno.h"

struct sysctl_oid_list sysctl__vfs_generic_children = {nullptr};

namespace {

struct Entry {
  sysctl_oid* node;
  Entry* next;
};

// Newest first.  Lookups run under the mutex too, so a node cannot be
// unregistered half-way through a walk.
std::mutex g_mu;
Entry* g_head = nullptr;  // guarded by g_mu

// Deep enough for any real tree; stops a parent cycle from recursing without
// end.
constexpr int kMaxDepth = 32;

bool Match(const sysctl_oid* node, const char* text, size_t length, int depth) {
  if (node->oid_name == nullptr || depth > kMaxDepth) return false;
  size_t name_length = strlen(node->oid_name);
  if (name_length == 0 || name_length > length) return false;
  if (memcmp(text + length - name_length, node->oid_name, name_length) != 0) return false;
  if (name_length == length) return true;
  if (text[length - name_length - 1] != '.') return false;
  size_t prefix = length - name_length - 1;
  if (node->oid_parent == &sysctl__vfs_generic_children) {
    return prefix == strlen("vfs.generic") && memcmp(text, "vfs.generic", prefix) == 0;
  }
  if (node->oid_parent == nullptr) return false;
  for (Entry* e = g_head; e != nullptr; e = e->next) {
    const sysctl_oid* p = e->node;
    if ((static_cast<uint32_t>(p->oid_kind) & CTLTYPE) == CTLTYPE_NODE && p->oid_arg1 == node->oid_parent &&
        Match(p, text, prefix, depth + 1)) {
      return true;
    }
  }
  return false;
}

sysctl_oid* LookupLocked(const char* name) {
  if (name == nullptr) return nullptr;
  size_t length = strlen(name);
  for (Entry* e = g_head; e != nullptr; e = e->next) {
    if (Match(e->node, name, length, 0)) return e->node;
  }
  return nullptr;
}

// The integer variable of a leaf, or null.
void* IntegerVariable(sysctl_oid* node, bool* quad) {
  if (node == nullptr || node->oid_arg1 == nullptr) return nullptr;
  uint32_t kind = static_cast<uint32_t>(node->oid_kind) & CTLTYPE;
  // A node's "variable" is its child list and a string's is its text:
  // neither may be read or overwritten as a number.
  if (kind == CTLTYPE_NODE || kind == CTLTYPE_STRING) return nullptr;
  *quad = kind == CTLTYPE_QUAD;
  return node->oid_arg1;
}

}  // namespace

void kshim_sysctl_register(struct sysctl_oid* oidp) {
  // Allocated before the registry is locked, so that the fatal never leaves
  // the registry's mutex held.
  Entry* entry = new (std::nothrow) Entry{oidp, nullptr};
  if (entry == nullptr) panic("kshim sysctl registration allocation failed");
  std::lock_guard<std::mutex> lock(g_mu);
  for (Entry* e = g_head; e != nullptr; e = e->next) {
    if (e->node == oidp) {
      delete entry;
      return;
    }
  }
  entry->next = g_head;
  g_head = entry;
}

void kshim_sysctl_unregister(struct sysctl_oid* oidp) {
  std::lock_guard<std::mutex> lock(g_mu);
  for (Entry** pp = &g_head; *pp != nullptr; pp = &(*pp)->next) {
    if ((*pp)->node == oidp) {
      Entry* e = *pp;
      *pp = e->next;
      delete e;
      return;
    }
  }
}

struct sysctl_oid* kshim_sysctl_lookup(const char* name) {
  std::lock_guard<std::mutex> lock(g_mu);
  return LookupLocked(name);
}

void sysctl_register_oid(struct sysctl_oid* oidp) { kshim_sysctl_register(oidp); }
void sysctl_unregister_oid(struct sysctl_oid* oidp) { kshim_sysctl_unregister(oidp); }

// XXX: start the driver module once here when the host interface provides
// its once-only start; the registry is empty until the driver registers.
int kvfs_sysctl_get(const char* name, int64_t* value) {
  std::lock_guard<std::mutex> lock(g_mu);
  bool quad = false;
  void* variable = IntegerVariable(LookupLocked(name), &quad);
  if (variable == nullptr) return Q_ENOENT;
  if (quad) {
    *value = __atomic_load_n(static_cast<int64_t*>(variable), __ATOMIC_RELAXED);
  } else {
    *value = __atomic_load_n(static_cast<int32_t*>(variable), __ATOMIC_RELAXED);
  }
  return 0;
}

int kvfs_sysctl_set(const char* name, int64_t value) {
  std::lock_guard<std::mutex> lock(g_mu);
  bool quad = false;
  void* variable = IntegerVariable(LookupLocked(name), &quad);
  if (variable == nullptr) return Q_ENOENT;
  if (quad) {
    __atomic_store_n(static_cast<int64_t*>(variable), value, __ATOMIC_RELAXED);
  } else {
    __atomic_store_n(static_cast<int32_t*>(variable), static_cast<int32_t>(value),
                     __ATOMIC_RELAXED);
  }
  return 0;
}

int sysctl_handle_int(struct sysctl_oid*, void*, int, struct sysctl_req*) {
  kshim_todo("sysctl_handle_int");
}
int sysctl_handle_quad(struct sysctl_oid*, void*, int, struct sysctl_req*) {
  kshim_todo("sysctl_handle_quad");
}
int sysctl_handle_string(struct sysctl_oid*, void*, int, struct sysctl_req*) {
  kshim_todo("sysctl_handle_string");
}
