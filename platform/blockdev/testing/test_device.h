// A device for tests that watches and disturbs the calls to another device:
// it counts and records every call, fails a chosen call with a chosen errno,
// and holds calls of one kind until the test releases them (for tests of
// threads that wait on the device).
//
//   MemoryDevice mem(8 << 20);
//   TestDevice dev(&mem);
//   dev.FailNth(TestDevice::kWrite, 3, Q_EIO);   // the third write fails
//   dev.FailRange(TestDevice::kWrite, 8192, 4096, Q_ENXIO);  // the next write there
//   ... run the code under test against `dev` ...
//   EXPECT_EQ(dev.writes(), 3u);
//
// Calls are numbered per kind from 1, counting every call since the device
// was made or ResetCounters was called, failed ones included (a fault rule
// set before ResetCounters still points at the same call).  The target
// must outlive the device.  All methods may be called from any thread.

#ifndef QM_PLATFORM_BLOCKDEV_TESTING_TEST_DEVICE_H_
#define QM_PLATFORM_BLOCKDEV_TESTING_TEST_DEVICE_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "platform/blockdev/blockdev.h"

namespace qm::blockdev {

class TestDevice : public ForwardingDevice {
 public:
  enum Kind { kRead = 0, kWrite = 1, kFlush = 2, kUnmap = 3 };
  struct Op {
    Kind kind;
    uint64_t offset;  // 0 for a flush
    uint64_t length;  // 0 for a flush
  };

  explicit TestDevice(BlockDevice* target) : ForwardingDevice(target) {}

  int Read(uint64_t offset, void* buffer, uint64_t length) override;
  int Write(uint64_t offset, const void* buffer, uint64_t length) override;
  int Flush() override;
  int Unmap(uint64_t offset, uint64_t length) override;

  // Direct access to the target for a test's set-up and checks: not
  // counted, recorded, held or failed.
  void Peek(uint64_t offset, void* out, uint64_t length) const;
  void Poke(uint64_t offset, const void* in, uint64_t length);

  // Counters and the record of calls.
  uint64_t reads() const { return counts_[kRead].load(); }
  uint64_t writes() const { return counts_[kWrite].load(); }
  uint64_t flushes() const { return counts_[kFlush].load(); }
  uint64_t unmaps() const { return counts_[kUnmap].load(); }
  std::vector<Op> ops() const;
  std::vector<Op> writes_log() const { return OpsOf(kWrite); }
  // The ranges handed to Unmap, in order (also those that failed).
  std::vector<Op> unmapped() const { return OpsOf(kUnmap); }
  void ResetCounters();

  // Fault injection; one rule at a time, each call replaces the last.
  // The `n`-th call of `kind` (numbered as above) fails with `error`.
  void FailNth(Kind kind, uint64_t n, int error);
  // The next `count` calls of `kind` after `skip` more that succeed fail
  // with `error` (count < 0: every one after them).
  void FailAfter(Kind kind, int skip, int error, int count = 1);
  // The next `count` calls of `kind` that touch [offset, offset + length)
  // fail with `error` (count < 0: every one); calls elsewhere go through.
  // For a fault that must hit one piece of data whatever else is written
  // meanwhile.
  void FailRange(Kind kind, uint64_t offset, uint64_t length, int error, int count = 1);
  void ClearFault();

  // Holds every call of `kind` until Release.  WaitHeld blocks (at most
  // `timeout_ms` of real time, a safety limit) until `n` calls are held;
  // WaitQuiet until no call is running.
  void Hold(Kind kind);
  bool WaitHeld(int n, int timeout_ms = 10000);
  void Release();
  bool WaitQuiet(int timeout_ms = 10000);

 private:
  // Counts, records, holds and applies the fault rule; 0 to go on to the
  // target, else the error to answer.  Every 0 must be matched by Leave.
  int Enter(Kind kind, uint64_t offset, uint64_t length);
  void Leave();
  std::vector<Op> OpsOf(Kind kind) const;

  std::atomic<uint64_t> counts_[4] = {};

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Op> ops_;           // guarded by mu_
  int fault_kind_ = -1;           // guarded by mu_
  uint64_t fault_first_ = 0;      // call number of the first failing call
  int64_t fault_count_ = 0;       // calls still to fail; < 0: all
  uint64_t fault_offset_ = 0;     // the range a call must touch to fail;
  uint64_t fault_length_ = 0;     //   length 0: any call
  int fault_error_ = 0;
  int hold_kind_ = -1;            // guarded by mu_
  int held_ = 0;                  // guarded by mu_
  int running_ = 0;               // calls in progress; guarded by mu_
};

}  // namespace qm::blockdev

#endif  // QM_PLATFORM_BLOCKDEV_TESTING_TEST_DEVICE_H_
