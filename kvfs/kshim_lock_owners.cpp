// The per-thread tables of held kernel locks and current waits, and the texts
// a give-up at the wait limit reports from them.

#include "kvfs/kshim_lock_owners.h"

#include <dlfcn.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <mutex>

#include "kvfs/kshim_log.h"

namespace {

constexpr int kHolds = 24;
constexpr int kLoggedThreads = 64;

struct Hold {
  std::atomic<const void*> lock;  // null: free slot
  std::atomic<const void*> pc;
  std::atomic<int> how;
};

// One thread's table.  Written by its thread only, except that a foreign
// release of a shared hold clears `lock` of a slot (compare and swap); read
// by any thread under ThreadsMutex().  Constant-initialized, so that the
// lock calls reach it without a thread-local initialization check; the
// thread is listed at its first note.
struct ThreadTable {
  long tid;
  bool listed;
  thread_t identity;  // current_thread() of the thread
  Hold holds[kHolds];
  std::atomic<int> count;     // slots in use are below it
  std::atomic<int> overflow;  // holds not recorded
  std::atomic<const char*> wait_what;
  std::atomic<const void*> wait_object;
  std::atomic<const void*> wait_pc;
  ThreadTable* prev;  // ThreadsMutex()
  ThreadTable* next;  // ThreadsMutex()
};

// Never destroyed: threads may end after static destruction began.
std::mutex& ThreadsMutex() {
  static auto* mu = new std::mutex;
  return *mu;
}
ThreadTable* g_threads = nullptr;  // ThreadsMutex()

constinit thread_local ThreadTable t_table{};

// Takes the thread's table off the list when the thread ends.
struct Unlister {
  ~Unlister() {
    ThreadTable* t = &t_table;
    std::lock_guard<std::mutex> g(ThreadsMutex());
    if (t->prev != nullptr) {
      t->prev->next = t->next;
    } else {
      g_threads = t->next;
    }
    if (t->next != nullptr) t->next->prev = t->prev;
    t->listed = false;
  }
};

// The calling thread's table, listed.
ThreadTable& Table() {
  ThreadTable& t = t_table;
  if (__builtin_expect(!t.listed, 0)) {
    static thread_local Unlister unlister;
    (void)&unlister;
    t.tid = static_cast<long>(syscall(SYS_gettid));
    t.identity = current_thread();
    std::lock_guard<std::mutex> g(ThreadsMutex());
    t.prev = nullptr;
    t.next = g_threads;
    if (t.next != nullptr) t.next->prev = &t;
    g_threads = &t;
    t.listed = true;
  }
  return t;
}

const char* HowName(int how) {
  switch (how) {
    case KSHIM_HOLD_SHARED:
      return "shared";
    case KSHIM_HOLD_EXCLUSIVE:
      return "exclusive";
    default:
      return "?";
  }
}

// Frees trailing empty slots.  The owner only.
void Trim(ThreadTable& t) {
  int n = t.count.load(std::memory_order_relaxed);
  while (n > 0 && t.holds[n - 1].lock.load(std::memory_order_relaxed) == nullptr) --n;
  t.count.store(n, std::memory_order_relaxed);
}

// Appends printf output to buf[*used..size).
void Append(char* buf, size_t size, size_t* used, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
void Append(char* buf, size_t size, size_t* used, const char* format, ...) {
  if (*used + 1 >= size) return;
  va_list ap;
  va_start(ap, format);
  const int n = vsnprintf(buf + *used, size - *used, format, ap);
  va_end(ap);
  if (n > 0) *used = std::min(size - 1, *used + static_cast<size_t>(n));
}

// A code address as symbol+offset, or object+offset.
void AppendPc(char* buf, size_t size, size_t* used, const void* pc) {
  Dl_info info{};
  if (pc != nullptr && dladdr(pc, &info) != 0) {
    const auto at = reinterpret_cast<uintptr_t>(pc);
    if (info.dli_sname != nullptr && info.dli_saddr != nullptr) {
      Append(buf, size, used, "%s+0x%lx", info.dli_sname,
             static_cast<unsigned long>(at - reinterpret_cast<uintptr_t>(info.dli_saddr)));
      return;
    }
    if (info.dli_fname != nullptr) {
      const char* slash = std::strrchr(info.dli_fname, '/');
      Append(buf, size, used, "%s+0x%lx", slash != nullptr ? slash + 1 : info.dli_fname,
             static_cast<unsigned long>(at - reinterpret_cast<uintptr_t>(info.dli_fbase)));
      return;
    }
  }
  Append(buf, size, used, "%p", pc);
}

// ", which waits for <what> <object> from <pc>" when `t` waits.
void AppendWait(char* buf, size_t size, size_t* used, const ThreadTable& t, const char* lead) {
  const char* what = t.wait_what.load(std::memory_order_relaxed);
  if (what == nullptr) return;
  const void* object = t.wait_object.load(std::memory_order_relaxed);
  Append(buf, size, used, "%s%s %p ", lead, what, object);
  if (std::strncmp(what, "lck_rw ", 7) == 0) kshim_rw_counts_append(object, buf, size, used);
  if (std::strcmp(what, "lck_mtx") == 0) {
    // The owner's table, found by identity.  REQUIRES: ThreadsMutex().
    const thread_t owner = static_cast<const lck_mtx_t*>(object)->owner.load(std::memory_order_relaxed);
    for (const ThreadTable* o = g_threads; o != nullptr && owner != nullptr; o = o->next) {
      if (o->identity == owner) {
        Append(buf, size, used, "(held by thread %ld) ", o->tid);
        break;
      }
    }
  }
  Append(buf, size, used, "from ");
  AppendPc(buf, size, used, t.wait_pc.load(std::memory_order_relaxed));
}

}  // namespace

void kshim_hold_note(const void* lock, int how, const void* pc) {
  ThreadTable& t = Table();
  const int n = t.count.load(std::memory_order_relaxed);
  if (n == kHolds) {
    t.overflow.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  t.holds[n].pc.store(pc, std::memory_order_relaxed);
  t.holds[n].how.store(how, std::memory_order_relaxed);
  t.holds[n].lock.store(lock, std::memory_order_release);
  t.count.store(n + 1, std::memory_order_release);
}

void kshim_hold_drop(const void* lock, int how) {
  ThreadTable& t = Table();
  for (int i = t.count.load(std::memory_order_relaxed) - 1; i >= 0; --i) {
    // A plain store: another thread clears a slot only to null, and only
    // for a hold this thread does not let go of itself.
    if (t.holds[i].lock.load(std::memory_order_relaxed) == lock) {
      t.holds[i].lock.store(nullptr, std::memory_order_relaxed);
      Trim(t);
      return;
    }
  }
  if (t.overflow.load(std::memory_order_relaxed) > 0) {
    t.overflow.fetch_sub(1, std::memory_order_relaxed);
    return;
  }
  if (how != KSHIM_HOLD_SHARED) return;
  // Another thread's shared hold, handed over: clear it from the taker's
  // table (the taker trims the slot at its next drop).
  std::lock_guard<std::mutex> g(ThreadsMutex());
  for (ThreadTable* o = g_threads; o != nullptr; o = o->next) {
    for (int i = o->count.load(std::memory_order_acquire) - 1; i >= 0; --i) {
      const void* expected = lock;
      if (o->holds[i].how.load(std::memory_order_relaxed) == KSHIM_HOLD_SHARED &&
          o->holds[i].lock.compare_exchange_strong(expected, nullptr, std::memory_order_relaxed)) {
        return;
      }
    }
  }
}

bool kshim_rw_held_shared(lck_rw_t* lock) {
  // Not listed yet: it never noted a hold.
  const ThreadTable& t = t_table;
  for (int i = t.count.load(std::memory_order_relaxed) - 1; i >= 0; --i) {
    if (t.holds[i].lock.load(std::memory_order_relaxed) == lock &&
        t.holds[i].how.load(std::memory_order_relaxed) == KSHIM_HOLD_SHARED) {
      return true;
    }
  }
  return false;
}

void kshim_hold_change(const void* lock, int how) {
  ThreadTable& t = Table();
  for (int i = t.count.load(std::memory_order_relaxed) - 1; i >= 0; --i) {
    if (t.holds[i].lock.load(std::memory_order_relaxed) == lock) {
      t.holds[i].how.store(how, std::memory_order_relaxed);
      return;
    }
  }
}

void kshim_wait_note(const char* what, const void* object, const void* pc) {
  ThreadTable& t = Table();
  if (what == nullptr) {
    t.wait_what.store(nullptr, std::memory_order_relaxed);
    return;
  }
  t.wait_object.store(object, std::memory_order_relaxed);
  t.wait_pc.store(pc, std::memory_order_relaxed);
  t.wait_what.store(what, std::memory_order_release);
}

size_t kshim_lock_holders(const void* lock, char* buf, size_t size) {
  if (size == 0) return 0;
  buf[0] = '\0';
  size_t used = 0;
  int holders = 0;
  int waiters = 0;
  std::lock_guard<std::mutex> g(ThreadsMutex());
  for (ThreadTable* t = g_threads; t != nullptr; t = t->next) {
    const int n = t->count.load(std::memory_order_acquire);
    for (int i = 0; i < n; ++i) {
      if (t->holds[i].lock.load(std::memory_order_acquire) != lock) continue;
      if (++holders > 2) continue;
      Append(buf, size, &used, "%sheld %s by thread %ld from ", holders > 1 ? "; " : "",
             HowName(t->holds[i].how.load(std::memory_order_relaxed)), t->tid);
      AppendPc(buf, size, &used, t->holds[i].pc.load(std::memory_order_relaxed));
      AppendWait(buf, size, &used, *t, ", which waits for ");
    }
    if (t != &t_table && t->wait_what.load(std::memory_order_acquire) != nullptr &&
        t->wait_object.load(std::memory_order_relaxed) == lock) {
      ++waiters;
    }
  }
  if (holders == 0) Append(buf, size, &used, "holder unknown");
  if (holders > 2) Append(buf, size, &used, "; %d more holders", holders - 2);
  if (waiters > 0) Append(buf, size, &used, "; %d other waiters", waiters);
  return used;
}

size_t kshim_mutex_holder(const lck_mtx_t* m, char* buf, size_t size) {
  if (size == 0) return 0;
  buf[0] = '\0';
  size_t used = 0;
  const thread_t owner = m->owner.load(std::memory_order_relaxed);
  const void* pc = m->owner_pc.load(std::memory_order_relaxed);
  if (owner == nullptr) {
    Append(buf, size, &used, "free");
    return used;
  }
  std::lock_guard<std::mutex> g(ThreadsMutex());
  const ThreadTable* t = g_threads;
  while (t != nullptr && t->identity != owner) t = t->next;
  if (t != nullptr) {
    Append(buf, size, &used, "held by thread %ld from ", t->tid);
  } else {
    Append(buf, size, &used, "held by an unlisted thread from ");
  }
  AppendPc(buf, size, &used, pc);
  if (t != nullptr) AppendWait(buf, size, &used, *t, ", which waits for ");
  return used;
}

void kshim_thread_list(void) { (void)Table(); }

void kshim_lock_log_threads(void) {
  std::lock_guard<std::mutex> g(ThreadsMutex());
  int logged = 0;
  for (ThreadTable* t = g_threads; t != nullptr && logged < kLoggedThreads; t = t->next) {
    const int n = t->count.load(std::memory_order_acquire);
    const bool waits = t->wait_what.load(std::memory_order_acquire) != nullptr;
    if (n == 0 && !waits) continue;
    ++logged;
    char line[1000];
    size_t used = 0;
    Append(line, sizeof line, &used, "kshim locks: thread %ld", t->tid);
    AppendWait(line, sizeof line, &used, *t, " waits for ");
    const char* lead = waits ? "; holds " : " holds ";
    int shown = 0;
    for (int i = 0; i < n; ++i) {
      const void* lock = t->holds[i].lock.load(std::memory_order_acquire);
      if (lock == nullptr) continue;
      Append(line, sizeof line, &used, "%slck %s %p from ", shown++ == 0 ? lead : ", ",
             HowName(t->holds[i].how.load(std::memory_order_relaxed)), lock);
      AppendPc(line, sizeof line, &used, t->holds[i].pc.load(std::memory_order_relaxed));
    }
    if (shown == 0) Append(line, sizeof line, &used, "%snothing", lead);
    if (const int over = t->overflow.load(std::memory_order_relaxed); over > 0) {
      Append(line, sizeof line, &used, " and %d not recorded", over);
    }
    kshim_printf("%s\n", line);
  }
}

long kshim_thread_number(void) { return Table().tid; }
