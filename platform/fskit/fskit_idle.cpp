/*
 * Keeps keyed callbacks that give resources back on request and sums the amounts they report, with
 * a handle that moves its own callback from one registry to another.
 */
#include "platform/fskit/fskit_idle.h"

#include <utility>

namespace qm::fskit {

void IdleGiveBacks::Add(const void* key, std::function<uint64_t()> giveBack) {
  std::lock_guard<std::mutex> g(mu_);
  giveBacks_[key] = std::move(giveBack);
}

void IdleGiveBacks::Remove(const void* key) {
  std::lock_guard<std::mutex> g(mu_);
  giveBacks_.erase(key);
}

uint64_t IdleGiveBacks::Run() {
  // The lock stays held while the callbacks run, so a callback must not call Add or Remove on this
  // registry.
  std::lock_guard<std::mutex> g(mu_);
  uint64_t freed = 0;
  for (auto& entry : giveBacks_) {
    if (entry.second) freed += entry.second();
  }
  return freed;
}

void IdleGiveBack::Attach(std::shared_ptr<IdleGiveBacks> registry) {
  std::lock_guard<std::mutex> g(mu_);
  if (registry_ == registry) return;
  if (registry_) registry_->Remove(this);
  registry_ = std::move(registry);
  if (registry_) registry_->Add(this, giveBack_);
}

}  // namespace qm::fskit
