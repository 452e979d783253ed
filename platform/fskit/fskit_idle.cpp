#include "platform/fskit/fskit_idle.h"

#include <map>
#include <mutex>
#include <utility>

namespace qm::fskit {
namespace {

struct Registry {
  std::mutex mu;
  std::map<const void*, std::function<uint64_t()>> giveBacks;  // guarded by mu
};

Registry& TheRegistry() {
  static Registry* r = new Registry;  // never destroyed: volumes may outlive static destructors
  return *r;
}

}  // namespace

void AddIdleGiveBack(const void* key, std::function<uint64_t()> giveBack) {
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> g(r.mu);
  r.giveBacks[key] = std::move(giveBack);
}

void RemoveIdleGiveBack(const void* key) {
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> g(r.mu);
  r.giveBacks.erase(key);
}

uint64_t RunIdleGiveBacks() {
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> g(r.mu);
  uint64_t freed = 0;
  for (auto& entry : r.giveBacks) {
    if (entry.second) freed += entry.second();
  }
  return freed;
}

}  // namespace qm::fskit
