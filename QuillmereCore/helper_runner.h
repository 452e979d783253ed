// The one place where the live backend's helper-backed operations end: a
// blocking HelperClient verb runs on a thread of its own, its streamed
// output lines are collected there, and whatever comes back (a value or an
// error) becomes exactly one OperationResult for the awaiting task.  Beside
// it, the call bridge for the commands that fall back to the system tools
// when the helper is missing or refuses.
//
// Code precedence on a result: the helper event's own known code, then the
// tool record's own known code, then the code the mapping chose, then the
// code derived from the tool run and its output.  Unknown code texts are
// ignored.  Results the runner makes itself have exit code 78.
//
// Threading: runHelperCall, toolFailureResult and bridgeHelperCall are
// synchronous and run on the worker thread; runHelperOperation and
// runBridged start one thread per call and resume the awaiting task on the
// runtime's executor.  The worker owns its line array; the closures it is
// given must not touch executor state.
#ifndef QM_QUILLMERECORE_HELPER_RUNNER_H_
#define QM_QUILLMERECORE_HELPER_RUNNER_H_

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "QuillmereCore/core_async.h"
#include "QuillmereCore/failure_codes.h"
#include "QuillmereCore/operation_records.h"
#include "QuillmereHelperKit/helper_client.h"
#include "QuillmereHelperKit/helper_client_error.h"
#include "QuillmereHelperKit/helper_event.h"
#include "QuillmereHelperKit/helper_request.h"

namespace qm::core {

using HelperLines = std::vector<std::string>;
using HelperOutput = std::function<void(const std::string&)>;
using HelperErrorMap = std::function<OperationResult(const helperkit::HelperClientError&, const HelperLines&)>;

// The lines joined by "\n".
std::string joinedLines(const HelperLines& lines);
// Whether a line holds `text` (in any letter case with `ignoreCase`).
bool anyLineContains(const HelperLines& lines, std::string_view text, bool ignoreCase = false);

// A failed result for a tool run that ended without an exit status (stuck,
// timed out, killed by a signal, no status); none when it exited.
std::optional<OperationResult> toolFailureResult(const helperkit::ToolCheck& tool, const std::string& subject,
                                                 const HelperLines& output);

// Step 5 of the runner: the code rules by kind of value.
void applyCodeRule(OperationResult& result, const helperkit::ToolCheck& tool, const std::string& subject,
                   const HelperLines& lines);
inline void applyCodeRule(OperationResult& result, const helperkit::HelperClient::VolumeActionResult& value,
                          const std::string& subject, const HelperLines& lines) {
  applyCodeRule(result, value.tool, subject, lines);
}
void applyCodeRule(OperationResult& result, const helperkit::HelperEvent& event, const std::string& subject,
                   const HelperLines& lines);
template <typename V>
void applyCodeRule(OperationResult&, const V&, const std::string&, const HelperLines&) {}

// The result of a failed helper channel (steps 3.1 to 3.3).
OperationResult helperErrorResult(const std::exception_ptr& error, const std::string& subject,
                                  const HelperErrorMap& onError, const HelperLines& lines);

// The runner's body: one call, its lines, one result.  Never throws.
template <typename V>
OperationResult runHelperCall(const std::string& subject, const std::function<V(const HelperOutput&)>& call,
                              const HelperErrorMap& onError,
                              const std::function<OperationResult(const V&, const HelperLines&)>& map) {
  HelperLines lines;
  std::optional<V> value;
  try {
    value.emplace(call([&lines](const std::string& line) { lines.push_back(line); }));
  } catch (...) {
    return helperErrorResult(std::current_exception(), subject, onError, lines);
  }
  OperationResult result = map(*value, lines);
  applyCodeRule(result, *value, subject, lines);
  return result;
}

// Runs `body` on a thread of its own; the awaiting task resumes on the
// runtime's executor with its value or its exception.  Not cancellable: a
// cancelled caller still waits for the body.
template <typename T>
class OnThread {
  struct State {
    std::optional<T> value;
    std::exception_ptr error;
  };

 public:
  explicit OnThread(std::function<T()> body) : body_(std::move(body)) {}
  bool await_ready() const noexcept { return false; }
  template <typename P>
  void await_suspend(std::coroutine_handle<P> h) {
    async::Executor* ex = &h.promise().ctx->runtime->executor();
    std::thread([body = std::move(body_), st = st_, ex, h] {
      try {
        st->value.emplace(body());
      } catch (...) {
        st->error = std::current_exception();
      }
      ex->post([h] { h.resume(); });
    }).detach();
  }
  T await_resume() {
    if (st_->error) std::rethrow_exception(st_->error);
    return std::move(*st_->value);
  }

 private:
  std::function<T()> body_;
  std::shared_ptr<State> st_ = std::make_shared<State>();
};

// run(subject:call:onError:map:): the body above on a thread of its own.
template <typename V>
async::Task<OperationResult> runHelperOperation(std::string subject, std::function<V(const HelperOutput&)> call,
                                                HelperErrorMap onError,
                                                std::function<OperationResult(const V&, const HelperLines&)> map) {
  // A named awaiter: g++ 12 mishandles temporaries inside co_await.
  std::function<OperationResult()> body = [subject, call, onError, map] {
    return runHelperCall<V>(subject, call, onError, map);
  };
  OnThread<OperationResult> work(std::move(body));
  OperationResult result = co_await work;
  co_return result;
}

// Unlocks the volume `id`, shown as `name`, through the helper's password
// prompt `prompt`: "“name” unlocked", "Unlock cancelled", or the helper's
// error, with `unavailable` as the summary when the helper is not there and
// one is given.
async::Task<OperationResult> unlockThroughHelper(std::function<void(const std::string&, const std::string&)> call,
                                                 std::string id, std::string name, std::string prompt,
                                                 std::optional<std::string> unavailable);

// The helper's result event and the output lines, or none when there is
// no helper answer to use (the helper is missing or refused).
using BridgedAnswer = std::optional<std::pair<helperkit::HelperEvent, HelperLines>>;
using HelperEventCall = std::function<helperkit::HelperEvent(const helperkit::HelperRequest&, const HelperOutput&)>;

// The bridge body: throws for a helper that failed while working (time-out,
// unreadable answer, an ok event without a tool record, cancellation).
BridgedAnswer bridgeHelperCall(const HelperEventCall& call, const helperkit::HelperRequest& request);

// The bridge on a thread of its own.
async::Task<BridgedAnswer> runBridged(HelperEventCall call, helperkit::HelperRequest request);

}  // namespace qm::core

#endif  // QM_QUILLMERECORE_HELPER_RUNNER_H_
