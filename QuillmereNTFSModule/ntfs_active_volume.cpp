// The activation-failure hook slot.

#include "QuillmereNTFSModule/ntfs_active_volume.h"

#include <mutex>
#include <utility>

namespace qm::module {
namespace {

struct HookSlot {
  std::mutex mu;
  ActivationFailureFn fn = nullptr;   // guarded by mu
  std::shared_ptr<void> context;      // guarded by mu
};

// Created on first use, never destroyed (a hook may run while the process
// ends).
HookSlot& Slot() {
  static HookSlot* slot = new HookSlot;
  return *slot;
}

}  // namespace

void InstallActivationFailureHook(ActivationFailureFn fn, std::shared_ptr<void> context) {
  std::shared_ptr<void> earlier;
  {
    std::lock_guard<std::mutex> g(Slot().mu);
    earlier = std::move(Slot().context);
    Slot().fn = fn;
    Slot().context = fn != nullptr ? std::move(context) : nullptr;
  }
  // `earlier` is released here, outside the lock.
}

void CallActivationFailureHook(NTFSActiveVolume* volume) {
  ActivationFailureFn fn;
  std::shared_ptr<void> context;  // keeps the context alive while the hook runs
  {
    std::lock_guard<std::mutex> g(Slot().mu);
    fn = Slot().fn;
    context = Slot().context;
  }
  if (fn != nullptr) fn(volume, context.get());
}

}  // namespace qm::module
