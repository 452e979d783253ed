// Reply callbacks: every request to a file system or a volume ends by calling
// its reply once, with a result or an error.
//
// `Reply<T>` wraps the caller's callback and enforces "exactly once": a
// second call is refused and logged as a programming error, and a request
// whose every copy of the reply is dropped without a call is answered with
// EIO (also logged), so that a caller waiting for it is never left hanging.
// Copies share one state, so a reply may be handed to another thread.
//
// The callback runs on the thread that replies, synchronously; it must not
// throw.

#ifndef QM_PLATFORM_FSKIT_FSKIT_REPLY_H_
#define QM_PLATFORM_FSKIT_FSKIT_REPLY_H_

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/errno/qerrno.h"
#include "platform/fskit/fskit_error.h"

namespace qm::fskit {

namespace internal {
// Logs a reply misuse ("replied twice", "dropped without a reply").
void ReportReplyMisuse(const char* what);
}  // namespace internal

template <class T>
class Reply {
 public:
  using Callback = std::function<void(Result<T>)>;

  Reply() = default;  // an empty reply: calling it does nothing
  explicit Reply(Callback callback) : state_(std::make_shared<State>(std::move(callback))) {}

  // Sends the result.  Returns false (and logs) when this request was
  // already answered.
  bool operator()(Result<T> result) const {
    if (!state_) return false;
    if (state_->replied.exchange(true)) {
      internal::ReportReplyMisuse("a request was answered twice; the second reply is dropped");
      return false;
    }
    Callback cb = std::move(state_->callback);
    if (cb) cb(std::move(result));
    return true;
  }

  bool replied() const { return state_ && state_->replied.load(); }
  explicit operator bool() const { return state_ != nullptr; }

 private:
  struct State {
    explicit State(Callback cb) : callback(std::move(cb)) {}
    ~State() {
      if (!replied.load() && callback) {
        internal::ReportReplyMisuse("a request was dropped without a reply; answering EIO");
        callback(Result<T>(PosixError(Q_EIO)));
      }
    }
    std::atomic<bool> replied{false};
    Callback callback;
  };
  std::shared_ptr<State> state_;
};

// Starts a request with `start(reply)` and waits for its reply, which may
// come from another thread.  Whatever `start` hands to the request (packers,
// buffers) lives until the request has answered.
template <class T, class Start>
Result<T> AwaitReply(Start&& start) {
  struct Waiter {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<Result<T>> result;
  };
  auto w = std::make_shared<Waiter>();
  start(Reply<T>([w](Result<T> r) {
    std::lock_guard<std::mutex> g(w->mu);
    w->result.emplace(std::move(r));
    w->cv.notify_all();
  }));
  std::unique_lock<std::mutex> lock(w->mu);
  w->cv.wait(lock, [&] { return w->result.has_value(); });
  return std::move(*w->result);
}

}  // namespace qm::fskit

#endif  // QM_PLATFORM_FSKIT_FSKIT_REPLY_H_
