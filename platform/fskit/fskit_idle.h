// Memory given back while a file system is idle.
//
// A volume keeps caches sized for its busiest moments (block caches, page
// caches, a journal's image areas).  Once the host has seen no request for a
// while (the FUSE host's request loop: a second), it runs every registered
// give-back, then returns the heap's free memory to the system.  A give-back
// frees what can be read again (clean cached data); it never writes and
// never waits for I/O.
//
// Thread-safe.  Give-backs run one at a time under the registry's lock, so
// that RemoveIdleGiveBack returns only once the one it removes is not
// running; a give-back must not add or remove give-backs itself.  Lock
// order: the registry's lock before every lock a give-back takes (the
// caches' own), so a give-back's owner never removes it while holding one.

#ifndef QM_PLATFORM_FSKIT_FSKIT_IDLE_H_
#define QM_PLATFORM_FSKIT_FSKIT_IDLE_H_

#include <cstdint>
#include <functional>

namespace qm::fskit {

// Registers `giveBack` under `key` (replacing one already there); it answers
// the bytes it freed.
void AddIdleGiveBack(const void* key, std::function<uint64_t()> giveBack);
// Removes the give-back of `key` (nothing when there is none).
void RemoveIdleGiveBack(const void* key);
// Runs every give-back; answers the bytes they freed together.
uint64_t RunIdleGiveBacks();

}  // namespace qm::fskit

#endif  // QM_PLATFORM_FSKIT_FSKIT_IDLE_H_
