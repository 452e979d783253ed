// The bounded wait of a connection thread for work on the shared queue.

#include "QuillmereHelper/bounded_wait.h"

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace qm::helper {
namespace {

using Clock = std::chrono::steady_clock;

TEST(BoundedWaitTest, ResultInTimeOtherThreadAndErrorsReachTheWaiter) {
  // Taken on the waiting thread, so the work can compare it with the thread it finds itself on.
  const std::thread::id waiter = std::this_thread::get_id();
  std::optional<std::string> r = runAsyncWaiting<std::string>(5, [&] {
    return std::this_thread::get_id() == waiter ? std::string("same thread") : std::string("elsewhere");
  });
  EXPECT_EQ(r, "elsewhere");
  // The exception is thrown on a queue thread and has to be rethrown, with its type kept, on this
  // one.
  EXPECT_THROW(runAsyncWaiting<int>(5, []() -> int { throw std::runtime_error("staging failed"); }),
               std::runtime_error);
}

TEST(BoundedWaitTest, SlowWorkEndsTheWaitAtTheLimitAndRunsOn) {
  // Shared ownership, because the work goes on after the wait has returned and must not refer to a
  // local of the test.
  auto finished = std::make_shared<std::atomic<bool>>(false);
  const auto start = Clock::now();
  std::optional<int> r = runAsyncWaiting<int>(0.2, [finished] {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    finished->store(true);
    return 7;
  });
  const double waited = std::chrono::duration<double>(Clock::now() - start).count();
  EXPECT_EQ(r, std::nullopt);
  EXPECT_GE(waited, 0.19);
  // The bound lies between the 0.2 s limit and the 1.5 s of work.
  EXPECT_LT(waited, 1.0) << "the wait ended with the work, not at its limit";
  EXPECT_FALSE(finished->load());
  // The work was not stopped; its late result goes nowhere.
  for (int i = 0; i < 50 && !finished->load(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // The loop above allows up to 5 seconds, well over the roughly 1.3 that are left.
  EXPECT_TRUE(finished->load());
}

}  // namespace
}  // namespace qm::helper
