// Memory given back while a file system is idle.
//
// A volume keeps caches sized for its busiest moments (block caches, page
// caches, a journal's image areas).  Once the host has seen no request for a
// while (the FUSE host's request loop: a second), it runs every give-back
// registered with it, then returns the heap's free memory to the system.  A
// give-back frees what can be read again (clean cached data); it never
// writes and never waits for I/O.
//
// One registry per served volume: the host that serves a volume owns it and
// hands it to the volume (IdleGiveBackOperations, fskit_volume.h), which
// puts its give-backs there (IdleGiveBack) and takes them out before it
// goes or when the host hands it none.
//
// Thread-safe.  Give-backs run one at a time under the registry's lock, so
// that Remove returns only once the one it removes is not running; a
// give-back must not add or remove give-backs itself.  Lock order: the
// registry's lock before every lock a give-back takes (the caches' own), so
// a give-back's owner never removes it while holding one.

#ifndef QM_PLATFORM_FSKIT_FSKIT_IDLE_H_
#define QM_PLATFORM_FSKIT_FSKIT_IDLE_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

namespace qm::fskit {

class IdleGiveBacks {
 public:
  IdleGiveBacks() = default;
  IdleGiveBacks(const IdleGiveBacks&) = delete;
  IdleGiveBacks& operator=(const IdleGiveBacks&) = delete;

  // Registers `giveBack` under `key` (replacing one already there); it
  // answers the bytes it freed.
  void Add(const void* key, std::function<uint64_t()> giveBack);
  // Removes the give-back of `key` (nothing when there is none).
  void Remove(const void* key);
  // Runs every give-back; answers the bytes they freed together.
  uint64_t Run();

 private:
  std::mutex mu_;
  std::map<const void*, std::function<uint64_t()>> giveBacks_;  // guarded by mu_
};

// An owner's one give-back and the registry it is in (none at first).
// Attach moves it into another registry (null: into none); it leaves its
// registry when it goes, but an owner whose give-back reaches its own
// members must Attach(nullptr) before they go (a running give-back is
// finished by then).  Thread-safe; lock order: the slot's lock before the
// registry's.
class IdleGiveBack {
 public:
  explicit IdleGiveBack(std::function<uint64_t()> giveBack) : giveBack_(std::move(giveBack)) {}
  ~IdleGiveBack() { Attach(nullptr); }
  IdleGiveBack(const IdleGiveBack&) = delete;
  IdleGiveBack& operator=(const IdleGiveBack&) = delete;

  void Attach(std::shared_ptr<IdleGiveBacks> registry);

 private:
  const std::function<uint64_t()> giveBack_;
  std::mutex mu_;
  std::shared_ptr<IdleGiveBacks> registry_;  // guarded by mu_
};

}  // namespace qm::fskit

#endif  // QM_PLATFORM_FSKIT_FSKIT_IDLE_H_
