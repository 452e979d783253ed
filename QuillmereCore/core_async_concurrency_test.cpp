// The runtime's cross-thread entry points under ThreadSanitizer: values
// yielded into a stream from other threads, and cancellation asked from
// another thread, reach the executor's thread intact.
#include <gtest/gtest.h>

#include <thread>

#include "QuillmereCore/core_async.h"

namespace qm::core::async {
namespace {

Task<int> sumStream(AsyncStream<int>* stream) {
  int sum = 0;
  while (true) {
    auto v = co_await stream->next();
    if (!v) break;
    sum += *v;
  }
  co_return sum;
}

TEST(AsyncRuntimeConcurrencyTest, StreamYieldsFromTwoThreads) {
  ManualExecutor executor;
  VirtualClock clock(executor);
  Runtime runtime(executor, clock);
  AsyncStream<int>::Continuation cont;
  auto stream = AsyncStream<int>::make(executor, [&](const AsyncStream<int>::Continuation& c) { cont = c; });
  auto h = spawn(runtime, sumStream(&stream));
  std::atomic<int> finishedThreads{0};
  // Both producers yield while the main thread drains, so wake-ups and new values interleave. A
  // value that arrives with no waiter stays buffered for the next call of next().
  auto producer = [&] {
    for (int i = 1; i <= 1000; i++) cont.yield(i);
    finishedThreads++;
  };
  std::thread a(producer), b(producer);
  while (finishedThreads.load() < 2) executor.runUntilIdle();
  a.join();
  b.join();
  // Finishing after both joins matters, since a yield after finish would be dropped and the sum
  // fall short.
  cont.finish();
  executor.runUntilIdle();
  ASSERT_TRUE(h.done());
  // One producer adds 1 to 1000, which is 1000 * 1001 / 2 = 500500.
  EXPECT_EQ(*h.result(), 2 * 500500);
}

Task<void> waitLong() { co_await sleepFor(std::chrono::hours(1)); }

TEST(AsyncRuntimeConcurrencyTest, CancelFromAnotherThread) {
  ManualExecutor executor;
  VirtualClock clock(executor);
  Runtime runtime(executor, clock);
  auto h = spawn(runtime, waitLong());
  // Lets the task reach its sleep, so the cancellation has to wake a suspended wait.
  executor.runUntilIdle();
  std::thread t([h]() mutable { h.cancel(); });
  t.join();
  // The other thread set the flag and posted a job; the waiter is resumed here, with the clock
  // still at zero.
  executor.runUntilIdle();
  EXPECT_TRUE(h.done());
  EXPECT_TRUE(h.isCancelled());
}

}  // namespace
}  // namespace qm::core::async
