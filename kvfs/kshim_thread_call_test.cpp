// Thread calls: generations, cancels, frees, delayed runs on the test clock,
// the wait limit of cancel_wait, and poisoning.

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <thread>

#include "kvfs/kshim_test_support.h"
#include "platform/dispatch/dispatch.h"

namespace {

using kshim_test::KshimTest;
using kshim_test::Sprintf;

constexpr uint64_t kMilli = qm::clock::kNanosPerMilli;
using kshim_test::kSecond;

// What a call's function sees: a run counter, a semaphore signalled at each
// run, and an optional gate the function waits on.
struct Probe {
  std::atomic<int> runs{0};
  qm::dispatch::Semaphore ran;
  qm::dispatch::Semaphore started;
  std::shared_future<void> gate;
};

void ProbeFunction(thread_call_param_t p0, thread_call_param_t p1) {
  auto* probe = static_cast<Probe*>(p0);
  EXPECT_EQ(p1, nullptr);
  probe->started.Signal();
  if (probe->gate.valid()) probe->gate.wait();
  ++probe->runs;
  probe->ran.Signal();
}

class ThreadCallTest : public KshimTest {
 protected:
  void SetUp() override {
    KshimTest::SetUp();
    queue_ = qm::dispatch::Queue::Serial("thread calls", qm::dispatch::Qos::kUtility, &clock_);
    kshim_tc_set_queue(queue_.get());
  }
  void TearDown() override {
    queue_->Drain();
    kshim_tc_set_queue(nullptr);
    KshimTest::TearDown();
  }

  // Deadline `nanos` from now, in ticks.
  uint64_t DeadlineIn(uint64_t nanos) {
    uint64_t deadline;
    kshim_interval_to_deadline(nanos, 1, &deadline);
    return deadline;
  }

  // Waits until every block queued so far with a deadline up to now + `nanos`
  // has run: a marker queued behind them at that deadline has run.
  void AdvanceAndSettle(uint64_t nanos) {
    qm::dispatch::Semaphore marker;
    queue_->AsyncAfter(clock_.UptimeNanos() + nanos, [&marker] { marker.Signal(); });
    clock_.Advance(nanos);
    ASSERT_TRUE(marker.WaitFor(10 * kSecond));
    queue_->Drain();
  }

  std::shared_ptr<qm::dispatch::Queue> queue_;
};

TEST_F(ThreadCallTest, EnteringTwiceBeforeItRunsRunsOnce) {
  Probe probe;
  thread_call_t call = thread_call_allocate(ProbeFunction, &probe);
  std::promise<void> open;
  std::shared_future<void> blocked = open.get_future().share();
  queue_->Async([blocked] { blocked.wait(); });  // holds the serial queue
  EXPECT_FALSE(thread_call_enter(call));
  EXPECT_TRUE(thread_call_enter(call));
  open.set_value();
  queue_->Drain();
  EXPECT_EQ(probe.runs.load(), 1);
  // Idle again: a new enter is not pending and runs again.
  EXPECT_FALSE(thread_call_enter(call));
  queue_->Drain();
  EXPECT_EQ(probe.runs.load(), 2);
  EXPECT_TRUE(thread_call_free(call));
}

TEST_F(ThreadCallTest, AnImmediateRunAlreadyQueuedTakesLaterRequestsForARunAtOnce) {
  Probe probe;
  thread_call_t call = thread_call_allocate(ProbeFunction, &probe);
  std::promise<void> open;
  std::shared_future<void> blocked = open.get_future().share();
  queue_->Async([blocked] { blocked.wait(); });  // holds the serial queue
  const uint64_t before = kshim_tc_submitted();
  EXPECT_FALSE(thread_call_enter(call));
  for (int i = 0; i < 50; ++i) EXPECT_TRUE(thread_call_enter(call));
  EXPECT_TRUE(thread_call_enter_delayed(call, 0));
  EXPECT_EQ(kshim_tc_submitted() - before, 1u);
  // A later deadline moves the run, and a run at once moves it back: each
  // is a new submission.
  EXPECT_TRUE(thread_call_enter_delayed(call, DeadlineIn(100 * kMilli)));
  EXPECT_TRUE(thread_call_enter(call));
  EXPECT_EQ(kshim_tc_submitted() - before, 3u);
  open.set_value();
  queue_->Drain();
  EXPECT_EQ(probe.runs.load(), 1);
  AdvanceAndSettle(200 * kMilli);
  EXPECT_EQ(probe.runs.load(), 1);
  EXPECT_TRUE(thread_call_free(call));
}

TEST_F(ThreadCallTest, EnteringWhileTheFunctionRunsRunsItAgain) {
  Probe probe;
  std::promise<void> open;
  probe.gate = open.get_future().share();
  thread_call_t call = thread_call_allocate(ProbeFunction, &probe);
  EXPECT_FALSE(thread_call_enter(call));
  ASSERT_TRUE(probe.started.WaitFor(10 * kSecond));
  EXPECT_FALSE(thread_call_enter(call));  // the running one is no longer pending
  EXPECT_TRUE(thread_call_enter(call));
  open.set_value();
  queue_->Drain();
  EXPECT_EQ(probe.runs.load(), 2);
  EXPECT_TRUE(thread_call_free(call));
}

TEST_F(ThreadCallTest, DelayedCallRunsAtItsDeadline) {
  Probe probe;
  thread_call_t call = thread_call_allocate(ProbeFunction, &probe);
  EXPECT_FALSE(thread_call_enter_delayed(call, DeadlineIn(100 * kMilli)));
  AdvanceAndSettle(50 * kMilli);
  EXPECT_EQ(probe.runs.load(), 0);
  AdvanceAndSettle(60 * kMilli);
  EXPECT_EQ(probe.runs.load(), 1);
  // A deadline in the past runs at once.
  EXPECT_FALSE(thread_call_enter_delayed(call, 0));
  ASSERT_TRUE(probe.ran.WaitFor(10 * kSecond));
  queue_->Drain();
  EXPECT_EQ(probe.runs.load(), 2);
  EXPECT_TRUE(thread_call_free(call));
}

TEST_F(ThreadCallTest, ReenteringMovesTheRunToTheNewestSubmission) {
  Probe probe;
  thread_call_t call = thread_call_allocate(ProbeFunction, &probe);
  EXPECT_FALSE(thread_call_enter_delayed(call, DeadlineIn(100 * kMilli)));
  EXPECT_TRUE(thread_call_enter_delayed(call, DeadlineIn(300 * kMilli)));
  AdvanceAndSettle(200 * kMilli);
  EXPECT_EQ(probe.runs.load(), 0);  // the first block is stale
  AdvanceAndSettle(200 * kMilli);
  EXPECT_EQ(probe.runs.load(), 1);
  EXPECT_TRUE(thread_call_free(call));
}

TEST_F(ThreadCallTest, CancellingAPendingDelayedCallKeepsItFromRunning) {
  Probe probe;
  thread_call_t call = thread_call_allocate(ProbeFunction, &probe);
  EXPECT_FALSE(thread_call_enter_delayed(call, DeadlineIn(kSecond)));
  EXPECT_TRUE(thread_call_cancel(call));
  EXPECT_FALSE(thread_call_cancel(call));
  // Freed while its stale block is still queued: the block must not touch
  // freed memory (ASan would tell).
  EXPECT_TRUE(thread_call_free(call));
  AdvanceAndSettle(2 * kSecond);
  EXPECT_EQ(probe.runs.load(), 0);
}

TEST_F(ThreadCallTest, FreeingAPendingCallIsRefused) {
  Probe probe;
  thread_call_t call = thread_call_allocate(ProbeFunction, &probe);
  thread_call_enter_delayed(call, DeadlineIn(kSecond));
  EXPECT_FALSE(thread_call_free(call));
  EXPECT_TRUE(thread_call_cancel(call));
  EXPECT_TRUE(thread_call_free(call));
  AdvanceAndSettle(2 * kSecond);
  EXPECT_EQ(probe.runs.load(), 0);
}

TEST_F(ThreadCallTest, FreeingARunningCallFreesItAfterTheRun) {
  Probe probe;
  std::promise<void> open;
  probe.gate = open.get_future().share();
  thread_call_t call = thread_call_allocate(ProbeFunction, &probe);
  thread_call_enter(call);
  ASSERT_TRUE(probe.started.WaitFor(10 * kSecond));
  EXPECT_TRUE(thread_call_free(call));  // leak or use-after-free: ASan
  open.set_value();
  queue_->Drain();
  EXPECT_EQ(probe.runs.load(), 1);
}

TEST_F(ThreadCallTest, CancelWaitWaitsForTheRunningInvocation) {
  Probe probe;
  std::promise<void> open;
  probe.gate = open.get_future().share();
  thread_call_t call = thread_call_allocate(ProbeFunction, &probe);
  thread_call_enter(call);
  ASSERT_TRUE(probe.started.WaitFor(10 * kSecond));
  std::atomic<bool> returned{false};
  int runs_seen = -1;
  bool was_pending = true;
  std::thread canceller([&] {
    was_pending = thread_call_cancel_wait(call);
    runs_seen = probe.runs.load();
    returned = true;
  });
  AwaitWaiters(1);
  EXPECT_FALSE(returned);
  open.set_value();
  canceller.join();
  EXPECT_FALSE(was_pending);
  EXPECT_EQ(runs_seen, 1);
  queue_->Drain();
  EXPECT_TRUE(thread_call_free(call));
}

// On a queue with several workers a call entered while its function runs
// runs again beside it.  A second run that ends first leaves the first one
// running: a cancel that waits still waits for it (the unmount that stops a
// volume's calls this way frees what the first run still uses).
TEST_F(ThreadCallTest, CancelWaitWaitsForEveryRunOfTheFunction) {
  auto workers = qm::dispatch::Queue::Concurrent("thread calls", qm::dispatch::Qos::kUtility, 2, &clock_);
  kshim_tc_set_queue(workers.get());
  struct Runs {
    std::atomic<int> started{0}, ended{0};
    qm::dispatch::Semaphore first_in, second_out;
    std::promise<void> open;
    std::shared_future<void> gate = open.get_future().share();
  } runs;
  thread_call_t call = thread_call_allocate(
      [](thread_call_param_t p0, thread_call_param_t) {
        auto* r = static_cast<Runs*>(p0);
        const int n = ++r->started;
        if (n == 1) {
          r->first_in.Signal();
          r->gate.wait();
        }
        ++r->ended;
        if (n == 2) r->second_out.Signal();
      },
      &runs);
  thread_call_enter(call);
  ASSERT_TRUE(runs.first_in.WaitFor(10 * kSecond));
  thread_call_enter(call);
  ASSERT_TRUE(runs.second_out.WaitFor(10 * kSecond));
  std::atomic<bool> returned{false};
  int ended_seen = -1;
  std::thread canceller([&] {
    EXPECT_FALSE(thread_call_cancel_wait(call));
    ended_seen = runs.ended.load();
    returned = true;
  });
  AwaitWaiters(1);
  EXPECT_FALSE(returned) << "returned while the first run still ran";
  runs.open.set_value();
  canceller.join();
  EXPECT_EQ(ended_seen, 2);
  EXPECT_TRUE(thread_call_free(call));
  workers->Drain();
  kshim_tc_set_queue(queue_.get());
}

TEST_F(ThreadCallTest, CancelWaitGivesUpAtTheWaitLimit) {
  ASSERT_EQ(kvfs_set_wait_limit(1), 0);
  Probe probe;
  std::promise<void> open;
  probe.gate = open.get_future().share();
  thread_call_t call = thread_call_allocate(ProbeFunction, &probe);
  thread_call_enter(call);
  ASSERT_TRUE(probe.started.WaitFor(10 * kSecond));
  int rc = 0;
  std::string reason;
  std::atomic<bool> done{false};
  std::thread canceller([&] {
    rc = kshim_guard(Q_EIO, [&] { return thread_call_cancel_wait(call) ? 1 : 0; });
    reason = kshim_test_last_fatal();
    done = true;
  });
  AdvanceUntil(done, kSecond / 2);
  canceller.join();
  EXPECT_EQ(rc, Q_EIO);
  EXPECT_EQ(reason, Sprintf("K2 wait limit (1 s) exceeded: thread_call_cancel_wait %p",
                            static_cast<void*>(call)));
  open.set_value();
  queue_->Drain();
  EXPECT_TRUE(thread_call_free(call));
}

TEST_F(ThreadCallTest, NoCallRunsOnceThePoisonIsIn) {
  Probe probe;
  thread_call_t call = thread_call_allocate(ProbeFunction, &probe);
  thread_call_enter_delayed(call, DeadlineIn(kSecond));
  EXPECT_EQ(kshim_guard(Q_EIO, [] { kshim_fatal("poison"); return 0; }), Q_EIO);
  thread_call_enter(call);
  AdvanceAndSettle(2 * kSecond);
  EXPECT_EQ(probe.runs.load(), 0);
  thread_call_cancel(call);
  EXPECT_TRUE(thread_call_free(call));
}

// The poisoned volume is abandoned and the poison reset for the next mount:
// what its calls had armed (a delayed run, and a run at once asked for while
// poisoned) never runs; a call armed again after the reset runs as usual.
TEST_F(ThreadCallTest, WhatWasArmedBeforeThePoisonWasResetNeverRuns) {
  Probe probe;
  thread_call_t call = thread_call_allocate(ProbeFunction, &probe);
  thread_call_enter_delayed(call, DeadlineIn(kSecond));
  EXPECT_EQ(kshim_guard(Q_EIO, [] { kshim_fatal("poison"); return 0; }), Q_EIO);
  thread_call_enter(call);
  kshim_fatal_test_reset();
  AdvanceAndSettle(2 * kSecond);
  EXPECT_EQ(probe.runs.load(), 0);
  thread_call_enter(call);
  AdvanceAndSettle(kMilli);
  EXPECT_EQ(probe.runs.load(), 1);
  thread_call_enter_delayed(call, DeadlineIn(kSecond));
  AdvanceAndSettle(2 * kSecond);
  EXPECT_EQ(probe.runs.load(), 2);
  EXPECT_TRUE(thread_call_free(call));
}

TEST(ThreadCallQos, OnlyThePlatformClassesAreAccepted) {
  for (int qos : {17, 21, 25, 33}) EXPECT_EQ(kvfs_set_tc_qos(qos), 0) << qos;
  for (int qos : {0, 9, 29, 34, -17}) EXPECT_EQ(kvfs_set_tc_qos(qos), Q_EINVAL) << qos;
  kvfs_set_tc_qos(17);
}

// On the global queues: a call runs; a fatal inside a call's function parks
// that worker and counts a hang.
TEST(ThreadCallGlobal, RunsOnTheGlobalQueueAndAFatalThereParks) {
  kvfs_set_fatal_mode(1);
  kshim_fatal_test_reset();
  ASSERT_EQ(kvfs_set_tc_qos(25), 0);
  Probe probe;
  thread_call_t call = thread_call_allocate(ProbeFunction, &probe);
  thread_call_enter(call);
  ASSERT_TRUE(probe.ran.WaitFor(10 * kSecond));

  thread_call_t fatal_call = thread_call_allocate(
      [](thread_call_param_t, thread_call_param_t) { kshim_fatal("inside a thread call"); },
      nullptr);
  thread_call_enter(fatal_call);
  uint64_t c[4] = {};
  while (c[3] == 0) {
    std::this_thread::yield();
    kvfs_fatal_counters(c);
  }
  EXPECT_EQ(c[0], 1u);
  EXPECT_EQ(c[2], 0u);
  EXPECT_STREQ(kvfs_fatal_reason(), "inside a thread call");
  kvfs_set_tc_qos(17);
  EXPECT_TRUE(thread_call_free(call));
  // The parked call stays running for ever: free defers to the end of a run
  // that never comes.
  EXPECT_TRUE(thread_call_free(fatal_call));
}

}  // namespace
