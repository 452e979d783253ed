// The guard of a volume's items, shared by the read-only and the read-write
// volume: a reclaim waits for the requests in flight on a clock, never in a
// sleep loop.

#ifndef QM_QUILLMERENTFSMODULE_NTFS_VOLUME_GUARD_H_
#define QM_QUILLMERENTFSMODULE_NTFS_VOLUME_GUARD_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <shared_mutex>

#include "platform/clock/clock.h"

namespace qm::module {

// A volume's guard: the requests hold it shared while they run (with
// std::shared_lock), a reclaim exclusively.  A reclaim waits for it on a
// clock's condition until a deadline; a request that lets go of it while a
// reclaim waits wakes the reclaim, so the wait ends when the last request
// does, never later, and a manual clock ends it at its deadline.
class VolumeGuard {
 public:
  void lock_shared() { rw_.lock_shared(); }
  void unlock_shared();
  // Takes the guard exclusively, waiting on `clock` until uptime `deadline`:
  // false when it stayed shared until then.
  bool lockUntil(clock::Clock& clock, uint64_t deadline);
  void unlock();

 private:
  void wakeWaiters();  // after a release
  std::shared_mutex rw_;
  std::mutex waitLock_;                  // a leaf: only a reclaim's wait and its wakeup
  std::condition_variable released_;
  std::atomic<int> waiting_{0};          // reclaims in lockUntil
};

}  // namespace qm::module

#endif  // QM_QUILLMERENTFSMODULE_NTFS_VOLUME_GUARD_H_
