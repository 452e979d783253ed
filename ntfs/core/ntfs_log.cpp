// The driver's log lines.

#include "ntfs/core/ntfs_log.h"

#include <cstdarg>
#include <cstdio>

#include "kvfs/kpi/locks.h"
#include "kvfs/kpi/vfs.h"
#include "kvfs/kpi/vnode.h"
#include "kvfs/kshim_log.h"

namespace {

// One shared message buffer under one spin lock: logging never allocates.
lck_spin_t g_log_lock{};
// Guarded by g_log_lock. LogV formats into it and then hands it to kshim_printf, so both steps
// belong to one critical section.
char g_message[1024];

void LogV(const char* kind, const char* function, struct mount* mp, const char* format,
          va_list ap) {
  // The lock is held until the line is printed, not just until it is formatted: released earlier,
  // a second caller could overwrite g_message while kshim_printf still reads it.
  lck_spin_lock(&g_log_lock);
  vsnprintf(g_message, sizeof g_message, format, ap);
  const char* fn = function != nullptr ? function : "";
  int pid = kshim_selfpid();
  // The device name comes from the mount's statfs record, so a null mount takes the shorter form.
  if (mp != nullptr) {
    kshim_printf("NTFS-fs %s (device %s, pid %d): %s(): %s\n", kind, vfs_statfs(mp)->f_mntfromname,
                 pid, fn, g_message);
  } else {
    kshim_printf("NTFS-fs %s (pid %d): %s(): %s\n", kind, pid, fn, g_message);
  }
  lck_spin_unlock(&g_log_lock);
}

}  // namespace

void ntfs_log_error(const char* function, struct mount* mp, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  LogV("error", function, mp, format, ap);
  va_end(ap);
}

void ntfs_log_warning(const char* function, struct mount* mp, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  LogV("warning", function, mp, format, ap);
  va_end(ap);
}
