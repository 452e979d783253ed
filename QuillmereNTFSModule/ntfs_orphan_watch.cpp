// The activation watchdog (see ntfs_orphan_watch.h).

#include "QuillmereNTFSModule/ntfs_orphan_watch.h"

#include <memory>

#include "QuillmereNTFSModule/ntfs_counters.h"
#include "QuillmereNTFSModule/ntfs_glue.h"
#include "platform/dispatch/dispatch.h"
#include "platform/fskit/fskit_resource.h"

namespace qm::module {
namespace {

// The state of one watch, shared by its scheduled checks. The pending closure holds it, so a Check
// that returns without calling Schedule lets the watch go.
struct Watch {
  std::string name;
  std::function<bool()> isActive;
  std::function<void(std::function<void()>)> deactivate;
  int64_t activationWall = 0;
  clock::Clock* clock = nullptr;
  std::shared_ptr<dispatch::Queue> queue;
};

void Schedule(const std::shared_ptr<Watch>& w);

// One round of the watch. It either schedules the next round or ends the watch, and it asks for
// activity first, so an inactive volume is never deactivated from here.
void Check(const std::shared_ptr<Watch>& w) {
  if (!w->isActive || !w->isActive()) return ObserveWatch("orphan: inactive");
  const std::string path = fskit::DevicePath(w->name);
  auto& env = Environment();
  int state = env.deviceMountState ? env.deviceMountState(path) : DeviceMountState(path);
  if (state == kMountStateUnknown) {
    // The next check is queued before the outcome is reported, so an observer that advances the
    // clock on the report finds it waiting. This branch skips the time limit, so an unknown state
    // never leads to a give-up, even after 60 s.
    Schedule(w);
    return ObserveWatch("orphan: unknown");
  }
  if (state == kMounted) return ObserveWatch("orphan: mounted");  // the watch ends for good
  // Whole seconds, rounded down: 59.9 s counts as 59 and waits for another round.
  int64_t elapsed = (w->clock->WallNanos() - w->activationWall) /
                    static_cast<int64_t>(clock::kNanosPerSecond);
  if (elapsed < kOrphanLimitSeconds) {
    Schedule(w);
    return ObserveWatch("orphan: waiting");
  }

  countCode("MD-F122");
  MountLog().Error(
      "[%{public}s] qntfs: %{public}s was activated but never mounted for %{public}ld s and "
      "fskitd did not deactivate it; deactivating and ending this module process",
      "MD-F122", path.c_str(), static_cast<long>(kOrphanLimitSeconds));
  // Shared with the completion, so that one arriving after the wait has timed out still signals a
  // live semaphore.
  auto done = std::make_shared<dispatch::Semaphore>(0, w->clock);
  // Without a deactivate function nobody signals, and the wait below runs its full 30 s.
  if (w->deactivate) w->deactivate([done] { done->Signal(); });
  bool deactivated = done->WaitFor(kOrphanDeactivateWaitSeconds * clock::kNanosPerSecond);
  ExitProcess(0);
  // Reached only where the process does not really end (tests).
  ObserveWatch(deactivated ? "orphan: gave up" : "orphan: gave up without deactivation");
}

void Schedule(const std::shared_ptr<Watch>& w) {
  // The scheduled work keeps the watch, and with it the queue, alive.
  w->queue->AsyncAfterDelay(kOrphanCheckSeconds * clock::kNanosPerSecond, [w] { Check(w); });
}

}  // namespace

void armOrphanWatch(const std::string& bsdName, std::function<bool()> isActive,
                    std::function<void(std::function<void()>)> deactivate) {
  auto w = std::make_shared<Watch>();
  w->name = bsdName;
  w->isActive = std::move(isActive);
  w->deactivate = std::move(deactivate);
  w->clock = Environment().clock;
  w->queue = dispatch::Queue::Serial("qntfs.orphan", dispatch::Qos::kDefault, w->clock);
  w->activationWall = w->clock->WallNanos();
  Schedule(w);
}

}  // namespace qm::module
