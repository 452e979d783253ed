// A device that loses power.  Writes since the last flush are kept apart
// (pending) instead of reaching the media; reads see them on top of the
// media, as a disk's write cache would answer.  A flush writes them to the
// media in order and flushes it.  At a chosen flush or write the device
// crashes instead: what was pending reaches the media only as the declared
// policy says, and every later call answers Q_EIO.  The test then opens the
// media again (a new device, the reader, the checker) and checks what
// survived.
//
//   MemoryDevice media(20 << 20);
//   CrashDevice dev(&media);
//   dev.CrashAtFlush(2, CrashPolicy::Tear(1, /*seed=*/7));
//   ... run the code under test against `dev` ...
//   ... then look at `media` ...
//
// Policies, applied to the pending writes in the order they were made:
//   Drop           none of them survives.
//   KeepPrefix(n)  the first n survive whole, the rest are lost.
//   Tear(n, seed)  the first n survive whole; of write n + 1 some sectors
//                  survive and some keep their old contents (which ones
//                  follows from the seed; at least one of each when the write
//                  spans two sectors or more); the rest are lost.
//   TearLast(seed) every write but the last survives whole; the last (the
//                  one in flight at a crash at a write) is torn as by Tear.
//   Random(seed)   Drop, KeepPrefix or Tear with n and the sectors chosen
//                  from the seed.
// The same seed gives the same outcome.  A write that is not sector aligned
// is torn at the media's sector boundaries.  An unmap is pending like a
// write and survives or is lost like one.
//
// Writes and flushes are numbered from 1 since the device was made.  At the
// n-th write the write itself is the last pending one (it was in flight).
// The media must outlive the device.  Thread-safe.

#ifndef QM_PLATFORM_BLOCKDEV_TESTING_CRASH_DEVICE_H_
#define QM_PLATFORM_BLOCKDEV_TESTING_CRASH_DEVICE_H_

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "platform/blockdev/blockdev.h"

namespace qm::blockdev {

struct CrashPolicy {
  enum class Kind { kDrop, kKeepPrefix, kTear, kTearLast, kRandom };
  Kind kind = Kind::kDrop;
  size_t keep = 0;    // writes that survive whole (kKeepPrefix, kTear)
  uint64_t seed = 0;  // kTear, kTearLast, kRandom

  static CrashPolicy Drop() { return {Kind::kDrop, 0, 0}; }
  static CrashPolicy KeepPrefix(size_t n) { return {Kind::kKeepPrefix, n, 0}; }
  static CrashPolicy Tear(size_t n, uint64_t seed) { return {Kind::kTear, n, seed}; }
  static CrashPolicy TearLast(uint64_t seed) { return {Kind::kTearLast, 0, seed}; }
  static CrashPolicy Random(uint64_t seed) { return {Kind::kRandom, 0, seed}; }
};

// What a crash did with the pending writes.
struct CrashReport {
  size_t pending = 0;     // writes (and unmaps) that were pending
  size_t kept = 0;        // of them, the ones that reached the media whole
  bool torn = false;      // write `kept` (0-based) reached the media in part
  uint32_t torn_sectors = 0;      // sectors that write spans
  uint32_t torn_sectors_new = 0;  // of them, the ones that reached the media
};

class CrashDevice : public ForwardingDevice {
 public:
  explicit CrashDevice(BlockDevice* media) : ForwardingDevice(media) {}

  int Read(uint64_t offset, void* buffer, uint64_t length) override;
  int Write(uint64_t offset, const void* buffer, uint64_t length) override;
  int Flush() override;
  int Unmap(uint64_t offset, uint64_t length) override;

  // Arms the crash at the n-th flush (instead of it) or at the n-th write
  // (with it); the last call wins.
  void CrashAtFlush(uint64_t n, CrashPolicy policy);
  void CrashAtWrite(uint64_t n, CrashPolicy policy);
  // Crashes now.
  void Crash(CrashPolicy policy);

  bool crashed() const;
  size_t pending() const;
  uint64_t writes() const;   // calls of Write so far
  uint64_t flushes() const;  // calls of Flush so far
  CrashReport report() const;

 private:
  struct Pending {
    uint64_t offset;
    std::vector<uint8_t> bytes;  // empty for an unmap
    uint64_t length;
    bool unmap;
  };
  enum class Trigger { kNone, kFlush, kWrite };

  int CrashLocked(CrashPolicy policy);  // REQUIRES: mu_ held
  int Apply(const Pending& p);          // to the media
  int ApplySectors(const Pending& p, const std::vector<bool>& keep_sector);

  mutable std::mutex mu_;
  std::vector<Pending> pending_;  // guarded by mu_
  uint64_t writes_ = 0;           // guarded by mu_
  uint64_t flushes_ = 0;          // guarded by mu_
  Trigger trigger_ = Trigger::kNone;
  uint64_t trigger_at_ = 0;
  CrashPolicy policy_;
  bool crashed_ = false;          // guarded by mu_
  CrashReport report_;            // guarded by mu_
};

}  // namespace qm::blockdev

#endif  // QM_PLATFORM_BLOCKDEV_TESTING_CRASH_DEVICE_H_
