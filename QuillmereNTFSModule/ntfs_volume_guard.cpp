#include "QuillmereNTFSModule/ntfs_volume_guard.h"

namespace qm::module {

void VolumeGuard::unlock_shared() {
  rw_.unlock_shared();
  wakeWaiters();
}

void VolumeGuard::unlock() {
  // Other reclaims may wait too: woken by the same release as this one, they
  // found it taken by this one.
  rw_.unlock();
  wakeWaiters();
}

void VolumeGuard::wakeWaiters() {
  // A read-modify-write of the count, as the reclaim's is: either this one
  // sees a reclaim that has begun to wait, or that reclaim's comes after it
  // and its try then sees the release before this.
  if (waiting_.fetch_add(0, std::memory_order_acq_rel) == 0) return;
  // Taken and let go so that the wakeup cannot fall between a reclaim's try
  // and its wait.
  { std::lock_guard<std::mutex> g(waitLock_); }
  released_.notify_all();
}

bool VolumeGuard::lockUntil(clock::Clock& clock, uint64_t deadline) {
  if (rw_.try_lock()) return true;
  std::unique_lock<std::mutex> lock(waitLock_);
  waiting_.fetch_add(1, std::memory_order_acq_rel);
  bool taken = false;
  clock.WaitUntil(lock, released_, deadline, [&] {
    if (!taken) taken = rw_.try_lock();
    return taken;
  });
  waiting_.fetch_sub(1, std::memory_order_acq_rel);
  return taken;
}

}  // namespace qm::module
