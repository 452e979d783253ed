// Error marking and the device-gone state of a volume.

#include "ntfs/driver/ntfs_volume.h"

#include <cstring>

#include "kvfs/kpi/vnode.h"
#include "ntfs/core/ntfs_log.h"
#include "ntfs/driver/ntfs_sysctl.h"
#include "platform/errno/qerrno.h"

void NVolSetErrors(ntfs_volume* vol, const char* module, int site) {
  // The module name is copied character by character: readers of the sysctl
  // may see a mix of two names when two sites race, never an unterminated one.
  size_t i = 0;
  if (module != nullptr) {
    for (; i + 1 < sizeof ntfs_dbg_errors_file && module[i] != '\0'; i++) {
      __atomic_store_n(&ntfs_dbg_errors_file[i], module[i], __ATOMIC_RELAXED);
    }
  }
  __atomic_store_n(&ntfs_dbg_errors_file[i], '\0', __ATOMIC_RELAXED);
  ntfs_stat_set(NTFS_STAT_dbg_errors_line, site);
  ntfs_stat_inc(NTFS_STAT_dbg_errors_count);
  if (vol != nullptr) NVolSetFlags(vol, NTFS_VOL_ERRORS);
}

bool ntfs_volume_dead(const ntfs_volume* vol) {
  if ((ntfs_tunable(NTFS_TUN_c3_order) & 0x8) == 0) return false;
  if (vol->dead.load() != 0) return true;
  return vol->mp != nullptr && vfs_isforce(vol->mp) && vfs_isunmount(vol->mp);
}

void ntfs_volume_set_dead(ntfs_volume* vol, int error) {
  if (error != Q_ENODEV && error != Q_ENXIO) return;
  uint32_t expected = 0;
  if (!vol->dead.compare_exchange_strong(expected, 1)) return;
  ntfs_stat_inc(NTFS_STAT_c3_dead_volumes);
  ntfs_log_error("ntfs_volume_set_dead", vol->mp,
                 "The device is gone (error %d), failing new operations.", error);
}
