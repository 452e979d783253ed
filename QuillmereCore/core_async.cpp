/*
 * Runs the shared machinery beneath the tasks: a job queue, a virtual clock, cancellation
 * callbacks and the sleep awaiter. A sleep puts a timer on the clock and a callback in the task's
 * cancel state, and whichever runs first resumes the coroutine while a shared flag turns the other
 * into a no-op. Both paths reach the coroutine through executor jobs, so a test moves tasks on by
 * draining the queue or advancing the clock.
 */
#include "QuillmereCore/core_async.h"

#include <cmath>

namespace qm::core::async {

Duration seconds(double s) {
  // The negated test also catches not-a-number, for which s <= 0 would be false.
  if (!(s > 0)) return Duration(0);
  return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(s));
}

void ManualExecutor::post(std::function<void()> job) {
  std::lock_guard<std::mutex> l(mu_);
  jobs_.push_back(std::move(job));
}

bool ManualExecutor::isCurrent() const { return runner_.load() == std::this_thread::get_id(); }

// The lock covers taking a job but not running it, so a job may itself post. Restoring the
// previous runner id keeps isCurrent() right after a nested call.
size_t ManualExecutor::runUntilIdle() {
  std::thread::id previous = runner_.exchange(std::this_thread::get_id());
  size_t ran = 0;
  while (true) {
    std::function<void()> job;
    {
      std::lock_guard<std::mutex> l(mu_);
      if (jobs_.empty()) break;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    job();
    ran++;
  }
  runner_.store(previous);
  return ran;
}

size_t ManualExecutor::pending() const {
  std::lock_guard<std::mutex> l(mu_);
  return jobs_.size();
}

Clock::TimerId VirtualClock::schedule(Instant due, std::function<void()> fire) {
  TimerId id = next_++;
  timers_.emplace(std::make_pair(due, id), std::move(fire));
  return id;
}

void VirtualClock::cancel(TimerId id) {
  // The map is ordered by due time first, so finding an id takes a scan.
  for (auto it = timers_.begin(); it != timers_.end(); ++it) {
    if (it->first.second == id) {
      timers_.erase(it);
      return;
    }
  }
}

void VirtualClock::advance(Duration d) {
  // Jobs already queued run at the old time, so the sleeps they start are measured from there.
  executor_.runUntilIdle();
  Instant target = now_ + d;
  while (!timers_.empty() && timers_.begin()->first.first <= target) {
    auto it = timers_.begin();
    if (it->first.first > now_) now_ = it->first.first;
    // The timer leaves the map before its callback runs, as that callback may schedule or cancel
    // others. The loop then rereads begin(), so a new timer due by the target still fires in this
    // call.
    std::function<void()> fire = std::move(it->second);
    timers_.erase(it);
    executor_.post(std::move(fire));
    executor_.runUntilIdle();
  }
  now_ = target;
  executor_.runUntilIdle();
}

void Runtime::shutdown() {
  std::set<void*> roots = std::move(roots_);
  roots_.clear();
  for (void* address : roots) std::coroutine_handle<>::from_address(address).destroy();
}

uint64_t Runtime::onCancel(const TaskContext& ctx, std::function<void()> fn) {
  if (!ctx.cancel) return 0;
  uint64_t id = ctx.cancel->nextCallback++;
  ctx.cancel->callbacks.emplace(id, std::move(fn));
  if (ctx.cancel->cancelled.load()) {
    // Cancelled before the wait began: run on the executor like any other
    // cancellation, so that the waiter is already suspended.
    ctx.runtime->executor().post([state = ctx.cancel, id] {
      // Looked up again by id because removeOnCancel or the job posted by cancel may have taken it
      // meanwhile.
      auto it = state->callbacks.find(id);
      if (it == state->callbacks.end()) return;
      std::function<void()> f = std::move(it->second);
      state->callbacks.erase(it);
      f();
    });
  }
  return id;
}

void Runtime::removeOnCancel(const TaskContext& ctx, uint64_t id) {
  if (ctx.cancel) ctx.cancel->callbacks.erase(id);
}

void Runtime::cancel(const std::shared_ptr<detail::CancelState>& state) {
  if (state->cancelled.exchange(true)) return;
  executor_.post([state] {
    // Moved out first: a resumed waiter calls removeOnCancel, which would otherwise erase from the
    // map being walked.
    auto callbacks = std::move(state->callbacks);
    state->callbacks.clear();
    for (auto& [id, fn] : callbacks) fn();
  });
}

Task<void> checkCancellation() {
  TaskContext& ctx = co_await currentTask();
  if (ctx.isCancelled()) throw CancellationError();
}

bool SleepAwaiter::suspendWith(std::coroutine_handle<> h) {
  if (ctx == nullptr || ctx->runtime == nullptr) throw std::logic_error("sleepFor outside a task");
  if (ctx->isCancelled()) {
    st->cancelled = true;
    return false;
  }
  Clock& clock = ctx->runtime->clock();
  // The callbacks share this state by value because the awaiter lives in the coroutine frame,
  // which may be gone when a late one runs.
  auto state = st;
  st->timer = clock.schedule(clock.now() + d, [state, h] {
    if (state->resumed) return;
    state->resumed = true;
    h.resume();
  });
  Runtime* rt = ctx->runtime;
  st->cancelId = Runtime::onCancel(*ctx, [state, h, rt] {
    if (state->resumed) return;
    state->resumed = true;
    state->cancelled = true;
    rt->clock().cancel(state->timer);
    h.resume();
  });
  return true;
}

void SleepAwaiter::await_resume() {
  if (ctx != nullptr && st->cancelId != 0) Runtime::removeOnCancel(*ctx, st->cancelId);
  if (st->cancelled) throw CancellationError();
}

}  // namespace qm::core::async
