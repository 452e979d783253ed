/*
 * Checks sleeping, cancellation, error passing, joining, streams and shutdown by driving small
 * coroutines step by step. A test spawns a task, which queues its first step, then drains the
 * executor or advances the virtual clock and looks at the handle and a log. The coroutines get
 * logs and streams by pointer, so these must outlive the running task. The last test runs the same
 * kind of task on the Qt event loop instead of the manual pair.
 */
#include "QuillmereCore/core_async.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

#include "QuillmereCore/qt_executor.h"

namespace qm::core::async {
namespace {

using namespace std::chrono_literals;

// Member order matters: the clock and runtime refer to the members above them. Destruction runs in
// reverse, so suspended frames go first, then the timers and jobs that may still name them.
struct Fixture {
  ManualExecutor executor;
  VirtualClock clock{executor};
  Runtime runtime{executor, clock};
};

Task<int> addAfter(int a, Duration d) {
  co_await sleepFor(d);
  co_return a + 1;
}

Task<int> chain(std::vector<std::string>* log) {
  log->push_back("start");
  int x = co_await addAfter(1, 2s);
  log->push_back("after first");
  // This sleep starts when the first ends, at 2s, so it is due at 5s. The values go 1, then 2,
  // then 3.
  int y = co_await addAfter(x, 3s);
  log->push_back("after second");
  co_return y;
}

TEST(AsyncRuntimeTest, SleepsFollowTheVirtualClockExactly) {
  Fixture f;
  std::vector<std::string> log;
  auto h = spawn(f.runtime, chain(&log));
  EXPECT_TRUE(log.empty());  // spawn only queues the first step
  f.executor.runUntilIdle();
  EXPECT_EQ(log, std::vector<std::string>{"start"});
  // One millisecond short of the first due time, so nothing may fire yet.
  f.clock.advance(1999ms);
  EXPECT_EQ(log.size(), 1u);
  f.clock.advance(1ms);
  EXPECT_EQ(log.size(), 2u);
  f.clock.advance(3s);
  EXPECT_TRUE(h.done());
  EXPECT_EQ(*h.result(), 3);
  EXPECT_EQ(f.clock.now(), Instant(5s));
}

Task<void> sleepLogged(Duration d, std::string name, std::vector<std::string>* log) {
  co_await sleepFor(d);
  log->push_back(name);
}

TEST(AsyncRuntimeTest, TimersFireInDueOrderThenSchedulingOrder) {
  Fixture f;
  std::vector<std::string> log;
  auto a = spawn(f.runtime, sleepLogged(3s, "a", &log));
  auto b = spawn(f.runtime, sleepLogged(1s, "b", &log));
  auto c = spawn(f.runtime, sleepLogged(3s, "c", &log));
  // No drain is needed before this, as advance first runs the queued first steps at time zero. The
  // timers are then due at 3s, 1s and 3s, and the tie between a and c goes to the lower id.
  f.clock.advance(10s);
  EXPECT_EQ(log, (std::vector<std::string>{"b", "a", "c"}));
}

Task<std::string> cancellable(std::vector<std::string>* log) {
  try {
    co_await sleepFor(10s);
  } catch (const CancellationError&) {
    log->push_back("cancelled");
    // Rethrowing carries the error to the root task, which stores it in the handle; without it the
    // task would end with "finished".
    throw;
  }
  co_return "finished";
}

TEST(AsyncRuntimeTest, CancellationEndsAWaitAndPropagates) {
  Fixture f;
  std::vector<std::string> log;
  auto h = spawn(f.runtime, cancellable(&log));
  // Starts the sleep, due at 10s, and stops well before it, so the cancellation meets a pending
  // timer.
  f.clock.advance(1s);
  h.cancel();
  f.executor.runUntilIdle();
  EXPECT_EQ(log, std::vector<std::string>{"cancelled"});
  ASSERT_TRUE(h.done());
  EXPECT_THROW(std::rethrow_exception(h.error()), CancellationError);
  EXPECT_EQ(f.clock.pendingTimers(), 0u);  // the timer was withdrawn

  // Cancelled before its first step: the first wait throws at once.
  auto early = spawn(f.runtime, cancellable(&log));
  // The flag is set before the queued first step runs, so the sleep returns without suspending and
  // schedules no timer.
  early.cancel();
  f.executor.runUntilIdle();
  EXPECT_TRUE(early.done());
  EXPECT_TRUE(early.isCancelled());
}

Task<void> thrower() {
  co_await sleepFor(1s);
  throw std::runtime_error("boom");
}
Task<int> catcher() {
  try {
    // The error is kept in the inner task's promise and rethrown here when the await resumes.
    co_await thrower();
  } catch (const std::runtime_error& e) {
    co_return 7;
  }
  co_return 0;
}

TEST(AsyncRuntimeTest, ExceptionsReachTheAwaiter) {
  Fixture f;
  auto h = spawn(f.runtime, catcher());
  f.clock.advance(1s);
  EXPECT_EQ(*h.result(), 7);
  // With no handler in the task, the error ends up in the handle. Its sleep starts at 1s and is
  // due at 2s.
  auto raw = spawn(f.runtime, thrower());
  f.clock.advance(1s);
  EXPECT_THROW(std::rethrow_exception(raw.error()), std::runtime_error);
}

Task<void> joinThenLog(TaskHandle<void> other, std::vector<std::string>* log) {
  co_await other.join();
  log->push_back("joined");
}

TEST(AsyncRuntimeTest, JoinWaitsForTheOtherTasksEnd) {
  Fixture f;
  std::vector<std::string> log;
  auto first = spawn(f.runtime, sleepLogged(2s, "first", &log));
  auto second = spawn(f.runtime, joinThenLog(first, &log));
  f.clock.advance(1s);
  EXPECT_TRUE(log.empty());
  // The ending task posts its joiners as new jobs, and advance drains those too, so both entries
  // appear in one call.
  f.clock.advance(1s);
  EXPECT_EQ(log, (std::vector<std::string>{"first", "joined"}));
}

Task<std::vector<int>> drain(AsyncStream<int>* stream) {
  std::vector<int> got;
  while (true) {
    auto v = co_await stream->next();
    if (!v) break;
    got.push_back(*v);
  }
  co_return got;
}

TEST(AsyncRuntimeTest, StreamDeliversInOrderAndEnds) {
  Fixture f;
  AsyncStream<int>::Continuation cont;
  bool terminated = false;
  auto stream = AsyncStream<int>::make(f.executor, [&](const AsyncStream<int>::Continuation& c) {
    cont = c;
    // Yielded before a consumer exists, so the value is buffered and the first next() takes it
    // without suspending.
    c.yield(1);
    c.onTermination([&] { terminated = true; });
  });
  auto h = spawn(f.runtime, drain(&stream));
  f.executor.runUntilIdle();
  cont.yield(2);
  // The yield of 2 already took the waiter, so this one posts no wake-up; the single resume reads
  // both values.
  cont.yield(3);
  f.executor.runUntilIdle();
  EXPECT_FALSE(h.done());
  cont.finish();
  cont.yield(4);  // after the end: dropped
  f.executor.runUntilIdle();
  ASSERT_TRUE(h.done());
  EXPECT_EQ(*h.result(), (std::vector<int>{1, 2, 3}));
  EXPECT_TRUE(terminated);
}

TEST(AsyncRuntimeTest, DroppingAStreamRunsItsTerminationOnce) {
  Fixture f;
  int terminations = 0;
  AsyncStream<int>::Continuation cont;
  {
    auto stream = AsyncStream<int>::make(f.executor, [&](const AsyncStream<int>::Continuation& c) {
      cont = c;
      c.onTermination([&] { terminations++; });
    });
  }
  // The continuation shares the stream's state, so it stays usable after the stream is gone. The
  // stream's end already took the handler out, which leaves finish with nothing to call.
  cont.yield(1);
  cont.finish();
  EXPECT_EQ(terminations, 1);
}

TEST(AsyncRuntimeTest, CancellingAStreamWait) {
  Fixture f;
  AsyncStream<int>::Continuation cont;
  auto stream = AsyncStream<int>::make(f.executor, [&](const AsyncStream<int>::Continuation& c) { cont = c; });
  auto h = spawn(f.runtime, drain(&stream));
  f.executor.runUntilIdle();
  // The cancel callback clears the stream's waiter before resuming the task, so a later yield
  // finds no one to wake.
  h.cancel();
  f.executor.runUntilIdle();
  ASSERT_TRUE(h.done());
  EXPECT_THROW(std::rethrow_exception(h.error()), CancellationError);
  cont.yield(1);  // nobody waits any more: buffered, no resume
  f.executor.runUntilIdle();
}

TEST(AsyncRuntimeTest, ShutdownDestroysSuspendedTasks) {
  auto f = std::make_unique<Fixture>();
  std::vector<std::string> log;
  auto h = spawn(f->runtime, sleepLogged(100s, "never", &log));
  f->executor.runUntilIdle();
  f->runtime.shutdown();
  // The frame was destroyed in mid-sleep, so the code that marks the task done did not run. The
  // handle can still be asked because it shares ownership of the result state.
  EXPECT_FALSE(h.done());
  EXPECT_TRUE(log.empty());
}

Task<int> qtWork() {
  co_await sleepFor(0ms);
  co_return 42;
}

TEST(AsyncRuntimeTest, QtEventLoopIsTheProductionExecutor) {
  int argc = 1;
  char name[] = "core_async_test";
  char* argv[] = {name, nullptr};
  QCoreApplication app(argc, argv);
  QtExecutor executor;
  QtClock clock;
  EXPECT_TRUE(executor.isCurrent());
  Runtime runtime(executor, clock);
  auto h = spawn(runtime, qtWork());
  QEventLoop loop;
  QTimer poll;
  // A zero-interval timer fires on each pass of the event loop, so the loop quits soon after the
  // task is done.
  QObject::connect(&poll, &QTimer::timeout, [&] {
    if (h.done()) loop.quit();
  });
  poll.start(0);
  loop.exec();
  EXPECT_EQ(*h.result(), 42);
  Instant a = clock.now();
  // Two readings may be equal, so the check asks just that time does not go back.
  EXPECT_LE(a, clock.now());
}

}  // namespace
}  // namespace qm::core::async
