// The app side's one async runtime: C++20 coroutines over an executor, with
// cooperative cancellation and an injected clock.
//
//   Executor  "the main actor": runs posted jobs one at a time, in order.
//             Production: QtExecutor (qt_executor.h) over the Qt event loop;
//             tests: ManualExecutor (runUntilIdle).
//   Clock     monotonic time plus wall time, and timers whose callbacks run
//             on the executor.  Production: QtClock; tests: VirtualClock,
//             which moves only when advance() is called and fires due timers
//             in order, draining the executor after each.
//   Task<T>   a lazy coroutine.  `co_await task` runs it inside the awaiting
//             task (same cancellation); exceptions propagate to the awaiter.
//   spawn     starts a Task as a new root task on the runtime; the
//             TaskHandle cancels it, tells whether it is done, gives its
//             result and can be awaited (join).
//   sleepFor  waits on the runtime's clock; throws CancellationError when the
//             task is cancelled (before or during the wait).
//   AsyncStream<T>  an unbounded stream: any thread may yield into it, one
//             consumer awaits next() on the executor; the consumer's end (or
//             finish) runs the termination handler once.
//
// Threading: everything but Continuation::yield/finish, TaskHandle::cancel
// and Executor::post runs on the executor's thread.  Cancellation is
// cooperative: a task sees it at its next suspension point (sleepFor,
// AsyncStream::next, checkCancellation) and nowhere else, so code between
// two suspension points runs in one piece, as main-actor code expects.
//
// Lifetime: the Runtime owns the frames of its root tasks; destroying it (or
// shutdown()) destroys the frames of tasks still suspended, so a test may end
// with a reconnect timer pending.  Queued jobs and timers may still name
// those frames: after shutdown, run no more jobs of the executor and fire no
// more timers of the clock (destroy the Runtime, then the Clock and the
// Executor, which drop them unrun).
//
// Coding rules (g++ 12): no capturing coroutine lambdas (use member or free
// coroutines with by-value parameters); write `auto x = co_await f();` as a
// statement of its own.
#ifndef QM_QUILLMERECORE_CORE_ASYNC_H_
#define QM_QUILLMERECORE_CORE_ASYNC_H_

#include <atomic>
#include <chrono>
#include <coroutine>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>
#include <utility>

namespace qm::core::async {

using Duration = std::chrono::nanoseconds;
// Continuous time since the clock's origin.
using Instant = std::chrono::nanoseconds;
using WallTime = std::chrono::system_clock::time_point;

// Seconds as a Duration (negative and not-a-number give 0).
Duration seconds(double s);

class CancellationError : public std::runtime_error {
 public:
  CancellationError() : std::runtime_error("the task was cancelled") {}
};

class Executor {
 public:
  virtual ~Executor() = default;
  // Runs `job` later, after the jobs posted before it.  Any thread.
  virtual void post(std::function<void()> job) = 0;
  // Whether the calling thread is the executor's.
  virtual bool isCurrent() const = 0;
};

class Clock {
 public:
  using TimerId = uint64_t;
  virtual ~Clock() = default;
  virtual Instant now() const = 0;
  virtual WallTime wallNow() const = 0;
  // Runs `fire` on the executor once now() >= due.  Executor thread only.
  virtual TimerId schedule(Instant due, std::function<void()> fire) = 0;
  // Forgets a timer that has not fired; no effect otherwise.
  virtual void cancel(TimerId id) = 0;
};

// A test executor: jobs run only inside runUntilIdle, on the calling thread.
class ManualExecutor final : public Executor {
 public:
  void post(std::function<void()> job) override;
  bool isCurrent() const override;
  // Runs jobs until none is queued (jobs posted meanwhile included);
  // returns how many ran.
  size_t runUntilIdle();
  size_t pending() const;

 private:
  mutable std::mutex mu_;
  std::deque<std::function<void()>> jobs_;  // guarded by mu_
  std::atomic<std::thread::id> runner_{};
};

// A test clock: time moves only in advance(); timers fire in due order
// (equal times in scheduling order) on the executor, which is drained after
// each one.
class VirtualClock final : public Clock {
 public:
  VirtualClock(ManualExecutor& executor, WallTime wallStart = WallTime(std::chrono::seconds(1700000000)))
      : executor_(executor), wallStart_(wallStart) {}
  Instant now() const override { return now_; }
  WallTime wallNow() const override {
    return wallStart_ + std::chrono::duration_cast<WallTime::duration>(now_);
  }
  TimerId schedule(Instant due, std::function<void()> fire) override;
  void cancel(TimerId id) override;
  // Drains the executor, then moves time forward by `d`, firing timers.
  void advance(Duration d);
  size_t pendingTimers() const { return timers_.size(); }

 private:
  ManualExecutor& executor_;
  WallTime wallStart_;
  Instant now_{0};
  TimerId next_ = 1;
  std::map<std::pair<Instant, TimerId>, std::function<void()>> timers_;
};

namespace detail {

// Cancellation shared by a root task and every task it awaits.
struct CancelState {
  std::atomic<bool> cancelled{false};
  // Executor thread only.
  uint64_t nextCallback = 1;
  std::map<uint64_t, std::function<void()>> callbacks;
};

}  // namespace detail

class Runtime;

// What a running coroutine knows of its task.
struct TaskContext {
  Runtime* runtime = nullptr;
  std::shared_ptr<detail::CancelState> cancel;
  bool isCancelled() const { return cancel && cancel->cancelled.load(); }
};

class Runtime {
 public:
  Runtime(Executor& executor, Clock& clock) : executor_(executor), clock_(clock) {}
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  ~Runtime() { shutdown(); }

  Executor& executor() { return executor_; }
  Clock& clock() { return clock_; }

  // Destroys the frames of root tasks that have not finished.
  void shutdown();

  // Internal: root-task bookkeeping.
  void adopt(std::coroutine_handle<> h) { roots_.insert(h.address()); }
  void release(std::coroutine_handle<> h) { roots_.erase(h.address()); }
  // Registers `fn` to run (on the executor) when the task is cancelled;
  // returns its id.  Runs it at once when already cancelled.
  static uint64_t onCancel(const TaskContext& ctx, std::function<void()> fn);
  static void removeOnCancel(const TaskContext& ctx, uint64_t id);
  // Sets the flag and, on the executor, runs the callbacks.  Any thread.
  void cancel(const std::shared_ptr<detail::CancelState>& state);

 private:
  Executor& executor_;
  Clock& clock_;
  std::set<void*> roots_;
};

namespace detail {

struct PromiseBase {
  TaskContext* ctx = nullptr;
  std::coroutine_handle<> continuation;
  std::exception_ptr error;

  std::suspend_always initial_suspend() noexcept { return {}; }
  struct FinalAwaiter {
    bool await_ready() noexcept { return false; }
    template <typename P>
    std::coroutine_handle<> await_suspend(std::coroutine_handle<P> h) noexcept {
      auto c = h.promise().continuation;
      return c ? c : std::noop_coroutine();
    }
    void await_resume() noexcept {}
  };
  FinalAwaiter final_suspend() noexcept { return {}; }
  void unhandled_exception() { error = std::current_exception(); }
};

template <typename T>
struct Promise;

}  // namespace detail

template <typename T = void>
class [[nodiscard]] Task {
 public:
  using promise_type = detail::Promise<T>;
  using Handle = std::coroutine_handle<promise_type>;

  explicit Task(Handle h) : h_(h) {}
  Task(Task&& o) noexcept : h_(std::exchange(o.h_, {})) {}
  Task& operator=(Task&& o) noexcept {
    if (this != &o) {
      if (h_) h_.destroy();
      h_ = std::exchange(o.h_, {});
    }
    return *this;
  }
  Task(const Task&) = delete;
  ~Task() {
    if (h_) h_.destroy();
  }

  struct Awaiter {
    Handle h;
    bool await_ready() noexcept { return false; }
    template <typename P>
    std::coroutine_handle<> await_suspend(std::coroutine_handle<P> parent) noexcept {
      h.promise().ctx = parent.promise().ctx;
      h.promise().continuation = parent;
      return h;
    }
    T await_resume() {
      if (h.promise().error) std::rethrow_exception(h.promise().error);
      if constexpr (!std::is_void_v<T>) return std::move(*h.promise().value);
    }
  };
  Awaiter operator co_await() && { return Awaiter{h_}; }

  Handle release() { return std::exchange(h_, {}); }

 private:
  Handle h_;
};

namespace detail {

template <typename T>
struct Promise : PromiseBase {
  std::optional<T> value;
  Task<T> get_return_object() { return Task<T>(std::coroutine_handle<Promise>::from_promise(*this)); }
  template <typename U>
  void return_value(U&& v) {
    value.emplace(std::forward<U>(v));
  }
};

template <>
struct Promise<void> : PromiseBase {
  Task<void> get_return_object() { return Task<void>(std::coroutine_handle<Promise>::from_promise(*this)); }
  void return_void() {}
};

template <typename T>
struct HandleState {
  TaskContext ctx;
  bool done = false;
  std::optional<T> value;
  std::exception_ptr error;
  std::vector<std::coroutine_handle<>> joiners;
};
template <>
struct HandleState<void> {
  TaskContext ctx;
  bool done = false;
  bool value = false;
  std::exception_ptr error;
  std::vector<std::coroutine_handle<>> joiners;
};

// The frame that drives one root task; destroys itself at its end.
struct RootTask {
  struct promise_type : PromiseBase {
    std::shared_ptr<void> keep;
    RootTask get_return_object() { return RootTask{std::coroutine_handle<promise_type>::from_promise(*this)}; }
    struct Final {
      bool await_ready() noexcept { return false; }
      void await_suspend(std::coroutine_handle<promise_type> h) noexcept {
        if (h.promise().ctx && h.promise().ctx->runtime) h.promise().ctx->runtime->release(h);
        h.destroy();
      }
      void await_resume() noexcept {}
    };
    Final final_suspend() noexcept { return {}; }
    void return_void() {}
  };
  std::coroutine_handle<promise_type> h;
};

template <typename T>
RootTask runRoot(Task<T> task, std::shared_ptr<HandleState<T>> st) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      st->value = true;
    } else {
      auto v = co_await std::move(task);
      st->value.emplace(std::move(v));
    }
  } catch (...) {
    st->error = std::current_exception();
  }
  st->done = true;
  auto joiners = std::move(st->joiners);
  Executor& ex = st->ctx.runtime->executor();
  for (auto j : joiners) ex.post([j] { j.resume(); });
}

}  // namespace detail

template <typename T = void>
class TaskHandle {
 public:
  TaskHandle() = default;
  explicit TaskHandle(std::shared_ptr<detail::HandleState<T>> st) : st_(std::move(st)) {}

  // Asks the task to stop at its next suspension point.  Any thread.
  void cancel() {
    if (st_) st_->ctx.runtime->cancel(st_->ctx.cancel);
  }
  bool valid() const { return st_ != nullptr; }
  bool done() const { return st_ && st_->done; }
  bool isCancelled() const { return st_ && st_->ctx.isCancelled(); }
  // The task's error (a CancellationError when it ended by cancellation).
  std::exception_ptr error() const { return st_ ? st_->error : nullptr; }
  // The value of a finished task that returned one.
  const auto& result() const { return st_->value; }

  // Waits for the task's end (not its result); returns at once when done.
  struct JoinAwaiter {
    std::shared_ptr<detail::HandleState<T>> st;
    bool await_ready() const noexcept { return !st || st->done; }
    void await_suspend(std::coroutine_handle<> h) { st->joiners.push_back(h); }
    void await_resume() const noexcept {}
  };
  JoinAwaiter join() const { return JoinAwaiter{st_}; }

 private:
  std::shared_ptr<detail::HandleState<T>> st_;
};

// Starts `task` as a root task: its first step runs on the executor, after
// the jobs already queued.
template <typename T>
TaskHandle<T> spawn(Runtime& rt, Task<T> task) {
  auto st = std::make_shared<detail::HandleState<T>>();
  st->ctx.runtime = &rt;
  st->ctx.cancel = std::make_shared<detail::CancelState>();
  detail::RootTask root = detail::runRoot<T>(std::move(task), st);
  root.h.promise().ctx = &st->ctx;
  root.h.promise().keep = st;
  rt.adopt(root.h);
  auto h = root.h;
  rt.executor().post([h] { h.resume(); });
  return TaskHandle<T>(st);
}

// The current task's context: `TaskContext& ctx = co_await currentTask();`
struct CurrentTaskAwaiter {
  TaskContext* ctx = nullptr;
  bool await_ready() noexcept { return false; }
  template <typename P>
  bool await_suspend(std::coroutine_handle<P> h) noexcept {
    ctx = h.promise().ctx;
    return false;
  }
  TaskContext& await_resume() noexcept { return *ctx; }
};
inline CurrentTaskAwaiter currentTask() { return {}; }

// Throws CancellationError when the current task is cancelled.
Task<void> checkCancellation();

// Waits `d` on the runtime's clock (no tolerance); a cancelled task throws
// CancellationError, also when cancelled before the call.
struct SleepAwaiter {
  Duration d;
  struct State {
    bool resumed = false;
    bool cancelled = false;
    Clock::TimerId timer = 0;
    uint64_t cancelId = 0;
  };
  std::shared_ptr<State> st = std::make_shared<State>();
  TaskContext* ctx = nullptr;

  bool await_ready() noexcept { return false; }
  template <typename P>
  bool await_suspend(std::coroutine_handle<P> h) {
    ctx = h.promise().ctx;
    return suspendWith(h);
  }
  void await_resume();

 private:
  bool suspendWith(std::coroutine_handle<> h);
};
inline SleepAwaiter sleepFor(Duration d) { return SleepAwaiter{d}; }

template <typename T>
class AsyncStream {
  struct State {
    std::mutex mu;
    std::deque<T> buffer;        // guarded by mu
    bool finished = false;       // guarded by mu
    bool ended = false;          // guarded by mu: consumer gone
    std::coroutine_handle<> waiter;  // guarded by mu
    Executor* executor = nullptr;
    std::function<void()> onTermination;  // guarded by mu
  };

 public:
  class Continuation {
   public:
    Continuation() = default;
    // Appends a value unless the stream ended or was finished.  Any thread.
    void yield(T value) const {
      std::coroutine_handle<> wake;
      {
        std::lock_guard<std::mutex> l(st_->mu);
        if (st_->finished || st_->ended) return;
        st_->buffer.push_back(std::move(value));
        wake = std::exchange(st_->waiter, {});
      }
      if (wake) st_->executor->post([wake] { wake.resume(); });
    }
    // Ends the stream after the buffered values.  Any thread.
    void finish() const {
      std::coroutine_handle<> wake;
      std::function<void()> term;
      {
        std::lock_guard<std::mutex> l(st_->mu);
        if (st_->finished) return;
        st_->finished = true;
        wake = std::exchange(st_->waiter, {});
        term = std::exchange(st_->onTermination, {});
      }
      if (wake) st_->executor->post([wake] { wake.resume(); });
      if (term) term();
    }
    // Runs once when the consumer drops the stream or the stream finishes.
    void onTermination(std::function<void()> fn) const {
      std::lock_guard<std::mutex> l(st_->mu);
      st_->onTermination = std::move(fn);
    }

   private:
    friend class AsyncStream;
    explicit Continuation(std::shared_ptr<State> st) : st_(std::move(st)) {}
    std::shared_ptr<State> st_;
  };

  // A stream with its continuation; `setup` runs at once with the
  // continuation (as the stream's set-up).
  static AsyncStream make(Executor& executor, const std::function<void(const Continuation&)>& setup) {
    auto st = std::make_shared<State>();
    st->executor = &executor;
    AsyncStream s(st);
    if (setup) setup(Continuation(st));
    return s;
  }

  AsyncStream(AsyncStream&& o) noexcept : st_(std::exchange(o.st_, {})) {}
  AsyncStream& operator=(AsyncStream&& o) noexcept {
    if (this != &o) {
      end();
      st_ = std::exchange(o.st_, {});
    }
    return *this;
  }
  ~AsyncStream() { end(); }

  // The next value, or none once the stream is finished and drained.
  // Throws CancellationError when the task is cancelled while it waits.
  struct NextAwaiter {
    std::shared_ptr<State> st;
    TaskContext* ctx = nullptr;
    bool cancelled = false;
    uint64_t cancelId = 0;
    std::shared_ptr<bool> resumed = std::make_shared<bool>(false);

    bool await_ready() {
      std::lock_guard<std::mutex> l(st->mu);
      return !st->buffer.empty() || st->finished;
    }
    template <typename P>
    bool await_suspend(std::coroutine_handle<P> h) {
      ctx = h.promise().ctx;
      if (ctx && ctx->isCancelled()) {
        cancelled = true;
        return false;
      }
      {
        std::lock_guard<std::mutex> l(st->mu);
        if (!st->buffer.empty() || st->finished) return false;
        st->waiter = h;
      }
      if (ctx) {
        auto s = st;
        bool* flag = &cancelled;
        cancelId = Runtime::onCancel(*ctx, [s, h, flag] {
          {
            std::lock_guard<std::mutex> l(s->mu);
            if (s->waiter != h) return;  // a value already woke it
            s->waiter = {};
          }
          *flag = true;
          h.resume();
        });
      }
      return true;
    }
    std::optional<T> await_resume() {
      if (ctx && cancelId) Runtime::removeOnCancel(*ctx, cancelId);
      if (cancelled) throw CancellationError();
      std::lock_guard<std::mutex> l(st->mu);
      if (st->buffer.empty()) return std::nullopt;
      T v = std::move(st->buffer.front());
      st->buffer.pop_front();
      return v;
    }
  };
  NextAwaiter next() { return NextAwaiter{st_}; }

 private:
  explicit AsyncStream(std::shared_ptr<State> st) : st_(std::move(st)) {}
  void end() {
    if (!st_) return;
    std::function<void()> term;
    {
      std::lock_guard<std::mutex> l(st_->mu);
      st_->ended = true;
      term = std::exchange(st_->onTermination, {});
    }
    if (term) term();
    st_.reset();
  }
  std::shared_ptr<State> st_;
};

}  // namespace qm::core::async

#endif  // QM_QUILLMERECORE_CORE_ASYNC_H_
