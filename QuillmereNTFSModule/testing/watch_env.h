// A test environment for the watches: a manual clock of its own that lives
// for the whole process (watch queues may outlive a test), a recorded process exit
// instead of a real one, a scripted mount table, and the watch outcomes.

#ifndef QM_QUILLMERENTFSMODULE_TESTING_WATCH_ENV_H_
#define QM_QUILLMERENTFSMODULE_TESTING_WATCH_ENV_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "QuillmereNTFSModule/ntfs_glue.h"
#include "platform/clock/clock.h"

namespace qm::module::fakes {

class WatchEnv {
 public:
  WatchEnv() {
    // Never destroyed: watch queues may outlive the test and wait on it.
    // One per test, so that a later test's steps never fire an earlier
    // test's watches.
    static std::vector<clock::ManualClock*>* clocks = new std::vector<clock::ManualClock*>;
    clock_ = new clock::ManualClock(1, 1700000000ll * clock::kNanosPerSecond);
    clocks->push_back(clock_);
    auto& env = Environment();
    env.clock = clock_;
    env.exitProcess = [this](int status) {
      std::lock_guard<std::mutex> g(mu_);
      exits_.push_back(status);
    };
    env.deviceMountState = [this](const std::string& path) {
      std::lock_guard<std::mutex> g(mu_);
      asked_.push_back(path);
      return mountState_;
    };
    env.watchObserver = [this](const std::string& outcome) {
      std::lock_guard<std::mutex> g(mu_);
      events_.push_back(outcome);
      cv_.notify_all();
    };
  }
  ~WatchEnv() { ResetEnvironment(); }

  clock::ManualClock& clock() { return *clock_; }
  void Advance(uint64_t seconds) { clock_->Advance(seconds * clock::kNanosPerSecond); }

  // Waits (real time, at most 10 s) until `n` watch outcomes were seen in
  // all; returns them.
  std::vector<std::string> WaitEvents(size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(10), [&] { return events_.size() >= n; });
    return events_;
  }
  // Waits (real time, at most 10 s) until `event` was seen `n` times.
  bool WaitFor(const std::string& event, size_t n = 1) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] {
      size_t k = 0;
      for (const auto& e : events_) k += e == event;
      return k >= n;
    });
  }
  std::vector<std::string> Events() {
    std::lock_guard<std::mutex> g(mu_);
    return events_;
  }
  std::vector<int> Exits() {
    std::lock_guard<std::mutex> g(mu_);
    return exits_;
  }
  std::vector<std::string> Asked() {
    std::lock_guard<std::mutex> g(mu_);
    return asked_;
  }
  void SetMountState(int s) {
    std::lock_guard<std::mutex> g(mu_);
    mountState_ = s;
  }

 private:
  clock::ManualClock* clock_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> events_;  // guarded by mu_
  std::vector<int> exits_;           // guarded by mu_
  std::vector<std::string> asked_;   // guarded by mu_
  int mountState_ = kNotMounted;     // guarded by mu_
};

}  // namespace qm::module::fakes

#endif  // QM_QUILLMERENTFSMODULE_TESTING_WATCH_ENV_H_
