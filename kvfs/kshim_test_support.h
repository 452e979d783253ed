// Shared set-up for the emulation layer's unit tests: fatal mode 1 (poison,
// do not abort), a fresh poisoned state, a ManualClock as the layer's clock
// and a capture of the kernel log.

#ifndef QM_KVFS_KSHIM_TEST_SUPPORT_H_
#define QM_KVFS_KSHIM_TEST_SUPPORT_H_

#include <gtest/gtest.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "kvfs/kshim.h"
#include "kvfs/kshim_testing.h"
#include "platform/clock/clock.h"
#include "platform/errno/qerrno.h"
#include "platform/log/log.h"

namespace kshim_test {

// A second of the kernel clock, for the tests' waits and clock advances.
constexpr uint64_t kSecond = qm::clock::kNanosPerSecond;

// printf into a std::string (for expected messages with %p).
inline std::string Sprintf(const char* format, ...) __attribute__((format(printf, 1, 2)));
inline std::string Sprintf(const char* format, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, format);
  vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  return buf;
}

class KshimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kvfs_set_fatal_mode(1);
    kshim_fatal_test_reset();
    kvfs_set_wait_limit(60);
    kshim_set_clock(&clock_);
    capture_ = std::make_shared<qm::log::CaptureSink>();
    qm::log::AddSink(capture_);
  }

  void TearDown() override {
    qm::log::RemoveSink(capture_);
    kshim_set_clock(nullptr);
    kvfs_set_wait_limit(60);
    kshim_fatal_test_reset();
  }

  // Waits (on real time, bounded) until `n` threads are blocked in a timed
  // wait on the test clock.
  void AwaitWaiters(int n) { ASSERT_TRUE(clock_.AwaitWaiters(n)) << "waiters never blocked"; }

  // Moves the test clock `step` at a time, each time a waiter has blocked,
  // until `done`.
  void AdvanceUntil(const std::atomic<bool>& done, uint64_t step) {
    while (!done.load()) {
      if (clock_.AwaitWaiters(1, 20)) clock_.Advance(step);
    }
  }

  std::vector<uint64_t> Counters() {
    uint64_t c[4];
    kvfs_fatal_counters(c);
    return {c[0], c[1], c[2], c[3]};
  }

  qm::clock::ManualClock clock_{1'000'000'000, 1'700'000'000'000'000'000};
  std::shared_ptr<qm::log::CaptureSink> capture_;
};

}  // namespace kshim_test

#endif  // QM_KVFS_KSHIM_TEST_SUPPORT_H_
