// The sysctl registry: the nodes the driver registers, found by full name or
// by a dotted suffix.

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <new>
#include <unordered_set>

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
// The nodes in the list, for the once-only check of a registration: the
// driver registers a few hundred nodes at its start, and a walk of the list
// for each of them was a sixth of a millisecond of every read-write mount.
// Made at the first registration and never freed, so that it is there
// whatever the order of the static set-up and tear-down.
std::unordered_set<const sysctl_oid*>* g_registered = nullptr;  // guarded by g_mu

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
  // Allocated before the registry is locked, and the fatal raised after it
  // is let go, so that the fatal never leaves the registry's mutex held.
  Entry* entry = new (std::nothrow) Entry{oidp, nullptr};
  bool added = false;
  if (entry != nullptr) {
    std::lock_guard<std::mutex> lock(g_mu);
    try {
      if (g_registered == nullptr) g_registered = new std::unordered_set<const sysctl_oid*>();
      added = g_registered->insert(oidp).second;
      if (added) {
        entry->next = g_head;
        g_head = entry;
      }
    } catch (const std::bad_alloc&) {
      delete entry;
      entry = nullptr;
    }
  }
  if (entry == nullptr) panic("kshim sysctl registration allocation failed");
  if (!added) delete entry;  // registered already: one entry
}

void kshim_sysctl_unregister(struct sysctl_oid* oidp) {
  std::lock_guard<std::mutex> lock(g_mu);
  if (g_registered == nullptr || g_registered->erase(oidp) == 0) return;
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

namespace {

// The module's once-only start of the driver (kvfs/host registers it): the
// registry is empty until the driver has registered its tunables.
std::atomic<int (*)(void)> g_start_hook{nullptr};

void StartDriver() {
  int (*start)(void) = g_start_hook.load();
  if (start != nullptr) start();
}

}  // namespace

void kshim_sysctl_set_start_hook(int (*start)(void)) { g_start_hook.store(start); }

int kvfs_sysctl_get(const char* name, int64_t* value) {
  StartDriver();
  return kshim_sysctl_get(name, value);
}

int kvfs_sysctl_set(const char* name, int64_t value) {
  StartDriver();
  return kshim_sysctl_set(name, value);
}

int kshim_sysctl_get(const char* name, int64_t* value) {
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

int kshim_sysctl_set(const char* name, int64_t value) {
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

namespace {

int CopyOut(struct sysctl_req* req, const void* p, size_t l) {
  size_t room = req->oldidx < req->oldlen ? req->oldlen - req->oldidx : 0;
  size_t n = l < room ? l : room;
  if (req->oldptr != nullptr && n > 0) memcpy(static_cast<uint8_t*>(req->oldptr) + req->oldidx, p, n);
  req->oldidx += l;
  return req->oldptr != nullptr && n < l ? Q_ENOMEM : 0;
}

int CopyIn(struct sysctl_req* req, void* p, size_t l) {
  if (req->newptr == nullptr) return 0;
  if (req->newlen < req->newidx || req->newlen - req->newidx < l) return Q_EINVAL;
  memcpy(p, static_cast<const uint8_t*>(req->newptr) + req->newidx, l);
  req->newidx += l;
  return 0;
}

}  // namespace

int kvfs_sysctl_call(const char* name, void* buffer, size_t length, size_t* size, const int64_t* new_value) {
  std::lock_guard<std::mutex> lock(g_mu);
  sysctl_oid* node = LookupLocked(name);
  if (node == nullptr || node->oid_handler == nullptr) return Q_ENOENT;
  const uint32_t kind = static_cast<uint32_t>(node->oid_kind);
  if ((kind & CTLTYPE) == CTLTYPE_NODE) return Q_ENOENT;
  int32_t narrow = 0;
  int64_t wide = 0;
  sysctl_req req{};
  req.oldptr = buffer;
  req.oldlen = buffer != nullptr ? length : 0;
  req.oldfunc = CopyOut;
  req.newfunc = CopyIn;
  if (new_value != nullptr) {
    if ((kind & CTLFLAG_WR) == 0) return Q_EPERM;
    if ((kind & CTLTYPE) == CTLTYPE_INT) {
      narrow = static_cast<int32_t>(*new_value);
      req.newptr = &narrow;
      req.newlen = sizeof narrow;
    } else if ((kind & CTLTYPE) == CTLTYPE_QUAD) {
      wide = *new_value;
      req.newptr = &wide;
      req.newlen = sizeof wide;
    } else {
      return Q_EINVAL;
    }
  }
  const int err = node->oid_handler(node, node->oid_arg1, node->oid_arg2, &req);
  if (size != nullptr) *size = req.oldidx;
  return err;
}

uint32_t kvfs_sysctl_kind(const char* name) {
  std::lock_guard<std::mutex> lock(g_mu);
  const sysctl_oid* node = LookupLocked(name);
  return node != nullptr ? static_cast<uint32_t>(node->oid_kind) & CTLTYPE : 0;
}

int sysctl_handle_int(struct sysctl_oid*, void* arg1, int arg2, struct sysctl_req* req) {
  int32_t value = arg1 != nullptr ? __atomic_load_n(static_cast<int32_t*>(arg1), __ATOMIC_RELAXED) : arg2;
  int err = SYSCTL_OUT(req, &value, sizeof value);
  if (err != 0 || req->newptr == nullptr) return err;
  if (arg1 == nullptr) return Q_EPERM;
  err = SYSCTL_IN(req, &value, sizeof value);
  if (err == 0) __atomic_store_n(static_cast<int32_t*>(arg1), value, __ATOMIC_RELAXED);
  return err;
}

int sysctl_handle_quad(struct sysctl_oid*, void* arg1, int, struct sysctl_req* req) {
  if (arg1 == nullptr) return Q_EINVAL;
  int64_t value = __atomic_load_n(static_cast<int64_t*>(arg1), __ATOMIC_RELAXED);
  int err = SYSCTL_OUT(req, &value, sizeof value);
  if (err != 0 || req->newptr == nullptr) return err;
  err = SYSCTL_IN(req, &value, sizeof value);
  if (err == 0) __atomic_store_n(static_cast<int64_t*>(arg1), value, __ATOMIC_RELAXED);
  return err;
}

int sysctl_handle_string(struct sysctl_oid*, void* arg1, int arg2, struct sysctl_req* req) {
  if (arg1 == nullptr) return Q_EINVAL;
  char* text = static_cast<char*>(arg1);
  const size_t room = arg2 > 0 ? static_cast<size_t>(arg2) : strlen(text) + 1;
  int err = SYSCTL_OUT(req, text, strnlen(text, room - 1) + 1);
  if (err != 0 || req->newptr == nullptr) return err;
  if (arg2 <= 0) return Q_EPERM;
  const size_t n = std::min(req->newlen - req->newidx, room - 1);
  err = SYSCTL_IN(req, text, n);
  if (err == 0) text[n] = '\0';
  return err;
}
