// A connection thread waiting for work that runs elsewhere, for at most a
// time limit (the local update staging waits this way for 240 s).
//
// The work runs as an item of the process-wide concurrent queue, never on
// the waiting thread.  When it ends in time its result is returned (an
// exception it throws is thrown to the waiter); after the limit the wait
// ends with none at once and the work is not stopped: when it finishes
// later its result, or its exception, is dropped with the box that nobody
// reads any more.

#ifndef QM_QUILLMEREHELPER_BOUNDED_WAIT_H_
#define QM_QUILLMEREHELPER_BOUNDED_WAIT_H_

#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/dispatch/dispatch.h"

namespace qm::helper {

// Hands one result from the work to the waiting thread.
template <typename T>
struct BoundedBox {
  std::mutex mu;
  std::optional<T> value;        // guarded by mu
  std::exception_ptr error;      // guarded by mu
  dispatch::Semaphore done{0};
};

template <typename T>
std::optional<T> runAsyncWaiting(double timeoutSeconds, std::function<T()> work) {
  auto box = std::make_shared<BoundedBox<T>>();
  dispatch::Global(dispatch::Qos::kDefault).Async([box, work = std::move(work)] {
    try {
      T v = work();
      std::lock_guard<std::mutex> g(box->mu);
      box->value = std::move(v);
    } catch (...) {
      std::lock_guard<std::mutex> g(box->mu);
      box->error = std::current_exception();
    }
    box->done.Signal();
  });
  const double nanos = timeoutSeconds > 0 ? timeoutSeconds * 1e9 : 0;
  if (!box->done.WaitFor(static_cast<uint64_t>(nanos))) return std::nullopt;
  std::lock_guard<std::mutex> g(box->mu);
  if (box->error) std::rethrow_exception(box->error);
  return std::move(box->value);
}

}  // namespace qm::helper

#endif  // QM_QUILLMEREHELPER_BOUNDED_WAIT_H_
