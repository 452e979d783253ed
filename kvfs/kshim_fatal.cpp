// Shim fatals, volume poisoning, the held-mutex stack, the entry depth of
// guarded calls and the K6 fault injector.

#include "kvfs/kshim_fatal.h"

#include <execinfo.h>

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "kvfs/kshim_internal.h"
#include "kvfs/kshim_log.h"
#include "kvfs/kshim_wait.h"
#include "platform/errno/qerrno.h"

namespace {

// Thrown by kshim_fatal on a thread with a jump point; caught only by the
// outermost guarded call.
struct ShimUnwind {};

constexpr int kHeldMax = 32;
constexpr size_t kReasonSize = 256;

// Per-thread, so it needs no lock. Only held[0..held_count) is meaningful, oldest lock first;
// entries above that are stale or uninitialised.
struct ThreadState {
  kshim_mutex_t* held[kHeldMax];
  int held_count = 0;
  int overflow = 0;
  int entry_depth = 0;
  void* jump_point = nullptr;
};

thread_local ThreadState t_state;
// Filled by each fatal on this thread, including later ones whose text does not reach g_reason.
thread_local char t_last_fatal[kReasonSize];

std::atomic<int> g_fatal_mode{0};
std::atomic<int> g_poisoned{0};
std::atomic<uint64_t> g_poison_resets{0};
std::atomic<uint64_t> g_fatals{0};
std::atomic<uint64_t> g_jumps{0};
std::atomic<uint64_t> g_hangs{0};
std::atomic<int> g_k6_kind{0};
std::atomic<int64_t> g_k6_countdown{0};
std::atomic<bool> g_k6_engine_hang{false};

// The reason is written once, by the thread that poisoned the volume, and
// published through g_reason_ready.
char g_reason[kReasonSize];
std::atomic<bool> g_reason_ready{false};

void LogBacktrace() {
  void* frames[48];
  int n = backtrace(frames, 48);
  char** symbols = backtrace_symbols(frames, n);
  for (int i = 0; i < n; ++i) {
    if (symbols != nullptr) {
      kshim_printf("  %s\n", symbols[i]);
    } else {
      kshim_printf("  %p\n", frames[i]);
    }
  }
  // backtrace_symbols returns one malloc block holding both the pointers and the strings, so a
  // single free releases it; free accepts null.
  free(symbols);
}

[[noreturn]] void FatalV(const char* format, va_list ap) {
  char message[kReasonSize];
  vsnprintf(message, sizeof message, format, ap);
  memcpy(t_last_fatal, message, sizeof message);

  int mode = g_fatal_mode.load();
  bool first = false;
  // The exchange lets exactly one of several threads failing at once see the old 0; that thread
  // alone writes g_reason and logs. Mode 0 leaves the flag untouched.
  if (mode != 0) first = g_poisoned.exchange(1) == 0;
  g_fatals.fetch_add(1);
  if (first) {
    memcpy(g_reason, message, sizeof g_reason);
    g_reason_ready.store(true);
  }
  if (mode == 0 || first) {
    kshim_printf("kshim fatal: %s%s\n", message,
                 mode != 0 ? "; volume poisoned (K6): EIO from now on, left dirty for fsck" : "");
    LogBacktrace();
  }
  if (mode == 0) abort();

  ThreadState& ts = t_state;
  // Must come before the throw or the park: after either, this thread can no longer unlock these
  // mutexes, and threads blocked on them would stay blocked.
  while (ts.held_count > 0) {
    kshim_mutex_t* m = ts.held[--ts.held_count];
    m->unlock();
  }
  ts.overflow = 0;

  if (ts.jump_point != nullptr) {
    // The depth and jump point are cleared here because the catch of the outermost guarded call
    // returns without calling kshim_entry_leave.
    ts.jump_point = nullptr;
    ts.entry_depth = 0;
    g_jumps.fetch_add(1);
    throw ShimUnwind{};
  }
  g_hangs.fetch_add(1);
  kshim_park_forever();
}

}  // namespace

void kshim_mutex_lock(kshim_mutex_t* m) {
  m->lock();
  ThreadState& ts = t_state;
  if (ts.held_count < kHeldMax) {
    ts.held[ts.held_count++] = m;
  } else {
    ++ts.overflow;
  }
}

void kshim_mutex_unlock(kshim_mutex_t* m) {
  ThreadState& ts = t_state;
  // Searching from the top finds the latest lock first, yet any order of unlocking works: removing
  // B from A, B, C shifts C down and leaves A, C.
  for (int i = ts.held_count - 1; i >= 0; --i) {
    if (ts.held[i] == m) {
      for (int j = i; j + 1 < ts.held_count; ++j) ts.held[j] = ts.held[j + 1];
      --ts.held_count;
      m->unlock();
      return;
    }
  }
  // Not among the recorded entries, so it is taken to be one of the locks counted after the stack
  // was full.
  if (ts.overflow > 0) --ts.overflow;
  m->unlock();
}

void kshim_fatal(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  FatalV(format, ap);
}

void panic(const char* format, ...) {
  // At most 199 characters survive here; with the 7 of "panic: " that makes 206, which fits
  // kReasonSize without a second cut.
  char message[200];
  va_list ap;
  va_start(ap, format);
  vsnprintf(message, sizeof message, format, ap);
  va_end(ap);
  kshim_fatal("panic: %s", message);
}

void kshim_todo(const char* name) { kshim_fatal("KSHIM_TODO: %s", name); }

void kshim_park_forever(void) {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

int kvfs_set_fatal_mode(int mode) {
  g_fatal_mode.store(mode);
  return 0;
}

int kvfs_poisoned(void) { return g_poisoned.load() != 0 ? 1 : 0; }

uint64_t kshim_poison_resets(void) { return g_poison_resets.load(); }

const char* kvfs_fatal_reason(void) {
  // Between the poisoning and the end of the copy into g_reason the flag is already 1 but the text
  // is incomplete; a reader gets "" in that window.
  if (g_poisoned.load() == 0 || !g_reason_ready.load()) return "";
  return g_reason;
}

// Read in the reverse of the order a fatal writes them (poison, fatals, then
// a jump or a hang), so a reader polling for a hang or a jump also sees the
// fatal and the poison behind it.
void kvfs_fatal_counters(uint64_t out[4]) {
  out[3] = g_hangs.load();
  out[2] = g_jumps.load();
  out[1] = g_fatals.load();
  out[0] = static_cast<uint64_t>(g_poisoned.load());
}

int kvfs_k6_inject(int kind, int64_t countdown) {
  if (kind < 0 || kind > 4 || countdown < 0) return Q_EINVAL;
  // The countdown is stored before the kind, so a write that sees the new kind cannot count down
  // from the previous value.
  g_k6_countdown.store(countdown);
  g_k6_kind.store(kind);
  return 0;
}

void kshim_k6_write_check(void) {
  int kind = g_k6_kind.load();
  if (kind == 0) return;
  // Returns before the countdown is touched, so writes inside guarded calls do not use it up.
  if (kind == 4 && t_state.entry_depth != 0) return;
  // fetch_sub answers the old value: with a countdown of 2, three writes see 2, 1 and 0, and the
  // third fires. Of several concurrent writers only one sees the 0.
  if (g_k6_countdown.fetch_sub(1) != 0) return;
  // Disarmed before acting, since kinds 1, 2 and 4 do not come back from the switch.
  g_k6_kind.store(0);
  switch (kind) {
    case 4:
      kshim_park_forever();
    case 1:
      kshim_fatal("K6 inject: fatal at a device write");
    case 2: {
      uint64_t start = kshim_now_ns();
      long waited = 0;
      // `waited` is in whole seconds, rounded down, and is refreshed after each 100 ms sleep; a
      // limit of 2 therefore ends the loop once 2 s have passed on the layer's clock. Poisoning by
      // another thread ends it sooner.
      while (kvfs_poisoned() == 0 && waited < static_cast<long>(kshim_wait_limit())) {
        kshim_sleep_ns(100 * qm::clock::kNanosPerMilli);
        waited = static_cast<long>((kshim_now_ns() - start) / qm::clock::kNanosPerSecond);
      }
      kshim_fatal("K6 inject: device write hung %ld s", waited);
    }
    case 3:
      // The issuing thread carries on; the flag is left for kshim_k6_engine_hang_take.
      g_k6_engine_hang.store(true);
      return;
    default:
      return;
  }
}

bool kshim_k6_engine_hang_take(void) {
  // The plain load keeps the usual unarmed case free of an atomic write; the exchange then gives
  // the flag to a single caller.
  if (!g_k6_engine_hang.load()) return false;
  return g_k6_engine_hang.exchange(false);
}

bool kshim_entry_enter(void* point) {
  ThreadState& ts = t_state;
  if (ts.entry_depth++ == 0) {
    ts.jump_point = point;
    return true;
  }
  return false;
}

bool kshim_entry_inside(void) { return t_state.entry_depth > 0; }

void kshim_entry_leave(void) {
  ThreadState& ts = t_state;
  if (ts.entry_depth > 0 && --ts.entry_depth == 0) ts.jump_point = nullptr;
}

int kshim_guarded_call(int fail_value, int (*body)(void*), void* ctx) {
  if (kvfs_poisoned() != 0) return fail_value;
  // Only the address matters: FatalV tests the jump point for null and does not read through it.
  int token = 0;
  bool outermost = kshim_entry_enter(&token);
  int result;
  try {
    result = body(ctx);
  } catch (const ShimUnwind&) {
    // kshim_fatal has already reset the depth; nested calls let the unwind
    // pass through to the outermost one.
    if (outermost) return fail_value;
    throw;
  } catch (...) {
    // Any other exception skips the normal leave, so each nesting level undoes its own depth step
    // before passing it on.
    kshim_entry_leave();
    throw;
  }
  kshim_entry_leave();
  return result;
}

void kshim_fatal_test_reset(void) {
  // This count is the one that survives a reset; it only grows, so a value remembered earlier
  // reveals that a reset happened since.
  g_poison_resets.fetch_add(1);
  g_poisoned.store(0);
  // Withdrawn before the text is cleared, so that a call to kvfs_fatal_reason made from here on
  // answers "".
  g_reason_ready.store(false);
  memset(g_reason, 0, sizeof g_reason);
  g_fatals.store(0);
  g_jumps.store(0);
  g_hangs.store(0);
  g_k6_kind.store(0);
  g_k6_countdown.store(0);
  g_k6_engine_hang.store(false);
}

const char* kshim_test_last_fatal(void) { return t_last_fatal; }

void kshim_test_held_mutexes(int* recorded, int* overflow) {
  *recorded = t_state.held_count;
  *overflow = t_state.overflow;
}
