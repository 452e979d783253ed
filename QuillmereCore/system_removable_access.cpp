// The live backend's removable-volume consent request (system_backend.h).
#include <fcntl.h>
#include <unistd.h>

#include <mutex>
#include <thread>

#include "QuillmereCore/system_backend.h"
#include "QuillmereCore/system_external_commands.h"

namespace qm::core {

namespace {

// Resumes the waiting request once: on the open's end or the time limit,
// whichever comes first.
struct TouchGuard {
  std::mutex mu;
  bool finished = false;  // guarded by mu
  std::coroutine_handle<> waiter;
  async::Executor* executor = nullptr;

  void complete() {
    {
      // The opening thread and the timer can both get here. The flag is tested and set under one
      // lock, so exactly one of them goes on to post.
      std::lock_guard<std::mutex> lock(mu);
      if (finished) return;
      finished = true;
    }
    // Resumes the coroutine on the executor, not on the thread that did the open.
    executor->post([h = waiter] { h.resume(); });
  }
};

// A cancelled timer ends without completing the guard, since cancelling follows the resumption.
Task<void> completeAfter(std::shared_ptr<TouchGuard> guard, double seconds) {
  try {
    co_await async::sleepFor(async::seconds(seconds));
  } catch (const async::CancellationError&) {
    co_return;
  }
  guard->complete();
}

struct RawTouch {
  std::shared_ptr<TouchGuard> guard;
  std::function<void(const std::string&)> open;
  std::string path;
  double wait;
  async::Runtime* runtime;
  async::TaskHandle<void> timer;

  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> h) {
    // Both fields are set before the thread or the timer starts, as either may complete the guard
    // at once.
    guard->waiter = h;
    guard->executor = &runtime->executor();
    // Detached because the open may outlast the time limit. It captures copies, since this awaiter
    // can be gone by then.
    std::thread([guard = guard, open = open, path = path] {
      open(path);
      guard->complete();
    }).detach();
    timer = async::spawn(*runtime, completeAfter(guard, wait));
  }
  void await_resume() { timer.cancel(); }
};

}  // namespace

Task<void> SystemBackend::requestRemovableVolumeAccess(std::string, std::optional<std::string> device, double wait) {
  // For example, disk4s2 passes and opens /dev/rdisk4s2, while rdisk4s2 returns without opening
  // anything.
  if (!device || !isExternalDeviceName(*device)) co_return;
  std::function<void(const std::string&)> open = calls_.openRawDevice;
  if (!open) {
    open = [](const std::string& path) {
      int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) ::close(fd);
    };
  }
  RawTouch touch{std::make_shared<TouchGuard>(), open, "/dev/r" + *device, wait, &runtime(), {}};
  co_await touch;
}

}  // namespace qm::core
